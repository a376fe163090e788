/* The texts the client accepted, kept in the account's store from the
 * moment the push takes them (msg_outbox.h, "sending.dat") until their copy
 * is stored or they failed visibly: a text the user saw "Sending…" is lost
 * neither by a close nor by a kill, and goes out at the next sign-in under
 * the message id it was given, in the order typed. Only the worker's store
 * opening, the push, the withdrawal, the worker's commands and the
 * client's free call these. */
#pragma once

#include <stddef.h>

#include "ids.h"
#include "kestrune_client.h"
#include "msg_outbox.h"

/* Takes the texts still waiting from the last run out of st, before the
 * store is shared: the array into *out and its length into *count (none:
 * NULL, 0), oldest first, each with its message id. The log's texts come
 * first; then those an earlier version kept in "outbox.dat" at a clean
 * close, which are taken into the log here under new ids before that file
 * is removed (when it cannot be removed, or is damaged, they stay there
 * and are not taken: logged). A log that cannot be opened is logged, and
 * the texts posted in this run are then not kept. NULL st: none. */
void kc_outbox_take(ms_store *st, ms_outbox_text **out, size_t *count);

/* With the mutex held, as the store becomes the client's (nothing can be
 * queued before it): queues the taken texts in their order under their
 * ids, past the queue's bound too (they were taken in already), and frees
 * the array. A text for a conversation whose verified peer identity
 * changed (refused as kestrune_client_send_text refuses it) is settled
 * unsent and logged; one that cannot be queued (no memory) stays in the
 * log for the next run (logged). NULL items: nothing. */
void kc_outbox_queue_locked(kestrune_client *c, ms_outbox_text *items, size_t count);

/* With the mutex held, from the push of a text (KC_CMD_SEND_TEXT) not yet in the
 * log: gives it the conversation's next message id and writes it into the
 * log (not synced: it survives the process, not a power cut) before the
 * push returns. 0 taken in (cmd->message_id set); 0 as well, and the text
 * queued alone as before there was a log (it takes its id when sealed),
 * for a conversation the store does not hold yet (a group made by a
 * command still queued), for a store whose log could not be opened, and
 * for a write that failed (the store is then held as one that cannot be
 * written: kestrune_client_care.h); -1 when the log refused it otherwise
 * (a text too long, no memory: logged), and the push then refuses it. */
int kc_outbox_accept_locked(kestrune_client *c, kestrune_client_cmd *cmd);

/* With the mutex held: the text (conv, id) is settled (withdrawn before it
 * went out, refused at the open, or found stored already) and leaves the
 * log. A failure is logged: the text then comes back at the next open,
 * where its stored copy tells it apart. Nothing for id 0. */
void kc_outbox_settle_locked(kestrune_client *c, const conv_id &conv, uint64_t id);

/* With the mutex held, inside the batch the commands are sealed in: the
 * text (conv, id) has its copy in the store now (sent, or kept as not
 * sent), settled by kc_outbox_commit_locked once the batch is on disk.
 * Nothing for id 0; past KC_QUEUE_MAX noted, the rest wait for the next
 * open, where their stored copy tells them apart. */
void kc_outbox_sealed_locked(kestrune_client *c, const conv_id &conv, uint64_t id);

/* With the mutex held, after that batch's end: committed, the texts noted
 * sealed are settled; not, they are forgotten (their copies stay in
 * memory, and the log brings them back at the next open). */
void kc_outbox_commit_locked(kestrune_client *c, int committed);

/* After the worker ended, or once a store that could not be written can
 * be again (mutex held then): the texts still queued that the log does not
 * hold yet (queued before their conversation was in the store, or while
 * the log could not be written) are taken in now, so that the next open
 * sends them too; one whose conversation the store still does not hold, or
 * that the log refuses, is logged and lost with the queue. No store or
 * nothing such waiting: nothing. */
void kc_outbox_keep(kestrune_client *c);
