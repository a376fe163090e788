/* The search screen's cost in the window, signed in on the protocol test
 * server in-process, over 100,000 messages: 50 groups of 2,000 texts each,
 * the older 1,000 of each in the archive and the newer 1,000 in memory. Needs
 * a display: run under tests/support/gui/run_with_xvfb.sh from the
 * repository's root (fonts).
 *   query to drawn hits: one frame (app_frame, flipped) after the query
 *     area's text changed, which runs the local search and draws its hits;
 *     the query alternates between two texts, so that every frame searches;
 *     each such frame follows the client's local search alone with the
 *     same query, flags and room (the screen's floor), timed in the same
 *     iteration
 *   frame without search: the same screen's frame with the query unchanged
 * Counters: hits (of the last search), the medians of both and the frame's
 * 99th percentile, and overhead_pct, the frame's median over the search's,
 * less one, in percent.
 * The messages are put into the window's message store through the
 * engine's own store calls while the client's lock is held (sending 100,000
 * texts through the server would rewrite each message file once per text);
 * everything else runs the real paths. */
#include <allegro5/allegro.h>
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "app_loop.h"
#include "app_start.h"
#include "archive_record.h"
#include "content_codec.h"
#include "device_keys.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_jobs.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "q_gui.h"
#include "screen_table.h"
#include "search.h"
#include "signin_start.h"
#include "test_server.h"
#include "window_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kConvs = 50, kPerConv = 2000, kArchived = 1000;
const crypto_scrypt_params kCheapKeys = {16384, 1, 1};
const char *const kQueries[2] = {"quarterly", "quarterly report"};

std::string text_of(uint64_t i) {
    std::string t = "A message of ordinary length, number " + std::to_string(i) + ", about sixty bytes.";
    if (i % 997 == 0) t += " The Quarterly report is here.";
    return t;
}

struct Window {
    ts::Server server;
    std::string host, dir;
    app_ctx app;
    app_options opt;
    WindowBenchArgs cmd;
    bool started = false, ok = false;

    Window() { ok = start() && fill() && open_search(); }
    ~Window() {
        if (started) app_shutdown(&app);
        server.stop();
    }

    bool start() {
        devkeys_set_scrypt_cost(&kCheapKeys);
        if (!server.start()) return false;
        host = "127.0.0.1:" + std::to_string(server.port());
        return window_bench_sign_up(&app, &opt, &cmd, &dir, "search-bench", host, "benchuser", "correct horse",
                                    &started);
    }

    /* The groups, each of the window's user alone and known to the client,
     * filled under the client's lock: the archive first, then the texts in
     * memory, one write of each message file. */
    bool fill() {
        kestrune_client *c = app.client;
        uint64_t n = 0;
        for (uint32_t k = 0; k < kConvs; k++) {
            uint8_t conv[16] = {0xc5, (uint8_t)k}, key[32];
            memset(key, (int)k + 1, sizeof key);
            while (kestrune_client_create_group(c, conv, key, nullptr, 0) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!bench_wait_until([&] { return kestrune_client_conv_kind(c, conv) >= 0; }, 30, 2000)) return false;
            std::vector<std::string> texts;
            for (uint32_t i = 0; i < kPerConv; i++)
                texts.push_back(text_of(++n));
            std::vector<archive_entry> entries(kArchived);
            for (uint32_t i = 0; i < kArchived; i++) {
                archive_entry &e = entries[i];
                memset(&e, 0, sizeof e);
                memset(e.sender, 0x51, sizeof e.sender);
                e.msg_id = n - kPerConv + i + 1;
                e.order_time = e.sender_time = e.msg_id;
                e.type = CONTENT_TEXT;
                e.text = (const uint8_t *)texts[i].data();
                e.text_len = texts[i].size();
            }
            kc_lock(c);
            ms_store *s = c->store;
            ms_conv *cv = s ? ms_conv_find(s, conv) : nullptr;
            bool done = cv && ms_archive_append(s, conv, nullptr, nullptr, entries.data(), entries.size()) == 0;
            uint8_t sender[16];
            memset(sender, 0x51, sizeof sender);
            for (uint32_t i = kArchived; done && i < kPerConv; i++) {
                const uint64_t id = n - kPerConv + i + 1;
                done = ms_msgs_insert(cv, sender, nullptr, id, id, id, CONTENT_TEXT, 0, 0, texts[i].data(),
                                      texts[i].size(), nullptr) == 0;
            }
            done = done && ms_save_msgs(s, cv) == 0;
            kc_unlock(c);
            if (!done) return false;
        }
        return true;
    }

    bool open_search() {
        search_open(&app);
        for (int i = 0; i < 3; i++)
            app_frame(&app);
        return app.screen == SCREEN_SEARCH && app.screen_window[SCREEN_SEARCH] >= 0;
    }
};

Window *window() {
    static Window *w = new Window();
    return w->ok ? w : nullptr;
}

/* Each iteration times the client's local search alone and then a frame
 * after the query changed to the same text, so that both see the same load
 * of the machine. */
void BM_QueryToDrawnHits(benchmark::State &state) {
    Window *w = window();
    if (!w) {
        state.SkipWithError("no signed-in window with its messages (a display? the fonts?)");
        return;
    }
    app_ctx *app = &w->app;
    std::vector<search_hit> hits(SEARCH_HITS_HELD);
    std::vector<double> search_ms, frame_ms;
    int i = 0;
    const uint64_t runs_before = search_of(app)->search_local_runs;
    for (auto _ : state) {
        const char *query = kQueries[i++ & 1];
        auto t0 = Clock::now();
        const size_t n = kestrune_client_search_local(app->client, query, SEARCH_FLAGS, hits.data(), hits.size());
        search_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(n);
        q_gui_textarea_set_text(app->gui, search_of(app)->search_query_area, query);
        t0 = Clock::now();
        app_frame(app);
        frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (search_of(app)->search_local_runs - runs_before != (uint64_t)frame_ms.size())
        state.SkipWithError("a frame did not search");
    const double search_p50 = window_bench_percentile(search_ms, 0.5),
                 frame_p50 = window_bench_percentile(frame_ms, 0.5);
    state.counters["hits"] = (double)search_of(app)->search_local_count;
    state.counters["search_p50_ms"] = search_p50;
    state.counters["frame_p50_ms"] = frame_p50;
    state.counters["frame_p99_ms"] = window_bench_percentile(frame_ms, 0.99);
    if (search_p50 > 0) state.counters["overhead_pct"] = (frame_p50 / search_p50 - 1.0) * 100.0;
}
BENCHMARK(BM_QueryToDrawnHits)->Unit(benchmark::kMillisecond)->Iterations(60);

/* Reference: a frame of the same screen with the query unchanged (no
 * search): what drawing the hits and the rest of the frame cost. */
void BM_FrameWithoutSearch(benchmark::State &state) {
    Window *w = window();
    if (!w) {
        state.SkipWithError("no signed-in window with its messages (a display? the fonts?)");
        return;
    }
    app_ctx *app = &w->app;
    const uint64_t runs_before = search_of(app)->search_local_runs;
    for (auto _ : state)
        app_frame(app);
    if (search_of(app)->search_local_runs != runs_before) state.SkipWithError("a frame searched");
    state.counters["hits"] = (double)search_of(app)->search_local_count;
}
BENCHMARK(BM_FrameWithoutSearch)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
