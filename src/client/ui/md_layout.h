/* Message text as glyph cells: the renderer's context, one paragraph laid
 * out into wrapped lines, and the one-line preview.
 *
 * A paragraph's styled spans become glyph cells (one UTF-8 character, a
 * newline, or an inline emoji each), measured with the span's font and
 * broken into lines by the library's line breaker. A laid-out paragraph is
 * measured, drawn, hit-tested for links, or asked a query of the renderer
 * (character count, index at a point, selection, copy, word, caret
 * position). Names after "@" and "#" become mentions and conversation tags
 * through the context's resolver; shortcodes between colons and emoji
 * typed as text (those the pack's sequences list) become inline emoji
 * through an emoji pack. Glyph storage is allocated per paragraph
 * (one glyph and one line-breaker item per byte) and freed before the call
 * returns; nothing is kept between calls.
 *
 * Every text drawn or measured goes through the toolkit's UTF-8-safe text
 * calls, so any bytes may come in. Drawing calls draw on Allegro's current
 * target. User-interface thread only. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <stddef.h>
#include <stdint.h>

#include "emoji_atlas.h"
#include "pack_store.h"
#include "q_linebreak.h"
#include "q_markdown.h"
#include "theme.h"
#include "ui_fonts.h"

/* Answers whether a name after "@" or "#" means something: sets *kind to
 * an md_mention kind and returns the conversation link for MD_MENTION_CONV
 * (valid until the resolver's next refresh), else NULL. */
typedef const char *(*md_resolver_fn)(void *user, char sign, const char *name, size_t length, int *kind);
/* The horizontal offset of wide table number index of the text, kept by
 * the caller between frames: called with the table's place and size, the
 * bar thickness, whether the call draws, and whether the base colour is an
 * on-accent colour. */
typedef float (*md_table_scroll_fn)(void *user, uint64_t index, float x, float y, float visible_width, float height,
                                    float total_width, float bar_thickness, int draw, int on_accent);

/* What the renderer needs from the application. Only regular is required;
 * a missing style falls back (md_font_for). The fonts are not owned. */
typedef struct md_ctx {
    ALLEGRO_FONT *regular;
    ALLEGRO_FONT *bold;
    ALLEGRO_FONT *italic;
    ALLEGRO_FONT *bold_italic;
    ALLEGRO_FONT *mono;
    ALLEGRO_FONT *h1;
    ALLEGRO_FONT *h2;
    ALLEGRO_FONT *h3;
    md_resolver_fn resolver;         /* NULL: no mentions or tags */
    void *user;                      /* handed to both callbacks */
    md_table_scroll_fn table_scroll; /* NULL: wide tables stay at offset 0 */
    /* What the text is drawn on: its quotes, links and mentions keep
     * THEME_TEXT_MIN_CONTRAST against it (theme_text_role). Without one
     * (has_surface 0) the current theme's window colour. */
    theme_rgb surface;
    int32_t has_surface;
} md_ctx;

/* The surface md's text is drawn on (md_ctx.surface, else the current
 * theme's window colour; that too for a NULL md). */
theme_rgb md_surface(const md_ctx *md);
/* Sets what md's text is drawn on; nothing for a NULL md. */
void md_ctx_set_surface(md_ctx *md, theme_rgb surface);

/* Copies the eight fonts of fonts into md (callbacks untouched); nothing
 * for a NULL argument. */
void md_ctx_set_fonts(md_ctx *md, const ui_fonts *fonts);

/* The resolver's answers. */
enum {
    MD_MENTION_NONE = 0,
    MD_MENTION_CONV = 1, /* a conversation tag, with its link */
    MD_MENTION_USER = 2, /* a plausible user name */
    MD_MENTION_SELF = 3, /* the signed-in user */
};

/* Glyph styles (a mention's style is its kind + 1). */
enum {
    MD_GLYPH_PLAIN = 0,
    MD_GLYPH_LINK = 1,
    MD_GLYPH_TAG = 2,
    MD_GLYPH_MENTION = 3,
    MD_GLYPH_MENTION_SELF = 4,
    MD_GLYPH_QUOTE = 5, /* quote text of a one-line preview, dimmed */
};

/* Glyph flags. */
#define MD_GLYPH_BREAK 0x1u  /* a space: a line may break here */
#define MD_GLYPH_FORCED 0x2u /* a newline */
#define MD_GLYPH_STRIKE 0x4u /* struck through */

/* Strike-through sits at this share of the font's ascent. */
#define MD_STRIKE_AT 0.62f
/* Decorations are 2 pixels thick above this line height, else 1. */
#define MD_THICK_LINE_HEIGHT 30.0f
/* The most bytes of one text draw. */
#define MD_RUN_MAX 1023
/* The ellipsis that ends a cut preview (U+2026). */
#define MD_ELLIPSIS "\xE2\x80\xA6"

/* One laid-out cell. */
typedef struct md_glyph {
    ALLEGRO_FONT *font;
    const pack_entry *emoji; /* an inline emoji, else NULL */
    const char *link;        /* target of a link glyph or a tag, else NULL */
    float width;
    uint8_t byte_count; /* 0 for a newline or an emoji */
    uint8_t style;      /* MD_GLYPH_* */
    uint8_t flags;      /* MD_GLYPH_BREAK, MD_GLYPH_FORCED, MD_GLYPH_STRIKE */
    char bytes[5];      /* the character and a NUL */
    const char *source; /* an emoji's shortcode or typed sequence in the source text */
    uint16_t source_length;
} md_glyph;

/* Query kinds. */
enum {
    MD_QUERY_COUNT = 0,
    MD_QUERY_INDEX_AT = 1,
    MD_QUERY_SELECTION = 2,
    MD_QUERY_COPY = 3,
    MD_QUERY_WORD = 4,
    MD_QUERY_POSITION = 5,
};

/* A question handed down to every paragraph in reading order. Character
 * indices count glyphs over the whole text, list markers excluded. */
typedef struct md_query {
    int32_t kind;
    uint64_t running; /* index of the current paragraph's first character */
    float point_x, point_y;
    uint64_t range_start, range_end; /* start below end */
    uint64_t index;
    ALLEGRO_COLOR selection;
    char *copy;
    uint64_t copy_capacity;
    uint64_t copy_length;
    int32_t found;
    uint64_t result;
    uint64_t word_start, word_end;
    float pos_x, pos_y;
    int32_t copy_full; /* a piece did not fit: the copy ends there */
} md_query;

/* A link hit test. out may be NULL with capacity 0: only whether a link is
 * there. A target that does not fit out whole is no link. */
typedef struct md_link_query {
    float point_x, point_y;
    char *out;
    uint64_t capacity;
    int32_t found;
    int32_t text_differs; /* the link is shown under a text other than its target */
    const char *target;   /* the glyph's target while the call runs */
} md_link_query;

/* The font for span style bits (MD_STYLE_*): code wins (monospace, else
 * regular); bold and italic fall back to the nearest face there is. NULL
 * only for a NULL context. */
ALLEGRO_FONT *md_font_for(const md_ctx *md, uint32_t style);

/* Appends the glyphs of length bytes of text (and their line-breaker
 * items) after count of them, up to capacity; returns the new count.
 * mentions may be NULL (no mentions or tags), pack NULL (no emoji). Inline
 * emoji are emoji_size wide. A NULL text or arrays change nothing. */
size_t md_glyphs_from_text(md_glyph *glyphs, LB_ITEM *items, size_t capacity, size_t count, const char *text,
                           size_t length, ALLEGRO_FONT *font, uint8_t style, const char *link, const emoji_pack *pack,
                           float emoji_size, uint8_t flags, const md_ctx *mentions);

/* Lays out one paragraph at (x, y), width wide: an optional prefix (a list
 * marker: regular font, never counted as characters) and the spans, with
 * override as their font (NULL: by their style bits; code spans always by
 * theirs). Draws when draw is set, hit-tests links with lq, answers q; the
 * query's running index grows by the paragraph's characters. Returns the
 * height (lines x line_height). Without text, or when its glyph storage
 * cannot be had, it is one empty line that draws and answers nothing. A
 * NULL context or regular font gives 0. */
float md_layout_paragraph(const md_ctx *md, ALLEGRO_FONT *override, const char *prefix, const MD_SPAN *spans,
                          size_t span_count, float x, float y, float width, ALLEGRO_COLOR colour, int draw,
                          const emoji_pack *pack, const emoji_atlas *atlas, float line_height, md_link_query *lq,
                          md_query *q);

/* Draws glyphs [first, end) on one line from (x, y) on surface: runs of
 * one font and style as single text draws (each style in its role's
 * colour for surface, theme_text_role), inline emoji from the atlas (none
 * drawn for a NULL atlas; on a surface of strong colour each on the
 * theme's backing, theme_emoji_backing), strike-through and, on an
 * on-accent colour, underlines. With lq it only hit-tests the link glyphs.
 * The text is drawn with bitmap drawing held; the caller must not hold it
 * (the lines are primitives). Nothing for NULL glyphs or an empty range. */
void md_draw_run(const md_glyph *glyphs, size_t first, size_t end, float x, float y, ALLEGRO_COLOR colour,
                 theme_rgb surface, const emoji_atlas *atlas, float line_height, md_link_query *lq);

/* 1 when the colour's red, green and blue are those of the current theme's
 * on_accent or on_own_bubble slot. */
int md_on_accent(ALLEGRO_COLOR colour);

/* The one-line layout of a preview. (Not md_line: the markdown parser has
 * a type of that name.) Built by md_line_append and md_line_add_span;
 * released with md_text_line_free. */
typedef struct md_text_line {
    const md_ctx *md;
    const emoji_pack *pack;
    md_glyph *glyphs;
    LB_ITEM *items;
    int32_t count;
    int32_t capacity;
    float total;
    float limit; /* MD_LINE_UNLIMITED when there is none */
    float emoji_size;
    int32_t over; /* the total went past the limit; later pieces are dropped */
    int32_t failed;
} md_text_line;

#define MD_LINE_UNLIMITED 1e30f
#define MD_LINE_FIRST_CAPACITY 128
/* A piece is appended in chunks of 128 to 512 bytes. */
#define MD_LINE_CHUNK_MIN 128
#define MD_LINE_CHUNK_MAX 512

/* Appends length bytes of text in chunks, every byte below 32 as a space
 * (a preview never breaks lines). A failed allocation sets failed and
 * stops; a total past the limit sets over. Nothing once over or failed,
 * and for a NULL line or text. */
void md_line_append(md_text_line *line, const char *text, size_t length, ALLEGRO_FONT *font, uint8_t style,
                    const char *link, uint8_t flags, const emoji_pack *pack, const md_ctx *mentions);
/* Appends one piece of the flattened text (a richtext piece kind) with its
 * style bits and link, as md_line_append does (nothing for a NULL line,
 * text or context). */
void md_line_add_span(md_text_line *line, const char *text, uint32_t style, const char *link, int kind);
/* Frees the line's arrays and clears it; NULL does nothing. */
void md_text_line_free(md_text_line *line);

/* One-line preview at (x, y): the prefix (plain, regular font) and then the
 * text (markdown when markdown is set), on one line, cut with "…" at
 * max_width (0 or less: no limit). Returns the width used; 0 and nothing
 * drawn without a context or regular font, or when the limit is below the
 * width of "…". */
float md_draw_line(const md_ctx *md, float x, float y, float max_width, int red, int green, int blue,
                   const char *prefix, const char *text, int markdown, const emoji_pack *pack,
                   const emoji_atlas *atlas);
/* The width md_draw_line takes for the same line without a limit, drawing
 * nothing: what it needs to show whole. 0 without a context or regular
 * font; a failed allocation gives the width of what was laid out. */
float md_line_width(const md_ctx *md, const char *prefix, const char *text, int markdown, const emoji_pack *pack);
