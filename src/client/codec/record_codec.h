/* Small record codecs over the tag-length-value items of a frame payload:
 * one device's published prekeys and the instance descriptors the server
 * lists; plus the frame-type range test, the id-table look-up and the rule
 * every user-chosen name must satisfy. Stateless; no logging. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "instance_records.h"
#include "text_rules.h"
#include "wire_codec.h"

/* Item tags of the descriptor (the prekey record's are in wire_tags.h). */
#define REC_TAG_INSTANCE_VALUE 40
#define REC_TAG_INSTANCE_ID 56
#define REC_TAG_INSTANCE_NAME 57
#define REC_TAG_INSTANCE_DESCRIPTION 58
#define REC_TAG_INSTANCE_ROLE 59
#define REC_TAG_INSTANCE_FLAGS 60
#define REC_TAG_INSTANCE_CATEGORY 61
#define REC_TAG_INSTANCE_CHANNEL 62
#define REC_TAG_INSTANCE_IMAGE 71

#define ID_TABLE_RECORD_SIZE 24

typedef struct published_prekeys {
    uint8_t device_key[32];
    uint8_t signed_prekey[32];
    uint8_t signature[64];
    uint32_t signed_prekey_id;
    int has_one_time;
    uint8_t one_time_prekey[32];
    uint32_t one_time_prekey_id;
} published_prekeys;

/* 1 for the two frame-type ranges 1..83 and 129..188, else 0. */
int frame_type_valid(uint8_t type);

/* The value of the first 24-byte record (16-byte id, big-endian 64-bit
 * value) whose id matches; 0 for a miss or a missing argument. */
uint64_t id_table_lookup(const uint8_t *table, size_t table_length, const uint8_t id[16]);

/* 0; -1 an argument missing; -4 the buffer is too small. */
int prekey_bundle_encode(const published_prekeys *pk, uint8_t *out, size_t capacity, size_t *out_length);
/* 0; -1 an argument missing; -5 a required item absent; -3 malformed. */
[[nodiscard]] int prekey_bundle_decode(const uint8_t *payload, size_t length, published_prekeys *out);

/* 0; -3 for a missing argument, an empty name or a writer overflow. */
int descriptor_encode(tlv_writer *w, const instance_descriptor *d);
/* Decodes the descriptor that starts at *position and moves *position to its
 * end. 0; -5 no further descriptor; -3 malformed (position unchanged). */
[[nodiscard]] int descriptor_decode(const uint8_t *payload, size_t length, size_t *position, instance_descriptor *out);
