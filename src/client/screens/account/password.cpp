#include "password.h"

#include <stdio.h>
#include <string.h>

#include "connect_dialogs.h"
#include "form.h"
#include "kestrune_client_api.h"
#include "q_gui_text.h"
#include "recover_start.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "theme.h"

namespace {

constexpr char kChpassTitle[] = "Change password";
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
/* The account line, at most this many bytes. */
constexpr size_t kAccountLineSize = 200;

/* The forgot-password status text last wrapped over its three labels (the
 * first label's id tells a rebuilt window), and the width it was wrapped
 * at. */
struct status_cache {
    int first_id = -1;
    float width = 0;
    char text[STATUS_TEXT_SIZE] = {0};
};
status_cache g_recover_status;

app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

int chpass_win(const app_ctx *app) { return app->screen_window[SCREEN_CHPASS]; }
int keystale_win(const app_ctx *app) { return app->screen_window[SCREEN_KEYSTALE]; }
int recover_win(const app_ctx *app) { return app->screen_window[SCREEN_RECOVER]; }
bool chpass_built(const app_ctx *app) { return app->gui && chpass_win(app) >= 0; }
bool keystale_built(const app_ctx *app) { return app->gui && keystale_win(app) >= 0; }
bool recover_built(const app_ctx *app) { return app->gui && recover_win(app) >= 0; }

int add_button(app_ctx *app, int win, const char *text, Q_GUI_BUTTON_CB cb, bool primary) {
    const int id = q_gui_add_button(app->gui, win, text, 0, 0, 10, 10, 1, cb, app);
    screen_widget_style(app, id, primary ? UI_STYLE_PRIMARY : UI_STYLE_SECONDARY);
    return id;
}

void add_labels(app_ctx *app, int win, int *ids, int count) {
    for (int i = 0; i < count; i++)
        ids[i] = form_add_label(app, win, "", FORM_ROLE_BODY);
}

/* The secure block of a running change's new password, made at first use;
 * NULL when the allocator refused it. */
char *new_password_block(app_ctx *app) {
    if (!chpass_of(app)->chpass_new_password)
        chpass_of(app)->chpass_new_password = static_cast<char *>(secure_alloc(CHPASS_PASSWORD_SIZE));
    return chpass_of(app)->chpass_new_password;
}

void wipe_new_password(app_ctx *app) {
    if (chpass_of(app)->chpass_new_password) secure_wipe(chpass_of(app)->chpass_new_password, CHPASS_PASSWORD_SIZE);
}

void end_change(app_ctx *app) {
    chpass_of(app)->chpass_busy = 0;
    wipe_new_password(app);
}

/* The paragraph from y over the ten labels; returns the y under its last
 * line. */
float place_paragraph(app_ctx *app, const char *text, const int *ids, float y) {
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = 16 * s, c = (float)app->display_w - 32 * s;
    const int used = set_wrapped_labels(app, text, ids, FORM_PARAGRAPH_LINES, c - 8);
    for (int i = 0; i < FORM_PARAGRAPH_LINES; i++) {
        q_gui_widget_set_rect(app->gui, ids[i], x0, y, c, lh);
        if (i < used) y += lh + 2;
    }
    return y;
}

/* A label over its field at y; returns the y after the block. */
float place_block(app_ctx *app, int label, int field, float y) {
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = 16 * s, c = (float)app->display_w - 32 * s;
    q_gui_widget_set_rect(app->gui, label, x0, y, c, lh);
    q_gui_widget_set_rect(app->gui, field, x0, y + lh + 4, c, 40 * s);
    return y + lh + 4 + 40 * s + 12 * s;
}

const char *field_text(app_ctx *app, int id) { return q_gui_textarea_get_text(app->gui, id); }

/* The fields overwritten and emptied, then the toolkit's copies of short
 * texts. */
void wipe_fields(app_ctx *app, const int *ids, int count) {
    for (int i = 0; i < count; i++)
        form_wipe_widget(app, ids[i]);
    q_gui_text_cache_wipe();
}

void show_status(app_ctx *app, int label) { (void)screen_status_label(app, label, app->status_text); }

/* ---- builds ---- */

void chpass_build(app_ctx *app) {
    const int win = form_window_new(app, "chpass");
    if (win < 0) return;
    chpass_of(app)->chpass_title = form_add_label(app, win, kChpassTitle, FORM_ROLE_TITLE);
    chpass_of(app)->chpass_back = add_button(app, win, "Back", chpass_back_cb, false);
    add_labels(app, win, chpass_of(app)->chpass_para, FORM_PARAGRAPH_LINES);
    const char *labels[3] = {"Current password", "New password", "New password, again"};
    for (int i = 0; i < 3; i++) {
        chpass_of(app)->chpass_labels[i] = form_add_label(app, win, labels[i], FORM_ROLE_BODY);
        chpass_of(app)->chpass_fields[i] = form_add_password(app, win);
    }
    chpass_of(app)->chpass_submit_button = add_button(app, win, "Change password", chpass_submit_cb, true);
    chpass_of(app)->chpass_status_label = form_add_label(app, win, "", FORM_ROLE_BODY);
    chpass_layout(app);
}

void keystale_build(app_ctx *app) {
    const int win = form_window_new(app, "keystale");
    if (win < 0) return;
    keystale_of(app)->keystale_title = form_add_label(app, win, kKeystaleTitle, FORM_ROLE_TITLE);
    add_labels(app, win, keystale_of(app)->keystale_para, FORM_PARAGRAPH_LINES);
    keystale_of(app)->keystale_label = form_add_label(app, win, "Previous password", FORM_ROLE_BODY);
    keystale_of(app)->keystale_field = form_add_password(app, win);
    keystale_of(app)->keystale_keep_button = add_button(app, win, "Keep this device", keystale_keep_cb, true);
    keystale_of(app)->keystale_relink_button =
        add_button(app, win, "Link this device again", keystale_relink_cb, false);
    keystale_of(app)->keystale_cancel_button = add_button(app, win, "Cancel", keystale_cancel_cb, false);
    keystale_of(app)->keystale_status_label = form_add_label(app, win, "", FORM_ROLE_BODY);
    keystale_layout(app);
}

void recover_build(app_ctx *app) {
    const int win = form_window_new(app, "recover");
    if (win < 0) return;
    recover_of(app)->recover_title = form_add_label(app, win, kRecoverTitle, FORM_ROLE_TITLE);
    recover_of(app)->recover_back = add_button(app, win, "Back", recover_back_cb, false);
    add_labels(app, win, recover_of(app)->recover_para, FORM_PARAGRAPH_LINES);
    recover_of(app)->recover_account_label = form_add_label(app, win, "", FORM_ROLE_TITLE);
    recover_of(app)->recover_labels[0] =
        form_add_label(app, win, "Recovery key, reset code, or emailed code", FORM_ROLE_BODY);
    recover_of(app)->recover_fields[0] =
        q_gui_add_textarea(app->gui, win, 0, 0, 10, 10, 0, kRecoverCodeMax, nullptr, app);
    screen_widget_style(app, recover_of(app)->recover_fields[0], UI_STYLE_INPUT);
    recover_of(app)->recover_labels[1] = form_add_label(app, win, "New password", FORM_ROLE_BODY);
    recover_of(app)->recover_fields[1] = form_add_password(app, win);
    recover_of(app)->recover_labels[2] = form_add_label(app, win, "New password, again", FORM_ROLE_BODY);
    recover_of(app)->recover_fields[2] = form_add_password(app, win);
    recover_of(app)->recover_reset_button = add_button(app, win, "Reset my password", recover_reset_cb, true);
    recover_of(app)->recover_email_button = add_button(app, win, "Email me a reset code", recover_email_cb, false);
    add_labels(app, win, recover_of(app)->recover_status_ids, 3);
    /* A new window's labels hold nothing the cache may take for current. */
    g_recover_status.first_id = -1;
    recover_layout(app);
}

/* Both new passwords typed and equal. */
bool passwords_agree(const char *a, const char *b) { return a[0] && !strcmp(a, b); }

void chpass_init(app_ctx *app) {
    chpass_state *st = chpass_of(app);
    st->chpass_title = -1;
    st->chpass_back = -1;
    st->chpass_submit_button = -1;
    st->chpass_status_label = -1;
    for (int &id : st->chpass_para)
        id = -1;
    for (int &id : st->chpass_labels)
        id = -1;
    for (int &id : st->chpass_fields)
        id = -1;
}

void keystale_init(app_ctx *app) {
    keystale_state *st = keystale_of(app);
    st->keystale_title = -1;
    st->keystale_label = -1;
    st->keystale_field = -1;
    st->keystale_keep_button = -1;
    st->keystale_relink_button = -1;
    st->keystale_cancel_button = -1;
    st->keystale_status_label = -1;
    for (int &id : st->keystale_para)
        id = -1;
}

void recover_init(app_ctx *app) {
    recover_state *st = recover_of(app);
    st->recover_title = -1;
    st->recover_back = -1;
    st->recover_account_label = -1;
    st->recover_reset_button = -1;
    st->recover_email_button = -1;
    for (int &id : st->recover_para)
        id = -1;
    for (int &id : st->recover_labels)
        id = -1;
    for (int &id : st->recover_fields)
        id = -1;
    for (int &id : st->recover_status_ids)
        id = -1;
}

}  // namespace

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
    if (!app || !chpass_built(app)) return;
    Q_GUI_CTX *gui = app->gui;
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = 16 * s, c = (float)app->display_w - 32 * s;
    window_fill_display(gui, chpass_win(app), (float)app->display_w, (float)app->display_h, 0, 0);
    form_place_title(app, chpass_of(app)->chpass_title, kChpassTitle);
    q_gui_widget_set_rect(gui, chpass_of(app)->chpass_back, x0 + c - 120 * s, 10 * s, 120 * s, 40 * s);
    float y = place_paragraph(app, kChpassParagraph, chpass_of(app)->chpass_para, form_header_bottom(app) + 16 * s);
    y += 16 * s;
    for (int i = 0; i < 3; i++)
        y = place_block(app, chpass_of(app)->chpass_labels[i], chpass_of(app)->chpass_fields[i], y);
    q_gui_widget_set_rect(gui, chpass_of(app)->chpass_submit_button, x0, y + 16 * s, c, 42 * s);
    q_gui_widget_set_rect(gui, chpass_of(app)->chpass_status_label, x0, y + 16 * s + 42 * s + 6, c, lh);
}

void chpass_poll(app_ctx *app) {
    if (!app || !chpass_of(app)->chpass_busy) return;
    if (!app->client) {
        /* The client is gone (signed out, or its connection failed for
         * good): nothing will answer. */
        end_change(app);
        return;
    }
    uint8_t result = 0;
    if (kestrune_client_take_password_result(app->client, &result) != 1) return;
    chpass_of(app)->chpass_busy = 0;
    switch (result) {
        case CHPASS_RESULT_CHANGED:
            status_set(app, STATUS_SUCCESS, "Password changed.");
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
            if (chpass_of(app)->chpass_new_password) login_set_password(app, chpass_of(app)->chpass_new_password);
            break;
        default:
            status_set(app, STATUS_ERROR, "The server could not change it. Nothing changed.");
            break;
    }
    wipe_new_password(app);
}

void chpass_frame(app_ctx *app) {
    if (!app) return;
    if (app->gui && chpass_win(app) < 0) chpass_build(app);
    if (!chpass_built(app)) return;
    /* Every way in starts a fresh form, unless a change still waits for
     * its answer. */
    const bool entered = app->frame_count + 1 != chpass_of(app)->chpass_last_frame;
    chpass_of(app)->chpass_last_frame = app->frame_count + 2; /* 0 (never drawn) matches no frame */
    if (entered && !chpass_of(app)->chpass_busy) chpass_of(app)->chpass_reset = 1;
    if (chpass_of(app)->chpass_reset) {
        if (!chpass_of(app)->chpass_busy) wipe_new_password(app);
        wipe_fields(app, chpass_of(app)->chpass_fields, 3);
        q_gui_set_focus(app->gui, chpass_of(app)->chpass_fields[0]);
        app->status_text[0] = 0;
        chpass_of(app)->chpass_reset = 0;
    }
    if (app->client) chpass_of(app)->password_fields_live = 1;
    chpass_poll(app);
    show_status(app, chpass_of(app)->chpass_status_label);
    q_gui_draw(app->gui);
    form_draw_header_rule(app, chpass_win(app));
}

void chpass_submit(app_ctx *app) {
    if (!app || !chpass_built(app) || chpass_of(app)->chpass_busy) return;
    const char *current = field_text(app, chpass_of(app)->chpass_fields[0]);
    const char *fresh = field_text(app, chpass_of(app)->chpass_fields[1]);
    const char *again = field_text(app, chpass_of(app)->chpass_fields[2]);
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
    if (len >= CHPASS_PASSWORD_SIZE) {
        status_set(app, STATUS_ERROR, "That password is too long.");
        return;
    }
    char *keep = new_password_block(app);
    /* Without the block the new password could not reach the sign-in card
     * afterwards: the change is not posted. */
    if (!app->client || !keep || kestrune_client_change_password(app->client, current, fresh) != 0) {
        status_set(app, STATUS_ERROR, "Not connected.");
        return;
    }
    memcpy(keep, fresh, len + 1);
    wipe_fields(app, chpass_of(app)->chpass_fields, 3);
    chpass_of(app)->chpass_busy = 1;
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
    if (chpass_of(app)->chpass_busy && app->client && connected) return;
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
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = 16 * s, c = (float)app->display_w - 32 * s;
    window_fill_display(gui, keystale_win(app), (float)app->display_w, (float)app->display_h, 0, 0);
    form_place_title(app, keystale_of(app)->keystale_title, kKeystaleTitle);
    float y =
        place_paragraph(app, kKeystaleParagraph, keystale_of(app)->keystale_para, form_header_bottom(app) + 16 * s);
    y += 16 * s;
    const float field_y = y + lh + 4;
    (void)place_block(app, keystale_of(app)->keystale_label, keystale_of(app)->keystale_field, y);
    y = field_y + 40 * s + 16 * s;
    const int buttons[] = {keystale_of(app)->keystale_keep_button, keystale_of(app)->keystale_relink_button,
                           keystale_of(app)->keystale_cancel_button};
    for (int i = 0; i < 3; i++) {
        q_gui_widget_set_rect(gui, buttons[i], x0, y, c, 42 * s);
        y += 42 * s + (i < 2 ? 12 * s : 0);
    }
    q_gui_widget_set_rect(gui, keystale_of(app)->keystale_status_label, x0, y + 6, c, lh);
}

void keystale_frame(app_ctx *app) {
    if (!app) return;
    if (app->gui && keystale_win(app) < 0) keystale_build(app);
    if (!keystale_built(app)) return;
    if (keystale_of(app)->keystale_reset) {
        wipe_fields(app, &keystale_of(app)->keystale_field, 1);
        q_gui_set_focus(app->gui, keystale_of(app)->keystale_field);
        app->status_text[0] = 0;
        keystale_of(app)->keystale_reset = 0;
    }
    if (app->client) chpass_of(app)->password_fields_live = 1;
    show_status(app, keystale_of(app)->keystale_status_label);
    q_gui_draw(app->gui);
    form_draw_header_rule(app, keystale_win(app));
}

void keystale_submit(app_ctx *app) {
    if (!app || !keystale_built(app) || !app->client) return;
    const char *previous = field_text(app, keystale_of(app)->keystale_field);
    if (!previous[0]) {
        status_set(app, STATUS_ERROR, "Enter your previous password.");
        return;
    }
    if (kestrune_client_previous_password(app->client, previous) != 0) return;
    wipe_fields(app, &keystale_of(app)->keystale_field, 1);
    status_set(app, STATUS_INFO, "Checking…");
}

void keystale_keep_cb(int id, void *user_data) {
    (void)id;
    keystale_submit(app_of(user_data));
}

void keystale_relink_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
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
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = 16 * s, c = (float)app->display_w - 32 * s;
    window_fill_display(gui, recover_win(app), (float)app->display_w, (float)app->display_h, 0, 0);
    form_place_title(app, recover_of(app)->recover_title, kRecoverTitle);
    q_gui_widget_set_rect(gui, recover_of(app)->recover_back, x0 + c - 120 * s, 10 * s, 120 * s, 40 * s);
    float y = place_paragraph(app, kRecoverParagraph, recover_of(app)->recover_para, form_header_bottom(app) + 16 * s);
    q_gui_widget_set_rect(gui, recover_of(app)->recover_account_label, x0, y + 16 * s, c, lh);
    y += 32 * s + lh;
    for (int i = 0; i < 3; i++)
        y = place_block(app, recover_of(app)->recover_labels[i], recover_of(app)->recover_fields[i], y);
    y += 16 * s;
    q_gui_widget_set_rect(gui, recover_of(app)->recover_reset_button, x0, y, c, 42 * s);
    y += 42 * s + 12 * s;
    q_gui_widget_set_rect(gui, recover_of(app)->recover_email_button, x0, y, c, 42 * s);
    y += 42 * s + 6;
    for (int id : recover_of(app)->recover_status_ids) {
        q_gui_widget_set_rect(gui, id, x0, y, c, lh);
        y += lh + 2;
    }
}

void recover_frame(app_ctx *app) {
    if (!app) return;
    if (app->gui && recover_win(app) < 0) recover_build(app);
    if (!recover_built(app)) return;
    if (recover_of(app)->recover_reset) {
        const char *user = text_line_str(&app->login_user), *server = text_line_str(&app->login_server);
        char line[kAccountLineSize * 2];
        snprintf(line, sizeof line, "Account: %s on %s", user[0] ? user : "(no username)",
                 server[0] ? server : "(no server)");
        char account[kAccountLineSize];
        screen_copy_cut(account, sizeof account, line);
        q_gui_label_set_text(app->gui, recover_of(app)->recover_account_label, account);
        wipe_fields(app, recover_of(app)->recover_fields, 3);
        q_gui_set_focus(app->gui, recover_of(app)->recover_fields[0]);
        app->status_text[0] = 0;
        recover_of(app)->recover_reset = 0;
    }
    const float c = (float)app->display_w - 32 * app->ui_scale;
    status_cache &sc = g_recover_status;
    if (sc.first_id != recover_of(app)->recover_status_ids[0] || sc.width != c ||
        strcmp(sc.text, app->status_text) != 0) {
        sc.first_id = recover_of(app)->recover_status_ids[0];
        sc.width = c;
        screen_copy_cut(sc.text, sizeof sc.text, app->status_text);
        (void)set_wrapped_labels(app, app->status_text, recover_of(app)->recover_status_ids, 3, c - 8);
    }
    q_gui_draw(app->gui);
    form_draw_header_rule(app, recover_win(app));
}

void recover_submit(app_ctx *app) {
    if (!app || !recover_built(app)) return;
    if (!text_line_str(&app->login_server)[0] || !text_line_str(&app->login_user)[0]) {
        status_set(app, STATUS_ERROR, "Fill in the server and username on the sign-in card.");
        return;
    }
    const char *code = field_text(app, recover_of(app)->recover_fields[0]);
    const char *first = field_text(app, recover_of(app)->recover_fields[1]);
    const char *second = field_text(app, recover_of(app)->recover_fields[2]);
    const int proof = kestrune_client_proof_kind(code);
    bool started = false;
    if (proof == KC_PROOF_EMAIL_CODE || proof == KC_PROOF_RESET_CODE) {
        const bool emailed = proof == KC_PROOF_EMAIL_CODE;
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
        recover_with_key(app, code, first);
        started = true;
    }
    if (started) wipe_fields(app, recover_of(app)->recover_fields, 3);
}

void recover_reset_cb(int id, void *user_data) {
    (void)id;
    recover_submit(app_of(user_data));
}

void recover_email_cb(int id, void *user_data) {
    (void)id;
    recover_request_email(app_of(user_data));
}

void recover_back(app_ctx *app) {
    if (!app) return;
    status_set(app, STATUS_INFO, "");
    /* A recovery key typed in the clear and the new passwords stay out of
     * the toolkit once the form is left (every way in empties it anyway). */
    if (recover_built(app)) wipe_fields(app, recover_of(app)->recover_fields, 3);
    app->screen = SCREEN_LOGIN;
}

void recover_back_cb(int id, void *user_data) {
    (void)id;
    recover_back(app_of(user_data));
}

/* ---- lifetime ---- */

void password_tick(app_ctx *app) {
    if (!app || app->client) return;
    /* A change was posted (its password is kept) to a client that is gone:
     * nothing will answer it. */
    if (chpass_of(app)->chpass_new_password && chpass_of(app)->chpass_new_password[0]) end_change(app);
    if (!chpass_of(app)->password_fields_live) return;
    chpass_of(app)->password_fields_live = 0;
    if (chpass_built(app)) wipe_fields(app, chpass_of(app)->chpass_fields, 3);
    if (keystale_built(app)) wipe_fields(app, &keystale_of(app)->keystale_field, 1);
}

void password_shutdown(app_ctx *app) {
    if (!app) return;
    end_change(app);
    chpass_of(app)->password_fields_live = 0;
    if (chpass_built(app)) wipe_fields(app, chpass_of(app)->chpass_fields, 3);
    if (keystale_built(app)) wipe_fields(app, &keystale_of(app)->keystale_field, 1);
    if (recover_built(app)) wipe_fields(app, recover_of(app)->recover_fields, 3);
    secure_free(chpass_of(app)->chpass_new_password);
    chpass_of(app)->chpass_new_password = nullptr;
}

namespace {

void chpass_open(app_ctx *app) {
    chpass_of(app)->chpass_busy = 0;
    chpass_of(app)->chpass_reset = 1;
    app->screen = SCREEN_CHPASS;
}

}  // namespace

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
    .take = nullptr,
    .init = chpass_init,
    .release = nullptr,
};

const screen_module keystale_module = {
    .screen = SCREEN_KEYSTALE,
    .goto_name = nullptr,
    .window_name = "keystale",
    .window_owner = SCREEN_KEYSTALE,
    .is_form = 1,
    .open = nullptr,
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
};

const screen_module recover_module = {
    .screen = SCREEN_RECOVER,
    .goto_name = nullptr,
    .window_name = "recover",
    .window_owner = SCREEN_RECOVER,
    .is_form = 1,
    .open = nullptr,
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
};
