/* The drawing kit: the immediate-mode routines every screen paints with.
 *
 * Text runs with inline emoji, word-wrapped and shortened text, aligned
 * text and pills, panels, a themed push button that reads the pointer,
 * ten vector icons, a clipped vertical scroll view, bitmaps with rounded
 * corners and two header-row layout formulas. Everything draws at once on
 * Allegro's current target in display pixels; colours come from the theme
 * (theme.h) or from red, green and blue bytes the caller passes. Every text
 * is drawn and measured through the toolkit's UTF-8-safe calls, so any bytes
 * are safe to pass, and nothing is cut inside a character.
 *
 * Nothing here fails loudly: NULL fonts, texts, views and bitmaps make a
 * call do nothing (or return 0). Stack buffers only (1,024 bytes for a span,
 * 512 for fitting), no heap, so a frame may call these many times. The one
 * state kept between calls is the scroll view's clip band. User-interface
 * thread only; Allegro's font and primitives add-ons must be initialised. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <stddef.h>

#include "emoji_atlas.h"
#include "pack_store.h"

/* The most bytes of a span draw_text_span draws. */
#define DRAW_SPAN_MAX 1023
/* The buffer draw_text_fit shortens in (511 bytes of text kept). */
#define DRAW_FIT_BUFFER 512
/* The buffer text_shorten_draw shortens in. */
#define DRAW_SHORTEN_BUFFER 512
/* The max width text_shorten_draw wraps at: one line. */
#define DRAW_ONE_LINE_WIDTH 100000.0f
/* The ellipsis the shortening routines append (three bytes of UTF-8). */
#define DRAW_ELLIPSIS "\xE2\x80\xA6"
#define DRAW_ELLIPSIS_LENGTH 3

/* The pointer as the kit reads it: the fields of the application's pointer
 * record, in its order. clicked lasts one frame; cursor is the frame's
 * request (DRAW_CURSOR_*), reset by the main loop before a frame. */
typedef struct ui_pointer {
    int x, y;
    int down;
    int clicked;
    int context_click;
    int cursor;
} ui_pointer;

enum {
    DRAW_CURSOR_DEFAULT = 0,
    DRAW_CURSOR_HAND = 1,
    DRAW_CURSOR_TEXT = 2,
};

/* The icons of draw_icon; a kind above 9 draws ICON_SEND. */
typedef enum ui_icon {
    ICON_MIC = 0,
    ICON_STOP = 1,
    ICON_ATTACH = 2,
    ICON_SEND = 3,
    ICON_SHIELD = 4,
    ICON_SEARCH = 5,
    ICON_SETTINGS = 6,
    ICON_SIGN_OUT = 7,
    ICON_PLUS = 8,
    ICON_CAMERA = 9,
} ui_icon;
#define ICON_COUNT 10

/* One clipped vertical list area, owned by the caller; begun, filled and
 * ended within one frame. */
typedef struct scroll_view {
    float top, bottom;                  /* the band the list is drawn in */
    float scroll;                       /* current offset, never negative */
    float total;                        /* content height placed so far */
    int clip_x, clip_y, clip_w, clip_h; /* the clip in force before begin */
} scroll_view;

/* ---- Text ---- */

/* Draws bytes start..end of text at (x, y), left aligned, and returns the
 * drawn width in whole pixels. At most DRAW_SPAN_MAX bytes are drawn, cut on
 * a character boundary. 0 and nothing drawn for a NULL font or text or
 * end <= start. The caller keeps end within the text. */
float draw_text_span(const ALLEGRO_FONT *font, const char *text, size_t start, size_t end, float x, float y,
                     ALLEGRO_COLOR colour);
/* As draw_text_span, but each emoji the pack knows (a short code, or an
 * emoji typed as text that its sequences list) is drawn as an emoji cell of size x size pixels (the following text
 * continues at its right edge). Without a pack it is draw_text_span; pack and atlas may be NULL (a NULL atlas leaves
 * the cell's room empty). */
float draw_text_span_emoji(const ALLEGRO_FONT *font, const char *text, size_t start, size_t end, float x, float y,
                           ALLEGRO_COLOR colour, const emoji_pack *pack, const emoji_atlas *atlas, float size);

/* The width draw_text_span_emoji draws the whole text in, its emoji one
 * line height of font wide (at most DRAW_SPAN_MAX bytes of it; without a
 * pack every emoji is text). 0 for a NULL font or text. */
float text_width_emoji(const ALLEGRO_FONT *font, const char *text, const emoji_pack *pack);

/* Measures (and with draw = 1 draws) text word-wrapped within max_width
 * from (x, y); returns the height: line height x lines. An empty or NULL
 * text is one line high; a NULL font gives 0. pack and atlas may be NULL
 * (emoji stay text without a pack). */
float text_wrap(const ALLEGRO_FONT *font, float x, float y, float max_width, int r, int g, int b, const char *text,
                int draw, const emoji_pack *pack, const emoji_atlas *atlas);
/* The four forms the screens call. */
float text_wrap_height(const ALLEGRO_FONT *font, float width, const char *text);
float text_wrap_draw(const ALLEGRO_FONT *font, float x, float y, float width, int r, int g, int b, const char *text);
float text_wrap_height_emoji(const ALLEGRO_FONT *font, float width, const char *text, const emoji_pack *pack);
float text_wrap_draw_emoji(const ALLEGRO_FONT *font, float x, float y, float width, int r, int g, int b,
                           const char *text, const emoji_pack *pack, const emoji_atlas *atlas);

/* Draws one line: align 1 centred on x, 2 ending at x, else starting at x.
 * Nothing for a NULL font or text. */
void draw_text_align(const ALLEGRO_FONT *font, float x, float y, int r, int g, int b, int align, const char *text);
enum {
    DRAW_ALIGN_LEFT = 0,
    DRAW_ALIGN_CENTRE = 1,
    DRAW_ALIGN_RIGHT = 2,
};
/* Draws one line at (x, y), shortened from the end with "…" until it fits
 * max_width; draws nothing when only "…" would be left. Nothing for a NULL
 * font or text or max_width <= 0. */
void draw_text_fit(const ALLEGRO_FONT *font, float x, float y, float max_width, int r, int g, int b, const char *text);
/* Shortens buffer (NUL-terminated, buffer_size bytes of room) in place,
 * whole characters from the end with "…" appended, until it fits one line of
 * width; an emoji the pack knows is kept or dropped whole. A text
 * that fits, a width <= 0 or a NULL font or buffer leaves it unchanged; when
 * even "…" does not fit the text becomes empty. pack may be NULL. */
void text_shorten(const ALLEGRO_FONT *font, char *buffer, size_t buffer_size, float width, const emoji_pack *pack);
/* Copies text (NULL: empty) into a DRAW_SHORTEN_BUFFER buffer, shortens it
 * to width and draws it as one line with emoji; returns the height. */
float text_shorten_draw(const ALLEGRO_FONT *font, float x, float y, float width, int r, int g, int b, const char *text,
                        const emoji_pack *pack, const emoji_atlas *atlas);
/* Draws one line centred on cx with its top at y; with_background fills a
 * rounded slot-`panel` pill 10 px beyond the text on each side and 3 px above
 * and below first. Nothing for a NULL font or text. */
void draw_text_pill(const ALLEGRO_FONT *font, float cx, float y, int r, int g, int b, int with_background,
                    const char *text);

/* ---- Shapes and controls ---- */

/* True when x <= px <= x + w and y <= py <= y + h. */
bool point_in_rect(float x, float y, float w, float h, int px, int py);
/* A rounded panel: filled in slot `panel`, outlined in slot `rule`. */
void draw_panel(float x, float y, float w, float h);
/* The kit's push button (primary: accent colours, else secondary). Sets the
 * pointer's cursor request to DRAW_CURSOR_HAND while hovered unless a text
 * beam was asked for. 1 when hovered and the pointer reports a click in
 * this frame, else 0; the caller acts on it (and clears the click). A NULL
 * pointer is never hovered; a NULL font or label draws no label. The
 * button is a stop of the keyboard's order (keyboard_focus.h) named by its
 * label: 1 too when Enter or Space pressed it since the last frame. */
int ui_button(const ALLEGRO_FONT *font, float x, float y, float w, float h, const char *label, ui_pointer *mouse,
              int primary);
/* ui_button for a control whose face shows no words (an icon, a glyph):
 * tip (NULL: none) names it to the keyboard and shows as its tooltip when
 * it is pointed at or has the focus. */
int ui_button_tip(const ALLEGRO_FONT *font, float x, float y, float w, float h, const char *label, const char *tip,
                  ui_pointer *mouse, int primary);
/* The push button of a kind (UI_BUTTON_PRIMARY, _SECONDARY, _DANGER,
 * _PLAIN of theme.h; any other value draws secondary), drawn as the toolkit
 * draws a button of ui_widget_style(ui_button_style_kind(kind)): the fill
 * with a 1-pixel border and corners of ui_radius(), the label centred
 * across by its ink and down by the font's line (shortened with "…" when
 * wider than the button less 4 pixels a side), hovered and pressed (hovered with the pointer down) in their
 * colours. Pointer, cursor and result as ui_button. */
int ui_button_kind(const ALLEGRO_FONT *font, float x, float y, float w, float h, const char *label, ui_pointer *mouse,
                   int kind);
/* One vector icon centred in the box, in one colour; a kind above 9 draws
 * ICON_SEND. */
void draw_icon(int kind, float x, float y, float w, float h, int r, int g, int b);
/* Draws the source rectangle of bitmap scaled onto the destination with
 * corners rounded to radius (capped at half the destination's sides); a
 * radius <= 0.5 draws a plain scaled bitmap. A NULL bitmap draws nothing. */
void draw_bitmap_rounded(ALLEGRO_BITMAP *bitmap, float sx, float sy, float sw, float sh, float dx, float dy, float dw,
                         float dh, float radius);

/* ---- Scroll view ---- */

/* Starts a list in the band top..bottom at offset scroll (negative: 0) and
 * clips drawing to the band (when top < bottom); records the band as the
 * process-wide clip band. A NULL view does nothing. */
void scroll_view_begin(scroll_view *view, float top, float bottom, float scroll);
/* Places the next item of height; its y goes to out_y (may be NULL).
 * True when it overlaps the band. False for a NULL view. */
bool scroll_view_item(scroll_view *view, float height, float *out_y);
/* Restores the clip and returns the largest scroll offset to allow:
 * max(0, total - band height). 0 for a NULL view. */
float scroll_view_end(scroll_view *view);
/* The same value without restoring the clip. 0 for a NULL view. */
float scroll_view_overflow(const scroll_view *view);
/* The band of the last scroll view begun; either output may be NULL. */
void scroll_view_clip(float *out_top, float *out_bottom);

/* ---- Layout formulas ---- */

/* The first y below a header row whose title label stands at y and whose
 * button stands 6 x scale higher:
 * max(y + label_h, y - 6 x scale + button_h) + gap. */
float layout_bottom(float y, float label_h, float button_h, float scale, float gap);
/* Places a title between an optional left button (left_w > 0) and an
 * optional right button (right_w > 0); the title moves below the buttons
 * when it does not fit beside them. Writes the title's x, y and width to
 * the non-NULL outputs and returns the first y below the row. A NULL title
 * measures as empty; a NULL font measures every title as 0 wide. */
float list_row_layout(const ALLEGRO_FONT *font, const char *title, float x, float width, float y, float label_h,
                      float button_h, float left_w, float right_w, float scale, float gap, float *out_x, float *out_y,
                      float *out_w);
