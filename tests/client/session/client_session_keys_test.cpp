/* After sign-in, against the protocol test server: look-up answers and their
 * ring, prekey uploads, the conversation-key distribution, sealing under the
 * conversation key and one receipt per content. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "client_session.h"
#include "client_session_requests.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "device_prekeys.h"
#include "envelope.h"
#include "group_member_support.h"
#include "key_costs.h"
#include "msg_admits.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_left.h"
#include "msg_members.h"
#include "msg_prefs.h"
#include "msg_store.h"
#include "msgstore_support.h"
#include "pair_sessions.h"
#include "test_server_gtest.h"
#include "wire_frames.h"
#include "wire_kinds.h"
#include "wire_tags.h"

using namespace ts;
using groupsupport::Member;

namespace {

uint64_t real_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class SessionKeysTest : public ServerTest {
protected:
    testsupport::CheapPasswords cheap_passwords;
    std::string dir, pin, port;
    device_keys *keys = nullptr;
    ms_store *store = nullptr;
    cs_session *s = nullptr;
    DeviceIdentity bob;
    RogueClient bob_rc;

    void SetUp() override {
        ServerTest::SetUp();
        char tmpl[] = "/tmp/kestrune-keys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pin = dir + "/server.pin";
        port = std::to_string(server.port());
        keys = devkeys_new();
        ASSERT_EQ(devkeys_generate(nullptr, keys), 0);
        ASSERT_EQ(register_account(params()), (uint32_t)CS_STATE_CREATED);
        ASSERT_NO_FATAL_FAILURE(sign_in_on_store());
        ASSERT_TRUE(DeviceIdentity::make("bob", &bob));
        ASSERT_TRUE(bob_rc.connect(server.port()) && bob_rc.hello());
        ASSERT_EQ(bob_rc.register_device(bob), 0);
        ASSERT_EQ(bob_rc.sign_in(&bob), 0);
        ASSERT_TRUE(bob_rc.send_frame(WIRE_FRAME_UPLOAD_PREKEYS, prekey_upload(bob, 1, 16)));
        ASSERT_TRUE(server.wait_for([&] { return server.account("bob").one_time_left.at(0) == 16; }, 3000));
    }
    void TearDown() override {
        kestrune_cs_free(s);
        ms_close(store);
        devkeys_free(keys);
        bob_rc.close();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
        ServerTest::TearDown();
    }
    kestrune_cs_params params() {
        kestrune_cs_params p{};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.user_name = "alice";
        p.password = "pw";
        p.keys = keys;
        p.pin_file = pin.c_str();
        return p;
    }
    template <class P>
    static bool step(cs_session *x, P pred, int timeout_ms = 10000) {
        /* pred may take something: it is asked once per step and true ends the wait */
        uint64_t end = real_ms() + (uint64_t)timeout_ms;
        while (real_ms() < end) {
            if (pred()) return true;
            kestrune_cs_step(x);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return false;
    }
    /* Registers the account p names: the final state of the session that
     * did (CS_STATE_CREATED once it is made), UINT32_MAX when none started. */
    uint32_t register_account(kestrune_cs_params p) {
        p.create_account = 1;
        cs_session *r = kestrune_cs_new(&p);
        if (!r) return UINT32_MAX;
        step(r, [&] { return kestrune_cs_is_final(kestrune_cs_state(r)); });
        const uint32_t state = kestrune_cs_state(r);
        kestrune_cs_free(r);
        return state;
    }
    /* alice's session on her store (opened again), signed in. */
    void sign_in_on_store() {
        store = ms_open((dir + "/store").c_str(), keys);
        ASSERT_NE(store, nullptr);
        kestrune_cs_params p = params();
        p.store = store;
        s = kestrune_cs_new(&p);
        ASSERT_NE(s, nullptr);
        step(s, [&] { return kestrune_cs_state(s) == CS_STATE_SIGNED_IN; });
        ASSERT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_SIGNED_IN);
    }
    kestrune_user_record lookup(const char *name) {
        kestrune_user_record r;
        memset(&r, 0xee, sizeof(r));
        EXPECT_EQ(kestrune_cs_lookup_user(s, name), 0);
        EXPECT_EQ(kestrune_cs_prekeys_pending(s), 1);
        EXPECT_TRUE(step(s, [&] { return kestrune_cs_take_prekeys(s, &r) == 1; }));
        EXPECT_EQ(kestrune_cs_prekeys_pending(s), 0);
        return r;
    }
    /* Another real client, registered, signed in and with prekeys published. */
    cs_session *second_client(const char *name, device_keys **k, ms_store **st) {
        *k = devkeys_new();
        *st = nullptr;
        if (!*k || devkeys_generate(nullptr, *k) != 0) return nullptr;
        kestrune_cs_params p = params();
        p.user_name = name;
        p.keys = *k;
        if (register_account(p) != CS_STATE_CREATED) return nullptr;
        *st = ms_open((dir + "/" + name).c_str(), *k);
        if (!*st) return nullptr;
        p.store = *st;
        cs_session *c = kestrune_cs_new(&p);
        size_t uploads = server.received_count(WIRE_FRAME_UPLOAD_PREKEYS);
        if (!c || !step(c, [&] { return kestrune_cs_state(c) == CS_STATE_SIGNED_IN; }) ||
            kestrune_cs_upload_prekeys(c) != 0 ||
            !step(c, [&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) > uploads; })) {
            kestrune_cs_free(c);
            return nullptr;
        }
        return c;
    }
    static void free_second_client(cs_session *c, ms_store *st, device_keys *k) {
        kestrune_cs_free(c);
        ms_close(st);
        devkeys_free(k);
    }
    /* The member entry of a looked-up user: every device of the record. */
    static kestrune_member_entry member_of(const kestrune_user_record &rec) {
        kestrune_member_entry m;
        memset(&m, 0, sizeof(m));
        m.user_id = rec.user_id;
        memcpy(m.key, rec.device_key, 32);
        m.device_count = rec.device_count;
        for (uint64_t i = 0; i < rec.device_count; i++) {
            memcpy(m.devices[i][0], rec.devices[i].device_key, 32);
            memcpy(m.devices[i][1], rec.devices[i].signing_key, 32);
        }
        return m;
    }
    /* Conversation information for alice: conv with the key box sealed,
     * its kind (0: none given) and its members, alice (unless with_us is
     * false) and bob. */
    void push_info(const Bytes &conv, const Bytes &sealed, uint8_t kind, bool with_us = true) {
        Writer w;
        w.put(WIRE_TAG_CONV, conv).put(WIRE_TAG_SEALED_KEY, sealed);
        if (kind) w.u8(WIRE_TAG_CONV_KIND, kind);
        if (with_us)
            w.put(WIRE_TAG_MEMBER, bytes_of(kestrune_cs_user_id(s), 16))
                .put(WIRE_TAG_IDENTITY_KEY, bytes_of(keys->identity_pub, 32));
        w.put(WIRE_TAG_MEMBER, bob.user_id)
            .put(WIRE_TAG_IDENTITY_KEY, bob.id_pub)
            .put(WIRE_TAG_MEMBER_DEVICE, bob_device().device_item());
        server.push(Target::user_name("alice"), WIRE_FRAME_CONV_INFO, w.bytes());
    }
    /* The conversation's envelopes at the server that open under key to
     * anything but a vouch for a key. */
    std::vector<Envelope> contents(const uint8_t conv[16], const uint8_t key[32]) const {
        std::vector<Envelope> out;
        static uint8_t plain[8192];
        for (const Envelope &e : server.envelopes(bytes_of(conv, 16))) {
            envelope_header h;
            size_t n = 0;
            if (envelope_open(key, e.bytes.data(), e.bytes.size(), &h, plain, sizeof(plain), &n) == 0 && n > 0 &&
                plain[0] != CONTENT_KEY_VOUCH)
                out.push_back(e);
        }
        return out;
    }
    /* Bob's device, which signs what he sends under a conversation key. */
    Member bob_device() const {
        return Member::of(bob.user_id, bob.id_pub, bob.x_pub, bob.ed_seed, bob.ed_pub, bob.sig);
    }
    /* Another device of ours vouches for key (and the earlier keys given)
     * in conv, made for us and bob, as a member's device does for a key it
     * made: true once the key is the conversation's. */
    bool vouched(const Bytes &conv, const Bytes &key, const std::vector<Bytes> &older = {}) {
        const Bytes own = bytes_of(kestrune_cs_user_id(s), 16);
        const Member me2 = Member::make(own, bytes_of(keys->identity_seed, 32));
        const Bytes v = me2.vouch(conv, key, {own, bob.user_id}, older);
        server.push(
            Target::user_name("alice"), WIRE_FRAME_DELIVERY,
            Writer().put(WIRE_TAG_ENVELOPE, me2.envelope(key, conv, ++vouches, 1700000000000ull, v, true)).bytes());
        return step(s, [&] {
            uint8_t k[32];
            return ms_conv_key(store, conv.data(), k) == 1 && bytes_of(k, 32) == key;
        });
    }
    uint64_t vouches = 800000;
    /* A conversation of alice and bob under key. */
    void conversation(const uint8_t conv[16], const uint8_t key[32]) {
        kestrune_user_record b = lookup("bob");
        ASSERT_EQ(b.valid, 1);
        kestrune_member_entry m[2];
        memset(m, 0, sizeof(m));
        memcpy(m[0].user_id.b, kestrune_cs_user_id(s), 16);
        memcpy(m[0].key, keys->dh_pub, 32);
        m[0].device_count = 1;
        memcpy(m[0].devices[0][0], keys->dh_pub, 32);
        memcpy(m[0].devices[0][1], keys->sign_pub, 32);
        m[1] = member_of(b);
        ASSERT_EQ(kestrune_cs_create_conv(s, conv, key, m, 2), 0);
        ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_CREATE_CONV) == 1; }));
        Frame f;
        ASSERT_TRUE(bob_rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        uint8_t have[32];
        ASSERT_EQ(ms_conv_key(store, conv, have), 1);
        EXPECT_EQ(memcmp(have, key, 32), 0);
        /* bob's device box in the distribution opens with his device key */
        std::vector<Received> sent = server.received(WIRE_FRAME_CREATE_CONV);
        ASSERT_EQ(sent.size(), 1u);
        int opened = 0;
        for (const Item *it : sent[0].frame.all(WIRE_TAG_DEVICE_BOX)) {
            if (Bytes(it->value.begin() + 16, it->value.begin() + 32) != bob.device_id) continue;
            uint8_t out[32];
            size_t n = 0;
            ASSERT_EQ(crypto_unseal(bob.x_priv.data(), it->value.data() + 32, 80, out, sizeof(out), &n), 0);
            EXPECT_EQ(bytes_of(out, n), bytes_of(key, 32));
            opened++;
        }
        EXPECT_EQ(opened, 1);
    }
    /* Leaving as the worker does a conversation of alice and bob under
     * key_fill: bob gets a new key (new_key_fill), then the conversation
     * goes, and the rekey reaches the server. */
    void leave(const uint8_t conv[16], uint8_t key_fill, uint8_t new_key_fill) {
        uint8_t key[32];
        memset(key, key_fill, 32);
        ASSERT_NO_FATAL_FAILURE(conversation(conv, key));
        kestrune_user_record b = lookup("bob");
        ASSERT_EQ(b.valid, 1);
        const kestrune_member_entry others = member_of(b);
        memset(key, new_key_fill, 32);
        ASSERT_EQ(kestrune_cs_rekey(s, conv, key, &others, 1), 0);
        ASSERT_EQ(ms_conv_delete(store, conv), 0);
        ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_SHARE_KEY) == 1; }));
    }
};

Bytes user_keys_frame(uint8_t uid_fill, int devices) {
    Writer w;
    w.put(WIRE_TAG_USER_ID, Bytes(16, uid_fill)).put(WIRE_TAG_IDENTITY_KEY, Bytes(32, 3));
    for (int i = 0; i < devices; i++) {
        w.put(WIRE_TAG_DEVICE_KEY, Bytes(32, (uint8_t)(0x40 + i)))
            .put(WIRE_TAG_SIGNING_KEY, Bytes(32, (uint8_t)(0x60 + i)));
        w.put(WIRE_TAG_SIGNED_PREKEY, Bytes(32, (uint8_t)(0x80 + i)))
            .put(WIRE_TAG_SIGNED_PREKEY_SIGNATURE, Bytes(64, 1))
            .u32(WIRE_TAG_SIGNED_PREKEY_ID, 100u + (uint32_t)i);
        w.put(WIRE_TAG_ONE_TIME_PREKEY, Bytes(32, (uint8_t)(0xa0 + i)))
            .u32(WIRE_TAG_ONE_TIME_PREKEY_ID, 200u + (uint32_t)i);
    }
    return w.bytes();
}

}  // namespace

TEST_F(SessionKeysTest, LookUpAnswersAreWalkedIntoARingOfEight) {
    kestrune_user_record r = lookup("bob");
    ASSERT_EQ(r.valid, 1);
    EXPECT_EQ(bytes_of(r.user_id.b, 16), server.account("bob").user_id);
    EXPECT_EQ(bytes_of(r.identity_key, 32), bob.id_pub);
    ASSERT_EQ(r.device_count, 1u);
    EXPECT_EQ(bytes_of(r.devices[0].device_key, 32), bob.x_pub);
    EXPECT_EQ(r.devices[0].has_signed_prekey, 1);
    EXPECT_EQ(r.devices[0].signed_prekey_id, 1u);
    EXPECT_EQ(r.devices[0].has_one_time_prekey, 1);
    EXPECT_EQ(r.devices[0].one_time_prekey_id, 2u);
    EXPECT_EQ(memcmp(&r.first_device_prekeys, &r.devices[0], sizeof(r.devices[0])), 0);
    /* an unknown user still answers, with valid 0 */
    r = lookup("nobody");
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(r.device_count, 0u);

    /* a sixth device and its fields are ignored */
    server.push(Target::user_name("alice"), WIRE_FRAME_USER_KEYS, user_keys_frame(1, 6));
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_prekeys_pending(s) == 1; }));
    ASSERT_EQ(kestrune_cs_take_prekeys(s, &r), 1);
    ASSERT_EQ(r.device_count, 5u);
    EXPECT_EQ(r.devices[4].device_key[0], 0x44);
    EXPECT_EQ(r.devices[4].one_time_prekey_id, 204u);
    /* missing required fields: an empty record */
    server.push(Target::user_name("alice"), WIRE_FRAME_USER_KEYS, Writer().put(WIRE_TAG_USER_ID, Bytes(16, 1)).bytes());
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_prekeys_pending(s) == 1; }));
    ASSERT_EQ(kestrune_cs_take_prekeys(s, &r), 1);
    EXPECT_EQ(r.valid, 0);

    /* a ninth record drops the oldest */
    for (uint8_t i = 1; i <= 9; i++)
        server.push(Target::user_name("alice"), WIRE_FRAME_USER_KEYS, user_keys_frame(i, 1));
    /* the account list's answer leaves the server behind the nine pushes on
     * the same connection: once it is in, all nine were read */
    kestrune_cs_clear_accounts(s);
    ASSERT_EQ(kestrune_cs_list_accounts(s), 0);
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_accounts_ready(s) == 1; }));
    for (uint8_t i = 2; i <= 9; i++) {
        ASSERT_EQ(kestrune_cs_take_prekeys(s, &r), 1);
        EXPECT_EQ(r.user_id.b[0], i);
    }
    EXPECT_EQ(kestrune_cs_take_prekeys(s, &r), 0);
    EXPECT_EQ(kestrune_cs_lookup_user(s, ""), -1);
    EXPECT_EQ(kestrune_cs_lookup_user(nullptr, "bob"), -1);
}

TEST_F(SessionKeysTest, PrekeyUploadsSaveTheBundleFirstAndNumberOnwards) {
    ASSERT_EQ(kestrune_cs_upload_prekeys(s), 0);
    ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) == 2; })); /* bob's and ours */
    AccountInfo a = server.account("alice");
    ASSERT_EQ(a.one_time_left.size(), 1u);
    EXPECT_EQ(a.one_time_left[0], 16u);
    uint8_t bytes[PREKEY_BUNDLE_RECORD_MAX];
    size_t n = ms_load_prekeys(store, bytes, sizeof(bytes));
    ASSERT_GT(n, 0u);
    prekey_bundle b;
    ASSERT_EQ(prekeys_bundle_parse(&b, bytes, n), 0);
    EXPECT_EQ(b.next_id, 19u);
    EXPECT_EQ(b.set_count, 1);
    ASSERT_EQ(kestrune_cs_upload_prekeys(s), 0);
    ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) == 3; }));
    uint32_t id = 0;
    EXPECT_TRUE(server.received(WIRE_FRAME_UPLOAD_PREKEYS).back().frame.u32(WIRE_TAG_SIGNED_PREKEY_ID, &id));
    EXPECT_EQ(id, 19u);
    n = ms_load_prekeys(store, bytes, sizeof(bytes));
    ASSERT_EQ(prekeys_bundle_parse(&b, bytes, n), 0);
    EXPECT_EQ(b.set_count, 2);
    EXPECT_EQ(b.sets[0].signed_id, 19u);
}

TEST_F(SessionKeysTest, ContentsSealedUnderTheConversationKeyGetOneReceiptEach) {
    uint8_t conv[16], key[32];
    memset(conv, 0x5c, sizeof(conv));
    ASSERT_EQ(crypto_random_key(key), 0);
    conversation(conv, key);
    const char *text = "\x01hello bob";
    /* the server's answer lists bob's device: his tag goes with the text */
    ASSERT_TRUE(
        step(s, [&] { return ms_conv_member_devices(store, conv, bob.user_id.data(), nullptr, nullptr, 5) == 1; }));
    uint64_t id1 = 0, t1 = 0;
    uint8_t dev[32];
    ASSERT_EQ(cs_seal_send(s, conv, (const uint8_t *)text, strlen(text), &id1, &t1, dev), 0);
    EXPECT_EQ(bytes_of(dev, 32), Bytes(32, 0));
    kestrune_cs_ack ack;
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_take_ack(s, &ack) == 1; }));
    EXPECT_EQ(ack.message_id, id1);
    EXPECT_EQ(ack.accepted, 1);
    EXPECT_EQ(memcmp(ack.conv.b, conv, 16), 0);
    std::vector<Envelope> log = contents(conv, key);
    ASSERT_EQ(log.size(), 1u);
    uint8_t plain[256];
    size_t plen = 0;
    envelope_header h;
    ASSERT_EQ(envelope_open(key, log[0].bytes.data(), log[0].bytes.size(), &h, plain, sizeof(plain), &plen), 0);
    /* behind this device's signature, with a tag for bob's device */
    group_signed w;
    ASSERT_EQ(group_signed_read(plain, plen, &w), 0);
    const group_content_ref ref = {conv_id::from(conv), user_id::from(kestrune_cs_user_id(s)), id1, t1};
    EXPECT_EQ(group_content_verify(keys->sign_pub, &ref, w.content, w.length, w.sig), 0);
    EXPECT_EQ(w.tag_count, 1u);
    uint8_t pair[32], digest[64], tag[GROUP_TAG_SIZE];
    ASSERT_EQ(group_pair_key(bob.x_priv.data(), bob.x_pub.data(), keys->dh_pub, pair), 0);
    ASSERT_EQ(group_content_digest(&ref, w.content, w.length, digest), 0);
    ASSERT_EQ(group_digest_tag(pair, digest, tag), 0);
    EXPECT_EQ(group_signed_has_tag(&w, bob.x_pub.data(), tag), 1) << "bob's tag";
    EXPECT_EQ(std::string((const char *)w.content, w.length), text);
    EXPECT_EQ(h.counter, id1);
    EXPECT_EQ(h.send_time, t1);

    /* a refused frame: its receipt says so */
    server.refuse_messages(1);
    uint64_t id2 = 0;
    ASSERT_EQ(cs_seal_send(s, conv, (const uint8_t *)text, strlen(text), &id2, nullptr, nullptr), 0);
    EXPECT_EQ(id2, id1 + 1);
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_take_ack(s, &ack) == 1; }));
    EXPECT_EQ(ack.message_id, id2);
    EXPECT_EQ(ack.accepted, 0);

    /* several devices: the own-device prefix, up to 4,137 content bytes */
    kestrune_cs_set_multi_device(s, 1);
    std::string big(4137, 'x');
    big[0] = 1;
    ASSERT_EQ(cs_seal_send(s, conv, (const uint8_t *)big.data(), big.size(), nullptr, nullptr, dev), 0);
    EXPECT_EQ(bytes_of(dev, 32), bytes_of(keys->dh_pub, 32));
    big.push_back('y');
    ASSERT_EQ(cs_seal_send(s, conv, (const uint8_t *)big.data(), big.size(), nullptr, nullptr, dev), 0);
    EXPECT_EQ(bytes_of(dev, 32), Bytes(32, 0));
    ASSERT_TRUE(step(s, [&] { return contents(conv, key).size() == 3; }));
    log = contents(conv, key);
    static uint8_t large[8192];
    ASSERT_EQ(envelope_open(key, log[1].bytes.data(), log[1].bytes.size(), &h, large, sizeof(large), &plen), 0);
    ASSERT_EQ(group_signed_read(large, plen, &w), 0);
    ASSERT_EQ(w.length, 4137u + 33u);
    EXPECT_EQ(w.content[0], 14);
    EXPECT_EQ(memcmp(w.content + 1, keys->dh_pub, 32), 0);
    EXPECT_EQ(cs_seal_send(s, conv, (const uint8_t *)big.data(), CS_CONTENT_MAX + 1, nullptr, nullptr, nullptr), -1);
}

TEST_F(SessionKeysTest, ASealWithoutRoomAdvancesNothing) {
    uint8_t conv[16], key[32];
    memset(conv, 0x6d, sizeof(conv));
    ASSERT_EQ(crypto_random_key(key), 0);
    conversation(conv, key);
    uint64_t id1 = 0, id2 = 0;
    const uint8_t text[] = {1, 'a'};
    ASSERT_EQ(cs_seal_send(s, conv, text, sizeof(text), &id1, nullptr, nullptr), 0);
    /* fill the connection's send ring without pumping */
    int queued = 0;
    while (cs_send_empty(s, 65) == 0)
        queued++;
    EXPECT_EQ(cs_seal_send(s, conv, text, sizeof(text), &id2, nullptr, nullptr), -1);
    ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_AFTER_SIGNIN) == (size_t)queued; }));
    ASSERT_EQ(cs_seal_send(s, conv, text, sizeof(text), &id2, nullptr, nullptr), 0);
    EXPECT_EQ(id2, id1 + 1); /* the refused seal took no message id */
    /* a conversation without a key cannot be sealed to */
    uint8_t none[16];
    memset(none, 0x11, sizeof(none));
    EXPECT_EQ(cs_seal_send(s, none, text, sizeof(text), nullptr, nullptr, nullptr), -1);
}

TEST_F(SessionKeysTest, PairsCarryThePreambleUntilAnsweredAndNeverReuseAKey) {
    uint8_t conv[16], key[32];
    memset(conv, 0x7e, sizeof(conv));
    ASSERT_EQ(crypto_random_key(key), 0);
    conversation(conv, key);
    kestrune_user_record b = lookup("bob");
    ASSERT_EQ(b.device_count, 1u);
    ASSERT_EQ(cs_dm_init_device(s, conv, &b.devices[0], 0), 0);
    EXPECT_EQ(ms_has_ratchet(store, conv, b.devices[0].device_key), 1);
    EXPECT_EQ(cs_dm_init_device(s, conv, &b.devices[0], 0), 0); /* left alone */
    kestrune_device_entry no_prekeys = b.devices[0];
    no_prekeys.has_signed_prekey = 0;
    EXPECT_EQ(cs_dm_init_device(s, conv, &no_prekeys, 1), -1);

    const uint8_t text[] = {1, 'h', 'i'};
    uint64_t ids[3];
    uint8_t dev[32];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(cs_seal_send(s, conv, text, sizeof(text), &ids[i], nullptr, dev), 0);
    EXPECT_EQ(bytes_of(dev, 32), bytes_of(keys->dh_pub, 32));
    kestrune_cs_ack ack;
    int acks = 0;
    ASSERT_TRUE(step(s, [&] {
        while (kestrune_cs_take_ack(s, &ack) == 1) {
            EXPECT_EQ(ack.accepted, 1);
            EXPECT_EQ(ack.message_id, ids[acks]);
            acks++;
        }
        return acks == 3;
    }));
    std::vector<Envelope> log = server.envelopes(bytes_of(conv, 16));
    /* after the vouch for the conversation's first key */
    ASSERT_EQ(log.size(), 4u);
    EXPECT_FALSE(log[0].pair);
    log.erase(log.begin());
    for (size_t i = 0; i < log.size(); i++) {
        const Bytes &e = log[i].bytes;
        EXPECT_TRUE(log[i].pair);
        ASSERT_GT(e.size(), 64u + 1 + 32 + 41 + 40);
        EXPECT_EQ(e[64], 1) << "the peer never answered: the preamble stays";
        EXPECT_EQ(Bytes(e.begin() + 65, e.begin() + 97), bytes_of(keys->dh_pub, 32));
        EXPECT_EQ(log[i].message_id, ids[i]);
    }
    /* the preamble names the prekey it used */
    EXPECT_EQ(be32(log[0].bytes.data() + 97 + 32), b.devices[0].signed_prekey_id);
    EXPECT_EQ(server.prekeys_used().size(), 2u); /* two look-ups */

    /* reopening sets the old record aside */
    kestrune_user_record again = lookup("bob");
    ASSERT_EQ(cs_dm_init_device(s, conv, &again.devices[0], 1), 0);
    uint64_t t = 0;
    static uint8_t prev[70000];
    EXPECT_GT(ms_load_ratchet_prev(store, conv, b.devices[0].device_key, 0, &t, prev, sizeof(prev)), 0u);
    ASSERT_EQ(cs_seal_send(s, conv, text, sizeof(text), nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(step(s, [&] { return server.envelopes(bytes_of(conv, 16)).size() == 5; }));
}

TEST_F(SessionKeysTest, SyncRequestListsEveryConversationWithItsMark) {
    EXPECT_EQ(kestrune_cs_send_sync(nullptr), -1);
    ASSERT_EQ(kestrune_cs_send_sync(s), 0); /* no conversation: an empty frame */
    ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_SYNC) == 1; }));
    EXPECT_TRUE(server.received(WIRE_FRAME_SYNC)[0].frame.payload.empty());

    uint8_t a[16], b[16];
    memset(a, 0xa1, sizeof(a));
    memset(b, 0xb2, sizeof(b));
    ASSERT_EQ(ms_conv_add(store, a), 0);
    ASSERT_EQ(ms_conv_add(store, b), 0);
    ms_conv_note_received(store, a, 0x0102030405060708ull);
    ASSERT_EQ(kestrune_cs_send_sync(s), 0);
    ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_SYNC) == 2; }));
    std::vector<Received> got = server.received(WIRE_FRAME_SYNC);
    const Item *list = got[1].frame.find(WIRE_TAG_SYNC_ENTRY);
    ASSERT_NE(list, nullptr);
    Bytes want = bytes_of(a, 16);
    for (uint8_t v = 1; v <= 8; v++)
        want.push_back(v);
    Bytes second = bytes_of(b, 16);
    second.resize(24, 0); /* nothing received yet: mark 0 */
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(list->value, want);
    EXPECT_EQ(kestrune_cs_take_unopened_keys(s), 0u);
    EXPECT_EQ(kestrune_cs_take_unopened_keys(nullptr), 0u);
}

namespace {

Bytes sealed_to(const uint8_t *pub, const Bytes &plain) {
    Bytes out(plain.size() + 48);
    size_t n = 0;
    EXPECT_EQ(crypto_seal(pub, plain.data(), plain.size(), out.data(), out.size(), &n), 0);
    out.resize(n);
    return out;
}

Bytes device_item(const DeviceIdentity &d) {
    Bytes v = d.x_pub;
    v.insert(v.end(), d.ed_pub.begin(), d.ed_pub.end());
    v.insert(v.end(), d.sig.begin(), d.sig.end());
    return v;
}

}  // namespace

TEST_F(SessionKeysTest, ConversationInformationTakesKeysMembersAndVerifiedDevices) {
    const Bytes own_id = bytes_of(kestrune_cs_user_id(s), 16);
    Bytes own_device(16);
    ASSERT_EQ(device_id_derive(keys->dh_pub, keys->sign_pub, own_device.data()), 0);
    Bytes own_item = bytes_of(keys->dh_pub, 32);
    own_item.insert(own_item.end(), keys->sign_pub, keys->sign_pub + 32);
    own_item.insert(own_item.end(), keys->identity_sig, keys->identity_sig + 64);
    Bytes forged = device_item(bob);
    forged[100] ^= 1;
    const Bytes key1(32, 0x11), old1(32, 0x21), old2(32, 0x22);
    Bytes olds = old1;
    olds.insert(olds.end(), old2.begin(), old2.end());
    Bytes own84 = own_device, foreign84 = bob.device_id;
    Bytes box = sealed_to(keys->dh_pub, olds);
    own84.insert(own84.end(), box.begin(), box.end());
    foreign84.insert(foreign84.end(), box.begin(), box.end());

    /* two members, one of them us: bob becomes the peer; his forged device is left out */
    const Bytes c1(16, 0xc1), c2(16, 0xc2), c3(16, 0xc3);
    Writer w;
    w.put(WIRE_TAG_CONV, c1)
        .put(WIRE_TAG_SEALED_KEY, sealed_to(keys->dh_pub, key1))
        .put(WIRE_TAG_OLDER_KEYS, own84)
        .u8(WIRE_TAG_CONV_KIND, CONV_CHANNEL)
        .u64(WIRE_TAG_READ_MARK, 500);
    w.put(WIRE_TAG_MEMBER, own_id)
        .put(WIRE_TAG_IDENTITY_KEY, bytes_of(keys->identity_pub, 32))
        .u8(WIRE_TAG_MEMBER_LEVEL, ROLE_ADMIN)
        .put(WIRE_TAG_MEMBER_DEVICE, own_item);
    w.put(WIRE_TAG_MEMBER, bob.user_id)
        .put(WIRE_TAG_IDENTITY_KEY, bob.id_pub)
        .u8(WIRE_TAG_MUTED, 1)
        .put(WIRE_TAG_MEMBER_DEVICE, device_item(bob))
        .put(WIRE_TAG_MEMBER_DEVICE, forged);
    server.push(Target::user_name("alice"), WIRE_FRAME_CONV_INFO, w.bytes());
    ASSERT_TRUE(step(s, [&] { return ms_conv_kind(store, c1.data()) == CONV_CHANNEL; }));
    uint8_t keyring[8][32];
    /* the keys wait for a member's vouch, which names the earlier ones too */
    EXPECT_EQ(ms_conv_keys(store, c1.data(), keyring, 8), 0u);
    ASSERT_TRUE(vouched(c1, key1, {old1, old2}));
    ASSERT_EQ(ms_conv_keys(store, c1.data(), keyring, 8), 3u);
    EXPECT_EQ(bytes_of(keyring[0], 32), key1);
    EXPECT_EQ(ms_conv_read_upto(store, c1.data()), 500u);
    uint8_t peer[16], peer_key[32];
    ASSERT_EQ(ms_conv_identity(store, c1.data(), peer, peer_key), 1);
    EXPECT_EQ(bytes_of(peer, 16), bob.user_id);
    EXPECT_EQ(bytes_of(peer_key, 32), bob.id_pub);
    uint8_t devs[CS_USER_DEVICES][32];
    EXPECT_EQ(ms_conv_member_devices(store, c1.data(), bob.user_id.data(), &devs[0][0], nullptr, CS_USER_DEVICES), 1u);
    EXPECT_EQ(bytes_of(devs[0], 32), bob.x_pub);
    EXPECT_EQ(ms_conv_member_muted(store, c1.data(), 1), 1);
    EXPECT_EQ(kestrune_cs_take_unopened_keys(s), 0u);

    /* a key sealed for another device: counted, the rest still applies */
    server.push(Target::user_name("alice"), WIRE_FRAME_CONV_INFO,
                Writer()
                    .put(WIRE_TAG_CONV, c1)
                    .put(WIRE_TAG_SEALED_KEY, sealed_to(bob.x_pub.data(), key1))
                    .u8(WIRE_TAG_CONV_KIND, CONV_GROUP)
                    .bytes());
    ASSERT_TRUE(step(s, [&] { return ms_conv_kind(store, c1.data()) == CONV_GROUP; }));
    EXPECT_EQ(kestrune_cs_take_unopened_keys(s), 1u);
    EXPECT_EQ(kestrune_cs_take_unopened_keys(s), 0u);
    ASSERT_EQ(ms_conv_keys(store, c1.data(), keyring, 8), 3u);

    /* old keys named for another device are not taken */
    server.push(Target::user_name("alice"), WIRE_FRAME_CONV_INFO,
                Writer()
                    .put(WIRE_TAG_CONV, c2)
                    .put(WIRE_TAG_SEALED_KEY, sealed_to(keys->dh_pub, key1))
                    .put(WIRE_TAG_OLDER_KEYS, foreign84)
                    .bytes());
    ASSERT_TRUE(vouched(c2, key1, {old1, old2}));
    EXPECT_EQ(ms_conv_keys(store, c2.data(), keyring, 8), 1u);

    /* 66 members with six devices each: 64 members, 5 devices, no peer */
    std::vector<DeviceIdentity> six(6);
    six[0] = bob;
    for (int i = 1; i < 6; i++)
        ASSERT_TRUE(bob.another_device(&six[i]));
    Writer big;
    big.put(WIRE_TAG_CONV, c3)
        .put(WIRE_TAG_SEALED_KEY, sealed_to(keys->dh_pub, key1))
        .u8(WIRE_TAG_CONV_KIND, CONV_GROUP);
    for (int m = 0; m < 66; m++) {
        Bytes uid(16, (uint8_t)m);
        if (m == 0) uid = bob.user_id;
        big.put(WIRE_TAG_MEMBER, uid).put(WIRE_TAG_IDENTITY_KEY, bob.id_pub);
        for (const DeviceIdentity &d : six)
            big.put(WIRE_TAG_MEMBER_DEVICE, device_item(d));
    }
    server.push(Target::user_name("alice"), WIRE_FRAME_CONV_INFO, big.bytes());
    ASSERT_TRUE(step(s, [&] { return ms_conv_member_count(store, c3.data()) > 0; }));
    EXPECT_EQ(ms_conv_member_count(store, c3.data()), 64u);
    EXPECT_EQ(ms_conv_member_devices(store, c3.data(), bob.user_id.data(), &devs[0][0], nullptr, CS_USER_DEVICES), 5u);
    EXPECT_EQ(ms_conv_identity(store, c3.data(), peer, peer_key), 0);

    /* the end of a refresh notes its time */
    EXPECT_EQ(kestrune_cs_last_refresh_time(s), 0u);
    server.push(Target::user_name("alice"), WIRE_FRAME_SYNC_END, Bytes());
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_last_refresh_time(s) != 0; }));
}

namespace {

Bytes text_content(const std::string &t) {
    Bytes c(t.size() + 16);
    c.resize(content_encode_text(t.data(), t.size(), c.data(), c.size()));
    return c;
}

}  // namespace

TEST_F(SessionKeysTest, ConversationKeyEnvelopesAreStoredOnceAndOnlyFromMembers) {
    const Bytes c(16, 0xd1), blocked(16, 0xd2), key1(32, 0x31), key2(32, 0x32);
    for (const Bytes &id : {c, blocked})
        push_info(id, sealed_to(keys->dh_pub, key1), 0);
    ASSERT_TRUE(step(s, [&] { return ms_conv_member_count(store, blocked.data()) == 2; }));
    for (const Bytes &id : {c, blocked})
        ASSERT_TRUE(vouched(id, key1));
    ASSERT_EQ(ms_conv_set_key(store, c.data(), key2.data()), 0); /* key1 becomes an old key */
    ASSERT_EQ(ms_conv_set_blocked(store, blocked.data(), 1), 0);

    const Member b = bob_device(), stranger = Member::make(Bytes(16, 0x77));
    auto conv_envelope = [&](const Bytes &key, const Bytes &conv, const Bytes &sender, uint64_t id,
                             const Bytes &content) {
        return (sender == bob.user_id ? b : stranger).envelope(key, conv, id, 1700000000000ull + id, content);
    };
    auto live = [&](const Bytes &env, uint64_t seq) {
        Writer w;
        if (seq) w.u64(WIRE_TAG_SEQUENCE, seq);
        server.push(Target::user_name("alice"), WIRE_FRAME_DELIVERY, w.put(WIRE_TAG_ENVELOPE, env).bytes());
    };
    Bytes first = conv_envelope(key2, c, bob.user_id, 1, text_content("hello alice"));
    Bytes garbage = first;
    garbage.back() ^= 1;
    live(first, 10);
    live(first, 11);                                                              /* duplicate */
    live(conv_envelope(key2, c, Bytes(16, 0x77), 2, text_content("forged")), 12); /* not a member */
    live(garbage, 13);
    const uint8_t profile[] = {CONTENT_PROFILE, 0, 1, 'x', 0, 0};
    live(conv_envelope(key2, c, bob.user_id, 4, bytes_of(profile, sizeof(profile))), 14);
    server.push(Target::user_name("alice"), WIRE_FRAME_HISTORY_ENVELOPE,
                Writer()
                    .u64(WIRE_TAG_SEQUENCE, 5)
                    .put(WIRE_TAG_ENVELOPE, conv_envelope(key1, c, bob.user_id, 5, text_content("old key")))
                    .bytes());
    live(conv_envelope(key1, blocked, bob.user_id, 1, text_content("blocked")), 99);
    live(conv_envelope(key2, c, bob.user_id, 6, text_content("last")), 20);
    ASSERT_TRUE(step(s, [&] { return ms_conv_msg_count(store, c.data()) >= 3; }));
    EXPECT_EQ(ms_conv_msg_count(store, c.data()), 3u); /* 1, 5 and 6 */
    EXPECT_EQ(kestrune_cs_undelivered_count(s), 1u);
    EXPECT_EQ(ms_conv_msg_count(store, blocked.data()), 0u);
    EXPECT_EQ(ms_conv_sync_mark(store, blocked.data()), 99u); /* a blocked conversation keeps only its mark */
}

TEST_F(SessionKeysTest, FirstDirectMessagesOpenThePairBothWaysAndNeverTwice) {
    /* carol: a second real client */
    device_keys *ck = nullptr;
    ms_store *cstore = nullptr;
    cs_session *carol = second_client("carol", &ck, &cstore);
    ASSERT_NE(carol, nullptr);

    const Bytes c(16, 0xe1);
    for (ms_store *st : {store, cstore}) {
        ASSERT_EQ(ms_conv_add(st, c.data()), 0);
        ASSERT_EQ(
            msgtest::list_members(st, c.data(), {{kestrune_cs_user_id(s), keys}, {kestrune_cs_user_id(carol), ck}}), 0);
    }
    kestrune_user_record rec = lookup("carol");
    ASSERT_EQ(rec.valid, 1);
    ASSERT_EQ(cs_dm_init_device(s, c.data(), &rec.devices[0], 0), 0);

    auto last_sent = [&](const std::string &user) {
        Bytes env;
        for (const Received &x : server.received(WIRE_FRAME_ENVELOPE))
            if (x.user == user) env = x.frame.find(WIRE_TAG_ENVELOPE)->value;
        return env;
    };
    auto send = [&](cs_session *from, const std::string &user, const std::string &text) {
        size_t before = server.received_count(WIRE_FRAME_ENVELOPE);
        EXPECT_EQ(cs_seal_send(from, c.data(), text_content(text).data(), text_content(text).size(), nullptr, nullptr,
                               nullptr),
                  0);
        EXPECT_TRUE(step(from, [&] { return server.received_count(WIRE_FRAME_ENVELOPE) > before; }));
        return last_sent(user);
    };
    auto deliver = [&](cs_session *to, const std::string &user, const Bytes &env) {
        server.push(Target::user_name(user), WIRE_FRAME_DELIVERY, Writer().put(WIRE_TAG_ENVELOPE, env).bytes());
        uint32_t before = kestrune_cs_undelivered_count(to);
        ms_store *st = to == s ? store : cstore;
        uint32_t count = ms_conv_msg_count(st, c.data());
        step(
            to, [&] { return kestrune_cs_undelivered_count(to) != before || ms_conv_msg_count(st, c.data()) != count; },
            3000);
    };

    Bytes a1 = send(s, "alice", "hi carol");
    ASSERT_GT(a1.size(), 97u + 41u);
    EXPECT_EQ(Bytes(a1.begin() + 48, a1.begin() + 64), Bytes(16, 0)); /* zero salt */
    EXPECT_EQ(a1[64], 1);                                             /* preamble */
    Bytes a2 = send(s, "alice", "still there?");
    EXPECT_EQ(a2[64], 1); /* until carol answers */
    /* a damaged first envelope: no answer, the conversation waits for a pair */
    Bytes broken = a1;
    broken.back() ^= 1;
    EXPECT_EQ(kestrune_cs_conv_waiting(carol, c.data()), 0);
    deliver(carol, "carol", broken);
    EXPECT_EQ(kestrune_cs_undelivered_count(carol), 1u);
    EXPECT_EQ(kestrune_cs_conv_waiting(carol, c.data()), 1);
    deliver(carol, "carol", a1); /* its preamble is still answered */
    EXPECT_EQ(ms_conv_msg_count(cstore, c.data()), 1u);
    deliver(carol, "carol", a1); /* the preamble again: answered once */
    EXPECT_EQ(ms_conv_msg_count(cstore, c.data()), 1u);
    EXPECT_EQ(kestrune_cs_undelivered_count(carol), 2u);
    deliver(carol, "carol", a2);
    EXPECT_EQ(ms_conv_msg_count(cstore, c.data()), 2u);

    Bytes c1 = send(carol, "carol", "hello alice");
    EXPECT_EQ(c1[64], 0); /* the responder sends no preamble */
    /* a state set aside long ago goes once the pair works */
    const uint8_t stale[] = {0, 1, 2, 3};
    ASSERT_EQ(ms_save_ratchet_prev(store, c.data(), ck->dh_pub, 1, 1, stale, sizeof(stale)), 0);
    deliver(s, "alice", c1);
    EXPECT_EQ(ms_conv_msg_count(store, c.data()), 1u);
    uint8_t slot[8];
    uint64_t when = 0;
    EXPECT_EQ(ms_load_ratchet_prev(store, c.data(), ck->dh_pub, 1, &when, slot, sizeof(slot)), 0u);
    deliver(s, "alice", c1); /* a duplicate does not open again */
    EXPECT_EQ(ms_conv_msg_count(store, c.data()), 1u);
    EXPECT_EQ(kestrune_cs_undelivered_count(s), 1u);
    Bytes a3 = send(s, "alice", "answered");
    EXPECT_EQ(a3[64], 0); /* no preamble once carol answered */
    deliver(carol, "carol", a3);
    EXPECT_EQ(ms_conv_msg_count(cstore, c.data()), 3u);

    /* the own copy coming back only raises the mark: not stored, not counted */
    server.push(Target::user_name("alice"), WIRE_FRAME_DELIVERY,
                Writer().u64(WIRE_TAG_SEQUENCE, 77).put(WIRE_TAG_ENVELOPE, a3).bytes());
    ASSERT_TRUE(step(s, [&] { return ms_conv_sync_mark(store, c.data()) == 77; }));
    EXPECT_EQ(ms_conv_msg_count(store, c.data()), 1u);
    EXPECT_EQ(kestrune_cs_undelivered_count(s), 1u);

    free_second_client(carol, cstore, ck);
}

TEST_F(SessionKeysTest, CrossedFirstMessagesConvergeOnOnePair) {
    device_keys *dk = nullptr;
    ms_store *dstore = nullptr;
    cs_session *dave = second_client("dave", &dk, &dstore);
    ASSERT_NE(dave, nullptr);
    size_t uploads = server.received_count(WIRE_FRAME_UPLOAD_PREKEYS);
    ASSERT_EQ(kestrune_cs_upload_prekeys(s), 0);
    ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) > uploads; }));
    const Bytes c(16, 0xe2);
    for (ms_store *st : {store, dstore}) {
        ASSERT_EQ(ms_conv_add(st, c.data()), 0);
        ASSERT_EQ(
            msgtest::list_members(st, c.data(), {{kestrune_cs_user_id(s), keys}, {kestrune_cs_user_id(dave), dk}}), 0);
    }
    kestrune_user_record rd = lookup("dave");
    ASSERT_EQ(rd.valid, 1);
    ASSERT_EQ(kestrune_cs_lookup_user(dave, "alice"), 0);
    kestrune_user_record ra;
    ASSERT_TRUE(step(dave, [&] { return kestrune_cs_take_prekeys(dave, &ra) == 1; }));
    ASSERT_EQ(ra.valid, 1);
    /* both open a pair at once: two preambles cross */
    ASSERT_EQ(cs_dm_init_device(s, c.data(), &rd.devices[0], 0), 0);
    ASSERT_EQ(cs_dm_init_device(dave, c.data(), &ra.devices[0], 0), 0);

    auto send = [&](cs_session *from, const std::string &user, const std::string &text) {
        Bytes content = text_content(text);
        size_t before = server.received_count(WIRE_FRAME_ENVELOPE);
        EXPECT_EQ(cs_seal_send(from, c.data(), content.data(), content.size(), nullptr, nullptr, nullptr), 0);
        EXPECT_TRUE(step(from, [&] { return server.received_count(WIRE_FRAME_ENVELOPE) > before; }));
        Bytes env;
        for (const Received &x : server.received(WIRE_FRAME_ENVELOPE))
            if (x.user == user) env = x.frame.find(WIRE_TAG_ENVELOPE)->value;
        return env;
    };
    auto deliver = [&](cs_session *to, ms_store *st, const std::string &user, const Bytes &env, uint32_t want) {
        server.push(Target::user_name(user), WIRE_FRAME_DELIVERY, Writer().put(WIRE_TAG_ENVELOPE, env).bytes());
        EXPECT_TRUE(step(
            to, [&] { return ms_conv_msg_count(st, c.data()) == want; }, 3000))
            << user << " " << want;
    };
    Bytes a1 = send(s, "alice", "from alice");
    Bytes d1 = send(dave, "dave", "from dave");
    ASSERT_EQ(a1[64], 1);
    ASSERT_EQ(d1[64], 1);
    deliver(dave, dstore, "dave", a1, 1);
    deliver(s, store, "alice", d1, 1);
    /* each now answers with its responder state; the other opens it with the
     * state it set aside, which takes over */
    for (int round = 0; round < 3; round++) {
        deliver(dave, dstore, "dave", send(s, "alice", "a" + std::to_string(round)), 2u + (uint32_t)round);
        deliver(s, store, "alice", send(dave, "dave", "d" + std::to_string(round)), 2u + (uint32_t)round);
    }
    EXPECT_EQ(kestrune_cs_undelivered_count(s), 0u);
    EXPECT_EQ(kestrune_cs_undelivered_count(dave), 0u);
    free_second_client(dave, dstore, dk);
}

/* A late answer for a key we already replaced describes the conversation
 * before our rekey, and the answer to our own rekey that leaves us out
 * belongs to a conversation we left: neither changes the store. A missing
 * conversation that lists us is still created (so a new own device learns
 * its conversations). */
TEST_F(SessionKeysTest, ConversationInformationNeverRevivesAReplacedKeyOrALeftConversation) {
    const Bytes key1(32, 0x41), key2(32, 0x42), zero_box(80, 0);
    auto info = [&](const Bytes &conv, const Bytes &sealed, bool with_us, uint8_t kind) {
        push_info(conv, sealed, kind, with_us);
    };
    /* A marker conversation after a frame shows that the frame was handled. */
    uint8_t marker = 0xf0;
    auto settle = [&] {
        Bytes m(16, marker++);
        info(m, sealed_to(keys->dh_pub, key1), true, 1);
        return step(s, [&] { return ms_conv_kind(store, m.data()) == CONV_GROUP; });
    };
    uint8_t have[32];

    const Bytes c(16, 0xe1);
    info(c, sealed_to(keys->dh_pub, key1), true, 1);
    ASSERT_TRUE(step(s, [&] { return ms_conv_kind(store, c.data()) == CONV_GROUP; }));
    ASSERT_TRUE(vouched(c, key1));
    ASSERT_EQ(ms_conv_set_key(store, c.data(), key2.data()), 0); /* our rekey */
    info(c, sealed_to(keys->dh_pub, key1), false, 2);            /* late, with bob alone */
    ASSERT_TRUE(settle());
    ASSERT_EQ(ms_conv_key(store, c.data(), have), 1);
    EXPECT_EQ(bytes_of(have, 32), key2);
    EXPECT_EQ(ms_conv_kind(store, c.data()), CONV_GROUP);
    EXPECT_EQ(ms_conv_member_count(store, c.data()), 2u);
    info(c, sealed_to(keys->dh_pub, key2), true, 2); /* the current key's answer still applies */
    ASSERT_TRUE(step(s, [&] { return ms_conv_kind(store, c.data()) == CONV_CHANNEL; }));

    const Bytes gone(16, 0xe2), fresh(16, 0xe3);
    info(gone, zero_box, false, 1);
    info(fresh, zero_box, true, 1);
    ASSERT_TRUE(step(s, [&] { return ms_conv_kind(store, fresh.data()) == CONV_GROUP; }));
    EXPECT_EQ(ms_conv_kind(store, gone.data()), -1);

    /* Leaving as the worker does: the others get a new key, then the
     * conversation goes; the server's answer to that rekey (which lists us
     * with a box we cannot open) must not bring it back. */
    uint8_t left[16];
    memset(left, 0xe4, 16);
    ASSERT_NO_FATAL_FAILURE(leave(left, 0x44, 0x45));
    Frame f;
    ASSERT_TRUE(bob_rc.wait_frame(WIRE_FRAME_CONV_INFO, &f)); /* the server answered the rekey */
    ASSERT_TRUE(settle());
    EXPECT_EQ(ms_conv_kind(store, left), -1);
}

namespace {

/* Frames 64 this device sent for the conversation. */
size_t key_requests_for(const Server &server, const Bytes &conv) {
    size_t n = 0;
    for (const Received &r : server.received(WIRE_FRAME_REQUEST_CONV_KEY)) {
        const uint8_t *c = r.frame.fixed(WIRE_TAG_CONV, 16);
        if (c && bytes_of(c, 16) == conv) n++;
    }
    return n;
}

}  // namespace

/* The server's information naming us as a member but holding no key copy
 * for this device (80 zero bytes) has nothing to open: it counts no key
 * that did not open, still applies the members, and asks the others for the
 * key once per connection, as a member without a key does. */
TEST_F(SessionKeysTest, InformationWithoutAKeyCopyAsksForTheKeyOnce) {
    const Bytes c(16, 0xd1), key1(32, 0x51), zero_box(80, 0);
    auto info = [&](const Bytes &sealed, uint8_t kind) { push_info(c, sealed, kind); };
    info(sealed_to(keys->dh_pub, key1), 1);
    ASSERT_TRUE(step(s, [&] { return ms_conv_kind(store, c.data()) == CONV_GROUP; }));
    ASSERT_TRUE(vouched(c, key1));
    /* the server lost our copy (a distribution that left this device out) */
    info(zero_box, 2);
    ASSERT_TRUE(step(s, [&] { return ms_conv_kind(store, c.data()) == CONV_CHANNEL; }));
    info(zero_box, 1);
    ASSERT_TRUE(step(s, [&] { return ms_conv_kind(store, c.data()) == CONV_GROUP; }));
    EXPECT_EQ(kestrune_cs_take_unopened_keys(s), 0u);
    uint8_t have[32];
    ASSERT_EQ(ms_conv_key(store, c.data(), have), 1);
    EXPECT_EQ(bytes_of(have, 32), key1);
    EXPECT_EQ(ms_conv_member_count(store, c.data()), 2u);
    ASSERT_TRUE(step(s, [&] { return key_requests_for(server, c) >= 1; }));
    step(
        s, [] { return false; }, 300);
    EXPECT_EQ(key_requests_for(server, c), 1u);
}

/* A leave is kept in the store: on a later connection (the store opened
 * again) information that still lists us neither brings the conversation
 * back nor makes us ask for its key; a key sealed to us after that is the
 * others adding us again. */
TEST_F(SessionKeysTest, ALeaveOutlivesTheConnectionAndTheOpenStore) {
    uint8_t left[16];
    memset(left, 0xd4, 16);
    ASSERT_NO_FATAL_FAILURE(leave(left, 0x54, 0x55));
    EXPECT_EQ(ms_conv_was_left(store, conv_id::from(left)), 1);

    /* a new connection on the store opened again */
    kestrune_cs_free(s);
    s = nullptr;
    ms_close(store);
    store = nullptr;
    ASSERT_NO_FATAL_FAILURE(sign_in_on_store());
    EXPECT_EQ(ms_conv_was_left(store, conv_id::from(left)), 1);

    const Bytes conv = bytes_of(left, 16);
    auto info = [&](const Bytes &c, const Bytes &sealed) { push_info(c, sealed, 1); };
    /* a server that still lists us: no box we can open, or none at all */
    info(conv, sealed_to(bob.x_pub.data(), Bytes(32, 0x55)));
    info(conv, Bytes(80, 0));
    const Bytes marker(16, 0xd5);
    info(marker, sealed_to(keys->dh_pub, Bytes(32, 0x56)));
    ASSERT_TRUE(step(s, [&] { return ms_conv_kind(store, marker.data()) == CONV_GROUP; }));
    step(
        s, [] { return false; }, 300);
    EXPECT_EQ(ms_conv_kind(store, left), -1);
    EXPECT_EQ(key_requests_for(server, conv), 0u);

    /* added again: a key sealed to this device, which counts once a member
     * vouched for it; the sync that follows brings the information again */
    info(conv, sealed_to(keys->dh_pub, Bytes(32, 0x57)));
    step(
        s, [] { return false; }, 300);
    EXPECT_EQ(ms_conv_kind(store, left), -1) << "a key nobody vouched for brought the conversation back";
    ASSERT_TRUE(vouched(conv, Bytes(32, 0x57)));
    EXPECT_EQ(ms_conv_was_left(store, conv_id::from(left)), 0);
    info(conv, sealed_to(keys->dh_pub, Bytes(32, 0x57)));
    ASSERT_TRUE(step(s, [&] { return ms_conv_kind(store, left) == CONV_GROUP; }));
}

/* New keys of ours that the server never took (its information tells
 * each conversation's older key while ours waits, also from an earlier
 * run) all wait to go out again, however many come before the worker
 * takes any: more than a step's share of frames. */
TEST_F(SessionKeysTest, EveryNewKeyTheServerNeverTookWaitsToGoAgain) {
    constexpr int kConvs = 20;
    const Bytes older(32, 0x61), ours(32, 0x62);
    std::set<Bytes> convs;
    Bytes ids = bytes_of(kestrune_cs_user_id(s), 16);
    ids.insert(ids.end(), bob.user_id.begin(), bob.user_id.end());
    for (int i = 0; i < kConvs; i++) {
        const Bytes conv(16, (uint8_t)(0x80 + i));
        convs.insert(conv);
        ASSERT_EQ(ms_conv_set_key(store, conv.data(), older.data()), 0);
        ASSERT_EQ(ms_conv_set_key(store, conv.data(), ours.data()), 0);
        ASSERT_EQ(ms_admit_set(store, conv_id::from(conv.data()), ids.data(), 2), 0);
        ASSERT_EQ(ms_admit_set_pending(store, conv_id::from(conv.data()), ours.data(), nullptr, 0), 0);
        push_info(conv, sealed_to(keys->dh_pub, older), 1);
    }
    server.push(Target::user_name("alice"), WIRE_FRAME_REFRESH_END, Bytes());
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_last_refresh_time(s) != 0; }));
    std::set<Bytes> again;
    conv_id conv;
    while (kestrune_cs_take_key_reshare(s, &conv))
        again.insert(bytes_of(conv.b, ID_LEN));
    EXPECT_EQ(again, convs);
}
