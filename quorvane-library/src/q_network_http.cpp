/* HTTP/1.1 helpers and multipart bodies: see q_network_http.h. */
#include "q_network_http.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <zlib.h>

#include "q_base64.h"
#include "q_str_util.h"

/* ---- validator ------------------------------------------------------------- */

int q_http_text_is_safe(const char *text, int allow_space) {
    if (!text) return FALSE;
    // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed char they would
    // be negative and fall under the 0x20 test. An empty string passes.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p < 0x20 || *p == 0x7F) return FALSE;
        // Only the plain space is optional: a tab is 0x09 and has already been refused above,
        // whatever allow_space says.
        if (*p == ' ' && !allow_space) return FALSE;
    }
    return TRUE;
}

static bool is_tchar(unsigned char c) {
    // strchr also matches the terminating NUL, so this returns true for a 0 byte. The caller must
    // test for the end of the string before calling it.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("!#$%&'*+-.^_`|~", c);
}

int q_http_header_lines_are_safe(const char *headers) {
    // An empty string is accepted and means no extra headers. "X-A: 1\r\n" passes, while "X-A: 1"
    // fails because each line must carry its own CRLF.
    if (!headers) return FALSE;
    const unsigned char *p = (const unsigned char *)headers;
    while (*p) {
        const unsigned char *name = p;
        while (*p && is_tchar(*p))
            p++;
        // An empty name is refused, which also refuses a bare CRLF: such a blank line would end
        // the header section early and turn the rest into body. A blank before the colon fails
        // here too.
        if (p == name || *p != ':') return FALSE;
        p++;
        // Only CR leaves this loop normally. A lone LF is below 0x20 and is refused inside it, so
        // a value cannot smuggle in a second line.
        while (*p && *p != '\r') {
            if ((*p < 0x20 && *p != '\t') || *p == 0x7F) return FALSE;
            p++;
        }
        // When the string ended without CR, p[0] is the NUL and the test stops there, so p[1] is
        // not read past the end.
        if (p[0] != '\r' || p[1] != '\n') return FALSE;
        p += 2;
    }
    return TRUE;
}

/* ---- encoding -------------------------------------------------------------- */

size_t netw_calculate_urlencoded_size(const char *str, size_t len) {
    // Counts one byte for an unreserved character and three for a %XX escape, without a NUL: "a b"
    // gives 1 + 3 + 1 = 5.
    if (!str || !len) return 0;
    size_t n = 0;
    for (size_t i = 0; i < len; i++)
        n += q_str_url_unreserved((unsigned char)str[i]) ? 1 : 3;
    return n;
}

char *netw_urlencode(const char *str, size_t len) {
    q_assert(str, return NULL);
    Q_STR *enc = q_str_url_encode_n(str, len);
    if (!enc) return NULL;
    char *out = enc->data; /* the text outlives its record */
    free(enc);
    return out;
}

char *netw_urldecode(const char *str) {
    q_assert(str, return NULL);
    char *out = NULL;
    // Decoding turns each three-character escape into one byte, so the input length plus a NUL is
    // room enough. The caller frees the result.
    q_calloc(out, char, strlen(str) + 1);
    if (!out) return NULL;
    q_str_url_decode_to(str, out);
    return out;
}

char *netw_extract_http_request_type(const char *request) {
    q_assert(request, return NULL);
    // The method is whatever stands before the first space: "GET /a HTTP/1.1" gives "GET". The
    // copy is malloc'ed; inside a NETW_HTTP_INFO it is released by netw_info_destroy.
    const char *sp = strchr(request, ' ');
    if (!sp) return NULL;
    return mp_strndup(request, (size_t)(sp - request));
}

int netw_get_url_from_http_request(const char *request, char *url, size_t size) {
    q_assert(request && strlen(request) > 0, return 0);
    q_assert(url && size > 1, return 0);
    // Set before any parsing, so a request without two spaces returns 0 but still leaves "/" in
    // url. The size > 1 check above guarantees room for it.
    strcpy(url, "/");
    const char *first = strchr(request, ' ');
    if (!first) return 0;
    const char *second = strchr(first + 1, ' ');
    if (!second) return 0;
    size_t n = (size_t)(second - first - 1);
    // A longer target is cut and still returns 1: with size 4, "/index" becomes "/in".
    if (n > size - 1) n = size - 1;
    memcpy(url, first + 1, n);
    url[n] = '\0';
    return 1;
}

/* The value of header name in the head request[0..head_end): the first line
 * whose name matches in any case; blanks after the colon skipped. NULL when
 * absent; *line_end is the offset of the line's CR (or head_end). */
static const char *head_value(const char *request, size_t head_end, const char *name, size_t *value_len) {
    // value_len is written only when the header is found, so callers must test the returned
    // pointer first.
    size_t nlen = strlen(name);
    // Starting at the first CRLF skips the request line, which has no header name. Each round then
    // steps over one CRLF to the next line.
    const char *line = strstr(request, "\r\n");
    while (line && (size_t)(line - request) < head_end) {
        line += 2;
        size_t off = (size_t)(line - request);
        if (off >= head_end) break;
        const char *eol = strstr(line, "\r\n");
        // line[nlen] may be read only because all nlen characters matched, so the string reaches
        // at least that far. The colon test keeps a longer name with the same beginning from
        // matching.
        if (strncasecmp(line, name, nlen) == 0 && line[nlen] == ':') {
            const char *v = line + nlen + 1;
            while (*v == ' ' || *v == '\t')
                v++;
            if (!eol) {
                *value_len = (size_t)-1; /* no line end: the value is unusable */
                return v;
            }
            *value_len = eol >= v ? (size_t)(eol - v) : 0;
            return v;
        }
        line = eol;
    }
    return NULL;
}

NETW_HTTP_INFO netw_extract_http_info(const char *request) {
    NETW_HTTP_INFO info;
    // Zeroing makes each early return well defined: pointers NULL, length 0 and an empty content
    // type.
    memset(&info, 0, sizeof(info));
    if (!request) return info;
    info.request_type = netw_extract_http_request_type(request);
    const char *end = strstr(request, "\r\n\r\n");
    // The + 2 keeps the CRLF of the last header inside the head and leaves the blank line out. For
    // "GET / HTTP/1.1\r\nA: b\r\n\r\n", end is at 20 and head_end is 22, so the line at 16 is
    // searched and the one at 22 stops the search. Without a blank line the whole text counts as
    // head.
    size_t head_end = end ? (size_t)(end - request) + 2 : strlen(request);

    size_t vlen = 0;
    const char *ct = head_value(request, head_end, "Content-Type", &vlen);
    if (!ct) {
        // The default is for an absent header only. One whose line has no CRLF comes back with
        // length (size_t)-1 and leaves content_type empty.
        strcpy(info.content_type, "text/plain");
    } else if (vlen != (size_t)-1) {
        if (vlen > NETW_HTTP_CONTENT_TYPE_SIZE - 1) vlen = NETW_HTTP_CONTENT_TYPE_SIZE - 1;
        memcpy(info.content_type, ct, vlen);
        info.content_type[vlen] = '\0';
    }

    const char *cl = head_value(request, head_end, "Content-Length", &vlen);
    if (cl) {
        // strtoull reports overflow through errno and does not reset it on success, so an old
        // ERANGE would otherwise be taken for a failure of this call.
        errno = 0;
        unsigned long long n = 0;
        /* Digits only: strtoull would take a sign and wrap "-1" round. */
        if (*cl >= '0' && *cl <= '9') n = strtoull(cl, NULL, 10);
        if (errno == ERANGE || n > SIZE_MAX) {
            q_log(LOG_ERR, "could not get content_length for request %p, returned %s", (const void *)request,
                  q_log_errno_text(ERANGE, "overflow"));
            // SIZE_MAX marks an unusable length. The body stays NULL, while the request type and
            // content type already found are kept.
            info.content_length = SIZE_MAX;
            return info;
        }
        info.content_length = (size_t)n;
    }
    if (end && info.content_length != 0 && info.content_length != SIZE_MAX) {
        const char *body = end + 4;
        // The declared length is only an upper bound: with Content-Length 10 and "abc" received,
        // body is "abc" but content_length stays 10. Do not use content_length as the size of
        // body; the copy also ends at the first NUL.
        size_t present = strnlen(body, info.content_length);
        info.body = mp_strndup(body, present);
    }
    return info;
}

int netw_info_destroy(NETW_HTTP_INFO *info) {
    q_assert(info, return FALSE);
    free(info->body);
    free(info->request_type);
    // Clearing the pointers lets a second call on the same record free nothing twice. The record
    // itself belongs to the caller.
    info->body = NULL;
    info->request_type = NULL;
    return TRUE;
}

HASH_TABLE *netw_parse_post_data(const char *post_data) {
    q_assert(post_data, return NULL);
    // strtok_r and the split at "=" write NULs into the text, so the work is done on a copy and
    // post_data stays unchanged.
    char *copy = strdup(post_data);
    q_assert(copy, return NULL);
    HASH_TABLE *table = new_ht(32);
    if (!table) {
        free(copy);
        return NULL;
    }
    char *save = NULL;
    for (char *piece = strtok_r(copy, "&", &save); piece; piece = strtok_r(NULL, "&", &save)) {
        char *eq = strchr(piece, '=');
        // A piece without "=" is dropped, so "a=1&b&c=2" stores a and c. The split is at the first
        // "=", so "a=1=2" has the value "1=2".
        if (!eq) continue;
        *eq = '\0';
        char *value = netw_urldecode(eq + 1);
        if (value) ht_put_string(table, piece, value);
        free(value);
    }
    free(copy);
    return table;
}

const char *netw_guess_http_content_type(const char *url) {
    q_assert(url, return NULL);
    char copy[1024];
    // A longer URL is judged by its first 1023 bytes.
    size_t n = strnlen(url, sizeof(copy) - 1);
    memcpy(copy, url, n);
    copy[n] = '\0';
    char *q = strchr(copy, '?');
    // The query has to go before the search for the last dot: "/a.css?v=1.2" would otherwise yield
    // ".2" instead of ".css".
    if (q) *q = '\0';
    const char *ext = strrchr(copy, '.');
    if (!ext) return "unknown";
    static const struct {
        const char *ext, *type;
    } table[] = {{".html", "text/html"},        {".htm", "text/html"},       {".txt", "text/plain"},
                 {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},     {".png", "image/png"},
                 {".gif", "image/gif"},         {".css", "text/css"},        {".js", "application/javascript"},
                 {".json", "application/json"}, {".xml", "application/xml"}, {".pdf", "application/pdf"},
                 {".zip", "application/zip"},   {".mp4", "video/mp4"},       {".mp3", "audio/mpeg"},
                 {".wav", "audio/wav"},         {".ogg", "audio/ogg"}};
    // The comparison is case-sensitive, so ".PNG" gives "unknown". The result is a static string
    // and must not be freed.
    for (const auto &e : table)
        if (strcmp(ext, e.ext) == 0) return e.type;
    return "unknown";
}

/* ---- status and date -------------------------------------------------------- */

const char *netw_get_http_status_message(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            // netw_build_http_response prints this text as the reason phrase, so a code without a
            // case above, such as 201, is sent as "201 Unknown".
            return "Unknown";
    }
}

// Integer division drops the last two digits: 404 gives 4. Codes outside 100 to 599 give 0.
int q_http_status_class(int status) { return status >= 100 && status <= 599 ? status / 100 : 0; }
int q_http_status_is_1xx(int status) { return status >= 100 && status <= 199; }
int q_http_status_is_2xx(int status) { return status >= 200 && status <= 299; }
int q_http_status_is_3xx(int status) { return status >= 300 && status <= 399; }
int q_http_status_is_4xx(int status) { return status >= 400 && status <= 499; }
int q_http_status_is_5xx(int status) { return status >= 500 && status <= 599; }

int netw_get_http_date(char *buffer, size_t size) {
    q_assert(buffer, return 0);
    time_t now = time(NULL);
    struct tm tm;
    if (!gmtime_r(&now, &tm)) {
        q_log(LOG_ERR, "gmtime_s failed");
        return 0;
    }
    /* Fixed English names: strftime would follow LC_TIME. */
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The text takes 29 characters plus the NUL, as in "Thu, 01 Jan 1970 00:00:00 GMT".
    if (size < 30) {
        q_log(LOG_ERR, "strftime failed: buffer too small");
        return 0;
    }
    // struct tm counts years from 1900 and months from 0, hence the added 1900 and the direct
    // table index. The remainders keep both indexes inside their tables.
    int n = snprintf(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                     months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The size check above assumes a four-digit year; a longer one could still overrun 30 bytes,
    // and then the cut text is discarded.
    if (n < 0 || (size_t)n >= size) {
        q_log(LOG_ERR, "strftime failed: buffer too small");
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

int netw_build_http_response(Q_STR **response, int status_code, const char *server_name, const char *content_type,
                             const char *additional_headers, const Q_STR *body) {
    q_assert(response, return FALSE);
    q_assert(server_name, return FALSE);
    q_assert(content_type, return FALSE);
    q_assert(additional_headers, return FALSE);
    // Both strings are printed inside header lines, where a CR or LF would start a line of its
    // own.
    if (!q_http_text_is_safe(server_name, 1) || !q_http_text_is_safe(content_type, 1)) {
        q_log(LOG_ERR, "netw_build_http_response: control characters in server name or content type");
        return FALSE;
    }
    // These lines are pasted directly before "Connection:", so a missing final CRLF would merge
    // the last one with it. Callers without extra headers pass "", not NULL.
    if (!q_http_header_lines_are_safe(additional_headers)) {
        q_log(LOG_ERR, "netw_build_http_response: additional headers are not whole \"Name: value\\r\\n\" lines");
        return FALSE;
    }
    char date[128] = "";
    // A failed date does not stop the response; the Date header then goes out with an empty value.
    if (!netw_get_http_date(date, sizeof(date))) date[0] = '\0';
    const char *reason = netw_get_http_status_message(status_code);
    if (*response) empty_qstr(*response);
    // A NULL body, one without data and one of length 0 all take the short form, which announces
    // Content-Length 0 and sends no Content-Type.
    bool has_body = body && body->data && body->written > 0;
    Q_STR *r = NULL;
    if (has_body) {
        r = qstrprintf_ex(response,
                          "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\nContent-Length: "
                          "%zu\r\n%sConnection: %s\r\n\r\n",
                          status_code, reason, date, server_name, content_type, body->written, additional_headers,
                          "close");
        // The body is appended by its byte count rather than through the format, because a %s
        // would stop at the first NUL of binary data.
        if (r) r = qstrcat_ex(response, body->data, body->written, 1);
        q_log(LOG_DEBUG, "body response");
    } else {
        r = qstrprintf_ex(response,
                          "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: %s\r\nContent-Length: 0\r\n%sConnection: %s\r\n\r\n",
                          status_code, reason, date, server_name, additional_headers, "close");
        q_log(LOG_DEBUG, "empty response");
    }
    return r ? TRUE : FALSE;
}

/* ---- bodies ------------------------------------------------------------------ */

/* A Q_STR that takes over buf (len bytes, a NUL after them). */
static Q_STR *adopt_buffer(char *buf, size_t len) {
    // On failure buf still belongs to the caller, which must free it. On success length counts the
    // NUL and written does not: 5 bytes give length 6 and written 5.
    Q_STR *s = NULL;
    q_calloc(s, Q_STR, 1);
    if (!s) return NULL;
    s->data = buf;
    s->length = len + 1;
    s->written = len;
    return s;
}

int _q_http_inflate(const unsigned char *data, size_t len, int window_bits, Q_STR **out) {
    q_assert(data, return -1);
    q_assert(out, return -1);
    *out = NULL;
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, window_bits) != Z_OK) {
        q_log(LOG_ERR, "_q_http_inflate: inflateInit2 failed");
        return -1;
    }
    /* Room for the cap plus one byte (to see it exceeded) and the NUL. */
    const size_t limit = Q_HTTP_INFLATE_MAX + 2;
    // The first guess is four times the input, held between 4096 and limit: 1000 bytes start at
    // 4096. Comparing with limit / 4 first keeps the multiplication from overflowing.
    size_t cap = len < limit / 4 ? len * 4 : limit;
    if (cap < 4096) cap = 4096;
    char *buf = (char *)malloc(cap);
    if (!buf) {
        q_log(LOG_ERR, "_q_http_inflate: could not allocate %zu bytes", cap);
        inflateEnd(&zs);
        return -1;
    }
    size_t written = 0, in_off = 0;
    int rc = Z_OK;
    for (;;) {
        // One byte is always held back for the NUL, so the buffer counts as full when written
        // reaches cap - 1. Growing before the call gives inflate at least one byte of room.
        if (cap - 1 - written < 1) {
            if (cap >= limit) {
                q_log(LOG_ERR, "_q_http_inflate: body inflates beyond %zu bytes", Q_HTTP_INFLATE_MAX);
                rc = Z_MEM_ERROR;
                break;
            }
            size_t grown = cap > limit / 2 ? limit : cap * 2;
            char *nb = (char *)realloc(buf, grown);
            if (!nb) {
                q_log_realloc_failure(buf, char, grown);
                // The old buffer survives a failed realloc. Setting rc to something other than
                // Z_STREAM_END sends control to the common failure path, which frees it.
                rc = Z_MEM_ERROR;
                break;
            }
            buf = nb;
            cap = grown;
        }
        // zlib counts its input and output in 32-bit fields, so larger buffers are handed over in
        // pieces and in_off and written keep the full totals.
        size_t in_chunk = len - in_off > UINT32_MAX ? UINT32_MAX : len - in_off;
        size_t out_room = cap - 1 - written > UINT32_MAX ? UINT32_MAX : cap - 1 - written;
        zs.next_in = (Bytef *)(data + in_off);
        zs.avail_in = (uInt)in_chunk;
        zs.next_out = (Bytef *)(buf + written);
        zs.avail_out = (uInt)out_room;
        rc = inflate(&zs, Z_NO_FLUSH);
        // inflate lowers avail_in and avail_out by what it used, so the differences are the bytes
        // consumed and produced in this round.
        in_off += in_chunk - zs.avail_in;
        written += out_room - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && zs.avail_out > 0) break; /* input ended before the stream did */
        // Z_BUF_ERROR gets this far only when the output is full. That is no failure: the loop
        // goes round and enlarges the buffer.
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        if (zs.avail_out > 0 && in_off >= len) { /* all input used, no end: cut short */
            rc = Z_BUF_ERROR;
            break;
        }
    }
    inflateEnd(&zs);
    // The buffer can hold one byte more than Q_HTTP_INFLATE_MAX, so a stream that ends exactly one
    // byte over the cap leaves the loop normally and is caught here.
    if (rc != Z_STREAM_END || written > Q_HTTP_INFLATE_MAX) {
        if (written > Q_HTTP_INFLATE_MAX)
            q_log(LOG_ERR, "_q_http_inflate: body inflates beyond %zu bytes", Q_HTTP_INFLATE_MAX);
        free(buf);
        return -1;
    }
    // Gives memory back only when more than 64 KiB lie unused. If the shrinking realloc fails, the
    // larger buffer is still valid and is kept.
    if (cap - written > 65536) {
        char *fit = (char *)realloc(buf, written + 1);
        if (fit) buf = fit;
    }
    buf[written] = '\0';
    *out = adopt_buffer(buf, written);
    if (!*out) {
        free(buf);
        return -1;
    }
    return 0;
}

int q_http_decode_body(const Q_STR *body, const char *content_encoding, Q_STR **out) {
    if (!body || !out) return -1;
    *out = NULL;
    char enc[32] = "";
    if (content_encoding) {
        // Lower-cased because strstr is case-sensitive, and cut to 31 characters to fit enc; an
        // encoding named further on is not seen.
        size_t n = strnlen(content_encoding, 31);
        for (size_t i = 0; i < n; i++)
            enc[i] = (char)ascii_to_lower((unsigned char)content_encoding[i]);
        enc[n] = '\0';
    }
    bool has = body->data && body->written > 0;
    // Window bits 31 tell zlib to expect a gzip wrapper with the largest window; -15 means raw
    // deflate and 15 a zlib header.
    if (has && strstr(enc, "gzip")) return _q_http_inflate((const unsigned char *)body->data, body->written, 31, out);
    if (has && strstr(enc, "deflate")) {
        // Senders use "deflate" for both raw and zlib-wrapped data, so raw is tried first. A
        // failed try frees its buffer and leaves *out NULL, so the second starts afresh.
        if (_q_http_inflate((const unsigned char *)body->data, body->written, -15, out) == 0) return 0;
        return _q_http_inflate((const unsigned char *)body->data, body->written, 15, out);
    }
    // Reached without a body or with an encoding not handled above. "br", for example, is not
    // refused: the result is 0 and the bytes are still encoded. An absent body gives an empty
    // string, so success always hands the caller a string to free.
    if (!body->data) {
        *out = new_qstr(1);
        return *out ? 0 : -1;
    }
    *out = qstrdup(body);
    return *out ? 0 : -1;
}

int q_http_get_boundary(const char *content_type, char *out, size_t out_size) {
    if (!out || out_size == 0) return -1;
    out[0] = '\0';
    if (!content_type) return -1;
    const char *b = q_strcasestr(content_type, "boundary=");
    if (!b) return -1;
    // Steps over the 9 characters of "boundary=". A quoted value runs to the closing quote, or to
    // the end when that is missing; a bare one stops at a semicolon, space, CR or LF.
    b += 9;
    size_t n = 0;
    if (*b == '"') {
        b++;
        const char *close = strchr(b, '"');
        n = close ? (size_t)(close - b) : strlen(b);
    } else {
        if (*b == '\0' || *b == ';') return -1;
        n = strcspn(b, "; \r\n");
    }
    // A boundary that does not fit is refused rather than cut, since a shortened one would no
    // longer match the delimiters in the body.
    if (n == 0 || n > out_size - 1) return -1;
    memcpy(out, b, n);
    out[n] = '\0';
    return 0;
}

char *mp_strndup(const char *src, size_t n) {
    if (!src) return NULL;
    char *out = (char *)malloc(n + 1);
    if (!out) {
        q_log(LOG_ERR, "mp_strndup: could not allocate %zu bytes", n + 1);
        return NULL;
    }
    // Unlike strndup this does not stop at a NUL, so src must have n readable bytes. With n of 0
    // the result is an allocated empty string, not NULL.
    memcpy(out, src, n);
    out[n] = '\0';
    return out;
}

static bool prefix_ci(const char *s, size_t len, const char *word) {
    size_t wl = strlen(word);
    // The length is compared first because s is a slice without a NUL of its own; a shorter slice
    // would let the comparison read into the following bytes.
    return len >= wl && strncasecmp(s, word, wl) == 0;
}

const char *_q_http_multipart_header(const char *hdr, size_t len, const char *name, size_t *value_len) {
    if (!hdr || !name || !value_len) return NULL;
    size_t nlen = strlen(name);
    size_t pos = 0;
    while (pos < len) {
        // Lines are split at LF alone, so both CRLF and bare LF work; the CR is trimmed from the
        // end of the value below. The returned pointer lies inside hdr and has no terminator, so
        // callers need value_len.
        const char *nl = (const char *)memchr(hdr + pos, '\n', len - pos);
        size_t le = nl ? (size_t)(nl - hdr) : len;
        size_t ll = le - pos;
        // The length test keeps the colon index inside the line.
        if (ll > nlen + 1 && prefix_ci(hdr + pos, ll, name) && hdr[pos + nlen] == ':') {
            size_t vs = pos + nlen + 1, ve = le;
            while (vs < ve && (hdr[vs] == ' ' || hdr[vs] == '\t'))
                vs++;
            while (ve > vs && (hdr[ve - 1] == ' ' || hdr[ve - 1] == '\t' || hdr[ve - 1] == '\r'))
                ve--;
            *value_len = ve - vs;
            return hdr + vs;
        }
        pos = le + 1;
    }
    return NULL;
}

char *_q_http_multipart_param(const char *value, size_t len, const char *key) {
    if (!value || !key) return NULL;
    size_t klen = strlen(key);
    // The bound keeps the position of "=" inside the value, which is not NUL-terminated at len.
    for (size_t i = 0; i + klen + 1 <= len; i++) {
        /* A parameter starts the value or follows ";" or a blank: "name"
         * must not match the end of "filename". */
        if (i > 0 && value[i - 1] != ';' && value[i - 1] != ' ' && value[i - 1] != '\t') continue;
        if (strncasecmp(value + i, key, klen) != 0 || value[i + klen] != '=') continue;
        size_t s = i + klen + 1;
        if (s >= len) return mp_strndup("", 0);
        if (value[s] == '"') {
            s++;
            // Without a closing quote the rest of the value is taken. When the opening quote is
            // the last byte, the search covers 0 bytes and the result is an empty string.
            const char *q = (const char *)memchr(value + s, '"', len - s);
            size_t e = q ? (size_t)(q - value) : len;
            return mp_strndup(value + s, e - s);
        }
        size_t e = s;
        while (e < len && value[e] != ';' && value[e] != ' ')
            e++;
        return mp_strndup(value + s, e - s);
    }
    return NULL;
}

static const char *find_bytes(const char *hay, size_t hlen, const char *needle, size_t nlen) {
    // Part data may contain NUL bytes, at which strstr would stop.
    return (const char *)memmem(hay, hlen, needle, nlen);
}

void q_http_multipart_part_free(void *ptr) {
    Q_HTTP_MULTIPART_PART *part = (Q_HTTP_MULTIPART_PART *)ptr;
    // The void pointer lets this serve as the list's item destructor. It also frees half-filled
    // parts, because the parser calls it when an allocation failed.
    if (!part) return;
    free(part->name);
    free(part->filename);
    free(part->content_type);
    if (part->data) free_qstr(&part->data);
    free(part->extra_params);
    free(part);
}

void q_http_multipart_parts_free(LIST **parts) {
    if (parts && *parts) list_destroy(parts);
}

LIST *q_http_parse_multipart(const Q_STR *body, const char *boundary) {
    q_assert(body, return NULL);
    q_assert(boundary, return NULL);
    if (!body->data || body->written == 0) return NULL;
    size_t blen = strlen(boundary);
    if (blen == 0 || blen > Q_HTTP_BOUNDARY_MAX) return NULL;
    // The 8 spare bytes cover the longest prefix, CRLF plus two dashes, and the NUL.
    char delim[Q_HTTP_BOUNDARY_MAX + 8], end_delim[Q_HTTP_BOUNDARY_MAX + 8];
    snprintf(delim, sizeof(delim), "--%s", boundary);
    snprintf(end_delim, sizeof(end_delim), "\r\n--%s", boundary);
    size_t dlen = blen + 2, elen = blen + 4;
    LIST *parts = new_generic_list(0);
    if (!parts) return NULL;
    const char *data = body->data;
    size_t len = body->written;
    // The first delimiter is searched without a leading CRLF because it may open the body. When it
    // is missing the result is an empty list, not NULL.
    const char *d = find_bytes(data, len, delim, dlen);
    if (!d) return parts;
    size_t pos = (size_t)(d - data) + dlen;
    for (;;) {
        // Two dashes right after a boundary mark the closing delimiter.
        if (len - pos >= 2 && data[pos] == '-' && data[pos + 1] == '-') break;
        if (len - pos >= 2 && data[pos] == '\r' && data[pos + 1] == '\n')
            pos += 2;
        else if (len - pos >= 1 && data[pos] == '\n')
            pos += 1;
        if (len - pos < elen) break;
        // The CRLF before a delimiter belongs to the delimiter, so it is not part of the data.
        // With boundary AB and "--AB\r\nA: b\r\n\r\nhi\r\n--AB--", the part starts at 6, e is at
        // 16 and the data is "hi".
        const char *e = find_bytes(data + pos, len - pos, end_delim, elen);
        // A part without a following delimiter is dropped; the parts before it are still returned.
        if (!e) break;
        const char *pstart = data + pos;
        size_t plen = (size_t)(e - pstart);
        Q_HTTP_MULTIPART_PART *part = NULL;
        q_calloc(part, Q_HTTP_MULTIPART_PART, 1);
        if (!part) break;
        const char *sep = find_bytes(pstart, plen, "\r\n\r\n", 4);
        if (sep) {
            size_t hlen = (size_t)(sep - pstart);
            size_t vlen = 0;
            const char *cd = _q_http_multipart_header(pstart, hlen, "Content-Disposition", &vlen);
            if (cd) {
                part->name = _q_http_multipart_param(cd, vlen, "name");
                part->filename = _q_http_multipart_param(cd, vlen, "filename");
            }
            const char *ct = _q_http_multipart_header(pstart, hlen, "Content-Type", &vlen);
            if (ct) part->content_type = mp_strndup(ct, vlen);
            size_t dstart = hlen + 4;
            char_to_qstr_ex(pstart + dstart, plen - dstart, &part->data);
        }
        // Absent values become empty strings, so readers of a parsed part find no NULL in these
        // four fields. extra_params is not filled in and stays NULL.
        if (!part->name) part->name = mp_strndup("", 0);
        if (!part->filename) part->filename = mp_strndup("", 0);
        if (!part->content_type) part->content_type = mp_strndup("", 0);
        if (!part->data) part->data = new_qstr(1);
        if (!part->name || !part->filename || !part->content_type || !part->data ||
            !list_push(parts, part, q_http_multipart_part_free)) {
            // The part did not enter the list, so it is freed here; the caller gets the parts
            // collected so far.
            q_http_multipart_part_free(part);
            break;
        }
        pos = (size_t)(e - data) + elen;
    }
    return parts;
}

/* Appends n bytes (or only counts them when buf is NULL). */
static void put(char *buf, size_t *at, const char *src, size_t n) {
    if (buf && n) memcpy(buf + *at, src, n);
    *at += n;
}

/* A quoted value with '"', CR and LF percent-encoded so it cannot end the
 * quotes or the header line. */
static void put_quoted(char *buf, size_t *at, const char *s) {
    put(buf, at, "\"", 1);
    for (; s && *s; s++) {
        if (*s == '"')
            put(buf, at, "%22", 3);
        else if (*s == '\r')
            put(buf, at, "%0D", 3);
        else if (*s == '\n')
            put(buf, at, "%0A", 3);
        else
            put(buf, at, s, 1);
    }
    put(buf, at, "\"", 1);
}

// Runs twice with the same parts: with buf NULL it only counts, then it writes. Anything added
// here must go through put, or the count and the bytes written will differ. No NUL is written.
size_t _q_http_multipart_append(LIST *parts, const char *boundary, char *buf) {
    size_t at = 0;
    size_t blen = strlen(boundary);
    for (LIST_NODE *n = parts->start; n; n = n->next) {
        const Q_HTTP_MULTIPART_PART *p = (const Q_HTTP_MULTIPART_PART *)n->item_ptr;
        if (!p) continue;
        put(buf, &at, "--", 2);
        put(buf, &at, boundary, blen);
        static const char cd[] = "\r\nContent-Disposition: form-data; name=";
        put(buf, &at, cd, sizeof(cd) - 1);
        put_quoted(buf, &at, p->name);
        // An empty filename is left out, so a plain field read by q_http_parse_multipart is not
        // written back as a file.
        if (p->filename && p->filename[0]) {
            put(buf, &at, "; filename=", 11);
            put_quoted(buf, &at, p->filename);
        }
        // Written as it stands, so extra_params must bring its own leading separator.
        if (p->extra_params && p->extra_params[0]) put(buf, &at, p->extra_params, strlen(p->extra_params));
        put(buf, &at, "\r\n", 2);
        if (p->content_type && p->content_type[0]) {
            put(buf, &at, "Content-Type: ", 14);
            put(buf, &at, p->content_type, strlen(p->content_type));
            put(buf, &at, "\r\n", 2);
        }
        put(buf, &at, "\r\n", 2);
        if (p->data && p->data->data) put(buf, &at, p->data->data, p->data->written);
        // This CRLF is the start of the next delimiter, as the parser expects, and not part of the
        // data.
        put(buf, &at, "\r\n", 2);
    }
    put(buf, &at, "--", 2);
    put(buf, &at, boundary, blen);
    put(buf, &at, "--\r\n", 4);
    return at;
}

static bool has_line_break(const char *s) { return s && strpbrk(s, "\r\n") != NULL; }

Q_STR *q_http_build_multipart(LIST *parts, const char *boundary) {
    q_assert(parts, return NULL);
    q_assert(boundary, return NULL);
    size_t blen = strlen(boundary);
    if (blen == 0 || blen > Q_HTTP_BOUNDARY_MAX || has_line_break(boundary)) return NULL;
    for (LIST_NODE *n = parts->start; n; n = n->next) {
        const Q_HTTP_MULTIPART_PART *p = (const Q_HTTP_MULTIPART_PART *)n->item_ptr;
        // These two fields are written raw, where a line break would add header lines. Name and
        // filename need no check because put_quoted encodes their line breaks.
        if (p && (has_line_break(p->content_type) || has_line_break(p->extra_params))) {
            q_log(LOG_ERR, "q_http_build_multipart: line break in a part's content type or parameters");
            return NULL;
        }
    }
    size_t size = _q_http_multipart_append(parts, boundary, NULL);
    char *buf = NULL;
    // The extra zeroed byte is the NUL that adopt_buffer requires after the text; the append pass
    // does not write one.
    q_calloc(buf, char, size + 1);
    if (!buf) return NULL;
    _q_http_multipart_append(parts, boundary, buf);
    Q_STR *out = adopt_buffer(buf, size);
    if (!out) free(buf);
    return out;
}
