/* Texts the user sent that had not gone out when the program closed:
 * "outbox.dat", sealed like every store file, holds them in the order they
 * were sent, so that the next sign-in sends them (once: the file is removed
 * when they are taken back). A store without the file has none waiting. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "store_types.h"

/* The most texts kept: the client's command queue holds no more. */
#define MS_OUTBOX_MAX 256
/* The longest text kept, in bytes. */
#define MS_OUTBOX_TEXT_MAX 4096

/* One waiting text. */
typedef struct ms_outbox_text {
    uint8_t conv[16]; /* its conversation */
    uint64_t time_ms; /* when it was sent (wall clock): the time the chat shows while it waits */
    char *text;       /* NUL-terminated, 1 to MS_OUTBOX_TEXT_MAX bytes; heap (ms_outbox_free) */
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
