/* The search screen's cost in the window, signed in on the protocol test
 * server in-process, over 100,000 messages: 50 groups of 2,000 texts each,
 * the older 1,000 of each in the archive and the newer 1,000 in memory. Needs
 * a display: run under tests/support/gui/run_with_xvfb.sh from the
 * repository's root (fonts).
 *   query to drawn hits: from the query area's text changing to the frame
 *     that draws the search's last hits (the search runs on the client's
 *     search thread; the frames follow the window's events); the query
 *     alternates between two texts, so that every change searches; each
 *     follows the client's local search alone with the same query, flags
 *     and room (the screen's floor), timed in the same iteration
 *   frame without search: the same screen's frame with the query unchanged
 * Counters: hits (of the last search), the medians of the search alone,
 * of the time to the first hits drawn and to all of them, the 99th
 * percentile of the frame in which the query changed (which only starts
 * the search), and overhead_pct, the median to all hits drawn over the
 * search's, less one, in percent.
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

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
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
                memset(e.sender.b, 0x51, sizeof e.sender);
                e.msg_id = n - kPerConv + i + 1;
                e.order_time = e.sender_time = e.msg_id;
                e.type = CONTENT_TEXT;
                e.text = (const uint8_t *)texts[i].data();
                e.text_len = texts[i].size();
            }
            kc_lock(c);
            ms_store *s = c->config.store;
            ms_conv *cv = s ? ms_conv_find(s, conv_id::from(conv)) : nullptr;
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

/* Each iteration times the client's local search alone and then the
 * window from the query's change until its hits are drawn, so that both see
 * the same load of the machine. The window's search runs beside the worker
 * on the client's search thread: the frames follow the window's loop,
 * each after the next event (the search's wake-ups, the timer). */
void BM_QueryToDrawnHits(benchmark::State &state) {
    Window *w = window();
    if (!w) {
        state.SkipWithError("no signed-in window with its messages (a display? the fonts?)");
        return;
    }
    app_ctx *app = &w->app;
    std::vector<search_hit> hits(SEARCH_HITS_HELD);
    std::vector<double> search_ms, change_ms, first_ms, all_ms;
    int i = 0;
    const uint64_t runs_before = search_of(app)->search_local_runs;
    for (auto _ : state) {
        const char *query = kQueries[i++ & 1];
        auto t0 = Clock::now();
        const size_t n = kestrune_client_search_local(app->client, query, SEARCH_FLAGS, hits.data(), hits.size());
        search_ms.push_back(ms_since(t0));
        benchmark::DoNotOptimize(n);
        q_gui_textarea_set_text(app->gui, search_of(app)->search_query_area, query);
        t0 = Clock::now();
        app_frame(app); /* starts the search: it must not wait for it */
        change_ms.push_back(ms_since(t0));
        bool first = false;
        const auto give_up = t0 + std::chrono::seconds(30);
        while (search_of(app)->search_local_running && Clock::now() < give_up) {
            ALLEGRO_EVENT ev;
            (void)al_wait_for_event_timed(app->queue, &ev, 0.05f);
            app_frame(app);
            if (!first && search_of(app)->search_local_count > 0) {
                first = true;
                first_ms.push_back(ms_since(t0));
            }
        }
        all_ms.push_back(ms_since(t0));
    }
    if (search_of(app)->search_local_runs - runs_before != (uint64_t)all_ms.size())
        state.SkipWithError("a query change did not search");
    const double search_p50 = window_bench_percentile(search_ms, 0.5), all_p50 = window_bench_percentile(all_ms, 0.5);
    state.counters["hits"] = (double)search_of(app)->search_local_count;
    state.counters["search_p50_ms"] = search_p50;
    state.counters["change_frame_p99_ms"] = window_bench_percentile(change_ms, 0.99);
    state.counters["first_hits_p50_ms"] = window_bench_percentile(first_ms, 0.5);
    state.counters["all_hits_p50_ms"] = all_p50;
    if (search_p50 > 0) state.counters["overhead_pct"] = (all_p50 / search_p50 - 1.0) * 100.0;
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
