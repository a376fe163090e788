/*
 * Keeps, inside each conversation record, the users admitted to its key, those who dropped out,
 * the digests of recent key boxes and a new key of ours that waits for an answer. Changes work on
 * c->admits in memory and then go through ms_conv_changed; questions read the record through
 * ms_conv_lookup. Additions and member lists take effect once ms_admit_from_members or
 * ms_admit_set has made the record known. The tag admit stores for a returning user is what
 * ms_admit_keys later matches against the conversation's keys to decide how far back that user may
 * read.
 */
#include "msg_admits.h"
#include "store_internal.h"

#include <string.h>

#include "crypto_core.h"
#include "msg_conv.h"

namespace {

// The index found here is good for ids and since alike: the two arrays run in parallel and have to
// be changed together.
int admitted_at(const ms_admits *a, const user_id &user) {
    for (uint32_t i = 0; i < a->count; i++)
        if (a->ids[i] == user) return (int)i;
    return -1;
}

int gone_at(const ms_admits *a, const user_id &user) {
    for (uint32_t i = 0; i < a->gone_count; i++)
        if (a->gone[i] == user) return (int)i;
    return -1;
}

/* The i-th of a packed list of user ids (the form the callers give). */
user_id id_at(const uint8_t *ids, size_t i) { return user_id::from(ids + ID_LEN * i); }

bool listed(const uint8_t *ids, size_t n, const user_id &user) {
    for (size_t i = 0; i < n; i++)
        if (user.is(ids + ID_LEN * i)) return true;
    return false;
}

// pending_out counts only while pending is set, so a list without a waiting key blocks nobody.
bool waits_removal(const ms_admits *a, const user_id &user) {
    for (uint32_t i = 0; a->pending && i < a->pending_out_count; i++)
        if (a->pending_out[i] == user) return true;
    return false;
}

/* Appends item to a list of cap items held oldest first (the oldest goes
 * when full); nothing when it is there. Items are plain bytes: ids, or the
 * digests of key boxes. */
template <typename T>
void keep_recent(T *list, uint8_t *count, size_t cap, const T &item) {
    // An item met again keeps its old place and does not become the newest, so items leave in the
    // order they first came.
    for (uint32_t i = 0; i < *count; i++)
        if (memcmp(&list[i], &item, sizeof(T)) == 0) return;
    if (*count == cap) {
        // With cap 8 and a full list, items 1 to 7 move to 0 to 6, the count falls to 7 and the
        // new item lands at index 7.
        memmove(&list[0], &list[1], (cap - 1) * sizeof(T));
        (*count)--;
    }
    memcpy(&list[(*count)++], &item, sizeof(T));
}

// at must be a valid index into gone. The order of the rest is kept, because keep_recent drops
// from the front as the oldest.
void drop_gone(ms_admits *a, int at) {
    memmove(&a->gone[at], &a->gone[at + 1], (size_t)(a->gone_count - at - 1) * sizeof(user_id));
    a->gone_count--;
    a->gone[a->gone_count] = user_id{};
}

/* Admits user into the record (no write): false when the list is full. */
bool admit(const ms_conv *c, ms_admits *a, const user_id &user) {
    if (admitted_at(a, user) >= 0) return true;
    if (a->count >= MS_MAX_MEMBERS) return false;
    uint8_t *since = a->since[a->count];
    // A zero tag means every key to ms_admit_keys, so the slot must not keep a tag of an earlier
    // user.
    memset(since, 0, MS_KEY_TAG_SIZE);
    const int gone = gone_at(a, user);
    if (gone >= 0) {
        /* back after a time out: from the key the group holds now on */
        if (c->has_key && ms_key_tag(c->key, since) != 0) return false;
        drop_gone(a, gone);
    }
    // The count moves last, once the tag of the slot is complete.
    a->ids[a->count++] = user;
    return true;
}

/* The admissions become the n users id(0) .. id(n - 1), as far as room goes. */
template <typename Id>
void set_from(ms_admits *a, size_t n, Id id) {
    // Clears what ms_admits declares before box_count; what is declared from there on, the box
    // digests among it, outlives the reset. Moving a field across that border changes what a reset
    // forgets.
    memset(a, 0, offsetof(ms_admits, box_count));
    a->known = 1;
    for (size_t i = 0; i < n && a->count < MS_MAX_MEMBERS; i++) {
        const user_id user = id(i);
        // A user named twice in the list takes one slot.
        if (admitted_at(a, user) < 0) a->ids[a->count++] = user;
    }
}

}  // namespace

int ms_key_tag(const uint8_t key[32], uint8_t out[MS_KEY_TAG_SIZE]) {
    if (!key || !out) return -1;
    uint8_t full[64];
    const int rc = crypto_blake2b512(key, 32, full);
    // out is written before the result is known, so its content counts only when 0 is returned.
    // The full digest is wiped because it derives from the key.
    memcpy(out, full, MS_KEY_TAG_SIZE);
    crypto_wipe(full, sizeof(full));
    return rc == 0 ? 0 : -1;
}

int ms_admit_from_members(ms_store *s, const conv_id &conv) {
    ms_conv *c = ms_conv_find(s, conv);
    if (!c) return -1;
    // Once known, the record is left as it is: taking the member list again would admit users that
    // no key frame vouched for.
    if (c->admits.known) return 1;
    // Without a key or members the record stays unknown instead of becoming known and empty, so a
    // later call can still fill it.
    if (!c->has_key || c->member_count == 0) return 0;
    set_from(&c->admits, c->member_count, [c](size_t i) { return c->members[i].user_id; });
    return ms_conv_changed(s, c, MS_CHANGE_NOW) == 0 ? 1 : -1;
}

int ms_admit_set(ms_store *s, const conv_id &conv, const uint8_t *ids, size_t n) {
    ms_conv *c = ms_conv_find(s, conv);
    if (!c || (n && !ids)) return -1;
    set_from(&c->admits, n, [ids](size_t i) { return id_at(ids, i); });
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_admit_has(const ms_store *s, const conv_id &conv, const user_id &user) {
    const ms_conv *c = ms_conv_lookup(s, conv);
    return c && c->admits.known && admitted_at(&c->admits, user) >= 0 ? 1 : 0;
}

// admit takes a returning user off the gone list, so a hit means the user is still out. The list
// holds 64: after 64 newer departures the oldest one reads as never admitted.
int ms_admit_was_gone(const ms_store *s, const conv_id &conv, const user_id &user) {
    const ms_conv *c = ms_conv_lookup(s, conv);
    return c && gone_at(&c->admits, user) >= 0 ? 1 : 0;
}

int ms_admit_add(ms_store *s, const conv_id &conv, const user_id &user) {
    ms_conv *c = ms_conv_find(s, conv);
    if (!c) return -1;
    ms_admits *a = &c->admits;
    if (!a->known || admitted_at(a, user) >= 0) return 0;
    (void)admit(c, a, user);
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

// Works in two passes: first the admitted users missing from the list drop out, then the newcomers
// come in. In this order the places set free are available to the newcomers when the list was
// full.
int ms_admit_follow(ms_store *s, const conv_id &conv, const uint8_t *ids, size_t n, int newcomers, user_id *dropped,
                    size_t cap, size_t *dropped_n) {
    // Set before the checks, so the caller reads a defined number after an error too.
    if (dropped_n) *dropped_n = 0;
    ms_conv *c = ms_conv_find(s, conv);
    if (!c || (n && !ids) || (cap && !dropped)) return -1;
    ms_admits *a = &c->admits;
    if (!a->known) return 0;
    bool changed = false;
    size_t out = 0;
    // i stays put after a removal, since the next user has moved into the same slot: of A, B, C
    // with B unlisted, C comes to index 1 and is looked at next.
    for (uint32_t i = 0; i < a->count;) {
        if (listed(ids, n, a->ids[i])) {
            i++;
            continue;
        }
        if (out < cap) dropped[out] = a->ids[i];
        out++;
        // Must come before the move below, which overwrites the very entry passed here by
        // reference.
        keep_recent(a->gone, &a->gone_count, MS_ADMIT_GONE_MAX, a->ids[i]);
        memmove(&a->ids[i], &a->ids[i + 1], (size_t)(a->count - i - 1) * sizeof(user_id));
        // The tags move with their users; otherwise each later user would take over the stay of a
        // neighbour.
        memmove(a->since[i], a->since[i + 1], (size_t)(a->count - i - 1) * MS_KEY_TAG_SIZE);
        a->count--;
        a->ids[a->count] = user_id{};
        memset(a->since[a->count], 0, MS_KEY_TAG_SIZE);
        changed = true;
    }
    for (size_t i = 0; newcomers && i < n; i++) {
        const user_id user = id_at(ids, i);
        // The server may go on listing a user our waiting key left out; admitting that user here
        // would undo the removal.
        if (admitted_at(a, user) >= 0 || waits_removal(a, user)) continue;
        // admit stands first so that it runs for each newcomer, even when changed is already true.
        changed = admit(c, a, user) || changed;
    }
    // With cap 4 and 6 users dropped this reports 4, the number of entries filled, though all 6
    // have left the record.
    if (dropped_n) *dropped_n = out < cap ? out : cap;
    return changed ? ms_conv_changed(s, c, MS_CHANGE_NOW) : 0;
}

// The second pass of ms_admit_follow without the first: users the list leaves out keep their
// admission and their tag.
int ms_admit_vouched(ms_store *s, const conv_id &conv, const uint8_t *ids, size_t n) {
    ms_conv *c = ms_conv_find(s, conv);
    if (!c || (n && !ids)) return -1;
    ms_admits *a = &c->admits;
    if (!a->known) return 0;
    bool changed = false;
    for (size_t i = 0; i < n; i++) {
        const user_id user = id_at(ids, i);
        if (admitted_at(a, user) >= 0 || waits_removal(a, user)) continue;
        changed = admit(c, a, user) || changed;
    }
    return changed ? ms_conv_changed(s, c, MS_CHANGE_NOW) : 0;
}

size_t ms_admit_list(const ms_store *s, const conv_id &conv, user_id *out, size_t capacity) {
    const ms_conv *c = ms_conv_lookup(s, conv);
    if (!c || !out || !c->admits.known) return 0;
    size_t n = c->admits.count < capacity ? c->admits.count : capacity;
    for (size_t i = 0; i < n; i++)
        out[i] = c->admits.ids[i];
    return n;
}

// Relies on old_keys running from newest to oldest, as ms_conv_set_key keeps them. With current
// key K4, old keys K3, K2, K1 and a stay begun at K2, the match is at i = 1 and K4, K3, K2 go out;
// K1 is held back.
size_t ms_admit_keys(const ms_store *s, const conv_id &conv, const user_id &user, uint8_t (*out)[32], size_t capacity) {
    const ms_conv *c = ms_conv_lookup(s, conv);
    if (!c || !out || capacity == 0 || !c->has_key || !c->admits.known) return 0;
    const int at = admitted_at(&c->admits, user);
    if (at < 0) return 0;
    static const uint8_t every[MS_KEY_TAG_SIZE] = {0};
    const uint8_t *since = c->admits.since[at];
    memcpy(out[0], c->key, 32);
    if (memcmp(since, every, MS_KEY_TAG_SIZE) == 0) {
        size_t n = 1;
        for (size_t i = 0; i < c->old_key_count && n < capacity; i++)
            memcpy(out[n++], c->old_keys[i], 32);
        return n;
    }
    /* The stay began with one of the keys held: that key and the newer. */
    uint8_t tag[MS_KEY_TAG_SIZE];
    // The stay began with the current key, so no older one belongs to it.
    if (ms_key_tag(c->key, tag) == 0 && memcmp(tag, since, MS_KEY_TAG_SIZE) == 0) return 1;
    for (size_t i = 0; i < c->old_key_count; i++) {
        if (ms_key_tag(c->old_keys[i], tag) != 0 || memcmp(tag, since, MS_KEY_TAG_SIZE) != 0) continue;
        size_t n = 1;
        for (size_t k = 0; k <= i && n < capacity; k++)
            memcpy(out[n++], c->old_keys[k], 32);
        return n;
    }
    // The key the stay began with has left the history, so nothing tells which of the old keys are
    // newer than it.
    return 1;
}

// A digest met for the first time is stored in memory before the write. After a failed write the
// answer is -1, and the same box asked about again gives 1.
int ms_admit_box_seen(ms_store *s, const conv_id &conv, const uint8_t digest[MS_BOX_DIGEST_SIZE]) {
    ms_conv *c = ms_conv_find(s, conv);
    if (!c || !digest) return -1;
    ms_admits *a = &c->admits;
    for (uint32_t i = 0; i < a->box_count; i++)
        if (memcmp(a->boxes[i], digest, MS_BOX_DIGEST_SIZE) == 0) return 1;
    // The parameter is a pointer; keep_recent needs a real array so that sizeof(T) covers the
    // whole digest.
    uint8_t box[MS_BOX_DIGEST_SIZE];
    memcpy(box, digest, sizeof box);
    keep_recent(a->boxes, &a->box_count, MS_ADMIT_BOXES, box);
    return ms_conv_changed(s, c, MS_CHANGE_NOW) == 0 ? 0 : -1;
}

int ms_admit_set_pending(ms_store *s, const conv_id &conv, const uint8_t key[32], const user_id *left_out, size_t n) {
    ms_conv *c = ms_conv_find(s, conv);
    if (!c || !key || (n && !left_out)) return -1;
    ms_admits *a = &c->admits;
    // While a key already waits, the users left out add up, so a second key does not forget the
    // removals of the first. Otherwise the list starts empty.
    if (!a->pending) a->pending_out_count = 0;
    // Fails before pending is set, so a key without a tag does not become a waiting one.
    if (ms_key_tag(key, a->pending_key) != 0) return -1;
    a->pending = 1;
    for (size_t i = 0; i < n; i++)
        keep_recent(a->pending_out, &a->pending_out_count, MS_PENDING_OUT_MAX, left_out[i]);
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_admit_pending(const ms_store *s, const conv_id &conv, uint8_t tag[MS_KEY_TAG_SIZE]) {
    const ms_conv *c = ms_conv_lookup(s, conv);
    if (!c || !c->admits.pending) return 0;
    if (tag) memcpy(tag, c->admits.pending_key, MS_KEY_TAG_SIZE);
    return 1;
}

size_t ms_admit_pending_out(const ms_store *s, const conv_id &conv, user_id *out, size_t capacity) {
    const ms_conv *c = ms_conv_lookup(s, conv);
    if (!c || !c->admits.pending || (capacity && !out)) return 0;
    size_t n = c->admits.pending_out_count < capacity ? c->admits.pending_out_count : capacity;
    for (size_t i = 0; i < n; i++)
        out[i] = c->admits.pending_out[i];
    // The full count, not n: a caller can ask with capacity 0 first and see from the result
    // whether its buffer was too small.
    return c->admits.pending_out_count;
}

int ms_admit_removal_pending(const ms_store *s, const conv_id &conv, const user_id &user) {
    const ms_conv *c = ms_conv_lookup(s, conv);
    return c && waits_removal(&c->admits, user) ? 1 : 0;
}

int ms_admit_clear_pending(ms_store *s, const conv_id &conv) {
    ms_conv *c = ms_conv_find(s, conv);
    if (!c) return -1;
    ms_admits *a = &c->admits;
    if (!a->pending) return 0;
    a->pending = 0;
    memset(a->pending_key, 0, sizeof(a->pending_key));
    for (user_id &u : a->pending_out)
        u = user_id{};
    a->pending_out_count = 0;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}
