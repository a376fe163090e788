/* How long a thread other than the worker waits for the client's mutex
 * while the worker signs up, signs in and changes the password, each at
 * the real password-stretching cost (the window's per-frame status read
 * must never stall behind it). A reader thread calls
 * kestrune_client_frame_status every half millisecond, as a window's frame
 * does, from the start until the flow ended; the counters are the longest
 * and the summed wait of every thread but the worker (kc_lock_waits_take),
 * the reads made and the flow's own length. Against the protocol test
 * server on 127.0.0.1 (TLS).
 *   sign-up: a new account with its first device
 *   sign-in, new device: the account key fetched and opened with the
 *     password, this device's keys made and registered
 *   sign-in, same device: the key file opened, signed in
 *   password change: from the request to the server's answer */
#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "bench_client_support.h"
#include "bench_support.h"
#include "kestrune_client_api.h"
#include "kestrune_client_events.h"
#include "kestrune_client_internal.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr const char *kPassword = "bench pass one";
constexpr const char *kNewPassword = "bench pass two";

/* Reads the frame status as a window does, until stopped. */
struct Reader {
    kestrune_client *c;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread thread;
    explicit Reader(kestrune_client *client) : c(client) {
        thread = std::thread([this] {
            while (!stop.load()) {
                kestrune_frame_status io;
                memset(&io, 0, sizeof io);
                (void)kestrune_client_frame_status(c, nullptr, &io);
                reads++;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~Reader() {
        stop = true;
        thread.join();
    }
};

struct Waits {
    uint64_t longest_ns = 0, total_ns = 0;
    double flow_ms = 0;
    long reads = 0;
    void add(kestrune_client *c) {
        uint64_t total, longest;
        kc_lock_waits_take(c, &total, &longest);
        total_ns += total;
        if (longest > longest_ns) longest_ns = longest;
    }
    void report(benchmark::State &state, int rounds) const {
        state.SetIterationTime(flow_ms / 1e3);
        state.counters["longest_wait_ms"] = (double)longest_ns / 1e6;
        state.counters["total_wait_ms"] = (double)total_ns / 1e6;
        state.counters["flow_ms"] = flow_ms / rounds;
        state.counters["reads"] = (double)reads;
    }
};

/* Across the benchmarks: each starts its own server, so no name or
 * directory (with its pinned server key) is used twice. */
int made = 0, devices = 0;

struct Account {
    std::string dir, user, key, store, pin;
};

struct Bench {
    ts::Server server;
    std::string port;
    ~Bench() { server.stop(); }
    bool start() {
        if (!server.start()) return false;
        port = std::to_string(server.port());
        return true;
    }
    Account fresh_device(const std::string &user) {
        Account a;
        a.dir = bench_temp_dir("kestrune-signin-bench") + "/device" + std::to_string(++devices);
        (void)mkdir(a.dir.c_str(), 0700);
        a.user = user;
        a.key = a.dir + "/device.key";
        a.store = a.dir + "/store";
        a.pin = a.dir + "/pin";
        return a;
    }
    Account new_account() { return fresh_device("signin" + std::to_string(++made)); }
    kestrune_client *start_client(const Account &a, int create, const char *password) {
        kestrune_client_config cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.host = "127.0.0.1";
        cfg.port = port.c_str();
        cfg.user = a.user.c_str();
        cfg.password = password;
        cfg.key_file = a.key.c_str();
        cfg.store_path = a.store.c_str();
        cfg.pin_file = a.pin.c_str();
        cfg.create_account = create;
        cfg.approval_retry_ms = 20;
        return kestrune_client_start(&cfg);
    }
    /* Runs the client until signed in with a reader beside it; false when
     * it did not sign in. The client is freed unless kept. */
    bool signed_in(const Account &a, int create, Waits *w, kestrune_client **keep = nullptr) {
        const Clock::time_point t0 = Clock::now();
        kestrune_client *c = start_client(a, create, kPassword);
        if (!c) return false;
        bool ok;
        {
            Reader reader(c);
            ok = bench_wait_until([&] { return bench_status_code(c) == KC_STATUS_SIGNED_IN; }, 60, 500);
            w->flow_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            w->reads += reader.reads.load();
        }
        w->add(c);
        if (keep && ok)
            *keep = c;
        else
            kestrune_client_free(c);
        return ok;
    }
};

/* Runs kRounds of a flow against one test server; round(b, &w) is false
 * (and names why in *why) when the flow did not end as it should. */
template <typename Round>
void run_rounds(benchmark::State &state, Round round) {
    Bench b;
    if (!b.start()) {
        state.SkipWithError("no test server");
        return;
    }
    for (auto _ : state) {
        Waits w;
        for (int i = 0; i < kRounds; i++) {
            const char *why = "";
            if (!round(b, &w, &why)) {
                state.SkipWithError(why);
                return;
            }
        }
        w.report(state, kRounds);
    }
}

void BM_SignUpLockWait(benchmark::State &state) {
    run_rounds(state, [](Bench &b, Waits *w, const char **why) {
        *why = "the sign-up did not end signed in";
        return b.signed_in(b.new_account(), 1, w);
    });
}
BENCHMARK(BM_SignUpLockWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SignInNewDeviceLockWait(benchmark::State &state) {
    run_rounds(state, [](Bench &b, Waits *w, const char **why) {
        *why = "no sign-in on a new device";
        Waits made; /* the sign-up's waits are not the sign-in's */
        Account a = b.new_account();
        return b.signed_in(a, 1, &made) && b.signed_in(b.fresh_device(a.user), 0, w);
    });
}
BENCHMARK(BM_SignInNewDeviceLockWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SignInSameDeviceLockWait(benchmark::State &state) {
    run_rounds(state, [](Bench &b, Waits *w, const char **why) {
        *why = "no sign-in again";
        Waits made;
        Account a = b.new_account();
        return b.signed_in(a, 1, &made) && b.signed_in(a, 0, w);
    });
}
BENCHMARK(BM_SignInSameDeviceLockWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PasswordChangeLockWait(benchmark::State &state) {
    Bench b;
    if (!b.start()) {
        state.SkipWithError("no test server");
        return;
    }
    for (auto _ : state) {
        Waits made, w;
        for (int i = 0; i < kRounds; i++) {
            kestrune_client *c = nullptr;
            if (!b.signed_in(b.new_account(), 1, &made, &c)) {
                state.SkipWithError("no account");
                return;
            }
            Waits before; /* the sign-up's waits are not the change's */
            before.add(c);
            const Clock::time_point t0 = Clock::now();
            bool answered;
            uint8_t result = 0xFF;
            {
                Reader reader(c);
                answered =
                    kestrune_client_change_password(c, kPassword, kNewPassword) == 0 &&
                    bench_wait_until([&] { return kestrune_client_take_password_result(c, &result) != 0; }, 60, 500);
                w.flow_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                w.reads += reader.reads.load();
            }
            w.add(c);
            kestrune_client_free(c);
            if (!answered || result != 0) {
                state.SkipWithError("the password change was not answered with success");
                return;
            }
        }
        w.report(state, kRounds);
    }
}
BENCHMARK(BM_PasswordChangeLockWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
