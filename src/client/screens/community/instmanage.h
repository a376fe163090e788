/* The instance-management screen (window "instmanage"): the ordered channel
 * categories of the instance selected in the sidebar, its members with
 * their roles (kick, ban, change role), its banned users (unban) and its
 * invites (revoke). The form at the top (title, Back, the categories field,
 * "Save categories", the status line) is a toolkit window; the sections
 * below it are drawn each frame as far as they fit, with the controls the
 * permission table allows the user's roles, asked each frame.
 *
 * One command at a time: a command the client takes keeps its request id
 * (instmanage_request), and until its answer is taken (instance_result_take,
 * sidebar.h) every row button and "Save categories" stay inert. A "Done."
 * answer sets instmanage_refresh, so the lists are asked for again. The
 * lists shown are those that answered the screen's own asks
 * (instmanage_take).
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing (returns 0 where it returns a value). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* The longest text the categories field takes (characters). */
#define INSTMANAGE_FIELD_MAX 512
/* The categories one save keeps, the bytes of each (cut on a character),
 * and the room the newline-separated list needs, NUL included. */
#define INSTMANAGE_CATEGORIES_MAX 16
#define INSTMANAGE_CATEGORY_BYTES 47
#define INSTMANAGE_CATEGORIES_SIZE (INSTMANAGE_CATEGORIES_MAX * (INSTMANAGE_CATEGORY_BYTES + 1))
/* The longest lists shown. */
#define INSTMANAGE_MEMBERS_MAX 256
#define INSTMANAGE_BANNED_MAX 64
#define INSTMANAGE_INVITES_MAX 32

#define INSTMANAGE_NOT_CONNECTED_TEXT "Not connected."
#define INSTMANAGE_SAVING_TEXT "Saving\xE2\x80\xA6"
#define INSTMANAGE_YOU_SUFFIX " (you)"

/* The screen's own record: its widget ids (-1 until the window is
 * built); the request id of the command awaited (instmanage_request, 0:
 * none; cleared when the sidebar's take takes its answer, by Back and at
 * sign-out) and the marker that has the next frame ask for the lists and
 * refill the form (instmanage_refresh, set by the home screen that opens
 * this one and by a "Done." answer); the lists still to be asked for (kept
 * until a client takes the request); the lists' asks (their request ids, 0:
 * none awaited) and what their answers brought (a count of -1: none since
 * the last ask): the instance the member list is of, its members with
 * their roles, its banned users, and the invites; and what
 * the last frame drew below the form, one entry per header or row from
 * the top (INSTMANAGE_DRAWN_MAX at most): its section
 * (INSTMANAGE_SECTION_*), index in its list, top y, buttons
 * (INSTMANAGE_BUTTON_* bits) and text, kept for the tests. */
#define INSTMANAGE_DRAWN_MAX 64
#define INSTMANAGE_DRAWN_TEXT_SIZE 96
#define INSTMANAGE_TITLE_SIZE 87
typedef struct instmanage_state {
    int instmanage_title_label, instmanage_back_button, instmanage_prompt_label;
    int instmanage_field, instmanage_save_button, instmanage_status_label;
    uint64_t instmanage_request;
    int instmanage_refresh;
    int instmanage_request_pending;
    uint64_t instmanage_members_request, instmanage_invites_request;
    int instmanage_member_count, instmanage_banned_count, instmanage_invite_count;
    instance_id instmanage_members_of;
    user_id instmanage_member_ids[INSTMANAGE_MEMBERS_MAX];
    uint8_t instmanage_member_roles[INSTMANAGE_MEMBERS_MAX];
    user_id instmanage_banned_ids[INSTMANAGE_BANNED_MAX];
    kestrune_invite_entry instmanage_invites[INSTMANAGE_INVITES_MAX];
    /* The title ("Manage — <instance>", cut on a character; "" until the
     * lists are first asked for) and where the form's last line ended at
     * the last layout (the sections start there). */
    char instmanage_title[INSTMANAGE_TITLE_SIZE];
    float instmanage_form_bottom;
    int instmanage_drawn_count;
    int instmanage_drawn_section[INSTMANAGE_DRAWN_MAX], instmanage_drawn_index[INSTMANAGE_DRAWN_MAX];
    float instmanage_drawn_y[INSTMANAGE_DRAWN_MAX];
    unsigned instmanage_drawn_buttons[INSTMANAGE_DRAWN_MAX];
    char instmanage_drawn_text[INSTMANAGE_DRAWN_MAX][INSTMANAGE_DRAWN_TEXT_SIZE];
} instmanage_state;

/* The screen's record (made on first use); NULL for a NULL app or when it
 * could not be made. */
instmanage_state *instmanage_of(app_ctx *app);
const instmanage_state *instmanage_of(const app_ctx *app);

/* What a drawn entry is (instmanage_drawn_section). */
enum {
    INSTMANAGE_SECTION_DESCRIPTION = 0,
    INSTMANAGE_SECTION_MEMBERS_HEADER = 1,
    INSTMANAGE_SECTION_MEMBER = 2,
    INSTMANAGE_SECTION_BANNED_HEADER = 3,
    INSTMANAGE_SECTION_BANNED = 4,
    INSTMANAGE_SECTION_INVITES_HEADER = 5,
    INSTMANAGE_SECTION_INVITE = 6,
};

/* The buttons drawn on a row (instmanage_drawn_buttons). */
enum {
    INSTMANAGE_BUTTON_BAN = 1,
    INSTMANAGE_BUTTON_KICK = 2,
    INSTMANAGE_BUTTON_ROLE = 4,
    INSTMANAGE_BUTTON_UNBAN = 8,
    INSTMANAGE_BUTTON_REVOKE = 16,
};

/* Where a row drawn at row_y with the buttons bits places button (one of
 * them): the frame's height, as wide as its label, one button gap apart in
 * the order Role, Kick, Ban (Unban and Revoke stand alone); ending at the
 * right margin on the row's first line while they take at most 0.6 of the
 * width, else on lines of their own below it from the left margin,
 * wrapping at the right one. An empty rectangle for a NULL app or a button
 * not among the bits. */
ui_rect instmanage_row_button_rect(const app_ctx *app, float row_y, unsigned buttons, unsigned button);

/* The newline-separated category list of the field's text (NULL: empty):
 * names are separated by commas (and line breaks), spaces before and after
 * a name are dropped, empty names skipped, each name cut on a character to
 * at most INSTMANAGE_CATEGORY_BYTES bytes, and names after the sixteenth
 * dropped. Writes at most size - 1 bytes and a NUL (the list ends before
 * the first name that would not fit whole; INSTMANAGE_CATEGORIES_SIZE
 * always holds sixteen); returns the number of names. A NULL out or a
 * size of 0 writes nothing and returns 0. */
size_t instmanage_categories_text(const char *field, char *out, size_t size);

/* The role the Role button gives a member: member (0) -> moderator (2) ->
 * admin (1) -> member; any other role -> member. */
uint8_t instmanage_next_role(uint8_t role);

/* A member row's text into out (size bytes, cut on a character): the
 * member named as kestrune_client_user_name names them on every screen
 * (the sign-in card's user name for our own row while the client names us
 * not), " (you)" on our own row, then the role's suffix (" (admin)",
 * " (mod)"). Nothing for a NULL out, an empty text for a NULL app; app's
 * client may be NULL. */
void instmanage_member_text(app_ctx *app, const user_id &id, uint8_t role, char *out, size_t size);

/* The frame of SCREEN_INSTMANAGE: returns home when no instance is selected;
 * builds the window on first use; after a refresh asks for the lists (as
 * soon as a client exists), refills the categories field and the title;
 * shows the status line; draws the form and the sections down to the
 * display's height less 16 s. */
void instmanage_frame(app_ctx *app);
/* Places every widget for the display size (nothing while not built). */
void instmanage_layout(app_ctx *app);
/* Enter and "Save categories": nothing without the window, a client or a
 * selected instance, or while a command is awaited; without the right to
 * manage the instance as a whole (its role as the directory gives it now)
 * nothing is sent and the status says why (kind 1). Sends the field's
 * categories; a command the client will not take is "Not connected."
 * (kind 1), else its request id is kept and "Saving…" shown. */
void instmanage_save_categories(app_ctx *app);
/* The buttons' callbacks (user_data: the app). Back forgets an awaited
 * command and goes home. */
void instmanage_save_cb(int id, void *user_data);
void instmanage_back_cb(int id, void *user_data);
/* The answers to the screen's asks for the member list and the invites:
 * 1 when ev was one (the event is then released), else 0. */
int instmanage_take(app_ctx *app, kc_event *ev);

/* The screen's row of the shell's table. */
extern const screen_module instmanage_module;
