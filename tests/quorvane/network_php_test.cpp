/* Size-prefixed exchange: golden heads, refusals, the size limit and a
 * python3 peer that answers or closes mid-message. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "log_support.h"
#include "network_support.h"
#include "q_network_listen.h"
#include "q_network_php.h"
#include "test_support.h"

namespace {

class NetPhp : public testsupport::LogFileTest {
protected:
    void SetUp() override {
        testsupport::LogFileTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    }
    void TearDown() override {
        // Entries still at -1 were not opened, as when socketpair fails in SetUp, and are skipped.
        for (int fd : sv)
            if (fd >= 0) close(fd);
        testsupport::LogFileTest::TearDown();
    }
    std::string drain() {
        shutdown(sv[0], SHUT_WR);
        std::string out;
        char buf[256];
        ssize_t r;
        while ((r = read(sv[1], buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)r);
        return out;
    }
    int sv[2] = {-1, -1};
};

TEST_F(NetPhp, GoldenHeads) {
    // The head is a size of ten digits and a code of three characters. A minus sign counts towards
    // the three, so -5 goes out as -05, while 1000 and -100 would need four and are refused. A
    // size of 0 or -1 sends the head alone, whatever body is passed.
    struct Case {
        int code;
        const char *body;
        int n;
        // Counts body bytes only: 5 for "hello", although 18 bytes go over the wire.
        int64_t result;
        const char *wire;
    } cases[] = {
        {200, "hello", 5, 5, "0000000005200hello"},
        {7, "ignored", 0, 0, "0000000000007"},
        {7, "ignored", -1, 0, "0000000000007"},
        {-5, "x", 1, 1, "0000000001-05x"},
        {999, "", 0, 0, "0000000000999"},
        {1000, "x", 1, -1, ""},
        {-100, "x", 1, -1, ""},
    };
    for (const Case &c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        EXPECT_EQ(send_php(pair[0], c.code, c.body, c.n), c.result) << c.code;
        // Must be closed before the loop below, which ends only at the end of input.
        close(pair[0]);
        std::string out;
        char buf[64];
        ssize_t r;
        while ((r = read(pair[1], buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)r);
        close(pair[1]);
        // For the refused codes the expected wire is empty, so the check of the code has to come
        // before the first byte is sent.
        EXPECT_EQ(out, c.wire) << c.code;
    }
}

TEST_F(NetPhp, ReceiveTable) {
    // A max of 0 means no limit. Leading blanks in the code are accepted, so " 42" is 42, but a
    // blank or letter inside it is not, as in "4 2" and "4a2". With a limit of 4 the announced
    // size 5 is refused from the head.
    struct Case {
        std::string wire;
        size_t max;
        int64_t result;
        int code;
        std::string body;
        const char *message;
    } cases[] = {
        {"0000000005200hello", 0, 5, 200, "hello", nullptr},
        {"0000000000042", 0, 0, 42, "", nullptr},
        {"0000000002 42ok", 0, 2, 42, "ok", nullptr},
        {"0000000002-05ok", 0, 2, -5, "ok", nullptr},
        {"00000000a5200hello", 0, -1, 0, "", "Size received is not a number on socket"},
        {"-000000001200", 0, -1, 0, "", "Size received is not a number on socket"},
        {"0000000005200hello", 4, -1, 0, "", "Size received ( 5 ) is over the limit of 4 on socket"},
        {"00000000054a2hello", 0, -1, 0, "", "Code received is not a valid code on socket"},
        {"00000000054 2hello", 0, -1, 0, "", "Code received is not a valid code on socket"},
        {"0000000005", 0, -1, 0, "", "when reading head code"},
        {"0000000005200he", 0, -1, 0, "", "when reading message"},
    };
    for (const Case &c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // Everything is written and the peer closed before the receive starts, so the cut-off
        // messages run into the end of input instead of waiting for more.
        ASSERT_EQ(write(pair[1], c.wire.data(), c.wire.size()), (ssize_t)c.wire.size());
        close(pair[1]);
        int code = 0;
        // Has to come from the heap, because recv_php_ex takes over the old buffer and frees it.
        char *buf = strdup("old buffer is freed");
        int64_t r = recv_php_ex(pair[0], &code, &buf, c.max);
        EXPECT_EQ(r, c.result) << c.wire;
        if (r >= 0) {
            EXPECT_EQ(code, c.code) << c.wire;
            ASSERT_NE(buf, nullptr);
            EXPECT_EQ(std::string(buf, (size_t)r), c.body);
            // A terminator follows the body and is not counted in the result.
            EXPECT_EQ(buf[r], 0);
        }
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.message;
        }
        // When the body is cut short the buffer is dropped and the pointer set to NULL, so the
        // free below does nothing.
        if (std::string(c.message ? c.message : "") == "when reading message") {
            EXPECT_EQ(buf, nullptr);
        }
        free(buf);
        close(pair[0]);
    }
    int code = 0;
    char *buf = nullptr;
    // Nothing has been written to this socket, so the -1 has to come from the check of the
    // pointers, not from reading.
    EXPECT_EQ(recv_php(sv[0], nullptr, &buf), -1);
    EXPECT_EQ(recv_php(sv[0], &code, nullptr), -1);
    EXPECT_TRUE(logged("if( !(code) ) assert"));
}

/* A python3 script peer: reads one message, answers with the body upper
 * cased and code + 1, then sends a head and closes mid-message. */
const char *php_peer = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
def read(n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            sys.exit(1)
        b += c
    return b
size = int(read(10)); code = int(read(3)); body = read(size)
reply = body.upper()
s.sendall(b'%010d%03d' % (len(reply), code + 1) + reply)
s.sendall(b'%010d%03d' % (100, 5) + b'only part')
s.close()
)";

TEST_F(NetPhp, ExchangeWithAPythonPeerThatClosesMidMessage) {
    NETWORK *l = nullptr;
    // Port "0" asks the system for a free one; the listener keeps the real number as text in
    // link.port, ready to be passed to the script.
    ASSERT_TRUE(netw_make_listening(&l, "127.0.0.1", "0", 4, 1));
    testsupport::TempDir tmp;
    netsupport::BgProcess peer;
    ASSERT_TRUE(
        peer.start({testsupport::debian_python(), "-c", php_peer, l->link.port}, tmp.file("out"), tmp.file("err")));
    NETWORK *conn = netw_accept_from_ex(l, (size_t)-1, (size_t)-1, 10000, nullptr);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(send_php(conn->link.sock, 41, "quiet words", 11), 11);
    int code = 0;
    char *buf = nullptr;
    // The peer adds 1 to the code, so 41 comes back as 42, and the upper-cased body keeps its 11
    // bytes.
    ASSERT_EQ(recv_php_ex(conn->link.sock, &code, &buf, 1024), 11);
    EXPECT_EQ(code, 42);
    EXPECT_STREQ(buf, "QUIET WORDS");
    // buf still holds the first answer here. The second head promises 100 bytes but only the 9 of
    // "only part" follow, so the call fails and leaves buf NULL.
    EXPECT_EQ(recv_php(conn->link.sock, &code, &buf), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_TRUE(logged("receive 0 when reading message"));
    // The script exits with 1 if its input ends early, so 0 shows it read the whole message and
    // sent both replies.
    EXPECT_EQ(peer.wait_exit(5000), 0);
    netw_close(&conn);
    netw_close(&l);
}

}  // namespace
