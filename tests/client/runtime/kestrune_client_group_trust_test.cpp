/* Who may read a group is decided by each client, not by the server's
 * member list, with real clients on the protocol test server: a removal
 * whose key frame the server never read (the connection, or the program,
 * ended first) is sent again to the same members and holds, the removed
 * member never getting the key made to shut her out; a removal the server
 * keeps is reported as failed; a stranger the server lists gets no key,
 * current or earlier; a member removed and added back gets no key of the
 * time she was out; an identity key the server swaps for a member or for
 * our own user is refused; every new key lost with a connection goes
 * out again, however many; a key the server seals itself is held aside and
 * admits nobody, while a member's key counts once its vouch came, before or
 * after its box and across a restart; a removal counts only from a member
 * who may remove; a text written under another member's name is not shown
 * as hers; and the last other member, removed, reads nothing after it. */
#include <string.h>

#include <functional>
#include <set>
#include <vector>

#include "client_member_entry.h"
#include "content_codec.h"
#include "device_keys.h"
#include "envelope.h"
#include "group_proofs.h"
#include "kestrune_client_api.h"
#include "kestrune_client_events.h"
#include "kestrune_client_fixture.h"
#include "msg_admits.h"
#include "msg_left.h"
#include "msg_members.h"
#include "rogue_client.h"
#include "wire_frames.h"

namespace {

class ClientGroupTrust : public ClientDevicesTest {
protected:
    /* Every key the device holds for the conversation, current first. */
    static std::vector<Bytes> keys_of(kestrune_client *c, const uint8_t conv[16]) {
        uint8_t keys[8][32];
        const size_t n = locked(c, [&] { return c->config.store ? ms_conv_keys(c->config.store, conv, keys, 8) : 0; });
        std::vector<Bytes> out;
        for (size_t i = 0; i < n; i++)
            out.push_back(bytes_of(keys[i], 32));
        crypto_wipe(keys, sizeof(keys));
        return out;
    }
    static bool holds(kestrune_client *c, const uint8_t conv[16], const std::string &text) {
        for (const std::string &t : texts(c, conv))
            if (t == text) return true;
        return false;
    }
    /* Key frames (17) sent for the conversation that name the user, from
     * received frame index first on. */
    size_t frames_naming(const uint8_t conv[16], const Bytes &user, size_t first = 0) {
        size_t n = 0;
        const std::vector<Received> got = server.received(WIRE_FRAME_SHARE_KEY);
        for (size_t i = first; i < got.size(); i++) {
            const uint8_t *c = got[i].frame.fixed(17, 16);
            if (!c || memcmp(c, conv, 16) != 0) continue;
            bool named = false;
            for (const Item &it : got[i].frame.items)
                named = named || (it.tag == 19 && it.value == user);
            n += named;
        }
        return n;
    }
    /* The removal events the client has given so far: (result, removed ids). */
    std::vector<std::pair<int, std::vector<Bytes>>> removals(kestrune_client *c, const uint8_t conv[16]) {
        kc_event ev;
        while (kestrune_client_take_event(c, &ev)) {
            if (ev.kind == KC_EVENT_REMOVAL && memcmp(ev.subject, conv, 16) == 0) {
                std::vector<Bytes> ids;
                for (size_t i = 0; i < ev.count; i++)
                    ids.push_back(bytes_of(static_cast<const uint8_t *>(ev.data) + 16 * i, 16));
                seen_removals.emplace_back(ev.result, ids);
            }
            kc_event_release(&ev);
        }
        return seen_removals;
    }
    std::vector<std::pair<int, std::vector<Bytes>>> seen_removals;

    /* Alice, Bob and Carol, and a group of the three that Alice made. */
    void three_in_a_group(kestrune_client *&alice, kestrune_client *&bob, kestrune_client *&carol, uint8_t group[16]) {
        alice = device("alice", "alice-1", 1);
        bob = device("bob", "bob-1", 1);
        carol = device("carol", "carol-1", 1);
        ASSERT_TRUE(alice && bob && carol);
        ASSERT_NO_FATAL_FAILURE(group_of(alice, {bob, carol}, group));
    }
    /* The true information of the conversation for reader (its key
     * sealed to it, kind 1 unless another is given, the members with their
     * identities and devices, the first an admin) into w; a member for whom
     * entry returns true is written by it instead. */
    void info_for(kestrune_client *reader, const uint8_t conv[16], const std::vector<kestrune_client *> &all, Writer &w,
                  const std::function<bool(kestrune_client *, Writer &)> &entry, uint8_t kind = CONV_GROUP,
                  const Bytes &sealed = Bytes()) {
        w.put(17, conv, 16);
        uint8_t box[80];
        size_t boxed = 0;
        const Bytes key = sealed.empty() ? key_of(reader, conv) : sealed;
        ASSERT_EQ(
            locked(reader, [&] { return crypto_seal(reader->signin.keys->dh_pub, key.data(), 32, box, 80, &boxed); }),
            0);
        w.put(18, box, boxed).u8(38, kind);
        for (kestrune_client *m : all) {
            if (entry(m, w)) continue;
            Bytes dev, identity;
            true_keys(m, dev, identity);
            w.put(19, id_of(m)).put(3, identity).u8(28, m == all.front() ? 1 : 0).u8(77, 0).put(55, dev);
        }
    }
    /* The client's device item (keys and the identity's signature) and identity key. */
    static void true_keys(kestrune_client *m, Bytes &dev, Bytes &identity) {
        locked(m, [&] {
            dev.assign(m->signin.keys->dh_pub, m->signin.keys->dh_pub + 32);
            dev.insert(dev.end(), m->signin.keys->sign_pub, m->signin.keys->sign_pub + 32);
            dev.insert(dev.end(), m->signin.keys->identity_sig, m->signin.keys->identity_sig + 64);
            identity.assign(m->signin.keys->identity_pub, m->signin.keys->identity_pub + 32);
            return 0;
        });
    }
    /* A new key for the others in the conversation, from the client's own list. */
    static int rekey(kestrune_client *c, const uint8_t conv[16]) {
        std::vector<kestrune_member_entry> others(64);
        size_t n = kestrune_client_list_members(c, conv, nullptr, others.data(), others.size());
        return n ? kestrune_client_post_rekey(c, conv, others.data(), n) : -1;
    }
    /* The client leaves the network and its connection ends at the server. */
    void cut(kestrune_client *c, const char *user) {
        kestrune_client_set_network(c, 0);
        server.drop(Target::user_name(user), true);
        ASSERT_TRUE(eventually([&] { return strstr(status(c).text, "No network") != nullptr; }));
    }
};

/* Alice removes Carol ("Remove") while the server does not read her: her
 * new key is taken and the removal shows as pending. Her connection ends
 * before the server read the frame, and she comes back on a new
 * connection, or after the program was closed and started again. The
 * server then tells her the old key and still lists Carol; the removal
 * goes again to Alice and Bob alone, lands, and is reported; Carol never
 * holds the new key, and Alice's next text reaches Bob. */
TEST_F(ClientGroupTrust, ARemovalWhoseKeyFrameWasLostHolds) {
    const char *const ways[] = {"a new connection", "a restart"};
    int round = 0;
    for (const char *way : ways) {
        SCOPED_TRACE(way);
        const std::string n = std::to_string(round++);
        kestrune_client *alice = device("alice" + n, "alice-" + n, 1);
        kestrune_client *bob = device("bob" + n, "bob-" + n, 1);
        kestrune_client *carol = device("carol" + n, "carol-" + n, 1);
        ASSERT_TRUE(alice && bob && carol);
        uint8_t group[16];
        ASSERT_NO_FATAL_FAILURE(group_of(alice, {bob, carol}, group));
        const Bytes first = key_of(alice, group), c = id_of(carol);
        seen_removals.clear();

        server.stop_reading(Target::user_name("alice" + n));
        ASSERT_EQ(kestrune_client_rekey_without(alice, group, c.data()), 0);
        ASSERT_TRUE(eventually([&] { return key_of(alice, group) != first; }, 20000));
        const Bytes removal = key_of(alice, group);
        EXPECT_EQ(kestrune_client_member_marks(alice, conv_id::from(group), user_id::from(c.data())),
                  KC_MEMBER_REMOVAL_PENDING);
        if (strcmp(way, "a restart") == 0) {
            server.drop(Target::user_name("alice" + n), true);
            free_client(alice);
            server.stop_reading(Target::user_name("alice" + n), false);
            alice = device("alice" + n, "alice-" + n, 0);
            ASSERT_NE(alice, nullptr);
            EXPECT_EQ(kestrune_client_member_marks(alice, conv_id::from(group), user_id::from(c.data())),
                      KC_MEMBER_REMOVAL_PENDING);
        } else {
            ASSERT_NO_FATAL_FAILURE(cut(alice, ("alice" + n).c_str()));
            server.stop_reading(Target::user_name("alice" + n), false);
            kestrune_client_set_network(alice, 1);
        }

        EXPECT_TRUE(eventually(
            [&] {
                return members(bob, group) == std::set<Bytes>{id_of(alice), id_of(bob)};
            },
            30000))
            << "the server still lists carol";
        EXPECT_TRUE(eventually([&] { return !removals(alice, group).empty(); }, 20000));
        ASSERT_EQ(seen_removals.size(), 1u);
        EXPECT_EQ(seen_removals[0].first, 0);
        EXPECT_EQ(seen_removals[0].second, std::vector<Bytes>{c});
        EXPECT_EQ((kestrune_client_member_marks(alice, conv_id::from(group), user_id::from(c.data())) &
                   KC_MEMBER_REMOVAL_PENDING),
                  0u);
        EXPECT_EQ(key_of(alice, group), removal) << "the removal went again under another key";
        EXPECT_TRUE(eventually([&] { return key_of(bob, group) == removal; }, 20000));

        const std::string text = "after carol was removed " + n;
        ASSERT_EQ(kestrune_client_send_text(alice, group, text.c_str()), 0);
        EXPECT_TRUE(eventually([&] { return holds(bob, group, text); }, 20000));
        for (const Bytes &k : keys_of(carol, group))
            EXPECT_NE(k, removal) << "carol holds the key made to shut her out";
        EXPECT_EQ(frames_naming(group, c, 1), 0u) << "a key frame after the group's creation names carol";
        server.clear_received();
    }
}

/* Bob, a plain member, removes Carol: his new key leaves her out, but the
 * server keeps her (only admins and moderators remove). The removal is
 * reported as failed, and is no longer pending. */
TEST_F(ClientGroupTrust, ARemovalTheServerKeepsIsReportedAsFailed) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    const Bytes c = id_of(carol);
    ASSERT_EQ(kestrune_client_rekey_without(bob, group, c.data()), 0);
    EXPECT_TRUE(eventually([&] { return !removals(bob, group).empty(); }, 20000));
    ASSERT_EQ(seen_removals.size(), 1u);
    EXPECT_EQ(seen_removals[0].first, KC_REMOVAL_KEPT);
    EXPECT_EQ(seen_removals[0].second, std::vector<Bytes>{c});
    EXPECT_EQ(
        (kestrune_client_member_marks(bob, conv_id::from(group), user_id::from(c.data())) & KC_MEMBER_REMOVAL_PENDING),
        0u);
    EXPECT_EQ(members(bob, group).count(c), 1u);
}

/* The server lists Eve, a stranger, as a member of a group of Alice, Bob
 * and Carol that went through two keys, and relays her request for the
 * key. The members' next texts come and go, and a new key of Alice's goes
 * out: no key frame names Eve, and every conversation information she gets
 * holds no key for her, current or earlier. */
TEST_F(ClientGroupTrust, AStrangerTheServerListsGetsNoKey) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    const Bytes conv(group, group + 16), first = key_of(alice, group);
    ASSERT_EQ(rekey(alice, group), 0);
    ASSERT_TRUE(
        eventually([&] { return key_of(bob, group) != first && key_of(bob, group) == key_of(alice, group); }, 20000));
    DeviceIdentity eve;
    ASSERT_TRUE(DeviceIdentity::make("eve", &eve));
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()));
    ASSERT_TRUE(rc.hello());
    ASSERT_EQ(rc.register_device(eve), 0);
    ASSERT_EQ(rc.sign_in(&eve), 0);
    const size_t before = server.received(WIRE_FRAME_SHARE_KEY).size();

    ASSERT_TRUE(server.list_member(conv, "eve"));
    ASSERT_TRUE(rc.send_frame(64, Writer().put(17, conv).bytes()));
    /* Each member reads the request before the other's text, and has
     * handled it before its own next text goes out. */
    const std::vector<std::pair<kestrune_client *, kestrune_client *>> rounds = {
        {bob, alice}, {alice, bob}, {carol, alice}, {alice, carol}, {bob, carol}};
    int i = 0;
    for (const auto &r : rounds) {
        const std::string text = "round " + std::to_string(i++);
        ASSERT_EQ(kestrune_client_send_text(r.first, group, text.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return holds(r.second, group, text); }, 20000)) << text;
    }
    ASSERT_EQ(rekey(alice, group), 0);
    ASSERT_TRUE(eventually([&] { return server.received(WIRE_FRAME_SHARE_KEY).size() > before; }, 20000));
    ASSERT_TRUE(eventually([&] { return key_of(bob, group) == key_of(alice, group); }, 20000));

    EXPECT_EQ(frames_naming(group, eve.user_id, before), 0u) << "a key frame names the stranger";
    std::vector<Frame> infos = rc.collect(151, 200);
    for (Frame &f : rc.skipped())
        if (f.type == 151) infos.push_back(f);
    EXPECT_FALSE(infos.empty());
    for (const Frame &f : infos) {
        const uint8_t *box = f.fixed(18, 80);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(Bytes(box, box + 80), Bytes(80, 0)) << "a key box for the stranger";
        EXPECT_EQ(f.find(84), nullptr) << "earlier keys for the stranger";
    }
}

/* Alice removes Carol, talks with Bob under the new key, and adds Carol
 * back: Carol comes back under a key of her own and never holds the one
 * made while she was out. */
TEST_F(ClientGroupTrust, AMemberAddedBackGetsNoKeyOfTheTimeSheWasOut) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    const Bytes c = id_of(carol);
    ASSERT_EQ(kestrune_client_rekey_without(alice, group, c.data()), 0);
    ASSERT_TRUE(eventually([&] { return members(bob, group).count(c) == 0; }, 20000));
    const Bytes out = key_of(alice, group);
    ASSERT_EQ(kestrune_client_send_text(alice, group, "while carol is out"), 0);
    ASSERT_TRUE(eventually([&] { return holds(bob, group, "while carol is out"); }, 20000));

    const kestrune_member_entry back = member_entry_of(carol);
    ASSERT_EQ(kestrune_client_add_member(alice, group, &back), 0);
    ASSERT_TRUE(eventually([&] { return !key_of(carol, group).empty() && key_of(carol, group) != out; }, 20000));
    EXPECT_TRUE(eventually([&] { return key_of(bob, group) == key_of(carol, group); }, 20000));
    for (const Bytes &k : keys_of(carol, group))
        EXPECT_NE(k, out) << "carol holds a key of the time she was out";
    ASSERT_EQ(kestrune_client_send_text(alice, group, "carol is back"), 0);
    EXPECT_TRUE(eventually([&] { return holds(carol, group, "carol is back"); }, 20000));
    EXPECT_FALSE(holds(carol, group, "while carol is out"));
}

/* The server tells Alice the group's information with another identity
 * key, and a device signed by it, for Bob or for Alice herself: the key is
 * refused and shown as such, the trusted one stays, and the device is not
 * listed. */
TEST_F(ClientGroupTrust, AnIdentityKeyTheServerSwapsIsRefused) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    const char *const whose[] = {"bob", "alice"};
    for (const char *who : whose) {
        SCOPED_TRACE(who);
        kestrune_client *target = strcmp(who, "bob") == 0 ? bob : alice;
        const Bytes t = id_of(target);
        uint8_t seed[32], fake_identity[32], x[32], sk[32], sig[64];
        ASSERT_EQ(crypto_ed25519_keypair(seed, fake_identity), 0);
        ASSERT_EQ(crypto_random_bytes(x, 32), 0);
        ASSERT_EQ(crypto_random_bytes(sk, 32), 0);
        ASSERT_EQ(device_keys_sign(seed, x, sk, sig), 0);
        uint8_t trusted[32];
        locked(target, [&] { return memcpy(trusted, target->signin.keys->identity_pub, 32); });

        Bytes dev(x, x + 32);
        dev.insert(dev.end(), sk, sk + 32);
        dev.insert(dev.end(), sig, sig + 64);
        Writer w;
        ASSERT_NO_FATAL_FAILURE(info_for(alice, group, {alice, bob, carol}, w, [&](kestrune_client *m, Writer &e) {
            if (m != target) return false;
            e.put(19, t).put(3, fake_identity, 32).u8(28, 0).u8(77, 0).put(55, dev);
            return true;
        }));
        server.push(Target::user_name("alice"), WIRE_FRAME_CONV_INFO, w.bytes());
        EXPECT_TRUE(eventually(
            [&] {
                return kestrune_client_member_marks(alice, conv_id::from(group), user_id::from(t.data())) ==
                       KC_MEMBER_IDENTITY_REFUSED;
            },
            20000));
        uint8_t held[32];
        uint8_t devices[CS_USER_DEVICES][32];
        const size_t listed = locked(alice, [&] {
            for (uint32_t i = 0; i < ms_conv_member_count(alice->config.store, group); i++) {
                uint8_t uid[16];
                if (ms_conv_member_at(alice->config.store, group, i, uid, held, nullptr, nullptr) == 0 &&
                    Bytes(uid, uid + 16) == t)
                    break;
            }
            return ms_conv_member_devices(alice->config.store, group, t.data(), &devices[0][0], nullptr,
                                          CS_USER_DEVICES);
        });
        EXPECT_EQ(memcmp(held, trusted, 32), 0) << "the swapped identity key was stored";
        for (size_t d = 0; d < listed; d++)
            EXPECT_NE(memcmp(devices[d], x, 32), 0) << "a device the swapped key signed is listed";
        /* the true list again (a sync's answer) clears the mark */
        ASSERT_EQ(kestrune_client_request_sync(alice), 0);
        EXPECT_TRUE(eventually(
            [&] { return kestrune_client_member_marks(alice, conv_id::from(group), user_id::from(t.data())) == 0; },
            20000));
    }
}

/* The server calls the group Alice knows a direct chat, listing the three
 * of them and then only Alice and Bob: it stays a group, which a direct
 * chat would not be (named after its peer). Bob's role, which the same
 * information changes, shows that Alice took it. */
TEST_F(ClientGroupTrust, AGroupTheServerCallsDirectStaysAGroup) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    ASSERT_TRUE(eventually([&] {
        return locked(alice, [&] { return ms_conv_kind_recorded(alice->config.store, group); }) == CONV_GROUP;
    }));
    const auto role_of = [&](kestrune_client *m) {
        return locked(alice, [&] {
            for (uint32_t i = 0; i < ms_conv_member_count(alice->config.store, group); i++) {
                uint8_t uid[16], role = 0;
                if (ms_conv_member_at(alice->config.store, group, i, uid, nullptr, nullptr, &role) == 0 &&
                    bytes_of(uid, 16) == id_of(m))
                    return (int)role;
            }
            return -1;
        });
    };
    const struct {
        const char *what;
        std::vector<kestrune_client *> listed;
        uint8_t bob_role;
    } cases[] = {{"the three listed", {alice, bob, carol}, ROLE_ADMIN}, {"two listed", {alice, bob}, ROLE_MEMBER}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Writer w;
        ASSERT_NO_FATAL_FAILURE(info_for(
            alice, group, k.listed, w,
            [&](kestrune_client *m, Writer &e) {
                if (m != bob) return false;
                Bytes dev, identity;
                true_keys(m, dev, identity);
                e.put(19, id_of(m)).put(3, identity).u8(28, k.bob_role).u8(77, 0).put(55, dev);
                return true;
            },
            CONV_DIRECT));
        server.push(Target::user_name("alice"), WIRE_FRAME_CONV_INFO, w.bytes());
        ASSERT_TRUE(eventually(
            [&] { return role_of(bob) == k.bob_role && members(alice, group).size() == k.listed.size(); }, 20000));
        EXPECT_EQ(kestrune_client_conv_kind(alice, group), CONV_GROUP);
    }
}

/* The server lists Bob with a second key of its own choosing (the key
 * the design seals a member's box to), beside his true devices. Alice's
 * next new key seals nothing that key opens: his box goes to a device his
 * identity signed. */
TEST_F(ClientGroupTrust, ASecondKeyTheServerChoosesOpensNoBox) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    uint8_t server_priv[32], server_pub[32];
    ASSERT_EQ(crypto_x25519_keypair(server_priv, server_pub), 0);
    Writer w;
    ASSERT_NO_FATAL_FAILURE(info_for(alice, group, {alice, bob, carol}, w, [&](kestrune_client *m, Writer &e) {
        if (m != bob) return false;
        Bytes dev, identity;
        true_keys(m, dev, identity);
        e.put(19, id_of(m)).put(3, identity).put(4, server_pub, 32).u8(28, 0).u8(77, 0).put(55, dev);
        return true;
    }));
    const size_t before = server.received(WIRE_FRAME_SHARE_KEY).size();
    server.push(Target::user_name("alice"), WIRE_FRAME_CONV_INFO, w.bytes());
    /* a round trip: the information is taken before the rekey is built */
    ASSERT_EQ(kestrune_client_send_text(bob, group, "before the rekey"), 0);
    ASSERT_TRUE(eventually([&] { return holds(alice, group, "before the rekey"); }, 20000));
    ASSERT_EQ(rekey(alice, group), 0);
    ASSERT_TRUE(eventually([&] { return server.received(WIRE_FRAME_SHARE_KEY).size() > before; }, 20000));
    const Received sent = server.received(WIRE_FRAME_SHARE_KEY)[before];
    size_t boxes = 0;
    for (const Item &it : sent.frame.items) {
        const uint8_t *box = it.tag == 18 && it.value.size() == 80    ? it.value.data()
                             : it.tag == 51 && it.value.size() == 112 ? it.value.data() + 32
                                                                      : nullptr;
        if (!box) continue;
        boxes++;
        uint8_t out[32];
        size_t n = 0;
        EXPECT_NE(crypto_unseal(server_priv, box, 80, out, sizeof(out), &n), 0) << "a box the server opens";
    }
    EXPECT_GE(boxes, 4u);
    crypto_wipe(server_priv, sizeof(server_priv));
}

/* Alice is in seventeen groups and makes a new key for each while the
 * server does not read her; her connection ends before it read any. Once
 * she is back, every one of them goes out again: in each group Bob holds
 * her key. */
TEST_F(ClientGroupTrust, EveryNewKeyLostWithTheConnectionGoesOutAgain) {
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    kestrune_client *carol = device("carol", "carol-1", 1);
    ASSERT_TRUE(alice && bob && carol);
    constexpr int kGroups = 17;
    uint8_t groups[kGroups][16];
    for (auto &g : groups)
        ASSERT_NO_FATAL_FAILURE(group_of(alice, {bob, carol}, g));
    server.stop_reading(Target::user_name("alice"));
    std::vector<Bytes> old;
    for (auto &g : groups) {
        old.push_back(key_of(alice, g));
        ASSERT_EQ(rekey(alice, g), 0);
    }
    ASSERT_TRUE(eventually(
        [&] {
            for (int i = 0; i < kGroups; i++)
                if (key_of(alice, groups[i]) == old[(size_t)i]) return false;
            return true;
        },
        30000));
    ASSERT_NO_FATAL_FAILURE(cut(alice, "alice"));
    server.stop_reading(Target::user_name("alice"), false);
    kestrune_client_set_network(alice, 1);
    for (int i = 0; i < kGroups; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(eventually(
            [&] {
                const Bytes k = key_of(alice, groups[i]);
                return k != old[(size_t)i] && key_of(bob, groups[i]) == k;
            },
            30000));
    }
}

/* The server seals a key of its own choosing to Alice's device and lists
 * Mallory, who is no member, beside it: for the group of Alice, Bob and
 * Carol, and for a conversation nobody made. Nothing vouches for the key:
 * it is not Alice's key, current or earlier, Mallory is not admitted (no
 * key frame of Alice's names her), and Bob reads Alice's next text. */
TEST_F(ClientGroupTrust, AKeyTheServerSealedIsNotTakenAndAdmitsNobody) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    kestrune_client *mallory = device("mallory", "mallory-1", 1);
    ASSERT_NE(mallory, nullptr);
    const Bytes m = id_of(mallory), first = key_of(alice, group);
    uint8_t made_up[16];
    ASSERT_EQ(crypto_random_bytes(made_up, 16), 0);
    const struct {
        const char *what;
        const uint8_t *conv;
    } cases[] = {{"the group", group}, {"a conversation nobody made", made_up}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        uint8_t server_key[32];
        ASSERT_EQ(crypto_random_key(server_key), 0);
        const Bytes chosen(server_key, server_key + 32);
        Writer w;
        ASSERT_NO_FATAL_FAILURE(info_for(
            alice, k.conv, {alice, bob, carol, mallory}, w, [](kestrune_client *, Writer &) { return false; },
            CONV_GROUP, chosen));
        server.push(Target::user_name("alice"), WIRE_FRAME_CONV_INFO, w.bytes());
        ASSERT_TRUE(round_trip(alice));
        for (const Bytes &held : keys_of(alice, k.conv))
            EXPECT_TRUE(held != chosen) << "the server's key is held";
        EXPECT_EQ(
            locked(alice,
                   [&] { return ms_admit_has(alice->config.store, conv_id::from(k.conv), user_id::from(m.data())); }),
            0)
            << "the server's list admitted mallory";
    }
    EXPECT_EQ(key_of(alice, group), first);
    ASSERT_EQ(kestrune_client_send_text(alice, group, "after the server's key"), 0);
    EXPECT_TRUE(eventually([&] { return holds(bob, group, "after the server's key"); }, 20000));
    const size_t before = server.received(WIRE_FRAME_SHARE_KEY).size();
    ASSERT_EQ(rekey(alice, group), 0);
    ASSERT_TRUE(
        eventually([&] { return key_of(bob, group) != first && key_of(bob, group) == key_of(alice, group); }, 20000));
    EXPECT_EQ(frames_naming(group, m, before), 0u) << "a key frame names mallory";
}

/* The server tells Bob he was removed from the group by a user it made up,
 * or by Carol, a plain member: the group stays open for him, with no notice
 * of a removal, and his next text reaches Alice. Alice, its admin, as the
 * remover closes it. */
TEST_F(ClientGroupTrust, AMadeUpRemoverClosesNothing) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    uint8_t nobody[16];
    ASSERT_EQ(crypto_random_bytes(nobody, 16), 0);
    const struct {
        const char *what;
        Bytes remover;
        bool closes;
    } cases[] = {{"a made-up user", Bytes(nobody, nobody + 16), false},
                 {"a plain member", id_of(carol), false},
                 {"the group's admin", id_of(alice), true}};
    int round = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        server.push(Target::user_name("bob"), WIRE_FRAME_CONV_DELETED,
                    Writer().put(WIRE_TAG_CONV, group, 16).put(WIRE_TAG_USER_ID, k.remover).bytes());
        ASSERT_TRUE(round_trip(bob));
        const bool closed =
            locked(bob, [&] { return ms_conv_was_removed(bob->config.store, conv_id::from(group)) == 1; });
        EXPECT_EQ(closed, k.closes);
        bool notice = false;
        for (const std::string &t : texts(bob, group))
            notice = notice || t.rfind("You were removed", 0) == 0;
        EXPECT_EQ(notice, k.closes);
        if (k.closes) continue;
        const std::string text = "still here " + std::to_string(round++);
        ASSERT_EQ(kestrune_client_send_text(bob, group, text.c_str()), 0);
        EXPECT_TRUE(eventually([&] { return holds(alice, group, text); }, 20000));
    }
}

/* Carol, a member who holds the group's key, seals a text under Alice's
 * user id (with Alice's device key, and without one) and the server
 * relays it to Bob: it is not shown as Alice's. Alice's own next text is. */
TEST_F(ClientGroupTrust, ATextOneMemberWritesUnderAnothersNameIsNotShownAsHers) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    const Bytes a = id_of(alice), key = key_of(carol, group);
    Bytes alice_device, identity;
    true_keys(alice, alice_device, identity);
    Bytes bob_device, bob_identity;
    true_keys(bob, bob_device, bob_identity);
    const struct {
        const char *what;
        bool device; /* names alice's device */
        bool signed_by_carol;
    } cases[] = {{"with alice's device key", true, false},
                 {"without a device key", false, false},
                 {"signed by carol's device, with a tag of hers for bob", false, true},
                 {"naming alice's device, signed and tagged by carol's", true, true}};
    uint64_t id = 900000;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string text = std::string("forged by carol ") + k.what;
        uint8_t content[200], plain[600];
        size_t n = 0;
        if (k.device) {
            content[0] = CONTENT_DEVICE_KEY;
            memcpy(content + 1, alice_device.data(), 32);
            n = 33;
        }
        n += content_encode_text(text.data(), text.size(), content + n, sizeof(content) - n);
        envelope_header h;
        memset(&h, 0, sizeof(h));
        h.conversation_id = conv_id::from(group);
        h.sender_id = user_id::from(a.data());
        h.counter = id++;
        h.send_time = engine_wall_ms();
        ASSERT_EQ(crypto_random_bytes(h.salt, 16), 0);
        const uint8_t *sealed = content;
        if (k.signed_by_carol) {
            const group_content_ref ref = {h.conversation_id, h.sender_id, h.counter, h.send_time};
            group_tag_key tag;
            memcpy(tag.device, bob_device.data(), 32);
            ASSERT_EQ(locked(carol,
                             [&] {
                                 return group_pair_key(carol->signin.keys->dh_priv, carol->signin.keys->dh_pub,
                                                       bob_device.data(), tag.key);
                             }),
                      0);
            n = locked(carol, [&] {
                return group_content_wrap(carol->signin.keys->sign_seed, &ref, content, n, &tag, 1, plain,
                                          sizeof plain);
            });
            ASSERT_GT(n, 0u);
            sealed = plain;
        }
        uint8_t env[800];
        size_t elen = 0;
        ASSERT_EQ(envelope_seal(key.data(), &h, sealed, n, env, sizeof(env), &elen), 0);
        server.push(Target::user_name("bob"), WIRE_FRAME_DELIVERY, Writer().put(WIRE_TAG_ENVELOPE, env, elen).bytes());
        ASSERT_TRUE(round_trip(bob));
        for (const std::string &t : texts(bob, group, a.data()))
            EXPECT_NE(t, text) << "shown as alice's";
    }
    ASSERT_EQ(kestrune_client_send_text(alice, group, "alice's own"), 0);
    EXPECT_TRUE(eventually(
        [&] {
            const std::vector<std::string> from = texts(bob, group, a.data());
            return std::find(from.begin(), from.end(), "alice's own") != from.end();
        },
        20000));
}

/* Alice removes Bob, the only other member of their group: the removal
 * goes out as a new key for her alone, and the text she writes after it
 * never reaches him. */
TEST_F(ClientGroupTrust, TheLastOtherMemberRemovedReadsNothingAfterIt) {
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice && bob);
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(group_of(alice, {bob}, group));
    ASSERT_EQ(kestrune_client_send_text(alice, group, "before"), 0);
    ASSERT_TRUE(eventually([&] { return holds(bob, group, "before"); }, 20000));
    const Bytes first = key_of(alice, group), b = id_of(bob);
    ASSERT_EQ(kestrune_client_remove_member(alice, conv_id::from(group), user_id::from(b.data())), 0);
    ASSERT_TRUE(eventually([&] { return key_of(alice, group) != first; }, 20000));
    const Bytes out = key_of(alice, group);
    EXPECT_TRUE(eventually([&] { return members(alice, group) == std::set<Bytes>{id_of(alice)}; }, 20000));
    EXPECT_GE(frames_naming(group, id_of(alice)), 1u);
    ASSERT_EQ(kestrune_client_send_text(alice, group, "after bob"), 0);
    ASSERT_TRUE(eventually(
        [&] {
            return locked(alice, [&] {
                ms_msg_view v;
                const uint32_t n = ms_conv_msg_count(alice->config.store, group);
                return n > 0 && ms_msg_at(alice->config.store, group, n - 1, &v) == 0 && v.state == MS_STATE_ACCEPTED;
            });
        },
        20000));
    ASSERT_TRUE(round_trip(bob));
    EXPECT_FALSE(holds(bob, group, "after bob"));
    for (const Bytes &k : keys_of(bob, group))
        EXPECT_NE(k, out) << "bob holds the key made without him";
}

/* Alice makes a new key for the group. Bob gets its box before its vouch
 * (the server holds his envelopes) or the vouch before the box (it holds
 * his conversation information); half of it changes nothing, and after a
 * restart of Bob's program the rest reaches him: the key is his, and he
 * reads Alice's next text. */
TEST_F(ClientGroupTrust, AKeyAndItsVouchCountInEitherOrderAndAcrossARestart) {
    const struct {
        const char *what;
        bool vouch_first;
    } cases[] = {{"the box first", false}, {"the vouch first", true}};
    int round = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string n = std::to_string(round++);
        kestrune_client *alice = device("alice" + n, "alice-" + n, 1);
        kestrune_client *bob = device("bob" + n, "bob-" + n, 1);
        kestrune_client *carol = device("carol" + n, "carol-" + n, 1);
        ASSERT_TRUE(alice && bob && carol);
        uint8_t group[16];
        ASSERT_NO_FATAL_FAILURE(group_of(alice, {bob, carol}, group));
        const Bytes first = key_of(alice, group);
        Bytes bob_device, identity;
        true_keys(bob, bob_device, identity);
        bob_device.resize(32);
        if (k.vouch_first)
            server.hold_conv_info(bob_device);
        else
            server.relay_mode(bob_device, RELAY_HOLD);
        ASSERT_EQ(rekey(alice, group), 0);
        ASSERT_TRUE(eventually(
            [&] { return key_of(alice, group) != first && key_of(carol, group) == key_of(alice, group); }, 20000));
        const Bytes second = key_of(alice, group);
        ASSERT_TRUE(round_trip(bob));
        EXPECT_EQ(key_of(bob, group), first) << "half of the news made the key current";

        free_client(bob);
        bob = device("bob" + n, "bob-" + n, 0);
        ASSERT_NE(bob, nullptr);
        if (k.vouch_first)
            server.hold_conv_info(bob_device, false);
        else
            server.relay_mode(bob_device, RELAY_PASS);
        server.relay_release(bob_device);
        EXPECT_TRUE(eventually([&] { return key_of(bob, group) == second; }, 20000));
        const std::string text = "under the second key " + n;
        ASSERT_EQ(kestrune_client_send_text(alice, group, text.c_str()), 0);
        EXPECT_TRUE(eventually([&] { return holds(bob, group, text); }, 20000));
    }
}

/* Alice makes a new key; its box reaches Bob but both its vouches are lost
 * on the way to him. Her next text under it makes Bob ask the members for
 * the key: Alice answers with her vouch, and Bob takes the key and reads
 * the text. */
TEST_F(ClientGroupTrust, AKeyWhoseVouchWasLostIsAskedForOnceTextsComeUnderIt) {
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(three_in_a_group(alice, bob, carol, group));
    const Bytes first = key_of(alice, group);
    Bytes bob_device, identity;
    true_keys(bob, bob_device, identity);
    bob_device.resize(32);
    server.relay_mode(bob_device, RELAY_DROP);
    ASSERT_EQ(rekey(alice, group), 0);
    ASSERT_TRUE(eventually(
        [&] { return key_of(alice, group) != first && key_of(carol, group) == key_of(alice, group); }, 20000));
    const Bytes second = key_of(alice, group);
    ASSERT_TRUE(round_trip(bob));
    EXPECT_EQ(key_of(bob, group), first);
    server.relay_mode(bob_device, RELAY_PASS);
    const size_t asked = server.received_count(WIRE_FRAME_REQUEST_CONV_KEY);
    ASSERT_EQ(kestrune_client_send_text(alice, group, "under the key bob holds aside"), 0);
    EXPECT_TRUE(eventually([&] { return key_of(bob, group) == second; }, 20000));
    EXPECT_TRUE(eventually([&] { return holds(bob, group, "under the key bob holds aside"); }, 20000));
    EXPECT_GT(server.received_count(WIRE_FRAME_REQUEST_CONV_KEY), asked);
}

}  // namespace
