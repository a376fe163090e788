/* Device pairs between real clients on the protocol test server: two devices
 * on each side (an own device listed under another identity key than ours
 * gives no own profile), a pair state that cannot be saved, a slow server under many
 * devices, shuffled and repeated first messages, an unlisted device waiting
 * for the list, a conversation listing nobody that opens no pair, the upkeep that reopens a pair never answered, and a
 * second device whose first message id its sibling used before. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "client_session.h"
#include "client_session_internal.h"
#include "client_session_results.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "envelope.h"
#include "fault_shim.h"
#include "key_costs.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_people.h"
#include "msg_store.h"
#include "pair_sessions.h"
#include "shifted_clock.h"
#include "test_server_gtest.h"
#include "wire_frames.h"
#include "wire_tags.h"

using namespace ts;

namespace {

uint64_t real_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Bytes text(const std::string &t) {
    Bytes c(t.size() + 16);
    c.resize(content_encode_text(t.data(), t.size(), c.data(), c.size()));
    return c;
}

/* One real device: its keys, its store and its signed-in session. */
struct Device {
    device_keys *keys = nullptr;
    ms_store *store = nullptr;
    cs_session *s = nullptr;
    std::string name;
};

class SessionPairsTest : public ServerTest {
protected:
    testsupport::CheapPasswords cheap_passwords;
    std::string dir, pin, port;
    std::vector<Device *> devices;

    void SetUp() override {
        ServerTest::SetUp();
        char tmpl[] = "/tmp/kestrune-pairs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pin = dir + "/server.pin";
        port = std::to_string(server.port());
    }
    void TearDown() override {
        fault::clear();
        for (Device *d : devices) {
            kestrune_cs_free(d->s);
            ms_close(d->store);
            devkeys_free(d->keys);
            delete d;
        }
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
        ServerTest::TearDown();
    }
    kestrune_cs_params params(Device *d) {
        kestrune_cs_params p{};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.user_name = d->name.c_str();
        p.password = "pw";
        p.keys = d->keys;
        p.pin_file = pin.c_str();
        p.store = d->store;
        return p;
    }
    /* Every session steps until pred holds (true) or the time is up. */
    template <class P>
    bool step_all(P pred, int timeout_ms = 10000) {
        uint64_t end = real_ms() + (uint64_t)timeout_ms;
        while (real_ms() < end) {
            if (pred()) return true;
            for (Device *d : devices)
                if (d->s) kestrune_cs_step(d->s);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return false;
    }
    /* A new device of the account (a new account when seed is NULL),
     * registered, signed in and with prekeys published; NULL on failure. */
    Device *device(const std::string &name, const uint8_t *seed) {
        Device *d = new Device;
        devices.push_back(d);
        d->name = name;
        d->keys = devkeys_new();
        if (!d->keys || devkeys_generate(seed, d->keys) != 0) return nullptr;
        kestrune_cs_params p = params(d);
        p.create_account = 1;
        cs_session *r = kestrune_cs_new(&p);
        if (!r) return nullptr;
        uint64_t end = real_ms() + 10000;
        while (!kestrune_cs_is_final(kestrune_cs_state(r)) && real_ms() < end) {
            kestrune_cs_step(r);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        uint32_t created = kestrune_cs_state(r);
        kestrune_cs_free(r);
        if (created != CS_STATE_CREATED) return nullptr;
        d->store = ms_open((dir + "/" + name + std::to_string(devices.size())).c_str(), d->keys);
        if (!d->store || !reconnect(d)) return nullptr;
        size_t uploads = server.received_count(WIRE_FRAME_UPLOAD_PREKEYS);
        if (kestrune_cs_upload_prekeys(d->s) != 0 ||
            !step_all([&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) > uploads; }))
            return nullptr;
        return d;
    }
    bool reconnect(Device *d) {
        kestrune_cs_free(d->s);
        kestrune_cs_params p = params(d);
        d->s = kestrune_cs_new(&p);
        return d->s && step_all([&] { return kestrune_cs_state(d->s) == CS_STATE_SIGNED_IN; });
    }
    kestrune_user_record lookup(Device *d, const char *name) {
        kestrune_user_record r;
        memset(&r, 0, sizeof(r));
        EXPECT_EQ(kestrune_cs_lookup_user(d->s, name), 0);
        EXPECT_TRUE(step_all([&] { return kestrune_cs_take_prekeys(d->s, &r) == 1; }));
        return r;
    }
    /* The conversation on the server, created by d with these users (every
     * device listed), and its information taken by every device. */
    void conversation(Device *d, const Bytes &conv, const std::vector<kestrune_user_record> &users) {
        std::vector<kestrune_member_entry> m(users.size());
        for (size_t i = 0; i < users.size(); i++) {
            memset(&m[i], 0, sizeof(m[i]));
            m[i].user_id = users[i].user_id;
            memcpy(m[i].key, users[i].device_key, 32);
            m[i].device_count = users[i].device_count;
            for (uint64_t j = 0; j < users[i].device_count; j++) {
                memcpy(m[i].devices[j][0], users[i].devices[j].device_key, 32);
                memcpy(m[i].devices[j][1], users[i].devices[j].signing_key, 32);
            }
        }
        Bytes key(32);
        ASSERT_EQ(crypto_random_key(key.data()), 0);
        ASSERT_EQ(kestrune_cs_create_conv(d->s, conv.data(), key.data(), m.data(), m.size()), 0);
        ASSERT_TRUE(step_all([&] {
            for (Device *x : devices)
                if (x->s && ms_conv_member_count(x->store, conv.data()) != users.size()) return false;
            return true;
        }));
    }
    /* Seals a content from d and waits until the server took its frames. */
    int seal(Device *d, const Bytes &conv, const Bytes &content, uint64_t *id = nullptr) {
        size_t before = server.received_count(WIRE_FRAME_ENVELOPE);
        uint64_t got = 0;
        int rc = cs_seal_send(d->s, conv.data(), content.data(), content.size(), &got, nullptr, nullptr);
        if (rc == 0) step_all([&] { return server.received_count(WIRE_FRAME_ENVELOPE) > before; });
        if (id) *id = got;
        return rc;
    }
    /* alice (a) and bob (b1) in conv; then a second device of bob (b2),
     * registered after alice learned the members, writes t there over the
     * pair it opens with alice. */
    struct Written {
        Device *a = nullptr, *b1 = nullptr, *b2 = nullptr;
        kestrune_user_record bob;
    };
    void written_by_a_new_device(const Bytes &conv, const std::string &t, Written *w) {
        w->a = device("alice", nullptr);
        w->b1 = device("bob", nullptr);
        ASSERT_TRUE(w->a && w->b1);
        kestrune_user_record alice = lookup(w->a, "alice");
        w->bob = lookup(w->a, "bob");
        conversation(w->a, conv, {alice, w->bob});
        w->b2 = device("bob", w->b1->keys->identity_seed);
        ASSERT_NE(w->b2, nullptr);
        ASSERT_EQ(ms_conv_add(w->b2->store, conv.data()), 0);
        kestrune_user_record alice_now = lookup(w->b2, "alice");
        ASSERT_EQ(kestrune_cs_dm_init_conv(w->b2->s, conv.data(), &alice_now), 0);
        ASSERT_EQ(seal(w->b2, conv, text(t)), 0);
    }
    /* The pair envelopes the device sent (not those under the
     * conversation key, as the vouch for a key it made). */
    std::vector<Received> frames7_from(Device *d) {
        std::vector<Received> out;
        for (Received &r : server.received(WIRE_FRAME_ENVELOPE)) {
            const Item *env = r.frame.find(WIRE_TAG_ENVELOPE);
            const bool pair =
                env && env->value.size() >= ENVELOPE_HEADER_SIZE &&
                std::all_of(env->value.begin() + 48, env->value.begin() + 64, [](uint8_t b) { return b == 0; });
            if (pair && r.device_key == bytes_of(d->keys->dh_pub, 32)) out.push_back(r);
        }
        return out;
    }
};

}  // namespace

TEST_F(SessionPairsTest, TwoDevicesOnEachSide) {
    Device *a1 = device("alice", nullptr);
    ASSERT_NE(a1, nullptr);
    Device *a2 = device("alice", a1->keys->identity_seed);
    Device *b1 = device("bob", nullptr);
    ASSERT_TRUE(a2 && b1);
    Device *b2 = device("bob", b1->keys->identity_seed);
    ASSERT_NE(b2, nullptr);
    /* the device whose key sorts lower opens the pair between the two */
    Device *alo = memcmp(a1->keys->dh_pub, a2->keys->dh_pub, 32) < 0 ? a1 : a2;
    Device *ahi = alo == a1 ? a2 : a1;
    kestrune_user_record alice = lookup(alo, "alice"), bob = lookup(alo, "bob");
    ASSERT_EQ(alice.device_count, 2u);
    ASSERT_EQ(bob.device_count, 2u);
    const Bytes conv(16, 0xa1);
    conversation(alo, conv, {alice, bob});
    ASSERT_EQ(kestrune_cs_dm_init_conv(alo->s, conv.data(), &bob), 0);
    EXPECT_EQ(kestrune_cs_dm_self_sync(alo->s, conv.data(), &alice), 1);
    EXPECT_EQ(kestrune_cs_dm_self_sync(ahi->s, conv.data(), &alice), 0); /* not the opener */

    /* one content: three frames with one message id, one receipt */
    uint64_t id = 0;
    ASSERT_EQ(seal(alo, conv, text("hi all"), &id), 0);
    /* the three frames leave together but may reach the server in turn */
    step_all([&] { return frames7_from(alo).size() >= 3; });
    std::vector<Received> sent = frames7_from(alo);
    ASSERT_EQ(sent.size(), 3u);
    std::map<Bytes, int> to;
    for (const Received &r : sent) {
        envelope_header h;
        const Bytes &env = r.frame.find(WIRE_TAG_ENVELOPE)->value;
        ASSERT_EQ(envelope_header_decode(env.data(), env.size(), &h), 0);
        EXPECT_EQ(h.counter, id);
        EXPECT_EQ(env[64], 1); /* first messages carry the preamble */
    }
    kestrune_cs_ack ack;
    int acks = 0;
    ASSERT_TRUE(step_all([&] {
        while (kestrune_cs_take_ack(alo->s, &ack) == 1) {
            EXPECT_EQ(ack.accepted, 1);
            EXPECT_EQ(ack.message_id, id);
            acks++;
        }
        return ms_conv_msg_count(b1->store, conv.data()) == 1 && ms_conv_msg_count(b2->store, conv.data()) == 1 &&
               ms_conv_msg_count(ahi->store, conv.data()) == 1;
    }));
    step_all([] { return false; }, 200);
    EXPECT_EQ(acks, 1);
    for (Device *d : {b1, b2, ahi})
        EXPECT_EQ(ms_conv_msg_count(d->store, conv.data()), 1u) << d->name;
    EXPECT_EQ(ms_conv_msg_count(alo->store, conv.data()), 0u); /* the own copies are not stored by delivery */
    kestrune_notification n;
    ASSERT_EQ(kestrune_cs_take_notification(b1->s, &n), 1);
    EXPECT_STREQ(n.preview, "hi all");
    EXPECT_EQ(kestrune_cs_take_notification(ahi->s, &n), 0); /* from the own account */

    /* the own profile from the other own device, through its pair */
    auto own_profile = [&](const std::string &name, const std::string &about) {
        Bytes p(200);
        p.resize(content_encode_profile(name.data(), name.size(), about.data(), about.size(), p.data(), p.size()));
        return p;
    };
    auto held = [&] {
        char name[65], about[129];
        EXPECT_EQ(ms_profile(alo->store, name, sizeof name, about, sizeof about), 0);
        return std::string(name) + "|" + about;
    };
    /* A device that never had the profile holds the user name: it takes the
     * name chosen elsewhere, also when that is the user name in capitals,
     * after an equal stand-in from another device.
     * Once it holds a profile, another device's user name without a status
     * no longer replaces it, while a status chosen beside that name does. */
    ASSERT_EQ(held(), "alice|");
    ASSERT_EQ(ms_profile_version(alo->store), 0u);
    const struct {
        const char *name, *about;
        uint32_t changes;
        const char *held;
    } steps[] = {
        {"alice", "", 0, "alice|"}, /* its own stand-in: no version that would shut out the next */
        {"Alice", "", 1, "Alice|"},
        {"alice", "", 1, "Alice|"},
        {"ALICE", "", 1, "Alice|"},
        {"Alice", "at home", 2, "Alice|at home"},
        {"Alicia", "hello", 3, "Alicia|hello"},
    };
    for (const auto &step : steps) {
        ASSERT_EQ(seal(ahi, conv, own_profile(step.name, step.about)), 0);
        step_all([&] { return kestrune_cs_own_profile_change_count(alo->s) > step.changes; }, 300);
        EXPECT_TRUE(step_all([&] { return kestrune_cs_own_profile_change_count(alo->s) == step.changes; }))
            << step.name << "|" << step.about;
        EXPECT_EQ(held(), step.held) << "after " << step.name << "|" << step.about;
    }
    /* the two refused stand-ins ask for ours in that conversation, once */
    conv_id answer{};
    EXPECT_EQ(kestrune_cs_take_own_profile_answer(alo->s, &answer), 1);
    EXPECT_EQ(Bytes(answer.b, answer.b + ID_LEN), conv);
    EXPECT_EQ(kestrune_cs_take_own_profile_answer(alo->s, &answer), 0);
    EXPECT_EQ(kestrune_cs_take_own_profile_answer(ahi->s, &answer), 0);

    /* a pair state that cannot be saved: nothing is sent; the next content opens */
    size_t before = server.received_count(WIRE_FRAME_ENVELOPE);
    fault::arm(fault::RENAME, 1, 1); /* the message counter is written, the first pair state is not */
    EXPECT_EQ(cs_seal_send(alo->s, conv.data(), text("lost").data(), text("lost").size(), nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(fault::fired(fault::RENAME), 1);
    fault::clear();
    step_all([] { return false; }, 100);
    EXPECT_EQ(server.received_count(WIRE_FRAME_ENVELOPE), before);
    ASSERT_EQ(seal(alo, conv, text("after")), 0);
    ASSERT_TRUE(step_all([&] { return ms_conv_msg_count(b1->store, conv.data()) == 2; }));

    /* A list that names the other own device under another identity key
     * than ours (a store written before such keys were refused): its
     * profile is not ours. A text after it shows it was handled. */
    {
        uint8_t seed[32], forged[32], sig[64];
        ASSERT_EQ(crypto_ed25519_keypair(seed, forged), 0);
        ASSERT_EQ(device_keys_sign(seed, ahi->keys->dh_pub, ahi->keys->sign_pub, sig), 0);
        const uint8_t *own_id = kestrune_cs_user_id(alo->s);
        uint8_t ids[32], identities[64], boxes[64], roles[2] = {0, 0};
        memcpy(ids, own_id, 16);
        memcpy(ids + 16, bob.user_id.b, 16);
        memcpy(identities, forged, 32);
        memcpy(identities + 32, bob.identity_key, 32);
        memset(boxes, 1, sizeof boxes);
        ASSERT_EQ(ms_conv_set_members(alo->store, conv.data(), ids, identities, boxes, roles, 2), 0);
        ASSERT_EQ(
            ms_conv_member_set_devices(alo->store, conv.data(), own_id, ahi->keys->dh_pub, ahi->keys->sign_pub, sig, 1),
            0);
        const uint32_t changes = kestrune_cs_own_profile_change_count(alo->s);
        const uint32_t texts = ms_conv_msg_count(alo->store, conv.data());
        ASSERT_EQ(seal(ahi, conv, own_profile("Forged", "")), 0);
        ASSERT_EQ(seal(ahi, conv, text("after the forged list")), 0);
        EXPECT_TRUE(step_all([&] { return ms_conv_msg_count(alo->store, conv.data()) > texts; }));
        EXPECT_EQ(kestrune_cs_own_profile_change_count(alo->s), changes);
        EXPECT_EQ(held(), "Alicia|hello");
    }
}

/* The devices of one user count their message ids each on their own: the
 * first message of a second device carries the id of one its sibling sent
 * before, and is answered and stored all the same. The first message of a
 * peer's further device, answered, asks for our profile; that of the
 * conversation's first pair and that of an own device do not. */
TEST_F(SessionPairsTest, ASecondDevicesFirstMessageOpensThoughItsIdWasItsSiblings) {
    Device *a = device("alice", nullptr);
    Device *b1 = device("bob", nullptr);
    ASSERT_TRUE(a && b1);
    Device *b2 = device("bob", b1->keys->identity_seed);
    ASSERT_NE(b2, nullptr);
    kestrune_user_record alice = lookup(a, "alice"), bob = lookup(a, "bob");
    ASSERT_EQ(bob.device_count, 2u);
    const Bytes conv(16, 0xa7);
    conversation(a, conv, {alice, bob});
    conv_id asked;
    uint64_t first = 0, second = 0;
    ASSERT_EQ(kestrune_cs_dm_init_conv(b1->s, conv.data(), &alice), 0);
    ASSERT_EQ(seal(b1, conv, text("from the first"), &first), 0);
    ASSERT_TRUE(step_all([&] { return ms_conv_msg_count(a->store, conv.data()) == 1; }));
    EXPECT_EQ(kestrune_cs_take_new_peer_pair(a->s, &asked), 0); /* the first pair: profiles answer each other */

    const kestrune_user_record fresh = lookup(b2, "alice"); /* the first one-time prekey is spent */
    ASSERT_EQ(kestrune_cs_dm_init_conv(b2->s, conv.data(), &fresh), 0);
    ASSERT_EQ(seal(b2, conv, text("from the second"), &second), 0);
    ASSERT_EQ(second, first);
    EXPECT_TRUE(step_all([&] { return ms_conv_msg_count(a->store, conv.data()) == 2; }));
    EXPECT_EQ(kestrune_cs_take_new_peer_pair(a->s, &asked), 1);
    EXPECT_EQ(Bytes(asked.b, asked.b + ID_LEN), conv);
    EXPECT_EQ(kestrune_cs_take_new_peer_pair(a->s, &asked), 0);

    /* between the two own devices: the lower key opens */
    Device *lo = memcmp(b1->keys->dh_pub, b2->keys->dh_pub, 32) < 0 ? b1 : b2;
    Device *hi = lo == b1 ? b2 : b1;
    ASSERT_EQ(kestrune_cs_dm_self_sync(lo->s, conv.data(), &bob), 1);
    ASSERT_EQ(seal(lo, conv, text("to my other device")), 0);
    EXPECT_TRUE(step_all([&] { return ms_conv_msg_count(hi->store, conv.data()) == 1; }));
    EXPECT_EQ(kestrune_cs_take_new_peer_pair(hi->s, &asked), 0);
}

TEST_F(SessionPairsTest, ShuffledAndRepeatedFirstMessagesAreStoredOnce) {
    Device *a = device("alice", nullptr);
    Device *c = device("carol", nullptr);
    ASSERT_TRUE(a && c);
    kestrune_user_record alice = lookup(a, "alice"), carol = lookup(a, "carol");
    const Bytes conv(16, 0xa2);
    conversation(a, conv, {alice, carol});
    ASSERT_EQ(kestrune_cs_dm_init_conv(a->s, conv.data(), &carol), 0);
    server.relay_mode(bytes_of(c->keys->dh_pub, 32), RELAY_DROP);
    std::vector<Bytes> envs;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(seal(a, conv, text("m" + std::to_string(i))), 0);
        envs.push_back(frames7_from(a).back().frame.find(WIRE_TAG_ENVELOPE)->value);
    }
    const int order[] = {3, 1, 4, 1, 0, 3, 2};
    for (int i : order)
        server.push(Target::user_name("carol"), WIRE_FRAME_DELIVERY,
                    Writer().put(WIRE_TAG_ENVELOPE, envs[(size_t)i]).bytes());
    ASSERT_TRUE(step_all([&] { return ms_conv_msg_count(c->store, conv.data()) == 5; }));
    step_all([] { return false; }, 200);
    EXPECT_EQ(ms_conv_msg_count(c->store, conv.data()), 5u);
    EXPECT_EQ(kestrune_cs_undelivered_count(c->s), 2u); /* the repeats */
    uint8_t ring[MS_RINIT_MAX];
    unsigned next = 0, answered = 0;
    ASSERT_GT(ms_read_rinit(c->store, ring, &next, &answered), 0u);
    EXPECT_EQ(answered, 1u); /* one preamble answer */
}

TEST_F(SessionPairsTest, AnUnlistedDeviceWaitsForTheListThenOpens) {
    const Bytes conv(16, 0xa3);
    Written w;
    ASSERT_NO_FATAL_FAILURE(written_by_a_new_device(conv, "from a new device", &w));
    Device *a = w.a;
    const kestrune_user_record &bob = w.bob;
    step_all([] { return false; }, 300);
    EXPECT_EQ(ms_conv_msg_count(a->store, conv.data()), 0u);
    EXPECT_EQ(ms_conv_received_frozen(a->store, conv_id::from(conv.data())), 1);
    /* the next list names the device: a sync fetches the envelope again */
    size_t syncs = server.received_count(WIRE_FRAME_SYNC);
    ASSERT_TRUE(reconnect(a));
    ASSERT_EQ(kestrune_cs_send_sync(a->s), 0);
    ASSERT_TRUE(step_all([&] { return ms_conv_msg_count(a->store, conv.data()) == 1; }));
    EXPECT_GT(server.received_count(WIRE_FRAME_SYNC), syncs);
    uint8_t devs[CS_USER_DEVICES][32];
    EXPECT_EQ(ms_conv_member_devices(a->store, conv.data(), bob.user_id.b, &devs[0][0], nullptr, CS_USER_DEVICES), 2u);
}

/* A conversation whose information lists nobody (one the server made up,
 * or whose list it withheld) vouches for no sending device: a pair that
 * anyone opened with us there does not carry texts or profiles, neither
 * under its own name nor under one the server wrote into the clear header
 * in front of the ratchet message. Each envelope waits for the list. */
TEST_F(SessionPairsTest, AConversationListingNobodyOpensNoPairEnvelope) {
    Device *a = device("alice", nullptr);
    Device *m = device("mallory", nullptr);
    ASSERT_TRUE(a && m);
    server.relay_mode(bytes_of(a->keys->dh_pub, 32), RELAY_DROP);
    const Bytes bob(16, 0xb0);
    Bytes named(64);
    named.resize(content_encode_profile("Bank", 4, "", 0, named.data(), named.size()));
    struct row {
        const char *what;
        Bytes content;
        const Bytes *sender; /* NULL: the header as mallory sealed it */
    };
    const row rows[] = {
        {"a text under its own name", text("hello"), nullptr},
        {"a text under another user's name", text("it is me, bob"), &bob},
        {"a profile under another user's name", named, &bob},
    };
    uint8_t n = 0;
    for (const row &r : rows) {
        const Bytes conv(16, (uint8_t)(0xa9 + n++));
        const conv_id cid = conv_id::from(conv.data());
        server.push(
            Target::user_name("alice"), WIRE_FRAME_CONV_INFO,
            Writer().put(WIRE_TAG_CONV, conv).put(WIRE_TAG_SEALED_KEY, Bytes(80, 0)).u8(WIRE_TAG_CONV_KIND, 0).bytes());
        ASSERT_TRUE(step_all([&] { return ms_conv_find(a->store, cid) != nullptr; })) << r.what;
        ASSERT_EQ(ms_conv_member_count(a->store, conv.data()), 0u);
        /* a look-up each: every pair takes a one-time prekey of its own */
        kestrune_user_record alice = lookup(m, "alice");
        ASSERT_EQ(ms_conv_add(m->store, conv.data()), 0);
        ASSERT_EQ(kestrune_cs_dm_init_conv(m->s, conv.data(), &alice), 0);
        ASSERT_EQ(seal(m, conv, r.content), 0) << r.what;
        Bytes env = frames7_from(m).back().frame.find(WIRE_TAG_ENVELOPE)->value;
        envelope_header h;
        ASSERT_EQ(envelope_header_decode(env.data(), env.size(), &h), 0);
        ASSERT_EQ(bytes_of(h.conversation_id.b, 16), conv) << r.what;
        if (r.sender) {
            h.sender_id = user_id::from(r.sender->data());
            envelope_header_encode(&h, env.data());
        }
        server.push(Target::user_name("alice"), WIRE_FRAME_DELIVERY,
                    Writer().u64(WIRE_TAG_SEQUENCE, 500).put(WIRE_TAG_ENVELOPE, env).bytes());
        /* held back for the list: the live mark waits below it */
        EXPECT_TRUE(step_all([&] { return ms_conv_received_frozen(a->store, cid) == 1; })) << r.what;
        EXPECT_EQ(ms_conv_msg_count(a->store, conv.data()), 0u) << r.what;
    }
    char name[65], user_name[33];
    EXPECT_EQ(ms_person(a->store, user_id::from(bob.data()), name, sizeof name, user_name, sizeof user_name), 0);
}

/* A device revoked after it wrote: the envelope waits for the list, the
 * next one still leaves the device out, and it is given up once, shown
 * in its place, with no further sync; brought again (another sync, a new
 * connection) it passes as held. */
TEST_F(SessionPairsTest, ARevokedDevicesEnvelopeIsGivenUpOnceInItsPlace) {
    const Bytes conv(16, 0xa4);
    Written w;
    ASSERT_NO_FATAL_FAILURE(written_by_a_new_device(conv, "from a device about to go", &w));
    Device *a = w.a, *b1 = w.b1, *b2 = w.b2;
    const kestrune_user_record &bob = w.bob;
    const uint64_t place = server.envelopes(conv).back().seq;
    ASSERT_EQ(kestrune_cs_revoke_device(b1->s, b2->keys->dh_pub, b2->keys->sign_pub), 0);
    ASSERT_TRUE(step_all([&] { return kestrune_cs_take_device_result(b1->s, nullptr, nullptr) == 1; }));
    kestrune_cs_free(b2->s);
    b2->s = nullptr;

    /* One sync brings it from a device the list does not name; the one
     * after it settles the device and gives the envelope up. */
    auto syncs = [&] {
        size_t n = 0;
        for (const Received &r : server.received(WIRE_FRAME_SYNC))
            n += r.device_key == bytes_of(a->keys->dh_pub, 32);
        return n;
    };
    const size_t before = syncs();
    const uint32_t undelivered = kestrune_cs_undelivered_count(a->s);
    ASSERT_EQ(kestrune_cs_send_sync(a->s), 0);
    ASSERT_TRUE(step_all([&] { return ms_conv_msg_count(a->store, conv.data()) == 1; }));
    ms_msg_view v;
    ASSERT_EQ(ms_msg_at(a->store, conv.data(), 0, &v), 0);
    EXPECT_EQ(v.type, CONTENT_NOTICE);
    EXPECT_EQ(std::string(v.text, v.text_len), "a message from a removed device could not be read");
    EXPECT_EQ(bytes_of(v.sender.b, 16), bytes_of(bob.user_id.b, 16));
    EXPECT_EQ(bytes_of(v.sender_device, 32), bytes_of(b2->keys->dh_pub, 32));
    EXPECT_EQ(v.order_time, place);
    EXPECT_EQ(kestrune_cs_undelivered_count(a->s), undelivered + 1);
    /* idle: a look-up's round trip passes with no further sync */
    const size_t settled = syncs();
    EXPECT_LE(settled - before, 2u);
    (void)lookup(a, "bob");
    (void)lookup(a, "bob");
    EXPECT_EQ(syncs(), settled);
    EXPECT_EQ(ms_conv_received_frozen(a->store, conv_id::from(conv.data())), 0);

    /* brought again as history on a new connection: held, not counted */
    ASSERT_TRUE(reconnect(a));
    ASSERT_EQ(kestrune_cs_fetch_history(a->s, conv.data(), UINT64_MAX, 0), 0);
    ASSERT_TRUE(step_all([&] { return kestrune_cs_take_history_result(a->s, nullptr) == 1; }));
    EXPECT_EQ(kestrune_cs_undelivered_count(a->s), 0u);
    EXPECT_EQ(ms_conv_msg_count(a->store, conv.data()), 1u);
}

TEST_F(SessionPairsTest, ManyContentsToTenDevicesWhileTheServerReadsSlowly) {
    Device *a = device("alice", nullptr);
    ASSERT_NE(a, nullptr);
    /* two accounts of five rogue devices each, with prekeys */
    std::vector<DeviceIdentity> ids(10);
    std::vector<RogueClient> rogues(10);
    for (int i = 0; i < 10; i++) {
        if (i % 5 == 0)
            ASSERT_TRUE(DeviceIdentity::make(i ? "dave" : "erin", &ids[(size_t)i]));
        else
            ASSERT_TRUE(ids[(size_t)(i - i % 5)].another_device(&ids[(size_t)i]));
        ASSERT_TRUE(rogues[(size_t)i].connect(server.port()) && rogues[(size_t)i].hello());
        ASSERT_EQ(rogues[(size_t)i].register_device(ids[(size_t)i]), i % 5 ? 3 : 0);
        ASSERT_EQ(rogues[(size_t)i].sign_in(&ids[(size_t)i]), 0);
        ASSERT_TRUE(rogues[(size_t)i].send_frame(WIRE_FRAME_UPLOAD_PREKEYS, prekey_upload(ids[(size_t)i], 1, 2)));
    }
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) == 11; }, 3000));
    kestrune_user_record alice = lookup(a, "alice"), erin = lookup(a, "erin"), dave = lookup(a, "dave");
    ASSERT_EQ(erin.device_count, 5u);
    ASSERT_EQ(dave.device_count, 5u);
    const Bytes conv(16, 0xa4);
    conversation(a, conv, {alice, erin, dave});
    ASSERT_EQ(kestrune_cs_dm_init_conv(a->s, conv.data(), &erin), 0);
    ASSERT_EQ(kestrune_cs_dm_init_conv(a->s, conv.data(), &dave), 0);

    server.stop_reading(Target::user_name("alice"));
    std::vector<uint64_t> whole;
    int refused = 0;
    for (int i = 0; i < 100; i++) {
        uint64_t id = 0;
        Bytes c = text("content " + std::to_string(i));
        if (cs_seal_send(a->s, conv.data(), c.data(), c.size(), &id, nullptr, nullptr) == 0)
            whole.push_back(id);
        else
            refused++;
        for (int k = 0; k < 3; k++)
            kestrune_cs_step(a->s);
    }
    EXPECT_GT(refused, 0); /* the send ring filled up */
    ASSERT_FALSE(whole.empty());
    server.stop_reading(Target::user_name("alice"), false);
    std::vector<kestrune_cs_ack> acks;
    ASSERT_TRUE(step_all([&] {
        kestrune_cs_ack ack;
        while (kestrune_cs_take_ack(a->s, &ack) == 1)
            acks.push_back(ack);
        return acks.size() == whole.size();
    }));
    for (size_t i = 0; i < acks.size(); i++) {
        EXPECT_EQ(acks[i].message_id, whole[i]);
        EXPECT_EQ(acks[i].accepted, 1);
    }
    /* every content went out whole: ten frames each */
    std::map<uint64_t, int> frames;
    for (const Envelope &e : server.envelopes(conv))
        if (e.pair) frames[e.message_id]++; /* not the vouch for the conversation's key */
    EXPECT_EQ(frames.size(), whole.size());
    for (const auto &kv : frames)
        EXPECT_EQ(kv.second, 10) << kv.first;
    for (RogueClient &r : rogues)
        r.close();
}

TEST_F(SessionPairsTest, UpkeepReopensAPairNeverAnsweredAfterAPrekeyRotation) {
    Device *a1 = device("alice", nullptr);
    ASSERT_NE(a1, nullptr);
    Device *a2 = device("alice", a1->keys->identity_seed);
    ASSERT_NE(a2, nullptr);
    Device *alo = memcmp(a1->keys->dh_pub, a2->keys->dh_pub, 32) < 0 ? a1 : a2;
    Device *ahi = alo == a1 ? a2 : a1;
    kestrune_user_record alice = lookup(alo, "alice");
    const Bytes conv(16, 0xa5);
    conversation(alo, conv, {alice});
    ASSERT_EQ(kestrune_cs_dm_self_sync(alo->s, conv.data(), &alice), 1);
    EXPECT_EQ(kestrune_cs_dm_stale_pairs(alo->s, conv.data(), &alice), 0);
    uint32_t pending = 0;
    ASSERT_EQ(cs_ratchet_state_peek(alo->s, conv.data(), ahi->keys->dh_pub, &pending), 1);
    EXPECT_EQ(kestrune_cs_dm_self_sync(alo->s, conv.data(), &alice), 0); /* nothing to do yet */

    /* the other device keeps sending what our pending pair cannot open:
     * ids count from two minutes after the slot opened, three at most */
    kestrune_pair_slot *slot = cs_dm_pair_slot(alo->s, conv.data(), ahi->keys->dh_pub, 0);
    ASSERT_NE(slot, nullptr);
    auto unopenable = [&](uint64_t id, uint64_t time) {
        envelope_header h;
        h.conversation_id = conv_id::from(conv.data());
        h.sender_id = alice.user_id;
        h.counter = id;
        h.send_time = time;
        memset(h.salt, 0, 16);
        Bytes env(64 + 1 + 32 + 80, 0x5a);
        envelope_header_encode(&h, env.data());
        env[64] = 0;
        memcpy(env.data() + 65, ahi->keys->dh_pub, 32);
        deliver_envelope(alo->s, env.data(), env.size(), 0, 0);
    };
    unopenable(1, slot->opened + 1000); /* too early */
    for (uint64_t id = 2; id <= 5; id++)
        unopenable(id, slot->opened + 121000);
    unopenable(3, slot->opened + 121000); /* a repeat */
    EXPECT_EQ(slot->id_count, 3u);
    EXPECT_EQ(slot->ids[0], 2u);
    EXPECT_EQ(kestrune_cs_dm_stale_pairs(alo->s, conv.data(), &alice), 1);
    EXPECT_EQ(kestrune_cs_dm_self_sync(alo->s, conv.data(), &alice), 0); /* same prekey: left alone */

    /* the other device rotates its prekey: the pair opens again */
    size_t uploads = server.received_count(WIRE_FRAME_UPLOAD_PREKEYS);
    ASSERT_EQ(kestrune_cs_upload_prekeys(ahi->s), 0);
    ASSERT_TRUE(step_all([&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) > uploads; }));
    kestrune_user_record rotated = lookup(alo, "alice");
    EXPECT_EQ(kestrune_cs_dm_self_sync(alo->s, conv.data(), &rotated), 1);
    uint32_t now_pending = 0;
    ASSERT_EQ(cs_ratchet_state_peek(alo->s, conv.data(), ahi->keys->dh_pub, &now_pending), 1);
    EXPECT_NE(now_pending, pending);
    uint64_t t = 0;
    static uint8_t prev[70000];
    EXPECT_GT(ms_load_ratchet_prev(alo->store, conv.data(), ahi->keys->dh_pub, 0, &t, prev, sizeof(prev)), 0u);
    EXPECT_EQ(cs_dm_pair_slot(alo->s, conv.data(), ahi->keys->dh_pub, 0)->id_count, 0u);

    /* a reset sets aside no pair with an own device */
    EXPECT_EQ(kestrune_cs_dm_reset(alo->s, conv.data()), 0);
    EXPECT_EQ(ms_has_ratchet(alo->store, conv.data(), ahi->keys->dh_pub), 1);
}

/* Every device of the conversation gets the copies sealed for the others:
 * bob's two devices each skip the copy meant for the other one, with a
 * preamble or without, before or after their own, without counting it as
 * an envelope that did not open and without holding the mark back; a copy
 * that opens nowhere is still counted. */
TEST_F(SessionPairsTest, CopiesForAnotherDeviceAreSkippedQuietly) {
    testsupport::ShiftedClock clock;
    Device *a = device("alice", nullptr);
    Device *b1 = device("bob", nullptr);
    ASSERT_TRUE(a && b1);
    Device *b2 = device("bob", b1->keys->identity_seed);
    ASSERT_NE(b2, nullptr);
    kestrune_user_record alice = lookup(a, "alice"), bob = lookup(a, "bob");
    ASSERT_EQ(bob.device_count, 2u);
    const Bytes conv(16, 0xa6);
    conversation(a, conv, {alice, bob});
    ASSERT_EQ(kestrune_cs_dm_init_conv(a->s, conv.data(), &bob), 0);
    auto received = [&](Device *d) { return ms_conv_msg_count(d->store, conv.data()); };

    /* first messages: each of bob's devices gets two copies with preambles */
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(seal(a, conv, text("first " + std::to_string(i))), 0);
    ASSERT_TRUE(step_all([&] { return received(b1) == 3 && received(b2) == 3; }));
    /* bob's first device answers: alice's copies to it lose the preamble,
     * those to the second device keep theirs */
    ASSERT_EQ(seal(b1, conv, text("answer")), 0);
    ASSERT_TRUE(step_all([&] { return received(a) == 1; }));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(seal(a, conv, text("then " + std::to_string(i))), 0);
    ASSERT_TRUE(step_all([&] { return received(b1) == 6 && received(b2) == 6; }));
    std::vector<Envelope> logged = server.envelopes(conv);
    ASSERT_FALSE(logged.empty());
    /* every copy in at both of bob's devices, then past the wait for a
     * sibling: the engine's clock moved beyond it, and each session stepped
     * on it (a step lets the copies whose wait ended go, reported when none
     * of them opened) */
    ASSERT_TRUE(step_all([&] {
        return ms_conv_sync_mark(b1->store, conv.data()) == logged.back().seq &&
               ms_conv_sync_mark(b2->store, conv.data()) == logged.back().seq;
    }));
    clock.advance(CS_COPY_WAIT_MS);
    for (int round = 0; round < 3; round++)
        for (Device *d : devices)
            if (d->s) kestrune_cs_step(d->s);
    for (Device *d : {b1, b2}) {
        SCOPED_TRACE(d == b1 ? "bob's first device" : "bob's second device");
        EXPECT_EQ(kestrune_cs_undelivered_count(d->s), 0u);
        EXPECT_EQ(ms_conv_received_frozen(d->store, conv_id::from(conv.data())), 0);
        EXPECT_EQ(ms_conv_sync_mark(d->store, conv.data()), logged.back().seq);
    }

    /* a copy that no device opens is still reported */
    Bytes broken = logged.back().bytes;
    be_put64(broken.data() + 32, 0x7fffffff);
    broken.back() ^= 1;
    server.push(Target::user_name("bob"), WIRE_FRAME_DELIVERY,
                Writer().u64(WIRE_TAG_SEQUENCE, logged.back().seq + 1).put(WIRE_TAG_ENVELOPE, broken).bytes());
    /* held at both devices for a sibling, then past that wait again */
    ASSERT_TRUE(step_all([&] { return b1->s->copies_waiting_count == 1 && b2->s->copies_waiting_count == 1; }));
    EXPECT_EQ(kestrune_cs_undelivered_count(b1->s), 0u) << "reported before its wait ended";
    clock.advance(CS_COPY_WAIT_MS);
    EXPECT_TRUE(step_all(
        [&] { return kestrune_cs_undelivered_count(b1->s) == 1 && kestrune_cs_undelivered_count(b2->s) == 1; }));
}
