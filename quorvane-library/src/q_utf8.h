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

/* Grapheme clusters: what a reader takes for one character, which a cut
 * must never split. A cluster is one code point followed by what joins it:
 * combining marks and other extenders of the common scripts (accents,
 * Indic, Thai and Arabic marks, variation selectors, the keycap mark),
 * emoji skin-tone modifiers and tag characters, and a zero-width joiner
 * with the pictograph after it (so a family or "woman technologist" is
 * one); two regional indicators make one flag; CR LF is one. An invalid
 * byte is a cluster of its own.
 *
 * q_utf8_grapheme_end: the end of the cluster that starts at at (at is
 * first clamped to len); len when at is len; 0 for a NULL s. */
size_t q_utf8_grapheme_end(const void *s, size_t len, size_t at);
/* The longest prefix of s (len bytes) of at most max bytes that ends at
 * the end of a cluster: len when len <= max, 0 when the first cluster
 * alone is longer than max or s is NULL. */
size_t q_utf8_cut_graphemes(const void *s, size_t len, size_t max);

/* Word motion over the len bytes of s, as Ctrl+Left / Ctrl+Right and the
 * word deletions go. A word is a run of letters and digits (any character
 * beyond ASCII counts as one) or a run of ASCII punctuation; spaces, tabs
 * and newlines only separate words. q_utf8_word_left returns the start of
 * the word at or before at, spaces before at skipped; q_utf8_word_right
 * the end of the word at or after at, spaces after at skipped. Both return
 * a character boundary within 0..len (at is first clamped to len); a NULL
 * s gives 0. */
size_t q_utf8_word_left(const char *s, size_t len, size_t at);
size_t q_utf8_word_right(const char *s, size_t len, size_t at);
