/*
 * Seals an account key into a fixed-size escrow record under a password or a recovery key, and
 * opens it again. Sealing draws a salt, derives a key from it and encrypts; opening reads the
 * header back, derives the same key and checks the result against the identity public key. The
 * account key also signs recovery statements and, through a derived key, seals device names. The
 * int-returning functions that handle keys and records answer 0 for success, -1 when a primitive
 * fails, -2 when a tag, signature or identity does not match and -3 for unusable input; the size_t
 * builders answer 0 on failure. The only mutable shared state is the password cost.
 */
#include "account_keys.h"

#include <stdlib.h>
#include <string.h>

#include "bytes.h"
#include "q_digest.h"

namespace {

enum : size_t { ESCROW_MAGIC_LEN = 4 };
const uint8_t ESCROW_MAGIC[ESCROW_MAGIC_LEN] = {'K', 'S', 'E', '1'};
const uint8_t ESCROW_VERSION = 1;
/* The sealed account key follows the header, its tag follows the key. */
constexpr size_t ESCROW_SEALED_AT = ESCROW_HEADER_LEN;
constexpr size_t ESCROW_TAG_AT = ESCROW_SEALED_AT + CRYPTO_KEY_LEN;
static_assert(ESCROW_TAG_AT + CRYPTO_TAG_LEN == ESCROW_RECORD_LEN, "an escrow record is header, key and tag");
// Upper bound of what escrow_aad writes: the header, one length byte, the longest name and the
// identity public key. It must grow with any field added there.
constexpr size_t ESCROW_AAD_MAX = ESCROW_HEADER_LEN + 1 + USER_NAME_MAX + CRYPTO_KEY_LEN;
/* The cost of password keys and of password escrow records sealed from now
 * on; only a build with the test hooks lets it change. */
crypto_scrypt_params g_password_cost = {32768, 8, 1};

// Accepts names of 1 to USER_NAME_MAX bytes. *len is written only on success, so callers must not
// read it after a 0.
int name_len_ok(const char *name, size_t *len) {
    if (!name) return 0;
    // Looking one byte past the limit is enough to tell a name that is too long from one that just
    // fits, without walking the whole string.
    size_t n = strnlen(name, USER_NAME_MAX + 1);
    if (n < 1 || n > USER_NAME_MAX) return 0;
    *len = n;
    return 1;
}

/* Associated data of an escrow record: header || name length || name || identity public key. */
size_t escrow_aad(const uint8_t *header, const char *name, size_t name_len, const uint8_t *identity_pub,
                  uint8_t out[ESCROW_AAD_MAX]) {
    // The tag covers these bytes, so a record opens only with the same header, name and identity
    // it was sealed with. The length before the name keeps the boundary between name and public
    // key unambiguous.
    byte_writer w = byte_writer_over(out, ESCROW_AAD_MAX);
    w.put(header, ESCROW_HEADER_LEN);
    w.text8(name, name_len);
    w.put(identity_pub, CRYPTO_KEY_LEN);
    return w.n;
}

// Writes the fields in the order escrow_parse_header reads them; the two must change together. It
// checks nothing itself: escrow_build parses the result before using it.
void escrow_header(const escrow_params *p, uint8_t out[ESCROW_HEADER_LEN]) {
    byte_writer w = byte_writer_over(out, ESCROW_HEADER_LEN);
    w.put(ESCROW_MAGIC, ESCROW_MAGIC_LEN);
    w.u8(ESCROW_VERSION);
    w.u8((uint8_t)p->kdf);
    w.u32(p->N);
    w.u32(p->r);
    w.u32(p->p);
    w.put(p->salt, ESCROW_SALT_LEN);
}

int random_bytes(void *buf, size_t len) { return crypto_random_bytes(buf, len) == 0 ? 0 : -1; }

}  // namespace

// Besides the separate ranges, scrypt's memory of 128 * N * r bytes is held to 256 MiB. N = 262144
// with r = 8 gives exactly 268435456 and passes; N = 1048576 with r = 8 needs 1 GiB and is
// refused. The ranges are tested first, which keeps the product at 2^31 at most, so it cannot
// overflow.
int scrypt_params_acceptable(uint64_t N, uint64_t r, uint64_t p) {
    // N & (N - 1) is zero only for a power of two, which scrypt requires: 16384 & 16383 is 0,
    // while 24576 & 24575 leaves 16384.
    if (N < 16384 || N > 1048576 || (N & (N - 1)) != 0) return 0;
    if (r < 1 || r > 16 || p < 1 || p > 4) return 0;
    return 128 * N * r <= 268435456ull;
}

// A new cost changes what crypto_password_key returns for the same password, but escrow records
// sealed earlier still open, because each carries its own cost in its header.
int crypto_set_password_cost(const crypto_scrypt_params *params) {
#ifdef KESTRUNE_TEST_HOOKS
    if (!params || !scrypt_params_acceptable(params->N, params->r, params->p)) return -3;
    g_password_cost = *params;
    return 0;
#else
    (void)params;
    return -3;
#endif
}

// The salt is the hash of the user name, so the same name and password give the same key anywhere
// with nothing stored. The name must match byte for byte: a change of case gives another key.
int crypto_password_key(const char *password, const char *user_name, uint8_t out[32]) {
    if (!password || !user_name || !out) return -3;
    uint8_t salt[64];
    if (crypto_blake2b512(user_name, strlen(user_name), salt) != 0) return -1;
    int rc = crypto_scrypt(password, strlen(password), salt, sizeof(salt), &g_password_cost, out, 32);
    return rc == 0 ? 0 : -1;
}

/* ---- "KSE1" escrow ---- */

int escrow_parse_header(const uint8_t *record, size_t len, escrow_params *out) {
    // The whole record's length is demanded although only the header is read, so a caller that
    // gets 0 may go on to the sealed key and tag at their fixed offsets.
    if (!record || len != ESCROW_RECORD_LEN) return -3;
    byte_reader r = byte_reader_over(record, ESCROW_HEADER_LEN);
    const uint8_t *magic = r.take(ESCROW_MAGIC_LEN);
    uint8_t version = 0, kdf = 0;
    escrow_params p;
    if (!magic || memcmp(magic, ESCROW_MAGIC, ESCROW_MAGIC_LEN) != 0 || !r.u8(&version) || version != ESCROW_VERSION ||
        !r.u8(&kdf) || !r.u32(&p.N) || !r.u32(&p.r) || !r.u32(&p.p) || !r.take(p.salt, ESCROW_SALT_LEN))
        return -3;
    p.kdf = kdf;
    if (p.kdf == ESCROW_KDF_PASSWORD) {
        if (!scrypt_params_acceptable(p.N, p.r, p.p)) return -3;
    } else if (p.kdf == ESCROW_KDF_RECOVERY) {
        // Recovery records use no scrypt, so their cost fields must be zero; other values are
        // refused, not ignored.
        if (p.N || p.r || p.p) return -3;
    } else {
        return -3;
    }
    // out may be NULL when only the verdict is wanted, and it stays untouched on failure.
    if (out) *out = p;
    return 0;
}

int escrow_password_key(const char *password, const uint8_t salt[ESCROW_SALT_LEN], const escrow_params *params,
                        uint8_t out[32]) {
    if (!password || !salt || !params || !out) return -3;
    // When a record is opened the costs come from that record, so they are bounded here before
    // scrypt allocates memory by them.
    if (!scrypt_params_acceptable(params->N, params->r, params->p)) return -3;
    crypto_scrypt_params sp = {params->N, params->r, params->p};
    uint8_t k[32];
    int rc = -1;
    // The scrypt output is not used directly: HKDF with the password label turns it into the
    // sealing key, keeping it apart from keys derived under other labels. The same salt serves
    // both steps.
    if (crypto_scrypt(password, strlen(password), salt, ESCROW_SALT_LEN, &sp, k, sizeof(k)) == 0 &&
        q_kdf_hkdf_sha256(k, sizeof(k), salt, ESCROW_SALT_LEN, CRYPTO_LABEL_ESCROW_PASSWORD,
                          CRYPTO_LABEL_ESCROW_PASSWORD_LEN, out, 32) == 0)
        rc = 0;
    crypto_wipe(k, sizeof(k));
    return rc;
}

// One HKDF step with its own label and no scrypt, so this path is fast and has no cost to record.
int escrow_recovery_key(const uint8_t recovery_key[32], const uint8_t salt[ESCROW_SALT_LEN], uint8_t out[32]) {
    if (!recovery_key || !salt || !out) return -3;
    return q_kdf_hkdf_sha256(recovery_key, 32, salt, ESCROW_SALT_LEN, CRYPTO_LABEL_ESCROW_RECOVERY,
                             CRYPTO_LABEL_ESCROW_RECOVERY_LEN, out, 32) == 0
               ? 0
               : -1;
}

int escrow_build(const escrow_params *params, const uint8_t key[32], const char *user_name,
                 const uint8_t identity_pub[32], const uint8_t account_key[32], uint8_t out[ESCROW_RECORD_LEN]) {
    if (!params || !key || !user_name || !identity_pub || !account_key || !out) return -3;
    // The record is assembled locally and copied out only when complete, so out is unchanged on
    // any failure.
    uint8_t rec[ESCROW_RECORD_LEN] = {0};
    escrow_header(params, rec);
    // Runs the reader's own checks on the header just written, so parameters that
    // escrow_parse_header would refuse are never sealed.
    if (escrow_parse_header(rec, sizeof(rec), NULL) != 0) return -3;
    size_t name_len;
    if (!name_len_ok(user_name, &name_len)) return -3;
    uint8_t aad[ESCROW_AAD_MAX];
    size_t aad_len = escrow_aad(rec, user_name, name_len, identity_pub, aad);
    // The nonce is the same constant for every record, so a key must not seal two different ones.
    // escrow_seal ensures this by deriving the key from a new random salt each time.
    if (q_aead_chacha20poly1305_encrypt(key, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, aad, aad_len, account_key, 32,
                                        rec + ESCROW_SEALED_AT, rec + ESCROW_TAG_AT) != 0) {
        crypto_wipe(rec, sizeof(rec));
        return -1;
    }
    memcpy(out, rec, sizeof(rec));
    return 0;
}

static int escrow_seal(uint32_t kdf, const char *password, const uint8_t *recovery_key, const char *user_name,
                       const uint8_t account_key[32], uint8_t out[ESCROW_RECORD_LEN]) {
    escrow_params p;
    // Clearing leaves the three costs at zero for a recovery record, as escrow_parse_header
    // demands.
    memset(&p, 0, sizeof(p));
    p.kdf = kdf;
    if (kdf == ESCROW_KDF_PASSWORD) {
        p.N = (uint32_t)g_password_cost.N;
        p.r = (uint32_t)g_password_cost.r;
        p.p = (uint32_t)g_password_cost.p;
    }
    if (random_bytes(p.salt, sizeof(p.salt)) != 0) return -1;
    size_t name_len;
    if (!name_len_ok(user_name, &name_len)) return -3; /* before the costly derivation */
    uint8_t identity_pub[32];
    // The account key is used as the Ed25519 private key; its public half is bound into the record
    // and compared again on opening.
    if (crypto_ed25519_public(account_key, identity_pub) != 0) return -1;
    uint8_t key[32];
    int rc = kdf == ESCROW_KDF_PASSWORD ? escrow_password_key(password, p.salt, &p, key)
                                        : escrow_recovery_key(recovery_key, p.salt, key);
    if (rc == 0) rc = escrow_build(&p, key, user_name, identity_pub, account_key, out);
    crypto_wipe(key, sizeof(key));
    return rc;
}

int escrow_seal_password(const char *password, const char *user_name, const uint8_t account_key[32],
                         uint8_t out[ESCROW_RECORD_LEN]) {
    if (!password || !account_key || !out) return -3;
    return escrow_seal(ESCROW_KDF_PASSWORD, password, NULL, user_name, account_key, out);
}

int escrow_seal_recovery_key(const uint8_t recovery_key[32], const char *user_name, const uint8_t account_key[32],
                             uint8_t out[ESCROW_RECORD_LEN]) {
    if (!recovery_key || !account_key || !out) return -3;
    return escrow_seal(ESCROW_KDF_RECOVERY, NULL, recovery_key, user_name, account_key, out);
}

int escrow_open_with_key(const uint8_t key[32], const char *user_name, const uint8_t identity_pub[32],
                         const uint8_t record[ESCROW_RECORD_LEN], uint8_t account_key_out[32]) {
    // record must hold ESCROW_RECORD_LEN bytes. Its header is only authenticated here, not parsed,
    // so callers check it beforehand.
    if (!key || !identity_pub || !record || !account_key_out) return -3;
    size_t name_len;
    if (!name_len_ok(user_name, &name_len)) return -3;
    uint8_t aad[ESCROW_AAD_MAX];
    size_t aad_len = escrow_aad(record, user_name, name_len, identity_pub, aad);
    uint8_t account[32], pub[32];
    int rc;
    if (q_aead_chacha20poly1305_decrypt(key, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, aad, aad_len,
                                        record + ESCROW_SEALED_AT, CRYPTO_KEY_LEN, record + ESCROW_TAG_AT,
                                        account) != 0)
        rc = -2;
    else if (crypto_ed25519_public(account, pub) != 0)
        rc = -1;
    else if (!crypto_equal(pub, identity_pub, 32))
        rc = -2;
    else {
        memcpy(account_key_out, account, 32);
        rc = 0;
    }
    crypto_wipe(account, sizeof(account));
    return rc;
}

int escrow_open_password(const char *password, const char *user_name, const uint8_t identity_pub[32],
                         const uint8_t *record, size_t len, uint8_t account_key_out[32]) {
    if (!password || !identity_pub || !account_key_out) return -3;
    escrow_params p;
    // A sound record of the other kind is answered with -3 as well, so -2 is left for a wrong
    // password, name or identity, or altered bytes.
    if (escrow_parse_header(record, len, &p) != 0 || p.kdf != ESCROW_KDF_PASSWORD) return -3;
    size_t name_len;
    if (!name_len_ok(user_name, &name_len)) return -3; /* before the costly derivation */
    uint8_t key[32];
    int rc = escrow_password_key(password, p.salt, &p, key);
    if (rc == 0) rc = escrow_open_with_key(key, user_name, identity_pub, record, account_key_out);
    crypto_wipe(key, sizeof(key));
    return rc;
}

int escrow_open_recovery_key(const uint8_t recovery_key[32], const char *user_name, const uint8_t identity_pub[32],
                             const uint8_t *record, size_t len, uint8_t account_key_out[32]) {
    if (!recovery_key || !identity_pub || !account_key_out) return -3;
    escrow_params p;
    if (escrow_parse_header(record, len, &p) != 0 || p.kdf != ESCROW_KDF_RECOVERY) return -3;
    uint8_t key[32];
    // No early name check is needed here, since this derivation is cheap; escrow_open_with_key
    // refuses a bad name.
    int rc = escrow_recovery_key(recovery_key, p.salt, key);
    if (rc == 0) rc = escrow_open_with_key(key, user_name, identity_pub, record, account_key_out);
    crypto_wipe(key, sizeof(key));
    return rc;
}

/* ---- recovery statement ---- */

size_t recover_statement_build(const uint8_t challenge[32], const uint8_t server_key[32], const char *user_name,
                               const uint8_t password_key[32], const uint8_t escrow[ESCROW_RECORD_LEN], uint8_t *out) {
    // Signer and verifier both build their message here, so the layout has to stay identical for
    // both. out needs room for RECOVER_STATEMENT_MAX bytes, as its size is not passed. A 5-byte
    // name gives the label, then 32 + 32 + 1 + 5 + 32 = 102 bytes, then the escrow record.
    size_t name_len;
    if (!challenge || !server_key || !password_key || !escrow || !out || !name_len_ok(user_name, &name_len)) return 0;
    uint8_t *p = out;
    memcpy(p, CRYPTO_LABEL_RECOVERY_STMT, CRYPTO_LABEL_RECOVERY_STMT_LEN);
    p += CRYPTO_LABEL_RECOVERY_STMT_LEN;
    memcpy(p, challenge, 32);
    p += 32;
    memcpy(p, server_key, 32);
    p += 32;
    *p++ = (uint8_t)name_len;
    memcpy(p, user_name, name_len);
    p += name_len;
    memcpy(p, password_key, 32);
    p += 32;
    memcpy(p, escrow, ESCROW_RECORD_LEN);
    p += ESCROW_RECORD_LEN;
    return (size_t)(p - out);
}

int recover_statement_sign(const uint8_t account_key[32], const uint8_t challenge[32], const uint8_t server_key[32],
                           const char *user_name, const uint8_t password_key[32],
                           const uint8_t escrow[ESCROW_RECORD_LEN], uint8_t sig_out[64]) {
    if (!account_key || !sig_out) return -3;
    uint8_t msg[RECOVER_STATEMENT_MAX];
    // The remaining pointers and the name are checked inside the builder, whose 0 becomes -3.
    size_t n = recover_statement_build(challenge, server_key, user_name, password_key, escrow, msg);
    if (n == 0) return -3;
    return crypto_ed25519_sign(account_key, msg, n, sig_out) == 0 ? 0 : -1;
}

int recover_statement_verify(const uint8_t identity_pub[32], const uint8_t challenge[32], const uint8_t server_key[32],
                             const char *user_name, const uint8_t password_key[32],
                             const uint8_t escrow[ESCROW_RECORD_LEN], const uint8_t sig[64]) {
    if (!identity_pub || !sig) return -3;
    uint8_t msg[RECOVER_STATEMENT_MAX];
    size_t n = recover_statement_build(challenge, server_key, user_name, password_key, escrow, msg);
    if (n == 0) return -3;
    return crypto_ed25519_verify(identity_pub, msg, n, sig) == 0 ? 0 : -2;
}

int recovery_key_check(const uint8_t recovery_key[32], uint8_t out[3]) {
    if (!recovery_key || !out) return -3;
    // Hashes label and key together and keeps 3 bytes. That is 24 bits, so two different keys
    // share a check value about once in 16777216 and a match is no proof of equality.
    uint8_t in[CRYPTO_LABEL_RECOVERY_CHECK_LEN + 32], digest[64];
    memcpy(in, CRYPTO_LABEL_RECOVERY_CHECK, CRYPTO_LABEL_RECOVERY_CHECK_LEN);
    memcpy(in + CRYPTO_LABEL_RECOVERY_CHECK_LEN, recovery_key, 32);
    int rc = crypto_blake2b512(in, sizeof(in), digest);
    if (rc == 0) memcpy(out, digest, 3);
    crypto_wipe(in, sizeof(in));
    crypto_wipe(digest, sizeof(digest));
    return rc == 0 ? 0 : -1;
}

/* ---- device names ---- */

static int device_name_key(const uint8_t account_key[32], const uint8_t salt[CRYPTO_SALT_LEN], uint8_t out[32]) {
    return q_kdf_hkdf_sha256(account_key, 32, salt, CRYPTO_SALT_LEN, CRYPTO_LABEL_DEVICE_NAME,
                             CRYPTO_LABEL_DEVICE_NAME_LEN, out, 32) == 0
               ? 0
               : -1;
}

// The box is salt, encrypted name, tag. The device id is associated data, so a box copied to
// another device does not open there. The return value is the box length, or 0 on failure, when
// out may already hold a salt.
size_t device_name_seal(const uint8_t account_key[32], const device_id &device, const char *name, size_t name_len,
                        uint8_t *out, size_t out_size) {
    if (!account_key || !name || !out || name_len < 1 || name_len > DEVICE_NAME_TEXT_MAX ||
        out_size < name_len + DEVICE_NAME_BOX_OVERHEAD)
        return 0;
    uint8_t key[32];
    CRYPTO_WIPE_ON_EXIT(key);
    // The order matters: the salt is drawn straight into out, and the key is then derived from it
    // there. A new salt for each box gives a new key, which the constant nonce relies on.
    if (crypto_random_bytes(out, CRYPTO_SALT_LEN) != 0 || device_name_key(account_key, out, key) != 0 ||
        q_aead_chacha20poly1305_encrypt(key, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, device.b, CRYPTO_ID_LEN, name,
                                        name_len, out + CRYPTO_SALT_LEN, out + CRYPTO_SALT_LEN + name_len) != 0)
        return 0;
    return name_len + DEVICE_NAME_BOX_OVERHEAD;
}

int device_name_open(const uint8_t account_key[32], const device_id &device, const uint8_t *box, size_t box_len,
                     char *out, size_t out_size) {
    // out must have room for the longest name and its NUL, however short this one is. A box no
    // longer than the overhead is refused, which rules out an empty name and keeps the subtraction
    // below from wrapping.
    if (!account_key || !box || !out || out_size < DEVICE_NAME_TEXT_MAX + 1 || box_len <= DEVICE_NAME_BOX_OVERHEAD ||
        box_len > DEVICE_NAME_TEXT_MAX + DEVICE_NAME_BOX_OVERHEAD)
        return -3;
    const size_t len = box_len - DEVICE_NAME_BOX_OVERHEAD;
    uint8_t key[32];
    CRYPTO_WIPE_ON_EXIT(key);
    if (device_name_key(account_key, box, key) != 0) return -1;
    if (q_aead_chacha20poly1305_decrypt(key, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, device.b, CRYPTO_ID_LEN,
                                        box + CRYPTO_SALT_LEN, len, box + CRYPTO_SALT_LEN + len, (uint8_t *)out) != 0) {
        // Clears the whole buffer, so no unauthenticated text is left for a caller that ignores
        // the result.
        crypto_wipe(out, out_size);
        return -2;
    }
    // len is at most DEVICE_NAME_TEXT_MAX, so the NUL fits in the size demanded above.
    out[len] = 0;
    return 0;
}
