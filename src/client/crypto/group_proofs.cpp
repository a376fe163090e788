#include "group_proofs.h"

#include <string.h>

#include "bytes.h"
#include "content_records.h"
#include "crypto_core.h"

namespace {

/* Labels, each with its terminating NUL, so that no label is the start of
 * another. */
const char kKeyLabel[] = "kestrune conversation key";
const char kVouchLabel[] = "kestrune key vouch v1";
const char kContentLabel[] = "kestrune group content v1";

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
    const void *parts[] = {conv.b, signer.b, body};
    const size_t sizes[] = {ID_LEN, ID_LEN, length};
    return digest_of(kVouchLabel, sizeof kVouchLabel, parts, sizes, 3, out);
}

int content_digest(const group_content_ref *ref, const uint8_t *content, size_t length, uint8_t out[64]) {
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
    memcpy(out, full, GROUP_KEY_DIGEST_SIZE);
    crypto_wipe(full, sizeof full);
    return rc;
}

int group_vouch_sign(const uint8_t sign_seed[32], const conv_id &conv, const user_id &signer, const uint8_t *body,
                     size_t length, uint8_t sig[GROUP_SIGNATURE_SIZE]) {
    uint8_t d[64];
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
    if (!v || !sign_seed || !out || v->digest_count < 1 || v->digest_count > GROUP_VOUCH_KEYS || v->member_count < 1 ||
        v->member_count > GROUP_VOUCH_MEMBERS)
        return 0;
    byte_writer w = byte_writer_over(out, capacity);
    w.u8(CONTENT_KEY_VOUCH);
    w.put(v->device, 32);
    w.put(v->signing, 32);
    w.put(v->identity_sig, 64);
    w.u8((uint8_t)v->digest_count);
    w.put(&v->digests[0][0], GROUP_KEY_DIGEST_SIZE * v->digest_count);
    w.u8((uint8_t)v->member_count);
    for (size_t i = 0; i < v->member_count; i++)
        w.put(v->members[i].b, ID_LEN);
    if (!w.ok() || capacity - w.n < GROUP_SIGNATURE_SIZE) return 0;
    if (group_vouch_sign(sign_seed, conv, signer, out + 1, w.n - 1, out + w.n) != 0) return 0;
    return w.n + GROUP_SIGNATURE_SIZE;
}

int group_vouch_decode(const uint8_t *content, size_t length, const conv_id &conv, const user_id &signer,
                       group_vouch *out) {
    if (!content || !out) return -1;
    byte_reader r{content, length};
    uint8_t kind = 0, keys = 0, members = 0;
    if (!r.u8(&kind) || kind != CONTENT_KEY_VOUCH || !r.take(out->device, 32) || !r.take(out->signing, 32) ||
        !r.take(out->identity_sig, 64) || !r.u8(&keys) || keys < 1 || keys > GROUP_VOUCH_KEYS ||
        !r.take(&out->digests[0][0], GROUP_KEY_DIGEST_SIZE * (size_t)keys) || !r.u8(&members) || members < 1 ||
        members > GROUP_VOUCH_MEMBERS)
        return -1;
    out->digest_count = keys;
    out->member_count = members;
    for (size_t i = 0; i < members; i++)
        if (!r.take(out->members[i].b, ID_LEN)) return -1;
    const size_t body = length - r.left - 1;
    const uint8_t *sig = r.take(GROUP_SIGNATURE_SIZE);
    if (!sig || r.left != 0) return -1;
    return group_vouch_verify(out->signing, conv, signer, content + 1, body, sig);
}

size_t group_content_wrap(const uint8_t sign_seed[32], const group_content_ref *ref, const uint8_t *content,
                          size_t length, uint8_t *out, size_t capacity) {
    if (!out || capacity < GROUP_SIGNED_OVERHEAD || capacity - GROUP_SIGNED_OVERHEAD < length) return 0;
    out[0] = CONTENT_SIGNED;
    if (group_content_sign(sign_seed, ref, content, length, out + 1) != 0) return 0;
    memcpy(out + GROUP_SIGNED_OVERHEAD, content, length);
    return length + GROUP_SIGNED_OVERHEAD;
}
