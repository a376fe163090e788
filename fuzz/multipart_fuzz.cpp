/* Multipart bodies over arbitrary bytes: the boundary reader, the parser,
 * and the builder over what was parsed, whose output parses back to as many
 * parts. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "q_network_http.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t blen = data[0] % 16;
    if (blen + 1 > size) return 0;
    std::string boundary((const char *)data + 1, blen);
    std::string body((const char *)data + 1 + blen, size - 1 - blen);

    char out[32];
    std::string ct = "multipart/form-data; " + body.substr(0, body.size() < 200 ? body.size() : 200);
    if (q_http_get_boundary(ct.c_str(), out, sizeof out) == 0) check(out[0] && strlen(out) < sizeof out);

    if (boundary.find('\0') != std::string::npos) return 0;
    Q_STR b = {body.data(), body.size() + 1, body.size()};
    LIST *parts = q_http_parse_multipart(&b, boundary.c_str());
    if (!parts) return 0;
    size_t total = 0;
    bool clash = false;
    static const char B2[] = "\x01q\x02uorvane\x03";
    for (LIST_NODE *n = parts->start; n; n = n->next) {
        Q_HTTP_MULTIPART_PART *p = (Q_HTTP_MULTIPART_PART *)n->item_ptr;
        check(p->name && p->filename && p->content_type && p->data);
        total += p->data->written;
        if (memmem(p->data->data, p->data->written, B2, sizeof B2 - 1)) clash = true;
    }
    check(total <= body.size());
    /* A builder boundary that cannot occur inside the parsed data. */
    Q_STR *built = clash ? NULL : q_http_build_multipart(parts, B2);
    if (built) {
        LIST *again = q_http_parse_multipart(built, B2);
        check(again && again->item_count == parts->item_count);
        q_http_multipart_parts_free(&again);
        free_qstr(&built);
    }
    q_http_multipart_parts_free(&parts);
    return 0;
}
