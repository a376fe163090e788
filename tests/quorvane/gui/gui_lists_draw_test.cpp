/* Drawing of the list kinds and of the open lists above every window,
 * against golden images (built-in font). */
#include <gtest/gtest.h>

#include <string>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

// Widgets are built on the fixture's context, drawn by frame() and compared with stored images.
// combo() makes a filled combo box, and open() puts one into its open state without a click, so
// these tests depend on drawing and popup geometry and not on event handling.
class GuiListsDrawTest : public guitest::GuiDrawTest {
protected:
    int combo(int win, float x, float y, float w, int items, const char *prefix = "item ") {
        int id = q_gui_add_combobox(ctx_, win, x, y, w, 20, nullptr, nullptr);
        for (int i = 0; i < items; i++)
            q_gui_combobox_add_item(ctx_, id, (prefix + std::to_string(i)).c_str());
        return id;
    }
    // Being open is recorded twice, in the widget's own data and as open_combo_id in the context,
    // so both are set together. The fixed hover value takes the place of a mouse position.
    void open(int id) {
        auto *cd = (Q_GUI_COMBOBOX_DATA *)q_gui_get_widget(ctx_, id)->data;
        cd->open = 1;
        cd->hover = 1;
        ctx_->open_combo_id = id;
    }
};

TEST_F(GuiListsDrawTest, ClosedComboListBoxWithBothBarsAndRadioList) {
    int w = window(320, 160);
    combo(w, 10, 10, 120, 3);  // no selection: the arrow only
    int l = q_gui_add_listbox(ctx_, w, 10, 40, 120, 100, 2, nullptr, nullptr);
    // Twelve rows are too many for a box 100 pixels high, and the long text of item 4 is too wide
    // for its 120 pixels, so both bars are needed.
    for (int i = 0; i < 12; i++)
        q_gui_listbox_add_item(ctx_, l, i == 4 ? "a rather long item text that needs a bar" : "row");
    q_gui_listbox_set_selected(ctx_, l, 1, 1);
    q_gui_listbox_set_selected(ctx_, l, 3, 1);
    int r = q_gui_add_radiolist(ctx_, w, 150, 10, 150, 90, nullptr, nullptr);
    for (const char *t : {"red", "green", "blue"})
        q_gui_radiolist_add_item(ctx_, r, t);
    q_gui_radiolist_set_selected(ctx_, r, 1);
    ALLEGRO_BITMAP *b = frame(320, 160);
    Q_GUI_WIDGET *lw = q_gui_get_widget(ctx_, l);
    EXPECT_GT(lw->vscroll_h, 0);  // both bars were painted and recorded
    EXPECT_GT(lw->hscroll_w, 0);
    guitest::expect_matches_golden(b, "lists_closed_combo_listbox_radiolist");
}

TEST_F(GuiListsDrawTest, ComboListOpensBelowOrAbove) {
    int w = window(200, 160);
    // This box ends at y 30 and leaves 130 pixels of the window for its list. The second one ends
    // at y 150 with 10 pixels left, so its list has to go above.
    int below = combo(w, 10, 10, 100, 8);
    q_gui_combobox_set_selected(ctx_, below, 2);
    open(below);
    guitest::expect_matches_golden(frame(200, 160), "combo_open_below_with_bar");
    // open() changes nothing in a box opened before it, so without this call the first box would
    // keep its open flag beside the second.
    q_gui_close_menus(ctx_);
    int above = combo(w, 90, 130, 100, 3);
    open(above);
    guitest::expect_matches_golden(frame(200, 160), "combo_open_above");
}

TEST_F(GuiListsDrawTest, WidenedComboListIsCappedAndKeptOnTheDisplay) {
    int w = window(400, 120);
    int id = combo(w, 10, 10, 80, 3, "an item text much wider than its combo box, wider than the cap of the list ");
    q_gui_combobox_set_flags(ctx_, id, 1);
    ctx_->style.combobox_max_dropdown_width = 300;
    open(id);
    q_gui_set_display_size(ctx_, 400, 120);
    Q_GUI_POPUP_GEOM g;
    ASSERT_TRUE(_popup_geometry(ctx_, q_gui_get_widget(ctx_, id), &g));
    EXPECT_FLOAT_EQ(g.w, 300);
    guitest::expect_matches_golden(frame(400, 120), "combo_widened_capped_at_300");
    // From x 300 on a display 400 wide, 100 pixels remain. That is below the cap of 300, so the
    // room and not the cap now sets the width.
    q_gui_widget_set_rect(ctx_, id, 300, 10, 80, 20);
    q_gui_set_display_size(ctx_, 400, 120);
    ASSERT_TRUE(_popup_geometry(ctx_, q_gui_get_widget(ctx_, id), &g));
    EXPECT_FLOAT_EQ(g.w, 100);  // max(widget width, the 100 pixels left)
    guitest::expect_matches_golden(frame(400, 120), "combo_widened_near_right_edge");
}

TEST_F(GuiListsDrawTest, MenuOfTwelveEntriesShowsEightWithItsBar) {
    ctx_->style.dropmenu_max_visible = 8;
    int w = window(220, 200);
    int m = q_gui_add_dropmenu(ctx_, w, "Menu", 10, 10, 60, 20, nullptr, nullptr);
    for (int i = 0; i < 12; i++) {
        // "entry 10" has 8 characters of 8 pixels in the built-in font, the 64 in the expected
        // width.
        q_gui_dropmenu_add_entry(ctx_, m, ("entry " + std::to_string(i)).c_str(), i, nullptr, nullptr);
        if (i == 2) q_gui_dropmenu_add_separator(ctx_, m);
    }
    q_gui_dropmenu_set_open(ctx_, m, 1);
    ((Q_GUI_DROPMENU_DATA *)q_gui_get_widget(ctx_, m)->data)->hover = 1;
    /* Widest entry "entry 10": 64 + 2 x 6 padding + the bar of 12. */
    EXPECT_FLOAT_EQ(q_gui_dropmenu_popup_width(ctx_, m), 64 + 12 + 12);
    Q_GUI_POPUP_GEOM g;
    q_gui_set_display_size(ctx_, 220, 200);
    ASSERT_TRUE(_popup_geometry(ctx_, q_gui_get_widget(ctx_, m), &g));
    EXPECT_EQ(g.rows, 8);
    EXPECT_TRUE(g.bar);
    guitest::expect_matches_golden(frame(220, 200), "menu_twelve_entries_eight_shown");
}

}  // namespace
