/* Decoding a picked or fetched picture: an 8 MiB JPEG read by the image
 * probe alone, probed and decoded, probed, decoded and shrunk to the
 * 256-pixel avatar PNG, against Allegro's own al_load_bitmap of the same
 * bytes. Then a peer's hostile pictures (a flat 7000 x 7000 baseline JPEG
 * of some 200 KB, and a progressive 4000 x 4000 one whose 30 scans each
 * walk all of it) decoded for the chat's 512-pixel side: whole and then
 * shrunk (what the window's thread once did, its frame stalled meanwhile),
 * and scaled while decoding within the budget of a peer's picture (now, on
 * a thread of its own), with the peak of the process's resident size.
 * Memory bitmaps only: no display needed. */
#include <allegro5/allegro.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "../../tests/support/hostile_jpeg.h"
#include "../bench_support.h"
#include "attachments.h"
#include "image_decode.h"
#include "image_probe.h"
#include "q_log.h"

namespace {

/* A noisy picture saved as JPEG until it reaches about 8 MiB. */
const std::vector<uint8_t> &jpeg_8mib() {
    static std::vector<uint8_t> bytes = [] {
        set_log_verbosity(LOG_OFF);
        if (!al_init() || !al_init_image_addon()) abort();
        image_codecs_register();
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        const int w = 5400, h = 3640;
        ALLEGRO_BITMAP *b = al_create_bitmap(w, h);
        ALLEGRO_LOCKED_REGION *lr = al_lock_bitmap(b, ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_LOCK_WRITEONLY);
        std::mt19937 rng(7);
        for (int y = 0; y < h; y++) {
            uint8_t *row = (uint8_t *)lr->data + (ptrdiff_t)y * lr->pitch;
            for (int x = 0; x < w; x++) {
                const uint32_t r = rng();
                row[x * 4] = (uint8_t)(x + (r & 63));
                row[x * 4 + 1] = (uint8_t)(y + ((r >> 8) & 63));
                row[x * 4 + 2] = (uint8_t)(r >> 16);
                row[x * 4 + 3] = 255;
            }
        }
        al_unlock_bitmap(b);
        std::vector<uint8_t> buf(64u << 20);
        ALLEGRO_FILE *f = al_open_memfile(buf.data(), (int64_t)buf.size(), "w");
        if (!f || !al_save_bitmap_f(f, ".jpg", b)) abort();
        buf.resize((size_t)al_ftell(f));
        al_fclose(f);
        al_destroy_bitmap(b);
        return buf;
    }();
    return bytes;
}

void counters(benchmark::State &state) {
    state.counters["MiB"] = (double)jpeg_8mib().size() / (1 << 20);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)jpeg_8mib().size());
}

void BM_Probe(benchmark::State &state) {
    const auto &jpeg = jpeg_8mib();
    for (auto _ : state) {
        image_info info;
        benchmark::DoNotOptimize(image_probe(jpeg.data(), jpeg.size(), &info));
    }
    counters(state);
}
BENCHMARK(BM_Probe);

void BM_ProbeAndDecode(benchmark::State &state) {
    const auto &jpeg = jpeg_8mib();
    for (auto _ : state) {
        ALLEGRO_BITMAP *b = image_load_memory(jpeg.data(), jpeg.size(), 1, nullptr);
        if (!b) state.SkipWithError("no bitmap");
        al_destroy_bitmap(b);
    }
    counters(state);
}
BENCHMARK(BM_ProbeAndDecode)->Unit(benchmark::kMillisecond);

void BM_ProbeDecodeShrinkToAvatarPng(benchmark::State &state) {
    const auto &jpeg = jpeg_8mib();
    for (auto _ : state) {
        uint8_t *png = nullptr;
        size_t len = 0;
        uint32_t w = 0, h = 0;
        if (image_to_avatar_png_mem(jpeg.data(), jpeg.size(), &png, &len, &w, &h) != 0) state.SkipWithError("no png");
        free(png);
    }
    counters(state);
}
BENCHMARK(BM_ProbeDecodeShrinkToAvatarPng)->Unit(benchmark::kMillisecond);

void BM_AllegroLoadBitmap(benchmark::State &state) {
    auto &jpeg = const_cast<std::vector<uint8_t> &>(jpeg_8mib());
    for (auto _ : state) {
        ALLEGRO_FILE *f = al_open_memfile(jpeg.data(), (int64_t)jpeg.size(), "r");
        ALLEGRO_BITMAP *b = al_load_bitmap_f(f, ".jpg");
        al_fclose(f);
        if (!b) state.SkipWithError("no bitmap");
        al_destroy_bitmap(b);
    }
    counters(state);
}
BENCHMARK(BM_AllegroLoadBitmap)->Unit(benchmark::kMillisecond);

/* A flat 7000 x 7000 picture saved as a baseline JPEG (about 200 KB). */
const std::vector<uint8_t> &flat_7000() {
    static std::vector<uint8_t> bytes = [] {
        (void)jpeg_8mib(); /* Allegro started */
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        ALLEGRO_BITMAP *b = al_create_bitmap(7000, 7000);
        ALLEGRO_STATE state;
        al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
        al_set_target_bitmap(b);
        al_clear_to_color(al_map_rgb(90, 120, 200));
        al_restore_state(&state);
        std::vector<uint8_t> buf(64u << 20);
        ALLEGRO_FILE *f = al_open_memfile(buf.data(), (int64_t)buf.size(), "w");
        if (!f || !al_save_bitmap_f(f, ".jpg", b)) abort();
        buf.resize((size_t)al_ftell(f));
        al_fclose(f);
        al_destroy_bitmap(b);
        return buf;
    }();
    return bytes;
}

/* The picture, made before the peak resident size is set back, so that
 * the peak is the decoding's alone. */
const std::vector<uint8_t> &hostile(int which) {
    static const std::vector<uint8_t> progressive = testsupport::progressive_jpeg(4000, 4000, 30);
    const std::vector<uint8_t> &jpeg = which == 0 ? flat_7000() : progressive;
    (void)jpeg_8mib(); /* Allegro started */
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f) {
        fputs("5", f);
        fclose(f);
    }
    return jpeg;
}

/* The resident size when the peak was set back, and how far the decoding
 * took it above that. */
void hostile_counters(benchmark::State &state, const std::vector<uint8_t> &jpeg, long rss_before_kib) {
    state.counters["KiB"] = (double)jpeg.size() / 1024;
    state.counters["peak_above_MiB"] = (double)(bench_status_kib("VmHWM:") - rss_before_kib) / 1024;
}

/* What the window's thread did with a fetched picture: decoded whole, then
 * shrunk to the chat's side. */
void BM_HostileWholeThenShrunk(benchmark::State &state) {
    const auto &jpeg = hostile((int)state.range(0));
    const long before = bench_status_kib("VmRSS:");
    for (auto _ : state) {
        ALLEGRO_BITMAP *full = image_load_memory(jpeg.data(), jpeg.size(), 1, nullptr);
        ALLEGRO_BITMAP *small = full ? image_shrink(full, IMAGE_THUMB_SIDE, 1) : nullptr;
        if (!small) state.SkipWithError("no bitmap");
        if (full) al_destroy_bitmap(full);
        if (small) al_destroy_bitmap(small);
    }
    hostile_counters(state, jpeg, before);
}
BENCHMARK(BM_HostileWholeThenShrunk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

/* What the decoding thread does now. */
void BM_HostileScaledWithinTheBudget(benchmark::State &state) {
    const auto &jpeg = hostile((int)state.range(0));
    const long before = bench_status_kib("VmRSS:");
    for (auto _ : state) {
        image_pixels p;
        const int rc = image_decode_scaled(jpeg.data(), jpeg.size(), IMAGE_THUMB_SIDE, nullptr, nullptr, &p);
        if (rc != IMAGE_OK) state.SkipWithError(image_probe_text(rc));
        image_pixels_free(&p);
    }
    hostile_counters(state, jpeg, before);
}
BENCHMARK(BM_HostileScaledWithinTheBudget)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
