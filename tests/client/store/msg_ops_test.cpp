#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>

#include "msg_store.h"
#include "msgstore_support.h"
#include "store_internal.h"

using msgtest::cid;
using msgtest::id;
using msgtest::StoreDir;
using msgtest::uid;
using msgtest::view;
using testsupport::file_exists;
using testsupport::read_file;

namespace {

/* A conversation 1 holding messages 1..3 from sender 2, times 10, 20, 30. */
struct ThreeMessages : StoreDir {
    ThreeMessages() {
        EXPECT_EQ(0, ms_conv_add(s, id(1)));
        for (uint64_t i = 1; i <= 3; i++) {
            ms_msg_view v = view(1, 2, i, 10 * i, 1, "text " + std::to_string(i));
            memset(v.sender_device, 0x20, 32);
            v.state = 1;
            EXPECT_EQ(1, ms_add_message(s, &v));
        }
    }
};

const uint8_t *dev(uint8_t v) {
    static uint8_t d[256][32];
    memset(d[v], v, 32);
    return d[v];
}

}  // namespace

TEST(MsgOpsState, SetState) {
    ThreeMessages t;
    EXPECT_EQ(1, ms_msg_set_state(t.s, id(1), id(2), 2, 2));
    EXPECT_EQ(0, ms_msg_set_state(t.s, id(1), id(2), 2, 2));
    EXPECT_EQ(1, ms_msg_set_state(t.s, id(1), id(2), 2, MS_STATE_UNCONFIRMED)); /* the connection ended first */
    EXPECT_EQ(-1, ms_msg_set_state(t.s, id(1), id(2), 2, 5));
    EXPECT_EQ(-1, ms_msg_set_state(t.s, id(1), id(2), 2, 0));
    EXPECT_EQ(0, ms_msg_set_state(t.s, id(1), id(2), 9, 2));
    EXPECT_EQ(-1, ms_msg_set_state(t.s, id(9), id(2), 2, 2));
    ms_msg_view received = view(1, 3, 1, 40);
    ASSERT_EQ(1, ms_add_message(t.s, &received));
    EXPECT_EQ(0, ms_msg_set_state(t.s, id(1), id(3), 1, 2)); /* state 0: not ours */
}

TEST(MsgOpsDelete, TwiceKeepsPlaceAndReactions) {
    ThreeMessages t;
    ASSERT_EQ(0, ms_msg_react(t.s, id(1), id(2), dev(0x20), 2, id(5), "heart", 1));
    EXPECT_EQ(0, ms_msg_delete(t.s, id(1), id(2), dev(0x77), 2)); /* other device */
    EXPECT_EQ(1, ms_msg_delete(t.s, id(1), id(2), NULL, 2));
    EXPECT_EQ(0, ms_msg_delete(t.s, id(1), id(2), NULL, 2));
    t.reopen();
    ms_msg_view v;
    ASSERT_EQ(0, ms_msg_at(t.s, id(1), 1, &v));
    EXPECT_EQ(2u, v.msg_id);
    EXPECT_EQ(CONTENT_DELETE, v.type);
    EXPECT_EQ(0u, v.text_len);
    EXPECT_EQ(20u, v.order_time);
    ms_reaction_count rc[2];
    EXPECT_EQ(1u, ms_msg_reactions(t.s, id(1), id(2), dev(0x20), 2, NULL, rc, 2));
    EXPECT_EQ(-1, ms_msg_delete(t.s, id(9), id(2), NULL, 2));
}

TEST(MsgOpsDelete, ArchivedMessageLeavesTheArchive) {
    ThreeMessages t;
    ms_conv *c = ms_conv_find(t.s, cid(1));
    ASSERT_EQ(1, ms_trim_conv(t.s, c, 1)); /* messages 1 and 2 to the archive */
    ASSERT_EQ(0, ms_save_msgs(t.s, c));
    ASSERT_EQ(2u, ms_archive_foreach(t.s, id(1), NULL, NULL));
    EXPECT_EQ(0, ms_msg_delete(t.s, id(1), id(2), dev(0x21), 1)); /* device differs: kept */
    EXPECT_EQ(2u, ms_archive_foreach(t.s, id(1), NULL, NULL));
    EXPECT_EQ(0, ms_msg_delete(t.s, id(1), id(2), dev(0x20), 1));
    EXPECT_EQ(1u, ms_archive_foreach(t.s, id(1), NULL, NULL));
    EXPECT_EQ(0, ms_msg_delete(t.s, id(1), id(2), NULL, 2));
    EXPECT_EQ(0u, ms_archive_foreach(t.s, id(1), NULL, NULL));
    EXPECT_FALSE(file_exists(t.archive_file(1)));
}

TEST(MsgOpsEdit, Table) {
    ThreeMessages t;
    ms_msg_view voice = view(1, 2, 4, 40, 12, "voice bytes");
    ASSERT_EQ(1, ms_add_message(t.s, &voice));
    /* Replies: their quote head (25 bytes) stays; one shorter than a head
     * is not edited. */
    const std::string head = std::string(1, (char)CONTENT_REPLY) + std::string(16, '\x07') + std::string(8, '\x01');
    const std::string reply = head + "first answer";
    ms_msg_view r = view(1, 2, 5, 50, CONTENT_REPLY, reply);
    ASSERT_EQ(1, ms_add_message(t.s, &r));
    ms_msg_view stub = view(1, 2, 6, 60, CONTENT_REPLY, "short");
    ASSERT_EQ(1, ms_add_message(t.s, &stub));
    std::string t4071(4071, 'r'), t4072(4072, 'r');
    std::string t4096(4096, 'e'), t4097(4097, 'e');
    struct Case {
        const char *what;
        uint64_t msg_id;
        const char *text;
        uint64_t len;
        int expect;
    } cases[] = {
        {"voice message", 4, "new", 3, 0},
        {"not in memory", 9, "new", 3, 0},
        {"4096 bytes", 1, t4096.c_str(), 4096, 1},
        {"4097 bytes", 1, t4097.c_str(), 4097, -1},
        {"NULL text with a length", 1, NULL, 5, -1},
        {"short text", 3, "edited", 6, 1},
        {"empty text", 2, NULL, 0, 1},
        {"reply, 4072 bytes after its head", 5, t4072.c_str(), 4072, -1},
        {"reply, 4071 bytes after its head", 5, t4071.c_str(), 4071, 1},
        {"reply", 5, "second answer", 13, 1},
        {"reply without a head", 6, "new", 3, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(k.expect, ms_msg_edit(t.s, id(1), id(2), NULL, k.msg_id, k.text, k.len)) << k.what;
    t.reopen();
    ms_msg_view v;
    ASSERT_EQ(0, ms_msg_find(t.s, id(1), id(2), 1, &v));
    EXPECT_EQ(4096u, v.text_len);
    EXPECT_EQ(1, v.edited);
    ASSERT_EQ(0, ms_msg_find(t.s, id(1), id(2), 3, &v));
    EXPECT_STREQ("edited", v.text);
    ASSERT_EQ(0, ms_msg_find(t.s, id(1), id(2), 4, &v));
    EXPECT_STREQ("voice bytes", v.text);
    EXPECT_EQ(0, v.edited);
    ASSERT_EQ(0, ms_msg_find(t.s, id(1), id(2), 5, &v));
    EXPECT_EQ(std::string(v.text, (size_t)v.text_len), head + "second answer");
    EXPECT_EQ(1, v.edited);
    ASSERT_EQ(0, ms_msg_find(t.s, id(1), id(2), 6, &v));
    EXPECT_STREQ("short", v.text);
}

/* An edit of a message the window let go to the archive is made there:
 * its old words would otherwise come back when it is read or searched. */
TEST(MsgOpsEdit, ArchivedMessageTakesItsEdit) {
    ThreeMessages t;
    const std::string head = std::string(1, (char)CONTENT_REPLY) + std::string(16, '\x07') + std::string(8, '\x01');
    ms_msg_view r = view(1, 2, 4, 40, CONTENT_REPLY, head + "first answer");
    memset(r.sender_device, 0x20, 32);
    ASSERT_EQ(1, ms_add_message(t.s, &r));
    ms_msg_view voice = view(1, 2, 5, 50, 12, "voice bytes");
    ASSERT_EQ(1, ms_add_message(t.s, &voice));
    ms_msg_view last = view(1, 2, 6, 60);
    ASSERT_EQ(1, ms_add_message(t.s, &last));
    ms_conv *c = ms_conv_find(t.s, cid(1));
    ASSERT_EQ(1, ms_trim_conv(t.s, c, 1)); /* all but the last to the archive */
    ASSERT_EQ(0, ms_save_msgs(t.s, c));
    struct Case {
        const char *what;
        uint64_t msg_id;
        const uint8_t *device;
        const char *text;
        int expect;
    } cases[] = {
        {"archived text", 2, NULL, "second, edited", 1},
        {"archived text from another device", 3, dev(0x21), "not this one", 0},
        {"archived text from its device", 3, dev(0x20), "third, edited", 1},
        {"archived reply", 4, NULL, "better answer", 1},
        {"archived voice message", 5, NULL, "new", 0},
        {"neither in the window nor archived", 9, NULL, "new", 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(k.expect, ms_msg_edit(t.s, id(1), id(2), k.device, k.msg_id, k.text, strlen(k.text))) << k.what;
    t.reopen();
    std::map<uint64_t, std::pair<std::string, int>> archived;
    ms_archive_foreach(
        t.s, id(1),
        [](void *user, const ms_msg_view *v) {
            (*(std::map<uint64_t, std::pair<std::string, int>> *)user)[v->msg_id] = {
                std::string(v->text, (size_t)v->text_len), v->edited};
        },
        &archived);
    const std::map<uint64_t, std::pair<std::string, int>> want = {
        {1, {"text 1", 0}},        {2, {"second, edited", 1}},
        {3, {"third, edited", 1}}, {4, {head + "better answer", 1}},
        {5, {"voice bytes", 0}},
    };
    EXPECT_EQ(archived, want);

    /* An archive that does not open stays as it is: the edit fails. */
    const std::string before = read_file(t.archive_file(1));
    std::string damaged = before;
    damaged[damaged.size() / 2] ^= 0x40;
    ASSERT_TRUE(testsupport::write_file(t.archive_file(1), damaged));
    EXPECT_EQ(-1, ms_msg_edit(t.s, id(1), id(2), NULL, 1, "lost", 4));
    EXPECT_EQ(read_file(t.archive_file(1)), damaged);
}

TEST(MsgOpsReactions, SummaryAndRemoval) {
    ThreeMessages t;
    for (uint8_t r = 5; r <= 7; r++)
        ASSERT_EQ(0, ms_msg_react(t.s, id(1), id(2), NULL, 1, id(r), "thumbsup", 1));
    ASSERT_EQ(0, ms_msg_react(t.s, id(1), id(2), NULL, 1, id(5), "heart", 1));
    ASSERT_EQ(0, ms_msg_react(t.s, id(1), id(2), dev(0x20), 1, id(8), "heart", 1)); /* device-bound */
    EXPECT_EQ(-1, ms_msg_react(t.s, id(1), id(2), NULL, 1, id(5), "", 1));
    EXPECT_EQ(-1, ms_msg_react(t.s, id(1), id(2), NULL, 1, id(5), std::string(33, 'a').c_str(), 1));
    ms_reaction_count rc[4];
    ASSERT_EQ(2u, ms_msg_reactions(t.s, id(1), id(2), NULL, 1, id(6), rc, 4));
    EXPECT_STREQ("thumbsup", rc[0].name);
    EXPECT_EQ(3u, rc[0].count);
    EXPECT_EQ(1u, rc[0].own);
    EXPECT_STREQ("heart", rc[1].name);
    EXPECT_EQ(1u, rc[1].count);
    EXPECT_EQ(0u, rc[1].own);
    ASSERT_EQ(2u, ms_msg_reactions(t.s, id(1), id(2), dev(0x20), 1, id(8), rc, 4));
    EXPECT_EQ(2u, rc[1].count);
    EXPECT_EQ(1u, rc[1].own);
    ASSERT_EQ(1u, ms_msg_reactions(t.s, id(1), id(2), NULL, 1, NULL, rc, 1));
    EXPECT_STREQ("thumbsup", rc[0].name);
    EXPECT_EQ(0u, ms_msg_reactions(t.s, id(1), id(2), NULL, 1, NULL, rc, 0));

    /* Adding again or removing what is not there writes nothing. */
    std::string before = read_file(t.msgs_file(1));
    EXPECT_EQ(0, ms_msg_react(t.s, id(1), id(2), NULL, 1, id(5), "heart", 1));
    EXPECT_EQ(0, ms_msg_react(t.s, id(1), id(2), NULL, 1, id(9), "heart", 0));
    EXPECT_EQ(before, read_file(t.msgs_file(1)));
    EXPECT_EQ(0, ms_msg_react(t.s, id(1), id(2), NULL, 1, id(5), "thumbsup", 0));
    EXPECT_NE(before, read_file(t.msgs_file(1)));
    t.reopen();
    ASSERT_EQ(2u, ms_msg_reactions(t.s, id(1), id(2), NULL, 1, id(5), rc, 4));
    EXPECT_EQ(2u, rc[0].count);
    EXPECT_EQ(0u, rc[0].own);
    EXPECT_EQ(1u, rc[1].own);
}

TEST(MsgOpsLookups, FindAtAndCounts) {
    ThreeMessages t;
    ms_msg_view v;
    ASSERT_EQ(0, ms_msg_find(t.s, id(1), id(2), 2, &v));
    EXPECT_EQ(0u, v.order_time); /* not filled by find */
    EXPECT_EQ(0, v.sender_device[0]);
    EXPECT_STREQ("text 2", v.text);
    EXPECT_EQ(-1, ms_msg_find(t.s, id(1), id(3), 2, &v));
    ASSERT_EQ(0, ms_msg_at(t.s, id(1), 1, &v));
    EXPECT_EQ(20u, v.order_time);
    EXPECT_EQ(0x20, v.sender_device[0]);
    EXPECT_EQ(-1, ms_msg_at(t.s, id(1), 3, &v));
    EXPECT_EQ(3u, ms_conv_msg_count(t.s, id(1)));
    EXPECT_EQ(0u, ms_conv_msg_count(t.s, id(9)));
    ms_msg_view own = view(1, 2, 9, 0);
    ASSERT_EQ(1, ms_add_message(t.s, &own));
    EXPECT_EQ(10u, ms_conv_oldest_time(t.s, id(1)));
    EXPECT_EQ(4u, ms_conv_revision(t.s, id(1)));
    EXPECT_EQ(0u, ms_conv_revision(t.s, id(9)));
}

/* What a read mark names: the highest server sequence of another's
 * message, whatever its id or its place in memory, never one of our own;
 * a message not placed yet (0) passes nothing. */
TEST(MsgOpsLookups, NewestSequenceOfAnothersMessage) {
    ThreeMessages t; /* sender 2: ids 1..3 at 10, 20, 30 */
    ms_msg_view other_device = view(1, 3, 1, 40), own = view(1, 7, 50, 50), unplaced = view(1, 3, 99, 0);
    ASSERT_EQ(1, ms_add_message(t.s, &other_device));
    ASSERT_EQ(1, ms_add_message(t.s, &own));
    ASSERT_EQ(1, ms_add_message(t.s, &unplaced));
    EXPECT_EQ(40u, ms_conv_newest_other_seq(t.s, cid(1), uid(7)));
    EXPECT_EQ(50u, ms_conv_newest_other_seq(t.s, cid(1), uid(2)));
    EXPECT_EQ(0u, ms_conv_newest_other_seq(t.s, cid(9), uid(7))); /* no such conversation */
    EXPECT_EQ(0u, ms_conv_newest_other_seq(NULL, cid(1), uid(7)));
}

TEST(MsgOpsConversations, ClearThenAdd) {
    ThreeMessages t;
    ms_conv *c = ms_conv_find(t.s, cid(1));
    ASSERT_EQ(1, ms_trim_conv(t.s, c, 2));
    ASSERT_EQ(1u, ms_archive_foreach(t.s, id(1), NULL, NULL));
    ms_conv_note_received(t.s, id(1), 35);
    uint32_t rev = ms_conv_revision(t.s, id(1));
    ASSERT_EQ(0, ms_conv_clear_history(t.s, id(1)));
    EXPECT_EQ(0u, ms_conv_msg_count(t.s, id(1)));
    EXPECT_EQ(1, ms_conv_is_cleared(t.s, id(1)));
    EXPECT_EQ(35u, ms_conv_cleared_at(t.s, id(1)));
    /* The same by index, as a list walking every conversation reads it. */
    for (uint32_t i = 0; i < ms_conv_count(t.s); i++) {
        conv_id at;
        const int cleared = ms_conv_id_cleared_at(t.s, i, &at);
        ASSERT_GE(cleared, 0) << i;
        EXPECT_EQ(cleared, ms_conv_is_cleared(t.s, at.b)) << i;
    }
    conv_id past;
    EXPECT_EQ(-1, ms_conv_id_cleared_at(t.s, ms_conv_count(t.s), &past));
    EXPECT_GT(ms_conv_revision(t.s, id(1)), rev);
    EXPECT_FALSE(file_exists(t.msgs_file(1)));
    /* The archive goes too: cleared messages must not be found again. */
    EXPECT_EQ(0u, ms_archive_foreach(t.s, id(1), NULL, NULL));
    EXPECT_FALSE(file_exists(t.archive_file(1)));
    t.reopen();
    EXPECT_EQ(1, ms_conv_is_cleared(t.s, id(1)));
    EXPECT_EQ(0u, ms_conv_msg_count(t.s, id(1)));
    ms_msg_view v = view(1, 3, 1, 50);
    ASSERT_EQ(1, ms_add_message(t.s, &v));
    EXPECT_EQ(0, ms_conv_is_cleared(t.s, id(1)));
    t.reopen();
    EXPECT_EQ(0, ms_conv_is_cleared(t.s, id(1)));
    EXPECT_EQ(-1, ms_conv_is_cleared(t.s, id(9)));
}

TEST(MsgOpsConversations, DeleteFirstOfThree) {
    StoreDir d;
    for (uint8_t c = 1; c <= 3; c++) {
        ASSERT_EQ(0, ms_conv_set_key(d.s, id(c), id(0x40 + c)));
        ms_msg_view v = view(c, 2, 1, 10);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
        archive_entry e;
        memset(&e, 0, sizeof(e));
        ASSERT_EQ(0, ms_archive_append(d.s, id(c), NULL, NULL, &e, 1));
    }
    ASSERT_EQ(MS_IDENT_STORED, ms_ident_remember(d.s, id(7), id(8)));
    EXPECT_EQ(0, ms_conv_delete(d.s, id(1)));
    EXPECT_EQ(-1, ms_conv_delete(d.s, id(1)));
    ASSERT_EQ(2u, ms_conv_count(d.s));
    EXPECT_EQ(0, memcmp(ms_conv_at(d.s, 0)->id.b, id(2), 16));
    EXPECT_EQ(0, memcmp(ms_conv_at(d.s, 1)->id.b, id(3), 16));
    EXPECT_FALSE(file_exists(d.msgs_file(1)));
    EXPECT_FALSE(file_exists(d.archive_file(1)));
    d.reopen();
    ASSERT_EQ(2u, ms_conv_count(d.s));
    uint8_t k[32];
    ASSERT_EQ(1, ms_conv_key(d.s, id(3), k));
    EXPECT_EQ(0x43, k[0]);
    EXPECT_EQ(1u, ms_conv_msg_count(d.s, id(3)));
    EXPECT_EQ(1u, d.s->ident_count);
}

/* The own texts left "not confirmed" are listed (to be sent again) by
 * conversation, oldest first, with their sending device: not the own ones
 * in other states, not own notices, not another sender's; a short array
 * takes the first and the count tells how many there are; the state is on
 * disk, so a reopened store lists the same. */
TEST(MsgOpsState, UnconfirmedTextsAreListed) {
    ThreeMessages t;
    ASSERT_EQ(0, ms_conv_add(t.s, id(4)));
    struct Add {
        uint8_t conv, sender, type, device;
        uint64_t msg_id;
        int state;
    };
    const Add adds[] = {
        {4, 2, 2, 0x20, 5, MS_STATE_UNCONFIRMED}, /* a notice */
        {4, 2, 1, 0x00, 7, MS_STATE_UNCONFIRMED}, /* sent without a device */
        {4, 3, 1, 0x30, 8, MS_STATE_UNCONFIRMED}, /* another sender */
        {4, 2, 1, 0x20, 9, MS_STATE_REFUSED},
    };
    for (const Add &a : adds) {
        ms_msg_view v = view(a.conv, a.sender, a.msg_id, 50 + a.msg_id, a.type, "t");
        memset(v.sender_device, a.device, 32);
        v.state = (uint8_t)a.state;
        ASSERT_EQ(1, ms_add_message(t.s, &v)) << a.msg_id;
    }
    ASSERT_EQ(1, ms_msg_set_state(t.s, id(1), id(2), 3, MS_STATE_UNCONFIRMED));
    ASSERT_EQ(1, ms_msg_set_state(t.s, id(1), id(2), 1, MS_STATE_UNCONFIRMED));
    ASSERT_EQ(1, ms_msg_set_state(t.s, id(1), id(2), 2, MS_STATE_ACCEPTED));
    struct Want {
        uint8_t conv;
        uint64_t msg_id;
        uint8_t device;
    };
    const Want want[] = {{1, 1, 0x20}, {1, 3, 0x20}, {4, 7, 0x00}};
    for (bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "reopened" : "open");
        if (reopened) t.reopen();
        ms_msg_ref refs[4];
        memset(refs, 0xEE, sizeof(refs));
        ASSERT_EQ(3u, ms_msg_unconfirmed_texts(t.s, uid(2), refs, 4));
        for (size_t i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cid(want[i].conv), refs[i].conv);
            EXPECT_EQ(refs[i].msg_id, want[i].msg_id);
            EXPECT_EQ(0, memcmp(refs[i].sender_device, dev(want[i].device), 32));
        }
        ms_msg_ref two[2];
        EXPECT_EQ(3u, ms_msg_unconfirmed_texts(t.s, uid(2), two, 2));
        EXPECT_EQ(two[1].msg_id, 3u);
        EXPECT_EQ(3u, ms_msg_unconfirmed_texts(t.s, uid(2), nullptr, 0));
        EXPECT_EQ(0u, ms_msg_unconfirmed_texts(t.s, uid(9), refs, 4));
        EXPECT_EQ(0u, ms_msg_unconfirmed_texts(nullptr, uid(2), refs, 4));
    }
}

/* What a killed run leaves "sent" becomes "not confirmed", whatever its
 * type, and only that: other states and received messages stay as they
 * are. The files hold the new states before any close (a copy of the
 * directory taken while the store is open reads them), a conversation
 * whose messages changed moves its revision, one without any does not, and
 * a second call finds nothing. */
TEST(MsgOpsState, SentFromAnEarlierRunBecomesUnconfirmed) {
    ThreeMessages t; /* conversation 1: own 1..3 "sent" */
    for (uint8_t conv : {4, 5})
        ASSERT_EQ(0, ms_conv_add(t.s, id(conv)));
    struct Case {
        uint8_t conv, sender, type;
        uint64_t msg_id;
        int before, after;
    };
    const Case cases[] = {
        {1, 2, 1, 1, MS_STATE_SENT, MS_STATE_UNCONFIRMED},
        {1, 2, 1, 2, MS_STATE_ACCEPTED, MS_STATE_ACCEPTED},
        {1, 2, 1, 3, MS_STATE_SENT, MS_STATE_UNCONFIRMED},
        {4, 2, 2, 4, MS_STATE_SENT, MS_STATE_UNCONFIRMED}, /* a notice */
        {4, 2, 1, 5, MS_STATE_REFUSED, MS_STATE_REFUSED},
        {4, 2, 1, 6, MS_STATE_UNCONFIRMED, MS_STATE_UNCONFIRMED},
        {4, 3, 1, 7, MS_STATE_NONE, MS_STATE_NONE}, /* received */
        {5, 2, 1, 8, MS_STATE_ACCEPTED, MS_STATE_ACCEPTED},
    };
    for (const Case &k : cases) {
        if (k.conv == 1) {
            if (k.before != MS_STATE_SENT) {
                ASSERT_EQ(1, ms_msg_set_state(t.s, id(1), id(2), k.msg_id, k.before));
            }
            continue;
        }
        ms_msg_view v = view(k.conv, k.sender, k.msg_id, 10 * k.msg_id, k.type, "t");
        v.state = (uint8_t)k.before;
        ASSERT_EQ(1, ms_add_message(t.s, &v)) << k.msg_id;
    }
    t.reopen(); /* as the last run left it */
    const uint32_t revisions[3] = {ms_conv_revision(t.s, id(1)), ms_conv_revision(t.s, id(4)),
                                   ms_conv_revision(t.s, id(5))};
    EXPECT_EQ(3, ms_msg_unconfirm_sent(t.s));
    EXPECT_GT(ms_conv_revision(t.s, id(1)), revisions[0]);
    EXPECT_GT(ms_conv_revision(t.s, id(4)), revisions[1]);
    EXPECT_EQ(ms_conv_revision(t.s, id(5)), revisions[2]);

    StoreDir copy;
    ms_close(copy.s);
    std::filesystem::remove_all(copy.path);
    std::filesystem::copy(t.path, copy.path, std::filesystem::copy_options::recursive);
    copy.s = ms_open(copy.path.c_str(), copy.keys);
    ASSERT_NE(copy.s, nullptr);
    for (ms_store *st : {t.s, copy.s}) {
        SCOPED_TRACE(st == t.s ? "in memory" : "on disk");
        for (const Case &k : cases) {
            SCOPED_TRACE(k.msg_id);
            ms_msg_view v;
            ASSERT_EQ(0, ms_msg_find(st, id(k.conv), id(k.sender), k.msg_id, &v));
            EXPECT_EQ(k.after, v.state);
        }
    }
    EXPECT_EQ(0, ms_msg_unconfirm_sent(t.s));
    EXPECT_EQ(0, ms_msg_unconfirm_sent(nullptr));
}

/* The server's answers (delivery states, the server time of an own
 * message coming back) are written once by the next flush (or at close),
 * not one whole-file write each; nothing is lost either way. */
TEST(MsgOpsState, AnswersAreWrittenByTheNextFlushOrClose) {
    for (bool flush_first : {true, false}) {
        SCOPED_TRACE(flush_first ? "flush" : "close");
        ThreeMessages t;
        ms_msg_view own = view(1, 2, 4, 0, 1, "no server time yet");
        memset(own.sender_device, 0x20, 32);
        own.state = 1;
        ASSERT_EQ(1, ms_add_message(t.s, &own));
        /* the message file and its journal */
        auto on_disk = [&] {
            return read_file(t.msgs_file(1)) + read_file(t.file("j_" + StoreDir::hexpairs(1) + ".dat"));
        };
        const std::string before = on_disk();
        EXPECT_EQ(1, ms_msg_set_state(t.s, id(1), id(2), 1, MS_STATE_ACCEPTED));
        EXPECT_EQ(1, ms_msg_set_state(t.s, id(1), id(2), 2, MS_STATE_REFUSED));
        own.order_time = 40;
        EXPECT_EQ(0, ms_add_message(t.s, &own)); /* the copy the server relayed back */
        EXPECT_EQ(on_disk(), before) << "an answer was written at once";
        if (flush_first) {
            EXPECT_EQ(0, ms_flush(t.s));
            EXPECT_NE(on_disk(), before);
        }
        t.reopen();
        const int want[4] = {MS_STATE_ACCEPTED, MS_STATE_REFUSED, MS_STATE_SENT, MS_STATE_SENT};
        for (uint32_t i = 0; i < 4; i++) {
            ms_msg_view v;
            ASSERT_EQ(0, ms_msg_at(t.s, id(1), i, &v));
            EXPECT_EQ(v.state, want[i]) << i;
            EXPECT_EQ(v.order_time, 10u * (i + 1)) << i;
        }
    }
}

/* What a reconnect sends again: our messages left "not confirmed" in the
 * window whose kept copy makes the content again (texts, replies,
 * stickers, files and voice messages); not notices or link previews,
 * another sender's, another state, nor one already moved to the archive. */
TEST(MsgOpsState, NotConfirmedListsWhatGoesOutAgain) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    struct Case {
        uint64_t msg_id;
        uint8_t type, sender, state;
        bool listed;
    };
    const Case cases[] = {
        {1, CONTENT_TEXT, 2, MS_STATE_UNCONFIRMED, false}, /* the oldest: archived below */
        {2, CONTENT_TEXT, 2, MS_STATE_UNCONFIRMED, true},    {3, CONTENT_REPLY, 2, MS_STATE_UNCONFIRMED, true},
        {4, CONTENT_STICKER, 2, MS_STATE_UNCONFIRMED, true}, {5, CONTENT_FILE, 2, MS_STATE_UNCONFIRMED, true},
        {6, CONTENT_VOICE, 2, MS_STATE_UNCONFIRMED, true},   {7, CONTENT_NOTICE, 2, MS_STATE_UNCONFIRMED, false},
        {8, CONTENT_LINK, 2, MS_STATE_UNCONFIRMED, false},   {9, CONTENT_TEXT, 3, MS_STATE_UNCONFIRMED, false},
        {10, CONTENT_TEXT, 2, MS_STATE_ACCEPTED, false},     {11, CONTENT_TEXT, 2, MS_STATE_SENT, false},
    };
    for (const Case &k : cases) {
        ms_msg_view v = view(1, k.sender, k.msg_id, 10 * k.msg_id, k.type, "kept " + std::to_string(k.msg_id));
        v.state = k.state;
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    ASSERT_EQ(1u, ms_set_history_limit(d.s, std::size(cases) - 1));
    ms_msg_ref refs[16];
    const size_t n = ms_msg_unconfirmed_texts(d.s, uid(2), refs, std::size(refs));
    ASSERT_LE(n, std::size(refs));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.msg_id);
        bool found = false;
        for (size_t i = 0; i < n; i++)
            found = found || (refs[i].msg_id == k.msg_id && refs[i].conv == cid(1));
        EXPECT_EQ(found, k.listed);
    }
}

/* Each device of a user counts its own message ids: the state, the server
 * time and the exact look-up reach only the message of the device named
 * (zeros: the one kept without a device); no device reaches the first. */
TEST(MsgOpsState, OneIdFromSeveralDevices) {
    struct Case {
        const char *name;
        const uint8_t *device; /* NULL: any */
        int changed;           /* the index in `devices` that changes; -1 none */
    };
    const uint8_t *devices[] = {dev(0x20), dev(0x30), dev(0)};
    const Case cases[] = {
        {"second device", dev(0x30), 1},
        {"kept without a device", dev(0), 2},
        {"any device", NULL, 0},
        {"a device that sent nothing", dev(0x40), -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        StoreDir t;
        ASSERT_EQ(0, ms_conv_add(t.s, id(1)));
        for (const uint8_t *d : devices) {
            ms_msg_view v = view(1, 2, 1, 0, 1, "same id"); /* no server time yet */
            memcpy(v.sender_device, d, 32);
            v.state = MS_STATE_SENT;
            ASSERT_EQ(1, ms_add_message(t.s, &v));
        }
        const int found = k.changed >= 0 ? 1 : 0;
        EXPECT_EQ(found, ms_msg_set_state_from(t.s, cid(1), uid(2), k.device, 1, MS_STATE_ACCEPTED));
        EXPECT_EQ(found, ms_msg_learn_order_time_from(t.s, cid(1), uid(2), k.device, 1, 99));
        for (int i = 0; i < 3; i++) {
            ms_msg_view v;
            ASSERT_EQ(0, ms_msg_find_exact(t.s, cid(1), uid(2), devices[i], 1, &v));
            EXPECT_EQ(0, memcmp(v.sender_device, devices[i], 32));
            EXPECT_EQ(v.state, i == k.changed ? MS_STATE_ACCEPTED : MS_STATE_SENT) << i;
            EXPECT_EQ(v.order_time, i == k.changed ? 99u : 0u) << i;
        }
    }
    ThreeMessages t;
    ms_msg_view v;
    EXPECT_EQ(-1, ms_msg_find_exact(t.s, cid(1), uid(2), dev(0), 1, &v)); /* zeros are no wildcard here */
}
