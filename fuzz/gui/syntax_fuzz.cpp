/* The seven line highlighters over arbitrary bytes: runs stay inside the
 * line, in order, and nothing is read past its end (the sanitizer checks
 * the exact-size copy). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "q_gui_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int mode = data[0] % 8;
    size_t len = size - 1;
    char *line = (char *)malloc(len ? len : 1);
    if (!line) return 0;
    if (len) memcpy(line, data + 1, len);
    Q_GUI_SYNTAX_RUN runs[32];
    int n = _syntax_line_runs(mode, line, len, data[0] / 8 % 3, 1, runs, 32);
    size_t at = 0;
    for (int i = 0; i < n && i < 32; i++) {
        if (runs[i].start < at || runs[i].length == 0 || runs[i].start + runs[i].length > len) __builtin_trap();
        at = runs[i].start + runs[i].length;
    }
    free(line);
    return 0;
}
