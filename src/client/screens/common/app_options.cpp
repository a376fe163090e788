#include "app_options.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

#include "q_utf8.h"

namespace {

constexpr int kThemeCount = 7;
/* The most bytes of a refused value quoted back (cut on a character). */
constexpr size_t kQuotedMax = 64;

/* Options that take the next argument as their text value, with the name
 * of that value as --help gives it. */
struct text_option {
    const char *name;
    const char *app_options::*field;
    const char *value;
};

constexpr text_option kTextOptions[] = {
    {"--host", &app_options::host, "HOST:PORT"}, {"--user", &app_options::user, "NAME"},
    {"--pass", &app_options::pass, "PASSWORD"},  {"--data", &app_options::data, "DIR"},
    {"--goto", &app_options::go_to, "SCREEN"},   {"--screenshot", &app_options::screenshot, "FILE"},
    {"--status", &app_options::status, "TEXT"},  {"--chat", &app_options::chat, "NAME"},
    {"--say", &app_options::say, "TEXT"},        {"--sticker", &app_options::sticker, "NAME"},
    {"--attach", &app_options::attach, "FILE"},  {"--makegroup", &app_options::makegroup, "A,B,..."},
    {"--search", &app_options::search, "TEXT"},
};

/* Options without a value. */
struct flag_option {
    const char *name;
    int app_options::*field;
};

constexpr flag_option kFlagOptions[] = {
    {"--register", &app_options::register_account}, {"--autoconnect", &app_options::autoconnect},
    {"--selftest-md", &app_options::selftest_md},   {"--verify", &app_options::verify},
    {"--groupinfo", &app_options::groupinfo},       {"--invite", &app_options::invite},
};

/* Options whose value is read as a number or a size, with its name. */
struct number_option {
    const char *name;
    const char *value;
};

constexpr number_option kNumberOptions[] = {
    {"--theme", "N"},        {"--winsize", "WxH"}, {"--shot-frames", "N"},
    {"--list-scroll", "PX"}, {"--inst", "N"},      {"--pick", "N"},
};

void set_defaults(app_options *opt) {
    memset(opt, 0, sizeof *opt);
    opt->theme = -1;
    opt->win_w = APP_DEFAULT_WIN_W;
    opt->win_h = APP_DEFAULT_WIN_H;
    opt->inst = -1;
}

/* The name --help gives the value of option name; NULL: it takes none. */
const char *value_name(const char *name) {
    for (const text_option &t : kTextOptions)
        if (!strcmp(name, t.name)) return t.value;
    for (const number_option &n : kNumberOptions)
        if (!strcmp(name, n.name)) return n.value;
    return nullptr;
}

/* Whether arg is one of the options (or --help, -h, --version): given
 * where a value belongs, it is an option left without its value, as in
 * "--host --screenshot shot.png", not a value. */
bool names_option(const char *arg) {
    if (!strcmp(arg, "--help") || !strcmp(arg, "-h") || !strcmp(arg, "--version") || value_name(arg)) return true;
    for (const flag_option &f : kFlagOptions)
        if (!strcmp(arg, f.name)) return true;
    return false;
}

int refuse(app_options *opt, int result, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(opt->error, sizeof opt->error, format, ap);
    va_end(ap);
    return result;
}

/* The refused value for a message: at most kQuotedMax bytes, whole
 * characters. */
struct quoted {
    char text[kQuotedMax + 1];
    explicit quoted(const char *value) {
        const size_t n = q_utf8_cut(value, strnlen(value, kQuotedMax + 4), kQuotedMax);
        memcpy(text, value, n);
        text[n] = 0;
    }
};

/* Digits only (no sign, no spaces), saturated at INT_MAX; false when there
 * are none. *end gets the first byte after them. */
bool read_digits(const char *text, long *out, const char **end) {
    long v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v > (LONG_MAX - 9) / 10 ? LONG_MAX : v * 10 + (*p - '0');
    *out = v;
    *end = p;
    return p != text;
}

/* "WxH": two runs of digits around an 'x', nothing else; each side is
 * brought within the window bounds. */
bool parse_winsize(const char *text, app_options *opt) {
    long w = 0, h = 0;
    const char *p = nullptr;
    if (!read_digits(text, &w, &p) || (*p != 'x' && *p != 'X') || !read_digits(p + 1, &h, &p) || *p) return false;
    const auto within = [](long side) {
        return side < APP_WIN_MIN ? APP_WIN_MIN : (side > APP_WIN_MAX ? APP_WIN_MAX : side);
    };
    opt->win_w = (int)within(w);
    opt->win_h = (int)within(h);
    opt->win_clamped = opt->win_w != w || opt->win_h != h;
    return true;
}

/* One option with its value; APP_OPTIONS_OK or a refusal. */
int apply_valued(app_options *opt, const char *name, const char *value) {
    for (const text_option &t : kTextOptions)
        if (!strcmp(name, t.name)) {
            opt->*t.field = value;
            return APP_OPTIONS_OK;
        }
    int32_t n = 0;
    if (!strcmp(name, "--theme")) {
        if (!app_option_int(value, INT32_MIN, INT32_MAX, &n) || n < 0 || n >= kThemeCount)
            return refuse(opt, APP_OPTIONS_BAD_VALUE, "--theme \"%s\" is not a theme: give a number from 0 to %d",
                          quoted(value).text, kThemeCount - 1);
        opt->theme = (int)n;
        return APP_OPTIONS_OK;
    }
    if (!strcmp(name, "--winsize")) {
        if (!parse_winsize(value, opt))
            return refuse(opt, APP_OPTIONS_BAD_VALUE,
                          "--winsize \"%s\" is not a window size: give width x height in pixels, as 860x620",
                          quoted(value).text);
        return APP_OPTIONS_OK;
    }
    if (!strcmp(name, "--list-scroll")) {
        char *end = nullptr;
        const double v = strtod(value, &end);
        if (end == value || *end || !isfinite(v))
            return refuse(opt, APP_OPTIONS_BAD_VALUE, "--list-scroll \"%s\" is not a number of pixels",
                          quoted(value).text);
        opt->list_scroll = v > 1e9 ? 1e9f : (v < -1e9 ? -1e9f : (float)v);
        return APP_OPTIONS_OK;
    }
    /* --shot-frames, --inst, --pick: whole numbers. */
    const int32_t lo = !strcmp(name, "--pick") ? 0 : INT32_MIN, hi = !strcmp(name, "--pick") ? APP_PICK_MAX : INT32_MAX;
    if (!app_option_int(value, lo, hi, &n))
        return refuse(opt, APP_OPTIONS_BAD_VALUE, "%s \"%s\" is not a whole number", name, quoted(value).text);
    if (!strcmp(name, "--shot-frames"))
        opt->shot_frames = n;
    else if (!strcmp(name, "--inst"))
        opt->inst = n;
    else
        opt->pick = (int)n;
    return APP_OPTIONS_OK;
}

}  // namespace

int app_option_int(const char *text, int32_t lo, int32_t hi, int32_t *out) {
    if (!text || !out) return 0;
    const bool negative = *text == '-';
    long v = 0;
    const char *end = nullptr;
    if (!read_digits(text + (negative || *text == '+' ? 1 : 0), &v, &end) || *end) return 0;
    const long long signed_v = negative ? -(long long)v : (long long)v;
    *out = signed_v < lo ? lo : (signed_v > hi ? hi : (int32_t)signed_v);
    return 1;
}

int app_options_parse(app_options *opt, int argc, char **argv) {
    if (!opt) return APP_OPTIONS_OK;
    set_defaults(opt);
    if (!argv) return APP_OPTIONS_OK;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!arg) continue;
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            if (opt->info == APP_INFO_NONE) opt->info = APP_INFO_HELP;
            continue;
        }
        if (!strcmp(arg, "--version")) {
            if (opt->info == APP_INFO_NONE) opt->info = APP_INFO_VERSION;
            continue;
        }
        bool is_flag = false;
        for (const flag_option &f : kFlagOptions)
            if (!strcmp(arg, f.name)) {
                opt->*f.field = 1;
                is_flag = true;
            }
        if (is_flag) continue;
        const char *value_of = value_name(arg);
        if (!value_of) { /* not an option: skipped */
            if (!opt->unknown && arg[0] == '-' && arg[1]) opt->unknown = arg;
            continue;
        }
        if (i + 1 >= argc || !argv[i + 1])
            return refuse(opt, APP_OPTIONS_MISSING_VALUE, "%s needs a value: %s %s", arg, arg, value_of);
        if (names_option(argv[i + 1]))
            return refuse(opt, APP_OPTIONS_MISSING_VALUE, "%s needs a value, and %s is an option: %s %s", arg,
                          argv[i + 1], arg, value_of);
        const int r = apply_valued(opt, arg, argv[i + 1]);
        if (r != APP_OPTIONS_OK) return r;
        i++;
    }
    return APP_OPTIONS_OK;
}
