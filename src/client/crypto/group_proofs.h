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
 *   18 | signature 64 | tag count 0..8 | tags (device hint 4 | tag 16) each
 *      | the content
 *
 * the signature covering the digest of the envelope's conversation, sender,
 * message id and time, and the content. A tag proves the same digest to
 * one recipient device (named by the first bytes of its X25519 key) under
 * the key that device and the sender's share (group_pair_key): a device it
 * names checks the tag, some sixty times cheaper than the signature, which
 * every other device checks. */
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
#define GROUP_TAG_HINT_SIZE 4
#define GROUP_TAG_SIZE 16
#define GROUP_TAGS_MAX 8
/* The wrapper without tags, and with the most. */
#define GROUP_SIGNED_OVERHEAD (1 + GROUP_SIGNATURE_SIZE + 1)
#define GROUP_SIGNED_OVERHEAD_MAX (GROUP_SIGNED_OVERHEAD + GROUP_TAGS_MAX * (GROUP_TAG_HINT_SIZE + GROUP_TAG_SIZE))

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

/* The key two devices share for the tags of what one sends the other:
 * from this device's X25519 pair and the other's public key, the same on
 * both sides. 0, or -1 for NULL or a failed agreement (a key of small
 * order). */
int group_pair_key(const uint8_t own_priv[32], const uint8_t own_pub[32], const uint8_t peer_pub[32], uint8_t out[32]);

/* A recipient device of a signed content: its X25519 key and the pair key
 * it shares with the sender. */
typedef struct group_tag_key {
    uint8_t device[32];
    uint8_t key[32];
} group_tag_key;

/* The digest a content's signature and tags cover: 0, or -1 for NULL or a
 * failed digest. */
int group_content_digest(const group_content_ref *ref, const uint8_t *content, size_t length, uint8_t out[64]);
/* The tag of a digest under a pair key, and the signature's check on a
 * digest: 0, or -1 (NULL, a failed computation, a signature that does not
 * verify). */
int group_digest_tag(const uint8_t pair_key[32], const uint8_t digest[64], uint8_t tag[GROUP_TAG_SIZE]);
[[nodiscard]] int group_digest_verify(const uint8_t sign_pub[32], const uint8_t digest[64],
                                      const uint8_t sig[GROUP_SIGNATURE_SIZE]);

/* A signed content's parts, in place. */
typedef struct group_signed {
    const uint8_t *sig;
    size_t tag_count;
    const uint8_t *tags; /* tag_count entries of hint and tag */
    const uint8_t *content;
    size_t length;
} group_signed;
/* Reads a CONTENT_SIGNED wrapper: 0, or -1 when it is malformed. */
[[nodiscard]] int group_signed_read(const uint8_t *bytes, size_t length, group_signed *out);
/* 1 when one of the wrapper's tags for the device (by its hint) equals tag,
 * else 0. */
int group_signed_has_tag(const group_signed *s, const uint8_t device[32], const uint8_t tag[GROUP_TAG_SIZE]);

/* The signature of a content (length bytes) in the envelope ref, and its
 * check under a signing key: 0, or -1 for NULL, a failed signature or one
 * that does not verify. */
int group_content_sign(const uint8_t sign_seed[32], const group_content_ref *ref, const uint8_t *content, size_t length,
                       uint8_t sig[GROUP_SIGNATURE_SIZE]);
[[nodiscard]] int group_content_verify(const uint8_t sign_pub[32], const group_content_ref *ref, const uint8_t *content,
                                       size_t length, const uint8_t sig[GROUP_SIGNATURE_SIZE]);
/* The content wrapped and signed (CONTENT_SIGNED), with a tag for each of
 * the count recipient devices given (at most GROUP_TAGS_MAX; tags may be
 * NULL with count 0), into out: its length, or 0 when out is too small, a
 * count is out of range or a signature or tag failed. The content may not
 * overlap out. */
size_t group_content_wrap(const uint8_t sign_seed[32], const group_content_ref *ref, const uint8_t *content,
                          size_t length, const group_tag_key *tags, size_t count, uint8_t *out, size_t capacity);
