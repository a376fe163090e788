/* The Linux socket layer: errno classes, option mapping, poll, SIGPIPE. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "network_support.h"
#include "q_platform_net.h"

TEST(NetPlatform, ErrnoClassesBySymbolicName) {
    // Losing the peer covers more than a reset: ENOTCONN and ESHUTDOWN are in the same class.
    // EINPROGRESS is OTHER in this general table; q_net_connect_pending, checked below, is what
    // reads it as a connection still being made.
    struct {
        int err;
        int cls;
    } cases[] = {
        {EINTR, Q_NET_ERR_INTR},
        {EAGAIN, Q_NET_ERR_WOULDBLOCK},
        {EWOULDBLOCK, Q_NET_ERR_WOULDBLOCK},
        {EPIPE, Q_NET_ERR_GONE},
        {ECONNRESET, Q_NET_ERR_GONE},
        {ENOTCONN, Q_NET_ERR_GONE},
        {ESHUTDOWN, Q_NET_ERR_GONE},
        {EBADF, Q_NET_ERR_OTHER},
        {ECONNREFUSED, Q_NET_ERR_OTHER},
        {0, Q_NET_ERR_OTHER},
        {EINPROGRESS, Q_NET_ERR_OTHER},
        /* Windows numbers mean something else here and must not match. */
        {10054, Q_NET_ERR_OTHER},
        {10035, Q_NET_ERR_OTHER},
    };
    for (auto &c : cases)
        EXPECT_EQ(q_net_errno_class(c.err), c.cls) << "errno " << c.err;
    EXPECT_EQ(ESHUTDOWN, 108); /* the number the original meant as "reset" is shutdown here */
    EXPECT_TRUE(q_net_connect_pending(EINPROGRESS));
    EXPECT_FALSE(q_net_connect_pending(ECONNREFUSED));
}

TEST(NetPlatform, OptionCodesMapToLinuxOptions) {
    // The codes are the callers' own numbers, not Linux constants: 8 stands for SO_KEEPALIVE
    // whatever value the system gives it. Level and name are both checked, since an option name
    // means nothing without its level.
    struct {
        int code, level, optname;
    } map[] = {
        {1, IPPROTO_TCP, TCP_NODELAY},   {4, SOL_SOCKET, SO_REUSEADDR},   {8, SOL_SOCKET, SO_KEEPALIVE},
        {128, SOL_SOCKET, SO_LINGER},    {4097, SOL_SOCKET, SO_SNDBUF},   {4098, SOL_SOCKET, SO_RCVBUF},
        {4101, SOL_SOCKET, SO_SNDTIMEO}, {4102, SOL_SOCKET, SO_RCVTIMEO},
    };
    for (auto &m : map) {
        const Q_NET_SOCKOPT *o = q_net_sockopt_lookup(m.code);
        ASSERT_NE(o, nullptr) << m.code;
        EXPECT_EQ(o->level, m.level) << m.code;
        EXPECT_EQ(o->optname, m.optname) << m.code;
    }
    // Codes without an entry give NULL and not a neighbour's option: 4100 lies between the mapped
    // 4098 and 4101.
    for (int code : {0, 2, 3, 512, 1024, 2048, 4096, 8192, 4100})
        EXPECT_EQ(q_net_sockopt_lookup(code), nullptr) << code;

    /* Applied to a real socket, the values read back in Linux's forms. */
    int s = q_net_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // Only SOCK_STREAM was asked for, so q_net_socket adds close-on-exec itself.
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    // The value is in milliseconds, and Linux takes a timeval: 1500 becomes 1 second and 500000
    // microseconds.
    ASSERT_EQ(q_net_sockopt_apply(s, q_net_sockopt_lookup(4102), 1500), 0);
    struct timeval tv;
    socklen_t len = sizeof(tv);
    getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    // One integer stands for the two fields of struct linger: 7 turns lingering on with 7 seconds,
    // -1 turns it off.
    ASSERT_EQ(q_net_sockopt_apply(s, q_net_sockopt_lookup(128), 7), 0);
    struct linger l;
    len = sizeof(l);
    getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &len);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 7);
    ASSERT_EQ(q_net_sockopt_apply(s, q_net_sockopt_lookup(128), -1), 0);
    getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &len);
    EXPECT_EQ(l.l_onoff, 0);
    ASSERT_EQ(q_net_sockopt_apply(s, q_net_sockopt_lookup(1), 1), 0);
    int v = 0;
    len = sizeof(v);
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    close(s);
}

TEST(NetPlatform, PollOneReportsReadinessAndTimeout) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The second argument picks the direction, 0 for readable and 1 for writable. An empty socket
    // runs into the 20 ms timeout and gives 0; a fresh one can be written to at once, even with no
    // waiting time.
    EXPECT_EQ(q_net_poll_one(sv[0], 0, 20), 0);
    EXPECT_EQ(q_net_poll_one(sv[0], 1, 0), 1);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(q_net_poll_one(sv[0], 0, 20), 1);
    close(sv[0]);
    close(sv[1]);
    /* A descriptor above 1024 works: select() could not take it. */
    int high = fcntl(0, F_DUPFD_CLOEXEC, 1500);
    if (high >= 0) {
        // Descriptor 0 can be anything, so ready and not ready both pass; only an error, below 0,
        // does not.
        EXPECT_GE(q_net_poll_one(high, 1, 0), 0);
        close(high);
    }
}

TEST(NetPlatform, SendToResetPeerFailsInsteadOfKillingTheProcess) {
    // The setting holds for the whole process and is not put back by this test.
    q_net_ignore_sigpipe();
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    int port = 0;
    int l = netsupport::listen_loopback(&port, 1);
    ASSERT_GE(l, 0);
    int c = q_net_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, (struct sockaddr *)&a, sizeof(a)), 0);
    int s = netsupport::accept_within(l, 2000);
    ASSERT_GE(s, 0);
    // Lingering on with a time of 0 makes close drop the connection with a reset instead of the
    // normal ending.
    struct linger rst = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &rst, sizeof(rst));
    close(s); /* sends a reset */
    usleep(20000);
    char buf[64] = {0};
    ssize_t r = 0;
    int err = 0;
    // A send can still succeed if the reset has not been handled yet, so up to five are tried,
    // ending at the first failure. errno is saved right after each send, before another call can
    // change it.
    for (int i = 0; i < 5 && r >= 0; i++) {
        r = q_net_send(c, buf, sizeof(buf));
        err = errno;
    }
    EXPECT_LT(r, 0);
    EXPECT_EQ(q_net_errno_class(err), Q_NET_ERR_GONE);
    close(c);
    close(l);
}

TEST(NetPlatform, ErrorTextsAreCopies) {
    char *t = q_net_strerror(ECONNREFUSED);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "Connection refused");
    free(t);
    t = q_net_gai_strerror(EAI_NONAME);
    ASSERT_NE(t, nullptr);
    // The wording is left to the C library; only an empty text would fail.
    EXPECT_GT(strlen(t), 0u);
    free(t);
}
