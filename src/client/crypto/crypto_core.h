/* The application's crypto module core: random bytes, wiping, locked
 * memory, key pairs and signatures, digests, the sealed box (encryption to
 * an X25519 public key), the counter box (key + salt + 64-bit counter give a
 * fresh message key), the header-bound envelope, device ids, device and
 * prekey signatures, the search-index key and the fixed key-derivation
 * labels. The expiring token (crypto_token.h), the key file (key_file.h)
 * and the self-signed certificate (selfsigned_cert.h) have files of their own.
 *
 * Results: 0 success; -1 internal failure; -2 authentication failed;
 * -3 bad argument. Predicates return 1 or 0. The module writes no log lines;
 * failing OpenSSL calls are reported on stderr by crypto_report_error. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#define CRYPTO_OK 0
#define CRYPTO_ERR (-1)
#define CRYPTO_AUTH (-2)
#define CRYPTO_BADARG (-3)

#define CRYPTO_KEY_LEN 32
#define CRYPTO_SIG_LEN 64
#define CRYPTO_SALT_LEN 16
#define CRYPTO_ID_LEN 16
#define CRYPTO_TAG_LEN 16
#define CRYPTO_HASH_LEN 64
#define CRYPTO_NONCE_LEN 12
#define CRYPTO_SEAL_OVERHEAD 48 /* ephemeral public key + tag */
#define CRYPTO_ENVELOPE_HEADER_LEN 48
#define CRYPTO_ENVELOPE_OVERHEAD 80 /* header + salt + tag */
#define CRYPTO_SCRYPT_MAXMEM 2147483648ULL

/* ---- Fixed labels: distinct, never change (every device must agree). Each
 * array holds the label's bytes and a terminating NUL that is not part of
 * it: always pass the _LEN beside it. ---- */
#define CRYPTO_LABEL_SEAL_LEN 16
#define CRYPTO_LABEL_MESSAGE_LEN 15
#define CRYPTO_LABEL_BLOB_LEN 16
#define CRYPTO_LABEL_BACKUP_LEN 18
#define CRYPTO_LABEL_X3DH_LEN 16
#define CRYPTO_LABEL_ROOT_LEN 24
#define CRYPTO_LABEL_RATCHET_MSG_LEN 23
#define CRYPTO_LABEL_DEVICE_ID_LEN 20
#define CRYPTO_LABEL_PREKEY_LEN 18
#define CRYPTO_LABEL_RECOVERY_STMT_LEN 19
#define CRYPTO_LABEL_RECOVERY_CHECK_LEN 20
#define CRYPTO_LABEL_ESCROW_PASSWORD_LEN 21
#define CRYPTO_LABEL_ESCROW_RECOVERY_LEN 21
#define CRYPTO_LABEL_TOKEN_LEN 22
#define CRYPTO_LABEL_SEARCH_INDEX_LEN 16
#define CRYPTO_LABEL_STORE_KEY_LEN 22
#define CRYPTO_LABEL_DEVICE_NAME_LEN 23

extern const unsigned char CRYPTO_LABEL_SEAL[CRYPTO_LABEL_SEAL_LEN + 1];
extern const unsigned char CRYPTO_LABEL_MESSAGE[CRYPTO_LABEL_MESSAGE_LEN + 1];
extern const unsigned char CRYPTO_LABEL_BLOB[CRYPTO_LABEL_BLOB_LEN + 1];
extern const unsigned char CRYPTO_LABEL_BACKUP[CRYPTO_LABEL_BACKUP_LEN + 1];
extern const unsigned char CRYPTO_LABEL_X3DH[CRYPTO_LABEL_X3DH_LEN + 1];
extern const unsigned char CRYPTO_LABEL_ROOT[CRYPTO_LABEL_ROOT_LEN + 1];
extern const unsigned char CRYPTO_LABEL_RATCHET_MSG[CRYPTO_LABEL_RATCHET_MSG_LEN + 1];
extern const unsigned char CRYPTO_LABEL_DEVICE_ID[CRYPTO_LABEL_DEVICE_ID_LEN + 1];
extern const unsigned char CRYPTO_LABEL_PREKEY[CRYPTO_LABEL_PREKEY_LEN + 1];
extern const unsigned char CRYPTO_LABEL_RECOVERY_STMT[CRYPTO_LABEL_RECOVERY_STMT_LEN + 1];
extern const unsigned char CRYPTO_LABEL_RECOVERY_CHECK[CRYPTO_LABEL_RECOVERY_CHECK_LEN + 1];
extern const unsigned char CRYPTO_LABEL_ESCROW_PASSWORD[CRYPTO_LABEL_ESCROW_PASSWORD_LEN + 1];
extern const unsigned char CRYPTO_LABEL_ESCROW_RECOVERY[CRYPTO_LABEL_ESCROW_RECOVERY_LEN + 1];
extern const unsigned char CRYPTO_LABEL_TOKEN[CRYPTO_LABEL_TOKEN_LEN + 1];
extern const unsigned char CRYPTO_LABEL_SEARCH_INDEX[CRYPTO_LABEL_SEARCH_INDEX_LEN + 1];
extern const unsigned char CRYPTO_LABEL_STORE_KEY[CRYPTO_LABEL_STORE_KEY_LEN + 1];
extern const unsigned char CRYPTO_LABEL_DEVICE_NAME[CRYPTO_LABEL_DEVICE_NAME_LEN + 1];

/* The all-zero 12-byte AEAD nonce. Sound only because every key used with it
 * is derived afresh for exactly one message, chunk, record or file. */
extern const unsigned char CRYPTO_ZERO_NONCE[CRYPTO_NONCE_LEN];

typedef struct crypto_scrypt_params {
    uint64_t N;
    uint32_t r;
    uint32_t p;
} crypto_scrypt_params;

/* Streaming BLAKE2b-512. */
typedef struct blake2b_handle blake2b_handle;

/* ---- Primitives ---- */

/* Empties OpenSSL's error queue onto stderr as "kestrune_crypto: op: text". */
int crypto_report_error(const char *op);
int crypto_random_bytes(void *buf, size_t len);
int crypto_random_key(unsigned char *key32);
int crypto_equal(const void *a, const void *b, size_t len);
void crypto_wipe(void *buf, size_t len);

/* Wipes a fixed-size local on every way out of its scope. */
struct crypto_wipe_guard {
    void *buf;
    size_t len;
    ~crypto_wipe_guard() { crypto_wipe(buf, len); }
};
#define CRYPTO_WIPE_ON_EXIT(buf) \
    crypto_wipe_guard crypto_wipe_guard_##buf { (buf), sizeof(buf) }

/* Locks the pages of an existing buffer (counted per page, so nested and
 * neighbouring locks are safe). 1 locked, 0 not. */
int crypto_lock_memory(void *buf, size_t len);
void crypto_unlock_memory(void *buf, size_t len);

/* Locked arena for long-lived secrets (device keys, store keys): a zeroed,
 * locked (when the system allows), never-dumped block; crypto_secure_free
 * wipes it. NULL-safe. */
void *crypto_secure_alloc(size_t len);
void crypto_secure_free(void *ptr);

int crypto_x25519_keypair(unsigned char *priv_out, unsigned char *pub_out);
int crypto_ed25519_keypair(unsigned char *seed_out, unsigned char *pub_out);
int ed25519_pub_from_priv(const unsigned char *seed, unsigned char *pub_out);
int crypto_ed25519_public(const unsigned char *seed, unsigned char *pub_out);
/* X25519 public key of a private key; -1 (reported "x25519_pub_from_priv"). */
int x25519_pub_from_priv(const unsigned char *priv, unsigned char *pub_out);
int crypto_ed25519_sign(const unsigned char *seed, const void *msg, size_t len, unsigned char *sig_out);
/* 0 valid, -2 invalid, -3 missing argument. */
[[nodiscard]] int crypto_ed25519_verify(const unsigned char *pub, const void *msg, size_t len,
                                        const unsigned char *sig);

int crypto_blake2b512(const void *data, size_t len, unsigned char *out64);
int crypto_sha512(const void *data, size_t len, unsigned char *out64);
int crypto_hmac_sha256(const void *key, size_t key_len, const void *data, size_t len, unsigned char *out32);
int crypto_scrypt(const void *password, size_t password_len, const void *salt, size_t salt_len,
                  const crypto_scrypt_params *params, unsigned char *out, size_t out_len);

/* The process-wide BLAKE2B-512 handle: fetched once (thread-safe), released
 * at exit; crypto_blake2b_release is kept for callers and does nothing until
 * then. */
int crypto_blake2b_fetch(void);
void crypto_blake2b_release(void);
int blake2b_init(blake2b_handle **out);
int blake2b_update(blake2b_handle *h, const void *data, size_t len);
/* Frees h whatever the result. */
int blake2b_final(blake2b_handle *h, unsigned char *out64);

/* ---- Schemes ---- */

/* Box: ephemeral public (32) || ciphertext (len) || tag (16). */
int crypto_seal(const unsigned char *recipient_pub, const void *plaintext, size_t len, unsigned char *out,
                size_t out_size, size_t *out_len);
[[nodiscard]] int crypto_unseal(const unsigned char *recipient_priv, const unsigned char *box, size_t box_len,
                                unsigned char *out, size_t out_size, size_t *out_len);

/* Message key = HKDF-SHA256(key, salt, message label || BE64 counter). The
 * ciphertext is len bytes, the tag 16. Open: -2 on mismatch (output wiped).
 * Rule for every caller of seal: never seal two plaintexts under one (key,
 * salt, counter). The message key and the all-zero nonce would repeat, which
 * leaks the XOR of the plaintexts and lets tags be forged. Draw a fresh random
 * salt for each seal, or keep the counter strictly increasing and on disk
 * before the sealed bytes leave. */
int crypto_box_counter_seal(const unsigned char *key, uint64_t counter, const unsigned char *salt16, const void *aad,
                            size_t aad_len, const void *plaintext, size_t len, unsigned char *ct_out,
                            unsigned char *tag_out);
[[nodiscard]] int crypto_box_counter_open(const unsigned char *key, uint64_t counter, const unsigned char *salt16,
                                          const void *aad, size_t aad_len, const void *ciphertext, size_t len,
                                          const unsigned char *tag, unsigned char *pt_out);

/* header (48, bytes 32..39 a BE64 counter) || salt (16) || ciphertext || tag. */
int crypto_envelope_seal(const unsigned char *key, const unsigned char *header48, const void *plaintext, size_t len,
                         unsigned char *out, size_t out_size, size_t *out_len);
[[nodiscard]] int crypto_envelope_open(const unsigned char *key, const unsigned char *env, size_t env_len,
                                       unsigned char *out, size_t out_size, size_t *out_len);

/* First 16 bytes of BLAKE2b-512(device-id label || x25519 pub || ed25519 pub). */
[[nodiscard]] int device_id_derive(const unsigned char *x25519_pub, const unsigned char *ed25519_pub,
                                   unsigned char *id_out16);
/* Ed25519 signature over key_a (32) || key_b (32). */
int device_keys_sign(const unsigned char *seed, const unsigned char *key_a, const unsigned char *key_b,
                     unsigned char *sig_out);
[[nodiscard]] int device_keys_verify(const unsigned char *pub, const unsigned char *key_a, const unsigned char *key_b,
                                     const unsigned char *sig);
/* Ed25519 signature over prekey label || prekey public key (50 bytes). */
int prekey_sign(const unsigned char *seed, const unsigned char *prekey_pub, unsigned char *sig_out);
[[nodiscard]] int prekey_verify(const unsigned char *pub, const unsigned char *prekey_pub, const unsigned char *sig);

int crypto_sidx_key(const unsigned char *secret32, const unsigned char *salt16, unsigned char *out32);
