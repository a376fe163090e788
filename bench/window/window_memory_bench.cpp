/* The window's memory beside a bare Allegro window measured in the same
 * run, each in a process of its own, read from /proc/<pid>/status
 * (resident, anonymous and the high-water mark) once the home list is
 * drawn and after the window sat idle (KESTRUNE_MEMORY_IDLE_S seconds,
 * default 10):
 *   bare: the add-ons, a window of the program's size, the same fonts,
 *     120 frames (the reference of every figure)
 *   empty: the program signed in to an account without conversations
 *   empty without emoji packs: the same started where it finds no packs to
 *     install: the difference is what the emoji packs hold
 *   50 x 2,000: the program signed in to an account whose store holds 50
 *     conversations of 2,000 messages, with and without the emoji packs
 * The program is the one built beside this benchmark with the test hooks
 * (it prints when its home list is drawn); the protocol test server runs in
 * this process, so none of its memory counts. Each account is made and
 * filled headlessly in the window's own data layout, the messages put into
 * the store with its own calls. Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh. The load (as uptime says it) is
 * printed before and after, and kept beside each figure. */
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>

#include "home_run_support.h"
#include "q_log.h"
#include "test_server.h"
#include "window_bench_support.h"

namespace {

constexpr char kChildEnv[] = "KESTRUNE_MEMORY_BENCH_CHILD";
constexpr uint32_t kConvs = 50, kPerConv = 2000;

int idle_seconds() {
    const char *t = getenv("KESTRUNE_MEMORY_IDLE_S");
    const int v = t ? atoi(t) : 10;
    return v >= 0 && v <= 600 ? v : 10;
}

/* The server, a private folder and the reference, shared by every figure. */
struct Bench {
    ts::Server server;
    std::string dir, no_packs_dir;
    bool ok = false;
    home_run_memory bare;
    bool bare_done = false;
    Bench() {
        set_log_verbosity(LOG_WARNING);
        dir = window_bench_temp_dir("memory-bench");
        no_packs_dir = dir + "/no-packs";
        ok = !dir.empty() && mkdir(no_packs_dir.c_str(), 0700) == 0 && server.start();
    }
};

Bench &bench() {
    static Bench *b = new Bench();
    return *b;
}

/* Runs args until the home list is drawn, lets it idle, reads its memory,
 * stops it. rows gets the rows it drew; false when it never drew them. */
bool measure(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &cwd,
             home_run_memory *at_home, home_run_memory *idle, long *rows) {
    home_run run;
    if (!home_run_start(&run, args, env, cwd)) return false;
    const std::string line = home_run_line(&run, "home-drawn ", 120);
    long long ns = 0;
    const bool drawn = sscanf(line.c_str(), "home-drawn %lld rows %ld", &ns, rows) == 2;
    if (drawn) {
        *at_home = home_run_memory_of(run.pid);
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
        *idle = home_run_memory_of(run.pid);
    }
    home_run_stop(&run);
    return drawn && idle->rss_kb > 0;
}

bool measure_bare(benchmark::State &state) {
    Bench &b = bench();
    if (!b.bare_done) {
        home_run_memory at_home;
        long rows = 0;
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        self[n] = 0;
        if (!measure({self}, {std::string(kChildEnv) + "=bare"}, "", &at_home, &b.bare, &rows)) {
            state.SkipWithError("the bare window did not start (a display?)");
            return false;
        }
        b.bare_done = true;
    }
    return true;
}

void report(benchmark::State &state, const home_run_memory &home, const home_run_memory &idle, long rows,
            double goal_mb) {
    const home_run_memory &bare = bench().bare;
    state.counters["rss_MB"] = idle.rss_kb / 1024.0;
    state.counters["anon_MB"] = idle.anon_kb / 1024.0;
    state.counters["bare_rss_MB"] = bare.rss_kb / 1024.0;
    state.counters["bare_anon_MB"] = bare.anon_kb / 1024.0;
    state.counters["above_bare_MB"] = (idle.rss_kb - bare.rss_kb) / 1024.0;
    state.counters["anon_above_bare_MB"] = (idle.anon_kb - bare.anon_kb) / 1024.0;
    state.counters["at_home_rss_MB"] = home.rss_kb / 1024.0;
    state.counters["peak_MB"] = idle.hwm_kb / 1024.0;
    state.counters["rows"] = (double)rows;
    if (goal_mb > 0) state.counters["goal_above_MB"] = goal_mb;
    state.counters["load1"] = home_run_load1();
}

void BM_BareWindow(benchmark::State &state) {
    for (auto _ : state)
        if (!measure_bare(state)) return;
    const home_run_memory &bare = bench().bare;
    state.counters["rss_MB"] = bare.rss_kb / 1024.0;
    state.counters["anon_MB"] = bare.anon_kb / 1024.0;
    state.counters["peak_MB"] = bare.hwm_kb / 1024.0;
    state.counters["load1"] = home_run_load1();
}

/* An account of user, signed up headlessly, with convs conversations of
 * per_conv messages each. */
bool make_account(const char *user, uint32_t convs, uint32_t per_conv) {
    Bench &b = bench();
    kestrune_client *c = home_run_client(b.dir, b.server.port(), user, true);
    if (!c) return false;
    bool ok = true;
    const uint64_t now = (uint64_t)time(nullptr) * 1000u;
    for (uint32_t k = 0; ok && k < convs; k++) {
        uint8_t conv[16];
        ok = home_run_group(c, k, conv) &&
             home_run_fill_history(c, conv, per_conv, MS_MSG_LIMIT_DEFAULT, now - k * 1000u, 60000);
    }
    kestrune_client_destroy(c);
    return ok;
}

void window_figure(benchmark::State &state, const char *user, uint32_t convs, bool packs, double goal_mb) {
    Bench &b = bench();
    if (!b.ok) {
        state.SkipWithError("no server or folder");
        return;
    }
    home_run_memory home, idle;
    long rows = 0;
    for (auto _ : state) {
        if (!measure_bare(state)) return;
        if (!make_account(user, convs, kPerConv)) {
            state.SkipWithError("the account could not be made");
            return;
        }
        if (!measure(home_run_signin_args(KESTRUNE_PROGRAM, b.dir, b.server.port(), user), {"KESTRUNE_BENCH_HOME=1"},
                     packs ? KESTRUNE_SOURCE_DIR : b.no_packs_dir, &home, &idle, &rows)) {
            state.SkipWithError("the program did not draw its home list (a display? the test hooks?)");
            return;
        }
    }
    report(state, home, idle, rows, goal_mb);
}

void BM_EmptyAccount(benchmark::State &state) { window_figure(state, "memempty", 0, true, 30); }
void BM_EmptyAccountNoEmojiPacks(benchmark::State &state) { window_figure(state, "memnopacks", 0, false, 0); }
void BM_Conversations50x2000(benchmark::State &state) { window_figure(state, "memfifty", kConvs, true, 45); }
void BM_Conversations50x2000NoEmojiPacks(benchmark::State &state) {
    window_figure(state, "memfiftynopacks", kConvs, false, 0);
}

BENCHMARK(BM_BareWindow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyAccount)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyAccountNoEmojiPacks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conversations50x2000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conversations50x2000NoEmojiPacks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    const char *child = getenv(kChildEnv);
    if (child && strcmp(child, "bare") == 0) return home_run_bare_child();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("load_before", home_run_load());
    benchmark::AddCustomContext("idle_seconds", std::to_string(idle_seconds()));
    benchmark::RunSpecifiedBenchmarks();
    printf("after: %s\n", home_run_load().c_str());
    benchmark::Shutdown();
    _exit(0);
}
