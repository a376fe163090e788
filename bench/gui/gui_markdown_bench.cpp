/* Markdown, tree and layout benchmarks, each beside its reference in the
 * same run. Needs a display: run under tests/support/gui/run_with_xvfb.sh.
 *   q_gui_md_measure of a 4 KiB message vs md_parse plus md_to_text of it
 *   q_gui_md_draw of that message (a frame's markdown work; 16.7 ms frame)
 *   rebuilding the rows of a tree of 2,048 expanded nodes
 *   loading a layout of 1,000 windows into a context of 1,000 windows */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "gui_bench_support.h"
#include "q_gui_composites.h"
#include "q_gui_internal.h"
#include "q_gui_markdown.h"
#include "q_markdown.h"

namespace {

// Adds the markdown fonts and style to the shared display. The style has no initial value and is
// filled only when the display came up, so check ok before reading it.
struct Env {
    ALLEGRO_DISPLAY *display = nullptr;
    Q_GUI_MD_FONTS fonts = {};
    Q_GUI_MD_STYLE style;
    bool ok = false;
};

// Gives null when the font file is missing. The TTF addon must already be running, which is why
// env() calls gui_bench_env() first.
ALLEGRO_FONT *load(const char *file, int px) {
    return al_load_ttf_font((std::string("/usr/share/fonts/truetype/dejavu/") + file).c_str(), px, 0);
}

// Set-up is tried once; after a failure, each benchmark that needs the display sees ok false and
// skips instead of trying again. The fonts are kept for the life of the program.
Env &env() {
    static Env e;
    static bool tried = false;
    if (!tried) {
        tried = true;
        GuiBenchEnv &base = gui_bench_env(420, 400);
        if (base.ok) {
            e.display = base.display;
            // Filled by position, so this order must follow the members of Q_GUI_MD_FONTS: four
            // faces at 14, the monospaced one at 13, then bold at 22, 18 and 16.
            e.fonts = {load("DejaVuSans.ttf", 14),         load("DejaVuSans-Bold.ttf", 14),
                       load("DejaVuSans-Oblique.ttf", 14), load("DejaVuSans-BoldOblique.ttf", 14),
                       load("DejaVuSansMono.ttf", 13),     load("DejaVuSans-Bold.ttf", 22),
                       load("DejaVuSans-Bold.ttf", 18),    load("DejaVuSans-Bold.ttf", 16)};
            q_gui_md_style_init(&e.style, al_map_rgb(20, 20, 20), al_map_rgb(250, 250, 250), 17);
            // Only the regular font is required here; the other seven are not checked.
            e.ok = e.display && e.fonts.regular;
        }
    }
    return e;
}

// Mixes a heading, inline styles, lists, a code block, a quote and a table so that many kinds of
// block are exercised, then pads with one long paragraph.
std::string message() {
    std::string md =
        "# Release notes\n\nThis message has **bold**, *italic*, `code` and a [link](https://example.org/n).\n\n"
        "- first item\n- second item\n\n1. one\n2. two\n\n```\nint main(void) {\n    return 0;\n}\n```\n\n"
        "> A quoted line.\n\n| Name | Size |\n|---|---|\n| alpha | 12 |\n\n";
    while (md.size() < 4096)
        md += "Filler paragraph of the message, repeated to reach four kilobytes. ";
    // The padding loop may overshoot, so the text is cut to exactly 4,096 bytes. It is all ASCII,
    // so the cut cannot split a character.
    md.resize(4096);
    return md;
}

void BM_MdMeasure4K(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    std::string md = message();
    for (auto _ : state)
        benchmark::DoNotOptimize(q_gui_md_measure(&e.fonts, &e.style, 400, md.c_str()));
}
BENCHMARK(BM_MdMeasure4K)->Unit(benchmark::kMicrosecond);

// Draws nothing and so runs without a display. Each iteration parses the text, frees that
// document, then converts the raw markdown again, so the figure includes both passes and their
// frees.
void BM_MdParseToText4K_Reference(benchmark::State &state) {
    std::string md = message();
    for (auto _ : state) {
        MD_DOC doc = {};
        md_parse(md.data(), md.size(), Q_GUI_MD_DEFAULT_FLAGS, &doc);
        md_doc_free(&doc);
        size_t n;
        char *t = md_to_text(md.data(), md.size(), Q_GUI_MD_DEFAULT_FLAGS, &n);
        benchmark::DoNotOptimize(t);
        free(t);
    }
}
BENCHMARK(BM_MdParseToText4K_Reference)->Unit(benchmark::kMicrosecond);

// Measures and then draws in every iteration, whereas BM_MdLaterFrame4K only draws; the gap
// between the two is what the measuring adds to a frame.
void BM_MdFirstFrame4K(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    std::string md = message();
    al_set_target_backbuffer(e.display);
    for (auto _ : state) {
        float h = q_gui_md_measure(&e.fonts, &e.style, 400, md.c_str());
        al_clear_to_color(al_map_rgb(250, 250, 250));
        // Adding h makes the measured height part of a used result, so the measuring cannot be
        // dropped as dead work.
        benchmark::DoNotOptimize(q_gui_md_draw(&e.fonts, &e.style, 10, 0, 400, md.c_str()) + h);
        al_flip_display();
    }
}
BENCHMARK(BM_MdFirstFrame4K)->Unit(benchmark::kMicrosecond);

void BM_MdLaterFrame4K(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    std::string md = message();
    al_set_target_backbuffer(e.display);
    for (auto _ : state) {
        al_clear_to_color(al_map_rgb(250, 250, 250));
        benchmark::DoNotOptimize(q_gui_md_draw(&e.fonts, &e.style, 10, 0, 400, md.c_str()));
        al_flip_display();
    }
}
BENCHMARK(BM_MdLaterFrame4K)->Unit(benchmark::kMicrosecond);

// The cost of clearing and flipping alone; subtract it from the two frame benchmarks to see the
// markdown share.
void BM_EmptyFrame_Reference(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    al_set_target_backbuffer(e.display);
    for (auto _ : state) {
        al_clear_to_color(al_map_rgb(250, 250, 250));
        al_flip_display();
    }
}
BENCHMARK(BM_EmptyFrame_Reference)->Unit(benchmark::kMicrosecond);

void BM_TreeRebuild2048(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_GUI_CTX *ctx = q_gui_new_ctx(e.fonts.regular);
    int win = q_gui_add_window(ctx, "w", 0, 0, 300, 300);
    Q_GUI_TREE *t = q_gui_tree_create(ctx, win, 0, 0, 300, 300, NULL, NULL);
    for (int i = 0; i < Q_GUI_TREE_MAX_NODES; i++) {
        // Builds a tree with eight children per node: node 0 is the root, 1 to 8 hang under it, 9
        // to 16 under node 1, and node 2047 under 255. A parent always has a lower number than its
        // child, so it has been added first.
        int parent = i == 0 ? -1 : (i - 1) / 8;
        q_gui_tree_add(t, "node label", parent, NULL);
    }
    // Opens every node that has children by writing the flag directly, before the loop, so each
    // refresh walks the whole tree.
    for (int i = 0; i < t->node_count; i++)
        t->nodes[i].expanded = t->nodes[i].has_children;
    for (auto _ : state)
        q_gui_tree_refresh(t);
    // Reported so that a reader can confirm how many rows a rebuild produced; it must be read
    // before the tree is destroyed.
    state.counters["rows"] = t->row_count;
    q_gui_tree_destroy(&t);
    q_gui_destroy_ctx(&ctx);
}
BENCHMARK(BM_TreeRebuild2048)->Unit(benchmark::kMillisecond);

// The layout is saved once and then loaded repeatedly into the context it came from, so the window
// set matches the file on every pass. The file access by path is part of the timed work.
void BM_LayoutLoad1000(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no display (run under run_with_xvfb.sh)");
    Q_GUI_CTX *ctx = q_gui_new_ctx(e.fonts.regular);
    q_gui_set_display_size(ctx, 1920, 1080);
    for (int i = 0; i < 1000; i++)
        q_gui_add_window(ctx, ("window " + std::to_string(i)).c_str(), (float)i, (float)i, 200, 100);
    // mkstemp writes the final name into this array, so it must be writable. The descriptor is
    // closed at once because saving and loading take the path.
    char path[] = "/tmp/gui_layout_bench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return state.SkipWithError("no temporary file");
    close(fd);
    q_gui_save_layout_json(ctx, path);
    for (auto _ : state)
        benchmark::DoNotOptimize(q_gui_load_layout_json(ctx, path));
    unlink(path);
    q_gui_destroy_ctx(&ctx);
}
BENCHMARK(BM_LayoutLoad1000)->Unit(benchmark::kMillisecond);

}  // namespace
