/* Word motion over UTF-8 text: where Ctrl+Left / Ctrl+Right stop from each
 * place of a text, as every text field and the composer use them. */
#include "q_utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

/* A text with | where the motion starts and ^ where it must stop. */
struct Case {
    const char *name, *marked;
    bool right;
};

TEST(Utf8Words, MotionStopsAtWordEdges) {
    const Case cases[] = {
        {"left from inside a word to its start", "jumps ^ov|er", false},
        {"left skips the spaces before a word", "^jumps   |over", false},
        {"left over a newline and a tab", "^jumps\n\t|over", false},
        {"left at the start stays", "^|jumps", false},
        {"right from inside a word to its end", "ju|mps^ over", true},
        {"right skips the spaces after", "jumps|   over^", true},
        {"right at the end stays", "jumps|^", true},
        {"punctuation is a word of its own", "see^: |it", false},
        {"a run of punctuation is one word", "wait|...^ more", true},
        {"letters and digits and _ are one word", "^snake_case42|", false},
        {"characters beyond ASCII are letters", "^d\xC3\xA9j\xC3\xA0|", false},
        {"an emoji joins the word it touches",
         "a ^\xF0\x9F\x91\x8D"
         "ok|",
         false},
        {"only spaces before: to the start", "^   |x", false},
        {"only spaces after: to the end", "x|   ^", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.marked;
        size_t from = text.find('|'), want = text.find('^');
        /* Each mark's index in the text without both marks. */
        if (from < want)
            want--;
        else
            from--;
        text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return ch == '|' || ch == '^'; }),
                   text.end());
        size_t got = c.right ? q_utf8_word_right(text.data(), text.size(), from)
                             : q_utf8_word_left(text.data(), text.size(), from);
        EXPECT_EQ(got, want) << text;
    }
}

TEST(Utf8Words, OutOfRangeAndNull) {
    const std::string t = "ab cd";
    EXPECT_EQ(q_utf8_word_left(t.data(), t.size(), 99), 3u);  // from the end
    EXPECT_EQ(q_utf8_word_right(t.data(), t.size(), 99), t.size());
    EXPECT_EQ(q_utf8_word_left(nullptr, 5, 3), 0u);
    EXPECT_EQ(q_utf8_word_right(nullptr, 5, 3), 0u);
    EXPECT_EQ(q_utf8_word_left("", 0, 0), 0u);
    EXPECT_EQ(q_utf8_word_right("", 0, 0), 0u);
    /* A text cut inside a character: the stop is never a continuation byte. */
    const std::string cut = "\xA9xy";  // a stray continuation byte first
    EXPECT_EQ(q_utf8_word_left(cut.data(), cut.size(), 3), 0u);
}

}  // namespace
