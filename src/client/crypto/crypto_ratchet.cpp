/*
 * Agrees on a shared secret through several X25519 exchanges, then encrypts and decrypts messages
 * under keys drawn from hash chains that only move forward. The secret and associated data from
 * x3dh_initiate or x3dh_respond go into the matching init function, which builds a heap state.
 * Encryption advances the sending chain; decryption tries the kept keys first, then works on a
 * copy that replaces the state only once the message authenticates. The blob functions load a
 * state, act on it, save it and free it, so after a success the caller must go on from the new
 * blob.
 */
#include "crypto_ratchet.h"
#include "ratchet_internal.h"

#include <stdlib.h>
#include <string.h>

#include "bytes.h"
#include "crypto_core.h"
#include "q_digest.h"
#include "q_ecc.h"

namespace {

// With this cap, length + RATCHET_OVERHEAD cannot wrap even where size_t has 32 bits.
const size_t kMaxLength = 0x7FFFFFFF;
const uint8_t kZeroSalt[32] = {0};
const uint8_t kMagic[4] = {'V', 'Q', 'R', '1'};
const size_t kAadLen = RATCHET_AD_LEN + RATCHET_HEADER_LEN;

// Turns the material of one chain step into the cipher key. Sending and receiving both go through
// here, so a changed salt or label would make messages from older builds unreadable.
int message_key(const uint8_t *material, uint8_t *key_out) {
    return q_kdf_hkdf_sha256(material, RATCHET_KEY_LEN, kZeroSalt, sizeof kZeroSalt, CRYPTO_LABEL_RATCHET_MSG,
                             CRYPTO_LABEL_RATCHET_MSG_LEN, key_out, RATCHET_KEY_LEN) == 0
               ? 0
               : CRYPTO_ERR;
}

// Takes the capacity, not the count, so that slots past the last used entry are wiped too.
void free_skipped(ratchet_skipped *a, uint32_t capacity) {
    if (!a) return;
    crypto_wipe(a, (size_t)capacity * sizeof *a);
    free(a);
}

/* The associated data of one message: the pair's 64 bytes, then its header. */
void build_aad(uint8_t *aad, const uint8_t *ad, const uint8_t *header) {
    memcpy(aad, ad, RATCHET_AD_LEN);
    memcpy(aad + RATCHET_AD_LEN, header, RATCHET_HEADER_LEN);
}

// Opens one message with the material for its number. A message of 61 bytes has plain_len 5,
// ciphertext at offsets 40 to 44 and its tag at 45 to 60. The caller must already have checked
// that the message holds at least RATCHET_OVERHEAD bytes.
int open_with(const uint8_t *material, const uint8_t *ad, const uint8_t *message, size_t plain_len, uint8_t *out) {
    uint8_t mk[RATCHET_KEY_LEN], aad[kAadLen];
    CRYPTO_WIPE_ON_EXIT(mk);
    if (message_key(material, mk) != 0) return CRYPTO_ERR;
    if (plain_len > kMaxLength) return CRYPTO_BADARG;
    build_aad(aad, ad, message);
    if (q_aead_chacha20poly1305_decrypt(mk, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, aad, sizeof aad,
                                        message + RATCHET_HEADER_LEN, plain_len,
                                        message + RATCHET_HEADER_LEN + plain_len, out) != 0) {
        // Bytes that failed authentication must not stay in the caller's buffer.
        if (plain_len) crypto_wipe(out, plain_len);
        return CRYPTO_AUTH;
    }
    return 0;
}

/* The decryption works on a copy and commits only on success. The kept
 * keys are deep-copied when this message will add to them; otherwise the
 * copy borrows the array, which nothing then changes. */
int copy_state(ratchet_state *dst, const ratchet_state *src, bool deep) {
    *dst = *src;
    if (!deep || !src->skipped_capacity) return 0;
    // Allocates the full capacity but copies only the used entries, so the copy can take new keys
    // without growing while room is left.
    dst->skipped = (ratchet_skipped *)calloc(src->skipped_capacity, sizeof(ratchet_skipped));
    if (!dst->skipped) {
        // dst already holds the private key, root and chains from the struct copy, so it is wiped
        // before failing.
        crypto_wipe(dst, sizeof *dst);
        return CRYPTO_ERR;
    }
    memcpy(dst->skipped, src->skipped, (size_t)src->skipped_count * sizeof(ratchet_skipped));
    return 0;
}

// A pointer that differs from the original's means the copy owns its array, through the deep copy
// or through growth in ratchet_skip_keys. An equal pointer is borrowed and must survive, because
// the original still uses it.
void discard_copy(ratchet_state *copy, const ratchet_state *original) {
    if (copy->skipped != original->skipped) free_skipped(copy->skipped, copy->skipped_capacity);
    crypto_wipe(copy, sizeof *copy);
}

/* Both halves of a DH ratchet step on a copy: the receiving chain from the
 * current private key, then a fresh pair and the sending chain. */
int dh_step(ratchet_state *s, const uint8_t *remote) {
    uint8_t dh[RATCHET_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(dh);
    // PN tells the peer how long the finished sending chain was. After 4 sent messages the next
    // header says PN 4 and N 0, and the peer can keep keys for those of 0 to 3 it has not reached.
    s->pn = s->ns;
    s->ns = 0;
    s->nr = 0;
    memcpy(s->remote_public, remote, RATCHET_KEY_LEN);
    s->remote_known = 1;
    /* The state holds its own public key: importing it with the private key
     * saves recomputing it, twice per step. */
    if (q_x25519_derive_pair(s->own_private, s->own_public, remote, dh) != 0) return CRYPTO_ERR;
    // The root key is input and output at once, which works because ratchet_kdf_root writes its
    // results only after deriving them. The peer reached the same DH value and root when it made
    // its sending chain, so this receiving chain equals it.
    if (ratchet_kdf_root(s->root_key, dh, s->root_key, s->recv_chain) != 0) return CRYPTO_ERR;
    s->has_recv = 1;
    // Overwrites the private key used just above, so the receiving half has to come first. The
    // sending half then combines the new private key with the same remote key.
    if (crypto_x25519_keypair(s->own_private, s->own_public) != 0) return CRYPTO_ERR;
    if (q_x25519_derive_pair(s->own_private, s->own_public, remote, dh) != 0) return CRYPTO_ERR;
    if (ratchet_kdf_root(s->root_key, dh, s->root_key, s->send_chain) != 0) return CRYPTO_ERR;
    s->has_send = 1;
    return 0;
}

}  // namespace

// The old root key serves as HKDF salt and the DH output as input key. Of the 64 bytes produced,
// the first 32 become the new root and the last 32 the chain key.
int ratchet_kdf_root(const uint8_t *root_key, const uint8_t *dh_output, uint8_t *new_root_out, uint8_t *chain_out) {
    if (!root_key || !dh_output || !new_root_out || !chain_out) return CRYPTO_ERR;
    uint8_t okm[2 * RATCHET_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(okm);
    if (q_kdf_hkdf_sha256(dh_output, RATCHET_KEY_LEN, root_key, RATCHET_KEY_LEN, CRYPTO_LABEL_ROOT,
                          CRYPTO_LABEL_ROOT_LEN, okm, sizeof okm) != 0)
        return CRYPTO_ERR;
    memcpy(new_root_out, okm, RATCHET_KEY_LEN);
    memcpy(chain_out, okm + RATCHET_KEY_LEN, RATCHET_KEY_LEN);
    return 0;
}

// One chain step: an HMAC under the chain key over byte 0x01 gives the message material, and one
// over 0x02 gives the next chain key. Neither output reveals the chain key, so earlier materials
// cannot be recomputed from a later state. The outputs are written only when both HMACs worked.
int ratchet_kdf_chain(const uint8_t *chain_key, uint8_t *material_out, uint8_t *next_chain_out) {
    if (!chain_key || !material_out || !next_chain_out) return CRYPTO_ERR;
    static const uint8_t kMaterial = 0x01, kNext = 0x02;
    uint8_t m[RATCHET_KEY_LEN], n[RATCHET_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(m);
    CRYPTO_WIPE_ON_EXIT(n);
    if (q_hmac_sha256(chain_key, RATCHET_KEY_LEN, &kMaterial, 1, m) != 0 ||
        q_hmac_sha256(chain_key, RATCHET_KEY_LEN, &kNext, 1, n) != 0)
        return CRYPTO_ERR;
    memcpy(material_out, m, RATCHET_KEY_LEN);
    memcpy(next_chain_out, n, RATCHET_KEY_LEN);
    return 0;
}

// The initiator's half: a fresh ephemeral pair is combined with the peer's published keys. The
// peer needs ephemeral_public_out to reach the same secret in x3dh_respond.
int x3dh_initiate(const uint8_t *own_private, const uint8_t *own_public, const uint8_t *peer_device_public,
                  const uint8_t *peer_signed_prekey, const uint8_t *peer_one_time_prekey, uint8_t *ephemeral_public_out,
                  uint8_t *secret_out, uint8_t *ad_out) {
    if (!own_private || !own_public || !peer_device_public || !peer_signed_prekey || !ephemeral_public_out ||
        !secret_out || !ad_out)
        return CRYPTO_BADARG;
    uint8_t ek[RATCHET_KEY_LEN], ek_pub[RATCHET_KEY_LEN], ikm[5 * RATCHET_KEY_LEN], secret[RATCHET_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(ek);
    CRYPTO_WIPE_ON_EXIT(ikm);
    CRYPTO_WIPE_ON_EXIT(secret);
    memset(ikm, 0xFF, RATCHET_KEY_LEN);
    // The input is one block of 0xFF and three agreements, 4 * 32 = 128 bytes; a one-time prekey
    // adds a fourth agreement at offset 128, making 160. Both sides must agree on whether it was
    // used, or their secrets differ.
    size_t ikm_len = peer_one_time_prekey ? 5 * RATCHET_KEY_LEN : 4 * RATCHET_KEY_LEN;
    int rc = CRYPTO_ERR;
    // The chain stops at the first failing step, so the outputs are written only when all of them
    // worked.
    if (crypto_x25519_keypair(ek, ek_pub) == 0 &&
        q_x25519_derive_pair(own_private, own_public, peer_signed_prekey, ikm + 32) == 0 &&
        q_x25519_derive_pair(ek, ek_pub, peer_device_public, ikm + 64) == 0 &&
        q_x25519_derive_pair(ek, ek_pub, peer_signed_prekey, ikm + 96) == 0 &&
        (!peer_one_time_prekey || q_x25519_derive_pair(ek, ek_pub, peer_one_time_prekey, ikm + 128) == 0) &&
        q_kdf_hkdf_sha256(ikm, ikm_len, kZeroSalt, sizeof kZeroSalt, CRYPTO_LABEL_X3DH, CRYPTO_LABEL_X3DH_LEN, secret,
                          sizeof secret) == 0) {
        memcpy(secret_out, secret, RATCHET_KEY_LEN);
        // The initiator's device key comes first on both sides. These 64 bytes are authenticated
        // with each message, so a different order in x3dh_respond would make every decryption
        // fail.
        memcpy(ad_out, own_public, RATCHET_KEY_LEN);
        memcpy(ad_out + RATCHET_KEY_LEN, peer_device_public, RATCHET_KEY_LEN);
        memcpy(ephemeral_public_out, ek_pub, RATCHET_KEY_LEN);
        rc = 0;
    }
    /* The ephemeral key was used more than once: drop any decoded copy. */
    q_ecc_cache_clear();
    return rc;
}

int x3dh_respond(const uint8_t *own_private, const uint8_t *own_public, const uint8_t *signed_prekey_private,
                 const uint8_t *one_time_prekey_private, const uint8_t *peer_device_public,
                 const uint8_t *peer_ephemeral_public, uint8_t *secret_out, uint8_t *ad_out) {
    if (!own_private || !own_public || !signed_prekey_private || !peer_device_public || !peer_ephemeral_public ||
        !secret_out || !ad_out)
        return CRYPTO_BADARG;
    uint8_t ikm[5 * RATCHET_KEY_LEN], secret[RATCHET_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(ikm);
    CRYPTO_WIPE_ON_EXIT(secret);
    memset(ikm, 0xFF, RATCHET_KEY_LEN);
    size_t ikm_len = one_time_prekey_private ? 5 * RATCHET_KEY_LEN : 4 * RATCHET_KEY_LEN;
    int rc = CRYPTO_ERR;
    // Each agreement must fill the same slot as in x3dh_initiate, reached from the opposite
    // private key: offset 32 joins signed prekey and initiator device key, 64 joins responder
    // device key and ephemeral key, 96 joins signed prekey and ephemeral key.
    if (q_x25519_derive(signed_prekey_private, peer_device_public, ikm + 32) == 0 &&
        q_x25519_derive(own_private, peer_ephemeral_public, ikm + 64) == 0 &&
        q_x25519_derive(signed_prekey_private, peer_ephemeral_public, ikm + 96) == 0 &&
        (!one_time_prekey_private || q_x25519_derive(one_time_prekey_private, peer_ephemeral_public, ikm + 128) == 0) &&
        q_kdf_hkdf_sha256(ikm, ikm_len, kZeroSalt, sizeof kZeroSalt, CRYPTO_LABEL_X3DH, CRYPTO_LABEL_X3DH_LEN, secret,
                          sizeof secret) == 0) {
        memcpy(secret_out, secret, RATCHET_KEY_LEN);
        memcpy(ad_out, peer_device_public, RATCHET_KEY_LEN);
        memcpy(ad_out + RATCHET_KEY_LEN, own_public, RATCHET_KEY_LEN);
        rc = 0;
    }
    q_ecc_cache_clear();
    return rc;
}

// The initiator can send at once: the peer's signed prekey stands in as its first ratchet key, and
// one root step yields the sending chain. There is no receiving chain until the first reply
// triggers dh_step. On success the caller owns *out and releases it with ratchet_free.
int ratchet_init_initiator(ratchet_state **out, const uint8_t *secret, const uint8_t *ad,
                           const uint8_t *peer_signed_prekey) {
    if (!out) return CRYPTO_BADARG;
    *out = nullptr;
    if (!secret || !ad || !peer_signed_prekey) return CRYPTO_BADARG;
    ratchet_state *s = (ratchet_state *)calloc(1, sizeof *s);
    if (!s) return CRYPTO_ERR;
    memcpy(s->root_key, secret, RATCHET_KEY_LEN);
    memcpy(s->remote_public, peer_signed_prekey, RATCHET_KEY_LEN);
    memcpy(s->ad, ad, RATCHET_AD_LEN);
    s->remote_known = 1;
    uint8_t dh[RATCHET_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(dh);
    if (crypto_x25519_keypair(s->own_private, s->own_public) != 0 ||
        q_x25519_derive(s->own_private, s->remote_public, dh) != 0 ||
        ratchet_kdf_root(s->root_key, dh, s->root_key, s->send_chain) != 0) {
        ratchet_free(s);
        return CRYPTO_ERR;
    }
    s->has_send = 1;
    *out = s;
    return 0;
}

// The signed prekey pair becomes the first ratchet pair, because the initiator computed its
// sending chain against that key. With remote_known still 0, the first message forces a DH step;
// until it has been decrypted there is no sending chain and ratchet_encrypt returns CRYPTO_BADARG.
int ratchet_init_responder(ratchet_state **out, const uint8_t *secret, const uint8_t *ad,
                           const uint8_t *signed_prekey_private, const uint8_t *signed_prekey_public) {
    if (!out) return CRYPTO_BADARG;
    *out = nullptr;
    if (!secret || !ad || !signed_prekey_private || !signed_prekey_public) return CRYPTO_BADARG;
    ratchet_state *s = (ratchet_state *)calloc(1, sizeof *s);
    if (!s) return CRYPTO_ERR;
    memcpy(s->root_key, secret, RATCHET_KEY_LEN);
    memcpy(s->own_private, signed_prekey_private, RATCHET_KEY_LEN);
    memcpy(s->own_public, signed_prekey_public, RATCHET_KEY_LEN);
    memcpy(s->ad, ad, RATCHET_AD_LEN);
    *out = s;
    return 0;
}

int ratchet_encrypt(ratchet_state *st, const uint8_t *plaintext, size_t length, uint8_t *out, size_t out_size,
                    size_t *out_length) {
    if (!st || !out || !out_length || (!plaintext && length) || !st->has_send || length > kMaxLength ||
        out_size < length + RATCHET_OVERHEAD)
        return CRYPTO_BADARG;
    uint8_t material[RATCHET_KEY_LEN], next[RATCHET_KEY_LEN], mk[RATCHET_KEY_LEN], aad[kAadLen];
    CRYPTO_WIPE_ON_EXIT(material);
    CRYPTO_WIPE_ON_EXIT(next);
    CRYPTO_WIPE_ON_EXIT(mk);
    // The header is written first because build_aad reads it back from out; any change to key, PN
    // or N in transit then breaks the tag.
    memcpy(out, st->own_public, RATCHET_KEY_LEN);
    be_put32(out + 32, st->pn);
    be_put32(out + 36, st->ns);
    if (ratchet_kdf_chain(st->send_chain, material, next) != 0 || message_key(material, mk) != 0) return CRYPTO_ERR;
    build_aad(aad, st->ad, out);
    if (q_aead_chacha20poly1305_encrypt(mk, CRYPTO_ZERO_NONCE, CRYPTO_NONCE_LEN, aad, sizeof aad, plaintext, length,
                                        out + RATCHET_HEADER_LEN, out + RATCHET_HEADER_LEN + length) != 0)
        return CRYPTO_ERR;
    // The chain and counter move only after the encryption worked. Since the nonce is a shared
    // constant, a message key must never encrypt two messages, and this step is what prevents it.
    memcpy(st->send_chain, next, RATCHET_KEY_LEN);
    st->ns++;
    *out_length = length + RATCHET_OVERHEAD;
    return 0;
}

// Runs the receiving chain forward to target and stores the material of each number passed,
// labelled with the current remote key. A target already reached is a no-op. On failure some keys
// may already be stored, which is why ratchet_decrypt calls this on its copy.
int ratchet_skip_keys(ratchet_state *st, uint32_t target) {
    if (!st) return CRYPTO_ERR;
    if (st->nr >= target) return 0;
    if (!st->has_recv || target - st->nr > RATCHET_MAX_SKIP) return CRYPTO_ERR;
    uint32_t gap = target - st->nr;
    /* Make room first, so a failed allocation changes nothing. */
    uint32_t evict = st->skipped_count + gap > RATCHET_MAX_SKIP ? st->skipped_count + gap - RATCHET_MAX_SKIP : 0;
    // With 990 kept keys and a gap of 25, evict is 15 and need is 975 + 25 = 1000. As the gap is
    // at most 1000, need never exceeds RATCHET_MAX_SKIP, so the doubling below ends: a need of 600
    // goes from 8 up to 512 and then to the cap of 1000.
    uint32_t need = st->skipped_count - evict + gap;
    if (need > st->skipped_capacity) {
        uint32_t cap = st->skipped_capacity ? st->skipped_capacity : 8;
        while (cap < need)
            cap = cap * 2 > RATCHET_MAX_SKIP ? RATCHET_MAX_SKIP : cap * 2;
        ratchet_skipped *grown = (ratchet_skipped *)calloc(cap, sizeof *grown);
        if (!grown) return CRYPTO_ERR;
        if (st->skipped_count) memcpy(grown, st->skipped, (size_t)st->skipped_count * sizeof *grown);
        // The old array is wiped before release, which a plain realloc would not guarantee.
        free_skipped(st->skipped, st->skipped_capacity);
        st->skipped = grown;
        st->skipped_capacity = cap;
    }
    /* A full store drops its oldest keys: a pair that lost messages long
     * ago must still be able to open new gaps. */
    if (evict) {
        // Entries are in order of arrival, so the oldest sit at the front. In the example above,
        // 975 entries move down over the first 15, and the 15 stale slots left at the end are
        // wiped.
        crypto_wipe(st->skipped, (size_t)evict * sizeof *st->skipped);
        memmove(st->skipped, st->skipped + evict, (size_t)(st->skipped_count - evict) * sizeof *st->skipped);
        st->skipped_count -= evict;
        crypto_wipe(st->skipped + st->skipped_count, (size_t)evict * sizeof *st->skipped);
    }
    uint8_t next[RATCHET_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(next);
    while (st->nr < target) {
        // Writes into the first free slot; it counts as an entry only after skipped_count goes up,
        // so a failed derivation leaves no half-filled one.
        ratchet_skipped *e = &st->skipped[st->skipped_count];
        if (ratchet_kdf_chain(st->recv_chain, e->material, next) != 0) {
            crypto_wipe(e, sizeof *e);
            return CRYPTO_ERR;
        }
        memcpy(e->remote_key, st->remote_public, RATCHET_KEY_LEN);
        e->number = st->nr;
        st->skipped_count++;
        memcpy(st->recv_chain, next, RATCHET_KEY_LEN);
        st->nr++;
    }
    return 0;
}

// Looks for a kept key first, then follows the chains. For example, with nr 3 and a new remote
// key, PN 5 and N 2, it keeps numbers 3 and 4 of the old chain, steps, keeps 0 and 1 of the new
// chain and opens the message with 2.
int ratchet_decrypt(ratchet_state *st, const uint8_t *message, size_t length, uint8_t *out, size_t out_size,
                    size_t *out_length) {
    if (!st || !message || !out || !out_length || length < RATCHET_OVERHEAD) return CRYPTO_BADARG;
    size_t plain_len = length - RATCHET_OVERHEAD;
    if (out_size < plain_len) return CRYPTO_BADARG;
    const uint8_t *h_key = message;
    uint32_t h_pn = be_get32(message + 32), h_n = be_get32(message + 36);

    /* A kept key: the whole array is searched without an early exit, keys
     * compared in constant time. Numbers are compared plainly: they come
     * from clear headers, so their timing tells nothing new. */
    long found = -1;
    for (uint32_t i = 0; i < st->skipped_count; i++) {
        if (st->skipped[i].number != h_n) continue;
        // The comparison stands before the test of found, so it still runs after a match.
        if (crypto_equal(st->skipped[i].remote_key, h_key, RATCHET_KEY_LEN) && found < 0) found = i;
    }
    if (found >= 0) {
        // On failure the kept key stays, so a forged message that names its number cannot use it
        // up.
        int rc = open_with(st->skipped[found].material, st->ad, message, plain_len, out);
        if (rc != 0) return rc;
        // A kept key opens one message only. The gap is closed to preserve the age order that
        // eviction relies on, and the duplicate left in the last slot is wiped.
        crypto_wipe(&st->skipped[found], sizeof(ratchet_skipped));
        memmove(&st->skipped[found], &st->skipped[found + 1],
                (size_t)(st->skipped_count - found - 1) * sizeof(ratchet_skipped));
        st->skipped_count--;
        crypto_wipe(&st->skipped[st->skipped_count], sizeof(ratchet_skipped));
        *out_length = plain_len;
        return 0;
    }

    /* Will this message skip keys, of the old chain or of the current one? */
    bool step = !st->remote_known || !crypto_equal(h_key, st->remote_public, RATCHET_KEY_LEN);
    // Must be true whenever a ratchet_skip_keys call below would store something, because that
    // call may free or rewrite an array the copy only borrows. After a step nr restarts at 0, so
    // any N above 0 skips keys.
    bool skips = (step && st->has_recv && st->nr < h_pn) || (step ? h_n > 0 : st->nr < h_n);
    ratchet_state copy;
    if (copy_state(&copy, st, skips) != 0) return CRYPTO_ERR;
    uint8_t material[RATCHET_KEY_LEN], next[RATCHET_KEY_LEN];
    CRYPTO_WIPE_ON_EXIT(material);
    CRYPTO_WIPE_ON_EXIT(next);
    int rc = 0;
    if (step) {
        if (copy.has_recv && copy.nr < h_pn) {
            // Checked here as well so that too wide a gap is reported as a bad argument, not as an
            // internal failure.
            if (h_pn - copy.nr > RATCHET_MAX_SKIP)
                rc = CRYPTO_BADARG;
            else if (ratchet_skip_keys(&copy, h_pn) != 0)
                rc = CRYPTO_ERR;
        }
        // The old chain's keys must be stored before this, since the step replaces both the
        // receiving chain and the remote key that labels them.
        if (rc == 0 && dh_step(&copy, h_key) != 0) rc = CRYPTO_ERR;
    }
    // Reached by an initiator that has had no reply yet, when a header names the peer's signed
    // prekey itself: no step is taken, so no receiving chain exists.
    if (rc == 0 && !copy.has_recv) rc = CRYPTO_BADARG;
    if (rc == 0 && copy.nr < h_n) {
        if (h_n - copy.nr > RATCHET_MAX_SKIP)
            rc = CRYPTO_BADARG;
        else if (ratchet_skip_keys(&copy, h_n) != 0)
            rc = CRYPTO_ERR;
    }
    if (rc == 0) {
        // A number below nr without a kept key, such as a replay, is not refused by a check of its
        // own. With nr 5 and N 2 the material for 5 is tried, the tag does not match, and the copy
        // is dropped.
        if (ratchet_kdf_chain(copy.recv_chain, material, next) != 0) {
            rc = CRYPTO_ERR;
        } else {
            memcpy(copy.recv_chain, next, RATCHET_KEY_LEN);
            copy.nr++;
            rc = open_with(material, copy.ad, message, plain_len, out);
        }
    }
    if (rc != 0) {
        discard_copy(&copy, st);
        return rc;
    }
    // If the copy has its own array, the old one is released before the assignment overwrites its
    // pointer. A borrowed array simply stays with the state.
    if (copy.skipped != st->skipped) free_skipped(st->skipped, st->skipped_capacity);
    *st = copy;
    // Wipes only the struct; the array it pointed to now belongs to st.
    crypto_wipe(&copy, sizeof copy);
    *out_length = plain_len;
    return 0;
}

// Serialises the state in a fixed field order that ratchet_load must mirror exactly. The output
// holds private keys in the clear.
int ratchet_save(const ratchet_state *st, uint8_t *out, size_t out_size, size_t *out_length) {
    if (!st || !out || !out_length || st->skipped_count > RATCHET_MAX_SKIP || (st->skipped_count && !st->skipped))
        return CRYPTO_BADARG;
    // Three kept keys, for example, need 277 + 3 * 68 = 481 bytes.
    size_t size = RATCHET_BLOB_BASE + (size_t)RATCHET_BLOB_ENTRY * st->skipped_count;
    if (out_size < size) return CRYPTO_BADARG;
    byte_writer w = byte_writer_over(out, size);
    w.put(kMagic, 4);
    // A fresh initiator state stores 1 | 2 = 3, a fresh responder 0, and a state that has made a
    // DH step 7.
    w.u8((uint8_t)((st->remote_known ? 1 : 0) | (st->has_send ? 2 : 0) | (st->has_recv ? 4 : 0)));
    w.put(st->root_key, 32);
    w.put(st->own_private, 32);
    w.put(st->own_public, 32);
    w.put(st->remote_public, 32);
    w.put(st->send_chain, 32);
    w.put(st->recv_chain, 32);
    w.u32(st->ns);
    w.u32(st->nr);
    w.u32(st->pn);
    w.put(st->ad, RATCHET_AD_LEN);
    w.u32(st->skipped_count);
    for (uint32_t i = 0; i < st->skipped_count; i++) {
        w.put(st->skipped[i].remote_key, 32);
        w.u32(st->skipped[i].number);
        w.put(st->skipped[i].material, 32);
    }
    // Ties the fields written above to the size constants, so a layout change that forgets them
    // fails here.
    if (!w.ok() || w.n != size) return CRYPTO_ERR;
    *out_length = size;
    return 0;
}

int ratchet_load(ratchet_state **out, const uint8_t *blob, size_t length) {
    if (!out) return CRYPTO_BADARG;
    *out = nullptr;
    if (!blob || length < RATCHET_BLOB_BASE || memcmp(blob, kMagic, 4) != 0) return CRYPTO_BADARG;
    // The count sits after magic 4, flags 1, six keys 192, three counters 12 and associated data
    // 64, which makes 273. It is bounded and matched to the length before it sizes an allocation.
    uint32_t count = be_get32(blob + 273);
    if (count > RATCHET_MAX_SKIP || length != RATCHET_BLOB_BASE + (size_t)RATCHET_BLOB_ENTRY * count)
        return CRYPTO_BADARG;
    ratchet_state *s = (ratchet_state *)calloc(1, sizeof *s);
    if (!s) return CRYPTO_ERR;
    if (count) {
        s->skipped = (ratchet_skipped *)calloc(count, sizeof(ratchet_skipped));
        if (!s->skipped) {
            // The state is still all zeros here, so there is nothing to wipe.
            free(s);
            return CRYPTO_ERR;
        }
    }
    /* The length was checked against the count above: every take succeeds. */
    byte_reader r = byte_reader_over(blob + 4, length - 4);
    uint8_t flags = 0;
    // Read only to move past the field; the loop uses the count validated above.
    uint32_t stored_count = 0;
    bool ok = r.u8(&flags) && r.take(s->root_key, 32) && r.take(s->own_private, 32) && r.take(s->own_public, 32) &&
              r.take(s->remote_public, 32) && r.take(s->send_chain, 32) && r.take(s->recv_chain, 32) && r.u32(&s->ns) &&
              r.u32(&s->nr) && r.u32(&s->pn) && r.take(s->ad, RATCHET_AD_LEN) && r.u32(&stored_count);
    for (uint32_t i = 0; ok && i < count; i++)
        ok = r.take(s->skipped[i].remote_key, 32) && r.u32(&s->skipped[i].number) && r.take(s->skipped[i].material, 32);
    if (!ok || r.left != 0) {
        // Passes count because skipped_capacity is not set until the load has succeeded.
        free_skipped(s->skipped, count);
        crypto_wipe(s, sizeof *s);
        free(s);
        return CRYPTO_BADARG;
    }
    s->remote_known = flags & 1;
    s->has_send = (flags >> 1) & 1;
    s->has_recv = (flags >> 2) & 1;
    // The array has no spare room after a load, so storing another key makes it grow.
    s->skipped_count = s->skipped_capacity = count;
    *out = s;
    return 0;
}

void ratchet_free(ratchet_state *st) {
    if (!st) return;
    free_skipped(st->skipped, st->skipped_capacity);
    crypto_wipe(st, sizeof *st);
    free(st);
    /* The thread's decoded copy of a ratchet private key goes with it. */
    q_ecc_cache_clear();
}

namespace {

// Takes ownership of s and frees it on every path; a failed earlier step skips the save and keeps
// its own code.
int save_and_free(ratchet_state *s, int rc, uint8_t *blob_out, size_t blob_size, size_t *blob_length) {
    if (rc == 0) rc = ratchet_save(s, blob_out, blob_size, blob_length);
    ratchet_free(s);
    return rc;
}

}  // namespace

int ratchet_blob_init_initiator(const uint8_t *secret, const uint8_t *ad, const uint8_t *peer_signed_prekey,
                                uint8_t *blob_out, size_t blob_size, size_t *blob_length) {
    ratchet_state *s = nullptr;
    int rc = ratchet_init_initiator(&s, secret, ad, peer_signed_prekey);
    // A null s means that init failed and has already cleaned up, so its code is returned as it
    // is.
    return s ? save_and_free(s, rc, blob_out, blob_size, blob_length) : rc;
}

int ratchet_blob_init_responder(const uint8_t *secret, const uint8_t *ad, const uint8_t *signed_prekey_private,
                                const uint8_t *signed_prekey_public, uint8_t *blob_out, size_t blob_size,
                                size_t *blob_length) {
    ratchet_state *s = nullptr;
    int rc = ratchet_init_responder(&s, secret, ad, signed_prekey_private, signed_prekey_public);
    return s ? save_and_free(s, rc, blob_out, blob_size, blob_length) : rc;
}

// On success the caller should store the new blob before sending the message: encrypting again
// from the old blob would reuse the same message key and number.
int ratchet_blob_encrypt(const uint8_t *blob, size_t blob_length, const uint8_t *plaintext, size_t length,
                         uint8_t *new_blob, size_t new_blob_size, size_t *new_blob_length, uint8_t *message,
                         size_t message_size, size_t *message_length) {
    ratchet_state *s = nullptr;
    if (ratchet_load(&s, blob, blob_length) != 0) return CRYPTO_BADARG;
    /* Encrypting never changes the blob's size. Check the room first: a
     * message whose new state cannot be saved would let the old state
     * encrypt again under the same message key. */
    if (!new_blob || !new_blob_length || new_blob_size < blob_length) {
        ratchet_free(s);
        return CRYPTO_BADARG;
    }
    int rc = ratchet_encrypt(s, plaintext, length, message, message_size, message_length);
    return save_and_free(s, rc, new_blob, new_blob_size, new_blob_length);
}

// The new blob may differ in size from the old one: a message that skips two numbers adds up to
// 136 bytes, and one opened with a kept key saves 68. A buffer of RATCHET_BLOB_MAX bytes fits any
// state.
int ratchet_blob_decrypt(const uint8_t *blob, size_t blob_length, const uint8_t *message, size_t length,
                         uint8_t *new_blob, size_t new_blob_size, size_t *new_blob_length, uint8_t *plaintext,
                         size_t plaintext_size, size_t *plaintext_length) {
    ratchet_state *s = nullptr;
    if (plaintext_length) *plaintext_length = 0;
    if (ratchet_load(&s, blob, blob_length) != 0) return CRYPTO_BADARG;
    int rc = ratchet_decrypt(s, message, length, plaintext, plaintext_size, plaintext_length);
    // Success implies a non-null plaintext_length, because ratchet_decrypt refuses a null one; the
    // dereference below relies on that.
    if (rc == 0) {
        rc = ratchet_save(s, new_blob, new_blob_size, new_blob_length);
        /* No new state, no plaintext: the caller keeps the old blob. */
        if (rc != 0 && *plaintext_length) crypto_wipe(plaintext, *plaintext_length);
    }
    /* A failure hands out no plaintext, not even a stale length. */
    if (rc != 0 && plaintext_length) *plaintext_length = 0;
    ratchet_free(s);
    return rc;
}
