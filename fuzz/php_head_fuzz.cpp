/* Hostile size-prefixed messages through a socket pair: recv_php_ex must
 * check the head, keep to its limit, and hand back a terminated body of
 * exactly the size it reports. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "q_network_php.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (set_log_verbosity(LOG_OFF), true);
    (void)quiet;
    const size_t limit = 1u << 16;
    if (size > limit) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t r = write(sv[1], data + done, size - done);
        if (r <= 0) break;
        done += (size_t)r;
    }
    shutdown(sv[1], SHUT_WR);
    int code = 0;
    char *buf = NULL;
    int64_t r = recv_php_ex(sv[0], &code, &buf, limit);
    if (r >= 0) {
        if ((uint64_t)r > limit || !buf || buf[r] != 0 || code < -99 || code > 999) __builtin_trap();
        if (memcmp(buf, data + 13, (size_t)r) != 0) __builtin_trap();
    } else if (buf) {
        __builtin_trap();
    }
    free(buf);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
