/* Accessors and routines of the value, list and display kinds, as tables of
 * their edge cases. */
#include <gtest/gtest.h>

#include <string>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

// Every test gets one plain window to place its widgets in. Their rectangles may overlap, since
// these tests call the accessors directly and send no mouse events.
class GuiControlsTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        win_ = q_gui_add_window(ctx_, "w", 0, 0, 300, 220);
        q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    }
    // The cast is unchecked, so the id must belong to a slider.
    Q_GUI_SLIDER_DATA *slider(int id) { return (Q_GUI_SLIDER_DATA *)q_gui_get_widget(ctx_, id)->data; }
    int win_ = -1;
};

// The value is rounded to a step first and limited to the range afterwards. With step 3, 4.4 goes
// to 3, 4.5 is halfway and goes up to 6, and 11 rounds to 12 and is cut to 10, although 10 is not
// a multiple of 3. Step 0 keeps fractions and applies the range alone.
TEST_F(GuiControlsTest, SliderValuesSnapToTheStepAndStayInRange) {
    struct Case {
        double step, value, expect;
    } cases[] = {{3, 4.4, 3}, {3, 4.5, 6}, {3, 11, 10}, {4, 9, 8}, {0, 7.25, 7.25}, {0, -2, 0}, {0, 12, 10}};
    // A fresh slider for each case keeps the step and value of one from affecting the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        int id = q_gui_add_slider(ctx_, win_, 0, 0, 100, 20, 0, 10, 0, 0, nullptr, nullptr);
        q_gui_slider_set_step(ctx_, id, c.step);
        q_gui_slider_set_value(ctx_, id, c.value);
        EXPECT_DOUBLE_EQ(q_gui_slider_get_value(ctx_, id), c.expect);
    }
    // 7.4 / 2 = 3.7 rounds to 4 steps, which is 8.
    EXPECT_DOUBLE_EQ(_snap_value(7.4, 0, 10, 2), 8);
    EXPECT_DOUBLE_EQ(_snap_value(11, 0, 10, 2), 10);
    // Called directly, the routine treats step 0 as whole numbers, so 2.5 becomes 3. The slider
    // setter differs: there 7.25 is kept.
    EXPECT_DOUBLE_EQ(_snap_value(2.5, 0, 10, 0), 3);
}

TEST_F(GuiControlsTest, SliderRangeStepAndKeyStep) {
    int id = q_gui_add_slider(ctx_, win_, 0, 0, 100, 20, 0, 100, 50, 0, nullptr, nullptr);
    // No key step was set, so it is derived from the range: 5 for a span of 100.
    EXPECT_DOUBLE_EQ(q_gui_slider_get_key_step(ctx_, id), 5);
    // A new range pulls the value to its nearer end: 50 rises to 60, and then 60 falls to 40.
    q_gui_slider_set_range(ctx_, id, 60, 80);
    EXPECT_DOUBLE_EQ(q_gui_slider_get_value(ctx_, id), 60);
    q_gui_slider_set_range(ctx_, id, 0, 40);
    EXPECT_DOUBLE_EQ(q_gui_slider_get_value(ctx_, id), 40);
    q_gui_slider_set_value(ctx_, id, 33.3);
    q_gui_slider_set_step(ctx_, id, 0);
    EXPECT_DOUBLE_EQ(q_gui_slider_get_value(ctx_, id), 33.3);
    q_gui_slider_set_step(ctx_, id, 2);
    // The slider's step takes over from the derived 5 as long as no key step of its own is set. An
    // explicit 7 then wins over both.
    EXPECT_DOUBLE_EQ(q_gui_slider_get_key_step(ctx_, id), 2);
    q_gui_slider_set_key_step(ctx_, id, 7);
    EXPECT_DOUBLE_EQ(q_gui_slider_get_key_step(ctx_, id), 7);
    q_gui_slider_set_key_step(ctx_, id, -1);
    // The field is read directly because the getter would answer with a derived value. A negative
    // key step is stored as 0, meaning unset.
    EXPECT_DOUBLE_EQ(slider(id)->key_step, 0);
    int flat = q_gui_add_slider(ctx_, win_, 0, 0, 100, 20, 5, 5, 5, 0, nullptr, nullptr);
    // The range is empty, so nothing can be derived from its span and 1 is used, which keeps the
    // key step above 0.
    EXPECT_DOUBLE_EQ(q_gui_slider_get_key_step(ctx_, flat), 1);
    // The marker value shows that the output is left untouched while no reset value is set.
    double out = -9;
    EXPECT_FALSE(q_gui_slider_get_reset_value(ctx_, id, &out));
    EXPECT_EQ(out, -9);
    q_gui_slider_set_reset_value(ctx_, id, 12);
    EXPECT_TRUE(q_gui_slider_get_reset_value(ctx_, id, &out));
    EXPECT_EQ(out, 12);
}

TEST_F(GuiControlsTest, VerticalSliderHandleGeometry) {
    /* w 20: r = max(4, 10 - 2) = 8; h 100 leaves a track of 84. */
    int id = q_gui_add_slider_vertical(ctx_, win_, 0, 0, 20, 100, 0, 10, 0, 0, nullptr, nullptr);
    float pos = 0, r = 0;
    ASSERT_TRUE(q_gui_slider_handle_geometry(ctx_, id, &pos, &r));
    EXPECT_FLOAT_EQ(r, 8);
    EXPECT_FLOAT_EQ(pos, 92);  // h - r at the minimum
    q_gui_slider_set_value(ctx_, id, 10);
    // The radius output is optional.
    ASSERT_TRUE(q_gui_slider_handle_geometry(ctx_, id, &pos, nullptr));
    EXPECT_FLOAT_EQ(pos, 8);  // r at the maximum
    // The slider is 12 high, less than two radii of 8, so there is no track left to move on. The
    // handle then rests in the middle, at 6, whatever the value.
    int tiny = q_gui_add_slider_vertical(ctx_, win_, 0, 0, 20, 12, 0, 10, 3, 0, nullptr, nullptr);
    ASSERT_TRUE(q_gui_slider_handle_geometry(ctx_, tiny, &pos, &r));
    EXPECT_FLOAT_EQ(pos, 6);
    int button = q_gui_add_button(ctx_, win_, "b", 0, 0, 10, 10, 0, nullptr, nullptr);
    EXPECT_FALSE(q_gui_slider_handle_geometry(ctx_, button, &pos, &r));
    EXPECT_FALSE(q_gui_slider_handle_geometry(nullptr, id, &pos, &r));
}

TEST_F(GuiControlsTest, ScrollbarPositionAndSizes) {
    int id = q_gui_add_scrollbar(ctx_, win_, 0, 0, 12, 100, 1, 0, 300, 100, nullptr, nullptr);
    // The furthest position is content minus view, 300 - 100 = 200.
    q_gui_scrollbar_set_position(ctx_, id, 500);
    EXPECT_DOUBLE_EQ(q_gui_scrollbar_get_position(ctx_, id), 200);
    q_gui_scrollbar_set_position(ctx_, id, -3);
    EXPECT_DOUBLE_EQ(q_gui_scrollbar_get_position(ctx_, id), 0);
    q_gui_scrollbar_set_position(ctx_, id, 150);
    // Sizes below 1 are raised to 1. Content and view are then equal, which leaves nothing to
    // scroll, so the position of 150 falls back to 0.
    q_gui_scrollbar_set_sizes(ctx_, id, 0, -5);
    auto *sb = (Q_GUI_SCROLLBAR_DATA *)q_gui_get_widget(ctx_, id)->data;
    EXPECT_EQ(sb->content_size, 1);
    EXPECT_EQ(sb->view_size, 1);
    EXPECT_DOUBLE_EQ(q_gui_scrollbar_get_position(ctx_, id), 0);
    // Content smaller than the view would make the limit 100 - 300 = -200. It counts as 0, so
    // setting 40 has no effect.
    q_gui_scrollbar_set_sizes(ctx_, id, 100, 300);
    q_gui_scrollbar_set_position(ctx_, id, 40);
    EXPECT_DOUBLE_EQ(q_gui_scrollbar_get_position(ctx_, id), 0);
    q_gui_scrollbar_set_step(ctx_, id, -2);
    EXPECT_EQ(sb->step, 0);
}

TEST_F(GuiControlsTest, ButtonIconsTogglesAndShortcutScopes) {
    int id = q_gui_add_button(ctx_, win_, "Go", 0, 0, 60, 20, 0, nullptr, nullptr);
    q_gui_button_set_icon(ctx_, id, 4);
    // Cleared so that a refused icon can be seen to leave the flag alone. The numbers 9 and -1 are
    // refused and keep icon 4, while 0 is accepted and marks the context dirty.
    ctx_->dirty = 0;
    q_gui_button_set_icon(ctx_, id, 9);
    EXPECT_EQ(q_gui_button_get_icon(ctx_, id), 4);
    EXPECT_EQ(ctx_->dirty, 0);
    q_gui_button_set_icon(ctx_, id, -1);
    EXPECT_EQ(q_gui_button_get_icon(ctx_, id), 4);
    q_gui_button_set_icon(ctx_, id, 0);
    EXPECT_EQ(q_gui_button_get_icon(ctx_, id), 0);
    EXPECT_EQ(ctx_->dirty, 1);

    // Nonzero values are reduced to 1: the state set with 7 reads back as 1. Turning toggle mode
    // off also drops the state.
    q_gui_button_set_toggle(ctx_, id, 5);
    q_gui_button_set_toggled(ctx_, id, 7);
    EXPECT_EQ(q_gui_button_is_toggled(ctx_, id), 1);
    q_gui_button_set_toggle(ctx_, id, 0);
    EXPECT_EQ(q_gui_button_is_toggled(ctx_, id), 0);

    auto *bd = (Q_GUI_BUTTON_DATA *)q_gui_get_widget(ctx_, id)->data;
    int ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // A known pattern is written first, so that an entry the call fails to fill would stand out.
    memset(bd->key_scope, 0x55, sizeof bd->key_scope);
    // The modifier mask is cut down to the bits of 0x47, and the scope list to its first eight
    // ids, so 9 and 10 are lost.
    q_gui_button_set_keycode_scoped(ctx_, id, ALLEGRO_KEY_S, 0xFFu, ten, 10);
    EXPECT_EQ(bd->key_mods, 0x47u);
    EXPECT_EQ(bd->key_scoped, 1);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(bd->key_scope[i], i + 1);
    int three[3] = {30, 31, 32};
    // A shorter list replaces the older one completely: the places after the third are set to -1,
    // so ids 4 to 8 of the earlier call do not linger.
    q_gui_button_set_keycode_scoped(ctx_, id, ALLEGRO_KEY_S, 2, three, 3);
    EXPECT_EQ(bd->key_scope[2], 32);
    EXPECT_EQ(bd->key_scope[3], -1);
    q_gui_button_set_keycode(ctx_, id, ALLEGRO_KEY_T, 2);
    EXPECT_EQ(bd->key_scoped, 1);  // left as it was

    // A null label is ignored and keeps "Go", while one that is too long is cut to 127 characters.
    q_gui_button_set_label(ctx_, id, nullptr);
    EXPECT_STREQ(q_gui_button_get_label(ctx_, id), "Go");
    q_gui_button_set_label(ctx_, id, std::string(300, 'x').c_str());
    EXPECT_EQ(strlen(q_gui_button_get_label(ctx_, id)), 127u);
}

TEST_F(GuiControlsTest, AccessorsOnAnotherKindDoNothing) {
    int button = q_gui_add_button(ctx_, win_, "b", 0, 0, 10, 10, 0, nullptr, nullptr);
    int label = q_gui_add_label(ctx_, win_, "text", 0, 0, 50, 20, 0);
    auto *bd = (Q_GUI_BUTTON_DATA *)q_gui_get_widget(ctx_, button)->data;
    // A snapshot of the whole data block. Comparing it after the foreign calls catches a setter
    // that writes through the wrong type.
    Q_GUI_BUTTON_DATA before = *bd;
    q_gui_checkbox_set_checked(ctx_, button, 1);
    EXPECT_EQ(q_gui_checkbox_is_checked(ctx_, button), 0);
    q_gui_slider_set_value(ctx_, button, 3);
    q_gui_scrollbar_set_position(ctx_, button, 3);
    q_gui_label_set_text(ctx_, button, "zzz");
    q_gui_progressbar_set_value(ctx_, button, 0.5f);
    // Getters and adders need an answer for a widget of another kind: -1 for an index, an empty
    // string for a list item, and null for a label.
    EXPECT_EQ(q_gui_listbox_add_item(ctx_, button, "x"), -1);
    EXPECT_EQ(q_gui_combobox_get_selected(ctx_, button), -1);
    EXPECT_STREQ(q_gui_listbox_get_item(ctx_, button, 0), "");
    EXPECT_EQ(q_gui_label_get_text(ctx_, button), nullptr);
    EXPECT_EQ(memcmp(&before, bd, sizeof before), 0);
    // The same check the other way round, with a button call on a label, followed by a null
    // context and an unknown id.
    q_gui_button_set_label(ctx_, label, "zzz");
    EXPECT_STREQ(q_gui_label_get_text(ctx_, label), "text");
    EXPECT_EQ(q_gui_button_get_label(ctx_, label), nullptr);
    EXPECT_EQ(q_gui_button_get_label(nullptr, button), nullptr);
    EXPECT_EQ(q_gui_button_get_label(ctx_, 9999), nullptr);
    q_gui_custom_set_mouse(ctx_, label, nullptr, nullptr);
    q_gui_checkbox_set_bitmaps(ctx_, label, nullptr, nullptr, nullptr);
    EXPECT_TRUE(logged("q_gui_checkbox_set_bitmaps: widget " + std::to_string(label) + " is not a checkbox"));
}

TEST_F(GuiControlsTest, ListBoxItemsSelectionAndScroll) {
    int id = q_gui_add_listbox(ctx_, win_, 0, 0, 120, 100, 1, nullptr, nullptr);
    auto *ld = (Q_GUI_LISTBOX_DATA *)q_gui_get_widget(ctx_, id)->data;
    // One null text is put among the others. It still takes an index and reads back as an empty
    // string.
    for (int i = 0; i < 8; i++)
        q_gui_listbox_add_item(ctx_, id, i == 3 ? nullptr : "item");
    EXPECT_EQ(ld->capacity, 8u);
    // The ninth item no longer fits into 8 places, so the capacity doubles to 16. The return value
    // is the new item's index.
    EXPECT_EQ(q_gui_listbox_add_item(ctx_, id, "ninth"), 8);
    EXPECT_EQ(ld->capacity, 16u);
    EXPECT_STREQ(q_gui_listbox_get_item(ctx_, id, 3), "");
    EXPECT_STREQ(q_gui_listbox_get_item(ctx_, id, 9), "");
    EXPECT_STREQ(q_gui_listbox_get_item(ctx_, id, -1), "");

    /* Modes: 1 keeps one, 2 many; clearing one leaves the others. */
    q_gui_listbox_set_selected(ctx_, id, 0, 1);
    // The list was created in mode 1, so selecting item 2 releases item 0.
    q_gui_listbox_set_selected(ctx_, id, 2, 1);
    EXPECT_EQ(q_gui_listbox_is_selected(ctx_, id, 0), 0);
    EXPECT_EQ(q_gui_listbox_get_selected(ctx_, id), 2);
    // The mode is switched in the data directly, and the selection of item 2 is kept. From here on
    // items 0 and 2 can be selected together.
    ld->selection_mode = 2;
    // The 3 is stored as 1, like other nonzero flags.
    q_gui_listbox_set_selected(ctx_, id, 0, 3);
    EXPECT_EQ(q_gui_listbox_is_selected(ctx_, id, 0), 1);
    EXPECT_EQ(q_gui_listbox_is_selected(ctx_, id, 2), 1);
    q_gui_listbox_set_selected(ctx_, id, 2, 0);
    EXPECT_EQ(q_gui_listbox_is_selected(ctx_, id, 0), 1);
    q_gui_listbox_set_selected(ctx_, id, 99, 1);
    EXPECT_EQ(q_gui_listbox_is_selected(ctx_, id, 99), 0);

    /* 12 items of 20 pixels in 100: scroll up to 7. */
    q_gui_listbox_clear(ctx_, id);
    EXPECT_EQ(q_gui_listbox_get_count(ctx_, id), 0);
    // Clearing drops the items but keeps the storage for the next fill.
    EXPECT_EQ(ld->capacity, 16u);
    for (int i = 0; i < 12; i++)
        q_gui_listbox_add_item(ctx_, id, "row");
    struct {
        int first, expect;
    } scrolls[] = {{50, 7}, {-3, 0}, {4, 4}, {7, 7}};
    // The limit is 12 - 100 / 20 = 7: 50 is cut to 7, -3 is raised to 0, and 7 itself is allowed.
    for (const auto &s : scrolls) {
        q_gui_listbox_set_scroll(ctx_, id, s.first);
        EXPECT_EQ(q_gui_listbox_get_scroll(ctx_, id), s.expect) << s.first;
    }
    /* A theme file may leave the item height 0 before the first frame:
     * the drawer's rule (line height + pad) applies, no division by 0. */
    ld->item_height = 0;
    q_gui_listbox_set_scroll(ctx_, id, 50);
    // The fallback height is 8 + 4 = 12. Eight whole rows fit into 100, so the last scroll
    // position is 12 - 8 = 4.
    EXPECT_EQ(q_gui_listbox_get_scroll(ctx_, id), 12 - 100 / (8 + 4));

    /* Removal limits the scroll. */
    q_gui_listbox_clear(ctx_, id);
    for (int i = 0; i < 3; i++)
        q_gui_listbox_add_item(ctx_, id, "r");
    // Written directly, because three short rows all fit and set_scroll would not allow a 2.
    // Removing an item limits the scroll to the last index left: 1 with two items, and 0 once the
    // list is empty.
    ld->scroll = 2;
    EXPECT_EQ(q_gui_listbox_remove_item(ctx_, id, 2), 0);
    EXPECT_EQ(ld->scroll, 1);
    EXPECT_EQ(q_gui_listbox_remove_item(ctx_, id, 5), -1);
    q_gui_listbox_remove_item(ctx_, id, 0);
    q_gui_listbox_remove_item(ctx_, id, 0);
    EXPECT_EQ(ld->scroll, 0);
    q_gui_listbox_set_scroll_x(ctx_, id, -4);
    EXPECT_EQ(q_gui_listbox_get_scroll_x(ctx_, id), 0);
}

TEST_F(GuiControlsTest, RadioAndComboSelectionRules) {
    int radio = q_gui_add_radiolist(ctx_, win_, 0, 0, 100, 100, nullptr, nullptr);
    int combo = q_gui_add_combobox(ctx_, win_, 0, 0, 100, 20, nullptr, nullptr);
    for (int i = 0; i < 5; i++) {
        q_gui_radiolist_add_item(ctx_, radio, "r");
        // The texts are the original indices, so the checks after a removal can tell which item
        // moved where.
        q_gui_combobox_add_item(ctx_, combo, std::to_string(i).c_str());
    }
    // The picks run in order on the same two widgets. Both -2 and 5 are out of range and keep the
    // earlier 2, while -1 is accepted and clears the selection.
    struct {
        int index, expect;
    } picks[] = {{2, 2}, {-2, 2}, {5, 2}, {-1, -1}, {4, 4}};
    for (const auto &p : picks) {
        q_gui_radiolist_set_selected(ctx_, radio, p.index);
        q_gui_combobox_set_selected(ctx_, combo, p.index);
        EXPECT_EQ(q_gui_radiolist_get_selected(ctx_, radio), p.expect) << p.index;
        EXPECT_EQ(q_gui_combobox_get_selected(ctx_, combo), p.expect) << p.index;
    }
    auto *cd = (Q_GUI_COMBOBOX_DATA *)q_gui_get_widget(ctx_, combo)->data;
    // Item 1 lies below the selected 3, so removing it moves the selection to 2, which is still
    // the item "3". The hover was on the removed item and is dropped.
    cd->selected = 3;
    cd->hover = 1;
    EXPECT_EQ(q_gui_combobox_remove_item(ctx_, combo, 1), 0);
    EXPECT_EQ(cd->selected, 2);
    EXPECT_EQ(cd->hover, -1);
    EXPECT_STREQ(q_gui_combobox_get_item(ctx_, combo, 1), "2");
    EXPECT_EQ(cd->items[4].text[0], 0);  // the freed slot is zeroed
    // This item lies above the selection, so the index stays.
    q_gui_combobox_remove_item(ctx_, combo, 3);
    EXPECT_EQ(cd->selected, 2);
    q_gui_combobox_clear(ctx_, combo);
    EXPECT_EQ(cd->selected, -1);
    EXPECT_EQ(q_gui_combobox_get_count(ctx_, combo), 0);
    q_gui_radiolist_clear(ctx_, radio);
    EXPECT_EQ(q_gui_radiolist_get_selected(ctx_, radio), -1);
}

// A file-level counter, because the open callback is a plain function. The test sets it to 0
// itself, as the fixture does not.
int opened = 0;
void count_open(int, void *) { opened++; }

TEST_F(GuiControlsTest, DropMenusOpenOneAtATimeAndDropDynamicEntries) {
    int a = q_gui_add_dropmenu(ctx_, win_, "A", 0, 0, 60, 20, count_open, nullptr);
    int b = q_gui_add_dropmenu(ctx_, win_, "B", 70, 0, 60, 20, nullptr, nullptr);
    opened = 0;
    EXPECT_EQ(q_gui_dropmenu_set_open(ctx_, a, 1), 1);
    EXPECT_EQ(opened, 1);
    // Opening B closes A as a side effect, since open_menu_id has room for one menu.
    EXPECT_EQ(q_gui_dropmenu_set_open(ctx_, b, 1), 1);
    EXPECT_EQ(q_gui_dropmenu_is_open(ctx_, a), 0);
    EXPECT_EQ(q_gui_dropmenu_is_open(ctx_, b), 1);
    EXPECT_EQ(ctx_->open_menu_id, b);
    EXPECT_EQ(q_gui_dropmenu_set_open(ctx_, b, 0), 0);
    EXPECT_EQ(ctx_->open_menu_id, -1);
    // A already counts as closed, yet the call still marks the context dirty.
    ctx_->dirty = 0;
    EXPECT_EQ(q_gui_dropmenu_set_open(ctx_, a, 0), 0);
    EXPECT_EQ(ctx_->dirty, 1);
    int label = q_gui_add_label(ctx_, win_, "l", 0, 0, 10, 10, 0);
    EXPECT_EQ(q_gui_dropmenu_set_open(ctx_, label, 1), 0);
    EXPECT_TRUE(logged("q_gui_dropmenu_set_open: " + std::to_string(label) + " is not a dropmenu"));

    // A separator belongs to the entry before it, so an empty menu refuses it. After four entries
    // it returns 3, the index of the last, and adds no entry of its own.
    EXPECT_EQ(q_gui_dropmenu_add_separator(ctx_, a), -1);
    q_gui_dropmenu_add_entry(ctx_, a, "s1", 1, nullptr, nullptr);
    q_gui_dropmenu_add_dynamic_entry(ctx_, a, "d1", 2, nullptr, nullptr);
    q_gui_dropmenu_add_entry(ctx_, a, "s2", 3, nullptr, nullptr);
    q_gui_dropmenu_add_dynamic_entry(ctx_, a, "d2", 4, nullptr, nullptr);
    EXPECT_EQ(q_gui_dropmenu_add_separator(ctx_, a), 3);
    // Static and dynamic entries alternate, so the dropping has to close gaps in the middle and
    // keep the order of the rest.
    q_gui_dropmenu_clear_dynamic(ctx_, a);
    auto *dd = (Q_GUI_DROPMENU_DATA *)q_gui_get_widget(ctx_, a)->data;
    ASSERT_EQ(q_gui_dropmenu_get_count(ctx_, a), 2);
    EXPECT_STREQ(dd->entries[0].text, "s1");
    EXPECT_STREQ(dd->entries[1].text, "s2");

    /* 20 entries, 8 shown, scroll 10: dropping 12 dynamic ones leaves 8
     * and the scroll 0. */
    q_gui_dropmenu_clear(ctx_, a);
    for (int i = 0; i < 20; i++) {
        if (i < 8)
            q_gui_dropmenu_add_entry(ctx_, a, "s", i, nullptr, nullptr);
        else
            q_gui_dropmenu_add_dynamic_entry(ctx_, a, "d", i, nullptr, nullptr);
    }
    EXPECT_EQ(dd->capacity, 32u);
    dd->max_visible = 8;
    // Valid for 20 entries with 8 shown, where the limit is 12. With 8 left the limit is 0, so the
    // old value would point past the end.
    dd->scroll = 10;
    q_gui_dropmenu_clear_dynamic(ctx_, a);
    EXPECT_EQ(q_gui_dropmenu_get_count(ctx_, a), 8);
    EXPECT_EQ(dd->scroll, 0);
}

TEST_F(GuiControlsTest, LabelFitsEllipsisAndProgress) {
    int id = q_gui_add_label(ctx_, win_, "ab\ncdef", 0, 0, 10, 10, 0);
    float w = -1, h = -1;
    // The size comes from the widest line, "cdef" with 4 characters, and from two lines of 8
    // pixels. The label's own 10 by 10 rectangle plays no part in it.
    q_gui_label_fits(ctx_, id, &w, &h);
    float p = ctx_->style.label_padding;
    EXPECT_FLOAT_EQ(w, 4 * 8 + 2 * p);  // the built-in font: 8 pixels a character
    EXPECT_FLOAT_EQ(h, 16);
    struct {
        float dw, dh;
        int fits;
    } sizes[] = {{0, 0, 1}, {0, -0.5f, 1}, {0, -1, 0}, {-1, 0, 0}, {5, 5, 1}};
    // Sizes are given relative to the one just measured. Half a pixel short in height still fits,
    // while a whole pixel short in either direction does not.
    for (const auto &s : sizes) {
        q_gui_widget_set_rect(ctx_, id, 0, 0, w + s.dw, h + s.dh);
        EXPECT_EQ(q_gui_label_fits(ctx_, id, nullptr, nullptr), s.fits) << s.dw << " " << s.dh;
    }
    // Alignment 3 wraps the text, so the reported width is that of the rectangle and height alone
    // decides. The 27 characters cannot share one line of 50 pixels, and two lines already need
    // 16, more than the 10 set below.
    int wrapped = q_gui_add_label(ctx_, win_, "one two three four five six", 0, 0, 50, 200, 3);
    EXPECT_EQ(q_gui_label_fits(ctx_, wrapped, &w, &h), 1);
    EXPECT_FLOAT_EQ(w, 50);
    q_gui_widget_set_rect(ctx_, wrapped, 0, 0, 50, 10);
    EXPECT_EQ(q_gui_label_fits(ctx_, wrapped, &w, &h), 0);
    EXPECT_FLOAT_EQ(w, 50);
    // An empty label needs no room, not even its padding.
    int empty = q_gui_add_label(ctx_, win_, "", 0, 0, 1, 1, 0);
    EXPECT_EQ(q_gui_label_fits(ctx_, empty, &w, &h), 1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    // A widget that is not a label counts as fitting, so a caller may ask about widgets of mixed
    // kinds.
    int button = q_gui_add_button(ctx_, win_, "b", 0, 0, 1, 1, 0, nullptr, nullptr);
    EXPECT_EQ(q_gui_label_fits(ctx_, button, &w, &h), 1);

    q_gui_label_set_ellipsis(ctx_, id, 2);
    EXPECT_EQ(q_gui_label_get_ellipsis(ctx_, id), 2);
    // An unknown mode turns the ellipsis off; it does not keep the earlier 2.
    q_gui_label_set_ellipsis(ctx_, id, 3);
    EXPECT_EQ(q_gui_label_get_ellipsis(ctx_, id), 0);
    // Line ends are reduced to a single newline when the text is stored.
    q_gui_label_set_text(ctx_, id, "a\r\nb");
    EXPECT_STREQ(q_gui_label_get_text(ctx_, id), "a\nb");

    int bar = q_gui_add_progressbar(ctx_, win_, 0, 0, 100, 10);
    struct {
        float in, out;
    } values[] = {{-0.5f, 0}, {1.5f, 1}, {0.25f, 0.25f}};
    // Values are limited to the range 0 to 1.
    for (const auto &v : values) {
        q_gui_progressbar_set_value(ctx_, bar, v.in);
        EXPECT_FLOAT_EQ(q_gui_progressbar_get_value(ctx_, bar), v.out);
    }
    q_gui_progressbar_set_text(ctx_, bar, "half");
    q_gui_progressbar_set_text(ctx_, bar, nullptr);
    EXPECT_STREQ(((Q_GUI_PROGRESSBAR_DATA *)q_gui_get_widget(ctx_, bar)->data)->text, "");
}

TEST_F(GuiControlsTest, ButtonNeighboursInReadingOrder) {
    int a = q_gui_add_button(ctx_, win_, "a", 10, 10, 30, 30, 0, nullptr, nullptr);
    int b = q_gui_add_button(ctx_, win_, "b", 50, 10, 30, 30, 0, nullptr, nullptr);
    int c = q_gui_add_button(ctx_, win_, "c", 90, 10, 30, 30, 0, nullptr, nullptr);
    auto W = [&](int id) { return q_gui_get_widget(ctx_, id); };
    // The last argument picks the direction, 1 for the next button and 0 for the one before. Both
    // ends wrap round: after c comes a, and before a comes c.
    EXPECT_EQ(_button_neighbour(ctx_, W(c), 1), a);
    EXPECT_EQ(_button_neighbour(ctx_, W(a), 0), c);
    EXPECT_EQ(_button_neighbour(ctx_, W(a), 1), b);
    /* y 10 apart with heights 30 and 40 share a row; 15 apart do not. */
    int d = q_gui_add_button(ctx_, win_, "d", 0, 60, 30, 30, 0, nullptr, nullptr);
    int e = q_gui_add_button(ctx_, win_, "e", 5, 50, 30, 40, 0, nullptr, nullptr);
    EXPECT_EQ(_button_neighbour(ctx_, W(d), 1), e);  // one row, d left of e
    // Now e starts 15 above d, so the two form separate rows and the order turns round although d
    // is still further left.
    W(e)->y = 45;
    EXPECT_EQ(_button_neighbour(ctx_, W(e), 1), d);  // e's row comes first
    // With d out of the running e is the last button, so the search wraps to a at the top.
    q_gui_widget_set_enabled(ctx_, d, 0);
    EXPECT_EQ(_button_neighbour(ctx_, W(e), 1), a);  // disabled ones are skipped
    // Buttons in other windows are not considered, so a button alone in its window has no
    // neighbour.
    int lone_win = q_gui_add_window(ctx_, "x", 0, 0, 50, 50);
    int lone = q_gui_add_button(ctx_, lone_win, "l", 0, 0, 10, 10, 0, nullptr, nullptr);
    EXPECT_EQ(_button_neighbour(ctx_, W(lone), 1), -1);
}

TEST_F(GuiControlsTest, ListThumbAndHighlightRoutines) {
    /* 100 items, 10 shown, track 200, minimum 16: L = 20. */
    EXPECT_EQ(_list_index_from_thumb(10, 0, 200, 10, 100, 16), 0);
    EXPECT_EQ(_list_index_from_thumb(200, 0, 200, 10, 100, 16), 90);
    EXPECT_EQ(_list_index_from_thumb(100, 0, 200, 10, 100, 16), 45);
    // Five items fit into ten rows, so there is nothing to scroll and the index is 0.
    EXPECT_EQ(_list_index_from_thumb(100, 0, 200, 10, 5, 16), 0);
    int hl = -1, first = 0;
    _list_move_highlight(&hl, &first, 10, 4, 1, -1);
    EXPECT_EQ(hl, 0);
    // A move past the end stops at the last item, 9, and the first visible row follows to 6 so
    // that rows 6 to 9 are shown.
    _list_move_highlight(&hl, &first, 10, 4, 10, -1);
    EXPECT_EQ(hl, 9);
    EXPECT_EQ(first, 6);
    hl = -1;
    // With nothing highlighted and nothing selected, a step back starts at the end of the list,
    // just as a step forward started at 0.
    _list_move_highlight(&hl, &first, 10, 4, -1, -1);
    EXPECT_EQ(hl, 9);
    hl = -1;
    // The last argument is the selected item. With no highlight yet the move starts from there: 3
    // + 1 = 4.
    _list_move_highlight(&hl, &first, 10, 4, 1, 3);
    EXPECT_EQ(hl, 4);
    hl = -1, first = 0;
    // The wheel moves the view and the highlight by the same amount. Starting from the selected
    // item 1, the highlight reaches 1 + 3 = 4.
    _list_wheel_scroll(&hl, &first, 10, 4, 3, 1);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(hl, 4);
    // Ten items with four shown allow 6 as the highest first row.
    _list_wheel_scroll(&hl, &first, 10, 4, 30, -1);
    EXPECT_EQ(first, 6);
}

TEST_F(GuiControlsTest, PopupPlacement) {
    // A list opens on the preferred side if it fits there, else on the other. On a display of 800,
    // 770 + 100 is too low, so it goes above at 750 - 100 = 650. If neither side fits, the
    // preferred one is kept, even at 60 - 100 = -40. A display height of 0 sets no limit, so the
    // list goes below.
    struct {
        float display_h, top, bottom, list_h;
        int above;
        float expect;
    } cases[] = {
        {800, 100, 120, 100, 0, 120}, {800, 750, 770, 100, 0, 650}, {800, 100, 120, 100, 1, 0},
        {800, 50, 70, 100, 1, 70},    {150, 60, 80, 100, 0, 80},    {150, 100, 120, 100, 0, 0},
        {150, 60, 80, 100, 1, -40},   {0, 500, 520, 100, 0, 520},
    };
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(_popup_place_y(c.display_h, c.top, c.bottom, c.list_h, c.above), c.expect)
            << c.display_h << " " << c.top << " " << c.above;
}

TEST_F(GuiControlsTest, LabelOffsets) {
    // The routines need a text and an alignment alone, so a zeroed struct stands in and no widget
    // is created.
    Q_GUI_LABEL_DATA ld = {};
    strcpy(ld.text, "abcd");
    /* Built-in font: 8 pixels a character. */
    EXPECT_EQ(_label_offset_at(&ld, builtin_font_, -3), 0);
    // Character edges lie at 8 and 16. From 11 the nearer one is 8, which is offset 1.
    EXPECT_EQ(_label_offset_at(&ld, builtin_font_, 11), 1);
    EXPECT_EQ(_label_offset_at(&ld, builtin_font_, 12), 1);  // a tie keeps the earlier
    EXPECT_EQ(_label_offset_at(&ld, builtin_font_, 13), 2);
    EXPECT_EQ(_label_offset_at(&ld, builtin_font_, 99), 4);
    /* Two centred lines in a tall area: a click above maps to line 0. */
    strcpy(ld.text, "ab\ncd");
    ld.align = 1;
    // Both lines are 16 wide and centred, from 42 to 58, so x = 50 falls after the first
    // character. The pair is also centred in height, from 42 to 58, and y = 2 is above it.
    EXPECT_EQ(_label_offset_at_aligned(&ld, builtin_font_, 0, 0, 100, 100, 4, 50, 2), 1);
    // The second line starts at offset 3, after "ab" and the newline, so one character in gives 4.
    EXPECT_EQ(_label_offset_at_aligned(&ld, builtin_font_, 0, 0, 100, 100, 4, 50, 58), 4);
    ld.text[0] = 0;
    // An empty text has no offset to offer, which is reported as -1 and not as 0.
    EXPECT_EQ(_label_offset_at_aligned(&ld, builtin_font_, 0, 0, 100, 100, 4, 42, 58), -1);
    /* Justified line: "aa bb cc" wrapped at 60 keeps "aa bb" with a gap of
     * 60 - 32 = 28 between the words. */
    strcpy(ld.text, "aa bb cccccc");
    ld.align = 3;
    // The words cover 0 to 16 and 44 to 60. A point left of the line gives its start.
    EXPECT_EQ(_label_offset_at_wrapped(&ld, builtin_font_, 60, 0, 0, 0, -5, 2), 0);
    EXPECT_EQ(_label_offset_at_wrapped(&ld, builtin_font_, 60, 0, 0, 0, 20, 2), 2);  // left half of the gap
    EXPECT_EQ(_label_offset_at_wrapped(&ld, builtin_font_, 60, 0, 0, 0, 40, 2), 3);  // right half
    EXPECT_EQ(_label_offset_at_wrapped(&ld, builtin_font_, 60, 0, 0, 0, 54, 2), 4);  // inside "bb"
    // The second line begins at offset 6, after both words and their spaces. There 17 is nearest
    // to the edge at 16, two characters in, which gives 8.
    EXPECT_EQ(_label_offset_at_wrapped(&ld, builtin_font_, 60, 0, 0, 0, 17, 10), 8);
    // A point below the last line gives the end of the text, whatever its x.
    EXPECT_EQ(_label_offset_at_wrapped(&ld, builtin_font_, 60, 0, 0, 0, 5, 90), 12);
}

}  // namespace
