/* Wrappers over OpenSSL 3: digests, HMAC, PBKDF2, HKDF, scrypt, constant-time
 * comparison and AEAD. Every function returns 0 on success and -1 on any
 * failure (logged at ERR, except an AEAD tag mismatch) and may be called from
 * any thread. Pointers marked optional may be NULL when their length is 0.
 *
 * HMAC-SHA256, HKDF-SHA256 and the AEADs run on contexts the calling thread
 * keeps between calls (building them costs more than the work). A context
 * holds the last key used until the thread's next call of the same kind,
 * until q_digest_thread_clear, or until the thread ends; call
 * q_digest_thread_clear (q_ecc_cache_clear calls it) when those keys are
 * wiped elsewhere. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "q_str.h"

#define Q_MD5_LEN 16
#define Q_SHA1_LEN 20
#define Q_SHA256_LEN 32
#define Q_SHA384_LEN 48
#define Q_SHA512_LEN 64
#define Q_BLAKE2B512_LEN 64
#define Q_AEAD_KEY_LEN 32
#define Q_AEAD_TAG_LEN 16

/* data optional; out holds the digest's size. */
int q_digest_md5(const void *data, size_t len, unsigned char *out);
int q_digest_sha1(const void *data, size_t len, unsigned char *out);
int q_digest_sha256(const void *data, size_t len, unsigned char *out);
int q_digest_sha384(const void *data, size_t len, unsigned char *out);
int q_digest_sha512(const void *data, size_t len, unsigned char *out);
int q_digest_blake2b512(const void *data, size_t len, unsigned char *out);
/* New Q_STR of the 64 lowercase hex digits of SHA-256(data), or NULL. */
Q_STR *q_digest_sha256_hex(const void *data, size_t len);

/* key and data optional; out holds the digest's size. */
int q_hmac_sha1(const void *key, size_t key_len, const void *data, size_t data_len, unsigned char *out);
int q_hmac_sha256(const void *key, size_t key_len, const void *data, size_t data_len, unsigned char *out);
int q_hmac_sha384(const void *key, size_t key_len, const void *data, size_t data_len, unsigned char *out);
int q_hmac_sha512(const void *key, size_t key_len, const void *data, size_t data_len, unsigned char *out);

/* password and salt optional. */
int q_pbkdf2_sha1(const void *password, size_t password_len, const void *salt, size_t salt_len, int iterations,
                  unsigned char *out, size_t out_len);
int q_pbkdf2_sha256(const void *password, size_t password_len, const void *salt, size_t salt_len, int iterations,
                    unsigned char *out, size_t out_len);

/* TRUE when both pointers are set and the len bytes are equal; the time does
 * not depend on where they differ. */
int q_secure_memeq(const void *a, const void *b, size_t len);

/* AEAD: 32-byte key, 16-byte tag kept apart from the ciphertext (which is as
 * long as the plaintext). aad and the input text are optional; out is
 * required even when empty. A failed decrypt wipes out (it would otherwise
 * hold unauthenticated bytes). Results 0 / -1; decrypt: -2 when the tag does
 * not match (damage, wrong key), -1 for a bad argument or an internal failure
 * (no memory), so that a caller never takes one for the other. */
int q_aead_aes256gcm_encrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len, const void *aad,
                             size_t aad_len, const void *plaintext, size_t plaintext_len, unsigned char *out,
                             unsigned char *tag);
[[nodiscard]] int q_aead_aes256gcm_decrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len,
                                           const void *aad, size_t aad_len, const void *ciphertext,
                                           size_t ciphertext_len, const unsigned char *tag, unsigned char *out);
int q_aead_chacha20poly1305_encrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len, const void *aad,
                                    size_t aad_len, const void *plaintext, size_t plaintext_len, unsigned char *out,
                                    unsigned char *tag);
[[nodiscard]] int q_aead_chacha20poly1305_decrypt(const unsigned char *key, const unsigned char *iv, size_t iv_len,
                                                  const void *aad, size_t aad_len, const void *ciphertext,
                                                  size_t ciphertext_len, const unsigned char *tag, unsigned char *out);

/* HKDF-SHA256 (extract then expand); ikm, salt and info optional; an empty
 * salt is the all-zero salt. out_len at most 8160. */
int q_kdf_hkdf_sha256(const void *ikm, size_t ikm_len, const void *salt, size_t salt_len, const void *info,
                      size_t info_len, unsigned char *out, size_t out_len);

/* scrypt with the given costs and memory ceiling; password and salt optional. */
int q_kdf_scrypt(const void *password, size_t password_len, const void *salt, size_t salt_len, uint64_t N, uint32_t r,
                 uint32_t p, uint64_t maxmem_bytes, unsigned char *out, size_t out_len);

/* Frees the calling thread's HMAC and AEAD contexts, cleansing the last keys
 * they hold. Never fails; the next call builds them again. */
void q_digest_thread_clear(void);
