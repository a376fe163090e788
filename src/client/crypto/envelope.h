/* Conversation envelopes: one encoded content sealed under a 32-byte
 * conversation key with the counter box, behind a 64-byte clear header that
 * names the conversation and the sender and carries the counter and salt of
 * the key derivation. The header is the associated data, so none of it can
 * change without the open failing.
 *
 * Wire form: header (64) || ciphertext (plaintext length) || tag (16).
 * Results: 0; -1 internal failure; -2 authentication failed (or a header
 * decode short of 64 bytes); -3 bad argument or malformed input. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"

#define ENVELOPE_HEADER_SIZE 64
#define ENVELOPE_SALT_SIZE 16
#define ENVELOPE_TAG_SIZE 16
#define ENVELOPE_OVERHEAD 80

typedef struct envelope_header {
    conv_id conversation_id;
    user_id sender_id;
    uint64_t counter;                 /* the sender's per-conversation counter: never 0, never reused */
    uint64_t send_time;               /* milliseconds since 1970 */
    uint8_t salt[ENVELOPE_SALT_SIZE]; /* fresh per envelope */
} envelope_header;

void envelope_header_encode(const envelope_header *header, uint8_t *out64);
/* Takes the fields as they are; -2 when fewer than 64 bytes are available. */
[[nodiscard]] int envelope_header_decode(const uint8_t *bytes, size_t available, envelope_header *out);

int envelope_seal(const uint8_t *key32, const envelope_header *header, const void *plaintext, size_t length,
                  uint8_t *out, size_t capacity, size_t *out_length);
/* Fills *header before the tag is checked: trust it only when the result is
 * 0. A failed open leaves no plaintext behind. */
[[nodiscard]] int envelope_open(const uint8_t *key32, const uint8_t *envelope, size_t length, envelope_header *header,
                                uint8_t *plaintext, size_t capacity, size_t *out_length);
