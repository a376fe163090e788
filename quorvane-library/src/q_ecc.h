/* Raw X25519 and Ed25519 keys over OpenSSL 3: key pairs, key agreement,
 * signing and verification. Keys are raw 32-byte strings, signatures 64
 * bytes. Every function returns 0 on success and -1 on failure (logged at
 * ERR, except an invalid signature) and leaves OpenSSL's error queue empty
 * after a failure. Outputs are wiped when a key-pair or derive call fails.
 *
 * Decoding a private key costs a scalar multiplication, so each thread keeps
 * one private key of each kind decoded once it has been used twice in a row
 * (ephemeral keys are never kept); q_ecc_cache_clear drops the calling
 * thread's copies (call it when those keys are wiped). */
#pragma once

#include <stddef.h>

#define Q_X25519_KEY_LEN 32
#define Q_ED25519_KEY_LEN 32
#define Q_ED25519_SIG_LEN 64

/* type is EVP_PKEY_X25519 or EVP_PKEY_ED25519; name prefixes the messages. */
int q_ecc_keypair(int type, unsigned char *priv_out, unsigned char *pub_out, const char *name);

int q_x25519_keypair(unsigned char *priv_out, unsigned char *pub_out);
int q_ed25519_keypair(unsigned char *seed_out, unsigned char *pub_out);
[[nodiscard]] int q_x25519_derive(const unsigned char *priv, const unsigned char *peer_pub, unsigned char *shared_out);
/* The same secret as q_x25519_derive, for a private key whose public key the
 * caller holds (pub must be priv's public key; it is not checked and does not
 * enter the result): importing both skips recomputing it. 0, or -1 with
 * shared_out wiped (also for a peer key of small order). */
[[nodiscard]] int q_x25519_derive_pair(const unsigned char *priv, const unsigned char *pub,
                                       const unsigned char *peer_pub, unsigned char *shared_out);
/* msg optional. */
int q_ed25519_sign(const unsigned char *seed, const void *msg, size_t msg_len, unsigned char *sig_out);
/* 0 when the signature is valid, -1 otherwise. msg optional. */
[[nodiscard]] int q_ed25519_verify(const unsigned char *pub, const void *msg, size_t msg_len, const unsigned char *sig);

/* Frees the calling thread's decoded private keys and its HMAC and AEAD
 * contexts (q_digest_thread_clear). */
void q_ecc_cache_clear(void);
