/* Safety numbers: 60 digits, shown as 12 groups of five, that two users (or
 * the members of a group) read out to compare the identity keys their
 * clients hold. Each party is fingerprinted from its identity key and user
 * id by 5,200 rounds of SHA-512. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#define SAFETY_NUMBER_LEN 71
#define SAFETY_NUMBER_SIZE 72
#define SAFETY_FINGERPRINT_ROUNDS 5200
#define SAFETY_GROUP_MAX 64

typedef struct safety_member {
    const uint8_t *identity_key; /* 32 bytes */
    const uint8_t *user_id;      /* 16 bytes */
} safety_member;

int safety_fingerprint(const uint8_t identity_key[32], const uint8_t user_id[16], uint8_t out[64]);
void safety_number_groups(const uint8_t bytes[30], char groups[6][6]);
void safety_number_join(const char groups[12][6], char out[SAFETY_NUMBER_SIZE]);
int safety_number_pair(const uint8_t *key_a, const uint8_t *id_a, const uint8_t *key_b, const uint8_t *id_b,
                       char out[SAFETY_NUMBER_SIZE]);
int safety_number_group(const safety_member *members, size_t count, char out[SAFETY_NUMBER_SIZE]);
