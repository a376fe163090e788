/* Device pairs: opening the initiator side of a pair, keeping earlier states
 * aside, and sealing one content per pair. Each pair record is a flag byte
 * (bit 0: the first-message preamble is still pending), the 41-byte preamble
 * while it is, and the serialised double-ratchet state. */
#include <stdlib.h>
#include <string.h>

#include "client_session_internal.h"
#include "crypto_core.h"
#include "crypto_ratchet.h"
#include "device_keys.h"
#include "device_prekeys.h"
#include "engine_clock.h"
#include "envelope.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "pair_sessions.h"
#include "q_log.h"
#include "wire_codec.h"

// Keeps one double-ratchet state per conversation and remote device in the store, and encrypts
// each outgoing content separately for those devices. A pair begins when cs_dm_init_device runs
// the key agreement against a device's published prekeys and saves a record; cs_seal_pairs then
// loads, advances and saves that record for each message. The self-sync and stale-pair functions
// use key order to settle which side opens a pair, and the tracker slots in the session to tell
// when an unanswered one is due again. A state that is replaced or reset is first copied to one of
// two earlier-state slots.
#define PAIR_RECORD_MAX CS_PAIR_RECORD_MAX
#define PAIR_MAX_DEVICES CS_PAIR_DEVICES_MAX
#define PAIR_MESSAGE_MAX (CS_CONTENT_MAX + RATCHET_OVERHEAD)
// The largest envelope one pair can need: fixed part, preamble and longest ciphertext. It sizes
// the buffer in cs_seal_pairs and bounds every write into it.
#define PAIR_ENVELOPE_MAX (CS_PAIR_ENVELOPE_FIXED + PREKEY_HEADER_LEN + PAIR_MESSAGE_MAX)

// Holds at most two earlier states per pair, so a third one overwrites the older. There is no
// result to check: the callers go on to replace or remove the live state either way.
void cs_ratchet_keep_previous(cs_session *s, const uint8_t conv[16], const uint8_t device[32], const uint8_t *record,
                              size_t length) {
    ms_store *st = s->params.store;
    uint64_t t0 = 0, t1 = 0;
    // The loads below matter only for whether a slot is filled and for its time. The state bytes
    // still have to land somewhere, and as key material they go to secure memory.
    uint8_t *probe = (uint8_t *)crypto_secure_alloc(PAIR_RECORD_MAX);
    if (!probe) return;
    /* slot 0 when empty, else slot 1 when empty, else the older (0 on a tie) */
    int has0 = ms_load_ratchet_prev(st, conv, device, 0, &t0, probe, PAIR_RECORD_MAX) > 0;
    int has1 = ms_load_ratchet_prev(st, conv, device, 1, &t1, probe, PAIR_RECORD_MAX) > 0;
    crypto_secure_free(probe);
    // With both slots filled at times 500 and 300, 300 < 500 picks slot 1. With only slot 0
    // filled, slot 1 is taken and nothing is lost.
    unsigned slot = !has0 ? 0 : !has1 ? 1 : (t1 < t0 ? 1 : 0);
    if (ms_save_ratchet_prev(st, conv, device, slot, engine_wall_ms(), record, length) != 0)
        q_log(LOG_WARNING, "dm: an earlier pair state could not be kept aside");
}

// Returns 0 when a pair exists or was just stored, -1 otherwise. Without bit 0 of flags an
// existing ratchet is left alone, so calling this again is harmless; with the bit set a new pair
// takes its place and the old one is kept aside. A device without a signed prekey is refused,
// since the key agreement needs one.
int cs_dm_init_device(cs_session *s, const uint8_t conv[16], const kestrune_device_entry *dev, int flags) {
    const device_keys *k = s ? s->params.keys : NULL;
    if (!k || !s->params.store || !conv || !dev || !dev->has_signed_prekey) return -1;
    ms_store *st = s->params.store;
    if (!(flags & 1) && ms_has_ratchet(st, conv, dev->device_key) == 1) return 0;
    peer_prekey_entry peer;
    memset(&peer, 0, sizeof(peer));
    memcpy(peer.device_x25519_public, dev->device_key, 32);
    memcpy(peer.device_signing_public, dev->signing_key, 32);
    peer.signed_id = dev->signed_prekey_id;
    memcpy(peer.signed_public, dev->signed_prekey, 32);
    memcpy(peer.signature, dev->signed_prekey_sig, 64);
    peer.has_one_time = dev->has_one_time_prekey;
    peer.one_time_id = dev->one_time_prekey_id;
    memcpy(peer.one_time_public, dev->one_time_prekey, 32);
    ratchet_state *state = NULL;
    uint8_t *record = (uint8_t *)crypto_secure_alloc(PAIR_RECORD_MAX);
    int rc = -1;
    // The preamble is written straight into its final place. The record is flag byte at 0,
    // preamble at 1 to 41, ratchet state from 42, which is where the offsets below come from.
    if (record && prekeys_x3dh_initiate(&state, record + 1, k->dh_priv, k->dh_pub, &peer) == 0) {
        // Reached only once the key agreement has succeeded, so a failed attempt leaves the old
        // state in place.
        if (flags & 1) {
            // The area for the new state serves as a temporary buffer for the old record. This
            // must stay ahead of ratchet_save, which overwrites the same bytes.
            size_t old = ms_load_ratchet(st, conv, dev->device_key, record + 42, PAIR_RECORD_MAX - 42);
            if (old > 0) cs_ratchet_keep_previous(s, conv, dev->device_key, record + 42, old);
        }
        // Bit 0 is among the bits set here, so the peek reports the pair as unanswered. Sealing
        // copies this byte unchanged, so sending alone never ends the pending phase.
        record[0] = 3;
        size_t n = 0;
        // Success is reported only after the record is in the store; a session that exists only in
        // memory would be lost with the free below.
        if (ratchet_save(state, record + 42, PAIR_RECORD_MAX - 42, &n) == 0 &&
            ms_save_ratchet(st, conv, dev->device_key, record, 42 + n) == 0) {
            q_log(LOG_INFO, "dm: initiator session (conv %02x%02x%02x%02x, device %02x%02x%02x%02x)", conv[0], conv[1],
                  conv[2], conv[3], dev->device_key[0], dev->device_key[1], dev->device_key[2], dev->device_key[3]);
            rc = 0;
        }
    }
    ratchet_free(state);
    crypto_secure_free(record);
    return rc;
}

// Answers 1 only when there is at least one pair and each paired device is among the listed
// devices of own. If either list is empty the answer is 0, so a lack of data never reads as "own
// devices only".
int cs_dm_only_own_devices(ms_store *st, const uint8_t conv[16], const uint8_t own[16]) {
    if (!st || !conv || !own) return 0;
    uint8_t pairs[PAIR_MAX_DEVICES][32], mine[CS_USER_DEVICES * 32];
    size_t np = ms_list_ratchet_devices(st, conv, pairs, PAIR_MAX_DEVICES);
    // Keeps the loops inside the array even if the store reports more pairs than were asked for.
    if (np > PAIR_MAX_DEVICES) np = PAIR_MAX_DEVICES;
    size_t nm = ms_conv_member_devices(st, conv, own, mine, NULL, CS_USER_DEVICES);
    if (np == 0 || nm == 0) return 0;
    for (size_t i = 0; i < np; i++) {
        int found = 0;
        for (size_t j = 0; j < nm && !found; j++)
            found = memcmp(pairs[i], mine + 32 * j, 32) == 0;
        if (!found) return 0;
    }
    return 1;
}

int kestrune_cs_dm_only_own_devices(ms_store *st, const uint8_t conv[16], const uint8_t own[16]) {
    return cs_dm_only_own_devices(st, conv, own);
}

/* 1 when some member of the conversation has listed devices and none of
 * them is this one: such a device is no longer sealed to. */
static int device_unlisted(ms_store *st, const conv_id &conv, const uint8_t device[32], int *any_listed) {
    uint32_t members = ms_conv_member_count(st, conv.b);
    int listed = 0;
    for (uint32_t i = 0; i < members; i++) {
        user_id uid;
        uint8_t devs[CS_USER_DEVICES * KEY32_LEN];
        // A member that cannot be read is passed over and counts neither for nor against the
        // device.
        if (ms_conv_member_at(st, conv.b, i, uid.b, NULL, NULL, NULL) != 0) continue;
        size_t n = ms_conv_member_devices(st, conv.b, uid.b, devs, NULL, CS_USER_DEVICES);
        // Only ever set here, never cleared, so the caller passes in a zero. With lists A and B,
        // device C gives 1; with no lists at all the result is 0, so missing lists do not shut a
        // device out.
        if (n) *any_listed = 1;
        for (size_t j = 0; j < n; j++)
            if (memcmp(devs + 32 * j, device, 32) == 0) listed = 1;
    }
    return *any_listed && !listed;
}

// Answers 1 when pairs exist but cs_seal_pairs would drop every one of them as unlisted. The first
// device still usable ends the search with 0, and having no pairs also gives 0.
int cs_pairs_all_unlisted(ms_store *st, const conv_id &conv) {
    if (!st) return 0;
    uint8_t listed[PAIR_MAX_DEVICES][32];
    size_t n = ms_list_ratchet_devices(st, conv.b, listed, PAIR_MAX_DEVICES);
    if (n > PAIR_MAX_DEVICES) n = PAIR_MAX_DEVICES;
    for (size_t i = 0; i < n; i++) {
        int any = 0;
        if (!device_unlisted(st, conv, listed[i], &any)) return 0;
    }
    return n > 0;
}

// Tells whether pairs alone reach every other member. One paired device per member is enough; the
// member's remaining devices are not looked at.
int cs_pairs_reach_all(const cs_session *s, const conv_id &conv) {
    ms_store *st = s ? s->params.store : NULL;
    if (!st) return 0;
    // The counter may run past the array, so the scan is capped at CS_LEFT_MAX; below that only
    // the entries used so far are compared. A conversation found here gives 0 whatever its pairs
    // are.
    const uint32_t grown = s->grown_next < CS_LEFT_MAX ? s->grown_next : CS_LEFT_MAX;
    for (uint32_t i = 0; i < grown; i++)
        if (s->grown[i] == conv) return 0;
    const uint32_t members = ms_conv_member_count(st, conv.b);
    if (members <= 2) return 1; /* a direct chat: its pairs are the peer's */
    uint8_t pairs[PAIR_MAX_DEVICES][32];
    size_t np = ms_list_ratchet_devices(st, conv.b, pairs, PAIR_MAX_DEVICES);
    if (np > PAIR_MAX_DEVICES) np = PAIR_MAX_DEVICES;
    for (uint32_t i = 0; i < members; i++) {
        user_id uid;
        uint8_t devs[CS_USER_DEVICES * KEY32_LEN];
        // This user and members that cannot be read do not count against the result.
        if (ms_conv_member_at(st, conv.b, i, uid.b, NULL, NULL, NULL) != 0 || uid == s->user_id) continue;
        const size_t nd = ms_conv_member_devices(st, conv.b, uid.b, devs, NULL, CS_USER_DEVICES);
        bool paired = false;
        for (size_t d = 0; d < nd && !paired; d++)
            for (size_t p = 0; p < np && !paired; p++)
                paired = memcmp(devs + KEY32_LEN * d, pairs[p], KEY32_LEN) == 0;
        // A member with no listed devices never enters the loops and so also ends here.
        if (!paired) return 0;
    }
    return 1;
}

/* One sealed frame waiting for the others of its content. */
struct pair_out {
    uint8_t *frame;
    size_t length;
};

// Works in three stages: choose the devices, seal and store for each, then send. Returns 0 when at
// least one frame went out, and only then fills the optional outputs; device_key receives this
// device's own public key. The session is used unchecked, so the caller must pass a live one. Send
// room and receipt room are tested before an id is drawn or a ratchet moves, so with three devices
// and room for two frames nothing changes.
int cs_seal_pairs(cs_session *s, const conv_id &conv, const uint8_t *content, size_t length, uint64_t *message_id,
                  uint64_t *time_ms, uint8_t device_key[32]) {
    ms_store *st = s->params.store;
    const device_keys *k = s->params.keys;
    if (!k) return -1;
    uint8_t listed[PAIR_MAX_DEVICES][32];
    size_t n = ms_list_ratchet_devices(st, conv.b, listed, PAIR_MAX_DEVICES);
    if (n > PAIR_MAX_DEVICES) n = PAIR_MAX_DEVICES;
    uint8_t use[PAIR_MAX_DEVICES][32];
    size_t nu = 0;
    uint8_t mine[CS_USER_DEVICES * 32];
    // The own device list is needed only in own-only mode; otherwise nm stays 0 and the comparison
    // loop below does not run.
    size_t nm = s->seal_own_only ? ms_conv_member_devices(st, conv.b, s->user_id.b, mine, NULL, CS_USER_DEVICES) : 0;
    for (size_t i = 0; i < n; i++) {
        // In normal mode own starts as 1 and each pair passes; in own-only mode it starts as 0 and
        // needs a match. any is zeroed per device because device_unlisted only sets it.
        int any = 0, own = !s->seal_own_only;
        for (size_t j = 0; j < nm && !own; j++)
            own = memcmp(listed[i], mine + 32 * j, 32) == 0;
        if (own && !device_unlisted(st, conv, listed[i], &any)) memcpy(use[nu++], listed[i], 32);
    }
    /* all or nothing: every frame of the content and its receipt entry need room */
    if (nu == 0 || (size_t)conn_send_room(s->connection) < nu || CS_SENT_RING - s->sent_count < nu) return -1;
    /* a text sent again keeps its id, so that a receiver holding it takes it once */
    uint64_t id = s->reseal_id ? s->reseal_id : ms_conv_next_seq(st, conv.b);
    // An id of 0 means none could be drawn. A reused id must first be accepted by
    // ms_conv_cover_seq, or the content is not sent.
    if (id == 0 || (s->reseal_id && ms_conv_cover_seq(st, conv, id) != 0)) return -1;
    uint64_t now = engine_wall_ms();
    // The two record buffers stay with the session and are wiped, not freed, at the end. One that
    // could not be allocated is tried again on the next call.
    for (uint8_t *&buf : s->seal_scratch)
        if (!buf) buf = (uint8_t *)crypto_secure_alloc(PAIR_RECORD_MAX);
    uint8_t *record = s->seal_scratch[0], *fresh = s->seal_scratch[1];
    uint8_t *env = (uint8_t *)malloc(PAIR_ENVELOPE_MAX);
    pair_out out[PAIR_MAX_DEVICES];
    memset(out, 0, sizeof(out));
    size_t ready = 0;
    int failed = !record || !fresh || !env;
    // Two kinds of trouble are kept apart: an unreadable pair is skipped and the others go on,
    // while a failure in sealing, saving or framing sets failed and stops the whole content.
    for (size_t i = 0; i < nu && !failed; i++) {
        size_t rlen = ms_load_ratchet(st, conv.b, use[i], record, PAIR_RECORD_MAX);
        if (rlen < 1) continue; /* missing: skipped */
        int pre = record[0] & CS_PAIR_PENDING;
        // Where the ratchet state starts: behind the flag byte, and behind the preamble too while
        // that is pending. The same offset is used to write the advanced record.
        size_t off = pre ? CS_PAIR_PENDING_LEN : CS_PAIR_FLAG_LEN;
        if (rlen <= off) continue; /* damaged: skipped */
        ratchet_state *state = NULL;
        if (ratchet_load(&state, record + off, rlen - off) != 0) continue;
        /* the envelope: header, flag, this device's key, preamble, ratchet message */
        envelope_header h;
        memset(&h, 0, sizeof(h));
        h.conversation_id = conv;
        h.sender_id = s->user_id;
        h.counter = id;
        h.send_time = now;
        // The buffer is shared by all devices, so the header is encoded anew each time. Id and
        // time are the same in every copy, which makes them one message.
        envelope_header_encode(&h, env);
        byte_writer ew = byte_writer_over(env, PAIR_ENVELOPE_MAX);
        (void)ew.reserve(ENVELOPE_HEADER_SIZE); /* encoded above */
        // Tells the reader whether a preamble stands between the device key and the ratchet
        // message.
        ew.u8(pre ? CS_PAIR_WITH_PREAMBLE : CS_PAIR_NO_PREAMBLE);
        ew.put(k->dh_pub, KEY32_LEN);
        if (pre) ew.put(record + CS_PAIR_FLAG_LEN, PREKEY_HEADER_LEN);
        // Length of the part in clear. The ciphertext is written directly behind it, so only the
        // remaining capacity may be offered to ratchet_encrypt.
        size_t e = ew.n;
        size_t mlen = 0, slen = 0;
        /* save before send: the advanced state is stored before any frame
         * goes out, or a later content would reuse this message key */
        int ok = ratchet_encrypt(state, content, length, env + e, PAIR_ENVELOPE_MAX - e, &mlen) == 0 &&
                 ratchet_save(state, fresh + off, PAIR_RECORD_MAX - off, &slen) == 0;
        ratchet_free(state);
        if (ok) {
            memcpy(fresh, record, off); /* flag byte and preamble unchanged */
            ok = ms_save_ratchet(st, conv.b, use[i], fresh, off + slen) == 0;
        }
        // Devices handled earlier in the loop keep their advanced states although no frame is
        // sent. To them this looks like a lost message, which a double ratchet tolerates.
        if (!ok) {
            q_log(LOG_WARNING, "dm: conv %02x%02x%02x%02x: a pair state could not be advanced and saved: nothing sent",
                  conv.b[0], conv.b[1], conv.b[2], conv.b[3]);
            failed = 1;
            break;
        }
        e += mlen;
        // The extra 16 bytes hold the tag and length of the single field around the envelope.
        size_t cap = e + 16;
        out[ready].frame = (uint8_t *)malloc(cap);
        tlv_writer w;
        if (!out[ready].frame) {
            failed = 1;
            break;
        }
        tlv_writer_init(&w, out[ready].frame, cap);
        tlv_put(&w, WIRE_TAG_ENVELOPE, env, (uint32_t)e);
        if (tlv_writer_finish(&w, &out[ready].length) != WIRE_OK) {
            failed = 1;
            break;
        }
        // Counted only once the frame is complete, so the send loop never meets a half-built one.
        ready++;
    }
    size_t sent = 0;
    if (!failed) {
        // Sending starts after all sealing is done, so a failure above lets nothing out. A frame
        // that is not accepted gets no receipt entry, which keeps entries and sent frames one to
        // one.
        for (size_t i = 0; i < ready; i++) {
            if (cs_send_frame(s, WIRE_FRAME_ENVELOPE, out[i].frame, out[i].length) != 0) continue;
            // The next free place behind the queued entries, wrapping at the end. In a ring of 8
            // with head 6 and count 3 it is (6 + 3) % 8 = 1.
            cs_sent_entry *se = &s->sent[(s->sent_head + s->sent_count) % CS_SENT_RING];
            se->conv = conv;
            se->message_id = id;
            se->sender_device = key32::from(k->dh_pub);
            se->last = 0;
            se->silent = 0;
            s->sent_count++;
            s->sent_appended++;
            sent++;
        }
        // Marks the end of this content's entries; three sent frames give 0, 0, 1. It has to wait
        // for the loop to finish, because the last device's frame may not have gone out.
        if (sent) s->sent[(s->sent_head + s->sent_count - 1) % CS_SENT_RING].last = 1;
    }
    for (size_t i = 0; i < ready; i++)
        free(out[i].frame);
    // Both record buffers held ratchet keys. They are kept for the next call, so wiping is all
    // that happens to them here.
    if (record) crypto_wipe(record, PAIR_RECORD_MAX);
    if (fresh) crypto_wipe(fresh, PAIR_RECORD_MAX);
    if (env) crypto_wipe(env, PAIR_ENVELOPE_MAX);
    free(env);
    if (!sent) return -1;
    if (message_id) *message_id = id;
    if (time_ms) *time_ms = now;
    if (device_key) memcpy(device_key, k->dh_pub, 32);
    return 0;
}

/* ---- the pair tracker, upkeep and reset ---- */

kestrune_pair_slot *cs_dm_pair_slot(cs_session *s, const uint8_t conv[16], const uint8_t device[32], int claim) {
    kestrune_pair_area *a = s ? (kestrune_pair_area *)s->pair_area : NULL;
    if (!a || !conv || !device) return NULL;
    for (kestrune_pair_slot &slot : a->slots)
        if (slot.in_use && slot.conv.is(conv) && slot.device.is(device)) return &slot;
    // Without claim this is a pure lookup and a miss gives NULL. The returned pointer refers into
    // the session's shared area and is good only until a later claim reuses that slot.
    if (!claim) return NULL;
    kestrune_pair_slot *pick = NULL;
    for (kestrune_pair_slot &slot : a->slots)
        if (!slot.in_use) {
            pick = &slot;
            break;
        }
    if (!pick) { /* all busy: the oldest opened, the first on a tie */
        // A claim therefore always finds a slot, at the cost of another pair's count. Opening
        // times 900, 400, 400 give up the second slot.
        pick = &a->slots[0];
        for (kestrune_pair_slot &slot : a->slots)
            if (slot.opened < pick->opened) pick = &slot;
    }
    // Clears the count of the slot's former pair, so the new pair starts from zero.
    memset(pick, 0, sizeof(*pick));
    pick->conv = conv_id::from(conv);
    pick->device = key32::from(device);
    pick->opened = engine_wall_ms();
    pick->in_use = 1;
    return pick;
}

// Returns 1 while the stored pair still carries its preamble, meaning the peer has not answered
// yet. A missing or short record and a failed allocation all give 0. prekey_id is written only
// when the result is 1.
int cs_ratchet_state_peek(cs_session *s, const uint8_t conv[16], const uint8_t device[32], uint32_t *prekey_id) {
    ms_store *st = s ? s->params.store : NULL;
    if (!st || !conv || !device) return 0;
    uint8_t *record = (uint8_t *)crypto_secure_alloc(PAIR_RECORD_MAX);
    if (!record) return 0;
    size_t n = ms_load_ratchet(st, conv, device, record, PAIR_RECORD_MAX);
    int pending = n > 1 + PREKEY_HEADER_LEN && (record[0] & 1);
    // The id is big-endian at offset 32 of the preamble, one further in the record because of the
    // flag byte. Bytes 0, 0, 1, 2 give 258.
    if (pending && prekey_id)
        *prekey_id = (uint32_t)record[1 + 32] << 24 | (uint32_t)record[1 + 33] << 16 | (uint32_t)record[1 + 34] << 8 |
                     record[1 + 35];
    crypto_secure_free(record);
    return pending;
}

static int upkeep_ready(const cs_session *s) {
    return s && s->state == CS_STATE_SIGNED_IN && s->params.keys && s->params.store;
}

// Returns 0 when at least one device has a pair afterwards, whether new or already there. Devices
// past CS_USER_DEVICES are ignored.
int kestrune_cs_dm_init_conv(cs_session *s, const uint8_t conv[16], const kestrune_user_record *peer) {
    if (!upkeep_ready(s) || !conv || !peer || peer->device_count == 0) return -1;
    uint64_t n = peer->device_count < CS_USER_DEVICES ? peer->device_count : CS_USER_DEVICES;
    int any = 0;
    // Every device is tried even after a success, because |= does not stop early.
    for (uint64_t i = 0; i < n; i++)
        any |= cs_dm_init_device(s, conv, &peer->devices[i], 0) == 0;
    return any ? 0 : -1;
}

// Opens missing pairs with the devices in the record and reopens unanswered ones. Returns how many
// were opened, which may be 0, or -1 when the session or record is not usable.
int kestrune_cs_dm_self_sync(cs_session *s, const uint8_t conv[16], const kestrune_user_record *own) {
    if (!s || !conv || !own) return -1;
    if (!own->valid || !upkeep_ready(s)) return -1;
    ms_store *st = s->params.store;
    const uint8_t *mine = s->params.keys->dh_pub;
    uint64_t n = own->device_count < CS_USER_DEVICES ? own->device_count : CS_USER_DEVICES;
    int count = 0;
    for (uint64_t i = 0; i < n; i++) {
        const kestrune_device_entry *d = &own->devices[i];
        // If both sides follow this rule, only one opens and two openings cannot cross. With a key
        // starting 0x20, a device at 0x10 is left to open by itself and 0x90 is opened from here;
        // equality skips this very device.
        if (memcmp(d->device_key, mine, 32) <= 0) continue; /* the lower key opens the pair */
        int opened = 0;
        if (ms_has_ratchet(st, conv, d->device_key) != 1) {
            opened = cs_dm_init_device(s, conv, d, 0) == 0;
        } else {
            uint32_t pending_id = 0;
            kestrune_pair_slot *slot = cs_dm_pair_slot(s, conv, d->device_key, 0);
            // All conditions must hold. With pending id 7, published id 8 and a count of 3 the
            // pair is reopened; with a count of 2, or id 7 still published, it stays. A pair
            // without a slot has no count and is left alone.
            if (cs_ratchet_state_peek(s, conv, d->device_key, &pending_id) && slot && slot->id_count >= 3 &&
                d->has_signed_prekey && d->signed_prekey_id != pending_id) {
                q_log(LOG_NOTICE,
                      "dm: conv %02x%02x%02x%02x: device %02x%02x%02x%02x never answered our init and has rotated its "
                      "prekey: opening the pair again",
                      conv[0], conv[1], conv[2], conv[3], d->device_key[0], d->device_key[1], d->device_key[2],
                      d->device_key[3]);
                // Flag 1 forces the new pair and moves the unanswered state to an earlier-state
                // slot.
                opened = cs_dm_init_device(s, conv, d, 1) == 0;
            }
        }
        if (!opened) continue;
        kestrune_pair_slot *slot = cs_dm_pair_slot(s, conv, d->device_key, 1);
        if (slot) {
            // The count starts over, so the new opening gets its full number of tries. The slot
            // may be an old one, so its time is renewed too; otherwise it would be among the first
            // to be reused.
            slot->id_count = 0;
            slot->opened = engine_wall_ms();
        }
        count++;
    }
    return count;
}

// Counts the pairs this side should open or reopen, and changes nothing. Unlike the self-sync it
// does not ask for a signed-in session or a rotated prekey, so it can report more than a sync
// would open.
int kestrune_cs_dm_stale_pairs(cs_session *s, const uint8_t conv[16], const kestrune_user_record *rec) {
    if (!s || !conv || !rec || !s->params.keys || !s->params.store) return -1;
    if (!rec->valid) return 0;
    ms_store *st = s->params.store;
    uint64_t n = rec->device_count < CS_USER_DEVICES ? rec->device_count : CS_USER_DEVICES;
    int count = 0;
    for (uint64_t i = 0; i < n; i++) {
        const kestrune_device_entry *d = &rec->devices[i];
        // Pairs the other side must open, and devices that offer no signed prekey, are left out
        // because this side could not open them.
        if (memcmp(d->device_key, s->params.keys->dh_pub, 32) <= 0 || !d->has_signed_prekey) continue;
        if (ms_has_ratchet(st, conv, d->device_key) != 1) {
            count++;
            continue;
        }
        kestrune_pair_slot *slot = cs_dm_pair_slot(s, conv, d->device_key, 0);
        if (cs_ratchet_state_peek(s, conv, d->device_key, NULL) && slot && slot->id_count > 2) count++;
    }
    return count;
}

// Removes the conversation's pairs with other users' devices after copying their states aside;
// pairs with this user's own devices stay. Returns the number of pairs removed, or -1. No new pair
// is opened here.
int kestrune_cs_dm_reset(cs_session *s, const uint8_t conv[16]) {
    ms_store *st = s ? s->params.store : NULL;
    if (!st || !conv) return -1;
    uint8_t pairs[PAIR_MAX_DEVICES][32], mine[CS_USER_DEVICES * 32];
    size_t np = ms_list_ratchet_devices(st, conv, pairs, PAIR_MAX_DEVICES);
    if (np > PAIR_MAX_DEVICES) np = PAIR_MAX_DEVICES;
    size_t nm = ms_conv_member_devices(st, conv, s->user_id.b, mine, NULL, CS_USER_DEVICES);
    // Allocated ahead of the loop, so a lack of memory ends the call before any pair is touched.
    uint8_t *record = (uint8_t *)crypto_secure_alloc(PAIR_RECORD_MAX);
    if (!record) return -1;
    int set_aside = 0;
    for (size_t i = 0; i < np; i++) {
        int own = 0;
        for (size_t j = 0; j < nm && !own; j++)
            own = memcmp(pairs[i], mine + 32 * j, 32) == 0;
        if (own) continue;
        size_t n = ms_load_ratchet(st, conv, pairs[i], record, PAIR_RECORD_MAX);
        // The copy must come before the removal, which takes the live record out of the store.
        if (n > 0) cs_ratchet_keep_previous(s, conv, pairs[i], record, n);
        ms_remove_ratchet(st, conv, pairs[i]);
        set_aside++;
    }
    crypto_secure_free(record);
    q_log(LOG_NOTICE, "dm: conv %02x%02x%02x%02x: secure session reset, %d pair(s) set aside (D-132)", conv[0], conv[1],
          conv[2], conv[3], set_aside);
    return set_aside;
}
