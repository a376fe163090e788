/* Between the text a user types or reads and the local store: the @-mention
 * or :short_code: being typed, mention detection, short codes resolved to
 * pack entries, the emoji picker's categories and search, and the sorted
 * rows of the channel directory. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pack_store.h"

enum emoji_category_id {
    EMOJI_CAT_NONE = 0,
    EMOJI_CAT_FACES = 1,
    EMOJI_CAT_PEOPLE = 2,
    EMOJI_CAT_SYMBOLS = 3,
    EMOJI_CAT_NATURE = 4,
    EMOJI_CAT_FOOD = 5,
    EMOJI_CAT_THINGS = 6,
};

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

int composer_find_mention(const char *text, size_t cursor, size_t *start, size_t *length);
int text_mentions(const char *text, const char *name);
int composer_find_shortcode(const char *text, size_t cursor, size_t *start, size_t *length);
size_t text_resolve_shortcode(const emoji_pack *pack, const char *text, size_t position, size_t text_length,
                              const pack_entry **entry);
/* The emoji that starts at position and the bytes it takes, or 0 (with
 * *entry NULL): a short code (as text_resolve_shortcode), else an emoji
 * typed as text that the pack's chain lists in its sequences (the longest
 * one there: a single code point, a keycap, a flag, a skin tone, a ZWJ
 * sequence). A variation selector U+FE0F right after a typed emoji goes
 * with it; a text-style selector U+FE0E after it keeps it text (0). 0 for
 * NULL arguments or a position at or past text_length. */
size_t text_resolve_emoji(const emoji_pack *pack, const char *text, size_t position, size_t text_length,
                          const pack_entry **entry);
int emoji_category(const pack_entry *entry);
int emoji_matches(const pack_entry *entry, const char *query);
int name_in_list(const char *text, const char *const *words);
int text_contains_ci(const char *text, size_t length, const char *needle, size_t needle_length);
size_t channel_dir_rows(const channel_dir_in *channels, size_t count, const uint8_t (*joined)[16], size_t joined_count,
                        const uint8_t (*requested)[16], size_t requested_count, channel_dir_row *rows, size_t capacity);
