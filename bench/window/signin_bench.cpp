/* Signing in from the window, and what the per-frame poll costs, each
 * beside its reference in the same run. Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh. The protocol test server runs in the
 * process on loopback; device keys are made at a low stretching cost.
 *   log in: "Log in" on the card to the first frame of the home screen,
 *     frames drawn at 60 a second, against the engine alone signing the
 *     same account in (its status polled every millisecond); the counter
 *     "frames" is the time in frames of 1/60 s
 *   status step: one frame's status step, notification drain and unread
 *     refresh of a signed-in window whose store holds 1,000 conversations,
 *     with the unread cache rebuilt every frame (its worst case) and as
 *     paced (a rebuild at most every half second)
 *   home frame: one drawn frame of the home screen with 10 conversations,
 *     then with 1,000 (only the visible rows are drawn) */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_loop.h"
#include "app_poll.h"
#include "app_start.h"
#include "connect_dialogs.h"
#include "device_keys.h"
#include "home_screen.h"
#include "kestrune_client_api.h"
#include "q_log.h"
#include "signin_start.h"
#include "test_server.h"
#include "window_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr int kConversations = 1000;
const crypto_scrypt_params kCheapKeys = {16384, 1, 1};

bool wait_signed_in(kestrune_client *c, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        if (bench_status_code(c) == KC_STATUS_SIGNED_IN) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

/* The server, one account with its own headless device, and the window. */
struct Fixture {
    ts::Server server;
    std::string port, host, engine_dir, window_dir;
    std::string key, pin, store;
    app_ctx app;
    app_options opt;
    WindowBenchArgs cmd;
    bool window = false;

    bool start() {
        devkeys_set_scrypt_cost(&kCheapKeys);
        if (!server.start()) return false;
        port = std::to_string(server.port());
        host = "127.0.0.1:" + port;
        engine_dir = window_bench_temp_dir("bench-engine");
        window_dir = window_bench_temp_dir("bench-window");
        key = engine_dir + "/device.keys";
        pin = engine_dir + "/pin";
        store = engine_dir + "/msgstore";
        kestrune_client *made = engine_client(1);
        const bool ok = made && wait_signed_in(made, 20000);
        kestrune_client_destroy(made);
        return ok;
    }
    kestrune_client *engine_client(int create) {
        kestrune_client_config cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.host = "127.0.0.1";
        cfg.port = port.c_str();
        cfg.user = "benchuser";
        cfg.password = "correct horse";
        cfg.key_file = key.c_str();
        cfg.pin_file = pin.c_str();
        cfg.store_path = store.c_str();
        cfg.create_account = create;
        cfg.approval_retry_ms = 20;
        cfg.max_attempts = 3;
        return kestrune_client_start(&cfg);
    }
    bool open_window() {
        window = window_bench_app_start(&app, &opt, &cmd, window_dir, host, "benchuser", "correct horse");
        /* Signed out between runs, the card keeps the password. */
        signin_of(&app)->remember_password = 1;
        return window;
    }
    ~Fixture() {
        if (window) app_shutdown(&app);
        server.stop();
    }
};

/* The window's first sign-in adds it as a device of the account; that is
 * done once, before anything is timed. */
bool first_sign_in(Fixture *f) {
    login_start(&f->app, 0);
    return window_bench_frames_until(
               &f->app, [&] { return f->app.screen == SCREEN_ROSTER; }, 1200) > 0;
}

Fixture *fixture() {
    static Fixture *f = nullptr;
    if (!f) {
        f = new Fixture();
        if (!f->start() || !f->open_window() || !first_sign_in(f)) {
            delete f;
            f = nullptr;
        }
    }
    return f;
}

void BM_LogInToHomeWindow(benchmark::State &state) {
    Fixture *f = fixture();
    if (!f) {
        state.SkipWithError("no server, account or display");
        return;
    }
    double frames_total = 0;
    for (auto _ : state) {
        app_sign_out(&f->app);
        const auto t0 = Clock::now();
        login_start(&f->app, 0);
        const int frames = window_bench_frames_until(
            &f->app, [&] { return f->app.screen == SCREEN_ROSTER; }, 600);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (frames < 0) {
            state.SkipWithError(f->app.status_text);
            return;
        }
        state.SetIterationTime(seconds);
        frames_total += seconds / kFrameSeconds;
    }
    state.counters["frames"] = frames_total / (double)state.iterations();
}
BENCHMARK(BM_LogInToHomeWindow)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_LogInEngineAlone(benchmark::State &state) {
    Fixture *f = fixture();
    if (!f) {
        state.SkipWithError("no server or account");
        return;
    }
    double frames_total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        kestrune_client *c = f->engine_client(0);
        const bool in = c && wait_signed_in(c, 20000);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        kestrune_client_destroy(c);
        if (!in) {
            state.SkipWithError("the engine did not sign in");
            return;
        }
        state.SetIterationTime(seconds);
        frames_total += seconds / kFrameSeconds;
    }
    state.counters["frames"] = frames_total / (double)state.iterations();
}
BENCHMARK(BM_LogInEngineAlone)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

/* Signs the window in and fills its store with count groups. */
bool conversations(Fixture *f, uint32_t count) {
    if (f->app.screen != SCREEN_ROSTER) {
        login_start(&f->app, 0);
        if (window_bench_frames_until(
                &f->app, [&] { return f->app.screen == SCREEN_ROSTER; }, 600) < 0)
            return false;
    }
    kestrune_client *c = f->app.client;
    uint32_t made = kestrune_client_conv_count(c);
    for (uint32_t i = made; i < count;) {
        uint8_t conv[16] = {0}, key[32];
        conv[0] = 0xbe;
        conv[12] = (uint8_t)(i >> 24);
        conv[13] = (uint8_t)(i >> 16);
        conv[14] = (uint8_t)(i >> 8);
        conv[15] = (uint8_t)i;
        memset(key, (int)(i & 0xff), sizeof key);
        if (kestrune_client_create_group(c, conv, key, nullptr, 0) == 0) {
            i++;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); /* the queue is full */
        }
    }
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (kestrune_client_conv_count(c) < count && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    /* The worker settles (the server's answers to the creations) before
     * anything is timed. */
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return kestrune_client_conv_count(c) >= count;
}

/* One frame of the home screen (drawn and flipped) with count
 * conversations in the store: only the visible rows are drawn, so 1,000
 * should cost little more than 10. */
void home_frame_loop(benchmark::State &state, uint32_t count) {
    Fixture *f = fixture();
    if (!f || !conversations(f, count)) {
        state.SkipWithError("no signed-in window with the conversations");
        return;
    }
    for (auto _ : state)
        app_frame(&f->app);
    state.counters["conversations"] = (double)kestrune_client_conv_count(f->app.client);
}

void status_step_loop(benchmark::State &state, bool rebuild_every_frame) {
    Fixture *f = fixture();
    static bool filled = f && conversations(f, kConversations);
    if (!filled) {
        state.SkipWithError("no signed-in window with 1,000 conversations");
        return;
    }
    char text[KC_STATUS_TEXT_SIZE];
    double t = 0;
    for (auto _ : state) {
        t += kFrameSeconds;
        f->app.frame_time = t;
        if (rebuild_every_frame) unread_mark_dirty(&f->app);
        app_status_step(&f->app, text);
    }
    state.counters["conversations"] = (double)kestrune_client_conv_count(f->app.client);
    state.counters["budget_us"] = kFrameSeconds * 1e6;
}

void BM_HomeFrame10(benchmark::State &state) { home_frame_loop(state, 10); }
BENCHMARK(BM_HomeFrame10)->Unit(benchmark::kMicrosecond);

void BM_StatusStepRebuildEveryFrame(benchmark::State &state) { status_step_loop(state, true); }
BENCHMARK(BM_StatusStepRebuildEveryFrame)->Unit(benchmark::kMicrosecond);

void BM_StatusStepPaced(benchmark::State &state) { status_step_loop(state, false); }
BENCHMARK(BM_StatusStepPaced)->Unit(benchmark::kMicrosecond);

void BM_HomeFrame1000(benchmark::State &state) { home_frame_loop(state, kConversations); }
BENCHMARK(BM_HomeFrame1000)->Unit(benchmark::kMicrosecond);

}  // namespace
