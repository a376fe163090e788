/* HTTP/1.1 helpers of the network module: percent-encoding, picking apart a
 * raw request, content types from file names, status texts and classes,
 * response heads with the current date, gzip/deflate bodies and
 * multipart/form-data bodies. Stateless and re-entrant. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "q_hash.h"
#include "q_list.h"
#include "q_str.h"

/* Largest body _q_http_inflate produces (also the WebSocket payload cap). */
#define Q_HTTP_INFLATE_MAX ((size_t)0x4000000)
/* Longest multipart boundary (RFC 2046 allows 70; the builder and parser
 * accept up to this). */
#define Q_HTTP_BOUNDARY_MAX 253
#define NETW_HTTP_CONTENT_TYPE_SIZE 256
/* What every network answer waits at most: an upgrade or stream head, each
 * proxy step. */
#define Q_NET_ANSWER_TIMEOUT_MS 10000

typedef struct NETW_HTTP_INFO {
    char content_type[NETW_HTTP_CONTENT_TYPE_SIZE]; /* "text/plain" when absent */
    size_t content_length;                          /* 0 absent, SIZE_MAX overflow */
    char *body;                                     /* owned or NULL */
    char *request_type;                             /* owned or NULL */
} NETW_HTTP_INFO;

typedef struct Q_HTTP_MULTIPART_PART {
    char *name;         /* "" in parsed parts, never NULL there */
    char *filename;     /* "" when none */
    char *content_type; /* "" when none */
    Q_STR *data;        /* the part's bytes; a NUL follows them */
    char *extra_params; /* builder only: e.g. "; size=10"; NULL from the parser */
} Q_HTTP_MULTIPART_PART;

/* ---- the one validator of texts that go into a request or response head -- */

/* TRUE when text is set and holds no control byte (below 0x20, 0x7F) and,
 * unless allow_space, no space. Hosts and paths pass 0, user agents,
 * server names and content types 1. */
int q_http_text_is_safe(const char *text, int allow_space);
/* TRUE when headers is "" or whole "Name: value\r\n" lines (token names,
 * values without control bytes other than tab). FALSE for NULL. */
int q_http_header_lines_are_safe(const char *headers);

/* ---- encoding and request picking ----------------------------------------- */

/* Length of the percent-encoded form; 0 for NULL or empty input. */
size_t netw_calculate_urlencoded_size(const char *str, size_t len);
/* New text with every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (caller frees);
 * NULL for NULL or no memory. */
char *netw_urlencode(const char *str, size_t len);
/* New text with "+" as a space and "%XX" decoded; a "%" without two hex
 * digits stays. NULL for NULL or no memory. Caller frees. */
char *netw_urldecode(const char *str);
/* New text of the bytes before the first space; NULL when none or NULL. */
char *netw_extract_http_request_type(const char *request);
/* Writes "/" into url, then the target between the first two spaces (cut to
 * size - 1); 1 when both spaces exist, else 0. 0 for NULL/empty request,
 * NULL url or size < 2. */
int netw_get_url_from_http_request(const char *request, char *url, size_t size);
/* Picks a whole request apart (header names case-insensitive, at line
 * starts inside the head). The body copy holds at most the bytes present.
 * All-zero record for NULL. Free with netw_info_destroy. */
[[nodiscard]] NETW_HTTP_INFO netw_extract_http_info(const char *request);
/* Frees body and request_type; TRUE (FALSE for NULL). */
int netw_info_destroy(NETW_HTTP_INFO *info);
/* New table (32 buckets) of a=b&c=d fields, values URL-decoded; pieces
 * without "=" are ignored. NULL for NULL or no memory. */
[[nodiscard]] HASH_TABLE *netw_parse_post_data(const char *post_data);
/* Constant MIME type from the file extension ("unknown" when not known);
 * NULL for NULL. Never free it. */
const char *netw_guess_http_content_type(const char *url);

/* ---- status and date ------------------------------------------------------ */

/* Reason phrase of the library's responses: "OK", "No Content", "Not
 * Modified", "Not Found", "Internal Server Error", else "Unknown". */
const char *netw_get_http_status_message(int status);
/* status / 100 for 100..599, else 0. */
int q_http_status_class(int status);
int q_http_status_is_1xx(int status);
int q_http_status_is_2xx(int status);
int q_http_status_is_3xx(int status);
int q_http_status_is_4xx(int status);
int q_http_status_is_5xx(int status);
/* Writes the current UTC time as "Sun, 06 Nov 1994 08:49:37 GMT" (English
 * names whatever the locale); 1, or 0 for NULL, a failed conversion or a
 * buffer under 30 bytes (logged). */
int netw_get_http_date(char *buffer, size_t size);
/* Writes a complete response (status line, Date, Server, Content-Type and
 * Content-Length when body->written > 0, additional_headers, Connection:
 * close, body) into *response (created when NULL, else overwritten). FALSE
 * for NULL response/server_name/content_type/additional_headers, texts with
 * control bytes, headers that are not whole "Name: value\r\n" lines, or no
 * memory. */
int netw_build_http_response(Q_STR **response, int status_code, const char *server_name, const char *content_type,
                             const char *additional_headers, const Q_STR *body);

/* ---- bodies ---------------------------------------------------------------- */

/* Decodes a gzip or deflate body (by content_encoding, any case; other or
 * no encoding gives a copy). 0 with a new *out, -1 (and *out NULL) on
 * failure, a body inflating beyond Q_HTTP_INFLATE_MAX, or NULL body/out. */
[[nodiscard]] int q_http_decode_body(const Q_STR *body, const char *content_encoding, Q_STR **out);
/* Inflates data with zlib window_bits (31 gzip, 15 zlib, -15 raw). 0 with a
 * new *out, -1 for bad or cut-short data, output beyond Q_HTTP_INFLATE_MAX
 * or no memory. */
[[nodiscard]] int _q_http_inflate(const unsigned char *data, size_t len, int window_bits, Q_STR **out);
/* Copies the boundary parameter of a Content-Type into out; 0, or -1 (out
 * empty) when absent, empty, NULL arguments or too long for out. */
int q_http_get_boundary(const char *content_type, char *out, size_t out_size);
/* New list of Q_HTTP_MULTIPART_PART of a form-data body (empty when the
 * opening delimiter is missing; an unterminated last part is dropped).
 * NULL for NULL arguments, an empty body, a boundary empty or longer than
 * Q_HTTP_BOUNDARY_MAX, or no memory. Free with q_http_multipart_parts_free. */
[[nodiscard]] LIST *q_http_parse_multipart(const Q_STR *body, const char *boundary);
/* New Q_STR of the whole form-data body of parts. Names and file names
 * write '"', CR and LF as %22, %0D, %0A. NULL for a NULL list, a bad
 * boundary, a part content type or extra parameters holding CR or LF, or
 * no memory. */
Q_STR *q_http_build_multipart(LIST *parts, const char *boundary);
/* Frees the five members and the part (a list destructor); NULL ignored. */
void q_http_multipart_part_free(void *part);
/* Destroys a list of parts and sets *parts to NULL; NULL ignored. */
void q_http_multipart_parts_free(LIST **parts);
/* New NUL-terminated copy of the first n bytes of src; NULL for NULL src or
 * no memory (logged). */
char *mp_strndup(const char *src, size_t n);
/* Value of header name in header bytes hdr[0..len) (first line whose name
 * matches in any case, then ":"), blanks trimmed; a pointer into hdr and
 * *value_len, or NULL. */
const char *_q_http_multipart_header(const char *hdr, size_t len, const char *name, size_t *value_len);
/* New text of parameter key (any case, at the start or after ";" or a
 * blank) in value[0..len): quoted up to the next quote, else up to ";" or a
 * blank. NULL when absent or no memory. */
char *_q_http_multipart_param(const char *value, size_t len, const char *key);
/* Writes the body of parts into buf (NULL: only measures); the size. */
size_t _q_http_multipart_append(LIST *parts, const char *boundary, char *buf);
