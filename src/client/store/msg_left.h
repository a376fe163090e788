/* Groups this account left: kept after the conversation itself is deleted,
 * so that a later connection neither takes it back from the server's list
 * nor asks the members for its key. The marks live in "left.dat", sealed
 * like every store file; a store without the file has left nothing.
 * Beside them, the groups another member removed the account from, which
 * stay readable with their history ("removed.dat", alike). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"

#define MS_LEFT_MAX 4096

/* Records the leave and writes the file (when full, the oldest mark goes):
 * 0, or -1 for a NULL store or a failed write. */
int ms_conv_mark_left(ms_store *s, const conv_id &id);
/* Drops the mark (we were added again) and writes the file: 0 (also when
 * there was none), or -1 for a NULL store or a failed write. */
int ms_conv_clear_left(ms_store *s, const conv_id &id);
/* 1 when the leave of the conversation is recorded; 0 otherwise, for a NULL
 * store or when the file cannot be read. */
int ms_conv_was_left(const ms_store *s, const conv_id &id);

/* Records that another member removed us from the conversation and writes
 * the file (when full, the oldest mark goes): 1 when it was not recorded
 * yet, 0 when it was, -1 for a NULL store or a failed write. */
int ms_conv_mark_removed(ms_store *s, const conv_id &id);
/* Drops the mark (we were added again): 0 (also when there was none), or
 * -1 for a NULL store or a failed write. */
int ms_conv_clear_removed(ms_store *s, const conv_id &id);
/* 1 when our removal from the conversation (one in the store) is recorded;
 * 0 otherwise or for a NULL store. Read from memory: cheap enough for
 * every frame. */
int ms_conv_was_removed(const ms_store *s, const conv_id &id);
/* Reads the removal marks of the store's conversations (at open). */
void ms_removed_marks_load(ms_store *s);
