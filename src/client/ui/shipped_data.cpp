/* The program's shipped data folder, found beside its executable. */
#include "shipped_data.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <initializer_list>

#include "q_log.h"
#include "q_platform_process.h"

#ifndef KESTRUNE_DATA_FROM_BIN
/* The install location relative to the executable's folder (the build
 * gives it from its install directories). */
#define KESTRUNE_DATA_FROM_BIN "../share/kestrune"
#endif

namespace {

// Looks up the shipped data folder beside the running executable and remembers the answer for the
// whole process in one record, g_found. The first request reads the executable's path, cuts it to
// its folder and tests the candidate places in order; later requests return the stored text. A
// failed search is remembered too, as an empty path. The setter overwrites the record or resets
// it, and only a reset makes the next request search again.
struct found_dir {
    bool looked = false;
    char dir[SHIPPED_DATA_PATH_SIZE] = "";
    char places[2 * SHIPPED_DATA_PATH_SIZE + 64] = "beside the program";
} g_found;

bool is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* The folder part of path ("" and false when it has none). */
bool folder_of(const char *path, char *out, size_t size) {
    const char *slash = strrchr(path, '/');
    if (!slash || (size_t)(slash - path) >= size) return false;
    // For "/kestrune" the slash is the first byte, so one byte is kept and the folder is "/", not
    // an empty text.
    const size_t n = slash == path ? 1 : (size_t)(slash - path);
    memcpy(out, path, n);
    out[n] = 0;
    return true;
}

}  // namespace

int shipped_data_find(const char *exe_path, char *out, size_t size) {
    if (out && size) out[0] = 0;
    if (!exe_path || !out || size == 0) return -1;
    char folder[SHIPPED_DATA_PATH_SIZE];
    if (!folder_of(exe_path, folder, sizeof folder)) return -1;
    for (const char *below : {SHIPPED_DATA_DIR_NAME, KESTRUNE_DATA_FROM_BIN}) {
        // The root folder is written as an empty text, so the result is "/DATA" and not "//DATA".
        const int n = snprintf(out, size, "%s/%s", strcmp(folder, "/") ? folder : "", below);
        if (n < 0 || (size_t)n >= size) break;
        if (is_dir(out)) return 0;
    }
    // The buffer still holds the last place tried, perhaps cut short, so it is emptied before
    // failing.
    out[0] = 0;
    return -1;
}

const char *shipped_data_dir(void) {
    if (g_found.looked) return g_found.dir;
    g_found.looked = true;
    char exe[SHIPPED_DATA_PATH_SIZE], folder[SHIPPED_DATA_PATH_SIZE];
    if (q_proc_self_exe(exe, sizeof exe) != 0 || !folder_of(exe, folder, sizeof folder)) {
        q_log(LOG_DEBUG, "the program's own path is unknown: no shipped data");
        return g_found.dir;
    }
    snprintf(g_found.places, sizeof g_found.places, "%s/" SHIPPED_DATA_DIR_NAME " or %s/" KESTRUNE_DATA_FROM_BIN,
             folder, folder);
    /* What goes missing without it says so where it is missed. */
    if (shipped_data_find(exe, g_found.dir, sizeof g_found.dir) == 0)
        q_log(LOG_INFO, "shipped data: %s", g_found.dir);
    else
        q_log(LOG_DEBUG, "no shipped data in %s", g_found.places);
    return g_found.dir;
}

const char *shipped_data_places(void) {
    (void)shipped_data_dir();
    return g_found.places;
}

void shipped_data_set_dir(const char *dir) {
    if (!dir) {
        // A fresh record also puts the text of the places back to its default.
        g_found = found_dir();
        return;
    }
    if (strlen(dir) >= sizeof g_found.dir) return;
    g_found.looked = true;
    snprintf(g_found.dir, sizeof g_found.dir, "%s", dir);
    snprintf(g_found.places, sizeof g_found.places, "%s", dir);
}
