/* What the user does to one message of the chat view besides its own
 * controls: selecting part of its text and copying it (with the selection
 * toolbar "Copy", "All", "⋯" and two drag handles), the small buttons
 * beside a bubble under the pointer (react, reply, quick reaction, delete,
 * edit, message the author), the action menu of a long press, copying a
 * whole message with a secondary click, and starting a reply by swiping a
 * bubble sideways.
 *
 * The main loop turns pointer events into requests in the chat's record
 * (chat_of: sel_press, sel_long_press, menu_press, swipe_dx,
 * swipe_reply_due); everything here runs inside chat_frame and reads the
 * frame's pointer from app->ui_mouse, clearing the click it acts on. User-interface thread only. Every
 * function accepts a NULL app (and NULL pointers where its line says so)
 * and then does nothing or returns 0. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "chat_view.h"
#include "md_layout.h"
#include "message_records.h"

/* A copied text's buffer (bytes with the terminator), and the most of a
 * message's copy text. */
#define CHAT_COPY_SIZE 8194
#define CHAT_COPY_MESSAGE_MAX 4096
/* The toast after a copy. */
#define CHAT_COPIED_TEXT "Copied"

/* Selection geometry (times s): the handles' square and its half, the
 * toolbar's buttons, padding and gaps. */
#define CHAT_HANDLE_SIDE 34.0f
#define CHAT_BAR_BUTTON_H 40.0f
#define CHAT_BAR_H 52.0f
#define CHAT_BAR_GAP 6.0f
#define CHAT_BAR_PAD 24.0f
/* The hover bar's button side (times the scale) and the gaps between the
 * slots beside own and others' bubbles (pixels). */
#define CHAT_HOVER_SIDE 22.0f
#define CHAT_HOVER_GAP_OWN 6.0f
#define CHAT_HOVER_GAP_OTHER 4.0f
#define CHAT_HOVER_SLOTS 5
/* A swipe this far (times s) starts a reply. */
#define CHAT_SWIPE_REPLY 72.0f
/* The action menu drops when the list scrolled more than this (pixels). */
#define CHAT_MENU_SCROLL_SLACK 1.0f

/* Presses less than this apart (seconds) and at most this far apart on
 * each axis (pixels) count as a double and a triple click. */
#define CHAT_CLICK_INTERVAL 0.45
#define CHAT_CLICK_SLOP 5

/* The toolbar's and the menu's labels. */
#define CHAT_BAR_COPY "Copy"
#define CHAT_BAR_ALL "All"
#define CHAT_BAR_MORE "\xE2\x8B\xAF"

/* The action menu's items by action number. */
enum {
    CHAT_MENU_COPY = 0,
    CHAT_MENU_REPLY = 1,
    CHAT_MENU_REACT = 2,
    CHAT_MENU_QUICK = 3,
    CHAT_MENU_EDIT = 4,
    CHAT_MENU_DELETE = 5,
    CHAT_MENU_MESSAGE = 6,
    CHAT_MENU_ITEMS = 7,
};

/* The action menu laid out: its items in order (action numbers), their x
 * and widths, the menu's rectangle. */
typedef struct chat_menu_layout {
    int count;
    int action[CHAT_MENU_ITEMS];
    float x[CHAT_MENU_ITEMS], w[CHAT_MENU_ITEMS];
    float mx, my, mw, mh;
} chat_menu_layout;

/* ---- from the main loop ---- */

/* A left press at (x, y) at clock time now on the chat screen that the
 * composer did not take: grabs a visible selection handle (the grabbed end
 * then moves), or records a press on a drawn message text with its click
 * count for the next frame. 1 when it took the press (the press then
 * scrolls nothing), else 0. Nothing while the action menu or a delete
 * dialog shows. */
int chat_select_press(app_ctx *app, int x, int y, double now);

/* ---- inside the list pass ---- */

/* The frame's start of the list pass: keeps the real pointer, empties the
 * text boxes and sel_visible, ends a selection of another conversation,
 * and starts a reply that a swipe made due. */
void chat_select_list_begin(app_ctx *app);
/* The frame's end of the list pass: the pending presses nobody took are
 * dropped. */
void chat_select_list_end(app_ctx *app);
/* One drawn text box of msg at (x, y), width x height, laid out wrap wide
 * (its markdown when markup is set, else one plain paragraph): records the
 * box, takes a pending press or long press inside it, follows a drag, and
 * draws the highlight of the selection under the text. text is what the
 * box shows (NUL-terminated). NULL msg, md or text: nothing. */
void chat_text_select(app_ctx *app, const ms_msg_view *msg, int own, const md_ctx *md, int markup, float x, float y,
                      float width, float height, const char *text, float bubble_y, float wrap);
/* The buttons beside a bubble under the pointer, a long press on the
 * bubble (the action menu) and its secondary click (copies the message).
 * Row: the list's x and width; bubble: its rectangle; scale: the ui
 * scale. NULL msg: nothing. */
void chat_bubble_hover_bar(app_ctx *app, const ms_msg_view *msg, float row_x, float row_w, float bubble_x,
                           float bubble_y, float bubble_h, float bubble_w, int own, float scale);

/* The reply swipe of one item of g's list at y (after its day separator;
 * body: its text height from the list's cache, or negative): a press in
 * the list on it makes it the swiped item; when it is the swiped one and
 * moved, draws the reply mark and shifts the drawing right until
 * chat_swipe_item_end (returns 1, the transform before kept in *saved);
 * else 0. NULL g, msg or saved: 0. */
int chat_swipe_item_begin(app_ctx *app, const struct chat_geom *g, const ms_msg_view *msg, int own, float y, float body,
                          ALLEGRO_TRANSFORM *saved);
void chat_swipe_item_end(const ALLEGRO_TRANSFORM *saved);

/* ---- after the list ---- */

/* The handles and the toolbar of the selection, over the list (left,
 * width, top, bottom of the list); acts on the toolbar's clicks. */
void chat_draw_selection_ui(app_ctx *app, float list_left, float list_width, float list_top, float list_bottom);
/* The action menu while it is open; acts on its clicks. */
void chat_action_menu(app_ctx *app, float list_left, float list_width, float list_top, float list_bottom);

/* ---- actions ---- */

/* Copies the selection's characters as plain text (emoji as :code:) to the
 * clipboard with the toast "Copied". 1 when something was copied. */
int chat_copy_selection(app_ctx *app);
/* Copies a message's copy text (msg_preview_text) the same way; nothing
 * for a message without one. NULL msg: nothing. */
void chat_copy_message(app_ctx *app, const ms_msg_view *msg);
/* The copy key: copies a non-empty selection; 1 when it did (else the
 * composer's copy runs). */
int chat_copy_shortcut(app_ctx *app);
/* Starts a direct chat with msg's author (member name, else the first
 * four bytes of the id in hex). NULL msg: nothing. */
void chat_message_sender(app_ctx *app, const ms_msg_view *msg);
/* 1 when "@" / "Message" is offered: a client, not own, a conversation
 * that is not a direct one, and the author is not the signed-in user. */
int chat_can_message_sender(app_ctx *app, const ms_msg_view *msg, int own);
/* Ends the selection (sel_active and its dragging cleared). */
void chat_selection_end(app_ctx *app);

/* ---- geometry (pure; tests use them) ---- */

/* The x of hover slot (own: 1 to 5 to the left, 6 apart; others: 0 to 4
 * to the right, 4 apart) for a button of side m. */
float chat_hover_slot_x(int own, float bubble_x, float bubble_w, int slot, float m);
/* Lays the action menu out: items (count, action numbers, label widths in
 * pixels with the quick item's 52 s) scaled to the list when too wide,
 * centred, above the anchor or below it, kept above the list's bottom.
 * NULL out: nothing. */
void chat_menu_place(const int *actions, const float *widths, int count, float s, float anchor_y, float list_left,
                     float list_width, float list_top, float list_bottom, chat_menu_layout *out);
/* The toolbar's top-left for its width w and height h: centred on the
 * anchor, kept inside the list, above the anchor or else below the end
 * point (lh the line height). x and y may not be NULL. */
void chat_toolbar_place(float w, float s, float lh, float anchor_x, float anchor_y, float end_y, float list_left,
                        float list_width, float list_top, float list_bottom, float *x, float *y);
