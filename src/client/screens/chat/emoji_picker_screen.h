/* The emoji and sticker picker as the chat uses it: a panel under the
 * composer with an "Emoji" and a "Stickers" tab (one full-width "Emoji" tab
 * while it reacts to a message), a search field, the category buttons and
 * a scrolling grid of cells. A click on a cell puts ":name:" into the chat
 * composer (the picker stays open), reacts to the message in
 * the picker's reaction_target, or sends the sticker with the sticker pack's
 * version; the last two close the picker.
 *
 * The chat's composer area opens it and gives it its rectangle
 * (emoji_picker_height sizes it); the picker draws into that rectangle and
 * reads the frame's pointer from app->ui_mouse, clearing the click it acts
 * on. Its state is emoji_picker_of(app) (below), its open flag among it.
 * Sending a reaction or a sticker reports nothing when it fails: the
 * picker closes all the same. Every function accepts a NULL app and then
 * does nothing (or returns 0). User-interface thread only. */
#pragma once

#include "app_ctx.h"

/* The steps of the picker check of --pick. */
enum {
    PICK_STATE_WAITING = 0, /* for the grid */
    PICK_STATE_PICKING = 1,
    PICK_STATE_PICKED = 2,
    PICK_STATE_REOPENING = 3,
    PICK_STATE_CHECKING = 4,
    PICK_STATE_FINISHED = 5,
};

/* The picker's state: tab, search, scroll, category, the recent list and
 * its copy frozen while open, the grid it laid out for the main loop's
 * wheel and drag, and its record for the picker check; its open flag. The
 * message a reaction from it goes to (set by the chat before it opens the
 * picker). The picker check of --pick (pick_state: a PICK_STATE_*) with
 * the names it picked. */
typedef struct emoji_picker_rec {
    emoji_picker_state picker;
    int emoji_picker_open;
    emoji_reaction_target reaction_target;
    int pick_count, pick_left, pick_state, pick_tick;
    int pick_moved, pick_moved_frames;
    char pick_names[EMOJI_RECENT_MAX][EMOJI_NAME_SIZE];
    int pick_names_count;
    /* --sticker: posted (done either way), and the chat's message count
     * before it (the screenshot waits for the sticker to leave the
     * engine's queue). */
    int auto_sticker_done;
    uint64_t auto_sticker_count;
} emoji_picker_rec;

/* The picker's record of app (part of the chat media's record); never NULL
 * for a non-NULL app, NULL for a NULL app. */
emoji_picker_rec *emoji_picker_of(const app_ctx *app);

/* The open flag. */
int emoji_picker_is_open(const app_ctx *app);
/* Opens a closed picker (search emptied and focused, composer unfocused,
 * scroll 0, the recent list frozen; tab and category kept), or closes an
 * open one. */
void emoji_picker_toggle(app_ctx *app);
/* Closes an open picker: search unfocused, composer focused, react mode
 * over. Nothing when closed. */
void emoji_picker_close(app_ctx *app);
/* Copies the recent list into the frozen copy the grid shows. */
void emoji_recent_snapshot(app_ctx *app);
/* Moves name to the front of the recent list (cut to 32 bytes; NULL or
 * empty: nothing). */
void emoji_recent_push(app_ctx *app, const char *name);
/* The panel's height: 320 x scale on the emoji tab, 362 x scale on the
 * sticker tab. */
float emoji_picker_height(const app_ctx *app);
/* Draws the panel into (x, y, width, height) and acts on this frame's
 * pointer: tabs, search field, categories, the scrollbar's drag and the
 * cells. Records the grid's band and scroll range for the main loop.
 * Nothing while closed or without a font. */
void emoji_picker_draw(app_ctx *app, float x, float y, float width, float height);
/* Draws grid cell index (entry) and acts on a click on it; cells wholly
 * outside the grid's band are skipped. 1 when a click acted on it, else 0
 * (also for a NULL entry, which draws nothing). */
int emoji_picker_cell(app_ctx *app, const pack_entry *entry, int index, int columns, float grid_left, float grid_top,
                      float grid_bottom, float cell, float gap);
/* Enter in the search field: does what a click on the grid's first cell
 * for the search (and category) does now, whether or not a frame drew it
 * yet: the shortcode into the composer, the reaction, or the sticker. 1
 * when a cell was taken; 0 when the grid shows nothing or the picker is
 * closed (then nothing changes). */
int emoji_picker_enter(app_ctx *app);
/* Forgets the pointer's drag and the laid-out grid (the display came back
 * or was switched in). */
void emoji_picker_reset_markers(app_ctx *app);

/* ---- automation ---- */

/* Results of emoji_picker_verdict, as the picker check prints them. */
enum {
    PICK_VERDICT_OK = 0,    /* "lead the row" and "OK" */
    PICK_VERDICT_FAIL = 1,  /* "lead the row" and "FAIL": in order, but a cell moved or a pick is missing */
    PICK_VERDICT_WRONG = 2, /* "WRONG" and "FAIL": the recent list does not lead with the picks */
};
/* The picker check's verdict from the recent list, the recorded picks
 * (oldest first), the frames in which a cell moved and the picks asked
 * for. */
int emoji_picker_verdict(const emoji_recent *recent, const char (*picks)[EMOJI_NAME_SIZE], int pick_count_recorded,
                         int moved_frames, int picks_asked);
/* The automation's picker steps, in the poll's order: "--goto" "emoji",
 * "stickers" or "react" on the chat screen with a conversation open opens
 * the picker (on the sticker tab, or reacting to the picker's reaction_target) and
 * consumes the name; then the "--pick" check picks cells, reopens the
 * picker and prints its two lines on standard output. */
void emoji_picker_automation(app_ctx *app);
/* --sticker: with the chat shown and a conversation open, the sticker is
 * sent once with the sticker pack's version. */
void emoji_sticker_automation(app_ctx *app);
