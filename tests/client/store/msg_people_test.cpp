/* The people table: names by the time they were sent, user names only when
 * valid, kept across a reopen once flushed, seeded from what a store
 * without it knows, a damaged file left alone, the oldest noted given up
 * when full, and names that pass for another person's. */
#include "msg_people.h"

#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "msg_conv.h"
#include "msg_members.h"
#include "msgstore_support.h"

using msgtest::id;
using msgtest::StoreDir;
using msgtest::uid;

namespace {

/* "name|user name" of a person, "-" when unknown. */
std::string person_of(const ms_store *s, const user_id &user) {
    char name[MS_DISPLAY_NAME_MAX + 1], user_name[MS_USER_NAME_MAX + 1];
    if (ms_person(s, user, name, sizeof name, user_name, sizeof user_name) != 1) return "-";
    return std::string(name) + "|" + user_name;
}

TEST(People, NamesByTimeAndUserNamesKeptOnceFlushed) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    EXPECT_EQ(person_of(st.s, uid(1)), "-");
    EXPECT_EQ(ms_person_note_name(st.s, uid(1), "Alice", 10), 1);
    EXPECT_EQ(ms_person_note_name(st.s, uid(1), "Alice", 12), 0) << "the same name";
    EXPECT_EQ(ms_person_note_name(st.s, uid(1), "Old name", 11), 0) << "sent before the one held";
    EXPECT_EQ(ms_person_note_name(st.s, uid(1), "", 30), 0);
    EXPECT_EQ(ms_person_note_name(st.s, uid(1), "Alicia", 20), 1);
    const struct {
        const char *user_name;
        int result;
    } names[] = {{"alice", 1}, {"alice", 0}, {"ALICE", 0}, {"al", -1}, {"two words", -1}, {"", -1}};
    for (const auto &n : names)
        EXPECT_EQ(ms_person_note_user_name(st.s, uid(1), n.user_name), n.result) << n.user_name;
    EXPECT_EQ(ms_person_note_user_name(st.s, uid(2), "bob"), 1);
    EXPECT_EQ(person_of(st.s, uid(1)), "Alicia|alice");
    EXPECT_EQ(person_of(st.s, uid(2)), "|bob");
    EXPECT_FALSE(std::filesystem::exists(st.file("people.dat"))) << "written by the next flush";
    ASSERT_EQ(ms_flush(st.s), 0);
    ASSERT_TRUE(std::filesystem::exists(st.file("people.dat")));

    st.reopen();
    EXPECT_EQ(person_of(st.s, uid(1)), "Alicia|alice");
    EXPECT_EQ(person_of(st.s, uid(2)), "|bob");
    EXPECT_EQ(ms_person_note_name(st.s, uid(1), "Old name", 15), 0) << "the time is kept";
    char small[4];
    EXPECT_EQ(ms_person(st.s, uid(1), small, sizeof small, nullptr, 0), 1);
    EXPECT_STREQ(small, "Ali");
    EXPECT_EQ(ms_person(nullptr, uid(1), small, sizeof small, nullptr, 0), -1);
    EXPECT_EQ(ms_person_note_name(st.s, uid(1), nullptr, 1), -1);
}

TEST(People, NamesThatPassForAnothersAreShared) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    ASSERT_EQ(ms_person_note_name(st.s, uid(1), "Alice Liddell", 1), 1);
    ASSERT_EQ(ms_person_note_name(st.s, uid(2), "\u0410lice Liddell", 1), 1); /* a Cyrillic A */
    ASSERT_EQ(ms_person_note_name(st.s, uid(3), "Carol", 1), 1);
    ASSERT_EQ(ms_person_note_user_name(st.s, uid(4), "carol"), 1); /* shown by the user name */
    ASSERT_EQ(ms_person_note_name(st.s, uid(5), "Dave", 1), 1);
    EXPECT_EQ(ms_person_name_shared(st.s, uid(1), "Alice Liddell"), 1);
    EXPECT_EQ(ms_person_name_shared(st.s, uid(2), "\u0410lice Liddell"), 1);
    EXPECT_EQ(ms_person_name_shared(st.s, uid(3), "Carol"), 1);
    EXPECT_EQ(ms_person_name_shared(st.s, uid(4), "carol"), 1);
    EXPECT_EQ(ms_person_name_shared(st.s, uid(5), "Dave"), 0) << "only Dave's own";
    EXPECT_EQ(ms_person_name_shared(st.s, uid(9), "Dave"), 1) << "someone else calling himself Dave";
    EXPECT_EQ(ms_person_name_shared(st.s, uid(9), "\u200B"), 0);
    /* Carol renames herself: the user name alone is carol's again. */
    ASSERT_EQ(ms_person_note_name(st.s, uid(3), "Caroline", 2), 1);
    EXPECT_EQ(ms_person_name_shared(st.s, uid(4), "carol"), 0);
    EXPECT_EQ(ms_person_name_shared(st.s, uid(3), "Caroline"), 0);
}

/* A store from before the table names the people its conversations name:
 * members, a direct chat's peer and the user name it was started with. */
TEST(People, AStoreWithoutTheFileIsSeededFromItsConversations) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    ASSERT_EQ(ms_conv_add(st.s, id(0x40)), 0);
    uint8_t ids[32], keys[64] = {0}, roles[2] = {1, 0};
    memcpy(ids, id(1), 16);
    memcpy(ids + 16, id(2), 16);
    ASSERT_EQ(ms_conv_set_members(st.s, id(0x40), ids, keys, keys, roles, 2), 0);
    ASSERT_EQ(ms_conv_member_set_name(st.s, id(0x40), id(2), "Bob Builder"), 0);
    ASSERT_EQ(ms_conv_add(st.s, id(0x41)), 0);
    ASSERT_EQ(ms_conv_set_kind(st.s, id(0x41), CONV_DIRECT), 0);
    ASSERT_EQ(ms_conv_set_identity(st.s, id(0x41), id(3), keys), 0);
    ASSERT_EQ(ms_conv_set_name(st.s, id(0x41), "carol"), 0);
    ASSERT_EQ(ms_conv_set_peer_profile(st.s, id(0x41), "Carol Singer", ""), 0);
    ASSERT_EQ(ms_flush(st.s), 0);
    std::filesystem::remove(st.file("people.dat"));

    st.reopen();
    EXPECT_EQ(person_of(st.s, uid(1)), "-");
    EXPECT_EQ(person_of(st.s, uid(2)), "Bob Builder|");
    EXPECT_EQ(person_of(st.s, uid(3)), "Carol Singer|carol");
    ASSERT_EQ(ms_flush(st.s), 0);
    EXPECT_TRUE(std::filesystem::exists(st.file("people.dat")));
}

/* A file that does not open (damage; another account's store is refused
 * whole before) is kept aside byte for byte, and the table starts again:
 * what is learnt from then on is kept. */
TEST(People, AFileThatDoesNotOpenIsKeptAside) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    ASSERT_EQ(ms_person_note_name(st.s, uid(1), "Alice", 1), 1);
    ASSERT_EQ(ms_flush(st.s), 0);
    {
        std::fstream f(st.file("people.dat"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(40);
        f.put('\x5a');
    }
    const std::string damaged = testsupport::read_file(st.file("people.dat"));
    st.reopen();
    ASSERT_NE(st.s, nullptr);
    EXPECT_EQ(person_of(st.s, uid(1)), "-");
    EXPECT_EQ(ms_person_note_name(st.s, uid(2), "Bob", 1), 1);
    EXPECT_EQ(person_of(st.s, uid(2)), "Bob|");
    ASSERT_EQ(ms_flush(st.s), 0);
    std::vector<std::string> kept;
    for (const auto &e : std::filesystem::directory_iterator(st.path))
        if (e.path().filename().string().rfind("people.dat.bad-", 0) == 0)
            kept.push_back(testsupport::read_file(e.path()));
    EXPECT_EQ(kept, std::vector<std::string>{damaged});
    st.reopen();
    ASSERT_NE(st.s, nullptr);
    EXPECT_EQ(person_of(st.s, uid(2)), "Bob|");
}

TEST(People, AFullTableGivesUpTheOneNotedLongestAgo) {
    StoreDir st;
    ASSERT_NE(st.s, nullptr);
    auto user = [](uint32_t i) {
        user_id u{};
        memcpy(u.b, &i, sizeof i);
        return u;
    };
    for (uint32_t i = 0; i < MS_PEOPLE_MAX; i++)
        ASSERT_EQ(ms_person_note_name(st.s, user(i), "P", 1), 1);
    ASSERT_EQ(ms_person_note_user_name(st.s, user(0), "first"), 1) << "noted again: the newest";
    ASSERT_EQ(ms_person_note_name(st.s, user(MS_PEOPLE_MAX), "New", 1), 1);
    EXPECT_EQ(person_of(st.s, user(0)), "P|first");
    EXPECT_EQ(person_of(st.s, user(1)), "-") << "noted longest ago";
    EXPECT_EQ(person_of(st.s, user(MS_PEOPLE_MAX)), "New|");
    ASSERT_EQ(ms_flush(st.s), 0);
    st.reopen();
    EXPECT_EQ(person_of(st.s, user(0)), "P|first");
    EXPECT_EQ(person_of(st.s, user(2)), "P|");
    EXPECT_EQ(person_of(st.s, user(MS_PEOPLE_MAX)), "New|");
}

}  // namespace
