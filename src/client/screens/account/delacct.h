/* The delete-account screen (window "delacct"): the signed-in user deletes
 * the account on the server after typing the password again. The client
 * sends the request and hands back a one-byte result; on success the
 * shell's account-deleted routine signs out and removes the account from
 * this device, and on failure the status line says why and the screen
 * stays. The request's id is kept (delacct_request) and its answer comes
 * as an event to the module's take hook. While the request is outstanding
 * the screen cannot be left and the request cannot be repeated; the status
 * poll keeps taking the client's status meanwhile, so that a lost
 * connection does not trap the user there: a request that went out ends
 * with the connection, one still queued is taken back.
 *
 * The password is read from its masked field once, handed to the client
 * and the field overwritten and emptied at once; Cancel, Back and Escape
 * empty it as well.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing. */
#pragma once

#include "app_ctx.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* The screen's own record (delacct_of): the header ("< Back" and the
 * title), the toolkit ids (-1 until the window is built) and where the
 * status line starts, the marker that has the next frame empty and focus
 * the password field and empty the status, and the request id of the
 * delete outstanding (0: none). */
typedef struct delacct_state {
    ui_header header;
    int delacct_title, delacct_cancel_button, delacct_para, delacct_password_label;
    int delacct_password_field, delacct_delete_button, delacct_status_label;
    float status_top;
    int delacct_entered;
    uint64_t delacct_request;
} delacct_state;

/* The screen's record, made on first use; NULL only for a NULL app or when
 * out of memory. */
delacct_state *delacct_of(app_ctx *app);

/* The warning paragraph. */
extern const char delacct_warning[];

/* Forgets a request, asks the next frame to empty and focus the
 * password field and switches to the screen: the settings screen's link. */
void delacct_open(app_ctx *app);

/* Builds the window (when the toolkit exists and it is not built yet) and
 * places its widgets. */
void delacct_build(app_ctx *app);
void delacct_layout(app_ctx *app);
/* Draws the screen. */
void delacct_frame(app_ctx *app);

/* Enter and the delete button: with a toolkit, the field, a client and no
 * request outstanding, hands the typed password to the client (see the
 * file comment); an empty field or a refusal by the client only sets the
 * status line. */
void delacct_submit(app_ctx *app);
void delacct_confirm_cb(int id, void *user_data);

/* Cancel, "< Back" and Escape: while no request is outstanding, empties the
 * password field (when the window exists) and the status line and goes to
 * the settings screen; nothing otherwise. */
void delacct_cancel(app_ctx *app);
void delacct_cancel_cb(int id, void *user_data);

/* The module's take hook: 1 when ev answers the delete outstanding (ev
 * released), which is acted on: result 0 ends the account through
 * kestrune_app_account_deleted (the client with it); any other shows its
 * text and keeps the screen. Else 0 with ev untouched. */
int delacct_take(app_ctx *app, kc_event *ev);
/* A client that is gone ends the wait (nothing answers it), and so does a
 * connection that is down while the request has not gone out yet: it is
 * withdrawn from the client and the status line reads "Not connected.".
 * The frame's step. */
void delacct_poll(app_ctx *app);

/* The status text of a delete result other than 0 (4 to 255 read alike). */
const char *delacct_result_text(int result);

/* The screen's row of the shell's table. */
extern const screen_module delacct_module;
