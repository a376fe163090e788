/* TLS for NETWORK records: OpenSSL start-up, the client context and the
 * settings any context takes, the handshakes, peer checks and error reports. */
#include "q_network_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "q_platform_net.h"
#include "q_time.h"

// Gives a NETWORK record a context, lets the setters adjust it, then builds an SSL object from it
// and drives the handshake. An SSL object takes settings such as the verify mode, protocol
// versions and ciphers from the context when it is created, so the setters belong between
// netw_ssl_start_client and the handshake call. Client records share one context and one trust
// store until a setter changes something; writable_ctx and netw_ssl_set_ca split them off at that
// point. Failures travel through OpenSSL's per-thread error queue, which is drained or cleared at
// many points so that an old entry is not blamed on a later call.
static int openssl_ready = 0;

/* The system trust store, loaded once and shared by every client context:
 * reading the CA bundle per connection would cost more than the handshake. */
static X509_STORE *shared_default_store(void) {
    // Concurrent first callers wait here until the store is filled. A NULL from a failed
    // allocation is kept for the life of the process, so new_client_ctx has a fallback for it.
    static std::once_flag once;
    static X509_STORE *store = NULL;
    std::call_once(once, [] {
        store = X509_STORE_new();
        // A bundle that cannot be loaded is no reason to drop the store. The queue is cleared so
        // that this entry does not turn up in the report of some later connection.
        if (store && X509_STORE_set_default_paths(store) != 1) ERR_clear_error();
    });
    return store;
}

int _netw_init_openssl(void) {
    // OpenSSL does each initialization once per process, so running this again after
    // netw_unload_openssl repeats no work and mainly sets the flag back.
    OPENSSL_init_ssl(0, NULL);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
    openssl_ready = 1;
    return 1;
}

int netw_init_openssl(void) {
    if (openssl_ready != 1) _netw_init_openssl();
    return 1;
}

int netw_unload_openssl(void) {
    // Only the flag is dropped. The library stays loaded, because the shared context and store,
    // and records still connected, go on using it.
    openssl_ready = 0;
    return 1;
}

int netw_ssl_print_errors(NETW_SOCKET sock) {
    unsigned long e;
    // ERR_get_error removes the oldest entry each time, so the loop logs the entries in the order
    // they arose and leaves the queue empty.
    while ((e = ERR_get_error()) != 0) {
        // A peer that drops the connection without a TLS close message causes this reason. It is
        // common in practice, so it stays out of the error log.
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            q_log(LOG_DEBUG, "socket %zu: %s", (size_t)sock, _netw_ssl_reason(e));
        else
            q_log(LOG_ERR, "socket %zu: %s", (size_t)sock, _netw_ssl_reason(e));
    }
    return 0;
}

char *netw_ssl_get_error_string(void) {
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) return NULL;
    // This drains the queue into the memory BIO, so a second call returns an empty string. NULL
    // means an allocation failed, not that there were no errors. The caller frees the result.
    ERR_print_errors(bio);
    char *data = NULL;
    // The data pointer refers to the BIO's own buffer, which has no terminating zero to rely on.
    // Hence the copy with one extra byte, made before the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    char *out = (char *)malloc((size_t)(len > 0 ? len : 0) + 1);
    if (out) {
        if (len > 0) memcpy(out, data, (size_t)len);
        out[len > 0 ? len : 0] = 0;
    }
    BIO_free(bio);
    return out;
}

/* TRUE when text is an IPv4 or IPv6 address literal. */
static int is_ip_literal(const char *text) {
    // Sized for an IPv6 address, the larger of the two. Only the return value counts, the parsed
    // bytes are dropped. A bracketed form such as [::1] does not parse and is treated as a name.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

/* Names the peer the certificate must match (checked while verification is
 * on) and sends SNI for names only: RFC 6066 forbids address literals there.
 * With verification on, no name (NULL or "") or a name that cannot be set
 * would accept any certificate a trusted CA issued: FALSE then. */
int _netw_ssl_set_expected_peer(NETWORK *netw, const char *name, const char *who) {
    // Read from the SSL object and not from the context, since the object's own mode decides what
    // the coming handshake does.
    int verifying = (SSL_get_verify_mode(netw->ssl) & SSL_VERIFY_PEER) != 0;
    if (!name || !name[0]) {
        if (!verifying) return TRUE;
        q_log(LOG_ERR, "%s: no peer name to check the certificate against (verification is on)", who);
        netw_push_error(netw, "%s: no peer name to check the certificate against", who);
        return FALSE;
    }
    if (is_ip_literal(name)) {
        // An address goes into the verify parameters and is compared with the certificate's IP
        // entries; SSL_set1_host below handles DNS names.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(netw->ssl), name) != 1) {
            q_log(LOG_ERR, "%s: could not set the expected peer IP %s", who, name);
            // With verification off the peer name decides nothing, so a failed setting is logged
            // and the handshake may go on.
            if (verifying) return FALSE;
        }
        return TRUE;
    }
    SSL_set_tlsext_host_name(netw->ssl, name);
    // A wildcard must fill a whole label: *.domain still matches, w*.domain does not.
    SSL_set_hostflags(netw->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(netw->ssl, name) != 1) {
        q_log(LOG_ERR, "%s: could not set the expected peer name %s", who, name);
        if (verifying) return FALSE;
    }
    return TRUE;
}

/* A client context with the record defaults: partial writes, the shared
 * system CA store, peer verification on. NULL when OpenSSL fails. */
static SSL_CTX *new_client_ctx(NETWORK *netw) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        // netw is NULL while the shared context is built, as no connection is involved then; the
        // log shows socket 0.
        netw_ssl_print_errors(netw ? netw->link.sock : 0);
        return NULL;
    }
    // Partial writes let SSL_write return once some of the data is out. The moving buffer mode
    // lets a retry pass the same bytes from another address, which OpenSSL would otherwise refuse
    // as a bad write retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    /* The system CA bundle (ca-certificates) through OpenSSL's default
     * paths; a failed load leaves an empty store, which verifies nothing. */
    X509_STORE *store = shared_default_store();
    // The set1 form takes a reference of its own, so freeing a context leaves the shared store
    // alive for the others.
    if (store)
        SSL_CTX_set1_cert_store(ctx, store);
    else if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        ERR_clear_error();
    /* A new client checks its peer unless the caller turns it off. */
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    return ctx;
}

/* Building a context costs about as much as a share of the handshake, so
 * every client record starts on one shared context with the defaults and
 * gets a context of its own (copy on write) the first time one of its
 * settings changes: the settings stay per record. */
static SSL_CTX *shared_client_ctx(void) {
    // A static initializer runs once even with several threads arriving together. If it yields
    // NULL, that stays, and netw_ssl_start_client builds a context per record instead.
    static SSL_CTX *shared = [] {
        SSL_CTX *ctx = new_client_ctx(NULL);
        // At exit this gives up the reference held by the static. A record that still holds its
        // own reference keeps the context alive. The lambda captures nothing because atexit takes
        // a plain function pointer.
        if (ctx) atexit([] { SSL_CTX_free(shared_client_ctx()); });
        return ctx;
    }();
    return shared;
}

int netw_ssl_start_client(NETWORK *netw) {
    q_assert(netw, return FALSE);
    netw_init_openssl();
    netw->method = TLS_client_method();
    SSL_CTX *ctx = shared_client_ctx();
    // The record frees its context like one of its own, so it needs a counted reference. Without
    // it the first record to close would free the context under all the others.
    if (ctx && SSL_CTX_up_ref(ctx) != 1) ctx = NULL;
    if (!ctx) ctx = new_client_ctx(netw);
    if (!ctx) return FALSE;
    // The old context is released only once a new one is in hand, so a failure above leaves
    // netw->ctx as it was.
    if (netw->ctx) SSL_CTX_free(netw->ctx);
    netw->ctx = ctx;
    _netw_use_tls_io(netw);
    return TRUE;
}

/* The option setters need the context made by netw_set_crypto first; a
 * record still on the shared client context gets its own before any
 * setting changes. */
static int writable_ctx(NETWORK *netw) {
    if (!netw->ctx) {
        q_log(LOG_ERR, "SSL context not initialized, call netw_set_crypto first");
        return FALSE;
    }
    // Example: records A and B both start on the shared context and A turns verification off. A
    // moves to its own context here, and B still verifies its peer.
    if (netw->ctx == shared_client_ctx()) {
        // Building afresh gives the same settings as copying, because the setters do not touch the
        // shared context. If it fails, the record stays on the shared one.
        SSL_CTX *own = new_client_ctx(netw);
        if (!own) return FALSE;
        SSL_CTX_free(netw->ctx); /* the record's reference to the shared one */
        netw->ctx = own;
    }
    return TRUE;
}

int netw_ssl_set_verify(NETWORK *netw, int verify) {
    q_assert(netw, return FALSE);
    if (!writable_ctx(netw)) return FALSE;
    // This acts on the context only. An SSL object that already exists keeps its mode;
    // netw_ssl_do_handshake makes a new object and so picks the change up, while
    // netw_ssl_handshake_once goes on with the one it has.
    SSL_CTX_set_verify(netw->ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, NULL);
    return TRUE;
}

int netw_ssl_set_versions(NETWORK *netw, int min_version, int max_version) {
    q_assert(netw, return FALSE);
    if (!writable_ctx(netw)) return FALSE;
    // Versions are OpenSSL constants such as TLS1_2_VERSION, and 0 leaves that bound alone. A
    // minimum accepted here stays in force even if the maximum below is refused.
    if (min_version != 0 && SSL_CTX_set_min_proto_version(netw->ctx, min_version) != 1) {
        q_log(LOG_ERR, "SSL_CTX_set_min_proto_version(%d) failed", min_version);
        return FALSE;
    }
    if (max_version != 0 && SSL_CTX_set_max_proto_version(netw->ctx, max_version) != 1) {
        q_log(LOG_ERR, "SSL_CTX_set_max_proto_version(%d) failed", max_version);
        return FALSE;
    }
    return TRUE;
}

int netw_ssl_set_ciphers(NETWORK *netw, const char *cipher_list, const char *ciphersuites) {
    q_assert(netw, return FALSE);
    if (!writable_ctx(netw)) return FALSE;
    // This list governs TLS 1.2 and older, while the suites below are those of TLS 1.3, so setting
    // one does not restrict the other. NULL or an empty text keeps the current choice.
    if (cipher_list && cipher_list[0] && SSL_CTX_set_cipher_list(netw->ctx, cipher_list) != 1) {
        q_log(LOG_ERR, "SSL_CTX_set_cipher_list(%s) failed: no cipher matched", cipher_list);
        // The line above already tells the cause, and an entry left in the queue would show up in
        // the next report.
        ERR_clear_error();
        return FALSE;
    }
    if (ciphersuites && ciphersuites[0] && SSL_CTX_set_ciphersuites(netw->ctx, ciphersuites) != 1) {
        q_log(LOG_ERR, "SSL_CTX_set_ciphersuites(%s) failed", ciphersuites);
        ERR_clear_error();
        return FALSE;
    }
    return TRUE;
}

int netw_ssl_set_ca(NETWORK *netw, const char *ca_file, const char *ca_path) {
    q_assert(netw, return FALSE);
    if (!writable_ctx(netw)) return FALSE;
    if (!ca_file && !ca_path) {
        q_log(LOG_ERR, "At least one of ca_file or ca_path must be specified");
        return FALSE;
    }
    if (SSL_CTX_get_cert_store(netw->ctx) == shared_default_store()) {
        /* The shared store must not learn this record's CA: give the
         * context a store of its own first. */
        X509_STORE *own = X509_STORE_new();
        if (!own) {
            q_log(LOG_ERR, "Failed to load CA from file=%s path=%s", ca_file ? ca_file : "NULL",
                  ca_path ? ca_path : "NULL");
            return FALSE;
        }
        // The new store starts with the system CAs too, so the caller's CA is added to them and
        // does not replace them.
        if (X509_STORE_set_default_paths(own) != 1) ERR_clear_error();
        // The context takes over own and drops its reference to the shared store. On a second call
        // the stores differ, so the new store is kept and further CAs add up in it.
        SSL_CTX_set_cert_store(netw->ctx, own);
    }
    if (SSL_CTX_load_verify_locations(netw->ctx, ca_file, ca_path) != 1) {
        NETW_PUSH_LOG(netw, LOG_ERR, "Failed to load CA from file=%s path=%s", ca_file ? ca_file : "NULL",
                      ca_path ? ca_path : "NULL");
        netw_ssl_print_errors(netw->link.sock);
        return FALSE;
    }
    return TRUE;
}

int netw_ssl_set_client_cert(NETWORK *netw, const char *cert_file, const char *key_file) {
    q_assert(netw, return FALSE);
    q_assert(cert_file, return FALSE);
    if (!writable_ctx(netw)) return FALSE;
    // Only the first certificate of the file is loaded here; intermediates in the same file are
    // not picked up by this call.
    if (SSL_CTX_use_certificate_file(netw->ctx, cert_file, SSL_FILETYPE_PEM) != 1) {
        NETW_PUSH_LOG(netw, LOG_ERR, "Failed to load client certificate from %s", cert_file);
        netw_ssl_print_errors(netw->link.sock);
        return FALSE;
    }
    // Without a key file, the key is expected in the same PEM file as the certificate.
    const char *kf = key_file ? key_file : cert_file;
    if (SSL_CTX_use_PrivateKey_file(netw->ctx, kf, SSL_FILETYPE_PEM) != 1) {
        NETW_PUSH_LOG(netw, LOG_ERR, "Failed to load client private key from %s", kf);
        netw_ssl_print_errors(netw->link.sock);
        return FALSE;
    }
    // Finds a mismatched pair now, where the message can name the cause, and not in the middle of
    // a handshake.
    if (SSL_CTX_check_private_key(netw->ctx) != 1) {
        NETW_PUSH_LOG(netw, LOG_ERR, "Client certificate and private key do not match");
        netw_ssl_print_errors(netw->link.sock);
        return FALSE;
    }
    return TRUE;
}

int netw_ssl_set_alpn(NETWORK *netw, const char **protos, size_t count) {
    q_assert(netw, return FALSE);
    q_assert(protos, return FALSE);
    if (!writable_ctx(netw)) return FALSE;
    // ALPN wants each name preceded by its length in one byte. For h2 and http/1.1 that is 2, h2,
    // 8, http/1.1, so used ends at 3 + 9 = 12.
    unsigned char wire[512];
    size_t used = 0;
    int bad = count == 0;
    for (size_t i = 0; i < count && !bad; i++) {
        size_t len = protos[i] ? strlen(protos[i]) : 0;
        // The length must fit one byte and may not be 0, and the entry must fit the rest of the
        // buffer. Two names of 255 bytes fill the 512 exactly; any further name is refused.
        if (!protos[i] || len < 1 || len > 255 || used + 1 + len > sizeof(wire)) {
            bad = 1;
            break;
        }
        wire[used++] = (unsigned char)len;
        memcpy(wire + used, protos[i], len);
        used += len;
    }
    if (bad) {
        q_log(LOG_ERR, "invalid ALPN protocol list");
        return FALSE;
    }
    /* Unlike most OpenSSL calls this one returns 0 on success. */
    if (SSL_CTX_set_alpn_protos(netw->ctx, wire, (unsigned int)used) != 0) {
        q_log(LOG_ERR, "OpenSSL refused the ALPN protocol list");
        return FALSE;
    }
    return TRUE;
}

int netw_ssl_get_alpn(NETWORK *netw, char *out, size_t out_size) {
    // Emptied before the checks, so out reads as an empty string on a failure too.
    if (out && out_size > 0) out[0] = 0;
    q_assert(netw, return FALSE);
    q_assert(out, return FALSE);
    if (out_size <= 1 || !netw->ssl) return FALSE;
    const unsigned char *proto = NULL;
    unsigned int len = 0;
    SSL_get0_alpn_selected(netw->ssl, &proto, &len);
    // The name comes without a terminating zero, so one byte must be left for it: h2 needs an
    // out_size of at least 3. A name that does not fit is refused, not cut.
    if (!proto || len == 0 || len >= out_size) return FALSE;
    memcpy(out, proto, len);
    out[len] = 0;
    return TRUE;
}

int _netw_ssl_blocking_handshake(NETWORK *netw, int connect, int timeout_ms) {
    int switched = 0;
    // Without a time limit a blocking socket may stay as it is, since waiting inside OpenSSL is
    // then acceptable.
    if (timeout_ms > 0 && netw->link.is_blocking) {
        /* A blocking socket would sit in the kernel past the deadline. */
        if (q_net_set_nonblocking(netw->link.sock, 1) == 0) switched = 1;
    }
    Q_TIMER timer;
    start_HiTimer(&timer);
    int64_t elapsed_us = 0;
    int result = 0;
    for (;;) {
        // SSL_get_error also looks at the thread's queue, so a leftover entry could turn a plain
        // wait for data into a fatal error.
        ERR_clear_error();
        int r = connect ? SSL_connect(netw->ssl) : SSL_accept(netw->ssl);
        if (r == 1) {
            result = 1;
            break;
        }
        int code = SSL_get_error(netw->ssl, r);
        // Any other code is final. Its queue entries are left in place for the caller, which
        // reports them.
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) break;
        elapsed_us += get_usec(&timer);
        // Without a limit, poll waits until the socket is ready.
        int wait_ms = -1;
        if (timeout_ms > 0) {
            // What is left of the whole limit, not a fresh limit per round: with 5000 ms allowed
            // and 1200900 us gone, 5000 - 1200 = 3800 ms remain.
            wait_ms = timeout_ms - (int)(elapsed_us / 1000);
            if (wait_ms <= 0) {
                NETW_PUSH_LOG(netw, LOG_ERR, "TLS handshake with %s:%s timed out after %d ms",
                              netw->link.ip ? netw->link.ip : "NULL", netw->link.port ? netw->link.port : "NULL",
                              timeout_ms);
                break;
            }
        }
        // The handshake can need either direction, so the wait follows what OpenSSL asked for.
        // Waiting for input while output is pending could stall both sides.
        int w = q_net_poll_one(netw->link.sock, code == SSL_ERROR_WANT_WRITE, wait_ms);
        // A timeout or an interrupted wait goes round again: the handshake is tried once more,
        // then the remaining time is worked out anew and ends the loop if it is used up.
        if (w < 0 && errno != EINTR) break;
    }
    // Puts blocking mode back on success and failure alike, but only if it was changed here.
    if (switched) q_net_set_nonblocking(netw->link.sock, 0);
    return result;
}

int netw_ssl_do_handshake(NETWORK *netw, const char *hostname) {
    q_assert(netw, return FALSE);
    if (!netw->ctx) {
        q_assert(netw->ctx, (void)0);
        q_log(LOG_ERR, "netw_ssl_do_handshake: no SSL context");
        return FALSE;
    }
    // Each call starts a new session; one left from an earlier connection cannot be used for
    // another handshake.
    if (netw->ssl) {
        SSL_free(netw->ssl);
        netw->ssl = NULL;
    }
    netw->ssl = SSL_new(netw->ctx);
    if (!netw->ssl) {
        netw_push_error(netw, "SSL_new failed");
        netw_ssl_print_errors(netw->link.sock);
        return FALSE;
    }
    // The SSL object does not own the socket given this way, so SSL_free leaves it open.
    SSL_set_fd(netw->ssl, netw->link.sock);
    // Must come before the handshake, because the name is compared while the certificate is being
    // verified.
    if (!_netw_ssl_set_expected_peer(netw, hostname, "netw_ssl_do_handshake")) return FALSE;
    // The record's receive timeout doubles as the limit for the whole handshake; 0 or less means
    // no limit.
    int timeout_ms = netw->so_rcvtimeo > 0 ? netw->so_rcvtimeo : 0;
    if (_netw_ssl_blocking_handshake(netw, 1, timeout_ms)) {
        q_log(LOG_DEBUG, "SSL handshake completed with %s:%s", netw->link.ip ? netw->link.ip : "NULL",
              netw->link.port ? netw->link.port : "NULL");
        return TRUE;
    }
    q_log(LOG_ERR, "SSL handshake failed");
    // Peeking leaves the entry in the queue, so netw_ssl_print_errors below can still log it along
    // with the rest.
    unsigned long e = ERR_peek_error();
    netw_push_error(netw, "SSL handshake failed for %s:%s: %s", netw->link.ip ? netw->link.ip : "NULL",
                    netw->link.port ? netw->link.port : "NULL", e ? _netw_ssl_reason(e) : "unknown error");
    netw_ssl_print_errors(netw->link.sock);
    return FALSE;
}

// Moves the handshake on as far as the socket allows. Returns 1 when done, 0 on failure, -10 when
// the socket must become readable and -11 when it must become writable before the next call.
int _netw_ssl_handshake_step(NETWORK *netw) {
    q_assert(netw, return 0);
    q_assert(netw->ssl, return 0);
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(netw->ssl);
    // Saved at once, because the calls below may change errno before it is logged.
    int err = errno;
    if (r == 1) return 1;
    int code = SSL_get_error(netw->ssl, r);
    if (code == SSL_ERROR_WANT_READ) return -10;
    if (code == SSL_ERROR_WANT_WRITE) return -11;
    unsigned long e = ERR_peek_error();
    const char *reason = e ? _netw_ssl_reason(e) : NULL;
    netw_push_error(netw, "TLS handshake failed for %s:%s: %s", netw->link.ip ? netw->link.ip : "NULL",
                    netw->link.port ? netw->link.port : "NULL", reason ? reason : "unknown error");
    // Without a queue entry, the SSL error code is the best description left, such as a peer that
    // closed the connection cleanly.
    const char *why = reason                          ? reason
                      : code == SSL_ERROR_ZERO_RETURN ? "peer closed"
                      : code == SSL_ERROR_SYSCALL     ? "syscall/EOF"
                                                      : "no reason";
    q_log(LOG_ERR, "socket %zu: non-blocking TLS handshake failed (SSL_get_error %d, %s, errno %d)",
          NETW_SOCK_PRINT(netw), code, why, err);
    ERR_clear_error();
    return 0;
}

int netw_ssl_handshake_once(NETWORK *netw, const char *server_name) {
    q_assert(netw, return 0);
    if (!netw->ctx) {
        q_assert(netw->ctx, (void)0);
        q_log(LOG_ERR, "netw_ssl_handshake_once: no SSL context");
        return 0;
    }
    // Later calls only continue the session begun by the first. server_name and context settings
    // changed in between have no effect on it.
    if (netw->ssl) return _netw_ssl_handshake_step(netw);
    netw->ssl = SSL_new(netw->ctx);
    if (!netw->ssl) {
        netw_push_error(netw, "SSL_new failed");
        netw_ssl_print_errors(netw->link.sock);
        return 0;
    }
    SSL_set_fd(netw->ssl, netw->link.sock);
    // SSL_do_handshake needs to be told the role, unlike SSL_connect and SSL_accept, which imply
    // it.
    SSL_set_connect_state(netw->ssl);
    if (!_netw_ssl_set_expected_peer(netw, server_name, "netw_ssl_handshake_once")) return 0;
    // On a blocking socket the step would wait inside the kernel instead of returning -10 or -11.
    if (!netw_set_blocking(netw, 0)) return 0;
    return _netw_ssl_handshake_step(netw);
}

int netw_ssl_server_handshake_once(NETWORK *netw, SSL_CTX *ctx) {
    q_assert(netw, return 0);
    if (!ctx) {
        q_assert(ctx, (void)0);
        q_log(LOG_ERR, "netw_ssl_server_handshake_once: no SSL context");
        return 0;
    }
    if (!netw->ssl) {
        // The SSL object holds its own reference to ctx and netw->ctx is left alone, so the caller
        // keeps its context and may use it for many connections. Later calls go straight to the
        // step, yet still need a ctx that is not NULL.
        netw->ssl = SSL_new(ctx);
        if (!netw->ssl) {
            netw_push_error(netw, "SSL_new failed");
            netw_ssl_print_errors(netw->link.sock);
            return 0;
        }
        SSL_set_fd(netw->ssl, netw->link.sock);
        SSL_set_accept_state(netw->ssl);
        _netw_use_tls_io(netw);
        if (!netw_set_blocking(netw, 0)) return 0;
    }
    return _netw_ssl_handshake_step(netw);
}

// Repeats the chain check after a handshake, which also gives an answer when the connection was
// made with verification off. On failure, reason receives a text if a buffer was given.
int netw_ssl_get_verify_result(NETWORK *netw, const char *hostname, char *reason, size_t reason_size) {
    if (reason && reason_size > 0) reason[0] = 0;
    q_assert(netw, return FALSE);
    q_assert(netw->ssl, return FALSE);
    auto say = [&](const char *text) {
        if (reason && reason_size > 0) snprintf(reason, reason_size, "%s", text);
    };
    // This form adds a reference, so every path below frees the certificate. The chain fetched
    // next is only borrowed and is not freed.
    X509 *cert = SSL_get1_peer_certificate(netw->ssl);
    if (!cert) {
        say("no peer certificate");
        return FALSE;
    }
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(netw->ssl);
    /* Verify against the trust the connection was set up with (the
     * context's store: defaults plus any CA the caller added). */
    X509_STORE *store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(netw->ssl));
    X509_STORE_CTX *vctx = X509_STORE_CTX_new();
    if (!store || !vctx) {
        say("out of memory");
        X509_STORE_CTX_free(vctx);
        X509_free(cert);
        return FALSE;
    }
    int result = FALSE;
    if (X509_STORE_CTX_init(vctx, store, cert, chain) != 1) {
        say("verify init failed");
    } else {
        // The peer has the opposite role: a server checks that the certificate suits a client, and
        // a client that it suits a server.
        X509_STORE_CTX_set_default(vctx, SSL_is_server(netw->ssl) ? "ssl_client" : "ssl_server");
        int chain_ok = X509_verify_cert(vctx) == 1;
        if (!chain_ok) say(X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx)));
        result = chain_ok;
        if (hostname && hostname[0]) {
            // Addresses and names are held in different certificate entries, so each needs its own
            // check. The length 0 lets X509_check_host measure the name itself.
            int match = is_ip_literal(hostname) ? X509_check_ip_asc(cert, hostname, 0)
                                                : X509_check_host(cert, hostname, 0, 0, NULL);
            // The checks return 1 for a match, 0 for none and a negative value on errors; anything
            // but 1 fails.
            if (match != 1) {
                // A chain failure keeps its own reason, since it was written first and matters
                // more than the name.
                if (chain_ok && reason && reason_size > 0)
                    snprintf(reason, reason_size, "hostname mismatch for %s", hostname);
                result = FALSE;
            }
        }
    }
    X509_STORE_CTX_free(vctx);
    X509_free(cert);
    ERR_clear_error();
    return result;
}
