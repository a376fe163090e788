/* The test server's remaining exchanges: account keys, e-mail and reset by
 * code, devices, linking, relayed marks, packs, backups and escrow, the
 * channel directory, the default replies, and the control calls that act on
 * connections. */
#include <string.h>

#include <set>

#include "account_keys.h"
#include "crypto_core.h"
#include "test_server_gtest.h"
#include "wire_codec.h"
#include "wire_frames.h"
#include "wire_kinds.h"
#include "wire_results.h"
#include "wire_tags.h"

using namespace ts;

namespace {

struct Dev {
    DeviceIdentity id;
    RogueClient rc;
};

class TestServerExchanges : public ServerTest {
protected:
    std::unique_ptr<Dev> signed_in(const DeviceIdentity &id, int expect_register = 0) {
        auto d = std::make_unique<Dev>();
        d->id = id;
        EXPECT_TRUE(d->rc.connect(server.port()));
        EXPECT_TRUE(d->rc.hello());
        EXPECT_EQ(d->rc.register_device(d->id), expect_register);
        EXPECT_EQ(d->rc.sign_in(&d->id), 0);
        return d;
    }
    std::unique_ptr<Dev> fresh(const std::string &name) {
        DeviceIdentity id;
        EXPECT_TRUE(DeviceIdentity::make(name, &id));
        return signed_in(id);
    }
    static uint8_t status(const Frame &f, uint8_t tag) {
        uint8_t v = 0xee;
        EXPECT_TRUE(f.u8(tag, &v));
        return v;
    }
    /* Sets and confirms the account's e-mail address; f holds the last answer. */
    void verify_email(Dev &a, const std::string &address, Frame *f) {
        ASSERT_TRUE(a.rc.send_frame(WIRE_FRAME_EMAIL_SET,
                                    Writer().put(WIRE_TAG_EMAIL, address).put(WIRE_TAG_AUTH_KEY, a.id.auth).bytes()));
        ASSERT_TRUE(a.rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, f));
        ASSERT_TRUE(a.rc.send_frame(WIRE_FRAME_EMAIL_CONFIRM,
                                    Writer().put(WIRE_TAG_EMAIL_CODE, server.email_code(a.id.name)).bytes()));
        ASSERT_TRUE(a.rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, f));
    }
    Bytes conversation(Dev &a, Dev &b, uint8_t fill) {
        Bytes conv(16, fill), key(32, fill);
        EXPECT_TRUE(a.rc.send_frame(WIRE_FRAME_CREATE_CONV,
                                    member_keys(conv, key, {key_member(a.id, {&a.id}), key_member(b.id, {&b.id})})));
        Frame f;
        EXPECT_TRUE(a.rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        EXPECT_TRUE(b.rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        return conv;
    }
};

}  // namespace

TEST_F(TestServerExchanges, AccountKeyFetchAndResetByEmailedCode) {
    auto a = fresh("alice");
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    Frame f;
    struct {
        std::string name;
        bool right_key;
        uint8_t want;
    } cases[] = {{"alice", true, 0}, {"alice", false, 1}, {"nobody", true, 2}};
    for (auto &c : cases) {
        Bytes key = a->id.auth;
        if (!c.right_key) key[5] ^= 1;
        ASSERT_TRUE(rc.send_frame(WIRE_FRAME_FETCH_ACCOUNT_KEY,
                                  Writer().put(WIRE_TAG_USER_NAME, c.name).put(WIRE_TAG_AUTH_KEY, key).bytes()));
        ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_ACCOUNT_KEY, &f));
        EXPECT_EQ(status(f, WIRE_TAG_ACCOUNT_KEY_STATUS), c.want) << c.name;
        EXPECT_EQ(f.find(WIRE_TAG_ESCROW) != nullptr, c.want == 0);
        if (c.want == 0) {
            EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_IDENTITY_KEY, 32), 32), a->id.id_pub);
        }
    }

    /* Without an address the server sends no e-mail: 185 status 1. */
    ASSERT_TRUE(
        rc.send_frame(WIRE_FRAME_EMAIL_ASK_CODE, Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
    EXPECT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), 1);
    /* Signed in: set an address (password key checked), confirm its code. */
    ASSERT_TRUE(a->rc.send_frame(
        WIRE_FRAME_EMAIL_SET,
        Writer().put(WIRE_TAG_EMAIL, std::string("a@example.org")).put(WIRE_TAG_AUTH_KEY, a->id.auth).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
    EXPECT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), 0);
    ASSERT_TRUE(
        a->rc.send_frame(WIRE_FRAME_EMAIL_CONFIRM, Writer().put(WIRE_TAG_EMAIL_CODE, std::string("000000x")).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
    EXPECT_NE(status(f, WIRE_TAG_EMAIL_RESULT), 0);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_EMAIL_CONFIRM,
                                 Writer().put(WIRE_TAG_EMAIL_CODE, server.email_code("alice")).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
    EXPECT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), 0);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_REQUEST_EMAIL_INFO, Bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_EMAIL_INFO, &f));
    EXPECT_EQ(f.text(WIRE_TAG_EMAIL), "a@example.org");
    ASSERT_TRUE(
        rc.send_frame(WIRE_FRAME_EMAIL_LOOKUP, Writer().put(WIRE_TAG_EMAIL, std::string("a@example.org")).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_ACCOUNT, &f));
    EXPECT_EQ(f.text(WIRE_TAG_USER_NAME), "alice");

    /* Reset: the e-mailed code buys a reset code; a wrong code does not. */
    ASSERT_TRUE(
        rc.send_frame(WIRE_FRAME_EMAIL_ASK_CODE, Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
    EXPECT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), 0);
    std::string code = server.email_code("alice");
    ASSERT_EQ(code.size(), 6u);
    std::string wrong = code;
    wrong[0] = wrong[0] == '9' ? '0' : (char)(wrong[0] + 1);
    ASSERT_TRUE(
        rc.send_frame(WIRE_FRAME_EMAIL_CONFIRM_CODE,
                      Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).put(WIRE_TAG_EMAIL_CODE, wrong).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_RESET_CODE, &f));
    EXPECT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), WIRE_EMAIL_WRONG_CODE);
    ASSERT_TRUE(
        rc.send_frame(WIRE_FRAME_EMAIL_CONFIRM_CODE,
                      Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).put(WIRE_TAG_EMAIL_CODE, code).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_RESET_CODE, &f));
    ASSERT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), 0);
    Bytes reset = bytes_of(f.fixed(WIRE_TAG_RESET_CODE, 10), 10);
    ASSERT_EQ(reset, server.reset_code("alice"));

    /* A new identity registers under the name with the reset code; the old device is gone. */
    DeviceIdentity renewed;
    ASSERT_TRUE(DeviceIdentity::make("alice", &renewed));
    EXPECT_EQ(rc.register_device(renewed), 1); /* without the code: taken */
    EXPECT_EQ(rc.register_device(renewed, reset), 0);
    EXPECT_EQ(rc.register_device(renewed, reset), 3); /* the code is spent: an existing device */
    AccountInfo info = server.account("alice");
    EXPECT_TRUE(info.reset);
    EXPECT_EQ(info.identity, renewed.id_pub);
    EXPECT_EQ(info.device_keys.size(), 1u);
    RogueClient old;
    ASSERT_TRUE(old.connect(server.port()) && old.hello());
    EXPECT_EQ(old.sign_in(&a->id), 1);
    EXPECT_TRUE(a->rc.wait_closed()); /* the old device's session ended with the reset */
    /* Member lists name reset accounts. */
    ASSERT_EQ(rc.sign_in(&renewed), 0);
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_REQUEST_MEMBERS, Writer().put(WIRE_TAG_CONV, Bytes(16, 1)).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_MEMBER_LIST, &f));
    ASSERT_TRUE(f.find(WIRE_TAG_RESET_ACCOUNT));
    EXPECT_EQ(f.find(WIRE_TAG_RESET_ACCOUNT)->value, info.user_id);
}

TEST_F(TestServerExchanges, RevocationClosesTheDeviceAndLinkingReachesOnlyTheRequester) {
    auto a1 = fresh("alice");
    DeviceIdentity second, third;
    ASSERT_TRUE(a1->id.another_device(&second));
    ASSERT_TRUE(a1->id.another_device(&third));
    auto a2 = signed_in(second, 3);
    auto a3 = signed_in(third, 3);
    Frame f;
    /* The new device asks for the account's data: 160 to the others, not to itself. */
    ASSERT_TRUE(a3->rc.send_frame(WIRE_FRAME_REQUEST_KEY_BUNDLE, Bytes()));
    ASSERT_TRUE(a1->rc.wait_frame(WIRE_FRAME_LINK_OUT, &f));
    EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_DEVICE_ID, 16), 16), a3->id.device_id);
    EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_DEVICE_KEY, 32), 32), a3->id.x_pub);
    ASSERT_TRUE(a2->rc.wait_frame(WIRE_FRAME_LINK_OUT, &f));
    EXPECT_FALSE(a3->rc.wait_frame(WIRE_FRAME_LINK_OUT, &f, 200));
    ASSERT_TRUE(a1->rc.send_frame(44, Writer()
                                          .put(WIRE_TAG_DEVICE_ID, a3->id.device_id)
                                          .u64(WIRE_TAG_TOTAL_SIZE, 3)
                                          .u64(WIRE_TAG_OFFSET, 0)
                                          .put(25, std::string("abc"))
                                          .bytes()));
    ASSERT_TRUE(a3->rc.wait_frame(WIRE_FRAME_LINK_CHUNK, &f));
    EXPECT_EQ(f.text(25), "abc");
    EXPECT_FALSE(f.find(WIRE_TAG_DEVICE_ID));
    EXPECT_FALSE(a2->rc.wait_frame(WIRE_FRAME_LINK_CHUNK, &f, 200));

    /* Revoking the second device answers 159 and closes its connection; it cannot sign in again. */
    ASSERT_TRUE(
        a1->rc.send_frame(WIRE_FRAME_REVOKE_DEVICE, Writer().put(WIRE_TAG_DEVICE_ID, a2->id.device_id).bytes()));
    ASSERT_TRUE(a1->rc.wait_frame(WIRE_FRAME_DEVICE_REVOKED, &f));
    EXPECT_EQ(status(f, WIRE_TAG_DEVICE_RESULT), 0);
    EXPECT_TRUE(a2->rc.wait_closed());
    RogueClient again;
    ASSERT_TRUE(again.connect(server.port()) && again.hello());
    EXPECT_EQ(again.sign_in(&a2->id), 5);
    ASSERT_TRUE(a1->rc.send_frame(WIRE_FRAME_REVOKE_DEVICE, Writer().put(WIRE_TAG_DEVICE_ID, Bytes(16, 9)).bytes()));
    ASSERT_TRUE(a1->rc.wait_frame(WIRE_FRAME_DEVICE_REVOKED, &f));
    EXPECT_EQ(status(f, WIRE_TAG_DEVICE_RESULT), 1);
    /* Look-ups leave the revoked device out. */
    ASSERT_TRUE(
        a1->rc.send_frame(WIRE_FRAME_LOOKUP_USER, Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).bytes()));
    ASSERT_TRUE(a1->rc.wait_frame(WIRE_FRAME_USER_KEYS, &f));
    EXPECT_EQ(f.all(WIRE_TAG_DEVICE_KEY).size(), 2u);

    /* Deleting the account: a wrong key changes nothing; the right one answers, then every session ends. */
    Bytes wrong = a1->id.auth;
    wrong[0] ^= 1;
    ASSERT_TRUE(a1->rc.send_frame(WIRE_FRAME_DELETE_ACCOUNT, Writer().put(WIRE_TAG_AUTH_KEY, wrong).bytes()));
    ASSERT_TRUE(a1->rc.wait_frame(WIRE_FRAME_DELETE_ACCOUNT_RESULT, &f));
    EXPECT_EQ(status(f, WIRE_TAG_DELETE_RESULT), 1);
    ASSERT_TRUE(a1->rc.send_frame(WIRE_FRAME_DELETE_ACCOUNT, Writer().put(WIRE_TAG_AUTH_KEY, a1->id.auth).bytes()));
    ASSERT_TRUE(a1->rc.wait_frame(WIRE_FRAME_DELETE_ACCOUNT_RESULT, &f));
    EXPECT_EQ(status(f, WIRE_TAG_DELETE_RESULT), 0);
    EXPECT_TRUE(a1->rc.wait_closed());
    EXPECT_TRUE(a3->rc.wait_closed());
    EXPECT_FALSE(server.account("alice").exists);
    EXPECT_EQ(again.sign_in(&a1->id), 4);
}

TEST_F(TestServerExchanges, MarksAndKeyRequestsGoToThoseConcerned) {
    auto a = fresh("alice");
    auto b = fresh("bob");
    auto c = fresh("carol");
    Bytes conv = conversation(*a, *b, 0x61);
    Frame f;
    /* Typing and seen marks name their sender as the server knows it: one
     * tag 14, whatever sender tags the client put in. */
    auto sent_by_alice = [&](const Frame &got) {
        const std::vector<const Item *> tags = got.all(WIRE_TAG_USER_ID);
        return tags.size() == 1 && tags[0]->value == a->id.user_id;
    };
    for (const Bytes &claimed : {Bytes(), b->id.user_id, c->id.user_id}) {
        SCOPED_TRACE(claimed.empty() ? "no sender tag" : "a claimed sender tag");
        Writer typing, mark;
        if (!claimed.empty()) typing.put(WIRE_TAG_USER_ID, claimed);
        typing.put(WIRE_TAG_CONV, conv);
        if (!claimed.empty()) typing.put(WIRE_TAG_USER_ID, claimed);
        mark.put(WIRE_TAG_CONV, conv).u64(WIRE_TAG_SEQUENCE, 77);
        if (!claimed.empty()) mark.put(WIRE_TAG_USER_ID, claimed);
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_TYPING, typing.bytes()));
        ASSERT_TRUE(b->rc.wait_frame(WIRE_FRAME_TYPING, &f));
        EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_CONV, 16), 16), conv);
        EXPECT_TRUE(sent_by_alice(f));
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_SEEN, mark.bytes()));
        ASSERT_TRUE(b->rc.wait_frame(WIRE_FRAME_SEEN, &f));
        uint64_t v = 0;
        EXPECT_TRUE(f.u64(WIRE_TAG_SEQUENCE, &v));
        EXPECT_EQ(v, 77u);
        EXPECT_TRUE(sent_by_alice(f));
    }
    EXPECT_FALSE(c->rc.wait_frame(WIRE_FRAME_TYPING, &f, 200)); /* not a member */
    ASSERT_TRUE(b->rc.send_frame(WIRE_FRAME_REQUEST_CONV_KEY, Writer().put(WIRE_TAG_CONV, conv).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_CONV_KEY_REQUEST, &f));
    EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_USER_ID, 16), 16), b->id.user_id);
    EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_DEVICE_KEY, 32), 32), b->id.x_pub);
    EXPECT_EQ(device_keys_verify(f.fixed(WIRE_TAG_IDENTITY_KEY, 32), f.fixed(WIRE_TAG_DEVICE_KEY, 32),
                                 f.fixed(WIRE_TAG_SIGNING_KEY, 32), f.fixed(WIRE_TAG_SIGNATURE, 64)),
              0);
    /* Presence: sharing shows the user online; turning it off shows the
     * user offline without a last-seen time, which would give away when
     * the user was last there. */
    const struct {
        uint8_t share;
        bool has_time;
    } presence[] = {{1, true}, {0, false}, {1, true}};
    for (const auto &p : presence) {
        ASSERT_TRUE(
            a->rc.send_frame(WIRE_FRAME_SET_SHARE_PRESENCE, Writer().u8(WIRE_TAG_SHARE_PRESENCE, p.share).bytes()));
        ASSERT_TRUE(b->rc.wait_frame(WIRE_FRAME_PRESENCE, &f));
        EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_USER_ID, 16), 16), a->id.user_id);
        EXPECT_EQ(status(f, WIRE_TAG_ONLINE), p.share);
        EXPECT_EQ(f.find(WIRE_TAG_LAST_SEEN) != nullptr, p.has_time) << int(p.share);
        EXPECT_FALSE(c->rc.wait_frame(WIRE_FRAME_PRESENCE, &f, 200));
    }

    /* The read position reaches the account's other devices as 188. */
    DeviceIdentity second;
    ASSERT_TRUE(a->id.another_device(&second));
    auto a2 = signed_in(second, 3);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_READ_POSITION,
                                 Writer().put(WIRE_TAG_CONV, conv).u64(WIRE_TAG_SEQUENCE, 5).bytes()));
    ASSERT_TRUE(a2->rc.wait_frame(WIRE_FRAME_READ_MARK, &f));
    EXPECT_FALSE(b->rc.wait_frame(WIRE_FRAME_READ_MARK, &f, 200));
}

TEST_F(TestServerExchanges, PacksAreSignedWithTheIdentityKeyAndServedInChunks) {
    auto a = fresh("alice");
    Bytes page(150000);
    for (size_t i = 0; i < page.size(); i++)
        page[i] = (uint8_t)(i % 251);
    server.set_pack(PACK_KIND_STICKER, 3, "kestrune-emoji-pack-v1\n3\n", {{"p1.png", page}});
    Frame f;
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_PACK_CHANGED, &f));
    EXPECT_EQ(status(f, WIRE_TAG_PACK_KIND), PACK_KIND_STICKER);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_PACK_MANIFEST,
                                 Writer().u32(WIRE_TAG_PACK_VERSION, 3).u8(WIRE_TAG_PACK_KIND, 1).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_PACK_MANIFEST_CURRENT, &f)); /* nothing newer */
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_PACK_MANIFEST,
                                 Writer().u32(WIRE_TAG_PACK_VERSION, 2).u8(WIRE_TAG_PACK_KIND, 1).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_PACK_MANIFEST_NEWER, &f));
    std::string manifest = f.text(WIRE_TAG_PACK_MANIFEST);
    EXPECT_EQ(crypto_ed25519_verify(server.identity_public().data(), manifest.data(), manifest.size(),
                                    f.fixed(WIRE_TAG_PACK_MANIFEST_SIGNATURE, 64)),
              0);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_PACK_FILE, Writer()
                                                           .put(WIRE_TAG_PACK_FILE_NAME, std::string("p1.png"))
                                                           .u64(WIRE_TAG_OFFSET, 0)
                                                           .u8(WIRE_TAG_PACK_KIND, 1)
                                                           .bytes()));
    Bytes got;
    for (;;) {
        ASSERT_EQ(a->rc.read_frame(&f), 1);
        if (f.type == 146) break;
        ASSERT_EQ(f.type, 145);
        ASSERT_LE(f.find(WIRE_TAG_PACK_FILE_CHUNK)->value.size(), 65536u);
        got.insert(got.end(), f.find(WIRE_TAG_PACK_FILE_CHUNK)->value.begin(),
                   f.find(WIRE_TAG_PACK_FILE_CHUNK)->value.end());
    }
    EXPECT_EQ(got, page);
    uint64_t size = 0;
    EXPECT_TRUE(f.u64(WIRE_TAG_TOTAL_SIZE, &size));
    EXPECT_EQ(size, page.size());
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_PACK_FILE, Writer()
                                                           .put(WIRE_TAG_PACK_FILE_NAME, std::string("nope"))
                                                           .u64(WIRE_TAG_OFFSET, 0)
                                                           .u8(WIRE_TAG_PACK_KIND, 1)
                                                           .bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_PACK_FILE_END, &f));
    EXPECT_TRUE(f.u64(WIRE_TAG_TOTAL_SIZE, &size));
    EXPECT_EQ(size, 0u);
}

TEST_F(TestServerExchanges, BackupsEscrowAndTheRecoveryKeyBetweenDevices) {
    auto a = fresh("alice");
    DeviceIdentity second;
    ASSERT_TRUE(a->id.another_device(&second));
    auto a2 = signed_in(second, 3);
    Frame f;
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_REQUEST_ESCROW, Bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ESCROW, &f));
    EXPECT_FALSE(f.find(WIRE_TAG_ESCROW)); /* no escrow yet */
    uint8_t esc[ESCROW_RECORD_LEN];
    ASSERT_EQ(escrow_seal_recovery_key(Bytes(32, 1).data(), "alice", a->id.id_seed.data(), esc), 0);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_STORE_ESCROW, Writer().put(WIRE_TAG_ESCROW, Bytes(82, 0)).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_BACKUP_STATUS, &f));
    EXPECT_NE(status(f, WIRE_TAG_BACKUP_STATUS), 0); /* not an escrow record */
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_STORE_ESCROW, Writer().put(WIRE_TAG_ESCROW, esc, sizeof(esc)).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_BACKUP_STATUS, &f));
    EXPECT_EQ(status(f, WIRE_TAG_BACKUP_STATUS), 0);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_REQUEST_ESCROW, Writer().u8(WIRE_TAG_ASK_RECOVERY_KEY, 1).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ESCROW, &f));
    EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_ESCROW, 82), 82), bytes_of(esc, sizeof(esc)));
    ASSERT_TRUE(
        a2->rc.wait_frame(WIRE_FRAME_DEVICE_KEY_REQUEST, &f)); /* the other device is asked for the recovery key */
    EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_DEVICE_ID, 16), 16), a->id.device_id);
    EXPECT_EQ(device_keys_verify(a->id.id_pub.data(), f.fixed(WIRE_TAG_DEVICE_KEY, 32),
                                 f.fixed(WIRE_TAG_SIGNING_KEY, 32), f.fixed(WIRE_TAG_SIGNATURE, 64)),
              0);

    ASSERT_TRUE(a->rc.send_frame(
        WIRE_FRAME_SEND_RECOVERY_KEY,
        Writer().put(WIRE_TAG_DEVICE_ID, a2->id.device_id).put(WIRE_TAG_SEALED_RECOVERY_KEY, Bytes(80, 4)).bytes()));
    ASSERT_TRUE(a2->rc.wait_frame(WIRE_FRAME_RECOVERY_KEY_DELIVERY, &f));
    EXPECT_EQ(f.find(WIRE_TAG_SEALED_RECOVERY_KEY)->value, Bytes(80, 4));
    EXPECT_TRUE(f.fixed(WIRE_TAG_ESCROW, 82));

    uint8_t marker[21] = {'K', 'S', 'B', '1'};
    ASSERT_TRUE(
        a->rc.send_frame(WIRE_FRAME_REGISTER_BACKUP,
                         Writer().put(WIRE_TAG_BLOB_ID, Bytes(16, 3)).put(WIRE_TAG_BACKUP_HEADER, marker, 21).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_BACKUP_STATUS, &f));
    EXPECT_EQ(status(f, WIRE_TAG_BACKUP_STATUS), 0);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_LIST_BACKUPS, Bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_BACKUP_LIST, &f));
    ASSERT_EQ(f.all(WIRE_TAG_BACKUP_ENTRY).size(), 1u);
    EXPECT_EQ(f.all(WIRE_TAG_BACKUP_ENTRY)[0]->value.size(), 70u);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_QUERY_BACKUP, Bytes())); /* removes them */
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_BACKUP_STATUS, &f));
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_LIST_BACKUPS, Bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_BACKUP_LIST, &f));
    EXPECT_TRUE(f.all(WIRE_TAG_BACKUP_ENTRY).empty());
}

/* The directory holds public channels only: a private one is left out
 * whether or not it has a title, and whatever its members. */
TEST_F(TestServerExchanges, TheDirectoryListsPublicChannelsOnly) {
    auto a = fresh("alice");
    auto b = fresh("bob");
    const Bytes key(32, 9);
    const struct {
        uint8_t fill, visibility;
        const char *title; /* nullptr: none */
        bool with_bob, listed;
    } cases[] = {
        {0x41, 1, "Square", false, true}, {0x42, 1, nullptr, false, true}, {0x43, 0, "Backroom", false, false},
        {0x44, 0, nullptr, false, false}, {0x45, 0, nullptr, true, false},
    };
    Frame f;
    for (const auto &c : cases) {
        std::vector<KeyMember> members = {key_member(a->id, {&a->id})};
        if (c.with_bob) members.push_back(key_member(b->id, {&b->id}));
        ASSERT_TRUE(
            a->rc.send_frame(WIRE_FRAME_CREATE_CHANNEL, member_keys(Bytes(16, c.fill), key, members, c.visibility)));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        if (c.title) {
            ASSERT_TRUE(a->rc.send_frame(
                WIRE_FRAME_SET_CONV_TITLE,
                Writer().put(WIRE_TAG_CONV, Bytes(16, c.fill)).put(WIRE_TAG_TITLE, std::string(c.title)).bytes()));
        }
    }
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_SET_CONV_TITLE) == 2; }, 5000));
    for (Dev *d : {a.get(), b.get()}) {
        ASSERT_TRUE(d->rc.send_frame(WIRE_FRAME_LIST_CHANNELS, Bytes()));
        ASSERT_TRUE(d->rc.wait_frame(WIRE_FRAME_CHANNEL_LIST, &f));
        std::set<Bytes> shown;
        for (const Item *it : f.all(WIRE_TAG_CONV))
            shown.insert(it->value);
        for (const auto &c : cases)
            EXPECT_EQ(shown.count(Bytes(16, c.fill)), c.listed ? 1u : 0u) << (int)c.fill;
    }
}

/* The frames a sync listing these conversations (mark 0) gets before its
 * 139, with any that were still unread before it. */
static std::vector<Frame> sync_answer(RogueClient &rc, const std::vector<Bytes> &convs) {
    Bytes list;
    for (const Bytes &c : convs) {
        list.insert(list.end(), c.begin(), c.end());
        list.resize(list.size() + 8);
    }
    rc.skipped().clear();
    Frame f;
    EXPECT_TRUE(rc.send_frame(WIRE_FRAME_SYNC, Writer().put(WIRE_TAG_SYNC_ENTRY, list).bytes()));
    EXPECT_TRUE(rc.wait_frame(WIRE_FRAME_SYNC_END, &f));
    return rc.skipped();
}

/* How many of the frames are of the type and name the conversation (tag 17). */
static size_t naming(const std::vector<Frame> &frames, uint8_t type, const Bytes &conv) {
    size_t n = 0;
    for (const Frame &f : frames)
        n += f.type == type && f.fixed(WIRE_TAG_CONV, 16) && bytes_of(f.fixed(WIRE_TAG_CONV, 16), 16) == conv;
    return n;
}

/* Alice leaves a group with two devices of hers, alone (her key frame
 * names nobody) or beside Bob: her other device online hears 154 at once,
 * a device that signs in later hears it in answer to a sync that still
 * lists the group, and no sync of hers brings it back. Bob keeps the group
 * and, by listing Alice again, makes her a member whom a sync tells of it. */
TEST_F(TestServerExchanges, ALeaveHoldsForEveryDeviceOfTheLeaver) {
    const struct {
        const char *alice, *bob;
        bool with_bob;
        uint8_t fill;
    } cases[] = {{"ann", "bea", false, 0x51}, {"cat", "dan", true, 0x52}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.alice);
        auto a = fresh(k.alice);
        auto b = fresh(k.bob);
        DeviceIdentity second, third;
        ASSERT_TRUE(a->id.another_device(&second));
        ASSERT_TRUE(a->id.another_device(&third));
        auto a2 = signed_in(second, 3);
        const Bytes conv(16, k.fill), key(32, k.fill);
        std::vector<KeyMember> members = {key_member(a->id, {&a->id, &a2->id})};
        if (k.with_bob) members.push_back(key_member(b->id, {&b->id}));
        Frame f;
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_CREATE_CONV, member_keys(conv, key, members)));
        ASSERT_TRUE(a2->rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        ASSERT_TRUE(
            a->rc.send_frame(WIRE_FRAME_ENVELOPE, message_frame(conv_envelope(conv, a->id.user_id, 1, key, Bytes{1}))));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ACK, &f));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_DELIVERY, &f)); /* its own copy, before the syncs below */

        std::vector<KeyMember> rest;
        if (k.with_bob) rest.push_back(key_member(b->id, {&b->id}));
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_SHARE_KEY, member_keys(conv, Bytes(32, k.fill ^ 1), rest)));
        ASSERT_TRUE(a2->rc.wait_frame(WIRE_FRAME_CONV_DELETED, &f));
        EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_CONV, 16), 16), conv);

        auto a3 = signed_in(third, 3);
        for (Dev *d : {a.get(), a2.get(), a3.get()}) {
            std::vector<Frame> got = sync_answer(d->rc, {conv});
            EXPECT_EQ(naming(got, 154, conv), 1u);
            EXPECT_EQ(naming(got, 151, conv), 0u);
            EXPECT_EQ(naming(got, 137, conv), 0u) << "a left member got the group's history";
        }
        std::vector<Frame> bobs = sync_answer(b->rc, {conv});
        EXPECT_EQ(naming(bobs, 154, conv), 0u);
        EXPECT_EQ(naming(bobs, 151, conv) > 0, k.with_bob);
        if (!k.with_bob) continue;

        ASSERT_TRUE(b->rc.send_frame(
            17, member_keys(conv, Bytes(32, k.fill ^ 2), {key_member(b->id, {&b->id}), key_member(a->id, {&a3->id})})));
        std::vector<Frame> back = sync_answer(a3->rc, {conv});
        EXPECT_EQ(naming(back, 154, conv), 0u);
        EXPECT_GE(naming(back, 151, conv), 1u);
    }
}

/* The members a sync of the device hears the conversation has. */
static std::set<Bytes> members_heard(RogueClient &rc, const Bytes &conv) {
    std::set<Bytes> out;
    for (const Frame &f : sync_answer(rc, {conv}))
        if (f.type == 151 && f.fixed(WIRE_TAG_CONV, 16) && bytes_of(f.fixed(WIRE_TAG_CONV, 16), 16) == conv) {
            out.clear();
            for (const Item *it : f.all(WIRE_TAG_MEMBER))
                out.insert(it->value);
        }
    return out;
}

/* A key frame names the members its sender's device knows, which may be
 * out of date; it changes only what the sender may change. A leaver
 * removes only themself; the channel's admins and moderators and a server
 * admin remove; a member adds one user the way a client adds one (listed
 * last), and nobody by a list that merely still names them. */
TEST_F(TestServerExchanges, AKeyFrameChangesOnlyWhatItsSenderMay) {
    auto root = fresh("root"); /* the first account: the server's admin */
    auto a = fresh("alice");
    auto b = fresh("bob");
    auto c = fresh("carol");
    auto d = fresh("dave");
    auto e = fresh("erin");
    enum { ROOT, A, B, C, D, E };
    Dev *dev[] = {root.get(), a.get(), b.get(), c.get(), d.get(), e.get()};
    const std::vector<int> all = {A, B, C, D, ROOT};
    const std::vector<int> without_d = {A, B, C, ROOT}, with_e = {A, B, C, D, ROOT, E};
    const struct {
        const char *name;
        int sender;
        bool e_asked;
        std::vector<int> listed, after;
        uint8_t fill;
    } cases[] = {
        {"plain member, out of date: misses dave", C, false, without_d, all, 0xa1},
        {"plain member, out of date: still names erin", C, false, {A, E, B, C, D, ROOT}, all, 0xa2},
        {"plain member adds erin, listed last", C, false, with_e, with_e, 0xa3},
        {"plain member misses dave and adds erin", C, false, {A, B, C, ROOT, E}, {A, B, C, D, ROOT, E}, 0xa4},
        {"leaver, out of date: misses dave, names erin last", C, false, {A, B, ROOT, E}, {A, B, D, ROOT}, 0xa5},
        {"admin removes dave", A, false, without_d, without_d, 0xa6},
        {"admin adds erin, listed last", A, false, with_e, with_e, 0xa7},
        {"admin, out of date: still names erin", A, false, {A, E, B, C, D, ROOT}, all, 0xac},
        {"moderator removes dave", B, false, without_d, without_d, 0xa8},
        {"moderator, out of date: still names erin", B, false, {A, E, B, C, D, ROOT}, all, 0xa9},
        {"moderator approves erin, who asked", B, true, with_e, with_e, 0xaa},
        {"server admin, a plain member here, removes dave", ROOT, false, without_d, without_d, 0xab},
    };
    auto listing = [&](const std::vector<int> &who) {
        std::vector<KeyMember> out;
        for (int i : who)
            out.push_back(key_member(dev[i]->id, {&dev[i]->id}));
        return out;
    };
    static const char *const names[] = {"root", "alice", "bob", "carol", "dave", "erin"};
    auto named = [&](const std::vector<int> &who) {
        std::set<std::string> out;
        for (int i : who)
            out.insert(names[i]);
        return out;
    };
    auto members = [&](const Bytes &channel) {
        std::set<std::string> out;
        for (const Bytes &uid : members_heard(a->rc, channel))
            for (int i = ROOT; i <= E; i++)
                if (dev[i]->id.user_id == uid) out.insert(names[i]);
        return out;
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes channel(16, k.fill);
        Frame f;
        ASSERT_TRUE(
            a->rc.send_frame(WIRE_FRAME_CREATE_CHANNEL, member_keys(channel, Bytes(32, k.fill), listing(all), 1)));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_SET_MEMBER_LEVEL, Writer()
                                                                      .put(WIRE_TAG_CONV, channel)
                                                                      .put(WIRE_TAG_MEMBER, b->id.user_id)
                                                                      .u8(WIRE_TAG_MEMBER_LEVEL, ROLE_MODERATOR)
                                                                      .bytes()));
        if (k.e_asked) {
            ASSERT_TRUE(e->rc.send_frame(WIRE_FRAME_JOIN_CHANNEL, Writer().put(WIRE_TAG_CONV, channel).bytes()));
        }
        (void)sync_answer(e->rc, {channel});
        ASSERT_EQ(members(channel), named(all)); /* the role is set, erin's ask is in */

        Dev *sender = dev[k.sender];
        ASSERT_TRUE(sender->rc.send_frame(WIRE_FRAME_SHARE_KEY,
                                          member_keys(channel, Bytes(32, k.fill ^ 1), listing(k.listed))));
        (void)sync_answer(sender->rc, {channel}); /* answered after the key frame was applied */
        EXPECT_EQ(members(channel), named(k.after));
    }
}

/* The kind a sync of the device hears the conversation has (-1: none). */
static int kind_heard(RogueClient &rc, const Bytes &conv) {
    int kind = -1;
    for (const Frame &f : sync_answer(rc, {conv})) {
        uint8_t v = 0;
        if (f.type == 151 && f.fixed(WIRE_TAG_CONV, 16) && bytes_of(f.fixed(WIRE_TAG_CONV, 16), 16) == conv &&
            f.u8(WIRE_TAG_CONV_KIND, &v))
            kind = v;
    }
    return kind;
}

/* A conversation made for two is recorded as direct, one made for three as
 * a group. One of two that gains a member, also one of its two members
 * added back after leaving, is a group from then on; a new key for the
 * same two changes nothing. */
TEST_F(TestServerExchanges, AConversationOfTwoThatGainsAMemberIsAGroup) {
    auto a = fresh("alice");
    auto b = fresh("bob");
    auto c = fresh("carol");
    const struct {
        const char *name;
        bool three, b_leaves;
        std::vector<Dev *> then; /* the key frame alice sends next, listed in order */
        int before, after;
        uint8_t fill;
    } cases[] = {
        {"a new key for the two", false, false, {a.get(), b.get()}, 0, 0, 0xb1},
        {"carol added", false, false, {a.get(), b.get(), c.get()}, 0, 1, 0xb2},
        {"bob added back after he left", false, true, {a.get(), b.get()}, 0, 1, 0xb3},
        {"made for three", true, false, {a.get(), b.get(), c.get()}, 1, 1, 0xb4},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes conv(16, k.fill);
        std::vector<KeyMember> made = {key_member(a->id, {&a->id}), key_member(b->id, {&b->id})};
        if (k.three) made.push_back(key_member(c->id, {&c->id}));
        Frame f;
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_CREATE_CONV, member_keys(conv, Bytes(32, k.fill), made)));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        EXPECT_EQ(kind_heard(a->rc, conv), k.before);
        if (k.b_leaves) {
            ASSERT_TRUE(b->rc.send_frame(WIRE_FRAME_SHARE_KEY,
                                         member_keys(conv, Bytes(32, k.fill ^ 1), {key_member(a->id, {&a->id})})));
            (void)sync_answer(b->rc, {conv}); /* answered after his leave was applied */
            ASSERT_EQ(members_heard(a->rc, conv), std::set<Bytes>{a->id.user_id});
        }
        std::vector<KeyMember> then;
        for (Dev *d : k.then)
            then.push_back(key_member(d->id, {&d->id}));
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_SHARE_KEY, member_keys(conv, Bytes(32, k.fill ^ 2), then)));
        (void)sync_answer(a->rc, {conv}); /* answered after the key frame was applied */
        EXPECT_EQ(members_heard(a->rc, conv).size(), k.then.size());
        EXPECT_EQ(kind_heard(a->rc, conv), k.after);
        EXPECT_EQ(kind_heard(b->rc, conv), k.after);
    }
}

/* A private channel is by invitation only: asking to join it by its id
 * neither makes a member nor leaves a join request, while the same ask of
 * a public channel waits for review. */
TEST_F(TestServerExchanges, APrivateChannelCannotBeJoinedByItsId) {
    auto a = fresh("alice");
    auto b = fresh("bob");
    const struct {
        const char *name;
        uint8_t visibility, fill;
        size_t requests;
    } cases[] = {{"private", 0, 0x61, 0}, {"public", 1, 0x62, 1}};
    Frame f;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes channel(16, k.fill);
        ASSERT_TRUE(
            a->rc.send_frame(WIRE_FRAME_CREATE_CHANNEL,
                             member_keys(channel, Bytes(32, k.fill), {key_member(a->id, {&a->id})}, k.visibility)));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        ASSERT_TRUE(b->rc.send_frame(WIRE_FRAME_JOIN_CHANNEL, Writer().put(WIRE_TAG_CONV, channel).bytes()));
        std::vector<Frame> got = sync_answer(b->rc, {channel});
        EXPECT_EQ(naming(got, 151, channel), 0u) << "joined without an approval";
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_REQUEST_MEMBERS, Writer().put(WIRE_TAG_CONV, channel).bytes()));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_MEMBER_LIST, &f));
        EXPECT_EQ(f.all(WIRE_TAG_USER_ID).size(), k.requests);
    }
}

/* A plain member of a channel can neither make themselves admin (and then
 * delete it), nor settle a join request, nor purge another member's
 * messages: each ask goes unanswered and changes nothing. Its admin can. */
TEST_F(TestServerExchanges, APlainMemberSetsNoRoleSettlesNoRequestAndPurgesNothing) {
    auto a = fresh("alice"); /* the first account: the server's admin, and the channel's */
    auto b = fresh("bob");
    auto c = fresh("carol");
    Frame f;
    const struct {
        const char *name;
        bool admin_asks;
        uint8_t fill;
    } cases[] = {{"a plain member", false, 0x91}, {"the channel's admin", true, 0x92}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes channel(16, k.fill), key(32, k.fill);
        ASSERT_TRUE(a->rc.send_frame(
            29, member_keys(channel, key, {key_member(a->id, {&a->id}), key_member(b->id, {&b->id})}, 1)));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_ENVELOPE,
                                     message_frame(conv_envelope(channel, a->id.user_id, 1, key, Bytes{1}))));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ACK, &f));
        ASSERT_TRUE(c->rc.send_frame(WIRE_FRAME_JOIN_CHANNEL, Writer().put(WIRE_TAG_CONV, channel).bytes()));
        (void)sync_answer(c->rc, {channel});

        Dev *asker = k.admin_asks ? a.get() : b.get();
        ASSERT_TRUE(
            asker->rc.send_frame(WIRE_FRAME_DENY_JOIN_REQUEST,
                                 Writer().put(WIRE_TAG_CONV, channel).put(WIRE_TAG_USER_ID, c->id.user_id).bytes()));
        ASSERT_TRUE(asker->rc.send_frame(
            WIRE_FRAME_PURGE_MEMBER_MESSAGES,
            Writer().put(WIRE_TAG_CONV, channel).put(WIRE_TAG_MEMBER, a->id.user_id).u64(WIRE_TAG_CUTOFF, 0).bytes()));
        if (!k.admin_asks) { /* bob makes himself admin, then deletes the channel */
            ASSERT_TRUE(b->rc.send_frame(WIRE_FRAME_SET_MEMBER_LEVEL, Writer()
                                                                          .put(WIRE_TAG_CONV, channel)
                                                                          .put(WIRE_TAG_MEMBER, b->id.user_id)
                                                                          .u8(WIRE_TAG_MEMBER_LEVEL, ROLE_ADMIN)
                                                                          .bytes()));
            ASSERT_TRUE(b->rc.send_frame(WIRE_FRAME_DELETE_CONV_FOR_ALL, Writer().put(WIRE_TAG_CONV, channel).bytes()));
        }
        /* The asker's sync is answered after its asks were applied. */
        std::vector<Frame> got = sync_answer(asker->rc, {channel});
        EXPECT_EQ(naming(got, 154, channel), 0u) << "deleted";
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_REQUEST_MEMBERS, Writer().put(WIRE_TAG_CONV, channel).bytes()));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_MEMBER_LIST, &f));
        EXPECT_EQ(f.all(WIRE_TAG_USER_ID).size(), k.admin_asks ? 0u : 1u) << "carol's request";
        EXPECT_EQ(server.envelopes(channel).size(), k.admin_asks ? 0u : 1u) << "alice's message";
    }
}

/* The server and each conversation keep an admin, and a refused role
 * change tells its sender why: the only admin does not step down or delete
 * her account while others have one, a plain member sets no role; once there is a second admin the first may step
 * down. The reasons ride on the answers (148, and 157 to the sender only),
 * which older clients read as before. */
TEST_F(TestServerExchanges, RoleChangesKeepAnAdminAndARefusalSaysWhy) {
    auto a = fresh("alice"); /* the first account: the server's admin */
    auto b = fresh("bob");
    const Bytes conv = conversation(*a, *b, 0x7a); /* alice made it: its admin */
    Frame f;
    auto refused = [](const Frame &frame) {
        uint8_t v = 0;
        return frame.u8(WIRE_TAG_ROLE_REFUSED, &v) ? (int)v : 0;
    };

    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_SET_MEMBER_LEVEL, Writer()
                                                                  .put(WIRE_TAG_CONV, conv)
                                                                  .put(WIRE_TAG_MEMBER, a->id.user_id)
                                                                  .u8(WIRE_TAG_MEMBER_LEVEL, ROLE_MEMBER)
                                                                  .bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ROLES_CHANGED, &f));
    EXPECT_EQ(refused(f), WIRE_ROLE_REFUSED_LAST_ADMIN);
    ASSERT_NE(f.fixed(WIRE_TAG_CONV, 16), nullptr);
    EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_CONV, 16), 16), conv);
    ASSERT_TRUE(b->rc.send_frame(WIRE_FRAME_SET_MEMBER_LEVEL, Writer()
                                                                  .put(WIRE_TAG_CONV, conv)
                                                                  .put(WIRE_TAG_MEMBER, b->id.user_id)
                                                                  .u8(WIRE_TAG_MEMBER_LEVEL, ROLE_ADMIN)
                                                                  .bytes()));
    ASSERT_TRUE(b->rc.wait_frame(WIRE_FRAME_ROLES_CHANGED, &f));
    EXPECT_EQ(refused(f), WIRE_ROLE_REFUSED_NOT_ALLOWED);
    /* A change allowed reaches both, and says nothing of a refusal. */
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_SET_MEMBER_LEVEL, Writer()
                                                                  .put(WIRE_TAG_CONV, conv)
                                                                  .put(WIRE_TAG_MEMBER, b->id.user_id)
                                                                  .u8(WIRE_TAG_MEMBER_LEVEL, ROLE_ADMIN)
                                                                  .bytes()));
    ASSERT_TRUE(b->rc.wait_frame(WIRE_FRAME_ROLES_CHANGED, &f));
    EXPECT_EQ(refused(f), 0);
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ROLES_CHANGED, &f));
    EXPECT_EQ(refused(f), 0);

    /* Nor does she delete her account while bob has one (result 2). */
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_DELETE_ACCOUNT, Writer().put(WIRE_TAG_AUTH_KEY, a->id.auth).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_DELETE_ACCOUNT_RESULT, &f));
    EXPECT_EQ(status(f, WIRE_TAG_DELETE_RESULT), 2);
    EXPECT_TRUE(server.account("alice").exists);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_SET_ACCOUNT_ROLE,
                                 Writer().put(WIRE_TAG_USER_ID, a->id.user_id).u8(WIRE_TAG_ROLE, ROLE_MEMBER).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ACCOUNT_LIST, &f));
    EXPECT_EQ(refused(f), WIRE_ROLE_REFUSED_LAST_ADMIN);
    EXPECT_EQ(server.account("alice").role, 1);
    ASSERT_TRUE(b->rc.send_frame(WIRE_FRAME_SET_ACCOUNT_ROLE,
                                 Writer().put(WIRE_TAG_USER_ID, b->id.user_id).u8(WIRE_TAG_ROLE, ROLE_ADMIN).bytes()));
    ASSERT_TRUE(b->rc.wait_frame(WIRE_FRAME_ACCOUNT_LIST, &f));
    EXPECT_EQ(refused(f), WIRE_ROLE_REFUSED_NOT_ALLOWED);
    EXPECT_EQ(server.account("bob").role, 0);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_SET_ACCOUNT_ROLE,
                                 Writer().put(WIRE_TAG_USER_ID, b->id.user_id).u8(WIRE_TAG_ROLE, ROLE_ADMIN).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ACCOUNT_LIST, &f));
    EXPECT_EQ(refused(f), 0);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_SET_ACCOUNT_ROLE,
                                 Writer().put(WIRE_TAG_USER_ID, a->id.user_id).u8(WIRE_TAG_ROLE, ROLE_MEMBER).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ACCOUNT_LIST, &f));
    EXPECT_EQ(refused(f), 0);
    EXPECT_EQ(server.account("alice").role, 0);
    EXPECT_EQ(server.account("bob").role, 1);
}

/* Deleting a group for everyone is for its admins and moderators and for
 * a server admin. A plain member's ask is not answered and changes
 * nothing: the group, its history and its members stay, and no sync hears
 * it is gone. An allowed one reaches every member at once, and a device
 * that lists the group in a later sync hears it is gone too. */
TEST_F(TestServerExchanges, OnlyStaffDeleteAConversationForEveryone) {
    auto root = fresh("root"); /* the first account: the server's admin */
    auto a = fresh("alice");
    auto b = fresh("bob");
    ASSERT_EQ(server.account("root").role, 1);
    ASSERT_EQ(server.account("bob").role, 0);
    enum Who { ADMIN, MODERATOR, PLAIN, SERVER_ADMIN };
    const struct {
        const char *name;
        Who who;
        bool allowed;
        uint8_t fill;
    } cases[] = {
        {"plain member", PLAIN, false, 0x81},
        {"conversation admin", ADMIN, true, 0x82},
        {"conversation moderator", MODERATOR, true, 0x83},
        {"server admin, a plain member here", SERVER_ADMIN, true, 0x84},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes conv(16, k.fill), key(32, k.fill);
        Frame f;
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_CREATE_CONV,
                                     member_keys(conv, key,
                                                 {key_member(a->id, {&a->id}), key_member(b->id, {&b->id}),
                                                  key_member(root->id, {&root->id})})));
        for (Dev *d : {a.get(), b.get(), root.get()})
            ASSERT_TRUE(d->rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        ASSERT_TRUE(
            a->rc.send_frame(WIRE_FRAME_ENVELOPE, message_frame(conv_envelope(conv, a->id.user_id, 1, key, Bytes{1}))));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ACK, &f));
        if (k.who == MODERATOR) {
            ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_SET_MEMBER_LEVEL, Writer()
                                                                          .put(WIRE_TAG_CONV, conv)
                                                                          .put(WIRE_TAG_MEMBER, b->id.user_id)
                                                                          .u8(WIRE_TAG_MEMBER_LEVEL, ROLE_MODERATOR)
                                                                          .bytes()));
            /* A's sync answered: the role is set before bob asks (a 157
             * bob already had queued could not tell). */
            (void)sync_answer(a->rc, {conv});
        }
        Dev *deleter = k.who == ADMIN ? a.get() : k.who == SERVER_ADMIN ? root.get() : b.get();
        ASSERT_TRUE(deleter->rc.send_frame(WIRE_FRAME_DELETE_CONV_FOR_ALL, Writer().put(WIRE_TAG_CONV, conv).bytes()));

        /* The deleter's sync first: its answer comes after the ask is
         * applied, and what the ask pushed to the others comes before
         * their answers. */
        std::vector<Dev *> order = {deleter};
        for (Dev *d : {a.get(), b.get(), root.get()})
            if (d != deleter) order.push_back(d);
        for (Dev *d : order) {
            std::vector<Frame> got = sync_answer(d->rc, {conv});
            EXPECT_EQ(naming(got, 154, conv) > 0, k.allowed);
            EXPECT_EQ(naming(got, 151, conv) > 0, !k.allowed);
        }
        EXPECT_EQ(server.envelopes(conv).size(), k.allowed ? 0u : 1u);
        if (k.allowed) continue;
        /* The refused group still works: a message reaches its members. */
        ASSERT_TRUE(
            a->rc.send_frame(WIRE_FRAME_ENVELOPE, message_frame(conv_envelope(conv, a->id.user_id, 2, key, Bytes{2}))));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_ACK, &f));
        ASSERT_TRUE(b->rc.wait_frame(WIRE_FRAME_DELIVERY, &f));
    }
    /* The deletions are remembered, the refused group is not among them. */
    DeviceIdentity another;
    ASSERT_TRUE(b->id.another_device(&another));
    auto later = signed_in(another, 3);
    std::vector<Frame> got = sync_answer(later->rc, {Bytes(16, 0x81), Bytes(16, 0x82), Bytes(16, 0x83)});
    EXPECT_EQ(naming(got, 154, Bytes(16, 0x81)), 0u);
    EXPECT_EQ(naming(got, 154, Bytes(16, 0x82)), 1u);
    EXPECT_EQ(naming(got, 154, Bytes(16, 0x83)), 1u);
}

/* A group deleted for everyone stays deleted: a device that missed the
 * deletion and sends a key frame for it (to make it, to rekey it, or as a
 * channel) or asks to join it makes nothing, and its sync still hears the
 * group is gone. */
TEST_F(TestServerExchanges, ADeletedConversationDoesNotComeBack) {
    auto a = fresh("alice");
    auto b = fresh("bob");
    const struct {
        const char *name;
        uint8_t type, fill;
    } cases[] = {{"create", 24, 0xb1}, {"rekey", 17, 0xb2}, {"create a channel", 29, 0xb3}, {"join", 31, 0xb4}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes conv = conversation(*a, *b, k.fill);
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_DELETE_CONV_FOR_ALL, Writer().put(WIRE_TAG_CONV, conv).bytes()));
        (void)sync_answer(a->rc, {conv});
        const std::vector<KeyMember> both = {key_member(b->id, {&b->id}), key_member(a->id, {&a->id})};
        Bytes frame = k.type == 31 ? Writer().put(WIRE_TAG_CONV, conv).bytes()
                                   : member_keys(conv, Bytes(32, k.fill ^ 1), both, k.type == 29 ? 1 : -1);
        ASSERT_TRUE(b->rc.send_frame(k.type, frame));
        for (Dev *d : {b.get(), a.get()}) {
            std::vector<Frame> got = sync_answer(d->rc, {conv});
            EXPECT_GE(naming(got, 154, conv), 1u); /* bob's may follow the one the deletion pushed */
            EXPECT_EQ(naming(got, 151, conv), 0u) << "the deleted conversation is back";
        }
        ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_LIST_CHANNELS, Bytes()));
        Frame f;
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_CHANNEL_LIST, &f));
        EXPECT_TRUE(f.all(WIRE_TAG_CONV).empty()) << "the deleted id is listed as a channel";
    }
}

TEST_F(TestServerExchanges, EveryOtherRequestGetsItsDefaultReply) {
    auto a = fresh("alice");
    auto b = fresh("bob");
    Bytes conv = conversation(*a, *b, 0x71);
    Bytes inst(16, 0x0c);
    server.seed_instance(inst, {{a->id.user_id, 1}}, Bytes{1, 2, 3});
    struct {
        uint8_t request;
        Bytes payload;
        uint8_t reply; /* 0: none expected */
    } table[] = {
        {20, Bytes(), 148},
        {21, Writer().put(WIRE_TAG_USER_ID, b->id.user_id).u8(35, 1).bytes(), 148},
        {25, Writer().put(WIRE_TAG_USER_ID, b->id.user_id).u8(WIRE_TAG_ROLE, ROLE_MODERATOR).bytes(), 148},
        {26,
         Writer()
             .put(WIRE_TAG_CONV, conv)
             .put(WIRE_TAG_MEMBER, b->id.user_id)
             .u8(WIRE_TAG_MEMBER_LEVEL, ROLE_MODERATOR)
             .bytes(),
         157},
        {27, Writer().put(WIRE_TAG_CONV, conv).put(WIRE_TAG_MEMBER, b->id.user_id).u8(WIRE_TAG_CAN_POST, 0).bytes(),
         157},
        {28, Writer().put(WIRE_TAG_USER_ID, b->id.user_id).u8(WIRE_TAG_SCOPE_ALL, 1).bytes(), 148},
        {30, Bytes(), 152},
        {31, Writer().put(WIRE_TAG_CONV, conv).bytes(), 163},
        {32, Writer().put(WIRE_TAG_CONV, conv).bytes(), 153},
        {33, Writer().put(WIRE_TAG_CONV, conv).put(WIRE_TAG_USER_ID, b->id.user_id).bytes(), 163},
        {34, Bytes(), 148},
        {36, Writer().put(WIRE_TAG_CONV, conv).put(WIRE_TAG_MEMBER, b->id.user_id).u64(WIRE_TAG_CUTOFF, 0).bytes(),
         163},
        {37, Writer().put(WIRE_TAG_CONV, conv).bytes(), 155},
        {38, Writer().put(WIRE_TAG_CONV, conv).u32(WIRE_TAG_VANISH_TIMER, 60).bytes(), 155},
        {39, Writer().put(WIRE_TAG_CONV, conv).bytes(), 156},
        {40, Writer().put(WIRE_TAG_CONV, conv).u32(WIRE_TAG_CONV_FLAGS, 5).bytes(), 156},
        {45, Writer().put(WIRE_TAG_SEARCH_TEXT, std::string("bo")).bytes(), 162},
        {46, Bytes(), 164},
        {47, Writer().put(WIRE_TAG_INVITE_ID, Bytes(16, 1)).bytes(), 167},
        {48, Writer().put(WIRE_TAG_INSTANCE_ID, inst).bytes(), 167},
        {49, Writer().put(WIRE_TAG_INSTANCE_ID, inst).u32(WIRE_TAG_INVITE_USE_LIMIT, 3).bytes(), 167},
        {50, Writer().put(WIRE_TAG_INSTANCE_ID, inst).bytes(), 166},
        {51, Writer().put(WIRE_TAG_INSTANCE_ID, inst).put(WIRE_TAG_INVITE_KEY, Bytes(32, 1)).bytes(), 167},
        {52, Writer().put(WIRE_TAG_INSTANCE_ID, inst).bytes(), 167},
        {53, Writer().put(WIRE_TAG_CONV, conv).put(WIRE_TAG_CHANNEL_CATEGORY, Bytes(3, 0)).bytes(), 167},
        {54,
         Writer()
             .put(WIRE_TAG_INSTANCE_ID, inst)
             .put(WIRE_TAG_USER_ID, b->id.user_id)
             .u8(WIRE_TAG_MODERATE_ACTION, 0)
             .bytes(),
         167},
        {55,
         Writer()
             .put(WIRE_TAG_INSTANCE_ID, inst)
             .put(WIRE_TAG_USER_ID, b->id.user_id)
             .u8(WIRE_TAG_ROLE, ROLE_ADMIN)
             .bytes(),
         167},
        {56, Writer().put(WIRE_TAG_INSTANCE_ID, inst).bytes(), 168},
        {57, Writer().put(WIRE_TAG_INSTANCE_ID, inst).bytes(), 169},
        {65, Bytes(), 150},
        {82, Writer().put(WIRE_TAG_CONV, conv).put(WIRE_TAG_TITLE, std::string("t")).bytes(), 163},
        {35, Writer().put(WIRE_TAG_CONV, conv).bytes(), 154},
        {100, Bytes(), 0},
        {255, Writer().u8(WIRE_TAG_USER_NAME, 1).bytes(), 0},
    };
    for (auto &t : table) {
        ASSERT_TRUE(a->rc.send_frame(t.request, t.payload));
        Frame f;
        if (t.reply) {
            ASSERT_TRUE(a->rc.wait_frame(t.reply, &f)) << (int)t.request;
        } else {
            EXPECT_EQ(a->rc.read_frame(&f, 200), 0) << (int)t.request; /* unknown types: nothing */
        }
        a->rc.skipped().clear();
    }
    /* State where a later answer needs it: the timer, the mask, the invite. */
    Frame f;
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_LIST_INVITES, Writer().put(WIRE_TAG_INSTANCE_ID, inst).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_INVITE_LIST, &f));
    EXPECT_EQ(f.all(WIRE_TAG_INVITE_KEY).size(), 1u);
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_REQUEST_INSTANCE_IMAGE, Writer().put(WIRE_TAG_INSTANCE_ID, inst).bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_INSTANCE_IMAGE, &f));
    EXPECT_EQ(f.find(25)->value, (Bytes{1, 2, 3}));
    /* The deleted conversation reached bob too. */
    ASSERT_TRUE(b->rc.wait_frame(WIRE_FRAME_CONV_DELETED, &f));
    EXPECT_TRUE(server.envelopes(conv).empty());
}

TEST_F(TestServerExchanges, PushStopReadingAndASlowClientDoNotStallTheServer) {
    server.stop();
    Options opt;
    opt.max_output = 1u << 20;
    ASSERT_TRUE(server.start(opt));
    auto a = fresh("alice");
    auto b = fresh("bob");
    Frame f;
    server.push(Target::user_name("alice"), WIRE_FRAME_USER_SEARCH_DONE, Bytes());
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_USER_SEARCH_DONE, &f));
    server.push_raw(Target::device(b->id.x_pub), frame_build(WIRE_FRAME_ROLES_CHANGED, Bytes()));
    ASSERT_TRUE(b->rc.wait_frame(WIRE_FRAME_ROLES_CHANGED, &f));

    /* The server stops reading alice: her frames wait until it reads again. */
    server.stop_reading(Target::user_name("alice"));
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_AFTER_SIGNIN, Bytes()));
    EXPECT_FALSE(a->rc.wait_frame(WIRE_FRAME_REFRESH_END, &f, 300));
    server.stop_reading(Target::user_name("alice"), false);
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_REFRESH_END, &f));

    /* Bob stops reading: past the output bound his connection is dropped, and alice is still served. */
    Bytes big(200000, 1);
    for (int i = 0; i < 40; i++)
        server.push(Target::user_name("bob"), WIRE_FRAME_PACK_FILE_CHUNK,
                    Writer().put(WIRE_TAG_PACK_FILE_CHUNK, big).bytes());
    ASSERT_TRUE(server.wait_for(
        [&] {
            for (const ConnInfo &c : server.connections())
                if (c.user == "bob") return false;
            return true;
        },
        5000));
    ASSERT_TRUE(a->rc.send_frame(WIRE_FRAME_AFTER_SIGNIN, Bytes()));
    ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_REFRESH_END, &f));
    std::vector<std::string> v = server.take_violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].find("stopped reading"), std::string::npos);
}

TEST_F(TestServerExchanges, ClientStreamsAreReassembledHoweverCutAndDroppedWhenBroken) {
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()));
    ASSERT_TRUE(rc.send_raw(frame_build(WIRE_FRAME_HELLO, Bytes()), 1)); /* one byte per TLS record */
    Frame f;
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_SERVER_HELLO, &f));
    DeviceIdentity a;
    ASSERT_TRUE(DeviceIdentity::make("alice", &a));
    rc.server_key = bytes_of(f.fixed(WIRE_TAG_SERVER_KEY, 32), 32);
    ASSERT_EQ(rc.register_device(a), 0);
    ASSERT_EQ(rc.sign_in(&a), 0);
    Bytes many;
    for (int i = 0; i < 70; i++) {
        Bytes one = frame_build(WIRE_FRAME_AFTER_SIGNIN, Bytes());
        many.insert(many.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(rc.send_raw(many));    /* 70 frames in one write */
    ASSERT_TRUE(rc.send_raw(many, 7)); /* and straddling records of 7 bytes */
    EXPECT_EQ(rc.collect(WIRE_FRAME_REFRESH_END, 500).size(), 140u);

    struct {
        Bytes bytes;
        const char *text;
    } broken[] = {{header_build(WIRE_FRAME_HELLO, 0, 1, "VR"), "bad magic"},
                  {header_build(WIRE_FRAME_BLOB_CHUNK, TS_MAX_PAYLOAD + 1), "over 1 MiB"}};
    for (auto &b : broken) {
        RogueClient bad;
        ASSERT_TRUE(bad.connect(server.port()));
        ASSERT_TRUE(bad.send_raw(b.bytes));
        EXPECT_TRUE(bad.wait_closed());
        std::vector<std::string> v = server.take_violations();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_NE(v[0].find(b.text), std::string::npos) << v[0];
    }
}

TEST_F(TestServerExchanges, AddressChangesAnswerWhatWentWrong) {
    auto a = fresh("alice");
    Bytes wrong = a->id.auth;
    wrong[3] ^= 1;
    const struct {
        const char *what;
        uint8_t type;
        Bytes payload;
        uint8_t want;
    } cases[] = {
        {"confirm with no address waiting", 78, Writer().put(WIRE_TAG_EMAIL_CODE, std::string("123456")).bytes(), 9},
        {"add with a wrong password", 77,
         Writer().put(WIRE_TAG_EMAIL, std::string("a@example.org")).put(WIRE_TAG_AUTH_KEY, wrong).bytes(), 4},
        {"add an empty address", 77,
         Writer().put(WIRE_TAG_EMAIL, std::string("")).put(WIRE_TAG_AUTH_KEY, a->id.auth).bytes(), 2},
        {"remove with a wrong password", 79, Writer().put(WIRE_TAG_AUTH_KEY, wrong).bytes(), 4},
        {"add", 77,
         Writer().put(WIRE_TAG_EMAIL, std::string("a@example.org")).put(WIRE_TAG_AUTH_KEY, a->id.auth).bytes(), 0},
        {"confirm a wrong code", 78, Writer().put(WIRE_TAG_EMAIL_CODE, std::string("12345x")).bytes(), 5},
    };
    Frame f;
    for (const auto &c : cases) {
        ASSERT_TRUE(a->rc.send_frame(c.type, c.payload));
        ASSERT_TRUE(a->rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
        EXPECT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), c.want) << c.what;
    }
}

TEST_F(TestServerExchanges, AServerThatSendsNoMailSaysSoAndKeepsNothingWaiting) {
    /* alice has a verified address from when the server sent mail. */
    auto a = fresh("alice");
    Frame f;
    ASSERT_NO_FATAL_FAILURE(verify_email(*a, "a@example.org", &f));
    ASSERT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), 0);
    DeviceIdentity id = a->id;
    a.reset();

    /* The same accounts on a server that sends no mail: every request
     * that would e-mail a code is answered with 1, and nothing is left
     * waiting for a code that cannot come. */
    server.stop();
    Options no_mail;
    no_mail.sends_email = false;
    ASSERT_TRUE(server.start(no_mail));
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    ASSERT_EQ(rc.sign_in(&id), 0);
    ASSERT_TRUE(rc.send_frame(
        WIRE_FRAME_EMAIL_SET,
        Writer().put(WIRE_TAG_EMAIL, std::string("b@example.org")).put(WIRE_TAG_AUTH_KEY, id.auth).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
    EXPECT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), 1);
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_REQUEST_EMAIL_INFO, Bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_INFO, &f));
    EXPECT_EQ(f.text(WIRE_TAG_EMAIL), "a@example.org");
    EXPECT_FALSE(f.find(WIRE_TAG_EMAIL_TEXT)) << "an address waits for a code that is never sent";

    RogueClient anon;
    ASSERT_TRUE(anon.connect(server.port()) && anon.hello());
    ASSERT_TRUE(
        anon.send_frame(WIRE_FRAME_EMAIL_ASK_CODE, Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).bytes()));
    ASSERT_TRUE(anon.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
    EXPECT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), 1);
    EXPECT_TRUE(server.email_code("alice").empty());
    /* Signing in by address still works: the address is on record. */
    ASSERT_TRUE(
        anon.send_frame(WIRE_FRAME_EMAIL_LOOKUP, Writer().put(WIRE_TAG_EMAIL, std::string("a@example.org")).bytes()));
    ASSERT_TRUE(anon.wait_frame(WIRE_FRAME_EMAIL_ACCOUNT, &f));
    EXPECT_EQ(f.text(WIRE_TAG_USER_NAME), "alice");
}

TEST_F(TestServerExchanges, GuessingAResetCodeOrAnAccountKeyIsCutOff) {
    auto a = fresh("alice");
    Frame f;
    ASSERT_NO_FATAL_FAILURE(verify_email(*a, "a@example.org", &f));
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    ASSERT_TRUE(
        rc.send_frame(WIRE_FRAME_EMAIL_ASK_CODE, Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
    std::string code = server.email_code("alice");
    std::string wrong = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(rc.send_frame(
            WIRE_FRAME_EMAIL_CONFIRM_CODE,
            Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).put(WIRE_TAG_EMAIL_CODE, wrong).bytes()));
        ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_RESET_CODE, &f));
        EXPECT_EQ(status(f, WIRE_TAG_EMAIL_RESULT), WIRE_EMAIL_WRONG_CODE);
    }
    ASSERT_TRUE(
        rc.send_frame(WIRE_FRAME_EMAIL_CONFIRM_CODE,
                      Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).put(WIRE_TAG_EMAIL_CODE, code).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_RESET_CODE, &f));
    EXPECT_EQ(status(f, WIRE_TAG_EMAIL_RESULT),
              WIRE_EMAIL_TOO_MANY_ATTEMPTS); /* too many attempts: the right code no longer works */
    EXPECT_FALSE(f.find(WIRE_TAG_RESET_CODE));
    /* The same limit guards the account-key fetch (the failures above count). */
    ASSERT_TRUE(rc.send_frame(
        WIRE_FRAME_FETCH_ACCOUNT_KEY,
        Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).put(WIRE_TAG_AUTH_KEY, a->id.auth).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_ACCOUNT_KEY, &f));
    EXPECT_EQ(status(f, WIRE_TAG_ACCOUNT_KEY_STATUS), 3);
}
