/* Raw X25519 and Ed25519 keys over OpenSSL 3. */
#include "q_ecc.h"

#include <string.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "q_digest.h"
#include "q_log.h"

static const unsigned char EMPTY[1] = {0};

/* Importing a private key computes its public key (a scalar multiplication
 * as costly as the operation itself), so each thread keeps one decoded
 * private key of each type. A key is kept only once it has been used twice
 * in a row, so single-use (ephemeral) keys never linger in the cache; only
 * a digest of the last key seen is remembered for that. OpenSSL cleanses the
 * kept key when it is replaced, cleared, or at thread exit. */
namespace {
struct PrivKeyCache {
    int type;
    unsigned char kept[32];    /* the kept key (OpenSSL holds it anyway) */
    unsigned char seen_id[32]; /* SHA-256 of the last key decoded but not kept */
    EVP_PKEY *pkey;
    EVP_PKEY_CTX *derive_ctx; /* X25519: a derive context of pkey, reused */

    explicit PrivKeyCache(int t) : type(t), kept{}, seen_id{}, pkey(nullptr), derive_ctx(nullptr) {}
    ~PrivKeyCache() { clear(); }
    PrivKeyCache(const PrivKeyCache &) = delete;
    PrivKeyCache &operator=(const PrivKeyCache &) = delete;

    void drop_kept() {
        EVP_PKEY_CTX_free(derive_ctx);
        derive_ctx = nullptr;
        EVP_PKEY_free(pkey);
        pkey = nullptr;
        OPENSSL_cleanse(kept, sizeof(kept));
    }
    void clear() {
        drop_kept();
        OPENSSL_cleanse(seen_id, sizeof(seen_id));
    }

    /* Decoded key for priv, or NULL. *owned tells whether the caller must
     * free it (otherwise it belongs to the cache). */
    EVP_PKEY *get(const unsigned char *priv, bool *owned) {
        *owned = false;
        if (pkey && CRYPTO_memcmp(priv, kept, sizeof(kept)) == 0) return pkey;
        unsigned char id[32];
        EVP_PKEY *k = EVP_PKEY_new_raw_private_key(type, NULL, priv, 32);
        if (EVP_Digest(priv, 32, id, NULL, EVP_sha256(), NULL) == 1) {
            if (k && CRYPTO_memcmp(id, seen_id, sizeof(id)) == 0) {
                drop_kept();
                pkey = k;
                memcpy(kept, priv, sizeof(kept));
                OPENSSL_cleanse(seen_id, sizeof(seen_id));
                OPENSSL_cleanse(id, sizeof(id));
                return k;
            }
            memcpy(seen_id, id, sizeof(id));
            OPENSSL_cleanse(id, sizeof(id));
        }
        *owned = true;
        return k;
    }
};
thread_local PrivKeyCache x25519_cache(EVP_PKEY_X25519);

/* Importing a private key together with its public key skips the scalar
 * multiplication that recomputes the public key. One import context per
 * thread, set up once. */
struct PairImport {
    EVP_PKEY_CTX *ctx = nullptr;
    PairImport() = default;
    PairImport(const PairImport &) = delete;
    PairImport &operator=(const PairImport &) = delete;
    ~PairImport() { EVP_PKEY_CTX_free(ctx); }
    EVP_PKEY *import(const unsigned char *priv, const unsigned char *pub) {
        if (!ctx) {
            ctx = EVP_PKEY_CTX_new_from_name(NULL, "X25519", NULL);
            if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1) {
                EVP_PKEY_CTX_free(ctx);
                ctx = nullptr;
                return nullptr;
            }
        }
        OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, (void *)priv, 32),
                               OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, (void *)pub, 32),
                               OSSL_PARAM_construct_end()};
        EVP_PKEY *key = nullptr;
        if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1) return nullptr;
        return key;
    }
};
thread_local PairImport x25519_pair_import;
thread_local PrivKeyCache ed25519_cache(EVP_PKEY_ED25519);
}  // namespace

void q_ecc_cache_clear(void) {
    x25519_cache.clear();
    ed25519_cache.clear();
    q_digest_thread_clear(); /* the same keys' last uses in the HMAC and AEAD contexts */
}

int q_ecc_keypair(int type, unsigned char *priv_out, unsigned char *pub_out, const char *name) {
    if (!name) name = "q_ecc_keypair";
    if (!priv_out || !pub_out) {
        q_log(LOG_ERR, "%s: NULL output", name);
        return -1;
    }
    EVP_PKEY *pkey = NULL;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(type, NULL);
    size_t len = 32;
    int rc = -1;
    if (!ctx) {
        q_log(LOG_ERR, "%s: EVP_PKEY_CTX_new_id failed", name);
    } else if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &pkey) != 1) {
        q_log(LOG_ERR, "%s: keygen failed", name);
    } else if (EVP_PKEY_get_raw_private_key(pkey, priv_out, &len) != 1 || len != 32) {
        q_log(LOG_ERR, "%s: get_raw_private_key failed", name);
    } else if ((len = 32, EVP_PKEY_get_raw_public_key(pkey, pub_out, &len)) != 1 || len != 32) {
        q_log(LOG_ERR, "%s: get_raw_public_key failed", name);
    } else {
        rc = 0;
    }
    if (rc != 0) {
        ERR_clear_error();
        OPENSSL_cleanse(priv_out, 32);
        OPENSSL_cleanse(pub_out, 32);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

int q_x25519_keypair(unsigned char *priv_out, unsigned char *pub_out) {
    return q_ecc_keypair(EVP_PKEY_X25519, priv_out, pub_out, "q_x25519_keypair");
}

int q_ed25519_keypair(unsigned char *seed_out, unsigned char *pub_out) {
    return q_ecc_keypair(EVP_PKEY_ED25519, seed_out, pub_out, "q_ed25519_keypair");
}

int q_x25519_derive(const unsigned char *priv, const unsigned char *peer_pub, unsigned char *shared_out) {
    if (!priv || !peer_pub || !shared_out) {
        q_log(LOG_ERR, "q_x25519_derive: NULL argument");
        ERR_clear_error();
        return -1;
    }
    bool own_owned = false;
    EVP_PKEY *own = x25519_cache.get(priv, &own_owned);
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, NULL, peer_pub, 32);
    EVP_PKEY_CTX *ctx = NULL;
    bool ctx_cached = false;
    size_t len = 32;
    int rc = -1;
    if (own && !own_owned) {
        /* the kept key keeps its derive context: only the peer changes */
        if (!x25519_cache.derive_ctx) {
            EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(own, NULL);
            if (c && EVP_PKEY_derive_init(c) == 1)
                x25519_cache.derive_ctx = c;
            else
                EVP_PKEY_CTX_free(c);
        }
        ctx = x25519_cache.derive_ctx;
        ctx_cached = ctx != NULL;
    }
    if (!own || !peer) {
        q_log(LOG_ERR, "q_x25519_derive: key import failed");
    } else if ((!ctx && (!(ctx = EVP_PKEY_CTX_new(own, NULL)) || EVP_PKEY_derive_init(ctx) != 1)) ||
               EVP_PKEY_derive_set_peer(ctx, peer) != 1) {
        q_log(LOG_ERR, "q_x25519_derive: derive init failed");
    } else if (EVP_PKEY_derive(ctx, shared_out, &len) != 1 || len != 32) {
        /* Also a peer key of small order: OpenSSL refuses the all-zero secret. */
        q_log(LOG_ERR, "q_x25519_derive: derive failed");
    } else {
        rc = 0;
    }
    if (rc != 0) {
        ERR_clear_error();
        OPENSSL_cleanse(shared_out, 32);
        if (ctx_cached) { /* start afresh next time rather than trust a failed context */
            EVP_PKEY_CTX_free(x25519_cache.derive_ctx);
            x25519_cache.derive_ctx = NULL;
            ctx_cached = false;
            ctx = NULL;
        }
    }
    if (!ctx_cached) EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    if (own_owned) EVP_PKEY_free(own);
    return rc;
}

int q_x25519_derive_pair(const unsigned char *priv, const unsigned char *pub, const unsigned char *peer_pub,
                         unsigned char *shared_out) {
    if (!priv || !pub || !peer_pub || !shared_out) {
        q_log(LOG_ERR, "q_x25519_derive_pair: NULL argument");
        ERR_clear_error();
        return -1;
    }
    EVP_PKEY *own = x25519_pair_import.import(priv, pub);
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, NULL, peer_pub, 32);
    EVP_PKEY_CTX *ctx = own ? EVP_PKEY_CTX_new(own, NULL) : NULL;
    size_t len = 32;
    int rc = -1;
    if (!own || !peer || !ctx) {
        q_log(LOG_ERR, "q_x25519_derive_pair: key import failed");
    } else if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
               EVP_PKEY_derive(ctx, shared_out, &len) != 1 || len != 32) {
        /* Also a peer key of small order: OpenSSL refuses the all-zero secret. */
        q_log(LOG_ERR, "q_x25519_derive_pair: derive failed");
    } else {
        rc = 0;
    }
    if (rc != 0) {
        ERR_clear_error();
        OPENSSL_cleanse(shared_out, 32);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own); /* cleanses the imported private key */
    return rc;
}

int q_ed25519_sign(const unsigned char *seed, const void *msg, size_t msg_len, unsigned char *sig_out) {
    if (!seed || !sig_out || (!msg && msg_len)) {
        q_log(LOG_ERR, "q_ed25519_sign: invalid arguments");
        ERR_clear_error();
        return -1;
    }
    bool key_owned = false;
    EVP_PKEY *key = ed25519_cache.get(seed, &key_owned);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t len = 64;
    int rc = -1;
    if (!key || !md) {
        q_log(LOG_ERR, "q_ed25519_sign: setup failed");
    } else if (EVP_DigestSignInit(md, NULL, NULL, NULL, key) != 1) {
        q_log(LOG_ERR, "q_ed25519_sign: init failed");
    } else if (EVP_DigestSign(md, sig_out, &len, (const unsigned char *)(msg ? msg : EMPTY), msg_len) != 1 ||
               len != 64) {
        q_log(LOG_ERR, "q_ed25519_sign: sign failed");
    } else {
        rc = 0;
    }
    if (rc != 0) ERR_clear_error();
    EVP_MD_CTX_free(md);
    if (key_owned) EVP_PKEY_free(key);
    return rc;
}

int q_ed25519_verify(const unsigned char *pub, const void *msg, size_t msg_len, const unsigned char *sig) {
    if (!pub || !sig || (!msg && msg_len)) {
        q_log(LOG_ERR, "q_ed25519_verify: invalid arguments");
        ERR_clear_error();
        return -1;
    }
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, NULL, pub, 32);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    int rc = -1;
    if (!key || !md) {
        q_log(LOG_ERR, "q_ed25519_verify: setup failed");
    } else if (EVP_DigestVerifyInit(md, NULL, NULL, NULL, key) != 1) {
        q_log(LOG_ERR, "q_ed25519_verify: init failed");
    } else if (EVP_DigestVerify(md, sig, 64, (const unsigned char *)(msg ? msg : EMPTY), msg_len) == 1) {
        rc = 0;
    } /* else: invalid signature, not logged */
    if (rc != 0) ERR_clear_error();
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return rc;
}
