/* Wildcard matching, natural order and the directory listing by pattern. */
#include "q_str_pattern.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* ---- wildcards ------------------------------------------------------------ */

const int SEGMENT_AT_STAR = 2;

template <bool NOCASE>
inline unsigned char fold(unsigned char c) {
    return NOCASE && c >= 'a' && c <= 'z' ? (unsigned char)(c - 'a' + 'A') : c;
}

/* Matches the one-character element at *pp against c and moves *pp past it:
 * 1 match, 0 mismatch (also for a set without its closing bracket). */
template <bool NOCASE>
int match_element(const unsigned char **pp, unsigned char c) {
    const unsigned char *p = *pp;
    if (*p == '?') {
        *pp = p + 1;
        return 1;
    }
    if (*p == '\\' && p[1]) {
        *pp = p + 2;
        return fold<NOCASE>(p[1]) == fold<NOCASE>(c);
    }
    if (*p != '[') {
        *pp = p + 1;
        return fold<NOCASE>(*p) == fold<NOCASE>(c);
    }
    const unsigned char *q = p + 1;
    bool negated = *q == '^';
    if (negated) q++;
    bool member = false;
    const unsigned char fc = fold<NOCASE>(c);
    for (bool first = true;; first = false) {
        if (*q == '\0') return 0; /* never closed */
        if (*q == ']' && !first) break;
        if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
            if (fold<NOCASE>(q[0]) <= fc && fc <= fold<NOCASE>(q[2])) member = true;
            q += 3;
        } else {
            if (fold<NOCASE>(*q) == fc) member = true;
            q++;
        }
    }
    *pp = q + 1;
    return member != negated;
}

/* Matches pattern elements one to one until the pattern ends, reaches an
 * asterisk (SEGMENT_AT_STAR, with s and p left there) or fails. */
template <bool NOCASE>
int match_segment(const unsigned char *&s, const unsigned char *&p) {
    for (;;) {
        if (*p == '\0') return *s == '\0' ? WILDCARD_MATCH : WILDCARD_MISMATCH;
        if (*p == '*') return SEGMENT_AT_STAR;
        if (*s == '\0') return WILDCARD_ABORT;
        if (!match_element<NOCASE>(&p, *s)) return WILDCARD_MISMATCH;
        s++;
    }
}

/* An asterisk tries the rest of the pattern from each position; the first
 * try that does not mismatch decides. A try that reaches the next asterisk
 * decides as well (what follows it can only match or abort), so each
 * asterisk commits at once: no backtracking beyond the latest asterisk, time
 * bounded by string length x pattern length, and no recursion. */
template <bool NOCASE>
int wildcard(const char *string, const char *pattern) {
    if (!string || !pattern) return WILDCARD_MISMATCH;
    const unsigned char *s = (const unsigned char *)string, *p = (const unsigned char *)pattern;
    int r = match_segment<NOCASE>(s, p);
    while (r == SEGMENT_AT_STAR) {
        while (*p == '*')
            p++;
        if (*p == '\0') return WILDCARD_MATCH;
        if (*s == '\0') return WILDCARD_ABORT;
        r = WILDCARD_ABORT;
        for (const unsigned char *from = s; *from; from++) {
            const unsigned char *ts = from, *tp = p;
            int t = match_segment<NOCASE>(ts, tp);
            if (t == WILDCARD_MISMATCH) continue;
            if (t == SEGMENT_AT_STAR) {
                s = ts;
                p = tp;
            }
            r = t;
            break;
        }
    }
    return r;
}

/* ---- natural order ---------------------------------------------------------- */

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c; }
inline int sign(int v) { return (v > 0) - (v < 0); }

/* ---- listing ---------------------------------------------------------------- */

int scan_fd(int fd, const char *dir, const char *pattern, LIST *list, int recurse, int mode) {
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        q_log(LOG_ERR, "cannot open directory: %s", dir);
        return FALSE;
    }
    struct dirent *entry;
    while ((entry = readdir(d)) != NULL) {
        const char *name = entry->d_name;
        Q_STR *path = NULL;
        if (!qstrprintf_ex(&path, "%s/%s", dir, name)) {
            q_log(LOG_ERR, "could not allocate newname for %s/%s", dir, name);
            continue;
        }
        /* Links are neither listed nor followed: a link to "." would loop. */
        struct stat st;
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            free_qstr_cb(path);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (recurse && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
                /* Opened through the parent without following a link that
                 * replaced the directory since it was looked at. */
                int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                int ok = FALSE;
                if (sub < 0)
                    q_log(LOG_ERR, "cannot open directory: %s", path->data);
                else
                    ok = scan_fd(sub, path->data, pattern, list, recurse, mode);
                if (!ok)
                    q_log(LOG_ERR, "scan_dir_ex( %s , %s , %p , %d , %d ) returned FALSE !", path->data, pattern,
                          (void *)list, recurse, mode);
            }
        } else if (S_ISREG(st.st_mode) && wildcard_match_nocase(path->data, pattern) == WILDCARD_MATCH) {
            if (mode == SCAN_DIR_MODE_TEXT) {
                char *copy = strdup(path->data);
                if (!copy || !list_push(list, copy, free)) {
                    q_log(LOG_ERR, "Error adding %s/%s to list", dir, name);
                    free(copy);
                }
            } else if (mode == SCAN_DIR_MODE_QSTR) {
                if (list_push(list, path, free_qstr_cb)) {
                    path = NULL; /* the list holds it now */
                } else {
                    q_log(LOG_ERR, "Error adding %s/%s to list", dir, name);
                }
            }
        }
        free_qstr_cb(path);
    }
    closedir(d);
    return TRUE;
}

}  // namespace

int wildcard_match(const char *string, const char *pattern) { return wildcard<false>(string, pattern); }

int wildcard_match_nocase(const char *string, const char *pattern) { return wildcard<true>(string, pattern); }

int str_natural_cmp_ex(const char *a, size_t a_len, const char *b, size_t b_len) {
    if (!a || !b) return (a != NULL) - (b != NULL);
    if (a_len == 0 || b_len == 0) return (a_len != 0) - (b_len != 0);
    const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
    size_t i = 0, j = 0;
    int zeros_tie = 0;
    while (i < a_len && j < b_len) {
        if (!is_digit(x[i])) {
            unsigned char fa = lower(x[i]), fb = lower(y[j]);
            if (fa != fb) return fa < fb ? -1 : 1;
            i++;
            j++;
            continue;
        }
        if (!is_digit(y[j])) return y[j] < '0' ? 1 : -1;
        /* Two digit runs: by value, then (as a tie-break) fewer leading zeros first. */
        size_t za = i, zb = j;
        while (za < a_len && x[za] == '0')
            za++;
        while (zb < b_len && y[zb] == '0')
            zb++;
        size_t ea = za, eb = zb;
        while (ea < a_len && is_digit(x[ea]))
            ea++;
        while (eb < b_len && is_digit(y[eb]))
            eb++;
        if (ea - za != eb - zb) return ea - za < eb - zb ? -1 : 1;
        int c = memcmp(x + za, y + zb, ea - za);
        if (c != 0) return sign(c);
        if (zeros_tie == 0 && za - i != zb - j) zeros_tie = za - i < zb - j ? -1 : 1;
        i = ea;
        j = eb;
    }
    if (i < a_len) return 1;
    if (j < b_len) return -1;
    if (zeros_tie != 0) return zeros_tie;
    int c = memcmp(x, y, a_len < b_len ? a_len : b_len);
    if (c != 0) return sign(c);
    return (a_len > b_len) - (a_len < b_len);
}

int str_natural_cmp(const char *a, const char *b) {
    return str_natural_cmp_ex(a, a ? strlen(a) : 0, b, b ? strlen(b) : 0);
}

int scan_dir_ex(const char *dir, const char *pattern, LIST *list, int recurse, int mode) {
    q_assert(dir, return FALSE);
    q_assert(pattern, return FALSE);
    q_assert(list, return FALSE);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        q_log(LOG_ERR, "cannot open directory: %s", dir);
        return FALSE;
    }
    return scan_fd(fd, dir, pattern, list, recurse, mode);
}

int scan_dir(const char *dir, const char *pattern, LIST *list, int recurse, int mode) {
    if (!list) return FALSE;
    return scan_dir_ex(dir, pattern, list, recurse, mode);
}

int scan_dir_all(const char *dir, LIST *list, int recurse) {
    if (!list) return FALSE;
    return scan_dir_ex(dir, "*", list, recurse, SCAN_DIR_MODE_TEXT);
}
