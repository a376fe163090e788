/* Proxy URLs over arbitrary text: a parsed configuration always holds a
 * known scheme, a host and a port in range, and the CONNECT request built
 * from it stays one request whatever the destination. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "q_network_proxy.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    size_t nl = text.find('\n');
    std::string url = text.substr(0, nl);
    std::string dest = nl == std::string::npos ? "example.org" : text.substr(nl + 1);
    Q_PROXY_CFG *cfg = q_proxy_cfg_parse(url.c_str());
    if (!cfg) return 0;
    check(!strcmp(cfg->scheme, "http") || !strcmp(cfg->scheme, "https") || !strcmp(cfg->scheme, "socks5"));
    check(cfg->host[0] && cfg->port >= 1 && cfg->port <= 65535);
    char req[Q_PROXY_REQUEST_MAX];
    int n = _proxy_build_connect(cfg, dest.c_str(), 443, req, sizeof req);
    if (n > 0) {
        std::string r(req, (size_t)n);
        /* Exactly one empty line, at the end. */
        check(r.find("\r\n\r\n") == r.size() - 4);
        check(r.find('\n') == r.find("\r\n") + 1);
    }
    q_proxy_cfg_free(&cfg);
    return 0;
}
