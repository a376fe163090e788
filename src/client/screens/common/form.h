/* The form routines the account screens share: a toolkit window that covers
 * the display with a header (title and, on most forms, "Back") and a rule
 * under it, labels in two roles, a masked password field, a paragraph
 * wrapped over a fixed set of labels, and the emptying of a widget that
 * showed a secret. Widgets are created at (0, 0) 10 by 10 and placed by the
 * screen's layout routine.
 *
 * User-interface thread only; every function accepts a NULL app and then
 * does nothing (those that return an id return -1, set_wrapped_labels 0). */
#pragma once

#include <stddef.h>

#include "app_ctx.h"

/* The most bytes one wrapped line holds (cut on a character). */
#define FORM_LINE_MAX 255
/* The longest password a password field takes (bytes). */
#define FORM_PASSWORD_MAX 255

/* Label roles of form_add_label. */
enum {
    FORM_ROLE_TITLE = 0, /* style kind 4 */
    FORM_ROLE_BODY = 1,  /* style kind 5, muted */
};

/* Adds the full-display form window name for the screen whose row in the
 * screen table names that window (its id goes into screen_window): the
 * theme's window colour without border or corners, text in the text colour,
 * made the toolkit's default theme; no title bar, immovable, its content
 * scrolling up and down (a display too short for the form) but not
 * sideways. Returns the id; -1 without a toolkit, for a name no screen row
 * has, or when the toolkit refused it. */
int form_window_new(app_ctx *app, const char *name);

/* A left-aligned label with text (NULL: empty) in role FORM_ROLE_TITLE or
 * FORM_ROLE_BODY (any other role is taken as body). The id, or -1 without
 * a toolkit or when the toolkit refused it. */
int form_add_label(app_ctx *app, int window, const char *text, int role);

/* A single-line text area of at most FORM_PASSWORD_MAX bytes shown as "*",
 * in the text-field style. The id, or -1 (as form_add_label). */
int form_add_password(app_ctx *app, int window);

/* Fills the labels ids[0..count) in order with the lines of text wrapped at
 * width pixels of the regular font: a line grows by whole words (a word
 * with the spaces before it) while it stays within FORM_LINE_MAX bytes and
 * width; a first word wider than width still goes on the line alone, and
 * one longer than FORM_LINE_MAX bytes is cut on a character at most that
 * long, its rest continuing on the next line. Spaces after a break are
 * skipped; labels left over are emptied, and text beyond the last label is
 * dropped. Returns the lines used (0 for a NULL or empty text, which
 * empties every label). NULL ids or count <= 0: 0, nothing set. */
int set_wrapped_labels(app_ctx *app, const char *text, const int *ids, int count, float width);

/* Where the form header ends: layout_bottom of a title one line high and
 * a 40 s button at 16 s, plus nothing else (the rule goes there). */
float form_header_bottom(const app_ctx *app);

/* Places the title label at (16 s, 16 s), as wide as text in the regular
 * font plus 16 pixels and one line high. Nothing for a negative id. */
void form_place_title(app_ctx *app, int id, const char *text);

/* Draws the rule under the header of window, from 16 s over the content
 * width (display width - 32 s). */
void form_draw_header_rule(app_ctx *app, int window);

/* Empties a label or a text area that showed a secret: its buffer is first
 * overwritten with spaces over the length it held, so that no copy stays in
 * the toolkit's widget. Nothing for a missing widget or another kind. */
void form_wipe_widget(app_ctx *app, int id);
