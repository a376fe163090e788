/* The member screen (window "profile"): one user as seen from one
 * conversation. The name with the "you" and role marks, a short id, the
 * peer's status text and presence, and for a viewer who may moderate that
 * conversation muting, the role change and removal with a choice of how much
 * of the member's history goes. profile_open (conv_actions.h) picks the user
 * and switches here; the removal itself is member_remove.
 *
 * What may be done comes from the permission table, asked every frame, and
 * only buttons that are drawn can act. Every value shown is read from the
 * client each frame; mute, role and removal are queued commands whose
 * effect shows in later frames (a refused one leaves nothing behind).
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing. */
#pragma once

#include <stdint.h>

#include "app_ctx.h"
#include "screen_kit.h"

/* The name line ("%s%s%s": name, " (you)", role mark), the short id line
 * ("id " and six bytes in hex), a member's display name and the peer's
 * status text (bytes, terminator included). */
#define PROFILE_NAME_LINE_SIZE 88
#define PROFILE_ID_LINE_SIZE 24
#define PROFILE_NAME_SIZE 65
#define PROFILE_STATUS_SIZE 129
#define PROFILE_PRESENCE_SIZE 48

/* The role of a user who is no member of the conversation, or of a profile
 * opened without one. */
#define PROFILE_NO_ROLE (-1)

/* The buttons the frame records in profile_rects: PROFILE_RECT_MUTE is the
 * one mute toggle ("Mute" or "Unmute" by the member's state); the five
 * removal choices follow PROFILE_RECT_CHOICE in the order of their spans
 * (REMOVE_KEEP first). */
enum {
    PROFILE_RECT_MUTE = 0,
    PROFILE_RECT_ROLE = 1,
    PROFILE_RECT_REMOVE = 2,
    PROFILE_RECT_CHOICE = 3,
    PROFILE_RECT_CANCEL = 8,
    PROFILE_RECT_COUNT = 9,
};
#define PROFILE_RECT_SLOTS PROFILE_RECT_COUNT

/* The screen's own record: its subject (the user, and the conversation it
 * is seen from when profile_has_conv), whether a profile is open, whether
 * the removal choices show (profile_panel_open, which Escape closes), the
 * widget ids (-1 until the window is built) and where the last frame drew
 * its buttons (PROFILE_RECT_*; x, y, w, h each, h 0: not drawn). */
typedef struct profile_state {
    int profile_active;
    user_id profile_user;
    conv_id profile_conv;
    int profile_has_conv;
    int profile_panel_open;
    int profile_back_button, profile_title_label;
    float profile_rects[PROFILE_RECT_SLOTS][4];
} profile_state;

/* The screen's record (made on first use); NULL for a NULL app or when it
 * could not be made. profile_open (conv_actions.h) sets the subject through
 * this. */
profile_state *profile_of(app_ctx *app);
const profile_state *profile_of(const app_ctx *app);

/* The closing lines. */
#define PROFILE_SELF_TEXT "This is you."
#define PROFILE_NO_TOOLS_TEXT "You don't have moderation tools for this user here."

/* What one frame shows, as read from the client. */
typedef struct profile_view {
    char name_line[PROFILE_NAME_LINE_SIZE];
    char id_line[PROFILE_ID_LINE_SIZE];
    char status[PROFILE_STATUS_SIZE];     /* "" when none */
    char presence[PROFILE_PRESENCE_SIZE]; /* "online", "last seen …", or "" */
    int online;
    int self;           /* the user shown is the signed-in user */
    int role;           /* the user's role here, PROFILE_NO_ROLE when none */
    int tools;          /* the moderation block shows */
    int can_administer; /* the viewer may administer the conversation */
    int muted;          /* the user is a member who may not post here */
    /* The role button's label and the level it sets; NULL: no role button
     * (not an administrator, or the user is no member). */
    const char *role_label;
    uint32_t role_level;
    const char *closing; /* the closing line; NULL while the block shows */
} profile_view;

/* Reads what the frame shows for the open profile into out (zeroed first).
 * Without a client nothing is read from it: the name is "Member" and there
 * are no tools. NULL out does nothing. */
void profile_read(app_ctx *app, profile_view *out);

/* The role mark of a role byte: " (admin)", " (mod)", else "". */
const char *profile_role_mark(int role);
/* The role button's label for a member's current role, and the level it
 * sets (level may be NULL): member -> "Make moderator" (2), moderator ->
 * "Make admin" (1), admin or anything else -> "Make member" (0). */
const char *profile_role_change(int role, uint32_t *level);

/* Leaves the screen: the removal choices and the profile close, and the
 * group information screen shows when a conversation is open, else home. */
void profile_leave(app_ctx *app);

/* The frame of SCREEN_PROFILE: bounces as profile_leave without a client or an
 * open profile; else builds the window on first use, draws the profile and
 * acts on its buttons. A removal choice runs member_remove and leaves in the
 * same frame. */
void profile_frame(app_ctx *app);
/* Places the window, "< Back" and the title (nothing while not built). */
void profile_layout(app_ctx *app);
/* "< Back" (user_data: the app): profile_leave. */
void profile_back_cb(int id, void *user_data);

/* The screen's row of the shell's table. */
extern const screen_module profile_module;
