/* The lenient URL toolkit over arbitrary text: parse, build, normalise,
 * decode and resolve (base and reference split at the first line feed). */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "q_network_url.h"

// Cuts the input in two, runs the first part through parsing, building and normalising, then
// resolves and decodes the second, and aborts when a result breaks a rule. A null from building,
// normalising, resolving or decoding is accepted.
static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    size_t nl = text.find('\n');
    std::string base = text.substr(0, nl);
    // Without a line feed the whole input is the base and the reference is empty.
    std::string ref = nl == std::string::npos ? "" : text.substr(nl + 1);

    Q_URL *u = q_url_parse(base.c_str());
    check(u != NULL);
    check(u->path && u->path[0] == '/' && u->nb_params >= 0 && u->nb_params <= Q_URL_MAX_PARAMS);
    Q_STR *b = q_url_build(u);
    if (b) free_qstr(&b);
    Q_STR *n = q_url_normalize(u);
    if (n) {
        check(strstr(n->data, "://") != NULL);
        free_qstr(&n);
    }
    q_url_free(&u);
    Q_STR *r = q_url_resolve(base.c_str(), ref.c_str());
    if (r) free_qstr(&r);
    Q_STR *d = q_url_decode(ref.c_str());
    if (d) {
        // Decoding may shorten text, as "%41" to "A", but not lengthen it.
        check(d->written <= ref.size());
        free_qstr(&d);
    }
    char path[16];
    _q_url_normalize_path(ref.c_str(), path, sizeof path);
    check(path[0] == '/' && strlen(path) < sizeof path && !strstr(path, "//"));
    return 0;
}
