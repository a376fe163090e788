/*
 * Runs the settings form: the widgets live in a toolkit window built on demand, and the record
 * from settings_of holds their ids and the text kept between frames. Opening reads the profile
 * from the client into two text lines and may choose how the fields are to be refilled. Each frame
 * builds the window if it is missing, carries out a waiting refill, copies the stored options into
 * the check boxes and draws. The callbacks write to the client or to the app's preferences and
 * leave the widgets to the following frame. A theme change first saves the typed text into the
 * lines, because the rebuilt fields are filled from them.
 */
#include "settings.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "account_frame.h"
#include "attachments.h"
#include "backup.h"
#include "delacct.h"
#include "devices.h"
#include "email.h"
#include "emoji_atlas.h"
#include "home_screen.h"
#include "password.h"
#include "quick_reactions.h"
#include "screen_kit.h"
#include "signin_start.h"
#include "theme.h"

namespace {

constexpr char kSaveProfile[] = "Save profile";
constexpr char kSaveFailed[] = "Could not save the profile - try again.";
constexpr char kSaved[] = "Profile saved.";
constexpr char kSetAvatar[] = "Set avatar…";
constexpr char kChooseAvatar[] = "Choose an avatar image";
constexpr char kTitle[] = "Settings";
/* The notification boxes' texts, by group (0 mute, 1 notify) and kind. */
constexpr const char *kNotifyTexts[2][3] = {
    {"Mute direct messages", "Mute groups", "Mute channels"},
    {"Notify for direct messages", "Notify for groups", "Notify for channels"},
};
/* The client's notification defaults: group 0 mutes, group 1 notifies. */
constexpr int kNotifyMute = 0;
// Loop bounds for the first and second index of kNotifyTexts and settings_notify_boxes. Both
// arrays are declared as 2 by 3, so these numbers and the two declarations must change together.
constexpr int kNotifyGroups = 2, kNotifyKinds = 3;

// Undoes the void pointer under which the widgets were given the app. A null comes through as
// null, so a callback can test the result.
app_ctx *app_of(void *user_data) { return static_cast<app_ctx *>(user_data); }

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_SETTINGS]; }

// The toolkit is tested first, as a window number means nothing without its context. Zero counts
// as a window; only a negative slot means that none is built.
bool built(const app_ctx *app) { return app->gui && window_of(app) >= 0; }

/* Whether the label changed (the row it stands in is then laid out
 * again: a button is as wide as its label). */
bool set_label_if_changed(app_ctx *app, int button, const char *text) {
    // set_button_texts runs on every frame, so an unchanged text has to report false here, or the
    // whole form would be laid out each time.
    if (strcmp(q_gui_button_get_label(app->gui, button), text) == 0) return false;
    q_gui_button_set_label(app->gui, button, text);
    return true;
}

/* The two fields' texts into the profile lines. */
void fields_to_lines(app_ctx *app) {
    // Without a window there are no fields to read, and the lines keep what they hold.
    if (!built(app)) return;
    // Saving sends these lines and a rebuild fills the new fields from them, so both the save and
    // the theme callback come through here before they go on.
    text_line_set(&settings_of(app)->profile_name,
                  q_gui_textarea_get_text(app->gui, settings_of(app)->settings_name_field));
    text_line_set(&settings_of(app)->profile_status,
                  q_gui_textarea_get_text(app->gui, settings_of(app)->settings_status_field));
}

/* Puts line into field: every time for SETTINGS_REFRESH_ALL (a new window,
 * or the screen opened afresh), else only while the field still holds what
 * was loaded into it last, which then follows. */
void refill(app_ctx *app, int field, const text_line *line, char *loaded, size_t loaded_size, int mode) {
    // With "Ann" loaded last and "Anna" now in the line, a field still showing "Ann" becomes
    // "Anna", while a field edited to "Annie" is left alone and so is the loaded text.
    if (mode == SETTINGS_REFRESH_UNTYPED) {
        if (strcmp(q_gui_textarea_get_text(app->gui, field), loaded) != 0) return;
        // The loaded text moves along with the field. If it stayed behind, the next refresh would
        // take this refill for the user's typing and skip the field.
        screen_copy_cut(loaded, loaded_size, text_line_str(line));
    }
    // A full fill does not touch the loaded text: the line may carry typing kept over a rebuild,
    // which must go on differing from it to count as typed.
    q_gui_textarea_set_text(app->gui, field, text_line_str(line));
}

/* The freshly read profile text into a line that the next build or full
 * fill shows: only while the line holds what was loaded last (else it
 * carries typing kept over a rebuild). */
void reload_line(text_line *line, const char *text, char *loaded, size_t loaded_size) {
    // If "Ann" was loaded and the theme callback kept "Annie" in the line, a fresh "Anna" from the
    // client is ignored and "Annie" returns to the new field.
    if (strcmp(text_line_str(line), loaded) != 0) return;
    text_line_set(line, text);
    screen_copy_cut(loaded, loaded_size, text);
}

void fill_profile_fields(app_ctx *app) {
    settings_state *st = settings_of(app);
    const int mode = st->settings_refresh;
    refill(app, st->settings_name_field, &st->profile_name, st->settings_loaded_name, sizeof st->settings_loaded_name,
           mode);
    refill(app, st->settings_status_field, &st->profile_status, st->settings_loaded_status,
           sizeof st->settings_loaded_status, mode);
    // The request is used up once both fields are served. Left at SETTINGS_REFRESH_ALL, it would
    // write the lines over the user's typing on every frame.
    st->settings_refresh = SETTINGS_REFRESH_NONE;
}

/* The check boxes from what they stand for: the client's stored options
 * (with one) and this device's preferences. */
void set_boxes(app_ctx *app) {
    Q_GUI_CTX *gui = app->gui;
    // Without a client there is no stored choice to ask for, and the box shows read receipts as
    // on.
    q_gui_checkbox_set_checked(gui, settings_of(app)->settings_receipts_box,
                               app->client ? kestrune_client_get_send_receipts(app->client) : 1);
    q_gui_checkbox_set_checked(gui, settings_of(app)->settings_presence_box, app->share_presence);
    q_gui_checkbox_set_checked(gui, settings_of(app)->settings_previews_box, app->link_previews);
    // The notification boxes have no source without a client, so they keep the state
    // settings_build gave them.
    if (!app->client) return;
    // Only an answer of exactly 1 ticks a box; any other value shows it empty.
    for (int group = 0; group < kNotifyGroups; group++)
        for (int kind = 0; kind < kNotifyKinds; kind++)
            q_gui_checkbox_set_checked(gui, settings_of(app)->settings_notify_boxes[group][kind],
                                       kestrune_client_notify_default(app->client, group, kind) == 1);
}

/* The own avatar upload's progress and outcome go onto the status line
 * once each, as every other answer of the screen does. */
void take_avatar_status(app_ctx *app) {
    settings_state *st = settings_of(app);
    avatar_status_take(app, 0, st->settings_avatar_seen, sizeof st->settings_avatar_seen);
}

void set_button_texts(app_ctx *app) {
    char text[SETTINGS_LABEL_SIZE];
    settings_state *st = settings_of(app);
    snprintf(text, sizeof text, "Theme: %s", theme_name(theme_get()));
    bool changed = set_label_if_changed(app, st->settings_theme_button, text);
    // Any style other than EMOJI_STYLE_NOTO reads "Kestrune", matching the toggle in
    // settings_emoji_style_cb, which treats the styles as two states.
    snprintf(text, sizeof text, "Emoji style: %s", app->emoji_style == EMOJI_STYLE_NOTO ? "Noto" : "Kestrune");
    // The call stands left of the || on purpose: after an earlier change the right side would not
    // be evaluated, and this label would stay old for the frame. The same holds for the reaction
    // button below.
    changed = set_label_if_changed(app, st->settings_emoji_button, text) || changed;
    snprintf(text, sizeof text, "Quick reaction: %s", reaction_label(app->quick_reaction));
    changed = set_label_if_changed(app, st->settings_reaction_button, text) || changed;
    /* The status line takes room under the profile's buttons only while
     * it says something: the form below moves when it changes. */
    if (strcmp(st->settings_line_shown, app->status_text) != 0 || st->settings_line_kind != app->status_kind)
        changed = true;
    // settings_layout also records the status text and kind it was laid out with, which settles
    // the difference tested above, so later frames need no new layout until something changes
    // again.
    if (changed) settings_layout(app);
}

int add_label(app_ctx *app, int win, const char *text) {
    return ui_frame_add_text(app->gui, win, text, UI_STYLE_MUTED);
}

int add_button(app_ctx *app, int win, const char *text, Q_GUI_BUTTON_CB cb, int kind) {
    return ui_frame_add_button(app->gui, win, text, kind, cb, app);
}

int add_box(app_ctx *app, int win, const char *text, int checked, Q_GUI_CHECKBOX_CB cb) {
    // Position and size are provisional. settings_build ends with a layout, which gives the box
    // its real place.
    const int id = q_gui_add_checkbox(app->gui, win, text, 0, 0, 10, 10, checked, cb, app);
    screen_widget_style(app, id, UI_STYLE_INPUT);
    return id;
}

int add_field(app_ctx *app, int win) {
    // No callback is passed: the typed text is fetched from the field when saving, a theme change
    // or a refresh needs it. The limit counts bytes, so letters outside ASCII use up more than
    // one.
    const int id = q_gui_add_textarea(app->gui, win, 0, 0, 10, 10, 0, SETTINGS_FIELD_MAX, nullptr, app);
    screen_widget_style(app, id, UI_STYLE_INPUT);
    return id;
}

/* Enter in a profile field saves the profile, as its button does. */
void settings_enter(app_ctx *app) {
    const settings_state *st = settings_of(app);
    // The name field's id is -1 until the window is built, and Enter has nothing to save then.
    if (!app->gui || !st || settings_of(app)->settings_name_field < 0) return;
    const int focus = q_gui_get_focus(app->gui);
    // The test for a negative focus keeps an answer of "no widget" from matching an id that is -1.
    if (focus >= 0 && (focus == st->settings_name_field || focus == st->settings_status_field))
        settings_save_profile_cb(focus, app);
}

void settings_init(app_ctx *app) {
    settings_state *st = settings_of(app);
    // The ids need an explicit -1, because the code takes 0 and above for real ids and a record of
    // zeros would look built.
    st->header.window = st->header.back = st->header.title = -1;
    for (int &id : st->header.actions)
        id = -1;
    // Each single widget id of the record is listed here so that one loop can reset them. A new
    // widget's id has to join the list; the notification boxes are an array of their own and
    // follow below.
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
                  &st->settings_back_button,
                  &st->settings_line_label};
    for (int *id : ids)
        *id = -1;
    for (auto &group : st->settings_notify_boxes)
        for (int &id : group)
            id = -1;
    text_line_init(&st->profile_name, 0);
    text_line_init(&st->profile_status, 0);
    // Negative means that no position is kept; 0 would be a real one, the top of the form.
    st->settings_scroll_keep = -1.0f;
}

}  // namespace

settings_state *settings_of(app_ctx *app) {
    return static_cast<settings_state *>(app_screen_state(app, SCREEN_SETTINGS, sizeof(settings_state)));
}

// The record may be made on first use, so the lookup needs a writable app even when the caller
// only reads. The const comes back on the returned pointer.
const settings_state *settings_of(const app_ctx *app) { return settings_of(const_cast<app_ctx *>(app)); }

void settings_forget_profile(app_ctx *app) {
    settings_state *st = settings_of(app);
    if (!st) return;
    text_line_clear(&st->profile_name);
    text_line_clear(&st->profile_status);
    // Cleared together with the lines, so that both are equal again. With the old text left here,
    // reload_line would take the emptied line for typing and refuse the next account's profile.
    st->settings_loaded_name[0] = 0;
    st->settings_loaded_status[0] = 0;
}

void settings_open(app_ctx *app) {
    if (!app) return;
    char name[SETTINGS_NAME_SIZE] = "", status[SETTINGS_STATUS_SIZE] = "";
    // A result other than 0 means the read failed; whatever it left in the buffers is dropped and
    // both texts count as empty.
    if (app->client && kestrune_client_get_profile(app->client, name, sizeof name, status, sizeof status) != 0)
        name[0] = status[0] = 0;
    // Ends both texts inside their buffers whatever the client wrote, since they are used as C
    // strings from here on.
    name[sizeof name - 1] = status[sizeof status - 1] = 0;
    settings_state *st = settings_of(app);
    // Coming from another screen starts afresh: line and loaded text are set to the same value, so
    // typing left unsaved from an earlier visit is gone.
    if (app->screen != SCREEN_SETTINGS) {
        text_line_set(&st->profile_name, name);
        text_line_set(&st->profile_status, status);
        screen_copy_cut(st->settings_loaded_name, sizeof st->settings_loaded_name, name);
        screen_copy_cut(st->settings_loaded_status, sizeof st->settings_loaded_status, status);
        st->settings_refresh = SETTINGS_REFRESH_ALL;
        if (!avatar_upload_running(app)) attachments_of(app)->avatar_upload_status[0] = 0;
    } else if (st->settings_refresh == SETTINGS_REFRESH_ALL || !built(app)) {
        /* The fields are about to be filled from the lines. */
        reload_line(&st->profile_name, name, st->settings_loaded_name, sizeof st->settings_loaded_name);
        // The refresh mode needs no change in this branch: either a full fill is already waiting,
        // or the window is missing and settings_build will ask for one.
        reload_line(&st->profile_status, status, st->settings_loaded_status, sizeof st->settings_loaded_status);
    } else {
        /* The conversation list changed while the screen shows: a name
         * being typed must not be undone, so only untouched fields follow. */
        text_line_set(&st->profile_name, name);
        text_line_set(&st->profile_status, status);
        // The loaded texts are deliberately not updated here. refill compares each field with the
        // older text to see whether it was edited, and then moves the loaded text on itself.
        st->settings_refresh = SETTINGS_REFRESH_UNTYPED;
    }
    // Switched last, because the choice above depends on the screen that was showing. Set earlier,
    // every opening would look like a refresh of a visible form.
    app->screen = SCREEN_SETTINGS;
}

void settings_build(app_ctx *app) {
    // An existing window ends the call, so the controls are not added twice.
    if (!app || !app->gui || window_of(app) >= 0) return;
    Q_GUI_CTX *gui = app->gui;
    const int win = account_form_window(app, "settings");
    if (win < 0) return;
    settings_state *st = settings_of(app);
    /* The header stays in place while the long form scrolls under it: a
     * click where "< Back" stands never lands on a setting. */
    const int header_win = account_header_window(app, SCREEN_SETTINGS, "settings-header");
    if (header_win < 0) return;
    (void)ui_header_build(&st->header, gui, header_win, settings_back_cb, nullptr, 0, app);
    // The header makes these two widgets; their ids are copied into the record's own fields.
    st->settings_title = st->header.title;
    st->settings_back_button = st->header.back;
    st->settings_name_label = add_label(app, win, "Display name");
    st->settings_name_field = add_field(app, win);
    st->settings_status_label = add_label(app, win, "Status");
    st->settings_status_field = add_field(app, win);
    st->settings_save_button = add_button(app, win, kSaveProfile, settings_save_profile_cb, UI_BUTTON_PRIMARY);
    st->settings_avatar_button = add_button(app, win, kSetAvatar, settings_avatar_cb, UI_BUTTON_SECONDARY);
    st->settings_line_label = add_label(app, win, "");
    st->settings_privacy_label = add_label(app, win, "Privacy");
    st->settings_receipts_box =
        add_box(app, win, "Send read receipts", app->client ? kestrune_client_get_send_receipts(app->client) : 1,
                settings_receipts_cb);
    st->settings_presence_box = add_box(app, win, "Share when I'm online", app->share_presence, settings_presence_cb);
    st->settings_previews_box = add_box(app, win, "Send link previews", app->link_previews, settings_link_previews_cb);
    st->settings_notify_label = add_label(app, win, "Notifications");
    for (int group = 0; group < kNotifyGroups; group++)
        for (int kind = 0; kind < kNotifyKinds; kind++) {
            // Without a client the defaults are the mute boxes empty and the notify boxes ticked:
            // group 0 gives 0 and group 1 gives 1.
            const int checked =
                app->client ? kestrune_client_notify_default(app->client, group, kind) == 1 : group != kNotifyMute;
            // The place in the array is what ties a box to its group and kind; settings_notify_cb
            // searches it for the clicked id.
            st->settings_notify_boxes[group][kind] =
                add_box(app, win, kNotifyTexts[group][kind], checked, settings_notify_cb);
        }
    st->settings_appearance_label = add_label(app, win, "Appearance");
    // These three start without a label, as their texts depend on current choices;
    // set_button_texts writes them below.
    st->settings_theme_button = add_button(app, win, "", settings_theme_cb, UI_BUTTON_SECONDARY);
    st->settings_emoji_button = add_button(app, win, "", settings_emoji_style_cb, UI_BUTTON_SECONDARY);
    st->settings_reaction_button = add_button(app, win, "", settings_quick_reaction_cb, UI_BUTTON_SECONDARY);
    st->settings_account_label = add_label(app, win, "Account");
    st->settings_chpass_button = add_button(app, win, "Change password…", settings_chpass_cb, UI_BUTTON_SECONDARY);
    st->settings_email_button = add_button(app, win, "Email…", settings_email_cb, UI_BUTTON_SECONDARY);
    st->settings_backup_button =
        add_button(app, win, "Backups & recovery key…", settings_backup_cb, UI_BUTTON_SECONDARY);
    st->settings_devices_button = add_button(app, win, "Devices…", settings_devices_cb, UI_BUTTON_SECONDARY);
    st->settings_delacct_button = add_button(app, win, "Delete my account…", settings_delacct_cb, UI_BUTTON_DANGER);
    // Must come before the layout, since a button is as wide as its label.
    set_button_texts(app);
    // The new fields are empty, so the next fill has to write both from the lines, whatever mode
    // was waiting before.
    st->settings_refresh = SETTINGS_REFRESH_ALL;
    settings_layout(app);
    // The scroll is put back after the controls have their places, and the value is then cleared
    // so that it serves one build only.
    if (st->settings_scroll_keep >= 0.0f) {
        Q_GUI_WINDOW *w = q_gui_get_window(gui, win);
        if (w) w->scroll_y = st->settings_scroll_keep;
        st->settings_scroll_keep = -1.0f;
    }
}

void settings_layout(app_ctx *app) {
    if (!app || !built(app)) return;
    Q_GUI_CTX *gui = app->gui;
    settings_state *st = settings_of(app);
    const ui_frame_metrics m = account_metrics(app);
    account_place_pinned(app, app->header_window[SCREEN_SETTINGS], window_of(app), &m);
    (void)ui_header_place(&st->header, gui, &m, kTitle);
    ui_column c;
    ui_column_begin(&c, &m, m.margin);
    ui_column_place_field(&c, gui, st->settings_name_label, st->settings_name_field, 0);
    ui_column_place_field(&c, gui, st->settings_status_label, st->settings_status_field, 0);
    // The counts given to ui_column_place_buttons are written by hand and must match their arrays:
    // 2 here, 3 for the appearance buttons and 4 for the account links.
    const int profile[] = {st->settings_save_button, st->settings_avatar_button};
    ui_column_place_buttons(&c, gui, profile, 2, 0);
    /* Under the buttons whose answers it gives. */
    const float before = c.y;
    (void)ui_column_place_status(&c, gui, st->settings_line_label, app->status_kind, app->status_text);
    // Takes back whatever height the empty status line added, so that the Privacy heading follows
    // the buttons directly.
    if (!app->status_text[0]) c.y = before;
    // set_button_texts compares against this copy and the kind below to decide whether the form
    // has to move.
    screen_copy_cut(st->settings_line_shown, sizeof st->settings_line_shown, app->status_text);
    st->settings_line_kind = app->status_kind;
    /* A check box's row is as high as what it shows (its box, its one line
     * of text), so that the boxes stand one spacing apart, as the column's
     * other blocks do; a button's height would leave a wider empty band
     * between two boxes than between a heading and its first box. */
    const float box_h = std::max(gui->style.checkbox_max_size, m.line_h);
    (void)ui_column_place_text(&c, gui, st->settings_privacy_label, "Privacy");
    for (int id : {st->settings_receipts_box, st->settings_presence_box, st->settings_previews_box})
        ui_column_place(&c, gui, id, box_h);
    (void)ui_column_place_text(&c, gui, st->settings_notify_label, "Notifications");
    for (const auto &group : st->settings_notify_boxes)
        for (int id : group)
            ui_column_place(&c, gui, id, box_h);
    (void)ui_column_place_text(&c, gui, st->settings_appearance_label, "Appearance");
    const int looks[] = {st->settings_theme_button, st->settings_emoji_button, st->settings_reaction_button};
    ui_column_place_buttons(&c, gui, looks, 3, 0);
    (void)ui_column_place_text(&c, gui, st->settings_account_label, "Account");
    const int links[] = {st->settings_chpass_button, st->settings_email_button, st->settings_backup_button,
                         st->settings_devices_button};
    ui_column_place_buttons(&c, gui, links, 4, 0);
    ui_column_place_buttons(&c, gui, &st->settings_delacct_button, 1, 0);
}

void settings_frame(app_ctx *app) {
    if (!app || !app->gui) return;
    // Tried again on each frame while no window exists, so a build that failed to get one is
    // repeated.
    if (window_of(app) < 0) settings_build(app);
    if (window_of(app) >= 0) {
        if (settings_of(app)->settings_refresh != SETTINGS_REFRESH_NONE) fill_profile_fields(app);
        set_boxes(app);
        // Must run before set_button_texts: a new avatar message changes the status line, and the
        // comparison there then makes room for it in the same frame.
        take_avatar_status(app);
        set_button_texts(app);
    }
    // The toolkit draws even when this screen's window could not be built; the header rule below
    // needs the window and is tested for separately.
    q_gui_draw(app->gui);
    if (built(app)) {
        const ui_frame_metrics m = account_metrics(app);
        ui_header_draw_rule(app->gui, app->header_window[SCREEN_SETTINGS], &m);
    }
}

void settings_save_profile_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    fields_to_lines(app);
    /* Refused whole with the limit, as at sign-up: the store would keep
     * only its start without a word. */
    const size_t name_len = strlen(text_line_str(&settings_of(app)->profile_name));
    // The length is in bytes, not letters, so "é" in UTF-8 counts as two. A name of exactly the
    // limit passes.
    if (name_len > SIGNIN_DISPLAY_NAME_MAX) {
        char line[STATUS_TEXT_SIZE];
        (void)snprintf(line, sizeof line, SIGNIN_DISPLAY_NAME_TOO_LONG, (unsigned)SIGNIN_DISPLAY_NAME_MAX,
                       (unsigned)name_len);
        // Returns before the client is called, so the status is not saved either, and the fields
        // keep the text for correction.
        status_set(app, STATUS_ERROR, line);
        return;
    }
    // Without a client the test fails and the user gets the same message as for a refused save.
    if (app->client && kestrune_client_save_profile(app->client, text_line_str(&settings_of(app)->profile_name),
                                                    text_line_str(&settings_of(app)->profile_status)) == 0) {
        /* The user stays where the other settings are; the notice fades
         * as the others do. */
        status_notice(app, STATUS_SUCCESS, kSaved);
        return;
    }
    status_set(app, STATUS_ERROR, kSaveFailed);
}

void settings_avatar_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    // One file chooser at a time: a click while one is running is ignored.
    if (!app || !app->client || attachments_of(app)->chooser_running) return;
    file_dialog_open(app, kChooseAvatar, set_avatar_cb);
}

void settings_receipts_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    // The result can be dropped, because set_boxes reads the stored option again on the next frame
    // and shows what really holds. No preferences are written, as the client owns this option.
    if (app && app->client) (void)kestrune_client_set_send_receipts(app->client, checked ? 1 : 0);
}

void settings_presence_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    app->share_presence = checked ? 1 : 0;
    // The preference is changed and saved with or without a client; a client that is there is also
    // told at once.
    if (app->client) kestrune_client_set_share_presence(app->client, app->share_presence);
    app_save_prefs(app);
}

void settings_link_previews_cb(int id, int checked, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    app->link_previews = checked ? 1 : 0;
    // This choice is kept in the preferences alone, with no call to the client.
    app_save_prefs(app);
}

void settings_notify_cb(int id, int checked, void *user_data) {
    app_ctx *app = app_of(user_data);
    if (!app || !built(app) || !app->client) return;
    // One callback serves all the notification boxes, so the id is looked up to find the group and
    // kind. Each box sets its own option: ticking a mute box does not clear the notify box of the
    // same kind.
    for (int group = 0; group < kNotifyGroups; group++)
        for (int kind = 0; kind < kNotifyKinds; kind++)
            if (settings_of(app)->settings_notify_boxes[group][kind] == id) {
                (void)kestrune_client_set_notify_default(app->client, group, kind, checked ? 1 : 0);
                // Marked whether or not the client accepted the change, as its result is not
                // looked at.
                unread_mark_dirty(app);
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
    // Only asks for the rebuild, since the toolkit that is to be replaced is still running this
    // callback.
    app->gui_rebuild = 1;
}

void settings_emoji_style_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    // A two-way switch: from EMOJI_STYLE_NOTO to the own style, and from anything else to
    // EMOJI_STYLE_NOTO. The button's text follows on the next frame.
    app->emoji_style = app->emoji_style == EMOJI_STYLE_NOTO ? EMOJI_STYLE_OWN : EMOJI_STYLE_NOTO;
    emoji_style_apply(app);
    app_save_prefs(app);
}

void settings_quick_reaction_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    // The preference holds the reaction itself, not a position in a list; reaction_next works out
    // the successor from it.
    screen_copy_cut(app->quick_reaction, sizeof app->quick_reaction, reaction_next(app->quick_reaction));
    app_save_prefs(app);
}

void settings_chpass_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = app_of(user_data);
    if (!app) return;
    /* A change that still waits keeps its request: its answer shows when
     * it comes. */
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
    // Leaves without saving or keeping the fields' text, so the next opening shows the client's
    // stored profile again.
    if (app) app->screen = SCREEN_ROSTER;
}

// Designated initialisers must follow the order in which screen_module declares its members, so a
// new entry goes in its place rather than at the end. Sign-out is tied to settings_forget_profile
// so that one account's name and status are not left for the next.
const screen_module settings_module = {
    .screen = SCREEN_SETTINGS,
    .goto_name = "settings",
    .window_name = "settings",
    .window_owner = SCREEN_SETTINGS,
    .is_form = 0,
    .open = settings_open,
    .frame = settings_frame,
    .layout = settings_layout,
    .enter = settings_enter,
    .back = screen_back_home,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = settings_init,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = settings_forget_profile,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
