/*
 * Makes sets of X25519 prekeys, keeps up to three as byte records and runs both sides of the X3DH
 * agreement that starts a ratchet. prekeys_generate fills a set, prekeys_bundle_push puts it in
 * front of the older ones, and the bundle is serialised and parsed as a whole. An incoming header
 * goes through prekeys_respond_any, which finds the set by its signed id, to prekeys_x3dh_respond,
 * which removes the one-time prekey it used. That removal is made in memory, so the bundle must be
 * serialised again for it to last.
 */
#include "device_prekeys.h"

#include <string.h>

#include "crypto_core.h"
#include "wire_codec.h"

void prekeys_set_wipe(prekey_set *set) {
    if (set) crypto_wipe(set, sizeof *set);
}

void prekeys_bundle_wipe(prekey_bundle *bundle) {
    if (bundle) crypto_wipe(bundle, sizeof *bundle);
}

// Ids run on from start_id: with 1 the signed prekey is 1 and the one-time prekeys are 2 to 17, so
// the next free id is 18. The owner pointers must not point into set, which is wiped before they
// are read.
int prekeys_generate(prekey_set *set, const uint8_t owner_private[32], const uint8_t owner_public[32],
                     const uint8_t owner_seed[32], const uint8_t owner_signing_public[32], uint32_t start_id) {
    if (!set || !owner_private || !owner_public || !owner_seed || !owner_signing_public) return -1;
    prekeys_set_wipe(set);
    memcpy(set->owner_x25519_private, owner_private, 32);
    memcpy(set->owner_x25519_public, owner_public, 32);
    memcpy(set->owner_signing_seed, owner_seed, 32);
    memcpy(set->owner_signing_public, owner_signing_public, 32);
    set->signed_id = start_id;
    if (crypto_x25519_keypair(set->signed_private, set->signed_public) != 0 ||
        prekey_sign(owner_seed, set->signed_public, set->signature) != 0) {
        prekeys_set_wipe(set);
        return -1;
    }
    set->one_time_count = PREKEY_ONE_TIME_MAX;
    for (uint32_t i = 0; i < PREKEY_ONE_TIME_MAX; i++) {
        prekey_one_time *ot = &set->one_time[i];
        ot->id = start_id + i + 1;
        if (crypto_x25519_keypair(ot->private_key, ot->public_key) != 0) {
            prekeys_set_wipe(set);
            return -1;
        }
    }
    return 0;
}

// Sends public halves and ids only. The puts are not checked one by one; tlv_writer_finish
// decides. A full set makes 3 + 2 * 16 = 35 fields with 676 value bytes, so PREKEY_UPLOAD_MAX
// leaves 5 bytes of framing for each.
int prekeys_upload_tlv(const prekey_set *set, uint8_t *buffer, size_t size, size_t *length) {
    if (!set || !buffer || !length || set->one_time_count > PREKEY_ONE_TIME_MAX) return -1;
    tlv_writer w;
    tlv_writer_init(&w, buffer, size);
    tlv_put(&w, WIRE_TAG_SIGNED_PREKEY, set->signed_public, 32);
    tlv_put(&w, WIRE_TAG_SIGNED_PREKEY_SIGNATURE, set->signature, 64);
    tlv_put_u32(&w, WIRE_TAG_SIGNED_PREKEY_ID, set->signed_id);
    for (int i = 0; i < set->one_time_count; i++) {
        tlv_put(&w, WIRE_TAG_ONE_TIME_PREKEY, set->one_time[i].public_key, 32);
        tlv_put_u32(&w, WIRE_TAG_ONE_TIME_PREKEY_ID, set->one_time[i].id);
    }
    return tlv_writer_finish(&w, length) == 0 ? 0 : -1;
}

int prekeys_x3dh_initiate(ratchet_state **state, uint8_t header[PREKEY_HEADER_LEN], const uint8_t own_private[32],
                          const uint8_t own_public[32], const peer_prekey_entry *peer) {
    if (!state || !header || !own_private || !own_public || !peer) return -1;
    // The signed prekey is used only after its signature checks against the peer's device signing
    // key; otherwise nothing is computed and header stays untouched.
    if (prekey_verify(peer->device_signing_public, peer->signed_public, peer->signature) != 0) return -1;
    uint8_t ephemeral[32], secret[32], ad[RATCHET_AD_LEN];
    int rc = -1;
    if (x3dh_initiate(own_private, own_public, peer->device_x25519_public, peer->signed_public,
                      peer->has_one_time ? peer->one_time_public : nullptr, ephemeral, secret, ad) == 0 &&
        ratchet_init_initiator(state, secret, ad, peer->signed_public) == 0) {
        // 32 ephemeral key + 4 signed id + 1 flag + 4 one-time id = 41 bytes, written once both
        // steps have succeeded. Without a one-time prekey the last five bytes are 0.
        memcpy(header, ephemeral, 32);
        be_put32(header + 32, peer->signed_id);
        header[36] = peer->has_one_time ? 1 : 0;
        be_put32(header + 37, peer->has_one_time ? peer->one_time_id : 0);
        rc = 0;
    }
    crypto_wipe(secret, sizeof secret);
    return rc;
}

int prekeys_x3dh_respond(ratchet_state **state, const uint8_t *header, size_t header_length,
                         const uint8_t peer_device_public[32], prekey_set *set) {
    if (!state || !header || !peer_device_public || !set || header_length != PREKEY_HEADER_LEN) return -1;
    if (be_get32(header + 32) != set->signed_id || set->one_time_count > PREKEY_ONE_TIME_MAX) return -1;
    int slot = -1;
    uint8_t one_time_private[32];
    // Any nonzero flag asks for a one-time prekey. An id not in the set, such as one already used,
    // ends the call: going on without that key would give a secret unlike the initiator's.
    if (header[36]) {
        uint32_t id = be_get32(header + 37);
        for (int i = 0; i < set->one_time_count && slot < 0; i++)
            if (set->one_time[i].id == id) slot = i;
        if (slot < 0) return -1;
        memcpy(one_time_private, set->one_time[slot].private_key, 32);
    }
    uint8_t secret[32], ad[RATCHET_AD_LEN];
    int rc = -1;
    if (x3dh_respond(set->owner_x25519_private, set->owner_x25519_public, set->signed_private,
                     slot >= 0 ? one_time_private : nullptr, peer_device_public, header, secret, ad) == 0 &&
        ratchet_init_responder(state, secret, ad, set->signed_private, set->signed_public) == 0) {
        rc = 0;
        // Spent only after both steps succeeded, so a failing header does not use a prekey up.
        // With 16 live and slot 3 used, slot 15 moves to 3, 15 is wiped and the count becomes 15;
        // the lost order does not matter, as lookups go by id.
        if (slot >= 0) {
            /* The used one-time prekey is gone for good: the last live slot
             * takes its place. */
            int last = set->one_time_count - 1;
            if (slot != last) set->one_time[slot] = set->one_time[last];
            crypto_wipe(&set->one_time[last], sizeof set->one_time[last]);
            set->one_time_count--;
        }
    }
    crypto_wipe(secret, sizeof secret);
    crypto_wipe(one_time_private, sizeof one_time_private);
    return rc;
}

// A peer may still use prekeys from before the newest set, so the kept sets are searched by signed
// id. The length test here only makes the id readable; prekeys_x3dh_respond insists on exactly 41.
int prekeys_respond_any(ratchet_state **state, const uint8_t *header, size_t header_length,
                        const uint8_t peer_device_public[32], prekey_bundle *bundle) {
    if (!header || !bundle || header_length <= 40 || bundle->set_count == 0) return -1;
    uint32_t id = be_get32(header + 32);
    for (int i = 0; i < bundle->set_count && i < PREKEY_BUNDLE_MAX_SETS; i++)
        if (bundle->sets[i].signed_id == id)
            return prekeys_x3dh_respond(state, header, header_length, peer_device_public, &bundle->sets[i]);
    return -1;
}

int prekeys_set_serialize(const prekey_set *set, uint8_t *out, size_t out_size, size_t *length) {
    if (!set || !out || !length || set->one_time_count > PREKEY_ONE_TIME_MAX) return -1;
    // 265 covers everything through the count byte, and each one-time prekey adds 4 + 32 + 32 =
    // 68, so a full set takes 265 + 16 * 68 = 1353 bytes. The record holds private keys in the
    // clear.
    size_t need = PREKEY_SET_RECORD_BASE + PREKEY_SET_RECORD_SLOT * (size_t)set->one_time_count;
    if (out_size < need) return -1;
    uint8_t *p = out;
    memcpy(p, "DPK1", 4), p += 4;
    memcpy(p, set->owner_x25519_private, 32), p += 32;
    memcpy(p, set->owner_x25519_public, 32), p += 32;
    memcpy(p, set->owner_signing_seed, 32), p += 32;
    memcpy(p, set->owner_signing_public, 32), p += 32;
    be_put32(p, set->signed_id), p += 4;
    memcpy(p, set->signed_private, 32), p += 32;
    memcpy(p, set->signed_public, 32), p += 32;
    memcpy(p, set->signature, 64), p += 64;
    *p++ = set->one_time_count;
    for (int i = 0; i < set->one_time_count; i++) {
        be_put32(p, set->one_time[i].id), p += 4;
        memcpy(p, set->one_time[i].private_key, 32), p += 32;
        memcpy(p, set->one_time[i].public_key, 32), p += 32;
    }
    *length = need;
    return 0;
}

int prekeys_set_parse(prekey_set *set, const uint8_t *record, size_t length) {
    if (!set || !record) return -1;
    prekeys_set_wipe(set);
    if (length < PREKEY_SET_RECORD_BASE || memcmp(record, "DPK1", 4) != 0) return -1;
    // The count sits right after the signature, readable because the length is at least 265. The
    // length must then match it exactly: 2 one-time prekeys need 265 + 136 = 401 bytes.
    uint8_t count = record[264];
    if (count > PREKEY_ONE_TIME_MAX || length != PREKEY_SET_RECORD_BASE + PREKEY_SET_RECORD_SLOT * (size_t)count)
        return -1;
    const uint8_t *p = record + 4;
    memcpy(set->owner_x25519_private, p, 32), p += 32;
    memcpy(set->owner_x25519_public, p, 32), p += 32;
    memcpy(set->owner_signing_seed, p, 32), p += 32;
    memcpy(set->owner_signing_public, p, 32), p += 32;
    set->signed_id = be_get32(p), p += 4;
    memcpy(set->signed_private, p, 32), p += 32;
    memcpy(set->signed_public, p, 32), p += 32;
    memcpy(set->signature, p, 64), p += 64;
    set->one_time_count = *p++;
    for (int i = 0; i < count; i++) {
        set->one_time[i].id = be_get32(p), p += 4;
        memcpy(set->one_time[i].private_key, p, 32), p += 32;
        memcpy(set->one_time[i].public_key, p, 32), p += 32;
    }
    return 0;
}

int prekeys_bundle_serialize(const prekey_bundle *bundle, uint8_t *out, size_t out_size, size_t *length) {
    if (!bundle || !out || !length || bundle->set_count > PREKEY_BUNDLE_MAX_SETS || out_size <= 8) return -1;
    memcpy(out, "DPKB", 4);
    be_put32(out + 4, bundle->next_id);
    out[8] = bundle->set_count;
    size_t pos = 9;
    for (int i = 0; i < bundle->set_count; i++) {
        size_t n;
        // pos does not pass out_size, because a set is written only when it fits, so the
        // subtractions cannot wrap. On failure the whole buffer is wiped, as earlier sets may have
        // left private keys in it.
        if (out_size - pos < 2 || prekeys_set_serialize(&bundle->sets[i], out + pos + 2, out_size - pos - 2, &n) != 0) {
            crypto_wipe(out, out_size);
            return -1;
        }
        be_put16(out + pos, (uint16_t)n);
        pos += 2 + n;
    }
    *length = pos;
    return 0;
}

// Scans all live slots because the removal in prekeys_x3dh_respond leaves them out of id order.
static uint32_t largest_id(const prekey_set *set) {
    uint32_t m = set->signed_id;
    for (int i = 0; i < set->one_time_count; i++)
        if (set->one_time[i].id > m) m = set->one_time[i].id;
    return m;
}

int prekeys_bundle_parse(prekey_bundle *bundle, const uint8_t *data, size_t length) {
    if (!bundle) return -1;
    prekeys_bundle_wipe(bundle);
    bundle->next_id = 1;
    // No stored data is a valid start, not an error: an empty bundle with ids from 1.
    if (!data || length == 0) return 0;
    int rc = -1;
    if (length > 3 && !memcmp(data, "DPK1", 4)) {
        if (prekeys_set_parse(&bundle->sets[0], data, length) == 0) {
            bundle->set_count = 1;
            // A lone set carries no next_id, so it is taken from the ids: signed 1 with one-time
            // prekeys 2 to 17 gives 18.
            bundle->next_id = largest_id(&bundle->sets[0]) + 1;
            rc = 0;
        }
    } else if (length > 8 && !memcmp(data, "DPKB", 4)) {
        uint32_t next = be_get32(data + 4);
        uint8_t count = data[8];
        if (count <= PREKEY_BUNDLE_MAX_SETS && next != 0) {
            size_t pos = 9;
            int parsed = 0;
            for (; parsed < count; parsed++) {
                if (length - pos < 2) break;
                size_t n = be_get16(data + pos);
                if (length - pos - 2 < n || prekeys_set_parse(&bundle->sets[parsed], data + pos + 2, n) != 0) break;
                pos += 2 + n;
            }
            // Missing sets and trailing bytes both fail, and set_count stays 0 until everything
            // has parsed.
            if (parsed == count && pos == length) {
                bundle->next_id = next;
                bundle->set_count = count;
                rc = 0;
            }
        }
    }
    /* Half-parsed private keys are not left behind. */
    if (rc != 0) {
        prekeys_bundle_wipe(bundle);
        bundle->next_id = 1;
    }
    return rc;
}

// set must lie outside the bundle, because the shift overwrites slots before it is copied. The
// oldest of three drops out by being overwritten. next_id is not advanced here; that is left to
// the caller.
void prekeys_bundle_push(prekey_bundle *bundle, const prekey_set *set) {
    if (!bundle || !set) return;
    for (int i = PREKEY_BUNDLE_MAX_SETS - 1; i > 0; i--)
        bundle->sets[i] = bundle->sets[i - 1];
    bundle->sets[0] = *set;
    bundle->set_count =
        (uint8_t)(bundle->set_count + 1 > PREKEY_BUNDLE_MAX_SETS ? PREKEY_BUNDLE_MAX_SETS : bundle->set_count + 1);
    /* The slot past the live sets holds no dropped private keys. */
    for (int i = bundle->set_count; i < PREKEY_BUNDLE_MAX_SETS; i++)
        prekeys_set_wipe(&bundle->sets[i]);
}

// Writes the positions, in rising order, of the keys not in excluded; a NULL excluded leaves none
// out. Three keys with the middle one excluded give 0 and 2, and return 2. It stops silently at
// capacity, so a full result may be incomplete.
size_t pick_unlisted(const uint8_t (*keys)[32], size_t count, const uint8_t (*excluded)[32], size_t excluded_count,
                     size_t *indexes, size_t capacity) {
    if (!keys || !indexes || count == 0 || capacity == 0) return 0;
    size_t written = 0;
    for (size_t i = 0; i < count && written < capacity; i++) {
        bool listed = false;
        for (size_t j = 0; excluded && j < excluded_count && !listed; j++)
            listed = !memcmp(keys[i], excluded[j], 32);
        if (!listed) indexes[written++] = i;
    }
    return written;
}
