/* Kestrune's entry point: the command line, then the window. */
#include <stdio.h>

#include "app_auto.h"
#include "app_options.h"
#include "app_start.h"
#include "q_log.h"

#ifdef KESTRUNE_TEST_HOOKS
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "account_keys.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "q_gui_text.h"
#endif

#ifndef KESTRUNE_VERSION
#define KESTRUNE_VERSION "0.0.0"
#endif

/* The exit code of a command line the program refuses. */
#define EXIT_USAGE 2

#define USAGE_LINE "Usage: kestrune [options]\n"

static void print_usage(FILE *out) {
    fprintf(out, USAGE_LINE
            "Desktop client for the Kestrune end-to-end encrypted messenger.\n"
            "\n"
            "  --help               show this text and exit\n"
            "  --version            show the version and exit\n"
            "\n"
            "Signing in:\n"
            "  --host HOST:PORT     the server to sign in to\n"
            "  --user NAME          the user name to fill in\n"
            "  --pass PASSWORD      the password to fill in (other local users can read it)\n"
            "  --register           create the account instead of signing in\n"
            "  --autoconnect        sign in at start with what was given or remembered\n"
            "  --data DIR           keep accounts, settings and messages in DIR\n"
            "\n"
            "The window:\n"
            "  --theme N            colour theme 0-6\n"
            "  --winsize WxH        window size in pixels (each side 200-4096)\n"
            "  --screenshot FILE    draw the first screen, save it as a PNG and exit\n"
            "  --shot-frames N      draw at least N frames before the screenshot\n"
            "  --status TEXT        show TEXT in the chat's status line\n"
            "  --list-scroll PX     start lists and the chat scrolled by PX pixels\n"
            "  --selftest-md        run the message formatting self-test and exit\n"
            "\n"
            "After signing in (used with --autoconnect):\n"
            "  --goto SCREEN        open a screen: settings, backup, email, rkshow, chpass,\n"
            "                       delacct, admin, admin-users, modscope, channels, search,\n"
            "                       newgroup, newchannel, joininstance, instmanage, devices;\n"
            "                       in the open chat: emoji, stickers, react, gallery;\n"
            "                       before signing in: pending, pinchanged, recover, keystale;\n"
            "                       instmanage manages the instance --inst selects, modscope\n"
            "                       the scope of the server's first moderator\n"
            "  --chat NAME          open a direct chat with the user NAME\n"
            "  --say TEXT           send TEXT in the open chat\n"
            "  --sticker NAME       send a sticker in the open chat\n"
            "  --attach FILE        send FILE in the open chat\n"
            "  --verify             open the open chat's safety number\n"
            "  --groupinfo          open the first conversation's group information\n"
            "  --makegroup A,B,...  create the group \"Team\" with these members\n"
            "  --inst N             select instance N\n"
            "  --invite             create an invite to the selected instance\n"
            "  --search TEXT        search for TEXT (with --goto search)\n"
            "  --pick N             pick N emoji in the picker\n");
}

#ifdef KESTRUNE_TEST_HOOKS
/* Tests pin the program's clocks with KESTRUNE_TEST_NOW (seconds since the
 * epoch), so that screenshots and stored times do not depend on when they
 * ran. Only builds made for the tests read it. */
static uint64_t test_wall_ms;

static uint64_t test_wall_clock(void *) { return test_wall_ms; }

static void test_hooks_pin_clocks(void) {
    const char *text = getenv("KESTRUNE_TEST_NOW");
    if (!text || !text[0]) return;
    char *end = nullptr;
    errno = 0;
    long long seconds = strtoll(text, &end, 10);
    if (errno == ERANGE || end == text || *end != 0 || seconds < 0 || seconds > 253402300799LL) {
        q_log(LOG_ERR, "KESTRUNE_TEST_NOW is not a time in seconds: \"%s\"", text);
        return;
    }
    test_wall_ms = (uint64_t)seconds * 1000u;
    /* Deadlines keep the real monotonic clock; only the wall clock stops. */
    engine_clock_override(nullptr, test_wall_clock, nullptr);
    q_gui_clock_pin((double)seconds);
    q_log(LOG_INFO, "test hooks: clocks pinned at %lld", seconds);
}

/* Tests that make accounts in-process at a lower scrypt cost hand it to the
 * program as KESTRUNE_TEST_SCRYPT ("N,r,p"), so that both derive the same
 * password keys; key files follow it too. Only builds made for the tests
 * read it. */
static void test_hooks_scrypt_cost(void) {
    const char *text = getenv("KESTRUNE_TEST_SCRYPT");
    if (!text || !text[0]) return;
    unsigned long long N = 0;
    unsigned r = 0, p = 0;
    int used = 0;
    crypto_scrypt_params cost;
    if (sscanf(text, "%llu,%u,%u%n", &N, &r, &p, &used) != 3 || text[used] != 0 || !scrypt_params_acceptable(N, r, p)) {
        q_log(LOG_ERR, "KESTRUNE_TEST_SCRYPT is not an acceptable scrypt cost \"N,r,p\": \"%s\"", text);
        return;
    }
    cost.N = N;
    cost.r = r;
    cost.p = p;
    if (crypto_set_password_cost(&cost) != 0 || devkeys_set_scrypt_cost(&cost) != 0) {
        q_log(LOG_ERR, "KESTRUNE_TEST_SCRYPT: the scrypt cost could not be set");
        return;
    }
    q_log(LOG_INFO, "test hooks: scrypt cost N %llu, r %u, p %u", N, r, p);
}

/* The cold-start benchmark times exec to the card's first flip: with
 * KESTRUNE_BENCH_FIRST_FLIP set, the flip's monotonic time is printed and
 * the program ends there. */
static void bench_first_flip(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("first-flip %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    fflush(stdout);
    _exit(0);
}

/* The home benchmarks time exec to the home list drawn and read the
 * program's memory once it shows: with KESTRUNE_BENCH_HOME set, the flip's
 * monotonic time and the rows drawn are printed; "exit" ends the program
 * there, anything else lets it run on. */
static void bench_home_flip(uint32_t rows) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("home-drawn %lld rows %u\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec, rows);
    fflush(stdout);
    const char *mode = getenv("KESTRUNE_BENCH_HOME");
    if (mode && strcmp(mode, "exit") == 0) _exit(0);
}
#endif

/* A command line that asks for something the program cannot do: what was
 * wrong, the usage line, and where the options are listed. */
static int refuse_command_line(const char *what) {
    fprintf(stderr, "kestrune: %s\n" USAGE_LINE "Run \"kestrune --help\" for the options.\n", what);
    return EXIT_USAGE;
}

int main(int argc, char **argv) {
    set_log_verbosity(LOG_INFO);
    app_options opt;
    const int parsed = app_options_parse(&opt, argc, argv);
    if (opt.info == APP_INFO_HELP) {
        print_usage(stdout);
        return 0;
    }
    if (opt.info == APP_INFO_VERSION) {
        printf("kestrune %s\n", KESTRUNE_VERSION);
        return 0;
    }
    if (parsed != APP_OPTIONS_OK) return refuse_command_line(opt.error);
    if (opt.go_to && !app_goto_known(opt.go_to)) {
        char what[APP_OPTIONS_ERROR_SIZE];
        snprintf(what, sizeof what, "--goto \"%.64s\" names no screen: --help lists them", opt.go_to);
        return refuse_command_line(what);
    }
    if (const char *missing = app_goto_missing(&opt)) return refuse_command_line(missing);
    if (opt.unknown)
        q_log(LOG_WARNING, "kestrune: \"%.64s\" names no option and was skipped: --help lists them", opt.unknown);
    if (opt.win_clamped)
        q_log(LOG_WARNING, "kestrune: --winsize keeps each side within %d to %d pixels: the window opens at %dx%d",
              APP_WIN_MIN, APP_WIN_MAX, opt.win_w, opt.win_h);
#ifdef KESTRUNE_TEST_HOOKS
    test_hooks_pin_clocks();
    test_hooks_scrypt_cost();
    if (getenv("KESTRUNE_BENCH_FIRST_FLIP")) opt.after_first_flip = bench_first_flip;
    if (getenv("KESTRUNE_BENCH_HOME")) opt.after_home_flip = bench_home_flip;
#endif
    return app_main(&opt);
}
