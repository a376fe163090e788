#include "emoji_atlas.h"

#include <allegro5/allegro.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "image_probe.h"
#include "q_log.h"

namespace {

/* One decoded page, shared by every pack that ships the same bytes. */
struct cached_page {
    uint8_t hash[64];
    uint16_t columns, rows;
    uint32_t cell;
    Q_ATLAS *pictures; /* one page; NULL when it could not be had (not tried again) */
    size_t bytes;
    uint64_t frame; /* the frame it was last drawn in */
    uint64_t used;  /* when it was last drawn, counted in draws */
};

/* Decoded pages, the live holders (the last one freed takes the pages
 * with it, before the display that holds them can go) and the frame count. */
std::vector<cached_page> g_pages;
size_t g_holders = 0;
uint64_t g_frame = 1, g_draws = 0;

/* Failed pages are remembered to be logged once; a few hundred would take
 * nothing worth counting, but the list stays bounded all the same. */
constexpr size_t kMaxRemembered = 256;

void destroy_page(cached_page &page) {
    if (page.pictures) q_atlas_destroy(&page.pictures);
}

void drop_all_pages() {
    for (cached_page &page : g_pages)
        destroy_page(page);
    g_pages.clear();
    g_pages.shrink_to_fit();
}

/* A page is decoded only when its PNG header gives the size its manifest
 * does: the manifest keeps a page within 2048 pixels a side, but a page of
 * a few bytes could claim a picture as large as the display's largest
 * texture. */
bool page_size_matches(const uint8_t *bytes, size_t len, const pack_manifest *m, size_t i) {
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

/* Reads, checks and decodes page i of pack into a one-page atlas; NULL
 * (logged) when any step fails. */
Q_ATLAS *decode_page(const emoji_pack *pack, size_t i) {
    const pack_manifest *m = pack_parsed(pack);
    const pack_page *page = &m->pages[i];
    uint8_t *bytes = nullptr;
    size_t len = 0;
    Q_ATLAS *pictures = nullptr;
    if (pack_read_page(pack, page->name, &bytes, &len) != 0) {
        q_log(LOG_ERR, "emoji: pack page %s is missing or does not match its digest", page->name);
    } else if (page_size_matches(bytes, len, m, i)) {
        pictures = new_q_atlas(1);
        if (pictures && !q_atlas_set_page(pictures, 0, bytes, len, ".png", page->columns, page->rows))
            q_atlas_destroy(&pictures);
    }
    free(bytes);
    return pictures;
}

/* Destroys pages, least recently drawn first, until the rest take at most
 * budget bytes; with this_frame_stays, never one drawn in the current
 * frame. The page last drawn always stays. */
void trim_to(size_t budget, bool this_frame_stays) {
    size_t held = 0;
    for (const cached_page &page : g_pages)
        held += page.bytes;
    while (held > budget) {
        size_t oldest = g_pages.size();
        for (size_t i = 0; i < g_pages.size(); i++) {
            const cached_page &p = g_pages[i];
            if (!p.pictures || p.used == g_draws || (this_frame_stays && p.frame == g_frame)) continue;
            if (oldest == g_pages.size() || p.used < g_pages[oldest].used) oldest = i;
        }
        if (oldest == g_pages.size()) return;
        held -= g_pages[oldest].bytes;
        destroy_page(g_pages[oldest]);
        g_pages.erase(g_pages.begin() + (ptrdiff_t)oldest);
    }
}

/* The decoded page i of pack, decoded now when no pack with the same page
 * was drawn from yet; NULL when it cannot be had. */
const Q_ATLAS *page_of(const emoji_pack *pack, size_t i) {
    const pack_manifest *m = pack_parsed(pack);
    if (!m || i >= m->page_count) return nullptr;
    const pack_page *page = &m->pages[i];
    g_draws++;
    for (cached_page &held : g_pages)
        if (held.columns == page->columns && held.rows == page->rows && held.cell == m->cell &&
            memcmp(held.hash, page->hash, sizeof held.hash) == 0) {
            held.frame = g_frame;
            held.used = g_draws;
            return held.pictures;
        }
    cached_page added = {};
    memcpy(added.hash, page->hash, sizeof added.hash);
    added.columns = page->columns;
    added.rows = page->rows;
    added.cell = m->cell;
    added.pictures = decode_page(pack, i);
    added.bytes = added.pictures ? (size_t)page->columns * page->rows * m->cell * m->cell * 4 : 0;
    added.frame = g_frame;
    added.used = g_draws;
    if (!added.pictures && g_pages.size() >= kMaxRemembered) {
        /* Only failures fill the list this far: forget the oldest of them. */
        for (size_t k = 0; k < g_pages.size(); k++)
            if (!g_pages[k].pictures) {
                g_pages.erase(g_pages.begin() + (ptrdiff_t)k);
                break;
            }
    }
    g_pages.push_back(added);
    /* However long a frame, or when nothing ends frames, no more than four
     * budgets of pages stay. */
    trim_to(4 * (size_t)EMOJI_PAGE_CACHE_BYTES, false);
    return g_pages.back().pictures;
}

}  // namespace

emoji_atlas *emoji_atlas_new(void) {
    emoji_atlas *holder = (emoji_atlas *)calloc(1, sizeof(emoji_atlas));
    if (holder) g_holders++;
    return holder;
}

void emoji_atlas_free(emoji_atlas *holder) {
    if (!holder) return;
    free(holder);
    if (g_holders > 0 && --g_holders == 0) drop_all_pages();
}

int emoji_atlas_load(emoji_atlas *holder, const emoji_pack *pack) {
    if (!holder) return EMOJI_ATLAS_FAILED;
    const pack_manifest *m = pack_parsed(pack);
    if (!m) {
        holder->pack = nullptr;
        holder->version = 0;
        holder->dirty = 0;
        return EMOJI_ATLAS_OK;
    }
    if (m->page_count < 1 || m->page_count > PACK_MAX_PAGES) return EMOJI_ATLAS_FAILED;
    holder->pack = pack;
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
    if (!holder || !entry || !(size > 0)) return 0;
    const emoji_pack *pack = holder->pack;
    /* The cell numbers of an entry index its own pack's pages: drawn from
     * another pack's pages they would show some other emoji. */
    if (holder->fallback_pack && pack_owns_entry(holder->fallback_pack, entry))
        pack = holder->fallback_atlas ? holder->fallback_atlas->pack : nullptr;
    if (!pack || !pack_owns_entry(pack, entry)) return 0;
    const Q_ATLAS *pictures = page_of(pack, entry->page);
    if (!pictures) return 0;
    return q_atlas_draw_cell(pictures, 0, entry->cell_index, x, y, size) ? 1 : 0;
}

int emoji_draw_code(const emoji_atlas *holder, const emoji_pack *pack, const char *name, float x, float y, float size) {
    if (!holder || !pack || !name) return 0;
    const pack_entry *entry = pack_lookup(pack, name);
    return entry ? emoji_draw_cell(holder, entry, x, y, size) : 0;
}

void emoji_pages_frame_end(void) {
    trim_to(EMOJI_PAGE_CACHE_BYTES, true);
    g_frame++;
}

void emoji_pages_held(size_t *pages, size_t *bytes) {
    size_t n = 0, total = 0;
    for (const cached_page &page : g_pages)
        if (page.pictures) {
            n++;
            total += page.bytes;
        }
    if (pages) *pages = n;
    if (bytes) *bytes = total;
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
