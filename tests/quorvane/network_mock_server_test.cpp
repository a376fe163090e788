/* The mock HTTP server against curl and raw loopback clients, and its
 * request parser on its own. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_support.h"
#include "network_support.h"
#include "q_mock_server.h"
#include "test_support.h"

namespace {

/* What the callback saw, and what it answers with. */
struct Script {
    // on_request holds this for its whole body, on the thread that runs the server. The tests
    // touch the fields without it, before a request goes out or after its connection has ended.
    std::mutex lock;
    std::string method, path, query, body;
    std::vector<std::string> headers;
    // These tell a NULL header list or body from an empty one; headers and body alone look the
    // same in both cases.
    bool had_headers = false, had_body = false;
    int status = 0; /* 0: leave the response untouched */
    std::string answer;
};

void on_request(Q_MOCK_REQUEST *req, Q_MOCK_RESPONSE *resp, void *user) {
    Script *s = (Script *)user;
    std::lock_guard<std::mutex> g(s->lock);
    s->method = req->method;
    s->path = req->path;
    s->query = req->query;
    s->had_headers = req->headers != nullptr;
    s->headers.clear();
    if (req->headers)
        for (LIST_NODE *n = req->headers->start; n; n = n->next)
            s->headers.push_back((const char *)n->item_ptr);
    s->had_body = req->body != nullptr;
    // The string is built from data and written, not from a terminator, so zero bytes inside a
    // body would be kept.
    s->body = req->body ? std::string(req->body->data, req->body->written) : "";
    // With status 0 the callback returns before it touches resp, so the server's own default goes
    // out: DefaultAnswerAndUnlistedStatus expects a 404 with no body.
    if (s->status == 0) return;
    resp->status = s->status;
    snprintf(resp->content_type, sizeof(resp->content_type), "application/json");
    resp->body = nullptr;
    char_to_qstr_ex(s->answer.data(), s->answer.size(), &resp->body);
}

// Returns a connected blocking socket that the caller must close, or -1 if the connection fails,
// with the descriptor already closed.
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

// Reads until the peer closes or a read fails, and returns what arrived up to then. It relies on
// the server closing the connection after its answer; a peer that kept it open would block the
// test here.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)r);
    return out;
}

class NetMock : public testsupport::LogFileTest {
protected:
    void SetUp() override {
        testsupport::LogFileTest::SetUp();
        // Port 0 lets the system pick a free port, which the tests read back from server->port.
        // The thread starts only after the NULL check, so a failed start leaves runner not
        // joinable and TearDown has nothing to join.
        server = q_mock_server_start(0, on_request, &script);
        ASSERT_NE(server, nullptr);
        runner = std::thread([this] { q_mock_server_run(server); });
    }
    void TearDown() override {
        // The run loop uses server on the other thread, so it has to be stopped and joined before
        // the server is freed.
        stop();
        if (server) q_mock_server_free(&server);
        testsupport::LogFileTest::TearDown();
    }
    // May be called more than once: a test that stopped the server itself gets here again through
    // TearDown, and joinable() keeps the thread from being joined twice. Without the join,
    // destroying a running std::thread would end the process.
    void stop() {
        if (server) q_mock_server_stop(server);
        if (runner.joinable()) runner.join();
    }
    std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(server->port) + path; }
    // Runs curl with an argument vector, so URLs with '&' and '?' need no quoting. The time limit
    // of 10 seconds turns a server that does not answer into a non-zero result.
    int curl(std::vector<std::string> args, std::string *out) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run_command(argv, "", out);
    }
    Script script;
    Q_MOCK_SERVER *server = nullptr;
    std::thread runner;
};

TEST_F(NetMock, ListensOnLoopbackOnTheBoundPort) {
    EXPECT_STREQ(server->listener->link.ip, "127.0.0.1");
    EXPECT_GT(server->port, 0);
    EXPECT_TRUE(logged("mock server listening on port " + std::to_string(server->port)));
}

TEST_F(NetMock, GetWithQueryReachesTheCallback) {
    script.status = 200;
    script.answer = "{\"ok\":1}";
    std::string out;
    ASSERT_EQ(curl({"-i", url("/a/b?x=1&y=2")}, &out), 0);
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Type: application/json\r\n"), std::string::npos);
    // The answer {"ok":1} is 8 bytes long, which is both the announced length and the size of the
    // tail compared below.
    EXPECT_NE(out.find("Content-Length: 8\r\n"), std::string::npos);
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 8), script.answer);
    EXPECT_EQ(script.method, "GET");
    EXPECT_EQ(script.path, "/a/b");
    EXPECT_EQ(script.query, "x=1&y=2");
    ASSERT_FALSE(script.headers.empty());
    // A header is stored as one "Name: value" string with its line end removed, in the order
    // received; curl sends Host first.
    EXPECT_EQ(script.headers[0], "Host: 127.0.0.1:" + std::to_string(server->port));
    EXPECT_FALSE(script.had_body);
}

TEST_F(NetMock, PostBodyArrivesWhole) {
    script.status = 200;
    std::string payload(3000, 'p');
    std::string out;
    // An empty "Expect:" makes curl leave that header out, so it does not hold the body back
    // waiting for a 100 Continue. Head and 3000 bytes together stay under the request limit.
    ASSERT_EQ(curl({"-H", "Expect:", "--data-binary", payload, url("/post")}, &out), 0);
    EXPECT_EQ(script.method, "POST");
    EXPECT_EQ(script.body, payload);
}

TEST_F(NetMock, DefaultAnswerAndUnlistedStatus) {
    std::string out;
    ASSERT_EQ(curl({"-i", url("/nothing")}, &out), 0);
    // script.status is still 0 here. Comparing the whole reply pins the order of the headers and
    // shows that nothing follows the blank line.
    EXPECT_EQ(out,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: "
              "close\r\n\r\n");
    script.status = 201;
    script.answer = "12345";
    ASSERT_EQ(curl({"-i", url("/made")}, &out), 0);
    // 201 has no text of its own, so the number is passed on with "Unknown" as its reason.
    EXPECT_NE(out.find("HTTP/1.1 201 Unknown\r\n"), std::string::npos);
    EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos);
}

TEST_F(NetMock, RequestInTwoWritesIsReadWhole) {
    script.status = 200;
    script.answer = "fine";
    int s = connect_to(server->port);
    ASSERT_GE(s, 0);
    // The head stops after a complete header line but before the blank line. The second write
    // brings the blank line and 2 of the 6 body bytes, the third the other 4; the pauses let the
    // server see them apart.
    std::string first = "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n";
    ASSERT_EQ(write(s, first.data(), first.size()), (ssize_t)first.size());
    usleep(150000);
    ASSERT_EQ(write(s, "\r\nab", 4), 4);
    usleep(150000);
    ASSERT_EQ(write(s, "cdef", 4), 4);
    // The sending side is still open, so the server gets no end of input to go by; it has to count
    // the 6 bytes named by Content-Length.
    std::string out = read_all(s);
    close(s);
    EXPECT_NE(out.find("\r\n\r\nfine"), std::string::npos) << out;
    EXPECT_EQ(script.path, "/two");
    EXPECT_EQ(script.headers.size(), 2u);
    EXPECT_EQ(script.body, "abcdef");
}

TEST_F(NetMock, LongRequestIsCutAt8191Bytes) {
    script.status = 200;
    std::string head = "PUT /big HTTP/1.1\r\nContent-Length: 20000\r\n\r\n";
    std::string body(20000, 'b');
    int s = connect_to(server->port);
    ASSERT_GE(s, 0);
    std::string all = head + body;
    ASSERT_EQ(write(s, all.data(), all.size()), (ssize_t)all.size());
    shutdown(s, SHUT_WR);
    // The reply itself is not checked. Waiting for the connection to end makes sure the callback
    // has filled script.body before it is measured.
    read_all(s);
    close(s);
    // The limit covers head and body together: the head is 44 bytes, so 8191 - 44 = 8147 bytes of
    // the 20000 are kept.
    EXPECT_EQ(script.body.size(), (size_t)Q_MOCK_MAX_REQUEST - head.size());
}

TEST_F(NetMock, SilentClientThenStop) {
    int s = connect_to(server->port);
    ASSERT_GE(s, 0);
    usleep(100000); /* the server now waits on this client */
    long t0 = netsupport::now_ms();
    // Stop and join are both inside the measured time, so it covers the run loop letting go of the
    // waiting client. TearDown later finds the thread already joined.
    q_mock_server_stop(server);
    runner.join();
    EXPECT_LT(netsupport::now_ms() - t0, netsupport::kHangGuardMs);
    EXPECT_EQ(read_all(s), ""); /* closed without an answer */
    close(s);
    EXPECT_TRUE(logged("mock server stopped"));
}

TEST_F(NetMock, IdleStopIsQuick) {
    long t0 = netsupport::now_ms();
    stop();
    EXPECT_LT(netsupport::now_ms() - t0, netsupport::kHangGuardMs);
    /* A stopped server returns at once when run again. */
    t0 = netsupport::now_ms();
    q_mock_server_run(server);
    EXPECT_LT(netsupport::now_ms() - t0, netsupport::kHangGuardMs);
}

TEST(NetMockParse, RequestShapes) {
    struct Case {
        std::string text;
        const char *method, *path, *query;
        // 0 stands for a list that exists but is empty, -1 for a request line the parser did not
        // accept, where no list is made.
        int headers; /* -1: NULL */
        const char *body;
    } cases[] = {
        {"GET /plain HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", "GET", "/plain", "", 2, nullptr},
        {"GET /a/b?x=1&y=2 HTTP/1.1\r\n\r\n", "GET", "/a/b", "x=1&y=2", 0, nullptr},
        {"ABCDEFGHIJKLMNOPQRST / HTTP/1.1\r\n\r\n", "ABCDEFGHIJKLMNO", "/", "", 0, nullptr},
        {"NOSPACE\r\nA: 1\r\n\r\n", "", "", "", -1, nullptr},
        {"GET /x HTTP/1.1", "", "", "", -1, nullptr},
        {"GET /x HTTP/1.1\nA: 1\n\nbody", "GET", "/x", "", 1, "body"},
        {"GET /x HTTP/1.1\r\nA: 1\r\nB: 2", "GET", "/x", "", 1, nullptr},
        {"GET /x HTTP/1.1\r\nA: 1\r\n\r\n", "GET", "/x", "", 1, nullptr},
        {"GET /?only HTTP/1.1\r\n\r\nxy", "GET", "/", "only", 0, "xy"},
    };
    // The cases pin the edges: a method of 20 letters is cut to 15, a request line without a space
    // or a line end leaves the fields empty, bare \n works like \r\n, and a last header without
    // its line end is dropped, so "B: 2" is not counted.
    for (const Case &c : cases) {
        Q_MOCK_REQUEST req;
        // Zeroed first, so whatever the parser leaves alone reads as "" or NULL below.
        memset(&req, 0, sizeof(req));
        q_mock_parse_request(c.text.c_str(), c.text.size(), &req);
        EXPECT_STREQ(req.method, c.method) << c.text;
        EXPECT_STREQ(req.path, c.path) << c.text;
        EXPECT_STREQ(req.query, c.query) << c.text;
        if (c.headers < 0) {
            EXPECT_EQ(req.headers, nullptr) << c.text;
        } else {
            ASSERT_NE(req.headers, nullptr) << c.text;
            EXPECT_EQ(req.headers->item_count, (size_t)c.headers) << c.text;
        }
        if (c.body) {
            ASSERT_NE(req.body, nullptr) << c.text;
            EXPECT_STREQ(req.body->data, c.body);
        } else {
            EXPECT_EQ(req.body, nullptr) << c.text;
        }
        q_mock_request_clear(&req);
    }
    EXPECT_STREQ(q_mock_status_text(204), "No Content");
    EXPECT_STREQ(q_mock_status_text(304), "Not Modified");
    EXPECT_STREQ(q_mock_status_text(500), "Internal Server Error");
    // Without a callback the server is refused at the start.
    EXPECT_EQ(q_mock_server_start(0, nullptr, nullptr), nullptr);
}

}  // namespace
