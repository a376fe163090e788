/* The protocol test server under load: frames 7 of 1 KiB relayed as 137 to
 * the two devices of a conversation (with the 136 to the sender), against a
 * plain OpenSSL echo of the same frames over loopback TLS 1.3, in the same
 * run (the server should keep half the echo's rate so that it never
 * dominates an engine benchmark), and against plain OpenSSL writing each
 * frame to the same two readers (the raw cost of the server's traffic). */
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "crypto_core.h"
#include "rogue_client.h"
#include "test_server.h"
#include "test_server_internal.h"

namespace {

const int kBatch = 32;
const size_t kContent = 1024 - 80; /* a 1 KiB envelope */

/* A blocking echo server on plain OpenSSL: what arrives on the first
 * connection goes back to it and, with fan_out, to a second connection too. */
struct Echo {
    int lfd = -1;
    uint16_t port = 0;
    bool fan_out = false;
    std::thread th;
    SSL_CTX *ctx = nullptr;

    SSL *accept_one() {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return nullptr;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            return nullptr;
        }
        return ssl;
    }
    static void drop(SSL *ssl) {
        if (!ssl) return;
        int fd = SSL_get_fd(ssl);
        SSL_free(ssl);
        close(fd);
    }
    bool start(bool two) {
        fan_out = two;
        ctx = ts::make_server_ctx(false);
        if (ctx) SSL_CTX_set_read_ahead(ctx, 0); /* OpenSSL's default */
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (!ctx || lfd < 0 || bind(lfd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(lfd, 4) != 0 ||
            getsockname(lfd, (struct sockaddr *)&a, &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        th = std::thread([this] {
            SSL *in = accept_one();
            SSL *other = fan_out && in ? accept_one() : nullptr;
            if (in && (!fan_out || other)) {
                char buf[65536];
                for (;;) {
                    int n = SSL_read(in, buf, sizeof(buf));
                    if (n <= 0 || SSL_write(in, buf, n) <= 0 || (other && SSL_write(other, buf, n) <= 0)) break;
                }
            }
            drop(in);
            drop(other);
        });
        return true;
    }
    ~Echo() {
        if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
        if (th.joinable()) th.join();
        if (lfd >= 0) close(lfd);
        if (ctx) SSL_CTX_free(ctx);
    }
};

ts::Bytes echo_batch() {
    ts::Bytes one = ts::frame_build(7, ts::Writer().put(20, ts::Bytes(1024, 0x61)).bytes());
    ts::Bytes batch;
    for (int i = 0; i < kBatch; i++)
        batch.insert(batch.end(), one.begin(), one.end());
    return batch;
}

/* The same frames through plain OpenSSL to two readers: the sender gets
 * its copy back, a second connection another. */
void BM_OpenSslFanOut1KiBToTwo(benchmark::State &state) {
    Echo echo;
    ts::RogueClient ra, rb;
    if (!echo.start(true) || !ra.connect(echo.port) || !rb.connect(echo.port)) {
        state.SkipWithError("fan-out server did not start");
        return;
    }
    ts::Bytes batch = echo_batch();
    bool ok = ra.send_raw(batch);
    for (auto _ : state) {
        if (!ok || !ra.send_raw(batch) || ra.discard_frames(kBatch) != kBatch || rb.discard_frames(kBatch) != kBatch) {
            state.SkipWithError("fan-out write or read failed");
            return;
        }
    }
    ra.discard_frames(kBatch);
    rb.discard_frames(kBatch);
    ra.close();
    rb.close();
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_OpenSslEcho1KiB(benchmark::State &state) {
    Echo echo;
    ts::RogueClient rc;
    if (!echo.start(false) || !rc.connect(echo.port)) {
        state.SkipWithError("echo server did not start");
        return;
    }
    ts::Bytes batch = echo_batch();
    /* Two batches in flight: the next is written before the last is read. */
    bool ok = rc.send_raw(batch);
    for (auto _ : state) {
        if (!ok || !rc.send_raw(batch) || rc.discard_frames(kBatch) != kBatch) {
            state.SkipWithError("echo write or read failed");
            return;
        }
    }
    rc.discard_frames(kBatch);
    rc.close();
    state.SetItemsProcessed(state.iterations() * kBatch);
}

/* CPU seconds used so far by the test server's thread (named kestrune-tsrv). */
double server_cpu_seconds() {
    DIR *d = opendir("/proc/self/task");
    double total = 0;
    if (!d) return 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        FILE *f = fopen((base + "/comm").c_str(), "re");
        char comm[32] = {0};
        bool ours = f && fgets(comm, sizeof(comm), f) && strncmp(comm, "kestrune-tsrv", 13) == 0;
        if (f) fclose(f);
        if (!ours) continue;
        f = fopen((base + "/stat").c_str(), "re");
        char line[1024] = {0};
        if (f && fgets(line, sizeof(line), f)) {
            const char *p = strrchr(line, ')');
            unsigned long utime = 0, stime = 0;
            if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
                total += (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
        }
        if (f) fclose(f);
    }
    closedir(d);
    return total;
}

void BM_TestServerRelay1KiBToTwoDevices(benchmark::State &state) {
    ts::Server srv;
    ts::Options opt;
    opt.record_received = false;
    ts::DeviceIdentity a, b;
    ts::RogueClient ra, rb;
    if (!srv.start(opt) || !ts::DeviceIdentity::make("alice", &a) || !ts::DeviceIdentity::make("bob", &b) ||
        !ra.connect(srv.port()) || !ra.hello() || ra.register_device(a) != 0 || ra.sign_in(&a) != 0 ||
        !rb.connect(srv.port()) || !rb.hello() || rb.register_device(b) != 0 || rb.sign_in(&b) != 0) {
        state.SkipWithError("test server set-up failed");
        return;
    }
    ts::Bytes conv(16, 1), key(32, 2);
    ra.send_frame(24, ts::member_keys(conv, key, {ts::key_member(a, {&a}), ts::key_member(b, {&b})}));
    ts::Frame f;
    if (!ra.wait_frame(151, &f) || !rb.wait_frame(151, &f)) {
        state.SkipWithError("no conversation");
        return;
    }
    /* One 1 KiB conversation-key envelope; each copy gets its own message
     * id and salt (a counter: unique, and the server never opens it). */
    ts::Bytes one =
        ts::frame_build(7, ts::message_frame(ts::conv_envelope(conv, a.user_id, 1, key, ts::Bytes(kContent, 0x61))));
    const size_t env_at = ts::TS_HEADER_LEN + 5;
    ts::Bytes batch;
    for (int i = 0; i < kBatch; i++)
        batch.insert(batch.end(), one.begin(), one.end());
    uint64_t id = 1;
    auto send_batch = [&] {
        for (int i = 0; i < kBatch; i++, id++) {
            uint8_t *env = batch.data() + (size_t)i * one.size() + env_at;
            ts::put_be64(env + 32, id);
            ts::put_be64(env + 48, id);
            ts::put_be64(env + 56, ~id);
        }
        return ra.send_raw(batch);
    };
    /* Two batches in flight, as for the echo. The sender gets 136 and 137
     * for each frame, the peer 137. */
    bool ok = send_batch();
    double cpu0 = server_cpu_seconds();
    for (auto _ : state) {
        if (!ok || !send_batch() || ra.discard_frames(2 * kBatch) != 2 * kBatch ||
            rb.discard_frames(kBatch) != kBatch) {
            state.SkipWithError("write or read failed");
            return;
        }
    }
    ra.discard_frames(2 * kBatch);
    rb.discard_frames(kBatch);
    /* The server thread's own CPU time per frame 7, in microseconds. */
    state.counters["server_us_per_frame"] =
        (server_cpu_seconds() - cpu0) * 1e6 / (double)(state.iterations() * kBatch + kBatch);
    state.SetItemsProcessed(state.iterations() * kBatch);
    ra.close();
    rb.close();
    srv.stop();
    if (!srv.invariant_report().empty()) state.SkipWithError("invariant broken");
}

}  // namespace

BENCHMARK(BM_OpenSslEcho1KiB)->UseRealTime();
BENCHMARK(BM_OpenSslFanOut1KiBToTwo)->UseRealTime();
BENCHMARK(BM_TestServerRelay1KiBToTwoDevices)->UseRealTime();
