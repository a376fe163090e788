/*
 * Runs the form on which an account's email address is set, confirmed by code or removed, and a
 * pending account reset is cancelled. Button handlers check the fields, post a request through the
 * client and keep its id; email_take later matches the answer to that id and stores the result,
 * which the next email_frame turns into a status message. The address state itself is read from
 * the client on each frame, and the widgets are placed again when what is shown has changed. The
 * handlers, the frame and the layout share the email_state record and the app's status text.
 */
#include "email.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "account_frame.h"
#include "form.h"
#include "kestrune_client_jobs.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "theme.h"
#include "wire_kinds.h"

namespace {

constexpr char kTitle[] = "Email";
constexpr char kParagraph[] =
    "An email address is optional. With one you can sign in with it instead of your username, and get your account "
    "back by email if you lose both your password and your recovery key. The server's operator can see it; nobody "
    "else can. Changing it asks for your password and tells your old address.";
// Used as a printf format with one string argument, so a reworded text must keep exactly one %s
// and no other percent sign.
constexpr char kNoticeTimed[] =
    "Someone asked to reset your account by email. It would work from %s. If it was not you, cancel it now.";
constexpr char kNoticePlain[] = "Someone asked to reset your account by email. If it was not you, cancel it now.";

app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

// A negative value means the window has not been made yet; email_built and the build step in
// email_frame both rely on that.
int email_win(const app_ctx *app) { return app->screen_window[SCREEN_EMAIL]; }
bool email_built(const app_ctx *app) { return app->gui && email_win(app) >= 0; }

int email_add_label(app_ctx *app, const char *text) {
    return ui_frame_add_text(app->gui, email_win(app), text, UI_STYLE_MUTED);
}

int email_add_button(app_ctx *app, const char *text, Q_GUI_BUTTON_CB cb, int kind) {
    return ui_frame_add_button(app->gui, email_win(app), text, kind, cb, app);
}

int email_add_field(app_ctx *app, size_t max) {
    const int id = q_gui_add_textarea(app->gui, email_win(app), 0, 0, 10, 10, 0, max, nullptr, app);
    screen_widget_style(app, id, UI_STYLE_INPUT);
    return id;
}

void set_visible(app_ctx *app, int id, bool on) {
    if (app->gui && id >= 0) q_gui_widget_set_visible(app->gui, id, on ? 1 : 0);
}

// A null text from the toolkit becomes "", so callers can test the first character without a null
// check. The pointer belongs to the toolkit's field, so read it before that field is wiped.
const char *field_text(app_ctx *app, int id) {
    const char *t = q_gui_textarea_get_text(app->gui, id);
    return t ? t : "";
}

/* The request just posted is the one whose answer the screen shows (a new
 * client numbers its requests afresh: the client is kept with it). */
void note_request(app_ctx *app) {
    // Call this straight after a post that returned 0: it asks the client for its latest request
    // id, so another request posted in between would be recorded instead and the real answer would
    // not be taken.
    email_state *st = email_of(app);
    st->email_request = kestrune_client_last_request(app->client);
    st->email_request_client = app->client;
}

/* The password field overwritten and emptied, then the toolkit's copies of
 * short texts. */
void wipe_password(app_ctx *app) {
    form_wipe_widget(app, email_of(app)->email_password_field);
    q_gui_text_cache_wipe();
}

// Makes the widgets once, on the first frame that has a toolkit. When no window can be had it
// returns before touching the record, and email_frame tries again while the window id is below
// zero.
void email_build(app_ctx *app) {
    int header_win = -1;
    const int win = account_pinned_form(app, SCREEN_EMAIL, "email", &header_win);
    if (win < 0) return;
    email_state *st = email_of(app);
    (void)ui_header_build(&st->email_header, app->gui, header_win, email_back_cb, nullptr, 0, app);
    st->email_title = st->email_header.title;
    st->email_back_button = st->email_header.back;
    st->email_para = email_add_label(app, kParagraph);
    st->email_state_label = ui_frame_add_text(app->gui, win, "", UI_STYLE_TITLE);
    st->email_cancel_button =
        email_add_button(app, "Cancel the reset — it was not me", email_cancel_reset_cb, UI_BUTTON_PRIMARY);
    st->email_address_label = email_add_label(app, "Address");
    st->email_address_field = email_add_field(app, EMAIL_ADDRESS_FIELD_MAX);
    st->email_password_label = email_add_label(app, "Your password");
    st->email_password_field = form_add_password(app, win);
    st->email_send_button = email_add_button(app, "Send a code to this address", email_send_code, UI_BUTTON_PRIMARY);
    st->email_code_label = email_add_label(app, "The code you received");
    st->email_code_field = email_add_field(app, EMAIL_CODE_LEN);
    st->email_confirm_button = email_add_button(app, "Confirm", email_confirm_code, UI_BUTTON_SECONDARY);
    st->email_remove_button = email_add_button(app, "Remove the address", email_remove_cb, UI_BUTTON_DANGER);
    st->email_status_label = email_add_label(app, "");
    // Matches neither 0 nor 1, so the comparison in email_frame is bound to differ on the next
    // frame and lays the form out with the real state.
    st->email_cancel_shown = -1;
    email_layout(app);
}

// Sets the widget ids to -1 because 0 counts as a usable id here: set_visible acts on any id from
// 0 up, so a zeroed record would point at some other widget.
void email_init(app_ctx *app) {
    email_state *st = email_of(app);
    st->email_header.window = st->email_header.back = st->email_header.title = -1;
    for (int &id : st->email_header.actions)
        id = -1;
    int *ids[] = {&st->email_title,          &st->email_back_button,    &st->email_para,
                  &st->email_state_label,    &st->email_cancel_button,  &st->email_address_label,
                  &st->email_address_field,  &st->email_password_label, &st->email_password_field,
                  &st->email_send_button,    &st->email_code_label,     &st->email_code_field,
                  &st->email_confirm_button, &st->email_remove_button,  &st->email_status_label};
    for (int *id : ids)
        *id = -1;
    st->email_cancel_shown = -1;
}

}  // namespace

email_state *email_of(app_ctx *app) {
    return static_cast<email_state *>(app_screen_state(app, SCREEN_EMAIL, sizeof(email_state)));
}

/* ---- pure parts ---- */

const char *email_result_text(uint8_t code, uint8_t own_role, int *kind) {
    // Indexed by the result code, so the order of the texts has to follow the EMAIL_RESULT values.
    // The null entry is answered by the role test below and must not be reached through the table.
    static const char *const kTexts[] = {
        "Done.",
        nullptr, /* by role, below */
        "That is not an address we can use.",
        "Another account uses that address.",
        "Wrong password. Nothing changed.",
        "That code is not right.",
        "The code expired. Send a new one.",
        "Too many attempts. Wait a minute.",
        "The server could not do it.",
        "Nothing to confirm or cancel.",
    };
    if (kind) *kind = code == EMAIL_RESULT_DONE ? STATUS_SUCCESS : STATUS_ERROR;
    if (code == EMAIL_RESULT_NO_MAIL)
        return own_role == ROLE_ADMIN ? "This server sends no email: it is switched on where the server is set up, not "
                                        "from this window."
                                      : "This server sends no email. The person who runs it can switch it on.";
    // The table has ten entries, codes 0 to 9. A code of 10 or 255 fails this test and gets the
    // EMAIL_RESULT_FAILED text, so an unknown answer still shows as an error.
    if (code < sizeof kTexts / sizeof kTexts[0]) return kTexts[code];
    return kTexts[EMAIL_RESULT_FAILED];
}

// Builds the line from the verified address and the address still waiting for its code, either of
// which may be empty. A null info reads as "No address."
void email_state_text(const kestrune_email_info *info, char *out, size_t size) {
    if (!out || size == 0) return;
    char text[EMAIL_STATE_SIZE + 600];
    size_t n = 0;
    /* The server's texts are bounded by their buffers whatever they hold. */
    const size_t alen = info ? strnlen(info->address, sizeof info->address) : 0;
    const size_t plen = info ? strnlen(info->text, sizeof info->text) : 0;
    if (alen)
        n = (size_t)snprintf(text, sizeof text, "Address: %.*s (verified)", (int)alen, info->address);
    else
        n = (size_t)snprintf(text, sizeof text, "No address.");
    if (plen) (void)snprintf(text + n, sizeof text - n, "  Waiting for the code sent to %.*s.", (int)plen, info->text);
    screen_copy_cut(out, size < EMAIL_STATE_SIZE ? size : EMAIL_STATE_SIZE, text);
}

// Writes the reset warning with its local time, or the wording without a time when the time can't
// be converted or the sentence doesn't fit. For example, 1700000000000 ms is 1700000000 s, shown
// as "14 Nov 22:13" where local time is UTC.
void email_notice_text(uint64_t reset_ms, char *out, size_t size) {
    if (!out || size == 0) return;
    const size_t cap = size < EMAIL_NOTICE_SIZE ? size : EMAIL_NOTICE_SIZE;
    const uint64_t secs = reset_ms / 1000;
    const time_t t = (time_t)secs;
    struct tm tm;
    char when[64];
    // The cast back catches a time_t too narrow for the value, which would otherwise show a wrong
    // date. The tests run in this order because each needs the result of the one before.
    bool timed = (uint64_t)t == secs && localtime_r(&t, &tm) && strftime(when, sizeof when, "%d %b %H:%M", &tm) > 0;
    if (timed) {
        const int n = snprintf(out, cap, kNoticeTimed, when);
        // snprintf returns the length it wanted to write, so n at or above cap means the sentence
        // was cut; the plain notice then overwrites it.
        timed = n > 0 && (size_t)n < cap;
    }
    if (!timed) screen_copy_cut(out, cap, kNoticePlain);
}

int email_code_valid(const char *code) { return code && strlen(code) == EMAIL_CODE_LEN ? 1 : 0; }

/* ---- the screen ---- */

void email_open(app_ctx *app) {
    if (!app) return;
    email_of(app)->email_clear_fields = 1;
    email_of(app)->email_status_row = EMAIL_ROW_SEND;
    app->status_text[0] = 0;
    app->screen = SCREEN_EMAIL;
}

void email_back(app_ctx *app) {
    if (!app) return;
    if (email_built(app)) wipe_password(app);
    app->screen = SCREEN_SETTINGS;
}

void email_back_cb(int id, void *user_data) {
    (void)id;
    email_back(app_of(user_data));
}

// Places the widgets from top to bottom in one column, with c.y as the running position. It reads
// email_state_text and the app's status, so both must be up to date before the call.
void email_layout(app_ctx *app) {
    if (!app || !email_built(app)) return;
    Q_GUI_CTX *gui = app->gui;
    email_state *st = email_of(app);
    const ui_frame_metrics m = account_metrics(app);
    account_place_pinned(app, app->header_window[SCREEN_EMAIL], email_win(app), &m);
    (void)ui_header_place(&st->email_header, gui, &m, kTitle);
    ui_column c;
    ui_column_begin(&c, &m, m.margin);
    (void)ui_column_place_text(&c, gui, st->email_para, kParagraph);
    (void)ui_column_place_text(&c, gui, st->email_state_label, st->email_state_text);
    /* The status line under the row whose action it answers; empty, it
     * takes no room. */
    auto status_after = [&](int row) {
        if (row != st->email_status_row) return;
        // The top is recorded even when the text is empty. With text, the rows below move down by
        // its wrapped height: two lines of 20 with a spacing of 8 advance c.y by 48.
        st->email_status_top = c.y;
        account_place_status(app, st->email_status_label, c.y);
        if (app->status_text[0])
            c.y += (float)ui_wrap_lines(m.font, c.w, app->status_text, nullptr, 0) * m.line_h + m.spacing;
    };
    ui_column_place_buttons(&c, gui, &st->email_cancel_button, 1, 0);
    status_after(EMAIL_ROW_CANCEL);
    ui_column_place_field(&c, gui, st->email_address_label, st->email_address_field, 0);
    ui_column_place_field(&c, gui, st->email_password_label, st->email_password_field, 0);
    ui_column_place_buttons(&c, gui, &st->email_send_button, 1, 0);
    status_after(EMAIL_ROW_SEND);
    ui_column_place_field(&c, gui, st->email_code_label, st->email_code_field, 0);
    // Confirm and Remove share one row, which is why the messages of both actions use
    // EMAIL_ROW_CODE.
    const int row[] = {st->email_confirm_button, st->email_remove_button};
    ui_column_place_buttons(&c, gui, row, 2, 0);
    status_after(EMAIL_ROW_CODE);
    // Remembers which status row, kind and text this layout was made for; email_frame compares
    // them with the current ones to decide whether to lay out again.
    st->email_status_laid_row = st->email_status_row;
    st->email_status_laid_kind = app->status_kind;
    screen_copy_cut(st->email_status_laid, sizeof st->email_status_laid, app->status_text);
}

// The order matters: build, clear the fields if asked, turn a waiting answer into a status,
// refresh the state, lay out if something changed, then draw. Taking the answer before the
// comparison lets its message be placed in the same frame.
void email_frame(app_ctx *app) {
    if (!app) return;
    if (app->gui && email_win(app) < 0) email_build(app);
    if (!email_built(app)) return;
    if (email_of(app)->email_clear_fields) {
        wipe_password(app);
        form_wipe_widget(app, email_of(app)->email_code_field);
        /* As on the other forms, what is typed first lands in the first
         * field: with no field focused it went nowhere. */
        q_gui_set_focus(app->gui, email_of(app)->email_address_field);
        email_of(app)->email_clear_fields = 0;
    }
    kestrune_email_info info;
    memset(&info, 0, sizeof info);
    bool have_info = false;
    if (app->client) {
        email_state *answer = email_of(app);
        if (answer->email_answer_ready) {
            // Cleared as the answer is used, so later frames don't set the same status again over
            // a newer message.
            answer->email_answer_ready = 0;
            int kind = STATUS_ERROR;
            const char *text = email_result_text(answer->email_answer, app->own_role, &kind);
            status_set(app, kind, text);
        }
        have_info = kestrune_client_account_email(app->client, &info) == 1;
    }
    email_state *st = email_of(app);
    char state[EMAIL_STATE_SIZE];
    email_state_text(have_info ? &info : nullptr, state, sizeof state);
    // A nonzero value is the time of a pending reset, the same field email_reset_notice tests; the
    // cancel button shows just while there is one.
    const int cancel = have_info && info.value != 0 ? 1 : 0;
    set_visible(app, st->email_cancel_button, cancel);
    set_visible(app, st->email_remove_button, have_info && info.address[0]);
    // Layout runs only when the button's visibility, the state line or the status differs from
    // what was last laid out. The status is compared by row as well as text, because the same
    // message under another row moves the widgets below it.
    if (cancel != st->email_cancel_shown || strcmp(state, st->email_state_text) != 0 ||
        st->email_status_laid_row != st->email_status_row || st->email_status_laid_kind != app->status_kind ||
        strcmp(st->email_status_laid, app->status_text) != 0) {
        st->email_cancel_shown = cancel;
        // Must come before email_layout, which measures and places the state line from this copy.
        memcpy(st->email_state_text, state, sizeof st->email_state_text);
        email_layout(app);
    }
    q_gui_draw(app->gui);
    const ui_frame_metrics m = account_metrics(app);
    ui_header_draw_rule(app->gui, app->header_window[SCREEN_EMAIL], &m);
}

// Enter confirms when anything is typed in the code field, even a part of a code, and otherwise
// asks for a code to be sent. The handlers ignore the widget id, so -1 stands for no button.
void email_submit(app_ctx *app) {
    if (!app || !email_built(app)) return;
    if (field_text(app, email_of(app)->email_code_field)[0])
        email_confirm_code(-1, app);
    else
        email_send_code(-1, app);
}

void email_send_code(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app || !email_built(app)) return;
    // Set before the checks, so their error messages also appear under this button.
    email_of(app)->email_status_row = EMAIL_ROW_SEND;
    const char *address = field_text(app, email_of(app)->email_address_field);
    const char *password = field_text(app, email_of(app)->email_password_field);
    /* Each field's own fault, both when both are missing. */
    if (!address[0]) {
        status_set(app, STATUS_ERROR, password[0] ? "Type the address." : "Type the address and your password.");
        return;
    }
    // Only the presence of "@" is checked here; an address refused later comes back as a result
    // code with its own text.
    if (!strchr(address, '@')) {
        status_set(app, STATUS_ERROR, "That is not an e-mail address: it has no \"@\".");
        return;
    }
    if (!password[0]) {
        status_set(app, STATUS_ERROR, "Type your password: it is asked again.");
        return;
    }
    if (!app->client || kestrune_client_email_send_code(app->client, address, password) != 0) return;
    note_request(app);
    // Done only after the post succeeded: an early return above leaves the typed password in place
    // for another try. The address stays in its field either way.
    wipe_password(app);
    status_set(app, STATUS_INFO, "Sending a code…");
}

void email_confirm_code(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app || !email_built(app)) return;
    email_of(app)->email_status_row = EMAIL_ROW_CODE;
    const char *code = field_text(app, email_of(app)->email_code_field);
    if (!email_code_valid(code)) {
        status_set(app, STATUS_ERROR, "The code has six digits.");
        return;
    }
    if (!app->client || kestrune_client_email_confirm(app->client, code) != 0) return;
    note_request(app);
    // Wiping the code also changes what Enter does: with the field empty, email_submit goes back
    // to sending a code.
    form_wipe_widget(app, email_of(app)->email_code_field);
    status_set(app, STATUS_INFO, "Checking…");
}

// Uses the same password field as sending a code, and wipes it once the request is posted.
void email_remove_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app || !email_built(app)) return;
    email_of(app)->email_status_row = EMAIL_ROW_CODE;
    const char *password = field_text(app, email_of(app)->email_password_field);
    if (!password[0]) {
        status_set(app, STATUS_ERROR, "Type your password to remove the address.");
        return;
    }
    if (!app->client || kestrune_client_email_remove(app->client, password) != 0) return;
    note_request(app);
    wipe_password(app);
    status_set(app, STATUS_INFO, "Removing…");
}

void email_cancel_reset_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    // Unlike the other handlers this one does not need the window to be built, since it reads no
    // field.
    if (!app || !app->client) return;
    email_of(app)->email_status_row = EMAIL_ROW_CANCEL;
    if (kestrune_client_email_cancel_reset(app->client) != 0) return;
    note_request(app);
    status_set(app, STATUS_INFO, "Cancelling the reset…");
}

// Switches from the roster to this screen when a reset is pending, once until email_sign_out
// clears the flag. On any other screen it returns without setting the flag, so a later call from
// the roster can still show the notice.
void email_reset_notice(app_ctx *app, const kestrune_email_info *info) {
    if (!app || !app->client || app->screen != SCREEN_ROSTER || email_of(app)->email_reset_notice_shown) return;
    if (!info || info->value == 0) return;
    email_of(app)->email_reset_notice_shown = 1;
    email_of(app)->email_clear_fields = 1;
    // Puts the warning directly under the button that cancels the reset.
    email_of(app)->email_status_row = EMAIL_ROW_CANCEL;
    app->status_text[0] = 0;
    app->screen = SCREEN_EMAIL;
    char text[EMAIL_NOTICE_SIZE];
    email_notice_text(info->value, text, sizeof text);
    status_set(app, STATUS_WARNING, text);
}

// Forgets the request and any answer not yet shown, so nothing about the old account reaches the
// next one, and lets the reset notice appear again. This part runs even without a window; the
// wiping needs the widgets.
void email_sign_out(app_ctx *app) {
    if (!app) return;
    email_state *st = email_of(app);
    st->email_reset_notice_shown = 0;
    st->email_request = 0;
    st->email_answer_ready = 0;
    if (!email_built(app)) return;
    wipe_password(app);
    form_wipe_widget(app, email_of(app)->email_code_field);
}

namespace {

/* The answer to the request the screen posted: kept for the screen's next
 * frame, as the client's own slot kept it. */
int email_take(app_ctx *app, kc_event *ev) {
    email_state *st = email_of(app);
    // An id of 0 means no request is awaited, so an event carrying 0 is refused before the
    // comparison, or it would match an idle screen. Returning 0 leaves the event untouched for
    // others.
    if (!st || !ev || ev->kind != KC_EVENT_EMAIL || ev->request == 0 || ev->request != st->email_request ||
        app->client != st->email_request_client)
        return 0;
    // Dropping the id makes the match work once; a second event with the same id is not taken. The
    // result is copied before the event is released, as it must not be read afterwards.
    st->email_request = 0;
    st->email_answer = (uint8_t)ev->result;
    st->email_answer_ready = 1;
    kc_event_release(ev);
    return 1;
}

}  // namespace

namespace {

/* The account's e-mail state comes from the server after the sign-in. */
int email_loading(app_ctx *app) {
    kestrune_email_info info;
    return app->client && app->signed_in && kestrune_client_account_email(app->client, &info) != 1;
}

}  // namespace

// C++ wants designated initialisers in the order the struct declares its members, so a new hook
// has to be added at its declared place.
const screen_module email_module = {
    .screen = SCREEN_EMAIL,
    .goto_name = "email",
    .window_name = "email",
    .window_owner = SCREEN_EMAIL,
    .is_form = 1,
    .open = email_open,
    .frame = email_frame,
    .layout = email_layout,
    .enter = email_submit,
    .back = email_back,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = email_take,
    .init = email_init,
    .release = nullptr,
    .loading = email_loading,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = email_sign_out,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
