#include "emoji_atlas.h"

#include <stdlib.h>

#include "image_probe.h"
#include "q_log.h"

emoji_atlas *emoji_atlas_new(void) { return (emoji_atlas *)calloc(1, sizeof(emoji_atlas)); }

void emoji_atlas_free(emoji_atlas *holder) {
    if (!holder) return;
    if (holder->atlas) q_atlas_destroy(&holder->atlas);
    free(holder);
}

/* A page is decoded only when its PNG header gives the size its manifest
 * does: the manifest keeps a page within 2048 pixels a side, but a page of
 * a few bytes could claim a picture as large as the display's largest
 * texture, decoded for every one of 64 pages at every start. */
static bool page_size_matches(const uint8_t *bytes, size_t len, const pack_manifest *m, size_t i) {
    const pack_page *page = &m->pages[i];
    const uint64_t want_w = (uint64_t)page->columns * m->cell, want_h = (uint64_t)page->rows * m->cell;
    image_info info;
    const int rc = image_probe(bytes, len, &info);
    if ((rc == IMAGE_OK || rc == IMAGE_ERR_TOO_LARGE) && info.format == IMAGE_FORMAT_PNG && info.width == want_w &&
        info.height == want_h)
        return true;
    if (rc == IMAGE_OK || rc == IMAGE_ERR_TOO_LARGE)
        q_log(LOG_ERR, "emoji: pack page %zu is %ux%u, not the %llux%llu PNG its manifest gives; not decoded", i,
              info.width, info.height, (unsigned long long)want_w, (unsigned long long)want_h);
    else
        q_log(LOG_ERR, "emoji: pack page %zu not decoded: %s", i, image_probe_text(rc));
    return false;
}

static void drop_pictures(emoji_atlas *holder) {
    if (holder->atlas) q_atlas_destroy(&holder->atlas);
    holder->version = 0;
    holder->dirty = 0;
}

int emoji_atlas_load(emoji_atlas *holder, const emoji_pack *pack) {
    if (!holder) return EMOJI_ATLAS_FAILED;
    const pack_manifest *m = pack_parsed(pack);
    if (!m) {
        drop_pictures(holder);
        return EMOJI_ATLAS_OK;
    }
    if (m->page_count < 1 || m->page_count > PACK_MAX_PAGES) return EMOJI_ATLAS_FAILED;
    Q_ATLAS *built = new_q_atlas(m->page_count);
    if (!built) return EMOJI_ATLAS_FAILED;
    for (size_t i = 0; i < m->page_count; i++) {
        const pack_page *page = &m->pages[i];
        uint8_t *bytes = nullptr;
        size_t len = 0;
        int ok = pack_read_page(pack, page->name, &bytes, &len) == 0 && page_size_matches(bytes, len, m, i) &&
                 q_atlas_set_page(built, i, bytes, len, ".png", page->columns, page->rows);
        free(bytes);
        if (!ok) {
            q_atlas_destroy(&built);
            return EMOJI_ATLAS_FAILED;
        }
    }
    if (holder->atlas) q_atlas_destroy(&holder->atlas);
    holder->atlas = built;
    holder->version = pack_version(pack);
    holder->dirty = 0;
    return EMOJI_ATLAS_OK;
}

int emoji_atlas_refresh(emoji_atlas *holder, const emoji_pack *pack) {
    if (!holder) return 0;
    if (!holder->dirty && holder->version == pack_version(pack)) return 0;
    return emoji_atlas_load(holder, pack) == EMOJI_ATLAS_OK ? 1 : 0;
}

int emoji_atlas_version(const emoji_atlas *holder) { return holder ? holder->version : 0; }

void emoji_atlas_mark_dirty(emoji_atlas *holder) {
    if (holder) holder->dirty = 1;
}

void emoji_atlas_set_fallback(emoji_atlas *holder, emoji_atlas *fallback, const emoji_pack *fallback_pack) {
    if (!holder) return;
    holder->fallback_pack = fallback_pack;
    holder->fallback_atlas = fallback == holder ? nullptr : fallback;
}

int emoji_draw_cell(const emoji_atlas *holder, const pack_entry *entry, float x, float y, float size) {
    if (!holder || !entry) return 0;
    const Q_ATLAS *pictures = holder->atlas;
    /* The cell numbers of a fallback entry index the fallback's pages: drawn
     * from the holder's own pictures they would show some other emoji. */
    if (holder->fallback_pack && pack_owns_entry(holder->fallback_pack, entry))
        pictures = holder->fallback_atlas ? holder->fallback_atlas->atlas : nullptr;
    if (!pictures) return 0;
    return q_atlas_draw_cell(pictures, entry->page, entry->cell_index, x, y, size) ? 1 : 0;
}

int emoji_draw_code(const emoji_atlas *holder, const emoji_pack *pack, const char *name, float x, float y, float size) {
    if (!holder || !pack || !name) return 0;
    const pack_entry *entry = pack_lookup(pack, name);
    return entry ? emoji_draw_cell(holder, entry, x, y, size) : 0;
}

void emoji_style_apply(emoji_pack *emoji, emoji_atlas *atlas, emoji_pack *second, emoji_atlas *second_atlas,
                       int style) {
    if (!emoji) return;
    if (!second) {
        pack_set_fallbacks(emoji, nullptr, nullptr);
        emoji_atlas_set_fallback(atlas, nullptr, nullptr);
        return;
    }
    if (style == EMOJI_STYLE_NOTO)
        pack_set_fallbacks(emoji, second, nullptr);
    else
        pack_set_fallbacks(emoji, nullptr, second);
    emoji_atlas_set_fallback(atlas, second_atlas, second);
}
