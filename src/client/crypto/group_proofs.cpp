/*
 * Builds and checks the signatures and tags that tie conversation keys and contents to a device.
 * Each signature is made over a labelled digest, so signer and verifier must feed the same fields
 * in the same order. Vouches are encoded and decoded whole, with the signature check as the
 * decoder's last step. Signed contents are split into parts first, and the caller then computes
 * the digest once and checks either a tag or the signature against it.
 */
#include "group_proofs.h"

#include <string.h>

#include "bytes.h"
#include "content_records.h"
#include "crypto_core.h"
#include "q_digest.h"
#include "q_ecc.h"

namespace {

/* Labels, each with its terminating NUL, so that no label is the start of
 * another. */
const char kKeyLabel[] = "kestrune conversation key";
// A label is part of what is signed, so changing one makes signatures made under the old label
// fail to verify.
const char kVouchLabel[] = "kestrune key vouch v1";
const char kContentLabel[] = "kestrune group content v1";
// This label goes into the key derivation's info instead of a digest; both devices need the same
// one to reach the same pair key.
const char kPairLabel[] = "kestrune group tag key v1";

/* BLAKE2b-512 over label, then each part in turn. */
int digest_of(const char *label, size_t label_size, const void *const *parts, const size_t *sizes, size_t count,
              uint8_t out[64]) {
    blake2b_handle *h = NULL;
    if (blake2b_init(&h) != 0) return -1;
    int rc = blake2b_update(h, label, label_size);
    for (size_t i = 0; i < count && rc == 0; i++)
        rc = blake2b_update(h, parts[i], sizes[i]);
    /* final frees the handle whatever came before */
    const int fin = blake2b_final(h, out);
    return rc == 0 && fin == 0 ? 0 : -1;
}

int vouch_digest(const conv_id &conv, const user_id &signer, const uint8_t *body, size_t length, uint8_t out[64]) {
    // No lengths are hashed. The two ids have a fixed size and only the last part varies, so the
    // bytes can be divided in just one way; a second variable part would need its length added.
    const void *parts[] = {conv.b, signer.b, body};
    const size_t sizes[] = {ID_LEN, ID_LEN, length};
    return digest_of(kVouchLabel, sizeof kVouchLabel, parts, sizes, 3, out);
}

int content_digest(const group_content_ref *ref, const uint8_t *content, size_t length, uint8_t out[64]) {
    // Both numbers go in as 8 big-endian bytes, so the digest does not depend on the machine's
    // byte order, and the content after them starts at a fixed offset.
    uint8_t numbers[16];
    be_put64(numbers, ref->message_id);
    be_put64(numbers + 8, ref->time_ms);
    const void *parts[] = {ref->conv.b, ref->sender.b, numbers, content};
    const size_t sizes[] = {ID_LEN, ID_LEN, sizeof numbers, length};
    return digest_of(kContentLabel, sizeof kContentLabel, parts, sizes, 4, out);
}

}  // namespace

int group_key_digest(const uint8_t key[32], uint8_t out[GROUP_KEY_DIGEST_SIZE]) {
    if (!key || !out) return -1;
    uint8_t full[64];
    const void *parts[] = {key};
    const size_t sizes[] = {32};
    const int rc = digest_of(kKeyLabel, sizeof kKeyLabel, parts, sizes, 1, full);
    // The name of a key is the first 32 bytes of the 64-byte digest.
    memcpy(out, full, GROUP_KEY_DIGEST_SIZE);
    crypto_wipe(full, sizeof full);
    return rc;
}

int group_vouch_sign(const uint8_t sign_seed[32], const conv_id &conv, const user_id &signer, const uint8_t *body,
                     size_t length, uint8_t sig[GROUP_SIGNATURE_SIZE]) {
    uint8_t d[64];
    // The NULL tests come first in the chain, so the digest is computed only over usable pointers.
    // An empty body may be NULL.
    if (!sign_seed || !sig || (!body && length) || vouch_digest(conv, signer, body, length, d) != 0) return -1;
    return crypto_ed25519_sign(sign_seed, d, sizeof d, sig) == 0 ? 0 : -1;
}

int group_vouch_verify(const uint8_t sign_pub[32], const conv_id &conv, const user_id &signer, const uint8_t *body,
                       size_t length, const uint8_t sig[GROUP_SIGNATURE_SIZE]) {
    uint8_t d[64];
    if (!sign_pub || !sig || (!body && length) || vouch_digest(conv, signer, body, length, d) != 0) return -1;
    return crypto_ed25519_verify(sign_pub, d, sizeof d, sig) == 0 ? 0 : -1;
}

int group_content_sign(const uint8_t sign_seed[32], const group_content_ref *ref, const uint8_t *content, size_t length,
                       uint8_t sig[GROUP_SIGNATURE_SIZE]) {
    uint8_t d[64];
    if (!sign_seed || !ref || !sig || (!content && length) || content_digest(ref, content, length, d) != 0) return -1;
    return crypto_ed25519_sign(sign_seed, d, sizeof d, sig) == 0 ? 0 : -1;
}

int group_content_verify(const uint8_t sign_pub[32], const group_content_ref *ref, const uint8_t *content,
                         size_t length, const uint8_t sig[GROUP_SIGNATURE_SIZE]) {
    uint8_t d[64];
    if (!sign_pub || !ref || !sig || (!content && length) || content_digest(ref, content, length, d) != 0) return -1;
    return crypto_ed25519_verify(sign_pub, d, sizeof d, sig) == 0 ? 0 : -1;
}

size_t group_vouch_encode(const group_vouch *v, const uint8_t sign_seed[32], const conv_id &conv, const user_id &signer,
                          uint8_t *out, size_t capacity) {
    // The counts are bounded before anything is written: they index fixed arrays below and are
    // each narrowed to one byte.
    if (!v || !sign_seed || !out || v->digest_count < 1 || v->digest_count > GROUP_VOUCH_KEYS || v->member_count < 1 ||
        v->member_count > GROUP_VOUCH_MEMBERS)
        return 0;
    byte_writer w = byte_writer_over(out, capacity);
    w.u8(CONTENT_KEY_VOUCH);
    w.put(v->device, 32);
    w.put(v->signing, 32);
    w.put(v->identity_sig, 64);
    w.u8((uint8_t)v->digest_count);
    // The digest rows lie next to each other in memory, so one put copies them all: 3 keys are 96
    // bytes.
    w.put(&v->digests[0][0], GROUP_KEY_DIGEST_SIZE * v->digest_count);
    w.u8((uint8_t)v->member_count);
    for (size_t i = 0; i < v->member_count; i++)
        w.put(v->members[i].b, ID_LEN);
    // The writer's own check covers the fields; the signature is written past it and needs its own
    // room. One key and one member give 179 bytes, so the capacity must be at least 243.
    if (!w.ok() || capacity - w.n < GROUP_SIGNATURE_SIZE) return 0;
    // The signed body leaves out the kind byte: 178 of those 179 bytes. The decoder must cut out
    // the same range or the signature will not verify.
    if (group_vouch_sign(sign_seed, conv, signer, out + 1, w.n - 1, out + w.n) != 0) return 0;
    return w.n + GROUP_SIGNATURE_SIZE;
}

int group_vouch_decode(const uint8_t *content, size_t length, const conv_id &conv, const user_id &signer,
                       group_vouch *out) {
    if (!content || !out) return -1;
    byte_reader r{content, length};
    uint8_t kind = 0, keys = 0, members = 0;
    // Each count is bounded before the copy it sizes, so a count of 9 keys is refused before it
    // could run past the digests array. The fields are filled as they are read, so after a -1 the
    // output may hold part of a refused vouch.
    if (!r.u8(&kind) || kind != CONTENT_KEY_VOUCH || !r.take(out->device, 32) || !r.take(out->signing, 32) ||
        !r.take(out->identity_sig, 64) || !r.u8(&keys) || keys < 1 || keys > GROUP_VOUCH_KEYS ||
        !r.take(&out->digests[0][0], GROUP_KEY_DIGEST_SIZE * (size_t)keys) || !r.u8(&members) || members < 1 ||
        members > GROUP_VOUCH_MEMBERS)
        return -1;
    out->digest_count = keys;
    out->member_count = members;
    for (size_t i = 0; i < members; i++)
        if (!r.take(out->members[i].b, ID_LEN)) return -1;
    // What has been read so far, less the kind byte. In a 243-byte vouch 64 bytes are left here,
    // which gives the 178 bytes the encoder signed.
    const size_t body = length - r.left - 1;
    const uint8_t *sig = r.take(GROUP_SIGNATURE_SIZE);
    // The signature must end the content: even one byte after it, which no signature would cover,
    // makes the vouch malformed.
    if (!sig || r.left != 0) return -1;
    return group_vouch_verify(out->signing, conv, signer, content + 1, body, sig);
}

int group_pair_key(const uint8_t own_priv[32], const uint8_t own_pub[32], const uint8_t peer_pub[32], uint8_t out[32]) {
    if (!own_priv || !own_pub || !peer_pub || !out) return -1;
    uint8_t shared[32], info[sizeof kPairLabel + 64];
    if (q_x25519_derive(own_priv, peer_pub, shared) != 0) return -1;
    /* both public keys, the lower first: the same info on either side */
    const bool own_first = memcmp(own_pub, peer_pub, 32) < 0;
    memcpy(info, kPairLabel, sizeof kPairLabel);
    memcpy(info + sizeof kPairLabel, own_first ? own_pub : peer_pub, 32);
    memcpy(info + sizeof kPairLabel + 32, own_first ? peer_pub : own_pub, 32);
    // The raw X25519 output is not used as a key itself. HKDF turns it into one, without a salt,
    // and the info ties the result to this label and this pair of devices.
    const int rc = q_kdf_hkdf_sha256(shared, sizeof shared, NULL, 0, info, sizeof info, out, 32);
    crypto_wipe(shared, sizeof shared);
    return rc == 0 ? 0 : -1;
}

int group_content_digest(const group_content_ref *ref, const uint8_t *content, size_t length, uint8_t out[64]) {
    if (!ref || !out || (!content && length)) return -1;
    return content_digest(ref, content, length, out);
}

int group_digest_tag(const uint8_t pair_key[32], const uint8_t digest[64], uint8_t tag[GROUP_TAG_SIZE]) {
    uint8_t full[32];
    // The tag is the first 16 bytes of the 32-byte HMAC-SHA256 of the digest.
    if (!pair_key || !digest || !tag || crypto_hmac_sha256(pair_key, 32, digest, 64, full) != 0) return -1;
    memcpy(tag, full, GROUP_TAG_SIZE);
    return 0;
}

// Takes a digest that is already computed, so a receiver that found no matching tag can go on to
// the signature without hashing the content again.
int group_digest_verify(const uint8_t sign_pub[32], const uint8_t digest[64], const uint8_t sig[GROUP_SIGNATURE_SIZE]) {
    if (!sign_pub || !digest || !sig) return -1;
    return crypto_ed25519_verify(sign_pub, digest, 64, sig) == 0 ? 0 : -1;
}

int group_signed_read(const uint8_t *bytes, size_t length, group_signed *out) {
    if (!bytes || !out) return -1;
    byte_reader r{bytes, length};
    uint8_t kind = 0, count = 0;
    // The count is bounded before it sizes the tag block, at 20 bytes an entry: 3 tags take 60
    // bytes.
    if (!r.u8(&kind) || kind != CONTENT_SIGNED || !(out->sig = r.take(GROUP_SIGNATURE_SIZE)) || !r.u8(&count) ||
        count > GROUP_TAGS_MAX || !(out->tags = r.take((size_t)count * (GROUP_TAG_HINT_SIZE + GROUP_TAG_SIZE))))
        return -1;
    out->tag_count = count;
    // Nothing is copied: the pointers lead into the caller's bytes, which must outlive the result.
    // All that follows the tags is content, possibly empty, and nothing about it has been verified
    // yet.
    out->content = r.p;
    out->length = r.left;
    return 0;
}

int group_signed_has_tag(const group_signed *s, const uint8_t device[32], const uint8_t tag[GROUP_TAG_SIZE]) {
    if (!s || !device || !tag) return 0;
    for (size_t i = 0; i < s->tag_count; i++) {
        const uint8_t *e = s->tags + i * (GROUP_TAG_HINT_SIZE + GROUP_TAG_SIZE);
        // A hint is only 4 bytes, so two devices may share one. A matching hint with a different
        // tag therefore does not end the search.
        if (memcmp(e, device, GROUP_TAG_HINT_SIZE) == 0 &&
            crypto_equal(e + GROUP_TAG_HINT_SIZE, tag, GROUP_TAG_SIZE) == 1)
            return 1;
    }
    return 0;
}

size_t group_content_wrap(const uint8_t sign_seed[32], const group_content_ref *ref, const uint8_t *content,
                          size_t length, const group_tag_key *tags, size_t count, uint8_t *out, size_t capacity) {
    // With 3 tags this is 66 + 60 = 126 bytes, so 100 bytes of content make 226. A huge count only
    // wraps this unsigned value, and the condition below tests the count before it uses the
    // result.
    const size_t overhead = GROUP_SIGNED_OVERHEAD + count * (GROUP_TAG_HINT_SIZE + GROUP_TAG_SIZE);
    uint8_t d[64];
    // The digest call rejects a NULL ref or content. Signing comes last because it writes straight
    // into out, which must be known to have room by then.
    if (!sign_seed || !out || count > GROUP_TAGS_MAX || (count && !tags) || capacity < overhead ||
        capacity - overhead < length || group_content_digest(ref, content, length, d) != 0 ||
        crypto_ed25519_sign(sign_seed, d, sizeof d, out + 1) != 0)
        return 0;
    out[0] = CONTENT_SIGNED;
    out[1 + GROUP_SIGNATURE_SIZE] = (uint8_t)count;
    uint8_t *e = out + GROUP_SIGNED_OVERHEAD;
    for (size_t i = 0; i < count; i++, e += GROUP_TAG_HINT_SIZE + GROUP_TAG_SIZE) {
        memcpy(e, tags[i].device, GROUP_TAG_HINT_SIZE);
        // Every tag covers the same digest as the signature. A failure here returns 0 with out
        // already partly written, so only the returned length tells whether out holds a wrapper.
        if (group_digest_tag(tags[i].key, d, e + GROUP_TAG_HINT_SIZE) != 0) return 0;
    }
    if (length) memcpy(out + overhead, content, length);
    return length + overhead;
}
