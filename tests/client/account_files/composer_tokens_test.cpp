/*
 * Checks how message text is scanned for @mentions, :shortcodes: and typed emoji, and how pack
 * entries are categorised and searched. The composer functions look back from a cursor to find the
 * token being typed, while the text functions work on text already written. Resolving needs an
 * emoji pack, which one test installs through the signed update calls and another writes straight
 * to disk before opening it. Positions and lengths are in bytes throughout, so a multi-byte
 * character counts for more than one.
 */
#include "composer_tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "q_digest.h"
#include "q_ecc.h"
#include "test_support.h"

namespace {

// The start is the offset of the @ and the length counts the name bytes between it and the cursor.
// For "hi @bo" with the cursor at 6 that gives 3 and 2. A cursor past the end, such as 100 in "x
// @bob", is treated as the end of the text. An @ glued to a letter, or one with a space before the
// cursor, is no mention.
TEST(ComposerTokens, FindMention) {
    struct Case {
        const char *text;
        size_t cursor;
        // The expected return value; start and length are compared only when it is 1.
        int ok;
        size_t start, length;
    };
    const Case cases[] = {
        {"@", 1, 1, 0, 0},        {"hi @bo", 6, 1, 3, 2}, {"a@b", 3, 0, 0, 0},     {"@bob is", 7, 0, 0, 0},
        {"x @bob", 100, 1, 2, 3}, {"", 0, 0, 0, 0},       {"hi\n@al", 6, 1, 3, 2}, {"@bob x", 4, 1, 0, 3},
    };
    for (const Case &c : cases) {
        // 99 is no expected result, so an output that was left unwritten shows up as a mismatch.
        size_t start = 99, length = 99;
        EXPECT_EQ(composer_find_mention(c.text, c.cursor, &start, &length), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(start, c.start) << c.text;
            EXPECT_EQ(length, c.length) << c.text;
        }
    }
}

// The whole name has to match, ignoring case, with nothing name-like on either side. A dot is the
// delicate case: in "@bob.smith" it carries the name on, while in "see @bob." it ends the sentence
// and bob is mentioned. An empty name matches nothing.
TEST(ComposerTokens, TextMentions) {
    struct Case {
        const char *text, *name;
        int ok;
    };
    const Case cases[] = {
        {"hello @bob, how", "bob", 1},  {"@bob", "bob", 1},       {"hey @BoB!", "bob", 1},
        {"hi @bobby", "bob", 0},        {"mail a@bob", "bob", 0}, {"@bob_smith hi", "bob", 0},
        {"@bob-x", "bob", 0},           {"@bob.smith", "bob", 0}, {"see @bob.", "bob", 1},
        {"@bob_smith", "bob_smith", 1}, {"@bob", "", 0},          {"@bo", "bob", 0},
        {"x\t@bob\n", "bob", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text_mentions(c.text, c.name), c.ok) << c.text << " / " << c.name;
}

TEST(ComposerTokens, FindShortcode) {
    // A shortcode name may have at most 32 bytes; these two lie on either side of that limit.
    std::string n32 = ":" + std::string(32, 'a'), n33 = ":" + std::string(33, 'a');
    size_t start, length;
    EXPECT_EQ(composer_find_shortcode(n32.c_str(), n32.size(), &start, &length), 1);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(composer_find_shortcode(n33.c_str(), n33.size(), &start, &length), 0);
    EXPECT_EQ(composer_find_shortcode("ab:cd", 5, &start, &length), 0) << "a colon glued to a letter";
    ASSERT_EQ(composer_find_shortcode("ok :sm", 6, &start, &length), 1);
    EXPECT_EQ(start, 3u);
    EXPECT_EQ(length, 2u);
    // A bare colon already counts as an open shortcode with an empty name.
    ASSERT_EQ(composer_find_shortcode(":", 1, &start, &length), 1);
    EXPECT_EQ(length, 0u);
    // Upper case is not accepted in a shortcode name.
    EXPECT_EQ(composer_find_shortcode("a :Sm", 5, &start, &length), 0);
}

std::string hash_of(const std::string &image) {
    uint8_t d[64];
    q_digest_blake2b512(image.data(), image.size(), d);
    return testsupport::to_hex(d, 64);
}

TEST(ComposerTokens, ResolveShortcodeThroughThePack) {
    testsupport::TempDir dir;
    emoji_pack *pack = pack_open(dir.file("p").c_str());
    uint8_t seed[32], pub[32], sig[64];
    q_ed25519_keypair(seed, pub);
    // The page line carries the hash of the page's bytes, here the single letter P, which are
    // handed over below. A leading "!" marks an entry as hidden, and the last entry's name has the
    // full 32 bytes.
    std::string text = "kestrune-emoji-pack-v1\nversion 1\ncell 8\npage p " + hash_of("P") +
                       " 2 2\nentry smile 0 0 -\nentry !hid 0 1 -\nentry " + std::string(32, 'l') + " 0 2 -\n";
    // The signature covers the exact bytes of the text, so the text must not change between here
    // and the update call. The update then runs in a fixed order: begin, put the page, commit.
    q_ed25519_sign(seed, text.data(), text.size(), sig);
    ASSERT_EQ(pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), sig, pub), 1);
    ASSERT_EQ(pack_update_put_page(pack, "p", (const uint8_t *)"P", 1), 0);
    ASSERT_EQ(pack_update_commit(pack), 0);

    const pack_entry *e = nullptr;
    // The opening colons stand at offsets 3 (smile), 15 (the empty pair), 18 (hid), 24 (32
    // letters) and 59 (33 letters), which are the positions passed below.
    std::string msg = "hi :smile: and :: :hid: :" + std::string(32, 'l') + ": :" + std::string(33, 'l') + ":";
    EXPECT_EQ(text_resolve_shortcode(pack, msg.c_str(), 3, msg.size(), &e), 7u);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "smile");
    EXPECT_EQ(text_resolve_shortcode(pack, msg.c_str(), 15, msg.size(), &e), 0u) << "nothing between the colons";
    // A failed lookup clears the output, which still pointed at smile from the call before.
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(text_resolve_shortcode(pack, msg.c_str(), 18, msg.size(), &e), 0u) << "hidden";
    // 32 letters and both colons make 34 bytes.
    EXPECT_EQ(text_resolve_shortcode(pack, msg.c_str(), 24, msg.size(), &e), 34u);
    EXPECT_EQ(text_resolve_shortcode(pack, msg.c_str(), 59, msg.size(), &e), 0u) << "33 bytes";
    // The closing colon of :smile: is at offset 9, just outside a length of 9.
    EXPECT_EQ(text_resolve_shortcode(pack, msg.c_str(), 3, 9, &e), 0u) << "closing colon beyond the length";
    pack_free(pack);
}

/* Emoji typed as text, as the pack's sequences list them: the longest
 * listed sequence at a position is one emoji (a single code point, a
 * keycap, a flag, a skin tone, a ZWJ sequence), with a variation selector
 * after it; a text-style selector keeps it text; what is not listed, or
 * listed only with its selector, stays text. */
TEST(ComposerTokens, ResolveEmojiTypedAsText) {
    testsupport::TempDir dir;
    const std::string p = dir.file("p");
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::write_file(
        p + "/pack",
        "kestrune-emoji-pack-v1\nversion 1\ncell 8\npage p " + hash_of("P") +
            " 4 4\nentry smile 0 0 -\nentry thumbsup 0 1 -\nentry !thumbsup_tone3 0 2 -\nentry flag_fr 0 3 "
            "-\nentry family 0 4 -\nentry man 0 5 -\nentry keycap_1 0 6 -\nentry copyright 0 7 -\n"));
    // Each line gives code points in hex, joined by underscores, and then the name of an entry in
    // the pack file above.
    ASSERT_TRUE(testsupport::write_file(p + "/sequences",
                                        "kestrune-emoji-sequences-v1\n1f44d thumbsup\n1f44d_1f3fd thumbsup_tone3\n"
                                        "1f1eb_1f1f7 flag_fr\n1f468_200d_1f469_200d_1f467 family\n1f468 man\n"
                                        "31_fe0f_20e3 keycap_1\na9_fe0f copyright\n"));
    emoji_pack *pack = pack_open(p.c_str());
    ASSERT_NE(pack_parsed(pack), nullptr);
    // The thumb and the tone take four bytes each in UTF-8, the joiner three.
    const std::string thumbs = "\xF0\x9F\x91\x8D", tone = "\xF0\x9F\x8F\xBD", zwj = "\xE2\x80\x8D";
    const std::string man = "\xF0\x9F\x91\xA8", woman = "\xF0\x9F\x91\xA9", girl = "\xF0\x9F\x91\xA7";
    // A flag is a pair of four-byte regional indicators. Only the first of these two is listed.
    const std::string fr = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    const std::string emoji_style = "\xEF\xB8\x8F", text_style = "\xEF\xB8\x8E", keycap = "\xE2\x83\xA3";
    const struct {
        std::string text;
        size_t at, length;
        const char *entry; /* nullptr: stays text (length 0) */
    } cases[] = {
        {"a " + thumbs + " b", 2, 4, "thumbsup"},
        {thumbs + tone, 0, 8, "thumbsup_tone3"},
        {thumbs + emoji_style, 0, 7, "thumbsup"},
        {thumbs + text_style, 0, 0, nullptr},
        {fr + de, 0, 8, "flag_fr"},
        {fr + de, 8, 0, nullptr},
        {man + zwj + woman + zwj + girl, 0, 18, "family"},
        {man + zwj + woman, 0, 4, "man"}, /* not listed whole: its longest listed start */
        {"1" + emoji_style + keycap, 0, 7, "keycap_1"},
        {"1" + keycap, 0, 0, nullptr}, /* unqualified: text */
        {"12", 0, 0, nullptr},
        {"\xC2\xA9", 0, 0, nullptr}, /* text unless its selector says otherwise */
        {"\xC2\xA9" + emoji_style, 0, 5, "copyright"},
        {"\xE4\xB8\xAD", 0, 0, nullptr},
        {thumbs, 1, 0, nullptr}, /* inside a character */
        {":smile:", 0, 7, "smile"},
    };
    for (const auto &c : cases) {
        // Starts as a non-null value so that a lookup finding nothing has to write the null
        // itself.
        const pack_entry *e = reinterpret_cast<const pack_entry *>(1);
        EXPECT_EQ(text_resolve_emoji(pack, c.text.c_str(), c.at, c.text.size(), &e), c.length) << c.text;
        if (c.entry) {
            ASSERT_NE(e, nullptr) << c.text;
            EXPECT_STREQ(e->name, c.entry);
        } else {
            EXPECT_EQ(e, nullptr) << c.text;
        }
    }
    const pack_entry *e = nullptr;
    // The text holds 8 bytes, but a length of 4 hides the tone, so the plain thumb is found.
    EXPECT_EQ(text_resolve_emoji(pack, (thumbs + tone).c_str(), 0, 4, &e), 4u) << "the length bounds the sequence";
    EXPECT_EQ(text_resolve_emoji(nullptr, thumbs.c_str(), 0, 4, &e), 0u);
    EXPECT_EQ(text_resolve_emoji(pack, nullptr, 0, 4, &e), 0u);
    pack_free(pack);
}

// Value initialisation zeroes the fields not set here, and snprintf cuts an overlong string to fit
// and still terminates it.
pack_entry entry(const char *name, const char *keywords, int hidden = 0) {
    pack_entry e{};
    snprintf(e.name, sizeof e.name, "%s", name);
    snprintf(e.keywords, sizeof e.keywords, "%s", keywords);
    e.hidden = (uint8_t)hidden;
    return e;
}

TEST(ComposerTokens, CategoriesAndSearch) {
    struct Case {
        pack_entry e;
        int category;
    };
    // A cat_ keyword decides ahead of the name, so smile with cat_things is a thing. Without one,
    // the words of the name or the keywords decide: dog_face comes out as nature although it also
    // contains "face".
    const Case cases[] = {
        {entry("smile", "cat_things"), EMOJI_CAT_THINGS}, {entry("tropical_drink", ""), EMOJI_CAT_FOOD},
        {entry("green_heart", ""), EMOJI_CAT_SYMBOLS},    {entry("x1", "happy,face"), EMOJI_CAT_FACES},
        {entry("thumbsup", ""), EMOJI_CAT_PEOPLE},        {entry("zz", "qq"), EMOJI_CAT_NONE},
        {entry("dog_face", ""), EMOJI_CAT_NATURE},        {entry("rocket", "cat_nature"), EMOJI_CAT_NATURE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(emoji_category(&c.e), c.category) << c.e.name;

    pack_entry smile = entry("smile", "happy,cat_faces");
    EXPECT_EQ(emoji_matches(&smile, "SMI"), 1);
    // The query may match in the middle of a word, here inside "happy".
    EXPECT_EQ(emoji_matches(&smile, "app"), 1);
    EXPECT_EQ(emoji_matches(&smile, "faces"), 0) << "cat_ keywords are not searched";
    EXPECT_EQ(emoji_matches(&smile, ""), 1);
    EXPECT_EQ(emoji_matches(&smile, "zzz"), 0);
    pack_entry hidden = entry("smile", "", 1);
    // Hidden entries stay out of the results even when there is no query to narrow them.
    EXPECT_EQ(emoji_matches(&hidden, nullptr), 0);

    const char *const words[] = {"red", "heart", nullptr};
    // Underscores separate words just as commas do, so "red" is found in "big_red", and the empty
    // item does no harm. Words are compared whole: "hearts" is not "heart".
    EXPECT_EQ(name_in_list("big_red,,x", words), 1);
    EXPECT_EQ(name_in_list("hearts", words), 0);
    EXPECT_EQ(text_contains_ci("abc", 3, "", 0), 1);
    EXPECT_EQ(text_contains_ci("ab", 2, "abc", 3), 0);
}

}  // namespace
