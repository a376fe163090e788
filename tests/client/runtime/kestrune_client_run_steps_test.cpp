/* The signed-in pass's upkeep steps against the protocol test server over
 * real TLS: conversation keys for member devices and a newly linked own
 * device (only to devices the conversation or the account lists), the
 * direct-message fetch with its back-off, member lists with the join-request
 * counts and the member scan, the instance list with its pictures, and the
 * removal of the store copies set aside at a reset. */
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>

#include "client_session_room.h"
#include "engine_clock.h"
#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_jobs.h"
#include "msg_members.h"
#include "msg_prefs.h"
#include "pair_sessions.h"
#include "q_files.h"
#include "record_codec.h"
#include "rogue_client.h"
#include "wire_codec.h"
#include "wire_frames.h"

namespace {

class ClientRunSteps : public ClientTest {
protected:
    /* The keys of the client's key file. */
    struct Keys {
        device_keys *k = devkeys_new();
        ~Keys() { devkeys_free(k); }
    };
    std::unique_ptr<Keys> keys_of(size_t path_index) {
        auto out = std::make_unique<Keys>();
        EXPECT_EQ(devkeys_load(paths[path_index]->key.c_str(), "correct horse", out->k), 0);
        return out;
    }
    static Bytes uid(kestrune_client *c) {
        kestrune_client_status st = status(c);
        return Bytes(st.user_id.b, st.user_id.b + 16);
    }
    static Bytes rnd(size_t n) {
        Bytes b(n);
        EXPECT_EQ(crypto_random_bytes(b.data(), n), 0);
        return b;
    }
    /* One member of a conversation written into the client's store. */
    struct Member {
        Bytes user, identity, box;
        uint8_t role = 0;
        std::vector<std::array<Bytes, 3>> devices; /* X25519, Ed25519, signature */
    };
    static Member member_of(const DeviceIdentity &d, const Bytes &user, uint8_t role = 0) {
        return Member{user, d.id_pub, d.x_pub, role, {{d.x_pub, d.ed_pub, d.sig}}};
    }
    static Member own_member(kestrune_client *c, const device_keys *k, uint8_t role) {
        Bytes x(k->dh_pub, k->dh_pub + 32), ed(k->sign_pub, k->sign_pub + 32),
            sig(k->identity_sig, k->identity_sig + 64);
        return Member{uid(c), Bytes(k->identity_pub, k->identity_pub + 32), x, role, {{x, ed, sig}}};
    }
    /* A conversation only this client knows (the server never sends its
     * information), with its key unless key is false. */
    static Bytes local_conv(kestrune_client *c, const std::vector<Member> &members, bool key = true) {
        Bytes conv = rnd(16);
        kc_lock_store_write(c); /* a change: after the worker's commit */
        EXPECT_EQ(ms_conv_add(c->config.store, conv.data()), 0);
        if (key) {
            Bytes k = rnd(32);
            EXPECT_EQ(ms_conv_set_key(c->config.store, conv.data(), k.data()), 0);
        }
        Bytes ids, identities, boxes, roles;
        for (const Member &m : members) {
            ids.insert(ids.end(), m.user.begin(), m.user.end());
            identities.insert(identities.end(), m.identity.begin(), m.identity.end());
            boxes.insert(boxes.end(), m.box.begin(), m.box.end());
            roles.push_back(m.role);
        }
        EXPECT_EQ(ms_conv_set_members(c->config.store, conv.data(), ids.data(), identities.data(), boxes.data(),
                                      roles.data(), members.size()),
                  0);
        for (const Member &m : members) {
            Bytes x, ed, sig;
            for (const auto &d : m.devices) {
                x.insert(x.end(), d[0].begin(), d[0].end());
                ed.insert(ed.end(), d[1].begin(), d[1].end());
                sig.insert(sig.end(), d[2].begin(), d[2].end());
            }
            EXPECT_EQ(ms_conv_member_set_devices(c->config.store, conv.data(), m.user.data(), x.data(), ed.data(),
                                                 sig.data(), m.devices.size()),
                      0);
        }
        EXPECT_EQ(ms_flush(c->config.store), 0);
        kc_unlock(c);
        return conv;
    }
    /* Frames 17 the user sent, as (conversation, device ids of tag 51). */
    std::vector<std::pair<Bytes, std::set<Bytes>>> shares(const std::string &user) const {
        std::vector<std::pair<Bytes, std::set<Bytes>>> out;
        for (const Received &r : server.received(WIRE_FRAME_SHARE_KEY)) {
            if (r.user != user) continue;
            const uint8_t *conv = r.frame.fixed(17, 16);
            std::set<Bytes> devices;
            for (const Item *it : r.frame.all(51))
                if (it->value.size() == 112) devices.insert(Bytes(it->value.begin() + 16, it->value.begin() + 32));
            out.emplace_back(conv ? Bytes(conv, conv + 16) : Bytes(), devices);
        }
        return out;
    }
    static Bytes device_id(const Bytes &x, const Bytes &ed) {
        Bytes id(16);
        EXPECT_EQ(device_id_derive(x.data(), ed.data(), id.data()), 0);
        return id;
    }
};

/* A member device asks for a conversation's key: only a device that the
 * conversation lists for that member, signed by the member's identity, gets
 * it, once per connection, in a distribution to every member; own devices,
 * conversations without our key and direct conversations with pairs are
 * left alone. */
TEST_F(ClientRunSteps, ConversationKeysGoOnlyToListedMemberDevices) {
    kestrune_client *a = signed_in("keyowner");
    ASSERT_NE(a, nullptr);
    auto ak = keys_of(0);
    DeviceIdentity b, b_unlisted, c;
    ASSERT_TRUE(DeviceIdentity::make("bee", &b));
    ASSERT_TRUE(b.another_device(&b_unlisted));
    ASSERT_TRUE(DeviceIdentity::make("cee", &c));
    const Bytes b_user = rnd(16), c_user = rnd(16);
    const Member own = own_member(a, ak->k, 1), bm = member_of(b, b_user);
    const Bytes group = local_conv(a, {own, bm}), group2 = local_conv(a, {own, bm});
    const Bytes keyless = local_conv(a, {own, bm}, false);
    const Bytes direct = local_conv(a, {own, bm});
    ASSERT_EQ(
        locked(
            a,
            [&] { return ms_save_ratchet(a->config.store, direct.data(), b.x_pub.data(), (const uint8_t *)"x", 1); }),
        0);

    auto request = [&](const Bytes &conv, const Bytes &user, const DeviceIdentity &d, bool bad_sig = false) {
        Bytes sig = d.sig;
        if (bad_sig) sig[5] ^= 1;
        server.push(
            Target::user_name("keyowner"), WIRE_FRAME_CONV_KEY_REQUEST,
            Writer().put(17, conv).put(14, user).put(3, d.id_pub).put(4, d.x_pub).put(5, d.ed_pub).put(6, sig).bytes());
    };
    DeviceIdentity own_device;
    own_device.id_pub = own.identity;
    own_device.x_pub = own.devices[0][0];
    own_device.ed_pub = own.devices[0][1];
    own_device.sig = own.devices[0][2];
    struct Refused {
        const char *why;
        Bytes conv, user;
        const DeviceIdentity *device;
        bool bad_sig;
    };
    const Refused refused[] = {
        {"not a member", group, c_user, &c, false},
        {"signature does not verify", group, b_user, &b, true},
        {"device not listed for the member", group, b_user, &b_unlisted, false},
        {"our own device", group, uid(a), &own_device, false},
        {"no key held", keyless, b_user, &b, false},
        {"direct conversation with pairs", direct, b_user, &b, false},
    };
    for (const Refused &r : refused)
        request(r.conv, r.user, *r.device, r.bad_sig);
    /* The listed device is answered once; the repeat is not. */
    request(group, b_user, b);
    request(group, b_user, b);
    request(group2, b_user, b); /* comes after everything above */
    const Bytes b_device = device_id(b.x_pub, b.ed_pub);
    ASSERT_TRUE(server.wait_for([&] { return shares("keyowner").size() >= 2; }, 10000));
    std::vector<std::pair<Bytes, std::set<Bytes>>> sent = shares("keyowner");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, group);
    EXPECT_EQ(sent[1].first, group2);
    /* the answer names the whole membership (the server takes it as the
     * member list): our device as well as the asking one */
    const Bytes own_device_id = device_id(own.devices[0][0], own.devices[0][1]);
    for (const auto &s : sent)
        EXPECT_EQ(s.second, (std::set<Bytes>{own_device_id, b_device}));
}

/* A new own device asking for the account's data gets every conversation key
 * we hold, but only once the server's list of the account's devices names
 * it; a device signed by our identity that the account does not list gets
 * nothing. */
TEST_F(ClientRunSteps, LinkedOwnDeviceGetsKeysOnlyWhenTheAccountListsIt) {
    kestrune_client *a = signed_in("linker");
    ASSERT_NE(a, nullptr);
    auto ak = keys_of(0);
    const Member own = own_member(a, ak->k, 1);
    DeviceIdentity peer;
    ASSERT_TRUE(DeviceIdentity::make("peer", &peer));
    const Bytes group = local_conv(a, {own, member_of(peer, rnd(16))});
    const Bytes solo = local_conv(a, {own});

    /* Devices of our account, signed by our identity. */
    DeviceIdentity base, unlisted, added;
    ASSERT_TRUE(DeviceIdentity::make("linker", &base));
    base.id_seed.assign(ak->k->identity_seed, ak->k->identity_seed + 32);
    base.id_pub.assign(ak->k->identity_pub, ak->k->identity_pub + 32);
    ASSERT_TRUE(locked(a, [&] { return a->signin.secrets->auth_key_ready != 0; }));
    base.auth = locked(a, [&] { return Bytes(a->signin.secrets->auth_key, a->signin.secrets->auth_key + 32); });
    ASSERT_TRUE(base.another_device(&unlisted));
    ASSERT_TRUE(base.another_device(&added));
    auto link_request = [&](const DeviceIdentity &d) {
        server.push(Target::user_name("linker"), WIRE_FRAME_LINK_OUT,
                    Writer().put(52, d.device_id).put(4, d.x_pub).put(5, d.ed_pub).put(6, d.sig).bytes());
    };

    const size_t lookups = server.received_count(WIRE_FRAME_LOOKUP_USER);
    link_request(unlisted);
    /* Settled as refused once a fresh own record came back without it. */
    ASSERT_TRUE(
        eventually([&] { return locked(a, [&] { return a->dm.link_state == 0 && a->dm.link_done_count == 1; }); }));
    EXPECT_GT(server.received_count(WIRE_FRAME_LOOKUP_USER), lookups);
    EXPECT_TRUE(shares("linker").empty());

    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    ASSERT_EQ(rc.register_device(added), 3); /* a device added to the account */
    link_request(added);
    ASSERT_TRUE(server.wait_for([&] { return shares("linker").size() >= 2; }, 10000));
    const Bytes own_id = device_id(own.devices[0][0], own.devices[0][1]);
    std::set<Bytes> convs;
    for (const auto &s : shares("linker")) {
        convs.insert(s.first);
        EXPECT_TRUE(s.second.count(added.device_id)) << "the new device is in every share";
        EXPECT_TRUE(s.second.count(own_id));
        EXPECT_FALSE(s.second.count(unlisted.device_id));
    }
    EXPECT_EQ(convs, (std::set<Bytes>{group, solo}));
    EXPECT_TRUE(
        eventually([&] { return locked(a, [&] { return a->dm.link_state == 0 && a->dm.link_done_count == 2; }); }));
}

/* The server can make any key box fail to open: such a box does not make
 * the device ask its other devices for their data (only its first sign-in
 * does, with a fresh value that the answer must be signed over). */
TEST_F(ClientRunSteps, AKeyBoxThatDoesNotOpenAsksNoOtherDeviceForData) {
    kestrune_client *a = signed_in("asker");
    ASSERT_NE(a, nullptr);
    auto ak = keys_of(0);
    const Bytes group = local_conv(a, {own_member(a, ak->k, 1)});
    auto asked = [&] {
        size_t n = 0;
        for (const Received &r : server.received(WIRE_FRAME_REQUEST_KEY_BUNDLE))
            n += r.user == "asker";
        return n;
    };
    ASSERT_TRUE(server.wait_for([&] { return asked() == 1; }, 10000)) << "a device's first sign-in asks";
    for (uint64_t mark = 51; mark <= 53; mark++) {
        server.push(
            Target::user_name("asker"), WIRE_FRAME_CONV_INFO,
            Writer().put(WIRE_TAG_CONV, group).put(WIRE_TAG_SEALED_KEY, rnd(80)).u64(WIRE_TAG_READ_MARK, mark).bytes());
        /* the pass that read the box has ended once the next one is read */
        ASSERT_TRUE(eventually(
            [&] { return locked(a, [&] { return ms_conv_read_upto(a->config.store, group.data()) == mark; }); }));
    }
    EXPECT_EQ(asked(), 1u);
}

/* A direct conversation whose peer lists a device we have no pair with:
 * the fetch asks for the peer's prekeys by user id and opens the pair; a
 * device the server does not publish backs the fetch off (5 s, doubling). */
TEST_F(ClientRunSteps, DirectMessageFetchOpensMissingPairsAndBacksOff) {
    kestrune_client *b = signed_in("dmpeer");
    ASSERT_NE(b, nullptr);
    auto bk = keys_of(0);
    kestrune_client *a = signed_in("dmowner");
    ASSERT_NE(a, nullptr);
    auto ak = keys_of(1);
    /* B's real device, then one signed by B's identity that the server never saw. */
    Bytes fx = rnd(32), fed = rnd(32), fsig(64);
    ASSERT_EQ(device_keys_sign(bk->k->identity_seed, fx.data(), fed.data(), fsig.data()), 0);
    Member bm{
        uid(b), Bytes(bk->k->identity_pub, bk->k->identity_pub + 32), Bytes(bk->k->dh_pub, bk->k->dh_pub + 32), 0, {}};
    const Bytes b1(bk->k->dh_pub, bk->k->dh_pub + 32);
    bm.devices.push_back(
        {b1, Bytes(bk->k->sign_pub, bk->k->sign_pub + 32), Bytes(bk->k->identity_sig, bk->k->identity_sig + 64)});
    bm.devices.push_back({fx, fed, fsig});
    const size_t lookups_before = server.received_count(WIRE_FRAME_LOOKUP_USER);
    const Bytes dm = local_conv(a, {own_member(a, ak->k, 0), bm});
    /* An envelope that waited for a pair makes the conversation one to fetch for. */
    stage_waiting_for_pair(a, dm.data());

    ASSERT_TRUE(eventually(
        [&] { return locked(a, [&] { return ms_has_ratchet(a->config.store, dm.data(), b1.data()) == 1; }); }));
    bool by_id = false;
    const std::vector<Received> lookups = server.received(WIRE_FRAME_LOOKUP_USER);
    for (size_t i = lookups_before; i < lookups.size(); i++)
        if (lookups[i].user == "dmowner" && lookups[i].frame.fixed(14, 16))
            by_id = by_id || Bytes(lookups[i].frame.fixed(14, 16), lookups[i].frame.fixed(14, 16) + 16) == uid(b);
    EXPECT_TRUE(by_id);
    /* The unpublished device: one more fetch, then a 5 s back-off. */
    ASSERT_TRUE(eventually([&] { return locked(a, [&] { return a->dm.dm_fetch_retries >= 1; }); }, 15000));
    kc_lock(a);
    EXPECT_EQ(a->dm.dm_fetch_retries, 1u);
    EXPECT_EQ(a->dm.dm_fetch_pending, 0u);
    EXPECT_EQ(Bytes(a->dm.dm_fetch_device, a->dm.dm_fetch_device + 32), fx);
    /* A retry is set, no further off than the first back-off step. A bound
     * on the deadline the worker stored, not on how long anything took: a
     * slow machine only moves the clock closer to it. */
    EXPECT_NE(a->dm.dm_fetch_retry_ms, 0u);
    EXPECT_LE(a->dm.dm_fetch_retry_ms, engine_mono_ms() + KC_DM_RETRY_BASE_MS);
    kc_unlock(a);
}

/* Member-list replies: the entry count becomes the conversation's
 * join-request count; the entries fill the interface's slot only when it
 * waits for that conversation (or for a list when the reply names none);
 * the scan asks only for conversations we administer or moderate; the end
 * of a connection clears the waiting flag that would hold the scan. */
TEST_F(ClientRunSteps, MemberListsFillTheSlotAndTheJoinCounts) {
    ASSERT_NE(signed_in("firstuser"), nullptr); /* the server's administrator */
    kestrune_client *a = signed_in("moderator");
    ASSERT_NE(a, nullptr);
    auto ak = keys_of(1);
    DeviceIdentity x, y;
    ASSERT_TRUE(DeviceIdentity::make("xx", &x));
    ASSERT_TRUE(DeviceIdentity::make("yy", &y));
    const Member xm = member_of(x, rnd(16)), ym = member_of(y, rnd(16));
    const Bytes admin = local_conv(a, {own_member(a, ak->k, 1), xm, ym});
    const Bytes mod = local_conv(a, {own_member(a, ak->k, 2), xm, ym});
    const Bytes plain = local_conv(a, {own_member(a, ak->k, 0), xm});
    /* They came after the first scan: a change of members starts another,
     * which asks for the two conversations we run, not the plain one. */
    server.push(Target::user_name("moderator"), WIRE_FRAME_MEMBERS_CHANGED, Bytes());
    auto scanned = [&] {
        std::set<Bytes> out;
        for (const Received &r : server.received(WIRE_FRAME_REQUEST_MEMBERS))
            if (r.user == "moderator" && r.frame.fixed(17, 16))
                out.insert(Bytes(r.frame.fixed(17, 16), r.frame.fixed(17, 16) + 16));
        return out;
    };
    ASSERT_TRUE(server.wait_for([&] { return scanned().size() >= 2; }, 15000));
    EXPECT_EQ(scanned(), (std::set<Bytes>{admin, mod}));

    const Bytes u1 = rnd(16), u2 = rnd(16), u3 = rnd(16);
    auto reply = [&](const Bytes *conv, std::vector<Bytes> users, const Bytes &reset) {
        Writer w;
        if (conv) w.put(17, *conv);
        for (const Bytes &u : users)
            w.put(14, u).put(4, rnd(32));
        w.put(92, reset);
        server.set_reply(32, 153, w.bytes());
    };
    auto ask = [&](const Bytes &conv) { ASSERT_EQ(kestrune_client_request_members(a, conv.data()), 0); };
    struct Case {
        const char *name;
        const Bytes *waited, *named; /* named NULL: the reply names none */
        size_t entries;
        bool fills;
        const Bytes *counted; /* the conversation whose count shows the reply arrived */
    };
    const Case cases[] = {
        {"reply for the awaited conversation", &admin, &admin, 2, true, &admin},
        {"reply for another conversation", &mod, &plain, 3, false, &plain},
        {"reply that names no conversation", &mod, nullptr, 1, true, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Bytes> users = {u1, u2, u3};
        users.resize(k.entries);
        reply(k.named, users, u2);
        ask(*k.waited);
        if (k.counted) {
            ASSERT_TRUE(eventually([&] { return kestrune_client_join_requests(a, k.counted->data()) == k.entries; }));
        }
        if (k.fills) {
            ASSERT_TRUE(eventually([&] { return kestrune_client_member_list_ready(a) != 0; }));
            kestrune_member_entry got[4];
            ASSERT_EQ(kestrune_client_get_member_list(a, got, 4), k.entries);
            for (size_t i = 0; i < k.entries; i++) {
                EXPECT_EQ(Bytes(got[i].user_id.b, got[i].user_id.b + 16), users[i]);
                EXPECT_EQ(kestrune_client_member_was_reset(a, users[i].data()), users[i] == u2 ? 1 : 0);
            }
            EXPECT_EQ(locked(a, [&] { return a->api.members_waiting; }), 0u);
        } else {
            EXPECT_EQ(kestrune_client_member_list_ready(a), 0);
        }
    }
    /* Waiting for an answer the connection loses: the flag is cleared, so
     * the scan it holds goes on after the next sign-in. */
    server.hold_replies(WIRE_FRAME_REQUEST_MEMBERS);
    ask(admin);
    ASSERT_TRUE(eventually([&] { return locked(a, [&] { return a->queue.queue_count; }) == 0; }));
    EXPECT_EQ(locked(a, [&] { return a->api.members_waiting; }), 1u);
    server.drop(Target::user_name("moderator"));
    ASSERT_TRUE(eventually([&] { return locked(a, [&] { return a->api.members_waiting; }) == 0; }));
}

/* The instance list is asked for after sign-in and copied; a picture that
 * is missing is asked for and written; one on disk with the listed digest is
 * not asked for again; a changed list is asked for again. */
TEST_F(ClientRunSteps, InstanceListAndMissingPicturesAreFetched) {
    const Bytes image = rnd(300), kept_image = rnd(200);
    instance_descriptor fresh{}, kept{};
    memcpy(fresh.id.b, rnd(16).data(), 16);
    memcpy(kept.id.b, rnd(16).data(), 16);
    snprintf(fresh.name, sizeof fresh.name, "%s", "Fresh");
    snprintf(kept.name, sizeof kept.name, "%s", "Kept");
    uint8_t digest[64];
    ASSERT_EQ(crypto_blake2b512(image.data(), image.size(), digest), 0);
    fresh.has_image = 1;
    memcpy(fresh.image_digest, digest, 32);
    ASSERT_EQ(crypto_blake2b512(kept_image.data(), kept_image.size(), digest), 0);
    kept.has_image = 1;
    memcpy(kept.image_digest, digest, 32);
    Bytes payload(4096);
    tlv_writer w;
    tlv_writer_init(&w, payload.data(), payload.size());
    ASSERT_EQ(descriptor_encode(&w, &fresh), 0);
    ASSERT_EQ(descriptor_encode(&w, &kept), 0);
    size_t n = 0;
    ASSERT_EQ(tlv_writer_finish(&w, &n), WIRE_OK);
    payload.resize(n);
    server.seed_directory(payload);
    server.seed_instance(Bytes(fresh.id.b, fresh.id.b + 16), {}, image);
    server.seed_instance(Bytes(kept.id.b, kept.id.b + 16), {}, kept_image);
    /* The kept picture is already on disk. */
    const std::string pictures = dir.file("instavatars");
    ASSERT_EQ(mkdir(pictures.c_str(), 0700), 0);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", kept.id.b[i]);
    const std::string kept_path = pictures + "/" + hex + ".png";
    ASSERT_EQ(q_file_write_atomic(kept_path.c_str(), kept_image.data(), kept_image.size()), 1);

    kestrune_client *a = signed_in("instances");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(eventually([&] { return kestrune_client_directory_count(a) == 2; }));
    EXPECT_GE(kestrune_client_directory_generation(a), 1u);
    char path[4096];
    ASSERT_EQ(kestrune_client_instance_avatar_path(a, fresh.id.b, path, sizeof path), 0);
    ASSERT_TRUE(eventually([&] {
        unsigned char *bytes = nullptr;
        size_t len = 0;
        bool same = q_file_read_bounded(path, 1 << 16, &bytes, &len) && Bytes(bytes, bytes + len) == image;
        free(bytes);
        return same;
    }));
    std::set<Bytes> asked;
    for (const Received &r : server.received(WIRE_FRAME_REQUEST_INSTANCE_IMAGE))
        if (r.frame.fixed(56, 16)) asked.insert(Bytes(r.frame.fixed(56, 16), r.frame.fixed(56, 16) + 16));
    EXPECT_EQ(asked, std::set<Bytes>{Bytes(fresh.id.b, fresh.id.b + 16)});

    const size_t lists = server.received_count(WIRE_FRAME_REQUEST_DIRECTORY);
    server.push(Target::user_name("instances"), WIRE_FRAME_DIRECTORY_CHANGED, Bytes());
    EXPECT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_REQUEST_DIRECTORY) > lists; }, 10000));
}

/* The copies of the store set aside at a reset or a recreate are removed
 * once the client is signed in and the server answered its first refresh. */
TEST_F(ClientRunSteps, StoreCopiesSetAsideAreRemovedAfterSignIn) {
    kestrune_client_config cfg = config("tidy");
    for (const char *suffix : {".pre-reset", ".pre-recreate"}) {
        const std::string d = std::string(cfg.store_path) + suffix;
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((d + "/inner").c_str(), 0700), 0);
        ASSERT_EQ(q_file_write_atomic((d + "/inner/msgs").c_str(), "x", 1), 1);
    }
    kestrune_client *a = start(cfg);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(wait_status(a, KC_STATUS_SIGNED_IN));
    struct stat st;
    EXPECT_TRUE(eventually([&] {
        return stat((std::string(cfg.store_path) + ".pre-reset").c_str(), &st) != 0 &&
               stat((std::string(cfg.store_path) + ".pre-recreate").c_str(), &st) != 0;
    }));
    EXPECT_EQ(stat(cfg.store_path, &st), 0); /* the store itself stays */
}

/* The presence copy across a lost connection: who was online is offline,
 * last seen then; the next connection's news replaces the online flags and
 * raises the times of the users it names, and makes room in a full copy
 * among the users only the earlier connection named. */
TEST_F(ClientRunSteps, PresenceCopyAcrossALostConnection) {
    kestrune_client *a = signed_in("watcher");
    ASSERT_NE(a, nullptr);
    auto id = [](int n) { return Bytes(16, (uint8_t)n); };
    auto presence = [&](int n, bool online, uint64_t seen) {
        Writer w;
        w.put(14, id(n)).u8(22, online ? 1 : 0);
        if (seen) w.u64(16, seen);
        server.push(Target::user_name("watcher"), WIRE_FRAME_PRESENCE, w.bytes());
    };
    struct Entry {
        int online = -1;
        uint64_t seen = 0;
    };
    auto entry = [&](int n) {
        return locked(a, [&] {
            Entry e;
            for (uint32_t i = 0; i < a->presence.presence_count; i++)
                if (a->presence.presence_ids[i].is(id(n).data()))
                    e = {a->presence.presence_online[i], a->presence.presence_seen[i]};
            return e;
        });
    };
    auto count = [&] { return locked(a, [&] { return a->presence.presence_count; }); };
    /* A full copy: users 1 to 127 online, 128 offline since a given time. */
    for (int n = 1; n <= 127; n++)
        presence(n, true, 0);
    presence(128, false, 1000);
    ASSERT_TRUE(eventually([&] { return count() == KC_PRESENCE_MAX; }, 20000));
    ASSERT_TRUE(eventually([&] { return entry(127).online == 1; }, 20000));

    const uint64_t before = engine_wall_ms() / 1000;
    const size_t sign_ins = server.connect_times("watcher").size();
    server.drop(Target::user_name("watcher"));
    ASSERT_TRUE(eventually([&] { return server.connect_times("watcher").size() > sign_ins; }));
    ASSERT_TRUE(wait_status(a, KC_STATUS_SIGNED_IN));
    const Entry was_online = entry(5), was_offline = entry(128);
    EXPECT_EQ(was_online.online, 0);
    EXPECT_GE(was_online.seen, before);
    EXPECT_LE(was_online.seen, engine_wall_ms() / 1000);
    EXPECT_EQ(was_offline.online, 0);
    EXPECT_EQ(was_offline.seen, 1000u) << "an offline user's time stays";

    /* The new connection names user 5 online and a user the copy has no
     * room for. */
    presence(5, true, 0);
    presence(200, true, 0);
    ASSERT_TRUE(eventually([&] { return entry(200).online == 1 && entry(5).online == 1; }, 20000));
    EXPECT_EQ(entry(5).seen, was_online.seen);
    EXPECT_EQ(count(), (uint32_t)KC_PRESENCE_MAX);
    /* A time only raises what is known. */
    presence(128, false, 500);
    presence(5, false, was_online.seen + 60);
    ASSERT_TRUE(eventually([&] { return entry(5).online == 0; }, 20000));
    EXPECT_EQ(entry(5).seen, was_online.seen + 60);
    EXPECT_EQ(entry(128).seen, 1000u);
}

}  // namespace

namespace {

/* A password reset with the recovery key leaves the escrowed keys to be
 * opened with it: after the next sign-in the typed-key restore runs. */
TEST_F(ClientRunSteps, RecoveryResetOpensTheEscrowAfterSignIn) {
    kestrune_client *first = signed_in("recoverer");
    ASSERT_NE(first, nullptr);
    auto k = keys_of(0);
    ASSERT_TRUE(k->k->has_recovery_key);
    /* the server holds the escrow under the recovery key */
    ASSERT_TRUE(eventually([&] { return locked(first, [&] { return first->jobs.escrow_verified != 0; }); }, 15000));
    char text[RECOVERY_TEXT_SIZE];
    ASSERT_EQ(recovery_key_format(k->k->recovery_key, text), 0);
    free_client(first);
    kestrune_client_config cfg = config("recoverer", 0);
    cfg.key_file = paths[0]->key.c_str();
    cfg.store_path = paths[0]->store.c_str();
    cfg.recovery_key_text = text;
    cfg.password = "a new password";
    kestrune_client *c = start(cfg);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN, 15000)) << status(c).text;
    EXPECT_TRUE(eventually([&] { return locked(c, [&] { return c->jobs.typed_restore_result == 1; }); }, 15000))
        << locked(c, [&] { return c->jobs.typed_restore_result; });
}

}  // namespace

namespace {

/* Two devices of one account that share a direct conversation with pairs:
 * the device whose key sorts lower opens the pair with the other (its own
 * record is looked up again first when it does not list the other yet). */
TEST_F(ClientRunSteps, OwnDevicesOpenPairsWithEachOtherInDirectConversations) {
    kestrune_client *first = signed_in("twodev");
    ASSERT_NE(first, nullptr);
    kestrune_client_config cfg = config("twodev", 0);
    const std::string key2 = dir.file("twodev-2.key"), pin2 = dir.file("twodev-2.pin"), store2 = dir.file("twodev-2");
    cfg.key_file = key2.c_str();
    cfg.pin_file = pin2.c_str();
    cfg.store_path = store2.c_str();
    kestrune_client *second = start(cfg);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(wait_status(second, KC_STATUS_SIGNED_IN)) << status(second).text;
    auto k1 = keys_of(0);
    auto k2 = std::make_unique<Keys>();
    ASSERT_EQ(devkeys_load(key2.c_str(), "correct horse", k2->k), 0);
    const bool first_lower = memcmp(k1->k->dh_pub, k2->k->dh_pub, 32) < 0;
    kestrune_client *lower = first_lower ? first : second;
    const device_keys *lk = first_lower ? k1->k : k2->k, *hk = first_lower ? k2->k : k1->k;
    /* Our member entry lists both devices; the peer has a pair already. */
    Member own = own_member(lower, lk, 0);
    own.devices.push_back({Bytes(hk->dh_pub, hk->dh_pub + 32), Bytes(hk->sign_pub, hk->sign_pub + 32),
                           Bytes(hk->identity_sig, hk->identity_sig + 64)});
    DeviceIdentity peer;
    ASSERT_TRUE(DeviceIdentity::make("dmpeer", &peer));
    const Bytes dm = local_conv(lower, {own, member_of(peer, rnd(16))});
    ASSERT_EQ(locked(lower,
                     [&] {
                         return ms_save_ratchet(lower->config.store, dm.data(), peer.x_pub.data(), (const uint8_t *)"x",
                                                1);
                     }),
              0);
    /* A pass before the conversation existed found nothing to open and put
     * the next self-sync five minutes away: that time has come. */
    stage_self_sync_due(lower);
    EXPECT_TRUE(eventually(
        [&] { return locked(lower, [&] { return ms_has_ratchet(lower->config.store, dm.data(), hk->dh_pub) == 1; }); },
        15000))
        << (first_lower ? "the first device" : "the added device");
    EXPECT_EQ(locked(lower, [&] { return (int)lower->own.own_device_count; }), 2);
}

}  // namespace
