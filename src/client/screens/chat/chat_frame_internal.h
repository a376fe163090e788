/* The chat frame's own pieces, apart from the frame that draws them: the
 * header's three buttons of a direct chat, the status line split, the
 * badge, the toast's time, the dialogs' buttons and the pointer shielding
 * of the list. Only chat_view.cpp and its tests include this. User-
 * interface thread only; NULL arguments make each call do nothing (or
 * return 0 / an empty result). */
#pragma once

#include <allegro5/allegro_font.h>
#include <stddef.h>

#include "app_ctx.h"
#include "chat_view.h"
#include "screen_frame.h"

/* The header's button row: 40 s high at 10 s; the title row at 56 s. */
#define CHAT_HEADER_BUTTON_H 40.0f
#define CHAT_HEADER_BUTTON_Y 10.0f
#define CHAT_HEADER_TITLE_Y 56.0f
/* Padding of a header button's label, the gap between buttons, the back
 * button's width (all times s). */
#define CHAT_HEADER_PAD 24.0f
#define CHAT_HEADER_GAP 8.0f
#define CHAT_BACK_W 80.0f
/* The jump-to-newest button: its side (times s), and how far up the list
 * has to be scrolled (pixels) before it shows. */
#define CHAT_JUMP_SIDE 40.0f
#define CHAT_JUMP_SCROLL 4.0f
/* The status line room is the content width less this (pixels). */
#define CHAT_STATUS_INSET 24.0f
/* The dialogs' dimming alpha (of 255) and their widest panel (times s). */
#define CHAT_DIALOG_DIM 150
#define CHAT_DIALOG_MAX_W 320.0f

/* The labels of the header and the texts of the view, exactly as shown. */
#define CHAT_SAFETY_LONG "Safety number"
#define CHAT_SAFETY_SHORT "Safety"
#define CHAT_DELETE "Delete"
#define CHAT_VANISH_MEASURE "Vanish: 30d"
#define CHAT_MANAGE "Manage"
#define CHAT_MEMBERS "Members"
#define CHAT_BADGE_VERIFIED "\xE2\x9C\x93 verified"
#define CHAT_BADGE_CHANGED "identity CHANGED \xE2\x80\x94 check"
#define CHAT_BADGE_UNVERIFIED "unverified"
#define CHAT_EMPTY_TEXT "No messages yet \xE2\x80\x94 say hello."
#define CHAT_DEFAULT_TITLE "Conversation"

/* A direct chat's three header buttons, from the right: the safety
 * button, "Delete" and the vanish button. */
enum {
    CHAT_BUTTON_SAFETY = 0,
    CHAT_BUTTON_DELETE = 1,
    CHAT_BUTTON_VANISH = 2,
};
typedef struct chat_header_buttons {
    const char *safety_label; /* CHAT_SAFETY_LONG or CHAT_SAFETY_SHORT */
    float x[3], w[3];
} chat_header_buttons;

/* Places the three buttons for content width W at scale s: each its label's
 * width + 24 s (the vanish button measured on "Vanish: 30d"); "Safety"
 * when the three and 16 s do not fit beside the back button, and all three
 * scaled down together when even that does not fit. NULL out: nothing. */
void chat_header_layout(const ALLEGRO_FONT *font, float s, float W, chat_header_buttons *out);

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

/* 1 while the toast is to be shown at clock time now, else 0. */
int chat_toast_showing(const app_ctx *app, double now);

/* The rectangle (x, y, w, h) of a dialog's "Cancel" and "Delete" buttons
 * for this display; either output may be NULL. */
void chat_dialog_buttons(const app_ctx *app, float cancel[4], float del[4]);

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
