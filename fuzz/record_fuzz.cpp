/* Arbitrary bytes as a descriptor list and as published prekeys. What
 * decodes is re-encoded and must decode back to the same record; the
 * display cleaner and the name rule run over every decoded text. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "q_utf8.h"
#include "record_codec.h"

// The scan stops after max + 1 bytes, so a text with no zero in its first max + 1 bytes counts as
// max + 1 and traps instead of being read further.
static void check_text(const char *text, size_t max) {
    size_t n = strnlen(text, max + 1);
    if (n > max) __builtin_trap();
    char shown[3 * 256 + 1];
    size_t w = descriptor_text_display(text, shown, sizeof shown);
    if (w >= sizeof shown || shown[w] != 0 || !q_utf8_valid(shown, w)) __builtin_trap();
    // The text has just passed the UTF-8 check, where bytes of multi-byte characters are 0x80 or
    // above, so a match here is a real control character.
    for (size_t i = 0; i < w; i++)
        if ((unsigned char)shown[i] < 0x20 || shown[i] == 0x7F) __builtin_trap();
    (void)name_is_valid(text, n);
}

static void descriptors(const uint8_t *data, size_t size) {
    static instance_descriptor list[32], again;
    static uint8_t buf[1 << 17];
    size_t pos = 0;
    for (int i = 0; i < 32; i++) {
        size_t before = pos;
        int rc = descriptor_decode(data, size, &pos, &list[i]);
        if (rc != 0) {
            // Both error codes end the list, but -3 must also leave the position where it was; -5
            // is allowed to have moved it.
            if (rc == -3 && pos != before) __builtin_trap();
            if (rc != -3 && rc != -5) __builtin_trap();
            break;
        }
        if (pos <= before || pos > size) __builtin_trap();
        const instance_descriptor &d = list[i];
        if (d.name[0] == 0 || d.role > 2 || d.category_count > 16 || d.channel_count > 128) __builtin_trap();
        check_text(d.name, INSTANCE_NAME_MAX);
        check_text(d.description, INSTANCE_DESCRIPTION_MAX);
        for (int c = 0; c < d.category_count; c++)
            check_text(d.category_name[c], INSTANCE_CATEGORY_NAME_MAX);

        tlv_writer w;
        tlv_writer_init(&w, buf, sizeof buf);
        size_t len = 0, p = 0;
        if (descriptor_encode(&w, &d) != 0 || tlv_writer_finish(&w, &len) != 0) __builtin_trap();
        if (descriptor_decode(buf, len, &p, &again) != 0 || p != len) __builtin_trap();
        // This compares whole records, padding and unused slots included. The target keeps what
        // earlier inputs left in it, so the decoder has to set each byte of a record or equal
        // descriptors would differ here.
        if (memcmp(&again, &d, sizeof d) != 0) __builtin_trap();
    }
}

static void prekeys(const uint8_t *data, size_t size) {
    published_prekeys pk, again;
    int rc = prekey_bundle_decode(data, size, &pk);
    if (rc != 0) {
        if (rc != -3 && rc != -5) __builtin_trap();
        return;
    }
    uint8_t buf[256];
    size_t len = 0;
    if (prekey_bundle_encode(&pk, buf, sizeof buf, &len) != 0) __builtin_trap();
    // Neither record is initialised before decoding, so this comparison also relies on the decoder
    // filling the whole structure.
    if (prekey_bundle_decode(buf, len, &again) != 0 || memcmp(&pk, &again, sizeof pk) != 0) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!data) data = (const uint8_t *)""; /* an empty input may come with no pointer */
    descriptors(data, size);
    prekeys(data, size);
    // The first 16 bytes are the id to look for and the rest is the table: 40 bytes of input give
    // a 24-byte table, and exactly 16 give an empty one.
    if (size >= 16) (void)id_table_lookup(data + 16, size - 16, data);
    return 0;
}
