/* A signed-in session's requests and contents against the protocol test
 * server over loopback TLS, each beside its reference in the same run:
 * - a request's round trip (a user look-up, from the send to its answer
 *   ready in the session), p50 and p99, against the same frame sent raw by a
 *   plain TLS client over the same server, waiting for the same answer;
 * - 1,000 texts of 100 bytes from one client to another (device pairs) and
 *   to two others (conversation key), until every text is stored by every
 *   receiver and acknowledged to the sender, against the lowest of the
 *   session's frame rate (pipelined request and answer), the sealing rate
 *   (conversation-key envelope and pair ratchet) and the store's insert
 *   rate, measured here. */
#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account_keys.h"
#include "bench_support.h"
#include "client_session.h"
#include "client_session_requests.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "crypto_ratchet.h"
#include "device_keys.h"
#include "envelope.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_store.h"
#include "rogue_client.h"
#include "test_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

double us_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Client {
    std::string name, dir;
    device_keys *keys = nullptr;
    ms_store *store = nullptr;
    cs_session *s = nullptr;
    uint8_t auth[32] = {0};
    ~Client() {
        kestrune_cs_free(s);
        ms_close(store);
        devkeys_free(keys);
    }
};

struct World {
    ts::Server server;
    std::string dir, pin, port;
    std::vector<std::unique_ptr<Client>> clients;

    bool start() {
        ts::Options opt;
        opt.record_received = false;
        if (!server.start(opt)) return false;
        dir = bench_temp_dir("kestrune-send-bench") + "/" + std::to_string(clients.size()) + "-" +
              std::to_string(server.port());
        if (mkdir(dir.c_str(), 0700) != 0) return false;
        pin = dir + "/pin";
        port = std::to_string(server.port());
        return true;
    }
    kestrune_cs_params params(Client &c) {
        kestrune_cs_params p{};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.user_name = c.name.c_str();
        p.password = "pw";
        p.keys = c.keys;
        p.pin_file = pin.c_str();
        p.store = c.store;
        p.auth_key = c.auth;
        return p;
    }
    static bool run_until(cs_session *s, uint32_t state) {
        auto end = clock_type::now() + std::chrono::seconds(10);
        while (kestrune_cs_state(s) != state && !kestrune_cs_is_final(kestrune_cs_state(s)) && clock_type::now() < end)
            kestrune_cs_step(s);
        return kestrune_cs_state(s) == state;
    }
    Client *client(const std::string &name) {
        auto c = std::make_unique<Client>();
        c->name = name;
        c->keys = devkeys_new();
        if (!c->keys || devkeys_generate(nullptr, c->keys) != 0 || crypto_password_key("pw", name.c_str(), c->auth))
            return nullptr;
        kestrune_cs_params p = params(*c);
        p.create_account = 1;
        cs_session *r = kestrune_cs_new(&p);
        bool created = r && run_until(r, CS_STATE_CREATED);
        kestrune_cs_free(r);
        c->dir = dir + "/" + name;
        if (!created || !(c->store = ms_open(c->dir.c_str(), c->keys))) return nullptr;
        p = params(*c);
        c->s = kestrune_cs_new(&p);
        if (!c->s || !run_until(c->s, CS_STATE_SIGNED_IN) || kestrune_cs_upload_prekeys(c->s) != 0) return nullptr;
        clients.push_back(std::move(c));
        return clients.back().get();
    }
    void step_all() {
        for (auto &c : clients)
            kestrune_cs_step(c->s);
    }
    static kestrune_member_entry member(const Client &c) {
        kestrune_member_entry m;
        memset(&m, 0, sizeof(m));
        memcpy(m.user_id.b, kestrune_cs_user_id(c.s), 16);
        memcpy(m.key, c.keys->dh_pub, 32);
        m.device_count = 1;
        memcpy(m.devices[0][0], c.keys->dh_pub, 32);
        memcpy(m.devices[0][1], c.keys->sign_pub, 32);
        return m;
    }
    /* A conversation of the first client with the others; true once all hold its key. */
    bool conversation(const uint8_t conv[16], std::vector<Client *> members) {
        uint8_t key[32];
        if (crypto_random_key(key) != 0) return false;
        std::vector<kestrune_member_entry> m;
        for (Client *c : members)
            m.push_back(member(*c));
        if (kestrune_cs_create_conv(members[0]->s, conv, key, m.data(), m.size()) != 0) return false;
        auto end = clock_type::now() + std::chrono::seconds(10);
        while (clock_type::now() < end) {
            step_all();
            bool all = true;
            for (Client *c : members) {
                uint8_t have[32];
                all = all && ms_conv_key(c->store, conv, have) == 1 &&
                      ms_conv_member_count(c->store, conv) == members.size();
            }
            if (all) return true;
        }
        return false;
    }
};

/* ---- request round trip ---- */

void BM_RequestRoundTrip(benchmark::State &state) {
    const int runs = 1000;
    World w;
    Client *a = nullptr;
    ts::DeviceIdentity raw_id;
    ts::RogueClient raw;
    bool ok = w.start() && (a = w.client("alice")) && w.client("bob") && ts::DeviceIdentity::make("carol", &raw_id) &&
              raw.connect(w.server.port()) && raw.hello() && raw.register_device(raw_id) == 0 &&
              raw.sign_in(&raw_id) == 0;
    if (!ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const ts::Bytes lookup = ts::Writer().put(1, std::string("bob")).bytes();
    std::vector<double> engine, reference;
    for (auto _ : state) {
        for (int i = 0; i < runs && ok; i++) {
            auto t0 = clock_type::now();
            kestrune_user_record rec;
            ok = kestrune_cs_lookup_user(a->s, "bob") == 0;
            auto end = t0 + std::chrono::seconds(5);
            while (ok && kestrune_cs_take_prekeys(a->s, &rec) != 1)
                if (clock_type::now() > end)
                    ok = false;
                else
                    kestrune_cs_step(a->s);
            engine.push_back(us_since(t0));
            t0 = clock_type::now();
            ts::Frame f;
            ok = ok && raw.send_frame(6, lookup) && raw.wait_frame(135, &f);
            reference.push_back(us_since(t0));
        }
    }
    if (!ok) state.SkipWithError("a round trip failed");
    state.counters["engine_p50_us"] = percentile(engine, 0.50);
    state.counters["engine_p99_us"] = percentile(engine, 0.99);
    state.counters["raw_p50_us"] = percentile(reference, 0.50);
    state.counters["raw_p99_us"] = percentile(reference, 0.99);
    state.counters["p50_gap_us"] = percentile(engine, 0.50) - percentile(reference, 0.50);
}

/* ---- references for the text runs ---- */

const int kTexts = 1000;
const size_t kTextLen = 100;

/* Frames per second through a signed-in session: kTexts requests (65,
 * answered by 150) pipelined, until every answer is read. */
double frame_rate(World &w, Client *c) {
    (void)w;
    auto t0 = clock_type::now();
    int sent = 0;
    /* the answers are not counted by the session; the server's replies
     * arrive in order, so the last one is waited for through a look-up */
    while (sent < kTexts) {
        while (sent < kTexts && cs_send_empty(c->s, 65) == 0)
            sent++;
        kestrune_cs_step(c->s);
    }
    kestrune_user_record rec;
    if (kestrune_cs_lookup_user(c->s, "nobody") != 0) return 0;
    while (kestrune_cs_take_prekeys(c->s, &rec) != 1)
        kestrune_cs_step(c->s);
    return kTexts / (us_since(t0) / 1e6);
}

/* Conversation-key envelopes of 100-byte contents per second. */
double envelope_rate() {
    uint8_t key[32], content[kTextLen + 1], out[512];
    crypto_random_key(key);
    memset(content, 'x', sizeof(content));
    content[0] = CONTENT_TEXT;
    envelope_header h;
    memset(&h, 0, sizeof(h));
    auto t0 = clock_type::now();
    for (int i = 0; i < kTexts; i++) {
        h.counter = (uint64_t)i + 1;
        crypto_random_bytes(h.salt, 16);
        size_t n = 0;
        if (envelope_seal(key, &h, content, sizeof(content), out, sizeof(out), &n) != 0) return 0;
    }
    return kTexts / (us_since(t0) / 1e6);
}

/* Pair-ratchet encryptions of 100-byte contents per second, each state
 * loaded and saved again as a sealed send does. */
double ratchet_rate() {
    uint8_t secret[32], ad[64], spk_priv[32], spk_pub[32];
    crypto_random_key(secret);
    crypto_random_bytes(ad, sizeof(ad));
    if (crypto_x25519_keypair(spk_priv, spk_pub) != 0) return 0;
    ratchet_state *st = nullptr;
    if (ratchet_init_initiator(&st, secret, ad, spk_pub) != 0) return 0;
    static uint8_t blob[70000];
    uint8_t content[kTextLen + 1], out[1024];
    memset(content, 'x', sizeof(content));
    auto t0 = clock_type::now();
    bool ok = true;
    for (int i = 0; i < kTexts && ok; i++) {
        size_t n = 0, bl = 0;
        ok = ratchet_encrypt(st, content, sizeof(content), out, sizeof(out), &n) == 0 &&
             ratchet_save(st, blob, sizeof(blob), &bl) == 0;
        ratchet_free(st);
        st = nullptr;
        ok = ok && ratchet_load(&st, blob, bl) == 0;
    }
    ratchet_free(st);
    return ok ? kTexts / (us_since(t0) / 1e6) : 0;
}

/* Messages of 100 bytes stored per second in a fresh conversation. */
double store_rate(const std::string &dir, const device_keys *keys) {
    ms_store *st = ms_open(dir.c_str(), keys);
    if (!st) return 0;
    uint8_t conv[16];
    memset(conv, 0x42, sizeof(conv));
    if (ms_conv_add(st, conv) != 0) return 0;
    ms_msg_view v;
    memset(&v, 0, sizeof(v));
    memcpy(v.conv_id.b, conv, 16);
    memset(v.sender.b, 1, 16);
    v.type = CONTENT_TEXT;
    v.state = MS_STATE_SENT;
    memset(v.text, 'x', kTextLen);
    v.text_len = kTextLen;
    auto t0 = clock_type::now();
    bool ok = true;
    for (int i = 0; i < kTexts && ok; i++) {
        v.msg_id = (uint64_t)i + 1;
        v.sender_time = 1700000000000ull + (uint64_t)i;
        ok = ms_add_message(st, &v) == 1;
    }
    double rate = ok ? kTexts / (us_since(t0) / 1e6) : 0;
    ms_close(st);
    return rate;
}

/* Sends kTexts texts from the first client and waits until every receiver
 * stored all and the sender holds every receipt; texts per second. Each
 * client runs on a thread of its own, as each would on its own machine. */
double text_run(const uint8_t conv[16], Client *from, const std::vector<Client *> &to) {
    std::atomic<bool> failed{false};
    auto t0 = clock_type::now();
    auto end = t0 + std::chrono::seconds(120);
    std::vector<std::thread> receivers;
    for (Client *c : to)
        receivers.emplace_back([&, c] {
            while (ms_conv_msg_count(c->store, conv) < (uint32_t)kTexts && !failed) {
                kestrune_cs_step(c->s);
                if (clock_type::now() > end) failed = true;
            }
        });
    char text[kTextLen];
    memset(text, 't', sizeof(text));
    int sent = 0, acked = 0;
    while (acked < kTexts && !failed) {
        while (sent < kTexts && kestrune_cs_send_text(from->s, conv, text, sizeof(text)) == 0)
            sent++;
        kestrune_cs_step(from->s);
        kestrune_cs_ack ack;
        while (kestrune_cs_take_ack(from->s, &ack) == 1)
            acked += ack.accepted ? 1 : 0;
        if (clock_type::now() > end) failed = true;
    }
    for (std::thread &t : receivers)
        t.join();
    return failed ? 0 : kTexts / (us_since(t0) / 1e6);
}

void report_texts(benchmark::State &state, double engine, World &w, Client *c) {
    double frames = frame_rate(w, c), seal = envelope_rate(), ratchet = ratchet_rate(),
           store = store_rate(w.dir + "/reference-store-" + std::to_string(state.range(0)), c->keys);
    double lowest = std::min(std::min(frames, seal), std::min(ratchet, store));
    state.counters["engine_texts_per_s"] = engine;
    state.counters["frame_rate"] = frames;
    state.counters["seal_rate"] = seal;
    state.counters["ratchet_rate"] = ratchet;
    state.counters["store_insert_rate"] = store;
    state.counters["ratio_to_lowest"] = lowest > 0 ? engine / lowest : 0;
}

/* range(0): 1 one receiver over device pairs, 2 two receivers under the conversation key */
void BM_ThousandTexts(benchmark::State &state) {
    World w;
    Client *a = nullptr, *b = nullptr, *c = nullptr;
    bool group = state.range(0) == 2;
    uint8_t conv[16];
    memset(conv, group ? 0x62 : 0x61, sizeof(conv));
    bool ok = w.start() && (a = w.client("alice")) && (b = w.client("bob")) && (!group || (c = w.client("carol")));
    std::vector<Client *> to = {b};
    if (group) to.push_back(c);
    std::vector<Client *> members = {a};
    members.insert(members.end(), to.begin(), to.end());
    ok = ok && w.conversation(conv, members);
    if (ok && !group) {
        kestrune_user_record rec;
        ok = kestrune_cs_lookup_user(a->s, "bob") == 0;
        while (ok && kestrune_cs_take_prekeys(a->s, &rec) != 1)
            w.step_all();
        ok = ok && rec.device_count == 1 && cs_dm_init_device(a->s, conv, &rec.devices[0], 0) == 0;
    }
    if (!ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    double engine = 0;
    for (auto _ : state)
        engine = text_run(conv, a, to);
    if (engine == 0) {
        state.SkipWithError("the texts did not all arrive");
        return;
    }
    report_texts(state, engine, w, a);
}

}  // namespace

BENCHMARK(BM_RequestRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThousandTexts)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
