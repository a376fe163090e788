/* Lenient URL toolkit: see q_network_url.h. */
#include "q_network_url.h"

#include <string.h>

#include "q_log.h"
#include "q_network_web_internal.h"
#include "q_str_util.h"

// Splits URL text into a heap record, prints records back as text, normalises them and resolves
// references against a base. q_url_build and q_url_normalize print from scheme, host, port, path
// and query but not from params, so a changed param does not reach their output. Normalising and
// resolving share _q_url_normalize_path for dot segments. No state is kept between calls; a record
// from q_url_parse is released with q_url_free.
static int default_port(const char *scheme) { return scheme && strcmp(scheme, "https") == 0 ? 443 : 80; }

static char *dup_n(const char *s, size_t n) {
    char *r = (char *)malloc(n + 1);
    if (!r) return NULL;
    memcpy(r, s, n);
    r[n] = '\0';
    return r;
}

Q_URL *q_url_parse(const char *text) {
    if (!text) return NULL;
    Q_URL *url = NULL;
    q_calloc(url, Q_URL, 1);
    if (!url) return NULL;
    const char *p = text;
    const char *sep = strstr(text, "://");
    if (sep) {
        url->scheme = dup_n(text, (size_t)(sep - text));
        p = sep + 3;
    } else {
        url->scheme = strdup("http");
    }
    if (*p == '/' || *p == '\0') {
        url->host = strdup("");
    } else {
        // The host ends at the first ":", "/" or "?", so "h:81/a?b=1" gives host "h", port 81,
        // path "/a" and query "b=1".
        size_t hl = strcspn(p, ":/?");
        url->host = dup_n(p, hl);
        p += hl;
    }
    if (*p == ':') {
        p++;
        url->port = _q_bounded_atoi(p);
        p += strcspn(p, "/?");
    }
    if (*p == '/') {
        size_t pl = strcspn(p, "?");
        url->path = dup_n(p, pl);
        p += pl;
    } else {
        url->path = strdup("/");
    }
    if (*p == '?') {
        url->query = strdup(p + 1);
        if (url->query && url->query[0]) {
            // strtok_r writes into its input, so it gets a copy and url->query stays whole. It
            // skips empty pieces: "a=1&&b" gives two params. Pieces beyond Q_URL_MAX_PARAMS remain
            // only in query.
            char *copy = strdup(url->query);
            char *save = NULL;
            for (char *piece = copy ? strtok_r(copy, "&", &save) : NULL; piece && url->nb_params < Q_URL_MAX_PARAMS;
                 piece = strtok_r(NULL, "&", &save)) {
                char *eq = strchr(piece, '=');
                Q_URL_PARAM *prm = &url->params[url->nb_params];
                // Cut at the first "=", so "a=b=c" has the value "b=c"; nothing is
                // percent-decoded.
                prm->key = eq ? dup_n(piece, (size_t)(eq - piece)) : strdup(piece);
                prm->value = strdup(eq ? eq + 1 : "");
                url->nb_params++;
            }
            free(copy);
        }
    }
    return url;
}

void q_url_free(Q_URL **url) {
    if (!url || !*url) return;
    Q_URL *u = *url;
    // Parts whose copy failed are NULL, which free ignores, so a partly filled record can be
    // released too.
    free(u->scheme);
    free(u->host);
    free(u->path);
    free(u->query);
    for (int i = 0; i < u->nb_params && i < Q_URL_MAX_PARAMS; i++) {
        free(u->params[i].key);
        free(u->params[i].value);
    }
    free(u);
    *url = NULL;
}

Q_STR *q_url_build(const Q_URL *url) {
    if (!url) return NULL;
    Q_STR *out = new_qstr(512);
    if (!out) return NULL;
    const char *scheme = url->scheme ? url->scheme : "http";
    bool ok = qstrprintf_cat_ex(&out, "%s://%s", scheme, url->host ? url->host : "localhost") != NULL;
    if (ok && url->port > 0 && url->port != default_port(scheme))
        ok = qstrprintf_cat_ex(&out, ":%d", (int)url->port) != NULL;
    if (ok) ok = qstrprintf_cat_ex(&out, "%s", url->path ? url->path : "/") != NULL;
    if (ok && url->query && url->query[0]) ok = qstrprintf_cat_ex(&out, "?%s", url->query) != NULL;
    if (!ok) free_qstr(&out);
    return out;
}

// Collects segments as pointers into path, then joins them with single slashes, so path and out
// must not overlap. "/a/./b/../c//d/" keeps a, c and d and becomes "/a/c/d/".
void _q_url_normalize_path(const char *path, char *out, size_t out_size) {
    if (!out || out_size < 2) return;
    if (!path || !path[0]) path = "/";
    const char *segs[256];
    size_t lens[256];
    int count = 0;
    const char *p = path;
    while (*p) {
        while (*p == '/')
            p++;
        if (!*p) break;
        size_t n = strcspn(p, "/");
        if (n == 1 && p[0] == '.') {
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            // At the root there is nothing to drop, so "/../x" becomes "/x".
            if (count > 0) count--;
        } else if (count < 256) {
            segs[count] = p;
            lens[count] = n;
            count++;
        }
        p += n;
    }
    size_t at = 0;
    out[at++] = '/';
    for (int i = 0; i < count; i++) {
        if (i > 0 && at < out_size - 1) out[at++] = '/';
        size_t n = lens[i];
        // at never exceeds out_size - 1, so the subtraction cannot wrap; a longer path is cut,
        // leaving room for the terminator.
        if (n > out_size - 1 - at) n = out_size - 1 - at;
        memcpy(out + at, segs[i], n);
        at += n;
    }
    size_t plen = strlen(path);
    // Splitting lost the closing slash, so the input's last character decides. With no segments
    // left the root slash already serves: "/a/../" becomes "/", not "//".
    if (plen > 0 && path[plen - 1] == '/' && count > 0 && at < out_size - 1) out[at++] = '/';
    out[at] = '\0';
}

static void lower_copy(const char *src, char *dst, size_t cap) {
    size_t n = 0;
    for (; src && src[n] && n < cap - 1; n++)
        dst[n] = (char)((src[n] >= 'A' && src[n] <= 'Z') ? src[n] + 32 : src[n]);
    dst[n] = '\0';
}

Q_STR *q_url_normalize(const Q_URL *url) {
    if (!url) return NULL;
    char scheme[16], host[256];
    lower_copy(url->scheme ? url->scheme : "http", scheme, sizeof(scheme));
    lower_copy(url->host ? url->host : "", host, sizeof(host));
    char path[2048];
    _q_url_normalize_path(url->path, path, sizeof(path));
    Q_STR *out = new_qstr(2560);
    if (!out) return NULL;
    bool ok = qstrprintf_cat_ex(&out, "%s://%s", scheme, host) != NULL;
    // scheme is in lower case by now, so the case-sensitive comparison in default_port also
    // recognises "HTTPS" and drops its 443.
    if (ok && url->port > 0 && url->port != default_port(scheme))
        ok = qstrprintf_cat_ex(&out, ":%d", (int)url->port) != NULL;
    if (ok) ok = qstrprintf_cat_ex(&out, "%s", path) != NULL;
    if (ok && url->query && url->query[0]) ok = qstrprintf_cat_ex(&out, "?%s", url->query) != NULL;
    if (!ok) free_qstr(&out);
    return out;
}

Q_STR *q_url_normalize_str(const char *text) {
    Q_URL *url = q_url_parse(text);
    if (!url) return NULL;
    Q_STR *out = q_url_normalize(url);
    q_url_free(&url);
    return out;
}

Q_STR *q_url_encode(const char *text) { return q_str_url_encode(text); }

Q_STR *q_url_decode(const char *text) {
    if (!text) return NULL;
    // Decoding does not lengthen text ("%20" shrinks from three bytes to one), so the input's
    // length plus a terminator is enough.
    Q_STR *out = new_qstr(strlen(text) + 1);
    if (!out) return NULL;
    out->written = q_str_url_decode_to(text, out->data);
    return out;
}

// Looks for a letter, then letters, digits, "+", "-" or "." up to a colon: "mailto:x" passes,
// "a/b:c" fails at the slash.
static bool is_absolute(const char *ref) {
    unsigned char c = (unsigned char)ref[0];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    for (const char *p = ref + 1; *p; p++) {
        unsigned char d = (unsigned char)*p;
        if (d == ':') return true;
        if (!((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9') || d == '+' || d == '-' ||
              d == '.'))
            return false;
    }
    return false;
}

Q_STR *q_url_resolve(const char *base, const char *reference) {
    if (!base) return NULL;
    char *ref = strdup(reference ? reference : "");
    if (!ref) return NULL;
    char *hash = strchr(ref, '#');
    if (hash) *hash = '\0';
    if (is_absolute(ref)) {
        // Apart from the lost fragment an absolute reference is returned as written; its path is
        // not normalised.
        Q_STR *out = char_to_qstr(ref);
        free(ref);
        return out;
    }
    Q_URL *b = q_url_parse(base);
    if (!b) {
        free(ref);
        return NULL;
    }
    char *rquery = strchr(ref, '?');
    // query will point into ref, so ref must live until the output is built. A lone "?" gives an
    // empty but non-NULL query, which stops the base's query from being inherited.
    if (rquery) *rquery++ = '\0';
    const char *query = rquery;
    char authority[320];
    if (b->port > 0)
        snprintf(authority, sizeof(authority), "%s:%d", b->host ? b->host : "", (int)b->port);
    else
        snprintf(authority, sizeof(authority), "%s", b->host ? b->host : "");
    Q_STR *joined = NULL;
    bool ok = true;
    if (ref[0] == '\0') {
        ok = qstrprintf_ex(&joined, "%s", b->path ? b->path : "/") != NULL;
        if (!rquery) query = b->query;
    } else if (ref[0] == '/' && ref[1] == '/') {
        const char *a = ref + 2;
        size_t al = strcspn(a, "/");
        if (al > 299) al = 299;
        memcpy(authority, a, al);
        authority[al] = '\0';
        const char *slash = strchr(a, '/');
        ok = qstrprintf_ex(&joined, "%s", slash ? slash : "/") != NULL;
    } else if (ref[0] == '/') {
        ok = qstrprintf_ex(&joined, "%s", ref) != NULL;
    } else {
        const char *bp = b->path ? b->path : "";
        const char *last = strrchr(bp, '/');
        // Keeps the base path through its last slash: "/a/b" with "c" has keep 3 and gives "/a/c",
        // while "../c" gives "/a/../c", later normalised to "/c".
        int keep = last ? (int)(last - bp + 1) : 0;
        ok = qstrprintf_ex(&joined, "%.*s%s", keep, bp, ref) != NULL;
    }
    Q_STR *out = NULL;
    if (ok) {
        char *path = (char *)malloc(4096);
        if (path) {
            _q_url_normalize_path(joined->data, path, 4096);
            ok = qstrprintf_ex(&out, "%s://%s%s", b->scheme ? b->scheme : "http", authority, path) != NULL;
            if (ok && query && query[0]) ok = qstrprintf_cat_ex(&out, "?%s", query) != NULL;
            if (!ok && out) free_qstr(&out);
            free(path);
        }
    }
    if (joined) free_qstr(&joined);
    q_url_free(&b);
    free(ref);
    return out;
}
