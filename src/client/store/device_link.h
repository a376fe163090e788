/* The snapshot an existing device hands to a newly linked device of the
 * same account: per conversation its key with the previous keys, the
 * outgoing counter, the member list and the in-memory messages.
 *
 * The snapshot holds conversation keys in plain: the caller seals it for
 * the other device at once and releases it with ms_buffer_free, which
 * wipes it. It is never stored or sent as it is. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "store_types.h"

#define DEVICE_LINK_VERSION 1
/* The new device takes at most 64 MiB sealed (48 bytes of sealing overhead). */
#define DEVICE_LINK_MAX_SIZE (67108864u - 48u)
/* The most messages one conversation's record carries: an export takes
 * the newest, an import refuses a snapshot with a record holding more. */
#define DEVICE_LINK_CONV_MSGS_MAX 50000u

/* A new snapshot (caller releases it with ms_buffer_free) and its length.
 * all = 0: only conversations without a peer identity (groups and
 * channels); otherwise every conversation. NULL when memory runs out or
 * the snapshot would exceed DEVICE_LINK_MAX_SIZE. */
uint8_t *ms_export_convs(ms_store *s, int all, size_t *out_len);
/* Every conversation; NULL also for a missing argument. */
uint8_t *ms_export_sync(ms_store *s, size_t *out_len);
/* ms_export_convs with the flag; NULL also for a missing argument. */
uint8_t *ms_export(ms_store *s, int all, size_t *out_len);

/* Merges a snapshot from another device of the account into the store: 0
 * when every record was merged and "convs.dat" written; -1 for a malformed
 * or truncated snapshot or one past the bounds (refused before anything is
 * merged, and logged), a full store, no memory or a failed write (what was
 * merged before these stays in memory). The snapshot never replaces what
 * the store holds: its keys only join the key history (a record key becomes
 * current only where none is held; zeros mean the exporter held none),
 * members are taken only where none are held (so no held member's identity
 * changes), and the outgoing counter never goes down. Messages not held yet
 * (same id, sender and device) are added marked MS_STATE_COPIED. */
int ms_import(ms_store *s, const uint8_t *snapshot, size_t len);
/* The same for a restored backup, whose messages are added unmarked. */
int ms_import_additive(ms_store *s, const uint8_t *snapshot, size_t len);
