/* Batches: one commit for what a pass of the run loop changed, instead of
 * one durable write per message, pair record and counter.
 *
 * While a batch is open, new messages wait in their conversation's journal
 * queue (msg_files.h), pair records replaced by ms_save_ratchet wait in the
 * batch (and ms_load_ratchet reads them there), and changes to "convs.dat"
 * only mark the store dirty. The batch's end writes them in the order that
 * keeps the crash rules: the received messages (one append per touched
 * conversation), then the pair records that opened them (each made
 * durable beside its file, then all renamed into place and the store's
 * folder synced once), then the prekey bundle and the answered preambles,
 * then "convs.dat" (outgoing counters and sync marks).
 * Whatever tells the server or the user that something arrived or was sent
 * goes out only after that commit; own copies, delivery states and server
 * times made outside a batch follow it (ms_commit_late; the session writes
 * own copies before the frames they are copies of leave). Those made inside
 * a batch go with its received messages, in the same append: nothing of the
 * batch leaves before its whole commit is durable, so an own copy on disk
 * before its counter or pair record names a frame no one saw, sent again
 * under its id. A write that fails keeps everything not
 * yet written waiting, in memory, for the next commit or ms_flush, and the
 * later steps are not taken.
 *
 * A pair record saved for the first time, and a set-aside one, is written
 * at once, after the waiting received messages (ms_batch_barrier). Not
 * thread-safe, like the rest of the store. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "store_types.h"

/* Opens a batch, or nests one in the open batch (only the outermost end
 * commits). 0, or -1 for NULL or when memory runs out (no batch then). */
int ms_batch_begin(ms_store *s);
/* Ends a batch; the outermost end commits as ms_commit_early does, with
 * the own copies and states waiting for the late append joined to the
 * received messages (ms_journal_join_late), and returns its result (0 for
 * an inner end, -1 for NULL or no batch open). The caller lets nothing the
 * batch made go out before that commit succeeded. */
int ms_batch_end(ms_store *s);
/* 1 while a batch is open, else 0 (also for NULL). */
int ms_batch_active(const ms_store *s);

/* How often "convs.dat" is written for the marks that move with every
 * frame (newest received) alone. A mark on disk that lags only brings
 * envelopes again after a crash (taken once by the duplicate rule); one
 * ahead of the messages would lose them, which the commit's order rules
 * out. */
#define MS_MARKS_EVERY_MS 1000u

/* Writes the waiting received messages, then the waiting pair records,
 * then "convs.dat" when a change of it waits (one that only moves marks:
 * when force is set or the file is MS_MARKS_EVERY_MS old). 0 when all of
 * it is durable (also when nothing waited, or for NULL); -1 at the first
 * failure, later steps not taken and everything not written still
 * waiting. ms_commit_early does not force. */
int ms_commit_early(ms_store *s);
int ms_commit_early_force(ms_store *s, int force);
/* Appends the waiting own copies, delivery states and server times: 0, or
 * -1 when an append failed (it keeps waiting). NULL gives 0. */
int ms_commit_late(ms_store *s);
/* Writes the waiting received messages only: 0 / -1 (NULL gives -1). */
int ms_batch_barrier(ms_store *s);

/* The batch's copy of a pair record. Holding: 0, or -1 when memory runs
 * out or no batch is open (nothing held). Reading: the record's length
 * copied into out, 0 when the batch holds none (or it does not fit).
 * Dropping: a removed pair (user NULL: every user of that device). */
int ms_batch_hold_ratchet(ms_store *s, const uint8_t user[16], const uint8_t device[32], const uint8_t *bytes,
                          size_t length);
[[nodiscard]] size_t ms_batch_held_ratchet(const ms_store *s, const uint8_t user[16], const uint8_t device[32],
                                           uint8_t *out, size_t capacity, int *held);
void ms_batch_drop_ratchets(ms_store *s, const uint8_t *user, const uint8_t device[32]);
/* Forgets every held pair record, and the held prekey bundle and answered
 * preambles with them (a failed commit: the states on disk stay the
 * current ones, and a preamble whose answer is forgotten can be answered
 * again). NULL is ignored. */
void ms_batch_forget_ratchets(ms_store *s);

/* The prekey bundle and the digests of answered preambles, held while a
 * batch is open and written by its commit after the pair records: a crash
 * before the messages and the pair state a preamble opened are durable
 * leaves its one-time prekey and no answered record, so the server's
 * delivery again is answered again. Holding: 0, or -1 when no batch is open
 * or memory runs out (nothing held). Reading the bundle: its length copied
 * into out, 0 when none is held (or it does not fit); *held says which.
 * ms_batch_rinit_held: 1 when the digest is held, else 0. */
int ms_batch_hold_prekeys(ms_store *s, const uint8_t *bytes, size_t length);
[[nodiscard]] size_t ms_batch_held_prekeys(const ms_store *s, uint8_t *out, size_t capacity, int *held);
int ms_batch_hold_rinit(ms_store *s, const uint8_t digest[MS_RINIT_DIGEST_SIZE]);
int ms_batch_rinit_held(const ms_store *s, const uint8_t digest[MS_RINIT_DIGEST_SIZE]);
/* Writes the held bundle, then the held answered records: 0 (also when
 * none is held or s is NULL), or -1 at the first failure (the rest keeps
 * waiting). The commit calls it after the pair records, and so does the
 * first save of a new pair record, which is written at once. */
int ms_batch_write_preambles(ms_store *s);
/* Wipes and frees the batch record (held pair records included); the store
 * calls it at close, after its last commit. NULL is ignored. */
void ms_batch_release(ms_store *s);
