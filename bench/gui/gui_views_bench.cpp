/* Benchmarks of the data grid and the syntax view. Needs a display: run
 * under tests/support/gui/run_with_xvfb.sh.
 *   sorting 10,000 and 1,000 rows with the grid's stable insertion sort
 *     (quadratic; the growth shows in the two figures)
 *   one frame of a syntax view over a 10,000-line JSON text vs a 100-line
 *     one (only the lines shown are drawn, so the two should be close) */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <benchmark/benchmark.h>

#include <string>

#include "gui_bench_support.h"
#include "q_gui.h"
#include "q_gui_internal.h"

namespace {

using Env = GuiBenchEnv;
Env &env() { return gui_bench_env(400, 440); }

void BM_GridSortRows(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_GUI_CTX *ctx = q_gui_new_ctx(e.font);
    int win = q_gui_add_window(ctx, "g", 0, 0, 400, 400);
    int g = q_gui_add_datagrid(ctx, win, 0, 0, 400, 400, NULL, NULL);
    q_gui_datagrid_add_column(ctx, g, "n", 80);
    q_gui_datagrid_add_column(ctx, g, "t", 80);
    unsigned seed = 12345;
    for (int i = 0; i < state.range(0); i++) {
        seed = seed * 1103515245u + 12345u;
        std::string n = std::to_string(seed % 100000), t = "row" + std::to_string(i);
        const char *cells[2] = {n.c_str(), t.c_str()};
        q_gui_datagrid_add_row(ctx, g, cells);
    }
    int dir = 1;
    for (auto _ : state) {
        q_gui_datagrid_sort(ctx, g, 0, dir);  // alternating: each sort reorders every row
        dir = -dir;
    }
    q_gui_destroy_ctx(&ctx);
}
BENCHMARK(BM_GridSortRows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SyntaxViewFrameJson(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_GUI_CTX *ctx = q_gui_new_ctx(e.font);
    q_gui_set_display_size(ctx, 400, 440);
    int win = q_gui_add_window(ctx, "s", 0, 0, 400, 440);
    int s = q_gui_add_syntaxview(ctx, win, 10, 10, 380, 400, 2);
    std::string text = "[\n";
    for (int i = 0; i < state.range(0) - 2; i++)
        text += "  {\"id\": " + std::to_string(i) + ", \"name\": \"item " + std::to_string(i) +
                "\", \"tags\": [\"a\", \"b\"], \"ok\": true, \"weight\": -1.25e2, \"note\": \"a longer text "
                "that runs past the right edge of the view\"},\n";
    text += "]";
    q_gui_syntaxview_set_text(ctx, s, text.c_str());
    q_gui_syntaxview_scroll_to(ctx, s, (int)text.size() / 2);
    for (auto _ : state) {
        al_clear_to_color(al_map_rgb(0, 0, 0));
        q_gui_draw(ctx);
        al_flip_display();
    }
    q_gui_destroy_ctx(&ctx);
}
BENCHMARK(BM_SyntaxViewFrameJson)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
