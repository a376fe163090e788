/* Starting a chat by user name from the home screen, beside the engine's
 * own look-up round trip, in the same run and on the same server. Needs a
 * display: run under tests/support/gui/run_with_xvfb.sh. The protocol test
 * server runs in the process on loopback; device keys are made at a low
 * stretching cost. Each iteration looks up a fresh account, so that every
 * Enter creates a new conversation.
 *   the engine alone: a signed-in headless client posts the look-up and
 *     polls (every 0.1 ms) until the answer can be taken
 *   the window: Enter in the "New chat" field (through the event step) to
 *     the end of the first frame drawn on the chat screen, frames drawn at
 *     60 a second
 * Counters: engine_ms and window_ms (means), extra_frames, the window's
 * excess over the engine in frames of 1/60 s (the goal: at most 2), and
 * frames_drawn, the frames from Enter to the chat screen's first (mean). */
#include <allegro5/allegro.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_loop.h"
#include "app_poll.h"
#include "app_start.h"
#include "device_keys.h"
#include "home_screen.h"
#include "kestrune_client_api.h"
#include "q_gui.h"
#include "q_log.h"
#include "rogue_client.h"
#include "signin_start.h"
#include "test_server.h"
#include "window_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr int kIterations = 10;
const crypto_scrypt_params kCheapKeys = {16384, 1, 1};
constexpr char kPassword[] = "correct horse";

bool signed_in(kestrune_client *c) { return bench_status_code(c) == KC_STATUS_SIGNED_IN; }

template <typename Pred>
bool wait_for(Pred pred, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

/* The server, the peers to look up, a headless client and the window, each
 * signed in as an account of its own. */
struct Fixture {
    ts::Server server;
    std::string port, host, engine_dir, window_dir;
    kestrune_client *engine = nullptr;
    kestrune_client *made = nullptr;
    app_ctx app;
    app_options opt;
    WindowBenchArgs cmd;
    bool window = false;

    kestrune_client *client(const char *user, const std::string &dir) {
        const std::string key = dir + "/" + user + ".keys", pin = dir + "/" + user + ".pin",
                          store = dir + "/" + user + "-store";
        kestrune_client_config cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.host = "127.0.0.1";
        cfg.port = port.c_str();
        cfg.user = user;
        cfg.password = kPassword;
        cfg.key_file = key.c_str();
        cfg.pin_file = pin.c_str();
        cfg.store_path = store.c_str();
        cfg.create_account = 1;
        cfg.max_attempts = 3;
        return kestrune_client_start(&cfg);
    }

    /* Accounts peer00... registered straight at the server (no engine runs
     * for them: a look-up needs only the account and its device). */
    bool peers(int count) {
        for (int i = 0; i < count; i++) {
            char name[16];
            snprintf(name, sizeof name, "peer%02d", i);
            ts::DeviceIdentity d;
            ts::RogueClient rogue;
            if (!ts::DeviceIdentity::make(name, &d) || !rogue.connect(server.port()) || !rogue.hello() ||
                rogue.register_device(d) != 0)
                return false;
        }
        return true;
    }

    bool start() {
        devkeys_set_scrypt_cost(&kCheapKeys);
        if (!server.start()) return false;
        port = std::to_string(server.port());
        host = "127.0.0.1:" + port;
        engine_dir = window_bench_temp_dir("newchat-engine");
        window_dir = window_bench_temp_dir("newchat-window");
        if (engine_dir.empty() || window_dir.empty() || !peers(2 * kIterations)) return false;
        /* The window's account, made by the engine; the window then signs
         * in as a device of it. */
        made = client("windowuser", engine_dir);
        if (!made || !wait_for([&] { return signed_in(made); }, 20000)) return false;
        kestrune_client_destroy(made);
        made = nullptr;
        engine = client("engineuser", engine_dir);
        return engine && wait_for([&] { return signed_in(engine); }, 20000);
    }

    bool open_window() {
        window = window_bench_app_start(&app, &opt, &cmd, window_dir, host, "windowuser", kPassword);
        if (!window) return false;
        login_start(&app, 0);
        return window_bench_frames_until(
                   &app, [&] { return app.screen == SCREEN_ROSTER; }, 1200) > 0;
    }

    ~Fixture() {
        if (window) app_shutdown(&app);
        kestrune_client_destroy(engine);
        kestrune_client_destroy(made);
        server.stop();
    }
};

Fixture *fixture() {
    static Fixture *f = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        f = new Fixture();
        if (!f->start() || !f->open_window()) {
            delete f;
            f = nullptr;
        }
    }
    return f;
}

/* The engine's look-up of name: post to taken; seconds, or -1. */
double engine_lookup(kestrune_client *c, const char *name) {
    kestrune_user_record rec;
    const auto t0 = Clock::now();
    if (kestrune_client_lookup_user_for_chat(c, name) != 0) return -1;
    const bool taken = wait_for([&] { return kestrune_client_take_lookup_result(c, &rec) == 1; }, 10000);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return taken && rec.valid ? seconds : -1;
}

/* Enter in "New chat" with name to the end of the first chat frame;
 * seconds, or -1, and the frames drawn in *frames. */
double window_enter(app_ctx *app, const char *name, int *frames) {
    app->screen = SCREEN_ROSTER;
    app->conv_open = 0;
    status_set(app, STATUS_INFO, "");
    if (window_bench_frames_until(
            app, [] { return false; }, 3) != -1)
        return -1;
    q_gui_textarea_set_text(app->gui, roster_of(app)->roster_name_field, name);
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.type = ALLEGRO_EVENT_KEY_CHAR;
    ev.keyboard.keycode = ALLEGRO_KEY_ENTER;
    ev.keyboard.unichar = '\r';
    ev.keyboard.display = app->display;
    const auto t0 = Clock::now();
    app_event_step(app, &ev);
    *frames = window_bench_frames_until(
        app, [&] { return app->screen == SCREEN_CHAT; }, 600);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return *frames > 0 ? seconds : -1;
}

void BM_NewChatEnterToChatFrame(benchmark::State &state) {
    Fixture *f = fixture();
    if (!f) {
        state.SkipWithError("no server, accounts or display");
        return;
    }
    double engine_total = 0, window_total = 0;
    int i = 0, frames_total = 0;
    for (auto _ : state) {
        char engine_peer[16], window_peer[16];
        snprintf(engine_peer, sizeof engine_peer, "peer%02d", 2 * i);
        snprintf(window_peer, sizeof window_peer, "peer%02d", 2 * i + 1);
        i++;
        const double engine = engine_lookup(f->engine, engine_peer);
        int frames = 0;
        const double window = window_enter(&f->app, window_peer, &frames);
        if (engine < 0 || window < 0) {
            state.SkipWithError(engine < 0 ? "the engine's look-up got no answer" : f->app.status_text);
            return;
        }
        engine_total += engine;
        window_total += window;
        frames_total += frames;
        state.SetIterationTime(window);
    }
    const double n = (double)state.iterations();
    const double engine_ms = engine_total / n * 1e3, window_ms = window_total / n * 1e3;
    const double extra = (window_ms - engine_ms) / (kFrameSeconds * 1e3);
    state.counters["engine_ms"] = engine_ms;
    state.counters["window_ms"] = window_ms;
    state.counters["extra_frames"] = extra;
    state.counters["frames_drawn"] = frames_total / n;
    fprintf(stderr, "new chat: engine look-up %.2f ms, Enter to the chat frame %.2f ms: %.2f frames more\n", engine_ms,
            window_ms, extra);
}
BENCHMARK(BM_NewChatEnterToChatFrame)->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

}  // namespace
