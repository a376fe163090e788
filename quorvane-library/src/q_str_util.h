/* Plain C-string utilities beside Q_STR: searching and trimming, line
 * reading, numeric parsing with full error reporting, index walking for
 * hand-written parsers, bounded copies up to a delimiter, split and join,
 * substitution, masking, a {{key}} template filler, percent-encoding and
 * UTF-8 validation. No shared state: safe on distinct data from any thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "q_hash.h"
#include "q_str.h"

/* Largest text q_str_url_encode takes: 3 * length + 1 must fit a size_t. */
#define Q_STR_URL_ENCODE_MAX ((size_t)6148914691236517204ULL)
/* Longest key the template filler looks up. */
#define Q_STR_TEMPLATE_KEY_MAX 255

/* First position of needle in haystack ignoring ASCII/locale case. An empty
 * needle matches at the start of a non-empty haystack; an empty haystack
 * gives NULL. NULL for NULL arguments (assertion logged). glibc has its own
 * strcasestr: this is the library's. */
char *q_strcasestr(const char *s1, const char *s2);

/* Skips leading white space and cuts trailing white space by writing a zero
 * into s (the first kept character is never cut). NULL for NULL. */
char *trim_nocopy(char *s);
/* New heap copy of s trimmed (caller frees); NULL for NULL or no memory. */
char *trim(const char *s);

/* fgets with a size_t size; NULL at end of input, for NULL arguments or a
 * size above 2147483646 (logged). */
char *qfgets(char *buffer, size_t size, FILE *stream);

/* Parse s[start, end) (a bounded copy; never reads beyond end). TRUE with
 * the value stored, FALSE with the value untouched and an ERR line. The int
 * form refuses trailing characters (a line feed excepted); the long and
 * 64-bit forms accept them. end < start: FALSE without a message. */
[[nodiscard]] int str_to_int_ex(const char *s, size_t start, size_t end, int *n, int base);
/* The long is 32-bit: values outside int32 are range errors. */
[[nodiscard]] int str_to_long_ex(const char *s, size_t start, size_t end, int32_t *n, int base);
[[nodiscard]] int str_to_long_long_ex(const char *s, size_t start, size_t end, int64_t *n, int base);
/* The same over the whole C text; FALSE without a message for NULL. */
[[nodiscard]] int str_to_int(const char *s, int *n, int base);
[[nodiscard]] int str_to_long(const char *s, int32_t *n, int base);
[[nodiscard]] int str_to_long_long(const char *s, int64_t *n, int base);
/* As str_to_int_ex, but the conversion messages go into *infos (created or
 * replaced; may be NULL to drop them) instead of the log. */
[[nodiscard]] int str_to_int_nolog(const char *s, size_t start, size_t end, int *n, int base, Q_STR **infos);

/* Walk *it by step (not 0) while string[*it] is c (any white space when c is
 * a blank); the terminator is never passed. TRUE when the index ends on a
 * character that stops the walk; FALSE when it moved beyond the terminator,
 * started beyond the text, or (backwards) reached 0 on a skipped
 * character. NULL string: FALSE (assertion). */
int skipw(const char *string, char c, size_t *it, int step);
/* Walk *it by step (not 0) while string[*it] is not c (not white space when
 * c is a blank). TRUE when the index ends on c; FALSE otherwise. */
int skipu(const char *string, char c, size_t *it, int step);

/* Upper- / lower-cased copy of string into dest (room for strlen + 1).
 * FALSE for NULL arguments. */
int strup(const char *string, char *dest);
int strlo(const char *string, char *dest);

/* Copies from[*it..] into to (size >= 1) until delim, the terminator or
 * size characters; TRUE when the delimiter was reached (index left on it);
 * FALSE when the text ended first or to was too small (to always ends with
 * a zero byte). FALSE for NULL arguments or size 0. */
int strcpy_u(const char *from, char *to, size_t to_size, char delim, size_t *it);

/* Splits str at every delim (not empty); empty pieces are kept only when
 * keep_empty is 1. A NULL-terminated heap array of heap strings, freed with
 * free_split_result; NULL for NULL/empty arguments or no memory. */
char **split(const char *str, const char *delim, int keep_empty);
/* Entries of a split result; -1 for NULL or no entry. */
int split_count(char **split_result);
/* Frees the entries and the array and sets *tab to NULL; FALSE when already
 * NULL. */
int free_split_result(char ***tab);
/* New text of the entries joined with delim (NULL: nothing between them);
 * NULL for a NULL array, a length overflow or no memory. Caller frees. */
char *join(char **splitresult, const char *delim);

/* New text with every non-overlapping pattern replaced (caller frees). A
 * NULL/empty pattern or NULL replacement gives a copy; NULL for a NULL text,
 * a result too large for size_t or no memory. */
char *str_replace(const char *string, const char *pattern, const char *replace_str);

/* Replaces, in the first len bytes of string, every byte among the first
 * mask_len bytes of mask (which also ends at a zero byte) by replacement.
 * FALSE for NULL string or mask. */
int str_sanitize_ex(char *string, size_t len, const char *mask, size_t mask_len, char replacement);
int str_sanitize(char *string, const char *mask, char replacement);

/* New Q_STR of template with every {{key}} (key <= 255 bytes, up to the
 * first "}}") replaced by its string value in table; unknown keys and a
 * NULL table keep "{{key}}". Values are copied as data, never as formats.
 * NULL for a NULL template or no memory. */
Q_STR *str_template_fill(const char *template_text, HASH_TABLE *table);

/* New Q_STR of str percent-encoded (RFC 3986 unreserved bytes kept, others
 * "%XX" upper-case); "" for "". NULL for NULL, a text longer than
 * Q_STR_URL_ENCODE_MAX or no memory. */
Q_STR *q_str_url_encode(const char *str);
/* The same over len bytes (zero bytes encoded too); NULL for NULL with
 * len > 0, a len above Q_STR_URL_ENCODE_MAX or no memory. */
Q_STR *q_str_url_encode_n(const char *str, size_t len);
/* TRUE for the RFC 3986 unreserved bytes (A-Z a-z 0-9 - . _ ~). */
int q_str_url_unreserved(unsigned char c);
/* Decodes "%XX" and "+" (a space) from the C text src into dst (room for
 * strlen(src) + 1 bytes); a "%" without two hex digits stays. Returns the
 * decoded length (dst is zero-terminated; it may hold zero bytes). */
size_t q_str_url_decode_to(const char *src, char *dst);

/* TRUE when bytes[0..len) is well-formed UTF-8 (RFC 3629: no overlongs,
 * surrogates or values above U+10FFFF); TRUE for NULL with len 0, FALSE
 * for NULL with len > 0. */
int utf8_validate(const void *bytes, size_t len);
