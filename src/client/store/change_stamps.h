/* The newest change applied to each target (an edited message, one user's
 * reaction, a conversation's title or picture), so that an older change
 * arriving later (a history page read newest first, a replay) does not undo
 * a newer one, across restarts. A change is named by the server sequence it
 * came with (0 when absent) and its message id; the table lives in its own
 * sealed store file and keeps the latest MS_STAMPS_MAX targets. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "store_types.h"

#define MS_STAMPS_MAX 2048
#define MS_STAMP_KEY 16

/* 1 when the change is newer than the one recorded for the target: by
 * server sequence when both have one, else by message id; also 1 when
 * nothing is recorded or the table does not open. 0 when not newer; -1 for a
 * NULL store or key. */
int ms_stamp_is_newer(ms_store *s, const uint8_t key[MS_STAMP_KEY], uint64_t seq, uint64_t msg_id);
/* Records the change as the newest of the target (a full table drops its
 * oldest entry). 0, or -1 for a NULL argument or a failed write. */
int ms_stamp_note(ms_store *s, const uint8_t key[MS_STAMP_KEY], uint64_t seq, uint64_t msg_id);
