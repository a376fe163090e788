/* The contact screen (window "verify"): what the user needs to trust and
 * control the partner of the open conversation. The safety number with the
 * verified mark, blocking, the conversation's mute and notification
 * choices, and for a chat of two the reset of its encrypted sessions.
 *
 * Also the two pieces the other community screens share: the wrapped
 * paragraph and the notification panel (drawn by the group information
 * screen too).
 *
 * Every value shown is read from the client each frame; verify, block and
 * notification changes go to the local store at once, the session reset is
 * a queued command. Content buttons scrolled under the header, or below the
 * display, take no click. User-interface thread only; every function
 * accepts a NULL app and then does nothing (returns 0 or the y given). */
#pragma once

#include <allegro5/allegro_font.h>
#include <stddef.h>

#include "app_ctx.h"
#include "ids.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* How long "Done: …" shows after an accepted reset (app_clock seconds). */
#define VERIFY_RESET_DONE_SECONDS 6.0
/* The title's buffer ("Contact — %s"), and the notification line's. */
#define VERIFY_TITLE_SIZE 128
#define NOTIFY_LINE_SIZE 96
/* A safety number: 71 characters and the terminator. */
#define VERIFY_NUMBER_SIZE 72
/* The longest run draw_wrapped_text measures at once (bytes). */
#define WRAPPED_LINE_MAX 511

/* The contact screen's state: its widget ids (-1 until its window is
 * built); its last accepted session reset (app_clock seconds; not
 * positive: none); its content's height in the last frame; where the last
 * frame drew the safety number's panel and the content's buttons
 * (VERIFY_RECT_*) and the notification panel's buttons (by setting and
 * choice; the group information screen draws that panel too); x, y, w, h
 * each, h 0: not drawn. The safety number shown (5,200 rounds of SHA-512
 * per member: never computed every frame) with its kind and what it was
 * computed for: the client, the conversation and its change counter,
 * whether signed in, and the frame that used it last (a frame that follows
 * none computes it again). */
typedef struct verify_state {
    ui_header header; /* "< Back" and the title */
    int verify_back_button, verify_title_label;
    double verify_reset_time;
    float verify_content_height;
    float verify_rects[4][4];
    float notify_rects[2][3][4];
    char verify_number[VERIFY_NUMBER_SIZE];
    int verify_number_kind;
    int verify_number_valid;
    const kestrune_client *verify_number_client;
    conv_id verify_number_conv;
    uint32_t verify_number_revision;
    int verify_number_signed_in;
    int verify_number_frame;
} verify_state;

/* The contact screen's record of app (made on first use, freed at
 * shutdown); never NULL for a non-NULL app, NULL for a NULL app. */
verify_state *verify_of(const app_ctx *app);

/* The notification settings as the client stores them per conversation,
 * and their choices. */
enum {
    NOTIFY_SETTING_MUTE = 0,
    NOTIFY_SETTING_NOTIFICATIONS = 1,
};
enum {
    NOTIFY_CHOICE_DEFAULT = 0,
    NOTIFY_CHOICE_ON = 1,
    NOTIFY_CHOICE_OFF = 2,
};

/* Results of verify_safety_number. */
enum {
    VERIFY_NUMBER_NONE = 0,  /* no number: not signed in, or the identity keys are not known */
    VERIFY_NUMBER_PAIR = 1,  /* the number of the own and the peer's identity */
    VERIFY_NUMBER_GROUP = 2, /* the number over the members' identities (3 or more members, or a channel) */
};

/* The frame of SCREEN_VERIFY: builds the window on first use, draws the header
 * and the content and acts on the content's buttons. */
void verify_frame(app_ctx *app);
/* Places the window and the header for the display size (nothing while
 * the window is not built). */
void verify_layout(app_ctx *app);
/* "< Back": the chat when a conversation is open, else home. user_data is
 * the app (NULL: nothing). */
void verify_back_cb(int id, void *user_data);

/* Draws text as a paragraph wrapped at spaces within width from (x, y) and
 * returns its height (lines x line height). A word wider than width stands
 * alone on its line, unbroken; a run of more than WRAPPED_LINE_MAX bytes
 * without a space is cut there, on a character boundary. An empty or NULL
 * text, or a NULL font, draws nothing and returns 0. */
float draw_wrapped_text(const ALLEGRO_FONT *font, float x, float y, float width, int r, int g, int b, const char *text);

/* Where the line of draw_wrapped_text that starts at byte pos of text ends
 * (spaces before its first word included, the spaces after its last word
 * not); the text's length when pos is at or past its end, 0 for a NULL
 * text. A NULL font measures every line as fitting. */
size_t draw_wrapped_line_end(const ALLEGRO_FONT *font, const char *text, size_t pos, float width);

/* Draws the notification panel of the open conversation at (x, y) within
 * width, its choice buttons button_h high, acts on their clicks (the
 * choice is stored, unread_dirty set) and returns the y below it; without
 * a client it draws nothing and returns y. */
float draw_notify_settings(app_ctx *app, float x, float y, float width, float button_h);

/* The panel's line for setting of the open conversation, "%s: %s  (default:
 * %s)", into out (cut to size, NULL out or size 0: nothing). Empty without
 * a client or for another setting. */
void notify_settings_line(app_ctx *app, int setting, char *out, size_t size);

/* The safety number shown for the open conversation into out (at least
 * VERIFY_NUMBER_SIZE bytes; emptied first): a VERIFY_NUMBER_* result
 * (NONE for a NULL out or a smaller size). */
int verify_safety_number(app_ctx *app, char *out, size_t size);

/* The number the frame shows: verify_safety_number's, kept in
 * the screen's verify_number and computed again only when the client, the open
 * conversation, its change counter (members, identities, messages) or the
 * signed-in state changed, or when the screen was not drawn in the frame
 * before. The VERIFY_NUMBER_* kind (NONE for a NULL app). */
int verify_number_cached(app_ctx *app);

/* Whether the "Done" text of the last reset still shows at now (seconds
 * of app_clock). */
int verify_reset_recent(const app_ctx *app, double now);

/* The parts of the content whose places the frame records in verify_rects. */
enum {
    VERIFY_RECT_NUMBER = 0, /* the safety number's panel */
    VERIFY_RECT_VERIFY = 1, /* "Mark verified" or "Mark unverified" */
    VERIFY_RECT_BLOCK = 2,  /* "Block" or "Unblock" */
    VERIFY_RECT_RESET = 3,  /* "Reset secure session" */
};

/* The screen's row of the shell's table. */
extern const screen_module verify_module;
