/* Connecting: non-blocking with checks, the blocking family with time-outs
 * and TLS, adopting a socket. Loopback only. */
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "network_support.h"
#include "q_network_internal.h"
#include "test_support.h"

namespace {

using netsupport::now_ms;

/* Polls netw_connect_check until it leaves -11 (bounded). */
int check_until_done(NETWORK *n) {
    // Starting at -11 lets the loop run its first check. If the guard time runs out, -11 is
    // returned, so a caller expecting 1 or 0 fails instead of hanging.
    int r = -11;
    for (long end = now_ms() + netsupport::kHangGuardMs; r == -11 && now_ms() < end;) {
        r = netw_connect_check(n);
        if (r == -11) {
            // The descriptor is read from the record on each pass, so a socket replaced during the
            // check is the one polled next. The 20 ms limit returns control to the deadline test
            // even if the socket never becomes writable.
            struct pollfd p = {n->link.sock, POLLOUT, 0};
            poll(&p, 1, 20);
        }
    }
    return r;
}

// A substring match, so callers give just the stable part of a message. Clear the ring before the
// attempt under test, or an older entry could match.
bool thread_ring_has(const std::string &text) {
    for (int i = 0; i < netw_get_nb_thread_errors(); i++)
        if (std::string(netw_get_thread_error(i)).find(text) != std::string::npos) return true;
    return false;
}

/* A listener whose accept queue is full, so further SYNs go unanswered. */
struct FullListener {
    int l = -1, filler = -1;
    std::string port;
    FullListener() {
        int p = 0;
        l = netsupport::listen_loopback(&p, 0);
        port = std::to_string(p);
        /* Fill the queue; later connects hang in SYN-SENT. */
        for (int i = 0; i < 3; i++) {
            NETWORK *n = nullptr;
            if (netw_connect_nonblock(&n, "127.0.0.1", port.c_str(), 1) == 1) {
                usleep(20000);
                // A loopback connect that is still unfinished after 20 ms shows that the queue is
                // full. That probe is closed and filling stops. If the first connect completes and
                // the second hangs, only fillers[0] is set.
                if (netw_connect_check(n) != 1) {
                    netw_close(&n);
                    break;
                }
                // Completed connections stay open until the destructor, because they are what
                // occupies the queue.
                fillers[i] = n;
            }
        }
    }
    ~FullListener() {
        for (NETWORK *&n : fillers)
            if (n) netw_close(&n);
        close(l);
    }
    // The null initialisers run before the constructor body, so the destructor can tell used slots
    // from unused ones even when filling stops early.
    NETWORK *fillers[3] = {nullptr, nullptr, nullptr};
};

// A nonzero return asks the connect to stop. The counter shows how often the callback was
// consulted.
int always_abort(void *calls) {
    ++*(int *)calls;
    return 1;
}

}  // namespace

TEST(NetConnect, NonBlockingConnectSucceeds) {
    int p = 0;
    int l = netsupport::listen_loopback(&p, 4);
    NETWORK *n = nullptr;
    ASSERT_EQ(netw_connect_nonblock(&n, "127.0.0.1", std::to_string(p).c_str(), 0), 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->link.is_blocking, 0);
    // No accept call is needed here: the kernel completes the TCP handshake for a listening socket
    // by itself.
    EXPECT_EQ(check_until_done(n), 1);
    EXPECT_STREQ(n->link.ip, "127.0.0.1");
    EXPECT_EQ(std::string(n->link.port), std::to_string(p));
    int state = 0;
    netw_get_state(n, &state, nullptr);
    EXPECT_EQ(state, NETW_RUN);
    EXPECT_EQ(n->mode, NETW_CLIENT);
    /* A second record into a filled pointer is refused and the first stays. */
    NETWORK *keep = n;
    EXPECT_EQ(netw_connect_nonblock(&n, "127.0.0.1", std::to_string(p).c_str(), 0), 0);
    EXPECT_EQ(n, keep);
    EXPECT_FALSE(netw_connect(&n, "127.0.0.1", std::to_string(p).c_str(), 0));
    EXPECT_FALSE(netw_ssl_connect_client_to(&n, "127.0.0.1", std::to_string(p).c_str(), 0, 100));
    // Descriptor 0 is standard input. The call has to be refused because n is already filled,
    // since closing a record also closes the socket it adopted.
    EXPECT_FALSE(netw_adopt_client_fd(&n, 0, nullptr, nullptr));
    EXPECT_EQ(n, keep);
    netw_close(&n);
    close(l);
}

// The name may also resolve to ::1, where nothing listens, so both the non-blocking and the
// blocking connect must still end up on 127.0.0.1.
TEST(NetConnect, LocalhostResolvesToTheIpv4Listener) {
    int p = 0;
    int l = netsupport::listen_loopback(&p, 4); /* IPv4 only */
    NETWORK *n = nullptr;
    ASSERT_EQ(netw_connect_nonblock(&n, "localhost", std::to_string(p).c_str(), 0), 1);
    EXPECT_EQ(check_until_done(n), 1);
    EXPECT_STREQ(n->link.ip, "127.0.0.1");
    netw_close(&n);
    ASSERT_TRUE(netw_connect(&n, "localhost", std::to_string(p).c_str(), 0));
    EXPECT_STREQ(n->link.ip, "127.0.0.1");
    netw_close(&n);
    close(l);
}

TEST(NetConnect, RefusedAddressFallsBackToTheNext) {
    int p = 0;
    int l = netsupport::listen_loopback(&p, 4); /* 127.0.0.1 only: ::1 on the same port refuses */
    std::string port = std::to_string(p);
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *v6 = nullptr, *v4 = nullptr;
    // A numeric host with the type and protocol fixed gives a single entry, so linking v4 behind
    // v6 below drops no other address.
    ASSERT_EQ(getaddrinfo("::1", port.c_str(), &hints, &v6), 0);
    ASSERT_EQ(getaddrinfo("127.0.0.1", port.c_str(), &hints, &v4), 0);
    v6->ai_next = v4; /* as a resolver answering IPv6 first would */

    NETWORK *n = netw_new((size_t)-1, (size_t)-1);
    // The record is filled by hand to bypass name resolution and fix the order. Both pointers
    // start at the ::1 entry, so that address is tried first.
    n->link.addresses = v6;
    n->link.next_address = v6;
    n->link.ip = (char *)calloc(NETW_IP_SIZE, 1);
    n->link.port = strdup(port.c_str());
    ASSERT_EQ(_netw_connect_next_addr(n), 1);
    EXPECT_EQ(check_until_done(n), 1);
    EXPECT_STREQ(n->link.ip, "127.0.0.1");
    // After the fallback, next_address still points at the entry that connected, not at the one
    // after it.
    EXPECT_EQ(n->link.next_address, v4);
    netw_close(&n);
    close(l);
}

TEST(NetConnect, RefusedAndUnresolvable) {
    std::string closed = std::to_string(netsupport::free_port());
    NETWORK *n = nullptr;
    // A loopback refusal can surface at once or only in a later check, so both outcomes are
    // accepted. A record exists to be closed only in the second case.
    int r = netw_connect_nonblock(&n, "127.0.0.1", closed.c_str(), 1);
    if (r == 1) {
        EXPECT_EQ(check_until_done(n), 0);
        EXPECT_EQ(netw_connect_check(n), 0); /* and stays failed */
        netw_close(&n);
    } else {
        EXPECT_EQ(n, nullptr);
    }

    netw_clear_thread_errors();
    EXPECT_FALSE(netw_connect(&n, "127.0.0.1", closed.c_str(), 1));
    EXPECT_EQ(n, nullptr);
    EXPECT_TRUE(thread_ring_has("TCP connect failed for 127.0.0.1:" + closed + ": no address succeeded"));

    // The .invalid top-level domain is reserved and never resolves, so this fails whatever the
    // network.
    EXPECT_EQ(netw_connect_nonblock(&n, "no-such-host.invalid", "443", 0), 0);
    EXPECT_EQ(n, nullptr);
    netw_clear_thread_errors();
    EXPECT_FALSE(netw_connect(&n, "no-such-host.invalid", "443", 0));
    EXPECT_EQ(n, nullptr);
    EXPECT_TRUE(thread_ring_has("DNS resolution failed for no-such-host.invalid:443"));
}

TEST(NetConnect, TimedConnectToAListenerThatNeverAccepts) {
    FullListener full;
    NETWORK *n = nullptr;
    long t0 = now_ms();
    EXPECT_FALSE(netw_connect_to(&n, "127.0.0.1", full.port.c_str(), 1, 300));
    long took = now_ms() - t0;
    EXPECT_EQ(n, nullptr);
    // The lower bound proves that the call really waited, with 20 ms of slack under the 300 ms
    // limit for clock rounding.
    EXPECT_GE(took, 280);
    EXPECT_LT(took, netsupport::kHangGuardMs);

    int calls = 0;
    netw_set_connect_abort_cb(always_abort, &calls);
    t0 = now_ms(); /* the abort ends it long before its ten minutes */
    EXPECT_FALSE(netw_connect_to(&n, "127.0.0.1", full.port.c_str(), 1, 600000));
    EXPECT_LT(now_ms() - t0, netsupport::kHangGuardMs);
    EXPECT_EQ(calls, 1);
    // The callback holds a pointer to the local counter, so it must be removed before the test
    // returns.
    netw_set_connect_abort_cb(nullptr, nullptr);
}

TEST(NetConnect, TimedTlsConnectBoundsTheHandshakeToo) {
    testsupport::TempDir dir;
    netsupport::TestPki pki;
    std::string why;
    ASSERT_TRUE(netsupport::make_test_pki(dir.path(), &pki, &why)) << why;
    int p = 0;
    int l = netsupport::listen_loopback(&p, 4); /* completes TCP, never speaks TLS */
    NETWORK *n = nullptr;
    long t0 = now_ms();
    // TCP connects at once here, so nearly all of the 400 ms is spent waiting for a server reply
    // to the handshake. Without a limit on that phase the call would hang.
    EXPECT_FALSE(netw_connect_ex_to(&n, "127.0.0.1", std::to_string(p).c_str(), (size_t)-1, (size_t)-1, 1,
                                    pki.client_key.c_str(), pki.client_cert.c_str(), 400));
    long took = now_ms() - t0;
    EXPECT_EQ(n, nullptr);
    EXPECT_GE(took, 350);
    EXPECT_LT(took, netsupport::kHangGuardMs);
    close(l);
}

TEST(NetConnect, TlsConnectWithOwnCertificateStillChecksTheServer) {
    testsupport::TempDir dir;
    netsupport::TestPki pki;
    std::string why;
    ASSERT_TRUE(netsupport::make_test_pki(dir.path(), &pki, &why)) << why;
    std::string port = std::to_string(netsupport::free_port());
    netsupport::BgProcess server; /* its CA is in no system trust store */
    ASSERT_TRUE(server.start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", pki.server_chain,
                              "-key", pki.server_key},
                             dir.file("out"), dir.file("err")));
    // Connecting before the server listens would give a TCP refusal instead of the handshake
    // failure under test.
    ASSERT_TRUE(server.wait_output("ACCEPT", 5000));
    NETWORK *n = nullptr;
    netw_clear_thread_errors();
    EXPECT_FALSE(netw_ssl_connect(&n, "localhost", port.c_str(), 1, pki.client_key.c_str(), pki.client_cert.c_str()));
    EXPECT_EQ(n, nullptr);
    // The message carries the resolved address, not the name localhost that was passed in.
    EXPECT_TRUE(thread_ring_has("SSL handshake failed for 127.0.0.1:" + port));
}

TEST(NetConnect, SslConnectClientLeavesTheHandshakeToTheCaller) {
    int p = 0;
    int l = netsupport::listen_loopback(&p, 4);
    NETWORK *n = nullptr;
    ASSERT_TRUE(netw_ssl_connect_client_to(&n, "127.0.0.1", std::to_string(p).c_str(), 1, 1000));
    EXPECT_NE(n->ctx, nullptr);
    // The context is ready but no session exists yet, so the caller can still adjust settings
    // before starting the handshake. Peer verification is already switched on.
    EXPECT_EQ(n->ssl, nullptr);
    EXPECT_EQ(n->crypto_algo, NETW_ENCRYPT_OPENSSL);
    EXPECT_EQ(n->send_data_once, send_ssl_data_once);
    EXPECT_EQ(SSL_CTX_get_verify_mode(n->ctx), SSL_VERIFY_PEER);
    netw_close(&n);
    close(l);
}

TEST(NetConnect, AdoptingASocket) {
    NETWORK *n = nullptr;
    // The refusal must leave n null, because the adoption below needs an empty pointer.
    EXPECT_FALSE(netw_adopt_client_fd(&n, INVALID_SOCKET, "1.2.3.4", "5"));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_TRUE(netw_adopt_client_fd(&n, sv[0], nullptr, "99"));
    EXPECT_STREQ(n->link.ip, "");
    EXPECT_STREQ(n->link.port, "99");
    EXPECT_EQ(n->mode, NETW_CLIENT);
    EXPECT_EQ(send_data(n, "abc", 3), 3);
    char buf[4] = {0};
    EXPECT_EQ(read(sv[1], buf, 3), 3);
    netw_close(&n); /* closes the adopted socket too */
    // A read of 0 means end of stream, which arrives only once the other end of the pair is
    // closed. This proves that netw_close released sv[0], so only sv[1] is left to close.
    EXPECT_EQ(read(sv[1], buf, 3), 0);
    close(sv[1]);
}
