/* The test server's state file: a server stopped and started again from its
 * directory serves the same accounts, keys and waiting envelopes to real
 * clients; every field survives byte for byte; a broken file stops the start
 * with a clear reason and is left as it was. */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account_keys.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "kestrune_client.h"
#include "kestrune_client_api.h"
#include "msg_files.h"
#include "rogue_client.h"
#include "test_server.h"
#include "test_server_internal.h"
#include "test_support.h"
#include "ts_state.h"
#include "wire_codec.h"
#include "wire_frames.h"
#include "wire_tags.h"

using namespace ts;
using testsupport::TempDir;

namespace {

const crypto_scrypt_params kLowCost = {16384, 1, 1};
const crypto_scrypt_params kRealCost = {32768, 8, 1};

bool eventually(const std::function<bool()> &pred, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

Bytes file_bytes(const std::string &path) {
    std::string s = testsupport::read_file(path);
    return Bytes(s.begin(), s.end());
}

class StateTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string state_dir;
    Options opt;
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<kestrune_client *> clients;
    std::string port;

    void SetUp() override {
        state_dir = dir.file("server");
        opt.state_dir = state_dir;
        opt.identity_seed.resize(32);
        ASSERT_EQ(crypto_random_bytes(opt.identity_seed.data(), 32), 0);
        ASSERT_EQ(devkeys_set_scrypt_cost(&kLowCost), 0);
        (void)crypto_set_password_cost(&kLowCost); /* refused without the test hooks: full cost */
    }
    void TearDown() override {
        for (kestrune_client *c : clients)
            kestrune_client_free(c);
        devkeys_set_scrypt_cost(&kRealCost);
        (void)crypto_set_password_cost(&kRealCost);
        for (auto &s : servers) {
            s->stop();
            EXPECT_EQ(s->invariant_report(), "");
        }
    }
    /* A server started from the state directory (on the same port as the last one). */
    Server *serve() {
        servers.push_back(std::make_unique<Server>());
        Server *s = servers.back().get();
        EXPECT_TRUE(s->start(opt)) << s->last_error();
        opt.port = s->port();
        port = std::to_string(opt.port);
        return s;
    }
    std::string state_file() const { return state_path(state_dir); }

    /* One user's files; the same names on every call, so that a user signs
     * in again with the device it registered. */
    struct Paths {
        std::string key, pin, store;
    };
    std::vector<std::unique_ptr<Paths>> paths;
    kestrune_client *start_client(const char *user, int create) {
        paths.push_back(std::make_unique<Paths>());
        Paths &p = *paths.back();
        p.key = dir.file(std::string(user) + ".key");
        p.pin = dir.file(std::string(user) + ".pin");
        p.store = dir.file(std::string(user) + "-store");
        kestrune_client_config cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.host = "127.0.0.1";
        cfg.port = port.c_str();
        cfg.user = user;
        cfg.password = "correct horse";
        cfg.key_file = p.key.c_str();
        cfg.pin_file = p.pin.c_str();
        cfg.store_path = p.store.c_str();
        cfg.create_account = create;
        cfg.approval_retry_ms = 20;
        kestrune_client *c = kestrune_client_start(&cfg);
        EXPECT_NE(c, nullptr);
        if (c) clients.push_back(c);
        return c;
    }
    void free_client(kestrune_client *c) {
        clients.erase(std::find(clients.begin(), clients.end(), c));
        kestrune_client_free(c);
    }
    static kestrune_client_status status(kestrune_client *c) {
        kestrune_client_status st;
        kestrune_client_get_status(c, &st);
        return st;
    }
    /* Signed in, or the status it settled on instead. */
    static ::testing::AssertionResult signs_in(kestrune_client *c) {
        if (!c) return ::testing::AssertionFailure() << "no client";
        if (eventually([&] { return status(c).code == KC_STATUS_SIGNED_IN; })) return ::testing::AssertionSuccess();
        kestrune_client_status st = status(c);
        return ::testing::AssertionFailure() << "status " << st.code << ": " << st.text;
    }
};

TEST_F(StateTest, RestartedServerSignsTheSameUsersInAndDeliversWhatWaited) {
    Server *first = serve();
    kestrune_client *bob = start_client("bob", 1);
    ASSERT_TRUE(signs_in(bob));
    free_client(bob); /* bob is away from here on */

    kestrune_client *alice = start_client("alice", 1);
    ASSERT_TRUE(signs_in(alice));
    const kestrune_client_status alice_before = status(alice);
    ASSERT_EQ(kestrune_client_lookup_user(alice, "bob"), 0);
    kestrune_user_record rec;
    ASSERT_TRUE(eventually([&] { return kestrune_client_take_lookup_result(alice, &rec) == 1; }));
    kestrune_member_entry peer;
    kestrune_cs_lookup_to_member(&peer, &rec);
    uint8_t conv[16], key[32];
    ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    ASSERT_EQ(kestrune_client_create_group(alice, conv, key, &peer, 1), 0);
    const char *text = "sent while bob was away";
    ASSERT_EQ(kestrune_client_send_text(alice, conv, text), 0);
    const Bytes conv_id = bytes_of(conv, 16);
    /* The first envelope is the creator's vouch for the group's first key,
     * the second the text. */
    ASSERT_TRUE(first->wait_for([&] { return first->envelopes(conv_id).size() == 2; }, 10000));
    free_client(alice);
    const AccountInfo a_before = first->account("alice"), b_before = first->account("bob");

    /* A clean stop writes the file; a new server reads it back. */
    first->stop();
    EXPECT_EQ(first->last_error(), "");
    ASSERT_TRUE(testsupport::file_exists(state_file()));
    EXPECT_FALSE(testsupport::file_exists(state_file() + ".tmp"));
    Server *second = serve();
    for (const AccountInfo *before : {&a_before, &b_before}) {
        AccountInfo now = second->account(before == &a_before ? "alice" : "bob");
        ASSERT_TRUE(now.exists);
        EXPECT_EQ(now.user_id, before->user_id);
        EXPECT_EQ(now.identity, before->identity);
        EXPECT_EQ(now.device_keys, before->device_keys);
        EXPECT_EQ(now.one_time_left, before->one_time_left);
    }
    ASSERT_EQ(second->envelopes(conv_id).size(), 2u);

    /* Alice's device signs in with its password: the same account, the
     * pinned server key accepted (no "key changed"). */
    alice = start_client("alice", 0);
    ASSERT_TRUE(signs_in(alice));
    EXPECT_EQ(status(alice).user_id, alice_before.user_id);

    /* Bob comes back and receives what waited for him. */
    bob = start_client("bob", 0);
    ASSERT_TRUE(signs_in(bob));
    ASSERT_TRUE(eventually([&] { return kestrune_client_message_count(bob, conv) == 1; }))
        << kestrune_client_message_count(bob, conv);
    ms_msg_view v;
    ASSERT_EQ(kestrune_client_message_at(bob, conv, 0, &v), 0);
    EXPECT_EQ(std::string(v.text, v.text_len), text);
    EXPECT_EQ(v.sender, alice_before.user_id);
    EXPECT_EQ(second->account("alice").device_keys.size(), 1u); /* no device was added on the way */
}

/* A connection signed in as the device. */
std::unique_ptr<RogueClient> signed_in(uint16_t port, DeviceIdentity *d, bool register_first) {
    auto rc = std::make_unique<RogueClient>();
    if (!rc->connect(port) || !rc->hello()) return nullptr;
    if (register_first && rc->register_device(*d) < 0) return nullptr;
    if (rc->sign_in(d) != 0) return nullptr;
    return rc;
}

TEST_F(StateTest, EveryFieldSurvivesARestartByteForByte) {
    Server *first = serve();
    DeviceIdentity alice, alice2, bob;
    ASSERT_TRUE(DeviceIdentity::make("alice", &alice));
    ASSERT_TRUE(alice.another_device(&alice2));
    ASSERT_TRUE(DeviceIdentity::make("bob", &bob));
    auto a = signed_in(opt.port, &alice, true);
    auto a2 = signed_in(opt.port, &alice2, true);
    auto b = signed_in(opt.port, &bob, true);
    ASSERT_TRUE(a && a2 && b);
    Frame f;

    /* Prekeys, a group with a key box per device, an envelope, a timer and a mask. */
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_UPLOAD_PREKEYS, prekey_upload(alice, 10, 4)));
    ASSERT_TRUE(b->send_frame(WIRE_FRAME_UPLOAD_PREKEYS, prekey_upload(bob, 20, 3)));
    Bytes group(16, 1), channel(16, 2), conv_key(32, 7);
    ASSERT_TRUE(a->send_frame(
        24, member_keys(group, conv_key, {key_member(alice, {&alice, &alice2}), key_member(bob, {&bob})})));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_CONV_INFO, &f));
    Bytes env = conv_envelope(group, alice.user_id, 1, conv_key, Bytes{1, 2, 3});
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_ENVELOPE, message_frame(env)));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_ACK, &f));
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_SET_VANISH_TIMER,
                              Writer().put(WIRE_TAG_CONV, group).u32(WIRE_TAG_VANISH_TIMER, 86400).bytes()));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_VANISH_TIMER, &f));
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_SET_CONV_FLAGS,
                              Writer().put(WIRE_TAG_CONV, group).u32(WIRE_TAG_CONV_FLAGS, 6).bytes()));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_CONV_FLAGS, &f));
    /* A closed channel with bob's join request. */
    ASSERT_TRUE(
        a->send_frame(WIRE_FRAME_CREATE_CHANNEL, member_keys(channel, conv_key, {key_member(alice, {&alice})}, 1)));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_CONV_INFO, &f));
    ASSERT_TRUE(b->send_frame(WIRE_FRAME_JOIN_CHANNEL, Writer().put(WIRE_TAG_CONV, channel).bytes()));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_MEMBERS_CHANGED, &f));
    /* A group that bob left. */
    Bytes left_group(16, 4);
    ASSERT_TRUE(
        a->send_frame(WIRE_FRAME_CREATE_CONV,
                      member_keys(left_group, conv_key, {key_member(alice, {&alice}), key_member(bob, {&bob})})));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_CONV_INFO, &f));
    ASSERT_TRUE(
        b->send_frame(WIRE_FRAME_SHARE_KEY, member_keys(left_group, Bytes(32, 8), {key_member(alice, {&alice})})));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_CONV_INFO, &f));
    EXPECT_EQ(f.all(WIRE_TAG_MEMBER).size(), 1u);
    /* A group that alice removed bob from: he hears who did. */
    Bytes removed_group(16, 6);
    ASSERT_TRUE(a->send_frame(
        24, member_keys(removed_group, conv_key, {key_member(alice, {&alice}), key_member(bob, {&bob})})));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_CONV_INFO, &f));
    ASSERT_TRUE(
        a->send_frame(WIRE_FRAME_SHARE_KEY, member_keys(removed_group, Bytes(32, 9), {key_member(alice, {&alice})})));
    ASSERT_TRUE(b->wait_frame(WIRE_FRAME_CONV_DELETED, &f));
    EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_USER_ID, 16), 16), alice.user_id);
    /* A group that alice deleted for everyone. */
    Bytes deleted_group(16, 5);
    ASSERT_TRUE(a->send_frame(
        24, member_keys(deleted_group, conv_key, {key_member(alice, {&alice}), key_member(bob, {&bob})})));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_CONV_INFO, &f));
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_DELETE_CONV_FOR_ALL, Writer().put(WIRE_TAG_CONV, deleted_group).bytes()));
    ASSERT_TRUE(b->wait_frame(WIRE_FRAME_CONV_DELETED, &f));
    /* A blob with a backup record, an escrow, an e-mail waiting for its code,
     * presence off, an invite, a revoked device. */
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_UPLOAD_BEGIN, Writer().u64(WIRE_TAG_TOTAL_SIZE, 5).bytes()));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_UPLOAD_READY, &f));
    Bytes blob_id = bytes_of(f.fixed(WIRE_TAG_BLOB_ID, 16), 16);
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_BLOB_CHUNK,
                              Writer().put(WIRE_TAG_BLOB_ID, blob_id).put(25, Bytes{9, 8, 7, 6, 5}).bytes()));
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_UPLOAD_END, Writer().put(WIRE_TAG_BLOB_ID, blob_id).bytes()));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_DOWNLOAD_READY, &f));
    ASSERT_TRUE(
        a->send_frame(WIRE_FRAME_REGISTER_BACKUP,
                      Writer().put(WIRE_TAG_BLOB_ID, blob_id).put(WIRE_TAG_BACKUP_HEADER, Bytes(21, 4)).bytes()));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_BACKUP_STATUS, &f));
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_STORE_ESCROW, Writer().put(WIRE_TAG_ESCROW, alice.escrow).bytes()));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_BACKUP_STATUS, &f));
    ASSERT_TRUE(a->send_frame(
        WIRE_FRAME_EMAIL_SET,
        Writer().put(WIRE_TAG_AUTH_KEY, alice.auth).put(WIRE_TAG_EMAIL, std::string("alice@example.org")).bytes()));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
    ASSERT_TRUE(b->send_frame(WIRE_FRAME_SET_SHARE_PRESENCE, Writer().u8(22, 0).bytes()));
    Bytes instance(16, 3);
    first->seed_instance(instance, {{alice.user_id, 1}}, Bytes{0x89, 'P', 'N', 'G'});
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_CREATE_INVITE, Writer()
                                                            .put(WIRE_TAG_INSTANCE_ID, instance)
                                                            .u64(WIRE_TAG_INVITE_EXPIRY, 1700000000)
                                                            .u32(WIRE_TAG_INVITE_USE_LIMIT, 5)
                                                            .bytes()));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_INSTANCE_RESULT, &f));
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_SET_DEVICE_NAME, Writer().put(WIRE_TAG_DEVICE_NAME, Bytes(40, 0x33)).bytes()));
    ASSERT_TRUE(a->send_frame(WIRE_FRAME_REVOKE_DEVICE, Writer().put(WIRE_TAG_DEVICE_ID, alice2.device_id).bytes()));
    ASSERT_TRUE(a->wait_frame(WIRE_FRAME_DEVICE_REVOKED, &f));
    first->set_pack(0, 3, "kestrune-emoji-pack-v1\n", {{"page0.png", Bytes{1, 2}}});
    first->seed_directory(Writer().put(WIRE_TAG_CONV, channel).bytes());
    ASSERT_TRUE(first->wait_for([&] { return first->received_count(WIRE_FRAME_SET_SHARE_PRESENCE) == 1; }, 5000));
    a.reset();
    a2.reset();
    b.reset();
    const AccountInfo before = first->account("alice");
    const std::string code = first->email_code("alice");
    first->stop();
    const Bytes written = file_bytes(state_file());

    /* Read back and written again unchanged: nothing was lost or altered. */
    Server *second = serve();
    AccountInfo now = second->account("alice");
    EXPECT_EQ(now.user_id, before.user_id);
    EXPECT_EQ(now.device_keys, before.device_keys);
    EXPECT_EQ(now.revoked, (std::vector<bool>{false, true}));
    EXPECT_EQ(now.one_time_left, before.one_time_left);
    EXPECT_EQ(now.name_boxes, (std::vector<Bytes>{Bytes(40, 0x33), Bytes()}));
    EXPECT_EQ(now.added, before.added);
    EXPECT_NE(now.added[0], 0u);
    EXPECT_EQ(second->account("bob").one_time_left, std::vector<size_t>{3});
    EXPECT_EQ(second->email_code("alice"), code);
    EXPECT_EQ(second->blob(blob_id), (Bytes{9, 8, 7, 6, 5}));
    ASSERT_EQ(second->envelopes(group).size(), 1u);
    EXPECT_EQ(second->envelopes(group)[0].bytes, env);
    second->stop();
    EXPECT_EQ(file_bytes(state_file()), written);

    /* The salted hash still decides sign-ins; the envelope still counts for
     * the reuse check. */
    Server *third = serve();
    DeviceIdentity wrong = alice;
    wrong.auth[0] ^= 1;
    RogueClient rc;
    ASSERT_TRUE(rc.connect(opt.port) && rc.hello());
    EXPECT_EQ(rc.sign_in(&wrong), 1);
    EXPECT_EQ(rc.sign_in(&alice2), 5); /* revoked */
    ASSERT_EQ(rc.sign_in(&alice), 0);
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_ENVELOPE, message_frame(env)));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_ACK, &f));
    std::vector<std::string> v = third->take_violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].find("used twice"), std::string::npos) << v[0];

    /* Bob's leave, his removal and alice's deletion still hold: a device
     * that lists any of the groups hears it is gone, and who removed him. */
    for (const Bytes &gone : {left_group, removed_group, deleted_group}) {
        RogueClient rb;
        ASSERT_TRUE(rb.connect(opt.port) && rb.hello());
        ASSERT_EQ(rb.sign_in(&bob), 0);
        Bytes listed = gone;
        listed.resize(24);
        ASSERT_TRUE(rb.send_frame(WIRE_FRAME_SYNC, Writer().put(WIRE_TAG_SYNC_ENTRY, listed).bytes()));
        ASSERT_TRUE(rb.wait_frame(WIRE_FRAME_CONV_DELETED, &f));
        EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_CONV, 16), 16), gone);
        EXPECT_EQ(f.fixed(WIRE_TAG_USER_ID, 16) != nullptr, gone == removed_group);
    }
    /* Nor does a create frame for the deleted group make it again: the
     * sync behind it still hears it is gone and gets no key for it. */
    RogueClient rb;
    ASSERT_TRUE(rb.connect(opt.port) && rb.hello());
    ASSERT_EQ(rb.sign_in(&bob), 0);
    ASSERT_TRUE(rb.send_frame(
        24, member_keys(deleted_group, conv_key, {key_member(bob, {&bob}), key_member(alice, {&alice})})));
    Bytes listed = deleted_group;
    listed.resize(24);
    rb.skipped().clear();
    ASSERT_TRUE(rb.send_frame(WIRE_FRAME_SYNC, Writer().put(WIRE_TAG_SYNC_ENTRY, listed).bytes()));
    ASSERT_TRUE(rb.wait_frame(WIRE_FRAME_SYNC_END, &f));
    size_t gone = 0, keys = 0;
    for (const Frame &g : rb.skipped()) {
        const bool names = g.fixed(WIRE_TAG_CONV, 16) && bytes_of(g.fixed(WIRE_TAG_CONV, 16), 16) == deleted_group;
        gone += names && g.type == 154;
        keys += names && g.type == 151;
    }
    EXPECT_EQ(gone, 1u);
    EXPECT_EQ(keys, 0u) << "the deleted group was made again";
}

/* Files of earlier versions still load: the first kept no leave marks and
 * no deletions for everyone, the second no deletions, the third no
 * removals. Their conversations come back with nobody having left or been
 * removed and nothing deleted. The same body under the current version is
 * refused, so the version decides how it is read. */
TEST_F(StateTest, FilesOfEarlierVersionsStillLoad) {
    Server::Impl m;
    Conv cv;
    cv.id = Bytes(16, 5);
    cv.members.push_back(Member());
    cv.members.back().uid = Bytes(16, 6);
    m.convs.emplace(cv.id, cv);
    const Bytes current = state_encode(m);
    const Bytes body(current.begin() + STATE_HEADER_LEN, current.end() - STATE_SUM_LEN);
    /* The body ends with the conversation's empty leave and removal lists,
     * the empty blob, pack and instance lists, the empty directory and the
     * empty list of deletions: a BE32 each. */
    const size_t tail = 7 * 4;
    ASSERT_GT(body.size(), tail);
    Bytes third = body;
    third.erase(third.end() - 6 * 4, third.end() - 5 * 4);
    const Bytes second(third.begin(), third.end() - 4);
    Bytes first = second;
    const size_t after = 4 * 4; /* what follows the leave list in the second */
    first.erase(first.end() - (long)after - 4, first.end() - (long)after);
    const struct {
        uint32_t version;
        Bytes body;
    } cases[] = {{1, first}, {2, second}, {3, third}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.version);
        Bytes file = state_seal(k.body);
        put_be32(file.data() + 8, k.version);
        Server::Impl back;
        ASSERT_EQ(state_decode(file.data(), file.size(), &back), STATE_OK);
        ASSERT_EQ(back.convs.count(cv.id), 1u);
        EXPECT_TRUE(back.convs[cv.id].left.empty());
        EXPECT_TRUE(back.convs[cv.id].removed.empty());
        ASSERT_EQ(back.convs[cv.id].members.size(), 1u);
        EXPECT_EQ(back.convs[cv.id].members[0].uid, Bytes(16, 6));
        EXPECT_TRUE(back.deleted_convs.empty());
        Bytes relabelled = state_seal(k.body);
        Server::Impl refused;
        EXPECT_EQ(state_decode(relabelled.data(), relabelled.size(), &refused), STATE_BAD_LENGTH);
    }
}

/* A version 3 file kept no names or times of devices: its devices come
 * back without them, and the same body read as the current version is
 * refused. */
TEST_F(StateTest, DevicesOfAVersion3FileComeBackWithoutNames) {
    Server::Impl m;
    User u;
    u.name = "alice";
    u.id = Bytes(16, 1);
    u.identity = Bytes(32, 2);
    Device d;
    d.key = Bytes(32, 3);
    d.sign = Bytes(32, 4);
    d.sig = Bytes(64, 5);
    d.id = Bytes(16, 6);
    d.name_box = Bytes(40, 0x77);
    d.added = 0x1111111111111111ull;
    d.last_seen = 0x2222222222222222ull;
    u.devices.push_back(d);
    m.users["alice"] = u;
    const Bytes current = state_encode(m);
    Bytes body(current.begin() + STATE_HEADER_LEN, current.end() - STATE_SUM_LEN);
    /* The device's new fields: the name's length and bytes, then the two times. */
    Bytes fields(4, 0);
    put_be32(fields.data(), 40);
    fields.insert(fields.end(), 40, 0x77);
    fields.insert(fields.end(), 8, 0x11);
    fields.insert(fields.end(), 8, 0x22);
    auto at = std::search(body.begin(), body.end(), fields.begin(), fields.end());
    ASSERT_NE(at, body.end());
    body.erase(at, at + (long)fields.size());
    Bytes file = state_seal(body);
    put_be32(file.data() + 8, 3);
    Server::Impl back;
    ASSERT_EQ(state_decode(file.data(), file.size(), &back), STATE_OK);
    ASSERT_EQ(back.users.count("alice"), 1u);
    const Device &got = back.users["alice"].devices.at(0);
    EXPECT_EQ(got.key, d.key);
    EXPECT_TRUE(got.name_box.empty());
    EXPECT_EQ(got.added, 0u);
    EXPECT_EQ(got.last_seen, 0u);
    const Bytes relabelled = state_seal(body);
    Server::Impl refused;
    EXPECT_EQ(state_decode(relabelled.data(), relabelled.size(), &refused), STATE_BAD_LENGTH);
}

TEST_F(StateTest, AChangeReachesTheFileWithinSecondsWithoutAStop) {
    Server *s = serve();
    DeviceIdentity alice;
    ASSERT_TRUE(DeviceIdentity::make("alice", &alice));
    auto a = signed_in(opt.port, &alice, true);
    ASSERT_TRUE(a);
    /* What a killed server would leave: the file as the loop last wrote it. */
    auto holds_alice = [&] {
        Bytes file = file_bytes(state_file());
        Server::Impl m;
        return state_decode(file.data(), file.size(), &m) == STATE_OK && m.users.count("alice") == 1;
    };
    EXPECT_TRUE(eventually(holds_alice, 5000));
    EXPECT_EQ(s->last_error(), "");
}

/* The body of a state whose only content is one user. */
Bytes one_user_body(const Bytes &file) { return Bytes(file.begin() + STATE_HEADER_LEN, file.end() - STATE_SUM_LEN); }

TEST_F(StateTest, ABrokenFileStopsTheStartAndIsLeftAsItWas) {
    Server *first = serve();
    DeviceIdentity alice;
    ASSERT_TRUE(DeviceIdentity::make("alice", &alice));
    ASSERT_TRUE(signed_in(opt.port, &alice, true));
    first->stop();
    const Bytes good = file_bytes(state_file());
    ASSERT_GT(good.size(), STATE_HEADER_LEN + STATE_SUM_LEN);
    const Bytes body = one_user_body(good);

    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes longer = good;
    longer.push_back(0);
    Bytes short_length = good;
    put_be64(short_length.data() + 12, body.size() - 1);
    Bytes past_end = body; /* the user's name claims 4 GiB */
    put_be32(past_end.data() + 4, 0xffffffffu);
    Bytes many(4, 0); /* a million users in a few bytes */
    put_be32(many.data(), 1000000);
    many.resize(64);
    Bytes twice = body;        /* the same user twice */
    const size_t tail = 6 * 4; /* the empty lists and directory after the users */
    twice.insert(twice.end() - (long)tail, body.begin() + 4, body.end() - (long)tail);
    put_be32(twice.data(), 2);
    Bytes deleted_twice = body; /* the same deleted conversation twice */
    put_be32(deleted_twice.data() + deleted_twice.size() - 4, 2);
    for (int i = 0; i < 2; i++) {
        deleted_twice.resize(deleted_twice.size() + 4);
        put_be32(deleted_twice.data() + deleted_twice.size() - 4, 16);
        deleted_twice.insert(deleted_twice.end(), 16, 0x5d);
    }
    Bytes short_key;
    {
        Server::Impl m;
        ASSERT_EQ(state_decode(good.data(), good.size(), &m), STATE_OK);
        m.users.begin()->second.devices[0].key.pop_back();
        short_key = state_encode(m);
    }
    struct Case {
        const char *name;
        Bytes file;
        int rc;
    } cases[] = {
        {"empty", Bytes(), STATE_TRUNCATED},
        {"cut in the header", Bytes(good.begin(), good.begin() + 12), STATE_TRUNCATED},
        {"cut in the body", Bytes(good.begin(), good.begin() + (long)good.size() / 2), STATE_TRUNCATED},
        {"checksum cut short", Bytes(good.begin(), good.end() - 1), STATE_TRUNCATED},
        {"other magic", with(0, 'X'), STATE_BAD_MAGIC},
        {"version 0", with(11, 0), STATE_BAD_VERSION},
        {"a later version", with(11, STATE_VERSION + 1), STATE_BAD_VERSION},
        {"body length one short", short_length, STATE_BAD_LENGTH},
        {"a byte after the end", longer, STATE_BAD_LENGTH},
        {"a body byte flipped", with(STATE_HEADER_LEN + 30, good[STATE_HEADER_LEN + 30] ^ 1), STATE_BAD_CHECKSUM},
        {"a field longer than the body", state_seal(past_end), STATE_BAD_LENGTH},
        {"a count the body cannot hold", state_seal(many), STATE_BAD_LENGTH},
        {"a user twice", state_seal(twice), STATE_BAD_VALUE},
        {"a device key of 31 bytes", short_key, STATE_BAD_VALUE},
        {"a deleted conversation twice", state_seal(deleted_twice), STATE_BAD_VALUE},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = dir.file("broken" + std::to_string(n++));
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        std::string path = state_path(d);
        ASSERT_TRUE(testsupport::write_file(path, std::string(c.file.begin(), c.file.end())));
        Server::Impl m;
        EXPECT_EQ(state_decode(c.file.data(), c.file.size(), &m), c.rc);
        EXPECT_TRUE(m.users.empty());
        Server s;
        Options o;
        o.state_dir = d;
        EXPECT_FALSE(s.start(o));
        EXPECT_EQ(s.port(), 0);
        EXPECT_EQ(s.last_error(), path + " " + state_result_text(c.rc));
        s.stop();
        EXPECT_EQ(file_bytes(path), c.file);
        EXPECT_FALSE(testsupport::file_exists(path + ".tmp"));
    }
}

}  // namespace
