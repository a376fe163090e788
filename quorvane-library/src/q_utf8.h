/* Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
 * The one place every text rule, codec and name check decodes UTF-8. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Decodes the sequence at s (len bytes available). Returns its byte length
 * (1..4) and stores the code point, or returns -1 for an invalid, overlong,
 * surrogate, out-of-range or cut-short sequence. */
[[nodiscard]] int q_utf8_decode(const unsigned char *s, size_t len, uint32_t *cp);

/* TRUE when all len bytes are strict UTF-8. */
int q_utf8_valid(const void *s, size_t len);

/* Writes cp as UTF-8 into out (4 bytes of room); returns 1..4, or 0 for a
 * surrogate or a value above U+10FFFF. */
int q_utf8_encode(uint32_t cp, unsigned char *out);

/* The longest prefix of s (len bytes) that is at most max bytes and does not
 * end inside a multi-byte sequence. Invalid bytes count as one byte each. */
size_t q_utf8_cut(const void *s, size_t len, size_t max);
