/* Password suggestion: words of four letters, consonant, vowel, consonant,
 * vowel, made of two different syllables, joined by '-'. Seven of them make
 * the 34-character password the sign-in card offers when an account is
 * created. Words come uniformly from the 4,830 words of that space less a
 * blocklist of 34 words that must never appear, drawn from the platform's
 * cryptographic random source (replaceable for tests). User-interface
 * thread only. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* 70 syllables, each followed by one of the 69 others. */
#define PWGEN_WORD_SPACE 4830
#define PWGEN_BLOCKED_COUNT 34
/* Words a suggestion draws from: PWGEN_WORD_SPACE less the blocklist. */
#define PWGEN_WORD_COUNT 4796
/* Letters of a word. */
#define PWGEN_WORD_LEN 4
/* The sign-in card's suggestion: seven words, 34 characters and a NUL. */
#define PWGEN_SUGGEST_WORDS 7
#define PWGEN_SUGGEST_SIZE 35

enum {
    PWGEN_OK = 0,
    PWGEN_FAILED = -1, /* refused argument, or the random source failed */
};

/* A random source: fills len bytes of buf; nonzero on success, 0 when it
 * failed. user is what was given with it. */
typedef int (*pwgen_random_fn)(void *buf, size_t len, void *user);
/* Makes fn the random source of pwgen_suggest; NULL restores the platform's
 * cryptographic source. */
void pwgen_set_random(pwgen_random_fn fn, void *user);

/* Nonzero when the first four characters of word are on the blocklist;
 * 0 for NULL. */
int pwgen_is_blocked(const char *word);
/* How many blocklisted words have a word index below bound. */
int pwgen_blocked_below(int bound);
/* The allowed words: PWGEN_WORD_COUNT. */
int pwgen_word_count(void);
/* The n-th allowed word in word-index order into out (four letters and a
 * NUL): PWGEN_OK, or PWGEN_FAILED for a NULL out or n outside
 * 0 .. pwgen_word_count() - 1 (out untouched). */
int pwgen_word_at(int n, char out[PWGEN_WORD_LEN + 1]);
/* count uniformly drawn words joined by '-', NUL-terminated, into out:
 * PWGEN_OK, or PWGEN_FAILED for a NULL out, a count of 0 or less, an
 * out_size below count x 5, or when the random source fails (the whole of
 * out, out_size bytes, is then wiped). The random bytes are wiped after
 * use. */
[[nodiscard]] int pwgen_suggest(int count, char *out, size_t out_size);
