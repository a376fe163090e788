/* Arbitrary bytes as the plaintext of "profile.dat": no crash, no read past
 * the input, every field within its limit and terminated. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "store_files.h"
#include "store_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!data) data = (const uint8_t *)"";
    ms_store *s = (ms_store *)calloc(1, sizeof(ms_store));
    if (!s) return 0;
    ms_profile_parse(s, data, size);
    if (strnlen(s->own_name, sizeof(s->own_name)) > MS_DISPLAY_NAME_MAX ||
        strnlen(s->own_about, sizeof(s->own_about)) > MS_ABOUT_MAX || s->own_avatar_len > MS_AVATAR_MAX)
        __builtin_trap();
    free(s);
    return 0;
}
