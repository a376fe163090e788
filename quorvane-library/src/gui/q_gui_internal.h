/* Helpers shared by the toolkit's own files; not part of its interface.
 * Tests include it to reach the steps that drawing and event processing run. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <string.h>

#include "q_gui.h"
#include "q_gui_text.h"

/* Room for an id printed "%d". */
#define Q_GUI_ID_KEY_SIZE 32

/* Writes the widget table key of id into key. */
void _gui_id_key(char key[Q_GUI_ID_KEY_SIZE], int id);

/* Copies src (NULL: empty) into dst of cap bytes, cut on a UTF-8 character
 * boundary to at most cap - 1 bytes; always terminated. Returns the length. */
size_t _gui_copy_text(char *dst, size_t cap, const char *src);

/* The window record holding widget id (open or not), NULL when none. */
Q_GUI_WINDOW *_widget_window(Q_GUI_CTX *ctx, int id);
/* Content origin of the first open window holding widget id; returns that
 * window, or NULL with (0, 0). Out pointers may be NULL. */
Q_GUI_WINDOW *_widget_window_origin(Q_GUI_CTX *ctx, int id, float *ox, float *oy);
/* Title-bar height that counts for the window (0 with flag 0x80). */
float _window_titlebar(const Q_GUI_WINDOW *win);

/* Stable sort of the window list by z rank (and z value in mode 3). */
void _sort_windows_by_zorder(Q_GUI_CTX *ctx);
/* Rank of a z mode (unknown modes rank as normal). */
int _zorder_rank(int z_mode);
/* Frees a window, its widget list and its widgets (the window list's item
 * destructor). The native display must be closed before. */
void _free_window(void *window);
/* Recomputes content_w / content_h from the visible widgets. */
void _window_content_extent(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);
/* Normalized rectangle of the window against the reference display size;
 * with policy 2 also its widgets'. */
void _window_compute_normalized(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);
/* Every widget's normalized rectangle as fractions of the window size. */
void _window_widgets_normalize(Q_GUI_WINDOW *win);
/* Re-places attached windows for a display of w x h by their policies. */
void _apply_resize_policies(Q_GUI_CTX *ctx, float w, float h);

/* Maximise toggle of a window inside its display (attached or framed). */
void _maximize_in_display(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);

/* Native windows. */
void _native_close(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);
void _native_apply_geometry(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);
/* 1 when an X window manager supporting maximised states runs on the
 * display's server; 0 without one (then maximising never completes). */
int _wm_supports_maximize(void);
/* Overrides the window-manager answer for tests: 0 or 1, -1 asks X again. */
void _wm_supports_maximize_override(int answer);

/* DPI scale from the display size dw x dh and back buffer bw x bh. */
float _dpi_scale_from_sizes(float dw, float dh, float bw, float bh);

/* Display-wide scrolling, run at the start of each frame: the content
 * extent of the open windows on display (NULL: the main display's attached
 * windows), which bars are needed for the view vw x vh, and the clamping of
 * the scroll offsets. */
void _update_global_content(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display);
void _global_scrollbars_needed(Q_GUI_CTX *ctx, float vw, float vh, int *need_v, int *need_h);
void _global_scroll_update(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display);

/* Shows the requested cursor on the display under the pointer. */
void _apply_cursor(Q_GUI_CTX *ctx);
/* Records a primary press on widget id at time t and position (x, y) and
 * decides whether it completes a double click (sets dclick_id). */
void _gui_register_press(Q_GUI_CTX *ctx, int id, double t, int x, int y);

/* ---- text services of drawing ------------------------------------------ */

#define Q_GUI_TEXT_CACHE_SIZE 1024
#define Q_GUI_LABEL_MAX_WORDS 256
#define Q_GUI_LABEL_MAX_LINES 256
#define Q_GUI_LABEL_MAX_ITEMS 769

typedef struct Q_GUI_TEXT_BOX {
    int x, y, w, h;
} Q_GUI_TEXT_BOX;

/* Pen of a run of coloured pieces drawn one after another on one line. */
typedef struct Q_GUI_RUN_CURSOR {
    const ALLEGRO_FONT *font;
    float pen_x;
    float y;
    float clip_left;
    float clip_right;
    int done;
} Q_GUI_RUN_CURSOR;

/* Words of a label: byte offset, length, width and the line feeds before
 * each; newlines_before[count] holds those after the last word. */
typedef struct Q_GUI_LABEL_WORDS {
    int count;
    int offset[Q_GUI_LABEL_MAX_WORDS + 1];
    int length[Q_GUI_LABEL_MAX_WORDS + 1];
    float width[Q_GUI_LABEL_MAX_WORDS + 1];
    int newlines_before[Q_GUI_LABEL_MAX_WORDS + 1];
} Q_GUI_LABEL_WORDS;

/* Lines of a wrapped label: line j covers words start[j] .. start[j+1]. */
typedef struct Q_GUI_LABEL_LINES {
    int count;
    int start[Q_GUI_LABEL_MAX_LINES + 1];
    int hard_end[Q_GUI_LABEL_MAX_LINES + 1];
} Q_GUI_LABEL_LINES;

/* Calls of the one function that measures a width (tests count them). */
extern long _text_measure_calls;
extern long _text_box_calls;
float _text_measure_width(const ALLEGRO_FONT *font, const char *text);
/* Forgets every cached measurement (a new font may live at an old address). */
void _text_cache_clear(void);
/* The cache entry of (font, text, length), taken over when it held another key. */
void *_text_cache_slot(const ALLEGRO_FONT *font, const char *text, size_t length);
/* Width of a text; 0 for a NULL font or a NULL or empty text. */
float _text_width_cached(const ALLEGRO_FONT *font, const char *text);
/* Bounding box; zeros for a NULL or empty text. font must not be NULL when
 * text is not empty. Out pointers may be NULL. */
void _text_dims_cached(const ALLEGRO_FONT *font, const char *text, int *x, int *y, int *w, int *h);
Q_GUI_TEXT_BOX _text_dims_uncached(const ALLEGRO_FONT *font, const char *text);
/* Byte length of the character at s, never more than remaining (>= 1). */
size_t _utf8_char_len(const char *s, size_t remaining);
void _draw_text_ellipsis(const ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, float max_width,
                         const char *text);
/* 0 when the text fits (buf holds it), 1 when shortened; size must be > 4. */
int _ellipsize_text(const ALLEGRO_FONT *font, const char *text, float max_width, int mode, char *buf, size_t size);
void _ellipsize_head(const ALLEGRO_FONT *font, const char *text, float max_width, char *buf, size_t size);
void _draw_text_fitted(const ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, float max_width, int mode,
                       const char *text);
/* Width of a byte run (no terminator needed); stops past limit when limit > 0. */
float _run_width(const ALLEGRO_FONT *font, const char *bytes, size_t length, float limit);
void _run_draw(Q_GUI_RUN_CURSOR *cur, ALLEGRO_COLOR colour, const char *bytes, size_t length);
/* Copies line n into out; its byte offset, or -1 when there are fewer lines. */
int _text_get_line(const char *text, int n, char out[4096]);
/* Width of the widest of the text's lines (as _text_get_line splits them);
 * 0 for a NULL font or a NULL or empty text. */
float _text_widest_line(const ALLEGRO_FONT *font, const char *text);
void _label_split_words(const ALLEGRO_FONT *font, const char *text, Q_GUI_LABEL_WORDS *words);
void _label_line_collect(size_t first, size_t end, size_t line_index, double width, void *user);
void _label_break_lines(const Q_GUI_LABEL_WORDS *words, float wrap_width, float space_width, Q_GUI_LABEL_LINES *lines);
float _label_wrapped_height(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float wrap_width);
float _label_draw_width(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float widget_w, float window_w,
                        float widget_x, float label_padding);

/* ---- drawing ------------------------------------------------------------ */

/* One entry per widget kind: what drawing and event processing call for it.
 * A missing entry does nothing. */
typedef struct Q_GUI_KIND_OPS {
    /* Draws the widget with its top-left corner at (x, y). */
    void (*draw)(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wgt, float x, float y, ALLEGRO_FONT *font);
    /* Pointer events; (px, py) is the pointer, (ox, oy) the content origin
     * of the widget's window. */
    void (*hover)(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy);
    void (*press)(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy);
    void (*secondary_press)(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy);
    /* Motion or press while the widget holds the capture. */
    void (*captured_drag)(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy);
    /* Motion with the button held while the widget is pressed. */
    void (*pressed_drag)(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy);
    /* Wheel steps over the widget; 1 when used. */
    int (*wheel)(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, int dz, int dw, float px, float py, float ox, float oy);
    /* A key for the focused widget; 1 when used. */
    int (*key)(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev);
} Q_GUI_KIND_OPS;

/* The markdown view's entries and its release and double-click steps. */
void _draw_markdownview(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wgt, float x, float y, ALLEGRO_FONT *font);
void _markdownview_press(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy);
void _markdownview_captured(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy);
void _markdownview_drag(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy);
int _markdownview_wheel(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, int dz, int dw, float px, float py, float ox, float oy);
int _markdownview_key(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev);
void _markdownview_release(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt);
void _markdownview_double_click(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt);
/* Frees the kind data's own allocations (not the record). */
void _markdownview_free(void *data);

/* Indexed by kind 0..18 (0 unused). */
extern const Q_GUI_KIND_OPS _gui_kind_ops[19];

/* Scrollbar painter metrics, built fresh for each bar. */
typedef struct Q_GUI_BAR_STYLE {
    ALLEGRO_COLOR track;
    ALLEGRO_COLOR thumb;
    float thumb_padding;
    float thumb_corner_r;
    ALLEGRO_COLOR thumb_border;
    float thumb_border_thickness;
    int rounded_track;
    float rounded_inset;
} Q_GUI_BAR_STYLE;

Q_GUI_BAR_STYLE _bar_style_from(const Q_GUI_STYLE *style);
/* max(thickness, 1 / scale of the current transform). */
float _line_width(float thickness);
/* Intersects the current clip with the transformed box (caller saves and
 * restores the clip). */
void _clip_push(float x, float y, float w, float h);
void _paint_track(float x, float y, float w, float h, int vertical, const Q_GUI_BAR_STYLE *bar,
                  const Q_GUI_THEME *theme);
void _paint_thumb(float x, float y, float w, float h, int state, const Q_GUI_BAR_STYLE *bar, const Q_GUI_THEME *theme);
void _paint_vbar(float x, float y, float w, float h, float content, float offset, Q_GUI_WIDGET *rec,
                 const Q_GUI_STYLE *style, const Q_GUI_THEME *theme);
void _paint_vbar_items(float x, float y, float w, float h, int count, int visible, int first, Q_GUI_WIDGET *rec,
                       const Q_GUI_STYLE *style, const Q_GUI_THEME *theme);
void _paint_hbar(float x, float y, float w, float content, float offset, Q_GUI_WIDGET *rec, const Q_GUI_STYLE *style,
                 const Q_GUI_THEME *theme);
/* Themed box: colours by state bits (2 active, 1 hover), rounded or not. */
void _draw_box(const Q_GUI_THEME *theme, unsigned state, float x, float y, float w, float h, int rounded);
/* Draws one window of the current display. */
void _draw_window(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win);
/* The label wrap width of a window. */
float _window_label_wrap(Q_GUI_CTX *ctx, const Q_GUI_WINDOW *win);

/* Width, byte length and line-break facts of the character at offset. */
typedef struct Q_GUI_CHAR_STEP {
    float width;
    size_t bytes;
    int newline;
} Q_GUI_CHAR_STEP;
Q_GUI_CHAR_STEP _text_char_step(const char *text, size_t length, size_t offset, const ALLEGRO_FONT *font);
/* Where a visual line of a multi-line area that begins at start wraps at
 * right pixels: after the last space that still fits (spaces may hang past
 * the edge), or before the first character that does not fit when the line
 * holds no space (a word longer than the line breaks inside it); at least
 * one character stays on a line. The offset of the newline or the length
 * when the line ends before it has to wrap. */
size_t _textarea_wrap_break(const char *text, size_t length, size_t start, const ALLEGRO_FONT *font, float right);
float _textarea_content_height(const Q_GUI_TEXTAREA_DATA *td, const ALLEGRO_FONT *font, float area_w, float padding);

/* ---- event dispatch ----------------------------------------------------- */

/* Modifier bits of the context (one per physical key). */
#define Q_GUI_MOD_LCTRL 1
#define Q_GUI_MOD_RCTRL 2
#define Q_GUI_MOD_LSHIFT 4
#define Q_GUI_MOD_RSHIFT 8
#define Q_GUI_MOD_ALT 16
#define Q_GUI_MOD_ALTGR 32

/* The held modifiers in Allegro's key-modifier values; 0 for NULL. */
unsigned _key_mods_mask(const Q_GUI_CTX *ctx);
int _tooltip_widget_at(Q_GUI_CTX *ctx, float x, float y);
int _splitpane_divider_at(Q_GUI_CTX *ctx, float x, float y);
int _splitpane_divider_hit(const Q_GUI_WIDGET *wgt, float x, float y, float ox, float oy);
int _datagrid_border_at(Q_GUI_CTX *ctx, float x, float y);
float _datagrid_column_at(const Q_GUI_DATAGRID_DATA *gd, float ox, float px, int *border, int *column);
float _scroll_from_thumb(float pointer, float track_start, float track, float view, float content, float thumb_min);
int _scrollbar_wheel(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, int steps);
/* Clipboard glue: selection 0 is the clipboard, 1 the primary selection
 * (not offered on this platform: reads NULL, writes nothing). The text read
 * is valid UTF-8 (invalid sequences become U+FFFD); free it with al_free. */
void _qgui_clip_set(ALLEGRO_DISPLAY *display, int selection, const char *text);
char *_qgui_clip_get(ALLEGRO_DISPLAY *display, int selection);
/* A copy of len bytes with every invalid UTF-8 sequence replaced by U+FFFD,
 * from Allegro's allocator; NULL when memory runs out. */
char *_utf8_sanitise(const char *text, size_t len);
/* The same into out, which holds at least 3 * len + 1 bytes; the length written. */
size_t _utf8_sanitise_into(const char *text, size_t len, char *out);
/* 0 no tooltip, 1 a widget is rested on but not long enough, 2 due. */
int _tooltip_due(Q_GUI_CTX *ctx);

/* ---- routines of the value, list and label kinds ------------------------ */

/* min + step x round((value - min) / step) (halves away from zero; a step
 * of 0 or less counts as 1), then kept within min..max. */
double _snap_value(double value, double min, double max, double step);
/* The increment of slider keys and the wheel: key_step, else step, else
 * (max - min) / 20, else 1. */
double _slider_key_step(const Q_GUI_SLIDER_DATA *sd);
/* A slider value snapped (step > 0) or kept within range. */
double _slider_fit(const Q_GUI_SLIDER_DATA *sd, double value);
/* The next (forward) or previous visible, enabled button of the button's
 * window in reading order, wrapping; -1 when none. */
int _button_neighbour(Q_GUI_CTX *ctx, const Q_GUI_WIDGET *button, int forward);
/* First item shown for a list thumb dragged to pointer. */
int _list_index_from_thumb(float pointer, float track_start, float track, int visible, int count, float thumb_min);
void _list_move_highlight(int *highlight, int *first, int count, int rows, int step, int fallback);
void _list_wheel_scroll(int *highlight, int *first, int count, int rows, int step, int row);
/* Label hit tests: a byte offset, -1 when there is none. */
int _label_offset_at(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float px);
int _label_offset_at_aligned(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float ax, float ay, float aw,
                             float ah, float pad, float px, float py);
int _label_offset_at_wrapped(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float wrap_w, float left,
                             float top, float scroll, float px, float py);
/* Where a one-line label's text starts, as drawing places it (drawn width
 * dw of a label at x). */
float _label_text_x(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float x, float dw, float pad);
/* The label's selection as offsets within its text (s0 <= s1); FALSE when
 * there is none. */
int _label_selection(const Q_GUI_LABEL_DATA *label, int *s0, int *s1);

/* ---- pop-up lists ------------------------------------------------------- */

/* Top of a pop-up list of height list_h for a widget spanning top..bottom. */
float _popup_place_y(float display_h, float top, float bottom, float list_h, int prefer_above);
float _combobox_dropdown_width(Q_GUI_CTX *ctx, const Q_GUI_COMBOBOX_DATA *cd, const ALLEGRO_FONT *font, float widget_w,
                               float list_x, float padding);

/* Where an open list is: rows of height row_h from scroll, a bar of width
 * bar_w when bar is set, text within inner_w. */
typedef struct Q_GUI_POPUP_GEOM {
    float x, y, w, h;
    float row_h;
    int rows;
    int bar;
    float bar_w;
    float inner_w;
} Q_GUI_POPUP_GEOM;
/* TRUE with the open list of a combo box or drop-down menu widget (open,
 * with items, its window open on the current display and a font known). */
int _popup_geometry(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, Q_GUI_POPUP_GEOM *g);
void _draw_combobox_dropdown(Q_GUI_CTX *ctx);
void _draw_dropmenu_popup(Q_GUI_CTX *ctx);
/* Steps 3 and 4 of pointer routing (motion and primary presses): 1 when an
 * open list took the event. */
int _route_popups(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev, bool press, float px, float py);
/* Wheel step 1: an open list moves its highlight; 1 when one did. */
int _popup_wheel(Q_GUI_CTX *ctx, int dz);

/* List box geometry as drawing lays it out. */
typedef struct Q_GUI_LIST_METRICS {
    float row_h;
    float content_w;
    int rows;
    float view_w;
    float view_h;
    int vbar;
    int hbar;
} Q_GUI_LIST_METRICS;
/* FALSE without a font. */
int _listbox_metrics(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const ALLEGRO_FONT *font, Q_GUI_LIST_METRICS *m);
/* The widget's font, else the context's default (may be NULL). */
ALLEGRO_FONT *_widget_font(const Q_GUI_CTX *ctx, const Q_GUI_WIDGET *wgt);

/* ---- keys ---------------------------------------------------------------- */

/* The key stage of event processing (key down and key char): 1 when used. */
int _gui_key_event(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev);
/* Activates a button as a shortcut or key does: toggles, flashes, calls. */
void _button_activate(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt);
/* 1 for the keys a focused button reacts to. */
int _button_takes_key(int keycode);

/* Per-kind entries of the value, list and display kinds. */
void _draw_listbox(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wgt, float x, float y, ALLEGRO_FONT *font);
void _draw_radiolist(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wgt, float x, float y, ALLEGRO_FONT *font);
void _draw_combobox(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wgt, float x, float y, ALLEGRO_FONT *font);
void _draw_dropmenu(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wgt, float x, float y, ALLEGRO_FONT *font);
#define Q_GUI_POINTER_OP(name) void name(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy)
#define Q_GUI_WHEEL_OP(name) \
    int name(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, int dz, int dw, float px, float py, float ox, float oy)
#define Q_GUI_KEY_OP(name) int name(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev)
Q_GUI_KEY_OP(_button_key);
Q_GUI_POINTER_OP(_slider_press);
Q_GUI_POINTER_OP(_slider_drag);
Q_GUI_WHEEL_OP(_slider_wheel);
Q_GUI_KEY_OP(_slider_key);
Q_GUI_KEY_OP(_checkbox_key);
Q_GUI_POINTER_OP(_scrollbar_press);
Q_GUI_POINTER_OP(_scrollbar_drag);
Q_GUI_WHEEL_OP(_scrollbar_wheel_op);
Q_GUI_KEY_OP(_scrollbar_key);
Q_GUI_POINTER_OP(_listbox_hover);
Q_GUI_POINTER_OP(_listbox_press);
Q_GUI_POINTER_OP(_listbox_captured);
Q_GUI_WHEEL_OP(_listbox_wheel);
Q_GUI_KEY_OP(_listbox_key);
Q_GUI_POINTER_OP(_radiolist_press);
Q_GUI_POINTER_OP(_radiolist_captured);
Q_GUI_WHEEL_OP(_radiolist_wheel);
Q_GUI_KEY_OP(_radiolist_key);
Q_GUI_POINTER_OP(_combobox_press);
Q_GUI_POINTER_OP(_popup_captured);
Q_GUI_WHEEL_OP(_popup_owner_wheel);
Q_GUI_KEY_OP(_combobox_key);
Q_GUI_POINTER_OP(_label_press);
Q_GUI_POINTER_OP(_label_drag);
Q_GUI_WHEEL_OP(_label_wheel);
Q_GUI_POINTER_OP(_dropmenu_press);
Q_GUI_POINTER_OP(_splitpane_press);
Q_GUI_POINTER_OP(_splitpane_captured);
Q_GUI_POINTER_OP(_custom_hover);
Q_GUI_POINTER_OP(_custom_press);
Q_GUI_POINTER_OP(_custom_secondary);
Q_GUI_POINTER_OP(_custom_drag);
Q_GUI_WHEEL_OP(_custom_wheel);
/* Calls a custom widget's mouse callback with a record of the event; its
 * result, 0 when the widget has none. */
int _custom_mouse_dispatch(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, int kind, int button, float x, float y, int wheel);

/* ---- text area editing --------------------------------------------------- */

/* A key for a focused text area: 1 when used (Enter in a one-line area is
 * the one key left to the caller). font may be NULL (no vertical moves). */
int _textarea_handle_key(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev, const ALLEGRO_FONT *font,
                         float padding, float scrollbar_w);
/* Inserts pasted text at the caret: control bytes dropped (line feeds kept
 * in a multi-line area), at most 4095 bytes cut on a character boundary,
 * all or nothing against max_length. text may be NULL. */
void _textarea_insert(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const char *text);
/* Removes the selected bytes (the freed tail is zeroed); 1 when it did. */
int _textarea_delete_selection(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt);
/* Copies the selection to the clipboard (never from a masked area). */
void _textarea_copy_to_clipboard(Q_GUI_CTX *ctx, const Q_GUI_TEXTAREA_DATA *td, ALLEGRO_DISPLAY *display);
/* Offers the current selection as the primary selection (masked areas are
 * never offered). */
void _qgui_publish_primary_selection(Q_GUI_CTX *ctx);
/* The byte offset under a point; 0 for an empty text or a NULL font. */
size_t _textarea_offset_at(const Q_GUI_TEXTAREA_DATA *td, const ALLEGRO_FONT *font, float px, float py, float ax,
                           float ay, float aw, float ah, float padding, float scrollbar_w);
/* The wrap width a multi-line area of width aw and height ah lays out at. */
float _textarea_wrap_width(const Q_GUI_TEXTAREA_DATA *td, const ALLEGRO_FONT *font, float aw, float ah, float padding,
                           float scrollbar_w);
/* Suggestions: word bounds around the caret, refresh after a change
 * (force: even without a prefix change), accept the highlighted entry,
 * close the list. */
void _suggest_word_bounds(const Q_GUI_TEXTAREA_DATA *td, size_t *start, size_t *end);
void _suggest_refresh(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, int force);
void _suggest_accept(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt);
void _suggest_close(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt);
/* The suggestion list of a text area: 1 with its rectangle, row height
 * and rows shown when it is to be shown. */
int _suggest_geometry(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float *x, float *y, float *w, float *h, float *row_h,
                      int *rows);
void _draw_suggest_popup(Q_GUI_CTX *ctx);
/* Step 2 of pointer routing: 1 when the suggestion list took the event. */
int _route_suggestions(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev, bool press, float px, float py);
/* The key stage for a focused text area: 1 used, 0 not. */
int _textarea_key_stage(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev);
Q_GUI_POINTER_OP(_textarea_press);
Q_GUI_POINTER_OP(_textarea_drag);
Q_GUI_POINTER_OP(_textarea_captured);
Q_GUI_WHEEL_OP(_textarea_wheel);

/* ---- hex view, syntax view, data grid ------------------------------------ */

/* Bytes a hex row shows: 16 below 1, at most 64. */
int _hex_bytes_per_row(const Q_GUI_HEXVIEW_DATA *hd);
/* A key for an editable hex view showing rows rows: 1 when used. */
int _hexview_handle_key(Q_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev, int rows);
float _syntax_content_width(Q_GUI_SYNTAXVIEW_DATA *yd, ALLEGRO_FONT *font, float pad);
/* Rows (lines shown), view and bars of a syntax view (row_h is the line
 * height + 2); brings the line caches up to date. */
void _syntax_metrics(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, ALLEGRO_FONT *font, Q_GUI_LIST_METRICS *m);
int _syntax_offset_at(const Q_GUI_SYNTAXVIEW_DATA *yd, const ALLEGRO_FONT *font, float px, float py, float ax, float ay,
                      float pad);
void _syntax_selection_release(Q_GUI_CTX *ctx);
/* The grid's cell order: -1, 0 or 1 (not a consistent order: never give
 * it to std::sort). NULL cells are empty texts. */
int _datagrid_compare(const char *a, const char *b);
int _datagrid_ensure_sel(Q_GUI_DATAGRID_DATA *gd);
int _datagrid_ensure_colors(Q_GUI_DATAGRID_DATA *gd);

/* Colour classes of highlighted runs. */
enum {
    Q_GUI_SYN_NORMAL = 0,   /* text_normal */
    Q_GUI_SYN_STRING = 1,   /* text_active: strings, first line, regular expressions */
    Q_GUI_SYN_NUMBER = 2,   /* border_active: numbers, keys, keywords, tag names, header names */
    Q_GUI_SYN_PUNCT = 3,    /* border_hover: punctuation, comments, markers */
    Q_GUI_SYN_DIFF_AT = 4,  /* (96, 148, 200) */
    Q_GUI_SYN_DIFF_ADD = 5, /* (64, 160, 72) */
    Q_GUI_SYN_DIFF_DEL = 6  /* (200, 72, 72) */
};
typedef struct Q_GUI_SYNTAX_RUN {
    size_t start, length;
    int colour;
} Q_GUI_SYNTAX_RUN;
/* The coloured runs of one line (len bytes, no line feed) in a mode;
 * writes at most max runs and returns how many there are. Never reads past
 * len. */
int _syntax_line_runs(int mode, const char *line, size_t len, int index, int header_lines, Q_GUI_SYNTAX_RUN *runs,
                      int max);
ALLEGRO_COLOR _syntax_colour(const Q_GUI_THEME *t, int colour);
void _datagrid_metrics(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, ALLEGRO_FONT *font, Q_GUI_LIST_METRICS *m);
void _draw_hexview(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wgt, float x, float y, ALLEGRO_FONT *font);
void _draw_syntaxview(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wgt, float x, float y, ALLEGRO_FONT *font);
void _draw_datagrid(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wgt, float x, float y, ALLEGRO_FONT *font);
void _draw_tooltip(Q_GUI_CTX *ctx);
Q_GUI_POINTER_OP(_hexview_press);
Q_GUI_POINTER_OP(_hexview_captured);
Q_GUI_WHEEL_OP(_hexview_wheel);
Q_GUI_KEY_OP(_hexview_key);
Q_GUI_POINTER_OP(_syntaxview_press);
Q_GUI_POINTER_OP(_syntaxview_captured);
Q_GUI_POINTER_OP(_syntaxview_drag);
Q_GUI_WHEEL_OP(_syntaxview_wheel);
Q_GUI_POINTER_OP(_datagrid_press);
Q_GUI_POINTER_OP(_datagrid_secondary);
Q_GUI_POINTER_OP(_datagrid_captured);
Q_GUI_WHEEL_OP(_datagrid_wheel);
Q_GUI_KEY_OP(_datagrid_key);
