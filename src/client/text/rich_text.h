/* Rich text flattened for one-line places: the pieces of a parsed markdown
 * document in reading order, a plain string built from them, and previews
 * cut to a byte limit without splitting a character, an emoji short code or
 * a markdown span. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "q_markdown.h"

/* Piece kinds. */
#define RICHTEXT_TEXT 0
#define RICHTEXT_SEPARATOR 1
#define RICHTEXT_HEADING 2
#define RICHTEXT_QUOTE 3
#define RICHTEXT_CODE 4

/* The flags the messenger parses with: headings, tables, autolinks, strike, escapes. */
#define RICHTEXT_MD_FLAGS (MD_HEADINGS | MD_TABLES | MD_AUTOLINKS | MD_STRIKE | MD_ESCAPES)

/* (user data, text, style bits, link target when the link bit is set, kind). */
typedef void (*richtext_piece_fn)(void *user, const char *text, uint32_t style, const char *link, int kind);

typedef struct richtext_state {
    richtext_piece_fn callback;
    void *user;
    int emitted; /* something was emitted before */
} richtext_state;

/* Plain-text buffer: 64 bytes at first (128 and doubling when the first need is
 * larger), then doubling; once growth fails, failed is set and appends stop. */
typedef struct text_buffer {
    char *data;
    size_t length;
    size_t capacity;
    int failed;
} text_buffer;

void richtext_emit_spans(richtext_state *state, const MD_SPAN_LIST *spans, int kind);
void richtext_walk(const MD_DOC *doc, richtext_piece_fn callback, void *user);
void richtext_to_callback(const MD_DOC *doc, richtext_piece_fn callback, void *user);

/* Appends text with every byte below 0x20 turned into a space; returns the
 * data, or NULL once the buffer has failed. */
char *text_buffer_append(text_buffer *buffer, const char *text);

/* The plain text of a markdown text (parsed with RICHTEXT_MD_FLAGS); the
 * caller frees it. NULL (and *out_len 0) only when memory runs out. */
char *richtext_to_plain(const char *text, size_t length, size_t *out_len);

/* A one-line preview of at most limit bytes into out (limit + 1 bytes);
 * returns its length. */
size_t message_preview(const char *text, size_t length, size_t limit, char *out);
