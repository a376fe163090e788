/* Address checks, HTTP heads and http(s) URLs. Protocol text is judged with
 * explicit ASCII classes only: the locale must never change what a URL or
 * a header is. */
#include "q_url.h"

#include <stdio.h>
#include <string.h>

namespace {

/* Space and every control byte, DEL included: none may appear in a link. */
inline bool is_ctl_or_space(unsigned char c) { return c <= 0x20 || c == 0x7F; }
// Takes an unsigned char, so callers cast first; a plain char may be negative for bytes from 0x80
// up.
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }
inline bool is_ows(unsigned char c) { return c == ' ' || c == '\t'; }

/* Header-name bytes: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~ */
bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
    // strchr also finds the terminator of its string, so a zero byte must be ruled out first.
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

/* s[0..len) equals the NUL-terminated word, ASCII case-insensitive. */
bool equals_ci(const char *s, size_t len, const char *word) {
    size_t wl = strlen(word);
    // Comparing lengths first keeps a mere prefix from matching and keeps the loop inside word.
    if (len != wl) return false;
    for (size_t i = 0; i < len; i++)
        if (ascii_lower((unsigned char)s[i]) != ascii_lower((unsigned char)word[i])) return false;
    return true;
}

// The length test comes first, so no byte beyond s[0..len) is read.
bool starts_ci(const char *s, size_t len, const char *prefix) {
    size_t pl = strlen(prefix);
    return len >= pl && equals_ci(s, pl, prefix);
}

/* Position of "\r\n" at or after from, or len. */
size_t find_crlf(const char *b, size_t from, size_t len) {
    // A lone CR or lone LF does not end a line. A CR as the last byte is not matched either, since
    // its LF lies outside the range.
    for (size_t i = from; i + 1 < len; i++)
        if (b[i] == '\r' && b[i + 1] == '\n') return i;
    return len;
}

/* Length of the head through "\r\n\r\n" found within the first
 * HTTP_HEAD_MAX bytes, or 0. */
size_t head_end(const char *b, size_t len) {
    // The blank line itself must fit within the limit, so a larger buffer does not allow a larger
    // head.
    size_t lim = len < HTTP_HEAD_MAX ? len : HTTP_HEAD_MAX;
    for (size_t i = 0; i + 3 < lim; i++)
        if (b[i] == '\r' && b[i + 1] == '\n' && b[i + 2] == '\r' && b[i + 3] == '\n') return i + 4;
    return 0;
}

// Narrows the half-open range [start, end) without touching the bytes. A range of blanks alone
// ends up empty, with start equal to end.
void trim_ows(const char *b, size_t *start, size_t *end) {
    while (*start < *end && is_ows((unsigned char)b[*start]))
        (*start)++;
    while (*end > *start && is_ows((unsigned char)b[*end - 1]))
        (*end)--;
}

// Tests the half-open range [from, to); an empty range counts as zero.
bool all_zero(const unsigned char *a, size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
        if (a[i]) return false;
    return true;
}

/* Port text: 1 to 5 digits, 1..65535. */
bool parse_port(const char *s, size_t len, uint16_t *port) {
    // Five digits reach 99999 at most, so v cannot overflow before the range check. Leading zeros
    // are accepted: "00080" is 80.
    if (len < 1 || len > 5) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (!is_digit((unsigned char)s[i])) return false;
        v = v * 10 + (uint32_t)(s[i] - '0');
    }
    if (v < 1 || v > 65535) return false;
    *port = (uint16_t)v;
    return true;
}

}  // namespace

/* ---- addresses ---------------------------------------------------------- */

int ipv4_is_reserved(const unsigned char *addr) {
    // A missing address counts as reserved, so a caller that refuses reserved addresses refuses
    // this too.
    if (!addr) return 1;
    unsigned a = addr[0], b = addr[1], c = addr[2];
    return a == 0 || a == 10 || (a == 100 && (b & 0xC0) == 64) || a == 127 || (a == 169 && b == 254) ||
           (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 0 && (c == 0 || c == 2)) || (a == 192 && b == 168) ||
           (a == 198 && (b & 0xFE) == 18) || (a == 198 && b == 51 && c == 100) || (a == 203 && b == 0 && c == 113) ||
           a > 223;
}

// Not a plain negation for callers passing NULL: that gives 0 here and 1 from ipv4_is_reserved.
int ipv4_is_public(const unsigned char *addr) { return addr ? !ipv4_is_reserved(addr) : 0; }

int ipv6_is_public(const unsigned char *a) {
    if (!a) return 0;
    if (all_zero(a, 0, 16)) return 0;
    if (all_zero(a, 0, 15) && a[15] == 1) return 0;
    if (all_zero(a, 0, 10) && a[10] == 0xFF && a[11] == 0xFF) return ipv4_is_public(a + 12);
    switch (a[0]) {
        case 0x00:
            if (a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B) {
                if (all_zero(a, 4, 12)) return ipv4_is_public(a + 12);
                /* 64:ff9b:1::/48 is local-use NAT64: everything in it stands for
                 * some IPv4 address. Only the plain /96 form tells which one;
                 * with other bits set its position is unknown, so refuse. */
                if (a[4] == 0 && a[5] == 1) return all_zero(a, 6, 12) ? ipv4_is_public(a + 12) : 0;
            }
            return 1;
        case 0x01:
            // 100::/64 is the discard prefix; other addresses starting with byte 0x01 pass.
            return all_zero(a, 1, 8) ? 0 : 1;
        case 0x20:
            // A 6to4 address, 2002::/16, carries its IPv4 address right after the prefix:
            // 2002:7f00:1:: stands for 127.0.0.1.
            if (a[1] == 0x02) return ipv4_is_public(a + 2);
            // 2001:db8::/32 is set aside for documentation.
            if (a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return 0;
            /* 2001:2::/48, benchmarking */
            if (a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x02 && a[4] == 0 && a[5] == 0) return 0;
            return 1;
        case 0xFC:
        case 0xFD:
        case 0xFF:
            return 0;
        case 0xFE:
            // Link-local fe80::/10: the prefix ends two bits into the second byte, so fe80 to febf
            // match.
            return (a[1] & 0xC0) == 0x80 ? 0 : 1;
        default:
            return 1;
    }
}

/* ---- URLs --------------------------------------------------------------- */

int url_parse_http(const char *text, size_t len, HTTP_URL *url) {
    if (!text || !url) return 0;
    size_t pos;
    if (starts_ci(text, len, "https://")) {
        url->https = 1;
        // Default port, kept unless the authority names one; parse_port writes only when it
        // accepts the text.
        url->port = 443;
        pos = 8;
    } else if (starts_ci(text, len, "http://")) {
        url->https = 0;
        url->port = 80;
        pos = 7;
    } else {
        return 0;
    }
    if (len < pos + 1) return 0;
    /* A link may hold a line feed or other control bytes anywhere, the
     * dropped fragment included: such a text is never a link. */
    for (size_t i = 0; i < len; i++)
        if (is_ctl_or_space((unsigned char)text[i])) return 0;

    // The authority ends at the first '/', '?' or '#', so a colon or '@' in the path or query is
    // not taken for part of it.
    size_t auth_end = pos;
    while (auth_end < len && text[auth_end] != '/' && text[auth_end] != '?' && text[auth_end] != '#')
        auth_end++;
    if (auth_end == pos || memchr(text + pos, '@', auth_end - pos)) return 0;

    size_t host_start, host_end;
    if (text[pos] == '[') {
        // An IPv6 host contains colons itself, so the port is looked for after the closing
        // bracket. The host is stored without brackets, and url_resolve has to put them back.
        const char *rb = (const char *)memchr(text + pos, ']', auth_end - pos);
        if (!rb) return 0;
        host_start = pos + 1;
        host_end = (size_t)(rb - text);
        size_t after = host_end + 1;
        // After the bracket there may be nothing or ":port"; anything else is refused.
        if (after < auth_end) {
            if (text[after] != ':' || !parse_port(text + after + 1, auth_end - after - 1, &url->port)) return 0;
        }
    } else {
        host_start = pos;
        // The first colon splits host and port. An unbracketed IPv6 text such as 1::2 fails here,
        // as its port text would be ":2". "host:" fails too, because the port is empty.
        const char *colon = (const char *)memchr(text + pos, ':', auth_end - pos);
        host_end = colon ? (size_t)(colon - text) : auth_end;
        if (colon && !parse_port(colon + 1, auth_end - host_end - 1, &url->port)) return 0;
    }
    size_t host_len = host_end - host_start;
    if (host_len < 1 || host_len > HTTP_URL_HOST_MAX) return 0;
    for (size_t i = host_start; i < host_end; i++) {
        unsigned char c = (unsigned char)text[i];
        // The backslash is refused because some URL readers treat it as '/', which would move the
        // end of the host.
        if (is_ctl_or_space(c) || c == '/' || c == '@' || c == '\\') return 0;
    }
    memcpy(url->host, text + host_start, host_len);
    url->host[host_len] = '\0';

    size_t p = auth_end, out = 0;
    if (p < len && text[p] == '?')
        url->path[out++] = '/';
    else if (p == len || text[p] == '#') {
        url->path[0] = '/';
        url->path[1] = '\0';
        return 1;
    }
    for (; p < len && text[p] != '#'; p++) {
        // Refused rather than shortened, since a cut path would name another resource. Up to
        // HTTP_URL_PATH_MAX characters are stored, and the terminator goes after them.
        if (out >= HTTP_URL_PATH_MAX) return 0;
        url->path[out++] = text[p];
    }
    url->path[out] = '\0';
    return 1;
}

int url_parse(const char *text, size_t len, HTTP_URL *url) {
    if (!text || !url) return 0;
    // Cleared before the length check, so a text of the wrong length leaves a zeroed url.
    memset(url, 0, sizeof(*url));
    if (len < HTTP_URL_TEXT_MIN || len > HTTP_URL_TEXT_MAX) return 0;
    return url_parse_http(text, len, url);
}

/* ---- response heads ----------------------------------------------------- */

static int64_t parse_response_length(const char *v, size_t len) {
    if (len == 0) return -1;
    int64_t n = 0;
    for (size_t i = 0; i < len; i++) {
        // The size is tested before multiplying: n is at most 2^50 here, so n * 10 + 9 stays far
        // below the int64_t limit.
        if (!is_digit((unsigned char)v[i]) || n > ((int64_t)1 << 50)) return -1;
        n = n * 10 + (v[i] - '0');
    }
    return n;
}

// Compares whole list items, not substrings: "gzip, chunked" matches, "xchunked" does not. Empty
// items between commas are skipped.
static int lists_chunked(const char *v, size_t len) {
    size_t i = 0;
    while (i < len) {
        while (i < len && (is_ows((unsigned char)v[i]) || v[i] == ','))
            i++;
        size_t s = i;
        while (i < len && v[i] != ',')
            i++;
        size_t e = i;
        while (e > s && is_ows((unsigned char)v[e - 1]))
            e--;
        if (e > s && equals_ci(v + s, e - s, "chunked")) return 1;
    }
    return 0;
}

// Parses once the whole head is present; 0 covers both an incomplete and a refused head. Header
// lines without a colon are skipped, unlike in http_parse_request_head.
int http_parse_response_head(const char *buf, size_t len, HTTP_RESPONSE_HEAD *head) {
    if (!buf || !head) return 0;
    memset(head, 0, sizeof(*head));
    // Zero is a valid length, so an absent one is marked with -1.
    head->content_length = -1;

    size_t end = head_end(buf, len);
    if (!end) return 0;
    head->head_length = end;

    size_t line_end = find_crlf(buf, 0, end);
    // The shortest accepted line is 12 characters, as in "HTTP/1.1 200".
    if (line_end <= 11 || !starts_ci(buf, line_end, "http/")) return 0;
    const char *sp = (const char *)memchr(buf, ' ', line_end);
    if (!sp) return 0;
    size_t p = (size_t)(sp - buf);
    while (p < line_end && buf[p] == ' ')
        p++;
    // Checks that three digits lie within the line before reading them; the reason phrase after
    // them may be missing.
    if (p + 3 > line_end || !is_digit((unsigned char)buf[p]) || !is_digit((unsigned char)buf[p + 1]) ||
        !is_digit((unsigned char)buf[p + 2]))
        return 0;
    head->status = (buf[p] - '0') * 100 + (buf[p + 1] - '0') * 10 + (buf[p + 2] - '0');

    /* Header lines run up to the empty line at end - 2. */
    for (size_t ls = line_end + 2; ls < end - 2;) {
        // This finds a line end each time, because the head up to end finishes with CRLF CRLF.
        size_t le = find_crlf(buf, ls, end);
        const char *colon = (const char *)memchr(buf + ls, ':', le - ls);
        if (colon) {
            const char *name = buf + ls;
            size_t name_len = (size_t)(colon - name);
            size_t vs = (size_t)(colon - buf) + 1, ve = le;
            trim_ows(buf, &vs, &ve);
            const char *v = buf + vs;
            size_t vl = ve - vs;
            if (equals_ci(name, name_len, "Location")) {
                /* A redirect target with control bytes, or one too long to
                 * keep whole, is refused: a rewritten target is another one. */
                if (vl > HTTP_LOCATION_MAX) return 0;
                for (size_t i = 0; i < vl; i++) {
                    unsigned char c = (unsigned char)v[i];
                    if (c < 0x20 || c == 0x7F) return 0;
                }
                memcpy(head->location, v, vl);
                head->location[vl] = '\0';
            } else if (equals_ci(name, name_len, "Content-Type")) {
                size_t o = 0;
                // Keeps the media type alone, lower-cased and without blanks: "Text/HTML;
                // charset=utf-8" becomes "text/html". Longer values are cut at the limit.
                for (size_t i = 0; i < vl && v[i] != ';' && o < HTTP_CONTENT_TYPE_MAX; i++) {
                    unsigned char c = (unsigned char)v[i];
                    if (c > 0x20) head->content_type[o++] = (char)ascii_lower(c);
                }
                head->content_type[o] = '\0';
            } else if (equals_ci(name, name_len, "Content-Length")) {
                head->content_length = parse_response_length(v, vl);
            } else if (equals_ci(name, name_len, "Transfer-Encoding")) {
                head->chunked = lists_chunked(v, vl);
            }
        }
        ls = le + 2;
    }
    return 1;
}

/* ---- request heads ------------------------------------------------------ */

int http_parse_request_head(const char *buf, size_t len, const HTTP_REQUEST_LIMITS *limits, HTTP_REQUEST_HEAD *head) {
    if (!buf || !limits || !head) return HTTP_REQUEST_INVALID;
    memset(head, 0, sizeof(*head));
    if (limits->methods == 0 || limits->max_body > HTTP_MAX_BODY_LIMIT) return HTTP_REQUEST_INVALID;

    size_t end = head_end(buf, len);
    // Below HTTP_HEAD_MAX bytes the blank line may still arrive; from that size on, more input
    // cannot help.
    if (!end) return len < HTTP_HEAD_MAX ? HTTP_REQUEST_INCOMPLETE : HTTP_REQUEST_INVALID;
    head->head_length = end;

    size_t line_end = find_crlf(buf, 0, end);
    if (line_end <= 3) return HTTP_REQUEST_INVALID;
    static const struct {
        const char *word;
        int32_t method;
        uint32_t bit;
    } methods[] = {{"GET ", HTTP_METHOD_GET, HTTP_ALLOW_GET},
                   {"POST ", HTTP_METHOD_POST, HTTP_ALLOW_POST},
                   {"HEAD ", HTTP_METHOD_HEAD, HTTP_ALLOW_HEAD}};
    size_t p = 0;
    for (const auto &m : methods) {
        size_t wl = strlen(m.word);
        // The words include the space and match case-sensitively, so "get /" and "GETX /" are both
        // refused.
        if (line_end >= wl && memcmp(buf, m.word, wl) == 0) {
            if (!(limits->methods & m.bit)) return HTTP_REQUEST_INVALID;
            head->method = m.method;
            p = wl;
            break;
        }
    }
    if (p == 0) return HTTP_REQUEST_INVALID;

    size_t ts = p;
    while (p < line_end && buf[p] != ' ') {
        unsigned char c = (unsigned char)buf[p];
        if (c < 0x21 || c > 0x7E || c == '#') return HTTP_REQUEST_INVALID;
        p++;
    }
    size_t tl = p - ts;
    if (tl < 1 || tl > HTTP_TARGET_MAX || buf[ts] != '/' || p >= line_end) return HTTP_REQUEST_INVALID;
    memcpy(head->target, buf + ts, tl);
    head->target[tl] = '\0';
    p++; /* the one space */
    // Exactly 8 characters must remain, which excludes extra spaces and trailing text; versions
    // 1.0 and 1.1 pass.
    if (line_end - p != 8 || memcmp(buf + p, "HTTP/1.", 7) != 0 || (buf[p + 7] != '0' && buf[p + 7] != '1'))
        return HTTP_REQUEST_INVALID;
    head->minor_version = buf[p + 7] - '0';

    int seen_length = 0;
    int host_count = 0;
    for (size_t ls = line_end + 2; ls < end - 2;) {
        size_t le = find_crlf(buf, ls, end);
        if (head->header_count >= HTTP_MAX_HEADERS) return HTTP_REQUEST_INVALID;
        size_t ne = ls;
        while (ne < le && buf[ne] != ':') {
            // Blanks are not token characters, so both "Name : value" and a continuation line
            // starting with a blank are refused.
            if (!is_token_char((unsigned char)buf[ne])) return HTTP_REQUEST_INVALID;
            ne++;
        }
        if (ne == le || ne == ls) return HTTP_REQUEST_INVALID;
        size_t vs = ne + 1, ve = le;
        trim_ows(buf, &vs, &ve);
        for (size_t i = vs; i < ve; i++) {
            unsigned char c = (unsigned char)buf[i];
            // A lone CR or LF inside a value is caught here, since find_crlf stops at the pair
            // only. Tabs and bytes from 0x80 up are kept.
            if ((c < 0x20 && c != '\t') || c == 0x7F) return HTTP_REQUEST_INVALID;
        }
        HTTP_HEADER_ENTRY *h = &head->headers[head->header_count++];
        h->name_offset = ls;
        h->name_length = ne - ls;
        h->value_offset = vs;
        h->value_length = ve - vs;

        const char *name = buf + ls;
        size_t nl = ne - ls, vl = ve - vs;
        if (equals_ci(name, nl, "Transfer-Encoding")) {
            // The body size comes from Content-Length alone, so a request that frames its body by
            // a transfer coding is refused.
            return HTTP_REQUEST_INVALID;
        } else if (equals_ci(name, nl, "Content-Length")) {
            // A second Content-Length is refused even when it repeats the same number, so there is
            // one body size to rely on.
            if (seen_length++ || vl == 0) return HTTP_REQUEST_INVALID;
            uint64_t n = 0;
            for (size_t i = vs; i < ve; i++) {
                if (!is_digit((unsigned char)buf[i])) return HTTP_REQUEST_INVALID;
                n = n * 10 + (uint64_t)(buf[i] - '0');
                // Tested after each digit, so n is within max_body before the next multiplication.
                // With a limit of 1048576, "1048577" fails at its last digit.
                if (n > limits->max_body) return HTTP_REQUEST_INVALID;
            }
            head->content_length = n;
        } else if (equals_ci(name, nl, "Authorization")) {
            // Refused when too long rather than cut, and also when a non-empty value has already
            // been stored.
            if (head->authorization[0] || vl > HTTP_AUTHORIZATION_MAX) return HTTP_REQUEST_INVALID;
            memcpy(head->authorization, buf + vs, vl);
            head->authorization[vl] = '\0';
        } else if (equals_ci(name, nl, "Host")) {
            host_count++;
        }
        ls = le + 2;
    }
    if (limits->require_host) {
        // More than one Host is refused in both versions; a missing one is allowed for HTTP/1.0,
        // which does not require it.
        if (host_count > 1 || (host_count == 0 && head->minor_version == 1)) return HTTP_REQUEST_INVALID;
    }
    return HTTP_REQUEST_OK;
}

int http_parse_request(const char *buf, size_t len, const HTTP_REQUEST_LIMITS *limits, HTTP_REQUEST_HEAD *head) {
    return http_parse_request_head(buf, len, limits, head);
}

int http_parse_request_default(const char *buf, size_t len, HTTP_REQUEST_HEAD *head) {
    // HEAD is left out of the allowed methods, and bodies may reach 1048576 bytes.
    static const HTTP_REQUEST_LIMITS defaults = {HTTP_ALLOW_GET | HTTP_ALLOW_POST, 0x100000, 0};
    return http_parse_request_head(buf, len, &defaults, head);
}

// Returns the first match. buf must be the buffer that was parsed, as the entries are offsets into
// it. The value is not zero-terminated, so the caller needs value_len.
const char *http_header_get(const HTTP_REQUEST_HEAD *head, const char *buf, const char *name, size_t *value_len) {
    if (value_len) *value_len = 0;
    if (!head || !buf || !name) return nullptr;
    for (uint64_t i = 0; i < head->header_count && i < HTTP_MAX_HEADERS; i++) {
        const HTTP_HEADER_ENTRY *h = &head->headers[i];
        if (equals_ci(buf + h->name_offset, h->name_length, name)) {
            if (value_len) *value_len = h->value_length;
            return buf + h->value_offset;
        }
    }
    return nullptr;
}

// Tells a repeated header from a single one, which http_header_get cannot show.
size_t http_header_count(const HTTP_REQUEST_HEAD *head, const char *buf, const char *name) {
    if (!head || !buf || !name) return 0;
    size_t n = 0;
    for (uint64_t i = 0; i < head->header_count && i < HTTP_MAX_HEADERS; i++)
        if (equals_ci(buf + head->headers[i].name_offset, head->headers[i].name_length, name)) n++;
    return n;
}

/* ---- resolving and finding ---------------------------------------------- */

namespace {

/* Appends bytes to out while they fit with room for the terminator. */
struct Writer {
    char *out;
    size_t size;
    size_t len = 0;
    bool ok = true;
    void put(const char *s, size_t n) {
        // Using >= leaves room for the terminator: with size 8, seven bytes fit. len stays below
        // size, so the subtraction cannot wrap as long as size starts above 0. After one failure
        // later pieces are dropped, so no text with a gap counts as complete.
        if (!ok || n >= size - len) {
            ok = false;
            return;
        }
        memcpy(out + len, s, n);
        len += n;
        out[len] = '\0';
    }
    void put(const char *s) { put(s, strlen(s)); }
};

// Applies the rules of url_parse and discards the parsed result.
bool accepted(const char *s, size_t len) {
    HTTP_URL u;
    return url_parse(s, len, &u) == 1;
}

}  // namespace

// Handles absolute, "//host/path" and "/path" references; others, such as "page.html" or "?x=1",
// give 0. out is meaningful only when 1 is returned. base is not examined for an absolute
// reference.
int url_resolve(const char *base, size_t base_len, const char *ref, size_t ref_len, char *out, size_t out_size) {
    if (!base || !ref || !out || out_size == 0) return 0;
    out[0] = '\0';
    Writer w{out, out_size};
    if (starts_ci(ref, ref_len, "http://") || starts_ci(ref, ref_len, "https://")) {
        w.put(ref, ref_len);
    } else {
        HTTP_URL b;
        if (!url_parse(base, base_len, &b)) return 0;
        const char *scheme = b.https ? "https" : "http";
        // Must be tested before the single slash, or "//host/x" would be taken for a path on the
        // base host.
        if (ref_len >= 2 && ref[0] == '/' && ref[1] == '/') {
            w.put(scheme);
            w.put(":");
            w.put(ref, ref_len);
        } else if (ref_len >= 1 && ref[0] == '/') {
            // A colon in the stored host means IPv6, since url_parse removed the brackets; without
            // them the address would run into the port.
            bool v6 = strchr(b.host, ':') != nullptr;
            w.put(scheme);
            w.put(v6 ? "://[" : "://");
            w.put(b.host);
            if (v6) w.put("]");
            if (b.port != (b.https ? 443 : 80)) {
                char port[8];
                int n = snprintf(port, sizeof(port), ":%u", (unsigned)b.port);
                w.put(port, (size_t)n);
            }
            w.put(ref, ref_len);
        } else {
            return 0;
        }
    }
    /* Built with explicit lengths: a NUL inside the reference reaches the
     * check below instead of silently shortening the target. */
    return w.ok && accepted(out, w.len) ? 1 : 0;
}

// Copies out the first link in the text that url_parse accepts and that fits out; a candidate that
// fails is passed over and the search goes on.
int url_find_in_text(const char *text, size_t len, char *out, size_t out_size) {
    if (!out || out_size == 0) return 0;
    out[0] = '\0';
    if (!text) return 0;
    size_t i = 0;
    while (i < len) {
        if ((text[i] != 'h' && text[i] != 'H') ||
            !(starts_ci(text + i, len - i, "http://") || starts_ci(text + i, len - i, "https://"))) {
            i++;
            continue;
        }
        size_t e = i;
        while (e < len) {
            unsigned char c = (unsigned char)text[e];
            // Quotes, angle brackets, backslash and backtick end a link, so one inside markup or
            // quoted text stops where it should.
            if (is_ctl_or_space(c) || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') break;
            e++;
        }
        size_t t = e;
        while (t > i && strchr(".,;:!?)]}'\"", text[t - 1]) && text[t - 1] != '\0')
            t--;
        size_t n = t - i;
        // Trimming can shorten the candidate, so the lengths are checked on what is left; n <
        // out_size keeps a byte for the terminator.
        if (n < out_size && n >= HTTP_URL_TEXT_MIN && n <= HTTP_URL_TEXT_MAX && accepted(text + i, n)) {
            memcpy(out, text + i, n);
            out[n] = '\0';
            return 1;
        }
        out[0] = '\0';
        i = e > i ? e : i + 1;
    }
    return 0;
}
