/* After sign-in: user look-ups and their answers, prekey uploads, the
 * conversation-key distribution, receipts, and sealing under the
 * conversation key. */
#include <stdlib.h>
#include <string.h>

#include "client_session_internal.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "device_prekeys.h"
#include "engine_clock.h"
#include "envelope.h"
#include "group_proofs.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "pair_sessions.h"
#include "q_log.h"
#include "wire_codec.h"

static int payload_of(const uint8_t *frame, size_t length, const uint8_t **payload, size_t *plen) {
    frame_header h;
    if (!frame || frame_header_parse(frame, length, &h) != WIRE_OK) return -1;
    if ((size_t)h.payload_length + FRAME_HEADER_SIZE != length) return -1;
    *payload = frame + FRAME_HEADER_SIZE;
    *plen = h.payload_length;
    return 0;
}

/* ---- user keys ---- */

static void push_user_record(cs_session *s, const kestrune_user_record *r) {
    if (s->users_count == CS_USER_RING) {
        q_log(LOG_NOTICE, "session: prekeys queue full, oldest reply dropped");
        crypto_wipe(&s->users[s->users_head], sizeof(kestrune_user_record));
        s->users_head = (s->users_head + 1) % CS_USER_RING;
        s->users_count--;
    }
    s->users[(s->users_head + s->users_count) % CS_USER_RING] = *r;
    s->users_count++;
}

void cs_handle_user_keys(cs_session *s, const uint8_t *frame, size_t length) {
    if (s->lookups_pending) s->lookups_pending--;
    kestrune_user_record r;
    memset(&r, 0, sizeof(r));
    const uint8_t *p, *uid, *idk, *dk, *sk;
    size_t n;
    if (payload_of(frame, length, &p, &n) == 0 && tlv_find_exact(p, n, WIRE_TAG_USER_ID, 16, &uid) == WIRE_OK &&
        tlv_find_exact(p, n, WIRE_TAG_IDENTITY_KEY, 32, &idk) == WIRE_OK &&
        tlv_find_exact(p, n, WIRE_TAG_DEVICE_KEY, 32, &dk) == WIRE_OK &&
        tlv_find_exact(p, n, WIRE_TAG_SIGNING_KEY, 32, &sk) == WIRE_OK) {
        r.valid = 1;
        memcpy(r.user_id.b, uid, 16);
        memcpy(r.identity_key, idk, 32);
        memcpy(r.device_key, dk, 32);
        memcpy(r.signing_key, sk, 32);
        tlv_reader rd;
        tlv_reader_init(&rd, p, n);
        uint8_t tag;
        const uint8_t *v;
        uint32_t vlen;
        const uint8_t *pending_key = NULL;
        kestrune_device_entry *cur = NULL;
        while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
            if (tag == WIRE_TAG_DEVICE_KEY && vlen == 32) {
                pending_key = v;
            } else if (tag == WIRE_TAG_SIGNING_KEY && vlen == 32 && pending_key) {
                if (r.device_count < CS_USER_DEVICES) {
                    cur = &r.devices[r.device_count++];
                    memcpy(cur->device_key, pending_key, 32);
                    memcpy(cur->signing_key, v, 32);
                } else {
                    cur = NULL; /* a sixth device and its fields are ignored */
                }
                pending_key = NULL;
            } else if (cur) {
                if (tag == WIRE_TAG_SIGNED_PREKEY && vlen == 32) {
                    memcpy(cur->signed_prekey, v, 32);
                    cur->has_signed_prekey = 1;
                } else if (tag == WIRE_TAG_SIGNED_PREKEY_SIGNATURE && vlen == 64) {
                    memcpy(cur->signed_prekey_sig, v, 64);
                } else if (tag == WIRE_TAG_SIGNED_PREKEY_ID && vlen == 4) {
                    cur->signed_prekey_id = be_get32(v);
                } else if (tag == WIRE_TAG_ONE_TIME_PREKEY && vlen == 32) {
                    memcpy(cur->one_time_prekey, v, 32);
                    cur->has_one_time_prekey = 1;
                } else if (tag == WIRE_TAG_ONE_TIME_PREKEY_ID && vlen == 4) {
                    cur->one_time_prekey_id = be_get32(v);
                } else if (tag == WIRE_TAG_DEVICE_NAME && vlen <= sizeof(cur->name_box)) {
                    memcpy(cur->name_box, v, vlen);
                    cur->name_box_len = vlen;
                } else if (tag == WIRE_TAG_DEVICE_ADDED && vlen == 8) {
                    cur->added = be_get64(v);
                } else if (tag == WIRE_TAG_DEVICE_SEEN && vlen == 8) {
                    cur->last_seen = be_get64(v);
                } else if (tag == WIRE_TAG_DEVICE_ONLINE && vlen == 1) {
                    cur->online = v[0] ? 1 : 0;
                }
            }
        }
        if (r.device_count > 0) r.first_device_prekeys = r.devices[0];
    }
    push_user_record(s, &r);
}

int kestrune_cs_prekeys_pending(const cs_session *s) { return s && (s->lookups_pending > 0 || s->users_count > 0); }

int kestrune_cs_take_prekeys(cs_session *s, kestrune_user_record *out) {
    if (!s || !out || s->users_count == 0) return 0;
    kestrune_user_record *r = &s->users[s->users_head];
    *out = *r;
    crypto_wipe(r, sizeof(*r));
    s->users_head = (s->users_head + 1) % CS_USER_RING;
    s->users_count--;
    return 1;
}

static int signed_in_state(const cs_session *s) { return s && s->state == CS_STATE_SIGNED_IN; }

int kestrune_cs_lookup_user(cs_session *s, const char *user_name) {
    size_t len = user_name ? strlen(user_name) : 0;
    if (!signed_in_state(s) || len < 1 || len > 32) return -1;
    uint8_t buf[64];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    tlv_put(&w, WIRE_TAG_USER_NAME, user_name, (uint32_t)len);
    size_t n = 0;
    if (tlv_writer_finish(&w, &n) != WIRE_OK || cs_send_frame(s, WIRE_FRAME_LOOKUP_USER, buf, n) != 0) return -1;
    s->lookups_pending++;
    return 0;
}

int kestrune_cs_lookup_user_id(cs_session *s, const uint8_t user_id[16]) {
    if (!signed_in_state(s) || !user_id) return -1;
    uint8_t buf[32];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    tlv_put(&w, WIRE_TAG_USER_ID, user_id, 16);
    size_t n = 0;
    if (tlv_writer_finish(&w, &n) != WIRE_OK || cs_send_frame(s, WIRE_FRAME_LOOKUP_USER, buf, n) != 0) return -1;
    s->lookups_pending++;
    return 0;
}

/* ---- receipts ---- */

void cs_handle_ack(cs_session *s, const uint8_t *frame, size_t length) {
    if (s->sent_count == 0) return;
    cs_sent_entry e = s->sent[s->sent_head];
    s->sent_head = (s->sent_head + 1) % CS_SENT_RING;
    s->sent_count--;
    /* WIRE_TAG_SEQUENCE carries the server's sequence number; absent or zero is a refusal */
    const uint8_t *p, *v;
    size_t n;
    uint32_t vlen = 0;
    int accepted = 0;
    uint64_t seq = 0;
    if (payload_of(frame, length, &p, &n) == 0 && tlv_find(p, n, WIRE_TAG_SEQUENCE, &v, &vlen) == WIRE_OK) {
        for (uint32_t i = 0; i < vlen; i++)
            accepted |= v[i] != 0;
        /* The sequence is the order time the receivers see; one that is not
         * a whole u64 only refuses or accepts. */
        if (vlen == 8 && tlv_get_u64(v, 8, &seq) != WIRE_OK) seq = 0;
    }
    if (e.silent) {
        if (!accepted) q_log(LOG_WARNING, "session: the server refused a vouch for a key of ours");
        return;
    }
    if (!accepted) s->sent_group_refused = 1;
    if (accepted && seq && !s->sent_group_seq) s->sent_group_seq = seq;
    if (!e.last) return; /* one receipt per content, after its last frame */
    if (s->acks_count == CS_ACK_RING) {
        s->acks_head = (s->acks_head + 1) % CS_ACK_RING;
        s->acks_count--;
    }
    kestrune_cs_ack *a = &s->acks[(s->acks_head + s->acks_count) % CS_ACK_RING];
    a->conv = e.conv;
    a->message_id = e.message_id;
    e.sender_device.to(a->sender_device);
    a->accepted = !s->sent_group_refused;
    a->server_seq = a->accepted ? s->sent_group_seq : 0;
    s->acks_count++;
    s->sent_group_refused = 0;
    s->sent_group_seq = 0;
}

int kestrune_cs_take_ack(cs_session *s, kestrune_cs_ack *out) {
    if (!s || !out || s->acks_count == 0) return 0;
    *out = s->acks[s->acks_head];
    s->acks_head = (s->acks_head + 1) % CS_ACK_RING;
    s->acks_count--;
    return 1;
}

uint32_t kestrune_cs_take_unopened_keys(cs_session *s) {
    if (!s) return 0;
    uint32_t n = s->unopened_keys;
    s->unopened_keys = 0;
    return n;
}

uint64_t kestrune_cs_last_refresh_time(const cs_session *s) { return s ? s->last_refresh : 0; }

/* ---- sync request (WIRE_FRAME_SYNC) ---- */

#define CS_SYNC_MAX 4096u

int kestrune_cs_send_sync(cs_session *s) {
    if (!signed_in_state(s)) return -1;
    /* One at a time: the marks that live envelopes raise wait for the open
     * syncs to end, and a sync sent before each answer ended would keep
     * them waiting, and every answer bringing all that lies below them,
     * for ever. The open one brings what a new one would; this one goes
     * when it ends. */
    if (s->syncs_open > 0) {
        s->sync_deferred = 1;
        return 0;
    }
    s->sync_deferred = 0;
    ms_store *st = s->params.store;
    uint32_t count = st ? ms_conv_count(st) : 0;
    if (count > CS_SYNC_MAX) count = CS_SYNC_MAX;
    if (count == 0) {
        int rc = cs_send_empty(s, WIRE_FRAME_SYNC);
        if (rc == 0) cs_sync_opened(s);
        return rc;
    }
    const size_t cap = (size_t)count * 24 + 16;
    uint8_t *entries = (uint8_t *)malloc((size_t)count * 24);
    uint8_t *frame = (uint8_t *)malloc(cap);
    size_t used = 0, length = 0;
    int built = 0;
    if (entries && frame) {
        for (uint32_t i = 0; i < count; i++) {
            uint8_t *e = entries + used;
            conv_id id;
            if (ms_conv_id_at(st, i, &id) != 0) continue;
            id.to(e);
            uint64_t mark = ms_conv_sync_mark(st, e);
            for (int b = 0; b < 8; b++)
                e[16 + b] = (uint8_t)(mark >> (56 - 8 * b));
            used += 24;
        }
        tlv_writer w;
        tlv_writer_init(&w, frame, cap);
        tlv_put(&w, WIRE_TAG_SYNC_ENTRY, entries, (uint32_t)used);
        built = tlv_writer_finish(&w, &length) == WIRE_OK;
    }
    int rc = built ? cs_send_frame_large(s, WIRE_FRAME_SYNC, frame, length) : cs_send_empty(s, WIRE_FRAME_SYNC);
    if (rc == 0) cs_sync_opened(s);
    /* the marks just sent: a frozen one has used one of its syncs */
    for (size_t off = 0; rc == 0 && built && off < used; off += 24)
        (void)ms_conv_note_sync(st, conv_id::from(entries + off));
    free(entries);
    free(frame);
    return rc;
}

/* ---- prekeys (WIRE_FRAME_UPLOAD_PREKEYS) ---- */

int kestrune_cs_upload_prekeys(cs_session *s) {
    const device_keys *k = s ? s->params.keys : NULL;
    if (!signed_in_state(s) || !k) return -1;
    prekey_bundle *bundle = (prekey_bundle *)crypto_secure_alloc(sizeof(prekey_bundle));
    prekey_set *set = (prekey_set *)crypto_secure_alloc(sizeof(prekey_set));
    uint8_t *bytes = (uint8_t *)crypto_secure_alloc(PREKEY_BUNDLE_RECORD_MAX);
    int rc = -1;
    if (bundle && set && bytes) {
        size_t have = s->params.store ? ms_load_prekeys(s->params.store, bytes, PREKEY_BUNDLE_RECORD_MAX) : 0;
        const bool unparsed = have != 0 && prekeys_bundle_parse(bundle, bytes, have) != 0;
        if (have == 0 || unparsed) memset(bundle, 0, sizeof(*bundle));
        uint32_t start = bundle->next_id ? bundle->next_id : 1;
        /* A bundle that did not read handed out ids nobody knows now: the
         * new one starts past all of them, never at 1 again. */
        if (!bundle->next_id && (unparsed || ms_prekeys_lost(s->params.store))) {
            start = ms_prekeys_fresh_id();
            q_log(LOG_WARNING, "session: the prekey bundle could not be read: fresh prekeys are published from id %u",
                  (unsigned)start);
        }
        if (prekeys_generate(set, k->dh_priv, k->dh_pub, k->sign_seed, k->sign_pub, start) == 0) {
            prekeys_bundle_push(bundle, set);
            bundle->next_id = start + 18;
            size_t blen = 0;
            int saved = 1;
            /* saved before the send: the server may hand the keys out at once */
            if (s->params.store)
                saved = prekeys_bundle_serialize(bundle, bytes, PREKEY_BUNDLE_RECORD_MAX, &blen) == 0 &&
                        ms_save_prekeys(s->params.store, bytes, blen) == 0;
            uint8_t upload[1536];
            size_t ulen = 0;
            if (saved && prekeys_upload_tlv(set, upload, sizeof(upload), &ulen) == 0)
                rc = cs_send_frame(s, WIRE_FRAME_UPLOAD_PREKEYS, upload, ulen);
            if (!saved) q_log(LOG_WARNING, "session: the prekey bundle could not be saved; nothing uploaded");
        }
    }
    crypto_secure_free(bundle);
    crypto_secure_free(set);
    crypto_secure_free(bytes);
    return rc;
}

/* ---- conversation keys (WIRE_FRAME_CREATE_CONV) ---- */

int cs_build_member_keys(const uint8_t conv[16], const uint8_t key[32], const kestrune_member_entry *members,
                         size_t count, int option, uint8_t *out, size_t capacity, size_t *length) {
    if (!conv || !key || (!members && count) || !out || !length) return -1;
    tlv_writer w;
    tlv_writer_init(&w, out, capacity);
    tlv_put(&w, WIRE_TAG_CONV, conv, 16);
    if (option >= 0) tlv_put_u8(&w, WIRE_TAG_VISIBILITY, (uint8_t)option);
    for (size_t i = 0; i < count; i++) {
        const kestrune_member_entry *m = &members[i];
        uint8_t box[80], item[112];
        size_t blen = 0;
        /* The member's box goes to one of its listed devices (signed by its
         * identity) when it lists any: a key that nothing vouches for, as
         * the second key a server sends with its member list, would hand
         * the conversation key to whoever chose it. A zero key (one the
         * server never sent) would also fail every rekey of the
         * conversation and leave a revoked device holding the key. */
        const uint8_t *member_key = m->key;
        if (m->device_count >= 1 && m->device_count <= CS_USER_DEVICES) {
            bool listed = false;
            for (uint64_t d = 0; d < m->device_count && !listed; d++)
                listed = memcmp(m->devices[d][0], m->key, 32) == 0;
            if (!listed) member_key = m->devices[0][0];
        }
        if (crypto_seal(member_key, key, 32, box, sizeof(box), &blen) != 0 || blen != 80) return -1;
        tlv_put(&w, WIRE_TAG_MEMBER, m->user_id.b, 16);
        tlv_put(&w, WIRE_TAG_SEALED_KEY, box, 80);
        if (m->device_count >= 1 && m->device_count <= CS_USER_DEVICES) {
            for (uint64_t d = 0; d < m->device_count; d++) {
                memcpy(item, m->user_id.b, 16);
                if (device_id_derive(m->devices[d][0], m->devices[d][1], item + 16) != 0 ||
                    crypto_seal(m->devices[d][0], key, 32, item + 32, 80, &blen) != 0 || blen != 80)
                    return -1;
                tlv_put(&w, WIRE_TAG_DEVICE_BOX, item, sizeof(item));
            }
        }
    }
    return tlv_writer_finish(&w, length) == WIRE_OK ? 0 : -1;
}

void kestrune_cs_set_multi_device(cs_session *s, int on) {
    if (s) s->several_devices = on ? 1 : 0;
}

/* ---- sealing ---- */

static void sent_add(cs_session *s, const conv_id &conv, uint64_t id, const key32 &device, int last, int silent = 0) {
    cs_sent_entry *e = &s->sent[(s->sent_head + s->sent_count) % CS_SENT_RING];
    e->conv = conv;
    e->message_id = id;
    e->sender_device = device;
    e->last = last ? 1 : 0;
    e->silent = silent ? 1 : 0;
    s->sent_count++;
    s->sent_appended++;
}

static_assert(CS_SIGNED_OVERHEAD_MAX == GROUP_SIGNED_OVERHEAD_MAX, "the signed wrapper's size");

/* The devices a content of ours goes to, each with the key this device
 * shares with it for its tag: the devices the conversation lists for its
 * members but this one, at most GROUP_TAGS_MAX (any others check the
 * signature instead). Their number. */
static size_t tag_keys_for(cs_session *s, const conv_id &conv, group_tag_key *out) {
    const ms_store *st = s->params.store;
    const uint8_t *mine = s->params.keys->dh_pub;
    const uint32_t members = ms_conv_member_count(st, conv.b);
    size_t n = 0;
    for (uint32_t i = 0; i < members && n < GROUP_TAGS_MAX; i++) {
        user_id uid;
        uint8_t devs[CS_USER_DEVICES][32];
        if (ms_conv_member_at(st, conv.b, i, uid.b, NULL, NULL, NULL) != 0) continue;
        const size_t d = ms_conv_member_devices(st, conv.b, uid.b, &devs[0][0], NULL, CS_USER_DEVICES);
        for (size_t k = 0; k < d && n < GROUP_TAGS_MAX; k++) {
            if (memcmp(devs[k], mine, 32) == 0) continue;
            const uint8_t *key = cs_tag_key(s, devs[k]);
            if (!key) continue;
            memcpy(out[n].device, devs[k], 32);
            memcpy(out[n].key, key, 32);
            n++;
        }
    }
    return n;
}

/* One conversation-key envelope of ours under key: the content, behind the
 * own-device prefix when prefixed, and with signed set inside the wrapper
 * that carries this device's signature over the envelope's conversation,
 * sender, id and time and the content within, and a tag of the same for
 * each recipient device (members then know it as ours, where every member
 * holds the key), sealed and sent with its receipt entry. 0, or -1 with
 * nothing sent. */
static int seal_conv_key(cs_session *s, const conv_id &conv, const uint8_t key[32], const uint8_t *content,
                         size_t length, int prefixed, int signed_, uint64_t *message_id, uint64_t *time_ms) {
    ms_store *st = s->params.store;
    const device_keys *k = s->params.keys;
    static const uint8_t none[32] = {0};
    if (signed_ && !k) return -1;
    /* all or nothing: the frame and its receipt entry must both have room */
    if (conn_send_room(s->connection) < 1 || s->sent_count >= CS_SENT_RING) return -1;
    uint8_t inner[CS_CONTENT_MAX + 33], plain[CS_SEALED_CONTENT_MAX];
    CRYPTO_WIPE_ON_EXIT(inner);
    CRYPTO_WIPE_ON_EXIT(plain);
    size_t ilen = 0;
    if (prefixed) {
        inner[ilen] = CONTENT_DEVICE_KEY;
        memcpy(inner + ilen + 1, k->dh_pub, 32);
        ilen += 33;
    }
    memcpy(inner + ilen, content, length);
    ilen += length;
    /* a text sent again keeps its id, so that a receiver holding it takes it once */
    uint64_t id = s->reseal_id ? s->reseal_id : ms_conv_next_seq(st, conv.b);
    if (id == 0 || (s->reseal_id && ms_conv_cover_seq(st, conv, id) != 0)) return -1;
    envelope_header h;
    memset(&h, 0, sizeof(h));
    h.conversation_id = conv;
    h.sender_id = s->user_id;
    h.counter = id;
    h.send_time = engine_wall_ms();
    if (crypto_random_bytes(h.salt, 16) != 0) return -1;
    size_t plen = ilen;
    if (signed_) {
        const group_content_ref ref = {conv, s->user_id, id, h.send_time};
        group_tag_key tags[GROUP_TAGS_MAX];
        CRYPTO_WIPE_ON_EXIT(tags);
        const size_t n = tag_keys_for(s, conv, tags);
        plen = group_content_wrap(k->sign_seed, &ref, inner, ilen, tags, n, plain, sizeof plain);
        if (plen == 0) return -1;
    } else {
        memcpy(plain, inner, ilen);
    }
    uint8_t env[CS_SEALED_CONTENT_MAX + ENVELOPE_OVERHEAD];
    size_t elen = 0;
    if (envelope_seal(key, &h, plain, plen, env, sizeof(env), &elen) != 0) return -1;
    uint8_t frame[sizeof(env) + 16];
    tlv_writer w;
    tlv_writer_init(&w, frame, sizeof(frame));
    tlv_put(&w, WIRE_TAG_ENVELOPE, env, (uint32_t)elen);
    size_t n = 0;
    if (tlv_writer_finish(&w, &n) != WIRE_OK || cs_send_frame(s, WIRE_FRAME_ENVELOPE, frame, n) != 0) return -1;
    sent_add(s, conv, id, key32::from(prefixed ? k->dh_pub : none), 1, !signed_);
    if (message_id) *message_id = id;
    if (time_ms) *time_ms = h.send_time;
    return 0;
}

static int seal_send(cs_session *s, const conv_id &conv, const uint8_t *content, size_t length, uint64_t *message_id,
                     uint64_t *time_ms, uint8_t device_key[32]) {
    if (!signed_in_state(s) || !s->params.store || !content || length == 0 || length > CS_CONTENT_MAX) return -1;
    ms_store *st = s->params.store;
    uint8_t pairs[1][32];
    /* a text sent again goes the way its first copy went, as far as that
     * names its sending device */
    static const uint8_t none[32] = {0};
    const uint8_t *want = s->reseal_id ? s->reseal_device : NULL;
    const bool want_none = want && memcmp(want, none, 32) == 0, want_key = want && !want_none;
    if (want_key && (!s->params.keys || memcmp(want, s->params.keys->dh_pub, 32) != 0))
        return -1; /* another device's */
    /* the conversation key would reach every member */
    if (s->seal_own_only)
        return ms_list_ratchet_devices(st, conv.b, pairs, 1) > 0
                   ? cs_seal_pairs(s, conv, content, length, message_id, time_ms, device_key)
                   : -1;
    /* Pairs whose devices all left the member list (the peer left and we
     * stayed) reach nobody who is still there, and those of a group of two
     * that grew reach one member of several: the conversation key reaches
     * every member (and the leaver never held it). */
    if (!want_none && ms_list_ratchet_devices(st, conv.b, pairs, 1) > 0 && cs_pairs_reach_all(s, conv) &&
        !cs_pairs_all_unlisted(st, conv)) {
        if (content[0] == CONTENT_PROFILE || !cs_dm_only_own_devices(st, conv.b, s->user_id.b))
            return cs_seal_pairs(s, conv, content, length, message_id, time_ms, device_key);
        q_log(LOG_NOTICE,
              "dm: conv %02x%02x%02x%02x: no session with the peer yet, only with our own devices: the conv_key path "
              "instead",
              conv.b[0], conv.b[1], conv.b[2], conv.b[3]);
    }
    const device_keys *k = s->params.keys;
    const int prefixed = !want_none && (s->several_devices || want_key) && k && length + 33 <= CS_CONTENT_MAX;
    if (want_key && !prefixed) return -1; /* too long for the prefix that names our key */
    uint8_t key[32];
    CRYPTO_WIPE_ON_EXIT(key);
    if (ms_conv_key(st, conv.b, key) != 1) return -1;
    const int rc = seal_conv_key(s, conv, key, content, length, prefixed, 1, message_id, time_ms);
    if (rc == 0 && device_key) memcpy(device_key, prefixed ? k->dh_pub : none, 32);
    return rc;
}

int cs_seal_under(cs_session *s, const conv_id &conv, const uint8_t key[32], const uint8_t *content, size_t length) {
    if (!signed_in_state(s) || !s->params.store || !key || !content || length == 0 || length > CS_CONTENT_MAX)
        return -1;
    kestrune_cs_batch_begin(s);
    int rc = seal_conv_key(s, conv, key, content, length, 0, 0, NULL, NULL);
    bool outermost = s->batch_depth == 1;
    if (kestrune_cs_batch_end(s) != 0 && outermost) rc = -1;
    return rc;
}

int cs_seal_send(cs_session *s, const uint8_t conv[16], const uint8_t *content, size_t length, uint64_t *message_id,
                 uint64_t *time_ms, uint8_t device_key[32]) {
    /* The counter and the advanced pair records are durable before a frame
     * leaves: in the caller's batch when one is open, else in this one. */
    kestrune_cs_batch_begin(s);
    int rc = conv ? seal_send(s, conv_id::from(conv), content, length, message_id, time_ms, device_key) : -1;
    /* a failed commit of this batch alone sent nothing (in the caller's
     * batch, its end reports it) */
    bool outermost = s && s->batch_depth == 1;
    if (kestrune_cs_batch_end(s) != 0 && outermost) rc = -1;
    return rc;
}
