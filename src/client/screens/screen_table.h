/* The screens: one row per screen number binding its toolkit window, its
 * frame, layout and Enter routines and its Back target; the per-frame
 * dispatcher that shows the current screen's window and draws it; the
 * relayout after a resize; Back navigation; the drag-scroll targets; and the
 * status line. A screen whose routines are not part of the program yet draws
 * nothing and keeps its row's Back. User-interface thread only; every
 * function accepts a NULL app and then does nothing (getters return 0). */
#pragma once

#include "app_ctx.h"
#include "connect_dialogs.h"

/* Margin kept around the focused widget of a form window after a resize,
 * in units of ui_scale. */
#define FORM_FOCUS_MARGIN 42.0f

/* Drag targets: what a vertical drag scrolls. */
enum {
    DRAG_NONE = 0,
    DRAG_LIST = 1,
    DRAG_CHAT = 2,
    DRAG_PICKER = 3,
    DRAG_SETTINGS = 4,
};

typedef void (*screen_fn)(app_ctx *app);

typedef struct screen_row {
    const char *window_name; /* the toolkit window's name; NULL: no window */
    int window_owner;        /* the screen whose screen_window entry holds the id */
    screen_fn frame;         /* NULL: drawn by the dispatcher, or nothing */
    screen_fn layout;        /* NULL: nothing to place */
    screen_fn enter;         /* NULL: Enter goes to the toolkit */
    screen_fn back;          /* never NULL */
} screen_row;

/* The row of a screen; NULL for a number outside 0..26. */
const screen_row *screen_row_of(int screen);

/* Whether the screen's input goes to the toolkit: 0..14 and 16..26. */
int screen_uses_gui(int screen);

/* The toolkit window id of the screen (the sign-in card's for 0), -1 when
 * not built or for a number outside the table. */
int screen_window_id(const app_ctx *app, int screen);

/* Adds the full-display toolkit window name of screen as the screen's own
 * background (the theme's window colour without border or corners, text
 * in the text colour, flags 0xC0) and keeps its id in screen_window[screen]
 * (made the toolkit's default theme). Returns the id; -1 when the toolkit
 * refused it, without a toolkit or for a screen outside the table. */
int screen_window_add(app_ctx *app, int screen, const char *name);
/* The regular font's line height, 16 without fonts. NULL app: 16. */
float screen_line_height(const app_ctx *app);
/* Sets label id to text (NULL: empty) wrapped at the label's width, less
 * the toolkit's label padding on each side, and makes the label as high as
 * its lines at its place: a status or error line is never cut. Returns that
 * height (one line for an empty text); 0 without a toolkit or label. */
float screen_status_label(app_ctx *app, int id, const char *text);
/* Gives widget id one of the UI kit's widget styles (a ui_widget_style
 * kind); nothing for a negative id or without a toolkit. */
void screen_widget_style(app_ctx *app, int id, unsigned kind);
/* Copies the first len bytes of text into out (size bytes) cut on a
 * character to at most size - 1 bytes, and ends it with a 0. A NULL text is
 * copied as ""; a NULL out or a size of 0 does nothing. The three-argument
 * form copies all of a 0-terminated text. */
void screen_copy_cut(char *out, size_t size, const char *text, size_t len);
void screen_copy_cut(char *out, size_t size, const char *text);

/* Draws the current screen: opens the current screen's window and closes
 * the others, resets the scroll state on a screen change, clamps the list
 * scroll and calls the screen's frame (status_text: the client's status of
 * this frame, NULL or "" when none). */
void app_frame_draw(app_ctx *app, const char *client_status);

/* Re-places every built screen window after the display size or the scale
 * changed. */
void app_relayout(app_ctx *app);

/* Back on the current screen (the row's Back). */
void app_back(app_ctx *app);

/* The two Backs that end something ask first: home's ("Sign out?") and
 * the sign-in card's ("Quit Kestrune?"). While a question is open it is
 * drawn over the screen, which then sees neither keys nor clicks. */
enum {
    BACK_ASK_NONE = 0,
    BACK_ASK_SIGN_OUT = 1,
    BACK_ASK_QUIT = 2,
};
/* Answers the open question: yes signs out or ends the program, no only
 * closes it. Nothing when none is open. */
void back_ask_answer(app_ctx *app, int yes);

/* The theme slot of a status line's kind: error, success, warning, else
 * text_muted. */
unsigned status_slot(int kind);
/* Recolours the sign-in card's status label by status_kind and sets its
 * text; nothing while the toolkit or the label is missing. */
void status_refresh(app_ctx *app);
/* The frame's step of a notice (status_notice): takes the screen shown as
 * its own on the first frame, then empties the line once that screen is
 * left or the notice's time is up. Nothing for NULL or no notice. */
void status_notice_step(app_ctx *app);

/* The scroll position of the current drag target, and its setter (clamped
 * to 0 .. the target's range; an unknown target or a missing settings
 * window is ignored, get returns 0). */
float drag_scroll_get(app_ctx *app);
void drag_scroll_set(app_ctx *app, float value);
/* The settings window when it is the drag target's window (its overflow in
 * *range when range is not NULL), else NULL. */
Q_GUI_WINDOW *drag_scroll_window(app_ctx *app, float *range);
