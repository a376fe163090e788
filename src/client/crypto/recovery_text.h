/* The recovery key as text and the short reset codes, in Crockford's base32
 * ("0123456789ABCDEFGHJKMNPQRSTVWXYZ", most significant bit first), grouped
 * by four with "-". The recovery key text carries a 3-byte check value.
 * Parsing ignores case, reads I/L as 1 and O as 0, and skips spaces, tabs,
 * line breaks and hyphens. Texts and work buffers are secrets: they are
 * wiped here, and callers wipe the texts they hold. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#define RECOVERY_TEXT_SYMBOLS 56
#define RECOVERY_TEXT_LENGTH 69 /* 14 groups of 4 and 13 hyphens */
#define RECOVERY_TEXT_SIZE 70
#define SHORT_CODE_BYTES 10
#define SHORT_CODE_SYMBOLS 16
#define SHORT_CODE_LENGTH 19
#define SHORT_CODE_SIZE 20

/* The symbol's value 0..31, or -1. */
int crockford_value(char c);

/* 0; -1 for a missing argument or when the check value cannot be made. */
int recovery_key_format(const uint8_t key[32], char out[RECOVERY_TEXT_SIZE]);
/* 0; -1 malformed; -2 the check value does not match. */
[[nodiscard]] int recovery_key_parse(const char *text, uint8_t key[32]);

int short_code_generate(uint8_t out[SHORT_CODE_BYTES]);
int short_code_format(const uint8_t code[SHORT_CODE_BYTES], char out[SHORT_CODE_SIZE]);
[[nodiscard]] int short_code_parse(const char *text, uint8_t out[SHORT_CODE_BYTES]);
/* The first 32 bytes of BLAKE2b-512 of the 10 bytes. */
int short_code_hash(const uint8_t code[SHORT_CODE_BYTES], uint8_t out[32]);
