/* Conversations hidden from the list without losing anything: the server
 * announced their removal, but only the user may delete local history and
 * keys. The marks live in "hidden.dat", sealed like every store file; a
 * mark of a conversation no longer in the store is ignored. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"

#define MS_HIDDEN_MAX 4096

/* Sets or clears the mark and writes the file: 0, or -1 for a NULL store,
 * an unknown conversation (when setting) or a failed write. */
int ms_conv_set_hidden(ms_store *s, const conv_id &id, int hidden);
/* 1 when the conversation is in the store and marked hidden; 0 otherwise or
 * for a NULL store. */
int ms_conv_is_hidden(const ms_store *s, const conv_id &id);
/* Hidden conversations still in the store, up to max, in the order marked;
 * their number (0 for a NULL s or out). */
size_t ms_hidden_convs(const ms_store *s, conv_id *out, size_t max);

/* Which conversations count as the user's. A hidden one keeps its history
 * but the user is no longer in it: nothing lists it, joins it or offers it. */
typedef enum ms_conv_scope {
    MS_CONVS_JOINED, /* every conversation in the store that is not hidden */
    MS_CONVS_LISTED, /* of those, the ones whose history was not cleared: the conversation list */
} ms_conv_scope;
/* scope is an ms_conv_scope, passed as an int so that any other value is
 * refused rather than undefined. The ids of the scope's conversations in
 * the store's order, up to max into out (out may be NULL with max 0, to
 * count); how many there are, which may pass max. The marks are read once.
 * 0 for NULL s or an unknown scope. */
uint32_t ms_scope_convs(const ms_store *s, int scope, conv_id *out, uint32_t max);
/* 1 when the conversation is in the store and in the scope; 0 otherwise,
 * for a NULL store or an unknown scope. */
int ms_conv_in_scope(const ms_store *s, const conv_id &id, int scope);
