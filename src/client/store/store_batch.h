/* Batches: one commit for what a pass of the run loop changed, instead of
 * one durable write per message, pair record and counter. This is the
 * commit's side; what the batch holds meanwhile, and whether one is open,
 * is the holding side (batch_hold.h, included here for the batch's callers).
 *
 * While a batch is open, new messages wait in their conversation's journal
 * queue (msg_files.h), pair records replaced by ms_save_ratchet wait in the
 * batch (and ms_load_ratchet reads them there), and changes to "convs.dat"
 * only mark the store dirty. The batch's end writes them in the order that
 * keeps the crash rules: the received messages (one append per touched
 * conversation), then the pair records that opened them (each made
 * durable beside its file, then all renamed into place and the store's
 * folder synced once), then the prekey bundle and the answered preambles,
 * then "convs.dat" (outgoing counters and sync marks). The messages'
 * appends are written first and synced after the pair records' new
 * contents, so that the disk's writes of them overlap instead of each
 * waiting for the sync before it; none of the pair records is renamed
 * before every message's fdatasync returned.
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
 * at once, after the waiting received messages (ms_batch_barrier,
 * msg_files.h). Not thread-safe, like the rest of the store. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "batch_hold.h"
#include "store_types.h"

/* Ends a batch; the outermost end commits as ms_commit_early does, with
 * the own copies and states waiting for the late append joined to the
 * received messages (ms_journal_join_late), and returns its result (0 for
 * an inner end, -1 for NULL or no batch open). The caller lets nothing the
 * batch made go out before that commit succeeded. */
int ms_batch_end(ms_store *s);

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
