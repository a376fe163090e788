/* The test server's own frame and field codec. It is written apart from the
 * client's wire codec on purpose: a fault shared by both would let a broken
 * client pass against a broken server.
 *
 * Frame: "VQ", version byte, type byte, BE32 payload length (at most 1 MiB),
 * payload. Payload: items of tag byte, BE32 value length, value.
 * Results: 0; TS_MORE (-2) more bytes needed; TS_BAD_MAGIC (-3) malformed;
 * TS_TOO_LONG (-4) payload over 1 MiB; TS_ABSENT (-5) no such item. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace ts {

constexpr int TS_MORE = -2;
constexpr int TS_MALFORMED = -3;
constexpr int TS_TOO_LONG = -4;
constexpr int TS_ABSENT = -5;
constexpr uint32_t TS_MAX_PAYLOAD = 1048576;
constexpr size_t TS_HEADER_LEN = 8;

typedef std::vector<uint8_t> Bytes;

/* Byte-wise order for Bytes keys of maps and sets. */
struct BytesLess {
    bool operator()(const Bytes &a, const Bytes &b) const;
};

/* One field as it stood in a payload. */
struct Item {
    uint8_t tag = 0;
    Bytes value;
};

/* A whole frame, parsed. */
struct Frame {
    uint8_t version = 1;
    uint8_t type = 0;
    Bytes payload;
    std::vector<Item> items; /* the payload's fields in order; empty when it does not parse */
    bool items_ok = false;   /* the payload is a clean sequence of items */

    /* The first item with the tag, or NULL. */
    const Item *find(uint8_t tag) const;
    /* Every item with the tag, in order. */
    std::vector<const Item *> all(uint8_t tag) const;
    /* The first item's value when it has exactly len bytes, else NULL. */
    const uint8_t *fixed(uint8_t tag, size_t len) const;
    /* Big-endian integer of exactly 1, 2, 4 or 8 bytes; false when absent or of another width. */
    bool u8(uint8_t tag, uint8_t *out) const;
    bool u32(uint8_t tag, uint32_t *out) const;
    bool u64(uint8_t tag, uint64_t *out) const;
    /* The first item's value as text ("" when absent). */
    std::string text(uint8_t tag) const;
};

/* Parses an 8-byte header: TS_MORE (fewer than 8 bytes), TS_MALFORMED (not
 * "VQ"), TS_TOO_LONG (length over 1 MiB), else 0. NULL out pointers are
 * accepted. */
[[nodiscard]] int header_parse(const uint8_t *bytes, size_t available, uint8_t *version, uint8_t *type,
                               uint32_t *length);

/* Splits a payload into items; TS_MALFORMED when an item head or value runs
 * past the end (out then holds the items before it). */
[[nodiscard]] int items_parse(const uint8_t *payload, size_t length, std::vector<Item> *out);

/* A whole frame (header and payload, nothing more) into out; the header
 * codes above, or TS_MALFORMED when the length does not match. Without
 * keep_payload only the items are filled (out->payload stays empty). */
[[nodiscard]] int frame_parse(const uint8_t *bytes, size_t length, Frame *out, bool keep_payload = true);

/* Builds payloads item by item; every put appends. */
class Writer {
public:
    Writer &put(uint8_t tag, const void *value, size_t length);
    Writer &put(uint8_t tag, const Bytes &value) { return put(tag, value.data(), value.size()); }
    Writer &put(uint8_t tag, const std::string &value) { return put(tag, value.data(), value.size()); }
    Writer &u8(uint8_t tag, uint8_t v) { return put(tag, &v, 1); }
    Writer &u16(uint8_t tag, uint16_t v);
    Writer &u32(uint8_t tag, uint32_t v);
    Writer &u64(uint8_t tag, uint64_t v);
    /* Appends raw bytes that are not an item (for malformed payloads). */
    Writer &raw(const void *bytes, size_t length);
    const Bytes &bytes() const { return buf_; }

private:
    Bytes buf_;
};

/* Header and payload as one frame; the length field is the payload's size
 * (callers wanting a lying header build the bytes themselves). */
Bytes frame_build(uint8_t type, const Bytes &payload, uint8_t version = 1);
/* A header alone, with any length field. */
Bytes header_build(uint8_t type, uint32_t length, uint8_t version = 1, const char magic[2] = "VQ");

/* Cuts frames out of a byte stream. */
class Reassembler {
public:
    /* Takes bytes; after it, next() yields the whole frames they completed. */
    void feed(const uint8_t *bytes, size_t length);
    /* 1 and a whole frame (header and payload) when one is ready; 0 when more
     * bytes are needed; TS_MALFORMED or TS_TOO_LONG once the stream is broken
     * (and on every later call). */
    int next(Bytes *frame);
    /* As next, without a copy: the frame stays at *frame until the next feed. */
    int next_view(const uint8_t **frame, size_t *length);
    size_t buffered() const { return buf_.size() - pos_; }

private:
    Bytes buf_;
    size_t pos_ = 0;
    int broken_ = 0;
};

Bytes bytes_of(const void *p, size_t n);
uint64_t be64(const uint8_t *p);
uint32_t be32(const uint8_t *p);
void put_be64(uint8_t *p, uint64_t v);
void put_be32(uint8_t *p, uint32_t v);
std::string hex(const void *p, size_t n);

}  // namespace ts
