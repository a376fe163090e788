/* Password suggestion: the word space and its blocklist, the n-th allowed
 * word, the suggestion's form, and the uniform draw driven through a
 * scripted random source. */
#include "pwgen.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

namespace {

const char consonants[] = "bdfgklmnprstvz";
const char vowels[] = "aeiou";

/* The word index of a four-letter word of the space, -1 otherwise. */
int index_of(const std::string &w) {
    auto syl = [](char c, char v) {
        const char *pc = strchr(consonants, c), *pv = strchr(vowels, v);
        return c && v && pc && pv ? (int)(pc - consonants) * 5 + (int)(pv - vowels) : -1;
    };
    if (w.size() != 4) return -1;
    int s1 = syl(w[0], w[1]), s2 = syl(w[2], w[3]);
    if (s1 < 0 || s2 < 0 || s1 == s2) return -1;
    return s1 * 69 + (s2 < s1 ? s2 : s2 - 1);
}

/* Every word of the space, in index order. */
std::vector<std::string> all_words() {
    std::vector<std::string> words;
    for (int s1 = 0; s1 < 70; s1++)
        for (int s2 = 0; s2 < 70; s2++)
            if (s1 != s2) words.push_back({consonants[s1 / 5], vowels[s1 % 5], consonants[s2 / 5], vowels[s2 % 5]});
    return words;
}

/* Hands out the scripted 32-bit values, big-endian; fails when they run out. */
struct scripted_source {
    std::vector<uint32_t> values;
    size_t next = 0;
    static int fill(void *buf, size_t len, void *user) {
        auto *s = (scripted_source *)user;
        if (len != 4 || s->next >= s->values.size()) return 0;
        uint32_t v = s->values[s->next++];
        unsigned char *b = (unsigned char *)buf;
        b[0] = (unsigned char)(v >> 24);
        b[1] = (unsigned char)(v >> 16);
        b[2] = (unsigned char)(v >> 8);
        b[3] = (unsigned char)v;
        return 1;
    }
};

class PwgenTest : public ::testing::Test {
protected:
    void TearDown() override { pwgen_set_random(nullptr, nullptr); }
    std::string word(int n) {
        char out[PWGEN_WORD_LEN + 1] = "";
        EXPECT_EQ(pwgen_word_at(n, out), PWGEN_OK) << n;
        return out;
    }
};

TEST_F(PwgenTest, BlocklistIsWholeWordsOfTheSpaceAndSearchable) {
    std::vector<std::string> words = all_words();
    ASSERT_EQ(words.size(), (size_t)PWGEN_WORD_SPACE);
    /* A blocklist out of order or holding a non-word would be found short here. */
    int blocked = 0;
    for (const std::string &w : words)
        blocked += pwgen_is_blocked(w.c_str()) ? 1 : 0;
    EXPECT_EQ(blocked, PWGEN_BLOCKED_COUNT);
    EXPECT_EQ(pwgen_blocked_below(PWGEN_WORD_SPACE), PWGEN_BLOCKED_COUNT);
    EXPECT_EQ(pwgen_blocked_below(0), 0);
    EXPECT_EQ(pwgen_word_count(), PWGEN_WORD_COUNT);
    EXPECT_EQ(PWGEN_WORD_COUNT, PWGEN_WORD_SPACE - PWGEN_BLOCKED_COUNT);
    EXPECT_FALSE(pwgen_is_blocked(nullptr));
    EXPECT_TRUE(pwgen_is_blocked("nazi-and-more"));  // the first four characters count
}

TEST_F(PwgenTest, AllowedWordsInIndexOrderWithoutBlockedOnes) {
    std::vector<std::string> words = all_words();
    std::vector<std::string> expected;
    for (const std::string &w : words)
        if (!pwgen_is_blocked(w.c_str())) expected.push_back(w);
    ASSERT_EQ(expected.size(), (size_t)PWGEN_WORD_COUNT);
    for (int n = 0; n < PWGEN_WORD_COUNT; n++)
        ASSERT_EQ(word(n), expected[(size_t)n]) << n;
    EXPECT_EQ(word(0), "babe");

    char out[PWGEN_WORD_LEN + 1] = "keep";
    EXPECT_EQ(pwgen_word_at(PWGEN_WORD_COUNT, out), PWGEN_FAILED);
    EXPECT_EQ(pwgen_word_at(-1, out), PWGEN_FAILED);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(pwgen_word_at(0, nullptr), PWGEN_FAILED);
}

TEST_F(PwgenTest, SuggestionIsSevenAllowedWordsOf34Characters) {
    for (int round = 0; round < 50; round++) {
        char out[PWGEN_SUGGEST_SIZE];
        ASSERT_EQ(pwgen_suggest(PWGEN_SUGGEST_WORDS, out, sizeof out), PWGEN_OK);
        std::string s(out);
        ASSERT_EQ(s.size(), 34u) << s;
        for (int w = 0; w < PWGEN_SUGGEST_WORDS; w++) {
            std::string part = s.substr((size_t)w * 5, 4);
            EXPECT_GE(index_of(part), 0) << s;  // consonant, vowel, consonant, vowel, two different syllables
            EXPECT_FALSE(pwgen_is_blocked(part.c_str())) << s;
            if (w > 0) {
                EXPECT_EQ(s[(size_t)w * 5 - 1], '-') << s;
            }
        }
    }
}

TEST_F(PwgenTest, RefusalsLeaveNothingBehind) {
    char out[PWGEN_SUGGEST_SIZE];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(pwgen_suggest(PWGEN_SUGGEST_WORDS, out, 34), PWGEN_FAILED);  // no room for the NUL
    EXPECT_EQ(pwgen_suggest(0, out, sizeof out), PWGEN_FAILED);
    EXPECT_EQ(pwgen_suggest(-3, out, sizeof out), PWGEN_FAILED);
    EXPECT_EQ(pwgen_suggest(1, nullptr, 5), PWGEN_FAILED);
    EXPECT_EQ(out[0], 'x');  // refused before anything was written
}

TEST_F(PwgenTest, DrawRejectsTheUnevenTopOfTheRange) {
    const uint32_t bound = UINT32_MAX - UINT32_MAX % PWGEN_WORD_COUNT;
    scripted_source src;
    /* First word: the bound and the top value are drawn again, then the
     * largest accepted value gives the last allowed word. Second word: 0. */
    src.values = {bound, UINT32_MAX, bound - 1, 0};
    pwgen_set_random(scripted_source::fill, &src);
    char out[10];
    ASSERT_EQ(pwgen_suggest(2, out, sizeof out), PWGEN_OK);
    EXPECT_EQ(src.next, 4u);
    EXPECT_EQ(std::string(out), word(PWGEN_WORD_COUNT - 1) + "-" + word(0));
    EXPECT_EQ((bound - 1) % PWGEN_WORD_COUNT, (uint32_t)PWGEN_WORD_COUNT - 1);

    src = {};
    src.values = {PWGEN_WORD_COUNT + 5u};  // wraps to the sixth allowed word
    ASSERT_EQ(pwgen_suggest(1, out, sizeof out), PWGEN_OK);
    EXPECT_EQ(std::string(out), word(5));
}

TEST_F(PwgenTest, FailingOrStuckSourceWipesTheOutput) {
    scripted_source src;
    src.values = {7, 8, 9};  // three words' worth, then the source fails
    pwgen_set_random(scripted_source::fill, &src);
    char out[PWGEN_SUGGEST_SIZE];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(pwgen_suggest(PWGEN_SUGGEST_WORDS, out, sizeof out), PWGEN_FAILED);
    for (char c : out)
        ASSERT_EQ(c, 0);

    /* A source that only ever gives rejected values ends in a failure, not
     * in a loop for ever. */
    src = {};
    src.values.assign(100000, UINT32_MAX);
    memset(out, 'x', sizeof out);
    EXPECT_EQ(pwgen_suggest(PWGEN_SUGGEST_WORDS, out, sizeof out), PWGEN_FAILED);
    EXPECT_LT(src.next, src.values.size());
    for (char c : out)
        ASSERT_EQ(c, 0);
}

}  // namespace
