/* Reading a conversation's messages where they lie, for walks over many
 * messages that must not copy each one out (the search): the in-memory
 * window newest first, in walks that may stop after any message and go on
 * later from where they stopped, and the archive through a reader that
 * keeps its own copy of the store's directory and key, so that it needs no
 * store (nor its owner's lock) while it reads and may outlive it.
 *
 * What a walk lends (ms_msg_peek) points into the store's window or into
 * the archive's decrypted record: it is valid only inside the callback.
 * The window walk reads the store as any reader does (the owner's lock
 * held); the archive reader touches nothing but its own copy and the file,
 * which the store replaces whole (an atomic rename), so a read finds the
 * archive before or after a write, never half of one. Nothing here logs
 * or changes the store. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"

/* One message as the walk finds it. */
typedef struct ms_msg_peek {
    const uint8_t *sender;        /* 16 bytes */
    const uint8_t *sender_device; /* 32 bytes, zeros when not known */
    uint64_t msg_id;
    uint64_t sender_time;
    uint64_t order_time;
    uint8_t type;
    uint8_t edited;
    const char *text; /* text_len bytes, not terminated; NULL when empty */
    uint64_t text_len;
} ms_msg_peek;

/* Called with each message; non-zero stops the walk after it. */
typedef int (*ms_peek_cb)(void *user, const ms_msg_peek *m);

/* Where a walk of a window stands: the message it handed out last, found
 * again by its identity at the next walk wherever insertions and removals
 * moved it. Zeroed, it starts at the newest message. */
typedef struct ms_walk_mark {
    user_id sender;
    uint8_t device[32];
    uint64_t msg_id;
    uint32_t from_end; /* its place counted from the newest when it was handed out */
    uint8_t started;
} ms_walk_mark;

/* Hands the window's messages older than the mark's (all of them from the
 * newest on when the mark is zeroed) to cb, newest first, until cb stops
 * it or the oldest was handed out; the mark follows. When the mark's
 * message left the window meanwhile, the walk goes on from its place
 * counted from the newest. 1 the oldest was handed out (or the window is
 * empty), 0 cb stopped the walk, -1 for an unknown conversation or a NULL
 * argument (the mark unchanged). */
int ms_window_walk(const ms_store *s, const conv_id &conv, ms_walk_mark *mark, ms_peek_cb cb, void *user);

/* The window's message of exactly this sender, sending device (its 32-byte
 * key) and id into out (valid until the store changes): 1 found, 0 not in
 * the window, -1 for an unknown conversation or a NULL argument. */
int ms_window_find(const ms_store *s, const conv_id &conv, const user_id &sender, const key32 &device, uint64_t msg_id,
                   ms_msg_peek *out);
/* The sending time of the window's newest message; 0 without one, for an
 * unknown conversation or NULL. */
uint64_t ms_window_newest_time(const ms_store *s, const conv_id &conv);

typedef struct ms_archive_reader ms_archive_reader;

/* A reader of a store's archives, in locked memory; NULL without memory.
 * Made without the store (and its owner's lock), it reads nothing until
 * bound. */
ms_archive_reader *ms_archive_reader_new(void);
/* Copies the store's directory and key into the reader (read as any
 * reader reads the store: the owner's lock held), which then reads that
 * store's archives on any thread, with or without the store. 0, or -1 for
 * a NULL argument. */
int ms_archive_reader_bind(ms_archive_reader *r, const ms_store *s);
/* Wipes and frees the reader; NULL is ignored. */
void ms_archive_reader_free(ms_archive_reader *r);
/* Hands the conversation's archived messages to cb, oldest first, until cb
 * stops it: the number handed out. 0 also when the conversation has no
 * archive or it does not open (left as it is for the store to find), for a
 * reader not bound, or for a NULL argument. */
uint32_t ms_archive_reader_walk(const ms_archive_reader *r, const conv_id &conv, ms_peek_cb cb, void *user);
