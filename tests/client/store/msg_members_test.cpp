/*
 * Tests a conversation's member list in the message store: identities, keys, roles, names, devices
 * and mute marks, and what is derived from them, such as who may modify a message, the group
 * safety number and a user's known name. The fixture opens a store with one conversation, Members
 * builds a list with real identity keys, and Devices signs device keys with one of those
 * identities' seeds. Tests put these in through the store's calls, read them back, sometimes after
 * a reopen, and compare the inode of convs.dat to tell whether a call wrote the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto_core.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msgstore_support.h"
#include "safety_number.h"
#include "store_internal.h"

using msgtest::id_of;
using msgtest::StoreDir;

namespace {

/* A member list with real identity keys, so that device signatures can be made. */
struct Members {
    // Packed arrays in the layout ms_conv_set_members takes: member i has its id at byte 16 * i,
    // its two keys at 32 * i and its role at i. All four must grow together.
    std::vector<uint8_t> ids, idkeys, boxkeys, roles;
    // Kept apart from the packed arrays because the store does not get them; Devices needs a
    // member's seed to sign on that member's behalf.
    std::vector<std::vector<uint8_t>> seeds;
    size_t n = 0;
    // The key pair is freshly made on each call, so tests compare against these arrays, not
    // against constants. The box key is just a recognisable fill: user 1 gives 32 bytes of 0x5b.
    void add(uint8_t user, uint8_t role = 0) {
        uint8_t id[16], seed[32], pub[32];
        id_of(id, user);
        EXPECT_EQ(0, crypto_ed25519_keypair(seed, pub));
        ids.insert(ids.end(), id, id + 16);
        idkeys.insert(idkeys.end(), pub, pub + 32);
        boxkeys.insert(boxkeys.end(), 32, (uint8_t)(user ^ 0x5a));
        roles.push_back(role);
        seeds.emplace_back(seed, seed + 32);
        n++;
    }
    // SIZE_MAX stands for the whole list. A smaller count offers the first members only, and 0
    // offers an empty list; the count must not exceed n, since the arrays hold no more.
    int set(ms_store *s, const uint8_t conv[16], size_t count = SIZE_MAX) const {
        return ms_conv_set_members(s, conv, ids.data(), idkeys.data(), boxkeys.data(), roles.data(),
                                   count == SIZE_MAX ? n : count);
    }
};

/* n device pairs signed by the identity seed (pair i filled with byte base + i). */
struct Devices {
    // Packed like the member arrays: pair i has 32 bytes in x, 32 in sk and a 64-byte signature
    // over the two.
    std::vector<uint8_t> x, sk, sig;
    // With base 0x10, pair 1 has x filled with 0x11 and sk with 0x91, so a swapped or shifted key
    // shows up in a comparison. The check is an EXPECT because gtest's ASSERT macros cannot be
    // used in a constructor.
    Devices(const std::vector<uint8_t> &seed, size_t n, uint8_t base) : x(32 * n), sk(32 * n), sig(64 * n) {
        for (size_t i = 0; i < n; i++) {
            memset(&x[32 * i], base + (int)i, 32);
            memset(&sk[32 * i], 0x80 + base + (int)i, 32);
            EXPECT_EQ(0, device_keys_sign(seed.data(), &x[32 * i], &sk[32 * i], &sig[64 * i]));
        }
    }
    // The user is the same small number given to Members::add, and need not be the one whose seed
    // signed. n may be less than the number of pairs built, but not more.
    int set(ms_store *s, const uint8_t conv[16], uint8_t user, size_t n) const {
        uint8_t id[16];
        id_of(id, user);
        return ms_conv_member_set_devices(s, conv, id, x.data(), sk.data(), sig.data(), n);
    }
};

// A changed inode number is taken as the sign of a write, which works only while the store
// replaces the file rather than overwriting it in place. A failed stat gives 0, so two failures
// would compare as equal.
ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct MembersTest : ::testing::Test {
    StoreDir d;
    uint8_t conv[16];
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the store
        // and the conversation without checking them again.
        ASSERT_NE(nullptr, d.s);
        id_of(conv, 0xc1);
        ASSERT_EQ(0, ms_conv_add(d.s, conv));
    }
    ino_t convs_inode() { return inode_of(d.file("convs.dat")); }
};

TEST_F(MembersTest, SameListWritesOnceAndARoleChangeWritesAgain) {
    Members m;
    m.add(1, 1);
    m.add(2);
    m.add(3, 2);
    ino_t before = convs_inode();
    // Taken before the first write, because the test counts steps from here and does not assume a
    // starting revision.
    uint32_t rev = ms_conv_revision(d.s, conv);
    ASSERT_EQ(0, m.set(d.s, conv));
    ino_t first = convs_inode();
    EXPECT_NE(before, first);
    EXPECT_EQ(rev + 1, ms_conv_revision(d.s, conv));

    EXPECT_EQ(0, m.set(d.s, conv));
    EXPECT_EQ(first, convs_inode()) << "an unchanged list must not be written";
    EXPECT_EQ(rev + 1, ms_conv_revision(d.s, conv));

    // Member 2 goes from role 0 to 2 while ids and keys stay the same, so the comparison with the
    // stored list has to cover roles as well.
    m.roles[1] = 2;
    EXPECT_EQ(0, m.set(d.s, conv));
    EXPECT_NE(first, convs_inode());
    EXPECT_EQ(rev + 2, ms_conv_revision(d.s, conv));

    uint8_t id[16], ik[32], bk[32], role = 0;
    // Index 1 is the second member, hence the offsets 16 and 32 into the arrays.
    ASSERT_EQ(0, ms_conv_member_at(d.s, conv, 1, id, ik, bk, &role));
    EXPECT_EQ(0, memcmp(id, &m.ids[16], 16));
    EXPECT_EQ(0, memcmp(ik, &m.idkeys[32], 32));
    EXPECT_EQ(0, memcmp(bk, &m.boxkeys[32], 32));
    EXPECT_EQ(2, role);
    // Three members have indexes 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(-1, ms_conv_member_at(d.s, conv, 3, id, NULL, NULL, NULL));

    /* Every identity key was offered to the trust-on-first-use list. */
    EXPECT_EQ(MS_IDENT_KNOWN, ms_ident_remember(d.s, &m.ids[0], &m.idkeys[0]));

    uint8_t unknown[16];
    id_of(unknown, 0xee);
    // A valid list for a conversation the store does not have is refused, and so is a missing key
    // array when the count is not zero.
    EXPECT_EQ(-1, m.set(d.s, unknown));
    EXPECT_EQ(-1, ms_conv_set_members(d.s, conv, m.ids.data(), NULL, m.boxkeys.data(), m.roles.data(), 1));

    /* The empty list: one write, then nothing. */
    ASSERT_EQ(0, m.set(d.s, conv, 0));
    EXPECT_EQ(0u, ms_conv_member_count(d.s, conv));
    ino_t emptied = convs_inode();
    EXPECT_EQ(0, m.set(d.s, conv, 0));
    EXPECT_EQ(emptied, convs_inode());
}

TEST_F(MembersTest, NewListKeepsNamesButDropsDevicesAndMutes) {
    Members m;
    m.add(1);
    m.add(2);
    ASSERT_EQ(0, m.set(d.s, conv));
    uint8_t u2[16];
    id_of(u2, 2);
    ASSERT_EQ(0, ms_conv_member_set_name(d.s, conv, u2, "Bea"));
    // seeds[1] belongs to user 2, since add() appends in order; with another member's seed the
    // devices would not be stored.
    Devices dev(m.seeds[1], 2, 0x10);
    ASSERT_EQ(0, dev.set(d.s, conv, 2, 2));
    uint8_t flag = 1;
    ASSERT_EQ(0, ms_conv_set_members_muted(d.s, conv, u2, &flag, 1));
    EXPECT_EQ(1, ms_conv_member_muted(d.s, conv, 1));

    /* The marks survive a reopen. */
    d.reopen();
    ASSERT_NE(nullptr, d.s);
    // Null outputs ask for the count alone; the 5 is the most the caller would take.
    EXPECT_EQ(2u, ms_conv_member_devices(d.s, conv, u2, NULL, NULL, 5));
    EXPECT_EQ(1, ms_conv_member_muted(d.s, conv, 1));

    /* Member 2 moves to the front, member 3 joins, member 1 leaves. */
    Members n;
    // Starting 16 bytes into the ids and 32 into the keys leaves member 1 out. Keys are copied,
    // not made anew, so user 2 stays the same person to the store.
    n.ids.assign(m.ids.begin() + 16, m.ids.end());
    n.idkeys.assign(m.idkeys.begin() + 32, m.idkeys.end());
    n.boxkeys.assign(m.boxkeys.begin() + 32, m.boxkeys.end());
    n.roles = {0};
    n.seeds = {m.seeds[1]};
    // The arrays were filled by hand, so the count must be set by hand too. add() then raises it
    // to 2, the number that set() passes on.
    n.n = 1;
    n.add(3);
    ASSERT_EQ(0, n.set(d.s, conv));
    char name[80];
    // The result is 1 for a member with a name and 0 for a member without one, as user 3 shows
    // below.
    EXPECT_EQ(1, ms_conv_member_name(d.s, conv, u2, name, sizeof(name)));
    EXPECT_STREQ("Bea", name);
    EXPECT_EQ(0u, ms_conv_member_devices(d.s, conv, u2, NULL, NULL, 5));
    // User 2 now sits at index 0. The mark is gone from the person, not merely left behind at the
    // old index 1.
    EXPECT_EQ(0, ms_conv_member_muted(d.s, conv, 0));
    uint8_t u3[16];
    id_of(u3, 3);
    EXPECT_EQ(0, ms_conv_member_name(d.s, conv, u3, name, sizeof(name)));
    EXPECT_STREQ("", name);
}

TEST_F(MembersTest, SeventyMembersStoredAsSixtyFourAndSixDevicesAsFive) {
    Members m;
    for (int i = 0; i < 70; i++)
        m.add((uint8_t)(i + 1));
    // A list that is too long is accepted and cut to its first 64 entries, not refused.
    ASSERT_EQ(0, m.set(d.s, conv));
    EXPECT_EQ(64u, ms_conv_member_count(d.s, conv));
    uint8_t id[16];
    ASSERT_EQ(0, ms_conv_member_at(d.s, conv, 63, id, NULL, NULL, NULL));
    EXPECT_EQ(0, memcmp(id, &m.ids[16 * 63], 16));
    /* The same 70 again is the same stored list. */
    ino_t written = convs_inode();
    // The comparison must use the list as cut: 70 offered against 64 stored would otherwise look
    // like a change and write each time.
    EXPECT_EQ(0, m.set(d.s, conv));
    EXPECT_EQ(written, convs_inode());

    // User numbers start at 1 here, so seeds[4] is user 5's.
    Devices dev(m.seeds[4], 6, 0x20);
    ASSERT_EQ(0, dev.set(d.s, conv, 5, 6));
    uint8_t u5[16], x[6 * 32], sk[6 * 32];
    id_of(u5, 5);
    ASSERT_EQ(5u, ms_conv_member_devices(d.s, conv, u5, x, sk, 6));
    EXPECT_EQ(0, memcmp(x, dev.x.data(), 5 * 32));
    EXPECT_EQ(0, memcmp(sk, dev.sk.data(), 5 * 32));
    // The caller's limit bounds the result: five are stored, but room for 2 returns 2.
    EXPECT_EQ(2u, ms_conv_member_devices(d.s, conv, u5, x, NULL, 2));
    written = convs_inode();
    // Offering five or six pairs leads to the same five stored ones, so neither call may write.
    EXPECT_EQ(0, dev.set(d.s, conv, 5, 5));
    EXPECT_EQ(0, dev.set(d.s, conv, 5, 6));
    EXPECT_EQ(written, convs_inode());
    /* Fewer devices replace the list. */
    EXPECT_EQ(0, dev.set(d.s, conv, 5, 1));
    EXPECT_EQ(1u, ms_conv_member_devices(d.s, conv, u5, x, sk, 6));
    EXPECT_EQ(0, dev.set(d.s, conv, 5, 0));
    EXPECT_EQ(0u, ms_conv_member_devices(d.s, conv, u5, x, sk, 6));
}

/* Each record holds room for the members it has, not for the most a
 * list may hold: lists grown a member at a time, one record deleted from
 * between the others and the store reopened keep every member whole. */
TEST_F(MembersTest, ListsGrowAMemberAtATimeAndHoldOnlyTheirRoom) {
    // The fixture's conversation is the one that grows. The other two are added after it, with 40
    // and 2 members, so its changing size must not disturb their records.
    Members m;
    for (int i = 0; i < MS_MAX_MEMBERS; i++)
        m.add((uint8_t)(i + 1));
    uint8_t gone[16], small[16], u2[16], id[16];
    id_of(gone, 0xc2);
    id_of(small, 0xc3);
    id_of(u2, 2);
    ASSERT_EQ(0, ms_conv_add(d.s, gone));
    ASSERT_EQ(0, ms_conv_add(d.s, small));
    ASSERT_EQ(0, m.set(d.s, gone, 40));
    ASSERT_EQ(0, m.set(d.s, small, 2));
    ASSERT_EQ(0, ms_conv_member_set_name(d.s, small, u2, "Bea"));
    // Each pass sets the whole list again with one more member, then reads the newest one, the
    // first to be lost if the room did not grow.
    for (size_t k = 1; k <= MS_MAX_MEMBERS; k++) {
        ASSERT_EQ(0, m.set(d.s, conv, k));
        ASSERT_EQ(0, ms_conv_member_at(d.s, conv, (uint32_t)(k - 1), id, NULL, NULL, NULL));
        ASSERT_EQ(0, memcmp(id, &m.ids[16 * (k - 1)], 16)) << k;
    }
    ASSERT_EQ(0, ms_conv_delete(d.s, gone));
    d.reopen();
    ASSERT_NE(nullptr, d.s);
    ASSERT_EQ(nullptr, ms_conv_find(d.s, conv_id::from(gone)));
    // After the reopen the members come from the file, so this checks what was written, not what
    // was held in memory.
    ASSERT_EQ((uint32_t)MS_MAX_MEMBERS, ms_conv_member_count(d.s, conv));
    for (uint32_t i = 0; i < MS_MAX_MEMBERS; i++) {
        uint8_t ik[32], bk[32], role = 9;
        ASSERT_EQ(0, ms_conv_member_at(d.s, conv, i, id, ik, bk, &role));
        EXPECT_EQ(0, memcmp(id, &m.ids[16 * i], 16));
        EXPECT_EQ(0, memcmp(ik, &m.idkeys[32 * i], 32));
        EXPECT_EQ(0, memcmp(bk, &m.boxkeys[32 * i], 32));
    }
    ASSERT_EQ(2u, ms_conv_member_count(d.s, small));
    char name[80];
    EXPECT_EQ(1, ms_conv_member_name(d.s, small, u2, name, sizeof(name)));
    EXPECT_STREQ("Bea", name);
    const ms_conv *c = ms_conv_find(d.s, conv_id::from(small));
    ASSERT_NE(nullptr, c);
    // The small list must have less room than the maximum, yet enough for its own members. The
    // room is read from the store's internal record.
    EXPECT_LT(c->member_cap, MS_MAX_MEMBERS);
    EXPECT_GE(c->member_cap, c->member_count);
}

TEST_F(MembersTest, DevicesAreStoredOnlyWithAValidSignature) {
    Members m;
    m.add(1);
    m.add(2);
    ASSERT_EQ(0, m.set(d.s, conv));
    /* Signed by member 2's identity, offered for member 1: none is stored. */
    Devices foreign(m.seeds[1], 2, 0x30);
    // The call still returns 0: a signature that does not verify drops the pair without making the
    // call fail.
    ASSERT_EQ(0, foreign.set(d.s, conv, 1, 2));
    uint8_t u1[16];
    id_of(u1, 1);
    EXPECT_EQ(0u, ms_conv_member_devices(d.s, conv, u1, NULL, NULL, 5));

    /* A broken signature in the middle: the other two stay, in order. */
    Devices own(m.seeds[0], 3, 0x40);
    // Signatures are 64 bytes each, so this flips one bit in byte 5 of the second one. The
    // survivors are pairs 0 and 2, and pair 2 starts at byte 64 of x.
    own.sig[64 + 5] ^= 1;
    ASSERT_EQ(0, own.set(d.s, conv, 1, 3));
    uint8_t x[5 * 32];
    ASSERT_EQ(2u, ms_conv_member_devices(d.s, conv, u1, x, NULL, 5));
    EXPECT_EQ(0, memcmp(x, &own.x[0], 32));
    EXPECT_EQ(0, memcmp(x + 32, &own.x[64], 32));

    /* Refusals. */
    uint8_t u9[16];
    id_of(u9, 9);
    // User 9 is not a member, so setting devices fails with -1, while the query at the end of the
    // test just counts 0 for the same user.
    EXPECT_EQ(-1, ms_conv_member_set_devices(d.s, conv, u9, own.x.data(), own.sk.data(), own.sig.data(), 1));
    EXPECT_EQ(-1, ms_conv_member_set_devices(d.s, conv, u1, own.x.data(), own.sk.data(), NULL, 1));
    uint8_t other[16];
    id_of(other, 0xee);
    EXPECT_EQ(-1, ms_conv_member_set_devices(d.s, other, u1, NULL, NULL, NULL, 0));
    EXPECT_EQ(0u, ms_conv_member_devices(d.s, conv, u9, x, NULL, 5));
}

TEST_F(MembersTest, MutedMarks) {
    Members m;
    for (int i = 1; i <= 3; i++)
        m.add((uint8_t)i);
    uint8_t none[16];
    id_of(none, 1);
    uint8_t f = 1;
    EXPECT_EQ(0, ms_conv_set_members_muted(d.s, conv, none, &f, 1)) << "no members yet";
    ASSERT_EQ(0, m.set(d.s, conv));

    /* The first entry of a user counts; users not listed are unmuted. */
    uint8_t ids[3 * 16];
    id_of(ids, 2);
    id_of(ids + 16, 2);
    id_of(ids + 32, 3);
    // Any non-zero flag mutes, hence the 7. User 2 is listed twice, with 7 and then 0, and stays
    // muted because the second entry is ignored.
    uint8_t flags[3] = {7, 0, 1};
    ASSERT_EQ(0, ms_conv_set_members_muted(d.s, conv, ids, flags, 3));
    EXPECT_EQ(0, ms_conv_member_muted(d.s, conv, 0));
    EXPECT_EQ(1, ms_conv_member_muted(d.s, conv, 1));
    EXPECT_EQ(1, ms_conv_member_muted(d.s, conv, 2));
    // An index past the last member reads as not muted rather than as an error.
    EXPECT_EQ(0, ms_conv_member_muted(d.s, conv, 3));

    ino_t written = convs_inode();
    EXPECT_EQ(0, ms_conv_set_members_muted(d.s, conv, ids, flags, 3));
    EXPECT_EQ(written, convs_inode());
    // Zero entries with null arrays is a valid call: nobody is listed, so everybody is unmuted.
    // Null ids with a count of 1 are refused at the end.
    EXPECT_EQ(0, ms_conv_set_members_muted(d.s, conv, NULL, NULL, 0));
    EXPECT_NE(written, convs_inode());
    EXPECT_EQ(0, ms_conv_member_muted(d.s, conv, 1));
    written = convs_inode();
    EXPECT_EQ(0, ms_conv_set_members_muted(d.s, conv, NULL, NULL, 0));
    EXPECT_EQ(written, convs_inode()) << "nobody was muted";
    EXPECT_EQ(-1, ms_conv_set_members_muted(d.s, conv, NULL, flags, 1));
}

TEST_F(MembersTest, MayModifyTable) {
    Members m;
    m.add(1, 1); /* admin */
    m.add(2, 2); /* moderator */
    m.add(3, 3); /* a plain member */
    m.add(4, 0);
    ASSERT_EQ(0, m.set(d.s, conv));
    uint8_t unknown[16];
    id_of(unknown, 0xee);
    struct Case {
        // User numbers: 1 to 4 are the members above, and 9 is not in the list. Roles 1 and 2 may
        // modify another's message, roles 3 and 0 may not. Authors may modify their own even with
        // an unknown conversation or no store, because no role is needed for that.
        uint8_t acting, author;
        bool known_conv, with_store;
        int want;
    } cases[] = {
        {1, 4, true, true, 1},  {2, 4, true, true, 1},  {3, 4, true, true, 0},  {4, 3, true, true, 0},
        {9, 4, true, true, 0},  {4, 4, true, true, 1},  {4, 4, false, true, 1}, {1, 4, false, true, 0},
        {4, 4, true, false, 1}, {1, 4, true, false, 0},
    };
    for (const Case &c : cases) {
        uint8_t a[16], b[16];
        id_of(a, c.acting);
        id_of(b, c.author);
        EXPECT_EQ(c.want, ms_conv_may_modify(c.with_store ? d.s : NULL, c.known_conv ? conv : unknown, a, b))
            << "acting " << (int)c.acting << " author " << (int)c.author;
    }
    uint8_t a[16];
    id_of(a, 1);
    // A missing id on either side gives 0, even when the acting user is the admin.
    EXPECT_EQ(0, ms_conv_may_modify(d.s, conv, a, NULL));
    EXPECT_EQ(0, ms_conv_may_modify(d.s, conv, NULL, a));
}

TEST_F(MembersTest, GroupSafetyNumberOverMembersInOrder) {
    char out[SAFETY_NUMBER_SIZE];
    EXPECT_EQ(-1, ms_conv_group_safety_number(d.s, conv, out, sizeof(out))) << "no members";
    Members m;
    for (int i = 1; i <= 3; i++)
        m.add((uint8_t)i);
    ASSERT_EQ(0, m.set(d.s, conv));
    // One byte less than the full size is refused outright; the number is not cut to fit.
    EXPECT_EQ(-1, ms_conv_group_safety_number(d.s, conv, out, SAFETY_NUMBER_SIZE - 1));
    uint8_t unknown[16];
    id_of(unknown, 0xee);
    EXPECT_EQ(-1, ms_conv_group_safety_number(d.s, unknown, out, sizeof(out)));

    ASSERT_EQ(0, ms_conv_group_safety_number(d.s, conv, out, sizeof(out)));
    safety_member list[3];
    // The entries point into m's arrays, which must stay unchanged until the expected number has
    // been computed.
    for (int i = 0; i < 3; i++)
        list[i] = safety_member{&m.idkeys[32 * i], &m.ids[16 * i]};
    char want[SAFETY_NUMBER_SIZE];
    ASSERT_EQ(0, safety_number_group(list, 3, want));
    EXPECT_STREQ(want, out);
    EXPECT_EQ((size_t)SAFETY_NUMBER_LEN, strlen(out));
}

TEST_F(MembersTest, DisplayNames) {
    Members m;
    m.add(1);
    ASSERT_EQ(0, m.set(d.s, conv));
    uint8_t u1[16], u9[16], unknown[16];
    id_of(u1, 1);
    id_of(u9, 9);
    id_of(unknown, 0xee);
    char out[100];

    /* 63 ASCII bytes then a two-byte character: cut before it. */
    std::string long_name = std::string(63, 'a') + "\xc3\xa9" + "b";
    ASSERT_EQ(0, ms_conv_member_set_name(d.s, conv, u1, long_name.c_str()));
    EXPECT_EQ(1, ms_conv_member_name(d.s, conv, u1, out, sizeof(out)));
    EXPECT_EQ(std::string(63, 'a'), out);
    // 62 + 2 = 64 bytes, so this name just fits and is kept whole. The one above had its two-byte
    // character across bytes 64 and 65 and lost all of it.
    std::string exact = std::string(62, 'a') + "\xc3\xa9";
    ASSERT_EQ(0, ms_conv_member_set_name(d.s, conv, u1, exact.c_str()));
    EXPECT_EQ(1, ms_conv_member_name(d.s, conv, u1, out, sizeof(out)));
    EXPECT_EQ(exact, out);
    // Room for 4 bytes gives three characters and the terminator, and the result is still 1.
    EXPECT_EQ(1, ms_conv_member_name(d.s, conv, u1, out, 4));
    EXPECT_STREQ("aaa", out);

    // A null name clears the stored one.
    ASSERT_EQ(0, ms_conv_member_set_name(d.s, conv, u1, NULL));
    EXPECT_EQ(0, ms_conv_member_name(d.s, conv, u1, out, sizeof(out)));
    EXPECT_STREQ("", out);

    // Naming someone who is not a member is quietly ignored with 0, whereas an unknown
    // conversation or a null user gives -1.
    EXPECT_EQ(0, ms_conv_member_set_name(d.s, conv, u9, "x")) << "not a member";
    EXPECT_EQ(-1, ms_conv_member_set_name(d.s, unknown, u1, "x"));
    EXPECT_EQ(-1, ms_conv_member_set_name(d.s, conv, NULL, "x"));
    // The old text proves that a failing lookup empties the buffer, so a caller that ignores the
    // result does not show the previous name.
    strcpy(out, "stale");
    EXPECT_EQ(-1, ms_conv_member_name(d.s, conv, u9, out, sizeof(out)));
    EXPECT_STREQ("", out);
    strcpy(out, "stale");
    EXPECT_EQ(-1, ms_conv_member_name(d.s, unknown, u1, out, sizeof(out)));
    EXPECT_STREQ("", out);
    EXPECT_EQ(-1, ms_conv_member_name(d.s, conv, u1, out, 0));
}

/* Where a person's name comes from when the window shows them: their own
 * name in the conversation first, then what the rest of the store learned
 * (a direct conversation's peer profile, their name in another
 * conversation, the name looked up to start the direct conversation). */
TEST_F(MembersTest, KnownNameComesFromTheConversationThenTheRestOfTheStore) {
    uint8_t group[16], other[16], direct[16], bob[16], carol[16], own[16], stranger[16];
    id_of(group, 0xc2);
    id_of(other, 0xc3);
    id_of(direct, 0xc4);
    id_of(bob, 2);
    id_of(carol, 3);
    id_of(own, 1);
    id_of(stranger, 0xee);
    Members three, two;
    three.add(1);
    three.add(2);
    three.add(3);
    two.add(1);
    two.add(2);
    for (const uint8_t *c : {group, other, direct})
        ASSERT_EQ(0, ms_conv_add(d.s, c));
    ASSERT_EQ(0, three.set(d.s, group));
    ASSERT_EQ(0, three.set(d.s, other));
    ASSERT_EQ(0, two.set(d.s, direct));
    // The direct conversation's peer is bob, with his key from the list. The rows below depend on
    // this and on the two kinds checked next.
    ASSERT_EQ(0, ms_conv_set_identity(d.s, direct, bob, &two.idkeys[32]));
    ASSERT_EQ(CONV_DIRECT, ms_conv_kind(d.s, direct));
    ASSERT_EQ(CONV_GROUP, ms_conv_kind(d.s, group));

    char out[80];
    // Joins result and name into one string, so "1:bob" means found and "0:" means nothing known.
    // A null conv asks without a conversation. The fill keeps an earlier answer from passing as a
    // new one.
    auto known = [&](const uint8_t *conv, const uint8_t *user) {
        memset(out, 'z', sizeof(out));
        const conv_id in = conv ? conv_id::from(conv) : conv_id{};
        int r = ms_user_known_name(d.s, conv ? &in : nullptr, user_id::from(user), out, sizeof(out));
        return std::to_string(r) + ":" + out;
    };
    /* Nothing known yet. */
    EXPECT_EQ("0:", known(group, bob));
    EXPECT_EQ("0:", known(nullptr, stranger));

    /* Each row adds one source; the best one known so far is read, in the
     * group and without a conversation. */
    struct Row {
        const char *what;
        std::function<void()> teach;
        const char *in_group, *anywhere;
    } rows[] = {
        {"the looked-up name of the direct conversation", [&] { ASSERT_EQ(0, ms_conv_set_name(d.s, direct, "bob")); },
         "1:bob", "1:bob"},
        {"a name bob gave himself in another group",
         [&] { ASSERT_EQ(0, ms_conv_member_set_name(d.s, other, bob, "Bob in other")); }, "1:Bob in other",
         "1:Bob in other"},
        {"bob's profile in the direct conversation",
         [&] { ASSERT_EQ(0, ms_conv_set_peer_profile(d.s, direct, "Bob Builder", "about")); }, "1:Bob Builder",
         "1:Bob Builder"},
        {"bob's own name in this group", [&] { ASSERT_EQ(0, ms_conv_member_set_name(d.s, group, bob, "Bobby")); },
         "1:Bobby", "1:Bob Builder"},
    };
    // The rows build on each other, from the weakest source to the strongest, so their order
    // matters. The two answers part only in the last row, where the name in the group wins inside
    // it but not elsewhere. A failed ASSERT in teach() leaves just that lambda, and the checks
    // after it still run.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        row.teach();
        EXPECT_EQ(row.in_group, known(group, bob));
        EXPECT_EQ(row.anywhere, known(nullptr, bob));
    }

    /* A direct conversation names only its own peer: carol is not bob. */
    EXPECT_EQ("0:", known(group, carol));
    // The name comes from another group, so a member without a name in this one is still found
    // through the rest of the store.
    ASSERT_EQ(0, ms_conv_member_set_name(d.s, other, carol, "Carol"));
    EXPECT_EQ("1:Carol", known(group, carol));
    /* A group's name (title, local name) is never a member's name. */
    ASSERT_EQ(0, ms_conv_set_title(d.s, group, "Team"));
    ASSERT_EQ(0, ms_conv_set_name(d.s, group, "my team"));
    // User 1 was given no name anywhere, so a title or local name leaking into the answer would
    // show here.
    EXPECT_EQ("0:", known(group, own));
    /* A direct conversation whose history was cleared still names its peer;
     * a conversation that became a group (a title) no longer does. */
    ASSERT_EQ(0, ms_conv_clear_history(d.s, direct));
    EXPECT_EQ("1:Bob Builder", known(nullptr, bob));
    ASSERT_EQ(0, ms_conv_set_title(d.s, direct, "Now a group"));
    // Both groups have a name for bob; the one added first gives "Bobby" ahead of "Bob in other".
    EXPECT_EQ("1:Bobby", known(nullptr, bob)); /* his name in the first conversation that has one */

    /* Cut on a character to fit; bad arguments. */
    ASSERT_EQ(0, ms_conv_member_set_name(d.s, group, bob,
                                         "B\xc3\xa9"
                                         "b"));
    const conv_id in_group = conv_id::from(group);
    const user_id bob_id = user_id::from(bob);
    // Size 3 leaves two bytes for text. B takes one and the next character needs two, so it is
    // dropped whole instead of being split.
    EXPECT_EQ(1, ms_user_known_name(d.s, &in_group, bob_id, out, 3));
    EXPECT_STREQ("B", out);
    EXPECT_EQ(-1, ms_user_known_name(nullptr, &in_group, bob_id, out, sizeof(out)));
    EXPECT_EQ(-1, ms_user_known_name(d.s, &in_group, bob_id, nullptr, sizeof(out)));
    EXPECT_EQ(-1, ms_user_known_name(d.s, &in_group, bob_id, out, 0));
}

}  // namespace
