#include "delacct.h"

#include <string.h>

#include "connect_dialogs.h"
#include "form.h"
#include "screen_kit.h"
#include "theme.h"

const char delacct_warning[] =
    "This permanently deletes your account on this server: your keys and devices, every message you sent, the files "
    "you uploaded, and your place in every conversation. This device forgets the account too. People you talked to "
    "keep the copies they already received. There is no undo.";

namespace {

constexpr char kTitle[] = "Delete my account";

app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_DELACCT]; }

bool built(const app_ctx *app) { return app->gui && window_of(app) >= 0; }

static_assert(sizeof(app_ctx{}.delacct_para) / sizeof(int) == DELACCT_PARAGRAPH_LINES, "one label per line");

}  // namespace

const char *delacct_result_text(int result) {
    switch (result) {
        case 1:
            return "Wrong password. Nothing was deleted.";
        case 2:
            return "You are this server's only admin: make someone else admin first.";
        case 3:
            return "Too many attempts. Wait a minute and try again.";
        default:
            return "The server could not delete the account. Try again later.";
    }
}

void delacct_open(app_ctx *app) {
    if (!app) return;
    app->delacct_busy = 0;
    app->delacct_entered = 1;
    app->screen = SCREEN_DELACCT;
}

void delacct_build(app_ctx *app) {
    if (!app || !app->gui || window_of(app) >= 0) return;
    const int win = form_window_new(app, "delacct");
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    /* The form is short: its content does not scroll. */
    q_gui_window_set_flags(gui, win, 0xC0);
    app->delacct_title = form_add_label(app, win, kTitle, FORM_ROLE_TITLE);
    app->delacct_cancel_button = q_gui_add_button(gui, win, "Cancel", 0, 0, 10, 10, 1, delacct_cancel_cb, app);
    screen_widget_style(app, app->delacct_cancel_button, UI_STYLE_SECONDARY);
    for (int &id : app->delacct_para)
        id = form_add_label(app, win, "", FORM_ROLE_BODY);
    app->delacct_password_label = form_add_label(app, win, "Your password", FORM_ROLE_BODY);
    app->delacct_password_field = form_add_password(app, win);
    app->delacct_delete_button =
        q_gui_add_button(gui, win, "Delete my account forever", 0, 0, 10, 10, 1, delacct_confirm_cb, app);
    screen_widget_style(app, app->delacct_delete_button, UI_STYLE_DANGER);
    app->delacct_status_label = form_add_label(app, win, "", FORM_ROLE_BODY);
    delacct_layout(app);
}

void delacct_layout(app_ctx *app) {
    if (!app || !built(app)) return;
    Q_GUI_CTX *gui = app->gui;
    const float s = app->ui_scale, lh = screen_line_height(app), x0 = 16 * s, w = (float)app->display_w - 32 * s;
    window_fill_display(gui, window_of(app), (float)app->display_w, (float)app->display_h, 0, 0);
    form_place_title(app, app->delacct_title, kTitle);
    q_gui_widget_set_rect(gui, app->delacct_cancel_button, x0 + w - 120 * s, x0 - 6 * s, 120 * s, 40 * s);
    const int used = set_wrapped_labels(app, delacct_warning, app->delacct_para, DELACCT_PARAGRAPH_LINES, w - 8);
    float y = form_header_bottom(app) + 16 * s;
    for (int i = 0; i < DELACCT_PARAGRAPH_LINES; i++) {
        q_gui_widget_set_rect(gui, app->delacct_para[i], x0, y, w, lh);
        if (i < used) y += lh + 2;
    }
    q_gui_widget_set_rect(gui, app->delacct_password_label, x0, y + 16 * s, w, lh);
    const float field_y = y + 16 * s + lh + 4;
    q_gui_widget_set_rect(gui, app->delacct_password_field, x0, field_y, w, 40 * s);
    const float button_y = field_y + 40 * s + 16 * s;
    q_gui_widget_set_rect(gui, app->delacct_delete_button, x0, button_y, w, 42 * s);
    q_gui_widget_set_rect(gui, app->delacct_status_label, x0, button_y + 42 * s + 6, w, lh);
}

void delacct_poll(app_ctx *app) {
    if (!app || !app->delacct_busy) return;
    if (!app->client) {
        app->delacct_busy = 0;
        return;
    }
    uint8_t result = 0;
    if (kestrune_client_take_delete_result(app->client, &result) != 1) return;
    app->delacct_busy = 0;
    if (result == 0)
        kestrune_app_account_deleted(app);
    else
        status_set(app, STATUS_ERROR, delacct_result_text(result));
}

void delacct_frame(app_ctx *app) {
    if (!app) return;
    delacct_build(app);
    if (app->delacct_entered && built(app)) {
        form_wipe_widget(app, app->delacct_password_field);
        q_gui_set_focus(app->gui, app->delacct_password_field);
        status_set(app, STATUS_INFO, "");
        app->delacct_entered = 0;
    }
    delacct_poll(app);
    if (app->screen != SCREEN_DELACCT || !built(app)) return;
    Q_GUI_THEME theme;
    ui_widget_style(UI_STYLE_MUTED, &theme);
    theme.text_normal = theme.text_hover = theme.text_active = theme_al_color(status_slot(app->status_kind));
    q_gui_widget_set_theme(app->gui, app->delacct_status_label, &theme);
    (void)screen_status_label(app, app->delacct_status_label, app->status_text);
    q_gui_draw(app->gui);
    form_draw_header_rule(app, window_of(app));
}

void delacct_submit(app_ctx *app) {
    if (!app || !built(app) || app->delacct_password_field < 0 || !app->client || app->delacct_busy) return;
    const char *password = q_gui_textarea_get_text(app->gui, app->delacct_password_field);
    if (!password || !password[0]) {
        status_set(app, STATUS_ERROR, "Enter your password to confirm.");
        return;
    }
    /* The client keeps its own copy: the field's is overwritten at once. */
    if (kestrune_client_delete_account(app->client, password) != 0) {
        status_set(app, STATUS_ERROR, "Not connected.");
        return;
    }
    form_wipe_widget(app, app->delacct_password_field);
    app->delacct_busy = 1;
    status_set(app, STATUS_INFO, "Deleting your account…");
}

void delacct_confirm_cb(int id, void *user_data) {
    (void)id;
    delacct_submit(app_of(user_data));
}

void delacct_cancel(app_ctx *app) {
    if (!app || app->delacct_busy) return;
    if (built(app)) form_wipe_widget(app, app->delacct_password_field);
    app->screen = SCREEN_SETTINGS;
}

void delacct_cancel_cb(int id, void *user_data) {
    (void)id;
    delacct_cancel(app_of(user_data));
}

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
    .take = nullptr,
    .init = nullptr,
    .release = nullptr,
};
