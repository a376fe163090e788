/*
 * Checks the toolkit's coordinate arithmetic: canvas scaling, window and widget re-placement, DPI
 * scale, shape mode and display-wide scrolling. A test usually sets a display size, adds windows,
 * calls one operation and then compares fields of the context, window or widget with hand-worked
 * numbers. Many of those fields are read or written directly through the internal header, so
 * renaming one breaks these tests. Steps inside a test build on each other: a size or reference
 * set early decides the numbers expected later.
 */
#include <gtest/gtest.h>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

class GuiGeometryTest : public GuiTest {};

// The scale is the smaller of the two display-to-canvas ratios, and the offset is half the space
// left over. For 1600x900 over 800x600 the ratios are 2 and 1.5, so the canvas covers 1200x900 and
// the left margin is (1600 - 1200) / 2 = 200. For 5x5 over 1000x1000 the ratio 0.005 is raised to
// 0.01, which makes the canvas 10 wide and the offset negative, -2.5.
TEST_F(GuiGeometryTest, VirtualCanvasScalesAndLetterboxes) {
    struct Case {
        float dw, dh, vw, vh;
        float scale, off_x, off_y;
    } cases[] = {
        {1600, 900, 800, 600, 1.5f, 200, 0},
        {5, 5, 1000, 1000, 0.01f, (5 - 10) / 2.0f, (5 - 10) / 2.0f},
        {800, 800, 400, 200, 2, 0, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dw);
        q_gui_set_display_size(ctx_, c.dw, c.dh);
        q_gui_set_virtual_size(ctx_, c.vw, c.vh);
        EXPECT_FLOAT_EQ(ctx_->virtual_scale, c.scale);
        EXPECT_FLOAT_EQ(ctx_->virtual_off_x, c.off_x);
        EXPECT_FLOAT_EQ(ctx_->virtual_off_y, c.off_y);
    }
    q_gui_set_display_size(ctx_, 1600, 900);
    q_gui_set_virtual_size(ctx_, 800, 600);
    float x = -1, y = -1;
    // The conversion subtracts the offset and divides by the scale: (200 - 200) / 1.5 = 0, and
    // below (1400 - 200) / 1.5 = 800. Either output pointer may be null, as the second call shows.
    q_gui_screen_to_virtual(ctx_, 200, 0, &x, &y);
    EXPECT_FLOAT_EQ(x, 0);
    EXPECT_FLOAT_EQ(y, 0);
    q_gui_screen_to_virtual(ctx_, 1400, 900, &x, nullptr);
    EXPECT_FLOAT_EQ(x, 800);
    /* Off: identity and scale 1. */
    q_gui_set_virtual_size(ctx_, 0, 0);
    EXPECT_FLOAT_EQ(ctx_->virtual_scale, 1);
    EXPECT_FLOAT_EQ(ctx_->virtual_off_x, 0);
    q_gui_screen_to_virtual(ctx_, 200, 7, &x, &y);
    EXPECT_FLOAT_EQ(x, 200);
    EXPECT_FLOAT_EQ(y, 7);
    /* One side only is refused and logged. */
    q_gui_set_virtual_size(ctx_, 640, 480);
    // A valid canvas is set first so that the refusal can be told apart from switching off: the
    // width stays 640 instead of becoming 0 or 800.
    q_gui_set_virtual_size(ctx_, 800, 0);
    EXPECT_FLOAT_EQ(ctx_->virtual_w, 640);
    EXPECT_TRUE(
        logged("q_gui_set_virtual_size: both dimensions must be > 0 (got w=800.0, h=0.0); virtual canvas "
               "not changed"));
}

// Policy 1 moves a window but keeps its size, policy 2 also scales the size and the widgets
// inside, and a window without a policy stays where it is. Positions are fractions of the
// reference size 1000x500, taken when the mode is switched on.
TEST_F(GuiGeometryTest, AdaptiveModeReplacesWindowsByPolicy) {
    q_gui_set_display_size(ctx_, 1000, 500);
    q_gui_set_virtual_size(ctx_, 400, 300);
    int keep = q_gui_add_window(ctx_, "keep", 100, 50, 200, 100);
    int scale = q_gui_add_window(ctx_, "scale", 100, 100, 200, 100);
    int bare = q_gui_add_window(ctx_, "bare", 0, 0, 200, 100);
    int none = q_gui_add_window(ctx_, "none", 10, 10, 200, 100);
    q_gui_window_set_flags(ctx_, bare, Q_GUI_WIN_NO_TITLEBAR);
    int wg = q_gui_add_button(ctx_, scale, "b", 20, 10, 100, 50, 1, nullptr, nullptr);
    q_gui_window_set_resize_policy(ctx_, keep, 1);
    q_gui_window_set_resize_policy(ctx_, scale, 2);
    q_gui_window_set_resize_policy(ctx_, bare, 2);
    q_gui_set_resize_mode(ctx_, 1);
    EXPECT_EQ(q_gui_get_resize_mode(ctx_), 1);
    EXPECT_FLOAT_EQ(ctx_->virtual_w, 0);  // the canvas is switched off
    EXPECT_FLOAT_EQ(ctx_->virtual_scale, 1);
    EXPECT_FLOAT_EQ(ctx_->ref_display_w, 1000);

    // Both sides double. The scaled window goes from x 100 to 200 and from w 200 to 400, and its
    // button keeps its share of the window: 20 / 200 of the new 400 gives x 40.
    q_gui_set_display_size(ctx_, 2000, 1000);
    Q_GUI_WINDOW *k = q_gui_get_window(ctx_, keep), *s = q_gui_get_window(ctx_, scale);
    EXPECT_FLOAT_EQ(k->x, 200);
    EXPECT_FLOAT_EQ(k->y, 100);
    EXPECT_FLOAT_EQ(k->w, 200);
    EXPECT_FLOAT_EQ(s->x, 200);
    EXPECT_FLOAT_EQ(s->w, 400);
    EXPECT_FLOAT_EQ(s->h, 200);
    Q_GUI_WIDGET *b = q_gui_get_widget(ctx_, wg);
    EXPECT_FLOAT_EQ(b->x, 40);
    EXPECT_FLOAT_EQ(b->y, 20);
    EXPECT_FLOAT_EQ(b->w, 200);
    EXPECT_FLOAT_EQ(b->h, 100);
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, none)->x, 10);

    /* Shrinking: a titled window keeps its minimum size, a bare one does not. */
    q_gui_set_display_size(ctx_, 300, 200);
    // The fractions alone would give 0.2 * 300 = 60 by 0.2 * 200 = 40. The titled window is held
    // at 120x60, while the bare one takes the 60x40.
    EXPECT_FLOAT_EQ(s->w, 120);
    EXPECT_FLOAT_EQ(s->h, 60);
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, bare)->w, 60);
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, bare)->h, 40);

    /* apply_adaptive_resize re-places without storing the size. */
    q_gui_apply_adaptive_resize(ctx_, 1000, 500);
    EXPECT_FLOAT_EQ(k->x, 100);
    EXPECT_FLOAT_EQ(ctx_->display_w, 300);
    // A zero side leaves the windows as they are, so x is still 100 from the call before.
    q_gui_apply_adaptive_resize(ctx_, 0, 500);
    EXPECT_FLOAT_EQ(k->x, 100);
}

TEST_F(GuiGeometryTest, NormalizedRectanglesUseReferenceThenDisplaySize) {
    q_gui_set_display_size(ctx_, 800, 400);
    int id = q_gui_add_window(ctx_, "w", 80, 40, 400, 200);
    q_gui_window_set_resize_policy(ctx_, id, 1);
    Q_GUI_WINDOW *w = q_gui_get_window(ctx_, id);
    EXPECT_FLOAT_EQ(w->norm_x, 0.1f);
    EXPECT_FLOAT_EQ(w->norm_h, 0.5f);
    // The fractions are taken against the reference size where one is set: 80 / 1600 = 0.05.
    // Updating the normalized rectangle then resets the reference to the display's 800, which
    // brings back 80 / 800 = 0.1.
    ctx_->ref_display_w = 1600;
    q_gui_window_set_resize_policy(ctx_, id, 1);
    EXPECT_FLOAT_EQ(w->norm_x, 0.05f);
    q_gui_window_update_normalized(ctx_, id);
    EXPECT_FLOAT_EQ(ctx_->ref_display_w, 800);
    EXPECT_FLOAT_EQ(w->norm_x, 0.1f);
    EXPECT_EQ(q_gui_window_get_resize_policy(ctx_, id), 1);
    EXPECT_EQ(q_gui_window_get_resize_policy(ctx_, 55), 0);
    /* No size known at all: nothing changes. */
    q_gui_set_display_size(ctx_, 0, 0);
    ctx_->ref_display_w = ctx_->ref_display_h = 0;
    // x is moved first so that a recomputed fraction would differ from the 0.1 expected below.
    w->x = 999;
    q_gui_window_update_normalized(ctx_, id);
    EXPECT_FLOAT_EQ(w->norm_x, 0.1f);
}

TEST_F(GuiGeometryTest, SetRectAxesDerivesWidgetsOrFractionsPerAxis) {
    q_gui_set_display_size(ctx_, 1000, 500);
    int id = q_gui_add_window(ctx_, "w", 0, 0, 200, 100);
    int wg = q_gui_add_button(ctx_, id, "b", 50, 25, 100, 50, 1, nullptr, nullptr);
    Q_GUI_WIDGET *b = q_gui_get_widget(ctx_, wg);
    // The button keeps its shares of the window, a quarter for x and y and half for the width, so
    // doubling the window doubles its rectangle.
    q_gui_window_set_rect(ctx_, id, 100, 50, 400, 200);
    EXPECT_FLOAT_EQ(b->x, 100);
    EXPECT_FLOAT_EQ(b->w, 200);
    EXPECT_FLOAT_EQ(b->y, 50);
    Q_GUI_WINDOW *w = q_gui_get_window(ctx_, id);
    EXPECT_FLOAT_EQ(w->norm_x, 0.1f);
    EXPECT_FLOAT_EQ(w->norm_w, 0.4f);
    EXPECT_FLOAT_EQ(w->norm_h, 0.4f);
    /* x from the widget (fractions re-derived), y from the fractions. */
    b->x = 40;
    // The last two arguments choose the source for each axis. With 0 the widget's pixels stay and
    // give new fractions, 40 / 800 = 0.05 and 200 / 800 = 0.25; with 1 the old fraction gives the
    // pixels, 0.25 * 100 = 25.
    q_gui_window_set_rect_axes(ctx_, id, 0, 0, 800, 100, 0, 1);
    EXPECT_FLOAT_EQ(b->x, 40);
    EXPECT_FLOAT_EQ(b->norm_x, 0.05f);
    EXPECT_FLOAT_EQ(b->norm_w, 0.25f);
    EXPECT_FLOAT_EQ(b->y, 25);
    /* Sizes are at least 1. */
    q_gui_window_set_rect(ctx_, id, 0, 0, -5, 0);
    EXPECT_FLOAT_EQ(w->w, 1);
    EXPECT_FLOAT_EQ(w->h, 1);
}

// The larger of the two buffer-to-display ratios wins, so 1200x600 over 800x600 gives 1.5, and
// 1000 / 100 = 10 is cut to 8. A missing side gives 1, and so does a ratio of a third, although
// 0.5 is accepted. The setter has its own lower limit of 0.25.
TEST_F(GuiGeometryTest, DpiScaleIsClampedAndDetectedFromTheBackBuffer) {
    struct Case {
        float dw, dh, bw, bh, want;
    } cases[] = {
        {800, 600, 1600, 1200, 2}, {900, 900, 300, 300, 1},     {800, 600, 800, 600, 1},    {100, 100, 1000, 100, 8},
        {0, 600, 1600, 1200, 1},   {800, 600, 1200, 600, 1.5f}, {800, 600, 400, 300, 0.5f},
    };
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(_dpi_scale_from_sizes(c.dw, c.dh, c.bw, c.bh), c.want) << c.bw;
    q_gui_set_dpi_scale(ctx_, 20);
    EXPECT_FLOAT_EQ(q_gui_get_dpi_scale(ctx_), 8);
    q_gui_set_dpi_scale(ctx_, 0.1f);
    EXPECT_FLOAT_EQ(q_gui_get_dpi_scale(ctx_), 0.25f);
    /* On X11 the back buffer equals the window. */
    EXPECT_FLOAT_EQ(q_gui_detect_dpi_scale(ctx_, display_), 1);
    EXPECT_FLOAT_EQ(q_gui_get_dpi_scale(ctx_), 1);
    // Without a display the detection reports 1 but leaves the stored scale at 3.
    q_gui_set_dpi_scale(ctx_, 3);
    EXPECT_FLOAT_EQ(q_gui_detect_dpi_scale(ctx_, nullptr), 1);
    EXPECT_FLOAT_EQ(q_gui_get_dpi_scale(ctx_), 3);
    EXPECT_FLOAT_EQ(q_gui_get_dpi_scale(nullptr), 1);
}

// A fresh context reports -1 until a mode is set. A value other than 1, such as 5, is stored as 0,
// and a null context reads as 1.
TEST_F(GuiGeometryTest, ShapeModeStoresOneOrZero) {
    EXPECT_EQ(q_gui_get_shape_mode(ctx_), -1);
    q_gui_set_shape_mode(ctx_, 1);
    EXPECT_EQ(q_gui_get_shape_mode(ctx_), 1);
    q_gui_set_shape_mode(ctx_, 5);
    EXPECT_EQ(q_gui_get_shape_mode(ctx_), 0);
    EXPECT_EQ(q_gui_get_shape_mode(nullptr), 1);
}

// Offsets are limited to content minus view: 1000 - 600 = 400 vertically, and 0 horizontally
// because a 300 wide window fits.
TEST_F(GuiGeometryTest, DisplayWideScrollbarsAndClamping) {
    q_gui_set_display_size(ctx_, 800, 600);
    int id = q_gui_add_window(ctx_, "tall", 0, 0, 300, 1000);
    ctx_->global_scroll_y = 500;
    ctx_->global_scroll_x = 50;
    _global_scroll_update(ctx_, nullptr);
    EXPECT_FLOAT_EQ(ctx_->global_content_h, 1000);
    EXPECT_FLOAT_EQ(ctx_->global_scroll_y, 400);
    EXPECT_FLOAT_EQ(ctx_->global_scroll_x, 0);
    /* Content below the view: back to 0. */
    q_gui_window_set_rect(ctx_, id, 0, 0, 300, 500);
    _global_scroll_update(ctx_, nullptr);
    EXPECT_FLOAT_EQ(ctx_->global_scroll_y, 0);
    /* Closed windows do not count. */
    q_gui_window_set_rect(ctx_, id, 0, 0, 3000, 3000);
    q_gui_close_window(ctx_, id);
    _update_global_content(ctx_, nullptr);
    EXPECT_FLOAT_EQ(ctx_->global_content_w, 0);

    // A bar takes 14 pixels from the other axis, so one bar can call for the second. At 800x601
    // the vertical bar leaves 786 of width, too little for 800; at 786x1000 the rest just fits. An
    // overflow of 0.4 still counts as fitting.
    struct Case {
        float cw, ch;
        int v, h;
    } cases[] = {
        {800, 600, 0, 0}, {800, 601, 1, 1}, {800, 1000, 1, 1}, {790, 1000, 1, 1},
        {801, 500, 0, 1}, {801, 590, 1, 1}, {786, 1000, 1, 0}, {800.4f, 600.4f, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cw * 10000 + c.ch);
        ctx_->global_content_w = c.cw;
        ctx_->global_content_h = c.ch;
        int v = -1, h = -1;
        _global_scrollbars_needed(ctx_, 800, 600, &v, &h);
        EXPECT_EQ(v, c.v);
        EXPECT_EQ(h, c.h);
    }
    int v = -1, h = -1;
    ctx_->global_content_h = 5000;
    // A view with no width gets no bars, however tall the content is.
    _global_scrollbars_needed(ctx_, 0, 600, &v, &h);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(h, 0);
}

TEST_F(GuiGeometryTest, BothDisplayBarsShrinkTheViews) {
    q_gui_set_display_size(ctx_, 800, 600);
    q_gui_add_window(ctx_, "big", 0, 0, 1000, 1000);
    ctx_->global_scroll_x = ctx_->global_scroll_y = 10000;
    _global_scroll_update(ctx_, nullptr);
    EXPECT_FLOAT_EQ(ctx_->global_scroll_y, 1000 - (600 - 14));
    EXPECT_FLOAT_EQ(ctx_->global_scroll_x, 1000 - (800 - 14));
    /* On a canvas the canvas size is the view. */
    q_gui_set_virtual_size(ctx_, 2000, 2000);
    _global_scroll_update(ctx_, nullptr);
    EXPECT_FLOAT_EQ(ctx_->global_scroll_y, 0);
    EXPECT_FLOAT_EQ(ctx_->global_scroll_x, 0);
}

}  // namespace
