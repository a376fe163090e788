/* The client API on a client whose worker gave up at once (nothing drains
 * its queue, so every queued command can be read back), and on two clients
 * talking through the protocol test server. */
#include "kestrune_client_api.h"
#include "account_keys.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_member_entry.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "kestrune_client_events.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_jobs.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_people.h"
#include "msg_prefs.h"
#include "safety_number.h"
#include "wire_frames.h"

namespace {

// Atomic, because the worker of a signed-in client may read the clock while the test moves it. The
// value is shared by the tests in this program, so those that depend on a time set it first.
std::atomic<uint64_t> g_now{1000000};
uint64_t test_clock() { return g_now.load(); }

/* An id of 16 equal bytes; filled once, so that threads may share it. */
const uint8_t *idv(uint8_t v) {
    // The table does not change after it is filled, so the pointers handed out stay valid until
    // the program ends and may be kept in commands and lambdas.
    static const std::vector<std::vector<uint8_t>> ids = [] {
        std::vector<std::vector<uint8_t>> t;
        for (int i = 0; i < 256; i++)
            t.emplace_back(16, (uint8_t)i);
        return t;
    }();
    return ids[v].data();
}
/* The same as a conversation id, for the reads that take one that may be
 * absent. */
const conv_id *convp(uint8_t v) {
    static const std::vector<conv_id> ids = [] {
        std::vector<conv_id> t;
        for (int i = 0; i < 256; i++)
            t.push_back(conv_id::from(idv((uint8_t)i)));
        return t;
    }();
    return &ids[v];
}

/* The client tests' fixture, with clients whose worker ended before it
 * took a command. */
class ApiTest : public ClientTest {
protected:
    static uint32_t code(kestrune_client *c) { return status(c).code; }
    /* Keys made, store open, worker ended (nothing listens on port 1): the
     * queue keeps what is posted. Signed in as user id 0xA1... when asked. */
    kestrune_client *offline(const char *user = "ann", bool signed_in = true) {
        // With a single attempt the worker stops after the first refused connection, and the wait
        // below sees that as the unreachable status. More attempts would leave a live worker that
        // could take commands from the queue.
        kestrune_client_config cfg = config(user, 1, "1");
        cfg.max_attempts = 1;
        kestrune_client *c = start(cfg);
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        EXPECT_TRUE(eventually([&] { return code(c) == KC_STATUS_UNREACHABLE; }));
        kc_lock(c);
        EXPECT_NE(c->config.store, nullptr); /* opened before the first attempt */
        // No sign-in took place, so the status is written by hand. Without it the posters that
        // need our user id would refuse, which one test uses on purpose.
        if (signed_in) {
            c->status.code = KC_STATUS_SIGNED_IN;
            c->status.user_id = user_id::from(idv(0xA1));
        }
        // From here on time moves for this client when a test moves g_now, which makes holds and
        // expiries exact to the millisecond.
        c->api.clock_ms = test_clock;
        kc_unlock(c);
        return c;
    }
    static uint64_t queued(kestrune_client *c) {
        return held(c, [&] { return c->queue.queue_count; });
    }
    /* The last queued command (the worker has ended: it stays put). */
    static const kestrune_client_cmd *tail(kestrune_client *c) {
        // Points into the queue itself. It holds until the queue is drained, which frees the
        // command, so a test must be done with it by then.
        return held(c, [&] { return (const kestrune_client_cmd *)c->queue.queue_tail; });
    }
    /* Frees every queued command, as the free does once the worker ended
     * (it has, here). */
    static void drain(kestrune_client *c) {
        kc_lock(c);
        kc_queue_free(c);
        kc_unlock(c);
    }
    // Sync requests are used as filling because they need no arguments. The ASSERT leaves the
    // function when a post is refused early; otherwise the loop would wait for a count that cannot
    // rise.
    static void fill_queue(kestrune_client *c) {
        while (queued(c) < KC_QUEUE_MAX)
            ASSERT_EQ(kestrune_client_request_sync(c), 0);
    }
    /* A conversation of our store with these members (ids of one byte). */
    static void conv_with(kestrune_client *c, uint8_t conv, std::vector<uint8_t> members, uint8_t own_role = 0) {
        // Builds the parallel arrays the store expects, 16 bytes per id and 32 per key. The key
        // repeats the member's byte and the box key its complement: member 0xB2 gets key bytes
        // 0xB2 and box bytes 0x4D, so a test can tell which of the two a command carried.
        std::vector<uint8_t> ids, keys, boxes, roles;
        for (uint8_t m : members) {
            ids.insert(ids.end(), idv(m), idv(m) + 16);
            keys.insert(keys.end(), 32, m);
            boxes.insert(boxes.end(), 32, (uint8_t)(m ^ 0xff));
            // own_role goes to our own entry alone; other members have role 0.
            roles.push_back(m == 0xA1 ? own_role : 0);
        }
        kc_lock(c);
        // The conversation may exist already, so a result of zero or more is enough.
        EXPECT_GE(ms_conv_add(c->config.store, idv(conv)), 0);
        EXPECT_GE(ms_conv_set_members(c->config.store, idv(conv), ids.data(), keys.data(), boxes.data(), roles.data(),
                                      members.size()),
                  0);
        kc_unlock(c);
    }
    // Stores a message as if it had arrived, with the same value for the sender's time and the
    // order time. The sender's device stays all zero, which is why later edits and reactions name
    // a device of 32 zero bytes. The body has to fit the view's text array, as it is copied whole.
    static void add_message(kestrune_client *c, uint8_t conv, uint8_t sender, uint64_t id, uint64_t order, uint8_t type,
                            const std::string &body) {
        ms_msg_view v;
        memset(&v, 0, sizeof(v));
        memcpy(v.conv_id.b, idv(conv), 16);
        memcpy(v.sender.b, idv(sender), 16);
        v.msg_id = id;
        v.sender_time = order;
        v.order_time = order;
        v.type = type;
        memcpy(v.text, body.data(), body.size());
        v.text_len = body.size();
        kc_lock(c);
        // 1 means that the message was new. A test that used an id twice for the same sender would
        // fail here.
        EXPECT_EQ(ms_add_message(c->config.store, &v), 1);
        kc_unlock(c);
    }
    /* The chat reads' conversation: 0xB2's "first", our "own", 0xB2's
     * "third", and our "smile" on the first. */
    static void three_texts_one_reacted(kestrune_client *c, uint8_t conv) {
        conv_with(c, conv, {0xA1, 0xB2});
        add_message(c, conv, 0xB2, 1, 5000, CONTENT_TEXT, "first");
        add_message(c, conv, 0xA1, 2, 6000, CONTENT_TEXT, "own");
        add_message(c, conv, 0xB2, 3, 7000, CONTENT_TEXT, "third");
        static const uint8_t any_device[32] = {0};
        kc_lock(c);
        // The reaction names the message by its author, device and id, and then the one who
        // reacted. The last argument is 1 to set it; a later test passes 0 to take it back.
        EXPECT_GE(ms_msg_react(c->config.store, idv(conv), idv(0xB2), any_device, 1, idv(0xA1), "smile", 1), 0);
        kc_unlock(c);
    }
};

std::string bytes(size_t n, char ch = 'x') { return std::string(n, ch); }

// A table of calls, each with the kind of command it must queue or -1 for a refusal. Limits come
// as pairs, the longest input accepted and the same with one byte more. An accepted call adds
// exactly one command and a refused one leaves the count alone, so the tail of the queue belongs
// to the row just run.
TEST_F(ApiTest, PostersQueueTheirCommandOrRefuseAtEachBound) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    const uint8_t *conv = idv(0x10), *user = idv(0x20);
    uint8_t dev[32], dev2[32];
    memset(dev, 0xd1, 32);
    memset(dev2, 0xd2, 32);
    using Check = std::function<void(const kestrune_client_cmd *)>;
    auto text_is = [](const std::string &t) {
        return [t](const kestrune_client_cmd *cmd) { EXPECT_EQ(std::string(cmd->text ? cmd->text : "(null)"), t); };
    };
    struct Row {
        const char *name;
        std::function<int()> call;
        int kind; /* -1: refused */
        Check check;
    };
    // Replies stop at 4071 bytes where plain texts stop at 4096. The difference of 25 is the
    // length of the head that stands before a reply's body, as the mention test below builds it,
    // so head and body together stay within 4096.
    const std::string t4096 = bytes(4096), t4097 = bytes(4097), t4071 = bytes(4071), t4072 = bytes(4072);
    const std::string n32 = bytes(32, 'n'), n33 = bytes(33, 'n'), p1024 = bytes(1024, 'p'), p1025 = bytes(1025, 'p');
    const std::string s512 = bytes(512, 's'), s513 = bytes(513, 's');
    const Row rows[] = {
        {"text 4096", [&] { return kestrune_client_send_text(c, conv, t4096.c_str()); }, 2, text_is(t4096)},
        {"text 4097", [&] { return kestrune_client_send_text(c, conv, t4097.c_str()); }, -1, nullptr},
        {"text empty", [&] { return kestrune_client_send_text(c, conv, ""); }, -1, nullptr},
        {"text null", [&] { return kestrune_client_send_text(c, conv, nullptr); }, -1, nullptr},
        {"notice 4096", [&] { return kestrune_client_send_notice(c, conv, t4096.c_str()); }, 11, text_is(t4096)},
        {"notice 4097", [&] { return kestrune_client_send_notice(c, conv, t4097.c_str()); }, -1, nullptr},
        {"reply 4071", [&] { return kestrune_client_send_reply(c, conv, user, 77, t4071.c_str()); }, 22,
         [&](const kestrune_client_cmd *cmd) {
             // The quoted message is named by its id in value and its author in user; the text
             // holds the reply's body alone.
             EXPECT_EQ(cmd->value, 77u);
             EXPECT_TRUE(cmd->user.is(user));
             EXPECT_EQ(strlen(cmd->text), 4071u);
         }},
        {"reply 4072", [&] { return kestrune_client_send_reply(c, conv, user, 77, t4072.c_str()); }, -1, nullptr},
        {"edit 4071", [&] { return kestrune_client_edit_message(c, conv, dev, 78, t4071.c_str()); }, 23,
         [&](const kestrune_client_cmd *cmd) {
             // For an edit the id of the message is in value again, and the 32-byte device of its
             // author in reference.
             EXPECT_EQ(cmd->value, 78u);
             EXPECT_EQ(memcmp(cmd->reference, dev, 32), 0);
         }},
        {"edit 4072", [&] { return kestrune_client_edit_message(c, conv, dev, 78, t4072.c_str()); }, -1, nullptr},
        {"edit empty", [&] { return kestrune_client_edit_message(c, conv, nullptr, 78, ""); }, -1, nullptr},
        {"reaction 32", [&] { return kestrune_client_send_reaction(c, conv, user, nullptr, 79, n32.c_str(), 0); }, 21,
         [&](const kestrune_client_cmd *cmd) {
             // flag 0 takes a reaction back, and the poster accepts it with no device given.
             EXPECT_EQ(cmd->flag, 0);
             EXPECT_EQ(cmd->value, 79u);
             EXPECT_EQ(std::string(cmd->text), n32);
         }},
        {"reaction 33", [&] { return kestrune_client_send_reaction(c, conv, user, dev, 79, n33.c_str(), 1); }, -1,
         nullptr},
        {"reaction empty", [&] { return kestrune_client_send_reaction(c, conv, user, dev, 79, "", 1); }, -1, nullptr},
        {"sticker 32", [&] { return kestrune_client_send_sticker(c, conv, n32.c_str(), 9); }, 61,
         [&](const kestrune_client_cmd *cmd) {
             // A sticker travels by name, up to 32 bytes, with its second number in second_value
             // rather than as text.
             EXPECT_EQ(std::string(cmd->name), n32);
             EXPECT_EQ(cmd->second_value, 9u);
         }},
        {"sticker 33", [&] { return kestrune_client_send_sticker(c, conv, n33.c_str(), 9); }, -1, nullptr},
        {"look-up 32", [&] { return kestrune_client_lookup_user_for_chat(c, n32.c_str()); }, 0,
         [&](const kestrune_client_cmd *cmd) {
             // The flag marks a look-up made to start a chat, which is the sort whose result is
             // held back in a later test.
             EXPECT_EQ(cmd->flag, 1);
             EXPECT_EQ(std::string(cmd->name), n32);
         }},
        {"look-up 33", [&] { return kestrune_client_lookup_user(c, n33.c_str()); }, -1, nullptr},
        {"look-up empty", [&] { return kestrune_client_lookup_user(c, ""); }, -1, nullptr},
        {"look-up by id", [&] { return kestrune_client_lookup_user_by_id(c, user); }, 55,
         [&](const kestrune_client_cmd *cmd) { EXPECT_TRUE(cmd->user.is(user)); }},
        {"own devices", [&] { return kestrune_client_refresh_own_devices(c); }, 0,
         [&](const kestrune_client_cmd *cmd) { EXPECT_EQ(std::string(cmd->name), "ann"); }},
        {"delete account 1024", [&] { return kestrune_client_delete_account(c, p1024.c_str()); }, 51, text_is(p1024)},
        {"delete account 1025", [&] { return kestrune_client_delete_account(c, p1025.c_str()); }, -1, nullptr},
        {"delete account empty", [&] { return kestrune_client_delete_account(c, ""); }, -1, nullptr},
        {"password", [&] { return kestrune_client_change_password(c, "old", p1024.c_str()); }, 52,
         [&](const kestrune_client_cmd *cmd) {
             // The old password goes into text and the new one into second_text. Swapped fields
             // would still queue a command of the right kind, so both are compared.
             EXPECT_EQ(std::string(cmd->text), "old");
             EXPECT_EQ(std::string(cmd->second_text), p1024);
         }},
        {"password new 1025", [&] { return kestrune_client_change_password(c, "old", p1025.c_str()); }, -1, nullptr},
        {"password old empty", [&] { return kestrune_client_change_password(c, "", "new"); }, -1, nullptr},
        {"user search 512", [&] { return kestrune_client_post_string_request(c, s512.c_str()); }, 37, text_is(s512)},
        {"user search 513", [&] { return kestrune_client_post_string_request(c, s513.c_str()); }, -1, nullptr},
        {"title invalid", [&] { return kestrune_client_set_conv_title(c, conv, "bad\x01title"); }, -1, nullptr},
        {"title empty clears", [&] { return kestrune_client_set_conv_title(c, conv, nullptr); }, 53, text_is("")},
        {"title", [&] { return kestrune_client_set_conv_title(c, conv, "Plans"); }, 53, text_is("Plans")},
        {"level 4", [&] { return kestrune_client_set_member_level(c, conv, user, 4); }, -1, nullptr},
        {"level 3", [&] { return kestrune_client_set_member_level(c, conv, user, 3); }, 26,
         [&](const kestrune_client_cmd *cmd) { EXPECT_EQ(cmd->flag, 3); }},
        {"mute member", [&] { return kestrune_client_set_member_can_post(c, conv, user, 0); }, 24,
         [&](const kestrune_client_cmd *cmd) { EXPECT_TRUE(cmd->user.is(user)); }},
        {"purge", [&] { return kestrune_client_purge_member_messages(c, conv, user, 555); }, 27,
         [&](const kestrune_client_cmd *cmd) { EXPECT_EQ(cmd->value, 555u); }},
        {"deny", [&] { return kestrune_client_deny_join_request(c, conv, user); }, 29, nullptr},
        {"delete for all", [&] { return kestrune_client_delete_conv_for_all(c, conv); }, 25, nullptr},
        {"join channel", [&] { return kestrune_client_join_channel(c, conv); }, 14, nullptr},
        {"delete message", [&] { return kestrune_client_delete_message(c, conv, user, nullptr, 80); }, 20,
         [&](const kestrune_client_cmd *cmd) {
             // Without a device the reference is left zero.
             EXPECT_EQ(cmd->value, 80u);
             EXPECT_EQ(cmd->reference[0], 0);
         }},
        {"typing", [&] { return kestrune_client_send_typing(c, conv); }, 6, nullptr},
        {"mark read", [&] { return kestrune_client_mark_read(c, conv); }, 7, nullptr},
        {"sync", [&] { return kestrune_client_request_sync(c); }, 3, nullptr},
        {"reset dm", [&] { return kestrune_client_reset_dm(c, conv); }, 56, nullptr},
        {"rename", [&] { return kestrune_client_rename_conv(c, conv, "New"); }, 9, text_is("New")},
        {"local title", [&] { return kestrune_client_set_conv_title_local(c, conv, "Mine"); }, 4, text_is("Mine")},
        {"dm peer", [&] { return kestrune_client_set_dm_peer(c, conv, user, dev); }, 5,
         [&](const kestrune_client_cmd *cmd) { EXPECT_EQ(memcmp(cmd->key, dev, 32), 0); }},
        {"revoke device", [&] { return kestrune_client_revoke_device(c, dev, dev2); }, 35,
         [&](const kestrune_client_cmd *cmd) {
             // Both keys of the device are needed, and each has its own field: the first in
             // reference, the second in second_device_key.
             EXPECT_EQ(memcmp(cmd->reference, dev, 32), 0);
             EXPECT_EQ(memcmp(cmd->second_device_key, dev2, 32), 0);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Read for each row, since the commands are not taken out between rows and the count keeps
        // rising.
        uint64_t before = queued(c);
        int r = row.call();
        if (row.kind < 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(queued(c), before);
            continue;
        }
        ASSERT_EQ(r, 0);
        ASSERT_EQ(queued(c), before + 1);
        const kestrune_client_cmd *cmd = tail(c);
        EXPECT_EQ(cmd->kind, (uint32_t)row.kind);
        // Look-ups and syncs have no conversation to compare. From kind 35 on the commands are
        // left to their own checks.
        if (row.kind != 3 && row.kind != 0 && row.kind != 55 && row.kind < 35) {
            EXPECT_EQ(memcmp(cmd->conv, conv, 16), 0);
        }
        if (row.check) row.check(cmd);
    }

    /* A full queue refuses every poster and keeps nothing. */
    drain(c);
    // The queue is filled from empty, so the count that follows has to be exactly the maximum
    // after two more posts were refused.
    fill_queue(c);
    EXPECT_EQ(kestrune_client_send_text(c, conv, "hi"), -1);
    EXPECT_EQ(kestrune_client_lookup_user(c, "bob"), -1);
    EXPECT_EQ(queued(c), (uint64_t)KC_QUEUE_MAX);
}

// A result from an earlier request must not pass for the answer to a new one. Posting a request
// therefore lowers the ready mark of its kind, and taking a result lowers it too.
TEST_F(ApiTest, ResultPostersClearTheOldResultAndTakersConsume) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    kc_lock(c);
    // Raises three ready marks as if answers were waiting, with 7 as a delete result that nobody
    // has taken.
    c->slots.delete_ready = c->signin.password_change_ready = c->slots.device_ready = 1;
    c->slots.delete_result = 7;
    c->slots.device_result = 0;
    kc_unlock(c);
    uint8_t r = 99;
    // r starts at 99, so the 0 that follows shows that the result was written out and not just
    // reported as present.
    EXPECT_EQ(kestrune_client_take_device_result(c, &r), 1);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(kestrune_client_take_device_result(c, &r), 0);
    EXPECT_EQ(kestrune_client_delete_account(c, "pw"), 0);
    EXPECT_EQ(kestrune_client_take_delete_result(c, &r), 0); /* cleared by the poster */
    // The password mark raised above falls with this post, so the take after it finds nothing,
    // also when no place for the result is given.
    EXPECT_EQ(kestrune_client_change_password(c, "a", "b"), 0);
    EXPECT_EQ(kestrune_client_take_password_result(c, nullptr), 0);
    EXPECT_EQ(kestrune_client_take_delete_result(nullptr, &r), 0);
}

// The commands that share a key carry a list of members, with our own entry first and all of our
// devices in it. The client can build that entry after sign-in, so the same calls are made before
// and after it.
TEST_F(ApiTest, KeyPostersPutOurEntryFirstAndNeedSignIn) {
    kestrune_client *c = offline("ann", false);
    ASSERT_NE(c, nullptr);
    uint8_t key[32];
    memset(key, 0x33, 32);
    kestrune_member_entry given[2];
    memset(given, 0, sizeof(given));
    memcpy(given[0].user_id.b, idv(0xB2), 16);
    memcpy(given[1].user_id.b, idv(0xC3), 16);
    // The stored members are what the calls without a list work from: adding, removing and
    // leaving.
    conv_with(c, 0x40, {0xA1, 0xB2, 0xC3});
    EXPECT_EQ(kestrune_client_create_group(c, idv(0x41), key, given, 2), -1); /* status 2-8, not signed in */
    EXPECT_EQ(kestrune_client_post_rekey(c, idv(0x40), given, 2), -1);
    EXPECT_EQ(kestrune_client_add_member(c, idv(0x40), &given[0]), -1);
    EXPECT_EQ(queued(c), 0u);

    kc_lock(c);
    c->status.code = KC_STATUS_SIGNED_IN;
    c->status.user_id = user_id::from(idv(0xA1));
    c->own.own_device_count = 2;
    // 64 bytes are the two 32-byte public keys of a second device of ours. The byte 0x77 must turn
    // up again in the entry of the queued command.
    memset(c->own.own_devices[1], 0x77, 64);
    kc_unlock(c);
    uint8_t own_x[32];
    ASSERT_EQ(kestrune_client_get_own_device_keys(c, own_x, nullptr), 0);

    // One byte is enough to tell members apart, as the ids used here repeat a single byte 16
    // times.
    auto ids_of = [](const kestrune_client_cmd *cmd) {
        std::vector<uint8_t> ids;
        for (uint64_t i = 0; i < cmd->member_count; i++)
            ids.push_back(cmd->members[i].user_id.b[0]);
        return ids;
    };
    // The caller passes the two others and the poster puts us in front: 0xB2, 0xC3 becomes 0xA1,
    // 0xB2, 0xC3.
    ASSERT_EQ(kestrune_client_create_group(c, idv(0x41), key, given, 2), 0);
    const kestrune_client_cmd *cmd = tail(c);
    EXPECT_EQ(cmd->kind, (uint32_t)KC_CMD_CREATE_GROUP);
    EXPECT_EQ(ids_of(cmd), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(memcmp(cmd->members[0].key, own_x, 32), 0);
    EXPECT_EQ(cmd->members[0].device_count, 2u);
    EXPECT_EQ(cmd->members[0].devices[1][1][0], 0x77);
    EXPECT_EQ(memcmp(cmd->key, key, 32), 0);

    kestrune_member_entry dan;
    memset(&dan, 0, sizeof(dan));
    memcpy(dan.user_id.b, idv(0xD4), 16);
    // The command lists the whole new membership, not just the newcomer: the three stored members,
    // ours first, and 0xD4 at the end.
    ASSERT_EQ(kestrune_client_add_member(c, idv(0x40), &dan), 0);
    EXPECT_EQ(tail(c)->kind, 32u);
    EXPECT_EQ(ids_of(tail(c)), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
    // The helper stored key bytes 0xB2 and box bytes 0x4D for this member, so the first byte tells
    // which of them was copied.
    EXPECT_EQ(tail(c)->members[1].key[0], 0xB2); /* the member's identity, not the box key the server listed */
    EXPECT_EQ(kestrune_client_add_member(c, idv(0x99), &dan), -1); /* no members known */

    /* An approval is the addition, which tells the members itself. */
    uint64_t before = queued(c);
    ASSERT_EQ(kestrune_client_approve_join_request(c, idv(0x40), &dan), 0);
    ASSERT_EQ(queued(c), before + 1);
    EXPECT_EQ(tail(c)->kind, (uint32_t)KC_CMD_ADD_MEMBER);
    before = queued(c);
    EXPECT_EQ(kestrune_client_approve_join_request(c, idv(0x99), &dan), -1);
    EXPECT_EQ(queued(c), before);

    uint8_t zero[32] = {0};
    // The one removed is missing from the list, and a key has been filled in. The comparison with
    // zeros shows that the poster made a key, since the caller passed none.
    ASSERT_EQ(kestrune_client_rekey_without(c, idv(0x40), idv(0xB2)), 0);
    EXPECT_EQ(tail(c)->kind, (uint32_t)KC_CMD_REKEY);
    EXPECT_EQ(ids_of(tail(c)), (std::vector<uint8_t>{0xA1, 0xC3}));
    EXPECT_NE(memcmp(tail(c)->key, zero, 32), 0);
    conv_with(c, 0x42, {0xA1, 0xB2});
    /* the last other member goes as any other: the new key is ours alone */
    ASSERT_EQ(kestrune_client_rekey_without(c, idv(0x42), idv(0xB2)), 0);
    EXPECT_EQ(tail(c)->kind, (uint32_t)KC_CMD_REKEY);
    EXPECT_EQ(ids_of(tail(c)), (std::vector<uint8_t>{0xA1}));

    // Leaving names those who stay, 0xB2 and 0xC3, and leaves us out, along with a key for them to
    // go on with.
    ASSERT_EQ(kestrune_client_leave_conv(c, idv(0x40)), 0);
    EXPECT_EQ(tail(c)->kind, (uint32_t)KC_CMD_LEAVE);
    EXPECT_EQ(ids_of(tail(c)), (std::vector<uint8_t>{0xB2, 0xC3}));
    EXPECT_NE(memcmp(tail(c)->key, zero, 32), 0);
    conv_with(c, 0x43, {0xA1});
    // Alone in the conversation there is nobody to hand a key to: the command lists no members and
    // its key stays zero.
    ASSERT_EQ(kestrune_client_leave_conv(c, idv(0x43)), 0);
    EXPECT_EQ(tail(c)->member_count, 0u);
    EXPECT_EQ(memcmp(tail(c)->key, zero, 32), 0);

    kestrune_member_entry out[4];
    // Four places are given but one entry comes back: 0xC3 was excluded by the argument, and our
    // own entry is left out as well.
    EXPECT_EQ(kestrune_client_list_members(c, idv(0x40), idv(0xC3), out, 4), 1u);
    EXPECT_EQ(out[0].user_id.b[0], 0xB2);
    // Nobody is excluded here, and the single place given limits the answer to one.
    EXPECT_EQ(kestrune_client_list_members(c, idv(0x40), nullptr, out, 1), 1u);

    kestrune_member_entry many[65];
    memset(many, 0, sizeof(many));
    // The list may hold 1 to 64 members: 65 and 0 are refused, and 64 is queued with its full
    // count.
    EXPECT_EQ(kestrune_client_rekey_without_device(c, idv(0x40), many, 65, key, key), -1);
    EXPECT_EQ(kestrune_client_rekey_without_device(c, idv(0x40), many, 0, key, key), -1);
    ASSERT_EQ(kestrune_client_rekey_without_device(c, idv(0x40), many, 64, key, zero), 0);
    EXPECT_EQ(tail(c)->member_count, 64u);
}

TEST_F(ApiTest, AChangedVerifiedIdentityRefusesATextButNotANotice) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    uint8_t k1[32], k2[32];
    memset(k1, 1, 32);
    memset(k2, 2, 32);
    kc_lock(c);
    EXPECT_GE(ms_conv_add(c->config.store, idv(0x50)), 0);
    // The steps have to come in this order. The first key is stored and marked as verified, and
    // the second key for the same user then counts as a change of a verified identity.
    EXPECT_GE(ms_conv_set_identity(c->config.store, idv(0x50), idv(0xB2), k1), 0);
    EXPECT_GE(ms_conv_set_verified(c->config.store, idv(0x50), 1), 0);
    EXPECT_GE(ms_conv_set_identity(c->config.store, idv(0x50), idv(0xB2), k2), 0);
    kc_unlock(c);
    ASSERT_EQ(kestrune_client_conv_identity_changed(c, idv(0x50)), 1);
    // The text is refused before it reaches the queue, so nothing is sent under an identity the
    // user has not checked. The notice after it is accepted.
    EXPECT_EQ(kestrune_client_send_text(c, idv(0x50), "hi"), -1);
    EXPECT_EQ(queued(c), 0u);
    EXPECT_EQ(kestrune_client_send_notice(c, idv(0x50), "hi"), 0);
}

/* The frame's read marker never waits for the worker's commit: while the
 * worker writes one with the mutex let go, nothing is queued and the mark
 * stays, and the next call sends it. */
TEST_F(ApiTest, ReadMarkerDuringACommitWaitsForTheNextCall) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    conv_with(c, 0x60, {0xA1, 0xB2});
    add_message(c, 0x60, 0xB2, 1, 5000, CONTENT_TEXT, "one");
    drain(c);
    // Plays a worker that is writing a commit with the mutex let go, which a marker must not wait
    // for.
    stage_commit_gate(c, true);
    // 0 means that nothing was sent this time. It differs from the -1 of a full queue, which
    // another test checks.
    EXPECT_EQ(kestrune_client_send_read_marker(c, idv(0x60)), 0);
    EXPECT_EQ(queued(c), 0u);
    EXPECT_EQ(held(c, [&] { return ms_conv_read_upto(c->config.store, idv(0x60)); }), 0u);
    stage_commit_gate(c, false);
    // Now the marker is queued and the mark moves to 5000, the order time of the one message.
    EXPECT_EQ(kestrune_client_send_read_marker(c, idv(0x60)), 1);
    EXPECT_EQ(queued(c), 1u);
    EXPECT_EQ(held(c, [&] { return ms_conv_read_upto(c->config.store, idv(0x60)); }), 5000u);
}

/* Between two steps of a pass the worker lets a thread that waits for the
 * mutex in (a frame's read), and a change of the store still waits until
 * the worker has the mutex back. This thread plays the worker. */
TEST_F(ApiTest, TheWorkerLetsAWaitingReaderInBetweenSteps) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    conv_with(c, 0x60, {0xA1, 0xB2});
    kc_lock(c);
    // The yield depends on the calling thread being the worker, so this thread takes that part
    // while it holds the mutex.
    play_worker(c, true);
    kc_yield_locked(c); /* nobody waits: nothing happens */
    EXPECT_TRUE(kc_held(c));
    // The two threads set these while they hold the mutex. They are atomic because this thread
    // also looks at them without it.
    std::atomic<int> read{0}, changed{0};
    std::thread reader([&] {
        kc_lock(c);
        read = 1;
        kc_unlock(c);
    });
    // A limit of 60 seconds for the waits below, so that a thread that does not get in shows as a
    // failed expectation.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    /* A yield lets a waiting reader in for a short while: on a loaded
     * machine the reader may need more than one (else the join below would
     * wait for a reader that waits for this thread's mutex). */
    while (read.load() == 0 && std::chrono::steady_clock::now() < guard) {
        // Yielding before the reader has queued up for the mutex would do nothing, so the loop
        // waits for the count of waiters to rise. A relaxed load is enough, because no other data
        // is read on the strength of it.
        while (__atomic_load_n(&c->locks.lock_waiters, __ATOMIC_RELAXED) == 0 && read.load() == 0 &&
               std::chrono::steady_clock::now() < guard)
            std::this_thread::yield();
        kc_yield_locked(c);
    }
    EXPECT_TRUE(kc_held(c));
    EXPECT_EQ(read.load(), 1) << "the reader had the mutex during the yield";
    // After the yields the store must not still be marked as being written, or later changes would
    // wait for no reason.
    EXPECT_EQ(c->waits.store_syncing, 0u);
    // The reader set its mark while holding the mutex, and this thread holds the mutex again. The
    // reader has therefore unlocked already and the join does not wait for it.
    reader.join();
    /* a change that comes in during a yield waits for the worker */
    std::thread changer([&] {
        // Takes the mutex for a change of the store, which is a stricter wait than the reader's:
        // being let in during a yield is not enough.
        kc_lock_store_write(c);
        changed = 1;
        kc_unlock(c);
    });
    while (__atomic_load_n(&c->locks.lock_waiters, __ATOMIC_RELAXED) == 0 && std::chrono::steady_clock::now() < guard)
        std::this_thread::yield();
    kc_yield_locked(c);
    EXPECT_TRUE(kc_held(c));
    EXPECT_EQ(changed.load(), 0) << "the change waits while the worker holds the mutex again";
    // The part of the worker is given up and the mutex unlocked before the join. A join with the
    // mutex still held would wait for a thread that waits for this one.
    play_worker(c, false);
    kc_unlock(c);
    changer.join();
    EXPECT_EQ(changed.load(), 1);
}

/* Around a session's slow derivation the worker lets the mutex go: the
 * frame's status read returns meanwhile, a change of the store waits until
 * the worker has it back. Without the mutex (the connect step) or on
 * another thread the hooks leave it as it is. This thread plays the worker. */
TEST_F(ApiTest, TheWorkerLetsTheMutexGoAroundASlowDerivation) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    conv_with(c, 0x60, {0xA1, 0xB2});
    // Zeroed first, so that the hooks found afterwards were set by the call.
    kestrune_cs_params p;
    memset(&p, 0, sizeof(p));
    kc_params_let_go_slow(c, &p);
    ASSERT_TRUE(p.slow_begin && p.slow_end);
    EXPECT_EQ(p.slow_user, (void *)c);

    kc_lock(c);
    // This thread holds the mutex but does not count as the worker yet, so the pair of hooks must
    // change nothing.
    p.slow_begin(p.slow_user); /* not the worker: kept */
    EXPECT_TRUE(kc_held(c));
    p.slow_end(p.slow_user);
    EXPECT_TRUE(kc_held(c));
    play_worker(c, true);
    kc_unlock(c);
    p.slow_begin(p.slow_user); /* the connect step: no mutex to let go */
    EXPECT_FALSE(kc_held(c));
    p.slow_end(p.slow_user);
    EXPECT_FALSE(kc_held(c));

    kc_lock(c);
    // Worker and mutex together: this is the one case of the three in which begin lets go.
    p.slow_begin(p.slow_user);
    EXPECT_FALSE(kc_held(c));
    std::atomic<int> read{0}, syncing{0};
    std::thread reader([&] {
        kestrune_frame_status io;
        memset(&io, 0, sizeof(io));
        // 1 for a good read and -1 for a bad one, so that 0 would mean that the thread did not get
        // this far. The kind must be zero or more, which shows that the conversation was really
        // read and the frame not skipped as busy.
        read = kestrune_client_frame_status(c, convp(0x60), &io) == 0 && io.conv_kind >= 0 ? 1 : -1;
        // Read while the derivation is running. The mark is what holds back a change of the store
        // although the mutex is free.
        syncing = (int)held(c, [&] { return c->waits.store_syncing; });
    });
    reader.join(); /* would hang if the mutex were held */
    EXPECT_EQ(read.load(), 1);
    EXPECT_EQ(syncing.load(), 1) << "a change of the store waits meanwhile (kc_lock_store_write)";
    p.slow_end(p.slow_user);
    EXPECT_TRUE(kc_held(c));
    // The end hook lowers the mark again once the worker has the mutex back.
    EXPECT_EQ(c->waits.store_syncing, 0u);
    play_worker(c, false);
    kc_unlock(c);
}

/* A refused post must leave the state so that the next call sends it. */
TEST_F(ApiTest, ARefusedProfileAnnouncementOrReadMarkerIsSentByTheNextCall) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    conv_with(c, 0x60, {0xA1, 0xB2, 0xC3});
    conv_with(c, 0x61, {0xA1, 0xB2});
    add_message(c, 0x60, 0xB2, 1, 5000, CONTENT_TEXT, "one");
    add_message(c, 0x60, 0xB2, 2, 6000, CONTENT_TEXT, "two");

    // Fills the queue first, so that the announcement and the marker are both refused by its
    // bound.
    fill_queue(c);
    EXPECT_EQ(kestrune_client_announce_profile(c, idv(0x60)), -1);
    EXPECT_EQ(kestrune_client_send_read_marker(c, idv(0x60)), -1);
    // The read mark stays at 0 after the refusal. Had it moved to 6000, the next call would find
    // nothing unread and the marker would be lost.
    EXPECT_EQ(held(c, [&] { return ms_conv_read_upto(c->config.store, idv(0x60)); }), 0u);
    // The save itself succeeds, since it writes the store; just the announcements it posts are
    // refused.
    EXPECT_EQ(kestrune_client_save_profile(c, "Ann", "about"), 0); /* stored; every announcement refused */
    drain(c);

    EXPECT_EQ(kestrune_client_announce_profile(c, idv(0x60)), 0);
    EXPECT_EQ(tail(c)->kind, (uint32_t)KC_CMD_ANNOUNCE_PROFILE);
    EXPECT_EQ(kestrune_client_announce_profile(c, idv(0x61)), 0);
    EXPECT_EQ(queued(c), 2u);
    // 0 again, but without a command: a conversation that was told the current profile is
    // remembered and skipped.
    EXPECT_EQ(kestrune_client_announce_profile(c, idv(0x60)), 0); /* remembered: no second post */
    EXPECT_EQ(queued(c), 2u);
    ASSERT_EQ(kestrune_client_send_read_marker(c, idv(0x60)), 1);
    EXPECT_EQ(tail(c)->kind, 54u);
    // The marker carries the order time of the newest message, 6000, so one command covers both
    // unread texts.
    EXPECT_EQ(tail(c)->value, 6000u);
    EXPECT_EQ(held(c, [&] { return ms_conv_read_upto(c->config.store, idv(0x60)); }), 6000u);
    EXPECT_EQ(kestrune_client_send_read_marker(c, idv(0x60)), 0); /* nothing unread */
    // This conversation has no messages, so there is nothing to mark as read.
    EXPECT_EQ(kestrune_client_send_read_marker(c, idv(0x61)), 0);

    /* Saving forgets the remembered list: both are announced again. */
    drain(c);
    EXPECT_EQ(kestrune_client_save_profile(c, "Ann B", ""), 0);
    // One announcement for each of the two conversations, though both had been told before.
    EXPECT_EQ(queued(c), 2u);
    char name[65], about[129];
    ASSERT_EQ(kestrune_client_get_profile(c, name, sizeof(name), about, sizeof(about)), 0);
    EXPECT_STREQ(name, "Ann B");

    // 1 while the conversation has no name of its own. Nothing drains the queue here, so the test
    // writes the name into the store before asking again.
    EXPECT_EQ(kestrune_client_ensure_conv_title(c, idv(0x61), "Bob"), 1);
    kc_lock(c);
    EXPECT_GE(ms_conv_set_name(c->config.store, idv(0x61), "Bob"), 0);
    kc_unlock(c);
    // A name that is there already is kept and the answer is 0. An empty one is refused with -1.
    EXPECT_EQ(kestrune_client_ensure_conv_title(c, idv(0x61), "Other"), 0);
    EXPECT_EQ(kestrune_client_ensure_conv_title(c, idv(0x61), ""), -1);
}

/* A group shows its title before the peer's name and the local one; a
 * direct chat whose peer is not known yet the name the peer gives itself,
 * else the account the user looked up (its local name). */
TEST_F(ApiTest, DisplayNameOfGroupsAndOfDirectChats) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    struct Row {
        bool direct;
        const char *title, *peer, *local, *shown;
    } rows[] = {
        {false, "Title", "Peer", "Local", "Title"},
        {false, "", "Peer", "Local", "Peer"},
        {false, "", "", "Local", "Local"},
        {false, "", "", "", nullptr},
        {true, "", "alice", "mallory", "alice"},
        {true, "", "mallory", "mallory", "mallory"},
        {true, "", "alice", "", "alice"},
        {true, "", "", "mallory", "mallory"},
        {true, "", "", "", nullptr},
    };
    // Each of the nine rows gets a conversation of its own, 0x70 to 0x78, so the names set for one
    // row cannot show up in the next.
    uint8_t n = 0x70;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.direct ? "direct " : "group ") + row.peer + "/" + row.local);
        const uint8_t *conv = idv(n++);
        kc_lock(c);
        EXPECT_GE(ms_conv_add(c->config.store, conv), 0);
        // Rows that are not direct leave the kind unset and must be read as groups, kind 1; direct
        // ones read as 0.
        if (row.direct) {
            EXPECT_GE(ms_conv_set_kind(c->config.store, conv, CONV_DIRECT), 0);
        }
        if (row.title[0]) {
            EXPECT_GE(ms_conv_set_title(c->config.store, conv, row.title), 0);
        }
        if (row.peer[0]) {
            EXPECT_GE(ms_conv_set_peer_profile(c->config.store, conv, row.peer, "x"), 0);
        }
        if (row.local[0]) {
            EXPECT_GE(ms_conv_set_name(c->config.store, conv, row.local), 0);
        }
        kc_unlock(c);
        EXPECT_EQ(kestrune_client_conv_kind(c, conv), row.direct ? 0 : 1);
        char out[80];
        // Filled with letters and no terminator, so that the empty string expected on failure has
        // to be written by the call.
        memset(out, 'z', sizeof(out));
        int r = kestrune_client_conv_display_name(c, conv, out, sizeof(out));
        EXPECT_EQ(r, row.shown ? 0 : -1);
        EXPECT_STREQ(out, row.shown ? row.shown : "");
    }
    /* An untitled group is named by its members, the first three and how
     * many more, each as kestrune_client_user_name names them. */
    const uint8_t *group = idv(0x6e);
    // Uses 0x6e, which lies outside the range the rows have used.
    kc_lock(c);
    EXPECT_GE(ms_conv_add(c->config.store, group), 0);
    /* we (0xA1) and four others */
    uint8_t ids[5 * 16], keys[5 * 32] = {0}, roles[5] = {0};
    // Our own id comes first among the five. We are left out of the name, which is why four others
    // give three names and a count of one.
    memcpy(ids, c->status.user_id.b, 16);
    for (int i = 0; i < 4; i++) {
        memcpy(ids + 16 * (i + 1), idv((uint8_t)(0xC0 + i)), 16);
        const std::string name = "P" + std::to_string(i);
        EXPECT_EQ(ms_person_note_name(c->config.store, user_id::from(ids + 16 * (i + 1)), name.c_str(), 1), 1);
    }
    EXPECT_GE(ms_conv_set_members(c->config.store, group, ids, keys, keys, roles, 5), 0);
    EXPECT_GE(ms_conv_set_kind(c->config.store, group, CONV_GROUP), 0);
    kc_unlock(c);
    char named[80];
    // No title, peer name or local name is set, so this call has nothing to show and fails. The
    // next one goes on to build a name from the members.
    EXPECT_EQ(kestrune_client_conv_display_name(c, group, named, sizeof named), -1);
    EXPECT_EQ(kestrune_client_conv_name(c, conv_id::from(group), named, sizeof named), 1);
    EXPECT_STREQ(named, "P0, P1, P2 +1");
    // Six bytes hold five characters and the terminator, so the name is cut to "P0, P" and still
    // counts as found.
    EXPECT_EQ(kestrune_client_conv_name(c, conv_id::from(group), named, 6), 1);
    EXPECT_STREQ(named, "P0, P");

    char small[4] = "zz";
    // The output is emptied even when the conversation is null, so a caller that ignores the
    // result prints nothing instead of old text.
    EXPECT_EQ(kestrune_client_conv_display_name(c, nullptr, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(kestrune_client_conv_display_name(nullptr, idv(0x70), small, sizeof small), -1);
}

// A mention is looked for in a text and in the body of a reply, but not in the bytes of the
// reply's head. Our own messages are neither unread nor mentions.
TEST_F(ApiTest, UnreadCountFindsMentionsInTextsAndReplyBodiesOnly) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    // Stands for the 25 bytes before a reply's body, so that "ping @ann" starts at byte 25. The
    // row with the name in the head has 1 + 4 + 20 bytes of head and the body "x", and must find
    // no mention.
    std::string head(25, '\0');
    head[0] = CONTENT_TEXT;
    struct Row {
        const char *name;
        uint8_t type;
        std::string body;
        uint8_t sender;
        int mention;
    } rows[] = {
        {"text", CONTENT_TEXT, "hello @ann!", 0xB2, 1},
        {"no at sign", CONTENT_TEXT, "hello ann", 0xB2, 0},
        {"reply body", CONTENT_REPLY, head + "ping @ann", 0xB2, 1},
        {"reply head only", CONTENT_REPLY, std::string("\x0a") + "@ann" + std::string(20, ' ') + "x", 0xB2, 0},
        {"our own text", CONTENT_TEXT, "@ann", 0xA1, 0},
    };
    uint8_t conv = 0x80;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        conv_with(c, conv, {0xA1, 0xB2});
        add_message(c, conv, row.sender, 1, 5000, row.type, row.body);
        // -1 is neither answer, so the comparison also shows that the value was written.
        int mention = -1;
        uint32_t unread = kestrune_client_conv_unread(c, idv(conv), &mention);
        EXPECT_EQ(unread, row.sender == 0xA1 ? 0u : 1u);
        EXPECT_EQ(mention, row.mention);
        conv++;
    }
    /* A mention at or before the read mark is not looked at; the display
     * name replaces the user name. */
    conv_with(c, 0x90, {0xA1, 0xB2});
    add_message(c, 0x90, 0xB2, 1, 5000, CONTENT_TEXT, "@ann old");
    add_message(c, 0x90, 0xB2, 2, 7000, CONTENT_TEXT, "@Annie new");
    kc_lock(c);
    // The mark is set to the time of the first message exactly: 5000 counts as read and 7000 as
    // unread, which leaves one.
    EXPECT_GE(ms_conv_set_read_upto(c->config.store, idv(0x90), 5000), 0);
    kc_unlock(c);
    int mention = -1;
    EXPECT_EQ(kestrune_client_conv_unread(c, idv(0x90), &mention), 1u);
    EXPECT_EQ(mention, 0);
    // The stored text stays the same; "@Annie" becomes a mention because the name it is compared
    // with has changed.
    ASSERT_EQ(kestrune_client_save_profile(c, "Annie", ""), 0);
    EXPECT_EQ(kestrune_client_conv_unread(c, idv(0x90), &mention), 1u);
    EXPECT_EQ(mention, 1);
    EXPECT_EQ(kestrune_client_conv_unread(c, idv(0x90), nullptr), 1u);
}

/* The answer is kept between reads while nothing it depends on changes:
 * each step changes one thing (a message, the read mark, the own name, the
 * record made again under its id with the same count and newest message)
 * and is read twice, with and without the mention, as the window's frames
 * read it; every read gives what a first read gives. */
TEST_F(ApiTest, UnreadCountFollowsEveryChangeBetweenRepeatedReads) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    const uint8_t conv = 0xC0;
    conv_with(c, conv, {0xA1, 0xB2});
    /* The record removed and made again as it was, its one message with
     * this text. */
    auto again = [&](const char *text) {
        // Removes and rebuilds the conversation, so that count, newest message and mark look the
        // same as before while the text differs. An answer kept by those values alone would be
        // wrong afterwards.
        kc_lock(c);
        EXPECT_EQ(ms_conv_delete(c->config.store, idv(conv)), 0);
        kc_unlock(c);
        conv_with(c, conv, {0xA1, 0xB2});
        add_message(c, conv, 0xB2, 1, 5000, CONTENT_TEXT, text);
    };
    auto read_mark = [&](uint64_t upto) {
        kc_lock(c);
        EXPECT_GE(ms_conv_set_read_upto(c->config.store, idv(conv), upto), 0);
        kc_unlock(c);
    };
    // The steps build on one another and must run in this order. After the fifth the messages are
    // at 5000 with the mention, 6000 plain and 6500 our own. A read mark at 5000 then leaves the
    // plain one: count 1 and no mention. The text at 7000 makes it 2, and it becomes a mention
    // once the display name is Zed.
    struct Step {
        const char *name;
        std::function<void()> change;
        uint32_t count;
        int mention;
    } steps[] = {
        {"a mention arrives", [&] { add_message(c, conv, 0xB2, 1, 5000, CONTENT_TEXT, "hi @ann"); }, 1, 1},
        {"the record made again: same revision, count, newest and mark, no mention", [&] { again("hi"); }, 1, 0},
        {"and again with the mention", [&] { again("hi @ann"); }, 1, 1},
        {"a plain text after it", [&] { add_message(c, conv, 0xB2, 2, 6000, CONTENT_TEXT, "plain"); }, 2, 1},
        {"our own text", [&] { add_message(c, conv, 0xA1, 3, 6500, CONTENT_TEXT, "@ann"); }, 2, 1},
        {"read past the mention", [&] { read_mark(5000); }, 1, 0},
        {"a text naming the display name", [&] { add_message(c, conv, 0xB2, 4, 7000, CONTENT_TEXT, "@Zed?"); }, 2, 0},
        {"the display name changes to it", [&] { ASSERT_EQ(kestrune_client_save_profile(c, "Zed", ""), 0); }, 2, 1},
        {"read to the end", [&] { read_mark(7000); }, 0, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        /* read before the change, so that a kept answer would be at hand */
        int before = -1;
        (void)kestrune_client_conv_unread(c, idv(conv), &before);
        step.change();
        for (int round = 0; round < 2; round++) {
            // The read without the mention comes first, so that an answer kept from it must still
            // give the right mention to the read that asks for one.
            EXPECT_EQ(kestrune_client_conv_unread(c, idv(conv), nullptr), step.count);
            int mention = -1;
            EXPECT_EQ(kestrune_client_conv_unread(c, idv(conv), &mention), step.count);
            EXPECT_EQ(mention, step.mention);
        }
    }
}

/* The unread list under one hold of the mutex is what the single reads
 * give conversation by conversation, in the store's order: a muted one
 * left out, a read one left out, a group with its kind. */
TEST_F(ApiTest, UnreadListIsWhatTheSingleReadsGive) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    // Four conversations of the same shape: 0xE1 has the mention, 0xE2 will be muted, 0xE3 becomes
    // a group and 0xE4 is read to the end at 6000. Two of them should remain in the list.
    for (uint8_t conv = 0xE1; conv <= 0xE4; conv++) {
        conv_with(c, conv, {0xA1, 0xB2, 0xC3});
        add_message(c, conv, 0xB2, 1, 5000, CONTENT_TEXT, conv == 0xE1 ? "hi @ann" : "hello");
        add_message(c, conv, 0xC3, 2, 6000, CONTENT_TEXT, "again");
    }
    kc_lock(c);
    EXPECT_GE(ms_conv_set_muted(c->config.store, idv(0xE2), 1), 0);
    EXPECT_GE(ms_conv_set_kind(c->config.store, idv(0xE3), CONV_GROUP), 0);
    EXPECT_GE(ms_conv_set_read_upto(c->config.store, idv(0xE4), 6000), 0);
    kc_unlock(c);
    // Builds the expected list from the single reads, one conversation after another in the
    // store's order, so the comparison does not repeat the list's own logic.
    std::vector<kestrune_unread_entry> want;
    for (uint32_t i = 0; i < kestrune_client_conv_count(c); i++) {
        kestrune_unread_entry e;
        memset(&e, 0, sizeof e);
        ASSERT_EQ(kestrune_client_conv_id_at(c, i, e.conv.b), 0);
        // An answer of 1 leaves the conversation out, as for the muted 0xE2.
        if (kestrune_client_conv_notify_effective(c, e.conv.b, 0) == 1) continue;
        e.count = kestrune_client_conv_unread(c, e.conv.b, &e.mention);
        if (e.count == 0) continue;
        e.kind = kestrune_client_conv_kind(c, e.conv.b);
        want.push_back(e);
    }
    ASSERT_EQ(want.size(), 2u) << "the muted and the read one left out";
    kestrune_unread_entry got[8];
    ASSERT_EQ(kestrune_client_unread_list(c, got, 8), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].conv, want[i].conv) << i;
        EXPECT_EQ(got[i].count, want[i].count) << i;
        EXPECT_EQ(got[i].mention, want[i].mention) << i;
        EXPECT_EQ(got[i].kind, want[i].kind) << i;
    }
    // The first entry is 0xE1 with its mention, the second the group 0xE3. The fields are compared
    // one by one above, so padding in the entries does not matter.
    EXPECT_EQ(got[0].mention, 1);
    EXPECT_EQ(got[1].kind, 1);
    // With room for one the list stops after the first entry and reports what it wrote, not how
    // many there are.
    EXPECT_EQ(kestrune_client_unread_list(c, got, 1), 1u);
    EXPECT_EQ(got[0].conv, want[0].conv);
    EXPECT_EQ(kestrune_client_unread_list(nullptr, got, 8), 0u);
}

/* The window's per-frame read gives what the single reads give, takes the
 * waiting answers oldest first up to the room given (the rest stay queued)
 * and the notifications only when asked. */
TEST_F(ApiTest, FrameStatusIsWhatTheSingleReadsGive) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    conv_with(c, 0xE1, {0xA1, 0xB2});
    conv_with(c, 0xE2, {0xA1, 0xB2, 0xC3});
    add_message(c, 0xE1, 0xB2, 1, 5000, CONTENT_TEXT, "hello");
    ASSERT_EQ(kestrune_client_set_backup_dms(c, 1), 0);
    kc_lock(c);
    EXPECT_GE(ms_conv_set_kind(c->config.store, idv(0xE2), CONV_GROUP), 0);
    // Puts state into the client by hand that an escrow answer, a restore, a backup and an e-mail
    // answer would leave behind, so that no part of the status is compared at its zero value
    // alone.
    c->jobs.escrow_answered = 1;
    c->jobs.escrow_present = 1;
    c->jobs.restore_imported = 7;
    c->backup_prefs.backup_last_ms = 123456;
    c->jobs.email_info_ready = 1;
    c->jobs.email_info.value = 99;
    snprintf(c->jobs.email_info.address, sizeof c->jobs.email_info.address, "ann@example.org");
    for (int i = 0; i < 3; i++) {
        // The answer returns the id of the request it belongs to, which ties the two together. The
        // entry is handed over with it and is given back later through kc_event_release by the one
        // who takes the event.
        const uint64_t id = kc_request_new_locked(c, KC_EVENT_CHANNEL_LIST, nullptr, KC_REQUEST_JOB);
        kestrune_channel_entry *entry = (kestrune_channel_entry *)calloc(1, sizeof(*entry));
        snprintf(entry->title, sizeof entry->title, "channel %d", i);
        EXPECT_EQ(kc_event_answer_locked(c, KC_EVENT_CHANNEL_LIST, 0, nullptr, entry, 1), id);
    }
    // Starts in the last slot of the ring, so the second notification lies in slot 0 and the reads
    // have to wrap.
    stage_notifications_locked(c, KC_NOTIFY_RING - 1, {"first", ""});
    kc_unlock(c);

    struct Case {
        const conv_id *conv;
        int kind;
    };
    // A conversation of two, a group, one the store does not hold and none at all. The last two
    // both give kind -1.
    const Case cases[] = {{convp(0xE1), 0}, {convp(0xE2), 1}, {convp(0xEE), -1}, {nullptr, -1}};
    for (const Case &k : cases) {
        kc_event events[2];
        kestrune_frame_status fs;
        memset(&fs, 0, sizeof fs);
        // The caller lends the array and says how many events fit. Three answers wait, so the
        // first read takes two, the second one, and the others none.
        fs.events = events;
        fs.event_capacity = 2;
        ASSERT_EQ(kestrune_client_frame_status(c, k.conv, &fs), 0);
        EXPECT_EQ(fs.conv_kind, k.kind);
        if (k.conv) {
            EXPECT_EQ(fs.conv_kind, kestrune_client_conv_kind(c, k.conv->b));
        }
        EXPECT_EQ(fs.conv_generation, kestrune_client_conv_generation(c));
        EXPECT_EQ(fs.message_generation, kestrune_client_message_generation(c));
        EXPECT_EQ(fs.read_mark_generation, kestrune_client_read_mark_generation(c));
        EXPECT_EQ(fs.emoji_pack_version, kestrune_client_emoji_pack_version(c));
        EXPECT_EQ(fs.sticker_pack_version, kestrune_client_sticker_pack_version(c));
        kestrune_backup_status backup;
        kestrune_client_backup_status(c, &backup);
        // The whole struct is compared, so a field added to the backup status is covered without a
        // change here.
        EXPECT_EQ(memcmp(&fs.backup, &backup, sizeof backup), 0);
        EXPECT_EQ(fs.backup.imported, 7u);
        kestrune_email_info email;
        memset(&email, 0, sizeof email);
        EXPECT_EQ(fs.email_ready, kestrune_client_account_email(c, &email));
        EXPECT_EQ(fs.email.value, 99u);
        EXPECT_STREQ(fs.email.address, email.address);
        /* Not asked: the notifications stay. */
        EXPECT_EQ(fs.notifications_taken, 0u);
        EXPECT_EQ(kestrune_client_has_notifications(c), 1);
        // Taken events belong to the caller, who has to release exactly as many as were taken.
        for (size_t i = 0; i < fs.events_taken; i++)
            kc_event_release(&events[i]);
    }
    /* The first read took two answers, the second the last one. */
    EXPECT_EQ(kestrune_client_event_count(c), 0u);

    kc_lock(c);
    for (int i = 0; i < 3; i++) {
        const uint64_t id = kc_request_new_locked(c, KC_EVENT_CHANNEL_LIST, nullptr, KC_REQUEST_JOB);
        kestrune_channel_entry *entry = (kestrune_channel_entry *)calloc(1, sizeof(*entry));
        snprintf(entry->title, sizeof entry->title, "later %d", i);
        EXPECT_EQ(kc_event_answer_locked(c, KC_EVENT_CHANNEL_LIST, 0, nullptr, entry, 1), id);
    }
    kc_unlock(c);
    kc_event events[2];
    kestrune_frame_status fs;
    memset(&fs, 0, sizeof fs);
    fs.events = events;
    fs.event_capacity = 2;
    // Asks for the notifications this time, which the four reads before did not do.
    fs.take_notifications = 1;
    ASSERT_EQ(kestrune_client_frame_status(c, nullptr, &fs), 0);
    // Two of the three new answers fit and come oldest first. The third is still counted as
    // waiting afterwards.
    ASSERT_EQ(fs.events_taken, 2u);
    EXPECT_STREQ(((const kestrune_channel_entry *)events[0].data)->title, "later 0");
    EXPECT_STREQ(((const kestrune_channel_entry *)events[1].data)->title, "later 1");
    for (kc_event &e : events)
        kc_event_release(&e);
    EXPECT_EQ(kestrune_client_event_count(c), 1u);
    /* Taken and wiped across the ring's wrap. */
    EXPECT_EQ(fs.notifications_taken, 2u);
    EXPECT_EQ(kestrune_client_has_notifications(c), 0);
    EXPECT_EQ(held(c, [&] { return c->rings.notifications[KC_NOTIFY_RING - 1].preview[0]; }), 0);
    /* Without room nothing is taken. */
    fs.events = nullptr;
    ASSERT_EQ(kestrune_client_frame_status(c, nullptr, &fs), 0);
    EXPECT_EQ(fs.events_taken, 0u);
    EXPECT_EQ(kestrune_client_event_count(c), 1u);

    fs.events = events;
    // Even without a client the output is reset: no events, kind -1 and generations of 0, so
    // nothing from an earlier frame stays in it.
    EXPECT_EQ(kestrune_client_frame_status(nullptr, convp(0xE1), &fs), -1);
    EXPECT_EQ(fs.events_taken, 0u);
    EXPECT_EQ(fs.conv_kind, -1);
    EXPECT_EQ(fs.conv_generation, 0u);
    EXPECT_EQ(fs.email_ready, 0);
    EXPECT_EQ(kestrune_client_frame_status(c, nullptr, nullptr), -1);
    // The failed reads took nothing from the queue.
    EXPECT_EQ(kestrune_client_event_count(c), 1u);
}

/* The chat list's reads under one hold of the mutex give what the single
 * reads give, row by row; a stamp changes with an edit and a reaction. */
/* The window's two reads of a frame, while another thread keeps the lock
 * as a worker's long step would: each comes back busy without waiting,
 * takes nothing and leaves what the caller holds; once the lock is free
 * they read as before. */
TEST_F(ApiTest, FrameReadsComeBackBusyWhileTheLockIsKept) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    const uint8_t conv = 0xD4;
    ASSERT_NO_FATAL_FAILURE(three_texts_one_reacted(c, conv));
    kc_lock(c);
    (void)kc_request_new_locked(c, KC_EVENT_CHANNEL_LIST, nullptr, KC_REQUEST_JOB);
    kestrune_channel_entry *entry = (kestrune_channel_entry *)calloc(1, sizeof(*entry));
    EXPECT_NE(kc_event_answer_locked(c, KC_EVENT_CHANNEL_LIST, 0, nullptr, entry, 1), 0u);
    kc_unlock(c);
    (void)kc_lock_misses_take(c);

    std::vector<kestrune_chat_row> rows(4);
    kestrune_chat_frame f;
    memset(&f, 0, sizeof f);
    f.rows_first = KC_CHAT_NEWEST;
    f.rows = rows.data();
    f.rows_capacity = rows.size();
    // Allows this read to come back busy instead of waiting for the lock.
    f.may_skip = 1;
    // 99 and the 1 below are marks that a busy read must leave as they are, so a window can go on
    // drawing what it had.
    f.head.message_count = 99; /* what the caller holds from its last read */
    f.rows_read = 1;
    kc_event events[2];
    kestrune_frame_status fs;
    memset(&fs, 0, sizeof fs);
    fs.events = events;
    fs.event_capacity = 2;

    int status_read = 0, chat_read = 0;
    // The first function takes or frees the lock for the holder and the second makes both reads
    // meanwhile. True means that they ended while the lock was still held.
    EXPECT_TRUE(testsupport::ends_while_held([&](int hold) { hold ? kc_lock(c) : kc_unlock(c); },
                                             [&] {
                                                 status_read = kestrune_client_frame_status(c, convp(conv), &fs);
                                                 chat_read =
                                                     kestrune_client_chat_frame(c, conv_id::from(idv(conv)), &f);
                                             }))
        << "a read waited for the holder";
    EXPECT_EQ(status_read, KC_FRAME_BUSY);
    EXPECT_EQ(fs.events_taken, 0u);
    // The status read does reset its own output when it is busy, to kind -1 and no events, unlike
    // the chat frame, which leaves the caller's data.
    EXPECT_EQ(fs.conv_kind, -1);
    EXPECT_EQ(chat_read, KC_FRAME_BUSY);
    EXPECT_EQ(f.head.message_count, 99u);
    EXPECT_EQ(f.rows_read, 1u);
    // One miss for each of the two reads. The count was emptied before, so earlier misses are not
    // in it.
    EXPECT_EQ(kc_lock_misses_take(c), 2u);

    ASSERT_EQ(kestrune_client_frame_status(c, convp(conv), &fs), 0);
    ASSERT_EQ(fs.events_taken, 1u); /* the answer waited for this read */
    kc_event_release(&events[0]);
    EXPECT_EQ(fs.conv_kind, kestrune_client_conv_kind(c, idv(conv)));
    ASSERT_EQ(kestrune_client_chat_frame(c, conv_id::from(idv(conv)), &f), 0);
    // The real counts replace the marks as soon as the lock is free.
    EXPECT_EQ(f.head.message_count, 3u);
    EXPECT_EQ(f.rows_read, 3u);
    // The rows hold message texts, so they are wiped after use.
    for (kestrune_chat_row &r : rows)
        crypto_wipe(&r, sizeof r);
}

// Compares each field of a row with the single read for it, on a conversation with messages from
// both sides and one reaction.
TEST_F(ApiTest, ChatRowsAndStampsReadWhatTheSingleReadsGive) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    const uint8_t conv = 0xD0;
    ASSERT_NO_FATAL_FAILURE(three_texts_one_reacted(c, conv));

    std::vector<kestrune_chat_row> rows(4);
    uint64_t seen = 99;
    // There is room for four rows and three are stored, so the result is the number read and not
    // the capacity.
    ASSERT_EQ(kestrune_client_chat_rows(c, conv_id::from(idv(conv)), 0, rows.data(), rows.size(), &seen), 3u);
    EXPECT_EQ(seen, kestrune_client_conv_seen_upto(c, idv(conv)));
    for (uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const kestrune_chat_row &r = rows[i];
        ms_msg_view v;
        ASSERT_EQ(kestrune_client_message_at(c, idv(conv), i, &v), 0);
        // Compares the complete view, so a new field in it is covered as well.
        EXPECT_EQ(memcmp(&r.msg, &v, sizeof v), 0);
        EXPECT_EQ(r.receipt, kestrune_client_message_receipt(c, idv(conv), v.msg_id));
        ms_reaction_count want[KC_ROW_REACTIONS_MAX];
        const size_t n = kestrune_client_get_reactions(c, idv(conv), v.sender.b, v.sender_device, v.msg_id, want,
                                                       KC_ROW_REACTIONS_MAX);
        ASSERT_EQ(r.reaction_count, n);
        for (size_t k = 0; k < n; k++) {
            EXPECT_STREQ(r.reactions[k].name, want[k].name);
            EXPECT_EQ(r.reactions[k].count, want[k].count);
            EXPECT_EQ(r.reactions[k].own, want[k].own);
        }
        char name[65];
        EXPECT_EQ(r.member_name_rc, kestrune_client_member_name(c, idv(conv), v.sender.b, name, sizeof name));
        EXPECT_STREQ(r.member_name, name);
        /* no member name: the best one known ("Member b2b2b2b2") */
        char known[65];
        const conv_id in = conv_id::from(idv(conv));
        ASSERT_GE(kestrune_client_user_name(c, v.sender, &in, known, sizeof known), 0);
        // A row carries one or the other: the name for a user is filled in when there is no member
        // name, and is empty otherwise.
        EXPECT_STREQ(r.user_name, r.member_name[0] ? "" : known);
        EXPECT_EQ(r.may_modify, kestrune_client_can_modify_message(c, idv(conv), v.sender.b));
        EXPECT_EQ(r.conv_kind, kestrune_client_conv_kind(c, idv(conv)));
        EXPECT_EQ(r.quote_read, 0) << "not a reply";
    }
    // The first text is from 0xB2 and our role is 0, so we may not change it. The second one is
    // ours.
    EXPECT_EQ(rows[0].may_modify, 0);
    EXPECT_EQ(rows[1].may_modify, 1) << "our own";
    EXPECT_EQ(rows[0].reaction_count, 1u);
    /* the plain messages of a range read at once */
    std::vector<ms_msg_view> views(4);
    ASSERT_EQ(kestrune_client_messages_at(c, conv_id::from(idv(conv)), 0, views.data(), views.size()), 3u);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(memcmp(&views[i], &rows[i].msg, sizeof views[i]), 0) << i;
    // Index 1 with room for one gives the message with id 2; index 3 lies past the last of the
    // three and gives none.
    ASSERT_EQ(kestrune_client_messages_at(c, conv_id::from(idv(conv)), 1, views.data(), 1), 1u);
    EXPECT_EQ(views[0].msg_id, 2u);
    EXPECT_EQ(kestrune_client_messages_at(c, conv_id::from(idv(conv)), 3, views.data(), views.size()), 0u);
    EXPECT_EQ(kestrune_client_messages_at(c, conv_id::from(idv(0xEE)), 0, views.data(), views.size()), 0u);
    EXPECT_EQ(kestrune_client_messages_at(nullptr, conv_id::from(idv(conv)), 0, views.data(), views.size()), 0u);
    ASSERT_EQ(kestrune_client_chat_rows(c, conv_id::from(idv(conv)), 2, rows.data(), rows.size(), nullptr), 1u);
    EXPECT_EQ(rows[0].msg.msg_id, 3u);
    EXPECT_EQ(kestrune_client_chat_rows(c, conv_id::from(idv(conv)), 3, rows.data(), rows.size(), nullptr), 0u);
    EXPECT_EQ(kestrune_client_chat_rows(c, conv_id::from(idv(0xEE)), 0, rows.data(), rows.size(), &seen), 0u);
    EXPECT_EQ(kestrune_client_chat_rows(nullptr, conv_id::from(idv(conv)), 0, rows.data(), rows.size(), nullptr), 0u);

    // Stamps are a short summary of each message. Reading them before and after a change shows
    // which rows a window has to read again.
    kestrune_message_stamp before[4], after[4];
    uint32_t total = 0;
    ASSERT_EQ(kestrune_client_message_stamps(c, conv_id::from(idv(conv)), 0, before, 4, &total), 3u);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(before[0].reacted, 1);
    EXPECT_EQ(before[2].reacted, 0);
    EXPECT_EQ(before[1].msg_id, 2u);
    EXPECT_EQ(before[1].sender_time, 6000u);
    EXPECT_NE(before[0].text_hash, before[2].text_hash);
    static const uint8_t any_device[32] = {0};
    kc_lock(c);
    // Changes the third message and takes back the reaction on the first. The new text has 14
    // bytes, the length passed here and expected in the stamp below.
    EXPECT_GE(ms_msg_edit(c->config.store, idv(conv), idv(0xB2), any_device, 3, "third, changed", 14), 0);
    EXPECT_GE(ms_msg_react(c->config.store, idv(conv), idv(0xB2), any_device, 1, idv(0xA1), "smile", 0), 0);
    kc_unlock(c);
    ASSERT_EQ(kestrune_client_message_stamps(c, conv_id::from(idv(conv)), 0, after, 4, &total), 3u);
    EXPECT_EQ(after[0].reacted, 0) << "the reaction was taken back";
    // The middle message was not touched, so its stamp must be the same byte for byte; the other
    // two differ in the field that belongs to their change.
    EXPECT_EQ(memcmp(&after[1], &before[1], sizeof after[1]), 0) << "untouched";
    EXPECT_EQ(after[2].edited, 1);
    EXPECT_NE(after[2].text_hash, before[2].text_hash);
    EXPECT_EQ(after[2].text_len, 14u);
    ASSERT_EQ(kestrune_client_message_stamps(c, conv_id::from(idv(conv)), 1, after, 1, &total), 1u);
    EXPECT_EQ(after[0].msg_id, 2u);
    // An unknown conversation sets the total to 0 as well, rather than leaving the 3 from the last
    // read.
    EXPECT_EQ(kestrune_client_message_stamps(c, conv_id::from(idv(0xEE)), 0, after, 4, &total), 0u);
    EXPECT_EQ(total, 0u);
}

/* A reply's row carries what its quote shows as the single reads give it:
 * the quoted author's names (a member's name, else the best one known) and
 * the quoted message's type with the start of its line, for each type; a
 * quote of a message not held, and a reply whose head does not decode. */
TEST_F(ApiTest, ChatRowsCarryWhatTheirRepliesQuote) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    const uint8_t conv = 0xD4;
    conv_with(c, conv, {0xA1, 0xB2});
    kc_lock(c);
    EXPECT_GE(ms_conv_member_set_name(c->config.store, idv(conv), idv(0xB2), "Bea"), 0);
    kc_unlock(c);
    /* a euro sign across the kept bytes' end */
    const std::string longer = std::string(KC_ROW_QUOTE_MAX - 2, 'a') + "\xE2\x82\xAC" + std::string(40, 'b');
    uint8_t body[1024];
    // The encoder writes into body before the string's constructor copies from it, since arguments
    // are evaluated first. The returned length says how much to copy, and the same buffer is used
    // again for the file.
    const std::string inner((const char *)body,
                            content_encode_reply(idv(0xB2), 1, "inner text", 10, body, sizeof body));
    media_desc file;
    memset(&file, 0, sizeof file);
    snprintf(file.file_name, sizeof file.file_name, "notes.txt");
    snprintf(file.mime_type, sizeof file.mime_type, "text/plain");
    const std::string named((const char *)body, content_encode_file(&file, body, sizeof body));
    // An empty string here would mean that the encoding gave no bytes and the rows below would
    // test nothing.
    ASSERT_FALSE(inner.empty());
    ASSERT_FALSE(named.empty());
    // shown is what the row keeps of the quoted line. For the long text that is exactly
    // KC_ROW_QUOTE_MAX bytes: all the letters before the euro sign and two of its three bytes. A
    // reply shows its body, a file its name, and a sticker or a file that does not decode shows
    // nothing.
    const struct Quoted {
        const char *name;
        uint8_t sender;
        uint64_t id;
        uint8_t type;
        std::string text;
        std::string shown; /* what the row keeps of it */
    } quoted[] = {
        {"a long text", 0xB2, 1, CONTENT_TEXT, longer, longer.substr(0, KC_ROW_QUOTE_MAX)},
        {"a stranger's text", 0xC3, 2, CONTENT_TEXT, "hi", "hi"},
        {"a reply", 0xB2, 3, CONTENT_REPLY, inner, "inner text"},
        {"a file", 0xB2, 4, CONTENT_FILE, named, "notes.txt"},
        {"a sticker", 0xB2, 5, CONTENT_STICKER, "grin", ""},
        {"a file that does not decode", 0xB2, 6, CONTENT_FILE, "xx", ""},
        {"our own text", 0xA1, 7, CONTENT_TEXT, "mine", "mine"},
    };
    for (const Quoted &q : quoted)
        add_message(c, conv, q.sender, q.id, 1000 + q.id, q.type, q.text);
    // The number of messages stored so far is the index of the first reply, as the replies get
    // later order times: 1100 and up against 1001 to 1007.
    const uint32_t first = kestrune_client_message_count(c, idv(conv));
    uint64_t id = 100;
    for (const Quoted &q : quoted) {
        const size_t n = content_encode_reply(idv(q.sender), q.id, "re", 2, body, sizeof body);
        add_message(c, conv, 0xA1, id, 1000 + id, CONTENT_REPLY, std::string((const char *)body, n));
        id++;
    }
    // Id 99 was not stored for 0xB2, so the head decodes but there is no message to quote.
    const size_t gone = content_encode_reply(idv(0xB2), 99, "re", 2, body, sizeof body);
    add_message(c, conv, 0xA1, id, 1000 + id, CONTENT_REPLY, std::string((const char *)body, gone));
    id++;
    // Five bytes are too few for a reply's head, which makes this the reply without a quote.
    add_message(c, conv, 0xA1, id, 1000 + id, CONTENT_REPLY, "short");

    // One reply for each of the seven quoted messages, and the two special ones: nine rows.
    const size_t replies = sizeof quoted / sizeof quoted[0] + 2;
    std::vector<kestrune_chat_row> rows(replies);
    ASSERT_EQ(kestrune_client_chat_rows(c, conv_id::from(idv(conv)), first, rows.data(), rows.size(), nullptr),
              replies);
    // Stops before the last row, whose head does not decode and which is checked after the loop.
    for (size_t i = 0; i + 1 < replies; i++) {
        const kestrune_chat_row &r = rows[i];
        const uint8_t sender = i < replies - 2 ? quoted[i].sender : 0xB2;
        SCOPED_TRACE(i < replies - 2 ? quoted[i].name : "a message not held");
        ASSERT_EQ(r.quote_read, 1);
        char name[65], known[65] = "";
        // A failed member look-up is treated as an empty name, and then the best name known for
        // the user is expected instead.
        if (kestrune_client_member_name(c, idv(conv), idv(sender), name, sizeof name) < 0) name[0] = 0;
        if (!name[0]) {
            const conv_id in = conv_id::from(idv(conv));
            ASSERT_GE(kestrune_client_user_name(c, user_id::from(idv(sender)), &in, known, sizeof known), 0);
        }
        EXPECT_STREQ(r.quote_member_name, name);
        EXPECT_STREQ(r.quote_user_name, known);
        // For the message not held the author's names are still there, as they come from the
        // reply's head, while type and text are not compared.
        if (i == replies - 2) {
            EXPECT_EQ(r.quote_found, 0);
            continue;
        }
        EXPECT_EQ(r.quote_found, 1);
        EXPECT_EQ(r.quote_type, quoted[i].type);
        EXPECT_EQ(std::string(r.quote_text, r.quote_text_len), quoted[i].shown);
        // The kept text ends with a zero byte after its stated length, so it can also be used as a
        // C string when it was cut.
        EXPECT_EQ(r.quote_text[r.quote_text_len], 0);
    }
    EXPECT_STREQ(rows[0].quote_member_name, "Bea");
    // 0xC3 is no member and has no known name, so the name is made of the first four bytes of the
    // id in hex.
    EXPECT_STREQ(rows[1].quote_user_name, "Member c3c3c3c3");
    EXPECT_EQ(rows[replies - 1].quote_read, 0) << "its head does not decode";
    EXPECT_EQ(rows[replies - 1].quote_found, 0);
}

/* The chat frame's one read gives what the single reads give: the header,
 * the rows of each range asked (the stored messages, then a text still
 * waiting to go out) and the window's stamps, read again only when the
 * window, the count or the revision moved. */
TEST_F(ApiTest, ChatFrameReadsHeaderRowsAndStampsAsTheSingleReadsGive) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    const uint8_t conv = 0xD1;
    ASSERT_NO_FATAL_FAILURE(three_texts_one_reacted(c, conv));
    // Nothing sends this text, as the worker has ended, so it stays in the queue and counts as a
    // fourth item after the three stored messages.
    ASSERT_EQ(kestrune_client_send_text(c, idv(conv), "still waiting"), 0);
    ASSERT_EQ(kestrune_client_waiting_text_count(c, conv_id::from(idv(conv))), 1u);

    std::vector<kestrune_chat_row> rows(8);
    std::vector<kestrune_message_stamp> stamps(8);
    // There are four items. The newest 2 start at 4 - 2 = 2. A start of 99 lies past the end and
    // is moved back to 4 - 3 = 1. A start of 4 is the end itself and gives no rows.
    struct Ask {
        uint32_t first;
        size_t capacity;
        uint32_t at, read;
    } asks[] = {
        {KC_CHAT_NEWEST, 2, 2, 2}, /* the newest stored message and the waiting text */
        {0, 8, 0, 4},              /* everything */
        {1, 2, 1, 2},              /* from the middle */
        {99, 3, 1, 3},             /* past the end: the newest */
        {4, 2, 4, 0},              /* at the end: none */
    };
    for (const Ask &a : asks) {
        SCOPED_TRACE(testing::Message() << "rows from " << a.first << ", " << a.capacity);
        kestrune_chat_frame f;
        memset(&f, 0, sizeof f);
        f.rows_first = a.first;
        f.rows = rows.data();
        f.rows_capacity = a.capacity;
        // A window is named, but no array for stamps, and then none may be read.
        f.window_first = KC_CHAT_NEWEST;
        f.window_size = 300;
        ASSERT_EQ(kestrune_client_chat_frame(c, conv_id::from(idv(conv)), &f), 0);
        kestrune_chat_header h;
        ASSERT_EQ(kestrune_client_chat_header(c, conv_id::from(idv(conv)), &h), 0);
        EXPECT_EQ(memcmp(&f.head, &h, sizeof h), 0);
        EXPECT_EQ(f.head.message_count, 3u);
        EXPECT_EQ(f.head.waiting_texts, 1u);
        EXPECT_EQ(f.seen_upto, kestrune_client_conv_seen_upto(c, idv(conv)));
        ASSERT_EQ(f.rows_at, a.at);
        ASSERT_EQ(f.rows_read, a.read);
        for (uint32_t k = 0; k < f.rows_read; k++) {
            const kestrune_chat_row &r = rows[k];
            const uint32_t i = f.rows_at + k;
            // Items 0 to 2 are stored messages and can be read again one at a time. Item 3 is the
            // waiting text, whose own index starts from 0, hence i - 3.
            if (i < 3) {
                kestrune_chat_row one;
                ASSERT_EQ(kestrune_client_chat_rows(c, conv_id::from(idv(conv)), i, &one, 1, nullptr), 1u);
                EXPECT_EQ(memcmp(&r, &one, sizeof one), 0) << "row " << i;
            } else {
                ms_msg_view w;
                ASSERT_EQ(kestrune_client_waiting_text_at(c, conv_id::from(idv(conv)), i - 3, &w), 0);
                EXPECT_EQ(memcmp(&r.msg, &w, sizeof w), 0);
                EXPECT_EQ(std::string(r.msg.text, r.msg.text_len), "still waiting");
                // The receipt is compared with the one for message id 0, and a text that has not
                // gone out has no reactions.
                EXPECT_EQ(r.receipt, kestrune_client_message_receipt(c, idv(conv), 0));
                EXPECT_EQ(r.reaction_count, 0u);
            }
        }
        /* no stamps asked for: none read */
        EXPECT_EQ(f.stamps_read, 0);
    }

    /* The stamps of the window of the newest 3 items (stored 1 and 2). */
    kestrune_chat_frame f;
    memset(&f, 0, sizeof f);
    // The newest 3 of the 4 items start at item 1. Items 1 and 2 are stored and item 3 is the
    // waiting text, which has no stamp, so two are needed.
    f.window_first = KC_CHAT_NEWEST;
    f.window_size = 3;
    f.stamps = stamps.data();
    f.stamps_capacity = stamps.size();
    ASSERT_EQ(kestrune_client_chat_frame(c, conv_id::from(idv(conv)), &f), 0);
    EXPECT_EQ(f.stamps_read, 1);
    EXPECT_EQ(f.stamps_at, 1u);
    EXPECT_EQ(f.stamps_needed, 2u);
    ASSERT_EQ(f.stamps_count, 2u);
    kestrune_message_stamp want[2];
    ASSERT_EQ(kestrune_client_message_stamps(c, conv_id::from(idv(conv)), 1, want, 2, nullptr), 2u);
    EXPECT_EQ(memcmp(stamps.data(), want, sizeof want), 0);
    /* Held at what they were read at: not read again... */
    f.stamps_held = 1;
    // The caller returns the values the stamps were read at. When window start, count and revision
    // all match, the read leaves the stamps out.
    f.held_first = f.stamps_at;
    f.held_count = f.head.message_count;
    f.held_revision = f.head.revision;
    // Cleared on purpose: had the read filled the array again, the first id would not be 0.
    memset(stamps.data(), 0, stamps.size() * sizeof stamps[0]);
    ASSERT_EQ(kestrune_client_chat_frame(c, conv_id::from(idv(conv)), &f), 0);
    EXPECT_EQ(f.stamps_read, 0);
    EXPECT_EQ(f.stamps_count, 0u);
    EXPECT_EQ(stamps[0].msg_id, 0u) << "left as they were";
    /* ...until a message comes (the window moves and the count grows), or
     * a window from another item is asked for. */
    add_message(c, conv, 0xB2, 4, 8000, CONTENT_TEXT, "fourth");
    // Five items now, so the newest 3 start at item 2. Items 2 and 3 are stored, and the second
    // stamp is the new message with id 4.
    ASSERT_EQ(kestrune_client_chat_frame(c, conv_id::from(idv(conv)), &f), 0);
    EXPECT_EQ(f.stamps_read, 1);
    EXPECT_EQ(f.stamps_at, 2u);
    ASSERT_EQ(f.stamps_count, 2u);
    EXPECT_EQ(stamps[1].msg_id, 4u);
    f.held_first = f.stamps_at;
    f.held_count = f.head.message_count;
    f.held_revision = f.head.revision;
    // With a start of 0 the need is counted up to the last stored message, 4 in all, although
    // window_size still says 3. Three places are given and three are filled, from the oldest on.
    f.window_first = 0;
    f.stamps_capacity = 3; /* short of the 4 the window needs: the rest is left out */
    ASSERT_EQ(kestrune_client_chat_frame(c, conv_id::from(idv(conv)), &f), 0);
    EXPECT_EQ(f.stamps_read, 1);
    EXPECT_EQ(f.stamps_at, 0u);
    EXPECT_EQ(f.stamps_needed, 4u);
    EXPECT_EQ(f.stamps_count, 3u);
    EXPECT_EQ(stamps[0].msg_id, 1u);

    /* The conversation's picture comes with the header: the peer's, and
     * the group's before it. */
    EXPECT_NE(f.head.avatar_result, 1);
    // The digests 0x11 and 0x22 tell the two pictures apart, as the other fields are the same.
    media_desc peer, group;
    memset(&peer, 0, sizeof peer);
    memset(&group, 0, sizeof group);
    snprintf(peer.mime_type, sizeof peer.mime_type, "image/png");
    peer.ref.plaintext_size = 100;
    memset(peer.ref.digest, 0x11, sizeof peer.ref.digest);
    group = peer;
    memset(group.ref.digest, 0x22, sizeof group.ref.digest);
    // The peer's picture is set first and has to show by itself. The group's is added after it and
    // has to take its place, with the peer's still stored.
    for (const media_desc *d : {&peer, &group}) {
        kc_lock(c);
        ASSERT_EQ((d == &peer ? ms_conv_set_peer_avatar : ms_conv_set_group_avatar)(c->config.store, idv(conv), d), 0);
        kc_unlock(c);
        ASSERT_EQ(kestrune_client_chat_frame(c, conv_id::from(idv(conv)), &f), 0);
        EXPECT_EQ(f.head.avatar_result, 1);
        EXPECT_EQ(memcmp(f.head.avatar.ref.digest, d->ref.digest, sizeof d->ref.digest), 0);
    }

    /* A conversation the store does not hold: its header's answers, nothing else. */
    f.stamps_held = 0;
    f.rows = rows.data();
    f.rows_capacity = rows.size();
    ASSERT_EQ(kestrune_client_chat_frame(c, conv_id::from(idv(0xEE)), &f), 0);
    EXPECT_EQ(f.rows_read, 0u);
    EXPECT_EQ(f.stamps_count, 0u);
    EXPECT_EQ(f.head.message_count, 0u);
    // A null client fails, and the number of rows read is 0 rather than what the last call left.
    EXPECT_EQ(kestrune_client_chat_frame(nullptr, conv_id::from(idv(conv)), &f), -1);
    EXPECT_EQ(f.rows_read, 0u);
    EXPECT_EQ(kestrune_client_chat_frame(c, conv_id::from(idv(conv)), nullptr), -1);
}

TEST_F(ApiTest, ConversationOfTwoWithoutPairOrKeyCannotSend) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    uint8_t key[32];
    memset(key, 9, 32);
    // A conversation of two needs a key or a paired session before it can send. With three
    // members, or with us alone, the answer is yes even without a key.
    struct Row {
        std::vector<uint8_t> members;
        bool key;
        int can;
    } rows[] = {
        {{0xA1, 0xB2}, false, 0},
        {{0xA1, 0xB2}, true, 1},
        {{0xA1, 0xB2, 0xC3}, false, 1},
        {{0xA1}, false, 1},
    };
    uint8_t conv = 0xA0;
    for (const Row &row : rows) {
        conv_with(c, conv, row.members);
        if (row.key) {
            kc_lock(c);
            EXPECT_GE(ms_conv_set_key(c->config.store, idv(conv), key), 0);
            kc_unlock(c);
        }
        EXPECT_EQ(kestrune_client_conv_can_send(c, idv(conv)), row.can) << row.members.size() << " " << row.key;
        // No identity of a peer is stored in these rows, so a direct session is not ready in them,
        // also where a key allows sending.
        EXPECT_EQ(kestrune_client_dm_ready(c, idv(conv)), 0);
        conv++;
    }
    // A null client gives 1 here, unlike the null results of the other reads.
    EXPECT_EQ(kestrune_client_conv_can_send(nullptr, idv(0xA0)), 1);
}

TEST_F(ApiTest, SafetyNumberNeedsSeventyTwoBytesAndTheKnownPeer) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    uint8_t peer_key[32];
    memset(peer_key, 0x5c, 32);
    char out[80];
    kc_lock(c);
    EXPECT_GE(ms_conv_add(c->config.store, idv(0xB0)), 0);
    kc_unlock(c);
    // No peer is known for the conversation yet, so there is no second key to build a number from,
    // even with enough room.
    EXPECT_EQ(kestrune_client_dm_safety_number(c, idv(0xB0), out, 72), -1); /* no peer yet */
    kc_lock(c);
    EXPECT_GE(ms_conv_set_identity(c->config.store, idv(0xB0), idv(0xB2), peer_key), 0);
    uint8_t own_identity[32];
    // Copied while the mutex is held, so that the expected number can be worked out after it is
    // let go.
    memcpy(own_identity, c->signin.keys->identity_pub, 32);
    kc_unlock(c);
    // The number has 71 characters and its terminator, so 71 bytes are one too few and 72 just
    // fit.
    EXPECT_EQ(kestrune_client_dm_safety_number(c, idv(0xB0), out, 71), -1);
    ASSERT_EQ(kestrune_client_dm_safety_number(c, idv(0xB0), out, 72), 0);
    char expect[SAFETY_NUMBER_SIZE];
    // The expected number comes straight from the safety number function, with our identity and id
    // and the peer's.
    ASSERT_EQ(safety_number_pair(own_identity, idv(0xA1), peer_key, idv(0xB2), expect), 0);
    EXPECT_STREQ(out, expect);
    EXPECT_EQ(strlen(out), 71u);
}

TEST_F(ApiTest, LookUpHoldBackRingsAndReceipts) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    // Plays the run loop storing a look-up answer at the current test time. start_chat decides
    // whether the result may be held back.
    auto set_result = [&](uint8_t who, int start_chat) {
        kc_lock(c);
        memset(&c->slots.lookup, 0, sizeof(c->slots.lookup));
        c->slots.lookup.record.valid = 1;
        memcpy(c->slots.lookup.record.user_id.b, idv(who), 16);
        c->slots.lookup.ready = 1;
        c->slots.lookup.start_chat = start_chat;
        c->slots.lookup.time = g_now.load();
        kc_unlock(c);
    };
    kestrune_user_record rec;
    // Other tests move the shared clock, so it is put back before the times are compared.
    g_now = 1000000;
    set_result(0xA1, 1); /* our own name: at once */
    EXPECT_EQ(kestrune_client_take_lookup_result(c, &rec), 1);
    EXPECT_EQ(kestrune_client_take_lookup_result(c, &rec), 0); /* a second take */
    set_result(0xB2, 0);                                       /* not a start-chat look-up */
    EXPECT_EQ(kestrune_client_take_lookup_result(c, &rec), 1);

    set_result(0xB2, 1);
    // One second before the hold ends the result is still kept back, and after that second it is
    // given out. The take does not consume what it holds back.
    g_now += KC_LOOKUP_HOLD_MS - 1000;
    EXPECT_EQ(kestrune_client_take_lookup_result(c, &rec), 0);
    g_now += 1000; /* 10 s */
    EXPECT_EQ(kestrune_client_take_lookup_result(c, &rec), 1);
    EXPECT_EQ(rec.user_id.b[0], 0xB2);

    set_result(0xC3, 1);
    EXPECT_EQ(kestrune_client_lookup_pending(c), 0);
    // -1 stands for no contact yet, and with it the third result is held like the second.
    EXPECT_EQ(kestrune_client_seconds_since_contact(c), -1);
    EXPECT_EQ(kestrune_client_take_lookup_result(c, &rec), 0);
    kc_lock(c);
    // A note of contact ends the hold at once, without the clock having moved.
    kc_api_note_contact_locked(c, 1); /* reply 139 or 150 */
    kc_unlock(c);
    EXPECT_EQ(kestrune_client_lookup_pending(c), 1);
    EXPECT_EQ(kestrune_client_take_lookup_result(c, &rec), 1);
    // 4500 ms are given as 4, whole seconds rounded down.
    g_now += 4500;
    EXPECT_EQ(kestrune_client_seconds_since_contact(c), 4);
    // The clock now stands 4500 ms before the contact. The answer is 0 and not a huge unsigned
    // difference.
    g_now -= 9000;
    EXPECT_EQ(kestrune_client_seconds_since_contact(c), 0);

    /* The notification ring wrapped: pops come oldest first and wipe. */
    kc_lock(c);
    // The first notification lies in the last slot and the second in slot 0, so the pops have to
    // follow the wrap.
    stage_notifications_locked(c, KC_NOTIFY_RING - 1, {"first", "second"});
    kc_unlock(c);
    kestrune_notification n;
    EXPECT_EQ(kestrune_client_has_notifications(c), 1);
    ASSERT_EQ(kestrune_client_pop_notification(c, &n), 1);
    EXPECT_STREQ(n.preview, "first");
    EXPECT_EQ(held(c, [&] { return c->rings.notifications[KC_NOTIFY_RING - 1].preview[0]; }), 0);
    // Without a place for it the notification is dropped, and still counts as popped.
    ASSERT_EQ(kestrune_client_pop_notification(c, nullptr), 1);
    EXPECT_EQ(kestrune_client_pop_notification(c, &n), 0);
    EXPECT_EQ(kestrune_client_has_notifications(c), 0);
    /* Taken several at once across the wrap: oldest first, up to the room
     * given, each slot wiped; NULL drops the rest. */
    kc_lock(c);
    // n0 and n1 take the last two slots, n2 slot 0 and n3 slot 1. Taking three leaves n3, which
    // the call with NULL then drops.
    stage_notifications_locked(c, KC_NOTIFY_RING - 2, {"n0", "n1", "n2", "n3"});
    kc_unlock(c);
    kestrune_notification some[3];
    ASSERT_EQ(kestrune_client_take_notifications(c, some, 3), 3u);
    EXPECT_STREQ(some[0].preview, "n0");
    EXPECT_STREQ(some[2].preview, "n2");
    EXPECT_EQ(held(c, [&] { return c->rings.notifications[0].preview[0]; }), 0);
    EXPECT_EQ(kestrune_client_take_notifications(c, nullptr, SIZE_MAX), 1u);
    EXPECT_EQ(held(c, [&] { return c->rings.notifications[1].preview[0]; }), 0);
    EXPECT_EQ(kestrune_client_take_notifications(c, some, 3), 0u);
    EXPECT_EQ(kestrune_client_take_notifications(nullptr, some, 3), 0u);

    // The receipts for ids 5, 6 and 7 go into the last slot, slot 0 and slot 1. The count of 2
    // covers the first two; the third is there in memory but must not be found.
    std::vector<kestrune_receipt> receipts(3, kestrune_receipt{});
    for (int i = 0; i < 3; i++) {
        receipts[i].conv = conv_id::from(idv(1));
        receipts[i].message_id = 5 + i;
    }
    receipts[0].accepted = 1;
    stage_receipts(c, KC_RECEIPT_RING - 1, 2, receipts); /* the third outside the count */
    // 1 is accepted, 0 sent but not yet accepted, and -1 no receipt for this id in this
    // conversation.
    EXPECT_EQ(kestrune_client_message_receipt(c, idv(1), 5), 1);
    EXPECT_EQ(kestrune_client_message_receipt(c, idv(1), 6), 0);
    EXPECT_EQ(kestrune_client_message_receipt(c, idv(1), 7), -1);
    EXPECT_EQ(kestrune_client_message_receipt(c, idv(2), 5), -1);

    EXPECT_EQ(kestrune_client_get_share_presence(c), 1);
    kestrune_client_set_share_presence(c, 0);
    EXPECT_EQ(kestrune_client_get_share_presence(c), 0);
    // A changed choice is marked as unsent so that the run loop passes it on; another test follows
    // it to the server.
    EXPECT_EQ(held(c, [&] { return c->api.presence_unsent; }), 1u);
    EXPECT_EQ(kestrune_client_get_share_presence(nullptr), 1);
}

// Works out which accounts to add to a conversation and which members to remove, from a mask with
// one bit per role. Our own id is in each row and must not appear among the removals.
TEST_F(ApiTest, MemberChangesFollowTheRoleMask) {
    struct Row {
        const char *name;
        uint32_t mask;
        std::vector<kc_role_entry> accounts, members;
        std::vector<uint8_t> add, remove;
    };
    auto e = [](uint8_t id, uint8_t role) {
        kc_role_entry r;
        memcpy(r.user.b, idv(id), 16);
        r.role = role;
        return r;
    };
    const uint8_t own = 0xA1;
    // Mask 0 adds nobody and removes the member with role 0, while role 1 stays. Mask 1 << 2 adds
    // the account with role 2 but not the one with role 3. Role 33 counts as bit 1, since 33
    // modulo 32 is 1. In the last row member 2 has a matching account and stays, while 7 and 8
    // have none and go.
    const Row rows[] = {
        {"mask 0 keeps admins and us", 0, {e(2, 2)}, {e(own, 0), e(3, 1), e(4, 0)}, {}, {4}},
        {"adds by role bit", 1u << 2, {e(2, 2), e(5, 3)}, {e(own, 0)}, {2}, {}},
        {"role bit modulo 32", 1u << 1, {e(6, 33)}, {e(own, 0)}, {6}, {}},
        {"two removals", 1u << 2, {e(2, 2)}, {e(own, 0), e(2, 0), e(7, 0), e(8, 3)}, {}, {7, 8}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kc_member_changes out;
        member_changes(row.mask, row.accounts.data(), row.accounts.size(), row.members.data(), row.members.size(),
                       idv(own), &out);
        std::vector<uint8_t> add, remove;
        for (uint32_t i = 0; i < out.add.count; i++)
            add.push_back(out.add.ids[i][0]);
        for (uint32_t i = 0; i < out.remove.count; i++)
            remove.push_back(out.remove.ids[i][0]);
        EXPECT_EQ(add, row.add);
        EXPECT_EQ(remove, row.remove);
        EXPECT_EQ(out.overflow, 0);
    }
    // 65 accounts with ids 1 to 65 and a matching role are one more than the set takes: it stops
    // at its maximum and reports the overflow instead of writing on.
    std::vector<kc_role_entry> accounts;
    for (int i = 0; i < 65; i++)
        accounts.push_back(e((uint8_t)(i + 1), 2));
    kc_member_changes out;
    member_changes(1u << 2, accounts.data(), accounts.size(), nullptr, 0, idv(own), &out);
    EXPECT_EQ(out.add.count, (uint32_t)KC_IDSET_MAX);
    EXPECT_EQ(out.overflow, 1);
    kc_idset set;
    // The set starts out uninitialised, and clearing the count is all it needs. Adding the same id
    // again leaves the count at 1 and is no overflow.
    set.count = 0;
    int overflow = 0;
    idset_add(&set, idv(1), &overflow);
    idset_add(&set, idv(1), &overflow);
    EXPECT_EQ(set.count, 1u);
    EXPECT_EQ(overflow, 0);
}

TEST_F(ApiTest, MemberDevicesReadsTheStoredMembersWithTheirRoles) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    conv_with(c, 0xC0, {0xA1, 0xB2, 0xC3});
    kc_role_entry acc;
    memcpy(acc.user.b, idv(0xD4), 16);
    acc.role = 2;
    kc_member_changes out;
    // The mask lets in role 2, so the account 0xD4 is added. 0xB2 and 0xC3 have no account in the
    // list and are to be removed.
    ASSERT_EQ(kestrune_client_member_devices(c, idv(0xC0), 1u << 2, &acc, 1, &out), 0);
    EXPECT_EQ(out.add.count, 1u);
    EXPECT_EQ(out.remove.count, 2u);                                                     /* B and C; never us */
    EXPECT_EQ(kestrune_client_member_devices(c, idv(0xC9), 1u << 2, &acc, 1, &out), -1); /* no members */
}

/* The worker's side of a pass that brought notifications, played by a
 * thread: it fills the ring under the mutex, then calls the callback
 * outside it; the callback pops through the API while the interface thread
 * reads. */
TEST_F(ApiTest, ACallbackPopsNotificationsWhileTheInterfaceReads) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    conv_with(c, 0xE0, {0xA1, 0xB2});
    struct Ctx {
        kestrune_client *c;
        std::atomic<int> popped{0};
    } ctx{c};
    // Pops until the ring is empty, so each call of the callback clears what its pass brought. The
    // popping thread is the worker's, outside the mutex, which the pop takes for itself.
    kestrune_client_set_notify_callback(
        c,
        [](void *user) {
            Ctx *x = (Ctx *)user;
            kestrune_notification n;
            while (kestrune_client_pop_notification(x->c, &n))
                x->popped++;
        },
        &ctx);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int pass = 0; pass < 200; pass++) {
            kc_lock(c);
            for (int i = 0; i < 3; i++) {
                // The next free slot lies count places after the head, modulo the ring's size.
                // Three are added per pass and the callback takes them out before the next, so
                // they do not pile up.
                kestrune_notification *n =
                    &c->rings
                         .notifications[(c->rings.notifications_head + c->rings.notifications_count) % KC_NOTIFY_RING];
                memset(n, 0, sizeof(*n));
                snprintf(n->preview, CS_PREVIEW_SIZE, "pass %d", pass);
                c->rings.notifications_count++;
            }
            ms_msg_view v;
            memset(&v, 0, sizeof(v));
            memcpy(v.conv_id.b, idv(0xE0), 16);
            memcpy(v.sender.b, idv(0xB2), 16);
            // A new id for each pass, so that the 200 messages count as 200 and not as one stored
            // again.
            v.msg_id = (uint64_t)pass + 1;
            v.order_time = v.sender_time = 1000 + (uint64_t)pass;
            v.type = CONTENT_TEXT;
            v.text_len = (uint64_t)snprintf(v.text, sizeof(v.text), "note %d", pass);
            (void)ms_add_message(c->config.store, &v);
            // Callback and argument are copied under the mutex and used after it is let go. A call
            // made with the mutex held would block on the pop.
            void (*cb)(void *) = c->rings.notify_cb;
            void *user = c->rings.notify_user;
            kc_unlock(c);
            cb(user);
        }
        done = true;
    });
    // Adds up the results so that the reads have a use; the sum itself means nothing.
    uint64_t reads = 0;
    while (!done) {
        int mention;
        reads += kestrune_client_conv_unread(c, idv(0xE0), &mention);
        reads += (uint64_t)kestrune_client_has_notifications(c);
    }
    worker.join();
    // 200 passes with three notifications each, every one popped exactly once.
    EXPECT_EQ(ctx.popped.load(), 600);
    EXPECT_EQ(kestrune_client_has_notifications(c), 0);
    EXPECT_EQ(kestrune_client_conv_unread(c, idv(0xE0), nullptr), 200u);
    (void)reads;
}

/* Through the server: a peer renames the direct chat the user started
 * with it after looking it up, and calls itself by another's user name.
 * The rename is refused; the chat is named by the peer's own name, as
 * every screen names it, with the peer's user name beside it once the user
 * knows the account whose name it took. A group of two that the peer makes
 * and names still takes its name. */
TEST_F(ApiTest, APeerCannotRenameADirectChatOrTakeAnothersName) {
    kestrune_client *a = signed_in("carol");
    kestrune_client *m = signed_in("mallory");
    kestrune_client *real = signed_in("alice");
    ASSERT_TRUE(a && m && real);
    kestrune_member_entry mm = member_entry_of(m), ma = member_entry_of(a);
    uint8_t conv[16], pair[16], key[32];
    ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
    ASSERT_EQ(crypto_random_bytes(pair, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    ASSERT_EQ(kestrune_client_create_group(a, conv, key, &mm, 1), 0);
    // The local name is the account the user looked up, and it is what later tells the copy from
    // the real one.
    ASSERT_EQ(kestrune_client_set_conv_title_local(a, conv, "mallory"), 0);
    // Mallory has to hold the conversation before she can rename it or write in it.
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(m, conv) == 2; }));

    ASSERT_EQ(kestrune_client_save_profile(m, "alice", "hello"), 0);
    ASSERT_EQ(kestrune_client_rename_conv(m, conv, "alice"), 0);
    // Sent after the profile and the rename, so that its arrival tells the test that the two
    // before it have had their chance at the other side.
    ASSERT_EQ(kestrune_client_send_text(m, conv, "after the rename"), 0);
    ASSERT_TRUE(eventually([&] {
        char name[80] = "", about[160] = "";
        ms_msg_view v;
        const uint32_t n = kestrune_client_message_count(a, conv);
        return n > 0 && kestrune_client_message_at(a, conv, n - 1, &v) == 0 && v.type == CONTENT_TEXT &&
               kestrune_client_conv_peer_profile(a, conv, name, sizeof name, about, sizeof about) >= 0 &&
               strcmp(name, "alice") == 0;
    }));
    char out[80];
    EXPECT_EQ(kestrune_client_conv_kind(a, conv), 0);
    // Still a direct chat, and 0 for the title: the rename left nothing behind in the store.
    EXPECT_EQ(kestrune_client_conv_group_title(a, conv, out, sizeof out), 0);
    ASSERT_EQ(kestrune_client_conv_display_name(a, conv, out, sizeof out), 0);
    // At this point the user knows no other alice, so the name the peer gives itself stands alone.
    EXPECT_STREQ(out, "alice");
    /* The user meets the real alice in a group: the copy is told apart. */
    uint8_t met[16];
    ASSERT_EQ(crypto_random_bytes(met, 16), 0);
    const kestrune_member_entry mr = member_entry_of(real);
    // The group makes the real alice an account the user knows. From then on the same chat must
    // show the user name in brackets behind the borrowed name.
    ASSERT_EQ(kestrune_client_create_group(a, met, key, &mr, 1), 0);
    ASSERT_TRUE(eventually([&] {
        return kestrune_client_conv_display_name(a, conv, out, sizeof out) == 0 && strcmp(out, "alice (mallory)") == 0;
    })) << out;

    // Made by the other side and given a title, so it arrives as a group, kind 1, and the rename
    // that was refused above is accepted here.
    ASSERT_EQ(kestrune_client_create_group(m, pair, key, &ma, 1), 0);
    ASSERT_EQ(kestrune_client_rename_conv(m, pair, "Project"), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_kind(a, pair) == 1; }));
    ASSERT_EQ(kestrune_client_conv_display_name(a, pair, out, sizeof out), 0);
    EXPECT_STREQ(out, "Project");
    crypto_wipe(key, sizeof key);
}

/* Two real clients through the server: what A posts reaches B's store, and
 * B's readers run while its worker writes the store. */
TEST_F(ApiTest, AChatEndToEndThroughTheServer) {
    kestrune_client *a = signed_in("alice");
    kestrune_client *b = signed_in("bob");
    ASSERT_TRUE(a && b);
    kestrune_client_status sa;
    kestrune_client_get_status(a, &sa);
    kestrune_member_entry mb = member_entry_of(b);
    uint8_t conv[16], key[32];
    ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    ASSERT_EQ(kestrune_client_create_group(a, conv, key, &mb, 1), 0);
    // Bob has to hold the group before his reader thread starts, or it would read a conversation
    // that does not exist yet.
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(b, conv) == 2; }));

    /* B's interface thread reads while B's worker stores A's messages. */
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        ms_msg_view *v = new ms_msg_view;
        while (!stop) {
            int mention;
            (void)kestrune_client_conv_unread(b, conv, &mention);
            uint32_t n = kestrune_client_message_count(b, conv);
            // The count may have grown since it was read. The message at n - 1 is still a valid
            // place to ask for, and the result is not judged here, just the fact that reading and
            // storing go on together.
            if (n) (void)kestrune_client_message_at(b, conv, n - 1, v);
            char name[80];
            (void)kestrune_client_conv_display_name(b, conv, name, sizeof(name));
        }
        delete v;
    });
    ASSERT_EQ(kestrune_client_send_text(a, conv, "hello @bob"), 0);
    ASSERT_EQ(kestrune_client_send_notice(a, conv, "a notice"), 0);
    ASSERT_EQ(kestrune_client_send_sticker(a, conv, "wave", 0), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_message_count(b, conv) >= 3; }));
    // The reader is stopped and joined before the rest, which checks exact contents.
    stop = true;
    reader.join();

    /* A's own copies move to their server time as the server's copies come
     * back, so the text is found by its type rather than by its place. */
    ms_msg_view v;
    uint32_t at = 0;
    for (; at < kestrune_client_message_count(a, conv); at++)
        if (kestrune_client_message_at(a, conv, at, &v) == 0 && v.type == CONTENT_TEXT) break;
    ASSERT_LT(at, kestrune_client_message_count(a, conv));
    // The id and the device of this copy are what the edit, the reaction and the deletes use to
    // name the message.
    const uint64_t first = v.msg_id;
    uint8_t device[32];
    memcpy(device, v.sender_device, 32);
    int mention = 0;
    EXPECT_GE(kestrune_client_conv_unread(b, conv, &mention), 1u);
    EXPECT_EQ(mention, 1);

    ASSERT_EQ(kestrune_client_send_reply(a, conv, sa.user_id.b, first, "a reply"), 0);
    ASSERT_EQ(kestrune_client_edit_message(a, conv, device, first, "hello, edited"), 0);
    ASSERT_EQ(kestrune_client_send_reaction(a, conv, sa.user_id.b, device, first, "thumbsup", 1), 0);
    // Waits for all three at once: the edited mark, the one reaction, and the reply as one more
    // message.
    ASSERT_TRUE(eventually([&] {
        ms_msg_view w;
        if (kestrune_client_find_message(b, conv, sa.user_id.b, first, &w) != 0) return false;
        ms_reaction_count rc[4];
        return w.edited && kestrune_client_get_reactions(b, conv, sa.user_id.b, device, first, rc, 4) == 1 &&
               kestrune_client_message_count(b, conv) >= 4;
    }));

    /* B is a plain member: its delete of A's message is queued but never
     * applied anywhere. */
    EXPECT_EQ(kestrune_client_can_modify_message(b, conv, sa.user_id.b), 0);
    ASSERT_EQ(kestrune_client_delete_message(b, conv, sa.user_id.b, device, first), 0);
    // The sync is queued behind the delete, so an empty queue means that the worker has taken
    // both. The message must still be there at Alice.
    ASSERT_EQ(kestrune_client_request_sync(b), 0);
    ASSERT_TRUE(eventually([&] { return held(b, [&] { return b->queue.queue_count; }) == 0; }));
    ms_msg_view w;
    EXPECT_EQ(kestrune_client_find_message(a, conv, sa.user_id.b, first, &w), 0);
    ASSERT_EQ(kestrune_client_delete_message(a, conv, sa.user_id.b, device, first), 0);
    // Either way of deleting is accepted: the message is gone, or it is still listed with another
    // type.
    EXPECT_TRUE(eventually(
        [&] { return kestrune_client_find_message(b, conv, sa.user_id.b, first, &w) != 0 || w.type != CONTENT_TEXT; }));

    /* Leaving a conversation of our own alone sends one key frame that
     * names nobody and seals no key, so that the server drops us too. */
    uint8_t solo[16];
    ASSERT_EQ(crypto_random_bytes(solo, 16), 0);
    ASSERT_EQ(kestrune_client_create_group(a, solo, key, nullptr, 0), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(a, solo) == 1; }));
    // Counted after the conversation was made, so the one new key frame is the one that leaving
    // sends.
    size_t rekeys = server.received_count(WIRE_FRAME_SHARE_KEY);
    ASSERT_EQ(kestrune_client_leave_conv(a, solo), 0);
    EXPECT_TRUE(eventually([&] { return kestrune_client_conv_kind(a, solo) == -1; }));
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_SHARE_KEY) == rekeys + 1; }));
    // The last key frame names the conversation in item 17. Items 19 and 51 would list members and
    // device boxes, and they have to be missing along with item 18.
    const Frame leave = server.received(WIRE_FRAME_SHARE_KEY).back().frame;
    ASSERT_NE(leave.fixed(17, 16), nullptr);
    EXPECT_EQ(memcmp(leave.fixed(17, 16), solo, 16), 0);
    for (uint8_t tag : {18, 19, 51})
        EXPECT_TRUE(leave.all(tag).empty()) << (int)tag;
}

TEST_F(ApiTest, TheRunLoopNotesTheCatchUpAndSendsAChangedPresenceChoice) {
    kestrune_client *a = signed_in("alice");
    ASSERT_TRUE(a);
    /* The server's catch-up reply reaches the API's contact stamp. */
    EXPECT_TRUE(eventually([&] { return kestrune_client_lookup_pending(a) != 0; }));
    EXPECT_TRUE(eventually([&] { return kestrune_client_seconds_since_contact(a) >= 0; }));
    // The first choice goes out by itself after sign-in. It has to be seen first, so that the
    // higher count later belongs to the change.
    EXPECT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_SET_SHARE_PRESENCE) >= 1; }));
    size_t before = server.received_count(WIRE_FRAME_SET_SHARE_PRESENCE);
    kestrune_client_set_share_presence(a, 0);
    EXPECT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_SET_SHARE_PRESENCE) > before; }));
    // The mark is lowered when the choice has been sent, so it is not sent again by each pass.
    EXPECT_TRUE(eventually([&] { return held(a, [&] { return a->api.presence_unsent; }) == 0u; }));
}

TEST_F(ApiTest, APeerTypesForSixSecondsOnTheApiClock) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    g_now = 2000000;
    cs_typing_news notice{};
    // kind and conv are all that is filled in, so this notice names no sender.
    notice.kind = CS_TYPING_NOTICE;
    notice.conv = conv_id::from(idv(0x11));
    kc_lock(c);
    kc_typing_news_locked(c, notice, user_id{});
    kc_unlock(c);
    const struct {
        uint64_t after;
        uint8_t conv;
        int typing;
    } rows[] = {{0, 0x11, 1},
                {KC_TYPING_SHOWN_MS - 1, 0x11, 1},
                {KC_TYPING_SHOWN_MS - 1, 0x22, 0},
                {KC_TYPING_SHOWN_MS, 0x11, 0}};
    // The time is set from the same start for each row, so the rows do not depend on one another.
    // One millisecond before the limit the peer still types, and at the limit it is over; another
    // conversation shows nothing in between.
    for (const auto &r : rows) {
        g_now = 2000000 + r.after;
        EXPECT_EQ(kestrune_client_peer_typing(c, idv(r.conv)), r.typing) << r.after;
    }
    EXPECT_EQ(kestrune_client_peer_typing(nullptr, idv(0x11)), 0);
}

/* A notice ends with the message or edit of the one the server named, in
 * its conversation; one that names nobody ends with anyone's but our own;
 * each new notice shows again. */
TEST_F(ApiTest, ATypingNoticeEndsWithItsSendersStoredMessage) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    g_now = 3000000;
    const conv_id conv = conv_id::from(idv(0x41)), other = conv_id::from(idv(0x42));
    const user_id bob = user_id::from(idv(0x51)), carol = user_id::from(idv(0x52)), own = user_id::from(idv(0x53));
    const struct {
        const char *what;
        bool named; /* the notice names bob */
        conv_id conv;
        user_id sender;
        int shown;
    } rows[] = {
        {"the typist's message", true, conv, bob, 0},   {"another member's", true, conv, carol, 1},
        {"the typist elsewhere", true, other, bob, 1},  {"nobody named: another's", false, conv, carol, 0},
        {"nobody named: our own", false, conv, own, 1},
    };
    // Each row starts with a new notice, which also shows that one ended by the row before comes
    // up again. Notice and stored message are noted under one hold of the mutex.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        cs_typing_news notice{}, stored{};
        notice.kind = CS_TYPING_NOTICE;
        notice.conv = conv;
        notice.named = r.named ? 1 : 0;
        if (r.named) notice.sender = bob;
        stored.kind = CS_TYPING_STORED;
        stored.conv = r.conv;
        stored.sender = r.sender;
        kc_lock(c);
        kc_typing_news_locked(c, notice, own);
        kc_typing_news_locked(c, stored, own);
        kc_unlock(c);
        EXPECT_EQ(kestrune_client_peer_typing(c, conv.b), r.shown);
    }
}

TEST_F(ApiTest, PeerPresenceNeedsAKnownPeerInThePresenceCopy) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    const uint8_t key[32] = {1};
    kc_lock(c);
    EXPECT_GE(ms_conv_add(c->config.store, idv(0x60)), 0); /* peer 0xB2, online */
    EXPECT_GE(ms_conv_set_identity(c->config.store, idv(0x60), idv(0xB2), key), 0);
    EXPECT_GE(ms_conv_set_kind(c->config.store, idv(0x60), CONV_DIRECT), 0);
    EXPECT_GE(ms_conv_add(c->config.store, idv(0x61)), 0); /* no known peer */
    EXPECT_GE(ms_conv_add(c->config.store, idv(0x62)), 0); /* peer 0xC3, absent from the copy */
    EXPECT_GE(ms_conv_set_identity(c->config.store, idv(0x62), idv(0xC3), key), 0);
    EXPECT_GE(ms_conv_set_kind(c->config.store, idv(0x62), CONV_DIRECT), 0);
    EXPECT_GE(ms_conv_add(c->config.store, idv(0x64)), 0); /* a group whose one other member is 0xB2 */
    EXPECT_GE(ms_conv_set_identity(c->config.store, idv(0x64), idv(0xB2), key), 0);
    EXPECT_GE(ms_conv_set_kind(c->config.store, idv(0x64), CONV_GROUP), 0);
    // The copy is three parallel arrays. 0xB2 is deliberately second, so that an answer taken from
    // the first entry, seen at 7, would be noticed.
    c->presence.presence_count = 2;
    c->presence.presence_ids[0] = user_id::from(idv(0xD4));
    c->presence.presence_online[0] = 1;
    c->presence.presence_seen[0] = 7;
    c->presence.presence_ids[1] = user_id::from(idv(0xB2));
    c->presence.presence_online[1] = 1;
    c->presence.presence_seen[1] = 1234;
    kc_unlock(c);
    // 0x60 is the direct chat with the peer that is online. The others give 0 for both: no known
    // peer, a peer missing from the copy, a conversation not in the store, and a group, though its
    // identity is the same 0xB2.
    const struct {
        uint8_t conv;
        int online;
        uint64_t seen;
    } rows[] = {{0x60, 1, 1234}, {0x61, 0, 0}, {0x62, 0, 0}, {0x63, 0, 0}, {0x64, 0, 0}};
    for (const auto &r : rows) {
        EXPECT_EQ(kestrune_client_peer_presence(c, idv(r.conv)), r.online) << int(r.conv);
        EXPECT_EQ(kestrune_client_peer_last_seen(c, idv(r.conv)), r.seen) << int(r.conv);
    }
}

TEST_F(ApiTest, TheChannelListIsClearedByTheRequestAndReadWithoutConsuming) {
    const int kWait = 20000;
    kestrune_client *c = signed_in("ann");
    ASSERT_NE(c, nullptr);
    /* two open channels of ours, which the server's list shows */
    uint8_t channels[2][16], key[32], other[16];
    memset(other, 0x72, sizeof other);
    for (auto &ch : channels) {
        // Two channels are enough to tell a list cut to one entry from the full one.
        ASSERT_EQ(crypto_random_bytes(ch, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        ASSERT_EQ(kestrune_client_create_channel(c, ch, key, 1, nullptr, 0, nullptr), 0);
    }
    ASSERT_TRUE(round_trip(c)); /* both made at the server */
    ASSERT_EQ(kestrune_client_request_channel_list(c), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_channel_list_ready(c) == 1; }, kWait));
    kestrune_channel_entry out[4];
    // Room for one gives one, and the next read with more room still finds both.
    EXPECT_EQ(kestrune_client_get_channel_list(c, out, 1), 1u);
    EXPECT_EQ(kestrune_client_get_channel_list(c, out, 4), 2u); /* readers do not consume */
    EXPECT_EQ(kestrune_client_channel_listed(c, channels[1]), 1);
    EXPECT_EQ(kestrune_client_channel_listed(c, other), 0);
    /* the next answer waits: what follows is the request's own doing */
    ASSERT_TRUE(round_trip(c));
    // Answers are held before the request, so the empty list seen below cannot be filled by a
    // quick server.
    server.hold_replies(WIRE_FRAME_LIST_CHANNELS);
    EXPECT_EQ(kestrune_client_request_channel_list(c), 0);
    EXPECT_EQ(kestrune_client_channel_list_ready(c), 0);
    EXPECT_EQ(kestrune_client_get_channel_list(c, out, 4), 0u);
    // The channel that was listed a moment ago is no longer reported either, until the new answer
    // is in.
    EXPECT_EQ(kestrune_client_channel_listed(c, channels[0]), 0);
    server.release_replies(WIRE_FRAME_LIST_CHANNELS);
    ASSERT_TRUE(eventually([&] { return kestrune_client_channel_list_ready(c) == 1; }, kWait));
    EXPECT_EQ(kestrune_client_get_channel_list(c, out, 4), 2u);
}

TEST_F(ApiTest, VanishTimerAndOptionMaskAreClearedByTheirPostersAndReadWithoutConsuming) {
    const int kWait = 20000;
    kestrune_client *c = signed_in("ann");
    ASSERT_NE(c, nullptr);
    /* a group of ours with a timer, another with options, as the server answers them */
    uint8_t timed[16], flagged[16], key[32];
    for (uint8_t *g : {timed, flagged}) {
        ASSERT_EQ(crypto_random_bytes(g, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        ASSERT_EQ(kestrune_client_create_group(c, g, key, nullptr, 0), 0);
    }
    ASSERT_TRUE(round_trip(c)); /* both made at the server */
    // A timer of 3600 goes to one group and flags of 5 to the other, so that an answer stored
    // under the wrong conversation shows up in the comparisons.
    ASSERT_EQ(kestrune_client_set_vanish_timer(c, timed, 3600), 0);
    ASSERT_EQ(kestrune_client_set_conv_flags(c, flagged, 5), 0);
    ASSERT_TRUE(round_trip(c)); /* both answers are in */
    int present = 0;
    uint8_t conv[16] = {0};
    uint32_t value = 0;
    // Both answers are read twice with the same result, which shows that reading does not consume
    // them.
    for (int twice = 0; twice < 2; twice++) {
        EXPECT_EQ(kestrune_client_get_vanish_timer(c, &present, conv, &value), 1);
        EXPECT_EQ(present, 1);
        EXPECT_EQ(memcmp(conv, timed, 16), 0);
        EXPECT_EQ(value, 3600u);
        EXPECT_EQ(kestrune_client_get_conv_flags(c, conv, &value), 1);
        EXPECT_EQ(memcmp(conv, flagged, 16), 0);
        EXPECT_EQ(value, 5u);
    }
    /* the requests' answers wait: what follows is the posters' own doing */
    server.hold_replies(WIRE_FRAME_REQUEST_VANISH_TIMER);
    server.hold_replies(WIRE_FRAME_REQUEST_CONV_FLAGS);
    // The four counts are taken while the answers are held, and each may rise by exactly one for
    // its post below.
    const size_t asked_timer = server.received_count(WIRE_FRAME_REQUEST_VANISH_TIMER),
                 asked_flags = server.received_count(WIRE_FRAME_REQUEST_CONV_FLAGS),
                 set_timer = server.received_count(WIRE_FRAME_SET_VANISH_TIMER),
                 set_flags = server.received_count(WIRE_FRAME_SET_CONV_FLAGS);
    EXPECT_EQ(kestrune_client_request_vanish_timer(c, nullptr), 0); /* the account default */
    EXPECT_EQ(kestrune_client_vanish_timer_ready(c), 0);
    EXPECT_EQ(kestrune_client_get_vanish_timer(c, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kestrune_client_request_conv_flags(c, flagged), 0);
    EXPECT_EQ(kestrune_client_conv_flags_ready(c), 0);
    EXPECT_EQ(kestrune_client_set_vanish_timer(c, timed, 60), 0);
    EXPECT_EQ(kestrune_client_set_conv_flags(c, flagged, 1), 0);
    // Flags belong to a conversation, so a null one is refused, whereas the timer accepts null
    // above.
    EXPECT_EQ(kestrune_client_request_conv_flags(c, nullptr), -1);
    ASSERT_TRUE(round_trip(c)); /* the four posted went out, the refused one did not */
    // The round trip has carried the queue to the server, so a missing or doubled frame shows
    // here.
    EXPECT_EQ(server.received_count(WIRE_FRAME_REQUEST_VANISH_TIMER), asked_timer + 1);
    EXPECT_EQ(server.received_count(WIRE_FRAME_REQUEST_CONV_FLAGS), asked_flags + 1);
    EXPECT_EQ(server.received_count(WIRE_FRAME_SET_VANISH_TIMER), set_timer + 1);
    EXPECT_EQ(server.received_count(WIRE_FRAME_SET_CONV_FLAGS), set_flags + 1);
    server.release_replies(WIRE_FRAME_REQUEST_VANISH_TIMER);
    server.release_replies(WIRE_FRAME_REQUEST_CONV_FLAGS);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_flags_ready(c) == 1; }, kWait));
}

}  // namespace

TEST_F(ApiTest, GenerationsRiseWhenConversationsStoredMessagesOrReadMarksChange) {
    EXPECT_EQ(kestrune_client_conv_generation(nullptr), 0u);
    EXPECT_EQ(kestrune_client_message_generation(nullptr), 0u);
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    uint32_t convs = kestrune_client_conv_generation(c), msgs = kestrune_client_message_generation(c);
    // Compares with the last value seen and keeps the new one, so each call answers for the time
    // since the call before. Callers must not skip one, or an earlier change is reported later.
    auto conv_moved = [&] {
        uint32_t now = kestrune_client_conv_generation(c);
        bool moved = now != convs;
        convs = now;
        return moved;
    };
    auto msgs_moved = [&] {
        uint32_t now = kestrune_client_message_generation(c);
        bool moved = now != msgs;
        msgs = now;
        return moved;
    };
    // A new conversation moves its own count and leaves the count of messages alone.
    conv_with(c, 0x70, {0xA1, 0xB2});
    EXPECT_TRUE(conv_moved()); /* a new conversation */
    EXPECT_FALSE(msgs_moved());
    add_message(c, 0x70, 0xB2, 1, 100, CONTENT_TEXT, "first");
    EXPECT_TRUE(msgs_moved());
    kc_lock(c);
    const uint8_t any_device[32] = {0};
    EXPECT_GE(ms_msg_edit(c->config.store, idv(0x70), idv(0xB2), any_device, 1, "changed", 7), 0);
    kc_unlock(c);
    EXPECT_TRUE(msgs_moved());
    EXPECT_FALSE(msgs_moved()); /* a reader does not move it */
    /* A read position moves no stored message: the read marks count it,
     * whether the server moved it or the window read on; a position not
     * past the one held moves nothing. */
    EXPECT_EQ(kestrune_client_read_mark_generation(nullptr), 0u);
    // The position rises to 100 and then 150. The server's 120 lies behind that and the window's
    // 150 is the same again, so neither counts.
    const struct {
        const char *name;
        bool from_server;
        uint64_t position;
        bool moves;
    } marks[] = {
        {"the server's mark", true, 100, true},
        {"the window's position", false, 150, true},
        {"a mark behind it", true, 120, false},
        {"a position behind it", false, 150, false},
    };
    for (const auto &m : marks) {
        SCOPED_TRACE(m.name);
        // Read again for each mark, since the two marks that move it raise the value.
        const uint32_t before = kestrune_client_read_mark_generation(c);
        kc_lock(c);
        if (m.from_server)
            (void)ms_conv_set_read_upto(c->config.store, idv(0x70), m.position);
        else
            (void)ms_conv_note_read_upto(c->config.store, conv_id::from(idv(0x70)), m.position);
        kc_unlock(c);
        EXPECT_EQ(kestrune_client_read_mark_generation(c) != before, m.moves);
        EXPECT_FALSE(msgs_moved());
    }
    (void)conv_moved();
    // The read marks may have moved the count of conversations, so the call just above discards
    // that before the title is changed.
    kc_lock(c);
    EXPECT_EQ(ms_conv_set_title(c->config.store, idv(0x70), "Team"), 0);
    kc_unlock(c);
    EXPECT_TRUE(conv_moved());
    kc_lock(c);
    EXPECT_EQ(ms_conv_delete(c->config.store, idv(0x70)), 0);
    kc_unlock(c);
    EXPECT_TRUE(conv_moved());
}

TEST_F(ApiTest, AskingTheMembersOfAnotherConversationEmptiesTheListAtOnce) {
    kestrune_client *c = offline();
    ASSERT_NE(c, nullptr);
    /* The answer for conversation 0x10, as the run loop leaves it. */
    kc_lock(c);
    // Written by hand in the form an answer leaves: the conversation, one member with its reset
    // mark, and the ready mark.
    memcpy(c->api.members_conv.b, idv(0x10), 16);
    memcpy(c->api.members[0].user_id.b, idv(0xC3), 16);
    c->api.member_reset[0] = 1;
    c->api.member_count = 1;
    c->api.members_ready = 1;
    kc_unlock(c);
    kestrune_member_entry out[2];
    EXPECT_EQ(kestrune_client_member_list_ready(c), 1);
    EXPECT_EQ(kestrune_client_get_member_list(c, out, 2), 1u);
    // No room gives 0 entries, although one is held.
    EXPECT_EQ(kestrune_client_get_member_list(c, out, 0), 0u);
    EXPECT_EQ(kestrune_client_member_was_reset(c, idv(0xC3)), 1);
    EXPECT_EQ(kestrune_client_get_member_list(c, out, 2), 1u); /* readers do not consume */

    // Everything held for 0x10 goes as soon as 0x20 is asked for: list, ready mark and reset mark.
    // Otherwise the window could show the members of one conversation under another.
    ASSERT_EQ(kestrune_client_request_members(c, idv(0x20)), 0);
    EXPECT_EQ(tail(c)->kind, (uint32_t)KC_CMD_REQUEST_MEMBERS);
    EXPECT_EQ(tail(c)->conv[0], 0x20);
    EXPECT_EQ(kestrune_client_member_list_ready(c), 0);
    EXPECT_EQ(kestrune_client_get_member_list(c, out, 2), 0u);
    EXPECT_EQ(kestrune_client_member_was_reset(c, idv(0xC3)), 0);
    EXPECT_EQ(held(c, [&] { return c->api.members_waiting; }), 1u);

    /* Refused with a full queue: emptied, and nothing awaited. */
    fill_queue(c);
    // The wait mark must be down after a refusal, as no answer will come for a request that was
    // not queued.
    EXPECT_EQ(kestrune_client_request_members(c, idv(0x30)), -1);
    EXPECT_EQ(held(c, [&] { return c->api.members_waiting; }), 0u);
    EXPECT_EQ(kestrune_client_request_members(nullptr, idv(0x30)), -1);
    EXPECT_EQ(kestrune_client_request_members(c, nullptr), -1);
    EXPECT_EQ(kestrune_client_member_list_ready(nullptr), 0);
    EXPECT_EQ(kestrune_client_get_member_list(c, nullptr, 2), 0u);
}

/* The run loop stamps a look-up answer with the API's clock: a start-chat
 * look-up of another user is held until the catch-up reply comes or ten
 * seconds pass on that clock. */
TEST_F(ApiTest, TheRunLoopStampsLookUpsOnTheApiClock) {
    kestrune_client *b = signed_in("bob");
    ASSERT_TRUE(b);
    // Both kinds of answer are held before alice signs in, because either could note the contact
    // that ends the hold.
    server.hold_replies(WIRE_FRAME_SYNC); /* no catch-up reply (139) for alice */
    server.hold_replies(WIRE_FRAME_AFTER_SIGNIN);
    kestrune_client *a = signed_in("alice");
    ASSERT_TRUE(a);
    g_now = 5000000;
    kc_lock(a);
    // Set under the mutex, since this client's worker is running and uses the clock.
    a->api.clock_ms = test_clock;
    kc_unlock(a);
    ASSERT_EQ(kestrune_client_lookup_pending(a), 0);
    kestrune_user_record rec;
    ASSERT_EQ(kestrune_client_lookup_user_for_chat(a, "bob"), 0);
    ASSERT_TRUE(eventually([&] { return held(a, [&] { return a->slots.lookup.ready; }) != 0u; }, 20000));
    // The stamp is the test time exactly, so it came from the replaced clock and not from the
    // system's.
    EXPECT_EQ(held(a, [&] { return a->slots.lookup.time; }), 5000000u);
    EXPECT_EQ(kestrune_client_take_lookup_result(a, &rec), 0);
    // One millisecond short of the hold the result is kept back, and the next millisecond gives it
    // out.
    g_now += KC_LOOKUP_HOLD_MS - 1;
    EXPECT_EQ(kestrune_client_take_lookup_result(a, &rec), 0);
    g_now += 1;
    ASSERT_EQ(kestrune_client_take_lookup_result(a, &rec), 1);
    EXPECT_EQ(rec.user_id, held(b, [&] { return b->status.user_id; }));

    // A second look-up at the same time is held again. This time the released answers end the
    // hold.
    ASSERT_EQ(kestrune_client_lookup_user_for_chat(a, "bob"), 0);
    ASSERT_TRUE(eventually([&] { return held(a, [&] { return a->slots.lookup.ready; }) != 0u; }, 20000));
    EXPECT_EQ(kestrune_client_take_lookup_result(a, &rec), 0);
    server.release_replies(WIRE_FRAME_SYNC);
    server.release_replies(WIRE_FRAME_AFTER_SIGNIN);
    ASSERT_TRUE(eventually([&] { return kestrune_client_lookup_pending(a) == 1; }, 20000));
    EXPECT_EQ(kestrune_client_take_lookup_result(a, &rec), 1); /* the clock did not move */
}

namespace {

// Copied while the mutex is held, so the id can be used after it.
Bytes user_of(kestrune_client *x) {
    kc_lock(x);
    Bytes id(x->status.user_id.b, x->status.user_id.b + 16);
    kc_unlock(x);
    return id;
}

Bytes device_of(kestrune_client *x) {
    Bytes id(16);
    kc_lock(x);
    // The id of a device follows from its two public keys, so the test can name a device without
    // asking the server.
    EXPECT_EQ(device_id_derive(x->signin.keys->dh_pub, x->signin.keys->sign_pub, id.data()), 0);
    kc_unlock(x);
    return id;
}

/* The member ids (tag 19) of a key frame, in order, and the device ids of
 * its device boxes (tag 51). */
std::vector<Bytes> listed(const Frame &f) {
    std::vector<Bytes> out;
    for (const Item *it : f.all(19))
        out.push_back(it->value);
    return out;
}
std::vector<Bytes> boxed_devices(const Frame &f) {
    std::vector<Bytes> out;
    // Bytes 16 to 31 of a box are the device id. Items shorter than 32 bytes have none and are
    // left out.
    for (const Item *it : f.all(51))
        if (it->value.size() >= 32) out.emplace_back(it->value.begin() + 16, it->value.begin() + 32);
    return out;
}

Bytes conv_key(kestrune_client *x, const uint8_t conv[16]) {
    uint8_t k[32];
    kc_lock(x);
    int have = x->config.store ? ms_conv_key(x->config.store, conv, k) : 0;
    // An empty result stands for no store or no key. Since it also differs from every real key, a
    // wait for a changed key has to ask for a non-empty one as well when the key might be gone.
    kc_unlock(x);
    return have == 1 ? Bytes(k, k + 32) : Bytes();
}

// Goes through the messages from the oldest on and compares the whole text. The count is read
// once, so a message that arrives meanwhile is found by the next call.
bool has_text(kestrune_client *x, const uint8_t conv[16], const std::string &text) {
    uint32_t n = kestrune_client_message_count(x, conv);
    ms_msg_view v;
    for (uint32_t i = 0; i < n; i++)
        if (kestrune_client_message_at(x, conv, i, &v) == 0 && std::string(v.text, v.text_len) == text) return true;
    return false;
}

}  // namespace

/* Three real clients through the server: A adds C, changes messages that
 * both others see, approves C's join request to a channel, rekeys without
 * B; then C leaves and stays gone. */
TEST_F(ApiTest, AGroupOfThreeAddsApprovesRekeysAndLeavesThroughTheServer) {
    const int kWait = 20000;
    kestrune_client *a = signed_in("alice");
    kestrune_client *b = signed_in("bob");
    kestrune_client *c = signed_in("carol");
    ASSERT_TRUE(a && b && c);
    const Bytes ida = user_of(a), idb = user_of(b), idc = user_of(c);
    kestrune_member_entry mb = member_entry_of(b), mc = member_entry_of(c);
    uint8_t group[16], key[32];
    ASSERT_EQ(crypto_random_bytes(group, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    /* The key frames alice sent after `from`, once `count` of them came. */
    auto alice_keys = [&](size_t from, size_t count) {
        std::vector<Frame> out;
        EXPECT_TRUE(eventually(
            [&] {
                // Each try starts afresh, or frames from the try before would be counted twice.
                out.clear();
                std::vector<Received> r = server.received(WIRE_FRAME_SHARE_KEY);
                // from counts the key frames of all users, while count is for alice's alone, so
                // frames of the others are passed over by their sender.
                for (size_t i = from; i < r.size(); i++)
                    if (r[i].user == "alice") out.push_back(r[i].frame);
                return out.size() >= count;
            },
            kWait));
        return out;
    };

    ASSERT_EQ(kestrune_client_create_group(a, group, key, &mb, 1), 0);
    /* alice learns the members from the server's answer, which may come
     * after bob has the group */
    ASSERT_TRUE(eventually(
        [&] {
            return kestrune_client_conv_member_count(b, group) == 2 && kestrune_client_conv_member_count(a, group) == 2;
        },
        kWait));
    // Taken right before the add, so that key frames from making the group are not among those
    // looked at.
    size_t sent = server.received_count(WIRE_FRAME_SHARE_KEY);
    ASSERT_EQ(kestrune_client_add_member(a, group, &mc), 0);
    std::vector<Frame> adds = alice_keys(sent, 1);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(listed(adds[0]), (std::vector<Bytes>{ida, idb, idc})); /* ours first, the new one last */
    // The newcomer gets the key the group already had; an addition does not change it.
    ASSERT_TRUE(eventually([&] { return conv_key(c, group) == Bytes(key, key + 32); }, kWait));
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(c, group) == 3; }, kWait));

    /* A text, its edit and a reaction, and a second text deleted: B and C see each. */
    uint32_t generation = kestrune_client_message_generation(c);
    ASSERT_EQ(kestrune_client_send_text(a, group, "to both"), 0);
    ASSERT_EQ(kestrune_client_send_text(a, group, "to be deleted"), 0);
    // The second text was sent after the first, so seeing it at both others is the sign to go on.
    ASSERT_TRUE(
        eventually([&] { return has_text(b, group, "to be deleted") && has_text(c, group, "to be deleted"); }, kWait));
    EXPECT_NE(kestrune_client_message_generation(c), generation);
    /* A's messages after the notice that she added C. */
    ms_msg_view v;
    // Leaves the message it found in v, from which the caller takes id and device right after. The
    // next call overwrites it.
    const auto own_at = [&](const std::string &text) {
        for (uint32_t i = 0; kestrune_client_message_at(a, group, i, &v) == 0; i++)
            if (std::string(v.text, v.text_len) == text) return true;
        return false;
    };
    /* named as A knows C: by nothing but her id here */
    char who[KC_PERSON_NAME_SIZE];
    (void)kestrune_client_user_name(a, user_id::from(idc.data()), nullptr, who, sizeof who);
    EXPECT_TRUE(eventually([&] { return has_text(a, group, std::string("You added ") + who); }, kWait));
    ASSERT_TRUE(own_at("to both"));
    const uint64_t first = v.msg_id;
    uint8_t device[32];
    memcpy(device, v.sender_device, 32);
    ASSERT_TRUE(own_at("to be deleted"));
    const uint64_t second = v.msg_id;
    ASSERT_EQ(kestrune_client_edit_message(a, group, device, first, "to both, edited"), 0);
    ASSERT_EQ(kestrune_client_send_reaction(a, group, ida.data(), device, first, "heart", 1), 0);
    ASSERT_EQ(kestrune_client_delete_message(a, group, ida.data(), device, second), 0);
    // Both others must have the edit and the reaction on the first message and the deletion of the
    // second, which may be gone or listed with another type.
    for (kestrune_client *x : {b, c}) {
        EXPECT_TRUE(eventually(
            [&] {
                ms_msg_view w;
                ms_reaction_count rc[2];
                if (kestrune_client_find_message(x, group, ida.data(), first, &w) != 0 || !w.edited) return false;
                if (kestrune_client_get_reactions(x, group, ida.data(), device, first, rc, 2) != 1) return false;
                return kestrune_client_find_message(x, group, ida.data(), second, &w) != 0 || w.type != CONTENT_TEXT;
            },
            kWait))
            << (x == b ? "bob" : "carol");
    }
    EXPECT_EQ(kestrune_client_can_modify_message(b, group, ida.data()), 0);

    /* C asks to join A's closed channel; A's member list shows the request,
     * asking for another conversation's list empties it at once. */
    uint8_t channel[16], channel_key[32];
    ASSERT_EQ(crypto_random_bytes(channel, 16), 0);
    ASSERT_EQ(crypto_random_key(channel_key), 0);
    ASSERT_EQ(kestrune_client_create_channel(a, channel, channel_key, 1, nullptr, 0, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(a, channel) == 1; }, kWait));
    ASSERT_EQ(kestrune_client_join_channel(c, channel), 0);
    // The request for the list must not overtake carol's, so the test waits until the server has
    // her frame.
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_JOIN_CHANNEL) >= 1; }, kWait));
    kestrune_member_entry list[4];
    ASSERT_EQ(kestrune_client_request_members(a, channel), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_member_list_ready(a) == 1; }, kWait));
    // One entry, the member who asked to join; alice herself is not in it.
    ASSERT_EQ(kestrune_client_get_member_list(a, list, 4), 1u);
    EXPECT_EQ(Bytes(list[0].user_id.b, list[0].user_id.b + 16), idc);
    EXPECT_EQ(kestrune_client_member_was_reset(a, idc.data()), 0);
    server.hold_replies(WIRE_FRAME_REQUEST_MEMBERS); /* the answer waits: what follows is the poster's own doing */
    /* A's own scan for join requests may have an answer about the group on
     * the wire already; it answers a request for the same list as well as
     * this one would, so a round trip lets it in first. */
    ASSERT_TRUE(round_trip(a));
    ASSERT_EQ(kestrune_client_request_members(a, group), 0);
    EXPECT_EQ(kestrune_client_member_list_ready(a), 0);
    EXPECT_EQ(kestrune_client_get_member_list(a, list, 4), 0u);
    // The second request has reached the server and its answer is held, so the list must still be
    // empty.
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_REQUEST_MEMBERS) >= 2; }, kWait));
    EXPECT_EQ(kestrune_client_member_list_ready(a), 0);
    server.release_replies(WIRE_FRAME_REQUEST_MEMBERS);
    ASSERT_TRUE(eventually([&] { return kestrune_client_member_list_ready(a) == 1; }, kWait));
    EXPECT_EQ(kestrune_client_get_member_list(a, list, 4), 0u); /* no request waits in the group */

    auto alice_count = [&](uint8_t type) {
        size_t n = 0;
        for (const Received &r : server.received(type))
            n += r.user == "alice";
        return n;
    };
    sent = server.received_count(WIRE_FRAME_SHARE_KEY);
    // Numbers of key frames and envelopes alice has sent up to now. The first of each after these
    // are the ones the approval causes.
    const size_t alice_keys_before = alice_count(17), alice_envs_before = alice_count(7);
    ASSERT_EQ(kestrune_client_approve_join_request(a, channel, &mc), 0);
    std::vector<Frame> approvals = alice_keys(sent, 1);
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(listed(approvals[0]), (std::vector<Bytes>{ida, idc}));
    /* The approval tells the newcomer too, under the key she now holds. */
    ASSERT_TRUE(eventually([&] { return has_text(c, channel, "alice added you"); }, kWait));
    std::vector<Received> all = server.received();
    // The size of the log stands for not found, which no real index can equal.
    size_t key_at = all.size(), notice_at = all.size(), keys_seen = 0, env_seen = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].user != "alice") continue;
        // The counter goes up with each of alice's key frames, so it equals the earlier number
        // exactly at the first new one: after three old frames, the fourth.
        if (all[i].frame.type == 17 && keys_seen++ == alice_keys_before) key_at = i;
        if (all[i].frame.type == 7 && env_seen++ == alice_envs_before) notice_at = i;
    }
    // Without this a missing key frame would leave an index past the end and hide the real failure
    // in the comparison of the order.
    ASSERT_LT(key_at, all.size());
    EXPECT_LT(key_at, notice_at); /* the key, then the notice */

    /* Rekey without B: no box for B, C and A move to the new key, B keeps the old. */
    sent = server.received_count(WIRE_FRAME_SHARE_KEY);
    // The list that comes out has alice and carol. Bob is left out of the member ids and must have
    // no device box either, or he could open the new key.
    ASSERT_EQ(kestrune_client_rekey_without(a, group, idb.data()), 0);
    std::vector<Frame> rekeys = alice_keys(sent, 1);
    ASSERT_EQ(rekeys.size(), 1u);
    EXPECT_EQ(listed(rekeys[0]), (std::vector<Bytes>{ida, idc}));
    const Bytes dev_b = device_of(b), dev_c = device_of(c);
    std::vector<Bytes> boxed = boxed_devices(rekeys[0]);
    EXPECT_EQ(std::count(boxed.begin(), boxed.end(), dev_b), 0);
    EXPECT_EQ(std::count(boxed.begin(), boxed.end(), dev_c), 1);
    ASSERT_TRUE(eventually([&] { return conv_key(a, group) != Bytes(key, key + 32); }, kWait));
    // Kept, because the leaving further down has to replace this key once more.
    const Bytes rekeyed = conv_key(a, group);
    ASSERT_TRUE(eventually([&] { return conv_key(c, group) == rekeyed; }, kWait));
    // Bob still holds the key the group was made with, as nothing carried the new one to him.
    EXPECT_EQ(conv_key(b, group), Bytes(key, key + 32));

    /* C leaves while A remains: its key frame goes first, without C; A moves
     * to that key; the server's answer to it does not bring the group back
     * to C (a later text in the channel shows C read past it). */
    size_t carol_keys = 0;
    for (const Received &r : server.received(WIRE_FRAME_SHARE_KEY))
        carol_keys += r.user == "carol";
    // Leaving sends a key frame from carol, counted by sender so that alice's frames do not end
    // the wait.
    ASSERT_EQ(kestrune_client_leave_conv(c, group), 0);
    ASSERT_TRUE(eventually(
        [&] {
            size_t n = 0;
            for (const Received &r : server.received(WIRE_FRAME_SHARE_KEY))
                n += r.user == "carol";
            return n > carol_keys;
        },
        kWait));
    // Asks for a key as well as a different one, since a lost key would also differ from the last.
    ASSERT_TRUE(eventually([&] { return conv_key(a, group) != rekeyed && !conv_key(a, group).empty(); }, kWait));
    std::vector<Received> carols;
    for (const Received &r : server.received(WIRE_FRAME_SHARE_KEY))
        if (r.user == "carol") carols.push_back(r);
    // The last of carol's key frames names alice alone: bob was removed before, and carol leaves
    // herself out.
    EXPECT_EQ(listed(carols.back().frame), (std::vector<Bytes>{ida}));
    ASSERT_EQ(kestrune_client_send_text(a, channel, "after the leave"), 0);
    ASSERT_TRUE(eventually([&] { return has_text(c, channel, "after the leave"); }, kWait));
    // -1 means that carol no longer holds the group, although traffic after her leave has reached
    // her.
    EXPECT_EQ(kestrune_client_conv_kind(c, group), -1);
}
