/* The account's own devices as this device has come to know them: every
 * device its account's record listed ("devices.dat"), and of those the ones
 * announced to the user as new and not yet seen on the devices screen
 * ("devices-new.dat"). Both are sealed lists of 16-byte device ids; a
 * missing or unreadable file reads as an empty list. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"

/* The most devices either list keeps (the oldest known goes first). */
#define MS_OWN_DEVICES_MAX 64

/* Takes the ids of the devices the account's record lists now (self: this
 * device's id, which is never new to itself). An id not known before
 * becomes known and, unless nothing was known yet (the first record this
 * store sees: what it lists was there before), new; an id the record no
 * longer lists (a revoked device) leaves both lists. The ids that became
 * new go into fresh (up to max; fresh may be NULL with max 0). Their count,
 * or -1 for a NULL store or listed. A device whose mark could not be
 * written is not counted and is taken again with the next record. */
int ms_own_devices_update(ms_store *s, const device_id *listed, size_t count, const device_id &self, device_id *fresh,
                          size_t max);
/* A device ms_own_devices_update took as new whose announcement waits (its
 * name has not come): it is known no more, so that the next record, also
 * one of a later run after a quit, takes it as new again and it is
 * announced then; it stays new. 0, or -1 for a NULL store or a failed
 * write (it then stays known: a quit before the announcement loses it, as
 * before). */
int ms_own_device_unannounced(ms_store *s, const device_id &id);
/* 1 when the device was announced as new and not seen since; 0 otherwise
 * or for a NULL store. */
int ms_own_device_is_new(const ms_store *s, const device_id &id);
/* The device was seen on the devices screen: it is new no more. 0, or -1
 * for a NULL store or a failed write. */
int ms_own_device_seen(ms_store *s, const device_id &id);
