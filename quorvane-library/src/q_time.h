/* Dates without time-zone data (proleptic Gregorian, no leap seconds), the
 * internet date forms, a high-resolution interval timer and sleeping. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "q_log.h"

typedef struct Q_TIMER {
    int64_t delta; /* last measured interval, in the unit of the last reading */
    int64_t freq;  /* counter counts per second */
    int64_t start; /* counter at the previous reading */
    int64_t now;   /* counter at the latest reading */
} Q_TIMER;

/* Civil date-time; weekday counts from Thursday (0) so that 1970-01-01 is 0. */
typedef struct Q_TIME_CIVIL {
    int64_t year; /* 1 .. 9999 */
    unsigned month, day, hour, minute, second, weekday;
} Q_TIME_CIVIL;

int _time_secs_to_civil(int64_t seconds, int offset, Q_TIME_CIVIL *civil);
int _time_civil_to_secs(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                        int64_t *result);
int _time_parse_digits(const char *text, size_t n, unsigned *result);

int time_format_rfc1123(int64_t seconds, char *buffer, size_t size);
int time_format_rfc2822(int64_t seconds, int offset, char *buffer, size_t size);
int time_format_iso8601(int64_t seconds, int offset, char *buffer, size_t size);
[[nodiscard]] int time_parse_rfc1123(const char *text, size_t length, int64_t *result);
[[nodiscard]] int time_parse_iso8601(const char *text, size_t length, int64_t *result);

int start_HiTimer(Q_TIMER *timer);
int64_t get_usec(Q_TIMER *timer);
int64_t get_msec(Q_TIMER *timer);
int64_t get_sec(Q_TIMER *timer);

void sleep_usec(uint64_t usec);
void PAUSE(void);
