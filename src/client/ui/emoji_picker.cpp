/*
 * Turns the packs, recent names, search text and category of an emoji_grid_source into a flat list
 * of cells, and works out the numbers for laying out and scrolling them. A caller asks
 * emoji_grid_stale whether the stored key still fits and, if not, runs emoji_grid_build, which
 * fills the cells and stores a new key. Cells and category representatives hold only a list and an
 * index or name, so emoji_grid_entry and emoji_category_rep_entry look the entry up afresh at each
 * use. The scrollbar functions share one emoji_scrollbar, made by emoji_scrollbar_of.
 */
#include "emoji_picker.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "q_utf8.h"

namespace {

/* The named representative of each category, by category number. */
const char *const kRepresentatives[EMOJI_CATEGORY_COUNT + 1] = {
    nullptr, "grin", "thumbsup", "heart", "dog", "red_apple", "party",
};

const char *query_of(const emoji_grid_source *source) { return source->query ? source->query : ""; }

bool recent_row_shown(const emoji_grid_source *source) {
    return source->recent && source->recent->count > 0 && !query_of(source)[0] &&
           source->category == EMOJI_CATEGORY_ALL;
}

/* The grid's test for a list entry: a match of the query and, without a
 * query, of the selected category. */
bool passes(const emoji_grid_source *source, const pack_entry *e) {
    if (!emoji_matches(e, query_of(source))) return false;
    // A query overrides the category: while text is typed, a match from another category passes
    // too.
    if (query_of(source)[0] || source->category == EMOJI_CATEGORY_ALL) return true;
    return emoji_category(e) == source->category;
}

// Cells past the array's end are dropped silently, so the build loops need no bounds check of
// their own.
void put(emoji_grid *grid, uint16_t list, size_t index) {
    if (grid->count >= EMOJI_PICKER_CELLS_MAX) return;
    grid->cells[grid->count++] = emoji_grid_cell{list, (uint16_t)index};
}

}  // namespace

void emoji_recent_add(emoji_recent *list, const char *name) {
    if (!list || !name || !name[0]) return;
    // The name is copied before anything moves, so it may point into the list itself, whose slots
    // the memmove below overwrites.
    char kept[EMOJI_NAME_SIZE];
    const size_t n = q_utf8_cut(name, strlen(name), EMOJI_NAME_SIZE - 1);
    memcpy(kept, name, n);
    kept[n] = 0;
    if (!kept[0]) return;
    uint64_t count = std::min<uint64_t>(list->count, EMOJI_RECENT_MAX);
    uint64_t at = count;
    for (uint64_t i = 0; i < count; i++)
        if (!strcmp(list->names[i], kept)) {
            at = i;
            break;
        }
    if (at == count) {
        /* New: the last one falls off when the list is full. */
        if (count == EMOJI_RECENT_MAX) count--;
        at = count;
        count++;
    }
    // Shifts just the names before the old place, closing the gap there. With a, b, c listed,
    // adding c finds at = 2, moves a and b down one and puts c first. In a full list a new name
    // has at = 11, so the twelfth is overwritten.
    memmove(list->names[1], list->names[0], (size_t)at * EMOJI_NAME_SIZE);
    memcpy(list->names[0], kept, EMOJI_NAME_SIZE);
    list->count = count;
}

int emoji_grid_stale(const emoji_grid *grid, const emoji_grid_source *source, uint64_t recent_generation) {
    if (!grid || !source) return 0;
    if (!grid->valid) return 1;
    // Entry counts are read through the manifests the packs have now. The manifest pointers stored
    // in the grid are only compared, never followed, as they may outlive what they pointed to.
    const pack_manifest *pm = pack_parsed(source->primary), *sm = pack_parsed(source->secondary);
    // The recent list itself is not compared, only its generation, so the caller must pass a
    // different number whenever the frozen names change.
    return grid->account != source->account || grid->primary != source->primary ||
           grid->secondary != source->secondary || grid->primary_manifest != pm || grid->secondary_manifest != sm ||
           grid->primary_version != pack_version(source->primary) ||
           grid->secondary_version != pack_version(source->secondary) ||
           grid->primary_entries != pack_manifest_entry_count(pm) ||
           grid->secondary_entries != pack_manifest_entry_count(sm) || grid->recent_generation != recent_generation ||
           grid->category != source->category || strncmp(grid->query, query_of(source), sizeof grid->query) != 0;
}

void emoji_grid_build(emoji_grid *grid, const emoji_grid_source *source, uint64_t recent_generation) {
    if (!grid || !source) return;
    grid->count = 0;
    if (recent_row_shown(source)) {
        const uint64_t n = std::min<uint64_t>(source->recent->count, EMOJI_RECENT_MAX);
        // The index stored is the name's place in the recent list, not its place in the row, so
        // names the account pack lacks leave no shift behind.
        for (uint64_t i = 0; i < n; i++)
            if (pack_lookup(source->account, source->recent->names[i])) put(grid, EMOJI_LIST_RECENT, (size_t)i);
    }
    const pack_manifest *pm = pack_parsed(source->primary), *sm = pack_parsed(source->secondary);
    const size_t pn = pack_manifest_entry_count(pm), sn = pack_manifest_entry_count(sm);
    for (size_t i = 0; i < pn; i++)
        if (passes(source, pack_manifest_entry(pm, i))) put(grid, EMOJI_LIST_PRIMARY, i);
    for (size_t i = 0; i < sn; i++) {
        const pack_entry *e = pack_manifest_entry(sm, i);
        /* An entry both lists hold gets one cell, the primary's. */
        if (passes(source, e) && !pack_lookup_local(source->primary, e->name)) put(grid, EMOJI_LIST_SECONDARY, i);
    }
    // From here the key is stored: the same values emoji_grid_stale compares. An input added to
    // one must be added to the other, or the grid would stay outdated or be rebuilt every frame.
    grid->account = source->account;
    grid->primary = source->primary;
    grid->secondary = source->secondary;
    grid->primary_manifest = pm;
    grid->secondary_manifest = sm;
    grid->primary_version = pack_version(source->primary);
    grid->secondary_version = pack_version(source->secondary);
    grid->primary_entries = pn;
    grid->secondary_entries = sn;
    grid->recent_generation = recent_generation;
    grid->category = source->category;
    const char *q = query_of(source);
    const size_t ql = q_utf8_cut(q, strlen(q), sizeof grid->query - 1);
    memcpy(grid->query, q, ql);
    grid->query[ql] = 0;
    grid->valid = 1;
}

const pack_entry *emoji_grid_entry(const emoji_grid_source *source, emoji_grid_cell cell) {
    if (!source) return nullptr;
    switch (cell.list) {
        case EMOJI_LIST_RECENT:
            // The list may have shrunk since the cell was made, so the index is checked against
            // the present count, itself capped at the array's size.
            if (!source->recent || cell.index >= std::min<uint64_t>(source->recent->count, EMOJI_RECENT_MAX))
                return nullptr;
            return pack_lookup(source->account, source->recent->names[cell.index]);
        case EMOJI_LIST_PRIMARY:
            return pack_manifest_entry(pack_parsed(source->primary), cell.index);
        case EMOJI_LIST_SECONDARY:
            return pack_manifest_entry(pack_parsed(source->secondary), cell.index);
        default:
            return nullptr;
    }
}

void emoji_category_reps(const emoji_grid_source *source, emoji_category_rep reps[EMOJI_CATEGORY_COUNT + 1]) {
    if (!source || !reps) return;
    memset(reps, 0, sizeof(emoji_category_rep) * (EMOJI_CATEGORY_COUNT + 1));
    reps[0].cell.list = EMOJI_LIST_NONE;
    const pack_manifest *lists[2] = {pack_parsed(source->primary), pack_parsed(source->secondary)};
    for (int cat = 1; cat <= EMOJI_CATEGORY_COUNT; cat++) {
        emoji_category_rep *rep = &reps[cat];
        // Must be set explicitly: the zero left by memset is EMOJI_LIST_RECENT, not "none".
        rep->cell.list = EMOJI_LIST_NONE;
        const pack_entry *named = pack_lookup(source->account, kRepresentatives[cat]);
        // A pack may file the named entry under another category; it is then passed over, so that
        // a button shows a picture from the category it selects.
        if (named && emoji_category(named) == cat) {
            rep->cell.list = EMOJI_LIST_NAMED;
            snprintf(rep->name, sizeof rep->name, "%s", kRepresentatives[cat]);
            continue;
        }
        for (int l = 0; l < 2 && rep->cell.list == EMOJI_LIST_NONE; l++) {
            const size_t n = pack_manifest_entry_count(lists[l]);
            for (size_t i = 0; i < n; i++) {
                const pack_entry *e = pack_manifest_entry(lists[l], i);
                if (e->hidden || emoji_category(e) != cat) continue;
                rep->cell =
                    emoji_grid_cell{(uint16_t)(l == 0 ? EMOJI_LIST_PRIMARY : EMOJI_LIST_SECONDARY), (uint16_t)i};
                // Leaves only the entry loop; the list loop then ends by itself, because the cell
                // is no longer EMOJI_LIST_NONE.
                break;
            }
        }
    }
}

const pack_entry *emoji_category_rep_entry(const emoji_grid_source *source, const emoji_category_rep *rep) {
    if (!source || !rep) return nullptr;
    if (rep->cell.list == EMOJI_LIST_NAMED) return pack_lookup(source->account, rep->name);
    if (rep->cell.list == EMOJI_LIST_PRIMARY || rep->cell.list == EMOJI_LIST_SECONDARY)
        return emoji_grid_entry(source, rep->cell);
    return nullptr;
}

// Each column takes a cell and a gap, plus one gap at the edge. Width 300, cell 34 and gap 6 give
// 294 / 40 = 7.35, so 7 columns. The negated tests also send NaN to 1, and the upper limit keeps
// the conversion to int in range.
int emoji_grid_columns(float inner_width, float cell, float gap) {
    const float pitch = cell + gap;
    if (!(pitch > 0)) return 1;
    const float n = std::floor((inner_width - gap) / pitch);
    if (!(n >= 1)) return 1;
    return n > 4096 ? 4096 : (int)n;
}

// With grid_h 200, content_h 800 and min_thumb 24, the thumb is 50, the travel 150 and max_scroll
// 600.
emoji_scrollbar emoji_scrollbar_of(float grid_h, float content_h, float min_thumb) {
    emoji_scrollbar bar{0, 0, 0};
    if (!(grid_h > 0)) return bar;
    if (content_h > grid_h) {
        bar.max_scroll = content_h - grid_h;
        bar.thumb = grid_h * grid_h / content_h;
    } else {
        bar.thumb = grid_h;
    }
    // The grid's height is applied last, so it wins over min_thumb in a very low grid and travel
    // cannot go negative.
    bar.thumb = std::min(std::max(bar.thumb, min_thumb), grid_h);
    bar.travel = grid_h - bar.thumb;
    return bar;
}

float emoji_scroll_clamp(const emoji_scrollbar *bar, float offset) {
    // Written as a negation so that NaN also becomes 0.
    if (!bar || !(offset > 0)) return 0;
    return std::min(offset, bar->max_scroll);
}

float emoji_scroll_drag(const emoji_scrollbar *bar, float grid_top, float pointer_y, float current) {
    /* A thumb that fills the grid has nowhere to go: dividing by its
     * travel would make the offset infinite or NaN. */
    if (!bar || !(bar->travel > 0) || !(bar->max_scroll > 0)) return current;
    // Half the thumb is taken off so that its middle follows the pointer. With thumb 50, travel
    // 150 and max_scroll 600, a pointer 100 below grid_top gives 75 / 150 = 0.5, an offset of 300.
    const float t = (pointer_y - grid_top - bar->thumb / 2) / bar->travel;
    return std::clamp(t, 0.0f, 1.0f) * bar->max_scroll;
}

// The inverse of emoji_scroll_drag: in the same example offset 300 puts the top 75 below grid_top,
// its middle at 100.
float emoji_thumb_top(const emoji_scrollbar *bar, float grid_top, float offset) {
    if (!bar || !(bar->max_scroll > 0)) return grid_top;
    return grid_top + bar->travel * std::clamp(offset / bar->max_scroll, 0.0f, 1.0f);
}

uint32_t emoji_grid_rows(uint32_t count, int columns) {
    const uint32_t c = columns > 0 ? (uint32_t)columns : 1u;
    // Rounds up without adding to count first, which could overflow: 23 cells in 7 columns give 3
    // full rows and one more.
    return count / c + (count % c ? 1u : 0u);
}
