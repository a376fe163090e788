/* The channel directory's rows: the channels the server offers, each marked
 * joined, asked to join or neither, largest first. A plain function of its
 * inputs, so the directory screen and its tests share one ordering. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ids.h"

/* Where the user stands with a listed channel. */
enum channel_dir_state : uint8_t {
    CHANNEL_DIR_NEITHER = 0,
    CHANNEL_DIR_REQUESTED = 1, /* asked to join, no answer yet */
    CHANNEL_DIR_JOINED = 2,
};

typedef struct channel_dir_in {
    conv_id id;
    uint32_t member_count;
    char name[64];
} channel_dir_in;

typedef struct channel_dir_row {
    conv_id id;
    uint32_t member_count;
    channel_dir_state state;
    char name[64];
} channel_dir_row;

/* Fills rows with at most capacity of the count channels (names cut to 63
 * bytes), each one's state from the joined and requested id lists (NULL
 * lists are empty; joined wins over requested), sorted by member count
 * descending, then by id. Returns the rows written; 0 for NULL channels or
 * rows. */
size_t channel_dir_rows(const channel_dir_in *channels, size_t count, const conv_id *joined, size_t joined_count,
                        const conv_id *requested, size_t requested_count, channel_dir_row *rows, size_t capacity);
