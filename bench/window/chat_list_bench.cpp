/* The chat view's cost in the window, signed in on the protocol test
 * server in-process. Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh from the repository's root (fonts).
 *   scrolling: one drawn frame (app_frame, flipped) while the list scrolls
 *     13 px a frame, in a conversation of 10,000 messages (the window of the
 *     newest 300, measured once) and in one of 30; p50 and p99 of 600
 *     frames each, and the ratio of the two p99
 *   opening: the first frame after opening the conversation of 10,000
 *     messages (its 300 items measured), after one of 30 was open
 *   message to bubble: a text from a headless peer B to the first frame
 *     that draws it, the window's loop as app_run runs it (the timer's
 *     ticks at 60 a second, and between them the queue's events, the
 *     client's notification among them) and each text sent at a random
 *     point of a frame; beside it, in the same run, the text's
 *     arrival in the window's store (a thread polling the count every
 *     0.2 ms), the engine's share, and the window's notification event
 *     (-1 in the figures when a tick drew the text first); compare with the notification latency
 *     of kestrune_client_api_latency_bench (B's callback)
 *   frames while a hostile picture decodes: B sends a flat 7000 x 7000
 *     JPEG (the picture a frame once stalled on for seconds) into the open
 *     chat, which scrolls 13 px a frame at 60 a second near its newest end:
 *     frame time p50/p99/max from the send until the picture is shown,
 *     the frames drawn while its decoding thread ran, and how long it ran
 *   frames while texts arrive: 1,000 texts from B into the open chat of
 *     10,000 messages, frames at 60 a second: frame time p50/p99/max, and
 *     how long each frame waited for the client's lock (kc_lock_waits_take),
 *     and its reads that found the worker past the frame's budget and drew
 *     what they read before (kc_lock_misses_take)
 *   memory: resident size of a window signed in with 50 conversations of
 *     2,000 messages and one of them open, beside a bare Allegro program
 *     with the same display and fonts (each a child process)
 * The conversations' messages are put into the window's message store
 * through the engine's own store calls while the client's lock is held
 * (sending 10,000 texts through the server would rewrite the store's file
 * once per text); everything else runs the real paths. */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "app_loop.h"
#include "app_start.h"
#include "attachments.h"
#include "chat_view.h"
#include "content_codec.h"
#include "conv_actions.h"
#include "device_keys.h"
#include "image_decode_job.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "q_log.h"
#include "signin_start.h"
#include "test_server.h"
#include "ui_fonts.h"
#include "window_bench_support.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr uint32_t kBig = 10000, kSmall = 30;
constexpr int kScrollFrames = 600, kLatencySamples = 300, kOpenRuns = 20;
constexpr uint32_t kRssConvs = 50, kRssPerConv = 2000;
constexpr float kScrollStep = 13.0f;
const crypto_scrypt_params kCheapKeys = {16384, 1, 1};
constexpr char kChildEnv[] = "KESTRUNE_CHAT_BENCH_CHILD";

/* Frames at 60 a second until pred holds; false after max_frames. */
template <typename Pred>
bool frames_until(app_ctx *app, Pred pred, int max_frames) {
    return window_bench_frames_until(app, pred, max_frames) > 0;
}

/* The server and the window signed up as "benchuser". */
struct Window {
    ts::Server server;
    std::string host, dir;
    app_ctx app;
    app_options opt;
    WindowBenchArgs cmd;
    bool started = false;

    bool start() {
        devkeys_set_scrypt_cost(&kCheapKeys);
        if (!server.start()) return false;
        host = "127.0.0.1:" + std::to_string(server.port());
        return window_bench_sign_up(&app, &opt, &cmd, &dir, "chat-bench", host, "benchuser", "correct horse", &started);
    }
    ~Window() {
        if (started) app_shutdown(&app);
        server.stop();
    }

    /* A group of the window's user alone, known to the client. */
    bool group(uint8_t id, uint8_t conv[16]) {
        memset(conv, 0, 16);
        conv[0] = 0xc4;
        conv[15] = id;
        uint8_t key[32];
        memset(key, id, sizeof key);
        while (kestrune_client_create_group(app.client, conv, key, nullptr, 0) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return bench_wait_until([&] { return kestrune_client_conv_kind(app.client, conv) >= 0; }, 30, 2000);
    }

    /* count texts from one peer put into the conversation's store, a
     * minute apart up to now (a day separator every 1,440), every seventh
     * with markdown; one write of the message file. */
    bool fill(const uint8_t conv[16], uint32_t count) {
        kestrune_client *c = app.client;
        const uint64_t now = (uint64_t)time(nullptr) * 1000u;
        kc_lock(c);
        ms_store *s = c->config.store;
        ms_conv *cv = s ? ms_conv_find(s, conv_id::from(conv)) : nullptr;
        bool ok = cv != nullptr;
        if (ok && count > 2000) ms_set_history_limit(s, MS_HISTORY_MAX);
        uint8_t sender[16], device[32];
        memset(sender, 0xB2, sizeof sender);
        memset(device, 0xB3, sizeof device);
        for (uint32_t i = 0; ok && i < count; i++) {
            char text[160];
            const int n = i % 7 == 3 ? snprintf(text, sizeof text,
                                                "message %u with **bold**, `code` and a link "
                                                "[here](https://example.org/%u) that runs on",
                                                i, i)
                                     : snprintf(text, sizeof text, "message %u, a plain line of text", i);
            const uint64_t t = now - (uint64_t)(count - i) * 60000u;
            uint32_t at = 0;
            ok = ms_msgs_insert(cv, sender, device, 1000000u + i, t, 1000000u + i, CONTENT_TEXT, 0, 0, text,
                                (uint64_t)n, &at) == 0;
        }
        if (ok) ok = ms_save_msgs(s, cv) == 0;
        kc_unlock(c);
        return ok && kestrune_client_message_count(c, conv) >= count;
    }
};

/* ---- the in-process benchmarks ---- */

struct Chats {
    Window w;
    uint8_t big[16], small[16];
    bool ok = false;
    Chats() { ok = w.start() && w.group(1, big) && w.group(2, small) && w.fill(big, kBig) && w.fill(small, kSmall); }
};

Chats *chats() {
    static Chats *c = new Chats();
    return c->ok ? c : nullptr;
}

double p99_small_us = 0;

void scroll_loop(benchmark::State &state, bool big) {
    Chats *c = chats();
    if (!c) {
        state.SkipWithError("no signed-in window with its conversations (a display? the fonts?)");
        return;
    }
    app_ctx *app = &c->w.app;
    chat_open(app, big ? c->big : c->small, "Bench");
    for (int i = 0; i < 10; i++)
        app_frame(app);
    /* Up and down inside the window, never to its top. */
    const float range = std::max(0.0f, chat_of(app)->chat_scroll_max * 0.8f);
    std::vector<double> us;
    us.reserve(kScrollFrames);
    for (auto _ : state) {
        float scroll = 0, dir = 1;
        double total = 0;
        for (int i = 0; i < kScrollFrames; i++) {
            scroll += dir * kScrollStep;
            if (scroll > range || scroll < 0) {
                dir = -dir;
                scroll = std::clamp(scroll, 0.0f, range);
            }
            chat_of(app)->chat_scroll = scroll;
            const auto t0 = Clock::now();
            app_frame(app);
            const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            us.push_back(t);
            total += t;
        }
        state.SetIterationTime(total / 1e6);
    }
    const double p99 = window_bench_percentile(us, 0.99);
    state.counters["messages"] = (double)kestrune_client_message_count(app->client, app->open_conv.b);
    state.counters["window_start"] = (double)chat_of(app)->chat_window_start;
    state.counters["p50_us"] = window_bench_percentile(us, 0.50);
    state.counters["p99_us"] = p99;
    state.counters["budget_us"] = 16000;
    if (!big)
        p99_small_us = p99;
    else if (p99_small_us > 0)
        state.counters["p99_vs_30"] = p99 / p99_small_us;
}

void BM_ChatScroll30(benchmark::State &state) { scroll_loop(state, false); }
BENCHMARK(BM_ChatScroll30)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ChatScroll10000(benchmark::State &state) { scroll_loop(state, true); }
BENCHMARK(BM_ChatScroll10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ChatOpen10000(benchmark::State &state) {
    Chats *c = chats();
    if (!c) {
        state.SkipWithError("no signed-in window with its conversations");
        return;
    }
    app_ctx *app = &c->w.app;
    std::vector<double> ms;
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < kOpenRuns; i++) {
            chat_open(app, c->small, "Bench");
            app_frame(app);
            const auto t0 = Clock::now();
            chat_open(app, c->big, "Bench");
            app_frame(app);
            const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            ms.push_back(t);
            total += t;
        }
        state.SetIterationTime(total / 1e3);
    }
    state.counters["cached_items"] = (double)(chat_of(app)->chat_cache.count - chat_of(app)->chat_cache.start);
    state.counters["p50_ms"] = window_bench_percentile(ms, 0.5);
    state.counters["max_ms"] = window_bench_percentile(ms, 1.0);
}
BENCHMARK(BM_ChatOpen10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

/* B, a headless client, and a direct conversation it opened with the
 * window's user. */
struct Peer {
    kestrune_client *b = nullptr;
    uint8_t conv[16];
    bool make(Window &w) {
        b = window_bench_dm_peer(w.server.port(), "benchuser", conv);
        return b != nullptr;
    }
    ~Peer() { kestrune_client_destroy(b); }
};

Peer &the_peer() {
    static Peer peer;
    return peer;
}

void BM_MessageToDrawnBubble(benchmark::State &state) {
    Chats *c = chats();
    Peer &peer = the_peer();
    if (!c || (!peer.b && !peer.make(c->w))) {
        state.SkipWithError("no window or peer");
        return;
    }
    app_ctx *app = &c->w.app;
    kestrune_client *a = app->client;
    /* The first text opens the conversation on A's side. */
    if (kestrune_client_send_text(peer.b, peer.conv, "hello") != 0 ||
        !frames_until(
            app, [&] { return kestrune_client_message_count(a, peer.conv) >= 1; }, 1200)) {
        state.SkipWithError("the first text did not arrive");
        return;
    }
    chat_open(app, peer.conv, "benchpeer");
    app_frame(app);
    ALLEGRO_EVENT stale;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> phase(0.0, kFrameSeconds);
    std::vector<double> us, arrival, notified;
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < kLatencySamples; i++) {
            const uint32_t before = kestrune_client_message_count(a, peer.conv);
            auto frame_start = Clock::now();
            std::this_thread::sleep_until(frame_start + std::chrono::duration<double>(phase(rng)));
            char text[32];
            snprintf(text, sizeof text, "ping %d", i);
            /* A notification of the last text that a tick drew first. */
            while (al_get_next_event(app->queue, &stale)) {
            }
            const auto t0 = Clock::now();
            if (kestrune_client_send_text(peer.b, peer.conv, text) != 0) {
                state.SkipWithError("send refused");
                return;
            }
            std::atomic<bool> stop{false};
            double arrived_us = -1;
            std::thread watch([&] {
                while (!stop.load()) {
                    if (kestrune_client_message_count(a, peer.conv) > before) {
                        arrived_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            /* The loop as app_run runs it: between the timer's ticks it
             * waits on the queue (where the client's notification lands),
             * handles what came and draws when a frame is due. */
            bool drawn = false;
            double notified_us = -1; /* the first notification's event; -1: a tick drew it first */
            auto next_tick =
                frame_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kFrameSeconds));
            const auto give_up = t0 + std::chrono::seconds(10);
            while (!drawn && Clock::now() < give_up) {
                const auto now = Clock::now();
                ALLEGRO_EVENT ev;
                if (now >= next_tick) {
                    memset(&ev, 0, sizeof ev);
                    ev.type = ALLEGRO_EVENT_TIMER;
                    app_event_step(app, &ev);
                    while (next_tick <= now)
                        next_tick +=
                            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kFrameSeconds));
                } else {
                    const double wait =
                        std::min(std::chrono::duration<double>(next_tick - now).count(), app_event_wait(app));
                    const bool got = al_wait_for_event_timed(app->queue, &ev, (float)wait);
                    if (got && ev.type == APP_EVENT_CLIENT_NOTIFY && notified_us < 0)
                        notified_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                    app_event_step(app, got ? &ev : nullptr);
                }
                /* What the frame's list pass will see. */
                const uint32_t seen = kestrune_client_message_count(a, peer.conv);
                if (app_frame_step(app)) drawn = seen > before;
            }
            stop = true;
            watch.join();
            notified.push_back(notified_us);
            arrival.push_back(arrived_us);
            if (!drawn) {
                state.SkipWithError("a text was not drawn within 10 s");
                return;
            }
            const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            us.push_back(t);
            total += t;
        }
        state.SetIterationTime(total / 1e6);
    }
    state.counters["p50_us"] = window_bench_percentile(us, 0.50);
    state.counters["p99_us"] = window_bench_percentile(us, 0.99);
    state.counters["in_store_p50_us"] = window_bench_percentile(arrival, 0.50);
    state.counters["in_store_p99_us"] = window_bench_percentile(arrival, 0.99);
    state.counters["notified_p50_us"] = window_bench_percentile(notified, 0.50);
    state.counters["notified_p99_us"] = window_bench_percentile(notified, 0.99);
    state.counters["frame_us"] = kFrameSeconds * 1e6;
    state.counters["samples"] = (double)us.size();
}
BENCHMARK(BM_MessageToDrawnBubble)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

/* Frames while 1,000 texts from B arrive in the open chat, a conversation
 * of 10,000 messages, frames paced at 60 a second: each frame's time (p50,
 * p99, the longest) and how long it waited for the client's lock (the sum
 * of its waits: p99 and the longest), measured by the client's mutex. */
void BM_FramesWhileTextsArrive(benchmark::State &state) {
    Chats *c = chats();
    Peer &peer = the_peer();
    if (!c || (!peer.b && !peer.make(c->w))) {
        state.SkipWithError("no window or peer");
        return;
    }
    app_ctx *app = &c->w.app;
    kestrune_client *a = app->client;
    if (kestrune_client_message_count(a, peer.conv) == 0 &&
        (kestrune_client_send_text(peer.b, peer.conv, "hello") != 0 ||
         !frames_until(
             app, [&] { return kestrune_client_message_count(a, peer.conv) >= 1; }, 1200))) {
        state.SkipWithError("the first text did not arrive");
        return;
    }
    const uint32_t have = kestrune_client_message_count(a, peer.conv);
    if (have < kBig && !c->w.fill(peer.conv, kBig - have)) {
        state.SkipWithError("the conversation could not be filled");
        return;
    }
    chat_open(app, peer.conv, "benchpeer");
    for (int i = 0; i < 10; i++)
        app_frame(app);
    constexpr uint32_t kTexts = 1000;
    std::vector<double> frame_us, wait_us;
    double longest_wait_us = 0, seconds = 0, busy_reads = 0;
    for (auto _ : state) {
        const uint32_t before = kestrune_client_message_count(a, peer.conv);
        uint64_t total_ns = 0, max_ns = 0;
        kc_lock_waits_take(a, &total_ns, &max_ns);
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            for (uint32_t i = 0; i < kTexts; i++) {
                char text[32];
                snprintf(text, sizeof text, "burst %u", i);
                while (kestrune_client_send_text(peer.b, peer.conv, text) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sent = true;
        });
        (void)kc_lock_misses_take(a);
        const auto start = Clock::now();
        auto frame_start = start;
        for (int f = 0; f < 60 * 120; f++) {
            /* Only the frame's own waits: the count read below between
             * frames waits for the lock too. */
            kc_lock_waits_take(a, &total_ns, &max_ns);
            const auto t0 = Clock::now();
            app_frame(app);
            const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            kc_lock_waits_take(a, &total_ns, &max_ns);
            frame_us.push_back(t);
            wait_us.push_back((double)total_ns / 1e3);
            longest_wait_us = std::max(longest_wait_us, (double)max_ns / 1e3);
            if (sent && kestrune_client_message_count(a, peer.conv) >= before + kTexts) break;
            frame_start += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kFrameSeconds));
            std::this_thread::sleep_until(frame_start);
        }
        sender.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        busy_reads = (double)kc_lock_misses_take(a);
        if (kestrune_client_message_count(a, peer.conv) < before + kTexts) {
            state.SkipWithError("the texts did not all arrive within two minutes");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["frames"] = (double)frame_us.size();
    state.counters["texts_per_s"] = kTexts / seconds;
    state.counters["frame_p50_us"] = window_bench_percentile(frame_us, 0.50);
    state.counters["frame_p99_us"] = window_bench_percentile(frame_us, 0.99);
    state.counters["frame_max_us"] = window_bench_percentile(frame_us, 1.0);
    state.counters["wait_p99_us"] = window_bench_percentile(wait_us, 0.99);
    state.counters["wait_frame_max_us"] = window_bench_percentile(wait_us, 1.0);
    state.counters["wait_single_max_us"] = longest_wait_us;
    /* reads that found the worker past the frame's budget: drawn from the last */
    state.counters["reads_busy"] = busy_reads;
}
BENCHMARK(BM_FramesWhileTextsArrive)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

/* Frames while a peer's hostile picture arrives and decodes in the open
 * chat (the peer's conversation), the list scrolling near its newest end
 * so that the picture's card is drawn and fetched: each frame's time from
 * the send until the picture is in the cache, the frames drawn while the
 * decoding thread ran, and how long it ran. */
void BM_FramesWhileAHostilePictureDecodes(benchmark::State &state) {
    Chats *c = chats();
    Peer &peer = the_peer();
    if (!c || (!peer.b && !peer.make(c->w))) {
        state.SkipWithError("no window or peer");
        return;
    }
    app_ctx *app = &c->w.app;
    kestrune_client *a = app->client;
    /* A flat 7000 x 7000 picture as a baseline JPEG. */
    std::vector<uint8_t> jpeg(64u << 20);
    {
        ALLEGRO_STATE st;
        al_store_state(&st, ALLEGRO_STATE_NEW_BITMAP_PARAMETERS | ALLEGRO_STATE_TARGET_BITMAP);
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        ALLEGRO_BITMAP *b = al_create_bitmap(7000, 7000);
        al_set_target_bitmap(b);
        al_clear_to_color(al_map_rgb(90, 120, 200));
        ALLEGRO_FILE *f = al_open_memfile(jpeg.data(), (int64_t)jpeg.size(), "w");
        const bool saved = f && al_save_bitmap_f(f, ".jpg", b);
        jpeg.resize(saved ? (size_t)al_ftell(f) : 0);
        if (f) al_fclose(f);
        al_restore_state(&st);
        al_destroy_bitmap(b);
    }
    if (jpeg.empty()) {
        state.SkipWithError("no picture");
        return;
    }
    if (kestrune_client_message_count(a, peer.conv) == 0 &&
        (kestrune_client_send_text(peer.b, peer.conv, "hello") != 0 ||
         !frames_until(
             app, [&] { return kestrune_client_message_count(a, peer.conv) >= 1; }, 1200))) {
        state.SkipWithError("the first text did not arrive");
        return;
    }
    chat_open(app, peer.conv, "benchpeer");
    for (int i = 0; i < 10; i++)
        app_frame(app);
    std::vector<double> frame_us;
    int decoding_frames = 0;
    double decode_ms = 0, seconds = 0;
    for (auto _ : state) {
        const uint32_t before = kestrune_client_message_count(a, peer.conv);
        if (kestrune_client_send_attachment(peer.b, peer.conv, jpeg.data(), jpeg.size(), "hostile.jpg", "image/jpeg") !=
            0) {
            state.SkipWithError("the picture was not sent");
            return;
        }
        uint64_t id = 0;
        bool shown = false;
        float scroll = 0, dir = 1;
        Clock::time_point decode_start{};
        const auto start = Clock::now();
        auto frame_start = start;
        for (int f = 0; f < 60 * 120 && !shown; f++) {
            scroll += dir * kScrollStep;
            if (scroll > 150 || scroll < 0) {
                dir = -dir;
                scroll = std::clamp(scroll, 0.0f, 150.0f);
            }
            chat_of(app)->chat_scroll = std::min(scroll, chat_of(app)->chat_scroll_max);
            const image_decode_job *job = nullptr;
            for (const image_decode_job *j : attachments_of(app)->decodes)
                if (j) job = j;
            const bool running = job && !job->done.load();
            if (running && decode_start == Clock::time_point{}) decode_start = Clock::now();
            const auto t0 = Clock::now();
            app_frame(app);
            frame_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            decoding_frames += running;
            if (!id && kestrune_client_message_count(a, peer.conv) > before) {
                ms_msg_view m;
                if (kestrune_client_message_at(a, peer.conv, before, &m) == 0) id = m.msg_id;
            }
            if (id && image_cache_find(app, peer.conv, id)) {
                shown = true;
                if (decode_start != Clock::time_point{})
                    decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - decode_start).count();
            }
            frame_start += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kFrameSeconds));
            std::this_thread::sleep_until(frame_start);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!shown) {
            state.SkipWithError("the picture was not shown within two minutes");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["KiB"] = (double)jpeg.size() / 1024;
    state.counters["frames"] = (double)frame_us.size();
    state.counters["frame_p50_us"] = window_bench_percentile(frame_us, 0.50);
    state.counters["frame_p99_us"] = window_bench_percentile(frame_us, 0.99);
    state.counters["frame_max_us"] = window_bench_percentile(frame_us, 1.0);
    state.counters["frames_while_decoding"] = decoding_frames;
    state.counters["decode_ms"] = decode_ms;
}
BENCHMARK(BM_FramesWhileAHostilePictureDecodes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

/* ---- resident size, each side in a child process of its own ---- */

/* The window signed in with 50 x 2,000 messages and a chat open. */
int child_window() {
    Window w;
    const long before_kb = bench_status_kib("VmRSS:"); /* the program alone, before the server and the window */
    if (!w.start()) return 1;
    uint8_t first[16];
    for (uint32_t k = 0; k < kRssConvs; k++) {
        uint8_t conv[16];
        if (!w.group((uint8_t)(10 + k), conv) || !w.fill(conv, kRssPerConv)) return 1;
        if (k == 0) memcpy(first, conv, 16);
    }
    chat_open(&w.app, first, "Bench");
    for (int i = 0; i < 120; i++)
        app_frame(&w.app);
    printf("rss-kb %ld before-kb %ld messages %u\n", bench_status_kib("VmRSS:"), before_kb,
           kestrune_client_message_count(w.app.client, first) * kRssConvs);
    fflush(stdout);
    return 0;
}

/* What the program's display needs at the least: the add-ons, a window of
 * the same size, the same fonts, frames cleared and drawn. */
int child_bare() {
    ALLEGRO_DISPLAY *display = nullptr;
    ui_fonts fonts;
    if (!window_bench_bare_window(120, nullptr, &display, &fonts)) return 1;
    printf("rss-kb %ld\n", bench_status_kib("VmRSS:"));
    fflush(stdout);
    ui_fonts_free(&fonts);
    al_destroy_display(display);
    return 0;
}

/* Runs this program as the child named, and the numbers it printed. */
std::string run_child(const char *which) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::vector<std::string> env_store;
    for (char **e = environ; *e; e++)
        env_store.emplace_back(*e);
    env_store.push_back(std::string(kChildEnv) + "=" + which);
    std::vector<char *> env;
    for (std::string &e : env_store)
        env.push_back(e.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self, &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
    }
    close(fds[0]);
    return out;
}

void BM_ResidentChatOpen100000(benchmark::State &state) {
    long window_kb = -1, before_kb = -1, bare_kb = -1;
    unsigned messages = 0;
    for (auto _ : state) {
        const std::string w = run_child("window"), b = run_child("bare");
        if (sscanf(w.c_str(), "rss-kb %ld before-kb %ld messages %u", &window_kb, &before_kb, &messages) != 3 ||
            sscanf(b.c_str(), "rss-kb %ld", &bare_kb) != 1) {
            state.SkipWithError("a child failed (a display? the fonts?)");
            return;
        }
    }
    state.counters["window_MB"] = (double)window_kb / 1024.0;
    state.counters["bare_MB"] = (double)bare_kb / 1024.0;
    state.counters["above_bare_MB"] = (double)(window_kb - bare_kb) / 1024.0;
    state.counters["program_before_MB"] = (double)before_kb / 1024.0;
    state.counters["messages"] = messages;
    state.counters["goal_MB"] = 60;
}
BENCHMARK(BM_ResidentChatOpen100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    const char *child = getenv(kChildEnv);
    if (child && strcmp(child, "window") == 0) return child_window();
    if (child && strcmp(child, "bare") == 0) return child_bare();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    /* The window and the server stay up until here; leave without running
     * their destructors against an Allegro that atexit already shut. */
    _exit(0);
}
