/* Protection of the account key (the 32-byte Ed25519 identity seed): the
 * password key presented to the server, the "KSE1" escrow record (the account key wrapped under
 * the password or the recovery key, bound to the user name and the identity
 * public key), the signed recovery statement and the recovery-key check
 * value. Results: 0; -1 internal failure; -2 wrong secret or damaged;
 * -3 bad argument or malformed input. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "crypto_core.h"
#include "ids.h"
#include "key_file.h"

#define ESCROW_SALT_LEN 16
/* An escrow record: "KSE1", version, kdf, N, r, p (BE32 each), salt; then
 * the sealed 32-byte account key and its 16-byte tag. */
#define ESCROW_HEADER_LEN 34
#define ESCROW_RECORD_LEN 82
#define ESCROW_KDF_PASSWORD 1
#define ESCROW_KDF_RECOVERY 2
#define RECOVER_STATEMENT_MAX 230
#define USER_NAME_MAX 32

typedef struct escrow_params {
    uint32_t kdf;
    uint32_t N, r, p;
    uint8_t salt[ESCROW_SALT_LEN];
} escrow_params;

/* 1 when N is a power of two from 2^14 to 2^20, r 1..16, p 1..4 and
 * 128 * N * r at most 256 MiB: the costs a file or a record may ask for. */
int scrypt_params_acceptable(uint64_t N, uint64_t r, uint64_t p);

/* scrypt(password, BLAKE2b-512(user name), N 32768, r 8, p 1), 32 bytes.
 * The password escrow records escrow_seal_password makes take the same cost. */
[[nodiscard]] int crypto_password_key(const char *password, const char *user_name, uint8_t out[32]);

/* Builds with the test hooks only: the scrypt cost of the password keys and
 * password escrow records made from now on (tests lower it; every account a
 * test makes and signs in to must use the same one); 0, or -3 when params is
 * NULL or not acceptable. Elsewhere it is refused (-3) and the cost stays
 * N 32768, r 8, p 1. Not for use while other threads derive keys. */
int crypto_set_password_cost(const crypto_scrypt_params *params);

[[nodiscard]] int escrow_parse_header(const uint8_t *record, size_t len, escrow_params *out);
[[nodiscard]] int escrow_password_key(const char *password, const uint8_t salt[ESCROW_SALT_LEN],
                                      const escrow_params *params, uint8_t out[32]);
[[nodiscard]] int escrow_recovery_key(const uint8_t recovery_key[32], const uint8_t salt[ESCROW_SALT_LEN],
                                      uint8_t out[32]);
int escrow_build(const escrow_params *params, const uint8_t key[32], const char *user_name,
                 const uint8_t identity_pub[32], const uint8_t account_key[32], uint8_t out[ESCROW_RECORD_LEN]);
int escrow_seal_password(const char *password, const char *user_name, const uint8_t account_key[32],
                         uint8_t out[ESCROW_RECORD_LEN]);
int escrow_seal_recovery_key(const uint8_t recovery_key[32], const char *user_name, const uint8_t account_key[32],
                             uint8_t out[ESCROW_RECORD_LEN]);
[[nodiscard]] int escrow_open_password(const char *password, const char *user_name, const uint8_t identity_pub[32],
                                       const uint8_t *record, size_t len, uint8_t account_key_out[32]);
[[nodiscard]] int escrow_open_recovery_key(const uint8_t recovery_key[32], const char *user_name,
                                           const uint8_t identity_pub[32], const uint8_t *record, size_t len,
                                           uint8_t account_key_out[32]);
[[nodiscard]] int escrow_open_with_key(const uint8_t key[32], const char *user_name, const uint8_t identity_pub[32],
                                       const uint8_t record[ESCROW_RECORD_LEN], uint8_t account_key_out[32]);

/* The statement into out (at least 230 bytes); its length, 0 when the user
 * name is not 1..32 bytes or an argument is missing. */
size_t recover_statement_build(const uint8_t challenge[32], const uint8_t server_key[32], const char *user_name,
                               const uint8_t password_key[32], const uint8_t escrow[ESCROW_RECORD_LEN], uint8_t *out);
int recover_statement_sign(const uint8_t account_key[32], const uint8_t challenge[32], const uint8_t server_key[32],
                           const char *user_name, const uint8_t password_key[32],
                           const uint8_t escrow[ESCROW_RECORD_LEN], uint8_t sig_out[64]);
[[nodiscard]] int recover_statement_verify(const uint8_t identity_pub[32], const uint8_t challenge[32],
                                           const uint8_t server_key[32], const char *user_name,
                                           const uint8_t password_key[32], const uint8_t escrow[ESCROW_RECORD_LEN],
                                           const uint8_t sig[64]);

int recovery_key_check(const uint8_t recovery_key[32], uint8_t out[3]);

/* A device's name as the server keeps it for the account's own devices:
 * salt (16) || the name under ChaCha20-Poly1305 || tag (16), with the key
 * HKDF-SHA256(account key, salt, device-name label) and the device's id as
 * associated data, so that only the account's devices read it and the
 * server can neither change it nor move it to another device. */
#define DEVICE_NAME_BOX_OVERHEAD 32
#define DEVICE_NAME_TEXT_MAX 63
/* Seals name (1 to DEVICE_NAME_TEXT_MAX bytes) into out (room for
 * name_len + DEVICE_NAME_BOX_OVERHEAD); its length, or 0 for a missing
 * argument, a length out of range, too little room or a failed primitive. */
size_t device_name_seal(const uint8_t account_key[32], const device_id &device, const char *name, size_t name_len,
                        uint8_t *out, size_t out_size);
/* Opens a box of device_name_seal into out (at least DEVICE_NAME_TEXT_MAX
 * + 1 bytes), NUL-terminated as it came (the caller filters it for
 * display): 0; -2 when it was not sealed for this account and device or was
 * changed; -3 for a missing argument or a box of a length no name has. */
[[nodiscard]] int device_name_open(const uint8_t account_key[32], const device_id &device, const uint8_t *box,
                                   size_t box_len, char *out, size_t out_size);
