/* The emoji and sticker picker's own state and arithmetic, without drawing.
 *
 * The picker (drawn by the screens under the chat composer) shows two tabs,
 * a search field, a row of category buttons and a scrolling grid of cells:
 * first the recently used emoji, then the entries of a primary and a
 * secondary emoji list (or the sticker pack) that match the search. This
 * module keeps the recent list, works out which cells the grid holds and in
 * what order (kept between frames and rebuilt only when its inputs change,
 * so that a frame costs the same with 100 entries or 4,000), the category
 * buttons' representatives, and the geometry of the grid and its scrollbar.
 *
 * Cells are kept as list and index, never as entry pointers: a pack that
 * was reloaded since the grid was built can at worst show another entry for
 * a frame, never a freed one. Every function accepts NULL records and then
 * does nothing or returns the neutral value stated. User-interface thread
 * only. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "composer_tokens.h"
#include "ids.h"
#include "pack_store.h"
#include "text_line.h"

/* The recent list: at most this many names, each cut to 32 bytes. */
#define EMOJI_RECENT_MAX 12
#define EMOJI_NAME_SIZE 33
/* Cells the picker check records. */
#define EMOJI_PICK_RECORD_MAX 48
/* The most cells a grid can hold: the recent row and two full lists. */
#define EMOJI_PICKER_CELLS_MAX (EMOJI_RECENT_MAX + 2 * PACK_MAX_ENTRIES)
/* Category buttons besides "All" (EMOJI_CAT_FACES .. EMOJI_CAT_THINGS). */
#define EMOJI_CATEGORY_COUNT 6
#define EMOJI_CATEGORY_ALL 0

/* Sizes, in multiples of the UI scale. */
#define EMOJI_PICKER_HEIGHT_EMOJI 320.0f
#define EMOJI_PICKER_HEIGHT_STICKERS 362.0f
#define EMOJI_PICKER_EDGE 8.0f          /* e: the panel's inset */
#define EMOJI_PICKER_GAP 6.0f           /* g: between cells */
#define EMOJI_PICKER_CELL_EMOJI 34.0f   /* a cell on the emoji tab */
#define EMOJI_PICKER_CELL_STICKER 56.0f /* a cell on the sticker tab */
#define EMOJI_PICKER_TAB_H 42.0f
#define EMOJI_PICKER_SEARCH_H 40.0f
#define EMOJI_PICKER_CATEGORY_H 38.0f
#define EMOJI_PICKER_CATEGORY_GAP 4.0f
#define EMOJI_PICKER_CATEGORY_ICON 30.0f
#define EMOJI_PICKER_BAR_ZONE 22.0f /* the scrollbar's strip, from the inner right edge */
#define EMOJI_PICKER_THUMB_MIN 24.0f
/* The main loop's wheel moves the grid this many pixels a step. */
#define EMOJI_PICKER_WHEEL_STEP 34.0f

enum {
    EMOJI_TAB_EMOJI = 0,
    EMOJI_TAB_STICKERS = 1,
};

/* Where a grid cell's entry comes from. */
enum {
    EMOJI_LIST_RECENT = 0,    /* the frozen recent name at index, looked up in the account pack */
    EMOJI_LIST_PRIMARY = 1,   /* entry index of the primary list (the sticker pack on that tab) */
    EMOJI_LIST_SECONDARY = 2, /* entry index of the secondary list */
    EMOJI_LIST_NAMED = 3,     /* a representative named by the picker, looked up in the account pack */
    EMOJI_LIST_NONE = 255,
};

/* Names most recent first. */
typedef struct emoji_recent {
    char names[EMOJI_RECENT_MAX][EMOJI_NAME_SIZE];
    uint64_t count;
} emoji_recent;

/* The message a reaction from the picker goes to; active (react mode) is
 * set by the chat view before it opens the picker and cleared when the
 * picker closes. */
typedef struct emoji_reaction_target {
    int32_t active;
    conv_id conv;
    user_id sender;
    uint8_t device[32];
    uint64_t msg_id;
} emoji_reaction_target;

typedef struct emoji_grid_cell {
    uint16_t list; /* EMOJI_LIST_* */
    uint16_t index;
} emoji_grid_cell;

/* What the grid shows: the packs behind the lists, the search text and the
 * selected category. */
typedef struct emoji_grid_source {
    const emoji_pack *account;   /* recents and named representatives are looked up here (fallbacks included) */
    const emoji_pack *primary;   /* the sticker pack on the sticker tab */
    const emoji_pack *secondary; /* NULL on the sticker tab */
    const emoji_recent *recent;  /* the frozen copy; NULL or an empty list: no recent row */
    const char *query;           /* NULL counts as empty */
    int category;                /* 0 "All", 1 to 6 */
} emoji_grid_source;

/* The grid as last built, and what it was built from. */
typedef struct emoji_grid {
    emoji_grid_cell cells[EMOJI_PICKER_CELLS_MAX];
    uint32_t count;
    int32_t valid;
    /* The key: any change rebuilds. */
    const emoji_pack *account, *primary, *secondary;
    const pack_manifest *primary_manifest, *secondary_manifest;
    int primary_version, secondary_version;
    size_t primary_entries, secondary_entries;
    uint64_t recent_generation;
    int category;
    char query[TEXT_LINE_SIZE];
} emoji_grid;

/* A category button's representative: a named entry or a list's entry. */
typedef struct emoji_category_rep {
    emoji_grid_cell cell; /* list EMOJI_LIST_NONE: no button */
    char name[EMOJI_NAME_SIZE];
} emoji_category_rep;

/* The picker's fields of the application record (the open flag lives with
 * the other overlays Back closes). */
typedef struct emoji_picker_state {
    int32_t tab; /* EMOJI_TAB_* */
    text_line search;
    float scroll;
    uint32_t kb_grid; /* the grid's key in the keyboard's order this frame */
    int32_t category; /* 0 "All", 1 to 6 */
    emoji_recent recent;
    emoji_recent frozen; /* what the grid shows while the picker is open */
    uint64_t frozen_generation;
    /* For the main loop's wheel and drag: the grid's band, the scrollbar
     * zone's left edge and the scroll range. */
    float grid_top, grid_bottom, bar_left, max_scroll;
    int32_t dragging;
    /* The picker check's record of the laid-out cells. */
    char record_names[EMOJI_PICK_RECORD_MAX][EMOJI_NAME_SIZE];
    float record_x[EMOJI_PICK_RECORD_MAX], record_y[EMOJI_PICK_RECORD_MAX];
    int32_t record_count;
    float record_cell, record_bottom;
    /* The category representatives and the grid, rebuilt with the grid. */
    emoji_category_rep reps[EMOJI_CATEGORY_COUNT + 1];
    emoji_grid grid;
} emoji_picker_state;

/* ---- recent list ---- */

/* Moves name to the front: a name already listed moves up, the ones before
 * it down one place; a new one goes first and, with EMOJI_RECENT_MAX
 * listed, the last falls off. Names are kept cut to 32 bytes on a character
 * boundary. NULL or empty name, or NULL list: nothing. */
void emoji_recent_add(emoji_recent *list, const char *name);

/* ---- the grid's content ---- */

/* 1 when the grid (and the representatives) no longer match source, so
 * that emoji_grid_build must run. NULL grid or source: 0. */
int emoji_grid_stale(const emoji_grid *grid, const emoji_grid_source *source, uint64_t recent_generation);
/* Fills grid->cells in display order: the frozen recent names the account
 * pack finds (only with an empty query and "All"), every primary entry that
 * emoji_matches the query (and, with an empty query and a category, has
 * that category), then every secondary entry passing the same test whose
 * name the primary pack does not hold as a visible entry. Remembers the
 * key. NULL grid or source: nothing. */
void emoji_grid_build(emoji_grid *grid, const emoji_grid_source *source, uint64_t recent_generation);
/* The entry a cell stands for now, or NULL when it is gone. */
const pack_entry *emoji_grid_entry(const emoji_grid_source *source, emoji_grid_cell cell);
/* The representatives of categories 1 to 6 into reps[1..6] (reps[0], "All",
 * is left EMOJI_LIST_NONE): the named entry ("grin", "thumbsup", "heart",
 * "dog", "red_apple", "party") when the account pack finds it with the
 * right category, else the first visible entry of that category in the
 * primary, then the secondary list; EMOJI_LIST_NONE when there is none.
 * NULL reps or source: nothing. */
void emoji_category_reps(const emoji_grid_source *source, emoji_category_rep reps[EMOJI_CATEGORY_COUNT + 1]);
/* The representative's entry now, or NULL (no button). */
const pack_entry *emoji_category_rep_entry(const emoji_grid_source *source, const emoji_category_rep *rep);

/* ---- geometry ---- */

/* Columns of a grid inner_width wide: max(1, whole part of (inner_width -
 * gap) / (cell + gap)). */
int emoji_grid_columns(float inner_width, float cell, float gap);

/* The scrollbar of a grid grid_h high holding content_h of cells. */
typedef struct emoji_scrollbar {
    float max_scroll; /* content_h - grid_h when positive, else 0 */
    float thumb;      /* grid_h^2 / content_h, at least min_thumb, at most grid_h */
    float travel;     /* grid_h - thumb: how far the thumb moves; 0 means no drag */
} emoji_scrollbar;
/* The scrollbar for grid_h (values below 0 count as 0), content_h and the
 * smallest thumb. */
emoji_scrollbar emoji_scrollbar_of(float grid_h, float content_h, float min_thumb);
/* The offset clamped to 0 .. bar.max_scroll. */
float emoji_scroll_clamp(const emoji_scrollbar *bar, float offset);
/* The scroll offset a drag at pointer_y gives: (pointer_y - grid_top -
 * thumb / 2) / travel, kept in 0 .. 1, times max_scroll. With no travel
 * (a grid no higher than the smallest thumb) or nothing to scroll, the
 * offset stays current. NULL bar: current. */
float emoji_scroll_drag(const emoji_scrollbar *bar, float grid_top, float pointer_y, float current);
/* The thumb's top: grid_top + travel x offset / max_scroll; grid_top when
 * nothing scrolls. NULL bar: grid_top. */
float emoji_thumb_top(const emoji_scrollbar *bar, float grid_top, float offset);
/* The rows of a grid of count cells in columns (at least 1 column). */
uint32_t emoji_grid_rows(uint32_t count, int columns);
