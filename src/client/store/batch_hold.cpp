#include "batch_hold.h"
#include "store_internal.h"

#include <stdlib.h>
#include <string.h>

#include "crypto_core.h"
#include "store_envelope.h"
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

/* The replaced records a commit keeps open until its folder's sync. */
#define RETIRE_AFTER_SYNC_MAX 16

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
    /* the held records' temporaries are written and synced
     * (ms_batch_stage_ratchets), waiting to be placed */
    bool staged;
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

void forget_prekeys(ms_batch *b) {
    if (b->prekeys) crypto_secure_free(b->prekeys); /* wipes */
    b->prekeys = NULL;
    b->prekeys_length = 0;
}

void forget_preambles(ms_batch *b) {
    forget_prekeys(b);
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

}  // namespace

int ms_batch_begin(ms_store *s) {
    if (!s) return -1;
    ms_batch *b = batch_of(s);
    if (!b) return -1;
    b->depth++;
    return 0;
}

int ms_batch_active(const ms_store *s) { return s && s->batch && s->batch->depth > 0 ? 1 : 0; }

int ms_batch_leave(ms_store *s) {
    if (!s || !s->batch || s->batch->depth == 0) return -1;
    return --s->batch->depth == 0 ? 1 : 0;
}

int ms_batch_hold_ratchet(ms_store *s, const user_id &user, const uint8_t device[32], const uint8_t *bytes,
                          size_t length) {
    if (!ms_batch_active(s) || !device || !bytes || !length || length > MS_RATCHET_STATE_MAX) return -1;
    ms_batch_unstage_ratchets(s); /* a temporary of the old content must not be placed */
    ms_batch *b = s->batch;
    held_pair *p = find_pair(b, user, device);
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
    p->user = user;
    memcpy(p->device, device, 32);
    p->bytes = copy;
    p->length = length;
    return 0;
}

size_t ms_batch_held_ratchet(const ms_store *s, const user_id &user, const uint8_t device[32], uint8_t *out,
                             size_t capacity, int *held) {
    if (held) *held = 0;
    if (!s || !device) return 0;
    const held_pair *p = find_pair(s->batch, user, device);
    if (!p) return 0;
    if (held) *held = 1;
    if (!out || p->length > capacity) return 0;
    memcpy(out, p->bytes, p->length);
    return p->length;
}

void ms_batch_drop_ratchets(ms_store *s, const user_id *user, const uint8_t device[32]) {
    if (!s || !s->batch || !device) return;
    ms_batch_unstage_ratchets(s);
    ms_batch *b = s->batch;
    for (size_t i = 0; i < b->count;) {
        if ((!user || b->pairs[i].user == *user) && memcmp(b->pairs[i].device, device, 32) == 0)
            drop_at(b, i);
        else
            i++;
    }
}

void ms_batch_forget_ratchets(ms_store *s) {
    if (!s || !s->batch) return;
    ms_batch_unstage_ratchets(s);
    while (s->batch->count)
        drop_at(s->batch, s->batch->count - 1);
    forget_preambles(s->batch);
}

int ms_batch_stage_ratchets(ms_store *s) {
    ms_batch *b = s ? s->batch : NULL;
    if (!b || !b->count || b->staged) return 0;
    ms_io_leave(s); /* the held records are the batch's own copies */
    size_t staged = 0;
    for (ms_file_ref ref; staged < b->count; staged++) {
        ref = pair_ref(b, staged);
        if (ms_seal_ref_stage(s, &ref, b->pairs[staged].bytes, b->pairs[staged].length) != 0) break;
    }
    const bool ok = staged == b->count;
    for (size_t i = 0; !ok && i < staged; i++) {
        ms_file_ref ref = pair_ref(b, i);
        ms_seal_ref_unstage(s, &ref);
    }
    ms_io_enter(s);
    b->staged = ok;
    return ok ? 0 : -1;
}

void ms_batch_unstage_ratchets(ms_store *s) {
    ms_batch *b = s ? s->batch : NULL;
    if (!b || !b->staged) return;
    ms_io_leave(s);
    for (size_t i = 0; i < b->count; i++) {
        ms_file_ref ref = pair_ref(b, i);
        ms_seal_ref_unstage(s, &ref);
    }
    ms_io_enter(s);
    b->staged = false;
}

/* Replaced one by one, a batch holding several devices' records paid the
 * folder's sync once per record. One renamed before a failure holds the
 * same content as the copy that stays held. The records replaced stay open
 * through the renames and are closed on the store's closing thread: where
 * freed blocks are discarded at once, each rename over a record otherwise
 * waited on the disk as long as a sync, in the commit's path. */
int ms_batch_write_ratchets(ms_store *s) {
    ms_batch *b = s ? s->batch : NULL;
    if (!b || !b->count) return 0;
    char folder_of[MS_FILE_PATH_SIZE];
    ms_file_ref first = pair_ref(b, 0);
    if (ms_file_path(s, &first, folder_of, sizeof(folder_of)) != 0) {
        ms_batch_unstage_ratchets(s);
        return -1;
    }
    if (ms_batch_stage_ratchets(s) != 0) return -1;
    /* closed after the folder's sync, so that their frees do not come
     * between the disk and that sync; past this many, at once */
    int replaced[RETIRE_AFTER_SYNC_MAX];
    size_t kept = 0;
    ms_io_leave(s);
    size_t placed = 0;
    bool ok = true;
    while (ok && placed < b->count) {
        ms_file_ref ref = pair_ref(b, placed++);
        int fd = -1;
        ok = ms_seal_ref_place(s, &ref, &fd) == 0; /* a failed one removed its temporary */
        if (fd >= 0 && kept < RETIRE_AFTER_SYNC_MAX)
            replaced[kept++] = fd;
        else if (fd >= 0)
            ms_retire_replaced(s, fd);
    }
    for (size_t i = placed; i < b->count; i++) {
        ms_file_ref ref = pair_ref(b, i);
        ms_seal_ref_unstage(s, &ref);
    }
    b->staged = false;
    ok = ok && store_sync_parent(folder_of) == 0;
    ms_io_enter(s);
    for (size_t i = 0; i < kept; i++)
        ms_retire_replaced(s, replaced[i]);
    if (!ok) return -1;
    while (b->count)
        drop_at(b, b->count - 1);
    return 0;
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

const uint8_t *ms_batch_prekeys_to_write(const ms_store *s, size_t *length) {
    if (length) *length = 0;
    if (!s || !s->batch || !s->batch->prekeys) return NULL;
    if (length) *length = s->batch->prekeys_length;
    return s->batch->prekeys;
}

void ms_batch_prekeys_written(ms_store *s) {
    if (s && s->batch) forget_prekeys(s->batch);
}

const uint8_t *ms_batch_rinit_to_write(const ms_store *s) {
    return s && s->batch && s->batch->rinit_count ? s->batch->rinit[0] : NULL;
}

void ms_batch_rinit_written(ms_store *s) {
    ms_batch *b = s ? s->batch : NULL;
    if (!b || !b->rinit_count) return;
    memmove(b->rinit[0], b->rinit[1], (b->rinit_count - 1) * MS_RINIT_DIGEST_SIZE);
    b->rinit_count--;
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
