/* The highlighters as tables of line -> coloured runs, and goldens of the
 * hex view, each syntax mode, the data grid and a tooltip (built-in font). */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

/* Runs written as "colour:text|colour:text". */
std::string runs_of(int mode, const std::string &line, int index = 1, int header_lines = 0) {
    Q_GUI_SYNTAX_RUN runs[64];
    // The result is the number of runs found, which can exceed the 64 slots, so the loop below
    // checks both limits.
    int n = _syntax_line_runs(mode, line.data(), line.size(), index, header_lines, runs, 64);
    std::string out;
    for (int i = 0; i < n && i < 64; i++) {
        if (i) out += "|";
        // The text is cut out by start and length, so a wrong offset fails the comparison just as
        // a wrong colour does.
        out += std::to_string(runs[i].colour) + ":" + line.substr(runs[i].start, runs[i].length);
    }
    return out;
}

TEST(SyntaxHighlight, ModesAsRuns) {
    struct Case {
        int mode;
        std::string line;
        int index, header_lines;
        // Neighbouring pieces of one colour form a single run, as in "3:><!-- note -->", and
        // unclosed strings or comments run to the end of the line. In mode 5 a slash after
        // "return" opens a regex, but after the name b it is a division and stays uncoloured; a
        // slash inside brackets does not end the regex.
        std::string want;
    } cases[] = {
        {0, "plain \"text\" 12", 0, 0, "0:plain \"text\" 12"},
        {1, "Subject line", 0, 5, "1:Subject line"},
        {1, "From: someone", 1, 5, "2:From|0:: someone"},
        {1, "Body: not a header", 7, 5, "0:Body: not a header"},
        {1, ":leading colon", 1, 5, "0::leading colon"},
        {2, "{\"k\": -1.5e3, \"s\\\"q\": [true]}", 1, 0,
         "3:{|1:\"k\"|3::|0: |2:-1.5e3|3:,|0: |1:\"s\\\"q\"|3::|0: |3:[|0:true|3:]}"},
        {2, "\"open string \\", 1, 0, "1:\"open string \\"},
        {3, "<a href=\"x\">text</a><!-- note -->", 1, 0,
         "3:<|2:a|0: href=|1:\"x\"|3:>|0:text|3:</|2:a|3:><!-- note -->"},
        {3, "<tag attr='open", 1, 0, "3:<|2:tag|0: attr=|1:'open"},
        {3, "<!-- unclosed", 1, 0, "3:<!-- unclosed"},
        {4, "  - key: \"value\" # c", 1, 0, "0:  |3:-|0: |2:key|3::|0: |1:\"value\"|0: |3:# c"},
        {4, "# comment", 1, 0, "3:# comment"},
        {4, "-", 1, 0, "3:-"},
        {4, "url: http://x", 1, 0, "2:url|3::|0: http://x"},
        {5, "if (x) return /a[/]b/g; // c", 1, 0, "2:if|0: |3:(|0:x|3:)|0: |2:return|0: |1:/a[/]b/g|3:;|0: |3:// c"},
        {5, "a = b / c; `t", 1, 0, "0:a = b / c|3:;|0: |1:`t"},
        {5, "x = 0x1F /* c */ + 'q", 1, 0, "0:x = |2:0x1F|0: |3:/* c */|0: + |1:'q"},
        {5, "/unclosed regex \\", 1, 0, "1:/unclosed regex \\"},
        {6, "@@ -1 +1 @@", 1, 0, "4:@@ -1 +1 @@"},
        {6, "+added", 1, 0, "5:+added"},
        {6, "-gone", 1, 0, "6:-gone"},
        {6, " same", 1, 0, "0: same"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(runs_of(c.mode, c.line, c.index, c.header_lines), c.want) << c.mode << " " << c.line;
}

TEST(SyntaxHighlight, MoreRunsThanTheTableHolds) {
    // Each "1," gives a number run and a comma run of one character each, so 300 pairs make 600
    // runs.
    std::string line;
    for (int i = 0; i < 300; i++)
        line += "1,";
    Q_GUI_SYNTAX_RUN runs[4];
    int n = _syntax_line_runs(2, line.data(), line.size(), 1, 0, runs, 4);
    EXPECT_EQ(n, 600);  // counted, only four written
    // The fourth run is the second comma, at offset 3, so the last slot was filled in order.
    EXPECT_EQ(runs[3].start, 3u);
}

using GuiViewsDrawTest = guitest::GuiDrawTest;

TEST_F(GuiViewsDrawTest, HexViewTwoRowsSecondPadded) {
    int w = window(640, 60);
    int h = q_gui_add_hexview(ctx_, w, 0, 0, 640, 60);
    // The values run from 0x30 to 0x43, all printable ASCII from "0" to "C".
    unsigned char bytes[20];
    for (int i = 0; i < 20; i++)
        bytes[i] = (unsigned char)(0x30 + i);
    q_gui_hexview_set_data(ctx_, h, bytes, 20);
    q_gui_hexview_set_editable(ctx_, h, 1);
    q_gui_hexview_set_caret(ctx_, h, 17);
    guitest::expect_matches_golden(frame(640, 60), "hexview_twenty_bytes_two_rows");
    /* 40 bytes a row fit the line buffer (the sanitizer build checks). */
    ((Q_GUI_HEXVIEW_DATA *)q_gui_get_widget(ctx_, h)->data)->bytes_per_row = 40;
    // Not compared with a golden: these two frames only have to be drawn without overrunning the
    // buffer. The row length is written straight into the widget's data, and 1000 is far more than
    // the 20 bytes there are to show.
    frame(320, 60);
    ((Q_GUI_HEXVIEW_DATA *)q_gui_get_widget(ctx_, h)->data)->bytes_per_row = 1000;
    frame(320, 60);
}

TEST_F(GuiViewsDrawTest, SyntaxModesOneGoldenEach) {
    const char *texts[7] = {
        "plain text\nsecond line",
        "Subject: hello\nFrom: a@b\n\nbody: text",
        "{\"name\": \"x\", \"n\": -12.5,\n \"ok\": [true, null]}",
        "<p class=\"c\">hi</p>\n<!-- note -->",
        "key: \"v\"  # c\n  - item\nother: 3",
        "function f(a) {\n  return /x+/g.test('s'); // c\n}",
        "@@ -1,2 +1,2 @@\n-old\n+new\n same",
    };
    // The mode is also the index into texts and the suffix of the golden's name, so the order of
    // the texts must not change.
    for (int mode = 0; mode < 7; mode++) {
        SCOPED_TRACE(mode);
        // A new context for each mode keeps earlier windows out of the frame. It replaces ctx_
        // itself, so the fixture's teardown finds a live one.
        q_gui_destroy_ctx(&ctx_);
        ctx_ = q_gui_new_ctx(builtin_font_);
        q_gui_set_display(ctx_, display_);
        int w = window(240, 70);
        int s = q_gui_add_syntaxview(ctx_, w, 0, 0, 240, 70, mode);
        q_gui_syntaxview_set_text(ctx_, s, texts[mode]);
        // Only this mode's golden also covers selected text.
        if (mode == 2) q_gui_syntaxview_set_selection(ctx_, s, 3, 7);
        guitest::expect_matches_golden(frame(240, 70), "syntax_mode_" + std::to_string(mode));
    }
}

TEST_F(GuiViewsDrawTest, GridSortMarkColouredRowsAndEmpty) {
    int w = window(260, 110);
    int g = q_gui_add_datagrid(ctx_, w, 0, 0, 260, 110, nullptr, nullptr);
    q_gui_datagrid_add_column(ctx_, g, "Name", 110);
    q_gui_datagrid_add_column(ctx_, g, "Size", 70);
    const char *rows[4][2] = {{"white", "1"}, {"navy", "22"}, {"plain", "333"}, {"chosen", "4"}};
    for (auto &r : rows)
        q_gui_datagrid_add_row(ctx_, g, r);
    // Sorts by Size, descending: plain 333, navy 22, chosen 4, white 1. That is the order by
    // number; compared as text, "4" would come first. The calls below use row positions after the
    // sort, so they have to follow it.
    q_gui_datagrid_sort(ctx_, g, 1, -1);
    q_gui_datagrid_set_row_color(ctx_, g, 3, al_map_rgb(255, 255, 255));  // "white": black text
    q_gui_datagrid_set_row_color(ctx_, g, 1, al_map_rgb(0, 0, 64));       // "navy" after the sort
    q_gui_datagrid_set_selected(ctx_, g, 2);
    guitest::expect_matches_golden(frame(260, 110), "grid_sort_mark_coloured_rows");
    // Cleared with the sort, the row colours and the selection already set, so the grid is drawn
    // with no row left for them to apply to.
    q_gui_datagrid_clear_rows(ctx_, g);
    guitest::expect_matches_golden(frame(260, 110), "grid_empty");
}

TEST_F(GuiViewsDrawTest, TooltipNearTheBottomRightCornerStaysInside) {
    int w = window(200, 120);
    int b = q_gui_add_button(ctx_, w, "b", 150, 90, 40, 20, 0, nullptr, nullptr);
    q_gui_widget_set_tooltip(ctx_, b, "A tooltip text");
    ctx_->style.tooltip_delay = 0.5f;
    // The hover state is written straight into the context instead of being built up by mouse
    // events.
    ctx_->tip_id = b;
    ctx_->tip_since = 990;
    // The button's bottom right corner, 10 pixels from both edges of the frame, so a box placed
    // right of and below the mouse would not fit.
    ctx_->mouse_x = 190;
    ctx_->mouse_y = 110;
    ALLEGRO_BITMAP *bmp = frame(200, 120);
    guitest::expect_matches_golden(bmp, "tooltip_bottom_right_corner");
    /* Nothing drawn beyond the frame: the box is placed up and left. */
    EXPECT_EQ(_tooltip_due(ctx_), 2);
}

TEST_F(GuiViewsDrawTest, WindowBitmapsInThreeModes) {
    // Much smaller than the 100 by 80 window and of one solid colour, so a single pixel tells
    // whether the bitmap covers that spot.
    ALLEGRO_BITMAP *pic = al_create_bitmap(20, 10);
    al_set_target_bitmap(pic);
    al_clear_to_color(al_map_rgb(200, 30, 30));
    const struct {
        int mode;
        int x, y;
        // Mode 0 is red at 50,40, well outside the bitmap's own 20 by 10, but not at 50,5 near the
        // top. In mode 2 the bitmap keeps its size in the middle: it spans x 40 to 60, so 50 hits
        // it and 35 misses.
        bool red;
    } probes[] = {{0, 50, 5, false}, {0, 50, 40, true}, {1, 2, 2, true}, {2, 50, 40, true}, {2, 35, 40, false}};
    for (const auto &p : probes) {
        q_gui_destroy_ctx(&ctx_);
        ctx_ = q_gui_new_ctx(builtin_font_);
        int w = window(100, 80);
        // The same bitmap is handed to each new context, so destroying a context must leave it
        // intact. The test frees it at the end.
        q_gui_window_set_bitmaps(ctx_, w, pic, nullptr, p.mode);
        ALLEGRO_BITMAP *b = frame(100, 80);
        guitest::Rgba px = guitest::pixel(b, p.x, p.y);
        // Wide limits around the fill colour of 200, 30, 30, so slight differences in drawing do
        // not matter.
        EXPECT_EQ(px.r > 150 && px.g < 80, p.red) << p.mode << " " << p.x << "," << p.y;
    }
    // Makes sure pic is not the current drawing target when it is destroyed.
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(pic);
}

}  // namespace
