/*
 * Checks how the toolkit measures, shortens, splits and draws text, mostly against Allegro's own
 * widths or the built-in font's 8 pixels a character. Widths and boxes of short texts go through
 * one cache that outlives a test, so the fixture empties it first. The counters of real
 * measurements are not reset, so tests compare them before and after. Further tests cover long
 * runs measured in chunks, the lines of a text, and labels, which are first split into words and
 * then broken into lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

class GuiTextTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        _text_cache_clear();
    }
    // The uncached width straight from Allegro, the reference for what the cache returns.
    float real(const ALLEGRO_FONT *f, const std::string &s) { return (float)al_get_text_width(f, s.c_str()); }
};

// Repeats the toolkit's index so that a test can search for collisions: FNV-1a over the bytes,
// mixed with the font's line height, low ten bits kept, so 0 to 1023. The font's address is not
// part of it. It has to stay in step with _text_cache_slot, which the collision test compares.
uint32_t cache_index(const ALLEGRO_FONT *font, const std::string &s) {
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x01000193u;
    }
    h ^= (uint32_t)al_get_font_line_height(font) * 0x9E3779B1u;
    return h & 0x3FF;
}

TEST_F(GuiTextTest, ShortTextsAreCachedLongOnesMeasuredEveryCall) {
    struct Case {
        size_t length;
        // Real measurements made by three equal lookups: 1 when the first one is kept, 3 when the
        // text is too long to keep. The border lies between 31 and 32 bytes.
        long calls_for_three;
    } cases[] = {{1, 1}, {31, 1}, {32, 3}, {100, 3}};
    for (const Case &c : cases) {
        std::string s(c.length, 'w');
        long before = _text_measure_calls;
        for (int i = 0; i < 3; i++)
            EXPECT_FLOAT_EQ(_text_width_cached(dejavu_, s.c_str()), real(dejavu_, s));
        EXPECT_EQ(_text_measure_calls - before, c.calls_for_three) << c.length;
    }
    // A missing font, a missing text and an empty text all count as zero wide.
    EXPECT_FLOAT_EQ(_text_width_cached(nullptr, "x"), 0);
    EXPECT_FLOAT_EQ(_text_width_cached(dejavu_, nullptr), 0);
    EXPECT_FLOAT_EQ(_text_width_cached(dejavu_, ""), 0);
}

TEST_F(GuiTextTest, FontsAndLineHeightsAreKeysAndCollisionsStayCorrect) {
    /* Two fonts: two keys. */
    EXPECT_FLOAT_EQ(_text_width_cached(dejavu_, "Hello"), real(dejavu_, "Hello"));
    EXPECT_FLOAT_EQ(_text_width_cached(builtin_font_, "Hello"), real(builtin_font_, "Hello"));
    EXPECT_FLOAT_EQ(_text_width_cached(dejavu_, "Hello"), real(dejavu_, "Hello"));
    /* A font freed and another of another size loaded (often at the same
     * address): its line height makes it another key. */
    ALLEGRO_FONT *small = guitest::load_dejavu(10);
    EXPECT_FLOAT_EQ(_text_width_cached(small, "Hello"), real(small, "Hello"));
    al_destroy_font(small);
    ALLEGRO_FONT *big = guitest::load_dejavu(30);
    EXPECT_FLOAT_EQ(_text_width_cached(big, "Hello"), real(big, "Hello"));
    al_destroy_font(big);
    /* Two texts sharing an index evict each other and stay right. */
    std::string a = "a0", b;
    // Tries "a1", "a2" and so on until one lands on the index of "a0". With 1024 indexes a match
    // comes early; the assertion below covers the case of none.
    for (int i = 1; i < 100000 && b.empty(); i++) {
        std::string t = "a" + std::to_string(i);
        if (cache_index(dejavu_, t) == cache_index(dejavu_, a)) b = t;
    }
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(_text_cache_slot(dejavu_, a.c_str(), a.size()), _text_cache_slot(dejavu_, b.c_str(), b.size()));
    long before = _text_measure_calls;
    for (int i = 0; i < 3; i++) {
        EXPECT_FLOAT_EQ(_text_width_cached(dejavu_, a.c_str()), real(dejavu_, a));
        EXPECT_FLOAT_EQ(_text_width_cached(dejavu_, b.c_str()), real(dejavu_, b));
    }
    // An index holds one entry, so in three rounds of two texts each lookup finds the other text
    // there and measures again: 3 x 2 = 6.
    EXPECT_EQ(_text_measure_calls - before, 6);
}

TEST_F(GuiTextTest, WidthThenBoxShareOneEntry) {
    // Both counters are needed, as width and box are measured by different Allegro calls and fill
    // different parts of the entry.
    long w0 = _text_measure_calls, b0 = _text_box_calls;
    _text_width_cached(dejavu_, "Ay");
    int x, y, w, h;
    _text_dims_cached(dejavu_, "Ay", &x, &y, &w, &h);
    _text_dims_cached(dejavu_, "Ay", &x, &y, &w, &h);
    // The box was added to the entry without spoiling the width, so this lookup does not measure.
    EXPECT_FLOAT_EQ(_text_width_cached(dejavu_, "Ay"), real(dejavu_, "Ay"));
    EXPECT_EQ(_text_measure_calls - w0, 1);
    EXPECT_EQ(_text_box_calls - b0, 1);
    int ex, ey, ew, eh;
    al_get_text_dimensions(dejavu_, "Ay", &ex, &ey, &ew, &eh);
    EXPECT_EQ(w, ew);
    EXPECT_EQ(h, eh);
    EXPECT_EQ(y, ey);
    _text_dims_cached(dejavu_, "", &x, &y, &w, &h);
    EXPECT_EQ(w, 0);
    // Without a font the uncached call still returns a box, with zero width.
    Q_GUI_TEXT_BOX none = _text_dims_uncached(nullptr, "x");
    EXPECT_EQ(none.w, 0);
}

TEST_F(GuiTextTest, NewDefaultFontClearsTheCache) {
    _text_width_cached(dejavu_, "Cached");
    long before = _text_measure_calls;
    _text_width_cached(dejavu_, "Cached");
    // The second lookup is a hit, which proves that the entry was there before the font changed.
    EXPECT_EQ(_text_measure_calls, before);
    ASSERT_TRUE(q_gui_set_default_font(ctx_, dejavu_));
    _text_width_cached(dejavu_, "Cached");
    EXPECT_EQ(_text_measure_calls, before + 1);
}

// Mode 0 cuts the end, mode 1 the start, and mode 2 treats the text as a path, keeping the file
// name and as many directories as fit. At 150 pixels 18 characters fit: ".../docs/file.txt" has
// 17, while one more directory would make 22. If the name alone is too long, mode 2 cuts its
// start, as in "...ame.txt". Either slash separates, and doubled ones stay doubled. A two-byte
// character counts as one: 56 pixels hold four characters and the dots.
TEST_F(GuiTextTest, ShorteningModes) {
    const ALLEGRO_FONT *f = builtin_font_;  // 8 pixels per character
    char buf[64];
    struct Case {
        const char *text;
        float width;
        int mode;
        int result;
        const char *want;
    } cases[] = {
        {"short", 100, 0, 0, "short"},
        {"abcdefghij", 64, 0, 1, "abcde..."},
        {"abcdefghij", 64, 1, 1, "...fghij"},
        {"abcdefghij", 10, 1, 1, "..."},
        {"/home/user/docs/file.txt", 100, 2, 1, ".../file.txt"},
        {"/home/user/docs/file.txt", 150, 2, 1, ".../docs/file.txt"},
        {"home\\\\user//file.txt", 150, 2, 1, ".../user//file.txt"},
        {"home\\\\user//file.txt", 120, 2, 1, ".../file.txt"},
        {"/a/verylongfilename.txt", 80, 2, 1, "...ame.txt"},
        {"nosepartorhere", 64, 2, 1, "...rhere"},
        {"abcdefghij", 10, 0, 1, "..."},
        {"h\xc3\xa9llo w\xc3\xb6rld", 56, 0, 1, "h\xc3\xa9ll..."},
    };
    for (const Case &c : cases) {
        // 0 means copied whole, 1 shortened, -1 an error.
        EXPECT_EQ(q_gui_ellipsize_text(f, c.text, c.width, c.mode, buf, sizeof buf), c.result) << c.text;
        EXPECT_STREQ(buf, c.want) << c.text << " mode " << c.mode;
    }
    /* Errors: the buffer is emptied whenever it can be. */
    char four[4] = "zzz";
    // Four bytes are refused, and the old "zzz" must not survive as if it were a result.
    EXPECT_EQ(q_gui_ellipsize_text(f, "abcdef", 8, 0, four, sizeof four), -1);
    EXPECT_STREQ(four, "");
    EXPECT_EQ(q_gui_ellipsize_text(f, "abc", 8, 0, nullptr, 10), -1);
    EXPECT_EQ(q_gui_ellipsize_text(nullptr, "abc", 8, 0, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    /* A text longer than the buffer is shortened even when it would fit. */
    char eight[8];
    // Eight bytes hold four letters, three dots and the ending zero, whatever the width allows.
    EXPECT_EQ(q_gui_ellipsize_text(f, "abcdefghijkl", 1000, 0, eight, sizeof eight), 1);
    EXPECT_STREQ(eight, "abcd...");
}

TEST_F(GuiTextTest, EllipsisDrawingBelowTheDotsDrawsDotsAlone) {
    ALLEGRO_BITMAP *bmp = al_create_bitmap(64, 8);
    al_set_target_bitmap(bmp);
    al_clear_to_color(al_map_rgb(0, 0, 0));
    // Five pixels are less than the dots need; they are drawn in full all the same, and no letter
    // with them.
    _draw_text_ellipsis(builtin_font_, al_map_rgb(255, 255, 255), 0, 0, 5, "abcdefgh");
    al_set_target_backbuffer(display_);
    /* "..." is 24 pixels of the built-in font: nothing lit right of it. */
    bool lit_left = false, lit_right = false;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 64; x++) {
            bool lit = guitest::pixel(bmp, x, y).r > 128;
            if (x < 24)
                lit_left |= lit;
            else
                lit_right |= lit;
        }
    EXPECT_TRUE(lit_left);
    EXPECT_FALSE(lit_right);
    al_destroy_bitmap(bmp);
}

TEST_F(GuiTextTest, LongRunsAreMeasuredInChunksThatAlwaysAdvance) {
    /* A lead byte then 600 continuation bytes: binary data in a code view. */
    std::string bin = "\xe2" + std::string(600, '\x80');
    // No character in here ends properly, so a chunk that only stops at character starts might not
    // move on. The call has to return.
    float w = _run_width(dejavu_, bin.data(), bin.size(), 0);
    EXPECT_GE(w, 0);
    std::string ascii(1200, 'i');
    EXPECT_NEAR(_run_width(builtin_font_, ascii.data(), ascii.size(), 0), 1200 * 8, 0.01);
    // The limit of 100 is looked at between chunks, so the width may pass it by one chunk of up to
    // 511 characters.
    EXPECT_LE(_run_width(builtin_font_, ascii.data(), ascii.size(), 100), 100 + 511 * 8);
    EXPECT_FLOAT_EQ(_run_width(builtin_font_, ascii.data(), 0, 0), 0);
    /* A chunk never ends inside a character. */
    std::string mixed;
    while (mixed.size() < 1500)
        mixed += "\xc3\xa9x";
    // A unit has three bytes and 511 is 170 x 3 + 1, so a cut after 511 bytes would part the two
    // bytes of a character. The tolerance of 2 pixels a unit allows for kerning and rounding.
    EXPECT_NEAR(_run_width(dejavu_, mixed.data(), mixed.size(), 0), 500 * real(dejavu_, "\xc3\xa9x"), 500 * 2.0);

    ALLEGRO_BITMAP *bmp = al_create_bitmap(64, 8);
    al_set_target_bitmap(bmp);
    Q_GUI_RUN_CURSOR cur = {builtin_font_, 0, 0, 0, 40, 0};
    _run_draw(&cur, al_map_rgb(255, 255, 255), "abc", 3);
    // Three characters end at 24, short of the 40 in the cursor, so the run may go on.
    EXPECT_FLOAT_EQ(cur.pen_x, 24);
    EXPECT_EQ(cur.done, 0);
    _run_draw(&cur, al_map_rgb(255, 255, 255), bin.data(), bin.size());
    _run_draw(&cur, al_map_rgb(255, 255, 255), "defg", 4);
    EXPECT_EQ(cur.done, 1);
    // Once done is set, further pieces must leave the pen alone, so a caller can keep passing them
    // without harm to the position.
    float pen = cur.pen_x;
    _run_draw(&cur, al_map_rgb(255, 255, 255), "more", 4);
    EXPECT_FLOAT_EQ(cur.pen_x, pen);
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(bmp);
}

TEST_F(GuiTextTest, LinesOfAMultiLineText) {
    char out[4096];
    // The result is the byte offset where the line starts: "one" and its two line-end bytes put
    // "two" at 5, and "two" with its newline puts "three" at 9. A carriage return is not copied,
    // and a line past the last gives -1.
    EXPECT_EQ(_text_get_line("one\r\ntwo\nthree", 0, out), 0);
    EXPECT_STREQ(out, "one");
    EXPECT_EQ(_text_get_line("one\r\ntwo\nthree", 1, out), 5);
    EXPECT_STREQ(out, "two");
    EXPECT_EQ(_text_get_line("one\r\ntwo\nthree", 2, out), 9);
    EXPECT_STREQ(out, "three");
    EXPECT_EQ(_text_get_line("one\r\ntwo\nthree", 3, out), -1);
    std::string longline(5000, 'x');
    EXPECT_EQ(_text_get_line(longline.c_str(), 0, out), 0);
    // No size is passed in, so the buffer has to have the 4096 bytes the call counts on: 4095 of
    // text and the zero.
    EXPECT_EQ(strlen(out), 4095u);
}

// A line is a range of words, from its start to the start of the next. In "alpha\n\nbeta" the
// starts are 0, 1, 1, so the middle line is empty. A hard end marks a line closed by a newline or
// by the end of the text; 0 marks a wrapped one. Two words of four letters and a space are exactly
// 72 pixels and still share a line.
TEST_F(GuiTextTest, LabelWordsBreakIntoLines) {
    struct Case {
        const char *text;
        float wrap;
        int words;
        int lines;
        std::vector<int> starts;
        std::vector<int> hard;
    } cases[] = {
        {"alpha\n\nbeta", 1000, 2, 3, {0, 1, 1}, {1, 1, 1}},
        {"alpha beta", 1000, 2, 1, {0}, {1}},
        {"alpha beta\n", 1000, 2, 2, {0, 2}, {1, 1}},
        {"aaaa bbbb cccc", 8 * 9, 3, 2, {0, 2}, {0, 1}},
        {"", 100, 0, 1, {0}, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Q_GUI_LABEL_WORDS words;
        _label_split_words(builtin_font_, c.text, &words);
        ASSERT_EQ(words.count, c.words);
        Q_GUI_LABEL_LINES lines;
        _label_break_lines(&words, c.wrap, 8, &lines);
        ASSERT_EQ(lines.count, c.lines);
        for (int j = 0; j < c.lines; j++) {
            EXPECT_EQ(lines.start[j], c.starts[j]) << j;
            EXPECT_EQ(lines.hard_end[j], c.hard[j]) << j;
        }
        // One entry past the last line holds the word count, so the last line has an end too.
        EXPECT_EQ(lines.start[c.lines], c.words);
    }
    /* 300 words: the first 256 count. */
    std::string many;
    for (int i = 0; i < 300; i++)
        many += "w ";
    Q_GUI_LABEL_WORDS words;
    _label_split_words(builtin_font_, many.c_str(), &words);
    EXPECT_EQ(words.count, 256);
    // Each word takes two bytes with its space, so the last one kept starts at 255 x 2.
    EXPECT_EQ(words.offset[255], 510);
    Q_GUI_LABEL_LINES lines;
    // Two words and a space would need 24 pixels, and only 16 are given.
    _label_break_lines(&words, 8 * 2, 8, &lines);  // one word per line
    EXPECT_EQ(lines.count, 256);
    EXPECT_EQ(lines.start[256], 256);
    /* Many newlines cannot crowd words out of the item table. */
    std::string nl = "a" + std::string(2000, '\n') + "b";
    _label_split_words(builtin_font_, nl.c_str(), &words);
    _label_break_lines(&words, 100, 8, &lines);
    EXPECT_LE(lines.count, 256);

    Q_GUI_LABEL_DATA label = {};
    snprintf(label.text, sizeof label.text, "%s", "one");
    float lh = (float)al_get_font_line_height(builtin_font_);
    EXPECT_FLOAT_EQ(_label_wrapped_height(&label, builtin_font_, 100), lh);
    snprintf(label.text, sizeof label.text, "%s", "one two\n\nthree");
    EXPECT_FLOAT_EQ(_label_wrapped_height(&label, builtin_font_, 1000), 3 * lh);
    // An empty label has no height, although breaking an empty text gives one line.
    label.text[0] = 0;
    EXPECT_FLOAT_EQ(_label_wrapped_height(&label, builtin_font_, 100), 0);
}

// The widest line of 64 pixels plus 4 on both sides makes 72. For alignments 1 and 2 a widget of
// 72 keeps its width, while one of 71 gets the room up to the window's edge, 300 - 10 = 290.
// Alignments 0 and 3 get that room at 50, and a widget already wider, at 400, keeps its own. A
// window width of 0 leaves the widget's width as it is.
TEST_F(GuiTextTest, LabelDrawWidth) {
    Q_GUI_LABEL_DATA label = {};
    snprintf(label.text, sizeof label.text, "%s", "abc\nabcdefgh");  // widest line 64 px
    struct Case {
        int align;
        float widget_w, window_w, x;
        float want;
    } cases[] = {
        {0, 50, 0, 10, 50},    {0, 50, 300, 10, 290}, {0, 400, 300, 10, 400}, {3, 50, 300, 10, 290},
        {1, 71, 300, 10, 290}, {1, 72, 300, 10, 72},  {2, 72, 300, 0, 72},    {2, 71, 300, 0, 300},
    };
    for (const Case &c : cases) {
        label.align = c.align;
        EXPECT_FLOAT_EQ(_label_draw_width(&label, builtin_font_, c.widget_w, c.window_w, c.x, 4), c.want)
            << c.align << " " << c.widget_w;
    }
}

}  // namespace

/* Allegro's own text functions loop for ever on some invalid UTF-8 (a lead
 * byte past U+10FFFF followed by continuation bytes); texts from files and
 * peers reach the toolkit, so every measure and draw hands Allegro U+FFFD in
 * their place. Each case would hang before. */
TEST_F(GuiTextTest, InvalidUtf8IsMeasuredAndDrawnAsReplacementCharacters) {
    // The second text is split because "b" is a hex digit and would join the escape before it.
    const std::string bad[] = {"\xf4\xab\xab\xab",
                               "a\xf4\xab\xab\xab"
                               "b",
                               "\xab", "\xed\xa0\x80", std::string(400, '\xf4')};
    const std::string replacement = "\xEF\xBF\xBD";
    for (const std::string &s : bad) {
        SCOPED_TRACE(s.size());
        int w = q_gui_text_width(builtin_font_, s.c_str());
        EXPECT_GT(w, 0);
        // Nothing is compared here; the draw only has to return.
        q_gui_draw_text(builtin_font_, al_map_rgb(0, 0, 0), 0, 0, 0, s.c_str());
        // The 400 bytes are too long for the cache and the other texts are short, so both ways
        // through this call see invalid text.
        EXPECT_GT(_text_width_cached(builtin_font_, s.c_str()), 0.0f);
    }
    EXPECT_EQ(q_gui_text_width(builtin_font_, replacement.c_str()), q_gui_text_width(builtin_font_, "\xab"));
    EXPECT_EQ(0, q_gui_text_width(builtin_font_, nullptr));
    std::string long_bad(3000, '\xab'); /* past the stack buffer: a heap copy */
    EXPECT_EQ(q_gui_text_width(builtin_font_, long_bad.c_str()),
              3000 * q_gui_text_width(builtin_font_, replacement.c_str()));
}
