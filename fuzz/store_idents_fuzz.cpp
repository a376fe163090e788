/* Arbitrary bytes as the plaintext of "idents.dat": no crash, no read past
 * the input; a list read whole holds at most 2048 keys, all from the input. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "store_files.h"
#include "store_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!data) data = (const uint8_t *)"";
    ms_store *s = (ms_store *)calloc(1, sizeof(ms_store));
    if (!s) return 0;
    int rc = ms_idents_parse(s, data, size);
    if (rc < -1 || rc > 1) __builtin_trap();
    if (rc == 1) {
        if (s->ident_count > MS_MAX_IDENTS || size < 5 + 48 * (size_t)s->ident_count) __builtin_trap();
        for (uint32_t i = 0; i < s->ident_count; i++)
            if (!s->idents[i].user_id.is(data + 5 + 48 * (size_t)i) ||
                memcmp(s->idents[i].key, data + 21 + 48 * (size_t)i, 32) != 0)
                __builtin_trap();
    } else if (s->ident_count != 0) {
        __builtin_trap(); /* a refused list changes nothing */
    }
    free(s->idents);
    free(s);
    return 0;
}
