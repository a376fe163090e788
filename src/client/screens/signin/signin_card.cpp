#include "signin_card.h"

#include <allegro5/allegro_font.h>
#include <string.h>

#include <algorithm>

#include "connect_dialogs.h"
#include "pwgen.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "signin_start.h"
#include "text_rules.h"
#include "theme.h"

namespace {

/* The first number a taken suggestion is tried again with. */
constexpr int kFirstVariant = 2;

app_ctx *app_of(void *user_data) { return (app_ctx *)user_data; }

/* The area's record when it was made already: what only reads it does not
 * make it (nor make it again after shutdown freed it). */
const signin_state *signin_peek(const app_ctx *app) {
    return app ? (const signin_state *)app->screen_state[SCREEN_LOGIN] : nullptr;
}

bool card_ready(const app_ctx *app) {
    const signin_state *si = signin_peek(app);
    return si && app->gui && si->login.window >= 0;
}

void set_checked(app_ctx *app, int id, int *field, int on) {
    if (*field == on) return; /* a box already in that state is left alone */
    *field = on;
    if (app->gui) q_gui_checkbox_set_checked(app->gui, id, on);
}

const char *subtitle_text(const signin_state *si) { return si->create_account ? "Create your account" : "Sign in"; }
const char *submit_text(const signin_state *si) { return si->create_account ? "Create account" : "Log in"; }
const char *mode_text(const signin_state *si) { return si->create_account ? "Back to sign in" : "Create an account"; }
const char *forgot_text(const signin_state *si) { return si->create_account ? "Suggest password" : "Forgot password?"; }

/* Where every part of the card goes, in the card's own coordinates, and
 * the card's size: one column of the screen frame inside the card. The
 * same plan sizes the window and places the widgets. */
struct CardPlan {
    ui_frame_metrics m;
    float w = 0, h = 0;
    ui_rect title{}, subtitle{};
    ui_rect recent_label{}, recent{}, server_label{}, server{}, name_label{}, name{};
    ui_rect user_label{}, user{}, pass_label{}, pass{}, confirm_label{}, confirm{};
    ui_rect boxes[3]{};
    ui_rect forgot{}, submit{}, mode{}, status{}, remove_data{};
};

constexpr char kRemoveData[] = "Remove its data from this device…";

void plan_card(const app_ctx *app, const signin_state *si, CardPlan *p) {
    const float W = (float)app->display_w, H = (float)app->display_h;
    p->m = ui_frame_metrics_of(&app->fonts, W, H);
    const ui_frame_metrics &m = p->m;
    p->w = std::max(0.0f, std::min(W - 2.0f * m.margin, LOGIN_CARD_MAX_W * m.scale));
    ui_column c;
    ui_column_begin(&c, &m, m.margin);
    c.x = m.margin;
    c.w = std::max(0.0f, p->w - 2.0f * m.margin);
    /* The title in the heading font, as a label whose text starts at the
     * column's edge like every other part. */
    const float heading_h = m.heading ? (float)al_get_font_line_height(m.heading) : m.line_h;
    /* The subtitle belongs to the title: a label's gap under it, as a
     * field's caption is to its field. */
    p->title = ui_rect{c.x - UI_FRAME_LABEL_PAD, c.y, c.w + 2.0f * UI_FRAME_LABEL_PAD, heading_h};
    c.y += heading_h + m.label_gap;
    p->subtitle = ui_column_text(&c, subtitle_text(si), nullptr);
    if (si->recent_count > 1) p->recent = ui_column_field(&c, 0, &p->recent_label);
    p->server = ui_column_field(&c, 0, &p->server_label);
    const bool create = si->create_account != 0;
    if (create) p->name = ui_column_field(&c, 0, &p->name_label);
    p->user = ui_column_field(&c, 0, &p->user_label);
    p->pass = ui_column_field(&c, 0, &p->pass_label);
    if (create) p->confirm = ui_column_field(&c, 0, &p->confirm_label);
    /* The three check boxes are one block, a label's gap apart. */
    const ui_rect boxes = ui_column_take(&c, 3.0f * m.line_h + 2.0f * m.label_gap);
    for (int i = 0; i < 3; i++)
        p->boxes[i] = ui_rect{boxes.x, boxes.y + (float)i * (m.line_h + m.label_gap), boxes.w, m.line_h};
    const char *forgot = forgot_text(si), *submit = submit_text(si), *mode = mode_text(si);
    (void)ui_column_buttons(&c, &forgot, 1, 0, &p->forgot);
    (void)ui_column_buttons(&c, &submit, 1, 1, &p->submit);
    (void)ui_column_buttons(&c, &mode, 1, 1, &p->mode);
    /* The status line wraps: every line of it shows, the card grows. */
    p->status = ui_column_text(&c, app->status_text, nullptr);
    if (si->gone_dir[0]) {
        const char *remove = kRemoveData;
        (void)ui_column_buttons(&c, &remove, 1, 1, &p->remove_data);
    }
    p->h = c.y - m.spacing + m.margin;
}

void put(Q_GUI_CTX *gui, int id, ui_rect r) {
    if (id >= 0) q_gui_widget_set_rect(gui, id, r.x, r.y, r.w, r.h);
}

void focus_first_empty(app_ctx *app) {
    signin_state *si = signin_of(app);
    int id = si->login.pass, which = FOCUS_PASSWORD;
    if (app->login_server.len == 0) {
        id = si->login.server;
        which = FOCUS_SERVER;
    } else if (app->login_user.len == 0) {
        id = si->login.user;
        which = FOCUS_USER;
    }
    si->focus_field = which;
    if (id >= 0) q_gui_set_focus(app->gui, id);
}

/* Account creation asks for the password twice; the card stops here when
 * the two differ. Returns true when the submit may go on. */
bool confirmation_matches(app_ctx *app) {
    const signin_state *si = signin_of(app);
    const char *typed = si->login.confirm >= 0 ? q_gui_textarea_get_text(app->gui, si->login.confirm) : "";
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

/* A display name longer than an account's name may be is refused with the
 * limit, not cut: the rest of a longer name was dropped without a word.
 * Blanks around it do not count. Returns true when it fits. */
bool display_name_fits(app_ctx *app) {
    const signin_state *si = signin_of(app);
    const char *typed = si->login.name >= 0 ? q_gui_textarea_get_text(app->gui, si->login.name) : "";
    size_t start = 0, end = strlen(typed);
    while (start < end && (typed[start] == ' ' || typed[start] == '\t'))
        start++;
    while (end > start && (typed[end - 1] == ' ' || typed[end - 1] == '\t'))
        end--;
    if (end - start <= SIGNIN_DISPLAY_NAME_MAX) return true;
    char line[STATUS_TEXT_SIZE];
    (void)snprintf(line, sizeof line, SIGNIN_DISPLAY_NAME_TOO_LONG, (unsigned)SIGNIN_DISPLAY_NAME_MAX,
                   (unsigned)(end - start));
    status_set(app, STATUS_ERROR, line);
    if (si->login.name >= 0) q_gui_set_focus(app->gui, si->login.name);
    return false;
}

/* A submit that passed the card's checks starts the sign-in. */
void hand_over(app_ctx *app, int create) {
    app->backup_prompts_enabled = 1;
    login_start(app, create);
}

/* A card taller than the display holds (create mode in a short or narrow
 * window) scrolls, and the status line that tells why a submit did nothing
 * may be below the view: for an error or a warning the card scrolls until
 * that line shows. */
void show_status(app_ctx *app) {
    if (!card_ready(app)) return;
    Q_GUI_WINDOW *win = q_gui_get_window(app->gui, signin_of(app)->login.window);
    if (!win) return;
    CardPlan p;
    plan_card(app, signin_of(app), &p);
    const float bottom = p.status.y + p.status.h + p.m.margin;
    if (bottom - win->scroll_y > win->h) win->scroll_y = bottom - win->h;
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
                  &card->status,
                  &card->remove_data,
                  &card->bottom};
    for (int *id : ids)
        *id = -1;
}

void login_card_metrics(const app_ctx *app, float *w_out, float *h_out, float *x_out, float *y_out) {
    const signin_state *si = signin_peek(app);
    if (!si) return;
    CardPlan p;
    plan_card(app, si, &p);
    /* The card keeps the frame's margin on every side; what does not fit
     * in that height scrolls inside it. */
    const float H = (float)app->display_h;
    const float h = std::max(1.0f, std::min(p.h, H - 2.0f * p.m.margin));
    if (w_out) *w_out = p.w;
    if (h_out) *h_out = h;
    if (x_out) *x_out = ((float)app->display_w - p.w) / 2.0f;
    if (y_out) *y_out = std::max(p.m.margin, (H - h) / 2.0f);
}

int login_add_field(app_ctx *app, const char *label, int masked, int *label_id) {
    if (label_id) *label_id = -1;
    if (!card_ready(app)) return -1;
    signin_state *si = signin_of(app);
    int lid = q_gui_add_label(app->gui, si->login.window, label, 0, 0, 10, 10, 0);
    screen_widget_style(app, lid, UI_STYLE_MUTED);
    int fid = q_gui_add_textarea(app->gui, si->login.window, 0, 0, 10, 10, 0, LOGIN_FIELD_MAX, NULL, NULL);
    screen_widget_style(app, fid, UI_STYLE_INPUT);
    if (masked && fid >= 0) q_gui_textarea_set_mask_char(app->gui, fid, LOGIN_MASK_CHAR);
    if (label_id) *label_id = lid;
    return fid;
}

void login_build(app_ctx *app) {
    signin_state *si = signin_of(app);
    if (!si || !app->gui) return;
    login_card_reset(&si->login);
    float w, h, x, y;
    login_card_metrics(app, &w, &h, &x, &y);
    Q_GUI_THEME window_theme;
    ui_widget_style(UI_STYLE_WINDOW, &window_theme);
    q_gui_set_theme(app->gui, &window_theme);
    si->login.window = q_gui_add_window(app->gui, "login", x, y, w, h);
    app->screen_window[SCREEN_LOGIN] = si->login.window;
    if (si->login.window < 0) return;
    q_gui_window_set_flags(app->gui, si->login.window,
                           Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE | Q_GUI_WIN_SCROLLING | Q_GUI_WIN_NO_HSCROLL);
    login_card *c = &si->login;
    Q_GUI_CTX *g = app->gui;

    c->title = ui_frame_add_text(g, c->window, "Kestrune", UI_STYLE_TITLE);
    c->subtitle = ui_frame_add_text(g, c->window, "", UI_STYLE_MUTED);

    if (si->recent_count > 1) {
        c->recent_label = q_gui_add_label(g, c->window, "Recent servers", 0, 0, 10, 10, 0);
        screen_widget_style(app, c->recent_label, UI_STYLE_MUTED);
        c->recent_combo = q_gui_add_combobox(g, c->window, 0, 0, 10, 10, login_recent_server_cb, app);
        screen_widget_style(app, c->recent_combo, UI_STYLE_INPUT);
        for (int i = 0; i < si->recent_count && i < APP_RECENT_MAX; i++)
            q_gui_combobox_add_item(g, c->recent_combo, si->recent_servers[i]);
        q_gui_combobox_set_selected(g, c->recent_combo, 0);
    }

    c->server = login_add_field(app, "Server (host:port)", 0, &c->server_label);
    c->user = login_add_field(app, "Username", 0, &c->user_label);
    c->pass = login_add_field(app, "Password", 1, &c->pass_label);
    c->confirm = login_add_field(app, "Confirm password", 1, &c->confirm_label);
    c->name = login_add_field(app, "Display name (what contacts see)", 0, &c->name_label);

    c->remember_me =
        q_gui_add_checkbox(g, c->window, "Remember me", 0, 0, 10, 10, si->remember_me, login_remember_me_cb, app);
    c->remember_password = q_gui_add_checkbox(g, c->window, "Remember password (not secure)", 0, 0, 10, 10,
                                              si->remember_password, login_remember_password_cb, app);
    c->auto_sign_in = q_gui_add_checkbox(g, c->window, "Sign in automatically", 0, 0, 10, 10, si->auto_sign_in,
                                         login_auto_signin_cb, app);
    screen_widget_style(app, c->remember_me, UI_STYLE_INPUT);
    screen_widget_style(app, c->remember_password, UI_STYLE_INPUT);
    screen_widget_style(app, c->auto_sign_in, UI_STYLE_INPUT);

    c->forgot = ui_frame_add_button(g, c->window, "Forgot password?", UI_BUTTON_PLAIN, login_forgot_cb, app);
    c->submit = ui_frame_add_button(g, c->window, "Log in", UI_BUTTON_PRIMARY, login_submit_cb, app);
    c->mode = ui_frame_add_button(g, c->window, "Create an account", UI_BUTTON_SECONDARY, login_toggle_mode_cb, app);
    c->status = ui_frame_add_text(g, c->window, "", UI_STYLE_MUTED);
    c->remove_data = ui_frame_add_button(g, c->window, kRemoveData, UI_BUTTON_DANGER, login_remove_data_cb, app);
    /* Blank: the card's bottom margin, kept below the last part when the
     * card scrolls. */
    c->bottom = q_gui_add_label(g, c->window, "", 0, 0, 10, 10, 0);

    login_layout(app);
    q_gui_textarea_set_text(g, c->server, text_line_str(&app->login_server));
    q_gui_textarea_set_text(g, c->user, text_line_str(&app->login_user));
    q_gui_textarea_set_text(g, c->pass, text_line_str(&app->login_pass));
    login_set_mode_texts(app);
    status_refresh(app);
    focus_first_empty(app);
    /* Built again (a rebuild of the toolkit) while another screen is shown:
     * the card stays closed until it is shown, so that no click meant for
     * that screen lands on it before the next frame. */
    if (app->screen != SCREEN_LOGIN) q_gui_close_window(g, c->window);
}

void login_layout(app_ctx *app) {
    if (!card_ready(app)) return;
    signin_state *si = signin_of(app);
    Q_GUI_CTX *g = app->gui;
    login_card *c = &si->login;
    CardPlan p;
    plan_card(app, si, &p);
    const float column_w = p.status.w - 2.0f * UI_FRAME_LABEL_PAD;

    q_gui_widget_set_font(g, c->title, p.m.heading);
    put(g, c->title, p.title);
    (void)ui_frame_set_text(g, c->subtitle, &p.m, column_w, subtitle_text(si));
    put(g, c->subtitle, p.subtitle);
    put(g, c->recent_label, p.recent_label);
    put(g, c->recent_combo, p.recent);
    put(g, c->server_label, p.server_label);
    put(g, c->server, p.server);
    const int create = si->create_account ? 1 : 0;
    q_gui_widget_set_visible(g, c->name_label, create);
    q_gui_widget_set_visible(g, c->name, create);
    q_gui_widget_set_visible(g, c->confirm_label, create);
    q_gui_widget_set_visible(g, c->confirm, create);
    if (create) {
        put(g, c->name_label, p.name_label);
        put(g, c->name, p.name);
        put(g, c->confirm_label, p.confirm_label);
        put(g, c->confirm, p.confirm);
    }
    put(g, c->user_label, p.user_label);
    put(g, c->user, p.user);
    put(g, c->pass_label, p.pass_label);
    put(g, c->pass, p.pass);
    put(g, c->remember_me, p.boxes[0]);
    put(g, c->remember_password, p.boxes[1]);
    put(g, c->auto_sign_in, p.boxes[2]);
    put(g, c->forgot, p.forgot);
    put(g, c->submit, p.submit);
    put(g, c->mode, p.mode);
    ui_frame_style_status(g, c->status, app->status_kind);
    (void)ui_frame_set_text(g, c->status, &p.m, column_w, app->status_text);
    put(g, c->status, p.status);
    q_gui_widget_set_visible(g, c->remove_data, si->gone_dir[0] ? 1 : 0);
    if (si->gone_dir[0]) put(g, c->remove_data, p.remove_data);
    put(g, c->bottom, ui_rect{0.0f, p.h - p.m.margin, 1.0f, p.m.margin});
    /* A status of more lines makes the card taller; fewer, shorter again. */
    const float before = c->status_h;
    c->status_h = p.status.h;
    if (c->status_h != before) login_resize_window(app);
}

void login_resize_window(app_ctx *app) {
    if (!card_ready(app)) return;
    signin_state *si = signin_of(app);
    float w, h, x, y;
    login_card_metrics(app, &w, &h, &x, &y);
    const float H = (float)app->display_h;
    if (y + h > H) y = H - h;
    if (y < 0.0f) y = 0.0f;
    /* The widgets keep their pixel places; login_layout sets them. */
    q_gui_window_set_rect_axes(app->gui, si->login.window, x, y, w, h, 0, 0);
}

void login_set_mode_texts(app_ctx *app) {
    if (!card_ready(app)) return;
    signin_state *si = signin_of(app);
    q_gui_label_set_text(app->gui, si->login.subtitle, subtitle_text(si));
    q_gui_button_set_label(app->gui, si->login.submit, submit_text(si));
    q_gui_button_set_label(app->gui, si->login.mode, mode_text(si));
    q_gui_button_set_label(app->gui, si->login.forgot, forgot_text(si));
}

void login_read_fields(app_ctx *app) {
    if (!card_ready(app)) return;
    signin_state *si = signin_of(app);
    if (si->login.server >= 0) text_line_set(&app->login_server, q_gui_textarea_get_text(app->gui, si->login.server));
    if (si->login.user >= 0) text_line_set(&app->login_user, q_gui_textarea_get_text(app->gui, si->login.user));
    if (si->login.pass >= 0) text_line_set(&app->login_pass, q_gui_textarea_get_text(app->gui, si->login.pass));
}

namespace {

/* The card as it is now: the offer's button shown or gone. */
void relayout_card(app_ctx *app) {
    login_layout(app);
    login_resize_window(app);
}

void remove_data_answer(app_ctx *app, const uint8_t *data) {
    (void)data;
    signin_state *si = signin_of(app);
    if (!si || !si->gone_dir[0] || app->client) return;
    char dir[APP_ACCOUNT_DIR_SIZE];
    memcpy(dir, si->gone_dir, sizeof dir);
    const bool removed_device = si->gone_why == LOGIN_DATA_DEVICE_REMOVED;
    char user[APP_USERNAME_SIZE];
    memcpy(user, si->gone_user, sizeof user);
    si->gone_dir[0] = 0;
    si->gone_user[0] = 0;
    const int left = kestrune_app_forget_account(app, dir);
    if (removed_device) {
        /* The account stays: the card keeps its name for the sign-in that
         * adds this device again, and waits for the password. */
        text_line_set(&app->login_user, user);
        if (app->gui && si->login.user >= 0) q_gui_textarea_set_text(app->gui, si->login.user, user);
        login_refocus_password(app);
    }
    status_set(app, left ? STATUS_ERROR : STATUS_SUCCESS,
               left             ? "Some of its data could not be removed from this device."
               : removed_device ? "Its old data was removed from this device. Sign in again to add this device anew."
                                : "The deleted account's data was removed from this device.");
    relayout_card(app);
}

/* "Sign in" to the account the folder already holds: the card turns to
 * signing in with the name and password as typed; the user submits. */
void sign_in_instead_answer(app_ctx *app, const uint8_t *data) {
    (void)data;
    signin_state *si = signin_of(app);
    if (!si || !si->create_account || app->client) return;
    login_toggle_mode_cb(-1, app);
    char line[STATUS_TEXT_SIZE];
    (void)snprintf(line, sizeof line, "Sign in to %s with its password.", text_line_str(&app->login_user));
    status_set(app, STATUS_INFO, line);
    if (app->gui && si->login.pass >= 0) q_gui_set_focus(app->gui, si->login.pass);
}

}  // namespace

void login_offer_data_removal(app_ctx *app, int why) {
    signin_state *si = signin_of(app);
    if (!si || !app->account_dir[0]) return;
    si->gone_why = why;
    screen_copy_cut(si->gone_dir, sizeof si->gone_dir, app->account_dir);
    screen_copy_cut(si->gone_user, sizeof si->gone_user, text_line_str(&app->login_user));
    relayout_card(app);
}

void login_remove_data_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    signin_state *si = signin_of(app);
    if (!si || !si->gone_dir[0]) return;
    char title[APP_QUESTION_TEXT_SIZE];
    (void)snprintf(title, sizeof title, "Remove %s's data from this device?", si->gone_user);
    app_ask(app, title,
            si->gone_why == LOGIN_DATA_DEVICE_REMOVED
                ? "Its messages, keys and files here are deleted; the account stays. Signing in again then adds this "
                  "device as a new one, and your backups bring the history back."
                : "Its messages, keys and files here are deleted. The account itself no longer exists.",
            nullptr, "Remove", UI_BUTTON_DANGER, SCREEN_LOGIN, remove_data_answer, nullptr, 0);
}

void login_submit(app_ctx *app) {
    signin_state *si = signin_of(app);
    if (!si) return;
    if (si->gone_dir[0]) {
        /* A new attempt: the offer was about the last one. */
        si->gone_dir[0] = 0;
        si->gone_user[0] = 0;
        relayout_card(app);
    }
    login_read_fields(app);
    if (!si->create_account) {
        hand_over(app, 0);
        return;
    }
    /* A name this device already holds is not made again (the sign-up
     * would end in "Wrong password." at best): the user is asked to sign
     * in to it instead. */
    if (login_account_held(app)) {
        char title[APP_QUESTION_TEXT_SIZE];
        (void)snprintf(title, sizeof title, "%s is already on this device", text_line_str(&app->login_user));
        app_ask(app, title, "Sign in to it instead. A new account needs another username.", nullptr, "Sign in",
                UI_BUTTON_PRIMARY, SCREEN_LOGIN, sign_in_instead_answer, nullptr, 0);
        return;
    }
    if (!display_name_fits(app)) return;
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
    signin_state *si = signin_of(app);
    if (!si) return;
    si->create_account = !si->create_account;
    if (app->gui && si->login.confirm >= 0) q_gui_textarea_set_text(app->gui, si->login.confirm, "");
    status_set(app, STATUS_INFO, "");
    login_set_mode_texts(app);
    login_layout(app);
    login_resize_window(app);
    /* The keyboard goes where the form now begins: the display name when
     * an account is being made, else the first empty sign-in field. */
    if (si->create_account && app->gui && si->login.name >= 0)
        q_gui_set_focus(app->gui, si->login.name);
    else
        focus_first_empty(app);
}

void login_forgot_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    signin_state *si = signin_of(app);
    if (!si) return;
    if (!si->create_account) {
        login_read_fields(app);
        status_set(app, STATUS_INFO, "");
        screen_open(app, SCREEN_RECOVER);
        return;
    }
    char suggestion[PWGEN_SUGGEST_SIZE];
    if (pwgen_suggest(PWGEN_SUGGEST_WORDS, suggestion, sizeof suggestion) != PWGEN_OK) return;
    if (app->gui) {
        q_gui_textarea_set_text(app->gui, si->login.pass, suggestion);
        q_gui_textarea_set_text(app->gui, si->login.confirm, suggestion);
    }
    text_line_set(&app->login_pass, suggestion);
    /* Shown so that the user can note it: the fields only show '*'. */
    status_set(app, STATUS_SUCCESS, suggestion);
    secure_wipe(suggestion, sizeof suggestion);
}

void login_recent_server_cb(int id, int index, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!card_ready(app)) return;
    signin_state *si = signin_of(app);
    if (si->login.recent_combo < 0) return;
    if (index < 0 || index >= si->recent_count) return;
    const char *server = q_gui_combobox_get_item(app->gui, si->login.recent_combo, index);
    if (!server || !server[0]) return;
    q_gui_textarea_set_text(app->gui, si->login.server, server);
    text_line_set(&app->login_server, server);
}

void login_remember_me_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    signin_state *si = signin_of(app);
    if (!si) return;
    si->remember_me = checked ? 1 : 0;
    if (!checked) {
        set_checked(app, si->login.remember_password, &si->remember_password, 0);
        set_checked(app, si->login.auto_sign_in, &si->auto_sign_in, 0);
    }
}

void login_remember_password_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    signin_state *si = signin_of(app);
    if (!si) return;
    si->remember_password = checked ? 1 : 0;
    if (checked)
        set_checked(app, si->login.remember_me, &si->remember_me, 1);
    else
        set_checked(app, si->login.auto_sign_in, &si->auto_sign_in, 0);
}

void login_auto_signin_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    signin_state *si = signin_of(app);
    if (!si) return;
    si->auto_sign_in = checked ? 1 : 0;
    if (checked) {
        set_checked(app, si->login.remember_password, &si->remember_password, 1);
        set_checked(app, si->login.remember_me, &si->remember_me, 1);
    }
}

void status_refresh(app_ctx *app) {
    /* The card is laid out again: the line may wrap differently. */
    login_layout(app);
    if (app && app->screen == SCREEN_LOGIN && app->status_text[0] &&
        (app->status_kind == STATUS_ERROR || app->status_kind == STATUS_WARNING))
        show_status(app);
}

void login_suggest_user_name(app_ctx *app) {
    if (!card_ready(app)) return;
    signin_state *si = signin_of(app);
    if (!si->create_account || si->login.name < 0 || si->login.user < 0) return;
    const char *name = q_gui_textarea_get_text(app->gui, si->login.name);
    if (!strcmp(name, si->name_seen)) return;
    size_t keep = q_utf8_cut(name, strlen(name), sizeof si->name_seen - 1);
    memcpy(si->name_seen, name, keep);
    si->name_seen[keep] = 0;
    const char *user = q_gui_textarea_get_text(app->gui, si->login.user);
    if (user[0] && strcmp(user, si->name_suggestion) != 0) return;
    char suggestion[APP_USERNAME_SIZE];
    if (!username_suggest(si->name_seen, suggestion, sizeof suggestion)) suggestion[0] = 0;
    q_gui_textarea_set_text(app->gui, si->login.user, suggestion);
    memcpy(si->name_suggestion, suggestion, sizeof suggestion);
    memcpy(si->name_suggestion_base, suggestion, sizeof suggestion);
    si->name_variant = 0;
}

void login_propose_name_variant(app_ctx *app) {
    if (!card_ready(app)) return;
    signin_state *si = signin_of(app);
    if (!si->create_account || si->login.user < 0 || !si->name_suggestion[0]) return;
    if (strcmp(q_gui_textarea_get_text(app->gui, si->login.user), si->name_suggestion) != 0) return;
    const int number = si->name_variant < kFirstVariant ? kFirstVariant : si->name_variant + 1;
    char variant[APP_USERNAME_SIZE];
    if (!username_numbered(si->name_suggestion_base, number, variant, sizeof variant)) return;
    si->name_variant = number;
    q_gui_textarea_set_text(app->gui, si->login.user, variant);
    text_line_set(&app->login_user, variant);
    memcpy(si->name_suggestion, variant, sizeof si->name_suggestion);
    status_set(app, STATUS_WARNING, "Username taken: try the one above.");
}

void login_refocus_password(app_ctx *app) {
    signin_state *si = app ? signin_of(app) : nullptr;
    if (si) si->refocus_password = 1;
}

signin_state *signin_of(app_ctx *app) {
    return (signin_state *)app_screen_state(app, SCREEN_LOGIN, sizeof(signin_state));
}

namespace {

void signin_init(app_ctx *app) {
    signin_state *si = (signin_state *)app->screen_state[SCREEN_LOGIN];
    login_card_reset(&si->login);
    si->modal.title = si->modal.text = si->modal.key = si->modal.primary = si->modal.secondary = -1;
    si->focus_field = FOCUS_SERVER;
}

/* The proofs of a recovery never outlive the program. */
void signin_release(app_ctx *app) { app_wipe_recovery_inputs(app); }

/* The user name field as it gets the keyboard (a click, Tab) while it
 * holds the suggestion: the suggestion selected whole, so that typing
 * replaces it ("ann.archer" and a typed "ann" are "ann", not
 * "ann.archerann"). What the user typed there is never selected for them. */
void select_suggestion_on_focus(app_ctx *app, signin_state *si) {
    const bool focused = card_ready(app) && si->login.user >= 0 && q_gui_get_focus(app->gui) == si->login.user;
    if (focused && !si->user_focus_seen && si->create_account && si->name_suggestion[0]) {
        const char *user = q_gui_textarea_get_text(app->gui, si->login.user);
        if (!strcmp(user, si->name_suggestion)) q_gui_textarea_set_selection(app->gui, si->login.user, 0, strlen(user));
    }
    si->user_focus_seen = focused;
}

/* The toolkit draws the card; the user name follows the display name
 * first. */
void login_frame(app_ctx *app) {
    if (!app->gui) return;
    login_suggest_user_name(app);
    signin_state *si = signin_of(app);
    select_suggestion_on_focus(app, si);
    if (si->refocus_password && card_ready(app) && si->login.pass >= 0) {
        si->refocus_password = 0;
        si->focus_field = FOCUS_PASSWORD;
        q_gui_set_focus(app->gui, si->login.pass);
        const char *typed = q_gui_textarea_get_text(app->gui, si->login.pass);
        q_gui_textarea_set_selection(app->gui, si->login.pass, 0, typed ? strlen(typed) : 0);
    }
    q_gui_draw(app->gui);
}

/* After a resize: the window first, then every widget placed anew (the
 * fonts may have changed with the scale: nothing is stretched). */
void login_relayout(app_ctx *app) {
    if (!card_ready(app)) return;
    login_resize_window(app);
    login_layout(app);
}

/* Back on the sign-in card: the account form returns to the sign-in form;
 * the sign-in form asks before the program ends. */
void back_login(app_ctx *app) {
    const signin_state *si = signin_of(app);
    if (!si) return;
    if (si->create_account) {
        login_toggle_mode_cb(-1, app);
        return;
    }
    app->back_ask = BACK_ASK_QUIT;
}

/* Escape on the card takes the account form back to the sign-in form and
 * goes no further: quitting is the window's close button's, never a
 * key's. */
int escape_login(app_ctx *app) {
    const signin_state *si = signin_of(app);
    if (si && si->create_account) login_toggle_mode_cb(-1, app);
    return 1;
}

}  // namespace

const screen_module signin_module = {
    .screen = SCREEN_LOGIN,
    .goto_name = nullptr,
    .window_name = "login",
    .window_owner = SCREEN_LOGIN,
    .is_form = 0,
    .open = nullptr,
    .frame = login_frame,
    .layout = login_relayout,
    .enter = login_submit,
    .back = back_login,
    .escape = escape_login,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = signin_init,
    .release = signin_release,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
