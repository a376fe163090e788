#include "store_batch.h"
#include "store_internal.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "crypto_core.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "pair_sessions.h"
#include "store_envelope.h"
#include "store_files.h"
#include "store_fs.h"

namespace {

struct held_pair {
    user_id user;
    uint8_t device[32];
    uint8_t *bytes; /* in the locked area */
    size_t length;
};

}  // namespace

/* Held records live in locked buffers of MS_RATCHET_STATE_MAX bytes; those
 * let go are wiped and kept (up to SPARE_MAX) for the next batch, so that a
 * send does not map and lock new pages every time. */
#define SPARE_MAX 8

struct ms_batch {
    unsigned depth;
    held_pair *pairs;
    size_t count, cap;
    uint8_t *spare[SPARE_MAX];
    size_t spare_count;
    uint8_t *prekeys; /* in the locked area; NULL when none is held */
    size_t prekeys_length;
    uint8_t (*rinit)[MS_RINIT_DIGEST_SIZE];
    size_t rinit_count, rinit_cap;
};

namespace {

ms_batch *batch_of(ms_store *s) {
    if (!s->batch) s->batch = (ms_batch *)calloc(1, sizeof(ms_batch));
    return s->batch;
}

uint8_t *take_buffer(ms_batch *b) {
    if (b->spare_count) return b->spare[--b->spare_count];
    return (uint8_t *)crypto_secure_alloc(MS_RATCHET_STATE_MAX);
}

void give_buffer(ms_batch *b, uint8_t *buf) {
    if (!buf) return;
    if (b->spare_count == SPARE_MAX) {
        crypto_secure_free(buf);
        return;
    }
    crypto_wipe(buf, MS_RATCHET_STATE_MAX);
    b->spare[b->spare_count++] = buf;
}

void drop_at(ms_batch *b, size_t i) {
    give_buffer(b, b->pairs[i].bytes);
    b->pairs[i] = b->pairs[b->count - 1];
    memset(&b->pairs[b->count - 1], 0, sizeof(held_pair));
    b->count--;
}

uint64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void forget_preambles(ms_batch *b) {
    if (b->prekeys) crypto_secure_free(b->prekeys); /* wipes */
    b->prekeys = NULL;
    b->prekeys_length = 0;
    b->rinit_count = 0;
}

held_pair *find_pair(const ms_batch *b, const user_id &user, const uint8_t device[32]) {
    if (!b) return NULL;
    for (size_t i = 0; i < b->count; i++)
        if (b->pairs[i].user == user && memcmp(b->pairs[i].device, device, 32) == 0) return &b->pairs[i];
    return NULL;
}

ms_file_ref pair_ref(const ms_batch *b, size_t i) {
    return ms_file_ref{MS_KIND_PAIR, b->pairs[i].user.b, b->pairs[i].device, 0};
}

/* Replaces the held pair records: each new content made durable beside its
 * file, then all of them renamed into place and the store's folder synced
 * once for all (replaced one by one, a batch holding several devices'
 * records paid that sync once per record). Then they are durable and the
 * batch lets them go. -1 at the first failure: every record stays held
 * (the next commit writes it again; one renamed before the failure holds
 * that same content) and no temporary is left. */
int write_pairs(ms_store *s, ms_batch *b) {
    char folder_of[MS_FILE_PATH_SIZE];
    ms_file_ref first = pair_ref(b, 0);
    if (ms_file_path(s, &first, folder_of, sizeof(folder_of)) != 0) return -1;
    ms_io_leave(s); /* the held records are the batch's own copies */
    size_t staged = 0, placed = 0;
    for (ms_file_ref ref; staged < b->count; staged++) {
        ref = pair_ref(b, staged);
        if (ms_seal_ref_stage(s, &ref, b->pairs[staged].bytes, b->pairs[staged].length) != 0) break;
    }
    bool ok = staged == b->count;
    while (ok && placed < b->count) {
        ms_file_ref ref = pair_ref(b, placed++);
        ok = ms_seal_ref_place(s, &ref) == 0; /* a failed one removed its temporary */
    }
    for (size_t i = placed; i < staged; i++) {
        ms_file_ref ref = pair_ref(b, i);
        ms_seal_ref_unstage(s, &ref);
    }
    ok = ok && store_sync_parent(folder_of) == 0;
    ms_io_enter(s);
    if (!ok) return -1;
    while (b->count)
        drop_at(b, b->count - 1);
    return 0;
}

}  // namespace

int ms_batch_begin(ms_store *s) {
    if (!s) return -1;
    ms_batch *b = batch_of(s);
    if (!b) return -1;
    b->depth++;
    return 0;
}

int ms_batch_end(ms_store *s) {
    if (!s || !s->batch || s->batch->depth == 0) return -1;
    if (--s->batch->depth > 0) return 0;
    /* Nothing the batch made leaves before its end: its own copies and
     * states go with the received messages, one append and one fdatasync
     * per conversation instead of two. */
    for (uint32_t i = 0; i < s->conv_count; i++)
        (void)ms_journal_join_late(&s->convs[i]); /* no memory: the late append takes them */
    return ms_commit_early(s);
}

int ms_batch_active(const ms_store *s) { return s && s->batch && s->batch->depth > 0 ? 1 : 0; }

int ms_batch_barrier(ms_store *s) {
    if (!s) return -1;
    int rc = 0;
    for (uint32_t i = 0; i < s->conv_count; i++)
        if (ms_journal_write(s, &s->convs[i], 0) != 0) rc = -1;
    return rc;
}

int ms_commit_early(ms_store *s) { return ms_commit_early_force(s, 0); }

int ms_commit_early_force(ms_store *s, int force) {
    if (!s) return 0;
    /* A trim's archive write that is done lets its messages go: the
     * message file is then written whole below. */
    (void)ms_trims_poll(s);
    /* Messages before the pair records that opened them: a crash between
     * loses no message whose key was spent (the server delivers it again
     * and the duplicate rule takes it once). */
    if (ms_batch_barrier(s) != 0) return -1;
    int rc = 0;
    for (uint32_t i = 0; i < s->conv_count; i++)
        if (s->convs[i].msgs_unsaved && ms_save_msgs(s, &s->convs[i]) != 0) rc = -1;
    if (rc != 0) return -1;
    /* A window a trim shortened: folded on the fold's thread when it is on
     * (the file and its journal meanwhile hold the messages in both places,
     * which is no loss). */
    for (uint32_t i = 0; i < s->conv_count; i++)
        if (s->convs[i].fold_due && ms_fold_if_due(s, &s->convs[i]) != 0) rc = -1;
    if (rc != 0) return -1;
    ms_batch *b = s->batch;
    if (b && b->count && write_pairs(s, b) != 0) return -1; /* they keep waiting */
    /* Then what answered a preamble: its one-time prekey goes, and the
     * preamble is known as answered, only once what it opened is durable. */
    if (ms_batch_write_preambles(s) != 0) return -1;
    /* Then the counters and sync marks, after the delivery states and
     * server times appended without a sync of their own: a mark on disk
     * ahead of a server time learnt would not bring it again. Those are
     * also synced at a forced flush and once they are MS_MARKS_EVERY_MS
     * old; a failure there keeps them waiting. */
    uint64_t now = mono_ms();
    const bool convs_due = s->dirty && (s->dirty_now || force || now - s->convs_written_ms >= MS_MARKS_EVERY_MS);
    if (ms_journal_sync(s, convs_due || force) != 0 && (convs_due || force)) return -1;
    if (convs_due) {
        if (ms_save_convs(s) != 0) return -1;
        s->dirty = 0;
        s->dirty_now = 0;
        s->convs_written_ms = now;
    }
    return 0;
}

int ms_batch_write_preambles(ms_store *s) {
    ms_batch *b = s ? s->batch : NULL;
    if (b && b->prekeys) {
        if (ms_save_prekeys_now(s, b->prekeys, b->prekeys_length) != 0) return -1;
        crypto_secure_free(b->prekeys);
        b->prekeys = NULL;
        b->prekeys_length = 0;
    }
    while (b && b->rinit_count) {
        if (ms_rinit_add_now(s, b->rinit[0]) != 0) return -1;
        memmove(b->rinit[0], b->rinit[1], (b->rinit_count - 1) * MS_RINIT_DIGEST_SIZE);
        b->rinit_count--;
    }
    return 0;
}

int ms_commit_late(ms_store *s) {
    if (!s) return 0;
    int rc = 0;
    for (uint32_t i = 0; i < s->conv_count; i++)
        if (ms_journal_write(s, &s->convs[i], 1) != 0) rc = -1;
    return rc;
}

int ms_batch_hold_ratchet(ms_store *s, const uint8_t user[16], const uint8_t device[32], const uint8_t *bytes,
                          size_t length) {
    if (!ms_batch_active(s) || !user || !device || !bytes || !length || length > MS_RATCHET_STATE_MAX) return -1;
    ms_batch *b = s->batch;
    held_pair *p = find_pair(b, user_id::from(user), device);
    if (p) {
        memcpy(p->bytes, bytes, length);
        if (length < p->length) crypto_wipe(p->bytes + length, p->length - length);
        p->length = length;
        return 0;
    }
    uint8_t *copy = take_buffer(b);
    if (!copy) return -1;
    memcpy(copy, bytes, length);
    if (b->count == b->cap) {
        size_t cap = b->cap ? b->cap * 2 : 8;
        held_pair *grown = (held_pair *)realloc(b->pairs, cap * sizeof(held_pair));
        if (!grown) {
            give_buffer(b, copy);
            return -1;
        }
        b->pairs = grown;
        b->cap = cap;
    }
    p = &b->pairs[b->count++];
    p->user = user_id::from(user);
    memcpy(p->device, device, 32);
    p->bytes = copy;
    p->length = length;
    return 0;
}

size_t ms_batch_held_ratchet(const ms_store *s, const uint8_t user[16], const uint8_t device[32], uint8_t *out,
                             size_t capacity, int *held) {
    if (held) *held = 0;
    if (!s || !user || !device) return 0;
    const held_pair *p = find_pair(s->batch, user_id::from(user), device);
    if (!p) return 0;
    if (held) *held = 1;
    if (!out || p->length > capacity) return 0;
    memcpy(out, p->bytes, p->length);
    return p->length;
}

void ms_batch_drop_ratchets(ms_store *s, const uint8_t *user, const uint8_t device[32]) {
    if (!s || !s->batch || !device) return;
    ms_batch *b = s->batch;
    for (size_t i = 0; i < b->count;) {
        if ((!user || b->pairs[i].user.is(user)) && memcmp(b->pairs[i].device, device, 32) == 0)
            drop_at(b, i);
        else
            i++;
    }
}

void ms_batch_forget_ratchets(ms_store *s) {
    if (!s || !s->batch) return;
    while (s->batch->count)
        drop_at(s->batch, s->batch->count - 1);
    forget_preambles(s->batch);
}

int ms_batch_hold_prekeys(ms_store *s, const uint8_t *bytes, size_t length) {
    if (!ms_batch_active(s) || !bytes || !length) return -1;
    uint8_t *copy = (uint8_t *)crypto_secure_alloc(length);
    if (!copy) return -1;
    memcpy(copy, bytes, length);
    if (s->batch->prekeys) crypto_secure_free(s->batch->prekeys);
    s->batch->prekeys = copy;
    s->batch->prekeys_length = length;
    return 0;
}

size_t ms_batch_held_prekeys(const ms_store *s, uint8_t *out, size_t capacity, int *held) {
    if (held) *held = 0;
    if (!s || !s->batch || !s->batch->prekeys) return 0;
    if (held) *held = 1;
    if (!out || s->batch->prekeys_length > capacity) return 0;
    memcpy(out, s->batch->prekeys, s->batch->prekeys_length);
    return s->batch->prekeys_length;
}

int ms_batch_hold_rinit(ms_store *s, const uint8_t digest[MS_RINIT_DIGEST_SIZE]) {
    if (!ms_batch_active(s) || !digest) return -1;
    ms_batch *b = s->batch;
    if (b->rinit_count == b->rinit_cap) {
        size_t cap = b->rinit_cap ? b->rinit_cap * 2 : 4;
        uint8_t(*grown)[MS_RINIT_DIGEST_SIZE] =
            (uint8_t(*)[MS_RINIT_DIGEST_SIZE])realloc(b->rinit, cap * MS_RINIT_DIGEST_SIZE);
        if (!grown) return -1;
        b->rinit = grown;
        b->rinit_cap = cap;
    }
    memcpy(b->rinit[b->rinit_count++], digest, MS_RINIT_DIGEST_SIZE);
    return 0;
}

int ms_batch_rinit_held(const ms_store *s, const uint8_t digest[MS_RINIT_DIGEST_SIZE]) {
    if (!s || !s->batch || !digest) return 0;
    for (size_t i = 0; i < s->batch->rinit_count; i++)
        if (crypto_equal(s->batch->rinit[i], digest, MS_RINIT_DIGEST_SIZE)) return 1;
    return 0;
}

void ms_batch_release(ms_store *s) {
    if (!s || !s->batch) return;
    ms_batch *b = s->batch;
    for (size_t i = 0; i < b->count; i++)
        crypto_secure_free(b->pairs[i].bytes);
    for (size_t i = 0; i < b->spare_count; i++)
        crypto_secure_free(b->spare[i]);
    forget_preambles(b);
    free(b->rinit);
    free(b->pairs);
    free(b);
    s->batch = NULL;
}
