/* Loading the window's fonts, as at start-up and after a resize: every
 * font with its fallback fonts chained behind it (symbols and emoji, CJK,
 * the newer emoji) against the same fonts from DejaVu's folder alone, where
 * no fallback is found, in the same run. The counter "per_dejavu_only" of
 * the chained case is its time over the reference's. Beside them, the
 * width of a line of Japanese and emoji through the chain against a Latin
 * line of the same length through DejaVu. Needs no display. */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_ttf.h>
#include <benchmark/benchmark.h>

#include <chrono>

#include "q_gui_text.h"
#include "theme.h"
#include "ui_fonts.h"

namespace {

bool started() {
    static const bool ok = al_init() && al_init_font_addon() && al_init_ttf_addon();
    return ok;
}

/* Only DejaVu's folder: the fonts without any fallback. */
void dejavu_only() {
    const char *dirs[] = {"/usr/share/fonts/truetype/dejavu/"};
    font_set_search_dirs(dirs, 1);
}

double g_reference_ns = 0;

void BM_FontsLoad(benchmark::State &state) {
    if (!started()) return state.SkipWithError("Allegro's font add-ons did not start");
    const bool chained = state.range(0) != 0;
    if (chained)
        font_set_search_dirs(nullptr, 0);
    else
        dejavu_only();
    ui_fonts fonts{};
    if (ui_fonts_load(&fonts, 1280, 720) != UI_FONTS_LOADED) return state.SkipWithError("no fonts");
    const bool has_chain = al_get_fallback_font(fonts.font) != nullptr;
    ui_fonts_free(&fonts);
    if (has_chain != chained) return state.SkipWithError("the fallback fonts are not as expected");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (ui_fonts_load(&fonts, 1280, 720) != UI_FONTS_LOADED) return state.SkipWithError("no fonts");
        ui_fonts_free(&fonts);
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        (double)state.iterations();
    if (!chained) g_reference_ns = ns;
    if (chained && g_reference_ns > 0) state.counters["per_dejavu_only"] = ns / g_reference_ns;
    font_set_search_dirs(nullptr, 0);
}

/* 👍, 🇫🇷, a family and Japanese, against as many Latin letters. */
constexpr const char *kMixed =
    "\xF0\x9F\x91\x8D \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 "
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87";
constexpr const char *kLatin = "a bc deeee fghij";

double g_latin_ns = 0;

void BM_TextWidth(benchmark::State &state) {
    if (!started()) return state.SkipWithError("Allegro's font add-ons did not start");
    const bool mixed = state.range(0) != 0;
    font_set_search_dirs(nullptr, 0);
    ui_fonts fonts{};
    if (ui_fonts_load(&fonts, 1280, 720) != UI_FONTS_LOADED) return state.SkipWithError("no fonts");
    const char *text = mixed ? kMixed : kLatin;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(q_gui_text_width(fonts.font, text));
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        (double)state.iterations();
    if (!mixed) g_latin_ns = ns;
    if (mixed && g_latin_ns > 0) state.counters["per_latin"] = ns / g_latin_ns;
    ui_fonts_free(&fonts);
}

}  // namespace

BENCHMARK(BM_FontsLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextWidth)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
