/* After sign-in: envelopes the server delivers live or from history,
 * opened under the conversation key and applied to the message store once
 * their sending device proved them (every member holds the key); a vouch
 * for a key goes to client_session_vouch.cpp.
 * Pair envelopes (zero salt) open through the pair of their sending device;
 * one from a device the conversation does not list waits for the next
 * sync, and is given up once the conversation's information refuses the
 * device. */
#include <stdlib.h>
#include <string.h>

#include "client_session_contents.h"
#include "client_session_internal.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "crypto_ratchet.h"
#include "device_keys.h"
#include "device_prekeys.h"
#include "engine_clock.h"
#include "envelope.h"
#include "group_proofs.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_prefs.h"
#include "msg_unreadable.h"
#include "pair_sessions.h"
#include "q_log.h"
#include "wire_codec.h"

#define CS_FREEZE_SYNCS 3u

namespace {

int all_zero(const uint8_t *p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= p[i];
    return acc == 0;
}

/* A removed member still holds old keys: only current members may post. */
int is_member(const ms_store *st, const conv_id &conv, const user_id &user) {
    uint32_t n = ms_conv_member_count(st, conv.b);
    for (uint32_t i = 0; i < n; i++) {
        user_id id;
        if (ms_conv_member_at(st, conv.b, i, id.b, NULL, NULL, NULL) == 0 && id == user) return 1;
    }
    return 0;
}

/* An envelope that may open later (a key or a device list still on its way)
 * holds the conversation's live mark back, so that the next sync asks for it
 * again; after CS_FREEZE_SYNCS such syncs while the store is open the mark
 * passes it, so that one bad envelope is not fetched for ever. */
bool hold_mark(cs_session *s, const conv_id &conv, uint64_t seq) {
    ms_store *st = s->params.store;
    if (ms_conv_frozen_syncs(st, conv) < CS_FREEZE_SYNCS) {
        ms_conv_freeze_received(st, conv.b);
        return false;
    }
    if (seq && !ms_conv_received_frozen(st, conv) && ms_conv_sync_mark(st, conv.b) < seq)
        q_log(LOG_NOTICE,
              "session: conv %02x%02x%02x%02x: an envelope still does not open after %u syncs: the mark "
              "passes it (sequence %llu)",
              conv.b[0], conv.b[1], conv.b[2], conv.b[3], CS_FREEZE_SYNCS, (unsigned long long)seq);
    if (seq) cs_note_received(s, conv, seq);
    return true;
}

void note_failed(cs_session *s, const envelope_header *h, int history, int pair, uint64_t seq) {
    /* given up: a history page is not read again, a pair message's mark
     * passes it at once, a conversation-key envelope's after its syncs */
    bool given_up = history || pair;
    if (!history) {
        if (!pair)
            given_up = hold_mark(s, h->conversation_id, seq);
        else if (seq)
            cs_note_received(s, h->conversation_id, seq);
    }
    /* The conversation's chat says how much of its history this device
     * could not read. A history envelope from after the first one that
     * opened live here is none of that: it was this device's own copy, its
     * key spent once read, or the copy for another device; one that did
     * not open live was counted then. */
    bool unreadable = !history || ms_conv_history_before_live(s->params.store, h->conversation_id, seq);
    /* A direct conversation's messages travel over its pairs: what its
     * history holds under its key (a key's vouch, a profile) is no message,
     * and a device that lacks the key reads every message there all the
     * same. */
    if (history && !pair && ms_conv_kind(s->params.store, h->conversation_id.b) == CONV_DIRECT) unreadable = false;
    if (given_up && unreadable && ms_conv_note_unreadable(s->params.store, h->conversation_id, seq) < 0)
        q_log(LOG_WARNING, "session: the count of envelopes that did not open could not be written");
    s->undelivered++;
    q_log(LOG_NOTICE, "session: an envelope did not open (%s, conv %02x%02x%02x%02x, history %d, %lu so far)",
          pair ? "ratchet DM" : "conv_key", h->conversation_id.b[0], h->conversation_id.b[1], h->conversation_id.b[2],
          h->conversation_id.b[3], history, (unsigned long)s->undelivered);
}

void note_waiting(cs_session *s, const conv_id &conv) {
    kestrune_pair_area *a = (kestrune_pair_area *)s->pair_area;
    if (!a || kestrune_cs_conv_waiting(s, conv.b)) return;
    conv.to(a->waiting[a->waiting_next % CS_WAITING_RING]);
    a->waiting_next = (uint8_t)((a->waiting_next + 1) % CS_WAITING_RING);
    if (a->waiting_count < CS_WAITING_RING) a->waiting_count++;
}

void apply(cs_session *s, const envelope_header *h, const uint8_t device[32], const uint8_t *c, size_t n, uint64_t seq,
           int history, int pair) {
    cs_delivered d;
    d.header = h;
    memcpy(d.device, device, 32);
    d.seq = seq;
    d.history = history;
    d.pair = pair;
    cs_apply_content(s, &d, c, n);
    /* the first envelope that opened live: history from before it is
     * history from before this device */
    if (!history && ms_conv_note_live(s->params.store, h->conversation_id, seq) < 0)
        q_log(LOG_WARNING, "session: the first envelope opened live could not be noted");
}

/* An envelope opens only from a device the conversation lists for its
 * sender. One that lists nobody (its information not here yet, or a list
 * the server left empty) vouches for no device: whoever made a pair with
 * us could otherwise write there under any member's name, and a profile
 * so sent would rename that person everywhere. Such envelopes wait for
 * the information as an unlisted device's do. */
int device_listed(const ms_store *st, const conv_id &conv, const user_id &user, const uint8_t device[32]) {
    uint8_t devs[CS_USER_DEVICES][32];
    size_t n = ms_conv_member_devices(st, conv.b, user.b, &devs[0][0], NULL, CS_USER_DEVICES);
    for (size_t i = 0; i < n; i++)
        if (memcmp(devs[i], device, 32) == 0) return 1;
    return 0;
}

/* The devices that may have signed a content of the sender: the one named
 * (all zero: any listed device of the sender, and ours first for our own
 * user), each its X25519 and signing keys, into out; their number. Each is
 * a device the conversation lists for the sender, signed by the sender's
 * identity key as this device keeps it, or this device. *listed: the named
 * device is one of them (always 1 when none is named and the sender lists
 * any). */
size_t signers_of(const cs_session *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                  uint8_t (*out)[2][32], int *listed) {
    static const uint8_t zero[32] = {0};
    const device_keys *k = s->params.keys;
    const bool any = memcmp(device, zero, 32) == 0;
    size_t n = 0;
    *listed = 0;
    if (sender == s->user_id && (any || memcmp(device, k->dh_pub, 32) == 0)) {
        memcpy(out[n][0], k->dh_pub, 32);
        memcpy(out[n++][1], k->sign_pub, 32);
        *listed = 1;
    }
    uint8_t devs[CS_USER_DEVICES][32], signing[CS_USER_DEVICES][32];
    const size_t d =
        ms_conv_member_devices(s->params.store, conv.b, sender.b, &devs[0][0], &signing[0][0], CS_USER_DEVICES);
    for (size_t i = 0; i < d && n < CS_USER_DEVICES + 1; i++)
        if (any || memcmp(devs[i], device, 32) == 0) {
            memcpy(out[n][0], devs[i], 32);
            memcpy(out[n++][1], signing[i], 32);
            *listed = 1;
        }
    return n;
}

/* 1 when the conversation lists the device (all zero: none named) for any
 * of its members: a content naming another member's device is forged, not
 * one of a device whose listing is on its way. */
int listed_for_anyone(const ms_store *st, const conv_id &conv, const uint8_t device[32]) {
    static const uint8_t zero[32] = {0};
    if (memcmp(device, zero, 32) == 0) return 0;
    const uint32_t count = ms_conv_member_count(st, conv.b);
    for (uint32_t i = 0; i < count; i++) {
        user_id id;
        if (ms_conv_member_at(st, conv.b, i, id.b, NULL, NULL, NULL) == 0 && device_listed(st, conv, id, device))
            return 1;
    }
    return 0;
}

/* Signed contents from a device the conversation does not list: the first
 * of each asks for a sync, which brings its listing (a new device of the
 * member) and the envelope again. */
void ask_for_signer(cs_session *s, const conv_id &conv, const user_id &sender, const uint8_t device[32]) {
    for (uint32_t i = 0; i < s->signers_asked_count; i++)
        if (s->signers_asked[i].conv == conv && s->signers_asked[i].sender == sender &&
            s->signers_asked[i].device.is(device))
            return;
    if (s->signers_asked_count == CS_UNLISTED_MAX) {
        memmove(&s->signers_asked[0], &s->signers_asked[1], (CS_UNLISTED_MAX - 1) * sizeof(cs_unlisted));
        s->signers_asked_count--;
    }
    cs_unlisted *u = &s->signers_asked[s->signers_asked_count++];
    u->conv = conv;
    u->sender = sender;
    u->device = key32::from(device);
    u->state = CS_UNLISTED_ASKED;
    (void)kestrune_cs_send_sync(s);
}

/* What a conversation-key content proves of its sender (CONTENT_SIGNED,
 * group_proofs.h): the inner content, its own-device prefix taken off,
 * into *c and *n and the device it names into device, when this device's
 * tag or the signature is a listed device's of the sender (our own copy
 * already stored needs no second look: *own_kept is set). Otherwise it is
 * never shown under the sender's name: 0 for an unsigned or forged one
 * (logged, counted, the mark moves on), -1 for one a device the
 * conversation does not list signed (it waits for the next sync, as one
 * under a missing key). 1 when it proves its sender. */
int proven_content(cs_session *s, const envelope_header *h, const uint8_t *plain, size_t plen, const uint8_t **c,
                   size_t *n, uint8_t device[32], int *own_kept) {
    const conv_id conv = h->conversation_id;
    const char *why = NULL;
    group_signed w;
    if (group_signed_read(plain, plen, &w) != 0 || w.length == 0) {
        why = "it carries no signature of its sender";
        w.length = 0;
    }
    memset(device, 0, 32);
    *c = w.content;
    *n = w.length;
    if (!why && w.content[0] == CONTENT_DEVICE_KEY) {
        if (w.length < 34 || w.content[33] == CONTENT_DEVICE_KEY) {
            why = "malformed";
        } else {
            memcpy(device, w.content + 1, 32);
            *c = w.content + 33;
            *n = w.length - 33;
        }
    }
    if (!why) {
        *own_kept = h->sender_id == s->user_id &&
                    ms_msg_held_from(s->params.store, conv, h->sender_id, device, h->counter) == 1;
        if (*own_kept) return 1;
        uint8_t keys[CS_USER_DEVICES + 1][2][32];
        int listed = 0;
        size_t k = signers_of(s, conv, h->sender_id, device, keys, &listed);
        const group_content_ref ref = {conv, h->sender_id, h->counter, h->send_time};
        uint8_t d[64];
        if (group_content_digest(&ref, w.content, w.length, d) != 0) k = 0;
        /* the tag for this device first: the signature costs far more */
        const uint8_t *mine = s->params.keys->dh_pub;
        for (size_t i = 0; i < k; i++) {
            uint8_t tag[GROUP_TAG_SIZE];
            const uint8_t *pair = cs_tag_key(s, keys[i][0]);
            if (pair && group_digest_tag(pair, d, tag) == 0 && group_signed_has_tag(&w, mine, tag) == 1) return 1;
        }
        for (size_t i = 0; i < k; i++)
            if (group_digest_verify(keys[i][1], d, w.sig) == 0) return 1;
        if (!listed && !listed_for_anyone(s->params.store, conv, device)) {
            q_log(LOG_NOTICE,
                  "session: conv %02x%02x%02x%02x: a content signed by a device the conversation does not list for "
                  "its sender waits for the next sync",
                  conv.b[0], conv.b[1], conv.b[2], conv.b[3]);
            ask_for_signer(s, conv, h->sender_id, device);
            return -1;
        }
        why = "its signature is not its sender's";
    }
    s->undelivered++;
    q_log(LOG_WARNING,
          "session: conv %02x%02x%02x%02x: a content under the conversation key was kept aside, not shown as "
          "%02x%02x%02x%02x's: %s",
          conv.b[0], conv.b[1], conv.b[2], conv.b[3], h->sender_id.b[0], h->sender_id.b[1], h->sender_id.b[2],
          h->sender_id.b[3], why);
    return 0;
}

/* A conversation-key content of a member, applied once it proves its
 * sender (proven_content). Our own copy already stored needs no second
 * look: the server holds it, so the message this device keeps under that
 * id and sending device was accepted even when the answer was lost with a
 * connection or a kill, and it is not sent again. A copy under another
 * device (another of ours) is a message of its own. */
void deliver_proven(cs_session *s, const envelope_header *h, const uint8_t *plain, size_t plen, uint64_t seq,
                    int history) {
    uint8_t device[32];
    const uint8_t *c = NULL;
    size_t n = 0;
    int own_kept = 0;
    const int proven = proven_content(s, h, plain, plen, &c, &n, device, &own_kept);
    if (proven < 0 && !history) {
        hold_mark(s, h->conversation_id, seq);
    } else if (!history && seq) {
        cs_note_received(s, h->conversation_id, seq);
    }
    if (proven == 1 && !own_kept) apply(s, h, device, c, n, seq, history, 0);
    /* it takes its place by the server's sequence, as at its receivers; and
     * as any message applied live, history from before it is from before
     * this device */
    if (own_kept && seq) {
        (void)ms_msg_learn_order_time_from(s->params.store, h->conversation_id, h->sender_id, device, h->counter, seq);
        if (!history && ms_conv_note_live(s->params.store, h->conversation_id, seq) < 0)
            q_log(LOG_WARNING, "session: the first envelope opened live could not be noted");
    }
    if (proven == 1 && seq && s->user_id == h->sender_id)
        (void)ms_msg_accept_copy(s->params.store, h->conversation_id, h->sender_id, device, h->counter);
}

/* Opens a conversation-key envelope and applies what it holds. The keys
 * and the plaintext go through the session's locked scratch (made at the
 * first envelope), wiped as far as it was written once the envelope is
 * done: a text of the group maps and locks no fresh pages. */
void deliver_conv_key(cs_session *s, const envelope_header *h, const uint8_t *env, size_t len, uint64_t seq,
                      int history) {
    ms_store *st = s->params.store;
    if (!s->conv_scratch) s->conv_scratch = (uint8_t *)crypto_secure_alloc(CS_CONV_SCRATCH);
    if (!s->conv_scratch) {
        note_failed(s, h, history, 0, seq);
        return;
    }
    uint8_t(*keys)[32] = (uint8_t(*)[32])s->conv_scratch;
    uint8_t *plain = s->conv_scratch + CS_CONV_KEYS_MAX * 32;
    size_t plen = 0;
    int opened = 0, held = 0;
    envelope_header oh;
    const size_t nk = ms_conv_keys(st, h->conversation_id.b, keys, CS_CONV_KEYS_MAX);
    for (size_t i = 0; i < nk && !opened; i++)
        opened = envelope_open(keys[i], env, len, &oh, plain, CS_SEALED_CONTENT_MAX, &plen) == 0;
    if (!opened) held = opened = cs_held_open(s, h, env, len, &oh, plain, CS_SEALED_CONTENT_MAX, &plen);
    crypto_wipe(keys, nk * 32);
    /* Under a key held aside only its vouch is read: the rest waits until
     * the key counts. */
    if (held && (plen == 0 || plain[0] != CONTENT_KEY_VOUCH)) opened = 0;
    if (!opened) {
        note_failed(s, h, history, 0, seq);
    } else if (plen > 0 && plain[0] == CONTENT_KEY_VOUCH) {
        if (!history && seq) cs_note_received(s, oh.conversation_id, seq);
        if (!history || !s->results.history.running || !s->results.history.callback)
            cs_vouch_received(s, &oh, plain, plen);
    } else if (!is_member(st, oh.conversation_id, oh.sender_id)) {
        if (!history && seq) cs_note_received(s, oh.conversation_id, seq);
        q_log(LOG_NOTICE, "session: an envelope from a non-member dropped (conv %02x%02x%02x%02x)",
              oh.conversation_id.b[0], oh.conversation_id.b[1], oh.conversation_id.b[2], oh.conversation_id.b[3]);
    } else {
        deliver_proven(s, &oh, plain, plen, seq, history);
    }
    /* what an open wrote, also one that failed its tag */
    crypto_wipe(plain, len < CS_SEALED_CONTENT_MAX ? len : CS_SEALED_CONTENT_MAX);
}

#define PAIR_RECORD_MAX CS_PAIR_RECORD_MAX

/* The pair state of record opens the ratchet message: 0 with the plaintext
 * and the record to keep (its preamble dropped: the peer answered). */
int ratchet_try_open(const uint8_t *record, size_t rlen, const uint8_t *msg, size_t mlen, uint8_t *plain, size_t *plen,
                     uint8_t *fresh, size_t *flen) {
    if (rlen < 1) return -1;
    size_t off = (record[0] & CS_PAIR_PENDING) ? CS_PAIR_PENDING_LEN : CS_PAIR_FLAG_LEN;
    if (rlen <= off) return -1;
    ratchet_state *state = NULL;
    if (ratchet_load(&state, record + off, rlen - off) != 0) return -1;
    size_t n = 0;
    int rc = -1;
    if (ratchet_decrypt(state, msg, mlen, plain, CS_CONTENT_MAX, plen) == 0 &&
        ratchet_save(state, fresh + 1, PAIR_RECORD_MAX - 1, &n) == 0) {
        fresh[0] = (uint8_t)(record[0] & ~1u);
        *flen = n + 1;
        rc = 0;
    }
    ratchet_free(state);
    return rc;
}

/* Answers the X3DH preamble as responder. The bundle without the used
 * one-time prekey and the answered record are saved before the answer is
 * used (an answer whose bundle cannot be saved fails); inside a batch the
 * store holds both until its commit, which writes them after the message
 * and the pair state they opened: a crash in between leaves the preamble
 * unanswered, and the server's next delivery of it is answered again. */
const char *answer_preamble(cs_session *s, const conv_id &conv, const uint8_t device[32], const uint8_t *pre,
                            const uint8_t *msg, size_t mlen, uint8_t *plain, size_t *plen, uint8_t *fresh, size_t *flen,
                            int have_current) {
    ms_store *st = s->params.store;
    uint8_t digest[64];
    if (crypto_blake2b512(pre, PREKEY_HEADER_LEN, digest) != 0) return "could not digest the X3DH preamble";
    if (ms_rinit_seen(st, digest) == 1)
        return have_current ? "the session held for that device did not open it, and its X3DH preamble was already "
                              "answered"
                            : "an X3DH preamble already answered (a replay?)";
    uint8_t *bytes = (uint8_t *)crypto_secure_alloc(PREKEY_BUNDLE_RECORD_MAX);
    prekey_bundle *bundle = (prekey_bundle *)crypto_secure_alloc(sizeof(prekey_bundle));
    const char *why = "X3DH from the preamble failed";
    size_t blen = bytes && bundle ? ms_load_prekeys(st, bytes, PREKEY_BUNDLE_RECORD_MAX) : 0;
    ratchet_state *state = NULL;
    size_t n = 0;
    if (blen == 0) {
        why = bytes && bundle ? "no prekeys to answer X3DH" : why;
    } else if (prekeys_bundle_parse(bundle, bytes, blen) == 0 &&
               prekeys_respond_any(&state, pre, PREKEY_HEADER_LEN, device, bundle) == 0 &&
               ratchet_decrypt(state, msg, mlen, plain, CS_CONTENT_MAX, plen) == 0 &&
               ratchet_save(state, fresh + 1, PAIR_RECORD_MAX - 1, &n) == 0 &&
               prekeys_bundle_serialize(bundle, bytes, PREKEY_BUNDLE_RECORD_MAX, &blen) == 0 &&
               ms_save_prekeys(st, bytes, blen) == 0) {
        (void)ms_rinit_add(st, digest);
        fresh[0] = 4;
        *flen = n + 1;
        why = NULL;
        q_log(LOG_INFO, "dm: responder session (conv %02x%02x%02x%02x, device %02x%02x%02x%02x)%s", conv.b[0],
              conv.b[1], conv.b[2], conv.b[3], device[0], device[1], device[2], device[3],
              have_current ? ", beside the one held (D-132)" : "");
    }
    ratchet_free(state);
    crypto_secure_free(bytes);
    crypto_secure_free(bundle);
    return why;
}

/* The set-aside states of the pair, slot 0 then 1: the index of the one
 * that opens the message (its time in *when), or -1. */
int try_slots(ms_store *st, const conv_id &conv, const uint8_t device[32], const uint8_t *msg, size_t mlen,
              uint8_t *plain, size_t *plen, uint8_t *fresh, size_t *flen, uint64_t *when) {
    uint8_t *slot = (uint8_t *)crypto_secure_alloc(PAIR_RECORD_MAX);
    int found = -1;
    for (unsigned i = 0; slot && i < 2 && found < 0; i++) {
        size_t n = ms_load_ratchet_prev(st, conv.b, device, i, when, slot, PAIR_RECORD_MAX);
        if (n > 0 && ratchet_try_open(slot, n, msg, mlen, plain, plen, fresh, flen) == 0) found = (int)i;
    }
    crypto_secure_free(slot);
    return found;
}

/* Keeps the states after a set-aside one opened an envelope: without a
 * current state it becomes current; for history, or while its preamble is
 * pending, it goes back to its slot; otherwise it takes over and the current
 * state goes into the slot. 0, or -1 when a save failed. */
int settle_slot(cs_session *s, const conv_id &conv, const uint8_t device[32], unsigned i, uint64_t when,
                const uint8_t *current, size_t clen, const uint8_t *fresh, size_t flen, int history) {
    ms_store *st = s->params.store;
    if (clen == 0) {
        if (ms_save_ratchet(st, conv.b, device, fresh, flen) != 0) return -1;
        ms_remove_ratchet_prev(st, conv.b, device, i);
        return 0;
    }
    if (history || (fresh[0] & 1)) return ms_save_ratchet_prev(st, conv.b, device, i, when, fresh, flen) == 0 ? 0 : -1;
    if (ms_save_ratchet_prev(st, conv.b, device, i, engine_wall_ms(), current, clen) != 0 ||
        ms_save_ratchet(st, conv.b, device, fresh, flen) != 0)
        return -1;
    q_log(LOG_INFO, "dm: conv %02x%02x%02x%02x, device %02x%02x%02x%02x: a previous session takes over (D-132)",
          conv.b[0], conv.b[1], conv.b[2], conv.b[3], device[0], device[1], device[2], device[3]);
    return 0;
}

/* Once a pair works without a pending preamble, states set aside more than
 * seven days ago are dropped; slot is a locked buffer of PAIR_RECORD_MAX
 * bytes the caller wipes. */
void drop_old_slots(ms_store *st, const conv_id &conv, const uint8_t device[32], uint8_t *slot) {
    const uint64_t week = 604800000ull, now = engine_wall_ms();
    for (unsigned i = 0; slot && i < 2; i++) {
        uint64_t when = 0;
        if (ms_load_ratchet_prev(st, conv.b, device, i, &when, slot, PAIR_RECORD_MAX) > 0 && when + week < now)
            ms_remove_ratchet_prev(st, conv.b, device, i);
    }
}

/* 1 when the envelope's message (the header's counter is its id) is
 * already stored in the conversation from that sending device. Another
 * device of the sender counts its own ids: a new device's first message
 * may carry the id of one its sibling sent long ago, and that first
 * message's preamble must still be answered. */
int already_stored(const ms_store *st, const envelope_header *h, const uint8_t device[32]) {
    ms_msg_view v;
    return ms_msg_find_from(st, h->conversation_id, h->sender_id, device, h->counter, &v) == 0;
}

/* Another own device that keeps sending what our pending pair cannot open
 * has not seen our preamble: its tracker slot collects up to three such
 * message ids, from two minutes after the slot was opened, so that the
 * upkeep can open the pair again once that device rotated its prekey. */
void track_unanswered(cs_session *s, const envelope_header *h, const uint8_t device[32]) {
    const uint64_t grace = 120000;
    const conv_id conv = h->conversation_id;
    if (s->user_id != h->sender_id || !cs_ratchet_state_peek(s, conv.b, device, NULL)) return;
    kestrune_pair_slot *slot = cs_dm_pair_slot(s, conv.b, device, 0);
    if (!slot) {
        (void)cs_dm_pair_slot(s, conv.b, device, 1);
        return;
    }
    if (h->send_time < slot->opened + grace || slot->id_count >= 3) return;
    for (unsigned i = 0; i < slot->id_count; i++)
        if (slot->ids[i] == h->counter) return;
    slot->ids[slot->id_count++] = h->counter;
}

bool same_copy(const cs_pair_copy *c, const envelope_header *h, const uint8_t device[32]) {
    return c->message_id == h->counter && c->conv == h->conversation_id && c->sender == h->sender_id &&
           c->device.is(device);
}

void copy_of(cs_pair_copy *c, const envelope_header *h, const uint8_t device[32]) {
    memset(c, 0, sizeof(*c));
    c->conv = h->conversation_id;
    c->sender = h->sender_id;
    c->device = key32::from(device);
    c->message_id = h->counter;
    c->at = engine_mono_ms();
}

/* 1 when the conversation lists a device besides the sending one and ours:
 * then the sender sealed copies for other devices as well. */
int other_recipients(cs_session *s, const conv_id &conv, const uint8_t sender_device[32]) {
    const ms_store *st = s->params.store;
    const device_keys *k = s->params.keys;
    uint32_t members = ms_conv_member_count(st, conv.b);
    for (uint32_t i = 0; i < members; i++) {
        user_id uid;
        uint8_t devs[CS_USER_DEVICES][KEY32_LEN];
        if (ms_conv_member_at(st, conv.b, i, uid.b, NULL, NULL, NULL) != 0) continue;
        size_t n = ms_conv_member_devices(st, conv.b, uid.b, &devs[0][0], NULL, CS_USER_DEVICES);
        for (size_t j = 0; j < n; j++)
            if (memcmp(devs[j], sender_device, 32) != 0 && !(k && memcmp(devs[j], k->dh_pub, 32) == 0)) return 1;
    }
    return 0;
}

void envelope_digest(const uint8_t *env, size_t len, uint8_t out[CS_COPY_DIGEST_LEN]) {
    uint8_t d[64];
    if (crypto_blake2b512(env, len, d) != 0) memset(d, 0, sizeof(d));
    memcpy(out, d, CS_COPY_DIGEST_LEN);
}

/* A copy opened: the copies of the same message that waited were for other
 * devices and go quietly; its digest tells later siblings from repeats. */
void note_copy_opened(cs_session *s, const envelope_header *h, const uint8_t device[32], const uint8_t *env,
                      size_t len) {
    for (uint32_t i = 0; i < s->copies_waiting_count;) {
        if (!same_copy(&s->copies_waiting[i], h, device)) {
            i++;
            continue;
        }
        s->copies_waiting[i] = s->copies_waiting[--s->copies_waiting_count];
    }
    cs_pair_copy *c = &s->copies_opened[s->copies_opened_next % CS_COPIES_MAX];
    copy_of(c, h, device);
    envelope_digest(env, len, c->digest);
    s->copies_opened_next++;
}

/* 1 when another copy of this message opened on this connection and this
 * one differs from it: a copy sealed for another device. */
int sibling_opened(const cs_session *s, const envelope_header *h, const uint8_t device[32], const uint8_t *env,
                   size_t len) {
    uint8_t digest[CS_COPY_DIGEST_LEN];
    int found = 0;
    uint32_t n = s->copies_opened_next < CS_COPIES_MAX ? s->copies_opened_next : CS_COPIES_MAX;
    for (uint32_t i = 0; i < n; i++) {
        if (!same_copy(&s->copies_opened[i], h, device)) continue;
        if (!found) envelope_digest(env, len, digest);
        found = 1;
        if (memcmp(s->copies_opened[i].digest, digest, CS_COPY_DIGEST_LEN) == 0) return 0; /* the same envelope again */
    }
    return found;
}

void report_copy(cs_session *s, const cs_pair_copy *c) {
    const uint8_t *conv = c->conv.b, *device = c->device.b;
    q_log(LOG_NOTICE, "dm: conv %02x%02x%02x%02x from device %02x%02x%02x%02x: %s", conv[0], conv[1], conv[2], conv[3],
          device[0], device[1], device[2], device[3], c->why);
    s->undelivered++;
    q_log(LOG_NOTICE, "session: an envelope did not open (%s, conv %02x%02x%02x%02x, history %d, %lu so far)",
          "ratchet DM", conv[0], conv[1], conv[2], conv[3], 0, (unsigned long)s->undelivered);
}

/* Keeps a live copy that did not open until a sibling opens or the wait
 * ends; a full ring reports its oldest entry first. */
void wait_for_sibling(cs_session *s, const envelope_header *h, const uint8_t device[32], const char *why) {
    if (s->copies_waiting_count == CS_COPIES_MAX) {
        report_copy(s, &s->copies_waiting[0]);
        memmove(&s->copies_waiting[0], &s->copies_waiting[1], (CS_COPIES_MAX - 1) * sizeof(cs_pair_copy));
        s->copies_waiting_count--;
    }
    cs_pair_copy *c = &s->copies_waiting[s->copies_waiting_count++];
    copy_of(c, h, device);
    c->why = why;
}

/* A peer's further device opened a pair with us (its record is not saved
 * yet): our opening of pairs, which sends our profile, skips a device we
 * already hold a pair with, and the answer to the peer's profile went out
 * once, with the conversation's first pair. */
void note_new_peer_pair(cs_session *s, const conv_id &conv) {
    uint8_t any[1][32];
    if (ms_list_ratchet_devices(s->params.store, conv.b, any, 1) == 0) return;
    cs_conv_list_add(s->new_peer_pairs, &s->new_peer_pairs_count, CS_PROFILE_CHANGES, conv);
}

/* What the conversation shows in place of a message given up. */
const char kUnreadableNotice[] = "a message from a removed device could not be read";

cs_unlisted *unlisted_find(cs_session *s, const conv_id &conv, const uint8_t device[32]) {
    for (uint32_t i = 0; i < s->unlisted_count; i++)
        if (s->unlisted[i].conv == conv && s->unlisted[i].device.is(device)) return &s->unlisted[i];
    return NULL;
}

/* A new entry; a full list lets its oldest go (its envelopes wait on the
 * mark's own limit of syncs instead). */
cs_unlisted *unlisted_add(cs_session *s, const envelope_header *h, const uint8_t device[32]) {
    if (s->unlisted_count == CS_UNLISTED_MAX) {
        memmove(&s->unlisted[0], &s->unlisted[1], (CS_UNLISTED_MAX - 1) * sizeof(cs_unlisted));
        s->unlisted_count--;
    }
    cs_unlisted *u = &s->unlisted[s->unlisted_count++];
    u->conv = h->conversation_id;
    u->sender = h->sender_id;
    u->device = key32::from(device);
    u->state = CS_UNLISTED_NEW;
    return u;
}

/* 1 when the message right before seq in the conversation is the notice
 * of a message given up from this sending device: one notice stands for
 * the run (what a device sends also holds its profile, which nobody would
 * have seen as a message). */
int run_shown(cs_session *s, const envelope_header *h, const uint8_t device[32], uint64_t seq) {
    ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
    int shown = v && seq && ms_msg_before(s->params.store, h->conversation_id, seq, v) == 0 &&
                v->type == CONTENT_NOTICE && v->sender == h->sender_id && memcmp(v->sender_device, device, 32) == 0 &&
                v->text_len == sizeof kUnreadableNotice - 1 && memcmp(v->text, kUnreadableNotice, v->text_len) == 0;
    if (v) crypto_wipe(v, sizeof(*v));
    free(v);
    return shown;
}

/* An envelope of a refused device never opens here. It is counted once,
 * and shown as a notice in its place under its sender, id and sending
 * device (so that a copy brought later passes as held), unless the notice
 * of the message before it from that device stands there already. */
void give_up(cs_session *s, const envelope_header *h, const uint8_t device[32], uint64_t seq, int history) {
    if (!history && seq) cs_note_received(s, h->conversation_id, seq);
    for (uint32_t i = 0; i < s->given_up_next && i < CS_COPIES_MAX; i++)
        if (same_copy(&s->given_up[i], h, device)) return; /* another copy of it */
    copy_of(&s->given_up[s->given_up_next++ % CS_COPIES_MAX], h, device);
    uint8_t content[sizeof kUnreadableNotice + 8];
    const size_t n = content_encode_notice(kUnreadableNotice, sizeof kUnreadableNotice - 1, content, sizeof content);
    if (n > 0 && !run_shown(s, h, device, seq)) apply(s, h, device, content, n, seq, history, 1);
    s->undelivered++;
    const conv_id conv = h->conversation_id;
    q_log(LOG_NOTICE,
          "dm: conv %02x%02x%02x%02x: an envelope from device %02x%02x%02x%02x, which the conversation no longer "
          "lists, given up (%lu so far)",
          conv.b[0], conv.b[1], conv.b[2], conv.b[3], device[0], device[1], device[2], device[3],
          (unsigned long)s->undelivered);
}

/* An envelope from a device the conversation does not list: a message
 * already held passes (another copy, or one given up before); a refused
 * device's is given up; any other waits for the next sync, which settles
 * the device. */
void unlisted_envelope(cs_session *s, const envelope_header *h, const uint8_t device[32], uint64_t seq, int history) {
    const conv_id conv = h->conversation_id;
    if (already_stored(s->params.store, h, device)) {
        if (!history && seq) cs_note_received(s, conv, seq);
        return;
    }
    cs_unlisted *u = unlisted_find(s, conv, device);
    if (u && u->state == CS_UNLISTED_REFUSED) {
        give_up(s, h, device, seq, history);
        return;
    }
    if (!u) {
        u = unlisted_add(s, h, device);
        q_log(LOG_NOTICE,
              "dm: conv %02x%02x%02x%02x: envelopes from unlisted device %02x%02x%02x%02x kept for the next sync",
              conv.b[0], conv.b[1], conv.b[2], conv.b[3], device[0], device[1], device[2], device[3]);
    }
    if (!history) (void)hold_mark(s, conv, seq);
}

void ratchet_deliver(cs_session *s, const envelope_header *h, const uint8_t *env, size_t len, uint64_t seq,
                     int history) {
    ms_store *st = s->params.store;
    const conv_id conv = h->conversation_id;
    if (history && s->results.history.running && s->results.history.callback)
        return; /* a page read for its callback takes no pair state */
    if (!ms_conv_find(st, conv)) {
        s->unknown_conv = 1;
        q_log(LOG_INFO, "dm: conv %02x%02x%02x%02x not known yet: envelope kept for the next sync", conv.b[0],
              conv.b[1], conv.b[2], conv.b[3]);
        return;
    }
    cs_pair_envelope pe;
    if (!cs_pair_envelope_read(env, len, &pe) || pe.message_len == 0) {
        note_failed(s, h, history, 1, seq);
        return;
    }
    const uint8_t *device = pe.device;
    if (!device_listed(st, conv, h->sender_id, device)) {
        unlisted_envelope(s, h, device, seq, history);
        return;
    }
    int has_pre = pe.preamble != NULL;
    const uint8_t *msg = pe.message;
    size_t mlen = pe.message_len;
    const size_t sizes[3] = {PAIR_RECORD_MAX, PAIR_RECORD_MAX, CS_CONTENT_MAX};
    for (int i = 0; i < 3; i++)
        if (!s->open_scratch[i]) s->open_scratch[i] = (uint8_t *)crypto_secure_alloc(sizes[i]);
    uint8_t *record = s->open_scratch[0], *fresh = s->open_scratch[1], *plain = s->open_scratch[2];
    size_t rlen = 0, flen = 0, plen = 0;
    int opened = 0, slot = -1, again = 0;
    uint64_t slot_time = 0;
    const char *why = "no session for that device opened it";
    if (record && fresh && plain) {
        rlen = ms_load_ratchet(st, conv.b, device, record, PAIR_RECORD_MAX);
        opened = rlen > 0 && ratchet_try_open(record, rlen, msg, mlen, plain, &plen, fresh, &flen) == 0;
        /* Brought again (the catch-up after a live copy, or a mark that
         * lagged behind a crash): its key was spent when it opened. Neither
         * a set-aside state that still holds the key takes over for it, nor
         * is its preamble answered again over the pair it opened. */
        again = !opened && already_stored(st, h, device);
        if (!opened && !again && !s->params.strict_delivery) {
            slot = try_slots(st, conv, device, msg, mlen, plain, &plen, fresh, &flen, &slot_time);
            opened = slot >= 0;
        }
        if (again) {
            why = "a message already stored came again";
        } else if (!opened && history && rlen > 0) {
            why = "an old envelope (backfill) no held session opens";
        } else if (!opened && !has_pre) {
            why = rlen > 0 && !history ? "no session for that device opened it"
                                       : "no session for that device, and no X3DH preamble";
        } else if (!opened && !s->params.strict_delivery) {
            why = answer_preamble(s, conv, device, pe.preamble, msg, mlen, plain, &plen, fresh, &flen, rlen > 0);
            opened = why == NULL;
            if (opened && rlen > 0) cs_ratchet_keep_previous(s, conv.b, device, record, rlen);
            if (opened && rlen == 0 && s->user_id != h->sender_id) note_new_peer_pair(s, conv);
        }
    }
    if (!opened && !has_pre && rlen == 0 && s->user_id == h->sender_id) {
        /* our other device's copy for a device it holds a pair with and we
         * do not (a peer's): nothing to report */
        if (!history && seq) cs_note_received(s, conv, seq);
    } else if (!opened && !history && again && sibling_opened(s, h, device, env, len)) {
        /* the copy for another device, after ours: nothing to report */
        if (seq) cs_note_received(s, conv, seq);
    } else if (!opened && !history && !again && other_recipients(s, conv, device)) {
        /* maybe the copy for another device before ours: the mark moves
         * on, the report waits for the sibling */
        track_unanswered(s, h, device);
        uint8_t any[1][32];
        if (ms_list_ratchet_devices(st, conv.b, any, 1) == 0) note_waiting(s, conv);
        if (seq) cs_note_received(s, conv, seq);
        wait_for_sibling(s, h, device, why);
    } else if (!opened) {
        q_log(LOG_NOTICE, "dm: conv %02x%02x%02x%02x from device %02x%02x%02x%02x: %s", conv.b[0], conv.b[1], conv.b[2],
              conv.b[3], device[0], device[1], device[2], device[3], why);
        track_unanswered(s, h, device);
        uint8_t any[1][32];
        if (ms_list_ratchet_devices(st, conv.b, any, 1) == 0) note_waiting(s, conv);
        note_failed(s, h, history, 1, seq);
    } else {
        note_copy_opened(s, h, device, env, len);
        if (!history && seq) cs_note_received(s, conv, seq);
        /* the message first: a crash before the record is saved loses no
         * message, and the re-delivered envelope is taken as a duplicate */
        apply(s, h, device, plain, plen, seq, history, 1);
        int saved = slot >= 0
                        ? settle_slot(s, conv, device, (unsigned)slot, slot_time, record, rlen, fresh, flen, history)
                        : ms_save_ratchet(st, conv.b, device, fresh, flen);
        if (saved != 0) q_log(LOG_WARNING, "dm: the pair state could not be saved");
        if (saved == 0 && !(fresh[0] & 1)) drop_old_slots(st, conv, device, record); /* record is spent */
    }
    for (int i = 0; i < 3; i++)
        if (s->open_scratch[i]) crypto_wipe(s->open_scratch[i], sizes[i]);
}

/* Our own pair envelope, which this device cannot open, came back: the
 * server holds it, so its text (the header's counter is its message id)
 * was accepted even when the answer was lost with a connection or a kill,
 * and it takes its place by the server's sequence, as at its receivers.
 * Only the text this device keeps under its own key: another device of
 * ours counts its ids on its own, and its text with the same id is not
 * this one. */
void learn_own_pair_copy(ms_store *st, const envelope_header *h, const uint8_t device[32], uint64_t seq) {
    (void)ms_msg_accept_copy(st, h->conversation_id, h->sender_id, device, h->counter);
    (void)ms_msg_learn_order_time_from(st, h->conversation_id, h->sender_id, device, h->counter, seq);
}

}  // namespace

void deliver_envelope(cs_session *s, const uint8_t *env, size_t len, uint64_t seq, int history) {
    ms_store *st = s ? s->params.store : NULL;
    envelope_header h;
    if (!st || !env || len < 64 || envelope_header_decode(env, len, &h) != 0) return;
    int blocked = ms_conv_is_blocked(st, h.conversation_id.b);
    if (blocked == 1) {
        if (!history && seq) cs_note_received(s, h.conversation_id, seq);
        return;
    }
    if (!all_zero(h.salt, sizeof(h.salt))) {
        deliver_conv_key(s, &h, env, len, seq, history);
        return;
    }
    /* the own copy of a pair envelope coming back */
    const device_keys *k = s->params.keys;
    cs_pair_envelope pe;
    if (k && cs_pair_envelope_read(env, len, &pe) && key32::from(k->dh_pub).is(pe.device)) {
        if (!history && seq) cs_note_received(s, h.conversation_id, seq);
        if (seq && s->user_id == h.sender_id) learn_own_pair_copy(st, &h, k->dh_pub, seq);
        return;
    }
    ratchet_deliver(s, &h, env, len, seq, history);
}

/* The envelope (WIRE_TAG_ENVELOPE) of an envelope frame, at least 80 bytes; 0, or -1
 * for a malformed frame. */
static int frame_envelope(const uint8_t *frame, size_t length, const uint8_t **env, uint32_t *elen) {
    frame_header fh;
    if (frame_header_parse(frame, length, &fh) != WIRE_OK || (size_t)fh.payload_length + FRAME_HEADER_SIZE != length)
        return -1;
    if (tlv_find(frame + FRAME_HEADER_SIZE, fh.payload_length, WIRE_TAG_ENVELOPE, env, elen) != WIRE_OK || *elen < 80 ||
        *elen > CS_LARGE_PAYLOAD_MAX)
        return -1;
    return 0;
}

void cs_handle_envelope(cs_session *s, const uint8_t *frame, size_t length, int history) {
    const uint8_t *env;
    uint32_t elen = 0;
    if (frame_envelope(frame, length, &env, &elen) != 0) return;
    uint64_t seq = 0;
    if (cs_frame_get_u64(frame, length, WIRE_TAG_SEQUENCE, &seq) != 0) seq = 0;
    deliver_envelope(s, env, elen, seq, history);
}

int cs_frame_is_own_copy(const cs_session *s, const uint8_t *frame, size_t length) {
    const uint8_t *env;
    uint32_t elen = 0;
    envelope_header h;
    if (!s || !frame || frame_envelope(frame, length, &env, &elen) != 0 || envelope_header_decode(env, elen, &h) != 0)
        return 0;
    return s->user_id == h.sender_id;
}

void cs_unlisted_settle(cs_session *s, const conv_id &conv) {
    const ms_store *st = s ? s->params.store : NULL;
    if (!st) return;
    int listed = 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s->unlisted_count; i++) {
        cs_unlisted *u = &s->unlisted[i];
        if (u->conv == conv && device_listed(st, conv, u->sender, u->device.b)) {
            listed = 1; /* its envelopes come again and open */
            continue;
        }
        if (u->conv == conv) u->state = CS_UNLISTED_REFUSED;
        s->unlisted[kept++] = *u;
    }
    s->unlisted_count = kept;
    if (listed) (void)kestrune_cs_send_sync(s);
}

int cs_unlisted_sync_ended(cs_session *s) {
    int want = 0;
    for (uint32_t i = 0; s && i < s->unlisted_count; i++) {
        cs_unlisted *u = &s->unlisted[i];
        if (u->state == CS_UNLISTED_NEW) {
            u->state = CS_UNLISTED_ASKED;
            want = 1;
        } else if (u->state == CS_UNLISTED_ASKED) {
            u->state = CS_UNLISTED_REFUSED; /* a whole sync brought no word of it */
        }
    }
    return want;
}

uint32_t kestrune_cs_undelivered_count(const cs_session *s) { return s ? s->undelivered : 0; }

int kestrune_cs_take_new_peer_pair(cs_session *s, conv_id *out) {
    conv_id taken;
    if (!s || !cs_conv_list_take(s->new_peer_pairs, &s->new_peer_pairs_count, &taken)) return 0;
    if (out) *out = taken;
    return 1;
}

int kestrune_cs_conv_waiting(const cs_session *s, const uint8_t conv[16]) {
    if (!s || !conv || !s->pair_area) return 0;
    const kestrune_pair_area *a = (const kestrune_pair_area *)s->pair_area;
    for (unsigned i = 0; i < a->waiting_count && i < CS_WAITING_RING; i++)
        if (memcmp(a->waiting[i], conv, 16) == 0) return 1;
    return 0;
}

void cs_settle_pair_copies(cs_session *s, int all) {
    if (!s || s->copies_waiting_count == 0) return;
    uint64_t now = engine_mono_ms();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s->copies_waiting_count; i++) {
        cs_pair_copy *c = &s->copies_waiting[i];
        if (all || now - c->at >= CS_COPY_WAIT_MS)
            report_copy(s, c);
        else
            s->copies_waiting[kept++] = *c;
    }
    s->copies_waiting_count = kept;
}
