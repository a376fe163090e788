/* Arbitrary bytes as the plaintext of "convs.dat": no crash, no read past
 * the input; a file read whole is written again and must read back whole
 * to the same bytes. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crypto_core.h"
#include "store_files.h"
#include "store_internal.h"

static void release(ms_store *s) {
    ms_convs_release(s);
    free(s);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!data) data = (const uint8_t *)"";
    ms_store *s = (ms_store *)calloc(1, sizeof(ms_store));
    if (!s) return 0;
    int rc = ms_convs_parse(s, data, size);
    if (rc < -1 || rc > 1 || s->conv_count > MS_MAX_CONVS) __builtin_trap();
    if (rc == 1) {
        size_t len = 0;
        uint8_t *bytes = ms_convs_serialize(s, MS_CONVS_VERSION, &len);
        if (bytes) {
            ms_store *again = (ms_store *)calloc(1, sizeof(ms_store));
            if (again) {
                int rc2 = ms_convs_parse(again, bytes, len);
                if (rc2 == 0 || (rc2 == 1 && again->conv_count != s->conv_count)) __builtin_trap();
                size_t len2 = 0;
                uint8_t *bytes2 = rc2 == 1 ? ms_convs_serialize(again, MS_CONVS_VERSION, &len2) : NULL;
                if (bytes2 && (len2 != len || memcmp(bytes, bytes2, len) != 0)) __builtin_trap();
                free(bytes2);
                release(again);
            }
            free(bytes);
        }
    }
    release(s);
    return 0;
}
