/* The message composer: edits on whole characters at the 4,096-byte limit,
 * drafts restored and cleared, cursor moves and selections, character
 * wrapping with its line limit, pointer hits from the last draw, what the
 * box draws (golden, placeholder), the keys with the clipboard against a
 * real peer, and random key and pointer streams. */
#include "composer.h"

#include <allegro5/allegro.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gui_support.h"
#include "q_clipboard.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "test_support.h"
#include "theme.h"
#include "tiny_pack.h"

extern char **environ;

namespace {

const std::string e_acute = "\xC3\xA9";   // 2 bytes
const std::string euro = "\xE2\x82\xAC";  // 3 bytes
const std::string grin = "\xF0\x9F\x98\x80";

std::string str(const composer &c) { return composer_str(&c); }

composer make(const std::string &text) {
    composer c;
    composer_init(&c);
    composer_set_text(&c, text.c_str());
    return c;
}

bool tail_is_zero(const composer &c) {
    for (int i = c.len; i < COMPOSER_SIZE; i++)
        if (c.text[i] != 0) return false;
    return true;
}

TEST(Composer, AFullTextRefusesEvenANewline) {
    composer c = make(std::string(COMPOSER_MAX, 'a'));
    EXPECT_EQ(c.len, COMPOSER_MAX);
    composer_insert(&c, '\n');
    composer_insert(&c, 'b');
    EXPECT_EQ(c.len, COMPOSER_MAX);
    EXPECT_EQ(c.cursor, COMPOSER_MAX);

    /* A selection replaced by a character that does not fit stays deleted. */
    c.anchor = COMPOSER_MAX - 2;
    c.selecting = 1;
    composer_insert(&c, 0x20AC);
    EXPECT_EQ(c.len, COMPOSER_MAX - 2);
    EXPECT_EQ(c.cursor, COMPOSER_MAX - 2);
    EXPECT_FALSE(c.selecting);
    EXPECT_TRUE(tail_is_zero(c));

    /* What is no character is refused before the selection goes. */
    for (uint32_t cp : {0u, 9u, 13u, 31u, 127u, 0xD800u, 0x110000u}) {
        composer d = make("abc");
        d.anchor = 0;
        d.selecting = 1;
        composer_insert(&d, cp);
        EXPECT_EQ(str(d), "abc") << cp;
        EXPECT_TRUE(d.selecting) << cp;
    }
    composer d = make("");
    composer_insert(&d, '\n');
    composer_insert(&d, 0x1F600);
    EXPECT_EQ(str(d), "\n" + grin);
}

TEST(Composer, DraftsAreCutOnCharactersAndWipedWhenDropped) {
    /* A restored draft of more than 4,096 bytes ends on a whole character. */
    std::string euros;
    while (euros.size() < 5000)
        euros += euro;
    composer c = make(euros);
    EXPECT_EQ(c.len, 4095);  // 1,365 euro signs; the 1,366th would need 4,098
    EXPECT_TRUE(q_utf8_valid(c.text, (size_t)c.len));
    EXPECT_EQ(c.cursor, c.len);
    c = make(std::string(4095, 'x') + e_acute);
    EXPECT_EQ(c.len, 4095);
    EXPECT_TRUE(q_utf8_valid(c.text, (size_t)c.len));

    /* Whatever is dropped leaves no byte behind the text. */
    composer_set_text(&c, "short");
    EXPECT_EQ(str(c), "short");
    EXPECT_TRUE(tail_is_zero(c));
    c.anchor = 1;
    c.selecting = 1;
    composer_set_text(&c, nullptr);
    EXPECT_TRUE(composer_is_empty(&c));
    EXPECT_FALSE(c.selecting);
    EXPECT_TRUE(tail_is_zero(c));
    composer_set_text(&c, "draft");
    c.focused = 1;
    composer_clear(&c);
    EXPECT_TRUE(tail_is_zero(c));
    EXPECT_EQ(c.focused, 1);

    /* NULL composers are ignored. */
    composer_set_text(nullptr, "x");
    composer_insert(nullptr, 'x');
    EXPECT_STREQ(composer_str(nullptr), "");
    EXPECT_TRUE(composer_is_empty(nullptr));
}

TEST(Composer, EditsTakeWholeCharacters) {
    composer c = make("a" + grin + e_acute + "b");
    composer_move(&c, COMPOSER_LEFT, 0);
    composer_backspace(&c);  // the two bytes of é
    EXPECT_EQ(str(c), "a" + grin + "b");
    EXPECT_EQ(c.cursor, 5);
    composer_move(&c, COMPOSER_START, 0);
    composer_move(&c, COMPOSER_RIGHT, 0);
    composer_delete(&c);  // the four bytes of the emoji
    EXPECT_EQ(str(c), "ab");
    EXPECT_TRUE(tail_is_zero(c));
    composer_move(&c, COMPOSER_START, 0);
    composer_backspace(&c);
    composer_move(&c, COMPOSER_END, 0);
    composer_delete(&c);
    EXPECT_EQ(str(c), "ab");
    EXPECT_EQ(composer_left(&c), 1);
    EXPECT_EQ(composer_right(&c), 2);
    EXPECT_EQ(composer_right(&c), 2);
}

TEST(Composer, CopyNeedsRoomForTheSelectionAndItsNul) {
    composer c = make("hello" + euro);
    composer_select_all(&c);
    char out[16] = "junk";
    EXPECT_EQ(composer_copy_selection(&c, out, 8), 0u);  // exactly as long: no room for the NUL
    EXPECT_STREQ(out, "");
    EXPECT_EQ(composer_copy_selection(&c, out, 9), 8u);
    EXPECT_EQ(std::string(out), "hello" + euro);
    EXPECT_EQ(composer_copy_selection(&c, nullptr, 9), 0u);
    EXPECT_EQ(composer_copy_selection(&c, out, 0), 0u);
    composer_move(&c, COMPOSER_END, 0);
    EXPECT_EQ(composer_copy_selection(&c, out, sizeof out), 0u);  // no selection
    composer_select_all(&c);
    EXPECT_EQ(composer_delete_selection(&c), 1);
    EXPECT_EQ(composer_delete_selection(&c), 0);
    composer_select_all(&c);
    EXPECT_FALSE(c.selecting);  // nothing to select
}

TEST(Composer, ShiftMovesSelectAndPlainMovesCollapse) {
    composer c = make("abcdef");
    composer_move(&c, COMPOSER_START, 0);
    composer_move(&c, COMPOSER_RIGHT, 0);
    composer_move(&c, COMPOSER_RIGHT, 0);
    composer_move(&c, COMPOSER_LEFT, 1);  // selects "b"
    EXPECT_TRUE(c.selecting);
    EXPECT_EQ(c.anchor, 2);
    composer_move(&c, COMPOSER_LEFT, 0);  // collapses to the start, no further
    EXPECT_EQ(c.cursor, 1);
    EXPECT_FALSE(c.selecting);

    composer_move(&c, COMPOSER_RIGHT, 1);
    composer_move(&c, COMPOSER_LEFT, 1);  // back onto the anchor: no selection
    EXPECT_FALSE(c.selecting);
    EXPECT_EQ(c.cursor, 1);

    composer_move(&c, COMPOSER_END, 1);
    composer_move(&c, COMPOSER_RIGHT, 0);  // collapses to the end
    EXPECT_EQ(c.cursor, 6);
    composer_move(&c, COMPOSER_START, 1);
    composer_move(&c, 9, 0);  // an unknown move only drops the selection
    EXPECT_FALSE(c.selecting);
    EXPECT_EQ(c.cursor, 0);
    composer_move(&c, -1, 1);  // with Shift too, and starts none
    EXPECT_FALSE(c.selecting);

    /* Never drawn: Up and Down go to the start and the end. */
    composer_move(&c, COMPOSER_DOWN, 0);
    EXPECT_EQ(c.cursor, 6);
    composer_move(&c, COMPOSER_UP, 0);
    EXPECT_EQ(c.cursor, 0);
    /* ... and a press lands at the end. */
    EXPECT_EQ(composer_mouse_down(&c, 1, 1, 0), 6);
}

TEST(Composer, Completions) {
    struct Case {
        const char *text;
        int at, prefix;
        const char *name;
        const char *want;
        int cursor;
    } cases[] = {
        {"hi @al", 3, 2, "alice", "hi @alice ", 10}, {"@al there", 0, 2, "alice", "@alice  there", 7},
        {"hi @", 3, 0, "bob", "hi @bob ", 8},        {"hi @al", 3, 3, "alice", "hi @al", 6},  // prefix past the end
        {"hi @al", -1, 2, "alice", "hi @al", 6},     {"hi @al", 3, -1, "alice", "hi @al", 6},
        {"hi @al", 3, 2, "", "hi @al", 6},           {"hi @al", 3, 2, nullptr, "hi @al", 6},
    };
    for (const Case &k : cases) {
        composer c = make(k.text);
        c.selecting = 1;
        composer_complete_mention(&c, k.at, k.prefix, k.name);
        EXPECT_EQ(str(c), k.want) << k.text << " " << k.at << " " << k.prefix;
        EXPECT_EQ(c.cursor, k.cursor) << k.text;
    }
    composer c = make("smile :gr");
    composer_complete_emoji(&c, 6, 2, "grin");
    EXPECT_EQ(str(c), "smile :grin:");
    EXPECT_EQ(c.cursor, 12);
    EXPECT_FALSE(c.selecting);

    /* A result over 4,096 bytes changes nothing. */
    c = make(std::string(COMPOSER_MAX - 5, 'x') + " @a");
    composer_complete_mention(&c, COMPOSER_MAX - 4, 1, "ab");
    EXPECT_EQ(c.len, COMPOSER_MAX);
    composer_complete_mention(&c, COMPOSER_MAX - 4, 2, "abc");
    EXPECT_EQ(c.len, COMPOSER_MAX);
    EXPECT_EQ(str(c).substr(COMPOSER_MAX - 5), " @ab ");
}

TEST(Composer, KeysEditMoveAndSend) {
    composer c = make("");
    for (int ch : {'h', 'i'})
        EXPECT_EQ(composer_key(&c, ALLEGRO_KEY_H, ch, 0), COMPOSER_KEY_DONE);
    EXPECT_EQ(composer_key(&c, ALLEGRO_KEY_ENTER, '\r', 0), COMPOSER_KEY_SEND);
    EXPECT_EQ(composer_key(&c, ALLEGRO_KEY_PAD_ENTER, '\r', 0), COMPOSER_KEY_SEND);
    EXPECT_EQ(str(c), "hi");  // sending is the caller's
    EXPECT_EQ(composer_key(&c, ALLEGRO_KEY_ENTER, '\r', ALLEGRO_KEYMOD_SHIFT), COMPOSER_KEY_DONE);
    composer_key(&c, ALLEGRO_KEY_PAD_ENTER, '\r', ALLEGRO_KEYMOD_SHIFT);
    EXPECT_EQ(str(c), "hi\n\n");
    composer_key(&c, ALLEGRO_KEY_TAB, '\t', 0);               // no control characters
    composer_key(&c, ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL);  // Ctrl+A
    composer_key(&c, ALLEGRO_KEY_BACKSPACE, 8, 0);            // deletes all
    EXPECT_EQ(str(c), "");
    composer_set_text(&c, "abc");
    composer_key(&c, ALLEGRO_KEY_HOME, 0, ALLEGRO_KEYMOD_CTRL);
    composer_key(&c, ALLEGRO_KEY_RIGHT, 0, ALLEGRO_KEYMOD_SHIFT);
    composer_key(&c, ALLEGRO_KEY_DELETE, 127, 0);
    EXPECT_EQ(str(c), "bc");
    composer_key(&c, ALLEGRO_KEY_END, 0, 0);
    composer_key(&c, ALLEGRO_KEY_LEFT, 0, 0);
    composer_key(&c, ALLEGRO_KEY_E, 0xE9, 0);
    EXPECT_EQ(str(c), "b" + e_acute + "c");
    EXPECT_EQ(composer_key(nullptr, ALLEGRO_KEY_ENTER, '\r', 0), COMPOSER_KEY_DONE);
}

TEST(Composer, CtrlKeysGoAndDeleteByWord) {
    /* One key from a text with the cursor at |, and the result. */
    struct Case {
        const char *name, *before;
        int key;
        unsigned mods;
        const char *after;
    } cases[] = {
        {"ctrl left to the word's start", "jumps ov|er", ALLEGRO_KEY_LEFT, ALLEGRO_KEYMOD_CTRL, "jumps |over"},
        {"ctrl left over spaces to the word before", "jumps   |over", ALLEGRO_KEY_LEFT, ALLEGRO_KEYMOD_CTRL,
         "|jumps   over"},
        {"ctrl right to the word's end", "|jumps over", ALLEGRO_KEY_RIGHT, ALLEGRO_KEYMOD_CTRL, "jumps| over"},
        {"ctrl right over a newline", "jumps|\n over", ALLEGRO_KEY_RIGHT, ALLEGRO_KEYMOD_CTRL, "jumps\n over|"},
        {"punctuation is a word of its own", "see: |it", ALLEGRO_KEY_LEFT, ALLEGRO_KEYMOD_CTRL, "see|: it"},
        {"a word of accented letters", "d\xC3\xA9j\xC3\xA0 vu|", ALLEGRO_KEY_LEFT, ALLEGRO_KEYMOD_CTRL,
         "d\xC3\xA9j\xC3\xA0 |vu"},
        {"ctrl backspace deletes the word before", "jumps over|", ALLEGRO_KEY_BACKSPACE, ALLEGRO_KEYMOD_CTRL,
         "jumps |"},
        {"ctrl backspace inside a word deletes its first part", "jumps ov|er", ALLEGRO_KEY_BACKSPACE,
         ALLEGRO_KEYMOD_CTRL, "jumps |er"},
        {"ctrl delete deletes the spaces and the word after", "jumps|  over it", ALLEGRO_KEY_DELETE,
         ALLEGRO_KEYMOD_CTRL, "jumps| it"},
        {"ctrl backspace at the start does nothing", "|jumps", ALLEGRO_KEY_BACKSPACE, ALLEGRO_KEYMOD_CTRL, "|jumps"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string before = k.before, after = k.after;
        size_t at = before.find('|'), want = after.find('|');
        before.erase(at, 1);
        after.erase(want, 1);
        composer c = make(before);
        c.cursor = (int32_t)at;
        composer_key(&c, k.key, 0, k.mods);
        EXPECT_EQ(str(c), after);
        EXPECT_EQ(c.cursor, (int32_t)want);
        EXPECT_EQ(c.selecting, 0);
    }
    /* Shift+Ctrl selects by word; Ctrl+Backspace then takes the selection only. */
    composer c = make("one two three");
    composer_key(&c, ALLEGRO_KEY_LEFT, 0, ALLEGRO_KEYMOD_CTRL | ALLEGRO_KEYMOD_SHIFT);
    composer_key(&c, ALLEGRO_KEY_LEFT, 0, ALLEGRO_KEYMOD_CTRL | ALLEGRO_KEYMOD_SHIFT);
    char sel[32];
    EXPECT_EQ(composer_copy_selection(&c, sel, sizeof sel), 9u);
    EXPECT_STREQ(sel, "two three");
    composer_key(&c, ALLEGRO_KEY_BACKSPACE, 8, ALLEGRO_KEYMOD_CTRL);
    EXPECT_EQ(str(c), "one ");
}

/* ---- with a font ---- */

class ComposerView : public guitest::GuiDrawTest {
protected:
    void SetUp() override {
        GuiDrawTest::SetUp();
        theme_set(THEME_DARK);
        ui_set_scale(1.0f);
        font_ = dejavu_;
        ASSERT_NE(font_, nullptr);
        lh_ = (float)al_get_font_line_height(font_);
    }
    float width(const std::string &s) { return (float)q_gui_text_width(font_, s.c_str()); }
    /* Draws c into a fresh w x h frame at (x, y); returns the height. */
    float draw(composer *c, int w, int h, float x, float y, float box_w, const char *placeholder = nullptr) {
        frame(w, h);
        return composer_draw(c, font_, x, y, box_w, 10, 1000, 1000.0, placeholder);
    }
    ALLEGRO_FONT *font_ = nullptr;
    float lh_ = 0;
};

TEST_F(ComposerView, WrapsByCharactersWithinTheLineLimit) {
    /* A word longer than the width breaks between characters; the cursor
     * before a wrapped character shows at the start of the next line. */
    composer c = make("abcdefghij");
    const float w = width("abcd") + 0.5f;
    composer_line lines[COMPOSER_MAX_LINES];
    int line = -1;
    float x = -1;
    EXPECT_EQ(composer_wrap(font_, &c, c.len, w, lines, 4, &line, &x), 3);
    EXPECT_EQ(lines[0].start, 0);
    EXPECT_EQ(lines[0].end, 4);
    EXPECT_EQ(lines[1].start, 4);
    EXPECT_EQ(lines[2].end, 10);
    EXPECT_EQ(line, 1);
    EXPECT_EQ(x, 0.0f);
    /* A character wider than the width stays on its empty line. */
    EXPECT_EQ(composer_wrap(font_, &c, c.len, 1, lines, -1, nullptr, nullptr), 10);

    /* A text ending with a newline has an empty last line, the cursor on it. */
    c = make("one\n");
    EXPECT_EQ(composer_wrap(font_, &c, c.len, 500, lines, c.len, &line, &x), 2);
    EXPECT_EQ(lines[1].start, 4);
    EXPECT_EQ(lines[1].end, 4);
    EXPECT_EQ(line, 1);
    EXPECT_EQ(x, 0.0f);
    c = make("");
    EXPECT_EQ(composer_wrap(font_, &c, 0, 500, lines, 0, &line, &x), 1);
    EXPECT_EQ(lines[0].end, 0);

    /* 600 newlines: 512 lines, the last holding the rest of the text. */
    c = make(std::string(600, '\n') + "tail");
    EXPECT_EQ(composer_wrap(font_, &c, c.len, 500, lines, c.len, &line, &x), COMPOSER_MAX_LINES);
    EXPECT_EQ(lines[COMPOSER_MAX_LINES - 1].start, 511);
    EXPECT_EQ(lines[COMPOSER_MAX_LINES - 1].end, c.len);
    EXPECT_EQ(line, COMPOSER_MAX_LINES - 1);
    EXPECT_EQ(composer_height(&c, font_, 516, 0, 1e9f), COMPOSER_MAX_LINES * lh_ + 16);
    /* The box stays between its bounds; the maximum wins. */
    EXPECT_EQ(composer_height(&c, font_, 516, 50, 80), 80.0f);
    c = make("x");
    EXPECT_EQ(composer_height(&c, font_, 516, 50, 80), 50.0f);
    EXPECT_EQ(composer_height(&c, font_, 516, 90, 80), 80.0f);
}

TEST_F(ComposerView, WrapsAtSpacesAndBreaksOnlyALongerWord) {
    /* The width holds the first 22 letters of the alphabet. */
    const float w = width("abcdefghijklmnopqrstuv") + 0.5f;
    struct Case {
        const char *name, *text;
        std::vector<std::pair<int, int>> lines;
    } cases[] = {
        {"a word that does not fit starts the next line", "abcdefghijklmnop qrstuvwxyz", {{0, 17}, {17, 27}}},
        {"spaces hang past the edge", "abcdefghijklmnopqrstuv     wx", {{0, 27}, {27, 29}}},
        {"a word longer than the line breaks inside it", "abcdefghijklmnopqrstuvwxyz", {{0, 22}, {22, 26}}},
        {"a long word after a short one starts its own line",
         "a abcdefghijklmnopqrstuvwxyz",
         {{0, 2}, {2, 24}, {24, 28}}},
        {"a newline ends a line", "ab\nabcdefghijklmnop qrstuvwxyz", {{0, 2}, {3, 20}, {20, 30}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        composer c = make(k.text);
        composer_line lines[COMPOSER_MAX_LINES];
        ASSERT_EQ(composer_wrap(font_, &c, c.len, w, lines, -1, nullptr, nullptr), (int)k.lines.size());
        for (size_t i = 0; i < k.lines.size(); i++) {
            EXPECT_EQ(lines[i].start, k.lines[i].first) << "line " << i;
            EXPECT_EQ(lines[i].end, k.lines[i].second) << "line " << i;
        }
    }
    /* The cursor before a word that moved down shows at the next line's start. */
    composer c = make("abcdefghijklmnop qrstuvwxyz");
    int line = -1;
    float x = -1;
    composer_wrap(font_, &c, c.len, w, nullptr, 17, &line, &x);
    EXPECT_EQ(line, 1);
    EXPECT_EQ(x, 0.0f);
}

TEST_F(ComposerView, UpAndDownKeepTheColumn) {
    composer c = make("first line\nsecond line here\nthird");
    c.focused = 1;
    draw(&c, 600, 120, 0, 0, 500);
    EXPECT_EQ(c.first_line, 0);
    composer_move(&c, COMPOSER_UP, 0);
    EXPECT_GE(c.cursor, 15);
    EXPECT_LE(c.cursor, 17);
    composer_move(&c, COMPOSER_DOWN, 0);
    EXPECT_EQ(c.cursor, c.len);  // back under the column, at the end of "third"
    composer_move(&c, COMPOSER_DOWN, 0);
    EXPECT_EQ(c.cursor, c.len);
    composer_move(&c, COMPOSER_START, 0);
    composer_move(&c, COMPOSER_UP, 0);
    EXPECT_EQ(c.cursor, 0);
    composer_move(&c, COMPOSER_DOWN, 1);  // Shift+Down selects
    EXPECT_TRUE(c.selecting);
    EXPECT_EQ(c.cursor, 11);
}

TEST_F(ComposerView, PointerHitsUseTheLastDraw) {
    composer c = make("hello world\nsecond");
    c.focused = 1;
    draw(&c, 300, 100, 20, 10, 240);
    EXPECT_EQ(c.origin_x, 28.0f);
    EXPECT_EQ(c.origin_y, 18.0f);
    EXPECT_EQ(c.wrap_width, 224.0f);
    /* Inside the text, not the end: a click lands between characters. */
    const float mid_w = c.origin_x + width("hello w") - 1;
    EXPECT_EQ(composer_index_at(&c, mid_w, c.origin_y + 2), 7);
    EXPECT_EQ(composer_index_at(&c, c.origin_x + 2, c.origin_y + lh_ + 2), 12);
    EXPECT_EQ(composer_index_at(&c, c.origin_x + 500, c.origin_y + lh_ + 2), c.len);
    EXPECT_EQ(composer_index_at(&c, c.origin_x + 2, c.origin_y - 30), 0);  // above: the first line
    EXPECT_EQ(composer_index_at(&c, c.origin_x + 2, c.origin_y + 10 * lh_), c.len);
    EXPECT_EQ(composer_index_at(&c, c.origin_x + 2, 1e30f), c.len);

    /* Shift+click extends from the old cursor; a plain click selects nothing. */
    composer_move(&c, COMPOSER_START, 0);
    composer_mouse_down(&c, mid_w, c.origin_y + 2, 1);
    composer_mouse_up(&c);
    char out[32];
    EXPECT_EQ(composer_copy_selection(&c, out, sizeof out), 7u);
    EXPECT_STREQ(out, "hello w");
    composer_mouse_down(&c, c.origin_x + 500, c.origin_y + 2, 1);  // the anchor stays
    composer_mouse_up(&c);
    EXPECT_EQ(composer_copy_selection(&c, out, sizeof out), 11u);
    composer_mouse_down(&c, mid_w, c.origin_y + 2, 0);
    composer_mouse_up(&c);
    EXPECT_FALSE(c.selecting);
    EXPECT_EQ(c.cursor, 7);
    composer_mouse_drag(&c, c.origin_x + 500, c.origin_y + 2);  // no press under way
    EXPECT_EQ(c.cursor, 7);

    /* A box too narrow for any text width answers the end. */
    c.wrap_width = 0;
    EXPECT_EQ(composer_index_at(&c, mid_w, c.origin_y + 2), c.len);
}

TEST_F(ComposerView, TheCursorLineStaysInView) {
    std::string text;
    for (int i = 0; i < 10; i++)
        text += "line " + std::to_string(i) + "\n";
    composer c = make(text + "last");
    c.focused = 1;
    frame(300, 200);
    float h = composer_draw(&c, font_, 0, 0, 200, 10, 3 * lh_ + 16, 1000.0, nullptr);
    EXPECT_EQ(h, 3 * lh_ + 16);
    EXPECT_EQ(c.first_line, 8);  // lines 8, 9 and 10 shown; the cursor on 10
    composer_move(&c, COMPOSER_START, 0);
    composer_draw(&c, font_, 0, 0, 200, 10, 3 * lh_ + 16, 1000.0, nullptr);
    EXPECT_EQ(c.first_line, 0);
    /* A click above the box picks the line above the first visible one. */
    c.first_line = 5;
    EXPECT_EQ(composer_index_at(&c, 1, -5), 28);  // the start of line 4
}

TEST_F(ComposerView, AnEmptyUnfocusedComposerShowsOnlyItsPlaceholder) {
    composer c = make("typed");
    c.focused = 1;
    draw(&c, 300, 80, 10, 10, 200);
    const float ox = c.origin_x, oy = c.origin_y, ww = c.wrap_width;
    composer_clear(&c);
    c.focused = 0;
    float h = draw(&c, 300, 80, 40, 30, 200, "Message");
    EXPECT_EQ(h, lh_ + 16);
    EXPECT_EQ(c.origin_x, ox);  // the geometry of the last frame stays
    EXPECT_EQ(c.origin_y, oy);
    EXPECT_EQ(c.wrap_width, ww);
    /* The placeholder in the muted text colour, nothing in the text colour. */
    const theme_rgb muted = theme_color(theme_slot::text_muted), text = theme_color(theme_slot::text);
    int muted_px = 0, text_px = 0;
    for (int y = 30; y < 30 + (int)h; y++)
        for (int x = 40; x < 240; x++) {
            guitest::Rgba p = guitest::pixel(target_, x, y);
            if (p.r == muted.r && p.g == muted.g && p.b == muted.b) muted_px++;
            if (p.r == text.r && p.g == text.g && p.b == text.b) text_px++;
        }
    EXPECT_GT(muted_px, 10);
    EXPECT_EQ(text_px, 0);
}

/* With the owner's pack, an emoji (a short code as the picker puts it in,
 * or one typed as text) is drawn as its picture one line high, and the
 * caret, Backspace, Delete and a click take it as one character. */
TEST_F(ComposerView, EmojiArePicturesAndOneCharacterToTheCaret) {
    testsupport::TempDir dir;
    testsupport::TinyPack shape;
    shape.sequences = testsupport::kTinyPackSequences;
    ASSERT_TRUE(testsupport::write_tiny_pack(dir.file("pack"), shape));
    emoji_pack *pack = pack_open(dir.file("pack").c_str());
    emoji_atlas *atlas = emoji_atlas_new();
    ASSERT_EQ(emoji_atlas_load(atlas, pack), EMOJI_ATLAS_OK);
    const std::string thumbs = "\xF0\x9F\x91\x8D";
    composer c = make("a");
    composer_set_emoji(&c, &pack, &atlas);
    for (const char *typed = ":grin:"; *typed; typed++)
        composer_insert(&c, (uint32_t)*typed);
    composer_insert(&c, 0x1F44D);
    composer_insert(&c, 'b');
    ASSERT_EQ(str(c), "a:grin:" + thumbs + "b");
    c.focused = 1;
    draw(&c, 300, 60, 10, 10, 280);
    const float x0 = c.origin_x + width("a"), mid = c.origin_y + lh_ / 2;
    const testsupport::TinyCell *cells = testsupport::tiny_pack_cells(0);
    for (int i : {0, 1}) {
        const guitest::Rgba p = guitest::pixel(target_, (int)(x0 + lh_ * (float)i + lh_ / 2), (int)mid);
        EXPECT_EQ(p.r, cells[i].r) << cells[i].name;
        EXPECT_EQ(p.g, cells[i].g) << cells[i].name;
        EXPECT_EQ(p.b, cells[i].b) << cells[i].name;
    }
    /* Left from the end: past "b", the thumb and the grin, one each. */
    for (int want : {11, 7, 1, 0}) {
        composer_move(&c, COMPOSER_LEFT, 0);
        EXPECT_EQ(c.cursor, want);
    }
    composer_move(&c, COMPOSER_RIGHT, 0);
    composer_move(&c, COMPOSER_RIGHT, 0);
    EXPECT_EQ(c.cursor, 7);
    /* A click on a picture's right half lands after it, on its left half before it. */
    EXPECT_EQ(composer_index_at(&c, x0 + lh_ * 0.75f, mid), 7);
    EXPECT_EQ(composer_index_at(&c, x0 + lh_ * 1.25f, mid), 7);
    EXPECT_EQ(composer_index_at(&c, x0 + lh_ * 1.75f, mid), 11);
    /* A cursor inside a short code stands before its picture. */
    int line = -1;
    float caret = -1;
    composer_wrap(font_, &c, c.len, 280, nullptr, 3, &line, &caret);
    EXPECT_EQ(line, 0);
    EXPECT_FLOAT_EQ(caret, width("a"));
    c.cursor = 11;
    composer_backspace(&c);
    EXPECT_EQ(str(c), "a:grin:b");
    c.cursor = 1;
    composer_delete(&c);
    EXPECT_EQ(str(c), "ab");

    /* Without a pack the same text is characters. */
    composer plain = make(":grin:");
    composer_set_emoji(&plain, nullptr, nullptr);
    composer_move(&plain, COMPOSER_LEFT, 0);
    EXPECT_EQ(plain.cursor, 5);
    emoji_atlas_free(atlas);
    pack_free(pack);
}

TEST_F(ComposerView, GoldenThreeWrappedLinesWithASelectionAndTheCaret) {
    composer c = make("The quick brown fox jumps over the lazy dog, then naps in the warm sun.");
    c.focused = 1;
    c.anchor = 4;
    c.selecting = 1;
    c.cursor = 30;
    frame(260, 90);
    float h = composer_draw(&c, font_, 10, 10, 220, 30, 200, 1000.0, nullptr);
    EXPECT_EQ(h, 3 * lh_ + 16);
    guitest::expect_matches_golden(target_, "../ui/composer_wrapped_selection");
}

/* ---- clipboard ---- */

class ComposerClipboard : public guitest::GuiTest {
protected:
    static bool clipboard_is(const std::string &want) { return guitest::clipboard_reads(want); }
    static void ctrl(composer *c, int key) { composer_key(c, key, key - ALLEGRO_KEY_A + 1, ALLEGRO_KEYMOD_CTRL); }
};

TEST_F(ComposerClipboard, CopyAndCutTakeTheSelectionOrTheWholeText) {
    composer c = make("one\ntwo");
    ctrl(&c, ALLEGRO_KEY_C);
    EXPECT_TRUE(clipboard_is("one\ntwo"));
    composer_move(&c, COMPOSER_LEFT, 1);
    composer_move(&c, COMPOSER_LEFT, 1);
    ctrl(&c, ALLEGRO_KEY_X);
    EXPECT_TRUE(clipboard_is("wo"));
    EXPECT_EQ(str(c), "one\nt");
    ctrl(&c, ALLEGRO_KEY_X);
    EXPECT_TRUE(clipboard_is("one\nt"));
    EXPECT_EQ(str(c), "");

    /* Without a display the clipboard takes nothing, and cut keeps the text. */
    q_gui_set_display(ctx_, nullptr);
    c = make("not lost");
    ctrl(&c, ALLEGRO_KEY_X);
    q_gui_set_display(ctx_, display_);
    EXPECT_EQ(str(c), "not lost");
}

TEST_F(ComposerClipboard, PasteKeepsNewlinesAndStopsAtTheLimit) {
    {
        guitest::XclipOwner peer("one\ntwo\tthree\r\n" + euro);
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(clipboard_is("one\ntwo\tthree\r\n" + euro));
        composer c = make("[]");
        composer_move(&c, COMPOSER_LEFT, 0);
        ctrl(&c, ALLEGRO_KEY_V);
        EXPECT_EQ(str(c), "[one\ntwothree\n" + euro + "]");
        EXPECT_EQ(c.cursor, 17);
    }
    {
        /* Pasted over a selection, into an almost full composer. */
        std::string many;
        for (int i = 0; i < 10; i++)
            many += euro;
        guitest::XclipOwner peer(many + "z");
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(clipboard_is(many + "z"));
        composer c = make(std::string(COMPOSER_MAX - 10, 'x') + "SEL");
        composer_move(&c, COMPOSER_LEFT, 1);
        composer_move(&c, COMPOSER_LEFT, 1);
        composer_move(&c, COMPOSER_LEFT, 1);
        ctrl(&c, ALLEGRO_KEY_V);
        EXPECT_EQ(c.len, COMPOSER_MAX);  // three euro signs fit, then only the 'z'
        EXPECT_EQ(str(c), std::string(COMPOSER_MAX - 10, 'x') + many.substr(0, 9) + "z");
        EXPECT_TRUE(q_utf8_valid(c.text, (size_t)c.len));
    }
}

/* Random keys and pointer actions never leave the text invalid, the
 * cursor inside a character or the length above the limit. */
TEST_F(ComposerClipboard, RandomStreamsKeepTheTextSound) {
    const int keys[] = {ALLEGRO_KEY_LEFT, ALLEGRO_KEY_RIGHT,     ALLEGRO_KEY_UP,     ALLEGRO_KEY_DOWN, ALLEGRO_KEY_HOME,
                        ALLEGRO_KEY_END,  ALLEGRO_KEY_BACKSPACE, ALLEGRO_KEY_DELETE, ALLEGRO_KEY_ENTER};
    const uint32_t chars[] = {'a', ' ', '\n', 0xE9, 0x20AC, 0x1F600, 0x7F, 0x1, 0xD800};
    std::mt19937 rng(41);
    composer c = make("");
    c.focused = 1;
    ALLEGRO_BITMAP *bmp = al_create_bitmap(300, 300);
    al_set_target_bitmap(bmp);
    for (int step = 0; step < 20000; step++) {
        int what = (int)(rng() % 20);
        unsigned mods = (rng() % 3 == 0) ? ALLEGRO_KEYMOD_SHIFT : 0;
        if (what < 8) {
            composer_key(&c, ALLEGRO_KEY_A, (int)chars[rng() % 9], 0);
        } else if (what < 14) {
            composer_key(&c, keys[rng() % 9], 0, mods);
        } else if (what == 14) {
            float x = (float)(rng() % 320) - 10, y = (float)(rng() % 320) - 10;
            composer_mouse_down(&c, x, y, mods != 0);
            composer_mouse_drag(&c, x + (float)(rng() % 100) - 50, y + (float)(rng() % 60) - 30);
            composer_mouse_up(&c);
        } else if (what == 15) {
            composer_draw(&c, dejavu_, 0, 0, 1 + (float)(rng() % 280), 10, 300, step / 7.0, nullptr);
        } else if (what == 16 && step % 500 == 0) {
            static const int clip_keys[] = {ALLEGRO_KEY_C, ALLEGRO_KEY_X, ALLEGRO_KEY_V};
            ctrl(&c, clip_keys[rng() % 3]);
        } else if (what == 18 && rng() % 50 == 0) {
            for (int i = 0; i < 700; i++)
                composer_insert(&c, 0x20AC);
        } else {
            ctrl(&c, ALLEGRO_KEY_A);
        }
        ASSERT_LE(c.len, COMPOSER_MAX) << step;
        ASSERT_TRUE(q_utf8_valid(c.text, (size_t)c.len)) << step;
        ASSERT_GE(c.cursor, 0) << step;
        ASSERT_LE(c.cursor, c.len) << step;
        ASSERT_TRUE(c.cursor == c.len || (((unsigned char)c.text[c.cursor]) & 0xC0) != 0x80) << step;
        ASSERT_TRUE(tail_is_zero(c)) << step;
    }
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(bmp);
}

}  // namespace
