/* Markdown layout with DejaVu fonts: the renderer's edge cases as one
 * table, offsets checked against the library's plain text over random
 * markdown, the one-line preview, and one golden of a message with every
 * block type. */
#include <allegro5/allegro_ttf.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "gui_support.h"
#include "q_gui_internal.h"
#include "q_gui_markdown.h"
#include "q_markdown.h"

namespace {

using guitest::GuiTest;

// Returns NULL when the file can't be loaded. Allegro's TTF addon has to be initialised before the
// call.
ALLEGRO_FONT *load(const char *file, int px) {
    return al_load_ttf_font((std::string("/usr/share/fonts/truetype/dejavu/") + file).c_str(), px, 0);
}

// Gives the library's own plain text of the markdown, the reference that the layout's offsets are
// checked against. The length comes from n, and a NULL result becomes an empty string. The buffer
// belongs to the caller and is released with free(), which accepts NULL too.
std::string plain(const std::string &md, int flags) {
    size_t n = 0;
    char *t = md_to_text(md.data(), md.size(), flags, &n);
    std::string s = t ? std::string(t, n) : "";
    free(t);
    return s;
}

// The fonts are static, loaded once for the suite and shared by its tests, while the style is set
// up again for each test, so a test may change its style without affecting the next.
class GuiMarkdownTest : public GuiTest {
protected:
    static void SetUpTestSuite() {
        // The base setup goes first because Allegro has to be running before a font can be loaded.
        GuiTest::SetUpTestSuite();
        fonts_.regular = load("DejaVuSans.ttf", 14);
        fonts_.bold = load("DejaVuSans-Bold.ttf", 14);
        fonts_.italic = load("DejaVuSans-Oblique.ttf", 14);
        fonts_.bold_italic = load("DejaVuSans-BoldOblique.ttf", 14);
        fonts_.mono = load("DejaVuSansMono.ttf", 13);
        fonts_.h1 = load("DejaVuSans-Bold.ttf", 22);
        fonts_.h2 = load("DejaVuSans-Bold.ttf", 18);
        fonts_.h3 = load("DejaVuSans-Bold.ttf", 16);
    }
    static void TearDownTestSuite() {
        // The loop takes the address of each slot so that it can clear the shared pointer after
        // destroying the font. This happens before the base teardown, while Allegro is still up.
        for (ALLEGRO_FONT **f : {&fonts_.regular, &fonts_.bold, &fonts_.italic, &fonts_.bold_italic, &fonts_.mono,
                                 &fonts_.h1, &fonts_.h2, &fonts_.h3}) {
            if (*f) al_destroy_font(*f);
            *f = nullptr;
        }
        GuiTest::TearDownTestSuite();
    }
    void SetUp() override {
        GuiTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so a missing font package
        // shows up as this message and not as wrong measurements.
        ASSERT_NE(fonts_.bold_italic, nullptr) << "DejaVu extra fonts missing (fonts-dejavu-extra)";
        q_gui_md_style_init(&style_, al_map_rgb(20, 20, 20), al_map_rgb(250, 250, 250),
                            (float)al_get_font_line_height(fonts_.regular));
        lh_ = (float)al_get_font_line_height(fonts_.regular);
    }
    // Expected positions are computed from the font's own widths, so the tests hold no pixel
    // numbers tied to one font version.
    float w(const char *s, ALLEGRO_FONT *f = nullptr) { return (float)al_get_text_width(f ? f : fonts_.regular, s); }
    static Q_GUI_MD_FONTS fonts_;
    Q_GUI_MD_STYLE style_;
    float lh_ = 0;
};
Q_GUI_MD_FONTS GuiMarkdownTest::fonts_;

TEST_F(GuiMarkdownTest, EdgeCases) {
    const Q_GUI_MD_FONTS *F = &fonts_;
    const Q_GUI_MD_STYLE *S = &style_;
    EXPECT_EQ(q_gui_md_measure(F, S, 300, ""), 0);
    EXPECT_EQ(q_gui_md_measure(F, S, 300, NULL), 0);
    EXPECT_EQ(q_gui_md_measure(NULL, S, 300, "x"), 0);
    EXPECT_EQ(q_gui_md_measure(F, S, 300, "one line"), lh_);
    // Two paragraphs of one line each with one gap between them: no spacing is added after the
    // last block.
    EXPECT_EQ(q_gui_md_measure(F, S, 300, "a\n\nb"), 2 * lh_ + style_.block_spacing);

    const std::string para = "hello world again";
    // Offsets count bytes of the plain text, and a point past the middle of a character gives the
    // offset after it: half a pixel beyond the middle of 'e' in "hello" gives 2. In the narrow
    // case "hello world" fills the first line, so a point far to its right gives 11, the end of
    // that line, and not the end of the text.
    struct {
        const char *what;
        std::string text;
        float width, px, py;
        size_t want;
    } offsets[] = {
        {"above the text", para, 300, 10, -5, 0},
        {"below the text", para, 300, 10, 100, para.size()},
        {"middle of 'e'", para, 300, w("h") + w("e") / 2 + 0.5f, 3, 2},
        {"right of the first line: the break", para, w("hello world") + 2, 290, 3, 11},
        {"bullet marker maps to the item start", "- one\n- two", 300, 2, lh_ + 3, 6},
        {"list item text after the plain marker", "- one\n- two", 300, style_.indent_step + w("-  ") + 1, 3, 2},
    };
    for (const auto &c : offsets)
        EXPECT_EQ(q_gui_md_offset_at(F, S, 0, 0, c.width, c.text.c_str(), c.px, c.py), c.want) << c.what;
    // The plain text keeps the list markers, which is what makes the last two table rows right:
    // the second item starts at 6, after "- one" and its newline, and the text of the first item
    // starts at 2, after "- ".
    EXPECT_EQ(plain("- one\n- two", style_.parse_flags), "- one\n- two");
    /* Blocks that lay out no line: below them is still the plain text's end. */
    const char *empty_blocks = "# \n\n```odec";
    size_t empty_len = plain(empty_blocks, style_.parse_flags).size();
    // Without this check the next comparison could pass as 0 against 0 and prove nothing.
    EXPECT_GT(empty_len, 0u);
    EXPECT_EQ(q_gui_md_offset_at(F, S, 0, 0, 300, empty_blocks, 5, 500), empty_len);

    /* A link split over two lines is found on both; an image is a link. */
    const char *link = "see [the long link text](https://example.org/x) ok";
    // The line has room for "see the long" and 4 pixels more, so the link breaks after "long" and
    // goes on in the second line.
    float width = w("see the long") + 4;
    char out[64];
    EXPECT_EQ(q_gui_md_link_at(F, S, 0, 0, width, link, w("see t"), 3, out, sizeof out), 1);
    EXPECT_STREQ(out, "https://example.org/x");
    EXPECT_EQ(q_gui_md_link_at(F, S, 0, 0, width, link, 3, lh_ + 3, out, sizeof out), 1);
    // This point is on "see", before the link. A miss returns 0 and also clears the buffer, which
    // still held the earlier target.
    EXPECT_EQ(q_gui_md_link_at(F, S, 0, 0, width, link, 2, 3, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // A buffer of 6 bytes takes five characters and the terminator. The target is cut, yet the hit
    // is still reported as 1.
    EXPECT_EQ(q_gui_md_link_at(F, S, 0, 0, width, link, w("see t"), 3, out, 6), 1);
    EXPECT_STREQ(out, "https");
    // The image flag is set on a copy, so the checks below go on with the unchanged style.
    Q_GUI_MD_STYLE img = style_;
    img.parse_flags |= MD_IMAGES;
    EXPECT_EQ(q_gui_md_link_at(F, &img, 0, 0, 400, "![cat](https://example.org/c.png)", 5, 3, out, sizeof out), 1);
    EXPECT_STREQ(out, "https://example.org/c.png");

    /* The preview: a width below the ellipsis draws nothing; DejaVu has U+2026. */
    float full = q_gui_md_line_width(F, S, "# Title\n\nsome *text*");
    // In the preview the heading is measured in the regular font, its marker is gone, and the
    // break between the blocks counts as one blank. The italic word is summed letter by letter, so
    // kerning between its letters is not part of the expected width.
    EXPECT_FLOAT_EQ(full, w("Title") + w(" ") + w("some ") + w("t", fonts_.italic) + w("e", fonts_.italic) +
                              w("x", fonts_.italic) + w("t", fonts_.italic));
    EXPECT_EQ(q_gui_md_draw_line(F, S, 0, 0, 2, "# Title\n\nsome *text*"), 0);
    // The width has room for "Title so" and the ellipsis but not for the whole line, so the text
    // must be cut. The result has to stay within that width and still reach beyond "Title".
    float drawn = q_gui_md_draw_line(F, S, 0, 0, w("Title so") + w("\xE2\x80\xA6"), "# Title\n\nsome *text*");
    EXPECT_LE(drawn, w("Title so") + w("\xE2\x80\xA6"));
    EXPECT_GT(drawn, w("Title"));
    EXPECT_EQ(q_gui_md_draw_line(F, S, 0, 0, 100, ""), 0);
}

TEST_F(GuiMarkdownTest, OffsetsStayInsideThePlainTextOverRandomMarkdown) {
    const char *pieces[] = {"word ",
                            "**bold** ",
                            "*it* ",
                            "`code` ",
                            "[l](https://a.b/c) ",
                            "\n",
                            "\n\n",
                            "- ",
                            "1. ",
                            "# ",
                            "> ",
                            "| a | b |\n|---|---|\n| c | d |\n",
                            "```\nx\ny\n```\n",
                            "---\n",
                            "\xC3\xA9t\xC3\xA9 ",
                            "~~s~~ ",
                            "  "};
    // The seed is fixed and the output of mt19937 is set by the standard, so each run builds the
    // same documents and a failure can be repeated.
    std::mt19937 rng(34);
    for (int round = 0; round < 60; round++) {
        std::string md;
        // Between 1 and 25 pieces are joined without regard to syntax, which gives markers in the
        // middle of lines, tables after list markers and similar odd mixtures.
        int n = 1 + (int)(rng() % 25);
        for (int i = 0; i < n; i++)
            md += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        size_t len = plain(md, style_.parse_flags).size();
        float width = 60 + (float)(rng() % 300);
        float h = q_gui_md_measure(&fonts_, &style_, width, md.c_str());
        for (int k = 0; k < 30; k++) {
            // The points reach about 20 pixels beyond the text on the left, above and below.
            // Adding 40 to the height also keeps the divisor above zero when nothing was laid out.
            float px = (float)(rng() % 400) - 20, py = (float)(rng() % (int)(h + 40)) - 20;
            size_t off = q_gui_md_offset_at(&fonts_, &style_, 0, 0, width, md.c_str(), px, py);
            ASSERT_LE(off, len) << md << " at " << px << "," << py;
        }
        // One pixel below the measured height must give the very end, which ties q_gui_md_measure
        // and q_gui_md_offset_at to the same layout.
        EXPECT_EQ(q_gui_md_offset_at(&fonts_, &style_, 0, 0, width, md.c_str(), 0, h + 1), len) << md;
    }
    /* The middle of every character of a wrapped paragraph maps back to it. */
    std::string text = "alpha beta gamma delta epsilon zeta eta theta";
    float width = 120;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == ' ') continue;
        /* Find the line and x of character i by probing rows. */
        bool found = false;
        // The scan goes right in steps of half a pixel until the offset becomes i + 1, which
        // happens just after the middle of character i. Six rows are probed because the wrapping
        // decides which line holds the character.
        for (int line = 0; line < 6 && !found; line++)
            for (float x = 0; x < width && !found; x += 0.5f)
                if (q_gui_md_offset_at(&fonts_, &style_, 0, 0, width, text.c_str(), x, line * lh_ + 2) == i + 1) {
                    /* x just passed the middle of i: the middle itself maps to i. */
                    float cw = w(std::string(1, text[i]).c_str());
                    // Half a character width back from x is close to the left edge of character i,
                    // where the offset has to be i again.
                    size_t back =
                        q_gui_md_offset_at(&fonts_, &style_, 0, 0, width, text.c_str(), x - cw / 2, line * lh_ + 2);
                    EXPECT_EQ(back, i) << "char " << i;
                    found = true;
                }
        EXPECT_TRUE(found) << "char " << i;
    }
}

TEST_F(GuiMarkdownTest, MessageWithEveryBlockTypeMatchesGolden) {
    std::string md =
        "# Release notes\n\nThis message has **bold**, *italic*, ***both***, `code`, ~~struck~~ and a "
        "[link](https://example.org/notes).\n\n## Lists\n\n- first item\n- second item with more words to wrap "
        "around the column\n  - nested item\n\n1. one\n2. two\n3. three\n\n### Code\n\n```\nint main(void) {\n"
        "    return 0;\n}\n```\n\n> A quoted line that is long enough to wrap onto a second line of the column.\n\n"
        "| Name | Size | Kind |\n|:-----|-----:|:----:|\n| alpha | 12 | file |\n| beta | 3400 | dir |\n\n---\n\n"
        "Last paragraph with \xC3\xA9t\xC3\xA9 and \xE2\x82\xAC signs.\n";
    while (md.size() < 4096)
        md += "\nFiller paragraph of the message, repeated to reach four kilobytes of text. ";
    // The text is cut to exactly 4096 bytes, possibly in the middle of a sentence. The filler is
    // plain ASCII, so the cut can't split a multi-byte character.
    md.resize(4096);
    float h = q_gui_md_measure(&fonts_, &style_, 380, md.c_str());
    ASSERT_GT(h, 0);
    // The 16 pixels are a margin of 8 above and below the text. A message higher than the limit of
    // 2000 is cut off by the bitmap.
    int bh = std::min(2000, (int)h + 16);
    ALLEGRO_BITMAP *bmp = al_create_bitmap(400, bh);
    ASSERT_NE(bmp, nullptr);
    al_set_target_bitmap(bmp);
    al_clear_to_color(al_map_rgb(250, 250, 250));
    // The column of 380 starts at x 10, which leaves 10 pixels on each side of the 400 wide
    // bitmap. The drawn height must equal the measured one, even where the bitmap cuts the text
    // off.
    float drawn =
        q_gui_md_draw_selected(&fonts_, &style_, 10, 8, 380, md.c_str(), 30, 60, al_map_rgba(50, 100, 200, 120));
    EXPECT_FLOAT_EQ(drawn, h);
    guitest::expect_matches_golden(bmp, "markdown_message");
    // The target goes back to the display before the bitmap is destroyed, so later drawing has a
    // valid target.
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(bmp);
}

}  // namespace
