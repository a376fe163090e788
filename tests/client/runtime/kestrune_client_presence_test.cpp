/* Presence between two real clients of the protocol test server, both
 * signed in before anything links them: the chat one of them starts shows
 * each the other online at once when the other shares, and never when the
 * other does not (no sign-in or sharing change in between). */
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>

#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "wire_frames.h"

namespace {

const int kWait = 20000;

class ClientPresence : public ClientTest {
protected:
    /* A new account signed in, sharing presence or not; its choice has
     * reached the server when this returns. */
    kestrune_client *signed_in_sharing(const std::string &user, bool share) {
        const size_t told = server.received_count(WIRE_FRAME_SET_SHARE_PRESENCE);
        kestrune_client_config cfg = config(names.emplace_back(user).c_str());
        cfg.presence_off = share ? 0 : 1;
        kestrune_client *c = start(cfg);
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        EXPECT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
        EXPECT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_SET_SHARE_PRESENCE) > told; }, kWait));
        return c;
    }
    std::deque<std::string> names; /* the configurations borrow them */
};

TEST_F(ClientPresence, ANewChatShowsEachSharingPeerOnline) {
    const struct { bool alice_shares, bob_shares; } rows[] = {{true, true}, {true, false}, {false, true}};
    int n = 0;
    for (const auto &r : rows) {
        const std::string tag = std::to_string(n++), bob_name = "bob" + tag;
        kestrune_client *alice = signed_in_sharing("alice" + tag, r.alice_shares);
        kestrune_client *bob = signed_in_sharing(bob_name, r.bob_shares);
        ASSERT_TRUE(alice && bob);
        uint8_t dm[16];
        ASSERT_NO_FATAL_FAILURE(start_direct_chat(alice, bob, bob_name.c_str(), dm, false, kWait));
        /* A text each way: whatever the server told either side when the
         * chat formed has been read before it. */
        ASSERT_EQ(kestrune_client_send_text(bob, dm, "hi"), 0);
        ASSERT_TRUE(eventually([&] { return kestrune_client_message_count(alice, dm) >= 2; }, kWait)) << tag;
        ASSERT_TRUE(eventually([&] { return kestrune_client_message_count(bob, dm) >= 2; }, kWait)) << tag;
        EXPECT_EQ(kestrune_client_peer_presence(alice, dm), r.bob_shares ? 1 : 0) << tag;
        EXPECT_EQ(kestrune_client_peer_presence(bob, dm), r.alice_shares ? 1 : 0) << tag;
    }
}

}  // namespace
