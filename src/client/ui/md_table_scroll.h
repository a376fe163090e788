/* Sideways scrolling of wide message tables.
 *
 * A table wider than its message scrolls sideways. Its offset survives
 * from frame to frame in one of 64 slots, keyed by the message's seed and
 * the table's number in the message (the oldest slot is forgotten when a
 * 65th is needed; its table then shows at offset 0 again). While the chat
 * view draws its messages, each wide table drawn is recorded for the frame
 * (at most 32); after the message list the view draws their scrollbars,
 * and the pointer handling presses, drags and wheels against the tables of
 * the last frame. The owner holds one record for the application's life,
 * empties the frame's tables (frame_count = 0) at the start of each frame,
 * and moves redraw into its own redraw flag. Every function accepts a NULL
 * record and then does nothing (or returns 0). User-interface thread
 * only. */
#pragma once

#include <allegro5/allegro.h>
#include <stdint.h>

#define MD_TABLE_SLOTS 64
#define MD_TABLE_FRAME_MAX 32
/* Key of a table: seed x MD_TABLE_KEY_FACTOR + index + 1 (64-bit unsigned). */
#define MD_TABLE_KEY_FACTOR 1000003ull
/* The bar position of a bar not drawn: no press can reach it. */
#define MD_TABLE_BAR_HIDDEN (-1e9f)

/* Drag kinds. */
enum {
    MD_TABLE_DRAG_NONE = 0,
    MD_TABLE_DRAG_BODY = 1,  /* the table follows the pointer */
    MD_TABLE_DRAG_THUMB = 2, /* the scrollbar's thumb follows the pointer */
};

typedef struct md_table_slot {
    uint64_t key;
    float offset;
} md_table_slot;

/* One wide table drawn in this frame. */
typedef struct md_frame_table {
    uint64_t key;
    float x, y, visible_width, height, total_width, bar_thickness;
    float bar_position; /* first the table's bottom, then where its bar was drawn */
    int32_t on_accent;
} md_frame_table;

typedef struct md_table_drag {
    int32_t kind;
    uint64_t key;
    float offset_at_press;
    float x_at_press;
    float ratio; /* offset change per pixel of pointer movement */
} md_table_drag;

typedef struct md_table_scroll {
    uint64_t seed; /* set before each message's text is rendered */
    md_table_slot slots[MD_TABLE_SLOTS];
    uint64_t slot_count;
    md_frame_table frame[MD_TABLE_FRAME_MAX];
    uint64_t frame_count;
    md_table_drag drag;
    int32_t redraw; /* an offset changed; the owner clears it */
} md_table_scroll;

/* The renderer's table callback: the stored offset of table index of the
 * current message (0 when none is stored; no slot is made), kept between 0
 * and total_width - visible_width. When draw is set and the frame has room
 * the table is recorded. */
float md_table_scroll_cb(md_table_scroll *tables, uint64_t index, float x, float y, float visible_width, float height,
                         float total_width, float bar_thickness, int draw, int on_accent);
/* The offset of the slot with key, made (at offset 0, the oldest slot
 * dropped when all are taken) when there is none. NULL for a NULL record. */
float *md_table_scroll_slot(md_table_scroll *tables, uint64_t key);
/* A press at (px, py): on a table's scrollbar, MD_TABLE_DRAG_THUMB (a press
 * beside the thumb first jumps there); on a table's body,
 * MD_TABLE_DRAG_BODY; elsewhere 0 (the drag left as it was). */
int md_table_scroll_press(md_table_scroll *tables, float px, float py);
/* Moves the dragged table for the pointer at px; nothing when no table of
 * this frame is being dragged. */
void md_table_scroll_drag(md_table_scroll *tables, float px);
/* 1 when a table of the frame lies under (px, py) and took delta pixels,
 * else 0. */
int md_table_scroll_wheel(md_table_scroll *tables, float px, float py, float delta);
/* Draws the scrollbars of the frame's wide tables for a view from view_top
 * to view_bottom: under each table, or stuck to the view's bottom edge
 * while the table runs past it; a bar out of view is not drawn and cannot
 * be pressed. Theme colours (the on-accent ones for tables in own-message
 * bubbles). */
void md_table_scroll_draw(md_table_scroll *tables, float view_top, float view_bottom);
