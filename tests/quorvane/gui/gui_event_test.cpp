/*
 * Feeds hand-made Allegro events to the GUI one at a time and checks the state they leave in the
 * context, windows and widgets. The fixture's helpers wrap mouse events for a chosen display and
 * return the GUI's answer, 1 where it took the event and 0 where it left it to the application.
 * The clock is pinned, so time passes just where a test pins a new value, which makes tooltip and
 * double-click limits exact. Widget positions are relative to the window body, so under a title
 * bar 28 pixels have to be added to reach them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;
using guitest::key_event;
using guitest::mouse_event;
using guitest::wheel_event;

class GuiEventTest : public GuiTest {
protected:
    // The base set-up runs first, then the clock is pinned at 500, before any event is sent.
    void SetUp() override {
        GuiTest::SetUp();
        q_gui_clock_pin(500.0);
    }
    // The clock call takes no context, so the pin is not tied to ctx_ and has to be undone here
    // rather than with it.
    void TearDown() override {
        q_gui_clock_pin(-1);
        GuiTest::TearDown();
    }
    int send(const ALLEGRO_EVENT &ev) { return q_gui_process_event(ctx_, &ev); }
    // A default argument cannot name a member such as display_, so null stands for it here and in
    // the two helpers below.
    int move(float x, float y, ALLEGRO_DISPLAY *d = nullptr) {
        return send(mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, d ? d : display_));
    }
    int down(float x, float y, unsigned b = 1, ALLEGRO_DISPLAY *d = nullptr) {
        return send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, b, d ? d : display_));
    }
    int up(float x, float y, unsigned b = 1, ALLEGRO_DISPLAY *d = nullptr) {
        return send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, b, d ? d : display_));
    }
    Q_GUI_WINDOW *win(int id) { return q_gui_get_window(ctx_, id); }
};

// Callbacks are plain functions, so their counters live outside the fixture and keep their value
// between tests. A test sets them to 0 before counting.
int clicks = 0;
// Ignores the widget id, so clicks on different buttons add up in one counter.
void count_click(int, void *) { clicks++; }
int closes = 0;
void count_close(int, void *) { closes++; }

TEST_F(GuiEventTest, EventsBelongToTheirDisplay) {
    q_gui_set_event_queue(ctx_, queue_);
    int main_win = q_gui_add_window(ctx_, "main", 0, 0, 200, 150);
    int main_btn = q_gui_add_button(ctx_, main_win, "m", 10, 40, 80, 30, 0, count_click, nullptr);
    int det = q_gui_add_window(ctx_, "detached", 0, 0, 200, 150);
    q_gui_window_set_flags(ctx_, det, Q_GUI_WIN_NO_TITLEBAR);
    int det_btn = q_gui_add_button(ctx_, det, "d", 10, 40, 80, 30, 0, count_click, nullptr);
    ASSERT_EQ(q_gui_window_detach(ctx_, det, 0), 0);
    ALLEGRO_DISPLAY *nd = q_gui_window_get_display(ctx_, det);
    /* A press on the detached display reaches only the detached window. */
    EXPECT_EQ(down(20, 50, 1, nd), 1);
    EXPECT_TRUE(q_gui_get_widget(ctx_, det_btn)->state & Q_GUI_STATE_PRESSED);
    EXPECT_FALSE(q_gui_get_widget(ctx_, main_btn)->state & Q_GUI_STATE_PRESSED);
    EXPECT_EQ(ctx_->hover_display, nd);
    // Reset between press and release, because the click is counted on the release.
    clicks = 0;
    up(20, 50, 1, nd);
    EXPECT_EQ(clicks, 1);
    /* And the main display's press only the main window (body at y 40 + 28). */
    down(20, 80);
    EXPECT_TRUE(q_gui_get_widget(ctx_, main_btn)->state & Q_GUI_STATE_PRESSED);
    EXPECT_FALSE(q_gui_get_widget(ctx_, det_btn)->state & Q_GUI_STATE_PRESSED);
    up(20, 80);
    // Not reset since the detached button's click, so 2 means exactly one more from the main
    // window.
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(ctx_->hover_display, display_);

    /* The native close box without a callback hides the window. */
    EXPECT_EQ(send(guitest::display_event(ALLEGRO_EVENT_DISPLAY_CLOSE, nd, 0, 0)), 1);
    // Closing clears the open bit and leaves a hide request. The display itself still exists and
    // is used again below.
    EXPECT_EQ(win(det)->state & Q_GUI_WIN_OPEN, 0);
    EXPECT_EQ(win(det)->hide_request, 1);
    /* With a callback, the callback decides; still open afterwards means hidden. */
    q_gui_open_window(ctx_, det);
    q_gui_window_set_close_callback(ctx_, det, count_close, nullptr);
    closes = 0;
    EXPECT_EQ(send(guitest::display_event(ALLEGRO_EVENT_DISPLAY_CLOSE, nd, 0, 0)), 1);
    EXPECT_EQ(closes, 1);
    // count_close leaves the window open, so the request to hide must come from the event handling
    // itself.
    EXPECT_EQ(win(det)->hide_request, 1);
    /* Halt and resume drawing never come on X11: synthetic ones. */
    send(guitest::display_event(ALLEGRO_EVENT_DISPLAY_HALT_DRAWING, nd, 0, 0));
    EXPECT_EQ(q_gui_window_native_is_hidden(ctx_, det), 1);
    send(guitest::display_event(ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING, nd, 0, 0));
    EXPECT_EQ(q_gui_window_native_is_hidden(ctx_, det), 0);
    /* The main display's close is the application's. */
    EXPECT_EQ(send(guitest::display_event(ALLEGRO_EVENT_DISPLAY_CLOSE, display_, 0, 0)), 0);
}

TEST_F(GuiEventTest, ShiftBitsFollowLeftAndRightKeys) {
    // A character event says that shift is held but not which one, and no key press came before
    // it. The left bit is assumed, so releasing the right key changes nothing and releasing the
    // left one clears it.
    send(key_event(ALLEGRO_EVENT_KEY_CHAR, ALLEGRO_KEY_A, 'A', ALLEGRO_KEYMOD_SHIFT, display_));
    EXPECT_EQ(ctx_->modifiers, Q_GUI_MOD_LSHIFT);
    EXPECT_EQ(_key_mods_mask(ctx_), (unsigned)ALLEGRO_KEYMOD_SHIFT);
    EXPECT_EQ(send(key_event(ALLEGRO_EVENT_KEY_UP, ALLEGRO_KEY_RSHIFT, 0, 0, display_)), 0);
    EXPECT_EQ(ctx_->modifiers, Q_GUI_MOD_LSHIFT);
    send(key_event(ALLEGRO_EVENT_KEY_UP, ALLEGRO_KEY_LSHIFT, 0, 0, display_));
    EXPECT_EQ(ctx_->modifiers, 0);
    struct Case {
        int key;
        int bit;
    } cases[] = {{ALLEGRO_KEY_LCTRL, 1},  {ALLEGRO_KEY_RCTRL, 2}, {ALLEGRO_KEY_LSHIFT, 4},
                 {ALLEGRO_KEY_RSHIFT, 8}, {ALLEGRO_KEY_ALT, 16},  {ALLEGRO_KEY_ALTGR, 32}};
    for (const Case &c : cases) {
        send(key_event(ALLEGRO_EVENT_KEY_DOWN, c.key, 0, 0, display_));
        // Equality also shows that no second bit is set, and the release at the end of each round
        // brings the mask back to 0 for the next key.
        EXPECT_EQ(ctx_->modifiers, c.bit) << c.key;
        send(key_event(ALLEGRO_EVENT_KEY_UP, c.key, 0, 0, display_));
        EXPECT_EQ(ctx_->modifiers, 0);
    }
    send(key_event(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_RCTRL, 0, 0, display_));
    // Right control is already down and accounts for the control modifier, so no left bit is
    // added. Nothing accounts for alt, so its bit is filled in.
    send(key_event(ALLEGRO_EVENT_KEY_CHAR, ALLEGRO_KEY_C, 3, ALLEGRO_KEYMOD_CTRL | ALLEGRO_KEYMOD_ALT, display_));
    EXPECT_EQ(ctx_->modifiers, Q_GUI_MOD_RCTRL | Q_GUI_MOD_ALT);
    // Keys released while another window has the focus are not reported here, so held modifiers
    // would stick if they were not dropped.
    send(guitest::display_event(ALLEGRO_EVENT_DISPLAY_SWITCH_OUT, display_, 0, 0));
    EXPECT_EQ(ctx_->modifiers, 0);
}

TEST_F(GuiEventTest, TooltipRestsOnlyWithoutTheButtonAndWithinTwoPixels) {
    int w = q_gui_add_window(ctx_, "w", 0, 0, 200, 150);
    int b = q_gui_add_button(ctx_, w, "b", 10, 10, 80, 30, 0, nullptr, nullptr);
    q_gui_get_widget(ctx_, b)->tooltip = strdup("Help");
    /* With the button held no rest starts. */
    down(150, 100);
    move(20, 50);
    EXPECT_EQ(ctx_->tip_id, -1);
    up(20, 50);
    q_gui_clock_pin(600.0);
    // The button spans y 38 to 68 on screen, so (20, 50) is on it, and the rest starts at the
    // pinned 600.
    move(20, 50);
    EXPECT_EQ(ctx_->tip_id, b);
    EXPECT_DOUBLE_EQ(ctx_->tip_since, 600.0);
    // The tip falls due between 600.59 and 600.61, so redrawing has to go on a little past that
    // for it to appear without further events.
    EXPECT_NEAR(ctx_->redraw_until, 600.65, 1e-6);
    // 1 means that a rest is running, 2 that the tip should show, and 0, at the end of the test,
    // that there is none.
    EXPECT_EQ(_tooltip_due(ctx_), 1);
    q_gui_clock_pin(600.59);
    move(22, 48);  // within 2 pixels: the rest goes on
    EXPECT_EQ(_tooltip_due(ctx_), 1);
    q_gui_clock_pin(600.61);
    EXPECT_EQ(_tooltip_due(ctx_), 2);
    move(25, 50);  // 5 pixels from the start: restarts
    // The distance is taken from where the rest began, (20, 50), not from the last position, and
    // the new rest counts from the present clock.
    EXPECT_DOUBLE_EQ(ctx_->tip_since, 600.61);
    EXPECT_EQ(_tooltip_due(ctx_), 1);
    down(25, 50);
    EXPECT_EQ(ctx_->tip_id, -1);
    up(25, 50);
    // A delay of 0 turns tooltips off; it does not make them appear at once.
    ctx_->style.tooltip_delay = 0;
    move(30, 50);
    EXPECT_EQ(ctx_->tip_id, -1);
    EXPECT_EQ(_tooltip_due(ctx_), 0);
}

TEST_F(GuiEventTest, DoubleClicksByTimeAndDistance) {
    int w = q_gui_add_window(ctx_, "w", 0, 0, 200, 150);
    int b = q_gui_add_button(ctx_, w, "b", 10, 10, 80, 30, 0, nullptr, nullptr);
    struct Case {
        double dt;
        int dx;
        double dclick_time;
        bool yes;
    } cases[] = {{0.39, 4, 0.4, true}, {0.39, 5, 0.4, false}, {0.41, 0, 0.4, false}, {0.1, 0, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dx + c.dt);
        q_gui_set_double_click_time(ctx_, c.dclick_time);
        // Forgets the previous round's click. The clock goes back to 700 in each round, so an old
        // click could otherwise pair with the first press.
        ctx_->click_id = -1;
        q_gui_clock_pin(700.0);
        down(20, 50);
        up(20, 50);
        EXPECT_EQ(q_gui_double_clicked_widget(ctx_), -1);
        q_gui_clock_pin(700.0 + c.dt);
        down(20 + c.dx, 50);
        // The double click is reported on the second press, before the button is released.
        EXPECT_EQ(q_gui_double_clicked_widget(ctx_), c.yes ? b : -1);
        up(20 + c.dx, 50);
        EXPECT_EQ(q_gui_double_clicked_widget(ctx_), -1);  // valid until the next event
    }
}

TEST_F(GuiEventTest, TitleBarAndBodyMovesFollowTheFlags) {
    struct Case {
        int flags;
        float press_y;  // relative to the window top
        bool moves;
    } cases[] = {{0, 10, true}, {0x40, 10, false}, {0x80, 40, true}, {0xd0, 40, false}, {0xc0, 10, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        int id = q_gui_add_window(ctx_, "w", 50, 50, 150, 100);
        q_gui_window_set_flags(ctx_, id, c.flags);
        down(100, 50 + c.press_y);
        move(300, 50 + c.press_y + 30);  // far outside the window: a move keeps it
        // The pointer ends 30 right and 20 down from the press, so a window that moves goes from
        // 50, 50 to 80, 70. The detour before it must leave no trace.
        move(130, 50 + c.press_y + 20);
        up(130, 50 + c.press_y + 20);
        EXPECT_FLOAT_EQ(win(id)->x, c.moves ? 80 : 50);
        EXPECT_FLOAT_EQ(win(id)->y, c.moves ? 70 : 50);
        EXPECT_EQ(win(id)->state & Q_GUI_WIN_MOVING, 0);
        // Every case uses the same place, so the old window is closed before it can take the next
        // press.
        q_gui_close_window(ctx_, id);
    }
}

TEST_F(GuiEventTest, GripResizesDownToTheMinimum) {
    int id = q_gui_add_window(ctx_, "w", 10, 10, 200, 150);
    q_gui_window_set_flags(ctx_, id, Q_GUI_WIN_GRIP);
    // 3 pixels in from the corner at 210, 160, which is on the grip.
    down(10 + 200 - 3, 10 + 150 - 3);
    move(250, 200);
    // The distance between pointer and corner is kept during the drag: the press was 3 pixels
    // short of the edge, so a pointer at 250 puts the edge at 253 and the width at 243.
    EXPECT_FLOAT_EQ(win(id)->w, 250 - 10 + 3);
    EXPECT_FLOAT_EQ(win(id)->h, 200 - 10 + 3);
    move(0, 0);
    // A pointer at 0, 0 asks for a negative size, and the window stops at 120 by 60.
    EXPECT_FLOAT_EQ(win(id)->w, 120);
    EXPECT_FLOAT_EQ(win(id)->h, 60);
    up(0, 0);
    EXPECT_EQ(win(id)->state & Q_GUI_WIN_RESIZING, 0);
}

TEST_F(GuiEventTest, WindowThumbDragsScrollTheContent) {
    int id = q_gui_add_window(ctx_, "w", 0, 0, 200, 128);  // body 100 high
    q_gui_window_set_flags(ctx_, id, Q_GUI_WIN_SCROLLING);
    // 400 pixels of content in a body of 100 leave 300 to scroll.
    q_gui_add_button(ctx_, id, "tall", 10, 0, 50, 400, 0, nullptr, nullptr);
    float bar_x = 200 - 6;
    down(bar_x, 28 + 1);  // top of the vertical bar
    EXPECT_TRUE(win(id)->state & Q_GUI_WIN_VTHUMB_DRAG);
    EXPECT_FLOAT_EQ(win(id)->scroll_y, 0);
    move(bar_x, 28 + 100);  // bottom: all the way
    EXPECT_FLOAT_EQ(win(id)->scroll_y, 300);
    move(bar_x + 100, 28 + 50);  // follows the pointer off the bar
    // Halfway down the 100-pixel track gives half of 300. The middle of the thumb therefore
    // follows the pointer, and the 1-pixel offset of the press plays no part.
    EXPECT_NEAR(win(id)->scroll_y, 150, 0.01);
    up(bar_x, 28 + 50);
    EXPECT_EQ(win(id)->state & Q_GUI_WIN_VTHUMB_DRAG, 0);
    /* The wheel scrolls a scrolling window by the scroll step. */
    send(wheel_event(50, 60, -2, 0, display_));
    // Two notches down add 40 to the 150 left by the drag, 20 for each.
    EXPECT_NEAR(win(id)->scroll_y, 190, 0.01);
}

TEST_F(GuiEventTest, CloseButtonActsOnlyWhenReleasedOnIt) {
    int id = q_gui_add_window(ctx_, "w", 0, 0, 200, 120);
    q_gui_window_set_flags(ctx_, id, 0x400);
    float bx, by, bw, bh;
    // The rectangle comes from the library, so the test does not depend on the title bar's layout.
    // Without it the coordinates would be unset, hence the ASSERT.
    ASSERT_TRUE(q_gui_window_button_rect(ctx_, id, 3, &bx, &by, &bw, &bh));
    down(bx + 5, by + 5);
    EXPECT_EQ(win(id)->tb_pressed, 3);
    // Released 20 pixels left of the button: the press is forgotten and the window stays open.
    up(bx - 20, by + 5);
    EXPECT_EQ(q_gui_window_is_open(ctx_, id), 1);
    EXPECT_EQ(win(id)->tb_pressed, 0);
    down(bx + 5, by + 5);
    up(bx + 6, by + 6);
    EXPECT_EQ(q_gui_window_is_open(ctx_, id), 0);
}

TEST_F(GuiEventTest, WheelOutsideScrollingWindowsScrollsTheDisplay) {
    int id = q_gui_add_window(ctx_, "big", 0, 0, 300, 1000);
    q_gui_window_set_flags(ctx_, id, Q_GUI_WIN_NO_TITLEBAR);
    EXPECT_EQ(send(wheel_event(50, 60, -1, 0, display_)), 1);
    // The window is not a scrolling one, so the wheel moves the whole display view instead, by 30
    // for one notch.
    EXPECT_FLOAT_EQ(ctx_->global_scroll_y, 30);
    /* Both display bars show: the corner square starts neither drag. */
    q_gui_window_set_rect(ctx_, id, 0, 0, 1000, 1000);
    float W = guitest::kDisplayW, H = guitest::kDisplayH, S = ctx_->style.global_scrollbar_size;
    down(W - 3, H - 3);
    EXPECT_EQ(ctx_->gvscroll_drag, 0);
    EXPECT_EQ(ctx_->ghscroll_drag, 0);
    up(W - 3, H - 3);
    EXPECT_EQ(down(W - 3, 50), 1);
    EXPECT_EQ(ctx_->gvscroll_drag, 1);
    // The vertical track ends at H - S, where the corner square begins.
    move(W - 3, H - S);
    // The bottom bar takes S from the visible height, so the range is the content less H - S. With
    // H 480 and S 12, for example, it would be 1000 - 468 = 532.
    EXPECT_FLOAT_EQ(ctx_->global_scroll_y, 1000 - (H - S));
    up(W - 3, H - S);
    EXPECT_EQ(ctx_->gvscroll_drag, 0);
    EXPECT_EQ(down(50, H - 3), 1);
    EXPECT_EQ(ctx_->ghscroll_drag, 1);
    up(50, H - 3);
}

TEST_F(GuiEventTest, SplitPaneDividersShowResizeCursors) {
    int id = q_gui_add_window(ctx_, "w", 0, 0, 300, 200);
    q_gui_window_set_flags(ctx_, id, Q_GUI_WIN_NO_TITLEBAR);
    // At a ratio of 0.5 the divider of the side-by-side pane is at x 50, and that of the stacked
    // pane, which starts at x 150, is at y 50. The moves below aim at those.
    int side = q_gui_add_splitpane(ctx_, id, 0, 0, 100, 100, 0, 0.5f, nullptr, nullptr);
    int stacked = q_gui_add_splitpane(ctx_, id, 150, 0, 100, 100, 1, 0.5f, nullptr, nullptr);
    move(50, 40);
    EXPECT_EQ(q_gui_splitpane_at(ctx_, 50, 40), side);
    EXPECT_EQ(ctx_->cursor_id, ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E);
    move(200, 50);
    EXPECT_EQ(q_gui_splitpane_at(ctx_, 200, 50), stacked);
    EXPECT_EQ(ctx_->cursor_id, ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_N);
    move(20, 40);  // off the band: back to the requested cursor
    EXPECT_EQ(q_gui_splitpane_at(ctx_, 20, 40), -1);
    EXPECT_EQ(ctx_->cursor_id, 1);
    // Leaves the real display with its default cursor, whatever the moves above set.
    al_set_system_mouse_cursor(display_, ALLEGRO_SYSTEM_MOUSE_CURSOR_DEFAULT);
}

TEST_F(GuiEventTest, PressReachesTheTopmostWidgetAndReleaseClearsEveryPress) {
    int back = q_gui_add_window(ctx_, "back", 0, 0, 200, 150);
    int front = q_gui_add_window(ctx_, "front", 100, 0, 200, 150);
    int a = q_gui_add_button(ctx_, back, "a", 100, 10, 80, 30, 0, nullptr, nullptr);
    int b = q_gui_add_checkbox(ctx_, front, "b", 0, 10, 80, 30, 0, nullptr, nullptr);
    int c = q_gui_add_checkbox(ctx_, front, "c", 10, 10, 80, 30, 0, nullptr, nullptr);
    // On screen a spans x 100 to 180, b the same and c 110 to 190, all at y 38 to 68, so the point
    // lies on all three. The front window beats the back one, and within it the later widget c
    // beats b.
    EXPECT_EQ(down(115, 50), 1);
    EXPECT_EQ(q_gui_get_widget(ctx_, a)->state & Q_GUI_STATE_PRESSED, 0u);
    EXPECT_EQ(q_gui_get_widget(ctx_, b)->state & Q_GUI_STATE_PRESSED, 0u);
    EXPECT_TRUE(q_gui_get_widget(ctx_, c)->state & Q_GUI_STATE_PRESSED);
    EXPECT_EQ(q_gui_get_focus(ctx_), c);  // a check box takes the focus by a press
    // Sets a second pressed bit by hand on a widget that the pointer never pressed, to show that a
    // release clears them all and not just the latest.
    q_gui_get_widget(ctx_, a)->state |= Q_GUI_STATE_PRESSED;
    // The answer is 0 because no window was hit, yet the pressed bits must still be cleared.
    EXPECT_EQ(up(600, 600), 0);  // outside every window
    for (int id : {a, b, c})
        EXPECT_EQ(q_gui_get_widget(ctx_, id)->state & Q_GUI_STATE_PRESSED, 0u);
    EXPECT_EQ(((Q_GUI_CHECKBOX_DATA *)q_gui_get_widget(ctx_, c)->data)->checked, 0);  // released elsewhere
    /* Pressing outside every window takes the focus away. */
    EXPECT_EQ(down(600, 600), 0);
    EXPECT_EQ(q_gui_get_focus(ctx_), -1);
    up(600, 600);
    // The answer follows the pointer: 0 while it is off every window, 1 once it moves over one.
    EXPECT_EQ(q_gui_wants_mouse(ctx_), 0);
    move(50, 50);
    EXPECT_EQ(q_gui_wants_mouse(ctx_), 1);
    (void)back;
}

TEST_F(GuiEventTest, ClipboardTextIsMadeValidUtf8) {
    // Each byte that cannot be decoded becomes one replacement character, the bytes ef bf bd. A
    // three-byte sequence cut after two bytes therefore gives two of them, and so does the
    // overlong form c0 af, which UTF-8 forbids.
    struct Case {
        std::string in, out;
    } cases[] = {{"plain", "plain"},
                 {"caf\xc3\xa9", "caf\xc3\xa9"},
                 {"bad\xff!", "bad\xef\xbf\xbd!"},
                 {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
                 {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"}};
    for (const Case &c : cases) {
        char *s = _utf8_sanitise(c.in.data(), c.in.size());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), c.out);
        // The result is a new string that the caller owns and has to release with al_free.
        al_free(s);
    }
    EXPECT_EQ(_qgui_clip_get(display_, 1), nullptr);
}

}  // namespace
