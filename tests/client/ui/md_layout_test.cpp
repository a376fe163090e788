/* Message text as glyph cells: where a name after "@" or "#" becomes a
 * mention or a tag, which shortcodes become inline emoji, how characters
 * become glyphs, the one-line previews (flattening, cuts, "…"), and the
 * decorations drawn on a line (strike-through, underlines on an own
 * bubble), with a golden of five previews. */
#include "md_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "md_render.h"
#include "md_test_support.h"
#include "tiny_pack.h"

namespace {

using mdtest::MdTest;

class MdGlyphs : public MdTest {
protected:
    /* The glyphs of text laid out with the test's resolver (and the pack
     * when open). */
    std::vector<md_glyph> glyphs(const std::string &text, const md_ctx *mentions, uint8_t flags = 0) {
        std::vector<md_glyph> g(text.size() + 1);
        std::vector<LB_ITEM> items(text.size() + 1);
        size_t n = md_glyphs_from_text(g.data(), items.data(), g.size(), 0, text.c_str(), text.size(), fonts_.font,
                                       MD_GLYPH_PLAIN, nullptr, pack_, lh_, flags, mentions);
        g.resize(n);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(items[i].width, (double)g[i].width) << text;
            EXPECT_EQ(items[i].flags, (uint32_t)(g[i].flags & 3)) << text;
        }
        return g;
    }
    /* One digit per glyph: its style. */
    std::string styles(const std::string &text) {
        std::string s;
        for (const md_glyph &g : glyphs(text, &md_))
            s += (char)('0' + g.style);
        return s;
    }
};

TEST_F(MdGlyphs, NamesAfterSignsAreMentionsOnlyAtAWordStart) {
    struct Case {
        const char *text, *styles;
    } cases[] = {
        {"mail bob@example.com", "00000000000000000000"},  // inside an address
        {"(@alice)", "03333330"},                          // after an opening parenthesis
        {"hi @carol.", "0003333330"},                      // the trailing dot is left out
        {"@bob-", "33330"},
        {"@me", "444"},
        {"@ME!", "0000"},  // the test's resolver knows only "me"; two characters are no user name
        {"#general", "22222222"},
        {"x#general", "000000000"},
        {"@ab", "000"},  // two characters: no user name
        {"@b\xC3\xB8"
         "b",
         "0000"},                   // not ASCII
        {"\xC3\xA9@bob", "00000"},  // after a multi-byte character
        {"a-@bob a_@bob a.@bob", "00000000000000000000"},
        {"#@bob @@bob", "00000000000"},
        {"@", "0"},
        {"@.", "00"},
        {"line\n@bob", "000003333"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(styles(c.text), c.styles) << c.text;
    /* A tag carries its conversation's link; a mention none. */
    std::vector<md_glyph> g = glyphs("#general @bob", &md_);
    ASSERT_EQ(g.size(), 13u);
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(g[i].link, mdtest::kGeneralLink);
    EXPECT_EQ(g[9].link, nullptr);
    /* Without a context (or a resolver) nothing is resolved. */
    EXPECT_EQ(glyphs("@bob", nullptr)[0].style, MD_GLYPH_PLAIN);
    md_ctx no_resolver = md_;
    no_resolver.resolver = nullptr;
    EXPECT_EQ(glyphs("@bob", &no_resolver)[0].style, MD_GLYPH_PLAIN);
}

TEST_F(MdGlyphs, ARangeStartLooksAtThePreviousGlyph) {
    std::vector<md_glyph> g(32);
    std::vector<LB_ITEM> items(32);
    auto run = [&](const char *first, const char *second) {
        size_t n = md_glyphs_from_text(g.data(), items.data(), g.size(), 0, first, strlen(first), fonts_.font, 0,
                                       nullptr, pack_, lh_, 0, &md_);
        size_t m = md_glyphs_from_text(g.data(), items.data(), g.size(), n, second, strlen(second), fonts_.font_bold, 0,
                                       nullptr, pack_, lh_, 0, &md_);
        return m > n ? g[n].style : 99;
    };
    EXPECT_EQ(run("hi ", "@bob"), MD_GLYPH_MENTION);  // after a space glyph
    EXPECT_EQ(run("hi\n", "@bob"), MD_GLYPH_MENTION);
    EXPECT_EQ(run("hi", "@bob"), MD_GLYPH_PLAIN);
    EXPECT_EQ(run("\xC3\xA9", "@bob"), MD_GLYPH_PLAIN);
    open_pack();
    EXPECT_EQ(run(":grin:", "@bob"), MD_GLYPH_PLAIN);  // after an emoji
    EXPECT_EQ(run(":grin: ", "@bob"), MD_GLYPH_MENTION);
}

TEST_F(MdTest, CodeAndLinkSpansResolveNoMentions) {
    const theme_rgb t = theme_color(theme_slot::text);  // white would be an on-accent colour
    /* a mention's colour: the accent, as it reads on the window */
    const theme_rgb accent = theme_text_role(theme_get(), TEXT_ROLE_MENTION, t, theme_color(theme_slot::window));
    auto accent_pixels = [&](const char *text) {
        canvas(200, 40);
        md_draw(&md_, 2, 2, 190, t.r, t.g, t.b, text, nullptr, nullptr);
        int n = 0;
        for (int x = 0; x < 200; x++)
            for (int y = 0; y < 40; y++)
                n += same_rgb(guitest::pixel(target_, x, y), accent);
        return n;
    };
    EXPECT_GT(accent_pixels("@bob"), 5);
    EXPECT_EQ(accent_pixels("`@bob`"), 0);
    EXPECT_EQ(accent_pixels("[@bob](https://example.com)"), 0);
}

TEST_F(MdGlyphs, ShortcodesNeedANameThePackKnows) {
    open_pack();
    std::vector<md_glyph> g = glyphs(":grin:", &md_);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_NE(g[0].emoji, nullptr);
    EXPECT_STREQ(g[0].emoji->name, "grin");
    EXPECT_EQ(g[0].width, lh_);
    EXPECT_EQ(g[0].byte_count, 0);
    EXPECT_EQ(g[0].source_length, 6);
    EXPECT_EQ(g[0].flags, 0);  // no break opportunity

    const std::string long_name = ":" + std::string(33, 'a') + ":";
    struct Case {
        std::string text;
        size_t glyphs;
    } cases[] = {
        {":nope:", 6}, {"::", 2}, {long_name, 35}, {":GRIN:", 6}, {":grin", 5}, {":grin::heart:", 2}, {"a:grin:b", 3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(glyphs(c.text, &md_).size(), c.glyphs) << c.text;
    /* A code block keeps shortcodes as text; inline code does not. */
    EXPECT_EQ(md_char_count(&md_, "```\n:grin:\n```", pack_, 1), 6u);
    EXPECT_EQ(md_char_count(&md_, "`:grin:`", pack_, 1), 1u);
    /* Without a pack nothing is an emoji. */
    emoji_pack *keep = pack_;
    pack_ = nullptr;
    EXPECT_EQ(glyphs(":grin:", &md_).size(), 6u);
    pack_ = keep;
}

/* An emoji typed or pasted as text that the pack lists is one glyph drawn
 * from its picture, as a shortcode is; it copies as it was typed. */
TEST_F(MdGlyphs, EmojiTypedAsTextArePictures) {
    open_pack();
    const std::string thumbs = "\xF0\x9F\x91\x8D", heart = "\xE2\x9D\xA4\xEF\xB8\x8F";
    const std::string grinning = "\xF0\x9F\x98\x80"; /* not in the pack */
    const std::string text = "ok " + thumbs + heart + " " + grinning;
    std::vector<md_glyph> g = glyphs(text, &md_);
    ASSERT_EQ(g.size(), 7u);
    const struct {
        size_t glyph;
        const char *name;
        size_t source;
    } pictures[] = {{3, "thumbsup", 4}, {4, "heart", 6}};
    for (const auto &p : pictures) {
        ASSERT_NE(g[p.glyph].emoji, nullptr) << p.name;
        EXPECT_STREQ(g[p.glyph].emoji->name, p.name);
        EXPECT_EQ(g[p.glyph].source_length, p.source);
        EXPECT_EQ(g[p.glyph].width, lh_);
    }
    EXPECT_EQ(g[6].emoji, nullptr) << "what no pack lists stays a character";
    EXPECT_EQ(md_char_count(&md_, text.c_str(), pack_, 1), 7u);
    char out[64];
    EXPECT_EQ(md_copy_range(&md_, text.c_str(), pack_, 1, 0, 7, out, sizeof out), text.size());
    EXPECT_EQ(std::string(out), text);

    /* Drawn: the thumbsup cell's colour fills the square after "ok ". */
    canvas(200, 40);
    const theme_rgb t = theme_color(theme_slot::text);
    md_draw_line(&md_, 4, 4, 190, t.r, t.g, t.b, nullptr, text.c_str(), 1, pack_, atlas_);
    const float x = 4 + text_width(fonts_.font, "ok ") + lh_ / 2;
    const testsupport::TinyCell &cell = testsupport::tiny_pack_cells(0)[1];
    EXPECT_TRUE(same_rgb(guitest::pixel(target_, (int)x, (int)(4 + lh_ / 2)), cell.r, cell.g, cell.b));
}

TEST_F(MdGlyphs, CharactersBytesAndFlags) {
    std::vector<md_glyph> g = glyphs("a \xC3\xA9\n\xE2\x82\xAC\xF0\x9F\x98\x80\x80", &md_, MD_GLYPH_STRIKE);
    ASSERT_EQ(g.size(), 7u);
    const int bytes[] = {1, 1, 2, 0, 3, 4, 1};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(g[i].byte_count, bytes[i]) << i;
    EXPECT_EQ(g[1].flags, MD_GLYPH_BREAK | MD_GLYPH_STRIKE);  // a space breaks
    EXPECT_EQ(g[3].flags, MD_GLYPH_FORCED);                   // a newline is only a newline
    EXPECT_EQ(g[3].width, 0.0f);
    EXPECT_EQ(g[0].flags, MD_GLYPH_STRIKE);
    EXPECT_STREQ(g[2].bytes, "\xC3\xA9");
    EXPECT_STREQ(g[6].bytes, "\x80");  // the fifth byte of a run starts a glyph of its own
    EXPECT_GT(g[6].width, 0.0f);       // measured as a replacement character
    /* The capacity bounds the glyphs; NULL arrays change nothing. */
    md_glyph two[2];
    LB_ITEM items[2];
    EXPECT_EQ(md_glyphs_from_text(two, items, 2, 0, "abc", 3, fonts_.font, 0, nullptr, nullptr, lh_, 0, nullptr), 2u);
    EXPECT_EQ(md_glyphs_from_text(nullptr, items, 2, 0, "abc", 3, fonts_.font, 0, nullptr, nullptr, lh_, 0, nullptr),
              0u);
}

TEST_F(MdTest, FontsFallBackToTheNearestFace) {
    md_ctx m = md_;
    EXPECT_EQ(md_font_for(&m, MD_STYLE_BOLD | MD_STYLE_ITALIC), fonts_.font_bold_italic);
    EXPECT_EQ(md_font_for(&m, MD_STYLE_CODE | MD_STYLE_BOLD), fonts_.font_mono);
    m.bold_italic = nullptr;
    EXPECT_EQ(md_font_for(&m, MD_STYLE_BOLD | MD_STYLE_ITALIC), fonts_.font_bold);
    m.bold = nullptr;
    EXPECT_EQ(md_font_for(&m, MD_STYLE_BOLD | MD_STYLE_ITALIC), fonts_.font_italic);
    EXPECT_EQ(md_font_for(&m, MD_STYLE_BOLD), fonts_.font);
    m.italic = m.mono = nullptr;
    EXPECT_EQ(md_font_for(&m, MD_STYLE_BOLD | MD_STYLE_ITALIC), fonts_.font);
    EXPECT_EQ(md_font_for(&m, MD_STYLE_CODE), fonts_.font);
    EXPECT_EQ(md_font_for(nullptr, 0), nullptr);
}

TEST_F(MdTest, PreviewsFlattenOntoOneLine) {
    canvas(400, 40);
    struct Case {
        const char *prefix, *text;
        int markdown;
        ALLEGRO_FONT *font;
        const char *as;
    } cases[] = {
        {nullptr, "**bold**", 1, fonts_.font_bold, "bold"},
        {nullptr, "- one\n- two", 1, fonts_.font, "one two"},
        {nullptr, "a\nb\tc", 0, fonts_.font, "a b c"},  // control characters become spaces
        {nullptr, "| a | b |\n|---|---|\n| c | d |", 1, fonts_.font, "a | b | c | d"},
        {"Bob: ", "", 1, fonts_.font, "Bob: "},
        {"", "", 1, fonts_.font, ""},
    };
    for (const Case &c : cases) {
        float w = md_draw_line(&md_, 0, 0, 0, 255, 255, 255, c.prefix, c.text, c.markdown, nullptr, nullptr);
        EXPECT_EQ(w, text_width(c.font, c.as)) << c.text;
        /* Measured without drawing, and given just that room it shows whole. */
        EXPECT_EQ(md_line_width(&md_, c.prefix, c.text, c.markdown, nullptr), w) << c.text;
        if (w > 0) {
            EXPECT_EQ(md_draw_line(&md_, 0, 0, w, 255, 255, 255, c.prefix, c.text, c.markdown, nullptr, nullptr), w)
                << c.text;
        }
    }
    /* Within the limit, with the ellipsis; a limit below "…" draws nothing. */
    const float e = text_width(fonts_.font, MD_ELLIPSIS);
    const char *long_text = "a long line of words that goes on well past any limit";
    for (float limit : {e, e + 1, 60.0f, 200.0f}) {
        float w = md_draw_line(&md_, 0, 0, limit, 255, 255, 255, "Bob: ", long_text, 0, nullptr, nullptr);
        EXPECT_GT(w, 0) << limit;
        EXPECT_LE(w, limit) << limit;
    }
    canvas(400, 40);
    EXPECT_EQ(md_draw_line(&md_, 0, 0, e - 1, 255, 255, 255, "Bob: ", long_text, 0, nullptr, nullptr), 0.0f);
    const theme_rgb bg = theme_color(theme_slot::window);
    for (int x = 0; x < 40; x++)
        for (int y = 0; y < 20; y++)
            ASSERT_TRUE(same_rgb(guitest::pixel(target_, x, y), bg)) << x << "," << y;
    EXPECT_EQ(md_draw_line(nullptr, 0, 0, 0, 0, 0, 0, "a", "b", 0, nullptr, nullptr), 0.0f);
    md_ctx no_font = {};
    EXPECT_EQ(md_draw_line(&no_font, 0, 0, 0, 0, 0, 0, "a", "b", 0, nullptr, nullptr), 0.0f);
    EXPECT_EQ(md_line_width(nullptr, "a", "b", 0, nullptr), 0.0f);
    EXPECT_EQ(md_line_width(&no_font, "a", "b", 0, nullptr), 0.0f);
}

TEST_F(MdTest, APreviewQuoteIsDimmed) {
    canvas(200, 40);
    md_draw_line(&md_, 2, 2, 0, 255, 255, 255, nullptr, "> quoted", 1, nullptr, nullptr);
    int brightest = 0;
    for (int x = 0; x < 100; x++)
        for (int y = 0; y < 30; y++)
            brightest = std::max(brightest, (int)guitest::pixel(target_, x, y).r);
    /* white taken towards the window, still readable on it */
    const theme_rgb window = theme_color(theme_slot::window);
    const theme_rgb dim = theme_text_role(theme_get(), TEXT_ROLE_QUOTE, theme_rgb{255, 255, 255}, window);
    EXPECT_LT(dim.r, 255);
    EXPECT_GE(brightest, dim.r - 10);
    EXPECT_LE(brightest, dim.r);
    EXPECT_GE(color_contrast_ratio(dim, window), THEME_TEXT_MIN_CONTRAST);
}

TEST_F(MdTest, StrikeThroughRunsOnAcrossSpaces) {
    canvas(300, 60);
    md_draw(&md_, 10, 10, 280, 255, 255, 255, "~~two words~~", nullptr, nullptr);
    const int y = (int)(10 + MD_STRIKE_AT * al_get_font_ascent(fonts_.font));
    const int space_mid = (int)(10 + text_width(fonts_.font, "two") + text_width(fonts_.font, " ") / 2);
    bool lit = false;
    for (int dy = 0; dy <= 1; dy++)
        lit = lit || guitest::pixel(target_, space_mid, y + dy).r > 200;
    EXPECT_TRUE(lit) << "no line across the space";
    /* Without strike-through the space stays background. */
    canvas(300, 60);
    md_draw(&md_, 10, 10, 280, 255, 255, 255, "two words", nullptr, nullptr);
    for (int dy = -1; dy <= 1; dy++)
        EXPECT_TRUE(same_rgb(guitest::pixel(target_, space_mid, y + dy), theme_color(theme_slot::window)));
}

TEST_F(MdTest, UnderlinesOnAnOwnBubbleBreakAtSpaces) {
    const theme_rgb own = theme_color(theme_slot::on_own_bubble), bg = theme_color(theme_slot::window);
    const char *text = "[two words](https://example.com) @bob";
    const int y = 10 + al_get_font_ascent(fonts_.font) + 2;
    const float w_two = text_width(fonts_.font, "two"), w_space = text_width(fonts_.font, " ");
    auto row_lit = [&](int x, theme_rgb c) {
        for (int dy = -1; dy <= 1; dy++)
            if (same_rgb(guitest::pixel(target_, x, y + dy), c)) return true;
        return false;
    };
    canvas(300, 60);
    md_draw(&md_, 10, 10, 280, own.r, own.g, own.b, text, nullptr, nullptr);
    EXPECT_TRUE(row_lit(12, own));                                // under "t"
    EXPECT_FALSE(row_lit((int)(10 + w_two + w_space / 2), own));  // the space: a gap
    const float w_link = text_width(fonts_.font, "two words ");
    EXPECT_TRUE(row_lit((int)(10 + w_link + 3), own));  // under the mention
    /* On any other colour links are told by their colour, not a line. */
    const theme_rgb t = theme_color(theme_slot::text);
    canvas(300, 60);
    md_draw(&md_, 10, 10, 280, t.r, t.g, t.b, text, nullptr, nullptr);
    EXPECT_TRUE(row_lit(12, bg));
    EXPECT_TRUE(md_on_accent(al_map_rgb(own.r, own.g, own.b)));
    EXPECT_FALSE(md_on_accent(al_map_rgb(bg.r, bg.g, bg.b)));
}

TEST_F(MdTest, GoldenFivePreviews) {
    open_pack();
    canvas(300, 5 * (int)lh_ + 20);
    const theme_rgb text = theme_color(theme_slot::text);
    struct Row {
        const char *prefix, *text;
        float limit;
    } rows[] = {
        {"Alice: ", "**Meeting** at *noon* :grin:", 0},
        {"You: ", "- milk\n- eggs\n- `bread`", 0},
        {"Bob: ", "> quoted\n\nthen the answer", 0},
        {"Carol: ", "@me look at #general ~~now~~", 0},
        {"Dave: ", "a long message that cannot fit in the row and is cut with an ellipsis", 250},
    };
    float y = 6;
    for (const Row &r : rows) {
        float w = md_draw_line(&md_, 6, y, r.limit, text.r, text.g, text.b, r.prefix, r.text, 1, pack_, atlas_);
        EXPECT_GT(w, 0) << r.text;
        if (r.limit > 0) {
            EXPECT_LE(w, r.limit);
        }
        y += lh_ + 2;
    }
    guitest::expect_matches_golden(target_, "../ui/md_previews");
}

}  // namespace
