#include "msg_prefs.h"
#include "store_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "composer_tokens.h"
#include "content_records.h"
#include "crypto_core.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_heads.h"
#include "store_files.h"

namespace {

enum { PREF_ON = 1, PREF_OFF = 2 };

const int UNREAD_TYPES[] = {CONTENT_TEXT, CONTENT_FILE, CONTENT_REPLY, CONTENT_VOICE, CONTENT_LINK, CONTENT_STICKER};

bool valid_which(int which) { return which == MS_PREF_MUTE || which == MS_PREF_NOTIFY; }
bool valid_kind(int kind) { return kind >= CONV_DIRECT && kind <= CONV_CHANNEL; }

/* 1 when the kind is muted (which 0) or notifies (which 1) by default. */
int kind_default(const ms_store *s, int which, int kind) {
    uint8_t bit = (uint8_t)(1u << kind);
    if (which == MS_PREF_MUTE) return (s->mute_defaults & bit) ? 1 : 0;
    return (s->notify_off_defaults & bit) ? 0 : 1;
}

/* True when the archive of c holds an entry sent before the cutoff. An
 * archive that cannot be read is left for a later run. */
bool archive_has_expired(ms_store *s, const ms_conv *c, uint64_t cutoff) {
    size_t len = 0;
    uint8_t *rec = ms_archive_read(s, c->id.b, &len);
    if (!rec) return false;
    bool found = false;
    archive_cursor cur;
    if (archive_open(rec, len, &cur) == 0) {
        archive_entry e;
        while (!found && archive_next(&cur, &e) == 1)
            found = !ms_msg_not_expired(&cutoff, &e);
    }
    ms_buffer_free(rec, len);
    return found;
}

bool msg_expired(const ms_msg *m, uint64_t cutoff) { return m->sender_time != 0 && m->sender_time < cutoff; }

/* A message's name as reactions refer to it. */
struct msg_key {
    uint64_t msg_id;
    user_id sender;
    bool operator<(const msg_key &o) const {
        return msg_id != o.msg_id ? msg_id < o.msg_id : memcmp(sender.b, o.sender.b, ID_LEN) < 0;
    }
};

/* Removes the expired messages of c and their reactions, keeping the order
 * of the rest; the number removed. */
uint32_t drop_expired(ms_conv *c, uint64_t cutoff) {
    uint32_t expired = 0;
    for (uint32_t i = 0; i < c->msg_count; i++)
        if (msg_expired(&c->msgs[i], cutoff)) expired++;
    if (!expired) return 0;

    /* Sorted names of the expired messages, so that many reactions stay cheap. */
    std::vector<msg_key> gone;
    if (c->reaction_count) {
        try {
            gone.reserve(expired);
        } catch (...) {
            return 0; /* out of memory: expire at a later run */
        }
        for (uint32_t i = 0; i < c->msg_count; i++) {
            const ms_msg *m = &c->msgs[i];
            if (!msg_expired(m, cutoff)) continue;
            msg_key k;
            k.msg_id = m->msg_id;
            k.sender = m->sender;
            gone.push_back(k);
        }
        std::sort(gone.begin(), gone.end());
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < c->reaction_count; i++) {
        msg_key k;
        k.msg_id = c->reactions[i].msg_id;
        k.sender = c->reactions[i].sender;
        if (std::binary_search(gone.begin(), gone.end(), k)) continue;
        if (kept != i) c->reactions[kept] = c->reactions[i];
        kept++;
    }
    if (kept < c->reaction_count) memset(&c->reactions[kept], 0, (c->reaction_count - kept) * sizeof(ms_reaction));
    c->reaction_count = kept;

    kept = 0;
    for (uint32_t i = 0; i < c->msg_count; i++) {
        ms_msg *m = &c->msgs[i];
        if (msg_expired(m, cutoff)) {
            if (m->text) {
                crypto_wipe(m->text, (size_t)m->text_len + 1);
                free(m->text);
            }
            continue;
        }
        if (kept != i) c->msgs[kept] = *m;
        kept++;
    }
    memset(&c->msgs[kept], 0, (c->msg_count - kept) * sizeof(ms_msg));
    c->msg_count = kept;
    return expired;
}

}  // namespace

/* ---- resolution and filters ---- */

int pref_resolve(int value, int def) {
    if (value == PREF_ON) return 1;
    if (value == PREF_OFF) return 0;
    return def ? 1 : 0;
}

int msg_type_counts_unread(int type) {
    for (int t : UNREAD_TYPES)
        if (t == type) return 1;
    return 0;
}

int ms_msg_not_expired(const void *cutoff, const archive_entry *e) {
    if (!cutoff || !e) return 1;
    return e->sender_time >= *(const uint64_t *)cutoff ? 1 : 0;
}

/* ---- per conversation ---- */

int ms_conv_set_muted(ms_store *s, const uint8_t id[16], int flag) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c) return -1;
    c->mute_pref = flag ? PREF_ON : 0;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_muted(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c) return -1;
    return c->mute_pref == PREF_ON ? 1 : 0;
}

int ms_conv_set_notify_pref(ms_store *s, const uint8_t id[16], int which, int value) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c || !valid_which(which) || value < 0 || value > PREF_OFF) return -1;
    if (which == MS_PREF_MUTE)
        c->mute_pref = (uint8_t)value;
    else
        c->notify_pref = (uint8_t)value;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_notify_pref(const ms_store *s, const uint8_t id[16], int which) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c || !valid_which(which)) return -1;
    return which == MS_PREF_MUTE ? c->mute_pref : c->notify_pref;
}

int ms_conv_notify_effective(const ms_store *s, const uint8_t id[16], int which) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c || !valid_which(which)) return -1;
    int kind = ms_conv_kind(s, id);
    if (!valid_kind(kind)) return -1;
    return pref_resolve(which == MS_PREF_MUTE ? c->mute_pref : c->notify_pref, kind_default(s, which, kind));
}

int ms_conv_set_blocked(ms_store *s, const uint8_t id[16], int flag) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c) return -1;
    c->blocked = flag ? 1 : 0;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_is_blocked(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c) return -1;
    return c->blocked ? 1 : 0;
}

int ms_conv_set_read_upto(ms_store *s, const uint8_t id[16], uint64_t server_time) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c) return -1;
    if (c->read_upto >= server_time) return 0;
    c->read_upto = server_time;
    s->read_mark_changes++;
    return ms_conv_changed(s, c, MS_CHANGE_NOW) == 0 ? 1 : -1;
}

int ms_conv_note_read_upto(ms_store *s, const conv_id &id, uint64_t server_time) {
    ms_conv *c = ms_conv_find(s, id);
    if (!c) return -1;
    if (c->read_upto >= server_time) return 0;
    c->read_upto = server_time;
    s->read_mark_changes++;
    (void)ms_conv_changed(s, c, MS_CHANGE_LATER);
    return 1;
}

uint64_t ms_conv_read_upto(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    return c ? c->read_upto : 0;
}

uint32_t ms_conv_unread_count(const ms_store *s, const uint8_t id[16], const uint8_t own_user[16],
                              uint64_t *newest_out) {
    if (newest_out) *newest_out = 0;
    if (!id) return 0;
    const conv_id conv = conv_id::from(id);
    /* A window still on disk answers from its summary while the read mark
     * is the one the summary counted under. */
    const ms_conv *c = ms_conv_lookup(s, conv);
    const ms_head *h = ms_conv_head(c);
    if (h && h->unread_known && h->read_upto == c->read_upto) {
        if (newest_out) *newest_out = h->window_newest;
        const user_id own = own_user ? user_id::from(own_user) : user_id{};
        return ms_head_unread(h, own_user ? &own : NULL);
    }
    c = ms_conv_msgs_lookup(s, conv);
    if (!c) return 0;
    uint32_t count = 0;
    uint64_t newest = 0;
    for (uint32_t i = 0; i < c->msg_count; i++) {
        const ms_msg *m = &c->msgs[i];
        if (m->order_time > newest) newest = m->order_time;
        if (m->order_time <= c->read_upto || !msg_type_counts_unread(m->type)) continue;
        if (own_user && m->sender.is(own_user)) continue;
        count++;
    }
    if (newest_out) *newest_out = newest;
    return count;
}

int ms_conv_unread_find(const ms_store *s, const conv_id &id, const user_id *own_user,
                        int (*match)(void *user, uint8_t type, const char *text, size_t len), void *user) {
    const ms_conv *c = match ? ms_conv_msgs_lookup(s, id) : NULL;
    for (uint32_t i = c ? c->msg_count : 0; i-- > 0;) {
        const ms_msg *m = &c->msgs[i];
        if (m->order_time && m->order_time <= c->read_upto) break;
        if (own_user && m->sender == *own_user) continue;
        const int r = match(user, m->type, m->text ? m->text : "", m->text ? (size_t)m->text_len : 0);
        if (r) return r;
    }
    return 0;
}

int ms_msg_mentions(uint8_t type, const char *text, size_t len, const char *name) {
    if (!text || !name || !name[0]) return 0;
    if (type == CONTENT_TEXT) return text_mentions(text, name);
    /* a reply's quoted message goes before its own text */
    if (type == CONTENT_REPLY && len > CONTENT_TARGET_SIZE) return text_mentions(text + CONTENT_TARGET_SIZE, name);
    return 0;
}

namespace {

int mentions_name(void *name, uint8_t type, const char *text, size_t len) {
    return ms_msg_mentions(type, text, len, (const char *)name);
}

}  // namespace

int ms_conv_unread_mentions(const ms_store *s, const conv_id &id, const user_id *own_user, const char *name) {
    if (!s || !name || !name[0]) return 0;
    /* The name asked for is the one the next summaries are taken for. */
    char *asked = const_cast<char *>(s->mention_name);
    if (strcmp(asked, name) != 0) snprintf(asked, sizeof s->mention_name, "%s", name);
    const ms_conv *c = ms_conv_lookup(s, id);
    const ms_head *h = ms_conv_head(c);
    if (h && h->unread_known && h->read_upto == c->read_upto && strcmp(h->mention_name, name) == 0)
        return ms_head_mention(h, own_user);
    return ms_conv_unread_find(s, id, own_user, mentions_name, const_cast<char *>(name));
}

int ms_conv_set_retention(ms_store *s, const uint8_t id[16], uint32_t days) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c) return -1;
    if (c->retention_days == days) return 0;
    c->retention_days = days;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

uint32_t ms_conv_retention(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    return c ? c->retention_days : 0;
}

/* ---- store-wide ---- */

int ms_set_kind_notify_default(ms_store *s, int which, int kind, int flag) {
    if (!s || !valid_which(which) || !valid_kind(kind)) return -1;
    uint8_t bit = (uint8_t)(1u << kind);
    if (which == MS_PREF_MUTE) {
        if (flag)
            s->mute_defaults |= bit;
        else
            s->mute_defaults &= (uint8_t)~bit;
    } else {
        if (flag)
            s->notify_off_defaults &= (uint8_t)~bit;
        else
            s->notify_off_defaults |= bit;
    }
    return ms_conv_changed(s, NULL, MS_CHANGE_NOW);
}

int ms_kind_notify_default(const ms_store *s, int which, int kind) {
    if (!s || !valid_which(which) || !valid_kind(kind)) return -1;
    return kind_default(s, which, kind);
}

int ms_set_send_receipts(ms_store *s, int flag) {
    if (!s) return -1;
    if (flag)
        s->options &= (uint8_t)~MS_OPT_NO_RECEIPTS;
    else
        s->options |= MS_OPT_NO_RECEIPTS;
    return ms_conv_changed(s, NULL, MS_CHANGE_NOW);
}

int ms_send_receipts(const ms_store *s) { return !s || !(s->options & MS_OPT_NO_RECEIPTS) ? 1 : 0; }

int ms_set_pref_level(ms_store *s, int level) {
    if (!s || level < 0 || level > 7) return -1;
    s->pref_level = (uint8_t)level;
    return ms_conv_changed(s, NULL, MS_CHANGE_NOW);
}

int ms_pref_level(const ms_store *s) { return s ? s->pref_level : 0; }

/* ---- expiry ---- */

int ms_expire_messages(ms_store *s, uint64_t now_ms) {
    if (!s) return 0;
    uint32_t removed = 0;
    bool failed = false;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        ms_conv *c = &s->convs[i];
        if (c->retention_days == 0) continue;
        uint64_t keep_ms = (uint64_t)c->retention_days * MS_DAY_MS; /* below 2^59: no overflow */
        if (keep_ms >= now_ms) continue;
        uint64_t cutoff = now_ms - keep_ms;

        ms_conv_msgs_ensure(s, c); /* only those with a retention */
        if (archive_has_expired(s, c, cutoff) &&
            ms_archive_append(s, c->id.b, ms_msg_not_expired, &cutoff, NULL, 0) != 0)
            failed = true;

        uint32_t n = drop_expired(c, cutoff);
        if (!n) continue;
        if (ms_save_msgs(s, c) != 0) failed = true;
        ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
        removed += n;
    }
    return failed ? -1 : (int)removed;
}
