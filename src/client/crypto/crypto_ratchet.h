/* X3DH key agreement and the double ratchet between two devices.
 *
 * Message: header (40: sender's ratchet public key, BE32 PN, BE32 N) ||
 * ciphertext || tag (16), so plaintext length + 56 bytes.
 * Between messages a state lives only as a "VQR1" blob of exactly
 * 277 + 68 n bytes (n kept skipped keys, at most 1000); it holds private
 * keys and must only be stored encrypted.
 *
 * Results: 0; -1 internal failure; -2 authentication failed; -3 bad argument
 * or malformed input. Every failure leaves a state exactly as it was. No
 * locks: a state belongs to one thread at a time. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#define RATCHET_KEY_LEN 32
#define RATCHET_AD_LEN 64
#define RATCHET_HEADER_LEN 40
#define RATCHET_OVERHEAD 56
#define RATCHET_MAX_SKIP 1000
#define RATCHET_BLOB_BASE 277
#define RATCHET_BLOB_ENTRY 68
#define RATCHET_BLOB_MAX (RATCHET_BLOB_BASE + RATCHET_BLOB_ENTRY * RATCHET_MAX_SKIP)

/* One pair's state; its layout is private to the crypto module. */
typedef struct ratchet_state ratchet_state;

[[nodiscard]] int x3dh_initiate(const uint8_t *own_private, const uint8_t *own_public,
                                const uint8_t *peer_device_public, const uint8_t *peer_signed_prekey,
                                const uint8_t *peer_one_time_prekey /* or NULL */, uint8_t *ephemeral_public_out,
                                uint8_t *secret_out, uint8_t *ad_out);
[[nodiscard]] int x3dh_respond(const uint8_t *own_private, const uint8_t *own_public,
                               const uint8_t *signed_prekey_private,
                               const uint8_t *one_time_prekey_private /* or NULL */, const uint8_t *peer_device_public,
                               const uint8_t *peer_ephemeral_public, uint8_t *secret_out, uint8_t *ad_out);

[[nodiscard]] int ratchet_init_initiator(ratchet_state **out, const uint8_t *secret, const uint8_t *ad,
                                         const uint8_t *peer_signed_prekey);
[[nodiscard]] int ratchet_init_responder(ratchet_state **out, const uint8_t *secret, const uint8_t *ad,
                                         const uint8_t *signed_prekey_private, const uint8_t *signed_prekey_public);

int ratchet_encrypt(ratchet_state *st, const uint8_t *plaintext, size_t length, uint8_t *out, size_t out_size,
                    size_t *out_length);
[[nodiscard]] int ratchet_decrypt(ratchet_state *st, const uint8_t *message, size_t length, uint8_t *out,
                                  size_t out_size, size_t *out_length);

int ratchet_save(const ratchet_state *st, uint8_t *out, size_t out_size, size_t *out_length);
[[nodiscard]] int ratchet_load(ratchet_state **out, const uint8_t *blob, size_t length);
void ratchet_free(ratchet_state *st);

int ratchet_blob_init_initiator(const uint8_t *secret, const uint8_t *ad, const uint8_t *peer_signed_prekey,
                                uint8_t *blob_out, size_t blob_size, size_t *blob_length);
int ratchet_blob_init_responder(const uint8_t *secret, const uint8_t *ad, const uint8_t *signed_prekey_private,
                                const uint8_t *signed_prekey_public, uint8_t *blob_out, size_t blob_size,
                                size_t *blob_length);
int ratchet_blob_encrypt(const uint8_t *blob, size_t blob_length, const uint8_t *plaintext, size_t length,
                         uint8_t *new_blob, size_t new_blob_size, size_t *new_blob_length, uint8_t *message,
                         size_t message_size, size_t *message_length);
/* On failure *plaintext_length is 0 and the old blob stays the state. */
[[nodiscard]] int ratchet_blob_decrypt(const uint8_t *blob, size_t blob_length, const uint8_t *message, size_t length,
                                       uint8_t *new_blob, size_t new_blob_size, size_t *new_blob_length,
                                       uint8_t *plaintext, size_t plaintext_size, size_t *plaintext_length);
