/* The value, list and display kinds driven through q_gui_process_event with
 * synthetic pointer and key events, and label copies read back by xclip
 * from the same X server. */
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;
using guitest::key_event;
using guitest::mouse_event;
using guitest::wheel_event;

// Each callback appends one row: a number telling which callback ran, the widget id, then its
// arguments as doubles. One shared log lets a test check order and count as well as values.
struct Calls {
    std::vector<std::vector<double>> log;
    void add(std::vector<double> v) { log.push_back(std::move(v)); }
};
// The callbacks are plain functions with no access to the fixture, so they reach its log through
// this pointer. It is set in SetUp and valid until TearDown.
Calls *calls = nullptr;

void on_button(int id, void *) { calls->add({1, (double)id}); }
void on_check(int id, int checked, void *) { calls->add({4, (double)id, (double)checked}); }
void on_slider(int id, double v, void *) { calls->add({2, (double)id, v}); }
void on_scroll(int id, double v, void *) { calls->add({5, (double)id, v}); }
void on_list(int id, int row, int sel, void *) { calls->add({6, (double)id, (double)row, (double)sel}); }
// Used for both radio lists and combo boxes, so their rows start with the same 7 and are told
// apart by the widget id.
void on_index(int id, int index, void *) { calls->add({7, (double)id, (double)index}); }
void on_entry(int id, int index, int tag, void *) { calls->add({11, (double)id, (double)index, (double)tag}); }
// A row holds numbers only, so the link is recorded by its length.
void on_link(int id, const char *link, void *) { calls->add({10, (double)id, (double)strlen(link)}); }
void on_split(int id, float ratio, void *) { calls->add({12, (double)id, (double)ratio}); }
// Records the whole event, then returns 1 to the toolkit.
int on_custom(int id, const Q_GUI_CUSTOM_EVENT *e, void *) {
    calls->add({17, (double)id, (double)e->kind, (double)e->button, e->x, e->y, (double)e->wheel, (double)e->mods});
    return 1;
}

class GuiInteractionTest : public GuiTest {
protected:
    // The base SetUp comes first because the window needs its context. The window sits at 0,0
    // without a title bar, so widget coordinates are also display coordinates, and it is immovable
    // so that a drag doesn't shift it. The clock is pinned at the value now_ starts from, which
    // keeps double clicks and flashes independent of real time.
    void SetUp() override {
        GuiTest::SetUp();
        q_gui_clock_pin(500.0);
        calls = &calls_;
        win_ = q_gui_add_window(ctx_, "w", 0, 0, 300, 220);
        q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
    }
    // The log pointer and the pinned clock are not part of the context, so they are reset here to
    // keep them from reaching into the next test.
    void TearDown() override {
        calls = nullptr;
        q_gui_clock_pin(-1);
        GuiTest::TearDown();
    }
    int send(ALLEGRO_EVENT ev) { return q_gui_process_event(ctx_, &ev); }
    // The wheel uses the same event type, so dx can be given where a test needs the event to carry
    // an actual movement.
    int move(float x, float y, int dx = 0) {
        ALLEGRO_EVENT ev = mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, display_);
        ev.mouse.dx = dx;
        return send(ev);
    }
    int down(float x, float y, unsigned b = 1) {
        return send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, b, display_));
    }
    int up(float x, float y, unsigned b = 1) {
        return send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, b, display_));
    }
    // Returns what the press gave, not the release. The clock then moves on by a second, so two
    // calls in a row count as separate clicks.
    int click(float x, float y) {
        int r = down(x, y);
        up(x, y);
        q_gui_clock_pin(now_ += 1.0);  // no double clicks unless asked for
        return r;
    }
    int wheel(float x, float y, int dz) { return send(wheel_event(x, y, dz, 0, display_)); }
    int keydown(int k, unsigned mods = 0) { return send(key_event(ALLEGRO_EVENT_KEY_DOWN, k, 0, mods, display_)); }
    int keychar(int k, unsigned mods = 0, bool repeat = false) {
        ALLEGRO_EVENT ev = key_event(ALLEGRO_EVENT_KEY_CHAR, k, 0, mods, display_);
        ev.keyboard.repeat = repeat;
        return send(ev);
    }
    /* Both key events of one stroke: 1 when either was used. */
    int stroke(int k, unsigned mods = 0) {
        // The key-down is sent first, as for a real stroke, and the key char follows even when the
        // key-down was used.
        int a = keydown(k, mods);
        return keychar(k, mods) | a;
    }
    Q_GUI_WIDGET *W(int id) { return q_gui_get_widget(ctx_, id); }
    Calls calls_;
    int win_ = -1;
    double now_ = 500.0;
};

// A press inside and a release outside must neither call back nor flip the toggle. The full click
// then does both, and a click on the check box also gives it the focus.
TEST_F(GuiInteractionTest, ButtonsAndCheckBoxesActOnReleaseOverThem) {
    int b = q_gui_add_button_toggle(ctx_, win_, "t", 10, 10, 60, 30, 0, 0, on_button, nullptr);
    down(20, 20);
    move(200, 200);
    up(200, 200);
    EXPECT_TRUE(calls_.log.empty());
    EXPECT_EQ(q_gui_button_is_toggled(ctx_, b), 0);
    click(20, 20);
    ASSERT_EQ(calls_.log.size(), 1u);
    EXPECT_EQ(q_gui_button_is_toggled(ctx_, b), 1);
    int c = q_gui_add_checkbox(ctx_, win_, "c", 10, 60, 80, 20, 0, on_check, nullptr);
    click(15, 70);
    EXPECT_EQ(q_gui_checkbox_is_checked(ctx_, c), 1);
    EXPECT_EQ(calls_.log.back(), (std::vector<double>{4, (double)c, 1}));
    EXPECT_EQ(q_gui_get_focus(ctx_), c);
}

TEST_F(GuiInteractionTest, SliderFollowsThePointerAndResetsOnDoubleClick) {
    /* w 100, h 20: r 8, track 84 from x 8. */
    int s = q_gui_add_slider(ctx_, win_, 0, 10, 100, 20, 0, 10, 0, 0, on_slider, nullptr);
    q_gui_slider_set_step(ctx_, s, 3);
    // x 50 is (50 - 8) / 84 = 0.5 of the track, so 5, and the nearest multiple of the step 3 is 6.
    click(8 + 42, 20);
    EXPECT_DOUBLE_EQ(q_gui_slider_get_value(ctx_, s), 6);
    // The event cuts x to an integer, so 0.5 is added to round instead: 84.1 becomes 84, about
    // 0.905 of the track, and 9.05 snaps to 9.
    click(8 + 0.9f * 84 + 0.5f, 20);
    EXPECT_DOUBLE_EQ(q_gui_slider_get_value(ctx_, s), 9);
    /* A drag keeps following while the button is held. */
    down(8, 20);
    move(300, 20);
    EXPECT_DOUBLE_EQ(q_gui_slider_get_value(ctx_, s), 9);  // 10 snaps to 9, within the maximum
    up(300, 20);
    calls_.log.clear();
    q_gui_slider_set_step(ctx_, s, 0);
    q_gui_slider_set_reset_value(ctx_, s, 2);
    // The jump of 5 seconds keeps the earlier drag from pairing with the next press. The two
    // presses below then share one pinned time and so form a double click.
    q_gui_clock_pin(now_ += 5);
    down(50, 20);
    up(50, 20);
    down(50, 20);  // the second press of a double click
    up(50, 20);
    ASSERT_EQ(calls_.log.size(), 2u);  // the first press, then the reset once
    EXPECT_DOUBLE_EQ(calls_.log[1][2], 2);
    EXPECT_DOUBLE_EQ(q_gui_slider_get_value(ctx_, s), 2);
}

// Rows are 20 high from y 10, so the clicks land on rows 2, 3 and 2 again. Mode 0 selects nothing,
// mode 1 keeps the last row clicked, and mode 2 flips each row by itself, which leaves row 2 off
// and row 3 on.
TEST_F(GuiInteractionTest, ListBoxModesAndRadioList) {
    for (int mode = 0; mode < 3; mode++) {
        SCOPED_TRACE(mode);
        calls_.log.clear();
        int l = q_gui_add_listbox(ctx_, win_, 10, 10, 120, 100, mode, on_list, nullptr);
        for (int i = 0; i < 5; i++)
            q_gui_listbox_add_item(ctx_, l, "item");
        click(20, 10 + 2 * 20 + 5);
        click(20, 10 + 3 * 20 + 5);
        click(20, 10 + 2 * 20 + 5);
        if (mode == 0) {
            EXPECT_TRUE(calls_.log.empty());
            EXPECT_EQ(q_gui_listbox_get_selected(ctx_, l), -1);
        } else if (mode == 1) {
            EXPECT_EQ(calls_.log.size(), 3u);
            EXPECT_EQ(q_gui_listbox_get_selected(ctx_, l), 2);
            EXPECT_EQ(q_gui_listbox_is_selected(ctx_, l, 3), 0);
        } else {
            EXPECT_EQ(calls_.log.back(), (std::vector<double>{6, (double)l, 2, 0}));
            EXPECT_EQ(q_gui_listbox_is_selected(ctx_, l, 2), 0);
            EXPECT_EQ(q_gui_listbox_is_selected(ctx_, l, 3), 1);
        }
        // The next mode's list goes in the same place, so this one is hidden to keep it from
        // taking the clicks.
        q_gui_widget_set_visible(ctx_, l, 0);
    }
    int r = q_gui_add_radiolist(ctx_, win_, 10, 120, 120, 90, on_index, nullptr);
    for (int i = 0; i < 3; i++)
        q_gui_radiolist_add_item(ctx_, r, "opt");
    // Radio rows are 22 high, so y 147 falls in the second one, index 1.
    click(20, 120 + 22 + 5);
    EXPECT_EQ(q_gui_radiolist_get_selected(ctx_, r), 1);
    EXPECT_EQ(calls_.log.back(), (std::vector<double>{7, (double)r, 1}));
}

TEST_F(GuiInteractionTest, ComboBoxListOpensChoosesAndCloses) {
    // Scrolling is turned on, and a label is placed far below, so that a wheel event leaking past
    // the open list would show up as a changed scroll_y.
    q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE | Q_GUI_WIN_SCROLLING);
    int c = q_gui_add_combobox(ctx_, win_, 10, 10, 100, 20, on_index, nullptr);
    for (int i = 0; i < 10; i++)
        q_gui_combobox_add_item(ctx_, c, std::to_string(i).c_str());
    int below = q_gui_add_button(ctx_, win_, "below", 150, 100, 60, 30, 0, on_button, nullptr);
    q_gui_add_label(ctx_, win_, "far", 10, 400, 50, 20, 0);  // content taller than the window
    auto *cd = (Q_GUI_COMBOBOX_DATA *)W(c)->data;
    /* The list: x 10, y 30, rows of 20, 6 shown (120 high). */
    click(20, 20);
    ASSERT_EQ(cd->open, 1);
    EXPECT_EQ(ctx_->open_combo_id, c);
    // y 75 is 45 below the top of the list, which is row 2.
    click(20, 30 + 2 * 20 + 5);
    EXPECT_EQ(cd->open, 0);
    EXPECT_EQ(cd->selected, 2);
    EXPECT_EQ(calls_.log.back(), (std::vector<double>{7, (double)c, 2}));
    /* A press on the owning box only closes the list. */
    click(20, 20);
    ASSERT_EQ(cd->open, 1);
    calls_.log.clear();
    EXPECT_EQ(click(20, 20), 1);
    EXPECT_EQ(cd->open, 0);
    EXPECT_TRUE(calls_.log.empty());
    /* A press outside closes it and still reaches the widget below. */
    click(20, 20);
    // x 160 is right of the list, which ends at 110, so this press is outside it. It is sent
    // without the release to look at the pressed state in between.
    down(160, 110);
    EXPECT_EQ(cd->open, 0);
    EXPECT_TRUE(W(below)->state & Q_GUI_STATE_PRESSED);
    up(160, 110);
    EXPECT_EQ(calls_.log.size(), 1u);
    /* The wheel over the open list scrolls it; elsewhere it moves the
     * highlight. */
    click(20, 20);
    // Starts from a known row. With 10 items and 6 shown the list can scroll by up to 4, so a turn
    // of -2 isn't cut short.
    cd->scroll = 0;
    wheel(20, 40, -2);
    EXPECT_EQ(cd->scroll, 2);
    EXPECT_EQ(cd->open, 1);
    int hover = cd->hover;
    // Away from the list the turn moves the highlight one row down, and the window behind must
    // stay unscrolled.
    wheel(250, 200, -1);
    EXPECT_EQ(cd->hover, hover + 1);
    EXPECT_EQ(W(win_) ? 0 : 1, 0);
    EXPECT_EQ(q_gui_get_window(ctx_, win_)->scroll_y, 0);
    /* Escape closes it, choosing nothing. */
    calls_.log.clear();
    EXPECT_EQ(keychar(ALLEGRO_KEY_ESCAPE), 1);
    EXPECT_EQ(cd->open, 0);
    EXPECT_EQ(cd->selected, 2);
    EXPECT_TRUE(calls_.log.empty());
    /* Over the closed combo the wheel scrolls the window. */
    wheel(20, 20, -1);
    EXPECT_GT(q_gui_get_window(ctx_, win_)->scroll_y, 0);
    EXPECT_EQ(cd->scroll, 2);
}

// Counts the rebuilds and goes into the entry's tag, so a tag shows which opening made the entry.
int rebuilds = 0;
// Runs when the menu opens; the user pointer is the context. The dynamic entries are cleared
// before the new one is added, otherwise each opening would leave one more behind.
void rebuild(int id, void *ctx) {
    rebuilds++;
    q_gui_dropmenu_clear_dynamic((Q_GUI_CTX *)ctx, id);
    q_gui_dropmenu_add_dynamic_entry((Q_GUI_CTX *)ctx, id, "recent", 100 + rebuilds, on_entry, nullptr);
}

TEST_F(GuiInteractionTest, MenusCallEntriesWithTagsAndRebuildOnOpen) {
    int m = q_gui_add_dropmenu(ctx_, win_, "File", 10, 10, 80, 20, rebuild, ctx_);
    q_gui_dropmenu_add_entry(ctx_, m, "Open", 7, on_entry, nullptr);
    q_gui_dropmenu_add_entry(ctx_, m, "Save", 8, on_entry, nullptr);
    // The counter is global, so it is reset before the first opening to make the tags start at
    // 101.
    rebuilds = 0;
    click(20, 20);
    EXPECT_EQ(q_gui_dropmenu_is_open(ctx_, m), 1);
    EXPECT_EQ(q_gui_dropmenu_get_count(ctx_, m), 3);
    // Entries start at y 30 and are 20 high, so y 55 is index 1. The dynamic entry follows the two
    // fixed ones at index 2, and after the second opening its tag is 100 + 2 = 102.
    click(20, 30 + 20 + 5);  // "Save"
    EXPECT_EQ(calls_.log.back(), (std::vector<double>{11, (double)m, 1, 8}));
    EXPECT_EQ(q_gui_dropmenu_is_open(ctx_, m), 0);
    click(20, 20);
    EXPECT_EQ(q_gui_dropmenu_get_count(ctx_, m), 3);  // the dynamic entry replaced
    click(20, 30 + 2 * 20 + 5);
    EXPECT_EQ(calls_.log.back(), (std::vector<double>{11, (double)m, 2, 102}));
    /* Keys: Down twice then Enter. */
    click(20, 20);
    // Nothing is highlighted on opening, so the first Down reaches index 0 and the second index 1,
    // "Save".
    EXPECT_EQ(keychar(ALLEGRO_KEY_DOWN), 1);
    EXPECT_EQ(keychar(ALLEGRO_KEY_DOWN), 1);
    EXPECT_EQ(keychar(ALLEGRO_KEY_ENTER), 1);
    EXPECT_EQ(calls_.log.back(), (std::vector<double>{11, (double)m, 1, 8}));
}

// Reads the selection from a separate process, so the text has to have reached the X server's
// clipboard and not just the toolkit. The selection's owner must answer the request, and the
// timeout keeps a missing answer from hanging the test. The loop collects text longer than the
// buffer.
std::string read_clipboard() {
    FILE *p = popen("timeout 5 xclip -selection clipboard -o 2>/dev/null", "r");
    if (!p) return "<no xclip>";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST_F(GuiInteractionTest, LabelSelectionCopiesToTheClipboard) {
    /* Built-in font, 8 pixels a character; the text starts at x 4. */
    int l = q_gui_add_label(ctx_, win_, "hello world", 0, 10, 200, 20, 0);
    // The drag covers x 4 to 44, five characters of 8 pixels, which is "hello".
    down(4, 20);
    move(4 + 5 * 8, 20);
    up(4 + 5 * 8, 20);
    EXPECT_EQ(ctx_->sel_label_id, l);
    EXPECT_EQ(stroke(ALLEGRO_KEY_C, ALLEGRO_KEYMOD_CTRL), 1);
    EXPECT_EQ(read_clipboard(), "hello");
    /* A shorter text keeps the selection but only its part inside the
     * text is copied and drawn. */
    auto *ld = (Q_GUI_LABEL_DATA *)W(l)->data;
    // The selection is written directly as 1 to 11, the end of the old text. After the change to
    // "hey" only characters 1 and 2 exist, so "ey" is copied.
    ld->sel_start = 1;
    ld->sel_end = 11;
    q_gui_label_set_text(ctx_, l, "hey");
    EXPECT_EQ(stroke(ALLEGRO_KEY_C, ALLEGRO_KEYMOD_CTRL), 1);
    EXPECT_EQ(read_clipboard(), "ey");
    ALLEGRO_BITMAP *b = al_create_bitmap(200, 40);
    al_set_target_bitmap(b);
    al_clear_to_color(al_map_rgb(0, 0, 0));
    q_gui_draw(ctx_);
    // x 16 lies in character 1, selected and present. x 64 lies in character 7, inside the stored
    // selection but past the text, so it must look like x 190, which is outside both. Comparing
    // pixels keeps the check free of fixed theme colours.
    guitest::Rgba in = guitest::pixel(b, 4 + 12, 20), past = guitest::pixel(b, 4 + 60, 20),
                  none = guitest::pixel(b, 190, 20);
    EXPECT_NE(in.b, none.b);  // the selection colour inside the text
    EXPECT_EQ(past.r, none.r);
    EXPECT_EQ(past.b, none.b);
    // The target is moved off the bitmap before it is destroyed, so later drawing still has a
    // valid one.
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(b);
}

// The window is made movable here, so its x shows who took the drag. With text the label does and
// x stays 0; with an empty label the window does, and moving the pointer from 20 to 30 gives x 10.
TEST_F(GuiInteractionTest, LabelPressSelectsInsteadOfMovingATitlelessWindow) {
    q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR);
    q_gui_add_label(ctx_, win_, "select me", 0, 10, 200, 20, 0);
    int empty = q_gui_add_label(ctx_, win_, "", 0, 40, 200, 20, 0);
    for (int i = 0; i < 2; i++) {  // the second press on the same label too
        down(20, 20);
        move(60, 20);
        up(60, 20);
        EXPECT_EQ(q_gui_get_window(ctx_, win_)->x, 0) << i;
    }
    /* A label without text starts no selection: the window moves by it. */
    down(20, 50);
    move(30, 60);
    up(30, 60);
    EXPECT_EQ(q_gui_get_window(ctx_, win_)->x, 10);
    EXPECT_NE(ctx_->sel_label_id, empty);
}

TEST_F(GuiInteractionTest, LinkClickSplitPaneAndCustomWidget) {
    int l = q_gui_add_label_link(ctx_, win_, "site", "https://example.org", 0, 0, 100, 20, 0, on_link, nullptr);
    click(10, 10);
    ASSERT_EQ(calls_.log.size(), 1u);
    EXPECT_EQ(calls_.log[0], (std::vector<double>{10, (double)l, 19}));

    calls_.log.clear();
    int sp = q_gui_add_splitpane(ctx_, win_, 0, 30, 200, 80, 0, 0.5f, on_split, nullptr);
    ((Q_GUI_SPLITPANE_DATA *)W(sp)->data)->max_ratio = 0.8f;
    // At ratio 0.5 of a 200 wide pane the divider is at x 100, where the drag starts. x 190 would
    // mean 0.95, which the maximum set above cuts to 0.8, and the callback must report the cut
    // value.
    down(100, 60);
    move(190, 60);
    up(190, 60);
    EXPECT_FLOAT_EQ(((Q_GUI_SPLITPANE_DATA *)W(sp)->data)->ratio, 0.8f);
    ASSERT_FALSE(calls_.log.empty());
    EXPECT_FLOAT_EQ((float)calls_.log.back()[2], 0.8f);

    calls_.log.clear();
    int cu = q_gui_add_custom(ctx_, win_, 210, 120, 80, 80, nullptr, nullptr);
    q_gui_custom_set_mouse(ctx_, cu, on_custom, nullptr);
    // Allegro's mouse events carry no modifiers, so the toolkit has to remember them from the key
    // events. Ctrl is never released here, so it appears in every row, and the right Shift joins
    // it for the last press.
    keydown(ALLEGRO_KEY_LCTRL);
    down(220, 130);
    move(230, 140, 10);
    up(230, 140);
    move(240, 150, 10);
    wheel(240, 150, 2);
    keydown(ALLEGRO_KEY_RSHIFT);
    down(245, 155, 2);
    // Positions are relative to the widget at 210,120, so a press at 220,130 is recorded as 10,10.
    // The kinds seen are 1 press, 4 movement with a button held, 2 release, 3 movement without one
    // and 5 wheel. The whole log is compared, so an extra event fails too.
    std::vector<std::vector<double>> want = {
        {17, (double)cu, 1, 1, 10, 10, 0, ALLEGRO_KEYMOD_CTRL},
        {17, (double)cu, 4, 1, 20, 20, 0, ALLEGRO_KEYMOD_CTRL},
        {17, (double)cu, 2, 1, 20, 20, 0, ALLEGRO_KEYMOD_CTRL},
        {17, (double)cu, 3, 0, 30, 30, 0, ALLEGRO_KEYMOD_CTRL},
        {17, (double)cu, 5, 0, 30, 30, 2, ALLEGRO_KEYMOD_CTRL},
        {17, (double)cu, 1, 2, 35, 35, 0, ALLEGRO_KEYMOD_CTRL | ALLEGRO_KEYMOD_SHIFT}};
    EXPECT_EQ(calls_.log, want);
}

// A shortcut with Ctrl needs exactly that modifier: adding Shift or leaving Ctrl out is refused.
// One set without modifiers still fires with Alt and Shift held. Using a shortcut also makes the
// button flash past the pinned time 500.
TEST_F(GuiInteractionTest, ShortcutsMatchModifiersScopeAndFocus) {
    int save = q_gui_add_button(ctx_, win_, "save", 10, 10, 50, 20, 0, on_button, nullptr);
    q_gui_button_set_keycode(ctx_, save, ALLEGRO_KEY_S, ALLEGRO_KEYMOD_CTRL);
    EXPECT_EQ(keydown(ALLEGRO_KEY_S, ALLEGRO_KEYMOD_CTRL), 1);
    EXPECT_EQ(keydown(ALLEGRO_KEY_S, ALLEGRO_KEYMOD_CTRL | ALLEGRO_KEYMOD_SHIFT), 0);
    EXPECT_EQ(keydown(ALLEGRO_KEY_S), 0);
    EXPECT_EQ(calls_.log.size(), 1u);
    EXPECT_GT(((Q_GUI_BUTTON_DATA *)W(save)->data)->flash_until, 500.0);
    q_gui_button_set_keycode(ctx_, save, ALLEGRO_KEY_S, 0);
    EXPECT_EQ(keydown(ALLEGRO_KEY_S, ALLEGRO_KEYMOD_ALT | ALLEGRO_KEYMOD_SHIFT), 1);

    /* A scoped shortcut only while its scope has the focus. */
    int list = q_gui_add_listbox(ctx_, win_, 10, 40, 100, 60, 1, nullptr, nullptr);
    int slider = q_gui_add_slider(ctx_, win_, 10, 110, 100, 20, 0, 10, 0, 0, nullptr, nullptr);
    int other = q_gui_add_checkbox(ctx_, win_, "x", 10, 140, 60, 20, 0, nullptr, nullptr);
    int del = q_gui_add_button(ctx_, win_, "del", 70, 10, 50, 20, 0, on_button, nullptr);
    // The scope is a list of widget ids with its length, here the list box alone. The same key is
    // unused while the check box has the focus and fires once the list has it.
    q_gui_button_set_keycode_scoped(ctx_, del, ALLEGRO_KEY_DELETE, 0, &list, 1);
    calls_.log.clear();
    q_gui_set_focus(ctx_, other);
    EXPECT_EQ(keydown(ALLEGRO_KEY_DELETE), 0);
    q_gui_set_focus(ctx_, list);
    EXPECT_EQ(keydown(ALLEGRO_KEY_DELETE), 1);
    EXPECT_EQ(calls_.log.back()[1], del);
    /* A focused list or slider blocks the global shortcuts. */
    EXPECT_EQ(keydown(ALLEGRO_KEY_S), 0);
    q_gui_set_focus(ctx_, slider);
    EXPECT_EQ(keydown(ALLEGRO_KEY_S), 0);
    // -1 clears the focus, which lets the global shortcut work again.
    q_gui_set_focus(ctx_, -1);
    EXPECT_EQ(keydown(ALLEGRO_KEY_S), 1);
}

// Tab follows the order in which the widgets were added, passing over the label and the image. The
// fourth Tab wraps from the slider to the first button, and Shift+Tab wraps back the other way.
TEST_F(GuiInteractionTest, TabWrapsAndSkipsLabelsAndImages) {
    int a = q_gui_add_button(ctx_, win_, "a", 0, 0, 20, 20, 0, nullptr, nullptr);
    q_gui_add_label(ctx_, win_, "label", 0, 30, 50, 20, 0);
    int b = q_gui_add_checkbox(ctx_, win_, "b", 0, 60, 50, 20, 0, nullptr, nullptr);
    q_gui_add_image(ctx_, win_, 0, 90, 20, 20, nullptr, 0);
    int c = q_gui_add_slider(ctx_, win_, 0, 120, 80, 20, 0, 1, 0, 0, nullptr, nullptr);
    std::vector<int> seen;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(keychar(ALLEGRO_KEY_TAB), 1);
        seen.push_back(q_gui_get_focus(ctx_));
    }
    EXPECT_EQ(seen, (std::vector<int>{a, b, c, a}));
    EXPECT_EQ(keychar(ALLEGRO_KEY_TAB, ALLEGRO_KEYMOD_SHIFT), 1);
    EXPECT_EQ(q_gui_get_focus(ctx_), c);
}

// Repeated Enter events are used up, so they return 1, but the button calls back just once for the
// held key. The arrows move the focus between the two buttons and wrap at either end: Right from
// the second returns to the first, and Up from the first goes to the second.
TEST_F(GuiInteractionTest, ButtonKeysFireOnceAndNavigate) {
    int a = q_gui_add_button(ctx_, win_, "a", 10, 10, 30, 30, 0, on_button, nullptr);
    int b = q_gui_add_button(ctx_, win_, "b", 50, 10, 30, 30, 0, on_button, nullptr);
    q_gui_set_focus(ctx_, a);
    EXPECT_EQ(keydown(ALLEGRO_KEY_ENTER), 0);  // a focused button keeps Enter for its key char
    EXPECT_EQ(keychar(ALLEGRO_KEY_ENTER), 1);
    EXPECT_EQ(keychar(ALLEGRO_KEY_ENTER, 0, true), 1);
    EXPECT_EQ(keychar(ALLEGRO_KEY_ENTER, 0, true), 1);
    EXPECT_EQ(calls_.log.size(), 1u);
    EXPECT_EQ(keychar(ALLEGRO_KEY_RIGHT), 1);
    EXPECT_EQ(q_gui_get_focus(ctx_), b);
    EXPECT_EQ(keychar(ALLEGRO_KEY_RIGHT), 1);
    EXPECT_EQ(q_gui_get_focus(ctx_), a);
    EXPECT_EQ(keychar(ALLEGRO_KEY_UP), 1);
    EXPECT_EQ(q_gui_get_focus(ctx_), b);
}

TEST_F(GuiInteractionTest, KeysOfTheFocusedKind) {
    int l = q_gui_add_listbox(ctx_, win_, 10, 10, 100, 40, 1, on_list, nullptr);
    for (int i = 0; i < 5; i++)
        q_gui_listbox_add_item(ctx_, l, "row");
    q_gui_set_focus(ctx_, l);
    // With nothing selected, Down picks row 0. Up has nowhere to go from there and returns 0,
    // which leaves the key unused.
    EXPECT_EQ(keychar(ALLEGRO_KEY_DOWN), 1);
    EXPECT_EQ(q_gui_listbox_get_selected(ctx_, l), 0);
    EXPECT_EQ(keychar(ALLEGRO_KEY_UP), 0);
    EXPECT_EQ(keychar(ALLEGRO_KEY_END), 1);
    EXPECT_EQ(q_gui_listbox_get_selected(ctx_, l), 4);
    EXPECT_EQ(q_gui_listbox_get_scroll(ctx_, l), 3);  // two rows of 20 shown

    int s = q_gui_add_slider(ctx_, win_, 10, 60, 100, 20, 0, 100, 50, 0, on_slider, nullptr);
    q_gui_set_focus(ctx_, s);
    // Each row starts from the value the previous one left, so their order matters. Right at the
    // maximum changes nothing but still uses the key, while Up is not used by this slider.
    struct {
        int key;
        double expect;
    } slider_keys[] = {{ALLEGRO_KEY_RIGHT, 55},  {ALLEGRO_KEY_LEFT, 50}, {ALLEGRO_KEY_END, 100},
                       {ALLEGRO_KEY_RIGHT, 100}, {ALLEGRO_KEY_HOME, 0},  {ALLEGRO_KEY_UP, 0}};
    for (const auto &k : slider_keys) {
        int used = keychar(k.key);
        EXPECT_EQ(used, k.key == ALLEGRO_KEY_UP ? 0 : 1) << k.key;
        EXPECT_DOUBLE_EQ(q_gui_slider_get_value(ctx_, s), k.expect) << k.key;
    }

    int c = q_gui_add_checkbox(ctx_, win_, "c", 10, 90, 60, 20, 0, on_check, nullptr);
    q_gui_set_focus(ctx_, c);
    EXPECT_EQ(keychar(ALLEGRO_KEY_SPACE), 1);
    EXPECT_EQ(q_gui_checkbox_is_checked(ctx_, c), 1);
    // Space toggles the box, but the keypad Enter is left unused.
    EXPECT_EQ(keychar(ALLEGRO_KEY_PAD_ENTER), 0);

    int co = q_gui_add_combobox(ctx_, win_, 10, 120, 100, 20, on_index, nullptr);
    for (int i = 0; i < 3; i++)
        q_gui_combobox_add_item(ctx_, co, "x");
    q_gui_set_focus(ctx_, co);
    // The keys change the selection with the list closed. Down at the last item is unused, and the
    // selection stays at 2.
    EXPECT_EQ(keychar(ALLEGRO_KEY_DOWN), 1);
    EXPECT_EQ(q_gui_combobox_get_selected(ctx_, co), 0);
    EXPECT_EQ(keychar(ALLEGRO_KEY_END), 1);
    EXPECT_EQ(keychar(ALLEGRO_KEY_DOWN), 0);
    EXPECT_EQ(q_gui_combobox_get_selected(ctx_, co), 2);

    int sb = q_gui_add_scrollbar(ctx_, win_, 200, 10, 12, 100, 1, 0, 300, 100, on_scroll, nullptr);
    q_gui_set_focus(ctx_, sb);
    // An arrow key moves by 10. End goes to the last position that still shows a full page, 300 -
    // 100 = 200, and not to 300.
    EXPECT_EQ(keychar(ALLEGRO_KEY_DOWN), 1);
    EXPECT_DOUBLE_EQ(q_gui_scrollbar_get_position(ctx_, sb), 10);
    EXPECT_EQ(keychar(ALLEGRO_KEY_END), 1);
    EXPECT_DOUBLE_EQ(q_gui_scrollbar_get_position(ctx_, sb), 200);
    EXPECT_EQ(keychar(ALLEGRO_KEY_UP), 1);
    EXPECT_DOUBLE_EQ(q_gui_scrollbar_get_position(ctx_, sb), 190);
}

}  // namespace
