/* The one screen frame: what every screen is laid out with.
 *
 * Metrics: one margin, one spacing, one button height, one header height and
 * one heading font, all from the UI scale and the fonts record.
 * Header: "< Back" at the left, the title in the heading font between it and
 * the actions (0..3) at the right, shortened with "…" to one line, and one
 * rule under the row. An action without a label is an icon action: a square
 * button of the one height, whose icon the screen draws on it.
 * Column: a cursor down the window, from the left margin to the right one at
 * every width, that places a field under its label, a paragraph, a row of
 * buttons, a list area and gaps, one spacing apart.
 * Buttons: four kinds of one height (UI_BUTTON_* in theme.h). Each is as
 * wide as its label plus padding, never narrower than the minimum. In a row
 * the main action comes first, at the column's left edge; the others follow
 * it to the right and wrap onto a new line when the column is too narrow. A
 * filled row shares the column's width among its buttons instead, or stacks
 * them full width when a share would cut a label.
 * Status line: info, success, warning or error in the theme's colours,
 * wrapped on as many lines as the text needs; nothing of the text is lost.
 *
 * Every part comes in two forms that give the same pixels: for a toolkit
 * window (the widgets are created, placed and given their texts and styles)
 * and for immediate drawing (rectangles are returned, or drawn at once with
 * the pointer read). Both forms share the computing functions below, so the
 * same metrics give the same rectangles. Text blocks (a paragraph, a status
 * line) are one toolkit label holding the wrapped lines, placed so that its
 * text starts at the column's left edge like every other part.
 *
 * Nothing here fails loudly: NULL records, fonts, texts and contexts and
 * unknown widget ids make a call do nothing (or return 0 or an empty
 * rectangle). Nothing is kept between calls. User-interface thread only; Allegro's font and
 * primitives add-ons must be initialised for the drawing calls. */
#pragma once

#include <allegro5/allegro_font.h>
#include <stddef.h>

#include "draw_kit.h"
#include "q_gui.h"
#include "theme.h"
#include "ui_fonts.h"

/* Sizes at a UI scale of 1, in pixels. */
#define UI_FRAME_MARGIN 16.0f       /* left and right of the header and the column */
#define UI_FRAME_SPACING 12.0f      /* between the column's blocks */
#define UI_FRAME_LABEL_GAP 4.0f     /* a field's label to the field */
#define UI_FRAME_BUTTON_GAP 8.0f    /* between the buttons of a row */
#define UI_FRAME_BUTTON_H 40.0f     /* every button and one-line field */
#define UI_FRAME_BUTTON_PAD 16.0f   /* a button's label to its sides */
#define UI_FRAME_BUTTON_MIN_W 88.0f /* the narrowest button */
#define UI_FRAME_HEADER_TOP 12.0f   /* the window's top to the header's buttons */
/* The toolkit's padding of a label's text (Q_GUI_STYLE label_padding): a
 * text block's rectangle reaches this far left of its text. */
#define UI_FRAME_LABEL_PAD 4.0f

#define UI_BACK_LABEL "< Back"
#define UI_HEADER_ACTIONS_MAX 3
/* The most bytes of a title the header keeps (cut on a character). */
#define UI_TITLE_MAX 256
/* The most bytes of a text block's text the toolkit form shows: its lines
 * and their breaks fit the toolkit's 4,095-byte label. Longer texts keep
 * their first UI_TEXT_BLOCK_MAX bytes (cut on a character). The status line
 * (255 bytes) and every paragraph of the program are far shorter. */
#define UI_TEXT_BLOCK_MAX 2047

/* The status line's kinds: the numbers of the application's status line. */
enum {
    UI_STATUS_INFO = 0,
    UI_STATUS_ERROR = 1,
    UI_STATUS_SUCCESS = 2,
    UI_STATUS_WARNING = 3,
};

/* The header's click results of ui_header_draw besides an action's index. */
enum {
    UI_HEADER_NONE = -1,
    UI_HEADER_BACK = -2,
};

typedef struct ui_rect {
    float x, y, w, h;
} ui_rect;

/* The frame's sizes for one display size and scale. The fonts are borrowed
 * from the fonts record: recompute after ui_fonts_rescale. */
typedef struct ui_frame_metrics {
    float scale;
    float display_w, display_h;
    float margin, spacing, label_gap, button_gap;
    float button_h, button_pad, button_min_w;
    float header_top;      /* the header's buttons start here */
    float header_h;        /* the rule under the header lies at this y */
    float line_h;          /* the body font's line height */
    ALLEGRO_FONT *font;    /* body text and buttons: the regular font */
    ALLEGRO_FONT *heading; /* titles: bold at 1.3 times the body size */
} ui_frame_metrics;

/* The metrics for a display of w x h pixels at fonts->ui_scale (1 when the
 * record is NULL or its scale not positive). The heading font is
 * fonts->font_h1, else the bold, else the regular font; the line height is
 * the regular font's, 16 x scale without one. */
ui_frame_metrics ui_frame_metrics_of(const ui_fonts *fonts, float display_w, float display_h);

/* The theme slot of a status kind: error, success, warning; anything else
 * (info) text_muted. */
unsigned ui_status_slot(int kind);

/* Width of a button with label: max(minimum, label + 2 x padding) in the
 * body font. NULL label or metrics: the minimum (0 without metrics). */
float ui_button_width(const ui_frame_metrics *m, const char *label);
/* Width of an icon button: square, one button height (0 without metrics). */
float ui_icon_button_width(const ui_frame_metrics *m);

/* ---- Text blocks: the wrapping both forms share ---- */

/* One wrapped line: bytes start..end of the text. */
typedef struct ui_line {
    size_t start, end;
} ui_line;

/* Breaks text into lines no wider than width in font: at the last space
 * before a line would grow too wide (the space is dropped), inside a word
 * only when the word alone is wider than the line (between characters, at
 * least one character a line), and at every '\n'. Writes at most max lines
 * to out (NULL: none) and returns the number of lines the text needs; an
 * empty or NULL text needs 1 (empty) line, a NULL font 0. Every byte of the
 * text is in a line except the dropped spaces and '\n's. */
int ui_wrap_lines(const ALLEGRO_FONT *font, float width, const char *text, ui_line *out, int max);

/* The lines of text wrapped at width, joined by '\n', into out (size bytes,
 * always terminated when size > 0; at most UI_TEXT_BLOCK_MAX bytes of text
 * are taken). Returns the number of lines (as ui_wrap_lines), 0 for a NULL
 * out or size 0. */
int ui_wrap_join(const ALLEGRO_FONT *font, float width, const char *text, char *out, size_t size);

/* ---- Header ---- */

/* One action of a header. label NULL or "": an icon action (square, see
 * ui_icon_button_width); kind UI_BUTTON_*; on_click
 * (toolkit form only; NULL: none) is called with the button's id and the
 * user data given to ui_header_build. */
typedef struct ui_header_action {
    const char *label;
    int kind;
    Q_GUI_BUTTON_CB on_click;
} ui_header_action;

/* Where the header's parts go. A missing part has an empty rectangle. */
typedef struct ui_header_layout {
    ui_rect back;  /* "< Back" */
    ui_rect title; /* the title's label rectangle: its text starts UI_FRAME_LABEL_PAD right of x */
    ui_rect actions[UI_HEADER_ACTIONS_MAX];
    int action_count;
    float rule_y;                  /* the rule under the header, margin to margin */
    float bottom;                  /* where the content starts: rule + margin */
    char title_text[UI_TITLE_MAX]; /* the title as shown: one line, shortened with "…" */
} ui_header_layout;

/* Lays out a header: back (when with_back) at the left margin, actions
 * (count clamped to 0..UI_HEADER_ACTIONS_MAX; NULL: none) from the right
 * margin leftwards in their order (action 0 rightmost), every button
 * ui_button_width wide (an icon action ui_icon_button_width) and button_h
 * high at header_top; the title between
 * them, one spacing from each, in the heading font, shortened to fit (empty
 * when not even "…" fits). A NULL out does nothing; NULL metrics give a
 * zeroed layout. */
void ui_header_compute(const ui_frame_metrics *m, int with_back, const char *title, const ui_header_action *actions,
                       int count, ui_header_layout *out);

/* Immediate form: draws the header (buttons, title in slot text, rule in
 * slot rule) and reads the pointer. Returns UI_HEADER_BACK, an action's
 * index, or UI_HEADER_NONE; a click it reports is used up (mouse->clicked
 * is cleared). NULL mouse: drawn, never clicked. */
int ui_header_draw(const ui_frame_metrics *m, int with_back, const char *title, const ui_header_action *actions,
                   int count, ui_pointer *mouse);

/* Toolkit form: the header's widgets in a window. */
typedef struct ui_header {
    int window;
    int back; /* -1: none */
    int title;
    int actions[UI_HEADER_ACTIONS_MAX];
    int action_count;
} ui_header;

/* Creates the header's widgets in window: "< Back" (when on_back is not
 * NULL) calling on_back, the title label, and the actions' buttons, each
 * styled as its kind and called with user_data. Returns 0, or -1 for a NULL
 * header or context or when the toolkit refused a widget (ids it made stay
 * in the record; the others are -1). */
[[nodiscard]] int ui_header_build(ui_header *h, Q_GUI_CTX *gui, int window, Q_GUI_BUTTON_CB on_back,
                                  const ui_header_action *actions, int count, void *user_data);
/* Places the header's widgets for the metrics and title (NULL: empty),
 * gives the title the heading font and returns where the window's content
 * starts (0 for NULL arguments). Hidden actions are left out, the others
 * close up to the right; a button with an empty label is an icon action. */
float ui_header_place(const ui_header *h, Q_GUI_CTX *gui, const ui_frame_metrics *m, const char *title);
/* Draws the rule under the header of window, after the toolkit drew it
 * (it scrolls with the window's content). */
void ui_header_draw_rule(Q_GUI_CTX *gui, int window, const ui_frame_metrics *m);

/* ---- Column ---- */

typedef struct ui_column {
    ui_frame_metrics m;
    float x, w; /* the column: margin to margin */
    float y;    /* the top of the next block */
} ui_column;

/* Starts a column at top. NULL column or metrics: nothing. */
void ui_column_begin(ui_column *c, const ui_frame_metrics *m, float top);
/* Adds h pixels of extra room before the next block. */
void ui_column_gap(ui_column *c, float h);
/* The next block of height h across the column; the cursor moves below it
 * and one spacing on. */
ui_rect ui_column_take(ui_column *c, float h);
/* A field of height h (0 or less: one button height) with its label's
 * rectangle above it in *label (NULL: a field without a label). */
ui_rect ui_column_field(ui_column *c, float h, ui_rect *label);
/* A text block of text wrapped at the column's width in the body font:
 * its label rectangle (text UI_FRAME_LABEL_PAD right of x, so at the
 * column's edge), as high as its lines. *lines (may be NULL) gets their
 * number. */
ui_rect ui_column_text(ui_column *c, const char *text, int *lines);
/* The list area: h high, or for h <= 0 down to the display's height less
 * one margin (never negative). */
ui_rect ui_column_list(ui_column *c, float h);
/* A row of count buttons with these labels (see the file's head for the
 * rule); their rectangles go to out[0..count). Returns the number of lines
 * the row took (0 for count <= 0 or NULL out). */
int ui_column_buttons(ui_column *c, const char *const *labels, int count, int fill, ui_rect *out);

/* Toolkit form of the column: the same rectangles given to widgets. */
void ui_column_place(ui_column *c, Q_GUI_CTX *gui, int id, float h);
/* label_id < 0: a field without a label. */
void ui_column_place_field(ui_column *c, Q_GUI_CTX *gui, int label_id, int field_id, float h);
/* Sets the label to text wrapped at the column's width and places it;
 * returns the number of lines. The text is kept by the toolkit. */
int ui_column_place_text(ui_column *c, Q_GUI_CTX *gui, int label_id, const char *text);
/* As ui_column_place_text, the label coloured for the status kind. */
int ui_column_place_status(ui_column *c, Q_GUI_CTX *gui, int label_id, int kind, const char *text);
/* Places the buttons ids[0..count) as a row; hidden ones are left out. */
void ui_column_place_buttons(ui_column *c, Q_GUI_CTX *gui, const int *ids, int count, int fill);

/* Immediate form of the column. */
/* Draws a text block in slot; returns its height. */
float ui_column_draw_text(ui_column *c, unsigned slot, const char *text);
/* Draws the status line; returns its height. */
float ui_column_draw_status(ui_column *c, int kind, const char *text);
/* Draws a row of buttons (labels[i], kinds[i]; kinds NULL: the first
 * primary, the rest secondary) and reads the pointer: the index clicked
 * (the click used up) or -1. */
int ui_column_draw_buttons(ui_column *c, const char *const *labels, const int *kinds, int count, int fill,
                           ui_pointer *mouse);

/* ---- Toolkit widgets of the frame ---- */

/* A button of a kind (rounded, styled, called with user_data), at (0, 0)
 * until placed. The id, or -1 without a context or when refused. */
int ui_frame_add_button(Q_GUI_CTX *gui, int window, const char *label, int kind, Q_GUI_BUTTON_CB cb, void *user_data);
/* A label holding text (NULL: empty; a paragraph or status line gets its
 * wrapped text when placed) in style kind: UI_STYLE_MUTED for field labels
 * and paragraphs, UI_STYLE_TITLE for text in the text colour. The id, or
 * -1 without a context or when refused. */
int ui_frame_add_text(Q_GUI_CTX *gui, int window, const char *text, unsigned style_kind);
/* Gives button id the style of a kind. */
void ui_frame_style_button(Q_GUI_CTX *gui, int id, int kind);
/* Sets label id to text wrapped at width (its text, not its rectangle);
 * returns the number of lines. */
int ui_frame_set_text(Q_GUI_CTX *gui, int id, const ui_frame_metrics *m, float width, const char *text);
/* Colours label id for a status kind. */
void ui_frame_style_status(Q_GUI_CTX *gui, int id, int kind);

/* ---- Keyboard order ---- */

/* Tab in a toolkit window: moves the focus to the next (backwards: the
 * previous) widget that takes keys, in the order a reader meets them: top
 * to bottom, and left to right along one row (a widget whose top lies
 * above the middle of the row's first one is on that row), whatever order
 * they were made in; past the last it wraps to the first. Hidden and
 * disabled widgets are skipped; a focus outside the window starts at its
 * first (backwards: last). A one-line text field it reaches has its whole
 * text selected. Returns 1 when the focus moved, 0 for a NULL
 * context, an unknown window or one without such widgets. */
int ui_frame_tab(Q_GUI_CTX *gui, int window, int backwards);

/* ---- Immediate drawing of text blocks ---- */

/* Draws text wrapped at width - 2 x UI_FRAME_LABEL_PAD in the body font as
 * a toolkit label at rectangle r would show it (one line centred by its
 * ink, several from the top), in the slot's colour; returns the height of
 * its lines. */
float ui_frame_draw_text(const ui_frame_metrics *m, ui_rect r, unsigned slot, const char *text);
/* The status line at (x, y), its text from x, wrapped at width: drawn in
 * the kind's colour; returns its height (one line for an empty text). */
float ui_status_draw(const ui_frame_metrics *m, float x, float y, float width, int kind, const char *text);
