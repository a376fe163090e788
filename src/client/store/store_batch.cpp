#include "store_batch.h"
#include "store_internal.h"

#include <time.h>

#include "msg_files.h"
#include "pair_sessions.h"
#include "store_files.h"

namespace {

uint64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

}  // namespace

int ms_batch_end(ms_store *s) {
    const int outermost = ms_batch_leave(s);
    if (outermost <= 0) return outermost; /* -1: none open; 0: an inner end */
    /* Nothing the batch made leaves before its end: its own copies and
     * states go with the received messages, one append and one fdatasync
     * per conversation instead of two. */
    for (uint32_t i = 0; i < s->conv_count; i++)
        (void)ms_journal_join_late(&s->convs[i]); /* no memory: the late append takes them */
    return ms_commit_early(s);
}

int ms_commit_early(ms_store *s) { return ms_commit_early_force(s, 0); }

int ms_commit_early_force(ms_store *s, int force) {
    if (!s) return 0;
    /* A trim's archive write that is done lets its messages go: the
     * message file is then written whole below. */
    (void)ms_trims_poll(s);
    /* Messages before the pair records that opened them: a crash between
     * loses no message whose key was spent (the server delivers it again
     * and the duplicate rule takes it once). The messages are written
     * first without waiting, and the disk writes them while the pair
     * records' new contents are written and synced beside their files;
     * the messages' own syncs then find little left to wait for, instead
     * of each file's write waiting for the sync before it. Only once they
     * returned is a pair record put in place. */
    int rc = ms_batch_barrier_write(s);
    const bool staged = rc == 0 && ms_batch_stage_ratchets(s) == 0;
    if (ms_batch_barrier_sync(s) != 0) rc = -1;
    if (rc != 0 || !staged) {
        ms_batch_unstage_ratchets(s);
        return -1;
    }
    for (uint32_t i = 0; i < s->conv_count; i++)
        if (s->convs[i].msgs_unsaved && ms_save_msgs(s, &s->convs[i]) != 0) rc = -1;
    /* A window a trim shortened: folded on the fold's thread when it is on
     * (the file and its journal meanwhile hold the messages in both places,
     * which is no loss). */
    const bool saved = rc == 0;
    for (uint32_t i = 0; saved && i < s->conv_count; i++)
        if (s->convs[i].fold_due && ms_fold_if_due(s, &s->convs[i]) != 0) rc = -1;
    if (rc != 0) {
        ms_batch_unstage_ratchets(s);
        return -1;
    }
    if (ms_batch_write_ratchets(s) != 0) return -1; /* they keep waiting */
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

int ms_commit_late(ms_store *s) {
    if (!s) return 0;
    int rc = 0;
    for (uint32_t i = 0; i < s->conv_count; i++)
        if (ms_journal_write(s, &s->convs[i], 1) != 0) rc = -1;
    return rc;
}
