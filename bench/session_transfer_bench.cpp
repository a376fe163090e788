/* The session's blob transfer: upload and download of 10 MiB and 100 MiB
 * in MB/s through the engine (session steps, chunk framing, the send ring)
 * next to the same exchange written and read with blocking SSL_write /
 * SSL_read by a raw TLS client, in the same run against the same loopback
 * peer: once the protocol test server, once a minimal blocking OpenSSL peer
 * that only signs in and sinks or sources blob frames (so that the peer is
 * not what is measured); and a device link of a 64 MiB export, from the
 * user's approval to the new device's import. */
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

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
#include "test_server_internal.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Counts decimal megabytes although the sizes are powers of two: 10 MiB is 10,485,760 bytes, so
// 0.1 s gives about 104.9. A time of zero yields 0 instead of a division by zero.
double mb_per_s(size_t bytes, double s) { return s > 0 ? (double)bytes / 1e6 / s : 0; }

// One server together with what its devices need to sign in. The parameters in p point into the
// strings port and pin, so start() has to fill both before device() is called, and they must not
// change while p is in use.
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
        // The port in the name gives each server its own pin file in the shared directory.
        pin = dir + "/pin-" + std::to_string(server.port());
        port = std::to_string(server.port());
        return true;
    }
    // Runs two sessions in a row with the same keys: the first creates the account or device and
    // ends, the second signs in with a store and is returned. The caller owns the session, *k and
    // *st; the last two may be set even when nullptr comes back. The link benchmark passes the
    // first device's identity seed, so that both devices share one identity.
    cs_session *device(const char *label, const uint8_t *seed, device_keys **k, ms_store **st) {
        *k = devkeys_new();
        if (!*k || devkeys_generate(seed, *k) != 0) return nullptr;
        // Clears what an earlier call left in p, above all the other device's store, which the
        // creating session must not be given.
        p = kestrune_cs_params{};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.user_name = "bench";
        p.password = "bench password";
        p.keys = *k;
        p.pin_file = pin.c_str();
        p.create_account = 1;
        cs_session *r = kestrune_cs_new(&p);
        // A creating session has no signed-in state to wait for; it is stepped until it is final,
        // and only then does the state tell success from refusal.
        while (r && !kestrune_cs_is_final(kestrune_cs_state(r)))
            kestrune_cs_step(r);
        uint32_t created = kestrune_cs_state(r);
        kestrune_cs_free(r);
        if (created != CS_STATE_CREATED) return nullptr;
        *st = ms_open((dir + "/" + label).c_str(), *k);
        p.create_account = 0;
        p.store = *st;
        cs_session *s = *st ? kestrune_cs_new(&p) : nullptr;
        // Testing for a final state as well ends the loop when the sign-in is refused, as such a
        // session never reaches the signed-in state.
        while (s && kestrune_cs_state(s) != CS_STATE_SIGNED_IN && !kestrune_cs_is_final(kestrune_cs_state(s)))
            kestrune_cs_step(s);
        return s && kestrune_cs_state(s) == CS_STATE_SIGNED_IN ? s : nullptr;
    }
};

/* One transfer to its end; false when it did not succeed. */
bool run_transfer(cs_session *s) {
    int ended = 0, ok = 0;
    // The poll is asked before each step, so a transfer that has already ended costs no further
    // step. A poll result other than 1 also leaves the loop, with ended still 0, and counts as
    // failure.
    while (kestrune_cs_blob_poll(s, &ended, &ok, nullptr, nullptr) == 1 && !ended)
        kestrune_cs_step(s);
    // The reset follows success and failure alike, so anything the caller needs from the transfer,
    // such as the upload's id, has to be read before this function is called.
    kestrune_cs_blob_reset(s);
    return ended && ok;
}

/* The same upload written by a raw TLS client: frame 9, chunks of 65,552
 * bytes, frame 11, then the 141. */
bool raw_upload(ts::RogueClient &rc, const ts::Bytes &data, ts::Bytes *id) {
    ts::Frame f;
    // Tag 24 announces the total size; the answer 140 brings the 16-byte id that every later frame
    // of this upload repeats under tag 23.
    if (!rc.send_frame(9, ts::Writer().u64(24, data.size()).bytes()) || !rc.wait_frame(140, &f)) return false;
    const uint8_t *bid = f.fixed(23, 16);
    if (!bid) return false;
    *id = ts::bytes_of(bid, 16);
    // Chunks are sent without waiting for answers. For 10 MiB that makes 160 frames: 159 full ones
    // and a last one of 62,992 bytes.
    for (size_t off = 0; off < data.size(); off += CS_BLOB_CHUNK) {
        size_t n = std::min<size_t>(CS_BLOB_CHUNK, data.size() - off);
        if (!rc.send_frame(10, ts::Writer().put(23, *id).put(25, data.data() + off, n).bytes())) return false;
    }
    uint64_t size = 0;
    // The upload counts as done only when the size reported back in the 141 equals what was sent.
    return rc.send_frame(11, ts::Writer().put(23, *id).bytes()) && rc.wait_frame(141, &f, 60000) && f.u64(24, &size) &&
           size == data.size();
}

// Reads chunk frames until the 141 and compares only the byte count, not the contents. Other frame
// types are skipped; a read that fails before the 141 makes the result false.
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
    // The raw client registers and signs in as a device of its own before any timing starts, so
    // the timed parts hold blob frames alone.
    if (!s || !ts::DeviceIdentity::make("rogue", &rogue) || !rc.connect(acc.server.port()) || !rc.hello() ||
        rc.register_device(rogue) != 0 || rc.sign_in(&rogue) != 0) {
        state.SkipWithError("set-up failed");
        kestrune_cs_free(s);
        ms_close(st);
        devkeys_free(k);
        return;
    }
    ts::Bytes data(size);
    // The pattern repeats every 256 bytes (7, 138, 13, ...). As 65,552 is 16 more than a multiple
    // of 256, neighbouring chunks start at different points of it, and a chunk put in its
    // neighbour's place fails the comparison.
    for (size_t i = 0; i < size; i++)
        data[i] = (uint8_t)(i * 131u + 7u);
    std::vector<uint8_t> back(size);
    double up = 0, down = 0, raw_up = 0, raw_down = 0;
    bool ok = true;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Once ok is false it stays false, and each later step of this and the following
        // iterations is skipped.
        ok = ok && kestrune_cs_blob_upload_start(s, data.data(), data.size(), nullptr) == 0;
        uint8_t id[16] = {0};
        // The id is fetched while the upload is under way, because run_transfer resets the blob
        // state at its end and the download below needs the id.
        while (ok && kestrune_cs_blob_upload_id(s, id) != 1)
            kestrune_cs_step(s);
        ok = ok && run_transfer(s);
        up += seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        ok = ok && kestrune_cs_blob_download_start(s, id, back.data(), back.size()) == 0 && run_transfer(s);
        down += seconds_since(t0);
        // The comparison lies between two timed stretches, so its cost enters neither rate.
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
    // The times are sums over the iterations; dividing by their number gives the mean time of one
    // transfer.
    double n = (double)state.iterations();
    state.counters["upload_MBps"] = mb_per_s(size, up / n);
    state.counters["download_MBps"] = mb_per_s(size, down / n);
    state.counters["raw_tls_upload_MBps"] = mb_per_s(size, raw_up / n);
    state.counters["raw_tls_download_MBps"] = mb_per_s(size, raw_down / n);
    // Raw time over engine time: 1 means equal speed, less means the session is slower. With 0.20
    // s raw and 0.25 s through the session it is 0.8.
    state.counters["upload_ratio"] = raw_up > 0 ? raw_up / up : 0;
    state.counters["download_ratio"] = raw_down > 0 ? raw_down / down : 0;
    rc.close();
    kestrune_cs_free(s);
    ms_close(st);
    devkeys_free(k);
}

/* ---- a minimal blob peer: signs anyone in, sinks uploads, sources downloads ---- */

bool write_all(SSL *ssl, const uint8_t *p, size_t n) {
    while (n > 0) {
        // SSL_write takes an int length, so one call is capped at 1 GiB; a larger size_t could
        // turn negative in the cast. The loop goes on with whatever a call left unwritten.
        int w = SSL_write(ssl, p, (int)std::min<size_t>(n, 1u << 30));
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool send_built(SSL *ssl, uint8_t type, const ts::Bytes &payload) {
    ts::Bytes f = ts::frame_build(type, payload);
    return write_all(ssl, f.data(), f.size());
}

/* The value of the first item with this tag in a payload, or NULL. */
const uint8_t *item(const uint8_t *p, size_t n, uint8_t tag, uint32_t *len) {
    size_t pos = 0;
    // Each item is a tag byte, a four-byte big-endian length and the value, so an item with a
    // 16-byte id takes 21 bytes. Fewer than five bytes left over cannot hold a header and end the
    // search.
    while (pos + 5 <= n) {
        uint32_t l =
            ((uint32_t)p[pos + 1] << 24) | ((uint32_t)p[pos + 2] << 16) | ((uint32_t)p[pos + 3] << 8) | p[pos + 4];
        // A length that runs past the payload ends the search, so a returned value lies wholly
        // inside it. *len is written only when the tag is found.
        if (pos + 5 + l > n) return nullptr;
        if (p[pos] == tag) {
            *len = l;
            return p + pos + 5;
        }
        pos += 5 + l;
    }
    return nullptr;
}

// Reads eight bytes, most significant first: seven bytes where only the last is 1, followed by a
// 0, give 256. The caller has to make sure that eight bytes are there.
uint64_t be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

// A listening thread accepts connections and gives each a thread running serve(). Those threads
// read source and ctx without a lock, so source has to be filled before a client can connect and
// left alone afterwards.
struct BlobPeer {
    int lfd = -1;
    uint16_t port = 0;
    SSL_CTX *ctx = nullptr;
    std::vector<std::thread> threads;
    ts::Bytes source; /* what a download streams */

    bool start() {
        ctx = ts::make_server_ctx(false);
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one; getsockname then reads it back for
        // the clients.
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (!ctx || lfd < 0 || bind(lfd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(lfd, 4) != 0 ||
            getsockname(lfd, (struct sockaddr *)&a, &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        threads.emplace_back([this] {
            for (;;) {
                int fd = accept(lfd, nullptr, nullptr);
                // Accept fails once the destructor has shut the listening socket down, which is
                // how this thread ends.
                if (fd < 0) return;
                threads.emplace_back([this, fd] { serve(fd); });
            }
        });
        return true;
    }
    void serve(int fd) {
        int one = 1;
        // Small answers such as the 140 go out at once instead of being held back to be joined
        // with later data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // Bytes from start up to have are received but not yet handled. The 2 MiB hold 31 whole
        // chunk frames of 65,586 bytes (8 header, 21 id item, 5 item header, 65,552 data), so one
        // read may bring in several.
        std::vector<uint8_t> buf(1 << 21);
        size_t have = 0, start = 0;
        uint64_t received = 0;
        ts::Bytes id(16, 0x5b);
        bool ok = SSL_accept(ssl) == 1;
        while (ok) {
            // The remainder by 2^32 keeps the low half of the eight header bytes, which is the
            // payload length. Bytes 00 01 00 2a there mean 65,578, so 65,586 must be buffered
            // before the frame is handled. The test for eight bytes comes first so that the header
            // is never read before it has arrived.
            if (have - start < 8 || have - start < 8 + (size_t)be64(buf.data() + start) % (1ull << 32)) {
                if (start > 0) {
                    // Moving the unfinished frame to the front happens only when more input is
                    // needed, and leaves the whole rest of the buffer for the read.
                    memmove(buf.data(), buf.data() + start, have - start);
                    have -= start;
                    start = 0;
                }
                // A client that closes its connection ends the loop here, and with it this thread.
                int n = SSL_read(ssl, buf.data() + have, (int)(buf.size() - have));
                if (n <= 0) break;
                have += (size_t)n;
                continue;
            }
            const uint8_t *f = buf.data() + start;
            size_t plen = ((size_t)f[4] << 24) | ((size_t)f[5] << 16) | ((size_t)f[6] << 8) | f[7];
            const uint8_t *p = f + 8;
            uint32_t vlen = 0;
            const uint8_t *v;
            switch (f[3]) {
                // The answers to types 1, 3 and 4 carry constant bytes, and the requests' payloads
                // are not looked at.
                case 1:
                    ok = send_built(ssl, 129, ts::Writer().put(7, ts::Bytes(32, 0x17)).bytes());
                    break;
                case 3:
                    ok = send_built(ssl, 131, ts::Writer().put(11, ts::Bytes(32, 0x18)).bytes());
                    break;
                case 4:
                    ok = send_built(ssl, 132, ts::Writer().put(14, ts::Bytes(16, 0x19)).u8(15, 0).bytes());
                    break;
                case 9:
                    // The count starts again with each upload, so the 141 reports this upload
                    // alone, even when the connection carries several.
                    received = 0;
                    ok = send_built(ssl, 140, ts::Writer().put(23, id).u64(26, 0).bytes());
                    break;
                case 10:
                    // Only the length is kept and no answer is sent, which leaves the peer little
                    // work per chunk beyond reading it.
                    if (item(p, plen, 25, &vlen)) received += vlen;
                    break;
                case 11:
                    ok = send_built(ssl, 141, ts::Writer().put(23, id).u64(24, received).bytes());
                    break;
                case 12: {
                    // A missing offset, or one that is not eight bytes long, counts as 0. An
                    // offset at or past the end sends no chunks, just the closing 141.
                    uint64_t off = (v = item(p, plen, 26, &vlen)) && vlen == 8 ? be64(v) : 0;
                    ts::Bytes out;
                    for (size_t o = (size_t)off; o < source.size() && ok; o += CS_BLOB_CHUNK) {
                        size_t n = std::min<size_t>(CS_BLOB_CHUNK, source.size() - o);
                        ts::Bytes fr =
                            ts::frame_build(10, ts::Writer().put(23, id).put(25, source.data() + o, n).bytes());
                        out.insert(out.end(), fr.begin(), fr.end());
                        // Frames are gathered to at least 1 MiB before they are written: 16 full
                        // ones make 1,049,376 bytes. What remains after the loop goes out below,
                        // ahead of the 141.
                        if (out.size() >= (1u << 20)) {
                            ok = write_all(ssl, out.data(), out.size());
                            out.clear();
                        }
                    }
                    ok = ok && write_all(ssl, out.data(), out.size()) &&
                         send_built(ssl, 141, ts::Writer().put(23, id).u64(24, source.size()).bytes());
                    break;
                }
                default:
                    break;
            }
            // From here on f, p and v are stale: the next pass may move the buffer's contents.
            start += 8 + plen;
        }
        SSL_free(ssl);
        close(fd);
    }
    ~BlobPeer() {
        // On Linux this wakes the thread blocked in accept. The descriptor is closed only after
        // the joins, so its number cannot be reused while that thread still holds it, and the
        // context outlives every connection made from it. A serving thread ends when its client
        // closes, so clients have to be closed first or the join waits.
        if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
        for (std::thread &t : threads)
            if (t.joinable()) t.join();
        if (lfd >= 0) close(lfd);
        if (ctx) SSL_CTX_free(ctx);
    }
};

/* Upload and download through a signed-in session against the minimal
 * peer, and the same frames written and read by a raw TLS client. */
void BM_BlobTransferRawPeer(benchmark::State &state) {
    size_t size = (size_t)state.range(0) << 20;
    ts::Bytes data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = (uint8_t)(i * 131u + 7u);
    BlobPeer peer;
    // The peer drops what is uploaded, so its download source is given the same pattern; otherwise
    // the comparison after the download would fail.
    peer.source = data;
    std::string dir = bench_temp_dir("kestrune-transfer-bench");
    device_keys *k = devkeys_new();
    if (!peer.start() || dir.empty() || !k || devkeys_generate(nullptr, k) != 0) {
        state.SkipWithError("set-up failed");
        devkeys_free(k);
        return;
    }
    std::string pin = dir + "/peer-pin-" + std::to_string(peer.port), port = std::to_string(peer.port);
    kestrune_cs_params p{};
    p.host = "127.0.0.1";
    p.port = port.c_str();
    p.user_name = "bench";
    p.password = "bench password";
    p.keys = k;
    p.pin_file = pin.c_str();
    // Any key does here, since the peer answers without checking it.
    uint8_t auth[32] = {1};
    p.auth_key = auth;
    cs_session *s = kestrune_cs_new(&p);
    while (s && kestrune_cs_state(s) != CS_STATE_SIGNED_IN && !kestrune_cs_is_final(kestrune_cs_state(s)))
        kestrune_cs_step(s);
    ts::RogueClient rc;
    // Hello is enough for the raw client: this peer keeps no sign-in state and answers blob frames
    // straight away.
    if (!s || kestrune_cs_state(s) != CS_STATE_SIGNED_IN || !rc.connect(peer.port) || !rc.hello()) {
        state.SkipWithError("no session");
        kestrune_cs_free(s);
        devkeys_free(k);
        return;
    }
    std::vector<uint8_t> back(size);
    double up = 0, down = 0, raw_up = 0, raw_down = 0;
    bool ok = true;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ok = ok && kestrune_cs_blob_upload_start(s, data.data(), data.size(), nullptr) == 0 && run_transfer(s);
        up += seconds_since(t0);
        uint8_t id[16];
        // Matches the constant id that serve() hands out, so it need not be asked from the session
        // during the upload.
        memset(id, 0x5b, sizeof(id));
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
    // Both clients are closed before peer goes out of scope, because its destructor waits for the
    // threads that serve them.
    rc.close();
    kestrune_cs_free(s);
    devkeys_free(k);
}

/* A 64 MiB export (sealed) from approval on the existing device to the
 * import on the new one. */
void BM_DeviceLink64MiB(benchmark::State &state) {
    Account acc;
    device_keys *k1 = nullptr, *k2 = nullptr;
    ms_store *st1 = nullptr, *st2 = nullptr;
    cs_session *a1 = acc.start() ? acc.device("a1", nullptr, &k1, &st1) : nullptr;
    // The first device's identity seed makes this a second device of the same identity, with its
    // own keys object and store.
    cs_session *a2 = a1 ? acc.device("a2", k1->identity_seed, &k2, &st2) : nullptr;
    bool ok = a1 && a2;
    uint8_t conv[16], key[32];
    memset(conv, 0x21, sizeof(conv));
    memset(key, 0x22, sizeof(key));
    // 15,900 times 4,166 is 66,239,400 bytes, against 67,108,864 in 64 MiB.
    const size_t messages = 15900; /* 70 + 4,096 bytes each: just under 64 MiB */
    if (ok && ms_conv_set_key(st1, conv, key) == 0) {
        ms_conv *c = ms_conv_find(st1, conv_id::from(conv));
        std::string text(MS_TEXT_MAX, 'x');
        uint8_t sender[16];
        memset(sender, 0x44, sizeof(sender));
        for (size_t i = 0; c && i < messages && ok; i++)
            ok = ms_msgs_insert(c, sender, NULL, i + 1, 1000 + i, 1000 + i, 1, 0, 1, text.data(), text.size(), NULL) ==
                 0;
    }
    double seconds = 0, sealed_mib = 0;
    for (auto _ : state) {
        /* the new device asks, and sends its fresh value to the other */
        ok = ok && kestrune_cs_request_key_bundle(a2) == 0 &&
             kestrune_cs_send_link_ask(a2, k1->dh_pub, k1->sign_pub) == 0;
        // One thread drives both sessions, so they are stepped in turn: the request leaves the new
        // device only when a2 is stepped and is seen only when a1 is.
        while (ok && kestrune_cs_peek_link_request(a1, nullptr) != 1) {
            kestrune_cs_step(a1);
            kestrune_cs_step(a2);
        }
        // The clock starts once the request has reached the first device, so asking for the link
        // is not part of the result.
        auto t0 = std::chrono::steady_clock::now();
        ok = ok && kestrune_cs_answer_link_request(a1, 1) == 0;
        sealed_mib = ok ? (double)a1->results.export_length / (1 << 20) : 0;
        // Pending ends on failure too, so the result and the number of imported messages are
        // checked after the clock has stopped.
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

// The arguments are sizes in MiB. Wall-clock time is used because the peer works on other threads,
// and the time spent waiting for it would be missing from this thread's CPU time.
BENCHMARK(BM_BlobTransfer)->Arg(10)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlobTransferRawPeer)->Arg(10)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceLink64MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
