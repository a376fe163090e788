/* The group-information screen (window "groupinfo"): the open group's or
 * channel's name, member count and the user's standing in it; adding
 * members and the group photo, renaming, the pending join requests, the
 * channel's category and default flag, the notification panel, retention,
 * auto-join roles, the member list with per-member moderation, deleting for
 * everyone and leaving. Only the title and "Back" are toolkit widgets; the
 * rest is drawn each frame, and what is offered comes from the permission
 * table asked each frame with the user's roles: a control not drawn cannot
 * act. groupinfo_open (conv_actions.h) starts every visit afresh.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing (returns 0 or an empty result). */
#pragma once

#include <stdint.h>

#include "app_ctx.h"
#include "screen_kit.h"

/* The longest title shown (bytes, cut on a character). */
#define GROUPINFO_TITLE_MAX 78
/* Retention choices (days; 0 keeps forever). */
#define GROUPINFO_RETENTION_CHOICES 5
/* Option-mask bits of the auto-join roles. */
#define AUTOJOIN_ADMINS 0x2u
#define AUTOJOIN_MODERATORS 0x4u
/* What the channel's category byte holds for none. */
#define GROUPINFO_CATEGORY_NONE 255

/* The request id of a question the client refused to queue. */
#define GROUPINFO_REQUEST_REFUSED UINT64_MAX

/* Leaving and removing a member ask first, in the window's one question
 * (app_ask): the buttons that open the questions. */
#define GROUPINFO_LEAVE "Leave group\xE2\x80\xA6"
#define GROUPINFO_REMOVE "Remove\xE2\x80\xA6"
/* A user removed from the group is told so in place of the count line,
 * sees its other members as they were, and is offered only to delete her
 * copy here (asked first; nothing is sent). */
#define GROUPINFO_REMOVED_TEXT "You were removed from this group."
#define GROUPINFO_DELETE_HERE "Delete from this device\xE2\x80\xA6"

/* The join requests the screen keeps, and one control its last frame drew
 * (a button, or a member's name area, label GROUPINFO_HIT_NAME), with the
 * member row it belongs to (-1: none) and its rectangle (x, y, w, h), kept
 * for the tests' hit tests. */
#define GROUPINFO_REQUESTS_MAX 64
#define GROUPINFO_HITS_MAX 160
#define GROUPINFO_HIT_LABEL_SIZE 72
#define GROUPINFO_HIT_NAME "(name)"
typedef struct groupinfo_hit {
    char label[GROUPINFO_HIT_LABEL_SIZE];
    int member;
    float rect[4];
} groupinfo_hit;

/* The screen's own record. */
typedef struct groupinfo_state {
    /* The fields (adding a member, renaming) and the request id of the
     * member look-up (0: none), with the name and the conversation it is
     * for. */
    text_line groupinfo_add_line, groupinfo_rename_line;
    uint64_t groupinfo_lookup_request;
    /* The group photo upload's text last put on the status line. */
    char groupinfo_photo_seen[64];
    char groupinfo_pending_user[APP_USERNAME_SIZE];
    conv_id groupinfo_pending_conv;
    /* The role sync the client runs (role_sync.h): 1 while it runs, and
     * the request id its end comes with. */
    int groupinfo_sync_busy;
    /* The server's roles change count when the last sync of members by
     * role ended, and that sync's conversation: "roles changed" says only
     * what changed since. */
    uint32_t groupinfo_synced_generation;
    conv_id groupinfo_synced_conv;
    uint64_t groupinfo_sync_request;
    /* Its widget ids (-1 until the window is built); the join requests
     * last taken from the client's answer, with each one's reset mark
     * (the account was reset since it asked), and the request id of the
     * member list they come with; the member generation seen last; the
     * retention and the option mask of the open conversation (their
     * request ids, whether the answer came, the value); the
     * delete-for-everyone confirmation; the join request being approved
     * (its user looked up by id, its request in groupinfo_lookup_request,
     * since a request carries no devices); and the controls of the last
     * frame. A request id of 0 has the next frame ask again;
     * GROUPINFO_REQUEST_REFUSED marks a question the client refused,
     * which is not asked again until the screen is opened again or the
     * value is changed. */
    int groupinfo_back_button, groupinfo_title_label;
    kestrune_member_entry groupinfo_requests[GROUPINFO_REQUESTS_MAX];
    uint8_t groupinfo_request_reset[GROUPINFO_REQUESTS_MAX];
    uint64_t groupinfo_request_count;
    uint64_t groupinfo_requests_request;
    uint64_t groupinfo_retention_request;
    int groupinfo_retention_known;
    uint32_t groupinfo_retention_days;
    uint64_t groupinfo_autojoin_request;
    int groupinfo_autojoin_known;
    uint32_t groupinfo_autojoin_mask;
    int groupinfo_confirm_delete;
    int groupinfo_approving;
    user_id groupinfo_approve_user;
    groupinfo_hit groupinfo_hits[GROUPINFO_HITS_MAX];
    int groupinfo_hit_count;
} groupinfo_state;

/* The screen's record (made on first use); NULL for a NULL app or when it
 * could not be made. The home screen's actions that open the screen and
 * run its commands reach it through this. */
groupinfo_state *groupinfo_of(app_ctx *app);
const groupinfo_state *groupinfo_of(const app_ctx *app);

/* What the user may do here, from the permission table. */
typedef struct groupinfo_caps {
    int administer; /* adding members, the photo, auto-join roles, the full member menu */
    int moderate;   /* renaming, join requests, retention, the short member menu */
    int delete_all; /* "Delete for everyone…" */
} groupinfo_caps;

/* The text of join request row index as the screen shows it: who asks, as
 * kestrune_client_user_name names them, and " (account reset)" when the
 * account was reset since; "" for an index past the requests taken. Cut
 * on a character to fit out (size bytes). */
#define GROUPINFO_REQUEST_TEXT_SIZE (KC_PERSON_NAME_SIZE + 24)
void groupinfo_request_text(app_ctx *app, uint64_t index, char *out, size_t size);

/* The capabilities for a conversation role (-1: not a member) and a server
 * role. */
groupinfo_caps groupinfo_caps_of(int conv_role, uint8_t server_role);

/* The buttons of another member's row, in order, for a member with role
 * row_role: the one mute toggle (GROUPINFO_UNMUTE while muted is set, else
 * GROUPINFO_MUTE), GROUPINFO_REMOVE, then for an administrator the role
 * buttons: GROUPINFO_MAKE_MOD on a member's row, GROUPINFO_MAKE_ADMIN and
 * GROUPINFO_MAKE_MEMBER on a moderator's, GROUPINFO_MAKE_MEMBER on an
 * admin's (or any other role's). Up to four labels into out (NULL-
 * terminated when fewer); returns their number: 3 or 4 for an
 * administrator, 2 for a moderator (0 on an admin's row), 0 for anyone
 * else; 0 for a NULL caps or out. */
#define GROUPINFO_ROW_BUTTONS_MAX 4
#define GROUPINFO_MUTE "Mute"
#define GROUPINFO_UNMUTE "Unmute"
#define GROUPINFO_MAKE_MOD "Make mod"
#define GROUPINFO_MAKE_ADMIN "Make admin"
#define GROUPINFO_MAKE_MEMBER "Make member"
int groupinfo_row_labels(const groupinfo_caps *caps, uint8_t row_role, int muted,
                         const char *out[GROUPINFO_ROW_BUTTONS_MAX]);
/* The buttons of the viewer's own row by the viewer's role in the group:
 * GROUPINFO_STEP_DOWN for an admin (asked first, and refused saying why
 * while no other admin would remain), none otherwise. Their number; 0 for
 * a NULL out. */
#define GROUPINFO_STEP_DOWN "Step down"
int groupinfo_own_row_labels(int own_role, const char *out[GROUPINFO_ROW_BUTTONS_MAX]);
/* What the question before leaving explains, into out (size bytes, cut
 * on a character): that the user's copy of the history goes, preceded,
 * when the user is the open group's only admin, by who becomes admin
 * (kestrune_client_conv_successor). "" for a NULL app. */
void groupinfo_leave_explanation(app_ctx *app, char *out, size_t size);

/* The count line for n members: "%u member%s" with " · you are an admin"
 * or " · you can moderate" by caps, into out (size bytes, cut on a
 * character). */
void groupinfo_count_line(uint32_t n, const groupinfo_caps *caps, char *out, size_t size);
/* The retention heading: "Retention: …" while not known, "Retention: keep
 * forever" for 0 days, else "Retention: %u days". */
void groupinfo_retention_heading(int known, uint32_t days, char *out, size_t size);
/* What a member's row says after the name, into out (size bytes, cut on a
 * character): " (admin)" or " (mod)" by role, " (muted)", and for the
 * KC_MEMBER_* marks " (identity key changed)" and " (removal pending)". */
void groupinfo_member_tags(uint8_t role, int muted, uint32_t marks, char *out, size_t size);

/* The category a click on "Category: …" moves to: none -> the first (none
 * when there is none), k -> k + 1, the last -> none. A current value not
 * below count counts as none. */
uint8_t groupinfo_next_category(uint8_t current, int count);

/* A flow of buttons wrapping inside left .. left + width. */
typedef struct groupinfo_flow {
    float left, width, x, y, height, gap;
} groupinfo_flow;

/* One button of a flow: the frame's width for its label (ui_button_width),
 * at most the flow's width, wrapped onto the next line when it would end past the
 * flow's right edge (not when first on its line). Returns 1 when it took
 * this frame's click (the click is then used up). */
int groupinfo_row_button(app_ctx *app, groupinfo_flow *flow, const char *label, int accent);

/* The frame of SCREEN_GROUPINFO: switches home without a client or an open
 * conversation; else builds the window on first use and draws the screen. */
/* True while "roles changed" belongs on the auto-join line: the open
 * channel takes members by role, the server's roles changed since the
 * last sync that left it matching them. NULL: false. */
bool groupinfo_roles_changed(app_ctx *app);
void groupinfo_frame(app_ctx *app);
/* Places the window, the title and "Back" (nothing while not built). */
void groupinfo_layout(app_ctx *app);
/* "Back": drops the delete confirmation and an open question, and goes to
 * the chat. */
void groupinfo_back_cb(int id, void *user_data);
/* A typed key on this screen: into the rename field when it has the focus,
 * else into the add field; Enter runs "Rename" or "Add" the same way. */
void groupinfo_key(app_ctx *app, const ALLEGRO_KEYBOARD_EVENT &key);

/* Labels of the two fields among the controls of the last frame. */
#define GROUPINFO_HIT_ADD_FIELD "(add field)"
#define GROUPINFO_HIT_RENAME_FIELD "(rename field)"
/* The control with this label drawn in the last frame (member: its member
 * row, -1 for none; any row when member is -2), or NULL. */
const groupinfo_hit *groupinfo_hit_find(const app_ctx *app, const char *label, int member);

/* The screen's row of the shell's table. */
/* What the group's screen says of a member role change the server or the
 * screen refused, by its reason (KC_ROLE_REFUSED_*); NULL for any other
 * value. */
const char *groupinfo_role_refused_text(int reason);

extern const screen_module groupinfo_module;
