/*
 * Runs three password forms: changing the password while signed in, giving the previous one after
 * a change on another device, and recovering an account with a key or a code. Each form builds its
 * window on its first frame; later frames apply a requested reset, place the status line again and
 * draw. Buttons and Enter lead to one submit function per form, which checks the typed text, hands
 * it on and then overwrites the fields. The change form alone waits here for an answer event,
 * matched by request id. password_tick clears leftovers once the client is gone, and
 * password_shutdown does so at the end.
 */
#include "password.h"

#include <stdio.h>
#include <string.h>

#include "account_frame.h"
#include "connect_dialogs.h"
#include "form.h"
#include "kestrune_client_api.h"
#include "q_gui_text.h"
#include "recover_start.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "signin_start.h"
#include "text_rules.h"
#include "theme.h"

namespace {

constexpr char kChpassTitle[] = "Change password";
// The build function gives this text to the label and the layout function passes it again when it
// places that label. Both must name the same constant, or the room reserved would not fit the text
// shown. The other two forms follow the same rule.
constexpr char kChpassParagraph[] =
    "Your contacts will not notice anything: your identity stays the same. Your other devices will ask for the new "
    "password, then once for the old one. If you think the old password leaked: changing it cannot reach a copy of "
    "your old account record that someone already took.";
constexpr char kKeystaleTitle[] = "Password changed";
constexpr char kKeystaleParagraph[] =
    "Your password was changed on another device, and this device still keeps its keys under your PREVIOUS "
    "password. Enter it once to keep this device as it is. If you do not remember it, link this device again: it "
    "keeps its history, and replaces itself in your account.";
constexpr char kRecoverTitle[] = "Forgot password";
constexpr char kRecoverParagraph[] =
    "Enter your recovery key and a new password: you keep your account, contacts and groups, and your history comes "
    "back from your backup. Lost the key too? Type a reset code from the server's operator, or have one emailed (it "
    "works 24 hours later): you get your account name back with new keys, and your groups re-admit you.";

/* The code field of the forgot-password form takes this many bytes. */
constexpr size_t kRecoverCodeMax = 127;
/* The longest user name the form's field takes (bytes), as the card's. */
constexpr size_t kRecoverUserMax = 120;
/* The account line, at most this many bytes. */
constexpr size_t kAccountLineSize = 200;

app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

int chpass_win(const app_ctx *app) { return app->screen_window[SCREEN_CHPASS]; }
int keystale_win(const app_ctx *app) { return app->screen_window[SCREEN_KEYSTALE]; }
int recover_win(const app_ctx *app) { return app->screen_window[SCREEN_RECOVER]; }
// A window id below zero means the form was never built, and zero counts as built. The toolkit is
// tested too, so a caller that passes this check may use app->gui and the widget ids without
// testing them again.
bool chpass_built(const app_ctx *app) { return app->gui && chpass_win(app) >= 0; }
bool keystale_built(const app_ctx *app) { return app->gui && keystale_win(app) >= 0; }
bool recover_built(const app_ctx *app) { return app->gui && recover_win(app) >= 0; }

// The app is passed as the callback's user data, which is how every button callback in these forms
// gets it back through app_of.
int add_button(app_ctx *app, int win, const char *text, Q_GUI_BUTTON_CB cb, bool primary) {
    return ui_frame_add_button(app->gui, win, text, primary ? UI_BUTTON_PRIMARY : UI_BUTTON_SECONDARY, cb, app);
}

int add_label(app_ctx *app, int win, const char *text) {
    return ui_frame_add_text(app->gui, win, text, UI_STYLE_MUTED);
}

/* The secure block of a running change's new password, made at first use;
 * NULL when the allocator refused it. */
char *new_password_block(app_ctx *app) {
    // One block serves every change: it is allocated once, wiped between uses and freed only by
    // chpass_release. A refused allocation leaves the pointer null, so the next submit tries
    // again.
    if (!chpass_of(app)->chpass_new_password)
        chpass_of(app)->chpass_new_password = static_cast<char *>(secure_alloc(CHPASS_PASSWORD_SIZE));
    return chpass_of(app)->chpass_new_password;
}

// The full block is overwritten, not just the length of the present text, so the tail of a longer
// earlier password cannot stay behind a shorter one. Without a block there is nothing to do.
void wipe_new_password(app_ctx *app) {
    if (chpass_of(app)->chpass_new_password) secure_wipe(chpass_of(app)->chpass_new_password, CHPASS_PASSWORD_SIZE);
}

// Gives up on a change without an answer. With the request id at 0, chpass_take turns away any
// event that still arrives, and chpass_submit accepts a new change again.
void end_change(app_ctx *app) {
    chpass_of(app)->chpass_request = 0;
    wipe_new_password(app);
}

// The text belongs to the field it is read from, so callers finish with it before they wipe that
// field.
const char *field_text(app_ctx *app, int id) { return q_gui_textarea_get_text(app->gui, id); }

/* The fields overwritten and emptied, then the toolkit's copies of short
 * texts. */
void wipe_fields(app_ctx *app, const int *ids, int count) {
    for (int i = 0; i < count; i++)
        form_wipe_widget(app, ids[i]);
    // The cache is wiped once, after the last field, so that it also covers what the toolkit kept
    // of the fields just handled.
    q_gui_text_cache_wipe();
}

/* The toolkit has drawn the form: the rule under its header. */
void draw_rule(app_ctx *app, int window) {
    const ui_frame_metrics m = account_metrics(app);
    ui_header_draw_rule(app->gui, window, &m);
}

/* ---- builds ---- */

void chpass_build(app_ctx *app) {
    int header_win = -1;
    const int win = account_pinned_form(app, SCREEN_CHPASS, "chpass", &header_win);
    // On failure the widget ids stay as they were, and chpass_frame tries the build again on a
    // later frame for as long as the screen has no window id.
    if (win < 0) return;
    chpass_state *st = chpass_of(app);
    (void)ui_header_build(&st->chpass_header, app->gui, header_win, chpass_back_cb, nullptr, 0, app);
    st->chpass_title = st->chpass_header.title;
    st->chpass_back = st->chpass_header.back;
    st->chpass_para = add_label(app, win, kChpassParagraph);
    // The order is fixed: chpass_submit reads field 0 as the current password, 1 as the new one
    // and 2 as its repetition, and the reset puts the focus on field 0.
    const char *labels[3] = {"Current password", "New password", "New password, again"};
    for (int i = 0; i < 3; i++) {
        st->chpass_labels[i] = add_label(app, win, labels[i]);
        st->chpass_fields[i] = form_add_password(app, win);
    }
    st->chpass_submit_button = add_button(app, win, "Change password", chpass_submit_cb, true);
    st->chpass_status_label = add_label(app, win, "");
    // The widgets need a first placement here, which also sets chpass_status_top; chpass_frame
    // relies on that value in the same frame to place the status line.
    chpass_layout(app);
}

void keystale_build(app_ctx *app) {
    int header_win = -1;
    const int win = account_pinned_form(app, SCREEN_KEYSTALE, "keystale", &header_win);
    if (win < 0) return;
    keystale_state *st = keystale_of(app);
    (void)ui_header_build(&st->keystale_header, app->gui, header_win, keystale_cancel_cb, nullptr, 0, app);
    st->keystale_title = st->keystale_header.title;
    st->keystale_back = st->keystale_header.back;
    st->keystale_para = add_label(app, win, kKeystaleParagraph);
    st->keystale_label = add_label(app, win, "Previous password");
    st->keystale_field = form_add_password(app, win);
    st->keystale_keep_button = add_button(app, win, "Keep this device", keystale_keep_cb, true);
    st->keystale_relink_button = add_button(app, win, "Link this device again", keystale_relink_cb, false);
    st->keystale_cancel_button = add_button(app, win, "Cancel", keystale_cancel_cb, false);
    st->keystale_status_label = add_label(app, win, "");
    keystale_layout(app);
}

void recover_build(app_ctx *app) {
    int header_win = -1;
    const int win = account_pinned_form(app, SCREEN_RECOVER, "recover", &header_win);
    if (win < 0) return;
    recover_state *st = recover_of(app);
    (void)ui_header_build(&st->recover_header, app->gui, header_win, recover_back_cb, nullptr, 0, app);
    st->recover_title = st->recover_header.title;
    st->recover_back = st->recover_header.back;
    st->recover_para = add_label(app, win, kRecoverParagraph);
    // Created empty: recover_frame writes the server line into it at each reset and then lays the
    // form out again.
    st->recover_account_label = ui_frame_add_text(app->gui, win, "", UI_STYLE_TITLE);
    st->recover_user_label = add_label(app, win, "Username");
    st->recover_user_field = q_gui_add_textarea(app->gui, win, 0, 0, 10, 10, 0, kRecoverUserMax, nullptr, app);
    screen_widget_style(app, st->recover_user_field, UI_STYLE_INPUT);
    // Index 0 is the key or code, and 1 and 2 are the new passwords. Code that must spare the key
    // relies on this by wiping from recover_fields + 1 with a count of 2.
    st->recover_labels[0] = add_label(app, win, "Recovery key, reset code, or emailed code");
    st->recover_fields[0] = q_gui_add_textarea(app->gui, win, 0, 0, 10, 10, 0, kRecoverCodeMax, nullptr, app);
    screen_widget_style(app, st->recover_fields[0], UI_STYLE_INPUT);
    st->recover_labels[1] = add_label(app, win, "New password");
    st->recover_fields[1] = form_add_password(app, win);
    st->recover_labels[2] = add_label(app, win, "New password, again");
    st->recover_fields[2] = form_add_password(app, win);
    st->recover_reset_button = add_button(app, win, "Reset my password", recover_reset_cb, true);
    st->recover_email_button = add_button(app, win, "Email me a reset code", recover_email_cb, false);
    st->recover_status_label = add_label(app, win, "");
    recover_layout(app);
}

/* Both new passwords typed and equal. */
bool passwords_agree(const char *a, const char *b) { return a[0] && !strcmp(a, b); }

// Ids are set to -1 because 0 passes for a real id in the checks of this module, so a zeroed
// header would look as if it had been built.
void header_none(ui_header *h) {
    h->window = h->back = h->title = -1;
    for (int &id : h->actions)
        id = -1;
}

// Sets only the toolkit ids; the request, the password block and the reset flag are left alone.
void chpass_init(app_ctx *app) {
    chpass_state *st = chpass_of(app);
    header_none(&st->chpass_header);
    st->chpass_title = st->chpass_back = st->chpass_para = st->chpass_submit_button = st->chpass_status_label = -1;
    for (int i = 0; i < 3; i++)
        st->chpass_labels[i] = st->chpass_fields[i] = -1;
}

void keystale_init(app_ctx *app) {
    keystale_state *st = keystale_of(app);
    header_none(&st->keystale_header);
    st->keystale_title = st->keystale_back = st->keystale_para = st->keystale_label = st->keystale_field = -1;
    st->keystale_keep_button = st->keystale_relink_button = st->keystale_cancel_button = -1;
    st->keystale_status_label = -1;
}

void recover_init(app_ctx *app) {
    recover_state *st = recover_of(app);
    header_none(&st->recover_header);
    st->recover_title = st->recover_back = st->recover_para = st->recover_account_label = -1;
    st->recover_user_label = st->recover_user_field = -1;
    st->recover_reset_button = st->recover_email_button = st->recover_status_label = -1;
    for (int i = 0; i < 3; i++)
        st->recover_labels[i] = st->recover_fields[i] = -1;
}

}  // namespace

// The record belongs to the app and is found by screen number, so callers fetch it anew and never
// free it. The record of this screen also holds password_fields_live, which the form for the
// previous password uses as well.
chpass_state *chpass_of(app_ctx *app) {
    return static_cast<chpass_state *>(app_screen_state(app, SCREEN_CHPASS, sizeof(chpass_state)));
}

keystale_state *keystale_of(app_ctx *app) {
    return static_cast<keystale_state *>(app_screen_state(app, SCREEN_KEYSTALE, sizeof(keystale_state)));
}

recover_state *recover_of(app_ctx *app) {
    return static_cast<recover_state *>(app_screen_state(app, SCREEN_RECOVER, sizeof(recover_state)));
}

/* ---- change password ---- */

void chpass_layout(app_ctx *app) {
    // Does nothing before the window exists; the build function calls the layout itself once the
    // widgets are there.
    if (!app || !chpass_built(app)) return;
    Q_GUI_CTX *gui = app->gui;
    chpass_state *st = chpass_of(app);
    const ui_frame_metrics m = account_metrics(app);
    account_place_pinned(app, app->header_window[SCREEN_CHPASS], chpass_win(app), &m);
    (void)ui_header_place(&st->chpass_header, gui, &m, kChpassTitle);
    ui_column c;
    ui_column_begin(&c, &m, m.margin);
    (void)ui_column_place_text(&c, gui, st->chpass_para, kChpassParagraph);
    for (int i = 0; i < 3; i++)
        ui_column_place_field(&c, gui, st->chpass_labels[i], st->chpass_fields[i], 0);
    ui_column_place_buttons(&c, gui, &st->chpass_submit_button, 1, 0);
    // Kept so that each frame can place the status line again, as its text changes, without laying
    // out the whole form.
    st->chpass_status_top = c.y;
    account_place_status(app, st->chpass_status_label, c.y);
}

int chpass_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev) return 0;
    chpass_state *st = chpass_of(app);
    // An event is taken only when a change is awaited and both its kind and its request id match.
    // Returning 0 leaves the event unreleased for the caller; after a return of 1 it has been
    // released here and must not be touched.
    if (!st || !st->chpass_request || ev->kind != KC_EVENT_PASSWORD_CHANGE || ev->request != st->chpass_request)
        return 0;
    // Cleared before the result is looked at, so every outcome, unknown codes included, lets the
    // user submit again.
    st->chpass_request = 0;
    // The result is copied out first because the event may not be read after its release.
    const int32_t result = ev->result;
    kc_event_release(ev);
    switch (result) {
        case CHPASS_RESULT_CHANGED:
            status_set(app, STATUS_SUCCESS, "Password changed.");
            // The sign-in card gets the new password only when the server has accepted it. This
            // has to come before wipe_new_password at the end, which destroys the only copy kept
            // here.
            if (chpass_of(app)->chpass_new_password) login_set_password(app, chpass_of(app)->chpass_new_password);
            break;
        case CHPASS_RESULT_WRONG_PASSWORD:
            status_set(app, STATUS_ERROR, "The current password is wrong. Nothing changed.");
            break;
        case CHPASS_RESULT_TOO_MANY:
            status_set(app, STATUS_ERROR, "Too many attempts. Wait a minute and try again.");
            break;
        case CHPASS_RESULT_NOT_SAVED:
            status_set(app, STATUS_WARNING,
                       "Password changed, but this device could not save it: next start, it asks for the old one "
                       "once.");
            // The password did change on the server, so the card needs the new one here too,
            // although the device could not save it.
            if (chpass_of(app)->chpass_new_password) login_set_password(app, chpass_of(app)->chpass_new_password);
            break;
        default:
            status_set(app, STATUS_ERROR, "The server could not change it. Nothing changed.");
            break;
    }
    // Runs for failures as well: a password that was refused has no further use.
    wipe_new_password(app);
    return 1;
}

void chpass_frame(app_ctx *app) {
    if (!app) return;
    if (app->gui && chpass_win(app) < 0) chpass_build(app);
    if (!chpass_built(app)) return;
    /* Every way in starts a fresh form, unless a change still waits for
     * its answer. */
    const bool entered = app->frame_count + 1 != chpass_of(app)->chpass_last_frame;
    // Tells a fresh entry from a continued display. Drawn at frame 7, this stores 9; at frame 8
    // the test compares 8 + 1 with 9 and sees no entry. If the next draw is at frame 12, 13
    // differs from 9 and the form counts as entered. This catches ways in that set app->screen
    // without calling chpass_open.
    chpass_of(app)->chpass_last_frame = app->frame_count + 2; /* 0 (never drawn) matches no frame */
    // While a change is awaited, returning to the form keeps its status text and the kept
    // password, both of which the answer still needs.
    if (entered && !chpass_of(app)->chpass_request) chpass_of(app)->chpass_reset = 1;
    if (chpass_of(app)->chpass_reset) {
        // The kept password must outlive a reset that meets a running change, since chpass_take
        // still has to pass it to the sign-in card.
        if (!chpass_of(app)->chpass_request) wipe_new_password(app);
        wipe_fields(app, chpass_of(app)->chpass_fields, 3);
        q_gui_set_focus(app->gui, chpass_of(app)->chpass_fields[0]);
        app->status_text[0] = 0;
        chpass_of(app)->chpass_reset = 0;
    }
    // Notes that the fields may hold passwords typed under a live client. password_tick uses the
    // mark to wipe them once when that client goes, not on every tick without one.
    if (app->client) chpass_of(app)->password_fields_live = 1;
    account_place_status(app, chpass_of(app)->chpass_status_label, chpass_of(app)->chpass_status_top);
    q_gui_draw(app->gui);
    draw_rule(app, app->header_window[SCREEN_CHPASS]);
}

void chpass_submit(app_ctx *app) {
    // A second Enter or click during a running change is ignored; otherwise a new request id would
    // replace the one whose answer is awaited.
    if (!app || !chpass_built(app) || chpass_of(app)->chpass_request) return;
    const char *current = field_text(app, chpass_of(app)->chpass_fields[0]);
    const char *fresh = field_text(app, chpass_of(app)->chpass_fields[1]);
    const char *again = field_text(app, chpass_of(app)->chpass_fields[2]);
    // The third field is not tested here: when it is empty it cannot equal a new password that has
    // text, so the comparison below turns it away.
    if (!current[0] || !fresh[0]) {
        status_set(app, STATUS_ERROR, "Fill in all three fields.");
        return;
    }
    if (strcmp(fresh, again) != 0) {
        status_set(app, STATUS_ERROR, "The two new passwords differ.");
        return;
    }
    if (!strcmp(fresh, current)) {
        status_set(app, STATUS_ERROR, "That is the password you have.");
        return;
    }
    if (password_too_short(fresh)) {
        status_set(app, STATUS_ERROR, PASSWORD_TOO_SHORT_TEXT);
        return;
    }
    const size_t len = strlen(fresh);
    // The block must hold the terminating NUL too, so the longest password accepted is
    // CHPASS_PASSWORD_SIZE - 1 bytes.
    if (len >= CHPASS_PASSWORD_SIZE) {
        status_set(app, STATUS_ERROR, "That password is too long.");
        return;
    }
    // Obtained before the request is posted, because after posting it would be too late to back
    // out for want of memory.
    char *keep = new_password_block(app);
    /* Without the block the new password could not reach the sign-in card
     * afterwards: the change is not posted. Nor while the connection is
     * down: the engine would keep it and change the password whenever the
     * connection came back, long after the user stopped waiting for it. */
    if (!app->client || !keep || !client_signed_in_now(app->client) ||
        kestrune_client_change_password(app->client, current, fresh) != 0) {
        // Reached for a missing client, a refused block, a client not signed in or a request the
        // engine turned down. The engine is asked last, so in the first three cases it never sees
        // the passwords. The fields keep what was typed and no request id is stored, so the user
        // can simply try again.
        status_not_connected(app, 0);
        return;
    }
    // Read directly after the accepted call, before another request can become the last one;
    // chpass_take matches the answer by this id.
    chpass_of(app)->chpass_request = kestrune_client_last_request(app->client);
    // Copied before the wipe below, which overwrites the field that the text was read from. The
    // extra byte is the NUL, for which the length check left room.
    memcpy(keep, fresh, len + 1);
    wipe_fields(app, chpass_of(app)->chpass_fields, 3);
    status_set(app, STATUS_INFO, "Changing your password…");
}

void chpass_submit_cb(int id, void *user_data) {
    (void)id;
    chpass_submit(app_of(user_data));
}

void chpass_back(app_ctx *app) {
    if (!app) return;
    /* While connected the answer is on its way: leaving would hide it. A
     * dropped connection must not trap the user; the engine settles the
     * change at its next sign-in and the status step still takes the
     * result. */
    const bool connected =
        app->last_status_code != KC_STATUS_CONNECTING && app->last_status_code != KC_STATUS_RECONNECTING;
    // All three conditions are needed to hold the user here. With the status at reconnecting, for
    // instance, Back works even though the request id is still set, and chpass_frame then leaves
    // the form unreset on return.
    if (chpass_of(app)->chpass_request && app->client && connected) return;
    app->screen = SCREEN_SETTINGS;
}

void chpass_back_cb(int id, void *user_data) {
    (void)id;
    chpass_back(app_of(user_data));
}

/* ---- password changed on another device ---- */

void keystale_layout(app_ctx *app) {
    if (!app || !keystale_built(app)) return;
    Q_GUI_CTX *gui = app->gui;
    keystale_state *st = keystale_of(app);
    const ui_frame_metrics m = account_metrics(app);
    account_place_pinned(app, app->header_window[SCREEN_KEYSTALE], keystale_win(app), &m);
    (void)ui_header_place(&st->keystale_header, gui, &m, kKeystaleTitle);
    ui_column c;
    ui_column_begin(&c, &m, m.margin);
    (void)ui_column_place_text(&c, gui, st->keystale_para, kKeystaleParagraph);
    ui_column_place_field(&c, gui, st->keystale_label, st->keystale_field, 0);
    // The array gives the order of the buttons in the row: keep, link again, cancel.
    const int row[] = {st->keystale_keep_button, st->keystale_relink_button, st->keystale_cancel_button};
    ui_column_place_buttons(&c, gui, row, 3, 0);
    st->keystale_status_top = c.y;
    account_place_status(app, st->keystale_status_label, c.y);
}

void keystale_frame(app_ctx *app) {
    if (!app) return;
    if (app->gui && keystale_win(app) < 0) keystale_build(app);
    if (!keystale_built(app)) return;
    // The reset is only requested by keystale_open and carried out here, because on the first
    // visit the field does not exist until the build above has run.
    if (keystale_of(app)->keystale_reset) {
        wipe_fields(app, &keystale_of(app)->keystale_field, 1);
        q_gui_set_focus(app->gui, keystale_of(app)->keystale_field);
        app->status_text[0] = 0;
        keystale_of(app)->keystale_reset = 0;
    }
    // The mark is shared with the change form, so password_tick wipes the fields of both when the
    // client goes.
    if (app->client) chpass_of(app)->password_fields_live = 1;
    account_place_status(app, keystale_of(app)->keystale_status_label, keystale_of(app)->keystale_status_top);
    q_gui_draw(app->gui);
    draw_rule(app, app->header_window[SCREEN_KEYSTALE]);
}

void keystale_submit(app_ctx *app) {
    if (!app || !keystale_built(app) || !app->client) return;
    const char *previous = field_text(app, keystale_of(app)->keystale_field);
    if (!previous[0]) {
        status_set(app, STATUS_ERROR, "Enter your previous password.");
        return;
    }
    // A refused call returns before the wipe, so the typed password and the status line stay as
    // they are.
    if (kestrune_client_previous_password(app->client, previous) != 0) return;
    wipe_fields(app, &keystale_of(app)->keystale_field, 1);
    status_set(app, STATUS_INFO, "Checking…");
}

void keystale_open(app_ctx *app) {
    if (!app) return;
    // Only sets a flag, so it can be called before the window is built.
    keystale_of(app)->keystale_reset = 1;
    app->screen = SCREEN_KEYSTALE;
}

void keystale_keep_cb(int id, void *user_data) {
    (void)id;
    keystale_submit(app_of(user_data));
}

void keystale_relink_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    // The status line changes only when the engine accepted the request; otherwise the click has
    // no visible effect.
    if (!app || !app->client || kestrune_client_relink_device(app->client) != 0) return;
    status_set(app, STATUS_INFO, "Linking this device again…");
}

void keystale_cancel_cb(int id, void *user_data) {
    (void)id;
    app_sign_out(app_of(user_data));
}

/* ---- forgot password ---- */

void recover_layout(app_ctx *app) {
    if (!app || !recover_built(app)) return;
    Q_GUI_CTX *gui = app->gui;
    recover_state *st = recover_of(app);
    const ui_frame_metrics m = account_metrics(app);
    account_place_pinned(app, app->header_window[SCREEN_RECOVER], recover_win(app), &m);
    (void)ui_header_place(&st->recover_header, gui, &m, kRecoverTitle);
    ui_column c;
    ui_column_begin(&c, &m, m.margin);
    (void)ui_column_place_text(&c, gui, st->recover_para, kRecoverParagraph);
    // The text is read back from the label, since the record keeps no copy of it. The label must
    // therefore be set before this function runs, and a missing text is placed as an empty one.
    const char *account = q_gui_label_get_text(gui, st->recover_account_label);
    (void)ui_column_place_text(&c, gui, st->recover_account_label, account ? account : "");
    ui_column_place_field(&c, gui, st->recover_user_label, st->recover_user_field, 0);
    for (int i = 0; i < 3; i++)
        ui_column_place_field(&c, gui, st->recover_labels[i], st->recover_fields[i], 0);
    const int row[] = {st->recover_reset_button, st->recover_email_button};
    ui_column_place_buttons(&c, gui, row, 2, 0);
    st->recover_status_top = c.y;
    account_place_status(app, st->recover_status_label, c.y);
}

void recover_frame(app_ctx *app) {
    if (!app) return;
    if (app->gui && recover_win(app) < 0) recover_build(app);
    if (!recover_built(app)) return;
    if (recover_of(app)->recover_reset) {
        const char *user = text_line_str(&app->login_user), *server = text_line_str(&app->login_server);
        // Twice the size of the final line, so that the shortening to kAccountLineSize is left to
        // screen_copy_cut and snprintf cuts only much longer text.
        char line[kAccountLineSize * 2];
        snprintf(line, sizeof line, "Server: %s", server[0] ? server : "(none)");
        char account[kAccountLineSize];
        screen_copy_cut(account, sizeof account, line);
        q_gui_label_set_text(app->gui, recover_of(app)->recover_account_label, account);
        /* The user name is asked here, from the card's when it has one. */
        q_gui_textarea_set_text(app->gui, recover_of(app)->recover_user_field, user);
        /* The key typed before a Back to the card is still there; the new
         * passwords are typed again. */
        wipe_fields(app, recover_of(app)->recover_fields + 1, 2);
        // The focus goes to the first thing still to be typed: the key or code when the card
        // supplied a user name, else the user name.
        q_gui_set_focus(app->gui, user[0] ? recover_of(app)->recover_fields[0] : recover_of(app)->recover_user_field);
        // Removes a message left by the screen shown before, as this status text is shared by the
        // whole app.
        app->status_text[0] = 0;
        recover_of(app)->recover_reset = 0;
        /* The account line may now take another number of lines. */
        recover_layout(app);
    }
    account_place_status(app, recover_of(app)->recover_status_label, recover_of(app)->recover_status_top);
    q_gui_draw(app->gui);
    draw_rule(app, app->header_window[SCREEN_RECOVER]);
}

/* The form's user name becomes the card's (the recovery signs in under
 * it); false, with the reason in the status line, when it is empty. */
static bool recover_take_user(app_ctx *app) {
    const char *user = field_text(app, recover_of(app)->recover_user_field);
    if (!user || !user[0]) {
        status_set(app, STATUS_ERROR, "Enter your username.");
        return false;
    }
    // The name reaches the card at once, before the key and the passwords are checked, so it stays
    // there even if one of those checks then stops the recovery.
    login_set_user(app, user);
    return true;
}

void recover_submit(app_ctx *app) {
    if (!app || !recover_built(app)) return;
    // The server cannot be typed on this form, so the message sends the user back to the card. It
    // is tested before the user name, and nothing has been changed when it fails.
    if (!text_line_str(&app->login_server)[0]) {
        status_set(app, STATUS_ERROR, "Fill in the server on the sign-in card.");
        return;
    }
    if (!recover_take_user(app)) return;
    const char *code = field_text(app, recover_of(app)->recover_fields[0]);
    const char *first = field_text(app, recover_of(app)->recover_fields[1]);
    const char *second = field_text(app, recover_of(app)->recover_fields[2]);
    // The single field takes three kinds of proof, and the engine tells from the text which one it
    // is. That answer picks both the checks and the recovery call below.
    const int proof = kestrune_client_proof_kind(code);
    bool started = false;
    if (proof == KC_PROOF_EMAIL_CODE || proof == KC_PROOF_RESET_CODE) {
        const bool emailed = proof == KC_PROOF_EMAIL_CODE;
        // An empty password fails this test even when both fields are empty, so one message covers
        // missing and differing passwords. The branch for a recovery key tells the two cases
        // apart.
        if (!passwords_agree(first, second)) {
            status_set(app, STATUS_ERROR, "Choose a new password, the same twice.");
            return;
        }
        if (password_too_short(first)) {
            status_set(app, STATUS_ERROR, PASSWORD_TOO_SHORT_TEXT);
            return;
        }
        if (emailed)
            recover_with_email_code(app, code, first);
        else
            recover_with_reset_code(app, code, first);
        started = true;
    } else if (proof == KC_PROOF_KEY_TYPO) {
        // Kept apart from the general refusal below, so that someone holding the right key knows
        // to look for a slip instead of another key.
        status_set(app, STATUS_ERROR, "That key has a typo.");
        return;
    } else if (proof != KC_PROOF_RECOVERY_KEY) {
        status_set(app, STATUS_ERROR, "That is not a recovery key.");
        return;
    } else if (!first[0]) {
        status_set(app, STATUS_ERROR, "Choose a new password.");
        return;
    } else if (strcmp(first, second) != 0) {
        status_set(app, STATUS_ERROR, "The two new passwords differ.");
        return;
    } else if (password_too_short(first)) {
        status_set(app, STATUS_ERROR, PASSWORD_TOO_SHORT_TEXT);
        return;
    } else {
        // Reached only after every test in the chain has passed: a recovery key, a password that
        // is not empty, both entries equal and long enough.
        recover_with_key(app, code, first);
        started = true;
    }
    // The wipe comes after the recovery calls because they read their arguments from these fields.
    // Every refusal returned earlier, so a mistake does not cost the user the typed key.
    if (started) wipe_fields(app, recover_of(app)->recover_fields, 3);
}

void recover_open(app_ctx *app) {
    if (!app) return;
    // The reset done by the next frame leaves the key or code alone and empties only the two new
    // passwords.
    recover_of(app)->recover_reset = 1;
    app->screen = SCREEN_RECOVER;
}

void recover_reset_cb(int id, void *user_data) {
    (void)id;
    recover_submit(app_of(user_data));
}

void recover_email_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    // The name is required because the request is made for the card's user, which
    // recover_take_user fills in. Neither a code nor a new password is needed at this point.
    if (!app || !recover_built(app) || !recover_take_user(app)) return;
    recover_request_email(app);
}

void recover_back(app_ctx *app) {
    if (!app) return;
    status_set(app, STATUS_INFO, "");
    /* The new passwords do not outlive the form; the key stays for the way
     * back (a look at the card's user name must not cost typing it again),
     * until a recovery starts, a sign-in succeeds or the program ends. */
    if (recover_built(app)) wipe_fields(app, recover_of(app)->recover_fields + 1, 2);
    app->screen = SCREEN_LOGIN;
}

void recover_back_cb(int id, void *user_data) {
    (void)id;
    recover_back(app_of(user_data));
}

/* ---- lifetime ---- */

void password_tick(app_ctx *app) {
    // None of the tables at the end names this function, so it has to be called directly and
    // regularly. The test for text in the key field keeps the wipe, which also clears the
    // toolkit's cache, from running on every tick while signed in.
    if (!app) return;
    /* A key kept for a way back to the form is not kept past a sign-in. */
    if (app->signed_in && recover_built(app) && field_text(app, recover_of(app)->recover_fields[0])[0])
        wipe_fields(app, recover_of(app)->recover_fields, 1);
    // Everything below is for the state without a client; while one exists, a running change and
    // the typed passwords are left alone.
    if (app->client) return;
    /* A change was posted (its password is kept) to a client that is gone
     * (signed out, or its connection failed for good): nothing will answer
     * it. */
    if (chpass_of(app)->chpass_request ||
        (chpass_of(app)->chpass_new_password && chpass_of(app)->chpass_new_password[0]))
        end_change(app);
    if (!chpass_of(app)->password_fields_live) return;
    // Cleared so that the wipe happens once per lost client; the next frame of either form with a
    // client sets it again.
    chpass_of(app)->password_fields_live = 0;
    if (chpass_built(app)) wipe_fields(app, chpass_of(app)->chpass_fields, 3);
    if (keystale_built(app)) wipe_fields(app, &keystale_of(app)->keystale_field, 1);
}

void password_shutdown(app_ctx *app) {
    if (!app) return;
    // Must run while the toolkit still exists, since the checks below skip the fields once
    // app->gui is gone, and before chpass_release frees the block wiped here. Unlike recover_back,
    // it also wipes the recovery key.
    end_change(app);
    chpass_of(app)->password_fields_live = 0;
    if (chpass_built(app)) wipe_fields(app, chpass_of(app)->chpass_fields, 3);
    if (keystale_built(app)) wipe_fields(app, &keystale_of(app)->keystale_field, 1);
    if (recover_built(app)) wipe_fields(app, recover_of(app)->recover_fields, 3);
}

namespace {

/* The record goes: the new password's block (wiped by then) with it. */
void chpass_release(app_ctx *app) {
    chpass_state *st = chpass_of(app);
    if (!st) return;
    secure_free(st->chpass_new_password);
    // With the pointer cleared, a second release or a later wipe finds no block instead of freed
    // memory.
    st->chpass_new_password = nullptr;
}

}  // namespace

namespace {

void chpass_open(app_ctx *app) {
    /* A change that still waits keeps its answer: the form stays as it is
     * until it comes. */
    if (!chpass_of(app)->chpass_request) chpass_of(app)->chpass_reset = 1;
    // The screen is switched even while a change is running, so the user can come back to see how
    // it ended.
    app->screen = SCREEN_CHPASS;
}

}  // namespace

// Of the three tables, this one alone has a take hook, for the awaited answer, and a release hook,
// for the password block.
const screen_module chpass_module = {
    .screen = SCREEN_CHPASS,
    .goto_name = "chpass",
    .window_name = "chpass",
    .window_owner = SCREEN_CHPASS,
    .is_form = 1,
    .open = chpass_open,
    .frame = chpass_frame,
    .layout = chpass_layout,
    .enter = chpass_submit,
    .back = chpass_back,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = chpass_take,
    .init = chpass_init,
    .release = chpass_release,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};

// Back goes straight to app_sign_out, the same way out as the Cancel button: this form offers no
// return to another screen with the session kept.
const screen_module keystale_module = {
    .screen = SCREEN_KEYSTALE,
    .goto_name = nullptr,
    .window_name = "keystale",
    .window_owner = SCREEN_KEYSTALE,
    .is_form = 1,
    .open = keystale_open,
    .frame = keystale_frame,
    .layout = keystale_layout,
    .enter = keystale_submit,
    .back = app_sign_out,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = keystale_init,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};

// Enter runs the same submit as the reset button; asking for a code by e-mail has only its own
// button.
const screen_module recover_module = {
    .screen = SCREEN_RECOVER,
    .goto_name = nullptr,
    .window_name = "recover",
    .window_owner = SCREEN_RECOVER,
    .is_form = 1,
    .open = recover_open,
    .frame = recover_frame,
    .layout = recover_layout,
    .enter = recover_submit,
    .back = recover_back,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = recover_init,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
