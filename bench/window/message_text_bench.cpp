/* Message text and the composer with the program's fonts (DejaVu at scale
 * 1), drawn into the display's back buffer. Needs a display: run under
 * tests/support/gui/run_with_xvfb.sh.
 *   a 4 KiB message of every block kind: md_height + md_draw, beside
 *     md_parse + md_to_text of the same text
 *   a frame of 30 one-paragraph messages (height and draw of each, then
 *     the flip), and 100 one-line previews
 *   a key typed at the end of a 4,000-byte composer (insert, wrap, draw),
 *     and Up followed by Down in it */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "../gui/gui_bench_support.h"
#include "composer.h"
#include "md_render.h"
#include "q_gui_text.h"
#include "q_markdown.h"
#include "rich_text.h"
#include "theme.h"
#include "ui_fonts.h"

namespace {

// Times the markdown renderer and the composer, with plain Allegro text drawing as a yardstick.
// The benchmarks that need fonts or a display first call env(), which sets up one shared Env, and
// skip themselves when its ok is false. They then build their input and choose the back buffer
// before the loop, so that only the work under test is timed. The composer benchmarks also share
// one static composer, refilled at the start of each run.
struct Env {
    bool ok = false;
    ui_fonts fonts = {};
    md_ctx md = {};
};

// Setup is tried once: after a failure ok stays false and later callers skip at once. This call
// gives gui_bench_env its real size; the benchmarks pass 0, 0 only after env() has succeeded, to
// get at the display.
Env &env() {
    static Env e;
    static bool tried = false;
    if (!tried) {
        tried = true;
        GuiBenchEnv &g = gui_bench_env(1024, 768);
        if (g.ok && ui_fonts_load(&e.fonts, 1280, 720) == UI_FONTS_LOADED) {
            md_ctx_set_fonts(&e.md, &e.fonts);
            e.ok = true;
            theme_set(THEME_DARK);
            ui_set_scale(1.0f);
        }
    }
    return e;
}

const std::string &message_4k() {
    static std::string text;
    if (text.empty()) {
        text =
            "# Release notes\n\n## What changed\n\n### In detail\n\n"
            "Text with **bold**, *italic*, `inline code`, ~~struck words~~, a [link](https://example.com/page) and "
            "https://example.org, @alice and #general.\n\n"
            "> A quote that runs over more than one line of the bubble, so that its bar is taller than a line.\n\n"
            "```\ncode block line one\n  indented\n```\n\n"
            "- first item\n- second **item**\n- third, with a longer text that wraps onto another line\n\n"
            "1. one\n2. two\n\n"
            "| Name | Role | Notes on the member | Joined | Devices |\n|---|---|---|---|---|\n"
            "| alice | admin | runs the instance | 2021 | 3 |\n| bob | member | new | 2023 | 1 |\n\n";
        // Filler is added until the text reaches 4,096 bytes, then the excess is cut. The text is
        // all ASCII, so the cut cannot split a character, though it can fall inside a word or a
        // style marker.
        while (text.size() < 4096)
            text += "More text to fill the message up to four kibibytes, with *some* **style** along the way. ";
        text.resize(4096);
    }
    return text;
}

void MessageHeightAndDraw(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display");
    const std::string &text = message_4k();
    al_set_target_backbuffer(gui_bench_env(0, 0).display);
    for (auto _ : state) {
        float h = md_height(&e.md, 440, text.c_str(), nullptr);
        // The message is centred on y = 10: with a height of 1,200 it would run from -590 to 610,
        // so its upper part lies above the window.
        benchmark::DoNotOptimize(md_draw(&e.md, 10, 10 - h / 2, 440, 226, 230, 238, text.c_str(), nullptr, nullptr));
    }
    // The flip comes after the loop, so showing the picture is not part of the time.
    al_flip_display();
}

// Measures the layout alone; the gap between this and MessageHeightAndDraw is roughly the cost of
// drawing. Nothing is drawn, so no target is set, but the fonts still come from env().
void MessageHeight(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display");
    const std::string &text = message_4k();
    for (auto _ : state)
        benchmark::DoNotOptimize(md_height(&e.md, 440, text.c_str(), nullptr));
}

// Works without a display, so it runs even where the others are skipped. md_to_text starts from
// the source text and not from doc, so the two calls are separate pieces of work. Both results are
// freed in every iteration, and that is timed too.
void MessageParseAndPlainText(benchmark::State &state) {
    const std::string &text = message_4k();
    for (auto _ : state) {
        MD_DOC doc = {};
        md_parse(text.c_str(), text.size(), RICHTEXT_MD_FLAGS, &doc);
        benchmark::DoNotOptimize(doc.count);
        md_doc_free(&doc);
        size_t n = 0;
        char *plain = md_to_text(text.c_str(), text.size(), RICHTEXT_MD_FLAGS, &n);
        benchmark::DoNotOptimize(plain);
        free(plain);
    }
}

/* The floor under the two above: Allegro's own multi-line text draw of the
 * same text made plain, at the same width and font. */
void MessagePlainTextDrawnByAllegro(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display");
    const std::string &text = message_4k();
    size_t n = 0;
    // Converted once before the loop, so that only the drawing is timed; the buffer is the
    // caller's to free.
    char *plain = md_to_text(text.c_str(), text.size(), RICHTEXT_MD_FLAGS, &n);
    al_set_target_backbuffer(gui_bench_env(0, 0).display);
    for (auto _ : state)
        q_gui_draw_multiline_text(e.fonts.font, al_map_rgb(226, 230, 238), 10, -300, 440, 0, 0, plain);
    free(plain);
    al_flip_display();
}

void FrameOfThirtyMessages(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display");
    std::string texts[30];
    // Every third message gets the longer ending, 10 of the 30, so the heights can differ within a
    // frame.
    for (int i = 0; i < 30; i++)
        texts[i] = "Message " + std::to_string(i) + ": see you at **noon** near the *station*, @alice; " +
                   std::string(i % 3 == 0 ? "and bring the map from last week's trip, please." : "ok?");
    al_set_target_backbuffer(gui_bench_env(0, 0).display);
    for (auto _ : state) {
        al_clear_to_color(theme_al_color(theme_slot::window));
        // Each message starts 6 pixels below the one before: a first height of 40 puts the second
        // at y = 46. None is left out for lying below the window's edge, so all 30 are measured
        // and drawn.
        float y = 0;
        for (const std::string &t : texts) {
            float h = md_height(&e.md, 360, t.c_str(), nullptr);
            md_draw(&e.md, 20, y, 360, 226, 230, 238, t.c_str(), nullptr, nullptr);
            y += h + 6;
        }
        // Here the flip is inside the loop, because a whole frame is being timed; a display that
        // waits for vertical sync would show up in the result.
        al_flip_display();
    }
}

void HundredPreviews(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display");
    std::string texts[100];
    for (int i = 0; i < 100; i++)
        texts[i] = "**Group " + std::to_string(i) + "** - the last message of the chat, long enough to be cut";
    al_set_target_backbuffer(gui_bench_env(0, 0).display);
    for (auto _ : state) {
        // The rows repeat after 40, so y runs from 0 to 39 * 19 = 741 and stays within the
        // 768-pixel window. The 100 previews overlap: rows 0 to 19 are drawn three times, rows 20
        // to 39 twice.
        for (int i = 0; i < 100; i++)
            md_draw_line(&e.md, 10, (float)(i % 40) * 19, 300, 226, 230, 238, "Bob: ", texts[i].c_str(), 1, nullptr,
                         nullptr);
    }
    al_flip_display();
}

// Returns the same static object each time, set back to a 4,000-byte draft. The library may run a
// benchmark function several times to settle its iteration count, and this gives each run the same
// start. An earlier reference sees the reset too.
composer &big_composer() {
    static composer c;
    composer_init(&c);
    std::string text;
    while (text.size() < 4000)
        text += "a longer draft of a message, typed over many lines; ";
    text.resize(4000);
    composer_set_text(&c, text.c_str());
    c.focused = 1;
    return c;
}

/* The floor: the same previews' visible text drawn plain by Allegro. */
void HundredPlainLinesDrawnByAllegro(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display");
    // The last three bytes are the UTF-8 form of the ellipsis that ends a cut preview. All 100
    // lines use this one string.
    const char *line = "Bob: Group 12 - the last message of the c\xE2\x80\xA6";
    al_set_target_backbuffer(gui_bench_env(0, 0).display);
    for (auto _ : state)
        for (int i = 0; i < 100; i++)
            q_gui_draw_text(e.fonts.font, al_map_rgb(226, 230, 238), 10, (float)(i % 40) * 19, 0, line);
    al_flip_display();
}

void ComposerKeyAtTheEnd(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display");
    composer &c = big_composer();
    al_set_target_backbuffer(gui_bench_env(0, 0).display);
    // Drawn once before timing, so that first-draw costs do not land on the first iteration.
    composer_draw(&c, e.fonts.font, 10, 10, 600, 40, 300, 0, nullptr);
    for (auto _ : state) {
        composer_key(&c, ALLEGRO_KEY_A, 'a', 0);
        composer_draw(&c, e.fonts.font, 10, 10, 600, 40, 300, 0, nullptr);
        // The typed letter is taken out again off the clock. Otherwise the draft would grow by a
        // byte per iteration, to 5,000 bytes after 1,000 of them, and the result would depend on
        // the iteration count.
        state.PauseTiming();
        composer_backspace(&c);
        state.ResumeTiming();
    }
}

void ComposerUpThenDown(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display");
    composer &c = big_composer();
    al_set_target_backbuffer(gui_bench_env(0, 0).display);
    composer_draw(&c, e.fonts.font, 10, 10, 600, 40, 300, 0, nullptr);
    // From the start, two steps down leave the cursor on the third line. Up then has a line to go
    // to, and the Down after it returns, so each iteration begins from the same line.
    composer_move(&c, COMPOSER_START, 0);
    composer_move(&c, COMPOSER_DOWN, 0);
    composer_move(&c, COMPOSER_DOWN, 0);
    for (auto _ : state) {
        composer_move(&c, COMPOSER_UP, 0);
        composer_move(&c, COMPOSER_DOWN, 0);
    }
}

}  // namespace

BENCHMARK(MessageHeightAndDraw)->Unit(benchmark::kMicrosecond);
BENCHMARK(MessageHeight)->Unit(benchmark::kMicrosecond);
BENCHMARK(MessageParseAndPlainText)->Unit(benchmark::kMicrosecond);
BENCHMARK(MessagePlainTextDrawnByAllegro)->Unit(benchmark::kMicrosecond);
// One iteration here is a whole frame, and in the next two a hundred lines, so these report in
// milliseconds.
BENCHMARK(FrameOfThirtyMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(HundredPreviews)->Unit(benchmark::kMillisecond);
BENCHMARK(HundredPlainLinesDrawnByAllegro)->Unit(benchmark::kMillisecond);
BENCHMARK(ComposerKeyAtTheEnd)->Unit(benchmark::kMicrosecond);
BENCHMARK(ComposerUpThenDown)->Unit(benchmark::kMicrosecond);
