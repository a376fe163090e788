/* Arbitrary bytes through the frame reassembler (split at points taken from
 * the input) and through the item reader and finders. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "wire_codec.h"

// Feeds the input after its first byte to the frame reassembler in equal chunks, the last perhaps
// shorter, and checks each completed frame against its own header. The whole input, first byte
// included, then goes through the item reader and finders, whose values must lie inside it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // From 1 to 64 bytes: a first byte of 65 gives 2.
    size_t step = 1 + data[0] % 64;
    frame_reader fr;
    frame_reader_init(&fr);
    size_t pos = 1;
    while (pos < size) {
        size_t chunk = size - pos < step ? size - pos : step;
        const uint8_t *p = data + pos;
        size_t avail = chunk;
        // One chunk can complete several frames, so it is fed until the reader returns -2.
        for (;;) {
            const uint8_t *frame;
            size_t flen;
            size_t before = avail;
            int rc = frame_reader_feed(&fr, &p, &avail, &frame, &flen);
            if (avail > before) __builtin_trap();
            if (rc == 0) {
                frame_header h;
                if (frame_header_parse(frame, flen, &h) != 0 || h.payload_length + 8u != flen) __builtin_trap();
                continue;
            }
            if (rc == -2) break;
            goto done; /* a bad header sticks: the owner drops the stream */
        }
        pos += chunk;
    }
done:
    frame_reader_free(&fr);

    tlv_reader r;
    tlv_reader_init(&r, data, size);
    uint8_t tag;
    const uint8_t *v;
    uint32_t len;
    while (tlv_reader_next(&r, &tag, &v, &len) == 0) {
        if (v < data || v + len > data + size) __builtin_trap();
        uint64_t u;
        tlv_get_u64(v, len, &u);
    }
    // Tries seven tags, 0 to 222.
    for (int t = 0; t < 256; t += 37) {
        if (tlv_find(data, size, (uint8_t)t, &v, &len) == 0 && (v < data || v + len > data + size)) __builtin_trap();
        tlv_find_bounded(data, size, (uint8_t)t, 1, 8, &v, &len);
        tlv_find_exact(data, size, (uint8_t)t, 4, &v);
    }
    return 0;
}
