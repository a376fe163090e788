/* Key-value table and section list: their edge cases as tables, their
 * layout, clicks through the dispatch, and clicks after destroy that must
 * reach nothing (run under ASan this catches a use after free). */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_composites.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;
using guitest::mouse_event;

// These live at namespace scope because the callbacks are plain functions that ignore their user
// pointer. They outlast a fixture object, so SetUp clears both, or entries from an earlier test
// would be counted again.
std::vector<int> removed;
std::vector<std::pair<int, int>> toggled;
void on_remove(int slot, void *) { removed.push_back(slot); }
void on_toggle(int s, int collapsed, void *) { toggled.push_back({s, collapsed}); }

// The fixture holds at most one composite per test. A test builds kv_ or sl_ in win_, clicks
// through real dispatch, and leaves destruction to TearDown unless destruction is what it checks.
class GuiCompositesTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // With the clock fixed, anything that depends on elapsed time behaves the same on a slow
        // and on a fast machine.
        q_gui_clock_pin(500.0);
        removed.clear();
        toggled.clear();
        win_ = q_gui_add_window(ctx_, "w", 0, 0, 300, 220);
        q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    }
    void TearDown() override {
        // The composites go before the base TearDown because they were built in ctx_. Both calls
        // often receive the address of a null pointer: a test creates one kind at most, and some
        // tests have already destroyed theirs.
        q_gui_kvtable_destroy(&kv_);
        q_gui_sectionlist_destroy(&sl_);
        // The pin takes no context, so it is process-wide state and would carry over into later
        // tests if it stayed at 500 or more.
        q_gui_clock_pin(-1);
        GuiTest::TearDown();
    }
    // The event is taken by value so that a temporary from mouse_event has an address to pass on.
    int send(ALLEGRO_EVENT ev) { return q_gui_process_event(ctx_, &ev); }
    /* Press and release in the middle of a widget. */
    void click_widget(int id) {
        // ASSERT_TRUE returns from this helper alone. If the widget has no rectangle the failure
        // is recorded, no event is sent, and the calling test carries on.
        float x, y, w, h;
        ASSERT_TRUE(q_gui_widget_screen_rect(ctx_, id, &x, &y, &w, &h));
        // The pointer is moved there first, so the press arrives at a position the context already
        // knows.
        send(mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x + w / 2, y + h / 2, 0, display_));
        send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x + w / 2, y + h / 2, 1, display_));
        send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x + w / 2, y + h / 2, 1, display_));
        // A full second passes after a click, more than the default double-click time of 0.4, so
        // two clicks in a row stay two single clicks.
        q_gui_clock_pin(now_ += 1.0);
    }
    std::string key(int slot) { return q_gui_textarea_get_text(ctx_, kv_->rows[slot].key); }
    // Joins the keys in slot order, leaving out inactive slots and putting "-" after a row whose
    // box is unchecked. Rows a, b, unchecked c and d give "abc-d", so one string shows order, gaps
    // and enabled state. A row with an empty key adds nothing when checked.
    std::string keys() {
        std::string s;
        for (int i = 0; i < kv_->slot_count; i++)
            if (kv_->rows[i].active) s += key(i) + (q_gui_checkbox_is_checked(ctx_, kv_->rows[i].enabled) ? "" : "-");
        return s;
    }
    Q_GUI_WIDGET *W(int id) { return q_gui_get_widget(ctx_, id); }
    int win_ = -1;
    // Starts at the time pinned in SetUp. click_widget counts on from here, so a lower start would
    // turn the clock back.
    double now_ = 500.0;
    Q_GUI_KVTABLE *kv_ = nullptr;
    Q_GUI_SECTIONLIST *sl_ = nullptr;
};

// The cases form one sequence: each works on the rows its predecessor left, so inserting or
// reordering a case changes the expectations after it.
TEST_F(GuiCompositesTest, KvTableRowsSlotsMovesAndCopies) {
    kv_ = q_gui_kvtable_create(ctx_, win_, 24, 4, on_remove, nullptr);
    ASSERT_NE(kv_, nullptr);
    // Unchecking c alone lets its "-" show that the enabled state travels with the key when rows
    // swap.
    for (const char *k : {"a", "b", "c", "d"})
        q_gui_kvtable_add_row(kv_, k, "v", NULL, k[0] != 'c');
    struct {
        const char *what;
        // The lambdas capture nothing, which is what lets them convert to this plain function
        // pointer. They return the slot concerned, the remaining count, or -1 for a refused call.
        int (*op)(Q_GUI_KVTABLE *);
        int want_ret;
        const char *want_keys;
    } cases[] = {
        {"move first up", [](Q_GUI_KVTABLE *t) { return q_gui_kvtable_move_row(t, 0, -1); }, -1, "abc-d"},
        {"move last down", [](Q_GUI_KVTABLE *t) { return q_gui_kvtable_move_row(t, 3, 1); }, -1, "abc-d"},
        {"direction 0", [](Q_GUI_KVTABLE *t) { return q_gui_kvtable_move_row(t, 1, 0); }, -1, "abc-d"},
        {"move b down", [](Q_GUI_KVTABLE *t) { return q_gui_kvtable_move_row(t, 1, 1); }, 2, "ac-bd"},
        {"remove slot 1",
         [](Q_GUI_KVTABLE *t) {
             // Removal leaves a hole instead of closing up: "ac-bd" becomes a, gap, b, d. That is
             // why the next case moves a from slot 0 straight to slot 2, and why the row added
             // after it lands in slot 1.
             q_gui_kvtable_remove_row(t, 1);
             return q_gui_kvtable_count(t);
         },
         3, "abd"},
        {"move over the gap", [](Q_GUI_KVTABLE *t) { return q_gui_kvtable_move_row(t, 0, 1); }, 2, "bad"},
        {"removed slot is reused", [](Q_GUI_KVTABLE *t) { return q_gui_kvtable_add_row(t, "e", 0, 0, 1); }, 1, "bead"},
        {"duplicate row k", [](Q_GUI_KVTABLE *t) { return q_gui_kvtable_duplicate_row(t, 1); }, 2, "beead"},
        {"duplicate inactive", [](Q_GUI_KVTABLE *t) { return q_gui_kvtable_duplicate_row(t, 7); }, -1, "beead"},
        {"clear",
         [](Q_GUI_KVTABLE *t) {
             q_gui_kvtable_clear(t);
             return q_gui_kvtable_count(t);
         },
         0, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.op(kv_), c.want_ret) << c.what;
        EXPECT_EQ(keys(), c.want_keys) << c.what;
    }
    // Clearing empties the rows but keeps the slots: four rows plus the duplicate had used five.
    EXPECT_EQ(kv_->slot_count, 5);
    // The emptied slots are filled again, so 128 rows fit although five slots were already in use.
    for (int i = 0; i < 128; i++)
        ASSERT_GE(q_gui_kvtable_add_row(kv_, "k", NULL, NULL, 1), 0) << i;
    EXPECT_EQ(q_gui_kvtable_add_row(kv_, "129th", NULL, NULL, 1), -1);
    EXPECT_EQ(q_gui_kvtable_count(kv_), 128);
    // In a full table slot 77 is now the single free one, so the next add must return exactly that
    // number, with the new text and a visible key field.
    q_gui_kvtable_remove_row(kv_, 77);
    EXPECT_EQ(q_gui_kvtable_add_row(kv_, "again", NULL, NULL, 1), 77);
    EXPECT_EQ(key(77), "again");
    EXPECT_TRUE(W(kv_->rows[77].key)->visible);
    EXPECT_EQ(q_gui_kvtable_add_row(NULL, "x", NULL, NULL, 1), -1);
}

TEST_F(GuiCompositesTest, KvTableLayoutColumnsToolsAndDividers) {
    kv_ = q_gui_kvtable_create(ctx_, win_, 24, 4, on_remove, nullptr);
    int a = q_gui_kvtable_add_row(kv_, "a", "1", "first", 1);
    int b = q_gui_kvtable_add_row(kv_, "b", "2", "second", 0);
    // Both references are taken after the last add, so creating a row cannot leave them stale.
    const Q_GUI_KVTABLE_ROW &ra = kv_->rows[a], &rb = kv_->rows[b];
    /* 300 wide, margin 4, gap 6, small button 20: G = 292 - 26 - 26 = 240. */
    EXPECT_FLOAT_EQ(W(kv_->key_label)->x, 4);
    // The three columns start equal, 240 / 3 = 80. A field stops 5 short of the column edge and
    // the next starts 5 past it, which leaves 10 pixels around the divider.
    EXPECT_FLOAT_EQ(W(ra.key)->w, 80 - 5);
    EXPECT_FLOAT_EQ(W(ra.value)->x, 4 + 80 + 5);
    EXPECT_FLOAT_EQ(W(ra.desc)->x + W(ra.desc)->w, 4 + 240);
    EXPECT_FLOAT_EQ(W(ra.enabled)->x, 4 + 240 + 6);
    EXPECT_FLOAT_EQ(W(ra.remove)->x, 4 + 240 + 6 + 20 + 6);
    // Rows begin 20 below the margin, under the column labels, and follow each other at the row
    // height of 24. The add button comes after both: 4 + 20 + 48 = 72.
    EXPECT_FLOAT_EQ(W(ra.key)->y, 4 + 20);
    EXPECT_FLOAT_EQ(W(rb.key)->y, 4 + 20 + 24);
    EXPECT_FLOAT_EQ(W(rb.key)->h, 20);
    EXPECT_FLOAT_EQ(W(kv_->add_button)->y, 4 + 20 + 48);
    EXPECT_TRUE(W(kv_->divider1)->visible && W(kv_->divider2)->visible);
    EXPECT_FALSE(W(ra.move_up)->visible);

    /* Dragging the first divider keeps the first two columns' sum. */
    Q_GUI_SPLITPANE_DATA *d1 = (Q_GUI_SPLITPANE_DATA *)W(kv_->divider1)->data;
    // The callback is called directly with a ratio, so no drag has to be simulated. Half of 240
    // gives the key column 120, and the value column keeps 2/3 - 1/2 = 1/6.
    d1->callback(kv_->divider1, 0.5f, d1->user_data);
    EXPECT_FLOAT_EQ(kv_->ratios[0], 0.5f);
    EXPECT_NEAR(kv_->ratios[1], 2.0f / 3 - 0.5f, 1e-6);
    EXPECT_FLOAT_EQ(W(ra.value)->x, 4 + 120 + 5);

    // With the value column hidden two columns remain, so one divider is enough. The stored ratios
    // survive, and showing the column again can restore the split.
    q_gui_kvtable_set_columns(kv_, 0, 1, 0);
    EXPECT_FALSE(W(ra.value)->visible);
    EXPECT_FALSE(W(kv_->value_label)->visible);
    EXPECT_FALSE(W(ra.enabled)->visible);
    EXPECT_TRUE(W(ra.desc)->visible);
    EXPECT_TRUE(W(kv_->divider1)->visible);
    EXPECT_FALSE(W(kv_->divider2)->visible);
    EXPECT_FLOAT_EQ(kv_->ratios[0], 0.5f);

    q_gui_kvtable_set_columns(kv_, 1, 1, 1);
    q_gui_kvtable_set_row_tools(kv_, 1);
    EXPECT_TRUE(W(ra.move_up)->visible);
    // The ends of the list keep their arrows visible but disabled: the first row cannot go up, nor
    // the last one down.
    EXPECT_FALSE(W(ra.move_up)->enabled);
    EXPECT_TRUE(W(ra.move_down)->enabled);
    EXPECT_TRUE(W(rb.move_up)->enabled);
    EXPECT_FALSE(W(rb.move_down)->enabled);
    EXPECT_STREQ(W(ra.remove)->tooltip, "Remove");
    EXPECT_STREQ(W(kv_->add_button)->tooltip, "Add row");

    q_gui_kvtable_set_placeholders(kv_, "name", NULL);
    // The row existed before the placeholder was set, so this proves that existing rows are
    // updated too.
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)W(rb.key)->data;
    ASSERT_NE(td->placeholder, nullptr);
    EXPECT_STREQ(td->placeholder, "name");
}

TEST_F(GuiCompositesTest, KvTableClicksAndNothingAfterDestroy) {
    kv_ = q_gui_kvtable_create(ctx_, win_, 24, 4, on_remove, nullptr);
    q_gui_kvtable_set_row_tools(kv_, 1);
    q_gui_kvtable_add_row(kv_, "a", NULL, NULL, 1);
    q_gui_kvtable_add_row(kv_, "b", NULL, NULL, 1);
    click_widget(kv_->rows[0].move_down);
    EXPECT_EQ(keys(), "ba");
    click_widget(kv_->rows[1].duplicate);
    EXPECT_EQ(keys(), "baa");
    click_widget(kv_->add_button);
    EXPECT_EQ(q_gui_kvtable_count(kv_), 4);
    // The ids are copied now because kv_ is null after the destroy, while the widgets themselves
    // stay in the window.
    int remove = kv_->rows[0].remove, add = kv_->add_button, div = kv_->divider1;
    click_widget(remove);
    EXPECT_EQ(removed, std::vector<int>{0});
    // Slots held b, a, a and the row from the add button. That row's key is empty, so removing b
    // leaves "aa" although three rows are active.
    EXPECT_EQ(keys(), "aa");

    click_widget(kv_->rows[1].remove);
    q_gui_kvtable_destroy(&kv_);
    EXPECT_EQ(kv_, nullptr);
    removed.clear();
    click_widget(add);
    EXPECT_TRUE(removed.empty());
    // The divider widget outlives the table, so its callback must be cleared or a later drag would
    // reach freed memory.
    EXPECT_EQ(((Q_GUI_SPLITPANE_DATA *)W(div)->data)->callback, nullptr);
}

TEST_F(GuiCompositesTest, SectionListCollapsesOrdersAndHides) {
    sl_ = q_gui_sectionlist_create(ctx_, win_, 10, 10, 200, 20, 4, on_toggle, nullptr);
    ASSERT_NE(sl_, nullptr);
    // Labels are placed 24 below the number given with their section, 20 of header plus 4 of
    // spacing: 10 + 24 = 34 here and 100 + 24 = 124 for the second section.
    int s0 = q_gui_sectionlist_add_section(sl_, "General", 10, 0);
    int a = q_gui_add_label(ctx_, win_, "a", 10, 34, 100, 18, 0);
    int b = q_gui_add_label(ctx_, win_, "b", 10, 60, 100, 18, 0);
    ASSERT_EQ(q_gui_sectionlist_add_widget(sl_, s0, a), 0);
    ASSERT_EQ(q_gui_sectionlist_add_widget(sl_, s0, b), 0);
    int s1 = q_gui_sectionlist_add_section(sl_, "Advanced", 100, 1);
    int c = q_gui_add_label(ctx_, win_, "c", 10, 124, 100, 18, 0);
    ASSERT_EQ(q_gui_sectionlist_add_widget(sl_, s1, c), 0);
    q_gui_sectionlist_relayout(sl_);
    Q_GUI_SECTION &g = sl_->sections[s0];
    // Measured from the top of the content to the lowest member edge: b starts 60 - 34 = 26 down
    // and is 18 high, which makes 44.
    EXPECT_FLOAT_EQ(g.content_h, 26 + 18);
    EXPECT_STREQ(((Q_GUI_BUTTON_DATA *)W(g.header)->data)->label, "- General");
    EXPECT_STREQ(((Q_GUI_BUTTON_DATA *)W(sl_->sections[s1].header)->data)->label, "+ Advanced");
    /* General: header 10..30, members from 34, then spacing: Advanced at 82. */
    EXPECT_FLOAT_EQ(W(sl_->sections[s1].header)->y, 10 + 24 + 44 + 4);
    EXPECT_FALSE(W(c)->visible);
    // Advanced is collapsed, so below its header at 82 only 20 + 4 is added: 106.
    EXPECT_FLOAT_EQ(q_gui_sectionlist_bottom(sl_), 10 + 24 + 48 + 24);

    // The steps build on each other, as in the table test. An advanced_y of -1 stands for a hidden
    // header, whose position is not compared.
    struct {
        const char *what;
        void (*op)(Q_GUI_SECTIONLIST *);
        float general_y, advanced_y;
        bool a_visible, c_visible;
    } cases[] = {
        {"collapse General", [](Q_GUI_SECTIONLIST *l) { q_gui_sectionlist_set_collapsed(l, 0, 1); }, 10, 34, false,
         false},
        {"expand Advanced", [](Q_GUI_SECTIONLIST *l) { q_gui_sectionlist_set_collapsed(l, 1, 1 - 1); }, 10, 34, false,
         true},
        {"Advanced first",
         [](Q_GUI_SECTIONLIST *l) {
             // The repeated 1 and the unknown 99 are dropped, and General, left out of the list,
             // follows. Advanced is open at 10, so General lands at 10 + 24 + 18 + 4 = 56.
             int o[] = {1, 1, 99};
             q_gui_sectionlist_set_order(l, o, 3);
         },
         10 + 24 + 18 + 4, 10, false, true},
        {"hide Advanced", [](Q_GUI_SECTIONLIST *l) { q_gui_sectionlist_set_hidden(l, 1, 1); }, 10, -1, false, false},
        {"member hidden",
         [](Q_GUI_SECTIONLIST *l) {
             // Hiding a does not shrink General, since b still reaches 26 + 18 = 44. The null
             // order puts General first again, so Advanced returns to 82.
             q_gui_sectionlist_set_hidden(l, 1, 0);
             q_gui_sectionlist_set_collapsed(l, 0, 0);
             q_gui_sectionlist_set_widget_hidden(l, 0, l->sections[0].members[0], 1);
             q_gui_sectionlist_set_order(l, NULL, 0);
         },
         10, 10 + 24 + 44 + 4, false, true},
    };
    for (const auto &cs : cases) {
        cs.op(sl_);
        EXPECT_FLOAT_EQ(W(g.header)->y, cs.general_y) << cs.what;
        if (cs.advanced_y >= 0) {
            EXPECT_FLOAT_EQ(W(sl_->sections[s1].header)->y, cs.advanced_y) << cs.what;
        }
        EXPECT_EQ(W(sl_->sections[s1].header)->visible, cs.advanced_y >= 0) << cs.what;
        EXPECT_EQ((bool)W(a)->visible, cs.a_visible) << cs.what;
        EXPECT_EQ((bool)W(c)->visible, cs.c_visible) << cs.what;
    }
    EXPECT_EQ(q_gui_sectionlist_get_order(sl_, 0), 0);
    EXPECT_EQ(q_gui_sectionlist_get_order(sl_, 2), -1);

    // Two sections exist already, so indices 2 to 15 fill the list to its limit of 16.
    for (int i = 2; i < 16; i++)
        EXPECT_EQ(q_gui_sectionlist_add_section(sl_, "s", 0, 0), i);
    EXPECT_EQ(q_gui_sectionlist_add_section(sl_, "17th", 0, 0), -1);
    EXPECT_EQ(q_gui_sectionlist_add_section(sl_, NULL, 0, 0), -1);
    // The section already holds c once, so 127 repeats bring it to 128. The same widget may be
    // added repeatedly, and each time takes a place.
    for (int i = 0; i < 127; i++)
        ASSERT_EQ(q_gui_sectionlist_add_widget(sl_, s1, c), 0);
    EXPECT_EQ(q_gui_sectionlist_add_widget(sl_, s1, c), -1);
    EXPECT_TRUE(logged("section Advanced is full (128 members), widget " + std::to_string(c) + " not added"));
}

TEST_F(GuiCompositesTest, SectionHeaderClickTogglesAndNothingAfterDestroy) {
    sl_ = q_gui_sectionlist_create(ctx_, win_, 10, 10, 200, 20, 4, on_toggle, nullptr);
    int s = q_gui_sectionlist_add_section(sl_, "Sec", 10, 0);
    int header = sl_->sections[s].header;
    q_gui_sectionlist_relayout(sl_);
    click_widget(header);
    // Stops the test here if no toggle came, before toggled[0] reads an empty vector.
    ASSERT_EQ(toggled.size(), 1u);
    EXPECT_EQ(toggled[0], std::make_pair(s, 1));
    EXPECT_TRUE(q_gui_sectionlist_is_collapsed(sl_, s));
    q_gui_sectionlist_destroy(&sl_);
    // The header is still in the window and can be clicked, but the toggle count must stay at one.
    click_widget(header);
    EXPECT_EQ(toggled.size(), 1u);
}

}  // namespace
