/* Greedy line breaking over items the caller has measured (glyphs, words,
 * runs), with hit-testing and selection ranges built on the same layout.
 * Nothing is allocated or cached: each question lays the items out again. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LB_BREAK 0x1u  /* a line may end here; the item is then dropped */
#define LB_FORCED 0x2u /* the line ends here; the item belongs to no line */

typedef struct LB_ITEM {
    double width;
    uint32_t flags;
} LB_ITEM;

/* One laid-out line: items [first, end), its index and summed width. */
typedef void (*LB_LINE_CB)(size_t first, size_t end, size_t line_index, double width, void *user);
/* One covered stretch of a line, x measured from the line's start. */
typedef void (*LB_PART_CB)(size_t line_index, double x_start, double x_end, void *user);

typedef struct LB_HIT_CTX {
    const LB_ITEM *items;
    size_t target_line;
    double x;
    size_t result;
    int found;
} LB_HIT_CTX;

typedef struct LB_RANGE_CTX {
    const LB_ITEM *items;
    size_t start;
    size_t end;
    LB_PART_CB part_cb;
    void *user;
    size_t part_count;
} LB_RANGE_CTX;

/* Number of lines (at least 1); cb may be NULL. */
size_t line_break_layout(const LB_ITEM *items, size_t count, double max_width, LB_LINE_CB cb, void *user);

/* Index of the item under (x, y) from the top left, 0..count (count: after
 * the last item). */
size_t line_break_hit_test(const LB_ITEM *items, size_t count, double max_width, double line_height, double x,
                           double y);

/* Reports the covered part of every line that items between a and b (either
 * order) touch with a positive width; returns the number of parts. */
size_t line_break_range(const LB_ITEM *items, size_t count, double max_width, size_t a, size_t b, LB_PART_CB cb,
                        void *user);

/* The line callbacks behind the two functions above; user is an
 * LB_HIT_CTX / LB_RANGE_CTX. */
void line_break_hit_cb(size_t first, size_t end, size_t line_index, double width, void *user);
void line_break_range_cb(size_t first, size_t end, size_t line_index, double width, void *user);
