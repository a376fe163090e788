/* Word motion over UTF-8 text: where Ctrl+Left / Ctrl+Right stop from each
 * place of a text, as every text field and the composer use them. */
#include "q_utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

namespace {

/* Texts split into the clusters a reader sees, "|" between them: each cut
 * keeps whole clusters only, at every byte limit. */
struct Clusters {
    const char *name;
    std::vector<std::string> parts;
};

const Clusters kClusters[] = {
    {"ascii", {"a", "b", "c"}},
    {"accent as a mark", {"e\xCC\x81", "t", "e\xCC\x81"}},
    {"precomposed", {"\xC3\xA9", "t", "\xC3\xA9"}},
    {"woman technologist, medium skin", {"\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB", "!"}},
    {"family", {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "x"}},
    {"two flags", {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"}},
    {"odd regional indicator", {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "\xF0\x9F\x87\xA9"}},
    {"keycap", {"1\xEF\xB8\x8F\xE2\x83\xA3", "2"}},
    {"red heart", {"\xE2\x9D\xA4\xEF\xB8\x8F", "\xF0\x9F\x8E\x89"}},
    {"thumbs up, skin tone", {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D"}},
    {"scotland (tags)",
     {"\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xA3\xF3\xA0\x81\xB4\xF3\xA0\x81"
      "\xBF",
      "a"}},
    {"devanagari", {"\xE0\xA4\x95\xE0\xA5\x8D", "\xE0\xA4\xB7\xE0\xA4\xBF"}},
    {"crlf", {"a", "\r\n", "b"}},
    {"invalid bytes", {"a", "\xFF", "\xC3", "b"}},
    {"joiner at the end", {"\xF0\x9F\x91\xA9\xE2\x80\x8D"}},
};

TEST(Utf8Graphemes, CutsKeepWholeClusters) {
    for (const Clusters &c : kClusters) {
        SCOPED_TRACE(c.name);
        std::string text;
        std::vector<size_t> ends;
        for (const std::string &p : c.parts) {
            text += p;
            ends.push_back(text.size());
        }
        /* Walking by cluster meets each boundary and no other. */
        size_t at = 0;
        for (size_t end : ends) {
            EXPECT_EQ(q_utf8_grapheme_end(text.data(), text.size(), at), end) << "from " << at;
            at = end;
        }
        EXPECT_EQ(q_utf8_grapheme_end(text.data(), text.size(), text.size()), text.size());
        /* Every limit keeps the longest run of whole clusters within it. */
        for (size_t max = 0; max <= text.size() + 1; max++) {
            size_t want = 0;
            for (size_t end : ends)
                if (end <= max) want = end;
            EXPECT_EQ(q_utf8_cut_graphemes(text.data(), text.size(), max), want) << "limit " << max;
        }
    }
    EXPECT_EQ(q_utf8_cut_graphemes(nullptr, 4, 2), 0u);
    EXPECT_EQ(q_utf8_grapheme_end(nullptr, 4, 0), 0u);
}

/* The name of the report: 64 bytes ending in the woman technologist cut at
 * 63 (a buffer of 64) lost the laptop and kept her; whole, it keeps all of
 * her or none. */
TEST(Utf8Graphemes, ANameEndingInAnEmojiSequence) {
    const std::string tech = "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB";
    const std::string name = std::string(64 - tech.size(), 'a') + tech;
    ASSERT_EQ(name.size(), 64u);
    EXPECT_EQ(q_utf8_cut(name.data(), name.size(), 63), 60u); /* a character cut: the laptop gone */
    EXPECT_EQ(q_utf8_cut_graphemes(name.data(), name.size(), 63), 64u - tech.size());
    EXPECT_EQ(q_utf8_cut_graphemes(name.data(), name.size(), 64), 64u);
}

}  // namespace
