/*
 * Reads and writes the byte format of the test server's protocol: big-endian integers, tagged
 * items and framed messages. Incoming stream bytes go to Reassembler::feed, next or next_view cuts
 * a whole frame out of them, and frame_parse splits its payload into the items that the Frame
 * getters look up by tag. Outgoing payloads are built up in a Writer and get their 8-byte header
 * from frame_build. Both directions share the item layout of a 5-byte head and a value, so a
 * change in items_parse has to be matched in Writer::put.
 */
#include "ts_codec.h"

#include <string.h>

namespace ts {

bool BytesLess::operator()(const Bytes &a, const Bytes &b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    // An empty vector may hand out a null data pointer, which memcmp must not be given, so a zero
    // common length skips the compare. On an equal common part the shorter key sorts first: {1, 2}
    // comes before {1, 2, 0}.
    int c = n ? memcmp(a.data(), b.data(), n) : 0;
    return c < 0 || (c == 0 && a.size() < b.size());
}

uint64_t be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

uint32_t be32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

void put_be64(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

Bytes bytes_of(const void *p, size_t n) {
    const uint8_t *b = (const uint8_t *)p;
    return Bytes(b, b + n);
}

std::string hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < n; i++) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

int header_parse(const uint8_t *bytes, size_t available, uint8_t *version, uint8_t *type, uint32_t *length) {
    if (!bytes || available < TS_HEADER_LEN) return TS_MORE;
    if (bytes[0] != 'V' || bytes[1] != 'Q') return TS_MALFORMED;
    uint32_t len = be32(bytes + 4);
    // Refused on the header alone, so that Reassembler breaks the stream at once and does not wait
    // for the payload.
    if (len > TS_MAX_PAYLOAD) return TS_TOO_LONG;
    if (version) *version = bytes[2];
    if (type) *type = bytes[3];
    if (length) *length = len;
    return 0;
}

int items_parse(const uint8_t *payload, size_t length, std::vector<Item> *out) {
    size_t pos = 0;
    while (pos < length) {
        if (length - pos < 5) return TS_MALFORMED;
        uint32_t n = be32(payload + pos + 1);
        // The room left is worked out by subtraction, which the check above keeps from going below
        // zero; adding a sender's n of up to 4294967295 to pos could wrap where size_t has 32
        // bits.
        if (n > length - pos - 5) return TS_MALFORMED;
        if (out) {
            Item it;
            it.tag = payload[pos];
            it.value.assign(payload + pos + 5, payload + pos + 5 + n);
            out->push_back(std::move(it));
        }
        pos += 5 + (size_t)n;
    }
    return 0;
}

int frame_parse(const uint8_t *bytes, size_t length, Frame *out, bool keep_payload) {
    uint8_t version = 0, type = 0;
    uint32_t n = 0;
    int rc = header_parse(bytes, length, &version, &type, &n);
    if (rc != 0) return rc;
    if (length != TS_HEADER_LEN + n) return TS_MALFORMED;
    if (out) {
        out->version = version;
        out->type = type;
        if (keep_payload)
            out->payload.assign(bytes + TS_HEADER_LEN, bytes + length);
        else
            out->payload.clear();
        out->items.clear();
        out->items_ok = items_parse(bytes + TS_HEADER_LEN, n, &out->items) == 0;
        // items_parse leaves the items it read before the fault, so they are dropped here: a
        // handler finds either a fully parsed payload or no item.
        if (!out->items_ok) out->items.clear();
    }
    return 0;
}

const Item *Frame::find(uint8_t tag) const {
    for (const Item &it : items)
        if (it.tag == tag) return &it;
    return nullptr;
}

std::vector<const Item *> Frame::all(uint8_t tag) const {
    std::vector<const Item *> out;
    for (const Item &it : items)
        if (it.tag == tag) out.push_back(&it);
    return out;
}

const uint8_t *Frame::fixed(uint8_t tag, size_t len) const {
    const Item *it = find(tag);
    return it && it->value.size() == len ? it->value.data() : nullptr;
}

bool Frame::u8(uint8_t tag, uint8_t *out) const {
    const uint8_t *v = fixed(tag, 1);
    if (v && out) *out = v[0];
    return v != nullptr;
}

bool Frame::u32(uint8_t tag, uint32_t *out) const {
    const uint8_t *v = fixed(tag, 4);
    if (v && out) *out = be32(v);
    return v != nullptr;
}

bool Frame::u64(uint8_t tag, uint64_t *out) const {
    const uint8_t *v = fixed(tag, 8);
    if (v && out) *out = be64(v);
    return v != nullptr;
}

std::string Frame::text(uint8_t tag) const {
    const Item *it = find(tag);
    return it ? std::string(it->value.begin(), it->value.end()) : std::string();
}

Writer &Writer::put(uint8_t tag, const void *value, size_t length) {
    uint8_t head[5];
    head[0] = tag;
    put_be32(head + 1, (uint32_t)length);
    buf_.insert(buf_.end(), head, head + 5);
    if (length) buf_.insert(buf_.end(), (const uint8_t *)value, (const uint8_t *)value + length);
    return *this;
}

Writer &Writer::u16(uint8_t tag, uint16_t v) {
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    return put(tag, b, 2);
}

Writer &Writer::u32(uint8_t tag, uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    return put(tag, b, 4);
}

Writer &Writer::u64(uint8_t tag, uint64_t v) {
    uint8_t b[8];
    put_be64(b, v);
    return put(tag, b, 8);
}

Writer &Writer::raw(const void *bytes, size_t length) {
    buf_.insert(buf_.end(), (const uint8_t *)bytes, (const uint8_t *)bytes + length);
    return *this;
}

Bytes header_build(uint8_t type, uint32_t length, uint8_t version, const char magic[2]) {
    Bytes h(TS_HEADER_LEN);
    h[0] = (uint8_t)magic[0];
    h[1] = (uint8_t)magic[1];
    h[2] = version;
    h[3] = type;
    put_be32(h.data() + 4, length);
    return h;
}

Bytes frame_build(uint8_t type, const Bytes &payload, uint8_t version) {
    Bytes f(TS_HEADER_LEN + payload.size());
    f[0] = 'V';
    f[1] = 'Q';
    f[2] = version;
    f[3] = type;
    put_be32(f.data() + 4, (uint32_t)payload.size());
    if (!payload.empty()) memcpy(f.data() + TS_HEADER_LEN, payload.data(), payload.size());
    return f;
}

void Reassembler::feed(const uint8_t *bytes, size_t length) {
    // Frames already handed out are freed here and not in next_view, whose pointer into buf_ has
    // to outlast the call. This costs nothing when the whole buffer was consumed; otherwise the
    // used front is cut off once it passes 64 KiB and is more than half of the buffer, so fewer
    // bytes are moved than dropped.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + (long)pos_);
        pos_ = 0;
    }
    buf_.insert(buf_.end(), bytes, bytes + length);
}

int Reassembler::next(Bytes *frame) {
    const uint8_t *p = nullptr;
    size_t n = 0;
    int rc = next_view(&p, &n);
    if (rc == 1 && frame) frame->assign(p, p + n);
    return rc;
}

int Reassembler::next_view(const uint8_t **frame, size_t *length) {
    // A bad header leaves no way to find where the next frame starts, so the first error sticks
    // and the buffered bytes are not parsed again.
    if (broken_) return broken_;
    uint32_t n = 0;
    int rc = header_parse(buf_.data() + pos_, buf_.size() - pos_, nullptr, nullptr, &n);
    if (rc == TS_MORE) return 0;
    if (rc != 0) return broken_ = rc;
    size_t whole = TS_HEADER_LEN + (size_t)n;
    if (buf_.size() - pos_ < whole) return 0;
    *frame = buf_.data() + pos_;
    *length = whole;
    pos_ += whole;
    return 1;
}

}  // namespace ts
