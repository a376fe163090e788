/* A peer's file name, as arbitrary bytes, through the cleaning that makes
 * it the last component of the path a download is written to: no crash or
 * read past the name, and what comes out is one safe component: valid
 * UTF-8 within its limits, no separator, control or format character, not
 * "." or "..", no leading "." or "-", and cleaned again it stays the same.
 * Input: the first byte picks a small output size, the rest is the name (a
 * zero byte ends it, as it ends the name a peer's content holds). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "q_utf8.h"
#include "text_rules.h"

namespace {

/* The checks on one output of the given size. */
void check(const char *out, size_t size) {
    const size_t n = strlen(out);
    if (n >= size || n > SAFE_FILE_NAME_MAX) __builtin_trap();
    if (n == 0) __builtin_trap();
    if (!q_utf8_valid(out, n)) __builtin_trap();
    if (!strcmp(out, ".") || !strcmp(out, "..") || out[0] == '.' || out[0] == '-') __builtin_trap();
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        const int seq = q_utf8_decode((const unsigned char *)out + i, n - i, &cp);
        if (seq < 1) __builtin_trap();
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == '/' || cp == '\\' || unicode_is_format(cp))
            __builtin_trap();
        i += (size_t)seq;
    }
    std::vector<char> again(size);
    if (safe_file_name(out, again.data(), size) != 1 || strcmp(out, again.data()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    /* An exact copy with its end, so that a read past the name is caught. */
    char *name = (char *)malloc(size);
    if (!name) return 0;
    memcpy(name, data + 1, size - 1);
    name[size - 1] = 0;
    /* the download's room for a name, and a small one that still holds
     * any one character (below that a name may come out empty) */
    const size_t sizes[] = {SAFE_FILE_NAME_MAX + 6, (size_t)(data[0] % 40) + 5};
    for (size_t out_size : sizes) {
        std::vector<char> out(out_size);
        if (safe_file_name(name, out.data(), out_size) != 1) __builtin_trap();
        check(out.data(), out_size);
    }
    free(name);
    return 0;
}
