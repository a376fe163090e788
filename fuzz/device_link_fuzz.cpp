/* Arbitrary bytes as a device-link snapshot merged into an empty store:
 * no crash, no read past the input, every limit kept; a snapshot taken in
 * whole is exported again and that export merges whole into another empty
 * store with the same conversations. The store files go to a private
 * directory in memory (/dev/shm when there is one), made for each run. */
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
#include "store_internal.h"

/* A fresh private directory for one run, removed with its files after it
 * (libFuzzer ends without running exit handlers). */
static std::string g_dir;

static bool make_dir() {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/kestrune-fuzz-XXXXXX" : "/tmp/kestrune-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) return false;
    g_dir = tmpl;
    return true;
}

static void remove_dir() {
    if (DIR *d = opendir(g_dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((g_dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(g_dir.c_str());
}

static ms_store *empty_store() {
    ms_store *s = (ms_store *)calloc(1, sizeof(ms_store));
    if (!s) return NULL;
    snprintf(s->path, sizeof(s->path), "%s", g_dir.c_str());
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
    static bool quiet = (set_log_verbosity(LOG_OFF), true);
    (void)quiet;
    if (!make_dir()) abort();
    if (!data) data = (const uint8_t *)"";
    ms_store *s = empty_store();
    if (!s) {
        remove_dir();
        return 0;
    }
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
        ms_buffer_free(snap, len);
    }
    release(s);
    remove_dir();
    return 0;
}
