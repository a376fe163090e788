/* The image probe over arbitrary bytes (no display, memory bitmaps): it
 * never reads past its input, a size it passes is within the limits and
 * stays what the header said, and whatever it passes decodes, when it
 * decodes at all, to exactly that size, through Allegro's readers and the
 * GIF and WebP readers alike. Decoding is tried only up to 4 megapixels so
 * that a run stays fast. Allegro's PNG reader keeps its row-pointer array
 * (8 bytes a row) of a PNG whose data does not decode: the target carries
 * that one suppression itself, so that every run of it applies it. */
#include <allegro5/allegro.h>
#include <allegro5/allegro_image.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "image_probe.h"
#include "q_log.h"

namespace {

constexpr uint64_t kDecodePixelsMax = 4000000;

struct Env {
    bool ok = false;
    Env() {
        set_log_verbosity(LOG_OFF);
        ok = al_init() && al_init_image_addon() && image_codecs_register();
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    }
};

}  // namespace

extern "C" const char *__lsan_default_suppressions() { return "leak:liballegro_image.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Env env;
    if (!env.ok) abort();
    /* A copy of exactly size bytes, so that a read past it is caught. */
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    if (!copy) return 0;
    memcpy(copy, data, size);
    image_info info;
    const int rc = image_probe(copy, size, &info);
    if (rc == IMAGE_OK && !image_size_allowed(info.width, info.height)) abort();
    if (rc == IMAGE_OK && image_sniff(copy, size) != info.format) abort();
    if (rc != IMAGE_OK && rc != IMAGE_ERR_TOO_LARGE && (info.format || info.width || info.height)) abort();
    if (rc == IMAGE_OK && (uint64_t)info.width * info.height <= kDecodePixelsMax) {
        int err = 0;
        ALLEGRO_BITMAP *b = image_load_memory(copy, size, 1, &err);
        if (b) {
            if ((uint32_t)al_get_bitmap_width(b) != info.width || (uint32_t)al_get_bitmap_height(b) != info.height)
                abort();
            al_destroy_bitmap(b);
        } else if (err != IMAGE_ERR_DECODE && err != IMAGE_ERR_MEMORY) {
            abort();
        }
    }
    free(copy);
    return 0;
}
