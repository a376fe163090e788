/* One frame of the sign-in card against the toolkit drawing the card's
 * window alone, in the same run: the shell's own share of a frame (clear,
 * status, cursor, bookkeeping) should be close to nothing. Both end with a
 * flip. Needs a display: run under tests/support/gui/run_with_xvfb.sh. */
#include <allegro5/allegro.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "app_ctx.h"
#include "app_loop.h"
#include "app_options.h"
#include "app_start.h"
#include "q_gui.h"
#include "theme.h"

namespace {

struct CardApp {
    app_ctx app;
    bool ok = false;
    CardApp() {
        char dir[] = "/tmp/kestrune-card-bench-XXXXXX";
        static std::string data = mkdtemp(dir) ? dir : "/tmp";
        const char *argv[] = {"kestrune", "--data", data.c_str(), "--user", "alice"};
        app_options opt;
        app_options_parse(&opt, 5, const_cast<char **>(argv));
        ok = app_start(&app, &opt) == 0;
    }
    ~CardApp() { app_shutdown(&app); }
};

CardApp &card() {
    static CardApp c;
    return c;
}

void BM_CardFrame(benchmark::State &state) {
    CardApp &c = card();
    if (!c.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    for (auto _ : state)
        app_frame(&c.app);
}

void BM_ToolkitDrawsTheCardWindow(benchmark::State &state) {
    CardApp &c = card();
    if (!c.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    for (auto _ : state) {
        al_set_target_backbuffer(c.app.display);
        al_clear_to_color(theme_al_color(theme_slot::window));
        q_gui_draw(c.app.gui);
        al_flip_display();
    }
}

}  // namespace

BENCHMARK(BM_CardFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolkitDrawsTheCardWindow)->Unit(benchmark::kMicrosecond);
