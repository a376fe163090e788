/* The signed-in session against the protocol test server on loopback.
 * Sealing: microseconds per 1 KiB content for 1 and 10 device pairs, each
 * pair state loaded, advanced and saved, next to N x (ratchet_encrypt + one
 * durable replacement of the state) in the same run. Delivery: a sync of
 * 1,000 envelopes, from frame 8 to the last message stored, on the
 * conversation-key path and on the pair path, next to 1,000 opens and 1,000
 * ms_add_message calls alone (on the pair path each open also stores its
 * advanced state, as any pair receiver must). */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "client_session.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "crypto_ratchet.h"
#include "device_keys.h"
#include "device_prekeys.h"
#include "envelope.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_store.h"
#include "pair_sessions.h"
#include "rogue_client.h"
#include "test_server.h"

namespace {

// The set-up sends this many messages per conversation, and both sync benchmarks wait for or check
// exactly this count.
const size_t kSyncCount = 1000;

// Uses the steady clock, so a change of the system time can't stretch or cut a timeout.
uint64_t now_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The session works on the store and the keys, so it is freed before the store is closed. Both s
// and store are null for a receiver between freeze_template and its first run.
struct Client {
    std::string name, store_dir;
    device_keys *keys = nullptr;
    ms_store *store = nullptr;
    cs_session *s = nullptr;
};

// Drives the session by hand until pred holds or the time is up. pred is tested before each step,
// so a condition already met costs no step. It runs once per round and may do work of its own, as
// in send_many.
template <class P>
bool pump(cs_session *s, P pred, int timeout_ms = 60000) {
    uint64_t end = now_ms() + (uint64_t)timeout_ms;
    while (now_ms() < end) {
        if (pred()) return true;
        kestrune_cs_step(s);
    }
    return false;
}

// Shared by all benchmarks here. alice seals to the rogue devices, gus fills the two sync
// conversations, and fay and hal receive them on the conversation-key path and the pair path.
struct World {
    ts::Server server;
    std::string dir, pin, port;
    Client alice, gus, fay, hal;
    std::vector<ts::RogueClient *> rogues;
    ts::Bytes conv1 = ts::Bytes(16, 0x31), conv10 = ts::Bytes(16, 0x3a);
    ts::Bytes conv_key = ts::Bytes(16, 0x4b), conv_pair = ts::Bytes(16, 0x4c);
    std::string fay_template, hal_template;
    bool ok = false;

    // The pointers lead into the strings of World and Client, so port, pin and c.name must be set
    // before this is called.
    kestrune_cs_params params(Client &c) {
        kestrune_cs_params p{};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.user_name = c.name.c_str();
        p.password = "pw";
        p.keys = c.keys;
        p.pin_file = pin.c_str();
        p.store = c.store;
        return p;
    }
    // Replaces any earlier session of the client and gives the new one ten seconds to reach the
    // signed-in state.
    bool sign_in(Client &c) {
        kestrune_cs_free(c.s);
        kestrune_cs_params p = params(c);
        c.s = kestrune_cs_new(&p);
        return c.s && pump(
                          c.s, [&] { return kestrune_cs_state(c.s) == CS_STATE_SIGNED_IN; }, 10000);
    }
    // Takes two sessions: one that only creates the account and runs to a final state, then one
    // that signs in with the opened store. The first gets a null store, as none is open yet.
    bool make(Client &c, const char *name) {
        c.name = name;
        c.keys = devkeys_new();
        if (!c.keys || devkeys_generate(nullptr, c.keys) != 0) return false;
        kestrune_cs_params p = params(c);
        p.create_account = 1;
        cs_session *r = kestrune_cs_new(&p);
        if (!r) return false;
        pump(
            r, [&] { return kestrune_cs_is_final(kestrune_cs_state(r)) != 0; }, 10000);
        // Read before the free, because the state belongs to the session.
        bool created = kestrune_cs_state(r) == CS_STATE_CREATED;
        kestrune_cs_free(r);
        c.store_dir = dir + "/" + name;
        c.store = ms_open(c.store_dir.c_str(), c.keys);
        // The server's count covers all clients, so the value before the upload is kept and the
        // wait ends only when it grows.
        size_t uploads = server.received_count(41);
        return created && c.store && sign_in(c) && kestrune_cs_upload_prekeys(c.s) == 0 &&
               pump(c.s, [&] { return server.received_count(41) > uploads; });
    }
    // On a failed request or a timeout the zeroed record comes back, so callers test valid or
    // device_count.
    kestrune_user_record lookup(Client &c, const char *name) {
        kestrune_user_record r;
        memset(&r, 0, sizeof(r));
        if (kestrune_cs_lookup_user(c.s, name) == 0) pump(c.s, [&] { return kestrune_cs_take_prekeys(c.s, &r) == 1; });
        return r;
    }
    // Copies each user's keys and listed devices into a member entry and leaves unused device
    // slots zero. Creation isn't finished when the call returns, so it waits until c's own store
    // shows every member.
    bool create(Client &c, const ts::Bytes &conv, const std::vector<kestrune_user_record> &users) {
        std::vector<kestrune_member_entry> m(users.size());
        for (size_t i = 0; i < users.size(); i++) {
            memset(&m[i], 0, sizeof(m[i]));
            m[i].user_id = users[i].user_id;
            memcpy(m[i].key, users[i].device_key, 32);
            m[i].device_count = users[i].device_count;
            for (uint64_t j = 0; j < users[i].device_count; j++) {
                memcpy(m[i].devices[j][0], users[i].devices[j].device_key, 32);
                memcpy(m[i].devices[j][1], users[i].devices[j].signing_key, 32);
            }
        }
        uint8_t key[32];
        return crypto_random_key(key) == 0 && kestrune_cs_create_conv(c.s, conv.data(), key, m.data(), m.size()) == 0 &&
               pump(c.s, [&] { return ms_conv_member_count(c.store, conv.data()) == users.size(); });
    }
    /* Seals count contents from c and waits for every receipt. */
    bool send_many(Client &c, const ts::Bytes &conv, size_t count, size_t size) {
        // The encoded text has to fit into the 1,100-byte buffer; the callers here use 100 bytes.
        std::string t(size, 'x');
        uint8_t content[1100];
        size_t n = content_encode_text(t.data(), t.size(), content, sizeof(content));
        size_t sent = 0, acked = 0;
        kestrune_cs_ack ack;
        // The predicate does the sending: each round drains the waiting receipts, then seals at
        // most one message. A refused seal isn't counted and is tried again after the next step,
        // so a full queue delays the run but doesn't fail it.
        return pump(c.s, [&] {
            while (kestrune_cs_take_ack(c.s, &ack) == 1)
                acked++;
            if (sent < count && cs_seal_send(c.s, conv.data(), content, n, nullptr, nullptr, nullptr) == 0) sent++;
            return acked == count;
        });
    }
    /* The receiver's store, closed, as the template of every run. */
    bool freeze_template(Client &c, std::string *out) {
        // The order matters: the session goes first, then the store it uses, and only then is the
        // directory renamed, when the store is no longer open.
        kestrune_cs_free(c.s);
        c.s = nullptr;
        ms_close(c.store);
        c.store = nullptr;
        *out = c.store_dir + ".template";
        std::error_code ec;
        std::filesystem::rename(c.store_dir, *out, ec);
        return !ec;
    }

    // The order counts: accounts and prekeys come first, then conversations and pairs, then the
    // receivers' templates, and last the messages those receivers have yet to fetch.
    bool setup() {
        dir = bench_temp_dir("kestrune-session-bench");
        pin = dir + "/server.pin";
        if (dir.empty() || !server.start()) return false;
        port = std::to_string(server.port());
        if (!make(alice, "alice") || !make(gus, "gus") || !make(fay, "fay") || !make(hal, "hal")) return false;
        /* ten rogue devices of two accounts, with prekeys, then gone */
        std::vector<ts::DeviceIdentity> ids(10);
        for (size_t i = 0; i < 10; i++) {
            ts::RogueClient *r = new ts::RogueClient;
            rogues.push_back(r);
            // Index 0 starts erin and index 5 starts dave; the others are further devices of the
            // identity at i - i % 5. For i = 7 that is 5, so each account ends up with five
            // devices.
            bool made = i % 5 == 0 ? ts::DeviceIdentity::make(i ? "dave" : "erin", &ids[i])
                                   : ids[i - i % 5].another_device(&ids[i]);
            if (!made || !r->connect(server.port()) || !r->hello() || r->register_device(ids[i]) < 0 ||
                r->sign_in(&ids[i]) != 0 || !r->send_frame(41, ts::prekey_upload(ids[i], 1, 2)))
                return false;
        }
        // Four uploads from the make calls plus ten from the rogue devices. The connections are
        // closed only after all have arrived.
        if (!server.wait_for([&] { return server.received_count(41) == 14; }, 5000)) return false;
        for (ts::RogueClient *r : rogues)
            r->close();
        kestrune_user_record me = lookup(alice, "alice"), erin = lookup(alice, "erin"), dave = lookup(alice, "dave");
        if (erin.device_count != 5 || dave.device_count != 5) return false;
        if (!create(alice, conv10, {me, erin, dave}) || !create(alice, conv1, {me, erin})) return false;
        // In conv10 alice sets up pairs with both users, five devices each. In conv1 only erin's
        // first device gets one, which gives the benchmark arguments 10 and 1.
        if (kestrune_cs_dm_init_conv(alice.s, conv10.data(), &erin) != 0 ||
            kestrune_cs_dm_init_conv(alice.s, conv10.data(), &dave) != 0 ||
            cs_dm_init_device(alice.s, conv1.data(), &erin.devices[0], 0) != 0)
            return false;

        /* the receivers' stores before anything arrives */
        kestrune_user_record g = lookup(gus, "gus"), f = lookup(gus, "fay"), h = lookup(gus, "hal");
        if (!f.valid || !h.valid || !freeze_template(fay, &fay_template) || !freeze_template(hal, &hal_template))
            return false;
        // Only conv_pair gets a pair state, with hal's first device. conv_key gets none, so its
        // messages take the conversation-key path.
        if (!create(gus, conv_key, {g, f}) || !create(gus, conv_pair, {g, h}) ||
            cs_dm_init_device(gus.s, conv_pair.data(), &h.devices[0], 0) != 0)
            return false;
        if (!send_many(gus, conv_key, kSyncCount, 100) || !send_many(gus, conv_pair, kSyncCount, 100)) return false;
        // Checked on the server, because a missing envelope would leave every later sync waiting
        // for its timeout.
        ok = server.envelopes(conv_key).size() == kSyncCount && server.envelopes(conv_pair).size() == kSyncCount;
        return ok;
    }
};

// Built by the first benchmark that asks for it and kept from then on. A failed set-up isn't tried
// again; ok stays false and each benchmark skips itself.
World &world() {
    static World *w = [] {
        World *x = new World;
        if (!x->setup()) fprintf(stderr, "session bench: set-up failed\n");
        return x;
    }();
    return *w;
}

// 1,023 letters and one leading type byte make 1,024 bytes. The buffer starts larger and is cut to
// the encoded length.
const ts::Bytes &kilobyte() {
    static ts::Bytes c = [] {
        std::string t(1023, 'k');
        ts::Bytes out(1100);
        out.resize(content_encode_text(t.data(), t.size(), out.data(), out.size()));
        return out;
    }();
    return c;
}

void BM_SealContent(benchmark::State &state) {
    World &w = world();
    if (!w.ok) return state.SkipWithError("set-up failed");
    // Only the argument 10 selects the ten-pair conversation; any other value takes the single
    // pair.
    const ts::Bytes &conv = state.range(0) == 10 ? w.conv10 : w.conv1;
    const ts::Bytes &c = kilobyte();
    kestrune_cs_ack ack;
    for (auto _ : state) {
        if (cs_seal_send(w.alice.s, conv.data(), c.data(), c.size(), nullptr, nullptr, nullptr) != 0)
            return state.SkipWithError("seal refused");
        // Waiting for the receipt is not part of sealing. It still has to happen, so that each
        // iteration starts with no message outstanding.
        state.PauseTiming();
        pump(w.alice.s, [&] { return kestrune_cs_take_ack(w.alice.s, &ack) == 1; });
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SealContent)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->Iterations(60);

/* The floor: per device one ratchet_encrypt and one durable replacement of
 * the advanced state, with the states already in memory. */
void BM_SealReference(benchmark::State &state) {
    World &w = world();
    if (!w.ok) return state.SkipWithError("set-up failed");
    size_t n = (size_t)state.range(0);
    uint8_t devs[10][32];
    // Both arguments draw on the ten pairs of conv10; with 1, just the first listed device is
    // used.
    size_t listed = ms_list_ratchet_devices(w.alice.store, w.conv10.data(), devs, 10);
    if (listed < n) return state.SkipWithError("too few pairs");
    static uint8_t record[MS_RATCHET_STATE_MAX], out[8192];
    std::vector<ratchet_state *> states(n, nullptr);
    for (size_t i = 0; i < n; i++) {
        size_t len = ms_load_ratchet(w.alice.store, w.conv10.data(), devs[i], record, sizeof(record));
        // The low bit of the first byte tells whether a prekey header lies between that byte and
        // the ratchet state. The state then starts at 1 + PREKEY_HEADER_LEN, otherwise at 1. A
        // record no longer than that offset, including an empty one, is refused below.
        size_t off = record[0] & 1 ? 1 + PREKEY_HEADER_LEN : 1;
        if (len <= off || ratchet_load(&states[i], record + off, len - off) != 0)
            return state.SkipWithError("state load failed");
    }
    const ts::Bytes &c = kilobyte();
    std::string path = w.dir + "/reference-state";
    for (auto _ : state) {
        for (size_t i = 0; i < n; i++) {
            size_t mlen = 0, slen = 0;
            // The states advance in memory and are written to files of their own, one per device.
            // The store of alice keeps its records, so this doesn't disturb her session.
            if (ratchet_encrypt(states[i], c.data(), c.size(), out, sizeof(out), &mlen) != 0 ||
                ratchet_save(states[i], record, sizeof(record), &slen) != 0 ||
                !raw_atomic_write(path + std::to_string(i), record, slen))
                return state.SkipWithError("reference failed");
        }
    }
    for (ratchet_state *st : states)
        ratchet_free(st);
}
BENCHMARK(BM_SealReference)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->Iterations(60);

/* A fresh copy of the receiver's template store. */
ms_store *fresh_store(Client &c, const std::string &from) {
    std::error_code ec;
    // The copy of the last run has to go first: copying onto existing files is an error with these
    // options.
    std::filesystem::remove_all(c.store_dir, ec);
    std::filesystem::copy(from, c.store_dir, std::filesystem::copy_options::recursive, ec);
    // A failed copy gives null, which the callers report as an error.
    return ec ? nullptr : ms_open(c.store_dir.c_str(), c.keys);
}

// Argument 1 syncs hal over the pair path, 0 syncs fay over the conversation key.
void BM_SyncThousand(benchmark::State &state) {
    World &w = world();
    if (!w.ok) return state.SkipWithError("set-up failed");
    bool pair = state.range(0) == 1;
    Client &c = pair ? w.hal : w.fay;
    const ts::Bytes &conv = pair ? w.conv_pair : w.conv_key;
    for (auto _ : state) {
        // Every run starts from the template, which has none of the messages, so all 1,000 are
        // delivered and stored again. Resetting and signing in stay outside the measured time.
        state.PauseTiming();
        kestrune_cs_free(c.s);
        c.s = nullptr;
        ms_close(c.store);
        c.store = fresh_store(c, pair ? w.hal_template : w.fay_template);
        if (!c.store || !w.sign_in(c)) return state.SkipWithError("sign-in failed");
        state.ResumeTiming();
        // The clock covers the request, the opening and the storing, up to the moment the store
        // holds the full count.
        if (kestrune_cs_send_sync(c.s) != 0 ||
            !pump(c.s, [&] { return ms_conv_msg_count(c.store, conv.data()) == kSyncCount; }))
            return state.SkipWithError("sync incomplete");
    }
}
BENCHMARK(BM_SyncThousand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

/* The floor: the same 1,000 envelopes opened and added to a fresh store. */
void BM_SyncReference(benchmark::State &state) {
    World &w = world();
    if (!w.ok) return state.SkipWithError("set-up failed");
    bool pair = state.range(0) == 1;
    Client &c = pair ? w.hal : w.fay;
    const ts::Bytes &conv = pair ? w.conv_pair : w.conv_key;
    // Fetched once from the server, so no network time enters the measurement.
    std::vector<ts::Envelope> envs = w.server.envelopes(conv);
    static uint8_t plain[8192], record[MS_RATCHET_STATE_MAX], bundle_bytes[PREKEY_BUNDLE_RECORD_MAX];
    static ms_msg_view v;
    for (auto _ : state) {
        state.PauseTiming();
        // With no session in this run, the steps a sync would take are done by hand: the store is
        // reset and the conversation added before any message.
        kestrune_cs_free(c.s);
        c.s = nullptr;
        ms_close(c.store);
        c.store = fresh_store(c, pair ? w.hal_template : w.fay_template);
        uint8_t key[32];
        ratchet_state *rs = nullptr;
        prekey_bundle *bundle = (prekey_bundle *)calloc(1, sizeof(prekey_bundle));
        if (!c.store || !bundle || ms_conv_add(c.store, conv.data()) != 0) return state.SkipWithError("store");
        if (!pair) {
            /* the key the sync's conversation information would bring */
            if (ms_conv_key(w.gus.store, conv.data(), key) != 1) return state.SkipWithError("no key");
        } else {
            // The template still holds the prekeys from before the first message. Together with
            // the first envelope they give the responder state: 32 bytes at offset 65 identify the
            // sending device, and the prekey header follows at 65 + 32 = 97.
            size_t bl = ms_load_prekeys(c.store, bundle_bytes, sizeof(bundle_bytes));
            const ts::Bytes &e0 = envs[0].bytes;
            if (prekeys_bundle_parse(bundle, bundle_bytes, bl) != 0 ||
                prekeys_respond_any(&rs, e0.data() + 97, PREKEY_HEADER_LEN, e0.data() + 65, bundle) != 0)
                return state.SkipWithError("no responder state");
        }
        state.ResumeTiming();
        for (const ts::Envelope &e : envs) {
            envelope_header h;
            size_t plen = 0, slen = 0;
            // A failure on any envelope only leaves the loop; the count check after it turns that
            // into an error.
            if (envelope_header_decode(e.bytes.data(), e.bytes.size(), &h) != 0) break;
            if (!pair) {
                if (envelope_open(key, e.bytes.data(), e.bytes.size(), &h, plain, sizeof(plain), &plen) != 0) break;
            } else {
                // Ciphertext starts at 97, or after the prekey header when byte 64 is 1. This is
                // decided per envelope.
                size_t off = 97 + (e.bytes[64] == 1 ? PREKEY_HEADER_LEN : 0);
                // The state is saved from the second byte on, leaving room for the flag byte; the
                // stored length is therefore slen + 1.
                if (ratchet_decrypt(rs, e.bytes.data() + off, e.bytes.size() - off, plain, sizeof(plain), &plen) != 0 ||
                    ratchet_save(rs, record + 1, sizeof(record) - 1, &slen) != 0)
                    break;
                // The low bit is clear, so a reader finds the state directly after this byte.
                record[0] = 4;
                (void)ms_save_ratchet(c.store, conv.data(), e.bytes.data() + 65, record, slen + 1);
            }
            v.conv_id = h.conversation_id;
            v.sender = h.sender_id;
            v.msg_id = h.counter;
            v.sender_time = h.send_time;
            // The order comes from the server's sequence number, not from the sender's clock.
            v.order_time = e.seq;
            v.type = plain[0];
            // The first byte is the type and the rest is text: the 101-byte contents sent in the
            // set-up give 100.
            v.text_len = plen - 1;
            memcpy(v.text, plain + 1, plen - 1);
            (void)ms_add_message(c.store, &v);
        }
        // Checking the count and freeing are not timed. The clock is started again at the end
        // because the benchmark loop expects it to be running.
        state.PauseTiming();
        if (ms_conv_msg_count(c.store, conv.data()) != kSyncCount) return state.SkipWithError("reference incomplete");
        ratchet_free(rs);
        free(bundle);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SyncReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
