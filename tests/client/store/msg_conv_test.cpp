#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "msg_files.h"
#include "msg_hidden.h"
#include "msg_members.h"
#include "msg_store.h"
#include "msgstore_support.h"
#include "store_files.h"
#include "store_internal.h"

using msgtest::cid;
using msgtest::id;
using msgtest::StoreDir;
using msgtest::uid;

namespace {

const uint8_t *key(uint8_t v) {
    static uint8_t keys[256][32];
    memset(keys[v], v, 32);
    return keys[v];
}

}  // namespace

TEST(MsgConvKeys, HistoryOfSevenNewestFirst) {
    StoreDir d;
    EXPECT_EQ(0, ms_conv_lacks_key(d.s, id(1)));
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ASSERT_EQ(0, ms_conv_add(d.s, id(1))); /* exists already */
    EXPECT_EQ(1u, ms_conv_count(d.s));
    EXPECT_EQ(1, ms_conv_lacks_key(d.s, id(1)));
    uint8_t out[8][32];
    EXPECT_EQ(0u, ms_conv_keys(d.s, id(1), out, 8));
    for (uint8_t k = 1; k <= 8; k++)
        ASSERT_EQ(0, ms_conv_set_key(d.s, id(1), key(k)));
    std::string before = testsupport::read_file(d.file("convs.dat"));
    EXPECT_EQ(0, ms_conv_set_key(d.s, id(1), key(8))); /* same key: no write */
    EXPECT_EQ(before, testsupport::read_file(d.file("convs.dat")));
    EXPECT_EQ(0, ms_conv_lacks_key(d.s, id(1)));
    ASSERT_EQ(8u, ms_conv_keys(d.s, id(1), out, 8));
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(0, memcmp(out[i], key((uint8_t)(8 - i)), 32)) << i;
    EXPECT_EQ(3u, ms_conv_keys(d.s, id(1), out, 3));
    uint8_t cur[32];
    EXPECT_EQ(1, ms_conv_key(d.s, id(1), cur));
    EXPECT_EQ(0, memcmp(cur, key(8), 32));
    EXPECT_EQ(0, ms_conv_key(d.s, id(2), cur));

    /* Unknown id: added with the key. */
    ASSERT_EQ(0, ms_conv_set_key(d.s, id(2), key(20)));
    EXPECT_EQ(2u, ms_conv_count(d.s));
    EXPECT_EQ(0, memcmp(ms_conv_at(d.s, 1)->id.b, id(2), 16));
    EXPECT_EQ(NULL, ms_conv_at(d.s, 2));
}

TEST(MsgConvKeys, AddOldKeys) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_set_key(d.s, id(1), key(1)));
    ASSERT_EQ(0, ms_conv_set_key(d.s, id(1), key(2))); /* current 2, previous 1 */
    uint8_t three[3][32];
    memcpy(three[0], key(2), 32);
    memcpy(three[1], key(1), 32);
    memcpy(three[2], key(3), 32);
    EXPECT_EQ(1, ms_conv_add_old_keys(d.s, id(1), three, 3));
    EXPECT_EQ(0, ms_conv_add_old_keys(d.s, id(1), three, 3));
    uint8_t more[6][32];
    for (int i = 0; i < 6; i++)
        memcpy(more[i], key((uint8_t)(10 + i)), 32);
    EXPECT_EQ(5, ms_conv_add_old_keys(d.s, id(1), more, 6)); /* stops at seven */
    EXPECT_EQ(0, ms_conv_add_old_keys(d.s, id(1), more + 5, 1));
    uint8_t out[8][32];
    ASSERT_EQ(8u, ms_conv_keys(d.s, id(1), out, 8));
    EXPECT_EQ(0, memcmp(out[2], key(3), 32)); /* added after the held ones */
    EXPECT_EQ(-1, ms_conv_add_old_keys(d.s, id(9), three, 1));
    ASSERT_EQ(0, ms_conv_add(d.s, id(3)));
    EXPECT_EQ(-1, ms_conv_add_old_keys(d.s, id(3), three, 1)); /* keyless */
}

TEST(MsgConvKeys, NextSeq) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    EXPECT_EQ(1u, ms_conv_next_seq(d.s, id(1)));
    EXPECT_EQ(2u, ms_conv_next_seq(d.s, id(1)));
    EXPECT_EQ(0u, ms_conv_next_seq(d.s, id(2)));
}

/* Numbers the client takes for accepted texts without a write are never
 * handed out again: by a later run that notes them from its log of
 * accepted texts, or once covered by the lease before they go out. */
TEST(MsgConvKeys, NumbersTakenWithoutAWriteAreNeverHandedOutAgain) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ASSERT_EQ(0, ms_conv_add(d.s, id(2)));
    uint64_t taken = 0;
    for (int i = 0; i < MS_SEQ_LEASE + 5; i++)
        taken = ms_conv_take_seq(d.s, cid(1));
    EXPECT_EQ(taken, (uint64_t)MS_SEQ_LEASE + 5);
    EXPECT_EQ(0u, ms_conv_take_seq(d.s, cid(9)));
    EXPECT_EQ(taken + 1, ms_conv_next_seq(d.s, id(1))) << "a lease after the numbers taken";
    /* one still waiting in the log, noted by the next run */
    const uint64_t waiting = ms_conv_take_seq(d.s, cid(2)) + 2 * MS_SEQ_LEASE;
    d.reopen();
    ms_conv_note_seq(d.s, cid(2), waiting);
    ms_conv_note_seq(d.s, cid(2), 1); /* an older one changes nothing */
    EXPECT_EQ(waiting + 1, ms_conv_take_seq(d.s, cid(2)));
    /* one covered before it went out: on disk for the run after */
    EXPECT_EQ(0, ms_conv_cover_seq(d.s, cid(2), waiting));
    d.reopen();
    EXPECT_GT(ms_conv_next_seq(d.s, id(2)), waiting);
    EXPECT_EQ(-1, ms_conv_cover_seq(d.s, cid(9), 5));
}

TEST(MsgConvKeys, IdsInStoreOrder) {
    StoreDir d;
    conv_id out = cid(0xaa);
    EXPECT_EQ(-1, ms_conv_id_at(d.s, 0, &out));
    EXPECT_EQ(cid(0xaa), out);
    ASSERT_EQ(0, ms_conv_add(d.s, id(5)));
    ASSERT_EQ(0, ms_conv_add(d.s, id(3)));
    ASSERT_EQ(0, ms_conv_id_at(d.s, 0, &out));
    EXPECT_EQ(cid(5), out);
    ASSERT_EQ(0, ms_conv_id_at(d.s, 1, &out));
    EXPECT_EQ(cid(3), out);
    EXPECT_EQ(-1, ms_conv_id_at(d.s, 2, &out));
    EXPECT_EQ(-1, ms_conv_id_at(NULL, 0, &out));
    EXPECT_EQ(-1, ms_conv_id_at(d.s, 0, NULL));
}

TEST(MsgConvNames, TruncationAndUnknownIds) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    char out[100];
    EXPECT_EQ(0, ms_conv_set_name(d.s, id(1), std::string(80, 'n').c_str()));
    EXPECT_EQ(0, ms_conv_name(d.s, id(1), out, sizeof(out)));
    EXPECT_EQ(63u, strlen(out));
    EXPECT_EQ(0, ms_conv_name(d.s, id(1), out, 4));
    EXPECT_STREQ("nnn", out);
    EXPECT_EQ(-1, ms_conv_set_name(d.s, id(1), NULL));
    EXPECT_EQ(-1, ms_conv_name(d.s, id(2), out, sizeof(out)));
    EXPECT_EQ(0, ms_conv_title(d.s, id(1), out, sizeof(out)));
    EXPECT_EQ(0, ms_conv_set_title(d.s, id(1), "Team"));
    EXPECT_EQ(1, ms_conv_title(d.s, id(1), out, sizeof(out)));
    EXPECT_STREQ("Team", out);
    EXPECT_EQ(0, ms_conv_set_title(d.s, id(1), NULL));
    EXPECT_EQ(0, ms_conv_title(d.s, id(1), out, sizeof(out)));
    strcpy(out, "junk");
    EXPECT_EQ(-1, ms_conv_title(d.s, id(2), out, sizeof(out)));
    EXPECT_STREQ("", out);
}

TEST(MsgConvIdentity, VerificationFollowsIdentityChanges) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ASSERT_EQ(0, ms_conv_add(d.s, id(2)));
    EXPECT_EQ(0, ms_conv_identity(d.s, id(1), NULL, NULL));
    EXPECT_EQ(-1, ms_conv_identity(d.s, id(9), NULL, NULL));
    for (uint8_t c : {1, 2})
        ASSERT_EQ(0, ms_conv_set_identity(d.s, id(c), id(7), key(7)));
    ASSERT_EQ(0, ms_conv_set_verified(d.s, id(1), 1));
    EXPECT_EQ(1, ms_conv_is_verified(d.s, id(1)));
    std::string before = testsupport::read_file(d.file("convs.dat"));
    EXPECT_EQ(0, ms_conv_set_identity(d.s, id(1), id(7), key(7))); /* same: no write */
    EXPECT_EQ(before, testsupport::read_file(d.file("convs.dat")));
    for (uint8_t c : {1, 2})
        ASSERT_EQ(0, ms_conv_set_identity(d.s, id(c), id(7), key(8)));
    EXPECT_EQ(1, ms_conv_identity_changed(d.s, id(1)));
    EXPECT_EQ(0, ms_conv_is_verified(d.s, id(1)));
    EXPECT_EQ(0, ms_conv_identity_changed(d.s, id(2))); /* never verified stays 0 */
    ASSERT_EQ(0, ms_conv_set_identity(d.s, id(1), id(7), key(9)));
    EXPECT_EQ(1, ms_conv_identity_changed(d.s, id(1)));
    ASSERT_EQ(0, ms_conv_set_verified(d.s, id(1), 1));
    EXPECT_EQ(1, ms_conv_is_verified(d.s, id(1)));
    EXPECT_EQ(0, ms_conv_identity_changed(d.s, id(1)));
    EXPECT_EQ(-1, ms_conv_is_verified(d.s, id(9)));
    uint8_t peer[16], k[32];
    EXPECT_EQ(1, ms_conv_identity(d.s, id(1), peer, k));
    EXPECT_EQ(0, memcmp(k, key(9), 32));
}

TEST(MsgConvMarks, SeenReceivedFrozenAndSync) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    EXPECT_EQ(0, ms_conv_set_seen_upto(d.s, id(1), 50));
    EXPECT_EQ(0, ms_conv_set_seen_upto(d.s, id(1), 40));
    EXPECT_EQ(50u, ms_conv_seen_upto(d.s, id(1)));
    EXPECT_EQ(-1, ms_conv_set_seen_upto(d.s, id(2), 1));
    ms_conv_note_received(d.s, id(1), 100);
    EXPECT_EQ(1, d.s->dirty);
    EXPECT_EQ(0, ms_flush_all(d.s));
    EXPECT_EQ(0, d.s->dirty);
    ms_conv_freeze_received(d.s, id(1));
    ms_conv_note_received(d.s, id(1), 200);
    EXPECT_EQ(0, d.s->dirty);
    EXPECT_EQ(100u, ms_conv_sync_mark(d.s, id(1)));
    ms_msg_view v = msgtest::view(1, 2, 1, 90);
    ASSERT_EQ(1, ms_add_message(d.s, &v));
    ASSERT_EQ(0, ms_conv_clear_history(d.s, id(1)));
    EXPECT_EQ(100u, ms_conv_cleared_at(d.s, id(1)));
    d.reopen(); /* frozen is not kept */
    ms_conv_note_received(d.s, id(1), 300);
    EXPECT_EQ(300u, ms_conv_sync_mark(d.s, id(1)));
    EXPECT_EQ(0u, ms_conv_sync_mark(d.s, id(2)));
    EXPECT_EQ(0, ms_flush(NULL));
}

/* Seen marks: each member speaks for itself, only a listed member counts,
 * nothing is read past what the store knows, a mark that came before
 * an own text had its place does not cover it, members who leave take
 * nothing back and one added counts only for what came after her. Own is
 * id(1), the others id(2) and id(3); id(4) is not listed. */
TEST(MsgConvMarks, EachListedMemberSpeaksForItself) {
    StoreDir d;
    ms_store *s = d.s;
    ASSERT_EQ(0, ms_conv_add(s, id(9)));
    auto members = [&](std::initializer_list<uint8_t> who) {
        uint8_t ids[8][16], keys[8][32], roles[8] = {0};
        size_t n = 0;
        for (uint8_t w : who) {
            memcpy(ids[n], id(w), 16);
            memcpy(keys[n], key(w), 32);
            n++;
        }
        ASSERT_GE(ms_conv_set_members(s, id(9), &ids[0][0], &keys[0][0], &keys[0][0], roles, n), 0);
        ASSERT_GE(ms_conv_seen_refresh(s, cid(9), uid(1)), 0);
    };
    const user_id users[] = {uid(0), uid(1), uid(2), uid(3), uid(4)};
    members({1, 2, 3});
    ms_conv_note_received(s, id(9), 40);
    const uint64_t forged = 0x7fffffffffffffffull;
    const struct {
        const char *what;
        uint8_t member; /* 0: nobody named */
        uint64_t mark;
        int moved;
        uint64_t seen;
    } steps[] = {
        {"a forged mark is taken as the newest place known, and speaks for id(2) only", 2, forged, 0, 0},
        {"id(3) read up to 30", 3, 30, 1, 30},
        {"not listed", 4, 40, 0, 30},
        {"own", 1, 40, 0, 30},
        {"nobody named in a group", 0, 40, 0, 30},
        {"id(3) up to the newest", 3, 40, 1, 40},
        {"a member's mark does not go back", 3, 35, 0, 40},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        EXPECT_EQ(st.moved, ms_conv_note_seen(s, cid(9), st.member ? &users[st.member] : NULL, uid(1), st.mark));
        EXPECT_EQ(st.seen, ms_conv_seen_upto(s, id(9)));
    }

    /* An own text waits for its place while others' texts up to 50 come
     * and both members mark 50; the server then places ours at 45: the
     * marks came before it was there to read. */
    ms_msg_view own = msgtest::view(9, 1, 7, 0);
    ASSERT_EQ(1, ms_add_message(s, &own));
    ms_msg_view other = msgtest::view(9, 2, 8, 50);
    ASSERT_EQ(1, ms_add_message(s, &other));
    EXPECT_EQ(50u, ms_conv_newest_seq(s, cid(9)));
    EXPECT_EQ(0, ms_conv_note_seen(s, cid(9), &users[2], uid(1), 50)); /* id(3) still at 40 */
    EXPECT_EQ(1, ms_conv_note_seen(s, cid(9), &users[3], uid(1), 50));
    EXPECT_EQ(50u, ms_conv_seen_upto(s, id(9)));
    ASSERT_EQ(1, ms_msg_learn_order_time(s, cid(9), uid(1), 7, 45));
    EXPECT_EQ(44u, ms_conv_seen_upto(s, id(9)));
    EXPECT_EQ(0, ms_conv_note_seen(s, cid(9), &users[2], uid(1), 50));
    EXPECT_EQ(1, ms_conv_note_seen(s, cid(9), &users[3], uid(1), 50));
    EXPECT_EQ(50u, ms_conv_seen_upto(s, id(9)));

    /* The list changes: a member who left holds nothing back, and takes
     * nothing back either, also as the last one; one added (or added back)
     * counts only for what came after she did, and holds that back until
     * she marks it. */
    EXPECT_EQ(0, ms_conv_note_seen(s, cid(9), &users[4], uid(1), 50)); /* not listed yet */
    members({1, 2});
    EXPECT_EQ(50u, ms_conv_seen_upto(s, id(9)));
    members({1, 2, 4});
    EXPECT_EQ(50u, ms_conv_seen_upto(s, id(9))) << "what came before id(4) was never hers";
    ms_msg_view later = msgtest::view(9, 2, 9, 60);
    ASSERT_EQ(1, ms_add_message(s, &later));
    EXPECT_EQ(0, ms_conv_note_seen(s, cid(9), &users[2], uid(1), 60));
    EXPECT_EQ(50u, ms_conv_seen_upto(s, id(9))) << "id(4) has not read what came after her";
    EXPECT_EQ(1, ms_conv_note_seen(s, cid(9), &users[4], uid(1), 60));
    EXPECT_EQ(60u, ms_conv_seen_upto(s, id(9)));
    members({1});
    EXPECT_EQ(60u, ms_conv_seen_upto(s, id(9))) << "nobody left to read: nothing taken back";
    members({1, 3});
    EXPECT_EQ(60u, ms_conv_seen_upto(s, id(9))) << "id(3) added back after 60";
    members({1, 2});

    /* A direct conversation whose server names nobody: the one other member. */
    members({1, 2});
    EXPECT_EQ(0, ms_conv_note_seen(s, cid(9), NULL, uid(1), 50)); /* id(2) is there already */
    ASSERT_EQ(0, ms_conv_add(s, id(8)));
    ASSERT_EQ(0, ms_conv_set_identity(s, id(8), id(2), key(2)));
    ms_conv_note_received(s, id(8), 12);
    EXPECT_EQ(1, ms_conv_note_seen(s, cid(8), NULL, uid(1), 20));
    EXPECT_EQ(12u, ms_conv_seen_upto(s, id(8)));
    EXPECT_EQ(-1, ms_conv_note_seen(s, cid(7), &users[2], uid(1), 5));
}

/* convs.dat keeps one mark per conversation, as before: a stored mark past
 * every place the store knows (as an older client stored a forged one) is
 * dropped at open and written so; one within them comes back for every
 * member listed. */
TEST(MsgConvMarks, AMarkStoredPastWhatTheStoreKnowsIsDroppedAtOpen) {
    StoreDir d;
    for (uint8_t c : {8, 9}) {
        ASSERT_EQ(0, ms_conv_add(d.s, id(c)));
        ASSERT_EQ(0, ms_conv_set_identity(d.s, id(c), id(2), key(2)));
        ms_msg_view v = msgtest::view(c, 2, 1, 30);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    ASSERT_EQ(0, ms_conv_set_seen_upto(d.s, id(8), 0x7fffffffffffffffull));
    ASSERT_EQ(0, ms_conv_set_seen_upto(d.s, id(9), 30));
    d.reopen();
    EXPECT_EQ(0u, ms_conv_seen_upto(d.s, id(8)));
    EXPECT_EQ(30u, ms_conv_seen_upto(d.s, id(9)));
    EXPECT_EQ(0, ms_conv_seen_refresh(d.s, cid(9), uid(1))) << "the peer stands where the file said";
    d.reopen();
    EXPECT_EQ(0u, ms_conv_seen_upto(d.s, id(8))) << "the repair was written";
}

TEST(MsgConvKind, RecordedAndDerived) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ms_conv *c = ms_conv_find(d.s, cid(1));
    ASSERT_EQ(0, ms_members_room(c, 3)); /* the counts below stand for members held */
    c->member_count = 2;
    EXPECT_EQ(CONV_DIRECT, ms_conv_kind(d.s, id(1)));
    c->member_count = 3;
    EXPECT_EQ(CONV_GROUP, ms_conv_kind(d.s, id(1)));
    c->member_count = 2;
    ASSERT_EQ(0, ms_conv_set_kind(d.s, id(1), CONV_DIRECT));
    EXPECT_EQ(CONV_DIRECT, ms_conv_kind(d.s, id(1)));
    ASSERT_EQ(0, ms_conv_set_title(d.s, id(1), "now a group"));
    EXPECT_EQ(CONV_GROUP, ms_conv_kind(d.s, id(1)));
    ASSERT_EQ(0, ms_conv_set_kind(d.s, id(1), CONV_CHANNEL));
    EXPECT_EQ(CONV_CHANNEL, ms_conv_kind(d.s, id(1)));
    EXPECT_EQ(-1, ms_conv_set_kind(d.s, id(1), 3));
    EXPECT_EQ(-1, ms_conv_kind(d.s, id(9)));
}

TEST(MsgConvKind, FindDirectByPeer) {
    StoreDir d;
    for (uint8_t c = 1; c <= 4; c++) {
        ASSERT_EQ(0, ms_conv_add(d.s, id(c)));
        ASSERT_EQ(0, ms_conv_set_identity(d.s, id(c), id(7), key(7)));
    }
    ms_conv_find(d.s, cid(1))->cleared = 1;
    ASSERT_EQ(0, ms_conv_set_kind(d.s, id(2), CONV_GROUP));
    ASSERT_EQ(0, ms_members_room(ms_conv_find(d.s, cid(3)), 5));
    ms_conv_find(d.s, cid(3))->member_count = 5; /* nothing recorded: counts as direct */
    uint8_t out[16];
    EXPECT_EQ(1, ms_find_dm_by_peer(d.s, id(7), out));
    EXPECT_EQ(0, memcmp(out, id(3), 16));
    EXPECT_EQ(0, ms_find_dm_by_peer(d.s, id(8), out));
    EXPECT_EQ(-1, ms_find_dm_by_peer(d.s, NULL, out));
    /* One the server removed is no chat with the peer any more. */
    ASSERT_EQ(0, ms_conv_set_hidden(d.s, cid(3), 1));
    EXPECT_EQ(1, ms_find_dm_by_peer(d.s, id(7), out));
    EXPECT_EQ(0, memcmp(out, id(4), 16));
    ASSERT_EQ(0, ms_conv_set_hidden(d.s, cid(4), 1));
    EXPECT_EQ(0, ms_find_dm_by_peer(d.s, id(7), out));
}

TEST(MsgConvProfile, PeerAndOwnProfiles) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    char name[100] = "x", about[200] = "y";
    EXPECT_EQ(0, ms_conv_peer_profile(d.s, id(1), name, sizeof(name), about, sizeof(about)));
    EXPECT_STREQ("", name);
    EXPECT_EQ(-1, ms_conv_peer_profile(d.s, id(2), name, sizeof(name), about, sizeof(about)));
    ASSERT_EQ(0, ms_conv_set_peer_profile(d.s, id(1), std::string(70, 'a').c_str(), NULL));
    EXPECT_EQ(1, ms_conv_peer_profile(d.s, id(1), name, sizeof(name), about, 0));
    EXPECT_EQ(64u, strlen(name));

    /* Own profile updates: only a newer version with a name does anything. */
    ASSERT_EQ(0, ms_set_profile(d.s, "Me", "about"));
    EXPECT_EQ(0, ms_profile_update(d.s, "Other", NULL, 0));
    EXPECT_EQ(0, ms_profile_update(d.s, "", NULL, 5));
    EXPECT_EQ(1, ms_profile_update(d.s, "Me", NULL, 5)); /* clears the about text */
    ASSERT_EQ(0, ms_profile(d.s, name, sizeof(name), about, sizeof(about)));
    EXPECT_STREQ("Me", name);
    EXPECT_STREQ("", about);
    EXPECT_EQ(0, ms_profile_update(d.s, "Me", "", 6)); /* only the version */
    EXPECT_EQ(6u, ms_profile_version(d.s));
    EXPECT_EQ(0, ms_profile_bump_version(d.s, 3));
    EXPECT_EQ(6u, ms_profile_version(d.s));
    EXPECT_EQ(-1, ms_profile(NULL, name, sizeof(name), about, sizeof(about)));
}

TEST(MsgConvProfile, Avatars) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    media_desc desc;
    memset(&desc, 0, sizeof(desc));
    memset(desc.ref.salt, 3, sizeof(desc.ref.salt));
    desc.ref.chunk_count = 1;
    desc.ref.plaintext_size = 1234;
    strcpy(desc.mime_type, "image/png");
    strcpy(desc.file_name, "me.png");
    media_desc out;
    EXPECT_EQ(0, ms_avatar(d.s, &out));
    EXPECT_EQ(0, ms_conv_peer_avatar(d.s, id(1), &out));
    EXPECT_EQ(0, ms_conv_group_avatar(d.s, id(1), &out));
    ASSERT_EQ(0, ms_set_avatar(d.s, &desc));
    ASSERT_EQ(0, ms_conv_set_peer_avatar(d.s, id(1), &desc));
    ASSERT_EQ(0, ms_conv_set_group_avatar(d.s, id(1), &desc));
    d.reopen();
    for (int which = 0; which < 3; which++) {
        memset(&out, 0, sizeof(out));
        int rc = which == 0   ? ms_avatar(d.s, &out)
                 : which == 1 ? ms_conv_peer_avatar(d.s, id(1), &out)
                              : ms_conv_group_avatar(d.s, id(1), &out);
        EXPECT_EQ(1, rc) << which;
        EXPECT_EQ(1234u, out.ref.plaintext_size);
        EXPECT_STREQ("image/png", out.mime_type);
    }
    ASSERT_EQ(0, ms_set_avatar(d.s, NULL));
    EXPECT_EQ(0, ms_avatar(d.s, &out));
    EXPECT_EQ(-1, ms_conv_peer_avatar(d.s, id(2), &out));
    EXPECT_EQ(-1, ms_conv_group_avatar(d.s, id(1), NULL));
}
