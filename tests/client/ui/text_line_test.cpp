/* The one-line text field: editing on whole characters at the size limit,
 * setting from any bytes, the masked display, keys, the clipboard against a
 * real peer (xclip) on the test's X server, and what the field draws. */
#include "text_line.h"

#include <allegro5/allegro.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gui_support.h"
#include "q_clipboard.h"
#include "test_support.h"
#include "theme.h"

extern char **environ;

namespace {

const std::string e_acute = "\xC3\xA9";       // 2 bytes
const std::string euro = "\xE2\x82\xAC";      // 3 bytes
const std::string grin = "\xF0\x9F\x98\x80";  // 4 bytes
const std::string bullet = TEXT_LINE_BULLET;

std::string str(const text_line &l) { return text_line_str(&l); }

text_line make(const std::string &text, int masked = 0) {
    text_line l;
    text_line_init(&l, masked);
    text_line_set(&l, text.c_str());
    return l;
}

TEST(TextLine, CharactersFitWholeOrNotAtAll) {
    text_line l = make(std::string(254, 'x'));
    EXPECT_EQ(text_line_insert(&l, 'a'), TEXT_LINE_OK);
    EXPECT_EQ(text_line_insert(&l, 0xE9), TEXT_LINE_REFUSED);  // 2 bytes would reach 256
    EXPECT_EQ(l.len, 255);

    l = make(std::string(253, 'x'));
    EXPECT_EQ(text_line_insert(&l, 0x20AC), TEXT_LINE_REFUSED);  // 3 bytes
    EXPECT_EQ(l.len, 253);
    EXPECT_EQ(text_line_insert(&l, 'a'), TEXT_LINE_OK);
    EXPECT_EQ(l.len, 254);
    EXPECT_EQ(l.buf[254], 0);

    /* Nothing that is no character, no control character. */
    for (uint32_t cp : {0u, 9u, 10u, 31u, 127u, 0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu})
        EXPECT_EQ(text_line_insert(&l, cp), TEXT_LINE_REFUSED) << cp;
    EXPECT_EQ(l.len, 254);
    EXPECT_EQ(text_line_insert(nullptr, 'a'), TEXT_LINE_REFUSED);
}

TEST(TextLine, CursorStepsOverWholeCharacters) {
    text_line l = make("a" + grin + "b");
    EXPECT_EQ(l.cursor, 6);
    text_line_left(&l);
    EXPECT_EQ(l.cursor, 5);
    text_line_left(&l);
    EXPECT_EQ(l.cursor, 1);  // one press over the four bytes
    text_line_right(&l);
    EXPECT_EQ(l.cursor, 5);
    text_line_backspace(&l);  // all four bytes go
    EXPECT_EQ(str(l), "ab");
    EXPECT_EQ(l.cursor, 1);
    for (int i = l.len; i < TEXT_LINE_SIZE; i++)
        ASSERT_EQ(l.buf[i], 0) << i;  // nothing of the emoji stays behind the end
    text_line_insert(&l, 0x20AC);
    EXPECT_EQ(str(l), "a" + euro + "b");
    EXPECT_EQ(l.cursor, 4);
    text_line_home(&l);
    text_line_left(&l);
    text_line_backspace(&l);
    EXPECT_EQ(l.cursor, 0);
    text_line_end(&l);
    text_line_right(&l);
    EXPECT_EQ(l.cursor, l.len);
}

TEST(TextLine, SetKeepsOnlyCharacters) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a\tb\nc\r", "abc"},
        {"\xC3"
         "A",
         "A"},               // lead byte without its continuation
        {"\x80x\xBF", "x"},  // stray continuation bytes
        {"\xF8\xFF"
         "ok",
         "ok"},                        // bytes that start nothing
        {"a\xED\xA0\x80z", "az"},      // a surrogate
        {"a\xF4\x90\x80\x80z", "az"},  // past U+10FFFF
        {"\xC0\x80z", "z"},            // an overlong NUL
        {e_acute + euro + grin, e_acute + euro + grin},
        {"\x7F", ""},
    };
    for (const auto &c : cases) {
        text_line l = make(c.in);
        EXPECT_EQ(str(l), c.out) << c.in;
        EXPECT_EQ(l.cursor, l.len);
    }
    std::string long_text;
    for (int i = 0; i < 300; i++)
        long_text += e_acute;
    text_line l = make(long_text);
    EXPECT_EQ(l.len, 254);  // cut at the last whole character that fits
    l = make(long_text + "z");
    EXPECT_EQ(str(l), long_text.substr(0, 254) + "z");  // a shorter one after it still goes in
    text_line_set(&l, nullptr);
    EXPECT_EQ(str(l), "");

    l = make("hello");
    text_line_set(&l, l.buf + 1);  // its own text
    EXPECT_EQ(str(l), "ello");
}

TEST(TextLine, MaskedDisplayIsOneBulletPerCharacter) {
    text_line l = make(e_acute + e_acute + e_acute, 1);
    char out[TEXT_LINE_DISPLAY_SIZE];
    EXPECT_EQ(text_line_display(&l, l.len, out), 9u);
    EXPECT_EQ(std::string(out), bullet + bullet + bullet);
    text_line_left(&l);
    EXPECT_EQ(text_line_display(&l, l.cursor, out), 6u);  // the caret goes after two bullets

    text_line full = make(std::string(255, 'p'), 1);
    EXPECT_EQ(text_line_display(&full, full.len, out), 765u);
    EXPECT_EQ(out[765], 0);

    text_line plain = make("a" + euro + "b");
    struct {
        int count;
        std::string shown;
    } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {4, "a" + euro}, {99, "a" + euro + "b"}, {-5, ""}};
    for (const auto &c : cases) {
        text_line_display(&plain, c.count, out);
        EXPECT_EQ(std::string(out), c.shown) << c.count;
    }
    EXPECT_EQ(text_line_display(nullptr, 3, out), 0u);
    EXPECT_STREQ(out, "");
}

TEST(TextLine, InitAndClearWipeTheText) {
    text_line l = make("secret", 1);
    l.focused = 1;
    text_line_clear(&l);
    EXPECT_EQ(l.len, 0);
    EXPECT_EQ(l.cursor, 0);
    EXPECT_EQ(l.focused, 1);
    EXPECT_EQ(l.masked, 1);
    for (char c : l.buf)
        ASSERT_EQ(c, 0);
    text_line_set(&l, "again");
    text_line_init(&l, 0);
    EXPECT_EQ(l.focused, 0);
    EXPECT_EQ(l.masked, 0);
    for (char c : l.buf)
        ASSERT_EQ(c, 0);
    EXPECT_STREQ(text_line_str(nullptr), "");
}

TEST(TextLine, EditingKeys) {
    text_line l = make("abc");
    struct {
        int key, cp;
        unsigned mods;
        const char *text;
        int cursor;
    } steps[] = {
        {ALLEGRO_KEY_LEFT, 0, 0, "abc", 2},
        {ALLEGRO_KEY_BACKSPACE, 8, 0, "ac", 1},
        {ALLEGRO_KEY_D, 'd', ALLEGRO_KEYMOD_SHIFT, "adc", 2},
        {ALLEGRO_KEY_HOME, 0, 0, "adc", 0},
        {ALLEGRO_KEY_END, 0, 0, "adc", 3},
        {ALLEGRO_KEY_BACKSPACE, 8, 0, "ad", 2},
        {ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL, "ad", 2},  // Ctrl+A selects the whole text
        {ALLEGRO_KEY_TAB, 9, 0, "ad", 2},                  // which a control character keeps
        {ALLEGRO_KEY_E, 0xE9, 0, "\xC3\xA9", 2},           // and typing replaces
        {ALLEGRO_KEY_RIGHT, 0, 0, "\xC3\xA9", 2},
    };
    for (const auto &s : steps) {
        text_line_key(&l, s.key, s.cp, s.mods);
        EXPECT_EQ(str(l), s.text) << s.key;
        EXPECT_EQ(l.cursor, s.cursor) << s.key;
    }
    text_line_key(nullptr, ALLEGRO_KEY_A, 'a', 0);
}

TEST(TextLine, WordKeysDeleteAndSelectAll) {
    /* One key from a text with the cursor at |, and the result. */
    struct Case {
        const char *name, *before;
        int key, cp;
        unsigned mods;
        const char *after;
        int masked;
    } cases[] = {
        {"ctrl left to the word's start", "rename th|is", ALLEGRO_KEY_LEFT, 0, ALLEGRO_KEYMOD_CTRL, "rename |this", 0},
        {"ctrl left over the spaces before", "rename  |this", ALLEGRO_KEY_LEFT, 0, ALLEGRO_KEYMOD_CTRL, "|rename  this",
         0},
        {"ctrl right to the word's end", "|rename this", ALLEGRO_KEY_RIGHT, 0, ALLEGRO_KEYMOD_CTRL, "rename| this", 0},
        {"ctrl backspace deletes the word before", "rename this|", ALLEGRO_KEY_BACKSPACE, 8, ALLEGRO_KEYMOD_CTRL,
         "rename |", 0},
        {"ctrl delete deletes the word after", "|rename this", ALLEGRO_KEY_DELETE, 127, ALLEGRO_KEYMOD_CTRL, "| this",
         0},
        {"delete removes a whole character", "a|\xE2\x82\xAC!", ALLEGRO_KEY_DELETE, 127, 0, "a|!", 0},
        {"delete at the end does nothing", "ab|", ALLEGRO_KEY_DELETE, 127, 0, "ab|", 0},
        {"a masked line is one word", "hunter two|", ALLEGRO_KEY_BACKSPACE, 8, ALLEGRO_KEYMOD_CTRL, "|", 1},
        {"a masked line moves over all of it", "hun|ter two", ALLEGRO_KEY_RIGHT, 0, ALLEGRO_KEYMOD_CTRL, "hunter two|",
         1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string before = k.before, after = k.after;
        size_t at = before.find('|'), want = after.find('|');
        before.erase(at, 1);
        after.erase(want, 1);
        text_line l = make(before, k.masked);
        l.cursor = (int32_t)at;
        text_line_key(&l, k.key, k.cp, k.mods);
        EXPECT_EQ(str(l), after);
        EXPECT_EQ(l.cursor, (int32_t)want);
    }
    /* Ctrl+A, then: a move drops the selection at that side; Backspace or
     * Delete empties the line. */
    struct After {
        int key, cp;
        const char *text;
        int cursor;
    } afters[] = {
        {ALLEGRO_KEY_LEFT, 0, "group", 0}, {ALLEGRO_KEY_END, 0, "group", 5}, {ALLEGRO_KEY_BACKSPACE, 8, "", 0},
        {ALLEGRO_KEY_DELETE, 127, "", 0},  {ALLEGRO_KEY_X, 'x', "x", 1},
    };
    for (const After &a : afters) {
        text_line l = make("group");
        text_line_home(&l);
        text_line_key(&l, ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL);
        EXPECT_EQ(l.selected, 1);
        text_line_key(&l, a.key, a.cp, 0);
        EXPECT_EQ(str(l), a.text) << a.key;
        EXPECT_EQ(l.cursor, a.cursor) << a.key;
        EXPECT_EQ(l.selected, 0) << a.key;
    }
    text_line empty = make("");
    text_line_key(&empty, ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL);
    EXPECT_EQ(empty.selected, 0);
}

class TextLineClipboardTest : public guitest::GuiTest {
protected:
    /* The clipboard's text, waiting until it reads want (a peer taking over). */
    static bool clipboard_is(const std::string &want) { return guitest::clipboard_reads(want); }
    static void ctrl(text_line *l, int key) { text_line_key(l, key, key - ALLEGRO_KEY_A + 1, ALLEGRO_KEYMOD_CTRL); }
};

TEST_F(TextLineClipboardTest, CopyAndCutTakeTheWholeLine) {
    text_line l = make("whole line");
    ctrl(&l, ALLEGRO_KEY_C);
    EXPECT_TRUE(clipboard_is("whole line"));
    EXPECT_EQ(str(l), "whole line");

    l = make("cut me");
    ctrl(&l, ALLEGRO_KEY_X);
    EXPECT_TRUE(clipboard_is("cut me"));
    EXPECT_EQ(str(l), "");

    /* Without a display the clipboard takes nothing, and cut keeps the text. */
    q_gui_set_display(ctx_, nullptr);
    l = make("not lost");
    ctrl(&l, ALLEGRO_KEY_X);
    q_gui_set_display(ctx_, display_);
    EXPECT_EQ(str(l), "not lost");
    EXPECT_TRUE(clipboard_is("cut me"));
}

TEST_F(TextLineClipboardTest, APasswordNeverReachesTheClipboard) {
    ASSERT_EQ(q_clipboard_set(0, "before"), 0);
    text_line l = make("hunter2", 1);
    ctrl(&l, ALLEGRO_KEY_C);
    ctrl(&l, ALLEGRO_KEY_X);
    EXPECT_EQ(str(l), "hunter2");  // nothing cut
    EXPECT_TRUE(clipboard_is("before"));
    ctrl(&l, ALLEGRO_KEY_V);  // pasting into a password line is fine
    EXPECT_EQ(str(l), "hunter2before");
}

TEST_F(TextLineClipboardTest, PasteDropsLineBreaksAndMarksBadBytes) {
    text_line l = make("[]");
    text_line_left(&l);
    {
        guitest::XclipOwner peer("one\ntwo\tthree\r\n");
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(clipboard_is("one\ntwo\tthree\r\n"));
        ctrl(&l, ALLEGRO_KEY_V);
        EXPECT_EQ(str(l), "[onetwothree]");
        EXPECT_EQ(l.cursor, 12);
    }
    {
        /* The clipboard module hands invalid bytes over as U+FFFD, so the
         * paste goes on past them instead of stopping there. */
        guitest::XclipOwner peer(
            std::string("ab\xFF"
                        "cd\xC3",
                        6));
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(
            clipboard_is("ab\xEF\xBF\xBD"
                         "cd\xEF\xBF\xBD"));
        l = make("");
        ctrl(&l, ALLEGRO_KEY_V);
        EXPECT_EQ(str(l),
                  "ab\xEF\xBF\xBD"
                  "cd\xEF\xBF\xBD");
    }
    {
        /* What does not fit is refused character by character. */
        std::string many;
        for (int i = 0; i < 100; i++)
            many += euro;
        guitest::XclipOwner peer(many + "z");
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(clipboard_is(many + "z"));
        l = make(std::string(200, 'x'));
        ctrl(&l, ALLEGRO_KEY_V);
        EXPECT_EQ(l.len, 255);  // 18 euro signs, then only the 'z' fits
        EXPECT_EQ(str(l), std::string(200, 'x') + many.substr(0, 54) + "z");
        EXPECT_EQ(l.paste_cut, 1);  // and the field says so until the next key
        EXPECT_EQ(l.paste_kept, 55u);
        EXPECT_EQ(l.paste_total, 301u);
        text_line_key(&l, ALLEGRO_KEY_HOME, 0, 0);
        EXPECT_EQ(l.paste_cut, 0);
        /* Ctrl+A and a paste that fits: the pasted text replaces the line. */
        text_line_key(&l, ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL);
        ctrl(&l, ALLEGRO_KEY_V);
        EXPECT_EQ(str(l), many.substr(0, 255));  // 85 euro signs, the z refused
        EXPECT_EQ(l.paste_cut, 1);
    }
}

/* What a cut paste says: the bytes kept of the bytes pasted, grouped by
 * thousands. */
TEST(TextLinePure, PasteNoteSaysWhatWasKept) {
    struct Case {
        uint32_t kept, total;
        const char *note;
    } cases[] = {
        {4096, 51200, "Pasted 4,096 of 51,200 bytes: the rest did not fit."},
        {0, 999, "Pasted 0 of 999 bytes: the rest did not fit."},
        {55, 301, "Pasted 55 of 301 bytes: the rest did not fit."},
        {1000, 4294967295u, "Pasted 1,000 of 4,294,967,295 bytes: the rest did not fit."},
    };
    for (const Case &c : cases) {
        char out[TEXT_LINE_CUT_NOTE_SIZE];
        text_paste_note(c.kept, c.total, out, sizeof out);
        EXPECT_STREQ(out, c.note);
    }
    char tiny[8];
    text_paste_note(1, 2, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "Pasted ");
}

TEST_F(TextLineClipboardTest, ClipReadCutsOnCharacterBoundaries) {
    ASSERT_EQ(q_clipboard_set(0, (e_acute + e_acute).c_str()), 0);
    ASSERT_TRUE(clipboard_is(e_acute + e_acute));
    char small[4];
    EXPECT_EQ(clip_read(small, sizeof small), 2u);
    EXPECT_EQ(std::string(small), e_acute);

    ASSERT_EQ(q_clipboard_set(0, std::string(5000, 'a').c_str()), 0);
    ASSERT_TRUE(clipboard_is(std::string(5000, 'a')));
    static char big[8192];
    EXPECT_EQ(clip_read(big, sizeof big), (size_t)CLIP_READ_MAX);
    EXPECT_EQ(strlen(big), (size_t)CLIP_READ_MAX);
    EXPECT_EQ(clip_read(nullptr, 10), 0u);
    EXPECT_EQ(clip_read(small, 0), 0u);
}

class TextLineDrawTest : public guitest::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        theme_set(THEME_DARK);
        bmp_ = al_create_bitmap(200, 40);
        ASSERT_NE(bmp_, nullptr);
    }
    void TearDown() override {
        al_set_target_backbuffer(display_);
        if (bmp_) al_destroy_bitmap(bmp_);
        theme_set(THEME_DEFAULT);
        GuiTest::TearDown();
    }
    void draw(const text_line &l, double time, const char *placeholder) {
        al_set_target_bitmap(bmp_);
        al_clear_to_color(al_map_rgb(0, 0, 0));
        text_line_draw(&l, builtin_font_, 0, 0, 200, 40, time, placeholder);
    }
    /* Pixels of the slot's colour within the box (x0, y0) to (x1, y1). */
    int count(unsigned slot, int x0, int y0, int x1, int y1) {
        theme_rgb c = theme_color(slot);
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                guitest::Rgba p = guitest::pixel(bmp_, x, y);
                n += abs(p.r - c.r) <= 2 && abs(p.g - c.g) <= 2 && abs(p.b - c.b) <= 2;
            }
        return n;
    }
    ALLEGRO_BITMAP *bmp_ = nullptr;
};

TEST_F(TextLineDrawTest, PlaceholderOnlyWhileEmptyAndUnfocused) {
    text_line l = make("");
    /* The text band: from the inset to the right, the font's 8 pixels high
     * in the middle of the box. */
    const int x0 = 10, y0 = 16, x1 = 190, y1 = 24;
    draw(l, 0.25, "Server");
    EXPECT_GT(count(theme_slot::text_muted, x0, y0, x1, y1), 20);
    EXPECT_GT(count(theme_slot::input_border, 40, 0, 160, 2), 100);  // unfocused border

    l.focused = 1;
    draw(l, 0.25, "Server");
    EXPECT_EQ(count(theme_slot::text_muted, 0, 0, 200, 40), 0);
    EXPECT_GT(count(theme_slot::input_border_focus, 40, 0, 160, 2), 100);
    EXPECT_GE(count(theme_slot::input_text, 9, 8, 11, 32), 20);  // only the caret at the inset
    EXPECT_EQ(count(theme_slot::input_text, 12, 0, 200, 40), 0);

    draw(l, 0.75, "Server");  // the second half of the second: no caret
    EXPECT_EQ(count(theme_slot::input_text, 0, 0, 200, 40), 0);
}

TEST_F(TextLineDrawTest, CaretStandsAfterTheTextBeforeTheCursor) {
    text_line l = make("abcd");
    l.focused = 1;
    text_line_left(&l);  // after "abc": 24 pixels of the 8-pixel font
    draw(l, 1.0, nullptr);
    EXPECT_GT(count(theme_slot::text, 10, 16, 42, 24), 20);      // the text (slot 3)
    EXPECT_GE(count(theme_slot::input_text, 33, 8, 35, 10), 1);  // caret above the glyphs
    EXPECT_EQ(count(theme_slot::input_text, 0, 8, 30, 10), 0);

    l = make(e_acute + e_acute + e_acute, 1);  // masked: bullets, never the text
    l.focused = 1;
    draw(l, 1.0, nullptr);
    text_line plain = make(e_acute + e_acute + e_acute);
    ALLEGRO_BITMAP *masked = al_clone_bitmap(bmp_);
    draw(plain, 1.0, nullptr);
    int differ = 0;
    for (int x = 10; x < 40; x++)
        for (int y = 16; y < 24; y++) {
            guitest::Rgba a = guitest::pixel(masked, x, y), b = guitest::pixel(bmp_, x, y);
            differ += a.r != b.r || a.g != b.g || a.b != b.b;
        }
    EXPECT_GT(differ, 0);
    al_destroy_bitmap(masked);
    text_line_draw(nullptr, builtin_font_, 0, 0, 10, 10, 0, nullptr);
    text_line_draw(&l, nullptr, 0, 0, 10, 10, 0, "x");
}

}  // namespace
