/* Line breaking: the fixed cases, hit-test and range edge cases, and
 * properties over random item arrays. */
#include "q_linebreak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

struct Line {
    size_t first, end, index;
    double width;
    bool operator==(const Line &o) const {
        return first == o.first && end == o.end && index == o.index && width == o.width;
    }
};

void collect(size_t first, size_t end, size_t index, double width, void *user) {
    static_cast<std::vector<Line> *>(user)->push_back({first, end, index, width});
}

std::vector<Line> layout(const std::vector<LB_ITEM> &items, double max, size_t *n = nullptr) {
    std::vector<Line> lines;
    size_t r = line_break_layout(items.data(), items.size(), max, collect, &lines);
    if (n) *n = r;
    return lines;
}

struct Part {
    size_t line;
    double x0, x1;
};

void collect_part(size_t line, double x0, double x1, void *user) {
    static_cast<std::vector<Part> *>(user)->push_back({line, x0, x1});
}

const uint32_t B = LB_BREAK, F = LB_FORCED;

TEST(LineBreak, Table) {
    struct {
        std::vector<LB_ITEM> items;
        double max;
        size_t result;
        std::vector<Line> lines;
    } cases[] = {
        {{{10, 0}, {10, B}, {10, 0}}, 25, 2, {{0, 1, 0, 10}, {2, 3, 1, 10}}},
        {{{10, 0}, {10, 0}, {10, 0}}, 25, 2, {{0, 2, 0, 20}, {2, 3, 1, 10}}},
        {{{100, 0}}, 50, 1, {{0, 1, 0, 100}}},
        {{{10, 0}, {1, F}}, 50, 2, {{0, 1, 0, 10}}},
        {{{1, F}, {10, 0}}, 50, 2, {{0, 0, 0, 0}, {1, 2, 1, 10}}},
        /* a fitting break item stays in its line and counts */
        {{{10, 0}, {5, B}, {10, 0}}, 25, 1, {{0, 3, 0, 25}}},
        /* the break item that does not fit is dropped */
        {{{20, 0}, {10, B}, {10, 0}}, 25, 2, {{0, 1, 0, 20}, {2, 3, 1, 10}}},
        /* wrapping at the last opportunity carries the word over */
        {{{5, 0}, {1, B}, {5, 0}, {1, B}, {5, 0}, {5, 0}}, 15, 2, {{0, 3, 0, 11}, {4, 6, 1, 10}}},
        /* an opportunity at the start of a line is not used */
        {{{1, F}, {1, B}, {30, 0}}, 20, 3, {{0, 0, 0, 0}, {1, 2, 1, 1}, {2, 3, 2, 30}}},
        /* a long word with no opportunity is cut where it stops fitting */
        {{{8, 0}, {8, 0}, {8, 0}}, 10, 3, {{0, 1, 0, 8}, {1, 2, 1, 8}, {2, 3, 2, 8}}},
        /* other flag bits are ignored */
        {{{10, 0x10}, {10, 0x100}}, 15, 2, {{0, 1, 0, 10}, {1, 2, 1, 10}}},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        size_t n = 0;
        EXPECT_EQ(layout(cases[i].items, cases[i].max, &n), cases[i].lines) << "case " << i;
        EXPECT_EQ(n, cases[i].result) << "case " << i;
    }
    std::vector<Line> none;
    LB_ITEM one = {1, 0};
    EXPECT_EQ(line_break_layout(nullptr, 3, 10, collect, &none), 1u);
    EXPECT_EQ(line_break_layout(&one, 0, 10, collect, &none), 1u);
    EXPECT_TRUE(none.empty());
}

TEST(LineBreak, HitTest) {
    std::vector<LB_ITEM> items = {{10, 0}, {10, 0}, {10, B}, {10, 0}, {10, 0}};
    const LB_ITEM *p = items.data();
    size_t n = items.size();
    /* lines: [0,2) and [3,5), height 20 */
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 4, 5), 0u);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 6, 5), 1u);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 99, 5), 2u); /* end of line 0 */
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 4, 25), 3u);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 14, 25), 4u);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, -5, 25), 3u);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 4, -1), 0u);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 4, 40), n);   /* below the last line */
    EXPECT_EQ(line_break_hit_test(p, n, 25, 0, 14, 500), 1u); /* no height: first line */
    EXPECT_EQ(line_break_hit_test(nullptr, n, 25, 20, 4, 5), 0u);
    EXPECT_EQ(line_break_hit_test(p, 0, 25, 20, 4, 5), 0u);

    /* A position that cannot become an integer line index never reaches
     * the conversion. */
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 4, inf), n);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 4, nan), n);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 4, 1e300), n);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 1e-300, 4, 1e10), n);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, 4, 1.8446744073709552e19 * 20), n);
    EXPECT_EQ(line_break_hit_test(p, n, 25, nan, 4, 25), 0u);
    EXPECT_EQ(line_break_hit_test(p, n, 25, inf, 4, 25), 0u);
    EXPECT_EQ(line_break_hit_test(p, n, 25, 20, nan, 5), 2u);
    EXPECT_EQ(line_break_hit_test(p, n, nan, 20, 45, 5), n); /* one line of everything */

    /* An empty last line after a forced break is never reported. */
    std::vector<LB_ITEM> fb = {{10, 0}, {1, F}};
    EXPECT_EQ(line_break_hit_test(fb.data(), 2, 50, 20, 0, 25), 2u);
}

TEST(LineBreak, Range) {
    std::vector<LB_ITEM> items = {{10, 0}, {10, 0}, {10, B}, {10, 0}, {10, 0}, {10, 0}};
    /* lines: [0,2) and [3,5) and [5,6), maximum 25 */
    std::vector<Part> a, b;
    EXPECT_EQ(line_break_range(items.data(), items.size(), 25, 5, 1, collect_part, &a), 2u);
    EXPECT_EQ(line_break_range(items.data(), items.size(), 25, 1, 5, collect_part, &b), 2u);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0].line, 0u);
    EXPECT_EQ(a[0].x0, 10);
    EXPECT_EQ(a[0].x1, 20);
    EXPECT_EQ(a[1].line, 1u);
    EXPECT_EQ(a[1].x0, 0);
    EXPECT_EQ(a[1].x1, 20);
    for (size_t i = 0; i < 2; i++)
        EXPECT_TRUE(a[i].line == b[i].line && a[i].x0 == b[i].x0 && a[i].x1 == b[i].x1);
    /* Only the dropped break item: nothing. */
    std::vector<Part> c;
    EXPECT_EQ(line_break_range(items.data(), items.size(), 25, 2, 3, collect_part, &c), 0u);
    EXPECT_TRUE(c.empty());
    /* Empty range, bounds past the end, NULL callback still counted. */
    EXPECT_EQ(line_break_range(items.data(), items.size(), 25, 4, 4, collect_part, &c), 0u);
    EXPECT_EQ(line_break_range(items.data(), items.size(), 25, 7, 9, collect_part, &c), 0u);
    EXPECT_EQ(line_break_range(items.data(), items.size(), 25, 5, 100, nullptr, nullptr), 1u);
    EXPECT_EQ(line_break_range(nullptr, 6, 25, 0, 6, collect_part, &c), 0u);
    /* Zero-width items cover nothing. */
    std::vector<LB_ITEM> zero = {{0, 0}, {0, 0}};
    EXPECT_EQ(line_break_range(zero.data(), 2, 25, 0, 2, collect_part, &c), 0u);
}

/* Random arrays with integer widths (exact in doubles). */
TEST(LineBreak, Properties) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; round++) {
        size_t count = rng() % 60;
        std::vector<LB_ITEM> items(count);
        for (auto &it : items) {
            it.width = 1 + rng() % 30;
            unsigned f = rng() % 100;
            it.flags = f < 20 ? B : f < 25 ? F : 0;
        }
        double max = 10 + rng() % 90;
        size_t n = 0;
        auto lines = layout(items, max, &n);

        /* Every item lies in exactly one line, except the break and forced
         * items at which lines end. */
        size_t next = 0;
        for (size_t l = 0; l < lines.size(); l++) {
            const Line &ln = lines[l];
            EXPECT_EQ(ln.index, l);
            ASSERT_GE(ln.first, next);
            if (ln.first == next + 1)
                EXPECT_TRUE(items[next].flags & (B | F)) << "round " << round;
            else
                EXPECT_EQ(ln.first, next) << "round " << round;
            double sum = 0;
            for (size_t i = ln.first; i < ln.end; i++) {
                EXPECT_FALSE(items[i].flags & F);
                sum += items[i].width;
            }
            EXPECT_EQ(ln.width, sum);
            EXPECT_TRUE(ln.width <= max || ln.end - ln.first == 1) << "round " << round;
            next = ln.end;
        }
        if (count) {
            EXPECT_TRUE(next == count || (next + 1 == count && (items[next].flags & (B | F))));
            EXPECT_EQ(n, lines.size() + (next == count ? 0 : 1));
        } else {
            EXPECT_EQ(n, 1u);
        }

        /* Just left of an item's centre, the hit test returns that item. */
        const double h = 16;
        for (const Line &ln : lines) {
            double acc = 0;
            for (size_t i = ln.first; i < ln.end; i++) {
                double x = acc + items[i].width / 2 - 0.25;
                EXPECT_EQ(line_break_hit_test(items.data(), count, max, h, x, ln.index * h + h / 2), i);
                acc += items[i].width;
            }
        }

        /* A range's parts add up to the widths of its items in lines. */
        if (count) {
            size_t a = rng() % (count + 1), b = rng() % (count + 1);
            std::vector<Part> parts;
            size_t got = line_break_range(items.data(), count, max, a, b, collect_part, &parts);
            EXPECT_EQ(got, parts.size());
            size_t lo = std::min(a, b), hi = std::max(a, b);
            double want = 0, have = 0;
            for (const Line &ln : lines)
                for (size_t i = std::max(lo, ln.first); i < std::min(hi, ln.end); i++)
                    want += items[i].width;
            for (const Part &p : parts) {
                EXPECT_LT(p.x0, p.x1);
                EXPECT_LE(p.x1, lines[p.line].width);
                have += p.x1 - p.x0;
            }
            EXPECT_EQ(have, want);
        }
    }
}

}  // namespace
