/* A user's second device, added beside the first with no backup, against
 * the protocol test server: it shows the display name and status the user
 * chose on the first device, not the account name, whichever of the two
 * opens the pair between them, and the peer's name; the peer keeps the
 * chosen name, and a status saved on the second device afterwards reaches
 * the peer and the first device with that name. A peer away while the
 * second device opens the pair with it answers that pair with its name. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "pair_sessions.h"

namespace {

const int kWait = 30000;

class ClientOwnDevices : public ClientDevicesTest {
protected:
    /* "name|status" of the own profile. */
    static std::string own(kestrune_client *c) {
        char name[80] = "", about[160] = "";
        if (kestrune_client_get_profile(c, name, sizeof name, about, sizeof about) != 0) return "(none)";
        return std::string(name) + "|" + about;
    }
    static std::string peer(kestrune_client *c, const uint8_t conv[16]) {
        char name[80] = "", about[160] = "";
        int r = kestrune_client_conv_peer_profile(c, conv, name, sizeof name, about, sizeof about);
        return std::to_string(r) + ":" + name + "|" + about;
    }
    static bool knows(kestrune_client *c, const uint8_t conv[16]) {
        return locked(c, [&] { return c->store && ms_conv_kind(c->store, conv) >= 0; });
    }
    static bool paired(kestrune_client *c, const uint8_t conv[16], kestrune_client *with) {
        return locked(c, [&] { return c->store && ms_has_ratchet(c->store, conv, with->keys->dh_pub) == 1; });
    }
    /* Pair envelopes from this device that the server took. */
    size_t sent_by(kestrune_client *c) {
        size_t n = 0;
        for (const Received &r : server.received(7))
            n += r.device_key == Bytes(c->keys->dh_pub, c->keys->dh_pub + 32);
        return n;
    }
};

TEST_F(ClientOwnDevices, ASecondDeviceTakesTheProfileChosenOnTheFirst) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice && bob);
    /* the names typed with capitals at account creation, as the window stores them */
    ASSERT_EQ(kestrune_client_save_profile(alice, "Alice", ""), 0);
    ASSERT_EQ(kestrune_client_save_profile(bob, "Bob", "at work"), 0);
    uint8_t dm[16];
    start_direct_chat(bob, alice, "alice", dm, true, kWait);
    ASSERT_TRUE(eventually([&] { return peer(alice, dm) == "1:Bob|at work"; }, kWait)) << peer(alice, dm);
    ASSERT_TRUE(eventually([&] { return peer(bob, dm) == "1:Alice|"; }, kWait)) << peer(bob, dm);

    kestrune_client *bob2 = device("bob", "bob-2", 0);
    ASSERT_NE(bob2, nullptr);
    ASSERT_TRUE(eventually([&] { return knows(bob2, dm); }, kWait)) << "the second device never got the chat";
    EXPECT_TRUE(eventually([&] { return own(bob2) == "Bob|at work"; }, kWait)) << own(bob2);
    EXPECT_TRUE(eventually([&] { return peer(bob2, dm) == "1:Alice|"; }, kWait)) << peer(bob2, dm);
    /* the chosen name stays on the first device, and is what the peer has */
    EXPECT_EQ(own(bob), "Bob|at work");
    EXPECT_TRUE(eventually([&] { return peer(alice, dm) == "1:Bob|at work"; }, kWait)) << peer(alice, dm);

    /* Only the status changed on the second device: the contact keeps the name. */
    ASSERT_EQ(kestrune_client_save_profile(bob2, "Bob", "at home"), 0);
    EXPECT_TRUE(eventually([&] { return peer(alice, dm) == "1:Bob|at home"; }, kWait)) << peer(alice, dm);
    EXPECT_TRUE(eventually([&] { return own(bob) == "Bob|at home"; }, kWait)) << own(bob);
}

/* The peer holds no pair with the new device when that device's first
 * message comes, and answers it: the answer is where the peer's name goes
 * to the new device. */
TEST_F(ClientOwnDevices, APeerAwayWhileTheSecondDeviceOpensThePairSendsItsName) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice && bob);
    ASSERT_EQ(kestrune_client_save_profile(alice, "Alice", "away"), 0);
    ASSERT_EQ(kestrune_client_save_profile(bob, "Bob", ""), 0);
    uint8_t dm[16];
    start_direct_chat(bob, alice, "alice", dm, true, kWait);
    ASSERT_TRUE(eventually([&] { return peer(bob, dm) == "1:Alice|away"; }, kWait)) << peer(bob, dm);

    kestrune_client_set_network(alice, 0);
    server.drop(Target::user_name("alice"), true);
    ASSERT_TRUE(eventually([&] { return strstr(status(alice).text, "No network") != nullptr; }, kWait));
    kestrune_client *bob2 = device("bob", "bob-2", 0);
    ASSERT_NE(bob2, nullptr);
    ASSERT_TRUE(eventually([&] { return paired(bob2, dm, alice); }, kWait)) << "no pair opened with the peer";
    ASSERT_TRUE(server.wait_for([&] { return sent_by(bob2) > 0; }, kWait));
    ASSERT_FALSE(paired(alice, dm, bob2));

    /* the peer's look-ups stay unanswered: its own opening of pairs, which
     * would send its name too, never comes */
    server.hold_replies(6);
    kestrune_client_set_network(alice, 1);
    EXPECT_TRUE(eventually([&] { return paired(alice, dm, bob2); }, kWait)) << "the first message was not answered";
    EXPECT_TRUE(eventually([&] { return peer(bob2, dm) == "1:Alice|away"; }, kWait)) << peer(bob2, dm);
    server.release_replies(6);
}

}  // namespace
