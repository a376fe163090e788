/* Image atlas pages decoded from bytes through Allegro's image addon. */
#include "q_atlas.h"

#include <allegro5/allegro_memfile.h>
#include <stdlib.h>
#include <string.h>

#include "q_log.h"

// Decodes image bytes into pages held as bitmaps, each cut into equal cells that can be drawn one
// at a time. A page must be filled through q_atlas_set_page before q_atlas_draw_cell can show
// anything from it; drawing asks _atlas_cell_rect for the source rectangle, which in turn relies
// on q_atlas_page_ready. The atlas owns its bitmaps: replacing a page or calling q_atlas_destroy
// releases them.
Q_ATLAS *new_q_atlas(size_t npages) {
    q_assert(npages > 0, return NULL);
    Q_ATLAS *atlas = NULL;
    q_calloc(atlas, Q_ATLAS, 1);
    if (!atlas) return NULL;
    q_calloc(atlas->pages, Q_ATLAS_PAGE, npages);
    if (!atlas->pages) {
        free(atlas);
        return NULL;
    }
    atlas->npages = npages;
    return atlas;
}

void q_atlas_destroy(Q_ATLAS **atlas) {
    q_assert(atlas && (*atlas), return );
    Q_ATLAS *a = *atlas;
    // Bitmaps go first because the pages array holds the pointers to them; a page that was never
    // set has NULL and is skipped.
    for (size_t i = 0; i < a->npages; i++)
        if (a->pages[i].bitmap) al_destroy_bitmap(a->pages[i].bitmap);
    free(a->pages);
    free(a);
    *atlas = NULL;
}

int _atlas_max_bitmap_size(void) {
    ALLEGRO_DISPLAY *d = al_get_current_display();
    if (!d) return 2048;
    int limit = al_get_display_option(d, ALLEGRO_MAX_BITMAP_SIZE);
    return limit > 0 ? limit : 2048;
}

static uint32_t be32(const unsigned char *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* A PNG states its size in the IHDR chunk right after the signature: a few
 * bytes can claim 20000 x 20000 pixels, so the claim is checked before the
 * decoder allocates for it. Returns 0 when the bytes are not a PNG header. */
static int png_header_size(const unsigned char *b, size_t len, uint32_t *w, uint32_t *h) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 24 bytes cover the signature (8), chunk length (4), chunk type (4), width (4) and height
    // (4), so both be32 reads stay inside the buffer.
    if (len < 24 || memcmp(b, sig, 8) != 0 || memcmp(b + 12, "IHDR", 4) != 0) return 0;
    *w = be32(b + 16);
    *h = be32(b + 20);
    return 1;
}

int q_atlas_set_page(Q_ATLAS *atlas, size_t page, const void *bytes, size_t len, const char *ext, uint16_t cols,
                     uint16_t rows) {
    q_assert(atlas, return 0);
    q_assert(atlas->pages, return 0);
    q_assert(bytes, return 0);
    q_assert(ext, return 0);
    q_assert(page < atlas->npages, return 0);
    q_assert(len > 0, return 0);
    q_assert(cols > 0, return 0);
    q_assert(rows > 0, return 0);
    int limit = _atlas_max_bitmap_size();
    uint32_t hw = 0, hh = 0;
    if (png_header_size((const unsigned char *)bytes, len, &hw, &hh) &&
        (hw > (uint32_t)limit || hh > (uint32_t)limit)) {
        q_log(LOG_ERR, "atlas page %zu is %ux%u, over this display's %d limit", page, hw, hh, limit);
        return 0;
    }
    if (len > (size_t)INT64_MAX) return 0;
    ALLEGRO_FILE *f = al_open_memfile((void *)bytes, (int64_t)len, "r");
    if (!f) {
        q_log(LOG_ERR, "could not open a memfile over %zu bytes", len);
        return 0;
    }
    // ext picks the decoder. Formats other than PNG get their size check only after this call,
    // from the finished bitmap.
    ALLEGRO_BITMAP *bmp = al_load_bitmap_f(f, ext);
    al_fclose(f);
    if (!bmp) {
        q_log(LOG_ERR, "could not decode a '%s' atlas page from %zu bytes", ext, len);
        return 0;
    }
    int w = al_get_bitmap_width(bmp), h = al_get_bitmap_height(bmp);
    if (w > limit || h > limit) {
        q_log(LOG_ERR, "atlas page %zu is %dx%d, over this display's %d limit", page, w, h, limit);
        al_destroy_bitmap(bmp);
        return 0;
    }
    // The old bitmap is released only now, after the checks and the decoding have passed, so a
    // failed load leaves the page as it was.
    if (atlas->pages[page].bitmap) al_destroy_bitmap(atlas->pages[page].bitmap);
    atlas->pages[page].bitmap = bmp;
    atlas->pages[page].cols = cols;
    atlas->pages[page].rows = rows;
    return 1;
}

int q_atlas_page_ready(const Q_ATLAS *atlas, size_t page) {
    if (!atlas || !atlas->pages || page >= atlas->npages) return 0;
    const Q_ATLAS_PAGE *p = &atlas->pages[page];
    // A non-zero grid also keeps _atlas_cell_rect from dividing by zero.
    return p->bitmap && p->cols && p->rows ? 1 : 0;
}

int _atlas_cell_rect(const Q_ATLAS *atlas, size_t page, int cell, float *x, float *y, float *w, float *h) {
    if (!q_atlas_page_ready(atlas, page) || cell < 0) return 0;
    const Q_ATLAS_PAGE *p = &atlas->pages[page];
    // Cells count left to right, then down: on a 256x128 page of 4 x 2 cells, cell 5 gives column
    // 1, row 1 and the rectangle (64, 64, 64, 64). The remainder keeps the column in range, so
    // only the row is checked.
    int col = cell % p->cols, row = cell / p->cols;
    if (row >= p->rows) return 0;
    float cw = (float)al_get_bitmap_width(p->bitmap) / p->cols;
    float ch = (float)al_get_bitmap_height(p->bitmap) / p->rows;
    if (x) *x = col * cw;
    if (y) *y = row * ch;
    if (w) *w = cw;
    if (h) *h = ch;
    return 1;
}

int q_atlas_draw_cell(const Q_ATLAS *atlas, size_t page, int cell, float x, float y, float size) {
    q_assert(size > 0.0, return 0);
    float sx, sy, sw, sh;
    if (!_atlas_cell_rect(atlas, page, cell, &sx, &sy, &sw, &sh)) return 0;
    // The target is square, so a cell that is not square is stretched to fit it.
    al_draw_scaled_bitmap(atlas->pages[page].bitmap, sx, sy, sw, sh, x, y, size, size, 0);
    return 1;
}
