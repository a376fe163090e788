/* Groups of real clients on the protocol test server hold together: a
 * member's new device that asks for the key gets it without anybody being
 * dropped, a member who leaves stays out through reconnects and server
 * restarts while the others keep talking, a group left, also alone, stays
 * left on every device of the leaver, texts a lost connection left "not
 * confirmed", or a killed client left "sent", reach every member once, and
 * a group is deleted for everyone only by its admins and moderators, which
 * a device that was away then hears of, a channel left on one device is
 * offered again on another and joined again there, a chat started after
 * a direct chat was deleted for everyone is a new one, a rename holds also
 * for a member left alone, a member added back holds the title the group
 * has then, a group of two made from a look-up answer used before reaches
 * the other, our new key answered only after a reconnect, or lost
 * with the connection before the server read it, keeps the group on one
 * key, and a member added to a group of two reads what follows. */
#include <string.h>

#include <array>
#include <vector>

#include "client_member_entry.h"
#include "envelope.h"
#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "msg_files.h"
#include "msg_hidden.h"
#include "msg_left.h"
#include "msg_members.h"
#include "pair_sessions.h"
#include "session_records.h"
#include "wire_frames.h"

namespace {

class ClientGroupsTest : public ClientDevicesTest {
protected:
    static uint32_t members(kestrune_client *c, const uint8_t conv[16]) {
        return locked(c, [&] { return c->config.store ? ms_conv_member_count(c->config.store, conv) : 0u; });
    }
    static size_t devices_of(kestrune_client *c, const uint8_t conv[16], const uint8_t user[16]) {
        uint8_t x[CS_USER_DEVICES][32];
        return locked(c, [&] {
            return c->config.store
                       ? ms_conv_member_devices(c->config.store, conv, user, &x[0][0], nullptr, CS_USER_DEVICES)
                       : 0;
        });
    }
    static bool holds(kestrune_client *c, const uint8_t conv[16], const std::string &text) {
        for (const std::string &t : texts(c, conv))
            if (t == text) return true;
        return false;
    }
    /* Alice, Bob and Carol, each on a first device, and a group of the
     * three that Alice made: its id into group, once Bob and Carol hold its
     * key. */
    void three_in_a_group(kestrune_client *&alice, kestrune_client *&bob, kestrune_client *&carol, uint8_t group[16]) {
        set_log_file_fd(stderr);
        alice = device("alice", "alice-1", 1);
        bob = device("bob", "bob-1", 1);
        carol = device("carol", "carol-1", 1);
        ASSERT_TRUE(alice && bob && carol);
        uint8_t key[32];
        ASSERT_EQ(crypto_random_bytes(group, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        const kestrune_member_entry others[2] = {member_entry_of(bob), member_entry_of(carol)};
        ASSERT_EQ(kestrune_client_create_group(alice, group, key, others, 2), 0);
        ASSERT_TRUE(eventually([&] { return has_key(bob, group) && has_key(carol, group); }, 20000));
    }
    /* A group of the creator and one other, made as the group screen
     * makes it: after looking the other up, so that a group of two opens
     * device pairs with the other at once. */
    void group_of_two(kestrune_client *creator, kestrune_client *other, const char *other_name, uint8_t group[16]) {
        const kestrune_member_entry them = member_entry_of(other);
        /* an earlier answer names prekeys that are used up by now */
        kestrune_user_record earlier;
        while (kestrune_client_take_lookup_result(creator, &earlier) == 1) {
        }
        ASSERT_EQ(kestrune_client_lookup_user(creator, other_name), 0);
        ASSERT_TRUE(eventually([&] {
            return locked(creator, [&] {
                return creator->slots.lookup.ready && creator->slots.lookup.record.valid &&
                       creator->slots.lookup.record.user_id == them.user_id;
            });
        }));
        uint8_t key[32];
        ASSERT_EQ(crypto_random_bytes(group, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        ASSERT_EQ(kestrune_client_create_group(creator, group, key, &them, 1), 0);
        ASSERT_TRUE(eventually([&] { return has_key(other, group) && pairs(creator, group) > 0; }, 20000));
    }
    /* The device's current key of the conversation (empty when none). */
    static Bytes key_of(kestrune_client *c, const uint8_t conv[16]) {
        uint8_t key[32];
        Bytes out;
        if (locked(c, [&] { return c->config.store && ms_conv_key(c->config.store, conv, key) == 1; }))
            out.assign(key, key + 32);
        crypto_wipe(key, sizeof(key));
        return out;
    }
    /* A new key for the others in the conversation, from the client's own list. */
    static int rekey(kestrune_client *c, const uint8_t conv[16]) {
        std::vector<kestrune_member_entry> others(64);
        size_t n = kestrune_client_list_members(c, conv, nullptr, others.data(), others.size());
        return n ? kestrune_client_post_rekey(c, conv, others.data(), n) : -1;
    }
    static size_t pairs(kestrune_client *c, const uint8_t conv[16]) {
        uint8_t devices[8][32];
        return locked(c,
                      [&] { return c->config.store ? ms_list_ratchet_devices(c->config.store, conv, devices, 8) : 0; });
    }
    /* Our copy of a text in a conversation: its id and delivery state ({0,
     * -1} when none). */
    static std::pair<uint64_t, int> own_copy(kestrune_client *c, const uint8_t conv[16], const std::string &text) {
        return locked(c, [&] {
            ms_msg_view v;
            for (uint32_t i = 0; ms_msg_at(c->config.store, conv, i, &v) == 0; i++)
                if (std::string(v.text, v.text_len) == text) return std::make_pair(v.msg_id, (int)v.state);
            return std::make_pair((uint64_t)0, -1);
        });
    }
    /* How often a reader's window shows the text. */
    static size_t shown(kestrune_client *c, const uint8_t conv[16], const std::string &text) {
        size_t n = 0;
        for (const std::string &t : texts(c, conv))
            n += t == text;
        return n;
    }
    /* The copies of a message the server holds. */
    size_t stored(const uint8_t conv[16], uint64_t id) {
        size_t n = 0;
        for (const Envelope &e : server.envelopes(Bytes(conv, conv + 16)))
            n += e.message_id == id;
        return n;
    }
    /* The three in a group, and Alice's new key taken by her and sent, but
     * left unread at the server (it stops reading her); the key before. */
    void alices_new_key_unread(kestrune_client *&alice, kestrune_client *&bob, kestrune_client *&carol,
                               uint8_t group[16], Bytes &first) {
        ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
        first = key_of(alice, group);
        server.stop_reading(Target::user_name("alice"));
        ASSERT_EQ(rekey(alice, group), 0);
        ASSERT_TRUE(eventually([&] { return key_of(alice, group) != first; }, 20000));
    }
    /* Alice leaves the network and her connection ends at the server. */
    void cut_alice(kestrune_client *alice) {
        kestrune_client_set_network(alice, 0);
        server.drop(Target::user_name("alice"), true);
        ASSERT_TRUE(eventually([&] { return strstr(status(alice).text, "No network") != nullptr; }));
    }
    /* Every text reaches every reader. */
    void expect_everywhere(const std::vector<std::pair<kestrune_client *, std::string>> &readers,
                           const uint8_t conv[16], const std::vector<std::string> &sent) {
        for (const auto &r : readers) {
            for (const std::string &t : sent) {
                SCOPED_TRACE(r.second + " reads \"" + t + "\"");
                EXPECT_TRUE(eventually([&] { return holds(r.first, conv, t); }, 30000));
            }
        }
    }
};

/* Carol's new device has no copy of the group's key and asks for it: the
 * answer gives it the key and keeps Alice, Bob and Carol in the group. */
TEST_F(ClientGroupsTest, AKeyAnswerKeepsEveryMember) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));

    /* Carol's first device is away: her new one can only ask the members. */
    free_client(carol);
    /* Its first request reaches no member (both are away meanwhile); once
     * they are back and list the device (after a sync), its next
     * connection asks again. */
    const std::pair<kestrune_client *, const char *> away[] = {{alice, "alice"}, {bob, "bob"}};
    for (const auto &m : away) {
        kestrune_client_set_network(m.first, 0);
        server.drop(Target::user_name(m.second), true);
        ASSERT_TRUE(eventually([&] { return strstr(status(m.first).text, "No network") != nullptr; }));
    }
    kestrune_client *carol2 = device("carol", "carol-2", 0);
    ASSERT_NE(carol2, nullptr);
    ASSERT_TRUE(eventually([&] { return sent_for(64, "carol", group) >= 1; }, 20000));
    const Bytes carol_id = bytes_of(member_entry_of(carol2).user_id.b, 16);
    for (const auto &m : away) {
        kestrune_client_set_network(m.first, 1);
        ASSERT_TRUE(eventually(
            [&] {
                (void)kestrune_client_request_sync(m.first);
                return devices_of(m.first, group, carol_id.data()) == 2;
            },
            20000));
    }
    server.drop(Target::user_name("carol"));
    ASSERT_TRUE(eventually([&] { return has_key(carol2, group); }, 40000));
    EXPECT_GE(sent_for(64, "carol", group), 2u) << "the new device got the key without asking";
    carol = device("carol", "carol-1", 0);
    ASSERT_NE(carol, nullptr);

    const std::vector<std::string> sent = {"from alice after the answer", "from bob after the answer"};
    ASSERT_EQ(kestrune_client_send_text(alice, group, sent[0].c_str()), 0);
    ASSERT_EQ(kestrune_client_send_text(bob, group, sent[1].c_str()), 0);
    expect_everywhere({{alice, "alice"}, {bob, "bob"}, {carol, "carol-1"}, {carol2, "carol-2"}}, group, sent);
    for (kestrune_client *c : {alice, bob, carol, carol2})
        EXPECT_EQ(members(c, group), 3u);
}

/* Alice, Bob and Carol talk; Carol leaves; Alice and Bob keep talking
 * through two server restarts while Carol's client reconnects (and once
 * starts again on its store): every text reaches Alice and Bob, Carol gets
 * nothing new, never asks for the key and holds none again. */
TEST_F(ClientGroupsTest, AMemberWhoLeftStaysOutThroughRestarts) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));

    const std::vector<std::string> before = {"alice before", "bob before", "carol before"};
    ASSERT_EQ(kestrune_client_send_text(alice, group, before[0].c_str()), 0);
    ASSERT_EQ(kestrune_client_send_text(bob, group, before[1].c_str()), 0);
    ASSERT_EQ(kestrune_client_send_text(carol, group, before[2].c_str()), 0);
    expect_everywhere({{alice, "alice"}, {bob, "bob"}, {carol, "carol"}}, group, before);

    /* Carol leaves: the others see two members at once, without reconnecting. */
    ASSERT_EQ(kestrune_client_leave_conv(carol, group), 0);
    ASSERT_TRUE(eventually([&] { return !knows(carol, group); }, 20000));
    EXPECT_TRUE(locked(carol, [&] { return ms_conv_was_left(carol->config.store, conv_id::from(group)) == 1; }));
    EXPECT_TRUE(eventually([&] { return members(alice, group) == 2 && members(bob, group) == 2; }, 20000))
        << "alice lists " << members(alice, group) << ", bob " << members(bob, group);

    std::vector<std::string> after;
    for (int round = 0; round < 3; round++) {
        const std::string a = "alice after " + std::to_string(round), b = "bob after " + std::to_string(round);
        after.push_back(a);
        after.push_back(b);
        ASSERT_EQ(kestrune_client_send_text(alice, group, a.c_str()), 0);
        ASSERT_EQ(kestrune_client_send_text(bob, group, b.c_str()), 0);
        expect_everywhere({{alice, "alice"}, {bob, "bob"}}, group, {a, b});
        if (round == 0) {
            ASSERT_TRUE(server.restart());
        } else if (round == 1) {
            /* Carol's client starts again on its store, then the server restarts. */
            free_client(carol);
            carol = device("carol", "carol-1", 0);
            ASSERT_NE(carol, nullptr);
            ASSERT_TRUE(server.restart());
        }
        /* A text handed to a connection the restart is closing stays "not
         * confirmed" (it is not sent again): the next ones go once every
         * client signed in again on the restarted server. */
        ASSERT_TRUE(server.wait_for(
            [&] {
                size_t in = 0;
                for (const ConnInfo &ci : server.connections())
                    in += ci.signed_in && (ci.user == "alice" || ci.user == "bob" || ci.user == "carol");
                return in >= 3;
            },
            20000));
    }
    expect_everywhere({{alice, "alice"}, {bob, "bob"}}, group, after);
    /* a last text after everyone is back, and a round trip for a straggler to arrive */
    ASSERT_EQ(kestrune_client_send_text(alice, group, "the last one"), 0);
    expect_everywhere({{alice, "alice"}, {bob, "bob"}}, group, {"the last one"});
    ASSERT_EQ(kestrune_client_request_sync(carol), 0);
    ASSERT_TRUE(round_trip(carol)); /* the sync's answer is in */

    EXPECT_FALSE(knows(carol, group));
    EXPECT_TRUE(texts(carol, group).empty());
    EXPECT_EQ(sent_for(64, "carol", group), 0u) << "carol asked for the key of the group she left";
    EXPECT_TRUE(locked(carol, [&] { return ms_conv_was_left(carol->config.store, conv_id::from(group)) == 1; }));
    EXPECT_EQ(members(alice, group), 2u);
    EXPECT_EQ(members(bob, group), 2u);
    /* what Alice and Bob sent after the leave went to a key Carol never held:
     * no key distribution after hers sealed a copy to her */
    const kestrune_member_entry carol_entry = member_entry_of(carol);
    bool leave_seen = false;
    for (const Received &r : server.received(WIRE_FRAME_SHARE_KEY)) {
        const uint8_t *c = r.frame.fixed(17, 16);
        if (!c || memcmp(c, group, 16) != 0) continue;
        if (r.user == "carol") {
            leave_seen = true;
            continue;
        }
        if (!leave_seen) continue;
        for (const Item *it : r.frame.all(19))
            EXPECT_NE(Bytes(it->value), bytes_of(carol_entry.user_id.b, 16)) << r.user << " sealed the key to carol";
    }
    EXPECT_TRUE(leave_seen);
}

/* Alice leaves a group in three standings: alone in a group of her own,
 * the last one after Bob left, and beside Bob who stays. Each time her
 * device that left deletes the group, her other device that is online
 * drops it from the list at once, and one that was away drops it when it
 * signs in again (both keep what they stored: only the user deletes local
 * history); after a server restart and a new sign-in none of them lists it,
 * the device that left holds no message of it, and none gets a later one.
 * Bob keeps the group he stayed in, and adding Alice to it again lists it
 * again on all three. */
TEST_F(ClientGroupsTest, ALeftGroupStaysLeftOnEveryDeviceOfTheLeaver) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    ASSERT_NE(alice, nullptr);
    kestrune_client *alice2 = device("alice", "alice-2", 0);
    kestrune_client *away = device("alice", "alice-3", 0);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice2 && away && bob);
    struct Case {
        const char *name;
        bool bob_joins, bob_leaves_first;
        uint8_t group[16];
    } cases[] = {{"alone", false, false, {}}, {"after bob left", true, true, {}}, {"beside bob", true, false, {}}};
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        uint8_t key[32];
        ASSERT_EQ(crypto_random_bytes(k.group, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        const kestrune_member_entry others[1] = {member_entry_of(bob)};
        ASSERT_EQ(kestrune_client_create_group(alice, k.group, key, others, k.bob_joins ? 1 : 0), 0);
        const std::string text = std::string("before the leave, ") + k.name;
        ASSERT_EQ(kestrune_client_send_text(alice, k.group, text.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return holds(alice, k.group, text); }, 20000));
        for (kestrune_client *c : {alice2, away})
            ASSERT_TRUE(eventually([&] { return knows(c, k.group); }, 20000));
        if (k.bob_joins) {
            ASSERT_TRUE(eventually([&] { return holds(bob, k.group, text); }, 30000));
        }
        if (k.bob_leaves_first) {
            ASSERT_EQ(kestrune_client_leave_conv(bob, k.group), 0);
            ASSERT_TRUE(eventually([&] { return members(alice, k.group) == 1; }, 20000));
        }
    }

    /* Alice's third device is away while she leaves. */
    free_client(away);
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        const size_t leaves = sent_for(17, "alice", k.group);
        ASSERT_EQ(kestrune_client_leave_conv(alice, k.group), 0);
        EXPECT_TRUE(eventually([&] { return sent_for(17, "alice", k.group) == leaves + 1; }, 20000))
            << "the server never heard of the leave";
        EXPECT_TRUE(eventually([&] { return !knows(alice, k.group) && !listed(alice2, k.group); }, 20000));
    }
    const Case &stayed = cases[2];
    ASSERT_EQ(kestrune_client_send_text(bob, stayed.group, "after alice left"), 0);
    ASSERT_TRUE(eventually([&] { return holds(bob, stayed.group, "after alice left"); }, 20000));

    /* A reconnect of everyone, then new sign-ins on the same files. */
    ASSERT_TRUE(server.restart());
    free_client(alice);
    alice = device("alice", "alice-1", 0);
    away = device("alice", "alice-3", 0);
    ASSERT_TRUE(alice && away);
    ASSERT_TRUE(server.wait_for(
        [&] {
            size_t in = 0;
            for (const ConnInfo &ci : server.connections())
                in += ci.signed_in;
            return in >= 4;
        },
        20000));
    for (kestrune_client *c : {alice, alice2, away, bob})
        ASSERT_EQ(kestrune_client_request_sync(c), 0);
    const std::vector<std::pair<kestrune_client *, std::string>> devices = {
        {alice, "alice-1"}, {alice2, "alice-2"}, {away, "alice-3"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (const auto &d : devices) {
            SCOPED_TRACE(d.second);
            EXPECT_TRUE(eventually([&] { return !listed(d.first, k.group); }, 20000));
        }
    }
    /* A late answer that would bring a group back arrives before a round
     * trip of each device ends. */
    ASSERT_EQ(kestrune_client_send_text(bob, stayed.group, "after the restart"), 0);
    ASSERT_TRUE(eventually([&] { return holds(bob, stayed.group, "after the restart"); }, 20000));
    for (const auto &d : devices)
        ASSERT_TRUE(round_trip(d.first)) << d.second;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_FALSE(knows(alice, k.group));
        EXPECT_TRUE(texts(alice, k.group).empty());
        for (const auto &d : devices) {
            EXPECT_FALSE(listed(d.first, k.group)) << "came back to " << d.second;
            for (const char *later : {"after alice left", "after the restart"})
                EXPECT_FALSE(holds(d.first, k.group, later)) << d.second << " got \"" << later << "\"";
        }
    }
    EXPECT_TRUE(knows(bob, stayed.group));
    EXPECT_EQ(members(bob, stayed.group), 1u);
    EXPECT_TRUE(holds(bob, stayed.group, "after alice left"));
    for (const Case &k : cases)
        if (&k != &stayed) {
            EXPECT_FALSE(knows(bob, k.group)) << k.name;
        }

    /* Bob adds Alice again, with her three devices: every one lists the group again. */
    kestrune_member_entry again = member_entry_of(alice);
    for (kestrune_client *c : {alice2, away})
        memcpy(again.devices[again.device_count++], member_entry_of(c).devices[0], sizeof(again.devices[0]));
    ASSERT_EQ(kestrune_client_add_member(bob, stayed.group, &again), 0);
    for (const auto &d : devices)
        EXPECT_TRUE(eventually([&] { return listed(d.first, stayed.group); }, 20000)) << d.second;
}

/* Alice's connection ends with two texts unanswered: the server stored and
 * relayed the first but its answer was lost and its copy back to Alice with
 * it, and it never read the second. Both show "not confirmed"; once Alice
 * is back (her copies still held back), both go out again under the
 * conversation key with their own ids: Bob and Carol show each once, and
 * both end accepted at Alice. */
TEST_F(ClientGroupsTest, TextsLeftNotConfirmedReachEveryMemberOnce) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    auto own = [&](const std::string &text) { return own_copy(alice, group, text); };
    struct Case {
        const char *text;
        size_t stored_first; /* copies the server held when the connection ended */
    };
    const Case cases[] = {{"stored, answer lost", 1}, {"never read", 0}};
    const Bytes alice_device = server.account("alice").device_keys.at(0);

    server.drop_replies(WIRE_FRAME_ENVELOPE);
    server.relay_mode(alice_device, RELAY_DROP);
    ASSERT_EQ(kestrune_client_send_text(alice, group, cases[0].text), 0);
    ASSERT_TRUE(
        eventually([&] { return shown(bob, group, cases[0].text) == 1 && shown(carol, group, cases[0].text) == 1; }));
    server.stop_reading(Target::user_name("alice"));
    ASSERT_EQ(kestrune_client_send_text(alice, group, cases[1].text), 0);
    ASSERT_TRUE(eventually([&] { return own(cases[1].text).second == MS_STATE_SENT; }));
    ASSERT_NO_FATAL_FAILURE(cut_alice(alice));
    uint64_t ids[2];
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(cases[i].text);
        ids[i] = own(cases[i].text).first;
        EXPECT_NE(ids[i], 0u);
        EXPECT_EQ(own(cases[i].text).second, MS_STATE_UNCONFIRMED);
        EXPECT_EQ(stored(group, ids[i]), cases[i].stored_first);
    }

    server.release_replies(WIRE_FRAME_ENVELOPE);
    kestrune_client_set_network(alice, 1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_TRUE(eventually([&] { return own(k.text).second == MS_STATE_ACCEPTED; }, 20000));
    }
    server.relay_mode(alice_device, RELAY_PASS);
    /* a text after them: a copy too many would have come before it */
    ASSERT_EQ(kestrune_client_send_text(alice, group, "after"), 0);
    for (kestrune_client *c : {bob, carol}) {
        ASSERT_TRUE(eventually([&] { return shown(c, group, "after") == 1; }));
        for (const Case &k : cases) {
            SCOPED_TRACE(k.text);
            EXPECT_EQ(shown(c, group, k.text), 1u);
        }
    }
    for (size_t i = 0; i < 2; i++)
        EXPECT_EQ(stored(group, ids[i]), cases[i].stored_first + 1) << cases[i].text;
    server.take_violations();
}

/* The server stores Alice's text and relays it to Bob and Carol, but its
 * answer to Alice is lost and her connection ends. Her own copy comes back
 * from the server, live before the end or with the catch-up once she is
 * back: either way it marks the text accepted, so it is not sent again:
 * the server holds it once and Bob and Carol show it once. */
TEST_F(ClientGroupsTest, AnOwnCopyAcceptsATextWhoseAnswerWasLost) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    const Bytes alice_device = server.account("alice").device_keys.at(0);
    struct Case {
        const char *text;
        bool live; /* the copy reaches Alice before her connection ends */
    };
    const Case cases[] = {{"own copy live", true}, {"own copy with the catch-up", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        server.drop_replies(WIRE_FRAME_ENVELOPE);
        if (!k.live) server.relay_mode(alice_device, RELAY_DROP);
        ASSERT_EQ(kestrune_client_send_text(alice, group, k.text), 0);
        ASSERT_TRUE(eventually([&] { return shown(bob, group, k.text) == 1 && shown(carol, group, k.text) == 1; }));
        const uint64_t id = own_copy(alice, group, k.text).first;
        ASSERT_NE(id, 0u);
        if (k.live) {
            EXPECT_TRUE(eventually([&] { return own_copy(alice, group, k.text).second == MS_STATE_ACCEPTED; }));
        }
        ASSERT_NO_FATAL_FAILURE(cut_alice(alice));
        if (!k.live) {
            EXPECT_EQ(own_copy(alice, group, k.text).second, MS_STATE_UNCONFIRMED);
        }
        EXPECT_EQ(stored(group, id), 1u);

        server.release_replies(WIRE_FRAME_ENVELOPE);
        server.relay_mode(alice_device, RELAY_PASS);
        kestrune_client_set_network(alice, 1);
        EXPECT_TRUE(eventually([&] { return own_copy(alice, group, k.text).second == MS_STATE_ACCEPTED; }, 20000));
        /* a text after it: a copy too many would have come before it */
        const std::string after = std::string("after ") + k.text;
        ASSERT_EQ(kestrune_client_send_text(alice, group, after.c_str()), 0);
        for (kestrune_client *c : {bob, carol}) {
            ASSERT_TRUE(eventually([&] { return shown(c, group, after) == 1; }));
            EXPECT_EQ(shown(c, group, k.text), 1u);
        }
        EXPECT_EQ(stored(group, id), 1u);
    }
    server.take_violations();
}

/* Alice's client is killed while the server has not read her text, which
 * stays "sent" in her store. Her client started again on the same files
 * sends it once under the conversation key after the catch-up: Bob and
 * Carol show it once and Alice's copy ends accepted. */
TEST_F(ClientGroupsTest, ATextLeftSentByAKilledClientReachesEveryMemberOnce) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    const std::string text = "sent when killed";
    auto own_state = [&](kestrune_client *c) {
        return locked(c, [&] {
            ms_msg_view v;
            for (uint32_t i = 0; ms_msg_at(c->config.store, group, i, &v) == 0; i++)
                if (std::string(v.text, v.text_len) == text) return (int)v.state;
            return -1;
        });
    };
    auto shown = [&](kestrune_client *c, const std::string &t) {
        size_t n = 0;
        for (const std::string &x : texts(c, group))
            n += x == t;
        return n;
    };
    server.stop_reading(Target::user_name("alice"));
    ASSERT_EQ(kestrune_client_send_text(alice, group, text.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return own_state(alice) == MS_STATE_SENT; }));
    kill_client(alice, "alice-1");
    server.stop_reading(Target::user_name("alice"), false);

    alice = device("alice", "alice-1", 0);
    ASSERT_NE(alice, nullptr);
    EXPECT_TRUE(eventually([&] { return own_state(alice) == MS_STATE_ACCEPTED; }, 20000)) << own_state(alice);
    /* a text after it: a copy too many would have come before it */
    ASSERT_EQ(kestrune_client_send_text(alice, group, "after"), 0);
    for (kestrune_client *c : {bob, carol}) {
        ASSERT_TRUE(eventually([&] { return shown(c, "after") == 1; }));
        EXPECT_EQ(shown(c, text), 1u);
    }
    server.take_violations();
}

/* Bob, a plain member, asks to delete the group for everyone: his device
 * drops it, but the group stays for Alice and Carol, who keep talking in
 * it. Alice, its admin, then deletes it for everyone while Carol's device
 * is away: when Carol signs in again, the group is gone from her list. */
TEST_F(ClientGroupsTest, APlainMemberCannotDeleteAGroupForEveryoneAndAnAwayDeviceHearsAnAdminDid) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    ASSERT_EQ(server.account("bob").role, 0);

    ASSERT_EQ(kestrune_client_delete_conv_for_all(bob, group), 0);
    ASSERT_TRUE(eventually([&] { return sent_for(35, "bob", group) == 1; }, 20000));
    ASSERT_EQ(kestrune_client_send_text(alice, group, "after bob's ask"), 0);
    expect_everywhere({{alice, "alice"}, {carol, "carol"}}, group, {"after bob's ask"});
    for (kestrune_client *c : {alice, carol}) {
        EXPECT_TRUE(listed(c, group));
        EXPECT_EQ(members(c, group), 3u);
    }

    /* Carol's device is away while Alice deletes the group. */
    free_client(carol);
    ASSERT_EQ(kestrune_client_delete_conv_for_all(alice, group), 0);
    ASSERT_TRUE(eventually([&] { return sent_for(35, "alice", group) == 1; }, 20000));
    EXPECT_TRUE(eventually([&] { return server.envelopes(Bytes(group, group + 16)).empty(); }, 20000));
    /* her worker drops it after the ask is out */
    EXPECT_TRUE(eventually([&] { return !listed(alice, group); }, 20000));

    carol = device("carol", "carol-1", 0);
    ASSERT_NE(carol, nullptr);
    /* Removed by the server: hidden, its stored history kept. */
    EXPECT_TRUE(eventually(
        [&] {
            return locked(carol, [&] { return ms_conv_is_hidden(carol->config.store, conv_id::from(group)) == 1; });
        },
        20000))
        << "carol never heard the group was deleted";
    EXPECT_FALSE(listed(carol, group));
    EXPECT_TRUE(holds(carol, group, "after bob's ask"));
}

/* Alice, in Bob's public channel on two devices, leaves it on the first:
 * the second keeps its history hidden and counts it as neither joined nor
 * listed, and its unread text no longer counts, while the server's
 * directory still offers the channel. She asks to join from the second
 * device, Bob lets her in, and both devices are in the channel again: it is
 * listed, its unread text counts again, and she reads Bob's next text. */
TEST_F(ClientGroupsTest, AChannelLeftOnAnotherDeviceIsOfferedAndJoinedAgain) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    ASSERT_NE(alice, nullptr);
    kestrune_client *alice2 = device("alice", "alice-2", 0);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice2 && bob);
    kestrune_member_entry both = member_entry_of(alice);
    memcpy(both.devices[both.device_count++], member_entry_of(alice2).devices[0], sizeof(both.devices[0]));

    uint8_t channel[16], key[32];
    ASSERT_EQ(crypto_random_bytes(channel, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    ASSERT_EQ(kestrune_client_create_channel(bob, channel, key, 1, &both, 1, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return has_key(alice, channel) && has_key(alice2, channel); }, 20000));
    ASSERT_EQ(kestrune_client_send_text(bob, channel, "unread by alice"), 0);
    ASSERT_TRUE(eventually([&] { return holds(alice2, channel, "unread by alice"); }, 20000));

    auto joined = [](kestrune_client *c, const uint8_t conv[16]) {
        std::vector<conv_id> ids(kestrune_client_convs(c, KC_CONVS_JOINED, nullptr, 0) + 4);
        const uint32_t n = kestrune_client_convs(c, KC_CONVS_JOINED, ids.data(), (uint32_t)ids.size());
        bool found = false;
        for (uint32_t i = 0; i < n && i < ids.size(); i++)
            found = found || ids[i].is(conv);
        EXPECT_EQ(found, kestrune_client_conv_in_scope(c, conv_id::from(conv), KC_CONVS_JOINED) == 1)
            << "the walk and the check differ";
        return found;
    };
    auto unread = [](kestrune_client *c, const uint8_t conv[16]) {
        kestrune_unread_entry list[16];
        const size_t n = kestrune_client_unread_list(c, list, 16);
        for (size_t i = 0; i < n; i++)
            if (list[i].conv.is(conv)) return list[i].count;
        return 0u;
    };
    auto offered = [&](kestrune_client *c, const uint8_t conv[16]) {
        if (kestrune_client_request_channel_list(c) != 0) return false;
        if (!eventually([&] { return kestrune_client_channel_list_ready(c) == 1; }, 10000)) return false;
        kestrune_channel_entry list[64];
        const size_t n = kestrune_client_get_channel_list(c, list, 64);
        for (size_t i = 0; i < n; i++)
            if (memcmp(list[i].conv.b, conv, 16) == 0) return true;
        return false;
    };
    EXPECT_TRUE(joined(alice2, channel));
    EXPECT_TRUE(listed(alice2, channel));
    EXPECT_EQ(unread(alice2, channel), 1u);

    ASSERT_EQ(kestrune_client_leave_conv(alice, channel), 0);
    ASSERT_TRUE(eventually(
        [&] {
            return locked(alice2, [&] { return ms_conv_is_hidden(alice2->config.store, conv_id::from(channel)) == 1; });
        },
        20000))
        << "the second device never heard of the leave";
    EXPECT_FALSE(joined(alice2, channel)) << "a channel left still counts as joined";
    EXPECT_FALSE(listed(alice2, channel));
    EXPECT_EQ(kestrune_client_conv_in_scope(alice2, conv_id::from(channel), KC_CONVS_LISTED), 0);
    EXPECT_EQ(unread(alice2, channel), 0u) << "a hidden channel's unread text still counts";
    EXPECT_TRUE(holds(alice2, channel, "unread by alice")) << "hiding lost the history";
    EXPECT_TRUE(offered(alice2, channel));

    const size_t asked = sent_for(31, "alice", channel);
    ASSERT_EQ(kestrune_client_join_channel(alice2, channel), 0);
    ASSERT_TRUE(eventually([&] { return sent_for(31, "alice", channel) == asked + 1; }, 20000));
    ASSERT_EQ(kestrune_client_approve_join_request(bob, channel, &both), 0);
    for (kestrune_client *c : {alice2, alice})
        EXPECT_TRUE(eventually([&] { return listed(c, channel) && joined(c, channel); }, 20000))
            << (c == alice ? "alice-1" : "alice-2") << " does not list the channel again";
    EXPECT_EQ(kestrune_client_conv_in_scope(alice2, conv_id::from(channel), KC_CONVS_LISTED), 1);
    EXPECT_EQ(unread(alice2, channel), 1u);
    ASSERT_EQ(kestrune_client_send_text(bob, channel, "after the join"), 0);
    EXPECT_TRUE(eventually([&] { return holds(alice2, channel, "after the join"); }, 20000));
}

/* Alice deletes her direct chat with Bob for everyone: Bob's copy stays,
 * hidden, and is no longer his chat with Alice, so that the chat he starts
 * with her afterwards is a new one, listed, which she receives; his new
 * profile goes to that one only. */
TEST_F(ClientGroupsTest, AChatStartedAfterADirectChatWasDeletedForEveryoneIsANewOne) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice && bob);
    uint8_t dm[16];
    ASSERT_NO_FATAL_FAILURE(start_direct_chat(alice, bob, "bob", dm, true, 20000));
    const kestrune_member_entry a = member_entry_of(alice);
    uint8_t found[16];
    ASSERT_TRUE(eventually([&] { return kestrune_client_find_dm_conv(bob, a.user_id.b, found) == 1; }, 20000));
    ASSERT_EQ(memcmp(found, dm, 16), 0);

    ASSERT_EQ(kestrune_client_delete_conv_for_all(alice, dm), 0);
    ASSERT_TRUE(eventually(
        [&] { return locked(bob, [&] { return ms_conv_is_hidden(bob->config.store, conv_id::from(dm)) == 1; }); },
        20000));
    EXPECT_EQ(kestrune_client_find_dm_conv(bob, a.user_id.b, found), 0)
        << "the deleted chat is still his chat with her";
    EXPECT_TRUE(holds(bob, dm, "hello")) << "hiding lost the history";

    ASSERT_EQ(kestrune_client_lookup_user_for_chat(bob, "alice"), 0);
    kestrune_user_record rec;
    ASSERT_TRUE(eventually([&] { return kestrune_client_take_lookup_result(bob, &rec) == 1; }, 20000));
    conv_id fresh;
    ASSERT_EQ(kestrune_client_start_chat(bob, &rec, "alice", &fresh), 0) << "the deleted chat was opened";
    EXPECT_FALSE(fresh.is(dm));
    EXPECT_TRUE(eventually([&] { return listed(bob, fresh.b); }, 20000));
    ASSERT_EQ(kestrune_client_send_text(bob, fresh.b, "again"), 0);
    EXPECT_TRUE(eventually([&] { return holds(alice, fresh.b, "again"); }, 20000));

    /* His new profile goes to the chats he is in, not to the deleted one
     * (which comes first in his store, so would have gone first). */
    auto envelopes_for = [&](const uint8_t conv[16]) {
        size_t n = 0;
        for (const Received &r : server.received(WIRE_FRAME_ENVELOPE)) {
            const Item *env = r.frame.find(20);
            envelope_header h;
            if (r.user == "bob" && env && envelope_header_decode(env->value.data(), env->value.size(), &h) == 0 &&
                h.conversation_id.is(conv))
                n++;
        }
        return n;
    };
    const size_t to_fresh = envelopes_for(fresh.b), to_deleted = envelopes_for(dm);
    ASSERT_EQ(kestrune_client_save_profile(bob, "Bob", "here again"), 0);
    EXPECT_TRUE(eventually([&] { return envelopes_for(fresh.b) > to_fresh; }, 20000)) << "no profile went out";
    EXPECT_EQ(envelopes_for(dm), to_deleted) << "his profile went to the deleted chat";
}

/* The shared title of a group as a device holds it ("" when none). */
std::string title_of(kestrune_client *c, const uint8_t conv[16]) {
    char t[64];
    return kestrune_client_conv_group_title(c, conv, t, sizeof(t)) == 1 ? std::string(t) : std::string();
}

/* The name the window shows for a conversation. */
std::string name_of(kestrune_client *c, const uint8_t conv[16]) {
    char t[80];
    return kestrune_client_conv_name(c, conv_id::from(conv), t, sizeof(t)) == 1 ? std::string(t) : std::string();
}

/* Alice renames a group, as the group screen does (the rename, then the
 * notice), in several standings: alone in a group of her own, the last
 * one after Bob left, and beside Bob; untitled or titled before; in a
 * group of two made as the group screen makes it (Bob looked up first,
 * which opens device pairs with him), by her or by Bob. Each time her
 * device holds the new title and the notice, and Bob's too while he is a
 * member. */
TEST_F(ClientGroupsTest, ARenameHoldsAloneAndBesideOthers) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice && bob);
    const char *notice = "The conversation was renamed.";
    enum Made { ALONE, PLAIN, LOOKED_UP, BOB_LOOKED_UP };
    struct Case {
        const char *name;
        Made made;
        bool bob_leaves, titled;
    } const cases[] = {
        {"alone", ALONE, false, false},
        {"alone, titled", ALONE, false, true},
        {"after bob left", PLAIN, true, false},
        {"beside bob", PLAIN, false, false},
        {"after bob left, made after looking him up", LOOKED_UP, true, false},
        {"after bob left, made after looking him up, titled", LOOKED_UP, true, true},
        {"beside bob, made after looking him up", LOOKED_UP, false, false},
        {"after bob left, who made it after looking her up", BOB_LOOKED_UP, true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        uint8_t group[16], key[32];
        if (k.made == LOOKED_UP) {
            ASSERT_NO_FATAL_FAILURE(group_of_two(alice, bob, "bob", group));
        } else if (k.made == BOB_LOOKED_UP) {
            ASSERT_NO_FATAL_FAILURE(group_of_two(bob, alice, "alice", group));
        } else {
            ASSERT_EQ(crypto_random_bytes(group, 16), 0);
            ASSERT_EQ(crypto_random_key(key), 0);
            const kestrune_member_entry others[1] = {member_entry_of(bob)};
            ASSERT_EQ(kestrune_client_create_group(alice, group, key, others, k.made == ALONE ? 0 : 1), 0);
        }
        ASSERT_TRUE(eventually([&] { return has_key(alice, group); }, 20000));
        ASSERT_EQ(kestrune_client_send_text(alice, group, "first"), 0);
        ASSERT_TRUE(eventually([&] { return holds(alice, group, "first"); }, 20000));
        if (k.made != ALONE) {
            ASSERT_TRUE(eventually([&] { return holds(bob, group, "first"); }, 30000));
        }
        if (k.titled) {
            ASSERT_EQ(kestrune_client_rename_conv(alice, group, "Before"), 0);
            ASSERT_TRUE(eventually([&] { return title_of(alice, group) == "Before"; }, 20000));
        }
        if (k.bob_leaves) {
            ASSERT_EQ(kestrune_client_leave_conv(bob, group), 0);
            ASSERT_TRUE(eventually([&] { return members(alice, group) == 1; }, 20000));
        }
        const std::string title = std::string("Named ") + std::to_string(&k - cases);
        ASSERT_EQ(kestrune_client_rename_conv(alice, group, title.c_str()), 0);
        ASSERT_EQ(kestrune_client_send_notice(alice, group, notice), 0);
        /* the server's answer to the earlier rename may come after this
         * one is set here: the title and the name the window shows must
         * settle on the new one */
        EXPECT_TRUE(eventually(
            [&] {
                return title_of(alice, group) == title && holds(alice, group, notice) && name_of(alice, group) == title;
            },
            20000))
            << "alice holds \"" << title_of(alice, group) << "\"";
        EXPECT_EQ(name_of(alice, group), title);
        if (k.made != ALONE && !k.bob_leaves) {
            EXPECT_TRUE(eventually([&] { return title_of(bob, group) == title && holds(bob, group, notice); }, 20000))
                << "bob holds \"" << title_of(bob, group) << "\"";
        }
    }
}

/* Bob leaves a group and Alice adds him back. The title the group has when
 * he comes back reaches him, and his window shows the group by it: the one
 * it was renamed to while he was out, or the one it had all along; in a
 * group of three, and in one of two made as the group screen makes it (by
 * Alice or by Bob), which Alice renamed alone. */
TEST_F(ClientGroupsTest, AMemberAddedBackHoldsTheTitleTheGroupHasNow) {
    enum Made { THREE, ALICE_LOOKED_UP, BOB_LOOKED_UP };
    struct Case {
        const char *name;
        Made made;
        const char *before, *while_out; /* nullptr: no rename then */
    } const cases[] = {
        {"three, renamed while out", THREE, "Old name", "New name"},
        {"three, named while out", THREE, nullptr, "Named later"},
        {"three, named before", THREE, "Kept name", nullptr},
        {"two made by alice, named while out", ALICE_LOOKED_UP, nullptr, "Alone named"},
        {"two made by alice, renamed while out", ALICE_LOOKED_UP, "First name", "Alone renamed"},
        {"two made by bob, named while out", BOB_LOOKED_UP, nullptr, "Hers now"},
        {"two made by bob, renamed while out", BOB_LOOKED_UP, "His name", "Hers then"},
    };
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    kestrune_client *carol = device("carol", "carol-1", 1);
    ASSERT_TRUE(alice && bob && carol);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        uint8_t group[16];
        if (k.made == THREE) {
            uint8_t key[32];
            ASSERT_EQ(crypto_random_bytes(group, 16), 0);
            ASSERT_EQ(crypto_random_key(key), 0);
            const kestrune_member_entry others[2] = {member_entry_of(bob), member_entry_of(carol)};
            ASSERT_EQ(kestrune_client_create_group(alice, group, key, others, 2), 0);
            ASSERT_TRUE(eventually([&] { return has_key(bob, group) && has_key(carol, group); }, 20000));
        } else if (k.made == ALICE_LOOKED_UP) {
            ASSERT_NO_FATAL_FAILURE(group_of_two(alice, bob, "bob", group));
        } else {
            ASSERT_NO_FATAL_FAILURE(group_of_two(bob, alice, "alice", group));
        }
        kestrune_client *namer = k.made == BOB_LOOKED_UP ? bob : alice;
        if (k.before) {
            ASSERT_EQ(kestrune_client_rename_conv(namer, group, k.before), 0);
            ASSERT_TRUE(eventually(
                [&] { return title_of(alice, group) == k.before && title_of(bob, group) == k.before; }, 20000));
        }
        ASSERT_EQ(kestrune_client_leave_conv(bob, group), 0);
        const uint32_t stay = k.made == THREE ? 2 : 1;
        ASSERT_TRUE(eventually([&] { return !knows(bob, group) && members(alice, group) == stay; }, 20000));
        if (k.while_out) {
            ASSERT_EQ(kestrune_client_rename_conv(alice, group, k.while_out), 0);
            ASSERT_TRUE(eventually([&] { return title_of(alice, group) == k.while_out; }, 20000));
            if (k.made == THREE) {
                ASSERT_TRUE(eventually([&] { return title_of(carol, group) == k.while_out; }, 20000));
            }
        }
        const std::string now = k.while_out ? k.while_out : k.before;
        const kestrune_member_entry back = member_entry_of(bob);
        ASSERT_EQ(kestrune_client_add_member(alice, group, &back), 0);
        EXPECT_TRUE(eventually([&] { return has_key(bob, group) && title_of(bob, group) == now; }, 20000))
            << "bob holds \"" << title_of(bob, group) << "\"";
        EXPECT_EQ(name_of(bob, group), now);
        ASSERT_EQ(kestrune_client_send_text(alice, group, now.c_str()), 0);
        EXPECT_TRUE(eventually([&] { return holds(bob, group, now); }, 20000));
        EXPECT_EQ(title_of(alice, group), now);
        if (k.made == THREE) {
            EXPECT_EQ(title_of(carol, group), now);
        }
    }
}

/* Alice makes a group of two with Bob from the look-up answer she already
 * used once: for a direct chat, or for an earlier group of two. That
 * answer's one-time prekey is spent (Bob answered the first pair with it),
 * yet the group's first text reaches Bob over a pair, and his answer
 * reaches her. */
TEST_F(ClientGroupsTest, AGroupOfTwoFromAnAnswerUsedBeforeReachesTheOther) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice && bob);
    const char *const earlier[] = {"a direct chat", "a group of two"};
    for (const char *used_for : earlier) {
        SCOPED_TRACE(used_for);
        uint8_t first[16];
        if (strcmp(used_for, "a direct chat") == 0) {
            ASSERT_NO_FATAL_FAILURE(start_direct_chat(alice, bob, "bob", first, false, 20000));
        } else {
            ASSERT_NO_FATAL_FAILURE(group_of_two(alice, bob, "bob", first));
            ASSERT_EQ(kestrune_client_send_text(alice, first, "over the first pair"), 0);
            ASSERT_TRUE(eventually([&] { return holds(bob, first, "over the first pair"); }, 20000));
        }
        uint8_t group[16], key[32];
        ASSERT_EQ(crypto_random_bytes(group, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        const kestrune_member_entry them = member_entry_of(bob);
        ASSERT_EQ(kestrune_client_create_group(alice, group, key, &them, 1), 0);
        /* the text goes over the pair that the fresh answer opens */
        ASSERT_TRUE(eventually([&] { return has_key(bob, group) && pairs(alice, group) > 0; }, 20000));
        const std::string text = std::string("first in the group after ") + used_for;
        ASSERT_EQ(kestrune_client_send_text(alice, group, text.c_str()), 0);
        EXPECT_TRUE(eventually([&] { return holds(bob, group, text); }, 20000));
        const std::string reply = std::string("bob answers after ") + used_for;
        ASSERT_EQ(kestrune_client_send_text(bob, group, reply.c_str()), 0);
        EXPECT_TRUE(eventually([&] { return holds(alice, group, reply); }, 20000));
    }
}

/* Alice's new key waits unread at the server while Bob's new key goes
 * through and reaches her; the server then reads hers and takes it last,
 * but its answer to her is lost with her connection: once she is back she
 * moves to her key as Bob and Carol did, and the three talk. */
TEST_F(ClientGroupsTest, AnAnswerToOurNewKeyAfterAReconnectKeepsTheGroupOnOneKey) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    Bytes first;
    ASSERT_NO_FATAL_FAILURE(alices_new_key_unread(alice, bob, carol, group, first));
    const Bytes hers = key_of(alice, group);
    ASSERT_EQ(rekey(bob, group), 0);
    ASSERT_TRUE(eventually(
        [&] {
            const Bytes k = key_of(bob, group);
            return k != first && k != hers && key_of(alice, group) == k;
        },
        20000));

    server.hold_replies(WIRE_FRAME_SHARE_KEY);
    server.stop_reading(Target::user_name("alice"), false);
    ASSERT_TRUE(eventually([&] { return key_of(bob, group) == hers && key_of(carol, group) == hers; }, 20000))
        << "the server did not take her key last";
    ASSERT_NO_FATAL_FAILURE(cut_alice(alice));
    server.release_replies(WIRE_FRAME_SHARE_KEY);
    kestrune_client_set_network(alice, 1);
    EXPECT_TRUE(eventually([&] { return key_of(alice, group) == hers; }, 30000)) << "the group is split";

    const std::vector<std::string> sent = {"alice on one key", "bob on one key", "carol on one key"};
    ASSERT_EQ(kestrune_client_send_text(alice, group, sent[0].c_str()), 0);
    ASSERT_EQ(kestrune_client_send_text(bob, group, sent[1].c_str()), 0);
    ASSERT_EQ(kestrune_client_send_text(carol, group, sent[2].c_str()), 0);
    expect_everywhere({{alice, "alice"}, {bob, "bob"}, {carol, "carol"}}, group, sent);
    for (kestrune_client *c : {alice, bob, carol})
        EXPECT_EQ(key_of(c, group), hers);
}

/* Alice's new key waits unread at the server and is lost with her
 * connection: once she is back, the three hold one key again and every
 * text reaches every member. */
TEST_F(ClientGroupsTest, ANewKeyLostWithTheConnectionLeavesTheGroupOnOneKey) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    Bytes first;
    ASSERT_NO_FATAL_FAILURE(alices_new_key_unread(alice, bob, carol, group, first));
    ASSERT_NO_FATAL_FAILURE(cut_alice(alice));
    kestrune_client_set_network(alice, 1);
    ASSERT_TRUE(wait_status(alice, KC_STATUS_SIGNED_IN, 20000));

    const std::vector<std::string> sent = {"alice after the lost key", "bob after the lost key"};
    ASSERT_EQ(kestrune_client_send_text(alice, group, sent[0].c_str()), 0);
    ASSERT_EQ(kestrune_client_send_text(bob, group, sent[1].c_str()), 0);
    expect_everywhere({{alice, "alice"}, {bob, "bob"}, {carol, "carol"}}, group, sent);
    EXPECT_TRUE(eventually(
        [&] {
            const Bytes k = key_of(alice, group);
            return key_of(bob, group) == k && key_of(carol, group) == k;
        },
        20000));
}

/* Carol is added to a group of two that Alice made as the group screen
 * makes it (its pairs with Bob open), with her entry from a look-up by
 * name as the window takes it, or from her device. The texts Alice and
 * Bob send at once (before their lists show her) and later, and the
 * group's title, reach her; hers reach them. */
TEST_F(ClientGroupsTest, AMemberAddedToAGroupOfTwoReadsWhatFollows) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    kestrune_client *carol = device("carol", "carol-1", 1);
    ASSERT_TRUE(alice && bob && carol);
    for (const bool looked_up : {true, false}) {
        SCOPED_TRACE(looked_up ? "entry looked up by name" : "entry from her device");
        uint8_t group[16];
        ASSERT_NO_FATAL_FAILURE(group_of_two(alice, bob, "bob", group));
        ASSERT_EQ(kestrune_client_rename_conv(alice, group, "Pair grown"), 0);
        ASSERT_EQ(kestrune_client_send_text(alice, group, "between two"), 0);
        ASSERT_TRUE(eventually([&] { return holds(bob, group, "between two"); }, 20000));
        ASSERT_GT(pairs(alice, group), 0u);
        kestrune_member_entry entry = member_entry_of(carol);
        if (looked_up) {
            kestrune_user_record rec;
            while (kestrune_client_take_lookup_result(alice, &rec) == 1) {
            }
            ASSERT_EQ(kestrune_client_lookup_user(alice, "carol"), 0);
            ASSERT_TRUE(eventually([&] { return kestrune_client_take_lookup_result(alice, &rec) == 1 && rec.valid; }));
            kestrune_cs_lookup_to_member(&entry, &rec);
        }
        ASSERT_EQ(kestrune_client_add_member(alice, group, &entry), 0);
        ASSERT_EQ(kestrune_client_send_text(alice, group, "alice at once"), 0);
        ASSERT_TRUE(eventually([&] { return has_key(carol, group) && members(bob, group) == 3; }, 20000));
        ASSERT_EQ(kestrune_client_send_text(bob, group, "bob once she is listed"), 0);
        ASSERT_EQ(kestrune_client_send_text(carol, group, "carol answers"), 0);
        expect_everywhere({{carol, "carol"}}, group, {"alice at once", "bob once she is listed"});
        expect_everywhere({{alice, "alice"}, {bob, "bob"}}, group, {"carol answers"});
        EXPECT_TRUE(eventually([&] { return title_of(carol, group) == "Pair grown"; }, 20000))
            << "carol holds \"" << title_of(carol, group) << "\"";
        EXPECT_FALSE(holds(carol, group, "between two"));
    }
}

/* Every member hears from the adder's device whom she added, and added
 * back, each device naming people as it knows them (the newcomer reads
 * "added you"), and her chat ends with being added back, not with her
 * removal. Carol's account then goes: a deletion the server refuses says
 * nothing, one it makes is said to the others once their list no longer
 * lists her. */
TEST_F(ClientGroupsTest, MembersAreToldWhoWasAddedAddedBackAndWhoseAccountWasDeleted) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    kestrune_client *carol = device("carol", "carol-1", 1);
    ASSERT_TRUE(alice && bob && carol);
    uint8_t group[16], key[32];
    ASSERT_EQ(crypto_random_bytes(group, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    const kestrune_member_entry b = member_entry_of(bob), c = member_entry_of(carol);
    ASSERT_EQ(kestrune_client_create_group(alice, group, key, &b, 1), 0);
    ASSERT_TRUE(eventually([&] { return has_key(bob, group) && members(alice, group) == 2; }, 20000));
    const auto told = [&](const std::vector<std::pair<kestrune_client *, std::string>> &who) {
        for (const auto &w : who) {
            SCOPED_TRACE(w.second);
            EXPECT_TRUE(eventually([&] { return holds(w.first, group, w.second); }, 20000));
        }
    };

    ASSERT_EQ(kestrune_client_add_member(alice, group, &c), 0);
    told({{alice, "You added carol"}, {bob, "alice added carol"}, {carol, "alice added you"}});

    ASSERT_EQ(kestrune_client_remove_member(alice, conv_id::from(group), c.user_id), 0);
    ASSERT_TRUE(eventually([&] { return members(alice, group) == 2 && members(bob, group) == 2; }, 20000));
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_removed(carol, conv_id::from(group)) == 1; }, 20000));
    ASSERT_EQ(kestrune_client_add_member(alice, group, &c), 0);
    told({{alice, "You added carol back"}, {bob, "alice added carol back"}, {carol, "alice added you back"}});
    EXPECT_TRUE(eventually([&] { return texts(carol, group).back() == "alice added you back"; }, 20000))
        << "carol's chat ends with \"" << texts(carol, group).back() << "\"";
    EXPECT_EQ(kestrune_client_conv_removed(carol, conv_id::from(group)), 0);

    /* Refused (a wrong password): listed still, nobody is told. */
    ASSERT_EQ(kestrune_client_delete_account(carol, "not her password"), 0);
    uint8_t result = 0;
    ASSERT_TRUE(eventually([&] { return kestrune_client_take_delete_result(carol, &result) == 1; }, 20000));
    EXPECT_NE(result, 0);
    ASSERT_EQ(kestrune_client_send_text(carol, group, "still here"), 0);
    ASSERT_TRUE(
        eventually([&] { return holds(alice, group, "still here") && holds(bob, group, "still here"); }, 20000));
    ASSERT_TRUE(round_trip(alice) && round_trip(bob));
    for (kestrune_client *x : {alice, bob})
        EXPECT_FALSE(holds(x, group, "carol's account was deleted"));
    ASSERT_EQ(kestrune_client_delete_account(carol, "correct horse"), 0);
    told({{alice, "carol's account was deleted"}, {bob, "carol's account was deleted"}});
    EXPECT_EQ(members(alice, group), 2u);
}

}  // namespace
