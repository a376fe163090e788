/* The join screen (window "joininst"): takes an invite link or a bare
 * invite code, reads the invite token from it and asks the client to join
 * the instance. The answer to that join (its request id in
 * joininst_request) is taken by the instance requests' take
 * (instance_result_take of the home screen's sidebar, on that screen's
 * row of the table), which reports it and goes home after a
 * join; until then this screen shows the status line.
 *
 * An invite token is a credential of the server that issued it: a link
 * naming another server than the one signed in to is refused and nothing
 * is sent. A bare code goes to the signed-in server.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing (returns 0 where it returns a value). */
#pragma once

#include "app_ctx.h"
#include "screen_kit.h"

/* The longest text the invite field takes (bytes; an invite link is
 * ASCII). */
#define JOININST_FIELD_MAX 160

/* The screen's messages. */
#define JOININST_BAD_TEXT "That does not look like an invite link or code."
#define JOININST_OTHER_SERVER_TEXT "That invite is for another server."
#define JOININST_NOT_CONNECTED_TEXT "Not connected."
#define JOININST_JOINING_TEXT "Joining\xE2\x80\xA6"

/* The screen's own record: its widget ids (-1 until the window is
 * built), the request id of the join awaited (0: none; cleared when its
 * answer is taken, by Cancel and at sign-out) and the marker that has the
 * next frame empty and focus the field. */
typedef struct joininst_state {
    int joininst_title_label, joininst_cancel_button, joininst_prompt_label;
    int joininst_field, joininst_join_button, joininst_status_label;
    int joininst_about_label; /* where instances come from */
    uint64_t joininst_request;
    int joininst_reset;
} joininst_state;

/* The screen's record (made on first use); NULL for a NULL app or when it
 * could not be made. */
joininst_state *joininst_of(app_ctx *app);
const joininst_state *joininst_of(const app_ctx *app);

/* 1 when text may go to server (the sign-in card's "host[:port]"): a text
 * without "/join/" (a bare code), or a link whose authority (after an
 * optional "scheme://", up to the next '/'), split at its last ':', names
 * the same host (brackets dropped, letters of either case) and port (the
 * default port when none is given) as server does. 0 for a link to another
 * server, one whose host or port is too long to compare, or NULL
 * arguments. */
int joininst_link_matches(const char *text, const char *server);

/* The frame of SCREEN_JOININST: builds the window on first use, empties and
 * focuses the field after the screen was opened (joininst_reset), shows the
 * status line and draws. */
void joininst_frame(app_ctx *app);
/* Places every widget for the display size (nothing while not built). */
void joininst_layout(app_ctx *app);
/* Enter and "Join": nothing without the window or a client, or while a
 * join is awaited. Malformed text or a link to another server is refused
 * in the status line (kind 1); a join the client will not take is "Not
 * connected."; else the join is posted, its request id kept and
 * "Joining…" shown. The field keeps its text. */
void joininst_submit(app_ctx *app);
/* The buttons' callbacks (user_data: the app). Cancel forgets an awaited
 * join and goes home. */
void joininst_join_cb(int id, void *user_data);
void joininst_cancel_cb(int id, void *user_data);

/* The screen's row of the shell's table. */
extern const screen_module joininst_module;
