/*
 * Fills a buffer from getrandom in a loop that carries on after short reads and signals; a NULL
 * buffer gives FALSE.
 */
#include "q_platform_random.h"

#include <errno.h>
#include <sys/random.h>

#include "q_log.h"

int q_platform_random_bytes(void *buf, size_t len) {
    if (!buf) return FALSE;
    unsigned char *p = (unsigned char *)buf;
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FALSE;
        }
        done += (size_t)n;
    }
    return TRUE;
}
