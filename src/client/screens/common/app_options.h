/* The program's command line: every option compared whole, an option that
 * takes a value consumes the next argument, a later copy of an option wins,
 * and an argument that names no option is skipped. A value its option
 * cannot take (a size that is no size, a number that is none, a theme that
 * does not exist) and an option left without its value (standing last, or
 * followed by another option, as "--host --screenshot F" is: taking
 * "--screenshot" as the host would lose the screenshot) are refused: the
 * parse stops there and says what was wrong. Values point into the argument vector; nothing
 * is copied. */
#pragma once

#include <stdint.h>

/* Window size when --winsize is absent. */
#define APP_DEFAULT_WIN_W 860
#define APP_DEFAULT_WIN_H 620
/* --winsize keeps each side within these bounds: a size beyond them is
 * brought to the nearest (and app_options.win_clamped says so). */
#define APP_WIN_MIN 200
#define APP_WIN_MAX 4096
/* --pick is clamped to this many picks. */
#define APP_PICK_MAX 12
/* --data keeps at most this many bytes (the record's buffer is one more). */
#define APP_DATA_PATH_MAX 511
/* Room for the text of what app_options_parse refused. */
#define APP_OPTIONS_ERROR_SIZE 256

/* Results of app_options_parse. */
enum {
    APP_OPTIONS_OK = 0,
    APP_OPTIONS_MISSING_VALUE = -1, /* an option that takes a value stood last, or before another option */
    APP_OPTIONS_BAD_VALUE = -2,     /* a value its option cannot take */
};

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
    int theme; /* -1: none given */
    int win_w, win_h;
    int win_clamped; /* --winsize asked for a side beyond the bounds: the nearest was taken */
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
    /* The first argument that looks like an option ("-" and more) but names
     * none, such as a mistyped "--data-dir": it is skipped like any other,
     * and the program says so. NULL when there is none. */
    const char *unknown;
    /* What the parse refused, one line naming the option; "" when nothing. */
    char error[APP_OPTIONS_ERROR_SIZE];
} app_options;

/* Fills *opt from argv[1..argc-1] (the defaults first) up to the first
 * argument it refuses: APP_OPTIONS_OK, or APP_OPTIONS_MISSING_VALUE /
 * APP_OPTIONS_BAD_VALUE with opt->error saying what was wrong (what was
 * read before it stays). opt NULL: APP_OPTIONS_OK, nothing done; argv NULL
 * or argc < 2: the defaults. */
int app_options_parse(app_options *opt, int argc, char **argv);

/* Reads text as a decimal integer: an optional sign, then digits, nothing
 * before or after them; a number beyond lo..hi reads as the nearest bound
 * (never overflowing). 1 with *out set, 0 for NULL arguments or text that
 * is no such number (*out untouched). */
[[nodiscard]] int app_option_int(const char *text, int32_t lo, int32_t hi, int32_t *out);
