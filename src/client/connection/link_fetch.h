/* Link previews: a small HTTP/1.1 client that fetches the page behind a
 * link the user sent (and then the picture it names), and the HTML scanner
 * that takes the page's title and its Open Graph fields.
 *
 * The client only ever talks to public internet addresses: every address a
 * host name resolves to, on every redirect hop, must pass q_url's public
 * tests. One deadline bounds the whole fetch: name resolution, connect,
 * TLS handshake and every read and write wait with the time left. https
 * is TLS 1.2 or later, verified against the system's trusted roots
 * (SSL_CERT_FILE and SSL_CERT_DIR honoured) with the host name (or the IP
 * address of a literal) checked. Chunked bodies are decoded; the head is at
 * most 16 KiB and the decoded body at most the caller's limit.
 *
 * link_preview_fetch blocks: the chat runs it on a thread of its own
 * (link_preview_job.h). Nothing here keeps state between calls, so every
 * function may run on any thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "q_network_sse.h"
#include "q_url.h"

/* Sizes of a page's preview fields (bytes of text, without the NUL). */
#define LINK_META_TITLE_MAX 200
#define LINK_META_DESCRIPTION_MAX 500
#define LINK_META_IMAGE_MAX 1024

/* Results of link_preview_fetch. */
enum {
    LINK_FETCH_OK = 0,
    LINK_FETCH_BAD_ADDRESS = 1,  /* too long, not http(s), or a redirect that cannot be resolved */
    LINK_FETCH_NOT_PUBLIC = 2,   /* the host resolves to no public address */
    LINK_FETCH_NETWORK = 3,      /* network or TLS failure, or the deadline passed */
    LINK_FETCH_BAD_RESPONSE = 4, /* no complete head, a status other than 2xx/3xx, or too many redirects */
    LINK_FETCH_TOO_LARGE = 5,    /* the body is larger than the caller's limit */
    LINK_FETCH_BAD_ARGS = 6,     /* bad arguments, or no memory for the result */
};

/* The longest address taken (a longer one is LINK_FETCH_BAD_ADDRESS). */
#define LINK_FETCH_ADDRESS_MAX 1039
/* A request of this many bytes or more is never sent. */
#define LINK_FETCH_REQUEST_LIMIT 1280
/* The first request and at most three redirects. */
#define LINK_FETCH_MAX_REQUESTS 4
/* The deadline of a fetch given a time-out of 0 or less, in seconds. */
#define LINK_FETCH_DEFAULT_TIMEOUT 10
/* At the deadline, a response whose last byte came at most this long ago is
 * used as far as it arrived (a server still trickling); one silent for
 * longer is a time-out. */
#define LINK_FETCH_TRICKLE_MS 1000
/* Reads and writes move at most this much at once. */
#define LINK_FETCH_IO_PIECE 65536

/* A page's preview: text fields are entity-decoded; image is the address as
 * the page gives it (it may be relative). */
typedef struct link_meta {
    char title[LINK_META_TITLE_MAX + 1];
    char description[LINK_META_DESCRIPTION_MAX + 1];
    char image[LINK_META_IMAGE_MAX + 1];
    int32_t has_title;
    int32_t has_description;
    int32_t has_image;
} link_meta;

/* Fetches address (http or https) with GET, following at most three
 * redirects, all within timeout_seconds (0 or less: 10). On LINK_FETCH_OK,
 * *out_body is a new copy of the (decoded) body that the caller frees (at
 * least one byte is allocated even for an empty body), *out_length its
 * length, and out_content_type (when not NULL and content_type_size > 0)
 * the response's media type in lower case, cut to the buffer. On any other
 * result *out_body is NULL and *out_length 0. NULL address, out_body or
 * out_length: LINK_FETCH_BAD_ARGS. */
[[nodiscard]] int link_preview_fetch(const char *address, size_t max_body, int timeout_seconds, char **out_body,
                                     size_t *out_length, char *out_content_type, size_t content_type_size);

/* The message of a link_preview_fetch result (never NULL). */
const char *link_preview_fetch_text(int code);

/* Scans an HTML page for its title, description and picture. Clears *meta
 * first. 1 when a title was found, else 1 when a description or a picture
 * was, else 0. NULL meta: 0; NULL data: 0 with *meta cleared. */
[[nodiscard]] int link_preview_parse_html(const char *data, size_t length, link_meta *meta);

/* The raw value of attribute name inside one tag's text (tag[0..length)):
 * 1 with at most out_size - 1 bytes and a NUL in out; 0 with out emptied
 * when the tag has no such attribute with a value. NULL tag or name: 0;
 * NULL out or out_size 0: 0 and nothing written. */
int html_get_attr(const char *tag, size_t length, const char *name, char *out, size_t out_size);

/* Decodes the entities of text[0..length) (&amp; &lt; &gt; &quot; &apos;,
 * decimal and hexadecimal references) and collapses white space into out,
 * always NUL-terminated and never cut inside a UTF-8 sequence. Control
 * characters (C0, DEL, C1) and format characters (unicode_is_format: the
 * direction overrides, zero-width characters) are dropped, written or
 * referenced, except the zero-width joiner of emoji sequences. NULL out or
 * out_size 0: nothing written; NULL text: out emptied. */
void html_decode_text(const char *text, size_t length, char *out, size_t out_size);

/* True when span[0..length) equals name with ASCII letters compared without
 * case and name has exactly length bytes. NULL span or name: false. */
bool ascii_iequal(const char *span, size_t length, const char *name);

/* ---- the response reader ------------------------------------------------
 * link_preview_fetch feeds what it reads to this reader, which finds and
 * checks the head, decodes a chunked body as it arrives and holds the body
 * to the caller's limit. Declared here so that the fuzz target and the
 * tests can feed it bytes directly. */

/* link_response_feed and link_response_finish answer one of the
 * LINK_FETCH_* results, or this while more bytes are wanted. */
#define LINK_RESPONSE_MORE (-1)

typedef struct link_response {
    char *buf;     /* the head, then the (decoded) body */
    size_t length; /* bytes held in buf */
    size_t size;   /* bytes allocated */
    size_t max_body;
    int have_head;
    HTTP_RESPONSE_HEAD head;
    Q_SSE_CHUNKED chunked;
    int result; /* LINK_RESPONSE_MORE until the reader decided */
} link_response;

/* Starts a reader for a body of at most max_body bytes. NULL r: nothing. */
void link_response_init(link_response *r, size_t max_body);
/* Takes the next n bytes of the response. LINK_RESPONSE_MORE while the
 * response goes on; LINK_FETCH_OK once a 2xx body is complete (its length
 * or its last chunk came) or a 3xx head with a Location is; otherwise the
 * failing result (LINK_FETCH_BAD_RESPONSE, LINK_FETCH_TOO_LARGE,
 * LINK_FETCH_BAD_ARGS when memory runs out). Once decided, later bytes are
 * ignored and the decision is answered again. NULL r: LINK_FETCH_BAD_ARGS. */
int link_response_feed(link_response *r, const char *data, size_t n);
/* The connection ended (closed, or the deadline with the response in
 * flight): the decision on what arrived. NULL r: LINK_FETCH_BAD_ARGS. */
int link_response_finish(link_response *r);
/* The body of a decided 2xx response and its length (NULL and 0 otherwise). */
const char *link_response_body(const link_response *r, size_t *length);
/* Frees the buffer; r may be reused after link_response_init. NULL: nothing. */
void link_response_free(link_response *r);

#ifdef KESTRUNE_TEST_HOOKS
#include <sys/socket.h>
/* Test seams, compiled only into the tests' build. A policy answers 1 for
 * an address the fetcher may connect to; a resolver fills out with at most
 * max addresses of host (port in network order already set) and answers
 * their count, or a negative number as a resolver error; a CA file replaces
 * the system's trusted roots. NULL restores each default. */
typedef int (*link_fetch_policy_fn)(const struct sockaddr *address);
typedef int (*link_fetch_resolve_fn)(const char *host, uint16_t port, struct sockaddr_storage *out, int max);
void link_fetch_test_hooks(link_fetch_policy_fn policy, link_fetch_resolve_fn resolve, const char *ca_file);
#endif
