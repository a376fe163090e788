/* The picker's recent list, which cells its grid holds and in what order
 * (recents, search, categories, two emoji lists), the category
 * representatives, and the grid and scrollbar arithmetic, on packs written
 * to a temporary directory. No display needed. */
#include "emoji_picker.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pack_store.h"
#include "test_support.h"
#include "tiny_pack.h"

namespace {

using testsupport::TempDir;
using testsupport::TinyPack;

std::vector<std::string> names_of(const emoji_recent &r) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < r.count; i++)
        out.push_back(r.names[i]);
    return out;
}

TEST(EmojiRecent, FrontMovesAndTheOldestFallsOff) {
    emoji_recent r{};
    for (const char *n : {"a", "b", "c", "d"})
        emoji_recent_add(&r, n);
    EXPECT_EQ(names_of(r), (std::vector<std::string>{"d", "c", "b", "a"}));
    /* The third moves to the front; the count stays. */
    emoji_recent_add(&r, "b");
    EXPECT_EQ(names_of(r), (std::vector<std::string>{"b", "d", "c", "a"}));
    /* The first again: nothing moves. */
    emoji_recent_add(&r, "b");
    EXPECT_EQ(names_of(r), (std::vector<std::string>{"b", "d", "c", "a"}));
    emoji_recent_add(&r, "");
    emoji_recent_add(&r, nullptr);
    emoji_recent_add(nullptr, "x");
    EXPECT_EQ(r.count, 4u);

    emoji_recent full{};
    for (int i = 1; i <= 13; i++)
        emoji_recent_add(&full, ("e" + std::to_string(i)).c_str());
    ASSERT_EQ(full.count, (uint64_t)EMOJI_RECENT_MAX);
    EXPECT_STREQ(full.names[0], "e13");
    EXPECT_STREQ(full.names[EMOJI_RECENT_MAX - 1], "e2") << "the 13th drops the oldest, e1";

    const std::string long_name(40, 'x');
    emoji_recent_add(&r, long_name.c_str());
    EXPECT_EQ(std::string(r.names[0]), std::string(32, 'x'));
    /* The cut name is the same entry the next time. */
    emoji_recent_add(&r, long_name.c_str());
    EXPECT_EQ(r.count, 5u);
}

class EmojiGrid : public ::testing::Test {
protected:
    emoji_pack *open(const std::string &name, TinyPack shape) {
        const std::string dir = tmp_.file(name);
        EXPECT_TRUE(testsupport::write_tiny_pack(dir, shape));
        emoji_pack *p = pack_open(dir.c_str());
        packs_.push_back(p);
        return p;
    }
    void TearDown() override {
        for (emoji_pack *p : packs_)
            pack_free(p);
    }
    /* The names of the grid's cells, recents marked with a leading "*",
     * secondary entries with "2:". */
    std::vector<std::string> cells(const emoji_grid_source &src) {
        grid_.valid = 0;
        emoji_grid_build(&grid_, &src, 1);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < grid_.count; i++) {
            const pack_entry *e = emoji_grid_entry(&src, grid_.cells[i]);
            std::string prefix = grid_.cells[i].list == EMOJI_LIST_RECENT      ? "*"
                                 : grid_.cells[i].list == EMOJI_LIST_SECONDARY ? "2:"
                                                                               : "";
            out.push_back(e ? prefix + e->name : "?");
        }
        return out;
    }
    TempDir tmp_;
    std::vector<emoji_pack *> packs_;
    emoji_grid grid_{};
};

TEST_F(EmojiGrid, RecentsSearchAndCategories) {
    emoji_pack *full = open("full", TinyPack{1, "full.png", 0, testsupport::kTinyPackFull});
    emoji_recent frozen{};
    for (const char *n : {"grin", "unknown", "heart"})
        emoji_recent_add(&frozen, n);
    emoji_grid_source src{full, full, nullptr, &frozen, "", 0};
    const std::vector<std::string> all = {"*heart", "*grin",  "grin",      "thumbsup", "heart",  "smile",
                                          "smirk",  "smiley", "smug",      "smoke",    "smooch", "smart",
                                          "cosmos", "dog",    "red_apple", "party",    "wave"};
    EXPECT_EQ(cells(src), all) << "recents the pack knows first; the hidden entry never";

    const struct {
        const char *query;
        int category;
        std::vector<std::string> want;
    } cases[] = {
        /* A search ignores the category and the recents; "sm" also
         * matches grin's keyword "smile" and a name holding it. */
        {"sm", EMOJI_CAT_PEOPLE, {"grin", "smile", "smirk", "smiley", "smug", "smoke", "smooch", "smart", "cosmos"}},
        {"SMO", 0, {"smoke", "smooch", "cosmos"}},
        {"faces", 0, {}}, /* category keywords are not searched */
        {"", EMOJI_CAT_PEOPLE, {"thumbsup", "smooch", "smart", "wave"}},
        {"", EMOJI_CAT_FOOD, {"red_apple"}},
        {"secret", 0, {}},
    };
    for (const auto &c : cases) {
        src.query = c.query;
        src.category = c.category;
        EXPECT_EQ(cells(src), c.want) << "query '" << c.query << "' category " << c.category;
    }
}

TEST_F(EmojiGrid, AnEntryInBothListsGetsOneCell) {
    emoji_pack *basic = open("basic", TinyPack{1, "basic.png", 0});
    emoji_pack *full = open("full", TinyPack{1, "full.png", 1, testsupport::kTinyPackFull});
    emoji_grid_source src{basic, full, basic, nullptr, "", 0};
    std::vector<std::string> got = cells(src);
    EXPECT_EQ(got.size(), 15u);
    EXPECT_EQ(got[0], "grin");
    EXPECT_EQ(std::count(got.begin(), got.end(), "2:grin"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "grin"), 1);
    EXPECT_EQ(got.back(), "wave");

    src = emoji_grid_source{basic, basic, full, nullptr, "", 0};
    got = cells(src);
    EXPECT_EQ(got.size(), 15u) << "the basic three from the primary, twelve others from the secondary";
    EXPECT_EQ((std::vector<std::string>(got.begin(), got.begin() + 4)),
              (std::vector<std::string>{"grin", "thumbsup", "heart", "2:smile"}));
}

TEST_F(EmojiGrid, RebuiltOnlyWhenItsInputsChange) {
    emoji_pack *full = open("full", TinyPack{1, "full.png", 0, testsupport::kTinyPackFull});
    emoji_grid_source src{full, full, nullptr, nullptr, "sm", 0};
    EXPECT_TRUE(emoji_grid_stale(&grid_, &src, 1));
    emoji_grid_build(&grid_, &src, 1);
    EXPECT_FALSE(emoji_grid_stale(&grid_, &src, 1));
    std::string query = "sm";
    src.query = query.c_str(); /* the same text elsewhere */
    EXPECT_FALSE(emoji_grid_stale(&grid_, &src, 1));
    EXPECT_TRUE(emoji_grid_stale(&grid_, &src, 2)) << "a new frozen recent list";
    query = "smo";
    EXPECT_TRUE(emoji_grid_stale(&grid_, &src, 1));
    src.query = "sm";
    src.category = 3;
    EXPECT_TRUE(emoji_grid_stale(&grid_, &src, 1));
    src.category = 0;
    /* A new version of the pack in the same record. */
    ASSERT_TRUE(
        testsupport::write_tiny_pack(tmp_.file("full"), TinyPack{2, "full.png", 0, testsupport::kTinyPackFull}));
    ASSERT_EQ(pack_reload(full), 0);
    EXPECT_TRUE(emoji_grid_stale(&grid_, &src, 1));
}

TEST_F(EmojiGrid, CategoryRepresentatives) {
    emoji_pack *basic = open("basic", TinyPack{1, "basic.png", 0});
    emoji_pack *full = open("full", TinyPack{1, "full.png", 1, testsupport::kTinyPackFull});
    emoji_category_rep reps[EMOJI_CATEGORY_COUNT + 1];
    const auto rep_names = [&](const emoji_grid_source &src) {
        emoji_category_reps(&src, reps);
        std::vector<std::string> out;
        for (int c = 0; c <= EMOJI_CATEGORY_COUNT; c++) {
            const pack_entry *e = emoji_category_rep_entry(&src, &reps[c]);
            out.push_back(e ? e->name : "-");
        }
        return out;
    };
    EXPECT_EQ(rep_names(emoji_grid_source{basic, basic, nullptr, nullptr, "", 0}),
              (std::vector<std::string>{"-", "grin", "thumbsup", "heart", "-", "-", "-"}))
        << "no representative, no button";
    EXPECT_EQ(rep_names(emoji_grid_source{full, full, nullptr, nullptr, "", 0}),
              (std::vector<std::string>{"-", "grin", "thumbsup", "heart", "dog", "red_apple", "party"}));
    /* "dog" is not in the account pack: the first nature entry of the
     * lists stands in (cosmos comes before dog). */
    EXPECT_EQ(rep_names(emoji_grid_source{basic, basic, full, nullptr, "", 0}),
              (std::vector<std::string>{"-", "grin", "thumbsup", "heart", "cosmos", "red_apple", "smoke"}));
}

TEST(EmojiGeometry, ColumnsAndScrollbar) {
    const struct {
        float width, cell, gap;
        int want;
    } cols[] = {{100, 34, 6, 2}, {86, 34, 6, 2}, {85, 34, 6, 1}, {0, 34, 6, 1}, {-50, 34, 6, 1}, {406, 34, 6, 10}};
    for (const auto &c : cols)
        EXPECT_EQ(emoji_grid_columns(c.width, c.cell, c.gap), c.want) << c.width;
    EXPECT_EQ(emoji_grid_rows(0, 3), 0u);
    EXPECT_EQ(emoji_grid_rows(7, 3), 3u);
    EXPECT_EQ(emoji_grid_rows(7, 0), 7u);

    emoji_scrollbar bar = emoji_scrollbar_of(200, 400, 24);
    EXPECT_FLOAT_EQ(bar.max_scroll, 200);
    EXPECT_FLOAT_EQ(bar.thumb, 100);
    EXPECT_FLOAT_EQ(emoji_scroll_drag(&bar, 50, 50 + 50, 7), 0);
    EXPECT_FLOAT_EQ(emoji_scroll_drag(&bar, 50, 50 + 100, 7), 100);
    EXPECT_FLOAT_EQ(emoji_scroll_drag(&bar, 50, 50 + 400, 7), 200);
    EXPECT_FLOAT_EQ(emoji_thumb_top(&bar, 50, 100), 100);
    EXPECT_FLOAT_EQ(emoji_scroll_clamp(&bar, 250), 200);
    EXPECT_FLOAT_EQ(emoji_scroll_clamp(&bar, -3), 0);
    /* A long list: the thumb keeps its smallest length. */
    bar = emoji_scrollbar_of(200, 100000, 24);
    EXPECT_FLOAT_EQ(bar.thumb, 24);

    /* Grids no higher than the smallest thumb: the thumb fills them, there
     * is no travel, and a drag leaves the offset as it was (no division by
     * zero, no NaN). */
    for (float h : {24.0f, 10.0f, 0.0f, -5.0f}) {
        bar = emoji_scrollbar_of(h, 5000, 24);
        EXPECT_FLOAT_EQ(bar.travel, 0) << h;
        const float off = emoji_scroll_drag(&bar, 100, 112, 33);
        EXPECT_FLOAT_EQ(off, 33) << h;
        EXPECT_TRUE(isfinite(emoji_thumb_top(&bar, 100, off))) << h;
    }
    /* Nothing to scroll. */
    bar = emoji_scrollbar_of(200, 150, 24);
    EXPECT_FLOAT_EQ(bar.max_scroll, 0);
    EXPECT_FLOAT_EQ(bar.thumb, 200);
    EXPECT_FLOAT_EQ(emoji_thumb_top(&bar, 10, 0), 10);
}

}  // namespace
