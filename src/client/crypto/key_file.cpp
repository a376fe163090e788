/*
 * Seals a small secret into a passphrase-protected file and reads it back. Encoding lays out the
 * header, derives a key from the passphrase with the salt and costs in that header, and encrypts
 * with the whole header as associated data. Reading takes the same values from the file, so they
 * must pass the checks before the derivation runs. Keys and file buffers on the stack are wiped
 * once they have been used.
 */
#include "key_file.h"

#include <string.h>

#include "account_keys.h"
#include "bytes.h"
#include "q_digest.h"
#include "store_fs.h"

namespace {

const uint8_t KEYFILE_MAGIC[4] = {'V', 'Q', 'K', '1'};

// Writer and reader share this one test, so a file is not written with costs that the reader would
// refuse.
int params_ok(const crypto_scrypt_params *p) { return p && scrypt_params_acceptable(p->N, p->r, p->p); }

int random_bytes(void *buf, size_t len) { return crypto_random_bytes(buf, len) == 0 ? 0 : -1; }

}  // namespace

int keyfile_encode(const char *passphrase, const uint8_t *plaintext, size_t len, const crypto_scrypt_params *params,
                   uint8_t *out, size_t out_size, size_t *out_len) {
    if (!passphrase || !plaintext || !params || !out || !out_len) return -3;
    // The length is bounded before it enters the sum, so the sum cannot overflow.
    if (len == 0 || len > KEYFILE_MAX_PLAINTEXT || out_size < KEYFILE_HEADER_LEN + len + 16) return -3;
    if (!params_ok(params)) return -3; /* a file no reader would accept */
    // Offsets: magic 0, version 4, KDF 5, costs 6, 10 and 14, salt 18, nonce 34, length 46, which
    // ends the header at 50. The reader uses the same numbers.
    uint8_t *h = out;
    memcpy(h, KEYFILE_MAGIC, 4);
    h[4] = 1;
    h[5] = 1;
    be_put32(h + 6, (uint32_t)params->N);
    be_put32(h + 10, params->r);
    be_put32(h + 14, params->p);
    if (random_bytes(h + 18, 16) != 0 || random_bytes(h + 34, 12) != 0) return -1;
    // The length must be in place before the encryption below, which authenticates all 50 header
    // bytes.
    be_put32(h + 46, (uint32_t)len);
    uint8_t key[32];
    int rc = -1;
    if (crypto_scrypt(passphrase, strlen(passphrase), h + 18, 16, params, key, sizeof(key)) == 0 &&
        q_aead_chacha20poly1305_encrypt(key, h + 34, 12, h, KEYFILE_HEADER_LEN, plaintext, len,
                                        out + KEYFILE_HEADER_LEN, out + KEYFILE_HEADER_LEN + len) == 0) {
        *out_len = KEYFILE_HEADER_LEN + len + 16;
        rc = 0;
    }
    crypto_wipe(key, sizeof(key));
    return rc;
}

int keyfile_write(const char *path, const char *passphrase, const uint8_t *plaintext, size_t len,
                  const crypto_scrypt_params *params) {
    if (!path || strnlen(path, KEYFILE_PATH_MAX + 1) > KEYFILE_PATH_MAX) return -3;
    // Room for the largest file: 50 + 4096 + 16 = 4162 bytes.
    uint8_t buf[KEYFILE_HEADER_LEN + KEYFILE_MAX_PLAINTEXT + 16];
    size_t n = 0;
    int rc = keyfile_encode(passphrase, plaintext, len, params, buf, sizeof(buf), &n);
    if (rc == 0) rc = store_write_replace(path, buf, n);
    crypto_wipe(buf, sizeof(buf));
    return rc;
}

int keyfile_read(const char *path, const char *passphrase, uint8_t *out, size_t out_size, size_t *out_len) {
    if (!path || !passphrase || !out || !out_len) return -3;
    *out_len = 0;
    uint8_t buf[KEYFILE_HEADER_LEN + KEYFILE_MAX_PLAINTEXT + 16];
    ssize_t got = store_read_small(path, buf, sizeof(buf));
    if (got < 0) return -1;
    /* A file that read but is too short for its header is damaged. */
    if (got < (ssize_t)KEYFILE_HEADER_LEN) return -3;
    size_t have = (size_t)got;
    const uint8_t *h = buf;
    uint32_t len = be_get32(h + 46);
    if (memcmp(h, KEYFILE_MAGIC, 4) != 0 || h[4] != 1 || h[5] != 1 || len < 1 || len > KEYFILE_MAX_PLAINTEXT ||
        out_size < len)
        return -3;
    /* Costs come from the file: bound them before scrypt runs. */
    crypto_scrypt_params params = {be_get32(h + 6), be_get32(h + 10), be_get32(h + 14)};
    if (!params_ok(&params)) return -3;
    // The length field is only a claim until this test: a file stating 32 bytes must hold at least
    // 98, or the decryption would read past what was loaded.
    if (have < KEYFILE_HEADER_LEN + (size_t)len + 16) return -3; /* cut short: damaged */
    uint8_t key[32];
    // Stays -1 if scrypt itself fails, which keeps an internal failure apart from the -2 of a
    // wrong passphrase.
    int rc = -1;
    if (crypto_scrypt(passphrase, strlen(passphrase), h + 18, 16, &params, key, sizeof(key)) == 0) {
        if (q_aead_chacha20poly1305_decrypt(key, h + 34, 12, h, KEYFILE_HEADER_LEN, buf + KEYFILE_HEADER_LEN, len,
                                            buf + KEYFILE_HEADER_LEN + len, out) == 0) {
            *out_len = len;
            rc = 0;
        } else {
            // The tag did not match, so whatever the decryption may have put in out is cleared.
            crypto_wipe(out, len);
            rc = -2;
        }
    }
    crypto_wipe(key, sizeof(key));
    crypto_wipe(buf, sizeof(buf));
    return rc;
}
