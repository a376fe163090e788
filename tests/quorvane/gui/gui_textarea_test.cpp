/* Text area editing through q_gui_process_event, a property test over
 * random key, click and paste streams, the accessors and the suggestion
 * list. The built-in font is 8 pixels a character. */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_internal.h"
#include "q_utf8.h"

namespace {

using guitest::GuiTest;
using guitest::key_event;
using guitest::mouse_event;

// Counts the calls of the change callback. It is shared by all tests, so SetUp clears it, and a
// test that expects an exact count clears it again just before the step.
int changes = 0;
void on_change(int, const char *, void *) { changes++; }

class GuiTextareaTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // A pinned clock keeps everything that depends on time, such as the caret's blinking, the
        // same on every run.
        q_gui_clock_pin(500.0);
        win_ = q_gui_add_window(ctx_, "w", 0, 0, 300, 220);
        // Without a title bar and with the window at 0, 0, a widget's coordinates are also display
        // coordinates, and a press cannot drag the window away.
        q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
        changes = 0;
    }
    void TearDown() override {
        // The pin belongs to the whole toolkit, not to the context, so it has to be taken off
        // here.
        q_gui_clock_pin(-1);
        GuiTest::TearDown();
    }
    // Adds an area at 10, 10 and gives it the focus, so keys sent next reach it. All areas of a
    // test share this place, which is why loops hide one before they add another.
    int area(int multiline, size_t max, float w = 200, float h = 24) {
        int id = q_gui_add_textarea(ctx_, win_, 10, 10, w, h, multiline, max, on_change, nullptr);
        q_gui_set_focus(ctx_, id);
        return id;
    }
    // Gives direct access to the area's state, to read fields without an accessor or to set up a
    // start state.
    Q_GUI_TEXTAREA_DATA *td(int id) { return (Q_GUI_TEXTAREA_DATA *)q_gui_get_widget(ctx_, id)->data; }
    int send(ALLEGRO_EVENT ev) { return q_gui_process_event(ctx_, &ev); }
    // Sends just the character event and returns what the toolkit answers: 1 if the key was used,
    // 0 if it is left to the caller.
    int key(int k, int unichar = 0, unsigned mods = 0) {
        return send(key_event(ALLEGRO_EVENT_KEY_CHAR, k, unichar, mods, display_));
    }
    // The key code is the same for each character, since the text comes from the character value
    // alone. One event goes out per byte, so it suits ASCII only.
    int type(const char *s) {
        int r = 0;
        for (const char *c = s; *c; c++)
            r |= key(ALLEGRO_KEY_A, (unsigned char)*c);
        return r;
    }
    int win_ = -1;
};

/* One editing case: a start state, one key, the end state. */
struct EditCase {
    const char *name;
    int multiline;
    size_t max;
    const char *text;
    // Byte offsets, not characters. sel_start is the anchor and sel_end the end that moves with
    // the caret, so the start may be the larger one; equal values mean no selection.
    size_t caret, sel_start, sel_end;
    int keycode, unichar;
    unsigned mods;
    int used;
    // The text afterwards; the offsets below count bytes in it.
    const char *want;
    size_t want_caret, want_sel_start, want_sel_end;
    // How often the change callback runs: once for an edit that alters the bytes, not at all for
    // caret moves and refused input.
    int want_changes;
};

TEST_F(GuiTextareaTest, EditingKeysTable) {
    // Offsets can be checked by counting bytes. Down from 2 in "abcd\nwxyz" lands on 7, as the
    // second line starts at 5. A two-byte character is refused at 4 of 5 bytes, since half of it
    // may not go in. Shift with Home from 7 leaves the anchor at 7 and moves the end to 0.
    // Replacing "b" by "b" leaves the bytes as they were, so no change is reported. Word moves
    // going left skip spaces first and then the word; those going right stop at the word's end.
    const EditCase cases[] = {
        {"backspace removes a whole two-byte character", 0, 0, "a\xC3\xA9", 3, 3, 3, ALLEGRO_KEY_BACKSPACE, 8, 0, 1,
         "a", 1, 1, 1, 1},
        {"left steps over a whole character", 0, 0, "a\xC3\xA9", 3, 3, 3, ALLEGRO_KEY_LEFT, 0, 0, 1, "a\xC3\xA9", 1, 1,
         1, 0},
        {"backspace at 0 changes nothing", 0, 0, "ab", 0, 0, 0, ALLEGRO_KEY_BACKSPACE, 8, 0, 1, "ab", 0, 0, 0, 0},
        {"delete at the end changes nothing", 0, 0, "ab", 2, 2, 2, ALLEGRO_KEY_DELETE, 127, 0, 1, "ab", 2, 2, 2, 0},
        {"delete removes a three-byte character", 0, 0, "\xE2\x82\xAC!", 0, 0, 0, ALLEGRO_KEY_DELETE, 127, 0, 1, "!", 0,
         0, 0, 1},
        {"enter in a one-line area is left to the caller", 0, 0, "ab", 1, 1, 1, ALLEGRO_KEY_ENTER, 13, 0, 0, "ab", 1, 1,
         1, 0},
        {"a two-byte character does not fit", 1, 5, "abcd", 4, 4, 4, ALLEGRO_KEY_E, 0xE9, 0, 1, "abcd", 4, 4, 4, 0},
        {"one byte fits", 1, 5, "abcd", 4, 4, 4, ALLEGRO_KEY_E, 'e', 0, 1, "abcde", 5, 5, 5, 1},
        {"enter in a full area does nothing", 1, 5, "abcde", 5, 5, 5, ALLEGRO_KEY_ENTER, 13, 0, 1, "abcde", 5, 5, 5, 0},
        {"enter in a multi-line area", 1, 0, "ab", 1, 1, 1, ALLEGRO_KEY_ENTER, 13, 0, 1, "a\nb", 2, 2, 2, 1},
        {"shift home anchors at the caret", 0, 0, "abcdefghij", 7, 7, 7, ALLEGRO_KEY_HOME, 0, ALLEGRO_KEYMOD_SHIFT, 1,
         "abcdefghij", 0, 7, 0, 0},
        {"shift end keeps the anchor", 0, 0, "abcdefghij", 0, 7, 0, ALLEGRO_KEY_END, 0, ALLEGRO_KEYMOD_SHIFT, 1,
         "abcdefghij", 10, 7, 10, 0},
        {"left on a selection goes to its start", 0, 0, "abcdefgh", 6, 2, 6, ALLEGRO_KEY_LEFT, 0, 0, 1, "abcdefgh", 2,
         2, 2, 0},
        {"right on a selection goes to its end", 0, 0, "abcdefgh", 6, 2, 6, ALLEGRO_KEY_RIGHT, 0, 0, 1, "abcdefgh", 6,
         6, 6, 0},
        {"a typed surrogate inserts nothing", 0, 0, "ab", 1, 1, 1, ALLEGRO_KEY_A, 0xD800, 0, 1, "ab", 1, 1, 1, 0},
        {"a typed U+1F600 inserts four bytes", 0, 0, "ab", 1, 1, 1, ALLEGRO_KEY_A, 0x1F600, 0, 1,
         "a\xF0\x9F\x98\x80"
         "b",
         5, 5, 5, 1},
        {"typing replaces the selection", 0, 0, "abcd", 3, 1, 3, ALLEGRO_KEY_X, 'x', 0, 1, "axd", 2, 2, 2, 1},
        {"the same byte over its selection is no change", 0, 0, "abc", 2, 1, 2, ALLEGRO_KEY_B, 'b', 0, 1, "abc", 2, 2,
         2, 0},
        {"control characters are ignored", 0, 0, "ab", 1, 1, 1, ALLEGRO_KEY_TAB, 9, ALLEGRO_KEYMOD_CTRL, 1, "ab", 1, 1,
         1, 0},
        {"ctrl x without a selection cuts nothing", 0, 0, "abc", 1, 1, 1, ALLEGRO_KEY_X, 24, ALLEGRO_KEYMOD_CTRL, 1,
         "abc", 1, 1, 1, 0},
        {"ctrl a selects everything", 0, 0, "abc", 1, 1, 1, ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL, 1, "abc", 3, 0, 3,
         0},
        {"up on the first line goes to 0", 1, 0, "abcdef\nxy", 3, 3, 3, ALLEGRO_KEY_UP, 0, 0, 1, "abcdef\nxy", 0, 0, 0,
         0},
        {"down on the last line goes to the end", 1, 0, "ab\nxyz", 4, 4, 4, ALLEGRO_KEY_DOWN, 0, 0, 1, "ab\nxyz", 6, 6,
         6, 0},
        {"down keeps the column", 1, 0, "abcd\nwxyz", 2, 2, 2, ALLEGRO_KEY_DOWN, 0, 0, 1, "abcd\nwxyz", 7, 7, 7, 0},
        {"up to a shorter line ends it", 1, 0, "ab\nwxyz", 7, 7, 7, ALLEGRO_KEY_UP, 0, ALLEGRO_KEYMOD_SHIFT, 1,
         "ab\nwxyz", 2, 7, 2, 0},
        {"up and down in a one-line area do nothing", 0, 0, "abc", 1, 1, 1, ALLEGRO_KEY_UP, 0, 0, 1, "abc", 1, 1, 1, 0},
        {"ctrl left goes to the word's start", 0, 0, "jumps over", 8, 8, 8, ALLEGRO_KEY_LEFT, 0, ALLEGRO_KEYMOD_CTRL, 1,
         "jumps over", 6, 6, 6, 0},
        {"ctrl left skips the spaces before the word", 0, 0, "jumps  over", 7, 7, 7, ALLEGRO_KEY_LEFT, 0,
         ALLEGRO_KEYMOD_CTRL, 1, "jumps  over", 0, 0, 0, 0},
        {"ctrl right goes past the word's end", 0, 0, "jumps over", 1, 1, 1, ALLEGRO_KEY_RIGHT, 0, ALLEGRO_KEYMOD_CTRL,
         1, "jumps over", 5, 5, 5, 0},
        {"ctrl right treats punctuation as its own word", 0, 0, "a.b c", 0, 0, 0, ALLEGRO_KEY_RIGHT, 0,
         ALLEGRO_KEYMOD_CTRL, 1, "a.b c", 1, 1, 1, 0},
        {"ctrl right steps over a word of two-byte characters", 0, 0, "\xC3\xA9t\xC3\xA9 x", 0, 0, 0, ALLEGRO_KEY_RIGHT,
         0, ALLEGRO_KEYMOD_CTRL, 1, "\xC3\xA9t\xC3\xA9 x", 5, 5, 5, 0},
        {"shift ctrl left selects the word", 0, 0, "jumps over", 10, 10, 10, ALLEGRO_KEY_LEFT, 0,
         ALLEGRO_KEYMOD_CTRL | ALLEGRO_KEYMOD_SHIFT, 1, "jumps over", 6, 10, 6, 0},
        {"ctrl backspace deletes the word before", 0, 0, "jumps over it", 10, 10, 10, ALLEGRO_KEY_BACKSPACE, 8,
         ALLEGRO_KEYMOD_CTRL, 1, "jumps  it", 6, 6, 6, 1},
        {"ctrl backspace takes the spaces with the word", 0, 0, "jumps over  ", 12, 12, 12, ALLEGRO_KEY_BACKSPACE, 8,
         ALLEGRO_KEYMOD_CTRL, 1, "jumps ", 6, 6, 6, 1},
        {"ctrl delete deletes the word after", 0, 0, "jumps over", 5, 5, 5, ALLEGRO_KEY_DELETE, 127,
         ALLEGRO_KEYMOD_CTRL, 1, "jumps", 5, 5, 5, 1},
        {"ctrl backspace deletes a selection only", 0, 0, "jumps over", 10, 7, 10, ALLEGRO_KEY_BACKSPACE, 8,
         ALLEGRO_KEYMOD_CTRL, 1, "jumps o", 7, 7, 7, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int id = area(c.multiline, c.max, 200, c.multiline ? 100 : 24);
        q_gui_textarea_set_text(ctx_, id, c.text);
        Q_GUI_TEXTAREA_DATA *t = td(id);
        // Written straight into the area, so a case can start with any anchor and caret without
        // passing through the calls that adjust a selection.
        t->caret = c.caret;
        t->sel_start = c.sel_start;
        t->sel_end = c.sel_end;
        // Cleared after the setup, so that only the key under test is counted.
        changes = 0;
        EXPECT_EQ(key(c.keycode, c.unichar, c.mods), c.used);
        EXPECT_STREQ(t->text, c.want);
        EXPECT_EQ(t->caret, c.want_caret);
        EXPECT_EQ(t->sel_start, c.want_sel_start);
        EXPECT_EQ(t->sel_end, c.want_sel_end);
        EXPECT_EQ(changes, c.want_changes);
        q_gui_widget_set_visible(ctx_, id, 0);
    }
}

TEST_F(GuiTextareaTest, PastesAreFilteredAndCutOnACharacterBoundary) {
    int one = area(0, 0);
    // A one-line area drops both line-end bytes and other control bytes; the multi-line one below
    // keeps the newline and loses only the carriage return.
    _textarea_insert(ctx_, q_gui_get_widget(ctx_, one), "a\nb\r\x01");
    EXPECT_STREQ(q_gui_textarea_get_text(ctx_, one), "ab");
    int multi = area(1, 8000, 200, 100);
    _textarea_insert(ctx_, q_gui_get_widget(ctx_, multi), "a\r\nb");
    EXPECT_STREQ(q_gui_textarea_get_text(ctx_, multi), "a\nb");
    std::string big;
    for (int i = 0; i < 2500; i++)
        big += "\xC3\xA9";  // 5000 bytes of two-byte characters
    // With room for 8000 bytes the area itself could take the whole paste of 5000, so the cut seen
    // here is the insert's own limit.
    int wide = area(0, 8000);
    changes = 0;
    _textarea_insert(ctx_, q_gui_get_widget(ctx_, wide), big.c_str());
    // An even number, because the text is all two-byte characters and none may be split.
    EXPECT_EQ(q_gui_textarea_get_length(ctx_, wide), 4094u);
    EXPECT_TRUE(q_utf8_valid(q_gui_textarea_get_text(ctx_, wide), 4094));
    // The whole paste is one change, not one for each character.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(q_gui_textarea_paste_was_cut(ctx_, wide), 1);
}

// Room is the limit less the text already there. With 4 and "a" three bytes are free: the two-byte
// character goes in, the three-byte one would need more than the single byte left and is dropped
// whole. A full area also reports a cut, although its text did not change.
TEST_F(GuiTextareaTest, APasteLongerThanTheRoomIsCutAndTheAreaSaysSo) {
    struct Case {
        const char *name;
        size_t max;
        const char *text, *paste, *want;
        int cut;
    } cases[] = {
        {"what fits is kept", 3, "a", "xyz", "axy", 1},
        {"a character that would be split is left out", 4, "a", "\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9", 1},
        {"a paste that fits is whole and says nothing", 4, "a", "xyz", "axyz", 0},
        {"a full area keeps its text", 2, "ab", "x", "ab", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int id = area(0, c.max);
        q_gui_textarea_set_text(ctx_, id, c.text);
        _textarea_insert(ctx_, q_gui_get_widget(ctx_, id), c.paste);
        EXPECT_STREQ(q_gui_textarea_get_text(ctx_, id), c.want);
        EXPECT_EQ(q_gui_textarea_paste_was_cut(ctx_, id), c.cut);
        /* The note stays until the next key. */
        key(ALLEGRO_KEY_END);
        EXPECT_EQ(q_gui_textarea_paste_was_cut(ctx_, id), 0);
        q_gui_widget_set_visible(ctx_, id, 0);
    }
}

// In the first text "jumps" would end at character 25, so the second line starts with it at 20. In
// the second "jump" ends exactly at 24 and the six spaces after it stay on that line, so "over"
// starts at 30. In the fourth the long word does not fill up the line behind "ab": it starts a
// line at 3 and breaks after 24 more, at 27.
TEST_F(GuiTextareaTest, LinesWrapAtSpacesAndALongWordBreaksInside) {
    /* 200 pixels less 4 of padding each side: 24 characters a line. */
    struct Case {
        const char *name, *text;
        std::vector<size_t> starts;
    } cases[] = {
        {"a word that does not fit goes to the next line", "the quick brown fox jumps over the lazy dog", {0, 20}},
        {"spaces hang past the edge", "the quick brown fox jump      over", {0, 30}},
        {"a word longer than the line breaks inside it", "abcdefghijklmnopqrstuvwxyzABCDEFGH", {0, 24}},
        {"a long word after a short one starts a line", "ab abcdefghijklmnopqrstuvwxyzABCD", {0, 3, 27}},
        {"a newline starts a line", "short\nthe quick brown fox jumps over", {0, 6, 26}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int id = area(1, 0, 200, 200);
        q_gui_textarea_set_text(ctx_, id, c.text);
        Q_GUI_WIDGET *wg = q_gui_get_widget(ctx_, id);
        ALLEGRO_FONT *font = _widget_font(ctx_, wg);
        ASSERT_NE(font, nullptr);
        float lh = (float)al_get_font_line_height(font), p = ctx_->style.textarea_padding;
        size_t lines = c.starts.size();
        // The height counts wrapped lines as well as those ended by a newline, without the
        // padding.
        EXPECT_FLOAT_EQ(_textarea_content_height(td(id), font, wg->w, p), (float)lines * lh);
        // A click at the left edge of the text, half way down a line, must give the offset where
        // that line starts.
        for (size_t k = 0; k < lines; k++)
            EXPECT_EQ(_textarea_offset_at(td(id), font, 10 + p, 10 + p + lh * ((float)k + 0.5f), 10, 10, wg->w, wg->h,
                                          p, ctx_->style.scrollbar_size),
                      c.starts[k])
                << "line " << k;
        /* Down from the first line's start lands on the second's. */
        q_gui_textarea_set_selection(ctx_, id, 0, 0);
        // Down moves by what is seen: a wrapped line counts as a line of its own.
        key(ALLEGRO_KEY_DOWN);
        EXPECT_EQ(td(id)->caret, c.starts[1]);
        q_gui_widget_set_visible(ctx_, id, 0);
    }
}

TEST_F(GuiTextareaTest, PointerPlacesTheCaretAndDragsASelection) {
    int id = area(0, 0);
    q_gui_textarea_set_text(ctx_, id, "hello");
    /* Text starts at 10 + padding. */
    float x0 = 10 + ctx_->style.textarea_padding;
    // Nine pixels into the text is just right of the border between the first and second
    // character, so the caret goes to 1. The drag ends at 31, nearest to the border at 32, so the
    // selection runs to 4.
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x0 + 8 * 1 + 1, 20, 1, display_));
    EXPECT_EQ(td(id)->caret, 1u);
    send(mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x0 + 8 * 4 - 1, 20, 0, display_));
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x0 + 8 * 4 - 1, 20, 1, display_));
    EXPECT_EQ(td(id)->sel_start, 1u);
    EXPECT_EQ(td(id)->sel_end, 4u);
    EXPECT_EQ(q_gui_get_focus(ctx_), id);
    /* A masked field maps a click by the mask's widths, one a byte, onto
     * the text's character boundaries. */
    Q_GUI_TEXTAREA_DATA m = *td(id);
    char text[16] =
        "\xC3\xA9"
        "a";
    m.text = text;
    m.length = 3;
    m.mask_char = '*';
    m.scroll_x = 0;
    float pad = ctx_->style.textarea_padding;
    // Three bytes show as three stars of 8 pixels, but only offsets 0, 2 and 3 are character
    // borders, at 0, 16 and 24 pixels. The nearest one wins: 15 and 9 go to offset 2, and 7 goes
    // to 0. Offset 1 would lie inside the first character.
    EXPECT_EQ(_textarea_offset_at(&m, builtin_font_, x0 + 15, 20, 10, 10, 200, 24, pad, 12), 2u);
    EXPECT_EQ(_textarea_offset_at(&m, builtin_font_, x0 + 9, 20, 10, 10, 200, 24, pad, 12), 2u);
    EXPECT_EQ(_textarea_offset_at(&m, builtin_font_, x0 + 7, 20, 10, 10, 200, 24, pad, 12), 0u);
}

TEST_F(GuiTextareaTest, ScrollbarStripWheelAndMiddleClick) {
    int id = area(1, 0, 200, 60);
    std::string lines;
    for (int i = 0; i < 30; i++)
        lines += "line\n";
    q_gui_textarea_set_text(ctx_, id, lines.c_str());
    // Puts the caret near the top, so that a press wrongly taken as a click into the text would
    // move it.
    q_gui_textarea_set_selection(ctx_, id, 3, 3);
    /* A press in the bar strip scrolls and leaves the caret. */
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 10 + 200 - 2, 10 + 55, 1, display_));
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, 10 + 200 - 2, 10 + 55, 1, display_));
    // Thirty lines of 8 pixels stand against some 50 visible ones, so a press near the foot of the
    // strip scrolls far down.
    EXPECT_GT(td(id)->scroll_y, 100);
    EXPECT_EQ(td(id)->caret, 3u);
    int before = td(id)->scroll_y;
    send(guitest::wheel_event(50, 30, 1, 0, display_));
    // Turning the wheel up takes one scroll step off, and the area notes that the user scrolled
    // it.
    EXPECT_EQ(td(id)->scroll_y, before - (int)ctx_->style.scroll_step);
    EXPECT_EQ(td(id)->user_scrolled, 1);
    /* The primary selection holds nothing here: a middle click pastes
     * nothing. */
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 50, 30, 3, display_));
    EXPECT_EQ(q_gui_textarea_get_length(ctx_, id), lines.size());
}

TEST_F(GuiTextareaTest, RandomStreamsKeepTheInvariants) {
    // A fixed seed, with plain remainders instead of the library's distributions, whose results
    // may differ between implementations, gives the same stream everywhere.
    std::mt19937 rng(1234);
    const int keys[] = {ALLEGRO_KEY_BACKSPACE, ALLEGRO_KEY_DELETE, ALLEGRO_KEY_ENTER, ALLEGRO_KEY_HOME,
                        ALLEGRO_KEY_END,       ALLEGRO_KEY_LEFT,   ALLEGRO_KEY_RIGHT, ALLEGRO_KEY_UP,
                        ALLEGRO_KEY_DOWN,      ALLEGRO_KEY_A,      ALLEGRO_KEY_X,     ALLEGRO_KEY_TAB};
    // Valid characters of one to four bytes mixed with values that must not get into the text:
    // both ends of the surrogates, one past U+10FFFF and a control character.
    const uint32_t chars[] = {'a', ' ', 0xE9, 0x20AC, 0x1F600, 0xD800, 0xDFFF, 0x110000, 3, '\n', 0xFFFF};
    for (int round = 0; round < 6; round++) {
        int multiline = round % 2;
        // The first two rounds have 12 bytes, so they often run full; the others leave room for
        // long selections and wrapped lines.
        size_t max = round < 2 ? 12 : 300;
        int id = area(multiline, max, 120, multiline ? 60 : 24);
        Q_GUI_TEXTAREA_DATA *t = td(id);
        for (int step = 0; step < 1500; step++) {
            std::string before(t->text, t->length);
            changes = 0;
            int what = (int)(rng() % 10);
            // Six steps in ten are keys, two are presses with a drag and two are pastes.
            if (what < 6) {
                unsigned mods =
                    (rng() % 4 == 0 ? ALLEGRO_KEYMOD_SHIFT : 0) | (rng() % 8 == 0 ? ALLEGRO_KEYMOD_CTRL : 0);
                // Key and character are drawn independently, so combinations that a keyboard would
                // not send are tried as well.
                key(keys[rng() % std::size(keys)], (int)chars[rng() % std::size(chars)], mods);
            } else if (what < 8) {
                // The range reaches past the area's 120 pixels and its height, so some presses
                // miss it; the focus is therefore set again afterwards.
                float x = 10 + (float)(rng() % 130), y = 10 + (float)(rng() % 70);
                send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, display_));
                send(mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x + (float)(rng() % 40), y, 0, display_));
                send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, display_));
                q_gui_set_focus(ctx_, id);
            } else {
                std::string raw;
                for (int i = (int)(rng() % 9); i > 0; i--)
                    raw += (char)(rng() % 256);
                // Random bytes are made into valid UTF-8 first, as the paste is meant to be text.
                // The result is allocated and has to be freed with al_free.
                char *clean = _utf8_sanitise(raw.data(), raw.size());
                _textarea_insert(ctx_, q_gui_get_widget(ctx_, id), clean);
                al_free(clean);
            }
            ASSERT_TRUE(q_utf8_valid(t->text, t->length)) << round << " " << step;
            // The zero behind the text has to move with each edit, because the text is also read
            // as a C string.
            ASSERT_EQ(t->text[t->length], 0);
            ASSERT_LE(t->length, t->max_length);
            for (size_t v : {t->caret, t->sel_start, t->sel_end}) {
                ASSERT_LE(v, t->length);
                // A byte of the form 10xxxxxx continues a character, so an offset in front of one
                // would split it. The end of the text is allowed.
                ASSERT_TRUE(v == t->length || ((unsigned char)t->text[v] & 0xC0) != 0x80) << v;
            }
            bool changed = before != std::string(t->text, t->length);
            // Exactly one report for a step that altered the text and none otherwise. Replacing a
            // selection must not report its removal and the insertion separately, and typing the
            // same text over it reports nothing.
            ASSERT_EQ(changes, changed ? 1 : 0) << round << " " << step;
        }
        q_gui_widget_set_visible(ctx_, id, 0);
    }
}

TEST_F(GuiTextareaTest, Accessors) {
    int id = area(0, 5);
    // Returns the length that was stored, here cut to the limit of 5.
    EXPECT_EQ(q_gui_textarea_set_text(ctx_, id, "abcdefgh"), 5u);
    int wide = area(0, 0);
    // The line end is stored as one byte, so 3 and not 4.
    EXPECT_EQ(q_gui_textarea_set_text(ctx_, wide, "a\r\nb"), 3u);
    EXPECT_EQ(q_gui_textarea_set_text(ctx_, wide, nullptr), 0u);
    q_gui_textarea_set_text(ctx_, id, "abcde");
    // An end past the text is pulled back to its length, and the caret goes to the end of the
    // selection.
    q_gui_textarea_set_selection(ctx_, id, 3, 100);
    EXPECT_EQ(td(id)->sel_start, 3u);
    EXPECT_EQ(td(id)->sel_end, 5u);
    EXPECT_EQ(td(id)->caret, 5u);
    q_gui_textarea_set_text(ctx_, wide, "x\xC3\xA9y");
    q_gui_textarea_set_selection(ctx_, wide, 2, 2);  // inside the two-byte character
    // An offset inside a character moves back to where the character starts.
    EXPECT_EQ(td(wide)->sel_start, 1u);
    EXPECT_EQ(td(wide)->caret, 1u);
    /* A shorter text keeps the selection inside it; typing replaces it. */
    q_gui_textarea_set_text(ctx_, wide, "hello world");
    q_gui_textarea_set_selection(ctx_, wide, 0, 11);
    q_gui_textarea_set_text(ctx_, wide, "hi");
    EXPECT_EQ(td(wide)->sel_end, 2u);
    q_gui_set_focus(ctx_, wide);
    // The selection had been trimmed to cover the whole of "hi", so one typed character leaves
    // nothing else.
    type("Z");
    EXPECT_STREQ(q_gui_textarea_get_text(ctx_, wide), "Z");
    int label = q_gui_add_label(ctx_, win_, "l", 0, 0, 10, 10, 0);
    // A widget of another kind gives an empty string and not null, so callers can use the result
    // without a test.
    ASSERT_NE(q_gui_textarea_get_text(ctx_, label), nullptr);
    EXPECT_STREQ(q_gui_textarea_get_text(ctx_, label), "");
    EXPECT_EQ(q_gui_textarea_scroll_to_end(ctx_, id), 0);
    int multi = area(1, 0, 200, 60);
    EXPECT_EQ(q_gui_textarea_scroll_to_end(ctx_, multi), 0);
    q_gui_textarea_set_text(ctx_, multi, "one");
    // The returned value is the plain difference between content and view, negative when the text
    // is shorter than the area; the stored position stops at 0.
    EXPECT_LT(q_gui_textarea_scroll_to_end(ctx_, multi), 0);
    EXPECT_EQ(td(multi)->scroll_y, 0);
    /* 100 lines of 8 pixels, 60 - 2 x padding visible: line 50 centred. */
    std::string lines;
    for (int i = 0; i < 100; i++)
        lines += "l" + std::to_string(i) + "\n";
    q_gui_textarea_set_text(ctx_, multi, lines.c_str());
    size_t off = lines.find("l50\n");
    float v = 60 - 2 * ctx_->style.textarea_padding;
    EXPECT_EQ(q_gui_textarea_scroll_to(ctx_, multi, off), (int)(50 * 8 - v / 2 + 4));
    q_gui_textarea_set_mask_char(ctx_, label, '*');
    EXPECT_TRUE(logged("q_gui_textarea_set_mask_char: widget " + std::to_string(label) + " is not a textarea"));
}

// Offers "apple" twice to test that duplicates are dropped, then as many numbered words as the
// user pointer says, and nothing for a word starting with "z". The word may be empty, when Down
// opens the list without a prefix.
void provide(const char *word, void *handle, void *user) {
    int n = *(int *)user;
    if (word[0] == 'z') return;
    q_gui_textarea_suggest_add(handle, "apple");
    q_gui_textarea_suggest_add(handle, "apple");
    for (int i = 0; i < n; i++)
        q_gui_textarea_suggest_add(handle, ("word" + std::to_string(i)).c_str());
}

TEST_F(GuiTextareaTest, SuggestionsOpenAcceptAndClose) {
    int n = 70;
    int id = area(0, 0);
    q_gui_textarea_set_suggest(ctx_, id, provide, " ,", &n);
    type("ap");
    Q_GUI_TEXTAREA_DATA *t = td(id);
    EXPECT_EQ(t->suggest_open, 1);
    EXPECT_EQ(t->suggest_count, 64);  // 70 offered, one duplicate, at most 64
    // Items keep the order in which they were offered.
    EXPECT_STREQ(t->suggest_items[0].text, "apple");
    EXPECT_STREQ(t->suggest_items[1].text, "word0");
    EXPECT_EQ(ctx_->suggest_id, id);
    // The first item is highlighted as soon as the list opens, so Tab needs no arrow key before
    // it.
    EXPECT_EQ(key(ALLEGRO_KEY_TAB, 9), 1);  // Tab accepts
    EXPECT_STREQ(q_gui_textarea_get_text(ctx_, id), "apple");
    EXPECT_EQ(t->suggest_open, 0);
    type(" a");
    // Down moves from "apple" to the second item, and accepting it replaces just the word being
    // typed, not the text before the space.
    EXPECT_EQ(key(ALLEGRO_KEY_DOWN), 1);
    EXPECT_EQ(key(ALLEGRO_KEY_ENTER, 13), 1);  // Enter accepts the highlighted one
    EXPECT_STREQ(q_gui_textarea_get_text(ctx_, id), "apple word0");
    type(" a");
    EXPECT_EQ(key(ALLEGRO_KEY_ESCAPE, 27), 1);
    EXPECT_EQ(t->suggest_open, 0);
    EXPECT_EQ(ctx_->suggest_id, -1);
    // Escape closes the list for now only: the next letter asks the provider again.
    type("b");
    EXPECT_EQ(t->suggest_open, 1);
    type(",");  // a delimiter closes it
    EXPECT_EQ(t->suggest_open, 0);
    type("z");  // nothing added closes it
    EXPECT_EQ(t->suggest_open, 0);
    /* Down opens the list without a prefix. */
    key(ALLEGRO_KEY_BACKSPACE, 8);
    EXPECT_EQ(t->suggest_open, 0);
    EXPECT_EQ(key(ALLEGRO_KEY_DOWN), 1);
    EXPECT_EQ(t->suggest_open, 1);
    /* Focus leaving resets it (when the list is drawn). */
    q_gui_set_focus(ctx_, -1);
    ALLEGRO_BITMAP *b = al_create_bitmap(100, 100);
    al_set_target_bitmap(b);
    q_gui_draw(ctx_);
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(b);
    EXPECT_EQ(t->suggest_open, 0);
    EXPECT_EQ(ctx_->suggest_id, -1);
    /* A NULL provider frees the list. */
    q_gui_textarea_set_suggest(ctx_, id, nullptr, nullptr, nullptr);
    EXPECT_EQ(t->suggest_items, nullptr);
    EXPECT_EQ(q_gui_textarea_suggest_add(nullptr, "x"), FALSE);
}

TEST_F(GuiTextareaTest, ClickOnTheSuggestionListAccepts) {
    int n = 20;
    int id = area(0, 0, 200, 24);
    q_gui_textarea_set_suggest(ctx_, id, provide, " ", &n);
    type("w");
    ASSERT_EQ(td(id)->suggest_open, 1);
    float x, y, w, h, r;
    int rows;
    ASSERT_TRUE(_suggest_geometry(ctx_, q_gui_get_widget(ctx_, id), &x, &y, &w, &h, &r, &rows));
    // The provider gives 21 items, of which 8 are shown at a time.
    EXPECT_EQ(rows, 8);
    EXPECT_FLOAT_EQ(y, 34);  // below the area
    // Two rows and 2 pixels down is the third row. Behind "apple" and "word0" that is "word1",
    // which replaces the typed "w".
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x + 5, y + 2 * r + 2, 1, display_));
    send(mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x + 5, y + 2 * r + 2, 1, display_));
    EXPECT_STREQ(q_gui_textarea_get_text(ctx_, id), "word1");
}

// Draws one frame into a new bitmap of the given size. The bitmap stays the target, so the caller
// sets another one before destroying it.
ALLEGRO_BITMAP *frame(Q_GUI_CTX *ctx, int w, int h) {
    ALLEGRO_BITMAP *b = al_create_bitmap(w, h);
    al_set_target_bitmap(b);
    al_clear_to_color(al_map_rgb(16, 16, 16));
    q_gui_set_display_size(ctx, (float)w, (float)h);
    q_gui_draw(ctx);
    return b;
}

TEST_F(GuiTextareaTest, GoldenPlaceholderMaskedCaretAndMultilineSelection) {
    // Starts without widths from other tests, so the picture depends on this test alone.
    _text_cache_clear();
    int ph = q_gui_add_textarea(ctx_, win_, 10, 10, 200, 24, 0, 0, nullptr, nullptr);
    q_gui_textarea_set_placeholder(ctx_, ph, "User name");
    int pw = area(0, 0);
    // Moved down from the place area() gives it, where it would cover the placeholder.
    q_gui_widget_set_rect(ctx_, pw, 10, 44, 200, 24);
    q_gui_textarea_set_mask_char(ctx_, pw, '*');
    q_gui_textarea_set_text(ctx_, pw, "secret");
    // Equal to the pinned clock, so the caret is at the very start of its blinking.
    td(pw)->blink_start = 500.0;  // caret shown
    int ml = q_gui_add_textarea(ctx_, win_, 10, 78, 200, 60, 1, 0, nullptr, nullptr);
    q_gui_textarea_set_text(ctx_, ml, "first line\nsecond line\nthird\nfourth\nfifth\nsixth\nseventh\neighth");
    q_gui_window_set_rect(ctx_, win_, 0, 0, 240, 150);
    // From "line" in the first line, across the newline, to "second li" in the next, so the
    // selection is drawn over two lines.
    q_gui_textarea_set_selection(ctx_, ml, 6, 20);
    ALLEGRO_BITMAP *b = frame(ctx_, 240, 150);
    // Eight lines of 8 pixels are 64, more than the area shows, so a bar has to be there for the
    // picture.
    EXPECT_GT(q_gui_get_widget(ctx_, ml)->vscroll_h, 0);  // the bar
    guitest::expect_matches_golden(b, "textarea_placeholder_masked_multiline");
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(b);
}

TEST_F(GuiTextareaTest, GoldenTwentySuggestionsShowEightRows) {
    _text_cache_clear();
    int n = 20;
    int id = area(0, 0, 160, 24);
    q_gui_textarea_set_suggest(ctx_, id, provide, " ", &n);
    type("w");
    // Twenty numbered words and "apple" once.
    ASSERT_EQ(td(id)->suggest_count, 21);
    q_gui_window_set_rect(ctx_, win_, 0, 0, 200, 160);
    // Moves the highlight off the first row, so the picture shows that it follows the key.
    key(ALLEGRO_KEY_DOWN);
    ALLEGRO_BITMAP *b = frame(ctx_, 200, 160);
    guitest::expect_matches_golden(b, "textarea_twenty_suggestions_eight_rows");
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(b);
}

}  // namespace
