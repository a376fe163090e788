/* The user's choices kept in the store: per conversation mute and
 * notification preferences (0 default of the kind, 1 on, 2 off), blocking,
 * retention and the read position; store-wide defaults per conversation
 * kind, read receipts and a spare level. Also unread counting and the
 * expiry of messages past their conversation's retention. Setters write
 * "convs.dat" and return that result. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "archive_record.h"
#include "ids.h"
#include "store_types.h"

#define MS_DAY_MS 86400000ull
#define MS_EXPIRE_INTERVAL_MS 300000ull

/* Which preference: the mute mark or notifications. */
enum { MS_PREF_MUTE = 0, MS_PREF_NOTIFY = 1 };
/* Store options: bit 0 set means read receipts are not sent. */
enum { MS_OPT_NO_RECEIPTS = 1 };

/* 1 for value 1, 0 for value 2, else the default (non-zero: 1). */
int pref_resolve(int value, int def);
/* 1 for the types that count as unread: text, file, reply, voice, link preview, sticker. */
int msg_type_counts_unread(int type);
/* Archive filter: keeps entries sent at or after *(const uint64_t *)cutoff. */
int ms_msg_not_expired(const void *cutoff, const archive_entry *e);

/* ---- per conversation (unknown conversation: -1 unless said) ---- */
int ms_conv_set_muted(ms_store *s, const uint8_t id[16], int flag);
int ms_conv_muted(const ms_store *s, const uint8_t id[16]);
int ms_conv_set_notify_pref(ms_store *s, const uint8_t id[16], int which, int value);
int ms_conv_notify_pref(const ms_store *s, const uint8_t id[16], int which);
/* The preference resolved against the default of the conversation's kind: 1 on, 0 off. */
int ms_conv_notify_effective(const ms_store *s, const uint8_t id[16], int which);
int ms_conv_set_blocked(ms_store *s, const uint8_t id[16], int flag);
int ms_conv_is_blocked(const ms_store *s, const uint8_t id[16]);
/* 0 when the position is already at or above the time; else 1, or -1 when the write fails. */
int ms_conv_set_read_upto(ms_store *s, const uint8_t id[16], uint64_t server_time);
/* The same for the position the user has just read to, from the window:
 * moved in memory at once and written with the next flush (no durable
 * write on the caller's thread). A crash before that only shows the
 * messages unread again until the next read marker. 0 / 1, or -1 for an
 * unknown conversation. */
int ms_conv_note_read_upto(ms_store *s, const conv_id &id, uint64_t server_time);
uint64_t ms_conv_read_upto(const ms_store *s, const uint8_t id[16]);
/* In-memory messages after the read position, not from own_user (when
 * given), of a type that counts. newest_out (when given) receives the
 * largest order time of all in-memory messages. 0 for an unknown id. */
uint32_t ms_conv_unread_count(const ms_store *s, const uint8_t id[16], const uint8_t own_user[16],
                              uint64_t *newest_out);
/* Walks the in-memory messages after the read position (and those not yet
 * placed), newest first, leaving out own_user's (when not NULL): match gets
 * each one's type and its stored text in place (NUL-terminated, len bytes;
 * "" for none), without a copy, until it returns non-zero. That value, or
 * 0 when none matched (also for a NULL store or match, or an unknown id).
 * The home list's mention badges read every unread message of up to
 * hundreds of conversations in one hold of the client's lock. */
int ms_conv_unread_find(const ms_store *s, const conv_id &id, const user_id *own_user,
                        int (*match)(void *user, uint8_t type, const char *text, size_t len), void *user);
/* 1 when a stored message (type, its text of len bytes, NUL-terminated)
 * mentions name: a text anywhere, a reply only after its quoted head; 0
 * otherwise, also for a NULL text or a NULL or empty name. */
int ms_msg_mentions(uint8_t type, const char *text, size_t len, const char *name);
/* ms_conv_unread_find with ms_msg_mentions for name: 1 when an unread
 * message of someone other than own_user (NULL: anyone) mentions it, else
 * 0 (also for a NULL store, a NULL or empty name or an unknown id). A window
 * not read yet answers from its summary when that was taken for this name
 * and the same read mark; the name is kept for the summaries written at
 * close. */
int ms_conv_unread_mentions(const ms_store *s, const conv_id &id, const user_id *own_user, const char *name);
/* Days to keep messages, 0 for ever; 0 when unchanged, else the write's result. */
int ms_conv_set_retention(ms_store *s, const uint8_t id[16], uint32_t days);
uint32_t ms_conv_retention(const ms_store *s, const uint8_t id[16]);

/* ---- store-wide (NULL store: -1 unless said) ---- */
int ms_set_kind_notify_default(ms_store *s, int which, int kind, int flag);
int ms_kind_notify_default(const ms_store *s, int which, int kind);
int ms_set_send_receipts(ms_store *s, int flag);
/* 1 when receipts are sent (also for a NULL store). */
int ms_send_receipts(const ms_store *s);
int ms_set_pref_level(ms_store *s, int level);
int ms_pref_level(const ms_store *s);

/* Removes the messages older than their conversation's retention, from
 * memory (with their reactions) and from the archive. The number of
 * in-memory messages removed, or -1 when a message file or an archive
 * could not be written (every conversation is still handled; what was
 * removed from memory stays removed and reaches the file with its next
 * write). An archive is rewritten only when it holds an expired entry. */
int ms_expire_messages(ms_store *s, uint64_t now_ms);
