/* Conversation-level fields of the open store: records and keys (the
 * current key and up to seven previous ones), the outgoing counter, names
 * and titles, the peer identity and its verification, server-time marks,
 * kind, peer profile and avatars, and the account's own profile.
 *
 * Revision and save policy, for every module of the store: each change to
 * a conversation's record (its fields, members, preferences, messages or
 * reactions) bumps that conversation's `revision` exactly once, which is
 * what a screen watches to redraw; a new record starts at revision 0. How
 * the change reaches the disk:
 * - fields of "convs.dat" that the user or the server sets (keys, names,
 *   identities, members, preferences, the outgoing counter's lease) are
 *   written at once, or inside a batch by its end (store_batch.h): the
 *   setter returns the write's result (0 / -1; 0 inside a batch);
 * - the newest-received mark, which moves with every incoming frame, and a
 *   device-link import cut short only mark the store dirty: ms_flush (the
 *   engine calls it once per pass; at most once a second for these alone),
 *   ms_flush_all or ms_close writes them;
 * - messages and reactions are written to their own files by their setter
 *   (a new message as one journal record, msg_files.h) and leave
 *   "convs.dat" alone; the server's answers to own messages (delivery
 *   state, server time) wait for ms_flush like the mark above.
 * A write that fails leaves the change in memory and the store dirty, so the
 * next ms_flush or ms_close writes it again; the setter returns -1. Own
 * profile setters write "profile.dat" at once and return that result. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "content_codec.h"
#include "ids.h"
#include "store_types.h"
#include "wire_kinds.h"

/* The MS_LOST_* marks of a conversation whose files were kept aside at
 * open (0 for none, a NULL store or an unknown id). */
uint8_t ms_conv_lost(const ms_store *s, const conv_id &id);

/* The first conversation with this id, or NULL (also for a NULL store). */
ms_conv *ms_conv_find(ms_store *s, const conv_id &id);

/* ---- Records and keys ---- */
int ms_conv_add(ms_store *s, const uint8_t id[16]);
int ms_conv_set_key(ms_store *s, const uint8_t id[16], const uint8_t key[32]);
int ms_conv_lacks_key(const ms_store *s, const uint8_t id[16]);
int ms_conv_key(const ms_store *s, const uint8_t id[16], uint8_t out[32]);
size_t ms_conv_keys(const ms_store *s, const uint8_t id[16], uint8_t (*out)[32], size_t capacity);
int ms_conv_add_old_keys(ms_store *s, const uint8_t id[16], const uint8_t (*keys)[32], size_t count);
uint32_t ms_conv_count(const ms_store *s);
ms_conv *ms_conv_at(ms_store *s, uint32_t index);
/* Copies the id of the conversation at index (store order) into out: 0, or
 * -1 for a NULL store or out, or an index past the end (out untouched). */
int ms_conv_id_at(const ms_store *s, uint32_t index, conv_id *out);
/* The same, and whether its history was cleared, in one step by index (a
 * list walking every conversation each frame must not look each up by id):
 * 1 cleared, 0 not, -1 as ms_conv_id_at. */
int ms_conv_id_cleared_at(const ms_store *s, uint32_t index, conv_id *out);
/* How many outgoing numbers one durable write of "convs.dat" leases. Each
 * lease is a whole rewrite of that file (two syncs and a rename) on the
 * sender's path; a crash skips at most this many numbers, which no peer
 * reads as a gap. */
#define MS_SEQ_LEASE 256
/* The conversation's next outgoing number, 0 for an unknown one or when the
 * lease could not be written. Only every MS_SEQ_LEASE-th call writes
 * "convs.dat" (inside a batch: its end does, before any frame that carries
 * the number may leave); after a crash the numbering continues past the
 * whole lease on disk, so no number is handed out twice. */
uint64_t ms_conv_next_seq(ms_store *s, const uint8_t id[16]);
/* The conversation's next outgoing number for a text the client accepts
 * now, without a write: the caller must keep the number on disk itself
 * (the log of accepted texts, msg_outbox.h) before a frame can carry it,
 * and hand it back to ms_conv_note_seq at the next open. 0 for an unknown
 * conversation or a NULL store. It touches only the run-time counter:
 * it may run under the client's mutex while the store's owner is inside
 * its I/O gate. */
uint64_t ms_conv_take_seq(ms_store *s, const conv_id &id);
/* A number handed out by ms_conv_take_seq in an earlier run: the numbering
 * goes on after it (the next lease is written past it). Nothing for an
 * unknown conversation or a NULL store. */
void ms_conv_note_seq(ms_store *s, const conv_id &id, uint64_t seq);
/* Before a number from ms_conv_take_seq goes out or into a stored copy:
 * the lease on disk reaches it (written as ms_conv_next_seq writes one,
 * inside a batch by its end), so that no later run hands it out again. 0
 * (also when the lease reached it already), -1 for an unknown
 * conversation, a NULL store or a lease that could not be written. */
int ms_conv_cover_seq(ms_store *s, const conv_id &id, uint64_t seq);

/* ---- Names and titles ---- */
int ms_conv_set_name(ms_store *s, const uint8_t id[16], const char *text);
int ms_conv_name(const ms_store *s, const uint8_t id[16], char *out, size_t size);
int ms_conv_set_title(ms_store *s, const uint8_t id[16], const char *text);
int ms_conv_title(const ms_store *s, const uint8_t id[16], char *out, size_t size);

/* ---- Peer identity and verification ---- */
int ms_conv_set_identity(ms_store *s, const uint8_t id[16], const uint8_t peer[16], const uint8_t key[32]);
int ms_conv_identity(const ms_store *s, const uint8_t id[16], uint8_t peer_out[16], uint8_t key_out[32]);
int ms_conv_set_verified(ms_store *s, const uint8_t id[16], int flag);
int ms_conv_is_verified(const ms_store *s, const uint8_t id[16]);
int ms_conv_identity_changed(const ms_store *s, const uint8_t id[16]);

/* ---- Marks (server times) ---- */
/* Raises the conversation's seen mark to mark as it stands: 0 (also when it
 * is already there), -1 for an unknown id or a failed write. The server's
 * marks go through ms_conv_note_seen. */
int ms_conv_set_seen_upto(ms_store *s, const uint8_t id[16], uint64_t mark);
/* The server sequence every other listed member has seen up to (0: not
 * known, or nobody to see it): what an own message's "Read" compares with.
 * 0 for NULL or an unknown id. */
uint64_t ms_conv_seen_upto(const ms_store *s, const uint8_t id[16]);
/* A member's seen mark as the server relays it. member is the sender the
 * server named; NULL stands for the one other member when the conversation
 * lists exactly one (a direct conversation; a server that names nobody),
 * else the mark is not taken. own is our user id. Only a member listed
 * now (a direct conversation listing nobody yet: its peer) counts, never
 * own; a mark above the highest server sequence the store knows for the
 * conversation (ms_conv_newest_seq) is taken as that one; each member's
 * mark only rises. 1 when the conversation's mark moved (written at
 * once), 0 when not or the mark was not taken, -1 for a NULL store, an unknown id or a failed write. */
int ms_conv_note_seen(ms_store *s, const conv_id &id, const user_id *member, const user_id &own, uint64_t mark);
/* The conversation's mark again after its member list changed: a member
 * who left no longer holds it back, one added and not yet heard from does.
 * Results as ms_conv_note_seen. */
int ms_conv_seen_refresh(ms_store *s, const conv_id &id, const user_id &own);
/* The highest server sequence the store knows for the conversation: its
 * newest-received mark, the mark its history was cleared at, or a stored
 * message's place (an own text's from the server's answer); 0 for NULL or
 * an unknown id. */
uint64_t ms_conv_newest_seq(const ms_store *s, const conv_id &id);
void ms_conv_note_received(ms_store *s, const uint8_t id[16], uint64_t server_time);
void ms_conv_freeze_received(ms_store *s, const uint8_t id[16]);
/* Writes what is pending, in the order of a batch's commit (store_batch.h):
 * received messages, pair records, "convs.dat", then own copies, delivery
 * states and server times. "convs.dat" only for a change other than the
 * newest-received marks, or for those when it was written
 * MS_MARKS_EVERY_MS ago; ms_flush_all writes the marks too (ms_close does).
 * 0 (also when nothing was pending or s is NULL), or -1 when a write failed
 * (still pending). Inside a batch they write nothing and return 0: the
 * batch's end does. */
int ms_flush(ms_store *s);
int ms_flush_all(ms_store *s);
uint64_t ms_conv_sync_mark(const ms_store *s, const uint8_t id[16]);

/* ---- Kind and direct conversations ---- */
int ms_conv_set_kind(ms_store *s, const uint8_t id[16], int kind);
int ms_conv_kind(const ms_store *s, const uint8_t id[16]);
/* The kind the server gave and the store recorded (CONV_*), without the
 * guess from members and title ms_conv_kind falls back to; -1 when none was
 * recorded, the conversation is unknown or s or id is NULL. */
int ms_conv_kind_recorded(const ms_store *s, const uint8_t id[16]);
/* The first direct conversation with user, neither cleared nor hidden: 1
 * with its id in out_id (may be NULL), 0 when there is none, -1 for NULL. */
int ms_find_dm_by_peer(const ms_store *s, const uint8_t user[16], uint8_t out_id[16]);

/* ---- Peer profile and avatars ---- */
int ms_conv_set_peer_profile(ms_store *s, const uint8_t id[16], const char *name, const char *about);
int ms_conv_peer_profile(const ms_store *s, const uint8_t id[16], char *name, size_t name_size, char *about,
                         size_t about_size);
int ms_conv_set_peer_avatar(ms_store *s, const uint8_t id[16], const media_desc *desc);
int ms_conv_peer_avatar(const ms_store *s, const uint8_t id[16], media_desc *out);
int ms_conv_set_group_avatar(ms_store *s, const uint8_t id[16], const media_desc *desc);
int ms_conv_group_avatar(const ms_store *s, const uint8_t id[16], media_desc *out);

/* ---- Own profile ---- */
int ms_set_profile(ms_store *s, const char *name, const char *about);
int ms_profile_bump_version(ms_store *s, uint64_t version);
int ms_profile_update(ms_store *s, const char *name, const char *about, uint64_t version);
uint64_t ms_profile_version(const ms_store *s);
int ms_profile(const ms_store *s, char *name, size_t name_size, char *about, size_t about_size);
int ms_set_avatar(ms_store *s, const media_desc *desc);
int ms_avatar(const ms_store *s, media_desc *out);

/* ---- Frozen marks and the sync budget (run-time only) ---- */
/* 1 when the newest-received mark is frozen, else 0 (also for NULL or an
 * unknown id). */
int ms_conv_received_frozen(const ms_store *s, const conv_id &id);
/* How many syncs were sent while the mark was frozen since the store was
 * opened (at most 255); 0 for NULL or an unknown id. */
uint32_t ms_conv_frozen_syncs(const ms_store *s, const conv_id &id);
/* Called for every conversation a sync request names, after it was built:
 * a frozen mark counts one sync and thaws (the sync asked again from it).
 * 1 when it was frozen, else 0 (also for NULL or an unknown id). */
int ms_conv_note_sync(ms_store *s, const conv_id &id);

/* Store-wide change counters of this run (0 for NULL): every change of a
 * conversation record, an added or removed record or a store-wide
 * preference; and every change of stored messages or reactions. */
uint32_t ms_conv_change_count(const ms_store *s);
uint32_t ms_msg_change_count(const ms_store *s);
/* Read positions moved in this run (0 for NULL), by the server's marks or
 * the window's (msg_prefs.h): the unread counts follow them, though such a
 * move changes no stored message. */
uint32_t ms_read_mark_change_count(const ms_store *s);
/* Conversation records removed in this run (0 for NULL): a record made again
 * under the same id starts its revision afresh, so what was kept for one
 * (its revision, its count) is no longer known to be current after this
 * grows. */
uint32_t ms_conv_removal_count(const ms_store *s);
