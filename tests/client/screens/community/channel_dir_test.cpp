/*
 * Checks that channel_dir_rows merges directory entries with the joined and requested id lists
 * into sorted rows, each with one state and a terminated name.
 */
#include "channel_dir.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(ChannelDir, RowsLargestFirstWithTheirState) {
    channel_dir_in in[3] = {};
    // Ids 2 and 1 tie at 5 members and arrive in descending order, so keeping input order would
    // fail.
    in[0].id.b[0] = 2, in[0].member_count = 5;
    in[1].id.b[0] = 1, in[1].member_count = 5;
    in[2].id.b[0] = 3, in[2].member_count = 9;
    memset(in[2].name, 'n', 64); /* unterminated: cut at 63 */
    const conv_id joined[1] = {{{2}}};
    const conv_id requested[2] = {{{2}}, {{3}}};
    channel_dir_row rows[3];
    ASSERT_EQ(channel_dir_rows(in, 3, joined, 1, requested, 2, rows, 3), 3u);
    EXPECT_EQ(rows[0].id.b[0], 3);
    EXPECT_EQ(rows[0].state, CHANNEL_DIR_REQUESTED);
    EXPECT_EQ(strlen(rows[0].name), 63u);
    EXPECT_EQ(rows[1].id.b[0], 1) << "equal counts by id";
    EXPECT_EQ(rows[1].state, CHANNEL_DIR_NEITHER);
    EXPECT_EQ(rows[2].id.b[0], 2);
    EXPECT_EQ(rows[2].state, CHANNEL_DIR_JOINED) << "in both lists: joined";
    // Three entries but room for two: the count returned is capped at the capacity.
    EXPECT_EQ(channel_dir_rows(in, 3, nullptr, 0, nullptr, 0, rows, 2), 2u);
}

}  // namespace
