/* The device's prekeys: signed and one-time X25519 prekeys with their
 * private halves ("DPK1" sets, the three newest kept in a "DPKB" bundle),
 * the fields uploaded to the server, and both sides of the first key
 * agreement with another device. Every result is 0 or -1; private keys in
 * temporary copies are wiped. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto_ratchet.h"
#include "wire_tags.h"

#define PREKEY_ONE_TIME_MAX 16
#define PREKEY_BUNDLE_MAX_SETS 3
#define PREKEY_SET_RECORD_BASE 265
#define PREKEY_SET_RECORD_SLOT 68
#define PREKEY_SET_RECORD_MAX (PREKEY_SET_RECORD_BASE + PREKEY_SET_RECORD_SLOT * PREKEY_ONE_TIME_MAX)
#define PREKEY_BUNDLE_RECORD_MAX (9 + PREKEY_BUNDLE_MAX_SETS * (2 + PREKEY_SET_RECORD_MAX))
#define PREKEY_HEADER_LEN 41
#define PREKEY_UPLOAD_MAX 851

/* The upload's fields are the prekey tags of wire_tags.h. */

typedef struct prekey_one_time {
    uint32_t id;
    uint8_t private_key[32];
    uint8_t public_key[32];
} prekey_one_time;

typedef struct prekey_set {
    uint8_t owner_x25519_private[32];
    uint8_t owner_x25519_public[32];
    uint8_t owner_signing_seed[32];
    uint8_t owner_signing_public[32];
    uint32_t signed_id;
    uint8_t signed_private[32];
    uint8_t signed_public[32];
    uint8_t signature[64];
    uint8_t one_time_count;
    prekey_one_time one_time[PREKEY_ONE_TIME_MAX];
} prekey_set;

typedef struct prekey_bundle {
    uint32_t next_id;
    uint8_t set_count;
    prekey_set sets[PREKEY_BUNDLE_MAX_SETS]; /* newest first */
} prekey_bundle;

/* A peer device's keys and published prekeys as the initiator receives them. */
typedef struct peer_prekey_entry {
    uint8_t device_x25519_public[32];
    uint8_t device_signing_public[32];
    uint32_t signed_id;
    uint8_t signed_public[32];
    uint8_t signature[64];
    int has_one_time;
    uint32_t one_time_id;
    uint8_t one_time_public[32];
} peer_prekey_entry;

int prekeys_generate(prekey_set *set, const uint8_t owner_private[32], const uint8_t owner_public[32],
                     const uint8_t owner_seed[32], const uint8_t owner_signing_public[32], uint32_t start_id);
int prekeys_upload_tlv(const prekey_set *set, uint8_t *buffer, size_t size, size_t *length);
int prekeys_x3dh_initiate(ratchet_state **state, uint8_t header[PREKEY_HEADER_LEN], const uint8_t own_private[32],
                          const uint8_t own_public[32], const peer_prekey_entry *peer);
int prekeys_x3dh_respond(ratchet_state **state, const uint8_t *header, size_t header_length,
                         const uint8_t peer_device_public[32], prekey_set *set);
int prekeys_respond_any(ratchet_state **state, const uint8_t *header, size_t header_length,
                        const uint8_t peer_device_public[32], prekey_bundle *bundle);
int prekeys_set_serialize(const prekey_set *set, uint8_t *out, size_t out_size, size_t *length);
[[nodiscard]] int prekeys_set_parse(prekey_set *set, const uint8_t *record, size_t length);
int prekeys_bundle_serialize(const prekey_bundle *bundle, uint8_t *out, size_t out_size, size_t *length);
[[nodiscard]] int prekeys_bundle_parse(prekey_bundle *bundle, const uint8_t *data, size_t length);
void prekeys_bundle_push(prekey_bundle *bundle, const prekey_set *set);
size_t pick_unlisted(const uint8_t (*keys)[32], size_t count, const uint8_t (*excluded)[32], size_t excluded_count,
                     size_t *indexes, size_t capacity);
void prekeys_set_wipe(prekey_set *set);
void prekeys_bundle_wipe(prekey_bundle *bundle);
