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
#include "kestrune_client.h"
#include "kestrune_client_api.h"
#include "kestrune_client_events.h"
#include "kestrune_client_jobs.h"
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

/* Which sign-in field has the keyboard. */
enum {
    FOCUS_SERVER = 0,
    FOCUS_USER = 1,
    FOCUS_PASSWORD = 2,
};

/* The steps of the picker check of --pick. */
enum {
    PICK_STATE_WAITING = 0, /* for the grid */
    PICK_STATE_PICKING = 1,
    PICK_STATE_PICKED = 2,
    PICK_STATE_REOPENING = 3,
    PICK_STATE_CHECKING = 4,
    PICK_STATE_FINISHED = 5,
};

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

/* The sign-in card's toolkit ids, each -1 while not built. */
typedef struct login_card {
    int window;
    int title, subtitle;
    int recent_label, recent_combo;
    int server_label, server;
    int user_label, user;
    int pass_label, pass;
    int confirm_label, confirm;
    int name_label, name;
    int remember_me, remember_password, auto_sign_in;
    int forgot;
    int submit;
    int mode;
    int status;
    float status_h; /* the status line's height as last wrapped; 0 before */
} login_card;

/* The connection dialogs' toolkit ids (one window for screens 1, 2 and
 * 12), each -1 while not built. */
#define MODAL_LINES 8
typedef struct modal_card {
    int title;
    int lines[MODAL_LINES];
    int primary, secondary;
} modal_card;

/* One conversation with unread messages, as the home screen shows it (the
 * UI kit's record): a group has the group flag and count 0 (a mark without
 * a number). */
typedef unread_mark unread_entry;
#define UNREAD_CACHE_MAX 96

#define APP_RECENT_MAX 8
#define APP_RECENT_SIZE 128
/* The most channels the directory remembers asking to join in one run. */
#define APP_CHANNELS_REQUESTED_MAX 64
#define APP_DATA_PATH_SIZE 512
#define APP_QUICK_REACTION_SIZE 33
#define APP_USERNAME_SIZE 33
#define APP_DISPLAY_NAME_SEEN_SIZE 257
#define APP_ACCOUNT_DIR_SIZE 1024
#define APP_PACK_PATH_SIZE 1056
#define APP_PENDING_NAME_SIZE 129
#define APP_MUTED_MAX 32
#define APP_RECOVERY_KEY_SIZE 128
#define APP_RESET_CODE_SIZE 64
#define APP_EMAIL_CODE_SIZE 8
#define APP_CONV_TITLE_SIZE 64
#define APP_NEWGROUP_MAX 63
/* The most conversations a moderator's scope names. */
#define ADMIN_SCOPE_MAX 32
/* Children started to open links, reaped by the poll. */
#define APP_LINK_CHILDREN 8

/* A program started to open a link; pid 0 marks a free slot. */
typedef struct link_child {
    pid_t pid;
    int handle;
} link_child;

#define APP_TOAST_SIZE 160
/* A link target kept for its confirming second click (1,024 bytes and the
 * terminator). */
#define APP_LINK_SIZE 1025

/* The height cache of the chat list: four arrays indexed by message index
 * sharing one capacity (grown by doubling from 64, kept for the run), and
 * what they were measured for. Owned by the chat list; others only read
 * it. */
typedef struct chat_layout_cache_rec {
    float *body_h;
    float *reaction_h;
    float *item_h;
    int32_t *day_key;
    uint64_t capacity;
    uint64_t count;
    uint64_t start;
    int32_t revision;
    float width;
    uint8_t conv[16];
    float total;
    int32_t valid;
} chat_layout_cache_rec;

/* The message the "Delete this message?" dialog removes. */
typedef struct chat_delete_target {
    uint8_t conv[16];
    uint8_t sender[16];
    uint8_t device[32];
    uint64_t msg_id;
} chat_delete_target;

/* Attachments and images: the completion of the file chooser (called on
 * the user-interface thread with the chosen path, valid only during the
 * call), a message's key, and the records of the image and avatar caches. */
struct app_ctx;
typedef void (*file_dialog_cb)(struct app_ctx *app, const char *path);
typedef struct media_key {
    uint8_t conv[16];
    uint64_t msg_id;
} media_key;
#define IMAGE_CACHE_SIZE 16
#define IMAGE_FAILURES_SIZE 16
#define AVATAR_CACHE_SIZE 8
typedef struct image_cache_entry {
    int in_use;
    media_key key;
    ALLEGRO_BITMAP *bitmap;
    int thumbnail; /* the bitmap is a thumbnail, not the full image */
} image_cache_entry;
typedef struct image_failure {
    media_key key;
    int in_use;
    double time; /* app_clock() of the failure */
} image_failure;
/* A conversation's avatar; bitmap NULL: its picture did not decode. */
typedef struct avatar_cache_entry {
    int in_use;
    uint8_t conv[16];
    ALLEGRO_BITMAP *bitmap;
} avatar_cache_entry;
#define AVATAR_STATUS_SIZE 64
#define DOWNLOAD_PATH_SIZE 600
#define DOWNLOAD_MIME_SIZE 128
#define MEDIA_EXT_SIZE 8
struct media_job;

/* The instances sidebar's tables: the joined instances kept, the channel
 * rows of the selected one, an instance's icon, the tooltip and the invite
 * link (bytes, NUL included). */
#define INSTANCES_MAX 32
#define CATEGORY_ROWS_MAX 144
#define TOOLTIP_TEXT_SIZE 95
#define INVITE_LINK_SIZE 200
typedef struct instance_icon {
    uint8_t instance[16];
    ALLEGRO_BITMAP *bitmap;
} instance_icon;

/* The group-information screen: the join requests it keeps, and one
 * control its last frame drew (a button, or a member's name area, label
 * GROUPINFO_HIT_NAME), with the member row it belongs to (-1: none) and its
 * rectangle (x, y, w, h), kept for the tests' hit tests. */
#define GROUPINFO_REQUESTS_MAX 64
#define GROUPINFO_HITS_MAX 160
#define GROUPINFO_HIT_LABEL_SIZE 72
#define GROUPINFO_HIT_NAME "(name)"
typedef struct groupinfo_hit {
    char label[GROUPINFO_HIT_LABEL_SIZE];
    int member;
    float rect[4];
} groupinfo_hit;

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
    int remember_me, remember_password, auto_sign_in, signed_out;
    int focus_field;
    int create_account;
    int backup_prompts_enabled;

    Q_GUI_CTX *gui;
    login_card login;
    /* The toolkit window of every other screen, -1 until it is built; the
     * three dialogs (1, 2, 12) share the one of screen 1. */
    int screen_window[SCREEN_COUNT];
    /* Each screen's own record (app_screen_state in screen_kit.h): NULL
     * until the screen first asks for it, freed at shutdown. */
    void *screen_state[SCREEN_COUNT];

    char status_text[STATUS_TEXT_SIZE];
    int status_kind; /* status_kind */
    /* A notice's end (app_clock seconds; 0: the line is no notice) and the
     * screen it shows on (-1 until the first frame after it was raised). */
    double status_notice_until;
    int status_notice_screen;

    ui_mouse_rec ui_mouse;
    int cursor_shown;
    int frame_count;

    kestrune_client *client;
    int last_status_code;
    char data_path[APP_DATA_PATH_SIZE];
    char data_dir[APP_DATA_PATH_SIZE];
    int signed_in;
    uint8_t own_user_id[16];
    uint8_t own_role;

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
    /* The wait after an account is created or while it awaits approval,
     * before signing in again (ms); 0 keeps the client's own. Tests that
     * sign up through the window shorten it. */
    uint32_t approval_retry_ms;
    uint8_t muted_instances[APP_MUTED_MAX][16];
    int muted_count;
    char pending_display_name[APP_PENDING_NAME_SIZE];
    int email_lookup, email_lookup_create;
    int email_reset_request;
    /* Proofs of a password recovery, for the next client start only. */
    char recovery_key_text[APP_RECOVERY_KEY_SIZE];
    char reset_code_text[APP_RESET_CODE_SIZE];
    char email_code_text[APP_EMAIL_CODE_SIZE];

    /* Per-frame poll: unread counts and the generations seen. */
    unread_entry unread_cache[UNREAD_CACHE_MAX];
    int unread_count;
    int unread_dirty;
    uint32_t unread_msg_generation;
    double unread_refresh_time;
    uint32_t conv_generation_seen;
    double sync_time;

    /* The connection dialogs; serverkey_accepted: the user accepted the
     * server's new key and the client has not moved on from it yet. */
    modal_card modal;
    int serverkey_accepted;

    int share_presence;
    int link_previews;
    int client_option; /* the second option flag of the preferences */
    int audio_ok;
    int touch_ok;
    int emoji_style;
    char quick_reaction[APP_QUICK_REACTION_SIZE];

    char recent_servers[APP_RECENT_MAX][APP_RECENT_SIZE];
    int recent_count;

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

    float chat_scroll, chat_scroll_max;

    /* State Back and Escape read, owned by the screens that set it. */
    int conv_open;
    uint8_t open_conv[16];
    int emoji_picker_open;
    int action_menu_open;
    int sel_active;
    int roster_menu_open;
    int admin_scope_open;
    int profile_panel_open;
    int confirm_delete_message, confirm_delete_conv;
    /* The question a Back that ends something asks first (BACK_ASK_*). */
    int back_ask;
    /* The widget Tab last moved the focus to, plus one (0: none, or the
     * pointer was pressed since): Enter presses it when it is a button. */
    int tab_focus_plus1;
    int serverkey_by_goto;

    /* The home screen: its toolkit window and widgets (-1 until built, the
     * window made on the first frame), the plus button drawn by the screen
     * (x, y, w, h), the rule under the header and the list's top, and the
     * approval poll (pending_approvals -1: the user may not approve). */
    int roster_title_label, roster_account_label;
    int roster_search_button, roster_settings_button, roster_signout_button;
    int roster_name_field, roster_new_chat_button, roster_status_label;
    float roster_plus_rect[4];
    float roster_rule_y, roster_list_top;
    int pending_approvals;
    int approvals_poll_pending;
    double approvals_next_poll, approvals_last_call;

    /* The open conversation's title, and the pacing of read markers. */
    char open_conv_title[APP_CONV_TITLE_SIZE];
    /* The open conversation was found in the client's list: only then can
     * its absence mean that it was left (a new one exists only once the
     * worker created it). */
    int open_conv_seen;
    double read_marker_time;
    uint64_t read_count_seen;

    /* A direct chat being started: the name typed (or given), and for a
     * start by id the user whose answer is awaited. The conversation's id
     * and key are drawn by the client when the answer comes. */
    text_line new_chat_line;
    int chat_start_pending;
    double chat_start_time;
    char chat_start_name[APP_USERNAME_SIZE];
    int chat_start_by_id;
    uint8_t chat_start_user[16];

    /* The new-group screen's fields and its member look-up. */
    text_line newgroup_name_line, newgroup_user_line;
    kestrune_member_entry newgroup_members[APP_NEWGROUP_MAX];
    char newgroup_member_names[APP_NEWGROUP_MAX][APP_USERNAME_SIZE];
    int newgroup_member_count;
    int newgroup_lookup_busy;
    char newgroup_pending_user[APP_USERNAME_SIZE];
    int newgroup_prefill;

    /* The contact screen (contact.cpp; its window is
     * screen_window[SCREEN_VERIFY]) and the new-group screen (newgroup.cpp;
     * screen_window[SCREEN_NEWGROUP]): their widget ids, valid while their
     * window is built. The contact screen's last accepted session reset
     * (app_clock seconds; not positive: none), its content's height in the
     * last frame, where the last frame drew the safety number's panel and
     * the content's buttons (VERIFY_RECT_*), and the notification panel's
     * buttons (by setting and choice); x, y, w, h each, h 0: not drawn.
     * The safety number shown (5,200 rounds of SHA-512 per member: never
     * computed every frame) with its kind and what it was computed for:
     * the client, the conversation and its change counter, whether signed
     * in, and the frame that used it last (a frame that follows none
     * computes it again). */
    int verify_back_button, verify_title_label;
    double verify_reset_time;
    float verify_content_height;
    float verify_rects[4][4];
    float notify_rects[2][3][4];
    char verify_number[72];
    int verify_number_kind;
    int verify_number_valid;
    const kestrune_client *verify_number_client;
    uint8_t verify_number_conv[16];
    uint32_t verify_number_revision;
    int verify_number_signed_in;
    int verify_number_frame;
    int newgroup_title_label, newgroup_back_button, newgroup_name_label, newgroup_name_area;
    int newgroup_members_label, newgroup_user_area, newgroup_add_button, newgroup_create_button;

    /* The channel directory (channels.cpp; its window is
     * screen_window[SCREEN_CHANNELS]) and the new-channel screen (its window
     * is screen_window[SCREEN_NEWCHANNEL]): their widget ids, valid while
     * their window is built; the channels this run asked to join (only
     * added to: "Requested" until the channel is among the conversations). */
    int channels_title_label, channels_back_button, channels_refresh_button, channels_new_button;
    uint8_t channels_requested[APP_CHANNELS_REQUESTED_MAX][16];
    int channels_requested_count;
    int newchannel_title_label, newchannel_cancel_button, newchannel_name_label, newchannel_name_area;
    int newchannel_visibility_label, newchannel_public_button, newchannel_private_button, newchannel_hint_label;
    int newchannel_create_button, newchannel_status_label;

    /* The new-channel screen's fields. */
    text_line newchannel_name_line;
    int newchannel_public;
    int newchannel_prefill;

    /* The group-information screen's fields and its member look-up. */
    text_line groupinfo_add_line, groupinfo_rename_line;
    int groupinfo_lookup_busy;
    char groupinfo_pending_user[APP_USERNAME_SIZE];
    uint8_t groupinfo_pending_conv[16];
    /* The role sync the client runs (role_sync.h): 1 while it runs, and
     * the request id its end comes with. */
    int groupinfo_sync_busy;
    uint64_t groupinfo_sync_request;
    /* Its end, handed over by the frame's drain of the client's answers
     * (held while groupinfo_sync_end_held is 1; released by the poll). */
    kc_event groupinfo_sync_end;
    int groupinfo_sync_end_held;
    /* The group-information screen (groupinfo.cpp; its window is
     * screen_window[SCREEN_GROUPINFO]): its widget ids; the join requests
     * last copied and whether they were asked for since the last change;
     * the member generation seen last; the retention and option-mask
     * replies of the open conversation (asked, known, value); the
     * delete-for-everyone confirmation; the join request being approved
     * (its user looked up by id on the shared look-up slot, marked by
     * groupinfo_lookup_busy, since a request carries no devices); and the
     * controls of the last frame. */
    int groupinfo_back_button, groupinfo_title_label;
    kestrune_member_entry groupinfo_requests[GROUPINFO_REQUESTS_MAX];
    uint64_t groupinfo_request_count;
    int groupinfo_requests_asked;
    uint32_t groupinfo_members_generation;
    int groupinfo_retention_asked, groupinfo_retention_known;
    uint32_t groupinfo_retention_days;
    int groupinfo_autojoin_asked, groupinfo_autojoin_known;
    uint32_t groupinfo_autojoin_mask;
    int groupinfo_confirm_delete;
    int groupinfo_approving;
    uint8_t groupinfo_approve_user[16];
    groupinfo_hit groupinfo_hits[GROUPINFO_HITS_MAX];
    int groupinfo_hit_count;

    /* The member screen's subject. */
    int profile_active;
    uint8_t profile_user[16];
    uint8_t profile_conv[16];
    int profile_has_conv;

    /* The administration screen (admin.cpp; its window is
     * screen_window[SCREEN_ADMIN], admin_scope_open is above): its widget
     * ids, valid while the window is built; the tab (ADMIN_TAB_*); the scope
     * dialog's account (id and name), global flag and chosen conversations;
     * the default retention: asked for, a reply held, its days (0 keeps
     * forever). */
    int admin_title_label, admin_back_button, admin_refresh_button, admin_pending_tab, admin_users_tab;
    int admin_tab;
    uint8_t admin_scope_account[16];
    char admin_scope_name[APP_USERNAME_SIZE];
    int admin_scope_global;
    uint8_t admin_scope_convs[ADMIN_SCOPE_MAX][16];
    uint64_t admin_scope_count;
    int admin_retention_asked, admin_retention_known;
    uint32_t admin_retention_days;

    /* Programs opening links, until the poll reaps them. */
    link_child link_children[APP_LINK_CHILDREN];

    /* Account creation: the user name suggested from the display name until
     * the user types one. */
    char name_seen[APP_DISPLAY_NAME_SEEN_SIZE];
    char name_suggestion[APP_USERNAME_SIZE];
    char name_suggestion_base[APP_USERNAME_SIZE];
    int name_variant;

    /* The search screen (search.cpp; its window is
     * screen_window[SCREEN_SEARCH]): its widget ids, valid while the window
     * is built; the query the local hits belong to (at most
     * SEARCH_QUERY_KEEP bytes, cut on a character) and the hits; how many
     * local searches ran (only rises); the older-messages search: the hits
     * last copied from the client, the client's result generation they came
     * from, whether this screen started a search and the query it started
     * it for (cut as the other). What the last frame drew of the
     * older-messages section, which the tests read: its line (the progress
     * or the label), its footer ("" when not drawn) and its button (x, y,
     * w, h; h 0: none). The client and account the hits came from: hits
     * of another sign-in are never shown. */
#define SEARCH_QUERY_KEEP 127
#define SEARCH_HITS_HELD 64
#define SEARCH_LINE_SIZE 320
    int search_title_label, search_back_button, search_query_area;
    char search_last_query[SEARCH_QUERY_KEEP + 1];
    search_hit search_local_hits[SEARCH_HITS_HELD];
    uint64_t search_local_count;
    uint64_t search_local_runs;
    search_hit search_older_hits[SEARCH_HITS_HELD];
    uint64_t search_older_count;
    int32_t search_older_generation;
    int search_older_started;
    char search_older_query[SEARCH_QUERY_KEEP + 1];
    char search_section_line[SEARCH_LINE_SIZE], search_footer_line[SEARCH_LINE_SIZE];
    float search_older_button[4];
    const kestrune_client *search_client;
    uint8_t search_user[16];

    /* The chat view (screen 4). Its toolkit window and back button (-1
     * until built); the window of messages laid out (all ones: the newest
     * CHAT_WINDOW_SIZE at the next frame); the older-history bookkeeping;
     * the height cache (owned by the list); the vanish timer as last read;
     * the toast; the list's edges, the composer's rectangle and the
     * overlays of the frame (tested by the next one); the message the
     * "Delete this message?" dialog deletes; a link that waits for its
     * second click; the renderer's state (mentions, wide tables). */
    int chat_window, chat_back_button;
    uint64_t chat_window_start;
    /* A message to show once (search's "Open"): scrolled to on the next
     * frame, then marked until chat_mark_until (app_clock seconds), where
     * the last frame drew it in chat_mark_rect (x, y, w, h; h 0: not). */
    int chat_target_pending;
    uint8_t chat_target_sender[16];
    uint64_t chat_target_msg_id;
    double chat_mark_until;
    float chat_mark_rect[4];
    int history_fetch_count;
    double history_request_time;
    uint64_t history_request_count;
    chat_layout_cache_rec chat_cache;
    int vanish_requested, vanish_known;
    uint32_t vanish_days;
    /* The open conversation's revision when the vanish timer last looked
     * for a peer's notice, and the newest such notice's id. */
    uint32_t vanish_revision;
    uint64_t vanish_notice_id;
    char toast_text[APP_TOAST_SIZE];
    double toast_time, toast_duration;
    float chat_list_top, chat_list_bottom;
    float chat_composer_rect[4];
    hitrects overlay_rects;
    chat_delete_target delete_target;
    char pending_link[APP_LINK_SIZE];
    double pending_link_time;
    struct md_app_state *md_state;

    /* Selecting and acting on one message (chat_select.cpp; sel_active and
     * action_menu_open are above). The selection: its message (key, id,
     * text, markup flag, a copy of the record, own flag, the bubble's y),
     * its two ends in rendered characters, the handles (x, y, w, h; w 0
     * hides one) at the screen points of the ends, the toolbar's anchor,
     * and whether the message was drawn this frame. The text boxes drawn
     * this frame, by which the main loop tells a text press from a scroll.
     * The requests of the main loop (a press on text with its click count,
     * a long press on text, a long press on a bubble), consumed by the
     * frame or dropped at its end; the last counted press; the pointer
     * before the list was shielded. The action menu's message and where it
     * opened. The reply swipe: the swiped item (-1 none; the message is
     * known by the copy), its distance, whether the pointer still drags
     * it, and a reply due after a long enough swipe. */
    int sel_dragging;
    int sel_press_on_text;
    chat_delete_target sel_key;
    uint64_t sel_anchor, sel_end;
    int sel_markup;
    char sel_text[MS_TEXT_MAX + 1];
    ms_msg_view sel_msg;
    int sel_own;
    float sel_bubble_y;
    int sel_click_count;
    int sel_press;
    float sel_press_x, sel_press_y;
    int sel_long_press;
    float sel_long_press_x, sel_long_press_y;
    float sel_handle_offset;
    float sel_handle_rects[2][4];
    float sel_points[2][2];
    float sel_toolbar_anchor[2];
    int sel_visible;
    hitrects sel_text_rects;
    double sel_count_time;
    int sel_count_x, sel_count_y;
    int sel_real_x, sel_real_y;
    int menu_press;
    float menu_press_x, menu_press_y;
    ms_msg_view action_menu_msg;
    int action_menu_own;
    float action_menu_anchor_y, action_menu_scroll;
    int swipe_msg_index;
    float swipe_dx;
    int swipe_dragging;
    int swipe_reply_due;
    int swipe_own;
    ms_msg_view swipe_msg;

    /* The emoji and sticker picker (its open flag is emoji_picker_open):
     * tab, search, scroll, category, the recent list and its copy frozen
     * while open, the grid it laid out for the main loop's wheel and drag,
     * and its record for the picker check. The message a reaction from it
     * goes to (set by the chat before it opens the picker). The chat's
     * composer, into which it puts shortcodes. The picker check of --pick
     * (pick_state: a PICK_STATE_*) with the names it picked. */
    emoji_picker_state picker;
    emoji_reaction_target reaction_target;
    composer chat_composer;
    int pick_count, pick_left, pick_state, pick_tick;
    int pick_moved, pick_moved_frames;
    char pick_names[EMOJI_RECENT_MAX][EMOJI_NAME_SIZE];
    int pick_names_count;

    /* The chat's composer area (chat_composer.cpp): the reply target (its
     * author and a preview of at most 239 bytes), the edit target (the
     * edited message's sender device and id), the one text queued while
     * this device joins a conversation (dropped at its deadline, clock
     * seconds), whether the "--sticker" automation has posted its sticker
     * and the chat's message count before it (the screenshot waits for
     * the sticker to leave the engine's queue), whether "--say" was sent,
     * a press extending the composer's selection, and when the last
     * typing notice went out (frame time). */
    int reply_active;
    uint8_t reply_sender[16];
    uint64_t reply_msg_id;
    char reply_author[65];
    char reply_preview[240];
    int reply_preview_markup;
    int edit_active;
    uint8_t edit_device_key[32];
    uint64_t edit_msg_id;
    int pending_send;
    uint8_t pending_send_conv[16];
    char pending_send_text[4097];
    double pending_send_deadline;
    int auto_sticker_done;
    uint64_t auto_sticker_count;
    int auto_say_done;
    int composer_selecting;
    double typing_sent_time;

    /* The restore of the last open chat, once per sign-in: 0 not tried, 1
     * waiting for the conversation list, 2 done. */
    int restore_state;
    uint8_t restore_conv[16];
    int32_t restore_scroll;
    double restore_deadline;

    /* Attachments and images (attachments.cpp). The chooser: its thread
     * writes only chooser_done (through std::atomic_ref), and the poll
     * joins it before touching the dialog. transfer_watch: an engine
     * transfer started here is followed by the poll; while it is set no
     * other transfer is posted (the engine has one slot, and a post after
     * a finished job would drop that job's result). media_job: a file
     * being read and sealed, or a picked avatar being shrunk and sealed,
     * off the frame loop; transfer_watch is set while it runs. The
     * download to a file and the program opening it; the image fetch into
     * memory and one request queued behind an inline fetch; the caches;
     * the viewer's image (its window is screen_window[SCREEN_GALLERY]; its
     * "Delete" is armed by a first press). */
    int chooser_running;
    int chooser_done;
    struct ALLEGRO_FILECHOOSER *chooser_dialog;
    ALLEGRO_THREAD *chooser_thread;
    file_dialog_cb chooser_cb;
    int transfer_watch, transfer_is_download;
    struct media_job *media_job;
    int avatar_upload_busy;
    char avatar_upload_status[AVATAR_STATUS_SIZE];
    int avatar_upload_is_group;
    uint8_t avatar_upload_conv[16];
    int download_open_after;
    char download_path[DOWNLOAD_PATH_SIZE];
    char download_mime[DOWNLOAD_MIME_SIZE];
    pid_t download_opener_pid;
    int download_opener_handle;
    int image_fetch_running, image_fetch_inline;
    int image_fetch_preview; /* a link preview's picture: a small PNG only */
    media_key image_fetch_key;
    char image_fetch_ext[MEDIA_EXT_SIZE];
    int queued_kind; /* 0 none, 1 save, 2 open, 3 view */
    media_desc queued_desc;
    media_key queued_key;
    image_cache_entry image_cache[IMAGE_CACHE_SIZE];
    int image_cache_next;
    image_failure image_failures[IMAGE_FAILURES_SIZE];
    int image_failures_next;
    avatar_cache_entry avatar_cache[AVATAR_CACHE_SIZE];
    int avatar_cache_next;
    int avatar_fetch_running;
    uint8_t avatar_fetch_conv[16];
    char avatar_fetch_ext[MEDIA_EXT_SIZE];
    int gallery_close_button;
    uint8_t viewer_conv[16], viewer_sender[16], viewer_device[32];
    uint64_t viewer_msg_id;
    media_desc viewer_desc;
    int viewer_open, viewer_delete_armed;

    /* The instances sidebar and the home screen's instance footer
     * (sidebar.cpp). The joined instances as last copied from the client
     * (instances points at the sidebar's own table of INSTANCES_MAX, set by
     * the first refresh), the directory generation they came from; the
     * selection by index (-1 Home) and by id (kept across reloads); the
     * collapsed categories (bit n: category n) and the selected instance's
     * channel rows; the icons loaded for the instances (stale: load again
     * on the next draw); the tile under the pointer (SIDEBAR_HOVER_*), when
     * its hover began, and the tooltip requested for the end of the frame.
     * The footer: the invite (INVITE_STATE_*) and its link (a secret: wiped
     * on Close and sign-out), the leave confirmation and the leave awaiting
     * its answer. The markers the join and management screens set for the
     * poll, and their "open afresh" flags. */
    instance_descriptor *instances;
    uint64_t instance_count;
    uint32_t instances_generation;
    int instance_selected;
    uint8_t instance_selected_id[16];
    uint32_t category_collapsed;
    channel_row category_rows_cache[CATEGORY_ROWS_MAX];
    size_t category_rows_count;
    int category_rows_valid;
    instance_icon instance_icons[INSTANCES_MAX];
    int instance_icon_count;
    uint32_t instance_icons_generation;
    int instance_icons_stale;
    int sidebar_hover;
    double tooltip_since;
    int tooltip_pending;
    float tooltip_pos[2];
    char tooltip_text[TOOLTIP_TEXT_SIZE];
    int invite_state;
    char invite_link[INVITE_LINK_SIZE];
    int leave_confirm, leave_pending;
    int joininst_busy, joininst_reset;
    int instmanage_busy, instmanage_refresh;

    /* The member screen (profile.cpp; its window is
     * screen_window[SCREEN_PROFILE], its removal choices show while
     * profile_panel_open is set) and the join screen (joininst.cpp;
     * screen_window[SCREEN_JOININST]): their widget ids, valid while their
     * window is built, and where the member screen's last frame drew its
     * buttons (PROFILE_RECT_SLOTS of them, PROFILE_RECT_* in profile.h;
     * x, y, w, h each, h 0: not drawn). */
#define PROFILE_RECT_SLOTS 10
    int profile_back_button, profile_title_label;
    float profile_rects[PROFILE_RECT_SLOTS][4];
    int joininst_title_label, joininst_cancel_button, joininst_prompt_label;
    int joininst_field, joininst_join_button, joininst_status_label;

    /* The instance-management screen (instmanage.cpp; its window is
     * screen_window[SCREEN_INSTMANAGE]): widget ids, valid while the window
     * is built; the lists still to be asked for (kept until a client takes
     * the request); and what its last frame drew below the form, one entry
     * per header or row from the top (INSTMANAGE_DRAWN_MAX at most): its
     * section (INSTMANAGE_SECTION_*), index in its list, top y, buttons
     * (INSTMANAGE_BUTTON_* bits) and text, kept for the tests. */
#define INSTMANAGE_DRAWN_MAX 64
#define INSTMANAGE_DRAWN_TEXT_SIZE 96
    int instmanage_title_label, instmanage_back_button, instmanage_prompt_label;
    int instmanage_field, instmanage_save_button, instmanage_status_label;
    int instmanage_request_pending;
    int instmanage_drawn_count;
    int instmanage_drawn_section[INSTMANAGE_DRAWN_MAX], instmanage_drawn_index[INSTMANAGE_DRAWN_MAX];
    float instmanage_drawn_y[INSTMANAGE_DRAWN_MAX];
    unsigned instmanage_drawn_buttons[INSTMANAGE_DRAWN_MAX];
    char instmanage_drawn_text[INSTMANAGE_DRAWN_MAX][INSTMANAGE_DRAWN_TEXT_SIZE];


    /* Voice messages and link previews (voice.cpp, link_preview.cpp). The
     * recorder (made on first use, kept until exit), whether it records,
     * the samples (16-bit mono; the buffer stays for the next recording),
     * the last fragment's peak (0 to 1), when recording began (app_clock)
     * and the conversation it records for. A finished recording waiting
     * for the transfer slot, with the client it is for. Playback: the
     * message loading or playing (its conversation and id), its rate, the
     * sample and the id of its playing instance, when it began (0 while
     * not playing) and its length in seconds. voice_transfer: which of
     * these holds the engine's slot (VOICE_TRANSFER_*). The preview
     * thread, whether it runs, its work (the fetcher's job and the thumbnail
     * made from it, done last), the conversation and client it is for; a finished preview
     * waiting for the slot, with its conversation and client and its PNG
     * thumbnail (malloc, or NULL). */
    struct ALLEGRO_AUDIO_RECORDER *voice_recorder;
    int voice_recording;
    int16_t *voice_samples;
    uint64_t voice_sample_count, voice_sample_capacity;
    float voice_level;
    double voice_record_start;
    uint8_t voice_record_conv[16];
    int voice_send_pending;
    const kestrune_client *voice_send_client;
    int voice_play_active, voice_play_loading;
    uint8_t voice_play_conv[16];
    uint64_t voice_play_msg_id;
    uint32_t voice_play_rate;
    ALLEGRO_SAMPLE *voice_play_data;
    ALLEGRO_SAMPLE_ID voice_play_sample;
    double voice_play_start, voice_play_length;
    int voice_transfer;
    ALLEGRO_THREAD *preview_thread;
    int preview_running;
    struct link_preview_work *preview_job;
    uint8_t preview_conv[16];
    const kestrune_client *preview_client;
    int preview_send_pending;
    uint8_t preview_send_conv[16];
    const kestrune_client *preview_send_client;
    link_preview preview_send;
    uint8_t *preview_png;
    size_t preview_png_len;

    /* Automation, from the command line. */
    app_options opt;
    const char *shot_path;
    void (*after_first_flip)(void); /* from the options */
    const char *auto_goto;          /* a --goto name still to open; NULL when none or done */
    const char *auto_chat;          /* a --chat user name still to start a chat with; NULL when none or done */
    /* The automation's progress (app_auto.cpp), all zero at start so that
     * every option given is still to be used: the --attach, --verify,
     * --groupinfo, --inst, --invite and --search steps done; the chat's
     * message count before --attach (the screenshot waits for the file to
     * leave); the --makegroup list begun on the home screen, finished, and
     * the names still to add (a pointer into opt.makegroup). */
    int auto_attach_done, auto_verify_done, auto_groupinfo_done;
    uint64_t auto_attach_count;
    int auto_inst_applied, auto_invite_done, auto_search_done;
    int auto_makegroup_started, auto_makegroup_done;
    const char *auto_makegroup;
    int exit_code;
} app_ctx;

/* The one clock of the interface (seconds): the toolkit's clock, which tests
 * pin. Frame times and the caret read it. */
double app_clock(void);

/* Writes the status line (cut to 255 bytes on a character boundary; NULL
 * empties it) with its kind, then refreshes the sign-in card's status label
 * when it exists. app NULL: nothing. */
void status_set(app_ctx *app, int kind, const char *text);
/* As status_set, for a notice: the line empties after STATUS_NOTICE_SECONDS
 * or as soon as another screen than the one it first showed on is shown
 * (status_notice_step); a later status_set keeps its own line. */
#define STATUS_NOTICE_SECONDS 4.0
void status_notice(app_ctx *app, int kind, const char *text);
