/* Big-endian integers and bounded cursors over byte buffers: every file and
 * wire format of the application is big-endian, and every reader and writer
 * of a hand-laid record goes through these so that no offset is counted by
 * hand. Pure code: no logging, no allocation. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* Big-endian stores and loads; the caller guarantees the bytes exist. */
static inline void be_put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void be_put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static inline void be_put64(uint8_t *p, uint64_t v) {
    be_put32(p, (uint32_t)(v >> 32));
    be_put32(p + 4, (uint32_t)v);
}
static inline uint16_t be_get16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint32_t be_get32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline uint64_t be_get64(const uint8_t *p) { return ((uint64_t)be_get32(p) << 32) | be_get32(p + 4); }

/* Bounded reader: every take checks what is left and fails (false or NULL)
 * without moving when fewer bytes remain. */
struct byte_reader {
    const uint8_t *p;
    size_t left;
    /* The next n bytes in place, or NULL when fewer are left. */
    const uint8_t *take(size_t n) {
        if (n > left) return NULL;
        const uint8_t *at = p;
        p += n;
        left -= n;
        return at;
    }
    bool take(void *out, size_t n) {
        if (n > left) return false;
        const uint8_t *at = take(n);
        if (n) memcpy(out, at, n);
        return true;
    }
    bool skip(size_t n) { return take(n) != NULL || n == 0; }
    bool u8(uint8_t *v) { return take(v, 1); }
    bool u16(uint16_t *v) {
        uint8_t b[2];
        if (!take(b, 2)) return false;
        *v = be_get16(b);
        return true;
    }
    bool u32(uint32_t *v) {
        uint8_t b[4];
        if (!take(b, 4)) return false;
        *v = be_get32(b);
        return true;
    }
    bool u64(uint64_t *v) {
        uint8_t b[8];
        if (!take(b, 8)) return false;
        *v = be_get64(b);
        return true;
    }
    /* A length byte (bounded by max) and the text into a field of max + 1. */
    bool text8(char *field, size_t max) {
        uint8_t n;
        if (!u8(&n) || n > max || !take(field, n)) return false;
        field[n] = 0;
        return true;
    }
    /* A 16-bit length (bounded by max) and that many bytes. */
    bool bytes16(uint8_t *field, uint16_t *len, size_t max) {
        uint16_t n;
        if (!u16(&n) || n > max || !take(field, n)) return false;
        *len = n;
        return true;
    }
};

/* Bounded writer with a sticky overflow flag: a put that does not fit writes
 * nothing, sets `overflow`, and every later put is refused, so a serialiser
 * checks once at the end. A writer with buf NULL and cap 0 only counts: `n`
 * is then the size the record needs. */
struct byte_writer {
    uint8_t *buf;
    size_t cap;
    size_t n;
    bool overflow;
    /* Room for len more bytes at the end; NULL (and overflow) when there is none. */
    uint8_t *reserve(size_t len) {
        if (overflow) return NULL;
        if (!buf) { /* counting writer */
            n += len;
            return NULL;
        }
        if (len > cap - n) {
            overflow = true;
            return NULL;
        }
        uint8_t *at = buf + n;
        n += len;
        return at;
    }
    void put(const void *src, size_t len) {
        uint8_t *at = reserve(len);
        if (at && len) memcpy(at, src, len);
    }
    void zeros(size_t len) {
        uint8_t *at = reserve(len);
        if (at && len) memset(at, 0, len);
    }
    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint16_t v) {
        uint8_t *at = reserve(2);
        if (at) be_put16(at, v);
    }
    void u32(uint32_t v) {
        uint8_t *at = reserve(4);
        if (at) be_put32(at, v);
    }
    void u64(uint64_t v) {
        uint8_t *at = reserve(8);
        if (at) be_put64(at, v);
    }
    /* A length byte and the text (at most 255 bytes, else overflow). */
    void text8(const char *text, size_t len) {
        if (len > 255) {
            overflow = true;
            return;
        }
        u8((uint8_t)len);
        put(text, len);
    }
    /* A NUL-terminated field of at most max bytes (max <= 255), behind its length byte. */
    void field8(const char *field, size_t max) { text8(field, strnlen(field, max)); }
    /* A 16-bit length and the bytes (at most 65535, else overflow). */
    void bytes16(const void *src, size_t len) {
        if (len > 65535) {
            overflow = true;
            return;
        }
        u16((uint16_t)len);
        put(src, len);
    }
    /* True when every put fitted. */
    bool ok() const { return !overflow; }
};

static inline byte_reader byte_reader_over(const uint8_t *p, size_t len) { return byte_reader{p, len}; }
static inline byte_writer byte_writer_over(uint8_t *buf, size_t cap) { return byte_writer{buf, cap, 0, false}; }
