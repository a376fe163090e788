/*
 * Counter and sleep both run on CLOCK_MONOTONIC, so setting the wall clock disturbs neither; a
 * counter difference divided by the reported frequency gives seconds.
 */
#include "q_platform_time.h"

#include <errno.h>
#include <time.h>

#include "q_log.h"

static const int64_t NS_PER_SEC = 1000000000LL;

int q_platform_counter_freq(int64_t *freq) {
    if (!freq) return FALSE;
    *freq = NS_PER_SEC;
    return TRUE;
}

int q_platform_counter_read(int64_t *now) {
    struct timespec ts;
    if (!now || clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return FALSE;
    *now = (int64_t)ts.tv_sec * NS_PER_SEC + ts.tv_nsec;
    return TRUE;
}

void q_platform_sleep_usec(uint64_t usec) {
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return;
    /* Split before adding so a huge request saturates instead of wrapping. */
    uint64_t add_sec = usec / 1000000u;
    long add_ns = (long)(usec % 1000000u) * 1000L;
    const uint64_t max_add = (uint64_t)INT64_MAX / 2;
    if (add_sec > max_add) add_sec = max_add;
    deadline.tv_sec += (time_t)add_sec;
    deadline.tv_nsec += add_ns;
    // Both parts are below one second, so one carry is enough: 700000000 + 600000000 ns becomes 1
    // s and 300000000 ns.
    if (deadline.tv_nsec >= NS_PER_SEC) {
        deadline.tv_nsec -= NS_PER_SEC;
        deadline.tv_sec++;
    }
    int rc;
    do {
        // The deadline is absolute, so starting again after a signal does not lengthen the sleep.
        rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL);
    } while (rc == EINTR);
}
