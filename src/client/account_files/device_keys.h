/* The device's long-term keys: the account identity (Ed25519 seed and
 * public key), the device's X25519 and Ed25519 signing pairs, the identity's
 * signature over the two device public keys and, on the device that created
 * the account, the recovery key. Kept in a passphrase-protected key file
 * ("VQK1" around an "HKS1" plaintext), with the two public keys beside it in
 * "<path>.pub"; and the server identity key pinned on first use. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto_core.h"

#define DEVKEYS_PLAINTEXT_V2 297
#define DEVKEYS_PLAINTEXT_V1 264

typedef struct device_keys {
    uint8_t identity_seed[32];
    uint8_t identity_pub[32];
    uint8_t dh_priv[32];
    uint8_t dh_pub[32];
    uint8_t sign_seed[32];
    uint8_t sign_pub[32];
    uint8_t identity_sig[64];
    uint8_t has_recovery_key;
    uint8_t recovery_key[32];
} device_keys;

/* A zeroed record in the crypto core's locked area; devkeys_free wipes and releases it. */
device_keys *devkeys_new(void);
void devkeys_free(device_keys *dk);

int devkeys_generate(const uint8_t *identity_seed, device_keys *dk);
/* Wipes the secrets (seed, private keys, recovery key), then unlocks. */
void devkeys_wipe(device_keys *dk);
int keyfile_exists(const char *path);
void devkeys_serialize(const device_keys *dk, uint8_t out[DEVKEYS_PLAINTEXT_V2]);
/* Never replaces an existing file, also not one that cannot be read: -3. */
int devkeys_create_file(const char *path, const char *passphrase, const device_keys *dk);
int devkeys_rewrite_file(const char *path, const char *passphrase, const device_keys *dk);
int devkeys_create(const char *path, const char *passphrase, device_keys *dk);
/* 0; -2 wrong passphrase; -3 missing argument, not a key file, a file cut
 * short (damaged) or a wrong plaintext; -1 unreadable file. */
[[nodiscard]] int devkeys_load(const char *path, const char *passphrase, device_keys *dk);
int devkeys_write_pub(const char *keyfile_path, const device_keys *dk);
[[nodiscard]] int devkeys_read_pub(const char *keyfile_path, uint8_t dh_pub[32], uint8_t sign_pub[32]);

/* The key file's checksum file: "<key file>" DEVKEYS_SUM_SUFFIX, written
 * with every key file this module writes. */
#define DEVKEYS_SUM_SUFFIX ".sum"
/* Whether the key file at path is the one last written there, by its
 * checksum file (or that of also_sums, the path a pending file was written
 * under before it moved in; NULL: none): 1 it matches, 0 it matches no
 * checksum listed (damaged), -1 no checksum to tell by (an older file) or
 * the file does not read. path NULL: -1. */
[[nodiscard]] int devkeys_file_intact(const char *path, const char *also_sums);
/* Writes the checksum file of a key file that has none (one written before
 * checksums were kept), after it opened: 0 (also when one exists), -1. */
int devkeys_note_sum(const char *path);

/* Replaces the pin file with the key; 0 / -1. */
int server_pin_store(const char *pin_path, const uint8_t key[32]);
/* Results of server_pin_check. */
enum {
    PIN_NEW = 0,      /* no pin existed and the key is now pinned */
    PIN_SAME = 1,     /* the same key is pinned */
    PIN_CHANGED = 2,  /* another key is pinned (kept) */
    PIN_ERROR = -1,   /* error, also a pin file that exists but cannot be read, or a NULL argument */
    PIN_DAMAGED = -2, /* the pin file reads but holds no 32-byte key (cut short, emptied, grown) */
};
/* One of PIN_*. */
[[nodiscard]] int server_pin_check(const char *pin_path, const uint8_t key[32]);

/* The scrypt cost of key files written from now on (N 32768, r 8, p 1
 * unless changed); only costs a reader accepts are taken. For tests. */
int devkeys_set_scrypt_cost(const crypto_scrypt_params *params);
