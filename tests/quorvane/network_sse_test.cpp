/* Server-sent events: the field rules through the assembler, chunked
 * decoding, and the client against python3 http.server streams (plain,
 * chunked, TLS) with stop requests from another thread. */
#include "q_network_sse.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_support.h"
#include "network_support.h"
#include "test_support.h"

namespace {

using netsupport::now_ms;

// The raw string keeps \n and \r as two characters each, so Python, not C++, turns them into line
// ends. EVENTS holds three deliverable events: tick with two data lines, x closed by CRLF line
// ends, and last. Writing them in pieces of 5 or 7 bytes splits field names and line ends between
// writes. After its final zero-size chunk /chunked holds the connection open for 5 s, so a client
// that waits for the close shows up as a delay.
const char *SSE_SERVER = R"PY(
import ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
EVENTS = b"event: tick\ndata: one\ndata: two\nid: 7\n\n: comment\nretry: 3000\ndata:x\r\n\r\ndata: last\n\n"
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/plain":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(EVENTS), 5):
                self.wfile.write(EVENTS[i:i + 5]); self.wfile.flush()
            self.close_connection = True
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(EVENTS), 7):
                piece = EVENTS[i:i + 7]
                self.wfile.write(b"%x;ext=1\r\n" % len(piece) + piece + b"\r\n"); self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n"); self.wfile.flush()
            time.sleep(5)
        elif self.path == "/fake200":
            self.send_response(404)
            self.send_header("X-Info", "200 OK")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/mute":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            self.wfile.write(b"data: hello\n\n"); self.wfile.flush()
            time.sleep(20)
        elif self.path == "/mutehead":
            time.sleep(20)
        else:
            self.send_error(404)
srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("PORT", srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// A copy of one delivered event that outlives the callback; the tests read it after the assembler
// or connection is gone.
struct Seen {
    std::string event, data, id;
    // 0 when the event carried no usable retry field.
    int retry;
    // Kept apart from the strings because qs() turns both NULL and an empty value into "".
    bool has_event, has_id;
};

// Target of collect(). When q_sse_connect runs in a second thread, events belongs to that thread
// until it is joined; conn is atomic because the main thread polls it meanwhile.
struct Collector {
    std::vector<Seen> events;
    std::atomic<Q_SSE_CONN *> conn{nullptr};
};

// Takes the length from written instead of looking for a NUL byte.
std::string qs(const Q_STR *s) { return s ? std::string(s->data, s->written) : ""; }

// Stores conn after the event is pushed, so a thread that sees a non-null conn knows that one
// event has already been recorded.
void collect(Q_SSE_EVENT *ev, Q_SSE_CONN *conn, void *user) {
    Collector *c = (Collector *)user;
    c->events.push_back({qs(ev->event), qs(ev->data), qs(ev->id), ev->retry, ev->event != nullptr, ev->id != nullptr});
    c->conn.store(conn);
}

// A pointer, so that the directory is made in SetUpTestSuite and removed in TearDownTestSuite
// rather than at program start and exit.
testsupport::TempDir *dir;
netsupport::TestPki pki;

// Feeds the parser directly through feed() or runs the Python server through start(). The
// directory, certificates and script are made once and shared by the tests of the suite; servers
// belong to the single test.
class Sse : public testsupport::LogFileTest {
protected:
    static void SetUpTestSuite() {
        dir = new testsupport::TempDir();
        std::string why;
        ASSERT_TRUE(netsupport::make_test_pki(dir->path(), &pki, &why)) << why;
        // OpenSSL takes its default CA file from this variable. q_sse_connect has no CA parameter,
        // so the environment is the way to make the test CA known to it.
        setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
        ASSERT_TRUE(testsupport::write_file(dir->file("sse.py"), SSE_SERVER));
    }
    static void TearDownTestSuite() { delete dir; }

    // Starts sse.py, with TLS if asked, and returns the port the kernel gave it. The script prints
    // the port after binding, so waiting for the first newline also means the socket is listening.
    // From "PORT 40123\n" the substring starts at 5 and has 10 - 5 = 5 characters, "40123".
    // Without a PORT line the result is "0".
    std::string start(netsupport::BgProcess &p, bool tls) {
        std::vector<std::string> argv = {testsupport::debian_python(), dir->file("sse.py")};
        if (tls) {
            argv.push_back(pki.server_cert);
            argv.push_back(pki.server_key);
        }
        // The counter gives two servers started in one test separate output files.
        std::string out = dir->file("sse" + std::to_string(++counter) + ".out");
        EXPECT_TRUE(p.start(argv, out, out + ".err"));
        EXPECT_TRUE(p.wait_output("\n", 10000)) << testsupport::read_file(out + ".err");
        std::string text = p.output();
        size_t at = text.find("PORT ");
        return at == std::string::npos ? "0" : text.substr(at + 5, text.find('\n', at) - at - 5);
    }
    int counter = 0;
};

// Runs a stream through the assembler without a network and returns the delivered events. With the
// default of 3 bytes a call, "data: a\n" arrives as "dat", "a: ", "a\n" at most a few bytes at a
// time, so state has to survive between calls.
std::vector<Seen> feed(const std::string &stream, size_t piece = 3) {
    Collector c;
    // A zeroed connection with just the callback and its argument filled in is enough for the
    // assembler here.
    Q_SSE_CONN conn{};
    conn.on_event = collect;
    conn.user_data = &c;
    // All-zero memory is the assembler's starting state, hence calloc.
    Q_SSE_ASSEMBLER *a = (Q_SSE_ASSEMBLER *)calloc(1, sizeof(Q_SSE_ASSEMBLER));
    for (size_t i = 0; i < stream.size(); i += piece)
        _q_sse_feed(a, stream.data() + i, std::min(piece, stream.size() - i), &conn);
    // Events are returned after this call, so one wrongly delivered while clearing would be
    // counted too.
    _q_sse_assembler_clear(a);
    free(a);
    return c.events;
}

TEST_F(Sse, FieldRules) {
    // Several data lines of one event are joined with a newline, with none after the last.
    auto ev = feed("data: a\ndata: b\n\n");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data, "a\nb");
    EXPECT_FALSE(ev[0].has_event);
    EXPECT_FALSE(ev[0].has_id);
    EXPECT_EQ(ev[0].retry, 0);

    // One space after the colon belongs to the syntax and is removed; a second one is data, which
    // leaves " two spaces".
    ev = feed("event: tick\ndata:x\n\ndata:  two spaces\n\n");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].event, "tick");
    EXPECT_EQ(ev[0].data, "x");
    EXPECT_EQ(ev[1].data, " two spaces");

    // retry belongs to the event it came with and is back to 0 for the next one.
    ev = feed("retry: 3000\ndata: z\n\ndata: next\n\n");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].retry, 3000);
    EXPECT_EQ(ev[1].retry, 0);

    ev = feed("event: a\n\ndata: b\n\n");
    ASSERT_EQ(ev.size(), 1u) << "no data: nothing delivered, the event name is kept";
    EXPECT_EQ(ev[0].event, "a");
    EXPECT_EQ(ev[0].data, "b");

    // CRLF and LF line ends are mixed in one stream. Field names are case-sensitive, so DATA is as
    // unknown as "unknown", and the blank line after those two delivers no third event.
    ev = feed("data: crlf\r\nid: 9\r\n\r\n:just a comment\ndata\n\nDATA: ignored\nunknown: x\n\n");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].data, "crlf");
    EXPECT_EQ(ev[0].id, "9");
    EXPECT_EQ(ev[1].data, "") << "a field name without a colon has an empty value";
    EXPECT_TRUE(logged("q_sse_connect: comment: just a comment"));

    // An overflowing number is clamped to INT32_MAX, and a value that is not a number leaves retry
    // at 0; the data of both events still arrives.
    ev = feed("retry: 99999999999999999999\ndata: r\n\nretry: x\ndata: s\n\n");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].retry, INT32_MAX) << "a bounded read";
    EXPECT_EQ(ev[1].retry, 0);

    // Only a blank line ends an event; what is pending when the stream stops is dropped.
    ev = feed("data: pending but never ended\n");
    EXPECT_EQ(ev.size(), 0u);

    // The line has 10006 bytes and spans three feeds of up to 4096. Of the 8191 bytes kept, 6 are
    // "data: ", so 8185 remain as data.
    ev = feed("data: " + std::string(10000, 'L') + "\n\n", 4096);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data.size(), (size_t)Q_SSE_LINE_MAX - 6) << "the line is cut to 8191 bytes, 'data: ' included";
}

TEST_F(Sse, DataOfOneEventIsCapped) {
    std::string stream;
    std::string line = "data: " + std::string(1000, 'd') + "\n";
    // 1100 lines of 1000 bytes and 1099 joining newlines would make 1101099 bytes of data, which
    // is meant to exceed Q_SSE_DATA_MAX.
    for (int i = 0; i < 1100; i++)
        stream += line;
    // The empty line closes the big event; the one after it shows that the cap applies per event
    // and does not stay in force.
    stream += "\ndata: after\n\n";
    auto ev = feed(stream, 65536);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_LE(ev[0].data.size(), Q_SSE_DATA_MAX);
    // Lines are dropped whole. A further one costs 1001 bytes, its joining newline included, so
    // the data must end less than 1001 bytes below the cap.
    EXPECT_GT(ev[0].data.size(), Q_SSE_DATA_MAX - 1001);
    EXPECT_EQ(ev[1].data, "after");
    std::string text = log();
    size_t first = text.find("further data lines dropped");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("further data lines dropped", first + 1), std::string::npos) << "one WARNING per event";
}

TEST_F(Sse, ChunkedDecoding) {
    // Sizes are hexadecimal: 1A is 26. The ";name=v" extension must be skipped, and the zero chunk
    // with its empty line ends the body.
    std::string body = "5\r\nhello\r\n1A;name=v\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n";
    // Pieces of 1 and 2 bytes split size digits, CRLF pairs and chunk data between calls; 100
    // holds the whole body at once.
    for (size_t piece : {1, 2, 5, 100}) {
        Q_SSE_CHUNKED c{};
        std::string out;
        for (size_t i = 0; i < body.size() && !c.done; i += piece) {
            std::string chunk = body.substr(i, piece);
            // Decodes in place: the payload is moved to the front of the buffer and n is its
            // length. n can be 0 when a piece held nothing but framing.
            size_t n = _q_sse_dechunk(&c, chunk.data(), chunk.size());
            out.append(chunk.data(), n);
        }
        EXPECT_EQ(out, "hello" + std::string(26, 'z')) << piece;
        EXPECT_TRUE(c.done);
        EXPECT_FALSE(c.failed);
    }
    // In order: a size that is no hex digit, an empty size line, data not followed by CRLF, and a
    // size of 20 hex digits, which needs 80 bits.
    for (const char *bad : {"x\r\n", "\r\n", "5\r\nhelloXX", "FFFFFFFFFFFFFFFFFFFF\r\n"}) {
        Q_SSE_CHUNKED c{};
        std::string s = bad;
        _q_sse_dechunk(&c, s.data(), s.size());
        EXPECT_TRUE(c.failed) << bad;
    }
}

TEST_F(Sse, StreamsFromPythonPlainChunkedAndTls) {
    netsupport::BgProcess plain, tls;
    std::string p1 = start(plain, false);
    std::string p2 = start(tls, true);
    struct {
        const char *path;
        const std::string *port;
        int use_ssl;
    } runs[] = {{"/plain", &p1, 0}, {"/chunked", &p1, 0}, {"/plain", &p2, 1}, {"/chunked", &p2, 1}};
    for (auto &r : runs) {
        Collector c;
        long t0 = now_ms();
        // Blocks until the stream ends, calling collect on the way, and then hands over a
        // connection that the caller has to free.
        Q_SSE_CONN *conn = q_sse_connect("127.0.0.1", r.port->c_str(), r.path, r.use_ssl, "kestrune-test", collect, &c);
        ASSERT_NE(conn, nullptr) << r.path << " " << r.use_ssl << log();
        EXPECT_LT(now_ms() - t0, netsupport::kHangGuardMs) << "the last chunk ends the stream";
        q_sse_conn_free(&conn);
        EXPECT_EQ(conn, nullptr);
        ASSERT_EQ(c.events.size(), 3u) << r.path << " " << r.use_ssl;
        EXPECT_EQ(c.events[0].event, "tick");
        EXPECT_EQ(c.events[0].data, "one\ntwo");
        EXPECT_EQ(c.events[0].id, "7");
        EXPECT_EQ(c.events[1].data, "x");
        EXPECT_EQ(c.events[1].retry, 3000);
        // The name "tick" went out with the first event and does not carry over; FieldRules shows
        // the other case, where a name is kept because nothing was delivered.
        EXPECT_FALSE(c.events[1].has_event);
        EXPECT_EQ(c.events[2].data, "last");
    }
    EXPECT_TRUE(logged("q_sse_connect: SSE connected to 127.0.0.1:" + p2 + "/chunked"));
}

TEST_F(Sse, StatusComesFromTheStatusLine) {
    netsupport::BgProcess server;
    std::string port = start(server, false);
    Collector c;
    // The 404 reply carries "200 OK" in a header, so searching the whole response head for it
    // would accept this server.
    EXPECT_EQ(q_sse_connect("127.0.0.1", port.c_str(), "/fake200", 0, nullptr, collect, &c), nullptr);
    EXPECT_TRUE(logged("q_sse_connect: server did not return 200: HTTP/1.1 404"));
    EXPECT_EQ(q_sse_connect("127.0.0.1", port.c_str(), "/missing", 0, nullptr, collect, &c), nullptr);
    // A space would split the request line, and the CRLF in the agent name below would begin a
    // header line of its own. Both calls must return NULL.
    EXPECT_EQ(q_sse_connect("127.0.0.1", port.c_str(), "/a b", 0, nullptr, collect, &c), nullptr);
    EXPECT_EQ(q_sse_connect("127.0.0.1", port.c_str(), "/", 0, "agent\r\nX: 1", collect, &c), nullptr);
    EXPECT_EQ(q_sse_connect("127.0.0.1", port.c_str(), "/", 0, nullptr, nullptr, &c), nullptr);
    EXPECT_TRUE(logged("if( !(on_event) ) assert"));
}

// Plain and TLS streams are both stopped while blocked in a read. The server stays silent for 20 s
// after one event, so an early return can be credited to q_sse_stop.
TEST_F(Sse, StopFromAnotherThreadOnAMuteStream) {
    netsupport::BgProcess plain, tls;
    std::string p1 = start(plain, false);
    std::string p2 = start(tls, true);
    for (int use_ssl = 0; use_ssl <= 1; use_ssl++) {
        Collector c;
        // Not atomic: the stream thread writes it and this thread reads it after join().
        Q_SSE_CONN *result = nullptr;
        std::atomic<long> returned{0};
        std::thread stream([&] {
            result =
                q_sse_connect("127.0.0.1", use_ssl ? p2.c_str() : p1.c_str(), "/mute", use_ssl, nullptr, collect, &c);
            returned = now_ms();
        });
        long deadline = now_ms() + 10000;
        // q_sse_connect has not returned yet, so the callback for the "hello" event is where the
        // connection pointer comes from.
        while (!c.conn.load() && now_ms() < deadline)
            usleep(5000);
        ASSERT_NE(c.conn.load(), nullptr);
        usleep(300000); /* the stream is waiting on a silent socket */
        long t0 = now_ms();
        q_sse_stop(c.conn.load());
        stream.join();
        EXPECT_LT(returned - t0, 600) << "ssl " << use_ssl;
        // A stopped stream still returns its connection, the same one the callback saw. It is
        // freed after join(), when the stream thread has finished with it.
        ASSERT_EQ(result, c.conn.load());
        EXPECT_EQ(c.events.size(), 1u);
        q_sse_conn_free(&result);
    }
}

}  // namespace
