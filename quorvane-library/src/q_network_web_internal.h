/* Helpers shared by the WebSocket, server-sent-events and proxy clients:
 * reads and writes over a socket or its TLS object that wait with poll,
 * bounded by a deadline and an optional stop flag, and a head reader that
 * never consumes a byte past the empty line. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include <openssl/ssl.h>

/* Results of the reads below besides a byte count (> 0) and 0 (closed). */
#define QWEB_IO_ERROR (-1)
#define QWEB_IO_TIMEOUT (-2)
#define QWEB_IO_STOPPED (-3)
/* How long one wait lasts at most while a stop flag is watched. */
#define QWEB_STOP_SLICE_MS 500

/* Monotonic clock in milliseconds. */
int64_t _qweb_now_ms(void);
/* Deadline timeout_ms from now (timeout_ms <= 0: none, 0). */
int64_t _qweb_deadline(int timeout_ms);
/* TRUE when the atomic stop flag is given and set. */
int _qweb_stopped(const int *stop);

/* One read of at most n bytes from ssl (when set) or sock, EINTR retried.
 * Waits until deadline_ms (0: none) in slices that look at *stop (NULL: no
 * flag). With neither a deadline nor a flag it is a plain blocking read
 * (so a receive time-out set on the socket applies). Returns the bytes,
 * 0 when the peer closed, QWEB_IO_ERROR, QWEB_IO_TIMEOUT or
 * QWEB_IO_STOPPED. */
int64_t _qweb_read_some(int sock, SSL *ssl, void *buf, size_t n, int64_t deadline_ms, const int *stop);
/* Reads exactly n bytes (looping over short reads); n, or the failing read's
 * result (0 for a close). */
int64_t _qweb_read_full(int sock, SSL *ssl, void *buf, size_t n, int64_t deadline_ms, const int *stop);
/* Writes all n bytes (partial writes looped, EINTR retried, MSG_NOSIGNAL on
 * plain sockets); n or -1. */
int64_t _qweb_write_all(int sock, SSL *ssl, const void *buf, size_t n);
/* Reads a response head one byte at a time into buf (zero-terminated) until
 * CR LF CR LF or cap - 1 bytes; the length, or the failing read's result
 * (0 for a close). Nothing past the head is consumed. */
int64_t _qweb_read_head(int sock, SSL *ssl, char *buf, size_t cap, int64_t deadline_ms, const int *stop);

/* atoi without undefined overflow: leading blanks, a sign, digits; clamped
 * to the int range; 0 for NULL or no digits. */
int _q_bounded_atoi(const char *s);
