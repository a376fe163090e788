/* A theme change from the settings screen: the press sets the rebuild, the
 * event step recreates the toolkit context with the new colours and the
 * next frame builds the settings card again at its kept scroll position.
 * Timed from the press to the end of that frame (goal: under 50 ms), for a
 * run of presses through every theme. Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh. No client runs. Counters: max_ms and
 * first_ms, the slowest and the first change. */
#include <allegro5/allegro.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app_ctx.h"
#include "app_loop.h"
#include "app_options.h"
#include "app_start.h"
#include "settings.h"
#include "window_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SettingsApp {
    app_ctx app;
    bool ok = false;
    SettingsApp() {
        static std::string data = window_bench_temp_dir("settings-bench");
        const char *argv[] = {"kestrune", "--data", data.c_str(), "--winsize", "640x720"};
        app_options opt;
        app_options_parse(&opt, 5, const_cast<char **>(argv));
        ok = !data.empty() && app_start(&app, &opt) == 0;
        if (!ok) return;
        settings_open(&app);
        app_frame(&app);
        Q_GUI_WINDOW *win = q_gui_get_window(app.gui, app.screen_window[SCREEN_SETTINGS]);
        ok = win != nullptr;
        if (ok) win->scroll_y = win->content_h / 2; /* the scroll is carried over */
    }
    ~SettingsApp() {
        if (ok) app_shutdown(&app);
    }
    /* One theme change, press to drawn frame, in ms. */
    double change() {
        const auto t0 = Clock::now();
        settings_theme_cb(settings_of(&app)->settings_theme_button, &app);
        app_event_step(&app, nullptr);
        app_frame(&app);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
};

void BM_ThemeChangeToFirstSettingsFrame(benchmark::State &state) {
    static SettingsApp s;
    if (!s.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    double first = -1, most = 0;
    for (auto _ : state) {
        const double ms = s.change();
        if (first < 0) first = ms;
        most = std::max(most, ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["first_ms"] = first;
    state.counters["max_ms"] = most;
}

}  // namespace

BENCHMARK(BM_ThemeChangeToFirstSettingsFrame)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);
