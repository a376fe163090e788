/* Linux stand-ins for the socket layer the network module was designed on:
 * errno classification by symbolic name, the option codes callers pass,
 * waiting on one descriptor with poll(), SIGPIPE, close-on-exec sockets and
 * the system's error texts. */
#pragma once

#include <stddef.h>
#include <sys/types.h>

/* What a failed socket call means for the caller. */
enum {
    Q_NET_ERR_OTHER = 0,
    Q_NET_ERR_GONE = 1,       /* the peer closed or reset, or the socket is no longer connected */
    Q_NET_ERR_WOULDBLOCK = 2, /* nothing could move now on a non-blocking socket */
    Q_NET_ERR_INTR = 3,       /* a signal interrupted the call: retry it */
};

/* Classifies an errno value; every send, receive and TLS path asks this. */
int q_net_errno_class(int err);

/* TRUE when a non-blocking connect is under way (EINPROGRESS and friends). */
int q_net_connect_pending(int err);

/* Kinds of value an option takes. */
enum {
    Q_NET_OPTVAL_INT = 0,     /* plain int */
    Q_NET_OPTVAL_LINGER = 1,  /* struct linger from seconds */
    Q_NET_OPTVAL_TIMEVAL = 2, /* struct timeval from milliseconds */
};

typedef struct Q_NET_SOCKOPT {
    int code;         /* the library's option code */
    const char *name; /* the option's name in messages */
    int level;        /* setsockopt level on Linux */
    int optname;      /* setsockopt name on Linux */
    int kind;         /* Q_NET_OPTVAL_* */
} Q_NET_SOCKOPT;

/* The system option behind a library option code, or NULL for a code that
 * is not a socket option (library-only options and unknown codes). */
const Q_NET_SOCKOPT *q_net_sockopt_lookup(int code);

/* Applies one mapped option with the library's integer value; returns the
 * setsockopt result (0 or -1 with errno set). */
int q_net_sockopt_apply(int sock, const Q_NET_SOCKOPT *opt, int value);

/* Waits for fd to become readable (want_write 0) or writable (1), at most
 * timeout_ms (negative: no limit). Returns 1 ready (errors and hang-ups count
 * as ready, so the next call reports them), 0 timed out, -1 poll failed
 * (errno set; EINTR is returned to the caller, who decides). */
int q_net_poll_one(int fd, int want_write, int timeout_ms);

/* Ignores SIGPIPE when its disposition is still the default, once per
 * process: writes to a closed peer then fail with EPIPE instead of killing
 * the process (OpenSSL writes with write(), which takes no MSG_NOSIGNAL). */
void q_net_ignore_sigpipe(void);

/* socket() with close-on-exec set from the start. */
int q_net_socket(int family, int type, int protocol);

/* Switches O_NONBLOCK; 0 or -1 with errno set. */
int q_net_set_nonblocking(int sock, int nonblocking);

/* Sets IPV6_V6ONLY explicitly (Linux listens dual-stack by default). */
int q_net_set_v6only(int sock, int on);

/* send()/recv() that never raise SIGPIPE. */
ssize_t q_net_send(int sock, const void *buf, size_t len);
ssize_t q_net_recv(int sock, void *buf, size_t len);

/* A new copy of the system's text for errno value err; the caller frees it.
 * NULL only when the copy cannot be made. */
char *q_net_strerror(int err);

/* A new copy of the resolver's text for a getaddrinfo error code (EAI_SYSTEM
 * uses errno). The caller frees it. */
char *q_net_gai_strerror(int code);

/* TCP keep-alive on a connected socket: SO_KEEPALIVE with the first probe
 * after idle_s, then every interval_s, giving up after probes; and
 * TCP_USER_TIMEOUT (ms) for data left unacknowledged. 0, or -1 (errno set)
 * when a value is not positive or an option is refused. */
int q_platform_tcp_keepalive(int sock, int idle_s, int interval_s, int probes, int user_timeout_ms);
/* Reads the four values back: 0, or -1 (errno set). */
int q_platform_tcp_keepalive_get(int sock, int *enabled, int *idle_s, int *interval_s, int *probes,
                                 int *user_timeout_ms);
