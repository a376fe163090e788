/* Kestrune's entry point. The window, the sign-in card and the screens are
 * not built yet: for now the program sets up logging and answers its
 * informational options. */
#include <stdio.h>
#include <string.h>

#include "q_log.h"

#ifndef KESTRUNE_VERSION
#define KESTRUNE_VERSION "0.0.0"
#endif

static void print_usage(FILE *out) {
    fprintf(out,
            "Usage: kestrune [options]\n"
            "Desktop client for the Kestrune end-to-end encrypted messenger.\n"
            "\n"
            "  --help       show this text and exit\n"
            "  --version    show the version and exit\n");
}

int main(int argc, char **argv) {
    set_log_verbosity(LOG_INFO);
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            print_usage(stdout);
            return 0;
        }
        if (!strcmp(argv[i], "--version")) {
            printf("kestrune %s\n", KESTRUNE_VERSION);
            return 0;
        }
        fprintf(stderr, "kestrune: unknown option '%s'\n", argv[i]);
        print_usage(stderr);
        return 1;
    }
    q_log(LOG_INFO, "kestrune %s: the messenger's window is not available in this build yet", KESTRUNE_VERSION);
    print_usage(stdout);
    return 0;
}
