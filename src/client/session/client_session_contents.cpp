/* After an envelope opened: what each content type does to the store, who may
 * send it, the notification ring and the one-line previews. Changes that can
 * arrive out of order (edits, reactions, renames, group and peer pictures) apply only
 * when newer than the last one applied to their target, so that a history
 * page read newest first or a replay never undoes a newer change. */
#include "client_session_contents.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "change_stamps.h"
#include "client_session_internal.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_people.h"
#include "q_log.h"
#include "rich_text.h"
#include "text_rules.h"

namespace {

enum {
    STAMP_EDIT = 1,
    STAMP_REACTION = 2,
    STAMP_TITLE = 3,
    STAMP_GROUP_AVATAR = 4,
    STAMP_PROFILE = 5,
    STAMP_PEER_AVATAR = 6
};

/* The key of a change's target: its kind, the conversation and, for a
 * message, its author and id (and for a reaction the reacting user and the
 * name). The author's device is left out: a change names the same target
 * with or without the scope wrapper. */
void stamp_key(uint8_t kind, const conv_id &conv, const uint8_t *author, uint64_t id, const uint8_t *reactor,
               const char *name, uint8_t out[MS_STAMP_KEY]) {
    uint8_t buf[1 + 16 + 16 + 8 + 16 + MS_REACTION_NAME_MAX + 1];
    size_t n = 0;
    buf[n++] = kind;
    memcpy(buf + n, conv.b, 16), n += 16;
    if (author) {
        memcpy(buf + n, author, 16), n += 16;
        for (int b = 0; b < 8; b++)
            buf[n++] = (uint8_t)(id >> (56 - 8 * b));
    }
    if (reactor) {
        memcpy(buf + n, reactor, 16), n += 16;
        size_t l = strnlen(name, MS_REACTION_NAME_MAX);
        memcpy(buf + n, name, l), n += l;
    }
    uint8_t digest[64];
    if (crypto_blake2b512(buf, n, digest) != 0) memset(digest, 0, sizeof(digest));
    memcpy(out, digest, MS_STAMP_KEY);
}

/* The member's role: 0, 1 or 2; -1 when not a member. */
int member_role(const ms_store *st, const conv_id &conv, const user_id &user) {
    uint32_t n = ms_conv_member_count(st, conv.b);
    for (uint32_t i = 0; i < n; i++) {
        user_id id;
        uint8_t role = 0;
        if (ms_conv_member_at(st, conv.b, i, id.b, NULL, NULL, &role) == 0 && id == user) return role;
    }
    return -1;
}

/* A conversation that lists members accepts changes only from them. */
int sender_may_post(const ms_store *st, const conv_id &conv, const user_id &user) {
    return ms_conv_member_count(st, conv.b) == 0 || member_role(st, conv, user) >= 0;
}

/* The device is listed for the own user among the conversation's members. */
int own_listed_device(const ms_store *st, const conv_id &conv, const user_id &own, const uint8_t device[32],
                      const uint8_t own_identity[32]) {
    /* a device counts only under our own identity key */
    uint8_t listed[32];
    int at = -1;
    for (uint32_t i = 0; at < 0 && i < ms_conv_member_count(st, conv.b); i++) {
        user_id uid;
        if (ms_conv_member_at(st, conv.b, i, uid.b, listed, NULL, NULL) == 0 && uid == own) at = (int)i;
    }
    if (at < 0 || crypto_equal(listed, own_identity, 32) != 1) return 0;
    uint8_t devs[CS_USER_DEVICES][32];
    size_t n = ms_conv_member_devices(st, conv.b, own.b, &devs[0][0], NULL, CS_USER_DEVICES);
    for (size_t i = 0; i < n; i++)
        if (memcmp(devs[i], device, 32) == 0) return 1;
    return 0;
}

void log_dropped(const conv_id &conv, uint8_t type, const char *why) {
    q_log(LOG_NOTICE, "session: content type %u dropped (conv %02x%02x%02x%02x): %s", type, conv.b[0], conv.b[1],
          conv.b[2], conv.b[3], why);
}

int equal_ignoring_case(const char *a, size_t alen, const char *b) {
    size_t blen = b ? strlen(b) : 0;
    if (alen != blen) return 0;
    for (size_t i = 0; i < alen; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return 0;
    }
    return 1;
}

void push_notification(cs_session *s, const ms_msg_view *v) {
    kestrune_notification *n = &s->notes[(s->notes_head + s->notes_count) % CS_NOTIFY_RING];
    if (s->notes_count == CS_NOTIFY_RING) {
        n = &s->notes[s->notes_head];
        s->notes_head = (s->notes_head + 1) % CS_NOTIFY_RING;
    } else {
        s->notes_count++;
    }
    memset(n, 0, sizeof(*n));
    n->conv = v->conv_id;
    n->sender = v->sender;
    n->type = v->type;
    cs_message_preview(v, n->preview, sizeof(n->preview));
}

/* A sending device that the envelope names (its pair, or the own-device
 * prefix) is one the conversation lists for the sender, once it lists any
 * for them: a profile naming one member and another member's device is not
 * that member's own. */
int device_of_sender(const ms_store *st, const conv_id &conv, const user_id &sender, const uint8_t device[32]) {
    static const uint8_t zero[32] = {0};
    if (memcmp(device, zero, 32) == 0) return 1;
    uint8_t devs[CS_USER_DEVICES][32];
    size_t n = ms_conv_member_devices(st, conv.b, sender.b, &devs[0][0], NULL, CS_USER_DEVICES);
    for (size_t i = 0; i < n; i++)
        if (memcmp(devs[i], device, 32) == 0) return 1;
    return n == 0;
}

/* Our own profile goes back once per conversation and run (the run loop
 * takes the queue). */
void queue_profile_change(cs_session *s, const conv_id &conv) {
    cs_conv_list_add(s->profile_changes, &s->profile_changes_count, CS_PROFILE_CHANGES, conv);
}

static void queue_own_profile_answer(cs_session *s, const conv_id &conv) {
    cs_conv_list_add(s->own_profile_answers, &s->own_profile_answers_count, CS_PROFILE_CHANGES, conv);
}

/* A profile names its sender only: in a direct conversation it becomes the
 * peer profile and the peer's member name; in a group or channel it names
 * that member's entry and nothing else, so that what one member calls
 * themself never renames another member or becomes a conversation's name.
 * The newest profile of each sender wins over history pages and replays. */
void apply_profile(cs_session *s, const cs_delivered *d, const uint8_t *c, size_t n) {
    ms_store *st = s->params.store;
    const envelope_header *h = d->header;
    const conv_id conv = h->conversation_id;
    const char *name, *about;
    size_t nlen = 0, alen = 0;
    if (content_decode_profile(c, n, &name, &nlen, &about, &alen) != 0) return log_dropped(conv, c[0], "malformed");
    char name_z[MS_DISPLAY_NAME_MAX + 1], about_z[MS_ABOUT_MAX + 1];
    if (s->user_id == h->sender_id) {
        /* any holder of the conversation key can write the own-device prefix:
         * the own profile comes only through the pair of a listed own device */
        if (!d->pair || !s->params.keys ||
            !own_listed_device(st, conv, s->user_id, d->device, s->params.keys->identity_pub))
            return log_dropped(conv, c[0], "own profile not from a pair of a listed own device");
        utf8_copy_trunc(name_z, sizeof(name_z), name, (long)nlen);
        utf8_copy_trunc(about_z, sizeof(about_z), about, (long)alen);
        if (name_z[0] == 0) return;
        /* The user name with no status is what a device holds before it had
         * the account's profile. It never replaces a profile this device
         * had (a version); a device that never had one takes it only when
         * it differs, e.g. the name chosen at account creation being the
         * user name in capitals, so that an equal one does not take a
         * version that would shut out the chosen name later. A status
         * chosen beside the user name is a profile like any other. */
        if (about_z[0] == 0 && equal_ignoring_case(name_z, strlen(name_z), s->params.user_name)) {
            char held[MS_DISPLAY_NAME_MAX + 1], held_about[2];
            if (ms_profile_version(st) != 0) return queue_own_profile_answer(s, conv);
            if (ms_profile(st, held, sizeof(held), held_about, sizeof(held_about)) != 0 ||
                (strcmp(held, name_z) == 0 && held_about[0] == 0))
                return;
        }
        int taken = ms_profile_update(st, name_z, about_z, h->send_time);
        if (taken == 1) s->own_profile_changes++;
        /* where the stand-in was kept back, the profile goes now */
        conv_id withheld;
        while (taken >= 0 && ms_profile_version(st) != 0 &&
               cs_conv_list_take(s->profile_withheld, &s->profile_withheld_count, &withheld))
            queue_own_profile_answer(s, withheld);
        return;
    }
    const int direct = ms_conv_kind(st, conv.b) == CONV_DIRECT;
    if (!direct && member_role(st, conv, h->sender_id) < 0)
        return log_dropped(conv, c[0], "a member profile from a non-member");
    if (!device_of_sender(st, conv, h->sender_id, d->device))
        return log_dropped(conv, c[0], "a profile from a device not listed for its sender");
    uint8_t key[MS_STAMP_KEY];
    stamp_key(STAMP_PROFILE, conv, h->sender_id.b, 0, NULL, NULL, key);
    if (ms_stamp_is_newer(st, key, d->seq, h->counter) != 1)
        return log_dropped(conv, c[0], "older than the profile applied");
    display_text_copy(name, nlen, name_z, sizeof(name_z));
    /* The person's one name, wherever they are shown. */
    (void)ms_person_note_name(st, h->sender_id, name_z, h->send_time);
    int rc = 0;
    if (direct) {
        display_text_copy(about, alen, about_z, sizeof(about_z));
        rc = ms_conv_set_peer_profile(st, conv.b, name_z, about_z);
        (void)ms_conv_member_set_name(st, conv.b, h->sender_id.b, name_z);
        s->conv_changes++;
    } else {
        char held[MS_DISPLAY_NAME_MAX + 1];
        if (ms_conv_member_name(st, conv.b, h->sender_id.b, held, sizeof(held)) >= 0 && strcmp(held, name_z) != 0) {
            rc = ms_conv_member_set_name(st, conv.b, h->sender_id.b, name_z);
            s->conv_changes++;
        }
    }
    if (rc == 0) (void)ms_stamp_note(st, key, d->seq, h->counter);
    queue_profile_change(s, conv);
}

/* A rename in a direct conversation would make it read as anyone (the
 * title is shown before any other name, and turns the chat into a group):
 * it is taken only where the server records a group of two as direct,
 * from the member who made it (a role of 1 or 2), and never once the user
 * named the chat after the account it looked up (a local name). */
int direct_rename_refused(const ms_store *st, const conv_id &conv, int role) {
    if (ms_conv_kind(st, conv.b) != CONV_DIRECT) return 0;
    char local[MS_NAME_MAX + 1] = "";
    if (ms_conv_name(st, conv.b, local, sizeof(local)) == 0 && local[0]) return 1;
    return !role_moderates(role);
}

/* Rename (CONTENT_RENAME) and group avatar (CONTENT_GROUP_AVATAR): in a channel only from its admins and
 * moderators, a rename in a direct conversation only as above; the newest
 * one wins. */
void apply_conv_change(cs_session *s, const cs_delivered *d, const uint8_t *c, size_t n) {
    ms_store *st = s->params.store;
    const envelope_header *h = d->header;
    const conv_id conv = h->conversation_id;
    const char *title = NULL;
    size_t tlen = 0;
    media_desc *m = NULL;
    if (c[0] == CONTENT_RENAME) {
        if (content_decode_rename(c, n, &title, &tlen) != 0) return log_dropped(conv, c[0], "malformed");
    } else {
        m = (media_desc *)calloc(1, sizeof(media_desc));
        if (!m || content_decode_group_avatar(c, n, m) != 0) {
            free(m);
            return log_dropped(conv, c[0], "malformed");
        }
    }
    int role = member_role(st, conv, h->sender_id);
    const char *why = NULL;
    if (!sender_may_post(st, conv, h->sender_id))
        why = "sender not a member";
    else if (ms_conv_kind(st, conv.b) == CONV_CHANNEL && !role_moderates(role))
        why = "a channel change from a member without a role";
    else if (c[0] == CONTENT_RENAME && direct_rename_refused(st, conv, role))
        why = "a rename of a direct conversation";
    uint8_t key[MS_STAMP_KEY];
    stamp_key(c[0] == CONTENT_RENAME ? STAMP_TITLE : STAMP_GROUP_AVATAR, conv, NULL, 0, NULL, NULL, key);
    if (!why && ms_stamp_is_newer(st, key, d->seq, h->counter) != 1) why = "older than the change applied";
    int rc = -1;
    if (!why && m) {
        rc = ms_conv_set_group_avatar(st, conv.b, m);
    } else if (!why) {
        char t[MS_NAME_MAX + 1];
        display_text_copy(title, tlen, t, sizeof(t));
        rc = ms_conv_set_title(st, conv.b, t);
    }
    if (m) {
        crypto_wipe(m, sizeof(*m));
        free(m);
    }
    if (why) return log_dropped(conv, c[0], why);
    if (rc == 0) {
        (void)ms_stamp_note(st, key, d->seq, h->counter);
        s->conv_changes++;
    }
}

/* A new view (the caller wipes and frees it) of what the envelope tells:
 * conversation, sender and sending device, id, times; NULL without memory. */
ms_msg_view *delivered_view(const cs_delivered *d) {
    ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
    if (!v) return NULL;
    const envelope_header *h = d->header;
    v->conv_id = h->conversation_id;
    v->sender = h->sender_id;
    memcpy(v->sender_device, d->device, 32);
    v->msg_id = h->counter;
    v->sender_time = h->send_time;
    v->order_time = d->seq;
    return v;
}

/* A delete or an edit that a history page with a callback (a search)
 * brought, once it is known to be its sender's to make: the callback takes
 * it too, so that it reads the older messages of the page as they now are
 * (pages come newest first: a change before the message it names). */
void change_to_history_callback(cs_session *s, const cs_delivered *d, const uint8_t *c, size_t n) {
    cs_history *hr = &s->results.history;
    if (!d->history || !hr->running || !hr->callback || n > MS_TEXT_MAX) return;
    ms_msg_view *v = delivered_view(d);
    if (!v) return;
    v->type = c[0];
    memcpy(v->text, c, n);
    v->text_len = n;
    hr->callback(hr->user, v);
    crypto_wipe(v, sizeof(*v));
    free(v);
}

/* ---- changes waiting for their message ---- */

void forget_waiting(cs_waiting_change *w) {
    if (w->text) {
        crypto_wipe(w->text, w->text_len);
        free(w->text);
    }
    memset(w, 0, sizeof(*w));
}

/* Newer by server sequence when both have one, else by message id: as the
 * change stamps compare. */
bool newer_change(uint64_t seq, uint64_t counter, const cs_waiting_change &w) {
    return seq && w.seq ? seq > w.seq : counter > w.counter;
}

/* Keeps a checked edit or delete of a message the store does not hold, for
 * when it comes: the newest edit of each message, and a delete over any. */
void remember_change(cs_session *s, const cs_delivered *d, uint8_t kind, const user_id &author, const key32 &target,
                     uint64_t id, const char *text, size_t text_len) {
    const envelope_header *h = d->header;
    cs_waiting_change *slot = NULL;
    for (cs_waiting_change &w : s->waiting_changes)
        if (w.used && w.msg_id == id && w.author == author && w.conv == h->conversation_id) slot = &w;
    if (slot) {
        if (slot->kind == CONTENT_DELETE || (kind == CONTENT_EDIT && !newer_change(d->seq, h->counter, *slot))) return;
    } else {
        slot = &s->waiting_changes[s->waiting_changes_next];
        s->waiting_changes_next = (s->waiting_changes_next + 1) % CS_WAITING_CHANGES;
    }
    forget_waiting(slot);
    if (kind == CONTENT_EDIT && text_len) {
        slot->text = (char *)malloc(text_len);
        if (!slot->text) return;
        memcpy(slot->text, text, text_len);
        slot->text_len = text_len;
    }
    slot->used = 1;
    slot->kind = kind;
    slot->conv = h->conversation_id;
    slot->author = author;
    slot->target = target;
    slot->msg_id = id;
    slot->seq = d->seq;
    slot->counter = h->counter;
}

/* A message was stored: the change that waited for it applies now. true
 * when that deleted it. */
bool apply_waiting_changes(cs_session *s, const ms_msg_view *v) {
    bool deleted = false;
    ms_store *st = s->params.store;
    for (cs_waiting_change &w : s->waiting_changes) {
        if (!w.used || w.msg_id != v->msg_id || w.author != v->sender || w.conv != v->conv_id ||
            (!w.target.zero() && !w.target.is(v->sender_device)))
            continue;
        if (w.kind == CONTENT_DELETE) {
            deleted = ms_msg_delete(st, w.conv.b, w.author.b, w.target.b, w.msg_id) == 1;
        } else if (ms_msg_edit(st, w.conv.b, w.author.b, w.target.b, w.msg_id, w.text, w.text_len) == 1) {
            uint8_t key[MS_STAMP_KEY];
            stamp_key(STAMP_EDIT, w.conv, w.author.b, w.msg_id, NULL, NULL, key);
            (void)ms_stamp_note(st, key, w.seq, w.counter);
        }
        forget_waiting(&w);
    }
    return deleted;
}

/* Delete (CONTENT_DELETE), reaction (CONTENT_REACTION) and edit
 * (CONTENT_EDIT) of a message, named by its author,
 * its id and the device key of the scope wrapper (zeros: any). */
void apply_message_change(cs_session *s, const cs_delivered *d, const uint8_t *c, size_t n, const uint8_t target[32]) {
    ms_store *st = s->params.store;
    const envelope_header *h = d->header;
    const conv_id conv = h->conversation_id;
    user_id author{};
    uint64_t id = 0;
    if (!sender_may_post(st, conv, h->sender_id)) return log_dropped(conv, c[0], "sender not a member");
    if (c[0] == CONTENT_DELETE) {
        if (content_decode_delete(c, n, author.b, &id) != 0) return log_dropped(conv, c[0], "malformed");
        int own_moderator = s->user_id == h->sender_id && s->role == ROLE_ADMIN;
        if (!own_moderator && ms_conv_may_modify(st, conv.b, h->sender_id.b, author.b) != 1)
            return log_dropped(conv, c[0], "sender may not delete that message");
        change_to_history_callback(s, d, c, n);
        /* Not held: the message it names may come after it. */
        if (ms_msg_delete(st, conv.b, author.b, target, id) == 0)
            remember_change(s, d, CONTENT_DELETE, author, key32::from(target), id, NULL, 0);
        return;
    }
    uint8_t key[MS_STAMP_KEY];
    int rc = -1;
    if (c[0] == CONTENT_REACTION) {
        char name[MS_REACTION_NAME_MAX + 1];
        int add = 0;
        if (content_decode_reaction(c, n, author.b, &id, &add, name, sizeof(name)) != 0)
            return log_dropped(conv, c[0], "malformed");
        stamp_key(STAMP_REACTION, conv, author.b, id, h->sender_id.b, name, key);
        if (ms_stamp_is_newer(st, key, d->seq, h->counter) != 1)
            return log_dropped(conv, c[0], "older than the change applied");
        rc = ms_msg_react(st, conv.b, author.b, target, id, h->sender_id.b, name, add);
    } else {
        const char *text;
        size_t tlen = 0;
        if (content_decode_edit(c, n, author.b, &id, &text, &tlen) != 0) return log_dropped(conv, c[0], "malformed");
        if (author != h->sender_id) return log_dropped(conv, c[0], "an edit by another than the author");
        change_to_history_callback(s, d, c, n);
        stamp_key(STAMP_EDIT, conv, author.b, id, NULL, NULL, key);
        if (ms_stamp_is_newer(st, key, d->seq, h->counter) != 1)
            return log_dropped(conv, c[0], "older than the change applied");
        /* Noted before the edit is stored: its write may let a reader in,
         * who must not find the edit and its author still typing it. */
        if (!d->history) cs_typing_note_message(s, conv, h->sender_id);
        const size_t len = tlen > MS_TEXT_MAX ? MS_TEXT_MAX : tlen;
        rc = ms_msg_edit(st, conv.b, author.b, target, id, text, len);
        /* An edit whose message is not here yet waits for it. */
        if (rc == 0) remember_change(s, d, CONTENT_EDIT, author, key32::from(target), id, text, len);
        rc = rc == 1 ? 0 : -1;
    }
    if (rc == 0) (void)ms_stamp_note(st, key, d->seq, h->counter);
}

/* A new message; file, reply, voice, link and sticker contents
 * (CONTENT_FILE, CONTENT_REPLY, CONTENT_VOICE, CONTENT_LINK,
 * CONTENT_STICKER) that do not decode are dropped. */
void add_message(cs_session *s, const cs_delivered *d, const uint8_t *c, size_t n) {
    const envelope_header *h = d->header;
    ms_msg_view *v = delivered_view(d);
    if (!v) return;
    const char *text = NULL;
    size_t tlen = 0;
    int ok = 1;
    v->type = n ? c[0] : 0;
    if (n == 0) {
    } else if (c[0] == CONTENT_TEXT) {
        ok = content_decode_text(c, n, &text, &tlen) == 0;
    } else if (c[0] == CONTENT_NOTICE) {
        ok = content_decode_notice(c, n, &text, &tlen) == 0;
    } else if (c[0] == CONTENT_FILE) {
        media_desc *m = (media_desc *)calloc(1, sizeof(media_desc));
        ok = m && content_decode_file(c, n, m) == 0;
        if (m) crypto_wipe(m, sizeof(*m));
        free(m);
        text = (const char *)c, tlen = n;
    } else if (c[0] == CONTENT_REPLY) {
        user_id who;
        uint64_t id;
        const char *t;
        size_t tl;
        ok = content_decode_reply(c, n, who.b, &id, &t, &tl) == 0;
        text = (const char *)c, tlen = n;
    } else if (c[0] == CONTENT_VOICE) {
        voice_desc *vd = (voice_desc *)calloc(1, sizeof(voice_desc));
        ok = vd && content_decode_voice(c, n, vd) == 0;
        if (vd) crypto_wipe(vd, sizeof(*vd));
        free(vd);
        text = (const char *)c, tlen = n;
    } else if (c[0] == CONTENT_LINK) {
        link_preview *lp = (link_preview *)calloc(1, sizeof(link_preview));
        ok = lp && content_decode_link(c, n, lp) == 0;
        if (lp) crypto_wipe(lp, sizeof(*lp));
        free(lp);
        text = (const char *)c, tlen = n;
    } else if (c[0] == CONTENT_STICKER) {
        sticker_ref sr;
        ok = content_decode_sticker(c, n, &sr) == 0;
        if (ok) {
            tlen = strnlen(sr.name, STICKER_NAME_MAX);
            memcpy(v->text, sr.name, tlen);
        }
    } else if (c[0] == CONTENT_MEMBER_CHANGE) {
        /* kept as the notice this device words */
        const int worded = cs_member_change_text(s, d, c, n, v->text, sizeof v->text);
        if (worded == CS_NOTICE_DROPPED) {
            crypto_wipe(v, sizeof(*v));
            free(v);
            return;
        }
        ok = worded == 0;
        v->type = CONTENT_NOTICE;
        tlen = strnlen(v->text, sizeof v->text);
    }
    if (!ok) {
        log_dropped(h->conversation_id, v->type, "malformed");
    } else {
        if (tlen > MS_TEXT_MAX) tlen = MS_TEXT_MAX;
        if (text) memcpy(v->text, text, tlen);
        v->text_len = tlen;
        ms_store *st = s->params.store;
        if (d->history) {
            cs_history *hr = &s->results.history;
            if (hr->running && hr->callback) {
                hr->callback(hr->user, v);
                hr->delivered++;
            } else if (ms_add_history_message(st, v) == 1) {
                hr->delivered++;
                apply_waiting_changes(s, v);
            }
        } else if (ms_add_message(st, v) == 1) {
            const bool deleted = apply_waiting_changes(s, v);
            if (!deleted && v->type != CONTENT_NOTICE && s->user_id != v->sender) {
                push_notification(s, v);
                cs_typing_note_message(s, v->conv_id, v->sender);
            }
        }
    }
    crypto_wipe(v, sizeof(*v));
    free(v);
}

}  // namespace

void cs_waiting_changes_free(cs_session *s) {
    for (cs_waiting_change &w : s->waiting_changes)
        forget_waiting(&w);
}

void cs_apply_content(cs_session *s, const cs_delivered *d, const uint8_t *c, size_t n) {
    const envelope_header *h = d->header;
    ms_store *st = s->params.store;
    if (n > 0 && c[0] == CONTENT_PROFILE) return apply_profile(s, d, c, n);
    if (n > 0 && c[0] == CONTENT_AVATAR) {
        if (s->user_id == h->sender_id) return;
        if (ms_conv_kind(st, h->conversation_id.b) != CONV_DIRECT)
            return log_dropped(h->conversation_id, c[0], "a peer picture outside a direct conversation");
        /* A history page or a replay brings older pictures after the
         * current one: only a newer one replaces it. */
        uint8_t key[MS_STAMP_KEY];
        stamp_key(STAMP_PEER_AVATAR, h->conversation_id, NULL, 0, NULL, NULL, key);
        if (ms_stamp_is_newer(st, key, d->seq, h->counter) != 1)
            return log_dropped(h->conversation_id, c[0], "older than the picture applied");
        media_desc *m = (media_desc *)calloc(1, sizeof(media_desc));
        if (!m) return;
        if (content_decode_avatar(c, n, m) != 0) {
            log_dropped(h->conversation_id, c[0], "malformed");
        } else if (ms_conv_set_peer_avatar(st, h->conversation_id.b, m) == 0) {
            (void)ms_stamp_note(st, key, d->seq, h->counter);
            s->conv_changes++;
        }
        crypto_wipe(m, sizeof(*m));
        free(m);
        return;
    }
    if (n > 0 && (c[0] == CONTENT_RENAME || c[0] == CONTENT_GROUP_AVATAR)) return apply_conv_change(s, d, c, n);
    if (n > 0 && c[0] == CONTENT_ACCOUNT_GONE) return cs_apply_account_gone(s, d, c, n);
    uint8_t target[32] = {0};
    if (n > 0 && c[0] == CONTENT_TARGETED) {
        const uint8_t *inner = NULL;
        size_t ilen = 0;
        if (content_decode_targeted(c, n, target, &inner, &ilen) != 0)
            return log_dropped(h->conversation_id, c[0], "malformed");
        c = inner, n = ilen;
    }
    if (n > 0 && (c[0] == CONTENT_DELETE || c[0] == CONTENT_REACTION || c[0] == CONTENT_EDIT))
        return apply_message_change(s, d, c, n, target);
    add_message(s, d, c, n);
}

/* ---- previews ---- */

size_t utf8_copy_trunc(char *out, size_t capacity, const char *text, long length) {
    if (!out || capacity == 0) return 0;
    size_t n = 0;
    if (text) {
        size_t avail = length < 0 ? strlen(text) : strnlen(text, (size_t)length);
        n = avail < capacity - 1 ? avail : capacity - 1;
        if (n < avail && ((uint8_t)text[n] & 0xC0) == 0x80) {
            while (n > 0 && ((uint8_t)text[n] & 0xC0) == 0x80)
                n--;
        }
        memcpy(out, text, n);
    }
    out[n] = 0;
    return n;
}

void cs_copy_clean_name(char *out, size_t capacity, const char *text, size_t length) {
    if (!out || capacity == 0) return;
    size_t plen = 0;
    char *plain = text ? richtext_to_plain(text, length, &plen) : NULL;
    if (plain) {
        utf8_copy_trunc(out, capacity, plain, (long)plen);
        crypto_wipe(plain, plen);
        free(plain);
    } else {
        utf8_copy_trunc(out, capacity, text, (long)length);
    }
}

void cs_preview_with_sender(char *out, size_t capacity, const char *label, const char *detail, size_t detail_length) {
    if (!out || capacity == 0) return;
    size_t n = utf8_copy_trunc(out, capacity, label, -1);
    if (!detail || n + 3 >= capacity) return;
    memcpy(out + n, ": ", 2);
    utf8_copy_trunc(out + n + 2, capacity - n - 2, detail, (long)detail_length);
}

void cs_message_preview(const ms_msg_view *v, char *out, size_t capacity) {
    if (!out || capacity == 0) return;
    out[0] = 0;
    if (!v) return;
    const uint8_t *c = (const uint8_t *)v->text;
    size_t n = (size_t)v->text_len;
    switch (v->type) {
        case CONTENT_TEXT:
            cs_copy_clean_name(out, capacity, v->text, n);
            return;
        case CONTENT_FILE: {
            media_desc *m = (media_desc *)calloc(1, sizeof(media_desc));
            if (!m || content_decode_file(c, n, m) != 0) {
                utf8_copy_trunc(out, capacity, "File", -1);
            } else if (strncmp(m->mime_type, "image/", 6) == 0) {
                utf8_copy_trunc(out, capacity, "Photo", -1);
            } else if (strncmp(m->mime_type, "video/", 6) == 0) {
                utf8_copy_trunc(out, capacity, "Video", -1);
            } else {
                cs_preview_with_sender(out, capacity, "File", m->file_name, strlen(m->file_name));
            }
            if (m) crypto_wipe(m, sizeof(*m));
            free(m);
            return;
        }
        case CONTENT_REPLY: {
            user_id who;
            uint64_t id;
            const char *t = NULL;
            size_t tl = 0;
            if (content_decode_reply(c, n, who.b, &id, &t, &tl) == 0 && tl > 0)
                cs_copy_clean_name(out, capacity, t, tl);
            if (out[0] == 0) utf8_copy_trunc(out, capacity, "Reply", -1);
            return;
        }
        case CONTENT_VOICE: {
            voice_desc *vd = (voice_desc *)calloc(1, sizeof(voice_desc));
            if (!vd || content_decode_voice(c, n, vd) != 0) {
                utf8_copy_trunc(out, capacity, "Voice message", -1);
            } else {
                uint64_t value = (uint64_t)vd->duration_ms + 500;
                unsigned sec = (unsigned)((value / 1000) % 60), min = (unsigned)(value / 60000);
                if (value < 1000)
                    snprintf(out, capacity, "Voice message, %u second%s", 1u, "");
                else if (value < 60000)
                    snprintf(out, capacity, "Voice message, %u second%s", sec, sec == 1 ? "" : "s");
                else if (sec == 0)
                    snprintf(out, capacity, "Voice message, %u minute%s", min, min == 1 ? "" : "s");
                else
                    snprintf(out, capacity, "Voice message, %u minute%s %u second%s", min, min == 1 ? "" : "s", sec,
                             sec == 1 ? "" : "s");
            }
            if (vd) crypto_wipe(vd, sizeof(*vd));
            free(vd);
            return;
        }
        case CONTENT_LINK: {
            link_preview *lp = (link_preview *)calloc(1, sizeof(link_preview));
            if (!lp || content_decode_link(c, n, lp) != 0)
                utf8_copy_trunc(out, capacity, "Link", -1);
            else if (lp->title[0])
                cs_preview_with_sender(out, capacity, "Link", lp->title, strlen(lp->title));
            else
                cs_preview_with_sender(out, capacity, "Link", lp->url, strlen(lp->url));
            if (lp) crypto_wipe(lp, sizeof(*lp));
            free(lp);
            return;
        }
        case CONTENT_STICKER: {
            char name[STICKER_NAME_MAX + 1];
            size_t l = utf8_copy_trunc(name, sizeof(name), v->text, (long)n);
            for (size_t i = 0; i < l; i++)
                if (name[i] == '_') name[i] = ' ';
            cs_preview_with_sender(out, capacity, "Sticker", name, l);
            return;
        }
        default:
            utf8_copy_trunc(out, capacity, "Message", -1);
    }
}

char *kestrune_cs_message_preview(const ms_msg_view *v, char *out, size_t capacity) {
    if (!out || capacity == 0) return out;
    out[0] = 0;
    if (v) cs_message_preview(v, out, capacity);
    return out;
}

/* ---- what the delivery leaves for the worker ---- */

int kestrune_cs_take_notification(cs_session *s, kestrune_notification *out) {
    if (!s || s->notes_count == 0) return 0;
    if (out) *out = s->notes[s->notes_head];
    crypto_wipe(&s->notes[s->notes_head], sizeof(kestrune_notification));
    s->notes_head = (s->notes_head + 1) % CS_NOTIFY_RING;
    s->notes_count--;
    return 1;
}

int kestrune_cs_take_profile_change(cs_session *s, uint8_t conv[16]) {
    conv_id taken;
    if (!s || !cs_conv_list_take(s->profile_changes, &s->profile_changes_count, &taken)) return 0;
    if (conv) taken.to(conv);
    return 1;
}

int kestrune_cs_take_own_profile_answer(cs_session *s, conv_id *out) {
    if (!s || s->own_profile_answers_next >= s->own_profile_answers_count) return 0;
    if (out) *out = s->own_profile_answers[s->own_profile_answers_next];
    s->own_profile_answers_next++;
    return 1;
}

int cs_own_profile_is_placeholder(const cs_session *s) {
    ms_store *st = s ? s->params.store : NULL;
    if (!st || ms_profile_version(st) != 0) return 0;
    char name[MS_DISPLAY_NAME_MAX + 1], about[MS_ABOUT_MAX + 1];
    if (ms_profile(st, name, sizeof(name), about, sizeof(about)) != 0) return 0;
    return name[0] && !about[0] && equal_ignoring_case(name, strlen(name), s->params.user_name);
}

uint32_t kestrune_cs_own_profile_change_count(const cs_session *s) { return s ? s->own_profile_changes : 0; }
uint32_t kestrune_cs_conv_change_count(const cs_session *s) { return s ? s->conv_changes : 0; }
uint64_t kestrune_cs_history_delivered(const cs_session *s) { return s ? s->results.history.delivered : 0; }
