/* A user with five devices, each a real client of one account with its own
 * store and key file, all signed in at once: texts from another user, in a
 * direct conversation (one ratchet pair per device) and in a group (one
 * conversation key for everyone), reach and open on every device exactly
 * once and in the order they were sent; a text from one of the five reaches
 * the sender's other four devices as well as the peer. */
#include <string.h>

#include <map>

#include "client_member_entry.h"
#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "msg_files.h"
#include "pair_sessions.h"

namespace {

const size_t kDevices = 5;

class ClientRoomsTest : public ClientDevicesTest {
protected:
    static bool has_key(kestrune_client *c, const uint8_t conv[16]) {
        return locked(c, [&] { return c->config.store && !ms_conv_lacks_key(c->config.store, conv); });
    }
    static std::string joined(const std::vector<std::string> &v) {
        std::string s;
        for (const std::string &t : v)
            s += t + " ";
        return s;
    }
};

/* A conversation and the texts expected in it. */
struct Room {
    const uint8_t *conv;
    const std::vector<std::string> *want;
};

TEST_F(ClientRoomsTest, EveryDeviceOfAFiveDeviceUserOpensEveryTextOnce) {
    /* Bob's five devices: the account's first, then four added ones. */
    std::vector<kestrune_client *> bob;
    bob.push_back(device("bob", "bob-1", 1));
    ASSERT_NE(bob[0], nullptr);
    for (size_t i = 2; i <= kDevices; i++) {
        bob.push_back(device("bob", "bob-" + std::to_string(i), 0));
        ASSERT_NE(bob.back(), nullptr);
    }
    ASSERT_EQ(server.account("bob").device_keys.size(), kDevices);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *carol = device("carol", "carol-1", 1);
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(carol, nullptr);

    /* Alice looks Bob up and opens a direct conversation with every device. */
    ASSERT_EQ(kestrune_client_lookup_user_for_chat(alice, "bob"), 0);
    kestrune_user_record rec;
    ASSERT_TRUE(eventually([&] { return kestrune_client_take_lookup_result(alice, &rec) == 1; }, 20000));
    ASSERT_TRUE(rec.valid);
    ASSERT_EQ(rec.device_count, kDevices);
    kestrune_member_entry bob_entry;
    kestrune_cs_lookup_to_member(&bob_entry, &rec);
    ASSERT_EQ(bob_entry.device_count, kDevices);

    uint8_t dm[16], group[16], key[32];
    ASSERT_EQ(crypto_random_bytes(dm, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    /* (the client puts its own entry first) */
    ASSERT_EQ(kestrune_client_create_group(alice, dm, key, &bob_entry, 1), 0);
    ASSERT_EQ(crypto_random_bytes(group, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    const kestrune_member_entry others[2] = {bob_entry, member_entry_of(carol)};
    ASSERT_EQ(kestrune_client_create_group(alice, group, key, others, 2), 0);
    for (size_t i = 0; i < kDevices; i++) {
        SCOPED_TRACE("bob-" + std::to_string(i + 1));
        ASSERT_TRUE(eventually([&] { return has_key(bob[i], dm) && has_key(bob[i], group); }, 20000));
    }
    ASSERT_TRUE(eventually([&] { return has_key(carol, group); }, 20000));
    /* The direct conversation has a ratchet pair with each of Bob's devices. */
    ASSERT_TRUE(eventually(
        [&] {
            return locked(alice, [&] {
                uint8_t devs[kDevices + 1][32];
                return ms_list_ratchet_devices(alice->config.store, dm, devs, kDevices + 1) == kDevices;
            });
        },
        20000));

    /* Enough texts at once that the direct conversation's five copies of
     * each outgrow the send ring: the rest must wait for room, not vanish. */
    const size_t count = 30;
    std::vector<std::string> want_dm, want_group;
    for (size_t i = 0; i < count; i++) {
        want_dm.push_back("dm " + std::to_string(i));
        want_group.push_back("group " + std::to_string(i));
        ASSERT_EQ(kestrune_client_send_text(alice, dm, want_dm.back().c_str()), 0);
        ASSERT_EQ(kestrune_client_send_text(alice, group, want_group.back().c_str()), 0);
    }
    uint8_t from_alice[16], from_bob[16];
    memcpy(from_alice, status(alice).user_id.b, 16);
    memcpy(from_bob, status(bob[0]).user_id.b, 16);
    const Room rooms[] = {{dm, &want_dm}, {group, &want_group}};
    for (size_t i = 0; i < kDevices; i++) {
        for (const Room &room : rooms) {
            const uint8_t *conv = room.conv;
            const std::vector<std::string> *want = room.want;
            SCOPED_TRACE("bob-" + std::to_string(i + 1) + (conv == dm ? " direct" : " group"));
            EXPECT_TRUE(eventually([&] { return texts(bob[i], conv, from_alice).size() >= want->size(); }, 30000))
                << joined(texts(bob[i], conv, from_alice));
            EXPECT_EQ(texts(bob[i], conv, from_alice), *want);
        }
    }
    EXPECT_TRUE(eventually([&] { return texts(carol, group, from_alice).size() >= count; }, 30000));
    EXPECT_EQ(texts(carol, group, from_alice), want_group);

    /* Bob's devices open pairs among themselves in the direct conversation
     * (Alice's device and the four others on each); then a text from his
     * first device reaches Alice and his four others. */
    for (size_t i = 0; i < kDevices; i++) {
        SCOPED_TRACE("pairs of bob-" + std::to_string(i + 1));
        EXPECT_TRUE(eventually(
            [&] {
                return locked(bob[i], [&] {
                    uint8_t devs[kDevices + 1][32];
                    return ms_list_ratchet_devices(bob[i]->config.store, dm, devs, kDevices + 1) == kDevices;
                });
            },
            30000));
    }
    const std::vector<std::string> reply_dm = {"bob in direct"}, reply_group = {"bob in group"};
    ASSERT_EQ(kestrune_client_send_text(bob[0], dm, reply_dm[0].c_str()), 0);
    ASSERT_EQ(kestrune_client_send_text(bob[0], group, reply_group[0].c_str()), 0);
    std::vector<kestrune_client *> readers(bob.begin() + 1, bob.end());
    readers.push_back(alice);
    for (kestrune_client *r : readers) {
        for (const Room &room : {Room{dm, &reply_dm}, Room{group, &reply_group}}) {
            const uint8_t *conv = room.conv;
            const std::vector<std::string> *want = room.want;
            SCOPED_TRACE(std::string(r == alice ? "alice" : "another of bob's devices") +
                         (conv == dm ? " direct" : " group"));
            EXPECT_TRUE(eventually([&] { return !texts(r, conv, from_bob).empty(); }, 30000));
            EXPECT_EQ(texts(r, conv, from_bob), *want);
        }
    }
}

}  // namespace
