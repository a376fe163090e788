/* String utilities: the tables of cases, and python3 as the oracle for UTF-8
 * validation and percent-encoding. */
#include "q_str_util.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "log_support.h"
#include "q_network_http.h"
#include "test_support.h"

namespace {

using testsupport::LogFileTest;

// The base fixture supplies logged(), with which the tests look for messages, and log_dir_, where
// they put scratch files.
class StrUtil : public LogFileTest {};

// Takes ownership: the bytes are copied by count and the Q_STR is then freed, so a call can be
// wrapped directly around the function under test. The pointer is passed by value, so a caller
// that kept its own copy would be left with a dangling one. Null becomes "<null>", which makes a
// failed call show up as a plain mismatch.
std::string qs(Q_STR *s) {
    std::string r = s ? std::string(s->data, s->written) : "<null>";
    if (s) free_qstr(&s);
    return r;
}

TEST_F(StrUtil, CaseInsensitiveSearchAndTrim) {
    const char *hay = "Hello World";
    EXPECT_EQ(q_strcasestr(hay, "wORLD"), hay + 6);
    // An empty needle matches at the start of a non-empty text, but an empty text gives null even
    // for an empty needle.
    EXPECT_EQ(q_strcasestr(hay, ""), hay);
    EXPECT_EQ(q_strcasestr("", ""), nullptr);
    EXPECT_EQ(q_strcasestr(hay, "worlds"), nullptr);
    EXPECT_EQ(q_strcasestr(nullptr, "a"), nullptr);
    EXPECT_TRUE(logged("if( !(s1) ) assert"));

    // A writable array, since trimming without a copy may edit the text in place. Its result is
    // not freed, whereas trim returns a heap string that the caller must free.
    char text[] = "  \t padded text \n ";
    EXPECT_STREQ(trim_nocopy(text), "padded text");
    char one[] = " ";
    EXPECT_STREQ(trim_nocopy(one), "");
    char *t = trim("  x y  ");
    EXPECT_STREQ(t, "x y");
    free(t);
    EXPECT_EQ(trim(nullptr), nullptr);
}

TEST_F(StrUtil, LineReadingRefusesHugeSizes) {
    std::string path = log_dir_.file("lines.txt");
    ASSERT_TRUE(testsupport::write_file(path, "first\nsecond"));
    FILE *f = fopen(path.c_str(), "re");
    ASSERT_NE(f, nullptr);
    char buf[32];
    EXPECT_STREQ(qfgets(buf, sizeof buf, f), "first\n");
    EXPECT_STREQ(qfgets(buf, sizeof buf, f), "second");
    EXPECT_EQ(qfgets(buf, sizeof buf, f), nullptr);
    // The stream is already at its end, so null alone would prove nothing; the logged message
    // shows that the size was refused. INT_MAX itself is already too big.
    EXPECT_EQ(qfgets(buf, (size_t)2147483647, f), nullptr);
    EXPECT_TRUE(logged("size of 2147483647 too big, >INT_MAX"));
    fclose(f);
}

TEST_F(StrUtil, IntParsingJudgesRangeAndTrailingCharacters) {
    struct {
        const char *text;
        bool ok;
        int value;
        const char *message;
    } cases[] = {
        {"42\n", true, 42, nullptr},
        {"42 ", false, 0, "Impossible conversion for 42 "},
        {"", true, 0, nullptr},
        {"2147483647", true, 2147483647, nullptr},
        {"2147483648", false, 0, "OVERFLOW reached when converting 2147483648 to int"},
        {"-2147483649", false, 0, "UNDERFLOW reached when converting -2147483649 to int"},
        {"99999999999999999999999", false, 0, "OVERFLOW reached"},
        {"  -17", true, -17, nullptr},
        {"0x1F", false, 0, "Impossible conversion"},
    };
    for (auto &c : cases) {
        // Starts at a value that no successful case produces, so a write made during a failed
        // conversion would be seen.
        int v = -1;
        EXPECT_EQ(str_to_int(c.text, &v, 10), c.ok ? TRUE : FALSE) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_EQ(v, -1) << "value untouched on failure: " << c.text;
        }
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.message;
        }
    }
    int v = 0;
    // Base 0 lets the prefix choose the base, so "0x1F" is 16 + 15 = 31; in base 10 above, the
    // same text fails at the x.
    EXPECT_TRUE(str_to_int("0x1F", &v, 0));
    EXPECT_EQ(v, 31);
    // The range is half open: from 1 up to but not including 4 picks "123" out of "x123y". A start
    // beyond the end is refused.
    EXPECT_TRUE(str_to_int_ex("x123y", 1, 4, &v, 10));
    EXPECT_EQ(v, 123);
    EXPECT_FALSE(str_to_int_ex("123", 2, 1, &v, 10));
    EXPECT_FALSE(str_to_int(nullptr, &v, 10));
}

TEST_F(StrUtil, NologParsingPutsMessagesIntoTheString) {
    Q_STR *infos = nullptr;
    int v = 0;
    // The message string is created when infos is null. The second call reuses it and replaces the
    // text, as the exact comparison shows, so one Q_STR serves several calls and is freed once.
    EXPECT_FALSE(str_to_int_nolog("2147483648", 0, 10, &v, 10, &infos));
    ASSERT_NE(infos, nullptr);
    EXPECT_EQ(std::string(infos->data), "OVERFLOW reached when converting 2147483648 to int");
    EXPECT_FALSE(str_to_int_nolog("7x", 0, 2, &v, 10, &infos));
    EXPECT_EQ(std::string(infos->data), "Impossible conversion for 7x");
    EXPECT_FALSE(logged("Impossible conversion"));
    free_qstr(&infos);
}

TEST_F(StrUtil, LongParsingIs32BitAndAcceptsTrailingCharacters) {
    int32_t v = 0;
    // Unlike str_to_int, this accepts leftover characters and reports them in the log. It still
    // fails when there are no digits at all, or when the value leaves the 32-bit range.
    EXPECT_TRUE(str_to_long("42abc", &v, 10));
    EXPECT_EQ(v, 42);
    EXPECT_TRUE(logged("number : 42    valid  (but additional characters remain"));
    EXPECT_FALSE(str_to_long("abc", &v, 10));
    EXPECT_TRUE(logged(" number : 0  invalid  (no digits found, 0 returned)"));
    EXPECT_FALSE(str_to_long("2147483648", &v, 10));
    EXPECT_TRUE(logged(" number : 2147483647  invalid  (overflow occurred)"));
    EXPECT_FALSE(str_to_long("-2147483649", &v, 10));
    EXPECT_TRUE(logged(" number : -2147483648  invalid  (underflow occurred)"));
    EXPECT_TRUE(str_to_long("-2147483648", &v, 10));
    EXPECT_EQ(v, INT32_MIN);
    EXPECT_TRUE(logged("valid  (and represents all characters read)"));

    int64_t w = 0;
    EXPECT_TRUE(str_to_long_long("9223372036854775807", &w, 10));
    EXPECT_EQ(w, INT64_MAX);
    EXPECT_FALSE(str_to_long_long("9223372036854775808", &w, 10));
    EXPECT_TRUE(logged("number: '9223372036854775808' invalid (overflow occurred)"));
    EXPECT_TRUE(str_to_long_long("12 rest", &w, 10));
    EXPECT_TRUE(logged("valid (remaining characters: ' rest')"));
    EXPECT_FALSE(str_to_long_long("zz", &w, 10));
    EXPECT_TRUE(logged("number: 'zz' invalid (no digits found, 0 returned)"));
}

TEST_F(StrUtil, IndexWalking) {
    struct {
        const char *text;
        char c;
        size_t from;
        int step;
        bool skipu_mode;
        int result;
        size_t index;
    } cases[] = {
        {"   x", ' ', 0, 1, false, TRUE, 3},  {"aaa", 'a', 0, 1, false, TRUE, 3},
        {"aaa", 'a', 0, 2, false, FALSE, 4},  {"abc", 'z', 0, 1, true, FALSE, 3},
        {"abc", 'c', 0, 1, true, TRUE, 2},    {"ab  c", ' ', 0, 1, true, TRUE, 2},
        {"xaaa", 'a', 3, -1, false, TRUE, 0}, {"aaa", 'a', 2, -1, false, FALSE, 0},
        {"aaa", 'a', 0, -1, false, FALSE, 0}, {"cab", 'c', 2, -5, true, TRUE, 0},
        {"abc", 'a', 9, 1, false, FALSE, 9},
    };
    for (auto &c : cases) {
        size_t it = c.from;
        int r = c.skipu_mode ? skipu(c.text, c.c, &it, c.step) : skipw(c.text, c.c, &it, c.step);
        EXPECT_EQ(r, c.result) << c.text << " from " << c.from << " step " << c.step;
        EXPECT_EQ(it, c.index) << c.text << " from " << c.from << " step " << c.step;
    }
}

TEST_F(StrUtil, CaseCopiesAndDelimitedCopy) {
    char out[16];
    EXPECT_TRUE(strup("MiXed1", out));
    EXPECT_STREQ(out, "MIXED1");
    EXPECT_TRUE(strlo("MiXed1", out));
    EXPECT_STREQ(out, "mixed1");
    EXPECT_FALSE(strup(nullptr, out));

    size_t it = 0;
    // The index is both input and output: copying starts at it and leaves it on the delimiter,
    // here 3.
    EXPECT_TRUE(strcpy_u("key=value", out, 16, '=', &it));
    EXPECT_STREQ(out, "key");
    EXPECT_EQ(it, 3u);
    char small[3];
    it = 0;
    // Three bytes hold "ke" and the terminator, so the copy is cut short and reported as a
    // failure, yet dest remains a valid C string.
    EXPECT_FALSE(strcpy_u("key=value", small, 3, '=', &it));
    EXPECT_STREQ(small, "ke");
    EXPECT_TRUE(logged("strcpy_u: not enough space to write 2 octet to dest (3 max)"));
    it = 4;
    // A missing delimiter is also a failure, although the whole rest of the text has been copied
    // and terminated. Callers who accept an undelimited tail cannot rely on the return value
    // alone.
    EXPECT_FALSE(strcpy_u("key=value", out, 16, ';', &it));
    EXPECT_STREQ(out, "value");
    EXPECT_TRUE(logged("strcpy_u: delim value not found, written 5 octet to dest (16 max)"));
}

// Walks to the null pointer that ends the array. A null array also gives an empty vector, so a
// test that must tell the two apart has to check the pointer itself.
std::vector<std::string> entries(char **tab) {
    std::vector<std::string> v;
    for (char **p = tab; p && *p; p++)
        v.push_back(*p);
    return v;
}

TEST_F(StrUtil, SplitJoinReplace) {
    char **t = split("a,,b,", ",", 0);
    EXPECT_EQ(entries(t), (std::vector<std::string>{"a", "b"}));
    free_split_result(&t);
    // A last argument of 1 keeps empty fields, including the one after the final comma, while 0
    // drops them. Joined with "--", the four fields a, empty, b, empty become "a----b--".
    t = split("a,,b,", ",", 1);
    EXPECT_EQ(entries(t), (std::vector<std::string>{"a", "", "b", ""}));
    char *j = join(t, "--");
    EXPECT_STREQ(j, "a----b--");
    free(j);
    j = join(t, nullptr);
    EXPECT_STREQ(j, "ab");
    free(j);
    EXPECT_TRUE(free_split_result(&t));
    EXPECT_EQ(t, nullptr);
    // The first call set the pointer to null, so a repeated free is reported as false and does no
    // harm.
    EXPECT_FALSE(free_split_result(&t));

    t = split("one::two", "::", 0);
    EXPECT_EQ(entries(t), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(split_count(t), 2);
    free_split_result(&t);
    t = split("", ",", 0);
    ASSERT_NE(t, nullptr);
    // With empty fields dropped, splitting "" gives a real array without entries, and its count is
    // -1 rather than 0. With empty fields kept, the same text holds one empty field and counts 1.
    EXPECT_EQ(split_count(t), -1);
    j = join(t, ",");
    EXPECT_STREQ(j, "");
    free(j);
    free_split_result(&t);
    t = split("", ",", 1);
    EXPECT_EQ(split_count(t), 1);
    free_split_result(&t);
    EXPECT_EQ(split("a", "", 0), nullptr);

    struct {
        const char *text, *pattern, *repl, *want;
    } rep[] = {{"aaa", "aa", "b", "ba"},
               {"a.b.c", ".", "::", "a::b::c"},
               {"abc", "", "x", "abc"},
               {"abc", "z", "x", "abc"},
               {"xx", "x", "", ""}};
    for (auto &r : rep) {
        char *s = str_replace(r.text, r.pattern, r.repl);
        EXPECT_STREQ(s, r.want);
        free(s);
    }
    EXPECT_EQ(str_replace(nullptr, "a", "b"), nullptr);
    // A null replacement returns a copy of the text as it was; to delete the matches, pass an
    // empty string as in the last table row.
    char *copy = str_replace("abc", "b", nullptr);
    EXPECT_STREQ(copy, "abc");
    free(copy);
}

TEST_F(StrUtil, Sanitize) {
    char s[] = "a;b|c&d";
    EXPECT_TRUE(str_sanitize(s, ";|&", '_'));
    EXPECT_STREQ(s, "a_b_c_d");
    char t[] = "a;b;c";
    // The count limits the work to the first two characters, so the semicolon at index 1 changes
    // and the one at index 3 stays.
    EXPECT_TRUE(str_sanitize_ex(t, 2, ";", 1, '_'));
    EXPECT_STREQ(t, "a_b;c");
    // A set of size 0 forbids nothing, which is still a success.
    EXPECT_TRUE(str_sanitize_ex(t, 5, ";", 0, '_'));
    EXPECT_STREQ(t, "a_b;c");
    EXPECT_FALSE(str_sanitize(nullptr, ";", '_'));
}

TEST_F(StrUtil, TemplateFillKeepsUnknownKeysAndNeverFormatsValues) {
    HASH_TABLE *ht = new_ht(16);
    ASSERT_TRUE(ht_put_string(ht, "name", "Bo"));
    // The value looks like a printf format. It must come out unchanged, because using it as a
    // format would read arguments that do not exist.
    ASSERT_TRUE(ht_put_string(ht, "fmt", "%s%n%x"));
    EXPECT_EQ(qs(str_template_fill("Hi {{name}}, {{missing}}!", ht)), "Hi Bo, {{missing}}!");
    EXPECT_EQ(qs(str_template_fill("v={{fmt}}", ht)), "v=%s%n%x");
    EXPECT_EQ(qs(str_template_fill("%s {{name}} %n", ht)), "%s Bo %n");
    // Without a complete closing pair there is no key, so the text is copied as it stands.
    EXPECT_EQ(qs(str_template_fill("{{name}", ht)), "{{name}");
    EXPECT_EQ(qs(str_template_fill("{{{name}}}", ht)), "{{{name}}}") << "the key is '{name'";
    // Without a table every key is unknown, so the placeholder survives instead of the call
    // failing.
    EXPECT_EQ(qs(str_template_fill("{{name}}", nullptr)), "{{name}}");
    std::string longkey = "{{" + std::string(256, 'k') + "}}";
    EXPECT_EQ(qs(str_template_fill(longkey.c_str(), ht)), longkey);
    EXPECT_EQ(str_template_fill(nullptr, ht), nullptr);
    destroy_ht(&ht);
}

TEST_F(StrUtil, PercentEncodingMatchesPython) {
    EXPECT_EQ(qs(q_str_url_encode("a b/c~")), "a%20b%2Fc~");
    EXPECT_EQ(qs(q_str_url_encode("")), "");
    EXPECT_EQ(q_str_url_encode(nullptr), nullptr);
    // A fixed seed gives the same samples on every run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    std::string input;
    std::vector<std::string> samples;
    for (int i = 0; i < 200; i++) {
        std::string s;
        int n = rng() % 24;
        for (int k = 0; k < n; k++)
            s.push_back((char)(1 + rng() % 255));
        samples.push_back(s);
        // Hex carries arbitrary bytes, newlines among them, through a line-based pipe.
        input += testsupport::to_hex(s.data(), s.size()) + "\n";
    }
    std::string out;
    // Samples can be empty and then form blank lines, so the script splits on newlines and drops
    // just the piece after the last one; a bare split() would lose them and shift all later
    // results. The empty safe argument makes Python encode the slash too.
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c",
                                        "import sys, urllib.parse\n"
                                        "for l in sys.stdin.read().split('\\n')[:-1]:\n"
                                        "    print(urllib.parse.quote(bytes.fromhex(l), safe=''))\n"},
                                       input, &out),
              0);
    size_t pos = 0;
    for (auto &s : samples) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(qs(q_str_url_encode(s.c_str())), out.substr(pos, nl - pos));
        // This encoder takes a length and returns a plain heap string, which must be released with
        // free rather than as a Q_STR.
        char *n = netw_urlencode(s.data(), s.size());
        EXPECT_EQ(std::string(n), out.substr(pos, nl - pos)) << "the network module's encoder is the same";
        free(n);
        pos = nl + 1;
    }
}

TEST_F(StrUtil, Utf8ValidationMatchesPython) {
    struct {
        std::vector<unsigned char> bytes;
        int ok;
    } cases[] = {{{0xC0, 0x80}, FALSE},      {{0xED, 0xA0, 0x80}, FALSE}, {{0xF4, 0x90, 0x80, 0x80}, FALSE},
                 {{0xE2, 0x82, 0xAC}, TRUE}, {{0xE2, 0x82}, FALSE},       {{0x7F}, TRUE}};
    for (auto &c : cases)
        EXPECT_EQ(utf8_validate(c.bytes.data(), c.bytes.size()), c.ok);
    // A null pointer is acceptable just for a length of zero.
    EXPECT_TRUE(utf8_validate(nullptr, 0));
    EXPECT_FALSE(utf8_validate(nullptr, 1));

    /* Random sequences biased towards lead and continuation bytes. */
    std::mt19937 rng(11);
    const unsigned char pool[] = {0x41, 0x80, 0xBF, 0xC2, 0xC1, 0xDF, 0xE0, 0xED,
                                  0xEF, 0xF0, 0xF4, 0xF5, 0xA0, 0x90, 0x8F, 0x9F};
    std::vector<std::string> samples;
    std::string input;
    for (int i = 0; i < 2000; i++) {
        std::string s;
        // Gives 1 to 6 bytes, never an empty sample, so the script may split its input on
        // whitespace without losing a line.
        int n = 1 + rng() % 6;
        for (int k = 0; k < n; k++)
            s.push_back((char)pool[rng() % sizeof pool]);
        samples.push_back(s);
        input += testsupport::to_hex(s.data(), s.size()) + "\n";
    }
    std::string out;
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c",
                                        "import sys\n"
                                        "for l in sys.stdin.read().split()[:]:\n"
                                        "    try:\n"
                                        "        bytes.fromhex(l).decode('utf-8'); print(1)\n"
                                        "    except UnicodeDecodeError:\n"
                                        "        print(0)\n"},
                                       input, &out),
              0);
    // Each verdict is one digit and a newline, so 2000 samples give 4000 characters and sample i
    // has its digit at 2 * i. Checking the size first keeps that index in range.
    ASSERT_EQ(out.size(), samples.size() * 2);
    int valid = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        int want = out[2 * i] == '1';
        valid += want;
        EXPECT_EQ(utf8_validate(samples[i].data(), samples[i].size()), want)
            << testsupport::to_hex(samples[i].data(), samples[i].size());
    }
    // Without this, a run in which nearly all samples were invalid would pass even for a validator
    // that rejects everything.
    EXPECT_GT(valid, 20) << "the sample must hold valid sequences too";
}

}  // namespace
