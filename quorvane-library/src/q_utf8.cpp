#include "q_utf8.h"

#include "q_log.h"

int q_utf8_decode(const unsigned char *s, size_t len, uint32_t *cp) {
    if (!s || len == 0) return -1;
    unsigned char c = s[0];
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    int n;
    uint32_t v, min;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (len < (size_t)n) return -1;
    for (int i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) return -1;
        v = (v << 6) | (s[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return -1;
    if (cp) *cp = v;
    return n;
}

int q_utf8_valid(const void *s, size_t len) {
    const unsigned char *p = (const unsigned char *)s;
    size_t i = 0;
    while (i < len) {
        int n = q_utf8_decode(p + i, len - i, nullptr);
        if (n < 0) return FALSE;
        i += (size_t)n;
    }
    return TRUE;
}

int q_utf8_encode(uint32_t cp, unsigned char *out) {
    if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (unsigned char)(0xC0 | (cp >> 6));
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp < 0x10000) {
        out[0] = (unsigned char)(0xE0 | (cp >> 12));
        out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp > 0x10FFFF) return 0;
    out[0] = (unsigned char)(0xF0 | (cp >> 18));
    out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (unsigned char)(0x80 | (cp & 0x3F));
    return 4;
}

size_t q_utf8_cut(const void *s, size_t len, size_t max) {
    const unsigned char *p = (const unsigned char *)s;
    if (len <= max) return len;
    size_t i = 0;
    while (i < len) {
        int n = q_utf8_decode(p + i, len - i, nullptr);
        size_t step = n > 0 ? (size_t)n : 1;
        if (i + step > max) break;
        i += step;
    }
    return i;
}

namespace {

/* 0 a space, 1 a letter or digit (every non-ASCII byte), 2 ASCII
 * punctuation. */
int word_class(unsigned char b) {
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') return 0;
    if (b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_') return 1;
    return 2;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

size_t q_utf8_word_left(const char *s, size_t len, size_t at) {
    if (!s) return 0;
    const unsigned char *u = (const unsigned char *)s;
    size_t i = at < len ? at : len;
    while (i > 0 && word_class(u[i - 1]) == 0)
        i--;
    if (i == 0) return 0;
    int cls = word_class(u[i - 1]);
    while (i > 0 && word_class(u[i - 1]) == cls)
        i--;
    /* Non-ASCII bytes are all of one class: i cannot stop inside a
     * character, but a text cut mid-character could start with a stray
     * continuation byte. */
    while (i > 0 && i < len && continuation(u[i]))
        i--;
    return i;
}

size_t q_utf8_word_right(const char *s, size_t len, size_t at) {
    if (!s) return 0;
    const unsigned char *u = (const unsigned char *)s;
    size_t i = at < len ? at : len;
    while (i < len && word_class(u[i]) == 0)
        i++;
    if (i == len) return len;
    int cls = word_class(u[i]);
    while (i < len && word_class(u[i]) == cls)
        i++;
    return i;
}
