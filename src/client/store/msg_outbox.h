/* Texts the client accepted that have not gone out yet.
 *
 * "sending.dat" is written as each text is accepted: a log of sealed
 * records (one per text accepted, one per text settled), appended without
 * a sync, so that a text the client accepted survives the process being
 * killed before it was sealed; a power cut may still take the last ones
 * accepted. Each text carries the message id it was given on acceptance,
 * under which it goes out however often that is tried: a text whose copy
 * was already stored when a kill came is known by that id.
 *
 * "outbox.dat" is what an earlier version wrote at a clean close: sealed
 * like every store file, the texts waiting then in the order they were
 * sent, read once more by the next open and removed. A store without
 * either file has none waiting. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "store_types.h"

/* The most texts kept: the client's command queue holds no more. */
#define MS_OUTBOX_MAX 256
/* The longest text kept, in bytes. */
#define MS_OUTBOX_TEXT_MAX 4096

/* One waiting text. */
typedef struct ms_outbox_text {
    conv_id conv;     /* its conversation */
    uint64_t time_ms; /* when it was sent (wall clock): the time the chat shows while it waits */
    char *text;       /* NUL-terminated, 1 to MS_OUTBOX_TEXT_MAX bytes; heap (ms_outbox_free) */
    uint64_t id;      /* the message id it goes out under (0: none yet, an "outbox.dat" text) */
} ms_outbox_text;

/* Result codes; ms_outbox_error_text names them. */
enum {
    MS_OUTBOX_OK = 0,
    MS_OUTBOX_BAD_ARGUMENT = -1, /* NULL store or output, NULL items with a count */
    MS_OUTBOX_TOO_MANY = -2,     /* more than MS_OUTBOX_MAX texts */
    MS_OUTBOX_WRITE_FAILED = -3, /* the file could not be written or removed (the old one stays) */
    MS_OUTBOX_UNREADABLE = -4,   /* the file is there but could not be read (it stays) */
    MS_OUTBOX_DAMAGED = -5,      /* the file does not open or its records are not whole: kept aside as
                                    "outbox.dat.bad-<seconds>", nothing returned */
    MS_OUTBOX_NO_MEMORY = -6,
    MS_OUTBOX_BAD_TEXT = -7, /* a text NULL, empty or longer than MS_OUTBOX_TEXT_MAX */
};

/* Writes the texts, in this order, over the file (count 0: the file is
 * removed). 0 or a negative MS_OUTBOX_* code; on failure the previous file
 * is untouched. items may be NULL only with count 0. */
int ms_outbox_save(ms_store *s, const ms_outbox_text *items, size_t count);

/* Reads the file: 0 with *out a new array of *count texts in the order
 * saved (*out NULL and *count 0 when the file is missing or empty), or a
 * negative MS_OUTBOX_* code with nothing returned. The file stays; the
 * caller removes it with ms_outbox_clear once it holds the texts. NULL s,
 * out or count: MS_OUTBOX_BAD_ARGUMENT. */
[[nodiscard]] int ms_outbox_load(ms_store *s, ms_outbox_text **out, size_t *count);

/* Removes the file: 0 (also when it was missing) or MS_OUTBOX_WRITE_FAILED
 * (it stays); MS_OUTBOX_BAD_ARGUMENT for NULL. */
int ms_outbox_clear(ms_store *s);

/* Wipes and frees the texts and the array; NULL is ignored. */
void ms_outbox_free(ms_outbox_text *items, size_t count);

/* A fixed English text for an MS_OUTBOX_* code (any other value too). */
const char *ms_outbox_error_text(int code);

/* ---- "sending.dat" ---- */

/* Records in "sending.dat" past which it is written again with only the
 * texts still waiting. */
#define MS_SENDING_COMPACT_AT 4096

/* At open, before the store is shared: the texts accepted and not settled
 * in *out (in the order accepted, each with its id; *out NULL and *count 0
 * for none), and the log kept open for the appends below. A torn end (a
 * record cut short by a kill) ends the reading and is cut off; a record
 * that does not open is damage, read past (record_scan.h): the texts of
 * the records that open come back, a copy of the file is kept as
 * "sending.dat.bad-<seconds>" and the log is written again with them
 * (logged). A file whose head is not this format's is moved aside under
 * that name (MS_OUTBOX_DAMAGED, nothing returned) and a new log begun. 0
 * or a negative MS_OUTBOX_* code; NULL arguments: MS_OUTBOX_BAD_ARGUMENT. */
[[nodiscard]] int ms_sending_open(ms_store *s, ms_outbox_text **out, size_t *count);

/* Appends an accepted text (t->id set, its text as for ms_outbox_save),
 * written before it returns but not synced; the store keeps a copy of it
 * until it is settled. 0, or MS_OUTBOX_BAD_ARGUMENT / MS_OUTBOX_BAD_TEXT /
 * MS_OUTBOX_NO_MEMORY / MS_OUTBOX_WRITE_FAILED (nothing kept, the log as it
 * was), MS_OUTBOX_UNREADABLE when no log is open (ms_sending_open failed
 * or was not called). It touches only the log, never the message files: it
 * may run under the client's mutex while the store's owner is inside its
 * I/O gate. */
int ms_sending_add(ms_store *s, const ms_outbox_text *t);

/* Settles the text (conv, id): its copy is stored, or it failed visibly.
 * Once none is left waiting the log starts over empty; past
 * MS_SENDING_COMPACT_AT records it is written again (atomically) with the
 * waiting ones only. 1 settled, 0 not a waiting text, or a negative
 * MS_OUTBOX_* code (the log as it was: the text comes back at the next
 * open, where its stored copy tells it apart). */
int ms_sending_done(ms_store *s, const conv_id &conv, uint64_t id);

/* How many accepted texts wait unsettled (0 for NULL or before
 * ms_sending_open). */
size_t ms_sending_count(const ms_store *s);

/* Closes the log (ms_close does it); NULL or a closed log is ignored. */
void ms_sending_close(ms_store *s);
