/*
 * Thin wrappers put the socket calls behind one small interface and hand back the system's own
 * results, mostly 0 or -1 with errno left for the caller. An option travels in two steps: the
 * lookup turns a library code into a table row, and the apply function converts the integer to the
 * type that row names. The errno of a failed call goes to the classifier, which sorts it into
 * retry, wait, gone or other. Apart from the constant option table and the once-only SIGPIPE
 * setup, nothing is shared between calls.
 */
#include "q_platform_net.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <mutex>

int q_net_errno_class(int err) {
    switch (err) {
        case EINTR:
            return Q_NET_ERR_INTR;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Where both names have one value, as on Linux, a second case label for it would not
        // compile.
        case EWOULDBLOCK:
#endif
            return Q_NET_ERR_WOULDBLOCK;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ESHUTDOWN:
            return Q_NET_ERR_GONE;
        default:
            return Q_NET_ERR_OTHER;
    }
}

// EINPROGRESS is the usual answer to a first non-blocking connect, EALREADY the answer to a
// repeated one while the first is still running.
int q_net_connect_pending(int err) { return err == EINPROGRESS || err == EAGAIN || err == EALREADY; }

/* Library codes on the left; the first eight codes are the numbers callers
 * were written against and are never handed to the system as they are. */
static const Q_NET_SOCKOPT sockopts[] = {
    {1, "TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, Q_NET_OPTVAL_INT},
    {4, "SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, Q_NET_OPTVAL_INT},
    {8, "SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, Q_NET_OPTVAL_INT},
    {128, "SO_LINGER", SOL_SOCKET, SO_LINGER, Q_NET_OPTVAL_LINGER},
    {4097, "SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, Q_NET_OPTVAL_INT},
    {4098, "SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, Q_NET_OPTVAL_INT},
    {4101, "SO_SNDTIMEO", SOL_SOCKET, SO_SNDTIMEO, Q_NET_OPTVAL_TIMEVAL},
    {4102, "SO_RCVTIMEO", SOL_SOCKET, SO_RCVTIMEO, Q_NET_OPTVAL_TIMEVAL},
};

// The row lies in the static table, so it stays valid for the whole run and is not freed. 4097
// finds SO_SNDBUF; 2 matches no row and gives NULL.
const Q_NET_SOCKOPT *q_net_sockopt_lookup(int code) {
    for (const Q_NET_SOCKOPT &o : sockopts)
        if (o.code == code) return &o;
    return NULL;
}

// A NULL row, as the lookup gives for an unknown code, fails with EINVAL, so the two calls can be
// chained without a check in between.
int q_net_sockopt_apply(int sock, const Q_NET_SOCKOPT *opt, int value) {
    if (!opt) {
        errno = EINVAL;
        return -1;
    }
    switch (opt->kind) {
        case Q_NET_OPTVAL_LINGER: {
            /* The original took 16-bit fields: keep the same range. */
            struct linger l;
            // A negative value turns lingering off. 0 keeps it on with no waiting time, which
            // makes close on a TCP socket drop unsent data and reset the connection.
            l.l_onoff = value >= 0 ? 1 : 0;
            l.l_linger = (unsigned short)(value > 0 ? value : 0);
            return setsockopt(sock, opt->level, opt->optname, &l, sizeof(l));
        }
        case Q_NET_OPTVAL_TIMEVAL: {
            struct timeval tv;
            // 2500 ms becomes tv_sec 2 and tv_usec 500000. A value of 0 means no time limit to the
            // system.
            tv.tv_sec = value / 1000;
            tv.tv_usec = (suseconds_t)(value % 1000) * 1000;
            return setsockopt(sock, opt->level, opt->optname, &tv, sizeof(tv));
        }
        default: {
            int v = value;
            return setsockopt(sock, opt->level, opt->optname, &v, sizeof(v));
        }
    }
}

int q_net_poll_one(int fd, int want_write, int timeout_ms) {
    struct pollfd p;
    p.fd = fd;
    p.events = want_write ? POLLOUT : POLLIN;
    p.revents = 0;
    int r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
}

void q_net_ignore_sigpipe(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old;
        if (sigaction(SIGPIPE, NULL, &old) != 0) return;
        // sa_handler shares its storage with the three-argument handler, so it is only meaningful
        // while SA_SIGINFO is clear.
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
            struct sigaction ign;
            memset(&ign, 0, sizeof(ign));
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGPIPE, &ign, NULL);
        }
    });
}

// Setting the flag inside the call leaves no gap in which a fork and exec on another thread could
// inherit the descriptor.
int q_net_socket(int family, int type, int protocol) { return socket(family, type | SOCK_CLOEXEC, protocol); }

int q_net_set_nonblocking(int sock, int nonblocking) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return -1;
    // Only the O_NONBLOCK bit changes; the other status flags are written back as they were read.
    int want = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want == flags) return 0;
    return fcntl(sock, F_SETFL, want) < 0 ? -1 : 0;
}

int q_net_set_v6only(int sock, int on) {
    int v = on ? 1 : 0;
    return setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof(v));
}

ssize_t q_net_send(int sock, const void *buf, size_t len) { return send(sock, buf, len, MSG_NOSIGNAL); }

ssize_t q_net_recv(int sock, void *buf, size_t len) { return recv(sock, buf, len, 0); }

// The text may live in buf, which ends with this call, so the caller gets a heap copy.
char *q_net_strerror(int err) {
    char buf[256];
    /* GNU strerror_r: returns a pointer that may or may not be buf. */
    const char *text = strerror_r(err, buf, sizeof(buf));
    return strdup(text ? text : "unknown error");
}

char *q_net_gai_strerror(int code) {
    // errno must still be the one getaddrinfo left, so make no other library call between the
    // failure and this one.
    if (code == EAI_SYSTEM) return q_net_strerror(errno);
    const char *text = gai_strerror(code);
    return strdup(text ? text : "unknown resolver error");
}

// The options are set one after another and the first refusal ends the call, so after -1 the
// earlier ones may already be in force.
int q_platform_tcp_keepalive(int sock, int idle_s, int interval_s, int probes, int user_timeout_ms) {
    if (sock < 0 || idle_s <= 0 || interval_s <= 0 || probes <= 0 || user_timeout_ms <= 0) {
        errno = EINVAL;
        return -1;
    }
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return -1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof(idle_s)) != 0) return -1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof(interval_s)) != 0) return -1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0) return -1;
    unsigned int timeout = (unsigned int)user_timeout_ms;
    if (setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof(timeout)) != 0) return -1;
    return 0;
}

int q_platform_tcp_keepalive_get(int sock, int *enabled, int *idle_s, int *interval_s, int *probes,
                                 int *user_timeout_ms) {
    if (!enabled || !idle_s || !interval_s || !probes || !user_timeout_ms) {
        errno = EINVAL;
        return -1;
    }
    socklen_t len = sizeof(int);
    if (getsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, enabled, &len) != 0) return -1;
    // getsockopt stores the size it wrote in len, so len is set afresh for the next call.
    len = sizeof(int);
    if (getsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, idle_s, &len) != 0) return -1;
    len = sizeof(int);
    if (getsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, interval_s, &len) != 0) return -1;
    len = sizeof(int);
    if (getsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, probes, &len) != 0) return -1;
    unsigned int timeout = 0;
    len = sizeof(timeout);
    if (getsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &len) != 0) return -1;
    *user_timeout_ms = (int)timeout;
    return 0;
}
