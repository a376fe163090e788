/* Hostile input for the compressed-payload readers and the date parsers:
 * nothing may crash, read or write out of bounds, or leak; whatever a
 * reader accepts must fit its declared size. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "q_lz4.h"
#include "q_time.h"
#include "q_zlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (set_log_verbosity(LOG_OFF), true);
    (void)quiet;
    if (size > (1u << 16)) return 0;
    /* Declared sizes up to 256 MiB are valid, but allocating them per input
     * only slows the search; the cap itself is covered by the unit tests. */
    if (size >= 4 && (data[0] != 0 || data[1] > 0x10)) return 0;
    Q_STR *in = new_qstr(size + 1);
    if (!in) return 0;
    if (size) memcpy(in->data, data, size);
    in->written = size;
    for (int lz4 = 0; lz4 < 2; lz4++) {
        Q_STR *out = lz4 ? unzip4_qstr(in) : unzip_qstr(in);
        if (out) {
            if (out->written > out->length) __builtin_trap();
            /* What was read back must survive a round trip through the writer. */
            if (out->written > 0) {
                Q_STR *again = lz4 ? zip4_qstr(out) : zip_qstr(out);
                if (!again) __builtin_trap();
                Q_STR *back = lz4 ? unzip4_qstr(again) : unzip_qstr(again);
                if (!back || back->written != out->written || memcmp(back->data, out->data, out->written) != 0)
                    __builtin_trap();
                _free_qstr(&back);
                _free_qstr(&again);
            }
            _free_qstr(&out);
        }
    }
    _free_qstr(&in);

    int64_t t = 0;
    char buf[64];
    if (time_parse_rfc1123((const char *)data, size, &t)) {
        if (!time_format_rfc1123(t, buf, sizeof(buf)) || size != 29 || memcmp(buf, data, 29) != 0) __builtin_trap();
    }
    if (time_parse_iso8601((const char *)data, size, &t) && !time_format_iso8601(t, 0, buf, sizeof(buf))) {
        /* A parsed instant can fall just outside 1..9999 in UTC only through its zone. */
        if (size != 25) __builtin_trap();
    }
    return 0;
}
