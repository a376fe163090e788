/* Password recovery starts: a sign-in with a new password plus one proof
 * handed to the client engine: the account's recovery key (the account
 * keeps its keys), a reset code from the server's operator or a six-digit
 * code the server e-mailed (both give the account name back with new
 * keys). A fourth start asks the server to e-mail such a code. The
 * forgot-password screen checks the texts before it calls these. Also the
 * small routine that puts a changed password into the sign-in card.
 *
 * User-interface thread only; a NULL app or argument makes a call do
 * nothing. */
#pragma once

#include "app_ctx.h"

/* Each keeps a copy of the proof (cut to its input's size), puts the new
 * password into the card, forces the card into sign-in mode and starts the
 * sign-in: create 0 for the recovery key, 1 for the two codes. The sign-in
 * start wipes the proof once the client was started or failed to start. */
void recover_with_key(app_ctx *app, const char *key_text, const char *new_password);
void recover_with_reset_code(app_ctx *app, const char *code, const char *new_password);
void recover_with_email_code(app_ctx *app, const char *code, const char *new_password);

/* Asks the server to e-mail a reset code for the card's user name; refused
 * with "Type your USERNAME on the sign-in card for this." for an empty name
 * or an address. An over-long server address or a client that does not
 * start leaves the screen as it is and shows nothing. */
void recover_request_email(app_ctx *app);

/* Puts a changed password into the password line and the card's field and
 * saves the preferences (which keep it only while both remember flags are
 * set). An empty password does nothing. */
void login_set_password(app_ctx *app, const char *password);
