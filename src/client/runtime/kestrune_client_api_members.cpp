/* Member sets: snapshots of a conversation's members for key distribution,
 * and the changes that bring its members in line with a set of roles. */
#include <string.h>

#include "crypto_core.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_jobs.h"
#include "msg_admits.h"
#include "msg_conv.h"
#include "msg_members.h"

static int idset_has(const kc_idset *set, const user_id &id) {
    for (uint32_t i = 0; i < set->count; i++)
        if (id.is(set->ids[i])) return 1;
    return 0;
}

void idset_add(kc_idset *set, const uint8_t id[16], int *overflow) {
    if (!set || !id || idset_has(set, user_id::from(id))) return;
    if (set->count >= KC_IDSET_MAX) {
        if (overflow) *overflow = 1;
        return;
    }
    memcpy(set->ids[set->count++], id, 16);
}

void idset_diff(const kc_idset *a, const kc_idset *b, const kc_idset *keep, kc_member_changes *out) {
    if (!a || !b || !keep || !out) return;
    memset(out, 0, sizeof(*out));
    for (uint32_t i = 0; i < a->count; i++)
        if (!idset_has(b, user_id::from(a->ids[i]))) idset_add(&out->add, a->ids[i], &out->overflow);
    for (uint32_t i = 0; i < b->count; i++) {
        const user_id id = user_id::from(b->ids[i]);
        if (!idset_has(a, id) && !idset_has(keep, id)) idset_add(&out->remove, b->ids[i], NULL);
    }
}

void member_changes(uint32_t mask, const kc_role_entry *accounts, size_t account_count, const kc_role_entry *members,
                    size_t member_count, const uint8_t own_id[16], kc_member_changes *out) {
    if (!out) return;
    memset(out, 0, sizeof(*out));
    if ((account_count && !accounts) || (member_count && !members) || !own_id) return;
    kc_idset wanted, current, keep;
    int overflow = 0;
    wanted.count = current.count = keep.count = 0;
    for (size_t i = 0; i < account_count; i++)
        if (mask & (1u << (accounts[i].role % 32))) idset_add(&wanted, accounts[i].user.b, &overflow);
    for (size_t i = 0; i < member_count; i++) {
        idset_add(&current, members[i].user.b, &overflow);
        if (members[i].role == ROLE_ADMIN) {
            idset_add(&wanted, members[i].user.b, &overflow);
            idset_add(&keep, members[i].user.b, &overflow);
        }
    }
    idset_add(&keep, own_id, &overflow);
    idset_diff(&wanted, &current, &keep, out);
    out->overflow = out->overflow || overflow;
}

int kestrune_client_member_devices(kestrune_client *c, const uint8_t conv[16], uint32_t mask,
                                   const kc_role_entry *accounts, size_t account_count, kc_member_changes *out) {
    if (!c || !conv || !out || (account_count && !accounts)) return -1;
    kc_lock(c);
    int r = kc_member_devices_locked(c, conv_id::from(conv), mask, accounts, account_count, out);
    kc_unlock(c);
    return r;
}

int kc_member_devices_locked(kestrune_client *c, const conv_id &conv, uint32_t mask, const kc_role_entry *accounts,
                             size_t account_count, kc_member_changes *out) {
    kc_assert_locked(c);
    kc_role_entry members[KC_IDSET_MAX];
    int r = -1;
    uint32_t n =
        c->config.store && c->status.code == KC_STATUS_SIGNED_IN ? ms_conv_member_count(c->config.store, conv.b) : 0;
    if (n >= 1 && n <= KC_IDSET_MAX) {
        r = 0;
        for (uint32_t i = 0; i < n && r == 0; i++)
            r = ms_conv_member_at(c->config.store, conv.b, i, members[i].user.b, NULL, NULL, &members[i].role);
        if (r == 0) member_changes(mask, accounts, account_count, members, n, c->status.user_id.b, out);
    }
    return r == 0 ? 0 : -1;
}

size_t kestrune_client_list_members_locked(kestrune_client *c, const conv_id &conv, const user_id *excluded,
                                           kestrune_member_entry *out, size_t capacity) {
    kc_assert_locked(c);
    if (!c->config.store || !out) return 0;
    uint32_t n = ms_conv_member_count(c->config.store, conv.b);
    size_t count = 0;
    for (uint32_t i = 0; i < n && count < capacity; i++) {
        kestrune_member_entry *e = &out[count];
        memset(e, 0, sizeof(*e));
        uint8_t identity[32];
        if (ms_conv_member_at(c->config.store, conv.b, i, e->user_id.b, identity, e->key, NULL) != 0) continue;
        if (e->user_id == c->status.user_id || (excluded && excluded->is(e->user_id.b))) continue;
        /* Not the second key the server lists (nothing vouches for it, and
         * zeros cannot be sealed to: the whole key frame would fail in the
         * worker after the poster said queued): the identity key stands
         * in; the member's devices open their own boxes. */
        memcpy(e->key, identity, 32);
        uint8_t x[CS_USER_DEVICES][32], ed[CS_USER_DEVICES][32];
        size_t d = ms_conv_member_devices(c->config.store, conv.b, e->user_id.b, x[0], ed[0], CS_USER_DEVICES);
        e->device_count = d;
        for (size_t k = 0; k < d; k++) {
            memcpy(e->devices[k][0], x[k], 32);
            memcpy(e->devices[k][1], ed[k], 32);
        }
        count++;
    }
    if (count < capacity) memset(&out[count], 0, sizeof(*out)); /* the scratch entry of a skipped member */
    return count;
}

size_t kestrune_client_list_members(kestrune_client *c, const uint8_t conv[16], const uint8_t excluded[16],
                                    kestrune_member_entry *out, size_t capacity) {
    if (!c || !conv || !out) return 0;
    kc_lock(c);
    const user_id skip = excluded ? user_id::from(excluded) : user_id{};
    size_t r = kestrune_client_list_members_locked(c, conv_id::from(conv), excluded ? &skip : NULL, out, capacity);
    kc_unlock(c);
    return r;
}

/* ---- who takes over ---- */

int kc_conv_successor_locked(kestrune_client *c, const conv_id &conv, user_id *out) {
    kc_assert_locked(c);
    ms_store *st = c->config.store;
    if (!st || c->status.code != KC_STATUS_SIGNED_IN) return -1;
    /* the two of a direct chat are both its admins by how it was made */
    if (ms_conv_kind(st, conv.b) == CONV_DIRECT) return 0;
    const uint32_t n = ms_conv_member_count(st, conv.b);
    bool own_admin = false;
    uint32_t other_admins = 0;
    int moderator = -1, member = -1;
    user_id ids[KC_IDSET_MAX];
    for (uint32_t i = 0; i < n && i < KC_IDSET_MAX; i++) {
        uint8_t role = 0;
        if (ms_conv_member_at(st, conv.b, i, ids[i].b, NULL, NULL, &role) != 0) continue;
        if (ids[i] == c->status.user_id) {
            own_admin = role == ROLE_ADMIN;
            continue;
        }
        other_admins += role == ROLE_ADMIN;
        /* one on the way out cannot take over */
        if (ms_admit_removal_pending(st, conv, ids[i]) == 1) continue;
        if (role == ROLE_MODERATOR && moderator < 0) moderator = (int)i;
        if (role == ROLE_MEMBER && member < 0) member = (int)i;
    }
    const int heir = moderator >= 0 ? moderator : member;
    if (!own_admin || other_admins > 0 || heir < 0) return 0;
    if (out) *out = ids[heir];
    return 1;
}

int kestrune_client_conv_successor(kestrune_client *c, const conv_id &conv, user_id *out) {
    if (!c) return -1;
    kc_lock(c);
    const int r = kc_conv_successor_locked(c, conv, out);
    kc_unlock(c);
    return r;
}

/* ---- the member list the server holds ---- */

int kestrune_client_request_members(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return -1;
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_REQUEST_MEMBERS);
    if (!cmd) return -1;
    memcpy(cmd->conv, conv, 16);
    kc_lock(c);
    kc_api *a = &c->api;
    crypto_wipe(a->members, sizeof(a->members));
    memset(a->member_reset, 0, sizeof(a->member_reset));
    a->member_count = 0;
    a->members_ready = 0;
    int r = kestrune_client_command_push_locked(c, cmd);
    /* A refused post awaits nothing: no answer can come for it. */
    a->members_waiting = r == 0 ? 1 : 0;
    a->members_conv = conv_id::from(conv);
    kc_unlock(c);
    return r;
}

int kestrune_client_member_list_ready(kestrune_client *c) {
    return kc_read(c, 0, [&] { return c->api.members_ready ? 1 : 0; });
}

size_t kestrune_client_get_member_list(kestrune_client *c, kestrune_member_entry *out, size_t capacity) {
    if (!out) return 0;
    return kc_read(c, (size_t)0, [&] {
        if (!c->api.members_ready) return (size_t)0;
        size_t n = c->api.member_count < capacity ? c->api.member_count : capacity;
        memcpy(out, c->api.members, n * sizeof(*out));
        return n;
    });
}

int kestrune_client_member_was_reset(kestrune_client *c, const uint8_t user_id[16]) {
    if (!user_id) return 0;
    return kc_read(c, 0, [&] {
        for (uint32_t i = 0; c->api.members_ready && i < c->api.member_count; i++)
            if (memcmp(c->api.members[i].user_id.b, user_id, 16) == 0 && c->api.member_reset[i]) return 1;
        return 0;
    });
}

void kc_api_members_answer_locked(kestrune_client *c, const conv_id *named, const kestrune_member_entry *members,
                                  const uint8_t *reset, size_t count) {
    kc_assert_locked(c);
    kc_api *a = &c->api;
    if (!a->members_waiting) return;
    /* A request still queued has not gone out: this list answers an
     * earlier one. */
    for (const kestrune_client_cmd *q = c->queue.queue_head; q; q = q->next)
        if (q->kind == KC_CMD_REQUEST_MEMBERS) return;
    if (named && !(*named == a->members_conv)) return;
    size_t n = count < KC_MEMBER_LIST_MAX ? count : KC_MEMBER_LIST_MAX;
    if (!members || !reset) n = 0;
    if (n) memcpy(a->members, members, n * sizeof(*members));
    for (size_t i = 0; i < n; i++)
        a->member_reset[i] = reset[i] ? 1 : 0;
    a->member_count = (uint32_t)n;
    a->members_ready = 1;
    a->members_waiting = 0;
}

/* ---- membership by role ---- */

int kestrune_client_sync_role_members(kestrune_client *c, const uint8_t conv[16], uint32_t mask,
                                      const kc_role_entry *accounts, size_t account_count, size_t *to_add) {
    if (to_add) *to_add = 0;
    if (mask == 0) return 0;
    kc_member_changes changes;
    if (kestrune_client_member_devices(c, conv, mask, accounts, account_count, &changes) != 0) return -1;
    if (to_add) *to_add = changes.add.count;
    if (changes.remove.count == 0) return 0;
    /* One removal a call: each removal is a new key, and the next call
     * works from the members that key went to. */
    return kestrune_client_rekey_without(c, conv, changes.remove.ids[0]) == 0 ? 1 : -1;
}

int kestrune_client_preview_role_members(kestrune_client *c, const uint8_t conv[16], uint32_t mask,
                                         const kc_role_entry *accounts, size_t account_count, uint8_t (*ids)[16],
                                         size_t capacity) {
    if (mask == 0) return 0;
    if (capacity && !ids) return -1;
    kc_member_changes changes;
    if (kestrune_client_member_devices(c, conv, mask, accounts, account_count, &changes) != 0) return -1;
    size_t n = changes.add.count < capacity ? changes.add.count : capacity;
    if (n) memcpy(ids, changes.add.ids, n * 16);
    return (int)n;
}
