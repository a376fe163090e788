/* What a member's device signs for a conversation, so that neither the
 * server nor another member can speak for it: the conversation keys it
 * vouches for, with the members each was made for, and each content it
 * sends under a conversation key. Both are Ed25519 signatures by the
 * device's signing key (which the member's identity key signed) over the
 * 64-byte BLAKE2b-512 digest of a label and the fields: no other message
 * this key signs is 64 bytes long (a sign-in answer is longer, a prekey's
 * statement shorter), so none can stand for another.
 *
 * A vouch (CONTENT_KEY_VOUCH) names a key by its digest (group_key_digest),
 * never by itself, with the earlier keys handed with it and the members it
 * was made for:
 *
 *   17 | device X25519 key 32 | device signing key 32 | identity signature 64
 *      | key count 1..8 | key digests 32 each | member count 1..64
 *      | member user ids 16 each | signature 64
 *
 * the signature covering the conversation, the signer's user id and every
 * byte between the kind and itself. A signed content (CONTENT_SIGNED) is
 *
 *   18 | signature 64 | the content
 *
 * the signature covering the envelope's conversation, sender, message id
 * and time, and the content. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"

#define GROUP_KEY_DIGEST_SIZE 32
#define GROUP_SIGNATURE_SIZE 64
#define GROUP_VOUCH_KEYS 8
#define GROUP_VOUCH_MEMBERS 64
#define GROUP_VOUCH_MAX                                                                                   \
    (1 + 32 + 32 + 64 + 1 + GROUP_VOUCH_KEYS * GROUP_KEY_DIGEST_SIZE + 1 + GROUP_VOUCH_MEMBERS * ID_LEN + \
     GROUP_SIGNATURE_SIZE)
#define GROUP_SIGNED_OVERHEAD (1 + GROUP_SIGNATURE_SIZE)

/* The digest that names a conversation key: 0, or -1 for NULL or a failed
 * digest. */
int group_key_digest(const uint8_t key[32], uint8_t out[GROUP_KEY_DIGEST_SIZE]);

/* A vouch's fields. The device is the signer's: its two public keys and
 * its user's identity signature over them (device_keys_verify). */
typedef struct group_vouch {
    uint8_t device[32];
    uint8_t signing[32];
    uint8_t identity_sig[64];
    size_t digest_count; /* 1..GROUP_VOUCH_KEYS: the key, then earlier keys */
    uint8_t digests[GROUP_VOUCH_KEYS][GROUP_KEY_DIGEST_SIZE];
    size_t member_count; /* 1..GROUP_VOUCH_MEMBERS */
    user_id members[GROUP_VOUCH_MEMBERS];
} group_vouch;

/* The vouch content, signed with the device's signing seed (the seed of
 * v->signing) for signer in conv, into out (GROUP_VOUCH_MAX bytes are
 * enough): its length, or 0 for NULL, counts out of range, too small a
 * buffer or a failed signature. */
size_t group_vouch_encode(const group_vouch *v, const uint8_t sign_seed[32], const conv_id &conv, const user_id &signer,
                          uint8_t *out, size_t capacity);
/* Reads a vouch content of signer in conv into out and checks its
 * signature under the signing key it names: 0, or -1 when it is malformed
 * or the signature does not verify. Whether that key is the signer's is the
 * caller's to check (device_keys_verify under a trusted identity key). */
[[nodiscard]] int group_vouch_decode(const uint8_t *content, size_t length, const conv_id &conv, const user_id &signer,
                                     group_vouch *out);

/* The envelope a content under a conversation key travels in: its
 * conversation, sender, message id and time. */
typedef struct group_content_ref {
    conv_id conv;
    user_id sender;
    uint64_t message_id;
    uint64_t time_ms;
} group_content_ref;

/* The signature of a content (length bytes) in the envelope ref, and its
 * check under a signing key: 0, or -1 for NULL, a failed signature or one
 * that does not verify. */
int group_content_sign(const uint8_t sign_seed[32], const group_content_ref *ref, const uint8_t *content, size_t length,
                       uint8_t sig[GROUP_SIGNATURE_SIZE]);
[[nodiscard]] int group_content_verify(const uint8_t sign_pub[32], const group_content_ref *ref, const uint8_t *content,
                                       size_t length, const uint8_t sig[GROUP_SIGNATURE_SIZE]);
/* The content wrapped and signed (CONTENT_SIGNED) into out: its length
 * (length + GROUP_SIGNED_OVERHEAD), or 0 when out is too small or the
 * signature failed. The content may not overlap out. */
size_t group_content_wrap(const uint8_t sign_seed[32], const group_content_ref *ref, const uint8_t *content,
                          size_t length, uint8_t *out, size_t capacity);
