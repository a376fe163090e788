/* The group-information screen's cost in the window, signed in on the
 * protocol test server in-process. Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh from the repository's root (fonts).
 *   frame: one drawn frame (app_frame) of the screen as the group's admin,
 *     with the most members the message store keeps for a conversation
 *     (64) and with 10; p50 of 300 frames each, and the ratio of the two
 *   switch: from the chat's frame to the screen's first frame
 *     (groupinfo_open and one app_frame), the first time (the toolkit
 *     window built) and again (built)
 * The members are put into the window's message store through the
 * engine's own store call while the client's lock is held; everything else
 * runs the real paths. */
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "../bench_support.h"
#include "app_loop.h"
#include "app_start.h"
#include "conv_actions.h"
#include "device_keys.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "signin_start.h"
#include "test_server.h"
#include "window_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMany = 64, kFew = 10;
constexpr int kFrames = 300;
const crypto_scrypt_params kCheapKeys = {16384, 1, 1};

struct Window {
    ts::Server server;
    std::string host, dir;
    app_ctx app;
    app_options opt;
    WindowBenchArgs cmd;
    bool started = false;
    uint8_t many[16], few[16];
    bool ok = false;

    Window() {
        devkeys_set_scrypt_cost(&kCheapKeys);
        if (!server.start()) return;
        host = "127.0.0.1:" + std::to_string(server.port());
        ok = window_bench_sign_up(&app, &opt, &cmd, &dir, "groupinfo-bench", host, "benchuser", "correct horse",
                                  &started) &&
             group(1, kMany, many) && group(2, kFew, few);
        /* No paced sync from the chat's frames: the server's member lists
         * would replace the ones put into the store. */
        app.sync_time = 1e300;
    }
    ~Window() {
        if (started) app_shutdown(&app);
        server.stop();
    }

    /* A group of the window's user, then n members in the store: the user
     * first as its admin, the others plain members. */
    bool group(uint8_t id, size_t n, uint8_t conv[16]) {
        memset(conv, 0, 16);
        conv[0] = 0xc7;
        conv[15] = id;
        uint8_t key[32];
        memset(key, id, sizeof key);
        while (kestrune_client_create_group(app.client, conv, key, nullptr, 0) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!bench_wait_until([&] { return kestrune_client_conv_own_role(app.client, conv) >= 0; }, 30, 2000))
            return false;
        std::vector<uint8_t> ids(n * 16), identities(n * 32), boxes(n * 32), roles(n, 0);
        for (size_t i = 0; i < n; i++) {
            memset(&ids[i * 16], (int)(0x20 + i), 16);
            memset(&identities[i * 32], (int)(0x40 + i), 32);
        }
        app.own_user_id.to(ids.data());
        roles[0] = 1;
        kc_lock(app.client);
        const int set = ms_conv_set_members(app.client->config.store, conv, ids.data(), identities.data(), boxes.data(),
                                            roles.data(), n);
        kc_unlock(app.client);
        return set >= 0 && kestrune_client_conv_member_count(app.client, conv) == n;
    }
};

Window *window() {
    static Window *w = new Window();
    return w->ok ? w : nullptr;
}

double p50_few_us = 0;

void frames(benchmark::State &state, bool many) {
    Window *w = window();
    if (!w) {
        state.SkipWithError("no signed-in window with its groups (a display? the fonts?)");
        return;
    }
    app_ctx *app = &w->app;
    (void)chat_open(app, many ? w->many : w->few, "Bench");
    groupinfo_open(app);
    for (int i = 0; i < 10; i++)
        app_frame(app);
    /* The member rows at the view's bottom. */
    app->list_scroll = app->list_scroll_max;
    std::vector<double> us;
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < kFrames; i++) {
            const auto t0 = Clock::now();
            app_frame(app);
            const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            us.push_back(t);
            total += t;
        }
        state.SetIterationTime(total / 1e6);
    }
    const double p50 = window_bench_percentile(us, 0.5);
    state.counters["members"] = (double)kestrune_client_conv_member_count(app->client, app->open_conv.b);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = window_bench_percentile(us, 0.99);
    if (!many)
        p50_few_us = p50;
    else if (p50_few_us > 0)
        state.counters["ratio_to_10"] = p50 / p50_few_us;
}

void BM_GroupInfoFrame10(benchmark::State &state) { frames(state, false); }
void BM_GroupInfoFrame64(benchmark::State &state) { frames(state, true); }

/* Chat to the screen's first frame; the first run builds the window. */
void BM_ChatToGroupInfo(benchmark::State &state) {
    Window *w = window();
    if (!w) {
        state.SkipWithError("no signed-in window with its groups (a display? the fonts?)");
        return;
    }
    app_ctx *app = &w->app;
    std::vector<double> ms;
    for (auto _ : state) {
        (void)chat_open(app, w->many, "Bench");
        app_frame(app);
        const auto t0 = Clock::now();
        groupinfo_open(app);
        app_frame(app);
        const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ms.push_back(t);
        state.SetIterationTime(t / 1e3);
    }
    state.counters["first_ms"] = ms.empty() ? 0 : ms.front();
    state.counters["p50_ms"] = window_bench_percentile(ms, 0.5);
}

}  // namespace

/* The switch first: its first run is the one that builds the window. */
BENCHMARK(BM_ChatToGroupInfo)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupInfoFrame10)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupInfoFrame64)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
