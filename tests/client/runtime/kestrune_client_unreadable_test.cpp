/* A new device of an account whose history holds envelopes of a device
 * revoked since, with real clients of the protocol test server: the new
 * device signs in, gives up once what will never open here (one notice
 * in its place for what the revoked device sent in a row), and then sends
 * no further sync: its worker idles like any other. */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto_core.h"
#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "pair_sessions.h"
#include "wire_frames.h"
#include "wire_tags.h"

namespace {

const int kWait = 30000;
const char kGivenUp[] = "a message from a removed device could not be read";

class ClientUnreadable : public ClientDevicesTest {
protected:
    /* Sync requests the server took from the device. */
    size_t syncs_of(kestrune_client *c) {
        size_t n = 0;
        for (const Received &r : server.received(WIRE_FRAME_SYNC))
            n += r.device_key == Bytes(c->signin.keys->dh_pub, c->signin.keys->dh_pub + 32);
        return n;
    }
    bool revoked(const std::string &user, const uint8_t key[32]) {
        const AccountInfo a = server.account(user);
        for (size_t i = 0; i < a.device_keys.size(); i++)
            if (a.device_keys[i] == Bytes(key, key + 32)) return a.revoked[i];
        return false;
    }
    static bool paired(kestrune_client *c, const uint8_t conv[16], kestrune_client *with) {
        return locked(c, [&] {
            return c->config.store && ms_has_ratchet(c->config.store, conv, with->signin.keys->dh_pub) == 1;
        });
    }
};

/* Alice's second device writes in her direct chat with bob and is
 * revoked; a third device signs in beside the first. */
TEST_F(ClientUnreadable, ANewDeviceGivesUpARevokedDevicesEnvelopesOnceAndIdles) {
    kestrune_client *a1 = device("alice", "alice-1", 1);
    kestrune_client *b = device("bob", "bob-1", 1);
    ASSERT_TRUE(a1 && b);
    uint8_t dm[16];
    start_direct_chat(b, a1, "alice", dm, true, kWait);
    kestrune_client *a2 = device("alice", "alice-2", 0);
    ASSERT_NE(a2, nullptr);
    /* Signing in for the first time, it asks the account's other device for
     * its data with a fresh value, sent to that device where the server
     * passes the bytes on unread. */
    uint8_t a1_id[16];
    ASSERT_EQ(device_id_derive(a1->signin.keys->dh_pub, a1->signin.keys->sign_pub, a1_id), 0);
    ASSERT_TRUE(server.wait_for(
        [&] {
            for (const Received &r : server.received(WIRE_FRAME_KEY_BUNDLE_CHUNK)) {
                const uint8_t *to = r.frame.fixed(WIRE_TAG_DEVICE_ID, 16);
                if (r.device_key == Bytes(a2->signin.keys->dh_pub, a2->signin.keys->dh_pub + 32) && to &&
                    memcmp(to, a1_id, 16) == 0)
                    return true;
            }
            return false;
        },
        kWait));
    ASSERT_TRUE(eventually([&] { return paired(a2, dm, b) && paired(a2, dm, a1); }, kWait));
    ASSERT_EQ(kestrune_client_send_text(a2, dm, "from the second device"), 0);
    ASSERT_TRUE(eventually([&] { return texts(b, dm).size() == 2 && texts(a1, dm).size() == 2; }, kWait))
        << texts(b, dm).size() << " " << texts(a1, dm).size();
    uint8_t x[32], ed[32];
    ASSERT_EQ(kestrune_client_get_own_device_keys(a2, x, ed), 0);
    free_client(a2);
    ASSERT_EQ(kestrune_client_revoke_device(a1, x, ed), 0);
    ASSERT_TRUE(server.wait_for([&] { return revoked("alice", x); }, kWait));

    kestrune_client *a3 = device("alice", "alice-3", 0);
    ASSERT_NE(a3, nullptr);
    auto shown = [&] {
        std::string all;
        for (const std::string &t : texts(a3, dm))
            all += "[" + t + "]";
        return all;
    };
    EXPECT_TRUE(eventually([&] { return shown() == "[" + std::string(kGivenUp) + "]"; }, kWait)) << shown();

    /* idle: after the sign-in's sync and the one that settled the revoked
     * device, round trips pass and no sync follows */
    ASSERT_TRUE(round_trip(a3, kWait));
    const size_t settled = syncs_of(a3);
    EXPECT_LE(settled, 3u);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(round_trip(a3, kWait));
    EXPECT_EQ(syncs_of(a3), settled);
    EXPECT_EQ(shown(), "[" + std::string(kGivenUp) + "]") << "shown once";
}

}  // namespace
