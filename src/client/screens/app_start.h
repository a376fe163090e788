/* Start-up and shutdown of the window: Allegro and its add-ons, the
 * display, the fonts at the UI scale, the toolkit context, the frame timer
 * and the event queue; the data directory and the sign-in preferences; the
 * sign-in card; and the orderly release of all of it. User-interface thread
 * only. */
#pragma once

#include <stddef.h>

#include "app_ctx.h"
#include "app_options.h"
#include "app_paths.h"

/* Runs the program on the parsed command line: start-up, the main loop,
 * shutdown. The exit code: 0 after a normal run, 1 when start-up failed
 * ("kestrune: " and the start-up result's text logged at ERR) or a
 * screenshot could not be saved. opt NULL: 1. */
int app_main(const app_options *opt);

/* Results of app_start (data_dir's are in app_paths.h). */
enum {
    APP_START_OK = 0,
    APP_START_FAILED = -1, /* see app_start */
    APP_NO_DISPLAY = -3,   /* app_start: no display server answered */
};

/* Start-up up to the main loop (the frame timer is not started):
 * APP_START_OK, APP_NO_DISPLAY when no window could be opened (no display
 * server), or APP_START_FAILED when the --data path is too long, or the
 * system, keyboard, mouse, every font, the toolkit context, the
 * timer or the queue could not be had (also for a NULL app or opt); the
 * record then holds what was made, for app_shutdown. */
[[nodiscard]] int app_start(app_ctx *app, const app_options *opt);

/* Tests only: with keep set, app_shutdown leaves its display open and the
 * next app_start of the process takes it again, resized to the size it
 * asks for, instead of making one (which asks the display server about
 * every framebuffer configuration and builds a GL context: most of the
 * set-up of a window test). keep 0 (the default) closes a display kept. */
void app_keep_display(int keep);

/* Text of a result above. */
const char *app_start_text(int result);

/* Releases everything the record holds, in order, tolerating whatever is
 * still NULL, and wipes the password line. NULL: nothing. Safe to call
 * twice. */
void app_shutdown(app_ctx *app);

/* After a resize or a resume: recomputes ui_scale from display_h and, when
 * it changed, reloads every font and hands the new regular font to the
 * toolkit. */
void app_rescale_fonts(app_ctx *app);

/* A new toolkit context for the record: the regular font, rounded shapes,
 * check-box metrics for ui_scale, the display size, and the display for the
 * clipboard. NULL when it cannot be made. */
[[nodiscard]] Q_GUI_CTX *gui_context_new(app_ctx *app);

/* Destroys the toolkit context and builds it again with the sign-in card
 * (after a theme change); every other window is built again when next
 * drawn. The settings window's scroll offset is kept in
 * settings_scroll_keep. Nothing when app is NULL. */
void app_rebuild_gui(app_ctx *app);

/* Stores the open conversation through the client when the sign-in has
 * completed (the next sign-in reopens it). Nothing without a client. */
void app_store_session(app_ctx *app);
