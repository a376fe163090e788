/* The channel directory (SCREEN_CHANNELS, window "channels") and the new-channel
 * screen (SCREEN_NEWCHANNEL, window "newchannel").
 *
 * The directory lists the channels the server offers (only the selected
 * instance's while one is selected in the sidebar), largest first, and
 * offers "Open" on a joined channel, "Join" on another, "Refresh" and, to a
 * user who may create channels, "New channel". It keeps the list the
 * client's answer brought (channels_take, the module's take hook): the
 * answer to its own question, or a list nobody asked for; the answer to
 * another screen's question is left to it. The new-channel
 * screen takes a name and a visibility and hands them to newchannel_create
 * (conv_actions.h); channels_open and newchannel_open reset and show the
 * screens.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing (returns 0 where it returns a value). */
#pragma once

#include "app_ctx.h"
#include "channel_dir.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* The most channels and conversations one frame reads from the client. */
#define CHANNELS_ROWS_MAX 128
/* The directory's title buffer with an instance selected (bytes, NUL
 * included); the instance's name is cut on a character to fit. */
#define CHANNELS_TITLE_SIZE 87
/* The new-channel name area's limit (bytes). */
#define NEWCHANNEL_NAME_MAX 64

#define CHANNELS_LOADING_TEXT "Loading channels…"
#define CHANNELS_EMPTY_TEXT "No public channels yet."
/* Said to a user who may not make channels, where "New channel" would be. */
#define CHANNELS_ADMINS_ONLY_TEXT "Only the server's administrators can make new channels."
#define NEWCHANNEL_HINT_PUBLIC "Anyone can find it and request to join."
#define NEWCHANNEL_HINT_PRIVATE "Invite-only; not listed in the directory."

/* The most channels the directory remembers asking to join in one run. */
#define APP_CHANNELS_REQUESTED_MAX 64

/* The directory's own record: its widget ids (-1 until the window is
 * built), the channels this run asked to join (only added to:
 * "Requested" until the channel is among the conversations), the request
 * id of the list asked for last (0: none) and the list an answer brought
 * (channels_list_held 0: none since the last question, "Loading
 * channels…"). */
typedef struct channels_state {
    int channels_title_label, channels_back_button, channels_refresh_button, channels_new_button;
    uint64_t channels_request;
    kestrune_channel_entry channels_list[CHANNELS_ROWS_MAX];
    size_t channels_list_count;
    int channels_list_held;
    conv_id channels_requested[APP_CHANNELS_REQUESTED_MAX];
    int channels_requested_count;
    float channels_list_top; /* where the last frame's rows began (before scrolling) */
} channels_state;

/* The new-channel screen's own record: its widget ids (-1 until the window
 * is built), the name and visibility chosen, and the marker that has the
 * next frame fill the name area. */
typedef struct newchannel_state {
    int newchannel_title_label, newchannel_cancel_button, newchannel_name_label, newchannel_name_area;
    int newchannel_visibility_label, newchannel_public_button, newchannel_private_button, newchannel_hint_label;
    int newchannel_create_button, newchannel_status_label;
    text_line newchannel_name_line;
    int newchannel_public;
    int newchannel_prefill;
} newchannel_state;

/* The screens' records (made on first use); NULL for a NULL app or when one
 * could not be made. The home screen's actions that open and fill them
 * reach them through these. */
channels_state *channels_of(app_ctx *app);
const channels_state *channels_of(const app_ctx *app);
newchannel_state *newchannel_of(app_ctx *app);
const newchannel_state *newchannel_of(const app_ctx *app);

/* Row i's "Open"/"Join" button as the last frame placed it (the scroll
 * included): the frame's button height, as wide as the label, at the
 * panel's right. An empty rectangle for a NULL app. */
ui_rect channels_row_button_rect(const app_ctx *app, size_t i, const char *label);

/* 1 when the user may create channels here: with an instance selected an
 * admin of that instance or of the server, on Home a server admin only. */
int channels_may_create(const app_ctx *app);

/* The directory's title: "Channels — <instance>" (cut on a character to
 * CHANNELS_TITLE_SIZE - 1 bytes) with an instance selected, else
 * "Channels". */
void channels_title(const app_ctx *app, char out[CHANNELS_TITLE_SIZE]);

/* The directory's rows of this frame into rows (at most capacity, itself at
 * most CHANNELS_ROWS_MAX): the list the directory holds, narrowed to the selected
 * instance's channels, marked joined or requested, largest member count
 * first and by id among equal counts. 0 without a client, before the list
 * arrived, or for NULL rows. */
size_t channels_rows(app_ctx *app, channel_dir_row *rows, size_t capacity);

/* A row's count line: "1 member", else "<count> members" (cut to size;
 * nothing for a NULL out or a size of 0). */
void channels_count_text(uint32_t count, char *out, size_t size);

/* Asks the client for the directory's list again: the list held goes
 * ("Loading channels…" until the answer comes, for good when the client
 * refused the question) and the request id is kept. Nothing for NULL or
 * without a client. */
void channels_ask(app_ctx *app);
/* The module's take hook: 1 for a channel list that answers the
 * directory's last question or that nobody asked for (the list is kept
 * when it is an answer, not a not-sent end; the event is released); 0 for
 * anything else, NULL included. */
int channels_take(app_ctx *app, kc_event *ev);

/* "Join" on a row: posts the join and, only when it was queued, remembers
 * the channel as requested (while fewer than APP_CHANNELS_REQUESTED_MAX are
 * held). 0 when queued; -1 for a NULL app, without a client, or when the
 * post was refused ("Not connected." in the status line). */
int channels_join(app_ctx *app, const conv_id &conv);

/* Places the header (title, "Back", "Refresh", "New channel" or "New", or
 * no third button for a user without the right) for the display size and
 * returns the header's bottom; run every frame. Without the window built
 * the places are computed and nothing is set. */
float channels_layout(app_ctx *app);
/* channels_layout for the shell's relayout. */
void channels_relayout(app_ctx *app);
/* The frame of SCREEN_CHANNELS: builds the window on first use, draws the header,
 * the status line and the rows, and acts on "Open" and "Join". */
void channels_frame(app_ctx *app);
/* "Back" (home), "Refresh" (asks for the list again) and "New channel"
 * (newchannel_open); user_data: the app. */
void channels_back_cb(int id, void *user_data);
void channels_refresh_cb(int id, void *user_data);
void channels_new_cb(int id, void *user_data);

/* The new-channel screen: its window and widgets (newchannel_frame builds
 * them on first use), their places for the display size (nothing while
 * not built), and the frame: fills the name area after newchannel_open,
 * marks the chosen visibility, its hint and the status line. */
void newchannel_build(app_ctx *app);
void newchannel_layout(app_ctx *app);
void newchannel_frame(app_ctx *app);
/* "Cancel" (back to the directory), "Public", "Private" and "Create
 * channel"; user_data: the app. */
void newchannel_cancel_cb(int id, void *user_data);
void newchannel_public_cb(int id, void *user_data);
void newchannel_private_cb(int id, void *user_data);
void newchannel_create_cb(int id, void *user_data);
/* Enter and "Create channel": while the name area exists, its text goes to
 * newchannel_name_line and newchannel_create runs; otherwise nothing. */
void newchannel_submit(app_ctx *app);

/* The screens' rows of the shell's table. */
extern const screen_module channels_module;
extern const screen_module newchannel_module;
