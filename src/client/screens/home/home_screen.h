/* The home screen (window "roster"): the header with the product name, the
 * signed-in user name and the search, settings and sign-out buttons, the
 * "New chat" field with its button and the plus menu, the status line and
 * the conversation list. Redrawn every frame in immediate mode on top of a
 * few toolkit widgets (its window is screen_window[SCREEN_ROSTER], built on
 * the first frame). Only the rows in view are drawn.
 *
 * User-interface thread only; every function accepts a NULL app and then
 * does nothing (returns 0). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "conv_actions.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "sidebar.h"

struct ms_msg_view;

/* One conversation with unread messages, as the home screen shows it (the
 * UI kit's record): a group has the group flag and count 0 (a mark without
 * a number). */
typedef unread_mark unread_entry;
#define UNREAD_CACHE_MAX 96
/* The unread cache is rebuilt at least this often while something may have
 * changed (seconds of frame time). */
#define UNREAD_REFRESH_SECONDS 0.5

/* The home screen's record (SCREEN_ROSTER, with its sidebar), reached with
 * roster_of. */
typedef struct roster_state {
    /* Its toolkit widgets (-1 until built, the window made on the first
     * frame): the frame's header (no "< Back"; the search, settings and
     * sign-out icon actions, whose ids are the three buttons below), the
     * plus button drawn by the screen (x, y, w, h), the rule under the
     * header and the list's top, whether the plus menu is open, and the
     * approval poll (pending_approvals -1: the user may not approve; the
     * request id of the waiting accounts' list asked for, 0 while none is
     * awaited). */
    ui_header roster_header;
    int roster_title_label, roster_account_label;
    int roster_search_button, roster_settings_button, roster_signout_button;
    int roster_name_field, roster_new_chat_button, roster_status_label;
    float roster_plus_rect[4];
    float roster_rule_y, roster_list_top;
    int roster_menu_open;
    int pending_approvals;
    uint64_t approvals_request;
    double approvals_next_poll;
    /* The frame (app->frame_count) that last polled: a frame that follows
     * another screen's, not this one's, comes back from an absence. */
    int approvals_last_frame;

    /* The "New chat" field's text (the chat start itself: chat_actions.h). */
    text_line new_chat_line;

    /* The unread counts, refreshed by unread_cache_refresh, and the
     * message and read-mark generations they were read at. */
    unread_entry unread_cache[UNREAD_CACHE_MAX];
    int unread_count;
    uint32_t unread_msg_generation, unread_read_generation;
    double unread_refresh_time;

    /* The instances sidebar and the home screen's instance footer
     * (sidebar.cpp), beside the joined instances and the selection of the
     * shared record (app_ctx): the collapsed categories (bit n: category
     * n) and the selected instance's channel rows; the icons loaded for the instances (stale: load again
     * on the next draw); the tile under the pointer (SIDEBAR_HOVER_*), when
     * its hover began, and the tooltip requested for the end of the frame.
     * The footer: the invite (INVITE_STATE_*) and its link (a secret: wiped
     * on Close and sign-out), the leave confirmation and the leave awaiting
     * its answer. The muted instances (from "instmute"). */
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
    uint64_t invite_request, leave_request; /* the answers the two wait for */
    uint8_t muted_instances[APP_MUTED_MAX][16];
    int muted_count;

    /* The list's rows of this frame (kestrune_client_home_rows, one hold of
     * the client's lock): room for home_capacity, home_count of them read
     * and home_order their order, newest activity first. Their texts are
     * wiped when the frame has drawn them; the buffers are freed with the
     * record. */
    kestrune_home_row *home_rows;
    uint32_t *home_order;
    size_t home_capacity, home_count;
    /* The rows the last frame's read held when it held every listed
     * conversation, else -1 (none read yet, or the room ran out). */
    int64_t home_rows_whole;
} roster_state;

/* The home screen's record, made on first use (widget ids -1); never NULL
 * for a non-NULL app (a record that could not be made is a zeroed stand-in
 * shared by all), NULL for a NULL app. */
roster_state *roster_of(app_ctx *app);
const roster_state *roster_of(const app_ctx *app);

/* The cache entry of a conversation, or NULL when it has none (nothing
 * unread, muted, beyond the first UNREAD_CACHE_MAX) or conv is NULL. */
const unread_entry *unread_cache_find(const app_ctx *app, const uint8_t conv[16]);
/* Rebuilds the unread cache when it may have changed (marked dirty, a new
 * message or read-mark generation, or UNREAD_REFRESH_SECONDS passed): the
 * first UNREAD_CACHE_MAX conversations with unread messages that are not
 * muted, in the client's order. Nothing without a client. */
void unread_cache_refresh(app_ctx *app);
/* The same with the message and read-mark generations the frame's read of
 * the client gave. */
void unread_cache_refresh_at(app_ctx *app, uint32_t message_generation, uint32_t read_mark_generation);
/* Forgets every count and has the next refresh read them (a sign-in or a
 * sign-out); closes the plus menu too. */
void roster_sign_out(app_ctx *app);

/* The rows of the home list the last frame drew from when it read every
 * conversation the list shows, else -1 (also for NULL). */
int64_t roster_rows_drawn(const app_ctx *app);

/* The longest name the "New chat" field takes (bytes), and the hint it
 * shows while empty. */
#define ROSTER_NAME_FIELD_MAX 120
#define ROSTER_NEW_CHAT_HINT "Username to chat with"
/* Seconds between approval requests. */
#define APPROVALS_POLL_SECONDS 60.0
/* The most waiting accounts counted. */
#define APPROVALS_MAX 64
/* The reply's quoted head a preview skips (bytes). */
#define PREVIEW_REPLY_HEAD 25
#define PREVIEW_SIZE 256

/* The frame of SCREEN_ROSTER: builds the window on first use, draws the header,
 * the list and the plus menu and acts on their clicks. */
void roster_frame(app_ctx *app);
/* Places the widgets for the display's size (nothing while not built). */
void roster_layout(app_ctx *app);
/* The label of the plus menu's item i as the menu shows it to this user
 * (two items, or three for one who may approve accounts); NULL past the
 * last, for a negative i or a NULL app. */
const char *roster_menu_item(const app_ctx *app, int i);
/* Enter on the home screen, and the "New chat" button: the field's text
 * goes to new_chat_lookup, and the field shows the line afterwards (empty
 * once the look-up started). */
void roster_new_chat(app_ctx *app);
/* The home screen's "New chat" with the name in new_chat_line (the home
 * screen's record). */
void new_chat_lookup(app_ctx *app);
/* "New chat" with name (NULL: empty) put into new_chat_line first. */
void new_chat_start(app_ctx *app, const char *name);

/* One conversation's row, as the home list's read copied it, in x, y, w,
 * h: 1 when it was clicked this frame (the profile button's click is not a
 * row click), else 0 (also for a NULL row). */
int roster_draw_row(app_ctx *app, const kestrune_home_row *row, float x, float y, float w, float h);
/* The name a row shows (size bytes): kestrune_client_conv_name's (a direct
 * chat someone else started: its peer's name), else "Conversation %02x%02x"
 * of the id's first two bytes (a group without a title). Nothing for a
 * NULL app or out, or size 0. */
void roster_row_name(app_ctx *app, const conv_id &conv, char *out, size_t size);

/* Where the invite card's parts go, on the frame's column inside a card
 * centred on the display (its top at least one margin down): the title,
 * the note, the QR code's square centred in the column, the link's line
 * and the row of "Copy" and "Close". */
typedef struct roster_invite_layout {
    ui_rect card, title, note, qr, link, copy, close;
} roster_invite_layout;
/* The invite card's places for the display's size. Nothing for a NULL app
 * or out. */
void roster_invite_layout_of(const app_ctx *app, roster_invite_layout *out);

/* The instance footer's buttons for the user's role in inst and own_role
 * (the server-wide role): Invite unless the instance lets only admins and
 * moderators invite and the user is neither (nor a server admin); Manage
 * for admins; Leave unless the instance cannot be left. 0 for NULL. */
enum {
    ROSTER_FOOTER_INVITE = 1,
    ROSTER_FOOTER_MANAGE = 2,
    ROSTER_FOOTER_LEAVE = 4,
};
int roster_footer_actions(const instance_descriptor *inst, uint8_t own_role);

/* A footer button labelled label at (*x, *y), height high and as wide as
 * its label (cut to right - left): it moves to a new row at left when it
 * would pass right, and *x advances past it. Drawn only when it fits above
 * the display's bottom. 1 when clicked this frame (the caller clears the
 * click); 0 for NULL arguments. */
int roster_action_button(app_ctx *app, float *x, float *y, float left, float right, float height, const char *label,
                         int accent);

/* The approval poll of a server admin: asks for the waiting accounts every
 * APPROVALS_POLL_SECONDS while signed in, at once after an absence from
 * the screen (the question still awaited then is forgotten); others get
 * pending_approvals -1. */
void poll_join_requests(app_ctx *app);
/* Its answer, from the module's take hook: 1 for the account list that
 * answers the poll's question (counted, at most APPROVALS_MAX, unless it
 * was not sent; the event is released); 0 for anything else (another
 * screen's list, one nobody asked for) or NULL. */
int roster_approvals_take(app_ctx *app, kc_event *ev);

/* The one-line preview of a last message into out (PREVIEW_SIZE bytes):
 * by content type, with *markup set when it is drawn as markdown (markup
 * may be NULL). Empty for a NULL message. */
void roster_preview(const struct ms_msg_view *msg, char out[PREVIEW_SIZE], int *markup);

/* The text of an unread pill: the count, or "99+" above 99 (out: 8 bytes). */
void roster_count_text(uint32_t count, char out[8]);

/* The screen's row of the shell's table. */
extern const screen_module roster_module;
