#include "settings.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "attachments.h"
#include "backup.h"
#include "delacct.h"
#include "devices.h"
#include "email.h"
#include "emoji_atlas.h"
#include "password.h"
#include "quick_reactions.h"
#include "screen_kit.h"
#include "signin_start.h"
#include "theme.h"

namespace {

constexpr char kSaveProfile[] = "Save profile";
constexpr char kSaveFailed[] = "Could not save - try again";
constexpr char kSetAvatar[] = "Set avatar…";
constexpr char kChooseAvatar[] = "Choose an avatar image";
/* The card's window: no title bar, immovable, scrolling, no sideways bar. */
constexpr int kWindowFlags = 0x8D0;
/* The notification boxes' texts, by group (0 mute, 1 notify) and kind. */
constexpr const char *kNotifyTexts[2][3] = {
    {"Mute direct messages", "Mute groups", "Mute channels"},
    {"Notify for direct messages", "Notify for groups", "Notify for channels"},
};
/* The client's notification defaults: group 0 mutes, group 1 notifies. */
constexpr int kNotifyMute = 0;
constexpr int kNotifyGroups = 2, kNotifyKinds = 3;

app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_SETTINGS]; }

bool built(const app_ctx *app) { return app->gui && window_of(app) >= 0; }

/* The vertical places of the controls in the card, top to bottom, from the
 * scale and the line height: the field rows, the button rows, the check
 * boxes and the section labels between them. */
struct settings_rows {
    float title, name_label, name_field, status_label, status_field;
    float save, avatar, privacy, receipts, notify_label, notify_first;
    float appearance, theme, account, links_first;
    float row_step, box_step, bottom;
};

settings_rows rows_of(const app_ctx *app) {
    const float s = app->ui_scale, lh = screen_line_height(app), g = lh + 4;
    settings_rows r;
    r.row_step = 16 * s + 42 * s;
    r.box_step = 12 * s + 42 * s;
    r.title = 16 * s;
    r.name_label = 16 * s + lh + 16 * s;
    r.name_field = 32 * s + lh + g;
    r.status_label = r.name_field + 52 * s;
    r.status_field = r.status_label + g;
    r.save = r.name_field + 104 * s + g;
    r.avatar = r.save + r.row_step;
    r.privacy = r.save + 2 * r.row_step;
    r.receipts = r.privacy + g;
    r.notify_label = r.receipts + 3 * r.box_step;
    r.notify_first = r.notify_label + g;
    r.appearance = r.notify_first + 6 * r.box_step;
    r.theme = r.appearance + g;
    r.account = r.theme + 3 * r.row_step;
    r.links_first = r.account + g;
    /* Back is the sixth link; the card ends 16 s below it. */
    r.bottom = r.links_first + 5 * r.row_step + 42 * s + 16 * s;
    return r;
}

void set_label_if_changed(app_ctx *app, int button, const char *text) {
    if (strcmp(q_gui_button_get_label(app->gui, button), text) != 0) q_gui_button_set_label(app->gui, button, text);
}

/* The two fields' texts into the profile lines. */
void fields_to_lines(app_ctx *app) {
    if (!built(app)) return;
    text_line_set(&settings_of(app)->profile_name,
                  q_gui_textarea_get_text(app->gui, settings_of(app)->settings_name_field));
    text_line_set(&settings_of(app)->profile_status,
                  q_gui_textarea_get_text(app->gui, settings_of(app)->settings_status_field));
}

/* Puts line into field: every time for SETTINGS_REFRESH_ALL (a new window,
 * or the screen opened afresh), else only while the field still holds what
 * was loaded into it last, which then follows. */
void refill(app_ctx *app, int field, const text_line *line, char *loaded, size_t loaded_size, int mode) {
    if (mode == SETTINGS_REFRESH_UNTYPED) {
        if (strcmp(q_gui_textarea_get_text(app->gui, field), loaded) != 0) return;
        screen_copy_cut(loaded, loaded_size, text_line_str(line));
    }
    q_gui_textarea_set_text(app->gui, field, text_line_str(line));
}

/* The freshly read profile text into a line that the next build or full
 * fill shows: only while the line holds what was loaded last (else it
 * carries typing kept over a rebuild). */
void reload_line(text_line *line, const char *text, char *loaded, size_t loaded_size) {
    if (strcmp(text_line_str(line), loaded) != 0) return;
    text_line_set(line, text);
    screen_copy_cut(loaded, loaded_size, text);
}

void fill_profile_fields(app_ctx *app) {
    const int mode = settings_of(app)->settings_refresh;
    refill(app, settings_of(app)->settings_name_field, &settings_of(app)->profile_name,
           settings_of(app)->settings_loaded_name, sizeof settings_of(app)->settings_loaded_name, mode);
    refill(app, settings_of(app)->settings_status_field, &settings_of(app)->profile_status,
           settings_of(app)->settings_loaded_status, sizeof settings_of(app)->settings_loaded_status, mode);
    q_gui_button_set_label(app->gui, settings_of(app)->settings_save_button, kSaveProfile);
    settings_of(app)->settings_refresh = SETTINGS_REFRESH_NONE;
}

/* The check boxes from what they stand for: the client's stored options
 * (with one) and this device's preferences. */
void set_boxes(app_ctx *app) {
    Q_GUI_CTX *gui = app->gui;
    q_gui_checkbox_set_checked(gui, settings_of(app)->settings_receipts_box,
                               app->client ? kestrune_client_get_send_receipts(app->client) : 1);
    q_gui_checkbox_set_checked(gui, settings_of(app)->settings_presence_box, app->share_presence);
    q_gui_checkbox_set_checked(gui, settings_of(app)->settings_previews_box, app->link_previews);
    if (!app->client) return;
    for (int group = 0; group < kNotifyGroups; group++)
        for (int kind = 0; kind < kNotifyKinds; kind++)
            q_gui_checkbox_set_checked(gui, settings_of(app)->settings_notify_boxes[group][kind],
                                       kestrune_client_notify_default(app->client, group, kind) == 1);
}

void set_button_texts(app_ctx *app) {
    char text[SETTINGS_LABEL_SIZE];
    const bool own_upload = app->avatar_upload_status[0] && !app->avatar_upload_is_group;
    set_label_if_changed(app, settings_of(app)->settings_avatar_button,
                         own_upload ? app->avatar_upload_status : kSetAvatar);
    snprintf(text, sizeof text, "Theme: %s", theme_name(theme_get()));
    set_label_if_changed(app, settings_of(app)->settings_theme_button, text);
    snprintf(text, sizeof text, "Emoji style: %s", app->emoji_style == EMOJI_STYLE_NOTO ? "Noto" : "Kestrune");
    set_label_if_changed(app, settings_of(app)->settings_emoji_button, text);
    snprintf(text, sizeof text, "Quick reaction: %s", reaction_label(app->quick_reaction));
    set_label_if_changed(app, settings_of(app)->settings_reaction_button, text);
}

int add_label(app_ctx *app, int win, const char *text, float y, unsigned style, int align) {
    const float s = app->ui_scale;
    settings_metrics m;
    settings_card_metrics(app, &m);
    const int id = q_gui_add_label(app->gui, win, text, 16 * s, y, m.w - 32 * s, screen_line_height(app), align);
    screen_widget_style(app, id, style);
    return id;
}

int add_button(app_ctx *app, int win, const char *text, float y, Q_GUI_BUTTON_CB cb, unsigned style) {
    const float s = app->ui_scale;
    settings_metrics m;
    settings_card_metrics(app, &m);
    const int id = q_gui_add_button(app->gui, win, text, 16 * s, y, m.w - 32 * s, 42 * s, 1, cb, app);
    screen_widget_style(app, id, style);
    return id;
}

int add_box(app_ctx *app, int win, const char *text, float y, int checked, Q_GUI_CHECKBOX_CB cb) {
    const float s = app->ui_scale;
    settings_metrics m;
    settings_card_metrics(app, &m);
    const int id = q_gui_add_checkbox(app->gui, win, text, 16 * s, y, m.w - 32 * s, 42 * s, checked, cb, app);
    screen_widget_style(app, id, UI_STYLE_INPUT);
    return id;
}

int add_field(app_ctx *app, int win, float y) {
    const float s = app->ui_scale;
    settings_metrics m;
    settings_card_metrics(app, &m);
    const int id =
        q_gui_add_textarea(app->gui, win, 16 * s, y, m.w - 32 * s, 40 * s, 0, SETTINGS_FIELD_MAX, nullptr, app);
    screen_widget_style(app, id, UI_STYLE_INPUT);
    return id;
}

void settings_init(app_ctx *app) {
    settings_state *st = settings_of(app);
    int *ids[] = {&st->settings_title,
                  &st->settings_name_label,
                  &st->settings_name_field,
                  &st->settings_status_label,
                  &st->settings_status_field,
                  &st->settings_save_button,
                  &st->settings_avatar_button,
                  &st->settings_privacy_label,
                  &st->settings_receipts_box,
                  &st->settings_presence_box,
                  &st->settings_previews_box,
                  &st->settings_notify_label,
                  &st->settings_appearance_label,
                  &st->settings_theme_button,
                  &st->settings_emoji_button,
                  &st->settings_reaction_button,
                  &st->settings_account_label,
                  &st->settings_chpass_button,
                  &st->settings_email_button,
                  &st->settings_backup_button,
                  &st->settings_devices_button,
                  &st->settings_delacct_button,
                  &st->settings_back_button};
    for (int *id : ids)
        *id = -1;
    for (auto &group : st->settings_notify_boxes)
        for (int &id : group)
            id = -1;
    text_line_init(&st->profile_name, 0);
    text_line_init(&st->profile_status, 0);
    st->settings_scroll_keep = -1.0f;
}

}  // namespace

settings_state *settings_of(app_ctx *app) {
    return static_cast<settings_state *>(app_screen_state(app, SCREEN_SETTINGS, sizeof(settings_state)));
}

const settings_state *settings_of(const app_ctx *app) { return settings_of(const_cast<app_ctx *>(app)); }

void settings_forget_profile(app_ctx *app) {
    settings_state *st = settings_of(app);
    if (!st) return;
    text_line_clear(&st->profile_name);
    text_line_clear(&st->profile_status);
    st->settings_loaded_name[0] = 0;
    st->settings_loaded_status[0] = 0;
}

void settings_card_metrics(const app_ctx *app, settings_metrics *out) {
    if (!app || !out) return;
    const float s = app->ui_scale, W = (float)app->display_w, H = (float)app->display_h;
    out->w = std::min(W - 32 * s, 360 * s);
    out->content_h = rows_of(app).bottom;
    out->h = out->content_h;
    if (out->h > H - 32 * s && 126 * s < H - 32 * s) out->h = H - 32 * s;
    out->x = (W - out->w) / 2;
    out->y = std::max(16 * s, (H - out->h) / 2);
}

void settings_open(app_ctx *app) {
    if (!app) return;
    char name[SETTINGS_NAME_SIZE] = "", status[SETTINGS_STATUS_SIZE] = "";
    if (app->client && kestrune_client_get_profile(app->client, name, sizeof name, status, sizeof status) != 0)
        name[0] = status[0] = 0;
    name[sizeof name - 1] = status[sizeof status - 1] = 0;
    if (app->screen != SCREEN_SETTINGS) {
        text_line_set(&settings_of(app)->profile_name, name);
        text_line_set(&settings_of(app)->profile_status, status);
        screen_copy_cut(settings_of(app)->settings_loaded_name, sizeof settings_of(app)->settings_loaded_name, name);
        screen_copy_cut(settings_of(app)->settings_loaded_status, sizeof settings_of(app)->settings_loaded_status,
                        status);
        settings_of(app)->settings_refresh = SETTINGS_REFRESH_ALL;
        if (!app->avatar_upload_busy) app->avatar_upload_status[0] = 0;
    } else if (settings_of(app)->settings_refresh == SETTINGS_REFRESH_ALL || !built(app)) {
        /* The fields are about to be filled from the lines. */
        reload_line(&settings_of(app)->profile_name, name, settings_of(app)->settings_loaded_name,
                    sizeof settings_of(app)->settings_loaded_name);
        reload_line(&settings_of(app)->profile_status, status, settings_of(app)->settings_loaded_status,
                    sizeof settings_of(app)->settings_loaded_status);
    } else {
        /* The conversation list changed while the screen shows: a name
         * being typed must not be undone, so only untouched fields follow. */
        text_line_set(&settings_of(app)->profile_name, name);
        text_line_set(&settings_of(app)->profile_status, status);
        settings_of(app)->settings_refresh = SETTINGS_REFRESH_UNTYPED;
    }
    app->screen = SCREEN_SETTINGS;
}

void settings_build(app_ctx *app) {
    if (!app || !app->gui || window_of(app) >= 0) return;
    Q_GUI_CTX *gui = app->gui;
    Q_GUI_THEME theme;
    ui_widget_style(UI_STYLE_WINDOW, &theme);
    q_gui_set_theme(gui, &theme);
    settings_metrics m;
    settings_card_metrics(app, &m);
    const int win = q_gui_add_window(gui, "settings", m.x, m.y, m.w, m.h);
    app->screen_window[SCREEN_SETTINGS] = win;
    if (win < 0) return;
    q_gui_window_set_flags(gui, win, kWindowFlags);
    const settings_rows r = rows_of(app);
    settings_of(app)->settings_title = add_label(app, win, "Settings", r.title, UI_STYLE_TITLE, 1);
    settings_of(app)->settings_name_label = add_label(app, win, "Display name", r.name_label, UI_STYLE_MUTED, 0);
    settings_of(app)->settings_name_field = add_field(app, win, r.name_field);
    settings_of(app)->settings_status_label = add_label(app, win, "Status", r.status_label, UI_STYLE_MUTED, 0);
    settings_of(app)->settings_status_field = add_field(app, win, r.status_field);
    settings_of(app)->settings_save_button =
        add_button(app, win, kSaveProfile, r.save, settings_save_profile_cb, UI_STYLE_PRIMARY);
    settings_of(app)->settings_avatar_button =
        add_button(app, win, kSetAvatar, r.avatar, settings_avatar_cb, UI_STYLE_SECONDARY);
    settings_of(app)->settings_privacy_label = add_label(app, win, "Privacy", r.privacy, UI_STYLE_MUTED, 0);
    settings_of(app)->settings_receipts_box =
        add_box(app, win, "Send read receipts", r.receipts,
                app->client ? kestrune_client_get_send_receipts(app->client) : 1, settings_receipts_cb);
    settings_of(app)->settings_presence_box =
        add_box(app, win, "Share when I'm online", r.receipts + r.box_step, app->share_presence, settings_presence_cb);
    settings_of(app)->settings_previews_box = add_box(app, win, "Send link previews", r.receipts + 2 * r.box_step,
                                                      app->link_previews, settings_link_previews_cb);
    settings_of(app)->settings_notify_label = add_label(app, win, "Notifications", r.notify_label, UI_STYLE_MUTED, 0);
    for (int group = 0; group < kNotifyGroups; group++)
        for (int kind = 0; kind < kNotifyKinds; kind++) {
            const float y = r.notify_first + (float)(group * kNotifyKinds + kind) * r.box_step;
            const int checked =
                app->client ? kestrune_client_notify_default(app->client, group, kind) == 1 : group != kNotifyMute;
            settings_of(app)->settings_notify_boxes[group][kind] =
                add_box(app, win, kNotifyTexts[group][kind], y, checked, settings_notify_cb);
        }
    settings_of(app)->settings_appearance_label = add_label(app, win, "Appearance", r.appearance, UI_STYLE_MUTED, 0);
    settings_of(app)->settings_theme_button = add_button(app, win, "", r.theme, settings_theme_cb, UI_STYLE_SECONDARY);
    settings_of(app)->settings_emoji_button =
        add_button(app, win, "", r.theme + r.row_step, settings_emoji_style_cb, UI_STYLE_SECONDARY);
    settings_of(app)->settings_reaction_button =
        add_button(app, win, "", r.theme + 2 * r.row_step, settings_quick_reaction_cb, UI_STYLE_SECONDARY);
    settings_of(app)->settings_account_label = add_label(app, win, "Account", r.account, UI_STYLE_MUTED, 0);
    struct link {
        int *id;
        const char *text;
        Q_GUI_BUTTON_CB cb;
    };
    const link links[] = {
        {&settings_of(app)->settings_chpass_button, "Change password…", settings_chpass_cb},
        {&settings_of(app)->settings_email_button, "Email…", settings_email_cb},
        {&settings_of(app)->settings_backup_button, "Backups & recovery key…", settings_backup_cb},
        {&settings_of(app)->settings_devices_button, "Devices…", settings_devices_cb},
        {&settings_of(app)->settings_delacct_button, "Delete my account…", settings_delacct_cb},
        {&settings_of(app)->settings_back_button, "Back", settings_back_cb},
    };
    float y = r.links_first;
    for (const link &l : links) {
        *l.id = add_button(app, win, l.text, y, l.cb, UI_STYLE_SECONDARY);
        y += r.row_step;
    }
    set_button_texts(app);
    settings_of(app)->settings_refresh = SETTINGS_REFRESH_ALL;
    if (settings_of(app)->settings_scroll_keep >= 0.0f) {
        Q_GUI_WINDOW *w = q_gui_get_window(gui, win);
        if (w) w->scroll_y = settings_of(app)->settings_scroll_keep;
        settings_of(app)->settings_scroll_keep = -1.0f;
    }
    settings_layout(app);
}

void settings_layout(app_ctx *app) {
    if (!app || !built(app)) return;
    settings_metrics m;
    settings_card_metrics(app, &m);
    const float h = m.y + m.h > (float)app->display_h ? std::max(0.0f, (float)app->display_h - m.y) : m.h;
    q_gui_window_set_rect(app->gui, window_of(app), m.x, m.y, m.w, h);
}

void settings_frame(app_ctx *app) {
    if (!app || !app->gui) return;
    if (window_of(app) < 0) settings_build(app);
    if (window_of(app) >= 0) {
        if (settings_of(app)->settings_refresh != SETTINGS_REFRESH_NONE) fill_profile_fields(app);
        set_boxes(app);
        set_button_texts(app);
    }
    q_gui_draw(app->gui);
}

void settings_save_profile_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    fields_to_lines(app);
    if (app->client && kestrune_client_save_profile(app->client, text_line_str(&settings_of(app)->profile_name),
                                                    text_line_str(&settings_of(app)->profile_status)) == 0) {
        status_set(app, STATUS_SUCCESS, "Profile saved.");
        if (built(app)) q_gui_button_set_label(app->gui, settings_of(app)->settings_save_button, kSaveProfile);
        app->screen = SCREEN_ROSTER;
        return;
    }
    if (built(app)) q_gui_button_set_label(app->gui, settings_of(app)->settings_save_button, kSaveFailed);
}

void settings_avatar_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app || !app->client || app->chooser_running) return;
    file_dialog_open(app, kChooseAvatar, set_avatar_cb);
}

void settings_receipts_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (app && app->client) (void)kestrune_client_set_send_receipts(app->client, checked ? 1 : 0);
}

void settings_presence_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    app->share_presence = checked ? 1 : 0;
    if (app->client) kestrune_client_set_share_presence(app->client, app->share_presence);
    app_save_prefs(app);
}

void settings_link_previews_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    app->link_previews = checked ? 1 : 0;
    app_save_prefs(app);
}

void settings_notify_cb(int id, int checked, void *user_data) {
    app_ctx *app = app_of(user_data);
    if (!app || !built(app) || !app->client) return;
    for (int group = 0; group < kNotifyGroups; group++)
        for (int kind = 0; kind < kNotifyKinds; kind++)
            if (settings_of(app)->settings_notify_boxes[group][kind] == id) {
                (void)kestrune_client_set_notify_default(app->client, group, kind, checked ? 1 : 0);
                app->unread_dirty = 1;
                return;
            }
}

void settings_theme_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    /* The fields are built anew with the new colours: what was typed into
     * them comes back through the profile lines. */
    fields_to_lines(app);
    theme_set(theme_next(theme_get()));
    app_save_prefs(app);
    app->gui_rebuild = 1;
}

void settings_emoji_style_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    app->emoji_style = app->emoji_style == EMOJI_STYLE_NOTO ? EMOJI_STYLE_OWN : EMOJI_STYLE_NOTO;
    emoji_style_apply(app);
    app_save_prefs(app);
}

void settings_quick_reaction_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    screen_copy_cut(app->quick_reaction, sizeof app->quick_reaction, reaction_next(app->quick_reaction));
    app_save_prefs(app);
}

void settings_chpass_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    chpass_of(app)->chpass_busy = 0;
    app->screen = SCREEN_CHPASS;
}

void settings_email_cb(int id, void *user_data) {
    (void)id;
    email_open(app_of(user_data));
}

void settings_backup_cb(int id, void *user_data) {
    (void)id;
    backup_open(app_of(user_data), 1);
}

void settings_devices_cb(int id, void *user_data) {
    (void)id;
    devices_open(app_of(user_data));
}

void settings_delacct_cb(int id, void *user_data) {
    (void)id;
    delacct_open(app_of(user_data));
}

void settings_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (app) app->screen = SCREEN_ROSTER;
}

const screen_module settings_module = {
    .screen = SCREEN_SETTINGS,
    .goto_name = "settings",
    .window_name = "settings",
    .window_owner = SCREEN_SETTINGS,
    .is_form = 0,
    .open = settings_open,
    .frame = settings_frame,
    .layout = settings_layout,
    .enter = nullptr,
    .back = screen_back_home,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = settings_init,
    .release = nullptr,
};
