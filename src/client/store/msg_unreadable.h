/* What this device could not read of a conversation's history: envelopes
 * that did not open here (sealed under a key or to a device this one never
 * held, as on a device signed in after the others were revoked). The
 * conversation's chat says how many, and that a backup can restore them.
 * Kept in "unreadable.dat", sealed like every store file: per conversation
 * the count and the range of server sequences counted, so that an envelope
 * fetched again is not counted twice, and the first sequence received live. A missing or malformed file reads as
 * nothing unreadable. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"

/* Counts an envelope of the conversation (one in the store) that did not
 * open, at server sequence seq (0 when not known: not counted, it cannot be
 * told from one fetched again). An envelope inside the range counted before
 * is one fetched again (or one that opened): nothing changes. 1 counted
 * (the file written), 0 not counted, -1 for a NULL store or a failed write
 * (the count stays in memory). */
int ms_conv_note_unreadable(ms_store *s, const conv_id &id, uint64_t seq);
/* The count of envelopes of the conversation that did not open here; 0
 * when none, for an unknown conversation or a NULL store. Read from
 * memory: cheap enough for every frame. */
uint32_t ms_conv_unreadable(const ms_store *s, const conv_id &id);
/* Forgets the conversation's count (its history was restored, or the
 * conversation is gone) and writes the file: 0, or -1 for a NULL store or
 * a failed write. */
int ms_conv_clear_unreadable(ms_store *s, const conv_id &id);
/* Notes an envelope of the conversation that opened live at server
 * sequence seq: the first one is kept, so that history from before it can
 * be told from history this device saw live. 1 kept (the file written), 0
 * nothing to keep, -1 for a NULL store or a failed write. */
int ms_conv_note_live(ms_store *s, const conv_id &id, uint64_t seq);
/* Whether a history envelope at server sequence seq that did not open is
 * history from before this device: before the first envelope that opened
 * live, or any when none did. A conversation received in before the first
 * live envelope was noted (an older store) counts none: a live copy
 * fetched again is no lost history. False for an unknown conversation or a
 * NULL store. */
bool ms_conv_history_before_live(const ms_store *s, const conv_id &id, uint64_t seq);
/* Reads the counts of the store's conversations (at open). */
void ms_unreadable_load(ms_store *s);
