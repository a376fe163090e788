#include "screen_table.h"

#include <allegro5/allegro_primitives.h>
#include <string.h>

#include <algorithm>

#include "admin.h"
#include "attachments.h"
#include "backup.h"
#include "channels.h"
#include "chat_view.h"
#include "connect_dialogs.h"
#include "contact.h"
#include "delacct.h"
#include "devices.h"
#include "email.h"
#include "groupinfo.h"
#include "instmanage.h"
#include "joininst.h"
#include "newgroup.h"
#include "password.h"
#include "profile.h"
#include "q_utf8.h"
#include "roster.h"
#include "screen_frame.h"
#include "search.h"
#include "settings.h"
#include "signin_card.h"
#include "text_rules.h"
#include "theme.h"

namespace {

void go(app_ctx *app, int screen) { app->screen = screen; }

void back_end_program(app_ctx *app) { app->running = 0; }

/* Back on the sign-in card: the account form returns to the sign-in form;
 * the sign-in form asks before the program ends. */
void back_login(app_ctx *app) {
    if (app->create_account) {
        login_toggle_mode_cb(-1, app);
        return;
    }
    app->back_ask = BACK_ASK_QUIT;
}

void back_dialog(app_ctx *app) {
    app_end_client(app);
    go(app, SCREEN_LOGIN);
}

void back_serverkey(app_ctx *app) {
    app_end_client(app);
    go(app, SCREEN_LOGIN);
    status_set(app, STATUS_WARNING, "Did not accept the new server key.");
}

void back_roster(app_ctx *app) {
    if (app->roster_menu_open) {
        app->roster_menu_open = 0;
        return;
    }
    if (app->leave_confirm) { /* "Leave" asked for its confirmation */
        app->leave_confirm = 0;
        return;
    }
    app->back_ask = BACK_ASK_SIGN_OUT;
}

/* The question of a Back that ends something, over the screen: a dimmed
 * display, a card with the question and its two buttons; a click on one
 * answers. */
void back_ask_draw(app_ctx *app) {
    const bool quit = app->back_ask == BACK_ASK_QUIT;
    const char *question = quit ? "Quit Kestrune?" : "Sign out?";
    const char *const labels[2] = {quit ? "Quit" : "Sign out", "Cancel"};
    const int kinds[2] = {UI_BUTTON_PRIMARY, UI_BUTTON_SECONDARY};
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    const float card_w = std::min(m.display_w - 2.0f * m.margin, 360.0f * m.scale);
    const float card_x = (m.display_w - card_w) / 2.0f;
    /* The card's height from the same column it is drawn with. */
    ui_column probe;
    ui_column_begin(&probe, &m, 0.0f);
    probe.x = card_x + m.margin;
    probe.w = card_w - 2.0f * m.margin;
    (void)ui_column_text(&probe, question, nullptr);
    ui_rect rects[2];
    (void)ui_column_buttons(&probe, labels, 2, 0, rects);
    const float card_h = probe.y - m.spacing + 2.0f * m.margin;
    const float card_y = std::max(m.margin, (m.display_h - card_h) / 2.0f);

    al_draw_filled_rectangle(0, 0, m.display_w, m.display_h, al_map_rgba(0, 0, 0, 140));
    al_draw_filled_rounded_rectangle(card_x, card_y, card_x + card_w, card_y + card_h, 8.0f * m.scale, 8.0f * m.scale,
                                     theme_al_color(theme_slot::panel));
    al_draw_rounded_rectangle(card_x, card_y, card_x + card_w, card_y + card_h, 8.0f * m.scale, 8.0f * m.scale,
                              theme_al_color(theme_slot::rule), 1.0f);
    ui_column col;
    ui_column_begin(&col, &m, card_y + m.margin);
    col.x = probe.x;
    col.w = probe.w;
    (void)ui_column_draw_text(&col, theme_slot::text, question);
    const int chosen = ui_column_draw_buttons(&col, labels, kinds, 2, 0, &app->ui_mouse);
    if (chosen >= 0) back_ask_answer(app, chosen == 0 ? 1 : 0);
}

/* Back in the chat: the innermost open thing closes first. */
void back_chat(app_ctx *app) {
    if (app->confirm_delete_message) {
        app->confirm_delete_message = 0;
    } else if (app->confirm_delete_conv) {
        app->confirm_delete_conv = 0;
    } else if (app->edit_active) {
        app->edit_active = 0;
        composer_clear(&app->chat_composer);
    } else if (app->reply_active) {
        app->reply_active = 0;
    } else {
        app->conv_open = 0;
        go(app, SCREEN_ROSTER);
    }
}

void back_to_chat_or_home(app_ctx *app) { go(app, app->conv_open ? SCREEN_CHAT : SCREEN_ROSTER); }

/* Back on the group's information: its delete confirmation closes first. */
void back_groupinfo(app_ctx *app) {
    if (app->groupinfo_confirm_delete) {
        app->groupinfo_confirm_delete = 0;
        return;
    }
    back_to_chat_or_home(app);
}

void back_home(app_ctx *app) { go(app, SCREEN_ROSTER); }
void back_settings(app_ctx *app) { go(app, SCREEN_SETTINGS); }
void back_channels(app_ctx *app) { go(app, SCREEN_CHANNELS); }

void back_admin(app_ctx *app) {
    if (app->admin_scope_open) {
        app->admin_scope_open = 0;
        return;
    }
    go(app, SCREEN_ROSTER);
}

/* Back on the member screen: the removal choices close first. */
void back_profile(app_ctx *app) {
    if (app->profile_panel_open) {
        app->profile_panel_open = 0;
        return;
    }
    profile_leave(app);
}

void back_delacct(app_ctx *app) { delacct_cancel(app); }

void back_backup(app_ctx *app) { backup_back_cb(-1, app); }

/* The three dialogs share one window, kept in screen 1's entry. */
constexpr screen_row kRows[SCREEN_COUNT] = {
    /* 0 */ {"login", SCREEN_LOGIN, nullptr, login_layout, login_submit, back_login},
    /* 1 */ {"modal", SCREEN_CONNECTING, nullptr, nullptr, nullptr, back_dialog},
    /* 2 */ {"modal", SCREEN_CONNECTING, nullptr, nullptr, nullptr, back_dialog},
    /* 3 */ {"roster", SCREEN_ROSTER, roster_frame, roster_layout, roster_new_chat, back_roster},
    /* 4 */ {"chat", SCREEN_CHAT, chat_frame, chat_layout, nullptr, back_chat},
    /* 5 */ {"verify", SCREEN_VERIFY, verify_frame, verify_layout, nullptr, back_to_chat_or_home},
    /* 6 */ {"settings", SCREEN_SETTINGS, settings_frame, settings_layout, nullptr, back_home},
    /* 7 */ {"newgroup", SCREEN_NEWGROUP, newgroup_frame, newgroup_layout, newgroup_add_member, back_home},
    /* 8 */ {"groupinfo", SCREEN_GROUPINFO, groupinfo_frame, groupinfo_layout, nullptr, back_groupinfo},
    /* 9 */ {"channels", SCREEN_CHANNELS, channels_frame, channels_relayout, nullptr, back_home},
    /* 10 */ {"newchannel", SCREEN_NEWCHANNEL, newchannel_frame, newchannel_layout, newchannel_submit, back_channels},
    /* 11 */ {"admin", SCREEN_ADMIN, admin_frame, admin_layout, nullptr, back_admin},
    /* 12 */ {"modal", SCREEN_CONNECTING, nullptr, nullptr, nullptr, back_serverkey},
    /* 13 */ {"search", SCREEN_SEARCH, search_frame, search_layout, nullptr, back_home},
    /* 14 */ {"gallery", SCREEN_GALLERY, gallery_frame, gallery_layout, nullptr, gallery_back},
    /* 15 */ {nullptr, SCREEN_NONE_15, nullptr, nullptr, nullptr, back_end_program},
    /* 16 */ {"profile", SCREEN_PROFILE, profile_frame, profile_layout, nullptr, back_profile},
    /* 17 */ {"devices", SCREEN_DEVICES, devices_frame, devices_layout, nullptr, back_settings},
    /* 18 */ {"joininst", SCREEN_JOININST, joininst_frame, joininst_layout, joininst_submit, back_home},
    /* 19 */
    {"instmanage", SCREEN_INSTMANAGE, instmanage_frame, instmanage_layout, instmanage_save_categories, back_home},
    /* 20 */ {"delacct", SCREEN_DELACCT, delacct_frame, delacct_layout, delacct_submit, back_delacct},
    /* 21 */ {"chpass", SCREEN_CHPASS, chpass_frame, chpass_layout, chpass_submit, chpass_back},
    /* 22 */ {"keystale", SCREEN_KEYSTALE, keystale_frame, keystale_layout, keystale_submit, app_sign_out},
    /* 23 */ {"backup", SCREEN_BACKUP, backup_frame, backup_layout, backup_use_key, back_backup},
    /* 24 */ {"rkshow", SCREEN_RKSHOW, rkshow_frame, rkshow_layout, rkshow_confirm, rkshow_leave},
    /* 25 */ {"recover", SCREEN_RECOVER, recover_frame, recover_layout, recover_submit, recover_back},
    /* 26 */ {"email", SCREEN_EMAIL, email_frame, email_layout, email_submit, email_back},
};

/* The order in which the other screens are laid out after a resize (the
 * settings card first). */
constexpr int kLayoutOrder[] = {SCREEN_SETTINGS,   SCREEN_ADMIN,      SCREEN_CHANNELS, SCREEN_DEVICES, SCREEN_SEARCH,
                                SCREEN_NEWCHANNEL, SCREEN_NEWGROUP,   SCREEN_DELACCT,  SCREEN_CHPASS,  SCREEN_KEYSTALE,
                                SCREEN_BACKUP,     SCREEN_RKSHOW,     SCREEN_RECOVER,  SCREEN_EMAIL,   SCREEN_CHAT,
                                SCREEN_GROUPINFO,  SCREEN_INSTMANAGE, SCREEN_JOININST, SCREEN_PROFILE, SCREEN_VERIFY,
                                SCREEN_GALLERY,    SCREEN_ROSTER};

/* Form windows that keep their focused widget in view after a resize. */
constexpr int kFormScreens[] = {SCREEN_CHPASS, SCREEN_KEYSTALE, SCREEN_RECOVER,  SCREEN_EMAIL,      SCREEN_BACKUP,
                                SCREEN_RKSHOW, SCREEN_DELACCT,  SCREEN_JOININST, SCREEN_INSTMANAGE, SCREEN_NEWCHANNEL};

/* While creating an account, the user name follows the display name until
 * the user types a user name of their own. */
void suggest_user_name(app_ctx *app) {
    if (!app->create_account || app->login.name < 0 || app->login.user < 0) return;
    const char *name = q_gui_textarea_get_text(app->gui, app->login.name);
    if (!strcmp(name, app->name_seen)) return;
    size_t keep = q_utf8_cut(name, strlen(name), sizeof app->name_seen - 1);
    memcpy(app->name_seen, name, keep);
    app->name_seen[keep] = 0;
    const char *user = q_gui_textarea_get_text(app->gui, app->login.user);
    if (user[0] && strcmp(user, app->name_suggestion) != 0) return;
    char suggestion[APP_USERNAME_SIZE];
    if (!username_suggest(app->name_seen, suggestion, sizeof suggestion)) suggestion[0] = 0;
    q_gui_textarea_set_text(app->gui, app->login.user, suggestion);
    memcpy(app->name_suggestion, suggestion, sizeof suggestion);
    memcpy(app->name_suggestion_base, suggestion, sizeof suggestion);
    app->name_variant = 0;
}

void show_windows(app_ctx *app) {
    const int current_owner = app->screen >= 0 && app->screen < SCREEN_COUNT ? kRows[app->screen].window_owner : -1;
    for (int s = 0; s < SCREEN_COUNT; s++) {
        if (kRows[s].window_owner != s) continue; /* a shared window is handled by its owner */
        const int id = screen_window_id(app, s);
        if (id < 0) continue;
        if (s == current_owner)
            q_gui_open_window(app->gui, id);
        else
            q_gui_close_window(app->gui, id);
    }
}

}  // namespace

const screen_row *screen_row_of(int screen) {
    if (screen < 0 || screen >= SCREEN_COUNT) return nullptr;
    return &kRows[screen];
}

int screen_uses_gui(int screen) { return screen >= 0 && screen < SCREEN_COUNT && screen != SCREEN_NONE_15; }

int screen_window_id(const app_ctx *app, int screen) {
    if (!app || screen < 0 || screen >= SCREEN_COUNT) return -1;
    const int owner = kRows[screen].window_owner;
    return owner == SCREEN_LOGIN ? app->login.window : app->screen_window[owner];
}

int screen_window_add(app_ctx *app, int screen, const char *name) {
    if (!app || !app->gui || screen < 0 || screen >= SCREEN_COUNT) return -1;
    Q_GUI_THEME theme;
    ui_widget_style(UI_STYLE_WINDOW, &theme);
    const ALLEGRO_COLOR bg = theme_al_color(theme_slot::window), text = theme_al_color(theme_slot::text);
    theme.bg_normal = theme.bg_hover = theme.bg_active = bg;
    theme.border_normal = theme.border_hover = theme.border_active = bg;
    theme.text_normal = theme.text_hover = theme.text_active = text;
    theme.border_thickness = 0;
    theme.corner_rx = theme.corner_ry = 0;
    q_gui_set_theme(app->gui, &theme);
    const int win = q_gui_add_window(app->gui, name, 0, 0, (float)app->display_w, (float)app->display_h);
    app->screen_window[screen] = win;
    if (win >= 0) q_gui_window_set_flags(app->gui, win, 0xC0);
    return win;
}

void screen_copy_cut(char *out, size_t size, const char *text, size_t len) {
    if (!out || size == 0) return;
    const size_t n = text ? q_utf8_cut(text, len, size - 1) : 0;
    if (n) memcpy(out, text, n);
    out[n] = 0;
}

void screen_copy_cut(char *out, size_t size, const char *text) {
    screen_copy_cut(out, size, text, text ? strlen(text) : 0);
}

float screen_line_height(const app_ctx *app) {
    return app && app->fonts.font ? (float)al_get_font_line_height(app->fonts.font) : 16.0f;
}

float screen_status_label(app_ctx *app, int id, const char *text) {
    if (!app || !app->gui || id < 0) return 0.0f;
    const Q_GUI_WIDGET *w = q_gui_get_widget(app->gui, id);
    if (!w) return 0.0f;
    const float x = w->x, y = w->y, width = w->w;
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    const int lines = std::max(1, ui_frame_set_text(app->gui, id, &m, width - 2.0f * UI_FRAME_LABEL_PAD, text));
    const float h = (float)lines * screen_line_height(app);
    q_gui_widget_set_rect(app->gui, id, x, y, width, h);
    return h;
}

void screen_widget_style(app_ctx *app, int id, unsigned kind) {
    if (!app || !app->gui || id < 0) return;
    Q_GUI_THEME theme;
    ui_widget_style(kind, &theme);
    q_gui_widget_set_theme(app->gui, id, &theme);
}

void app_frame_draw(app_ctx *app, const char *client_status) {
    if (!app) return;
    if (app->gui) show_windows(app);
    if (app->screen != app->last_drawn_screen) {
        app->last_drawn_screen = app->screen;
        app->list_scroll = app->opt.list_scroll;
        if (app->screen == SCREEN_CHAT && app->opt.list_scroll > 0.0f) app->chat_scroll = app->opt.list_scroll;
        app->list_scroll_max = 0.0f;
        app->drag_target = DRAG_NONE;
    }
    if (app->list_scroll_max > 0.0f && app->list_scroll_max < app->list_scroll) app->list_scroll = app->list_scroll_max;
    if (app->list_scroll < 0.0f) app->list_scroll = 0.0f;

    /* A question belongs to the screen that asked it. */
    if ((app->back_ask == BACK_ASK_SIGN_OUT && app->screen != SCREEN_ROSTER) ||
        (app->back_ask == BACK_ASK_QUIT && app->screen != SCREEN_LOGIN))
        app->back_ask = BACK_ASK_NONE;
    /* Under an open question the screen sees no click: the question's
     * buttons take it. */
    const int clicked = app->ui_mouse.clicked;
    if (app->back_ask) app->ui_mouse.clicked = 0;
    const screen_row *row = screen_row_of(app->screen);
    if (row && row->window_owner == SCREEN_CONNECTING)
        modal_frame(app, client_status); /* the dialogs show the client's text */
    else if (row && row->frame)
        row->frame(app);
    if (app->screen == SCREEN_LOGIN && app->gui) {
        suggest_user_name(app);
        q_gui_draw(app->gui);
    }
    if (app->back_ask) {
        app->ui_mouse.clicked = clicked;
        back_ask_draw(app);
    }
}

void back_ask_answer(app_ctx *app, int yes) {
    if (!app || !app->back_ask) return;
    const int asked = app->back_ask;
    app->back_ask = BACK_ASK_NONE;
    app->redraw = 1;
    if (!yes) return;
    if (asked == BACK_ASK_QUIT && app->screen == SCREEN_LOGIN)
        app->running = 0;
    else if (asked == BACK_ASK_SIGN_OUT && app->screen == SCREEN_ROSTER)
        app_sign_out(app);
}

void app_relayout(app_ctx *app) {
    if (!app) return;
    if (app->login.window >= 0) {
        login_resize_window(app);
        /* The fonts may have changed with the scale: place every widget
         * anew rather than stretch the old places. */
        login_layout(app);
    }
    for (int s : kLayoutOrder)
        if (kRows[s].layout) kRows[s].layout(app);
    if (!app->gui) return;
    for (int s : kFormScreens) {
        const int id = screen_window_id(app, s);
        if (id >= 0) window_scroll_to_focus(app->gui, id, FORM_FOCUS_MARGIN * app->ui_scale);
    }
}

void app_back(app_ctx *app) {
    if (!app) return;
    const screen_row *row = screen_row_of(app->screen);
    if (row) row->back(app);
}

void status_set(app_ctx *app, int kind, const char *text) {
    if (!app) return;
    if (!text) text = "";
    size_t n = q_utf8_cut(text, strlen(text), STATUS_TEXT_SIZE - 1);
    memmove(app->status_text, text, n);
    app->status_text[n] = 0;
    app->status_kind = kind;
    app->status_notice_until = 0;
    status_refresh(app);
}

void status_notice(app_ctx *app, int kind, const char *text) {
    if (!app) return;
    status_set(app, kind, text);
    if (!app->status_text[0]) return;
    app->status_notice_until = app_clock() + STATUS_NOTICE_SECONDS;
    app->status_notice_screen = -1;
}

void status_notice_step(app_ctx *app) {
    if (!app || app->status_notice_until <= 0) return;
    /* Raised by a step that also changed the screen: the screen it shows
     * on is the one drawn next. */
    if (app->status_notice_screen < 0) app->status_notice_screen = app->screen;
    if (app->screen == app->status_notice_screen && app_clock() < app->status_notice_until) return;
    status_set(app, STATUS_INFO, nullptr);
}

unsigned status_slot(int kind) {
    switch (kind) {
        case STATUS_ERROR:
            return theme_slot::error;
        case STATUS_SUCCESS:
            return theme_slot::success;
        case STATUS_WARNING:
            return theme_slot::warning;
        default:
            return theme_slot::text_muted;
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

Q_GUI_WINDOW *drag_scroll_window(app_ctx *app, float *range) {
    if (range) *range = 0.0f;
    if (!app || !app->gui || app->drag_target != DRAG_SETTINGS || app->screen != SCREEN_SETTINGS) return nullptr;
    Q_GUI_WINDOW *win = q_gui_get_window(app->gui, app->screen_window[SCREEN_SETTINGS]);
    if (!win) return nullptr;
    const float over = win->content_h - win->h;
    if (over <= 1.0f) return nullptr;
    if (range) *range = over;
    return win;
}

float drag_scroll_get(app_ctx *app) {
    if (!app) return 0.0f;
    switch (app->drag_target) {
        case DRAG_LIST:
            return app->list_scroll;
        case DRAG_CHAT:
            return app->chat_scroll;
        case DRAG_PICKER:
            return app->picker.scroll;
        case DRAG_SETTINGS: {
            Q_GUI_WINDOW *win = drag_scroll_window(app, nullptr);
            return win ? win->scroll_y : 0.0f;
        }
        default:
            return 0.0f;
    }
}

void drag_scroll_set(app_ctx *app, float value) {
    if (!app) return;
    auto clamp = [value](float range) { return value < 0.0f ? 0.0f : (value > range ? range : value); };
    switch (app->drag_target) {
        case DRAG_LIST:
            app->list_scroll = clamp(app->list_scroll_max > 0.0f ? app->list_scroll_max : 0.0f);
            break;
        case DRAG_CHAT:
            app->chat_scroll = clamp(app->chat_scroll_max > 0.0f ? app->chat_scroll_max : 0.0f);
            break;
        case DRAG_PICKER:
            app->picker.scroll = clamp(app->picker.max_scroll > 0.0f ? app->picker.max_scroll : 0.0f);
            break;
        case DRAG_SETTINGS: {
            float range = 0.0f;
            Q_GUI_WINDOW *win = drag_scroll_window(app, &range);
            if (win) win->scroll_y = clamp(range);
            break;
        }
        default:
            break;
    }
}
