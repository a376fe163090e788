/* What members are told of who can read a conversation, in contents that a
 * member's device sends inside the envelopes (the server alone can tell
 * nobody): who a member added or added back (CONTENT_MEMBER_CHANGE), and
 * that an account is being deleted (CONTENT_ACCOUNT_GONE). Each device
 * words the notice itself, naming people as it knows them, and keeps it as
 * a notice (CONTENT_NOTICE) in the conversation: "alice added carol",
 * "You added carol back", "alice added you". An account's goodbye is said
 * ("bob's account was deleted") only once this device's member list no
 * longer lists that account: a deletion the server refused says nothing. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client_session_contents.h"
#include "client_session_internal.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "engine_clock.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_people.h"
#include "q_log.h"
#include "text_rules.h"
#include "wire_codec.h"

#define MEMBER_ADDED_FORMAT "%s added %s"
#define MEMBER_ADDED_BACK_FORMAT "%s added %s back"
#define ACCOUNT_GONE_FORMAT "%s's account was deleted"
#define UNKNOWN_PERSON_FORMAT "Member %02x%02x%02x%02x"

namespace {

/* A person as this device names them, as the window does: the name they
 * gave themselves, their user name, what a conversation says of them, else
 * the start of their id; a name someone else (or we) could pass for gets
 * the user name (or the id) beside it, so that a member who calls herself
 * "alice" is not read as alice in a notice. */
void person_name(const ms_store *st, const conv_id &conv, const user_id &user, char *out, size_t size) {
    char name[MS_DISPLAY_NAME_MAX + 1] = "", user_name[MS_USER_NAME_MAX + 1] = "";
    (void)ms_person(st, user, name, sizeof name, user_name, sizeof user_name);
    if (!name[0] && ms_user_known_name(st, &conv, user, name, sizeof name) != 1) name[0] = 0;
    const char *shown = name[0] ? name : user_name;
    if (!shown[0]) {
        snprintf(out, size, UNKNOWN_PERSON_FORMAT, user.b[0], user.b[1], user.b[2], user.b[3]);
        return;
    }
    char own[MS_DISPLAY_NAME_MAX + 1] = "";
    if (ms_profile(st, own, sizeof own, NULL, 0) != 0) own[0] = 0;
    const bool shared = ms_person_name_shared(st, user, shown) == 1 || (own[0] && names_confusable(shown, own) == 1);
    if (!shared || shown == user_name) {
        snprintf(out, size, "%s", shown);
    } else if (user_name[0]) {
        snprintf(out, size, "%s (%s)", shown, user_name);
    } else {
        snprintf(out, size, "%s (%02x%02x%02x%02x)", shown, user.b[0], user.b[1], user.b[2], user.b[3]);
    }
}

bool listed(const ms_store *st, const conv_id &conv, const user_id &user) {
    const uint32_t n = ms_conv_member_count(st, conv.b);
    for (uint32_t i = 0; i < n; i++) {
        user_id uid;
        if (ms_conv_member_at(st, conv.b, i, uid.b, NULL, NULL, NULL) == 0 && uid == user) return true;
    }
    return false;
}

/* The notice of a member change as this device words it. */
void change_text(const cs_session *s, const conv_id &conv, const user_id &actor, const user_id &subject, uint8_t change,
                 char *out, size_t size) {
    char who[MS_DISPLAY_NAME_MAX + 16], whom[MS_DISPLAY_NAME_MAX + 16];
    if (actor == s->user_id)
        snprintf(who, sizeof who, "You");
    else
        person_name(s->params.store, conv, actor, who, sizeof who);
    if (subject == s->user_id)
        snprintf(whom, sizeof whom, "you");
    else
        person_name(s->params.store, conv, subject, whom, sizeof whom);
    snprintf(out, size, change == MEMBER_CHANGE_ADDED_BACK ? MEMBER_ADDED_BACK_FORMAT : MEMBER_ADDED_FORMAT, who, whom);
}

/* Keeps the notice of an account gone: under the envelope that said so
 * (its sender, id and times), so that a history page bringing it again
 * keeps it once. */
void keep_gone(cs_session *s, const cs_gone_notice &g) {
    ms_store *st = s->params.store;
    ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
    if (!v) return;
    v->conv_id = g.conv;
    v->sender = g.user;
    memcpy(v->sender_device, g.device.b, 32);
    v->msg_id = g.msg_id;
    v->sender_time = g.sender_time;
    v->order_time = g.seq;
    v->type = CONTENT_NOTICE;
    char name[MS_DISPLAY_NAME_MAX + 16];
    person_name(st, g.conv, g.user, name, sizeof name);
    snprintf(v->text, sizeof v->text, ACCOUNT_GONE_FORMAT, name);
    v->text_len = strlen(v->text);
    const int added = g.history ? ms_add_history_message(st, v) : ms_add_message(st, v);
    if (added < 0)
        q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: the notice of an account deleted was not stored",
              g.conv.b[0], g.conv.b[1], g.conv.b[2], g.conv.b[3]);
    else if (added == 1)
        s->conv_changes++;
    free(v);
}

/* Keeps our copy of a member change we sent, worded now. */
void keep_own_change(cs_session *s, const cs_own_change &o) {
    ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
    if (!v) return;
    v->conv_id = o.conv;
    v->sender = s->user_id;
    memcpy(v->sender_device, o.device.b, 32);
    v->msg_id = o.msg_id;
    v->sender_time = o.sender_time;
    v->type = CONTENT_NOTICE;
    v->state = MS_STATE_SENT;
    change_text(s, o.conv, s->user_id, o.subject, o.change, v->text, sizeof v->text);
    v->text_len = strlen(v->text);
    if (ms_add_message(s->params.store, v) < 0)
        q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: our notice of a member added was not stored", o.conv.b[0],
              o.conv.b[1], o.conv.b[2], o.conv.b[3]);
    else
        s->conv_changes++;
    free(v);
}

/* Whether this device can name the person by more than an id. */
bool named(const ms_store *st, const conv_id &conv, const user_id &user) {
    char name[MS_DISPLAY_NAME_MAX + 1] = "", user_name[MS_USER_NAME_MAX + 1] = "";
    if (ms_person(st, user, name, sizeof name, user_name, sizeof user_name) == 1 && (name[0] || user_name[0]))
        return true;
    return ms_user_known_name(st, &conv, user, name, sizeof name) == 1;
}

}  // namespace

int cs_send_member_change(cs_session *s, const conv_id &conv, const user_id &subject, uint8_t change) {
    if (!s || !s->params.store) return -1;
    uint8_t content[CONTENT_MEMBER_CHANGE_SIZE];
    if (content_encode_member_change(change, subject.b, content, sizeof content) == 0) return -1;
    cs_own_change o;
    memset(&o, 0, sizeof o);
    uint8_t device[32];
    if (cs_seal_send(s, conv.b, content, sizeof content, &o.msg_id, &o.sender_time, device) != 0) {
        q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: the notice of a member added could not be sent", conv.b[0],
              conv.b[1], conv.b[2], conv.b[3]);
        return -1;
    }
    o.conv = conv;
    o.subject = subject;
    o.change = change;
    o.device = key32::from(device);
    /* One we cannot name yet is named by the server's next list of the
     * conversation, which lists the newcomer with her user name. */
    if (named(s->params.store, conv, subject)) {
        keep_own_change(s, o);
    } else {
        cs_own_change &slot = s->own_changes[s->own_changes_next % CS_GONE_MAX];
        if (s->own_changes_next >= CS_GONE_MAX && !slot.said) keep_own_change(s, slot); /* the oldest, as it is */
        slot = o;
        s->own_changes_next++;
    }
    return 0;
}

int cs_member_change_text(cs_session *s, const cs_delivered *d, const uint8_t *c, size_t n, char *out, size_t size) {
    uint8_t change = 0;
    user_id subject;
    if (content_decode_member_change(c, n, &change, subject.b) != 0) return CS_NOTICE_MALFORMED;
    const envelope_header *h = d->header;
    /* Live, it tells of a change this device's list shows by now (the key
     * frame that made it went ahead of it); history tells of the past. */
    if (!d->history && !listed(s->params.store, h->conversation_id, subject)) {
        q_log(LOG_NOTICE, "session: conv %02x%02x%02x%02x: a member change naming someone not listed, dropped",
              h->conversation_id.b[0], h->conversation_id.b[1], h->conversation_id.b[2], h->conversation_id.b[3]);
        return CS_NOTICE_DROPPED;
    }
    change_text(s, h->conversation_id, h->sender_id, subject, change, out, size);
    return 0;
}

void cs_apply_account_gone(cs_session *s, const cs_delivered *d, const uint8_t *c, size_t n) {
    const envelope_header *h = d->header;
    if (content_decode_account_gone(c, n) != 0 || h->sender_id == s->user_id) return;
    cs_gone_notice g;
    memset(&g, 0, sizeof g);
    g.conv = h->conversation_id;
    g.user = h->sender_id;
    g.device = key32::from(d->device);
    g.msg_id = h->counter;
    g.sender_time = h->send_time;
    g.seq = d->seq;
    g.history = d->history ? 1 : 0;
    if (!listed(s->params.store, g.conv, g.user)) {
        keep_gone(s, g);
        return;
    }
    /* Said once the list no longer lists them; the server's next list
     * comes with the sync asked for now. */
    s->gone[s->gone_next % CS_GONE_MAX] = g;
    s->gone_next++;
    (void)kestrune_cs_send_sync(s);
}

void cs_member_notices_settle(cs_session *s, const conv_id &conv) {
    if (!s || !s->params.store) return;
    const uint32_t n = s->gone_next < CS_GONE_MAX ? s->gone_next : CS_GONE_MAX;
    for (uint32_t i = 0; i < n; i++) {
        cs_gone_notice &g = s->gone[i];
        if (!(g.conv == conv) || g.said || listed(s->params.store, conv, g.user)) continue;
        keep_gone(s, g);
        g.said = 1;
    }
    const uint32_t m = s->own_changes_next < CS_GONE_MAX ? s->own_changes_next : CS_GONE_MAX;
    for (uint32_t i = 0; i < m; i++) {
        cs_own_change &o = s->own_changes[i];
        if (!(o.conv == conv) || o.said || !listed(s->params.store, conv, o.subject)) continue;
        keep_own_change(s, o);
        o.said = 1;
    }
}

void cs_member_notices_settle_frame(cs_session *s, const uint8_t *frame, size_t length) {
    const uint8_t *conv;
    if (s && s->params.store && cs_frame_get_fixed(frame, length, WIRE_TAG_CONV, 16, &conv) == 0)
        cs_member_notices_settle(s, conv_id::from(conv));
}

void kestrune_cs_member_notices_end(cs_session *s) {
    if (!s || !s->params.store) return;
    /* ours not named yet are kept as they can be worded now */
    const uint32_t m = s->own_changes_next < CS_GONE_MAX ? s->own_changes_next : CS_GONE_MAX;
    for (uint32_t i = 0; i < m; i++)
        if (!s->own_changes[i].said) keep_own_change(s, s->own_changes[i]);
    memset(s->own_changes, 0, sizeof s->own_changes);
    s->own_changes_next = 0;
}

int kestrune_cs_send_account_gone(cs_session *s, const conv_id &conv) {
    if (!s || !s->params.store) return -1;
    uint8_t content[CONTENT_ACCOUNT_GONE_SIZE];
    if (content_encode_account_gone(content, sizeof content) == 0) return -1;
    return cs_seal_send(s, conv.b, content, sizeof content, NULL, NULL, NULL) == 0 ? 0 : -1;
}
