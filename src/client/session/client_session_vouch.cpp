/* Conversation keys that count: a key this device did not make becomes the
 * conversation's, joins its history, or admits anyone only once a device of
 * an admitted member vouched for it. The server can seal any key to any
 * device (a box has no sender), so a box alone proves nothing; a vouch is
 * signed by the maker's device, whose signing key its user's pinned
 * identity key signed, and travels in an envelope (the server passes those
 * on unread, where it would drop a field of a key frame it does not know).
 *
 * A vouch (CONTENT_KEY_VOUCH, laid out in group_proofs.h) names the key by
 * its digest, the earlier keys handed with it, and the members it was made
 * for. It goes under the key it vouches for, and, for a new key, first
 * under the key current before it as well: a
 * member the new key leaves out learns of it, and one who leaves is still
 * admitted when the others read the vouch. A box may come before its vouch
 * (held aside, the vouch opens under it) or after (the vouch waits here). */
#include <stdlib.h>
#include <string.h>

#include "client_session_internal.h"
#include "client_session_requests.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "envelope.h"
#include "group_proofs.h"
#include "msg_admits.h"
#include "msg_conv.h"
#include "q_log.h"
#include "store_files.h"

namespace {

bool names(const user_id *ids, size_t n, const user_id &user) {
    for (size_t i = 0; i < n; i++)
        if (ids[i] == user) return true;
    return false;
}

void log_conv(int level, const conv_id &conv, const char *what) {
    q_log(level, "session: conv %02x%02x%02x%02x: %s", conv.b[0], conv.b[1], conv.b[2], conv.b[3], what);
}

cs_vouch_state *state_of(cs_session *s) {
    if (!s->vouch) s->vouch = (cs_vouch_state *)calloc(1, sizeof(cs_vouch_state));
    if (!s->held_secrets)
        s->held_secrets = (cs_held_secret *)crypto_secure_alloc(CS_HELD_KEYS * sizeof(cs_held_secret));
    if (!s->vouch || !s->held_secrets) {
        q_log(LOG_ERR, "session: no memory for the keys that wait for a vouch");
        return NULL;
    }
    return s->vouch;
}

void drop_held(cs_session *s, size_t i) {
    memset(&s->vouch->held[i], 0, sizeof(cs_held_key));
    crypto_wipe(&s->held_secrets[i], sizeof(cs_held_secret));
}

/* The keys held for the conversation whose boxes came up to order are
 * older than a key that became current: none of them is taken any more. */
void drop_superseded(cs_session *s, const conv_id &conv, uint64_t order) {
    for (size_t i = 0; i < CS_HELD_KEYS; i++)
        if (s->vouch->held[i].used && s->vouch->held[i].conv == conv && s->vouch->held[i].order <= order)
            drop_held(s, i);
}

/* The identity key this device trusts for the user: ours, or the one
 * pinned for them. */
bool trusted_identity(const cs_session *s, const user_id &user, uint8_t out[32]) {
    if (user == s->user_id) {
        memcpy(out, s->params.keys->identity_pub, 32);
        return true;
    }
    return ms_ident_pinned(s->params.store, user, out) == 1;
}

/* Whether the signer may vouch, judged by the admissions given (known: who
 * was admitted then, count of them); where none were known (a conversation
 * new to this device), the one adding us may: a member the vouch names
 * beside us. */
bool signer_may(const cs_session *s, const user_id &signer, int known, const user_id *admitted, size_t count,
                const group_vouch &v) {
    if (!known) return names(v.members, v.member_count, signer) && names(v.members, v.member_count, s->user_id);
    return signer == s->user_id || names(admitted, count, signer); /* ours: another device of ours */
}

/* Who is admitted now, into out (CS_VOUCH_MEMBERS): 1 when that is known. */
int admitted_now(const cs_session *s, const conv_id &conv, user_id *out, size_t *count) {
    *count = 0;
    if (ms_admit_from_members(s->params.store, conv) != 1) return 0;
    *count = ms_admit_list(s->params.store, conv, out, CS_VOUCH_MEMBERS);
    return 1;
}

/* The members of a vouch admitted: every one where none were known yet,
 * else those not admitted yet join (one our own pending removal left out
 * stays out). */
void admit_members(cs_session *s, const conv_id &conv, const user_id *members, size_t n) {
    ms_store *st = s->params.store;
    uint8_t ids[CS_VOUCH_MEMBERS * ID_LEN];
    for (size_t i = 0; i < n; i++)
        members[i].to(ids + ID_LEN * i);
    const int rc =
        ms_admit_from_members(st, conv) == 1 ? ms_admit_vouched(st, conv, ids, n) : ms_admit_set(st, conv, ids, n);
    if (rc != 0) log_conv(LOG_WARNING, conv, "who is admitted could not be recorded");
}

/* The earlier keys of held entry i that the digests name (after the first,
 * which is the key's own), into keys; their number. */
size_t vouched_older(const cs_session *s, size_t i, const uint8_t (*digests)[32], size_t count, uint8_t (*keys)[32]) {
    const cs_held_key &e = s->vouch->held[i];
    size_t n = 0;
    for (size_t o = 0; o < e.older_count; o++)
        for (size_t d = 1; d < count; d++)
            if (crypto_equal(e.older_digests[o], digests[d], 32) == 1) {
                memcpy(keys[n++], s->held_secrets[i].older[o], 32);
                break;
            }
    return n;
}

/* Held entry i takes a vouch (its digests and members): its key becomes
 * the conversation's (or stays it), the earlier keys the vouch names join
 * the history, and the members it names are admitted. */
void take_held(cs_session *s, size_t i, const uint8_t (*digests)[32], size_t digest_count, const user_id *members,
               size_t member_count) {
    const cs_held_key e = s->vouch->held[i];
    uint8_t(*keys)[32] = (uint8_t(*)[32])crypto_secure_alloc(CS_VOUCH_DIGESTS * 32);
    if (!keys) return log_conv(LOG_ERR, e.conv, "no memory to take a vouched key");
    const size_t older_n = vouched_older(s, i, digests, digest_count, keys + 1);
    memcpy(keys[0], s->held_secrets[i].key, 32);
    if (e.current) {
        if (older_n && ms_conv_add_old_keys(s->params.store, e.conv.b, keys + 1, older_n) != 0)
            log_conv(LOG_WARNING, e.conv, "the earlier keys could not be stored");
        drop_held(s, i);
    } else {
        drop_superseded(s, e.conv, e.order);
        if (cs_take_key(s, e.conv, keys[0], keys + 1, older_n) == 0)
            log_conv(LOG_INFO, e.conv, "a key a member vouched for is the conversation's now");
    }
    crypto_secure_free(keys);
    admit_members(s, e.conv, members, member_count);
}

/* The held entry of the conversation whose key has this digest, or -1. */
int held_with(const cs_session *s, const conv_id &conv, const uint8_t digest[32]) {
    for (size_t i = 0; i < CS_HELD_KEYS; i++) {
        const cs_held_key &e = s->vouch->held[i];
        if (e.used && e.conv == conv && crypto_equal(e.digest, digest, 32) == 1) return (int)i;
    }
    return -1;
}

/* The slot a new entry takes in a ring of n: a free one, else the oldest
 * (older(a, b): a is older than b). */
template <typename T, typename Older>
size_t slot_in(T *ring, size_t n, Older older) {
    size_t slot = 0;
    for (size_t i = 0; i < n; i++) {
        if (!ring[i].used) return i;
        if (older(ring[i], ring[slot])) slot = i;
    }
    return slot;
}

void remember_vouch(cs_session *s, const conv_id &conv, const user_id &signer, const group_vouch &v) {
    cs_vouch_state *vs = s->vouch;
    cs_vouch &w = vs->vouches[slot_in(vs->vouches, CS_VOUCHES,
                                      [](const cs_vouch &a, const cs_vouch &b) { return a.at_ms < b.at_ms; })];
    memset(&w, 0, sizeof(w));
    w.used = 1;
    w.conv = conv;
    w.signer = signer;
    w.at_ms = engine_mono_ms();
    w.digest_count = (uint8_t)v.digest_count;
    memcpy(w.digests, v.digests, 32 * v.digest_count);
    w.member_count = (uint8_t)v.member_count;
    memcpy(w.members, v.members, sizeof(user_id) * v.member_count);
}

}  // namespace

int cs_vouch_send(cs_session *s, const conv_id &conv, const uint8_t key[32], const uint8_t (*older)[32],
                  size_t older_count, const kestrune_member_entry *members, size_t count, const uint8_t under[32]) {
    const device_keys *k = s ? s->params.keys : NULL;
    if (!k || !key || !under || !members || count == 0 || (older_count && !older)) return -1;
    group_vouch *v = (group_vouch *)calloc(1, sizeof(group_vouch));
    uint8_t *c = (uint8_t *)malloc(GROUP_VOUCH_MAX);
    int rc = v && c ? 0 : -1;
    if (rc == 0) {
        memcpy(v->device, k->dh_pub, 32);
        memcpy(v->signing, k->sign_pub, 32);
        memcpy(v->identity_sig, k->identity_sig, 64);
        v->digest_count = 1 + (older_count < GROUP_VOUCH_KEYS - 1 ? older_count : GROUP_VOUCH_KEYS - 1);
        rc = group_key_digest(key, v->digests[0]);
        for (size_t i = 1; i < v->digest_count && rc == 0; i++)
            rc = group_key_digest(older[i - 1], v->digests[i]);
        v->member_count = count < GROUP_VOUCH_MEMBERS ? count : GROUP_VOUCH_MEMBERS;
        for (size_t i = 0; i < v->member_count; i++)
            v->members[i] = members[i].user_id;
    }
    const size_t n = rc == 0 ? group_vouch_encode(v, k->sign_seed, conv, s->user_id, c, GROUP_VOUCH_MAX) : 0;
    rc = n ? cs_seal_under(s, conv, under, c, n) : -1;
    if (rc != 0) log_conv(LOG_WARNING, conv, "the vouch for our key could not be sent");
    free(v);
    free(c);
    return rc;
}

int cs_key_arrived(cs_session *s, const conv_id &conv, const uint8_t key[32], const uint8_t (*older)[32],
                   size_t older_count, int current) {
    if (!state_of(s)) return -1;
    cs_vouch_state *vs = s->vouch;
    if (older_count > CS_VOUCH_DIGESTS - 1) older_count = CS_VOUCH_DIGESTS - 1;
    uint8_t digest[32];
    if (group_key_digest(key, digest) != 0) return -1;
    /* the same box again (a sync while it waits) keeps its entry */
    int at = held_with(s, conv, digest);
    const bool fresh = at < 0;
    if (fresh) {
        at = (int)slot_in(vs->held, CS_HELD_KEYS,
                          [](const cs_held_key &a, const cs_held_key &b) { return a.order < b.order; });
        if (vs->held[at].used) log_conv(LOG_NOTICE, vs->held[at].conv, "a key held aside too long was dropped");
        drop_held(s, (size_t)at);
    }
    cs_held_key &e = vs->held[at];
    cs_held_secret &secret = s->held_secrets[at];
    e.used = 1;
    e.current = current ? 1 : 0;
    e.conv = conv;
    e.order = ++vs->next_order;
    e.at_ms = engine_mono_ms();
    memcpy(e.digest, digest, 32);
    memcpy(secret.key, key, 32);
    e.older_count = 0;
    for (size_t i = 0; i < older_count; i++)
        if (group_key_digest(older[i], e.older_digests[e.older_count]) == 0)
            memcpy(secret.older[e.older_count++], older[i], 32);
    size_t admitted = 0;
    e.admits_known = (uint8_t)admitted_now(s, conv, e.admitted, &admitted);
    e.admitted_count = (uint8_t)admitted;

    /* a vouch that came first takes it now */
    for (cs_vouch &w : vs->vouches) {
        if (!w.used || !(w.conv == conv) || crypto_equal(w.digests[0], digest, 32) != 1) continue;
        const cs_vouch taken = w;
        memset(&w, 0, sizeof(w));
        take_held(s, (size_t)at, taken.digests, taken.digest_count, taken.members, taken.member_count);
        return 1;
    }
    if (!current) log_conv(LOG_NOTICE, conv, "a key no member vouched for (yet) came: held aside, not used");
    /* Its vouch may have come first and not opened, holding the mark back:
     * the catch-up brings it again (once for each key). */
    if (fresh && ms_conv_received_frozen(s->params.store, conv) == 1) s->key_for_held = 1;
    return 0;
}

int cs_held_open(cs_session *s, const envelope_header *h, const uint8_t *env, size_t len, envelope_header *out,
                 uint8_t *plain, size_t capacity, size_t *plain_len) {
    if (!s->vouch || !s->held_secrets) return 0;
    for (size_t i = 0; i < CS_HELD_KEYS; i++) {
        cs_held_key &e = s->vouch->held[i];
        if (!e.used || e.current || !(e.conv == h->conversation_id) ||
            envelope_open(s->held_secrets[i].key, env, len, out, plain, capacity, plain_len) != 0)
            continue;
        /* Members write under the key while its vouch has not come here (it
         * went with a connection, or its maker is out by now): any admitted
         * member answers a request for the key with its own vouch. Once. */
        if ((*plain_len == 0 || plain[0] != CONTENT_KEY_VOUCH) && !e.asked) {
            e.asked = 1;
            log_conv(LOG_NOTICE, e.conv, "texts come under a key held aside: the members are asked for the key");
            if (kestrune_cs_request_conv_key(s, e.conv.b) != 0)
                log_conv(LOG_WARNING, e.conv, "the key request could not be sent");
        }
        return 1;
    }
    return 0;
}

void cs_vouch_received(cs_session *s, const envelope_header *h, const uint8_t *content, size_t length) {
    ms_store *st = s->params.store;
    const device_keys *k = s->params.keys;
    const conv_id conv = h->conversation_id;
    if (!st || !k || !state_of(s)) return;
    group_vouch *v = (group_vouch *)malloc(sizeof(group_vouch));
    if (!v) return;
    uint8_t identity[32];
    const char *why = NULL;
    if (group_vouch_decode(content, length, conv, h->sender_id, v) != 0)
        why = "a key vouch that is malformed or does not verify was dropped";
    else if (h->sender_id == s->user_id && memcmp(v->device, k->dh_pub, 32) == 0)
        why = ""; /* our own, back */
    else if (!trusted_identity(s, h->sender_id, identity) ||
             device_keys_verify(identity, v->device, v->signing, v->identity_sig) != 0)
        why = "a key vouch by a device its member's identity did not sign was dropped";
    if (why) {
        if (why[0]) log_conv(LOG_WARNING, conv, why);
        free(v);
        return;
    }
    uint8_t cur[32], cur_digest[32];
    const bool is_current = ms_conv_key(st, conv.b, cur) == 1 && group_key_digest(cur, cur_digest) == 0 &&
                            crypto_equal(cur_digest, v->digests[0], 32) == 1;
    crypto_wipe(cur, sizeof cur);
    user_id admitted[CS_VOUCH_MEMBERS];
    size_t admitted_n = 0;
    const int known = admitted_now(s, conv, admitted, &admitted_n);
    const int at = held_with(s, conv, v->digests[0]);
    /* a held key is judged by who was admitted when its box came */
    const bool may = at >= 0 ? signer_may(s, h->sender_id, s->vouch->held[at].admits_known, s->vouch->held[at].admitted,
                                          s->vouch->held[at].admitted_count, *v)
                             : signer_may(s, h->sender_id, known, admitted, admitted_n, *v);
    if (!may) {
        log_conv(LOG_WARNING, conv, "a key vouch by someone this device never saw admitted was dropped");
    } else if (at >= 0) {
        take_held(s, (size_t)at, v->digests, v->digest_count, v->members, v->member_count);
    } else if (is_current) {
        admit_members(s, conv, v->members, v->member_count);
    } else if (!names(v->members, v->member_count, s->user_id)) {
        cs_vouch_state *vs = s->vouch;
        vs->left_out[vs->left_out_next % CS_LEFT_MAX] = conv;
        vs->left_out_next++;
        log_conv(LOG_NOTICE, conv, "a member made a new key without us");
    } else {
        remember_vouch(s, conv, h->sender_id, *v);
    }
    free(v);
}

int cs_vouch_left_us_out(const cs_session *s, const conv_id &conv) {
    if (!s || !s->vouch) return 0;
    const uint32_t n = s->vouch->left_out_next < CS_LEFT_MAX ? s->vouch->left_out_next : CS_LEFT_MAX;
    for (uint32_t i = 0; i < n; i++)
        if (s->vouch->left_out[i] == conv) return 1;
    return 0;
}

int kestrune_cs_key_waits_vouch(const cs_session *s, const uint8_t conv[16], uint64_t since_ms) {
    if (!s || !conv || !s->vouch) return 0;
    for (const cs_held_key &e : s->vouch->held)
        if (e.used && !e.current && e.conv.is(conv) && e.at_ms >= since_ms) return 1;
    return 0;
}

const uint8_t *cs_tag_key(cs_session *s, const uint8_t device[32]) {
    const device_keys *k = s->params.keys;
    if (!k) return NULL;
    if (!s->tag_keys) s->tag_keys = (group_tag_key *)crypto_secure_alloc(CS_TAG_KEYS * sizeof(group_tag_key));
    if (!s->tag_keys) return NULL;
    for (uint32_t i = 0; i < CS_TAG_KEYS && i < s->tag_keys_next; i++)
        if (memcmp(s->tag_keys[i].device, device, 32) == 0) return s->tag_keys[i].key;
    group_tag_key &e = s->tag_keys[s->tag_keys_next % CS_TAG_KEYS];
    if (group_pair_key(k->dh_priv, k->dh_pub, device, e.key) != 0) {
        crypto_wipe(&e, sizeof e);
        return NULL;
    }
    memcpy(e.device, device, 32);
    s->tag_keys_next++;
    return e.key;
}

void cs_vouch_free(cs_session *s) {
    if (!s) return;
    crypto_secure_free(s->held_secrets); /* wipes */
    s->held_secrets = NULL;
    free(s->vouch);
    s->vouch = NULL;
}
