/* The administration screen (window "admin"): the server administrator's
 * console for accounts. A Pending tab lists the accounts awaiting approval
 * (approve or reject), a Users tab every account with its role (member,
 * moderator, admin); a moderator's row opens the scope dialog (global, or at
 * most ADMIN_SCOPE_MAX chosen conversations); a server administrator also
 * sets the server-wide default retention. The title, Back, Refresh and the
 * tabs are toolkit widgets; the rest is drawn by the screen each frame.
 * admin_open (conv_actions.h) resets the tab and the retention state and
 * asks for the pending accounts.
 *
 * The screen holds the account list of its last ask (the shown tab's): every
 * account command asks again, and the tab shows "Loading…" until the answer
 * to that ask arrives (admin_take). Nothing here logs a user id or a name.
 *
 * User-interface thread only; every function accepts a NULL app (or user
 * data) and then does nothing. */
#pragma once

#include "app_ctx.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* The most conversations a moderator's scope names. */
#define ADMIN_SCOPE_MAX 32

/* The most panels a tab draws, and the most conversation rows the scope
 * dialog shows. */
#define ADMIN_LIST_MAX 64
#define ADMIN_SCOPE_ROWS 8

/* The screen's own record: its widget ids (-1 until the window is built);
 * the tab (ADMIN_TAB_*); the account list: the request of the last ask (0:
 * none awaited) and the list its answer brought (admin_list_count -1 while
 * none came since that ask); the scope dialog: open or not (Escape closes
 * it), its account (id and name), global flag and chosen conversations,
 * whether --goto modscope waits for the list to name its moderator, and
 * the request of the last Apply whose answer is awaited (0: none);
 * the default retention: the request that asked for it (0: not asked
 * yet; ADMIN_REQUEST_REFUSED when the client refused it), whether its
 * answer came, its days (0 keeps forever). */
#define ADMIN_REQUEST_REFUSED UINT64_MAX
typedef struct admin_state {
    int admin_title_label, admin_back_button, admin_refresh_button, admin_pending_tab, admin_users_tab;
    int admin_tab;
    uint64_t admin_list_request;
    uint64_t admin_role_request; /* the role change whose answer may be a refusal (0: none) */
    int admin_list_count;
    kestrune_account_entry admin_list[ADMIN_LIST_MAX];
    int admin_scope_open;
    user_id admin_scope_account;
    char admin_scope_name[APP_USERNAME_SIZE];
    int admin_scope_global;
    uint8_t admin_scope_convs[ADMIN_SCOPE_MAX][16];
    uint64_t admin_scope_count;
    int admin_scope_wanted;
    uint64_t admin_scope_request;
    /* While the dialog is open the wheel and the drag scroll its column
     * (the window's list scroll is the dialog's then): the list's own
     * scroll waits here. */
    float admin_scope_scroll;
    float admin_scope_list_scroll;
    uint64_t admin_retention_request;
    int admin_retention_known;
    uint32_t admin_retention_days;
} admin_state;

/* What the screen says of a role change the server refused, by its reason
 * (KC_ROLE_REFUSED_*); NULL for any other value. */
const char *admin_role_refused_text(int reason);

/* The screen's record (made on first use); NULL for a NULL app or when it
 * could not be made. admin_open (conv_actions.h) and the automation reach
 * it through this. */
admin_state *admin_of(app_ctx *app);
const admin_state *admin_of(const app_ctx *app);

/* Default-retention choices: how many, and each one's label and days. */
#define ADMIN_RETENTION_CHOICES 5
extern const char *const admin_retention_labels[ADMIN_RETENTION_CHOICES];
extern const uint32_t admin_retention_days_of[ADMIN_RETENTION_CHOICES];

/* The tabs (admin_tab). */
enum {
    ADMIN_TAB_PENDING = 0,
    ADMIN_TAB_USERS = 1,
};

/* The decisions kestrune_client_approve_account takes. */
enum {
    ADMIN_APPROVE = 1,
    ADMIN_REJECT = 2,
};

/* The frame of SCREEN_ADMIN: builds the window on first use, styles the tabs,
 * draws the retention block (server administrators only, asked of the
 * permission table every frame), the current tab's list and the scope
 * dialog when it is open. Without a client: "Not connected." below the
 * tabs and nothing else. */
void admin_frame(app_ctx *app);
/* Places every widget for the display size (nothing while not built). */
void admin_layout(app_ctx *app);
/* Where the default-retention choice i (0..ADMIN_RETENTION_CHOICES - 1)
 * stands: the frame's button height, one width for all five (the widest
 * label's frame width, narrower when five do not fit the column), one button gap
 * apart. An empty rectangle for a NULL app or an i out of range. */
ui_rect admin_retention_button_rect(const app_ctx *app, int i);

/* Where button i of a list row whose panel starts at top stands, for the
 * row's labels left to right ("Approve", "Reject"; or "Scope…" for a
 * moderator, then "Member", "Mod", "Admin"): the frame's height and its
 * label's width, the row closing up to the panel's right less one button
 * gap, one button gap apart, one button gap below the panel's top. In a
 * window too narrow for them beside the row's text, the buttons take lines
 * of their own under it, each closing up to the right, the last buttons on
 * the last line (the first ones may stay on the text's line where they
 * leave it room). An empty rectangle for a NULL app or labels, more than
 * four labels or an i out of range. */
ui_rect admin_row_button_rect(const app_ctx *app, float top, const char *const *labels, int count, int i);
/* The top of list panel i (0 first) of the shown tab where the list's
 * scroll offset puts it: one button gap between panels; 0 for a NULL app. */
float admin_row_top(const app_ctx *app, int i);

/* The header's metrics: the content's left edge, the header's bottom (where
 * the retention block starts), the tabs' y, the rule's y and the list's top;
 * every output may be NULL. Returns the panel height of a row of the shown
 * tab (the button height and a button gap above and below it, and a button
 * height and gap more for each line its buttons take under its text in a
 * narrow window); 0 for a NULL app. */
float admin_header_metrics(const app_ctx *app, float *x0, float *header_bottom, float *tabs_y, float *rule_y,
                           float *list_top);
/* One tab's list from (x, y), width wide: the list the last ask brought,
 * one panel a row, one button gap apart, in a band from y to the display's
 * bottom that scrolls by the application's list offset (a click outside
 * the band reaches no row) and whose scroll range it sets; lh is the line
 * height. Nothing without a client. */
void admin_draw_pending(app_ctx *app, float x, float width, float y, float lh);
void admin_draw_users(app_ctx *app, float x, float width, float y, float lh);

/* Asks for the shown tab's list (pending accounts or all) and waits for
 * that answer ("Loading…" until it comes). Nothing without a client; a
 * request the client refuses leaves the held list as it is. admin_open
 * (conv_actions.h) asks through this. */
void admin_ask_list(app_ctx *app);
/* The account-list answer to the screen's last ask, and the default
 * retention's answer: 1 when ev was one (the event is then released),
 * else 0. A list that answers anything else (another screen's ask, a
 * list nobody asked for) is left to others. */
int admin_take(app_ctx *app, kc_event *ev);

/* The scope dialog on the screen frame: a card centred over the dimmed
 * display (460 scaled pixels wide at most, one margin from the display's
 * sides), its column one margin inside holding the title, the global
 * toggle, the conversation rows (one button gap apart) and the row of
 * "Apply" and "Cancel". Every choice stands: a card taller than the
 * display is cut to it and its column scrolls inside it by scroll pixels
 * (the places below are where the column stands then; scroll_max is how
 * far it can go, 0 when it all shows). */
typedef struct admin_scope_layout {
    ui_rect card;
    ui_rect title;
    ui_rect toggle;
    ui_rect rows[ADMIN_SCOPE_ROWS];
    int row_count;
    ui_rect apply, cancel;
    float scroll_max;
} admin_scope_layout;
/* The dialog's places for rows conversations (clamped to
 * 0..ADMIN_SCOPE_ROWS) and the title text, its column scrolled by the
 * dialog's own scroll (admin_scope_scroll, brought within 0..scroll_max).
 * Nothing for a NULL app, title or out. */
void admin_scope_layout_of(const app_ctx *app, const char *title, int rows, admin_scope_layout *out);

/* Opens the scope dialog for an account: global scope, nothing chosen. The
 * name is cut on a character to fit; a NULL app or name does nothing. */
void admin_scope_begin(app_ctx *app, const user_id &user, const char *name);
/* Chooses or unchooses one conversation of the scope dialog: a chosen id is
 * removed (the last chosen one takes its place), another is appended while
 * fewer than ADMIN_SCOPE_MAX are chosen. Nothing while the scope is global
 * or for a NULL app. Returns 1 when the choice changed, else 0. */
int admin_scope_toggle(app_ctx *app, const conv_id &conv);

/* The screen's --goto names besides its own: "admin-users" opens it on the
 * Users tab and asks for the accounts, "modscope" does the same and, once
 * the list came, opens the scope dialog for its first moderator as that
 * row's button does (a scope belongs to a real moderator: without one the
 * status line says so and no dialog opens). Returns 1 when name is one of
 * them (the screen is then shown), else 0 (also for a NULL app or name). */
int admin_goto(app_ctx *app, const char *name);
/* Whether name is one of the --goto names admin_goto takes (0 for NULL). */
int admin_goto_known(const char *name);

/* The buttons' callbacks (user_data: the app). None acts while the scope
 * dialog is open: its dimmed surroundings take no click. */
void admin_back_cb(int id, void *user_data);
void admin_refresh_cb(int id, void *user_data);
void admin_pending_tab_cb(int id, void *user_data);
void admin_users_tab_cb(int id, void *user_data);

/* The screen's row of the shell's table. */
extern const screen_module admin_module;
