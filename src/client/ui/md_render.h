/* The message markdown renderer: every message text the interface shows
 * is measured, drawn, hit-tested, selected and copied here.
 *
 * A text is laid out either as markdown (parsed into blocks: paragraphs,
 * quotes, code blocks, lists, headings, tables, thematic breaks) or as one
 * plain paragraph. Blocks stand under each other with a gap of 0.28 line
 * heights; every size is a multiple of the regular font's line height.
 * Character indices count glyphs (one UTF-8 character, newline or inline
 * emoji each) over the whole text in reading order; markers the parser
 * consumes (emphasis stars, backticks, bullets, heading hashes) are never
 * counted. A table wider than the wrap width scrolls sideways by the
 * offset the context's table callback gives.
 *
 * The toolkit's markdown view counts offsets in the plain text of a
 * document and knows neither inline emoji nor mentions, tags or scrolling
 * tables; message text counts glyphs and has its own geometry, so it is
 * laid out here, on the same parser, line breaker and text calls.
 *
 * Nothing is kept between calls: each call parses, lays out, answers and
 * frees. Every operation takes the context first and gives 0 (draws
 * nothing) without a context or a regular font; a NULL text is the empty
 * text; pack may be NULL (no inline emoji) and atlas NULL (emoji take their
 * room but are not drawn). Drawing calls draw on Allegro's current target.
 * User-interface thread only. */
#pragma once

#include "md_layout.h"

/* Blocks stand this many line heights apart. */
#define MD_BLOCK_GAP 0.28f
/* Insets of quote text and code blocks, in line heights. */
#define MD_QUOTE_INDENT 0.6f
#define MD_CODE_INDENT 0.3f
/* The quote bar's width in pixels. */
#define MD_QUOTE_BAR 2.0f
/* Tables: cell margin, the narrowest column and a column's room around its
 * text, in line heights; the scrollbar of a wide table. */
#define MD_CELL_MARGIN 0.35f
#define MD_COLUMN_MIN 1.5f
#define MD_COLUMN_ROOM 0.7f
#define MD_TABLE_BAR 0.5f
/* The most table columns laid out; further cells are skipped. */
#define MD_TABLE_COLUMNS_MAX 32
/* Operations that neither draw nor depend on a width lay out this wide. */
#define MD_QUERY_WIDTH 1000.0f
/* The list bullet: "•" and two spaces. */
#define MD_BULLET "\xE2\x80\xA2  "

/* The one walk behind every operation below: lays the text out at (x, y),
 * width wide (as markdown when markdown is set, else as one plain
 * paragraph), draws it in the colour (red, green, blue) when draw is set,
 * and hands lq and q (either may be NULL) to every paragraph. Returns the
 * height. */
float md_render(const md_ctx *md, float x, float y, float width, int red, int green, int blue, const char *text,
                int draw, const emoji_pack *pack, const emoji_atlas *atlas, md_link_query *lq, md_query *q,
                int markdown);

/* Height of the markdown text laid out at width. */
float md_height(const md_ctx *md, float width, const char *text, const emoji_pack *pack);
/* Draws the markdown text at (x, y); returns its height. */
float md_draw(const md_ctx *md, float x, float y, float width, int red, int green, int blue, const char *text,
              const emoji_pack *pack, const emoji_atlas *atlas);
/* 1 when (px, py) lies on a link (or a conversation tag) of the markdown
 * text at (x, y), whose whole target is copied into out; a target that
 * does not fit out whole is no link. out may be NULL with capacity 0 to
 * ask only whether a link is there. *text_differs (may be NULL) is set
 * when the link is shown under a text other than its target. 0 otherwise,
 * out emptied when it can be. */
int md_link_at(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack, float px,
               float py, char *out, size_t capacity, int *text_differs);
/* md_link_at for a text laid out as one plain paragraph (mentions, tags
 * and emoji still resolved). */
int md_plain_link_at(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack,
                     float px, float py, char *out, size_t capacity);
/* Height and drawing of a text laid out as one plain paragraph. */
float md_plain_height(const md_ctx *md, float width, const char *text, const emoji_pack *pack);
float md_plain_draw(const md_ctx *md, float x, float y, float width, int red, int green, int blue, const char *text,
                    const emoji_pack *pack, const emoji_atlas *atlas);
/* Number of characters of the text, list markers excluded. */
uint64_t md_char_count(const md_ctx *md, const char *text, const emoji_pack *pack, int markdown);
/* Character index under (px, py) for the text at (x, y); the character
 * count when the point lies below the text. */
uint64_t md_index_at(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack,
                     int markdown, float px, float py);
/* Draws the selection highlight of the characters between start and end
 * (either order; equal bounds draw nothing) in colour, each line part
 * outlined in the theme's selection_outline. */
void md_draw_selection(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack,
                       int markdown, uint64_t start, uint64_t end, ALLEGRO_COLOR colour);
/* Copies the characters between start and end (either order) as plain
 * text into out: blocks, list items and table cells on lines of their
 * own, markers left out, an inline emoji as it was written (its short code
 * or its typed characters). A piece that
 * does not fit whole ends the copy, so it never ends inside a character
 * and has no holes. Returns the length; out is always NUL-terminated. 0
 * (nothing written) for a NULL out or capacity 0. */
size_t md_copy_range(const md_ctx *md, const char *text, const emoji_pack *pack, int markdown, uint64_t start,
                     uint64_t end, char *out, size_t capacity);
/* 1 with the character range of the word at index, or of the word that
 * ends just before it; 0 (outputs untouched) when there is none. Either
 * output may be NULL. */
int md_word_at(const md_ctx *md, const char *text, const emoji_pack *pack, int markdown, uint64_t index,
               uint64_t *start, uint64_t *end);
/* 1 with the caret position of index (the left edge of its character, or
 * the right edge of the one before it) for the text at (x, y); 0 (outputs
 * untouched) when the index lies outside the text. Either output may be
 * NULL. */
int md_index_pos(const md_ctx *md, float x, float y, float width, const char *text, const emoji_pack *pack,
                 int markdown, uint64_t index, float *px, float *py);
