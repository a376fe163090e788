/* The wire protocol's framing: an 8-byte frame header ("VQ", version, type,
 * big-endian payload length up to 1 MiB), tag-length-value items inside the
 * payload, and the reassembler that cuts frames out of a byte stream.
 * Pure code: no logging, no global state. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "bytes.h"
#include "wire_frames.h"
#include "wire_tags.h"

#define FRAME_HEADER_SIZE 8
#define FRAME_MAX_PAYLOAD 1048576u
#define TLV_HEAD_SIZE 5

/* The account's own devices: a device names itself
 * (WIRE_FRAME_SET_DEVICE_NAME, the sealed name in WIRE_TAG_DEVICE_NAME), and
 * the look-up answer about the asker's own account (WIRE_FRAME_USER_KEYS)
 * carries after each device's keys its sealed name, when the server first
 * listed it and when it was last connected (BE64 seconds since 1970), and
 * whether it is connected now. A server that keeps none of this ignores the
 * naming frame and sends none of the fields; a client that does not read
 * them skips them.
 *
 * A role change the server refused says why: WIRE_TAG_ROLE_REFUSED (one
 * byte) in the account list that answers an account's role change or
 * approval, and in WIRE_FRAME_ROLES_CHANGED that answers the sender of a
 * member's role change, with the conversation in WIRE_TAG_CONV. Absent:
 * done. */
#define WIRE_ROLE_REFUSED_NOT_ALLOWED 1 /* the sender may not change roles there */
#define WIRE_ROLE_REFUSED_LAST_ADMIN 2  /* it would leave the server or conversation without an admin */

/* Return codes. */
#define WIRE_OK 0
#define WIRE_ERR_SPACE (-1)     /* output too small / out of memory */
#define WIRE_ERR_MORE (-2)      /* need more bytes */
#define WIRE_ERR_MALFORMED (-3) /* bad magic, truncated item, wrong length, overflow */
#define WIRE_ERR_TOO_BIG (-4)   /* payload length over 1 MiB */
#define WIRE_ERR_ABSENT (-5)    /* no (further) item */

typedef struct frame_header {
    uint8_t version;
    uint8_t type;
    uint32_t payload_length;
} frame_header;

typedef struct tlv_writer {
    uint8_t *buf;
    size_t capacity;
    size_t length;
    int overflow; /* sticky: once set, every put and the finish fail */
} tlv_writer;

typedef struct tlv_reader {
    const uint8_t *data;
    size_t length;
    size_t pos;
} tlv_reader;

typedef struct frame_reader {
    uint8_t header[FRAME_HEADER_SIZE];
    size_t header_have;
    int header_complete;
    int frame_ready;
    uint32_t payload_length;
    uint8_t *buf; /* the current frame: header then payload */
    size_t buf_capacity;
    size_t buf_have;
} frame_reader;

[[nodiscard]] int frame_header_parse(const uint8_t *bytes, size_t available, frame_header *out);
int frame_header_build(uint8_t type, const uint8_t *payload, uint32_t payload_length, uint8_t *out, size_t out_capacity,
                       size_t *out_written);

void tlv_writer_init(tlv_writer *w, uint8_t *buf, size_t capacity);
int tlv_put(tlv_writer *w, uint8_t tag, const void *value, uint32_t value_length);
int tlv_put_u8(tlv_writer *w, uint8_t tag, uint8_t value);
int tlv_put_u16(tlv_writer *w, uint8_t tag, uint16_t value);
int tlv_put_u32(tlv_writer *w, uint8_t tag, uint32_t value);
int tlv_put_u64(tlv_writer *w, uint8_t tag, uint64_t value);
int tlv_writer_finish(const tlv_writer *w, size_t *out_length);

void tlv_reader_init(tlv_reader *r, const uint8_t *data, size_t length);
int tlv_reader_next(tlv_reader *r, uint8_t *tag, const uint8_t **value, uint32_t *value_length);
int tlv_find(const uint8_t *data, size_t length, uint8_t tag, const uint8_t **value, uint32_t *value_length);
int tlv_find_bounded(const uint8_t *data, size_t length, uint8_t tag, uint32_t minimum, uint32_t maximum,
                     const uint8_t **value, uint32_t *value_length);
int tlv_find_exact(const uint8_t *data, size_t length, uint8_t tag, uint32_t exact_length, const uint8_t **value);

int tlv_get_u8(const uint8_t *value, uint32_t length, uint8_t *out);
int tlv_get_u16(const uint8_t *value, uint32_t length, uint16_t *out);
int tlv_get_u32(const uint8_t *value, uint32_t length, uint32_t *out);
int tlv_get_u64(const uint8_t *value, uint32_t length, uint64_t *out);

void frame_reader_init(frame_reader *fr);
void frame_reader_free(frame_reader *fr);
int frame_reader_feed(frame_reader *fr, const uint8_t **data, size_t *available, const uint8_t **frame,
                      size_t *frame_length);
