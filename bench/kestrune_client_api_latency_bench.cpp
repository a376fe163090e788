/* A text from A's API to B's notification callback through the protocol
 * test server on 127.0.0.1 (two real clients, TLS): median and 99th
 * percentile of 300 texts sent one at a time, B's callback waking the
 * waiting thread through a condition variable. Reference in the same run:
 * one request and its answer (frame 65, reply 150) of a bare signed-in
 * connection to the same server, the network's share of the path. */
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_client_support.h"
#include "bench_support.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "rogue_client.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
// Set by make() before either client starts, so the key files are created at this cost and set-up
// stays short.
const crypto_scrypt_params kLowCost = {16384, 1, 1};
constexpr int kSamples = 300;

uint32_t code_of(kestrune_client *c) { return bench_status_code(c); }

bool wait_until(const std::function<bool()> &pred, int seconds = 30) { return bench_wait_until(pred, seconds, 2000); }

/* What B's callback hands to the waiting thread. */
struct Inbox {
    // The count only grows and is guarded by m. A waiter notes it before sending and waits for a
    // larger value, so it need not be reset between texts.
    kestrune_client *b = nullptr;
    std::mutex m;
    std::condition_variable cv;
    long popped = 0;
    // Empties the client's queue before taking the mutex, since one call may find several
    // notifications waiting: with popped at 5 and two in the queue, it becomes 7 in one step.
    static void on_notes(void *user) {
        Inbox *in = (Inbox *)user;
        long n = 0;
        while (kestrune_client_pop_notification(in->b, nullptr))
            n++;
        // Changing the count under the mutex means that the waiter can't miss the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard<std::mutex> g(in->m);
        in->popped += n;
        in->cv.notify_all();
    }
};

// A test server with two signed-in clients, alice and bob, who share one group. make() builds it
// step by step, and the destructor copes with a set-up that stopped halfway.
struct Pair {
    ts::Server server;
    std::string port;
    std::vector<std::string> keep;
    kestrune_client *a = nullptr, *b = nullptr;
    uint8_t conv[16];
    ~Pair() {
        // Clients are freed while the server still runs, so that neither is left trying to reach a
        // stopped one.
        if (a) kestrune_client_free(a);
        if (b) kestrune_client_free(b);
        server.stop();
    }
    // Starts a client for a new account and waits for its sign-in. Returns null if the start fails
    // or 30 seconds pass; in the second case the client is freed here, so the caller has nothing
    // to clean up.
    kestrune_client *signed_in(const std::string &user) {
        const std::string &dir = bench_temp_dir("kestrune-api-latency");
        for (const char *suffix : {".key", "-store", ".pin"})
            keep.push_back(dir + "/" + user + suffix);
        keep.push_back(user);
        // The four newest strings belong to this user: key file at n - 4, store at n - 3, pin file
        // at n - 2, name at n - 1. For alice n is 4, for bob 8.
        size_t n = keep.size();
        kestrune_client_config cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.host = "127.0.0.1";
        cfg.port = port.c_str();
        cfg.user = keep[n - 1].c_str();
        cfg.password = "bench pass";
        cfg.key_file = keep[n - 4].c_str();
        cfg.store_path = keep[n - 3].c_str();
        cfg.pin_file = keep[n - 2].c_str();
        cfg.create_account = 1;
        cfg.approval_retry_ms = 20;
        kestrune_client *c = kestrune_client_start(&cfg);
        if (c && !wait_until([&] { return code_of(c) == KC_STATUS_SIGNED_IN; })) {
            kestrune_client_free(c);
            return nullptr;
        }
        return c;
    }
    bool make(Inbox *inbox) {
        devkeys_set_scrypt_cost(&kLowCost);
        if (!server.start()) return false;
        port = std::to_string(server.port());
        // Both results go straight into the members, so if one sign-in fails the destructor still
        // frees the other client.
        a = signed_in("alice");
        b = signed_in("bob");
        if (!a || !b) return false;
        kestrune_member_entry mb;
        memset(&mb, 0, sizeof(mb));
        // Alice needs bob's user id and public keys to add him. They are copied from his client's
        // record under its mutex. He has a single device, so the member key and that device's
        // first key are the same dh_pub.
        kc_lock(b);
        mb.user_id = b->status.user_id;
        memcpy(mb.key, b->signin.keys->dh_pub, 32);
        mb.device_count = 1;
        memcpy(mb.devices[0][0], b->signin.keys->dh_pub, 32);
        memcpy(mb.devices[0][1], b->signin.keys->sign_pub, 32);
        kc_unlock(b);
        uint8_t key[32];
        if (crypto_random_bytes(conv, 16) != 0 || crypto_random_key(key) != 0) return false;
        if (kestrune_client_create_group(a, conv, key, &mb, 1) != 0) return false;
        inbox->b = b;
        // Notifications about the new group may already raise the count before the first text. The
        // benchmark therefore compares with the count it read last, not with zero.
        kestrune_client_set_notify_callback(b, Inbox::on_notes, inbox);
        // Waits until bob's side knows both members, which keeps the delivery of the group itself
        // out of the first sample.
        return wait_until([&] { return kestrune_client_conv_member_count(b, conv) == 2; });
    }
};

// Takes the vector by value, so sorting leaves the caller's samples in order. The vector must not
// be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // Rounds to the nearest rank: for 300 samples, p = 0.99 gives 296.01 + 0.5, so index 296, and
    // p = 0.50 gives index 150.
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void report(benchmark::State &state, const std::vector<double> &us) {
    double total = 0;
    for (double x : us)
        total += x;
    // The library expects seconds, hence the division. The time it reports is the sum of the
    // samples; the figures for a single text or request are in the counters.
    state.SetIterationTime(total / 1e6);
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["samples"] = (double)us.size();
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

void BM_TextToPeerCallback(benchmark::State &state) {
    // Declared before the pair so that it is destroyed after it: bob's callback uses the inbox
    // until his client is freed.
    Inbox inbox;
    Pair p;
    if (!p.make(&inbox)) {
        state.SkipWithError("no pair of clients");
        return;
    }
    for (auto _ : state) {
        std::vector<double> us;
        for (int i = 0; i < kSamples; i++) {
            long before;
            {
                // The count has to be read before the send. Read afterwards, it could already
                // include the reply to this text, and the wait would run into its timeout.
                std::lock_guard<std::mutex> g(inbox.m);
                before = inbox.popped;
            }
            char text[32];
            snprintf(text, sizeof(text), "ping %d", i);
            Clock::time_point t0 = Clock::now();
            if (kestrune_client_send_text(p.a, p.conv, text) != 0) {
                state.SkipWithError("send refused");
                return;
            }
            std::unique_lock<std::mutex> g(inbox.m);
            // The condition is tested before the first sleep, so a callback that ran before this
            // line is not lost, and a spurious wake-up just leads to another wait.
            if (!inbox.cv.wait_for(g, std::chrono::seconds(10), [&] { return inbox.popped > before; })) {
                state.SkipWithError("a text did not arrive");
                return;
            }
            // Taken once the waiting thread runs again, so the sample includes its wake-up.
            us.push_back(us_since(t0));
        }
        report(state, us);
    }
}
// One iteration is enough, as it holds 300 samples. Manual time makes the library use the value
// set in report().
BENCHMARK(BM_TextToPeerCallback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

/* Reference: one request and its answer on a bare signed-in connection. */
void BM_ServerRoundTripReference(benchmark::State &state) {
    ts::Server server;
    ts::DeviceIdentity d;
    ts::RogueClient rc;
    // The steps depend on each other and stop at the first failure: server, identity, connection,
    // hello, registration, sign-in.
    if (!server.start() || !ts::DeviceIdentity::make("ref", &d) || !rc.connect(server.port()) || !rc.hello() ||
        rc.register_device(d) != 0 || rc.sign_in(&d) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        std::vector<double> us;
        for (int i = 0; i < kSamples; i++) {
            ts::Frame f;
            Clock::time_point t0 = Clock::now();
            // The next request isn't sent until this answer has come, so there is no queueing in
            // the samples, just as the texts above go one at a time.
            if (!rc.send_frame(65, ts::Bytes()) || !rc.wait_frame(150, &f)) {
                state.SkipWithError("no answer");
                return;
            }
            us.push_back(us_since(t0));
        }
        report(state, us);
    }
    rc.close();
    server.stop();
}
BENCHMARK(BM_ServerRoundTripReference)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
