/* The session's blob transfer: upload and download of 10 MiB and 100 MiB
 * in MB/s through the engine (session steps, chunk framing, the send ring)
 * next to the same exchange written and read with blocking SSL_write /
 * SSL_read by a raw TLS client against the same loopback server in the same
 * run; and a device link of a 64 MiB export, from the user's approval to
 * the new device's import. */
#include <benchmark/benchmark.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_support.h"
#include "client_session.h"
#include "client_session_internal.h"
#include "client_session_results.h"
#include "device_keys.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_store.h"
#include "rogue_client.h"
#include "store_internal.h"
#include "test_server.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double mb_per_s(size_t bytes, double s) { return s > 0 ? (double)bytes / 1e6 / s : 0; }

struct Account {
    ts::Server server;
    std::string dir, pin, port;
    device_keys *keys = nullptr;
    ms_store *store = nullptr;
    kestrune_cs_params p{};

    bool start() {
        ts::Options o;
        o.record_received = false;
        dir = bench_temp_dir("kestrune-transfer-bench");
        if (dir.empty() || !server.start(o)) return false;
        pin = dir + "/pin-" + std::to_string(server.port());
        port = std::to_string(server.port());
        return true;
    }
    cs_session *device(const char *label, const uint8_t *seed, device_keys **k, ms_store **st) {
        *k = devkeys_new();
        if (!*k || devkeys_generate(seed, *k) != 0) return nullptr;
        p = kestrune_cs_params{};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.user_name = "bench";
        p.password = "bench password";
        p.keys = *k;
        p.pin_file = pin.c_str();
        p.create_account = 1;
        cs_session *r = kestrune_cs_new(&p);
        while (r && !kestrune_cs_is_final(kestrune_cs_state(r)))
            kestrune_cs_step(r);
        uint32_t created = kestrune_cs_state(r);
        kestrune_cs_free(r);
        if (created != CS_STATE_CREATED) return nullptr;
        *st = ms_open((dir + "/" + label).c_str(), *k);
        p.create_account = 0;
        p.store = *st;
        cs_session *s = *st ? kestrune_cs_new(&p) : nullptr;
        while (s && kestrune_cs_state(s) != CS_STATE_SIGNED_IN && !kestrune_cs_is_final(kestrune_cs_state(s)))
            kestrune_cs_step(s);
        return s && kestrune_cs_state(s) == CS_STATE_SIGNED_IN ? s : nullptr;
    }
};

/* One transfer to its end; false when it did not succeed. */
bool run_transfer(cs_session *s) {
    int ended = 0, ok = 0;
    while (kestrune_cs_blob_poll(s, &ended, &ok, nullptr, nullptr) == 1 && !ended)
        kestrune_cs_step(s);
    kestrune_cs_blob_reset(s);
    return ended && ok;
}

/* The same upload written by a raw TLS client: frame 9, chunks of 65,552
 * bytes, frame 11, then the 141. */
bool raw_upload(ts::RogueClient &rc, const ts::Bytes &data, ts::Bytes *id) {
    ts::Frame f;
    if (!rc.send_frame(9, ts::Writer().u64(24, data.size()).bytes()) || !rc.wait_frame(140, &f)) return false;
    const uint8_t *bid = f.fixed(23, 16);
    if (!bid) return false;
    *id = ts::bytes_of(bid, 16);
    for (size_t off = 0; off < data.size(); off += CS_BLOB_CHUNK) {
        size_t n = std::min<size_t>(CS_BLOB_CHUNK, data.size() - off);
        if (!rc.send_frame(10, ts::Writer().put(23, *id).put(25, data.data() + off, n).bytes())) return false;
    }
    uint64_t size = 0;
    return rc.send_frame(11, ts::Writer().put(23, *id).bytes()) && rc.wait_frame(141, &f, 60000) && f.u64(24, &size) &&
           size == data.size();
}

bool raw_download(ts::RogueClient &rc, const ts::Bytes &id, size_t total) {
    if (!rc.send_frame(12, ts::Writer().put(23, id).u64(26, 0).u64(27, 0).bytes())) return false;
    size_t got = 0;
    ts::Frame f;
    while (rc.read_frame(&f, 60000) == 1) {
        if (f.type == 10) {
            if (const ts::Item *it = f.find(25)) got += it->value.size();
        } else if (f.type == 141) {
            return got == total;
        }
    }
    return false;
}

void BM_BlobTransfer(benchmark::State &state) {
    size_t size = (size_t)state.range(0) << 20;
    Account acc;
    device_keys *k = nullptr;
    ms_store *st = nullptr;
    cs_session *s = acc.start() ? acc.device("engine", nullptr, &k, &st) : nullptr;
    ts::DeviceIdentity rogue;
    ts::RogueClient rc;
    if (!s || !ts::DeviceIdentity::make("rogue", &rogue) || !rc.connect(acc.server.port()) || !rc.hello() ||
        rc.register_device(rogue) != 0 || rc.sign_in(&rogue) != 0) {
        state.SkipWithError("set-up failed");
        kestrune_cs_free(s);
        ms_close(st);
        devkeys_free(k);
        return;
    }
    ts::Bytes data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = (uint8_t)(i * 131u + 7u);
    std::vector<uint8_t> back(size);
    double up = 0, down = 0, raw_up = 0, raw_down = 0;
    bool ok = true;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ok = ok && kestrune_cs_blob_upload_start(s, data.data(), data.size(), nullptr) == 0;
        uint8_t id[16] = {0};
        while (ok && kestrune_cs_blob_upload_id(s, id) != 1)
            kestrune_cs_step(s);
        ok = ok && run_transfer(s);
        up += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        ok = ok && kestrune_cs_blob_download_start(s, id, back.data(), back.size()) == 0 && run_transfer(s);
        down += seconds_since(t0);
        ok = ok && memcmp(back.data(), data.data(), size) == 0;

        ts::Bytes rid;
        t0 = std::chrono::steady_clock::now();
        ok = ok && raw_upload(rc, data, &rid);
        raw_up += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        ok = ok && raw_download(rc, rid, size);
        raw_down += seconds_since(t0);
    }
    if (!ok) state.SkipWithError("a transfer failed");
    double n = (double)state.iterations();
    state.counters["upload_MBps"] = mb_per_s(size, up / n);
    state.counters["download_MBps"] = mb_per_s(size, down / n);
    state.counters["raw_tls_upload_MBps"] = mb_per_s(size, raw_up / n);
    state.counters["raw_tls_download_MBps"] = mb_per_s(size, raw_down / n);
    state.counters["upload_ratio"] = raw_up > 0 ? raw_up / up : 0;
    state.counters["download_ratio"] = raw_down > 0 ? raw_down / down : 0;
    rc.close();
    kestrune_cs_free(s);
    ms_close(st);
    devkeys_free(k);
}

/* A 64 MiB export (sealed) from approval on the existing device to the
 * import on the new one. */
void BM_DeviceLink64MiB(benchmark::State &state) {
    Account acc;
    device_keys *k1 = nullptr, *k2 = nullptr;
    ms_store *st1 = nullptr, *st2 = nullptr;
    cs_session *a1 = acc.start() ? acc.device("a1", nullptr, &k1, &st1) : nullptr;
    cs_session *a2 = a1 ? acc.device("a2", k1->identity_seed, &k2, &st2) : nullptr;
    bool ok = a1 && a2;
    uint8_t conv[16], key[32];
    memset(conv, 0x21, sizeof(conv));
    memset(key, 0x22, sizeof(key));
    const size_t messages = 15900; /* 70 + 4,096 bytes each: just under 64 MiB */
    if (ok && ms_conv_set_key(st1, conv, key) == 0) {
        ms_conv *c = ms_conv_find(st1, conv);
        std::string text(MS_TEXT_MAX, 'x');
        uint8_t sender[16];
        memset(sender, 0x44, sizeof(sender));
        for (size_t i = 0; c && i < messages && ok; i++)
            ok = ms_msgs_insert(c, sender, NULL, i + 1, 1000 + i, 1000 + i, 1, 0, 1, text.data(), text.size(), NULL) ==
                 0;
    }
    double seconds = 0, sealed_mib = 0;
    for (auto _ : state) {
        ok = ok && kestrune_cs_request_key_bundle(a2) == 0;
        while (ok && kestrune_cs_peek_link_request(a1, nullptr) != 1) {
            kestrune_cs_step(a1);
            kestrune_cs_step(a2);
        }
        auto t0 = std::chrono::steady_clock::now();
        ok = ok && kestrune_cs_answer_link_request(a1, 1) == 0;
        sealed_mib = ok ? (double)a1->results.export_length / (1 << 20) : 0;
        while (ok && kestrune_cs_key_bundle_pending(a2)) {
            kestrune_cs_step(a1);
            kestrune_cs_step(a2);
        }
        seconds += seconds_since(t0);
        ok = ok && kestrune_cs_key_bundle_done(a2) == 1 && ms_conv_msg_count(st2, conv) == messages;
    }
    if (!ok) state.SkipWithError("the link failed");
    state.counters["approval_to_import_s"] = seconds / (double)state.iterations();
    state.counters["sealed_MiB"] = sealed_mib;
    kestrune_cs_free(a1);
    kestrune_cs_free(a2);
    ms_close(st1);
    ms_close(st2);
    devkeys_free(k1);
    devkeys_free(k2);
}

}  // namespace

BENCHMARK(BM_BlobTransfer)->Arg(10)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceLink64MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
