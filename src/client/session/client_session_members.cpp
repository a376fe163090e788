/* Who is who in what the server says of a conversation's members: the user
 * names beside the members of its information and of its join
 * requests go to the store's people table, so that a person is named
 * by more than an id before their profile comes; a removal by another
 * member (the removal naming who removed us) is marked on the conversation, which
 * stays readable with its history, and said in it as a notice; an
 * information that lists us again drops the mark. What the server says
 * here only names people and explains a closed conversation: it decides
 * nothing about keys, and a removal counts only from a member this device
 * knows may remove (or after a member's vouched key left us out). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client_session_internal.h"
#include "client_session_results_internal.h"
#include "engine_clock.h"
#include "msg_admits.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_left.h"
#include "msg_members.h"
#include "msg_people.h"
#include "q_log.h"
#include "wire_codec.h"

namespace {

/* "You were removed from <name>", the conversation's title or local name. */
void removal_text(const ms_store *st, const conv_id &conv, char *out, size_t size) {
    char name[MS_NAME_MAX + 1] = "";
    if (ms_conv_title(st, conv.b, name, sizeof name) != 1 || !name[0])
        (void)ms_conv_name(st, conv.b, name, sizeof name);
    if (name[0])
        snprintf(out, size, "You were removed from %s", name);
    else
        snprintf(out, size, "You were removed from the group");
}

/* Whether the user may remove members, by this device's own records: an
 * admin or moderator of the conversation it admitted. */
bool may_remove(const cs_session *s, const conv_id &conv, const user_id &user) {
    const ms_store *st = s->params.store;
    if (ms_admit_has(st, conv, user) != 1) return false;
    const uint32_t count = ms_conv_member_count(st, conv.b);
    for (uint32_t i = 0; i < count; i++) {
        user_id id;
        uint8_t role = 0;
        if (ms_conv_member_at(st, conv.b, i, id.b, NULL, NULL, &role) == 0 && id == user) return role_moderates(role);
    }
    return false;
}

}  // namespace

void cs_note_user_names(cs_session *s, const uint8_t *p, size_t n, uint8_t id_tag) {
    ms_store *st = s ? s->params.store : nullptr;
    if (!st || !p) return;
    const uint8_t *named = nullptr;
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    const uint8_t *v;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK) {
        if (tag == id_tag && vlen == 16) {
            named = v;
        } else if (tag == WIRE_TAG_USER_NAME && named && vlen >= 1 && vlen <= MS_USER_NAME_MAX) {
            char user_name[MS_USER_NAME_MAX + 1];
            memcpy(user_name, v, vlen);
            user_name[vlen] = 0;
            (void)ms_person_note_user_name(st, user_id::from(named), user_name); /* a malformed one is refused */
            named = nullptr;
        }
    }
}

int cs_removed_by_member(cs_session *s, const conv_id &conv, const uint8_t *p, size_t n) {
    ms_store *st = s->params.store;
    const uint8_t *remover;
    if (tlv_find_exact(p, n, WIRE_TAG_USER_ID, 16, &remover) != WIRE_OK || s->user_id.is(remover)) return 0;
    if (!ms_conv_find(st, conv) || ms_conv_kind(st, conv.b) == CONV_DIRECT) return 0;
    if (!may_remove(s, conv, user_id::from(remover)) && !cs_vouch_left_us_out(s, conv)) {
        q_log(LOG_WARNING,
              "session: conv %02x%02x%02x%02x: a removal by %02x%02x%02x%02x, who may not remove by this device's "
              "records, changed nothing",
              conv.b[0], conv.b[1], conv.b[2], conv.b[3], remover[0], remover[1], remover[2], remover[3]);
        return 1;
    }
    const int marked = ms_conv_mark_removed(st, conv);
    if (marked < 0)
        q_log(LOG_WARNING, "session: our removal from conv %02x%02x%02x%02x could not be recorded", conv.b[0],
              conv.b[1], conv.b[2], conv.b[3]);
    if (marked != 1) return 1; /* said once: a later sync tells it again */
    ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
    if (!v) return 1;
    v->conv_id = conv;
    memcpy(v->sender.b, remover, 16);
    v->msg_id = v->sender_time = v->order_time = engine_wall_ms();
    v->type = CONTENT_NOTICE;
    removal_text(st, conv, v->text, sizeof v->text);
    v->text_len = strlen(v->text);
    if (ms_add_message(st, v) != 1)
        q_log(LOG_WARNING, "session: the notice of our removal from conv %02x%02x%02x%02x was not stored", conv.b[0],
              conv.b[1], conv.b[2], conv.b[3]);
    free(v);
    s->conv_changes++;
    return 1;
}

void cs_conv_info_listed(cs_session *s, const uint8_t *frame, size_t length) {
    const uint8_t *p, *conv;
    size_t n;
    ms_store *st = s ? s->params.store : nullptr;
    if (!st || cs_payload(frame, length, &p, &n) != 0 || tlv_find_exact(p, n, WIRE_TAG_CONV, 16, &conv) != WIRE_OK)
        return;
    cs_note_user_names(s, p, n, WIRE_TAG_MEMBER);
    if (ms_conv_was_removed(st, conv_id::from(conv)) != 1) return;
    tlv_reader rd;
    tlv_reader_init(&rd, p, n);
    uint8_t tag;
    const uint8_t *v;
    uint32_t vlen;
    while (tlv_reader_next(&rd, &tag, &v, &vlen) == WIRE_OK)
        if (tag == WIRE_TAG_MEMBER && vlen == 16 && s->user_id.is(v)) {
            /* added again: the conversation is ours to write in once more */
            if (ms_conv_clear_removed(st, conv_id::from(conv)) != 0)
                q_log(LOG_WARNING, "session: the removal mark of a conversation we are in again stays");
            s->conv_changes++;
            return;
        }
}
