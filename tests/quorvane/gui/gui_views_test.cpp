/* Hex view, syntax view and data grid operations, tooltips, layout names
 * and split panes, as tables of their edge cases. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;
using guitest::key_event;

// Most checks here call the functions or read the widget's data directly instead of sending
// events, so the window mainly serves as the parent that the constructors require.
class GuiViewsTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        win_ = q_gui_add_window(ctx_, "views", 0, 0, 300, 220);
        q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    }
    Q_GUI_WIDGET *W(int id) { return q_gui_get_widget(ctx_, id); }
    int win_ = -1;
};

// Shared by the whole file and never reset by the fixture, so a test sets it to 0 before the steps
// it counts.
int hex_calls = 0;
void on_hex(int, const unsigned char *, size_t, void *) { hex_calls++; }

TEST_F(GuiViewsTest, HexViewDataCaretAndKeys) {
    int h = q_gui_add_hexview(ctx_, win_, 0, 0, 300, 120);
    unsigned char bytes[20];
    for (int i = 0; i < 20; i++)
        bytes[i] = (unsigned char)i;
    q_gui_hexview_set_data(ctx_, h, bytes, 20);
    // The view must hold its own copy: changing the source after the call leaves its first byte at
    // 0.
    bytes[0] = 99;
    size_t size = 0;
    EXPECT_EQ(q_gui_hexview_get_data(ctx_, h, &size)[0], 0);
    EXPECT_EQ(size, 20u);
    // The caret may stand one past the last byte, where typing appends. For 20 bytes the highest
    // position is therefore 20, and 100 is brought down to it.
    q_gui_hexview_set_caret(ctx_, h, 100);
    EXPECT_EQ(q_gui_hexview_get_caret(ctx_, h), 20u);
    q_gui_hexview_set_data(ctx_, h, bytes, 0);
    EXPECT_EQ(q_gui_hexview_get_size(ctx_, h), 0u);
    EXPECT_EQ(q_gui_hexview_get_caret(ctx_, h), 0u);

    auto *hd = (Q_GUI_HEXVIEW_DATA *)W(h)->data;
    // Calls the key handler without any focus or event dispatch. The 4 is the number of rows
    // shown, so a page is 4 * 16 = 64 bytes in the cases below.
    auto key = [&](int k, int unichar = 0, unsigned mods = 0) {
        ALLEGRO_EVENT ev = key_event(ALLEGRO_EVENT_KEY_CHAR, k, unichar, mods, nullptr);
        return _hexview_handle_key(W(h), &ev, 4);
    };
    EXPECT_EQ(key(ALLEGRO_KEY_INSERT), 0);  // not editable: nothing used
    q_gui_hexview_set_editable(ctx_, h, 1);
    q_gui_hexview_set_callback(ctx_, h, on_hex, nullptr);
    hex_calls = 0;
    EXPECT_EQ(key(ALLEGRO_KEY_INSERT), 1);  // empty view: 64 bytes allocated
    EXPECT_EQ(hd->capacity, 64u);
    EXPECT_EQ(hd->size, 1u);
    EXPECT_EQ(hex_calls, 1);

    q_gui_hexview_set_data(ctx_, h, bytes, 3);
    q_gui_hexview_set_caret(ctx_, h, 3);
    hex_calls = 0;
    // At the end of the data the first digit appends a byte with that digit as its high half,
    // 0xA0, and caret_low marks that the low half is due. The second digit completes 0xAB and
    // moves the caret. Each digit calls the callback, hence 2 calls.
    key(ALLEGRO_KEY_A, 'a');
    EXPECT_EQ(hd->size, 4u);
    EXPECT_EQ(hd->data[3], 0xA0);
    EXPECT_EQ(hd->caret_low, 1);
    key(ALLEGRO_KEY_B, 'b');
    EXPECT_EQ(hd->data[3], 0xAB);
    EXPECT_EQ(hd->caret, 4u);
    EXPECT_EQ(hex_calls, 2);
    hex_calls = 0;
    // The key counts as used although nothing can be deleted, so the result is 1 while size and
    // callback count stay as they are. A letter that is no hex digit gives 0 instead.
    EXPECT_EQ(key(ALLEGRO_KEY_DELETE), 1);  // at the end: nothing
    q_gui_hexview_set_caret(ctx_, h, 0);
    EXPECT_EQ(key(ALLEGRO_KEY_BACKSPACE), 1);  // at 0: nothing
    EXPECT_EQ(hd->size, 4u);
    EXPECT_EQ(hex_calls, 0);
    EXPECT_EQ(key(ALLEGRO_KEY_G, 'g'), 0);

    std::vector<unsigned char> big(200, 7);
    q_gui_hexview_set_data(ctx_, h, big.data(), big.size());
    // Of 200 bytes at 16 per row, offset 37 lies in the row 32..47, which gives the Home and End
    // results. Page down from 190 is cut to the end at 200, but Down from 190 would reach 206 and
    // does not move at all. The modifier 2 is ALLEGRO_KEYMOD_CTRL.
    struct {
        int key;
        unsigned mods;
        size_t from, to;
    } moves[] = {
        {ALLEGRO_KEY_PGDN, 0, 10, 74},   {ALLEGRO_KEY_PGDN, 0, 190, 200}, {ALLEGRO_KEY_PGUP, 0, 70, 6},
        {ALLEGRO_KEY_PGUP, 0, 30, 0},    {ALLEGRO_KEY_HOME, 0, 37, 32},   {ALLEGRO_KEY_END, 0, 37, 47},
        {ALLEGRO_KEY_HOME, 2, 37, 0},    {ALLEGRO_KEY_END, 2, 37, 200},   {ALLEGRO_KEY_UP, 0, 5, 5},
        {ALLEGRO_KEY_DOWN, 0, 190, 190}, {ALLEGRO_KEY_DOWN, 0, 180, 196},
    };
    for (const auto &m : moves) {
        q_gui_hexview_set_caret(ctx_, h, m.from);
        key(m.key, 0, m.mods);
        EXPECT_EQ(hd->caret, m.to) << m.key << " from " << m.from;
    }
    /* The caret's row stays in view: rows 0..3 shown from scroll. */
    q_gui_hexview_set_caret(ctx_, h, 0);
    hd->scroll = 0;
    key(ALLEGRO_KEY_END, 0, ALLEGRO_KEYMOD_CTRL);
    // Offset 200 is in row 200 / 16 = 12. With 4 rows shown, the smallest scroll that includes it
    // is 9.
    EXPECT_EQ(hd->scroll, 12 - 4 + 1);
    /* A bytes-per-row field above 64 counts as 64. */
    hd->bytes_per_row = 1000;
    EXPECT_EQ(_hex_bytes_per_row(hd), 64);
    hd->bytes_per_row = 0;
    EXPECT_EQ(_hex_bytes_per_row(hd), 16);
}

TEST_F(GuiViewsTest, SyntaxViewTextSelectionAndScroll) {
    // The height is exactly 10 rows of 10 pixels plus the padding above and below; the scroll
    // cases further down depend on it.
    int s = q_gui_add_syntaxview(ctx_, win_, 0, 0, 200, 10 * 10 + 2 * ctx_->style.textarea_padding, 0);
    q_gui_syntaxview_set_text(ctx_, s, "one line\n");
    // A final newline opens an empty second line that counts too.
    EXPECT_EQ(q_gui_syntaxview_line_count(ctx_, s), 2);
    q_gui_syntaxview_set_text(ctx_, s, "0123456789");
    // An empty range is no selection, so the view does not become the owner recorded in
    // sel_syntax_id.
    q_gui_syntaxview_set_selection(ctx_, s, 4, 4);
    EXPECT_EQ(ctx_->sel_syntax_id, -1);
    q_gui_syntaxview_set_selection(ctx_, s, -5, 1000);
    auto *yd = (Q_GUI_SYNTAXVIEW_DATA *)W(s)->data;
    EXPECT_EQ(yd->sel_start, 0);
    EXPECT_EQ(yd->sel_end, 10);
    EXPECT_EQ(ctx_->sel_syntax_id, s);
    // The ends are stored in the order of a drag and may be reversed. The copy has to sort them: 7
    // and 2 give the characters 2..6.
    yd->sel_start = 7;
    yd->sel_end = 2;
    char *sel = q_gui_syntaxview_get_selected_text(ctx_, s);
    ASSERT_NE(sel, nullptr);
    EXPECT_STREQ(sel, "23456");
    // The returned string belongs to the caller and comes from malloc.
    free(sel);
    // The old offsets mean nothing in a new text, so replacing it also drops the selection and its
    // owner.
    q_gui_syntaxview_set_text(ctx_, s, "new");
    EXPECT_EQ(ctx_->sel_syntax_id, -1);
    EXPECT_EQ(q_gui_syntaxview_get_selected_text(ctx_, s), nullptr);
    q_gui_syntaxview_set_text(ctx_, s, nullptr);
    EXPECT_EQ(q_gui_syntaxview_get_text(ctx_, s), nullptr);
    EXPECT_EQ(q_gui_syntaxview_line_count(ctx_, s), 0);

    /* 100 lines in a view of 10 rows (8 + 2 pixels each). */
    std::string text;
    std::vector<size_t> starts;
    for (int i = 0; i < 100; i++) {
        starts.push_back(text.size());
        text += "line " + std::to_string(i) + "\n";
    }
    // Without the last newline there are exactly 100 lines, not 101 with an empty one at the end;
    // the expected 90 below rests on that.
    text.pop_back();
    q_gui_syntaxview_set_text(ctx_, s, text.c_str());
    struct {
        int line, first;
    } cases[] = {{50, 45}, {98, 90}, {2, 0}};
    for (const auto &c : cases) {
        q_gui_syntaxview_scroll_to(ctx_, s, (int)starts[(size_t)c.line] + 1);
        EXPECT_EQ(yd->first_line, c.first) << c.line;
    }
    /* The hit test: line 2 of the shown ones, third character. */
    yd->first_line = 10;
    float p = ctx_->style.textarea_padding;
    EXPECT_EQ(_syntax_offset_at(yd, builtin_font_, p + 2 * 8 + 1, p + 2 * 10 + 3, 0, 0, p), (int)starts[12] + 2);
    EXPECT_EQ(_syntax_offset_at(yd, builtin_font_, p + 500, p + 2 * 10 + 3, 0, 0, p), (int)starts[13] - 1);
    EXPECT_EQ(_syntax_offset_at(yd, builtin_font_, 0, 5000, 0, 0, p), (int)text.size());
}

TEST_F(GuiViewsTest, GridColumnsRowsAndSelection) {
    int g = q_gui_add_datagrid(ctx_, win_, 0, 0, 300, 200, nullptr, nullptr);
    auto *gd = (Q_GUI_DATAGRID_DATA *)W(g)->data;
    for (const char *t : {"A", "B", "C", "D"})
        q_gui_datagrid_add_column(ctx_, g, t, 50);
    EXPECT_EQ(gd->cols_capacity, 4u);
    // The fifth column exceeds the capacity of 4 and doubles it. A width of 0 selects the default
    // of 80; the call returns the column's index.
    EXPECT_EQ(q_gui_datagrid_add_column(ctx_, g, "E", 0), 4);
    EXPECT_EQ(gd->cols_capacity, 8u);
    EXPECT_EQ(q_gui_datagrid_get_col_width(ctx_, g, 4), 80);
    q_gui_datagrid_set_col_width(ctx_, g, 4, 5);
    EXPECT_EQ(q_gui_datagrid_get_col_width(ctx_, g, 4), 16);
    // Moving changes only the order of display. Titles, widths and cells keep their column index,
    // so position 2 now maps to column 0.
    q_gui_datagrid_move_col(ctx_, g, 0, 2);
    std::vector<std::string> shown;
    for (int pos = 0; pos < 3; pos++)
        shown.push_back(q_gui_datagrid_get_col_title(ctx_, g, q_gui_datagrid_col_at(ctx_, g, pos)));
    EXPECT_EQ(shown, (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(q_gui_datagrid_col_at(ctx_, g, 2), 0);
    EXPECT_EQ(q_gui_datagrid_col_at(ctx_, g, 9), -1);
    for (int r = 0; r < 10; r++) {
        std::string v = std::to_string(r);
        const char *cells[5] = {v.c_str(), nullptr, "x", "y", "z"};
        EXPECT_EQ(q_gui_datagrid_add_row(ctx_, g, cells), r);
    }
    // Stored rows have one cell for each column that existed when they were added, so a grid with
    // rows refuses a new column.
    EXPECT_EQ(q_gui_datagrid_add_column(ctx_, g, "late", 10), -1);
    EXPECT_STREQ(q_gui_datagrid_get_cell(ctx_, g, 3, 1), "");
    EXPECT_EQ(q_gui_datagrid_get_cell(ctx_, g, 10, 0), nullptr);
    q_gui_datagrid_set_scroll(ctx_, g, 50);
    // Scrolling may go on until only the last row is at the top: with 10 rows the limit is 9.
    EXPECT_EQ(q_gui_datagrid_get_scroll(ctx_, g), 9);
    q_gui_datagrid_set_multi_select(ctx_, g, 1);
    for (int r : {1, 4, 7})
        q_gui_datagrid_select_row(ctx_, g, r, 1);
    uint32_t out[2] = {99, 99};
    // The result is the full number of selected rows, 3, while only the 2 that fit are written,
    // lowest first. A caller must not take the result as the number of entries filled.
    EXPECT_EQ(q_gui_datagrid_get_selected_rows(ctx_, g, out, 2), 3);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 4u);
    int calls = 0;
    gd->callback = [](int, int, void *c) { (*(int *)c)++; };
    gd->user_data = &calls;
    // Row 10 is one past the end. The call is ignored: no callback, and the selection stays on 7,
    // the row selected last.
    q_gui_datagrid_set_selected(ctx_, g, 10);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(q_gui_datagrid_get_selected(ctx_, g), 7);
    q_gui_datagrid_set_selected(ctx_, g, 2);
    EXPECT_EQ(calls, 1);
    q_gui_datagrid_clear_rows(ctx_, g);
    q_gui_datagrid_set_scroll(ctx_, g, 50);
    EXPECT_EQ(q_gui_datagrid_get_scroll(ctx_, g), 0);
}

// Reads the first column from top to bottom, in the order the rows have after a sort.
std::vector<std::string> column(Q_GUI_CTX *ctx, int g) {
    std::vector<std::string> v;
    for (int r = 0; r < q_gui_datagrid_get_row_count(ctx, g); r++)
        v.push_back(q_gui_datagrid_get_cell(ctx, g, r, 0));
    return v;
}

TEST_F(GuiViewsTest, GridSortIsStableAndKeepsColoursWithRows) {
    struct Case {
        std::vector<std::string> cells;
        int dir;
        std::vector<std::string> want;
    } cases[] = {
        {{"10", "9", "100"}, 1, {"9", "10", "100"}},
        {{"10", "9a", "100"}, 1, {"10", "100", "9a"}},
        {{"b", "A", "a"}, 1, {"A", "a", "b"}},
        {{"b", "A", "a"}, -1, {"b", "A", "a"}},
        {{"same", "same", "SAME"}, -1, {"same", "same", "SAME"}},
        {{"123456789012", "99", "000123456789011"}, 1, {"99", "000123456789011", "123456789012"}},
    };
    for (const auto &c : cases) {
        int g = q_gui_add_datagrid(ctx_, win_, 0, 0, 300, 200, nullptr, nullptr);
        q_gui_datagrid_add_column(ctx_, g, "v", 50);
        q_gui_datagrid_add_column(ctx_, g, "tag", 50);
        for (size_t i = 0; i < c.cells.size(); i++) {
            std::string tag = std::to_string(i);
            // The tag string and the array live for one pass only, so the sort later works on the
            // grid's own copies.
            const char *cells[2] = {c.cells[i].c_str(), tag.c_str()};
            q_gui_datagrid_add_row(ctx_, g, cells);
        }
        q_gui_datagrid_sort(ctx_, g, 0, c.dir);
        EXPECT_EQ(column(ctx_, g), c.want);
    }
    /* Colours follow their rows; the selection is cleared. */
    int g = q_gui_add_datagrid(ctx_, win_, 0, 0, 300, 200, nullptr, nullptr);
    q_gui_datagrid_add_column(ctx_, g, "v", 50);
    for (const char *v : {"c", "a", "b"}) {
        const char *cells[1] = {v};
        q_gui_datagrid_add_row(ctx_, g, cells);
    }
    q_gui_datagrid_set_row_color(ctx_, g, 0, al_map_rgb(255, 0, 0));  // "c"
    q_gui_datagrid_set_multi_select(ctx_, g, 1);
    q_gui_datagrid_select_row(ctx_, g, 1, 1);
    q_gui_datagrid_sort(ctx_, g, 0, 1);
    ALLEGRO_COLOR c;
    EXPECT_FALSE(q_gui_datagrid_get_row_color(ctx_, g, 0, &c));
    // The order is now a, b, c, so the red set on "c" at row 0 has moved to row 2.
    ASSERT_TRUE(q_gui_datagrid_get_row_color(ctx_, g, 2, &c));
    EXPECT_FLOAT_EQ(c.r, 1.0f);
    EXPECT_EQ(q_gui_datagrid_get_selected(ctx_, g), -1);
    EXPECT_EQ(q_gui_datagrid_get_selected_rows(ctx_, g, nullptr, 0), 0);
    int col = 0, dir = 0;
    EXPECT_TRUE(q_gui_datagrid_get_sort(ctx_, g, &col, &dir));
    EXPECT_EQ(col, 0);
    EXPECT_EQ(dir, 1);
    /* Rows can still be added after the sort shrank the cell array. */
    for (int i = 0; i < 40; i++) {
        const char *cells[1] = {"more"};
        ASSERT_GE(q_gui_datagrid_add_row(ctx_, g, cells), 0);
    }
    // Index 42 is the last of the 3 + 40 rows, so the colour storage must have kept up with the
    // rows added after the sort.
    q_gui_datagrid_set_row_color(ctx_, g, 42, al_map_rgb(0, 0, 255));
    /* One row only records the sort. */
    int one = q_gui_add_datagrid(ctx_, win_, 0, 0, 300, 200, nullptr, nullptr);
    q_gui_datagrid_add_column(ctx_, one, "v", 50);
    const char *cells[1] = {"x"};
    q_gui_datagrid_add_row(ctx_, one, cells);
    // With one row nothing is compared, so even a column that does not exist is recorded. Any
    // negative direction is stored as -1.
    q_gui_datagrid_sort(ctx_, one, 3, -7);
    EXPECT_TRUE(q_gui_datagrid_get_sort(ctx_, one, &col, &dir));
    EXPECT_EQ(col, 3);
    EXPECT_EQ(dir, -1);
}

TEST_F(GuiViewsTest, TooltipsNamesSplitPanesAndSavedLayouts) {
    int b = q_gui_add_button(ctx_, win_, "b", 0, 0, 50, 20, 0, nullptr, nullptr);
    q_gui_widget_set_tooltip(ctx_, b, "tip");
    EXPECT_STREQ(W(b)->tooltip, "tip");
    q_gui_widget_set_tooltip(ctx_, b, "");
    EXPECT_EQ(W(b)->tooltip, nullptr);
    q_gui_widget_set_name(ctx_, b, std::string(200, 'n').c_str());
    EXPECT_EQ(strlen(q_gui_widget_get_name(ctx_, b)), 127u);
    // Asked of a button, the ratio is the neutral 0.5 and not a read of foreign data.
    EXPECT_FLOAT_EQ(q_gui_splitpane_get_ratio(ctx_, b), 0.5f);

    // The records are placed in the context before their widgets exist. Giving a widget a name
    // looks for one with the same window title, key and kind and applies it.
    Q_GUI_PENDING_WIDGET rec[2] = {};
    strcpy(rec[0].window_title, "views");
    strcpy(rec[0].key, "split");
    rec[0].kind = Q_GUI_TYPE_SPLITPANE;
    rec[0].ratio = 0.99f;
    strcpy(rec[1].window_title, "views");
    strcpy(rec[1].key, "grid");
    rec[1].kind = Q_GUI_TYPE_DATAGRID;
    rec[1].ncols = 3;
    ctx_->pending_widgets = (Q_GUI_PENDING_WIDGET *)malloc(sizeof rec);
    memcpy(ctx_->pending_widgets, rec, sizeof rec);
    ctx_->pending_widgets_count = 2;
    int s1 = q_gui_add_splitpane(ctx_, win_, 0, 0, 100, 100, 0, 0.3f, nullptr, nullptr);
    int s2 = q_gui_add_splitpane(ctx_, win_, 0, 0, 100, 100, 0, 0.3f, nullptr, nullptr);
    q_gui_widget_set_name(ctx_, s1, nullptr);
    EXPECT_EQ(ctx_->pending_widgets[0].consumed, 0);  // NULL applies nothing
    // The first pane takes the record, its 0.99 cut to 0.95, and marks it consumed. The second
    // pane has the same name but finds nothing left and keeps 0.3.
    q_gui_widget_set_name(ctx_, s1, "split");
    q_gui_widget_set_name(ctx_, s2, "split");
    EXPECT_FLOAT_EQ(q_gui_splitpane_get_ratio(ctx_, s1), 0.95f);
    EXPECT_FLOAT_EQ(q_gui_splitpane_get_ratio(ctx_, s2), 0.3f);
    int g = q_gui_add_datagrid(ctx_, win_, 0, 0, 300, 200, nullptr, nullptr);
    for (int i = 0; i < 4; i++)
        q_gui_datagrid_add_column(ctx_, g, "c", 50);
    q_gui_widget_set_name(ctx_, g, "grid");
    // The record counts as consumed even though its 3 columns do not fit the grid's 4 and change
    // nothing.
    EXPECT_EQ(ctx_->pending_widgets[1].consumed, 1);
    EXPECT_EQ(q_gui_datagrid_get_col_visible(ctx_, g, 0), 1);  // 3 saved columns: not applied

    // With the limits reversed, the minimum is pulled down to the maximum, and the ratio of 0.95
    // follows to 0.4. Limits outside 0..1 are cut to that range.
    q_gui_splitpane_set_limits(ctx_, s1, 0.6f, 0.4f);
    auto *sd = (Q_GUI_SPLITPANE_DATA *)W(s1)->data;
    EXPECT_FLOAT_EQ(sd->min_ratio, 0.4f);
    EXPECT_FLOAT_EQ(sd->max_ratio, 0.4f);
    EXPECT_FLOAT_EQ(sd->ratio, 0.4f);
    q_gui_splitpane_set_limits(ctx_, s1, -1, 2);
    EXPECT_FLOAT_EQ(sd->min_ratio, 0);
    EXPECT_FLOAT_EQ(sd->max_ratio, 1);
    EXPECT_FLOAT_EQ(q_gui_splitpane_band(ctx_, s1), 12);
    q_gui_window_set_bitmaps(ctx_, 999, nullptr, nullptr, 0);
    EXPECT_TRUE(logged("q_gui_window_set_bitmaps: window 999 not found"));
}

TEST_F(GuiViewsTest, TooltipState) {
    int b = q_gui_add_button(ctx_, win_, "b", 10, 10, 50, 20, 0, nullptr, nullptr);
    q_gui_widget_set_tooltip(ctx_, b, "tip");
    q_gui_clock_pin(100);
    ctx_->tip_id = b;
    ctx_->tip_since = 100;
    ctx_->mouse_x = 20;
    ctx_->mouse_y = 20;
    ctx_->style.tooltip_delay = 0.5f;
    // 1 means the delay is still running, 2 that the tip is to be shown and 0 that there is none.
    // At 100 no time has passed since tip_since; at 101 the delay of 0.5 is over.
    EXPECT_EQ(_tooltip_due(ctx_), 1);
    q_gui_clock_pin(101);
    EXPECT_EQ(_tooltip_due(ctx_), 2);
    // A delay of 0 turns tooltips off instead of showing them at once.
    ctx_->style.tooltip_delay = 0;
    EXPECT_EQ(_tooltip_due(ctx_), 0);
    ctx_->style.tooltip_delay = 0.5f;
    // The new window lies above the button at the pointer's position 20,20, so the button is no
    // longer what the pointer is on.
    q_gui_add_window(ctx_, "cover", 0, 0, 100, 100);
    EXPECT_EQ(_tooltip_due(ctx_), 0);
    // This fixture does not undo the pin, so the test does it itself.
    q_gui_clock_pin(-1);
}

}  // namespace
