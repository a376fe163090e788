/* Web clients, each against its reference in the same run:
 *  - WebSocket 64-byte echo round trips against a python3-websockets server:
 *    ours against python3-websockets' own client;
 *  - q_ws_apply_mask against memcpy of the same bytes;
 *  - _q_http_inflate of a gzip body inflating to 32 MiB against one plain
 *    zlib inflate into a buffer of the right size;
 *  - SSE events per second from a pre-built finite stream served on
 *    loopback: ours against "curl -N" reading the same stream. */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "q_network_http.h"
#include "q_network_sse.h"
#include "q_network_ws.h"

namespace {

// Monotonic, so a change to the wall clock during a run cannot distort a difference between two
// readings.
double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string tmp_dir() {
    static std::string dir;
    if (dir.empty()) {
        // mkdtemp replaces the X's in place, so the template must be a writable array, and
        // afterwards it holds the directory's name. If that fails, the files go straight into
        // /tmp.
        char t[] = "/tmp/web_bench.XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
    }
    return dir;
}

void write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "we");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

using benchutil::spawn;
using benchutil::wait_exit;
std::string read_text(const std::string &path) { return benchutil::read_all(path); }

/* ---- WebSocket echo -------------------------------------------------------- */

const char *ECHO = R"PY(
import asyncio, websockets
async def h(ws, path=None):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(h, "127.0.0.1", 0) as s:
        print("PORT", s.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Takes the port and the number of round trips as arguments. It times itself, after connecting and
// 100 warm-up round trips, and prints only the elapsed seconds, which the benchmark parses with
// atof.
const char *PY_CLIENT = R"PY(
import asyncio, sys, time, websockets
async def main():
    n = int(sys.argv[2])
    async with websockets.connect("ws://127.0.0.1:" + sys.argv[1] + "/") as ws:
        msg = b"x" * 64
        for _ in range(100):
            await ws.send(msg); await ws.recv()
        t0 = time.perf_counter()
        for _ in range(n):
            await ws.send(msg); await ws.recv()
        print(time.perf_counter() - t0, flush=True)
asyncio.run(main())
)PY";

// Runs the Python echo script as a child process for as long as the object lives. The script binds
// port 0, so the kernel picks a free port and the script's output file is the only way to learn
// it.
struct EchoServer {
    pid_t pid = -1;
    std::string port;
    EchoServer() {
        std::string script = tmp_dir() + "/echo.py", out = tmp_dir() + "/echo.out";
        write_text(script, ECHO);
        pid = spawn({"/usr/bin/python3", script}, out);
        // Polls every 10 ms, at most 500 times, so start-up gets about 5 seconds; after that the
        // port stays empty and clients have nothing to connect to.
        for (int i = 0; i < 500 && port.empty(); i++) {
            usleep(10000);
            std::string t = read_text(out);
            size_t at = t.find("PORT ");
            // Waits for the newline as well, because the file may be read while the line is half
            // written. For "PORT 43817" and a newline, at is 0 and the newline is at 10, so 10 - 0
            // - 5 = 5 characters are taken.
            if (at != std::string::npos && t.find('\n', at) != std::string::npos)
                port = t.substr(at + 5, t.find('\n', at) - at - 5);
        }
    }
    ~EchoServer() {
        // The guard matters: kill with -1 would signal every process this user may signal, and 0
        // the whole process group.
        if (pid > 0) {
            kill(pid, SIGTERM);
            wait_exit(pid);
        }
    }
};

// Started by whichever benchmark asks first, shared by both echo benchmarks and stopped when the
// program exits.
EchoServer &echo_server() {
    static EchoServer s;
    return s;
}

// One iteration is a block of this many round trips, so the two clock readings around it weigh
// next to nothing. The Python client gets the same count.
const int kRoundTrips = 5000;

void BM_WsEcho64_Ours(benchmark::State &state) {
    // The connection is made once, before any timing, just as the Python client leaves its own
    // connect out of its figure.
    Q_WS_CONN *c = q_ws_connect("127.0.0.1", echo_server().port.c_str(), "/", 0);
    if (!c) {
        state.SkipWithError("connect failed");
        return;
    }
    char msg[64];
    memset(msg, 'x', sizeof msg);
    for (auto _ : state) {
        double t0 = now_s();
        for (int i = 0; i < kRoundTrips; i++) {
            Q_WS_FRAME f;
            if (q_ws_send(c, msg, sizeof msg, Q_WS_OP_BINARY) != 0 || q_ws_recv(c, &f) != 0) {
                state.SkipWithError("echo failed");
                break;
            }
            // Each received frame's payload has to be released here, or every round trip would
            // leave one behind.
            free_qstr(&f.payload);
        }
        state.SetIterationTime(now_s() - t0);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kRoundTrips);
    q_ws_conn_free(&c);
}
BENCHMARK(BM_WsEcho64_Ours)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WsEcho64_PythonClient(benchmark::State &state) {
    std::string script = tmp_dir() + "/client.py", out = tmp_dir() + "/client.out";
    write_text(script, PY_CLIENT);
    for (auto _ : state) {
        pid_t pid = spawn({"/usr/bin/python3", script, echo_server().port, std::to_string(kRoundTrips)}, out);
        if (pid < 0 || wait_exit(pid) != 0) {
            state.SkipWithError("python client failed");
            break;
        }
        // Uses the time the script measured itself, so interpreter start, imports and the connect
        // are not charged to the Python client.
        state.SetIterationTime(atof(read_text(out).c_str()));
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kRoundTrips);
}
BENCHMARK(BM_WsEcho64_PythonClient)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

/* ---- masking --------------------------------------------------------------- */

void BM_WsApplyMask(benchmark::State &state) {
    std::vector<unsigned char> in((size_t)state.range(0), 0x5a), out(in.size());
    const unsigned char key[4] = {1, 2, 3, 4};
    for (auto _ : state) {
        q_ws_apply_mask(out.data(), in.data(), in.size(), key);
        benchmark::DoNotOptimize(out.data());
        // Together with DoNotOptimize this makes the compiler treat the output as read, so it
        // cannot drop the writes as unused.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
// 64 KiB and 1 MiB, the same sizes as the memcpy reference, so the rows pair up.
BENCHMARK(BM_WsApplyMask)->Arg(64 << 10)->Arg(1 << 20);

void BM_Memcpy(benchmark::State &state) {
    std::vector<unsigned char> in((size_t)state.range(0), 0x5a), out(in.size());
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20);

/* ---- inflate ----------------------------------------------------------------- */

const size_t kInflated = 32u << 20;

/* Text-like content (repeated words with counters) gzip-compressed. */
const std::string &gzip_body() {
    static std::string gz;
    if (gz.empty()) {
        std::string plain;
        plain.reserve(kInflated);
        for (unsigned i = 0; plain.size() < kInflated; i++)
            plain += "event " + std::to_string(i * 2654435761u % 100000) + " payload lorem ipsum dolor; ";
        // The loop stops at or just past 32 MiB; cutting the tail makes the inflated size exactly
        // kInflated, which the reference buffer and the byte counts rely on.
        plain.resize(kInflated);
        z_stream zs{};
        // Window bits 31 is 15 + 16: the largest window (32 KiB) with a gzip wrapper. Both inflate
        // benchmarks pass 31 too and must match it.
        deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        // The bound is large enough for the whole result, so a single deflate call with Z_FINISH
        // can complete; the string is then cut to the bytes really produced.
        gz.resize(deflateBound(&zs, plain.size()));
        zs.next_in = (Bytef *)plain.data();
        zs.avail_in = (uInt)plain.size();
        zs.next_out = (Bytef *)gz.data();
        zs.avail_out = (uInt)gz.size();
        deflate(&zs, Z_FINISH);
        gz.resize(zs.total_out);
        deflateEnd(&zs);
    }
    return gz;
}

void BM_HttpInflate(benchmark::State &state) {
    // Fetched before the loop, so building and compressing the text is never timed.
    const std::string &gz = gzip_body();
    for (auto _ : state) {
        Q_STR *out = nullptr;
        if (_q_http_inflate((const unsigned char *)gz.data(), gz.size(), 31, &out) != 0) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(out->data);
        free_qstr(&out);
    }
    // Counts inflated bytes, not compressed input, in both inflate benchmarks.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kInflated);
}
BENCHMARK(BM_HttpInflate)->Unit(benchmark::kMillisecond);

void BM_ZlibInflateReference(benchmark::State &state) {
    const std::string &gz = gzip_body();
    for (auto _ : state) {
        /* One plain inflate into a buffer of the known size, allocated per
         * run as ours allocates its result. */
        char *buf = (char *)malloc(kInflated + 1);
        z_stream zs{};
        inflateInit2(&zs, 31);
        zs.next_in = (Bytef *)gz.data();
        zs.avail_in = (uInt)gz.size();
        zs.next_out = (Bytef *)buf;
        // One byte more than the output needs: a complete inflate leaves avail_out at 1.
        zs.avail_out = (uInt)kInflated + 1;
        // Z_STREAM_END means the whole body came out in this one call and the gzip trailer's
        // checksum and length matched.
        if (inflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib failed");
        inflateEnd(&zs);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kInflated);
}
BENCHMARK(BM_ZlibInflateReference)->Unit(benchmark::kMillisecond);

/* ---- SSE ----------------------------------------------------------------------- */

const int kEvents = 200000;

/* Serves the pre-built stream to every connection, then closes it. */
class StreamServer {
public:
    // Everything the thread uses is set up before it starts, and body_ and listener_ stay
    // unchanged while it runs, so only stop_ needs to be atomic.
    StreamServer() {
        for (int i = 0; i < kEvents; i++)
            body_ += "id: " + std::to_string(i) + "\nevent: tick\ndata: payload number " + std::to_string(i) + "\n\n";
        // The header comes after the events because Content-Length needs their final size; it is
        // then put in front, so one send loop covers both.
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n";
        body_ = head + body_;
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, (struct sockaddr *)&a, sizeof a);
        listen(listener_, 8);
        socklen_t l = sizeof a;
        // The port was left at zero for the kernel to choose; this reads back the choice.
        getsockname(listener_, (struct sockaddr *)&a, &l);
        port_ = std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] {
            while (!stop_) {
                struct pollfd p = {listener_, POLLIN, 0};
                // The 100 ms timeout lets an idle thread notice stop_ soon; a blocking accept
                // could hold up the destructor's join for good.
                if (poll(&p, 1, 100) <= 0) continue;
                int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                char req[4096];
                // The request is read but not looked at, so any path gets the same stream.
                recv(c, req, sizeof req, 0);
                size_t off = 0;
                while (off < body_.size()) {
                    // send may take only part of the data, so off moves on by what was accepted.
                    // MSG_NOSIGNAL turns a client that left early into an error return instead of
                    // a SIGPIPE that would end the process.
                    ssize_t n = send(c, body_.data() + off, body_.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    off += (size_t)n;
                }
                shutdown(c, SHUT_WR);
                close(c);
            }
        });
    }
    // The order matters: the listener is closed only after the join, as the thread may still be
    // polling it. stop_ is checked between connections, so a stream being sent runs to its end or
    // an error first.
    ~StreamServer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    const std::string &port() const { return port_; }

private:
    std::string body_, port_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

StreamServer &stream_server() {
    static StreamServer s;
    return s;
}

// user is the address of the caller's int counter, passed through q_sse_connect.
void count_event(Q_SSE_EVENT *, Q_SSE_CONN *, void *user) { (*(int *)user)++; }

void BM_SseEvents_Ours(benchmark::State &state) {
    const std::string port = stream_server().port(); /* built outside the timing */
    for (auto _ : state) {
        int events = 0;
        double t0 = now_s();
        // The timing covers the connect and the stream together: the count is checked as soon as
        // the call returns, so all events must have been delivered by then.
        Q_SSE_CONN *c = q_sse_connect("127.0.0.1", port.c_str(), "/", 0, nullptr, count_event, &events);
        state.SetIterationTime(now_s() - t0);
        // The exact count is required, so a lost or repeated event fails the run rather than
        // altering the rate.
        if (!c || events != kEvents) {
            state.SkipWithError("stream failed");
            if (c) q_sse_conn_free(&c);
            break;
        }
        q_sse_conn_free(&c);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kEvents);
}
BENCHMARK(BM_SseEvents_Ours)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SseEvents_CurlN(benchmark::State &state) {
    const std::string port = stream_server().port();
    for (auto _ : state) {
        double t0 = now_s();
        // -N turns off curl's output buffering and -s its progress meter. The time includes
        // starting the process, unlike in our own client's figure.
        pid_t pid = spawn({"/usr/bin/curl", "-N", "-s", "http://127.0.0.1:" + port + "/"}, "/dev/null");
        // A failed spawn becomes -1, so it is reported in the same way as a non-zero exit from
        // curl.
        int rc = pid > 0 ? wait_exit(pid) : -1;
        state.SetIterationTime(now_s() - t0);
        if (rc != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kEvents);
}
// Five streams of 200,000 events, so 1,000,000 events in total, as for our client.
BENCHMARK(BM_SseEvents_CurlN)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
