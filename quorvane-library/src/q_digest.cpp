/* OpenSSL 3 wrappers: digests, HMAC, PBKDF2, HKDF, scrypt, constant-time
 * comparison and AEAD. OpenSSL 3 spends more on fetching algorithms and
 * building contexts than on hashing or sealing a short message, so the hot
 * paths keep their objects: HMAC, cipher and KDF algorithms are fetched once
 * per process, and each thread keeps one HMAC-SHA256 context and one AEAD
 * context per cipher and direction, re-keyed on every call. Those contexts
 * hold the last key used until the next call, q_digest_thread_clear, or the
 * thread's exit (see q_digest.h). */
#include "q_digest.h"

#include <limits.h>
#include <stdlib.h>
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

// Swaps only a NULL pointer and leaves others as they are. EMPTY is one byte long, so the length
// passed beside it must be 0; the public functions make sure of that by refusing NULL with a
// non-zero length first.
static inline const void *or_empty(const void *p) { return p ? p : EMPTY; }
// Several OpenSSL calls below take lengths as int. A size_t above INT_MAX would turn negative or
// be cut in the cast, so 2147483647 passes and 2147483648 is refused.
static inline int too_large(size_t n) { return n > (size_t)INT_MAX; }

/* ---- Digests ---- */

static int q_digest_oneshot(const void *data, size_t len, unsigned char *out, const EVP_MD *md, const char *name) {
    // NULL data is accepted with length 0 and gives the digest of the empty message. The return
    // value is 0 on success and -1 on failure, and failures are logged here, so the wrappers add
    // no logging.
    if (!out || (!data && len)) {
        q_log(LOG_ERR, "q_digest_%s: invalid arguments", name);
        return -1;
    }
    // The NULL after out means that the digest's length is not reported back: out must have room
    // for the full digest of md. The length is passed as size_t, so no INT_MAX check is needed.
    if (EVP_Digest(or_empty(data), len, out, NULL, md, NULL) != 1) {
        q_log(LOG_ERR, "q_digest_%s: EVP_Digest failed", name);
        return -1;
    }
    return 0;
}

// This wrapper and the ones after it only choose the algorithm and the name used in log lines. The
// caller's buffer must hold the whole digest: 16 bytes for MD5, 20 for SHA-1, 32 for SHA-256, 48
// for SHA-384 and 64 for SHA-512 and BLAKE2b-512.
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

// Returns NULL when the digest fails, which includes NULL data with a non-zero length; that case
// has already been logged by q_digest_oneshot.
Q_STR *q_digest_sha256_hex(const void *data, size_t len) {
    unsigned char md[Q_SHA256_LEN];
    if (q_digest_oneshot(data, len, md, EVP_sha256(), "sha256") != 0) return NULL;
    return q_hex_encode(md, sizeof(md));
}

/* ---- Shared algorithms and per-thread contexts ---- */

namespace {

/* Fetched once per process and shared read-only; freed at exit. */
EVP_MAC *hmac_algorithm() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together, so no lock is needed. A failed fetch is kept as NULL as well: it is not tried
    // again, and hmac256 then fails on each call that needs a new context.
    static EVP_MAC *mac = [] {
        EVP_MAC *m = EVP_MAC_fetch(NULL, "HMAC", NULL);
        // Exit handlers run in reverse order of registration. Registering after the fetch makes
        // this one run before any handler that the fetch itself registered. The lambda cannot
        // capture m because atexit takes a plain function pointer, so it gets the pointer through
        // hmac_algorithm().
        atexit([] { EVP_MAC_free(hmac_algorithm()); });
        return m;
    }();
    return mac;
}

// The values are also the first index into ThreadContexts::aead and aead_iv_len. A third cipher
// would need larger arrays, a higher loop bound in clear() and a new case in aead_context.
enum { AEAD_GCM = 0, AEAD_CHACHA = 1 };

// Holds one thread's reusable OpenSSL contexts. A NULL slot means "not built yet": hmac256 and
// aead_context fill it on first use, and the drop methods return it to that state after an error.
struct ThreadContexts {
    EVP_MAC_CTX *hmac256 = nullptr;
    // The second index is the enc argument of EVP_CipherInit_ex: 0 decrypts, 1 encrypts.
    EVP_CIPHER_CTX *aead[2][2] = {}; /* [cipher][encrypt] */
    // The IV length now set on the matching context, kept so that aead_context changes it only
    // when a call needs another one. drop_aead leaves the old number behind; it is overwritten
    // when the context is built again.
    size_t aead_iv_len[2][2] = {};
    ThreadContexts() = default;
    // A copy would hold the same raw pointers, and both destructors would free them.
    ThreadContexts(const ThreadContexts &) = delete;
    ThreadContexts &operator=(const ThreadContexts &) = delete;
    ~ThreadContexts() { clear(); }
    void drop_hmac() {
        EVP_MAC_CTX_free(hmac256); /* cleanses the key and pads */
        hmac256 = nullptr;
    }
    void drop_aead(int which, int enc) {
        EVP_CIPHER_CTX_free(aead[which][enc]); /* cleanses the key schedule */
        aead[which][enc] = nullptr;
    }
    // Leaves the slots NULL, so the thread can go on calling the digest and AEAD functions
    // afterwards; the next call builds a new context. Calling it twice is harmless, as OpenSSL's
    // free functions ignore NULL.
    void clear() {
        drop_hmac();
        for (int w = 0; w < 2; w++)
            for (int e = 0; e < 2; e++)
                drop_aead(w, e);
    }
};
// One instance per thread, so the contexts are used without locks. It also means that a thread can
// clear only its own keys.
thread_local ThreadContexts thread_contexts;

// One piece of a message, borrowed for the length of the call. data may be NULL when len is 0,
// since hmac256 skips empty parts.
struct hmac_part {
    const void *data;
    size_t len;
};

/* HMAC-SHA256 of the parts in order under key, on the thread's context.
 * 0, or -1 (out wiped, the context dropped so the next call starts afresh). */
int hmac256(const void *key, size_t key_len, const hmac_part *parts, size_t n, unsigned char out[32]) {
    ThreadContexts &t = thread_contexts;
    // The digest is chosen only when the context is built. Later calls pass no parameters to
    // EVP_MAC_init, which keeps SHA-256 and changes only the key.
    if (!t.hmac256) {
        EVP_MAC *mac = hmac_algorithm();
        EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        // A writable array, because the parameter constructor takes a non-const char pointer. The
        // size 0 passed with it tells OpenSSL to measure the string itself.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (!ctx || EVP_MAC_CTX_set_params(ctx, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            return -1;
        }
        t.hmac256 = ctx;
    }
    /* A NULL key would mean "the previous key": an empty key is passed as a pointer. */
    bool ok = EVP_MAC_init(t.hmac256, (const unsigned char *)or_empty(key), key_len, NULL) == 1;
    // Feeding the parts one by one gives the same result as one joined buffer: "ab" then "c"
    // equals "abc". The caller is therefore responsible for any separators or lengths between
    // fields. The first failure ends the loop.
    for (size_t i = 0; ok && i < n; i++)
        ok = parts[i].len == 0 || EVP_MAC_update(t.hmac256, (const unsigned char *)parts[i].data, parts[i].len) == 1;
    size_t got = 0;
    // out is written only here, after the key and the parts have been read. q_kdf_hkdf_sha256
    // relies on this order: it passes the same buffer as first part and as out.
    ok = ok && EVP_MAC_final(t.hmac256, out, &got, 32) == 1 && got == 32;
    if (!ok) {
        OPENSSL_cleanse(out, 32);
        t.drop_hmac();
        return -1;
    }
    return 0;
}

}  // namespace

// Affects the calling thread only; other threads keep their contexts until they call this
// themselves or exit.
void q_digest_thread_clear(void) { thread_contexts.clear(); }

/* ---- HMAC ---- */

static int q_hmac_oneshot(const EVP_MD *md, unsigned int expected, const void *key, size_t key_len, const void *data,
                          size_t data_len, unsigned char *out, const char *name) {
    // Refusing a NULL out also matters because HMAC() would otherwise write to a static buffer
    // shared by all threads.
    if (!out || (!key && key_len) || (!data && data_len)) {
        q_log(LOG_ERR, "q_hmac_%s: invalid arguments", name);
        return -1;
    }
    // Only the key length is limited, as HMAC() takes it as int; the data length is passed as
    // size_t.
    if (too_large(key_len)) {
        q_log(LOG_ERR, "q_hmac_%s: key length %zu too large", name, key_len);
        return -1;
    }
    unsigned int out_len = 0;
    // HMAC() returns NULL on failure. The length check also makes sure that md produced as many
    // bytes as the wrapper's callers expect in out.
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
// Takes the thread's kept context through hmac256 instead of q_hmac_oneshot, but applies the same
// argument checks and key limit, so callers see the same rules for all four HMAC functions.
int q_hmac_sha256(const void *key, size_t key_len, const void *data, size_t data_len, unsigned char *out) {
    if (!out || (!key && key_len) || (!data && data_len)) {
        q_log(LOG_ERR, "q_hmac_sha256: invalid arguments");
        return -1;
    }
    if (too_large(key_len)) {
        q_log(LOG_ERR, "q_hmac_sha256: key length %zu too large", key_len);
        return -1;
    }
    const hmac_part part = {data, data_len};
    if (hmac256(key, key_len, &part, 1, out) != 0) {
        q_log(LOG_ERR, "q_hmac_sha256: HMAC failed");
        return -1;
    }
    return 0;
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
    // Empty passwords and salts are allowed, whether given as NULL or not. An iteration count of 0
    // is refused here and a negative one by the next check, so at least 1 reaches OpenSSL.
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
    // NULL compares as unequal even when len is 0, while two non-NULL pointers with len 0 compare
    // as equal. Both buffers must hold len bytes; the caller compares differing lengths
    // beforehand.
    if (!a || !b) return FALSE;
    // CRYPTO_memcmp takes a time that depends on len and not on where the bytes differ, unlike
    // memcmp. Its result tells only equal from unequal, so it cannot be used for ordering.
    return CRYPTO_memcmp(a, b, len) == 0 ? TRUE : FALSE;
}

/* ---- AEAD ---- */

/* The two ciphers are fetched once per process: EVP_aes_256_gcm() and
 * EVP_chacha20_poly1305() would repeat the provider look-up inside every
 * init, which costs as much as sealing a short message. The fetched
 * objects are immutable and shared read-only; a failed fetch falls back to
 * the built-in objects. */
namespace {
// The member initialisers do the fetching, so creating the object fetches both ciphers. Either
// pointer may be NULL; cipher_gcm and cipher_chacha deal with that.
struct FetchedCiphers {
    EVP_CIPHER *gcm = EVP_CIPHER_fetch(NULL, "AES-256-GCM", NULL);
    EVP_CIPHER *chacha = EVP_CIPHER_fetch(NULL, "ChaCha20-Poly1305", NULL);
};
const FetchedCiphers &fetched_ciphers() {
    // The object lives on the heap and is released by the exit handler, which still reaches it
    // through fetched_ciphers(); the delete must stay last, after both members have been read.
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

/* The thread's context for the cipher and direction, set up with key and iv;
 * NULL on failure (the context is then dropped). */
EVP_CIPHER_CTX *aead_context(int which, int enc, const unsigned char *key, const unsigned char *iv, size_t iv_len) {
    ThreadContexts &t = thread_contexts;
    // A reference to the thread's slot: assigning ctx stores the new context there, and drop_aead
    // sets it back to NULL.
    EVP_CIPHER_CTX *&ctx = t.aead[which][enc];
    if (!ctx) {
        // The first init sets only the cipher and the direction. Key and IV wait for the last
        // step, because the IV length has to be settled before an IV is read.
        ctx = EVP_CIPHER_CTX_new();
        if (!ctx ||
            EVP_CipherInit_ex(ctx, which == AEAD_GCM ? cipher_gcm() : cipher_chacha(), NULL, NULL, NULL, enc) != 1) {
            t.drop_aead(which, enc);
            return NULL;
        }
        t.aead_iv_len[which][enc] = (size_t)EVP_CIPHER_CTX_get_iv_length(ctx);
    }
    // Both ciphers start with a 12-byte IV, so calls with 12 bytes skip this step. A 16-byte IV
    // changes the setting, and the next 12-byte one changes it back. A length the cipher refuses
    // ends in NULL and a dropped context.
    if (t.aead_iv_len[which][enc] != iv_len) {
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, (int)iv_len, NULL) != 1) {
            t.drop_aead(which, enc);
            return NULL;
        }
        t.aead_iv_len[which][enc] = iv_len;
    }
    // The NULL cipher keeps the algorithm and IV length already set, while the new key and IV
    // replace the previous ones and start a new message. This is what makes reusing the context
    // cheap.
    if (EVP_CipherInit_ex(ctx, NULL, NULL, key, iv, enc) != 1) {
        t.drop_aead(which, enc);
        return NULL;
    }
    return ctx;
}
}  // namespace

// Returns 0 or -1. out needs plaintext_len bytes and tag Q_AEAD_TAG_LEN bytes. Both ciphers
// require a different IV for each message under the same key; choosing it is the caller's duty,
// and nothing here keeps track of it.
static int aead_encrypt(int which, const char *name, const unsigned char *key, const unsigned char *iv, size_t iv_len,
                        const void *aad, size_t aad_len, const void *plaintext, size_t plaintext_len,
                        unsigned char *out, unsigned char *tag) {
    if (!key || !iv || iv_len == 0 || !out || !tag || (!aad && aad_len) || (!plaintext && plaintext_len) ||
        too_large(iv_len) || too_large(aad_len) || too_large(plaintext_len)) {
        q_log(LOG_ERR, "%s: invalid arguments", name);
        return -1;
    }
    EVP_CIPHER_CTX *ctx = aead_context(which, 1, key, iv, iv_len);
    // n is shared by the AAD and data steps. With 20 bytes of AAD and no plaintext it still holds
    // 20 at the end, which is why the final call adds n to out only when there was plaintext. The
    // AAD must go in before the data, and a NULL output marks it as AAD.
    int rc = -1, n = 0, fin = 0;
    if (!ctx) {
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
    if (rc != 0 && ctx) thread_contexts.drop_aead(which, 1); /* never reuse a context in an unknown state */
    return rc;
}

// Returns 0, -1 for bad arguments or an OpenSSL failure, and -2 when authentication fails, so
// callers can tell tampered or wrongly keyed input from an internal error. Plaintext reaches out
// before the tag is checked: out may be used only after a result of 0.
static int aead_decrypt(int which, const char *name, const unsigned char *key, const unsigned char *iv, size_t iv_len,
                        const void *aad, size_t aad_len, const void *ciphertext, size_t ciphertext_len,
                        const unsigned char *tag, unsigned char *out) {
    if (!key || !iv || iv_len == 0 || !tag || !out || (!aad && aad_len) || (!ciphertext && ciphertext_len) ||
        too_large(iv_len) || too_large(aad_len) || too_large(ciphertext_len)) {
        q_log(LOG_ERR, "%s: invalid arguments", name);
        return -1;
    }
    unsigned char tag_copy[Q_AEAD_TAG_LEN];
    // The control call below takes a non-const pointer, and tag is const. Copying before any
    // decryption also keeps the tag intact if its bytes overlap out.
    memcpy(tag_copy, tag, sizeof(tag_copy));
    EVP_CIPHER_CTX *ctx = aead_context(which, 0, key, iv, iv_len);
    int rc = -1, n = 0, fin = 0;
    if (!ctx) {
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
    // A plain tag mismatch drops the context too, so the next decryption with this cipher on this
    // thread pays for building a new one.
    if (rc != 0 && ctx) thread_contexts.drop_aead(which, 0);
    /* out may hold decrypted but unauthenticated bytes: never hand them on. */
    if (rc != 0 && ciphertext_len) OPENSSL_cleanse(out, ciphertext_len);
    return rc;
}

// This wrapper and the three below choose the cipher, which also selects the context slot, and the
// name for log lines. Each cipher and direction has its own slot, so a thread can alternate
// between them without rebuilding contexts.
int q_aead_aes256gcm_encrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len, const void *aad,
                             size_t aad_len, const void *plaintext, size_t plaintext_len, unsigned char *out,
                             unsigned char *tag) {
    return aead_encrypt(AEAD_GCM, "q_aead_aes256gcm_encrypt", key, iv, iv_len, aad, aad_len, plaintext, plaintext_len,
                        out, tag);
}
int q_aead_aes256gcm_decrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len, const void *aad,
                             size_t aad_len, const void *ciphertext, size_t ciphertext_len, const unsigned char *tag,
                             unsigned char *out) {
    return aead_decrypt(AEAD_GCM, "q_aead_aes256gcm_decrypt", key, iv, iv_len, aad, aad_len, ciphertext, ciphertext_len,
                        tag, out);
}
int q_aead_chacha20poly1305_encrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len, const void *aad,
                                    size_t aad_len, const void *plaintext, size_t plaintext_len, unsigned char *out,
                                    unsigned char *tag) {
    return aead_encrypt(AEAD_CHACHA, "q_aead_chacha20poly1305_encrypt", key, iv, iv_len, aad, aad_len, plaintext,
                        plaintext_len, out, tag);
}
int q_aead_chacha20poly1305_decrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len, const void *aad,
                                    size_t aad_len, const void *ciphertext, size_t ciphertext_len,
                                    const unsigned char *tag, unsigned char *out) {
    return aead_decrypt(AEAD_CHACHA, "q_aead_chacha20poly1305_decrypt", key, iv, iv_len, aad, aad_len, ciphertext,
                        ciphertext_len, tag, out);
}

/* ---- Key derivation ---- */

/* Fetches the KDF named alg, derives out_len bytes with params and wipes out
 * on failure; name prefixes the log lines. */
static int kdf_derive(const char *name, const char *alg, const OSSL_PARAM *params, unsigned char *out, size_t out_len) {
    // The algorithm is fetched and released on every call, unlike the HMAC and cipher objects.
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
    // params holds pointers to the caller's values, which must stay valid until this returns.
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
    // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes can be
    // made.
    if (out_len > 255 * 32) {
        q_log(LOG_ERR, "q_kdf_hkdf_sha256: output length %zu over 8160", out_len);
        return -1;
    }
    /* Extract, then expand, on the thread's HMAC context. No salt is the
     * same as a salt of 32 zero bytes: HMAC pads a short key with zeros. */
    unsigned char prk[32], t[32];
    const hmac_part extract = {ikm, ikm_len};
    // The salt is the HMAC key and the input key material is the message; this order is part of
    // HKDF and must not be swapped.
    int rc = hmac256(salt, salt_len, &extract, 1, prk);
    size_t done = 0;
    // For out_len 42, the first round copies 32 bytes and the second 10. At the limit of 8160 the
    // last round has i = 255; i then wraps to 0, but done has reached out_len and the loop ends.
    for (unsigned char i = 1; rc == 0 && done < out_len; i++) {
        // Each block is the HMAC of the previous block, info and the counter. The first round
        // gives the previous block length 0, because t is not yet filled.
        const hmac_part parts[3] = {{t, i == 1 ? 0u : sizeof(t)}, {info, info_len}, {&i, 1}};
        rc = hmac256(prk, sizeof(prk), parts, 3, t);
        size_t take = out_len - done < sizeof(t) ? out_len - done : sizeof(t);
        if (rc == 0) memcpy(out + done, t, take);
        done += take;
    }
    // prk is enough to recompute the whole output for a known info, and t still holds the last
    // output block, so both are wiped on success as well as on failure.
    OPENSSL_cleanse(prk, sizeof(prk));
    OPENSSL_cleanse(t, sizeof(t));
    if (rc != 0) {
        q_log(LOG_ERR, "q_kdf_hkdf_sha256: HMAC failed");
        OPENSSL_cleanse(out, out_len);
        return -1;
    }
    return 0;
}

// N, r and p are not checked here; values that scrypt does not allow make the derivation fail. So
// does a need for more than maxmem_bytes, which is roughly 128 * N * r: N = 16384 with r = 8 takes
// about 16 MiB.
int q_kdf_scrypt(const void *password, size_t password_len, const void *salt, size_t salt_len, uint64_t N, uint32_t r,
                 uint32_t p, uint64_t maxmem_bytes, unsigned char *out, size_t out_len) {
    if (!out || out_len == 0 || (!password && password_len) || (!salt && salt_len)) {
        q_log(LOG_ERR, "q_kdf_scrypt: invalid arguments");
        return -1;
    }
    // The entries point at this function's own parameters and the caller's buffers, which outlive
    // the kdf_derive call. The casts drop const only because the constructors take non-const
    // pointers.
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
