/*
 * Checks the state a GUI context starts with, how a theme and a default font spread from it, and
 * when it asks for a new frame. Most tests work on the fixture's ctx_, write some of its fields
 * directly and then read back what one call derived from them. Themes move in two steps: setting
 * one changes the context and its derived colours, and applying it copies the result to windows
 * and widgets that already exist. The redraw test clears the dirty flag by hand before a check, so
 * that another cause can be seen alone.
 */
#include <gtest/gtest.h>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

class GuiContextTest : public GuiTest {};

// Compares colours as bytes. Allegro stores the components as floats, so equal colours built in
// different ways could differ in their last bits.
bool same(ALLEGRO_COLOR a, ALLEGRO_COLOR b) {
    unsigned char r1, g1, b1, a1, r2, g2, b2, a2;
    al_unmap_rgba(a, &r1, &g1, &b1, &a1);
    al_unmap_rgba(b, &r2, &g2, &b2, &a2);
    return r1 == r2 && g1 == g2 && b1 == b2 && a1 == a2;
}

TEST_F(GuiContextTest, NewContextHasTheDocumentedDefaults) {
    // A separate context is used instead of ctx_, so nothing the fixture has changed can mask a
    // default. The test must therefore destroy it itself.
    Q_GUI_CTX *c = q_gui_new_ctx(builtin_font_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->focused_id, -1);
    EXPECT_EQ(c->next_window_id, 1);
    EXPECT_EQ(c->next_widget_id, 1);
    EXPECT_EQ(c->dirty, 1);
    EXPECT_EQ(q_gui_needs_redraw(c), 1);
    EXPECT_EQ(c->cursor_id, 1);
    EXPECT_EQ(c->want_cursor_id, 1);
    // This lies far from real pointer positions, so a distance check against it does not match by
    // chance.
    EXPECT_EQ(c->click_x, -10000);
    EXPECT_EQ(c->tip_y, -10000);
    EXPECT_DOUBLE_EQ(c->dclick_time, 0.4);
    EXPECT_EQ(c->dclick_radius, 4);
    EXPECT_FLOAT_EQ(c->dpi_scale, 1);
    EXPECT_FLOAT_EQ(c->virtual_scale, 1);
    // Ids are handed out from 1, which leaves -1 free to mean that no widget holds the role.
    for (int id : {c->click_id, c->dclick_id, c->tip_id, c->open_combo_id, c->capture_id, c->open_menu_id,
                   c->suggest_id, c->sel_label_id, c->sel_syntax_id})
        EXPECT_EQ(id, -1);
    EXPECT_EQ(c->widgets->bucket_count, 256u);
    EXPECT_EQ(c->style.shape_mode, -1);
    EXPECT_EQ(c->style.combobox_max_visible, 6);
    EXPECT_FLOAT_EQ(c->style.tooltip_delay, 0.6f);
    EXPECT_TRUE(same(c->theme.bg_normal, al_map_rgba(50, 50, 60, 230)));
    EXPECT_TRUE(same(c->tb_close_theme.bg_hover, al_map_rgba(232, 17, 35, 220)));
    EXPECT_TRUE(same(c->tb_close_theme.text_normal, c->tb_btn_theme.text_normal));
    q_gui_destroy_ctx(&c);
    // Destroying takes the address of the pointer and sets it to null, so the caller is not left
    // with a dangling one.
    EXPECT_EQ(c, nullptr);
}

TEST_F(GuiContextTest, CreationAndDestructionRefuseNull) {
    EXPECT_EQ(q_gui_new_ctx(nullptr), nullptr);
    EXPECT_TRUE(logged("default_font"));
    // Both forms must return without a crash: the address of a null pointer, and no address at
    // all. The failed condition is written to the log.
    Q_GUI_CTX *none = nullptr;
    q_gui_destroy_ctx(&none);
    q_gui_destroy_ctx(nullptr);
    EXPECT_TRUE(logged("ctx && *ctx"));
    EXPECT_FALSE(q_gui_set_default_font(ctx_, nullptr));
    EXPECT_FALSE(q_gui_set_default_font(nullptr, dejavu_));
    // Without a context the answer leans towards drawing.
    EXPECT_EQ(q_gui_needs_redraw(nullptr), 1);
}

TEST_F(GuiContextTest, MakeThemeAlwaysCarriesTheStandardSelectionColour) {
    ALLEGRO_COLOR c = al_map_rgb(1, 2, 3);
    Q_GUI_THEME t = q_gui_make_theme(c, c, c, c, c, c, c, c, c, 2, 5, 6);
    // The selection colour is not a parameter, so it has to stay fixed even when every colour
    // passed in is the same.
    EXPECT_TRUE(same(t.selection_color, al_map_rgba(50, 100, 200, 120)));
    EXPECT_TRUE(same(t.text_active, c));
    EXPECT_FLOAT_EQ(t.border_thickness, 2);
    EXPECT_FLOAT_EQ(t.corner_rx, 5);
    EXPECT_FLOAT_EQ(t.corner_ry, 6);
}

TEST_F(GuiContextTest, SetThemeDerivesScrollbarAndTitleBarColours) {
    Q_GUI_THEME t = _default_theme();
    // The changed colours differ from one another, so a derived colour taken from the wrong source
    // would show up in the table.
    t.bg_normal = al_map_rgb(10, 20, 30);
    t.bg_active = al_map_rgb(40, 50, 60);
    t.border_normal = al_map_rgb(70, 80, 90);
    t.text_normal = al_map_rgb(100, 110, 120);
    t.text_hover = al_map_rgb(1, 2, 3);
    // A copy by value, taken before the call, because the close button's hover background must
    // come through unchanged.
    Q_GUI_THEME before_close = ctx_->tb_close_theme;
    q_gui_set_theme(ctx_, &t);
    struct Row {
        ALLEGRO_COLOR got;
        int r, g, b;
        float a;
    } rows[] = {
        {ctx_->style.scrollbar_track_color, 10, 20, 30, 0.78f},
        {ctx_->style.scrollbar_thumb_color, 70, 80, 90, 0.86f},
        {ctx_->style.global_scrollbar_track_color, 40, 50, 60, 0.78f},
        {ctx_->style.global_scrollbar_thumb_color, 70, 80, 90, 0.86f},
        {ctx_->style.global_scrollbar_thumb_border_color, 100, 110, 120, 0.5f},
        {ctx_->tb_btn_theme.text_normal, 100, 110, 120, 0.8f},
        {ctx_->tb_close_theme.text_normal, 100, 110, 120, 0.8f},
    };
    // The float components are compared because the alphas are fractions. The colour is not
    // multiplied by its alpha: the track keeps 10, 20, 30 at an alpha of 0.78.
    for (const Row &r : rows) {
        EXPECT_NEAR(r.got.r * 255, r.r, 0.01);
        EXPECT_NEAR(r.got.g * 255, r.g, 0.01);
        EXPECT_NEAR(r.got.b * 255, r.b, 0.01);
        EXPECT_FLOAT_EQ(r.got.a, r.a);
    }
    EXPECT_TRUE(same(ctx_->tb_close_theme.text_hover, al_map_rgb(1, 2, 3)));
    EXPECT_TRUE(same(ctx_->tb_close_theme.bg_hover, before_close.bg_hover));
    EXPECT_TRUE(same(ctx_->theme.bg_normal, al_map_rgb(10, 20, 30)));
}

TEST_F(GuiContextTest, ExistingWindowsKeepTheirThemeUntilApplied) {
    int win = q_gui_add_window(ctx_, "w", 0, 0, 100, 100);
    int btn = q_gui_add_button(ctx_, win, "b", 0, 0, 10, 10, 1, nullptr, nullptr);
    Q_GUI_THEME t = _default_theme();
    t.bg_normal = al_map_rgb(1, 1, 1);
    q_gui_set_theme(ctx_, &t);
    // The button holds its own copy of the theme from when it was added, so a new context theme
    // does not reach it until it is applied.
    EXPECT_FALSE(same(q_gui_get_widget(ctx_, btn)->theme.bg_normal, t.bg_normal));
    q_gui_apply_theme(ctx_);
    EXPECT_TRUE(same(q_gui_get_widget(ctx_, btn)->theme.bg_normal, t.bg_normal));
    EXPECT_TRUE(same(q_gui_get_window(ctx_, win)->theme.bg_normal, t.bg_normal));
    EXPECT_TRUE(same(q_gui_get_window(ctx_, win)->tb_btn_theme.text_normal, ctx_->tb_btn_theme.text_normal));
}

TEST_F(GuiContextTest, RedrawIsNeededWhenDirtyTimedOrACaretBlinks) {
    int win = q_gui_add_window(ctx_, "w", 0, 0, 100, 100);
    int ta = q_gui_add_textarea(ctx_, win, 0, 0, 50, 20, 0, 0, nullptr, nullptr);
    int cb = q_gui_add_checkbox(ctx_, win, "c", 0, 30, 50, 20, 0, nullptr, nullptr);
    q_gui_clock_pin(100.0);
    // Creating the window and widgets may have set the flag, and it would hide the timed cause
    // tested next.
    ctx_->dirty = 0;
    EXPECT_EQ(q_gui_needs_redraw(ctx_), 0);
    // At 100.0 the deadline of 100.5 is still ahead. Once the clock is at 101.0 it has passed and
    // asks for nothing more.
    ctx_->redraw_until = 100.5;
    EXPECT_EQ(q_gui_needs_redraw(ctx_), 1);
    q_gui_clock_pin(101.0);
    EXPECT_EQ(q_gui_needs_redraw(ctx_), 0);
    // A checkbox has no caret, so focus on it alone asks for no frames. The text area below does,
    // with its blink counted from the moment of focus.
    q_gui_set_focus(ctx_, cb);
    ctx_->dirty = 0;
    EXPECT_EQ(q_gui_needs_redraw(ctx_), 0);
    q_gui_set_focus(ctx_, ta);
    ctx_->dirty = 0;
    EXPECT_EQ(q_gui_needs_redraw(ctx_), 1);
    EXPECT_DOUBLE_EQ(((Q_GUI_TEXTAREA_DATA *)q_gui_get_widget(ctx_, ta)->data)->blink_start, 101.0);
    q_gui_mark_dirty(ctx_);
    EXPECT_EQ(ctx_->dirty, 1);
    q_gui_clock_pin(-1);
}

TEST_F(GuiContextTest, DefaultFontChangeRecomputesScrollingLabelExtent) {
    int win = q_gui_add_window(ctx_, "w", 0, 0, 100, 100);
    q_gui_window_set_flags(ctx_, win, Q_GUI_WIN_SCROLLING);
    int lb = q_gui_add_label(ctx_, win, "a fairly long label text", 10, 0, 20, 20, 0);
    ASSERT_GT(lb, 0);
    ASSERT_TRUE(q_gui_set_default_font(ctx_, dejavu_));
    Q_GUI_WINDOW *w = q_gui_get_window(ctx_, win);
    // The text is wider than its 20-pixel rectangle, so its measured width counts, from x = 10 and
    // with 8 added. The height stays that of the rectangle.
    EXPECT_FLOAT_EQ(w->content_w, 10 + al_get_text_width(dejavu_, "a fairly long label text") + 8);
    EXPECT_FLOAT_EQ(w->content_h, 20);
    /* A wrapped label counts only its rectangle. */
    ((Q_GUI_LABEL_DATA *)q_gui_get_widget(ctx_, lb)->data)->align = 3;
    // Writing the field directly recomputes nothing. The font change is what triggers it, giving
    // 10 + 20 = 30 without the extra 8.
    ASSERT_TRUE(q_gui_set_default_font(ctx_, builtin_font_));
    EXPECT_FLOAT_EQ(w->content_w, 30);
}

/* A label of several lines is as wide as its widest line, not as all its
 * lines laid end to end: a text wrapped to fit shows no scroll bar. */
TEST_F(GuiContextTest, ScrollingLabelOfSeveralLinesCountsItsWidestLine) {
    int win = q_gui_add_window(ctx_, "w", 0, 0, 100, 100);
    q_gui_window_set_flags(ctx_, win, Q_GUI_WIN_SCROLLING);
    // The mix of line ends matters: the carriage return must not be measured as part of the widest
    // line.
    ASSERT_GT(q_gui_add_label(ctx_, win, "short\na rather longer line\r\nend", 10, 0, 20, 20, 0), 0);
    ASSERT_TRUE(q_gui_set_default_font(ctx_, dejavu_));
    EXPECT_FLOAT_EQ(q_gui_get_window(ctx_, win)->content_w,
                    10 + al_get_text_width(dejavu_, "a rather longer line") + 8);
}

}  // namespace
