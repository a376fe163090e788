/*
 * Builds and parses frames and the tagged items inside them, and reassembles frames from a stream
 * that arrives in arbitrary pieces. The item writer fills a buffer the caller owns, and its finish
 * call yields the length or reports that some item did not fit. The item reader hands out pointers
 * into the caller's data, so that data must outlive them. The frame reader alone owns heap memory:
 * it is initialised once, fed repeatedly, and freed at the end.
 */
#include "wire_codec.h"

#include <stdlib.h>
#include <string.h>

// Fills out only on success; version and type are copied as they came, without being judged.
int frame_header_parse(const uint8_t *bytes, size_t available, frame_header *out) {
    if (available < FRAME_HEADER_SIZE) return WIRE_ERR_MORE;
    if (bytes[0] != 'V' || bytes[1] != 'Q') return WIRE_ERR_MALFORMED;
    uint32_t len = be_get32(bytes + 4);
    // Checked before the length is used, as frame_reader_feed sizes its allocation from it;
    // exactly 1048576 still passes.
    if (len > FRAME_MAX_PAYLOAD) return WIRE_ERR_TOO_BIG;
    out->version = bytes[2];
    out->type = bytes[3];
    out->payload_length = len;
    return WIRE_OK;
}

int frame_header_build(uint8_t type, const uint8_t *payload, uint32_t payload_length, uint8_t *out, size_t out_capacity,
                       size_t *out_written) {
    if (payload_length > FRAME_MAX_PAYLOAD) return WIRE_ERR_TOO_BIG;
    if (out_capacity < (size_t)payload_length + FRAME_HEADER_SIZE) return WIRE_ERR_SPACE;
    out[0] = 'V';
    out[1] = 'Q';
    out[2] = 1;
    out[3] = type;
    be_put32(out + 4, payload_length);
    if (payload_length) memcpy(out + FRAME_HEADER_SIZE, payload, payload_length);
    *out_written = (size_t)payload_length + FRAME_HEADER_SIZE;
    return WIRE_OK;
}

void tlv_writer_init(tlv_writer *w, uint8_t *buf, size_t capacity) {
    w->buf = buf;
    w->capacity = capacity;
    w->length = 0;
    w->overflow = 0;
}

/* Reserves an item head for a value of value_length bytes, or sets the
 * sticky overflow flag; nothing is written when the item does not fit. */
static uint8_t *tlv_begin(tlv_writer *w, uint8_t tag, uint32_t value_length) {
    // Without this, a small item could still fit after a larger one was dropped, leaving a gap
    // nobody sees.
    if (w->overflow) return nullptr;
    // length never exceeds capacity, so the subtraction cannot wrap. With 7 bytes left, a 2-byte
    // value just fits (5 + 2) and a 3-byte one sets the flag.
    if (w->capacity - w->length < (size_t)value_length + TLV_HEAD_SIZE) {
        w->overflow = 1;
        return nullptr;
    }
    uint8_t *p = w->buf + w->length;
    p[0] = tag;
    be_put32(p + 1, value_length);
    // The value's bytes are counted before they are written, so each caller must fill all
    // value_length of them.
    w->length += (size_t)value_length + TLV_HEAD_SIZE;
    return p + TLV_HEAD_SIZE;
}

int tlv_put(tlv_writer *w, uint8_t tag, const void *value, uint32_t value_length) {
    uint8_t *p = tlv_begin(w, tag, value_length);
    if (!p) return WIRE_ERR_MALFORMED;
    if (value_length) memcpy(p, value, value_length);
    return WIRE_OK;
}

int tlv_put_u8(tlv_writer *w, uint8_t tag, uint8_t value) {
    uint8_t *p = tlv_begin(w, tag, 1);
    if (!p) return WIRE_ERR_MALFORMED;
    p[0] = value;
    return WIRE_OK;
}

int tlv_put_u16(tlv_writer *w, uint8_t tag, uint16_t value) {
    uint8_t *p = tlv_begin(w, tag, 2);
    if (!p) return WIRE_ERR_MALFORMED;
    be_put16(p, value);
    return WIRE_OK;
}

int tlv_put_u32(tlv_writer *w, uint8_t tag, uint32_t value) {
    uint8_t *p = tlv_begin(w, tag, 4);
    if (!p) return WIRE_ERR_MALFORMED;
    be_put32(p, value);
    return WIRE_OK;
}

int tlv_put_u64(tlv_writer *w, uint8_t tag, uint64_t value) {
    uint8_t be[8];
    be_put64(be, value);
    return tlv_put(w, tag, be, 8);
}

// Because the flag is sticky, this one check covers all earlier puts; out_length is untouched on
// failure.
int tlv_writer_finish(const tlv_writer *w, size_t *out_length) {
    if (w->overflow) return WIRE_ERR_MALFORMED;
    *out_length = w->length;
    return WIRE_OK;
}

void tlv_reader_init(tlv_reader *r, const uint8_t *data, size_t length) {
    r->data = data;
    r->length = length;
    r->pos = 0;
}

// Tells a clean end (absent) from 1 to 4 stray bytes or a value running past the end (malformed).
// A failure leaves the position and the outputs alone, so calling again gives the same answer.
int tlv_reader_next(tlv_reader *r, uint8_t *tag, const uint8_t **value, uint32_t *value_length) {
    if (r->pos >= r->length) return WIRE_ERR_ABSENT;
    size_t remaining = r->length - r->pos;
    if (remaining < TLV_HEAD_SIZE) return WIRE_ERR_MALFORMED;
    const uint8_t *p = r->data + r->pos;
    uint32_t len = be_get32(p + 1);
    /* Bounds as a subtraction: pos + 5 + len could wrap. */
    if ((size_t)len > remaining - TLV_HEAD_SIZE) return WIRE_ERR_MALFORMED;
    *tag = p[0];
    *value = p + TLV_HEAD_SIZE;
    *value_length = len;
    r->pos += TLV_HEAD_SIZE + (size_t)len;
    return WIRE_OK;
}

// The first item with the tag wins and later duplicates are not looked at. Damage before the match
// is reported as malformed, while damage after it goes unnoticed.
int tlv_find(const uint8_t *data, size_t length, uint8_t tag, const uint8_t **value, uint32_t *value_length) {
    tlv_reader r;
    tlv_reader_init(&r, data, length);
    for (;;) {
        uint8_t t;
        const uint8_t *v;
        uint32_t n;
        int rc = tlv_reader_next(&r, &t, &v, &n);
        if (rc != WIRE_OK) return rc;
        if (t == tag) {
            *value = v;
            *value_length = n;
            return WIRE_OK;
        }
    }
}

int tlv_find_bounded(const uint8_t *data, size_t length, uint8_t tag, uint32_t minimum, uint32_t maximum,
                     const uint8_t **value, uint32_t *value_length) {
    const uint8_t *v;
    uint32_t n;
    int rc = tlv_find(data, length, tag, &v, &n);
    if (rc != WIRE_OK) return rc;
    // Only the first match is judged: a wrong length fails here even if a later item with the same
    // tag would fit.
    if (n < minimum || n > maximum) return WIRE_ERR_MALFORMED;
    *value = v;
    *value_length = n;
    return WIRE_OK;
}

int tlv_find_exact(const uint8_t *data, size_t length, uint8_t tag, uint32_t exact_length, const uint8_t **value) {
    uint32_t n;
    return tlv_find_bounded(data, length, tag, exact_length, exact_length, value, &n);
}

int tlv_get_u8(const uint8_t *value, uint32_t length, uint8_t *out) {
    if (length != 1) return WIRE_ERR_MALFORMED;
    *out = value[0];
    return WIRE_OK;
}

int tlv_get_u16(const uint8_t *value, uint32_t length, uint16_t *out) {
    if (length != 2) return WIRE_ERR_MALFORMED;
    *out = be_get16(value);
    return WIRE_OK;
}

int tlv_get_u32(const uint8_t *value, uint32_t length, uint32_t *out) {
    if (length != 4) return WIRE_ERR_MALFORMED;
    *out = be_get32(value);
    return WIRE_OK;
}

int tlv_get_u64(const uint8_t *value, uint32_t length, uint64_t *out) {
    if (length != 8) return WIRE_ERR_MALFORMED;
    *out = be_get64(value);
    return WIRE_OK;
}

void frame_reader_init(frame_reader *fr) { memset(fr, 0, sizeof(*fr)); }

// Also ends the life of the last frame handed out. The progress fields stay as they are, so
// frame_reader_init must come before any further feed.
void frame_reader_free(frame_reader *fr) {
    free(fr->buf);
    fr->buf = nullptr;
    fr->buf_capacity = 0;
}

// Consumes at most one frame's bytes, moving data and available past them, so the caller loops
// while bytes remain. The returned frame lies in the reader's own buffer and holds only until the
// next feed or free; conn.cpp copies it out for that reason.
int frame_reader_feed(frame_reader *fr, const uint8_t **data, size_t *available, const uint8_t **frame,
                      size_t *frame_length) {
    if (fr->frame_ready) {
        fr->header_have = 0;
        fr->header_complete = 0;
        fr->frame_ready = 0;
        fr->payload_length = 0;
        fr->buf_have = 0;
        if (*available == 0) return WIRE_ERR_MORE;
    }
    // The header is gathered apart because the frame's size is unknown until all 8 bytes are in.
    // For a 4-byte payload arriving as 3 then 20 bytes, the first call takes 3 and the second
    // takes 5 + 4, leaving 11.
    if (!fr->header_complete) {
        size_t take = FRAME_HEADER_SIZE - fr->header_have;
        if (take > *available) take = *available;
        if (take) memcpy(fr->header + fr->header_have, *data, take);
        fr->header_have += take;
        *data += take;
        *available -= take;
        if (fr->header_have < FRAME_HEADER_SIZE) return WIRE_ERR_MORE;

        /* A bad header sticks: every later call parses it again and fails
         * the same way without taking bytes; the owner drops the stream. */
        frame_header h;
        int rc = frame_header_parse(fr->header, FRAME_HEADER_SIZE, &h);
        if (rc != WIRE_OK) return rc;
        size_t need = (size_t)h.payload_length + FRAME_HEADER_SIZE;
        // The buffer grows but never shrinks, so later frames of equal or smaller size need no
        // allocation. If realloc fails, the old block stays owned by fr and the complete header is
        // kept, so the next call tries again.
        if (fr->buf_capacity < need) {
            uint8_t *grown = (uint8_t *)realloc(fr->buf, need);
            if (!grown) return WIRE_ERR_SPACE;
            fr->buf = grown;
            fr->buf_capacity = need;
        }
        fr->payload_length = h.payload_length;
        memcpy(fr->buf, fr->header, FRAME_HEADER_SIZE);
        fr->buf_have = FRAME_HEADER_SIZE;
        fr->header_complete = 1;
    }
    // With an empty payload the total is already reached, so the frame is delivered by the call
    // that completes its header.
    size_t total = (size_t)fr->payload_length + FRAME_HEADER_SIZE;
    size_t take = total - fr->buf_have;
    if (take > *available) take = *available;
    if (take) memcpy(fr->buf + fr->buf_have, *data, take);
    fr->buf_have += take;
    *data += take;
    *available -= take;
    if (fr->buf_have < total) return WIRE_ERR_MORE;
    fr->frame_ready = 1;
    *frame = fr->buf;
    *frame_length = total;
    return WIRE_OK;
}
