/* Markdown laid out in a column with eight fonts: measured, drawn (with an
 * optional selection), hit-tested for links and for plain-text offsets, or
 * flattened into a one-line preview. Every offset is a byte offset into the
 * plain text md_to_text makes of the same text with the same parse flags.
 * The text is parsed afresh on every call. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <stddef.h>

#include <string>

/* Not owned; only regular is required, the others fall back. */
typedef struct Q_GUI_MD_FONTS {
    ALLEGRO_FONT *regular;
    ALLEGRO_FONT *bold;
    ALLEGRO_FONT *italic;
    ALLEGRO_FONT *bold_italic;
    ALLEGRO_FONT *mono;
    ALLEGRO_FONT *h1;
    ALLEGRO_FONT *h2;
    ALLEGRO_FONT *h3;
} Q_GUI_MD_FONTS;

typedef struct Q_GUI_MD_STYLE {
    ALLEGRO_COLOR text_color;
    ALLEGRO_COLOR heading_color;
    ALLEGRO_COLOR link_color;
    ALLEGRO_COLOR code_color;
    ALLEGRO_COLOR code_bg_color;
    ALLEGRO_COLOR quote_color;
    ALLEGRO_COLOR rule_color;
    float block_spacing;
    float indent_step;
    float code_padding;
    float table_min_col_w;
    int parse_flags;
    int hard_breaks;
} Q_GUI_MD_STYLE;

/* Colour kinds of laid-out text. */
enum { Q_GUI_MD_KIND_TEXT = 0, Q_GUI_MD_KIND_LINK, Q_GUI_MD_KIND_CODE, Q_GUI_MD_KIND_HEADING, Q_GUI_MD_KIND_QUOTE };

/* Default parse flags: headings, tables, indented lists. */
#define Q_GUI_MD_DEFAULT_FLAGS 35

/* Defaults from the text and background colours and the line height (below
 * 1 counts as 16). NULL style: nothing. */
void q_gui_md_style_init(Q_GUI_MD_STYLE *style, ALLEGRO_COLOR text, ALLEGRO_COLOR background, float line_height);

/* All below: 0 / nothing for NULL fonts, a NULL regular font or a NULL
 * style; a NULL text is the empty text. */

/* Height of the text laid out at width. */
float q_gui_md_measure(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float width, const char *text);
/* Draws at (x, y); returns the height. */
float q_gui_md_draw(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float width,
                    const char *text);
/* Draws with the plain-text range [min(a,b), max(a,b)) highlighted. */
float q_gui_md_draw_selected(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float width,
                             const char *text, size_t a, size_t b, ALLEGRO_COLOR selection);
/* 1 with the target of the link under (px, py) copied into out (cut to
 * out_size - 1 bytes; out emptied first; NULL out allowed), else 0. */
int q_gui_md_link_at(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float width,
                     const char *text, float px, float py, char *out, size_t out_size);
/* The same with the whole target in *out (emptied when there is none). */
int q_gui_md_link_at_full(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float width,
                          const char *text, float px, float py, std::string *out);
/* Plain-text offset under (px, py): 0 above the text, its length below. */
size_t q_gui_md_offset_at(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float width,
                          const char *text, float px, float py);
/* Width of the one-line preview, unclipped. */
float q_gui_md_line_width(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, const char *text);
/* Draws the one-line preview clipped to max_width (> 0) with an ellipsis;
 * returns the width drawn, 0 when even the ellipsis does not fit. */
float q_gui_md_draw_line(const Q_GUI_MD_FONTS *fonts, const Q_GUI_MD_STYLE *style, float x, float y, float max_width,
                         const char *text);

/* ---- markdown view widget (kind Q_GUI_TYPE_MARKDOWNVIEW) ---------------- */

#include "q_gui.h"

typedef struct Q_GUI_MARKDOWNVIEW_DATA {
    char *text; /* never NULL */
    Q_GUI_MD_FONTS fonts;
    Q_GUI_MD_STYLE style;
    float scroll_y;
    float content_h;
    float last_w;
    int dirty;
    int style_from_theme;
    Q_GUI_LINK_CB link_cb;
    void *link_user;
    size_t sel_anchor;
    size_t sel_end;
    int selecting;
    char *plain;
    size_t plain_len;
    int plain_flags;
    char *pending_link;
    int scroll_drag;   /* a press in the scrollbar strip is being dragged */
    int measure_count; /* measurements made, for tests of the height cache */
} Q_GUI_MARKDOWNVIEW_DATA;

/* A read-only markdown view (fonts copied, NULL for none: the context's
 * default font is used); its id, or -1 (logged). */
int q_gui_add_markdownview(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h,
                           const Q_GUI_MD_FONTS *fonts);
/* All below: an unknown id or another kind does nothing / returns NULL, 0. */
/* Replaces the text (NULL as empty); scroll, selection and caches reset. A
 * failed copy keeps the old text. */
void q_gui_markdownview_set_text(Q_GUI_CTX *ctx, int id, const char *text);
const char *q_gui_markdownview_get_text(Q_GUI_CTX *ctx, int id);
/* Copies the font pointers (NULL: nothing); the height is measured again. */
void q_gui_markdownview_set_fonts(Q_GUI_CTX *ctx, int id, const Q_GUI_MD_FONTS *fonts);
/* The style to edit in place; from then on the theme no longer rebuilds it. */
Q_GUI_MD_STYLE *q_gui_markdownview_edit_style(Q_GUI_CTX *ctx, int id);
/* Scroll offset (negative as 0; the upper bound applies at the next draw). */
void q_gui_markdownview_set_scroll(Q_GUI_CTX *ctx, int id, float y);
float q_gui_markdownview_get_scroll(Q_GUI_CTX *ctx, int id);
float q_gui_markdownview_get_content_height(Q_GUI_CTX *ctx, int id);
/* Called with the whole target of a clicked link; the toolkit opens nothing. */
void q_gui_markdownview_set_link_callback(Q_GUI_CTX *ctx, int id, Q_GUI_LINK_CB callback, void *user_data);
/* The plain text (cached; valid until the text or parse flags change). */
const char *q_gui_markdownview_get_plain_text(Q_GUI_CTX *ctx, int id);
/* A copy of the selected plain text for the caller to free; NULL when empty. */
char *q_gui_markdownview_get_selection(Q_GUI_CTX *ctx, int id);
/* TRUE when the selection is not empty; either pointer may be NULL. */
int q_gui_markdownview_get_selection_range(Q_GUI_CTX *ctx, int id, size_t *start, size_t *end);
void q_gui_markdownview_set_selection(Q_GUI_CTX *ctx, int id, size_t anchor, size_t end);
void q_gui_markdownview_select_all(Q_GUI_CTX *ctx, int id);
void q_gui_markdownview_select_word(Q_GUI_CTX *ctx, int id, size_t offset);
/* Copies the selection to the clipboard; 1 when it was not empty. */
int q_gui_markdownview_copy_selection(Q_GUI_CTX *ctx, int id);
