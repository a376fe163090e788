/* Key frames of real clients whose member lists are out of date, on the
 * protocol test server: a member who was away while the group changed and
 * leaves from the list their device still holds takes only themself out
 * (the removed member stays out, the one added meanwhile stays in, and
 * reads the group again once the others answered for the key the leaver
 * did not seal to them), and a group deleted for everyone is not made again
 * by a device that missed the deletion. */
#include <string.h>

#include <set>

#include "client_member_entry.h"
#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "msg_members.h"
#include "wire_frames.h"

namespace {

class ClientGroupListsTest : public ClientDevicesTest {
protected:
    /* The key frames a user's connections sent for the conversation. */
    size_t key_frames(const std::string &user, const uint8_t conv[16]) {
        return sent_for(WIRE_FRAME_SHARE_KEY, user, conv) + sent_for(WIRE_FRAME_CREATE_CONV, user, conv) +
               sent_for(WIRE_FRAME_CREATE_CHANNEL, user, conv);
    }
    /* The device loses its network and its connection ends at the server. */
    void away(kestrune_client *c, const char *user) {
        kestrune_client_set_network(c, 0);
        server.drop(Target::user_name(user), true);
        ASSERT_TRUE(eventually([&] { return strstr(status(c).text, "No network") != nullptr; }));
    }
    /* Alice made a group of Alice, Bob and Carol. While Bob is away she
     * removes Carol and adds Dave: Bob's device still lists Alice, Bob and
     * Carol, and has not heard of the new key. */
    void changed_while_away(kestrune_client *alice, kestrune_client *bob, kestrune_client *carol, kestrune_client *dave,
                            uint8_t group[16]) {
        const Bytes a = id_of(alice), b = id_of(bob), c = id_of(carol), d = id_of(dave);
        ASSERT_NO_FATAL_FAILURE(group_of(alice, {bob, carol}, group));
        ASSERT_TRUE(eventually([&] { return members(alice, group) == std::set<Bytes>{a, b, c}; }, 20000));
        ASSERT_NO_FATAL_FAILURE(away(bob, "bob"));
        ASSERT_EQ(kestrune_client_rekey_without(alice, group, c.data()), 0);
        ASSERT_TRUE(eventually([&] { return members(alice, group) == std::set<Bytes>{a, b}; }, 20000));
        const kestrune_member_entry dave_entry = member_entry_of(dave);
        ASSERT_EQ(kestrune_client_add_member(alice, group, &dave_entry), 0);
        ASSERT_TRUE(eventually([&] { return members(alice, group) == std::set<Bytes>{a, b, d}; }, 20000));
        ASSERT_TRUE(eventually([&] { return has_key(dave, group); }, 20000));
        ASSERT_EQ(members(bob, group), (std::set<Bytes>{a, b, c})) << "bob's device heard of the changes";
    }
};

/* Alice made a group of Alice, Bob and Carol. While Bob is away she removes
 * Carol and adds Dave. Bob, still away, leaves: his device's list names
 * Alice and Carol, not Dave. The leave takes Bob out and nobody else in or
 * out: the group the server lists to Alice and to Dave is Alice and Dave. */
TEST_F(ClientGroupListsTest, ALeaveFromAnOutOfDateListTakesOutTheLeaverOnly) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    kestrune_client *carol = device("carol", "carol-1", 1);
    kestrune_client *dave = device("dave", "dave-1", 1);
    ASSERT_TRUE(alice && bob && carol && dave);
    const Bytes a = id_of(alice), d = id_of(dave);
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(changed_while_away(alice, bob, carol, dave, group));
    const size_t sent = key_frames("bob", group);
    ASSERT_EQ(kestrune_client_leave_conv(bob, group), 0);
    kestrune_client_set_network(bob, 1);
    ASSERT_TRUE(eventually([&] { return key_frames("bob", group) == sent + 1; }, 20000));

    /* Their syncs are answered after Bob's leave: what they list is the group. */
    for (kestrune_client *x : {alice, dave})
        ASSERT_EQ(kestrune_client_request_sync(x), 0);
    EXPECT_TRUE(eventually([&] { return members(alice, group) == std::set<Bytes>{a, d}; }, 20000));
    EXPECT_TRUE(eventually([&] { return members(dave, group) == std::set<Bytes>{a, d}; }, 20000));
}

/* The same leave: Bob's new key is sealed to Alice and Carol, not to Dave,
 * whose device holds the key of Dave's addition and asks the members for
 * the new one. Alice's first text under Bob's key reaches Dave before the
 * answer does (Dave's ask waits unread at the server): it does not open,
 * and holds the group's mark back. Alice's answer brings the key and with it
 * the text again, without a sync asked for (an engine without a window asks
 * for none), and Dave reads it once. */
TEST_F(ClientGroupListsTest, AMemberAddedWhileTheLeaverWasAwayReadsTheGroupAfterTheLeave) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    kestrune_client *carol = device("carol", "carol-1", 1);
    kestrune_client *dave = device("dave", "dave-1", 1);
    ASSERT_TRUE(alice && bob && carol && dave);
    const Bytes a = id_of(alice), d = id_of(dave);
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(changed_while_away(alice, bob, carol, dave, group));
    const Bytes added = key_of(dave, group);

    server.stop_reading(Target::user_name("dave"));
    const size_t sent = key_frames("bob", group);
    ASSERT_EQ(kestrune_client_leave_conv(bob, group), 0);
    kestrune_client_set_network(bob, 1);
    ASSERT_TRUE(eventually([&] { return key_frames("bob", group) == sent + 1; }, 20000));
    ASSERT_TRUE(eventually([&] { return members(alice, group) == std::set<Bytes>{a, d}; }, 20000));
    ASSERT_TRUE(eventually([&] { return members(dave, group) == std::set<Bytes>{a, d}; }, 20000));
    ASSERT_NE(key_of(alice, group), added) << "alice holds bob's key";
    ASSERT_EQ(key_of(dave, group), added);

    /* alice's texts dave holds, her notice that she added him aside */
    const auto from_alice = [&] {
        std::vector<std::string> out;
        for (const std::string &t : texts(dave, group, a.data()))
            if (t != "alice added you") out.push_back(t);
        return out;
    };
    const std::string text = "after bob left";
    ASSERT_EQ(kestrune_client_send_text(alice, group, text.c_str()), 0);
    ASSERT_TRUE(eventually(
        [&] {
            return locked(dave, [&] {
                return dave->config.store && ms_conv_received_frozen(dave->config.store, conv_id::from(group)) == 1;
            });
        },
        20000))
        << "the text did not reach dave before the key";
    EXPECT_TRUE(from_alice().empty());

    server.stop_reading(Target::user_name("dave"), false);
    ASSERT_TRUE(eventually([&] { return key_of(dave, group) == key_of(alice, group); }, 20000))
        << "dave's ask was not answered";
    ASSERT_TRUE(eventually([&] { return !from_alice().empty(); }, 20000))
        << "the text that came before the key stays unread";
    EXPECT_EQ(from_alice(), std::vector<std::string>{text});
}

/* Bob shares the key of his group with Alice and Bob while that share waits
 * unread at the server, and Alice leaves meanwhile with a new key sealed to
 * Bob, which he takes. The server takes Bob's share after her leave: she is
 * in again under the key he shared, which is no longer his. He shares his
 * current key with the members the server lists, and his next text reaches
 * her. So too when, before her leave, the server tells Bob the group's key
 * once more, as the answer to a sync it read before his share does: that is
 * not the answer to his share. */
TEST_F(ClientGroupListsTest, AKeyShareTheServerTakesAfterANewerKeyIsSharedAgain) {
    set_log_file_fd(stderr);
    struct Case {
        const char *name;
        bool repeated; /* the group's key is told again before the leave */
    };
    const Case cases[] = {{"the share's answer only", false}, {"the key told again first", true}};
    int round = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string n = std::to_string(round++);
        kestrune_client *alice = device(("alice" + n).c_str(), ("alice-" + n).c_str(), 1);
        kestrune_client *bob = device(("bob" + n).c_str(), ("bob-" + n).c_str(), 1);
        ASSERT_TRUE(alice && bob);
        const Bytes a = id_of(alice), b = id_of(bob);
        uint8_t group[16];
        ASSERT_NO_FATAL_FAILURE(group_of(bob, {alice}, group));
        ASSERT_TRUE(eventually([&] { return members(bob, group) == std::set<Bytes>{a, b}; }, 20000));
        const Bytes shared = key_of(bob, group);

        server.stop_reading(Target::user_name("bob" + n));
        const size_t sent = key_frames("bob" + n, group);
        const kestrune_member_entry alice_entry = member_entry_of(alice);
        ASSERT_EQ(kestrune_client_add_member(bob, group, &alice_entry), 0);
        /* the worker sent the share once it took the command */
        ASSERT_TRUE(eventually([&] { return locked(bob, [&] { return bob->queue.queue_head == nullptr; }); }, 20000));
        if (k.repeated) {
            /* what the server held for Bob's device before it read the share */
            uint8_t box[80];
            size_t boxed = 0;
            const int kind = locked(bob, [&] { return ms_conv_kind(bob->config.store, group); });
            ASSERT_EQ(
                locked(bob, [&] { return crypto_seal(bob->signin.keys->dh_pub, shared.data(), 32, box, 80, &boxed); }),
                0);
            ASSERT_GE(kind, 0);
            server.push(Target::user_name("bob" + n), WIRE_FRAME_CONV_INFO,
                        Writer().put(17, group, 16).put(18, box, boxed).u8(38, (uint8_t)kind).bytes());
        }
        ASSERT_EQ(kestrune_client_leave_conv(alice, group), 0);
        ASSERT_TRUE(eventually(
            [&] { return key_of(bob, group) != shared && members(bob, group) == std::set<Bytes>{b}; }, 20000))
            << "bob never took the key of alice's leave";
        server.stop_reading(Target::user_name("bob" + n), false);
        ASSERT_TRUE(eventually([&] { return key_frames("bob" + n, group) >= sent + 1; }, 20000));

        ASSERT_TRUE(eventually(
            [&] { return !key_of(bob, group).empty() && key_of(alice, group) == key_of(bob, group); }, 20000))
            << "alice and bob hold different keys";
        EXPECT_NE(key_of(bob, group), shared) << "bob went back to the key alice's leave replaced";
        EXPECT_EQ(members(bob, group), (std::set<Bytes>{a, b}));
        ASSERT_EQ(kestrune_client_send_text(bob, group, "after the share"), 0);
        EXPECT_TRUE(eventually([&] { return !texts(alice, group, b.data()).empty(); }, 20000));
    }
}

/* Alice, Bob and Carol share a group, and two new keys are made at once:
 * Bob's waits unread at the server while the other one (Alice's rekey, or
 * Carol's leave that Bob's own key leaves her out of) reaches the others:
 * Bob takes Alice's, not Carol's (his removal of her waits). The server
 * reads Bob's key after the other: it is the group's key then, and everyone
 * left ends on it and reads the others' next texts. */
TEST_F(ClientGroupListsTest, TwoNewKeysAtOnceSettleOnTheOneTheServerTookLast) {
    set_log_file_fd(stderr);
    struct Case {
        const char *name;
        bool carol_leaves; /* else Alice rekeys and Bob rekeys with everyone */
    };
    const Case cases[] = {{"alice rekeys", false}, {"carol leaves", true}};
    int round = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string n = std::to_string(round++);
        kestrune_client *alice = device(("alice" + n).c_str(), ("alice-" + n).c_str(), 1);
        kestrune_client *bob = device(("bob" + n).c_str(), ("bob-" + n).c_str(), 1);
        kestrune_client *carol = device(("carol" + n).c_str(), ("carol-" + n).c_str(), 1);
        ASSERT_TRUE(alice && bob && carol);
        const Bytes a = id_of(alice), b = id_of(bob), c = id_of(carol);
        uint8_t group[16];
        ASSERT_NO_FATAL_FAILURE(group_of(alice, {bob, carol}, group));
        for (kestrune_client *x : {alice, bob, carol})
            ASSERT_TRUE(eventually([&] { return members(x, group) == std::set<Bytes>{a, b, c}; }, 20000));
        const Bytes first = key_of(alice, group);

        server.stop_reading(Target::user_name("bob" + n));
        const size_t sent = key_frames("bob" + n, group);
        if (k.carol_leaves) {
            ASSERT_EQ(kestrune_client_rekey_without(bob, group, c.data()), 0);
        } else {
            const kestrune_member_entry others[] = {member_entry_of(alice), member_entry_of(carol)};
            ASSERT_EQ(kestrune_client_post_rekey(bob, group, others, 2), 0);
        }
        ASSERT_TRUE(eventually([&] { return !key_of(bob, group).empty() && key_of(bob, group) != first; }, 20000));
        const Bytes bobs = key_of(bob, group);
        if (k.carol_leaves) {
            ASSERT_EQ(kestrune_client_leave_conv(carol, group), 0);
        } else {
            const kestrune_member_entry others[] = {member_entry_of(bob), member_entry_of(carol)};
            ASSERT_EQ(kestrune_client_post_rekey(alice, group, others, 2), 0);
        }
        /* Bob, whose own removal of Carol waits, takes no key of hers:
         * she is out by his records, and she knows the key she made. */
        ASSERT_TRUE(eventually(
            [&] {
                const Bytes other = key_of(alice, group);
                return other != first && other != bobs && key_of(bob, group) == (k.carol_leaves ? bobs : other);
            },
            20000))
            << (k.carol_leaves ? "alice never took carol's key" : "bob never took the other key");
        server.stop_reading(Target::user_name("bob" + n), false);
        ASSERT_TRUE(eventually([&] { return key_frames("bob" + n, group) >= sent + 1; }, 20000));

        std::vector<kestrune_client *> bobs_readers = {alice};
        if (!k.carol_leaves) bobs_readers.push_back(carol);
        std::vector<kestrune_client *> left = bobs_readers;
        left.push_back(bob);
        ASSERT_TRUE(eventually(
            [&] {
                for (kestrune_client *x : left)
                    if (key_of(x, group) != bobs) return false;
                return true;
            },
            20000))
            << "the members do not all hold the key the server took last";
        const std::set<Bytes> expected = k.carol_leaves ? std::set<Bytes>{a, b} : std::set<Bytes>{a, b, c};
        for (kestrune_client *x : left)
            EXPECT_TRUE(eventually([&] { return members(x, group) == expected; }, 20000));
        ASSERT_EQ(kestrune_client_send_text(bob, group, "from bob"), 0);
        ASSERT_EQ(kestrune_client_send_text(alice, group, "from alice"), 0);
        EXPECT_TRUE(eventually([&] { return !texts(bob, group, a.data()).empty(); }, 20000));
        for (kestrune_client *x : bobs_readers)
            EXPECT_TRUE(eventually([&] { return texts(x, group, b.data()).size() == 1; }, 20000));
    }
}

/* Bob's device sends a key frame that would make a group of his and
 * Alice's again under its id, and the server reads it only after Alice
 * deleted the group for everyone: the server refuses it, Bob's device
 * no longer lists the group after its sync, and Alice never hears of it
 * again. */
TEST_F(ClientGroupListsTest, AGroupDeletedForEveryoneIsNotMadeAgain) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice && bob);
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(group_of(alice, {bob}, group));

    /* Bob's key frame waits unread at the server while Alice deletes. */
    server.stop_reading(Target::user_name("bob"));
    const size_t sent = key_frames("bob", group);
    uint8_t key[32];
    ASSERT_EQ(crypto_random_key(key), 0);
    const kestrune_member_entry alice_entry = member_entry_of(alice);
    ASSERT_EQ(kestrune_client_create_group(bob, group, key, &alice_entry, 1), 0);
    crypto_wipe(key, sizeof(key));
    ASSERT_EQ(kestrune_client_delete_conv_for_all(alice, group), 0);
    ASSERT_TRUE(eventually([&] { return !knows(alice, group); }, 20000));
    server.stop_reading(Target::user_name("bob"), false);
    ASSERT_TRUE(eventually([&] { return key_frames("bob", group) == sent + 1; }, 20000));

    ASSERT_EQ(kestrune_client_request_sync(bob), 0);
    EXPECT_TRUE(eventually([&] { return !listed(bob, group); }, 20000)) << "the deleted group is back for bob";
    /* Alice's sync is answered after Bob's key frame, and a group it made
     * again would have reached her before that answer; a round trip behind
     * the sync shows the answer read. */
    auto alice_syncs = [&] {
        size_t n = 0;
        for (const Received &r : server.received(WIRE_FRAME_SYNC))
            n += r.user == "alice";
        return n;
    };
    const size_t before = alice_syncs();
    ASSERT_EQ(kestrune_client_request_sync(alice), 0);
    ASSERT_TRUE(server.wait_for([&] { return alice_syncs() > before; }, 20000));
    ASSERT_TRUE(round_trip(alice));
    EXPECT_FALSE(knows(alice, group)) << "the deleted group is back for alice";
    EXPECT_FALSE(listed(alice, group));
}

}  // namespace
