/*
 * Seals a small record into a 73-byte token and opens it again, so that checking needs only the
 * secret and the current time. Both directions derive the key through token_key from the secret
 * and the salt at the token's start, and must agree on the byte offsets.
 */
#include "crypto_token.h"

#include <string.h>

#include "bytes.h"
#include "q_digest.h"

// Id 16, kind 1, expiry 8 and extra 16 make 41; salt and tag add 32 for the full 73.
#define TOKEN_PT_LEN 41

static int token_key(const unsigned char *secret32, const unsigned char *salt16, unsigned char *key_out) {
    return q_kdf_hkdf_sha256(secret32, CRYPTO_KEY_LEN, salt16, CRYPTO_SALT_LEN, CRYPTO_LABEL_TOKEN,
                             CRYPTO_LABEL_TOKEN_LEN, key_out, CRYPTO_KEY_LEN) == 0
               ? CRYPTO_OK
               : CRYPTO_ERR;
}

int rest_token_issue(const unsigned char *secret32, const unsigned char *id16, uint8_t kind,
                     const unsigned char *extra16, uint64_t expiry, unsigned char *out73) {
    if (!secret32 || !id16 || !out73) return CRYPTO_BADARG;
    unsigned char key[CRYPTO_KEY_LEN], pt[TOKEN_PT_LEN];
    CRYPTO_WIPE_ON_EXIT(key);
    CRYPTO_WIPE_ON_EXIT(pt);
    // The salt goes straight into the token. A fresh one gives each token its own key, which the
    // constant nonce depends on.
    if (crypto_random_bytes(out73, CRYPTO_SALT_LEN) != CRYPTO_OK) return CRYPTO_ERR;
    memcpy(pt, id16, 16);
    pt[16] = kind;
    be_put64(pt + 17, expiry);
    if (extra16)
        memcpy(pt + 25, extra16, 16);
    else
        memset(pt + 25, 0, 16);
    if (token_key(secret32, out73, key) != CRYPTO_OK) return CRYPTO_ERR;
    if (q_aead_chacha20poly1305_encrypt(key, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, out73, CRYPTO_SALT_LEN, pt,
                                        sizeof(pt), out73 + CRYPTO_SALT_LEN,
                                        out73 + CRYPTO_SALT_LEN + TOKEN_PT_LEN) != 0)
        return CRYPTO_ERR;
    return CRYPTO_OK;
}

int rest_token_check(const unsigned char *secret32, const unsigned char *token, size_t token_len, uint64_t now,
                     unsigned char *id_out16, uint8_t *kind_out, unsigned char *extra_out16) {
    if (token_len != REST_TOKEN_LEN || !secret32 || !token || !id_out16) return CRYPTO_BADARG;
    unsigned char key[CRYPTO_KEY_LEN], pt[TOKEN_PT_LEN];
    CRYPTO_WIPE_ON_EXIT(key);
    CRYPTO_WIPE_ON_EXIT(pt);
    if (token_key(secret32, token, key) != CRYPTO_OK) return CRYPTO_ERR;
    if (q_aead_chacha20poly1305_decrypt(key, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, token, CRYPTO_SALT_LEN,
                                        token + CRYPTO_SALT_LEN, TOKEN_PT_LEN, token + CRYPTO_SALT_LEN + TOKEN_PT_LEN,
                                        pt) != 0)
        return CRYPTO_AUTH;
    // Read only after the tag has matched. The bound is exclusive: an expiry of 100 passes at 99
    // and fails at 100.
    if (now >= be_get64(pt + 17)) return CRYPTO_AUTH;
    memcpy(id_out16, pt, 16);
    if (kind_out) *kind_out = pt[16];
    if (extra_out16) memcpy(extra_out16, pt + 25, 16);
    return CRYPTO_OK;
}
