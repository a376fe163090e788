/* Rich text: the walk's pieces, the plain text, and previews (the Part's
 * cases plus a property test over random texts at the limits in use). */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "q_utf8.h"
#include "rich_text.h"

namespace {

// Runs the Markdown walk, the flattened plain text and the length-limited previews through fixed
// cases, then through random texts with fixed seeds so that a failure repeats. The helpers turn
// the C results into std::string and check length and terminator on each call, so the cases
// compare only values. The last test uses the flattened text of the whole input as the reference
// that a shortened preview has to agree with.
std::string plain(const std::string &md) {
    // Starts at a wrong value, so a length left unset cannot pass for that of an empty result.
    size_t len = 99;
    char *s = richtext_to_plain(md.data(), md.size(), &len);
    EXPECT_NE(s, nullptr);
    std::string out(s ? s : "", s ? len : 0);
    // Equal lengths also show that the text holds no NUL before its end.
    EXPECT_EQ(out.size(), s ? strlen(s) : 0);
    free(s);
    return out;
}

std::string preview(const std::string &text, size_t limit) {
    // One byte more than the limit, for the terminator; the 'X' filling makes a missing one show
    // at out[n].
    std::vector<char> out(limit + 1, 'X');
    size_t n = message_preview(text.data(), text.size(), limit, out.data());
    EXPECT_LE(n, limit);
    EXPECT_EQ(out[n], 0);
    return std::string(out.data(), n);
}

// Owns copies of what one callback received, because the comparison runs after the document is
// freed.
struct Piece {
    std::string text;
    uint32_t style;
    std::string link;
    int kind;
};

void collect(void *user, const char *text, uint32_t style, const char *link, int kind) {
    ((std::vector<Piece> *)user)->push_back({text, style, link ? link : "", kind});
}

TEST(RichText, WalkPieces) {
    // The table's last row leaves its second cell empty: "1" is still followed by a " | " piece,
    // but no empty text piece comes after it.
    const char *md = "# Head\n\n> quote\n\n- [a](http://x/) b\n- ![i](http://i/)\n\n```\ncode\n```\n\nx|y\n-|-\n1|";
    MD_DOC doc = {};
    md_parse(md, strlen(md), RICHTEXT_MD_FLAGS | MD_IMAGES, &doc);
    std::vector<Piece> p;
    richtext_to_callback(&doc, collect, &p);
    // A missing document or callback must add nothing; an extra piece would fail the size check
    // below.
    richtext_to_callback(NULL, collect, &p);
    richtext_to_callback(&doc, NULL, &p);
    md_doc_free(&doc);
    std::vector<Piece> want = {
        {"Head", 0, "", RICHTEXT_HEADING},
        {" ", 0, "", RICHTEXT_SEPARATOR},
        {"quote", 0, "", RICHTEXT_QUOTE},
        {" ", 0, "", RICHTEXT_SEPARATOR},
        {"a", MD_STYLE_LINK, "http://x/", RICHTEXT_TEXT},
        {" b", 0, "", RICHTEXT_TEXT},
        {" ", 0, "", RICHTEXT_SEPARATOR},
        {"i", MD_STYLE_IMAGE, "", RICHTEXT_TEXT}, /* an image's target is not passed */
        {" ", 0, "", RICHTEXT_SEPARATOR},
        {"code", MD_STYLE_CODE, "", RICHTEXT_CODE},
        {" ", 0, "", RICHTEXT_SEPARATOR},
        {"x", 0, "", RICHTEXT_TEXT},
        {" | ", 0, "", RICHTEXT_SEPARATOR},
        {"y", 0, "", RICHTEXT_TEXT},
        {" | ", 0, "", RICHTEXT_SEPARATOR},
        {"1", 0, "", RICHTEXT_TEXT},
        {" | ", 0, "", RICHTEXT_SEPARATOR},
    };
    // Stops the test on a mismatch, since the loop uses one index for both vectors.
    ASSERT_EQ(p.size(), want.size());
    for (size_t i = 0; i < p.size(); i++) {
        EXPECT_EQ(p[i].text, want[i].text) << i;
        EXPECT_EQ(p[i].style, want[i].style) << i;
        EXPECT_EQ(p[i].link, want[i].link) << i;
        EXPECT_EQ(p[i].kind, want[i].kind) << i;
    }
}

TEST(RichText, Plain) {
    EXPECT_EQ(plain("# Title\n\n- one\n- two\n\n| a | b |\n|---|---|"), "Title one two a | b");
    EXPECT_EQ(plain(""), "");
    size_t len = 5;
    // NULL text counts as empty even with a length of 10, and the caller still gets a string to
    // free.
    char *s = richtext_to_plain(NULL, 10, &len);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(len, 0u);
    free(s);
    EXPECT_EQ(plain("a\tb\nc"), "a b c");
    EXPECT_EQ(plain("**bold** `code` ~~gone~~ \\*"), "bold code gone *");
    // Inside a code block the line feed and the tab each become a space and are not merged, hence
    // two.
    EXPECT_EQ(plain("```\nx\n\ty\n```"), "x  y");
    EXPECT_EQ(plain("```\n```\n\nafter"), "after");

    text_buffer b = {};
    EXPECT_EQ(text_buffer_append(&b, NULL), nullptr); /* nothing yet, nothing failed */
    text_buffer_append(&b, "x");
    EXPECT_EQ(b.capacity, 64u);
    text_buffer_append(&b, std::string(100, 'y').c_str());
    // 1 + 100 bytes and the terminator need 102, so 64 doubles once.
    EXPECT_EQ(b.capacity, 128u);
    free(b.data);
    text_buffer big = {};
    text_buffer_append(&big, std::string(300, 'z').c_str());
    // 301 bytes are needed at the first append, so the capacity goes straight to 512.
    EXPECT_EQ(big.capacity, 512u);
    free(big.data);
    text_buffer failed = {};
    // An earlier failure sticks: later appends return NULL and allocate nothing, so there is
    // nothing to free.
    failed.failed = 1;
    EXPECT_EQ(text_buffer_append(&failed, "x"), nullptr);
    EXPECT_EQ(failed.data, nullptr);
}

TEST(RichText, PreviewCases) {
    std::string exact = "**a**\n" + std::string(114, 'b');
    ASSERT_EQ(exact.size(), 120u);
    // 5 + 1 + 114 bytes just fit, so the source comes back with its markers.
    EXPECT_EQ(preview(exact, 120), exact);
    EXPECT_EQ(preview(exact + "c", 120), exact); /* one more byte: cut, and the cut renders alike */
    EXPECT_EQ(preview(exact + "**", 120), exact);

    /* byte 120 falls in the middle of a two-byte character */
    std::string two = std::string(119, 'a') + "\xc3\xa9" + " tail";
    // The character takes bytes 120 and 121, so the cut moves back to 119.
    EXPECT_EQ(preview(two, 120).size(), 119u);

    /* the cut falls inside a short code */
    std::string sc = std::string(100, 'w') + " hi :thumbs_up_sign: more text";
    std::string p = preview(sc, 112);
    // The code starts after 104 bytes and ends at 120, so 112 splits it. It goes whole, and so
    // does the blank before it.
    EXPECT_EQ(p, std::string(100, 'w') + " hi");

    /* the cut falls inside an open bold span: an earlier blank matches */
    std::string bold = "plain words here **bold " + std::string(120, 'x') + "** end";
    // The blank after "bold" is nearer the limit, but a cut there leaves "**" unclosed and it
    // would show as text.
    EXPECT_EQ(preview(bold, 120), "plain words here");

    /* no matching blank within reach: the flattened text, escaped */
    std::string hard = "**" + std::string(150, 'y') + "** *z*";
    std::string fb = preview(hard, 120);
    EXPECT_EQ(fb, std::string(120, 'y'));
    std::string punct = "**a.b!c " + std::string(130, 'q') + "**";
    // Backslashes count towards the limit: the escaped start takes 8 bytes, leaving 12 for the
    // q's.
    EXPECT_EQ(preview(punct, 20), "a\\.b\\!c " + std::string(12, 'q'));

    /* a flattened text ending in a cut-short UTF-8 sequence is never read past */
    std::string cut = "[x\xe2](http://host/" + std::string(200, 'p') + ")";
    EXPECT_EQ(preview(cut, 120), "x\xe2");

    /* control bytes: tab becomes a space, a line feed survives a short text */
    EXPECT_EQ(preview("a\tb\nc\x01", 120), "a b\nc ");
    EXPECT_EQ(preview("ab\0cd", 1), "a"); /* stops at the NUL: "ab" is longer than 1 */
    EXPECT_EQ(preview("", 120), "");
    char out[4] = "zz";
    EXPECT_EQ(message_preview(NULL, 5, 3, out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(message_preview("abc", 3, 0, out), 0u);
    EXPECT_EQ(message_preview("abc", 3, 3, NULL), 0u);
}

TEST(RichText, CleaningMatchesByteRule) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        // At most 69 bytes, well under the limit of 200, so nothing is cut and only the byte
        // replacement is tested.
        size_t n = rng() % 70;
        std::string in;
        for (size_t i = 0; i < n; i++) {
            unsigned char c = (unsigned char)(rng() % 256);
            in += (char)(c == 0 ? 1 : c);
        }
        std::string want = in;
        // Without the unsigned cast, bytes from 0x80 up could be negative and be taken for control
        // bytes.
        for (char &c : want)
            if ((unsigned char)c < 0x20 && c != '\n') c = ' ';
        EXPECT_EQ(preview(in, 200), want);
    }
}

/* Undo the fallback's escaping: a backslash before ASCII punctuation. */
std::string unescape(const std::string &s) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        // Skips the backslash and copies the next character unseen, so a doubled backslash gives
        // one. A backslash at the very end stays.
        if (s[i] == '\\' && i + 1 < s.size() && strchr("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", s[i + 1])) i++;
        o += s[i];
    }
    return o;
}

TEST(RichText, PreviewProperty) {
    // Whole characters of one to four bytes keep each text valid UTF-8, which the validity check
    // below relies on. The blank is listed twice to be drawn more often.
    const char *atoms[] = {"a",
                           "b",
                           "word",
                           " ",
                           " ",
                           "\n",
                           "\n\n",
                           "*",
                           "**",
                           "_",
                           "~~",
                           "`",
                           "# ",
                           "- ",
                           "1. ",
                           "> ",
                           "[t](http://h/p)",
                           "http://x.y/z",
                           ":smile:",
                           ":",
                           "\xc3\xa9",
                           "\xe2\x82\xac",
                           "\xf0\x9f\x98\x80",
                           "|",
                           "\\*",
                           ".",
                           "\t",
                           "```\n"};
    std::mt19937 rng(12345);
    for (int round = 0; round < 400; round++) {
        std::string text;
        // Targets of 80 to 479 bytes give texts on both sides of each limit.
        size_t target = 80 + rng() % 400;
        while (text.size() < target)
            text += atoms[rng() % (sizeof atoms / sizeof *atoms)];
        for (size_t limit : {120u, 239u}) {
            std::string p = preview(text, limit);
            ASSERT_LE(p.size(), limit);
            std::string clean = text;
            for (char &c : clean)
                if ((unsigned char)c < 0x20 && c != '\n') c = ' ';
            if (clean.size() <= limit) {
                EXPECT_EQ(p, clean);
                continue;
            }
            EXPECT_TRUE(q_utf8_valid(p.data(), p.size())) << text;
            std::string ref = plain(clean);
            bool is_prefix_of_text = clean.compare(0, p.size(), p) == 0;
            std::string flat = plain(p);
            // Blanks at the end of the shortened text are not held against it.
            while (!flat.empty() && flat.back() == ' ')
                flat.pop_back();
            // First accepted form: an unchanged start of the source whose flattened text also
            // starts the reference. An empty one would match anything, so it does not count here.
            bool renders_alike = is_prefix_of_text && !flat.empty() && ref.compare(0, flat.size(), flat) == 0;
            std::string un = unescape(p);
            // Second accepted form: flattened text with escapes, which must start the reference
            // once these are undone.
            bool fallback = ref.compare(0, un.size(), un) == 0;
            EXPECT_TRUE(renders_alike || fallback) << "limit " << limit << "\ntext: " << text << "\npreview: " << p;
        }
    }
}

}  // namespace
