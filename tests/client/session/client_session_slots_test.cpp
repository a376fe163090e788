/* Result slots of the session's requests against the test server's canned
 * replies (each request clears its slot before it sends, the reply fills it,
 * a take empties it); edits, deletes and reactions on the messages of a
 * sender with several devices at every receiver; delete for everyone once
 * the server has spoken. */
#include <functional>

#include "client_session_requests_fixture.h"
#include "content_codec.h"
#include "msg_ops.h"
#include "wire_frames.h"

using namespace kt;

namespace {

class SessionSlotsTest : public SessionClients {};

TEST_F(SessionSlotsTest, EachRequestClearsItsSlotAndItsReplyFillsIt) {
    Client *a = client("alice");
    Client *b = client("bob");
    ASSERT_TRUE(a && b);
    cs_session *s = a->s;
    const Bytes conv(16, 0x21), key(32, 0x22), inst(16, 0x23);
    ASSERT_TRUE(conversation(conv, key, {a, b}));
    uint8_t byte = 0;
    struct Row {
        const char *name;
        uint8_t type;               /* the request frame, whose replies are held */
        std::function<int()> send;  /* 0 when queued */
        std::function<int()> ready; /* 1 while the slot holds an answer; null: read by its taker */
        std::function<int()> take;  /* 1 when an answer was taken; null: the slot has no taker */
    };
    const Row rows[] = {
        {"accounts", 34, [&] { return kestrune_cs_list_accounts(s); }, [&] { return kestrune_cs_accounts_ready(s); },
         nullptr},
        {"pending accounts", 20, [&] { return kestrune_cs_list_pending_accounts(s); },
         [&] { return kestrune_cs_accounts_ready(s); }, nullptr},
        {"channel list", 30, [&] { return kestrune_cs_list_channels(s); },
         [&] { return kestrune_cs_channel_list_ready(s); }, nullptr},
        {"members", 32, [&] { return kestrune_cs_request_members(s, conv.data()); },
         [&] { return kestrune_cs_member_list_ready(s); }, nullptr},
        {"vanish timer", 37, [&] { return kestrune_cs_request_vanish_timer(s, conv.data()); },
         [&] { return kestrune_cs_answer_ready(s, WIRE_ANSWER_VANISH_TIMER); },
         [&] { return kestrune_cs_take_answer(s, WIRE_ANSWER_VANISH_TIMER, nullptr); }},
        {"conversation flags", 39, [&] { return kestrune_cs_request_conv_flags(s, conv.data()); },
         [&] { return kestrune_cs_answer_ready(s, WIRE_ANSWER_CONV_FLAGS); },
         [&] { return kestrune_cs_take_answer(s, WIRE_ANSWER_CONV_FLAGS, nullptr); }},
        {"user search", 45, [&] { return kestrune_cs_search_users(s, "bo"); },
         [&] { return kestrune_cs_user_search_done(s); }, nullptr},
        {"directory", 46, [&] { return kestrune_cs_request_directory(s); },
         [&] { return kestrune_cs_directory_ready(s); }, nullptr},
        {"invites", 50, [&] { return kestrune_cs_list_invites(s, inst.data()); },
         [&] { return kestrune_cs_invites_ready(s); }, nullptr},
        {"instance members", 57, [&] { return kestrune_cs_request_instance_members(s, inst.data()); },
         [&] { return kestrune_cs_instance_members_ready(s); }, nullptr},
        {"delete account (wrong password)", 60, [&] { return kestrune_cs_delete_account(s, "wrong"); }, nullptr,
         [&] { return kestrune_cs_take_delete_result(s, &byte); }},
        {"revoke device", 42, [&] { return kestrune_cs_revoke_device(s, b->keys->dh_pub, b->keys->sign_pub); }, nullptr,
         [&] { return kestrune_cs_take_device_result(s, &byte, nullptr); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        /* filled: the ready flag, or for a slot read only by its taker, the
         * taker (which empties it) */
        auto filled = [&] { return row.ready ? row.ready() == 1 : row.take() == 1; };
        size_t before = server.received_count(row.type);
        ASSERT_EQ(row.send(), 0);
        if (row.ready)
            ASSERT_TRUE(step({s}, filled));
        else
            step(
                {s}, [] { return false; }, 300); /* the answer waits in the slot */
        /* the next request empties the slot before its reply arrives */
        server.hold_replies(row.type);
        ASSERT_EQ(row.send(), 0);
        ASSERT_TRUE(step({s}, [&] { return server.received_count(row.type) == before + 2; }));
        EXPECT_FALSE(filled());
        server.release_replies(row.type);
        ASSERT_TRUE(step({s}, filled));
        if (row.take && row.ready) {
            EXPECT_EQ(row.take(), 1);
            EXPECT_EQ(row.ready(), 0);
        }
        if (row.take) {
            EXPECT_EQ(row.take(), 0); /* taken once */
        }
    }
}

/* The message of this sender and id at a receiver; false when it has none. */
bool find(Client *at, const Bytes &conv, const Client *sender, uint64_t id, ms_msg_view *v) {
    for (uint32_t i = 0; ms_msg_at(at->store, conv.data(), i, v) == 0; i++)
        if (v->msg_id == id && memcmp(v->sender.b, kestrune_cs_user_id(sender->s), 16) == 0) return true;
    return false;
}

TEST_F(SessionSlotsTest, ChangesToATwoDeviceSendersMessagesReachTheRightMessageEverywhere) {
    Client *a = client("alice");
    Client *b = client("bob");
    Client *c = client("carol");
    ASSERT_TRUE(a && b && c);
    const Bytes conv(16, 0x41), key(32, 0x42);
    ASSERT_TRUE(conversation(conv, key, {a, b, c}));
    kestrune_cs_set_multi_device(a->s, 1);
    /* two messages of a, each carrying a's device key */
    uint64_t ids[2];
    const char *texts[2] = {"one", "two"};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(kestrune_cs_send_text(a->s, conv.data(), texts[i], 3), 0);
        uint32_t n = ms_conv_msg_count(a->store, conv.data());
        ms_msg_view v;
        ASSERT_EQ(ms_msg_at(a->store, conv.data(), n - 1, &v), 0);
        ids[i] = v.msg_id;
    }
    const Bytes dev = bytes_of(a->keys->dh_pub, 32);
    auto everywhere = [&](const std::function<bool(Client *)> &pred) {
        return step_all([&] { return pred(a) && pred(b) && pred(c); });
    };
    ASSERT_TRUE(everywhere([&](Client *at) {
        ms_msg_view v;
        return find(at, conv, a, ids[0], &v) && find(at, conv, a, ids[1], &v) && bytes_of(v.sender_device, 32) == dev;
    }));

    /* a edits the first, b reacts to the second, a deletes the second */
    ASSERT_EQ(kestrune_cs_send_edit(a->s, conv.data(), ids[0], dev.data(), "one, fixed", 10), 0);
    ASSERT_EQ(kestrune_cs_send_reaction(b->s, conv.data(), kestrune_cs_user_id(a->s), ids[1], dev.data(), "ok", 1), 0);
    auto text_of = [&](Client *at, uint64_t id) {
        ms_msg_view v;
        return find(at, conv, a, id, &v) ? std::string(v.text, v.text_len) : std::string("(none)");
    };
    auto reactions = [&](Client *at, uint64_t id) {
        ms_reaction_count rc[4];
        return ms_msg_reactions(at->store, conv.data(), kestrune_cs_user_id(a->s), dev.data(), id,
                                kestrune_cs_user_id(at->s), rc, 4);
    };
    EXPECT_TRUE(everywhere([&](Client *at) {
        return text_of(at, ids[0]) == "one, fixed" && text_of(at, ids[1]) == "two" && reactions(at, ids[1]) == 1 &&
               reactions(at, ids[0]) == 0;
    }));
    ASSERT_EQ(kestrune_cs_send_delete(a->s, conv.data(), kestrune_cs_user_id(a->s), ids[1], dev.data()), 0);
    EXPECT_TRUE(everywhere([&](Client *at) {
        ms_msg_view first, second;
        return find(at, conv, a, ids[0], &first) && first.type == CONTENT_TEXT && first.edited &&
               find(at, conv, a, ids[1], &second) && second.type == CONTENT_DELETE;
    }));
}

TEST_F(SessionSlotsTest, DeleteForEveryoneDeletesOnTheServersAnswerAndKeepsARefusedOne) {
    Client *a = client("alice");
    Client *b = client("bob");
    ASSERT_TRUE(a && b);
    const Bytes conv(16, 0x51), key(32, 0x52), unknown(16, 0x53);
    ASSERT_TRUE(conversation(conv, key, {a, b}));
    /* the server answers 154: gone for us, hidden (history and key kept) for the other member */
    ASSERT_EQ(kestrune_cs_delete_conv_for_all(a->s, conv.data()), 0);
    EXPECT_TRUE(step_all([&] {
        uint8_t hidden[4][16];
        size_t n = kestrune_cs_hidden_convs(b->s, hidden, 4);
        return ms_conv_find(a->store, conv_id::from(conv.data())) == nullptr && n == 1 &&
               Bytes(hidden[0], hidden[0] + 16) == conv;
    }));
    uint8_t have[32];
    EXPECT_EQ(ms_conv_key(b->store, conv.data(), have), 1);

    /* a conversation the server does not let us delete: no 154, kept */
    ASSERT_EQ(ms_conv_add(a->store, unknown.data()), 0);
    ASSERT_EQ(ms_conv_set_key(a->store, unknown.data(), key.data()), 0);
    size_t before = server.received_count(WIRE_FRAME_DELETE_CONV_FOR_ALL);
    ASSERT_EQ(kestrune_cs_delete_conv_for_all(a->s, unknown.data()), 0);
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_DELETE_CONV_FOR_ALL) == before + 1; }));
    settle(300);
    EXPECT_NE(ms_conv_find(a->store, conv_id::from(unknown.data())), nullptr);
    EXPECT_EQ(ms_conv_key(a->store, unknown.data(), have), 1);
}

}  // namespace
