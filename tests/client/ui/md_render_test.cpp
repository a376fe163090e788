/* The message markdown renderer: block heights and their fonts, list
 * numbering, quotes, tables (columns, the 32-column limit, the sideways
 * offset from the table callback), links and whether their text differs,
 * copies without holes, allocation failures, properties over random
 * markdown with emoji and mentions, and goldens of a 4 KiB message and of
 * a selection across a list and a quote. */
#include "md_render.h"

#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "fault_shim.h"
#include "md_table_scroll.h"
#include "md_test_support.h"
#include "q_utf8.h"

namespace {

using mdtest::MdTest;

// Fixture for tests that read results back as copied text, pixels and heights. The context, pack,
// fonts and target come from MdTest; tests that change the context either work on a copy of md_ or
// set its callback fields for their own run.
class MdRender : public MdTest {
protected:
    // Copies the characters from a to b through md_copy_range and returns them. The buffer starts
    // out full of 0xAA bytes, so a missing terminator makes strlen run past the reported length
    // and fails the check here, in whichever test made the call.
    std::string copy(const std::string &text, uint64_t a, uint64_t b, size_t capacity = 8192, int markdown = 1) {
        std::string out(capacity ? capacity : 1, '\xAA');
        size_t n = md_copy_range(&md_, text.c_str(), pack_, markdown, a, b, out.data(), capacity);
        EXPECT_EQ(n, strlen(out.c_str()));
        return out.c_str();
    }
    /* Everything drawn in [x0, x1) x [y0, y1) is the window colour. */
    bool blank(int x0, int y0, int x1, int y1) {
        // The colour is looked up on each call, so the answer follows the theme that is set at
        // that moment. The far edges x1 and y1 are not read.
        const theme_rgb bg = theme_color(theme_slot::window);
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++)
                if (!same_rgb(guitest::pixel(target_, x, y), bg)) return false;
        return true;
    }
    float gap() { return MD_BLOCK_GAP * lh_; }
    float lh_of(ALLEGRO_FONT *f) { return (float)al_get_font_line_height(f); }
};

// Heights are written as sums of line heights and gaps rather than pixel numbers, so they hold for
// whatever fonts the fixture loads. A width of 400 keeps each case from wrapping; a wrapped line
// would add a height that the sums don't have.
TEST_F(MdRender, BlocksStackWithTheirGapsAndLineHeights) {
    // A table row is one line plus this margin above and below. The two-row table therefore
    // expects 2 * (lh_ + 2 * p), and its delimiter row adds nothing.
    const float p = MD_CELL_MARGIN * lh_;
    struct Case {
        const char *text;
        float height;
    } cases[] = {
        {"", lh_},
        {"one", lh_},
        {"one\n\ntwo", 2 * lh_ + gap()},
        {"# one", lh_of(fonts_.font_h1)},
        {"## one", lh_of(fonts_.font_h2)},
        {"### one", lh_of(fonts_.font_h3)},
        {"#### one", lh_of(fonts_.font_bold)},
        {"> quoted", lh_},
        {"```\ncode\nmore\n```", 2 * lh_},
        {"- a\n- b\n- c", 3 * lh_},  // no gap between items
        {"---", lh_},
        {"| a | b |\n|---|---|\n| 1 | 2 |", 2 * (lh_ + 2 * p)},
        {"# head\n\ntext", lh_of(fonts_.font_h1) + gap() + lh_},
    };
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(md_height(&md_, 400, c.text, nullptr), c.height) << c.text;
    /* Headings fall back to the bold font, then the regular one. */
    md_ctx m = md_;
    // The faces are taken away one after the other on the same copy, so the order matters: first
    // h1 alone is missing and bold steps in, then bold is missing too and only the regular font is
    // left.
    m.h1 = nullptr;
    EXPECT_FLOAT_EQ(md_height(&m, 400, "# one", nullptr), lh_of(fonts_.font_bold));
    m.bold = nullptr;
    EXPECT_FLOAT_EQ(md_height(&m, 400, "# one", nullptr), lh_);
    EXPECT_FLOAT_EQ(md_height(&m, 400, "##### one", nullptr), lh_);
    /* Plain text keeps its markup as text. */
    EXPECT_EQ(md_char_count(&md_, "**b**", nullptr, 0), 5u);
    // As plain text the "# " makes no heading and the blank line is a line rather than a gap: "#
    // one", the empty line and "two" give three regular lines.
    EXPECT_FLOAT_EQ(md_plain_height(&md_, 400, "# one\n\ntwo", nullptr), 3 * lh_);
    /* No context or no regular font: nothing. */
    EXPECT_EQ(md_height(nullptr, 400, "x", nullptr), 0.0f);
    md_ctx none = {};
    EXPECT_EQ(md_height(&none, 400, "x", nullptr), 0.0f);
}

TEST_F(MdRender, AParagraphWithoutTextIsOneEmptyLine) {
    /* A thematic break block has no spans. */
    canvas(200, 60);
    // With no spans at all the returned height is the line height passed in, and no pixel may
    // change. The second call passes 2 * lh_ and expects it back, which shows that the argument
    // counts and not the height of the context's font.
    EXPECT_EQ(md_layout_paragraph(&md_, nullptr, nullptr, nullptr, 0, 5, 5, 190, al_map_rgb(255, 0, 0), 1, nullptr,
                                  nullptr, lh_, nullptr, nullptr),
              lh_);
    EXPECT_TRUE(blank(0, 0, 200, 60));
    // The cast is there because the span's text pointer is not const. The literal must not be
    // written to.
    MD_SPAN empty = {(char *)"", nullptr, 0};
    EXPECT_EQ(md_layout_paragraph(&md_, nullptr, nullptr, &empty, 1, 5, 5, 190, al_map_rgb(255, 0, 0), 1, nullptr,
                                  nullptr, 2 * lh_, nullptr, nullptr),
              2 * lh_);
}

// The number in the source does not reach the screen: a list typed from 3 must match, pixel for
// pixel, one typed from 1. Both texts keep the same words so that only the markers could differ.
TEST_F(MdRender, OrderedListsAreNumberedFromOne) {
    const theme_rgb t = theme_color(theme_slot::text);
    canvas(200, 80);
    md_draw(&md_, 5, 5, 190, t.r, t.g, t.b, "3. three\n4. four", nullptr, nullptr);
    // The first drawing is kept as a separate bitmap because the canvas is set up again for the
    // second one. The clone belongs to this test, which destroys it after the comparison.
    ALLEGRO_BITMAP *from_three = al_clone_bitmap(target_);
    canvas(200, 80);
    md_draw(&md_, 5, 5, 190, t.r, t.g, t.b, "1. three\n2. four", nullptr, nullptr);
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 200; x++) {
            guitest::Rgba a = guitest::pixel(from_three, x, y), b = guitest::pixel(target_, x, y);
            ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
        }
    al_destroy_bitmap(from_three);
    // "three" and "four" make 5 + 4 = 9 characters. Neither the markers nor the break between the
    // items is counted, yet the copy puts a newline between them.
    EXPECT_EQ(md_char_count(&md_, "3. three\n4. four", nullptr, 1), 9u);
    EXPECT_EQ(copy("3. three\n4. four", 0, 9), "three\nfour");
    /* The marker takes room but no characters: the first character's caret
     * stands right of it. */
    float x = 0, y = 0;
    ASSERT_TRUE(md_index_pos(&md_, 0, 0, 400, "- one", nullptr, 1, 0, &x, &y));
    EXPECT_FLOAT_EQ(x, text_width(fonts_.font, MD_BULLET));
}

// Checks the quote from left to right along its line: two columns of bar at x 10 and 11, then
// window colour up to the indent, then text. Bar and text share one dimmed colour.
TEST_F(MdRender, AQuoteHasADimBarAndDimText) {
    canvas(300, 60);
    EXPECT_FLOAT_EQ(md_draw(&md_, 10, 10, 280, 200, 100, 50, "> quoted words", nullptr, nullptr), lh_);
    /* The ink dimmed towards what it is drawn on (no surface given: the
     * window). */
    const theme_rgb dim =
        theme_text_role(theme_get(), TEXT_ROLE_QUOTE, theme_rgb{200, 100, 50}, theme_color(theme_slot::window));
    EXPECT_LT(dim.r, 200);
    const int mid = 10 + (int)(lh_ / 2);
    EXPECT_TRUE(same_rgb(guitest::pixel(target_, 10, mid), dim));
    EXPECT_TRUE(same_rgb(guitest::pixel(target_, 11, mid), dim));
    EXPECT_TRUE(blank(12, 10, (int)(10 + MD_QUOTE_INDENT * lh_), 10 + (int)lh_));
    // Only the red channel is compared. Smoothed glyph edges mix ink with background, so the
    // brightest pixel may fall a little short of the dimmed ink, hence the allowance of 20, but it
    // must not exceed it. The scan starts at x 20, clear of the bar.
    int brightest = 0;
    for (int y = 10; y < 10 + (int)lh_; y++)
        for (int x = 20; x < 200; x++)
            brightest = std::max(brightest, (int)guitest::pixel(target_, x, y).r);
    EXPECT_LE(brightest, dim.r);
    EXPECT_GE(brightest, dim.r - 20);
}

/* A quote, a link and code drawn in the own bubble's ink on its fill, in
 * every theme: the strongest pixel of each reads at 4.5:1 against the fill
 * (a quote of 7/10 white on the default theme's blue read at 2.31); an
 * emoji there stands on its backing. */
TEST_F(MdRender, RolesReadOnTheBubbleTheyAreDrawnOn) {
    open_pack();
    for (unsigned t = 0; t < THEME_COUNT; t++) {
        SCOPED_TRACE(theme_name(t));
        // The theme has to be switched before anything is drawn, and the palette below is asked
        // for the same index, so that ink, fill and roles all belong to one theme.
        theme_set(t);
        for (unsigned kind = 0; kind < BUBBLE_KIND_COUNT; kind++) {
            SCOPED_TRACE(kind);
            const bubble_palette p = theme_bubble_palette(t, kind);
            // A copy, so the surface set for this bubble does not stay behind in the fixture's
            // context for the next round.
            md_ctx md = md_;
            md_ctx_set_surface(&md, p.fill);
            for (const char *text : {"> quoted words", "[a link](https://example.org)", "`code span`"}) {
                SCOPED_TRACE(text);
                canvas(300, 60);
                al_clear_to_color(al_map_rgb(p.fill.r, p.fill.g, p.fill.b));
                md_draw(&md, 10, 10, 280, p.ink.r, p.ink.g, p.ink.b, text, nullptr, nullptr);
                // 1.0 is the contrast of a colour with itself, the lowest there is. The strongest
                // pixel is taken because smoothed edges read weaker than the stroke itself. The
                // scan starts right of the quote's indent, so its bar cannot stand in for faint
                // text.
                double best = 1.0;
                for (int y = 10; y < 10 + (int)lh_; y++)
                    for (int x = 10 + (int)(MD_QUOTE_INDENT * lh_); x < 200; x++) {
                        const guitest::Rgba px = guitest::pixel(target_, x, y);
                        best = std::max(best, color_contrast_ratio(theme_rgb{px.r, px.g, px.b}, p.fill));
                    }
                EXPECT_GE(best, THEME_TEXT_MIN_CONTRAST);
            }
            /* The emoji's backing: the panel colour round the cell (here
             * just above its middle), on a strong fill only. */
            canvas(300, 60);
            al_clear_to_color(al_map_rgb(p.fill.r, p.fill.g, p.fill.b));
            md_draw(&md, 10, 20, 280, p.ink.r, p.ink.g, p.ink.b, ":grin:", pack_, atlas_);
            theme_rgb backing;
            // The backing colour is used only when the call reports that there is one; otherwise
            // the pixel has to be the bare fill. The emoji is drawn at y 20 and the pixel read at
            // y 19, just outside the picture, where only a backing could have changed it.
            const int backed = theme_emoji_backing(t, p.fill, &backing);
            EXPECT_TRUE(same_rgb(guitest::pixel(target_, 10 + (int)(lh_ / 2), 19), backed ? backing : p.fill));
        }
    }
}

TEST_F(MdRender, TablesLayOutColumnsOfCells) {
    const char *table = "| head | b |\n|---|---|\n| 1 | two words |";
    // "head", "b", "1" and "two words" give 4 + 1 + 1 + 9 = 15 characters. The newlines in the
    // copy separate cells and are not part of the count, so copying 0 to 15 takes the whole table.
    EXPECT_EQ(md_char_count(&md_, table, nullptr, 1), 15u);
    EXPECT_EQ(copy(table, 0, 15), "head\nb\n1\ntwo words");
    /* A point in the second column finds its character there. */
    for (uint64_t i = 0; i <= 15; i++) {
        // Goes from index to position and back, up to and including 15, the caret after the last
        // character. The half pixel moves the point off the shared edge into the character and its
        // line, while staying close enough to the left side to give the same index.
        float x = 0, y = 0;
        ASSERT_TRUE(md_index_pos(&md_, 3, 4, 400, table, nullptr, 1, i, &x, &y)) << i;
        EXPECT_EQ(md_index_at(&md_, 3, 4, 400, table, nullptr, 1, x + 0.5f, y + 0.5f), i) << i;
    }
    /* Columns past the 32nd are skipped; a table wider than the text
     * reserves its bar. */
    std::string head = "|", delim = "|", row = "|";
    // Taking c modulo 10 keeps every header at two characters and every body cell at one. Each
    // column then counts 3, so 32 columns give 96, and a 33rd that slipped in would give 99.
    for (int c = 0; c < 33; c++) {
        head += " h" + std::to_string(c % 10) + " |";
        delim += "---|";
        row += " " + std::to_string(c % 10) + " |";
    }
    std::string wide = head + "\n" + delim + "\n" + row;
    EXPECT_EQ(md_char_count(&md_, wide.c_str(), nullptr, 1), 32u * 3);
    const float p = MD_CELL_MARGIN * lh_;
    EXPECT_FLOAT_EQ(md_height(&md_, 300, wide.c_str(), nullptr), 2 * (lh_ + 2 * p) + MD_TABLE_BAR * lh_);
}

// Records what the renderer passes to the table callback and holds the offset to hand back. The
// two lists grow with every call, while visible, total and bar keep only the values of the latest
// one.
struct ScrollLog {
    std::vector<uint64_t> index;
    std::vector<int> draw;
    float visible = 0, total = 0, bar = 0;
    float answer = 0;
};

// Has the signature that md_ctx expects of table_scroll and finds its log through the context's
// user pointer. The log must therefore outlive every call made with that context.
float scroll_cb(void *user, uint64_t index, float, float, float visible, float, float total, float bar, int draw, int) {
    ScrollLog *log = (ScrollLog *)user;
    log->index.push_back(index);
    log->draw.push_back(draw);
    log->visible = visible;
    log->total = total;
    log->bar = bar;
    return log->answer;
}

TEST_F(MdRender, WideTablesScrollByTheCallbacksOffset) {
    const std::string table = "| a long header cell | another long one | and a third |\n|---|---|---|\n| x | y | z |";
    const std::string two = table + "\n\ntext\n\n" + table;
    // Two copies of one table with text between them show that the index counts tables within the
    // message, from 0, and not blocks: the second table gets 1 although a paragraph stands before
    // it.
    ScrollLog log;
    md_.table_scroll = scroll_cb;
    md_.user = &log;
    md_height(&md_, 150, two.c_str(), nullptr);
    EXPECT_TRUE(log.index.empty());  // measuring asks nothing
    canvas(200, 300);
    md_draw(&md_, 0, 0, 150, 200, 200, 200, two.c_str(), nullptr, nullptr);
    ASSERT_EQ(log.index.size(), 2u);
    EXPECT_EQ(log.index[0], 0u);
    EXPECT_EQ(log.index[1], 1u);
    EXPECT_EQ(log.draw[0], 1);
    EXPECT_EQ(log.visible, 150.0f);
    EXPECT_GT(log.total, 150.0f);
    EXPECT_EQ(log.bar, MD_TABLE_BAR * lh_);

    /* The offset moves the cells, kept between 0 and the overflow. */
    const float p = MD_CELL_MARGIN * lh_;
    float x = 0, y = 0;
    // The first character normally stands at the cell margin p, so an offset of 30 puts it at p -
    // 30. The later answers test the limits: 1e9 is cut to total - 150, the part that does not
    // fit, and -5 counts as 0.
    log.answer = 30;
    ASSERT_TRUE(md_index_pos(&md_, 0, 0, 150, table.c_str(), nullptr, 1, 0, &x, &y));
    EXPECT_FLOAT_EQ(x, p - 30);
    log.answer = 1e9f;
    ASSERT_TRUE(md_index_pos(&md_, 0, 0, 150, table.c_str(), nullptr, 1, 0, &x, &y));
    EXPECT_FLOAT_EQ(x, p - (log.total - 150));
    // Every comparison with NaN is false, so limits made only of comparisons can let it through
    // and spoil all positions after it. It has to count as no offset.
    log.answer = NAN;
    ASSERT_TRUE(md_index_pos(&md_, 0, 0, 150, table.c_str(), nullptr, 1, 0, &x, &y));
    EXPECT_FLOAT_EQ(x, p);
    log.answer = -5;
    ASSERT_TRUE(md_index_pos(&md_, 0, 0, 150, table.c_str(), nullptr, 1, 0, &x, &y));
    EXPECT_FLOAT_EQ(x, p);
    /* A table that fits asks nothing. */
    log.index.clear();
    md_draw(&md_, 0, 0, 150, 200, 200, 200, "| a | b |\n|---|---|\n| c | d |", nullptr, nullptr);
    EXPECT_TRUE(log.index.empty());
    /* Drawing stays inside the table's visible width. */
    canvas(300, 100);
    log.answer = 0;
    md_draw(&md_, 10, 10, 150, 200, 200, 200, table.c_str(), nullptr, nullptr);
    // The table's right edge is at 10 + 150 = 160; two pixels are left for smoothing. Nothing may
    // appear beyond them, although the cells themselves are wider than the table's room.
    EXPECT_TRUE(blank(162, 0, 300, 100));
}

TEST_F(MdRender, LinksGiveTheirWholeTarget) {
    const char *text = "see [the site](https://example.com/a) or https://example.org/b";
    // Widths are measured on the visible words, since the brackets and the target take no room on
    // the line. Adding 3 pixels to them later puts the point inside the first letter of the link.
    const float w_see = text_width(fonts_.font, "see ");
    const float w_to_auto = text_width(fonts_.font, "see the site or ");
    char out[64] = "junk";
    int differs = -1;
    EXPECT_EQ(md_link_at(&md_, 0, 0, 800, text, nullptr, w_see + 3, lh_ / 2, out, sizeof out, &differs), 1);
    EXPECT_STREQ(out, "https://example.com/a");
    EXPECT_EQ(differs, 1);  // shown as "the site"
    EXPECT_EQ(md_link_at(&md_, 0, 0, 800, text, nullptr, w_to_auto + 3, lh_ / 2, out, sizeof out, &differs), 1);
    EXPECT_STREQ(out, "https://example.org/b");
    EXPECT_EQ(differs, 0);  // shown as itself
    // The point is over "see". A miss also resets both outputs, so the address and the flag of the
    // preceding hit cannot be mistaken for an answer.
    EXPECT_EQ(md_link_at(&md_, 0, 0, 800, text, nullptr, 2, lh_ / 2, out, sizeof out, &differs), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(differs, 0);
    EXPECT_EQ(md_link_at(&md_, 0, 0, 800, text, nullptr, w_see + 3, lh_ * 1.5f, out, sizeof out, nullptr), 0);

    /* A target that does not fit whole is no link: a cut address is
     * another address. */
    const size_t need = strlen("https://example.com/a") + 1;
    // need includes the terminator. One byte less gives 0 and an empty string instead of a
    // shortened address.
    EXPECT_EQ(md_link_at(&md_, 0, 0, 800, text, nullptr, w_see + 3, lh_ / 2, out, need, nullptr), 1);
    EXPECT_EQ(md_link_at(&md_, 0, 0, 800, text, nullptr, w_see + 3, lh_ / 2, out, need - 1, nullptr), 0);
    EXPECT_STREQ(out, "");
    /* Without a buffer: only whether a link is there. */
    EXPECT_EQ(md_link_at(&md_, 0, 0, 800, text, nullptr, w_see + 3, lh_ / 2, nullptr, 0, nullptr), 1);

    /* Conversation tags are links too, also in plain text; markdown links
     * are not, there. */
    EXPECT_EQ(md_plain_link_at(&md_, 0, 0, 800, "#general", nullptr, 3, lh_ / 2, out, sizeof out), 1);
    EXPECT_STREQ(out, mdtest::kGeneralLink);
    EXPECT_EQ(md_plain_link_at(&md_, 0, 0, 800, "[a](https://x.org)", nullptr, 3, lh_ / 2, out, sizeof out), 0);
    /* A link query outside a table never reaches its cells. */
    const char *table = "| [x](https://example.com/t) | b |\n|---|---|\n| c | d |";
    const float p = MD_CELL_MARGIN * lh_;
    EXPECT_EQ(md_link_at(&md_, 0, 0, 400, table, nullptr, p + 2, p + 2, out, sizeof out, nullptr), 1);
    // Same point, but the table now starts at x 50, to the right of it.
    EXPECT_EQ(md_link_at(&md_, 50, 0, 400, table, nullptr, p + 2, p + 2, out, sizeof out, nullptr), 0);
}

TEST_F(MdRender, CopiesNeverEndInsideACharacterNorSkipOne) {
    open_pack();
    // The literal is split after the accented letter because a hex escape takes in every hex digit
    // that follows, and "b" is one. By index the text is a 0, é 1, b 2, space 3, the emoji 4,
    // space 5 and c 6, seven characters in all.
    const std::string text =
        "a\xC3\xA9"
        "b :grin: c";
    // The capacity includes the terminator: "a" and "é" need 1 + 2 + 1 = 4 bytes, so 3 bytes hold
    // only "a". Going on to "b", which would fit, would leave a hole in the copied text.
    EXPECT_EQ(copy(text, 0, 3, 3, 0), "a");  // "é" does not fit: the copy ends, "b" is not taken
    EXPECT_EQ(copy(text, 0, 3, 4, 0), "a\xC3\xA9");
    EXPECT_EQ(copy(text, 0, 3, 5, 0),
              "a\xC3\xA9"
              "b");
    EXPECT_EQ(copy(text, 4, 5, 64, 0), ":grin:");
    EXPECT_EQ(copy(text, 7, 0, 64, 0), text);  // bounds in either order
    EXPECT_EQ(copy(text, 4, 5, 6, 0), "");     // the shortcode needs 7 bytes with its NUL
    EXPECT_EQ(copy(text, 2, 2, 64, 0), "");
    EXPECT_EQ(copy("one\n\ntwo", 0, 6, 4), "one");  // the newline between paragraphs does not fit
    // Three letters, the newline, one more letter and the terminator fill the 6 bytes exactly.
    EXPECT_EQ(copy("one\n\ntwo", 0, 6, 6), "one\nt");
    EXPECT_EQ(md_copy_range(&md_, "abc", nullptr, 0, 0, 3, nullptr, 10), 0u);
    // A capacity of 0 leaves the buffer alone, while a capacity of 1 has room for the terminator
    // and must write it. The returned length is 0 both times, so the byte itself is checked.
    char one[1] = {'x'};
    EXPECT_EQ(md_copy_range(&md_, "abc", nullptr, 0, 0, 3, one, 0), 0u);
    EXPECT_EQ(one[0], 'x');  // nothing written
    EXPECT_EQ(md_copy_range(&md_, "abc", nullptr, 0, 0, 3, one, 1), 0u);
    EXPECT_EQ(one[0], 0);
}

TEST_F(MdRender, WordsAndCaretPositions) {
    uint64_t s = 9, e = 9;
    // Without its markup the text has "say" at 0 to 3, a space at 3, and "héllo" from 4 up to but
    // not including 9. Indices count characters, so the two-byte é is one step.
    EXPECT_EQ(md_word_at(&md_, "**say** h\xC3\xA9llo, world", nullptr, 1, 5, &s, &e), 1);
    EXPECT_EQ(s, 4u);
    EXPECT_EQ(e, 9u);
    EXPECT_EQ(md_word_at(&md_, "a , b", nullptr, 0, 2, &s, &e), 0);  // between punctuation and spaces
    EXPECT_EQ(s, 4u);                                                // untouched
    // Index 3 is both the end of "one" and the start of "two", as the break between items has no
    // index. The word before it is the one returned.
    EXPECT_EQ(md_word_at(&md_, "- one\n- two", nullptr, 1, 3, &s, &e), 1);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 3u);
    EXPECT_EQ(md_word_at(&md_, "abc", nullptr, 0, 4, &s, &e), 0);
    float x = 7, y = 7;
    EXPECT_EQ(md_index_pos(&md_, 0, 0, 400, "abc", nullptr, 0, 4, &x, &y), 0);
    EXPECT_EQ(x, 7.0f);
    /* An empty line inside a code block has its own caret line. */
    const char *code = "```\none\n\nthree\n```";
    // Newlines inside a code block do count: "one" is 0 to 2, its newline 3, and index 4 is the
    // empty second line. Its caret stands one line down at the code indent.
    ASSERT_TRUE(md_index_pos(&md_, 0, 0, 400, code, nullptr, 1, 4, &x, &y));
    EXPECT_FLOAT_EQ(y, lh_);
    EXPECT_FLOAT_EQ(x, MD_CODE_INDENT * lh_);
    // Index 4 is the end of the text, after the final newline, so the caret stands at the start of
    // a second line that has no characters.
    ASSERT_TRUE(md_index_pos(&md_, 0, 0, 400, "end\n", nullptr, 0, 4, &x, &y));
    EXPECT_FLOAT_EQ(y, lh_);
    EXPECT_FLOAT_EQ(x, 0);
}

TEST_F(MdRender, AFailedGlyphAllocationIsOneEmptyLine) {
    const char *text = "words that wrap over several lines of a narrow column";
    canvas(200, 200);
    const theme_rgb t = theme_color(theme_slot::text);
    // Arms a failure of the next allocation, so nothing else that allocates may come between this
    // and the draw. The fired count afterwards proves that the draw really met the failure.
    fault::fail_next_alloc();
    EXPECT_EQ(md_plain_draw(&md_, 0, 0, 60, t.r, t.g, t.b, text, nullptr, nullptr), lh_);
    EXPECT_EQ(fault::fired(fault::ALLOC), 1);
    fault::clear();
    EXPECT_TRUE(blank(0, 0, 200, 200));
    // With allocations working again the same text is more than three lines high, so the single
    // line returned above came from the failure and not from the text.
    EXPECT_GT(md_plain_height(&md_, 60, text, nullptr), 3 * lh_);
    /* Any allocation failing anywhere in a table's walk gives a sane
     * height and never a crash; a table left without its rows (as when its
     * column alignments cannot be had) is one empty line. */
    const char *table = "| a | b |\n|---|---|\n| c | d |";
    const float whole = md_height(&md_, 300, table, nullptr);
    int empty_tables = 0;
    // Each round lets skip allocations succeed and fails the one after, moving the failure one
    // step further through the walk. The first round in which nothing fires has passed the last
    // allocation; its height must equal the undisturbed one, and the loop ends.
    for (int skip = 0; skip < 400; skip++) {
        fault::arm(fault::ALLOC, skip, 1);
        float h = md_height(&md_, 300, table, nullptr);
        const int fired = fault::fired(fault::ALLOC);
        fault::clear();
        ASSERT_TRUE(std::isfinite(h)) << skip;
        ASSERT_GE(h, lh_) << skip;
        if (!fired) {
            EXPECT_EQ(h, whole);
            break;
        }
        // An intact table is two rows with margins, so a height of exactly one line means that the
        // rows were lost. At least one round must have ended that way.
        empty_tables += h == lh_;
    }
    EXPECT_GT(empty_tables, 0);
}

/* ---- properties over random markdown ---- */

std::string random_markdown(std::mt19937 &rng) {
    // None of the words contains a marker that the copy test looks for (a star, a backtick, a
    // tilde, a bullet, or a hash followed by a space), so finding one in a copy means that markup
    // leaked. New words must keep to this. The list mixes multi-byte letters, an emoji, mentions,
    // a tag, and a shortcode beside a name that must stay text.
    static const char *const words[] = {
        "alpha",  "beta", "d\xC3\xA9lta", "\xCF\x89mega", "\xF0\x9F\x98\x80", "x",   "longerwordhere",
        "@alice", "@me",  ":grin:",       ":nope:",       "#general",         "a-b", "ok.",
        "(see)",  "co,ma"};
    auto word = [&]() { return std::string(words[rng() % (sizeof words / sizeof *words)]); };
    // Five of the eight draws give styled text or a link, the other three a bare word.
    auto inline_piece = [&]() {
        switch (rng() % 8) {
            case 0:
                return "**" + word() + " " + word() + "**";
            case 1:
                return "*" + word() + "*";
            case 2:
                return "`" + word() + "`";
            case 3:
                return "~~" + word() + " " + word() + "~~";
            case 4:
                return "[" + word() + "](https://example.com/" + std::to_string(rng() % 100) + ")";
            default:
                return word();
        }
    };
    auto prose = [&](int most) {
        std::string s;
        int n = 1 + (int)(rng() % most);
        for (int i = 0; i < n; i++)
            s += (i ? " " : "") + inline_piece();
        return s;
    };
    std::string text;
    int blocks = 1 + (int)(rng() % 6);
    for (int b = 0; b < blocks; b++) {
        if (b) text += "\n\n";
        // Draws 5 and 6 both fall to the default, so plain paragraphs are the likeliest block.
        // Blocks are kept apart by a blank line; without it a paragraph would run on into a quote
        // or list item before it.
        switch (rng() % 7) {
            case 0:
                text += "> " + prose(12);
                break;
            case 1:
                // The marker is drawn for each item, so bullets and numbers can alternate within
                // one run, which makes markdown end one list and begin another without a blank
                // line.
                for (int i = 0, n = 1 + (int)(rng() % 4); i < n; i++)
                    text += (i ? "\n" : "") + std::string(rng() % 2 ? "- " : "1. ") + prose(5);
                break;
            case 2:
                text += std::string(1 + rng() % 4, '#') + " " + prose(4);
                break;
            case 3:
                // The block holds an empty line on purpose: it has a caret position of its own,
                // which the point mapping must find again.
                text += "```\n" + word() + " " + word() + "\n\n" + word() + "\n```";
                break;
            case 4: {
                int cols = 1 + (int)(rng() % 3);
                std::string head = "|", delim = "|";
                for (int c = 0; c < cols; c++) {
                    head += " " + prose(2) + " |";
                    delim += "---|";
                }
                text += head + "\n" + delim;
                // There may be no body rows at all, which leaves a table of only a header and its
                // delimiter.
                for (int r = 0, n = (int)(rng() % 3); r < n; r++) {
                    text += "\n|";
                    for (int c = 0; c < cols; c++)
                        text += " " + prose(3) + " |";
                }
                break;
            }
            default:
                text += prose(20);
                break;
        }
    }
    return text;
}

TEST_F(MdRender, RandomMarkdownCopiesCleanlyAndMapsPointsBack) {
    open_pack();
    // A fixed seed gives the same texts on every run. All rounds draw from this one generator, so
    // a change to the word list or to any choice above changes the texts that follow.
    std::mt19937 rng(4101);
    for (int round = 0; round < 150; round++) {
        const std::string text = random_markdown(rng);
        const uint64_t count = md_char_count(&md_, text.c_str(), pack_, 1);
        const std::string all = copy(text, 0, count, 65536);
        ASSERT_TRUE(q_utf8_valid(all.data(), all.size())) << text;
        for (const char *marker : {"*", "`", "~", "\xE2\x80\xA2", "# "})
            ASSERT_EQ(all.find(marker), std::string::npos) << marker << " in a copy of\n" << text << "\n=>\n" << all;
        // Every caret position, the end included, must map back to its own index through wrapping,
        // lists, quotes, code and table cells. Two indices sharing one place, or an index that
        // cannot be reached, would fail here.
        for (uint64_t i = 0; i <= count; i++) {
            float x = 0, y = 0;
            ASSERT_TRUE(md_index_pos(&md_, 5, 7, 300, text.c_str(), pack_, 1, i, &x, &y)) << i << " of\n" << text;
            ASSERT_EQ(md_index_at(&md_, 5, 7, 300, text.c_str(), pack_, 1, x + 0.5f, y + 0.5f), i)
                << "at (" << x << "," << y << ") of\n"
                << text;
        }
        // A point one pixel below the message gives the end of the text, so a selection dragged
        // past the bottom takes in everything.
        ASSERT_EQ(
            md_index_at(&md_, 5, 7, 300, text.c_str(), pack_, 1, 10, 7 + md_height(&md_, 300, text.c_str(), pack_) + 1),
            count);
    }
}

/* ---- goldens ---- */

md_table_scroll *g_tables;
// Fits md_table_scroll_cb to the context's callback type. It ignores the user pointer and takes
// the state from g_tables, which must point to a live object whenever a context with this callback
// draws or is asked for a position.
float table_scroll_adapter(void *, uint64_t index, float x, float y, float vw, float h, float tw, float bar, int draw,
                           int on_accent) {
    return md_table_scroll_cb(g_tables, index, x, y, vw, h, tw, bar, draw, on_accent);
}

std::string four_kib_message() {
    std::string text =
        "# Release notes\n\n"
        "## What changed\n\n"
        "### In detail\n\n"
        "Text with **bold**, *italic*, ***both***, `inline code`, ~~struck words~~, a [link](https://example.com/page) "
        "and https://example.org, emoji :grin: :heart: :thumbsup: inline, @me, @alice and #general.\n\n"
        "> A quote that runs over more than one line of the bubble, so that its bar is taller than a line.\n\n"
        "```\ncode block line one\n  indented, :grin: stays text\n```\n\n"
        "- first item\n- second **item** :thumbsup:\n- third, with a longer text that wraps onto another line\n\n"
        "3. numbered from one\n4. whatever the text says\n\n"
        "| Name | Role | Notes on the member | Joined | Devices |\n|---|---|---|---|---|\n"
        "| alice | admin | runs the instance | 2021 | 3 |\n| bob | member | :grin: | 2023 | 1 |\n\n";
    // The filler runs past 4096 bytes and is then cut to exactly that. The blocks before it are
    // shorter than the limit, so the cut falls in the filler, and as all the text is ASCII it
    // cannot split a character.
    while (text.size() < 4096)
        text +=
            "More text to fill the message up to four kibibytes, with *some* **style** and an "
            "occasional :heart: along the way. ";
    return text.substr(0, 4096);
}

TEST_F(MdRender, GoldenFourKibMessageWithEveryBlock) {
    open_pack();
    md_table_scroll tables = {};
    g_tables = &tables;
    md_.table_scroll = table_scroll_adapter;
    // The slot written next is keyed by this seed, so the 7 here and the 7 in that key have to
    // stay equal; otherwise the table would not be drawn at the offset of 40.
    tables.seed = 7;
    *md_table_scroll_slot(&tables, 7 * MD_TABLE_KEY_FACTOR + 1) = 40;  // the first table of this message
    const std::string text = four_kib_message();
    ASSERT_EQ(text.size(), 4096u);
    const float width = 440;
    // Measured first because the canvas needs the height: h plus 10 pixels above and below. The
    // draw must then return the same value, which ties measuring and drawing together.
    const float h = md_height(&md_, width, text.c_str(), pack_);
    canvas(460, (int)ceilf(h) + 20);
    const theme_rgb t = theme_color(theme_slot::text);
    // Starts the list of tables seen in this frame afresh. md_draw fills it through the callback,
    // and md_table_scroll_draw comes after that, when the message's one table is known.
    tables.frame_count = 0;
    EXPECT_FLOAT_EQ(md_draw(&md_, 10, 10, width, t.r, t.g, t.b, text.c_str(), pack_, atlas_), h);
    ASSERT_EQ(tables.frame_count, 1u);
    md_table_scroll_draw(&tables, 0, h + 20);
    guitest::expect_matches_golden(target_, "../ui/md_message_4k");
}

TEST_F(MdRender, GoldenSelectionAcrossAListAndAQuote) {
    const char *text = "- first item\n- second item\n\n> a quoted line\n\nafter";
    canvas(240, 120);
    const theme_rgb t = theme_color(theme_slot::text);
    // The selection goes down before the text so that its fill lies behind the letters. "first "
    // ends at 6, the two items end at 10 and 21, and "a quoted" adds 8 more, so 6 to 29 starts
    // inside the first item and ends inside the quote.
    md_draw_selection(&md_, 10, 10, 220, text, nullptr, 1, 6, 29, theme_al_color(theme_slot::selection));
    md_draw(&md_, 10, 10, 220, t.r, t.g, t.b, text, nullptr, nullptr);
    guitest::expect_matches_golden(target_, "../ui/md_selection_list_quote");
    EXPECT_EQ(copy(text, 6, 29), "item\nsecond item\na quoted");
    /* Equal bounds draw nothing. */
    canvas(240, 120);
    md_draw_selection(&md_, 10, 10, 220, text, nullptr, 1, 8, 8, al_map_rgb(255, 0, 0));
    EXPECT_TRUE(blank(0, 0, 240, 120));
}

}  // namespace
