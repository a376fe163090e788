/* Proxy tunnels: see q_network_proxy.h. */
#include "q_network_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "q_base64.h"
#include "q_log.h"
#include "q_network.h"
#include "q_network_http.h"
#include "q_network_internal.h"
#include "q_network_web_internal.h"
#include "q_platform_net.h"
#include "q_url.h"

/* ---- configuration --------------------------------------------------------- */

/* The URL as the log may show it: user information replaced by "***". */
static void masked_url(const char *url, char *out, size_t out_size) {
    const char *at = strchr(url, '@');
    if (!at) {
        snprintf(out, out_size, "%s", url);
        return;
    }
    const char *sep = strstr(url, "://");
    size_t keep = sep && sep < at ? (size_t)(sep - url) + 3 : 0;
    snprintf(out, out_size, "%.*s***%s", (int)keep, url, at);
}

// Wipes up to the terminator before freeing. OPENSSL_cleanse is used because a plain memset just
// before free may be optimised away. NULL is accepted, as either credential may be absent.
static void wipe_free(char *s) {
    if (!s) return;
    OPENSSL_cleanse(s, strlen(s));
    free(s);
}

// Copies n bytes of a longer text and terminates them, because the URL pieces are slices that end
// at a delimiter and not at a NUL. The caller frees the result.
static char *dup_n(const char *s, size_t n) {
    char *r = (char *)malloc(n + 1);
    if (!r) return NULL;
    memcpy(r, s, n);
    r[n] = '\0';
    return r;
}

// Also serves a half-filled record: q_proxy_cfg_parse calls it when one of its copies failed, so
// each string may still be NULL here.
void q_proxy_cfg_free(Q_PROXY_CFG **cfg) {
    if (!cfg || !*cfg) return;
    Q_PROXY_CFG *c = *cfg;
    free(c->scheme);
    free(c->host);
    wipe_free(c->username);
    wipe_free(c->password);
    free(c);
    *cfg = NULL;
}

// Walks the URL left to right: scheme, optional user information, host, optional port. Until the
// record is allocated, the parts are only pointers and lengths into url, so the early returns have
// nothing to free.
Q_PROXY_CFG *q_proxy_cfg_parse(const char *url) {
    if (!url) return NULL;
    char shown[512];
    const char *sep = strstr(url, "://");
    if (!sep) {
        masked_url(url, shown, sizeof(shown));
        q_log(LOG_ERR, "q_proxy_cfg_parse: no scheme in '%s'", shown);
        return NULL;
    }
    size_t slen = (size_t)(sep - url);
    // Keeps the copy and its terminator within scheme[17]. This return and the ones for an empty
    // rest, an empty host or a missing "]" log nothing.
    if (slen < 1 || slen > 16) return NULL;
    char scheme[17];
    memcpy(scheme, url, slen);
    scheme[slen] = '\0';
    if (strcmp(scheme, "http") != 0 && strcmp(scheme, "https") != 0 && strcmp(scheme, "socks5") != 0) {
        q_log(LOG_ERR, "q_proxy_cfg_parse: unsupported scheme '%s'", scheme);
        return NULL;
    }
    const char *rest = sep + 3;
    if (!*rest) return NULL;
    const char *user = NULL, *pass = NULL;
    size_t user_len = 0, pass_len = 0;
    const char *at = strchr(rest, '@');
    if (at) {
        // The colon is searched only up to the '@', so the colon before the port is not taken for
        // a password. In "u:p@h:8080" user_len is 1 and pass_len is 1; in "u@h:8080" pass stays
        // NULL.
        const char *colon = (const char *)memchr(rest, ':', (size_t)(at - rest));
        user = rest;
        user_len = colon ? (size_t)(colon - rest) : (size_t)(at - rest);
        if (colon) {
            pass = colon + 1;
            pass_len = (size_t)(at - pass);
        }
        rest = at + 1;
    }
    const char *host = rest, *port_text = NULL;
    size_t host_len;
    // A bracketed IPv6 literal has colons of its own, so the port is looked for only right after
    // the "]". "[::1]:8080" gives host "::1" and port text "8080".
    if (*rest == '[') {
        const char *close = strchr(rest, ']');
        if (!close) return NULL;
        host = rest + 1;
        host_len = (size_t)(close - host);
        if (close[1] == ':') port_text = close + 2;
    } else {
        const char *colon = strchr(rest, ':');
        host_len = colon ? (size_t)(colon - rest) : strlen(rest);
        if (colon) port_text = colon + 1;
    }
    if (host_len == 0) return NULL;
    int port = port_text ? _q_bounded_atoi(port_text) : 0;
    if (port < 1 || port > 65535)
        port = strcmp(scheme, "socks5") == 0 ? Q_PROXY_DEFAULT_SOCKS5_PORT : Q_PROXY_DEFAULT_HTTP_PORT;
    Q_PROXY_CFG *cfg = NULL;
    q_calloc(cfg, Q_PROXY_CFG, 1);
    if (!cfg) return NULL;
    cfg->scheme = strdup(scheme);
    cfg->host = dup_n(host, host_len);
    cfg->port = port;
    if (user) cfg->username = dup_n(user, user_len);
    if (pass) cfg->password = dup_n(pass, pass_len);
    // A NULL credential counts as a failure only when the URL had that part. Going on without it
    // would turn a failed copy into a connection attempt without credentials.
    if (!cfg->scheme || !cfg->host || (user && !cfg->username) || (pass && !cfg->password)) {
        q_log(LOG_ERR, "q_proxy_cfg_parse: out of memory");
        q_proxy_cfg_free(&cfg);
        return NULL;
    }
    return cfg;
}

/* ---- TCP -------------------------------------------------------------------------- */

int _proxy_tcp_connect(const char *host, int port) {
    // Tries the resolved addresses in turn and returns the first socket that connects, set back to
    // blocking mode. Callers that want polled I/O switch it to non-blocking themselves.
    q_assert(host, return -1);
    char port_text[16];
    snprintf(port_text, sizeof(port_text), "%d", port);
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host, port_text, &hints, &res);
    if (rc != 0) {
        char *why = q_net_gai_strerror(rc);
        q_log(LOG_ERR, "q_proxy: DNS lookup failed for %s:%d: %s", host, port, why ? why : "unknown");
        free(why);
        return -1;
    }
    // A write to a connection the peer has closed would otherwise raise SIGPIPE, which by default
    // ends the process.
    q_net_ignore_sigpipe();
    int sock = -1;
    for (struct addrinfo *a = res; a && sock < 0; a = a->ai_next) {
        int s = q_net_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0) continue;
        /* A bounded connect: non-blocking, then poll. */
        q_net_set_nonblocking(s, 1);
        int r = connect(s, a->ai_addr, a->ai_addrlen);
        // An interrupted connect goes on in the background, so EINTR is waited out like a pending
        // one and connect is not called again.
        if (r != 0 && (q_net_connect_pending(errno) || errno == EINTR)) {
            // The deadline is taken anew for each address, so a host with several unreachable
            // addresses can take several times the timeout.
            int64_t deadline = _qweb_deadline(Q_NET_ANSWER_TIMEOUT_MS);
            int w = 0;
            for (;;) {
                int64_t left = deadline - _qweb_now_ms();
                if (left <= 0) break;
                w = q_net_poll_one(s, 1, (int)left);
                // Only an interrupted poll goes round again, with the time that is left;
                // readiness, a timeout or another error ends the wait.
                if (w >= 0 || errno != EINTR) break;
            }
            int err = 0;
            socklen_t el = sizeof(err);
            // A socket also becomes writable when its connect has failed, so the outcome is read
            // from SO_ERROR. On a timeout w is not 1, r stays non-zero and the socket is closed
            // below.
            if (w == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) r = 0;
        }
        if (r == 0 && q_net_set_nonblocking(s, 0) == 0)
            sock = s;
        else
            close(s);
    }
    freeaddrinfo(res);
    if (sock < 0) q_log(LOG_ERR, "q_proxy: TCP connect to %s:%d failed", host, port);
    return sock;
}

/* ---- HTTP CONNECT ------------------------------------------------------------------ */

int _proxy_build_connect(const Q_PROXY_CFG *cfg, const char *dest_host, int dest_port, char *out, size_t out_size) {
    // Builds the request in three steps: request line with Host, optional credentials, closing
    // empty line. len tracks the text written so far, and the -1 returns after credentials have
    // gone into out wipe it first.
    if (!cfg || !dest_host || !out || out_size == 0) return -1;
    // The destination is copied into the request as it is, so a line break in it would add header
    // lines of its own.
    if (!dest_host[0] || !q_http_text_is_safe(dest_host, 0) || dest_port < 1 || dest_port > 65535) {
        q_log(LOG_ERR, "q_proxy: refused CONNECT destination (control characters, spaces or bad port)");
        return -1;
    }
    /* An IPv6 literal is bracketed, or its colons would read as the port. */
    bool v6 = strchr(dest_host, ':') != NULL && dest_host[0] != '[';
    // "::1" with port 443 becomes "CONNECT [::1]:443"; a host that already starts with "[" is left
    // alone.
    const char *lb = v6 ? "[" : "", *rb = v6 ? "]" : "";
    int n = snprintf(out, out_size, "CONNECT %s%s%s:%d HTTP/1.1\r\nHost: %s%s%s:%d\r\n", lb, dest_host, rb, dest_port,
                     lb, dest_host, rb, dest_port);
    // snprintf returns the length it would have needed, so a value of out_size or more means the
    // text was cut.
    if (n < 0 || (size_t)n >= out_size) return -1;
    size_t len = (size_t)n;
    if (cfg->username && cfg->username[0]) {
        char cred[512];
        int cl = snprintf(cred, sizeof(cred), "%s:%s", cfg->username, cfg->password ? cfg->password : "");
        if (cl < 0 || (size_t)cl >= sizeof(cred)) {
            OPENSSL_cleanse(cred, sizeof(cred));
            q_log(LOG_ERR, "q_proxy: proxy credentials too long");
            return -1;
        }
        // Wraps the stack buffer without a copy: the size counts the terminator, the written
        // length does not. User "a" with password "b" is encoded from the 3 bytes "a:b" to "YTpi".
        Q_STR in = {cred, (size_t)cl + 1, (size_t)cl};
        Q_STR *b64 = q_base64_encode(&in);
        OPENSSL_cleanse(cred, sizeof(cred));
        if (!b64) return -1;
        n = snprintf(out + len, out_size - len, "Proxy-Authorization: Basic %s\r\n", b64->data);
        // Base64 is trivially reversed, so the encoded text is wiped as carefully as the plain
        // one.
        OPENSSL_cleanse(b64->data, b64->length);
        free_qstr(&b64);
        if (n < 0 || (size_t)n >= out_size - len) {
            // The cut header line may already have put part of the credentials into out.
            OPENSSL_cleanse(out, out_size);
            return -1;
        }
        len += (size_t)n;
    }
    // Room for CR, LF and the terminator. The returned length leaves out the terminator, which
    // must not be sent.
    if (out_size - len < 3) {
        OPENSSL_cleanse(out, out_size);
        return -1;
    }
    memcpy(out + len, "\r\n", 3);
    return (int)(len + 2);
}

/* Sends the CONNECT request and reads the answer head (never past it).
 * 1 when the status is 200; 0 after the failure line. */
static int connect_exchange(int sock, SSL *ssl, const Q_PROXY_CFG *cfg, const char *dest_host, int dest_port,
                            const char *who) {
    // Runs over TLS when ssl is given and over the bare socket when it is NULL. The socket stays
    // open on failure; closing it is up to the caller.
    char req[Q_PROXY_REQUEST_MAX];
    int n = _proxy_build_connect(cfg, dest_host, dest_port, req, sizeof(req));
    if (n < 0) return 0;
    int64_t w = _qweb_write_all(sock, ssl, req, (size_t)n);
    OPENSSL_cleanse(req, sizeof(req)); /* the Basic credentials */
    if (w != n) {
        q_log(LOG_ERR, "%s: send CONNECT failed", who);
        return 0;
    }
    char head[4096];
    // Stopping at the end of the head matters because whatever follows already belongs to the
    // tunnel and must stay for its user.
    int64_t hl = _qweb_read_head(sock, ssl, head, sizeof(head), _qweb_deadline(Q_NET_ANSWER_TIMEOUT_MS), NULL);
    if (hl <= 0) {
        q_log(LOG_ERR, "%s: no response from proxy", who);
        return 0;
    }
    HTTP_RESPONSE_HEAD rh;
    if (http_parse_response_head(head, (size_t)hl, &rh) && rh.status == 200) {
        q_log(LOG_DEBUG, "%s: tunnel established to %s:%d via %s%s:%d", who, dest_host, dest_port,
              ssl ? "https://" : "", cfg->host, cfg->port);
        return 1;
    }
    // Only the status line of the refusal is logged, cut at the first CR or LF.
    int first = (int)strcspn(head, "\r\n");
    q_log(LOG_ERR, "%s: proxy rejected CONNECT: %.*s", who, first, head);
    return 0;
}

int q_proxy_connect_tunnel(const Q_PROXY_CFG *cfg, const char *dest_host, int dest_port) {
    if (!cfg || !dest_host || !cfg->host) return -1;
    int sock = _proxy_tcp_connect(cfg->host, cfg->port);
    if (sock < 0) return -1;
    // The exchange runs on a non-blocking socket so that its waits can be bounded. Blocking mode
    // is restored before the socket is handed out, and failing to restore it fails the whole call.
    // cfg->scheme is not looked at: the caller picks the tunnel function that fits it.
    q_net_set_nonblocking(sock, 1);
    int ok = connect_exchange(sock, NULL, cfg, dest_host, dest_port, "q_proxy_connect_tunnel");
    if (!ok || q_net_set_nonblocking(sock, 0) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

/* The expected peer: an address literal is matched against the
 * certificate's IP addresses and sends no SNI (RFC 6066 allows host names
 * only); a DNS name goes out as SNI and must match without partial
 * wildcards. */
static bool expect_peer(SSL *ssl, const char *host) {
    // Only the verdict of inet_pton is used; 16 bytes hold the larger, IPv6 form. These settings
    // take effect in the handshake, so they must be made before SSL_connect.
    unsigned char buf[16];
    if (inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    SSL_set_tlsext_host_name(ssl, host);
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host) == 1;
}

int q_tls_client_handshake(SSL *ssl, int sock, const char *host, int64_t deadline_ms) {
    if (!ssl || sock < 0 || !host || !host[0]) return FALSE;
    if (!expect_peer(ssl, host)) return FALSE;
    /* Every wait is bounded by the one deadline: a peer that feeds the
     * handshake a byte at a time cannot stretch it. */
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry there could make a
        // plain "want read" look like a fatal error.
        ERR_clear_error();
        int r = SSL_connect(ssl);
        // Checks the verification result besides the finished handshake, so a context that does
        // not enforce verification still cannot yield TRUE for a bad certificate chain.
        if (r == 1) return SSL_get_verify_result(ssl) == X509_V_OK ? TRUE : FALSE;
        int code = SSL_get_error(ssl, r);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            // A system call interrupted by a signal is simply tried again; other codes end the
            // handshake.
            if (!(code == SSL_ERROR_SYSCALL && errno == EINTR)) return FALSE;
            continue;
        }
        int64_t left = deadline_ms - _qweb_now_ms();
        if (left <= 0) return FALSE;
        // Waits for the direction OpenSSL asked for, which can be either one at any stage. The
        // clamp keeps a distant deadline from overflowing the int. After a timeout SSL_connect
        // gets one more try before the check above gives up.
        int w = q_net_poll_one(sock, code == SSL_ERROR_WANT_WRITE, left > INT32_MAX ? INT32_MAX : (int)left);
        if (w < 0 && errno != EINTR) return FALSE;
    }
}

int q_proxy_connect_tunnel_ssl(const Q_PROXY_CFG *cfg, const char *dest_host, int dest_port, SSL **ssl_out) {
    // Cleared before the first return, so the caller finds NULL on each failure path.
    if (ssl_out) *ssl_out = NULL;
    if (!cfg || !dest_host || !cfg->host) return -1;
    int sock = _proxy_tcp_connect(cfg->host, cfg->port);
    if (sock < 0) return -1;
    netw_init_openssl();
    const char *who = "q_proxy_connect_tunnel_ssl";
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = NULL;
    int ok = 0;
    if (!ctx) {
        q_log(LOG_ERR, "q_proxy_connect_tunnel_ssl: SSL_CTX_new failed");
    } else {
        /* Basic credentials cross this connection: the proxy must prove
         * who it is. */
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
        // A write may then finish in part, and a retry may pass a different buffer address, which
        // suits callers that resume a write on a non-blocking socket.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        ssl = SSL_new(ctx);
        if (!ssl) q_log(LOG_ERR, "q_proxy_connect_tunnel_ssl: SSL_new failed");
    }
    if (ssl) {
        q_net_set_nonblocking(sock, 1);
        SSL_set_fd(ssl, sock);
        if (!q_tls_client_handshake(ssl, sock, cfg->host, _qweb_deadline(Q_NET_ANSWER_TIMEOUT_MS))) {
            // Peeked for the log before the queue is emptied; the entry is the oldest one, closest
            // to the cause.
            unsigned long e = ERR_peek_error();
            q_log(LOG_ERR, "q_proxy_connect_tunnel_ssl: TLS handshake to proxy %s:%d failed", cfg->host, cfg->port);
            if (e) q_log(LOG_ERR, "%s: %s", who, _netw_ssl_reason(e));
            ERR_clear_error();
        } else {
            q_log(LOG_DEBUG, "q_proxy_connect_tunnel_ssl: TLS established to proxy %s:%d", cfg->host, cfg->port);
            ok = connect_exchange(sock, ssl, cfg, dest_host, dest_port, who);
        }
    }
    // From here ok decides who owns what: on success the socket goes to the caller, on failure it
    // is closed after the TLS object is freed.
    if (ok && q_net_set_nonblocking(sock, 0) != 0) ok = 0;
    if (ok && ssl_out) {
        *ssl_out = ssl; /* holds its own reference to ctx */
        ssl = NULL;
    }
    if (ssl) {
        if (ok) {
            // Quiet mode marks the session as closed without sending a close_notify, so no extra
            // record goes out on the connection.
            SSL_set_quiet_shutdown(ssl, 1);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    if (ctx) SSL_CTX_free(ctx);
    if (!ok) {
        close(sock);
        return -1;
    }
    return sock;
}

/* ---- SOCKS5 ------------------------------------------------------------------------ */

int _proxy_socks5_reply_check(const unsigned char *reply, size_t len, size_t *need, int *code) {
    // Keeps no state: the caller passes everything read so far and reads on up to *need. The code
    // stays -1 until the first 4 bytes are there.
    if (!reply || !need) return -1;
    if (code) *code = -1;
    *need = 4;
    if (len < 4) return 0;
    if (code) *code = reply[1];
    if (reply[0] != 5 || reply[1] != 0) return -1;
    size_t total;
    // The address type sets the size: 10 bytes for IPv4 and 22 for IPv6. A domain name has its
    // length in the fifth byte, so that byte must come first; a 9-byte name gives 5 + 9 + 2 = 16.
    switch (reply[3]) {
        case 1:
            total = 4 + 4 + 2;
            break;
        case 4:
            total = 4 + 16 + 2;
            break;
        case 3:
            if (len < 5) {
                *need = 5;
                return 0;
            }
            total = 5 + (size_t)reply[4] + 2;
            break;
        default:
            return -1;
    }
    *need = total;
    return len >= total ? 1 : 0;
}

/* Reads exactly n bytes within the step's time; true when they came. */
static bool read_step(int sock, void *buf, size_t n) {
    // Each call starts a new deadline, so a handshake of several reads may last several timeouts
    // in total.
    return _qweb_read_full(sock, NULL, buf, n, _qweb_deadline(Q_NET_ANSWER_TIMEOUT_MS), NULL) == (int64_t)n;
}

static bool socks5_handshake(int sock, const Q_PROXY_CFG *cfg, const char *dest_host, int dest_port) {
    const char *who = "q_proxy_connect_socks5";
    bool creds = cfg->username && cfg->username[0];
    // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user name
    // and password. Without credentials only 3 bytes go out, so method 2 is not offered.
    unsigned char greet[4] = {5, 1, 0, 2};
    if (creds) greet[1] = 2;
    if (_qweb_write_all(sock, NULL, greet, creds ? 4 : 3) < 0) return false;
    unsigned char choice[2];
    if (!read_step(sock, choice, 2) || choice[0] != 5) return false;
    // A proxy that picks method 2 without having been offered it falls to the branch below and is
    // refused.
    if (choice[1] == 2 && creds) {
        size_t ul = strlen(cfg->username), pl = cfg->password ? strlen(cfg->password) : 0;
        // Each length travels in a single byte. The same limit bounds the copies into auth, which
        // holds 3 + 255 + 255 bytes.
        if (ul > 255 || pl > 255) return false;
        unsigned char auth[3 + 255 + 255];
        size_t at = 0;
        auth[at++] = 1;
        auth[at++] = (unsigned char)ul;
        memcpy(auth + at, cfg->username, ul);
        at += ul;
        auth[at++] = (unsigned char)pl;
        if (pl) memcpy(auth + at, cfg->password, pl);
        at += pl;
        int64_t w = _qweb_write_all(sock, NULL, auth, at);
        OPENSSL_cleanse(auth, sizeof(auth));
        if (w < 0) return false;
        unsigned char status[2];
        if (!read_step(sock, status, 2)) return false;
        if (status[1] != 0) {
            q_log(LOG_ERR, "q_proxy_connect_socks5: auth rejected");
            return false;
        }
    } else if (choice[1] != 0) {
        q_log(LOG_ERR, "q_proxy_connect_socks5: no acceptable method");
        return false;
    }
    size_t hl = strlen(dest_host);
    // Must come before the copy: the length has to fit both its one-byte field and the 255 bytes
    // set aside in req.
    if (hl == 0 || hl > 255 || dest_port < 1 || dest_port > 65535) return false;
    unsigned char req[4 + 1 + 255 + 2];
    size_t at = 0;
    req[at++] = 5;
    req[at++] = 1;
    req[at++] = 0;
    req[at++] = 3;
    req[at++] = (unsigned char)hl;
    memcpy(req + at, dest_host, hl);
    at += hl;
    // The port goes out high byte first: 443 is sent as 0x01, 0xBB.
    req[at++] = (unsigned char)(dest_port >> 8);
    req[at++] = (unsigned char)dest_port;
    if (_qweb_write_all(sock, NULL, req, at) < 0) return false;
    unsigned char reply[4 + 1 + 255 + 2];
    size_t have = 0, need = 4;
    int code = -1;
    for (;;) {
        // Reads just the bytes known to be part of the reply, so tunnel data that follows stays in
        // the socket. For an IPv4 reply, 4 bytes are read, need becomes 10, 6 more are read and
        // the check returns 1. The largest need is 5 + 255 + 2 = 262, the size of reply.
        if (!read_step(sock, reply + have, need - have)) return false;
        have = need;
        int r = _proxy_socks5_reply_check(reply, have, &need, &code);
        if (r == 1) break;
        if (r < 0) {
            q_log(LOG_ERR, "q_proxy_connect_socks5: connect failed, reply=%02x", code < 0 ? 0xFF : code);
            return false;
        }
    }
    q_log(LOG_DEBUG, "%s: tunnel established to %s:%d via %s:%d", who, dest_host, dest_port, cfg->host, cfg->port);
    return true;
}

int q_proxy_connect_socks5(const Q_PROXY_CFG *cfg, const char *dest_host, int dest_port) {
    if (!cfg || !dest_host || !cfg->host) return -1;
    int sock = _proxy_tcp_connect(cfg->host, cfg->port);
    if (sock < 0) return -1;
    // Non-blocking only for the handshake. The handshake itself does not close the socket, so each
    // of its failures ends in the close below.
    q_net_set_nonblocking(sock, 1);
    bool ok = socks5_handshake(sock, cfg, dest_host, dest_port);
    if (ok && q_net_set_nonblocking(sock, 0) != 0) ok = false;
    if (!ok) {
        q_log(LOG_ERR, "q_proxy_connect_socks5: handshake failed");
        close(sock);
        return -1;
    }
    return sock;
}
