/* The keyboard's way through a screen: the controls a frame places, in the
 * order a reader meets them; the one control that has the focus and the
 * one ring drawn round it; the selection of a list; what a key does to
 * them; and the tooltips of controls without words.
 *
 * A screen is drawn anew every frame, so the order is collected as it is
 * drawn: every control the kit places (ui_button, ui_button_kind, the
 * frame's header and button rows) takes its stop in the record in use
 * (ui_focus_use), and a screen adds what it draws itself (a field, a
 * list, a menu's items) with ui_focus_stop. The keys that come before the
 * next frame walk the order the frame just drawn placed (with the toolkit's
 * widgets of the screen's windows among them, by their places): Tab and
 * Shift+Tab from stop to stop, Enter and Space press a button (its control
 * acts when it is next drawn, as for a click), the arrows, Home, End,
 * PageUp and PageDown move a list's selection (the list's scroll follows
 * it) and the arrows move between the items of a menu or a dialog.
 *
 * Stops are told apart across frames by a key: their name (the label, or
 * the tooltip of a control without words) and how many of that name came
 * before in the frame; a stop inside a list's row by its name, the list
 * and the row. Overlays (a menu, a dialog) open a layer: while a layer
 * above the screen holds stops, only its stops take the keys, and its
 * default (UI_STOP_DEFAULT: the button that loses nothing) has the focus
 * when it opens.
 *
 * Nothing here fails: a NULL record, name or context makes a call do
 * nothing (or return 0); past UI_FOCUS_STOPS_MAX stops a frame's further
 * controls are drawn and clicked as before but are not reached by keys.
 * User-interface thread only; the drawing calls need Allegro's font and
 * primitives add-ons. */
#pragma once

#include <allegro5/allegro_font.h>
#include <stddef.h>
#include <stdint.h>

#include "draw_kit.h"
#include "q_gui.h"

/* The most stops one frame keeps, lists and the longest names kept. */
#define UI_FOCUS_STOPS_MAX 192
#define UI_FOCUS_LISTS_MAX 8
#define UI_FOCUS_NAME_SIZE 48
/* The most layers (the screen, and overlays over it). */
#define UI_FOCUS_LAYERS_MAX 4

/* What a stop is. */
enum {
    UI_STOP_BUTTON = 0, /* Enter and Space press it */
    UI_STOP_FIELD = 1,  /* takes typed keys itself (its caret shows the focus) */
    UI_STOP_LIST = 2,   /* rows chosen by the arrows, opened by Enter */
};

/* Flags of ui_focus_stop. */
enum {
    UI_STOP_DEFAULT = 1, /* the focus goes here when nothing of its layer has it */
    UI_STOP_ICON = 2,    /* shows no words: its name is its tooltip */
    UI_STOP_RING = 4,    /* as a default, shows its ring when it takes the focus */
};

/* What ui_focus_stop and ui_focus_row report. */
enum {
    UI_STOP_FOCUSED = 1, /* it has the focus */
    UI_STOP_PRESSED = 2, /* Enter or Space pressed it since the last frame: act as on a click */
    UI_ROW_SELECTED = 4, /* the list's selected row, shown while the list has the focus */
};

typedef struct ui_focus_rect {
    float x, y, w, h;
} ui_focus_rect;

/* One place the keyboard can go. */
typedef struct ui_stop {
    uint32_t key;
    ui_focus_rect rect; /* on the display, cut to the clip it was drawn in */
    int kind;           /* UI_STOP_* */
    int flags;          /* UI_STOP_DEFAULT, UI_STOP_ICON */
    int button_kind;    /* its ring's colour: a UI_BUTTON_* kind (-1: a field's) */
    int layer;
    uint32_t list; /* the list whose row holds it (0: none) */
    int row;
    char name[UI_FOCUS_NAME_SIZE];
} ui_stop;

/* A list's selection, kept across frames by the list's key. */
typedef struct ui_list_sel {
    uint32_t key;
    int selected;           /* -1: none yet */
    int count;              /* rows the last frame listed */
    int page;               /* rows one band showed */
    int follow;             /* the next frame scrolls the selected row into view */
    int open;               /* Enter or Space: the selected row opens when next drawn */
    int from_end;           /* a first selection takes the last row (a chat's newest) */
    int columns;            /* rows side by side (a grid), 1 or less: a column */
    float top, bottom;      /* the band, as last drawn */
    float sel_top, sel_bot; /* the selected row as drawn this frame (sel_bot < sel_top: not drawn) */
    int seen;               /* listed in this frame */
} ui_list_sel;

typedef struct ui_focus {
    uint32_t focused;   /* the stop that has the focus (0: none, or a toolkit widget) */
    int ring;           /* the focus came by a key: its ring and tooltip show */
    uint32_t pressed;   /* pressed by a key: its control acts when next drawn */
    int layer;          /* the layer stops are placed in now */
    int row_list_index; /* the list (index into lists) whose row is being drawn, -1: none */
    int row;
    ui_stop stops[UI_FOCUS_STOPS_MAX]; /* the frame drawn last (being drawn) */
    int count;
    ui_stop last[UI_FOCUS_STOPS_MAX]; /* the frame before, while one is drawn */
    int last_count;
    ui_list_sel lists[UI_FOCUS_LISTS_MAX];
    int list_count;
    uint32_t ring_drawn; /* the stop the last frame drew the ring round (0: none) */
} ui_focus;

/* Makes f the record the kit's controls place their stops in (NULL: none,
 * the controls only draw). */
void ui_focus_use(ui_focus *f);
/* The record in use, or NULL. */
ui_focus *ui_focus_current(void);

/* Forgets the focus, the selections and every stop (a new screen). */
void ui_focus_reset(ui_focus *f);

/* A frame begins: the stops placed so far become the frame before's (the
 * stops it places are those the keys walk after it); the layer is the
 * screen's. */
void ui_focus_frame_begin(ui_focus *f);

/* Places a stop of kind (UI_STOP_*) with flags and name at r on the
 * display (cut to Allegro's clip and moved by its transform; nothing
 * placed when none of it shows). button_kind: its ring's colour (a
 * UI_BUTTON_* kind, -1 for a field or list). Returns UI_STOP_FOCUSED and
 * UI_STOP_PRESSED as they hold (a press is reported once). 0 for NULL or
 * a full frame. */
int ui_focus_stop(ui_focus *f, const char *name, float x, float y, float w, float h, int kind, int flags,
                  int button_kind);
/* The same for the record in use. */
int ui_focus_control(const char *name, float x, float y, float w, float h, int kind, int flags, int button_kind);

/* The key a stop named name takes when it is the nth (from 0) of that
 * name placed outside a list's row in layer 0: for a screen that gives
 * its own field the focus. 0 for NULL. */
uint32_t ui_focus_key_of(const char *name, int nth);
/* Gives the stop of key the focus (ring: show its ring); 0 drops the
 * focus. Nothing for NULL. */
void ui_focus_set(ui_focus *f, uint32_t key, int ring);
/* 1 when the stop of key has the focus (0 for NULL or key 0). */
int ui_focus_has(const ui_focus *f, uint32_t key);

/* Marks the stop placed last as its layer's default (UI_STOP_DEFAULT):
 * for a dialog's button drawn by the kit. ring: its ring shows when it
 * takes the focus, whatever took the layer open (a question's answer);
 * else only when a key opened it (a menu). Nothing for NULL or none. */
void ui_focus_mark_default(ui_focus *f, int ring);

/* A field the window edits itself keeps a focus flag of its own (the
 * chat's composer, a one-line editor), which its screen's code also sets.
 * ui_focus_bind, called once a frame after the field's stop was placed,
 * keeps flag and the record in step: a flag the code changed since the
 * last call moves the record's focus (to key, or off it), else a focus the
 * keys or the pointer moved to another stop clears the flag and one moved
 * to key sets it; seen keeps what the last call saw (zeroed at first).
 * Nothing for NULL arguments. */
typedef struct ui_focus_seen {
    int flag;
    uint32_t focused;
} ui_focus_seen;
void ui_focus_bind(ui_focus *f, uint32_t key, int *flag, ui_focus_seen *seen);

/* Opens an overlay's layer over what was placed so far (ui_focus_layer_end
 * closes it): its stops alone take the keys while it holds any. */
void ui_focus_layer_begin(ui_focus *f);
void ui_focus_layer_end(ui_focus *f);

/* ---- Lists ---- */

/* Places a list named name in the band (x, y, w, h): one stop, whose rows
 * Up, Down, Home, End, PageUp and PageDown choose. from_end: its first
 * selection is its last row. Returns the list's key (0 for NULL or when
 * no room is left), with which its rows are told. */
uint32_t ui_focus_list(ui_focus *f, const char *name, float x, float y, float w, float h, int from_end);
/* Row index of the list as drawn at (x, y, w, h) (given for every row,
 * seen or not, in order; the list's scroll follows the selection by
 * them): returns UI_ROW_SELECTED while the list (or a stop in its selected
 * row) has the focus and index is its selection, UI_STOP_PRESSED when
 * Enter or Space opened it. Stops placed until the next row or
 * ui_focus_list_end belong to this row: the keys reach them only while
 * the row is selected. */
int ui_focus_row(ui_focus *f, uint32_t list, int index, float x, float y, float w, float h);
/* Ends the list's rows (count of them were given): returns how far its
 * content must move up (negative: down) for the selected row to be in its
 * band after a key moved the selection; 0 otherwise. */
float ui_focus_list_end(ui_focus *f, uint32_t list, int count);
/* The bottom of row index of the list, when only its drawing tells it
 * (its ui_focus_row gave no height). */
void ui_focus_row_bottom(ui_focus *f, uint32_t list, int index, float bottom);
/* 1 when a key moved the list's selection to a row ui_focus_list_end found
 * not drawn: the list brings it into view itself (the request is then
 * taken). 0 otherwise. */
int ui_focus_list_take_follow(ui_focus *f, uint32_t list);
/* Lays the list's rows out in columns (a grid, row after row): Left and
 * Right then move by one, Up and Down by a line of columns. */
void ui_focus_list_columns(ui_focus *f, uint32_t list, int columns);
/* The list's selected row (-1 none, or for an unknown list). */
int ui_focus_list_selected(const ui_focus *f, uint32_t list);
/* Sets the list's selection (the scroll follows it on the next frame);
 * nothing for an unknown list. */
void ui_focus_list_select(ui_focus *f, uint32_t list, int index);
/* 1 while the list or a stop of its selected row has the focus. */
int ui_focus_list_active(const ui_focus *f, uint32_t list);

/* ---- Keys ---- */

/* Tab (backwards: Shift+Tab): the focus moves to the next stop in reading
 * order (top to bottom, left to right along a row; a list by its first
 * line), wrapping, among the drawn frame's stops of the top layer that
 * holds any, and, while that is the screen's, the toolkit widgets of the
 * open windows given (count of them; those that take keys, visible and
 * enabled). A toolkit widget reached gets the toolkit's focus (a one-line
 * field its text selected); a stop of the record takes it from the
 * toolkit. The ring shows. Returns 1 when the focus moved. */
int ui_focus_tab(ui_focus *f, Q_GUI_CTX *gui, const int *windows, int count, int backwards);
/* A key (Allegro key code) for the focused stop: Enter, keypad Enter and
 * Space press a button, open a list's selected row; the arrows move a
 * list's selection, or between the stops of an overlay's layer; Home,
 * End, PageUp and PageDown move a list's selection. Returns 1 when it
 * used the key; 0 when no stop of the record has the focus, for a field's
 * key and any other key. */
int ui_focus_key(ui_focus *f, int keycode, unsigned modifiers);
/* A press of the pointer at (x, y), on a toolkit widget (on_toolkit) or
 * not: a field of the drawn frame there takes the focus; a toolkit widget
 * takes it from the record; a press on anything else (a button, a list's
 * row, nothing) leaves it where it is, so that a field keeps its caret
 * while its screen's buttons are clicked. The ring hides either way.
 * Returns 1 when a field took the focus. */
int ui_focus_pointer(ui_focus *f, int x, int y, int on_toolkit);
/* The stop that has the focus, as the drawn frame placed it (NULL: none). */
const ui_stop *ui_focus_focused_stop(const ui_focus *f);

/* ---- The end of a frame ---- */

/* After everything was drawn: the focus moves to the default of the top
 * layer when nothing of that layer has it (an overlay's when a key opened
 * it or the default shows its ring; the screen's while no toolkit widget
 * of the screen has it either: toolkit_focused 0); then the ring is drawn round
 * the focused stop (round a list's selected row) when it came by a key,
 * and the tooltip of a control without words under it, or under the one
 * the pointer is on. font: the tooltip's. */
void ui_focus_frame_end(ui_focus *f, const ALLEGRO_FONT *font, const ui_pointer *mouse, int toolkit_focused);

/* Draws the focus ring round (x, y, w, h) for a control of button_kind
 * (-1: a field or a list row): the toolkit's ring, in the colour of that
 * kind's focused border. */
void ui_focus_ring_draw(float x, float y, float w, float h, int button_kind);
/* Draws a tooltip box with text under (or above, near the bottom) the
 * control at (x, y, w, h), inside the display's w x h. */
void ui_tooltip_draw(const ALLEGRO_FONT *font, const char *text, float x, float y, float w, float h, float display_w,
                     float display_h);
