/* The list and row helpers: the bottom-anchored list, the message window,
 * channel rows under categories, unread badges, initials and the tally. */
#include "list_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ListViewTest, VirtualListLayout) {
    vlist_result r;
    vlist_layout(nullptr, 0, 100, 0, 0, &r);
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(r.max_scroll, 0);
    EXPECT_EQ(r.count, 0u);
    vlist_layout(nullptr, 0, 100, 0, 130, &r);  // margin beyond the view
    EXPECT_EQ(r.max_scroll, 30);

    // Items that fit start at scroll + margin.
    const float small[] = {10, 20, 30};
    vlist_layout(small, 3, 100, 5, 8, &r);
    EXPECT_EQ(r.total, 60);
    EXPECT_EQ(r.max_scroll, 0);
    EXPECT_EQ(r.first_y, 13);
    EXPECT_EQ(r.first, 0u);
    EXPECT_EQ(r.count, 3u);

    // 50 rows of 20 in a view of 100: the newest end at the bottom.
    std::vector<float> rows(50, 20.0f);
    vlist_layout(rows.data(), rows.size(), 100, 0, 10, &r);
    EXPECT_EQ(r.total, 1000);
    EXPECT_EQ(r.max_scroll, 910);
    EXPECT_EQ(r.first, 45u);  // the one ending exactly at y 0 (row 44) is not visible
    EXPECT_EQ(r.first_y, 0);
    EXPECT_EQ(r.count, 5u);
    vlist_layout(rows.data(), rows.size(), 100, 910, 10, &r);  // scrolled to the oldest
    EXPECT_EQ(r.first, 0u);
    EXPECT_EQ(r.first_y, 10);
    EXPECT_EQ(r.count, 5u);  // 10..110: rows 0..4 (row 4 starts at 90)
    vlist_layout(rows.data(), rows.size(), 100, 15, 10, &r);
    EXPECT_EQ(r.first, 44u);
    EXPECT_EQ(r.first_y, -5);
    EXPECT_EQ(r.count, 6u);

    vlist_layout_checked(small, 3, 100, 0, &r);
    EXPECT_EQ(r.first_y, 0);
    vlist_layout_wrap(small, 3, 100, 0, 4, nullptr);  // nothing to fill
}

TEST(ListViewTest, MessageWindow) {
    EXPECT_EQ(msg_window_start(1000, 0, MSG_WINDOW_SIZE, true), 700u);
    EXPECT_EQ(msg_window_start(250, 0, MSG_WINDOW_SIZE, true), 0u);
    EXPECT_EQ(msg_window_start(1000, 400, MSG_WINDOW_SIZE, false), 400u);
    EXPECT_EQ(msg_window_start(100, 400, MSG_WINDOW_SIZE, false), 0u);  // the store shrank
    EXPECT_EQ(sat_sub_2(5, 7), 0u);
    EXPECT_EQ(sat_sub_2(7, 5), 2u);
    EXPECT_EQ(sat_sub(3, 3), 0u);
}

instance_descriptor make_instance(uint8_t id, int categories, const std::vector<std::pair<uint8_t, uint8_t>> &chans) {
    instance_descriptor d = {};
    d.id.b[0] = id;
    d.category_count = categories;
    d.channel_count = (int)chans.size();
    for (size_t i = 0; i < chans.size(); i++) {
        d.channel_id[i][0] = id;
        d.channel_id[i][1] = (uint8_t)(i + 1);
        d.channel_category[i] = chans[i].first;
        d.channel_position[i] = chans[i].second;
    }
    return d;
}

std::string rows_text(const channel_row *rows, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        if (!s.empty()) s += ' ';
        s += rows[i].kind == CHANNEL_ROW_HEADER ? "H" + std::to_string(rows[i].category)
                                                : "c" + std::to_string(rows[i].channel);
    }
    return s;
}

TEST(ListViewTest, ChannelRowsUnderCategories) {
    // channel: (category, position)
    const instance_descriptor d = make_instance(1, 3,
                                                {{2, 5},
                                                 {CATEGORY_NONE, 9},
                                                 {7, 1},  // no such category: uncategorised
                                                 {0, 3},
                                                 {2, 5},  // equal position: list order kept
                                                 {2, 1},
                                                 {CATEGORY_NONE, 0}});
    channel_row rows[32];
    size_t n = category_rows(&d, rows, 32);
    EXPECT_EQ(rows_text(rows, n), "c6 c2 c1 H0 c3 H2 c5 c0 c4");  // category 1 has no channel: no header
    n = category_rows(&d, rows, 5);
    EXPECT_EQ(rows_text(rows, n), "c6 c2 c1 H0 c3");
    EXPECT_EQ(category_rows(&d, rows, 0), 0u);
    EXPECT_EQ(category_rows(nullptr, rows, 8), 0u);
    EXPECT_EQ(category_rows_append(&d, 2, rows, 1, 3), 3u);
    EXPECT_EQ(rows_text(rows + 1, 2), "c5 c0");

    instance_descriptor broken = d;
    broken.channel_count = 100000;  // never read past the arrays
    broken.category_count = -4;
    EXPECT_LE(category_rows(&broken, rows, 32), 32u);
}

TEST(ListViewTest, BadgesPerInstance) {
    const instance_descriptor inst[2] = {make_instance(1, 0, {{CATEGORY_NONE, 0}, {CATEGORY_NONE, 1}}),
                                         make_instance(2, 0, {{CATEGORY_NONE, 0}})};
    EXPECT_EQ(instance_of_conv(inst, 2, inst[1].channel_id[0]), 1);
    unread_mark marks[4] = {};
    marks[0].conv = conv_id::from(inst[0].channel_id[1]);
    marks[0].count = 3;
    marks[1].conv = conv_id::from(inst[1].channel_id[0]);
    marks[1].count = 4;
    marks[1].mention = 1;
    marks[2].conv.b[0] = 0xEE;  // in no instance: Home
    marks[2].count = 2;
    marks[2].group = 1;
    marks[3].conv.b[0] = 0xEF;
    marks[3].count = UINT32_MAX;
    EXPECT_EQ(instance_of_conv(inst, 2, marks[2].conv.b), -1);

    uint32_t counts[3] = {9, 9, 9};
    uint8_t mentions[3] = {9, 9, 9}, dots[3] = {9, 9, 9};
    instance_badges(marks, 3, inst, 2, nullptr, 0, counts, mentions, dots);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(counts[1], 3u);
    EXPECT_EQ(counts[2], 4u);
    EXPECT_EQ(mentions[2], 1);
    EXPECT_EQ(mentions[1], 0);
    EXPECT_EQ(dots[0], 1);
    EXPECT_EQ(dots[2], 0);

    const uint8_t(*muted)[16] = &inst[1].id.b;  // a muted instance counts nowhere, not even Home
    instance_badges(marks, 3, inst, 2, muted, 1, counts, mentions, nullptr);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(counts[2], 0u);
    EXPECT_EQ(mentions[2], 0);

    instance_badges(marks, 4, inst, 2, nullptr, 0, counts, mentions, dots);
    EXPECT_EQ(counts[0], UINT32_MAX);                                         // saturates, never wraps to a small count
    instance_badges(marks, 3, inst, 2, nullptr, 0, nullptr, mentions, dots);  // nothing
}

TEST(ListViewTest, Initials) {
    struct {
        const char *name;
        size_t size;
        const char *want;
        bool none;
    } cases[] = {
        {"quiet fox", 8, "QF", false},
        {"  \xC3\xA9lan vital", 8, "\xC3\xA9V", false},
        {"one two three", 8, "OT", false},
        {"\t Zed", 8, "Z", false},
        {"", 8, "?", true},
        {" \t ", 8, "?", true},
        {nullptr, 8, "?", true},
        {"   ", 1, "", true},
        {"ab cd", 2, "A", false},             // room for one initial only
        {"\xC3\xA9t\xC3\xA9", 2, "?", true},  // a two-byte initial needs three bytes
        {"\xF0\x9F\x98\x80 smile", 8, "\xF0\x9F\x98\x80S", false},
        // A whole emoji sequence or nothing: the woman technologist is not
        // a woman, a flag is not a letter.
        {"Ann \xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB", 32,
         "A\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB", false},
        {"Ann \xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB", 8, "A", false},
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 Paris", 16, "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7P", false},
        {"e\xCC\x81mile zola", 8, "E\xCC\x81Z", false},  // the accent stays with its letter
        // A byte that starts no valid character gives no initial.
        {"\x80 x", 8, "X", false},
        {"\xFF\xFE", 8, "?", true},
        {"\xC3", 8, "?", true},             // cut short
        {"\xE2\x82 a", 8, "A", false},      // cut short inside its word
        {"\xC0\xAF b", 8, "B", false},      // overlong
        {"\xED\xA0\x80 c", 8, "C", false},  // surrogate
    };
    for (const auto &c : cases) {
        char out[INITIALS_SIZE];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(initials_from_name(c.name, out, c.size), c.none) << (c.name ? c.name : "(null)");
        EXPECT_STREQ(out, c.want) << (c.name ? c.name : "(null)");
    }
    char out[4] = "abc";
    EXPECT_TRUE(initials_from_name("x", out, 0));
    EXPECT_STREQ(out, "abc");
    EXPECT_TRUE(initials_from_name("x", nullptr, 4));
}

TEST(ListViewTest, Tally) {
    tally_entry e[2];
    uint8_t a[16] = {1}, b[16] = {2}, c[16] = {3};
    size_t n = tally_add(e, 0, 2, a, 0);
    n = tally_add(e, n, 2, b, 1);
    n = tally_add(e, n, 2, a, 1);
    n = tally_add(e, n, 2, c, 0);  // full
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(e[0].count, 2u);
    EXPECT_EQ(e[0].flag, 1);
    EXPECT_EQ(e[1].flag, 1);
    EXPECT_EQ(e[1].flag2, 0);
    EXPECT_EQ(tally_remove(e, n, c), 2u);
    n = tally_remove(e, n, a);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(e[0].id[0], 2);
    EXPECT_EQ(tally_add(nullptr, 3, 4, a, 0), 3u);
    EXPECT_EQ(tally_remove(e, n, nullptr), 1u);
}

}  // namespace
