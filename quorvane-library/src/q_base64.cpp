/* Standard base64 and locale-independent ASCII letter classes. */
#include "q_base64.h"

#include <string.h>

static constexpr char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#include <array>

/* 6-bit value of each alphabet character, 64 for every other byte. */
static constexpr std::array<unsigned char, 256> make_b64_values() {
    // 64 lies just outside the six-bit range, so "value below 64" doubles as the test for an
    // alphabet character.
    std::array<unsigned char, 256> t{};
    for (auto &v : t)
        v = 64;
    for (int i = 0; i < 64; i++)
        t[(unsigned char)B64_ALPHABET[i]] = (unsigned char)i;
    return t;
}
static constexpr std::array<unsigned char, 256> B64_VALUE = make_b64_values();

/* "A".."Z" and "a".."z" only, whatever the locale. */
static constexpr std::array<unsigned char, 256> make_range_table(unsigned char first, unsigned char last) {
    std::array<unsigned char, 256> t{};
    // c is an int so that the loop also ends for last = 255, where an unsigned char would wrap to
    // 0.
    for (int c = first; c <= last; c++)
        t[c] = 1;
    return t;
}
static constexpr std::array<unsigned char, 256> ASCII_UPPER = make_range_table('A', 'Z');
static constexpr std::array<unsigned char, 256> ASCII_LOWER = make_range_table('a', 'z');

int ascii_is_upper(unsigned char c) { return ASCII_UPPER[c]; }
int ascii_is_lower(unsigned char c) { return ASCII_LOWER[c]; }
int ascii_is_alpha(unsigned char c) { return ASCII_UPPER[c] | ASCII_LOWER[c]; }
// The two cases lie 32 apart in ASCII ('A' is 65, 'a' is 97); bytes that are not lower-case
// letters come back unchanged.
unsigned char ascii_to_upper(unsigned char c) { return ASCII_LOWER[c] ? (unsigned char)(c - 32) : c; }
unsigned char ascii_to_lower(unsigned char c) { return ASCII_UPPER[c] ? (unsigned char)(c + 32) : c; }

// Three bytes, or a started group of three, take four characters: 4 bytes give (4 + 2) / 3 = 2
// groups, so 8 characters and the terminator make 9.
size_t q_base64_encode_len(const Q_STR *string) {
    q_assert(string, return 0);
    return ((string->written + 2) / 3) * 4 + 1;
}

Q_STR *q_base64_encode(const Q_STR *input) {
    q_assert(input, return NULL);
    const unsigned char *in = (const unsigned char *)input->data;
    // A string without data counts as empty and yields an empty result rather than NULL.
    size_t len = input->data ? input->written : 0;
    Q_STR *encoded = new_qstr(((len + 2) / 3) * 4 + 2);
    q_assert(encoded, return NULL);

    char *p = encoded->data;
    size_t i = 0;
    // Written as i + 2 < len because len - 2 would wrap for a length below 2.
    for (; i + 2 < len; i += 3) {
        *p++ = B64_ALPHABET[in[i] >> 2];
        *p++ = B64_ALPHABET[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        *p++ = B64_ALPHABET[((in[i + 1] & 0x0F) << 2) | (in[i + 2] >> 6)];
        *p++ = B64_ALPHABET[in[i + 2] & 0x3F];
    }
    // One byte left over fills six bits of the first character and two of the second, the rest
    // being zero bits: "A" is 65, giving indexes 16 and 16, so "QQ==".
    if (len - i == 1) {
        *p++ = B64_ALPHABET[in[i] >> 2];
        *p++ = B64_ALPHABET[(in[i] & 0x03) << 4];
        *p++ = '=';
        *p++ = '=';
    } else if (len - i == 2) {
        *p++ = B64_ALPHABET[in[i] >> 2];
        *p++ = B64_ALPHABET[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        *p++ = B64_ALPHABET[(in[i + 1] & 0x0F) << 2];
        *p++ = '=';
    }
    *p = '\0';
    encoded->written = (size_t)(p - encoded->data);
    return encoded;
}

/* Length of the leading run of alphabet characters. The run may end at the
 * terminator at index written (unpadded text); only a string whose run
 * would go past its buffer has no detectable end. Returns FALSE then. */
static int b64_run_length(const Q_STR *s, size_t *run) {
    const unsigned char *d = (const unsigned char *)s->data;
    size_t n = 0;
    while (n < s->written && B64_VALUE[d[n]] < 64)
        n++;
    // The order of the tests matters: d[n] at index written is read only once length has shown
    // that it lies inside the buffer. An alphabet character there means the text runs on past
    // written.
    if (n == s->written && (s->written >= s->length || B64_VALUE[d[n]] < 64)) return FALSE;
    *run = n;
    return TRUE;
}

// The result rounds up, so a run of 3 characters gives 3 although 2 bytes come out. An empty run
// gives 0, just as a failure does.
size_t q_base64_decode_len(const Q_STR *bufcoded) {
    q_assert(bufcoded, return 0);
    q_assert(bufcoded->data, return 0);
    size_t n = 0;
    if (!b64_run_length(bufcoded, &n)) {
        q_log(LOG_ERR, "could not detect end of encoded string for Q_STR %p", (const void *)bufcoded);
        return 0;
    }
    return ((n + 3) / 4) * 3;
}

Q_STR *q_base64_decode(const Q_STR *bufcoded) {
    q_assert(bufcoded, return NULL);
    q_assert(bufcoded->data, return NULL);
    size_t n = 0;
    if (!b64_run_length(bufcoded, &n)) {
        q_log(LOG_ERR, "could not detect end of bufcoded string for Q_STR %p", (const void *)bufcoded);
        return NULL;
    }
    // One byte more than the bound, for the terminator written at the end.
    Q_STR *bufplain = new_qstr(((n + 3) / 4) * 3 + 1);
    q_assert(bufplain, return NULL);

    const unsigned char *in = (const unsigned char *)bufcoded->data;
    unsigned char *out = (unsigned char *)bufplain->data;
    size_t o = 0, i = 0;
    for (; i + 3 < n; i += 4) {
        unsigned v = ((unsigned)B64_VALUE[in[i]] << 18) | ((unsigned)B64_VALUE[in[i + 1]] << 12) |
                     ((unsigned)B64_VALUE[in[i + 2]] << 6) | B64_VALUE[in[i + 3]];
        out[o++] = (unsigned char)(v >> 16);
        out[o++] = (unsigned char)(v >> 8);
        out[o++] = (unsigned char)v;
    }
    size_t rest = n - i;
    // Two leftover characters carry 12 bits and give one byte, three carry 18 and give two: "QUI"
    // becomes 65 and 66, "AB". A single leftover has only six bits, too few for a byte, and is
    // dropped.
    if (rest >= 2) {
        unsigned v = ((unsigned)B64_VALUE[in[i]] << 18) | ((unsigned)B64_VALUE[in[i + 1]] << 12);
        if (rest == 3) v |= (unsigned)B64_VALUE[in[i + 2]] << 6;
        out[o++] = (unsigned char)(v >> 16);
        if (rest == 3) out[o++] = (unsigned char)(v >> 8);
    }
    // The terminator is not counted in written; decoded data may hold zero bytes itself, so its
    // length comes from written.
    out[o] = 0;
    bufplain->written = o;
    return bufplain;
}
