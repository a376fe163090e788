/* Plain C-string utilities: see q_str_util.h. */
#include "q_str_util.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "q_utf8.h"

// Searches, trims, parses, walks, splits, joins, rewrites and encodes C strings, keeping no state
// between calls. The number parsers copy the requested range with range_copy, convert the copy
// with strtoll and store a result only on success. skipw and skipu are the two directions of one
// test in walk. The array built by split ends with a NULL entry, and split_count, join and
// free_split_result rely on that entry to stop. Functions that build new text return heap memory,
// while trim_nocopy, strup, strlo, strcpy_u, the sanitizers and q_str_url_decode_to write into the
// caller's buffer.
char *q_strcasestr(const char *s1, const char *s2) {
    q_assert(s1, return NULL);
    q_assert(s2, return NULL);
    size_t n = strlen(s2);
    for (const char *p = s1; *p; p++)
        if (strncasecmp(p, s2, n) == 0) return (char *)p;
    return NULL;
}

// Trims inside the caller's buffer: the result points past the leading whitespace and zeros
// overwrite the trailing whitespace. The string must be writable, and a heap string must still be
// freed through its original pointer, not through the result.
char *trim_nocopy(char *s) {
    q_assert(s, return NULL);
    while (*s && isspace((unsigned char)*s))
        s++;
    size_t len = strlen(s);
    // The first character left is not whitespace, so a text of length 1 needs no test and an empty
    // one never reaches s[len - 1].
    while (len > 1 && isspace((unsigned char)s[len - 1]))
        s[--len] = '\0';
    return s;
}

// Trims a scratch copy, because trim_nocopy writes into its argument. The second strdup gives the
// caller a block that starts at the trimmed text and can go straight to free, which the shifted
// pointer into the first copy could not.
char *trim(const char *s) {
    q_assert(s, return NULL);
    char *copy = strdup(s);
    q_assert(copy, return NULL);
    char *r = strdup(trim_nocopy(copy));
    free(copy);
    return r;
}

char *qfgets(char *buffer, size_t size, FILE *stream) {
    q_assert(buffer, return NULL);
    q_assert(stream, return NULL);
    // fgets takes an int, so a larger size is refused before the cast could turn it negative.
    if (size > 2147483646) {
        q_log(LOG_ERR, "size of %zu too big, >INT_MAX for buffer %p", size, (void *)buffer);
        return NULL;
    }
    return fgets(buffer, (int)size, stream);
}

/* ---- numeric parsing ------------------------------------------------------ */

namespace {

/* The range copied into a zeroed buffer of (end - start + 12) bytes, so the
 * conversion never reads beyond the range. NULL after the failure lines. */
char *range_copy(const char *s, size_t start, size_t end) {
    // strnlen stops at the terminator or at end, so a range reaching past the text is cut short
    // and one starting past it gives an empty copy. For "ab123cd" with start 2 and end 5, strnlen
    // gives 5 and three bytes, "123", are copied. The zeroed buffer supplies the terminator.
    size_t len = strnlen(s, end) > start ? strnlen(s, end) - start : 0;
    char *tmpstr = NULL;
    q_calloc(tmpstr, char, end - start + 12);
    if (!tmpstr) {
        q_assert(tmpstr, (void)0);
        q_log(LOG_ERR, "Unable to Malloc( tmpstr , char ,  sizeof( int ) + %zu - %zu )", end, start);
        return NULL;
    }
    if (len) memcpy(tmpstr, s + start, len);
    return tmpstr;
}

/* One int conversion; its message (if any) goes to the log or into *infos. */
int to_int(const char *s, size_t start, size_t end, int *n, int base, bool to_log, Q_STR **infos) {
    q_assert(s, return FALSE);
    if (end < start) return FALSE;
    char *tmp = range_copy(s, start, end);
    if (!tmp) return FALSE;
    // strtoll leaves errno alone on success, so an old error has to be cleared for the tests below
    // to mean anything.
    errno = 0;
    char *endp = NULL;
    long long v = strtoll(tmp, &endp, base);
    int err = errno;
    const char *fmt = NULL;
    // Range is judged before syntax. The conversion is done in long long, so 3000000000 arrives
    // intact and is caught by the INT_MAX comparison, while ERANGE catches what does not fit in
    // long long either. The last test lets the number be followed by the end or a newline: "42\n"
    // gives 42, "42x" fails.
    if ((err == ERANGE && v > 0) || v > INT_MAX)
        fmt = "OVERFLOW reached when converting %s to int";
    else if ((err == ERANGE && v < 0) || v < INT_MIN)
        fmt = "UNDERFLOW reached when converting %s to int";
    else if (err == EINVAL || !endp || (*endp != '\0' && *endp != '\n'))
        fmt = "Impossible conversion for %s";
    if (fmt) {
        if (to_log)
            q_log(LOG_ERR, fmt, tmp);
        else if (infos) {
            // A Q_STR reused from an earlier call is emptied first, so an old message does not
            // stay in front of the new one. This must precede the free of tmp, which the message
            // prints.
            if (*infos) empty_qstr(*infos);
            qstrprintf_ex(infos, fmt, tmp);
        }
        free(tmp);
        return FALSE;
    }
    free(tmp);
    *n = (int)v;
    return TRUE;
}

}  // namespace

int str_to_int_ex(const char *s, size_t start, size_t end, int *n, int base) {
    return to_int(s, start, end, n, base, true, NULL);
}

// Same conversion as str_to_int_ex, but a failed conversion writes its message into *infos instead
// of the log; infos may be NULL to drop it.
int str_to_int_nolog(const char *s, size_t start, size_t end, int *n, int base, Q_STR **infos) {
    return to_int(s, start, end, n, base, false, infos);
}

// Accepts trailing characters, unlike str_to_int_ex: "12abc" stores 12 and returns TRUE. *n is
// left untouched on failure.
int str_to_long_ex(const char *s, size_t start, size_t end, int32_t *n, int base) {
    q_assert(s, return FALSE);
    if (end < start) return FALSE;
    char *tmp = range_copy(s, start, end);
    if (!tmp) return FALSE;
    errno = 0;
    char *endp = NULL;
    long long wide = strtoll(tmp, &endp, base);
    int err = errno;
    /* A 32-bit long: judge the range against int32 ourselves. */
    long v = (long)wide;
    // Values outside 32 bits are clamped and marked ERANGE by hand, because strtoll only reports
    // its own wider range. 5000000000 becomes INT32_MAX with ERANGE and fails as an overflow
    // below, while 2147483647 itself keeps err at 0 and succeeds.
    if (wide > INT32_MAX) {
        err = ERANGE;
        v = INT32_MAX;
    } else if (wide < INT32_MIN) {
        err = ERANGE;
        v = INT32_MIN;
    } else if (err == ERANGE) {
        v = wide > 0 ? INT32_MAX : INT32_MIN;
    }
    int ok = FALSE;
    // An unsupported base can also leave no digits consumed, so EINVAL is excluded here and gets
    // its own message further down.
    if (endp == tmp && err != EINVAL)
        q_log(LOG_ERR, " number : %ld  invalid  (no digits found, 0 returned)", v);
    else if (err == ERANGE && v == INT32_MIN)
        q_log(LOG_ERR, " number : %ld  invalid  (underflow occurred)", v);
    else if (err == ERANGE && v == INT32_MAX)
        q_log(LOG_ERR, " number : %ld  invalid  (overflow occurred)", v);
    else if (err == EINVAL)
        q_log(LOG_ERR, " number : %ld  invalid  (base contains unsupported value)", v);
    else if (err != 0 && v == 0)
        q_log(LOG_ERR, " number : %ld  invalid  (unspecified error occurred)", v);
    else {
        if (err == 0 && *endp != '\0')
            q_log(LOG_DEBUG, " number : %ld    valid  (but additional characters remain", v);
        else if (err == 0)
            q_log(LOG_DEBUG, " number : %ld    valid  (and represents all characters read)", v);
        ok = TRUE;
    }
    free(tmp);
    if (ok) *n = (int32_t)v;
    return ok;
}

// Works like str_to_long_ex over the full 64-bit range, trailing characters included. No clamping
// is needed, since strtoll already saturates at the limits.
int str_to_long_long_ex(const char *s, size_t start, size_t end, int64_t *n, int base) {
    q_assert(s, return FALSE);
    if (end < start) return FALSE;
    char *tmp = range_copy(s, start, end);
    if (!tmp) return FALSE;
    errno = 0;
    char *endp = NULL;
    long long v = strtoll(tmp, &endp, base);
    int err = errno;
    int ok = FALSE;
    if (endp == tmp && err != EINVAL)
        q_log(LOG_ERR, "number: '%s' invalid (no digits found, 0 returned)", s);
    else if (err == ERANGE && v == LLONG_MIN)
        q_log(LOG_ERR, "number: '%s' invalid (underflow occurred)", s);
    else if (err == ERANGE && v == LLONG_MAX)
        q_log(LOG_ERR, "number: '%s' invalid (overflow occurred)", s);
    else if (err == EINVAL)
        q_log(LOG_ERR, "number: '%s' invalid (base contains unsupported value)", s);
    else if (err != 0 && v == 0)
        q_log(LOG_ERR, "number: '%s' invalid (unspecified error occurred)", s);
    else {
        if (*endp != '\0')
            q_log(LOG_DEBUG, " number : '%llu' valid (remaining characters: '%s')", (unsigned long long)v, endp);
        else
            q_log(LOG_DEBUG, "number : '%llu' valid (and represents all characters read)", (unsigned long long)v);
        ok = TRUE;
    }
    free(tmp);
    if (ok) *n = (int64_t)v;
    return ok;
}

// Converts the whole text. NULL returns FALSE here, before strlen could read it.
int str_to_int(const char *s, int *n, int base) { return s ? str_to_int_ex(s, 0, strlen(s), n, base) : FALSE; }

int str_to_long(const char *s, int32_t *n, int base) { return s ? str_to_long_ex(s, 0, strlen(s), n, base) : FALSE; }

int str_to_long_long(const char *s, int64_t *n, int base) {
    return s ? str_to_long_long_ex(s, 0, strlen(s), n, base) : FALSE;
}

/* ---- index walking -------------------------------------------------------- */

namespace {

// A space as c stands for any whitespace character, so tabs and newlines match it too; any other c
// matches only itself.
bool matches(char ch, char c) { return c == ' ' ? isspace((unsigned char)ch) != 0 : ch == c; }

/* skip_matching: skipw (true) passes over c, skipu (false) over anything else. */
int walk(const char *string, char c, size_t *it, int step, bool skip_matching) {
    q_assert(string, return FALSE);
    // A zero step would never move and loop forever. An index equal to the length is accepted and
    // looks at the terminator.
    if (!it || step == 0) return FALSE;
    size_t len = strlen(string);
    if (*it > len) return FALSE;
    // Widening before the negation keeps the smallest int valid: its positive counterpart does not
    // fit in an int.
    size_t back = step < 0 ? (size_t)(-(long long)step) : 0;
    for (;;) {
        char ch = string[*it];
        // The terminator never passes, so a forward walk ends there at the latest: skipw then
        // returns TRUE and skipu FALSE. From index 0 with step 1, skipw over ' ' in "  ab" stops
        // at 2, and skipu for ',' in "ab,c" also stops at 2.
        bool passes = ch != '\0' && matches(ch, c) == skip_matching;
        if (!passes) {
            /* skipw stops anywhere in the text; skipu only on what it seeks. */
            return skip_matching ? TRUE : (ch != '\0' && matches(ch, c));
        }
        if (step > 0) {
            *it += (size_t)step;
            // Steps above 1 can jump over the terminator. The walk fails then, with *it left
            // beyond the text.
            if (*it > len) return FALSE;
        } else {
            if (*it == 0) return FALSE;
            // A backward step that would reach or cross the start is clamped to index 0, which
            // avoids unsigned wraparound, and the character there is judged once. From index 1
            // with step -3 the walk ends at 0, and fails if that character should still be
            // skipped.
            if (*it <= back) {
                *it = 0;
                char c0 = string[0];
                bool stops = !(c0 != '\0' && matches(c0, c) == skip_matching);
                if (!skip_matching) return stops && c0 != '\0' && matches(c0, c);
                return stops;
            }
            *it -= back;
        }
    }
}

}  // namespace

int skipw(const char *string, char c, size_t *it, int step) { return walk(string, c, it, step, true); }

int skipu(const char *string, char c, size_t *it, int step) { return walk(string, c, it, step, false); }

// dest needs room for the text and its terminator. It may be string itself, since each character
// is read before its own place is written.
int strup(const char *string, char *dest) {
    q_assert(string, return FALSE);
    q_assert(dest, return FALSE);
    size_t i = 0;
    for (; string[i]; i++)
        dest[i] = (char)toupper((unsigned char)string[i]);
    dest[i] = '\0';
    return TRUE;
}

int strlo(const char *string, char *dest) {
    q_assert(string, return FALSE);
    q_assert(dest, return FALSE);
    size_t i = 0;
    for (; string[i]; i++)
        dest[i] = (char)tolower((unsigned char)string[i]);
    dest[i] = '\0';
    return TRUE;
}

// Copies from *it up to delim and leaves *it on the delimiter, so the caller must step over it
// before reading the next field. For "ab;cd" with ';' and *it 0, to receives "ab" and *it becomes
// 2.
int strcpy_u(const char *from, char *to, size_t to_size, char delim, size_t *it) {
    q_assert(from, return FALSE);
    q_assert(to, return FALSE);
    q_assert(it, return FALSE);
    if (to_size == 0) return FALSE;
    size_t copied = 0;
    while (copied < to_size) {
        char ch = from[*it];
        // Tested before the terminator, so a delim of '\0' copies the rest of the text and
        // succeeds.
        if (ch == delim) {
            to[copied] = '\0';
            return TRUE;
        }
        if (ch == '\0') {
            to[copied] = '\0';
            q_log(LOG_DEBUG, "strcpy_u: delim value not found, written %zu octet to dest (%zu max) , %s: %d", copied,
                  to_size, __FILE__, __LINE__);
            return FALSE;
        }
        to[copied++] = ch;
        (*it)++;
    }
    // The buffer filled up before a delimiter was seen, so its last byte gives way to the
    // terminator. A field needs its length plus one bytes: "abc;" with to_size 3 leaves "ab",
    // returns FALSE and has *it at 3.
    to[to_size - 1] = '\0';
    q_log(LOG_DEBUG, "strcpy_u: not enough space to write %zu octet to dest (%zu max) , %s: %d", to_size - 1, to_size,
          __FILE__, __LINE__);
    return FALSE;
}

/* ---- split, join, replace, sanitize ---------------------------------------- */

int free_split_result(char ***tab) {
    if (!tab || !*tab) return FALSE;
    for (char **p = *tab; *p; p++)
        free(*p);
    free(*tab);
    *tab = NULL;
    return TRUE;
}

// Empty pieces are kept only when keep_empty is exactly 1: "a,,b" then gives "a", "" and "b",
// otherwise "a" and "b". A text without any kept piece gives an array holding just the closing
// NULL. The caller frees the result with free_split_result.
char **split(const char *str, const char *delim, int keep_empty) {
    q_assert(str, return NULL);
    q_assert(delim, return NULL);
    size_t dlen = strlen(delim);
    if (dlen == 0) return NULL;
    size_t count = 0;
    char **tab = NULL;
    q_calloc(tab, char *, 1);
    if (!tab) return NULL;
    auto add = [&](const char *piece, size_t n) -> bool {
        char **tmp = (char **)realloc(tab, (count + 2) * sizeof(char *));
        if (!tmp) {
            q_assert(tmp, (void)0);
            return false;
        }
        tab = tmp;
        // The slot after the new piece is closed before the piece is allocated. Whether that
        // allocation works or fails, the array ends in NULL, so the cleanup at the end of split
        // can walk it.
        tab[count + 1] = NULL;
        q_calloc(tab[count], char, n + 1);
        if (!tab[count]) {
            q_assert(tab[count], (void)0);
            return false;
        }
        memcpy(tab[count], piece, n);
        count++;
        return true;
    };
    const char *p = str;
    for (;;) {
        const char *hit = strstr(p, delim);
        if (!hit) {
            size_t rest = strlen(p);
            if ((rest > 0 || keep_empty == 1) && !add(p, rest)) break;
            return tab;
        }
        size_t n = (size_t)(hit - p);
        if ((n > 0 || keep_empty == 1) && !add(p, n)) break;
        p = hit + dlen;
    }
    free_split_result(&tab);
    return NULL;
}

// Returns -1, not 0, for an array without entries.
int split_count(char **split_result) {
    q_assert(split_result, return -1);
    q_assert(split_result[0], return -1);
    int n = 0;
    while (split_result[n])
        n++;
    return n;
}

// Measures first, then copies. A NULL delim joins the entries directly, and an array without
// entries gives an empty string.
char *join(char **splitresult, const char *delim) {
    q_assert(splitresult, return NULL);
    size_t dlen = delim ? strlen(delim) : 0;
    size_t total = 0;
    int i = 0;
    for (; splitresult[i]; i++) {
        size_t l = strlen(splitresult[i]);
        // The bound is tested by subtraction so that the test itself cannot overflow, and it keeps
        // one byte spare for the terminator.
        if (total > SIZE_MAX - 1 - l) {
            q_log(LOG_ERR, "join: total_length overflow accumulating entry %d", i);
            return NULL;
        }
        total += l;
        if (i > 0) {
            if (total > SIZE_MAX - 1 - dlen) {
                q_log(LOG_ERR, "join: total_length overflow accumulating delimiter at entry %d", i);
                return NULL;
            }
            total += dlen;
        }
    }
    char *result = NULL;
    q_calloc(result, char, total + 1);
    if (!result) return NULL;
    char *w = result;
    for (int k = 0; splitresult[k]; k++) {
        if (k > 0 && dlen) {
            memcpy(w, delim, dlen);
            w += dlen;
        }
        size_t l = strlen(splitresult[k]);
        memcpy(w, splitresult[k], l);
        w += l;
    }
    return result;
}

// Counts the occurrences to size the result exactly, then builds it in a second pass. An empty
// pattern or a NULL replacement gives a plain copy. With "X" replaced by "yy" in "aXbX", two hits
// each grow the text by 1, so 4 becomes 6: "ayybyy".
char *str_replace(const char *string, const char *pattern, const char *replace_str) {
    if (!string) return NULL;
    if (!pattern || !pattern[0] || !replace_str) return strdup(string);
    size_t plen = strlen(pattern), rlen = strlen(replace_str), slen = strlen(string);
    size_t count = 0;
    for (const char *p = strstr(string, pattern); p; p = strstr(p + plen, pattern))
        count++;
    size_t total = slen;
    bool too_large = false;
    if (rlen >= plen) {
        size_t growth = rlen - plen;
        // Dividing the room left by growth avoids the overflow that count * growth could cause;
        // the check on growth prevents a division by zero.
        if (growth && count > (SIZE_MAX - 1 - slen) / growth)
            too_large = true;
        else
            total = slen + count * growth;
    } else {
        // The counted occurrences do not overlap and all lie inside string, so this cannot drop
        // below zero.
        total = slen - count * (plen - rlen);
    }
    if (too_large) {
        q_log(LOG_ERR, "str_replace: the result would be too large (%zu occurrences of %zu bytes)", count, rlen);
        return NULL;
    }
    char *result = NULL;
    q_calloc(result, char, total + 1);
    if (!result) {
        q_log(LOG_ERR, "str_replace: could not allocate %zu bytes", total + 1);
        return NULL;
    }
    char *w = result;
    const char *p = string;
    for (const char *hit = strstr(p, pattern); hit; hit = strstr(p, pattern)) {
        memcpy(w, p, (size_t)(hit - p));
        w += hit - p;
        memcpy(w, replace_str, rlen);
        w += rlen;
        // The search continues in the source text, so a replacement that contains the pattern is
        // not replaced again. The counting loop advances the same way, which keeps total exact.
        p = hit + plen;
    }
    strcpy(w, p);
    return result;
}

int str_sanitize_ex(char *string, size_t len, const char *mask, size_t mask_len, char replacement) {
    q_assert(string, return FALSE);
    q_assert(mask, return FALSE);
    // The mask ends at its first zero, so zero bytes inside string are never replaced.
    size_t mlen = strnlen(mask, mask_len);
    if (len == 0 || mlen == 0) return TRUE;
    // A lookup table makes the cost len plus mlen instead of their product. The unsigned casts
    // keep bytes above 127 from becoming negative indexes.
    bool in_mask[256] = {false};
    for (size_t i = 0; i < mlen; i++)
        in_mask[(unsigned char)mask[i]] = true;
    for (size_t i = 0; i < len; i++)
        if (in_mask[(unsigned char)string[i]]) string[i] = replacement;
    return TRUE;
}

int str_sanitize(char *string, const char *mask, char replacement) {
    q_assert(string, return FALSE);
    q_assert(mask, return FALSE);
    return str_sanitize_ex(string, strlen(string), mask, strlen(mask), replacement);
}

/* ---- template, percent-encoding, UTF-8 ------------------------------------- */

Q_STR *str_template_fill(const char *template_text, HASH_TABLE *table) {
    if (!template_text) return NULL;
    size_t tlen = strlen(template_text);
    Q_STR *out = new_qstr(tlen + 256);
    if (!out) return NULL;
    const char *p = template_text;
    bool ok = true;
    while (*p && ok) {
        if (p[0] == '{' && p[1] == '{') {
            const char *close = strstr(p + 2, "}}");
            size_t klen = close ? (size_t)(close - (p + 2)) : 0;
            // A key that is too long or never closed is not a placeholder: it falls through to the
            // text branch, which copies its braces as they are.
            if (close && klen <= Q_STR_TEMPLATE_KEY_MAX) {
                char key[Q_STR_TEMPLATE_KEY_MAX + 1];
                memcpy(key, p + 2, klen);
                key[klen] = '\0';
                char *value = NULL;
                // The value is appended through "%s", so percent signs in it stay text. Only the
                // template is scanned, so placeholders inside a value are not expanded, and an
                // unknown key is written back with its braces.
                if (table && ht_get_string(table, key, &value) && value)
                    ok = qstrprintf_cat_ex(&out, "%s", value) != NULL;
                else
                    ok = qstrprintf_cat_ex(&out, "{{%s}}", key) != NULL;
                p = close + 2;
                continue;
            }
        }
        /* A run of ordinary text up to the next "{" (at least one byte). */
        const char *next = strchr(p + 1, '{');
        size_t n = next ? (size_t)(next - p) : strlen(p);
        ok = qstrcat_ex(&out, p, n, 1) != NULL;
        p += n;
    }
    if (!ok) free_qstr(&out);
    return out;
}

// Plain range tests keep the answer independent of the locale, unlike isalnum.
int q_str_url_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Encodes exactly len bytes, zeros included. NULL with len 0 gives an empty Q_STR.
Q_STR *q_str_url_encode_n(const char *str, size_t len) {
    if (!str && len) return NULL;
    if (len > Q_STR_URL_ENCODE_MAX) return NULL;
    // Each byte takes at most three characters, so the loop can write without checking for space.
    // Byte 0xE9 splits into 14 and 9 and becomes "%E9".
    Q_STR *out = new_qstr(3 * len + 1);
    if (!out) return NULL;
    static const char hex[] = "0123456789ABCDEF";
    char *w = out->data;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)str[i];
        if (q_str_url_unreserved(c)) {
            *w++ = (char)c;
        } else {
            *w++ = '%';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 15];
        }
    }
    *w = '\0';
    // The loop wrote to data directly, so the length has to be set by hand.
    out->written = (size_t)(w - out->data);
    return out;
}

Q_STR *q_str_url_encode(const char *str) {
    if (!str) return NULL;
    return q_str_url_encode_n(str, strlen(str));
}

static int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The output never gets ahead of the input, so dst may be src; a separate dst needs at most
// strlen(src) + 1 bytes. Use the returned length when "%00" may occur, since it decodes to a zero
// byte inside the text.
size_t q_str_url_decode_to(const char *src, char *dst) {
    char *w = dst;
    for (size_t i = 0; src[i]; i++) {
        if (src[i] == '+') {
            *w++ = ' ';
        } else if (src[i] == '%' && hexval((unsigned char)src[i + 1]) >= 0 && hexval((unsigned char)src[i + 2]) >= 0) {
            *w++ = (char)(hexval((unsigned char)src[i + 1]) * 16 + hexval((unsigned char)src[i + 2]));
            // "%41" gives 4 * 16 + 1 = 65, 'A', and skips both digits. The digits are tested in
            // order, so a "%" at the very end stops at the terminator without reading past it, and
            // a malformed escape is copied unchanged.
            i += 2;
        } else {
            *w++ = src[i];
        }
    }
    *w = '\0';
    return (size_t)(w - dst);
}

int utf8_validate(const void *bytes, size_t len) {
    // NULL counts as valid only as an empty text.
    if (!bytes) return len == 0 ? TRUE : FALSE;
    return q_utf8_valid(bytes, len);
}
