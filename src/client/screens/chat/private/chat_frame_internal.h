/* The chat frame's own pieces, apart from the frame that draws them: the
 * header's layout on the screen frame, the status line split, the badge,
 * the toast's time and place, and the pointer shielding of the
 * list. Only the chat screen's files and their tests include this. User-
 * interface thread only; NULL arguments make each call do nothing (or
 * return 0 / an empty result). */
#pragma once

#include <allegro5/allegro_font.h>
#include <stddef.h>

#include "app_ctx.h"
#include "chat_view.h"
#include "screen_frame.h"

/* The jump-to-newest button: its side (times s), and how far up the list
 * has to be scrolled (pixels) before it shows. */
#define CHAT_JUMP_SIDE 40.0f
#define CHAT_JUMP_SCROLL 4.0f
/* The status line room is the content width less this (pixels). */
#define CHAT_STATUS_INSET 24.0f

/* The labels of the header and the texts of the view, exactly as shown. */
#define CHAT_SAFETY "Safety number"
#define CHAT_DELETE "Delete"
#define CHAT_VANISH_MEASURE "Vanish: 30d"
#define CHAT_MANAGE "Manage"
#define CHAT_MEMBERS "Members"
#define CHAT_BADGE_VERIFIED "\xE2\x9C\x93 verified"
#define CHAT_BADGE_CHANGED "identity CHANGED \xE2\x80\x94 check"
#define CHAT_BADGE_UNVERIFIED "unverified"
#define CHAT_EMPTY_TEXT "No messages yet \xE2\x80\x94 say hello."
/* Under it on a device that never opened the account's backups. */
#define CHAT_RESTORE_HINT_TEXT "Messages from before this device can be restored from a backup."
#define CHAT_RESTORE_BUTTON_TEXT "Restore from backup\xE2\x80\xA6"
#define CHAT_DEFAULT_TITLE "Conversation"

/* A direct chat's three header actions, from the right: the safety
 * button, "Delete" and the vanish button; a group's one action ("Manage"
 * or "Members") is action 0. */
enum {
    CHAT_BUTTON_SAFETY = 0,
    CHAT_BUTTON_DELETE = 1,
    CHAT_BUTTON_VANISH = 2,
};

/* The durations the vanish button offers, in days (0: off), and their
 * labels ("Off", "7 days", …); CHAT_VANISH_CHOICES of each. */
#define CHAT_VANISH_CHOICES 5
extern const uint32_t chat_vanish_days[CHAT_VANISH_CHOICES];
extern const char *const chat_vanish_choice_labels[CHAT_VANISH_CHOICES];
/* The rectangle of choice i (0 .. CHAT_VANISH_CHOICES-1) of the vanish
 * button's list as the chat frame lays it out, under the button; 0 and out
 * untouched when the list is not open or i is out of range. NULL app or
 * out: 0. */
int chat_vanish_choice_rect(app_ctx *app, int i, ui_rect *out);

/* The header on the screen frame: "< Back" at the left, the actions at the
 * right, each the frame's button for its whole label (the vanish button
 * measured on "Vanish: 30d"), and the title row: the avatar, the title in
 * the heading font and, in a direct chat, the peer's own name and the
 * badge. The actions stand beside "< Back" when they fit there, the title
 * row between them when title_w (the width it needs) fits, else on a row
 * of its own under them, margin to margin. When the actions do not fit
 * beside "< Back" they take a row of their own under it (right-aligned)
 * and the title row has the room right of "< Back"; only when that row is
 * narrower than the actions are they narrowed together. One rule under
 * the header. */
typedef struct chat_header_geom {
    ui_rect back;
    ui_rect actions[3];
    int action_count;  /* 3 for a direct chat, 1 for a group */
    int two_rows;      /* the title row is under the buttons */
    int actions_below; /* the actions are under "< Back" and the title */
    ui_rect title_row;
    float rule_y;
    float bottom; /* the status line and the list start here */
} chat_header_geom;

/* Lays out the header for the metrics: a group's action labelled
 * group_label, else a direct chat's three. NULL out or metrics: nothing. */
void chat_header_layout(const ui_frame_metrics *m, int group, const char *group_label, float title_w,
                        chat_header_geom *out);

/* The frame's metrics for this display. */
ui_frame_metrics chat_frame_metrics(const app_ctx *app);
/* The side of the avatar's circle in the title row, which it starts (the
 * title follows one button gap after it), centred on the row: the
 * heading's line and 4 s. */
float chat_avatar_side(const ui_frame_metrics *m);
/* The height of the band a file's picture takes in its bubble at scale s:
 * the picture's own height, never scaled up, at most 180 s; 0 for NULL or
 * an empty bitmap. The list measures the bubble by it and the bubble draws
 * by it. */
float chat_picture_band(float s, ALLEGRO_BITMAP *bitmap);
/* The room a reply's quote takes to show whole at scale s: the bar's 6 s
 * and the line of prefix then preview (markdown when markup is set), as
 * chat_draw_quote draws it. The line is measured once for what it shows
 * and kept with the list's heights, emptied with them (another width,
 * font, pack or conversation). NULL app: 0; NULL texts count as empty. */
float chat_quote_need(app_ctx *app, float s, const char *prefix, const char *preview, int markup);
/* The header as this frame lays it out for the open conversation (its
 * title, avatar, badge and kind read now). NULL: nothing. */
void chat_header_of(app_ctx *app, chat_header_geom *out);

/* The badge of a direct chat: verified wins over a changed identity. */
const char *chat_badge_text(int verified, int identity_changed);

/* The most lines the status line takes (far more than a status text of
 * STATUS_TEXT_SIZE bytes needs at the narrowest window). */
#define CHAT_STATUS_LINES_MAX 16

/* Breaks a status text into the lines it needs at width, as the frame's
 * status line does (ui_wrap_lines: at spaces, inside a word only when the
 * word alone is wider): the lines go to out[0..max) and their number is
 * returned, at most max, the last then holding the rest of the text, so
 * that nothing of it is left out. 0 for an empty or NULL text, a NULL out
 * or max < 1. */
int chat_status_split(const ALLEGRO_FONT *font, const char *text, float width, ui_line *out, int max);

/* Where the showing toast's pill stands in this frame: above the
 * composer, its info line and the list's bottom edge. 0 (out untouched)
 * when no toast shows at app->frame_time or for NULL arguments. */
int chat_toast_rect(const app_ctx *app, ui_rect *out);

/* Keeps the pointer from the list while it draws: over last frame's
 * overlays (or with the action menu open) the list sees no pointer and no
 * click; above or below the list no click. Empties overlay_rects for this
 * frame. *saved (not NULL) keeps what is put back by chat_shield_end. */
typedef struct chat_shield {
    ui_pointer pointer;
    int hidden; /* something was taken from the list */
} chat_shield;
void chat_shield_begin(app_ctx *app, float list_top, float list_bottom, chat_shield *saved);
void chat_shield_end(app_ctx *app, const chat_shield *saved);

/* The frame's one hold of the client's lock: g->head, and kept for the
 * list the rows it is expected to draw (those the last frame drew, and a
 * few around them) and the window's stamps when they moved; sets
 * g->frame_read. Without a client or an open conversation only the header
 * (zeroed) is set. The rows stay for the next frame, whose read finds the
 * worker busy when it keeps the lock past the frame's budget: that frame
 * draws them again (g->frame_read as before) rather than wait. */
void chat_frame_read(app_ctx *app, chat_geom *g);
/* Stored message index of the open conversation as this frame's read
 * copied it (g->frame_read), NULL when it was not copied. */
const ms_msg_view *chat_frame_message(app_ctx *app, const chat_geom *g, uint64_t index);
