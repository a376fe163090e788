#include "app_options.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

namespace {

constexpr int kThemeCount = 7;

/* Options that take the next argument as their text value. */
struct text_option {
    const char *name;
    const char *app_options::*field;
};

constexpr text_option kTextOptions[] = {
    {"--host", &app_options::host},     {"--user", &app_options::user},
    {"--pass", &app_options::pass},     {"--data", &app_options::data},
    {"--goto", &app_options::go_to},    {"--screenshot", &app_options::screenshot},
    {"--status", &app_options::status}, {"--chat", &app_options::chat},
    {"--say", &app_options::say},       {"--sticker", &app_options::sticker},
    {"--attach", &app_options::attach}, {"--makegroup", &app_options::makegroup},
    {"--search", &app_options::search},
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

void set_defaults(app_options *opt) {
    memset(opt, 0, sizeof *opt);
    opt->theme = -1;
    opt->win_w = APP_DEFAULT_WIN_W;
    opt->win_h = APP_DEFAULT_WIN_H;
    opt->inst = -1;
}

/* "%dx%d": both numbers read, each within the window bounds. */
bool parse_winsize(const char *text, int *w, int *h) {
    char *end = nullptr;
    errno = 0;
    long a = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || *end != 'x') return false;
    const char *second = end + 1;
    errno = 0;
    long b = strtol(second, &end, 10);
    if (end == second || errno == ERANGE) return false;
    if (a < APP_WIN_MIN || a > APP_WIN_MAX || b < APP_WIN_MIN || b > APP_WIN_MAX) return false;
    *w = (int)a;
    *h = (int)b;
    return true;
}

float parse_scroll(const char *text) {
    double v = strtod(text, nullptr);
    if (!isfinite(v)) return 0.0f;
    if (v > 1e9) return 1e9f;
    if (v < -1e9) return -1e9f;
    return (float)v;
}

/* One option with its value (value NULL for flags); false when name is no
 * option that takes a value. */
bool apply_valued(app_options *opt, const char *name, const char *value) {
    for (const text_option &t : kTextOptions)
        if (!strcmp(name, t.name)) {
            opt->*t.field = value;
            return true;
        }
    if (!strcmp(name, "--theme")) {
        int32_t v = app_option_int(value, INT32_MIN, INT32_MAX);
        /* A later copy wins, also when it is out of range and so ignored. */
        opt->theme = v >= 0 && v < kThemeCount ? (int)v : -1;
        return true;
    }
    if (!strcmp(name, "--winsize")) {
        int w, h;
        if (parse_winsize(value, &w, &h)) {
            opt->win_w = w;
            opt->win_h = h;
        }
        return true;
    }
    if (!strcmp(name, "--shot-frames")) {
        opt->shot_frames = app_option_int(value, INT32_MIN, INT32_MAX);
        return true;
    }
    if (!strcmp(name, "--list-scroll")) {
        opt->list_scroll = parse_scroll(value);
        return true;
    }
    if (!strcmp(name, "--inst")) {
        opt->inst = app_option_int(value, INT32_MIN, INT32_MAX);
        return true;
    }
    if (!strcmp(name, "--pick")) {
        opt->pick = (int)app_option_int(value, 0, APP_PICK_MAX);
        return true;
    }
    return false;
}

bool takes_value(const char *name) {
    static const char *const kNumeric[] = {"--theme",       "--winsize", "--shot-frames",
                                           "--list-scroll", "--inst",    "--pick"};
    for (const text_option &t : kTextOptions)
        if (!strcmp(name, t.name)) return true;
    for (const char *n : kNumeric)
        if (!strcmp(name, n)) return true;
    return false;
}

}  // namespace

int32_t app_option_int(const char *text, int32_t lo, int32_t hi) {
    long v = 0;
    if (text) {
        char *end = nullptr;
        errno = 0;
        v = strtol(text, &end, 10);
        if (end == text) v = 0; /* no digits: 0, as the C library reads it */
        /* ERANGE leaves LONG_MAX or LONG_MIN, which the clamp below keeps on
         * the right side. */
    }
    if (v < lo) return lo;
    if (v > hi) return hi;
    return (int32_t)v;
}

void app_options_parse(app_options *opt, int argc, char **argv) {
    if (!opt) return;
    set_defaults(opt);
    if (!argv) return;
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
        if (!takes_value(arg)) continue;          /* not an option: skipped */
        if (i + 1 >= argc || !argv[i + 1]) break; /* its value is missing: ignored */
        (void)apply_valued(opt, arg, argv[i + 1]);
        i++;
    }
}
