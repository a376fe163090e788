/* The link-preview fetcher's parsers over arbitrary bytes. The first byte
 * chooses the part:
 *   even: the page scanner (fields within their sizes and terminated, the
 *         result agreeing with the flags), the entity decoder into a buffer
 *         of any size, and the attribute reader;
 *   odd:  the response reader, with a body limit from the next two bytes,
 *         fed the rest whole and again in pieces whose sizes the input
 *         picks: both give the same result and body, and a body never
 *         exceeds the limit.
 * Every part reads a copy of exactly the input's size, so that a read past
 * it is caught. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "link_fetch.h"
#include "q_log.h"

namespace {

struct Fed {
    int result;
    std::string body;
};

Fed feed(const char *data, size_t n, size_t max_body, const uint8_t *steps, size_t nsteps) {
    link_response r;
    link_response_init(&r, max_body);
    int rc = LINK_RESPONSE_MORE;
    size_t i = 0, k = 0;
    while (i < n && rc == LINK_RESPONSE_MORE) {
        size_t step = nsteps ? (size_t)steps[k++ % nsteps] + 1 : n;
        if (step > n - i) step = n - i;
        rc = link_response_feed(&r, data + i, step);
        i += step;
    }
    if (rc == LINK_RESPONSE_MORE) rc = link_response_finish(&r);
    size_t len = 0;
    const char *body = link_response_body(&r, &len);
    if (body && len > max_body) abort();
    Fed f{rc, body ? std::string(body, len) : std::string()};
    link_response_free(&r);
    return f;
}

void scan(const char *d, size_t n, size_t out_size) {
    link_meta m;
    int rc = link_preview_parse_html(d, n, &m);
    if (strnlen(m.title, sizeof(m.title)) > LINK_META_TITLE_MAX ||
        strnlen(m.description, sizeof(m.description)) > LINK_META_DESCRIPTION_MAX ||
        strnlen(m.image, sizeof(m.image)) > LINK_META_IMAGE_MAX)
        abort();
    if (rc != (m.has_title || m.has_description || m.has_image ? 1 : 0)) abort();
    char *out = (char *)malloc(out_size ? out_size : 1);
    if (!out) return;
    html_decode_text(d, n, out, out_size);
    if (out_size && strnlen(out, out_size) >= out_size) abort();
    if (out_size && html_get_attr(d, n, "content", out, out_size) == 0 && out[0]) abort();
    free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (set_log_verbosity(LOG_OFF), true);
    (void)quiet;
    if (size < 3) return 0;
    const bool reader = data[0] & 1;
    const size_t knob = (size_t)data[1] << 8 | data[2];
    size_t n = size - 3;
    char *copy = (char *)malloc(n ? n : 1);
    if (!copy) return 0;
    memcpy(copy, data + 3, n);
    if (!reader) {
        scan(copy, n, knob % 1100);
    } else {
        /* The piece sizes come from the input's own last bytes. */
        size_t nsteps = n < 8 ? n : 8;
        Fed whole = feed(copy, n, knob, nullptr, 0);
        Fed pieces = feed(copy, n, knob, data + size - nsteps, nsteps);
        if (whole.result != pieces.result || whole.body != pieces.body) abort();
    }
    free(copy);
    return 0;
}
