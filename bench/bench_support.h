/* Helpers shared by the benchmark programs. */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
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

extern char **environ;

namespace benchutil {

/* Starts argv (argv[0] an absolute path) with standard output to out_path,
 * standard error to err_path and standard input from stdin_fd (-1:
 * /dev/null); the child's pid, or -1. */
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &out_path = "/dev/null", int stdin_fd = -1,
                   const std::string &err_path = "/dev/null") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

/* The child's exit code once it ends (-1 for a signal or a bad pid). */
inline int wait_exit(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Runs argv to its end; its exit code, or -1. */
inline int run(const std::vector<std::string> &argv, const std::string &out_path = "/dev/null") {
    return wait_exit(spawn(argv, out_path));
}

/* Ends a child started by spawn and reaps it. */
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

/* The whole file, empty when it cannot be read. */
inline std::string read_all(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

/* A P-256 key and a self-signed certificate for CN=localhost in a private
 * temporary directory, removed with everything in it at the end. */
struct TlsKeys {
    std::string dir, cert, key;
    TlsKeys() {
        char tmpl[] = "/tmp/kestrune-bench-tls.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "1"});
    }
    ~TlsKeys() {
        std::error_code ec;
        if (dir != "/tmp") std::filesystem::remove_all(dir, ec);
    }
};

/* One set of keys per program. */
inline TlsKeys &tls_keys() {
    static TlsKeys k;
    return k;
}

}  // namespace benchutil

/* A field of /proc/<process>/status in KiB ("VmHWM:", "VmRSS:", "RssAnon:")
 * of process ("self", or a pid); -1 when absent. */
inline long bench_proc_status_kib(const std::string &process, const char *field) {
    FILE *f = fopen(("/proc/" + process + "/status").c_str(), "re");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, field, n) == 0) v = atol(line + n);
    fclose(f);
    return v;
}

/* The field of this process's own status. */
inline long bench_status_kib(const char *field) { return bench_proc_status_kib("self", field); }
