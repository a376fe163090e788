/* Years of history: an account of 300 conversations and 1,000,000 messages,
 * most of them in archives, through the real window and engine, each
 * figure beside its reference measured in the same run:
 *   start to home: exec of the program (built with the test hooks, signing
 *     in with --autoconnect) to the flip of the first frame that drew the
 *     whole home list, and the processor time the program used by then, at
 *     the second start (the first, also shown, settles the bulk write);
 *     beside a bare Allegro window's exec to its first flip and its time
 *   memory at home: the program's resident and anonymous memory once the
 *     home list is drawn and it idled for KESTRUNE_HISTORY_IDLE_S seconds
 *     (default 5), beside the bare window's
 *   open: a window signed in in-process (a child process of its own)
 *     opens the conversation of 100,000 messages; chat_open to the end of
 *     the first frame that drew its newest messages; beside the same for a
 *     conversation of 300 messages
 *   scroll to its start: from there, Ctrl+Home every frame (frames paced
 *     at 60 a second) until the view rests at the oldest message the client
 *     reaches, or KESTRUNE_HISTORY_SCROLL_S seconds (default 60) passed:
 *     every frame's time (the longest, p99, p50), the frames and seconds,
 *     the messages held and the place of the oldest (1: the first); then
 *     the child's resident and anonymous memory
 * The data set is built once per run with the store's own calls, in bulk as
 * a trim writes archives and a save writes message files: conversation 0
 * holds 100,000 messages, the other 299 share 900,000 as the k-th of them
 * holds a share proportional to 1/k (a few busy groups, many quiet
 * chats); each keeps the newest 2,000 in its message file and the 20,000
 * before them in its archive (an archive holds no more); older messages
 * are the server's to give, and this server holds none of them. The
 * protocol test server runs in this process. Needs a display:
 * run under tests/support/gui/run_with_xvfb.sh. */
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chat_view.h"
#include "home_run_support.h"
#include "home_screen.h"
#include "q_log.h"
#include "test_server.h"
#include "window_bench_support.h"

namespace {

constexpr char kChildEnv[] = "KESTRUNE_HISTORY_BENCH_CHILD";
constexpr uint32_t kConvs = 300, kBig = 100000, kTotal = 1000000, kSmall = 300;
constexpr char kUser[] = "years";
constexpr double kFrameSeconds = 1.0 / 60.0;

int scroll_seconds() {
    const char *t = getenv("KESTRUNE_HISTORY_SCROLL_S");
    const int v = t ? atoi(t) : 60;
    return v > 0 && v <= 3600 ? v : 60;
}

int idle_seconds() {
    const char *t = getenv("KESTRUNE_HISTORY_IDLE_S");
    const int v = t ? atoi(t) : 5;
    return v >= 0 && v <= 600 ? v : 5;
}

/* The messages of conversation k: 0 holds kBig, the last kSmall (the
 * open's reference), the others share the rest by 1/k, the first of them
 * taking what rounding left. */
std::vector<uint32_t> conversation_sizes() {
    std::vector<uint32_t> n(kConvs, 0);
    n[0] = kBig;
    n[kConvs - 1] = kSmall;
    const uint32_t rest = kTotal - kBig - kSmall;
    double h = 0;
    for (uint32_t k = 1; k + 1 < kConvs; k++)
        h += 1.0 / k;
    uint32_t given = 0;
    for (uint32_t k = 1; k + 1 < kConvs; k++)
        given += n[k] = (uint32_t)(rest / h / k);
    n[1] += rest - given;
    return n;
}

/* The server, the folder, the data set and the reference run. */
struct Bench {
    ts::Server server;
    std::string dir;
    bool ok = false;
    double build_s = 0;
    uint64_t archived = 0;
    Bench() {
        set_log_verbosity(LOG_WARNING);
        dir = window_bench_temp_dir("history-bench");
        ok = !dir.empty() && server.start() && build();
    }
    bool build() {
        const auto t0 = std::chrono::steady_clock::now();
        kestrune_client *c = home_run_client(dir, server.port(), kUser, true);
        if (!c) return false;
        const std::vector<uint32_t> sizes = conversation_sizes();
        const uint64_t now = (uint64_t)time(nullptr) * 1000u;
        bool good = true;
        for (uint32_t k = 0; good && k < kConvs; k++) {
            uint8_t conv[16];
            /* The busiest a message every quarter hour (about three years
             * for 100,000), the quieter ones further apart. */
            const uint64_t spacing = 15u * 60000u * std::max<uint64_t>(1, kBig / std::max<uint32_t>(sizes[k], 1) / 4);
            uint32_t in_archive = 0;
            good = home_run_group(c, k, conv) && home_run_fill_history(c, conv, sizes[k], MS_MSG_LIMIT_DEFAULT,
                                                                       now - k * 7000u, spacing, &in_archive);
            archived += in_archive;
        }
        kestrune_client_destroy(c);
        build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return good;
    }
};

Bench &bench() {
    static Bench *b = new Bench();
    return *b;
}

std::string self_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = 0;
    return self;
}

/* ---- the bare window: its first flip and its memory ---- */

struct BareRun {
    bool done = false, ok = false;
    double start_ms = 0, cpu_ms = -1;
    home_run_memory memory;
};

BareRun &bare() {
    static BareRun b;
    if (b.done) return b;
    b.done = true;
    home_run run;
    if (!home_run_start(&run, {self_path()}, {std::string(kChildEnv) + "=bare"}, "")) return b;
    long long flip = 0;
    const bool flipped = sscanf(home_run_line(&run, "first-flip ", 60).c_str(), "first-flip %lld", &flip) == 1;
    if (flipped) b.cpu_ms = home_run_cpu_ms(run.pid);
    const bool drawn = !home_run_line(&run, "home-drawn ", 60).empty();
    if (flipped && drawn) {
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
        b.memory = home_run_memory_of(run.pid);
        b.start_ms = (double)(flip - run.started_ns) / 1e6;
        b.ok = b.memory.rss_kb > 0;
    }
    home_run_stop(&run);
    return b;
}

void BM_StartToHome(benchmark::State &state) {
    Bench &b = bench();
    BareRun &ref = bare();
    if (!b.ok || !ref.ok) {
        state.SkipWithError("no data set or no bare window (a display?)");
        return;
    }
    double ms = 0, cpu_ms = -1, first_ms = 0, first_cpu_ms = -1;
    long rows = 0;
    home_run_memory idle;
    /* One start to the home list: false when it did not come. */
    const auto start_once = [&](bool keep_memory, double *elapsed, double *cpu) {
        home_run run;
        if (!home_run_start(&run, home_run_signin_args(KESTRUNE_PROGRAM, b.dir, b.server.port(), kUser),
                            {"KESTRUNE_BENCH_HOME=1"}, KESTRUNE_SOURCE_DIR))
            return false;
        long long ns = 0;
        const bool drawn =
            sscanf(home_run_line(&run, "home-drawn ", 120).c_str(), "home-drawn %lld rows %ld", &ns, &rows) == 2;
        if (drawn) {
            *cpu = home_run_cpu_ms(run.pid);
            *elapsed = (double)(ns - run.started_ns) / 1e6;
            if (keep_memory) {
                std::this_thread::sleep_for(std::chrono::seconds(idle_seconds()));
                idle = home_run_memory_of(run.pid);
            }
        }
        home_run_stop(&run);
        return drawn;
    };
    for (auto _ : state) {
        /* The first start after the bulk write settles what that left (a
         * window one notice over its limit is trimmed into the archive);
         * the second is a start as every later one. */
        if (!start_once(false, &first_ms, &first_cpu_ms) || !start_once(true, &ms, &cpu_ms)) {
            state.SkipWithError("the program did not draw its home list (the test hooks?)");
            return;
        }
        state.SetIterationTime(ms / 1e3);
    }
    state.counters["start_to_home_ms"] = ms;
    state.counters["start_cpu_ms"] = cpu_ms;
    state.counters["first_start_ms"] = first_ms;
    state.counters["first_start_cpu_ms"] = first_cpu_ms;
    state.counters["bare_first_flip_ms"] = ref.start_ms;
    state.counters["bare_cpu_ms"] = ref.cpu_ms;
    state.counters["goal_ms"] = 400;
    state.counters["rows"] = (double)rows;
    state.counters["rss_MB"] = idle.rss_kb / 1024.0;
    state.counters["anon_MB"] = idle.anon_kb / 1024.0;
    state.counters["bare_rss_MB"] = ref.memory.rss_kb / 1024.0;
    state.counters["bare_anon_MB"] = ref.memory.anon_kb / 1024.0;
    state.counters["above_bare_MB"] = (idle.rss_kb - ref.memory.rss_kb) / 1024.0;
    state.counters["goal_above_MB"] = 100;
    state.counters["build_s"] = b.build_s;
    state.counters["archived"] = (double)b.archived;
    state.counters["load1"] = home_run_load1();
}
BENCHMARK(BM_StartToHome)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

/* ---- the window in a child: open and scroll ---- */

/* What the child printed. */
struct WindowRun {
    bool done = false, ok = false;
    double open_ms = -1, open_small_ms = -1;
    double frame_max_us = 0, frame_p99_us = 0, frame_p50_us = 0, seconds = 0;
    long frames = 0, messages = 0, oldest = 0, rested = 0;
    home_run_memory memory;
};

WindowRun &window_run() {
    static WindowRun w;
    if (w.done) return w;
    w.done = true;
    Bench &b = bench();
    if (!b.ok) return w;
    home_run run;
    if (!home_run_start(&run, {self_path()},
                        {std::string(kChildEnv) + "=window", "KESTRUNE_HISTORY_DIR=" + b.dir,
                         "KESTRUNE_HISTORY_PORT=" + std::to_string(b.server.port())},
                        KESTRUNE_SOURCE_DIR))
        return w;
    const std::string open = home_run_line(&run, "open ", 300);
    const std::string scroll = home_run_line(&run, "scroll ", 1800);
    w.ok =
        sscanf(open.c_str(), "open %lf small %lf", &w.open_ms, &w.open_small_ms) == 2 &&
        sscanf(scroll.c_str(),
               "scroll frames %ld max %lf p99 %lf p50 %lf seconds %lf messages %ld oldest %ld rested %ld", &w.frames,
               &w.frame_max_us, &w.frame_p99_us, &w.frame_p50_us, &w.seconds, &w.messages, &w.oldest, &w.rested) == 8;
    if (w.ok) w.memory = home_run_memory_of(run.pid);
    home_run_stop(&run);
    return w;
}

void BM_OpenNewestPage(benchmark::State &state) {
    WindowRun &w = window_run();
    if (!w.ok) {
        state.SkipWithError("the window's child failed");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(w.open_ms / 1e3);
    state.counters["open_ms"] = w.open_ms;
    state.counters["open_300_ms"] = w.open_small_ms;
    state.counters["goal_ms"] = 30;
    state.counters["load1"] = home_run_load1();
}
BENCHMARK(BM_OpenNewestPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScrollToStart(benchmark::State &state) {
    WindowRun &w = window_run();
    BareRun &ref = bare();
    if (!w.ok || !ref.ok) {
        state.SkipWithError("the window's child or the bare window failed");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(w.seconds);
    state.counters["frames"] = (double)w.frames;
    state.counters["frame_max_us"] = w.frame_max_us;
    state.counters["frame_p99_us"] = w.frame_p99_us;
    state.counters["frame_p50_us"] = w.frame_p50_us;
    state.counters["goal_frame_us"] = 1e6 * kFrameSeconds;
    state.counters["messages_shown"] = (double)w.messages;
    state.counters["oldest_reached"] = (double)w.oldest;
    state.counters["rested_at_oldest"] = (double)w.rested;
    state.counters["rss_MB"] = w.memory.rss_kb / 1024.0;
    state.counters["anon_MB"] = w.memory.anon_kb / 1024.0;
    state.counters["above_bare_MB"] = (w.memory.rss_kb - ref.memory.rss_kb) / 1024.0;
    state.counters["goal_above_MB"] = 100;
    state.counters["load1"] = home_run_load1();
}
BENCHMARK(BM_ScrollToStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

/* The child: the window signed in in-process to the data set's account. */

/* Frames from chat_open until one drew the conversation's newest messages;
 * the milliseconds, or -1 after 10 s. */
double open_and_draw(app_ctx *app, uint32_t k) {
    uint8_t conv[16];
    home_run_group_id(k, conv);
    const auto t0 = std::chrono::steady_clock::now();
    chat_open(app, conv, "Bench");
    for (;;) {
        app_frame(app);
        const chat_layout_cache_rec &c = chat_of(app)->chat_cache;
        const uint32_t count = kestrune_client_message_count(app->client, conv);
        if (app->screen == SCREEN_CHAT && c.valid && c.conv.is(conv) && count > 0 && c.count == count)
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10)) return -1;
    }
}

int child_window() {
    const char *dir = getenv("KESTRUNE_HISTORY_DIR"), *port = getenv("KESTRUNE_HISTORY_PORT");
    if (!dir || !port) return 1;
    app_ctx app;
    app_options opt;
    WindowBenchArgs cmd;
    if (!window_bench_app_start(&app, &opt, &cmd, dir, std::string("127.0.0.1:") + port, kUser, HOME_RUN_PASSWORD))
        return 1;
    login_start(&app, 0);
    if (window_bench_frames_until(
            &app, [&] { return app.screen == SCREEN_ROSTER && roster_rows_drawn(&app) == kConvs; }, 3600) < 0)
        return 1;
    const double small = open_and_draw(&app, kConvs - 1);
    app.screen = SCREEN_ROSTER;
    app.conv_open = 0;
    for (int i = 0; i < 10; i++)
        app_frame(&app);
    const double big = open_and_draw(&app, 0);
    printf("open %.3f small %.3f\n", big, small);
    fflush(stdout);
    /* Ctrl+Home every frame until the view rests at the oldest message the
     * client can reach (its history exhausted, the window at its start,
     * the view at its top), or KESTRUNE_HISTORY_SCROLL_S seconds passed. */
    std::vector<double> us;
    const auto start = std::chrono::steady_clock::now();
    const auto give_up = start + std::chrono::seconds(scroll_seconds());
    auto next = start;
    int rested = 0;
    while (std::chrono::steady_clock::now() < give_up) {
        ALLEGRO_EVENT ev;
        memset(&ev, 0, sizeof ev);
        ev.type = ALLEGRO_EVENT_KEY_CHAR; /* the screens take keys as typed */
        ev.keyboard.keycode = ALLEGRO_KEY_HOME;
        ev.keyboard.modifiers = ALLEGRO_KEYMOD_CTRL;
        app_event_step(&app, &ev);
        const auto t0 = std::chrono::steady_clock::now();
        app_frame(&app);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        const chat_state *c = chat_of(&app);
        /* The whole window laid out (a frame that moved the window's
         * start to 0 still drew the one before) and its top in view. */
        if (c->history_exhausted && c->chat_window_start == 0 && c->chat_cache.valid && c->chat_cache.start == 0 &&
            c->chat_scroll >= c->chat_scroll_max - 1) {
            rested = 1;
            break;
        }
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kFrameSeconds));
        std::this_thread::sleep_until(next);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    /* The oldest message held, by its place in the conversation (1 is its
     * first message). */
    ms_msg_view v;
    const long oldest =
        kestrune_client_message_at(app.client, app.open_conv.b, 0, &v) == 0 ? (long)v.msg_id - 1000000 + 1 : 0;
    printf("scroll frames %zu max %.1f p99 %.1f p50 %.1f seconds %.3f messages %u oldest %ld rested %d\n", us.size(),
           window_bench_percentile(us, 1.0), window_bench_percentile(us, 0.99), window_bench_percentile(us, 0.5),
           seconds, kestrune_client_message_count(app.client, app.open_conv.b), oldest, rested);
    fflush(stdout);
    for (;;)
        pause();
}

}  // namespace

int main(int argc, char **argv) {
    const char *child = getenv(kChildEnv);
    if (child && strcmp(child, "bare") == 0) return home_run_bare_child();
    if (child && strcmp(child, "window") == 0) return child_window();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("load_before", home_run_load());
    benchmark::RunSpecifiedBenchmarks();
    printf("after: %s\n", home_run_load().c_str());
    benchmark::Shutdown();
    _exit(0);
}
