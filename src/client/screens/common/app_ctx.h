/* The application record: one app_ctx, owned by main on its stack for the
 * whole run and handed by address to every screen, action and drawing
 * routine. It owns the display, the event queue, the frame timer, the fonts,
 * the toolkit context (and through it every window and widget) and the
 * engine client. Zero-filled at start, never copied, released only by
 * app_shutdown. User-interface thread only. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_font.h>
#include <stdint.h>
#include <sys/types.h>

#include "app_options.h"
#include "composer.h"
#include "content_records.h"
#include "draw_kit.h"
#include "emoji_atlas.h"
#include "emoji_picker.h"
#include "gestures.h"
#include "ids.h"
#include "kestrune_client.h"
#include "kestrune_client_api.h"
#include "kestrune_client_events.h"
#include "kestrune_client_jobs.h"
#include "keyboard_focus.h"
#include "list_view.h"
#include "message_records.h"
#include "pack_store.h"
#include "q_gui.h"
#include "session_records.h"
#include "text_line.h"
#include "ui_fonts.h"

/* The screens, by number; 15 names no screen. */
enum app_screen {
    SCREEN_LOGIN = 0,
    SCREEN_CONNECTING = 1,
    SCREEN_AWAITING = 2,
    SCREEN_ROSTER = 3,
    SCREEN_CHAT = 4,
    SCREEN_VERIFY = 5,
    SCREEN_SETTINGS = 6,
    SCREEN_NEWGROUP = 7,
    SCREEN_GROUPINFO = 8,
    SCREEN_CHANNELS = 9,
    SCREEN_NEWCHANNEL = 10,
    SCREEN_ADMIN = 11,
    SCREEN_SERVERKEY = 12,
    SCREEN_SEARCH = 13,
    SCREEN_GALLERY = 14,
    SCREEN_NONE_15 = 15,
    SCREEN_PROFILE = 16,
    SCREEN_DEVICES = 17,
    SCREEN_JOININST = 18,
    SCREEN_INSTMANAGE = 19,
    SCREEN_DELACCT = 20,
    SCREEN_CHPASS = 21,
    SCREEN_KEYSTALE = 22,
    SCREEN_BACKUP = 23,
    SCREEN_RKSHOW = 24,
    SCREEN_RECOVER = 25,
    SCREEN_EMAIL = 26,
};
#define SCREEN_COUNT 27

/* The kind of the status line. */
enum status_kind {
    STATUS_INFO = 0,
    STATUS_ERROR = 1,
    STATUS_SUCCESS = 2,
    STATUS_WARNING = 3,
};
#define STATUS_TEXT_SIZE 256

/* Cursor requests of a frame. */
enum {
    CURSOR_DEFAULT = 0,
    CURSOR_HAND = 1,
    CURSOR_TEXT = 2,
};

/* The pointer as the screens read it (the UI kit's record, so that its
 * controls read and clear it directly); clicked and context_click last one
 * frame, and whatever acts on a click clears it. */
typedef ui_pointer ui_mouse_rec;

#define APP_DATA_PATH_SIZE 512
#define APP_QUICK_REACTION_SIZE 33
#define APP_USERNAME_SIZE 33
#define APP_ACCOUNT_DIR_SIZE 1024
#define APP_PACK_PATH_SIZE 1056
#define APP_CONV_TITLE_SIZE KC_PERSON_NAME_SIZE /* a whole name or title, with what stands beside it */

/* A screen's question before it acts (app_ask in screen_kit.h): the
 * texts, the two buttons ("Cancel" first, then the action in its kind),
 * the screen it belongs to (-1: whatever shows while there is a client)
 * and what answers yes, with a copy of the bytes it acts on. */
#define APP_QUESTION_TEXT_SIZE 256
#define APP_QUESTION_LABEL_SIZE 32
#define APP_QUESTION_DATA_SIZE 128
struct app_ctx;
typedef void (*app_answer_fn)(struct app_ctx *app, const uint8_t *data);
typedef struct app_question {
    char title[APP_QUESTION_TEXT_SIZE];
    char explanation[APP_QUESTION_TEXT_SIZE];
    char cancel[APP_QUESTION_LABEL_SIZE];
    char action[APP_QUESTION_LABEL_SIZE];
    int action_kind; /* a ui_button kind (UI_BUTTON_DANGER for what cannot be undone) */
    int screen;
    app_answer_fn on_yes;
    uint8_t data[APP_QUESTION_DATA_SIZE];
} app_question;

typedef struct app_ctx {
    ALLEGRO_DISPLAY *display;
    ALLEGRO_EVENT_QUEUE *queue;
    ALLEGRO_TIMER *timer;
    /* The regular font (fonts.font), the other styles and the headings, at
     * ui_scale. */
    ui_fonts fonts;
    int display_w, display_h;
    float ui_scale;
    double frame_time;
    int running;
    int redraw;
    int halted;
    int screen; /* app_screen */

    /* The sign-in values: server, user name, password (masked). */
    text_line login_server;
    text_line login_user;
    text_line login_pass;
    int backup_prompts_enabled;

    Q_GUI_CTX *gui;
    /* The toolkit window of every screen, -1 until it is built; the three
     * dialogs (SCREEN_CONNECTING, SCREEN_AWAITING, SCREEN_SERVERKEY) share the one of SCREEN_CONNECTING. */
    int screen_window[SCREEN_COUNT];
    /* A screen's pinned header: a window of its own over the screen's
     * window, which then starts under it, so that only the content
     * scrolls; -1 for a screen whose header scrolls with its content.
     * Shown and hidden with the screen's window. */
    int header_window[SCREEN_COUNT];
    /* Each screen's own record (app_screen_state in screen_kit.h): NULL
     * until the screen first asks for it, freed at shutdown. */
    void *screen_state[SCREEN_COUNT];

    char status_text[STATUS_TEXT_SIZE];
    int status_kind; /* status_kind */
    /* The screen the line shows on (-1 until the first frame after it was
     * written): it goes once another screen is shown. A notice's end
     * (app_clock seconds; 0: the line is no notice). A line that says the
     * connection is down (status_not_connected) goes once it is back. */
    int status_screen;
    double status_notice_until;
    int status_offline;

    ui_mouse_rec ui_mouse;
    int cursor_shown;
    int frame_count;

    kestrune_client *client;
    /* Where the client's worker says that it stored a peer's message:
     * registered on queue while notify_source_ok; a signal less than
     * APP_NOTIFY_GAP after the last frame waits in notify_pending for the
     * gap to pass, so that a burst is not drawn frame upon frame. */
    ALLEGRO_EVENT_SOURCE notify_source;
    int notify_source_ok;
    int notify_pending;
    /* The full rate's end (app_clock seconds; app_wake pushes it); the
     * store's change counters as the last frame read them; the client's
     * status code and text (FNV-1a) as the last timer tick saw them. */
    double active_until;
    /* The earliest time (app_clock seconds, 0 none) a screen asked to be
     * drawn again by (app_frame_at): a calm window sleeps until then. */
    double frame_due_at;
    /* The window's display does not have the keyboard focus (switched
     * out): no caret blinks. */
    int display_unfocused;
    /* The last frame drew a focused one-line field or composer of the
     * window's own: its caret blinks on the clock's half seconds. */
    int carets_drawn;
    /* The last key or pointer input (app_clock seconds): a caret blinks
     * for a while after it. */
    double input_time;
    uint32_t frame_conv_generation, frame_message_generation;
    int tick_status_code;
    uint32_t tick_status_hash;
    int last_status_code;
    /* What the client's status says of its store (kestrune_client_status):
     * why it cannot be written now (empty: it can), shown in the status
     * line and on the texts it holds back; and whether the rebuilt
     * conversation list was said for this sign-in. */
    char store_text[KC_STATUS_TEXT_SIZE];
    int store_rebuilt_said;
    char data_path[APP_DATA_PATH_SIZE];
    char data_dir[APP_DATA_PATH_SIZE];
    int signed_in;
    user_id own_user_id;
    uint8_t own_role;
    /* 1 from the sign-up that made the server's first account until Home
     * has said that the account is the server's administrator (after the
     * recovery key's prompt, which has the window first). */
    uint8_t first_admin_untold;

    /* The account of this sign-in: its directory, pack caches, packs and
     * their pictures (the atlases are made at start-up; the second one at
     * the first sign-in that has the second pack). */
    char account_dir[APP_ACCOUNT_DIR_SIZE];
    char emoji_cache_path[APP_PACK_PATH_SIZE];
    char sticker_cache_path[APP_PACK_PATH_SIZE];
    emoji_pack *pack_emoji;
    emoji_pack *pack_noto;
    emoji_pack *pack_sticker;
    emoji_atlas *atlas_emoji;
    emoji_atlas *atlas_noto;
    emoji_atlas *atlas_sticker;
    int emoji_version_seen, sticker_version_seen;
    /* Where the shipped packs are read from: PACK_INSTALL_DATA_DIR unless a
     * test points elsewhere. */
    const char *pack_source_dir;

    /* Per-frame poll: the conversation generation seen. */
    uint32_t conv_generation_seen;
    double sync_time;

    int share_presence;
    int link_previews;
    int client_option; /* the second option flag of the preferences */
    int audio_ok;
    int touch_ok;
    int emoji_style;
    char quick_reaction[APP_QUICK_REACTION_SIZE];

    /* Screen dispatch and scrolling. */
    int last_drawn_screen;
    float list_scroll, list_scroll_max;
    int drag_target;
    /* Pointer gestures: the drag tracker and the target's scroll when the
     * press began; a left press that may become a long press (when and
     * where it began), and the long press's outcome for the release. */
    drag_tracker drag;
    float drag_start_scroll;
    int press_pending;
    double press_time;
    int press_x, press_y;
    int long_press_done, long_press_release;
    int gui_rebuild;
    double last_back_time;

    /* State Back and Escape read, owned by the screens that set it. */
    int conv_open;
    conv_id open_conv;
    /* The question over the screen (BACK_ASK_*): a Back that ends
     * something, or a screen's question before a destructive action
     * (BACK_ASK_CONFIRM, its texts and answer in question). */
    int back_ask;
    app_question question;

    /* The joined instances as the home screen's sidebar last copied them
     * from the client (instances points at the sidebar's own table, set by
     * its first refresh; NULL before), the directory generation they came
     * from, and the selection by index (-1 Home) and by id (kept across
     * reloads). The sidebar writes them (instances_refresh, instance_select,
     * sidebar_reset); the other screens read them through instance_list.h. */
    instance_descriptor *instances;
    uint64_t instance_count;
    uint32_t instances_generation;
    int instance_selected;
    instance_id instance_selected_id;
    /* The widget Tab last moved the focus to, plus one (0: none, or the
     * pointer was pressed since): Enter presses it when it is a button. */
    int tab_focus_plus1;
    /* The keyboard's way through the screen the window draws itself: its
     * controls' order as the last frame placed them, the one of them with
     * the focus, the lists' selections (keyboard_focus.h). The shell
     * begins and ends it with each frame and forgets it with the screen. */
    ui_focus focus;

    /* The open conversation's title. */
    char open_conv_title[APP_CONV_TITLE_SIZE];
    /* The open conversation was found in the client's list: only then can
     * its absence mean that it was left (a new one exists only once the
     * worker created it). */
    int open_conv_seen;

    /* Whether the server holds backups of the account that this device
     * never opened (no recovery key on it, no restore ended), as the
     * backups screen's last status read said; that screen writes it (0
     * again at sign-out), an empty chat reads it to offer the restore. */
    int backup_restorable;

    /* The home list's unread counts may have changed (unread_mark_dirty):
     * its next refresh reads them again and clears this. */
    int unread_dirty;

    /* Whether "--say" was sent. */
    int auto_say_done;

    /* The restore of the last open chat, once per sign-in: 0 not tried, 1
     * waiting for the conversation list, 2 done. */
    int restore_state;
    conv_id restore_conv;
    int32_t restore_scroll;
    double restore_deadline;

    /* Automation, from the command line. */
    app_options opt;
    const char *shot_path;
    /* When the program started, in seconds of the real monotonic clock
     * (not the toolkit's, which tests pin): the screenshot's wait is
     * limited on it. */
    double shot_started;
    void (*after_first_flip)(void);         /* from the options */
    void (*after_home_flip)(uint32_t rows); /* from the options; NULL once called */
    const char *auto_goto;                  /* a --goto name still to open; NULL when none or done */
    const char *auto_chat;                  /* a --chat user name still to start a chat with; NULL when none or done */
    /* The automation's progress (app_auto.cpp), all zero at start so that
     * every option given is still to be used: the --verify, --groupinfo,
     * --inst, --invite and --search steps done; the --makegroup list begun on the home screen, finished, and
     * the names still to add (a pointer into opt.makegroup). */
    int auto_verify_done, auto_groupinfo_done;
    int auto_inst_applied, auto_invite_done, auto_search_done;
    int auto_makegroup_started, auto_makegroup_done;
    const char *auto_makegroup;
    int exit_code;
} app_ctx;

/* The one clock of the interface (seconds): the toolkit's clock, which tests
 * pin. Frame times and the caret read it. */
double app_clock(void);

/* Asks for a frame at app_clock time t (at the latest then): what a screen
 * shows or does on time (a highlight that ends, a deadline) while nothing
 * else happens. The earliest asked-for time wins. NULL app: nothing. */
void app_frame_at(app_ctx *app, double t);

/* Writes the status line (cut to 255 bytes on a character boundary; NULL
 * empties it) with its kind, then refreshes the sign-in card's status label
 * when it exists. The line belongs to the screen it first shows on: it
 * empties as soon as another screen is shown (status_notice_step), so that
 * no screen shows what another said. app NULL: nothing. */
void status_set(app_ctx *app, int kind, const char *text);
/* As status_set, for a notice: the line also empties after
 * STATUS_NOTICE_SECONDS; a later status_set keeps its own line. */
#define STATUS_NOTICE_SECONDS 4.0
void status_notice(app_ctx *app, int kind, const char *text);
/* The error STATUS_NOT_CONNECTED_TEXT (a notice when notice is non-zero),
 * for an action refused while the connection is down: it also empties
 * once the client is signed in again. app NULL: nothing. */
#define STATUS_NOT_CONNECTED_TEXT "Not connected."
/* The status line once a sign-in found the conversation list damaged and
 * rebuilt it (kestrune_client_status.store_rebuilt). */
#define STORE_REBUILT_TEXT                                                                                \
    "The conversation list was damaged and has been rebuilt from the messages and the server; names and " \
    "settings made on this device are gone."
void status_not_connected(app_ctx *app, int notice);
