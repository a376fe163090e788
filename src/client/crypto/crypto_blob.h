/* Encrypted blobs (attachments, avatars, voice, previews, backups): the
 * plaintext is cut into 64 KiB chunks, each sealed with ChaCha20-Poly1305
 * under its own key (HKDF of blob key, salt and chunk index) and bound to
 * the blob id, its index and a final-chunk flag, so chunks cannot be
 * dropped, reordered or cut off unnoticed. Backups use the same chunks under
 * a key derived from a backup secret, with a plain "KSBI" item header inside
 * and a "KSB1" marker record beside them.
 *
 * Results: 0 success; -1 internal failure; -2 authentication failed (the
 * plaintext output is wiped); -3 bad argument or size. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "content_records.h"
#include "ids.h"

#define BLOB_CHUNK_SIZE 65536u
#define BLOB_TAG_SIZE 16u
#define BACKUP_SALT_SIZE 16u /* a backup's salt, which is its id too */
#define BLOB_SEALED_CHUNK_SIZE (BLOB_CHUNK_SIZE + BLOB_TAG_SIZE)
#define BLOB_MAX_PLAIN 268435456u  /* 256 MiB */
#define BLOB_MAX_SEALED 268500992u /* 256 MiB + 16 x 4096 */
#define BLOB_CHUNK_AAD_SIZE 21
#define BACKUP_MAX_PLAIN 67108864u /* 64 MiB */
#define BACKUP_MARKER_SIZE 21
#define BACKUP_ITEM_HEADER_SIZE 89
#define BACKUP_ITEM_MAX_DATA 67108775u

typedef struct backup_item {
    ::user_id user_id;        /* the account's user id */
    uint8_t identity_key[32]; /* the account's identity public key */
    ::device_id device_id;    /* the device that made the backup */
    uint64_t created_ms;      /* milliseconds since 1970 */
    uint32_t flag;            /* export flag, 0 or 1 */
} backup_item;

/* Fresh random blob key, salt and id for one content. A key and salt must
 * never seal a second content: the chunk keys are used with the zero nonce.
 * 0; -3 for a NULL argument; -1 when the random source fails (the key is
 * then wiped). */
int blob_key_new(uint8_t key[32], uint8_t salt[BLOB_SALT_SIZE], blob_id *id);
/* Fresh random backup salt (it is the backup's id too): one per backup. */
int backup_salt_new(uint8_t salt[BACKUP_SALT_SIZE]);

size_t blob_chunk_count(size_t length);
/* Exact output size of blob_encrypt; 0 above the 256 MiB limit. */
size_t blob_sealed_size(size_t length);
/* 1 when a size and chunk count received from a peer fit the limits and
 * each other, so the caller may allocate for them; else 0. */
int blob_sizes_valid(uint64_t plain_size, uint64_t chunk_count);

int crypto_blob_chunk_key(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE], uint32_t index, uint8_t out[32]);
int blob_chunk_encrypt(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE], const uint8_t blob_id[16],
                       uint32_t index, int final, const uint8_t *plaintext, size_t length, uint8_t *ciphertext,
                       uint8_t tag[BLOB_TAG_SIZE]);
[[nodiscard]] int blob_chunk_decrypt(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE],
                                     const uint8_t blob_id[16], uint32_t index, int final, const uint8_t *ciphertext,
                                     size_t length, const uint8_t tag[BLOB_TAG_SIZE], uint8_t *plaintext);

int blob_encrypt(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE], const uint8_t blob_id[16],
                 const uint8_t *plaintext, size_t length, uint8_t *out, size_t out_size, size_t *out_length,
                 uint32_t *chunk_count, uint8_t digest[64]);
[[nodiscard]] int blob_decrypt(const uint8_t key[32], const uint8_t salt[BLOB_SALT_SIZE], const uint8_t blob_id[16],
                               const uint8_t *sealed, size_t sealed_length, uint32_t expected_count,
                               const uint8_t expected_digest[64], uint8_t *out, size_t out_size, size_t *out_length);

[[nodiscard]] int backup_key_derive(const uint8_t secret[32], const uint8_t salt[BACKUP_SALT_SIZE], uint8_t out[32]);
int backup_encrypt(const uint8_t secret[32], const uint8_t salt[BACKUP_SALT_SIZE], const uint8_t *plaintext,
                   size_t length, uint8_t *out, size_t out_size, size_t *out_length);
[[nodiscard]] int backup_decrypt(const uint8_t secret[32], const uint8_t salt[BACKUP_SALT_SIZE], const uint8_t *sealed,
                                 size_t sealed_length, uint8_t *out, size_t out_size, size_t *out_length);

/* "KSB1" || 1 || salt. 0; -1 for a missing argument. */
int backup_marker_encode(const uint8_t salt[BACKUP_SALT_SIZE], uint8_t out[BACKUP_MARKER_SIZE]);
[[nodiscard]] int backup_marker_decode(const uint8_t *record, size_t length, uint8_t salt[BACKUP_SALT_SIZE]);
/* 0; -1 for anything that is not exactly the format. */
int backup_item_encode(const backup_item *item, const uint8_t *data, size_t data_length, uint8_t *out, size_t out_size,
                       size_t *out_length);
/* The data is not copied: it lies at record + *data_position. */
[[nodiscard]] int backup_item_decode(const uint8_t *record, size_t length, backup_item *item, size_t *data_position,
                                     size_t *data_length);
