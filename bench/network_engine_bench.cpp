/* The network engine and server side over loopback, each against its
 * reference in the same run:
 *  - engine messages per second one way (64 B, 1 KiB, 64 KiB; compression
 *    0, 1, 2; TLS) against a plain blocking loop of the same 8-byte-framed
 *    payloads;
 *  - TLS accepts per second of our accept loop against openssl s_server
 *    with the same certificate, both driven by "openssl s_time -new";
 *  - mock HTTP server requests per second (one connection each) against
 *    python3's http.server with the same client. */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "q_mock_server.h"
#include "q_network_engine.h"
#include "q_network_listen.h"

namespace {

/* ---- helpers ---- */

using benchutil::read_all;
using benchutil::run;
using benchutil::spawn;
using benchutil::stop;
using benchutil::TlsKeys;
TlsKeys &keys() { return benchutil::tls_keys(); }

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, (struct sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&a, sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

/* Compressible text of n bytes. */
std::string payload(size_t n) {
    static const char words[] = "the quick brown fox jumps over the lazy dog while engines count frames ";
    std::string s;
    while (s.size() < n)
        s += words;
    s.resize(n);
    return s;
}

size_t batch_of(size_t size) {
    size_t n = (16u << 20) / size;
    return n < 64 ? 64 : n > 16384 ? 16384 : n;
}

/* ---- engine against a plain framed loop ---- */

/* Two engine records over loopback TCP (TLS when asked). */
struct EnginePair {
    NETWORK *a = nullptr, *b = nullptr;
    EnginePair(bool tls) {
        NETWORK *l = nullptr;
        if (!netw_make_listening(&l, "127.0.0.1", "0", 4, 1)) return;
        if (tls) netw_set_crypto(l, keys().key.c_str(), keys().cert.c_str());
        std::string port = l->link.port;
        std::thread th([&] { b = netw_accept_from_ex(l, (size_t)-1, (size_t)-1, 5000, nullptr); });
        bool ok = netw_connect(&a, "127.0.0.1", port.c_str(), 1);
        if (ok && tls) ok = netw_ssl_start_client(a) && netw_ssl_set_verify(a, 0) && netw_ssl_do_handshake(a, nullptr);
        th.join();
        netw_close(&l);
        if (!ok && a) netw_close(&a);
        if (a && b) {
            netw_start_thr_engine(a);
            netw_start_thr_engine(b);
        }
    }
    ~EnginePair() {
        if (a) netw_close(&a);
        if (b) netw_close(&b);
    }
};

void BM_EngineOneWay(benchmark::State &state) {
    /* Every received message is a fresh heap block freed by another thread;
     * with glibc's default trim threshold the heap shrinks and grows again
     * around each 64 KiB message, which measures the allocator's page
     * faults rather than the engine (the note gives both figures). */
    if (!getenv("KESTRUNE_BENCH_DEFAULT_MALLOC")) mallopt(M_TRIM_THRESHOLD, 64 << 20);
    size_t size = (size_t)state.range(0);
    int compression = (int)state.range(1);
    bool tls = state.range(2) != 0;
    set_log_verbosity(LOG_OFF);
    EnginePair pair(tls);
    if (!pair.a || !pair.b) {
        state.SkipWithError("no connection");
        return;
    }
    netw_set_compression_mode(pair.a, compression);
    Q_STR *model = nullptr;
    std::string text = payload(size);
    char_to_qstr_ex(text.data(), text.size(), &model);
    size_t batch = batch_of(size);
    for (auto _ : state) {
        for (size_t i = 0; i < batch; i++)
            netw_add_msg(pair.a, qstrdup(model));
        for (size_t got = 0; got < batch;) {
            /* Poll without sleeping: a sleep costs the timer slack. */
            Q_STR *m = netw_get_msg(pair.b);
            for (int spins = 0; !m && spins < 5000000; spins++) {
                /* Back off a little: hammering the queue lock slows the
                 * receive thread that fills it. */
                for (int p = 0; p < 200; p++)
                    __builtin_ia32_pause();
                m = netw_get_msg(pair.b);
            }
            if (!m) {
                state.SkipWithError("message lost");
                break;
            }
            got++;
            free_qstr(&m);
        }
    }
    free_qstr(&model);
    state.SetItemsProcessed((int64_t)(state.iterations() * batch));
    state.SetBytesProcessed((int64_t)(state.iterations() * batch * size));
}
BENCHMARK(BM_EngineOneWay)
    ->ArgNames({"size", "compression", "tls"})
    ->Args({64, 0, 0})
    ->Args({1024, 0, 0})
    ->Args({65536, 0, 0})
    ->Args({1024, 1, 0})
    ->Args({65536, 1, 0})
    ->Args({1024, 2, 0})
    ->Args({65536, 2, 0})
    ->Args({64, 0, 1})
    ->Args({1024, 0, 1})
    ->Args({65536, 0, 1})
    ->UseRealTime()
    ->MinTime(1.0);

bool read_exact(int fd, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

/* The reference: a sender thread writing each 8-byte-framed payload with
 * one send, a receiver reading header and payload with blocking reads. */
void BM_PlainFramedLoop(benchmark::State &state) {
    size_t size = (size_t)state.range(0);
    int port = 0;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, (struct sockaddr *)&a, sizeof(a));
    listen(l, 4);
    socklen_t len = sizeof(a);
    getsockname(l, (struct sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
    int tx = connect_to(port);
    int rx = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    std::string text = payload(size);
    size_t batch = batch_of(size);
    std::vector<char> in(size + 8);
    for (auto _ : state) {
        std::thread sender([&] {
            std::vector<char> frame(size + 8);
            for (size_t i = 0; i < batch; i++) {
                uint32_t st = htonl(64), ln = htonl((uint32_t)size);
                memcpy(frame.data(), &st, 4);
                memcpy(frame.data() + 4, &ln, 4);
                memcpy(frame.data() + 8, text.data(), size);
                size_t done = 0;
                while (done < frame.size()) {
                    ssize_t r = send(tx, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
                    if (r <= 0) return;
                    done += (size_t)r;
                }
            }
        });
        for (size_t i = 0; i < batch; i++) {
            if (!read_exact(rx, in.data(), 8) || !read_exact(rx, in.data() + 8, size)) {
                state.SkipWithError("read failed");
                break;
            }
        }
        sender.join();
    }
    close(tx);
    close(rx);
    state.SetItemsProcessed((int64_t)(state.iterations() * batch));
    state.SetBytesProcessed((int64_t)(state.iterations() * batch * size));
}
BENCHMARK(BM_PlainFramedLoop)->ArgNames({"size"})->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime()->MinTime(1.0);

/* ---- TLS accepts: ours against s_server, both under s_time -new ---- */

double s_time_rate(int port) {
    const int seconds = 3;
    std::string out = keys().dir + "/s_time.out";
    run({"/usr/bin/openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new", "-time",
         std::to_string(seconds)},
        out);
    std::string text = read_all(out);
    size_t at = text.find(" connections in ");
    if (at == std::string::npos) return -1;
    size_t start = text.rfind('\n', at);
    return atof(text.c_str() + (start == std::string::npos ? 0 : start + 1)) / seconds;
}

void BM_TlsAcceptsOurs(benchmark::State &state) {
    set_log_verbosity(LOG_OFF);
    NETWORK *l = nullptr;
    if (!netw_make_listening(&l, "127.0.0.1", "0", 64, 1) ||
        !netw_set_crypto(l, keys().key.c_str(), keys().cert.c_str())) {
        state.SkipWithError("no listener");
        return;
    }
    int port = atoi(l->link.port);
    std::atomic<bool> done{false};
    std::thread server([&] {
        while (!done) {
            NETWORK *n = netw_accept_from_ex(l, 4, 4, 200, nullptr);
            if (n) netw_close(&n);
        }
    });
    double rate = 0;
    for (auto _ : state)
        rate = s_time_rate(port);
    done = true;
    server.join();
    netw_close(&l);
    state.counters["accepts_per_s"] = rate;
}
BENCHMARK(BM_TlsAcceptsOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TlsAcceptsOpensslSServer(benchmark::State &state) {
    int port = free_port();
    /* s_server ends at the end of its input: keep a pipe open on it. */
    int in_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    pid_t pid = spawn({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                       keys().cert, "-key", keys().key},
                      keys().dir + "/s_server.out", in_pipe[0]);
    close(in_pipe[0]);
    for (int i = 0; i < 500 && read_all(keys().dir + "/s_server.out").find("ACCEPT") == std::string::npos; i++)
        usleep(10000);
    double rate = 0;
    for (auto _ : state)
        rate = s_time_rate(port);
    stop(pid);
    close(in_pipe[1]);
    state.counters["accepts_per_s"] = rate;
}
BENCHMARK(BM_TlsAcceptsOpensslSServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

/* ---- mock server against python3 http.server ---- */

/* One GET per connection, reading the answer to its end. */
bool one_request(int port, const std::string &path) {
    int s = connect_to(port);
    if (s < 0) return false;
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    bool ok = send(s, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size();
    char buf[4096];
    size_t total = 0;
    ssize_t r;
    while (ok && (r = recv(s, buf, sizeof(buf), 0)) > 0)
        total += (size_t)r;
    close(s);
    return ok && total > 0;
}

void answer_hello(Q_MOCK_REQUEST *, Q_MOCK_RESPONSE *resp, void *) {
    resp->status = 200;
    resp->body = char_to_qstr("hello\n");
}

void BM_MockServerRequests(benchmark::State &state) {
    set_log_verbosity(LOG_OFF);
    Q_MOCK_SERVER *server = q_mock_server_start(0, answer_hello, nullptr);
    if (!server) {
        state.SkipWithError("no server");
        return;
    }
    std::thread runner([server] { q_mock_server_run(server); });
    for (auto _ : state)
        if (!one_request(server->port, "/hello")) state.SkipWithError("request failed");
    q_mock_server_stop(server);
    runner.join();
    q_mock_server_free(&server);
    state.counters["requests_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MockServerRequests)->UseRealTime()->MinTime(2.0);

void BM_PythonHttpServerRequests(benchmark::State &state) {
    int port = free_port();
    std::string dir = keys().dir;
    run({"/bin/sh", "-c", "printf 'hello\\n' > \"$0\"/hello", dir});
    pid_t pid = spawn(
        {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, std::to_string(port)},
        "/dev/null");
    for (int i = 0; i < 500; i++) {
        int s = connect_to(port);
        if (s >= 0) {
            close(s);
            break;
        }
        usleep(10000);
    }
    for (auto _ : state)
        if (!one_request(port, "/hello")) state.SkipWithError("request failed");
    stop(pid);
    state.counters["requests_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PythonHttpServerRequests)->UseRealTime()->MinTime(2.0);

}  // namespace
