/* Image atlas: a fixed number of pages, each one bitmap cut into a grid of
 * equal cells, drawn cell by cell scaled into a square. */
#pragma once

#include <allegro5/allegro.h>
#include <stddef.h>
#include <stdint.h>

typedef struct Q_ATLAS_PAGE {
    ALLEGRO_BITMAP *bitmap; /* owned; NULL until the page is set */
    uint16_t cols;
    uint16_t rows;
} Q_ATLAS_PAGE;

typedef struct Q_ATLAS {
    Q_ATLAS_PAGE *pages;
    size_t npages;
} Q_ATLAS;

/* New atlas of npages empty pages; NULL (logged) for 0 pages or when memory
 * runs out. */
[[nodiscard]] Q_ATLAS *new_q_atlas(size_t npages);
/* Destroys every page bitmap and the atlas, sets *atlas to NULL. NULL or
 * *atlas NULL: logged, nothing else. */
void q_atlas_destroy(Q_ATLAS **atlas);
/* Decodes the image bytes (len > 0, ext such as ".png") into page `page`
 * cut into cols x rows cells; 1, or 0 (logged) on a bad argument, an image
 * that does not decode or one larger than the display's bitmap limit (a PNG
 * is measured from its header before decoding). On failure the page keeps
 * its previous bitmap. */
[[nodiscard]] int q_atlas_set_page(Q_ATLAS *atlas, size_t page, const void *bytes, size_t len, const char *ext,
                                   uint16_t cols, uint16_t rows);
/* 1 when the page exists, has a bitmap and a non-empty grid. NULL atlas: 0. */
int q_atlas_page_ready(const Q_ATLAS *atlas, size_t page);
/* 1 with cell n's source rectangle (out pointers may be NULL); 0 when the page
 * is not ready or the cell does not exist (negative, or row beyond rows). */
int _atlas_cell_rect(const Q_ATLAS *atlas, size_t page, int cell, float *x, float *y, float *w, float *h);
/* Draws cell n scaled into the square (x, y, size) on the current target;
 * 1, or 0 when the page is not ready, the cell does not exist or size <= 0. */
int q_atlas_draw_cell(const Q_ATLAS *atlas, size_t page, int cell, float x, float y, float size);
/* Largest bitmap side of the current display; 2048 without one. */
int _atlas_max_bitmap_size(void);
