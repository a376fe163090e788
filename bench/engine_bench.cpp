/* The client engine's connection: frames per second and bytes per second
 * through conn for 64 B, 4 KiB and 64 KiB payloads in both directions against
 * a plain OpenSSL peer, next to a plain blocking SSL_write / SSL_read loop
 * over the same peer in the same run; and the time from a new session to
 * signed in against the same run's password key derivation plus one raw
 * TLS 1.3 handshake. Loopback only. */
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "account_keys.h"
#include "client_session.h"
#include "conn.h"
#include "device_keys.h"
#include "rogue_client.h"
#include "test_server.h"
#include "test_server_internal.h"

namespace {

// Drives the client's connection code and a plain TLS client against a small peer thread, and
// times complete sign-ins against a test server. In the throughput tests each pass moves one batch
// and waits for proof of arrival: an acknowledgement when sending, or all the frames when
// receiving. The benchmark and its Peer must agree on the batch, which is set before start, as the
// thread then reads those fields without a lock. The sign-in test alternates an engine run with a
// reference run and reports the medians of both.
const uint8_t kAckType = 150;

/* The context allows partial writes: write all of it. */
bool write_all(SSL *ssl, const uint8_t *p, size_t n) {
    while (n > 0) {
        int w = SSL_write(ssl, p, (int)std::min<size_t>(n, 1u << 30));
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

/* A blocking OpenSSL peer on one connection. Sink: reads everything and
 * answers one empty frame per batch of bytes. Source: answers each 8-byte
 * request with the batch. */
struct Peer {
    int lfd = -1;
    uint16_t port = 0;
    std::thread th;
    SSL_CTX *ctx = nullptr;
    bool sink = true;
    // Bytes the sink reads for each acknowledgement. It must be above zero before a sink starts,
    // since the loop in serve subtracts it until count falls below it.
    size_t batch_bytes = 0;
    // What a source sends for each request: all frames of one pass, already built and joined
    // together.
    ts::Bytes batch;

    bool start() {
        ctx = ts::make_server_ctx(false);
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // No port is set in the address, so the system picks a free one and getsockname reads it
        // back. Listening starts before the thread does, so a client may connect before accept is
        // reached.
        if (!ctx || lfd < 0 || bind(lfd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(lfd, 4) != 0 ||
            getsockname(lfd, (struct sockaddr *)&a, &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        th = std::thread([this] { serve(); });
        return true;
    }
    void serve() {
        // Serves a single connection, then ends; a benchmark that needs another connection needs
        // another Peer.
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        // Without TCP_NODELAY a small acknowledgement could be held back by the kernel and its
        // delay counted as transfer time.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ts::Bytes ack = ts::frame_build(kAckType, ts::Bytes());
            std::vector<char> space(1 << 17);
            char *buf = space.data();
            size_t count = 0;
            for (;;) {
                int n = SSL_read(ssl, buf, (int)space.size());
                if (n <= 0) break;
                if (sink) {
                    // Reads do not line up with batches, so the remainder carries over. With a
                    // batch of 1000 bytes, a read of 1500 sends one acknowledgement and leaves 500
                    // towards the next.
                    count += (size_t)n;
                    bool ok = true;
                    while (count >= batch_bytes && ok) {
                        count -= batch_bytes;
                        ok = write_all(ssl, ack.data(), ack.size());
                    }
                    if (!ok) break;
                } else {
                    count += (size_t)n;
                    bool ok = true;
                    // One read may hold several requests or part of one: 20 bytes send the batch
                    // twice and leave 4 bytes waiting.
                    for (; count >= 8 && ok; count -= 8)
                        ok = write_all(ssl, batch.data(), batch.size());
                    if (!ok) break;
                }
            }
        }
        SSL_free(ssl);
        close(fd);
    }
    // Shutting down the listening socket wakes a thread still blocked in accept, and the
    // descriptor is closed only after the join, when the thread no longer uses it. After a
    // connection was accepted, the join waits until the client's end closes, so callers close
    // their side first.
    ~Peer() {
        if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
        if (th.joinable()) th.join();
        if (lfd >= 0) close(lfd);
        if (ctx) SSL_CTX_free(ctx);
    }
};

// Larger payloads get fewer frames, which bounds the batch: 1024 * 64 bytes is 64 KiB, 256 * 4096
// is 1 MiB and 32 * 65536 is 2 MiB of payload per pass.
int frames_for(size_t payload) { return payload <= 64 ? 1024 : payload <= 4096 ? 256 : 32; }

// Returns the connection even when connecting failed or the pump limit ran out, and null only when
// none could be made. The caller must check for CONN_CONNECTED and free the result.
conn *open_conn(uint16_t port) {
    conn *c = conn_new();
    if (!c || conn_connect(c, "127.0.0.1", std::to_string(port).c_str()) != 0) return c;
    for (int i = 0; i < 100000 && conn_state(c) == CONN_CONNECTING; i++)
        conn_pump(c);
    return c;
}

/* Pumps until one frame came; false when the connection ended. */
bool wait_frame(conn *c) {
    const uint8_t *f;
    size_t n;
    for (;;) {
        // Looks for a frame before checking the state, so frames that arrived before the
        // connection ended are still delivered.
        if (conn_next_frame(c, &f, &n)) return true;
        if (conn_state(c) != CONN_CONNECTED) return false;
        conn_pump(c);
    }
}

void BM_ConnSend(benchmark::State &state) {
    size_t payload = (size_t)state.range(0);
    int frames = frames_for(payload);
    ts::Bytes frame = ts::frame_build(7, ts::Bytes(payload, 0x61));
    Peer peer;
    peer.sink = true;
    peer.batch_bytes = frame.size() * (size_t)frames;
    conn *c = peer.start() ? open_conn(peer.port) : nullptr;
    if (!c || conn_state(c) != CONN_CONNECTED) {
        state.SkipWithError("no connection");
        conn_free(c);
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < frames;) {
            // Only an accepted frame advances i. On a refusal the pump gets a chance to move data
            // out, and the same frame is offered again.
            if (conn_send(c, frame.data(), frame.size()) == 0)
                i++;
            else
                conn_pump(c);
        }
        // The peer answers after reading the whole batch, so the time covers delivery and
        // decryption, not just queuing. Pumping here also sends whatever is still queued.
        if (!wait_frame(c)) {
            state.SkipWithError("connection ended");
            break;
        }
    }
    conn_free(c);
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * frames * (int64_t)frame.size());
}

void BM_RawSslSend(benchmark::State &state) {
    size_t payload = (size_t)state.range(0);
    int frames = frames_for(payload);
    ts::Bytes frame = ts::frame_build(7, ts::Bytes(payload, 0x61));
    Peer peer;
    peer.sink = true;
    peer.batch_bytes = frame.size() * (size_t)frames;
    ts::RogueClient rc;
    if (!peer.start() || !rc.connect(peer.port)) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < frames; i++)
            if (!rc.send_raw(frame)) state.SkipWithError("write failed");
        // Waits for the same acknowledgement as BM_ConnSend, so both loops measure the same round
        // trip.
        if (rc.discard_frames(1) != 1) {
            state.SkipWithError("no acknowledgement");
            break;
        }
    }
    rc.close();
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * frames * (int64_t)frame.size());
}

void BM_ConnReceive(benchmark::State &state) {
    size_t payload = (size_t)state.range(0);
    int frames = frames_for(payload);
    ts::Bytes frame = ts::frame_build(139, ts::Bytes(payload, 0x62));
    Peer peer;
    peer.sink = false;
    for (int i = 0; i < frames; i++)
        peer.batch.insert(peer.batch.end(), frame.begin(), frame.end());
    conn *c = peer.start() ? open_conn(peer.port) : nullptr;
    if (!c || conn_state(c) != CONN_CONNECTED) {
        state.SkipWithError("no connection");
        conn_free(c);
        return;
    }
    ts::Bytes request = ts::frame_build(65, ts::Bytes());
    for (auto _ : state) {
        // One request makes the source send its whole batch, so exactly this many frames are due
        // before the next request.
        if (conn_send(c, request.data(), request.size()) != 0) state.SkipWithError("send refused");
        for (int i = 0; i < frames; i++)
            if (!wait_frame(c)) {
                state.SkipWithError("connection ended");
                break;
            }
    }
    conn_free(c);
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * frames * (int64_t)frame.size());
}

void BM_RawSslReceive(benchmark::State &state) {
    size_t payload = (size_t)state.range(0);
    int frames = frames_for(payload);
    ts::Bytes frame = ts::frame_build(139, ts::Bytes(payload, 0x62));
    Peer peer;
    peer.sink = false;
    for (int i = 0; i < frames; i++)
        peer.batch.insert(peer.batch.end(), frame.begin(), frame.end());
    ts::RogueClient rc;
    if (!peer.start() || !rc.connect(peer.port)) {
        state.SkipWithError("no connection");
        return;
    }
    ts::Bytes request = ts::frame_build(65, ts::Bytes());
    for (auto _ : state) {
        // Sends the same request as BM_ConnReceive and counts the same number of frames, here
        // through the plain client.
        if (!rc.send_raw(request) || rc.discard_frames(frames) != frames) {
            state.SkipWithError("read failed");
            break;
        }
    }
    rc.close();
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * frames * (int64_t)frame.size());
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For 50 values this takes index 25, the 26th smallest, without averaging the middle two. An
    // empty list gives 0.
    return v.empty() ? 0 : v[v.size() / 2];
}

/* Median of 50 sign-ins (new session to state 4, the password key derived
 * inside) against 50 times crypto_password_key plus one raw TLS 1.3
 * handshake with the same server. */
void BM_ConnectToSignedIn(benchmark::State &state) {
    const int runs = 50;
    ts::Server server;
    char dir[] = "/tmp/kestrune-bench-XXXXXX";
    device_keys *keys = devkeys_new();
    if (!server.start() || !mkdtemp(dir) || !keys || devkeys_generate(nullptr, keys) != 0) {
        state.SkipWithError("set-up failed");
        devkeys_free(keys);
        return;
    }
    std::string pin = std::string(dir) + "/pin", port = std::to_string(server.port());
    kestrune_cs_params p{};
    // The parameters hold bare pointers into port and pin, so those strings must stay alive and
    // unchanged through the last run.
    p.host = "127.0.0.1";
    p.port = port.c_str();
    p.user_name = "bench";
    p.password = "bench password";
    p.keys = keys;
    p.pin_file = pin.c_str();
    // Makes one session from p as it stands at the call, steps it until it reaches the wanted or a
    // final state, and returns that state. The sleep between steps avoids a busy loop and adds
    // some waiting to the measured time.
    auto run = [&](uint32_t until) {
        cs_session *s = kestrune_cs_new(&p);
        while (s && kestrune_cs_state(s) != until && !kestrune_cs_is_final(kestrune_cs_state(s))) {
            kestrune_cs_step(s);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        uint32_t st = kestrune_cs_state(s);
        kestrune_cs_free(s);
        return st;
    };
    // The first run creates the account that the timed runs sign in to; the flag is then cleared,
    // and run sees the change because it captures p by reference.
    p.create_account = 1;
    bool ok = run(CS_STATE_CREATED) == CS_STATE_CREATED;
    p.create_account = 0;
    std::vector<double> engine, reference;
    for (auto _ : state) {
        for (int i = 0; i < runs && ok; i++) {
            auto t0 = std::chrono::steady_clock::now();
            ok = run(CS_STATE_SIGNED_IN) == CS_STATE_SIGNED_IN;
            engine.push_back(ms_since(t0));
            // The reference is timed right after each engine run, so a change in machine load
            // tends to affect both series alike.
            t0 = std::chrono::steady_clock::now();
            uint8_t key[32];
            ts::RogueClient rc;
            // Once a run has failed, the short circuit skips this work and the loop ends, after
            // which the benchmark is reported as failed.
            ok = ok && crypto_password_key(p.password, p.user_name, key) == 0 && rc.connect(server.port());
            reference.push_back(ms_since(t0));
            rc.close();
        }
    }
    if (!ok) state.SkipWithError("a sign-in failed");
    state.counters["engine_median_ms"] = median(engine);
    state.counters["reference_median_ms"] = median(reference);
    // This is the difference of the two medians, not the median of the pairwise differences.
    state.counters["overhead_ms"] = median(engine) - median(reference);
    devkeys_free(keys);
    server.stop();
    std::string cmd = std::string("rm -rf '") + dir + "'";
    (void)!system(cmd.c_str());
}

}  // namespace

// The peer works on its own thread and the client waits for it, so wall time is measured instead
// of this thread's CPU time.
BENCHMARK(BM_ConnSend)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_RawSslSend)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_ConnReceive)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_RawSslReceive)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
// One iteration is enough because the function repeats the sign-in 50 times itself and reports its
// own counters.
BENCHMARK(BM_ConnectToSignedIn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
