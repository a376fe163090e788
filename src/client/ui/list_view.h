/* List and row helpers shared by the home screen, the instances sidebar and
 * the chat view.
 *
 * The layout of a bottom-anchored virtual list of items of known heights,
 * the chat view's message window, an instance's channels grouped under
 * their categories, the per-instance unread badges, avatar initials and a
 * tally of ids. Pure functions over arrays the callers own: nothing draws,
 * nothing keeps state, nothing allocates. User-interface thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "instance_records.h"

/* What vlist_layout fills. */
typedef struct vlist_result {
    float total;      /* sum of all item heights */
    float max_scroll; /* the largest scroll offset; 0 when the items fit */
    float first_y;    /* y of the first visible item, or where the content starts */
    uint64_t first;   /* index of the first visible item */
    uint64_t count;   /* number of visible items */
} vlist_result;

/* Lays out count items of the given heights in a view view_h high,
 * anchored at the bottom (scroll 0 shows the newest end; scroll grows
 * towards older items); margin is room kept above the first item. Nothing
 * happens for a NULL out; NULL heights count as no items. */
void vlist_layout(const float *heights, size_t count, float view_h, float scroll, float margin, vlist_result *out);
/* The same call (the chat view's name). */
void vlist_layout_wrap(const float *heights, size_t count, float view_h, float scroll, float margin, vlist_result *out);
/* The same with margin 0. */
void vlist_layout_checked(const float *heights, size_t count, float view_h, float scroll, vlist_result *out);

/* The chat view renders at most this many messages. */
#define MSG_WINDOW_SIZE 300
/* The first message index of the rendered window: count - size (floored
 * at 0) while following the newest end or when count < start, else start. */
uint64_t msg_window_start(uint64_t count, uint64_t start, uint64_t size, bool following);
/* a - b, or 0 when b > a. */
uint64_t sat_sub_2(uint64_t a, uint64_t b);
uint64_t sat_sub(uint64_t a, uint64_t b);

/* One row of an instance's channel list. */
enum {
    CHANNEL_ROW_CHANNEL = 0,
    CHANNEL_ROW_HEADER = 1,
};
/* The category byte of a channel without a category. */
#define CATEGORY_NONE INSTANCE_CATEGORY_NONE
typedef struct channel_row {
    int32_t kind;     /* CHANNEL_ROW_* */
    uint8_t category; /* category index, CATEGORY_NONE for none */
    uint64_t channel; /* index into the instance's channels; 0 in a header */
} channel_row;

/* The instance's channels as rows: first those without a (valid) category,
 * then per category a header and its channels, each group in ascending
 * position (equal positions in list order). Categories without channels
 * get no header. Returns the row count (at most max_rows); 0 for a NULL
 * instance or rows. */
size_t category_rows(const instance_descriptor *instance, channel_row *rows, size_t max_rows);
/* Appends the channel rows of one category (CATEGORY_NONE also takes the
 * channels whose category is out of range) after row_count rows; returns
 * the new count, never above max_rows. row_count for NULL arguments. */
size_t category_rows_append(const instance_descriptor *instance, uint8_t category, channel_row *rows, size_t row_count,
                            size_t max_rows);
/* The index of the first instance whose channels hold conversation conv;
 * -1 when none holds it or for NULL arguments. */
int64_t instance_of_conv(const instance_descriptor *instances, size_t instance_count, const uint8_t conv[16]);

/* One conversation with unread messages, as the badges read it; field for
 * field the application's unread cache entry. */
typedef struct unread_mark {
    conv_id conv;
    uint32_t count;  /* unread messages */
    uint8_t mention; /* an unread message mentions the user */
    uint8_t group;   /* shown as a dot rather than a count */
} unread_mark;

/* Sums the unread marks per instance. Each output has instance_count + 1
 * slots: slot 0 is Home (conversations in no instance), slot i + 1 is
 * instance i. A conversation of a muted instance counts nowhere. All slots
 * are cleared first. dots may be NULL; nothing happens when counts or
 * mentions is NULL. NULL marks, instances or muted ids count as none. */
void instance_badges(const unread_mark *marks, size_t mark_count, const instance_descriptor *instances,
                     size_t instance_count, const uint8_t (*muted)[16], size_t muted_count, uint32_t *counts,
                     uint8_t *mentions, uint8_t *dots);

/* Writes the initials of up to the first two words of name (spaces and tabs
 * separate words) into out: an ASCII letter upper-cased, a whole valid UTF-8
 * character copied unchanged with what joins it (a whole emoji sequence: a
 * flag, a skin tone, a family; a letter with its marks), and left out whole
 * when it does not fit; a byte that starts no valid character gives no
 * initial. "?" when nothing was taken and out has room; out is always
 * NUL-terminated (nothing written for a NULL out or out_size 0). Returns
 * true exactly when nothing was taken. Two emoji sequences of the longest
 * kind the packs draw (a subdivision flag: 28 bytes) and the NUL fit in
 * INITIALS_SIZE. */
#define INITIALS_SIZE 64
bool initials_from_name(const char *name, char *out, size_t out_size);

/* A count per id. */
typedef struct tally_entry {
    uint8_t id[16];
    uint32_t count;
    uint8_t flag;
    uint8_t flag2; /* always 0 */
} tally_entry;
/* Counts id once more (setting its flag when flag is non-zero), or appends
 * it with count 1 while count < max. Returns the new count; count unchanged
 * for NULL arguments. */
size_t tally_add(tally_entry *entries, size_t count, size_t max, const uint8_t id[16], int flag);
/* Removes the entry of id, keeping the order of the rest; the new count
 * (count unchanged for NULL arguments or an unknown id). */
size_t tally_remove(tally_entry *entries, size_t count, const uint8_t id[16]);
