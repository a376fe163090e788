/* Markdown reader: block and inline rules as one table of cases, limits,
 * the text output, CommonMark agreement through Debian's cmark, and bounded
 * time on adversarial input. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "q_markdown.h"
#include "q_url.h"
#include "test_support.h"

namespace {

// The letters come in a fixed order whatever the nesting was, so code inside italic, bold and
// strike reads "bics".
std::string style_letters(uint32_t s) {
    std::string out;
    if (s & MD_STYLE_BOLD) out += 'b';
    if (s & MD_STYLE_ITALIC) out += 'i';
    if (s & MD_STYLE_CODE) out += 'c';
    if (s & MD_STYLE_LINK) out += 'l';
    if (s & MD_STYLE_STRIKE) out += 's';
    if (s & MD_STYLE_IMAGE) out += 'm';
    return out;
}

/* Spans as "text" (plain) or "styles:text" with ">link" when there is one, joined by "|". */
std::string dump_spans(const MD_SPAN_LIST &l) {
    std::string out;
    for (size_t i = 0; i < l.count; i++) {
        if (i) out += '|';
        const MD_SPAN &s = l.spans[i];
        if (s.style) out += style_letters(s.style) + ":";
        out += s.text;
        // A null link prints no ">", which tells an image whose target was refused from one that
        // kept it.
        if (s.link) out += std::string(">") + s.link;
    }
    return out;
}

std::string dump_block(const MD_BLOCK &b) {
    std::string out;
    // Depth 0 prints nothing, so only nested blocks carry a prefix such as "d1:".
    if (b.depth) out += "d" + std::to_string(b.depth) + ":";
    switch (b.type) {
        case MD_BLOCK_PARAGRAPH:
            return out + "P(" + dump_spans(b.spans) + ")";
        case MD_BLOCK_QUOTE:
            return out + "Q(" + dump_spans(b.spans) + ")";
        case MD_BLOCK_HEADING:
            return out + "H" + std::to_string(b.level) + "(" + dump_spans(b.spans) + ")";
        case MD_BLOCK_CODE:
            // Null text gets a mark of its own, so it cannot pass for an empty code block, which
            // prints as "C()".
            return out + "C(" + (b.text ? b.text : "<null>") + ")";
        case MD_BLOCK_BREAK:
            return out + "BR";
        case MD_BLOCK_BULLET_LIST:
        case MD_BLOCK_ORDERED_LIST: {
            // The stored start is printed as it is. Without MD_INDENT it stays 0, so "1. a" gives
            // OL0.
            out += b.type == MD_BLOCK_BULLET_LIST ? "UL" : "OL" + std::to_string(b.start);
            out += "{";
            for (size_t k = 0; k < b.item_count; k++)
                out += (k ? ";" : "") + dump_spans(b.items[k]);
            return out + "}";
        }
        // Cells lie row after row in items, header first, and item_count counts cells and not
        // rows. The digits in "<>" are the alignments by column: 0 for left or none, 1 for centre,
        // 2 for right.
        case MD_BLOCK_TABLE: {
            out += "T" + std::to_string(b.columns) + "<";
            for (size_t k = 0; k < b.columns; k++)
                out += std::to_string(b.align[k]);
            out += ">[";
            for (size_t k = 0; k < b.item_count; k++)
                out += (k ? "," : "") + dump_spans(b.items[k]);
            return out + "]";
        }
    }
    // Reached only by a block type that no case above handles, so a new type shows up as "?" in a
    // failing comparison.
    return out + "?";
}

// Everything needed is copied into the string before the document is freed, so callers own
// nothing.
std::string dump(const std::string &text, int flags) {
    MD_DOC doc = {};
    md_parse(text.data(), text.size(), flags, &doc);
    std::string out;
    for (size_t i = 0; i < doc.count; i++)
        out += (i ? " / " : "") + dump_block(doc.items[i]);
    md_doc_free(&doc);
    return out;
}

std::string render(const std::string &text, int flags) {
    size_t len = 0;
    char *s = md_to_text(text.data(), text.size(), flags, &len);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a string. The next line therefore has to cope with null itself.
    EXPECT_NE(s, nullptr);
    std::string out(s ? s : "", s ? len : 0);
    free(s);
    return out;
}

const int F = 0x1f; /* the messenger's flags */

struct Case {
    const char *text;
    int flags;
    const char *want;
};

// Many rows come in pairs that differ by one flag or one byte, and the pair shows the rule. In
// tables the header fixes the column count: a third cell in a row is dropped, a missing alignment
// reads as 0, and a row without any pipe ends the table. Among links, an image with a refused
// target stays an image without a link, while a refused link turns back into its source text.
TEST(Markdown, BlocksAndSpansTable) {
    const Case cases[] = {
        {"", F, ""},
        {"\n\n", F, ""},
        {"a\r\nb", 0, "P(a\nb)"},
        {"a\rb", 0, "P(a\nb)"},
        {"# T", F, "H1(T)"},
        {"# T", 0, "P(# T)"},
        {"###### T ##", F, "H6(T ##)"},
        {"####### T", F, "P(####### T)"},
        {"#\tT", F, "P(#\tT)"},
        {"#x", F, "P(#x)"},
        {"| a | b |\n|---|:-:|\n| 1 | 2 | 3 |", F, "T2<01>[a,b,1,2]"},
        {"a|b\n:--|--:\n1", F, "T2<02>[a,b] / P(1)"},
        {"a|b\n:--|--:\n1|", F, "T2<02>[a,b,1,]"},
        {"a|b\n:-:\n1|2", F, "T2<10>[a,b,1,2]"},
        {"a|b\n|:|\n1|2", F, "P(a|b\n|:|\n1|2)"},
        {"a|b\n--\nx|y\n--\nz", F, "T2<00>[a,b] / T2<00>[x,y] / P(z)"},
        {"a|b\n---\nc|d\n\ne", F, "T2<00>[a,b,c,d] / P(e)"},
        {"```\ncode", F, "C(code)"},
        {"```js\na\n  b\n````\nafter", F, "C(a\n  b) / P(after)"},
        {"~~~\nx\n```\n~~~", F, "C(x\n```)"},
        {"```\n```", F, "C()"},
        {"``\nx", F, "P(``\nx)"},
        {">one\n> two", F, "Q(one\ntwo)"},
        {"> a\n>> b\nc", F, "Q(a\n> b) / P(c)"},
        {"1. a\n2. b", F, "OL0{a;b}"},
        {"3. a", F | MD_INDENT, "OL3{a}"},
        {"1) a", F, "P(1) a)"},
        {"- a\n\n- b", F, "UL{a} / UL{b}"},
        {"- a\n  cont\n- b", F, "UL{a cont;b}"},
        {"- a\n  - b", F, "UL{a - b}"},
        {"- a\n1. b", F, "UL{a} / OL0{b}"},
        {"+ a", F, "P(+ a)"},
        {"- - -", F | MD_BREAKS, "BR"},
        {"- - -", F, "UL{- -}"},
        {"--- x", F | MD_BREAKS, "P(--- x)"},
        {"a\n---", F | MD_BREAKS, "P(a) / BR"},
        {"a\n---", F, "P(a\n---)"},
        {"- a\n  - b\n- c", F | MD_INDENT, "UL{a} / d1:UL{b} / UL{c}"},
        {"- a\n    x\n  - b\n    y", F | MD_INDENT, "UL{a x} / d1:UL{b y}"},
        {"  ```\n    code\n  x\n  ```", F | MD_INDENT, "C(  code\nx)"},
        {"para\n> q", F, "P(para) / Q(q)"},
        /* inline */
        {"a **b** c", F, "P(a |b:b| c)"},
        {"snake_case_name", F, "P(snake_case_name)"},
        {"_x_", F, "P(i:x)"},
        {"__init__", F, "P(b:init)"},
        {"`", F, "P(`)"},
        {"``", F, "P(``)"},
        {"`a`", F, "P(c:a)"},
        {"`*a*`", F, "P(c:*a*)"},
        {"[x](http://x/a)", F, "P(l:x>http://x/a)"},
        {"[x](/rel)", F, "P([x](/rel))"},
        {"[x](/rel)", F | MD_SAFE_LINKS, "P(l:x>/rel)"},
        {"[x](javascript:y)", F | MD_SAFE_LINKS, "P([x](javascript:y))"},
        {"[x](a b)", F, "P([x](a b))"},
        {"[*x*](HTTPS://x)", F, "P(l:*x*>HTTPS://x)"},
        {"![alt](http://i/p.png)", F | MD_IMAGES, "P(m:alt>http://i/p.png)"},
        {"![alt](/p.png)", F | MD_IMAGES, "P(m:alt)"},
        {"![alt](http://i/p.png)", F, "P(!|l:alt>http://i/p.png)"},
        {"see http://x/p).", F, "P(see |l:http://x/p>http://x/p|).)"},
        {"(http://x/a_(b))", F, "P((|l:http://x/a_(b)>http://x/a_(b)|))"},
        {"xhttp://x", F, "P(xhttp://x)"},
        {"/http://x", F, "P(/http://x)"},
        {"http://", F, "P(http://)"},
        {"http://x", 0, "P(http://x)"},
        {"<https://x>", F, "P(l:https://x>https://x)"},
        {"<https://>", F, "P(<https://>)"},
        {"<https://x y>", F, "P(<|l:https://x>https://x| y>)"},
        {"\\*a\\*", F, "P(*a*)"},
        {"\\q", F, "P(\\q)"},
        {"\\*a\\*", 0, "P(\\|i:a\\)"},
        {"**a ~~b~~**", F, "P(b:a |bs:b)"},
        {"~~a~~", 0, "P(~~a~~)"},
        {"a ~~~~ b", F, "P(a ~~~~ b)"},
        {"~~~~", F, "C()"},
        {"**", F, "P(**)"},
        {"**a*", F, "P(*|i:a)"},
        {"*a**b*", F, "P(i:a|i:b)"},
        {"a_b_ _c_", F, "P(a_b_ |i:c)"},
        {"_a_b_", F, "P(i:a_b)"},
    };
    // The loop goes on after a mismatch, so one run lists all the failing rows with their input.
    for (const Case &c : cases)
        EXPECT_EQ(dump(c.text, c.flags), c.want) << "input: " << c.text;
}

TEST(Markdown, MarkersAndClassifiers) {
    int32_t level = 0;
    size_t ts = 0;
    // The result is a yes or no; level and text start come back through the pointers. In "## x"
    // the text starts at 3, after the space.
    EXPECT_EQ(md_heading_marker("## x", 4, &level, &ts), 1);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(ts, 3u);
    // A "#" with no blank after it is no heading, even at the end of the line.
    EXPECT_EQ(md_heading_marker("#", 1, &level, &ts), 0);
    EXPECT_EQ(md_quote_marker(">", 1), 1u);
    // The result is the number of bytes to skip. One space after ">" belongs to the marker, so ">
    // x" gives 2 and ">x" gives 1; 0 means no quote.
    EXPECT_EQ(md_quote_marker("> x", 3), 2u);
    EXPECT_EQ(md_quote_marker(">x", 2), 1u);
    EXPECT_EQ(md_quote_marker("x", 1), 0u);
    EXPECT_EQ(md_ordered_marker("12.  x", 6, &ts), 1);
    // All the blanks after the dot are skipped: "12." takes three bytes and two spaces follow, so
    // the text starts at 5.
    EXPECT_EQ(ts, 5u);
    EXPECT_EQ(md_ordered_marker("12.", 3, &ts), 0);
    md_cells cells;
    ASSERT_EQ(md_table_cells("   ", 3, &cells), 1);
    // A blank row still has one cell; the count does not drop to 0.
    EXPECT_EQ(cells.count, 1u);
    ASSERT_EQ(md_table_cells(" |a| b |", 8, &cells), 1);
    // The outer pipes open no cells of their own. The second cell runs from 4 up to but not
    // including 7, with the blanks around "b".
    ASSERT_EQ(cells.count, 2u);
    EXPECT_EQ(cells.start[1], 4u);
    EXPECT_EQ(cells.end[1], 7u); /* not trimmed by the split */
    // Each delimiter cell needs at least one dash, so "::" fails here and the empty last cell of
    // "|---||" fails below.
    EXPECT_EQ(md_is_table_delimiter("|::|", 4), 0);
    EXPECT_EQ(md_is_table_delimiter("| :--- | -: |", 13), 1);
    EXPECT_EQ(md_is_table_delimiter("|---||", 6), 0);

    // Relative targets pass, the empty one included. A double slash is refused because it names
    // another host, and a colon counts as the end of a scheme only before the first slash, so
    // "a/b:c" passes while "data:x" does not. "mailto:" needs something after it.
    EXPECT_EQ(md_is_safe_link("", 0), 1);
    EXPECT_EQ(md_is_safe_link("mailto:a@b", 10), 1);
    EXPECT_EQ(md_is_safe_link("mailto:", 7), 0);
    EXPECT_EQ(md_is_safe_link("//evil/x", 8), 0);
    EXPECT_EQ(md_is_safe_link("a/b:c", 5), 1);
    EXPECT_EQ(md_is_safe_link("data:x", 6), 0);
    EXPECT_EQ(md_is_safe_link("/a\nb", 4), 0);
    EXPECT_EQ(md_is_safe_link("/a\\b", 4), 0);
    EXPECT_EQ(md_is_http_prefix("HtTpS://", 8), 1);
    EXPECT_EQ(md_is_http_prefix("https:/", 7), 0);
    // Position 1 is followed by another underscore in both texts. The answers differ by what
    // stands after the whole run, a letter or a space, so the run is judged as one.
    EXPECT_EQ(md_underscore_boundary("a__b", 4, 1, 1), 0);
    EXPECT_EQ(md_underscore_boundary("a__ b", 5, 1, 1), 1);
}

TEST(Markdown, LimitsAndMends) {
    std::string text;
    // One paragraph more than the limit of 1024 blocks; the last one is dropped.
    for (int i = 0; i < 1025; i++)
        text += "p\n\n";
    MD_DOC doc = {};
    md_parse(text.data(), text.size(), F, &doc);
    EXPECT_EQ(doc.count, 1024u);

    /* a used record is cleared, not leaked (the sanitizer build checks this) */
    md_parse("a\n\nb", 4, F, &doc);
    EXPECT_EQ(doc.count, 2u);
    // Empty input still clears the old blocks, and it leaves the item pointer null instead of
    // holding an empty array.
    md_parse(NULL, 0, F, &doc);
    EXPECT_EQ(doc.count, 0u);
    EXPECT_EQ(doc.items, nullptr);

    std::string wide;
    for (int i = 0; i < 40; i++)
        wide += "|c";
    // The delimiter row has a single cell, yet the table is accepted; the 40 header columns are
    // cut to 32.
    wide += "|\n|-|\n";
    md_parse(wide.data(), wide.size(), F, &doc);
    ASSERT_EQ(doc.count, 1u);
    EXPECT_EQ(doc.items[0].columns, 32u);
    EXPECT_EQ(doc.items[0].item_count, 32u);

    /* 1024 cells at most: 32 rows of 32 fill the block, the next row is dropped,
       and a row that starts below the cap ends partial */
    std::string big = wide;
    for (int r = 0; r < 40; r++)
        big += wide.substr(0, wide.find('\n') + 1);
    md_parse(big.data(), big.size(), F, &doc);
    ASSERT_EQ(doc.count, 1u);
    EXPECT_EQ(doc.items[0].item_count, 1024u);
    // 401 rows of three cells would make 1203. The cap of 1024 falls inside a row, since 341 * 3
    // is 1023.
    std::string t3 = "a|b|c\n-|-|-\n";
    for (int r = 0; r < 400; r++)
        t3 += "1|2|3\n";
    md_parse(t3.data(), t3.size(), F, &doc);
    ASSERT_EQ(doc.count, 1u);
    EXPECT_EQ(doc.items[0].item_count, 1024u); /* 341 rows and one cell of the next */
    size_t len = 0;
    char *out = md_render_text(&doc, &len);
    ASSERT_NE(out, nullptr);
    // The end of the text shows the cut: the last cell of the last full row, a line feed, then the
    // one cell that still fitted.
    EXPECT_EQ(std::string(out + len - 3), "3\n1");
    free(out);

    /* span cap */
    std::string many;
    // Code spans next to each other are not merged, so 3000 of them would give 3000 spans and the
    // cap of 2048 is reached.
    for (int i = 0; i < 3000; i++)
        many += "`c`";
    md_parse(many.data(), many.size(), F, &doc);
    ASSERT_EQ(doc.count, 1u);
    EXPECT_EQ(doc.items[0].spans.count, 2048u);

    /* list items cap */
    std::string items;
    for (int i = 0; i < 1100; i++)
        items += "- x\n";
    md_parse(items.data(), items.size(), F, &doc);
    // The 76 items over the limit are dropped; they do not open a second list.
    ASSERT_EQ(doc.count, 1u);
    EXPECT_EQ(doc.items[0].item_count, 1024u);

    /* an ordered start with many digits saturates */
    const char *huge = "99999999999999999999999. a";
    md_parse(huge, strlen(huge), F | MD_INDENT, &doc);
    ASSERT_EQ(doc.count, 1u);
    EXPECT_EQ(doc.items[0].start, INT32_MAX);
    char marker[64];
    // The number is the start plus the index, 2147483647 + 5, and must be computed in more than 32
    // bits. Ten digits, a dot and a space make 12.
    EXPECT_EQ(md_list_marker(&doc.items[0], 5, marker, sizeof marker), 12u);
    EXPECT_STREQ(marker, "2147483652. ");

    /* deep nesting stops at 16 levels */
    std::string deep;
    // Each round writes an item and then the indent for the next one, two spaces deeper. The last
    // item sits 38 spaces in, which is level 19, and is stored with depth 16.
    for (int i = 0; i < 20; i++)
        deep += "- x\n" + std::string(2 * (i + 1), ' ');
    md_parse(deep.data(), deep.size(), F | MD_INDENT, &doc);
    ASSERT_EQ(doc.count, 20u);
    EXPECT_EQ(doc.items[19].depth, 16);
    md_doc_free(&doc);
    // Freeing twice is allowed: the first call leaves an empty record behind.
    md_doc_free(&doc);
}

TEST(Markdown, NestingDepthBound) {
    /* at depth 15 markup still opens; at 16 the markers are text */
    for (const char *t : {"*a*", "**a**", "~~a~~", "_a_"}) {
        MD_SPAN_LIST l = {};
        // The depth is passed in directly, so the bound can be tested without text that is nested
        // fifteen times.
        md_parse_inline(&l, t, strlen(t), 0, 15, F);
        ASSERT_EQ(l.count, 1u);
        EXPECT_NE(l.spans[0].style, 0u) << t;
        md_spans_free(&l);
        // The list is filled again after being freed. Bold is passed as the outer style to show
        // that text at the bound keeps what it inherits.
        md_parse_inline(&l, t, strlen(t), MD_STYLE_BOLD, 16, F);
        ASSERT_EQ(l.count, 1u);
        EXPECT_EQ(l.spans[0].style, MD_STYLE_BOLD) << t;
        EXPECT_STREQ(l.spans[0].text, t);
        md_spans_free(&l);
    }
    // Each level adds its style to the outer ones and the level after it drops it again, so the
    // middle span has all four and the last one only the strike.
    EXPECT_EQ(dump("~~a **b _c `d` c_ b** a~~", F), "P(s:a |bs:b |bis:c |bics:d|bis: c|bs: b|s: a)");
}

TEST(Markdown, TextOutput) {
    // Blocks are set apart by a blank line in the output, even where the input had a single line
    // feed.
    EXPECT_EQ(render("# Title\ntext", F), "Title\n\ntext");
    EXPECT_EQ(render("a|b\n-|-\n1|2", F), "a\tb\n1\t2");
    EXPECT_EQ(render("- a\n- b\n\n1. c", F), "- a\n- b\n\n1. c");
    // A nested list is a block of its own, but its lines follow without a blank line, going in and
    // coming back out.
    EXPECT_EQ(render("- a\n  - b\n- c", F | MD_INDENT), "- a\n  - b\n- c");
    EXPECT_EQ(render("- a\n  b\n\nc", F | MD_INDENT), "- a b\n\nc");
    EXPECT_EQ(render("```\nx *y*\n```\n---", F | MD_BREAKS), "x *y*\n\n---");
    // Only the visible text of a link is written; the address is left out.
    EXPECT_EQ(render("[t](http://x) **b**", F), "t b");
    size_t len = 7;
    // A null document gives an allocated empty string that the caller frees. The length starts at
    // 7 to show that it is overwritten.
    char *s = md_render_text(NULL, &len);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(s, "");
    free(s);

    MD_BLOCK list = {};
    list.type = MD_BLOCK_ORDERED_LIST;
    list.depth = 1;
    char buf[64];
    // A start of 0 counts from 1, so index 2 prints as 3. Each depth adds two spaces: "  3. " is
    // five bytes.
    EXPECT_EQ(md_list_marker(&list, 2, buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "  3. ");
    list.type = MD_BLOCK_BULLET_LIST;
    list.depth = 0;
    EXPECT_EQ(md_list_marker(&list, 0, buf, sizeof buf), 2u);
    EXPECT_STREQ(buf, "- ");
    /* a short buffer: the count never exceeds what was written */
    list.type = MD_BLOCK_ORDERED_LIST;
    list.depth = 3;
    list.start = 100;
    // The whole marker needs 11 bytes: six spaces, "100" and ". ". A buffer of 9 holds eight of
    // them and the terminator.
    EXPECT_EQ(md_list_marker(&list, 0, buf, 9), 8u);
    EXPECT_STREQ(buf, "      10");
    // The indent goes in by pairs. A second pair would leave no room for the terminator, so one
    // pair and the first digit fill the three usable bytes.
    EXPECT_EQ(md_list_marker(&list, 0, buf, 4), 3u);
    EXPECT_STREQ(buf, "  1");
    // One byte is enough for the terminator only. A null buffer also counts as nothing written.
    EXPECT_EQ(md_list_marker(&list, 0, buf, 1), 0u);
    EXPECT_EQ(md_list_marker(&list, 0, NULL, 8), 0u);
    list.type = MD_BLOCK_PARAGRAPH;
    // A block that is not a list has no marker, and the buffer is emptied so that the previous
    // text does not remain.
    EXPECT_EQ(md_list_marker(&list, 0, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");

    MD_DOC doc = {};
    md_parse("a\n- b\n  - c\nd", 13, F | MD_INDENT, &doc);
    ASSERT_EQ(doc.count, 4u);
    // The gap is the number of line feeds to write before a block: none before the first, two
    // between separate blocks, one before a nested list. An index past the end gives 0.
    EXPECT_EQ(md_block_gap(&doc, 0), 0);
    EXPECT_EQ(md_block_gap(&doc, 1), 2);
    EXPECT_EQ(md_block_gap(&doc, 2), 1);
    EXPECT_EQ(md_block_gap(&doc, 3), 2);
    EXPECT_EQ(md_block_gap(&doc, 4), 0);
    md_doc_free(&doc);
}

TEST(Markdown, HasMarkup) {
    EXPECT_EQ(md_has_markup("plain", 5), 0);
    // A blank line counts as markup because it splits the text into two paragraphs.
    EXPECT_EQ(md_has_markup("a\n\nb", 4), 1);
    EXPECT_EQ(md_has_markup("*a*", 3), 1);
    // The short form does not look for headings; the flag has to be given to the extended form.
    EXPECT_EQ(md_has_markup("# a", 3), 0);
    EXPECT_EQ(md_has_markup_ex("# a", 3, MD_HEADINGS), 1);
    // An escape counts because parsing would remove the backslash. A backslash at the very end
    // escapes nothing and does not count.
    EXPECT_EQ(md_has_markup_ex("a\\_b", 4, MD_ESCAPES), 1);
    EXPECT_EQ(md_has_markup_ex("a\\_b", 4, 0), 0);
    EXPECT_EQ(md_has_markup_ex("\\", 1, MD_ESCAPES), 0);
    EXPECT_EQ(md_has_markup(NULL, 0), 0);
}

TEST(Markdown, LinkTargetsOpenOnlyThroughTheGate) {
    /* the parser keeps what it accepted; opening needs url_parse as well */
    struct {
        const char *text;
        int flags;
        // All the rows must produce a link span; this field says only whether that link may then
        // be opened. User information before the host and port 0 are among the reasons for a
        // refusal.
        int openable;
    } cases[] = {
        {"[x](https://example.org/a?b#c)", F, 1},
        {"[x](http://h/a\nb)", F, 0}, /* a line feed inside the target */
        {"[x](http://h/\x01)", F, 0}, /* a control byte */
        {"[x](http://u@h/)", F, 0},
        {"[x](/relative)", F | MD_SAFE_LINKS, 0}, /* safe to show, not an address */
        {"[x](mailto:a@b.c)", F | MD_SAFE_LINKS, 0},
        {"<https://example.org/p>", F, 1},
        {"![i](http://h:0/p.png)", F | MD_IMAGES, 0},
    };
    for (const auto &c : cases) {
        MD_DOC doc = {};
        md_parse(c.text, strlen(c.text), c.flags, &doc);
        // These checks stop the test at once, because the lines after them index the first block
        // and its first span.
        ASSERT_EQ(doc.count, 1u) << c.text;
        const MD_SPAN_LIST &l = doc.items[0].spans;
        ASSERT_GE(l.count, 1u) << c.text;
        ASSERT_NE(l.spans[0].link, nullptr) << c.text;
        HTTP_URL url;
        EXPECT_EQ(md_link_openable(l.spans[0].link, &url), c.openable) << c.text;
        // Asked again without an output record: the verdict must not depend on whether the caller
        // wants the parts.
        EXPECT_EQ(md_link_openable(l.spans[0].link, NULL), c.openable) << c.text;
        md_doc_free(&doc);
    }
    HTTP_URL url;
    ASSERT_EQ(md_link_openable("https://example.org:8443/a", &url), 1);
    EXPECT_STREQ(url.host, "example.org");
    EXPECT_EQ(url.port, 8443);
    EXPECT_EQ(md_link_openable(NULL, &url), 0);
}

/* A literal, unoptimised reading of the inline rules, to check the parser's
   search shortcuts (remembered closers, underscore runs) change nothing. */
struct RefSpan {
    // The flag is kept beside the link, so that "no link" and "an empty link" stay different.
    std::string text, link;
    bool has_link;
    uint32_t style;
};

// Bytes from 0x80 up count as letters, so an underscore beside "é" acts as one inside a word. The
// argument is unsigned because isalnum is undefined for negative values.
bool ref_word(unsigned char c) { return isalnum(c) || c >= 0x80; }
bool ref_punct(unsigned char c) { return c >= 0x21 && c <= 0x7e && !isalnum(c); }
bool ref_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// Walks the text once and tries the rules in order of precedence: escape, code, image, link,
// address, strike, emphasis. A rule that matches flushes the plain text gathered so far, adds its
// span and jumps past the end. Strike and emphasis call the function again on the inner text
// alone, so nothing inside can pair with a marker outside. A marker that fails becomes plain text.
void ref_inline(std::vector<RefSpan> &out, const std::string &t, uint32_t style, int depth, int flags) {
    std::string pend;
    auto flush = [&] {
        if (!pend.empty()) out.push_back({pend, "", false, style});
        pend.clear();
    };
    // HTTP and HTTPS targets pass with any flags; the others need MD_SAFE_LINKS and the link
    // check.
    auto accepted = [&](const std::string &target) {
        return md_is_http_prefix(target.data(), target.size()) ||
               ((flags & MD_SAFE_LINKS) && md_is_safe_link(target.data(), target.size()));
    };
    const size_t len = t.size();
    size_t i = 0;
    while (i < len) {
        unsigned char c = (unsigned char)t[i];
        // The escaped character goes straight to the plain text, so it cannot open markup. A
        // backslash before a letter stays, as in "\q".
        if ((flags & MD_ESCAPES) && c == '\\' && i + 1 < len && ref_punct((unsigned char)t[i + 1])) {
            pend += t[i + 1];
            i += 2;
            continue;
        }
        if (c == '`') {
            size_t j = i + 1;
            while (j < len && t[j] != '`')
                j++;
            // An empty pair is no code span: the first backtick becomes text and the scan goes on
            // at the second one.
            if (j < len && j > i + 1) {
                flush();
                out.push_back({t.substr(i + 1, j - i - 1), "", false, style | MD_STYLE_CODE});
                i = j + 1;
                continue;
            }
            pend += t[i++];
            continue;
        }
        // Set by md_link_syntax: the closing bracket, the start of the target and its end, where
        // the ")" stands. That is why the scan resumes at te + 1.
        size_t cl, ts, te;
        if ((flags & MD_IMAGES) && c == '!' && i + 1 < len && t[i + 1] == '[' &&
            md_link_syntax(t.data(), len, i + 1, &cl, &ts, &te)) {
            flush();
            std::string target = t.substr(ts, te - ts);
            bool ok = accepted(target);
            // A refused target only loses the link; the image span and its alt text stay.
            out.push_back({t.substr(i + 2, cl - i - 2), ok ? target : "", ok, style | MD_STYLE_IMAGE});
            i = te + 1;
            continue;
        }
        if (c == '[' && md_link_syntax(t.data(), len, i, &cl, &ts, &te)) {
            flush();
            std::string target = t.substr(ts, te - ts);
            // The label is taken as it is, so stars inside it stay visible. A refused link gives
            // its whole source as a span of its own, not joined to the text before it; this
            // matters because the comparison counts spans.
            if (accepted(target))
                out.push_back({t.substr(i + 1, cl - i - 1), target, true, style | MD_STYLE_LINK});
            else
                out.push_back({t.substr(i, te + 1 - i), "", false, style});
            i = te + 1;
            continue;
        }
        if ((flags & MD_AUTOLINKS) && c == '<' && md_is_http_prefix(t.data() + i + 1, len - i - 1)) {
            size_t e = i + 1;
            while (e < len && t[e] != '>' && !ref_space((unsigned char)t[e]))
                e++;
            size_t scheme = (t[i + 5] == 's' || t[i + 5] == 'S') ? 8 : 7;
            if (e < len && t[e] == '>' && e - (i + 1) > scheme) {
                flush();
                std::string a = t.substr(i + 1, e - i - 1);
                out.push_back({a, a, true, style | MD_STYLE_LINK});
                i = e + 1;
                continue;
            }
            pend += t[i++];
            continue;
        }
        if ((flags & MD_AUTOLINKS) && (c == 'h' || c == 'H') && md_is_http_prefix(t.data() + i, len - i) &&
            (i == 0 || (!ref_word((unsigned char)t[i - 1]) && t[i - 1] != '/'))) {
            size_t e = i;
            while (e < len && !ref_space((unsigned char)t[e]) && !strchr("\"<>`", t[e]))
                e++;
            while (e > i) {
                char b = t[e - 1];
                size_t opens = 0, closes = 0;
                for (size_t k = i; k < e; k++) {
                    opens += t[k] == '(';
                    closes += t[k] == ')';
                }
                if (strchr("!\"'*,.:;?_~", b) || (b == ')' && closes > opens))
                    e--;
                else
                    break;
            }
            size_t scheme = (t[i + 4] == 's' || t[i + 4] == 'S') ? 8 : 7;
            // With nothing left after the scheme no rule applies, and the "h" falls through to the
            // plain text at the end of the loop.
            if (e - i > scheme) {
                flush();
                std::string a = t.substr(i, e - i);
                out.push_back({a, a, true, style | MD_STYLE_LINK});
                i = e;
                continue;
            }
        }
        // At the depth bound the tildes skip this branch and end up as plain text.
        if ((flags & MD_STRIKE) && depth < MD_MAX_DEPTH && c == '~' && i + 1 < len && t[i + 1] == '~') {
            size_t j = i + 2;
            while (j + 1 < len && !(t[j] == '~' && t[j + 1] == '~'))
                j++;
            // "~~~~" finds its closer at once with nothing in between, so it is not a strike and
            // one tilde goes to the text.
            if (j + 1 < len && j > i + 2) {
                flush();
                ref_inline(out, t.substr(i + 2, j - i - 2), style | MD_STYLE_STRIKE, depth + 1, flags);
                i = j + 2;
                continue;
            }
            pend += t[i++];
            continue;
        }
        if ((c == '*' || c == '_') && depth < MD_MAX_DEPTH) {
            if (c == '_') {
                // Goes back to the start of the run, because the character before all of the
                // underscores decides. After a letter they cannot open, which keeps snake_case
                // whole.
                size_t k = i;
                while (k > 0 && t[k - 1] == '_')
                    k--;
                if (k > 0 && ref_word((unsigned char)t[k - 1])) {
                    pend += t[i++];
                    continue;
                }
            }
            // Bold is tried first. If no double closer is found, the same marker gets a second
            // chance as italic below.
            if (i + 1 < len && t[i + 1] == (char)c) {
                size_t j = i + 2;
                // Any double star closes, but underscores must also end at a word boundary.
                while (j + 1 < len && !(t[j] == (char)c && t[j + 1] == (char)c &&
                                        (c == '*' || md_underscore_boundary(t.data(), len, j, 2))))
                    j++;
                if (j + 1 < len && j > i + 2) {
                    flush();
                    ref_inline(out, t.substr(i + 2, j - i - 2), style | MD_STYLE_BOLD, depth + 1, flags);
                    i = j + 2;
                    continue;
                }
            }
            size_t j = i + 1;
            bool found = false;
            while (j < len) {
                if (t[j] != (char)c) {
                    j++;
                    continue;
                }
                // In "_a_b_" the middle underscore is followed by a letter and cannot close, so
                // the text becomes "a_b" in italics.
                if (c == '*' || md_underscore_boundary(t.data(), len, j, 1)) {
                    found = true;
                    break;
                }
                // The boundary depends on what follows the run, so if one underscore of it cannot
                // close, the rest cannot either and the whole run is skipped.
                while (j < len && t[j] == '_')
                    j++;
            }
            // In "**a*" the first star meets the second at once and encloses nothing, so it
            // becomes text. The second star then pairs with the last, giving "*" and an italic
            // "a".
            if (found && j > i + 1) {
                flush();
                ref_inline(out, t.substr(i + 1, j - i - 1), style | MD_STYLE_ITALIC, depth + 1, flags);
                i = j + 1;
                continue;
            }
            pend += t[i++];
            continue;
        }
        pend += t[i++];
    }
    flush();
}

TEST(Markdown, InlineMatchesLiteralReading) {
    // Whole markers and address parts are drawn as single pieces, so that nested and half-finished
    // markup comes up often. The last piece is a two-byte letter.
    const char *atoms[] = {"*", "**", "_",  "__", "~~", "~", "`",       "[",        "]",       "(",
                           ")", "](", "!",  "<",  ">",  "h", "http://", "HTTPS://", "x",       "a",
                           " ", "\n", "\\", ".",  "/",  ":", "mailto:", "\"",       "\xc3\xa9"};
    // The fixed seed gives the same texts in each run, so a failing input comes back.
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; round++) {
        std::string t;
        size_t n = 1 + rng() % 40;
        for (size_t k = 0; k < n; k++)
            t += atoms[rng() % (sizeof atoms / sizeof *atoms)];
        int flags = (int)(rng() % 0x200) & ~MD_INDENT;
        // From 14 two more levels can open before the markers turn into text at 16.
        int depth = (int)(rng() % 3) * 7; /* 0, 7 or 14: near the nesting bound too */
        std::vector<RefSpan> want;
        ref_inline(want, t, 0, depth, flags);
        MD_SPAN_LIST got = {};
        md_parse_inline(&got, t.data(), t.size(), 0, depth, flags);
        // Stops here on a different count, because the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(got.count, want.size()) << "input: " << t << " flags " << flags;
        for (size_t k = 0; k < got.count; k++) {
            EXPECT_EQ(got.spans[k].text, want[k].text) << t;
            EXPECT_EQ(got.spans[k].link != nullptr, want[k].has_link) << t;
            // Comparing a null pointer with a string is undefined, so the text is looked at only
            // when there is a link.
            if (got.spans[k].link) {
                EXPECT_EQ(got.spans[k].link, want[k].link) << t;
            }
            EXPECT_EQ(got.spans[k].style, want[k].style) << t;
        }
        md_spans_free(&got);
    }
}

/* Our document as the HTML cmark writes for the shared subset; style runs are
   merged so nested emphasis comes out as nested elements. */
std::string esc(const std::string &s) {
    std::string o;
    for (char c : s) {
        // Quotes are escaped in running text as well as in attributes, as cmark does it.
        if (c == '&')
            o += "&amp;";
        else if (c == '<')
            o += "&lt;";
        else if (c == '>')
            o += "&gt;";
        else if (c == '"')
            o += "&quot;";
        else
            o += c;
    }
    return o;
}

std::string html_spans(const MD_SPAN_LIST &l) {
    std::string o;
    // The tags open at this point, outermost first. It lives across spans, so neighbours with a
    // common style share one element.
    std::vector<uint32_t> open;
    auto tag = [](uint32_t b, bool close) {
        const char *n = b == MD_STYLE_BOLD ? "strong" : b == MD_STYLE_ITALIC ? "em" : "del";
        return std::string(close ? "</" : "<") + n + ">";
    };
    for (size_t i = 0; i < l.count; i++) {
        const MD_SPAN &s = l.spans[i];
        uint32_t want = s.style & (MD_STYLE_BOLD | MD_STYLE_ITALIC | MD_STYLE_STRIKE);
        // Keeps the outer tags that this span still wants and closes the rest from the inside out.
        // For "**a *b* c**" the bold tag stays open throughout while the italic one opens and
        // closes inside it. A wanted tag above an unwanted one is closed too and opened again
        // below.
        size_t keep = 0;
        while (keep < open.size() && (want & open[keep]))
            keep++;
        while (open.size() > keep) {
            o += tag(open.back(), true);
            open.pop_back();
        }
        // This order decides the nesting when several styles start at the same span: strike
        // outside, then bold, then italic.
        for (uint32_t b : {MD_STYLE_STRIKE, MD_STYLE_BOLD, MD_STYLE_ITALIC}) {
            bool have = false;
            for (uint32_t x : open)
                have |= x == b;
            if ((want & b) && !have) {
                o += tag(b, false);
                open.push_back(b);
            }
        }
        std::string t = esc(s.text);
        // Code is wrapped before the link, so the anchor ends up on the outside.
        if (s.style & MD_STYLE_CODE) t = "<code>" + t + "</code>";
        if (s.link) t = "<a href=\"" + esc(s.link) + "\">" + t + "</a>";
        o += t;
    }
    while (!open.empty()) {
        o += tag(open.back(), true);
        open.pop_back();
    }
    return o;
}

std::string to_html(const std::string &text, int flags) {
    MD_DOC doc = {};
    md_parse(text.data(), text.size(), flags, &doc);
    std::string o;
    for (size_t i = 0; i < doc.count; i++) {
        const MD_BLOCK &b = doc.items[i];
        switch (b.type) {
            case MD_BLOCK_PARAGRAPH:
                o += "<p>" + html_spans(b.spans) + "</p>";
                break;
            case MD_BLOCK_QUOTE:
                o += "<blockquote><p>" + html_spans(b.spans) + "</p></blockquote>";
                break;
            case MD_BLOCK_HEADING: {
                std::string n = std::to_string(b.level);
                o += "<h" + n + ">" + html_spans(b.spans) + "</h" + n + ">";
                break;
            }
            case MD_BLOCK_CODE:
                o += "<pre><code>" + esc(b.text) + (*b.text ? "\n" : "") + "</code></pre>";
                break;
            case MD_BLOCK_BREAK:
                o += "<hr />";
                break;
            // All the types not named above are written as lists, so a table would come out as
            // "ol". The inputs must not contain one.
            default: {
                std::string t = b.type == MD_BLOCK_BULLET_LIST ? "ul" : "ol";
                o += "<" + t + ">";
                for (size_t k = 0; k < b.item_count; k++)
                    o += "<li>" + html_spans(b.items[k]) + "</li>";
                o += "</" + t + ">";
            }
        }
    }
    md_doc_free(&doc);
    return o;
}

std::string no_newlines(std::string s) {
    std::string o;
    // Line feeds between tags are layout and would differ without meaning. Those inside text go
    // too, so "a\nb" is compared as "ab" on both sides.
    for (char c : s)
        if (c != '\n') o += c;
    return o;
}

TEST(Markdown, AgreesWithCmarkOnSharedSubset) {
    // Only inputs on which both readers are meant to agree belong here. Where this parser has
    // rules of its own, as for "+ a" or "1) a", the expected result stands in the table of cases
    // above.
    const char *inputs[] = {"a **b** c",
                            "*x*",
                            "_x_",
                            "__init__",
                            "snake_case_name",
                            "**bold** and *it*",
                            "`code` x",
                            "a `` b",
                            "# T",
                            "### Three words",
                            "> one\n> two",
                            "- a\n- b",
                            "* a\n* b",
                            "1. a\n2. b",
                            "a\n\nb",
                            "a\nb",
                            "```\ncode\n  more\n```",
                            "~~~\nx\n~~~",
                            "[x](http://x/a)",
                            "<https://x.org/p>",
                            "\\*a\\*",
                            "***",
                            "- - -",
                            "**a *b* c**",
                            "x < y & z",
                            "tail\\",
                            "[a]b",
                            "[x](a b)",
                            "`a*b*c`",
                            "####### seven"};
    for (const char *in : inputs) {
        std::string want;
        int rc = testsupport::run_command({"cmark", "--to", "html"}, in, &want);
        // A run that fails ends the test at once, as there is no output to compare with.
        ASSERT_EQ(rc, 0) << "cmark is needed for this test";
        // MD_BREAKS is needed for "***" and "- - -", which cmark turns into a rule; without the
        // flag "- - -" would be read as a list item.
        EXPECT_EQ(no_newlines(to_html(in, F | MD_BREAKS)), no_newlines(want)) << "input: " << in;
    }
}

/* Whether text gives plain text at all. */
bool parses(const std::string &text, int flags) {
    size_t len = 0;
    char *s = md_to_text(text.data(), text.size(), flags, &len);
    free(s);
    return s != nullptr;
}

/* Inputs that make a naive reader go back and forth come to an end; how
 * fast (well under a 16 ms frame), markdown_bench's BM_Adversarial_4KiB and
 * BM_AdversarialRun_4KiB measure on the same inputs. */
TEST(Markdown, AdversarialInputsParse) {
    // Mostly openers without their closers, so a reader that searches to the end from each one
    // would do quadratic work.
    const char *units[] = {"[", "*_",    "~~", "_a ",       "__a ", "[a](", "<http://x", "`", "**a ",   "*",
                           "_", "![x](", "a_", "(http://x", "~~a ", "> ",   "- ",        "|", "|\n-|\n"};
    for (const char *u : units) {
        std::string text;
        while (text.size() < 4096)
            text += u;
        // The last unit may be cut in the middle; this gives all the inputs the same length.
        text.resize(4096);
        EXPECT_TRUE(parses(text, F | MD_IMAGES | MD_BREAKS)) << "unit: " << u;
    }
    /* long underscore runs that cannot open or close */
    const std::string runs[] = {"a" + std::string(4095, '_'), "_a" + std::string(4000, '_') + "b",
                                "__a" + std::string(4000, '_') + "b", "x " + std::string(4000, '*')};
    // A failure prints only the first four characters, since the texts are about 4000 long.
    for (const std::string &r : runs)
        EXPECT_TRUE(parses(r, F)) << r.substr(0, 4);
}

}  // namespace
