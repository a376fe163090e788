/*
 * Drives the window calls of the GUI on a live context and checks the window records they leave
 * behind. The tests share ctx_ from the GuiTest fixture: they add windows, change them by id and
 * read the fields back through q_gui_get_window. Ids count up from 1 in a new context, and several
 * expectations rely on that. The window list runs from the bottom window to the top one, so the
 * string from order() shows the stacking with the topmost title last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

class GuiWindowTest : public GuiTest {
protected:
    // The stacking tests use one-letter titles, so the joined string can be checked in a single
    // comparison.
    std::string order() {
        std::string s;
        for (LIST_NODE *n = ctx_->windows->start; n; n = n->next)
            s += ((Q_GUI_WINDOW *)n->item_ptr)->title;
        return s;
    }
    // The z-order call is skipped when mode and value are both 0, so a plain add() shows the
    // stacking a window has from creation.
    int add(const char *title, int mode = 0, int value = 0) {
        int id = q_gui_add_window(ctx_, title, 0, 0, 100, 100);
        if (mode || value) q_gui_window_set_zorder(ctx_, id, mode, value);
        return id;
    }
};

TEST_F(GuiWindowTest, NewWindowTakesStyleAndContextDefaults) {
    // Set before the window is added, because the record takes its title bar height at creation.
    ctx_->style.titlebar_h = 30;
    int id = q_gui_add_window(ctx_, nullptr, 5, 6, 70, 80);
    EXPECT_EQ(id, 1);
    Q_GUI_WINDOW *w = q_gui_get_window(ctx_, id);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->title, "");
    EXPECT_EQ(w->state, Q_GUI_WIN_OPEN);
    EXPECT_EQ(w->flags, 0);
    EXPECT_EQ(w->wheel_scrollbar, -1);
    EXPECT_FLOAT_EQ(w->titlebar_h, 30);
    // The minimum does not enlarge the request: the window was asked for at 70 wide, and saved_w
    // below still holds 70.
    EXPECT_FLOAT_EQ(w->min_w, 120);
    EXPECT_FLOAT_EQ(w->min_h, 60);
    EXPECT_EQ(w->native_pos_x, INT_MIN);
    EXPECT_FLOAT_EQ(w->saved_w, 70);
    EXPECT_FLOAT_EQ(w->autofit_anchor_y, 6);
    int d = q_gui_add_window_default_size(ctx_, "d", 1, 2);
    EXPECT_EQ(d, 2);
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, d)->w, 120);
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, d)->h, 60);
    EXPECT_EQ(q_gui_get_window(ctx_, 99), nullptr);
    EXPECT_EQ(q_gui_add_window(nullptr, "x", 0, 0, 1, 1), -1);
    /* A long UTF-8 title is cut to 127 bytes on a character boundary. */
    std::string title(126, 'a');
    title += "\xc3\xa9";  // two bytes: would end at byte 128
    int t = q_gui_add_window(ctx_, title.c_str(), 0, 0, 1, 1);
    // 126 letters and a two-byte character make 128 bytes. Byte 127 would hold only half of the
    // character, so both of its bytes go and 126 remain.
    EXPECT_EQ(std::string(q_gui_get_window(ctx_, t)->title), std::string(126, 'a'));
}

// From the bottom up the modes rank 2, 3, 0, 1, 4, which is not their numeric order. Inside mode 3
// the smaller value lies lower, so E (1) comes before D (5).
TEST_F(GuiWindowTest, WindowsAreListedByZRank) {
    add("A", 0);
    add("B", 1);
    add("C", 2);
    add("D", 3, 5);
    add("E", 3, 1);
    add("F", 4);
    EXPECT_EQ(order(), "CEDABF");
}

TEST_F(GuiWindowTest, RaiseAndLowerMoveOnlyTheirModes) {
    struct Case {
        int mode;
        bool raise_moves;  // raised past a later window of the same mode
        bool lower_moves;  // lowered before an earlier window of the same mode
    } cases[] = {{0, true, true}, {1, false, false}, {2, false, false}, {3, false, false}, {4, true, false}};
    // Modes 0 and 4 let a window rise past its equals, only mode 0 lets it sink, and modes 1, 2
    // and 3 hold their order both ways.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        for (bool raising : {true, false}) {
            // A new context for each run puts the ids back to 1 and 2 and drops the order left by
            // the run before.
            q_gui_destroy_ctx(&ctx_);
            ctx_ = q_gui_new_ctx(builtin_font_);
            add("X");
            add("Y");
            q_gui_window_set_zorder(ctx_, 1, c.mode, 0);
            q_gui_window_set_zorder(ctx_, 2, c.mode, 0);
            const std::string before = order();
            // Built from the order found, so the check does not depend on whether X or Y starts at
            // the bottom.
            const std::string swapped{before[1], before[0]};
            // The start of the list is the bottom window, the one that has somewhere to go when
            // raised; the end is the one that can be lowered.
            int front = ((Q_GUI_WINDOW *)ctx_->windows->start->item_ptr)->id;
            int back = ((Q_GUI_WINDOW *)ctx_->windows->end->item_ptr)->id;
            if (raising) {
                q_gui_raise_window(ctx_, front);
                EXPECT_EQ(order(), c.raise_moves ? swapped : before);
            } else {
                q_gui_lower_window(ctx_, back);
                EXPECT_EQ(order(), c.lower_moves ? swapped : before);
            }
        }
    }
    /* A raised normal window stays behind an always-on-top one. */
    q_gui_destroy_ctx(&ctx_);
    ctx_ = q_gui_new_ctx(builtin_font_);
    int n = add("N");
    add("T", 1);
    add("M");
    q_gui_raise_window(ctx_, n);
    // N passes M, which has the same mode, and stops below T: NMT becomes MNT.
    EXPECT_EQ(order(), "MNT");
}

TEST_F(GuiWindowTest, UnknownZModeIsLoggedAndStoredAsNormal) {
    int a = add("A");
    q_gui_window_set_zorder(ctx_, a, 7, 9);
    EXPECT_EQ(q_gui_window_get_zorder(ctx_, a), 0);
    // Only the mode falls back; the value 9 given in the same call is kept.
    EXPECT_EQ(q_gui_window_get_zvalue(ctx_, a), 9);
    EXPECT_TRUE(logged("q_gui_window_set_zorder: unknown z_mode 7 for window 1"));
    EXPECT_TRUE(logged("falling back to Q_GUI_ZORDER_NORMAL"));
    // An unknown window also reads as 0, so this result alone does not tell it from a normal
    // window.
    EXPECT_EQ(q_gui_window_get_zorder(ctx_, 42), 0);
}

TEST_F(GuiWindowTest, TitleBarButtonsSitRightToLeft) {
    int id = q_gui_add_window(ctx_, "w", 10, 20, 300, 200);
    // Buttons are 24 wide, 4 in from the right edge and 26 apart: x is 282, 256 and 230 for
    // buttons 3, 2 and 1. With 0x500 button 2 is absent and button 1 moves up to 256, so no gap is
    // left.
    struct Case {
        int flags, button;
        bool present;
        float x;
    } cases[] = {
        {0x700, 3, true, 10 + 300 - 4 - 24},
        {0x700, 2, true, 10 + 300 - 4 - 24 - 26},
        {0x700, 1, true, 10 + 300 - 4 - 24 - 52},
        {0x500, 3, true, 10 + 300 - 4 - 24},
        {0x500, 1, true, 10 + 300 - 4 - 24 - 26},
        {0x500, 2, false, 0},
        {0x780, 3, false, 0},
        {0x700, 4, false, 0},
    };
    for (const Case &c : cases) {
        // Flags and button share one trace number: 0x700 with button 3 prints as 17923.
        SCOPED_TRACE(c.flags * 10 + c.button);
        q_gui_window_set_flags(ctx_, id, c.flags);
        float x = -1, y = -1, w = -1, h = -1;
        ASSERT_EQ(q_gui_window_button_rect(ctx_, id, c.button, &x, &y, &w, &h), c.present ? TRUE : FALSE);
        if (!c.present) continue;
        EXPECT_FLOAT_EQ(x, c.x);
        // Buttons are centred in a title bar 28 high: (28 - 24) / 2 is 2, and with size 16 further
        // down (28 - 16) / 2 is 6.
        EXPECT_FLOAT_EQ(y, 20 + 2);
        EXPECT_FLOAT_EQ(w, 24);
        EXPECT_FLOAT_EQ(h, 24);
    }
    ctx_->style.tb_btn_size = 16;
    q_gui_window_set_flags(ctx_, id, 0x400);
    float y = 0, w = 0;
    // Null may be passed for the outputs a caller does not want, here x and h.
    ASSERT_TRUE(q_gui_window_button_rect(ctx_, id, 3, nullptr, &y, &w, nullptr));
    EXPECT_FLOAT_EQ(w, 16);
    EXPECT_FLOAT_EQ(y, 20 + 6);
}

TEST_F(GuiWindowTest, PendingGeometriesOfOneTitleAreAllConsumedAndTheLastApplied) {
    Q_GUI_PENDING_GEOM geoms[4] = {};
    auto set = [](Q_GUI_PENDING_GEOM &g, const char *t, float x, float y, float w, float h, int state) {
        snprintf(g.title, sizeof g.title, "%s", t);
        g.x = x;
        g.y = y;
        g.w = w;
        g.h = h;
        g.state = state;
    };
    set(geoms[0], "Tools", 10, 20, 200, 100, 0);
    set(geoms[1], "Other", 1, 1, 10, 10, 0);
    set(geoms[2], "Tools", 30, -5, 5000, 150, Q_GUI_WIN_MINIMISED);
    set(geoms[3], "Tools", 50, 50, 0, 0, 0);
    // Marked as used beforehand. It is the last entry for this title, so x would become 50 if the
    // mark were ignored.
    geoms[3].consumed = 1;
    Q_GUI_PENDING_GEOM *arr = (Q_GUI_PENDING_GEOM *)malloc(sizeof geoms);
    memcpy(arr, geoms, sizeof geoms);
    // The test keeps arr, because the consumed marks are set in this same array and are read from
    // it below.
    ctx_->pending_layout = arr;
    ctx_->pending_layout_count = 4;
    int id = q_gui_add_window(ctx_, "Tools", 0, 0, 80, 80);
    Q_GUI_WINDOW *w = q_gui_get_window(ctx_, id);
    // Entries 0 and 2 both match and the later one wins, so x is 30 and not 10.
    EXPECT_FLOAT_EQ(w->x, 30);
    EXPECT_FLOAT_EQ(w->y, 0);                   // negative: reset to 0
    EXPECT_FLOAT_EQ(w->w, guitest::kDisplayW);  // clamped to the display
    EXPECT_FLOAT_EQ(w->h, 150);
    // The state of the entry is added to the open state and does not replace it.
    EXPECT_EQ(w->state, Q_GUI_WIN_OPEN | Q_GUI_WIN_MINIMISED);
    EXPECT_EQ(arr[0].consumed, 1);
    EXPECT_EQ(arr[1].consumed, 0);
    EXPECT_EQ(arr[2].consumed, 1);
    /* A second window of that title finds nothing left. */
    int again = q_gui_add_window(ctx_, "Tools", 7, 8, 90, 91);
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, again)->x, 7);
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, again)->w, 90);
}

TEST_F(GuiWindowTest, MaximisingTwiceRestoresTheRectangle) {
    int id = q_gui_add_window(ctx_, "w", 12.5f, 7, 100, 90);
    // Minimised first, to show that maximising also clears the minimised state.
    q_gui_minimize_window(ctx_, id);
    q_gui_maximize_window(ctx_, id);
    Q_GUI_WINDOW *w = q_gui_get_window(ctx_, id);
    EXPECT_EQ(q_gui_window_is_maximised(ctx_, id), 1);
    EXPECT_EQ(q_gui_window_is_minimised(ctx_, id), 0);
    EXPECT_FLOAT_EQ(w->x, 0);
    EXPECT_FLOAT_EQ(w->w, guitest::kDisplayW);
    EXPECT_FLOAT_EQ(w->h, guitest::kDisplayH);
    // The same call works as a toggle. The fraction in 12.5 shows that the saved rectangle is not
    // rounded.
    q_gui_maximize_window(ctx_, id);
    EXPECT_EQ(q_gui_window_is_maximised(ctx_, id), 0);
    EXPECT_FLOAT_EQ(w->x, 12.5f);
    EXPECT_FLOAT_EQ(w->y, 7);
    EXPECT_FLOAT_EQ(w->w, 100);
    EXPECT_FLOAT_EQ(w->h, 90);
    /* On a virtual canvas the window covers the canvas. */
    q_gui_set_virtual_size(ctx_, 800, 600);
    q_gui_maximize_window(ctx_, id);
    EXPECT_FLOAT_EQ(w->w, 800);
    EXPECT_FLOAT_EQ(w->h, 600);
}

TEST_F(GuiWindowTest, OpenCloseMinimiseAndTopmost) {
    int a = add("A"), b = add("B");
    int wid = q_gui_add_textarea(ctx_, b, 0, 0, 10, 10, 0, 0, nullptr, nullptr);
    q_gui_set_focus(ctx_, wid);
    EXPECT_EQ(q_gui_get_topmost_open_window(ctx_), b);
    q_gui_close_window(ctx_, b);
    // Closing a window takes the focus away from a widget inside it.
    EXPECT_EQ(q_gui_get_focus(ctx_), -1);
    EXPECT_EQ(q_gui_window_is_open(ctx_, b), 0);
    EXPECT_EQ(q_gui_get_topmost_open_window(ctx_), a);
    q_gui_minimize_window(ctx_, a);
    // A is minimised and B is closed, so neither counts and the answer is -1.
    EXPECT_EQ(q_gui_get_topmost_open_window(ctx_), -1);
    q_gui_restore_window(ctx_, a);
    q_gui_toggle_window(ctx_, b);
    EXPECT_EQ(q_gui_get_topmost_open_window(ctx_), b);
    q_gui_toggle_window(ctx_, b);
    EXPECT_EQ(q_gui_window_is_open(ctx_, b), 0);
    q_gui_open_window(ctx_, b);
    EXPECT_EQ(q_gui_window_is_open(ctx_, b), 1);
    EXPECT_EQ(q_gui_window_is_open(ctx_, 77), 0);
}

// 0x1 fits the width and 0x2 the height. 0x4 keeps the right edge: x goes from 100 to -70, and -70
// + 320 is still 250. 0x8 does the same for the bottom edge. With 0x10 the point (100, 50) becomes
// the centre of the new size, even when 0x4 and 0x8 are set too.
TEST_F(GuiWindowTest, AutofitFollowsItsFlags) {
    struct Case {
        int flags;
        float x, y, w, h;
    } cases[] = {
        // widgets reach x 300 and y 200; border 10 => m 20; titlebar 28
        {0x1, 100, 50, 320, 100},
        {0x2, 100, 50, 150, 248},
        {0x1 | 0x4, 100 - (320 - 150), 50, 320, 100},
        {0x2 | 0x8, 100, 50 - (248 - 100), 150, 248},
        {0x1 | 0x2 | 0x10 | 0x4 | 0x8, 100 - 160, 50 - 124, 320, 248},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // A new window for each case, because fitting changes the position and size that the next
        // case starts from.
        int id = q_gui_add_window(ctx_, "fit", 100, 50, 150, 100);
        q_gui_add_button(ctx_, id, "a", 250, 150, 50, 50, 1, nullptr, nullptr);
        // If this hidden button counted, the content would reach 950 instead of 300.
        int hidden = q_gui_add_button(ctx_, id, "h", 900, 900, 50, 50, 1, nullptr, nullptr);
        q_gui_widget_set_visible(ctx_, hidden, 0);
        q_gui_window_set_autofit(ctx_, id, c.flags, 10);
        q_gui_window_apply_autofit(ctx_, id);
        Q_GUI_WINDOW *w = q_gui_get_window(ctx_, id);
        EXPECT_FLOAT_EQ(w->x, c.x);
        EXPECT_FLOAT_EQ(w->y, c.y);
        EXPECT_FLOAT_EQ(w->w, c.w);
        EXPECT_FLOAT_EQ(w->h, c.h);
        EXPECT_FLOAT_EQ(w->content_w, 300);
        EXPECT_FLOAT_EQ(w->content_h, 200);
    }
    /* Small content keeps the minimum size; no title bar counts 0. */
    int small = q_gui_add_window(ctx_, "small", 0, 0, 500, 500);
    q_gui_window_set_flags(ctx_, small, Q_GUI_WIN_NO_TITLEBAR);
    q_gui_add_button(ctx_, small, "a", 0, 0, 10, 100, 1, nullptr, nullptr);
    q_gui_window_set_autofit(ctx_, small, 0x3, 0);
    q_gui_window_apply_autofit(ctx_, small);
    // The content is only 10 wide, so the minimum of 120 holds. The height of 100 is above its
    // minimum and gets nothing added for a title bar.
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, small)->w, 120);
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, small)->h, 100);
    q_gui_window_set_autofit(ctx_, 999, 1, 0);
    EXPECT_TRUE(logged("q_gui_window_set_autofit: window 999 not found"));
}

// Unlike autofit, this call takes in the hidden button: 200 + 20 gives 220 wide, and 100 + 20 + 28
// gives 148 high.
TEST_F(GuiWindowTest, FitWidgetsCountsHiddenWidgetsToo) {
    int id = q_gui_add_window(ctx_, "w", 0, 0, 10, 10);
    int b = q_gui_add_button(ctx_, id, "a", 0, 0, 200, 100, 1, nullptr, nullptr);
    q_gui_widget_set_visible(ctx_, b, 0);
    q_gui_window_fit_widgets(ctx_, id);
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, id)->w, 220);
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, id)->h, 100 + 20 + 28);
}

TEST_F(GuiWindowTest, SettersOfAppearanceAndLookups) {
    int id = add("A");
    int ok = q_gui_add_button(ctx_, id, "OK", 0, 0, 10, 10, 1, nullptr, nullptr);
    // A checkbox with the same label comes first, so the lookup has to check the widget type as
    // well as the text.
    q_gui_add_checkbox(ctx_, id, "Cancel", 0, 0, 10, 10, 0, nullptr, nullptr);
    int cancel = q_gui_add_button(ctx_, id, "Cancel", 0, 0, 10, 10, 1, nullptr, nullptr);
    EXPECT_EQ(q_gui_window_find_button(ctx_, id, "OK"), ok);
    EXPECT_EQ(q_gui_window_find_button(ctx_, id, "Cancel"), cancel);
    EXPECT_EQ(q_gui_window_find_button(ctx_, id, "None"), -1);
    EXPECT_EQ(q_gui_window_find_button(ctx_, id, nullptr), -1);
    q_gui_window_set_wheel_scrollbar(ctx_, id, -7);
    EXPECT_EQ(q_gui_get_window(ctx_, id)->wheel_scrollbar, -1);
    q_gui_window_set_caption(ctx_, id, "Caption");
    EXPECT_STREQ(q_gui_get_window(ctx_, id)->caption, "Caption");
    q_gui_window_set_caption(ctx_, id, nullptr);
    EXPECT_STREQ(q_gui_get_window(ctx_, id)->caption, "");
    // This address is only stored and compared; drawing with it would crash.
    ALLEGRO_BITMAP *fake = (ALLEGRO_BITMAP *)0x1;
    q_gui_window_set_tb_button_bitmaps(ctx_, id, 2, fake, nullptr, fake);
    q_gui_window_set_tb_button_bitmaps(ctx_, id, 4, fake, fake, fake);
    // Button numbers start at 1 and the array at 0, so button 2 is found at index 1.
    EXPECT_EQ(q_gui_get_window(ctx_, id)->tb_bitmaps[1][0], fake);
    EXPECT_EQ(q_gui_get_window(ctx_, id)->tb_bitmaps[1][1], nullptr);
    q_gui_window_set_flags(ctx_, id, 0x8d0);
    EXPECT_EQ(q_gui_window_get_flags(ctx_, id), 0x8d0);
    EXPECT_EQ(q_gui_window_get_flags(ctx_, 1234), 0);
}

}  // namespace
