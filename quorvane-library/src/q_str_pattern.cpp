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
        /* A plain character after the asterisk mismatches everywhere but where
         * it occurs: skip straight to those places. */
        const bool plain = *p != '?' && *p != '[' && *p != '\\';
        const unsigned char first = fold<NOCASE>(*p);
        for (const unsigned char *from = s; *from; from++) {
            if (plain && fold<NOCASE>(*from) != first) continue;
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

/* A text with a known length. */
struct Counted {
    const unsigned char *p;
    size_t len;
    bool end(size_t i) const { return i >= len; }
    bool empty() const { return len == 0; }
    /* The raw bytes, then the shorter first. */
    int raw(const Counted &o) const {
        int c = memcmp(p, o.p, len < o.len ? len : o.len);
        if (c != 0) return sign(c);
        return (len > o.len) - (len < o.len);
    }
};

/* A zero-terminated text. */
struct Terminated {
    const unsigned char *p;
    bool end(size_t i) const { return p[i] == '\0'; }
    bool empty() const { return p[0] == '\0'; }
    int raw(const Terminated &o) const { return sign(strcmp((const char *)p, (const char *)o.p)); }
};

/* Digit runs compare by value (no overflow: by length, then digit by digit);
 * the first equal pair whose leading zeros differ breaks a final tie (fewer
 * first), else the raw bytes do. */
template <typename Text>
int natural_cmp(const Text &a, const Text &b) {
    if (a.empty() || b.empty()) return !a.empty() - !b.empty();
    const unsigned char *x = a.p, *y = b.p;
    size_t i = 0, j = 0;
    int zeros_tie = 0;
    while (!a.end(i) && !b.end(j)) {
        if (!is_digit(x[i])) {
            unsigned char fa = lower(x[i]), fb = lower(y[j]);
            if (fa != fb) return fa < fb ? -1 : 1;
            i++;
            j++;
            continue;
        }
        if (!is_digit(y[j])) return y[j] < '0' ? 1 : -1;
        size_t za = i, zb = j;
        while (!a.end(za) && x[za] == '0')
            za++;
        while (!b.end(zb) && y[zb] == '0')
            zb++;
        size_t ea = za, eb = zb;
        while (!a.end(ea) && is_digit(x[ea]))
            ea++;
        while (!b.end(eb) && is_digit(y[eb]))
            eb++;
        if (ea - za != eb - zb) return ea - za < eb - zb ? -1 : 1;
        int c = memcmp(x + za, y + zb, ea - za);
        if (c != 0) return sign(c);
        if (zeros_tie == 0 && za - i != zb - j) zeros_tie = za - i < zb - j ? -1 : 1;
        i = ea;
        j = eb;
    }
    if (!a.end(i)) return 1;
    if (!b.end(j)) return -1;
    if (zeros_tie != 0) return zeros_tie;
    return a.raw(b);
}

/* ---- listing ---------------------------------------------------------------- */

/* The kind of a directory entry without following a link: from the
 * directory itself when it says, else from fstatat. -1 when unknown. */
int entry_kind(DIR *d, const struct dirent *entry) {
    switch (entry->d_type) {
        case DT_REG:
            return S_IFREG;
        case DT_DIR:
            return S_IFDIR;
        case DT_UNKNOWN: {
            struct stat st;
            if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
            return (int)(st.st_mode & S_IFMT);
        }
        default:
            return 0; /* links, devices, pipes, sockets */
    }
}

/* path holds "dir/"; each entry's name is appended after it. */
int scan_fd(int fd, Q_STR *path, const char *pattern, LIST *list, int recurse, int mode) {
    const size_t base = path->written;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        q_log(LOG_ERR, "cannot open directory: %.*s", (int)(base - 1), path->data);
        return FALSE;
    }
    struct dirent *entry;
    while ((entry = readdir(d)) != NULL) {
        const char *name = entry->d_name;
        path->written = base;
        path->data[base] = '\0';
        if (!qstrcat_ex(&path, name, strlen(name), TRUE)) {
            q_log(LOG_ERR, "could not allocate newname for %s%s", path->data, name);
            continue;
        }
        /* Links are neither listed nor followed: a link to "." would loop. */
        int kind = entry_kind(d, entry);
        if (kind == S_IFDIR) {
            if (!recurse || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            /* Opened through the parent without following a link that
             * replaced the directory since it was looked at. */
            int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int ok = FALSE;
            if (sub < 0) {
                q_log(LOG_ERR, "cannot open directory: %s", path->data);
            } else if (qstrcat_ex(&path, "/", 1, TRUE)) {
                ok = scan_fd(sub, path, pattern, list, recurse, mode);
            } else {
                close(sub);
            }
            if (!ok) {
                path->written = base + strlen(name);
                path->data[path->written] = '\0';
                q_log(LOG_ERR, "scan_dir_ex( %s , %s , %p , %d , %d ) returned FALSE !", path->data, pattern,
                      (void *)list, recurse, mode);
            }
        } else if (kind == S_IFREG && wildcard_match_nocase(path->data, pattern) == WILDCARD_MATCH) {
            int stored = TRUE;
            if (mode == SCAN_DIR_MODE_TEXT) {
                char *copy = strdup(path->data);
                stored = copy && list_push(list, copy, free);
                if (!stored) free(copy);
            } else if (mode == SCAN_DIR_MODE_QSTR) {
                Q_STR *copy = char_to_qstr(path->data);
                stored = copy && list_push(list, copy, free_qstr_cb);
                if (!stored) free_qstr_cb(copy);
            }
            if (!stored) q_log(LOG_ERR, "Error adding %s to list", path->data);
        }
    }
    closedir(d);
    path->written = base;
    path->data[base] = '\0';
    return TRUE;
}

}  // namespace

int wildcard_match(const char *string, const char *pattern) { return wildcard<false>(string, pattern); }

int wildcard_match_nocase(const char *string, const char *pattern) { return wildcard<true>(string, pattern); }

int str_natural_cmp_ex(const char *a, size_t a_len, const char *b, size_t b_len) {
    if (!a || !b) return (a != NULL) - (b != NULL);
    return natural_cmp(Counted{(const unsigned char *)a, a_len}, Counted{(const unsigned char *)b, b_len});
}

int str_natural_cmp(const char *a, const char *b) {
    if (!a || !b) return (a != NULL) - (b != NULL);
    /* The same order without measuring the texts first: a C text ends at its zero. */
    return natural_cmp(Terminated{(const unsigned char *)a}, Terminated{(const unsigned char *)b});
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
    /* One path buffer serves the whole walk: "dir/" then each entry's name. */
    Q_STR *path = NULL;
    if (!qstrprintf_ex(&path, "%s/", dir)) {
        close(fd);
        q_log(LOG_ERR, "could not allocate newname for %s/", dir);
        return FALSE;
    }
    int ok = scan_fd(fd, path, pattern, list, recurse, mode);
    free_qstr_cb(path);
    return ok;
}

int scan_dir(const char *dir, const char *pattern, LIST *list, int recurse, int mode) {
    if (!list) return FALSE;
    return scan_dir_ex(dir, pattern, list, recurse, mode);
}

int scan_dir_all(const char *dir, LIST *list, int recurse) {
    if (!list) return FALSE;
    return scan_dir_ex(dir, "*", list, recurse, SCAN_DIR_MODE_TEXT);
}
