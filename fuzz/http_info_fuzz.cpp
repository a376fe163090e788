/* Raw request picking over arbitrary text: request information, form data,
 * URL decoding and the request target. No crash, no read past the text, and
 * the body copy never exceeds what the text holds. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "q_network_http.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    const char *s = text.c_str();
    size_t len = strlen(s);
    NETW_HTTP_INFO info = netw_extract_http_info(s);
    check(memchr(info.content_type, 0, sizeof info.content_type) != NULL);
    if (info.body) check(strlen(info.body) <= len && strlen(info.body) <= info.content_length);
    netw_info_destroy(&info);

    HASH_TABLE *form = netw_parse_post_data(s);
    if (form) destroy_ht(&form);
    char *dec = netw_urldecode(s);
    if (dec) {
        check(strlen(dec) <= len);
        free(dec);
    }
    char *enc = netw_urlencode(s, len);
    if (enc) {
        check(strlen(enc) == netw_calculate_urlencoded_size(s, len));
        free(enc);
    }
    char url[64];
    if (len) netw_get_url_from_http_request(s, url, sizeof url);
    char *m = netw_extract_http_request_type(s);
    free(m);
    netw_guess_http_content_type(s);
    return 0;
}
