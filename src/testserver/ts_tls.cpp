/*
 * Supplies two millisecond clocks and a TLS server context. make_server_ctx generates a P-256 key,
 * has self_signed wrap it in a one-day certificate and pins the context to a single protocol
 * version. Each call makes a new key, held in memory only. Null means that a step failed;
 * otherwise the caller owns the context.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <time.h>

#include "test_server_internal.h"

namespace ts {

uint64_t wall_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

// Has no fixed starting point and does not jump when the system time is set, so use it for
// differences and never mix it with wall_ms.
uint64_t mono_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

/* A throwaway certificate: the client authenticates the server by its
 * identity key in the hello, never by this certificate. */
static X509 *self_signed(EVP_PKEY *key) {
    X509 *cert = X509_new();
    if (!cert) return nullptr;
    bool ok = X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -3600) && X509_gmtime_adj(X509_getm_notAfter(cert), 86400) &&
              X509_set_pubkey(cert, key) == 1;
    X509_NAME *name = X509_get_subject_name(cert);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"kestrune-test", -1, -1, 0);
    // Signing comes last because the signature covers the fields set before it.
    ok = ok && X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

SSL_CTX *make_server_ctx(bool tls12) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    int version = tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = key ? self_signed(key) : nullptr;
    bool ok = cert && SSL_CTX_set_min_proto_version(ctx, version) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, version) == 1 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own references by now, and both free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_read_ahead(ctx, 1); /* whole socket reads, not a record header and body each */
    return ctx;
}

}  // namespace ts
