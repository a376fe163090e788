/* The channel directory's rows: the channels the server offers, each marked
 * joined, asked to join or neither, largest first. A plain function of its
 * inputs, so the directory screen and its tests share one ordering. */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct channel_dir_in {
    uint8_t id[16];
    uint32_t member_count;
    char name[64];
} channel_dir_in;

typedef struct channel_dir_row {
    uint8_t id[16];
    uint32_t member_count;
    uint8_t state; /* 2 joined, 1 asked to join, 0 neither */
    char name[64];
} channel_dir_row;

/* Fills rows with at most capacity of the count channels (names cut to 63
 * bytes), each one's state from the joined and requested id lists (NULL
 * lists are empty; joined wins over requested), sorted by member count
 * descending, then by id. Returns the rows written; 0 for NULL channels or
 * rows. */
size_t channel_dir_rows(const channel_dir_in *channels, size_t count, const uint8_t (*joined)[16], size_t joined_count,
                        const uint8_t (*requested)[16], size_t requested_count, channel_dir_row *rows, size_t capacity);
