#include "msg_ops.h"
#include "store_internal.h"

#include <stdlib.h>
#include <string.h>

#include "crypto_core.h"
#include "msg_conv.h"
#include "msg_heads.h"
#include "store_batch.h"
#include "store_files.h"

void (*ms_conv_delete_pause)(void) = NULL;

namespace {

const uint8_t ZERO_DEVICE[32] = {0};

bool is_zero_device(const uint8_t *d) { return !d || memcmp(d, ZERO_DEVICE, 32) == 0; }

/* Writes the message file and, when that worked, counts the change. */
int save_msgs(ms_store *s, ms_conv *c) {
    if (ms_save_msgs(s, c) != 0) return -1;
    return ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
}

/* The in-memory message named by id and sender, and by device when one is given. */
const ms_msg *find_msg(const ms_conv *c, const user_id &sender, const uint8_t *device, uint64_t msg_id) {
    bool by_device = !is_zero_device(device);
    for (uint32_t i = 0; i < c->msg_count; i++) {
        ms_msg *m = &c->msgs[i];
        if (m->msg_id == msg_id && m->sender == sender && (!by_device || memcmp(m->sender_device, device, 32) == 0))
            return m;
    }
    return NULL;
}

ms_msg *find_msg(ms_conv *c, const user_id &sender, const uint8_t *device, uint64_t msg_id) {
    return const_cast<ms_msg *>(find_msg(static_cast<const ms_conv *>(c), sender, device, msg_id));
}

void wipe_text(ms_msg *m) {
    if (m->text) {
        crypto_wipe(m->text, (size_t)m->text_len + 1);
        free(m->text);
    }
    m->text = NULL;
    m->text_len = 0;
}

/* The view of m, one of c's messages. */
void fill_view(ms_msg_view *v, const ms_conv *c, const ms_msg *m, bool with_device_and_time) {
    memset(v, 0, sizeof(*v));
    v->conv_id = c->id;
    v->sender = m->sender;
    v->msg_id = m->msg_id;
    v->sender_time = m->sender_time;
    v->type = m->type;
    v->edited = m->edited;
    v->state = m->state;
    if (with_device_and_time) {
        memcpy(v->sender_device, m->sender_device, 32);
        v->order_time = m->order_time;
    }
    size_t n = m->text ? (size_t)m->text_len : 0;
    if (n > MS_TEXT_MAX) n = MS_TEXT_MAX;
    if (n) memcpy(v->text, m->text, n);
    v->text[n] = 0;
    v->text_len = n;
}

}  // namespace

int ms_reaction_mismatch(const void *data, const archive_entry *e) {
    const ms_msg_ident *id = (const ms_msg_ident *)data;
    return !(e->msg_id == id->msg_id && id->sender == e->sender &&
             memcmp(e->sender_device, id->sender_device, 32) == 0);
}

int ms_msg_other(const void *data, const archive_entry *e) {
    const ms_msg_ident *id = (const ms_msg_ident *)data;
    return !(e->msg_id == id->msg_id && id->sender == e->sender);
}

/* ---- delivery state, deletion, edit ---- */

int ms_msg_set_state(ms_store *s, const uint8_t conv[16], const uint8_t sender[16], uint64_t msg_id, int state) {
    if (!conv || !sender) return -1;
    return ms_msg_set_state_from(s, conv_id::from(conv), user_id::from(sender), NULL, msg_id, state);
}

int ms_msg_set_state_from(ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                          uint64_t msg_id, int state) {
    if (!s || state < MS_STATE_SENT || state > MS_STATE_UNCONFIRMED) return -1;
    ms_conv *c = ms_conv_msgs_find(s, conv);
    if (!c) return -1;
    for (uint32_t k = 0; k < c->msg_count; k++) {
        /* newest first when the device is given (sender, device and id name
         * one message): an answer mostly comes right behind its message */
        ms_msg *m = &c->msgs[device ? c->msg_count - 1 - k : k];
        if (m->msg_id != msg_id || m->state == 0 || m->sender != sender) continue;
        if (device && memcmp(m->sender_device, device, 32) != 0) continue;
        const uint32_t i = (uint32_t)(m - c->msgs);
        if (m->state == state) return 0;
        m->state = (uint8_t)state;
        /* One journal record, not the whole file. The server's answers come
         * in bursts: they are written once by the next ms_flush (after every
         * pass of the run loop, and at close); other states at once. A
         * text's state is synced with the journal's next sync. */
        ms_journal_note_update(c, i);
        if (ms_conv_changed(s, c, MS_CHANGE_MESSAGES) != 0) return -1;
        if (state == MS_STATE_ACCEPTED || state == MS_STATE_REFUSED || ms_batch_active(s)) return 1;
        int rc = c->msgs_unsaved ? ms_save_msgs(s, c) : ms_journal_write(s, c, 0);
        return rc == 0 ? 1 : -1;
    }
    return 0;
}

int ms_msg_accept_copy(ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                       uint64_t msg_id) {
    if (!s || !device) return -1;
    ms_conv *c = ms_conv_msgs_find(s, conv);
    if (!c) return 0;
    /* newest first: a copy mostly comes back right behind its message */
    for (uint32_t i = c->msg_count; i-- > 0;) {
        ms_msg *m = &c->msgs[i];
        if (m->msg_id != msg_id || m->sender != sender || memcmp(m->sender_device, device, 32) != 0) continue;
        if (m->state != MS_STATE_SENT && m->state != MS_STATE_UNCONFIRMED) return 0;
        m->state = MS_STATE_ACCEPTED;
        ms_journal_note_update(c, i);
        return ms_conv_changed(s, c, MS_CHANGE_MESSAGES) == 0 ? 1 : -1;
    }
    return 0;
}

int ms_msg_unconfirm_sent(ms_store *s) {
    if (!s) return 0;
    /* a batch: one append per conversation, not one write per message */
    bool batch = ms_batch_begin(s) == 0;
    int changed = 0;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        /* a window still on disk whose summary holds no sent message has nothing to mark */
        const ms_head *h = ms_conv_head(&s->convs[i]);
        if (h && h->sent == 0) continue;
        ms_conv *c = ms_conv_msgs_at(s, i);
        int here = 0;
        for (uint32_t k = 0; k < c->msg_count; k++) {
            if (c->msgs[k].state != MS_STATE_SENT) continue;
            c->msgs[k].state = MS_STATE_UNCONFIRMED;
            ms_journal_note_update(c, k);
            here++;
        }
        if (here) (void)ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
        changed += here;
    }
    int rc = batch ? ms_batch_end(s) : 0;
    if (ms_flush(s) != 0) rc = -1;
    return rc == 0 ? changed : -1;
}

int ms_msg_delete(ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16], const uint8_t device[32],
                  uint64_t msg_id) {
    if (!s || !conv_id || !sender) return -1;
    ms_conv *c = ms_conv_msgs_find(s, conv_id::from(conv_id));
    if (!c) return -1;
    ms_msg_ident ident;
    ident.sender = user_id::from(sender);
    memcpy(ident.sender_device, device ? device : ZERO_DEVICE, 32);
    ident.msg_id = msg_id;
    ms_archive_append(s, conv_id, is_zero_device(device) ? ms_msg_other : ms_reaction_mismatch, &ident, NULL, 0);
    ms_msg *m = find_msg(c, user_id::from(sender), device, msg_id);
    if (!m || m->type == CONTENT_DELETE) return 0;
    wipe_text(m);
    m->type = CONTENT_DELETE;
    return save_msgs(s, c) == 0 ? 1 : -1;
}

int ms_msg_edit(ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16], const uint8_t device[32],
                uint64_t msg_id, const char *text, uint64_t len) {
    if (!s || !conv_id || !sender || len > MS_TEXT_MAX || (!text && len)) return -1;
    ms_conv *c = ms_conv_msgs_find(s, conv_id::from(conv_id));
    if (!c) return -1;
    /* A message a trim is copying to the archive leaves the window first:
     * the edit would otherwise go with the window's copy. */
    (void)ms_trims_settle(s);
    ms_msg *m = find_msg(c, user_id::from(sender), device, msg_id);
    /* An older message moved to the archive takes its edit there: its old
     * words would otherwise stay, found by a search and shown when it is
     * read again. */
    if (!m) return ms_archive_edit(s, conv_id::from(conv_id), user_id::from(sender), device, msg_id, text, len);
    if (m->type != CONTENT_TEXT && m->type != CONTENT_REPLY) return 0;
    /* A reply keeps what it quotes: only its own text after the head is
     * replaced. */
    const uint64_t head = m->type == CONTENT_REPLY ? CONTENT_TARGET_SIZE : 0;
    if (head && (!m->text || m->text_len < head)) return 0;
    if (head + len > MS_TEXT_MAX) return -1;
    char *copy = NULL;
    if (head + len) {
        copy = (char *)malloc((size_t)(head + len) + 1);
        if (!copy) return -1;
        if (head) memcpy(copy, m->text, (size_t)head);
        if (len) memcpy(copy + head, text, (size_t)len);
        copy[head + len] = 0;
    }
    wipe_text(m);
    m->text = copy;
    m->text_len = head + len;
    m->edited = 1;
    return save_msgs(s, c) == 0 ? 1 : -1;
}

/* ---- reactions ---- */

int ms_msg_react(ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16], const uint8_t device[32],
                 uint64_t msg_id, const uint8_t reactor[16], const char *name, int add) {
    if (!s || !conv_id || !sender || !reactor || !name) return -1;
    size_t n = strnlen(name, MS_REACTION_NAME_MAX + 1);
    if (n == 0 || n > MS_REACTION_NAME_MAX) return -1;
    ms_conv *c = ms_conv_msgs_find(s, conv_id::from(conv_id));
    if (!c) return -1;
    const uint8_t *dev = device ? device : ZERO_DEVICE;
    uint32_t found = c->reaction_count;
    for (uint32_t i = 0; i < c->reaction_count && found == c->reaction_count; i++) {
        const ms_reaction *r = &c->reactions[i];
        if (r->msg_id == msg_id && r->sender.is(sender) && memcmp(r->sender_device, dev, 32) == 0 &&
            r->reactor.is(reactor) && strcmp(r->name, name) == 0)
            found = i;
    }
    bool present = found < c->reaction_count;
    if (add == present) return 0;
    if (add) {
        if (ms_reactions_append(c, sender, dev, msg_id, reactor, name) != 0) return -1;
    } else {
        c->reactions[found] = c->reactions[c->reaction_count - 1];
        c->reaction_count--;
        memset(&c->reactions[c->reaction_count], 0, sizeof(ms_reaction));
    }
    return save_msgs(s, c);
}

size_t ms_msg_reactions(const ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16],
                        const uint8_t device[32], uint64_t msg_id, const uint8_t own_user[16], ms_reaction_count *out,
                        size_t capacity) {
    if (!s || !conv_id || !sender || !out || capacity == 0) return 0;
    const ms_conv *c = ms_conv_msgs_lookup(s, conv_id::from(conv_id));
    if (!c) return 0;
    bool by_device = !is_zero_device(device);
    size_t filled = 0;
    for (uint32_t i = 0; i < c->reaction_count; i++) {
        const ms_reaction *r = &c->reactions[i];
        if (r->msg_id != msg_id || !r->sender.is(sender)) continue;
        if (!is_zero_device(r->sender_device) && !(by_device && memcmp(r->sender_device, device, 32) == 0)) continue;
        size_t e = 0;
        while (e < filled && strcmp(out[e].name, r->name) != 0)
            e++;
        if (e == filled) {
            if (filled == capacity) continue;
            memset(&out[e], 0, sizeof(out[e]));
            memcpy(out[e].name, r->name, sizeof(r->name));
            filled++;
        }
        out[e].count++;
        if (own_user && r->reactor.is(own_user)) out[e].own = 1;
    }
    return filled;
}

/* ---- look-ups ---- */

int ms_msg_sent_again(uint8_t type) {
    return type == CONTENT_TEXT || type == CONTENT_REPLY || type == CONTENT_STICKER || type == CONTENT_FILE ||
           type == CONTENT_VOICE;
}

size_t ms_msg_unconfirmed_texts(const ms_store *s, const user_id &sender, ms_msg_ref *out, size_t capacity) {
    if (!s) return 0;
    size_t n = 0;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        /* a window still on disk whose summary holds nothing to send again stays there */
        const ms_head *h = ms_conv_head(&s->convs[i]);
        if (h && h->unconfirmed == 0) continue;
        const ms_conv *c = ms_conv_msgs_at(s, i);
        for (uint32_t k = 0; k < c->msg_count; k++) {
            const ms_msg *m = &c->msgs[k];
            if (m->state != MS_STATE_UNCONFIRMED || !ms_msg_sent_again(m->type) || m->sender != sender) continue;
            if (out && n < capacity) {
                out[n].conv = c->id;
                memcpy(out[n].sender_device, m->sender_device, 32);
                out[n].msg_id = m->msg_id;
            }
            n++;
        }
    }
    return n;
}

int ms_msg_at(const ms_store *s, const uint8_t conv_id[16], uint32_t index, ms_msg_view *out) {
    if (!s || !conv_id || !out) return -1;
    const ms_conv *c = ms_conv_lookup(s, conv_id::from(conv_id));
    /* the home list's newest message of a window still on disk */
    const ms_head *h = ms_conv_head(c);
    if (h && h->has_last && index + 1 == h->msg_count) {
        fill_view(out, c, &h->last, true);
        return 0;
    }
    c = ms_conv_msgs_lookup(s, conv_id::from(conv_id));
    if (!c || index >= c->msg_count) return -1;
    fill_view(out, c, &c->msgs[index], true);
    return 0;
}

int ms_msg_before(const ms_store *s, const conv_id &conv, uint64_t order_time, ms_msg_view *out) {
    if (!s || !out) return -1;
    const ms_conv *c = ms_conv_msgs_lookup(s, conv);
    for (uint32_t i = c ? c->msg_count : 0; i > 0; i--) {
        const ms_msg *m = &c->msgs[i - 1];
        if (m->order_time == 0 || m->order_time >= order_time) continue; /* waiting ones sit last */
        fill_view(out, c, m, true);
        return 0;
    }
    return -1;
}

int ms_msg_find(const ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16], uint64_t msg_id,
                ms_msg_view *out) {
    if (!s || !conv_id || !sender || !out) return -1;
    const ms_conv *c = ms_conv_msgs_lookup(s, conv_id::from(conv_id));
    if (!c) return -1;
    const ms_msg *m = find_msg(c, user_id::from(sender), NULL, msg_id);
    if (!m) return -1;
    fill_view(out, c, m, false);
    return 0;
}

int ms_msg_find_from(const ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                     uint64_t msg_id, ms_msg_view *out) {
    if (!s || !device || !out) return -1;
    const ms_conv *c = ms_conv_msgs_lookup(s, conv);
    const ms_msg *m = c ? find_msg(c, sender, device, msg_id) : NULL;
    if (!m) return -1;
    fill_view(out, c, m, true);
    return 0;
}

int ms_msg_held_from(const ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                     uint64_t msg_id) {
    if (!s || !device) return 0;
    const ms_conv *c = ms_conv_msgs_lookup(s, conv);
    if (!c) return 0;
    /* newest first: what is asked about (our own copy coming back) is
     * recent, and whether it is held does not depend on the order */
    const bool by_device = !is_zero_device(device);
    for (uint32_t i = c->msg_count; i-- > 0;) {
        const ms_msg *m = &c->msgs[i];
        if (m->msg_id == msg_id && m->sender == sender && (!by_device || memcmp(m->sender_device, device, 32) == 0))
            return 1;
    }
    return 0;
}

int ms_msg_find_exact(const ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                      uint64_t msg_id, ms_msg_view *out) {
    if (!s || !device || !out) return -1;
    const ms_conv *c = ms_conv_msgs_lookup(s, conv);
    if (!c) return -1;
    for (uint32_t i = 0; i < c->msg_count; i++) {
        const ms_msg *m = &c->msgs[i];
        if (m->msg_id == msg_id && m->sender == sender && memcmp(m->sender_device, device, 32) == 0) {
            fill_view(out, c, m, true);
            return 0;
        }
    }
    return -1;
}

uint32_t ms_conv_msg_count(const ms_store *s, const uint8_t id[16]) {
    if (!id) return 0;
    const conv_id conv = conv_id::from(id);
    const ms_head *h = ms_conv_head(ms_conv_lookup(s, conv));
    if (h) return h->msg_count;
    const ms_conv *c = ms_conv_msgs_lookup(s, conv);
    return c ? c->msg_count : 0;
}

uint64_t ms_conv_newest_other_seq(const ms_store *s, const conv_id &id, const user_id &own) {
    const ms_conv *c = ms_conv_msgs_lookup(s, id);
    if (!c) return 0;
    uint64_t best = 0;
    for (uint32_t i = 0; i < c->msg_count; i++)
        if (c->msgs[i].order_time > best && c->msgs[i].sender != own) best = c->msgs[i].order_time;
    return best;
}

uint64_t ms_conv_oldest_time(const ms_store *s, const uint8_t id[16]) {
    if (!id) return 0;
    const ms_conv *c = ms_conv_msgs_lookup(s, conv_id::from(id));
    if (!c) return 0;
    for (uint32_t i = 0; i < c->msg_count; i++)
        if (c->msgs[i].order_time) return c->msgs[i].order_time;
    return 0;
}

uint32_t ms_conv_revision(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    return c ? c->revision : 0;
}

/* ---- conversations ---- */

int ms_conv_delete(ms_store *s, const uint8_t id[16]) {
    if (!s || !id) return -1;
    ms_conv *c = ms_conv_find(s, conv_id::from(id));
    if (!c) return -1;
    const conv_id gone = c->id;
    ms_msgs_release(c);
    ms_members_free(c);
    uint32_t index = (uint32_t)(c - s->convs);
    memmove(c, c + 1, (size_t)(s->conv_count - index - 1) * sizeof(ms_conv));
    s->conv_count--;
    s->conv_removals++;
    __atomic_store_n(&s->lookup_hint, 0u, __ATOMIC_RELAXED); /* the indexes after it moved */
    crypto_wipe(&s->convs[s->conv_count], sizeof(ms_conv));  /* keys of the last slot's old copy */
    /* The conversation leaves "convs.dat" before its files go: a crash in
     * between leaves files without a conversation, removed at the next open,
     * never a conversation without its history. */
    int rc = ms_conv_changed(s, NULL, MS_CHANGE_NOW);
    if (rc == 0 && ms_batch_active(s)) rc = ms_commit_early(s); /* "convs.dat" now, not at the batch's end */
    if (rc != 0) return rc;
    if (ms_conv_delete_pause) ms_conv_delete_pause();
    ms_archive_remove(s, gone.b);
    ms_msgs_remove_file(s, gone);
    return 0;
}

int ms_conv_clear_history(ms_store *s, const uint8_t id[16]) {
    ms_conv *c = ms_conv_find_bytes(s, id);
    if (!c) return -1;
    if (c->newest_received > c->cleared_at) c->cleared_at = c->newest_received;
    c->cleared = 1;
    ms_msgs_release(c);
    c->msgs_state = MS_MSGS_IN; /* an empty window: its files go next */
    ms_msgs_remove_file(s, c->id);
    /* Cleared messages must not stay on disk or in search. */
    ms_archive_remove(s, c->id.b);
    int rc = ms_conv_changed(s, c, MS_CHANGE_NOW);
    if (rc == 0 && ms_batch_active(s)) rc = ms_commit_early(s); /* the mark as durable as the removal */
    return rc;
}

int ms_conv_is_cleared(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    return c ? (c->cleared ? 1 : 0) : -1;
}

uint64_t ms_conv_cleared_at(const ms_store *s, const uint8_t id[16]) {
    const ms_conv *c = ms_conv_lookup_bytes(s, id);
    return c ? c->cleared_at : 0;
}
