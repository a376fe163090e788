/* Arbitrary bytes as a device-link snapshot merged into an empty store:
 * no crash, no read past the input, every limit kept; a snapshot taken in
 * whole is exported again and that export merges whole into another empty
 * store with the same conversations. The store files go to a private
 * directory in memory (/dev/shm when there is one), emptied now and then. */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "device_link.h"
#include "msg_files.h"
#include "q_log.h"
#include "store_files.h"

static const char *store_dir() {
    static std::string dir;
    if (dir.empty()) {
        set_log_verbosity(LOG_OFF);
        std::string tmpl =
            access("/dev/shm", W_OK) == 0 ? "/dev/shm/kestrune-fuzz-XXXXXX" : "/tmp/kestrune-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        dir = tmpl;
        atexit([] {
            if (DIR *d = opendir(dir.c_str())) {
                while (struct dirent *e = readdir(d))
                    if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
                closedir(d);
            }
            rmdir(dir.c_str());
        });
    }
    return dir.c_str();
}

static ms_store *empty_store() {
    ms_store *s = (ms_store *)calloc(1, sizeof(ms_store));
    if (!s) return NULL;
    snprintf(s->path, sizeof(s->path), "%s", store_dir());
    memset(s->store_key, 0x42, 32);
    s->msg_limit = MS_MSG_LIMIT_DEFAULT;
    return s;
}

static void release(ms_store *s) {
    for (uint32_t i = 0; i < s->conv_count; i++)
        ms_msgs_release(&s->convs[i]);
    ms_convs_release(s);
    free(s);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static unsigned runs = 0;
    if (++runs % 4096 == 0) {
        if (DIR *d = opendir(store_dir())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.') unlink((std::string(store_dir()) + "/" + e->d_name).c_str());
            closedir(d);
        }
    }
    if (!data) data = (const uint8_t *)"";
    ms_store *s = empty_store();
    if (!s) return 0;
    int rc = ms_import(s, data, size);
    if ((rc != 0 && rc != -1) || s->conv_count > MS_MAX_CONVS) __builtin_trap();
    for (uint32_t i = 0; i < s->conv_count; i++)
        if (s->convs[i].member_count > MS_MAX_MEMBERS || s->convs[i].old_key_count > MS_MAX_OLD_KEYS) __builtin_trap();
    if (rc == 0) {
        size_t len = 0;
        uint8_t *snap = ms_export(s, 1, &len);
        ms_store *again = snap ? empty_store() : NULL;
        if (again) {
            if (ms_import(again, snap, len) != 0 || again->conv_count != s->conv_count) __builtin_trap();
            release(again);
        }
        ms_snapshot_free(snap, len);
    }
    release(s);
    return 0;
}
