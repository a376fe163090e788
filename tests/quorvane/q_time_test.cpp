/*
 * Checks conversion between seconds since the epoch and civil dates, the text formats built on it,
 * and the timers and sleep. Small wrappers turn a formatting result into a string, so success and
 * failure are compared in the same way. Fixed cases pin down limits and syntax, round trips feed
 * formatted text back to the parsers, and Python's calendar serves as an independent reference.
 * The timer tests use real time, with wide upper bounds for busy machines.
 */
#include "q_time.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <cstring>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

// A refused time becomes "FAIL", text that no formatted date can equal, so tests can expect
// failure without a separate flag.
std::string rfc1123(int64_t t) {
    char buf[64];
    if (!time_format_rfc1123(t, buf, sizeof(buf))) return "FAIL";
    return buf;
}
std::string rfc2822(int64_t t, int off) {
    char buf[64];
    if (!time_format_rfc2822(t, off, buf, sizeof(buf))) return "FAIL";
    return buf;
}
std::string iso(int64_t t, int off) {
    char buf[64];
    if (!time_format_iso8601(t, off, buf, sizeof(buf))) return "FAIL";
    return buf;
}

const int64_t NOV_1994 = 784111777; /* 1994-11-06 08:49:37 UTC */

TEST(Time, EpochAndTheSecondBefore) {
    Q_TIME_CIVIL c;
    ASSERT_TRUE(_time_secs_to_civil(0, 0, &c));
    EXPECT_EQ(c.year, 1970);
    // Packs month and day into one decimal number: 1 January is 1 * 100 + 1 = 101.
    EXPECT_EQ(c.month * 100 + c.day, 101u);
    EXPECT_EQ(c.hour + c.minute + c.second, 0u);
    // Weekdays are counted from the epoch's own day, so 0 is Thursday, not Sunday or Monday.
    EXPECT_EQ(c.weekday, 0u);
    EXPECT_EQ(rfc1123(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // Division must round down for negative times: second -1 belongs to day -1 at 23:59:59,
    // whereas truncation towards zero would put it on day 0.
    ASSERT_TRUE(_time_secs_to_civil(-1, 0, &c));
    EXPECT_EQ(c.year, 1969);
    EXPECT_EQ(c.month, 12u);
    EXPECT_EQ(c.day, 31u);
    EXPECT_EQ(c.hour * 10000 + c.minute * 100 + c.second, 235959u);
    EXPECT_EQ(c.weekday, 6u); /* Wednesday */
    EXPECT_EQ(rfc1123(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(Time, CivilRangeChecksAndLeapDays) {
    int64_t s = 0;
    ASSERT_TRUE(_time_civil_to_secs(2000, 2, 29, 12, 0, 0, &s));
    Q_TIME_CIVIL c;
    ASSERT_TRUE(_time_secs_to_civil(s, 0, &c));
    EXPECT_EQ(c.year * 10000 + c.month * 100 + c.day, 20000229);
    struct {
        int64_t y;
        unsigned mo, d, h, mi, se;
    } bad[] = {{1900, 2, 29, 0, 0, 0}, {2001, 2, 29, 0, 0, 0}, {0, 1, 1, 0, 0, 0},     {10000, 1, 1, 0, 0, 0},
               {2000, 13, 1, 0, 0, 0}, {2000, 0, 1, 0, 0, 0},  {2000, 4, 31, 0, 0, 0}, {2000, 1, 0, 0, 0, 0},
               {2000, 1, 1, 24, 0, 0}, {2000, 1, 1, 0, 60, 0}, {2000, 1, 1, 0, 0, 60}};
    for (auto &b : bad) {
        // A marker value that must survive, since a refused date may not touch the output.
        s = 42;
        EXPECT_FALSE(_time_civil_to_secs(b.y, b.mo, b.d, b.h, b.mi, b.se, &s)) << b.y << "-" << b.mo << "-" << b.d;
        EXPECT_EQ(s, 42);
    }
    /* The first second of year 10000 and far-out values are refused, not wrapped. */
    int64_t last = 0;
    ASSERT_TRUE(_time_civil_to_secs(9999, 12, 31, 23, 59, 59, &last));
    EXPECT_NE(rfc1123(last), "FAIL");
    EXPECT_EQ(rfc1123(last + 1), "FAIL");
    // The instant itself is valid in UTC, but one minute further east the local date is already in
    // year 10000.
    EXPECT_EQ(iso(last, 60), "FAIL");
    // Adding the offset to these extremes would overflow a signed 64-bit value, so the range has
    // to be checked without relying on that sum.
    EXPECT_FALSE(_time_secs_to_civil(INT64_MAX, 86399, &c));
    EXPECT_FALSE(_time_secs_to_civil(INT64_MIN, -86399, &c));
    EXPECT_EQ(rfc1123(INT64_MIN), "FAIL");
}

TEST(Time, FormatsAndOffsets) {
    EXPECT_EQ(rfc1123(NOV_1994), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(iso(NOV_1994, 3600), "1994-11-06T09:49:37+01:00");
    // -34200 seconds is minus nine and a half hours, which takes 08:49:37 back to 23:19:37 on the
    // previous day.
    EXPECT_EQ(iso(NOV_1994, -34200), "1994-11-05T23:19:37-09:30");
    EXPECT_EQ(rfc2822(NOV_1994, 0), "Sun, 06 Nov 1994 08:49:37 +0000");
    EXPECT_EQ(rfc2822(NOV_1994, -18000), "Sun, 06 Nov 1994 03:49:37 -0500");
    // Offsets must be whole minutes, as the text has no place for seconds, and must stay below a
    // full day in either direction.
    EXPECT_EQ(rfc2822(NOV_1994, 90), "FAIL");
    EXPECT_EQ(rfc2822(NOV_1994, 86400), "FAIL");
    EXPECT_EQ(rfc2822(NOV_1994, -86400), "FAIL");
    char small[40];
    // The text has 29 characters, so 30 bytes is the smallest buffer that also takes the
    // terminator. The pairs below probe the same edge for the other formats.
    EXPECT_FALSE(time_format_rfc1123(0, small, 29));
    EXPECT_TRUE(time_format_rfc1123(0, small, 30));
    EXPECT_EQ(strlen(small), 29u);
    EXPECT_FALSE(time_format_rfc2822(0, 0, small, 31));
    EXPECT_TRUE(time_format_rfc2822(0, 0, small, 32));
    EXPECT_FALSE(time_format_iso8601(0, 0, small, 25));
    EXPECT_TRUE(time_format_iso8601(0, 0, small, 26));
    EXPECT_FALSE(time_format_iso8601(0, 0, nullptr, 26));
}

TEST(Time, ParseRfc1123) {
    struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},   {"Mon, 06 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 08:49:37 gmt", false},  {"Sun, 06 Nov 1994 08:49:37 GMT ", false},
        {"Sun,  06 Nov 1994 08:49:37 GMT", false}, {"Sun, 06 nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false},  {"Sun, 31 Nov 1994 08:49:37 GMT", false},
        {"Sun, 0x Nov 1994 08:49:37 GMT", false},  {"Sun; 06 Nov 1994 08:49:37 GMT", false},
    };
    for (auto &c : cases) {
        int64_t t = -7;
        EXPECT_EQ(time_parse_rfc1123(c.text, strlen(c.text), &t), c.ok) << c.text;
        EXPECT_EQ(t, c.ok ? NOV_1994 : -7) << c.text;
    }
}

TEST(Time, ParseIso8601) {
    struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"1994-11-06T08:49:37Z", true},       {"1994-11-06t08:49:37", true},        {"1994-11-06 08:49:37", true},
        {"1994-11-06T09:49:37+01:00", true},  {"1994-11-05T23:19:37-09:30", true},  {"1994-11-06T08:49:37z", true},
        {"1994-11-06T24:00:00Z", false},      {"1994-11-06T08:49:60Z", false},      {"1994-11-06T08:49:37+0100", false},
        {"1994-11-06T08:49:37+24:00", false}, {"1994-11-06T08:49:37+01:60", false}, {"1994-11-06X08:49:37", false},
        {"1994-11-06T08:49:37.5Z", false},    {"1994/11/06T08:49:37", false},       {"1994-11-06T08:49:37ZZ", false},
        {"+994-11-06T08:49:37", false},       {"1994-11-06T08:49:37 01:00", false},
    };
    for (auto &c : cases) {
        int64_t t = -7;
        EXPECT_EQ(time_parse_iso8601(c.text, strlen(c.text), &t), c.ok) << c.text;
        EXPECT_EQ(t, c.ok ? NOV_1994 : -7) << c.text;
    }
}

TEST(Time, FormatParseRoundTrips) {
    // The outermost samples are the first second of year 1 and the last of year 9999. Others lie
    // on either side of the epoch and on the leap day of 2000.
    const int64_t samples[] = {-62135596800LL, -1, 0, 951782400, NOV_1994, 253402300799LL, 1700000000};
    for (int64_t t : samples) {
        int64_t back = 0;
        std::string r = rfc1123(t);
        ASSERT_TRUE(time_parse_rfc1123(r.c_str(), r.size(), &back)) << r;
        EXPECT_EQ(back, t);
        std::string z = iso(t, 0);
        ASSERT_TRUE(time_parse_iso8601(z.c_str(), z.size(), &back)) << z;
        EXPECT_EQ(back, t);
        for (int off : {-43200, -60, 19800, 50400}) {
            std::string o = iso(t, off);
            if (o == "FAIL") continue; /* local date outside 1..9999 */
            ASSERT_TRUE(time_parse_iso8601(o.c_str(), o.size(), &back)) << o;
            EXPECT_EQ(back, t) << o;
        }
    }
}

/* Python's calendar.timegm and datetime agree with us on every year. */
TEST(Time, DifferentialAgainstPythonOverAllYears) {
    // The seed makes the dates repeatable, and monthrange keeps each day valid for its month. The
    // year is padded by hand because strftime does not pad early years on every platform. The
    // formatted date comes last since it contains spaces.
    const char *script =
        "import calendar, datetime, random\n"
        "random.seed(7)\n"
        "for y in range(1, 10000):\n"
        "    for _ in range(2):\n"
        "        mo = random.randint(1, 12); d = random.randint(1, calendar.monthrange(y, mo)[1])\n"
        "        h, mi, s = random.randint(0, 23), random.randint(0, 59), random.randint(0, 59)\n"
        "        dt = datetime.datetime(y, mo, d, h, mi, s)\n"
        "        t = calendar.timegm(dt.timetuple())\n"
        "        print(y, mo, d, h, mi, s, t, dt.strftime('%a, %d %b ') + '%04d' % y + dt.strftime(' %H:%M:%S GMT'))\n";
    std::string out;
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c", script}, "", &out), 0);
    std::istringstream in(out);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        int64_t y, t;
        unsigned mo, d, h, mi, s;
        f >> y >> mo >> d >> h >> mi >> s >> t;
        std::string text;
        std::getline(f, text);
        // Extraction of t stops before the separating space, so the rest of the line begins with
        // it.
        text = text.substr(1);
        int64_t ours = 0;
        ASSERT_TRUE(_time_civil_to_secs(y, mo, d, h, mi, s, &ours)) << line;
        ASSERT_EQ(ours, t) << line;
        Q_TIME_CIVIL c;
        ASSERT_TRUE(_time_secs_to_civil(t, 0, &c));
        // Packs all fields into one number so that a single comparison covers them: 1994-11-06
        // 08:49:37 becomes 19941106084937. The LL factors keep the large terms in 64 bits.
        ASSERT_EQ(c.year * 10000000000LL + c.month * 100000000LL + c.day * 1000000LL + c.hour * 10000 + c.minute * 100 +
                      c.second,
                  y * 10000000000LL + mo * 100000000LL + d * 1000000LL + h * 10000 + mi * 100 + s)
            << line;
        ASSERT_EQ(rfc1123(t), text) << line;
        lines++;
    }
    // Two dates for each of 9999 years. If the script printed too little, the loop would otherwise
    // pass without having checked much.
    EXPECT_EQ(lines, 2 * 9999);
}

TEST(Time, ParseDigits) {
    unsigned v = 99;
    // Exactly four characters are read, so the x is not looked at, and the leading zero does not
    // mean octal.
    EXPECT_TRUE(_time_parse_digits("0123x", 4, &v));
    EXPECT_EQ(v, 123u);
    EXPECT_FALSE(_time_parse_digits("12a4", 4, &v));
    EXPECT_FALSE(_time_parse_digits("-1", 2, &v));
}

TEST(Time, TimerMeasuresConsecutiveIntervals) {
    Q_TIMER t;
    ASSERT_TRUE(start_HiTimer(&t));
    EXPECT_EQ(t.delta, 0);
    sleep_usec(50000);
    int64_t first = get_msec(&t);
    EXPECT_GE(first, 50);
    EXPECT_LT(first, 500);
    EXPECT_EQ(t.delta, first);
    // Each reading restarts the interval, so this one is close to zero; had the start stayed put,
    // it would be at least 50000.
    int64_t second = get_usec(&t); /* measured from the first reading */
    EXPECT_GE(second, 0);
    EXPECT_LT(second, 50000);
    EXPECT_EQ(get_sec(nullptr), 0);
    EXPECT_FALSE(start_HiTimer(nullptr));
}

// Does nothing but must exist: the default action of SIGALRM ends the process, and an ignored
// signal would not interrupt the sleep.
void on_alarm(int) {}

TEST(Time, SleepLastsItsFullTimeThroughSignals) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm; /* no SA_RESTART: the sleep sees EINTR */
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    struct itimerval every_10ms = {{0, 10000}, {0, 10000}}, off = {};
    // Started after the handler is in place. It fires every 10 ms, so an 80 ms sleep is
    // interrupted several times and must resume for the time left.
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_10ms, nullptr), 0);
    Q_TIMER t;
    start_HiTimer(&t);
    sleep_usec(80000);
    int64_t waited = get_usec(&t);
    // The timer must stop before the old handler returns, or a late alarm could meet the default
    // action and end the test program.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(waited, 80000);
}

TEST(Time, LongIntervalsDoNotOverflowMicroseconds) {
    Q_TIMER t;
    ASSERT_TRUE(start_HiTimer(&t));
    const int64_t hours = 1000; /* far beyond where ticks x 10^6 overflows */
    // Moves the start back instead of waiting. At a frequency of 10^9, 1000 hours is 3.6 * 10^15
    // ticks; times 10^6 that far exceeds the 64-bit limit of about 9.2 * 10^18, so whole seconds
    // and the remainder need separate scaling.
    t.start -= hours * 3600 * t.freq;
    int64_t us = get_usec(&t);
    EXPECT_GE(us, hours * 3600 * 1000000LL);
    EXPECT_LT(us, hours * 3600 * 1000000LL + 10000000LL);
}

}  // namespace
