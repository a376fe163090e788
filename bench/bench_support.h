/* Helpers shared by the benchmark programs. */
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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

/* The fair floor of a durable replacement, as the store must do it: write a
 * temporary, fsync it, rename it over the target, fsync the directory. */
inline bool raw_atomic_write(const std::string &path, const uint8_t *bytes, size_t n) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < n) {
        ssize_t w = write(fd, bytes + off, n - off);
        if (w <= 0) break;
        off += (size_t)w;
    }
    bool ok = off == n && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    std::string dir = path.substr(0, path.find_last_of('/'));
    int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dfd >= 0 && fsync(dfd) == 0;
    if (dfd >= 0) close(dfd);
    return ok;
}
