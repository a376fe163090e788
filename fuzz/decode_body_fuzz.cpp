/* Body decoding over arbitrary bytes with each encoding: no crash, and a
 * result never beyond the inflate cap. */
#include <stdlib.h>

#include "q_network_http.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *encodings[] = {"gzip", "deflate", "x-gzip", "identity", NULL, "DEFLATE, gzip", "br", ""};
    const char *enc = encodings[data[0] % 8];
    Q_STR body = {(char *)data + 1, size, size - 1};
    Q_STR *out = NULL;
    int r = q_http_decode_body(&body, enc, &out);
    check(r == 0 || r == -1);
    if (r == 0) {
        check(out && out->written <= Q_HTTP_INFLATE_MAX && out->data[out->written] == 0);
        free_qstr(&out);
    } else {
        check(out == NULL);
    }
    return 0;
}
