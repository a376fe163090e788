/*
 * Decodes, checks, encodes and cuts UTF-8 on plain byte buffers, with no allocation and no shared
 * mutable state. q_utf8_decode holds the rules for what counts as well formed; validation, cutting
 * and cluster search step through text by the length it returns. Cluster search adds two sorted
 * range tables on top, searched by bisection, to decide which code points stay attached to the one
 * before. Word motion does not decode at all: it classes single bytes, which works because every
 * non-ASCII byte falls in one class.
 */
#include "q_utf8.h"

#include "q_log.h"

// cp may be NULL when only the length matters, and it is written only on success. For E2 82 AC the
// lead byte gives n = 3 and v = 2, and the two trailing bytes bring v to 0x20AC.
int q_utf8_decode(const unsigned char *s, size_t len, uint32_t *cp) {
    if (!s || len == 0) return -1;
    unsigned char c = s[0];
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    int n;
    uint32_t v, min;
    // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII;
    // 80..BF are continuation bytes and cannot start a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // Must come before the loop, which reads s[1] to s[n - 1] without looking at len again.
    if (len < (size_t)n) return -1;
    for (int i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) return -1;
        v = (v << 6) | (s[i] & 0x3F);
    }
    // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, below its min
    // of 0x800, and F4 90 80 80 gives 0x110000, above the last code point.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return -1;
    if (cp) *cp = v;
    return n;
}

// An empty input is valid, and s is not read in that case. The scan stops at the first bad
// sequence.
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

// The caller must provide the room, as out is not checked. When 0 is returned nothing has been
// written to out.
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
    // Has to precede the three-byte branch, whose range would otherwise take the surrogates in.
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

// Walks from the start, so s should begin at a character boundary. With "a" followed by a two-byte
// character and max 2, the second step would reach 3, so the result is 1.
size_t q_utf8_cut(const void *s, size_t len, size_t max) {
    const unsigned char *p = (const unsigned char *)s;
    if (len <= max) return len;
    size_t i = 0;
    while (i < len) {
        int n = q_utf8_decode(p + i, len - i, nullptr);
        // A bad byte still advances by one, which keeps the loop moving through damaged text.
        size_t step = n > 0 ? (size_t)n : 1;
        if (i + step > max) break;
        i += step;
    }
    return i;
}

namespace {

// Both ends are inclusive, so a single code point is written with lo equal to hi.
struct cp_range {
    uint32_t lo, hi;
};

/* Code points that join the one before them: combining marks of the
 * common scripts, spacing marks of the Indic and South-East Asian ones,
 * variation selectors, the keycap mark, emoji modifiers and tags. */
constexpr cp_range kExtend[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x074A},   {0x07A6, 0x07B0},   {0x07EB, 0x07F3},
    {0x0816, 0x082D}, {0x0859, 0x085B}, {0x08D3, 0x08E1}, {0x08E3, 0x0903},   {0x093A, 0x093C},   {0x093E, 0x094F},
    {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0983}, {0x09BC, 0x09BC},   {0x09BE, 0x09CD},   {0x09D7, 0x09D7},
    {0x09E2, 0x09E3}, {0x0A01, 0x0A03}, {0x0A3C, 0x0A51}, {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A83},
    {0x0ABC, 0x0ABC}, {0x0ABE, 0x0ACD}, {0x0AE2, 0x0AE3}, {0x0B01, 0x0B03},   {0x0B3C, 0x0B3C},   {0x0B3E, 0x0B57},
    {0x0B62, 0x0B63}, {0x0B82, 0x0B82}, {0x0BBE, 0x0BCD}, {0x0BD7, 0x0BD7},   {0x0C00, 0x0C04},   {0x0C3E, 0x0C56},
    {0x0C62, 0x0C63}, {0x0C81, 0x0C83}, {0x0CBC, 0x0CBC}, {0x0CBE, 0x0CD6},   {0x0CE2, 0x0CE3},   {0x0D00, 0x0D03},
    {0x0D3B, 0x0D3C}, {0x0D3E, 0x0D4D}, {0x0D57, 0x0D57}, {0x0D62, 0x0D63},   {0x0D81, 0x0D83},   {0x0DCA, 0x0DDF},
    {0x0DF2, 0x0DF3}, {0x0E31, 0x0E31}, {0x0E33, 0x0E3A}, {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB3, 0x0EBC},
    {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37},   {0x0F39, 0x0F39},   {0x0F3E, 0x0F3F},
    {0x0F71, 0x0F84}, {0x0F86, 0x0F87}, {0x0F8D, 0x0FBC}, {0x102B, 0x103E},   {0x1056, 0x1059},   {0x105E, 0x1060},
    {0x1062, 0x1064}, {0x1067, 0x106D}, {0x1071, 0x1074}, {0x1082, 0x108D},   {0x108F, 0x108F},   {0x109A, 0x109D},
    {0x135D, 0x135F}, {0x1712, 0x1714}, {0x17B4, 0x17D3}, {0x17DD, 0x17DD},   {0x180B, 0x180D},   {0x1AB0, 0x1AFF},
    {0x1B00, 0x1B04}, {0x1B34, 0x1B44}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C},   {0x20D0, 0x20FF},   {0x2CEF, 0x2CF1},
    {0x2D7F, 0x2D7F}, {0x2DE0, 0x2DFF}, {0x302A, 0x302F}, {0x3099, 0x309A},   {0xA66F, 0xA672},   {0xA674, 0xA67D},
    {0xA69E, 0xA69F}, {0xA6F0, 0xA6F1}, {0xA802, 0xA802}, {0xA806, 0xA806},   {0xA80B, 0xA80B},   {0xA823, 0xA827},
    {0xA880, 0xA881}, {0xA8B4, 0xA8C5}, {0xA8E0, 0xA8F1}, {0xA926, 0xA92D},   {0xA947, 0xA953},   {0xA980, 0xA983},
    {0xA9B3, 0xA9C0}, {0xAA29, 0xAA36}, {0xAAEB, 0xAAEF}, {0xABE3, 0xABEA},   {0xABEC, 0xABED},   {0xFB1E, 0xFB1E},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

/* Pictographs: what a zero-width joiner joins to the one before it. */
constexpr cp_range kPictographic[] = {
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C}, {0x2049, 0x2049}, {0x2122, 0x2122},   {0x2139, 0x2139},
    {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x231A, 0x231B}, {0x2328, 0x2328}, {0x23CF, 0x23CF},   {0x23E9, 0x23F3},
    {0x23F8, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25AB}, {0x25B6, 0x25B6}, {0x25C0, 0x25C0},   {0x25FB, 0x25FE},
    {0x2600, 0x27BF},   {0x2934, 0x2935},   {0x2B05, 0x2B07}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x3030, 0x3030},   {0x303D, 0x303D},   {0x3297, 0x3297}, {0x3299, 0x3299}, {0x1F000, 0x1F1E5}, {0x1F200, 0x1F3FA},
    {0x1F400, 0x1FAFF}, {0x1FC00, 0x1FFFD},
};

// Kept out of kExtend because the joiner needs a look at what follows it, which
// q_utf8_grapheme_end does itself.
constexpr uint32_t kZwj = 0x200D;

// Binary search over the half-open index range lo..hi. It needs the rows in ascending order
// without overlap; a row added out of order would make some look-ups miss.
bool in(const cp_range *table, size_t n, uint32_t cp) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (cp < table[mid].lo)
            hi = mid;
        else if (cp > table[mid].hi)
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

bool extends(uint32_t cp) { return in(kExtend, sizeof kExtend / sizeof kExtend[0], cp); }
bool pictographic(uint32_t cp) { return in(kPictographic, sizeof kPictographic / sizeof kPictographic[0], cp); }
// The 26 regional indicators, one for each letter A to Z. They are absent from both tables because
// they join only in pairs.
bool regional(uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

/* The code point at i (its length in *n), or false at the end or at an
 * invalid byte. */
bool next_cp(const unsigned char *p, size_t len, size_t i, uint32_t *cp, size_t *n) {
    if (i >= len) return false;
    const int k = q_utf8_decode(p + i, len - i, cp);
    if (k < 0) return false;
    *n = (size_t)k;
    return true;
}

/* 0 a space, 1 a letter or digit (every non-ASCII byte), 2 ASCII
 * punctuation. */
int word_class(unsigned char b) {
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') return 0;
    if (b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_') return 1;
    return 2;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Looks only forward, so at must itself be the start of a cluster: starting on the second half of
// a flag would pair that half with the next flag's first.
size_t q_utf8_grapheme_end(const void *s, size_t len, size_t at) {
    if (!s) return 0;
    const unsigned char *p = (const unsigned char *)s;
    if (at >= len) return len;
    uint32_t cp = 0, next = 0;
    size_t n = 0, m = 0;
    // Covers an invalid byte; the end of the text was already handled above. The result is past
    // at, so a caller looping over clusters makes progress.
    if (!next_cp(p, len, at, &cp, &n)) return at + 1;
    size_t i = at + n;
    if (cp == '\r') return i < len && p[i] == '\n' ? i + 1 : i;
    // A control character takes no extenders: a combining accent after a newline starts a cluster
    // of its own.
    if (cp < 0x20 || cp == 0x7F) return i;
    // Takes one partner at most, so four indicators in a row come out as two flags over two calls.
    if (regional(cp) && next_cp(p, len, i, &next, &m) && regional(next)) i += m;
    // Extenders and joined pictographs may alternate for any length. U+1F469 U+200D U+1F4BB grows
    // from 4 bytes to 7 with the joiner and to 11 with the second pictograph.
    while (next_cp(p, len, i, &next, &m)) {
        if (extends(next)) {
            i += m;
            continue;
        }
        if (next != kZwj) break;
        i += m;
        uint32_t joined = 0;
        size_t k = 0;
        // Without a pictograph behind it the joiner still belongs to this cluster, but the
        // character after it is not pulled in.
        if (next_cp(p, len, i, &joined, &k) && pictographic(joined)) i += k;
    }
    return i;
}

// For "e", a two-byte combining accent and "x" with max 2, the first cluster ends at 3, so nothing
// is kept, rather than an "e" stripped of its accent.
size_t q_utf8_cut_graphemes(const void *s, size_t len, size_t max) {
    if (!s) return 0;
    if (len <= max) return len;
    size_t kept = 0;
    while (kept < len) {
        const size_t end = q_utf8_grapheme_end(s, len, kept);
        if (end > max) break;
        kept = end;
    }
    return kept;
}

// Skips spaces backwards, then the run of the class found there. In "foo, bar", 8 goes to 5, 5
// goes to 3 (the comma is its own word), and 3 goes to 0.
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

// Mirror of q_utf8_word_left: in "foo, bar", 0 goes to 3, 3 to 4, and 4 to 8. Starting inside a
// multi-byte character is fine in valid text, since its remaining bytes share one class and are
// passed together.
size_t q_utf8_word_right(const char *s, size_t len, size_t at) {
    if (!s) return 0;
    const unsigned char *u = (const unsigned char *)s;
    size_t i = at < len ? at : len;
    while (i < len && word_class(u[i]) == 0)
        i++;
    // Only spaces were left; this also keeps the read of u[i] below inside the text.
    if (i == len) return len;
    int cls = word_class(u[i]);
    while (i < len && word_class(u[i]) == cls)
        i++;
    return i;
}
