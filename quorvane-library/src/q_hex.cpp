/* Lowercase hexadecimal encoding and decoding. */
#include "q_hex.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

// Converts between raw bytes and hexadecimal text. Both encoders check the length and then share
// hex_write, one filling a new string and the other the caller's buffer. The decoders share
// q_hex_digit, which takes either letter case: q_hex_decode allocates its result and skips white
// space, while q_hex_decode_to fills a buffer of known size and accepts digits only.
static const char HEX_DIGITS[] = "0123456789abcdef";

int q_hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static void hex_write(char *out, const unsigned char *in, size_t len) {
    for (size_t i = 0; i < len; i++) {
        // The high half of the byte comes first: 0x3A gives '3' and then 'a'.
        out[2 * i] = HEX_DIGITS[in[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[in[i] & 0x0F];
    }
    out[2 * len] = '\0';
}

Q_STR *q_hex_encode(const void *bytes, size_t len) {
    if (!bytes && len) {
        q_log(LOG_ERR, "q_hex_encode: NULL data with len %zu", len);
        return NULL;
    }
    // True when the top bit of len is set. Below that, 2 * len + 1 is at most SIZE_MAX, so the
    // size passed on cannot wrap.
    if (len & ~(SIZE_MAX >> 1)) {
        q_log(LOG_ERR, "q_hex_encode: input length %zu too large", len);
        return NULL;
    }
    Q_STR *out = new_qstr(2 * len + 1);
    q_assert(out, return NULL);
    hex_write(out->data, (const unsigned char *)bytes, len);
    out->written = 2 * len;
    return out;
}

size_t q_hex_encode_to(char *out, size_t out_size, const void *bytes, size_t len) {
    q_assert(out, return 0);
    if (!bytes && len) {
        q_log(LOG_ERR, "q_hex_encode_to: NULL data with len %zu", len);
        return 0;
    }
    if (len & ~(SIZE_MAX >> 1)) {
        q_log(LOG_ERR, "q_hex_encode_to: input length %zu too large", len);
        return 0;
    }
    if (out_size < 2 * len + 1) {
        q_log(LOG_ERR, "q_hex_encode_to: buffer %zu too small for %zu bytes", out_size, len);
        return 0;
    }
    hex_write(out, (const unsigned char *)bytes, len);
    return 2 * len;
}

unsigned char *q_hex_decode(const char *hex, size_t *len) {
    if (len) *len = 0;
    q_assert(hex, return NULL);

    // The first pass validates and counts, so the second needs no error path and nothing has to be
    // freed on bad input.
    size_t digits = 0;
    for (size_t i = 0; hex[i]; i++) {
        unsigned char c = (unsigned char)hex[i];
        if (isspace(c)) continue;
        if (q_hex_digit(c) < 0) {
            q_log(LOG_ERR, "q_hex_decode: invalid hex character 0x%02x at offset %zu", c, i);
            return NULL;
        }
        digits++;
    }
    if (digits % 2) {
        q_log(LOG_ERR, "q_hex_decode: odd hex digit count %zu", digits);
        return NULL;
    }

    unsigned char *buf = NULL;
    // The extra byte holds the final zero and keeps the request above zero for an empty text.
    q_calloc(buf, unsigned char, digits / 2 + 1);
    q_assert(buf, return NULL);

    size_t n = 0;
    // Holds the first digit of a pair until the second arrives; -1 means none is waiting. It
    // survives skipped white space, so "4 1" decodes to 0x41.
    int high = -1;
    for (size_t i = 0; hex[i]; i++) {
        unsigned char c = (unsigned char)hex[i];
        if (isspace(c)) continue;
        int v = q_hex_digit(c);
        if (high < 0) {
            high = v;
        } else {
            buf[n++] = (unsigned char)((high << 4) | v);
            high = -1;
        }
    }
    buf[n] = 0;
    if (len) *len = n;
    return buf;
}

int q_hex_decode_to(unsigned char *out, size_t out_size, const char *hex, size_t n) {
    q_assert(out, return FALSE);
    q_assert(hex, return FALSE);
    if (out_size < n) {
        q_log(LOG_ERR, "q_hex_decode_to: buffer %zu too small for %zu bytes", out_size, n);
        return FALSE;
    }
    // Characters after the first 2 * n are not looked at. On failure, the bytes decoded so far
    // stay in out.
    for (size_t i = 0; i < n; i++) {
        /* A zero terminator is not a digit, so a short text stops here too. */
        int hi = q_hex_digit((unsigned char)hex[2 * i]);
        if (hi < 0) return FALSE;
        int lo = q_hex_digit((unsigned char)hex[2 * i + 1]);
        if (lo < 0) return FALSE;
        out[i] = (unsigned char)((hi << 4) | lo);
    }
    return TRUE;
}
