/* The new-group screen (window "newgroup"): a name, the users to add and
 * "Create group". Its inputs are toolkit text areas and buttons; only the
 * member list, each user with "Remove", is drawn by the screen itself. The
 * work behind it (looking a user up, creating the group) is newgroup_add
 * and newgroup_create (conv_actions.h); newgroup_open empties the form and
 * shows the screen; the look-up's answer is taken by the per-frame poll.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing. */
#pragma once

#include "app_ctx.h"
#include "screen_kit.h"

/* The longest group name and user name the text areas take (bytes). */
#define NEWGROUP_FIELD_MAX 64
/* The most users one new group lists. */
#define APP_NEWGROUP_MAX 63

/* The screen's own record: the fields (the name and the user being added),
 * the users listed with their look-up records and names, the request id
 * of the member look-up (0: none) with the name it is for,
 * the marker that has the next frame fill the text areas, the widget
 * ids (-1 until the window is built) and the places of the last frame. The look-up records are wiped when
 * the record is released. */
typedef struct newgroup_state {
    text_line newgroup_name_line, newgroup_user_line;
    kestrune_member_entry newgroup_members[APP_NEWGROUP_MAX];
    char newgroup_member_names[APP_NEWGROUP_MAX][APP_USERNAME_SIZE];
    int newgroup_member_count;
    uint64_t newgroup_lookup_request;
    char newgroup_pending_user[APP_USERNAME_SIZE];
    int newgroup_prefill;
    int newgroup_title_label, newgroup_back_button, newgroup_name_label, newgroup_name_area;
    int newgroup_members_label, newgroup_user_area, newgroup_add_button, newgroup_create_button;
    /* Where the last layout ended the form (the status line and the list
     * follow it) and where the last frame began the member list. */
    float newgroup_form_bottom, newgroup_list_top;
} newgroup_state;

/* The screen's record (made on first use); NULL for a NULL app or when it
 * could not be made. The home screen's actions that open and fill the
 * screen reach it through this. */
newgroup_state *newgroup_of(app_ctx *app);
const newgroup_state *newgroup_of(const app_ctx *app);

/* The frame of SCREEN_NEWGROUP: builds the window on first use, fills the text
 * areas after newgroup_open, draws the status line and the member list and
 * acts on "Remove". */
void newgroup_frame(app_ctx *app);
/* Places every widget for the display size (nothing while not built). */
void newgroup_layout(app_ctx *app);
/* "Add" and Enter: the user text area's text goes to newgroup_add; the
 * area then shows what the line holds (empty once the look-up started,
 * unchanged when it was refused). Never creates the group. */
void newgroup_add_member(app_ctx *app);
/* The buttons' callbacks (user_data: the app). "Create group" runs only
 * with at least one user listed and no look-up in progress. */
void newgroup_add_cb(int id, void *user_data);
void newgroup_create_cb(int id, void *user_data);
void newgroup_back_cb(int id, void *user_data);

/* Takes listed user number index out of the list, moving the later ones up
 * and wiping the freed last slot; nothing for an index outside the list. */
void newgroup_remove(app_ctx *app, int index);

/* The screen's row of the shell's table. */
extern const screen_module newgroup_module;
