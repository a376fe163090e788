/* Enter in the window's chat composer to the peer's notification, against
 * the same text posted through the client's API: a window signed up on the
 * protocol test server in-process and a headless peer B in a direct chat
 * with it; B's notification callback wakes the waiting thread. Median and
 * 99th percentile of 300 texts each, sent one at a time, in the same run;
 * the difference is to stay under one frame (16.7 ms). Needs a display:
 * run under tests/support/gui/run_with_xvfb.sh from the repository's root
 * (fonts). */
#include <allegro5/allegro.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_loop.h"
#include "app_start.h"
#include "chat_composer.h"
#include "chat_view.h"
#include "conv_actions.h"
#include "device_keys.h"
#include "kestrune_client_api.h"
#include "q_log.h"
#include "signin_start.h"
#include "test_server.h"
#include "window_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 300;
constexpr double kFrameUs = 1e6 / 60.0;
const crypto_scrypt_params kCheapKeys = {16384, 1, 1};

/* What B's callback hands to the waiting thread. */
struct Inbox {
    kestrune_client *b = nullptr;
    std::mutex m;
    std::condition_variable cv;
    long popped = 0;
    static void on_notes(void *user) {
        Inbox *in = (Inbox *)user;
        long n = 0;
        while (kestrune_client_pop_notification(in->b, nullptr))
            n++;
        std::lock_guard<std::mutex> g(in->m);
        in->popped += n;
        in->cv.notify_all();
    }
};

/* The window signed up as "benchuser" with the chat of B open. */
struct Setup {
    ts::Server server;
    std::string host, dir;
    app_ctx app;
    app_options opt;
    WindowBenchArgs cmd;
    bool started = false, ok = false;
    kestrune_client *b = nullptr;
    Inbox inbox;
    uint8_t conv[16];

    Setup() { ok = start() && peer(); }
    ~Setup() {
        if (b) kestrune_client_destroy(b);
        if (started) app_shutdown(&app);
        server.stop();
    }
    bool frames_until(const std::function<bool()> &pred, int max_frames) {
        return window_bench_frames_until(&app, pred, max_frames) > 0;
    }
    bool start() {
        devkeys_set_scrypt_cost(&kCheapKeys);
        if (!server.start()) return false;
        host = "127.0.0.1:" + std::to_string(server.port());
        return window_bench_sign_up(&app, &opt, &cmd, &dir, "composer-bench", host, "benchuser", "correct horse",
                                    &started);
    }
    bool peer() {
        b = window_bench_dm_peer(server.port(), "benchuser", conv);
        if (!b) return false;
        inbox.b = b;
        kestrune_client_set_notify_callback(b, Inbox::on_notes, &inbox);
        if (!frames_until([&] { return kestrune_client_conv_kind(app.client, conv) >= 0; }, 1800)) return false;
        chat_open(&app, conv, "benchpeer");
        for (int i = 0; i < 10; i++)
            app_frame(&app);
        return true;
    }
    /* One text: post runs the send; the time until B's callback saw it. */
    bool one(const std::function<bool()> &post, double *us) {
        long before;
        {
            std::lock_guard<std::mutex> g(inbox.m);
            before = inbox.popped;
        }
        const auto t0 = Clock::now();
        if (!post()) return false;
        std::unique_lock<std::mutex> g(inbox.m);
        if (!inbox.cv.wait_for(g, std::chrono::seconds(10), [&] { return inbox.popped > before; })) return false;
        *us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        return true;
    }
};

Setup *setup() {
    static Setup *s = new Setup();
    return s->ok ? s : nullptr;
}

double api_p50 = 0, api_p99 = 0;

void report(benchmark::State &state, const std::vector<double> &us) {
    double total = 0;
    for (double x : us)
        total += x;
    state.SetIterationTime(total / 1e6);
    state.counters["p50_us"] = window_bench_percentile(us, 0.50);
    state.counters["p99_us"] = window_bench_percentile(us, 0.99);
    state.counters["samples"] = (double)us.size();
}

/* Reference first: the same text through the client's API. */
void BM_ApiTextToPeerNotification(benchmark::State &state) {
    Setup *s = setup();
    if (!s) {
        state.SkipWithError("no signed-in window with a peer (a display? the fonts?)");
        return;
    }
    for (auto _ : state) {
        std::vector<double> us;
        for (int i = 0; i < kSamples; i++) {
            char text[32];
            snprintf(text, sizeof text, "api %d", i);
            double t = 0;
            if (!s->one([&] { return kestrune_client_send_text(s->app.client, s->conv, text) == 0; }, &t)) {
                state.SkipWithError("a text did not arrive");
                return;
            }
            us.push_back(t);
        }
        report(state, us);
        api_p50 = window_bench_percentile(us, 0.50);
        api_p99 = window_bench_percentile(us, 0.99);
    }
}
BENCHMARK(BM_ApiTextToPeerNotification)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

/* Enter in the composer through the main loop's event step. */
void BM_EnterToPeerNotification(benchmark::State &state) {
    Setup *s = setup();
    if (!s) {
        state.SkipWithError("no signed-in window with a peer");
        return;
    }
    ALLEGRO_EVENT enter;
    memset(&enter, 0, sizeof enter);
    enter.keyboard.type = ALLEGRO_EVENT_KEY_CHAR;
    enter.keyboard.keycode = ALLEGRO_KEY_ENTER;
    enter.keyboard.unichar = 13;
    enter.keyboard.display = s->app.display;
    for (auto _ : state) {
        std::vector<double> us;
        for (int i = 0; i < kSamples; i++) {
            char text[32];
            snprintf(text, sizeof text, "enter %d", i);
            composer_set_text(&chat_of(&s->app)->chat_composer, text);
            double t = 0;
            if (!s->one(
                    [&] {
                        app_event_step(&s->app, &enter);
                        return composer_is_empty(&chat_of(&s->app)->chat_composer) != 0;
                    },
                    &t)) {
                state.SkipWithError("a text did not go or did not arrive");
                return;
            }
            us.push_back(t);
            app_frame(&s->app);
        }
        report(state, us);
        const double p50 = window_bench_percentile(us, 0.50), p99 = window_bench_percentile(us, 0.99);
        if (api_p50 > 0) {
            state.counters["api_p50_us"] = api_p50;
            state.counters["api_p99_us"] = api_p99;
            state.counters["p50_over_api_us"] = p50 - api_p50;
            state.counters["p99_over_api_us"] = p99 - api_p99;
            state.counters["frame_us"] = kFrameUs;
        }
    }
}
BENCHMARK(BM_EnterToPeerNotification)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
