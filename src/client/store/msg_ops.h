/* Operations on stored messages: delivery state, tombstones, edits,
 * reactions and their summary, look-ups in the in-memory window, and the
 * conversation-level deletes (the whole conversation, or its history).
 * Results: -1 for a missing argument or an unknown conversation unless a
 * function says otherwise. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "archive_record.h"
#include "ids.h"
#include "msg_files.h"
#include "store_types.h"

/* A message named by its sender, device (zeros: any) and id; the filter
 * data of ms_reaction_mismatch and ms_msg_other. */
typedef struct ms_msg_ident {
    user_id sender;
    uint8_t sender_device[32];
    uint64_t msg_id;
} ms_msg_ident;

/* Sets the delivery state of an own message: 1 changed, 0 unchanged or not
 * found, -1 for a bad state or a failed write. Accepted and refused (the
 * server's answers) are written by the commit of the open batch (or the
 * next ms_flush without one); others at once. */
int ms_msg_set_state(ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16], uint64_t msg_id, int state);
/* As ms_msg_set_state, for the message of exactly this sending device
 * (zeros: kept without one; NULL: any device): the devices of one user
 * count their message ids each on their own. */
int ms_msg_set_state_from(ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                          uint64_t msg_id, int state);
/* The own copy of a message came back from the server: the message with
 * exactly this sender, sending device (zeros: kept without one) and id, when
 * "sent" or "not confirmed", becomes accepted, written as the server's
 * answers are. 1 changed, 0 not found or in another state, -1 for NULL or
 * a failed note of the change. */
int ms_msg_accept_copy(ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                       uint64_t msg_id);
/* Every message of the in-memory windows still "sent" becomes "not
 * confirmed": for the store's opener, before anything goes out. Only this
 * store's own sending gives that state (received and imported messages
 * have none), so a message still "sent" lost its answer with the run that
 * sent it, which was killed or crashed before it saw its connection end.
 * The states are written together, in one batch. How many changed, or -1
 * when the write failed (they stay changed in memory and the next ms_flush
 * writes them); 0 for NULL. */
int ms_msg_unconfirm_sent(ms_store *s);
int ms_msg_delete(ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16], const uint8_t device[32],
                  uint64_t msg_id);
/* Replaces the text of a text message, or a reply's own text after its
 * quote head, in the window or else in the archive (ms_archive_edit): 1
 * replaced (edited set), 0 held in neither, of another type or a reply
 * without its head, -1 for a text that would pass MS_TEXT_MAX, a NULL text
 * with a length, an archive that does not open or a failed write. */
int ms_msg_edit(ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16], const uint8_t device[32],
                uint64_t msg_id, const char *text, uint64_t len);

int ms_msg_react(ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16], const uint8_t device[32],
                 uint64_t msg_id, const uint8_t reactor[16], const char *name, int add);
size_t ms_msg_reactions(const ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16],
                        const uint8_t device[32], uint64_t msg_id, const uint8_t own_user[16], ms_reaction_count *out,
                        size_t capacity);

/* One own message by conversation, sending device (zeros: not known) and id. */
typedef struct ms_msg_ref {
    conv_id conv;
    uint8_t sender_device[32];
    uint64_t msg_id;
} ms_msg_ref;

/* 1 for the kinds of message whose stored copy is all a second sending
 * needs (text, reply, sticker, file, voice), else 0. */
int ms_msg_sent_again(uint8_t type);

/* The texts, replies, stickers, files and voice messages of sender left
 * "not confirmed" in the in-memory windows (archived ones stay as they
 * are), conversation by conversation, each oldest first: the first capacity go
 * to out (NULL accepted with capacity 0). Returns how many there are,
 * which may pass capacity; 0 for a NULL store. */
size_t ms_msg_unconfirmed_texts(const ms_store *s, const user_id &sender, ms_msg_ref *out, size_t capacity);

/* 1 when the conversation holds the message of sender with that id from
 * that sending device (zeros: from any), as ms_msg_find_from finds it,
 * without copying it out; 0 when not or for NULL. */
int ms_msg_held_from(const ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                     uint64_t msg_id);

int ms_msg_at(const ms_store *s, const uint8_t conv_id[16], uint32_t index, ms_msg_view *out);
int ms_msg_find(const ms_store *s, const uint8_t conv_id[16], const uint8_t sender[16], uint64_t msg_id,
                ms_msg_view *out);
/* As ms_msg_find, for the message of this sending device: the devices of
 * one user count their message ids each on their own, so an id alone may
 * name messages of several devices. A device of zeros finds the message of
 * any device. 0 found, -1 not in memory or for a NULL argument. */
int ms_msg_find_from(const ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                     uint64_t msg_id, ms_msg_view *out);
/* As ms_msg_find_from, but a device of zeros finds only a message kept
 * without one: the look-up for an own message by the device it was stored
 * under. 0 found, -1 not in memory or for a NULL argument. */
int ms_msg_find_exact(const ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                      uint64_t msg_id, ms_msg_view *out);
uint32_t ms_conv_msg_count(const ms_store *s, const uint8_t id[16]);
/* The message in memory placed right before the server sequence
 * order_time (the newest one with a place below it) into out: 0, or -1
 * when there is none, for a NULL argument or an unknown conversation. */
int ms_msg_before(const ms_store *s, const conv_id &conv, uint64_t order_time, ms_msg_view *out);
/* The highest server sequence among the conversation's messages in memory
 * that `own` did not send: what a read mark names, in the one order every
 * device of every member shares (message ids are counted per sending
 * device). 0 when none has one, or for a NULL store. */
uint64_t ms_conv_newest_other_seq(const ms_store *s, const conv_id &id, const user_id &own);
uint64_t ms_conv_oldest_time(const ms_store *s, const uint8_t id[16]);
uint32_t ms_conv_revision(const ms_store *s, const uint8_t id[16]);

/* Deletes the conversation: "convs.dat" is written first, then its
 * message file and archive are removed (leftovers of an interrupted delete
 * go at the next open). The result of writing "convs.dat". */
int ms_conv_delete(ms_store *s, const uint8_t id[16]);
/* Clears the history (messages, reactions, message file and archive); the
 * result of writing "convs.dat". */
int ms_conv_clear_history(ms_store *s, const uint8_t id[16]);
int ms_conv_is_cleared(const ms_store *s, const uint8_t id[16]);
uint64_t ms_conv_cleared_at(const ms_store *s, const uint8_t id[16]);

/* Archive filters over an ms_msg_ident; non-zero keeps the entry. */
int ms_reaction_mismatch(const void *data, const archive_entry *e);
int ms_msg_other(const void *data, const archive_entry *e);

/* Called by ms_conv_delete after "convs.dat" is written and before the
 * files are removed; NULL in normal use (crash tests set it). */
extern void (*ms_conv_delete_pause)(void);
