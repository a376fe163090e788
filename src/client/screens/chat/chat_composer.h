/* The bottom of the chat view: the info line (recording meter, the edit or
 * reply bar, or the peer's typing, presence or status), the message
 * composer with its emoji, voice, attach and send buttons, the "@" and ":"
 * suggestion lists and the emoji picker's place; and sending: chat_send
 * sends, edits or replies, and a text that cannot go out yet because this
 * device has not joined the conversation is queued and retried by
 * chat_retry_pending_send for CHAT_PENDING_SECONDS.
 *
 * User-interface thread only. Every function accepts a NULL app and then
 * does nothing (or returns 0). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app_ctx.h"
#include "chat_view.h"
#include "message_records.h"
#include "screen_frame.h"

/* How long a queued text waits for this device to join (seconds). */
#define CHAT_PENDING_SECONDS 45.0
/* The most entries of the mention and the shortcode list. */
#define CHAT_MENTIONS_MAX 5
#define CHAT_SHORTCODES_MAX 6
/* The longest prefix matched after "@" and after ":" (bytes). */
#define CHAT_MENTION_PREFIX_MAX 64
#define CHAT_SHORTCODE_PREFIX_MAX 32
/* The reply bar's author and preview buffers (with the terminator). */
#define CHAT_REPLY_AUTHOR_SIZE 65
#define CHAT_REPLY_PREVIEW_SIZE 240
/* A queued text's buffer (with the terminator). */
#define CHAT_PENDING_TEXT_SIZE 4097

/* The texts of the area, exactly as shown. The two "Not sent:" errors are
 * notices that fade; the warnings stay until the queued text goes. */
#define CHAT_COMPOSER_PLACEHOLDER "Message\xE2\x80\xA6 (Enter sends)"
/* The composer's name in the keyboard's order, and the names (the
 * tooltips) of the buttons beside it, which show no words. */
#define CHAT_COMPOSER_NAME "Message"
#define CHAT_TIP_EMOJI "Emoji"
#define CHAT_TIP_RECORD "Record a voice message"
#define CHAT_TIP_STOP "Stop recording"
#define CHAT_TIP_ATTACH "Attach a file"
#define CHAT_TIP_SEND "Send"
#define CHAT_TIP_CLOSE_BAR "Cancel"
#define CHAT_EDITING_TEXT "Editing message"
#define CHAT_NOT_SENT_YET "Not sent yet: this device is still joining this chat. Try again in a moment."
#define CHAT_SENDING_WHEN_JOINED "Sending as soon as this device has joined this chat..."
#define CHAT_NOT_SENT "Not sent: the message could not be sent."
#define CHAT_NOT_JOINED "Not sent: this device could not join this chat yet. Check the connection and try again."
/* A window too short for the emoji picker over the list: it closes and says so. */
#define CHAT_PICKER_NO_ROOM_TEXT "The window is too short for the emoji picker."
/* In place of the composer in a group another member removed us from. */
#define CHAT_REMOVED_TEXT "You were removed from this group, so you can no longer send messages here."

/* The area's geometry for a display, from the composer's text: the
 * composer's width and height, whether the buttons have a row of their own
 * (narrow), its top and the list's bottom above it, and the four buttons
 * (emoji, voice, attach, send), each the frame's square icon button, one
 * button gap apart and right-aligned. */
#define CHAT_COMPOSER_BUTTONS 4
typedef struct chat_composer_geom {
    float width, height;
    int narrow;
    float extra_row; /* 0 wide, 46 s narrow */
    float top;       /* composer top CT */
    float list_bottom;
    float info_y; /* the info line's top */
    ui_rect buttons[CHAT_COMPOSER_BUTTONS];
} chat_composer_geom;

/* Fills out for a display of width x height at scale s with line height
 * lh (the regular font measures the composer's text; NULL font: the
 * minimum height). NULL out: nothing. */
void chat_composer_geometry(const app_ctx *app, float display_w, float display_h, float s, float lh,
                            chat_composer_geom *out);

/* The composer-area pass of the chat frame: the info line, the
 * suggestion lists ("@" only when group is set), the picker's panel
 * (added to overlay_rects, kept below list_top), the composer and its
 * buttons, acting on this frame's clicks; in a conversation we were
 * removed from (head->removed) only CHAT_REMOVED_TEXT in the composer's
 * place. head is what the frame read of the conversation (NULL: the info
 * line reads it itself). Nothing without a font or for a NULL geom. */
void chat_composer_draw(app_ctx *app, const chat_composer_geom *geom, float list_top, int group,
                        const kestrune_chat_header *head);

/* Sends the composer's text in the open conversation: an edit while
 * editing, else a reply while replying, else a text; nothing in a
 * conversation we were removed from. A verified peer's
 * changed identity opens the contact screen and sends nothing; a
 * conversation this device has not joined yet queues the text (one at a
 * time; a second send only warns). A refused post shows CHAT_NOT_SENT
 * (kind 1) and keeps the composer and its targets. Nothing without a
 * client, an open conversation or text. */
void chat_send(app_ctx *app);

/* The queued text: sent once the device can send in its conversation,
 * dropped with CHAT_NOT_JOINED after CHAT_PENDING_SECONDS or when the
 * client is gone. Called on every frame-timer tick. */
void chat_retry_pending_send(app_ctx *app);

/* The draft stored with the last open chat (app_store_session) back in the
 * composer, when that chat is the one open. Nothing without a client or an
 * open chat, for another chat, or when the stored record cannot be read. */
void chat_restore_draft(app_ctx *app);

/* Makes msg the reply target ("You" as the author when own), its preview
 * cut to at most 239 bytes on a character boundary, and focuses the
 * composer. An edit in progress stays. NULL msg: nothing. */
void chat_set_reply(app_ctx *app, const ms_msg_view *msg, int own);

/* Clears the reply and edit targets and empties the composer (opening a
 * conversation). */
void chat_composer_reset(app_ctx *app);

/* A press at (x, y) in the chat's composer (on the chat screen, not under
 * an overlay, no dialog open): the composer takes the focus from the
 * picker's search and starts a selection there (extending it when extend
 * is set). 1 when it took the press, else 0. */
int chat_composer_press(app_ctx *app, int x, int y, int extend);
/* 1 when the last chat frame showed an "@" or ":" list under the caret
 * (Tab then completes its first entry), else 0 (and for NULL). */
int chat_completion_open(const app_ctx *app);
/* Pastes the clipboard's text into the chat's composer (composer_paste):
 * a paste cut to fit makes the composer show what it kept (text_paste_note) just above
 * itself until the next key. May wait for the clipboard's owner (up to
 * 0.5 s). */
void chat_composer_paste(app_ctx *app);

/* What the info line above the composer shows, the first that applies. */
enum {
    CHAT_INFO_NONE = 0,
    CHAT_INFO_EDIT = 1,      /* CHAT_EDITING_TEXT */
    CHAT_INFO_REPLY = 2,     /* "Replying to %s: " and the preview */
    CHAT_INFO_TYPING = 3,    /* "typing…" */
    CHAT_INFO_ONLINE = 4,    /* "online" */
    CHAT_INFO_LAST_SEEN = 5, /* the "last seen" wording */
    CHAT_INFO_STATUS = 6,    /* the peer's status text */
    CHAT_INFO_RECORDING = 7, /* "● Recording  %u:%02u" with the level meter */
};
/* The info line's kind, with its plain text (the reply bar's prefix only)
 * into out (NULL: kind only) and its colour slot into slot (may be NULL).
 * The peer's lines need a client. */
int chat_info_line(app_ctx *app, char *out, size_t out_size, unsigned *slot);
/* As chat_info_line, the peer's lines taken from head (what the frame read
 * of the conversation; NULL: read here). */
int chat_info_line_of(app_ctx *app, const kestrune_chat_header *head, char *out, size_t out_size, unsigned *slot);

/* ---- suggestion lists (pure; tests use them) ---- */

/* The members of conv offered for the "@" prefix (not the user, a member
 * name that starts with prefix without regard to ASCII case), in member
 * order, at most CHAT_MENTIONS_MAX names of 64 bytes each. None in a
 * conversation that is not a group. Returns the count. */
int chat_mention_candidates(app_ctx *app, const conv_id &conv, int group, const char *prefix,
                            char names[CHAT_MENTIONS_MAX][65]);
/* One step of that walk: offers name (of member user) into names when it
 * is not own (NULL: nobody is), not empty, valid UTF-8 and starts with
 * prefix without regard to ASCII case, while *count is below
 * CHAT_MENTIONS_MAX. Returns 1 when it was offered. */
int chat_mention_offer(const user_id &user, const char *name, const user_id *own, const char *prefix,
                       char names[CHAT_MENTIONS_MAX][65], int *count);
/* The pack's visible entries whose names start exactly with prefix, in
 * manifest order, at most CHAT_SHORTCODES_MAX names of 32 bytes each.
 * Returns the count (0 without a parsed pack). */
int chat_shortcode_candidates(const app_ctx *app, const char *prefix, char names[CHAT_SHORTCODES_MAX][33]);
