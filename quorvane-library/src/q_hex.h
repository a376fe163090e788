/* Lowercase hexadecimal encoding and a white-space tolerant decoder. */
#pragma once

#include <stddef.h>

#include "q_str.h"

/* Value of one hexadecimal digit (either case): 0 to 15, or -1 for any
 * other byte (NUL included). */
int q_hex_digit(unsigned char c);

/* New Q_STR of 2 * len lowercase digits (NULL bytes with len 0 give ""), or NULL. */
Q_STR *q_hex_encode(const void *bytes, size_t len);

/* Writes 2 * len digits and a zero byte into out (out_size >= 2 * len + 1);
 * returns the number of digits written, or 0 on failure. */
size_t q_hex_encode_to(char *out, size_t out_size, const void *bytes, size_t len);

/* Decodes a zero-terminated hex text, skipping white space anywhere (even
 * inside a pair). Returns a new buffer of the bytes plus one zero byte (the
 * caller frees it) and sets *len (when given) to the byte count; NULL on error. */
unsigned char *q_hex_decode(const char *hex, size_t *len);

/* Decodes exactly n bytes from the first 2 * n characters of hex (no white
 * space). TRUE on success, FALSE otherwise. */
[[nodiscard]] int q_hex_decode_to(unsigned char *out, size_t out_size, const char *hex, size_t n);
