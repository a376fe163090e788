/* The window's memory while it sits idle, beside a bare Allegro window of
 * the same size measured in the same run. Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh.
 *   empty account: the program (KESTRUNE_PROGRAM, or the one named by
 *     KESTRUNE_MEMORY_PROGRAM, started from its own folder) creates an
 *     account on the protocol test server (in this process) and signs in
 *     to its home screen; once it says it is signed in and has sat idle for
 *     KESTRUNE_MEMORY_IDLE_S seconds (default 10), its resident and
 *     anonymous memory are read from /proc; then the same for the bare
 *     window (bare_allegro_window --idle)
 * Each figure is in MB (2^20 bytes): window_rss_MB and window_anon_MB,
 * bare_rss_MB and bare_anon_MB, and the window's above_bare_rss_MB and
 * above_bare_anon_MB. Another state to measure (a chat open, many
 * conversations) is another program run: add its arguments in a new
 * benchmark beside BM_IdleEmptyAccount. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

extern char **environ;

namespace {

struct Memory {
    long rss_kib = -1, anon_kib = -1;
};

/* VmRSS and RssAnon of process pid. */
Memory memory_of(pid_t pid) {
    Memory m;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "re");
    if (!f) return m;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmRSS:", 6) == 0) m.rss_kib = atol(line + 6);
        if (strncmp(line, "RssAnon:", 8) == 0) m.anon_kib = atol(line + 8);
    }
    fclose(f);
    return m;
}

std::string read_all(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

/* A child started in dir with its standard output and error in files,
 * stopped by SIGTERM (then SIGKILL) and reaped when it goes. */
class Child {
public:
    Child(const std::vector<std::string> &args, const std::string &dir, const std::string &files) : files_(files) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 1, (files + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (files + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }
    /* Waits up to seconds for text in the child's standard output or error;
     * false when it ended or the time passed first. */
    bool wait_for(const char *text, int seconds) const {
        for (int i = 0; i < seconds * 20; i++) {
            if (read_all(files_ + ".out").find(text) != std::string::npos ||
                read_all(files_ + ".err").find(text) != std::string::npos)
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string err() const { return read_all(files_ + ".err"); }

private:
    pid_t pid_ = -1;
    std::string files_;
};

int idle_seconds() {
    const char *text = getenv("KESTRUNE_MEMORY_IDLE_S");
    const int s = text ? atoi(text) : 0;
    return s > 0 ? s : 10;
}

std::string program() {
    const char *named = getenv("KESTRUNE_MEMORY_PROGRAM");
    return named && named[0] ? named : KESTRUNE_PROGRAM;
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

void BM_IdleEmptyAccount(benchmark::State &state) {
    char tmpl[] = "/tmp/kestrune-memory-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = tmpl;
    ts::Server server;
    ts::Options options;
    options.record_received = false;
    if (!server.start(options)) {
        state.SkipWithError("the test server did not start");
        return;
    }
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    Memory window, bare;
    for (auto _ : state) {
        {
            const std::string prog = program();
            Child w({prog, "--data", dir + "/data", "--host", host, "--user", "memory", "--pass", "Correct-horse-42!",
                     "--register", "--autoconnect"},
                    folder_of(prog), dir + "/window");
            if (!w.wait_for("signed in as device", 120)) {
                state.SkipWithError(("the window did not sign in: " + w.err()).c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
            window = memory_of(w.pid());
        }
        {
            Child b({KESTRUNE_BARE_PROGRAM, "--idle"}, dir, dir + "/bare");
            if (!b.wait_for("first-flip", 60)) {
                state.SkipWithError(("the bare window did not start: " + b.err()).c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
            bare = memory_of(b.pid());
        }
    }
    server.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    const double mb = 1024.0;
    state.counters["window_rss_MB"] = (double)window.rss_kib / mb;
    state.counters["window_anon_MB"] = (double)window.anon_kib / mb;
    state.counters["bare_rss_MB"] = (double)bare.rss_kib / mb;
    state.counters["bare_anon_MB"] = (double)bare.anon_kib / mb;
    state.counters["above_bare_rss_MB"] = (double)(window.rss_kib - bare.rss_kib) / mb;
    state.counters["above_bare_anon_MB"] = (double)(window.anon_kib - bare.anon_kib) / mb;
}
BENCHMARK(BM_IdleEmptyAccount)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
