/* Devices and keys after sign-in: conversation removals, revocation of an
 * own device (asked, then answered), the device link from an existing
 * device (asked by the server, sent in chunks) to the new one (asked for,
 * received in chunks), member devices asking for a conversation's keys, the
 * recovery key handed between own devices (asked for, sealed to the asker,
 * delivered), and the own devices' names (set by each, opened from the
 * look-up answer).
 *
 * A request of a new own device is held here, checked only as signed by the
 * account's identity; what answers it is the client's decision: it hands
 * the conversation keys and the recovery key to a device the account's own
 * record (the server's look-up) lists, and tells the user of every new
 * device that record brings. A held request dies with the connection. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "account_keys.h"
#include "client_session_internal.h"
#include "client_session_room.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "device_link.h"
#include "msg_admits.h"
#include "msg_conv.h"
#include "msg_hidden.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "pair_sessions.h"
#include "q_log.h"
#include "text_rules.h"
#include "wire_codec.h"

/* Payload of one key-bundle chunk: device id, total size, offset and a chunk of 262,144 bytes. */
#define LINK_PAYLOAD_MAX 262224u

static int all_zero(const uint8_t *p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= p[i];
    return acc == 0;
}

/* ---- conversation removed ---- */

void cs_handle_conv_removed(cs_session *s, const uint8_t *p, size_t n) {
    const uint8_t *conv;
    ms_store *st = s->params.store;
    if (!st || tlv_find_exact(p, n, WIRE_TAG_CONV, 16, &conv) != WIRE_OK) return;
    cs_results *r = &s->results;
    for (uint32_t i = 0; i < r->own_delete_count; i++) {
        if (!r->own_deletes[i].is(conv)) continue;
        memmove(&r->own_deletes[i], &r->own_deletes[i + 1], (size_t)(r->own_delete_count - i - 1) * sizeof(conv_id));
        r->own_delete_count--;
        if (ms_conv_find(st, conv_id::from(conv))) (void)ms_conv_delete(st, conv);
        return;
    }
    /* removed by another member: the group stays, closed, with its history */
    if (cs_removed_by_member(s, conv_id::from(conv), p, n)) return;
    /* the server alone cannot destroy local history: hide, keep files and keys */
    if (ms_conv_find(st, conv_id::from(conv)) && ms_conv_set_hidden(st, conv_id::from(conv), 1) != 0)
        q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x removed by the server could not be marked hidden", conv[0],
              conv[1], conv[2], conv[3]);
}

size_t kestrune_cs_hidden_convs(cs_session *s, uint8_t (*out)[16], size_t max) {
    return s ? ms_hidden_convs(s->params.store, reinterpret_cast<conv_id *>(out), max) : 0;
}

/* ---- revocation ---- */

int kestrune_cs_revoke_device(cs_session *s, const uint8_t device_key[32], const uint8_t signing_key[32]) {
    if (!s || s->state != CS_STATE_SIGNED_IN || !device_key || !signing_key) return -1;
    device_id id;
    if (device_id_derive(device_key, signing_key, id.b) != 0) return -1;
    cs_clear_result_for(s, WIRE_FRAME_REVOKE_DEVICE);
    cs_results *r = &s->results;
    r->revoke_key = key32::from(device_key);
    r->device = id;
    uint8_t buf[32];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    tlv_put(&w, WIRE_TAG_DEVICE_ID, id.b, ID_LEN);
    size_t len = 0;
    if (tlv_writer_finish(&w, &len) != WIRE_OK || cs_send_frame(s, WIRE_FRAME_REVOKE_DEVICE, buf, len) != 0) return -1;
    r->revoke_pending = 1;
    return 0;
}

static void handle_revocation(cs_session *s, const uint8_t *p, size_t n) {
    cs_results *r = &s->results;
    if (!r->revoke_pending) return; /* nobody here asked: nothing is deleted */
    const uint8_t *v;
    int other = tlv_find_exact(p, n, WIRE_TAG_DEVICE_ID, ID_LEN, &v) == WIRE_OK && !r->device.is(v);
    if (other) return;
    r->revoke_pending = 0;
    r->device_result = tlv_find_exact(p, n, WIRE_TAG_DEVICE_RESULT, 1, &v) == WIRE_OK ? v[0] : CS_DEVICE_RESULT_ABSENT;
    if (r->device_result == 0 && s->params.store && !r->revoke_key.zero() &&
        ms_remove_device_ratchets(s->params.store, r->revoke_key.b) < 0)
        q_log(LOG_WARNING, "session: the pairs of a revoked device could not all be deleted");
    r->device_ready = 1;
}

/* ---- the own devices' names ---- */

int kestrune_cs_set_device_name(cs_session *s, const char *name, size_t length) {
    const device_keys *k = s ? s->params.keys : NULL;
    if (!k || s->state != CS_STATE_SIGNED_IN || !name) return -1;
    device_id id;
    uint8_t box[CS_DEVICE_NAME_BOX_MAX], buf[CS_DEVICE_NAME_BOX_MAX + TLV_HEAD_SIZE];
    if (device_id_derive(k->dh_pub, k->sign_pub, id.b) != 0) return -1;
    const size_t blen = device_name_seal(k->identity_seed, id, name, length, box, sizeof(box));
    if (!blen) return -1;
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    tlv_put(&w, WIRE_TAG_DEVICE_NAME, box, (uint32_t)blen);
    size_t n = 0;
    return tlv_writer_finish(&w, &n) == WIRE_OK && cs_send_frame(s, WIRE_FRAME_SET_DEVICE_NAME, buf, n) == 0 ? 0 : -1;
}

void kestrune_cs_open_device_names(const cs_session *s, kestrune_user_record *record) {
    const device_keys *k = s ? s->params.keys : NULL;
    const uint8_t *own = kestrune_cs_user_id(s);
    if (!k || !record || !own || !record->valid || memcmp(record->user_id.b, own, 16) != 0) return;
    const uint64_t n = record->device_count < CS_USER_DEVICES ? record->device_count : CS_USER_DEVICES;
    for (uint64_t i = 0; i < n; i++) {
        kestrune_device_entry *d = &record->devices[i];
        char plain[DEVICE_NAME_TEXT_MAX + 1];
        device_id id;
        d->name[0] = 0;
        if (!d->name_box_len || device_id_derive(d->device_key, d->signing_key, id.b) != 0 ||
            device_name_open(k->identity_seed, id, d->name_box, d->name_box_len, plain, sizeof(plain)) != 0)
            continue;
        (void)display_text_copy(plain, strlen(plain), d->name, sizeof(d->name));
    }
}

/* ---- requests of a new own device, held for an answer ---- */

static void fingerprint(const uint8_t key[32], const uint8_t sign[32], char out[25]) {
    uint8_t both[64], digest[64];
    memcpy(both, key, 32);
    memcpy(both + 32, sign, 32);
    if (crypto_blake2b512(both, sizeof(both), digest) != 0) memset(digest, 0, sizeof(digest));
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (int i = 0; i < 10; i++) {
        if (i && i % 2 == 0) out[o++] = ' ';
        out[o++] = hex[digest[i] >> 4];
        out[o++] = hex[digest[i] & 15];
    }
    out[o] = 0;
}

/* Reads the device id, device key, signing key and signature
 * (WIRE_TAG_DEVICE_ID, WIRE_TAG_DEVICE_KEY, WIRE_TAG_SIGNING_KEY,
 * WIRE_TAG_SIGNATURE) and checks them: the device id belongs to the
 * two keys, which the own identity key signed. 0 or -1. */
static int verified_own_device(cs_session *s, const uint8_t *p, size_t n, kestrune_device_request *out) {
    const device_keys *k = s->params.keys;
    const uint8_t *id, *dk, *sk, *sig;
    if (!k || tlv_find_exact(p, n, WIRE_TAG_DEVICE_ID, 16, &id) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_DEVICE_KEY, 32, &dk) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_SIGNING_KEY, 32, &sk) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_SIGNATURE, 64, &sig) != WIRE_OK)
        return -1;
    device_id derived;
    if (device_keys_verify(k->identity_pub, dk, sk, sig) != 0 || device_id_derive(dk, sk, derived.b) != 0 ||
        !derived.is(id) || memcmp(dk, k->dh_pub, KEY32_LEN) == 0)
        return -1;
    memset(out, 0, sizeof(*out));
    out->device_id = device_id::from(id);
    memcpy(out->device_key, dk, 32);
    memcpy(out->signing_key, sk, 32);
    fingerprint(dk, sk, out->fingerprint);
    return 0;
}

static int peek_held(const cs_held_device *h, kestrune_device_request *out) {
    if (!h->held) return 0;
    if (out) *out = h->request;
    return 1;
}

int kestrune_cs_peek_link_request(const cs_session *s, kestrune_device_request *out) {
    return s ? peek_held(&s->results.link, out) : 0;
}

int kestrune_cs_peek_device_key_request(const cs_session *s, kestrune_device_request *out) {
    return s ? peek_held(&s->results.key_holder, out) : 0;
}

/* ---- device link out ---- */

void cs_export_drop(cs_session *s) {
    cs_results *r = &s->results;
    if (r->export_buf) {
        crypto_wipe(r->export_buf, (size_t)r->export_length);
        free(r->export_buf);
    }
    r->export_buf = NULL;
    r->export_length = r->export_sent = 0;
}

int kestrune_cs_link_export_active(const cs_session *s) { return s && s->results.export_buf ? 1 : 0; }

/* The ask of the device for that key, or NULL. */
static cs_link_ask *ask_of(cs_results *r, const uint8_t device_key[32]) {
    for (uint32_t i = r->link_ask_count; i-- > 0;)
        if (memcmp(r->link_asks[i].device_key, device_key, 32) == 0) return &r->link_asks[i];
    return NULL;
}

static void ask_forget(cs_results *r, cs_link_ask *a) {
    const size_t at = (size_t)(a - r->link_asks);
    memmove(&r->link_asks[at], &r->link_asks[at + 1], (r->link_ask_count - at - 1) * sizeof(cs_link_ask));
    r->link_ask_count--;
    crypto_wipe(&r->link_asks[r->link_ask_count], sizeof(cs_link_ask));
}

/* Exports the account's conversations for the approved device, signed over
 * its ask's fresh value and sealed to it, and starts sending: 0 or -1. */
static int export_for(cs_session *s, const kestrune_device_request *req, const uint8_t nonce[CS_LINK_NONCE_LEN]) {
    cs_results *r = &s->results;
    if (s->state != CS_STATE_SIGNED_IN || !s->params.store || !s->params.keys || r->export_buf) return -1;
    size_t len = 0, signed_len = 0;
    uint8_t *plain = ms_export_sync(s->params.store, &len);
    if (!plain) return -1;
    uint8_t *signed_plain = cs_link_snapshot_sign(s->params.keys, req->device_key, nonce, plain, len, &signed_len);
    ms_buffer_free(plain, len);
    if (!signed_plain) return -1;
    size_t cap = signed_len + 48, sealed_len = 0;
    uint8_t *sealed = (uint8_t *)malloc(cap);
    int rc = sealed && crypto_seal(req->device_key, signed_plain, signed_len, sealed, cap, &sealed_len) == 0 ? 0 : -1;
    crypto_wipe(signed_plain, signed_len);
    free(signed_plain);
    if (rc != 0 || sealed_len < CS_KEY_BUNDLE_MIN || sealed_len > CS_KEY_BUNDLE_MAX) {
        if (sealed) crypto_wipe(sealed, cap);
        free(sealed);
        return -1;
    }
    r->export_buf = sealed;
    r->export_length = sealed_len;
    r->export_sent = 0;
    r->export_device = req->device_id;
    cs_export_pump(s);
    return 0;
}

int kestrune_cs_answer_link_request(cs_session *s, int approve) {
    if (!s || !s->results.link.held) return -1;
    cs_results *r = &s->results;
    kestrune_device_request req = r->link.request;
    crypto_wipe(&r->link, sizeof(r->link));
    if (!approve) return 0;
    if (s->state != CS_STATE_SIGNED_IN || !s->params.store || r->export_buf) return -1;
    /* The answer is bound to the device's own ask: until it comes, the
     * approval waits (a device that never asks gets nothing). */
    cs_link_ask *ask = ask_of(r, req.device_key);
    if (!ask) {
        r->link_approved_request = req;
        r->link_approved = 1;
        return 0;
    }
    uint8_t nonce[CS_LINK_NONCE_LEN];
    memcpy(nonce, ask->nonce, sizeof(nonce));
    ask_forget(r, ask);
    const int rc = export_for(s, &req, nonce);
    crypto_wipe(nonce, sizeof(nonce));
    return rc;
}

/* An own device's ask for this device's snapshot: kept for the user's
 * approval (the newest per device), or answered at once when the user
 * approved that device's link already. */
static void take_ask(cs_session *s, const uint8_t device_key[32], const uint8_t nonce[CS_LINK_NONCE_LEN]) {
    cs_results *r = &s->results;
    if (r->link_approved && memcmp(r->link_approved_request.device_key, device_key, 32) == 0) {
        kestrune_device_request req = r->link_approved_request;
        crypto_wipe(&r->link_approved_request, sizeof(r->link_approved_request));
        r->link_approved = 0;
        if (export_for(s, &req, nonce) != 0)
            q_log(LOG_WARNING, "session: the account data for a new own device could not be exported");
        return;
    }
    cs_link_ask *held = ask_of(r, device_key);
    if (held) ask_forget(r, held);
    if (r->link_ask_count == CS_LINK_ASKS_MAX) ask_forget(r, &r->link_asks[0]);
    cs_link_ask *a = &r->link_asks[r->link_ask_count++];
    memcpy(a->device_key, device_key, 32);
    memcpy(a->nonce, nonce, CS_LINK_NONCE_LEN);
}

/* Sends chunks while at least half of the connection's ring stays free, so
 * that a large export never starves the session's other frames. */
void cs_export_pump(cs_session *s) {
    cs_results *r = &s->results;
    if (!r->export_buf || s->state != CS_STATE_SIGNED_IN) return;
    if (conn_send_room(s->connection) <= CONN_RING / 2) return;
    uint8_t *buf = (uint8_t *)malloc(LINK_PAYLOAD_MAX);
    if (!buf) return;
    while (r->export_sent < r->export_length && conn_send_room(s->connection) > CONN_RING / 2) {
        uint64_t left = r->export_length - r->export_sent;
        uint32_t len = left < CS_LINK_CHUNK ? (uint32_t)left : CS_LINK_CHUNK;
        tlv_writer w;
        tlv_writer_init(&w, buf, LINK_PAYLOAD_MAX);
        tlv_put(&w, WIRE_TAG_DEVICE_ID, r->export_device.b, ID_LEN);
        tlv_put_u64(&w, WIRE_TAG_TOTAL_SIZE, r->export_length);
        tlv_put_u64(&w, WIRE_TAG_OFFSET, r->export_sent);
        tlv_put(&w, WIRE_TAG_CHUNK, r->export_buf + r->export_sent, len);
        size_t n = 0;
        if (tlv_writer_finish(&w, &n) != WIRE_OK || cs_send_frame_large(s, WIRE_FRAME_KEY_BUNDLE_CHUNK, buf, n) != 0)
            break;
        r->export_sent += len;
    }
    free(buf);
    if (r->export_sent >= r->export_length) cs_export_drop(s);
}

/* ---- device link in ---- */

/* Wipes and frees the bytes received so far; the request stays. */
static void bundle_drop_bytes(cs_results *r) {
    if (r->bundle) {
        crypto_wipe(r->bundle, (size_t)r->bundle_capacity);
        free(r->bundle);
    }
    r->bundle = NULL;
    r->bundle_total = r->bundle_fill = r->bundle_capacity = 0;
}

void cs_bundle_clear(cs_session *s) {
    cs_results *r = &s->results;
    bundle_drop_bytes(r);
    r->bundle_wanted = r->bundle_imported = 0;
    crypto_wipe(r->bundle_nonce, sizeof(r->bundle_nonce));
}

int kestrune_cs_request_key_bundle(cs_session *s) {
    if (!s || s->state != CS_STATE_SIGNED_IN || !s->params.store || !s->params.keys) return -1;
    cs_clear_result_for(s, WIRE_FRAME_REQUEST_KEY_BUNDLE);
    uint8_t nonce[CS_LINK_NONCE_LEN];
    if (crypto_random_bytes(nonce, sizeof(nonce)) != 0 || cs_send_empty(s, WIRE_FRAME_REQUEST_KEY_BUNDLE) != 0)
        return -1;
    memcpy(s->results.bundle_nonce, nonce, sizeof(nonce));
    crypto_wipe(nonce, sizeof(nonce));
    s->results.bundle_wanted = 1;
    return 0;
}

int kestrune_cs_send_link_ask(cs_session *s, const uint8_t device_key[32], const uint8_t signing_key[32]) {
    if (!s || s->state != CS_STATE_SIGNED_IN || !s->params.keys || !s->results.bundle_wanted || !device_key ||
        !signing_key)
        return -1;
    if (memcmp(device_key, s->params.keys->dh_pub, 32) == 0) return 0; /* not to ourselves */
    device_id id;
    uint8_t box[CS_LINK_ASK_SEALED_LEN], buf[CS_LINK_ASK_SEALED_LEN + 64];
    if (device_id_derive(device_key, signing_key, id.b) != 0 ||
        cs_link_ask_seal(s->params.keys, device_key, s->results.bundle_nonce, box) != CS_LINK_ASK_SEALED_LEN)
        return -1;
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    tlv_put(&w, WIRE_TAG_DEVICE_ID, id.b, ID_LEN);
    tlv_put_u64(&w, WIRE_TAG_TOTAL_SIZE, sizeof(box));
    tlv_put_u64(&w, WIRE_TAG_OFFSET, 0);
    tlv_put(&w, WIRE_TAG_CHUNK, box, (uint32_t)sizeof(box));
    size_t n = 0;
    return tlv_writer_finish(&w, &n) == WIRE_OK && cs_send_frame(s, WIRE_FRAME_KEY_BUNDLE_CHUNK, buf, n) == 0 ? 0 : -1;
}

int kestrune_cs_key_bundle_done(const cs_session *s) { return s ? s->results.bundle_imported : 0; }

int kestrune_cs_key_bundle_pending(const cs_session *s) { return s ? s->results.bundle_wanted : 0; }

/* Grows the bundle buffer to hold `need` bytes (at most the total), wiping
 * what it leaves. 0 or -1. */
static int bundle_grow(cs_results *r, uint64_t need) {
    if (need <= r->bundle_capacity) return 0;
    uint64_t cap = r->bundle_capacity ? r->bundle_capacity : CS_LINK_CHUNK;
    while (cap < need)
        cap *= 2;
    if (cap > r->bundle_total) cap = r->bundle_total;
    uint8_t *grown = (uint8_t *)malloc((size_t)cap);
    if (!grown) return -1;
    if (r->bundle) {
        memcpy(grown, r->bundle, (size_t)r->bundle_fill);
        crypto_wipe(r->bundle, (size_t)r->bundle_capacity);
        free(r->bundle);
    }
    r->bundle = grown;
    r->bundle_capacity = cap;
    return 0;
}

/* The whole bundle: taken only when another device of this account signed
 * it for this device and this request; anything else is refused, logged,
 * and the request goes on waiting (a forged bundle does not end it). */
static void bundle_finish(cs_session *s) {
    cs_results *r = &s->results;
    size_t cap = (size_t)r->bundle_total - 48, len = 0, at = 0;
    uint8_t *plain = (uint8_t *)malloc(cap ? cap : 1);
    const char *why = "no memory";
    int imported = 0;
    if (plain) {
        if (crypto_unseal(s->params.keys->dh_priv, r->bundle, (size_t)r->bundle_total, plain, cap, &len) != 0)
            why = "it does not open";
        else if ((why = cs_link_snapshot_check(s->params.keys, r->bundle_nonce, plain, len, &at)) == NULL)
            imported = ms_import(s->params.store, plain + at, len - at) == 0;
        crypto_wipe(plain, cap);
        free(plain);
    }
    if (imported) {
        cs_bundle_clear(s);
        r->bundle_imported = 1;
        return;
    }
    if (why)
        q_log(LOG_WARNING, "session: account data said to come from another device was refused: %s", why);
    else
        q_log(LOG_WARNING, "session: the account data from another device could not be imported");
    bundle_drop_bytes(r);
}

static void handle_bundle_chunk(cs_session *s, const uint8_t *p, size_t n) {
    cs_results *r = &s->results;
    if (!s->params.store || !s->params.keys) return;
    const uint8_t *tv, *ov, *chunk;
    uint32_t clen;
    if (tlv_find_exact(p, n, WIRE_TAG_TOTAL_SIZE, 8, &tv) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_OFFSET, 8, &ov) != WIRE_OK ||
        tlv_find(p, n, WIRE_TAG_CHUNK, &chunk, &clen) != WIRE_OK)
        return;
    uint64_t total = be_get64(tv), offset = be_get64(ov);
    /* An own device's ask comes whole, in one chunk of its own size. */
    if (offset == 0 && total == clen && clen == CS_LINK_ASK_SEALED_LEN) {
        uint8_t asker[32], nonce[CS_LINK_NONCE_LEN];
        const int ask = cs_link_ask_open(s->params.keys, chunk, clen, asker, nonce);
        if (ask == 1) take_ask(s, asker, nonce);
        if (ask < 0) q_log(LOG_WARNING, "session: an ask for this device's account data did not verify; dropped");
        crypto_wipe(nonce, sizeof(nonce));
        if (ask != 0) return;
    }
    if (!r->bundle_wanted) return; /* nobody asked */
    if (total < CS_KEY_BUNDLE_MIN || total > CS_KEY_BUNDLE_MAX) return;
    if (offset == 0 && (r->bundle_fill != 0 || r->bundle_total != total)) {
        /* a new export starts: drop what an earlier one left */
        if (r->bundle) crypto_wipe(r->bundle, (size_t)r->bundle_capacity);
        free(r->bundle);
        r->bundle = NULL;
        r->bundle_fill = r->bundle_capacity = 0;
        r->bundle_total = total;
    }
    if (total != r->bundle_total || offset != r->bundle_fill || clen > total - offset) return;
    if (bundle_grow(r, offset + clen) != 0) {
        cs_bundle_clear(s);
        return;
    }
    if (clen) memcpy(r->bundle + offset, chunk, clen);
    r->bundle_fill += clen;
    if (r->bundle_fill == r->bundle_total) bundle_finish(s);
}

/* ---- conversation key requests ---- */

/* The identity key stored for the member, or -1 when not a member. */
static int member_identity(ms_store *st, const conv_id &conv, const user_id &user, uint8_t out[32]) {
    uint32_t count = ms_conv_member_count(st, conv.b);
    for (uint32_t i = 0; i < count; i++) {
        user_id uid;
        if (ms_conv_member_at(st, conv.b, i, uid.b, out, NULL, NULL) == 0 && uid == user) return 0;
    }
    return -1;
}

static void handle_key_request(cs_session *s, const uint8_t *p, size_t n) {
    cs_results *r = &s->results;
    ms_store *st = s->params.store;
    const uint8_t *conv, *uid, *idk, *dk, *sk, *sig;
    if (!st || r->key_request_count >= CS_KEY_REQUESTS_MAX ||
        tlv_find_exact(p, n, WIRE_TAG_CONV, 16, &conv) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_USER_ID, 16, &uid) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_IDENTITY_KEY, 32, &idk) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_DEVICE_KEY, 32, &dk) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_SIGNING_KEY, 32, &sk) != WIRE_OK ||
        tlv_find_exact(p, n, WIRE_TAG_SIGNATURE, 64, &sig) != WIRE_OK)
        return;
    /* the key the frame names is never adopted: only the one stored for the member counts */
    uint8_t stored[32];
    if (member_identity(st, conv_id::from(conv), user_id::from(uid), stored) != 0 || all_zero(stored, 32) ||
        crypto_equal(stored, idk, 32) != 1 || device_keys_verify(stored, dk, sk, sig) != 0) {
        q_log(LOG_NOTICE, "session: a key request for conv %02x%02x%02x%02x did not check out and was dropped", conv[0],
              conv[1], conv[2], conv[3]);
        return;
    }
    kestrune_key_request *q = &r->key_requests[r->key_request_count++];
    q->conv = conv_id::from(conv);
    q->user_id = user_id::from(uid);
    memcpy(q->identity_key, stored, 32);
    memcpy(q->device_key, dk, 32);
    memcpy(q->signing_key, sk, 32);
    memcpy(q->signature, sig, 64);
}

int kestrune_cs_take_conv_key_request(cs_session *s, kestrune_key_request *out) {
    if (!s || s->results.key_request_count == 0) return 0;
    cs_results *r = &s->results;
    if (out) *out = r->key_requests[0];
    memmove(&r->key_requests[0], &r->key_requests[1], (r->key_request_count - 1) * sizeof(kestrune_key_request));
    r->key_request_count--;
    memset(&r->key_requests[r->key_request_count], 0, sizeof(kestrune_key_request));
    return 1;
}

int kestrune_cs_answer_conv_key_request(cs_session *s, int approve) {
    kestrune_key_request req;
    if (kestrune_cs_take_conv_key_request(s, &req) != 1) return -1;
    return approve ? kestrune_cs_share_key_history(s, &req) : 0;
}

#define CS_SHARE_MEMBERS_MAX 64u

/* The conversation's members as the store lists them, with the asking
 * device among its member's devices: the server takes WIRE_FRAME_SHARE_KEY as the whole
 * member list, so an answer naming fewer would drop the others. Only users
 * this device saw admitted: one the server's list alone names gets no key.
 * The count, or 0 when the asking member is not among them (a key answer
 * adds no member). */
static size_t share_members(const ms_store *st, const kestrune_key_request *q, kestrune_member_entry *out) {
    uint32_t n = ms_conv_member_count(st, q->conv.b);
    size_t count = 0;
    int asker = 0;
    for (uint32_t i = 0; i < n && count < CS_SHARE_MEMBERS_MAX; i++) {
        kestrune_member_entry *m = &out[count];
        memset(m, 0, sizeof(*m));
        uint8_t identity[32];
        if (ms_conv_member_at(st, q->conv.b, i, m->user_id.b, identity, m->key, NULL) != 0 ||
            ms_admit_has(st, q->conv, m->user_id) != 1)
            continue;
        /* not the second key the server lists: nothing vouches for it */
        memcpy(m->key, identity, 32);
        uint8_t x[CS_USER_DEVICES][32], sig[CS_USER_DEVICES][32];
        size_t d = ms_conv_member_devices(st, q->conv.b, m->user_id.b, &x[0][0], &sig[0][0], CS_USER_DEVICES);
        int listed = 0;
        for (size_t k = 0; k < d; k++) {
            memcpy(m->devices[k][0], x[k], 32);
            memcpy(m->devices[k][1], sig[k], 32);
            listed |= memcmp(x[k], q->device_key, 32) == 0;
        }
        m->device_count = d;
        if (q->user_id == m->user_id) {
            asker = 1;
            if (!listed && d < CS_USER_DEVICES) {
                memcpy(m->devices[d][0], q->device_key, 32);
                memcpy(m->devices[d][1], q->signing_key, 32);
                m->device_count = d + 1;
            }
        }
        count++;
    }
    return asker ? count : 0;
}

int kestrune_cs_share_key_history(cs_session *s, const kestrune_key_request *q) {
    if (!s || !q || s->state != CS_STATE_SIGNED_IN || !s->params.store) return -1;
    if (kestrune_cs_send_room(s) < CS_KEY_FRAMES) return -1; /* the frame and its vouch together */
    ms_store *st = s->params.store;
    (void)ms_admit_from_members(st, q->conv);
    /* The current key and the earlier ones of the asker's present stay:
     * none of the time a member who left or was removed was out. */
    uint8_t keys[8][32];
    CRYPTO_WIPE_ON_EXIT(keys);
    size_t count = ms_admit_keys(st, q->conv, q->user_id, keys, 8);
    kestrune_member_entry *members =
        count ? (kestrune_member_entry *)calloc(CS_SHARE_MEMBERS_MAX, sizeof(kestrune_member_entry)) : NULL;
    size_t listed = members ? share_members(st, q, members) : 0;
    const size_t cap = 262144;
    uint8_t *buf = listed ? (uint8_t *)malloc(cap) : NULL;
    if (!buf) {
        if (!listed && ms_conv_key(st, q->conv.b, keys[0]) == 1)
            q_log(LOG_NOTICE,
                  "session: conv %02x%02x%02x%02x: a key request from a user this device never saw added was not "
                  "answered",
                  q->conv.b[0], q->conv.b[1], q->conv.b[2], q->conv.b[3]);
        free(members);
        return -1;
    }
    size_t len = 0;
    int rc = cs_build_member_keys(q->conv.b, keys[0], members, listed, -1, buf, cap, &len);
    if (rc == 0) cs_note_own_boxes(s, q->conv, buf, len);
    device_id id;
    if (rc == 0 && count > 1 && device_id_derive(q->device_key, q->signing_key, id.b) == 0) {
        /* device id, then the previous keys sealed to the device (at most 7 x 32 + 48) */
        uint8_t tail[ID_LEN + 7 * KEY32_LEN + 48];
        size_t box = 0;
        if (crypto_seal(q->device_key, keys[1], (count - 1) * KEY32_LEN, tail + ID_LEN, sizeof(tail) - ID_LEN, &box) ==
            0) {
            id.to(tail);
            tlv_writer w;
            tlv_writer_init(&w, buf + len, cap - len);
            size_t more = 0;
            if (tlv_put(&w, WIRE_TAG_OLDER_KEYS, tail, (uint32_t)(ID_LEN + box)) == WIRE_OK &&
                tlv_writer_finish(&w, &more) == WIRE_OK)
                len += more;
        }
        crypto_wipe(tail, sizeof(tail));
    }
    if (rc == 0) rc = cs_send_frame_large(s, WIRE_FRAME_SHARE_KEY, buf, len);
    /* the asker reads whose key it is, and whose earlier keys, under the key */
    if (rc == 0) (void)cs_vouch_send(s, q->conv, keys[0], &keys[1], count - 1, members, listed, keys[0]);
    crypto_wipe(members, CS_SHARE_MEMBERS_MAX * sizeof(kestrune_member_entry));
    free(members);
    crypto_wipe(buf, cap);
    free(buf);
    return rc == 0 ? 0 : -1;
}

/* ---- recovery key ---- */

int kestrune_cs_send_recovery_key(cs_session *s, const uint8_t device_id[16], const uint8_t device_key[32],
                                  const uint8_t recovery_key[32]) {
    if (!s || s->state != CS_STATE_SIGNED_IN || !device_id || !device_key || !recovery_key) return -1;
    uint8_t box[80], buf[128];
    size_t blen = 0, n = 0;
    int rc = -1;
    if (crypto_seal(device_key, recovery_key, 32, box, sizeof(box), &blen) == 0 && blen == 80) {
        tlv_writer w;
        tlv_writer_init(&w, buf, sizeof(buf));
        tlv_put(&w, WIRE_TAG_DEVICE_ID, device_id, 16);
        tlv_put(&w, WIRE_TAG_SEALED_RECOVERY_KEY, box, 80);
        if (tlv_writer_finish(&w, &n) == WIRE_OK) rc = cs_send_frame(s, WIRE_FRAME_SEND_RECOVERY_KEY, buf, n);
    }
    crypto_wipe(box, sizeof(box));
    crypto_wipe(buf, sizeof(buf));
    return rc;
}

int kestrune_cs_answer_device_key_request(cs_session *s, int approve) {
    if (!s || !s->results.key_holder.held) return -1;
    kestrune_device_request req = s->results.key_holder.request;
    crypto_wipe(&s->results.key_holder, sizeof(s->results.key_holder));
    if (!approve) return 0;
    const device_keys *k = s->params.keys;
    if (!k || !k->has_recovery_key) return -1;
    return kestrune_cs_send_recovery_key(s, req.device_id.b, req.device_key, k->recovery_key);
}

static void handle_recovery_delivery(cs_session *s, const uint8_t *p, size_t n) {
    const device_keys *k = s->params.keys;
    cs_results *r = &s->results;
    const uint8_t *box, *rec;
    if (!k || tlv_find_exact(p, n, WIRE_TAG_SEALED_RECOVERY_KEY, 80, &box) != WIRE_OK) return;
    uint8_t key[32];
    size_t len = 0;
    if (crypto_unseal(k->dh_priv, box, 80, key, sizeof(key), &len) != 0 || len != 32) {
        crypto_wipe(key, sizeof(key));
        return;
    }
    memcpy(r->recovery_key, key, 32);
    crypto_wipe(key, sizeof(key));
    r->recovery_present = tlv_find_exact(p, n, WIRE_TAG_ESCROW, CS_ESCROW_LEN, &rec) == WIRE_OK;
    memset(r->recovery_record, 0, sizeof(r->recovery_record));
    if (r->recovery_present) memcpy(r->recovery_record, rec, CS_ESCROW_LEN);
    r->recovery_ready = 1;
}

int kestrune_cs_take_recovery_key_delivery(cs_session *s, uint8_t *key, int *present, uint8_t *record) {
    if (!s || !s->results.recovery_ready) return 0;
    cs_results *r = &s->results;
    if (key) memcpy(key, r->recovery_key, 32);
    if (present) *present = r->recovery_present;
    if (record && r->recovery_present) memcpy(record, r->recovery_record, CS_ESCROW_LEN);
    crypto_wipe(r->recovery_key, sizeof(r->recovery_key));
    crypto_wipe(r->recovery_record, sizeof(r->recovery_record));
    r->recovery_present = r->recovery_ready = 0;
    return 1;
}

void cs_handle_device_frame(cs_session *s, uint8_t type, const uint8_t *p, size_t n) {
    cs_results *r = &s->results;
    kestrune_device_request req;
    switch (type) {
        case WIRE_FRAME_DEVICE_REVOKED:
            handle_revocation(s, p, n);
            break;
        case WIRE_FRAME_LINK_OUT:
            /* needs the store it would export; an export already running is not replaced */
            if (s->params.store && !r->export_buf && verified_own_device(s, p, n, &req) == 0) {
                r->link.request = req;
                r->link.held = 1;
            }
            break;
        case WIRE_FRAME_LINK_CHUNK:
            handle_bundle_chunk(s, p, n);
            break;
        case WIRE_FRAME_CONV_KEY_REQUEST:
            handle_key_request(s, p, n);
            break;
        case WIRE_FRAME_DEVICE_KEY_REQUEST:
            if (verified_own_device(s, p, n, &req) == 0) {
                r->key_holder.request = req;
                r->key_holder.held = 1;
            }
            break;
        case WIRE_FRAME_RECOVERY_KEY_DELIVERY:
            handle_recovery_delivery(s, p, n);
            break;
        default:
            break;
    }
}
