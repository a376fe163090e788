/* Pictures a peer or the server sent, decoded on a thread of their own and
 * scaled while they decode to the size they are shown at: libjpeg decodes
 * at the smallest of its eighths that still covers that size, libwebp
 * scales as it decodes, a PNG is read row by row, and every row is folded
 * into the shown size as it comes (an average over the pixels each output
 * pixel covers), so that neither the whole picture nor its full size in
 * pixels is ever held. A decode keeps to a budget: the picture's pixels by
 * its header (the image probe reads it first), the scans of a progressive
 * JPEG, the memory the decoder may hold and the time it may take; one over
 * it is refused as one that does not decode is.
 *
 * image_decode_scaled and image_pixels_memory_bitmap run on any thread (a
 * GIF goes through the image probe's reader into a memory bitmap;
 * image_codecs_register must have run on the window's thread first).
 * image_bitmap_make_drawable belongs to the thread whose display draws the
 * picture (the window's): it only uploads rows already made. */
#pragma once

#include <allegro5/allegro.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "image_probe.h"

/* What one decode may spend. pixels: the most pixels the picture may have
 * (width x height by its header, within the probe's own limits); scans:
 * the most scans of a progressive JPEG; memory: the most bytes the decoder
 * may hold for the picture (a progressive JPEG keeps every coefficient of
 * it, a lossless WebP or a GIF its whole canvas); millis: the most time
 * the decode may take, 0 for no limit. */
typedef struct image_budget {
    uint64_t pixels;
    int scans;
    uint64_t memory;
    uint32_t millis;
} image_budget;

/* The budget of a picture from a peer or the server: any size the probe
 * admits (a baseline JPEG of 50 megapixels decodes at an eighth of it),
 * 32 scans (encoders write about ten), 96 MiB (a progressive JPEG of some
 * 30 megapixels) and 2 seconds. */
#define IMAGE_PEER_PIXELS_MAX IMAGE_PIXELS_MAX
#define IMAGE_PEER_SCANS_MAX 32
#define IMAGE_PEER_MEMORY_MAX (96ull << 20)
#define IMAGE_PEER_MILLIS_MAX 2000u
extern const image_budget image_peer_budget;

/* A decoded picture: width x height rows of premultiplied RGBA (4 bytes a
 * pixel, no padding), malloc'd. */
typedef struct image_pixels {
    uint8_t *rgba;
    uint32_t width, height;
} image_pixels;

/* The size a width x height picture is shown at when its longer side may
 * be at most max_side: never enlarged, each side at least 1 (the sizes
 * image_shrink makes). Zeroes for a zero side or max_side < 1. */
void image_fit_size(uint32_t width, uint32_t height, int max_side, uint32_t *out_width, uint32_t *out_height);

/* Probes the picture in data (PNG, JPEG, GIF or WebP, by its content) and
 * decodes it scaled to image_fit_size of its size and max_side, within
 * budget (NULL: image_peer_budget). cancel (may be NULL) is read while it
 * decodes: once it is non-zero the decode stops. IMAGE_OK with out filled
 * (image_pixels_free frees it); otherwise out zeroed and IMAGE_ERR_ARG (NULL
 * data or out, max_side < 1), the probe's codes (IMAGE_ERR_TOO_LARGE also
 * for more pixels than the budget's), IMAGE_ERR_DECODE (damaged or cut
 * short), IMAGE_ERR_MEMORY, IMAGE_ERR_BUDGET (more scans, memory or time
 * than the budget's) or IMAGE_ERR_CANCELLED. Any thread; nothing of it
 * is left behind when it fails. */
[[nodiscard]] int image_decode_scaled(const uint8_t *data, size_t length, int max_side, const image_budget *budget,
                                      const std::atomic<int> *cancel, image_pixels *out);

/* Frees the rows and zeroes the record; NULL is ignored. */
void image_pixels_free(image_pixels *pixels);

/* A memory bitmap of the pixels (ABGR_8888_LE), made on any thread: the
 * copy a picture's rows need is made where it decoded. NULL for empty
 * pixels or a failed allocation. The pixels stay the caller's. */
[[nodiscard]] ALLEGRO_BITMAP *image_pixels_memory_bitmap(const image_pixels *pixels);

/* Makes a memory bitmap drawable on the calling thread's display (a video
 * bitmap of the same format: one upload of its rows); 1 when it is a video
 * bitmap now, 0 when it stays a memory bitmap (no display, or the upload
 * failed: it still draws, slowly). NULL: 0. The thread of the display
 * only. */
int image_bitmap_make_drawable(ALLEGRO_BITMAP *bitmap);
