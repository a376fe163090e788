/* The window's memory while it sits idle, beside a bare Allegro window of
 * the same size measured in the same run. Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh.
 *   empty account: the program (KESTRUNE_PROGRAM, or the one named by
 *     KESTRUNE_MEMORY_PROGRAM, started from its own folder) creates an
 *     account on the protocol test server (in this process) and signs in
 *     to its home screen; once its log says it signed in and it has sat
 *     idle for KESTRUNE_MEMORY_IDLE_S seconds (default 10), its resident
 *     and anonymous memory are read from /proc; then the same for the bare
 *     window (bare_allegro_window --idle)
 * Each figure is in MB (2^20 bytes): window_rss_MB and window_anon_MB,
 * bare_rss_MB and bare_anon_MB, and the window's above_bare_rss_MB and
 * above_bare_anon_MB. Another state to measure (a chat open, many
 * conversations) is another program run: add its arguments in a new
 * benchmark beside BM_IdleEmptyAccount. */
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "test_server.h"

namespace {

struct Memory {
    long rss_kib = -1, anon_kib = -1;
};

/* A child started from folder with its standard output and error in
 * files.out and files.err; stopped and reaped when it goes. */
class Child {
public:
    Child(const std::vector<std::string> &args, const std::string &folder, const std::string &files) : files_(files) {
        std::vector<std::string> argv = {"/usr/bin/env", "-C", folder};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = benchutil::spawn(argv, files + ".out", -1, files + ".err");
    }
    ~Child() { benchutil::stop(pid_); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    /* Waits up to seconds for text in the child's output or log; false when
     * it ended or the time passed first. */
    bool wait_for(const char *text, int seconds) const {
        for (int i = 0; i < seconds * 20 && pid_ > 0; i++) {
            if (benchutil::read_all(files_ + ".out").find(text) != std::string::npos ||
                benchutil::read_all(files_ + ".err").find(text) != std::string::npos)
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    Memory memory() const {
        const std::string pid = std::to_string(pid_);
        return Memory{bench_proc_status_kib(pid, "VmRSS:"), bench_proc_status_kib(pid, "RssAnon:")};
    }
    std::string err() const { return benchutil::read_all(files_ + ".err"); }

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
    const std::string dir = bench_temp_dir("kestrune-memory");
    ts::Server server;
    ts::Options options;
    options.record_received = false;
    if (dir.empty() || !server.start(options)) {
        state.SkipWithError("no temporary folder or test server");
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
            window = w.memory();
        }
        {
            Child b({KESTRUNE_BARE_PROGRAM, "--idle"}, dir, dir + "/bare");
            if (!b.wait_for("first-flip", 60)) {
                state.SkipWithError(("the bare window did not start: " + b.err()).c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
            bare = b.memory();
        }
    }
    server.stop();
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
