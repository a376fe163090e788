/* Texts still waiting in the command queue when the client is freed are
 * kept in the account's store and queued again, in order, when the next
 * run opens it: a text the user saw "Sending…" is not lost by a close.
 * Only the worker's store opening and kestrune_client_free call these. */
#pragma once

#include <stddef.h>

#include "kestrune_client.h"
#include "msg_outbox.h"

/* Takes the texts kept by the last run out of st, before the store is
 * shared: the array into *out and its length into *count (none: NULL, 0).
 * The file is removed first, so that a text never goes out twice; when it
 * cannot be removed, or is damaged, nothing is taken (logged) and the file
 * stays for a later run. NULL st: none. */
void kc_outbox_take(ms_store *st, ms_outbox_text **out, size_t *count);

/* With the mutex held, as the store becomes the client's (nothing can be
 * queued before it): queues the taken texts in their order, each as a
 * text posted at its first time, and frees the array. A text the queue
 * refuses, or one for a conversation whose verified peer identity changed
 * (refused as kestrune_client_send_text refuses it), is logged and not
 * sent. NULL items: nothing. */
void kc_outbox_queue_locked(kestrune_client *c, ms_outbox_text *items, size_t count);

/* After the worker ended: writes the texts still waiting in the queue into
 * the open store (a failure is logged; the queue is left as it is for the
 * caller to free). No store or nothing waiting: nothing written. */
void kc_outbox_keep(kestrune_client *c);
