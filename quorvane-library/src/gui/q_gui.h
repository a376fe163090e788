/* The Quorvane GUI toolkit on Allegro 5: one context (Q_GUI_CTX) owning
 * windows kept in z order, each window owning its widgets; widgets and
 * windows are addressed by int ids (-1 means none). Single-threaded: every
 * call comes from the user-interface thread.
 *
 * Common rules of every function below:
 * - a NULL context is refused with the library's assertion log naming "ctx"
 *   and the function's failure value (NULL, 0, -1, FALSE or nothing);
 * - an unknown window or widget id, or a widget of another kind, makes a
 *   setter do nothing and a getter return its neutral value;
 * - texts are copied (cut on a UTF-8 character boundary to fit); bitmaps,
 *   fonts and callback user data are never owned. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <stddef.h>
#include <stdint.h>

#include "q_hash.h"
#include "q_list.h"
#include "q_log.h"

/* ---- theme and style -------------------------------------------------- */

typedef struct Q_GUI_THEME {
    ALLEGRO_COLOR bg_normal;
    ALLEGRO_COLOR bg_hover;
    ALLEGRO_COLOR bg_active;
    ALLEGRO_COLOR border_normal;
    ALLEGRO_COLOR border_hover;
    ALLEGRO_COLOR border_active;
    ALLEGRO_COLOR text_normal;
    ALLEGRO_COLOR text_hover;
    ALLEGRO_COLOR text_active;
    float border_thickness;
    float corner_rx;
    float corner_ry;
    ALLEGRO_COLOR selection_color;
} Q_GUI_THEME;

typedef struct Q_GUI_STYLE {
    float titlebar_h;
    float min_win_w;
    float min_win_h;
    float title_padding;
    float title_max_w_reserve;
    float tb_btn_size;
    float tb_btn_spacing;
    float tb_btn_right_margin;
    float tb_btn_glyph_thickness;
    float scrollbar_size;
    float scrollbar_thumb_min;
    float scrollbar_thumb_padding;
    float scrollbar_thumb_corner_r;
    ALLEGRO_COLOR scrollbar_track_color;
    ALLEGRO_COLOR scrollbar_thumb_color;
    float global_scrollbar_size;
    float global_scrollbar_thumb_min;
    float global_scrollbar_thumb_padding;
    float global_scrollbar_thumb_corner_r;
    float global_scrollbar_border_thickness;
    ALLEGRO_COLOR global_scrollbar_track_color;
    ALLEGRO_COLOR global_scrollbar_thumb_color;
    ALLEGRO_COLOR global_scrollbar_thumb_border_color;
    float grip_size;
    float grip_line_thickness;
    ALLEGRO_COLOR grip_color;
    float slider_track_size;
    float slider_track_corner_r;
    float slider_track_border_thickness;
    float slider_handle_min_r;
    float slider_handle_edge_offset;
    float slider_handle_border_thickness;
    float slider_value_label_offset;
    float tooltip_delay;
    ALLEGRO_COLOR tooltip_bg_color;
    ALLEGRO_COLOR tooltip_border_color;
    ALLEGRO_COLOR tooltip_text_color;
    float tooltip_max_w;
    float textarea_padding;
    float textarea_cursor_width;
    float textarea_cursor_blink_period;
    float checkbox_max_size;
    float checkbox_mark_margin;
    float checkbox_mark_thickness;
    float checkbox_label_gap;
    float checkbox_label_offset;
    float radio_circle_min_r;
    float radio_circle_border_thickness;
    float radio_inner_offset;
    float radio_label_gap;
    float listbox_default_item_height;
    float radiolist_default_item_height;
    int combobox_max_visible;
    int dropmenu_max_visible;
    float item_text_padding;
    float item_selection_inset;
    float item_height_pad;
    float dropdown_arrow_reserve;
    float dropdown_arrow_thickness;
    float dropdown_arrow_half_h;
    float dropdown_arrow_half_w;
    float dropdown_border_thickness;
    int shape_mode;
    float label_padding;
    float link_underline_thickness;
    ALLEGRO_COLOR link_color_normal;
    ALLEGRO_COLOR link_color_hover;
    float scroll_step;
    float global_scroll_step;
    float combobox_max_dropdown_width;
} Q_GUI_STYLE;

/* ---- layout records read before their window or widget exists --------- */

typedef struct Q_GUI_PENDING_GEOM {
    char title[128];
    float x, y, w, h;
    int state; /* state & 0x43 */
    int consumed;
} Q_GUI_PENDING_GEOM;

typedef struct Q_GUI_PENDING_WIDGET {
    char window_title[128];
    char key[128];
    int kind; /* 12 split pane, 15 data grid */
    float ratio;
    int ncols;
    int order[64];
    int visible[64];
    float width[64];
    int consumed;
} Q_GUI_PENDING_WIDGET;

/* ---- widget kinds ----------------------------------------------------- */

enum Q_GUI_TYPE {
    Q_GUI_TYPE_BUTTON = 1,
    Q_GUI_TYPE_SLIDER = 2,
    Q_GUI_TYPE_TEXTAREA = 3,
    Q_GUI_TYPE_CHECKBOX = 4,
    Q_GUI_TYPE_SCROLLBAR = 5,
    Q_GUI_TYPE_LISTBOX = 6,
    Q_GUI_TYPE_RADIOLIST = 7,
    Q_GUI_TYPE_COMBOBOX = 8,
    Q_GUI_TYPE_IMAGE = 9,
    Q_GUI_TYPE_LABEL = 10,
    Q_GUI_TYPE_DROPMENU = 11,
    Q_GUI_TYPE_SPLITPANE = 12,
    Q_GUI_TYPE_HEXVIEW = 13,
    Q_GUI_TYPE_SYNTAXVIEW = 14,
    Q_GUI_TYPE_DATAGRID = 15,
    Q_GUI_TYPE_PROGRESSBAR = 16,
    Q_GUI_TYPE_CUSTOM = 17,
    Q_GUI_TYPE_MARKDOWNVIEW = 18
};

/* Widget state bits. */
#define Q_GUI_STATE_HOVERED 0x1u
#define Q_GUI_STATE_PRESSED 0x2u
#define Q_GUI_STATE_FOCUSED 0x4u
#define Q_GUI_STATE_CAPTURED 0x8u

/* Window state bits. */
#define Q_GUI_WIN_OPEN 0x1
#define Q_GUI_WIN_MINIMISED 0x2
#define Q_GUI_WIN_MOVING 0x4
#define Q_GUI_WIN_RESIZING 0x8
#define Q_GUI_WIN_VTHUMB_DRAG 0x10
#define Q_GUI_WIN_HTHUMB_DRAG 0x20
#define Q_GUI_WIN_MAXIMISED 0x40
#define Q_GUI_WIN_VTHUMB_HOVER 0x80
#define Q_GUI_WIN_HTHUMB_HOVER 0x100

/* Window flag bits. */
#define Q_GUI_WIN_SCROLLING 0x10
#define Q_GUI_WIN_GRIP 0x20
#define Q_GUI_WIN_IMMOVABLE 0x40
#define Q_GUI_WIN_NO_TITLEBAR 0x80
#define Q_GUI_WIN_BTN_MINIMISE 0x100
#define Q_GUI_WIN_BTN_MAXIMISE 0x200
#define Q_GUI_WIN_BTN_CLOSE 0x400
#define Q_GUI_WIN_NO_HSCROLL 0x800

/* Z modes. */
#define Q_GUI_ZORDER_NORMAL 0
#define Q_GUI_ZORDER_ALWAYS_ON_TOP 1
#define Q_GUI_ZORDER_ALWAYS_BEHIND 2
#define Q_GUI_ZORDER_FIXED 3
#define Q_GUI_ZORDER_POPUP 4

/* Autofit bits. */
#define Q_GUI_AUTOFIT_W 0x1
#define Q_GUI_AUTOFIT_H 0x2
#define Q_GUI_AUTOFIT_KEEP_RIGHT 0x4
#define Q_GUI_AUTOFIT_KEEP_BOTTOM 0x8
#define Q_GUI_AUTOFIT_CENTER 0x10

/* Detach flags. */
#define Q_GUI_DETACH_RESIZABLE 1
#define Q_GUI_DETACH_REPLACE_WIDGETS 2
#define Q_GUI_DETACH_FRAMELESS 4

/* Resize modes and window policies. */
#define Q_GUI_RESIZE_FIXED 0
#define Q_GUI_RESIZE_ADAPTIVE 1
#define Q_GUI_POLICY_NONE 0
#define Q_GUI_POLICY_KEEP_POSITION 1
#define Q_GUI_POLICY_SCALE 2

typedef struct Q_GUI_WIDGET Q_GUI_WIDGET;

/* ---- callbacks -------------------------------------------------------- */

typedef void (*Q_GUI_BUTTON_CB)(int id, void *user_data);
typedef void (*Q_GUI_SLIDER_CB)(int id, double value, void *user_data);
typedef void (*Q_GUI_TEXTAREA_CB)(int id, const char *text, void *user_data);
typedef void (*Q_GUI_SUGGEST_CB)(const char *word, void *handle, void *user_data);
typedef void (*Q_GUI_CHECKBOX_CB)(int id, int checked, void *user_data);
typedef void (*Q_GUI_SCROLLBAR_CB)(int id, double position, void *user_data);
typedef void (*Q_GUI_LISTBOX_CB)(int id, int index, int selected, void *user_data);
typedef void (*Q_GUI_INDEX_CB)(int id, int index, void *user_data); /* radio list, combo box */
typedef void (*Q_GUI_LINK_CB)(int id, const char *link, void *user_data);
typedef void (*Q_GUI_OPEN_CB)(int id, void *user_data);
typedef void (*Q_GUI_ENTRY_CB)(int id, int entry_index, int tag, void *entry_user_data);
typedef void (*Q_GUI_SPLIT_CB)(int id, float ratio, void *user_data);
typedef void (*Q_GUI_HEXVIEW_CB)(int id, const unsigned char *data, size_t size, void *user_data);
typedef void (*Q_GUI_GRID_CB)(int id, int row, void *user_data);
typedef void (*Q_GUI_GRID_CONTEXT_CB)(int id, int row, int x, int y, void *user_data);
typedef void (*Q_GUI_GRID_COLUMNS_CB)(int id, void *user_data);
typedef void (*Q_GUI_CUSTOM_DRAW_CB)(Q_GUI_WIDGET *widget, float x, float y, ALLEGRO_FONT *font, void *user_data);
typedef struct Q_GUI_CUSTOM_EVENT {
    int kind; /* 1 press, 2 release, 3 move over, 4 drag, 5 wheel */
    int button;
    float x, y;
    int wheel;
    uint32_t mods;
} Q_GUI_CUSTOM_EVENT;
typedef int (*Q_GUI_CUSTOM_MOUSE_CB)(int id, const Q_GUI_CUSTOM_EVENT *event, void *mouse_user_data);
typedef void (*Q_GUI_CUSTOM_DESTROY_CB)(void *user_data);
typedef void (*Q_GUI_WINDOW_CB)(int window_id, void *user_data);

/* ---- item records ----------------------------------------------------- */

typedef struct Q_GUI_LISTITEM {
    char text[128];
    int selected;
} Q_GUI_LISTITEM;

typedef struct Q_GUI_DROPMENU_ENTRY {
    char text[128];
    int dynamic;
    int tag;
    Q_GUI_ENTRY_CB callback;
    void *user_data;
    int separator;
} Q_GUI_DROPMENU_ENTRY;

typedef struct Q_GUI_DATAGRID_COL {
    char title[128];
    float width;
    int visible;
} Q_GUI_DATAGRID_COL;

/* ---- kind data records ------------------------------------------------ */

typedef struct Q_GUI_BUTTON_DATA {
    char label[128];
    ALLEGRO_BITMAP *bitmap_normal, *bitmap_hover, *bitmap_active;
    int mode; /* 0 plain, 1 rounded, 2 bitmap */
    int icon;
    int toggle;
    int toggled;
    int key;
    uint32_t key_mods;
    int key_scoped;
    int key_scope[8];
    double flash_until;
    Q_GUI_BUTTON_CB callback;
    void *user_data;
} Q_GUI_BUTTON_DATA;

typedef struct Q_GUI_SLIDER_DATA {
    double min, max;
    double value;
    double step;
    double key_step;
    int mode; /* 0 value, 1 percent */
    int orientation;
    ALLEGRO_BITMAP *bitmap_track, *bitmap_fill, *bitmap_handle, *bitmap_handle_hover, *bitmap_handle_active;
    Q_GUI_SLIDER_CB callback;
    void *user_data;
    char value_format[32];
    int show_value;
    int has_reset;
    double reset_value;
} Q_GUI_SLIDER_DATA;

typedef struct Q_GUI_TEXTAREA_DATA {
    char *text;
    size_t length;
    size_t size;
    size_t max_length;
    int multiline;
    size_t caret;
    size_t sel_start, sel_end;
    int scroll_y;
    float scroll_x;
    int user_scrolled;
    double blink_start;
    ALLEGRO_BITMAP *bitmap;
    char mask_char;
    char *placeholder;
    Q_GUI_TEXTAREA_CB callback;
    void *user_data;
    Q_GUI_SUGGEST_CB suggest_callback;
    void *suggest_user_data;
    char suggest_delims[8];
    Q_GUI_LISTITEM *suggest_items;
    int suggest_count;
    int suggest_sel;
    int suggest_scroll;
    int suggest_open;
    char suggest_word[128];
    int paste_cut; /* the last paste was longer than the room left and was cut; the next key clears it */
} Q_GUI_TEXTAREA_DATA;

typedef struct Q_GUI_CHECKBOX_DATA {
    char label[128];
    int checked;
    ALLEGRO_BITMAP *bitmap_unchecked, *bitmap_checked, *bitmap_hover;
    Q_GUI_CHECKBOX_CB callback;
    void *user_data;
} Q_GUI_CHECKBOX_DATA;

typedef struct Q_GUI_SCROLLBAR_DATA {
    int orientation; /* 1 vertical */
    double content_size;
    double view_size;
    double position;
    double step;
    int shape;
    ALLEGRO_BITMAP *bitmap_track, *bitmap_thumb, *bitmap_thumb_hover, *bitmap_thumb_active;
    Q_GUI_SCROLLBAR_CB callback;
    void *user_data;
} Q_GUI_SCROLLBAR_DATA;

typedef struct Q_GUI_LISTBOX_DATA {
    Q_GUI_LISTITEM *items;
    size_t count;
    size_t capacity;
    int selection_mode;
    int scroll;
    float scroll_x;
    int hscroll_drag;
    float item_height;
    ALLEGRO_BITMAP *bitmap_bg, *bitmap_hover, *bitmap_selected;
    Q_GUI_LISTBOX_CB callback;
    void *user_data;
    int hover;
    /* The widest item text, folded in item by item so that a frame visits
     * only the rows it shows: valid for width_font over the first
     * width_count items (a removal starts it again). */
    float width_cache;
    const ALLEGRO_FONT *width_font;
    size_t width_count;
} Q_GUI_LISTBOX_DATA;

typedef struct Q_GUI_RADIOLIST_DATA {
    Q_GUI_LISTITEM *items;
    size_t count;
    size_t capacity;
    int selected;
    int scroll;
    float item_height;
    ALLEGRO_BITMAP *bitmap_bg, *bitmap_mark, *bitmap_mark_selected;
    Q_GUI_INDEX_CB callback;
    void *user_data;
} Q_GUI_RADIOLIST_DATA;

typedef struct Q_GUI_COMBOBOX_DATA {
    Q_GUI_LISTITEM *items;
    size_t count;
    size_t capacity;
    int selected;
    int open;
    int scroll;
    int hover;
    float item_height;
    int max_visible;
    ALLEGRO_BITMAP *bitmap_bg, *bitmap_hover, *bitmap_selected;
    Q_GUI_INDEX_CB callback;
    void *user_data;
    uint32_t flags;
} Q_GUI_COMBOBOX_DATA;

typedef struct Q_GUI_IMAGE_DATA {
    ALLEGRO_BITMAP *bitmap;
    int scale_mode; /* 0 fit, 1 stretch, 2 natural */
} Q_GUI_IMAGE_DATA;

typedef struct Q_GUI_LABEL_DATA {
    char text[4096];
    char link[4096];
    int align; /* 0 left, 1 centre, 2 right, 3 wrapped */
    int ellipsis;
    float scroll_y;
    int sel_start, sel_end;
    int selecting;
    ALLEGRO_BITMAP *bitmap;
    Q_GUI_LINK_CB link_callback;
    void *link_user_data;
} Q_GUI_LABEL_DATA;

typedef struct Q_GUI_DROPMENU_DATA {
    char label[128];
    Q_GUI_DROPMENU_ENTRY *entries;
    size_t count, capacity;
    int open;
    int scroll;
    int hover;
    int max_visible;
    float item_height;
    ALLEGRO_BITMAP *bitmap_bg, *bitmap_hover;
    Q_GUI_OPEN_CB on_open;
    void *user_data;
    uint32_t flags;
} Q_GUI_DROPMENU_DATA;

typedef struct Q_GUI_SPLITPANE_DATA {
    int vertical;
    float ratio;
    float min_ratio;
    float max_ratio;
    float band;
    Q_GUI_SPLIT_CB callback;
    void *user_data;
} Q_GUI_SPLITPANE_DATA;

typedef struct Q_GUI_HEXVIEW_DATA {
    unsigned char *data;
    size_t size;
    size_t capacity;
    int bytes_per_row;
    int scroll;
    int editable;
    size_t caret;
    int caret_low;
    Q_GUI_HEXVIEW_CB callback;
    void *user_data;
} Q_GUI_HEXVIEW_DATA;

typedef struct Q_GUI_SYNTAXVIEW_DATA {
    char *text;
    size_t length;
    int syntax;
    int first_line;
    float scroll_x;
    int hscroll_drag;
    int sel_start, sel_end;
    int selecting;
    int lines_valid;
    int line_count;
    int header_lines;
    int width_valid;
    float content_width;
    ALLEGRO_FONT *width_font;
} Q_GUI_SYNTAXVIEW_DATA;

typedef struct Q_GUI_DATAGRID_DATA {
    Q_GUI_DATAGRID_COL *cols;
    size_t ncols;
    size_t cols_capacity;
    size_t *order;
    int col_drag;
    float col_drag_state[2];
    Q_GUI_GRID_COLUMNS_CB on_columns_changed;
    char **cells;
    size_t nrows;
    size_t rows_capacity;
    int sort_col;
    int sort_dir;
    int selected;
    int multi_select;
    unsigned char *row_sel;
    int anchor;
    ALLEGRO_COLOR *row_color;
    unsigned char *row_has_color;
    int scroll;
    float scroll_x;
    int hscroll_drag;
    Q_GUI_GRID_CB callback;
    Q_GUI_GRID_CONTEXT_CB on_context;
    void *user_data;
} Q_GUI_DATAGRID_DATA;

typedef struct Q_GUI_PROGRESSBAR_DATA {
    float value;
    char text[4096];
} Q_GUI_PROGRESSBAR_DATA;

typedef struct Q_GUI_CUSTOM_DATA {
    Q_GUI_CUSTOM_DRAW_CB draw;
    void *user_data;
    Q_GUI_CUSTOM_MOUSE_CB mouse;
    void *mouse_user_data;
    Q_GUI_CUSTOM_DESTROY_CB destroy;
} Q_GUI_CUSTOM_DATA;

/* ---- widget, window, context ------------------------------------------ */

struct Q_GUI_WIDGET {
    int id;
    int type;
    float x, y, w, h;
    uint32_t state;
    float vscroll_x, vscroll_y, vscroll_w, vscroll_h;
    int vscroll_hover;
    float hscroll_x, hscroll_y, hscroll_w, hscroll_h;
    int hscroll_hover;
    int visible;
    int enabled;
    Q_GUI_THEME theme;
    ALLEGRO_FONT *font;
    void *data;
    char *tooltip;
    char name[128];
    float norm_x, norm_y, norm_w, norm_h;
};

typedef struct Q_GUI_WINDOW {
    int id;
    char title[128];
    char caption[128];
    int wheel_scrollbar;
    float x, y, w, h;
    float titlebar_h;
    int state;
    int flags;
    LIST *widgets;
    Q_GUI_THEME theme;
    ALLEGRO_FONT *font;
    float drag_dx, drag_dy;
    float min_w, min_h;
    float scroll_y, scroll_x;
    float content_h, content_w;
    int z_order;
    int z_value;
    ALLEGRO_BITMAP *bg_bitmap;
    ALLEGRO_BITMAP *titlebar_bitmap;
    int bitmap_mode;
    int autofit_flags;
    float autofit_border;
    float autofit_anchor_x, autofit_anchor_y;
    int resize_policy;
    float norm_x, norm_y, norm_w, norm_h;
    int tb_hovered;
    int tb_pressed;
    float restore_x, restore_y, restore_w, restore_h;
    Q_GUI_THEME tb_btn_theme;
    Q_GUI_THEME tb_close_theme;
    ALLEGRO_BITMAP *tb_bitmaps[3][3];
    Q_GUI_WINDOW_CB on_minimize;
    void *on_minimize_data;
    Q_GUI_WINDOW_CB on_maximize;
    void *on_maximize_data;
    Q_GUI_WINDOW_CB on_close;
    void *on_close_data;
    Q_GUI_WINDOW_CB on_content_draw;
    void *on_content_draw_data;
    ALLEGRO_DISPLAY *native_display;
    int detach_flags;
    int native;
    int hide_request;
    float saved_x, saved_y, saved_w, saved_h;
    int saved_flags;
    float native_w, native_h;
    int native_pos_x, native_pos_y;
    int native_drag_mouse_x, native_drag_mouse_y, native_drag_win_x, native_drag_win_y;
    int native_dragging;
    int native_hidden;
} Q_GUI_WINDOW;

typedef struct Q_GUI_CTX {
    LIST *windows;
    HASH_TABLE *widgets;
    int next_widget_id;
    int next_window_id;
    ALLEGRO_FONT *default_font;
    Q_GUI_THEME theme;
    int focused_id;
    int mouse_x, mouse_y;
    int mouse_down;
    int mouse_down_prev;
    int cursor_id;
    ALLEGRO_MOUSE_CURSOR *cursor;
    int want_cursor_id;
    ALLEGRO_MOUSE_CURSOR *want_cursor;
    int click_id;
    double click_time;
    int click_x, click_y;
    int dclick_id;
    double dclick_time;
    int dclick_radius;
    int tip_id;
    double tip_since;
    int tip_x, tip_y;
    int open_combo_id;
    int capture_id;
    int open_menu_id;
    int suggest_id;
    float display_w, display_h;
    int display_size_set;
    int display_size_warned;
    float global_scroll_x, global_scroll_y;
    float global_content_w, global_content_h;
    float dpi_scale;
    float virtual_w, virtual_h;
    float virtual_scale;
    float virtual_off_x, virtual_off_y;
    int gvscroll_drag, ghscroll_drag;
    Q_GUI_STYLE style;
    ALLEGRO_DISPLAY *display;
    int sel_label_id;
    int sel_syntax_id;
    int resize_mode;
    float ref_display_w, ref_display_h;
    Q_GUI_THEME tb_btn_theme;
    Q_GUI_THEME tb_close_theme;
    Q_GUI_PENDING_GEOM *pending_layout;
    int pending_layout_count;
    Q_GUI_PENDING_WIDGET *pending_widgets;
    int pending_widgets_count;
    ALLEGRO_EVENT_QUEUE *event_queue;
    ALLEGRO_DISPLAY *cur_display;
    ALLEGRO_DISPLAY *hover_display;
    int dirty;
    double redraw_until;
    int pointer_in_window;
    int modifiers;
} Q_GUI_CTX;

/* ---- context, theme, style -------------------------------------------- */

/* New context drawing with default_font (not owned). NULL when the font is
 * NULL or memory runs out; nothing stays allocated after a failure. */
[[nodiscard]] Q_GUI_CTX *q_gui_new_ctx(ALLEGRO_FONT *default_font);
/* Frees the context, its windows, widgets, pending records and the native
 * displays of detached windows; sets *ctx to NULL. NULL or *ctx NULL: logs
 * and does nothing. */
void q_gui_destroy_ctx(Q_GUI_CTX **ctx);
/* Sets the default font and recomputes every window's content extent;
 * what drew with the old default font by name (a window, a widget, a
 * markdown view) takes the new one (q_gui_replace_font). FALSE for a NULL
 * context or font. */
int q_gui_set_default_font(Q_GUI_CTX *ctx, ALLEGRO_FONT *font);
/* Before a font is destroyed: every window, widget and markdown view that
 * draws with old draws with font instead (NULL: the context's default
 * font), the widths lists and syntax views folded in with old are
 * forgotten, and so is the measurement cache. Nothing is measured here, so
 * a caller replacing several fonts replaces them all, then sets the
 * default font, then destroys the old ones. FALSE for a NULL context or a
 * NULL old. */
int q_gui_replace_font(Q_GUI_CTX *ctx, const ALLEGRO_FONT *old, ALLEGRO_FONT *font);
/* A theme from nine colours and three numbers; the selection colour is
 * always rgba(50,100,200,120). Never fails. */
Q_GUI_THEME q_gui_make_theme(ALLEGRO_COLOR bg_normal, ALLEGRO_COLOR bg_hover, ALLEGRO_COLOR bg_active,
                             ALLEGRO_COLOR border_normal, ALLEGRO_COLOR border_hover, ALLEGRO_COLOR border_active,
                             ALLEGRO_COLOR text_normal, ALLEGRO_COLOR text_hover, ALLEGRO_COLOR text_active,
                             float border_thickness, float corner_rx, float corner_ry);
/* Makes *theme the context default and derives the scrollbar and title-bar
 * text colours from it. NULL context or theme: nothing. */
void q_gui_set_theme(Q_GUI_CTX *ctx, const Q_GUI_THEME *theme);
/* Asks for a redraw. NULL context: nothing. */
void q_gui_mark_dirty(Q_GUI_CTX *ctx);
/* 1 when a frame should be drawn (dirty, a pending timed redraw, or a
 * focused text area's blinking caret); 1 for a NULL context. */
int q_gui_needs_redraw(Q_GUI_CTX *ctx);

Q_GUI_THEME _default_theme(void);
Q_GUI_THEME _default_tb_btn_theme(void);
Q_GUI_THEME _default_tb_close_theme(void);
Q_GUI_STYLE _default_style(void);

/* Shortens text to max_width into buf: mode 0 cuts the end ("..."), 1 the
 * start, 2 keeps the last path components. 0 when it fits unchanged, 1 when
 * shortened, -1 for a NULL font or text, a NULL buffer or size <= 4 (buf is
 * emptied whenever it can be). */
int q_gui_ellipsize_text(const ALLEGRO_FONT *font, const char *text, float max_width, int mode, char *buf, size_t size);

/* ---- windows ----------------------------------------------------------- */

/* Adds an open window (NULL title: empty); applies a pending layout of the
 * same title. Returns its id, -1 on failure. */
int q_gui_add_window(Q_GUI_CTX *ctx, const char *title, float x, float y, float w, float h);
/* Adds a window of the style's minimum size; -1 on failure. */
int q_gui_add_window_default_size(Q_GUI_CTX *ctx, const char *title, float x, float y);
/* The window record, NULL when unknown. */
Q_GUI_WINDOW *q_gui_get_window(Q_GUI_CTX *ctx, int id);
/* The list node of a window, NULL when unknown (asserts on NULL ctx or list). */
LIST_NODE *_find_window_node(Q_GUI_CTX *ctx, int id);
/* Frontmost open, not minimised window id, -1 when none. */
int q_gui_get_topmost_open_window(Q_GUI_CTX *ctx);

/* Open, close, minimise, maximise: unknown ids do nothing; the is_
 * functions return 0 or 1 (0 when unknown). */
void q_gui_open_window(Q_GUI_CTX *ctx, int id);
void q_gui_close_window(Q_GUI_CTX *ctx, int id);
void q_gui_toggle_window(Q_GUI_CTX *ctx, int id);
int q_gui_window_is_open(Q_GUI_CTX *ctx, int id);
void q_gui_minimize_window(Q_GUI_CTX *ctx, int id);
void q_gui_restore_window(Q_GUI_CTX *ctx, int id);
int q_gui_window_is_minimised(Q_GUI_CTX *ctx, int id);
void q_gui_maximize_window(Q_GUI_CTX *ctx, int id);
int q_gui_window_is_maximised(Q_GUI_CTX *ctx, int id);

/* Z order. A mode above 4 (or below 0) is logged and stored as 0. Getters
 * return 0 for an unknown window. */
void q_gui_window_set_zorder(Q_GUI_CTX *ctx, int id, int z_mode, int z_value);
int q_gui_window_get_zorder(Q_GUI_CTX *ctx, int id);
int q_gui_window_get_zvalue(Q_GUI_CTX *ctx, int id);
void q_gui_raise_window(Q_GUI_CTX *ctx, int id);
void q_gui_lower_window(Q_GUI_CTX *ctx, int id);

/* Appearance and behaviour; unknown windows are ignored (getters 0). */
void q_gui_window_set_flags(Q_GUI_CTX *ctx, int id, int flags);
int q_gui_window_get_flags(Q_GUI_CTX *ctx, int id);
/* NULL text empties the caption. */
void q_gui_window_set_caption(Q_GUI_CTX *ctx, int id, const char *text);
void q_gui_window_set_wheel_scrollbar(Q_GUI_CTX *ctx, int id, int scrollbar_id);
/* NULL theme: nothing. */
void q_gui_window_set_tb_btn_theme(Q_GUI_CTX *ctx, int id, const Q_GUI_THEME *theme);
void q_gui_window_set_tb_close_theme(Q_GUI_CTX *ctx, int id, const Q_GUI_THEME *theme);
/* Button 1..3; any other number does nothing. Bitmaps may be NULL. */
void q_gui_window_set_tb_button_bitmaps(Q_GUI_CTX *ctx, int id, int button, ALLEGRO_BITMAP *normal,
                                        ALLEGRO_BITMAP *hover, ALLEGRO_BITMAP *active);
/* TRUE with the display rectangle of title-bar button 1..3; FALSE when the
 * window is unknown, has no title bar or lacks that button. Out pointers may
 * be NULL. */
int q_gui_window_button_rect(Q_GUI_CTX *ctx, int id, int button, float *x, float *y, float *w, float *h);
/* First button widget of the window whose label equals text; -1 when none
 * or text is NULL. */
int q_gui_window_find_button(Q_GUI_CTX *ctx, int id, const char *text);
void q_gui_window_set_close_callback(Q_GUI_CTX *ctx, int id, Q_GUI_WINDOW_CB callback, void *data);
void q_gui_window_set_minimize_callback(Q_GUI_CTX *ctx, int id, Q_GUI_WINDOW_CB callback, void *data);
void q_gui_window_set_maximize_callback(Q_GUI_CTX *ctx, int id, Q_GUI_WINDOW_CB callback, void *data);
void q_gui_window_set_content_draw_callback(Q_GUI_CTX *ctx, int id, Q_GUI_WINDOW_CB callback, void *data);

/* Autofit; an unknown window is logged by set_autofit and ignored. */
void q_gui_window_set_autofit(Q_GUI_CTX *ctx, int id, int flags, float border);
void q_gui_window_apply_autofit(Q_GUI_CTX *ctx, int id);
void q_gui_window_fit_widgets(Q_GUI_CTX *ctx, int id);

/* Native windows. The queue is not owned; NULL unsets it. */
void q_gui_set_event_queue(Q_GUI_CTX *ctx, ALLEGRO_EVENT_QUEUE *queue);
ALLEGRO_EVENT_QUEUE *q_gui_get_event_queue(Q_GUI_CTX *ctx);
/* Moves the window into a native display of its own; 0, or -1 (logged)
 * when the window is unknown, no event queue is set or the display cannot
 * be created. Already detached: only the flags change. */
int q_gui_window_detach(Q_GUI_CTX *ctx, int id, int detach_flags);
/* Puts a detached window back into the main display; 0, -1 when unknown. */
int q_gui_window_attach(Q_GUI_CTX *ctx, int id);
int q_gui_window_is_detached(Q_GUI_CTX *ctx, int id);
/* The native display, NULL when attached or unknown. */
ALLEGRO_DISPLAY *q_gui_window_get_display(Q_GUI_CTX *ctx, int id);
/* Window id owning a native display, -1 when none (NULL display: -1). */
int q_gui_window_from_display(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display);
int q_gui_count_detached(Q_GUI_CTX *ctx);
/* 1 when a detached window's drawing is halted or its display minimised. */
int q_gui_window_native_is_hidden(Q_GUI_CTX *ctx, int id);
/* Sets the native window's icon(s); -1 when icons is NULL, count < 1 or the
 * window is not detached. */
int q_gui_window_set_native_icons(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP **icons, int num_icons);

/* ---- display geometry, canvas, resize policies, DPI -------------------- */

void q_gui_set_display_size(Q_GUI_CTX *ctx, float w, float h);
/* The main display (not owned); NULL allowed. */
void q_gui_set_display(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display);
/* Both > 0: canvas on; both <= 0: off; mixed: logged, unchanged. */
void q_gui_set_virtual_size(Q_GUI_CTX *ctx, float w, float h);
void q_gui_update_transform(Q_GUI_CTX *ctx);
/* Out pointers may be NULL. */
void q_gui_screen_to_virtual(Q_GUI_CTX *ctx, float sx, float sy, float *vx, float *vy);
void q_gui_set_resize_mode(Q_GUI_CTX *ctx, int mode);
int q_gui_get_resize_mode(Q_GUI_CTX *ctx);
void q_gui_window_set_resize_policy(Q_GUI_CTX *ctx, int id, int policy);
int q_gui_window_get_resize_policy(Q_GUI_CTX *ctx, int id);
void q_gui_window_update_normalized(Q_GUI_CTX *ctx, int id);
/* Re-places attached windows for w x h (both must be > 0, else logged). */
void q_gui_apply_adaptive_resize(Q_GUI_CTX *ctx, float w, float h);
void q_gui_window_set_rect_axes(Q_GUI_CTX *ctx, int id, float x, float y, float w, float h, int x_from_fractions,
                                int y_from_fractions);
void q_gui_window_set_rect(Q_GUI_CTX *ctx, int id, float x, float y, float w, float h);
void q_gui_set_shape_mode(Q_GUI_CTX *ctx, int mode);
/* 1 for a NULL context. */
int q_gui_get_shape_mode(Q_GUI_CTX *ctx);
void q_gui_set_dpi_scale(Q_GUI_CTX *ctx, float scale);
/* 1 for a NULL context. */
float q_gui_get_dpi_scale(Q_GUI_CTX *ctx);
/* Measures the back buffer against the display size; stores and returns
 * the scale. NULL display: logged, 1, nothing stored. */
float q_gui_detect_dpi_scale(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display);

/* Draws one frame of the main display into the current target: windows in z
 * order with their chrome and widgets, then the display-wide scrollbars.
 * Clears the redraw flag. NULL context: logged, nothing drawn. */
void q_gui_draw(Q_GUI_CTX *ctx);
/* Draws every detached window into its own display and flips it; windows
 * whose native window was closed go back into the main display first. The
 * current target is kept. NULL context: logged. */
void q_gui_draw_detached(Q_GUI_CTX *ctx);

/* Hands one Allegro event to the toolkit; widget callbacks run inside the
 * call. 1 when the toolkit used it, 0 otherwise (also for a NULL context or
 * event). */
int q_gui_process_event(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *event);
/* 1 when the last pointer position lies over an open window of the main
 * display. NULL context: 0. */
int q_gui_wants_mouse(Q_GUI_CTX *ctx);
/* Split pane whose divider lies under (x, y), -1 when none or NULL context. */
int q_gui_splitpane_at(Q_GUI_CTX *ctx, float x, float y);

/* ---- common widget operations, focus, cursor, menus -------------------- */

/* The widget record, NULL when unknown. */
Q_GUI_WIDGET *q_gui_get_widget(Q_GUI_CTX *ctx, int id);
/* TRUE with the widget's display rectangle; FALSE when unknown or in no open
 * window. Out pointers may be NULL. */
int q_gui_widget_screen_rect(Q_GUI_CTX *ctx, int id, float *x, float *y, float *w, float *h);
int q_gui_widget_is_visible(Q_GUI_CTX *ctx, int id);
void q_gui_widget_set_visible(Q_GUI_CTX *ctx, int id, int flag);
void q_gui_widget_set_enabled(Q_GUI_CTX *ctx, int id, int flag);
int q_gui_widget_is_enabled(Q_GUI_CTX *ctx, int id);
void q_gui_widget_set_rect(Q_GUI_CTX *ctx, int id, float x, float y, float w, float h);
/* NULL theme: nothing. */
void q_gui_widget_set_theme(Q_GUI_CTX *ctx, int id, const Q_GUI_THEME *theme);
/* The font the widget draws with; NULL: the context's default font again.
 * The caller keeps the font alive while the widget uses it. Nothing for an
 * unknown id. */
void q_gui_widget_set_font(Q_GUI_CTX *ctx, int id, ALLEGRO_FONT *font);
void q_gui_apply_theme(Q_GUI_CTX *ctx);
/* Hovered or pressed widget of the topmost open window, -1 when none. */
int q_gui_hovered_widget(Q_GUI_CTX *ctx);
int q_gui_double_clicked_widget(Q_GUI_CTX *ctx);
int q_gui_was_double_click(Q_GUI_CTX *ctx, int id);
void q_gui_set_double_click_time(Q_GUI_CTX *ctx, double seconds);
void q_gui_set_double_click_radius(Q_GUI_CTX *ctx, int pixels);
/* -1 clears the focus; an unknown id is logged and clears it too. */
void q_gui_set_focus(Q_GUI_CTX *ctx, int id);
int q_gui_get_focus(Q_GUI_CTX *ctx);
void q_gui_focus_window(Q_GUI_CTX *ctx, int window_id);
/* The widgets Tab stops at in the window, in the order they were added:
 * visible, enabled and of a kind that takes keys. Puts up to max ids into
 * out (NULL with max 0 only counts) and returns how many there are, also
 * past max; 0 for a NULL context or an unknown window. */
int q_gui_window_tab_stops(Q_GUI_CTX *ctx, int window_id, int *out, int max);
/* 1 when the focused widget consumes the Allegro key code. */
int q_gui_focus_takes_key(Q_GUI_CTX *ctx, int keycode);
int q_gui_menu_is_open(Q_GUI_CTX *ctx);
void q_gui_close_menus(Q_GUI_CTX *ctx);
/* Requests a system cursor or a custom one (NULL: the system id); shown at
 * once unless a mouse button is held. */
void q_gui_set_cursor(Q_GUI_CTX *ctx, int system_cursor_id, ALLEGRO_MOUSE_CURSOR *custom);
/* The system cursor shown (1 for a NULL context); the custom one through
 * custom when not NULL. */
int q_gui_get_cursor(Q_GUI_CTX *ctx, ALLEGRO_MOUSE_CURSOR **custom);

/* ---- constructors: each returns the new id or -1 ----------------------- */

int q_gui_add_button(Q_GUI_CTX *ctx, int window_id, const char *label, float x, float y, float w, float h, int mode,
                     Q_GUI_BUTTON_CB callback, void *user_data);
int q_gui_add_slider(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, double min, double max,
                     double value, int mode, Q_GUI_SLIDER_CB callback, void *user_data);
int q_gui_add_textarea(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, int multiline,
                       size_t max_length, Q_GUI_TEXTAREA_CB callback, void *user_data);
int q_gui_add_checkbox(Q_GUI_CTX *ctx, int window_id, const char *label, float x, float y, float w, float h,
                       int checked, Q_GUI_CHECKBOX_CB callback, void *user_data);
int q_gui_add_scrollbar(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, int orientation, int shape,
                        double content_size, double view_size, Q_GUI_SCROLLBAR_CB callback, void *user_data);
int q_gui_add_listbox(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, int selection_mode,
                      Q_GUI_LISTBOX_CB callback, void *user_data);
int q_gui_add_radiolist(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, Q_GUI_INDEX_CB callback,
                        void *user_data);
int q_gui_add_combobox(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, Q_GUI_INDEX_CB callback,
                       void *user_data);
/* bitmap may be NULL. */
int q_gui_add_image(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, ALLEGRO_BITMAP *bitmap,
                    int scale_mode);
/* text may be NULL; carriage returns are removed after the 4095-byte cut. */
int q_gui_add_label(Q_GUI_CTX *ctx, int window_id, const char *text, float x, float y, float w, float h, int align);
int q_gui_add_dropmenu(Q_GUI_CTX *ctx, int window_id, const char *label, float x, float y, float w, float h,
                       Q_GUI_OPEN_CB on_open, void *user_data);
int q_gui_add_splitpane(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, int orientation, float ratio,
                        Q_GUI_SPLIT_CB callback, void *user_data);
int q_gui_add_hexview(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h);
int q_gui_add_syntaxview(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, int syntax);
int q_gui_add_datagrid(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, Q_GUI_GRID_CB callback,
                       void *user_data);
int q_gui_add_progressbar(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h);
int q_gui_add_custom(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, Q_GUI_CUSTOM_DRAW_CB draw,
                     void *user_data);

/* New zeroed widget with the next id and the context theme; NULL on failure. */
Q_GUI_WIDGET *_new_widget(Q_GUI_CTX *ctx, int type, float x, float y, float w, float h);
/* Frees a widget, its kind data and every buffer they own; NULL: nothing.
 * The destructor of every window's widget list. */
void _free_widget(void *widget);
/* Room for one more item: TRUE, or FALSE (logged) with the array kept. */
int _items_grow(Q_GUI_LISTITEM **items, size_t count, size_t *capacity);

/* ---- accessors of the value, list and display kinds ---------------------
 * Common rule: the first two arguments are the context and the widget id; a
 * NULL context, an unknown id, a widget of another kind or one without kind
 * data makes a setter do nothing and a getter return 0 (or NULL, -1 or an
 * empty text where said). Setters never call the widget's callback. Flags
 * given as "on" are stored as 0 or 1. Texts may be NULL where said. */

/* Variant constructors: the new id, -1 when the underlying constructor
 * fails. Bitmaps may be NULL. */
int q_gui_add_button_bitmap(Q_GUI_CTX *ctx, int window_id, const char *label, float x, float y, float w, float h,
                            ALLEGRO_BITMAP *bitmap_normal, ALLEGRO_BITMAP *bitmap_hover, ALLEGRO_BITMAP *bitmap_active,
                            Q_GUI_BUTTON_CB callback, void *user_data);
int q_gui_add_button_toggle(Q_GUI_CTX *ctx, int window_id, const char *label, float x, float y, float w, float h,
                            int mode, int toggled, Q_GUI_BUTTON_CB callback, void *user_data);
int q_gui_add_slider_vertical(Q_GUI_CTX *ctx, int window_id, float x, float y, float w, float h, double min, double max,
                              double value, int mode, Q_GUI_SLIDER_CB callback, void *user_data);

/* Buttons. get_label: the label inside the widget (valid while it lives),
 * NULL when not a button. set_label: NULL changes nothing, else cut to 127
 * bytes. set_icon: 0..8, anything else ignored. set_keycode: mods are kept
 * masked with 0x47 (Shift, Ctrl, Alt, AltGr; 0 matches any). The scoped
 * form copies at most 8 ids (ids may be NULL with count <= 0) and ends a
 * shorter list with -1. */
const char *q_gui_button_get_label(Q_GUI_CTX *ctx, int id);
void q_gui_button_set_label(Q_GUI_CTX *ctx, int id, const char *text);
void q_gui_button_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_normal, ALLEGRO_BITMAP *bitmap_hover,
                              ALLEGRO_BITMAP *bitmap_active);
void q_gui_button_set_icon(Q_GUI_CTX *ctx, int id, int icon);
int q_gui_button_get_icon(Q_GUI_CTX *ctx, int id);
void q_gui_button_set_toggle(Q_GUI_CTX *ctx, int id, int on);
void q_gui_button_set_toggled(Q_GUI_CTX *ctx, int id, int on);
int q_gui_button_is_toggled(Q_GUI_CTX *ctx, int id);
void q_gui_button_set_keycode(Q_GUI_CTX *ctx, int id, int key, uint32_t mods);
void q_gui_button_set_keycode_scoped(Q_GUI_CTX *ctx, int id, int key, uint32_t mods, const int *ids, int count);

/* Check boxes. set_label: NULL changes nothing; get_label NULL when not a
 * check box. set_bitmaps logs a warning for another kind. */
int q_gui_checkbox_is_checked(Q_GUI_CTX *ctx, int id);
void q_gui_checkbox_set_checked(Q_GUI_CTX *ctx, int id, int on);
void q_gui_checkbox_set_label(Q_GUI_CTX *ctx, int id, const char *text);
const char *q_gui_checkbox_get_label(Q_GUI_CTX *ctx, int id);
void q_gui_checkbox_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_unchecked,
                                ALLEGRO_BITMAP *bitmap_checked, ALLEGRO_BITMAP *bitmap_hover);

/* Sliders: values are snapped to the step (when positive) and kept within
 * min..max. get_reset_value: FALSE (out untouched) without a reset value;
 * out must not be NULL. set_value_format: NULL or "" clears it; the format
 * must take one double. handle_geometry: FALSE for a NULL context or
 * another kind; outs may be NULL. */
double q_gui_slider_get_value(Q_GUI_CTX *ctx, int id);
void q_gui_slider_set_value(Q_GUI_CTX *ctx, int id, double value);
void q_gui_slider_set_range(Q_GUI_CTX *ctx, int id, double min, double max);
void q_gui_slider_set_step(Q_GUI_CTX *ctx, int id, double step);
void q_gui_slider_set_key_step(Q_GUI_CTX *ctx, int id, double step);
double q_gui_slider_get_key_step(Q_GUI_CTX *ctx, int id);
void q_gui_slider_set_reset_value(Q_GUI_CTX *ctx, int id, double value);
int q_gui_slider_get_reset_value(Q_GUI_CTX *ctx, int id, double *out);
void q_gui_slider_set_value_format(Q_GUI_CTX *ctx, int id, const char *format);
void q_gui_slider_set_show_value(Q_GUI_CTX *ctx, int id, int on);
float q_gui_slider_value_label_width(Q_GUI_CTX *ctx, int id);
int q_gui_slider_handle_geometry(Q_GUI_CTX *ctx, int id, float *out_pos, float *out_radius);
void q_gui_slider_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_track, ALLEGRO_BITMAP *bitmap_fill,
                              ALLEGRO_BITMAP *bitmap_handle, ALLEGRO_BITMAP *bitmap_handle_hover,
                              ALLEGRO_BITMAP *bitmap_handle_active);

/* Scroll bars: the position stays within 0 .. max(0, content - view);
 * sizes of 0 or less become 1. */
double q_gui_scrollbar_get_position(Q_GUI_CTX *ctx, int id);
void q_gui_scrollbar_set_position(Q_GUI_CTX *ctx, int id, double position);
void q_gui_scrollbar_set_step(Q_GUI_CTX *ctx, int id, double step);
void q_gui_scrollbar_set_sizes(Q_GUI_CTX *ctx, int id, double content_size, double view_size);
void q_gui_scrollbar_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_track, ALLEGRO_BITMAP *bitmap_thumb,
                                 ALLEGRO_BITMAP *bitmap_thumb_hover, ALLEGRO_BITMAP *bitmap_thumb_active);

/* List boxes. add_item: the new index, -1 when not a list box or the array
 * cannot grow (NULL text adds an empty item); remove_item: 0, -1 out of
 * range; get_item: "" when out of range; get_selected: -1 when none. */
int q_gui_listbox_add_item(Q_GUI_CTX *ctx, int id, const char *text);
int q_gui_listbox_remove_item(Q_GUI_CTX *ctx, int id, int index);
void q_gui_listbox_clear(Q_GUI_CTX *ctx, int id);
int q_gui_listbox_get_count(Q_GUI_CTX *ctx, int id);
const char *q_gui_listbox_get_item(Q_GUI_CTX *ctx, int id, int index);
int q_gui_listbox_get_selected(Q_GUI_CTX *ctx, int id);
int q_gui_listbox_is_selected(Q_GUI_CTX *ctx, int id, int index);
void q_gui_listbox_set_selected(Q_GUI_CTX *ctx, int id, int index, int on);
int q_gui_listbox_get_scroll(Q_GUI_CTX *ctx, int id);
void q_gui_listbox_set_scroll(Q_GUI_CTX *ctx, int id, int first);
float q_gui_listbox_get_scroll_x(Q_GUI_CTX *ctx, int id);
void q_gui_listbox_set_scroll_x(Q_GUI_CTX *ctx, int id, float x);
float q_gui_listbox_content_width(Q_GUI_CTX *ctx, int id);
void q_gui_listbox_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_bg, ALLEGRO_BITMAP *bitmap_hover,
                               ALLEGRO_BITMAP *bitmap_selected);

/* Radio lists: set_selected accepts -1 or an index in range. */
int q_gui_radiolist_add_item(Q_GUI_CTX *ctx, int id, const char *text);
void q_gui_radiolist_clear(Q_GUI_CTX *ctx, int id);
int q_gui_radiolist_get_selected(Q_GUI_CTX *ctx, int id);
void q_gui_radiolist_set_selected(Q_GUI_CTX *ctx, int id, int index);
void q_gui_radiolist_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_bg, ALLEGRO_BITMAP *bitmap_mark,
                                 ALLEGRO_BITMAP *bitmap_mark_selected);

/* Combo boxes: as the list box; flags bit 1 widens the open list to its
 * widest item, bit 2 prefers opening upward. */
int q_gui_combobox_add_item(Q_GUI_CTX *ctx, int id, const char *text);
int q_gui_combobox_remove_item(Q_GUI_CTX *ctx, int id, int index);
void q_gui_combobox_clear(Q_GUI_CTX *ctx, int id);
int q_gui_combobox_get_count(Q_GUI_CTX *ctx, int id);
const char *q_gui_combobox_get_item(Q_GUI_CTX *ctx, int id, int index);
int q_gui_combobox_get_selected(Q_GUI_CTX *ctx, int id);
void q_gui_combobox_set_selected(Q_GUI_CTX *ctx, int id, int index);
void q_gui_combobox_set_flags(Q_GUI_CTX *ctx, int id, uint32_t flags);
void q_gui_combobox_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_bg, ALLEGRO_BITMAP *bitmap_hover,
                                ALLEGRO_BITMAP *bitmap_selected);

/* Drop-down menus. add_entry / add_dynamic_entry: the index, -1 when not a
 * menu or memory runs out (NULL text: empty; callback may be NULL);
 * add_separator: the last entry's index, -1 without entries; set_open: 1
 * when it opened the pop-up (calling on_open), else 0; flags bit 1 prefers
 * opening upward. */
void q_gui_dropmenu_set_label(Q_GUI_CTX *ctx, int id, const char *text);
int q_gui_dropmenu_add_entry(Q_GUI_CTX *ctx, int id, const char *text, int tag, Q_GUI_ENTRY_CB callback,
                             void *user_data);
int q_gui_dropmenu_add_dynamic_entry(Q_GUI_CTX *ctx, int id, const char *text, int tag, Q_GUI_ENTRY_CB callback,
                                     void *user_data);
int q_gui_dropmenu_add_separator(Q_GUI_CTX *ctx, int id);
void q_gui_dropmenu_set_entry_text(Q_GUI_CTX *ctx, int id, int index, const char *text);
int q_gui_dropmenu_get_count(Q_GUI_CTX *ctx, int id);
void q_gui_dropmenu_clear_dynamic(Q_GUI_CTX *ctx, int id);
void q_gui_dropmenu_clear(Q_GUI_CTX *ctx, int id);
void q_gui_dropmenu_set_flags(Q_GUI_CTX *ctx, int id, uint32_t flags);
int q_gui_dropmenu_set_open(Q_GUI_CTX *ctx, int id, int open);
int q_gui_dropmenu_is_open(Q_GUI_CTX *ctx, int id);
float q_gui_dropmenu_popup_width(Q_GUI_CTX *ctx, int id);
void q_gui_dropmenu_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap_bg, ALLEGRO_BITMAP *bitmap_hover);

/* Labels. add_label_link: a label holding a link (NULL: none) and its
 * callback; -1 on failure. The toolkit never opens a link: a click hands it
 * to the callback, which must check it before opening it. get_text: NULL
 * when not a label. set_text / set_link: NULL empties, else cut to 4095
 * bytes (set_text removes carriage returns). label_fits: 1 when the text
 * fits the rectangle (also when nothing can be measured), else 0; the
 * needed size goes to out_w / out_h (NULL allowed). */
int q_gui_add_label_link(Q_GUI_CTX *ctx, int window_id, const char *text, const char *link, float x, float y, float w,
                         float h, int align, Q_GUI_LINK_CB link_callback, void *link_user_data);
const char *q_gui_label_get_text(Q_GUI_CTX *ctx, int id);
void q_gui_label_set_text(Q_GUI_CTX *ctx, int id, const char *text);
void q_gui_label_set_link(Q_GUI_CTX *ctx, int id, const char *text);
void q_gui_label_set_ellipsis(Q_GUI_CTX *ctx, int id, int mode);
int q_gui_label_get_ellipsis(Q_GUI_CTX *ctx, int id);
int q_gui_label_fits(Q_GUI_CTX *ctx, int id, float *out_w, float *out_h);
void q_gui_label_set_bitmap(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap);

/* Images, progress bars and custom widgets. The bitmap may be NULL; the
 * progress value is clamped to [0, 1]; a NULL progress text empties it;
 * callbacks may be NULL. */
void q_gui_image_set_bitmap(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap);
void q_gui_progressbar_set_value(Q_GUI_CTX *ctx, int id, float fraction);
float q_gui_progressbar_get_value(Q_GUI_CTX *ctx, int id);
void q_gui_progressbar_set_text(Q_GUI_CTX *ctx, int id, const char *text);
void q_gui_custom_set_mouse(Q_GUI_CTX *ctx, int id, Q_GUI_CUSTOM_MOUSE_CB mouse, void *mouse_user_data);
void q_gui_custom_set_destroy(Q_GUI_CTX *ctx, int id, Q_GUI_CUSTOM_DESTROY_CB destroy);

/* Text areas. get_text: the text inside the widget (valid until the next
 * change), "" (never NULL) when not a text area. set_text: copies at most
 * max_length bytes cut on a character boundary, removes carriage returns,
 * puts the caret at the end; the new length, 0 when not a text area (NULL
 * empties). set_selection: both ends limited to the text and moved back to
 * their character's start; the caret goes to the end. scroll_to_end: the
 * largest scroll before it is limited to 0 (negative when the text fits),
 * 0 for a one-line or empty area. scroll_to: centres the line of offset,
 * the new scroll (0 when it cannot). set_placeholder: NULL or "" removes
 * it. set_suggest: NULL provider removes it and frees the list; delims
 * (NULL: none) are cut to 7 bytes. suggest_add: called by a provider with
 * its handle while it runs; TRUE when added (at most 64, no duplicates). */
const char *q_gui_textarea_get_text(Q_GUI_CTX *ctx, int id);
size_t q_gui_textarea_set_text(Q_GUI_CTX *ctx, int id, const char *text);
size_t q_gui_textarea_get_length(Q_GUI_CTX *ctx, int id);
void q_gui_textarea_set_selection(Q_GUI_CTX *ctx, int id, size_t start, size_t end);
int q_gui_textarea_has_selection(Q_GUI_CTX *ctx, int id);
/* 1 while the area shows that its last paste was cut to the room left
 * (until the next key or a new text), else 0 (also for a missing area). */
int q_gui_textarea_paste_was_cut(Q_GUI_CTX *ctx, int id);
int q_gui_textarea_scroll_to_end(Q_GUI_CTX *ctx, int id);
int q_gui_textarea_scroll_to(Q_GUI_CTX *ctx, int id, size_t offset);
void q_gui_textarea_set_mask_char(Q_GUI_CTX *ctx, int id, char mask);
void q_gui_textarea_set_placeholder(Q_GUI_CTX *ctx, int id, const char *text);
void q_gui_textarea_set_bitmap(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap);
void q_gui_textarea_set_suggest(Q_GUI_CTX *ctx, int id, Q_GUI_SUGGEST_CB provider, const char *delims, void *user_data);
int q_gui_textarea_suggest_add(void *handle, const char *text);
int q_gui_textarea_suggest_is_open(Q_GUI_CTX *ctx, int id);
void q_gui_textarea_suggest_close(Q_GUI_CTX *ctx, int id);

/* Hex views. set_data copies size bytes (NULL or 0 empties; on allocation
 * failure the view stays empty); get_data points into the widget (NULL and
 * *out_size 0 when not a hex view; out_size may be NULL); the callback runs
 * after the user changed a byte. */
void q_gui_hexview_set_data(Q_GUI_CTX *ctx, int id, const void *bytes, size_t size);
const unsigned char *q_gui_hexview_get_data(Q_GUI_CTX *ctx, int id, size_t *out_size);
size_t q_gui_hexview_get_size(Q_GUI_CTX *ctx, int id);
void q_gui_hexview_set_editable(Q_GUI_CTX *ctx, int id, int on);
void q_gui_hexview_set_callback(Q_GUI_CTX *ctx, int id, Q_GUI_HEXVIEW_CB callback, void *user_data);
void q_gui_hexview_set_caret(Q_GUI_CTX *ctx, int id, size_t offset);
size_t q_gui_hexview_get_caret(Q_GUI_CTX *ctx, int id);

/* Syntax views (modes 0 plain, 1 message headers, 2 JSON, 3 markup, 4
 * indented key lists, 5 script, 6 differences). set_text copies (NULL or ""
 * empties, drops the selection); get_text NULL without text;
 * set_selection limits both ends to the text and names the view for
 * copies when they differ; get_selected_text: a malloc'ed copy to free,
 * NULL without a selection. */
void q_gui_syntaxview_set_text(Q_GUI_CTX *ctx, int id, const char *text);
const char *q_gui_syntaxview_get_text(Q_GUI_CTX *ctx, int id);
void q_gui_syntaxview_set_syntax(Q_GUI_CTX *ctx, int id, int mode);
int q_gui_syntaxview_line_count(Q_GUI_CTX *ctx, int id);
void q_gui_syntaxview_set_selection(Q_GUI_CTX *ctx, int id, int start, int end);
void q_gui_syntaxview_select_all(Q_GUI_CTX *ctx, int id);
[[nodiscard]] char *q_gui_syntaxview_get_selected_text(Q_GUI_CTX *ctx, int id);
void q_gui_syntaxview_scroll_to(Q_GUI_CTX *ctx, int id, int offset);
float q_gui_syntaxview_content_width(Q_GUI_CTX *ctx, int id);
float q_gui_syntaxview_get_scroll_x(Q_GUI_CTX *ctx, int id);
void q_gui_syntaxview_set_scroll_x(Q_GUI_CTX *ctx, int id, float x);

/* Data grids. Columns are added before any row (-1 afterwards, at most
 * 64); add_row takes ncols texts (NULL array or entries: empty cells);
 * both return the index or -1 (an add that cannot grow every array changes
 * nothing). get_cell NULL out of range. set_selected is the one setter that
 * calls the selection callback. get_selected_rows writes at most max
 * indexes (out may be NULL) and returns how many rows are selected.
 * get_row_color: FALSE without a colour (out may be NULL). sort: a stable
 * sort by one column (digit strings by value, other texts ASCII
 * case-insensitive), direction < 0 descending. */
int q_gui_datagrid_add_column(Q_GUI_CTX *ctx, int id, const char *title, float width);
int q_gui_datagrid_add_row(Q_GUI_CTX *ctx, int id, const char *const *cells);
void q_gui_datagrid_clear_rows(Q_GUI_CTX *ctx, int id);
int q_gui_datagrid_get_row_count(Q_GUI_CTX *ctx, int id);
const char *q_gui_datagrid_get_cell(Q_GUI_CTX *ctx, int id, int row, int col);
int q_gui_datagrid_get_selected(Q_GUI_CTX *ctx, int id);
void q_gui_datagrid_set_selected(Q_GUI_CTX *ctx, int id, int row);
void q_gui_datagrid_set_multi_select(Q_GUI_CTX *ctx, int id, int on);
int q_gui_datagrid_is_row_selected(Q_GUI_CTX *ctx, int id, int row);
int q_gui_datagrid_get_selected_rows(Q_GUI_CTX *ctx, int id, uint32_t *out, int max);
void q_gui_datagrid_clear_selection(Q_GUI_CTX *ctx, int id);
void q_gui_datagrid_select_row(Q_GUI_CTX *ctx, int id, int row, int on);
void q_gui_datagrid_set_row_color(Q_GUI_CTX *ctx, int id, int row, ALLEGRO_COLOR colour);
void q_gui_datagrid_clear_row_color(Q_GUI_CTX *ctx, int id, int row);
int q_gui_datagrid_get_row_color(Q_GUI_CTX *ctx, int id, int row, ALLEGRO_COLOR *out);
void q_gui_datagrid_clear_row_colors(Q_GUI_CTX *ctx, int id);
int q_gui_datagrid_get_scroll(Q_GUI_CTX *ctx, int id);
void q_gui_datagrid_set_scroll(Q_GUI_CTX *ctx, int id, int first);
float q_gui_datagrid_get_scroll_x(Q_GUI_CTX *ctx, int id);
void q_gui_datagrid_set_scroll_x(Q_GUI_CTX *ctx, int id, float x);
float q_gui_datagrid_content_width(Q_GUI_CTX *ctx, int id);
int q_gui_datagrid_get_col_count(Q_GUI_CTX *ctx, int id);
const char *q_gui_datagrid_get_col_title(Q_GUI_CTX *ctx, int id, int col);
void q_gui_datagrid_set_col_visible(Q_GUI_CTX *ctx, int id, int col, int on);
int q_gui_datagrid_get_col_visible(Q_GUI_CTX *ctx, int id, int col);
void q_gui_datagrid_set_col_width(Q_GUI_CTX *ctx, int id, int col, float width);
float q_gui_datagrid_get_col_width(Q_GUI_CTX *ctx, int id, int col);
int q_gui_datagrid_col_at(Q_GUI_CTX *ctx, int id, int position);
void q_gui_datagrid_move_col(Q_GUI_CTX *ctx, int id, int from, int to);
void q_gui_datagrid_set_context_callback(Q_GUI_CTX *ctx, int id, Q_GUI_GRID_CONTEXT_CB callback);
void q_gui_datagrid_set_columns_callback(Q_GUI_CTX *ctx, int id, Q_GUI_GRID_COLUMNS_CB callback);
int q_gui_datagrid_get_sort(Q_GUI_CTX *ctx, int id, int *out_col, int *out_dir);
void q_gui_datagrid_sort(Q_GUI_CTX *ctx, int id, int col, int direction);

/* Tooltips (NULL or "" removes it), layout names (cut to 127 bytes; a
 * non-empty name applies the first unused saved layout of that window,
 * name and kind), split pane ratio and limits (get_ratio 0.5 when not a
 * split pane), and window background bitmaps (NULL restores the plain
 * drawing; scale mode as for images; an unknown window is logged). */
void q_gui_widget_set_tooltip(Q_GUI_CTX *ctx, int id, const char *text);
const char *q_gui_widget_get_name(Q_GUI_CTX *ctx, int id);
void q_gui_widget_set_name(Q_GUI_CTX *ctx, int id, const char *text);
float q_gui_splitpane_get_ratio(Q_GUI_CTX *ctx, int id);
void q_gui_splitpane_set_ratio(Q_GUI_CTX *ctx, int id, float ratio);
void q_gui_splitpane_set_limits(Q_GUI_CTX *ctx, int id, float low, float high);
float q_gui_splitpane_band(Q_GUI_CTX *ctx, int id);
void q_gui_window_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *content, ALLEGRO_BITMAP *titlebar,
                              int scale_mode);

/* ---- theme and layout files ------------------------------------------- */

/* Largest theme and layout files read; larger ones are refused. */
#define Q_GUI_THEME_FILE_MAX (1024 * 1024)
#define Q_GUI_LAYOUT_FILE_MAX (4 * 1024 * 1024)

/* Writes the context's default theme and style metrics as formatted JSON,
 * replacing path atomically. 0, or -1 (NULL ctx or path, print or write
 * failure; the old file is kept). */
int q_gui_save_theme_json(Q_GUI_CTX *ctx, const char *path);
/* Reads a theme file into the context and copies the theme to every window
 * and widget. Only a regular file of 1 .. Q_GUI_THEME_FILE_MAX bytes is
 * read; values out of their safe range are clamped (logged at WARNING),
 * values of the wrong type keep the current field. -1 (NULL ctx or path,
 * open, size, type or parse failure) changes nothing. */
[[nodiscard]] int q_gui_load_theme_json(Q_GUI_CTX *ctx, const char *path);
/* Writes every window's geometry, state and placement and the named split
 * panes' and data grids' state as formatted JSON, replacing path
 * atomically. 0, or -1 (NULL ctx or path, print or write failure; the old
 * file is kept). */
int q_gui_save_layout_json(Q_GUI_CTX *ctx, const char *path);
/* Reads a layout file: applies it to existing windows (positions scaled to
 * the current display) and replaces the pending window and widget records.
 * Only a regular file of 1 .. Q_GUI_LAYOUT_FILE_MAX bytes is read. -1 (NULL
 * ctx or path, a missing file, logged at DEBUG, size, type or parse
 * failure, "windows" not an array) changes nothing. */
[[nodiscard]] int q_gui_load_layout_json(Q_GUI_CTX *ctx, const char *path);
