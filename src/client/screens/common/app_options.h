/* The program's command line: every option compared whole, an option that
 * takes a value consumes the next argument, a later copy of an option wins,
 * and anything else is skipped. Values point into the argument vector;
 * nothing is copied. Numbers are read in decimal with range checks, so an
 * over-long number never overflows: text that is no number reads 0. */
#pragma once

#include <stdint.h>

/* Window size when --winsize is absent or refused. */
#define APP_DEFAULT_WIN_W 860
#define APP_DEFAULT_WIN_H 620
/* --winsize accepts each side within these bounds. */
#define APP_WIN_MIN 200
#define APP_WIN_MAX 4096
/* --pick is clamped to this many picks. */
#define APP_PICK_MAX 12
/* --data keeps at most this many bytes (the record's buffer is one more). */
#define APP_DATA_PATH_MAX 511

/* What --help / --version ask for (the first of them on the line wins). */
enum app_info_request {
    APP_INFO_NONE = 0,
    APP_INFO_HELP = 1,
    APP_INFO_VERSION = 2,
};

typedef struct app_options {
    int info; /* app_info_request */
    const char *host;
    const char *user;
    const char *pass;
    const char *data;
    int register_account;
    int theme; /* -1: none given, or the value was outside 0..6 */
    int win_w, win_h;
    int autoconnect;
    const char *go_to;
    const char *screenshot;
    int32_t shot_frames;
    const char *status;
    float list_scroll;
    int selftest_md;
    const char *chat;
    const char *say;
    const char *sticker;
    const char *attach;
    int verify;
    int groupinfo;
    const char *makegroup;
    int32_t inst; /* -1 when not given */
    int invite;
    const char *search;
    int pick; /* 0..APP_PICK_MAX */
    /* Called once, right after the first frame's flip (NULL: nothing). Not
     * a command-line option: the test-hooks build's cold-start stopwatch. */
    void (*after_first_flip)(void);
    /* Called once, right after the flip of the first frame that drew the
     * home list of a signed-in account whole, with its number of rows
     * (NULL: nothing). Not a command-line option: the test-hooks build's
     * stopwatch and memory probe for the home screen. */
    void (*after_home_flip)(uint32_t rows);
} app_options;

/* Fills *opt from argv[1..argc-1] (the defaults first). opt NULL: nothing;
 * argv NULL or argc < 2: the defaults. Never fails. */
void app_options_parse(app_options *opt, int argc, char **argv);

/* A decimal integer as the C library's conversion reads it (leading spaces,
 * a sign, digits; what follows is ignored; no digits reads 0), saturated to
 * lo..hi instead of overflowing. text NULL reads 0 (then clamped). */
int32_t app_option_int(const char *text, int32_t lo, int32_t hi);
