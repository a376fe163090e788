/* Theme and layout files: round trips, values from hostile files clamped or
 * ignored, files refused by size and type, layouts scaled to the current
 * display and kept for windows and widgets made later, and a failed write
 * that keeps the old file. */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "gui_support.h"
#include "q_gui_internal.h"
#include "test_support.h"

namespace {

using guitest::GuiTest;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Colours are compared as bytes because ALLEGRO_COLOR holds floats, and the tests care about the 0
// to 255 components that a theme file stores.
struct Bytes {
    unsigned char r, g, b, a;
    bool operator==(const Bytes &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// The floats go back to bytes through al_unmap_rgba, so colours that differ by less than one byte
// step count as equal.
Bytes bytes(ALLEGRO_COLOR c) {
    Bytes b;
    al_unmap_rgba(c, &b.r, &b.g, &b.b, &b.a);
    return b;
}

// Adds a temporary directory for the files and a supply of extra contexts, so that a test can save
// from one context and load into another.
class GuiFilesTest : public GuiTest {
protected:
    // The fixture keeps ownership of the context it returns. A test must not destroy it, or
    // TearDown would destroy it a second time.
    Q_GUI_CTX *fresh() {
        Q_GUI_CTX *c = q_gui_new_ctx(builtin_font_);
        others_.push_back(c);
        return c;
    }
    // The extra contexts go first, before the base class tears down, because they were created
    // with its builtin_font_.
    void TearDown() override {
        // The loop variable is a copy, so whatever the destroy call writes through its address
        // does not reach others_. The vector holds stale pointers afterwards and must not be read
        // again.
        for (Q_GUI_CTX *c : others_)
            q_gui_destroy_ctx(&c);
        GuiTest::TearDown();
    }
    std::vector<Q_GUI_CTX *> others_;
    TempDir dir_;
};

// ctx_ is the source and is recoloured in each round. A fresh context receives the file, so a
// value that matches there came through the file and not from an earlier round.
TEST_F(GuiFilesTest, ThemeRoundTripKeepsEveryColourAndNumber) {
    /* Every byte value 0..255 appears in some colour component. */
    ALLEGRO_COLOR *cols[] = {&ctx_->theme.bg_normal,
                             &ctx_->theme.bg_hover,
                             &ctx_->theme.bg_active,
                             &ctx_->theme.border_normal,
                             &ctx_->theme.border_hover,
                             &ctx_->theme.border_active,
                             &ctx_->theme.text_normal,
                             &ctx_->theme.text_hover,
                             &ctx_->theme.text_active,
                             &ctx_->theme.selection_color,
                             &ctx_->style.scrollbar_track_color,
                             &ctx_->style.scrollbar_thumb_color,
                             &ctx_->style.global_scrollbar_track_color,
                             &ctx_->style.global_scrollbar_thumb_color,
                             &ctx_->style.global_scrollbar_thumb_border_color,
                             &ctx_->style.grip_color,
                             &ctx_->style.link_color_normal,
                             &ctx_->style.link_color_hover};
    // There are 18 colours and four components in each, so one round uses 72 consecutive values.
    // That is where the 72 below comes from: a colour added to the list changes the step needed
    // between rounds.
    const size_t n = sizeof cols / sizeof cols[0];
    for (int round = 0; round < 4; round++) {
        Q_GUI_CTX *dst = fresh();
        for (size_t i = 0; i < n; i++) {
            // Consecutive colours start 4 apart and rounds 72 apart, so the values run on without
            // a gap. The last one is 3 * 72 + 17 * 4 = 284, whose alpha is 287. The run 0 to 287
            // wraps at 256 and so covers each byte value.
            int v = (int)(round * 72 + i * 4);
            *cols[i] = al_map_rgba(v % 256, (v + 1) % 256, (v + 2) % 256, (v + 3) % 256);
        }
        // 7.5 has an exact float value, so the check after loading can ask for equality instead of
        // closeness.
        ctx_->theme.corner_rx = 7.5f;
        ctx_->style.titlebar_h = 33;
        ctx_->style.combobox_max_visible = 9;
        ctx_->style.shape_mode = 1;
        std::string path = dir_.file("theme" + std::to_string(round) + ".json");
        ASSERT_EQ(q_gui_save_theme_json(ctx_, path.c_str()), 0);
        // The window and the button are made before the load, with the destination's own theme, so
        // that the last two checks show the load reaching things that already exist.
        int win = q_gui_add_window(dst, "w", 0, 0, 100, 100);
        int btn = q_gui_add_button(dst, win, "b", 0, 0, 20, 20, 0, NULL, NULL);
        ASSERT_EQ(q_gui_load_theme_json(dst, path.c_str()), 0);
        for (size_t i = 0; i < n; i++) {
            // cols[i] points into ctx_, and the same byte offset in dst reaches the same member.
            // This works because theme and style are stored inside the context itself; a colour
            // behind a pointer could not be listed in cols.
            const ALLEGRO_COLOR *d =
                (const ALLEGRO_COLOR *)((const char *)dst + ((const char *)cols[i] - (const char *)ctx_));
            EXPECT_TRUE(bytes(*d) == bytes(*cols[i])) << "colour " << i << " round " << round;
        }
        EXPECT_EQ(dst->theme.corner_rx, 7.5f);
        EXPECT_EQ(dst->style.titlebar_h, 33);
        EXPECT_EQ(dst->style.combobox_max_visible, 9);
        EXPECT_EQ(dst->style.shape_mode, 1);
        /* The theme reaches existing windows and widgets. */
        EXPECT_TRUE(bytes(q_gui_get_window(dst, win)->theme.bg_hover) == bytes(ctx_->theme.bg_hover));
        EXPECT_TRUE(bytes(q_gui_get_widget(dst, btn)->theme.text_active) == bytes(ctx_->theme.text_active));
    }
}

// One file mixes good and bad members. The load must still return 0 and judge each member by
// itself, so a bad value does not stop the ones after it.
TEST_F(GuiFilesTest, ThemeValuesAreTruncatedClampedOrIgnored) {
    std::string path = dir_.file("t.json");
    // 1e999 is too large for a double and stands for infinity here, as the labels in the table
    // below say. The other bad values are wrong types, a colour with three components, and numbers
    // outside the accepted range.
    ASSERT_TRUE(
        write_file(path,
                   "{\"theme\": {\"bg_normal\": [300, 0, 0, 255], \"bg_hover\": [1, 2, 3],"
                   " \"text_normal\": \"red\", \"border_normal\": [1e999, 0, 0, 255],"
                   " \"corner_rx\": 1e999, \"corner_ry\": -3, \"border_thickness\": \"x\"},\r\n"
                   " \"style\": {\"listbox_default_item_height\": 0, \"combobox_max_visible\": 1e12,"
                   " \"dropmenu_max_visible\": -1e999, \"shape_mode\": 7, \"textarea_cursor_blink_period\": 1e9,"
                   " \"scroll_step\": -1e999, \"titlebar_h\": 40.5, \"grip_color\": [256.9, -1, 511, 1e3],"
                   " \"unknown\": 1}}"));
    // Copied before the load, to give the expected value for members that the file must leave
    // alone.
    Q_GUI_THEME before = ctx_->theme;
    ASSERT_EQ(q_gui_load_theme_json(ctx_, path.c_str()), 0);
    // A component outside 0 to 255 keeps its low byte and is not clamped: 300 - 256 = 44.
    EXPECT_TRUE(bytes(ctx_->theme.bg_normal) == (Bytes{44, 0, 0, 255}));
    // Three components are not enough for a colour, so the old one stays whole and is not partly
    // overwritten.
    EXPECT_TRUE(bytes(ctx_->theme.bg_hover) == bytes(before.bg_hover));
    EXPECT_TRUE(bytes(ctx_->theme.text_normal) == bytes(before.text_normal));
    // One infinite component rejects the whole colour, although the other three are usable.
    EXPECT_TRUE(bytes(ctx_->theme.border_normal) == bytes(before.border_normal));
    EXPECT_EQ(ctx_->theme.border_thickness, before.border_thickness);
    // The fraction is dropped first and then the low byte is kept: 256.9 gives 256 and then 0, -1
    // gives 255, 511 gives 255, and 1000 - 3 * 256 = 232.
    EXPECT_TRUE(bytes(ctx_->style.grip_color) == (Bytes{0, 255, 255, 232}));
    // Unlike colour components, these numbers are clamped to the nearest end of their range,
    // infinities included. The columns are doubles so that float and integer members fit in one
    // table. The last row is in range and must come through with its fraction.
    struct {
        const char *what;
        double got, want;
    } cases[] = {
        {"corner_rx inf", ctx_->theme.corner_rx, 4096},
        {"corner_ry -3", ctx_->theme.corner_ry, 0},
        {"row height 0", ctx_->style.listbox_default_item_height, 1},
        {"visible rows 1e12", (double)ctx_->style.combobox_max_visible, 256},
        {"visible rows -inf", (double)ctx_->style.dropmenu_max_visible, 1},
        {"shape mode 7", (double)ctx_->style.shape_mode, 1},
        {"blink 1e9 s", ctx_->style.textarea_cursor_blink_period, 60},
        {"scroll step -inf", ctx_->style.scroll_step, 0},
        {"titlebar 40.5", ctx_->style.titlebar_h, 40.5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // Correcting a value must leave a trace in the log, and the name of the member has to appear
    // there too.
    EXPECT_TRUE(logged("WARNING"));
    EXPECT_TRUE(logged("combobox_max_visible"));
}

TEST_F(GuiFilesTest, FilesRefusedBySizeTypeOrContentChangeNothing) {
    // Taken before the first load and compared after the whole loop, so a change made by one of
    // the files in the table would show.
    Q_GUI_STYLE style = ctx_->style;
    // The text is valid JSON followed by spaces, so its length is the reason to refuse it. The
    // replacement is as long as the part it covers, which keeps the size at one byte over the
    // limit.
    std::string big_theme(Q_GUI_THEME_FILE_MAX + 1, ' ');
    big_theme.replace(0, 2, "{}");
    std::string big_layout(Q_GUI_LAYOUT_FILE_MAX + 1, ' ');
    big_layout.replace(0, 15, "{\"windows\": []}");
    // Exactly at the limit, and expected to load: the limit itself is still allowed.
    std::string ok_layout(Q_GUI_LAYOUT_FILE_MAX, ' ');
    ok_layout.replace(0, 15, "{\"windows\": []}");
    // The name also serves as the file name, so it must be unique and must not contain a slash. A
    // file with neither known member is an empty theme and not an error, hence the 0 in the last
    // row.
    struct {
        const char *name;
        std::string content;
        bool layout;
        int want;
    } cases[] = {
        {"empty theme", "", false, -1},
        {"theme 1 MiB + 1", big_theme, false, -1},
        {"layout 4 MiB + 1", big_layout, true, -1},
        {"layout of 4 MiB", ok_layout, true, 0},
        {"not JSON", "{\"theme\": ", false, -1},
        {"array at the top", "[1, 2]", false, -1},
        {"windows not an array", "{\"windows\": {}}", true, -1},
        {"neither member", "{\"other\": 1}", false, 0},
    };
    for (const auto &c : cases) {
        std::string path = dir_.file(c.name);
        ASSERT_TRUE(write_file(path, c.content));
        int rc = c.layout ? q_gui_load_layout_json(ctx_, path.c_str()) : q_gui_load_theme_json(ctx_, path.c_str());
        EXPECT_EQ(rc, c.want) << c.name;
    }
    // Comparing the whole struct covers style members that are not named here. The file that
    // loaded with 0 is included, since it held nothing to apply.
    EXPECT_EQ(memcmp(&style, &ctx_->style, sizeof style), 0);

    /* A FIFO with no writer would block a plain open or read; a directory
     * opens on Linux. Both are refused at once. */
    std::string fifo = dir_.file("fifo");
    // Nobody opens the other end, so a loader that waited for a writer would hang the test here
    // and not just fail a check.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(q_gui_load_theme_json(ctx_, fifo.c_str()), -1);
    EXPECT_EQ(q_gui_load_layout_json(ctx_, fifo.c_str()), -1);
    EXPECT_EQ(q_gui_load_theme_json(ctx_, dir_.path().c_str()), -1);
    EXPECT_EQ(q_gui_load_layout_json(ctx_, dir_.path().c_str()), -1);

    EXPECT_EQ(q_gui_load_theme_json(ctx_, NULL), -1);
    EXPECT_EQ(q_gui_save_layout_json(NULL, fifo.c_str()), -1);
}

// A layout that does not exist yet still returns -1, but it gets a message of its own that names
// the path.
TEST_F(GuiFilesTest, MissingLayoutIsAFirstRun) {
    std::string path = dir_.file("none.json");
    EXPECT_EQ(q_gui_load_layout_json(ctx_, path.c_str()), -1);
    EXPECT_TRUE(logged("q_gui_load_layout_json: " + path + " not found (first run?)"));
}

// The layout is saved at 1920 by 1080 and loaded at half that size. Window A exists before the
// load and B is added after it, so both ways of applying an entry are covered.
TEST_F(GuiFilesTest, LayoutScalesToTheDisplayForNowAndLater) {
    Q_GUI_CTX *src = fresh();
    q_gui_set_display_size(src, 1920, 1080);
    q_gui_add_window(src, "A", 400, 200, 300, 200);
    q_gui_add_window(src, "B", 800, 600, 400, 300);
    std::string path = dir_.file("layout.json");
    ASSERT_EQ(q_gui_save_layout_json(src, path.c_str()), 0);
    // The tab after the colon belongs to the writer's formatting, so this search fails if the
    // output style changes even when the value is right.
    EXPECT_NE(read_file(path).find("\"display_w\":\t1920"), std::string::npos);

    q_gui_set_display_size(ctx_, 960, 540);
    int a = q_gui_add_window(ctx_, "A", 0, 0, 50, 50);
    ASSERT_EQ(q_gui_load_layout_json(ctx_, path.c_str()), 0);
    Q_GUI_WINDOW *wa = q_gui_get_window(ctx_, a);
    // The position is halved with the display, 400 * 960 / 1920 = 200, while the size of this
    // existing window is expected as saved, 300 by 200.
    EXPECT_EQ(wa->x, 200);
    EXPECT_EQ(wa->y, 100);
    EXPECT_EQ(wa->w, 300);
    EXPECT_EQ(wa->h, 200);
    // No window is titled B yet, so its entry waits in the context.
    ASSERT_EQ(ctx_->pending_layout_count, 1);
    // Adding a window with the waiting title applies the entry in place of the geometry passed
    // here. In this case the size is scaled too: 400 by 300 becomes 200 by 150.
    Q_GUI_WINDOW *wb = q_gui_get_window(ctx_, q_gui_add_window(ctx_, "B", 0, 0, 50, 50));
    EXPECT_EQ(wb->x, 400);
    EXPECT_EQ(wb->y, 300);
    EXPECT_EQ(wb->w, 200);
    EXPECT_EQ(wb->h, 150);
}

TEST_F(GuiFilesTest, LayoutEntriesClampedAndClosedCopiesSkipped) {
    std::string path = dir_.file("l.json");
    // The first "dup" has bit 0 of its state clear, which means closed, and the second has it set.
    // No window is made for "later", so its entry must wait. The last two entries have no title to
    // match or are not objects at all.
    ASSERT_TRUE(write_file(path, R"({"version": 1, "windows": [
        {"title": "dup", "x": 11, "y": 11, "w": 111, "h": 111, "state": 0},
        {"title": "dup", "x": 22, "y": 22, "w": 122, "h": 122, "state": 1},
        {"title": "small", "x": -10, "y": 1e999, "w": 5, "h": 1e999, "state": 3, "z_value": 1e999},
        {"title": "wide", "x": 1000, "y": 10, "w": 5000, "h": 30, "norm_x": -1e999, "flags": "x"},
        {"title": "later", "x": 1e999, "y": -1e999, "w": 1e999, "h": 8, "state": 65},
        {"title": "", "x": 1, "y": 1, "w": 1, "h": 1},
        "not an object"]})"));
    // The file names no display size, and the expected values below are in its own units: an x of
    // 22 stays 22.
    q_gui_set_display_size(ctx_, 320, 240);
    int dup = q_gui_add_window(ctx_, "dup", 0, 0, 50, 50);
    int small = q_gui_add_window(ctx_, "small", 0, 0, 50, 50);
    int wide = q_gui_add_window(ctx_, "wide", 0, 0, 50, 50);
    // Read before the load, because a string in place of the number must leave the flags as they
    // were.
    int flags = q_gui_get_window(ctx_, wide)->flags;
    ASSERT_EQ(q_gui_load_layout_json(ctx_, path.c_str()), 0);
    Q_GUI_WINDOW *d = q_gui_get_window(ctx_, dup), *s = q_gui_get_window(ctx_, small),
                 *w = q_gui_get_window(ctx_, wide);
    // Geometry for a window that exists is fitted to the 320 by 240 display, with a smallest width
    // of 20. A window as wide as the display fits only at x 0, as in the "wide" rows. The mask
    // 0x43 picks bits 0, 1 and 6, and the wanted 3 means that bit 6 is clear.
    struct {
        const char *what;
        double got, want;
    } cases[] = {
        {"dup uses the open entry: x", d->x, 22},
        {"dup w", d->w, 122},
        {"dup is open", (double)(d->state & 1), 1},
        {"x -10 -> 0", s->x, 0},
        {"y inf -> 0", s->y, 0},
        {"w 5 -> 20", s->w, 20},
        {"h inf -> display height", s->h, 240},
        {"state minimised", (double)(s->state & 0x43), 3},
        {"z value clamped", (double)s->z_value, INT_MAX},
        {"x beyond display -> 0", w->x, 0},
        {"w 5000 -> display width", w->w, 320},
        {"norm_x -inf clamped", w->norm_x, -16},
        {"flags of the wrong type kept", (double)w->flags, (double)flags},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    /* The closed copy of "dup" is consumed, the untitled entry dropped. */
    ASSERT_EQ(ctx_->pending_layout_count, 1);
    // A waiting entry is bounded by 1 << 20 = 1048576 in either direction and not by the display,
    // so infinities become finite numbers before they are stored. Its state, 65, is bit 6 plus bit
    // 0 and is kept unchanged.
    const Q_GUI_PENDING_GEOM &p = ctx_->pending_layout[0];
    EXPECT_STREQ(p.title, "later");
    EXPECT_EQ(p.state, 65);
    EXPECT_EQ(p.x, 1 << 20);
    EXPECT_EQ(p.y, -(1 << 20));
    EXPECT_EQ(p.w, 1 << 20);
}

// Here the file is loaded before the window or its widgets exist, so their state has to wait and
// be claimed by name.
TEST_F(GuiFilesTest, SplitPaneAndGridStateComeBackByName) {
    Q_GUI_CTX *src = fresh();
    int win = q_gui_add_window(src, "tools", 0, 0, 300, 200);
    int sp = q_gui_add_splitpane(src, win, 0, 0, 300, 200, 0, 0.3f, NULL, NULL);
    int grid = q_gui_add_datagrid(src, win, 0, 0, 300, 100, NULL, NULL);
    q_gui_widget_set_name(src, sp, "split");
    q_gui_widget_set_name(src, grid, "grid");
    for (const char *t : {"a", "b", "c"})
        q_gui_datagrid_add_column(src, grid, t, 50);
    // Width, visibility and order are changed on different columns or in different ways, so that
    // losing one of the three shows up in its own check.
    q_gui_datagrid_set_col_width(src, grid, 1, 77);
    q_gui_datagrid_set_col_visible(src, grid, 2, 0);
    q_gui_datagrid_move_col(src, grid, 2, 0);
    std::string path = dir_.file("widgets.json");
    ASSERT_EQ(q_gui_save_layout_json(src, path.c_str()), 0);

    ASSERT_EQ(q_gui_load_layout_json(ctx_, path.c_str()), 0);
    // One waiting entry for the split pane and one for the grid.
    ASSERT_EQ(ctx_->pending_widgets_count, 2);
    int w2 = q_gui_add_window(ctx_, "tools", 0, 0, 300, 200);
    // Starts at 0.5, not the saved 0.3, so the later check cannot pass by accident.
    int sp2 = q_gui_add_splitpane(ctx_, w2, 0, 0, 300, 200, 0, 0.5f, NULL, NULL);
    int g2 = q_gui_add_datagrid(ctx_, w2, 0, 0, 300, 100, NULL, NULL);
    for (const char *t : {"a", "b", "c"})
        q_gui_datagrid_add_column(ctx_, g2, t, 50);
    // Naming the widgets is what lets the saved state find them. It comes last here, when the grid
    // already has the three columns that the state describes.
    q_gui_widget_set_name(ctx_, sp2, "split");
    q_gui_widget_set_name(ctx_, g2, "grid");
    EXPECT_FLOAT_EQ(q_gui_splitpane_get_ratio(ctx_, sp2), 0.3f);
    EXPECT_EQ(q_gui_datagrid_get_col_width(ctx_, g2, 1), 77);
    EXPECT_EQ(q_gui_datagrid_get_col_visible(ctx_, g2, 2), 0);
    // The expected order is read from the source grid, so the test compares the two grids without
    // spelling out how a move shifts the other columns.
    for (int pos = 0; pos < 3; pos++)
        EXPECT_EQ(q_gui_datagrid_col_at(ctx_, g2, pos), q_gui_datagrid_col_at(src, grid, pos)) << pos;
}

// Two windows share a title and one of them is closed: the open one is written. A closed window
// whose title nobody else uses is still written.
TEST_F(GuiFilesTest, ClosedCopyOfATitleIsNotSaved) {
    int old = q_gui_add_window(ctx_, "same", 0, 0, 60, 60);
    q_gui_close_window(ctx_, old);
    q_gui_add_window(ctx_, "same", 5, 5, 70, 70);
    int lone = q_gui_add_window(ctx_, "lone", 0, 0, 60, 60);
    q_gui_close_window(ctx_, lone);
    std::string path = dir_.file("s.json");
    ASSERT_EQ(q_gui_save_layout_json(ctx_, path.c_str()), 0);
    std::string text = read_file(path);
    size_t first = text.find("\"same\"");
    ASSERT_NE(first, std::string::npos);
    // Searching again from just past the first match proves that the title occurs once.
    EXPECT_EQ(text.find("\"same\"", first + 1), std::string::npos);
    EXPECT_NE(text.find("\"lone\""), std::string::npos);
}

TEST_F(GuiFilesTest, FailedWriteReturnsMinusOneAndKeepsTheOldFile) {
    std::string path = dir_.file("theme.json");
    ASSERT_TRUE(write_file(path, "old"));
    // Four windows make the layout text longer than the 100 bytes allowed below, so that this save
    // must fail as well.
    for (int i = 0; i < 4; i++)
        q_gui_add_window(ctx_, "a window", 0, 0, 60, 60);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the save can report.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // The soft limit alone is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The results are kept and checked later. A failed ASSERT here would leave the test with the
    // limit still in force, and test output sent to a file could run into it.
    int theme_rc = q_gui_save_theme_json(ctx_, path.c_str());
    int layout_rc = q_gui_save_layout_json(ctx_, path.c_str());
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(theme_rc, -1);
    EXPECT_EQ(layout_rc, -1);
    // Both saves aimed at this path, so neither may have truncated or replaced it before its own
    // write had succeeded.
    EXPECT_EQ(read_file(path), "old");
    // The same call works once the limit is back, which shows that the limit caused the failure.
    EXPECT_EQ(q_gui_save_theme_json(ctx_, path.c_str()), 0);
    EXPECT_NE(read_file(path), "old");
}

}  // namespace
