/* TLS server side: contexts with fixed defaults, certificates and keys from
 * files or PEM texts, CA chains, certificate choice by SNI and ALPN choice
 * in the server's order. */
#include "q_network_internal.h"

#include <string.h>

#include <openssl/err.h>
#include <openssl/pem.h>

// Builds contexts with fixed defaults, loads certificates and keys into them, and attaches them to
// a record or hands them to the caller. The netw_set_crypto calls put a ready context on the
// record, and their chain forms then add CAs and demand a peer certificate.
// netw_ssl_server_handshake_ex works the other way round: its context starts without a
// certificate, and a callback during the handshake asks the caller's pick function for one. The
// selection record passed to the callbacks is owned by the NETWORK record and has to outlive the
// session that uses it.
int _netw_ssl_server_defaults(SSL_CTX *ctx) {
    q_assert(ctx, return 0);
    // Compressing secrets together with text a peer can influence lets the record length reveal
    // them.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    // Turns off stateless tickets, which carry the session state encrypted under a key the server
    // would have to protect and rotate.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // The server's cipher order decides, not the client's.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2);
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    // Refuses a new handshake inside a running session, which TLS 1.2 would otherwise permit.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        q_log(LOG_ERR, "SSL_CTX_set_min_proto_version(TLS 1.2) failed");
        return 0;
    }
    // Applies to TLS 1.2; the TLS 1.3 suites have a list of their own, left at OpenSSL's default.
    // Each choice here has an ephemeral key exchange and an authenticated cipher.
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1) {
        q_log(LOG_ERR, "SSL_CTX_set_cipher_list(secure defaults) failed");
        return 0;
    }
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
        q_log(LOG_ERR, "SSL_CTX_set1_groups_list(secure defaults) failed");
        return 0;
    }
    return 1;
}

/* A context with the library's mode and server defaults, verifying nothing
 * until told to; NULL (queue logged) on failure. */
static SSL_CTX *new_server_style_ctx(const SSL_METHOD *method, NETW_SOCKET sock) {
    netw_init_openssl();
    SSL_CTX *ctx = SSL_CTX_new(method);
    if (!ctx) {
        netw_ssl_print_errors(sock);
        return NULL;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!_netw_ssl_server_defaults(ctx)) {
        netw_ssl_print_errors(sock);
        SSL_CTX_free(ctx);
        return NULL;
    }
    // A client without a certificate is accepted by default; require_peer_certs changes that once
    // a CA has been given.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    return ctx;
}

/* Attaches a context the record made itself, replacing an earlier one. */
static void attach_ctx(NETWORK *netw, SSL_CTX *ctx) {
    // Takes over the caller's reference. The comparison keeps a context that is already attached
    // from being freed just before it is used again.
    if (netw->ctx && netw->ctx != ctx) SSL_CTX_free(netw->ctx);
    netw->ctx = ctx;
}

SSL_CTX *netw_ssl_server_ctx_new(const char *key_file, const char *cert_chain_file) {
    q_assert(key_file, return NULL);
    q_assert(cert_chain_file, return NULL);
    // The context belongs to no connection yet, so there is no socket to name in the log. The
    // caller owns the result and frees it.
    SSL_CTX *ctx = new_server_style_ctx(TLS_server_method(), INVALID_SOCKET);
    if (!ctx) return NULL;
    // The chain file starts with the leaf, followed by its intermediates. The certificate is
    // loaded before the key, and the last check confirms that the two belong together.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_chain_file) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        q_log(LOG_ERR, "netw_ssl_server_ctx_new: cannot load %s / %s, or they do not match", cert_chain_file, key_file);
        netw_ssl_print_errors(INVALID_SOCKET);
        SSL_CTX_free(ctx);
        return NULL;
    }
    return ctx;
}

static int remember_path(char **slot, const char *path, const char *what) {
    if (!path || !path[0]) return TRUE;
    // The copy comes before the free: a failure leaves the old path in place, and path may even be
    // the stored string itself. An empty path keeps what was remembered before.
    char *copy = strdup(path);
    if (!copy) {
        q_log(LOG_ERR, "strdup failed for %s in netw_set_crypto", what);
        return FALSE;
    }
    free(*slot);
    *slot = copy;
    return TRUE;
}

int netw_set_crypto(NETWORK *netw, const char *key_file, const char *cert_file) {
    q_assert(netw, return FALSE);
    if (!remember_path(&netw->key_file, key_file, "key") || !remember_path(&netw->cert_file, cert_file, "certificate"))
        return FALSE;
    // With just one of the two paths, the call stores it and succeeds without making a context.
    if (!key_file || !cert_file) return TRUE;
    // The general method lets the same context serve as either client or server.
    netw->method = TLS_method();
    SSL_CTX *ctx = new_server_style_ctx(netw->method, netw->link.sock);
    if (!ctx) return FALSE;
    // The system CA directory is added to the store, but it matters only once peer verification is
    // turned on.
    if (SSL_CTX_load_verify_locations(ctx, NULL, "/etc/ssl/certs/") != 1 ||
        SSL_CTX_use_certificate_file(ctx, cert_file, SSL_FILETYPE_PEM) <= 0 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) <= 0) {
        netw_ssl_print_errors(netw->link.sock);
        SSL_CTX_free(ctx);
        return FALSE;
    }
    // Attached after everything has loaded, so a failure above leaves the record's earlier context
    // in use.
    attach_ctx(netw, ctx);
    _netw_use_tls_io(netw);
    return TRUE;
}

/* Reads every certificate of a PEM text in order; NULL on allocation failure. */
static STACK_OF(X509) * read_certs(const char *pem) {
    STACK_OF(X509) *certs = sk_X509_new_null();
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (!certs || !bio) {
        // Plain sk_X509_free is enough, as the stack is still empty. Both calls accept NULL for
        // whichever allocation failed.
        sk_X509_free(certs);
        BIO_free(bio);
        return NULL;
    }
    X509 *x;
    while ((x = PEM_read_bio_X509(bio, NULL, NULL, NULL)) != NULL) {
        // The stack owns only what was pushed, so a certificate that could not be added is freed
        // by hand. A text without certificates gives an empty stack, not NULL, so callers look at
        // the count.
        if (!sk_X509_push(certs, x)) {
            X509_free(x);
            break;
        }
    }
    ERR_clear_error(); /* the end of the text reads as "no start line" */
    BIO_free(bio);
    return certs;
}

static EVP_PKEY *read_key(const char *pem) {
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (!bio) return NULL;
    // On a parse failure the reason stays in the error queue for the caller. A key that is
    // returned belongs to the caller.
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, NULL, NULL, NULL);
    BIO_free(bio);
    return key;
}

int netw_set_crypto_pem(NETWORK *netw, const char *key_pem, const char *cert_pem) {
    q_assert(netw, return FALSE);
    q_assert(key_pem, return FALSE);
    q_assert(cert_pem, return FALSE);
    netw->method = TLS_method();
    SSL_CTX *ctx = new_server_style_ctx(netw->method, netw->link.sock);
    if (!ctx) return FALSE;

    int ok = FALSE;
    // Set to NULL before the first jump, so the cleanup at done can free them on any path.
    X509 *cert = NULL;
    EVP_PKEY *key = NULL;
    BIO *bio = BIO_new_mem_buf(cert_pem, -1);
    if (!bio) {
        q_log(LOG_ERR, "Failed to create BIO for certificate PEM");
        goto done;
    }
    // Reads the first certificate of the text only. netw_set_crypto_chain_pem comes back to the
    // same text for the rest.
    cert = PEM_read_bio_X509(bio, NULL, NULL, NULL);
    BIO_free(bio);
    if (!cert) {
        q_log(LOG_ERR, "Failed to parse certificate PEM");
        netw_ssl_print_errors(netw->link.sock);
        goto done;
    }
    // The context takes its own reference to the certificate, and later to the key, so both are
    // freed at done even on success.
    if (SSL_CTX_use_certificate(ctx, cert) != 1) {
        netw_ssl_print_errors(netw->link.sock);
        goto done;
    }
    bio = BIO_new_mem_buf(key_pem, -1);
    if (!bio) {
        q_log(LOG_ERR, "Failed to create BIO for key PEM");
        goto done;
    }
    key = PEM_read_bio_PrivateKey(bio, NULL, NULL, NULL);
    BIO_free(bio);
    if (!key) {
        q_log(LOG_ERR, "Failed to parse private key PEM");
        netw_ssl_print_errors(netw->link.sock);
        goto done;
    }
    // Compared before the key is installed, so that a mismatch gets a message of its own.
    if (X509_check_private_key(cert, key) != 1) {
        ERR_clear_error();
        q_log(LOG_ERR, "Private key does not match the certificate");
        goto done;
    }
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        netw_ssl_print_errors(netw->link.sock);
        goto done;
    }
    ok = TRUE;
done:
    X509_free(cert);
    EVP_PKEY_free(key);
    // Unlike netw_set_crypto, a failed load also removes the earlier context. The record is left
    // with netw->ctx NULL and does not go on with the old certificate.
    if (!ok) {
        SSL_CTX_free(ctx);
        if (netw->ctx) {
            SSL_CTX_free(netw->ctx);
            netw->ctx = NULL;
        }
        return FALSE;
    }
    attach_ctx(netw, ctx);
    _netw_use_tls_io(netw);
    return TRUE;
}

/* A server given a CA for client certificates asks for them and refuses a
 * client without one; a client verifies its server against that CA. */
static void require_peer_certs(SSL_CTX *ctx) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, NULL);
}

int netw_set_crypto_chain(NETWORK *netw, const char *key, const char *certificate, const char *ca_file) {
    q_assert(netw, return FALSE);
    q_assert(key, return FALSE);
    q_assert(certificate, return FALSE);
    q_assert(ca_file, return FALSE);
    // Makes and attaches the context that the steps below extend; they need netw->ctx to be set.
    if (!netw_set_crypto(netw, key, certificate)) return FALSE;
    // Loads the same file again, this time with the intermediates after the leaf, since
    // netw_set_crypto took only the leaf.
    if (SSL_CTX_use_certificate_chain_file(netw->ctx, certificate) != 1) {
        q_log(LOG_ERR, "Failed to load certificate chain from %s", certificate);
        netw_ssl_print_errors(netw->link.sock);
        return FALSE;
    }
    if (SSL_CTX_load_verify_locations(netw->ctx, ca_file, NULL) != 1) {
        q_log(LOG_ERR, "Failed to load CA file %s", ca_file);
        netw_ssl_print_errors(netw->link.sock);
        return FALSE;
    }
    // These CA names go out with the certificate request and help a client pick a fitting
    // certificate. The context takes over the list. Without it, verification still uses the CA
    // file loaded above.
    STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_file);
    if (names) SSL_CTX_set_client_CA_list(netw->ctx, names);
    require_peer_certs(netw->ctx);
    return TRUE;
}

int netw_set_crypto_chain_pem(NETWORK *netw, const char *key_pem, const char *cert_pem, const char *ca_pem) {
    q_assert(netw, return FALSE);
    q_assert(key_pem, return FALSE);
    q_assert(cert_pem, return FALSE);
    q_assert(ca_pem, return FALSE);
    if (!netw_set_crypto_pem(netw, key_pem, cert_pem)) return FALSE;

    // The store is borrowed from the context and must not be freed here.
    X509_STORE *store = SSL_CTX_get_cert_store(netw->ctx);
    if (!store) {
        q_log(LOG_ERR, "Failed to get certificate store from SSL context");
        return FALSE;
    }
    STACK_OF(X509) *cas = read_certs(ca_pem);
    if (!cas) {
        q_log(LOG_ERR, "Failed to create BIO for CA PEM");
        return FALSE;
    }
    int loaded = 0;
    for (int i = 0; i < sk_X509_num(cas); i++) {
        // The store takes its own reference, which is why the whole stack can be freed afterwards.
        if (X509_STORE_add_cert(store, sk_X509_value(cas, i)) != 1) {
            q_log(LOG_ERR, "Failed to add CA certificate to store");
            sk_X509_pop_free(cas, X509_free);
            return FALSE;
        }
        loaded++;
    }
    sk_X509_pop_free(cas, X509_free);
    // A text without a single certificate reaches this point with an empty stack. It is an error,
    // because no peer could then be verified against the given CA.
    if (loaded == 0) {
        q_log(LOG_ERR, "No CA certificates were loaded from PEM string");
        return FALSE;
    }

    STACK_OF(X509) *chain = read_certs(cert_pem);
    // Starts at 1 because entry 0 is the leaf, already installed by netw_set_crypto_pem. With a
    // leaf and two intermediates, entries 1 and 2 are added.
    for (int i = 1; chain && i < sk_X509_num(chain); i++) {
        X509 *x = sk_X509_value(chain, i);
        // A failure here is only logged: the context stays usable, but that intermediate is not
        // sent.
        if (SSL_CTX_add1_chain_cert(netw->ctx, x) != 1) {
            q_log(LOG_ERR, "Failed to add chain certificate");
            ERR_clear_error();
        }
    }
    sk_X509_pop_free(chain, X509_free);
    require_peer_certs(netw->ctx);
    return TRUE;
}

// Sets the certificate, chain and key on one SSL object and leaves its context alone, so
// connections sharing a context can present different certificates. Returns 0 or -1; OpenSSL's
// reasons stay in the queue for the caller.
int _netw_ssl_use_pem(SSL *ssl, const char *key_pem, const char *cert_pem) {
    if (!ssl || !key_pem || !cert_pem) return -1;
    STACK_OF(X509) *certs = read_certs(cert_pem);
    EVP_PKEY *key = NULL;
    int rc = -1;
    if (!certs || sk_X509_num(certs) < 1) goto done;
    if (SSL_use_certificate(ssl, sk_X509_value(certs, 0)) != 1) goto done;
    /* The rest of the text is the leaf's chain: send it with the leaf. */
    SSL_clear_chain_certs(ssl);
    // A chain that cannot be added counts as a failure here, unlike in netw_set_crypto_chain_pem,
    // where it is logged and passed over.
    for (int i = 1; i < sk_X509_num(certs); i++)
        if (SSL_add1_chain_cert(ssl, sk_X509_value(certs, i)) != 1) goto done;
    key = read_key(key_pem);
    // The key goes in after the certificate, so the final check compares it with the new leaf.
    if (!key || SSL_use_PrivateKey(ssl, key) != 1 || SSL_check_private_key(ssl) != 1) goto done;
    rc = 0;
done:
    EVP_PKEY_free(key);
    sk_X509_pop_free(certs, X509_free);
    return rc;
}

int netw_set_crypto_pem_ctx(NETWORK *netw, Q_STR *key_pem, Q_STR *cert_pem) {
    q_assert(netw, return FALSE);
    q_assert(netw->ssl, return FALSE);
    q_assert(key_pem && key_pem->data, return FALSE);
    q_assert(cert_pem && cert_pem->data, return FALSE);
    // The texts are read up to their terminating zero, not by the length in Q_STR.
    if (_netw_ssl_use_pem(netw->ssl, key_pem->data, cert_pem->data) != 0) {
        netw_ssl_print_errors(netw->link.sock);
        return FALSE;
    }
    return TRUE;
}

const char *netw_ssl_get_sni(NETWORK *netw) {
    if (!netw || !netw->ssl) return NULL;
    // The text belongs to the SSL object and must not be freed. NULL also when the client sent no
    // name.
    return SSL_get_servername(netw->ssl, TLSEXT_NAMETYPE_host_name);
}

/* Frees a PEM text handed over by a pick; key texts are wiped first. */
static void drop_pem(Q_STR **text, int secret) {
    if (!*text) return;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    if (secret && (*text)->data) OPENSSL_cleanse((*text)->data, (*text)->length);
    free_qstr(text);
}

// Called by OpenSSL while it handles the client's first message, before a certificate is sent.
// That leaves time to install the picked pair on this SSL object.
static int _netw_sni_servername_cb(SSL *ssl, int *alert, void *arg) {
    NETW_SNI_SELECTION *sel = (NETW_SNI_SELECTION *)arg;
    if (!sel || !sel->pick) return SSL_TLSEXT_ERR_OK;
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    Q_STR *cert = NULL, *key = NULL;
    // name is NULL when the client sent none, so pick has to cope with that. The texts it hands
    // back are freed here whatever it answers.
    int answer = sel->pick(name, &cert, &key, sel->user_data);
    // The order of the tests matters: the PEM texts are parsed only if pick answered 0 and both
    // texts exist.
    int ok =
        answer == 0 && cert && cert->data && key && key->data && _netw_ssl_use_pem(ssl, key->data, cert->data) == 0;
    // Freed after use, since the SSL object now holds parsed objects and not these texts.
    drop_pem(&cert, 0);
    drop_pem(&key, 1);
    if (ok) return SSL_TLSEXT_ERR_OK;
    ERR_clear_error();
    *alert = answer != 0 ? SSL_AD_UNRECOGNIZED_NAME : SSL_AD_INTERNAL_ERROR;
    // Ends the handshake. The client sees an unrecognized name when pick refused, and an internal
    // error when pick agreed but its texts were missing or unusable.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

static int _netw_alpn_select_cb(SSL *ssl, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                                unsigned int inlen, void *arg) {
    (void)ssl;
    NETW_SNI_SELECTION *sel = (NETW_SNI_SELECTION *)arg;
    // Without a list of its own the server does not answer the extension, and the handshake goes
    // on without ALPN.
    if (!sel || !sel->alpn_protos || sel->alpn_count == 0) return SSL_TLSEXT_ERR_NOACK;
    // The outer loop runs over the server's list, so its order wins: with h2, http/1.1 here and
    // http/1.1, h2 from the client, h2 is chosen.
    for (size_t i = 0; i < sel->alpn_count; i++) {
        const char *mine = sel->alpn_protos[i];
        size_t mlen = mine ? strlen(mine) : 0;
        if (mlen == 0 || mlen > 255) continue;
        unsigned int pos = 0;
        while (pos < inlen) {
            unsigned int len = in[pos];
            // The length byte comes from the client, so it is checked against the end of the list
            // before any name is compared. A zero or overlong entry ends the search for this
            // protocol.
            if (len == 0 || pos + 1 + len > inlen) break;
            if (len == mlen && memcmp(in + pos + 1, mine, mlen) == 0) {
                *out = in + pos + 1;
                *outlen = (unsigned char)len;
                return SSL_TLSEXT_ERR_OK;
            }
            // Steps over the length byte and the name: from position 0, h2 leads to 3, and
            // http/1.1 from there to 12.
            pos += 1 + len;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

/* The callbacks' argument lives as long as the record that owns the
 * context, with its own copy of the protocol list. */
static NETW_SNI_SELECTION *new_selection(NETW_SNI_PICK pick, void *user_data, const char **protos, size_t count) {
    NETW_SNI_SELECTION *sel = NULL;
    q_calloc(sel, NETW_SNI_SELECTION, 1);
    if (!sel) return NULL;
    sel->pick = pick;
    sel->user_data = user_data;
    if (protos && count > 0) {
        q_calloc(sel->alpn_protos, char *, count);
        if (!sel->alpn_protos) {
            free(sel);
            return NULL;
        }
        sel->alpn_count = count;
        for (size_t i = 0; i < count; i++) {
            // A NULL entry is kept as NULL and passed over later by the ALPN callback, which
            // treats it as having length 0.
            if (protos[i] && !(sel->alpn_protos[i] = strdup(protos[i]))) {
                // Entry i is the one that failed, so only those before it are freed.
                for (size_t j = 0; j < i; j++)
                    free(sel->alpn_protos[j]);
                free(sel->alpn_protos);
                free(sel);
                return NULL;
            }
        }
    }
    return sel;
}

static void free_selection(NETW_SNI_SELECTION **sel) {
    if (!*sel) return;
    // Entries may be NULL, which free accepts.
    for (size_t i = 0; i < (*sel)->alpn_count; i++)
        free((*sel)->alpn_protos[i]);
    free((*sel)->alpn_protos);
    free(*sel);
    *sel = NULL;
}

int netw_ssl_server_handshake_ex(NETWORK *netw, NETW_SNI_PICK pick, void *user_data, const char **alpn_protos,
                                 size_t alpn_count) {
    q_assert(netw, return FALSE);
    q_assert(pick, return FALSE);
    netw->method = TLS_method();
    SSL_CTX *ctx = new_server_style_ctx(netw->method, netw->link.sock);
    if (!ctx) return FALSE;
    // Attached at once, so the record owns the context and the failure returns below need not free
    // it.
    attach_ctx(netw, ctx);

    if (netw->ssl) {
        // The old session goes before the old selection, because its callbacks hold a pointer to
        // that selection.
        SSL_free(netw->ssl);
        netw->ssl = NULL;
    }
    free_selection(&netw->sni_sel);
    netw->sni_sel = new_selection(pick, user_data, alpn_protos, alpn_protos ? alpn_count : 0);
    if (!netw->sni_sel) return FALSE;
    // The context has no certificate of its own; this callback supplies one during the handshake.
    // Both callbacks receive the record's selection, so it must stay allocated until the handshake
    // is over.
    SSL_CTX_set_tlsext_servername_callback(ctx, _netw_sni_servername_cb);
    SSL_CTX_set_tlsext_servername_arg(ctx, netw->sni_sel);
    if (netw->sni_sel->alpn_count > 0) SSL_CTX_set_alpn_select_cb(ctx, _netw_alpn_select_cb, netw->sni_sel);

    netw->ssl = SSL_new(ctx);
    if (!netw->ssl) {
        netw_ssl_print_errors(netw->link.sock);
        return FALSE;
    }
    SSL_set_fd(netw->ssl, netw->link.sock);
    SSL_set_accept_state(netw->ssl);
    _netw_use_tls_io(netw);
    // The 0 selects the accepting side. tls_accept_timeout limits the whole handshake in
    // milliseconds, and 0 or less waits without limit.
    if (!_netw_ssl_blocking_handshake(netw, 0, netw->tls_accept_timeout)) {
        netw_ssl_print_errors(netw->link.sock);
        return FALSE;
    }
    return TRUE;
}

int netw_ssl_server_handshake(NETWORK *netw, NETW_SNI_PICK pick, void *user_data) {
    // Without a protocol list no ALPN callback is installed, so a client's ALPN offer goes
    // unanswered.
    return netw_ssl_server_handshake_ex(netw, pick, user_data, NULL, 0);
}
