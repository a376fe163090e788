/* Text area benchmarks, each beside its reference in the same run. Needs a
 * display: run under tests/support/gui/run_with_xvfb.sh.
 *   typing one character at the end of a 4,000-byte multi-line area through
 *     q_gui_process_event plus one frame, vs al_draw_text of the same lines
 *     (each ending with a flip)
 *   Up and Down in that area (each lays out the whole text) */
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
// The size matches the window built in make_area(), so the area fits on the display whole.
Env &env() { return gui_bench_env(400, 440); }

/* 100 lines of 39 characters and a line feed: 4,000 bytes. */
std::vector<std::string> lines() {
    std::vector<std::string> v;
    for (int i = 0; i < 100; i++) {
        std::string l = "line " + std::to_string(i) + " ";
        while (l.size() < 39)
            l += (char)('a' + l.size() % 26);
        v.push_back(l);
    }
    return v;
}

// Holds a plain pointer and frees nothing itself; whoever calls make_area() must destroy ctx. The
// text is kept so that the typing benchmark can restore it.
struct Area {
    Q_GUI_CTX *ctx = nullptr;
    int id = -1;
    std::string text;
};

Area make_area(Env &e) {
    Area a;
    a.ctx = q_gui_new_ctx(e.font);
    q_gui_set_display(a.ctx, e.display);
    q_gui_set_display_size(a.ctx, 400, 440);
    int win = q_gui_add_window(a.ctx, "w", 0, 0, 400, 440);
    q_gui_window_set_flags(a.ctx, win, Q_GUI_WIN_NO_TITLEBAR);
    a.id = q_gui_add_textarea(a.ctx, win, 10, 10, 380, 420, 1, 8000, NULL, NULL);
    for (const std::string &l : lines())
        a.text += l + "\n";
    q_gui_textarea_set_text(a.ctx, a.id, a.text.c_str());
    // A key event names no widget, so the area needs the focus before events are sent.
    q_gui_set_focus(a.ctx, a.id);
    return a;
}

// Builds the KEY_CHAR event, the Allegro kind that carries a typed character. Clearing it first
// leaves the modifiers at zero; arrow keys pass 0 as the character.
ALLEGRO_EVENT key(int keycode, int unichar) {
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.keyboard.type = ALLEGRO_EVENT_KEY_CHAR;
    ev.keyboard.keycode = keycode;
    ev.keyboard.unichar = unichar;
    return ev;
}

void BM_TypeAtEndOf4000BytesPlusFrame(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Area a = make_area(e);
    ALLEGRO_EVENT ev = key(ALLEGRO_KEY_A, 'a');
    int typed = 0;
    for (auto _ : state) {
        // Puts the original text back on every 50th pass, outside the timing, and still types in
        // that pass. At one byte per event the text stays between 4,000 and 4,050 bytes, so later
        // iterations cost about the same as early ones.
        if (++typed == 50) {
            state.PauseTiming();
            q_gui_textarea_set_text(a.ctx, a.id, a.text.c_str());
            typed = 0;
            state.ResumeTiming();
        }
        q_gui_process_event(a.ctx, &ev);
        al_clear_to_color(al_map_rgb(0, 0, 0));
        q_gui_draw(a.ctx);
        al_flip_display();
    }
    q_gui_destroy_ctx(&a.ctx);
}
BENCHMARK(BM_TypeAtEndOf4000BytesPlusFrame)->Unit(benchmark::kMicrosecond);

void BM_AlDrawTextSameLines_Reference(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    std::vector<std::string> v = lines();
    for (auto _ : state) {
        al_clear_to_color(al_map_rgb(0, 0, 0));
        al_hold_bitmap_drawing(true);
        for (size_t i = 0; i < v.size(); i++)
            al_draw_text(e.font, al_map_rgb(255, 255, 255), 14, 14 + 8 * (float)i, 0, v[i].c_str());
        al_hold_bitmap_drawing(false);
        al_flip_display();
    }
}
BENCHMARK(BM_AlDrawTextSameLines_Reference)->Unit(benchmark::kMicrosecond);

void BM_UpDownIn4000Bytes(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Area a = make_area(e);
    q_gui_textarea_set_selection(a.ctx, a.id, 2000, 2000);
    ALLEGRO_EVENT up = key(ALLEGRO_KEY_UP, 0), down = key(ALLEGRO_KEY_DOWN, 0);
    bool flip = false;
    for (auto _ : state) {
        // Down goes first and Up undoes it, so the caret swings between two lines in the middle
        // and never runs into either end of the text. No frame is drawn.
        q_gui_process_event(a.ctx, flip ? &up : &down);
        flip = !flip;
    }
    state.SetItemsProcessed(state.iterations());
    q_gui_destroy_ctx(&a.ctx);
}
BENCHMARK(BM_UpDownIn4000Bytes)->Unit(benchmark::kMicrosecond);

}  // namespace
