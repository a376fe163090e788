/* A conversation's messages: the in-memory window (oldest first, kept in
 * order of server time), its message file "m_<conv>.dat" (version 10
 * written, 2..10 read), the journal "j_<conv>.dat" beside it, and the
 * archive "a_<conv>.dat" that older messages move into.
 *
 * The journal keeps a new message (or a delivery state, or a server time
 * learnt) from costing a rewrite of the whole window: each is one record
 * appended with one fdatasync. A record is sealed on its own under the store
 * key, its associated data naming the conversation, the generation of the
 * journal (16 random bytes) and its place in the journal. A crash at any
 * byte of an append leaves every earlier record readable and a torn end,
 * which the next append cuts off. A record that does not open with good
 * records after it is damage (record_scan.h): every record after it that
 * opens is read, the chat gets a notice where the messages were lost
 * (ms_conv_note_lost), and the journal is copied aside before the whole
 * file is written, so nothing after the damage is ever written over.
 *
 * The message file's header names its own generation and a base: the
 * generation of a journal and the number of its records the file already
 * holds. A journal of the file's own generation is read whole; otherwise
 * one of the base generation is read from the record after those. A
 * whole-file write takes a new generation (its base is itself, nothing
 * before it), which folds the journal in: a change other than a new
 * message, a state or a server time, or a journal grown past
 * MS_JOURNAL_FOLD_BYTES or the store's fold_records. With the fold's
 * thread (ms_set_trim_thread) a full journal, or a window a trim has
 * shortened, is folded there instead: the window is copied under a new
 * generation with the journal so far as its base, texts keep going to the
 * journal meanwhile, and once the file is on disk the next journal write
 * replaces the journal (one atomic write) by the records after the base
 * under the new generation. A crash at any point leaves the old file and
 * its journal, or the new file with the old journal (read from the base on),
 * or the new file and its journal. Version 9 files (own generation, no base)
 * and older ones (generation zero; so is a conversation without a message
 * file) read as before. Every trim rewrites the archive. Only the keeping
 * aside of a damaged archive or journal logs. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "archive_record.h"
#include "content_codec.h"
#include "message_records.h"
#include "store_types.h"

#define MS_MSG_LIMIT_DEFAULT 2000
#define MS_HISTORY_MAX 20000
#define MS_MSGS_VERSION 8       /* what ms_msgs_serialize writes (device links, backups) */
#define MS_MSGS_FILE_VERSION 10 /* the message file: a version 8 body after its generation and base */
#define MS_JOURNAL_FOLD_BYTES (1u << 20)
#define MS_JOURNAL_FOLD_RECORDS 4096u

/* 1 added, 0 taken as a duplicate, -1 refused or failed. Outside a batch
 * (store_batch.h) the message is durable when 1 comes back; inside one it
 * is durable once the batch ends without failing. */
int ms_add_message(ms_store *s, const ms_msg_view *v);
int ms_add_history_message(ms_store *s, const ms_msg_view *v);
int ms_insert_message(ms_store *s, const ms_msg_view *v, int history);
/* An own message that has no server time yet takes order_time (the sequence
 * the server's acceptance gave it) and moves to its place by the order
 * rule; written with the delivery states. 1 moved, 0 already timed or not
 * found, -1 for a NULL store, a zero time or a failed note of the change. */
int ms_msg_learn_order_time(ms_store *s, const conv_id &conv, const user_id &sender, uint64_t msg_id,
                            uint64_t order_time);
/* As ms_msg_learn_order_time, for the message of exactly this sending
 * device (zeros: kept without one; NULL: any device). */
int ms_msg_learn_order_time_from(ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                                 uint64_t msg_id, uint64_t order_time);

/* Inserts one record by the order rule and copies the text; 0, or -1 when
 * memory runs out (nothing inserted). out_index gets the position used. */
int ms_msgs_insert(ms_conv *c, const uint8_t sender[16], const uint8_t sender_device[32], uint64_t msg_id,
                   uint64_t sender_time, uint64_t order_time, uint8_t type, uint8_t edited, uint8_t state,
                   const char *text, uint64_t len, uint32_t *out_index);
/* Takes the message at index out of the array, wiping its text. */
void ms_msgs_remove(ms_conv *c, uint32_t index);
/* Appends one reaction (a NULL device stores zeros; the name is cut to 32
 * bytes); 0 / -1 (also for an empty name, which the file cannot hold). */
int ms_reactions_append(ms_conv *c, const uint8_t sender[16], const uint8_t sender_device[32], uint64_t msg_id,
                        const uint8_t reactor[16], const char *name);
/* Wipes every text and frees the message and reaction arrays. */
void ms_msgs_release(ms_conv *c);

/* Writes the conversation's message file from memory under a new
 * generation, which folds the journal in (after a fold of it under way on
 * its thread, which it waits for); 0 / -1 (also while the conversation is
 * marked MS_LOST_HELD). */
int ms_save_msgs(ms_store *s, ms_conv *c);
/* Writes the message file again when a trim left it behind the window
 * (fold_due): on the fold's thread when it is on and free, else at once;
 * 0 (also when nothing is due or the fold's thread is busy) / -1. */
int ms_fold_if_due(ms_store *s, ms_conv *c);
/* Waits for a fold under way on its thread and applies it: 1 applied, 0
 * none ran (or NULL). */
int ms_fold_settle(ms_store *s);
/* Called on the fold's thread before it writes the file, when set (tests
 * hold a fold there to look at the files meanwhile). */
extern void (*ms_fold_pause)(void);

/* The records waiting for the journal: those of received messages first
 * (late 0), and those that follow the outgoing counters (late 1: own
 * copies, delivery states, server times). */
int ms_journal_waiting(const ms_conv *c, int late);
/* Appends the waiting records of one kind with one write and one
 * fdatasync (after a fold's file landed: replaces the journal by the
 * records past its base and these, under its generation), or writes the
 * whole file when the journal should be folded and the fold's thread is
 * off; then starts a fold on that thread when the journal is full. Records
 * received that are only texts' delivery states and server times are
 * appended without the fdatasync (see ms_journal_sync). 0 (also when none
 * wait), -1 when the write failed (they keep waiting). Neither argument
 * may be NULL. */
int ms_journal_write(ms_store *s, ms_conv *c, int late);
/* Appends every conversation's waiting records of received messages (late
 * 0): the first step of a batch's commit, and what a record written at
 * once inside a batch waits for. 0, or -1 when an append failed (it keeps
 * waiting; the other conversations' are still written); NULL gives -1. */
int ms_batch_barrier(ms_store *s);
/* ms_batch_barrier in two halves, for a commit that writes its other files
 * before it syncs any: the write writes every conversation's waiting
 * received records, those it can (an existing journal's plain append)
 * without their fdatasync and counted only by the sync, the others synced
 * at once as ms_batch_barrier would; the sync makes the ones written ahead
 * durable, after which they no longer wait. A sync that fails leaves its
 * records waiting (the next write cuts their bytes off). Each: 0, or -1
 * when one failed (the others are still written or synced); NULL gives
 * -1. The sync follows every write with nothing written to a journal in
 * between. */
int ms_batch_barrier_write(ms_store *s);
int ms_batch_barrier_sync(ms_store *s);
/* Moves the records waiting for the late append (own copies, states)
 * behind those of received messages, in the order they would have been
 * appended, so that the next append of the conversation writes both with
 * one fdatasync: for a commit whose frames are all held until it ends,
 * where nothing of the late records can be seen before the counters and
 * pair records are durable. 0 (also when none wait), or -1 when memory
 * runs out (they stay waiting for the late append). c may not be NULL. */
int ms_journal_join_late(ms_conv *c);
/* Notes a delivery state or server time of the message at index for the
 * journal (with the received messages, in the order of the changes);
 * nothing when memory runs out (the next whole-file write has it). */
void ms_journal_note_update(ms_conv *c, uint32_t index);
/* Makes durable the journals that end in records appended without an
 * fdatasync: all of them, or (all 0) those written MS_MARKS_EVERY_MS ago
 * or more. The next synced append of a conversation does it for its
 * journal too. 0 (also for NULL or when none waits), or -1 when one could
 * not be synced (it stays waiting). */
int ms_journal_sync(ms_store *s, int all);
/* Removes the conversation's journal; 0 / -1 (a missing file is fine; a
 * NULL store gives -1). */
int ms_journal_remove(ms_store *s, const conv_id &conv);
/* Serialises the conversation's messages (version 8) into a new buffer the
 * caller wipes and frees; NULL when memory runs out. */
uint8_t *ms_msgs_serialize(const ms_conv *c, size_t *out_len);
/* Reads a message-file plaintext into the conversation (versions 2..8); the
 * number of messages read. */
uint32_t ms_msgs_parse(ms_conv *c, const uint8_t *p, size_t len);
/* Reads the conversation's message file at open; the MS_FILE_* state
 * (MS_FILE_DAMAGED also for a plaintext read only partly: what was read
 * stays in the window). */
[[nodiscard]] int ms_load_msgs(ms_store *s, ms_conv *c);

/* How far a conversation's window may grow past msg_limit + its history
 * count before an insertion trims it back in one archive write (opening the
 * store and ms_set_history_limit trim to the limit itself). */
#define MS_TRIM_BATCH 256
/* ...or more: a trim rewrites the whole archive, so the batch grows with
 * it to an 8th of its entries, and each message moved out costs the same
 * archive work however long the history (a window of 2,000 may then run up
 * to 2,500 over before a full archive's trim). */
#define MS_TRIM_SHARE 8

/* Lets a trim's archive write and a journal's fold run on threads of their
 * own (on 1; 0, as when the store opens, on the caller's): the insertion that passes the
 * mark copies the messages to move and returns without waiting for the
 * archive; the window lets them go once the write is done (at a later
 * insertion, the commit or flush, or any change of the archive), and the
 * message file drops them with its next write. A crash in between leaves
 * them in the message file and the archive, which the next trim does not
 * double (with the fold's thread, that next write is a fold there). One
 * trim and one fold at a time per store; setting 0 waits for both. */
void ms_set_trim_thread(ms_store *s, int on);
/* Applies a trim's archive write that is done, without waiting: 1 applied,
 * 0 none done (or NULL). */
int ms_trims_poll(ms_store *s);
/* Waits for a trim's archive write under way and applies it: 1 applied, 0
 * none ran (or NULL). */
int ms_trims_settle(ms_store *s);
/* Waits for it, and for a fold under way, and forgets them, the windows
 * untouched (for the store's release). NULL is ignored. */
void ms_trims_join(ms_store *s);

/* Moves the oldest messages beyond limit into the archive: 1 moved, 0
 * nothing to move, -1 the archive could not be written (the messages then
 * stay in memory). The caller writes the message file. */
int ms_trim_conv(ms_store *s, ms_conv *c, uint64_t limit);
/* Sets msg_limit, resets every history_count and trims every conversation
 * (on the caller's thread, after any trim under way on its own);
 * the number of conversations trimmed. */
uint32_t ms_set_history_limit(ms_store *s, uint64_t limit);

/* Keeps an archive entry when it returns non-zero. */
typedef int (*ms_archive_filter)(const void *data, const archive_entry *e);
/* Rewrites the archive: its entries the filter keeps, then the new ones
 * that it does not already hold (same message id and sender), at most
 * 20000 entries and 16 MiB: past either limit the oldest go, so the archive
 * always keeps the newest. An archive that does not open (or not whole) is
 * moved aside to "a_<conv>.dat.bad-<seconds>" first, the conversation marked
 * MS_LOST_ARCHIVE, and replaced by what could be read and the new entries.
 * 0 done; -1 when the existing archive could not be read (I/O error, no
 * memory), a damaged one could not be moved aside, or the write failed, the
 * archive then being left as it was. */
int ms_archive_append(ms_store *s, const uint8_t conv_id[16], ms_archive_filter filter, const void *data,
                      const archive_entry *entries, size_t n);
/* Replaces the text of the archived text message, or a reply's own text
 * after its quote head, named by sender, device (zeros or NULL: any) and
 * id, as ms_msg_edit does in the window, and sets its edited flag: 1
 * replaced, 0 not in the archive or of another type, -1 for a text that
 * would pass MS_TEXT_MAX, an archive that does not open or a failed write
 * (the archive then stays as it was), and for a NULL store or a NULL text
 * of a non-zero length. */
int ms_archive_edit(ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32], uint64_t msg_id,
                    const char *text, uint64_t len);
/* The archive's plaintext record (the caller wipes and frees it), or NULL. */
uint8_t *ms_archive_read(ms_store *s, const uint8_t conv_id[16], size_t *out_len);
void ms_archive_remove(ms_store *s, const uint8_t conv_id[16]);
int ms_archive_delete(ms_store *s, const uint8_t conv_id[16]);
/* Calls cb (when given) with a view of every archived entry, oldest first;
 * the number of entries. */
typedef void (*ms_archive_cb)(void *user, const ms_msg_view *v);
uint32_t ms_archive_foreach(ms_store *s, const uint8_t conv_id[16], ms_archive_cb cb, void *user);

/* Puts the store's notice of messages that could not be read into c's
 * window, where they were lost (at: the server time of the message before
 * them; 0: before every message): "N messages could not be read" ("1
 * message", and "Some messages" when count is 0, not known). Memory only:
 * the caller writes the file. 0, or -1 for NULL c or no memory. */
int ms_conv_note_lost(ms_conv *c, uint32_t count, uint64_t at);

/* Adds a notice of the store's own (no sender) with this text after the
 * conversation's messages, written as any new message: 0, or -1 for a
 * NULL or empty text (or one past MS_TEXT_MAX), an unknown conversation or
 * a failed write. sender_time is the time the chat shows for it. */
int ms_add_store_notice(ms_store *s, const conv_id &conv, const char *text, uint64_t sender_time);

/* Whether the conversation's files open under the store's key (the
 * message file, else the first record of its journal): 1 yes, 0 they are
 * there and do not, -1 neither is there (also for NULL). Reads only. */
int ms_conv_files_open(ms_store *s, const conv_id &conv);

/* Removes the conversation's message file and journal; 0 / -1 (a missing
 * file is fine; a NULL store gives -1). */
int ms_msgs_remove_file(ms_store *s, const conv_id &conv);
