/* The backups screen: the switch from the settings screen (as its button
 * does it) to the end of the backups screen's first frame, the first time
 * (the window is built) and afterwards; and one frame of the screen while
 * its status line stays the same (the wrapped status labels are kept)
 * against one in which the status line changes every frame (wrapped again),
 * and the status labels' step alone, kept or wrapped again.
 * Needs a display: run under tests/support/gui/run_with_xvfb.sh. No client
 * runs: the screen reads an all-zero backup status. Counters: first_ms, the
 * first switch (the goal: under 16 ms). */
#include <allegro5/allegro.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "app_ctx.h"
#include "app_loop.h"
#include "app_options.h"
#include "app_start.h"
#include "backup.h"

namespace {

using Clock = std::chrono::steady_clock;

struct BackupApp {
    app_ctx app;
    bool ok = false;
    double first_ms = -1;
    BackupApp() {
        char dir[] = "/tmp/kestrune-backup-bench-XXXXXX";
        static std::string data = mkdtemp(dir) ? dir : "/tmp";
        const char *argv[] = {"kestrune", "--data", data.c_str(), "--user", "alice"};
        app_options opt;
        app_options_parse(&opt, 5, const_cast<char **>(argv));
        ok = app_start(&app, &opt) == 0;
        if (!ok) return;
        app.screen = SCREEN_SETTINGS;
        app_frame(&app);
        app_frame(&app);
        const auto t0 = Clock::now();
        backup_open(&app, 1);
        app_frame(&app);
        first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    ~BackupApp() {
        if (ok) app_shutdown(&app);
    }
};

BackupApp &backup_app() {
    static BackupApp b;
    return b;
}

void BM_SettingsToBackups(benchmark::State &state) {
    BackupApp &b = backup_app();
    if (!b.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    for (auto _ : state) {
        state.PauseTiming();
        b.app.screen = SCREEN_SETTINGS;
        app_frame(&b.app);
        state.ResumeTiming();
        backup_open(&b.app, 1);
        app_frame(&b.app);
    }
    state.counters["first_ms"] = b.first_ms;
}

/* One frame of the backups screen, the status line unchanged or new. */
void BM_BackupFrame(benchmark::State &state) {
    BackupApp &b = backup_app();
    if (!b.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    const bool rewrap = state.range(0) != 0;
    b.app.screen = SCREEN_BACKUP;
    status_set(&b.app, STATUS_INFO, "Checking the key…");
    backup_frame(&b.app);
    int n = 0;
    for (auto _ : state) {
        if (rewrap)
            status_set(&b.app, STATUS_WARNING,
                       ++n % 2 ? "Tap again for a new key: the old one stops opening new backups, and you must save "
                                 "the new one. Copies of old backups someone kept still open with the old key."
                               : "Copied. Paste it into your password manager, then type the last group below.");
        backup_frame(&b.app);
    }
    state.SetLabel(rewrap ? "status changes every frame (re-wrap)" : "status unchanged (cache hit)");
}

/* The status line alone, as the frame fills it. */
void BM_StatusLabels(benchmark::State &state) {
    BackupApp &b = backup_app();
    if (!b.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    const bool rewrap = state.range(0) != 0;
    int n = 0;
    for (auto _ : state) {
        if (rewrap) b.app.status_text[0] = ++n % 2 ? 'C' : 'T';
        backup_status_text(&b.app);
    }
    state.SetLabel(rewrap ? "re-wrap" : "cache hit");
}

}  // namespace

BENCHMARK(BM_SettingsToBackups)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_BackupFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusLabels)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
