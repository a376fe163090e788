/* Between the text a user types or reads and the local store: the @-mention
 * or :short_code: being typed, mention detection, short codes resolved to
 * pack entries, and the emoji picker's categories and search. */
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
