/* Requests of other devices that wait for the user: the device link from
 * an existing device to a new one of the same account (an export above the
 * 16 MiB a send ring holds at once), the recovery key for a new own device,
 * and a member device asking for a conversation's keys. */
#include "client_session_results_fixture.h"

#include <vector>

#include "crypto_core.h"
#include "device_link.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "store_internal.h"
#include "wire_frames.h"
#include "wire_tags.h"

using namespace ts;
using namespace results_test;

namespace {

/* A conversation with `count` messages of 4,096 bytes, held in memory. */
void big_conversation(ms_store *st, const uint8_t conv[16], const uint8_t key[32], size_t count) {
    ASSERT_EQ(ms_conv_set_key(st, conv, key), 0);
    ms_conv *c = ms_conv_find(st, conv_id::from(conv));
    ASSERT_NE(c, nullptr);
    std::string text(MS_TEXT_MAX, 'x');
    uint8_t sender[16];
    memset(sender, 0x44, sizeof(sender));
    for (size_t i = 0; i < count; i++)
        ASSERT_EQ(ms_msgs_insert(c, sender, NULL, i + 1, 1000 + i, 1000 + i, 1, 0, 1, text.data(), text.size(), NULL),
                  0);
}

Bytes own_device_frame(const device_keys *k, const uint8_t *sig) {
    uint8_t id[16];
    EXPECT_EQ(device_id_derive(k->dh_pub, k->sign_pub, id), 0);
    return Writer()
        .put(WIRE_TAG_DEVICE_ID, id, 16)
        .put(WIRE_TAG_DEVICE_KEY, k->dh_pub, 32)
        .put(WIRE_TAG_SIGNING_KEY, k->sign_pub, 32)
        .put(WIRE_TAG_SIGNATURE, sig ? sig : k->identity_sig, 64)
        .bytes();
}

}  // namespace

class LinkTest : public ResultsTest {
protected:
    Device b;
    void TearDown() override {
        b.close();
        ResultsTest::TearDown();
    }
};

TEST_F(LinkTest, ANewDeviceGetsTheAccountsConversationsOnlyAfterApproval) {
    uint8_t conv[16], key[32];
    memset(conv, 0x21, sizeof(conv));
    memset(key, 0x22, sizeof(key));
    const size_t messages = 4300; /* about 17 MiB sealed */
    big_conversation(store, conv, key, messages);
    ASSERT_TRUE(make_device("alice", "a2", a.keys->identity_seed, &b));

    /* nobody asked: a sealed bundle pushed to the new device is ignored */
    size_t plain_len = 0;
    uint8_t *plain = ms_export_sync(store, &plain_len);
    ASSERT_NE(plain, nullptr);
    Bytes sealed(plain_len + 48);
    size_t sealed_len = 0;
    ASSERT_EQ(crypto_seal(b.keys->dh_pub, plain, plain_len, sealed.data(), sealed.size(), &sealed_len), 0);
    ms_buffer_free(plain, plain_len);
    ASSERT_GT(sealed_len, 16u << 20);
    Bytes small = Writer().u64(WIRE_TAG_TOTAL_SIZE, 100).u64(WIRE_TAG_OFFSET, 0).put(25, Bytes(100, 7)).bytes();
    server.push(Target::device(bytes_of(b.keys->dh_pub, 32)), WIRE_FRAME_LINK_CHUNK, small);
    settle(b.s);
    EXPECT_EQ(kestrune_cs_key_bundle_pending(b.s), 0);
    EXPECT_EQ(kestrune_cs_key_bundle_done(b.s), 0);

    /* asked, then declined: nothing goes out */
    ASSERT_EQ(kestrune_cs_request_key_bundle(b.s), 0);
    kestrune_device_request req;
    ASSERT_TRUE(step2(s, b.s, [&] { return kestrune_cs_peek_link_request(s, &req) == 1; }));
    EXPECT_EQ(bytes_of(req.device_key, 32), bytes_of(b.keys->dh_pub, 32));
    EXPECT_EQ(strlen(req.fingerprint), 24u);
    step2(
        s, b.s, [] { return false; }, 200);
    EXPECT_EQ(server.received_count(WIRE_FRAME_KEY_BUNDLE_CHUNK), 0u) << "nothing before the user approves";
    ASSERT_EQ(kestrune_cs_answer_link_request(s, 0), 0);
    EXPECT_EQ(kestrune_cs_peek_link_request(s, &req), 0);
    step2(
        s, b.s, [] { return false; }, 200);
    EXPECT_EQ(server.received_count(WIRE_FRAME_KEY_BUNDLE_CHUNK), 0u);
    EXPECT_EQ(kestrune_cs_answer_link_request(s, 1), -1) << "a declined request is gone";

    /* asked again and approved: the whole export arrives and is merged */
    ASSERT_EQ(kestrune_cs_request_key_bundle(b.s), 0);
    ASSERT_TRUE(step2(s, b.s, [&] { return kestrune_cs_peek_link_request(s, &req) == 1; }));
    EXPECT_EQ(server.received_count(WIRE_FRAME_KEY_BUNDLE_CHUNK), 0u);
    ASSERT_EQ(kestrune_cs_answer_link_request(s, 1), 0);
    ASSERT_TRUE(step2(
        s, b.s, [&] { return kestrune_cs_key_bundle_done(b.s) == 1; }, 60000));
    EXPECT_EQ(kestrune_cs_link_export_active(s), 0);
    EXPECT_GT(server.received_count(WIRE_FRAME_KEY_BUNDLE_CHUNK), (size_t)((16u << 20) / CS_LINK_CHUNK));
    uint8_t have[32];
    ASSERT_EQ(ms_conv_key(b.store, conv, have), 1);
    EXPECT_EQ(memcmp(have, key, 32), 0);
    EXPECT_EQ(ms_conv_msg_count(b.store, conv), (uint32_t)messages);
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_SIGNED_IN);

    /* a bundle that does not open leaves "imported" 0 and ends the request */
    ASSERT_EQ(kestrune_cs_request_key_bundle(b.s), 0);
    EXPECT_EQ(kestrune_cs_key_bundle_done(b.s), 0);
    server.push(Target::device(bytes_of(b.keys->dh_pub, 32)), WIRE_FRAME_LINK_CHUNK, small);
    ASSERT_TRUE(step(b.s, [&] { return kestrune_cs_key_bundle_pending(b.s) == 0; }));
    EXPECT_EQ(kestrune_cs_key_bundle_done(b.s), 0);
    /* a 160 under another identity is not held */
    settle(s);
    ASSERT_EQ(kestrune_cs_peek_link_request(s, &req), 1); /* the last request of b, still waiting */
    ASSERT_EQ(kestrune_cs_answer_link_request(s, 0), 0);
    device_keys *stranger = devkeys_new();
    ASSERT_EQ(devkeys_generate(nullptr, stranger), 0);
    server.push(Target::user_name("alice"), WIRE_FRAME_LINK_OUT, own_device_frame(stranger, nullptr));
    settle(s);
    EXPECT_EQ(kestrune_cs_peek_link_request(s, &req), 0);
    devkeys_free(stranger);
}

TEST_F(LinkTest, TheRecoveryKeyGoesToAVerifiedOwnDeviceOnlyAfterApproval) {
    ASSERT_TRUE(make_device("alice", "a2", a.keys->identity_seed, &b));
    a.keys->has_recovery_key = 1;
    memset(a.keys->recovery_key, 0x3c, 32);
    device_keys *stranger = devkeys_new();
    ASSERT_EQ(devkeys_generate(nullptr, stranger), 0);
    uint8_t bad_sig[64];
    memcpy(bad_sig, b.keys->identity_sig, 64);
    bad_sig[5] ^= 1;
    const struct {
        const char *what;
        Bytes frame;
    } dropped[] = {
        {"another identity", own_device_frame(stranger, nullptr)},
        {"a bad signature", own_device_frame(b.keys, bad_sig)},
        {"a device id of other keys", Writer()
                                          .put(WIRE_TAG_DEVICE_ID, Bytes(16, 1))
                                          .put(WIRE_TAG_DEVICE_KEY, b.keys->dh_pub, 32)
                                          .put(WIRE_TAG_SIGNING_KEY, b.keys->sign_pub, 32)
                                          .put(WIRE_TAG_SIGNATURE, b.keys->identity_sig, 64)
                                          .bytes()},
    };
    kestrune_device_request req;
    for (const auto &c : dropped) {
        SCOPED_TRACE(c.what);
        deliver(180, c.frame);
        EXPECT_EQ(kestrune_cs_peek_device_key_request(s, &req), 0);
    }
    devkeys_free(stranger);

    deliver(180, own_device_frame(b.keys, nullptr));
    ASSERT_EQ(kestrune_cs_peek_device_key_request(s, &req), 1);
    settle(s);
    EXPECT_EQ(server.received_count(WIRE_FRAME_SEND_RECOVERY_KEY), 0u);
    ASSERT_EQ(kestrune_cs_answer_device_key_request(s, 1), 0);
    uint8_t got[32];
    int present = 0;
    ASSERT_TRUE(step2(s, b.s, [&] { return kestrune_cs_take_recovery_key_delivery(b.s, got, &present, NULL) == 1; }));
    EXPECT_EQ(bytes_of(got, 32), Bytes(32, 0x3c));
    /* declined: nothing sent */
    deliver(180, own_device_frame(b.keys, nullptr));
    ASSERT_EQ(kestrune_cs_answer_device_key_request(s, 0), 0);
    settle(s);
    EXPECT_EQ(server.received_count(WIRE_FRAME_SEND_RECOVERY_KEY), 1u);
}

TEST_F(LinkTest, AKeyRequestWaitsOnlyWhenItMatchesTheStoredMemberAndItsDevice) {
    device_keys *bob = devkeys_new(), *mallory = devkeys_new();
    ASSERT_EQ(devkeys_generate(nullptr, bob), 0);
    ASSERT_EQ(devkeys_generate(nullptr, mallory), 0);
    uint8_t conv[16], old_key[32], key[32], bob_id[16], ids[32], idks[64], boxes[64], roles[2] = {1, 0};
    memset(conv, 0x71, sizeof(conv));
    memset(old_key, 0x72, sizeof(old_key));
    memset(key, 0x73, sizeof(key));
    memset(bob_id, 0x74, sizeof(bob_id));
    ASSERT_EQ(ms_conv_set_key(store, conv, old_key), 0);
    ASSERT_EQ(ms_conv_set_key(store, conv, key), 0);
    memcpy(ids, kestrune_cs_user_id(s), 16);
    memcpy(ids + 16, bob_id, 16);
    memcpy(idks, a.keys->identity_pub, 32);
    memcpy(idks + 32, bob->identity_pub, 32);
    memset(boxes, 0, sizeof(boxes));
    ASSERT_EQ(ms_conv_set_members(store, conv, ids, idks, boxes, roles, 2), 0);

    auto request = [&](const device_keys *claimed, const device_keys *device, const uint8_t *sig) {
        return Writer()
            .put(WIRE_TAG_CONV, conv, 16)
            .put(WIRE_TAG_USER_ID, bob_id, 16)
            .put(WIRE_TAG_IDENTITY_KEY, claimed->identity_pub, 32)
            .put(WIRE_TAG_DEVICE_KEY, device->dh_pub, 32)
            .put(WIRE_TAG_SIGNING_KEY, device->sign_pub, 32)
            .put(WIRE_TAG_SIGNATURE, sig, 64)
            .bytes();
    };
    uint8_t bad_sig[64];
    memcpy(bad_sig, bob->identity_sig, 64);
    bad_sig[0] ^= 0x80;
    kestrune_key_request q;
    deliver(176, request(mallory, mallory, mallory->identity_sig)); /* another identity key */
    deliver(176, request(bob, bob, bad_sig));                       /* a bad signature */
    EXPECT_EQ(kestrune_cs_take_conv_key_request(s, &q), 0);

    deliver(176, request(bob, bob, bob->identity_sig));
    ASSERT_EQ(kestrune_cs_answer_conv_key_request(s, 1), 0);
    ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_SHARE_KEY) == 1; }));
    Frame f = server.received(WIRE_FRAME_SHARE_KEY)[0].frame;
    const Item *hist = f.find(WIRE_TAG_OLDER_KEYS);
    ASSERT_NE(hist, nullptr);
    uint8_t dev_id[16], old[64];
    ASSERT_EQ(device_id_derive(bob->dh_pub, bob->sign_pub, dev_id), 0);
    EXPECT_EQ(Bytes(hist->value.begin(), hist->value.begin() + 16), bytes_of(dev_id, 16));
    size_t n = 0;
    ASSERT_EQ(crypto_unseal(bob->dh_priv, hist->value.data() + 16, hist->value.size() - 16, old, sizeof(old), &n), 0);
    ASSERT_EQ(n, 32u);
    EXPECT_EQ(bytes_of(old, 32), bytes_of(old_key, 32));
    EXPECT_EQ(kestrune_cs_answer_conv_key_request(s, 1), -1) << "none waits";
    devkeys_free(bob);
    devkeys_free(mallory);
}
