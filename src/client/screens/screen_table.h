/* The screen table: the one list of the screens' modules (each defined in
 * its screen's own file, screen_kit.h), and what the shell does with it:
 * the per-frame dispatcher that shows the current screen's window and draws
 * it, the relayout after a resize, Back navigation, the questions a Back
 * asks, the drag-scroll targets and the status line. User-interface thread only; every
 * function accepts a NULL app and then does nothing (getters return 0). */
#pragma once

#include "app_ctx.h"
#include "connect_dialogs.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* Whether the screen's input goes to the toolkit: every screen with a
 * module except 15. */
int screen_uses_gui(int screen);

/* Draws the current screen: opens the current screen's window and closes
 * the others, resets the scroll state on a screen change, clamps the list
 * scroll and calls the screen's frame (status_text: the client's status of
 * this frame, NULL or "" when none). */
void app_frame_draw(app_ctx *app, const char *client_status);

/* The toolkit windows of the current screen whose widgets the keyboard's
 * Tab walks (its window and its pinned header's; -1 where none). */
void app_focus_windows(const app_ctx *app, int out[2]);

/* 1 when a toolkit widget of those windows has the toolkit's focus (0 for
 * NULL). */
int toolkit_focus_on_screen(app_ctx *app);

/* Re-places every built screen window after the display size or the scale
 * changed. */
void app_relayout(app_ctx *app);

/* Back on the current screen (the row's Back). */
void app_back(app_ctx *app);

/* Answers the open question: yes signs out, ends the program or calls the
 * screen's answer; no only closes it. Nothing when none is open. */
void back_ask_answer(app_ctx *app, int yes);
/* Enter or Space on the open question: presses its focused button (the
 * cancel when it opens, and when the question was not drawn yet). Nothing
 * when none is open or for NULL. */
void back_ask_press(app_ctx *app);
/* The open question's two buttons as drawn (the first: a Back's action, or
 * a screen's cancel; the second the other): 1, or 0 with nothing written
 * when no question is open or for NULL. */
int back_ask_buttons(const app_ctx *app, ui_rect out[2]);

/* The frame's step of the status line: takes the screen shown as the
 * line's own on the first frame after it was written, then empties the
 * line once that screen is left or a notice's time is up. Nothing for NULL
 * or an empty line. */
void status_notice_step(app_ctx *app);

/* The scroll position of the current drag target, and its setter (clamped
 * to 0 .. the target's range; an unknown target or a missing settings
 * window is ignored, get returns 0). */
float drag_scroll_get(app_ctx *app);
void drag_scroll_set(app_ctx *app, float value);
/* The settings window when it is the drag target's window (its overflow in
 * *range when range is not NULL), else NULL. */
Q_GUI_WINDOW *drag_scroll_window(app_ctx *app, float *range);
