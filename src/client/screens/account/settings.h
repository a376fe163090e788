/* The settings screen (window "settings"): one scrolling form, laid out
 * with the screen frame under its header, with the user's profile (display name, status, avatar), three privacy
 * switches, six notification defaults, the appearance choices (theme, emoji style, quick reaction) and the ways to the
 * account screens. Preferences of this device are written to the sign-in preferences at once; the others go to the
 * client, which keeps them in the account's store. Every check box is set from its stored source on every frame, so a
 * change the client refuses shows the old state again. Enter in a profile field saves the profile as "Save profile"
 * does.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing. */
#pragma once

#include "app_ctx.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* The most the two profile fields take (the toolkit counts bytes). */
#define SETTINGS_FIELD_MAX 120
/* The own profile as settings_open reads it (bytes with the terminator). */
#define SETTINGS_NAME_SIZE 65
#define SETTINGS_STATUS_SIZE 129
/* Button texts are formatted into this many bytes. */
#define SETTINGS_LABEL_SIZE 64

/* settings_refresh: what the next frame puts into the profile fields. */
enum {
    SETTINGS_REFRESH_NONE = 0,
    SETTINGS_REFRESH_ALL = 1,     /* both fields take the profile lines */
    SETTINGS_REFRESH_UNTYPED = 2, /* only a field still holding what was last loaded */
};

/* The screen's own record (settings_of): the toolkit ids of its widgets,
 * -1 until the window is built (the notification boxes by group, 0 mute and
 * 1 notify, and kind, 0 direct, 1 groups, 2 channels); what the next frame
 * puts into the profile fields (SETTINGS_REFRESH_*); the texts last loaded
 * into them, by which a field the user typed into is told from one that may
 * be refilled; the profile lines the fields are filled from; and the scroll
 * kept over a rebuild of the toolkit (-1: none). */
typedef struct settings_state {
    ui_header header;
    int settings_title, settings_name_label, settings_name_field, settings_status_label, settings_status_field;
    int settings_save_button, settings_avatar_button;
    int settings_privacy_label, settings_receipts_box, settings_presence_box, settings_previews_box;
    int settings_notify_label, settings_notify_boxes[2][3];
    int settings_appearance_label, settings_theme_button, settings_emoji_button, settings_reaction_button;
    int settings_account_label, settings_chpass_button, settings_email_button, settings_backup_button;
    int settings_devices_button, settings_delacct_button, settings_back_button;
    /* The status line, under the profile's buttons (empty: it takes no
     * room); what it was laid out with; the avatar upload's text it last
     * took onto the line. */
    int settings_line_label;
    char settings_line_shown[STATUS_TEXT_SIZE];
    int settings_line_kind;
    char settings_avatar_seen[64];
    int settings_refresh;
    char settings_loaded_name[TEXT_LINE_SIZE], settings_loaded_status[TEXT_LINE_SIZE];
    text_line profile_name, profile_status;
    float settings_scroll_keep;
} settings_state;

/* The screen's record, made on first use; NULL only for a NULL app or when
 * out of memory. */
settings_state *settings_of(app_ctx *app);
const settings_state *settings_of(const app_ctx *app);

/* Sign-out: the profile lines and the texts last loaded are forgotten. */
void settings_forget_profile(app_ctx *app);

/* Reads the own display name and status from the client (empty without
 * one, or when the client cannot answer) into the profile lines and
 * switches to the screen. From another screen both fields are filled
 * anew; while the screen shows (the conversation list changed) only a
 * field the user has not typed into is refilled. The avatar upload's last
 * text is dropped when the screen was not showing and no upload runs. */
void settings_open(app_ctx *app);

/* Builds the window and its controls (once per toolkit context) and marks
 * the profile fields for filling; after a theme change it comes back at
 * the scroll position kept in settings_scroll_keep. Nothing without a
 * toolkit or when the window exists. */
void settings_build(app_ctx *app);

/* Places the built window over the display and its controls down the
 * column (a button row again when a button's text changed); nothing while
 * it is not built. */
void settings_layout(app_ctx *app);

/* The frame of SCREEN_SETTINGS: builds the window when missing, fills the profile
 * fields when marked, sets the check boxes from their sources and the four
 * changing button texts, then lets the toolkit draw. */
void settings_frame(app_ctx *app);

/* The controls' callbacks (user data: the app). */
void settings_save_profile_cb(int id, void *user_data);
void settings_avatar_cb(int id, void *user_data);
void settings_receipts_cb(int id, int checked, void *user_data);
void settings_presence_cb(int id, int checked, void *user_data);
void settings_link_previews_cb(int id, int checked, void *user_data);
/* A box that is none of the six notification boxes does nothing. */
void settings_notify_cb(int id, int checked, void *user_data);
void settings_theme_cb(int id, void *user_data);
void settings_emoji_style_cb(int id, void *user_data);
void settings_quick_reaction_cb(int id, void *user_data);
void settings_chpass_cb(int id, void *user_data);
void settings_email_cb(int id, void *user_data);
void settings_backup_cb(int id, void *user_data);
void settings_devices_cb(int id, void *user_data);
void settings_delacct_cb(int id, void *user_data);
void settings_back_cb(int id, void *user_data);

/* The screen's row of the shell's table. */
extern const screen_module settings_module;
