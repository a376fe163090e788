/* Listening, accepting (plain and TLS) and UDP on loopback, against our own
 * clients, openssl s_client, curl and socat. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "log_support.h"
#include "network_support.h"
#include "q_network_internal.h"
#include "q_network_listen.h"
#include "q_platform_net.h"
#include "test_support.h"

namespace {

testsupport::TempDir *pki_dir;
netsupport::TestPki pki;

/* A plain client socket connected to 127.0.0.1:port; its local port in *local. */
int connect_loopback(int port, int *local = nullptr) {
    // Close-on-exec keeps the descriptor out of the programs that tests start. The connect
    // completes from the listener's backlog, so it returns before anyone accepts; the caller owns
    // the returned socket.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&a, sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    if (local) {
        struct sockaddr_in me = {};
        socklen_t len = sizeof(me);
        // The kernel picks the local port during connect, so it can be read only afterwards. Tests
        // compare it with the port the accepted side reports.
        getsockname(s, (struct sockaddr *)&me, &len);
        *local = ntohs(me.sin_port);
    }
    return s;
}

// The listener stays null until a test opens one, and logged() from the base fixture checks the
// messages the library wrote.
class NetListen : public testsupport::LogFileTest {
protected:
    static void SetUpTestSuite() {
        pki_dir = new testsupport::TempDir();
        std::string why;
        ASSERT_TRUE(netsupport::make_test_pki(pki_dir->path(), &pki, &why)) << why;
    }
    static void TearDownTestSuite() { delete pki_dir; }
    void TearDown() override {
        // Closed before the base TearDown, while the log fixture is still in place.
        if (listener) netw_close(&listener);
        testsupport::LogFileTest::TearDown();
    }
    void listen_any(const char *addr = "127.0.0.1") {
        // Port "0" lets the kernel choose a free one. The library writes the real number back into
        // link.port as text, and the check below fails if it is still "0".
        ASSERT_TRUE(netw_make_listening(&listener, addr, "0", 8, 1));
        port = atoi(listener->link.port);
        ASSERT_GT(port, 0);
    }
    // With a key and certificate set, netw_accept_from_ex also performs the TLS handshake, and
    // this timeout in milliseconds limits that part separately from the wait for a connection.
    void make_tls_listener(int accept_timeout_ms) {
        listen_any();
        ASSERT_TRUE(netw_set_crypto(listener, pki.server_key.c_str(), pki.server_cert.c_str()));
        netw_setsockopt(listener, NETW_OPT_TLS_ACCEPT_TIMEOUT, accept_timeout_ms);
    }
    NETWORK *listener = nullptr;
    int port = 0;
};

TEST_F(NetListen, WildcardListenerReportsItsAddressStateAndBoundPort) {
    // A NULL address means all interfaces, reported as 0.0.0.0. The listener counts as running
    // although its thread engine is stopped.
    ASSERT_TRUE(netw_make_listening(&listener, NULL, "0", 4, 1));
    EXPECT_STREQ(listener->link.ip, "0.0.0.0");
    EXPECT_NE(std::string(listener->link.port), "0");
    int state = 0, engine = 0;
    netw_get_state(listener, &state, &engine);
    EXPECT_EQ(state, NETW_RUN);
    EXPECT_EQ(listener->mode, NETW_SERVER);
    EXPECT_EQ(engine, NETW_THR_ENGINE_STOPPED);
}

TEST_F(NetListen, ListeningRefusals) {
    listen_any();
    NETWORK *second = nullptr;
    // The port is already held by the first listener, so bind fails and the caller's pointer must
    // stay null.
    EXPECT_FALSE(netw_make_listening(&second, "127.0.0.1", listener->link.port, 4, 1));
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(logged("Error from bind() on port " + std::string(listener->link.port) + " neterrno: "));
    EXPECT_TRUE(logged("Couldn't get a socket for listening on port " + std::string(listener->link.port)));

    NETWORK *busy = netw_new(1, 1);
    NETWORK *kept = busy;
    // A non-null pointer is refused and left as it was, so the caller still owns that network and
    // closes it below.
    EXPECT_FALSE(netw_make_listening(&busy, NULL, "0", 4, 1));
    EXPECT_EQ(busy, kept);
    EXPECT_TRUE(logged("Cannot use an allocated network. Please pass a NULL network to modify"));
    netw_close(&busy);

    NETWORK *none = nullptr;
    EXPECT_FALSE(netw_make_listening(&none, NULL, NULL, 4, 1));
    EXPECT_TRUE(logged("if( !(port) ) assert"));
    // The .invalid top-level domain is reserved and does not resolve, so the getaddrinfo failure
    // can be relied on.
    EXPECT_FALSE(netw_make_listening(&none, "no-such-host.invalid", "0", 4, 1));
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(logged("Error when resolving no-such-host.invalid:0 getaddrinfo: "));
}

/* Every accept mode with nobody connecting, then with a client waiting. */
TEST_F(NetListen, AcceptModesTable) {
    listen_any();
    // A positive wait_ms is a timed wait, -1 returns at once and 0 waits without limit, which is
    // why 0 has no row without a client. The minimum of 180 leaves 20 ms of slack under the 200 ms
    // wait, and a null log skips the message check.
    struct Case {
        int wait_ms;
        bool client;
        long min_ms;
        int retval; /* expected when nothing is accepted */
        const char *log;
    } cases[] = {
        {200, false, 180, EAGAIN, "No connection waiting on "},
        {-1, false, 0, EAGAIN, nullptr},
        {200, true, 0, 0, "Connection accepted from 127.0.0.1:"},
        {-1, true, 0, 0, "Connection accepted from 127.0.0.1:"},
        {0, true, 0, 0, "Connection accepted from 127.0.0.1:"},
    };
    for (const Case &c : cases) {
        int local = 0;
        // The client connects before the accept call, so the connection is already queued when the
        // mode is tried.
        int cs = c.client ? connect_loopback(port, &local) : -1;
        if (c.client) {
            ASSERT_GE(cs, 0);
        }
        if (c.client && c.wait_ms == -1) usleep(50000); /* let the connection reach the queue */
        // An unlikely start value shows whether the call wrote the result: EAGAIN when nobody
        // connects, and 0 when the non-waiting mode accepts a client.
        int rv = -12345;
        long t0 = netsupport::now_ms();
        NETWORK *n = netw_accept_from_ex(listener, 4, 4, c.wait_ms, &rv);
        long took = netsupport::now_ms() - t0;
        EXPECT_GE(took, c.min_ms) << c.wait_ms;
        EXPECT_LE(took, netsupport::kHangGuardMs) << c.wait_ms;
        if (!c.client) {
            EXPECT_EQ(n, nullptr);
            EXPECT_EQ(rv, c.retval) << c.wait_ms;
        } else {
            ASSERT_NE(n, nullptr) << c.wait_ms;
            // The accepted network reports the client's own port, not the port of the listener.
            EXPECT_EQ(std::string(n->link.port), std::to_string(local));
            EXPECT_STREQ(n->link.ip, "127.0.0.1");
            EXPECT_EQ(n->mode, NETW_SERVER);
            EXPECT_EQ(n->so_keepalive, 1);
            int on = 0;
            socklen_t len = sizeof(on);
            // Asks the kernel as well, since so_keepalive is just the library's record of the
            // option.
            getsockopt(n->link.sock, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
            EXPECT_EQ(on, 1);
            if (c.wait_ms == -1) {
                EXPECT_EQ(rv, 0);
            }
            netw_close(&n);
            close(cs);
        }
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
    }
    /* The last mode used (blocking) leaves the listener blocking. */
    EXPECT_EQ(listener->link.is_blocking, 1);
}

TEST_F(NetListen, TimedAcceptDoesNotBlockWhenTheClientResetsAfterPoll) {
    listen_any();
    int cs = connect_loopback(port);
    ASSERT_GE(cs, 0);
    /* Take the connection away before the library's accept sees it: poll
     * still said readable a moment ago, a blocking accept would hang. */
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    // Taking the first client here leaves the second as the sole connection in the queue, so the
    // next library call must return that one.
    int stolen = accept(listener->link.sock, (struct sockaddr *)&ss, &len);
    ASSERT_GE(stolen, 0);
    int cs2 = connect_loopback(port);
    usleep(20000);
    int rv = 0;
    NETWORK *n = netw_accept_from_ex(listener, 4, 4, 300, &rv);
    ASSERT_NE(n, nullptr); /* the second client */
    netw_close(&n);
    long t0 = netsupport::now_ms();
    // The queue is now empty, so the timed accept has to give up after about 300 ms and return
    // null instead of blocking.
    n = netw_accept_from_ex(listener, 4, 4, 300, &rv);
    EXPECT_EQ(n, nullptr);
    EXPECT_LE(netsupport::now_ms() - t0, netsupport::kHangGuardMs);
    EXPECT_EQ(listener->link.is_blocking, 1); /* the timed mode restores the listener's mode */
    close(stolen);
    close(cs);
    close(cs2);
}

TEST_F(NetListen, TlsListenerCompletesHandshakesWithSClientAndCurl) {
    make_tls_listener(5000);
    for (int round = 0; round < 2; round++) {
        NETWORK *accepted = nullptr;
        int rv = -1;
        // run_command waits for the client program to end, so the server side needs its own
        // thread. The main thread reads accepted and rv only after the join, and a null result is
        // reported there.
        std::thread th([&] {
            accepted = netw_accept_from_ex(listener, 4, 4, 10000, &rv);
            if (!accepted) return;
            char req[2048];
            int64_t got = netsupport::tls_recv_ready(accepted, req, sizeof(req));
            if (got > 0) {
                // Content-Length 3 matches the body "yes", and sending sizeof(resp) - 1 bytes
                // leaves out the terminating zero.
                const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nyes";
                send_ssl_data(accepted, resp, sizeof(resp) - 1);
            }
        });
        std::string out;
        int rc;
        if (round == 0) {
            // With -verify_return_error a failed certificate check ends s_client with an error, so
            // the exit code covers verification as well as the printed text.
            rc = testsupport::run_command(
                {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                 pki.ca_cert, "-verify_return_error", "-servername", "localhost"},
                "GET / HTTP/1.0\r\n\r\n", &out);
            EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        } else {
            // The URL uses the name localhost and not the address because curl also compares the
            // host name with the certificate.
            rc = testsupport::run_command({"/usr/bin/curl", "-s", "--max-time", "10", "--cacert", pki.ca_cert,
                                           "https://localhost:" + std::to_string(port) + "/"},
                                          "", &out);
            EXPECT_EQ(out, "yes");
        }
        th.join();
        EXPECT_EQ(rc, 0) << round;
        ASSERT_NE(accepted, nullptr) << round;
        EXPECT_EQ(accepted->crypto_algo, NETW_ENCRYPT_OPENSSL);
        // The accepted connection must be handed over in blocking mode once the handshake is done.
        EXPECT_EQ(accepted->link.is_blocking, 1);
        // The message contains the descriptor number, so it is looked up before netw_close gives
        // up the socket.
        EXPECT_TRUE(logged(" socket " + std::to_string(accepted->link.sock) + ": SSL connection established"));
        netw_close(&accepted);
    }
}

TEST_F(NetListen, SilentClientAgainstABoundedTlsAcceptTimesOut) {
    make_tls_listener(500);
    int cs = connect_loopback(port);
    ASSERT_GE(cs, 0);
    int rv = 0;
    long t0 = netsupport::now_ms();
    // The TCP connection is already waiting, so the 2000 ms wait is not what runs out. The client
    // never sends a ClientHello, and the 500 ms handshake limit expires, giving ETIMEDOUT where a
    // missing client would give EAGAIN.
    NETWORK *n = netw_accept_from_ex(listener, 4, 4, 2000, &rv);
    long took = netsupport::now_ms() - t0;
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(rv, ETIMEDOUT);
    // 50 ms of slack under the 500 ms limit.
    EXPECT_GE(took, 450);
    EXPECT_LE(took, netsupport::kHangGuardMs);
    EXPECT_TRUE(logged("TLS handshake timeout (500 ms) from 127.0.0.1:"));
    close(cs);
}

TEST_F(NetListen, TlsAcceptWithoutATimeoutIsStillBounded) {
    // The default limit is checked by its value, which spares the test a ten second wait.
    EXPECT_EQ(NETW_TLS_ACCEPT_DEFAULT_MS, 10000);
    make_tls_listener(0);
    /* A client that speaks something else than TLS fails at once (EPROTO). */
    int cs = connect_loopback(port);
    ASSERT_GE(cs, 0);
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    // The 18 bytes are queued before the accept, so the handshake reads them first and fails on a
    // first byte that is no TLS record type.
    ASSERT_EQ(write(cs, junk, sizeof(junk) - 1), (ssize_t)sizeof(junk) - 1);
    int rv = 0;
    NETWORK *n = netw_accept_from_ex(listener, 4, 4, 2000, &rv);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(rv, EPROTO);
    close(cs);
}

// Ignores the requested name and returns the same pair for any client. Both strings are newly made
// on each call and no reference is kept here; 0 reports success.
int pick_server_cert(const char *, Q_STR **cert, Q_STR **key, void *) {
    *cert = char_to_qstr(testsupport::read_file(pki.server_cert).c_str());
    *key = char_to_qstr(testsupport::read_file(pki.server_key).c_str());
    return 0;
}

TEST_F(NetListen, AcceptWithSniCallbackServesSClient) {
    // No key or certificate is set on this listener, so the handshake can succeed only with the
    // pair from the callback.
    listen_any();
    NETWORK *accepted = nullptr;
    std::thread th([&] { accepted = netw_accept_ssl_with_sni_cb(listener, pick_server_cert, nullptr); });
    std::string out;
    testsupport::run_command({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                              "-CAfile", pki.ca_cert, "-servername", "localhost"},
                             "", &out);
    th.join();
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos);
    ASSERT_NE(accepted, nullptr);
    // No timeout was set on the listener either, so the accepted connection carries the default.
    EXPECT_EQ(accepted->tls_accept_timeout, NETW_TLS_ACCEPT_DEFAULT_MS);
    netw_close(&accepted);
    // No client is waiting here, so a null callback must be refused before the call starts to
    // accept.
    EXPECT_EQ(netw_accept_ssl_with_sni_cb(listener, nullptr, nullptr), nullptr);
    EXPECT_TRUE(logged("if( !(pick) ) assert"));
}

TEST_F(NetListen, UdpEchoThroughSocat) {
    int echo_port = netsupport::free_port();
    testsupport::TempDir tmp;
    netsupport::BgProcess socat;
    // With fork, socat serves each sender in a child process, and cat returns whatever arrives.
    ASSERT_TRUE(socat.start(
        {"/usr/bin/socat", "UDP-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork", "EXEC:/bin/cat"},
        tmp.file("out"), tmp.file("err")));
    NETWORK *udp = nullptr;
    ASSERT_TRUE(netw_connect_udp(&udp, "127.0.0.1", std::to_string(echo_port).c_str(), 1));
    EXPECT_EQ(udp->mode, NETW_CLIENT);
    // Connecting over UDP also installs the UDP send function, so the loop below goes through the
    // same function pointers a caller would use.
    EXPECT_EQ(udp->send_data, send_udp_data);
    char buf[64] = {0};
    int64_t got = -1;
    /* socat may not be bound yet (the refusal comes back as an error on
     * the next receive): resend until the echo comes back. */
    for (int i = 0; i < 50 && got <= 0; i++) {
        udp->send_data(udp, "ping", 4);
        // Polling for up to 100 ms first keeps a lost ping from blocking the receive. After a
        // quiet poll got is still negative, so a failed round takes up to about 200 ms and 50
        // rounds about 10 seconds.
        if (q_net_poll_one(udp->link.sock, 0, 100) == 1) got = udp->recv_data(udp, buf, sizeof(buf));
        if (got < 0) usleep(100000);
    }
    /* A slow echo lets a resent ping reach cat with the first one, and the
     * two come back as one datagram: the echo is whole pings. */
    ASSERT_GT(got, 0);
    EXPECT_EQ(got % 4, 0);
    // Two pings joined together give got = 8, and the expected text becomes "pingping".
    std::string pings;
    for (int64_t i = 0; i < got / 4; i++)
        pings += "ping";
    EXPECT_EQ(std::string(buf, (size_t)got), pings);
    netw_close(&udp);
}

TEST_F(NetListen, UdpBindSendtoRecvfrom) {
    NETWORK *a = nullptr, *b = nullptr;
    ASSERT_TRUE(netw_bind_udp(&a, "127.0.0.1", "0", 1));
    ASSERT_TRUE(netw_bind_udp(&b, "127.0.0.1", "0", 1));
    EXPECT_EQ(a->mode, NETW_SERVER);
    EXPECT_TRUE(logged("UDP socket bound to 127.0.0.1:" + std::string(a->link.port)));
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    // link.port is decimal text holding the port that bind chose, so it is converted to a number
    // and then to network byte order.
    to.sin_port = htons((uint16_t)atoi(b->link.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    EXPECT_EQ(netw_udp_sendto(a, "x", 0, (struct sockaddr *)&to, sizeof(to)), -1);
    EXPECT_TRUE(logged("Sendto of 0 is unsupported."));
    char buf[16];
    EXPECT_EQ(netw_udp_recvfrom(b, buf, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(logged("Recvfrom of 0 is unsupported."));

    EXPECT_EQ(netw_udp_sendto(a, "hello", 5, (struct sockaddr *)&to, sizeof(to)), 5);
    struct sockaddr_storage from = {};
    // Holds the capacity of the address buffer on entry, as with recvfrom.
    int from_len = sizeof(from);
    EXPECT_EQ(netw_udp_recvfrom(b, buf, sizeof(buf), (struct sockaddr *)&from, &from_len), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    // The sender's address must carry the port a is bound to, which is what lets a receiver reply.
    EXPECT_EQ(ntohs(((struct sockaddr_in *)&from)->sin_port), atoi(a->link.port));
    /* An empty datagram is received as 0 bytes. */
    EXPECT_EQ(netw_udp_sendto(a, "", 0, (struct sockaddr *)&to, sizeof(to)), -1);
    // Uses the raw socket call because netw_udp_sendto refuses a length of 0. On the receiving
    // side 0 is therefore a valid result, and null address arguments are accepted when the sender
    // does not matter.
    ASSERT_EQ(sendto(a->link.sock, "", 0, 0, (struct sockaddr *)&to, sizeof(to)), 0);
    EXPECT_EQ(netw_udp_recvfrom(b, buf, sizeof(buf), nullptr, nullptr), 0);
    netw_close(&a);
    netw_close(&b);

    /* Connecting UDP sends nothing, so no listener is needed. */
    NETWORK *c = nullptr;
    EXPECT_TRUE(netw_connect_udp(&c, "127.0.0.1", std::to_string(netsupport::free_port()).c_str(), 1));
    NETWORK *kept = c;
    // Refused because c is already set; the pointer must survive unchanged so that the first
    // socket can still be closed.
    EXPECT_FALSE(netw_connect_udp(&c, "127.0.0.1", "9", 1));
    EXPECT_EQ(c, kept);
    EXPECT_TRUE(logged("Unable to allocate (*netw), already existing. You must use empty NETWORK *structs."));
    netw_close(&c);
}

}  // namespace
