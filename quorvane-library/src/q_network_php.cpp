/* Size-prefixed text exchange: "%010d" body size, "%03d" code, body. */
#include "q_network_php.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "q_network_internal.h"
#include "q_platform_net.h"

/* Sends all n bytes (EINTR retried, SIGPIPE never raised); the last call's
 * result when it moved nothing. */
static ssize_t send_all(NETW_SOCKET sock, const char *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        // One call may take only part of the range, so each round continues at buf + done: if 5 of
        // 13 bytes go out, the next call offers the remaining 8.
        ssize_t r = q_net_send(sock, buf + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

// The sign of n_arg selects the argument list, and format must match it: with 0 or more an int
// conversion stands before the final %s, with -1 there is none.
static int send_part(NETW_SOCKET sock, const char *buf, size_t n, const char *format, int n_arg) {
    ssize_t r = send_all(sock, buf, n);
    if (r == (ssize_t)n) return TRUE;
    // errno says something only after a negative result; a result of 0 is logged with the text
    // "NULL".
    char *text = r < 0 ? netw_system_error_text(errno) : NULL;
    if (n_arg >= 0)
        q_log(LOG_ERR, format, (size_t)sock, r, n_arg, text ? text : "NULL");
    else
        q_log(LOG_ERR, format, (size_t)sock, r, text ? text : "NULL");
    free(text);
    return FALSE;
}

int64_t send_php(NETW_SOCKET sock, int code, const char *buf, int n) {
    // These are the values "%03d" prints in exactly 3 characters: 7 becomes 007 and -5 becomes
    // -05. A fourth character would be read by the peer as the first body byte.
    if (code < -99 || code > 999) {
        q_log(LOG_ERR, "send_php: code %d does not fit in 3 characters", code);
        return -1;
    }
    if (n > 0) q_assert(buf, return -1);
    char head_size[11];
    char head_code[4];
    // Ten digits hold any int, since INT_MAX is 2147483647; 42 becomes 0000000042. The terminator
    // stays local: only 10 bytes are sent.
    snprintf(head_size, sizeof(head_size), "%0*d", 10, n > 0 ? n : 0);
    snprintf(head_code, sizeof(head_code), "%0*d", 3, code);
    if (!send_part(sock, head_size, 10, "Socket %zu sending Error %zd when sending head size, neterrno: %s", -1))
        return -1;
    if (!send_part(sock, head_code, 3, "Socket %zu sending Error %zd when sending head code, neterrno: %s", -1))
        return -1;
    if (n < 1) return 0;
    if (!send_part(sock, buf, (size_t)n, "Socket %zu sending Error %zd when sending message of size %d, neterrno: %s",
                   n))
        return -1;
    return n;
}

// Succeeds only with all n bytes; a peer that closes halfway (result 0) is a failure. For n = 0
// the loop never runs, so an empty body succeeds without touching the socket.
int _recv_php_part(NETW_SOCKET sock, char *buf, size_t n, const char *part_name) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = q_net_recv(sock, buf + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            char *text = r < 0 ? netw_system_error_text(errno) : NULL;
            q_log(LOG_ERR, "Socket %zu receive %zd when reading %s, neterrno: %s", (size_t)sock, r, part_name,
                  text ? text : "NULL");
            free(text);
            return FALSE;
        }
        done += (size_t)r;
    }
    return TRUE;
}

int64_t recv_php_ex(NETW_SOCKET sock, int *code, char **buf, size_t max_size) {
    q_assert(code, return -1);
    q_assert(buf, return -1);
    char head[11] = {0};
    if (!_recv_php_part(sock, head, 10, "head size")) return -1;
    uint64_t size = 0;
    for (int i = 0; i < 10; i++) {
        // Only digits pass, so a sign or a space is refused, and the largest size, 9999999999,
        // fits easily in 64 bits.
        if (head[i] < '0' || head[i] > '9') {
            q_log(LOG_ERR, "Size received is not a number on socket %zu", (size_t)sock);
            return -1;
        }
        size = size * 10 + (uint64_t)(head[i] - '0');
    }
    // Checked before the allocation, so an oversized claim costs no memory.
    if (max_size != 0 && size > max_size) {
        q_log(LOG_ERR, "Size received ( %lld ) is over the limit of %zu on socket %zu", (long long)size, max_size,
              (size_t)sock);
        return -1;
    }
    char code_text[4] = {0};
    if (!_recv_php_part(sock, code_text, 3, "head code")) return -1;
    char *end = NULL;
    errno = 0;
    long value = strtol(code_text, &end, 10);
    // The number must end at the terminator: "-05" gives -5, while "12x" is refused.
    if (end == code_text || *end != '\0' || errno == ERANGE || value >= INT_MAX || value <= INT_MIN) {
        q_log(LOG_ERR, "Code received is not a valid code on socket %zu", (size_t)sock);
        return -1;
    }
    *code = (int)value;
    // An older buffer survives until both heads have proved valid. Failures after this point leave
    // *buf NULL, with *code already set.
    if (*buf) {
        free(*buf);
        *buf = NULL;
    }
    // The extra byte keeps the text terminated, so an empty body still gives a valid one-byte
    // buffer.
    q_calloc((*buf), char, (size_t)size + 1);
    if (!*buf) {
        q_log(LOG_ERR, "Could not allocate PHP receive buf");
        return -1;
    }
    if (!_recv_php_part(sock, *buf, (size_t)size, "message")) {
        free(*buf);
        *buf = NULL;
        return -1;
    }
    return (int64_t)size;
}

int64_t recv_php(NETW_SOCKET sock, int *code, char **buf) { return recv_php_ex(sock, code, buf, 0); }
