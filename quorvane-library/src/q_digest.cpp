/* One-shot OpenSSL 3 wrappers: digests, HMAC, PBKDF2, HKDF, scrypt,
 * constant-time comparison and AEAD. Nothing is cached between calls. */
#include "q_digest.h"

#include <limits.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "q_hex.h"

/* OpenSSL refuses NULL for some empty inputs (octet-string parameters among
 * them): empty inputs are handed over as this pointer instead. */
static const unsigned char EMPTY[1] = {0};

static inline const void *or_empty(const void *p) { return p ? p : EMPTY; }
static inline int too_large(size_t n) { return n > (size_t)INT_MAX; }

/* ---- Digests ---- */

static int q_digest_oneshot(const void *data, size_t len, unsigned char *out, const EVP_MD *md, const char *name) {
    if (!out || (!data && len)) {
        q_log(LOG_ERR, "q_digest_%s: invalid arguments", name);
        return -1;
    }
    if (EVP_Digest(or_empty(data), len, out, NULL, md, NULL) != 1) {
        q_log(LOG_ERR, "q_digest_%s: EVP_Digest failed", name);
        return -1;
    }
    return 0;
}

int q_digest_md5(const void *data, size_t len, unsigned char *out) {
    return q_digest_oneshot(data, len, out, EVP_md5(), "md5");
}
int q_digest_sha1(const void *data, size_t len, unsigned char *out) {
    return q_digest_oneshot(data, len, out, EVP_sha1(), "sha1");
}
int q_digest_sha256(const void *data, size_t len, unsigned char *out) {
    return q_digest_oneshot(data, len, out, EVP_sha256(), "sha256");
}
int q_digest_sha384(const void *data, size_t len, unsigned char *out) {
    return q_digest_oneshot(data, len, out, EVP_sha384(), "sha384");
}
int q_digest_sha512(const void *data, size_t len, unsigned char *out) {
    return q_digest_oneshot(data, len, out, EVP_sha512(), "sha512");
}
int q_digest_blake2b512(const void *data, size_t len, unsigned char *out) {
    return q_digest_oneshot(data, len, out, EVP_blake2b512(), "blake2b512");
}

Q_STR *q_digest_sha256_hex(const void *data, size_t len) {
    unsigned char md[Q_SHA256_LEN];
    if (q_digest_oneshot(data, len, md, EVP_sha256(), "sha256") != 0) return NULL;
    return q_hex_encode(md, sizeof(md));
}

/* ---- HMAC ---- */

static int q_hmac_oneshot(const EVP_MD *md, unsigned int expected, const void *key, size_t key_len, const void *data,
                          size_t data_len, unsigned char *out, const char *name) {
    if (!out || (!key && key_len) || (!data && data_len)) {
        q_log(LOG_ERR, "q_hmac_%s: invalid arguments", name);
        return -1;
    }
    if (too_large(key_len)) {
        q_log(LOG_ERR, "q_hmac_%s: key length %zu too large", name, key_len);
        return -1;
    }
    unsigned int out_len = 0;
    if (!HMAC(md, or_empty(key), (int)key_len, (const unsigned char *)or_empty(data), data_len, out, &out_len) ||
        out_len != expected) {
        q_log(LOG_ERR, "q_hmac_%s: HMAC failed (out_len %u)", name, out_len);
        return -1;
    }
    return 0;
}

int q_hmac_sha1(const void *key, size_t key_len, const void *data, size_t data_len, unsigned char *out) {
    return q_hmac_oneshot(EVP_sha1(), Q_SHA1_LEN, key, key_len, data, data_len, out, "sha1");
}
int q_hmac_sha256(const void *key, size_t key_len, const void *data, size_t data_len, unsigned char *out) {
    return q_hmac_oneshot(EVP_sha256(), Q_SHA256_LEN, key, key_len, data, data_len, out, "sha256");
}
int q_hmac_sha384(const void *key, size_t key_len, const void *data, size_t data_len, unsigned char *out) {
    return q_hmac_oneshot(EVP_sha384(), Q_SHA384_LEN, key, key_len, data, data_len, out, "sha384");
}
int q_hmac_sha512(const void *key, size_t key_len, const void *data, size_t data_len, unsigned char *out) {
    return q_hmac_oneshot(EVP_sha512(), Q_SHA512_LEN, key, key_len, data, data_len, out, "sha512");
}

/* ---- PBKDF2 ---- */

static int q_pbkdf2_oneshot(const EVP_MD *md, const void *password, size_t password_len, const void *salt,
                            size_t salt_len, int iterations, unsigned char *out, size_t out_len, const char *name) {
    if (!out || out_len == 0 || iterations == 0 || (!password && password_len) || (!salt && salt_len)) {
        q_log(LOG_ERR, "q_pbkdf2_%s: invalid arguments", name);
        return -1;
    }
    if (too_large(password_len) || too_large(salt_len) || too_large(out_len) || iterations < 0) {
        q_log(LOG_ERR, "q_pbkdf2_%s: argument too large", name);
        return -1;
    }
    if (PKCS5_PBKDF2_HMAC((const char *)or_empty(password), (int)password_len, (const unsigned char *)or_empty(salt),
                          (int)salt_len, iterations, md, (int)out_len, out) != 1) {
        q_log(LOG_ERR, "q_pbkdf2_%s: PKCS5_PBKDF2_HMAC failed", name);
        OPENSSL_cleanse(out, out_len);
        return -1;
    }
    return 0;
}

int q_pbkdf2_sha1(const void *password, size_t password_len, const void *salt, size_t salt_len, int iterations,
                  unsigned char *out, size_t out_len) {
    return q_pbkdf2_oneshot(EVP_sha1(), password, password_len, salt, salt_len, iterations, out, out_len, "sha1");
}
int q_pbkdf2_sha256(const void *password, size_t password_len, const void *salt, size_t salt_len, int iterations,
                    unsigned char *out, size_t out_len) {
    return q_pbkdf2_oneshot(EVP_sha256(), password, password_len, salt, salt_len, iterations, out, out_len, "sha256");
}

/* ---- Constant-time comparison ---- */

int q_secure_memeq(const void *a, const void *b, size_t len) {
    if (!a || !b) return FALSE;
    return CRYPTO_memcmp(a, b, len) == 0 ? TRUE : FALSE;
}

/* ---- AEAD ---- */

/* The two ciphers are fetched once per process: EVP_aes_256_gcm() and
 * EVP_chacha20_poly1305() would repeat the provider look-up inside every
 * init, which costs as much as sealing a short message. The fetched
 * objects are immutable and shared read-only; a failed fetch falls back to
 * the built-in objects. */
namespace {
struct FetchedCiphers {
    EVP_CIPHER *gcm = EVP_CIPHER_fetch(NULL, "AES-256-GCM", NULL);
    EVP_CIPHER *chacha = EVP_CIPHER_fetch(NULL, "ChaCha20-Poly1305", NULL);
};
const FetchedCiphers &fetched_ciphers() {
    static FetchedCiphers *c = [] {
        FetchedCiphers *f = new FetchedCiphers;
        atexit([] {
            EVP_CIPHER_free(fetched_ciphers().gcm);
            EVP_CIPHER_free(fetched_ciphers().chacha);
            delete &fetched_ciphers();
        });
        return f;
    }();
    return *c;
}
const EVP_CIPHER *cipher_gcm() {
    const EVP_CIPHER *c = fetched_ciphers().gcm;
    return c ? c : EVP_aes_256_gcm();
}
const EVP_CIPHER *cipher_chacha() {
    const EVP_CIPHER *c = fetched_ciphers().chacha;
    return c ? c : EVP_chacha20_poly1305();
}
}  // namespace

static int aead_encrypt(const EVP_CIPHER *cipher, const char *name, const unsigned char *key, const unsigned char *iv,
                        size_t iv_len, const void *aad, size_t aad_len, const void *plaintext, size_t plaintext_len,
                        unsigned char *out, unsigned char *tag) {
    if (!key || !iv || iv_len == 0 || !out || !tag || (!aad && aad_len) || (!plaintext && plaintext_len) ||
        too_large(iv_len) || too_large(aad_len) || too_large(plaintext_len)) {
        q_log(LOG_ERR, "%s: invalid arguments", name);
        return -1;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        q_log(LOG_ERR, "%s: EVP_CIPHER_CTX_new failed", name);
        return -1;
    }
    int rc = -1, n = 0, fin = 0;
    if (EVP_EncryptInit_ex(ctx, cipher, NULL, NULL, NULL) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, (int)iv_len, NULL) != 1 ||
        EVP_EncryptInit_ex(ctx, NULL, NULL, key, iv) != 1) {
        q_log(LOG_ERR, "%s: init failed", name);
    } else if (aad_len && EVP_EncryptUpdate(ctx, NULL, &n, (const unsigned char *)aad, (int)aad_len) != 1) {
        q_log(LOG_ERR, "%s: AAD failed", name);
    } else if (plaintext_len &&
               EVP_EncryptUpdate(ctx, out, &n, (const unsigned char *)plaintext, (int)plaintext_len) != 1) {
        q_log(LOG_ERR, "%s: encrypt failed", name);
    } else if (EVP_EncryptFinal_ex(ctx, out + (plaintext_len ? n : 0), &fin) != 1 ||
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, Q_AEAD_TAG_LEN, tag) != 1) {
        q_log(LOG_ERR, "%s: finalize failed", name);
    } else {
        rc = 0;
    }
    EVP_CIPHER_CTX_free(ctx);
    return rc;
}

static int aead_decrypt(const EVP_CIPHER *cipher, const char *name, const unsigned char *key, const unsigned char *iv,
                        size_t iv_len, const void *aad, size_t aad_len, const void *ciphertext, size_t ciphertext_len,
                        const unsigned char *tag, unsigned char *out) {
    if (!key || !iv || iv_len == 0 || !tag || !out || (!aad && aad_len) || (!ciphertext && ciphertext_len) ||
        too_large(iv_len) || too_large(aad_len) || too_large(ciphertext_len)) {
        q_log(LOG_ERR, "%s: invalid arguments", name);
        return -1;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        q_log(LOG_ERR, "%s: EVP_CIPHER_CTX_new failed", name);
        return -1;
    }
    unsigned char tag_copy[Q_AEAD_TAG_LEN];
    memcpy(tag_copy, tag, sizeof(tag_copy));
    int rc = -1, n = 0, fin = 0;
    if (EVP_DecryptInit_ex(ctx, cipher, NULL, NULL, NULL) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, (int)iv_len, NULL) != 1 ||
        EVP_DecryptInit_ex(ctx, NULL, NULL, key, iv) != 1) {
        q_log(LOG_ERR, "%s: init failed", name);
    } else if (aad_len && EVP_DecryptUpdate(ctx, NULL, &n, (const unsigned char *)aad, (int)aad_len) != 1) {
        q_log(LOG_ERR, "%s: AAD failed", name);
    } else if (ciphertext_len &&
               EVP_DecryptUpdate(ctx, out, &n, (const unsigned char *)ciphertext, (int)ciphertext_len) != 1) {
        q_log(LOG_ERR, "%s: decrypt failed", name);
    } else if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, Q_AEAD_TAG_LEN, tag_copy) != 1) {
        q_log(LOG_ERR, "%s: set tag failed", name);
    } else if (EVP_DecryptFinal_ex(ctx, out + (ciphertext_len ? n : 0), &fin) >= 1) {
        rc = 0;
    } else {
        rc = -2; /* the tag does not match; silent by design */
    }
    EVP_CIPHER_CTX_free(ctx);
    /* out may hold decrypted but unauthenticated bytes: never hand them on. */
    if (rc != 0 && ciphertext_len) OPENSSL_cleanse(out, ciphertext_len);
    return rc;
}

int q_aead_aes256gcm_encrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len, const void *aad,
                             size_t aad_len, const void *plaintext, size_t plaintext_len, unsigned char *out,
                             unsigned char *tag) {
    return aead_encrypt(cipher_gcm(), "q_aead_aes256gcm_encrypt", key, iv, iv_len, aad, aad_len, plaintext,
                        plaintext_len, out, tag);
}
int q_aead_aes256gcm_decrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len, const void *aad,
                             size_t aad_len, const void *ciphertext, size_t ciphertext_len, const unsigned char *tag,
                             unsigned char *out) {
    return aead_decrypt(cipher_gcm(), "q_aead_aes256gcm_decrypt", key, iv, iv_len, aad, aad_len, ciphertext,
                        ciphertext_len, tag, out);
}
int q_aead_chacha20poly1305_encrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len, const void *aad,
                                    size_t aad_len, const void *plaintext, size_t plaintext_len, unsigned char *out,
                                    unsigned char *tag) {
    return aead_encrypt(cipher_chacha(), "q_aead_chacha20poly1305_encrypt", key, iv, iv_len, aad, aad_len, plaintext,
                        plaintext_len, out, tag);
}
int q_aead_chacha20poly1305_decrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len, const void *aad,
                                    size_t aad_len, const void *ciphertext, size_t ciphertext_len,
                                    const unsigned char *tag, unsigned char *out) {
    return aead_decrypt(cipher_chacha(), "q_aead_chacha20poly1305_decrypt", key, iv, iv_len, aad, aad_len, ciphertext,
                        ciphertext_len, tag, out);
}

/* ---- Key derivation ---- */

/* Fetches the KDF named alg, derives out_len bytes with params and wipes out
 * on failure; name prefixes the log lines. */
static int kdf_derive(const char *name, const char *alg, const OSSL_PARAM *params, unsigned char *out, size_t out_len) {
    EVP_KDF *kdf = EVP_KDF_fetch(NULL, alg, NULL);
    if (!kdf) {
        q_log(LOG_ERR, "%s: EVP_KDF_fetch(%s) failed", name, alg);
        return -1;
    }
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    if (!ctx) {
        EVP_KDF_free(kdf);
        return -1;
    }
    int rc = 0;
    if (EVP_KDF_derive(ctx, out, out_len, params) != 1) {
        q_log(LOG_ERR, "%s: EVP_KDF_derive failed", name);
        OPENSSL_cleanse(out, out_len);
        rc = -1;
    }
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return rc;
}

int q_kdf_hkdf_sha256(const void *ikm, size_t ikm_len, const void *salt, size_t salt_len, const void *info,
                      size_t info_len, unsigned char *out, size_t out_len) {
    if (!out || out_len == 0 || (!ikm && ikm_len) || (!salt && salt_len) || (!info && info_len)) {
        q_log(LOG_ERR, "q_kdf_hkdf_sha256: invalid arguments");
        return -1;
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    size_t i = 0;
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, (void *)or_empty(ikm), ikm_len);
    if (salt_len) params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, (void *)salt, salt_len);
    if (info_len) params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, (void *)info, info_len);
    params[i] = OSSL_PARAM_construct_end();
    return kdf_derive("q_kdf_hkdf_sha256", "HKDF", params, out, out_len);
}

int q_kdf_scrypt(const void *password, size_t password_len, const void *salt, size_t salt_len, uint64_t N, uint32_t r,
                 uint32_t p, uint64_t maxmem_bytes, unsigned char *out, size_t out_len) {
    if (!out || out_len == 0 || (!password && password_len) || (!salt && salt_len)) {
        q_log(LOG_ERR, "q_kdf_scrypt: invalid arguments");
        return -1;
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, (void *)or_empty(password), password_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, (void *)or_empty(salt), salt_len),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &N),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem_bytes),
        OSSL_PARAM_construct_end(),
    };
    return kdf_derive("q_kdf_scrypt", "SCRYPT", params, out, out_len);
}
