/*
 * Reads and changes the conversation records of a store: keys, outgoing numbers, names, peer
 * identity, seen and received marks and kind, along with the account's own profile. A record is
 * found through ms_conv_lookup, changed in memory and reported to ms_conv_changed, which counts
 * the change and decides whether ms_flush runs now, later or at the end of a batch. A change whose
 * write failed mostly stays in memory; the outgoing number lease is taken back instead. seen_upto
 * is the lowest of the members' marks in seen_by and is settled again as those move. The own
 * profile goes its own way, through ms_save_profile.
 */
#include "msg_conv.h"
#include "msg_heads.h"
#include "msg_hidden.h"
#include "msg_people.h"
#include "store_batch.h"
#include "store_internal.h"

#include <string.h>

#include "crypto_core.h"
#include "store_files.h"

namespace {

/* Copies text cut to max bytes into a field of max + 1; NULL empties it. */
void set_text(char *field, size_t max, const char *text) {
    // strnlen reads at most max bytes, so text needs no terminator within that length, and n = max
    // still leaves the last byte of the field for the zero.
    size_t n = text ? strnlen(text, max) : 0;
    if (n) memcpy(field, text, n);
    field[n] = 0;
}

/* Copies a field into a caller buffer, cut to fit. */
void copy_out(char *out, size_t size, const char *field) {
    if (!out || size == 0) return;
    size_t n = strnlen(field, size - 1);
    memcpy(out, field, n);
    out[n] = 0;
}

// A recorded kind is stored one higher than its value, hence the minus one. A recorded direct
// conversation with a title is not taken at its word and falls through to the guess, which makes
// it a group. Without a usable record, two members and no title mean direct, and a third member or
// a title means group.
int kind_of(const ms_conv *c) {
    if (c->kind > MS_CONV_KIND_UNRECORDED && c->kind <= MS_CONV_KIND_BYTE_MAX &&
        !(c->kind == ms_conv_kind_byte(CONV_DIRECT) && c->title[0]))
        return c->kind - 1;
    return (c->member_count == 2 && !c->title[0]) ? CONV_DIRECT : CONV_GROUP;
}

}  // namespace

// lookup_hint remembers where the last search ended, and is updated through a const store because
// it is a mere guess. Its value is checked against the count and the id before use, so a stale
// one, after a removal or from another reader, costs a full scan and cannot give a wrong record.
// That is also why relaxed atomics are enough.
const ms_conv *ms_conv_lookup(const ms_store *s, const conv_id &id) {
    if (!s) return NULL;
    uint32_t *hint = const_cast<uint32_t *>(&s->lookup_hint);
    const uint32_t h = __atomic_load_n(hint, __ATOMIC_RELAXED);
    if (h < s->conv_count && s->convs[h].id == id) return &s->convs[h];
    /* The next one: a list walking the conversations in order. */
    if (h + 1 < s->conv_count && s->convs[h + 1].id == id) {
        __atomic_store_n(hint, h + 1, __ATOMIC_RELAXED);
        return &s->convs[h + 1];
    }
    for (uint32_t i = 0; i < s->conv_count; i++)
        if (s->convs[i].id == id) {
            __atomic_store_n(hint, i, __ATOMIC_RELAXED);
            return &s->convs[i];
        }
    return NULL;
}

uint8_t ms_conv_lost(const ms_store *s, const conv_id &id) {
    const ms_conv *c = ms_conv_lookup(s, id);
    return c ? c->lost : 0;
}

ms_conv *ms_conv_find(ms_store *s, const conv_id &id) { return const_cast<ms_conv *>(ms_conv_lookup(s, id)); }

// For callers that go on to use c->msgs: ms_conv_find gives the record alone, whose messages may
// not have been read yet.
ms_conv *ms_conv_msgs_find(ms_store *s, const conv_id &id) {
    ms_conv *c = ms_conv_find(s, id);
    if (c) ms_conv_msgs_ensure(s, c);
    return c;
}

const ms_conv *ms_conv_msgs_lookup(const ms_store *s, const conv_id &id) {
    const ms_conv *c = ms_conv_lookup(s, id);
    if (c) ms_conv_msgs_read(s, const_cast<ms_conv *>(c));
    return c;
}

// index is not checked here and must be below conv_count.
ms_conv *ms_conv_msgs_at(const ms_store *s, uint32_t index) {
    ms_store *w = const_cast<ms_store *>(s);
    ms_conv_msgs_ensure(w, &w->convs[index]);
    return &w->convs[index];
}

// The one place where a change is counted and made due for writing. MS_CHANGE_MESSAGES raises its
// own counter and leaves "convs.dat" alone; MS_CHANGE_LATER marks the store dirty and waits for a
// later flush; MS_CHANGE_NOW flushes at once. c may be NULL when no revision should move, s may
// not. Within a batch, 0 means noted, not yet written.
int ms_conv_changed(ms_store *s, ms_conv *c, int change) {
    if (c) c->revision++;
    if (change == MS_CHANGE_MESSAGES) {
        s->msg_changes++;
        return 0;
    }
    s->conv_changes++;
    s->dirty = 1;
    // Set before the batch check, so the urgency is not lost when the function returns without
    // writing.
    if (change == MS_CHANGE_NOW) s->dirty_now = 1;
    /* inside a batch its end writes "convs.dat", after what must precede it */
    if (change == MS_CHANGE_LATER || ms_batch_active(s)) return 0;
    return ms_flush(s);
}

/* ---- records and keys ---- */

int ms_conv_add(ms_store *s, const uint8_t id[16]) {
    if (!s || !id) return -1;
    // A conversation already there is left untouched, and nothing is written.
    if (ms_conv_find(s, conv_id::from(id))) return 0;
    if (!ms_conv_append(s, conv_id::from(id))) return -1;
    return ms_conv_changed(s, NULL, MS_CHANGE_NOW); /* a new record starts at revision 0 */
}

// Makes key the current one and puts the one it replaces at the front of old_keys. Creates the
// conversation when it is new, so a key can arrive before anything else is known about it.
int ms_conv_set_key(ms_store *s, const uint8_t id[16], const uint8_t key[32]) {
    if (!s || !id || !key) return -1;
    ms_conv *c = ms_conv_find(s, conv_id::from(id));
    if (!c) {
        c = ms_conv_append(s, conv_id::from(id));
        if (!c) return -1;
    } else if (c->has_key) {
        // Setting the same key again must not push it into its own history, where it would take
        // the place of an older key.
        if (crypto_equal(c->key, key, 32)) return 0;
        // Each old key moves one slot down and the last slot falls off; then the current key goes
        // into slot 0. Both steps must come before c->key is overwritten. The resulting order,
        // newest first, is what ms_admit_keys counts on.
        memmove(c->old_keys[1], c->old_keys[0], (MS_MAX_OLD_KEYS - 1) * 32);
        memcpy(c->old_keys[0], c->key, 32);
        if (c->old_key_count < MS_MAX_OLD_KEYS) c->old_key_count++;
        // The move shifts unused slots too, so whatever lies past the count is wiped. With a full
        // history the length is 0.
        crypto_wipe(c->old_keys + c->old_key_count, (size_t)(MS_MAX_OLD_KEYS - c->old_key_count) * 32);
    }
    memcpy(c->key, key, 32);
    c->has_key = 1;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

// An unknown conversation gives 0 as well, so 0 alone does not prove that a key is held.
int ms_conv_lacks_key(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    return c && !c->has_key ? 1 : 0;
}

int ms_conv_key(const ms_store *s, const uint8_t id[16], uint8_t out[32]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c || !c->has_key || !out) return 0;
    memcpy(out, c->key, 32);
    return 1;
}

// The current key first, then the old ones from newest to oldest; a small capacity therefore cuts
// off the oldest.
size_t ms_conv_keys(const ms_store *s, const uint8_t id[16], uint8_t (*out)[32], size_t capacity) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c || !c->has_key || !out || capacity == 0) return 0;
    size_t n = 0;
    memcpy(out[n++], c->key, 32);
    for (size_t i = 0; i < c->old_key_count && n < capacity; i++)
        memcpy(out[n++], c->old_keys[i], 32);
    return n;
}

// Appends behind the keys already held, so the added ones rank as older than those; the caller
// should pass them newest first. A current key is required, since a history without one has
// nothing to stand behind.
int ms_conv_add_old_keys(ms_store *s, const uint8_t id[16], const uint8_t (*keys)[32], size_t count) {
    if (!s || !id || (count && !keys)) return -1;
    ms_conv *c = ms_conv_find(s, conv_id::from(id));
    if (!c || !c->has_key) return -1;
    int added = 0;
    // Ends quietly when the history is full, so the result can be lower than count without an
    // error.
    for (size_t k = 0; k < count && c->old_key_count < MS_MAX_OLD_KEYS; k++) {
        // Compares with the old keys as they grow, so a key that appears twice in the input is
        // added once.
        bool known = crypto_equal(c->key, keys[k], 32);
        for (size_t i = 0; i < c->old_key_count && !known; i++)
            known = crypto_equal(c->old_keys[i], keys[k], 32);
        if (known) continue;
        memcpy(c->old_keys[c->old_key_count++], keys[k], 32);
        added++;
    }
    if (!added) return 0;
    // After a failed write the added keys are still in memory, and the result is -1 instead of
    // their number.
    return ms_conv_changed(s, c, MS_CHANGE_NOW) == 0 ? added : -1;
}

uint32_t ms_conv_count(const ms_store *s) { return s ? s->conv_count : 0; }

ms_conv *ms_conv_at(ms_store *s, uint32_t index) {
    if (!s || index >= s->conv_count) return NULL;
    return &s->convs[index];
}

int ms_conv_id_at(const ms_store *s, uint32_t index, conv_id *out) {
    if (!s || !out || index >= s->conv_count) return -1;
    *out = s->convs[index].id;
    return 0;
}

int ms_conv_id_cleared_at(const ms_store *s, uint32_t index, conv_id *out) {
    if (ms_conv_id_at(s, index, out) != 0) return -1;
    return s->convs[index].cleared ? 1 : 0;
}

// out_used is the last number handed out, out_seq the highest one the file covers. Numbers inside
// the lease cost no write. Were the lease 100 and both at 300, out_seq would go to 400, be
// written, and 301 be returned. 0 stands for failure and is no valid number.
uint64_t ms_conv_next_seq(ms_store *s, const uint8_t id[16]) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c) return 0;
    if (c->out_used < c->out_seq) return ++c->out_used;
    /* The file holds a lease: every number up to out_seq may have been
     * handed out, and the next start continues after it. Numbers of a
     * lease a crash cut short are skipped, never used again. */
    uint64_t held = c->out_seq;
    c->out_seq = c->out_used + MS_SEQ_LEASE;
    if (ms_conv_changed(s, c, MS_CHANGE_NOW) != 0) {
        c->out_seq = held; /* never hand out a number that is not on disk */
        return 0;
    }
    return ++c->out_used;
}

// Writes nothing, so the number may lie above what the file covers; ms_conv_cover_seq called with
// it raises the lease over it.
uint64_t ms_conv_take_seq(ms_store *s, const conv_id &id) {
    ms_conv *c = ms_conv_find(s, id);
    /* past the lease too: ms_conv_next_seq writes the next one after it */
    return c ? ++c->out_used : 0;
}

// Raises the counter in memory so that numbers up to seq are not given out again in this run; a
// lower seq changes nothing.
void ms_conv_note_seq(ms_store *s, const conv_id &id, uint64_t seq) {
    ms_conv *c = ms_conv_find(s, id);
    if (c && seq > c->out_used) c->out_used = seq;
}

int ms_conv_cover_seq(ms_store *s, const conv_id &id, uint64_t seq) {
    ms_conv *c = ms_conv_find(s, id);
    if (!c) return -1;
    if (seq > c->out_used) c->out_used = seq;
    // Already inside the lease on file: raising out_used above was enough.
    if (seq <= c->out_seq) return 0;
    uint64_t held = c->out_seq;
    // Counted from out_used, which is at least seq by now: with out_seq 100 and seq 150, the new
    // lease ends at 150 + MS_SEQ_LEASE.
    c->out_seq = c->out_used + MS_SEQ_LEASE;
    if (ms_conv_changed(s, c, MS_CHANGE_NOW) != 0) {
        // out_seq goes back to what the file holds, while out_used stays raised, so the next
        // ms_conv_next_seq finds the lease used up and tries the write again.
        c->out_seq = held;
        return -1;
    }
    return 0;
}

/* ---- names and titles ---- */

int ms_conv_set_name(ms_store *s, const uint8_t id[16], const char *text) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    // Unlike a title, a name cannot be removed with NULL; an empty string does that.
    if (!c || !text) return -1;
    set_text(c->name, MS_NAME_MAX, text);
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_name(const ms_store *s, const uint8_t id[16], char *out, size_t size) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c || !out || size == 0) return -1;
    copy_out(out, size, c->name);
    return 0;
}

// A title also bears on the kind: kind_of reads a conversation with a title and no recorded kind,
// or one recorded as direct, as a group.
int ms_conv_set_title(ms_store *s, const uint8_t id[16], const char *text) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c) return -1;
    set_text(c->title, MS_NAME_MAX, text);
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_title(const ms_store *s, const uint8_t id[16], char *out, size_t size) {
    if (!s || !id || !out || size == 0) return -1;
    const ms_conv *c = ms_conv_lookup(s, conv_id::from(id));
    if (!c) {
        // The buffer is emptied for an unknown conversation too, so a caller that ignores the
        // result shows no leftover text.
        out[0] = 0;
        return -1;
    }
    copy_out(out, size, c->title);
    return c->title[0] ? 1 : 0;
}

/* ---- peer identity and verification ---- */

int ms_conv_set_identity(ms_store *s, const uint8_t id[16], const uint8_t peer[16], const uint8_t key[32]) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c || !peer || !key) return -1;
    if (c->has_peer_identity) {
        bool same_user = c->peer_user_id.is(peer);
        bool same_key = crypto_equal(c->peer_identity_key, key, 32);
        // The same user with the same key is no change, so a verification survives hearing the
        // identity again.
        if (same_user && same_key) return 0;
        // verification is 0 for not verified, 1 for verified and 2 for an identity that changed
        // after it was verified. 1 becomes 2 here, 2 stays until ms_conv_set_verified is called,
        // and 0 stays 0 because there was no verification to lose. The new identity is stored in
        // each case.
        if (c->verification == 1 || c->verification == 2) c->verification = 2;
    }
    c->peer_user_id = user_id::from(peer);
    memcpy(c->peer_identity_key, key, 32);
    c->has_peer_identity = 1;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_identity(const ms_store *s, const uint8_t id[16], uint8_t peer_out[16], uint8_t key_out[32]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c) return -1;
    if (!c->has_peer_identity) return 0;
    if (peer_out) c->peer_user_id.to(peer_out);
    if (key_out) memcpy(key_out, c->peer_identity_key, 32);
    return 1;
}

int ms_conv_set_verified(ms_store *s, const uint8_t id[16], int flag) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c) return -1;
    // Either flag ends state 2: 1 accepts the new identity as verified, 0 drops both the
    // verification and the notice of the change.
    c->verification = flag ? 1 : 0;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_is_verified(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c) return -1;
    // State 2 counts as not verified; ms_conv_identity_changed tells it apart from 0.
    return c->verification == 1 ? 1 : 0;
}

int ms_conv_identity_changed(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    return c && c->verification == 2 ? 1 : 0;
}

/* ---- marks ---- */

namespace {

// Looks at the messages in memory, so the window must have been read; newest_known covers the
// other case. The two marks are included because the newest message may be gone from the window or
// cleared.
uint64_t newest_seq(const ms_conv *c) {
    uint64_t best = c->newest_received > c->cleared_at ? c->newest_received : c->cleared_at;
    for (uint32_t i = 0; i < c->msg_count; i++)
        if (c->msgs[i].order_time > best) best = c->msgs[i].order_time;
    return best;
}

/* The members whose marks count: the listed ones other than own, or, while
 * a direct conversation lists nobody, its peer. Calls f(user id) for each;
 * how many there were. */
template <typename F>
uint32_t each_reader(const ms_conv *c, const user_id *own, F f) {
    uint32_t n = 0;
    if (c->member_count == 0) {
        if (!c->has_peer_identity || (own && c->peer_user_id == *own)) return 0;
        f(c->peer_user_id);
        return 1;
    }
    for (uint32_t i = 0; i < c->member_count && i < MS_MAX_MEMBERS; i++) {
        if (own && c->members[i].user_id == *own) continue;
        f(c->members[i].user_id);
        n++;
    }
    return n;
}

ms_seen_mark *mark_of(ms_conv *c, const user_id &user) {
    for (uint32_t i = 0; i < c->seen_by_count; i++)
        if (c->seen_by[i].user_id == user) return &c->seen_by[i];
    return NULL;
}

bool is_reader(const ms_conv *c, const user_id &user, const user_id *own) {
    bool found = false;
    each_reader(c, own, [&](const user_id &u) { found = found || u == user; });
    return found;
}

/* A slot for user's mark: its own, a free one, or one of a user no longer
 * listed; NULL when every slot holds a listed member's (cannot happen
 * while a conversation lists at most MS_MAX_MEMBERS). */
ms_seen_mark *mark_slot(ms_conv *c, const user_id &user) {
    // Tried in this order so that a member's own slot is found before a second one is made, and
    // marks of users who left are given up last.
    ms_seen_mark *m = mark_of(c, user);
    if (!m && c->seen_by_count < MS_MAX_MEMBERS) m = &c->seen_by[c->seen_by_count++];
    for (uint32_t i = 0; !m && i < c->seen_by_count; i++)
        if (!is_reader(c, c->seen_by[i].user_id, NULL)) m = &c->seen_by[i];
    // A new or taken-over slot starts from zero; otherwise the user would inherit how far somebody
    // else had read.
    if (m && m->user_id != user) {
        m->user_id = user;
        m->mark = 0;
        m->from = 0;
    }
    return m;
}

/* seen_upto again from the members' marks: the lowest one, a member not
 * heard from counting as 0, and a member counting only for what was
 * placed after their stay began. Members who left take nothing back:
 * with nobody left to read, the mark stays where it was. */
int settle_seen(ms_store *s, ms_conv *c, const user_id &own) {
    // Example: A has mark 7, B has mark 5 but joined at 9, so B counts as 9 and the lowest is 7.
    // If C is listed and has no mark, C counts as 0 and seen_upto becomes 0.
    uint64_t low = UINT64_MAX;
    const uint32_t readers = each_reader(c, &own, [&](const user_id &u) {
        const ms_seen_mark *m = mark_of(c, u);
        const uint64_t v = m ? (m->mark > m->from ? m->mark : m->from) : 0;
        if (v < low) low = v;
    });
    // With no readers low is still UINT64_MAX, and storing it would mark everything to come as
    // seen.
    if (readers == 0) return 0;
    if (low == c->seen_upto) return 0;
    c->seen_upto = low;
    // 1 tells the caller that the mark moved, in either direction; 0 above means it is as before.
    return ms_conv_changed(s, c, MS_CHANGE_NOW) == 0 ? 1 : -1;
}

/* c with what its seen marks stand on in memory: its window, or, while
 * that is unread, the summary they were checked against at open. */
ms_conv *seen_conv(ms_store *s, const conv_id &id) {
    ms_conv *c = ms_conv_find(s, id);
    // A summary is enough for the marks, so the messages are read only when there is none.
    if (c && !ms_conv_head(c)) ms_conv_msgs_ensure(s, c);
    return c;
}

/* newest_seq, from the summary of a window not read yet. */
uint64_t newest_known(const ms_conv *c) {
    const ms_head *h = ms_conv_head(c);
    if (!h) return newest_seq(c);
    const uint64_t mark = c->newest_received > c->cleared_at ? c->newest_received : c->cleared_at;
    return h->window_newest > mark ? h->window_newest : mark;
}

}  // namespace

uint64_t ms_conv_newest_seq(const ms_store *s, const conv_id &id) {
    const ms_conv *c = ms_conv_lookup(s, id);
    if (!ms_conv_head(c)) c = ms_conv_msgs_lookup(s, id);
    return c ? newest_known(c) : 0;
}

int ms_conv_note_seen(ms_store *s, const conv_id &id, const user_id *member, const user_id &own, uint64_t mark) {
    ms_conv *c = seen_conv(s, id);
    if (!c) return -1;
    const user_id &self = own;
    user_id who;
    if (!member) {
        /* nobody named: the one other member, when there is only one */
        if (each_reader(c, &self, [&](const user_id &u) { who = u; }) != 1) return 0;
    } else {
        who = *member;
        // A mark from ourselves or from somebody not listed says nothing about the other members
        // and is ignored without an error.
        if (who == self || !is_reader(c, who, &self)) return 0;
    }
    /* Nobody reads what this device was never given a place for. */
    const uint64_t newest = newest_known(c);
    // With the newest known at 40, a mark of 1000 becomes 40; kept as it came, it would count
    // messages 41 to 1000 as seen on arrival.
    if (mark > newest) mark = newest;
    ms_seen_mark *m = mark_slot(c, who);
    if (!m) return 0;
    // Marks can arrive out of order, so an older one does not pull the member back.
    if (mark > m->mark) m->mark = mark;
    return settle_seen(s, c, self);
}

int ms_conv_seen_refresh(ms_store *s, const conv_id &id, const user_id &own) {
    ms_conv *c = seen_conv(s, id);
    return c ? settle_seen(s, c, own) : -1;
}

// Expects the window of c to be in memory: it takes the newest place from the messages and leaves
// the rest to ms_conv_seen_check, which can also work from a summary.
void ms_conv_seen_loaded(ms_store *s, ms_conv *c) {
    uint64_t newest = 0;
    for (uint32_t i = 0; i < c->msg_count; i++)
        if (c->msgs[i].order_time > newest) newest = c->msgs[i].order_time;
    ms_conv_seen_check(s, c, newest);
}

void ms_conv_seen_check(ms_store *s, ms_conv *c, uint64_t window_newest) {
    uint64_t newest = c->newest_received > c->cleared_at ? c->newest_received : c->cleared_at;
    if (window_newest > newest) newest = window_newest;
    // A stored mark above everything known would show messages placed later as seen, so it starts
    // again at 0. The NULL in the call keeps the record's revision where it is.
    if (c->seen_upto > newest) {
        c->seen_upto = 0;
        (void)ms_conv_changed(s, NULL, MS_CHANGE_LATER); /* written with the next marks */
    }
    // The members' marks are rebuilt from seen_upto alone. If A had 9 and B had 5, seen_upto is 5
    // and both begin at 5 again; A moves up with the next mark heard.
    c->seen_by_count = 0;
    // Slots are not needed for a mark of 0, as settle_seen counts a member without one as 0.
    if (c->seen_upto == 0) return;
    /* own among them too: it is never counted */
    each_reader(c, NULL, [&](const user_id &u) {
        ms_seen_mark *m = mark_slot(c, u);
        if (m) m->mark = c->seen_upto;
    });
}

// Call it once c->members holds the new list, with old being the n users listed before. Those who
// are new get the newest known place as the start of their stay, so they do not hold back what was
// placed earlier: with the newest at 20 and seen_upto at 12, a newcomer counts as 20 and the
// lowest stays 12. seen_upto itself is not settled here; ms_conv_seen_refresh does that.
void ms_conv_seen_members_changed(ms_store *s, ms_conv *c, const user_id *old, uint32_t n) {
    if (!s || !c || !old || n == 0) return;
    if (!ms_conv_head(c)) ms_conv_msgs_ensure(s, c);
    const uint64_t now = newest_known(c);
    for (uint32_t i = 0; i < c->member_count && i < MS_MAX_MEMBERS; i++) {
        const user_id &u = c->members[i].user_id;
        bool was = false;
        for (uint32_t k = 0; k < n && !was; k++)
            was = old[k] == u;
        if (was) continue;
        ms_seen_mark *m = mark_slot(c, u);
        if (!m) continue;
        // mark_slot may return the slot of an earlier stay, whose mark must not carry over.
        m->mark = 0;
        m->from = now;
    }
}

// A message placed at or below a mark was not there when the member read that far, so the marks
// step back to just before it. With marks 10 and 7 and a message placed at 8, 10 becomes 7 and 7
// stays.
void ms_conv_seen_placed(ms_store *s, ms_conv *c, uint64_t seq) {
    // 0 is no place, and seq - 1 would wrap to the largest value.
    if (seq == 0) return;
    for (uint32_t i = 0; i < c->seen_by_count; i++)
        if (c->seen_by[i].mark >= seq) c->seen_by[i].mark = seq - 1;
    /* the lowest mark was lowered with the others, or stays below them */
    if (c->seen_upto < seq) return;
    c->seen_upto = seq - 1;
    (void)ms_conv_changed(s, NULL, MS_CHANGE_LATER); /* the message's place is written then too */
}

// Raises the common mark directly and leaves the members' marks alone; the next settle_seen
// computes it from those again.
int ms_conv_set_seen_upto(ms_store *s, const uint8_t id[16], uint64_t mark) {
    ms_conv *c = id ? seen_conv(s, conv_id::from(id)) : NULL;
    if (!c) return -1;
    if (c->seen_upto >= mark) return 0;
    c->seen_upto = mark;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

uint64_t ms_conv_seen_upto(const ms_store *s, const uint8_t id[16]) {
    if (!id) return 0;
    const conv_id conv = conv_id::from(id);
    /* checked at open against the summary of a window not read yet */
    const ms_conv *c = ms_conv_lookup(s, conv);
    if (!ms_conv_head(c)) c = ms_conv_msgs_lookup(s, conv);
    return c ? c->seen_upto : 0;
}

void ms_conv_note_received(ms_store *s, const uint8_t id[16], uint64_t server_time) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    // While frozen the mark stands still, so ms_conv_sync_mark keeps pointing before whatever
    // arrived after the freeze. A mark that would go back is ignored too.
    if (!c || c->received_frozen || c->newest_received >= server_time) return;
    c->newest_received = server_time;
    // Need not be on disk at once: if it is lost, the next start has an older mark, and a sync
    // from there reaches back further.
    ms_conv_changed(s, c, MS_CHANGE_LATER);
}

void ms_conv_freeze_received(ms_store *s, const uint8_t id[16]) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    // Held in memory and not reported as a change; ms_conv_note_sync lifts it.
    if (c) c->received_frozen = 1;
}

static int flush(ms_store *s, int force) {
    if (!s || ms_batch_active(s)) return 0; /* the batch's end writes it, in order */
    /* What failed stays waiting for the next flush or close; own copies and
     * delivery states only once the counters are on disk. */
    if (ms_commit_early_force(s, force) != 0) return -1;
    // The result is kept instead of returned at once, so the people are still written when the
    // late part fails; a failure of either gives -1.
    const int late = ms_commit_late(s);
    return ms_people_flush(s) != 0 ? -1 : late;
}

int ms_flush(ms_store *s) { return flush(s, 0); }

int ms_flush_all(ms_store *s) { return flush(s, 1); }

uint64_t ms_conv_sync_mark(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c) return 0;
    // A clear moves the mark too, so a sync does not start before the point up to which the
    // conversation was cleared.
    return c->newest_received > c->cleared_at ? c->newest_received : c->cleared_at;
}

/* ---- kind ---- */

int ms_conv_set_kind(ms_store *s, const uint8_t id[16], int kind) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c || kind < CONV_DIRECT || kind > CONV_CHANNEL) return -1;
    // No write when the kind is recorded already, so the call can be repeated at no cost.
    if (c->kind == ms_conv_kind_byte(kind)) return 0;
    c->kind = ms_conv_kind_byte(kind);
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_record_kind(const ms_conv *c) { return kind_of(c); }

int ms_conv_kind(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    return c ? kind_of(c) : -1;
}

// Gives the stored kind without the guess ms_conv_kind makes: -1 when none is recorded. A direct
// conversation with a title is still direct here, while ms_conv_kind calls it a group.
int ms_conv_kind_recorded(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c || c->kind <= MS_CONV_KIND_UNRECORDED || c->kind > MS_CONV_KIND_BYTE_MAX) return -1;
    return c->kind - 1;
}

int ms_find_dm_by_peer(const ms_store *s, const uint8_t user[16], uint8_t out_id[16]) {
    if (!s || !user) return -1;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        const ms_conv *c = &s->convs[i];
        if (!c->has_peer_identity || c->cleared || !c->peer_user_id.is(user)) continue;
        // The kind is checked only when there is something to judge by. With neither a recorded
        // kind nor a title, the matching peer identity decides, because kind_of would call a chat
        // whose two members are not listed yet a group.
        bool recorded = (c->kind > MS_CONV_KIND_UNRECORDED && c->kind <= MS_CONV_KIND_BYTE_MAX) || c->title[0];
        if (recorded && kind_of(c) != CONV_DIRECT) continue;
        /* one the server removed is no chat with the peer any more: a new one starts */
        if (ms_conv_is_hidden(s, c->id) == 1) continue;
        if (out_id) c->id.to(out_id);
        return 1;
    }
    return 0;
}

/* ---- peer profile and avatars ---- */

int ms_conv_set_peer_profile(ms_store *s, const uint8_t id[16], const char *name, const char *about) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c) return -1;
    set_text(c->peer_name, MS_DISPLAY_NAME_MAX, name);
    set_text(c->peer_about, MS_ABOUT_MAX, about);
    // Set even when both texts are empty, so that a profile received empty can be told from none
    // received.
    c->has_peer_profile = 1;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_peer_profile(const ms_store *s, const uint8_t id[16], char *name, size_t name_size, char *about,
                         size_t about_size) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c) return -1;
    // Both buffers are filled in either case, with empty text when there is no profile yet.
    copy_out(name, name_size, c->has_peer_profile ? c->peer_name : "");
    copy_out(about, about_size, c->has_peer_profile ? c->peer_about : "");
    return c->has_peer_profile ? 1 : 0;
}

int ms_conv_set_peer_avatar(ms_store *s, const uint8_t id[16], const media_desc *desc) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c || !desc) return -1;
    // Encoded into a local buffer first, so a description that cannot be encoded leaves the stored
    // avatar as it was.
    uint8_t buf[MS_AVATAR_MAX];
    size_t n = content_encode_avatar(desc, buf, sizeof(buf));
    if (n == 0 || n > MS_AVATAR_MAX) return -1;
    memcpy(c->peer_avatar, buf, n);
    c->peer_avatar_len = (uint16_t)n;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_peer_avatar(const ms_store *s, const uint8_t id[16], media_desc *out) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    if (!c) return -1;
    if (!out || c->peer_avatar_len == 0) return 0;
    // Stored bytes that do not decode give 0, the same as no avatar.
    return content_decode_avatar(c->peer_avatar, c->peer_avatar_len, out) == 0 ? 1 : 0;
}

int ms_conv_set_group_avatar(ms_store *s, const uint8_t id[16], const media_desc *desc) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c || !desc) return -1;
    uint8_t buf[MS_AVATAR_MAX];
    // Group and peer avatars have separate encoders, and ms_conv_group_avatar decodes with the
    // matching one; the two fields cannot be swapped for each other.
    size_t n = content_encode_group_avatar(desc, buf, sizeof(buf));
    if (n == 0 || n > MS_AVATAR_MAX) return -1;
    memcpy(c->group_avatar, buf, n);
    c->group_avatar_len = (uint16_t)n;
    return ms_conv_changed(s, c, MS_CHANGE_NOW);
}

int ms_conv_group_avatar(const ms_store *s, const uint8_t id[16], media_desc *out) {
    if (!s || !id || !out) return -1;
    const ms_conv *c = ms_conv_lookup(s, conv_id::from(id));
    // An unknown conversation is 0 here, whereas ms_conv_peer_avatar returns -1 for it.
    if (!c || c->group_avatar_len == 0) return 0;
    return content_decode_group_avatar(c->group_avatar, c->group_avatar_len, out) == 0 ? 1 : 0;
}

/* ---- own profile ---- */

int ms_set_profile(ms_store *s, const char *name, const char *about) {
    if (!s) return -1;
    set_text(s->own_name, MS_DISPLAY_NAME_MAX, name);
    set_text(s->own_about, MS_ABOUT_MAX, about);
    return ms_save_profile(s);
}

int ms_profile_bump_version(ms_store *s, uint64_t version) {
    if (!s) return -1;
    // The version does not go down, but the profile is saved even when it stays the same.
    if (s->profile_version < version) s->profile_version = version;
    return ms_save_profile(s);
}

// Takes over a profile with a newer version. 1 means the texts changed and 0 that they did not,
// which covers a refused update as well: one with no name, or with a version not above ours. With
// version 5 held, 5 is refused and 6 is taken.
int ms_profile_update(ms_store *s, const char *name, const char *about, uint64_t version) {
    if (!s || !name || !name[0] || version <= s->profile_version) return 0;
    // Raised even when the texts turn out equal, so that an older profile arriving afterwards is
    // refused.
    s->profile_version = version;
    char new_name[MS_DISPLAY_NAME_MAX + 1], new_about[MS_ABOUT_MAX + 1];
    // Cut before comparing: an overlong name would otherwise differ from its stored, shortened
    // form each time and be reported as a change.
    set_text(new_name, MS_DISPLAY_NAME_MAX, name);
    set_text(new_about, MS_ABOUT_MAX, about);
    int changed = strcmp(new_name, s->own_name) != 0 || strcmp(new_about, s->own_about) != 0;
    if (changed) {
        memcpy(s->own_name, new_name, sizeof(new_name));
        memcpy(s->own_about, new_about, sizeof(new_about));
    }
    if (ms_save_profile(s) != 0) return -1;
    return changed;
}

uint64_t ms_profile_version(const ms_store *s) { return s ? s->profile_version : 0; }

int ms_profile(const ms_store *s, char *name, size_t name_size, char *about, size_t about_size) {
    if (!s) return -1;
    copy_out(name, name_size, s->own_name);
    copy_out(about, about_size, s->own_about);
    return 0;
}

int ms_set_avatar(ms_store *s, const media_desc *desc) {
    if (!s) return -1;
    // NULL removes the own avatar, while the setters for peer and group avatars refuse it.
    if (!desc) {
        memset(s->own_avatar, 0, sizeof(s->own_avatar));
        s->own_avatar_len = 0;
        return ms_save_profile(s);
    }
    uint8_t buf[MS_AVATAR_MAX];
    size_t n = content_encode_avatar(desc, buf, sizeof(buf));
    if (n == 0 || n > MS_AVATAR_MAX) return -1;
    memcpy(s->own_avatar, buf, n);
    s->own_avatar_len = (uint16_t)n;
    return ms_save_profile(s);
}

int ms_avatar(const ms_store *s, media_desc *out) {
    if (!s || !out || s->own_avatar_len == 0) return 0;
    return content_decode_avatar(s->own_avatar, s->own_avatar_len, out) == 0 ? 1 : 0;
}

/* ---- frozen marks and the sync budget ---- */

int ms_conv_received_frozen(const ms_store *s, const conv_id &id) {
    const ms_conv *c = ms_conv_lookup(s, id);
    return c && c->received_frozen ? 1 : 0;
}

uint32_t ms_conv_frozen_syncs(const ms_store *s, const conv_id &id) {
    const ms_conv *c = ms_conv_lookup(s, id);
    return c ? c->frozen_syncs : 0;
}

int ms_conv_note_sync(ms_store *s, const conv_id &id) {
    ms_conv *c = ms_conv_find(s, id);
    if (!c || !c->received_frozen) return 0;
    // Lifting the freeze lets ms_conv_note_received move the mark again. Each lifted freeze counts
    // once, and a sync of a conversation that is not frozen costs nothing from the budget.
    c->received_frozen = 0;
    // Stops at 255 so that a long run of syncs cannot bring the count back to a low number.
    if (c->frozen_syncs < 255) c->frozen_syncs++;
    return 1;
}

// Meant for comparison with a value read earlier. ms_conv_changed raises it before any write, so a
// change whose write failed or is still due counts as well.
uint32_t ms_conv_change_count(const ms_store *s) { return s ? s->conv_changes : 0; }

// The counterpart for changes reported with MS_CHANGE_MESSAGES, which do not move
// ms_conv_change_count.
uint32_t ms_msg_change_count(const ms_store *s) { return s ? s->msg_changes : 0; }

uint32_t ms_read_mark_change_count(const ms_store *s) { return s ? s->read_mark_changes : 0; }

uint32_t ms_conv_removal_count(const ms_store *s) { return s ? s->conv_removals : 0; }
