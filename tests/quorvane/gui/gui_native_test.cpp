/*
 * Drives the calls that move a toolkit window into an Allegro display of its own and back, and
 * checks return values, log lines, window fields and the sizes of the real displays. A detach
 * needs an event queue on the context first; it then creates the display, registers its event
 * source with that queue and changes the window's flags and rectangle to fit. An attach undoes
 * this from saved values. The maximise test relies on no window manager answering, so the toolkit
 * has to size the display itself. The expected heights rest on a title bar of 28 pixels.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

class GuiNativeTest : public GuiTest {
protected:
    void TearDown() override {
        // The override takes no context, so it would outlast this test; -1 puts the real probe
        // back for the next one.
        _wm_supports_maximize_override(-1);
        GuiTest::TearDown();
        // Done after the base teardown because a detached display may have been the current one
        // until then. Destroying the current display leaves Allegro without a target.
        if (display_) al_set_target_backbuffer(display_);
    }
};

TEST_F(GuiNativeTest, DetachWithoutAQueueFailsAndStaysAttached) {
    int id = q_gui_add_window(ctx_, "w", 10, 10, 200, 150);
    EXPECT_EQ(q_gui_window_detach(ctx_, id, 1), -1);
    EXPECT_TRUE(logged("q_gui_window_detach: no event queue set, call q_gui_set_event_queue first"));
    EXPECT_EQ(q_gui_window_is_detached(ctx_, id), 0);
    EXPECT_EQ(q_gui_count_detached(ctx_), 0);
    // No queue is set for this call either, so the message about the id shows that the window is
    // looked up before the queue is checked.
    EXPECT_EQ(q_gui_window_detach(ctx_, 99, 1), -1);
    EXPECT_TRUE(logged("q_gui_window_detach: no window with id 99"));
    EXPECT_EQ(q_gui_window_attach(ctx_, 99), -1);
    EXPECT_TRUE(logged("q_gui_window_attach: no window with id 99"));
    EXPECT_EQ(q_gui_window_attach(ctx_, id), 0);  // not detached: nothing to do
}

TEST_F(GuiNativeTest, DetachRegistersASecondDisplayAndAttachRestores) {
    q_gui_set_event_queue(ctx_, queue_);
    EXPECT_EQ(q_gui_get_event_queue(ctx_), queue_);
    int id = q_gui_add_window(ctx_, "Tools", 30, 40, 200, 150);
    // The same value must come back after the attach; while detached, the window carries
    // Q_GUI_WIN_NO_TITLEBAR on top of it.
    q_gui_window_set_flags(ctx_, id, 0x730);
    int wg = q_gui_add_button(ctx_, id, "b", 20, 15, 100, 30, 1, nullptr, nullptr);
    q_gui_window_set_caption(ctx_, id, "Tool window");
    ASSERT_EQ(q_gui_window_detach(ctx_, id, Q_GUI_DETACH_RESIZABLE), 0);
    ALLEGRO_DISPLAY *d = q_gui_window_get_display(ctx_, id);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, display_);
    EXPECT_TRUE(al_is_event_source_registered(queue_, al_get_display_event_source(d)));
    EXPECT_EQ(q_gui_window_from_display(ctx_, d), id);
    EXPECT_EQ(q_gui_window_from_display(ctx_, display_), -1);
    EXPECT_EQ(q_gui_count_detached(ctx_), 1);
    EXPECT_EQ(al_get_display_width(d), 200);
    EXPECT_EQ(al_get_display_height(d), 150 - 28);  // the native frame replaces the title bar
    Q_GUI_WINDOW *w = q_gui_get_window(ctx_, id);
    EXPECT_EQ(w->flags, 0x730 | Q_GUI_WIN_NO_TITLEBAR);
    // The window now fills its own display, so its saved place of 30, 40 gives way to the origin.
    EXPECT_FLOAT_EQ(w->x, 0);
    EXPECT_FLOAT_EQ(w->h, 122);
    EXPECT_EQ(w->state, Q_GUI_WIN_OPEN);
    // The button is 100 pixels wide in a window of 200, and the detach changes only the height, so
    // the share stays 0.5.
    EXPECT_FLOAT_EQ(q_gui_get_widget(ctx_, wg)->norm_w, 0.5f);
    EXPECT_TRUE(logged("detached into a 200x122 native window"));
    EXPECT_EQ(q_gui_window_native_is_hidden(ctx_, id), 0);
    w->native_hidden = 1;  // set by a halt-drawing event
    EXPECT_EQ(q_gui_window_native_is_hidden(ctx_, id), 1);
    w->native_hidden = 0;
    /* Detaching again only changes the flags. */
    EXPECT_EQ(q_gui_window_detach(ctx_, id, 3), 0);
    EXPECT_EQ(q_gui_window_get_display(ctx_, id), d);
    EXPECT_EQ(w->detach_flags, 3);
    /* Closing hides; opening shows again. */
    q_gui_close_window(ctx_, id);
    // The close leaves a request in the window, and opening again takes it back. No event or draw
    // runs between the two calls.
    EXPECT_EQ(w->hide_request, 1);
    q_gui_open_window(ctx_, id);
    EXPECT_EQ(w->hide_request, 0);

    ASSERT_EQ(q_gui_window_attach(ctx_, id), 0);
    EXPECT_EQ(q_gui_window_get_display(ctx_, id), nullptr);
    EXPECT_EQ(q_gui_count_detached(ctx_), 0);
    EXPECT_EQ(w->flags, 0x730);
    EXPECT_FLOAT_EQ(w->x, 30);
    EXPECT_FLOAT_EQ(w->y, 40);
    EXPECT_FLOAT_EQ(w->w, 200);
    EXPECT_FLOAT_EQ(w->h, 150);
    EXPECT_EQ(w->native, 0);
    // The native size outlives the attach, apart from the restored 200x150, and the detach further
    // down takes it up again.
    EXPECT_FLOAT_EQ(w->native_w, 200);
    EXPECT_NE(w->native_pos_x, INT_MIN);
    // The display that was just closed must not stay current, or later drawing would have no valid
    // target.
    EXPECT_EQ(al_get_current_display(), display_);
    EXPECT_TRUE(logged("q_gui_window_attach: window 1 ('Tools') is a pop-up again"));

    /* The next detach reuses the native size; a window closed while attached
     * with `native` set comes back detached when opened. */
    ASSERT_EQ(q_gui_window_detach(ctx_, id, 0), 0);
    EXPECT_EQ(al_get_display_height(q_gui_window_get_display(ctx_, id)), 122);
    ALLEGRO_BITMAP *icon = al_create_bitmap(16, 16);
    EXPECT_EQ(q_gui_window_set_native_icons(ctx_, id, &icon, 1), 0);
    EXPECT_EQ(q_gui_window_set_native_icons(ctx_, id, &icon, 0), -1);
    al_destroy_bitmap(icon);
    /* The context closes native displays it still holds. */
}

TEST_F(GuiNativeTest, NativeIconsNeedADetachedWindow) {
    int id = q_gui_add_window(ctx_, "w", 0, 0, 100, 100);
    ALLEGRO_BITMAP *icon = nullptr;
    // The one bitmap in the list is null, but the logged reason is the window that is not
    // detached, so that check comes first.
    EXPECT_EQ(q_gui_window_set_native_icons(ctx_, id, &icon, 1), -1);
    EXPECT_TRUE(logged("q_gui_window_set_native_icons: window 1 is not detached"));
    // The window is still not detached, yet the message names the list, so a null list is refused
    // before the window's state is looked at.
    EXPECT_EQ(q_gui_window_set_native_icons(ctx_, id, nullptr, 1), -1);
    EXPECT_TRUE(logged("if( !(icons) )"));
}

TEST_F(GuiNativeTest, XvfbHasNoWindowManagerForMaximisedStates) { EXPECT_EQ(_wm_supports_maximize(), 0); }

TEST_F(GuiNativeTest, FramelessMaximiseReturnsAtOnceAndCoversTheMonitor) {
    q_gui_set_event_queue(ctx_, queue_);
    int id = q_gui_add_window(ctx_, "frameless", 0, 0, 300, 200);
    ASSERT_EQ(q_gui_window_detach(ctx_, id, Q_GUI_DETACH_FRAMELESS), 0);
    ALLEGRO_DISPLAY *d = q_gui_window_get_display(ctx_, id);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(al_get_display_height(d), 200);  // keeps the toolkit's title bar
    ALLEGRO_MONITOR_INFO mon;
    ASSERT_TRUE(al_get_monitor_info(0, &mon));
    auto start = std::chrono::steady_clock::now();
    q_gui_maximize_window(ctx_, id);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 60.0) << "a hang guard: no window manager ever answers here";
    EXPECT_EQ(q_gui_window_is_maximised(ctx_, id), 1);
    // The refusal is logged and the window still counts as maximised, because the toolkit then
    // gives the display the monitor's rectangle itself.
    EXPECT_TRUE(logged("q_gui_maximize_window: window manager refused ALLEGRO_MAXIMIZED for window 1"));
    EXPECT_EQ(al_get_display_width(d), mon.x2 - mon.x1);
    EXPECT_EQ(al_get_display_height(d), mon.y2 - mon.y1);
    int px = -1, py = -1;
    al_get_window_position(d, &px, &py);
    EXPECT_EQ(px, mon.x1);
    EXPECT_EQ(py, mon.y1);
    // A second call toggles: the 300x200 from before the first one returns.
    q_gui_maximize_window(ctx_, id);
    EXPECT_EQ(q_gui_window_is_maximised(ctx_, id), 0);
    EXPECT_EQ(al_get_display_width(d), 300);
    EXPECT_EQ(al_get_display_height(d), 200);
    /* Minimising a frameless window leaves its title bar. */
    q_gui_minimize_window(ctx_, id);
    EXPECT_EQ(al_get_display_height(d), 28);
    q_gui_restore_window(ctx_, id);
    EXPECT_EQ(al_get_display_height(d), 200);
}

}  // namespace
