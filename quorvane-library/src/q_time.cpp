/* Dates, internet date forms, interval timer and sleep. */
#include "q_time.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "q_platform_time.h"

// Converts between seconds since 1970 and civil date-times, and prints and parses the internet
// date forms on top of that pair. The formatters check buffer size and offset, split the seconds
// with _time_secs_to_civil and print the fields. The parsers check fixed character positions, read
// digit groups with _time_parse_digits and leave the date range checks to _time_civil_to_secs.
// Days are counted from 1970-01-01, a Thursday, so the day names start there. The interval timer
// keeps its state in the caller's Q_TIMER: start_HiTimer must succeed first, and each successful
// reading starts the next interval.
static const char *const DAY_NAMES[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
static const char *const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const unsigned MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

/* 0001-01-01T00:00:00 and 9999-12-31T23:59:59 in seconds since 1970. */
static const int64_t FIRST_SECOND = -62135596800LL;
static const int64_t LAST_SECOND = 253402300799LL;

// Rounds toward minus infinity, where plain division truncates toward zero. One second before 1970
// must fall on day -1, but -1 / 86400 is 0. b must not be 0.
static int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

static int is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month indexes the table unchecked, so it must be 1 to 12; _time_civil_to_secs tests that before
// calling.
static unsigned month_length(int64_t year, unsigned month) {
    return (month == 2 && is_leap(year)) ? 29 : MONTH_DAYS[month - 1];
}

// offset is in seconds and is added to the time, so the fields are local to that offset. On FALSE,
// civil has not been written.
int _time_secs_to_civil(int64_t seconds, int offset, Q_TIME_CIVIL *civil) {
    if (!civil) return FALSE;
    /* Refuse far-out values before the addition can overflow (|offset| < 2^31). */
    if (seconds < INT64_MIN / 2 || seconds > INT64_MAX / 2) return FALSE;
    int64_t t = seconds + offset;
    if (t < FIRST_SECOND || t > LAST_SECOND) return FALSE;
    int64_t days = floor_div(t, 86400);
    int64_t secs = t - days * 86400;
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last and does not
    // shift the months after it. 1970-01-01 gives z = 719468.
    int64_t z = days + 719468;
    // The calendar repeats after 400 years, which is 146097 days. For z = 719468 the era is 4 and
    // the day within it is 135080.
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365: 135080 - 92 + 3 - 0 = 134991, so yoe is 369
    // and the day of the March-based year is 306.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // From March on, month lengths repeat as 153 days per five months, with mp 0 for March. Day
    // 306 gives mp 10, which becomes month 1, day 1.
    int64_t mp = (5 * doy + 2) / 153;
    unsigned day = (unsigned)(doy - (153 * mp + 2) / 5 + 1);
    unsigned month = (unsigned)(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the previous March-based year, so they get one back: 369 +
    // 1600 + 1 = 1970.
    int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
    if (year < 1 || year > 9999) return FALSE;
    civil->year = year;
    civil->month = month;
    civil->day = day;
    civil->hour = (unsigned)(secs / 3600);
    civil->minute = (unsigned)((secs % 3600) / 60);
    civil->second = (unsigned)(secs % 60);
    civil->weekday = (unsigned)(((days % 7) + 7) % 7);
    return TRUE;
}

// Inverse of _time_secs_to_civil at offset 0, using the same March-based years. 1970-01-01 becomes
// y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int _time_civil_to_secs(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                        int64_t *result) {
    if (!result) return FALSE;
    if (year < 1 || year > 9999 || month < 1 || month > 12) return FALSE;
    // Must follow the month check, because month_length uses the month as an index.
    if (day < 1 || day > month_length(year, month)) return FALSE;
    // A leap second written as :60 is refused, since this day count has no place for it.
    if (hour >= 24 || minute >= 60 || second >= 60) return FALSE;
    int64_t y = month <= 2 ? year - 1 : year;
    int64_t era = y / 400; /* y >= 0 here, so truncation is floor */
    int64_t yoe = y % 400;
    int64_t doy = (153 * (int64_t)(month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    *result = (era * 146097 + doe - 719468) * 86400 + (int64_t)hour * 3600 + (int64_t)minute * 60 + second;
    return TRUE;
}

// Accepts ASCII digits alone, without sign or blanks. Nine digits at most keep the value within
// 999999999, which fits a 32-bit unsigned.
int _time_parse_digits(const char *text, size_t n, unsigned *result) {
    if (!text || !result || n < 1 || n > 9) return FALSE;
    *result = 0;
    unsigned value = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9') return FALSE;
        value = value * 10 + (unsigned)(text[i] - '0');
        *result = value;
    }
    return TRUE;
}

int time_format_rfc1123(int64_t seconds, char *buffer, size_t size) {
    Q_TIME_CIVIL c;
    // The text is 29 characters for years 1 to 9999, plus the terminator.
    if (!buffer || size < 30 || !_time_secs_to_civil(seconds, 0, &c)) return FALSE;
    int n = snprintf(buffer, size, "%s, %02u %s %04" PRId64 " %02u:%02u:%02u GMT", DAY_NAMES[c.weekday], c.day,
                     MONTH_NAMES[c.month - 1], c.year, c.hour, c.minute, c.second);
    return n > 0 && (size_t)n < size;
}

// Less than a day either way and whole minutes, as the printed zone has no place for seconds: 5400
// passes, 5430 does not.
static int offset_ok(int offset) { return offset >= -86399 && offset <= 86399 && offset % 60 == 0; }

int time_format_rfc2822(int64_t seconds, int offset, char *buffer, size_t size) {
    Q_TIME_CIVIL c;
    if (!buffer || size < 32 || !offset_ok(offset) || !_time_secs_to_civil(seconds, offset, &c)) return FALSE;
    // The sign is printed separately, so hours and minutes come from the magnitude: -12600 prints
    // as -0330.
    long mag = offset < 0 ? -(long)offset : (long)offset;
    int n = snprintf(buffer, size, "%s, %02u %s %04" PRId64 " %02u:%02u:%02u %c%02ld%02ld", DAY_NAMES[c.weekday], c.day,
                     MONTH_NAMES[c.month - 1], c.year, c.hour, c.minute, c.second, offset < 0 ? '-' : '+', mag / 3600,
                     (mag % 3600) / 60);
    return n > 0 && (size_t)n < size;
}

int time_format_iso8601(int64_t seconds, int offset, char *buffer, size_t size) {
    Q_TIME_CIVIL c;
    // 25 characters plus the terminator. Offset 0 is printed as +00:00, not Z.
    if (!buffer || size < 26 || !offset_ok(offset) || !_time_secs_to_civil(seconds, offset, &c)) return FALSE;
    long mag = offset < 0 ? -(long)offset : (long)offset;
    int n = snprintf(buffer, size, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02u%c%02ld:%02ld", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, offset < 0 ? '-' : '+', mag / 3600, (mag % 3600) / 60);
    return n > 0 && (size_t)n < size;
}

int time_parse_rfc1123(const char *text, size_t length, int64_t *result) {
    // The exact length is tested first because the checks below read fixed positions. text needs
    // no terminator.
    if (!text || !result || length != 29) return FALSE;
    if (text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[25] != ' ' ||
        text[19] != ':' || text[22] != ':' || memcmp(text + 26, "GMT", 3) != 0)
        return FALSE;
    unsigned month = 0;
    for (unsigned i = 0; i < 12; i++)
        if (memcmp(text + 8, MONTH_NAMES[i], 3) == 0) month = i + 1;
    if (month == 0) return FALSE;
    unsigned day, year, hour, minute, second;
    if (!_time_parse_digits(text + 5, 2, &day) || !_time_parse_digits(text + 12, 4, &year) ||
        !_time_parse_digits(text + 17, 2, &hour) || !_time_parse_digits(text + 20, 2, &minute) ||
        !_time_parse_digits(text + 23, 2, &second))
        return FALSE;
    int64_t secs;
    if (!_time_civil_to_secs(year, month, day, hour, minute, second, &secs)) return FALSE;
    // The weekday is recomputed from the date and must match the text, so a valid date under the
    // wrong day name is refused.
    int64_t days = floor_div(secs, 86400);
    unsigned weekday = (unsigned)(((days % 7) + 7) % 7);
    if (memcmp(text, DAY_NAMES[weekday], 3) != 0) return FALSE;
    *result = secs;
    return TRUE;
}

// The length selects the form: 19 characters without a zone, read as UTC, 20 ending in Z, or 25
// with a +hh:mm or -hh:mm offset.
int time_parse_iso8601(const char *text, size_t length, int64_t *result) {
    if (!text || !result) return FALSE;
    int64_t zone = 0;
    if (length == 20) {
        if (text[19] != 'Z' && text[19] != 'z') return FALSE;
    } else if (length == 25) {
        unsigned zh, zm;
        if (text[19] != '+' && text[19] != '-') return FALSE;
        if (text[22] != ':' || !_time_parse_digits(text + 20, 2, &zh) || !_time_parse_digits(text + 23, 2, &zm))
            return FALSE;
        if (zh > 23 || zm > 59) return FALSE;
        // The offset is subtracted at the end: 02:00:00+02:00 has zone 7200 and gives midnight
        // UTC.
        zone = (int64_t)zh * 3600 + (int64_t)zm * 60;
        if (text[19] == '-') zone = -zone;
    } else if (length != 19) {
        return FALSE;
    }
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':')
        return FALSE;
    unsigned year, month, day, hour, minute, second;
    if (!_time_parse_digits(text, 4, &year) || !_time_parse_digits(text + 5, 2, &month) ||
        !_time_parse_digits(text + 8, 2, &day) || !_time_parse_digits(text + 11, 2, &hour) ||
        !_time_parse_digits(text + 14, 2, &minute) || !_time_parse_digits(text + 17, 2, &second))
        return FALSE;
    int64_t secs;
    if (!_time_civil_to_secs(year, month, day, hour, minute, second, &secs)) return FALSE;
    *result = secs - zone;
    return TRUE;
}

int start_HiTimer(Q_TIMER *timer) {
    q_assert(timer, return FALSE);
    timer->delta = 0;
    if (!q_platform_counter_freq(&timer->freq)) return FALSE;
    if (!q_platform_counter_read(&timer->start)) return FALSE;
    return TRUE;
}

/* Interval since the previous reading in units per second; the division is
 * split so that the multiplication cannot overflow on long intervals. */
static int64_t read_interval(Q_TIMER *timer, int64_t units) {
    if (!q_platform_counter_read(&timer->now) || timer->freq <= 0) return 0;
    int64_t ticks = timer->now - timer->start;
    // At 10000000 counts per second, 25000000 ticks are 2 whole seconds and 5000000 left over; in
    // microseconds that is 2000000 + 500000.
    int64_t whole = ticks / timer->freq;
    int64_t rest = ticks % timer->freq;
    timer->delta = whole * units + rest * units / timer->freq;
    timer->start = timer->now;
    return timer->delta;
}

int64_t get_usec(Q_TIMER *timer) {
    q_assert(timer, return 0);
    return read_interval(timer, 1000000);
}

int64_t get_msec(Q_TIMER *timer) {
    q_assert(timer, return 0);
    return read_interval(timer, 1000);
}

int64_t get_sec(Q_TIMER *timer) {
    q_assert(timer, return 0);
    return read_interval(timer, 1);
}

void sleep_usec(uint64_t usec) { q_platform_sleep_usec(usec); }

void PAUSE(void) {
    fputs("Press enter to continue...", stdout);
    fflush(stdout);
    // Cleared so that a value left by an earlier call is not taken for a read error; it is saved
    // again before logging can change it.
    errno = 0;
    int c = getchar();
    int err = errno;
    if (c == EOF && !feof(stdin) && err != 0)
        q_log(LOG_ERR, "error %s when waiting for a key !", strerror(err));
    else if (c == EOF)
        q_log(LOG_DEBUG, "No matching characters");
    else
        q_log(LOG_DEBUG, "Enter key was pressed !");
    fputs("\n", stdout);
    fflush(stdout);
}
