/*
 * Runs a password-confirmed account deletion as a small state machine around one request id.
 * Submitting stores the id, and while it is set neither a second submit nor leaving the screen
 * does anything. The id goes back to zero when the matching event arrives in the take hook, when
 * the client is gone, when a still queued request is withdrawn, or when the screen is opened
 * again. Opening only sets a marker, as the window may not exist yet; the frame builds the window,
 * then clears and focuses the password field, then steps the wait and draws.
 */
#include "delacct.h"

#include <string.h>

#include "account_frame.h"
#include "connect_dialogs.h"
#include "form.h"
#include "screen_kit.h"
#include "theme.h"
#include "wire_results.h"

const char delacct_warning[] =
    "This permanently deletes your account on this server: your keys and devices, every message you sent, the files "
    "you uploaded, and your place in every conversation. This device forgets the account too. People you talked to "
    "keep the copies they already received. There is no undo.";

namespace {

constexpr char kTitle[] = "Delete my account";

app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_DELACCT]; }

bool built(const app_ctx *app) { return app->gui && window_of(app) >= 0; }

// Ids start at -1 because the checks here take zero and above as a real widget or window: with 0,
// delacct_submit would pass its test of the password field before the field was made.
void delacct_init(app_ctx *app) {
    delacct_state *st = delacct_of(app);
    st->header.window = st->header.back = st->header.title = -1;
    for (int &id : st->header.actions)
        id = -1;
    st->delacct_title = st->delacct_cancel_button = st->delacct_para = st->delacct_password_label = -1;
    st->delacct_password_field = st->delacct_delete_button = st->delacct_status_label = -1;
}

}  // namespace

delacct_state *delacct_of(app_ctx *app) {
    return static_cast<delacct_state *>(app_screen_state(app, SCREEN_DELACCT, sizeof(delacct_state)));
}

const char *delacct_result_text(int result) {
    switch (result) {
        case WIRE_DELETE_WRONG_PASSWORD:
            return "Wrong password. Nothing was deleted.";
        case WIRE_DELETE_LAST_ADMIN:
            return "You are this server's only admin: make someone else admin first.";
        case WIRE_DELETE_TOO_MANY_ATTEMPTS:
            return "Too many attempts. Wait a minute and try again.";
        default:
            return "The server could not delete the account. Try again later.";
    }
}

// The password field is not touched here, since the first opening comes before the window is
// built. The marker leaves that to delacct_frame, which clears it only once the window exists.
void delacct_open(app_ctx *app) {
    if (!app) return;
    delacct_of(app)->delacct_request = 0;
    delacct_of(app)->delacct_entered = 1;
    app->screen = SCREEN_DELACCT;
}

void delacct_build(app_ctx *app) {
    // A window that is already there ends the call, so delacct_frame can call this on each frame
    // without adding widgets twice.
    if (!app || !app->gui || window_of(app) >= 0) return;
    int header_win = -1;
    const int win = account_pinned_form(app, SCREEN_DELACCT, "delacct", &header_win);
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    delacct_state *st = delacct_of(app);
    (void)ui_header_build(&st->header, gui, header_win, delacct_cancel_cb, nullptr, 0, app);
    st->delacct_title = st->header.title;
    st->delacct_para = ui_frame_add_text(gui, win, delacct_warning, UI_STYLE_MUTED);
    st->delacct_password_label = ui_frame_add_text(gui, win, "Your password", UI_STYLE_MUTED);
    st->delacct_password_field = form_add_password(app, win);
    /* The confirmation and its way out side by side, the destructive one
     * first and in the danger colours. */
    st->delacct_delete_button =
        ui_frame_add_button(gui, win, "Delete my account forever", UI_BUTTON_DANGER, delacct_confirm_cb, app);
    st->delacct_cancel_button = ui_frame_add_button(gui, win, "Cancel", UI_BUTTON_SECONDARY, delacct_cancel_cb, app);
    st->delacct_status_label = ui_frame_add_text(gui, win, "", UI_STYLE_MUTED);
    // The widgets were added without positions, so they are placed before the first draw.
    delacct_layout(app);
}

void delacct_layout(app_ctx *app) {
    if (!app || !built(app)) return;
    Q_GUI_CTX *gui = app->gui;
    delacct_state *st = delacct_of(app);
    const ui_frame_metrics m = account_metrics(app);
    account_place_pinned(app, app->header_window[SCREEN_DELACCT], window_of(app), &m);
    (void)ui_header_place(&st->header, gui, &m, kTitle);
    // The column starts at the plain margin and not under the header, because the header has its
    // own pinned window and the form's coordinates begin in the other one.
    ui_column c;
    ui_column_begin(&c, &m, m.margin);
    (void)ui_column_place_text(&c, gui, st->delacct_para, delacct_warning);
    ui_column_place_field(&c, gui, st->delacct_password_label, st->delacct_password_field, 0);
    const int row[] = {st->delacct_delete_button, st->delacct_cancel_button};
    ui_column_place_buttons(&c, gui, row, 2, 0);
    // Kept for delacct_frame, which places the status line again on each frame without redoing the
    // whole layout: the status text can change between two layouts.
    st->status_top = c.y;
    account_place_status(app, st->delacct_status_label, st->status_top);
}

void delacct_poll(app_ctx *app) {
    if (!app) return;
    delacct_state *st = delacct_of(app);
    if (!app->client) {
        st->delacct_request = 0;
        return;
    }
    /* A deletion asked for while the connection is down waits in the queue
     * for the next one: the user would be held here until the server is
     * back. It is taken back before it goes out, so nothing was deleted;
     * one that went out is left to its answer (or to the end of its
     * connection), which a deletion the server took must not lose. */
    const bool down = app->last_status_code == KC_STATUS_CONNECTING || app->last_status_code == KC_STATUS_RECONNECTING;
    // The withdraw stands last in the condition because it has an effect: it is tried only for an
    // outstanding request on a connection that is down. Any result but 0 keeps the id, so
    // delacct_take can still match the answer.
    if (st->delacct_request && down && kestrune_client_withdraw(app->client, st->delacct_request) == 0) {
        st->delacct_request = 0;
        status_not_connected(app, 0);
    }
}

int delacct_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev) return 0;
    delacct_state *st = delacct_of(app);
    // Both the kind and the request id must match, so an answer to a request this screen has given
    // up falls through with the event untouched for other takers.
    if (!st || !st->delacct_request || ev->kind != KC_EVENT_ACCOUNT_DELETE || ev->request != st->delacct_request)
        return 0;
    // Cleared before the result is acted on: after a wrong password the same screen must accept
    // another submit or a Cancel at once.
    st->delacct_request = 0;
    // Copied out first, because the event is released before the result is used.
    const int32_t result = ev->result;
    kc_event_release(ev);
    if (result == 0)
        kestrune_app_account_deleted(app);
    else
        status_set(app, STATUS_ERROR, delacct_result_text(result));
    return 1;
}

void delacct_frame(app_ctx *app) {
    if (!app) return;
    delacct_build(app);
    // The built test keeps the marker set when the window could not be made, so the wipe and the
    // focus happen on the first frame that has a field.
    if (delacct_of(app)->delacct_entered && built(app)) {
        form_wipe_widget(app, delacct_of(app)->delacct_password_field);
        q_gui_set_focus(app->gui, delacct_of(app)->delacct_password_field);
        status_set(app, STATUS_INFO, "");
        delacct_of(app)->delacct_entered = 0;
    }
    delacct_poll(app);
    if (app->screen != SCREEN_DELACCT || !built(app)) return;
    const delacct_state *st = delacct_of(app);
    account_place_status(app, st->delacct_status_label, st->status_top);
    q_gui_draw(app->gui);
    const ui_frame_metrics m = account_metrics(app);
    ui_header_draw_rule(app->gui, app->header_window[SCREEN_DELACCT], &m);
}

void delacct_submit(app_ctx *app) {
    if (!app || !built(app) || delacct_of(app)->delacct_password_field < 0 || !app->client ||
        delacct_of(app)->delacct_request)
        return;
    const char *password = q_gui_textarea_get_text(app->gui, delacct_of(app)->delacct_password_field);
    // An empty password is stopped here and sends nothing, so no request id is set and Cancel
    // keeps working.
    if (!password || !password[0]) {
        status_set(app, STATUS_ERROR, "Enter your password to confirm.");
        return;
    }
    /* The client keeps its own copy: the field's is overwritten at once. */
    if (kestrune_client_delete_account(app->client, password) != 0) {
        status_not_connected(app, 0);
        return;
    }
    // Read straight after the post, before another request can become the client's last one. This
    // id is what delacct_take compares with, and being nonzero it also locks Cancel and a second
    // submit.
    delacct_of(app)->delacct_request = kestrune_client_last_request(app->client);
    form_wipe_widget(app, delacct_of(app)->delacct_password_field);
    status_set(app, STATUS_INFO, "Deleting your account…");
}

void delacct_confirm_cb(int id, void *user_data) {
    (void)id;
    delacct_submit(app_of(user_data));
}

void delacct_cancel(app_ctx *app) {
    // Leaving is refused while the server may still be deleting the account, so the answer finds
    // this screen and its status line in place.
    if (!app || delacct_of(app)->delacct_request) return;
    if (built(app)) form_wipe_widget(app, delacct_of(app)->delacct_password_field);
    /* The status line spoke of this screen's request: left as it is, the
     * home screen showed it later ("Not connected." once connected again). */
    status_set(app, STATUS_INFO, "");
    app->screen = SCREEN_SETTINGS;
}

void delacct_cancel_cb(int id, void *user_data) {
    (void)id;
    delacct_cancel(app_of(user_data));
}

// The poll hook is empty because delacct_frame calls delacct_poll itself. Enter shares
// delacct_submit with the delete button, and Back shares delacct_cancel with the Cancel button, so
// the keyboard and the buttons obey the same locks.
const screen_module delacct_module = {
    .screen = SCREEN_DELACCT,
    .goto_name = "delacct",
    .window_name = "delacct",
    .window_owner = SCREEN_DELACCT,
    .is_form = 1,
    .open = delacct_open,
    .frame = delacct_frame,
    .layout = delacct_layout,
    .enter = delacct_submit,
    .back = delacct_cancel,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = delacct_take,
    .init = delacct_init,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
