/* Opening and closing the account's message store. Opening derives the
 * store key from the identity seed, takes an exclusive lock on the store
 * directory, and loads the conversations with their recent messages, the
 * own profile and the known identity keys; closing saves what is pending
 * and wipes every key. The store record lives in the locked area.
 *
 * Threads: the store is not thread-safe and takes no lock of its own. One
 * thread at a time may call any ms_ function on one store: the client's
 * worker thread owns it from ms_open to ms_close; any other thread (the
 * interface) reaches it only through the client's API while holding the
 * client's mutex, which the worker also holds for every pass. The read-only
 * functions (those taking a const ms_store *) change nothing, but still need
 * that mutex, since a writer may move the arrays they read. The worker may
 * let the mutex go while a commit's sealed files are written and synced
 * (ms_set_io_gate): readers may run then, changes wait for it. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "device_keys.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "store_files.h"
#include "store_types.h"

/* Why ms_open_ex refused. */
enum {
    MS_OPEN_OK = 0,
    MS_OPEN_BAD_ARGUMENT = 1, /* missing argument, or a path of 512 characters or more */
    MS_OPEN_NO_DIRECTORY = 2, /* the directory cannot be created or is not one */
    MS_OPEN_IN_USE = 3,       /* another client holds the store open */
    MS_OPEN_NO_MEMORY = 4,
    MS_OPEN_KEY_FAILED = 5, /* the store key could not be derived */
    MS_OPEN_FOREIGN = 6,    /* "convs.dat" does not open under this account's key, nor its other files */
    MS_OPEN_UNREADABLE = 7, /* "convs.dat" exists but cannot be read */
    MS_OPEN_NOT_OURS = 8,   /* the directory belongs to another user (left as it is) */
};

/* The store, or NULL (reason says why when given). The caller frees it
 * with ms_close. A missing file opens as empty; a message file that does
 * not open is moved aside (logged at "ERR"), its conversation marked
 * (ms_conv_lost) and told in its window (ms_conv_note_lost), as is a
 * journal read past damage; a damaged "idents.dat" is moved aside and the
 * pins marked lost (ms_idents_lost, ms_idents_accept_loss). A "convs.dat"
 * that does not open is another account's store (MS_OPEN_FOREIGN) unless
 * the store's other files open under this key: then it is damage, kept
 * aside, and the conversations are rebuilt from the message files
 * (ms_convs_rebuilt). The message files are read and
 * decrypted on up to four short-lived threads of the open's own (each
 * reading whole conversations), joined before it returns. */
[[nodiscard]] ms_store *ms_open_ex(const char *path, const device_keys *keys, int *reason);
[[nodiscard]] ms_store *ms_open(const char *path, const device_keys *keys);
/* A short English text for a reason of ms_open_ex. */
const char *ms_open_reason_text(int reason);

/* Saves "convs.dat" when marks are pending, wipes every key and message
 * text, releases the lock and frees the store. NULL is ignored. */
void ms_close(ms_store *s);

/* The I/O gate: while set, every durable write of a file the store has
 * already sealed (a journal append, a whole-file replacement) runs between
 * leave(user) and enter(user), both called on the writing thread. Between
 * them the store's memory is consistent and not touched by the write, so
 * the gate's owner may let other threads read the store meanwhile (never
 * change it: the write resumes on the state it left). NULL leave or enter
 * removes the gate; a NULL store is ignored. */
void ms_set_io_gate(ms_store *s, void (*leave)(void *user), void (*enter)(void *user), void *user);
