/* Helpers shared by the benchmark programs. */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

/* A private directory under $TMPDIR (or /tmp), made on the first call with
 * the given name prefix and removed with all it holds when the program ends. */
inline const std::string &bench_temp_dir(const char *prefix) {
    struct DirGuard {
        std::string path;
        ~DirGuard() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };
    static DirGuard guard;
    if (guard.path.empty()) {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) guard.path = buf.data();
    }
    return guard.path;
}
