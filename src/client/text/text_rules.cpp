/* Text rules shared by the screens: file names, MIME classes, presence
 * wording, user names, double-encoding repair, markup test, picker mode. */
#include "text_rules.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "q_markdown.h"
#include "q_utf8.h"

namespace {

inline bool ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Upper-case letters are left out, so username_normalize lowers a byte before testing it.
inline bool name_byte(unsigned char c) { return ascii_lower(c) || ascii_digit(c) || c == '.' || c == '_' || c == '-'; }
inline bool trim_byte(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
// Punctuation that may not end a suggested name, nor stand between a base name and its number.
inline bool tail_byte(char c) { return c == '.' || c == '-' || c == '_'; }

// A NULL string has no prefix, so the MIME tests below accept NULL. The comparison is
// case-sensitive.
bool prefix_is(const char *s, const char *prefix) { return s && strncmp(s, prefix, strlen(prefix)) == 0; }

/* Lower-case ASCII replacement of U+00C0..U+017F: the base letter of the
 * canonical decomposition, with the letters that have none spelt out. */
const char *const fold_table[0x180 - 0xC0] = {
    "a", "a", "a",  "a",  "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",  /* U+00C0 */
    "d", "n", "o",  "o",  "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "ss", /* U+00D0 */
    "a", "a", "a",  "a",  "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",  /* U+00E0 */
    "d", "n", "o",  "o",  "o", "o", "o",  "",  "o", "u", "u", "u", "u", "y", "th", "y",  /* U+00F0 */
    "a", "a", "a",  "a",  "a", "a", "c",  "c", "c", "c", "c", "c", "c", "c", "d",  "d",  /* U+0100 */
    "d", "d", "e",  "e",  "e", "e", "e",  "e", "e", "e", "e", "e", "g", "g", "g",  "g",  /* U+0110 */
    "g", "g", "g",  "g",  "h", "h", "h",  "h", "i", "i", "i", "i", "i", "i", "i",  "i",  /* U+0120 */
    "i", "i", "ij", "ij", "j", "j", "k",  "k", "k", "l", "l", "l", "l", "l", "l",  "l",  /* U+0130 */
    "l", "l", "l",  "n",  "n", "n", "n",  "n", "n", "n", "n", "n", "o", "o", "o",  "o",  /* U+0140 */
    "o", "o", "oe", "oe", "r", "r", "r",  "r", "r", "r", "s", "s", "s", "s", "s",  "s",  /* U+0150 */
    "s", "s", "t",  "t",  "t", "t", "t",  "t", "u", "u", "u", "u", "u", "u", "u",  "u",  /* U+0160 */
    "u", "u", "u",  "u",  "w", "w", "y",  "y", "y", "z", "z", "z", "z", "z", "z",  "s",  /* U+0170 */
};

/* Unicode's format characters (general category Cf) as of Unicode 15. */
const struct {
    uint32_t first, last;
} kFormatRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

/* Joins emoji into one sequence: kept where other format characters go. */
constexpr uint32_t kZeroWidthJoiner = 0x200D;

}  // namespace

int unicode_is_format(uint32_t cp) {
    for (const auto &r : kFormatRanges)
        if (cp >= r.first && cp <= r.last) return 1;
    return 0;
}

// "" and NULL differ: U+00D7 and U+00F7, the multiplication and division signs, fold to "" and
// vanish, while NULL says the table does not cover the code point. The strings are static and must
// not be freed.
const char *username_fold(uint32_t cp) { return (cp >= 0xC0 && cp < 0x180) ? fold_table[cp - 0xC0] : NULL; }

// Takes the last path component, cleans it in one pass, then fits it to the buffer, shortening the
// stem before the extension. Returns 0 only when there is no output buffer; a name with nothing
// usable left becomes the fallback and still returns 1.
int safe_file_name(const char *name, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    static const char fallback[] = "attachment.bin";
    const char *comp = name ? name : "";
    // Both separators count on any platform: "a/b\c.txt" gives "c.txt". A path ending in a
    // separator leaves an empty component, and so the fallback.
    for (const char *p = comp; *p; p++)
        if (*p == '/' || *p == '\\') comp = p + 1;

    /* The cleaned component: control characters (C0, DEL and C1) and
       format characters left out, the latter because a file manager shows
       "invoice<U+202E>fdp.exe" as "invoiceexe.pdf". A byte of no character
       becomes "_": kept as it was, the stray bytes on both sides of a
       character left out would join into one of those ("\xe2", a
       zero-width space, "\x80\xae" is U+202E again). Keep its first
       bytes, its length and its last short ".ext". */
    const size_t limit = size - 1 < SAFE_FILE_NAME_MAX ? size - 1 : SAFE_FILE_NAME_MAX;
    // A little longer than any limit, so a name that fits is here whole. For a longer one only the
    // start is kept, while n goes on counting and ext follows the end.
    char head[SAFE_FILE_NAME_MAX + 8];
    size_t head_len = 0, n = 0;
    char ext[34];
    size_t ext_len = 0;
    bool ext_on = false;
    static const unsigned char stray = '_';
    for (const unsigned char *p = (const unsigned char *)comp; *p;) {
        uint32_t cp = 0;
        // strnlen keeps the decoder from reading past the terminator when the text ends in the
        // middle of a character.
        int seq = q_utf8_decode(p, strnlen((const char *)p, 4), &cp);
        const unsigned char *unit = p;
        if (seq < 1) {
            unit = &stray;
            seq = 1;
            p++;
        } else {
            p += seq;
            if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || unicode_is_format(cp)) continue;
        }
        for (int k = 0; k < seq; k++) {
            const unsigned char c = unit[k];
            if (head_len < sizeof head - 1) head[head_len++] = (char)c;
            // Each later dot starts the extension afresh, so "a.tar.gz" ends with ".gz". A dot at
            // the very start does not count: ".profile" has no extension.
            if (c == '.' && n > 0) {
                ext_on = true;
                ext_len = 0;
            }
            if (ext_on) {
                // ext holds 33 bytes including the dot. A longer tail is treated as part of the
                // name until another dot comes.
                if (ext_len < sizeof ext - 1)
                    ext[ext_len++] = (char)c;
                else
                    ext_on = false; /* too long to be an extension */
            }
            n++;
        }
    }
    head[head_len] = 0;
    // "." and ".." name directories, so they are replaced like an empty name. The fallback is cut
    // too when the buffer is small.
    if (n == 0 || strcmp(head, ".") == 0 || strcmp(head, "..") == 0) {
        size_t len = q_utf8_cut(fallback, sizeof fallback - 1, limit);
        memcpy(out, fallback, len);
        out[len] = 0;
        return 1;
    }

    /* A leading "." would hide the file, a leading "-" reads as an option. */
    size_t w = 0;
    char name_buf[SAFE_FILE_NAME_MAX + 9];
    if (head[0] == '.' || head[0] == '-') name_buf[w++] = '_';
    memcpy(name_buf + w, head, head_len);
    // have and total differ only when the name outgrew head. The cuts below may read no further
    // than have, while the test for fitting needs total.
    size_t have = w + head_len; /* bytes at hand */
    size_t total = w + n;       /* bytes of the whole cleaned name */
    if (total <= limit) {
        memcpy(out, name_buf, total);
        out[total] = 0;
        return 1;
    }
    size_t keep = 0;
    // With limit 10, "holiday-photo.jpg" has a 4-byte extension, which leaves 6 bytes for the
    // stem: "holida.jpg".
    if (ext_on && ext_len < limit) {
        keep = q_utf8_cut(name_buf, have, limit - ext_len);
        if (keep > 0) {
            memcpy(out, name_buf, keep);
            memcpy(out + keep, ext, ext_len);
            out[keep + ext_len] = 0;
            return 1;
        }
    }
    // Reached without an extension, or when the extension leaves no room for any of the stem; then
    // the name is simply cut.
    keep = q_utf8_cut(name_buf, have, limit);
    memcpy(out, name_buf, keep);
    out[keep] = 0;
    return 1;
}

int mime_is_video(const char *mime) { return prefix_is(mime, "video/"); }
int mime_is_image(const char *mime) { return prefix_is(mime, "image/"); }
// A nonzero flag decides alone, and mime is not looked at.
int mime_is_image_or(const char *mime, int flag) { return flag ? 1 : mime_is_image(mime); }

int format_last_seen(int64_t then, int64_t now, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    // Zero stands for no known time. A time in the future is refused too, which also keeps the
    // subtraction below from wrapping.
    if (then == 0 || then > now) return 0;
    // The divisions below round down: 119 seconds read "1m ago". The day form ends one second
    // short of 30 days, so 29 is the largest number of days shown.
    uint64_t d = (uint64_t)now - (uint64_t)then; /* cannot overflow: then <= now */
    int r;
    if (d < 60)
        r = snprintf(out, size, "last seen just now");
    else if (d < 3600)
        r = snprintf(out, size, "last seen %" PRIu64 "m ago", d / 60);
    else if (d < 86400)
        r = snprintf(out, size, "last seen %" PRIu64 "h ago", d / 3600);
    else if (d <= 2591999)
        r = snprintf(out, size, "last seen %" PRIu64 "d ago", d / 86400);
    else
        r = snprintf(out, size, "last seen a long time ago");
    // A cut-off phrase could state a wrong time, so a buffer that is too small gives no text at
    // all.
    if (r < 0 || (size_t)r >= size) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

// The trimmed, lowered text is left in out even when the result is 0, so a caller must go by the
// return value and not by whether out is empty.
int username_normalize(const char *text, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!text) return 0;
    size_t s = 0, e = strlen(text);
    while (s < e && trim_byte((unsigned char)text[s]))
        s++;
    while (e > s && trim_byte((unsigned char)text[e - 1]))
        e--;
    bool valid = true;
    size_t w = 0;
    for (size_t i = s; i < e; i++) {
        unsigned char c = (unsigned char)text[i];
        if (ascii_upper(c)) c = (unsigned char)(c + 32);
        if (!name_byte(c)) valid = false;
        if (w + 1 < size) out[w++] = (char)c;
    }
    out[w] = 0;
    // Measured on the trimmed input, not on what was written, so a name cut to fit out is not
    // reported as valid.
    size_t len = e - s;
    return valid && len >= USERNAME_MIN && len <= USERNAME_MAX && len < size;
}

int has_upper_ascii(const char *text) {
    for (const char *p = text; p && *p; p++)
        if (ascii_upper((unsigned char)*p)) return 1;
    return 0;
}

// Builds a user name from a display name: "José  García" becomes "jose.garcia". Letters fold to
// ASCII, a run of spaces or dots becomes one dot, and characters with no replacement are skipped.
// Returns 0 with out empty when too little is left.
int username_suggest(const char *display_name, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!display_name || size <= 3) return 0;
    size_t w = 0;
    // pending is a dot owed but not yet written. It waits for the next accepted character, so runs
    // collapse and a trailing space leaves nothing. full ends the scan once a byte does not fit.
    bool pending = false, full = false;
    auto append = [&](char c) {
        if (full) return;
        if (c == '_' || c == '-') {
            if (w == 0) return; /* not as the first character */
        }
        if (pending) {
            pending = false;
            // out[w - 1] exists, because pending is set only once something was written. A gap
            // after "_" or "-" needs no dot: "a_ b" gives "a_b".
            if (out[w - 1] != '_' && out[w - 1] != '-') {
                if (w >= USERNAME_MAX || w + 1 >= size) {
                    full = true;
                    return;
                }
                out[w++] = '.';
            }
        }
        if (w >= USERNAME_MAX || w + 1 >= size) {
            full = true;
            return;
        }
        out[w++] = c;
    };
    const unsigned char *p = (const unsigned char *)display_name;
    size_t left = strlen(display_name);
    while (left > 0 && !full) {
        unsigned char c = *p;
        if (c < 0x80) {
            // Other ASCII punctuation is dropped without parting the letters around it, so
            // "O'Neil" gives "oneil".
            if (ascii_upper(c))
                append((char)(c + 32));
            else if (ascii_lower(c) || ascii_digit(c) || c == '_' || c == '-')
                append((char)c);
            else if ((c == '\t' || c == ' ' || c == '.') && w > 0)
                pending = true;
            p++;
            left--;
            continue;
        }
        uint32_t cp = 0;
        int n = q_utf8_decode(p, left, &cp);
        if (n < 0) {
            p++;
            left--;
            continue;
        }
        // A folded letter may be two bytes, such as "ss" for U+00DF; they are appended one by one
        // and the limit may fall between them. Characters outside this range add nothing.
        if (n == 2 && cp >= 0xC0 && cp < 0x180)
            for (const char *r = fold_table[cp - 0xC0]; *r; r++)
                append(*r);
        p += n;
        left -= (size_t)n;
    }
    // The limit can stop the scan just after a dot was written. Trimming comes before the minimum
    // is checked, since it can make the name too short.
    while (w > 0 && tail_byte(out[w - 1]))
        w--;
    out[w] = 0;
    if (w < USERNAME_MIN) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

// Appends a number of 2 or more to a base name, shortening the base when both do not fit in
// USERNAME_MAX. On failure out stays empty.
int username_numbered(const char *base, int64_t number, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!base || number < 2) return 0;
    char digits[24];
    int d = snprintf(digits, sizeof digits, "%" PRId64, number);
    if (d <= 0 || d >= USERNAME_MAX) return 0;
    size_t keep = strlen(base);
    // The number is never cut: a base of USERNAME_MAX bytes loses its last two to make room for
    // 12.
    if (keep + (size_t)d > USERNAME_MAX) keep = USERNAME_MAX - (size_t)d;
    // Runs after the cut, which may itself expose punctuation: "ann_" with 2 gives "ann2".
    while (keep > 0 && tail_byte(base[keep - 1]))
        keep--;
    size_t total = keep + (size_t)d;
    // The base must keep at least one byte and the result at least three, so "a" with 2 is
    // refused.
    if (keep == 0 || total <= 2 || total + 1 > size) return 0;
    memcpy(out, base, keep);
    // The extra byte copied is the terminator snprintf wrote.
    memcpy(out + keep, digits, (size_t)d + 1);
    return 1;
}

// Undoes text whose UTF-8 bytes were each encoded once more as a character: C3 83 C2 A9 turns back
// into C3 A9, "é". Every character must be below U+0100 to stand for one byte; any other means the
// text was not encoded twice, and the result is 0.
int repair_double_utf8(const char *text, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!text) return 0;
    size_t w = 0;
    bool high = false;
    for (const unsigned char *p = (const unsigned char *)text; *p;) {
        unsigned int v;
        if (*p < 0x80) {
            v = *p++;
        } else if ((*p == 0xC2 || *p == 0xC3) && p[1] >= 0x80 && p[1] <= 0xBF) {
            /* only C2 and C3 lead a shortest two-byte form below U+0100; an
               overlong C0 80 would otherwise produce a NUL */
            v = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            p += 2;
        } else {
            out[0] = 0;
            return 0;
        }
        // A partial repair is never returned; running out of room counts as failure.
        if (w + 1 >= size) {
            out[0] = 0;
            return 0;
        }
        high |= v >= 0x80;
        out[w++] = (char)v;
    }
    out[w] = 0;
    // Plain ASCII would come out unchanged, so it is not reported as repaired. Validity sorts out
    // ordinary text: a correct "é", C3 A9, becomes the lone byte E9, which is not UTF-8.
    if (!high || !q_utf8_valid(out, w)) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

int message_has_markup(int content_type, const char *text, size_t length) {
    if (content_type == CONTENT_TYPE_STICKER || !text || length == 0) return 0;
    // These are the same flags as RICHTEXT_MD_FLAGS. The two lists must change together, or this
    // test and the flattened text would disagree about what is markup.
    return md_has_markup_ex(text, length, MD_HEADINGS | MD_TABLES | MD_AUTOLINKS | MD_STRIKE | MD_ESCAPES);
}

// react wins when both are set.
int choose_mode(int react, int sticker) { return react ? 1 : sticker ? 2 : 0; }

// Copies text for display: control characters and most format characters are dropped and each
// undecodable byte becomes U+FFFD. Line feeds and tabs go as well, leaving nothing in their place:
// "a\nb" shows as "ab".
size_t display_text_copy(const char *text, size_t length, char *out, size_t out_size) {
    if (!out || out_size == 0) return 0;
    out[0] = 0;
    if (!text) return 0;
    static const unsigned char replacement[3] = {0xEF, 0xBF, 0xBD};
    const unsigned char *s = (const unsigned char *)text;
    size_t len = strnlen(text, length), w = 0, i = 0;
    while (i < len) {
        uint32_t cp;
        int n = q_utf8_decode(s + i, len - i, &cp);
        const unsigned char *piece = s + i;
        size_t plen = (size_t)n;
        // One bad byte is consumed but three are written, so the output can be up to three times
        // as long as the input.
        if (n < 0) {
            piece = replacement;
            plen = sizeof replacement;
            n = 1;
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (unicode_is_format(cp) && cp != kZeroWidthJoiner)) {
            i += (size_t)n;
            continue;
        }
        // Pieces are copied whole, so the cut never splits a character; the comparison keeps a
        // byte for the terminator.
        if (w + plen >= out_size) break;
        memcpy(out + w, piece, plen);
        w += plen;
        i += (size_t)n;
    }
    out[w] = 0;
    return w;
}

size_t descriptor_text_display(const char *text, char *out, size_t out_size) {
    return display_text_copy(text, text ? strlen(text) : 0, out, out_size);
}

namespace {

/* Letters outside Latin that are drawn like a Latin one, by the letter
 * they pass for (lower case). */
const struct {
    uint32_t cp;
    // Capitals drawn like "I" are listed as "l", because skeleton_of turns a Latin "I" into "l" as
    // well. New entries must use the form skeleton_of gives, or they will match nothing.
    char as;
} kLookalikes[] = {
    /* Greek */
    {0x0391, 'a'},
    {0x0392, 'b'},
    {0x0395, 'e'},
    {0x0396, 'z'},
    {0x0397, 'h'},
    {0x0399, 'l'},
    {0x039A, 'k'},
    {0x039C, 'm'},
    {0x039D, 'n'},
    {0x039F, 'o'},
    {0x03A1, 'p'},
    {0x03A4, 't'},
    {0x03A5, 'y'},
    {0x03A7, 'x'},
    {0x03B1, 'a'},
    {0x03B9, 'i'},
    {0x03BA, 'k'},
    {0x03BD, 'v'},
    {0x03BF, 'o'},
    {0x03C1, 'p'},
    {0x03C5, 'u'},
    {0x03C7, 'x'},
    /* Cyrillic */
    {0x0405, 's'},
    {0x0406, 'l'},
    {0x0408, 'j'},
    {0x0410, 'a'},
    {0x0412, 'b'},
    {0x0415, 'e'},
    {0x041A, 'k'},
    {0x041C, 'm'},
    {0x041D, 'h'},
    {0x041E, 'o'},
    {0x0420, 'p'},
    {0x0421, 'c'},
    {0x0422, 't'},
    {0x0423, 'y'},
    {0x0425, 'x'},
    {0x0430, 'a'},
    {0x0435, 'e'},
    {0x043E, 'o'},
    {0x0440, 'p'},
    {0x0441, 'c'},
    {0x0443, 'y'},
    {0x0445, 'x'},
    {0x0450, 'e'},
    {0x0451, 'e'},
    {0x0455, 's'},
    {0x0456, 'i'},
    {0x0457, 'i'},
    {0x0458, 'j'},
    {0x04AE, 'y'},
    {0x04AF, 'y'},
    {0x04BB, 'h'},
    {0x04C0, 'l'},
    {0x04CF, 'l'},
    {0x0501, 'd'},
    {0x051B, 'q'},
    {0x051D, 'w'},
};

/* Spaces other than U+0020 that show as one. */
bool wide_space(uint32_t cp) {
    // The zero-width space is not listed: it is a format character, which display_text_copy has
    // already removed.
    return cp == 0x00A0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

/* The ASCII a code point passes for in a skeleton ("" to drop it); NULL
 * when it stands for itself. */
const char *skeleton_of(uint32_t cp, char one[2]) {
    // The result points into one or into a static table, so it is valid only as long as the
    // caller's buffer.
    one[1] = 0;
    // Must come before the lowering below, which would turn "I" into "i" and part it from "l" and
    // "1".
    if (cp == 'I' || cp == '1' || cp == '|') {
        one[0] = 'l';
        return one;
    }
    if (cp == '0') {
        one[0] = 'o';
        return one;
    }
    if (cp < 0x80) {
        one[0] = (char)(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
        return one;
    }
    // Shifts the full-width form to its ASCII twin and asks again: U+FF21 becomes "A", then "a".
    // The result is at most 0x7E, so the call goes only one level deep.
    if (cp >= 0xFF01 && cp <= 0xFF5E) return skeleton_of(cp - 0xFF01 + 0x21, one); /* fullwidth forms */
    // An empty replacement is still a non-NULL pointer, so those characters are dropped here and
    // never reach the look-alike table.
    if (const char *folded = username_fold(cp)) return folded;
    for (const auto &l : kLookalikes)
        if (l.cp == cp) {
            one[0] = l.as;
            return one;
        }
    return NULL;
}

}  // namespace

// Reduces a name to a form in which names that look alike are equal: "Bill", "BiII" and "Bi11" all
// give "bill". It is meant for comparing, not for showing.
size_t name_skeleton(const char *name, char *out, size_t out_size) {
    if (!out || out_size == 0) return 0;
    out[0] = 0;
    if (!name) return 0;
    char clean[4 * NAME_MAX_BYTES + 4];
    const size_t len = display_text_copy(name, strlen(name), clean, sizeof clean);
    const unsigned char *s = (const unsigned char *)clean;
    size_t w = 0;
    bool space = false;
    for (size_t i = 0; i < len;) {
        uint32_t cp = 0;
        int n = q_utf8_decode(s + i, len - i, &cp);
        if (n < 0) break; /* display_text_copy wrote strict UTF-8 */
        i += (size_t)n;
        // The joiner is the one format character display_text_copy keeps. It has no shape of its
        // own, so it must not make two names differ.
        if (cp == kZeroWidthJoiner) continue;
        if (cp == ' ' || wide_space(cp)) {
            // Only noted here and written before the next visible piece: leading and trailing
            // spaces vanish and a run counts as one.
            space = w > 0;
            continue;
        }
        char one[2];
        char own[5];
        const char *piece = skeleton_of(cp, one);
        if (!piece) {
            // i has already moved on, so the character's bytes start n before it. own fits the
            // longest UTF-8 form, four bytes, and a terminator.
            memcpy(own, clean + i - (size_t)n, (size_t)n);
            own[n] = 0;
            piece = own;
        }
        const size_t plen = strlen(piece);
        // A dropped character leaves a noted space pending, so the words around it stay apart.
        if (plen == 0) continue;
        if (w + (space ? 1 : 0) + plen >= out_size) break;
        if (space) out[w++] = ' ';
        space = false;
        memcpy(out + w, piece, plen);
        w += plen;
    }
    out[w] = 0;
    return w;
}

int names_confusable(const char *a, const char *b) {
    char sa[2 * NAME_MAX_BYTES + 2], sb[2 * NAME_MAX_BYTES + 2];
    // An empty skeleton matches nothing, or two names made only of dropped characters would count
    // as alike.
    if (name_skeleton(a, sa, sizeof sa) == 0 || name_skeleton(b, sb, sizeof sb) == 0) return 0;
    // Equal names also give 1, so a caller looking for impostors has to leave out the name itself.
    return strcmp(sa, sb) == 0 ? 1 : 0;
}

int name_is_valid(const char *text, size_t length) {
    // length is in bytes, so letters outside ASCII use up the limit faster.
    if (!text || length == 0 || length > NAME_MAX_BYTES) return 0;
    const unsigned char *s = (const unsigned char *)text;
    int visible = 0;
    size_t i = 0;
    while (i < length) {
        unsigned char c = s[i];
        if (c < 0x80) {
            // This also refuses a NUL within length, so an accepted name is not cut short when
            // later read as a C string.
            if (c < 0x20 || c == 0x7F) return 0;
            // A space is allowed but does not make a name visible, so a name of spaces alone is
            // refused.
            if (c != 0x20) visible = 1;
            i++;
            continue;
        }
        /* Strict: no overlong forms, surrogates or values past U+10FFFF. */
        int n = q_utf8_decode(s + i, length - i, nullptr);
        if (n < 0) return 0;
        visible = 1;
        i += (size_t)n;
    }
    return visible;
}

// Counts characters, not bytes: four two-byte letters are eight bytes but count as 4. Counting
// stops once PASSWORD_MIN_CHARS is reached, and NULL is too short.
int password_too_short(const char *text) {
    if (!text) return 1;
    const size_t len = strlen(text);
    int chars = 0;
    for (size_t i = 0; i < len && chars < PASSWORD_MIN_CHARS; chars++) {
        const int n = q_utf8_decode((const unsigned char *)text + i, len - i, nullptr);
        // An undecodable byte counts as one character, which also keeps the loop moving.
        i += n > 0 ? (size_t)n : 1;
    }
    return chars < PASSWORD_MIN_CHARS;
}
