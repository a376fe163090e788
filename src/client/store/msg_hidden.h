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

#include "store_types.h"

#define MS_HIDDEN_MAX 4096

/* Sets or clears the mark and writes the file: 0, or -1 for a missing
 * argument, an unknown conversation (when setting) or a failed write. */
int ms_conv_set_hidden(ms_store *s, const uint8_t id[16], int hidden);
/* 1 when the conversation is in the store and marked hidden; 0 otherwise or for NULL. */
int ms_conv_is_hidden(const ms_store *s, const uint8_t id[16]);
/* Hidden conversations still in the store, up to max, in the order marked; their number (0 for NULL). */
size_t ms_hidden_convs(const ms_store *s, uint8_t (*out)[16], size_t max);
