/* Benchmarks of the list kinds and the key stage, each beside its
 * reference in the same run. Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh.
 *   a frame of a list box of 100,000 items vs one of 10 items (only the rows
 *     shown are visited, so the two should be close)
 *   a key-down event with 200 unscoped shortcut buttons in open windows vs a
 *     plain loop matching the same 200 key and modifier pairs */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "gui_bench_support.h"
#include "q_gui.h"
#include "q_gui_internal.h"

namespace {

using Env = GuiBenchEnv;
Env &env() { return gui_bench_env(400, 440); }

void BM_ListBoxFrame(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_GUI_CTX *ctx = q_gui_new_ctx(e.font);
    q_gui_set_display_size(ctx, 400, 440);
    int win = q_gui_add_window(ctx, "list", 0, 0, 400, 440);
    /* 10 rows shown in both cases. */
    int list = q_gui_add_listbox(ctx, win, 10, 10, 300, 200, 1, NULL, NULL);
    for (int i = 0; i < state.range(0); i++)
        q_gui_listbox_add_item(ctx, list, ("item number " + std::to_string(i)).c_str());
    q_gui_listbox_set_selected(ctx, list, 3, 1);
    q_gui_listbox_set_scroll(ctx, list, (int)state.range(0) / 2);
    for (auto _ : state) {
        al_clear_to_color(al_map_rgb(0, 0, 0));
        q_gui_draw(ctx);
        al_flip_display();
    }
    q_gui_destroy_ctx(&ctx);
}
BENCHMARK(BM_ListBoxFrame)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);

Q_GUI_CTX *shortcut_buttons(Env &e) {
    Q_GUI_CTX *ctx = q_gui_new_ctx(e.font);
    for (int w = 0; w < 4; w++) {
        int win = q_gui_add_window(ctx, "buttons", 0, 0, 400, 440);
        for (int i = 0; i < 50; i++) {
            int b = q_gui_add_button(ctx, win, "b", (float)(i % 10) * 40, (float)(i / 10) * 30, 36, 26, 0, NULL, NULL);
            /* Keys 1..26 with Ctrl or Alt: never the benchmark's Ctrl+F12. */
            q_gui_button_set_keycode(ctx, b, 1 + (w * 50 + i) % 26, i % 2 ? ALLEGRO_KEYMOD_CTRL : ALLEGRO_KEYMOD_ALT);
        }
    }
    return ctx;
}

void BM_KeyDown200Shortcuts(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_GUI_CTX *ctx = shortcut_buttons(e);
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.keyboard.type = ALLEGRO_EVENT_KEY_DOWN;
    ev.keyboard.keycode = ALLEGRO_KEY_F12;
    ev.keyboard.modifiers = ALLEGRO_KEYMOD_CTRL;
    for (auto _ : state)
        benchmark::DoNotOptimize(q_gui_process_event(ctx, &ev));
    state.SetItemsProcessed(state.iterations());
    q_gui_destroy_ctx(&ctx);
}
BENCHMARK(BM_KeyDown200Shortcuts)->Unit(benchmark::kMicrosecond);

void BM_Match200Pairs_Reference(benchmark::State &state) {
    struct Pair {
        int key;
        unsigned mods;
    };
    std::vector<Pair> pairs;
    for (int i = 0; i < 200; i++)
        pairs.push_back({1 + i % 26, i % 2 ? (unsigned)ALLEGRO_KEYMOD_CTRL : (unsigned)ALLEGRO_KEYMOD_ALT});
    int key = ALLEGRO_KEY_F12;
    unsigned mods = ALLEGRO_KEYMOD_CTRL;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key);
        int hit = -1;
        for (size_t i = 0; i < pairs.size() && hit < 0; i++)
            if (pairs[i].key == key && (pairs[i].mods == 0 || pairs[i].mods == (mods & 0x47u))) hit = (int)i;
        benchmark::DoNotOptimize(hit);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Match200Pairs_Reference)->Unit(benchmark::kMicrosecond);

}  // namespace
