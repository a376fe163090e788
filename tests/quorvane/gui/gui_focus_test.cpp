/*
 * Checks how the GUI decides which widget the user is dealing with: where it is on screen, which
 * one is hovered, which has keyboard focus and which was double-clicked. The tests build small
 * windows in the fixture's context, then often write state, mouse or pop-up members directly
 * instead of sending events, so that one decision is tested at a time. Window stacking and the
 * order in which widgets were added decide most contests between candidates. Unknown ids, and in
 * many cases a null context, are tried as well and must give a neutral answer. Cursor requests and
 * the closing of pop-up menus are covered at the end.
 */
#include <gtest/gtest.h>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

// Adds nothing to the base fixture; it gives these tests a group name of their own.
class GuiFocusTest : public GuiTest {};

TEST_F(GuiFocusTest, WidgetRectanglesVisibilityAndEnabledState) {
    int win = q_gui_add_window(ctx_, "w", 100, 50, 200, 100);
    int id = q_gui_add_button(ctx_, win, "b", 10, 20, 30, 40, 1, nullptr, nullptr);
    // A negative width is stored as 0. The normalised members are fractions of the window's 200 by
    // 100: 20 / 200 = 0.1 and 50 / 100 = 0.5. The height is divided by the full window height,
    // title bar included.
    q_gui_widget_set_rect(ctx_, id, 20, 10, -5, 50);
    Q_GUI_WIDGET *w = q_gui_get_widget(ctx_, id);
    EXPECT_FLOAT_EQ(w->w, 0);
    EXPECT_FLOAT_EQ(w->norm_w, 0);
    EXPECT_FLOAT_EQ(w->norm_x, 0.1f);
    EXPECT_FLOAT_EQ(w->norm_h, 0.5f);
    float x, y, ww, hh;
    ASSERT_TRUE(q_gui_widget_screen_rect(ctx_, id, &x, &y, &ww, &hh));
    // The widget's position counts from the window's content area: 100 + 20 across, and down the
    // window's 50, a title bar of 28 and the widget's own 10.
    EXPECT_FLOAT_EQ(x, 120);
    EXPECT_FLOAT_EQ(y, 50 + 28 + 10);
    /* Scrolled content moves the origin; no title bar counts 0. */
    q_gui_window_set_flags(ctx_, win, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_SCROLLING);
    q_gui_get_window(ctx_, win)->scroll_y = 5;
    q_gui_get_window(ctx_, win)->scroll_x = 3;
    ASSERT_TRUE(q_gui_widget_screen_rect(ctx_, id, &x, &y, nullptr, nullptr));
    // Scrolling is subtracted: 100 + 20 - 3 = 117, and 50 + 0 + 10 - 5 = 55 without the title bar.
    // The size outputs were null in this call, so a caller may ask for the position alone.
    EXPECT_FLOAT_EQ(x, 117);
    EXPECT_FLOAT_EQ(y, 55);
    q_gui_close_window(ctx_, win);
    // The widget still exists, but in a closed window it has no place on the screen, so the call
    // reports failure.
    EXPECT_FALSE(q_gui_widget_screen_rect(ctx_, id, &x, &y, &ww, &hh));
    EXPECT_FALSE(q_gui_widget_screen_rect(ctx_, 999, nullptr, nullptr, nullptr, nullptr));

    q_gui_widget_set_visible(ctx_, id, 0);
    EXPECT_EQ(q_gui_widget_is_visible(ctx_, id), 0);
    q_gui_widget_set_enabled(ctx_, id, 0);
    EXPECT_EQ(q_gui_widget_is_enabled(ctx_, id), 0);
    // An unknown id counts as neither enabled nor visible, so a caller need not check that the id
    // exists first.
    EXPECT_EQ(q_gui_widget_is_enabled(ctx_, 999), 0);
    EXPECT_EQ(q_gui_widget_is_visible(ctx_, 999), 0);
    Q_GUI_THEME t = _default_theme();
    t.corner_rx = 9;
    q_gui_widget_set_theme(ctx_, id, &t);
    EXPECT_FLOAT_EQ(w->theme.corner_rx, 9);
    // A null context gives a null widget, and the log quotes the condition that failed.
    EXPECT_EQ(q_gui_get_widget(nullptr, id), nullptr);
    EXPECT_TRUE(logged("if( !(ctx) )"));
}

// A null font on a widget means that the default is used. The test sets a font and clears it
// again, and compares what the label measures in the two states.
TEST_F(GuiFocusTest, WidgetFontReplacesTheDefaultUntilCleared) {
    int win = q_gui_add_window(ctx_, "w", 0, 0, 200, 100);
    int id = q_gui_add_label(ctx_, win, "Title", 0, 0, 100, 30, 0);
    Q_GUI_WIDGET *w = q_gui_get_widget(ctx_, id);
    EXPECT_EQ(w->font, nullptr);
    // Cleared by hand so that the flag found below must have been set by the font call.
    ctx_->dirty = 0;
    q_gui_widget_set_font(ctx_, id, dejavu_);
    EXPECT_EQ(w->font, dejavu_);
    EXPECT_TRUE(ctx_->dirty);  // drawn again with the new font
    /* Its own font is what the label measures with, not the default. */
    float need_w = 0, builtin_w = 0;
    // The width is measured once with the widget's own font and once after it is cleared. The text
    // is the same, so a difference can come only from the font.
    q_gui_label_fits(ctx_, id, &need_w, nullptr);
    q_gui_widget_set_font(ctx_, id, nullptr);
    EXPECT_EQ(w->font, nullptr);
    q_gui_label_fits(ctx_, id, &builtin_w, nullptr);
    EXPECT_NE(need_w, builtin_w);
    q_gui_widget_set_font(ctx_, 999, dejavu_);  // unknown: nothing
    q_gui_widget_set_font(nullptr, id, dejavu_);
    // Neither an unknown id nor a null context may touch this widget, whose font was cleared
    // above.
    EXPECT_EQ(w->font, nullptr);
}

// Hover is looked up from the states of the widgets, so the test writes those states itself and
// needs no mouse events. Both windows cover the same area, which leaves stacking to decide.
TEST_F(GuiFocusTest, HoverComesFromTheTopmostOpenWindow) {
    int back = q_gui_add_window(ctx_, "back", 0, 0, 100, 100);
    int front = q_gui_add_window(ctx_, "front", 0, 0, 100, 100);
    int a = q_gui_add_button(ctx_, back, "a", 0, 0, 10, 10, 1, nullptr, nullptr);
    int b = q_gui_add_button(ctx_, front, "b", 0, 0, 10, 10, 1, nullptr, nullptr);
    int c = q_gui_add_button(ctx_, front, "c", 0, 0, 10, 10, 1, nullptr, nullptr);
    EXPECT_EQ(q_gui_hovered_widget(ctx_), -1);
    q_gui_get_widget(ctx_, a)->state = Q_GUI_STATE_HOVERED;
    q_gui_get_widget(ctx_, c)->state = Q_GUI_STATE_PRESSED;
    // Both a and c qualify, since a pressed widget counts as hovered too. The window added last is
    // on top, so c wins.
    EXPECT_EQ(q_gui_hovered_widget(ctx_), c);
    q_gui_get_widget(ctx_, b)->state = Q_GUI_STATE_HOVERED;
    EXPECT_EQ(q_gui_hovered_widget(ctx_), b);  // list order within a window
    // A disabled widget is passed over and the search goes on to the next one in the same window.
    q_gui_widget_set_enabled(ctx_, b, 0);
    EXPECT_EQ(q_gui_hovered_widget(ctx_), c);
    q_gui_close_window(ctx_, front);
    EXPECT_EQ(q_gui_hovered_widget(ctx_), a);
    // With front open again its widgets are candidates once more, so the next answer depends on
    // back having been raised above it.
    q_gui_open_window(ctx_, front);
    q_gui_raise_window(ctx_, back);
    EXPECT_EQ(q_gui_hovered_widget(ctx_), a);
}

// Focus is kept in two places, the id in the context and a bit in the widget's state. The checks
// read both, because a bit left on the old widget would make two of them look focused.
TEST_F(GuiFocusTest, FocusMovesTheBitAndRaisesTheWindow) {
    int back = q_gui_add_window(ctx_, "back", 0, 0, 100, 100);
    int front = q_gui_add_window(ctx_, "front", 0, 0, 100, 100);
    int a = q_gui_add_checkbox(ctx_, back, "a", 0, 0, 10, 10, 0, nullptr, nullptr);
    int b = q_gui_add_checkbox(ctx_, front, "b", 0, 0, 10, 10, 0, nullptr, nullptr);
    q_gui_set_focus(ctx_, b);
    q_gui_set_focus(ctx_, a);
    EXPECT_EQ(q_gui_get_focus(ctx_), a);
    EXPECT_EQ(q_gui_get_widget(ctx_, b)->state & Q_GUI_STATE_FOCUSED, 0u);
    EXPECT_EQ(q_gui_get_widget(ctx_, a)->state & Q_GUI_STATE_FOCUSED, Q_GUI_STATE_FOCUSED);
    // back was added first and lay below front; giving focus to one of its widgets has brought it
    // to the top.
    EXPECT_EQ(q_gui_get_topmost_open_window(ctx_), back);
    /* A missing id clears the focus it replaces. */
    q_gui_set_focus(ctx_, 4242);
    EXPECT_EQ(q_gui_get_focus(ctx_), -1);
    EXPECT_EQ(q_gui_get_widget(ctx_, a)->state & Q_GUI_STATE_FOCUSED, 0u);
    EXPECT_TRUE(logged("q_gui_set_focus: widget 4242 not found"));
    // Focus is set again first so that the -1 that follows has something to clear. Passing -1 is
    // the plain way to drop the focus.
    q_gui_set_focus(ctx_, a);
    q_gui_set_focus(ctx_, -1);
    EXPECT_EQ(q_gui_get_focus(ctx_), -1);
    EXPECT_EQ(q_gui_get_focus(nullptr), -1);
    (void)front;
}

// The candidates are tried in the order added, and the button, the label and the hidden listbox
// come before the combobox that is expected to win. The button is passed over here although Tab
// stops at buttons, so the two rules must not be merged.
TEST_F(GuiFocusTest, FocusingAWindowPicksItsFirstFocusableWidget) {
    int win = q_gui_add_window(ctx_, "w", 0, 0, 100, 100);
    // A second window on top, so that the later check proves that focusing raised the first one.
    q_gui_add_window(ctx_, "other", 0, 0, 100, 100);
    q_gui_add_button(ctx_, win, "b", 0, 0, 10, 10, 1, nullptr, nullptr);
    q_gui_add_label(ctx_, win, "l", 0, 0, 10, 10, 0);
    int hidden = q_gui_add_listbox(ctx_, win, 0, 0, 10, 10, 1, nullptr, nullptr);
    q_gui_widget_set_visible(ctx_, hidden, 0);
    int combo = q_gui_add_combobox(ctx_, win, 0, 0, 10, 10, nullptr, nullptr);
    q_gui_focus_window(ctx_, win);
    EXPECT_EQ(q_gui_get_focus(ctx_), combo);
    EXPECT_EQ(q_gui_get_topmost_open_window(ctx_), win);
    int empty = q_gui_add_window(ctx_, "empty", 0, 0, 100, 100);
    q_gui_add_button(ctx_, empty, "b", 0, 0, 10, 10, 1, nullptr, nullptr);
    q_gui_focus_window(ctx_, empty);
    // With nothing suitable in the window the focus is dropped. It must not stay on the combobox
    // of the other window.
    EXPECT_EQ(q_gui_get_focus(ctx_), -1);
}

/* Tab's stops: visible, enabled widgets of the kinds that take keys, in
 * the order added; the count tells the caller how much room they need. */
TEST_F(GuiFocusTest, TabStopsAreListedInOrderAndCounted) {
    int win = q_gui_add_window(ctx_, "w", 0, 0, 200, 200);
    // Placed lower than the slider but added before it, so sorting the stops by position would
    // give a different list.
    int b = q_gui_add_button(ctx_, win, "b", 0, 100, 10, 10, 1, nullptr, nullptr);
    q_gui_add_label(ctx_, win, "l", 0, 0, 10, 10, 0);
    int hidden = q_gui_add_listbox(ctx_, win, 0, 0, 10, 10, 1, nullptr, nullptr);
    q_gui_widget_set_visible(ctx_, hidden, 0);
    int off = q_gui_add_checkbox(ctx_, win, "c", 0, 0, 10, 10, 0, nullptr, nullptr);
    q_gui_widget_set_enabled(ctx_, off, 0);
    int combo = q_gui_add_combobox(ctx_, win, 0, 0, 10, 10, nullptr, nullptr);
    int slider = q_gui_add_slider(ctx_, win, 0, 50, 80, 20, 0, 1, 0, 0, nullptr, nullptr);
    // The filler -7 is not an id used here, so a slot that still holds it was not written.
    int ids[4] = {-7, -7, -7, -7};
    // The label, the hidden listbox and the disabled checkbox are left out, which leaves three
    // stops. The fourth slot must stay untouched.
    ASSERT_EQ(q_gui_window_tab_stops(ctx_, win, ids, 4), 3);
    EXPECT_EQ(ids[0], b);
    EXPECT_EQ(ids[1], combo);
    EXPECT_EQ(ids[2], slider);
    EXPECT_EQ(ids[3], -7);
    int one[2] = {-7, -7};
    // The capacity limits what is written, not what is returned: one slot is filled and the answer
    // is still 3.
    EXPECT_EQ(q_gui_window_tab_stops(ctx_, win, one, 1), 3);
    EXPECT_EQ(one[0], b);
    EXPECT_EQ(one[1], -7);
    // A null array with capacity 0 is a valid way to ask for the count before making room.
    EXPECT_EQ(q_gui_window_tab_stops(ctx_, win, nullptr, 0), 3);
    EXPECT_EQ(q_gui_window_tab_stops(ctx_, 999, ids, 4), 0);
    EXPECT_EQ(q_gui_window_tab_stops(ctx_, -1, ids, 4), 0);
    EXPECT_EQ(q_gui_window_tab_stops(nullptr, win, ids, 4), 0);
}

TEST_F(GuiFocusTest, FocusedWidgetTakesKeysByKind) {
    int win = q_gui_add_window(ctx_, "w", 0, 0, 100, 100);
    // The columns of the table below follow this order, so a key moved here needs its column moved
    // in each row.
    const int keys[] = {ALLEGRO_KEY_ENTER, ALLEGRO_KEY_SPACE, ALLEGRO_KEY_HOME,     ALLEGRO_KEY_LEFT,
                        ALLEGRO_KEY_PGDN,  ALLEGRO_KEY_A,     ALLEGRO_KEY_PAD_ENTER};
    // One row for each kind of widget tried, with the answer expected for each key. Most kinds
    // that take keys share one pattern, without Space or letters. A button differs by taking Space
    // but not Home or Page Down, and a text area takes the lot.
    struct Row {
        int id;
        const char *name;
        int want[7];  // ENTER SPACE HOME LEFT PGDN A PAD_ENTER
    } rows[] = {
        {q_gui_add_button(ctx_, win, "b", 0, 0, 1, 1, 1, nullptr, nullptr), "button", {1, 1, 0, 1, 0, 0, 1}},
        {q_gui_add_slider(ctx_, win, 0, 0, 1, 1, 0, 1, 0, 0, nullptr, nullptr), "slider", {1, 0, 1, 1, 1, 0, 1}},
        {q_gui_add_textarea(ctx_, win, 0, 0, 1, 1, 0, 0, nullptr, nullptr), "textarea", {1, 1, 1, 1, 1, 1, 1}},
        {q_gui_add_checkbox(ctx_, win, "c", 0, 0, 1, 1, 0, nullptr, nullptr), "checkbox", {0, 0, 0, 0, 0, 0, 0}},
        {q_gui_add_scrollbar(ctx_, win, 0, 0, 1, 1, 0, 0, 1, 1, nullptr, nullptr), "scrollbar", {1, 0, 1, 1, 1, 0, 1}},
        {q_gui_add_listbox(ctx_, win, 0, 0, 1, 1, 1, nullptr, nullptr), "listbox", {1, 0, 1, 1, 1, 0, 1}},
        {q_gui_add_radiolist(ctx_, win, 0, 0, 1, 1, nullptr, nullptr), "radiolist", {1, 0, 1, 1, 1, 0, 1}},
        {q_gui_add_combobox(ctx_, win, 0, 0, 1, 1, nullptr, nullptr), "combobox", {1, 0, 1, 1, 1, 0, 1}},
        {q_gui_add_image(ctx_, win, 0, 0, 1, 1, nullptr, 0), "image", {0, 0, 0, 0, 0, 0, 0}},
        {q_gui_add_label(ctx_, win, "l", 0, 0, 1, 1, 0), "label", {0, 0, 0, 0, 0, 0, 0}},
        {q_gui_add_dropmenu(ctx_, win, "m", 0, 0, 1, 1, nullptr, nullptr), "dropmenu", {1, 0, 1, 1, 1, 0, 1}},
        {q_gui_add_splitpane(ctx_, win, 0, 0, 1, 1, 0, 0.5f, nullptr, nullptr), "splitpane", {0, 0, 0, 0, 0, 0, 0}},
        {q_gui_add_hexview(ctx_, win, 0, 0, 1, 1), "hexview", {1, 0, 1, 1, 1, 0, 1}},
        {q_gui_add_syntaxview(ctx_, win, 0, 0, 1, 1, 0), "syntaxview", {1, 0, 1, 1, 1, 0, 1}},
        {q_gui_add_datagrid(ctx_, win, 0, 0, 1, 1, nullptr, nullptr), "datagrid", {1, 0, 1, 1, 1, 0, 1}},
        {q_gui_add_progressbar(ctx_, win, 0, 0, 1, 1), "progressbar", {0, 0, 0, 0, 0, 0, 0}},
        {q_gui_add_custom(ctx_, win, 0, 0, 1, 1, nullptr, nullptr), "custom", {0, 0, 0, 0, 0, 0, 0}},
    };
    // The widgets exist by now, but none has been focused, so even Enter is left to the caller.
    EXPECT_EQ(q_gui_focus_takes_key(ctx_, ALLEGRO_KEY_ENTER), 0);  // nothing focused
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Focus can be given to any row by id, labels and images included. The zeros in their rows
        // therefore come from the kind of widget and not from a refused focus.
        q_gui_set_focus(ctx_, r.id);
        for (int k = 0; k < 7; k++)
            EXPECT_EQ(q_gui_focus_takes_key(ctx_, keys[k]), r.want[k]) << "key " << keys[k];
    }
    /* A disabled or hidden focused widget takes nothing. */
    q_gui_set_focus(ctx_, rows[2].id);
    // Row 2 is the text area, which took the letter A in the loop, so the 0 that follows is due to
    // its being disabled. Keep that row at index 2 when the table changes.
    q_gui_widget_set_enabled(ctx_, rows[2].id, 0);
    EXPECT_EQ(q_gui_focus_takes_key(ctx_, ALLEGRO_KEY_A), 0);
    // Enabled again before it is hidden, so that the next check tests visibility by itself.
    q_gui_widget_set_enabled(ctx_, rows[2].id, 1);
    q_gui_widget_set_visible(ctx_, rows[2].id, 0);
    EXPECT_EQ(q_gui_focus_takes_key(ctx_, ALLEGRO_KEY_A), 0);
}

TEST_F(GuiFocusTest, DoubleClicksNeedOneWidgetWithinTimeAndRadius) {
    // The settings, the second press relative to the first, and whether the pair makes a double
    // click. With a limit of 0.4 seconds, 0.39 passes and 0.41 does not. With a radius of 4, a
    // move of 4 still counts and 5 does not. A time of 0 rejects a gap of 0.01, and a negative
    // radius still accepts a press on the same spot.
    struct Case {
        double time;
        int radius;
        int id2;
        double dt;
        int dx, dy;
        bool dclick;
    } cases[] = {
        {0.4, 4, 7, 0.39, 4, 0, true}, {0.4, 4, 7, 0.39, 5, 0, false}, {0.4, 4, 7, 0.41, 0, 0, false},
        {0.4, 4, 8, 0.1, 0, 0, false}, {0, 4, 7, 0.01, 0, 0, false},   {0.4, 4, -1, 0.1, 0, 0, false},
        {0.4, -3, 7, 0.1, 0, 0, true}, {0.4, 4, 7, 0.4, 3, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dt * 1000 + c.dx);
        q_gui_set_double_click_time(ctx_, c.time);
        q_gui_set_double_click_radius(ctx_, c.radius);
        // Both ids are reset so that a press left over from the previous case cannot pair with the
        // first press of this one.
        ctx_->click_id = -1;
        ctx_->dclick_id = -1;
        // In the case with id -1 both presses miss, so the ids are equal. Two clicks on nothing
        // must still not make a double click.
        int first = c.id2 == -1 ? -1 : 7;
        // The time is passed in as a number, so the test controls the gap exactly and does not
        // have to wait.
        _gui_register_press(ctx_, first, 10.0, 100, 100);
        _gui_register_press(ctx_, c.id2, 10.0 + c.dt, 100 + c.dx, 100 + c.dy);
        EXPECT_EQ(q_gui_double_clicked_widget(ctx_), c.dclick ? c.id2 : -1);
        EXPECT_EQ(q_gui_was_double_click(ctx_, c.id2), c.dclick ? 1 : 0);
        if (c.dclick) {
            // The pair uses up the remembered press. Otherwise a third quick press would pair with
            // the second and report another double click.
            EXPECT_EQ(ctx_->click_id, -1);
        }
    }
    /* A third press after a double click starts afresh. */
    q_gui_set_double_click_time(ctx_, 0.4);
    q_gui_set_double_click_radius(ctx_, 4);
    EXPECT_EQ(ctx_->dclick_radius, 4);
    q_gui_set_double_click_time(ctx_, -2);
    // A negative time is stored as 0.
    EXPECT_DOUBLE_EQ(ctx_->dclick_time, 0);
    // The last case left no double click recorded, which is itself reported as -1. Asking about -1
    // must therefore be refused explicitly and not answered by comparing ids.
    EXPECT_EQ(q_gui_was_double_click(ctx_, -1), 0);
    EXPECT_EQ(q_gui_double_clicked_widget(nullptr), -1);
}

// The context keeps the cursor shown and the cursor wanted apart. The test follows a request from
// one to the other and then switches between system and custom cursors.
TEST_F(GuiFocusTest, CursorRequestWaitsWhileTheButtonIsHeld) {
    // 1 is Allegro's default system cursor.
    EXPECT_EQ(q_gui_get_cursor(ctx_, nullptr), 1);
    q_gui_set_cursor(ctx_, ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E, nullptr);
    EXPECT_EQ(ctx_->cursor_id, ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E);
    ctx_->mouse_down = 1;
    q_gui_set_cursor(ctx_, ALLEGRO_SYSTEM_MOUSE_CURSOR_EDIT, nullptr);
    // While the button is down the request is just stored, so the getter goes on reporting the
    // resize cursor. This keeps the cursor steady during a drag.
    EXPECT_EQ(ctx_->want_cursor_id, ALLEGRO_SYSTEM_MOUSE_CURSOR_EDIT);
    EXPECT_EQ(q_gui_get_cursor(ctx_, nullptr), ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E);
    /* Event processing shows it once the button is up. */
    ctx_->mouse_down = 0;
    // Called directly in place of event processing, to move the stored request to the display.
    _apply_cursor(ctx_);
    EXPECT_EQ(q_gui_get_cursor(ctx_, nullptr), ALLEGRO_SYSTEM_MOUSE_CURSOR_EDIT);

    ALLEGRO_BITMAP *bmp = al_create_bitmap(8, 8);
    ALLEGRO_MOUSE_CURSOR *custom = al_create_mouse_cursor(bmp, 0, 0);
    ASSERT_NE(custom, nullptr);
    q_gui_set_cursor(ctx_, 1, custom);
    ALLEGRO_MOUSE_CURSOR *shown = nullptr;
    // The id passed with a custom cursor is not taken over: the last system cursor's id stays, and
    // the custom cursor is returned through the pointer.
    EXPECT_EQ(q_gui_get_cursor(ctx_, &shown), ALLEGRO_SYSTEM_MOUSE_CURSOR_EDIT);
    EXPECT_EQ(shown, custom);
    /* Back to a system cursor of the same id as before: shown again. */
    q_gui_set_cursor(ctx_, ALLEGRO_SYSTEM_MOUSE_CURSOR_EDIT, nullptr);
    // The id has not changed since before the custom cursor, so comparing ids alone would wrongly
    // skip this request. The null pointer shows that the custom cursor is gone.
    EXPECT_EQ(q_gui_get_cursor(ctx_, &shown), ALLEGRO_SYSTEM_MOUSE_CURSOR_EDIT);
    EXPECT_EQ(shown, nullptr);
    // The display goes back to a system cursor before the custom one is destroyed, so that it is
    // not left using freed memory.
    al_set_system_mouse_cursor(display_, ALLEGRO_SYSTEM_MOUSE_CURSOR_DEFAULT);
    al_destroy_mouse_cursor(custom);
    al_destroy_bitmap(bmp);
    EXPECT_EQ(q_gui_get_cursor(nullptr, &shown), 1);
    EXPECT_EQ(shown, nullptr);
}

// A pop-up is recorded twice, as an open flag in the widget's data and as an id in the context.
// The test sets both by hand, as opening one would.
TEST_F(GuiFocusTest, ClosingMenusClosesBothPopUps) {
    int win = q_gui_add_window(ctx_, "w", 0, 0, 100, 100);
    int combo = q_gui_add_combobox(ctx_, win, 0, 0, 10, 10, nullptr, nullptr);
    int menu = q_gui_add_dropmenu(ctx_, win, "m", 0, 0, 10, 10, nullptr, nullptr);
    EXPECT_EQ(q_gui_menu_is_open(ctx_), 0);
    ((Q_GUI_COMBOBOX_DATA *)q_gui_get_widget(ctx_, combo)->data)->open = 1;
    ctx_->open_combo_id = combo;
    // One open pop-up of either kind is enough; the drop menu is still closed here.
    EXPECT_EQ(q_gui_menu_is_open(ctx_), 1);
    ((Q_GUI_DROPMENU_DATA *)q_gui_get_widget(ctx_, menu)->data)->open = 1;
    ctx_->open_menu_id = menu;
    // Cleared so that the check below proves that closing the menus asks for a redraw.
    ctx_->dirty = 0;
    q_gui_close_menus(ctx_);
    EXPECT_EQ(q_gui_menu_is_open(ctx_), 0);
    // The widgets' own flags have to be cleared along with the ids, or the two records would
    // disagree about what is open.
    EXPECT_EQ(((Q_GUI_COMBOBOX_DATA *)q_gui_get_widget(ctx_, combo)->data)->open, 0);
    EXPECT_EQ(((Q_GUI_DROPMENU_DATA *)q_gui_get_widget(ctx_, menu)->data)->open, 0);
    EXPECT_EQ(ctx_->dirty, 1);
    /* An id that names no pop-up any more does not keep a menu reported open. */
    ctx_->open_menu_id = 4242;
    // There is no widget 4242 whose flag could be cleared, but the id in the context must be reset
    // all the same.
    q_gui_close_menus(ctx_);
    EXPECT_EQ(q_gui_menu_is_open(ctx_), 0);
}

}  // namespace
