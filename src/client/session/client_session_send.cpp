/* The contents a signed-in session sends into a conversation: encode, seal
 * and send with cs_seal_send, then keep the local copy or apply the change
 * locally. Nothing is stored or applied before the content went out. */
#include <stdlib.h>
#include <string.h>

#include "client_session_contents.h"
#include "client_session_internal.h"
#include "client_session_requests.h"
#include "conn.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "pack_store.h"
#include "pair_sessions.h"
#include "q_log.h"

namespace {

bool ready(const cs_session *s, const uint8_t *conv) {
    return s && s->state == CS_STATE_SIGNED_IN && s->params.store && conv;
}

int not_stored(const conv_id &conv, const char *what) {
    q_log(LOG_ERR, "session: conv %02x%02x%02x%02x: the %s went out but could not be stored", conv.b[0], conv.b[1],
          conv.b[2], conv.b[3], what);
    return CS_SEND_NOT_STORED;
}

/* Seals the content and keeps our copy with delivery state "sent"; body is
 * what the store keeps (the text, or the whole encoded content). */
int seal_and_store(cs_session *s, const conv_id &conv, const uint8_t *content, size_t length, uint8_t type,
                   const void *body, size_t body_length) {
    uint64_t id = 0, time_ms = 0;
    uint8_t device[32];
    if (body_length > MS_TEXT_MAX || cs_seal_send(s, conv.b, content, length, &id, &time_ms, device) != 0)
        return CS_SEND_FAILED;
    ms_msg_view v;
    memset(&v, 0, sizeof(v));
    v.conv_id = conv;
    v.sender = s->user_id;
    memcpy(v.sender_device, device, 32);
    v.msg_id = id;
    v.sender_time = time_ms;
    v.type = type;
    v.state = MS_STATE_SENT;
    memcpy(v.text, body, body_length);
    v.text_len = body_length;
    int added = ms_add_message(s->params.store, &v);
    crypto_wipe(&v, sizeof(v));
    return added < 0 ? not_stored(conv, "message") : CS_SEND_OK;
}

/* Renames and group avatars in a channel need our role there to be admin
 * or moderator, as receivers only take them from those. */
bool may_change_channel(cs_session *s, const conv_id &conv) {
    ms_store *st = s->params.store;
    if (ms_conv_kind(st, conv.b) != CONV_CHANNEL) return true;
    uint32_t n = ms_conv_member_count(st, conv.b);
    for (uint32_t i = 0; i < n; i++) {
        user_id uid;
        uint8_t role = 0;
        if (ms_conv_member_at(st, conv.b, i, uid.b, NULL, NULL, &role) == 0 && uid == s->user_id)
            return role_moderates(role);
    }
    return false;
}

/* The scope wrapper and the seal for edits, deletes and reactions. */
int seal_scoped(cs_session *s, const conv_id &conv, const uint8_t *device_key, uint8_t *buf, size_t length,
                size_t capacity) {
    if (length == 0) return CS_SEND_FAILED;
    size_t n = cs_wrap_scoped(device_key, buf, length, capacity);
    if (n == 0 || cs_seal_send(s, conv.b, buf, n, NULL, NULL, NULL) != 0) return CS_SEND_FAILED;
    return CS_SEND_OK;
}

/* The caller checked ready(). */
int send_plain(cs_session *s, const conv_id &conv, const char *text, size_t length, bool notice) {
    if (!text || length < 1 || length > CS_TEXT_MAX) return CS_SEND_FAILED;
    uint8_t buf[4104];
    CRYPTO_WIPE_ON_EXIT(buf);
    size_t n = notice ? content_encode_notice(text, length, buf, sizeof(buf))
                      : content_encode_text(text, length, buf, sizeof(buf));
    if (n == 0) return CS_SEND_FAILED;
    return seal_and_store(s, conv, buf, n, notice ? CONTENT_NOTICE : CONTENT_TEXT, text, length);
}

/* Files, voice messages and link previews: the store keeps the encoded
 * content. The caller checked ready(); a NULL desc fails. */
template <size_t N, class Encode>
int send_encoded(cs_session *s, const conv_id &conv, const void *desc, uint8_t type, Encode encode) {
    if (!desc) return CS_SEND_FAILED;
    uint8_t buf[N];
    CRYPTO_WIPE_ON_EXIT(buf);
    size_t n = encode(buf, sizeof(buf));
    if (n == 0) return CS_SEND_FAILED;
    return seal_and_store(s, conv, buf, n, type, buf, n);
}

/* A sticker names the pack we hold now; 0 when it does not encode. */
size_t encode_sticker(const cs_session *s, const char *name, size_t len, uint8_t *out, size_t capacity) {
    if (len < 1 || len > STICKER_NAME_MAX) return 0;
    sticker_ref ref;
    memset(&ref, 0, sizeof(ref));
    int version = s->params.sticker_pack ? pack_version(s->params.sticker_pack) : 0;
    ref.pack_version = version > 0 ? (uint32_t)version : 0;
    memcpy(ref.name, name, len);
    return content_encode_sticker(&ref, out, capacity);
}

}  // namespace

const char *kestrune_cs_send_result_text(int result) {
    switch (result) {
        case CS_SEND_OK:
            return "sent";
        case CS_SEND_FAILED:
            return "not sent";
        case CS_SEND_NOT_STORED:
            return "sent, but the local copy could not be stored";
        default:
            return "unknown result";
    }
}

int kestrune_cs_send_text(cs_session *s, const uint8_t conv[16], const char *text, size_t length) {
    return ready(s, conv) ? send_plain(s, conv_id::from(conv), text, length, false) : CS_SEND_FAILED;
}

int kestrune_cs_send_text_as(cs_session *s, const conv_id &conv, uint64_t id, const char *text, size_t length) {
    if (!ready(s, conv.b) || id == 0) return CS_SEND_FAILED;
    s->reseal_id = id;
    int rc = send_plain(s, conv, text, length, false);
    s->reseal_id = 0;
    return rc;
}

int kestrune_cs_keep_unsent_text(cs_session *s, const conv_id &conv, uint64_t id, const char *text, size_t length) {
    if (!ready(s, conv.b) || id == 0 || !text || length < 1 || length > MS_TEXT_MAX) return -1;
    ms_store *st = s->params.store;
    if (ms_conv_cover_seq(st, conv, id) != 0) return -1;
    ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
    if (!v) return -1;
    v->conv_id = conv;
    v->sender = s->user_id;
    v->msg_id = id;
    v->sender_time = engine_wall_ms();
    v->type = CONTENT_TEXT;
    v->state = MS_STATE_REFUSED;
    memcpy(v->text, text, length);
    v->text_len = length;
    int added = ms_add_message(st, v);
    crypto_wipe(v, sizeof(*v));
    free(v);
    return added < 0 ? -1 : 0;
}

int kestrune_cs_own_message_stored(const cs_session *s, const conv_id &conv, uint64_t id) {
    if (!s || !s->params.store) return 0;
    ms_msg_view *v = (ms_msg_view *)malloc(sizeof(ms_msg_view));
    int found = v && ms_msg_find(s->params.store, conv.b, s->user_id.b, id, v) == 0;
    if (v) crypto_wipe(v, sizeof(*v));
    free(v);
    return found ? 1 : 0;
}

int kestrune_cs_send_notice(cs_session *s, const uint8_t conv[16], const char *text, size_t length) {
    return ready(s, conv) ? send_plain(s, conv_id::from(conv), text, length, true) : CS_SEND_FAILED;
}

int kestrune_cs_send_sticker(cs_session *s, const uint8_t conv[16], const char *name) {
    size_t len = name ? strlen(name) : 0;
    if (!ready(s, conv) || len < 1 || len > STICKER_NAME_MAX) return CS_SEND_FAILED;
    uint8_t buf[4170];
    CRYPTO_WIPE_ON_EXIT(buf);
    size_t n = encode_sticker(s, name, len, buf, sizeof(buf));
    if (n == 0) return CS_SEND_FAILED;
    return seal_and_store(s, conv_id::from(conv), buf, n, CONTENT_STICKER, name, len);
}

int kestrune_cs_send_reply(cs_session *s, const uint8_t conv[16], const uint8_t quoted_sender[16], uint64_t quoted_id,
                           const char *text, size_t length) {
    if (!ready(s, conv) || !quoted_sender || !text || length < 1 || length > CS_QUOTED_TEXT_MAX) return CS_SEND_FAILED;
    uint8_t buf[4104];
    CRYPTO_WIPE_ON_EXIT(buf);
    size_t n = content_encode_reply(quoted_sender, quoted_id, text, length, buf, sizeof(buf));
    if (n == 0) return CS_SEND_FAILED;
    return seal_and_store(s, conv_id::from(conv), buf, n, CONTENT_REPLY, buf, n);
}

int kestrune_cs_send_edit(cs_session *s, const uint8_t conv[16], uint64_t message_id, const uint8_t *device_key,
                          const char *text, size_t length) {
    if (!ready(s, conv) || !text || length < 1 || length > CS_QUOTED_TEXT_MAX) return CS_SEND_FAILED;
    uint8_t buf[4160];
    CRYPTO_WIPE_ON_EXIT(buf);
    size_t n = content_encode_edit(s->user_id.b, message_id, text, length, buf, sizeof(buf));
    int rc = seal_scoped(s, conv_id::from(conv), device_key, buf, n, sizeof(buf));
    if (rc != CS_SEND_OK) return rc;
    if (ms_msg_edit(s->params.store, conv, s->user_id.b, device_key, message_id, text, length) < 0)
        return not_stored(conv_id::from(conv), "edit");
    return CS_SEND_OK;
}

int kestrune_cs_send_delete(cs_session *s, const uint8_t conv[16], const uint8_t target_sender[16], uint64_t message_id,
                            const uint8_t *device_key) {
    if (!ready(s, conv) || !target_sender) return CS_SEND_FAILED;
    if (!ms_conv_may_modify(s->params.store, conv, s->user_id.b, target_sender) && s->role != ROLE_ADMIN)
        return CS_SEND_FAILED;
    uint8_t buf[128];
    CRYPTO_WIPE_ON_EXIT(buf);
    size_t n = content_encode_delete(target_sender, message_id, buf, sizeof(buf));
    int rc = seal_scoped(s, conv_id::from(conv), device_key, buf, n, sizeof(buf));
    if (rc != CS_SEND_OK) return rc;
    if (ms_msg_delete(s->params.store, conv, target_sender, device_key, message_id) < 0)
        return not_stored(conv_id::from(conv), "delete");
    return CS_SEND_OK;
}

int kestrune_cs_send_reaction(cs_session *s, const uint8_t conv[16], const uint8_t target_sender[16],
                              uint64_t message_id, const uint8_t *device_key, const char *name, int add) {
    size_t len = name ? strlen(name) : 0;
    /* receivers decode at most 32 bytes: a longer name would only show here */
    if (!ready(s, conv) || !target_sender || len < 1 || len > REACTION_NAME_MAX) return CS_SEND_FAILED;
    uint8_t buf[128];
    CRYPTO_WIPE_ON_EXIT(buf);
    size_t n = content_encode_reaction(target_sender, message_id, add, name, buf, sizeof(buf));
    int rc = seal_scoped(s, conv_id::from(conv), device_key, buf, n, sizeof(buf));
    if (rc != CS_SEND_OK) return rc;
    if (ms_msg_react(s->params.store, conv, target_sender, device_key, message_id, s->user_id.b, name, add) < 0)
        return not_stored(conv_id::from(conv), "reaction");
    return CS_SEND_OK;
}

int kestrune_cs_send_file(cs_session *s, const uint8_t conv[16], const media_desc *desc) {
    if (!ready(s, conv)) return CS_SEND_FAILED;
    return send_encoded<558>(s, conv_id::from(conv), desc, CONTENT_FILE,
                             [&](uint8_t *b, size_t cap) { return content_encode_file(desc, b, cap); });
}

int kestrune_cs_send_voice(cs_session *s, const uint8_t conv[16], const voice_desc *voice) {
    if (!ready(s, conv)) return CS_SEND_FAILED;
    return send_encoded<276>(s, conv_id::from(conv), voice, CONTENT_VOICE,
                             [&](uint8_t *b, size_t cap) { return content_encode_voice(voice, b, cap); });
}

int kestrune_cs_send_link_preview(cs_session *s, const uint8_t conv[16], const link_preview *link) {
    if (!ready(s, conv)) return CS_SEND_FAILED;
    return send_encoded<2048>(s, conv_id::from(conv), link, CONTENT_LINK,
                              [&](uint8_t *b, size_t cap) { return content_encode_link(link, b, cap); });
}

int kestrune_cs_send_profile(cs_session *s, const uint8_t conv[16]) {
    if (!ready(s, conv)) return CS_SEND_FAILED;
    char name[PROFILE_NAME_MAX + 1] = {0}, about[PROFILE_STATUS_MAX + 1] = {0};
    if (ms_profile(s->params.store, name, sizeof(name), about, sizeof(about)) != 0) return CS_SEND_FAILED;
    if (!name[0] && !about[0]) return CS_SEND_OK;
    uint8_t buf[195];
    CRYPTO_WIPE_ON_EXIT(buf);
    size_t n = content_encode_profile(name, strlen(name), about, strlen(about), buf, sizeof(buf));
    if (n == 0) return CS_SEND_FAILED;
    /* A new device knows only the user name until the profile comes from
     * another own device or is typed here: the contacts hold the name the
     * user chose, which that would replace everywhere. Our other devices
     * still take it: it is the first message of the pair this one opened
     * with them (without it they never seal to this device), and they
     * answer it with the profile. */
    if (cs_own_profile_is_placeholder(s)) {
        cs_conv_list_add(s->profile_withheld, &s->profile_withheld_count, CS_PROFILE_CHANGES, conv_id::from(conv));
        s->seal_own_only = 1;
        (void)cs_seal_send(s, conv, buf, n, NULL, NULL, NULL);
        s->seal_own_only = 0;
        return CS_SEND_OK;
    }
    return cs_seal_send(s, conv, buf, n, NULL, NULL, NULL) == 0 ? CS_SEND_OK : CS_SEND_FAILED;
}

int kestrune_cs_send_avatar(cs_session *s, const uint8_t conv[16]) {
    if (!ready(s, conv)) return CS_SEND_FAILED;
    media_desc desc;
    crypto_wipe_guard desc_guard{&desc, sizeof(desc)};
    if (ms_avatar(s->params.store, &desc) != 1) return CS_SEND_OK;
    uint8_t buf[558];
    CRYPTO_WIPE_ON_EXIT(buf);
    size_t n = content_encode_avatar(&desc, buf, sizeof(buf));
    if (n == 0) return CS_SEND_FAILED;
    return cs_seal_send(s, conv, buf, n, NULL, NULL, NULL) == 0 ? CS_SEND_OK : CS_SEND_FAILED;
}

int kestrune_cs_send_group_avatar(cs_session *s, const uint8_t conv[16], const media_desc *desc) {
    if (!ready(s, conv) || !desc || !may_change_channel(s, conv_id::from(conv))) return CS_SEND_FAILED;
    uint8_t buf[558];
    CRYPTO_WIPE_ON_EXIT(buf);
    size_t n = content_encode_group_avatar(desc, buf, sizeof(buf));
    if (n == 0 || cs_seal_send(s, conv, buf, n, NULL, NULL, NULL) != 0) return CS_SEND_FAILED;
    if (ms_conv_set_group_avatar(s->params.store, conv, desc) != 0)
        return not_stored(conv_id::from(conv), "group avatar");
    return CS_SEND_OK;
}

int kestrune_cs_send_rename(cs_session *s, const uint8_t conv[16], const char *title) {
    if (!ready(s, conv) || !title || !may_change_channel(s, conv_id::from(conv))) return CS_SEND_FAILED;
    size_t len = strnlen(title, RENAME_NAME_MAX + 1);
    if (len > RENAME_NAME_MAX) {
        len = RENAME_NAME_MAX;
        while (len > 0 && ((uint8_t)title[len] & 0xC0) == 0x80)
            len--; /* never cut a character in two */
    }
    char kept[RENAME_NAME_MAX + 1];
    memcpy(kept, title, len);
    kept[len] = 0;
    uint8_t buf[65];
    size_t n = content_encode_rename(kept, len, buf, sizeof(buf));
    if (n == 0 || cs_seal_send(s, conv, buf, n, NULL, NULL, NULL) != 0) return CS_SEND_FAILED;
    if (ms_conv_set_title(s->params.store, conv, kept) != 0) return not_stored(conv_id::from(conv), "title");
    return CS_SEND_OK;
}

void cs_resend_conv_meta(cs_session *s, const uint8_t conv[16]) {
    if (!ready(s, conv)) return;
    char title[RENAME_NAME_MAX + 1];
    if (ms_conv_title(s->params.store, conv, title, sizeof(title)) == 1) (void)kestrune_cs_send_rename(s, conv, title);
    media_desc desc;
    crypto_wipe_guard desc_guard{&desc, sizeof(desc)};
    if (ms_conv_group_avatar(s->params.store, conv, &desc) == 1) (void)kestrune_cs_send_group_avatar(s, conv, &desc);
}

uint32_t kestrune_cs_mark_unconfirmed(cs_session *s) {
    if (!s || !s->params.store) return 0;
    uint32_t changed = 0;
    for (uint32_t i = 0; i < s->sent_count; i++) {
        const cs_sent_entry *e = &s->sent[(s->sent_head + i) % CS_SENT_RING];
        if (!e->last) continue; /* one entry per content carries its receipt */
        /* by the device it went from: another device of ours may have
         * sent a message with the same id */
        ms_msg_view v;
        if (ms_msg_find_exact(s->params.store, e->conv, s->user_id, e->sender_device.b, e->message_id, &v) == 0 &&
            v.state == MS_STATE_SENT &&
            ms_msg_set_state_from(s->params.store, e->conv, s->user_id, e->sender_device.b, e->message_id,
                                  MS_STATE_UNCONFIRMED) == 1)
            changed++;
        crypto_wipe(&v, sizeof(v));
    }
    return changed;
}

namespace {

/* Whether content decodes by decode into a descriptor of type T (on the
 * heap: descriptors are large), wiped after. */
template <class T>
bool decodes_into(int (*decode)(const uint8_t *, size_t, T *), const uint8_t *content, size_t length) {
    T *desc = (T *)calloc(1, sizeof(T));
    const bool ok = desc && decode(content, length, desc) == 0;
    if (desc) crypto_wipe(desc, sizeof(T));
    free(desc);
    return ok;
}

/* The content a message left "not confirmed" goes out with again, made
 * from what the store keeps of it: the text of a plain text, the name of a
 * sticker, the whole content of a reply, a file or a voice message (a file
 * or voice message is stored only once the server holds its blob, so the
 * descriptor it keeps still names it). 0 when the kept copy makes none. */
size_t resend_content(const cs_session *s, const ms_msg_view *v, uint8_t *out, size_t capacity) {
    const uint8_t *kept = (const uint8_t *)v->text;
    size_t n = v->text_len;
    if (n < 1 || n > CS_TEXT_MAX) return 0;
    bool decodes = false;
    switch (v->type) {
        case CONTENT_TEXT:
            return content_encode_text(v->text, n, out, capacity);
        case CONTENT_STICKER:
            return encode_sticker(s, v->text, n, out, capacity);
        case CONTENT_REPLY: {
            user_id who;
            uint64_t id = 0;
            const char *text = NULL;
            size_t tlen = 0;
            decodes = content_decode_reply(kept, n, who.b, &id, &text, &tlen) == 0;
            break;
        }
        case CONTENT_FILE:
            decodes = decodes_into<media_desc>(content_decode_file, kept, n);
            break;
        case CONTENT_VOICE:
            decodes = decodes_into<voice_desc>(content_decode_voice, kept, n);
            break;
        default:
            return 0;
    }
    if (!decodes || n > capacity) return 0;
    memcpy(out, kept, n);
    return n;
}

/* Seals a message left "not confirmed" again under its own id and the
 * sending device its first copy went under (the conversation key without
 * our key, or our key): a receiver that took the first copy (the server
 * stored it, its answer was lost) holds that name and takes the second as
 * the same message. The path it went first may not be the one a new text
 * takes now (a pair session with the peer began meanwhile); a copy under
 * another device would be a second message to such a receiver. One stored
 * under another of our devices stays as it is: that device sends it. */
bool resend_message(cs_session *s, const ms_msg_ref *r) {
    ms_store *st = s->params.store;
    ms_msg_view *v = (ms_msg_view *)malloc(sizeof(ms_msg_view));
    uint8_t *buf = (uint8_t *)malloc(CS_CONTENT_MAX);
    bool ok = v && buf && ms_msg_find_exact(st, r->conv, s->user_id, r->sender_device, r->msg_id, v) == 0 &&
              v->state == MS_STATE_UNCONFIRMED;
    size_t n = ok ? resend_content(s, v, buf, CS_CONTENT_MAX) : 0;
    if (n) {
        s->reseal_id = r->msg_id;
        s->reseal_device = r->sender_device;
        ok = cs_seal_send(s, r->conv.b, buf, n, NULL, NULL, NULL) == 0;
        s->reseal_id = 0;
        s->reseal_device = NULL;
        if (!ok)
            q_log(LOG_NOTICE,
                  "session: conv %02x%02x%02x%02x: a text not confirmed could not be sealed again as it went first: "
                  "it waits for the next connection",
                  r->conv.b[0], r->conv.b[1], r->conv.b[2], r->conv.b[3]);
        if (ok) ok = ms_msg_set_state_from(st, r->conv, s->user_id, r->sender_device, r->msg_id, MS_STATE_SENT) >= 0;
        if (ok)
            q_log(LOG_INFO, "session: conv %02x%02x%02x%02x: a text not confirmed (type %u) was sent again",
                  r->conv.b[0], r->conv.b[1], r->conv.b[2], r->conv.b[3], (unsigned)v->type);
    }
    if (v) crypto_wipe(v, sizeof(*v));
    if (buf) crypto_wipe(buf, CS_CONTENT_MAX);
    free(v);
    free(buf);
    return n && ok;
}

}  // namespace

uint32_t kestrune_cs_resend_unconfirmed(cs_session *s) {
    if (!s || s->state != CS_STATE_SIGNED_IN || !s->params.store || s->resend_done) return 0;
    /* After the catch-up: an own pair copy it brings back marks its text
     * accepted, and that text needs no second copy. */
    if (cs_catch_up_pending(s)) return 0;
    ms_store *st = s->params.store;
    if (!s->resend_list) {
        size_t n = ms_msg_unconfirmed_texts(st, s->user_id, NULL, 0);
        if (n > 0) s->resend_list = (ms_msg_ref *)calloc(n, sizeof(ms_msg_ref));
        if (!s->resend_list) {
            if (n > 0) q_log(LOG_WARNING, "session: no memory to list %zu texts not confirmed", n);
            s->resend_done = 1;
            return 0;
        }
        size_t listed = ms_msg_unconfirmed_texts(st, s->user_id, s->resend_list, n);
        s->resend_count = listed < n ? listed : n;
        s->resend_next = 0;
    }
    uint32_t resent = 0;
    /* a few per step, leaving room for what the user sends meanwhile */
    while (s->resend_next < s->resend_count && conn_send_room(s->connection) >= 2 * CS_PAIR_DEVICES_MAX &&
           CS_SENT_RING - s->sent_count >= 2 * CS_PAIR_DEVICES_MAX)
        resent += resend_message(s, &s->resend_list[s->resend_next++]) ? 1 : 0;
    if (s->resend_next >= s->resend_count) {
        crypto_wipe(s->resend_list, s->resend_count * sizeof(ms_msg_ref));
        free(s->resend_list);
        s->resend_list = NULL;
        s->resend_done = 1;
    }
    return resent;
}

int kestrune_cs_catching_up(cs_session *s) { return cs_catch_up_pending(s); }

void kestrune_cs_resend_again(cs_session *s) {
    if (!s || s->resend_list) return;
    s->resend_done = 0;
    s->resend_counted = 0;
    s->resend_any = 0;
}

int kestrune_cs_resend_waiting(cs_session *s) {
    if (!s || s->state != CS_STATE_SIGNED_IN || !s->params.store || s->resend_done) return 0;
    if (s->resend_list) return s->resend_next < s->resend_count;
    /* None can become "not confirmed" while the connection lasts: one
     * count before the list is made tells for the whole catch-up. */
    if (!s->resend_counted) {
        s->resend_any = ms_msg_unconfirmed_texts(s->params.store, s->user_id, NULL, 0) > 0;
        s->resend_counted = 1;
    }
    return s->resend_any;
}
