/* The application's crypto module core. Every secret that passes through a
 * local buffer here is wiped on every path. */
#include "crypto_core.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bytes.h"
#include "q_digest.h"
#include "q_ecc.h"
#include "q_platform_mem.h"

/* ---- Labels: fixed forever, distinct from each other ---- */

/* Each label is its text without the terminating NUL; the assertion keeps the
 * length its users pass beside it honest. */
#define CRYPTO_LABEL(name, text)                                                        \
    static_assert(sizeof(text) - 1 == name##_LEN, #name " is " #text " without a NUL"); \
    const unsigned char name[name##_LEN + 1] = text

// CRYPTO_LABEL_SEAL is 16 characters, which must equal CRYPTO_LABEL_SEAL_LEN or the build stops.
// The assertion checks length only: changing a character at the same length still compiles, yet
// every key derived with the label changes and existing boxes no longer open. The extern
// declarations in the header give these const arrays external linkage; without them C++ would keep
// each one private to this file.
CRYPTO_LABEL(CRYPTO_LABEL_SEAL, "kestrune-seal-v1");
CRYPTO_LABEL(CRYPTO_LABEL_MESSAGE, "kestrune-msg-v1");
CRYPTO_LABEL(CRYPTO_LABEL_BLOB, "kestrune-blob-v1");
CRYPTO_LABEL(CRYPTO_LABEL_BACKUP, "kestrune-backup-v1");
CRYPTO_LABEL(CRYPTO_LABEL_X3DH, "kestrune-x3dh-v1");
CRYPTO_LABEL(CRYPTO_LABEL_ROOT, "kestrune-ratchet-root-v1");
CRYPTO_LABEL(CRYPTO_LABEL_RATCHET_MSG, "kestrune-ratchet-msg-v1");
CRYPTO_LABEL(CRYPTO_LABEL_DEVICE_ID, "kestrune-device-id-1");
CRYPTO_LABEL(CRYPTO_LABEL_PREKEY, "kestrune-prekey-v1");
CRYPTO_LABEL(CRYPTO_LABEL_RECOVERY_STMT, "kestrune-recovery-1");
CRYPTO_LABEL(CRYPTO_LABEL_RECOVERY_CHECK, "kestrune-rk-check-v1");
CRYPTO_LABEL(CRYPTO_LABEL_ESCROW_PASSWORD, "kestrune-escrow-pw-v1");
CRYPTO_LABEL(CRYPTO_LABEL_ESCROW_RECOVERY, "kestrune-escrow-rk-v1");
CRYPTO_LABEL(CRYPTO_LABEL_TOKEN, "kestrune-rest-token-v1");
CRYPTO_LABEL(CRYPTO_LABEL_SEARCH_INDEX, "kestrune-sidx-v1");
CRYPTO_LABEL(CRYPTO_LABEL_STORE_KEY, "kestrune-store-key-v01");
CRYPTO_LABEL(CRYPTO_LABEL_DEVICE_NAME, "kestrune-device-name-v1");

const unsigned char CRYPTO_ZERO_NONCE[CRYPTO_NONCE_LEN] = {0};

// The OpenSSL calls behind these functions take int lengths. INT_MAX (2147483647) passes; one more
// is refused, because the cast to int would otherwise turn it negative.
static inline bool too_large(size_t n) { return n > (size_t)INT_MAX; }

/* ---- Primitives ---- */

int crypto_report_error(const char *op) {
    unsigned long e;
    char text[256];
    // ERR_get_error removes the oldest entry on each call, so the loop leaves this thread's queue
    // empty and a later report cannot print errors left over from this one.
    while ((e = ERR_get_error()) != 0) {
        // The _n variant cuts long messages to fit text and always terminates them.
        ERR_error_string_n(e, text, sizeof(text));
        fprintf(stderr, "kestrune_crypto: %s: %s\n", op ? op : "(null)", text);
    }
    // The result is 0 whatever was printed, the same value as CRYPTO_OK, so callers must return
    // their own error code and not this one.
    return 0;
}

// A null buffer is accepted only with len 0, which succeeds without touching the generator. On any
// other result than CRYPTO_OK the buffer must not be used as random data.
int crypto_random_bytes(void *buf, size_t len) {
    if ((!buf && len) || too_large(len)) return CRYPTO_BADARG;
    if (len == 0) return CRYPTO_OK;
    if (RAND_bytes((unsigned char *)buf, (int)len) != 1) {
        crypto_report_error("RAND_bytes");
        return CRYPTO_ERR;
    }
    return CRYPTO_OK;
}

// key32 must have room for CRYPTO_KEY_LEN (32) bytes.
int crypto_random_key(unsigned char *key32) {
    if (!key32) return CRYPTO_BADARG;
    return crypto_random_bytes(key32, CRYPTO_KEY_LEN);
}

// Returns 1 for equal and 0 for different, the reverse of memcmp's zero-means-equal.
int crypto_equal(const void *a, const void *b, size_t len) { return q_secure_memeq(a, b, len) ? 1 : 0; }

// OPENSSL_cleanse is used because a plain memset on a buffer about to go out of scope may be
// removed by the optimiser. Null or zero length does nothing, which crypto_box_counter_open relies
// on when it wipes an absent output.
void crypto_wipe(void *buf, size_t len) {
    if (buf && len) OPENSSL_cleanse(buf, len);
}

// Returns 1 when locked and 0 when not, unlike the CRYPTO_* codes where 0 is success. Pass the
// same buffer and length to crypto_unlock_memory, since locks are counted per page.
int crypto_lock_memory(void *buf, size_t len) { return q_mem_lock(buf, len); }
void crypto_unlock_memory(void *buf, size_t len) { q_mem_unlock(buf, len); }
void *crypto_secure_alloc(size_t len) { return q_mem_secure_alloc(len); }
void crypto_secure_free(void *ptr) { q_mem_secure_free(ptr); }

int crypto_x25519_keypair(unsigned char *priv_out, unsigned char *pub_out) {
    if (!priv_out || !pub_out) return CRYPTO_BADARG;
    return q_x25519_keypair(priv_out, pub_out) == 0 ? CRYPTO_OK : CRYPTO_ERR;
}

// The private half is the 32-byte seed, the same form crypto_ed25519_sign and
// ed25519_pub_from_priv take.
int crypto_ed25519_keypair(unsigned char *seed_out, unsigned char *pub_out) {
    if (!seed_out || !pub_out) return CRYPTO_BADARG;
    return q_ed25519_keypair(seed_out, pub_out) == 0 ? CRYPTO_OK : CRYPTO_ERR;
}

// Shared by both curves: loads the 32 raw private bytes as an OpenSSL key of the given type and
// reads back the public key that OpenSSL computes from them. label only names the caller in error
// reports.
static int pub_from_priv(int type, const unsigned char *priv, unsigned char *pub_out, const char *label) {
    if (!priv || !pub_out) return CRYPTO_BADARG;
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(type, NULL, priv, CRYPTO_KEY_LEN);
    // Passed in as the room available in pub_out and overwritten with the number of bytes written,
    // hence the second check below.
    size_t len = CRYPTO_KEY_LEN;
    int rc = CRYPTO_ERR;
    if (key && EVP_PKEY_get_raw_public_key(key, pub_out, &len) == 1 && len == CRYPTO_KEY_LEN)
        rc = CRYPTO_OK;
    else
        crypto_report_error(label);
    // EVP_PKEY_free accepts null, so the failed-load path needs no branch of its own.
    EVP_PKEY_free(key);
    return rc;
}

int ed25519_pub_from_priv(const unsigned char *seed, unsigned char *pub_out) {
    return pub_from_priv(EVP_PKEY_ED25519, seed, pub_out, "ed25519_pub_from_priv");
}

int crypto_ed25519_public(const unsigned char *seed, unsigned char *pub_out) {
    if (!seed || !pub_out) return CRYPTO_BADARG;
    return ed25519_pub_from_priv(seed, pub_out);
}

int x25519_pub_from_priv(const unsigned char *priv, unsigned char *pub_out) {
    return pub_from_priv(EVP_PKEY_X25519, priv, pub_out, "x25519_pub_from_priv");
}

int crypto_ed25519_sign(const unsigned char *seed, const void *msg, size_t len, unsigned char *sig_out) {
    if (!seed || !sig_out || (!msg && len)) return CRYPTO_BADARG;
    return q_ed25519_sign(seed, msg, len, sig_out) == 0 ? CRYPTO_OK : CRYPTO_ERR;
}

// Any nonzero result from the verifier becomes CRYPTO_AUTH, so callers cannot tell a wrong
// signature from a failure inside the verifier. Only CRYPTO_OK means the message may be accepted.
int crypto_ed25519_verify(const unsigned char *pub, const void *msg, size_t len, const unsigned char *sig) {
    if (!pub || !sig || (!msg && len)) return CRYPTO_BADARG;
    return q_ed25519_verify(pub, msg, len, sig) == 0 ? CRYPTO_OK : CRYPTO_AUTH;
}

/* ---- BLAKE2b-512 ---- */

/* One process-wide digest handle. Client threads use it concurrently, so it
 * is fetched once under a mutex and released only at exit (never while a
 * thread might still hold it). */
static std::atomic<EVP_MD *> g_blake2b{nullptr};
// Serialises the first fetch and guards the registered flag in blake2b_md; once the handle is
// stored, readers no longer take it.
static std::mutex g_blake2b_mu;

// Swaps the pointer to null before freeing, so the global never points at a freed digest.
// EVP_MD_free ignores null.
static void blake2b_release_at_exit(void) {
    EVP_MD *md = g_blake2b.exchange(nullptr);
    EVP_MD_free(md);
}

// Double-checked lookup: the usual path is one atomic load. The acquire load pairs with the
// release store below, so a thread that sees the pointer also sees the finished object behind it.
// The returned handle is borrowed; callers must not free it.
static EVP_MD *blake2b_md(void) {
    EVP_MD *md = g_blake2b.load(std::memory_order_acquire);
    if (md) return md;
    std::lock_guard<std::mutex> lock(g_blake2b_mu);
    // Loaded again under the lock, because another thread may have fetched the handle while this
    // one waited. Without this, two threads could each fetch one and the first would leak.
    md = g_blake2b.load(std::memory_order_acquire);
    if (!md) {
        md = EVP_MD_fetch(NULL, "BLAKE2B-512", NULL);
        // A failed fetch stores nothing, so the next call tries again instead of remembering the
        // failure.
        if (md) {
            static bool registered = false;
            // The flag keeps the exit handler from being registered twice. If atexit fails, the
            // handle is still stored and used, just not freed at exit.
            if (!registered) registered = atexit(blake2b_release_at_exit) == 0;
            g_blake2b.store(md, std::memory_order_release);
        }
    }
    return md;
}

// Lets a caller find out early whether the digest is available; the hashing functions fetch it
// themselves if this was not called.
int crypto_blake2b_fetch(void) {
    if (blake2b_md()) return CRYPTO_OK;
    crypto_report_error("EVP_MD_fetch(BLAKE2B-512)");
    return CRYPTO_ERR;
}

void crypto_blake2b_release(void) { /* Kept for callers: the handle is shared across threads and freed at exit. */
}

// Wraps the OpenSSL context so the header can declare the type without including OpenSSL. Created
// by blake2b_init and freed by blake2b_final.
struct blake2b_handle {
    EVP_MD_CTX *ctx;
};

int crypto_blake2b512(const void *data, size_t len, unsigned char *out64) {
    if (!out64 || (!data && len)) return CRYPTO_BADARG;
    EVP_MD *md = blake2b_md();
    if (!md) {
        crypto_report_error("EVP_MD_fetch(BLAKE2B-512)");
        return CRYPTO_ERR;
    }
    // Gives the digest call a non-null pointer when data is null. That happens only with len 0, so
    // the byte is not read.
    static const unsigned char empty[1] = {0};
    unsigned int n = 0;
    // Checking n as well as the return code confirms that the full 64 bytes of out64 were filled.
    if (EVP_Digest(data ? data : empty, len, out64, &n, md, NULL) != 1 || n != CRYPTO_HASH_LEN) {
        crypto_report_error("blake2b512");
        return CRYPTO_ERR;
    }
    return CRYPTO_OK;
}

// On success the caller owns the handle and must pass it to blake2b_final, the only function here
// that frees it. On failure *out stays null, except when out itself is null.
int blake2b_init(blake2b_handle **out) {
    if (!out) return CRYPTO_BADARG;
    *out = nullptr;
    EVP_MD *md = blake2b_md();
    if (!md) {
        crypto_report_error("EVP_MD_fetch(BLAKE2B-512)");
        return CRYPTO_ERR;
    }
    blake2b_handle *h = (blake2b_handle *)calloc(1, sizeof(*h));
    if (!h) return CRYPTO_ERR;
    h->ctx = EVP_MD_CTX_new();
    // Both failures share one cleanup: the context may be null here, which EVP_MD_CTX_free
    // accepts.
    if (!h->ctx || EVP_DigestInit_ex(h->ctx, md, NULL) != 1) {
        crypto_report_error("blake2b_init");
        EVP_MD_CTX_free(h->ctx);
        free(h);
        return CRYPTO_ERR;
    }
    *out = h;
    return CRYPTO_OK;
}

// Zero length succeeds even with null data. A failure does not free the handle, so the caller must
// still call blake2b_final.
int blake2b_update(blake2b_handle *h, const void *data, size_t len) {
    if (!h) return CRYPTO_BADARG;
    if (len == 0) return CRYPTO_OK;
    if (!data) return CRYPTO_BADARG;
    if (EVP_DigestUpdate(h->ctx, data, len) != 1) {
        crypto_report_error("blake2b_update");
        return CRYPTO_ERR;
    }
    return CRYPTO_OK;
}

// Consumes the handle: it is freed on success, on a digest failure and when out64 is null, so it
// must not be used afterwards. Passing a null out64 is therefore a way to abandon a hash, with
// CRYPTO_BADARG as the result.
int blake2b_final(blake2b_handle *h, unsigned char *out64) {
    if (!h) return CRYPTO_BADARG;
    int rc = CRYPTO_OK;
    unsigned int n = 0;
    if (!out64) {
        rc = CRYPTO_BADARG;
    } else if (EVP_DigestFinal_ex(h->ctx, out64, &n) != 1 || n != CRYPTO_HASH_LEN) {
        crypto_report_error("blake2b_final");
        rc = CRYPTO_ERR;
    }
    EVP_MD_CTX_free(h->ctx);
    free(h);
    return rc;
}

int crypto_sha512(const void *data, size_t len, unsigned char *out64) {
    if (!out64 || (!data && len)) return CRYPTO_BADARG;
    static const unsigned char empty[1] = {0};
    unsigned int n = 0;
    // EVP_sha512 returns a built-in static digest, so unlike BLAKE2b there is no handle to fetch
    // or free.
    if (EVP_Digest(data ? data : empty, len, out64, &n, EVP_sha512(), NULL) != 1 || n != CRYPTO_HASH_LEN) {
        crypto_report_error("sha512");
        return CRYPTO_ERR;
    }
    return CRYPTO_OK;
}

int crypto_hmac_sha256(const void *key, size_t key_len, const void *data, size_t len, unsigned char *out32) {
    if (!key || !out32 || (!data && len) || too_large(key_len) || too_large(len)) return CRYPTO_BADARG;
    return q_hmac_sha256(key, key_len, data, len, out32) == 0 ? CRYPTO_OK : CRYPTO_ERR;
}

int crypto_scrypt(const void *password, size_t password_len, const void *salt, size_t salt_len,
                  const crypto_scrypt_params *params, unsigned char *out, size_t out_len) {
    if (!params || !out || out_len == 0 || (!password && password_len) || (!salt && salt_len)) return CRYPTO_BADARG;
    // scrypt needs roughly 128 * N * r bytes: N = 1048576 with r = 8 takes 1 GiB, within the 2 GiB
    // limit passed here. Parameters the derivation refuses come back as CRYPTO_ERR, not
    // CRYPTO_BADARG.
    return q_kdf_scrypt(password, password_len, salt, salt_len, params->N, params->r, params->p, CRYPTO_SCRYPT_MAXMEM,
                        out, out_len) == 0
               ? CRYPTO_OK
               : CRYPTO_ERR;
}

/* ---- Sealed box ---- */

/* The AEAD below always uses CRYPTO_ZERO_NONCE. That is sound only because
 * every key it is given is derived afresh for one message: here from a new
 * ephemeral key pair, in the counter box from a random salt (or a counter
 * that is never reused under one key and salt). */

int crypto_seal(const unsigned char *recipient_pub, const void *plaintext, size_t len, unsigned char *out,
                size_t out_size, size_t *out_len) {
    if (!recipient_pub || !out || !out_len || (!plaintext && len)) return CRYPTO_BADARG;
    // The first test keeps len + CRYPTO_SEAL_OVERHEAD from wrapping round, so the second can add
    // them. A 100-byte plaintext needs an out of at least 148 bytes.
    if (len > SIZE_MAX - CRYPTO_SEAL_OVERHEAD || out_size < len + CRYPTO_SEAL_OVERHEAD) return CRYPTO_BADARG;
    if (too_large(len)) return CRYPTO_ERR;

    unsigned char eph_priv[CRYPTO_KEY_LEN], shared[CRYPTO_KEY_LEN], key[CRYPTO_KEY_LEN];
    // Ephemeral public key followed by recipient public key, 64 bytes. It is both the HKDF salt
    // and the AEAD's associated data, tying the box to this pair of keys. Both halves are public,
    // so it has no wipe guard.
    unsigned char salt[2 * CRYPTO_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(eph_priv);
    CRYPTO_WIPE_ON_EXIT(shared);
    CRYPTO_WIPE_ON_EXIT(key);

    // The public half is written straight into the first 32 bytes of salt.
    if (q_x25519_keypair(eph_priv, salt) != 0) return CRYPTO_ERR;
    memcpy(salt + CRYPTO_KEY_LEN, recipient_pub, CRYPTO_KEY_LEN);
    if (q_x25519_derive(eph_priv, recipient_pub, shared) != 0) return CRYPTO_ERR;
    if (q_kdf_hkdf_sha256(shared, sizeof(shared), salt, sizeof(salt), CRYPTO_LABEL_SEAL, CRYPTO_LABEL_SEAL_LEN, key,
                          sizeof(key)) != 0)
        return CRYPTO_ERR;

    // Written before encryption reads the plaintext, so the plaintext must not overlap the first
    // 32 bytes of out. For 100 bytes of plaintext, the ciphertext takes bytes 32 to 131 and the
    // tag 132 to 147.
    memcpy(out, salt, CRYPTO_KEY_LEN);
    if (q_aead_chacha20poly1305_encrypt(key, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, salt, sizeof(salt), plaintext, len,
                                        out + CRYPTO_KEY_LEN, out + CRYPTO_KEY_LEN + len) != 0)
        return CRYPTO_ERR;
    *out_len = len + CRYPTO_SEAL_OVERHEAD;
    return CRYPTO_OK;
}

int crypto_unseal(const unsigned char *recipient_priv, const unsigned char *box, size_t box_len, unsigned char *out,
                  size_t out_size, size_t *out_len) {
    if (!recipient_priv || !box || !out || !out_len) return CRYPTO_BADARG;
    // The minimum length is tested first so the subtraction cannot wrap. A box of exactly 48 bytes
    // is valid in form and holds an empty plaintext.
    if (box_len < CRYPTO_SEAL_OVERHEAD || out_size < box_len - CRYPTO_SEAL_OVERHEAD) return CRYPTO_BADARG;
    size_t len = box_len - CRYPTO_SEAL_OVERHEAD;

    unsigned char shared[CRYPTO_KEY_LEN], key[CRYPTO_KEY_LEN];
    unsigned char salt[2 * CRYPTO_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(shared);
    CRYPTO_WIPE_ON_EXIT(key);

    memcpy(salt, box, CRYPTO_KEY_LEN);
    // The box carries only the ephemeral key, so the recipient half of the salt is recomputed from
    // the private key. It must match what crypto_seal used byte for byte, or the derived key
    // differs and the tag fails.
    if (x25519_pub_from_priv(recipient_priv, salt + CRYPTO_KEY_LEN) != 0) return CRYPTO_ERR;
    if (q_x25519_derive(recipient_priv, box, shared) != 0) return CRYPTO_ERR;
    if (q_kdf_hkdf_sha256(shared, sizeof(shared), salt, sizeof(salt), CRYPTO_LABEL_SEAL, CRYPTO_LABEL_SEAL_LEN, key,
                          sizeof(key)) != 0)
        return CRYPTO_ERR;
    if (too_large(len)) return CRYPTO_BADARG;
    if (q_aead_chacha20poly1305_decrypt(key, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, salt, sizeof(salt),
                                        box + CRYPTO_KEY_LEN, len, box + CRYPTO_KEY_LEN + len, out) != 0) {
        // Clears whatever the decryption may have left in out, so a caller that ignores the result
        // does not get unauthenticated plaintext. *out_len is left unset.
        crypto_wipe(out, len);
        return CRYPTO_AUTH;
    }
    *out_len = len;
    return CRYPTO_OK;
}

/* ---- Counter box ---- */

static int counter_key(const unsigned char *key, uint64_t counter, const unsigned char *salt16, unsigned char *mk_out) {
    // 23 bytes: the 15-byte label, then the counter as 8 big-endian bytes, so counter 1 ends in
    // seven zero bytes and a 1. Sealing and opening both come through here, which keeps their
    // message keys identical.
    unsigned char info[CRYPTO_LABEL_MESSAGE_LEN + 8];
    memcpy(info, CRYPTO_LABEL_MESSAGE, CRYPTO_LABEL_MESSAGE_LEN);
    be_put64(info + CRYPTO_LABEL_MESSAGE_LEN, counter);
    return q_kdf_hkdf_sha256(key, CRYPTO_KEY_LEN, salt16, CRYPTO_SALT_LEN, info, sizeof(info), mk_out,
                             CRYPTO_KEY_LEN) == 0
               ? CRYPTO_OK
               : CRYPTO_ERR;
}

int crypto_box_counter_seal(const unsigned char *key, uint64_t counter, const unsigned char *salt16, const void *aad,
                            size_t aad_len, const void *plaintext, size_t len, unsigned char *ct_out,
                            unsigned char *tag_out) {
    if (!key || !salt16 || !tag_out || (!aad && aad_len) || (!plaintext && len) || (!ct_out && len))
        return CRYPTO_BADARG;
    if (too_large(aad_len) || too_large(len)) return CRYPTO_BADARG;
    unsigned char mk[CRYPTO_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(mk);
    if (counter_key(key, counter, salt16, mk) != CRYPTO_OK) return CRYPTO_ERR;
    // Stands in for the output pointer when ct_out is null, which the checks allow only for len 0.
    // The tag is still produced, so an empty plaintext can authenticate aad alone.
    unsigned char none[1];
    if (q_aead_chacha20poly1305_encrypt(mk, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, aad, aad_len, plaintext, len,
                                        ct_out ? ct_out : none, tag_out) != 0)
        return CRYPTO_ERR;
    return CRYPTO_OK;
}

int crypto_box_counter_open(const unsigned char *key, uint64_t counter, const unsigned char *salt16, const void *aad,
                            size_t aad_len, const void *ciphertext, size_t len, const unsigned char *tag,
                            unsigned char *pt_out) {
    if (!key || !salt16 || !tag || (!aad && aad_len) || (!ciphertext && len) || (!pt_out && len)) return CRYPTO_BADARG;
    if (too_large(aad_len) || too_large(len)) return CRYPTO_BADARG;
    unsigned char mk[CRYPTO_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(mk);
    if (counter_key(key, counter, salt16, mk) != CRYPTO_OK) return CRYPTO_ERR;
    unsigned char none[1];
    int rc = q_aead_chacha20poly1305_decrypt(mk, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, aad, aad_len, ciphertext, len,
                                             tag, pt_out ? pt_out : none);
    if (rc != 0) {
        // pt_out may be null here when len is 0; crypto_wipe then does nothing.
        crypto_wipe(pt_out, len);
        /* Only a tag that does not match is damage; no memory is not. */
        return rc == -2 ? CRYPTO_AUTH : CRYPTO_ERR;
    }
    return CRYPTO_OK;
}

/* ---- Envelope: a counter box bound to the caller's 48-byte header ---- */

#define ENV_AAD_LEN (CRYPTO_ENVELOPE_HEADER_LEN + CRYPTO_SALT_LEN)

int crypto_envelope_seal(const unsigned char *key, const unsigned char *header48, const void *plaintext, size_t len,
                         unsigned char *out, size_t out_size, size_t *out_len) {
    if (!key || !header48 || !out || !out_len || (!plaintext && len)) return CRYPTO_BADARG;
    if (len > SIZE_MAX - CRYPTO_ENVELOPE_OVERHEAD || out_size < len + CRYPTO_ENVELOPE_OVERHEAD) return CRYPTO_BADARG;
    // The 48 header bytes followed by the 16 salt bytes, authenticated as one block and later
    // copied out as the start of the envelope.
    unsigned char aad[ENV_AAD_LEN];
    CRYPTO_WIPE_ON_EXIT(aad);
    memcpy(aad, header48, CRYPTO_ENVELOPE_HEADER_LEN);
    // A new salt for each call gives a new message key even when the caller repeats a header, and
    // so its counter, under the same key.
    if (crypto_random_bytes(aad + CRYPTO_ENVELOPE_HEADER_LEN, CRYPTO_SALT_LEN) != CRYPTO_OK) return CRYPTO_ERR;
    uint64_t counter = be_get64(header48 + 32);
    // Ten bytes of plaintext put the ciphertext at 64 to 73 and the tag at 74 to 89, 90 bytes in
    // all, which is len + CRYPTO_ENVELOPE_OVERHEAD.
    int rc = crypto_box_counter_seal(key, counter, aad + CRYPTO_ENVELOPE_HEADER_LEN, aad, sizeof(aad), plaintext, len,
                                     out + ENV_AAD_LEN, out + ENV_AAD_LEN + len);
    if (rc != CRYPTO_OK) return rc;
    // Header and salt are written only after sealing succeeds; a failed call leaves the first 64
    // bytes of out and *out_len as they were.
    memcpy(out, aad, sizeof(aad));
    *out_len = len + CRYPTO_ENVELOPE_OVERHEAD;
    return CRYPTO_OK;
}

int crypto_envelope_open(const unsigned char *key, const unsigned char *env, size_t env_len, unsigned char *out,
                         size_t out_size, size_t *out_len) {
    if (!key || !env || !out || !out_len) return CRYPTO_BADARG;
    if (env_len < CRYPTO_ENVELOPE_OVERHEAD || out_size < env_len - CRYPTO_ENVELOPE_OVERHEAD) return CRYPTO_BADARG;
    size_t len = env_len - CRYPTO_ENVELOPE_OVERHEAD;
    // The counter and salt are read from the envelope before it is authenticated. That works
    // because both feed the message key and are also in the associated data: a change to either,
    // or to any other header byte, makes the tag fail. On success the header may be relied on as
    // well as the plaintext.
    int rc = crypto_box_counter_open(key, be_get64(env + 32), env + CRYPTO_ENVELOPE_HEADER_LEN, env, ENV_AAD_LEN,
                                     env + ENV_AAD_LEN, len, env + ENV_AAD_LEN + len, out);
    if (rc == CRYPTO_OK) *out_len = len;
    return rc;
}

/* ---- Device id and signatures ---- */

int device_id_derive(const unsigned char *x25519_pub, const unsigned char *ed25519_pub, unsigned char *id_out16) {
    if (!x25519_pub || !ed25519_pub || !id_out16) return CRYPTO_BADARG;
    // 84 bytes: 20 of label and two 32-byte keys. The fields have fixed sizes, so no separators
    // are needed, but their order is part of the id: swapping the keys gives a different one.
    unsigned char in[CRYPTO_LABEL_DEVICE_ID_LEN + 2 * CRYPTO_KEY_LEN], digest[CRYPTO_HASH_LEN];
    memcpy(in, CRYPTO_LABEL_DEVICE_ID, CRYPTO_LABEL_DEVICE_ID_LEN);
    memcpy(in + CRYPTO_LABEL_DEVICE_ID_LEN, x25519_pub, CRYPTO_KEY_LEN);
    memcpy(in + CRYPTO_LABEL_DEVICE_ID_LEN + CRYPTO_KEY_LEN, ed25519_pub, CRYPTO_KEY_LEN);
    if (crypto_blake2b512(in, sizeof(in), digest) != CRYPTO_OK) return CRYPTO_ERR;
    // Keeps the first 16 of the 64 digest bytes.
    memcpy(id_out16, digest, CRYPTO_ID_LEN);
    return CRYPTO_OK;
}

// Key order matters: a signature over key_a then key_b does not verify with the two swapped, so
// device_keys_verify must be given them in the same order.
int device_keys_sign(const unsigned char *seed, const unsigned char *key_a, const unsigned char *key_b,
                     unsigned char *sig_out) {
    if (!seed || !key_a || !key_b || !sig_out) return CRYPTO_BADARG;
    unsigned char msg[2 * CRYPTO_KEY_LEN];
    memcpy(msg, key_a, CRYPTO_KEY_LEN);
    memcpy(msg + CRYPTO_KEY_LEN, key_b, CRYPTO_KEY_LEN);
    return q_ed25519_sign(seed, msg, sizeof(msg), sig_out) == 0 ? CRYPTO_OK : CRYPTO_ERR;
}

int device_keys_verify(const unsigned char *pub, const unsigned char *key_a, const unsigned char *key_b,
                       const unsigned char *sig) {
    if (!pub || !key_a || !key_b || !sig) return CRYPTO_BADARG;
    unsigned char msg[2 * CRYPTO_KEY_LEN];
    memcpy(msg, key_a, CRYPTO_KEY_LEN);
    memcpy(msg + CRYPTO_KEY_LEN, key_b, CRYPTO_KEY_LEN);
    return q_ed25519_verify(pub, msg, sizeof(msg), sig) == 0 ? CRYPTO_OK : CRYPTO_AUTH;
}

// The label makes this message 50 bytes, while device_keys_sign signs 64, so a signature made by
// one cannot pass as the other even under the same seed.
int prekey_sign(const unsigned char *seed, const unsigned char *prekey_pub, unsigned char *sig_out) {
    if (!seed || !prekey_pub || !sig_out) return CRYPTO_BADARG;
    unsigned char msg[CRYPTO_LABEL_PREKEY_LEN + CRYPTO_KEY_LEN];
    memcpy(msg, CRYPTO_LABEL_PREKEY, CRYPTO_LABEL_PREKEY_LEN);
    memcpy(msg + CRYPTO_LABEL_PREKEY_LEN, prekey_pub, CRYPTO_KEY_LEN);
    return q_ed25519_sign(seed, msg, sizeof(msg), sig_out) == 0 ? CRYPTO_OK : CRYPTO_ERR;
}

// Rebuilds the same 50 bytes as prekey_sign; a change to the layout must be made in both, and
// would invalidate signatures already issued.
int prekey_verify(const unsigned char *pub, const unsigned char *prekey_pub, const unsigned char *sig) {
    if (!pub || !prekey_pub || !sig) return CRYPTO_BADARG;
    unsigned char msg[CRYPTO_LABEL_PREKEY_LEN + CRYPTO_KEY_LEN];
    memcpy(msg, CRYPTO_LABEL_PREKEY, CRYPTO_LABEL_PREKEY_LEN);
    memcpy(msg + CRYPTO_LABEL_PREKEY_LEN, prekey_pub, CRYPTO_KEY_LEN);
    return q_ed25519_verify(pub, msg, sizeof(msg), sig) == 0 ? CRYPTO_OK : CRYPTO_AUTH;
}

// Deterministic: the same secret and 16-byte salt give the same key, so the salt must be kept for
// as long as the key has to be derived again. The label keeps this key apart from others derived
// from the same secret.
int crypto_sidx_key(const unsigned char *secret32, const unsigned char *salt16, unsigned char *out32) {
    if (!secret32 || !salt16 || !out32) return CRYPTO_ERR;
    return q_kdf_hkdf_sha256(secret32, CRYPTO_KEY_LEN, salt16, CRYPTO_SALT_LEN, CRYPTO_LABEL_SEARCH_INDEX,
                             CRYPTO_LABEL_SEARCH_INDEX_LEN, out32, CRYPTO_KEY_LEN) == 0
               ? CRYPTO_OK
               : CRYPTO_ERR;
}
