/*
 * Settles on one directory path, from the app's own setting, then the environment, then the
 * password database, creates its missing levels and copies it to the caller's buffer.
 */
#include "app_paths.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "q_log.h"

namespace {

/* mkdir -p with mode 0700 for every directory it makes; existing ones are
 * left as they are. */
void make_dirs(const std::string &path) {
    // The end of the string counts as a separator, so the last component is made too, and starting
    // at 1 skips the empty prefix before a leading slash: "/a/b" tries "/a", then "/a/b".
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        std::string prefix = path.substr(0, at);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            q_log(LOG_DEBUG, "data directory: mkdir %s failed (errno %d)", prefix.c_str(), errno);
    }
}

std::string home_dir() {
    const char *home = getenv("HOME");
    if (home && home[0] == '/') return home;
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // pw_dir points into buf, so it must be copied into the returned string before buf goes away.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "";
}

}  // namespace

int data_dir(const app_ctx *app, char *out, size_t size) {
    if (!out || size == 0) return APP_DATA_DIR_NONE;
    out[0] = 0;
    if (!app) return APP_DATA_DIR_NONE;
    std::string path;
    if (app->data_path[0]) {
        path = app->data_path;
    } else {
        const char *xdg = getenv("XDG_DATA_HOME");
        if (xdg && xdg[0] == '/') {
            path = std::string(xdg) + "/kestrune";
        } else {
            std::string home = home_dir();
            if (home.empty()) return APP_DATA_DIR_NONE;
            path = home + "/.local/share/kestrune";
        }
    }
    // Checked before make_dirs, so a path that does not fit creates nothing; equality fails too,
    // as the terminating NUL needs a byte.
    if (path.size() >= size) return APP_DATA_DIR_NONE;
    make_dirs(path);
    memcpy(out, path.c_str(), path.size() + 1);
    return 0;
}
