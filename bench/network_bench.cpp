/* TLS over loopback: bulk transfer in 16 KiB writes (ours against plain
 * OpenSSL calls) and full handshakes per second (ours against
 * "openssl s_time -new" on the same s_server). */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "bench_support.h"
#include "q_network.h"

namespace {

// Pairs of benchmarks time the same TLS work done two ways, so the figures compare within one run.
// The bulk pair each push data into a Sink, whose thread decrypts and drops it. The handshake pair
// each start their own SServer child process and count completed connections. Both helpers are
// ready to be connected to once constructed and clean up on scope exit, so each benchmark declares
// its helper before opening a connection.
const size_t kChunk = 16384;
// 64 MiB is 67108864 bytes, so one iteration makes 4096 writes of kChunk. 16384 bytes is also the
// largest plaintext a TLS record may carry, so a write fits in one record.
const size_t kTransfer = 64u << 20; /* bytes per iteration */

using benchutil::read_all;
using benchutil::run;
using benchutil::TlsKeys;
TlsKeys &keys() { return benchutil::tls_keys(); }

// The address is zeroed, so the bind asks for port 0 and the kernel picks a free one; getsockname
// then reads back which. Once listening, the kernel queues connections, so a client may connect
// before anyone calls accept. The caller owns the returned socket.
int listen_any(int *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr *)&a, sizeof(a));
    listen(s, 16);
    socklen_t len = sizeof(a);
    getsockname(s, (struct sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return s;
}

/* A plain OpenSSL TLS 1.3 receiver that reads and drops everything of one
 * connection; the same for both senders. */
struct Sink {
    SSL_CTX *ctx = nullptr;
    int listener = -1, port = 0;
    std::thread th;
    std::atomic<size_t> received{0};
    Sink() {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_use_certificate_file(ctx, keys().cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, keys().key.c_str(), SSL_FILETYPE_PEM);
        listener = listen_any(&port);
        // Started last, since the thread uses ctx and listener. The server handshake needs its own
        // thread because the client side blocks in its handshake at the same time.
        th = std::thread([this] {
            int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            SSL *ssl = SSL_new(ctx);
            SSL_set_fd(ssl, s);
            if (SSL_accept(ssl) == 1) {
                std::vector<char> buf(65536);
                int r;
                // Zero means the peer closed and a negative value an error; either ends the loop
                // and lets the thread finish.
                while ((r = SSL_read(ssl, buf.data(), (int)buf.size())) > 0)
                    received += (size_t)r;
            }
            SSL_free(ssl);
            close(s);
        });
    }
    ~Sink() {
        // Waits for the thread to see the end of its connection, so the sender must have closed
        // its side first. The listener and context are released only after that because the thread
        // uses them.
        th.join();
        close(listener);
        SSL_CTX_free(ctx);
    }
};

void BM_TlsBulkOurs(benchmark::State &state) {
    Sink sink;
    NETWORK *n = nullptr;
    if (!netw_connect(&n, "127.0.0.1", std::to_string(sink.port).c_str(), 1) || !netw_ssl_start_client(n) ||
        !netw_ssl_set_verify(n, 0) || !netw_ssl_set_versions(n, 0x0304, 0x0304) || !netw_ssl_do_handshake(n, nullptr)) {
        state.SkipWithError("TLS set-up failed");
        if (n) netw_close(&n);
        return;
    }
    std::vector<char> chunk(kChunk, 'b');
    for (auto _ : state) {
        for (size_t sent = 0; sent < kTransfer; sent += kChunk)
            if (send_ssl_data(n, chunk.data(), kChunk) != (int64_t)kChunk) {
                state.SkipWithError("send failed");
                break;
            }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTransfer);
    netw_close(&n);
}
// Wall time is used because the receiver works in another thread and the sender may block on a
// full socket, neither of which shows in the sender's CPU time.
BENCHMARK(BM_TlsBulkOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_TlsBulkPlainOpenSSL(benchmark::State &state) {
    Sink sink;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)sink.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, (struct sockaddr *)&a, sizeof(a));
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    if (SSL_connect(ssl) != 1) {
        state.SkipWithError("TLS set-up failed");
    } else {
        std::vector<char> chunk(kChunk, 'b');
        for (auto _ : state) {
            for (size_t sent = 0; sent < kTransfer; sent += kChunk)
                if (SSL_write(ssl, chunk.data(), (int)kChunk) != (int)kChunk) {
                    state.SkipWithError("write failed");
                    break;
                }
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTransfer);
        // Sends the close notification, which makes the SSL_read in Sink return 0 and its thread
        // end.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(s);
}
BENCHMARK(BM_TlsBulkPlainOpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

/* openssl s_server on a fresh port, stopped on scope exit. */
struct SServer {
    pid_t pid = -1;
    int port = 0;
    int in_pipe[2] = {-1, -1};
    SServer() {
        int l = listen_any(&port);
        // Only the port number is wanted here; the socket must be closed so that s_server can bind
        // the same port.
        close(l);
        if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
        std::string out = keys().dir + "/s_server.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The duplicate on descriptor 0 loses close-on-exec, while both original pipe ends keep
        // it. The child therefore holds no write end, and the parent's in_pipe[1] alone keeps its
        // input open.
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string acc = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept",  acc,      "-cert",
                                         keys().cert,        "-key",     keys().key, "-tls1_3"};
        std::vector<char *> args;
        // Iterates by reference so that the pointers refer to the strings held in argv, which must
        // outlive the spawn call.
        for (const std::string &x : argv)
            args.push_back(const_cast<char *>(x.c_str()));
        args.push_back(nullptr);
        // A failed spawn leaves pid unspecified, so it is reset to -1 for the destructor to test.
        if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in_pipe[0]);
        // Polls the output for the line s_server prints once it is listening: 500 sleeps of 10 ms,
        // about 5 seconds at most.
        for (int i = 0; i < 500 && read_all(out).find("ACCEPT") == std::string::npos; i++)
            usleep(10000);
        unlink(out.c_str());
    }
    ~SServer() {
        close(in_pipe[1]);
        // The guard matters: kill with -1 would signal every process the user may signal. The wait
        // reaps the child so that no zombie remains.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

void BM_HandshakesOurs(benchmark::State &state) {
    SServer server;
    std::string port = std::to_string(server.port);
    for (auto _ : state) {
        NETWORK *n = nullptr;
        bool ok = netw_connect(&n, "127.0.0.1", port.c_str(), 1) && netw_ssl_start_client(n) &&
                  netw_ssl_set_verify(n, 0) && netw_ssl_do_handshake(n, nullptr);
        // Closes before looking at ok, so a connection whose handshake failed is released too. The
        // TCP connect and this close are part of the timed work.
        if (n) netw_close(&n);
        if (!ok) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.counters["handshakes_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakesOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_HandshakesOpensslSTime(benchmark::State &state) {
    SServer server;
    std::string out = keys().dir + "/s_time.out";
    const int seconds = 3;
    double conns = 0, ran = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        run({"/usr/bin/openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(server.port), "-new", "-time",
             std::to_string(seconds)},
            out);
        std::string text = read_all(out);
        size_t at = text.find(" connections in ");
        if (at == std::string::npos) {
            state.SkipWithError("s_time printed no count");
            break;
        }
        // Steps back to the start of the line holding the count. For a line "900 connections in
        // ...", atof starts at the 9 and stops at the space, giving 900. With no earlier newline
        // the count is at offset 0.
        size_t start = text.rfind('\n', at);
        conns = atof(text.c_str() + (start == std::string::npos ? 0 : start + 1));
        /* Divide by the time s_time actually ran, not its nominal time: it
         * finishes its last handshake and prints only whole real seconds. */
        ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // With 900 connections in 3.6 seconds this reports 250 per second, where the nominal 3 would
    // give 300. If no count was found, ran is still 0 and the nominal time avoids a division by
    // zero.
    state.counters["handshakes_per_s"] = conns / (ran > 0 ? ran : seconds);
    state.counters["seconds_run"] = ran;
}
// One iteration is enough, as s_time itself repeats handshakes for the whole period; a further one
// would overwrite conns and ran rather than add to them.
BENCHMARK(BM_HandshakesOpensslSTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
