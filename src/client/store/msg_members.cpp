/*
 * Keeps the member table of each conversation: identities, keys, roles, devices, marks and display
 * names. The list arrives whole through ms_conv_set_members; devices, marks and names come through
 * setters of their own, which need the member to be in the list already. Setters look up the
 * conversation, change its record and end in ms_conv_changed, and all but the name setter skip
 * that when nothing differs. Readers copy values out, so their callers hold no pointers into the
 * table. ms_user_known_name alone looks across conversations, to find some name for a user.
 */
#include "msg_members.h"
#include "store_internal.h"

#include <string.h>

#include "crypto_core.h"
#include "msg_conv.h"
#include "q_utf8.h"
#include "safety_number.h"
#include "store_files.h"

namespace {

// The result points into c->members and describes this user only until the list is next replaced,
// since ms_conv_set_members rewrites the slots in place.
const ms_member *find_member(const ms_conv *c, const user_id &who) {
    for (uint32_t i = 0; i < c->member_count; i++)
        if (c->members[i].user_id == who) return &c->members[i];
    return NULL;
}

ms_member *find_member(ms_conv *c, const user_id &who) {
    return const_cast<ms_member *>(find_member(static_cast<const ms_conv *>(c), who));
}

/* Copies a text cut to max bytes on a character boundary; NULL empties. */
void copy_text(char *out, size_t max, const char *text) {
    // out needs max + 1 bytes. strnlen looks one byte past max, so an overlong text is seen as
    // such without reading all of it. With max 4, "abcé" measures 5 bytes; cutting at 4 would
    // split the é, so 3 bytes are copied.
    size_t n = text ? q_utf8_cut(text, strnlen(text, max + 1), max) : 0;
    if (n) memcpy(out, text, n);
    out[n] = 0;
}

// Compares only what the list brings. Names, devices and marks are set elsewhere and do not make
// an entry differ.
bool same_entry(const ms_member *m, const uint8_t *uid, const uint8_t *ik, const uint8_t *bk, uint8_t role) {
    return m->user_id.is(uid) && memcmp(m->identity_key, ik, 32) == 0 && memcmp(m->box_key, bk, 32) == 0 &&
           m->role == role;
}

}  // namespace

// The arrays are flat and parallel: entry i has its id at 16 * i, its keys at 32 * i and its role
// at i. Entries past MS_MAX_MEMBERS are ignored.
int ms_conv_set_members(ms_store *s, const uint8_t conv_id[16], const uint8_t *user_ids, const uint8_t *identity_keys,
                        const uint8_t *box_keys, const uint8_t *roles, size_t n) {
    if (!s || !conv_id) return -1;
    if (n && (!user_ids || !identity_keys || !box_keys || !roles)) return -1;
    ms_conv *c = ms_conv_find(s, conv_id::from(conv_id));
    if (!c) return -1;
    if (n > MS_MAX_MEMBERS) n = MS_MAX_MEMBERS;

    // Comes before the comparison below, so the identities are passed on even when the list turns
    // out unchanged.
    for (size_t i = 0; i < n; i++)
        ms_ident_remember(s, user_ids + 16 * i, identity_keys + 32 * i);

    // Entries are compared slot by slot, so the same members in another order count as a change.
    if (n == c->member_count) {
        if (n == 0) return 0;
        bool same = true;
        for (size_t i = 0; i < n && same; i++)
            same = same_entry(&c->members[i], user_ids + 16 * i, identity_keys + 32 * i, box_keys + 32 * i, roles[i]);
        if (same) return 0;
    }

    // Done before any slot is touched, so a failure leaves the old list whole.
    if (ms_members_room(c, n) != 0) return -1;
    /* Display names come from profiles, not from the server: keep them. */
    struct kept {
        ::user_id user_id;
        char name[MS_DISPLAY_NAME_MAX + 1];
    } old[MS_MAX_MEMBERS];
    // The slots are overwritten in place, so ids and names are saved first. Otherwise a member
    // moving from slot 0 to slot 3 would find its name already cleared.
    uint32_t old_count = c->member_count;
    for (uint32_t i = 0; i < old_count; i++) {
        old[i].user_id = c->members[i].user_id;
        memcpy(old[i].name, c->members[i].name, sizeof(old[i].name));
    }

    for (size_t i = 0; i < n; i++) {
        ms_member *m = &c->members[i];
        // Devices, the muted mark and the refused mark start again at zero, even for a member who
        // stays. Only the name is carried over below; a member who was not in the old list keeps
        // an empty one.
        memset(m, 0, sizeof(*m));
        m->user_id = user_id::from(user_ids + ID_LEN * i);
        memcpy(m->identity_key, identity_keys + 32 * i, 32);
        memcpy(m->box_key, box_keys + 32 * i, 32);
        m->role = roles[i];
        for (uint32_t k = 0; k < old_count; k++)
            if (old[k].user_id == m->user_id) {
                memcpy(m->name, old[k].name, sizeof(m->name));
                break;
            }
    }
    /* Slots past the new count hold nothing of the old members. */
    for (size_t i = n; i < old_count; i++)
        memset(&c->members[i], 0, sizeof(ms_member));
    c->member_count = (uint8_t)n;
    ::user_id was[MS_MAX_MEMBERS];
    for (uint32_t i = 0; i < old_count; i++)
        was[i] = old[i].user_id;
    // Called once the new list and count are in place, with the former ids passed beside them.
    ms_conv_seen_members_changed(s, c, was, old_count);
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

// Replaces the member's whole device set with those of the given devices whose signature holds.
int ms_conv_member_set_devices(ms_store *s, const uint8_t conv_id[16], const uint8_t user_id[16],
                               const uint8_t *x25519_keys, const uint8_t *signing_keys, const uint8_t *signatures,
                               size_t n) {
    if (!s || !conv_id || !user_id) return -1;
    if (n && (!x25519_keys || !signing_keys || !signatures)) return -1;
    ms_conv *c = ms_conv_find(s, conv_id::from(conv_id));
    if (!c) return -1;
    ms_member *m = find_member(c, ::user_id::from(user_id));
    if (!m) return -1;
    if (n > MS_MAX_DEVICES) n = MS_MAX_DEVICES;

    // One row is a device: 32 bytes of X25519 key, then 32 of signing key. ms_conv_member_devices
    // splits it the same way.
    uint8_t accepted[MS_MAX_DEVICES][64];
    size_t count = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t *x = x25519_keys + 32 * i, *sk = signing_keys + 32 * i;
        // Checked against the identity key stored for the member, so the member list must be set
        // first. A device that fails is skipped without an error and the rest close up: of three
        // with a bad second one, rows 0 and 1 are filled and count is 2.
        if (device_keys_verify(m->identity_key, x, sk, signatures + 64 * i) != 0) continue;
        memcpy(accepted[count], x, 32);
        memcpy(accepted[count] + 32, sk, 32);
        count++;
    }
    if (count == m->device_count && (count == 0 || memcmp(m->devices, accepted, 64 * count) == 0)) return 0;
    // Clears the rows past the new count as well, so no key of a dropped device stays in the
    // record.
    memset(m->devices, 0, sizeof(m->devices));
    if (count) memcpy(m->devices, accepted, 64 * count);
    m->device_count = (uint8_t)count;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

namespace {

/* Each member's mark (a 0/1 byte of its record) takes the flag of the
 * first entry with its user id, absent: 0. */
int set_member_marks(ms_store *s, const conv_id &conv, const uint8_t *user_ids, const uint8_t *flags, size_t n,
                     uint8_t ms_member::*mark) {
    if (!s || (n && (!user_ids || !flags))) return -1;
    ms_conv *c = ms_conv_find(s, conv);
    if (!c) return -1;
    bool changed = false;
    for (uint32_t i = 0; i < c->member_count; i++) {
        ms_member *m = &c->members[i];
        // A member not named in the input loses the mark, so n = 0 clears it for everyone.
        uint8_t value = 0;
        for (size_t k = 0; k < n; k++)
            if (m->user_id.is(user_ids + ID_LEN * k)) {
                // Any nonzero flag is stored as 1, which keeps the comparison with the stored byte
                // exact.
                value = flags[k] ? 1 : 0;
                break;
            }
        // mark selects the field, so muted and identity_refused share this walk.
        if (m->*mark != value) {
            m->*mark = value;
            changed = true;
        }
    }
    return changed ? ms_conv_changed(s, c, MS_CHANGE_NOW) : 0;
}

}  // namespace

int ms_conv_set_members_muted(ms_store *s, const uint8_t conv_id[16], const uint8_t *user_ids, const uint8_t *flags,
                              size_t n) {
    // Checked here because conv_id::from reads the bytes before set_member_marks could refuse
    // them.
    if (!conv_id) return -1;
    return set_member_marks(s, ::conv_id::from(conv_id), user_ids, flags, n, &ms_member::muted);
}

int ms_conv_set_identities_refused(ms_store *s, const conv_id &conv, const uint8_t *user_ids, const uint8_t *flags,
                                   size_t n) {
    return set_member_marks(s, conv, user_ids, flags, n, &ms_member::identity_refused);
}

int ms_conv_member_identity_refused(const ms_store *s, const conv_id &conv, const user_id &user) {
    const ms_conv *c = ms_conv_lookup(s, conv);
    const ms_member *m = c ? find_member(c, user) : NULL;
    return m && m->identity_refused ? 1 : 0;
}

int ms_conv_member_muted(const ms_store *s, const uint8_t conv_id[16], uint32_t index) {
    const ms_conv *c = ms_conv_lookup_bytes(s, conv_id);
    return c && index < c->member_count && c->members[index].muted ? 1 : 0;
}

// Returns how many devices were copied, at most capacity, not how many the member has. Either
// output may be NULL to leave out that half of the keys.
size_t ms_conv_member_devices(const ms_store *s, const uint8_t conv_id[16], const uint8_t user_id[16],
                              uint8_t *x25519_out, uint8_t *signing_out, size_t capacity) {
    if (!user_id) return 0;
    const ms_conv *c = ms_conv_lookup_bytes(s, conv_id);
    const ms_member *m = c ? find_member(c, ::user_id::from(user_id)) : NULL;
    if (!m) return 0;
    size_t n = m->device_count < capacity ? m->device_count : capacity;
    for (size_t i = 0; i < n; i++) {
        if (x25519_out) memcpy(x25519_out + 32 * i, m->devices[i], 32);
        if (signing_out) memcpy(signing_out + 32 * i, m->devices[i] + 32, 32);
    }
    return n;
}

uint32_t ms_conv_member_count(const ms_store *s, const uint8_t conv_id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, conv_id);
    return c ? c->member_count : 0;
}

// Indexes run from 0 to the member count less one and may name someone else after the list is
// replaced. On -1 no output is written.
int ms_conv_member_at(const ms_store *s, const uint8_t conv_id[16], uint32_t index, uint8_t user_id_out[16],
                      uint8_t identity_out[32], uint8_t box_out[32], uint8_t *role_out) {
    const ms_conv *c = ms_conv_lookup_bytes(s, conv_id);
    if (!c || index >= c->member_count) return -1;
    const ms_member *m = &c->members[index];
    if (user_id_out) m->user_id.to(user_id_out);
    if (identity_out) memcpy(identity_out, m->identity_key, 32);
    if (box_out) memcpy(box_out, m->box_key, 32);
    if (role_out) *role_out = m->role;
    return 0;
}

int ms_conv_may_modify(const ms_store *s, const uint8_t conv_id[16], const uint8_t acting[16],
                       const uint8_t author[16]) {
    if (!acting || !author) return 0;
    // Authors may always change their own, so this comes before the conversation is looked up and
    // needs no membership. Anyone else needs a moderating role in the stored member list.
    if (memcmp(acting, author, 16) == 0) return 1;
    const ms_conv *c = ms_conv_lookup_bytes(s, conv_id);
    const ms_member *m = c ? find_member(c, user_id::from(acting)) : NULL;
    return m && role_moderates(m->role) ? 1 : 0;
}

int ms_conv_group_safety_number(const ms_store *s, const uint8_t conv_id[16], char *out, size_t size) {
    // safety_number_group is not told the size of out, so the room is checked here.
    if (!out || size < SAFETY_NUMBER_SIZE) return -1;
    const ms_conv *c = ms_conv_lookup_bytes(s, conv_id);
    if (!c || c->member_count == 0) return -1;
    safety_member list[MS_MAX_MEMBERS];
    // The list borrows pointers into the member records, which is enough as it is used only for
    // the call below.
    for (uint32_t i = 0; i < c->member_count; i++) {
        list[i].identity_key = c->members[i].identity_key;
        list[i].user_id = c->members[i].user_id.b;
    }
    return safety_number_group(list, c->member_count, out) == 0 ? 0 : -1;
}

int ms_conv_member_set_name(ms_store *s, const uint8_t conv_id[16], const uint8_t user_id[16], const char *name) {
    if (!s || !conv_id || !user_id) return -1;
    ms_conv *c = ms_conv_find(s, conv_id::from(conv_id));
    if (!c) return -1;
    ms_member *m = find_member(c, ::user_id::from(user_id));
    // A user who is not in the list is no error, but nothing is stored for them.
    if (!m) return 0;
    copy_text(m->name, MS_DISPLAY_NAME_MAX, name);
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_member_name(const ms_store *s, const uint8_t conv_id[16], const uint8_t user_id[16], char *out,
                        size_t size) {
    if (!s || !conv_id || !user_id || !out || size == 0) return -1;
    // Emptied before the look-ups, so a caller who gets -1 for an unknown member still holds a
    // valid empty string.
    out[0] = 0;
    const ms_conv *c = ms_conv_lookup(s, conv_id::from(conv_id));
    const ms_member *m = c ? find_member(c, ::user_id::from(user_id)) : NULL;
    if (!m) return -1;
    copy_text(out, size - 1, m->name);
    // 0 tells a member without a name from an unknown one, which gives -1.
    return m->name[0] ? 1 : 0;
}

// Tries four sources in turn: the member name in conv, the peer profile of a direct conversation,
// a member name in any conversation, and last the name looked up to start a direct one. Returns 1
// with a name, 0 when none is known and -1 for bad arguments.
int ms_user_known_name(const ms_store *s, const conv_id *conv, const user_id &user, char *out, size_t size) {
    if (!s || !out || size == 0) return -1;
    out[0] = 0;
    const ms_conv *here = conv ? ms_conv_lookup(s, *conv) : NULL;
    const ms_member *m = here ? find_member(here, user) : NULL;
    const char *pick = m && m->name[0] ? m->name : NULL;
    /* The direct conversations with the user: their peer profile, and the
     * name looked up to start one. */
    const char *profile = NULL, *looked_up = NULL;
    // Stops at the first profile name. The first looked-up name is only remembered on the way,
    // because a member name from a group still goes before it.
    for (uint32_t i = 0; i < s->conv_count && !pick && !profile; i++) {
        const ms_conv *c = &s->convs[i];
        if (!c->has_peer_identity || c->peer_user_id != user || ms_conv_record_kind(c) != 0) continue;
        if (c->has_peer_profile && c->peer_name[0]) profile = c->peer_name;
        if (!looked_up && c->name[0]) looked_up = c->name;
    }
    if (!pick) pick = profile;
    for (uint32_t i = 0; i < s->conv_count && !pick; i++) {
        const ms_member *o = find_member(&s->convs[i], user);
        if (o && o->name[0]) pick = o->name;
    }
    if (!pick) pick = looked_up;
    if (!pick) return 0;
    // pick points into the store's own records, so the text is copied out, cut to leave room for
    // the terminator.
    copy_text(out, size - 1, pick);
    return 1;
}
