/* One frame of the open emoji picker with a pack of 100 entries and with
 * one of 2,000: the grid is worked out when its inputs change and only the
 * rows in view are drawn, so the two should cost about the same (the
 * counter "per_100" of the 2,000 case is its time over the 100 case's of
 * the same run). Beside them, the rebuild a typed search character causes
 * on the 2,000 entries. Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh. */
#include <allegro5/allegro.h>
#include <allegro5/allegro_image.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "app_ctx.h"
#include "app_options.h"
#include "app_start.h"
#include "emoji_picker_screen.h"
#include "q_digest.h"
#include "q_files.h"
#include "q_hex.h"
#include "theme.h"
#include "window_bench_support.h"

namespace {

constexpr int kCell = 16, kColumns = 4;
const char *const kCategories[] = {"cat_faces", "cat_people", "cat_symbols", "cat_nature", "cat_food", "cat_things"};

/* A pack of entries names over one page of 4 x 4 coloured cells (entries
 * share cells), each with a category keyword. NULL when it cannot be
 * written. */
emoji_pack *make_pack(const std::string &dir, int entries) {
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/pages").c_str(), 0700);
    const std::string page = dir + "/pages/p.png";
    ALLEGRO_BITMAP *b = al_create_bitmap(kCell * kColumns, kCell * kColumns);
    if (!b) return nullptr;
    ALLEGRO_BITMAP *old = al_get_target_bitmap();
    al_set_target_bitmap(b);
    for (int i = 0; i < kColumns * kColumns; i++) {
        const float x = (float)(i % kColumns * kCell), y = (float)(i / kColumns * kCell);
        al_set_clipping_rectangle((int)x, (int)y, kCell, kCell);
        al_clear_to_color(
            al_map_rgb((unsigned char)(40 + 13 * i), (unsigned char)(200 - 9 * i), (unsigned char)(17 * i)));
    }
    al_reset_clipping_rectangle();
    al_set_target_bitmap(old);
    const bool saved = al_save_bitmap(page.c_str(), b);
    al_destroy_bitmap(b);
    unsigned char *png = nullptr;
    size_t png_len = 0;
    if (!saved || !q_file_read_bounded(page.c_str(), 1 << 20, &png, &png_len)) return nullptr;
    unsigned char digest[64];
    q_digest_blake2b512(png, png_len, digest);
    free(png);
    char hex[129];
    q_hex_encode_to(hex, sizeof hex, digest, sizeof digest);
    std::string m = "kestrune-emoji-pack-v1\nversion 1\ncell 16\npage p.png " + std::string(hex) + " 4 4\n";
    for (int i = 0; i < entries; i++) {
        char line[96];
        snprintf(line, sizeof line, "entry e%04d 0 %d %s,word%d\n", i, i % (kColumns * kColumns), kCategories[i % 6],
                 i);
        m += line;
    }
    return q_file_write_atomic((dir + "/pack").c_str(), m.data(), m.size()) ? pack_open(dir.c_str()) : nullptr;
}

struct PickerApp {
    app_ctx app;
    bool ok = false;
    emoji_pack *packs[2] = {};
    PickerApp() {
        static std::string data = window_bench_temp_dir("picker-bench");
        const char *argv[] = {"kestrune", "--data", data.c_str(), "--winsize", "480x720"};
        app_options opt;
        app_options_parse(&opt, 5, const_cast<char **>(argv));
        if (app_start(&app, &opt) != 0) return;
        packs[0] = make_pack(data + "/small", 100);
        packs[1] = make_pack(data + "/large", 2000);
        ok = packs[0] && packs[1];
    }
    ~PickerApp() {
        app.pack_emoji = nullptr;
        pack_free(packs[0]);
        pack_free(packs[1]);
        app_shutdown(&app);
    }
    /* Shows pack i in an open picker. */
    bool use(int i) {
        app.pack_emoji = packs[i];
        if (emoji_atlas_load(app.atlas_emoji, packs[i]) != EMOJI_ATLAS_OK) return false;
        if (!emoji_picker_is_open(&app)) emoji_picker_toggle(&app);
        for (int k = 0; k < EMOJI_RECENT_MAX; k++)
            emoji_recent_push(&app, ("e00" + std::to_string(10 + k)).c_str());
        emoji_recent_snapshot(&app);
        app.ui_mouse.x = 60;
        app.ui_mouse.y = 200; /* over a cell */
        return true;
    }
    void frame() {
        al_set_target_backbuffer(app.display);
        al_clear_to_color(theme_al_color(theme_slot::window));
        emoji_picker_draw(&app, 16, 40, 0.72f * 448, emoji_picker_height(&app));
        al_flip_display();
    }
};

PickerApp &picker() {
    static PickerApp p;
    return p;
}

double g_small_ns = 0;

void BM_PickerFrame(benchmark::State &state) {
    PickerApp &p = picker();
    if (!p.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    const int entries = (int)state.range(0);
    if (!p.use(entries == 100 ? 0 : 1)) return state.SkipWithError("the pack's pictures could not be built");
    p.frame();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        p.frame();
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        (double)state.iterations();
    if (entries == 100) g_small_ns = ns;
    if (entries != 100 && g_small_ns > 0) state.counters["per_100"] = ns / g_small_ns;
    state.counters["cells"] = (double)emoji_picker_of(&p.app)->picker.grid.count;
}

/* A search character typed: the grid of 2,000 entries worked out again. */
void BM_PickerSearchRebuild(benchmark::State &state) {
    PickerApp &p = picker();
    if (!p.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    if (!p.use(1)) return state.SkipWithError("the pack's pictures could not be built");
    const char *queries[2] = {"word1", "word2"};
    int k = 0;
    for (auto _ : state) {
        text_line_set(&emoji_picker_of(&p.app)->picker.search, queries[k ^= 1]);
        p.frame();
    }
    text_line_clear(&emoji_picker_of(&p.app)->picker.search);
}

}  // namespace

BENCHMARK(BM_PickerFrame)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PickerSearchRebuild)->Unit(benchmark::kMicrosecond);
