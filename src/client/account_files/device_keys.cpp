/*
 * Creates, seals, loads and checks the key file with a device's long-term secrets, and pins a
 * server's key on first contact. devkeys_create locks the record, fills it through
 * devkeys_generate and passes it to devkeys_create_file; write_keyfile then serialises it, has it
 * encrypted under the passphrase and stores it with a checksum file beside it. devkeys_load reads
 * the same layout back. The secrets stay in the caller's device_keys, to be ended with
 * devkeys_wipe, or with devkeys_free when the record came from devkeys_new. The scrypt cost is the
 * one setting the calls share.
 */
#include "device_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "account_keys.h"
#include "bytes.h"
#include "q_ecc.h"
#include "store_fs.h"

namespace {

const uint8_t HKS_MAGIC[4] = {'H', 'K', 'S', '1'};
// Used by write_keyfile; keyfile_read is given no cost, so a change matters to later writes alone.
// scrypt needs about 128 * N * r bytes, here 128 * 32768 * 8 = 32 MiB for each key file written.
crypto_scrypt_params g_cost = {32768, 8, 1};

void wipe_secrets(device_keys *dk) {
    crypto_wipe(dk->identity_seed, sizeof(dk->identity_seed));
    crypto_wipe(dk->dh_priv, sizeof(dk->dh_priv));
    crypto_wipe(dk->sign_seed, sizeof(dk->sign_seed));
    crypto_wipe(dk->recovery_key, sizeof(dk->recovery_key));
    dk->has_recovery_key = 0;
    q_ecc_cache_clear(); /* this thread's decoded copies of the private keys */
}

/* "<path><suffix>" into out; -1 when it needs 1024 bytes or more. */
int suffixed(const char *path, const char *suffix, char out[1024]) {
    int n = snprintf(out, 1024, "%s%s", path, suffix);
    return n < 0 || n >= 1024 ? -1 : 0;
}

/* The key file's checksum beside it ("<path>.sum"): the BLAKE2b-512 of the
 * file's bytes, or two of them while a new file replaces an old one. It
 * tells a damaged file from a wrong password, which the file alone cannot
 * (both only fail to open). */
constexpr size_t SUM_LEN = CRYPTO_HASH_LEN;

int sum_path(const char *path, char out[1024]) { return suffixed(path, DEVKEYS_SUM_SUFFIX, out); }

/* The digests the sum file lists (0 to 2) into out; -1 when it does not read. */
int read_sums(const char *path, uint8_t out[2][SUM_LEN]) {
    char sp[1024];
    uint8_t buf[2 * SUM_LEN + 1];
    if (sum_path(path, sp) != 0) return -1;
    ssize_t n = store_read_small(sp, buf, sizeof(buf));
    // 64 bytes give 1 and 128 give 2; an empty, cut or longer file counts as unreadable, not as a
    // partial list.
    if (n != (ssize_t)SUM_LEN && n != (ssize_t)(2 * SUM_LEN)) return -1;
    memcpy(out, buf, (size_t)n);
    return (int)((size_t)n / SUM_LEN);
}

int write_sums(const char *path, const uint8_t *first, const uint8_t *second) {
    char sp[1024];
    uint8_t buf[2 * SUM_LEN];
    if (sum_path(path, sp) != 0) return -1;
    memcpy(buf, first, SUM_LEN);
    if (second) memcpy(buf + SUM_LEN, second, SUM_LEN);
    return store_write_replace(sp, buf, second ? 2 * SUM_LEN : SUM_LEN);
}

// create chooses between a path that must still be free and a file to replace. rc carries the
// first failure: later steps run only while it is 0, and without an early return both wipes are
// reached on every path.
int write_keyfile(const char *path, const char *passphrase, const device_keys *dk, int create) {
    uint8_t plain[DEVKEYS_PLAINTEXT_V2];
    devkeys_serialize(dk, plain);
    uint8_t file[KEYFILE_HEADER_LEN + DEVKEYS_PLAINTEXT_V2 + 16];
    size_t n = 0;
    int rc = strnlen(path, KEYFILE_PATH_MAX + 1) > KEYFILE_PATH_MAX
                 ? -3
                 : keyfile_encode(passphrase, plain, sizeof(plain), &g_cost, file, sizeof(file), &n);
    crypto_wipe(plain, sizeof(plain));
    uint8_t fresh[SUM_LEN], held[2][SUM_LEN];
    if (rc == 0 && crypto_blake2b512(file, n, fresh) != 0) rc = -1;
    /* Both sums before the new file goes in, the new one alone after: a
     * stop at any point leaves the file there matching a listed sum. */
    if (rc == 0 && !create) {
        const int had = read_sums(path, held);
        if (write_sums(path, fresh, had > 0 ? held[0] : NULL) != 0) rc = -1;
    }
    if (rc == 0) {
        if (create) {
            int c = store_create_new(path, file, n, 0600);
            rc = c == 0 ? 0 : c == 1 ? -3 : -1;
        } else {
            rc = store_write_replace(path, file, n);
        }
    }
    if (rc == 0 && write_sums(path, fresh, NULL) != 0) rc = -1;
    crypto_wipe(file, sizeof(file));
    return rc;
}

}  // namespace

int devkeys_set_scrypt_cost(const crypto_scrypt_params *params) {
    if (!params || !scrypt_params_acceptable(params->N, params->r, params->p)) return -3;
    g_cost = *params;
    return 0;
}

device_keys *devkeys_new(void) { return (device_keys *)crypto_secure_alloc(sizeof(device_keys)); }

void devkeys_free(device_keys *dk) {
    if (!dk) return;
    wipe_secrets(dk);
    crypto_secure_free(dk);
}

// With a seed the identity is derived from it, so the same seed gives the same identity_pub on
// another device; without one a new identity is made. The two device pairs are new either way.
int devkeys_generate(const uint8_t *identity_seed, device_keys *dk) {
    if (!dk) return -3;
    dk->has_recovery_key = 0;
    memset(dk->recovery_key, 0, sizeof(dk->recovery_key));
    int ok;
    if (identity_seed) {
        memcpy(dk->identity_seed, identity_seed, 32);
        ok = crypto_ed25519_public(dk->identity_seed, dk->identity_pub) == 0;
    } else {
        ok = crypto_ed25519_keypair(dk->identity_seed, dk->identity_pub) == 0;
    }
    // The signature comes last because it covers dh_pub and sign_pub; && stops at the first
    // failure, so keys that were not made are not signed.
    ok = ok && crypto_x25519_keypair(dk->dh_priv, dk->dh_pub) == 0 &&
         crypto_ed25519_keypair(dk->sign_seed, dk->sign_pub) == 0 &&
         device_keys_sign(dk->identity_seed, dk->dh_pub, dk->sign_pub, dk->identity_sig) == 0;
    // Part of the record may hold real secrets by now. The memory is unlocked here too, so
    // devkeys_create can simply return.
    if (!ok) {
        wipe_secrets(dk);
        crypto_unlock_memory(dk, sizeof(*dk));
        return -1;
    }
    return 0;
}

void devkeys_wipe(device_keys *dk) {
    if (!dk) return;
    wipe_secrets(dk);
    crypto_unlock_memory(dk, sizeof(*dk));
}

// Asks whether the file opens for reading: one without read permission gives 0, although
// devkeys_create_file would still refuse its path. O_NONBLOCK keeps a FIFO at the path from
// blocking the open.
int keyfile_exists(const char *path) {
    if (!path) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

// The layout adds up as 4 magic + 4 version + 6 * 32 keys + 64 signature = 264, all that version 1
// has, then 1 flag + 32 recovery key = 297. out holds private keys in the clear; write_keyfile
// wipes its copy.
void devkeys_serialize(const device_keys *dk, uint8_t out[DEVKEYS_PLAINTEXT_V2]) {
    if (!dk || !out) return;
    static const uint8_t zeros[32] = {0};
    byte_writer w = byte_writer_over(out, DEVKEYS_PLAINTEXT_V2);
    w.put(HKS_MAGIC, 4);
    w.put("\x02\0\0\0", 4); /* version 2, little-endian */
    w.put(dk->identity_seed, 32);
    w.put(dk->identity_pub, 32);
    w.put(dk->dh_priv, 32);
    w.put(dk->dh_pub, 32);
    w.put(dk->sign_seed, 32);
    w.put(dk->sign_pub, 32);
    w.put(dk->identity_sig, 64);
    w.u8(dk->has_recovery_key ? 1 : 0);
    w.put(dk->has_recovery_key ? dk->recovery_key : zeros, 32);
}

int devkeys_create_file(const char *path, const char *passphrase, const device_keys *dk) {
    if (!path || !passphrase || !dk) return -3;
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as present. write_keyfile creates
    // exclusively as well, for a file that appears after this check.
    if (lstat(path, &st) == 0 || errno != ENOENT) return -3; /* there, or cannot tell: never replace */
    return write_keyfile(path, passphrase, dk, 1);
}

int devkeys_rewrite_file(const char *path, const char *passphrase, const device_keys *dk) {
    if (!path || !passphrase || !dk || !passphrase[0]) return -3;
    return write_keyfile(path, passphrase, dk, 0);
}

int devkeys_create(const char *path, const char *passphrase, device_keys *dk) {
    if (!path || !passphrase || !dk) return -3;
    struct stat st;
    if (lstat(path, &st) == 0 || errno != ENOENT) return -3;
    // Locked before the first secret goes in, and after the path check, so a refusal leaves dk
    // untouched.
    crypto_lock_memory(dk, sizeof(*dk));
    int rc = devkeys_generate(NULL, dk); /* unlocks and wipes itself on failure */
    if (rc != 0) return rc;
    rc = devkeys_create_file(path, passphrase, dk);
    if (rc != 0) devkeys_wipe(dk);
    return rc;
}

int devkeys_load(const char *path, const char *passphrase, device_keys *dk) {
    if (!path || !passphrase || !dk) return -3;
    crypto_lock_memory(dk, sizeof(*dk));
    uint8_t plain[DEVKEYS_PLAINTEXT_V2];
    size_t len = 0;
    int rc = keyfile_read(path, passphrase, plain, sizeof(plain), &len);
    if (rc == 0) {
        // The low byte of the little-endian version, read only when at least 264 bytes came out.
        // Version and length must agree: a version 2 plaintext of 264 bytes is refused.
        int v = len >= DEVKEYS_PLAINTEXT_V1 ? plain[4] : 0;
        if (len < DEVKEYS_PLAINTEXT_V1 || memcmp(plain, HKS_MAGIC, 4) != 0 ||
            !((v == 1 && len == DEVKEYS_PLAINTEXT_V1) || (v == 2 && len == DEVKEYS_PLAINTEXT_V2))) {
            rc = -3;
        } else {
            /* The length was checked for the version: every take succeeds. */
            byte_reader r = byte_reader_over(plain + 8, len - 8);
            uint8_t has_recovery = 0;
            r.take(dk->identity_seed, 32);
            r.take(dk->identity_pub, 32);
            r.take(dk->dh_priv, 32);
            r.take(dk->dh_pub, 32);
            r.take(dk->sign_seed, 32);
            r.take(dk->sign_pub, 32);
            r.take(dk->identity_sig, 64);
            dk->has_recovery_key = 0;
            memset(dk->recovery_key, 0, 32);
            // Version 1 ends before the flag and loads without a recovery key; in version 2 only a
            // flag of exactly 1 makes the 32 bytes count.
            if (v == 2 && r.u8(&has_recovery) && has_recovery == 1 && r.take(dk->recovery_key, 32))
                dk->has_recovery_key = 1;
        }
    }
    crypto_wipe(plain, sizeof(plain));
    return rc;
}

int devkeys_write_pub(const char *keyfile_path, const device_keys *dk) {
    if (!keyfile_path || !dk) return -1;
    // With room for 1023 characters, the longest key file path accepted is 1023 - 4 - 4 = 1015.
    char pub[1024], tmp[1024];
    /* The ".pub" name and its ".tmp" companion must both fit. */
    if (suffixed(keyfile_path, ".pub", pub) != 0 || suffixed(pub, ".tmp", tmp) != 0) return -1;
    uint8_t bytes[64];
    memcpy(bytes, dk->dh_pub, 32);
    memcpy(bytes + 32, dk->sign_pub, 32);
    /* Every sign-in states the keys again, and they rarely change: a file
     * that already holds them is left alone, sparing a start its syncs. */
    uint8_t held[sizeof(bytes) + 1];
    if (store_read_small(pub, held, sizeof(held)) == (ssize_t)sizeof(bytes) && memcmp(held, bytes, sizeof(bytes)) == 0)
        return 0;
    return store_write_replace(pub, bytes, sizeof(bytes));
}

int devkeys_read_pub(const char *keyfile_path, uint8_t dh_pub[32], uint8_t sign_pub[32]) {
    if (!keyfile_path || !dh_pub || !sign_pub) return -1;
    char pub[1024];
    if (suffixed(keyfile_path, ".pub", pub) != 0) return -1;
    uint8_t bytes[65];
    if (store_read_small(pub, bytes, sizeof(bytes)) != 64) return -1;
    memcpy(dh_pub, bytes, 32);
    memcpy(sign_pub, bytes + 32, 32);
    return 0;
}

// Hashes the file as it lies on disk, so no passphrase is needed. also_sums is a key file path
// too; read_sums adds the suffix.
int devkeys_file_intact(const char *path, const char *also_sums) {
    uint8_t file[KEYFILE_HEADER_LEN + KEYFILE_MAX_PLAINTEXT + 17], got[SUM_LEN];
    if (!path) return -1;
    ssize_t n = store_read_small(path, file, sizeof(file));
    if (n < 0 || crypto_blake2b512(file, (size_t)n, got) != 0) return -1;
    int listed = 0;
    for (const char *p : {path, also_sums}) {
        uint8_t sums[2][SUM_LEN];
        // -1 skips the loop and leaves listed alone. A list without a match ends in 0, no list at
        // all in -1; of two digests either one is enough.
        const int k = p ? read_sums(p, sums) : -1;
        for (int i = 0; i < k; i++) {
            listed = 1;
            if (crypto_equal(sums[i], got, SUM_LEN)) return 1;
        }
    }
    return listed ? 0 : -1;
}

int devkeys_note_sum(const char *path) {
    uint8_t sums[2][SUM_LEN], file[KEYFILE_HEADER_LEN + KEYFILE_MAX_PLAINTEXT + 17], got[SUM_LEN];
    if (!path) return -1;
    // An existing list is kept without comparing, so a damaged file does not get its own digest
    // recorded over the good one. With no list, whatever lies there is recorded, hence the need to
    // open it first.
    if (read_sums(path, sums) > 0) return 0;
    ssize_t n = store_read_small(path, file, sizeof(file));
    if (n < 0 || crypto_blake2b512(file, (size_t)n, got) != 0) return -1;
    return write_sums(path, got, NULL);
}

int server_pin_store(const char *pin_path, const uint8_t key[32]) {
    if (!pin_path || !key) return -1;
    return store_write_replace(pin_path, key, 32);
}

int server_pin_check(const char *pin_path, const uint8_t key[32]) {
    if (!pin_path || !key) return PIN_ERROR;
    // The second pass is for a pin that appears between lstat and the create: store_create_new
    // gives 1, and the next pass compares with that pin. Losing the same race twice ends in
    // PIN_ERROR.
    for (int attempt = 0; attempt < 2; attempt++) {
        uint8_t pinned[32];
        struct stat st;
        if (lstat(pin_path, &st) != 0) {
            if (errno != ENOENT) return PIN_ERROR; /* cannot tell: never pin again */
            int c = store_create_new(pin_path, key, 32, 0600);
            if (c == 0) return PIN_NEW;
            if (c < 0) return PIN_ERROR;
            continue; /* pinned meanwhile: compare with it */
        }
        /* There: it must read, or it is an error (never a reason to pin again). */
        uint8_t held[sizeof(pinned) + 1];
        const ssize_t got = store_read_small(pin_path, held, sizeof(held));
        if (got < 0) return PIN_ERROR;
        if (got != (ssize_t)sizeof(pinned)) return PIN_DAMAGED;
        memcpy(pinned, held, sizeof(pinned));
        return crypto_equal(pinned, key, 32) ? PIN_SAME : PIN_CHANGED;
    }
    return PIN_ERROR;
}
