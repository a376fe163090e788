/* Linux stand-ins for the high-resolution counter and the one-shot waitable
 * timer: CLOCK_MONOTONIC counted in nanoseconds, and clock_nanosleep until
 * an absolute deadline. */
#pragma once

#include <stdint.h>

/* Counts per second of the counter read by q_platform_counter_read. */
int q_platform_counter_freq(int64_t *freq);
/* Current counter value; FALSE when the clock cannot be read. */
int q_platform_counter_read(int64_t *now);
/* Blocks the calling thread for usec microseconds, resuming after signals
 * until the deadline has passed. */
void q_platform_sleep_usec(uint64_t usec);
