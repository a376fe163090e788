/* Password suggestion over the word space consonant-vowel-consonant-vowel.
 *
 * A syllable is a consonant and a vowel, s = consonant x 5 + vowel (0..69);
 * a word is two different syllables, w = s1 x 69 + r where r is s2, less
 * one when s2 > s1 (the second syllable skips the first). Words are counted
 * in that order, the blocklisted ones left out. */
#include "pwgen.h"

#include <openssl/crypto.h>
#include <string.h>

#include "q_platform_random.h"

namespace {

constexpr char consonants[] = "bdfgklmnprstvz";
constexpr char vowels[] = "aeiou";
constexpr int consonant_count = sizeof consonants - 1;
constexpr int vowel_count = sizeof vowels - 1;
constexpr int syllable_count = consonant_count * vowel_count;
static_assert(syllable_count * (syllable_count - 1) == PWGEN_WORD_SPACE);

/* Words the generator must never produce: slurs, sexual and scatological
 * words and insults in several languages that the syllables can spell. In
 * ascending byte order (binary search); each is a word of the space. */
constexpr const char *blocklist[PWGEN_BLOCKED_COUNT] = {
    "baka", "bite", "buta", "dago", "dike", "dupa", "figa", "foda", "fode", "gore", "guro", "kike",
    "kupa", "kuso", "loli", "mofo", "nabo", "nazi", "paki", "pede", "pedo", "pene", "pito", "pube",
    "pula", "puta", "pute", "puto", "rabo", "rape", "sida", "suka", "teta", "tita",
};

/* A source that fails this often in a row is taken for broken rather than
 * unlucky: with a real source one rejection has a chance below 2^-19. */
constexpr int max_draws_per_word = 64;

int platform_random(void *buf, size_t len, void *) { return q_platform_random_bytes(buf, len); }

pwgen_random_fn random_fn = platform_random;
void *random_user = nullptr;

int letter_index(const char *set, char c) {
    const char *p = c ? strchr(set, c) : nullptr;
    return p ? (int)(p - set) : -1;
}

/* The syllable spelled at word[0..1], or -1. */
int syllable_of(const char *word) {
    int c = letter_index(consonants, word[0]);
    int v = letter_index(vowels, word[1]);
    return c < 0 || v < 0 ? -1 : c * vowel_count + v;
}

/* The index of a four-letter word, or -1 when it is no word of the space. */
int word_index(const char *word) {
    int s1 = syllable_of(word);
    int s2 = syllable_of(word + 2);
    if (s1 < 0 || s2 < 0 || s1 == s2 || word[4] != 0) return -1;
    return s1 * (syllable_count - 1) + (s2 < s1 ? s2 : s2 - 1);
}

void spell(int index, char out[PWGEN_WORD_LEN + 1]) {
    int s1 = index / (syllable_count - 1);
    int r = index % (syllable_count - 1);
    int s2 = r >= s1 ? r + 1 : r;
    out[0] = consonants[s1 / vowel_count];
    out[1] = vowels[s1 % vowel_count];
    out[2] = consonants[s2 / vowel_count];
    out[3] = vowels[s2 % vowel_count];
    out[4] = 0;
}

/* One uniform index below n, or -1 when the source fails. */
int draw_below(uint32_t n) {
    const uint32_t bound = UINT32_MAX - UINT32_MAX % n;
    for (int attempt = 0; attempt < max_draws_per_word; attempt++) {
        unsigned char b[4];
        int ok = random_fn(b, sizeof b, random_user);
        uint32_t c = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
        OPENSSL_cleanse(b, sizeof b);
        if (!ok) return -1;
        if (c < bound) return (int)(c % n);
    }
    return -1;
}

}  // namespace

void pwgen_set_random(pwgen_random_fn fn, void *user) {
    random_fn = fn ? fn : platform_random;
    random_user = fn ? user : nullptr;
}

int pwgen_is_blocked(const char *word) {
    if (!word) return 0;
    size_t lo = 0, hi = PWGEN_BLOCKED_COUNT;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int cmp = strncmp(word, blocklist[mid], PWGEN_WORD_LEN);
        if (cmp == 0) return 1;
        if (cmp < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return 0;
}

int pwgen_blocked_below(int bound) {
    int n = 0;
    for (const char *word : blocklist) {
        int index = word_index(word);
        if (index >= 0 && index < bound) n++;
    }
    return n;
}

int pwgen_word_count(void) { return PWGEN_WORD_SPACE - pwgen_blocked_below(PWGEN_WORD_SPACE); }

int pwgen_word_at(int n, char out[PWGEN_WORD_LEN + 1]) {
    if (!out || n < 0 || n >= pwgen_word_count()) return PWGEN_FAILED;
    /* Skip the blocked indexes at or below the candidate until none is left
     * uncounted. */
    int i = n;
    for (int skipped = pwgen_blocked_below(i + 1); i < n + skipped; skipped = pwgen_blocked_below(i + 1))
        i = n + skipped;
    char word[PWGEN_WORD_LEN + 1];
    for (; i < PWGEN_WORD_SPACE; i++) {
        spell(i, word);
        if (!pwgen_is_blocked(word)) {
            memcpy(out, word, sizeof word);
            return PWGEN_OK;
        }
    }
    return PWGEN_FAILED;
}

int pwgen_suggest(int count, char *out, size_t out_size) {
    if (!out || count <= 0 || out_size / 5 < (size_t)count) return PWGEN_FAILED;
    const int allowed = pwgen_word_count();
    if (allowed <= 0) return PWGEN_FAILED;
    size_t pos = 0;
    for (int w = 0; w < count; w++) {
        int index = draw_below((uint32_t)allowed);
        if (index < 0 || pwgen_word_at(index, out + pos + (w > 0)) != PWGEN_OK) {
            OPENSSL_cleanse(out, out_size);
            return PWGEN_FAILED;
        }
        if (w > 0) out[pos++] = '-';
        pos += PWGEN_WORD_LEN;
    }
    out[pos] = 0;
    return PWGEN_OK;
}
