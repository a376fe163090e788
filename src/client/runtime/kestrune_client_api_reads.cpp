/* The interface's readers: the record's rings and options, and the local
 * store, each read under the client's mutex. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "content_codec.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_admits.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_hidden.h"
#include "msg_left.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_prefs.h"
#include "msg_unreadable.h"
#include "pair_sessions.h"
#include "q_utf8.h"
#include "safety_number.h"
#include "store_files.h"

namespace {

/* Runs f(store) under the mutex; fail when there is no client or store. */
template <typename R, typename F>
R with_store(kestrune_client *c, R fail, F f) {
    if (!c) return fail;
    kc_lock(c);
    R r = c->config.store ? f(c->config.store) : fail;
    kc_unlock(c);
    return r;
}

/* with_store for a change of the store: it waits while the worker writes a
 * commit without the mutex. */
template <typename R, typename F>
R with_store_write(kestrune_client *c, R fail, F f) {
    if (!c) return fail;
    kc_lock_store_write(c);
    R r = c->config.store ? f(c->config.store) : fail;
    kc_unlock(c);
    return r;
}

bool scope_of(int scope, ms_conv_scope *out) {
    if (scope != KC_CONVS_JOINED && scope != KC_CONVS_LISTED) return false;
    *out = scope == KC_CONVS_JOINED ? MS_CONVS_JOINED : MS_CONVS_LISTED;
    return true;
}

/* The ids of the home list's conversations, store order (none for no
 * store): one read of the hidden marks for the whole walk. Mutex held. */
std::vector<conv_id> listed_locked(const ms_store *st) {
    std::vector<conv_id> ids(st ? ms_conv_count(st) : 0);
    if (!ids.empty()) {
        const uint32_t n = ms_scope_convs(st, MS_CONVS_LISTED, ids.data(), (uint32_t)ids.size());
        ids.resize(std::min<size_t>(n, ids.size()));
    }
    return ids;
}

}  // namespace

/* ---- options, rings ---- */

void kestrune_client_set_share_presence(kestrune_client *c, int share) {
    if (!c) return;
    kc_lock(c);
    c->config.share_presence = share ? 1 : 0;
    c->api.presence_unsent = 1;
    kc_unlock(c);
}

int kestrune_client_get_share_presence(kestrune_client *c) {
    if (!c) return 1;
    kc_lock(c);
    int r = c->config.share_presence ? 1 : 0;
    kc_unlock(c);
    return r;
}

int kestrune_client_get_option_flag(kestrune_client *c) {
    if (!c) return 1;
    kc_lock(c);
    int r = c->config.option_on ? 1 : 0;
    kc_unlock(c);
    return r;
}

void kestrune_client_set_option_flag(kestrune_client *c, int on) {
    if (!c) return;
    kc_lock(c);
    c->config.option_on = on ? 1 : 0;
    kc_unlock(c);
}

int kestrune_client_peer_typing(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return 0;
    kc_lock(c);
    const int r = kc_typing_shown_locked(c, conv_id::from(conv));
    kc_unlock(c);
    return r;
}

/* Index of the conversation's peer in the presence copy, -1 when unknown.
 * Only a direct conversation has a peer: a group whose one other member is
 * pinned as its identity is not that member's presence. */
static int peer_presence_index_locked(kestrune_client *c, const conv_id &conv) {
    user_id peer;
    if (!c->config.store || ms_conv_kind(c->config.store, conv.b) != CONV_DIRECT ||
        ms_conv_identity(c->config.store, conv.b, peer.b, NULL) != 1)
        return -1;
    for (uint32_t i = 0; i < c->presence.presence_count && i < KC_PRESENCE_MAX; i++)
        if (peer == c->presence.presence_ids[i]) return (int)i;
    return -1;
}

int kestrune_client_peer_presence(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return 0;
    kc_lock(c);
    int i = peer_presence_index_locked(c, conv_id::from(conv));
    int r = i >= 0 ? c->presence.presence_online[i] : 0;
    kc_unlock(c);
    return r;
}

uint64_t kestrune_client_peer_last_seen(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return 0;
    kc_lock(c);
    int i = peer_presence_index_locked(c, conv_id::from(conv));
    uint64_t r = i >= 0 ? c->presence.presence_seen[i] : 0;
    kc_unlock(c);
    return r;
}

int64_t kestrune_client_seconds_since_contact(kestrune_client *c) {
    if (!c) return -1;
    kc_lock(c);
    int64_t r = -1;
    if (c->api.contact_ms) {
        uint64_t now = kc_api_now_ms_locked(c);
        r = now > c->api.contact_ms ? (int64_t)((now - c->api.contact_ms) / 1000u) : 0;
    }
    kc_unlock(c);
    return r;
}

int kestrune_client_pop_notification(kestrune_client *c, kestrune_notification *out) {
    if (!c) return 0;
    kc_lock(c);
    int r = 0;
    if (c->rings.notifications_count) {
        kestrune_notification *n = &c->rings.notifications[c->rings.notifications_head];
        if (out) *out = *n;
        crypto_wipe(n, sizeof(*n)); /* a decrypted preview */
        c->rings.notifications_head = (c->rings.notifications_head + 1) % KC_NOTIFY_RING;
        c->rings.notifications_count--;
        r = 1;
    }
    kc_unlock(c);
    return r;
}

size_t kc_notifications_take_locked(kestrune_client *c, kestrune_notification *out, size_t capacity) {
    kc_assert_locked(c);
    size_t taken = 0;
    while (taken < capacity && c->rings.notifications_count) {
        kestrune_notification *n = &c->rings.notifications[c->rings.notifications_head];
        if (out) out[taken] = *n;
        crypto_wipe(n, sizeof(*n)); /* a decrypted preview */
        c->rings.notifications_head = (c->rings.notifications_head + 1) % KC_NOTIFY_RING;
        c->rings.notifications_count--;
        taken++;
    }
    return taken;
}

size_t kestrune_client_take_notifications(kestrune_client *c, kestrune_notification *out, size_t capacity) {
    if (!c) return 0;
    kc_lock(c);
    const size_t taken = kc_notifications_take_locked(c, out, capacity);
    kc_unlock(c);
    return taken;
}

int kestrune_client_has_notifications(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->rings.notifications_count != 0;
    kc_unlock(c);
    return r;
}

void kestrune_client_set_notify_callback(kestrune_client *c, void (*cb)(void *user), void *user) {
    if (!c) return;
    kc_lock(c);
    c->rings.notify_cb = cb;
    c->rings.notify_user = user;
    kc_unlock(c);
}

void kestrune_client_set_change_callback(kestrune_client *c, void (*cb)(void *user), void *user) {
    if (!c) return;
    kc_lock(c);
    c->window.change_cb = cb;
    c->window.change_user = user;
    c->window.change_thread = pthread_self();
    c->window.change_told = 0;
    kc_unlock(c);
}

/* The receipt of the message with this id sent from this device (NULL:
 * from any): another device of ours may have used the same id. */
static int receipt_locked(const kestrune_client *c, const conv_id &conv, const uint8_t *device, uint64_t sequence) {
    int r = -1;
    for (uint32_t i = 0; i < c->rings.receipts_count && r < 0; i++) {
        const kestrune_receipt *e = &c->rings.receipts[(c->rings.receipts_head + i) % KC_RECEIPT_RING];
        if (e->message_id == sequence && conv == e->conv && (!device || memcmp(e->sender_device, device, 32) == 0))
            r = e->accepted ? 1 : 0;
    }
    return r;
}

int kestrune_client_message_receipt(kestrune_client *c, const uint8_t conv[16], uint64_t sequence) {
    if (!c || !conv) return -1;
    kc_lock(c);
    int r = receipt_locked(c, conv_id::from(conv), NULL, sequence);
    kc_unlock(c);
    return r;
}

/* ---- conversations ---- */

uint32_t kestrune_client_conv_count(kestrune_client *c) {
    return with_store(c, 0u, [&](ms_store *st) { return ms_conv_count(st); });
}

int kestrune_client_conv_id_at(kestrune_client *c, uint32_t index, uint8_t out[16]) {
    if (!out) return -1;
    return with_store(c, -1, [&](ms_store *st) {
        conv_id id;
        if (ms_conv_id_at(st, index, &id) != 0) return -1;
        id.to(out);
        return 0;
    });
}

int kestrune_client_conv_id_cleared_at(kestrune_client *c, uint32_t index, conv_id *out) {
    if (!out) return -1;
    return with_store(c, -1, [&](ms_store *st) { return ms_conv_id_cleared_at(st, index, out); });
}

uint32_t kestrune_client_convs(kestrune_client *c, int scope, conv_id *out, uint32_t max) {
    ms_conv_scope which;
    if (!scope_of(scope, &which)) return 0;
    return with_store(c, 0u, [&](ms_store *st) { return ms_scope_convs(st, which, out, max); });
}

int kestrune_client_conv_in_scope(kestrune_client *c, const conv_id &conv, int scope) {
    ms_conv_scope which;
    if (!scope_of(scope, &which)) return 0;
    return with_store(c, 0, [&](ms_store *st) { return ms_conv_in_scope(st, conv, which); });
}

int kestrune_client_conv_kind(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return -1;
    return with_store(c, -1, [&](ms_store *st) { return ms_conv_kind(st, conv); });
}

/* The body of the conversation's name reader, with the mutex held and a
 * store: kestrune_client_chat_header reads it in the same hold. A direct
 * chat is its peer, named as every screen names a person. */
static int display_name_of(kestrune_client *c, ms_store *st, const conv_id &conv, char *out, size_t size) {
    user_id peer;
    const int kind = ms_conv_kind(st, conv.b);
    if (kind == CONV_DIRECT && kc_direct_peer_locked(c, conv, peer)) {
        if (kc_user_name_locked(c, peer, &conv, out, size) == 1) return 0;
        out[0] = 0;
        return -1;
    }
    char title[64] = "", name[65] = "", about[129] = "", local[64] = "";
    (void)ms_conv_title(st, conv.b, title, sizeof(title));
    (void)ms_conv_peer_profile(st, conv.b, name, sizeof(name), about, sizeof(about));
    (void)ms_conv_name(st, conv.b, local, sizeof(local));
    const char *pick = kind != CONV_DIRECT && title[0] ? title : name[0] ? name : local[0] ? local : NULL;
    if (pick) {
        /* never a part of an emoji sequence or a character */
        const size_t n = q_utf8_cut_graphemes(pick, strlen(pick), size - 1);
        memcpy(out, pick, n);
        out[n] = 0;
    }
    return pick ? 0 : -1;
}

int kestrune_client_conv_display_name(kestrune_client *c, const uint8_t conv[16], char *out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!conv) return -1;
    return with_store(c, -1, [&](ms_store *st) { return display_name_of(c, st, conv_id::from(conv), out, size); });
}

int kestrune_client_conv_removed(kestrune_client *c, const conv_id &conv) {
    return with_store(c, 0, [&](ms_store *st) { return ms_conv_was_removed(st, conv); });
}

int kestrune_client_conv_local_name(kestrune_client *c, const uint8_t conv[16], char *out, size_t size) {
    if (!conv || !out) return -1;
    return with_store(c, -1, [&](ms_store *st) { return ms_conv_name(st, conv, out, size); });
}

int kestrune_client_conv_group_title(kestrune_client *c, const uint8_t conv[16], char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!conv) return 0;
    return with_store(c, 0, [&](ms_store *st) {
        (void)ms_conv_title(st, conv, out, size);
        return out[0] ? 1 : 0;
    });
}

int kestrune_client_conv_peer_profile(kestrune_client *c, const uint8_t conv[16], char *name, size_t name_size,
                                      char *about, size_t about_size) {
    if (!conv) return -1;
    return with_store(c, -1,
                      [&](ms_store *st) { return ms_conv_peer_profile(st, conv, name, name_size, about, about_size); });
}

uint32_t kestrune_client_conv_member_count(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return 0;
    return with_store(c, 0u, [&](ms_store *st) { return ms_conv_member_count(st, conv); });
}

int kestrune_client_conv_member(kestrune_client *c, const uint8_t conv[16], uint32_t index, uint8_t user_id[16],
                                uint8_t identity_key[32], uint8_t key[32], uint8_t *role) {
    if (!conv) return -1;
    return with_store(
        c, -1, [&](ms_store *st) { return ms_conv_member_at(st, conv, index, user_id, identity_key, key, role); });
}

int kestrune_client_conv_member_muted(kestrune_client *c, const uint8_t conv[16], uint32_t index) {
    if (!conv) return 0;
    return with_store(c, 0, [&](ms_store *st) { return ms_conv_member_muted(st, conv, index); });
}

uint32_t kestrune_client_member_marks(kestrune_client *c, const conv_id &conv, const user_id &user) {
    return with_store(c, 0u, [&](ms_store *st) {
        return (ms_admit_removal_pending(st, conv, user) == 1 ? KC_MEMBER_REMOVAL_PENDING : 0u) |
               (ms_conv_member_identity_refused(st, conv, user) == 1 ? KC_MEMBER_IDENTITY_REFUSED : 0u);
    });
}

int kestrune_client_conv_own_role_locked(kestrune_client *c, const conv_id &conv) {
    kc_assert_locked(c);
    if (!c->config.store || c->status.code != KC_STATUS_SIGNED_IN) return -1;
    /* Removed: the member list kept for its history still names us with the
     * role we had, but we hold none there any more. */
    if (ms_conv_was_removed(c->config.store, conv) == 1) return -1;
    uint32_t n = ms_conv_member_count(c->config.store, conv.b);
    for (uint32_t i = 0; i < n; i++) {
        user_id uid;
        uint8_t role = 0;
        if (ms_conv_member_at(c->config.store, conv.b, i, uid.b, NULL, NULL, &role) == 0 && uid == c->status.user_id)
            return role;
    }
    return -1;
}

int kestrune_client_conv_own_role(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return -1;
    kc_lock(c);
    int r = kestrune_client_conv_own_role_locked(c, conv_id::from(conv));
    kc_unlock(c);
    return r;
}

int kestrune_client_conv_am_admin(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return 0;
    kc_lock(c);
    int r = kestrune_client_conv_own_role_locked(c, conv_id::from(conv)) == 1;
    kc_unlock(c);
    return r;
}

int kestrune_client_conv_is_locked(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return 0;
    return with_store(c, 0, [&](ms_store *st) { return ms_conv_lacks_key(st, conv) == 1 ? 1 : 0; });
}

uint32_t kestrune_client_conv_revision(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return 0;
    return with_store(c, 0u, [&](ms_store *st) { return ms_conv_revision(st, conv); });
}

uint64_t kestrune_client_conv_seen_upto(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return 0;
    return with_store(c, (uint64_t)0, [&](ms_store *st) { return ms_conv_seen_upto(st, conv); });
}

namespace {

/* The memo slot of a conversation: its id's bytes folded. */
kc_unread_memo *unread_slot(kestrune_client *c, const conv_id &conv) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < 16; i++)
        h = (h ^ conv.b[i]) * 16777619u;
    return &c->api.unread_memo[h % KC_UNREAD_MEMO_SLOTS];
}

/* The memo's key for conv as the store holds it now (store, own and name
 * left for the caller): every change of a message or of the read mark
 * bumps the revision, and a record removed (and perhaps made again under
 * the same id, its revision from 0) the store's count of removals; the
 * message count and the newest message guard the rest. */
void unread_key(ms_store *st, const conv_id &conv, ms_msg_view *v, kc_unread_memo *k) {
    memset(k, 0, sizeof(*k));
    k->conv = conv;
    k->removals = ms_conv_removal_count(st);
    k->revision = ms_conv_revision(st, conv.b);
    k->msg_count = ms_conv_msg_count(st, conv.b);
    k->read_upto = ms_conv_read_upto(st, conv.b);
    if (k->msg_count && ms_msg_at(st, conv.b, k->msg_count - 1, v) == 0) {
        k->newest_id = v->msg_id;
        k->newest_time = v->order_time;
    }
}

bool unread_same(const kc_unread_memo &a, const kc_unread_memo &b) {
    return a.store == b.store && a.conv == b.conv && a.own == b.own && a.removals == b.removals &&
           a.revision == b.revision && a.msg_count == b.msg_count && a.read_upto == b.read_upto &&
           a.newest_id == b.newest_id && a.newest_time == b.newest_time;
}

}  // namespace

namespace {

uint32_t unread_locked(kestrune_client *c, const conv_id &conv, int *mention) {
    uint32_t count = 0;
    ms_msg_view *v = c->config.store ? (ms_msg_view *)malloc(sizeof(ms_msg_view)) : NULL;
    if (c->config.store && !v) {
        /* out of memory: the count alone, as the store gives it */
        count = ms_conv_unread_count(c->config.store, conv.b, c->status.user_id.b, NULL);
    } else if (v) {
        const uint8_t *own = c->status.user_id.b;
        kc_unread_memo key;
        unread_key(c->config.store, conv, v, &key);
        key.store = c->config.store;
        key.own = user_id::from(own);
        kc_unread_memo *slot = unread_slot(c, conv);
        const bool known = unread_same(*slot, key);
        count = known ? slot->count : ms_conv_unread_count(c->config.store, conv.b, own, NULL);
        key.count = count;
        char name[65] = "", about[129] = "";
        if (count && mention) {
            (void)ms_profile(c->config.store, name, sizeof(name), about, sizeof(about));
            if (!name[0] && c->config.user) snprintf(name, sizeof(name), "%s", c->config.user);
        }
        if (count && mention && name[0]) {
            if (known && slot->mention_known && strcmp(slot->name, name) == 0) {
                *mention = slot->mention;
            } else {
                /* In place (a copy of every unread message was most of a
                 * start's first frame with years of unread history), or
                 * from the summary of a window not read yet. */
                *mention = ms_conv_unread_mentions(c->config.store, conv, &key.own, name);
            }
            key.mention_known = 1;
            key.mention = (uint8_t)*mention;
            snprintf(key.name, sizeof(key.name), "%s", name);
        } else if (known && slot->mention_known) {
            /* a call without a mention keeps what an earlier one found */
            key.mention_known = 1;
            key.mention = slot->mention;
            memcpy(key.name, slot->name, sizeof(key.name));
        }
        crypto_wipe(slot, sizeof(*slot));
        *slot = key;
        crypto_wipe(&key, sizeof(key)); /* the own name */
        crypto_wipe(v, sizeof(*v));     /* decrypted texts */
        crypto_wipe(about, sizeof(about));
        crypto_wipe(name, sizeof(name));
    }
    free(v);
    return count;
}

}  // namespace

uint32_t kestrune_client_conv_unread(kestrune_client *c, const uint8_t conv[16], int *mention) {
    if (mention) *mention = 0;
    if (!c || !conv) return 0;
    kc_lock(c);
    uint32_t count = unread_locked(c, conv_id::from(conv), mention);
    kc_unlock(c);
    return count;
}

size_t kestrune_client_unread_list(kestrune_client *c, kestrune_unread_entry *out, size_t capacity) {
    if (!c || !out) return 0;
    kc_lock_read(c);
    size_t n = 0;
    ms_store *st = c->config.store;
    /* A hidden conversation's unread messages are no one's to read: the
     * list and the badges leave them out. */
    std::vector<conv_id> ids = listed_locked(st);
    for (size_t i = 0; i < ids.size() && n < capacity; i++) {
        const conv_id &id = ids[i];
        if (ms_conv_notify_effective(st, id.b, 0) == 1) continue;
        int mention = 0;
        const uint32_t count = unread_locked(c, id, &mention);
        if (count == 0) continue;
        kestrune_unread_entry *e = &out[n++];
        e->conv = id;
        e->count = count;
        e->mention = mention;
        e->kind = ms_conv_kind(st, id.b);
    }
    kc_unlock(c);
    return n;
}

/* ---- the home list's rows ---- */

namespace {

/* One listed conversation's row; mutex held, a store open. */
void home_row_locked(kestrune_client *c, ms_store *st, const conv_id &conv, kestrune_home_row *r) {
    memset(r, 0, sizeof(*r));
    r->conv = conv;
    r->kind = ms_conv_kind(st, conv.b);
    r->member_count = ms_conv_member_count(st, conv.b);
    if (display_name_of(c, st, conv, r->name, sizeof r->name) == 0 && r->name[0])
        r->name_result = 1;
    else
        r->name_result = kc_conv_fallback_name_locked(c, conv, r->name, sizeof r->name);
    const int peer = peer_presence_index_locked(c, conv);
    r->peer_presence = peer >= 0 ? c->presence.presence_online[peer] : 0;
    r->notify = ms_conv_notify_effective(st, conv.b, 0);
    if (r->notify == 1) r->muted_unread = unread_locked(c, conv, NULL);
    r->blocked = ms_conv_is_blocked(st, conv.b);
    r->locked = ms_conv_lacks_key(st, conv.b) == 1 ? 1 : 0;
    for (const kc_join_count &j : c->slots.join_requests)
        if (j.used && j.conv == conv) {
            r->join_requests = j.count;
            break;
        }
    r->message_count = ms_conv_msg_count(st, conv.b);
    r->last_result = r->message_count ? ms_msg_at(st, conv.b, r->message_count - 1, &r->last) : -1;
    if (r->last_result == 0) {
        r->activity = r->last.order_time ? r->last.order_time : r->last.sender_time;
    } else {
        /* When it appeared, else (it was there before) its newest envelope's
         * server time: a control frame that comes later (a rename, a join
         * request) does not lift a new one above one made after it. */
        const kc_api &api = c->api;
        for (uint32_t i = 0; i < api.home_new_count && !r->activity; i++)
            if (conv == api.home_new[i].conv) r->activity = api.home_new[i].at;
        if (!r->activity) r->activity = ms_conv_sync_mark(st, conv.b);
    }
    if ((r->avatar_result = ms_conv_group_avatar(st, conv.b, &r->avatar)) != 1) {
        crypto_wipe(&r->avatar, sizeof r->avatar);
        r->avatar_result = ms_conv_peer_avatar(st, conv.b, &r->avatar);
    }
}

/* Notes the conversations added to the store since the last read (those
 * past the count it found: the store appends them) as new now, each a
 * millisecond after the one noted before it, so that of two found by one
 * read the one added later is the newer; the first read of a store takes
 * all it holds as old. Mutex held. */
void home_note_new_locked(kestrune_client *c, ms_store *st) {
    kc_api &api = c->api;
    const uint32_t count = ms_conv_count(st);
    if (api.home_store != st) {
        api.home_store = st;
        api.home_seen = count;
        api.home_new_count = api.home_new_next = 0;
    }
    const uint64_t now = engine_wall_ms();
    for (uint32_t i = api.home_seen; i < count; i++) {
        kc_home_new &e = api.home_new[api.home_new_next];
        if (ms_conv_id_at(st, i, &e.conv) != 0) continue;
        e.at = api.home_new_last = std::max(now, api.home_new_last + 1);
        api.home_new_next = (api.home_new_next + 1) % KC_HOME_NEW_MAX;
        if (api.home_new_count < KC_HOME_NEW_MAX) api.home_new_count++;
    }
    api.home_seen = count; /* fewer after a removal: the next new ones follow it */
}

}  // namespace

size_t kestrune_client_home_rows(kestrune_client *c, kestrune_home_row *rows, uint32_t *order, size_t capacity,
                                 uint32_t *total) {
    if (total) *total = 0;
    if (!c || ((!rows || !order) && capacity)) return 0;
    size_t n = 0;
    uint32_t listed = 0;
    kc_lock_read(c);
    if (ms_store *st = c->config.store) {
        home_note_new_locked(c, st);
        /* A conversation the server removed stays in the store, out of the list. */
        const std::vector<conv_id> ids = listed_locked(st);
        listed = (uint32_t)ids.size();
        for (size_t i = 0; i < ids.size() && n < capacity; i++)
            home_row_locked(c, st, ids[i], &rows[n++]);
    }
    kc_unlock(c);
    /* The order needs nothing of the client: sorted after the hold. */
    for (size_t i = 0; i < n; i++)
        order[i] = (uint32_t)i;
    std::stable_sort(order, order + n, [rows](uint32_t a, uint32_t b) { return rows[a].activity > rows[b].activity; });
    if (total) *total = listed;
    return n;
}

int kestrune_client_find_dm_conv(kestrune_client *c, const uint8_t user_id[16], uint8_t out[16]) {
    if (!user_id || !out) return -1;
    return with_store(c, -1, [&](ms_store *st) { return ms_find_dm_by_peer(st, user_id, out); });
}

/* 1 when a pair state with a device other than our own exists. */
static int peer_pair_locked(kestrune_client *c, const conv_id &conv) {
    uint8_t devices[1][32];
    if (ms_list_ratchet_devices(c->config.store, conv.b, devices, 1) == 0) return 0;
    return !kestrune_cs_dm_only_own_devices(c->config.store, conv.b, c->status.user_id.b);
}

int kestrune_client_conv_can_send(kestrune_client *c, const uint8_t conv[16]) {
    if (!c) return 1;
    if (!conv) return 0;
    kc_lock(c);
    int r = 1;
    if (c->config.store && ms_conv_member_count(c->config.store, conv) == 2 &&
        !peer_pair_locked(c, conv_id::from(conv))) {
        uint8_t key[32];
        r = ms_conv_key(c->config.store, conv, key) == 1 ? 1 : 0;
        crypto_wipe(key, sizeof(key));
    }
    kc_unlock(c);
    return r;
}

int kestrune_client_dm_ready(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return 0;
    kc_lock(c);
    int r = c->config.store && c->status.code == KC_STATUS_SIGNED_IN ? peer_pair_locked(c, conv_id::from(conv)) : 0;
    kc_unlock(c);
    return r;
}

void kestrune_client_clear_dm_notice(kestrune_client *c) {
    if (!c) return;
    kc_lock(c);
    c->dm.dm_fetch_next_ms = 0;
    if (c->dm.dm_fetch_retries == 0) c->dm.dm_fetch_retry_ms = 0;
    kc_unlock(c);
}

int kestrune_client_conv_is_verified(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return 0;
    return with_store(c, 0, [&](ms_store *st) { return ms_conv_is_verified(st, conv); });
}

int kestrune_client_conv_set_verified(kestrune_client *c, const uint8_t conv[16], int flag) {
    if (!conv) return -1;
    return with_store_write(c, -1, [&](ms_store *st) { return ms_conv_set_verified(st, conv, flag); });
}

int kestrune_client_conv_identity_changed(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return 0;
    return with_store(c, 0, [&](ms_store *st) { return ms_conv_identity_changed(st, conv) == 1 ? 1 : 0; });
}

int kestrune_client_dm_safety_number(kestrune_client *c, const uint8_t conv[16], char *out, size_t size) {
    if (!c || !conv || !out || size < KC_SAFETY_NUMBER_MIN) return -1;
    kc_lock(c);
    int r = -1;
    user_id peer;
    key32 key;
    if (c->config.store && c->signin.keys && c->signin.keys_loaded && c->status.code == KC_STATUS_SIGNED_IN &&
        ms_conv_identity(c->config.store, conv, peer.b, key.b) == 1)
        r = safety_number_pair(c->signin.keys->identity_pub, c->status.user_id.b, key.b, peer.b, out) == 0 ? 0 : -1;
    kc_unlock(c);
    return r;
}

int kestrune_client_group_safety_number(kestrune_client *c, const uint8_t conv[16], char *out, size_t size) {
    if (!conv || !out) return -1;
    return with_store(c, -1, [&](ms_store *st) { return ms_conv_group_safety_number(st, conv, out, size); });
}

int kestrune_client_clear_conv_history(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return -1;
    return with_store_write(c, -1, [&](ms_store *st) { return ms_conv_clear_history(st, conv); });
}

int kestrune_client_conv_is_cleared(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return -1;
    return with_store(c, -1, [&](ms_store *st) { return ms_conv_is_cleared(st, conv); });
}

int kestrune_client_set_blocked(kestrune_client *c, const uint8_t conv[16], int flag) {
    if (!conv) return -1;
    return with_store_write(c, -1, [&](ms_store *st) { return ms_conv_set_blocked(st, conv, flag); });
}

int kestrune_client_is_blocked(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return 0;
    return with_store(c, 0, [&](ms_store *st) { return ms_conv_is_blocked(st, conv); });
}

/* ---- messages ---- */

uint32_t kestrune_client_message_count(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return 0;
    return with_store(c, 0u, [&](ms_store *st) { return ms_conv_msg_count(st, conv); });
}

int kestrune_client_message_at(kestrune_client *c, const uint8_t conv[16], uint32_t index, ms_msg_view *out) {
    if (!conv || !out) return -1;
    return with_store(c, -1, [&](ms_store *st) { return ms_msg_at(st, conv, index, out); });
}

namespace {

/* The index-th queued text of conv (the queue is oldest first), or NULL. */
const kestrune_client_cmd *waiting_text_locked(const kestrune_client *c, const conv_id &conv, uint32_t index,
                                               uint32_t *count) {
    uint32_t n = 0;
    const kestrune_client_cmd *found = NULL;
    for (const kestrune_client_cmd *cmd = c->queue.queue_head; cmd; cmd = cmd->next) {
        if (cmd->kind != KC_CMD_SEND_TEXT || !cmd->text || !conv.is(cmd->conv)) continue;
        if (n == index) found = cmd;
        n++;
    }
    if (count) *count = n;
    return found;
}

/* A waiting text as our own message (kestrune_client_waiting_text_at). */
void waiting_view_locked(const kestrune_client *c, const conv_id &conv, const kestrune_client_cmd *cmd,
                         ms_msg_view *out) {
    memset(out, 0, sizeof(*out));
    out->conv_id = conv;
    out->sender = c->status.user_id;
    out->msg_id = cmd->message_id;
    out->sender_time = cmd->value;
    out->type = CONTENT_TEXT;
    out->state = MS_STATE_SENT;
    /* the poster bounded the text to KC_TEXT_MAX, the view's room */
    const size_t n = strnlen(cmd->text, sizeof(out->text) - 1);
    memcpy(out->text, cmd->text, n);
    out->text_len = n;
}

/* The start of what stands for the stored message v in one line, into
 * out (KC_ROW_QUOTE_MAX + 1 bytes, NUL-terminated): its length. */
uint32_t quote_text_locked(const ms_msg_view *v, char out[KC_ROW_QUOTE_MAX + 1]) {
    const size_t length = (size_t)(v->text_len < MS_TEXT_MAX ? v->text_len : MS_TEXT_MAX);
    const char *from = v->text;
    size_t n = 0;
    media_desc desc;
    memset(&desc, 0, sizeof desc);
    switch (v->type) {
        case CONTENT_DELETE:
        case CONTENT_VOICE:
        case CONTENT_LINK:
        case CONTENT_STICKER:
            break;
        case CONTENT_REPLY:
            if (length > CONTENT_TARGET_SIZE) {
                from = v->text + CONTENT_TARGET_SIZE;
                n = length - CONTENT_TARGET_SIZE;
            }
            break;
        case CONTENT_FILE:
            if (content_decode_file((const uint8_t *)v->text, length, &desc) == 0) {
                from = desc.file_name;
                n = strnlen(desc.file_name, sizeof desc.file_name);
            }
            break;
        default:
            n = length;
            break;
    }
    if (n > KC_ROW_QUOTE_MAX) n = KC_ROW_QUOTE_MAX;
    memcpy(out, from, n);
    out[n] = 0;
    crypto_wipe(&desc, sizeof desc);
    return (uint32_t)n;
}

/* What the chat list draws beside a message already in r->msg: its
 * receipt, reactions, sender's names, whether we may change it and, for a
 * reply, its quote, as their single readers give them. quoted: room for
 * the quoted message (NULL: a reply's quote is looked up in a view of its
 * own). */
void row_extras_locked(kestrune_client *c, ms_store *st, const conv_id &conv, kestrune_chat_row *r,
                       ms_msg_view *quoted) {
    r->receipt = receipt_locked(c, conv, r->msg.sender_device, r->msg.msg_id);
    r->resending = c->pass.resending && r->msg.state == MS_STATE_UNCONFIRMED ? 1 : 0;
    r->reaction_count = (uint32_t)ms_msg_reactions(st, conv.b, r->msg.sender.b, r->msg.sender_device, r->msg.msg_id,
                                                   c->status.user_id.b, r->reactions, KC_ROW_REACTIONS_MAX);
    const user_id sender = r->msg.sender;
    r->member_name_rc = kc_member_name_locked(c, conv, sender, r->member_name, sizeof(r->member_name));
    if (!r->member_name[0]) (void)kc_user_name_locked(c, sender, &conv, r->user_name, sizeof(r->user_name));
    r->may_modify =
        c->status.role == ROLE_ADMIN || ms_conv_may_modify(st, conv.b, c->status.user_id.b, r->msg.sender.b) == 1;
    r->conv_kind = ms_conv_kind(st, conv.b);
    user_id author;
    uint64_t id = 0;
    const size_t length = (size_t)(r->msg.text_len < MS_TEXT_MAX ? r->msg.text_len : MS_TEXT_MAX);
    if (r->msg.type != CONTENT_REPLY ||
        content_decode_reply((const uint8_t *)r->msg.text, length, author.b, &id, NULL, NULL) != 0)
        return;
    r->quote_read = 1;
    if (kc_member_name_locked(c, conv, author, r->quote_member_name, sizeof(r->quote_member_name)) < 0)
        r->quote_member_name[0] = 0;
    if (!r->quote_member_name[0])
        (void)kc_user_name_locked(c, author, &conv, r->quote_user_name, sizeof(r->quote_user_name));
    ms_msg_view *own = quoted ? NULL : (ms_msg_view *)malloc(sizeof(ms_msg_view));
    ms_msg_view *v = quoted ? quoted : own;
    if (v && ms_msg_find(st, conv.b, author.b, id, v) == 0) {
        r->quote_found = 1;
        r->quote_type = v->type;
        r->quote_text_len = quote_text_locked(v, r->quote_text);
    }
    if (v) crypto_wipe(v, sizeof(*v)); /* a decrypted text */
    free(own);
}

/* The stamp of the stored message v. */
void stamp_locked(const kestrune_client *c, ms_store *st, const conv_id &conv, const ms_msg_view *v,
                  kestrune_message_stamp *s) {
    memset(s, 0, sizeof(*s));
    s->sender = v->sender;
    memcpy(s->sender_device, v->sender_device, 32);
    s->msg_id = v->msg_id;
    s->sender_time = v->sender_time;
    s->text_len = v->text_len;
    uint64_t h = 14695981039346656037ull;
    for (uint64_t k = 0; k < v->text_len; k++)
        h = (h ^ (uint8_t)v->text[k]) * 1099511628211ull;
    s->text_hash = h;
    s->type = v->type;
    s->edited = v->edited;
    ms_reaction_count one;
    s->reacted =
        ms_msg_reactions(st, conv.b, v->sender.b, v->sender_device, v->msg_id, c->status.user_id.b, &one, 1) > 0;
    crypto_wipe(&one, sizeof(one));
}

}  // namespace

uint32_t kestrune_client_waiting_text_count(kestrune_client *c, const conv_id &conv) {
    if (!c) return 0;
    uint32_t n = 0;
    kc_lock(c);
    (void)waiting_text_locked(c, conv, UINT32_MAX, &n);
    kc_unlock(c);
    return n;
}

int kestrune_client_waiting_text_at(kestrune_client *c, const conv_id &conv, uint32_t index, ms_msg_view *out) {
    if (!c || !out) return -1;
    kc_lock(c);
    const kestrune_client_cmd *cmd = waiting_text_locked(c, conv, index, NULL);
    if (cmd) waiting_view_locked(c, conv, cmd, out);
    kc_unlock(c);
    return cmd ? 0 : -1;
}

size_t kestrune_client_message_stamps(kestrune_client *c, const conv_id &conv, uint32_t first,
                                      kestrune_message_stamp *out, size_t capacity, uint32_t *total) {
    if (total) *total = 0;
    if (!c || (!out && capacity)) return 0;
    kc_lock(c);
    size_t n = 0;
    ms_store *st = c->config.store;
    ms_msg_view *v = st ? (ms_msg_view *)malloc(sizeof(ms_msg_view)) : NULL;
    if (v) {
        const uint32_t count = ms_conv_msg_count(st, conv.b);
        if (total) *total = count;
        for (uint32_t i = first; i < count && n < capacity; i++) {
            if (ms_msg_at(st, conv.b, i, v) != 0) break;
            stamp_locked(c, st, conv, v, &out[n++]);
        }
        crypto_wipe(v, sizeof(*v)); /* decrypted texts */
        free(v);
    }
    kc_unlock(c);
    return n;
}

size_t kestrune_client_messages_at(kestrune_client *c, const conv_id &conv, uint32_t first, ms_msg_view *out,
                                   size_t capacity) {
    if (!c || (!out && capacity)) return 0;
    kc_lock(c);
    size_t n = 0;
    ms_store *st = c->config.store;
    if (st) {
        const uint32_t count = ms_conv_msg_count(st, conv.b);
        for (uint32_t i = first; i < count && n < capacity; i++) {
            if (ms_msg_at(st, conv.b, i, &out[n]) != 0) break;
            n++;
        }
    }
    kc_unlock(c);
    return n;
}

size_t kestrune_client_chat_rows(kestrune_client *c, const conv_id &conv, uint32_t first, kestrune_chat_row *out,
                                 size_t capacity, uint64_t *seen_upto) {
    if (seen_upto) *seen_upto = 0;
    if (!c || (!out && capacity)) return 0;
    ms_msg_view *quoted = (ms_msg_view *)malloc(sizeof(ms_msg_view)); /* NULL: each quote finds its own room */
    kc_lock(c);
    size_t n = 0;
    ms_store *st = c->config.store;
    if (st) {
        if (seen_upto) *seen_upto = ms_conv_seen_upto(st, conv.b);
        const uint32_t count = ms_conv_msg_count(st, conv.b);
        for (uint32_t i = first; i < count && n < capacity; i++) {
            kestrune_chat_row *r = &out[n];
            memset(r, 0, sizeof(*r));
            if (ms_msg_at(st, conv.b, i, &r->msg) != 0) break;
            n++;
            row_extras_locked(c, st, conv, r, quoted);
        }
    }
    kc_unlock(c);
    free(quoted);
    return n;
}

int kestrune_client_resending(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    const int r = c->pass.resending;
    kc_unlock(c);
    return r;
}

int kestrune_client_find_message(kestrune_client *c, const uint8_t conv[16], const uint8_t sender[16], uint64_t msg_id,
                                 ms_msg_view *out) {
    if (!conv || !sender || !out) return -1;
    return with_store(c, -1, [&](ms_store *st) { return ms_msg_find(st, conv, sender, msg_id, out); });
}

int kestrune_client_can_modify_message(kestrune_client *c, const uint8_t conv[16], const uint8_t author[16]) {
    if (!c || !conv || !author) return 0;
    kc_lock(c);
    int r = c->status.role == ROLE_ADMIN ||
            (c->config.store && ms_conv_may_modify(c->config.store, conv, c->status.user_id.b, author) == 1);
    kc_unlock(c);
    return r;
}

size_t kestrune_client_get_reactions(kestrune_client *c, const uint8_t conv[16], const uint8_t sender[16],
                                     const uint8_t device[32], uint64_t msg_id, ms_reaction_count *out,
                                     size_t capacity) {
    if (!c || !conv || !sender || !out) return 0;
    static const uint8_t zero[32] = {0};
    kc_lock(c);
    size_t r = c->config.store ? ms_msg_reactions(c->config.store, conv, sender, device ? device : zero, msg_id,
                                                  c->status.user_id.b, out, capacity)
                               : 0;
    kc_unlock(c);
    return r;
}

/* ---- profile, session file, notification settings ---- */

int kestrune_client_get_profile(kestrune_client *c, char *name, size_t name_size, char *about, size_t about_size) {
    return with_store(c, -1, [&](ms_store *st) { return ms_profile(st, name, name_size, about, about_size); });
}

int kestrune_client_save_session(kestrune_client *c, int flag, const uint8_t conv[16], int32_t scroll,
                                 const char *draft) {
    if (!conv) return -1;
    return with_store_write(c, -1, [&](ms_store *st) { return ms_save_session(st, flag, conv, scroll, draft); });
}

int kestrune_client_load_session(kestrune_client *c, int *flag, uint8_t conv[16], int32_t *scroll, char *draft,
                                 size_t draft_size) {
    return with_store(c, -1, [&](ms_store *st) { return ms_load_session(st, flag, conv, scroll, draft, draft_size); });
}

int kestrune_client_conv_get_notify(kestrune_client *c, const uint8_t conv[16], int which) {
    if (!conv) return -1;
    return with_store(c, -1, [&](ms_store *st) { return ms_conv_notify_pref(st, conv, which); });
}

int kestrune_client_conv_set_notify(kestrune_client *c, const uint8_t conv[16], int which, int value) {
    if (!conv) return -1;
    return with_store_write(c, -1, [&](ms_store *st) { return ms_conv_set_notify_pref(st, conv, which, value); });
}

int kestrune_client_notify_default(kestrune_client *c, int which, int kind) {
    return with_store(c, -1, [&](ms_store *st) { return ms_kind_notify_default(st, which, kind); });
}

int kestrune_client_set_notify_default(kestrune_client *c, int which, int kind, int flag) {
    return with_store_write(c, -1, [&](ms_store *st) { return ms_set_kind_notify_default(st, which, kind, flag); });
}

int kestrune_client_conv_notify_effective(kestrune_client *c, const uint8_t conv[16], int which) {
    if (!conv) return -1;
    return with_store(c, -1, [&](ms_store *st) { return ms_conv_notify_effective(st, conv, which); });
}

int kestrune_client_conv_is_quiet(kestrune_client *c, const uint8_t conv[16]) {
    if (!c) return 1;
    if (!conv) return 0;
    kc_lock(c);
    int r = kestrune_client_conv_is_quiet_locked(c, conv_id::from(conv));
    kc_unlock(c);
    return r;
}

int kestrune_client_conv_muted(kestrune_client *c, const uint8_t conv[16]) {
    if (!conv) return 0;
    return with_store(c, 0, [&](ms_store *st) { return ms_conv_muted(st, conv); });
}

int kestrune_client_conv_set_muted(kestrune_client *c, const uint8_t conv[16], int flag) {
    if (!conv) return -1;
    return with_store_write(c, -1, [&](ms_store *st) { return ms_conv_set_muted(st, conv, flag); });
}

int kestrune_client_get_send_receipts(kestrune_client *c) {
    return with_store(c, 1, [&](ms_store *st) { return ms_send_receipts(st); });
}

int kestrune_client_set_send_receipts(kestrune_client *c, int flag) {
    return with_store_write(c, -1, [&](ms_store *st) { return ms_set_send_receipts(st, flag); });
}

int kestrune_client_get_pref_index(kestrune_client *c) {
    return with_store(c, 0, [&](ms_store *st) { return ms_pref_level(st); });
}

int kestrune_client_set_pref_index(kestrune_client *c, int level) {
    return with_store_write(c, -1, [&](ms_store *st) { return ms_set_pref_level(st, level); });
}

/* ---- channel list ---- */

int kestrune_client_request_channel_list(kestrune_client *c) {
    if (!c) return -1;
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_LIST_CHANNELS);
    if (!cmd) return -1;
    kc_lock(c);
    c->lists.channels_ready = 0;
    c->lists.channel_count = 0;
    int r = kestrune_client_command_push_locked(c, cmd);
    kc_unlock(c);
    return r;
}

int kestrune_client_channel_list_ready(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->lists.channels_ready ? 1 : 0;
    kc_unlock(c);
    return r;
}

size_t kestrune_client_get_channel_list(kestrune_client *c, kestrune_channel_entry *out, size_t cap) {
    if (!c || !out) return 0;
    kc_lock(c);
    size_t n = 0;
    if (c->lists.channels_ready) {
        n = c->lists.channel_count < KC_CHANNELS_MAX ? c->lists.channel_count : KC_CHANNELS_MAX;
        if (n > cap) n = cap;
        memcpy(out, c->lists.channels, n * sizeof(*out));
    }
    kc_unlock(c);
    return n;
}

int kestrune_client_channel_listed(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return 0;
    kc_lock(c);
    int r = 0;
    for (uint32_t i = 0; c->lists.channels_ready && i < c->lists.channel_count && i < KC_CHANNELS_MAX && !r; i++)
        r = memcmp(c->lists.channels[i].conv.b, conv, 16) == 0;
    kc_unlock(c);
    return r;
}

/* ---- vanish timer and option mask ---- */

/* Queues cmd after clearing *ready, under one lock; frees cmd when refused. */
static int post_clearing(kestrune_client *c, kestrune_client_cmd *cmd, uint32_t *ready) {
    if (!cmd) return -1;
    kc_lock(c);
    *ready = 0;
    int r = kestrune_client_command_push_locked(c, cmd);
    kc_unlock(c);
    return r;
}

static kestrune_client_cmd *timer_command(uint32_t kind, const uint8_t *conv, uint64_t value) {
    kestrune_client_cmd *cmd = kestrune_client_command_new(kind);
    if (!cmd) return NULL;
    cmd->flag = conv ? 1 : 0;
    if (conv) memcpy(cmd->conv, conv, 16);
    cmd->value = value;
    return cmd;
}

int kestrune_client_request_vanish_timer(kestrune_client *c, const uint8_t *conv) {
    if (!c) return -1;
    return post_clearing(c, timer_command(KC_CMD_REQUEST_VANISH_TIMER, conv, 0), &c->lists.vanish_ready);
}

int kestrune_client_set_vanish_timer(kestrune_client *c, const uint8_t *conv, uint32_t value) {
    if (!c) return -1;
    return post_clearing(c, timer_command(KC_CMD_SET_VANISH_TIMER, conv, value), &c->lists.vanish_ready);
}

int kestrune_client_vanish_timer_ready(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->lists.vanish_ready ? 1 : 0;
    kc_unlock(c);
    return r;
}

int kestrune_client_get_vanish_timer(kestrune_client *c, int *conv_present, uint8_t conv_out[16], uint32_t *value) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->lists.vanish_ready ? 1 : 0;
    if (r) {
        if (conv_present) *conv_present = c->lists.vanish_conv_present ? 1 : 0;
        if (conv_out && c->lists.vanish_conv_present) c->lists.vanish_conv.to(conv_out);
        if (value) *value = c->lists.vanish_value;
    }
    kc_unlock(c);
    return r;
}

int kestrune_client_request_conv_flags(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return -1;
    return post_clearing(c, timer_command(KC_CMD_REQUEST_CONV_FLAGS, conv, 0), &c->lists.conv_flags_ready);
}

int kestrune_client_set_conv_flags(kestrune_client *c, const uint8_t conv[16], uint32_t mask) {
    if (!c || !conv) return -1;
    return post_clearing(c, timer_command(KC_CMD_SET_CONV_FLAGS, conv, mask), &c->lists.conv_flags_ready);
}

int kestrune_client_conv_flags_ready(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->lists.conv_flags_ready ? 1 : 0;
    kc_unlock(c);
    return r;
}

int kestrune_client_get_conv_flags(kestrune_client *c, uint8_t conv_out[16], uint32_t *mask) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->lists.conv_flags_ready ? 1 : 0;
    if (r) {
        if (conv_out) c->lists.conv_flags_conv.to(conv_out);
        if (mask) *mask = c->lists.conv_flags_mask;
    }
    kc_unlock(c);
    return r;
}

/* ---- change counters ---- */

uint32_t kestrune_client_conv_generation(kestrune_client *c) {
    return with_store(c, 0u, [&](ms_store *st) { return ms_conv_change_count(st); });
}

uint32_t kestrune_client_message_generation(kestrune_client *c) {
    return with_store(c, 0u, [&](ms_store *st) { return ms_msg_change_count(st); });
}

uint32_t kestrune_client_read_mark_generation(kestrune_client *c) {
    return with_store(c, 0u, [&](ms_store *st) { return ms_read_mark_change_count(st); });
}

/* ---- the chat screen's frame ---- */

namespace {

void chat_header_locked(kestrune_client *c, const conv_id &conv, kestrune_chat_header *out) {
    ms_store *st = c->config.store;
    kestrune_chat_header &h = *out;
    /* Each as its single reader gives it, the answers without a store
     * included. */
    h.name_result = st ? display_name_of(c, st, conv, h.name, sizeof h.name) : -1;
    h.removed = st && ms_conv_was_removed(st, conv) == 1 ? 1 : 0;
    if (st) (void)ms_conv_title(st, conv.b, h.group_title, sizeof h.group_title);
    h.has_group_title = h.group_title[0] ? 1 : 0;
    h.member_count = st ? ms_conv_member_count(st, conv.b) : 0;
    h.kind = st ? ms_conv_kind(st, conv.b) : -1;
    h.own_role = kestrune_client_conv_own_role_locked(c, conv);
    h.revision = st ? ms_conv_revision(st, conv.b) : 0;
    h.verified = st ? ms_conv_is_verified(st, conv.b) : 0;
    h.identity_changed = st && ms_conv_identity_changed(st, conv.b) == 1 ? 1 : 0;
    h.peer_typing = kc_typing_shown_locked(c, conv);
    h.typing_name[0] = 0;
    if (h.peer_typing && c->typing.named &&
        kc_user_name_locked(c, c->typing.sender, &conv, h.typing_name, sizeof h.typing_name) < 0)
        h.typing_name[0] = 0;
    const int peer = peer_presence_index_locked(c, conv);
    h.peer_presence = peer >= 0 ? c->presence.presence_online[peer] : 0;
    h.peer_last_seen = peer >= 0 ? c->presence.presence_seen[peer] : 0;
    h.peer_profile_result =
        st ? ms_conv_peer_profile(st, conv.b, h.peer_name, sizeof h.peer_name, h.peer_about, sizeof h.peer_about) : -1;
    char about[129] = "";
    h.profile_result = st ? ms_profile(st, h.own_name, sizeof h.own_name, about, sizeof about) : -1;
    crypto_wipe(about, sizeof about);
    h.message_count = st ? ms_conv_msg_count(st, conv.b) : 0;
    h.unreadable = st ? ms_conv_unreadable(st, conv) : 0;
    (void)waiting_text_locked(c, conv, UINT32_MAX, &h.waiting_texts);
    h.send_receipts = st ? ms_send_receipts(st) : 1;
    h.avatar_result = -1;
    if (st && (h.avatar_result = ms_conv_group_avatar(st, conv.b, &h.avatar)) != 1) {
        crypto_wipe(&h.avatar, sizeof h.avatar);
        h.avatar_result = ms_conv_peer_avatar(st, conv.b, &h.avatar);
    }
}

/* The item index a range of n items starting at first starts at, of
 * items in all: the newest n for KC_CHAT_NEWEST or a first past the end. */
uint32_t range_start(uint32_t first, uint64_t n, uint32_t items) {
    if (first != KC_CHAT_NEWEST && first <= items) return first;
    return n >= items ? 0 : (uint32_t)(items - n);
}

/* The frame's rows from io->rows_first (scratch: room for a quoted
 * message, may be NULL); mutex held. */
void frame_rows_locked(kestrune_client *c, const conv_id &conv, kestrune_chat_frame *io, ms_msg_view *scratch) {
    ms_store *st = c->config.store;
    const uint32_t stored = io->head.message_count, items = stored + io->head.waiting_texts;
    io->rows_at = range_start(io->rows_first, io->rows_capacity, items);
    if (!io->rows || !st) return;
    for (uint32_t i = io->rows_at; i < items && io->rows_read < io->rows_capacity; i++) {
        kestrune_chat_row *r = &io->rows[io->rows_read];
        memset(r, 0, sizeof(*r));
        if (i < stored) {
            if (ms_msg_at(st, conv.b, i, &r->msg) != 0) break;
        } else {
            const kestrune_client_cmd *cmd = waiting_text_locked(c, conv, i - stored, NULL);
            if (!cmd) break;
            waiting_view_locked(c, conv, cmd, &r->msg);
        }
        io->rows_read++;
        row_extras_locked(c, st, conv, r, scratch);
    }
}

/* The window's stamps, when what the caller holds is not theirs (v: room
 * for one message, NULL: none are read); mutex held. */
void frame_stamps_locked(kestrune_client *c, const conv_id &conv, kestrune_chat_frame *io, ms_msg_view *v) {
    ms_store *st = c->config.store;
    const uint32_t stored = io->head.message_count, items = stored + io->head.waiting_texts;
    io->stamps_at = range_start(io->window_first, io->window_size, items);
    io->stamps_needed = io->stamps_at < stored ? stored - io->stamps_at : 0;
    if (io->stamps_held && io->held_first == io->stamps_at && io->held_count == stored &&
        io->held_revision == io->head.revision)
        return;
    if (!io->stamps || !st || !v) return;
    io->stamps_read = 1;
    for (uint32_t i = io->stamps_at; i < stored && io->stamps_count < io->stamps_capacity; i++) {
        if (ms_msg_at(st, conv.b, i, v) != 0) break;
        stamp_locked(c, st, conv, v, &io->stamps[io->stamps_count++]);
    }
    crypto_wipe(v, sizeof(*v)); /* decrypted texts */
}

void frame_answers_clear(kestrune_chat_frame *io) {
    memset(&io->head, 0, sizeof io->head);
    io->rows_at = 0;
    io->rows_read = 0;
    io->seen_upto = 0;
    io->stamps_at = 0;
    io->stamps_read = 0;
    io->stamps_count = 0;
    io->stamps_needed = 0;
}

}  // namespace

int kestrune_client_chat_header(kestrune_client *c, const conv_id &conv, kestrune_chat_header *out) {
    if (out) memset(out, 0, sizeof *out);
    if (!c || !out) return -1;
    kc_lock(c);
    chat_header_locked(c, conv, out);
    kc_unlock(c);
    return 0;
}

int kestrune_client_chat_frame(kestrune_client *c, const conv_id &conv, kestrune_chat_frame *io) {
    if (!io) return -1;
    if (!c) {
        frame_answers_clear(io);
        return -1;
    }
    /* one message's room for the quotes and the stamps, taken before the
     * lock */
    ms_msg_view *scratch = (ms_msg_view *)malloc(sizeof(ms_msg_view));
    if (io->may_skip) {
        if (!kc_lock_within(c, KC_FRAME_LOCK_BUDGET_NS)) {
            free(scratch);
            return KC_FRAME_BUSY;
        }
    } else {
        kc_lock(c);
    }
    frame_answers_clear(io);
    chat_header_locked(c, conv, &io->head);
    if (c->config.store) io->seen_upto = ms_conv_seen_upto(c->config.store, conv.b);
    frame_rows_locked(c, conv, io, scratch);
    frame_stamps_locked(c, conv, io, scratch);
    kc_unlock(c);
    free(scratch);
    return 0;
}
