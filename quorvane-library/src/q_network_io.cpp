/* Raw sends and receives over plain TCP, TLS and connected UDP. */
#include "q_network_internal.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <openssl/err.h>

#include "q_platform_net.h"
#include "q_time.h"

/* The system and TLS calls take an int: one call moves at most INT_MAX. */
static size_t call_size(size_t n) { return n > (size_t)INT_MAX ? (size_t)INT_MAX : n; }

// The format must take a %zu for the socket and then a %s for the system text. The caller hands
// over the error number it saved, since errno itself may have changed by the time this runs. The
// text is owned here and freed after logging; when there is none, "NULL" is printed instead.
static void log_sys_failure(NETWORK *netw, const char *format, int err) {
    char *text = netw_system_error_text(err);
    NETW_PUSH_LOG(netw, LOG_ERR, format, NETW_SOCK_PRINT(netw), text ? text : "NULL");
    free(text);
}

/* Moving 0 bytes is refused with an error. */
static int refuse_zero(NETWORK *netw, size_t n, int sending) {
    // Needed because a receive of 0 bytes on a stream returns 0, which plain_once would report as
    // a disconnect. Callers check netw first, as the refusal is pushed into its history.
    if (n != 0) return 0;
    NETW_PUSH_LOG(netw, LOG_ERR, sending ? "Send of 0 is unsupported." : "Recv of 0 is unsupported.");
    return 1;
}

/* ---- plain single calls ---- */

/* One plain call in either direction; would-block answers -11 for sending
 * and -10 for receiving. */
static int64_t plain_once(NETWORK *netw, char *rbuf, const char *sbuf, size_t n, int sending) {
    // Leaves with a positive count that may be less than n, -2 when the connection is over, -1 for
    // a logged error, or a would-block code. Only an interrupted call goes round again, so a
    // non-blocking socket never spins here.
    for (;;) {
        ssize_t r =
            sending ? q_net_send(netw->link.sock, sbuf, call_size(n)) : q_net_recv(netw->link.sock, rbuf, call_size(n));
        // Saved at once, because logging can overwrite errno before it is classified.
        int err = errno;
        if (r > 0) return r;
        if (r == 0) {
            q_log(LOG_DEBUG, sending ? "socket %zu : send returned 0" : "socket %zu disconnected !",
                  NETW_SOCK_PRINT(netw));
            return -2;
        }
        switch (q_net_errno_class(err)) {
            case Q_NET_ERR_INTR:
                // Continues the for loop, not the switch: an interrupted call moved nothing, so
                // the same buffer and size are used again.
                continue;
            case Q_NET_ERR_WOULDBLOCK:
                // Would-block is neither logged nor pushed, as it is an ordinary answer on a
                // non-blocking socket; the caller waits for readiness and calls again.
                return sending ? -11 : -10;
            case Q_NET_ERR_GONE:
                q_log(LOG_DEBUG, "socket %zu disconnected !", NETW_SOCK_PRINT(netw));
                return -2;
            default:
                log_sys_failure(netw, sending ? "Socket %zu send_once error: %s" : "Socket %zu recv_once error: %s",
                                err);
                return -1;
        }
    }
}

int64_t send_data_once(NETWORK *netw, const char *buf, size_t n) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    if (refuse_zero(netw, n, 1)) return -1;
    return plain_once(netw, NULL, buf, n, 1);
}

int64_t recv_data_once(NETWORK *netw, char *buf, size_t n) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    if (refuse_zero(netw, n, 0)) return -1;
    return plain_once(netw, buf, NULL, n, 0);
}

/* ---- plain blocking loops ---- */

/* Eight failing calls in a row, all interrupted or would-block but the last,
 * end the loop: these loops are meant for blocking sockets. */
#define NETW_RETRY_STORM 8

// Returns only when all n bytes have moved or the transfer has failed. On -1 or -2 the bytes
// already moved are not reported, so the caller cannot resume from the result. With n =
// 4294967295, call_size caps the calls at 2147483647, 2147483647 and 1 bytes, so at least three
// are needed.
static int64_t plain_loop(NETWORK *netw, char *rbuf, const char *sbuf, uint32_t n, int sending) {
    size_t sum = 0;
    int err = 0;
    int retries = 0;
    while (sum < n) {
        // Starting again for each piece makes the limit count consecutive failures only; a long
        // transfer with scattered interruptions does not use it up.
        retries = 0;
        ssize_t r;
        for (;;) {
            size_t want = call_size((size_t)n - sum);
            r = sending ? q_net_send(netw->link.sock, sbuf + sum, want) : q_net_recv(netw->link.sock, rbuf + sum, want);
            err = errno;
            if (r >= 0) break;
            retries++;
            int cls = q_net_errno_class(err);
            // Seven transient failures are each followed by another call; the eighth makes 8 < 8
            // false and leaves the inner loop. There is no wait between tries, so without this
            // limit a non-blocking socket would keep a processor busy.
            if ((cls == Q_NET_ERR_INTR || cls == Q_NET_ERR_WOULDBLOCK) && retries < NETW_RETRY_STORM) continue;
            break;
        }
        if (r > 0) {
            sum += (size_t)r;
            continue;
        }
        if (r == 0) {
            if (!sending)
                q_log(LOG_DEBUG, "socket %zu : peer closed connection", NETW_SOCK_PRINT(netw));
            else if (q_net_errno_class(err) == Q_NET_ERR_GONE)
                q_log(LOG_DEBUG, "socket %zu disconnected !", NETW_SOCK_PRINT(netw));
            else
                q_log(LOG_DEBUG, "socket %zu : send returned 0", NETW_SOCK_PRINT(netw));
            return -2;
        }
        // Tested before the retry count, so a connection lost on the eighth failure still gives -2
        // and not a retry storm error.
        if (q_net_errno_class(err) == Q_NET_ERR_GONE) {
            q_log(LOG_DEBUG, "socket %zu disconnected !", NETW_SOCK_PRINT(netw));
            return -2;
        }
        if (retries >= NETW_RETRY_STORM) {
            NETW_PUSH_LOG(netw, LOG_ERR,
                          sending ? "Socket %zu : retry storm on send (%d retries)"
                                  : "Socket %zu : retry storm on recv (%d retries)",
                          NETW_SOCK_PRINT(netw), NETW_RETRY_STORM);
            return -1;
        }
        // Neither an interruption nor a would-block gets here: those leave the inner loop only at
        // the eighth failure, which has returned above.
        char *text = netw_system_error_text(err);
        NETW_PUSH_LOG(netw, LOG_ERR, sending ? "Socket %zu send error: %zd, %s" : "Socket %zu recv error: %zd, %s",
                      NETW_SOCK_PRINT(netw), (ssize_t)-1, text ? text : "NULL");
        free(text);
        return -1;
    }
    return (int64_t)sum;
}

int64_t send_data(NETWORK *netw, const char *buf, uint32_t n) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    if (refuse_zero(netw, n, 1)) return -1;
    return plain_loop(netw, NULL, buf, n, 1);
}

int64_t recv_data(NETWORK *netw, char *buf, uint32_t n) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    // An empty receive counts as done and pushes no error, unlike send_data and the single calls,
    // which refuse 0 with -1.
    if (n == 0) return 0;
    return plain_loop(netw, buf, NULL, n, 0);
}

/* ---- TLS single calls ---- */

/* One SSL_read_ex or SSL_write_ex and its SSL_get_error code, under the
 * record's TLS lock: the engine's send and receive threads share one SSL,
 * which OpenSSL forbids using from two threads at once. The lock covers the
 * call only (the socket is non-blocking then); waiting happens outside it.
 * errno is what the call left. */
static int locked_ssl_call(NETWORK *netw, char *rbuf, const char *sbuf, size_t n, size_t *moved, int sending,
                           int *code) {
    // SSL_get_error stays inside the lock with the call it explains, because it looks at the state
    // of the same SSL, which another thread's call could change in between.
    pthread_mutex_lock(&netw->sslbolt);
    errno = 0;
    int ok = sending ? SSL_write_ex(netw->ssl, sbuf, n, moved) : SSL_read_ex(netw->ssl, rbuf, n, moved);
    // Kept across SSL_get_error and the unlock and put back afterwards, so the caller can tell a
    // system failure from an end of stream by errno.
    int err = errno;
    *code = ok == 1 ? SSL_ERROR_NONE : SSL_get_error(netw->ssl, ok);
    pthread_mutex_unlock(&netw->sslbolt);
    errno = err;
    return ok;
}

// An errno still 0 after a failed TLS system call means that no system error was reported: the
// stream ended without a close_notify. This works only because locked_ssl_call sets errno to 0
// before the call.
static int gone_or_eof(int err) { return err == 0 || q_net_errno_class(err) == Q_NET_ERR_GONE; }

/* One TLS call in either direction; would-block answers -10 for reading and
 * -11 for writing, whichever way TLS itself wanted to go. */
static int64_t tls_once(NETWORK *netw, char *rbuf, const char *sbuf, size_t n, int sending) {
    // SSL_get_error also consults the thread's OpenSSL error queue, so an entry left by earlier
    // work could make a plain would-block look like a protocol failure.
    ERR_clear_error();
    size_t moved = 0;
    errno = 0;
    int code = 0;
    int ok = locked_ssl_call(netw, rbuf, sbuf, call_size(n), &moved, sending, &code);
    int err = errno;
    if (ok == 1) return (int64_t)moved;
    switch (code) {
        case SSL_ERROR_WANT_READ:
            return -10;
        case SSL_ERROR_WANT_WRITE:
            return -11;
        case SSL_ERROR_ZERO_RETURN:
            q_log(LOG_DEBUG, "socket %zu TLS session closed by peer", NETW_SOCK_PRINT(netw));
            return -2;
        case SSL_ERROR_SYSCALL: {
            if (gone_or_eof(err)) {
                q_log(LOG_DEBUG,
                      sending ? "socket %zu SSL_write syscall: connection closed by peer"
                              : "socket %zu SSL_read syscall: connection closed by peer",
                      NETW_SOCK_PRINT(netw));
                return -2;
            }
            // A transient system error is answered as would-block in the direction of the call, so
            // the caller tries again later instead of dropping the connection.
            int cls = q_net_errno_class(err);
            if (cls == Q_NET_ERR_INTR || cls == Q_NET_ERR_WOULDBLOCK) return sending ? -11 : -10;
            log_sys_failure(
                netw,
                sending ? "socket %zu SSL_write_once syscall error: %s" : "socket %zu SSL_read_once syscall error: %s",
                err);
            return -1;
        }
        default: {
            // Peeking leaves the entry queued while its reason is examined; both ways out then
            // clear the queue for the thread's next OpenSSL call.
            unsigned long e = ERR_peek_error();
            // A peer that drops the connection without close_notify shows up as a protocol error.
            // For reading it is turned into -2, the same result as an orderly close, and nothing
            // is pushed into the history.
            if (!sending && code == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                q_log(LOG_DEBUG, "socket %zu : peer closed connection (TLS unexpected EOF)", NETW_SOCK_PRINT(netw));
                ERR_clear_error();
                return -2;
            }
            NETW_PUSH_LOG(netw, LOG_ERR,
                          sending ? "socket %zu SSL_write_once error: %s" : "socket %zu SSL_read_once error: %s",
                          NETW_SOCK_PRINT(netw), _netw_ssl_reason(e));
            ERR_clear_error();
            return -1;
        }
    }
}

int64_t send_ssl_data_once(NETWORK *netw, const char *buf, size_t n) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    q_assert(netw->ssl, return -1);
    if (refuse_zero(netw, n, 1)) return -1;
    // By OpenSSL's default rules, a write that would block must be repeated with the same buffer
    // and length, so the caller should keep both unchanged until it succeeds.
    return tls_once(netw, NULL, buf, n, 1);
}

int64_t recv_ssl_data_once(NETWORK *netw, char *buf, size_t n) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    q_assert(netw->ssl, return -1);
    if (refuse_zero(netw, n, 0)) return -1;
    return tls_once(netw, buf, NULL, n, 0);
}

// OpenSSL may already have taken bytes off the socket and hold them in its own buffers, where
// polling the socket does not show them. Asking here before waiting avoids sleeping on data that
// has arrived. A 1 can also stand for an incomplete record, so the next read may still
// would-block.
int netw_ssl_has_pending(NETWORK *netw) {
    if (!netw || !netw->ssl) return 0;
    pthread_mutex_lock(&netw->sslbolt);
    int pending = SSL_has_pending(netw->ssl);
    pthread_mutex_unlock(&netw->sslbolt);
    return pending ? 1 : 0;
}

/* ---- TLS blocking loops ---- */

/* Waits for the direction TLS asked for, up to the record's own time-out for
 * that direction (none set: no limit). 1 ready, 0 timed out, -1 failed. */
static int wait_wanted(NETWORK *netw, int code, int timeout_ms) {
    int want_write = code == SSL_ERROR_WANT_WRITE;
    for (;;) {
        int r = q_net_poll_one(netw->link.sock, want_write, timeout_ms > 0 ? timeout_ms : -1);
        // An interrupted wait starts again with the whole time-out: with 5000 ms, a signal after
        // 3000 ms allows up to 8000 ms in total.
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Works on a blocking or non-blocking socket, since it polls whenever TLS cannot go on. One
// SSL_read_ex may hand over a single record of at most 16384 bytes, so receiving 40000 bytes can
// take rounds of 16384, 16384 and 7232. As in plain_loop, a failure does not tell how much had
// moved.
static int64_t tls_loop(NETWORK *netw, char *rbuf, const char *sbuf, size_t n, int sending) {
    size_t sum = 0;
    // Limits each wait, not the whole transfer: a peer that keeps delivering a little within the
    // time-out can stretch the call far beyond it.
    int timeout_ms = sending ? netw->so_sndtimeo : netw->so_rcvtimeo;
    while (sum < n) {
        ERR_clear_error();
        size_t moved = 0;
        errno = 0;
        int code = 0;
        // The offset is added only to the buffer in use, as the other pointer is NULL.
        int ok = locked_ssl_call(netw, sending ? NULL : rbuf + sum, sending ? sbuf + sum : NULL, call_size(n - sum),
                                 &moved, sending, &code);
        int err = errno;
        if (ok == 1) {
            sum += moved;
            continue;
        }
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            int w = wait_wanted(netw, code, timeout_ms);
            // sum has not changed, so the next round repeats the call with the same pointer and
            // length, as OpenSSL expects after a would-block. The lock was free during the wait,
            // so the other direction could proceed.
            if (w > 0) continue;
            if (w == 0) {
                NETW_PUSH_LOG(netw, LOG_ERR,
                              sending ? "socket %zu SSL_write timed out after %d ms"
                                      : "socket %zu SSL_read timed out after %d ms",
                              NETW_SOCK_PRINT(netw), timeout_ms);
            } else {
                log_sys_failure(
                    netw, sending ? "socket %zu SSL_write syscall error: %s" : "socket %zu SSL_read syscall error: %s",
                    errno);
            }
            return -1;
        }
        if (code == SSL_ERROR_ZERO_RETURN) {
            if (sending)
                q_log(LOG_DEBUG, "socket %zu disconnected during SSL_write !", NETW_SOCK_PRINT(netw));
            else
                q_log(LOG_DEBUG, "socket %zu : TLS session closed by peer (close_notify)", NETW_SOCK_PRINT(netw));
            // Also returned when part of the n bytes had arrived: the peer has finished sending,
            // so the rest cannot come.
            return -2;
        }
        if (code == SSL_ERROR_SYSCALL) {
            if (gone_or_eof(err)) {
                if (sending)
                    q_log(LOG_DEBUG, "socket %zu disconnected during SSL_write !", NETW_SOCK_PRINT(netw));
                else
                    q_log(LOG_DEBUG, "socket %zu : peer closed connection (TLS, no close_notify)",
                          NETW_SOCK_PRINT(netw));
                return -2;
            }
            log_sys_failure(
                netw, sending ? "socket %zu SSL_write syscall error: %s" : "socket %zu SSL_read syscall error: %s",
                err);
            return -1;
        }
        if (code == SSL_ERROR_SSL) {
            unsigned long e = ERR_peek_error();
            const char *reason = _netw_ssl_reason(e);
            // Clearing is possible here because e is a copy of the code; the reason check below
            // still works on it.
            ERR_clear_error();
            if (!sending && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                q_log(LOG_DEBUG, "socket %zu : peer closed connection (TLS unexpected EOF)", NETW_SOCK_PRINT(netw));
                return -2;
            }
            if (sending)
                NETW_PUSH_LOG(netw, LOG_ERR, "socket %zu SSL_write returned %zu, error: %s", NETW_SOCK_PRINT(netw),
                              moved, reason);
            else
                NETW_PUSH_LOG(netw, LOG_ERR, "socket %zu SSL_read protocol error: %s", NETW_SOCK_PRINT(netw), reason);
            return -1;
        }
        // Codes not handled above end here, with the saved errno as the only detail to log.
        char *text = netw_system_error_text(err);
        NETW_PUSH_LOG(
            netw, LOG_ERR,
            sending ? "socket %zu SSL_write returned %zu, errno: %s" : "socket %zu SSL_read returned %zu, errno: %s",
            NETW_SOCK_PRINT(netw), moved, text ? text : "NULL");
        free(text);
        return -1;
    }
    return (int64_t)sum;
}

int64_t send_ssl_data(NETWORK *netw, const char *buf, size_t n) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    q_assert(netw->ssl, return -1);
    if (refuse_zero(netw, n, 1)) return -1;
    return tls_loop(netw, NULL, buf, n, 1);
}

int64_t recv_ssl_data(NETWORK *netw, char *buf, size_t n) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    q_assert(netw->ssl, return -1);
    if (refuse_zero(netw, n, 0)) return -1;
    return tls_loop(netw, buf, NULL, n, 0);
}

/* ---- UDP ---- */

int64_t send_udp_data(NETWORK *netw, const char *buf, size_t n) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    if (refuse_zero(netw, n, 1)) return -1;
    ssize_t r;
    do {
        r = q_net_send(netw->link.sock, buf, call_size(n));
    } while (r < 0 && errno == EINTR);
    int err = errno;
    if (r >= 0) return r;
    if (q_net_errno_class(err) == Q_NET_ERR_GONE) {
        q_log(LOG_DEBUG, "UDP socket %zu disconnected !", NETW_SOCK_PRINT(netw));
        return -2;
    }
    char *text = netw_system_error_text(err);
    NETW_PUSH_LOG(netw, LOG_ERR, "UDP Socket %zu send Error: %zd , %s", NETW_SOCK_PRINT(netw), r, text ? text : "NULL");
    free(text);
    return -1;
}

// Each call takes one datagram; if it is longer than n, the system discards the excess, so buf
// must have room for the largest one expected.
int64_t recv_udp_data(NETWORK *netw, char *buf, size_t n) {
    q_assert(netw, return -1);
    q_assert(buf, return -1);
    if (refuse_zero(netw, n, 0)) return -1;
    ssize_t r;
    do {
        r = q_net_recv(netw->link.sock, buf, call_size(n));
    } while (r < 0 && errno == EINTR);
    int err = errno;
    // An empty datagram is valid in UDP and does not mean that the peer has closed, so 0 is
    // returned as a length where the stream functions answer -2.
    if (r == 0) q_log(LOG_DEBUG, "UDP socket %zu: zero-length recv", NETW_SOCK_PRINT(netw));
    if (r >= 0) return r;
    char *text = netw_system_error_text(err);
    NETW_PUSH_LOG(netw, LOG_ERR, "UDP socket %zu recv returned %zd, error: %s", NETW_SOCK_PRINT(netw), r,
                  text ? text : "NULL");
    free(text);
    return -1;
}
