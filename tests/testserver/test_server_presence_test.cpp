/* Presence as the engine reads it from the test server: a peer who shares
 * is online; a peer who stops sharing is offline and leaves no last-seen
 * time behind, so the chat header says nothing about when they were there;
 * a sharing peer whose connection ends is offline with the time it left,
 * one who does not share leaves no time either; one who signs in hears of
 * the peers already online; one who deletes the account is offline at
 * once. */
#include <string.h>

#include <vector>

#include "client_session_results_fixture.h"
#include "msg_members.h"
#include "wire_frames.h"
#include "wire_tags.h"

using namespace ts;
using results_test::ResultsTest;

namespace {

class PresenceTest : public ResultsTest {
protected:
    /* alice's view of bob: online byte (-1 when absent) and last-seen value. */
    int online_of(const Bytes &user) {
        std::vector<uint8_t> ids(16 * 128), online(128);
        size_t n = kestrune_cs_presence_list(s, (uint8_t(*)[16])ids.data(), online.data(), 128);
        for (size_t i = 0; i < n; i++)
            if (memcmp(&ids[16 * i], user.data(), 16) == 0) return online[i];
        return -1;
    }
};

class PresencePeerTest : public PresenceTest {
protected:
    /* bob, a real account with prekeys, in a conversation with alice */
    void SetUp() override {
        PresenceTest::SetUp();
        ASSERT_TRUE(DeviceIdentity::make("bob", &b));
        ASSERT_TRUE(brc.connect(server.port()) && brc.hello());
        ASSERT_EQ(brc.register_device(b), 0);
        ASSERT_EQ(brc.sign_in(&b), 0);
        ASSERT_TRUE(brc.send_frame(WIRE_FRAME_UPLOAD_PREKEYS, prekey_upload(b, 1, 4)));
        ASSERT_EQ(kestrune_cs_lookup_user(s, "bob"), 0);
        kestrune_user_record r;
        ASSERT_TRUE(step(s, [&] { return kestrune_cs_take_prekeys(s, &r) == 1; }));
        ASSERT_EQ(r.valid, 1);
        const Bytes conv(16, 0x5b), key(32, 0x5c);
        kestrune_member_entry m[2];
        memset(m, 0, sizeof(m));
        ASSERT_NE(kestrune_cs_user_id(s), nullptr);
        memcpy(m[0].user_id.b, kestrune_cs_user_id(s), 16);
        memcpy(m[0].key, a.keys->dh_pub, 32);
        m[1].user_id = r.user_id;
        memcpy(m[1].key, r.device_key, 32);
        ASSERT_EQ(kestrune_cs_create_conv(s, conv.data(), key.data(), m, 2), 0);
        ASSERT_TRUE(step(s, [&] { return ms_conv_member_count(store, conv.data()) == 2; }));
        Frame f;
        ASSERT_TRUE(brc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
    }
    DeviceIdentity b;
    RogueClient brc;
};

TEST_F(PresencePeerTest, APeerWhoStopsSharingIsOfflineWithNoLastSeen) {
    /* Sharing shows bob online; stopping shows him offline and gives no
     * time; sharing again shows him online. */
    const struct {
        uint8_t share;
        int online;
    } rows[] = {{1, 1}, {0, 0}, {1, 1}, {0, 0}};
    for (const auto &row : rows) {
        ASSERT_TRUE(brc.send_frame(WIRE_FRAME_SET_SHARE_PRESENCE, Writer().u8(22, row.share).bytes()));
        ASSERT_TRUE(step(s, [&] { return online_of(b.user_id) == row.online; })) << int(row.share);
        EXPECT_EQ(kestrune_cs_presence_of(s, b.user_id.data()), 0u) << "a last-seen time leaked";
    }
}

/* bob signs out (his only connection ends) without sharing, then again
 * while sharing: only the second tells alice, offline with a time. The
 * pushes reach alice in order, so a time sent for the first would show
 * before the second sign-in's "online". */
TEST_F(PresencePeerTest, APeerWhoLeavesIsOfflineWithATimeOnlyWhenSharing) {
    ASSERT_TRUE(brc.send_frame(WIRE_FRAME_SET_SHARE_PRESENCE, Writer().u8(22, 0).bytes()));
    ASSERT_TRUE(step(s, [&] { return online_of(b.user_id) == 0; }));
    brc.close();
    ASSERT_TRUE(brc.connect(server.port()) && brc.hello());
    ASSERT_EQ(brc.sign_in(&b), 0);
    ASSERT_TRUE(brc.send_frame(WIRE_FRAME_SET_SHARE_PRESENCE, Writer().u8(22, 1).bytes()));
    ASSERT_TRUE(step(s, [&] { return online_of(b.user_id) == 1; }));
    const uint64_t online_at = kestrune_cs_presence_of(s, b.user_id.data());
    EXPECT_EQ(online_at, 0u) << "the sign-out of a user who does not share told a time";

    brc.close();
    ASSERT_TRUE(step(s, [&] { return online_of(b.user_id) == 0; })) << "a sharing user who left stays online";
    EXPECT_GT(kestrune_cs_presence_of(s, b.user_id.data()), 0u);
}

/* bob deletes his account while shown online to alice: she sees him
 * offline at once, not at her next sign-in. */
TEST_F(PresencePeerTest, ADeletedAccountGoesOfflineAtOnce) {
    ASSERT_TRUE(brc.send_frame(WIRE_FRAME_SET_SHARE_PRESENCE, Writer().u8(22, 1).bytes()));
    ASSERT_TRUE(step(s, [&] { return online_of(b.user_id) == 1; }));
    ASSERT_TRUE(brc.send_frame(WIRE_FRAME_DELETE_ACCOUNT, Writer().put(WIRE_TAG_AUTH_KEY, b.auth).bytes()));
    Frame f;
    ASSERT_TRUE(brc.wait_frame(WIRE_FRAME_DELETE_ACCOUNT_RESULT, &f));
    ASSERT_TRUE(step(s, [&] { return online_of(b.user_id) == 0; })) << "the deleted account stays online";
    EXPECT_FALSE(server.account("bob").exists);
}

/* bob signs in while alice, who shares, is already online: the server
 * tells him so at his sign-in, not only those who sign in after him. */
TEST_F(PresencePeerTest, APeerAlreadyOnlineIsToldAtSignIn) {
    brc.close();
    ASSERT_TRUE(brc.connect(server.port()) && brc.hello());
    ASSERT_EQ(brc.sign_in(&b), 0);
    ASSERT_TRUE(brc.send_frame(WIRE_FRAME_SET_SHARE_PRESENCE, Writer().u8(22, 1).bytes()));
    Frame f;
    ASSERT_TRUE(brc.wait_frame(WIRE_FRAME_PRESENCE, &f));
    const uint8_t *who = f.fixed(WIRE_TAG_USER_ID, 16);
    ASSERT_NE(who, nullptr);
    EXPECT_EQ(memcmp(who, kestrune_cs_user_id(s), 16), 0);
    uint8_t online = 0;
    EXPECT_TRUE(f.u8(22, &online));
    EXPECT_EQ(online, 1);
}

}  // namespace
