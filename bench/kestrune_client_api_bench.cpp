/* The client API's local reads: message_at over 100k stored messages (50
 * conversations of 2,000) through the client, next to the same ms_msg_at
 * calls on the store without it in the same run; and the unread count with
 * the mention scan over a 2,000-message conversation with nothing read and
 * no mention (the scan walks every message). */
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench_support.h"
#include "content_codec.h"
#include "device_keys.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "msg_store.h"

namespace {

// 50 conversations of 2,000 messages make the 100,000 stored messages.
constexpr uint32_t kConvs = 50, kPerConv = 2000;

// One client with a filled store, shared by the benchmarks below. The client is started without a
// store and left to give up on its connection; then a store is filled directly and placed in its
// record, so the reads run with no network activity behind them.
struct Fixture {
    kestrune_client *c = nullptr;
    device_keys *keys = nullptr;
    uint8_t convs[kConvs][16];
    Fixture() {
        const std::string &dir = bench_temp_dir("kestrune-api-bench");
        std::string key = dir + "/a.key", store = dir + "/a-store", pin = dir + "/pin";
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
        c = kestrune_client_start(&cfg);
        if (!c) return;
        // The store is put into the client only after this loop has seen a final status, so the
        // failed connection can't overwrite the signed-in status set below.
        for (;;) {
            kestrune_client_status st;
            kestrune_client_get_status(c, &st);
            if (st.code == KC_STATUS_FATAL || st.code == KC_STATUS_UNREACHABLE) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        keys = devkeys_new();
        devkeys_generate(nullptr, keys);
        ms_store *s = ms_open(store.c_str(), keys);
        // A limit of 4,000 leaves room for the 2,000 messages of each conversation.
        ms_set_history_limit(s, kPerConv * 2);
        ms_msg_view *v = new ms_msg_view;
        for (uint32_t k = 0; k < kConvs; k++) {
            memset(convs[k], 0, 16);
            // The index fills the first four bytes, which makes the ids distinct. The last byte is
            // 1, so even conversation 0 has an id that isn't all zeros.
            memcpy(convs[k], &k, sizeof(k));
            convs[k][15] = 1;
            ms_conv_add(s, convs[k]);
            for (uint32_t i = 0; i < kPerConv; i++) {
                memset(v, 0, sizeof(*v));
                memcpy(v->conv_id.b, convs[k], 16);
                // The sender differs from the client's own user id, set to 0xA1 bytes below, so
                // none of these messages is the user's own.
                memset(v->sender.b, 0xB2, 16);
                // Ids start at 1, and the times rise by one per message, so the order of insertion
                // is also the order in time.
                v->msg_id = i + 1;
                v->sender_time = v->order_time = 1700000000000ull + i;
                v->type = CONTENT_TEXT;
                v->text_len = (uint64_t)snprintf(v->text, sizeof(v->text), "message %u mentions @someone else", i);
                ms_add_message(s, v);
            }
        }
        delete v;
        // Store, status and user id change under one hold of the mutex, so no reader sees a
        // signed-in client without its store.
        kc_lock(c);
        c->config.store = s;
        c->status.code = KC_STATUS_SIGNED_IN;
        memset(c->status.user_id.b, 0xA1, 16);
        kc_unlock(c);
    }
    ~Fixture() {
        // The client goes first, so that the keys given to ms_open outlive the store.
        kestrune_client_free(c); /* closes the store */
        devkeys_free(keys);
    }
    ms_store *store() { return c->config.store; }
};

// Built on the first call, which each benchmark makes before its timed loop, and kept until the
// process exits.
Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_MsgAtStore(benchmark::State &state) {
    Fixture &f = fixture();
    ms_msg_view *v = new ms_msg_view;
    uint32_t k = 0, i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ms_msg_at(f.store(), f.convs[k], i, v));
        // Reads a conversation from first to last message, then moves to the next: after k = 49, i
        // = 1999 it starts again at k = 0, i = 0.
        if (++i == kPerConv) i = 0, k = (k + 1) % kConvs;
    }
    state.SetItemsProcessed(state.iterations());
    delete v;
}
BENCHMARK(BM_MsgAtStore);

// Follows the same walk as BM_MsgAtStore, so the difference between the two times is what the
// client adds.
void BM_MsgAtThroughClient(benchmark::State &state) {
    Fixture &f = fixture();
    ms_msg_view *v = new ms_msg_view;
    uint32_t k = 0, i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestrune_client_message_at(f.c, f.convs[k], i, v));
        if (++i == kPerConv) i = 0, k = (k + 1) % kConvs;
    }
    state.SetItemsProcessed(state.iterations());
    delete v;
}
BENCHMARK(BM_MsgAtThroughClient);

/* What the client adds to every read: its mutex taken and released. */
void BM_ClientLockUnlock(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        kc_lock(f.c);
        // Keeps the compiler from moving memory accesses across this point between lock and
        // unlock.
        benchmark::ClobberMemory();
        kc_unlock(f.c);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientLockUnlock);

void BM_ConvUnreadWithMentionScan(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        // Passing a pointer asks for the mention scan; BM_ConvUnreadCountOnly passes null, and the
        // difference is the cost of the scan.
        int mention = 0;
        benchmark::DoNotOptimize(kestrune_client_conv_unread(f.c, f.convs[0], &mention));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvUnreadWithMentionScan)->Unit(benchmark::kMicrosecond);

void BM_ConvUnreadCountOnly(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(kestrune_client_conv_unread(f.c, f.convs[0], nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvUnreadCountOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
