/* Arbitrary bytes as the plaintext of a message file: no crash, no read
 * past the input, every text within its limit; what was read is written
 * again and reads back to the same bytes. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "msg_files.h"
#include "store_internal.h"

static void release(ms_conv *c) {
    ms_msgs_release(c);
    free(c);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!data) data = (const uint8_t *)"";
    ms_conv *c = (ms_conv *)calloc(1, sizeof(ms_conv));
    if (!c) return 0;
    uint32_t n = ms_msgs_parse(c, data, size);
    if (n > c->msg_count) __builtin_trap();
    for (uint32_t i = 0; i < c->msg_count; i++) {
        const ms_msg *m = &c->msgs[i];
        if (m->text_len > MS_TEXT_MAX || (m->text_len && (!m->text || m->text[m->text_len] != 0))) __builtin_trap();
    }
    for (uint32_t i = 0; i < c->reaction_count; i++)
        if (strnlen(c->reactions[i].name, MS_REACTION_NAME_MAX + 1) > MS_REACTION_NAME_MAX) __builtin_trap();
    size_t len = 0;
    uint8_t *bytes = ms_msgs_serialize(c, &len);
    if (bytes) {
        ms_conv *again = (ms_conv *)calloc(1, sizeof(ms_conv));
        if (again) {
            if (ms_msgs_parse(again, bytes, len) != c->msg_count || again->reaction_count != c->reaction_count)
                __builtin_trap();
            size_t len2 = 0;
            uint8_t *bytes2 = ms_msgs_serialize(again, &len2);
            if (bytes2 && (len2 != len || memcmp(bytes, bytes2, len) != 0)) __builtin_trap();
            free(bytes2);
            release(again);
        }
        free(bytes);
    }
    release(c);
    return 0;
}
