/* GUI toolkit benchmarks, each beside its reference in the same run. Needs a
 * display: run under tests/support/gui/run_with_xvfb.sh.
 *   widget look-up among 10,000 widgets vs std::unordered_map<int, void *>
 *   adding 1,000 windows (each add re-sorts the z order)
 *   1,000 atlas cells in one held batch vs the same al_draw_scaled_bitmap calls */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "q_atlas.h"
#include "q_gui.h"

namespace {

struct Env {
    ALLEGRO_DISPLAY *display = nullptr;
    ALLEGRO_FONT *font = nullptr;
    bool ok = false;
};

Env &env() {
    static Env e;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (al_init() && al_init_font_addon() && al_init_image_addon() && al_init_primitives_addon()) {
            al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_OPENGL);
            e.display = al_create_display(320, 240);
            e.font = al_create_builtin_font();
            e.ok = e.display && e.font;
        }
        set_log_verbosity(LOG_OFF);
    }
    return e;
}

constexpr int kWidgets = 10000;

void BM_GuiGetWidget(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_GUI_CTX *ctx = q_gui_new_ctx(e.font);
    int win = q_gui_add_window(ctx, "w", 0, 0, 100, 100);
    std::vector<int> ids;
    for (int i = 0; i < kWidgets; i++)
        ids.push_back(q_gui_add_label(ctx, win, "x", 0, 0, 1, 1, 0));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(q_gui_get_widget(ctx, ids[i]));
        i = (i + 7919) % ids.size();
    }
    state.SetItemsProcessed(state.iterations());
    q_gui_destroy_ctx(&ctx);
}
BENCHMARK(BM_GuiGetWidget);

void BM_UnorderedMapLookup_Reference(benchmark::State &state) {
    std::unordered_map<int, void *> map;
    std::vector<int> ids;
    static char dummy[kWidgets];
    for (int i = 1; i <= kWidgets; i++) {
        map[i] = &dummy[i - 1];
        ids.push_back(i);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(ids[i])->second);
        i = (i + 7919) % ids.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapLookup_Reference);

void BM_GuiAdd1000Windows(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    for (auto _ : state) {
        Q_GUI_CTX *ctx = q_gui_new_ctx(e.font);
        for (int i = 0; i < 1000; i++)
            q_gui_add_window(ctx, "w", (float)i, 0, 100, 100);
        state.PauseTiming();
        q_gui_destroy_ctx(&ctx);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GuiAdd1000Windows)->Unit(benchmark::kMillisecond);

/* A 512 x 256 page of 8 x 4 cells. */
Q_ATLAS *make_atlas() {
    ALLEGRO_BITMAP *old = al_get_target_bitmap();
    ALLEGRO_BITMAP *bmp = al_create_bitmap(512, 256);
    al_set_target_bitmap(bmp);
    for (int i = 0; i < 32; i++)
        al_draw_filled_rectangle((i % 8) * 64, (i / 8) * 64, (i % 8) * 64 + 64, (i / 8) * 64 + 64,
                                 al_map_rgb(i * 8, 255 - i * 8, i * 5));
    al_set_target_bitmap(old);
    char path[] = "/tmp/gui_bench_atlas_XXXXXX.png";
    int fd = mkstemps(path, 4);
    if (fd < 0) return nullptr;
    close(fd);
    al_save_bitmap(path, bmp);
    al_destroy_bitmap(bmp);
    FILE *f = fopen(path, "rb");
    std::string bytes;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    if (f) fclose(f);
    remove(path);
    Q_ATLAS *atlas = new_q_atlas(1);
    if (atlas && !q_atlas_set_page(atlas, 0, bytes.data(), bytes.size(), ".png", 8, 4)) q_atlas_destroy(&atlas);
    return atlas;
}

void BM_AtlasDraw1000CellsHeld(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_ATLAS *atlas = make_atlas();
    if (!atlas) return state.SkipWithError("atlas page");
    al_set_target_backbuffer(e.display);
    for (auto _ : state) {
        al_hold_bitmap_drawing(true);
        for (int i = 0; i < 1000; i++)
            q_atlas_draw_cell(atlas, 0, i % 32, (float)(i % 20) * 16, (float)(i / 20) * 4, 16);
        al_hold_bitmap_drawing(false);
    }
    q_atlas_destroy(&atlas);
}
BENCHMARK(BM_AtlasDraw1000CellsHeld)->Unit(benchmark::kMicrosecond);

void BM_ScaledBitmap1000Held_Reference(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_ATLAS *atlas = make_atlas();
    if (!atlas) return state.SkipWithError("atlas page");
    ALLEGRO_BITMAP *page = atlas->pages[0].bitmap;
    al_set_target_backbuffer(e.display);
    for (auto _ : state) {
        al_hold_bitmap_drawing(true);
        for (int i = 0; i < 1000; i++) {
            int c = i % 32;
            al_draw_scaled_bitmap(page, (float)(c % 8) * 64, (float)(c / 8) * 64, 64, 64, (float)(i % 20) * 16,
                                  (float)(i / 20) * 4, 16, 16, 0);
        }
        al_hold_bitmap_drawing(false);
    }
    q_atlas_destroy(&atlas);
}
BENCHMARK(BM_ScaledBitmap1000Held_Reference)->Unit(benchmark::kMicrosecond);

}  // namespace
