/* Text rules: file names, MIME classes, "last seen", user names, the folding
 * table against python3 unicodedata, double-encoding repair, markup test. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "text_rules.h"

namespace {

std::string file_name(const std::string &in, size_t size = 256) {
    std::string out(size, 'X');
    EXPECT_EQ(safe_file_name(in.c_str(), out.data(), size), 1) << in;
    return out.c_str();
}

TEST(TextRules, SafeFileName) {
    const struct {
        const char *in;
        const char *want;
    } cases[] = {
        {"C:\\Users\\me\\report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"a/b\\..", "attachment.bin"},
        {"..", "attachment.bin"},
        {".", "attachment.bin"},
        {"", "attachment.bin"},
        {"dir/", "attachment.bin"},
        {"dir\\", "attachment.bin"},
        {".bashrc", "_.bashrc"},
        {"-rf", "_-rf"},
        {"...", "_..."},
        {"a\x01"
         "b\x7f"
         "c\n.txt",
         "abc.txt"},
        {"x\xc2\x85y", "xy"}, /* C1 control (NEL) as UTF-8 */
        {"caf\xc3\xa9.png", "caf\xc3\xa9.png"},
        {"\x01\x02", "attachment.bin"},
        {".\x01.", "attachment.bin"}, /* becomes ".." once cleaned */
    };
    for (const auto &c : cases)
        EXPECT_EQ(file_name(c.in), c.want) << c.in;
    EXPECT_EQ(safe_file_name(NULL, nullptr, 0), 0);
    char out[32];
    EXPECT_EQ(safe_file_name(NULL, out, sizeof out), 1);
    EXPECT_STREQ(out, "attachment.bin");

    /* 300 bytes: cut to 250 keeping ".jpg", never inside a character (250
     * leaves room for a " (99)" the download adds beside a taken name) */
    std::string longname;
    for (int i = 0; i < 150; i++)
        longname += "\xc3\xa9"; /* 2-byte characters */
    longname += ".jpg";
    std::string got = file_name("dir/" + longname);
    EXPECT_LE(got.size(), 250u);
    EXPECT_EQ(got.substr(got.size() - 4), ".jpg");
    EXPECT_EQ(got.size(), 250u); /* 123 whole characters + 4 */
    /* and to a small output */
    got = file_name(longname, 11);
    EXPECT_EQ(got, "\xc3\xa9\xc3\xa9\xc3\xa9.jpg");
    /* an overlong "extension" is not kept */
    std::string noext = "a." + std::string(300, 'b');
    got = file_name(noext);
    EXPECT_EQ(got, noext.substr(0, 250));
    /* a name of exactly 255 bytes, the most a peer's file name holds */
    const std::string full = std::string(251, 'n') + ".pdf";
    EXPECT_EQ(file_name(full), std::string(246, 'n') + ".pdf");
}

/* Format characters (direction overrides, zero-width marks, tags) are not
 * seen in a file manager: "invoice<U+202E>fdp.exe" reads "invoiceexe.pdf". */
TEST(TextRules, SafeFileNameDropsFormatCharacters) {
    const struct {
        const char *in;
        const char *want;
    } cases[] = {
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"a\u200Bb\u200Cc\u200Dd\u2060e\uFEFF.txt", "abcde.txt"},
        {"\u202Aleft\u202C\u2066iso\u2069\u200E\u200F.doc", "leftiso.doc"},
        {"soft\u00ADhyphen\u061C.txt", "softhyphen.txt"},
        {"tag\U000E0041\U000E007F\U000E0001.png", "tag.png"},
        {"\u200B.bashrc", "_.bashrc"},            /* the hidden dot is seen once the mark goes */
        {"\u202E\u200B\uFEFF", "attachment.bin"}, /* nothing visible is left */
        {"caf\u00E9\u200D.png", "caf\u00E9.png"}, /* letters stay */
        /* Bytes of no character around a character left out must not join
         * into one that is refused: they become "_". */
        {"invoice\xE2\u200B\x80\xAE"
         "fdp.exe",
         "invoice___fdp.exe"},
        {"x\xC2\u200B\x85y", "x__y"},
        {"caf\xE9.png", "caf_.png"}, /* Latin-1 */
    };
    for (const auto &c : cases)
        EXPECT_EQ(file_name(c.in), c.want) << c.in;
}

TEST(TextRules, FormatCharactersMatchUnicodeData) {
    /* Every code point python3's Unicode data calls Cf is one; the list may
     * hold later ones (U+13439..U+1343F came with Unicode 15). */
    const char *script =
        "import unicodedata\n"
        "print(' '.join('%X' % c for c in range(0x110000) if unicodedata.category(chr(c)) == 'Cf'))\n";
    std::string out;
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c", script}, "", &out), 0);
    std::vector<uint32_t> cf;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find_first_of(" \n", pos);
        if (end == std::string::npos) end = out.size();
        if (end > pos) cf.push_back((uint32_t)std::stoul(out.substr(pos, end - pos), nullptr, 16));
        pos = end + 1;
    }
    ASSERT_GT(cf.size(), 150u);
    size_t next = 0, ours = 0;
    for (uint32_t cp = 0; cp < 0x110000; cp++) {
        const bool listed = next < cf.size() && cf[next] == cp;
        if (listed) next++;
        if (unicode_is_format(cp)) ours++;
        if (listed) {
            EXPECT_TRUE(unicode_is_format(cp)) << std::hex << cp;
        } else if (unicode_is_format(cp)) {
            EXPECT_TRUE(cp >= 0x13439 && cp <= 0x1343F) << std::hex << cp;
        }
    }
    EXPECT_GE(ours, cf.size());
}

TEST(TextRules, Mime) {
    EXPECT_EQ(mime_is_video("video/mp4"), 1);
    EXPECT_EQ(mime_is_video("image/png"), 0);
    EXPECT_EQ(mime_is_image("image/png"), 1);
    EXPECT_EQ(mime_is_image("imag"), 0);
    EXPECT_EQ(mime_is_image(NULL), 0);
    EXPECT_EQ(mime_is_image_or(NULL, 1), 1);
    EXPECT_EQ(mime_is_image_or("text/plain", 0), 0);
}

TEST(TextRules, LastSeenBoundaries) {
    const struct {
        int64_t d;
        const char *want;
    } cases[] = {
        {0, "last seen just now"},   {59, "last seen just now"},     {60, "last seen 1m ago"},
        {3599, "last seen 59m ago"}, {3600, "last seen 1h ago"},     {86399, "last seen 23h ago"},
        {86400, "last seen 1d ago"}, {2591999, "last seen 29d ago"}, {2592000, "last seen a long time ago"},
    };
    const int64_t now = 1800000000;
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(format_last_seen(now - c.d, now, out, sizeof out), 1);
        EXPECT_STREQ(out, c.want) << c.d;
    }
    char out[64] = "x";
    EXPECT_EQ(format_last_seen(0, now, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(format_last_seen(now + 1, now, out, sizeof out), 0);
    EXPECT_EQ(format_last_seen(-1, INT64_MAX, out, sizeof out), 1); /* no overflow */
    EXPECT_STREQ(out, "last seen a long time ago");
    char small[10];
    EXPECT_EQ(format_last_seen(now, now, small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}

TEST(TextRules, UsernameNormalize) {
    const struct {
        const char *in;
        int ok;
        const char *out;
    } cases[] = {
        {"  Alice.B_c-9\r\n", 1, "alice.b_c-9"},
        {"ab", 0, "ab"},
        {"abcdefghijklmnopqrstuvwxyz0123456", 0, "abcdefghijklmnopqrstuvwxyz0123456"},
        {"abcdefghijklmnopqrstuvwxyz012345", 1, "abcdefghijklmnopqrstuvwxyz012345"},
        {"al ice", 0, "al ice"},
        {"\t \n", 0, ""},
        {"caf\xc3\xa9", 0, "caf\xc3\xa9"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(username_normalize(c.in, out, sizeof out), c.ok) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char small[4];
    EXPECT_EQ(username_normalize("abcd", small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(has_upper_ascii("abC"), 1);
    EXPECT_EQ(has_upper_ascii("ab\xc3\x89"), 0);
    EXPECT_EQ(has_upper_ascii(NULL), 0);
}

TEST(TextRules, UsernameSuggestAndNumbered) {
    const struct {
        const char *in;
        int ok;
        const char *out;
    } cases[] = {
        {"\xc3\x89mile Stra\xc3\x9f"
         "e",
         1, "emile.strasse"},
        {"!!! ???", 0, ""},
        {"__a-b", 1, "a-b"},
        {"Jo - Ann", 1, "jo.-ann"},
        {"Zo\xc3\xab \xc3\x97 \xe2\x98\x83 Kim.", 1, "zoe.kim"},
        {"ab", 0, ""},
        {"\xff\xfe"
         "abc",
         1, "abc"},
        {"Nu\xc3\xb1"
         "ez_",
         1, "nunez"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(username_suggest(c.in, out, sizeof out), c.ok) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char out[64];
    std::string forty(40, 'q');
    EXPECT_EQ(username_suggest(forty.c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), forty.substr(0, 32));
    EXPECT_EQ(username_suggest("abcdef", out, 3), 0);
    EXPECT_EQ(username_suggest("abcdef", out, 5), 1);
    EXPECT_STREQ(out, "abcd");

    std::string b32(32, 'n');
    EXPECT_EQ(username_numbered(b32.c_str(), 2, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), std::string(31, 'n') + "2");
    EXPECT_EQ(username_numbered("a_", 7, out, sizeof out), 0);
    EXPECT_EQ(username_numbered("ab", 7, out, sizeof out), 1);
    EXPECT_STREQ(out, "ab7");
    EXPECT_EQ(username_numbered("ab", 1, out, sizeof out), 0);
    EXPECT_EQ(username_numbered("ab", 12, out, 4), 0);
    EXPECT_EQ(username_numbered("abcdefghijklmnopqrstuvwxyz_.-zzz", 1234, out, sizeof out), 1);
    EXPECT_STREQ(out, "abcdefghijklmnopqrstuvwxyz1234");
}

TEST(TextRules, FoldingTableMatchesUnicodeData) {
    /* python3 gives the base letter of each canonical decomposition; the
       letters without one are checked against the table's own rows */
    const char *script =
        "import unicodedata\n"
        "for cp in range(0xC0, 0x180):\n"
        "    n = unicodedata.normalize('NFD', chr(cp))\n"
        "    b = n[0].lower() if len(n) > 1 else '-'\n"
        "    print('%X %s' % (cp, b))\n";
    std::string out;
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c", script}, "", &out), 0);
    const std::string special[][2] = {
        {"C6", "ae"}, {"E6", "ae"}, {"D0", "d"},   {"F0", "d"},   {"110", "d"}, {"111", "d"},  {"D7", ""},
        {"F7", ""},   {"D8", "o"},  {"F8", "o"},   {"DE", "th"},  {"FE", "th"}, {"DF", "ss"},  {"126", "h"},
        {"127", "h"}, {"131", "i"}, {"132", "ij"}, {"133", "ij"}, {"138", "k"}, {"13F", "l"},  {"140", "l"},
        {"141", "l"}, {"142", "l"}, {"149", "n"},  {"14A", "n"},  {"14B", "n"}, {"152", "oe"}, {"153", "oe"},
        {"166", "t"}, {"167", "t"}, {"17F", "s"}};
    size_t pos = 0, rows = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        std::string hex = line.substr(0, line.find(' '));
        std::string want = line.substr(line.find(' ') + 1);
        for (const auto &s : special)
            if (s[0] == hex) want = s[1];
        ASSERT_NE(want, "-") << "U+" << hex << " has no decomposition and no row of its own";
        uint32_t cp = (uint32_t)std::stoul(hex, nullptr, 16);
        EXPECT_EQ(username_fold(cp), want) << "U+" << hex;
        rows++;
    }
    EXPECT_EQ(rows, 0xC0u);
    EXPECT_EQ(username_fold(0xBF), nullptr);
    EXPECT_EQ(username_fold(0x180), nullptr);
}

TEST(TextRules, RepairDoubleUtf8) {
    const struct {
        const char *in;
        int ok;
        const char *out;
    } cases[] = {
        {"\xc3\x83\xc2\xa9", 1, "\xc3\xa9"},
        {"caf\xc3\x83\xc2\xa9 ok", 1, "caf\xc3\xa9 ok"},
        {"plain", 0, ""},
        {"\xc3\xa9", 0, ""}, /* E9 alone is not UTF-8 */
        {"\xc0\x80", 0, ""}, /* overlong: must not become a NUL */
        {"\xc1\xbf", 0, ""},
        {"\xc3\xa2\xc2\x82\xc2\xac", 1, "\xe2\x82\xac"}, /* the euro sign */
        {"\xe2\x82\xac", 0, ""},
    };
    for (const auto &c : cases) {
        char out[64] = "junk";
        EXPECT_EQ(repair_double_utf8(c.in, out, sizeof out), c.ok) << testsupport::to_hex(c.in, strlen(c.in));
        EXPECT_STREQ(out, c.out);
    }
    char tiny[2];
    EXPECT_EQ(repair_double_utf8("\xc3\x83\xc2\xa9", tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "");
}

TEST(TextRules, MarkupAndMode) {
    EXPECT_EQ(message_has_markup(1, "**b**", 5), 1);
    EXPECT_EQ(message_has_markup(16, "**b**", 5), 0);
    EXPECT_EQ(message_has_markup(1, "plain", 5), 0);
    EXPECT_EQ(message_has_markup(1, "# h", 3), 1);
    EXPECT_EQ(message_has_markup(1, "a\\*b", 4), 1);
    EXPECT_EQ(message_has_markup(1, "", 0), 0);
    EXPECT_EQ(message_has_markup(1, NULL, 3), 0);
    EXPECT_EQ(choose_mode(1, 1), 1);
    EXPECT_EQ(choose_mode(0, 1), 2);
    EXPECT_EQ(choose_mode(0, 0), 0);
}

TEST(NameRule, Table) {
    const struct {
        std::string text;
        int valid;
    } cases[] = {
        {"a", 1},
        {" ", 0},
        {"   ", 0},
        {"", 0},
        {std::string(63, 'x'), 1},
        {std::string(64, 'x'), 0},
        {" a ", 1},
        {"a\tb", 0},
        {"a\x7f", 0},
        {"\xc3\xa9", 1},
        {"a\xc3", 0},
        {"\xc0\x80", 0},
        {"\xc1\xbf", 0},
        {"\x80", 0},
        {"\xf8\x88\x80\x80\x80", 0},
        {"\xf0\x9f\x90\xa6", 1}, /* a bird */
        {"\xe2\x82", 0},         /* cut three-byte form */
        {"\xe0\x80\xaf", 0},     /* overlong three-byte slash */
        {"\xf0\x80\x80\xaf", 0}, /* overlong four-byte slash */
        {"\xed\xa0\x80", 0},     /* surrogate */
        {"\xf4\x90\x80\x80", 0}, /* above U+10FFFF */
        {"\xf7\xbf\xbf\xbf", 0},
        {"\xf4\x8f\xbf\xbf", 1}, /* U+10FFFF */
    };
    for (auto &c : cases)
        EXPECT_EQ(name_is_valid(c.text.data(), c.text.size()), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(name_is_valid(nullptr, 1), 0);
    /* The length decides, not a terminator. */
    EXPECT_EQ(name_is_valid("ab\0", 2), 1);
    EXPECT_EQ(name_is_valid("ab\0", 3), 0);
}

/* What a received name, title or label keeps for display: no control or
 * format character (a direction override reorders what follows, a
 * zero-width one hides a difference), but the joiner of an emoji sequence;
 * invalid bytes shown as U+FFFD; the length read stops at a NUL. */
TEST(TextRules, DisplayTextCopyDropsFormatCharacters) {
    const struct {
        std::string in;
        const char *want;
    } cases[] = {
        {"Weekend\u202E pirT", "Weekend pirT"},
        {"Alice\u200B", "Alice"},
        {"\u2066Bob\u2069 \u200E\u200F\uFEFF", "Bob "},
        {"tag\U000E0041s", "tags"},
        {"soft\u00ADhyphen", "softhyphen"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"bell\x07 and\xc2\x85 nel", "bell and nel"},
        {"bad\xc0\x80", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"tab\tnew\nline\x7f", "tabnewline"},
        {"soft\xC2\xADhy\xEF\xBB\xBFphen", "softhyphen"},
        {"flag \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "flag \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"},
        {"bad\xff byte", "bad\xEF\xBF\xBD byte"},
    };
    char out[64];
    for (const auto &c : cases) {
        EXPECT_EQ(display_text_copy(c.in.data(), c.in.size(), out, sizeof out), strlen(c.want)) << c.in;
        EXPECT_STREQ(out, c.want) << c.in;
        descriptor_text_display(c.in.c_str(), out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.in;
    }
    EXPECT_EQ(display_text_copy("abc\0def", 7, out, sizeof out), 3u);
    EXPECT_EQ(display_text_copy("abcdef", 2, out, sizeof out), 2u);
    EXPECT_STREQ(out, "ab");
    /* Cut on a character: the override before it is not counted. */
    char small[4];
    EXPECT_EQ(display_text_copy("\u202Ea\xc3\xa9z", 8, small, sizeof small), 3u);
    EXPECT_STREQ(small, "a\xc3\xa9");
    EXPECT_EQ(display_text_copy("\xE6\x97\xA5\xE6\x9C\xAC", 6, small, 5), 3u);
    EXPECT_EQ(display_text_copy("abc", 3, small, 1), 0u);
    EXPECT_STREQ(small, "");
    memcpy(small, "zz", 3);
    EXPECT_EQ(display_text_copy(nullptr, 3, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(display_text_copy("abc", 3, nullptr, 4), 0u);
}

/* Names that pass for one another: a copy, a Cyrillic or Greek letter, a
 * zero-width or unusual space, another case or accent, a digit for a
 * letter, fullwidth letters. And names that only share letters do not. */
TEST(TextRules, ConfusableNames) {
    const struct {
        const char *a, *b;
        int confusable;
    } cases[] = {
        {"Alice Liddell", "Alice Liddell", 1},
        {"Alice Liddell", "\u0410lice Liddell", 1}, /* Cyrillic A */
        {"Alice Liddell", "Alice Lidd\u0435ll", 1}, /* Cyrillic e */
        {"Paypal", "\u03A1aypal", 1},               /* Greek Rho */
        {"Alice Liddell", "Alice\u200B Liddell", 1},
        {"Alice Liddell", "  Alice\u00A0\u00A0Liddell ", 1},
        {"Alice Liddell", "alice liddell", 1},
        {"Zo\u00EB", "Zoe", 1},
        {"Bill", "Bi1l", 1},
        {"Bill", "BiII", 1}, /* capital "I" for "l" */
        {"Bill", "Blll", 0}, /* "i" is no "l" */
        {"Otto", "0tto", 1},
        {"bob", "\uFF42\uFF4F\uFF42", 1},
        {"Alice", "Alicia", 0},
        {"Alice Liddell", "AliceLiddell", 0},
        {"\u674E\u660E", "\u674E\u660E", 1},
        {"\u674E\u660E", "\u674E\u6674", 0},
        {"", "", 0},
        {"\u200B", "\u202E", 0}, /* nothing visible names nobody */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(names_confusable(c.a, c.b), c.confusable) << c.a << " / " << c.b;
        EXPECT_EQ(names_confusable(c.b, c.a), c.confusable) << c.b << " / " << c.a;
    }
    EXPECT_EQ(names_confusable(nullptr, "a"), 0);
    char out[8];
    EXPECT_EQ(name_skeleton("\u0410\u0412\u0421 Defgh", out, sizeof out), 7u);
    EXPECT_STREQ(out, "abc def");
}

/* A new password needs 8 characters: counted as characters, not bytes. */
TEST(TextRules, PasswordTooShort) {
    const struct {
        const char *text;
        int too_short;
    } rows[] = {
        {nullptr, 1},
        {"", 1},
        {"1234567", 1},
        {"12345678", 0},
        {"correct horse", 0},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 1},       /* 14 bytes, 7 characters */
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 0}, /* 8 characters */
        {"\xff\xfe\xfd\xfc\xfb\xfa\xf9", 1},                     /* 7 stray bytes, one each */
        {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(password_too_short(r.text), r.too_short) << (r.text ? r.text : "(null)");
}

}  // namespace
