/* A lenient URL toolkit: splits scheme://authority/path?query into a record,
 * rebuilds and normalises URLs, percent-encodes and resolves references the
 * way a browser resolves links. It accepts any scheme, validates nothing and
 * never fails on odd input (it yields odd parts): it decides nothing. Links
 * that are opened or fetched go through url_parse (q_url.h). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "q_str.h"

#define Q_URL_MAX_PARAMS 64

typedef struct Q_URL_PARAM {
    char *key;
    char *value;
} Q_URL_PARAM;

typedef struct Q_URL {
    char *scheme; /* as written; "http" without "://" */
    char *host;   /* may be empty; user information is not split off */
    int32_t port; /* 0 when none */
    char *path;   /* starts with "/" */
    char *query;  /* after the first "?" (fragment kept), or NULL */
    Q_URL_PARAM params[Q_URL_MAX_PARAMS];
    int32_t nb_params;
} Q_URL;

/* New record of text (parts that could not be copied stay NULL); NULL for
 * NULL or no memory. Free with q_url_free. */
[[nodiscard]] Q_URL *q_url_parse(const char *text);
/* New scheme://host[:port]path[?query]; NULL for NULL or no memory. */
Q_STR *q_url_build(const Q_URL *url);
/* New normalised form (lower-case scheme and host, dot segments removed,
 * default port dropped); NULL for NULL or no memory. */
Q_STR *q_url_normalize(const Q_URL *url);
/* q_url_parse + q_url_normalize; NULL when either fails. */
Q_STR *q_url_normalize_str(const char *text);
/* Percent-encoded text (q_str_url_encode); NULL for NULL. */
Q_STR *q_url_encode(const char *text);
/* "%XX" decoded and "+" as a space; a "%" without two hex digits stays.
 * NULL for NULL or no memory. */
Q_STR *q_url_decode(const char *text);
/* New absolute URL of reference against base (a NULL reference counts as
 * empty); NULL when base is NULL or no memory. */
Q_STR *q_url_resolve(const char *base, const char *reference);
/* Frees the record and its strings, sets *url to NULL; NULL ignored. */
void q_url_free(Q_URL **url);
/* Writes the normalised path (dot segments and empty segments removed,
 * never above the root, at most 256 segments) into out (out_size >= 2). */
void _q_url_normalize_path(const char *path, char *out, size_t out_size);
