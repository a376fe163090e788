/* Bounded reader over a plaintext: every take checks what is left. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "wire_codec.h"

struct store_reader {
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
