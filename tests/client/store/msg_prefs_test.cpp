#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include "msg_prefs.h"
#include "msgstore_support.h"
#include "store_internal.h"

using msgtest::id_of;
using msgtest::StoreDir;
using msgtest::view;

namespace {

const uint64_t NOW = 1700000000000ull;

ino_t inode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct PrefsTest : ::testing::Test {
    StoreDir d;
    uint8_t conv[16], unknown[16];
    void SetUp() override {
        ASSERT_NE(nullptr, d.s);
        id_of(conv, 1);
        id_of(unknown, 0xee);
        ASSERT_EQ(0, ms_conv_add(d.s, conv));
    }
    void add(uint8_t sender, uint64_t msg_id, uint64_t order_time, uint8_t type, uint64_t sender_time) {
        ms_msg_view v = view(1, sender, msg_id, order_time, type);
        v.sender_time = sender_time;
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    std::vector<uint64_t> ids_in_memory() {
        std::vector<uint64_t> ids;
        ms_msg_view v;
        for (uint32_t i = 0; ms_msg_at(d.s, conv, i, &v) == 0; i++)
            ids.push_back(v.msg_id);
        return ids;
    }
    std::vector<uint64_t> ids_in_archive() {
        std::vector<uint64_t> ids;
        ms_archive_foreach(
            d.s, conv, [](void *u, const ms_msg_view *v) { ((std::vector<uint64_t> *)u)->push_back(v->msg_id); }, &ids);
        return ids;
    }
};

TEST(PrefResolve, Table) {
    struct {
        int value, def, want;
    } cases[] = {{0, 0, 0}, {0, 1, 1}, {0, 5, 1}, {1, 0, 1}, {1, 1, 1},
                 {2, 0, 0}, {2, 1, 0}, {3, 0, 0}, {3, 1, 1}, {-1, 1, 1}};
    for (auto &c : cases)
        EXPECT_EQ(c.want, pref_resolve(c.value, c.def)) << c.value << "," << c.def;
}

TEST(PrefResolve, TypesThatCountAsUnread) {
    for (int t = -1; t <= 40; t++) {
        bool counts = t == 1 || t == 4 || t == 10 || t == 12 || t == 13 || t == 16;
        EXPECT_EQ(counts ? 1 : 0, msg_type_counts_unread(t)) << t;
    }
}

/* The effective setting for every preference, default and kind. */
TEST_F(PrefsTest, EffectiveSettingTable) {
    for (int kind = 0; kind <= 2; kind++) {
        ASSERT_EQ(0, ms_conv_set_kind(d.s, conv, kind));
        for (int which = 0; which <= 1; which++)
            for (int pref = 0; pref <= 2; pref++)
                for (int def = 0; def <= 1; def++) {
                    /* Only this kind's bit changes; the others hold the opposite default. */
                    for (int k = 0; k <= 2; k++)
                        ASSERT_EQ(0, ms_set_kind_notify_default(d.s, which, k, k == kind ? def : !def));
                    ASSERT_EQ(def, ms_kind_notify_default(d.s, which, kind));
                    ASSERT_EQ(0, ms_conv_set_notify_pref(d.s, conv, which, pref));
                    int want = pref == 1 ? 1 : pref == 2 ? 0 : def;
                    EXPECT_EQ(want, ms_conv_notify_effective(d.s, conv, which))
                        << "kind " << kind << " which " << which << " pref " << pref << " default " << def;
                }
    }
    /* The bytes behind it: mute bit set means muted, notify bit set means off. */
    ASSERT_EQ(0, ms_set_kind_notify_default(d.s, 0, 1, 1));
    ASSERT_EQ(0, ms_set_kind_notify_default(d.s, 1, 2, 0));
    EXPECT_EQ(0x02, d.s->mute_defaults & 0x02);
    EXPECT_EQ(0x04, d.s->notify_off_defaults & 0x04);

    EXPECT_EQ(-1, ms_conv_notify_effective(d.s, conv, 2));
    EXPECT_EQ(-1, ms_conv_notify_effective(d.s, unknown, 0));
    EXPECT_EQ(-1, ms_set_kind_notify_default(d.s, 0, 3, 1));
    EXPECT_EQ(-1, ms_set_kind_notify_default(d.s, 2, 0, 1));
    EXPECT_EQ(-1, ms_kind_notify_default(d.s, 1, -1));
    EXPECT_EQ(-1, ms_kind_notify_default(NULL, 1, 0));
}

TEST_F(PrefsTest, NewStoreDefaultsAndStoreWideValuesPersist) {
    for (int kind = 0; kind <= 2; kind++) {
        EXPECT_EQ(1, ms_kind_notify_default(d.s, 1, kind));
        EXPECT_EQ(0, ms_kind_notify_default(d.s, 0, kind));
    }
    /* A group with no preference follows the group default. */
    ASSERT_EQ(0, ms_conv_set_kind(d.s, conv, CONV_GROUP));
    EXPECT_EQ(0, ms_conv_notify_effective(d.s, conv, 0));
    EXPECT_EQ(1, ms_send_receipts(d.s));
    EXPECT_EQ(1, ms_send_receipts(NULL));
    EXPECT_EQ(0, ms_pref_level(d.s));
    EXPECT_EQ(-1, ms_set_pref_level(d.s, 8));
    EXPECT_EQ(-1, ms_set_pref_level(d.s, -1));
    EXPECT_EQ(-1, ms_set_send_receipts(NULL, 1));

    ASSERT_EQ(0, ms_set_pref_level(d.s, 7));
    ASSERT_EQ(0, ms_set_send_receipts(d.s, 0));
    ASSERT_EQ(0, ms_set_kind_notify_default(d.s, 0, 1, 1));
    ASSERT_EQ(0, ms_conv_set_notify_pref(d.s, conv, 1, 2));
    ASSERT_EQ(0, ms_conv_set_blocked(d.s, conv, 5));
    ASSERT_EQ(0, ms_conv_set_retention(d.s, conv, 30));
    d.reopen();
    ASSERT_NE(nullptr, d.s);
    EXPECT_EQ(7, ms_pref_level(d.s));
    EXPECT_EQ(0, ms_send_receipts(d.s));
    EXPECT_EQ(1, ms_conv_notify_effective(d.s, conv, 0));
    EXPECT_EQ(2, ms_conv_notify_pref(d.s, conv, 1));
    EXPECT_EQ(1, ms_conv_is_blocked(d.s, conv));
    EXPECT_EQ(30u, ms_conv_retention(d.s, conv));
    ASSERT_EQ(0, ms_set_send_receipts(d.s, 3));
    EXPECT_EQ(1, ms_send_receipts(d.s));
}

TEST_F(PrefsTest, PerConversationSetters) {
    ASSERT_EQ(0, ms_conv_set_muted(d.s, conv, 9));
    EXPECT_EQ(1, ms_conv_muted(d.s, conv));
    EXPECT_EQ(1, ms_conv_notify_pref(d.s, conv, 0));
    ASSERT_EQ(0, ms_conv_set_muted(d.s, conv, 0));
    EXPECT_EQ(0, ms_conv_muted(d.s, conv));
    EXPECT_EQ(0, ms_conv_notify_pref(d.s, conv, 0)) << "unmuting goes back to the default";
    ASSERT_EQ(0, ms_conv_set_notify_pref(d.s, conv, 0, 2));
    EXPECT_EQ(0, ms_conv_muted(d.s, conv));
    EXPECT_EQ(-1, ms_conv_set_notify_pref(d.s, conv, 0, 3));
    EXPECT_EQ(-1, ms_conv_set_notify_pref(d.s, conv, 2, 1));
    EXPECT_EQ(-1, ms_conv_notify_pref(d.s, conv, 2));
    EXPECT_EQ(-1, ms_conv_muted(d.s, unknown));
    EXPECT_EQ(-1, ms_conv_set_muted(d.s, unknown, 1));
    EXPECT_EQ(-1, ms_conv_is_blocked(d.s, unknown));

    /* A setter writes even when the value is the same. */
    ino_t before = inode_of(d.file("convs.dat"));
    ASSERT_EQ(0, ms_conv_set_notify_pref(d.s, conv, 0, 2));
    EXPECT_NE(before, inode_of(d.file("convs.dat")));

    EXPECT_EQ(1, ms_conv_set_read_upto(d.s, conv, 500));
    EXPECT_EQ(0, ms_conv_set_read_upto(d.s, conv, 400));
    EXPECT_EQ(0, ms_conv_set_read_upto(d.s, conv, 500));
    EXPECT_EQ(500u, ms_conv_read_upto(d.s, conv));
    EXPECT_EQ(-1, ms_conv_set_read_upto(d.s, unknown, 1));
    EXPECT_EQ(0u, ms_conv_read_upto(d.s, unknown));

    /* The window's read position: in memory at once, on disk with a later
     * flush, not before. */
    before = inode_of(d.file("convs.dat"));
    EXPECT_EQ(1, ms_conv_note_read_upto(d.s, conv_id::from(conv), 600));
    EXPECT_EQ(0, ms_conv_note_read_upto(d.s, conv_id::from(conv), 550));
    EXPECT_EQ(600u, ms_conv_read_upto(d.s, conv));
    EXPECT_EQ(before, inode_of(d.file("convs.dat")));
    EXPECT_EQ(-1, ms_conv_note_read_upto(d.s, conv_id::from(unknown), 1));
    ASSERT_EQ(0, ms_flush_all(d.s)); /* (a plain flush writes such marks once a second) */
    EXPECT_NE(before, inode_of(d.file("convs.dat")));
    d.reopen();
    ASSERT_NE(nullptr, d.s);
    EXPECT_EQ(600u, ms_conv_read_upto(d.s, conv));

    before = inode_of(d.file("convs.dat"));
    EXPECT_EQ(0, ms_conv_set_retention(d.s, conv, 0));
    EXPECT_EQ(before, inode_of(d.file("convs.dat")));
    EXPECT_EQ(-1, ms_conv_set_retention(d.s, unknown, 1));
}

TEST_F(PrefsTest, UnreadCountsByType) {
    const uint8_t own = 7, peer = 8;
    uint64_t t = 100;
    for (int type : {1, 4, 10, 12, 13, 16, 2, 8, 9, 11}) {
        add(peer, t, t, (uint8_t)type, NOW);
        t++;
    }
    t = 200;
    add(own, 1000, t, 1, NOW); /* own message, newest */
    uint8_t own_id[16];
    id_of(own_id, own);
    uint64_t newest = 0;
    EXPECT_EQ(6u, ms_conv_unread_count(d.s, conv, own_id, &newest));
    EXPECT_EQ(200u, newest);
    EXPECT_EQ(7u, ms_conv_unread_count(d.s, conv, NULL, NULL));

    /* Read up to the voice message (order time 103): link preview and sticker remain. */
    ASSERT_EQ(1, ms_conv_set_read_upto(d.s, conv, 103));
    EXPECT_EQ(2u, ms_conv_unread_count(d.s, conv, own_id, NULL));
    newest = 99;
    EXPECT_EQ(0u, ms_conv_unread_count(d.s, unknown, own_id, &newest));
    EXPECT_EQ(0u, newest);
}

TEST_F(PrefsTest, ExpiryInMemoryAndInTheArchive) {
    const uint64_t hour = 3600000ull;
    /* Archived: one too old, one without a sender time, one recent. */
    archive_entry e[3];
    memset(e, 0, sizeof(e));
    uint64_t sent[3] = {NOW - 48 * hour, 0, NOW - hour};
    for (int i = 0; i < 3; i++) {
        id_of(e[i].sender.b, 8);
        e[i].msg_id = 100 + i;
        e[i].sender_time = sent[i];
        e[i].order_time = 10 + i;
        e[i].type = 1;
    }
    ASSERT_EQ(0, ms_archive_append(d.s, conv, NULL, NULL, e, 3));

    add(8, 1, 20, 1, NOW - 25 * hour); /* expired */
    add(8, 2, 21, 1, 0);               /* no sender time: stays */
    add(8, 3, 22, 1, NOW - 23 * hour);
    add(9, 1, 23, 1, NOW - 30 * hour); /* expired; same id, other sender */
    uint8_t sender8[16], sender9[16], reactor[16];
    id_of(sender8, 8);
    id_of(sender9, 9);
    id_of(reactor, 5);
    ASSERT_EQ(0, ms_msg_react(d.s, conv, sender8, NULL, 1, reactor, "heart", 1));
    ASSERT_EQ(0, ms_msg_react(d.s, conv, sender8, NULL, 3, reactor, "heart", 1));
    ASSERT_EQ(0, ms_msg_react(d.s, conv, sender9, NULL, 1, reactor, "fire", 1));
    ASSERT_EQ(0, ms_conv_set_retention(d.s, conv, 1));
    uint32_t rev = ms_conv_revision(d.s, conv);

    EXPECT_EQ(2, ms_expire_messages(d.s, NOW));
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), ids_in_memory());
    EXPECT_EQ((std::vector<uint64_t>{102}), ids_in_archive());
    EXPECT_GT(ms_conv_revision(d.s, conv), rev);
    ms_reaction_count rc[4];
    EXPECT_EQ(0u, ms_msg_reactions(d.s, conv, sender8, NULL, 1, NULL, rc, 4));
    EXPECT_EQ(0u, ms_msg_reactions(d.s, conv, sender9, NULL, 1, NULL, rc, 4));
    EXPECT_EQ(1u, ms_msg_reactions(d.s, conv, sender8, NULL, 3, NULL, rc, 4));

    /* Nothing more to expire: no archive write. */
    ino_t archive = inode_of(d.archive_file(1));
    ASSERT_NE(0u, archive);
    EXPECT_EQ(0, ms_expire_messages(d.s, NOW));
    EXPECT_EQ(archive, inode_of(d.archive_file(1)));

    /* The message file was written. */
    d.reopen();
    ASSERT_NE(nullptr, d.s);
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), ids_in_memory());
    EXPECT_EQ(1u, ms_msg_reactions(d.s, conv, sender8, NULL, 3, NULL, rc, 4));
}

TEST_F(PrefsTest, RetentionLongerThanTheClockChangesNothing) {
    add(8, 1, 20, 1, 1000);
    ASSERT_EQ(0, ms_conv_set_retention(d.s, conv, 30));
    EXPECT_EQ(0, ms_expire_messages(d.s, 30 * MS_DAY_MS));
    EXPECT_EQ(1u, ms_conv_msg_count(d.s, conv));
    EXPECT_EQ(1, ms_expire_messages(d.s, 30 * MS_DAY_MS + 1001));
    /* 50 days pass 2^32 ms: a message of ten days ago stays. */
    add(8, 2, 21, 1, NOW - 10 * MS_DAY_MS);
    ASSERT_EQ(0, ms_conv_set_retention(d.s, conv, 50));
    EXPECT_EQ(0, ms_expire_messages(d.s, NOW));
    EXPECT_EQ(1u, ms_conv_msg_count(d.s, conv));
    ASSERT_EQ(0, ms_conv_set_retention(d.s, conv, UINT32_MAX));
    EXPECT_EQ(0, ms_expire_messages(d.s, NOW));
    EXPECT_EQ(1, ms_expire_messages(d.s, UINT64_MAX));
    EXPECT_EQ(0, ms_expire_messages(NULL, NOW));
}

TEST_F(PrefsTest, ExpiryReportsAFailedWrite) {
    add(8, 1, 20, 1, NOW - 2 * MS_DAY_MS);
    add(8, 2, 21, 1, NOW);
    ASSERT_EQ(0, ms_conv_set_retention(d.s, conv, 1));
    (void)unlink(d.msgs_file(1).c_str());              /* new messages may be journal records only */
    ASSERT_EQ(0, mkdir(d.msgs_file(1).c_str(), 0700)); /* the file cannot be replaced */
    EXPECT_EQ(-1, ms_expire_messages(d.s, NOW));
    EXPECT_EQ((std::vector<uint64_t>{2}), ids_in_memory());
    ASSERT_EQ(0, rmdir(d.msgs_file(1).c_str()));
}

}  // namespace
