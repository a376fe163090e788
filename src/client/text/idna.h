/* Hosts in their ASCII form, for showing where a link goes: a label that
 * holds a letter outside ASCII is written "xn--" and its punycode (the
 * encoding of RFC 3492), so that a look-alike letter (a Cyrillic "a" in
 * "paypal") or an invisible mark shows instead of passing for ASCII.
 *
 * Only for display: no Unicode normalisation or case mapping is applied to
 * the non-ASCII letters (ASCII letters are lowered), so an address that a
 * browser maps first may show another "xn--" form than it would use; it is
 * never shown as plain ASCII. Pure functions writing into caller buffers,
 * thread-safe. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Enough for the ASCII form of any host a parsed address holds. */
#define IDNA_HOST_ASCII_SIZE 1024

enum {
    IDNA_OK = 0,
    IDNA_ERR_ARG = -1,   /* NULL input or output, or an output size of 0 */
    IDNA_ERR_INPUT = -2, /* not UTF-8, or a code point no encoding has */
    IDNA_ERR_SPACE = -3, /* the result does not fit the output */
};

/* The punycode of count code points (basic ones first, in their case, then
 * "-" when there were any, then the encoded rest in lower-case digits),
 * NUL-terminated in out. IDNA_OK with the length in *length (length may
 * be NULL); any other code leaves out empty (when it exists) and *length
 * 0. A surrogate or a value above U+10FFFF is IDNA_ERR_INPUT. */
[[nodiscard]] int punycode_encode(const uint32_t *input, size_t count, char *out, size_t size, size_t *length);

/* host (UTF-8) with its labels split at "." and at the ideographic and
 * full-width full stops (U+3002, U+FF0E, U+FF61), each written back with
 * ASCII letters lowered, and a label holding anything beyond ASCII as
 * "xn--" and its punycode; labels joined by ".". IDNA_OK, or a code with
 * out emptied (when it exists). */
[[nodiscard]] int idna_host_ascii(const char *host, char *out, size_t size);

/* The message of a code of this module (never NULL). */
const char *idna_text(int code);
