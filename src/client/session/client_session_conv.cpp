/* After sign-in: what the server tells about a conversation (its key, kind,
 * read mark and members with their devices) and the end of a refresh. */
#include <stdlib.h>
#include <string.h>

#include "client_session_internal.h"
#include "client_session_requests.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "msg_admits.h"
#include "msg_conv.h"
#include "msg_hidden.h"
#include "msg_left.h"
#include "msg_members.h"
#include "msg_prefs.h"
#include "q_log.h"
#include "store_files.h"
#include "wire_codec.h"

#define CS_CONV_MEMBERS 64u
#define CS_OLD_KEYS_MAX 7u

namespace {

struct member_read {
    user_id id;
    uint8_t identity[32];
    uint8_t box_key[32];
    uint8_t role;
    uint8_t muted;
    uint8_t role_set;
    size_t devices;
    uint8_t x25519[CS_USER_DEVICES][32];
    uint8_t signing[CS_USER_DEVICES][32];
    uint8_t sigs[CS_USER_DEVICES][64];
};

/* The old keys of the older-keys field (WIRE_TAG_OLDER_KEYS), opened only when its device id is this device's:
 * another device's box would not open anyway, and a forged id must not make
 * us take keys meant for someone else's view of the conversation. Their
 * number (at most CS_OLD_KEYS_MAX) into out, which the caller wipes. */
size_t open_old_keys(const device_keys *k, const uint8_t *v, uint32_t vlen, uint8_t (*out)[32]) {
    device_id own_id;
    if (vlen < 17 || vlen > 288 || device_id_derive(k->dh_pub, k->sign_pub, own_id.b) != 0 || !own_id.is(v)) return 0;
    size_t n = 0;
    if (crypto_unseal(k->dh_priv, v + 16, vlen - 16, &out[0][0], CS_OLD_KEYS_MAX * 32, &n) != 0 || n == 0 ||
        n % 32 != 0)
        return 0;
    return n / 32;
}

/* 1 when key is one of the conversation's previous keys (not its current one). */
int key_is_previous(const ms_store *st, const conv_id &conv, const uint8_t key[32]) {
    uint8_t(*keys)[32] = (uint8_t(*)[32])crypto_secure_alloc((1 + MS_MAX_OLD_KEYS) * 32);
    if (!keys) return 0;
    size_t n = ms_conv_keys(st, conv.b, keys, 1 + MS_MAX_OLD_KEYS);
    int found = 0;
    for (size_t i = 1; i < n && !found; i++)
        found = crypto_equal(keys[i], key, 32);
    if (found && crypto_equal(keys[0], key, 32)) found = 0; /* it is current as well */
    crypto_secure_free(keys);
    return found;
}

/* 1 when the payload names members (WIRE_TAG_MEMBER) and our user id is not among them. */
int lists_others_only(const uint8_t *p, size_t n, const user_id &own) {
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    const uint8_t *v;
    uint32_t vlen;
    int listed = 0;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
        if (tag != WIRE_TAG_MEMBER || vlen != 16) continue;
        if (own.is(v)) return 0;
        listed = 1;
    }
    return listed;
}

/* 1 when the payload's members (WIRE_TAG_MEMBER) include our user id. */
int lists_us(const uint8_t *p, size_t n, const user_id &own) {
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    const uint8_t *v;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK)
        if (tag == WIRE_TAG_MEMBER && vlen == 16 && own.is(v)) return 1;
    return 0;
}

int in_ring(const conv_id *ring, uint32_t next, const conv_id &conv) {
    uint32_t n = next < CS_LEFT_MAX ? next : CS_LEFT_MAX;
    for (uint32_t i = 0; i < n; i++)
        if (ring[i] == conv) return 1;
    return 0;
}

/* 1 when we left the conversation: on this connection, or recorded in the
 * store by an earlier one. */
int was_left(const cs_session *s, const conv_id &conv) {
    return in_ring(s->left, s->left_next, conv) || ms_conv_was_left(s->params.store, conv) == 1;
}

int all_zero(const uint8_t *p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= p[i];
    return acc == 0;
}

/* The server holds no key copy for this device (its box is all zero): there
 * is nothing to open. Said once per connection; a listed member that keeps
 * an older key asks the others as one without a key does (the worker asks
 * for those that lack one). */
void note_no_copy(cs_session *s, const conv_id &conv, const uint8_t *p, size_t n) {
    if (in_ring(s->keyless, s->keyless_next, conv)) return;
    s->keyless[s->keyless_next % CS_LEFT_MAX] = conv;
    s->keyless_next++;
    q_log(LOG_NOTICE, "session: conv %02x%02x%02x%02x: the server holds no key copy for this device", conv.b[0],
          conv.b[1], conv.b[2], conv.b[3]);
    if (lists_us(p, n, s->user_id) && ms_conv_lacks_key(s->params.store, conv.b) == 0 &&
        kestrune_cs_request_conv_key(s, conv.b) != 0)
        q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: the key request could not be sent", conv.b[0], conv.b[1],
              conv.b[2], conv.b[3]);
}

/* The digest by which a box of a key frame on its way is known again in the
 * answer. */
int box_digest(const uint8_t box[80], uint8_t out[MS_BOX_DIGEST_SIZE]) {
    uint8_t full[64];
    int rc = crypto_blake2b512(box, 80, full);
    memcpy(out, full, MS_BOX_DIGEST_SIZE);
    crypto_wipe(full, sizeof(full));
    return rc;
}

/* The key frame of ours on its way whose box for this device the conversation's information hands
 * back, which then no longer is on its way: 1 with it in out, 0 when the
 * information answers none. */
int take_key_share(cs_session *s, const conv_id &conv, const uint8_t box[80], kestrune_key_share *out) {
    uint8_t d[MS_BOX_DIGEST_SIZE];
    if (box_digest(box, d) != 0) return 0;
    for (kestrune_key_share &e : s->shares_out->out)
        if (e.sent && e.conv == conv &&
            (crypto_equal(e.boxes[0], d, 16) == 1 || crypto_equal(e.boxes[1], d, 16) == 1)) {
            *out = e;
            memset(&e, 0, sizeof(e));
            return 1;
        }
    return 0;
}

/* 1 when a new key of ours for the conversation went out on an earlier
 * connection and is still unanswered, which then no longer is on its way: a
 * conversation's information on this connection that brings an older key says that the server
 * never took it. */
int take_lost_key(cs_session *s, const conv_id &conv) {
    int lost = 0;
    for (kestrune_key_share &e : s->shares_out->out)
        if (e.sent == CS_SENT_NEW && e.earlier && e.conv == conv) {
            memset(&e, 0, sizeof(e));
            lost = 1;
        }
    return lost;
}

/* 1 when a new key of ours for the conversation went out on this
 * connection and the server has not answered it yet. */
int new_key_on_its_way(const cs_session *s, const conv_id &conv) {
    for (const kestrune_key_share &e : s->shares_out->out)
        if (e.sent == CS_SENT_NEW && !e.earlier && e.conv == conv) return 1;
    return 0;
}

/* 1 when a new key of ours waits for the server's answer (also from an
 * earlier run of the program, which left no trace in the ring) and is not
 * on its way on this connection: the server never took it. */
int new_key_unanswered(const cs_session *s, const conv_id &conv) {
    return ms_admit_pending(s->params.store, conv, NULL) == 1 && !new_key_on_its_way(s, conv);
}

/* Each conversation once, however many: one left out would keep members
 * that cannot open our texts, or a removal undone. */
void queue_reshare(cs_session *s, const conv_id &conv) {
    for (size_t i = 0; i < s->reshare_count; i++)
        if (s->reshares[i] == conv) return;
    if (s->reshare_count == s->reshare_cap) {
        const size_t cap = s->reshare_cap ? s->reshare_cap * 2 : 16;
        conv_id *grown = (conv_id *)realloc(s->reshares, cap * sizeof(conv_id));
        if (!grown) {
            q_log(LOG_ERR, "session: conv %02x%02x%02x%02x: no memory to share its key again", conv.b[0], conv.b[1],
                  conv.b[2], conv.b[3]);
            return;
        }
        s->reshares = grown;
        s->reshare_cap = cap;
    }
    s->reshares[s->reshare_count++] = conv;
}

/* A removal of ours settled: landed, or kept by the server; the users it
 * concerns. */
void note_removal(cs_session *s, const conv_id &conv, int landed, const user_id *users, size_t n) {
    if (s->removal_count == s->removal_cap) {
        const size_t cap = s->removal_cap ? s->removal_cap * 2 : 4;
        kestrune_removal *grown = (kestrune_removal *)realloc(s->removals, cap * sizeof(kestrune_removal));
        if (!grown) return; /* the screen's line goes when the list no longer names them */
        s->removals = grown;
        s->removal_cap = cap;
    }
    kestrune_removal *r = &s->removals[s->removal_count++];
    memset(r, 0, sizeof(*r));
    r->conv = conv;
    r->landed = landed;
    r->user_count = (uint32_t)(n < CS_REMOVED_MAX ? n : CS_REMOVED_MAX);
    for (uint32_t i = 0; i < r->user_count; i++)
        r->users[i] = users[i];
}

/* The digests of the boxes a member-key payload of ours seals for our user
 * (the WIRE_TAG_SEALED_KEY after our WIRE_TAG_MEMBER) and for this device
 * (WIRE_TAG_DEVICE_BOX: user id, device id, box): have[i] set for each found; with share given, the users it
 * names go to its list too. 0, or -1 without device keys or when a digest
 * fails. */
int own_box_digests(const cs_session *s, const uint8_t *payload, size_t length, uint8_t digests[2][16], int have[2],
                    kestrune_key_share *share) {
    const device_keys *k = s->params.keys;
    device_id own_device;
    have[0] = have[1] = 0;
    if (!k || device_id_derive(k->dh_pub, k->sign_pub, own_device.b) != 0) return -1;
    int failed = 0;
    const uint8_t *member = NULL;
    tlv_reader rd;
    tlv_reader_init(&rd, payload, length);
    uint8_t tag;
    const uint8_t *v;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
        if (tag == WIRE_TAG_MEMBER && vlen == 16) {
            member = v;
            if (share && share->listed_count < CS_SHARE_LISTED) share->listed[share->listed_count++] = user_id::from(v);
        } else if (tag == WIRE_TAG_SEALED_KEY && vlen == 80 && member && s->user_id.is(member)) {
            failed |= box_digest(v, digests[0]) != 0;
            have[0] = 1;
        } else if (tag == WIRE_TAG_DEVICE_BOX && vlen == 112 && s->user_id.is(v) && own_device.is(v + ID_LEN)) {
            failed |= box_digest(v + 32, digests[1]) != 0;
            have[1] = 1;
        }
    }
    return failed ? -1 : 0;
}

/* What a conversation's information told of its key, for the member list that follows. */
struct key_news {
    int opened; /* the box opened to a key, whose tag is in tag */
    int ours;   /* the answer to a key frame of ours */
    int older;  /* a key older than ours: a late answer, or ours never taken */
    int taken;  /* another member's key, taken at once: its vouch had come before it */
    uint8_t tag[MS_KEY_TAG_SIZE];
    kestrune_key_share answered; /* the frame of ours it answers (sent 0: none known) */
};

/* 1 when user is among the n ids. */
int names(const uint8_t *ids, size_t n, const user_id &user) {
    for (size_t i = 0; i < n; i++)
        if (user.is(ids + 16 * i)) return 1;
    return 0;
}

/* A new key of ours waits for the server and its information tells how it went:
 * its answer, or another member's new key that the server took instead.
 * The removal has landed when the list no longer names those it left
 * out; the server kept them when its answer to our key still does; and
 * after another new key that still names them, the removal goes again
 * under a key of its own (the worker draws it). */
void settle_removal(cs_session *s, const conv_id &conv, const uint8_t *ids, size_t count, const key_news &news) {
    ms_store *st = s->params.store;
    uint8_t pending[MS_KEY_TAG_SIZE];
    if (!news.opened || news.older || ms_admit_pending(st, conv, pending) != 1 || new_key_on_its_way(s, conv)) return;
    user_id out[MS_PENDING_OUT_MAX], kept[MS_PENDING_OUT_MAX];
    size_t n = ms_admit_pending_out(st, conv, out, MS_PENDING_OUT_MAX), k = 0;
    if (n > MS_PENDING_OUT_MAX) n = MS_PENDING_OUT_MAX;
    for (size_t i = 0; i < n; i++)
        if (names(ids, count, out[i])) kept[k++] = out[i];
    const int answered = memcmp(pending, news.tag, MS_KEY_TAG_SIZE) == 0;
    if (!answered && k > 0) {
        q_log(LOG_INFO, "session: conv %02x%02x%02x%02x: another new key came while our removal waited: removing again",
              conv.b[0], conv.b[1], conv.b[2], conv.b[3]);
        queue_reshare(s, conv);
        return;
    }
    if (ms_admit_clear_pending(st, conv) != 0)
        q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: the answered key could not be recorded", conv.b[0],
              conv.b[1], conv.b[2], conv.b[3]);
    if (n == 0) return;
    if (k)
        q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: the server kept %zu member(s) our new key left out",
              conv.b[0], conv.b[1], conv.b[2], conv.b[3], k);
    note_removal(s, conv, k == 0, k ? kept : out, k ? k : n);
}

/* Who is admitted to the key after the information's member list (count
 * ids): the list drops whom it no longer names, and adds nobody. A
 * newcomer joins by a member's vouch (client_session_vouch.cpp), or by a
 * key frame of ours that names them. */
void follow_members(cs_session *s, const conv_id &conv, const uint8_t *ids, size_t count, const key_news &news) {
    ms_store *st = s->params.store;
    int rc = 0;
    if (ms_admit_from_members(st, conv) == 1) {
        rc = ms_admit_follow(st, conv, ids, count, 0, NULL, 0, NULL);
        /* The answer to a key frame of ours may name again whom that
         * frame was sealed to (after they had dropped out meanwhile): our
         * own frame added them. */
        const kestrune_key_share &e = news.answered;
        for (uint32_t i = 0; rc == 0 && e.sent && i < e.listed_count; i++)
            if (names(ids, count, e.listed[i]) && ms_admit_has(st, conv, e.listed[i]) != 1)
                rc = ms_admit_add(st, conv, e.listed[i]);
    }
    if (rc != 0)
        q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: who is admitted could not be recorded", conv.b[0],
              conv.b[1], conv.b[2], conv.b[3]);
    settle_removal(s, conv, ids, count, news);
}

/* A group member's identity key (and our own user's anywhere) is the one
 * this device trusts, whatever the server lists: a different one is
 * refused, and so are the devices the list signed with it. refused[i]
 * tells which. A direct conversation's peer keeps the handling of its
 * verification. */
void refuse_foreign_identities(cs_session *s, const conv_id &conv, member_read *m, size_t count, uint8_t *refused) {
    ms_store *st = s->params.store;
    const int group = ms_conv_kind(st, conv.b) > CONV_DIRECT;
    for (size_t i = 0; i < count; i++) {
        refused[i] = 0;
        uint8_t trusted[32];
        const int own = m[i].id == s->user_id;
        if (own)
            memcpy(trusted, s->params.keys->identity_pub, 32);
        else if (!group || ms_ident_pinned(st, m[i].id, trusted) != 1)
            continue;
        if (crypto_equal(trusted, m[i].identity, 32) == 1) continue;
        refused[i] = 1;
        if (ms_conv_member_identity_refused(st, conv, m[i].id) != 1)
            q_log(LOG_WARNING,
                  "session: conv %02x%02x%02x%02x: the server lists %s %02x%02x%02x%02x with another identity key: "
                  "refused",
                  conv.b[0], conv.b[1], conv.b[2], conv.b[3], own ? "our own user" : "member", m[i].id.b[0],
                  m[i].id.b[1], m[i].id.b[2], m[i].id.b[3]);
        memcpy(m[i].identity, trusted, 32);
        memset(m[i].box_key, 0, 32);
        m[i].devices = 0;
    }
}

/* Whether the kind the server gives the conversation, with count members
 * listed beside it, may replace the one it has. A direct chat names its
 * peer as the conversation, so the server may not make one of a group or
 * a channel the client knows, nor of a list of more than two: the kind
 * stays what it was. */
bool kind_acceptable(const ms_store *st, const conv_id &conv, uint8_t kind, size_t count) {
    if (kind != CONV_DIRECT) return true;
    const int had = ms_conv_kind_recorded(st, conv.b);
    if (had <= CONV_DIRECT && count <= 2) return true;
    const char *what = had == CONV_CHANNEL ? "a channel" : had == CONV_GROUP ? "a group" : "more than two members";
    q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: the server calls %s a direct chat: refused", conv.b[0],
          conv.b[1], conv.b[2], conv.b[3], what);
    return false;
}

}  // namespace

void cs_note_key_share(cs_session *s, const conv_id &conv, const uint8_t *payload, size_t length, int sent) {
    kestrune_key_share e;
    memset(&e, 0, sizeof(e));
    int have[2];
    if (own_box_digests(s, payload, length, e.boxes, have, &e) != 0 || (!have[0] && !have[1])) return;
    e.conv = conv;
    e.sent = sent;
    kestrune_key_shares *ring = s->shares_out;
    ring->out[ring->next % CS_SHARES_OUT] = e;
    ring->next++;
}

void cs_note_own_boxes(cs_session *s, const conv_id &conv, const uint8_t *payload, size_t length) {
    uint8_t digests[2][16];
    int have[2];
    if (!s->params.store || own_box_digests(s, payload, length, digests, have, NULL) != 0) return;
    for (int i = 0; i < 2; i++)
        if (have[i] && ms_admit_box_seen(s->params.store, conv, digests[i]) < 0)
            q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: our key box could not be recorded", conv.b[0],
                  conv.b[1], conv.b[2], conv.b[3]);
}

int kestrune_cs_take_key_reshare(cs_session *s, conv_id *out) {
    if (!s || !out || s->reshare_count == 0) return 0;
    *out = s->reshares[0];
    memmove(&s->reshares[0], &s->reshares[1], (s->reshare_count - 1) * sizeof(conv_id));
    s->reshare_count--;
    return 1;
}

int kestrune_cs_take_removal(cs_session *s, kestrune_removal *out) {
    if (!s || !out || s->removal_count == 0) return 0;
    *out = s->removals[0];
    memmove(&s->removals[0], &s->removals[1], (s->removal_count - 1) * sizeof(kestrune_removal));
    s->removal_count--;
    return 1;
}

int cs_take_key(cs_session *s, const conv_id &conv, const uint8_t key[32], const uint8_t (*older)[32],
                size_t older_count) {
    ms_store *st = s->params.store;
    /* a key sealed to us after we left is the others adding us again */
    if (ms_conv_kind(st, conv.b) < 0 && ms_conv_was_left(st, conv) == 1 && ms_conv_clear_left(st, conv) != 0)
        q_log(LOG_WARNING, "session: the leave mark of a conversation we were added to again stays");
    /* so is a key for one the server had removed: it is listed again */
    if (ms_conv_is_hidden(st, conv) == 1 && ms_conv_set_hidden(st, conv, 0) != 0)
        q_log(LOG_WARNING, "session: a conversation we were added to again stays hidden");
    uint8_t had[32];
    const int changed = ms_conv_key(st, conv.b, had) != 1 || crypto_equal(had, key, 32) != 1;
    crypto_wipe(had, sizeof(had));
    /* A conversation the key makes (we were added back after leaving it,
     * whose information was let go for that) learns its members from the
     * sync that follows. */
    const bool made = !ms_conv_find(st, conv);
    if (ms_conv_set_key(st, conv.b, key) != 0) return -1;
    if (made) s->key_for_held = 1;
    if (older_count && ms_conv_add_old_keys(st, conv.b, older, older_count) != 0)
        q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: the earlier keys could not be stored", conv.b[0], conv.b[1],
              conv.b[2], conv.b[3]);
    /* What did not open for want of this key held the mark back: the
     * catch-up brings it again now, not at the next sync. */
    if (changed && ms_conv_received_frozen(st, conv) == 1) s->key_for_held = 1;
    return 0;
}

void cs_handle_conv_info(cs_session *s, const uint8_t *frame, size_t length) {
    ms_store *st = s->params.store;
    const device_keys *k = s->params.keys;
    frame_header h;
    if (!st || !k || frame_header_parse(frame, length, &h) != WIRE_OK ||
        (size_t)h.payload_length + FRAME_HEADER_SIZE != length)
        return;
    const uint8_t *p = frame + FRAME_HEADER_SIZE;
    size_t n = h.payload_length;
    const uint8_t *conv, *sealed;
    if (tlv_find_exact(p, n, WIRE_TAG_CONV, 16, &conv) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_SEALED_KEY, 80, &sealed) != WIRE_OK)
        return;
    const conv_id cid = conv_id::from(conv);

    /* A conversation of an earlier store takes its stored members as
     * admitted before this list is looked at. */
    (void)ms_admit_from_members(st, cid);
    key_news news;
    memset(&news, 0, sizeof(news));
    uint8_t *key = (uint8_t *)crypto_secure_alloc(32);
    if (!key) return;
    size_t klen = 0;
    const int no_copy = all_zero(sealed, 80);
    if (!no_copy && crypto_unseal(k->dh_priv, sealed, 80, key, 32, &klen) == 0 && klen == 32) {
        news.opened = ms_key_tag(key, news.tag) == 0;
        kestrune_key_share *ours = &news.answered;
        const int answers = take_key_share(s, cid, sealed, ours) ? ours->sent : 0;
        uint8_t pending[MS_KEY_TAG_SIZE];
        const int our_new_key = answers == CS_SENT_NEW || (news.opened && ms_admit_pending(st, cid, pending) == 1 &&
                                                           memcmp(pending, news.tag, MS_KEY_TAG_SIZE) == 0);
        news.ours = answers != 0 || our_new_key;
        /* The answer to a new key of ours is the server's latest word even
         * when another member's new key reached us after we sent ours: the
         * server took that one first and ours after, so ours is the
         * conversation's key, sealed to the members we listed and to nobody
         * else, and the others move on to it as we do. */
        if (!our_new_key && key_is_previous(st, cid, key)) {
            news.older = 1;
            /* A late answer for a key we already replaced describes the
             * conversation before that rekey (its members too): taking it
             * would send under a key that a removed device holds. */
            const int lost = !answers && (take_lost_key(s, cid) || new_key_unanswered(s, cid));
            if (!answers && !lost) {
                crypto_secure_free(key);
                return;
            }
            /* But the answer to our own share of the key that was current
             * then, while a newer one was on its way to us, is the server's
             * latest word: it took the newer key first and our older one
             * after, so the members it lists hold the older key and we send
             * under the newer, which goes to them again. So does our new key
             * that an ended connection (or the end of the program) lost
             * before the server read it: to the very members it was made
             * for, the server's list notwithstanding, so that a removal it
             * made holds. */
            q_log(LOG_INFO,
                  lost ? "session: conv %02x%02x%02x%02x: our new key never reached the server: sent again"
                       : "session: conv %02x%02x%02x%02x: our key share came after a newer key: shared again",
                  conv[0], conv[1], conv[2], conv[3]);
            queue_reshare(s, cid);
        } else {
            uint8_t(*older)[32] = (uint8_t(*)[32])crypto_secure_alloc(CS_OLD_KEYS_MAX * 32);
            const uint8_t *old;
            uint32_t olen = 0;
            const size_t older_n = older && tlv_find(p, n, WIRE_TAG_OLDER_KEYS, &old, &olen) == WIRE_OK
                                       ? open_old_keys(k, old, olen, older)
                                       : 0;
            uint8_t had[32];
            const int current = ms_conv_key(st, conv, had) == 1 && crypto_equal(had, key, 32) == 1;
            crypto_wipe(had, sizeof(had));
            /* Our own key needs nobody's word; any other counts once a
             * member's device vouched for it (held aside until then). */
            if (news.ours)
                (void)cs_take_key(s, cid, key, older, older_n);
            else if (!current || older_n)
                news.taken = cs_key_arrived(s, cid, key, older, older_n, current) == 1;
            crypto_secure_free(older);
            /* A key held aside lists its conversation (keyless) as the key
             * did, but one we left comes back only once a member vouched
             * for the key that adds us again. */
            if (!news.ours && !news.taken && !current && ms_conv_kind(st, conv) < 0) {
                if (was_left(s, cid)) {
                    crypto_secure_free(key);
                    return;
                }
                (void)ms_conv_add(st, conv);
            }
        }
    } else {
        uint8_t have[32];
        if (!no_copy && ms_conv_key(st, conv, have) == 1) s->unopened_keys++;
        crypto_wipe(have, sizeof(have));
        /* A new own device learns its conversations this way, but one that
         * we rekeyed without us, or whose member list leaves us out, is one
         * we left or were removed from. */
        if (ms_conv_kind(st, conv) < 0 && (lists_others_only(p, n, s->user_id) || was_left(s, cid))) {
            crypto_secure_free(key);
            return;
        }
        (void)ms_conv_add(st, conv);
        if (no_copy) note_no_copy(s, cid, p, n);
    }
    crypto_secure_free(key);

    uint64_t read_mark;
    if (cs_frame_get_u64(frame, length, WIRE_TAG_READ_MARK, &read_mark) == 0 &&
        ms_conv_set_read_upto(st, conv, read_mark) == 1)
        s->read_marks_moved++;

    member_read *m = (member_read *)calloc(CS_CONV_MEMBERS, sizeof(member_read));
    if (!m) return;
    size_t count = 0;
    member_read *cur = NULL;
    const uint8_t *named = NULL;
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    const uint8_t *v;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
        if (tag == WIRE_TAG_MEMBER && vlen == 16) {
            named = v;
        } else if (tag == WIRE_TAG_IDENTITY_KEY && vlen == 32 && named) {
            cur = NULL;
            if (count < CS_CONV_MEMBERS) { /* a 65th member and its items are ignored */
                cur = &m[count++];
                cur->id = user_id::from(named);
                memcpy(cur->identity, v, 32);
            }
            named = NULL;
        } else if (!cur) {
            continue;
        } else if (tag == WIRE_TAG_DEVICE_KEY && vlen == 32 && !cur->role_set) {
            memcpy(cur->box_key, v, 32);
        } else if (tag == WIRE_TAG_MEMBER_LEVEL && vlen == 1) {
            cur->role = v[0];
            cur->role_set = 1;
        } else if (tag == WIRE_TAG_MUTED && vlen == 1) {
            cur->muted = v[0] ? 1 : 0;
        } else if (tag == WIRE_TAG_MEMBER_DEVICE && vlen == 128 && cur->devices < CS_USER_DEVICES &&
                   device_keys_verify(cur->identity, v, v + 32, v + 64) == 0) {
            memcpy(cur->x25519[cur->devices], v, 32);
            memcpy(cur->signing[cur->devices], v + 32, 32);
            memcpy(cur->sigs[cur->devices], v + 64, 64);
            cur->devices++;
        }
    }
    uint8_t kind;
    if (cs_frame_get_u8(frame, length, WIRE_TAG_CONV_KIND, &kind) == 0 && kind_acceptable(st, cid, kind, count))
        (void)ms_conv_set_kind(st, conv, kind);
    if (count > 0) {
        uint8_t ids[CS_CONV_MEMBERS * 16], idk[CS_CONV_MEMBERS * 32], boxk[CS_CONV_MEMBERS * 32];
        uint8_t roles[CS_CONV_MEMBERS], muted[CS_CONV_MEMBERS], refused[CS_CONV_MEMBERS];
        size_t others = 0, other = 0;
        refuse_foreign_identities(s, cid, m, count, refused);
        for (size_t i = 0; i < count; i++) {
            m[i].id.to(ids + ID_LEN * i);
            memcpy(idk + 32 * i, m[i].identity, 32);
            memcpy(boxk + 32 * i, m[i].box_key, 32);
            roles[i] = m[i].role;
            muted[i] = m[i].muted;
            if (m[i].id != s->user_id) {
                others++;
                other = i;
            }
        }
        (void)ms_conv_set_members(st, conv, ids, idk, boxk, roles, count);
        (void)ms_conv_set_members_muted(st, conv, ids, muted, count);
        (void)ms_conv_set_identities_refused(st, cid, ids, refused, count);
        for (size_t i = 0; i < count; i++)
            if (m[i].devices)
                (void)ms_conv_member_set_devices(st, conv, m[i].id.b, &m[i].x25519[0][0], &m[i].signing[0][0],
                                                 &m[i].sigs[0][0], m[i].devices);
        if (others == 1) (void)ms_conv_set_identity(st, conv, m[other].id.b, m[other].identity);
        follow_members(s, cid, ids, count, news);
    }
    free(m);
}

void cs_note_received(cs_session *s, const conv_id &conv, uint64_t seq) {
    ms_store *st = s->params.store;
    if (!st || !seq) return;
    if (s->syncs_open == 0 && (s->caught_up || !s->params.catch_up_follows)) {
        ms_conv_note_received(st, conv.b, seq);
        return;
    }
    /* Before the catch-up ends (and, when one follows the sign-in, before it
     * was even sent), a mark raised past envelopes it has not brought yet
     * would make the next sync skip them if this connection ends first: the
     * mark waits for the sync's end. */
    for (size_t i = 0; i < s->held_marks_count; i++) {
        if (!(s->held_marks[i].conv == conv)) continue;
        if (s->held_marks[i].seq < seq) s->held_marks[i].seq = seq;
        return;
    }
    if (s->held_marks_count == s->held_marks_cap) {
        size_t cap = s->held_marks_cap ? s->held_marks_cap * 2 : 8;
        cs_held_mark *grown = (cs_held_mark *)realloc(s->held_marks, cap * sizeof(cs_held_mark));
        if (!grown) return; /* the mark lags: the next sync brings the envelope again, taken once */
        s->held_marks = grown;
        s->held_marks_cap = cap;
    }
    cs_held_mark *m = &s->held_marks[s->held_marks_count++];
    m->conv = conv;
    m->seq = seq;
}

void cs_sync_opened(cs_session *s) { s->syncs_open++; }

int cs_catch_up_pending(cs_session *s) {
    if (!s || s->catch_up_given_up) return 0;
    if (s->syncs_open == 0 && (s->caught_up || !s->params.catch_up_follows)) return 0;
    /* the one after the sign-in could not go out, or went with a batch
     * that failed: asked for again */
    if (s->syncs_open == 0) (void)kestrune_cs_send_sync(s);
    const uint64_t now = engine_mono_ms();
    const uint64_t heard = s->last_frame_ms > s->signed_in_ms ? s->last_frame_ms : s->signed_in_ms;
    if (now - heard < CS_CATCH_UP_QUIET_MS && now - s->signed_in_ms < CS_CATCH_UP_MAX_MS) return 1;
    q_log(LOG_WARNING,
          "session: the catch-up after the sign-in did not end: the texts waiting for it go out without it");
    s->catch_up_given_up = 1;
    return 0;
}

void cs_sync_ended(cs_session *s) {
    if (s->syncs_open == 0 || --s->syncs_open > 0) return;
    s->caught_up = 1;
    ms_store *st = s->params.store;
    for (size_t i = 0; st && i < s->held_marks_count; i++)
        ms_conv_note_received(st, s->held_marks[i].conv.b, s->held_marks[i].seq);
    s->held_marks_count = 0;
}

void cs_handle_refresh_end(cs_session *s) {
    if (s->params.store && ms_flush(s->params.store) != 0)
        q_log(LOG_WARNING, "session: the conversation list could not be written");
    s->last_refresh = engine_wall_ms() / 1000;
}

size_t cs_wrap_scoped(const uint8_t *target_device_key, uint8_t *buf, size_t length, size_t capacity) {
    static const uint8_t zero[32] = {0};
    if (!target_device_key || !memcmp(target_device_key, zero, 32)) return length;
    if (length > capacity || capacity - length < 33) return 0;
    memmove(buf + 33, buf, length);
    buf[0] = CONTENT_TARGETED;
    memcpy(buf + 1, target_device_key, 32);
    return length + 33;
}
