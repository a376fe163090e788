/* Who this device saw admitted to a conversation's key: a list from the
 * server drops whom it no longer names and adds newcomers only when told
 * to; a member back after a time out gets the keys of her new stay only;
 * a box is seen once; a new key of ours waits with those it left out; all
 * of it survives the store being opened again. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "msg_admits.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "msgstore_support.h"

using msgtest::cid;
using msgtest::id;
using msgtest::StoreDir;
using msgtest::uid;

namespace {

struct AdmitsTest : ::testing::Test {
    StoreDir d;
    const conv_id conv = cid(0xc1);
    void SetUp() override {
        ASSERT_NE(nullptr, d.s);
        ASSERT_EQ(0, ms_conv_add(d.s, conv.b));
    }
    static std::vector<uint8_t> ids(std::initializer_list<uint8_t> users) {
        std::vector<uint8_t> out;
        for (uint8_t u : users)
            out.insert(out.end(), id(u), id(u) + 16);
        return out;
    }
    int follow(std::initializer_list<uint8_t> users, int newcomers) {
        std::vector<uint8_t> v = ids(users);
        return ms_admit_follow(d.s, conv, v.data(), users.size(), newcomers, nullptr, 0, nullptr);
    }
    std::vector<int> admitted(std::initializer_list<uint8_t> users) {
        std::vector<int> out;
        for (uint8_t u : users)
            out.push_back(ms_admit_has(d.s, conv, uid(u)));
        return out;
    }
    void set_key(uint8_t fill) {
        uint8_t key[32];
        memset(key, fill, 32);
        ASSERT_EQ(0, ms_conv_set_key(d.s, conv.b, key));
    }
    /* The first byte of each key the user may be sent, current first. */
    std::vector<uint8_t> keys_for(uint8_t user) {
        uint8_t keys[8][32];
        const size_t n = ms_admit_keys(d.s, conv, uid(user), keys, 8);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; i++)
            out.push_back(keys[i][0]);
        return out;
    }
};

TEST_F(AdmitsTest, ListsDropWhomTheyNoLongerNameAndAddOnlyWhenTold) {
    /* A conversation of an earlier store knows nobody until it has a key
     * and members; then its stored members are admitted. */
    std::vector<uint8_t> stored = ids({1, 2, 3});
    std::vector<uint8_t> keys(32 * 3, 1), roles(3, 0);
    ASSERT_EQ(0, ms_conv_set_members(d.s, conv.b, stored.data(), keys.data(), keys.data(), roles.data(), 3));
    EXPECT_EQ(0, ms_admit_from_members(d.s, conv));
    set_key(0xa1);
    EXPECT_EQ(1, ms_admit_from_members(d.s, conv));
    EXPECT_EQ(admitted({1, 2, 3, 4}), (std::vector<int>{1, 1, 1, 0}));

    /* the server's list alone adds nobody; a key frame of a member does */
    ASSERT_EQ(0, follow({1, 2, 3, 4}, 0));
    EXPECT_EQ(admitted({4}), std::vector<int>{0});
    ASSERT_EQ(0, follow({1, 2, 4}, 1));
    EXPECT_EQ(admitted({1, 2, 3, 4}), (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(1, ms_admit_was_gone(d.s, conv, uid(3)));

    /* A newcomer takes every key; one back after a time out only the keys
     * from the one the group held when she came back. */
    set_key(0xa2);
    set_key(0xa3);
    ASSERT_EQ(0, follow({1, 2, 3, 4}, 1));
    EXPECT_EQ(0, ms_admit_was_gone(d.s, conv, uid(3)));
    set_key(0xa4);
    EXPECT_EQ(keys_for(4), (std::vector<uint8_t>{0xa4, 0xa3, 0xa2, 0xa1}));
    EXPECT_EQ(keys_for(3), (std::vector<uint8_t>{0xa4, 0xa3}));
    EXPECT_TRUE(keys_for(9).empty());
    /* once the key her stay began with is no longer held: the current one */
    for (uint8_t k = 0xb0; k < 0xb8; k++)
        set_key(k);
    EXPECT_EQ(keys_for(3), std::vector<uint8_t>{0xb7});

    d.reopen();
    EXPECT_EQ(admitted({1, 2, 3, 4, 5}), (std::vector<int>{1, 1, 1, 1, 0}));
    EXPECT_EQ(keys_for(3), std::vector<uint8_t>{0xb7});
}

TEST_F(AdmitsTest, ANewKeyOfOursWaitsWithThoseItLeftOut) {
    std::vector<uint8_t> all = ids({1, 2, 3});
    set_key(0xa1);
    ASSERT_EQ(0, ms_admit_set(d.s, conv, all.data(), 3));
    uint8_t key[32], tag[MS_KEY_TAG_SIZE], want[MS_KEY_TAG_SIZE];
    memset(key, 0xa2, 32);
    ASSERT_EQ(0, ms_key_tag(key, want));
    user_id dropped[MS_PENDING_OUT_MAX];
    size_t n = 0;
    std::vector<uint8_t> kept = ids({1, 2});
    ASSERT_EQ(0, ms_admit_follow(d.s, conv, kept.data(), 2, 1, dropped, MS_PENDING_OUT_MAX, &n));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(dropped[0], uid(3));
    ASSERT_EQ(0, ms_admit_set_pending(d.s, conv, key, dropped, n));

    /* another member's key frame naming her does not bring her back while
     * the removal waits */
    ASSERT_EQ(0, follow({1, 2, 3}, 1));
    EXPECT_EQ(admitted({3}), std::vector<int>{0});
    d.reopen();
    ASSERT_EQ(1, ms_admit_pending(d.s, conv, tag));
    EXPECT_EQ(0, memcmp(tag, want, sizeof(tag)));
    EXPECT_EQ(1, ms_admit_removal_pending(d.s, conv, uid(3)));
    EXPECT_EQ(0, ms_admit_removal_pending(d.s, conv, uid(2)));
    /* sent again: the same key, those it left out kept */
    ASSERT_EQ(0, ms_admit_set_pending(d.s, conv, key, nullptr, 0));
    EXPECT_EQ(1u, ms_admit_pending_out(d.s, conv, dropped, MS_PENDING_OUT_MAX));
    ASSERT_EQ(0, ms_admit_clear_pending(d.s, conv));
    EXPECT_EQ(0, ms_admit_pending(d.s, conv, nullptr));
    EXPECT_EQ(0, ms_admit_removal_pending(d.s, conv, uid(3)));
}

/* A member's vouch admits the members it names that are not yet, never one
 * our own pending removal left out, and drops nobody; where nobody is
 * known yet it does nothing (the first vouch sets the admissions). */
TEST_F(AdmitsTest, AVouchAdmitsItsMembersAndDropsNobody) {
    std::vector<uint8_t> vouched = ids({1, 2, 4});
    EXPECT_EQ(0, ms_admit_vouched(d.s, conv, vouched.data(), 3));
    user_id list[8];
    EXPECT_EQ(0u, ms_admit_list(d.s, conv, list, 8));
    EXPECT_EQ(admitted({1, 2, 4}), (std::vector<int>{0, 0, 0}));

    std::vector<uint8_t> all = ids({1, 2, 3, 5});
    set_key(0xa1);
    ASSERT_EQ(0, ms_admit_set(d.s, conv, all.data(), 4));
    uint8_t key[32];
    memset(key, 0xa2, 32);
    const user_id out = uid(5);
    ASSERT_EQ(0, ms_admit_follow(d.s, conv, all.data(), 3, 0, nullptr, 0, nullptr)); /* 5 leaves the list */
    ASSERT_EQ(0, ms_admit_set_pending(d.s, conv, key, &out, 1));
    std::vector<uint8_t> named = ids({1, 4, 5});
    ASSERT_EQ(0, ms_admit_vouched(d.s, conv, named.data(), 3));
    EXPECT_EQ(admitted({1, 2, 3, 4, 5}), (std::vector<int>{1, 1, 1, 1, 0}));
    ASSERT_EQ(4u, ms_admit_list(d.s, conv, list, 8));
    EXPECT_EQ(list[3], uid(4));
    EXPECT_EQ(2u, ms_admit_list(d.s, conv, list, 2)) << "cut to the capacity";
    d.reopen();
    EXPECT_EQ(admitted({1, 2, 3, 4, 5}), (std::vector<int>{1, 1, 1, 1, 0}));
}

TEST_F(AdmitsTest, ABoxIsSeenOnceAndTheOldestGoes) {
    uint8_t digest[MS_ADMIT_BOXES + 1][MS_BOX_DIGEST_SIZE];
    for (size_t i = 0; i <= MS_ADMIT_BOXES; i++) {
        memset(digest[i], (int)(0x10 + i), MS_BOX_DIGEST_SIZE);
        EXPECT_EQ(0, ms_admit_box_seen(d.s, conv, digest[i]));
    }
    d.reopen();
    EXPECT_EQ(1, ms_admit_box_seen(d.s, conv, digest[MS_ADMIT_BOXES]));
    EXPECT_EQ(0, ms_admit_box_seen(d.s, conv, digest[0])) << "the oldest was kept";
    EXPECT_EQ(-1, ms_admit_box_seen(d.s, cid(0xee), digest[0]));
}

}  // namespace
