/* The open conversation's snapshot for the window: the request the window
 * sets, the worker's rebuild after a pass that changed what it shows, and
 * the hand-over through a pointer swap under the view's own small lock.
 * A snapshot is one block (header, messages, reactions, texts) with a
 * reference count; the published pointer holds one reference, each taker
 * another. */
#include "kestrune_client_view.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "crypto_core.h"
#include "kestrune_client_api_internal.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "msg_store.h"

namespace {

// Refs counts the published pointer and each taker. Since messages, reactions and texts lie in the
// same allocation behind this struct, one count covers them all and a single free ends them.
struct view_block {
    kc_view_snapshot snap; /* first: the block is found from the snapshot the taker holds */
    std::atomic<uint32_t> refs;
    size_t size; /* the whole block, for the wipe */
};

// The cast holds only while snap is the first member of view_block. It drops the const because
// letting go changes refs, which sits beside the snapshot the taker may not write.
view_block *block_of(const kc_view_snapshot *snap) { return (view_block *)(uintptr_t)snap; }

// fetch_sub returns the count before the subtraction, so 1 means this caller held the last
// reference. The acquire-release order makes the other holders' earlier reads finish before the
// wipe.
void unref(view_block *b) {
    if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Read out first, because the wipe below clears the size field along with the rest of the
    // block.
    size_t size = b->size;
    b->refs.~atomic<uint32_t>();
    crypto_wipe(b, size);
    free(b);
}

}  // namespace

/* The view's record: not guarded by the client mutex. */
struct kc_view_state {
    pthread_mutex_t lock; /* held only to copy a request or swap a pointer */
    /* the request, set by the window */
    uint8_t conv[16];
    // 0 after a request with a NULL conv; conv then still holds the previous id, so open must be
    // tested before conv is used.
    int open;
    uint32_t first, count;
    uint64_t request;
    /* the published snapshot */
    view_block *current;
    uint64_t version;
    /* what the worker built last (worker only, under the client mutex) */
    uint64_t built_request;
    // The store's change counters at the last build; they are compared for equality with the
    // current ones to skip a rebuild that would show the same.
    uint32_t built_msgs, built_convs;
    int built_typing;
    int built_known;
};

// The zeroed record means no request, nothing published and version 0. c->view is set only once
// the lock works, so the other calls can take a non-NULL view as ready for use.
int kc_view_init(kestrune_client *c) {
    kc_view_state *v = (kc_view_state *)calloc(1, sizeof(kc_view_state));
    if (!v) return -1;
    if (pthread_mutex_init(&v->lock, NULL) != 0) {
        free(v);
        return -1;
    }
    c->view = v;
    return 0;
}

// Drops only the published pointer's reference. No other thread may still be in a set or acquire
// call, since the lock they use is destroyed here.
void kc_view_destroy(kestrune_client *c) {
    kc_view_state *v = c->view;
    if (!v) return;
    unref(v->current);
    pthread_mutex_destroy(&v->lock);
    free(v);
    c->view = NULL;
}

uint64_t kestrune_client_view_set(kestrune_client *c, const uint8_t conv[16], uint32_t first, uint32_t count) {
    if (!c || !c->view || (conv && count == 0)) return 0;
    if (count > KC_VIEW_MESSAGES_MAX) count = KC_VIEW_MESSAGES_MAX;
    kc_view_state *v = c->view;
    pthread_mutex_lock(&v->lock);
    v->open = conv ? 1 : 0;
    // A NULL conv with any count is accepted and closes the view. The snapshot already published
    // stays current and can still be acquired.
    if (conv) memcpy(v->conv, conv, 16);
    v->first = first;
    v->count = conv ? count : 0;
    // Counts before returning, so the first request is 1 and 0 stays free to mean a refused call
    // here and no request yet in the pass.
    uint64_t r = ++v->request;
    pthread_mutex_unlock(&v->lock);
    /* Ends the worker's poll (an event descriptor write needs no mutex):
     * the new range is published by the pass that follows, not after the
     * idle wait. */
    if (c->wake_fd_ready) {
        uint64_t one = 1;
        if (write(c->wake_fd, &one, sizeof(one)) < 0) {
            /* a full counter already wakes the poll */
        }
    }
    return r;
}

const kc_view_snapshot *kestrune_client_view_acquire(kestrune_client *c) {
    if (!c || !c->view) return NULL;
    kc_view_state *v = c->view;
    pthread_mutex_lock(&v->lock);
    view_block *b = v->current;
    // Must happen under the lock: while it is held, publish cannot swap the pointer, so the
    // published reference keeps the count at 1 or more. Relaxed order is enough because the mutex
    // already orders the block's contents.
    if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&v->lock);
    return b ? &b->snap : NULL;
}

void kestrune_client_view_release(kestrune_client *c, const kc_view_snapshot *snap) {
    (void)c;
    if (snap) unref(block_of(snap));
}

namespace {

struct request_copy {
    uint8_t conv[16];
    int open;
    uint32_t first, count;
    uint64_t request;
};

// Copies all fields under one hold of the lock, so the id, range and number belong to the same
// request. The lock is free again before the slow build, and a request set meanwhile is picked up
// by a later pass.
request_copy read_request(kc_view_state *v) {
    request_copy r;
    pthread_mutex_lock(&v->lock);
    memcpy(r.conv, v->conv, 16);
    r.open = v->open;
    r.first = v->first;
    r.count = v->count;
    r.request = v->request;
    pthread_mutex_unlock(&v->lock);
    return r;
}

/* Builds the snapshot of r from the store into one block; NULL when memory
 * runs out. */
view_block *build_locked(kestrune_client *c, const request_copy &r, int typing) {
    ms_store *st = c->store;
    kc_view_snapshot head;
    memset(&head, 0, sizeof(head));
    memcpy(head.conv, r.conv, 16);
    head.request = r.request;
    head.kind = -1;
    head.message_generation = ms_msg_change_count(st);
    head.conv_generation = ms_conv_change_count(st);
    head.peer_typing = typing;
    // Rows and texts are gathered in growing containers first, because the block's size is known
    // only once the range has been read.
    std::vector<kc_view_message> msgs;
    std::vector<kc_view_reaction> reactions;
    std::vector<size_t> text_at;
    std::string texts;
    // An unknown conversation still yields a snapshot, with known 0, kind -1 and no messages, so
    // the request gets its answer.
    if (ms_conv_find(st, r.conv)) {
        head.known = 1;
        head.kind = ms_conv_kind(st, r.conv);
        head.total = ms_conv_msg_count(st, r.conv);
        uint32_t first = r.first;
        // With 300 messages and a count of 50 the newest range starts at 250; with only 20
        // messages it starts at 0.
        if (first == KC_VIEW_NEWEST) first = head.total > r.count ? head.total - r.count : 0;
        if (first > head.total) first = head.total;
        // Compares the remainder instead of first + count, which could overflow. Of 300 messages
        // with a count of 50, first 100 ends at 150 and first 280 ends at 300.
        uint32_t end = head.total - first > r.count ? first + r.count : head.total;
        head.first = first;
        char local[64] = "";
        (void)ms_conv_title(st, r.conv, head.group_title, sizeof(head.group_title));
        (void)ms_conv_peer_profile(st, r.conv, head.peer_name, sizeof(head.peer_name), head.peer_about,
                                   sizeof(head.peer_about));
        (void)ms_conv_name(st, r.conv, local, sizeof(local));
        const char *pick = head.group_title[0] ? head.group_title : head.peer_name[0] ? head.peer_name : local;
        snprintf(head.title, sizeof(head.title), "%s", pick);
        head.verified = ms_conv_is_verified(st, r.conv) == 1 ? 1 : 0;
        head.identity_changed = ms_conv_identity_changed(st, r.conv) == 1 ? 1 : 0;
        ms_msg_view *mv = (ms_msg_view *)malloc(sizeof(ms_msg_view));
        ms_reaction_count *rc = (ms_reaction_count *)calloc(KC_VIEW_REACTIONS_MAX, sizeof(ms_reaction_count));
        bool ok = mv && rc;
        // The containers throw when memory runs out. Catching here lets the cleanup below run and
        // keeps the exception from passing the callers, which hold the client's mutex.
        try {
            msgs.reserve(end - first);
            for (uint32_t i = first; ok && i < end; i++) {
                // A failed read ends the range early but is no error: the snapshot is made with
                // the messages read so far, and head.count is taken from them.
                if (ms_msg_at(st, r.conv, i, mv) != 0) break;
                kc_view_message m;
                memset(&m, 0, sizeof(m));
                memcpy(m.sender, mv->sender, 16);
                memcpy(m.sender_device, mv->sender_device, 32);
                m.msg_id = mv->msg_id;
                m.sender_time = mv->sender_time;
                m.order_time = mv->order_time;
                m.type = mv->type;
                m.edited = mv->edited;
                m.state = mv->state;
                m.text_len = (uint32_t)mv->text_len;
                // An offset, not a pointer, since a later append may move the buffer. Texts "hi"
                // and "yes" get offsets 0 and 3, each followed by its NUL.
                text_at.push_back(texts.size());
                texts.append(mv->text, (size_t)mv->text_len);
                texts.push_back('\0');
                size_t n = ms_msg_reactions(st, r.conv, mv->sender, mv->sender_device, mv->msg_id, c->status.user_id,
                                            rc, KC_VIEW_REACTIONS_MAX);
                // The reactions of all messages share one array; a message without any gets count
                // 0 and an index that must not be read.
                m.reaction_first = (uint32_t)reactions.size();
                m.reaction_count = (uint32_t)n;
                for (size_t k = 0; k < n; k++) {
                    kc_view_reaction e;
                    memset(&e, 0, sizeof(e));
                    snprintf(e.name, sizeof(e.name), "%s", rc[k].name);
                    e.count = rc[k].count;
                    e.own = rc[k].own;
                    reactions.push_back(e);
                }
                msgs.push_back(m);
            }
        } catch (...) {
            ok = false;
        }
        if (mv) {
            // It still holds the plain text of the last message read.
            crypto_wipe(mv, sizeof(*mv));
            free(mv);
        }
        free(rc);
        if (!ok) {
            crypto_wipe(texts.data(), texts.size());
            return NULL;
        }
    }
    head.count = (uint32_t)msgs.size();
    head.reaction_total = (uint32_t)reactions.size();
    size_t msgs_at = sizeof(view_block);
    // Rounds up to the message type's alignment: with 8, an offset of 100 becomes 104. Reactions
    // and texts follow without padding, needing no stricter alignment than the messages.
    msgs_at = (msgs_at + alignof(kc_view_message) - 1) / alignof(kc_view_message) * alignof(kc_view_message);
    size_t reactions_at = msgs_at + msgs.size() * sizeof(kc_view_message);
    size_t texts_at = reactions_at + reactions.size() * sizeof(kc_view_reaction);
    size_t size = texts_at + texts.size();
    view_block *b = (view_block *)calloc(1, size);
    if (b) {
        // calloc does not construct the atomic. The starting 1 is the reference that publish hands
        // to the published pointer.
        new (&b->refs) std::atomic<uint32_t>(1);
        b->size = size;
        b->snap = head;
        kc_view_message *m = (kc_view_message *)((char *)b + msgs_at);
        kc_view_reaction *re = (kc_view_reaction *)((char *)b + reactions_at);
        char *t = (char *)b + texts_at;
        if (!msgs.empty()) memcpy(m, msgs.data(), msgs.size() * sizeof(kc_view_message));
        if (!reactions.empty()) memcpy(re, reactions.data(), reactions.size() * sizeof(kc_view_reaction));
        if (!texts.empty()) memcpy(t, texts.data(), texts.size());
        // Only now is the texts' final address known, so the offsets become pointers into the
        // block itself.
        for (size_t i = 0; i < msgs.size(); i++)
            m[i].text = t + text_at[i];
        b->snap.messages = m;
        b->snap.reactions = re;
    }
    crypto_wipe(texts.data(), texts.size());
    return b;
}

// Takes over the caller's reference to b. The version is written before the swap, while no taker
// can see the block, and a taker of the old one has already counted itself under the same lock.
void publish(kc_view_state *v, view_block *b) {
    pthread_mutex_lock(&v->lock);
    b->snap.version = ++v->version;
    view_block *old = v->current;
    v->current = b;
    pthread_mutex_unlock(&v->lock);
    unref(old); /* outside the lock: the last holder may wipe a large block */
}

}  // namespace

// Runs under the client's mutex and takes the view's lock inside it; nothing here takes them the
// other way round, which could deadlock.
void kc_view_pass_locked(kestrune_client *c) {
    kc_assert_locked(c);
    kc_view_state *v = c->view;
    if (!v || !c->store) return;
    request_copy r = read_request(v);
    if (!r.open || r.request == 0) return;
    int typing = kc_typing_shown_locked(c, r.conv);
    uint32_t msgs = ms_msg_change_count(c->store), convs = ms_conv_change_count(c->store);
    int known = ms_conv_find(c->store, r.conv) ? 1 : 0;
    // Typing is compared on its own because it also ends by time alone, with no change in the
    // store's counters.
    if (r.request == v->built_request && msgs == v->built_msgs && convs == v->built_convs &&
        typing == v->built_typing && known == v->built_known)
        return;
    view_block *b = build_locked(c, r, typing);
    if (!b) return; /* out of memory: the next pass tries again */
    // Recorded only after a successful build; set earlier, a failed one would look up to date and
    // not be tried again.
    v->built_request = r.request;
    v->built_msgs = msgs;
    v->built_convs = convs;
    v->built_typing = typing;
    v->built_known = known;
    publish(v, b);
}

// Builds without comparing and leaves the built_ fields alone, as they are the worker's; a later
// pass may therefore publish the same content again under a new version.
int kestrune_client_view_build(kestrune_client *c) {
    if (!c || !c->view) return -1;
    kc_lock(c);
    int rc = -1;
    request_copy r = read_request(c->view);
    if (c->store && r.open) {
        int typing = kc_typing_shown_locked(c, r.conv);
        view_block *b = build_locked(c, r, typing);
        if (b) {
            publish(c->view, b);
            rc = 0;
        }
    }
    kc_unlock(c);
    return rc;
}
