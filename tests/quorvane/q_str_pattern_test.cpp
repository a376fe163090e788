/*
 * Tests wildcard matching, natural string ordering and directory scanning. Tables fix the edge
 * cases; beyond them, random patterns are compared with Python's fnmatch, and random strings check
 * that the comparison obeys the laws sorting relies on. The random generators have fixed seeds, so
 * a failure can be repeated. The scanning test builds a small tree with links and a pipe in a
 * temporary directory and compares the paths found.
 */
#include "q_str_pattern.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log_support.h"
#include "test_support.h"

namespace {

using testsupport::TempDir;

// The matcher returns 1 for a match, 0 for a mismatch and -2 when the string ends while the
// pattern still wants more. So "ab" against "abc" gives -2, but "abc" against "ab" gives 0, as
// text is left over. A search after an asterisk that runs to the end of the string also gives -2.
TEST(Wildcard, DescribedCases) {
    struct {
        const char *string, *pattern;
        // The results expected from wildcard_match and from wildcard_match_nocase, in that order.
        int exact, nocase;
    } cases[] = {
        {"abc", "a*c", 1, 1},
        {"abc", "a?c", 1, 1},
        {"abc", "[a-c]bc", 1, 1},
        {"abc", "[^x]bc", 1, 1},
        {"abc", "[^a]bc", 0, 0},
        {"abc", "a*d", -2, -2},
        {"ab", "abc", -2, -2},
        {"abc", "ab", 0, 0},
        {"abc", "***", 1, 1},
        {"", "*", 1, 1},
        {"", "", 1, 1},
        {"a", "", 0, 0},
        {"*", "\\*", 1, 1},
        {"x", "\\*", 0, 0},
        {"]", "[]a]", 1, 1},
        {"a", "[]a]", 1, 1},
        {"b", "[]a]", 0, 0},
        {"-", "[a-]", 1, 1},
        {"a", "[a-]", 1, 1},
        {"b", "[a-]", 0, 0},
        {"-", "[-a]", 1, 1},
        {"FILE.TXT", "*.txt", -2, 1},
        {"Q", "[a-z]", 0, 1},
        {"a", "[a", 0, 0},        /* a set never closed does not match */
        {"a", "*[a", -2, -2},     /* ...not even after an asterisk */
        {"", "[a", -2, -2},       /* the string ends first */
        {"a\\", "a\\", 1, 1},     /* a final backslash is itself */
        {"aXbXc", "a*b*c", 1, 1}, /* each asterisk commits to its first fit */
        {"abcabd", "*abd", 1, 1},
        {"mississippi", "m*iss*ppi", 1, 1},
        {"mississippi", "m*iss*x", -2, -2},
    };
    for (auto &c : cases) {
        EXPECT_EQ(wildcard_match(c.string, c.pattern), c.exact) << c.string << " ~ " << c.pattern;
        EXPECT_EQ(wildcard_match_nocase(c.string, c.pattern), c.nocase) << c.string << " ~ " << c.pattern;
    }
    // A null argument counts as a plain mismatch, even against an asterisk that matches the empty
    // string.
    EXPECT_EQ(wildcard_match(nullptr, "*"), 0);
    EXPECT_EQ(wildcard_match("a", nullptr), 0);
}

/* Patterns on which a backtracking matcher takes exponential time: these
 * would not end within the test's time limit. */
TEST(Wildcard, ManyAsterisksStayLinear) {
    std::string s(10000, 'a');
    EXPECT_EQ(wildcard_match(s.c_str(), "*a*a*a*a*a*b"), -2);
    // The last "a" has to fall on the end of the string, so the final asterisk must move past
    // earlier fits to succeed.
    EXPECT_EQ(wildcard_match_nocase(s.c_str(), "*a*a*a*a*a*a"), 1);
    // With 200 asterisks and a "b" that never occurs, trying every split between them would not
    // finish.
    std::string stars;
    for (int i = 0; i < 200; i++)
        stars += "*a";
    EXPECT_EQ(wildcard_match(s.c_str(), (stars + "b").c_str()), -2);
}

/* A random pattern in the syntax python's fnmatch shares with ours: no
 * backslash, sets always closed, "^" only as the negation. */
std::string random_pattern(std::mt19937 &rng) {
    std::string p;
    int n = 1 + (int)(rng() % 7);
    for (int i = 0; i < n; i++) {
        switch (rng() % 6) {
            case 0:
                p += '*';
                break;
            case 1:
                p += '?';
                break;
            case 2: {
                p += '[';
                // About one set in three is negated.
                if (rng() % 3 == 0) p += '^';
                int members = 1 + (int)(rng() % 3);
                // A "]" is only generated as the first member, where it stands for itself; later
                // it would close the set early.
                for (int m = 0; m < members; m++)
                    p += (m == 0 && rng() % 5 == 0) ? ']' : "abc-"[rng() % 4];
                p += ']';
                break;
            }
            // Covers three of the six values, so about half of the elements are literal
            // characters.
            default:
                p += "abcA-."[rng() % 6];
        }
    }
    return p;
}

TEST(Wildcard, AgreesWithPythonFnmatch) {
    std::mt19937 rng(77);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string input;
    for (int i = 0; i < 4000; i++) {
        std::string p = random_pattern(rng), s;
        // Strings have 0 to 6 characters, so the empty string is compared too.
        int len = (int)(rng() % 7);
        for (int k = 0; k < len; k++)
            s += "abcA-.]"[rng() % 7];
        pairs.push_back({p, s});
        // Python negates a set with "!" where ours uses "^", so its copy of the pattern is
        // translated. The original stays in pairs for our matcher.
        std::string py = p;
        for (size_t k = 0; k + 1 < py.size(); k++)
            if (py[k] == '[' && py[k + 1] == '^') py[k + 1] = '!';
        // Tab and newline can separate the fields because neither alphabet contains them.
        input += py + "\t" + s + "\n";
    }
    std::string out;
    // One Python process answers all 4000 pairs. Its script drops the last piece of the split, the
    // empty text after the final newline, so there is one answer for each pair.
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c",
                                        "import sys, fnmatch\n"
                                        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                                        "    p, s = line.split('\\t')\n"
                                        "    print(1 if fnmatch.fnmatchcase(s, p) else 0)\n"},
                                       input, &out),
              0);
    std::istringstream lines(out);
    std::string expect;
    int matches = 0;
    for (auto &[p, s] : pairs) {
        // Answers are matched to pairs by position alone, so a missing line must stop the test.
        ASSERT_TRUE(std::getline(lines, expect));
        matches += expect == "1";
        // The oracle only says yes or no, so 0 and -2 both count as a mismatch here.
        EXPECT_EQ(wildcard_match(s.c_str(), p.c_str()) == 1, expect == "1") << "'" << s << "' ~ '" << p << "'";
    }
    EXPECT_GT(matches, 200); /* the oracle ran and the cases are not all mismatches */
}

TEST(NaturalOrder, DescribedCases) {
    struct {
        // In each pair a sorts before b. Digit runs compare by value, so 9 comes before 10.
        // Leading zeros and letter case only break ties: "a2" precedes "a02", but "x01y" precedes
        // "x1z" because y against z decides first.
        const char *a, *b;
    } before[] = {{"file9", "file10"}, {"a2", "a02"}, {"x01y", "x1z"},  {"ABC", "abc"}, {"x", "x1"},
                  {"9", "10"},         {"", "a"},     {"a-1", "a1"},    {"a1", "a_"},   {"007", "7a"},
                  {"a1b2", "a1b10"},   {"0", "00"},   {"File", "file2"}};
    for (auto &c : before) {
        EXPECT_EQ(str_natural_cmp(c.a, c.b), -1) << c.a << " < " << c.b;
        EXPECT_EQ(str_natural_cmp(c.b, c.a), 1) << c.b << " > " << c.a;
    }
    EXPECT_EQ(str_natural_cmp("abc", "abc"), 0);
    EXPECT_EQ(str_natural_cmp("", ""), 0);
    EXPECT_EQ(str_natural_cmp(nullptr, nullptr), 0);
    // Null sorts before the empty string and equals only another null.
    EXPECT_EQ(str_natural_cmp(nullptr, ""), -1);
    EXPECT_EQ(str_natural_cmp("", nullptr), 1);
    // Both numbers have 501 digits, far beyond any integer type, so the first digit decides: 9
    // against 1.
    std::string long_a = "n" + std::string(500, '9') + "1", long_b = "n1" + std::string(500, '0');
    EXPECT_EQ(str_natural_cmp(long_a.c_str(), long_b.c_str()), 1); /* no overflow on long runs */
    // With explicit lengths a zero byte does not end the string; the difference lies behind it, at
    // index 3.
    EXPECT_EQ(str_natural_cmp_ex("a1\0b", 4, "a1\0c", 4), -1);
}

TEST(NaturalOrder, IsAStrictWeakOrdering) {
    std::mt19937 rng(9);
    std::vector<std::string> v;
    for (int i = 0; i < 400; i++) {
        std::string s;
        // Short strings from a small alphabet make duplicates and near ties common; "0" appears
        // twice in it to favour leading zeros.
        int len = (int)(rng() % 6);
        for (int k = 0; k < len; k++)
            s += "aAb0019_-"[rng() % 9];
        v.push_back(s);
    }
    auto cmp = [](const std::string &a, const std::string &b) {
        return str_natural_cmp_ex(a.data(), a.size(), b.data(), b.size());
    };
    for (auto &a : v)
        for (auto &b : v) {
            // Swapping the arguments must flip the sign exactly, which can be tested by negation
            // because the results are -1, 0 and 1.
            ASSERT_EQ(cmp(a, b), -cmp(b, a)) << a << " " << b;
            if (a == b) {
                ASSERT_EQ(cmp(a, b), 0);
            }
        }
    // 400 strings give 64 million triples, so a random sample is tested.
    for (int i = 0; i < 200000; i++) {
        const std::string &a = v[rng() % v.size()], &b = v[rng() % v.size()], &c = v[rng() % v.size()];
        if (cmp(a, b) <= 0 && cmp(b, c) <= 0) {
            ASSERT_LE(cmp(a, c), 0) << a << " " << b << " " << c;
        }
        // Strings that compare equal must be interchangeable: both have to stand in the same
        // relation to any third.
        if (cmp(a, b) == 0) {
            ASSERT_EQ(cmp(a, c), cmp(b, c)) << a << " " << b << " " << c;
        }
    }
    // std::sort has undefined behaviour with an inconsistent comparison, so it runs only after the
    // checks above have passed.
    std::sort(v.begin(), v.end(), [&](const std::string &a, const std::string &b) { return cmp(a, b) < 0; });
    for (size_t i = 0; i + 1 < v.size(); i++)
        ASSERT_LE(cmp(v[i], v[i + 1]), 0);
}

class ScanDirTest : public testsupport::LogFileTest {
protected:
    // Copies the paths out, then empties the list so that the next scan can reuse it. The flag
    // must agree with the scan mode, as it decides how the item pointers are cast.
    std::vector<std::string> listed(LIST *list, bool qstr = false) {
        std::vector<std::string> out;
        for (LIST_NODE *n = list->start; n; n = n->next)
            out.push_back(qstr ? ((Q_STR *)n->item_ptr)->data : (const char *)n->item_ptr);
        // Directory entries come in no fixed order, so the paths are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        list_empty(list);
        return out;
    }
};

TEST_F(ScanDirTest, ListsMatchingRegularFilesNeverLinks) {
    TempDir tmp;
    const std::string d = tmp.path();
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d + "/sub/deeper").c_str(), 0700), 0);
    for (const char *f : {"a.txt", "b.TXT", "c.log", "sub/d.txt", "sub/deeper/e.txt"})
        ASSERT_TRUE(testsupport::write_file(d + "/" + f, "x"));
    // This link and "up" lead back into the tree: a scan that followed them would list files again
    // or never end.
    ASSERT_EQ(symlink(".", (d + "/loop").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", (d + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink("..", (d + "/sub/up").c_str()), 0);
    // The pipe and link.txt both fit "*.txt", so only the check of the file type can keep them
    // out.
    ASSERT_EQ(mkfifo((d + "/pipe.txt").c_str(), 0600), 0);

    LIST *list = new_generic_list(0);
    // The final 0 turns recursion off, so nothing below sub is listed.
    ASSERT_TRUE(scan_dir_all(d.c_str(), list, 0));
    EXPECT_EQ(listed(list), (std::vector<std::string>{d + "/a.txt", d + "/b.TXT", d + "/c.log"}));
    // The 1 turns recursion on. "b.TXT" is expected too, since the scan ignores case.
    ASSERT_TRUE(scan_dir(d.c_str(), "*.txt", list, 1, SCAN_DIR_MODE_TEXT));
    EXPECT_EQ(listed(list),
              (std::vector<std::string>{d + "/a.txt", d + "/b.TXT", d + "/sub/d.txt", d + "/sub/deeper/e.txt"}));
    // An asterisk also matches slashes, so the file in sub/deeper is found as well.
    ASSERT_TRUE(scan_dir(d.c_str(), "*/sub/*", list, 1, SCAN_DIR_MODE_QSTR));
    EXPECT_EQ(listed(list, true), (std::vector<std::string>{d + "/sub/d.txt", d + "/sub/deeper/e.txt"}));
    /* The pattern sees the whole path, directory first. */
    ASSERT_TRUE(scan_dir(d.c_str(), "a*", list, 1, SCAN_DIR_MODE_TEXT));
    EXPECT_EQ(list->item_count, 0u);
    ASSERT_TRUE(scan_dir(d.c_str(), "*", list, 1, 7)); /* another mode stores nothing */
    EXPECT_EQ(list->item_count, 0u);

    // A directory that cannot be opened fails the scan and is named in the log; a null list is
    // refused by both functions.
    EXPECT_FALSE(scan_dir((d + "/missing").c_str(), "*", list, 1, 0));
    EXPECT_TRUE(logged("cannot open directory: " + d + "/missing"));
    EXPECT_FALSE(scan_dir(d.c_str(), "*", nullptr, 1, 0));
    EXPECT_FALSE(scan_dir_all(d.c_str(), nullptr, 1));
    list_destroy(&list);
}

}  // namespace
