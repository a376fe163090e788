/* The hex view, syntax view and data grid through q_gui_process_event:
 * presses, drags, the wheel and keys; the grid's Shift and Ctrl are held
 * for real through XTest on the same X server; a syntax selection copied
 * and read back by xclip. */
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_internal.h"

/* Last: X11's macros (None, Bool, Status) would clash with the above. */
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {

using guitest::GuiTest;
using guitest::key_event;
using guitest::mouse_event;
using guitest::wheel_event;

// Points at calls_ of the running fixture, which the plain callback functions could not reach
// otherwise. Each record starts with its kind: 1 for a row, 2 for a context press, 3 for a column
// change. The callbacks write through the pointer without a check, so they may run only between
// SetUp and TearDown.
std::vector<std::vector<int>> *grid_calls = nullptr;
void on_row(int id, int row, void *) { grid_calls->push_back({1, id, row}); }
void on_context(int id, int row, int x, int y, void *) { grid_calls->push_back({2, id, row, x, y}); }
void on_columns(int id, void *) { grid_calls->push_back({3, id}); }

// The window sits at 0,0 with no title bar, so widget coordinates can be used unchanged as event
// coordinates, and a press in it cannot drag it away.
class GuiViewsInputTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        win_ = q_gui_add_window(ctx_, "v", 0, 0, 320, 240);
        q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
        grid_calls = &calls_;
        q_gui_clock_pin(500);
    }
    void TearDown() override {
        grid_calls = nullptr;
        // The pin takes no context, so it would outlive ctx_ and reach the next test if it were
        // not undone here.
        q_gui_clock_pin(-1);
        GuiTest::TearDown();
    }
    // Takes the event by value, so that the temporary a helper returns can be passed on by
    // address. The tests read the result as 1 for an event that was used and 0 for one that was
    // not.
    int send(ALLEGRO_EVENT ev) { return q_gui_process_event(ctx_, &ev); }
    // Press and release carry the same pinned time; the clock moves on by 1 only afterwards, so
    // two clicks in a row never share a time. Drags sent by hand have to advance now_ themselves.
    void click(float x, float y, unsigned b = 1) {
        send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, b, display_));
        send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, b, display_));
        q_gui_clock_pin(now_ += 1);
    }
    int keychar(int k, int unichar = 0, unsigned mods = 0) {
        return send(key_event(ALLEGRO_EVENT_KEY_CHAR, k, unichar, mods, display_));
    }
    Q_GUI_WIDGET *W(int id) { return q_gui_get_widget(ctx_, id); }
    int win_ = -1;
    // Has to start at the time SetUp pins, or the first click would make the clock jump.
    double now_ = 500;
    std::vector<std::vector<int>> calls_;
};

TEST_F(GuiViewsInputTest, HexViewPressWheelAndKeys) {
    int h = q_gui_add_hexview(ctx_, win_, 0, 0, 300, 100);
    std::vector<unsigned char> data(300, 0x41);
    q_gui_hexview_set_data(ctx_, h, data.data(), data.size());
    auto *hd = (Q_GUI_HEXVIEW_DATA *)W(h)->data;
    float p = ctx_->style.textarea_padding;
    /* Not editable: a press moves nothing and takes no focus. */
    click(p + 10 * 8 + 3 * 8 * 2 + 1, p + 10 * 1 + 2);
    EXPECT_EQ(hd->caret, 0u);
    EXPECT_NE(q_gui_get_focus(ctx_), h);
    q_gui_hexview_set_editable(ctx_, h, 1);
    // The bytes start 10 characters of 8 pixels after the padding and take 3 characters each, so
    // this x is 1 pixel into the byte at column 2. Rows are 10 pixels high. With 16 bytes per row
    // the offset is 1 * 16 + 2 = 18.
    click(p + 10 * 8 + 3 * 8 * 2 + 1, p + 10 * 1 + 2);  // row 1, column 2
    EXPECT_EQ(hd->caret, 18u);
    EXPECT_EQ(q_gui_get_focus(ctx_), h);
    send(wheel_event(50, 50, -3, 0, display_));
    EXPECT_EQ(hd->scroll, 3);
    // The first digit replaces the high half of 0x41, giving 0xF1, and the caret stays on byte 18.
    // The second fills the low half and moves on to 19. The keypad key is sent without a
    // character, so its digit must come from the key code.
    EXPECT_EQ(keychar(ALLEGRO_KEY_F, 'f'), 1);
    EXPECT_EQ(hd->data[18], 0xF1);
    EXPECT_EQ(keychar(ALLEGRO_KEY_PAD_2), 1);
    EXPECT_EQ(hd->data[18], 0xF2);
    EXPECT_EQ(hd->caret, 19u);
    EXPECT_EQ(keychar(ALLEGRO_KEY_HOME, 0, ALLEGRO_KEYMOD_CTRL), 1);
    EXPECT_EQ(hd->caret, 0u);
    EXPECT_EQ(hd->scroll, 0);
}

// Returns an empty string both for an empty clipboard and for a failed xclip. The owner of an X
// selection hands it over on request, so a read can hang; timeout ends it after 5 seconds.
std::string xclip_clipboard() {
    FILE *p = popen("timeout 5 xclip -selection clipboard -o 2>/dev/null", "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST_F(GuiViewsInputTest, SyntaxSelectionCopiesAndSelectsAll) {
    int s = q_gui_add_syntaxview(ctx_, win_, 0, 0, 300, 120, 2);
    q_gui_syntaxview_set_text(ctx_, s, "{\"key\": 12,\n \"other\": true}");
    float p = ctx_->style.textarea_padding;
    /* Drag over "key" on line 0: characters 2..5 (8 pixels each). */
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, p + 2 * 8, p + 3, 1, display_));
    // The end offset is exclusive: 2..5 covers the characters 2, 3 and 4, and the closing quote at
    // 5 stays out of the copy.
    send(mouse_event(ALLEGRO_EVENT_MOUSE_AXES, p + 5 * 8, p + 3, 0, display_));
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, p + 5 * 8, p + 3, 1, display_));
    EXPECT_EQ(ctx_->sel_syntax_id, s);
    // The character codes 3 and 1 are the control characters that Ctrl+C and Ctrl+A produce.
    EXPECT_EQ(send(key_event(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_C, 3, ALLEGRO_KEYMOD_CTRL, display_)), 1);
    EXPECT_EQ(xclip_clipboard(), "key");
    EXPECT_EQ(send(key_event(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL, display_)), 1);
    auto *yd = (Q_GUI_SYNTAXVIEW_DATA *)W(s)->data;
    EXPECT_EQ(yd->sel_start, 0);
    EXPECT_EQ(yd->sel_end, (int)yd->length);
    /* A press on a label drops the syntax selection. */
    q_gui_add_label(ctx_, win_, "label", 0, 200, 100, 20, 0);
    click(10, 210);
    EXPECT_EQ(ctx_->sel_syntax_id, -1);
    EXPECT_EQ(yd->sel_start, -1);
}

TEST_F(GuiViewsInputTest, SideWheelScrollsASyntaxViewAndGridBordersShowTheirCursor) {
    int s = q_gui_add_syntaxview(ctx_, win_, 0, 0, 100, 60, 0);
    // 80 characters of 8 pixels make a line of 640 pixels in a view 100 wide, so there is room to
    // scroll sideways by a full step.
    q_gui_syntaxview_set_text(ctx_, s, std::string(80, 'w').c_str());
    auto *yd = (Q_GUI_SYNTAXVIEW_DATA *)W(s)->data;
    EXPECT_EQ(send(wheel_event(30, 20, 0, 1, display_)), 1);
    EXPECT_FLOAT_EQ(yd->scroll_x, ctx_->style.scroll_step);
    int g = q_gui_add_datagrid(ctx_, win_, 0, 100, 200, 100, nullptr, nullptr);
    q_gui_datagrid_add_column(ctx_, g, "a", 60);
    // The column starts after the text padding and is 60 wide, which puts its right border at this
    // x. The grid begins at y 100, so 103 lies in the header.
    send(mouse_event(ALLEGRO_EVENT_MOUSE_AXES, ctx_->style.item_text_padding + 60, 103, 0, display_));
    EXPECT_EQ(ctx_->cursor_id, (int)ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E);
    EXPECT_EQ(ctx_->cursor_id, 10);
}

/* Holds a real key on the X server while alive. */
class HeldKey {
public:
    // Allegro mouse events carry no modifiers, so a Shift or Ctrl click needs the key to be down
    // on the server. XSync waits until the server has handled the press, and the short rest lets
    // the event reach Allegro's keyboard state. Without a display connection both constructor and
    // destructor do nothing.
    HeldKey(KeySym sym) {
        dpy_ = XOpenDisplay(NULL);
        if (!dpy_) return;
        code_ = XKeysymToKeycode(dpy_, sym);
        XTestFakeKeyEvent(dpy_, code_, True, 0);
        XSync(dpy_, False);
        al_rest(0.05);
    }
    // Releases the key at the end of the enclosing block, so the braces in the tests decide which
    // clicks see it held.
    ~HeldKey() {
        if (!dpy_) return;
        XTestFakeKeyEvent(dpy_, code_, False, 0);
        XSync(dpy_, False);
        XCloseDisplay(dpy_);
        al_rest(0.05);
    }

private:
    Display *dpy_ = nullptr;
    KeyCode code_ = 0;
};

TEST_F(GuiViewsInputTest, GridHeaderRowsContextAndKeys) {
    ASSERT_TRUE(al_install_keyboard());
    /* The pointer in the display's window, so that it gets the keys. */
    Display *dpy = XOpenDisplay(NULL);
    ASSERT_NE(dpy, nullptr);
    XTestFakeMotionEvent(dpy, -1, 50, 50, 0);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    al_rest(0.05);

    int g = q_gui_add_datagrid(ctx_, win_, 0, 0, 300, 200, on_row, nullptr);
    q_gui_datagrid_set_context_callback(ctx_, g, on_context);
    q_gui_datagrid_set_columns_callback(ctx_, g, on_columns);
    q_gui_datagrid_add_column(ctx_, g, "n", 100);
    q_gui_datagrid_add_column(ctx_, g, "t", 100);
    for (const char *v : {"3", "1", "2", "10", "20"}) {
        const char *cells[2] = {v, "x"};
        q_gui_datagrid_add_row(ctx_, g, cells);
    }
    float pad = ctx_->style.item_text_padding, rh = 8 + ctx_->style.item_height_pad;
    /* A header click sorts ascending, a second one descending. */
    click(pad + 20, 3);
    EXPECT_STREQ(q_gui_datagrid_get_cell(ctx_, g, 0, 0), "1");
    click(pad + 20, 3);
    // "20" comes first only if the cells are compared as numbers; as text the largest would be
    // "3".
    EXPECT_STREQ(q_gui_datagrid_get_cell(ctx_, g, 0, 0), "20");
    /* A border drag resizes; the columns callback once on release. */
    calls_.clear();
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, pad + 100 - 1, 3, 1, display_));
    send(mouse_event(ALLEGRO_EVENT_MOUSE_AXES, pad + 140, 3, 0, display_));
    send(mouse_event(ALLEGRO_EVENT_MOUSE_AXES, pad + 150, 3, 0, display_));
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, pad + 150, 3, 1, display_));
    // The distance from the press counts, not the pointer's place: from pad + 99 to pad + 150 is
    // 51 pixels, so 100 becomes 151.
    EXPECT_FLOAT_EQ(q_gui_datagrid_get_col_width(ctx_, g, 0), 151);
    EXPECT_EQ(calls_, (std::vector<std::vector<int>>{{3, g}}));
    q_gui_clock_pin(now_ += 1);

    q_gui_datagrid_set_multi_select(ctx_, g, 1);
    // The header takes one row height above row 0; the extra 2 pixels keep the click inside the
    // row.
    auto row_y = [&](int r) { return rh + (float)r * rh + 2; };
    {
        HeldKey shift(XK_Shift_L);  // no anchor yet: only the row
        click(20, row_y(2));
    }
    uint32_t rows[8];
    EXPECT_EQ(q_gui_datagrid_get_selected_rows(ctx_, g, rows, 8), 1);
    EXPECT_EQ(rows[0], 2u);
    {
        // Ctrl adds row 4 to row 2 and also makes it the anchor from which the next Shift click
        // extends.
        HeldKey ctrl(XK_Control_L);
        click(20, row_y(4));
    }
    EXPECT_EQ(q_gui_datagrid_get_selected_rows(ctx_, g, rows, 8), 2);
    {
        HeldKey shift(XK_Shift_L);
        click(20, row_y(1));
    }
    EXPECT_EQ(q_gui_datagrid_get_selected_rows(ctx_, g, rows, 8), 4);  // 1..4 from the anchor 4
    click(20, row_y(0));
    EXPECT_EQ(q_gui_datagrid_get_selected_rows(ctx_, g, rows, 8), 1);

    calls_.clear();
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 30, row_y(3), 2, display_));
    // A single record also shows that the right press did not call on_row. It has to be fatal,
    // because calls_[0] is read next.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0], (std::vector<int>{2, g, 3, 30, (int)row_y(3)}));
    EXPECT_EQ(q_gui_datagrid_get_selected_rows(ctx_, g, rows, 8), 1);
    al_uninstall_keyboard();
}

TEST_F(GuiViewsInputTest, GridPageKeys) {
    /* 10 rows shown: 11 row heights of 12 pixels. */
    float rh = 8 + ctx_->style.item_height_pad;
    int g = q_gui_add_datagrid(ctx_, win_, 0, 0, 200, 11 * rh, on_row, nullptr);
    q_gui_datagrid_add_column(ctx_, g, "n", 80);
    for (int i = 0; i < 100; i++) {
        std::string v = std::to_string(i);
        const char *cells[1] = {v.c_str()};
        q_gui_datagrid_add_row(ctx_, g, cells);
    }
    q_gui_set_focus(ctx_, g);
    q_gui_datagrid_set_selected(ctx_, g, 95);
    // Each step starts where the one before ended. From 95, page down would reach 105 and stops at
    // 99; page up from 98 gives 88, a page being the 10 rows shown.
    struct {
        int key;
        unsigned mods;
        int want;
    } keys[] = {{ALLEGRO_KEY_PGDN, 0, 99}, {ALLEGRO_KEY_HOME, 0, 0}, {ALLEGRO_KEY_PGUP, 0, 0},
                {ALLEGRO_KEY_END, 0, 99},  {ALLEGRO_KEY_UP, 0, 98},  {ALLEGRO_KEY_PGUP, 0, 88},
                {ALLEGRO_KEY_DOWN, 0, 89}};
    for (const auto &k : keys) {
        EXPECT_EQ(keychar(k.key, 0, k.mods), 1);
        EXPECT_EQ(q_gui_datagrid_get_selected(ctx_, g), k.want) << k.key;
    }
    // After End rows 90..99 were in view. Row 88 lies above them, so page up made it the top row,
    // and the step down to 89 needed no scrolling.
    EXPECT_EQ(q_gui_datagrid_get_scroll(ctx_, g), 88);
    q_gui_datagrid_set_multi_select(ctx_, g, 1);
    // Home sets the anchor at row 0; two Shift+Down steps extend the range to rows 0..2. A null
    // array with size 0 asks for the count alone.
    keychar(ALLEGRO_KEY_HOME);
    keychar(ALLEGRO_KEY_DOWN, 0, ALLEGRO_KEYMOD_SHIFT);
    keychar(ALLEGRO_KEY_DOWN, 0, ALLEGRO_KEYMOD_SHIFT);
    EXPECT_EQ(q_gui_datagrid_get_selected_rows(ctx_, g, nullptr, 0), 3);
    /* A focused grid blocks global shortcuts. */
    int b = q_gui_add_button(ctx_, win_, "b", 250, 0, 40, 20, 0, nullptr, nullptr);
    q_gui_button_set_keycode(ctx_, b, ALLEGRO_KEY_DOWN, 0);
    EXPECT_EQ(send(key_event(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_DOWN, 0, 0, display_)), 0);
}

}  // namespace
