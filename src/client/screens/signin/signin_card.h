/* The sign-in card: the first screen, one toolkit window "login" centred in
 * the display, where the user types a server, a user name and a password
 * and signs in or creates an account. Two modes (sign in, create account)
 * differ in four texts and two extra rows (display name, confirmation).
 * Three check boxes decide what the sign-in preferences keep, a combo box
 * offers the servers used before, and a button leads to the forgot-password
 * screen or, when creating an account, suggests a password.
 *
 * Every function takes the application record (the callbacks get it as
 * their user data); a NULL record, or a missing toolkit context or window,
 * makes a call do nothing. User-interface thread only. */
#pragma once

#include "app_ctx.h"
#include "screen_kit.h"

/* Widths and heights of the card, in units of ui_scale. */
#define LOGIN_CARD_MAX_W 360.0f
#define LOGIN_FIELD_H 40.0f
#define LOGIN_BUTTON_H 42.0f
/* Characters a field of the card takes. */
#define LOGIN_FIELD_MAX 120
/* The mask shown for every byte of a password field. */
#define LOGIN_MASK_CHAR '*'

/* Every toolkit id of the card to -1 (after the context is destroyed). */
void login_card_reset(login_card *card);

/* The card's size and place for the current display, mode and recent
 * servers. Out pointers may be NULL. */
void login_card_metrics(const app_ctx *app, float *w, float *h, float *x, float *y);
/* Creates the window and every widget, places them, fills the fields from
 * the three sign-in lines, sets the mode texts and the focus. */
void login_build(app_ctx *app);
/* Places every widget for the current mode and size. */
void login_layout(app_ctx *app);
/* Moves and sizes the window only (widgets keep their places in it). */
void login_resize_window(app_ctx *app);
/* The subtitle, submit, mode and forgot/suggest texts of the current mode. */
void login_set_mode_texts(app_ctx *app);
/* Copies the server, user-name and password fields into the three lines. */
void login_read_fields(app_ctx *app);
/* Adds a caption label and a single-line field (masked: shown as '*');
 * the field's id, -1 when the toolkit refused it. label_id may be NULL. */
int login_add_field(app_ctx *app, const char *label, int masked, int *label_id);

/* The submit action (button and Enter): reads the fields and, after the
 * card's own checks, hands the sign-in over. */
void login_submit(app_ctx *app);

/* Toolkit callbacks; user_data is the app_ctx. */
void login_submit_cb(int id, void *user_data);
void login_toggle_mode_cb(int id, void *user_data);
void login_forgot_cb(int id, void *user_data);
void login_recent_server_cb(int id, int index, void *user_data);
void login_remember_me_cb(int id, int checked, void *user_data);
void login_remember_password_cb(int id, int checked, void *user_data);
void login_auto_signin_cb(int id, int checked, void *user_data);

/* Recolours the sign-in card's status label by status_kind and sets its
 * text; nothing while the toolkit or the label is missing. */
void status_refresh(app_ctx *app);

/* The screen's row of the shell's table. */
extern const screen_module signin_module;
