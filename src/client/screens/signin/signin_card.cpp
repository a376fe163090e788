#include "signin_card.h"

#include <allegro5/allegro_font.h>
#include <string.h>

#include <algorithm>

#include "password.h"
#include "pwgen.h"
#include "q_gui_text.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "signin_start.h"
#include "theme.h"

namespace {

app_ctx *app_of(void *user_data) { return (app_ctx *)user_data; }

bool card_ready(const app_ctx *app) { return app && app->gui && app->login.window >= 0; }

/* One caption-and-field row: the caption, a gap of 4, the field, a gap. */
float block_height(const app_ctx *app) {
    const float s = app->ui_scale;
    return screen_line_height(app) + 4.0f + LOGIN_FIELD_H * s + 12.0f * s;
}

void set_checked(app_ctx *app, int id, int *field, int on) {
    if (*field == on) return; /* a box already in that state is left alone */
    *field = on;
    if (app->gui) q_gui_checkbox_set_checked(app->gui, id, on);
}

/* A caption at y and its field below it; returns the y of the next block. */
float place_block(app_ctx *app, int label, int field, float x, float y, float w) {
    const float s = app->ui_scale, lh = screen_line_height(app);
    q_gui_widget_set_rect(app->gui, label, x, y, w, lh);
    q_gui_widget_set_rect(app->gui, field, x, y + lh + 4.0f, w, LOGIN_FIELD_H * s);
    return y + block_height(app);
}

void focus_first_empty(app_ctx *app) {
    int id = app->login.pass, which = FOCUS_PASSWORD;
    if (app->login_server.len == 0) {
        id = app->login.server;
        which = FOCUS_SERVER;
    } else if (app->login_user.len == 0) {
        id = app->login.user;
        which = FOCUS_USER;
    }
    app->focus_field = which;
    if (id >= 0) q_gui_set_focus(app->gui, id);
}

/* Account creation asks for the password twice; the card stops here when
 * the two differ. Returns true when the submit may go on. */
bool confirmation_matches(app_ctx *app) {
    const char *typed = app->login.confirm >= 0 ? q_gui_textarea_get_text(app->gui, app->login.confirm) : "";
    if (!typed || !typed[0]) {
        status_set(app, STATUS_ERROR, "Type the password again to confirm.");
        return false;
    }
    /* The same cleaning the password line went through, so that the two
     * compare as the sign-in will use them. */
    text_line again;
    text_line_init(&again, 1);
    text_line_set(&again, typed);
    bool same = again.len == app->login_pass.len &&
                secure_equal(again.buf, app->login_pass.buf, (size_t)app->login_pass.len) == 1;
    text_line_clear(&again);
    if (!same) {
        status_set(app, STATUS_ERROR, "The two passwords do not match.");
        return false;
    }
    return true;
}

/* A submit that passed the card's checks starts the sign-in. */
void hand_over(app_ctx *app, int create) {
    app->backup_prompts_enabled = 1;
    login_start(app, create);
}

}  // namespace

void login_card_reset(login_card *card) {
    if (!card) return;
    card->status_h = 0.0f;
    int *ids[] = {&card->window,
                  &card->title,
                  &card->subtitle,
                  &card->recent_label,
                  &card->recent_combo,
                  &card->server_label,
                  &card->server,
                  &card->user_label,
                  &card->user,
                  &card->pass_label,
                  &card->pass,
                  &card->confirm_label,
                  &card->confirm,
                  &card->name_label,
                  &card->name,
                  &card->remember_me,
                  &card->remember_password,
                  &card->auto_sign_in,
                  &card->forgot,
                  &card->submit,
                  &card->mode,
                  &card->status};
    for (int *id : ids)
        *id = -1;
}

void login_card_metrics(const app_ctx *app, float *w_out, float *h_out, float *x_out, float *y_out) {
    if (!app) return;
    const float s = app->ui_scale, lh = screen_line_height(app), row = block_height(app);
    const float W = (float)app->display_w, H = (float)app->display_h;
    float w = std::min(W - 32.0f * s, LOGIN_CARD_MAX_W * s);
    float h = lh + lh + 32.0f * s + 12.0f * s + 3.0f * row + 4.0f * (lh + 6.0f) + 12.0f * s + LOGIN_BUTTON_H * s +
              12.0f * s + LOGIN_BUTTON_H * s + 12.0f * s + lh;
    if (app->recent_count > 1) h += row;
    if (app->create_account) h += 2.0f * row;
    /* The status line below the buttons wraps: every line of it shows. */
    if (app->login.status_h > lh) h += app->login.status_h - lh;
    if (w_out) *w_out = w;
    if (h_out) *h_out = h;
    if (x_out) *x_out = (W - w) / 2.0f;
    if (y_out) *y_out = std::max(16.0f * s, (H - h) / 2.0f);
}

int login_add_field(app_ctx *app, const char *label, int masked, int *label_id) {
    if (label_id) *label_id = -1;
    if (!card_ready(app)) return -1;
    int lid = q_gui_add_label(app->gui, app->login.window, label, 0, 0, 10, 10, 0);
    screen_widget_style(app, lid, UI_STYLE_MUTED);
    int fid = q_gui_add_textarea(app->gui, app->login.window, 0, 0, 10, 10, 0, LOGIN_FIELD_MAX, NULL, NULL);
    screen_widget_style(app, fid, UI_STYLE_INPUT);
    if (masked && fid >= 0) q_gui_textarea_set_mask_char(app->gui, fid, LOGIN_MASK_CHAR);
    if (label_id) *label_id = lid;
    return fid;
}

void login_build(app_ctx *app) {
    if (!app || !app->gui) return;
    login_card_reset(&app->login);
    float w, h, x, y;
    login_card_metrics(app, &w, &h, &x, &y);
    Q_GUI_THEME window_theme;
    ui_widget_style(UI_STYLE_WINDOW, &window_theme);
    q_gui_set_theme(app->gui, &window_theme);
    app->login.window = q_gui_add_window(app->gui, "login", x, y, w, h);
    if (app->login.window < 0) return;
    q_gui_window_set_flags(app->gui, app->login.window, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    login_card *c = &app->login;
    Q_GUI_CTX *g = app->gui;

    c->title = q_gui_add_label(g, c->window, "Kestrune", 0, 0, 10, 10, 1);
    screen_widget_style(app, c->title, UI_STYLE_TITLE);
    c->subtitle = q_gui_add_label(g, c->window, "", 0, 0, 10, 10, 1);
    screen_widget_style(app, c->subtitle, UI_STYLE_MUTED);

    if (app->recent_count > 1) {
        c->recent_label = q_gui_add_label(g, c->window, "Recent servers", 0, 0, 10, 10, 0);
        screen_widget_style(app, c->recent_label, UI_STYLE_MUTED);
        c->recent_combo = q_gui_add_combobox(g, c->window, 0, 0, 10, 10, login_recent_server_cb, app);
        screen_widget_style(app, c->recent_combo, UI_STYLE_INPUT);
        for (int i = 0; i < app->recent_count && i < APP_RECENT_MAX; i++)
            q_gui_combobox_add_item(g, c->recent_combo, app->recent_servers[i]);
        q_gui_combobox_set_selected(g, c->recent_combo, 0);
    }

    c->server = login_add_field(app, "Server (host:port)", 0, &c->server_label);
    c->user = login_add_field(app, "Username", 0, &c->user_label);
    c->pass = login_add_field(app, "Password", 1, &c->pass_label);
    c->confirm = login_add_field(app, "Confirm password", 1, &c->confirm_label);
    c->name = login_add_field(app, "Display name (what contacts see)", 0, &c->name_label);

    c->remember_me =
        q_gui_add_checkbox(g, c->window, "Remember me", 0, 0, 10, 10, app->remember_me, login_remember_me_cb, app);
    c->remember_password = q_gui_add_checkbox(g, c->window, "Remember password (not secure)", 0, 0, 10, 10,
                                              app->remember_password, login_remember_password_cb, app);
    c->auto_sign_in = q_gui_add_checkbox(g, c->window, "Sign in automatically", 0, 0, 10, 10, app->auto_sign_in,
                                         login_auto_signin_cb, app);
    screen_widget_style(app, c->remember_me, UI_STYLE_INPUT);
    screen_widget_style(app, c->remember_password, UI_STYLE_INPUT);
    screen_widget_style(app, c->auto_sign_in, UI_STYLE_INPUT);

    c->forgot = q_gui_add_button(g, c->window, "Forgot password?", 0, 0, 10, 10, 0, login_forgot_cb, app);
    screen_widget_style(app, c->forgot, UI_STYLE_SECONDARY);
    c->submit = q_gui_add_button(g, c->window, "Log in", 0, 0, 10, 10, 0, login_submit_cb, app);
    screen_widget_style(app, c->submit, UI_STYLE_PRIMARY);
    c->mode = q_gui_add_button(g, c->window, "Create an account", 0, 0, 10, 10, 0, login_toggle_mode_cb, app);
    screen_widget_style(app, c->mode, UI_STYLE_SECONDARY);
    c->status = q_gui_add_label(g, c->window, "", 0, 0, 10, 10, 1);

    login_layout(app);
    q_gui_textarea_set_text(g, c->server, text_line_str(&app->login_server));
    q_gui_textarea_set_text(g, c->user, text_line_str(&app->login_user));
    q_gui_textarea_set_text(g, c->pass, text_line_str(&app->login_pass));
    login_set_mode_texts(app);
    status_refresh(app);
    focus_first_empty(app);
}

void login_layout(app_ctx *app) {
    if (!card_ready(app)) return;
    Q_GUI_CTX *g = app->gui;
    login_card *c = &app->login;
    const float s = app->ui_scale, lh = screen_line_height(app);
    float w;
    login_card_metrics(app, &w, NULL, NULL, NULL);
    const float x = 16.0f * s, cw = w - 32.0f * s;

    q_gui_widget_set_rect(g, c->title, x, 16.0f * s, cw, lh);
    const float sub_y = 16.0f * s + lh + 2.0f;
    q_gui_widget_set_rect(g, c->subtitle, x, sub_y, cw, lh);

    float y = sub_y + lh + 12.0f * s;
    if (c->recent_combo >= 0) y = place_block(app, c->recent_label, c->recent_combo, x, y, cw);
    y = place_block(app, c->server_label, c->server, x, y, cw);
    const int create = app->create_account ? 1 : 0;
    q_gui_widget_set_visible(g, c->name_label, create);
    q_gui_widget_set_visible(g, c->name, create);
    q_gui_widget_set_visible(g, c->confirm_label, create);
    q_gui_widget_set_visible(g, c->confirm, create);
    if (create) y = place_block(app, c->name_label, c->name, x, y, cw);
    y = place_block(app, c->user_label, c->user, x, y, cw);
    y = place_block(app, c->pass_label, c->pass, x, y, cw);
    if (create) y = place_block(app, c->confirm_label, c->confirm, x, y, cw);

    const int boxes[] = {c->remember_me, c->remember_password, c->auto_sign_in};
    for (int id : boxes) {
        q_gui_widget_set_rect(g, id, x, y, cw, lh);
        y += lh + 6.0f;
    }

    const float text_w = (float)std::max(q_gui_text_width(app->fonts.font, "Forgot password?"),
                                         q_gui_text_width(app->fonts.font, "Suggest password"));
    const float fw = text_w + 16.0f * s;
    q_gui_widget_set_rect(g, c->forgot, (w - fw) / 2.0f, y - 2.0f * s, fw, lh + 2.0f * s);

    const float b = y + 6.0f + lh + 12.0f * s, step = LOGIN_BUTTON_H * s + 12.0f * s;
    q_gui_widget_set_rect(g, c->submit, x, b, cw, LOGIN_BUTTON_H * s);
    q_gui_widget_set_rect(g, c->mode, x, b + step, cw, LOGIN_BUTTON_H * s);
    q_gui_widget_set_rect(g, c->status, x, b + 2.0f * step, cw, std::max(lh, c->status_h));
    /* The width may have changed: wrap the status again (the card grows or
     * shrinks with it). */
    status_refresh(app);
}

void login_resize_window(app_ctx *app) {
    if (!card_ready(app)) return;
    float w, h, x, y;
    login_card_metrics(app, &w, &h, &x, &y);
    const float H = (float)app->display_h;
    if (y + h > H) y = H - h;
    if (y < 0.0f) y = 0.0f;
    /* The widgets keep their pixel places; login_layout sets them. */
    q_gui_window_set_rect_axes(app->gui, app->login.window, x, y, w, h, 0, 0);
}

void login_set_mode_texts(app_ctx *app) {
    if (!card_ready(app)) return;
    const bool create = app->create_account != 0;
    q_gui_label_set_text(app->gui, app->login.subtitle, create ? "Create your account" : "Sign in");
    q_gui_button_set_label(app->gui, app->login.submit, create ? "Create account" : "Log in");
    q_gui_button_set_label(app->gui, app->login.mode, create ? "Back to sign in" : "Create an account");
    q_gui_button_set_label(app->gui, app->login.forgot, create ? "Suggest password" : "Forgot password?");
}

void login_read_fields(app_ctx *app) {
    if (!card_ready(app)) return;
    if (app->login.server >= 0) text_line_set(&app->login_server, q_gui_textarea_get_text(app->gui, app->login.server));
    if (app->login.user >= 0) text_line_set(&app->login_user, q_gui_textarea_get_text(app->gui, app->login.user));
    if (app->login.pass >= 0) text_line_set(&app->login_pass, q_gui_textarea_get_text(app->gui, app->login.pass));
}

void login_submit(app_ctx *app) {
    if (!app) return;
    login_read_fields(app);
    if (!app->create_account) {
        hand_over(app, 0);
        return;
    }
    /* An empty password is reported by the sign-in itself. */
    if (app->login_pass.len > 0 && !confirmation_matches(app)) return;
    hand_over(app, 1);
}

void login_submit_cb(int id, void *user_data) {
    (void)id;
    login_submit(app_of(user_data));
}

void login_toggle_mode_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    app->create_account = !app->create_account;
    if (app->gui && app->login.confirm >= 0) q_gui_textarea_set_text(app->gui, app->login.confirm, "");
    status_set(app, STATUS_INFO, "");
    login_set_mode_texts(app);
    login_layout(app);
    login_resize_window(app);
}

void login_forgot_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    if (!app->create_account) {
        login_read_fields(app);
        status_set(app, STATUS_INFO, "");
        recover_open(app);
        return;
    }
    char suggestion[PWGEN_SUGGEST_SIZE];
    if (pwgen_suggest(PWGEN_SUGGEST_WORDS, suggestion, sizeof suggestion) != PWGEN_OK) return;
    if (app->gui) {
        q_gui_textarea_set_text(app->gui, app->login.pass, suggestion);
        q_gui_textarea_set_text(app->gui, app->login.confirm, suggestion);
    }
    text_line_set(&app->login_pass, suggestion);
    /* Shown so that the user can note it: the fields only show '*'. */
    status_set(app, STATUS_SUCCESS, suggestion);
    secure_wipe(suggestion, sizeof suggestion);
}

void login_recent_server_cb(int id, int index, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!card_ready(app) || app->login.recent_combo < 0) return;
    if (index < 0 || index >= app->recent_count) return;
    const char *server = q_gui_combobox_get_item(app->gui, app->login.recent_combo, index);
    if (!server || !server[0]) return;
    q_gui_textarea_set_text(app->gui, app->login.server, server);
    text_line_set(&app->login_server, server);
}

void login_remember_me_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    app->remember_me = checked ? 1 : 0;
    if (!checked) {
        set_checked(app, app->login.remember_password, &app->remember_password, 0);
        set_checked(app, app->login.auto_sign_in, &app->auto_sign_in, 0);
    }
}

void login_remember_password_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    app->remember_password = checked ? 1 : 0;
    if (checked)
        set_checked(app, app->login.remember_me, &app->remember_me, 1);
    else
        set_checked(app, app->login.auto_sign_in, &app->auto_sign_in, 0);
}

void login_auto_signin_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    app->auto_sign_in = checked ? 1 : 0;
    if (checked) {
        set_checked(app, app->login.remember_password, &app->remember_password, 1);
        set_checked(app, app->login.remember_me, &app->remember_me, 1);
    }
}

void status_refresh(app_ctx *app) {
    if (!app || !app->gui || app->login.status < 0) return;
    Q_GUI_THEME theme;
    ui_widget_style(UI_STYLE_MUTED, &theme);
    theme.text_normal = theme.text_hover = theme.text_active = theme_al_color(status_slot(app->status_kind));
    q_gui_widget_set_theme(app->gui, app->login.status, &theme);
    const float before = app->login.status_h;
    app->login.status_h = screen_status_label(app, app->login.status, app->status_text);
    /* A status of more lines makes the card taller; fewer, shorter again
     * (also right after the card was built, which measured it as one line). */
    if (app->login.status_h != before) login_resize_window(app);
}

namespace {

/* Back on the sign-in card: the account form returns to the sign-in form;
 * the sign-in form asks before the program ends. */
void back_login(app_ctx *app) {
    if (app->create_account) {
        login_toggle_mode_cb(-1, app);
        return;
    }
    app->back_ask = BACK_ASK_QUIT;
}

}  // namespace

const screen_module signin_module = {
    .screen = SCREEN_LOGIN,
    .goto_name = nullptr,
    .window_name = "login",
    .window_owner = SCREEN_LOGIN,
    .is_form = 0,
    .open = nullptr,
    .frame = nullptr,
    .layout = login_layout,
    .enter = login_submit,
    .back = back_login,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = nullptr,
    .release = nullptr,
};
