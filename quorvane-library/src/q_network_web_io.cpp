/* Waiting reads and whole writes for the WebSocket, SSE and proxy clients. */
#include "q_network_web_internal.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <openssl/err.h>

#include "q_log.h"
#include "q_platform_net.h"

// Provides waiting reads and complete writes over a plain socket or a TLS object, plus a clock and
// an integer parser. Reads go through _qweb_read_some, which waits in wait_ready first when a
// deadline or stop flag is given; _qweb_read_full and _qweb_read_head loop over it and pass a
// failing result on unchanged. Writes take neither limit and wait as long as the peer does not
// read. Deadlines are absolute monotonic times, so one value can span many calls.
int64_t _qweb_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t _qweb_deadline(int timeout_ms) { return timeout_ms > 0 ? _qweb_now_ms() + timeout_ms : 0; }

int _qweb_stopped(const int *stop) { return stop && __atomic_load_n(stop, __ATOMIC_SEQ_CST) ? TRUE : FALSE; }

/* Waits for sock in one direction: 1 ready, QWEB_IO_TIMEOUT, QWEB_IO_STOPPED
 * or QWEB_IO_ERROR. */
static int wait_ready(int sock, int want_write, int64_t deadline_ms, const int *stop) {
    for (;;) {
        if (_qweb_stopped(stop)) return QWEB_IO_STOPPED;
        int wait_ms = -1;
        if (deadline_ms > 0) {
            // Worked out afresh on each pass, so interrupted or sliced waits do not stretch the
            // deadline.
            int64_t left = deadline_ms - _qweb_now_ms();
            if (left <= 0) return QWEB_IO_TIMEOUT;
            wait_ms = left > INT_MAX ? INT_MAX : (int)left;
        }
        // With 1200 ms left and a stop flag, the waits last about 500, 500 and 200 ms, with the
        // flag checked between them.
        if (stop && (wait_ms < 0 || wait_ms > QWEB_STOP_SLICE_MS)) wait_ms = QWEB_STOP_SLICE_MS;
        int r = q_net_poll_one(sock, want_write, wait_ms);
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return QWEB_IO_ERROR;
    }
}

int64_t _qweb_read_some(int sock, SSL *ssl, void *buf, size_t n, int64_t deadline_ms, const int *stop) {
    if (!buf || n == 0 || sock < 0) return QWEB_IO_ERROR;
    bool waits = deadline_ms > 0 || stop;
    int want_write = 0;
    for (;;) {
        if (_qweb_stopped(stop)) return QWEB_IO_STOPPED;
        // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling for
        // them could wait for data that never comes.
        if (waits && !(ssl && SSL_pending(ssl) > 0)) {
            int w = wait_ready(sock, want_write, deadline_ms, stop);
            if (w != 1) return w;
        }
        want_write = 0;
        if (ssl) {
            // SSL_get_error consults the thread's error queue, so leftovers from earlier calls
            // would distort its verdict.
            ERR_clear_error();
            errno = 0;
            int chunk = n > INT_MAX ? INT_MAX : (int)n;
            // The deadline bounds the waits, not this call: on a blocking socket SSL_read may
            // sleep until a whole record is in.
            int r = SSL_read(ssl, buf, chunk);
            if (r > 0) return r;
            int code = SSL_get_error(ssl, r);
            if (code == SSL_ERROR_ZERO_RETURN) return 0;
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                // TLS may have to write before it can read, so the next wait polls in the
                // direction asked for.
                want_write = code == SSL_ERROR_WANT_WRITE;
                if (!waits) {
                    int w = wait_ready(sock, want_write, 0, NULL);
                    if (w != 1) return w;
                }
                continue;
            }
            if (code == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            if (code == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return 0; /* EOF */
            ERR_clear_error();
            return QWEB_IO_ERROR;
        }
        // Readiness can prove false; MSG_DONTWAIT then leads to another wait instead of blocking
        // past the deadline.
        ssize_t r = recv(sock, buf, n, waits ? MSG_DONTWAIT : 0);
        if (r > 0) return r;
        if (r == 0) return 0;
        int cls = q_net_errno_class(errno);
        if (cls == Q_NET_ERR_INTR) continue;
        if (cls == Q_NET_ERR_WOULDBLOCK) {
            if (!waits) {
                /* A socket left non-blocking: wait without a limit. */
                int w = wait_ready(sock, 0, 0, NULL);
                if (w != 1) return w;
            }
            continue;
        }
        return QWEB_IO_ERROR;
    }
}

int64_t _qweb_read_full(int sock, SSL *ssl, void *buf, size_t n, int64_t deadline_ms, const int *stop) {
    size_t got = 0;
    while (got < n) {
        int64_t r = _qweb_read_some(sock, ssl, (char *)buf + got, n - got, deadline_ms, stop);
        // The count of bytes already stored is lost here, so the caller cannot resume a failed
        // read.
        if (r <= 0) return r;
        got += (size_t)r;
    }
    return (int64_t)n;
}

int64_t _qweb_write_all(int sock, SSL *ssl, const void *buf, size_t n) {
    if (!buf || sock < 0) return -1;
    size_t done = 0;
    while (done < n) {
        const char *p = (const char *)buf + done;
        size_t left = n - done;
        if (ssl) {
            ERR_clear_error();
            errno = 0;
            // After a want-read or want-write done is unchanged, so the retry passes the same
            // pointer and length, as OpenSSL expects.
            int r = SSL_write(ssl, p, left > INT_MAX ? INT_MAX : (int)left);
            if (r > 0) {
                done += (size_t)r;
                continue;
            }
            int code = SSL_get_error(ssl, r);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                if (wait_ready(sock, code == SSL_ERROR_WANT_WRITE, 0, NULL) != 1) return -1;
                continue;
            }
            if (code == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            ERR_clear_error();
            return -1;
        }
        ssize_t r = q_net_send(sock, p, left);
        if (r > 0) {
            done += (size_t)r;
            continue;
        }
        // A send of 0 bytes sets no errno and counts as a failure, which keeps the loop from
        // spinning.
        int cls = r < 0 ? q_net_errno_class(errno) : Q_NET_ERR_OTHER;
        if (cls == Q_NET_ERR_INTR) continue;
        if (cls == Q_NET_ERR_WOULDBLOCK) {
            if (wait_ready(sock, 1, 0, NULL) != 1) return -1;
            continue;
        }
        return -1;
    }
    return (int64_t)n;
}

int64_t _qweb_read_head(int sock, SSL *ssl, char *buf, size_t cap, int64_t deadline_ms, const int *stop) {
    if (!buf || cap < 5) return QWEB_IO_ERROR;
    memset(buf, 0, cap);
    size_t len = 0;
    // Also ends at cap - 1 without the empty line, so a full buffer comes back as a length, not as
    // an error.
    while (len < cap - 1) {
        int64_t r = _qweb_read_some(sock, ssl, buf + len, 1, deadline_ms, stop);
        if (r <= 0) return r;
        len++;
        if (len >= 4 && memcmp(buf + len - 4, "\r\n\r\n", 4) == 0) break;
    }
    return (int64_t)len;
}

int _q_bounded_atoi(const char *s) {
    if (!s) return 0;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        // Pinned one above INT_MAX, v cannot overflow on long digit runs, yet INT_MIN stays
        // reachable: "-2147483648" gives INT_MIN and "99999999999" gives INT_MAX.
        if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
    }
    if (neg) return v > (long long)INT_MAX ? INT_MIN : (int)-v;
    return v > INT_MAX ? INT_MAX : (int)v;
}
