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

/* A new snapshot (caller releases it with ms_buffer_free) and its length.
 * all = 0: only conversations without a peer identity (groups and
 * channels); otherwise every conversation. NULL when memory runs out or
 * the snapshot would exceed DEVICE_LINK_MAX_SIZE. */
uint8_t *ms_export_convs(ms_store *s, int all, size_t *out_len);
/* Every conversation; NULL also for a missing argument. */
uint8_t *ms_export_sync(ms_store *s, size_t *out_len);
/* ms_export_convs with the flag; NULL also for a missing argument. */
uint8_t *ms_export(ms_store *s, int all, size_t *out_len);

/* Merges a snapshot into the store: 0 when every record was merged and
 * "convs.dat" written; -1 for a malformed or truncated snapshot (refused
 * before anything is merged, and logged), a full store, no memory or a
 * failed write (what was merged before these stays in memory). A record
 * key of all zeros means the exporter held none: the local key is left
 * alone. Previous keys are merged into the local history, the outgoing
 * counter never goes down, and a message already held (same id, sender
 * and device) is not added again. */
int ms_import(ms_store *s, const uint8_t *snapshot, size_t len);
/* The same for a restored backup, which may be older than what the store
 * holds: the record's keys only join the key history (a record key becomes
 * current only where none is held), members are taken only where none are
 * held, so that a backup never revives a key or a member that a later
 * change removed. Messages, counters and zero keys as ms_import. */
int ms_import_additive(ms_store *s, const uint8_t *snapshot, size_t len);
