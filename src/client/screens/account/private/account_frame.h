/* What the account screens' toolkit forms share on top of the screen frame
 * (ui/screen_frame.h): the frame's metrics for the current display, and the
 * one status line placed where the form's column left off.
 *
 * User-interface thread only; a NULL app does nothing (metrics of a 0 by 0
 * display at scale 1). */
#pragma once

#include "app_ctx.h"
#include "screen_frame.h"

/* The full-display form window name (form_window_new) whose content
 * scrolls up and down but never sideways: a text block's label holds its
 * lines joined, which the toolkit would otherwise measure as one wide
 * line. The id, or -1 as form_window_new. */
int account_form_window(app_ctx *app, const char *name);

/* The pinned header window of screen (app->header_window): immovable,
 * without title bar or scrolling, named name. The id, or -1 without a
 * toolkit or when refused. */
int account_header_window(app_ctx *app, int screen, const char *name);
/* A form screen's two windows: the scrolling form (account_form_window,
 * named name, which stays the screen's window) and its pinned header over
 * it (account_header_window, named name with "-header"), so that a click
 * where "< Back" stands never lands on the scrolled form. The form's id
 * with the header's in *header, or -1 (with *header -1) when either is
 * refused. header may not be NULL. */
int account_pinned_form(app_ctx *app, int screen, const char *name, int *header);
/* Places a screen with a pinned header for the display: the header window
 * across the top, header_h high, and the content window under it to the
 * bottom. Nothing for NULL or negative ids. */
void account_place_pinned(app_ctx *app, int header_window, int content_window, const ui_frame_metrics *m);

/* The frame's metrics for the display and fonts of app. */
ui_frame_metrics account_metrics(const app_ctx *app);

/* The status line (app's text and kind) in label at top across the column,
 * wrapped on as many lines as it needs. Nothing without a toolkit or for a
 * negative label. */
void account_place_status(app_ctx *app, int label, float top);
