/* HTTP response and request heads, URL parsing, resolving and finding over
 * arbitrary bytes: no crash, no read or write out of bounds, and every
 * accepted result holds what the parsers promise. */
#include "q_url.h"

#include <stdlib.h>
#include <string.h>

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *buf = (const char *)data;

    HTTP_RESPONSE_HEAD rh;
    if (http_parse_response_head(buf, size, &rh)) {
        check(rh.head_length <= size && rh.head_length <= HTTP_HEAD_MAX);
        check(rh.status >= 0 && rh.status <= 999);
        // The terminators are looked for within the arrays first, so the loop and its walk to the
        // zero byte can't leave them.
        check(memchr(rh.location, 0, sizeof(rh.location)) && memchr(rh.content_type, 0, sizeof(rh.content_type)));
        for (const char *p = rh.location; *p; p++)
            check((unsigned char)*p >= 0x20 && *p != 0x7F);
    }

    // The limits come from the same bytes that are parsed as the head, so the method's first
    // letters set them: "GE" gives 7 and 1, "PO" gives 0 and 1.
    HTTP_REQUEST_LIMITS limits = {size ? (uint32_t)(data[0] & 7) : 1u, 4096, size > 1 ? (int32_t)(data[1] & 1) : 0};
    HTTP_REQUEST_HEAD qh;
    int r = http_parse_request_head(buf, size, &limits, &qh);
    check(r >= 0 && r <= 2);
    if (r == HTTP_REQUEST_OK) {
        check(qh.head_length <= size && qh.header_count <= HTTP_MAX_HEADERS);
        check(qh.target[0] == '/' && qh.content_length <= limits.max_body);
        for (uint64_t i = 0; i < qh.header_count; i++) {
            const HTTP_HEADER_ENTRY *h = &qh.headers[i];
            // Entries are offsets into buf and not copies, so each range has to end within the
            // head.
            check(h->name_offset + h->name_length <= qh.head_length);
            check(h->value_offset + h->value_length <= qh.head_length);
        }
        size_t n;
        const char *v = http_header_get(&qh, buf, "host", &n);
        // A missing header gives null; a value found must point into buf itself.
        check(!v || (v >= buf && v + n <= buf + size));
    }
    (void)http_parse_request_default(buf, size, &qh); /* only that it returns */

    HTTP_URL u;
    if (url_parse(buf, size, &u)) {
        check(u.path[0] == '/' && strlen(u.path) <= HTTP_URL_PATH_MAX);
        check(u.host[0] && strlen(u.host) <= HTTP_URL_HOST_MAX && u.port >= 1);
    }

    /* Base and reference split at the first NUL, if any. */
    const char *nul = (const char *)memchr(buf, 0, size);
    size_t base_len = nul ? (size_t)(nul - buf) : size / 2;
    const char *ref = buf + base_len + (nul ? 1 : 0);
    size_t ref_len = size - base_len - (nul ? 1 : 0);
    char out[96];
    // A refusal is fine, but a result that was accepted must be terminated and parse as a URL.
    if (url_resolve(buf, base_len, ref, ref_len, out, sizeof(out))) check(url_parse(out, strlen(out), &u) == 1);

    char found[64];
    // The buffer must be set even when nothing is found, because the other branch reads its first
    // byte.
    if (url_find_in_text(buf, size, found, sizeof(found)))
        check(url_parse(found, strlen(found), &u) == 1);
    else
        check(found[0] == '\0');
    return 0;
}
