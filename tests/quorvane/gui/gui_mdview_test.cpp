/* The markdown view through the toolkit's dispatch: link clicks and drags,
 * double clicks, select all and copy (read back with xclip), scrolling keys
 * and wheel, the height cache, fonts and style following the theme. */
#include <allegro5/allegro_ttf.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_internal.h"
#include "q_gui_markdown.h"

namespace {

using guitest::GuiTest;
using guitest::key_event;
using guitest::mouse_event;
using guitest::wheel_event;

// Targets passed to on_link, in the order of the calls. The callback is a plain function without
// access to the fixture, so the list lives outside it and SetUp empties it for each test.
std::vector<std::string> links;
void on_link(int, const char *link, void *) { links.push_back(link); }

// Reads the clipboard from a separate process, so the result is what another program would get by
// pasting. The timeout ends a read that gets no answer. The marker text is returned only when
// popen itself fails; a missing xclip gives an empty string, since the shell still starts.
std::string xclip_clipboard() {
    FILE *p = popen("timeout 5 xclip -selection clipboard -o 2>/dev/null", "r");
    if (!p) return "<no xclip>";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Events go through q_gui_process_event as they would from a display, and the results are read
// back through the view's getters. Time is pinned and moves on only in later(), so a test decides
// whether two clicks belong together.
class GuiMdViewTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        q_gui_clock_pin(500.0);
        links.clear();
        win_ = q_gui_add_window(ctx_, "w", 0, 0, 300, 220);
        // With the window at 0, 0 and no title bar, widget positions are display positions too:
        // the view's text starts at 10 plus the padding in both directions.
        q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
        // Only the regular face is given, so one font sets the widths and line heights that the
        // tests compute with.
        fonts_ = {dejavu_, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
        id_ = q_gui_add_markdownview(ctx_, win_, 10, 10, 200, 100, &fonts_);
        ASSERT_GE(id_, 0);
        // Borrowed from the widget: it is valid as long as the widget exists and is not freed
        // here.
        md_ = (Q_GUI_MARKDOWNVIEW_DATA *)q_gui_get_widget(ctx_, id_)->data;
        lh_ = (float)al_get_font_line_height(dejavu_);
        pad_ = ctx_->style.textarea_padding;
    }
    void TearDown() override {
        // The pin is not tied to a context, so it is undone here and not left to the tests that
        // follow.
        q_gui_clock_pin(-1);
        GuiTest::TearDown();
    }
    int send(ALLEGRO_EVENT ev) { return q_gui_process_event(ctx_, &ev); }
    // Tests draw before they click or check positions, since a draw measures the text and limits
    // the scroll position.
    void frame() {
        al_set_target_backbuffer(display_);
        q_gui_draw(ctx_);
    }
    void down(float x, float y) { send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, display_)); }
    void up(float x, float y) { send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, display_)); }
    void move(float x, float y) { send(mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, display_)); }
    // The pointer is moved first, as it would be with a real mouse, so the press comes at a place
    // the toolkit has already seen.
    void click(float x, float y) {
        move(x, y);
        down(x, y);
        up(x, y);
    }
    // Moves the pinned clock on by one second, so that the next press doesn't join an earlier one
    // into a double click.
    void later() { q_gui_clock_pin(now_ += 1.0); }
    // A real key press gives both events, so both are sent. With a modifier the key code also
    // serves as the character: ALLEGRO_KEY_A is 1 and ALLEGRO_KEY_C is 3, the control characters
    // of Ctrl+A and Ctrl+C.
    void stroke(int k, unsigned mods = 0) {
        send(key_event(ALLEGRO_EVENT_KEY_DOWN, k, 0, mods, display_));
        send(key_event(ALLEGRO_EVENT_KEY_CHAR, k, mods ? k : 0, mods, display_));
    }
    // Copies the returned string and frees it. NULL becomes an empty string, so no selection and
    // an empty one look the same to the tests.
    std::string selection() {
        char *s = q_gui_markdownview_get_selection(ctx_, id_);
        std::string r = s ? s : "";
        free(s);
        return r;
    }
    float tw(const char *s) { return (float)al_get_text_width(dejavu_, s); }
    int win_ = -1, id_ = -1;
    Q_GUI_MD_FONTS fonts_;
    Q_GUI_MARKDOWNVIEW_DATA *md_ = nullptr;
    float lh_ = 0, pad_ = 0;
    double now_ = 500.0;
};

TEST_F(GuiMdViewTest, LinkClickCallsOnceWithTheWholeTargetAndADragCallsNothing) {
    // The prefix has 20 characters, and 280 more make 300, long enough to show a target cut by a
    // short fixed buffer.
    std::string target = "https://example.org/" + std::string(280, 'a');
    ASSERT_EQ(target.size(), 300u);
    q_gui_markdownview_set_text(ctx_, id_, ("[go](" + target + ") and more words").c_str());
    q_gui_markdownview_set_link_callback(ctx_, id_, on_link, nullptr);
    frame();
    // The point is where the "g" of the link text "go" ends, at half the height of the first line,
    // so it is on the link.
    float lx = 10 + pad_ + tw("g"), ly = 10 + pad_ + lh_ / 2;
    move(lx, ly);
    down(lx, ly);
    // Press and release are 60 pixels apart, which makes this a selection although it began on the
    // link.
    move(lx + 60, ly);
    up(lx + 60, ly);
    EXPECT_TRUE(links.empty()) << "a drag across the link selected text";
    EXPECT_FALSE(selection().empty());
    // Without the pause this click would come at the same pinned time as the press before it.
    later();
    click(lx, ly);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0], target);
}

TEST_F(GuiMdViewTest, DoubleClickSelectsAWord) {
    // Offsets count bytes of the plain text. On a blank the word ending there is taken, but
    // between two blanks only one blank is selected. The underscore and digits belong to a word,
    // and an offset past the end, 99 in a text of 3, falls back to the last word.
    struct {
        const char *text;
        size_t offset;
        const char *want;
    } cases[] = {
        {"alpha beta", 5, "alpha"},                /* the blank right after a word */
        {"alpha  beta", 6, " "},                   /* between two blanks */
        {"caf\xC3\xA9 au lait", 1, "caf\xC3\xA9"}, /* a multi-byte character is part of the word */
        {"x_1 y", 0, "x_1"},
        {"end", 99, "end"},
    };
    for (const auto &c : cases) {
        q_gui_markdownview_set_text(ctx_, id_, c.text);
        q_gui_markdownview_select_word(ctx_, id_, c.offset);
        EXPECT_EQ(selection(), c.want) << c.text;
    }
    /* Through the dispatch: two presses on "beta". */
    q_gui_markdownview_set_text(ctx_, id_, "alpha beta gamma");
    frame();
    // The width of "alpha be" puts the point in the middle of "beta".
    float x = 10 + pad_ + tw("alpha be"), y = 10 + pad_ + lh_ / 2;
    // There is no later() between the clicks, so both have the same time and place and count as a
    // double click.
    click(x, y);
    click(x, y);
    EXPECT_EQ(selection(), "beta");
}

TEST_F(GuiMdViewTest, SelectAllAndCopyGivesThePlainText) {
    q_gui_markdownview_set_text(ctx_, id_, "# Title\n\nSome **bold** and `code`.");
    frame();
    // The click gives the view the focus, without which the keys below would not reach it.
    click(50, 30);
    ASSERT_EQ(ctx_->focused_id, id_);
    stroke(ALLEGRO_KEY_A, ALLEGRO_KEYMOD_CTRL);
    EXPECT_EQ(selection(), "Title\n\nSome bold and code.");
    stroke(ALLEGRO_KEY_C, ALLEGRO_KEYMOD_CTRL);
    EXPECT_EQ(xclip_clipboard(), "Title\n\nSome bold and code.");
    // A range from 0 to 0 is empty, and copying it reports 0.
    q_gui_markdownview_set_selection(ctx_, id_, 0, 0);
    EXPECT_EQ(q_gui_markdownview_copy_selection(ctx_, id_), 0);
}

TEST_F(GuiMdViewTest, KeysAndWheelScrollWithinTheContent) {
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "line " + std::to_string(i) + "\n\n";
    q_gui_markdownview_set_text(ctx_, id_, text.c_str());
    frame();
    click(50, 30);
    // H is the visible height inside the padding, and max is the scroll position that shows the
    // end of the content. A page step is one line shorter than H, so one line stays in view.
    float H = 100 - 2 * pad_, max = q_gui_markdownview_get_content_height(ctx_, id_) - H, page = H - lh_;
    // The content must be long enough that a page step from either end isn't stopped by the other
    // one.
    ASSERT_GT(max, 2 * page);
    // The rows run in sequence, each starting from the position the one before left. Their order
    // matters: the second ALLEGRO_KEY_UP is pressed at 0 to show that the position doesn't go
    // negative.
    struct {
        int key;
        float want;
    } cases[] = {{ALLEGRO_KEY_END, max},
                 {ALLEGRO_KEY_PGUP, max - page},
                 {ALLEGRO_KEY_UP, max - page - lh_},
                 {ALLEGRO_KEY_HOME, 0},
                 {ALLEGRO_KEY_UP, 0},
                 {ALLEGRO_KEY_DOWN, lh_},
                 {ALLEGRO_KEY_PGDN, lh_ + page}};
    for (const auto &c : cases) {
        stroke(c.key);
        EXPECT_FLOAT_EQ(q_gui_markdownview_get_scroll(ctx_, id_), c.want) << c.key;
    }
    // A negative wheel step moves down by scroll_step. The step of 100 upwards goes far past the
    // top and stops at 0.
    send(wheel_event(50, 30, -1, 0, display_));
    EXPECT_FLOAT_EQ(q_gui_markdownview_get_scroll(ctx_, id_), lh_ + page + ctx_->style.scroll_step);
    send(wheel_event(50, 30, 100, 0, display_));
    EXPECT_FLOAT_EQ(q_gui_markdownview_get_scroll(ctx_, id_), 0);

    // A position past the end is stored as it is and brought down to max by the next draw, while a
    // negative one becomes 0 at once.
    q_gui_markdownview_set_scroll(ctx_, id_, 1e9f);
    EXPECT_EQ(q_gui_markdownview_get_scroll(ctx_, id_), 1e9f);
    frame();
    EXPECT_FLOAT_EQ(q_gui_markdownview_get_scroll(ctx_, id_), max);
    q_gui_markdownview_set_scroll(ctx_, id_, -5);
    EXPECT_EQ(q_gui_markdownview_get_scroll(ctx_, id_), 0);

    q_gui_markdownview_set_scroll(ctx_, id_, 40);
    q_gui_markdownview_set_selection(ctx_, id_, 1, 5);
    // Setting a text resets scroll position and selection, even when the text is the same as
    // before.
    q_gui_markdownview_set_text(ctx_, id_, text.c_str());
    EXPECT_EQ(q_gui_markdownview_get_scroll(ctx_, id_), 0);
    EXPECT_EQ(selection(), "");
}

TEST_F(GuiMdViewTest, HeightMeasuredOnceStyleAndFonts) {
    q_gui_markdownview_set_text(ctx_, id_, "some text\n\nand more");
    // The count is read after the text is set and before the first draw, so that the one
    // measurement falls inside the loop.
    int before = md_->measure_count;
    for (int i = 0; i < 10; i++)
        frame();
    EXPECT_EQ(md_->measure_count, before + 1) << "ten frames measure once";

    /* A theme change reaches a theme-following style; an edited style stays. */
    Q_GUI_THEME th = ctx_->theme;
    th.text_normal = al_map_rgb(255, 0, 0);
    q_gui_widget_set_theme(ctx_, id_, &th);
    frame();
    EXPECT_EQ(md_->style.text_color.r, 1.0f);
    // The returned pointer leads to the view's own style. After this call a theme no longer
    // overwrites it: the green theme below must leave the blue in place.
    Q_GUI_MD_STYLE *st = q_gui_markdownview_edit_style(ctx_, id_);
    st->text_color = al_map_rgb(0, 0, 255);
    th.text_normal = al_map_rgb(0, 255, 0);
    q_gui_widget_set_theme(ctx_, id_, &th);
    frame();
    EXPECT_EQ(md_->style.text_color.b, 1.0f);
    EXPECT_EQ(md_->style.text_color.g, 0.0f);

    /* No fonts: the context's default font; none at all: nothing drawn. */
    int bare = q_gui_add_markdownview(ctx_, win_, 10, 120, 200, 60, NULL);
    q_gui_markdownview_set_text(ctx_, bare, "hello");
    frame();
    auto *bd = (Q_GUI_MARKDOWNVIEW_DATA *)q_gui_get_widget(ctx_, bare)->data;
    EXPECT_EQ(bd->fonts.regular, ctx_->default_font);
    EXPECT_GT(q_gui_markdownview_get_content_height(ctx_, bare), 0);
    ALLEGRO_FONT *saved = ctx_->default_font;
    // The view is created and drawn while the context has no font, so there is none to fall back
    // on. The saved pointer is put back afterwards because the context still needs it.
    ctx_->default_font = NULL;
    int none = q_gui_add_markdownview(ctx_, win_, 220, 120, 60, 60, NULL);
    q_gui_markdownview_set_text(ctx_, none, "hello");
    frame();
    EXPECT_EQ(q_gui_markdownview_get_content_height(ctx_, none), 0);
    ctx_->default_font = saved;
    // An id that belongs to no widget gives a null pointer.
    EXPECT_EQ(q_gui_markdownview_get_text(ctx_, win_ + 1000), nullptr);
}

}  // namespace
