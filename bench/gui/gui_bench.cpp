/* GUI toolkit benchmarks, each beside its reference in the same run. Needs a
 * display: run under tests/support/gui/run_with_xvfb.sh.
 *   widget look-up among 10,000 widgets vs std::unordered_map<int, void *>
 *   adding 1,000 windows (each add re-sorts the z order)
 *   1,000 atlas cells in one held batch vs the same al_draw_scaled_bitmap calls
 *   a frame of a window of 1,000 buttons vs bare Allegro calls drawing the
 *     same boxes and labels, each ending with a flip
 *   a cached text width vs al_get_text_width on the same short text
 *   a motion event over that window through q_gui_process_event */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "gui_bench_support.h"
#include "q_atlas.h"
#include "q_gui.h"
#include "q_gui_internal.h"

namespace {

using Env = GuiBenchEnv;
// This is the call that sets up the shared display, so its 320 x 240 and the resizable flag apply
// to the whole program; later calls return the same object. The flag is there because big_env()
// enlarges this display afterwards.
Env &env() { return gui_bench_env(320, 240, ALLEGRO_RESIZABLE); }

// Shared by the GUI look-up and its reference, so both search the same number of entries.
constexpr int kWidgets = 10000;

// The ids are collected as the toolkit returns them, so the loop depends on no numbering scheme.
// Building the 10,000 labels happens before the timed loop.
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
        // 7919 shares no factor with 10,000, so the walk 0, 7919, 5838, 3757 and so on reaches
        // every id once before it repeats, while neighbouring look-ups stay far apart. The
        // reference uses the same stride; change both together.
        i = (i + 7919) % ids.size();
    }
    state.SetItemsProcessed(state.iterations());
    q_gui_destroy_ctx(&ctx);
}
BENCHMARK(BM_GuiGetWidget);

void BM_UnorderedMapLookup_Reference(benchmark::State &state) {
    std::unordered_map<int, void *> map;
    std::vector<int> ids;
    // Gives each key a distinct non-null pointer without a separate allocation.
    static char dummy[kWidgets];
    // Keys start at 1 and array slots at 0, so key 10,000 takes the last slot, dummy[9999].
    for (int i = 1; i <= kWidgets; i++) {
        map[i] = &dummy[i - 1];
        ids.push_back(i);
    }
    size_t i = 0;
    for (auto _ : state) {
        // The result of find is dereferenced unchecked, which holds because ids contains only keys
        // inserted above.
        benchmark::DoNotOptimize(map.find(ids[i])->second);
        i = (i + 7919) % ids.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapLookup_Reference);

// One iteration times a new context plus 1,000 adds into it. Starting from an empty context each
// time keeps the window count from growing across iterations.
void BM_GuiAdd1000Windows(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    for (auto _ : state) {
        Q_GUI_CTX *ctx = q_gui_new_ctx(e.font);
        for (int i = 0; i < 1000; i++)
            q_gui_add_window(ctx, "w", (float)i, 0, 100, 100);
        // Tearing down 1,000 windows is not part of the figure, so the clock stops around it.
        state.PauseTiming();
        q_gui_destroy_ctx(&ctx);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GuiAdd1000Windows)->Unit(benchmark::kMillisecond);

/* A 512 x 256 page of 8 x 4 cells. */
Q_ATLAS *make_atlas() {
    // Drawing into the new bitmap means making it the target, so the previous target is remembered
    // and put back before the file work starts.
    ALLEGRO_BITMAP *old = al_get_target_bitmap();
    ALLEGRO_BITMAP *bmp = al_create_bitmap(512, 256);
    al_set_target_bitmap(bmp);
    // Paints 32 squares of 64 pixels, eight to a row, each in its own colour. For i = 13 the
    // column is 5 and the row 1, giving the square from (320, 64) to (384, 128).
    for (int i = 0; i < 32; i++)
        al_draw_filled_rectangle((i % 8) * 64, (i / 8) * 64, (i % 8) * 64 + 64, (i / 8) * 64 + 64,
                                 al_map_rgb(i * 8, 255 - i * 8, i * 5));
    al_set_target_bitmap(old);
    char path[] = "/tmp/gui_bench_atlas_XXXXXX.png";
    // The 4 is the length of ".png", which mkstemps must leave alone after the X characters. The
    // suffix has to stay because al_save_bitmap picks the format from the extension.
    int fd = mkstemps(path, 4);
    if (fd < 0) return nullptr;
    close(fd);
    al_save_bitmap(path, bmp);
    al_destroy_bitmap(bmp);
    FILE *f = fopen(path, "rb");
    std::string bytes;
    char buf[4096];
    size_t n;
    // If the file could not be opened the loop is skipped and bytes stays empty.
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
        // While drawing is held, Allegro can batch draws from the same texture; releasing the hold
        // submits them. No flip is made, so the figure covers the drawing calls alone.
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
    // Borrowed from the atlas, so both benchmarks draw from the same kind of page; the atlas must
    // outlive the loop.
    ALLEGRO_BITMAP *page = atlas->pages[0].bitmap;
    al_set_target_backbuffer(e.display);
    for (auto _ : state) {
        al_hold_bitmap_drawing(true);
        for (int i = 0; i < 1000; i++) {
            // Repeats the cell and position arithmetic of the atlas benchmark. At i = 999 the cell
            // is 7 and the target is x = 304, y = 196, so the 16-pixel square ends at (320, 212),
            // still inside a 320 x 240 display.
            int c = i % 32;
            al_draw_scaled_bitmap(page, (float)(c % 8) * 64, (float)(c / 8) * 64, 64, 64, (float)(i % 20) * 16,
                                  (float)(i / 20) * 4, 16, 16, 0);
        }
        al_hold_bitmap_drawing(false);
    }
    q_atlas_destroy(&atlas);
}
BENCHMARK(BM_ScaledBitmap1000Held_Reference)->Unit(benchmark::kMicrosecond);

/* A window of 1,000 buttons, 40 x 25 in a grid filling a 800 x 600 display. */
Q_GUI_CTX *thousand_buttons(Env &e, int *win_out) {
    // The caller owns the returned context and must destroy it. win_out may be null when the
    // window id is not needed.
    Q_GUI_CTX *ctx = q_gui_new_ctx(e.font);
    q_gui_set_display(ctx, e.display);
    q_gui_set_display_size(ctx, 800, 600);
    int win = q_gui_add_window(ctx, "bench", 0, 0, 800, 600);
    q_gui_window_set_flags(ctx, win, Q_GUI_WIN_NO_TITLEBAR);
    // Steps of 20 and 24 pixels tile 800 x 600 exactly, and the 18 x 22 size leaves a two-pixel
    // gap. Button 999 sits at (780, 576) and ends at (798, 598).
    for (int i = 0; i < 1000; i++)
        q_gui_add_button(ctx, win, "OK", (float)(i % 40) * 20, (float)(i / 40) * 24, 18, 22, 1, NULL, NULL);
    if (win_out) *win_out = win;
    return ctx;
}

// Enlarges the shared display on first use; later calls find the width already 800 and skip that.
// The change is not undone, so benchmarks run afterwards also get the larger display.
Env &big_env() {
    Env &e = env();
    if (e.ok && al_get_display_width(e.display) != 800) {
        al_resize_display(e.display, 800, 600);
        // Allegro needs the acknowledgement before the backbuffer takes on the new size.
        al_acknowledge_resize(e.display);
    }
    al_set_target_backbuffer(e.display);
    return e;
}

void BM_GuiFrame1000Buttons(benchmark::State &state) {
    Env &e = big_env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_GUI_CTX *ctx = thousand_buttons(e, NULL);
    for (auto _ : state) {
        al_clear_to_color(al_map_rgb(0, 0, 0));
        q_gui_draw(ctx);
        al_flip_display();
    }
    q_gui_destroy_ctx(&ctx);
}
BENCHMARK(BM_GuiFrame1000Buttons)->Unit(benchmark::kMillisecond);

void BM_BareAllegroFrame1000Buttons_Reference(benchmark::State &state) {
    Env &e = big_env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    // Colours come from the toolkit's default theme, and the grid below repeats the one in
    // thousand_buttons(); a change to either layout must be made in both.
    Q_GUI_THEME t = _default_theme();
    int bw = al_get_text_width(e.font, "OK");
    for (auto _ : state) {
        al_clear_to_color(al_map_rgb(0, 0, 0));
        al_draw_filled_rectangle(0, 0, 800, 600, t.bg_normal);
        al_draw_rounded_rectangle(0, 0, 800, 600, 4, 4, t.border_normal, 1);
        for (int i = 0; i < 1000; i++) {
            float x = (float)(i % 40) * 20, y = (float)(i / 40) * 24;
            // The half-pixel inset centres the one-pixel outline on pixels: from 0.5 to 17.5 it
            // covers 0 to 18, the full button width.
            al_draw_filled_rounded_rectangle(x + 0.5f, y + 0.5f, x + 17.5f, y + 21.5f, 4, 4, t.bg_normal);
            al_draw_rounded_rectangle(x + 0.5f, y + 0.5f, x + 17.5f, y + 21.5f, 4, 4, t.border_normal, 1);
            al_draw_text(e.font, t.text_normal, x + 4, y + 7, 0, "OK");
        }
        (void)bw;
        al_flip_display();
    }
}
BENCHMARK(BM_BareAllegroFrame1000Buttons_Reference)->Unit(benchmark::kMillisecond);

void BM_TextWidthCachedHit(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    ALLEGRO_FONT *f = al_load_ttf_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14, 0);
    if (!f) return state.SkipWithError("DejaVu Sans");
    // This call comes before the loop so that every timed call repeats a font and string already
    // seen.
    _text_width_cached(f, "Settings");
    for (auto _ : state)
        benchmark::DoNotOptimize(_text_width_cached(f, "Settings"));
    al_destroy_font(f);
}
BENCHMARK(BM_TextWidthCachedHit);

void BM_AlGetTextWidth_Reference(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    ALLEGRO_FONT *f = al_load_ttf_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14, 0);
    if (!f) return state.SkipWithError("DejaVu Sans");
    for (auto _ : state)
        benchmark::DoNotOptimize(al_get_text_width(f, "Settings"));
    al_destroy_font(f);
}
BENCHMARK(BM_AlGetTextWidth_Reference);

void BM_GuiMotionEvent1000Buttons(benchmark::State &state) {
    Env &e = big_env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_GUI_CTX *ctx = thousand_buttons(e, NULL);
    ALLEGRO_EVENT ev;
    // Clears the fields not set below, such as the movement deltas and the button.
    memset(&ev, 0, sizeof ev);
    ev.mouse.type = ALLEGRO_EVENT_MOUSE_AXES;
    ev.mouse.display = e.display;
    int i = 0;
    for (auto _ : state) {
        // Moves the pointer 7 right and 13 down per event, wrapping at the window edges, so it
        // keeps crossing buttons: event 120 lands at (40, 360). The positions repeat after 2,400
        // events. Nothing is drawn in the loop.
        ev.mouse.x = (i * 7) % 800;
        ev.mouse.y = (i * 13) % 600;
        i++;
        benchmark::DoNotOptimize(q_gui_process_event(ctx, &ev));
    }
    q_gui_destroy_ctx(&ctx);
}
BENCHMARK(BM_GuiMotionEvent1000Buttons)->Unit(benchmark::kMicrosecond);

}  // namespace
