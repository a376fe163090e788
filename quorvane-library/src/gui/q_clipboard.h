/* The clipboard module: UTF-8 text (and text-typed data) between the
 * program and the X11 clipboard. Selection 0 is the clipboard; selection 1,
 * the primary selection, holds nothing here: writes succeed and do nothing,
 * reads give NULL. Selection numbers of 2 or more fail. Writes go through
 * Allegro on the main display (handed over by q_gui_set_display); reads ask
 * the X server for CLIPBOARD on a connection of their own (UTF8_STRING, at
 * most 0.5 s, no incremental transfers, at most 64 MiB). Text is valid UTF-8
 * both ways (invalid sequences become U+FFFD; a NUL ends it). Every function
 * may be called from any thread; a process-wide mutex serialises them. */
#pragma once

#include <allegro5/allegro.h>
#include <stddef.h>

/* The most bytes one transfer carries. */
#define Q_CLIPBOARD_MAX_BYTES ((size_t)64 * 1024 * 1024)

/* Marks the module ready and logs the backend; returns 0. */
int q_clipboard_init(void);
/* 1 when text can be written (a display was handed over), else 0;
 * initialises the module on first use. */
int q_clipboard_available(void);
/* Puts text on the selection: 0, or -1 (selection >= 2, no display, text
 * over 64 MiB, out of memory). NULL or "" empties the clipboard. Selection
 * 1: 0, nothing written. */
int q_clipboard_set(int selection, const char *text);
/* The selection's text, valid UTF-8, newly allocated with malloc (free it
 * with free); NULL when there is none, on time-out, for selection 1 or
 * >= 2, or without an X server. */
[[nodiscard]] char *q_clipboard_get(int selection);
/* Data by MIME type: the text types ("UTF8_STRING", "STRING", "TEXT",
 * "text/plain", "text/plain;charset=utf-8") are written as text; any other
 * type fails (-1). -1 for length over 64 MiB, or bytes of non-zero length
 * with a NULL or empty type; NULL bytes or length 0 empty the clipboard. */
int q_clipboard_set_data(int selection, const char *mime_type, const void *bytes, size_t length);
/* The first of count types (NULL or empty entries skipped) that yields
 * data: a newly allocated block (free it with free) with one NUL byte
 * appended and not counted, its size in *out_size and its position in
 * *out_index (NULL allowed; -1 when none). Only the text types yield data
 * here. NULL without out_size, for a NULL array, count <= 0 or selection
 * != 0. */
[[nodiscard]] void *q_clipboard_get_data(int selection, const char *const *mime_types, int count, size_t *out_size,
                                         int *out_index);
/* Marks the module uninitialised and forgets the display. */
void q_clipboard_cleanup(void);

/* Hands the main display over for writes (NULL: none). Called by
 * q_gui_set_display. */
void _q_clipboard_use_display(ALLEGRO_DISPLAY *display);
/* A device-independent bitmap block as a BMP file (the 14-byte file header
 * then the block): 0 with a malloc'ed *out of *out_len bytes, -1 for a
 * block under 40 bytes, a header below 40 or (above 40) larger than the
 * block, a pixel offset beyond the result, or over 64 MiB. dib and the
 * outs must not be NULL. */
[[nodiscard]] int q_clipboard_dib_to_bmp(const unsigned char *dib, size_t length, unsigned char **out, size_t *out_len);
