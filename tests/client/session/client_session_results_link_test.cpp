/* Requests of other devices that wait for the user: the device link from
 * an existing device to a new one of the same account (an export above the
 * 16 MiB a send ring holds at once; only a snapshot another own device
 * signed for this request is taken), the recovery key for a new own device,
 * and a member device asking for a conversation's keys. */
#include "client_session_results_fixture.h"

#include <vector>

#include "client_session_internal.h"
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

/* A bundle as the server pushes it to a device: the sealed bytes in chunks. */
void push_bundle(Server &server, const uint8_t device_key[32], const Bytes &sealed) {
    for (size_t at = 0; at < sealed.size(); at += CS_LINK_CHUNK) {
        const size_t n = std::min<size_t>(CS_LINK_CHUNK, sealed.size() - at);
        server.push(
            Target::device(bytes_of(device_key, 32)), WIRE_FRAME_LINK_CHUNK,
            Writer()
                .u64(WIRE_TAG_TOTAL_SIZE, sealed.size())
                .u64(WIRE_TAG_OFFSET, at)
                .put(WIRE_TAG_CHUNK, Bytes(sealed.begin() + (ptrdiff_t)at, sealed.begin() + (ptrdiff_t)(at + n)))
                .bytes());
    }
}

Bytes seal_to(const uint8_t device_key[32], const uint8_t *p, size_t n) {
    Bytes sealed(n + 48);
    size_t len = 0;
    EXPECT_EQ(crypto_seal(device_key, p, n, sealed.data(), sealed.size(), &len), 0);
    sealed.resize(len);
    return sealed;
}

/* A snapshot signed by signer for the asker and the fresh value, sealed to
 * the asker. */
Bytes signed_bundle(const device_keys *signer, const uint8_t asker[32], const uint8_t nonce[CS_LINK_NONCE_LEN],
                    const std::vector<uint8_t> &snapshot) {
    size_t len = 0;
    uint8_t *p = cs_link_snapshot_sign(signer, asker, nonce, snapshot.data(), snapshot.size(), &len);
    EXPECT_NE(p, nullptr);
    Bytes sealed = seal_to(asker, p, len);
    free(p);
    return sealed;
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

    /* asked again and approved: nothing goes out before the new device's
     * own ask with its fresh value; then the whole export arrives, signed
     * for it, and is merged */
    ASSERT_EQ(kestrune_cs_request_key_bundle(b.s), 0);
    ASSERT_TRUE(step2(s, b.s, [&] { return kestrune_cs_peek_link_request(s, &req) == 1; }));
    EXPECT_EQ(server.received_count(WIRE_FRAME_KEY_BUNDLE_CHUNK), 0u);
    ASSERT_EQ(kestrune_cs_answer_link_request(s, 1), 0);
    step2(
        s, b.s, [] { return false; }, 200);
    EXPECT_EQ(server.received_count(WIRE_FRAME_KEY_BUNDLE_CHUNK), 0u) << "approved, but not asked with a fresh value";
    ASSERT_EQ(kestrune_cs_send_link_ask(b.s, a.keys->dh_pub, a.keys->sign_pub), 0);
    ASSERT_TRUE(step2(
        s, b.s, [&] { return kestrune_cs_key_bundle_done(b.s) == 1; }, 60000));
    EXPECT_EQ(kestrune_cs_link_export_active(s), 0);
    EXPECT_GT(server.received_count(WIRE_FRAME_KEY_BUNDLE_CHUNK), (size_t)((16u << 20) / CS_LINK_CHUNK));
    uint8_t have[32];
    ASSERT_EQ(ms_conv_key(b.store, conv, have), 1);
    EXPECT_EQ(memcmp(have, key, 32), 0);
    EXPECT_EQ(ms_conv_msg_count(b.store, conv), (uint32_t)messages);
    ms_msg_view v;
    ASSERT_EQ(ms_msg_at(b.store, conv, 0, &v), 0);
    EXPECT_EQ(v.state, MS_STATE_COPIED);
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_SIGNED_IN);

    /* a bundle that does not open is refused; the request goes on waiting */
    ASSERT_EQ(kestrune_cs_request_key_bundle(b.s), 0);
    EXPECT_EQ(kestrune_cs_key_bundle_done(b.s), 0);
    server.push(Target::device(bytes_of(b.keys->dh_pub, 32)), WIRE_FRAME_LINK_CHUNK, small);
    settle(b.s);
    EXPECT_EQ(kestrune_cs_key_bundle_pending(b.s), 1);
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

/* The server knows every device's public key and can seal anything to it;
 * it also sees every snapshot go by and may send an earlier one again. A
 * device that asked takes only a snapshot another device of its account
 * signed for it and this request, within the bounds: neither a device
 * linked long ago (the server could swap its group's key) nor a new one
 * takes anything else, and the request goes on waiting for the real one. */
TEST_F(LinkTest, OnlyASnapshotAnOwnDeviceSignedForThisRequestIsTaken) {
    uint8_t conv[16], key[32], server_key[32], forged_conv[16];
    memset(conv, 0x31, sizeof(conv));
    memset(key, 0x32, sizeof(key));
    memset(server_key, 0x5e, sizeof(server_key));
    memset(forged_conv, 0x6e, sizeof(forged_conv));
    ASSERT_TRUE(make_device("alice", "a2", a.keys->identity_seed, &b));
    device_keys *stranger = devkeys_new();
    ASSERT_EQ(devkeys_generate(nullptr, stranger), 0);

    /* What the server would put in: its own key for the group and a
     * conversation nobody created, with a message under another's name. */
    ms_store *forge = ms_open((dir + "/forge").c_str(), a.keys);
    ASSERT_NE(forge, nullptr);
    ASSERT_EQ(ms_conv_set_key(forge, conv, server_key), 0);
    ASSERT_EQ(ms_conv_set_key(forge, forged_conv, server_key), 0);
    ms_msg_view m{};
    m.conv_id = conv_id::from(conv);
    memset(m.sender.b, 0x42, 16);
    m.msg_id = 9;
    m.sender_time = 1700000000000ull;
    m.type = 1;
    memcpy(m.text, "from bob", 8);
    m.text_len = 8;
    ASSERT_EQ(ms_add_message(forge, &m), 1);
    size_t forged_len = 0;
    uint8_t *forged_p = ms_export_sync(forge, &forged_len);
    ASSERT_NE(forged_p, nullptr);
    const std::vector<uint8_t> forged(forged_p, forged_p + forged_len);
    ms_buffer_free(forged_p, forged_len);
    /* A sound snapshot past the bound of messages in one conversation. */
    std::vector<uint8_t> over = {1, 0, 0, 0, 1};
    over.insert(over.end(), 16, 0x6f);
    over.insert(over.end(), 32, 0x5e);
    over.insert(over.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    uint8_t count[4];
    be_put32(count, DEVICE_LINK_CONV_MSGS_MAX + 1);
    over.insert(over.end(), count, count + 4);
    over.resize(over.size() + (size_t)70 * (DEVICE_LINK_CONV_MSGS_MAX + 1), 0);
    ms_close(forge);

    for (int linked = 1; linked >= 0; linked--) {
        SCOPED_TRACE(linked ? "a device linked long ago" : "a new device");
        if (linked) {
            ASSERT_EQ(ms_conv_set_key(b.store, conv, key), 0);
        }
        const uint32_t convs = ms_conv_count(b.store);
        ASSERT_EQ(kestrune_cs_request_key_bundle(b.s), 0);
        uint8_t earlier[CS_LINK_NONCE_LEN], nonce[CS_LINK_NONCE_LEN];
        memcpy(earlier, b.s->results.bundle_nonce, sizeof(earlier));
        ASSERT_EQ(kestrune_cs_request_key_bundle(b.s), 0);
        memcpy(nonce, b.s->results.bundle_nonce, sizeof(nonce));
        ASSERT_NE(bytes_of(earlier, 32), bytes_of(nonce, 32)) << "each request has its own value";
        const uint8_t junk_bytes[80] = {7};
        const struct {
            const char *what;
            Bytes sealed;
        } refused[] = {
            {"80 junk bytes", Bytes(junk_bytes, junk_bytes + sizeof junk_bytes)},
            {"a snapshot the server sealed", seal_to(b.keys->dh_pub, forged.data(), forged.size())},
            {"one signed by another account's device", signed_bundle(stranger, b.keys->dh_pub, nonce, forged)},
            {"one replayed from an earlier request", signed_bundle(a.keys, b.keys->dh_pub, earlier, forged)},
            {"one over the bound", signed_bundle(a.keys, b.keys->dh_pub, nonce, over)},
        };
        for (const auto &c : refused) {
            SCOPED_TRACE(c.what);
            push_bundle(server, b.keys->dh_pub, c.sealed);
            settle(b.s, 300);
            EXPECT_EQ(kestrune_cs_key_bundle_done(b.s), 0);
            EXPECT_EQ(kestrune_cs_key_bundle_pending(b.s), 1) << "the request still waits for the real one";
            EXPECT_EQ(ms_conv_count(b.store), convs) << "no conversation made up";
            EXPECT_EQ(ms_conv_msg_count(b.store, conv), 0u) << "nothing written into the history";
            uint8_t have[32];
            EXPECT_EQ(ms_conv_key(b.store, conv, have), linked ? 1 : 0);
            if (linked) {
                EXPECT_EQ(bytes_of(have, 32), bytes_of(key, 32)) << "the group's key stays";
            }
        }
        /* The real one, from this account's other device for this request:
         * taken, its messages marked as copied; a key it names only joins
         * the history of a device that holds one. */
        push_bundle(server, b.keys->dh_pub, signed_bundle(a.keys, b.keys->dh_pub, nonce, forged));
        ASSERT_TRUE(step(b.s, [&] { return kestrune_cs_key_bundle_done(b.s) == 1; }));
        uint8_t keys[8][32];
        ASSERT_GE(ms_conv_keys(b.store, conv, keys, 8), 1u);
        EXPECT_EQ(bytes_of(keys[0], 32), bytes_of(linked ? key : server_key, 32));
        ASSERT_EQ(ms_conv_msg_count(b.store, conv), 1u);
        ms_msg_view got;
        ASSERT_EQ(ms_msg_at(b.store, conv, 0, &got), 0);
        EXPECT_EQ(got.state, MS_STATE_COPIED);
        /* a snapshot sent again after the request was answered: nobody asked */
        ASSERT_EQ(ms_conv_delete(b.store, forged_conv), 0);
        push_bundle(server, b.keys->dh_pub, signed_bundle(a.keys, b.keys->dh_pub, nonce, forged));
        settle(b.s, 300);
        EXPECT_EQ(ms_conv_find(b.store, conv_id::from(forged_conv)), nullptr);
        /* the next round starts from an empty store */
        b.close();
        if (linked) {
            ASSERT_TRUE(make_device("alice", "a3", a.keys->identity_seed, &b));
        }
    }
    devkeys_free(stranger);
}

/* The existing device answers only the new device's own ask: one the server
 * makes up, or one another account's device signed, is not held, and the
 * approval waits for the real one. */
TEST_F(LinkTest, TheExportWaitsForTheNewDevicesOwnAsk) {
    ASSERT_TRUE(make_device("alice", "a2", a.keys->identity_seed, &b));
    device_keys *stranger = devkeys_new();
    ASSERT_EQ(devkeys_generate(nullptr, stranger), 0);
    uint8_t nonce[CS_LINK_NONCE_LEN];
    memset(nonce, 0x4d, sizeof(nonce));
    uint8_t forged[CS_LINK_ASK_SEALED_LEN];
    ASSERT_EQ(cs_link_ask_seal(stranger, a.keys->dh_pub, nonce, forged), (size_t)CS_LINK_ASK_SEALED_LEN);
    ASSERT_EQ(kestrune_cs_request_key_bundle(b.s), 0);
    kestrune_device_request req;
    ASSERT_TRUE(step2(s, b.s, [&] { return kestrune_cs_peek_link_request(s, &req) == 1; }));
    ASSERT_EQ(kestrune_cs_answer_link_request(s, 1), 0);
    push_bundle(server, a.keys->dh_pub, Bytes(forged, forged + sizeof forged));
    settle(s, 300);
    EXPECT_EQ(server.received_count(WIRE_FRAME_KEY_BUNDLE_CHUNK), 0u) << "an ask of another account is not answered";
    EXPECT_EQ(s->results.link_ask_count, 0u);
    ASSERT_EQ(kestrune_cs_send_link_ask(b.s, a.keys->dh_pub, a.keys->sign_pub), 0);
    ASSERT_TRUE(step2(s, b.s, [&] { return kestrune_cs_key_bundle_done(b.s) == 1; }));
    EXPECT_EQ(kestrune_cs_send_link_ask(b.s, a.keys->dh_pub, a.keys->sign_pub), -1) << "no request waits";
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
