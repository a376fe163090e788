/* The passphrase-protected "VQK1" key file: a 50-byte header (magic,
 * version, KDF, scrypt costs, salt, nonce, plaintext length) authenticating
 * a ChaCha20-Poly1305 ciphertext of 1..4096 bytes under a key scrypt derives
 * from the passphrase. The costs a file asks for are bounded before scrypt
 * runs. Results: 0; -1 internal or I/O failure; -2 wrong passphrase or
 * damaged; -3 bad argument or malformed input. No argument may be NULL. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "crypto_core.h"

#define KEYFILE_HEADER_LEN 50
#define KEYFILE_MAX_PLAINTEXT 4096
#define KEYFILE_PATH_MAX 1018 /* the path + ".tmp" fits in 1024 bytes */

/* "VQK1": passphrase-protected plaintext of 1..4096 bytes, replaced atomically. */
int keyfile_write(const char *path, const char *passphrase, const uint8_t *plaintext, size_t len,
                  const crypto_scrypt_params *params);
/* The file bytes (66 + len) into out (at least 66 + len); 0 / -3 / -1. */
int keyfile_encode(const char *passphrase, const uint8_t *plaintext, size_t len, const crypto_scrypt_params *params,
                   uint8_t *out, size_t out_size, size_t *out_len);
/* 0 with *out_len the stored length; -3 not such a file, cut short,
 * costs out of bounds or out too small; -2 wrong passphrase or damaged (out
 * wiped); -1 the file cannot be opened or read. */
[[nodiscard]] int keyfile_read(const char *path, const char *passphrase, uint8_t *out, size_t out_size,
                               size_t *out_len);
