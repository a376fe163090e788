/* The client record: the cost of one command through the queue (a poster's
 * allocation and push, then the worker's dispatch and wiping free) next to a
 * bare mutex lock/unlock plus malloc/free in the same run; and how long
 * kestrune_client_free takes in each phase of the worker (median of 20),
 * against the protocol test server on 127.0.0.1 (no name resolution). */
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_client_support.h"
#include "bench_support.h"
#include "device_keys.h"
#include "kestrune_client_internal.h"
#include "msg_store.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
const crypto_scrypt_params kLowCost = {16384, 1, 1};

/* The reference, with the allocation pattern of the queue: a batch of
 * commands allocated and locked in one by one, then freed together. */
void BM_MutexPlusMalloc(benchmark::State &state) {
    const size_t batch = (size_t)state.range(0);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    std::vector<void *> held(batch);
    for (auto _ : state) {
        for (size_t i = 0; i < batch; i++) {
            void *p = malloc(sizeof(kestrune_client_cmd));
            benchmark::DoNotOptimize(p);
            pthread_mutex_lock(&m);
            held[i] = p;
            pthread_mutex_unlock(&m);
        }
        for (size_t i = 0; i < batch; i++)
            free(held[i]);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)batch);
}
BENCHMARK(BM_MutexPlusMalloc)->Arg(1)->Arg(64);

/* A client whose worker ended at once, given an open store so that pushes
 * are taken; the benchmark thread plays both sides. */
kestrune_client *queue_client(device_keys **keys) {
    const std::string &dir = bench_temp_dir("kestrune-client-bench");
    static int n = 0;
    std::string key = dir + "/q" + std::to_string(n) + ".key", store = dir + "/q" + std::to_string(n++) + "-store",
                pin = dir + "/pin";
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.host = "127.0.0.1";
    cfg.port = "1";
    cfg.user = "bench";
    cfg.password = "pw";
    cfg.key_file = key.c_str();
    cfg.pin_file = pin.c_str();
    cfg.email_action = KC_EMAIL_LOOKUP; /* no keys or store opened by the worker */
    cfg.max_attempts = 1;               /* nothing listens on port 1: it gives up at once */
    kestrune_client *c = kestrune_client_start(&cfg);
    if (!c) return nullptr;
    for (;;) {
        kestrune_client_status st;
        kestrune_client_get_status(c, &st);
        if (st.code == KC_STATUS_FATAL || st.code == KC_STATUS_UNREACHABLE) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *keys = devkeys_new();
    devkeys_generate(nullptr, *keys);
    kc_lock(c);
    c->config.store = ms_open(store.c_str(), *keys);
    kc_unlock(c);
    return c;
}

/* range(0) commands pushed, then one pass dispatches them. */
void BM_PushAndDispatchNoAction(benchmark::State &state) {
    const size_t batch = (size_t)state.range(0);
    device_keys *keys = nullptr;
    kestrune_client *c = queue_client(&keys);
    if (!c) {
        state.SkipWithError("no client");
        return;
    }
    for (auto _ : state) {
        for (size_t i = 0; i < batch; i++) {
            kestrune_client_cmd *cmd = kestrune_client_command_new(58);
            if (kestrune_client_command_push(c, cmd) != 0) state.SkipWithError("push refused");
        }
        kc_lock(c);
        kestrune_client_run_commands(c, nullptr); /* kind 58 never reaches the session */
        kc_unlock(c);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)batch);
    kestrune_client_free(c); /* closes the store */
    devkeys_free(keys);
}
BENCHMARK(BM_PushAndDispatchNoAction)->Arg(1)->Arg(64);

/* ---- Free per worker phase ---- */

struct Phase {
    const char *name;
    int id;
};

uint32_t code_of(kestrune_client *c) { return bench_status_code(c); }

bool wait_code(kestrune_client *c, uint32_t code) {
    return bench_wait_until([&] { return code_of(c) == code; }, 20, 1000);
}

void BM_FreeInPhase(benchmark::State &state) {
    static ts::Server server;
    static bool started = server.start();
    static uint16_t silent = server.add_listener(ts::LISTEN_SILENT);
    if (!started) {
        state.SkipWithError("no test server");
        return;
    }
    devkeys_set_scrypt_cost(&kLowCost);
    const std::string &dir = bench_temp_dir("kestrune-client-bench");
    const std::string port = std::to_string(server.port()), silent_port = std::to_string(silent);
    const std::string key = dir + "/p.key", pin = dir + "/p.pin", store = dir + "/p-store", other = dir + "/o.key";
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.host = "127.0.0.1";
    cfg.port = port.c_str();
    cfg.user = "phases";
    cfg.password = "pw";
    cfg.key_file = key.c_str();
    cfg.pin_file = pin.c_str();
    cfg.store_path = store.c_str();
    cfg.approval_retry_ms = 10;
    static bool registered = false;
    if (!registered) {
        cfg.create_account = 1;
        kestrune_client *c = kestrune_client_start(&cfg);
        registered = c && wait_code(c, KC_STATUS_SIGNED_IN);
        kestrune_client_free(c);
        device_keys *o = devkeys_new();
        if (devkeys_create(other.c_str(), "pw", o) != 0) registered = false;
        devkeys_free(o);
        if (!registered) {
            state.SkipWithError("registration failed");
            return;
        }
    }
    cfg.create_account = 0;
    const int phase = (int)state.range(0);
    if (phase == 1) cfg.port = silent_port.c_str();
    if (phase == 3) {
        cfg.key_file = other.c_str();
        cfg.store_path = nullptr;
    }
    std::vector<double> times;
    int round = 0;
    std::string ghost;
    for (auto _ : state) {
        if (phase == 3) { /* an unknown user each time: refused with "No account", never rate-limited */
            ghost = "ghost" + std::to_string(round++);
            cfg.user = ghost.c_str();
        }
        kestrune_client *c = kestrune_client_start(&cfg);
        bool ok = c != nullptr;
        if (ok && phase == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* in the hello wait */
        if (ok && phase == 2) ok = wait_code(c, KC_STATUS_SIGNED_IN);
        if (ok && phase == 2) std::this_thread::sleep_for(std::chrono::milliseconds(200)); /* idle passes */
        if (ok && phase == 3) ok = wait_code(c, KC_STATUS_FATAL);
        auto t = Clock::now();
        kestrune_client_free(c);
        double s = std::chrono::duration<double>(Clock::now() - t).count();
        if (!ok) state.SkipWithError("phase not reached");
        state.SetIterationTime(s);
        times.push_back(s * 1000.0);
    }
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times.empty() ? 0.0 : times[times.size() / 2];
    state.counters["max_ms"] = times.empty() ? 0.0 : times.back();
}
/* 0: just started (keys being read), 1: connecting to a silent server,
 * 2: signed in and idle, 3: the worker ended after a refused sign-in. */
BENCHMARK(BM_FreeInPhase)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
