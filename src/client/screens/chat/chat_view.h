/* The chat view (SCREEN_CHAT, window "chat"): one open conversation with its
 * header, status lines, the message list and the overlays over it, drawn
 * in immediate mode every frame on top of a toolkit window that carries
 * only the "< Back" button.
 *
 * Three modules share this header: the frame (chat_view.cpp: header,
 * status lines, pointer shielding, toast, jump button, dialogs), the list
 * (chat_list.cpp: window, height cache, which messages are laid out and
 * where, older history, day separators) and the items (chat_bubble.cpp:
 * name row, block by content type, time line and receipt, quote, reaction
 * chips, and their clicks).
 *
 * User-interface thread only. Every function accepts a NULL app (and NULL
 * pointers where its line says so) and then does nothing or returns 0. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "chat_actions.h"
#include "gestures.h"
#include "ids.h"
#include "kestrune_client_jobs.h"
#include "message_records.h"
#include "screen_frame.h"
#include "screen_kit.h"

/* The toast's text and a link target kept for its confirming second click
 * (bytes with the terminator). */
#define CHAT_TOAST_SIZE 160
#define CHAT_LINK_SIZE 1025

/* The message the "Delete this message?" dialog removes. */
typedef struct chat_delete_target {
    conv_id conv;
    user_id sender;
    uint8_t device[32];
    uint64_t msg_id;
} chat_delete_target;

/* The chat screen's own record (SCREEN_CHAT), shared by its modules: the
 * frame, the list, the items, the selection and the composer area. Reached
 * with chat_of; the open conversation itself (conv_open, open_conv and its
 * title) stays in app_ctx. */
/* The height cache of the chat list: four arrays indexed by message index
 * sharing one capacity (grown by doubling from 64, kept for the run), and
 * what they were measured for. Owned by the chat list; others only read
 * it. */
typedef struct chat_layout_cache_rec {
    float *body_h;
    float *reaction_h;
    float *item_h;
    int32_t *day_key;
    uint64_t capacity;
    uint64_t count;
    uint64_t start;
    int32_t revision;
    float width;
    conv_id conv;
    float total;
    int32_t valid;
} chat_layout_cache_rec;

typedef struct chat_state {
    /* The message list's scroll (0: at the newest end) and its most. */
    float chat_scroll, chat_scroll_max;
    /* The empty list's "Restore from backup…" as last drawn (an empty
     * rectangle while it is not shown). */
    ui_rect chat_restore_button;
    /* The count of envelopes that did not open here the last frame told
     * of ("Messages from before this device can be restored…"); 0 when it
     * told of none. */
    uint32_t chat_unreadable_shown;
    /* What Back and Escape close first (after the window's question): the
     * action menu and the selection. */
    int action_menu_open;
    int sel_active;
    /* The pacing of read markers: the next one's time (frame seconds) and
     * the message count last marked read. */
    double read_marker_time;
    uint64_t read_count_seen;

    /* Its toolkit window and back button (-1 until built); the window of
     * messages laid out (all ones: the newest CHAT_WINDOW_SIZE at the next
     * frame); the older-history bookkeeping; the vanish timer (below);
     * the toast; the list's edges, the composer's rectangle and the
     * overlays of the frame (tested by the next one); the message the
     * "Delete this message?" dialog deletes; a link that waits for its
     * second click. */
    int chat_window, chat_back_button;
    uint64_t chat_window_start;
    /* A message to show once (search's "Open"): scrolled to on the next
     * frame, then marked until chat_mark_until (app_clock seconds), where
     * the last frame drew it in chat_mark_rect (x, y, w, h; h 0: not). */
    int chat_target_pending;
    user_id chat_target_sender;
    uint64_t chat_target_msg_id;
    double chat_mark_until;
    float chat_mark_rect[4];
    /* Older history: the page asked for (its request id; 0: none on its
     * way), when it was asked, the item count then (the window moves by
     * what came in front), and whether the last page's answer said that
     * nothing older is left. */
    uint64_t history_request;
    double history_request_time;
    uint64_t history_request_count;
    int history_exhausted;
    /* The vanish timer's request (its id; 0: to be asked on the next
     * frame), whether its answer came, and its value. */
    uint64_t vanish_request;
    int vanish_known;
    uint32_t vanish_days;
    /* The choice of durations under the vanish button is open. */
    int vanish_menu_open;
    /* The open conversation's revision when the vanish timer last looked
     * for a peer's notice, and the newest such notice's id. */
    uint32_t vanish_revision;
    uint64_t vanish_notice_id;
    /* What the last chat frame showed that is still to come: the header's
     * avatar, the vanish timer's answer, each picture of the messages in
     * view (each fetch says whether its picture will come). -1 until the
     * opened conversation's first frame has counted. */
    int shown_due;
    char toast_text[CHAT_TOAST_SIZE];
    double toast_time, toast_duration;
    float chat_list_top, chat_list_bottom;
    float chat_composer_rect[4];
    hitrects overlay_rects;
    /* The open chat's uploads that failed, as the frame's read of the
     * client gave them (chat_failed_uploads_seen): drawn as "Not sent"
     * bubbles with a Retry at the list's end. */
    kestrune_failed_upload failed_uploads[KC_FAILED_UPLOADS_MAX];
    size_t failed_upload_count;
    char pending_link[CHAT_LINK_SIZE];
    double pending_link_time;

    /* Selecting and acting on one message (chat_select.cpp). The
     * selection: its message (key, id, text, markup flag, a copy of the
     * record, own flag, the bubble's y), its two ends in rendered
     * characters, the handles (x, y, w, h; w 0 hides one) at the screen
     * points of the ends, the toolbar's anchor, and whether the message was
     * drawn this frame. The text boxes drawn this frame, by which a text
     * press is told from a scroll. The requests of the pointer (a press on
     * text with its click count, a long press on text, a long press on a
     * bubble), consumed by the frame or dropped at its end; the last
     * counted press; the pointer before the list was shielded. The action
     * menu's message and where it opened. The reply swipe: the swiped item
     * (-1 none; the message is known by the copy), its distance, whether
     * the pointer still drags it, and a reply due after a long enough
     * swipe. */
    int sel_dragging;
    int sel_press_on_text;
    chat_delete_target sel_key;
    uint64_t sel_anchor, sel_end;
    int sel_markup;
    char sel_text[MS_TEXT_MAX + 1];
    ms_msg_view sel_msg;
    int sel_own;
    float sel_bubble_y;
    int sel_click_count;
    int sel_press;
    float sel_press_x, sel_press_y;
    int sel_long_press;
    float sel_long_press_x, sel_long_press_y;
    float sel_handle_offset;
    float sel_handle_rects[2][4];
    float sel_points[2][2];
    float sel_toolbar_anchor[2];
    int sel_visible;
    hitrects sel_text_rects;
    double sel_count_time;
    int sel_count_x, sel_count_y;
    int sel_real_x, sel_real_y;
    int menu_press;
    float menu_press_x, menu_press_y;
    ms_msg_view action_menu_msg;
    int action_menu_own;
    float action_menu_anchor_y, action_menu_scroll;
    int swipe_msg_index;
    float swipe_dx;
    int swipe_dragging;
    int swipe_reply_due;
    int swipe_own;
    ms_msg_view swipe_msg;

    /* The composer area (chat_composer.cpp): the reply target (its author
     * and a preview of at most 239 bytes), the edit target (the edited
     * message's sender device and id), the one text queued while this
     * device joins a conversation (dropped at its deadline, clock seconds),
     * a press extending the composer's selection, and when the last typing
     * notice went out (frame time). */
    int reply_active;
    user_id reply_sender;
    uint64_t reply_msg_id;
    char reply_author[65];
    char reply_preview[240];
    int reply_preview_markup;
    int edit_active;
    uint8_t edit_device_key[32];
    uint64_t edit_msg_id;
    int pending_send;
    conv_id pending_send_conv;
    char pending_send_text[4097];
    double pending_send_deadline;
    int composer_selecting;
    double typing_sent_time;
    /* The chat list's height cache (owned by the list; the attachments
     * invalidate it) and the renderer's state (mentions, wide tables). */
    chat_layout_cache_rec chat_cache;
    /* The chat list's reads (chat_list.cpp): the row it is drawing, with
     * what the bubble shows beside the message, read with the frame's other
     * rows under one hold of the client's mutex (NULL outside the list's
     * drawing: the bubble then asks the client itself); the seen mark read
     * with them; and the heights kept per message, measured once. */
    const struct kestrune_chat_row *chat_row;
    uint64_t chat_row_seen_upto;
    struct chat_measure_memo *chat_memo;

    /* The chat's composer (the picker puts shortcodes into it); Tab asks
     * the next drawing of an open "@" or ":" list to complete its first
     * entry, as a click on it would. */
    composer chat_composer;
    uint8_t complete_first;
    /* The last frame drew an "@" or ":" list (Tab completes its first
     * entry), and what the composer's focus flag and the keyboard's focus
     * were when the last frame looked (ui_focus_bind). */
    uint8_t completion_open;
    ui_focus_seen composer_focus_seen;
    /* The message list in the keyboard's order (its key this frame): the
     * item being drawn is the one the keys chose (its bar shows), and
     * Enter opened it (its menu opens when its bar is drawn). */
    uint32_t kb_list;
    uint8_t kb_row_selected, kb_row_open;

    /* The chat start and the link openers (chat_actions.cpp). */
    chat_actions_state chat_actions;
} chat_state;

/* The chat's record, made (zeroed, its widget ids -1 and its window at the
 * newest end) on first use and kept until shutdown. NULL for a NULL app or
 * when out of memory. */
chat_state *chat_of(app_ctx *app);
const chat_state *chat_of(const app_ctx *app);
/* The chat's part of opening a conversation: the newest end, nothing of
 * the last one's dialogs, history, vanish timer or link, read markers
 * afresh; a text queued while joining stays queued. Nothing for a NULL
 * app. */
void chat_view_reset(app_ctx *app, const conv_id &conv);
/* The vanish timer's answer (KC_EVENT_VANISH_TIMER) to the chat's own
 * request: read when it is about the open conversation. 1 when the event
 * was the chat's (then released), else 0. NULL arguments: 0. */
int chat_take(app_ctx *app, kc_event *ev);
/* Has the next frame scroll to the message of sender and msg_id and mark
 * it (search's "Open"). NULL app: nothing. */
void chat_show_message(app_ctx *app, const user_id &sender, uint64_t msg_id);

/* The window of messages laid out: the newest this many, growing by as
 * many older ones each time its first message comes into view. */
#define CHAT_WINDOW_SIZE 300
/* Older history is asked for at most this often (seconds). */
#define CHAT_HISTORY_INTERVAL 1.0
/* How long a toast shows by default, and a link's "tap again" (seconds). */
#define CHAT_TOAST_SECONDS 1.5
#define CHAT_LINK_CONFIRM_SECONDS 5.0
/* A wheel step and the least of a page (pixels); the open chat's read
 * marker goes out at most this often (seconds). */
#define CHAT_WHEEL_STEP 48.0f
#define CHAT_READ_MARKER_SECONDS 0.25
/* Reaction chips read per message. */
#define CHAT_REACTIONS_MAX 12
/* The reply's quoted head (bytes) before its own text. */
#define CHAT_REPLY_HEAD 25
/* message_preview_text's buffer. */
#define CHAT_PREVIEW_SIZE 256
/* The own display name kept for the frame (bytes with the terminator). */
#define CHAT_OWN_NAME_SIZE 65

/* What one frame of the view computed, handed to the list and the items.
 * s = ui_scale, lh = the regular font's line height, W = display width -
 * 32 s (content width), R = W + 16 s (content's right edge), BW = 0.66 W
 * (bubble width), TW = BW - 20 (bubble text width). */
typedef struct chat_geom {
    float s, lh, W, R, BW, TW;
    float header_bottom;
    float list_top, list_bottom;
    int group; /* a shared title, more than two members, or a channel */
    char own_name[CHAT_OWN_NAME_SIZE];
    double now; /* the frame's clock (seconds) */
    /* What the frame reads of the open conversation, in one call (zeroed
     * without a client). */
    kestrune_chat_header head;
    /* The frame's one read of the conversation that head came with (its
     * rows and stamps kept by the list); 0: none, the list reads itself. */
    uint64_t frame_read;
    /* The conversation's picture, NULL until the avatar cache has it (read
     * once a frame: asking the cache may ask the engine). */
    ALLEGRO_BITMAP *avatar;
} chat_geom;

/* ---- the frame (chat_view.cpp) ---- */

/* One frame of SCREEN_CHAT: draws it and acts on its clicks; may end early
 * after opening the group information or the safety-number screen. */
void chat_frame(app_ctx *app);
/* Fills g for this frame's display and fonts (list edges left 0; the group
 * flag and own name read from the client when there is one). NULL g:
 * nothing. */
void chat_geom_fill(app_ctx *app, chat_geom *g);
/* Asks "Delete this message?" in the window's question (app_ask), bound
 * to the chat screen; "Delete" then deletes the target's message for
 * everyone. NULL app or target: nothing. */
void chat_ask_delete_message(app_ctx *app, const chat_delete_target *target);
/* Shows text as the toast for duration seconds (0: CHAT_TOAST_SECONDS),
 * cut on a character boundary. NULL text: nothing. */
void chat_toast(app_ctx *app, const char *text, double duration);
/* The open chat's failed uploads as this frame read them (count at most
 * KC_FAILED_UPLOADS_MAX; NULL list: none). NULL app: nothing. */
void chat_failed_uploads_seen(app_ctx *app, const kestrune_failed_upload *list, size_t count);
/* Sends the failed upload id again (its Retry, or Ctrl+R for the newest):
 * 1 when it went, 0 when another transfer runs ("Busy - try again
 * shortly" shown) or it is no longer listed. */
int chat_retry_upload(app_ctx *app, uint64_t id);
/* 1 while the toast is to be shown at clock time now, else 0 (and for
 * NULL). */
int chat_toast_showing(const app_ctx *app, double now);
/* The vanish button's label for a timer (known 0: "Vanish: …"); out holds
 * 40 bytes. NULL out: nothing. */
void chat_vanish_label(int known, uint32_t days, char out[40]);

/* ---- the list (chat_list.cpp) ---- */

/* Builds the toolkit window "chat" with its "< Back" button while it is
 * missing (nothing without a toolkit context). */
void chat_build(app_ctx *app);
/* Places the window and the button for the display's size (nothing while
 * not built). */
void chat_layout(app_ctx *app);
/* Releases the height cache's arrays (app_shutdown). */
void chat_cache_free(app_ctx *app);
/* Wipes the rows (decrypted texts) the chat's last frame read: once the
 * chat is no longer shown. NULL is ignored. */
void chat_frame_wipe(app_ctx *app);
/* Brings the height cache up to date for count messages from start ws at
 * text width width; on a failed allocation the cache is left invalid. */
void chat_layout_cache(app_ctx *app, uint64_t count, float width, float lh, uint64_t ws);
/* The height of a message's text block at width (0 for types without
 * text). NULL msg: 0. */
float chat_measure_body(app_ctx *app, const ms_msg_view *msg, float width);
/* The block's height with its reactions (no name row, separator or gap).
 * NULL msg: 0. */
float chat_measure_extras(app_ctx *app, const ms_msg_view *msg, float body, float reactions, float lh);
/* A message's height in the list without its day separator: the name row
 * (not for an own message or a notice), the block with the engine's
 * reactions for it, and the gap after it. *reactions (NULL accepted) gets
 * the reaction row's height. NULL app or msg: 0. */
float chat_measure_item(app_ctx *app, const ms_msg_view *msg, float body, float lh, float *reactions);
/* Asks the engine for older history of the open conversation when allowed
 * (a client, no page of the chat's on its way, older history left,
 * CHAT_HISTORY_INTERVAL since the last request). */
void chat_request_older(app_ctx *app, uint64_t count);
/* The answer to the chat's page of older history (KC_EVENT_HISTORY_PAGE):
 * about the open conversation, the window keeps its messages (it moves by
 * what came in front) and a page that found nothing older ends the paging.
 * 1 when the event was the chat's (not released), else 0. NULL: 0. */
int chat_history_take(app_ctx *app, const kc_event *ev);
/* The message-list pass of a frame: the window, the
 * cache, scrolling bounds, the top row, the day separators and each
 * visible item (chat_draw_item). g's list edges must be set, and its
 * header read this frame (the counts and the revision come from it). NULL
 * g: nothing. */
void chat_list_draw(app_ctx *app, const chat_geom *g);
/* The day key of a timestamp (ms): year x 400 + day of the year of its
 * local time (years from 1900, days from 0), -1 when the local time cannot
 * be formed or ms is 0. */
int32_t chat_day_key(uint64_t ms);
/* The separator label of a dated message at now_ms: "Today", "Yesterday"
 * (also across a year's end), else "%a %d %b" (at most 23 bytes); empty
 * when nothing can be formed. out holds 24 bytes; NULL out: nothing. */
void chat_day_label(uint64_t ms, uint64_t now_ms, char out[24]);

/* ---- the items (chat_bubble.cpp) ---- */

/* Draws one item at y (after its day separator): the name row, the block
 * by content type, the reaction chips and the gap; acts on their clicks.
 * Returns the y below the item; invisible blocks take their height but are
 * not drawn. body: the text block's height from the list's cache, or
 * negative to measure it here. NULL g or msg: y. */
float chat_draw_item(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float y, float body = -1.0f);
/* The stored text of msg from byte offset as a NUL-terminated copy in out
 * (MS_TEXT_MAX + 1 bytes), stopping at a NUL; returns its length (0 and an
 * empty out when offset is at or past the text's end). msg and out must
 * not be NULL. */
size_t chat_stored_text(const ms_msg_view *msg, size_t offset, char out[MS_TEXT_MAX + 1]);
/* The reaction chips of msg in one row from x, at most width wide (the
 * first chip always); a click toggles the user's reaction. */
void chat_draw_reactions(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float x, float width, float y);
/* 1 when the user reacted to msg with the quick-reaction shortcode, else
 * 0. */
int chat_quick_reacted(app_ctx *app, const ms_msg_view *msg);
/* The quoted message above a reply's text, at (x, y) width wide, in the
 * own or the other colours; nothing when the reply head does not decode. */
void chat_draw_quote(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float x, float y, float width, int own);
/* Who a quote names (size bytes, cut on a character): "You" for the
 * signed-in user, else the member's name in conv, the open direct chat's
 * title, or the best name this device knows ("Member 1a2b3c4d" when
 * nothing is known), the id's first two bytes only without a client.
 * Nothing for a NULL app or out. */
void chat_quote_author(app_ctx *app, const conv_id &conv, const user_id &sender, char *out, size_t size);
/* One line that stands for a message into out (CHAT_PREVIEW_SIZE bytes),
 * with *markup set when it is drawn as markdown (markup may be NULL).
 * Returns out; empty for a NULL msg. */
const char *message_preview_text(const ms_msg_view *msg, char out[CHAT_PREVIEW_SIZE], int *markup);
/* The receipt word of an own message: "Not sent" when the server refused
 * it (receipt 0 or MS_STATE_REFUSED), whatever the seen mark says; else
 * "Read" when seen_upto (the server sequence read up to, 0: nothing seen
 * yet) >= order_time, the message's server sequence, and that is not 0
 * (0: a text still waiting to go out, or not yet placed); else by the
 * receipt (1 accepted, -1 none) and the delivery state: "Sending…", "Sent"
 * or "Not confirmed" (MS_STATE_UNCONFIRMED without a receipt). */
const char *chat_receipt_text(int state, int receipt, uint64_t seen_upto, uint64_t order_time);

/* The notice a rename sends: who renamed (as they name themselves) and to
 * what; "group" or "channel" for the second %s. */
#define CHAT_RENAMED_NOTICE_FORMAT "%s renamed the %s to \xE2\x80\x9C%s\xE2\x80\x9D."
/* What a stored notice says to this user (out: size bytes, always ended):
 * a join notice ("<name> joined", sent by the approving member, who often
 * knew the new member only by user name) names the member as this device
 * names them now, "You joined" for the user; a rename the user sent reads
 * "You renamed …"; any other notice as it was stored. */
void chat_notice_shown(app_ctx *app, const ms_msg_view *msg, const char *text, char *out, size_t size);
/* The receipt word an own bubble shows for msg, as chat_receipt_text gives
 * it from what the chat list read with the message (the client's receipt
 * and seen mark when msg is not the row being drawn); a message left "not
 * confirmed" reads as "Sending…" while the client sends it again
 * (kestrune_client_resending), and one held back while the store cannot be
 * written reads as why (app->store_text). */
const char *chat_own_receipt(app_ctx *app, const ms_msg_view *msg);
/* A file's size line ("Video · " first when video): "%llu B", "%.1f KiB",
 * "%.1f MiB" or "%.1f GiB". NULL out or size 0: nothing. */
void chat_size_text(uint64_t size, int video, char *out, size_t out_size);

/* The screen's row of the shell's table. */
extern const screen_module chat_module;
