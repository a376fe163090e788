/* What delivered contents do, against the protocol test server: who may
 * change what (the rogue table), the newest change winning over history pages,
 * replays and restarts, notifications and previews, and the live mark that a
 * bad envelope holds back for at most three syncs. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "client_session.h"
#include "content_codec.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "envelope.h"
#include "group_member_support.h"
#include "key_costs.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_store.h"
#include "msg_unreadable.h"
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

Bytes sealed_to(const uint8_t *pub, const Bytes &plain) {
    Bytes out(plain.size() + 48);
    size_t n = 0;
    EXPECT_EQ(crypto_seal(pub, plain.data(), plain.size(), out.data(), out.size(), &n), 0);
    out.resize(n);
    return out;
}

Bytes encoded(size_t (*enc)(const char *, size_t, uint8_t *, size_t), const std::string &t) {
    Bytes c(t.size() + 64);
    c.resize(enc(t.data(), t.size(), c.data(), c.size()));
    return c;
}
Bytes text(const std::string &t) { return encoded(content_encode_text, t); }
Bytes notice(const std::string &t) { return encoded(content_encode_notice, t); }
Bytes rename_to(const std::string &t) { return encoded(content_encode_rename, t); }
Bytes profile(const std::string &name) {
    Bytes c(name.size() + 64);
    c.resize(content_encode_profile(name.data(), name.size(), "about", 5, c.data(), c.size()));
    return c;
}
Bytes edit(const Bytes &author, uint64_t id, const std::string &t) {
    Bytes c(t.size() + 64);
    c.resize(content_encode_edit(author.data(), id, t.data(), t.size(), c.data(), c.size()));
    return c;
}
Bytes del(const Bytes &author, uint64_t id) {
    Bytes c(64);
    c.resize(content_encode_delete(author.data(), id, c.data(), c.size()));
    return c;
}
Bytes picture(const char *file_name) {
    media_desc m;
    memset(&m, 0, sizeof(m));
    strcpy(m.mime_type, "image/png");
    strcpy(m.file_name, file_name);
    Bytes c(4096);
    c.resize(content_encode_avatar(&m, c.data(), c.size()));
    return c;
}
Bytes react(const Bytes &author, uint64_t id, const char *name) {
    Bytes c(96);
    c.resize(content_encode_reaction(author.data(), id, 1, name, c.data(), c.size()));
    return c;
}

class SessionDeliverTest : public ServerTest {
protected:
    testsupport::CheapPasswords cheap_passwords;
    std::string dir, pin, port;
    device_keys *keys = nullptr;
    ms_store *store = nullptr;
    cs_session *s = nullptr;
    Bytes own;
    const Bytes key = Bytes(32, 0x42);
    const Bytes bob = Bytes(16, 0xb0), mod = Bytes(16, 0xb1), stranger = Bytes(16, 0x77);
    /* The devices that sign what they send under the key: ours, another of
     * our user's (which vouches for the key of each conversation), and one
     * each of bob, mod and the stranger. */
    Member me, me2, bob_m = Member::make(bob), mod_m = Member::make(mod), stranger_m = Member::make(stranger);
    uint64_t seq = 1000;
    int catch_up_follows = 0;
    void (*between_frames)(void *, cs_session *) = nullptr;
    void *between_frames_user = nullptr;

    void SetUp() override {
        ServerTest::SetUp();
        char tmpl[] = "/tmp/kestrune-deliver-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pin = dir + "/server.pin";
        port = std::to_string(server.port());
        keys = devkeys_new();
        ASSERT_EQ(devkeys_generate(nullptr, keys), 0);
        kestrune_cs_params p = params();
        p.create_account = 1;
        cs_session *r = kestrune_cs_new(&p);
        ASSERT_NE(r, nullptr);
        step(r, [&] { return kestrune_cs_is_final(kestrune_cs_state(r)); });
        ASSERT_EQ(kestrune_cs_state(r), (uint32_t)CS_STATE_CREATED);
        kestrune_cs_free(r);
        sign_in();
        own = bytes_of(kestrune_cs_user_id(s), 16);
        me = Member::of(own, keys);
        me2 = Member::make(own, me.identity_seed());
        ASSERT_TRUE(me.ok() && me2.ok() && bob_m.ok() && mod_m.ok() && stranger_m.ok());
    }
    void TearDown() override {
        kestrune_cs_free(s);
        ms_close(store);
        devkeys_free(keys);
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
        p.store = store;
        p.catch_up_follows = catch_up_follows;
        p.between_frames = between_frames;
        p.between_frames_user = between_frames_user;
        return p;
    }
    /* A new session on the store (opened when closed); its sign-in. */
    void sign_in() {
        kestrune_cs_free(s);
        if (!store) store = ms_open((dir + "/store").c_str(), keys);
        ASSERT_NE(store, nullptr);
        kestrune_cs_params p = params();
        s = kestrune_cs_new(&p);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(step(s, [&] { return kestrune_cs_state(s) == CS_STATE_SIGNED_IN; }));
    }
    void restart() {
        kestrune_cs_free(s);
        s = nullptr;
        ms_close(store);
        store = nullptr;
        sign_in();
    }
    template <class P>
    bool step(cs_session *x, P pred, int timeout_ms = 10000) {
        uint64_t end = real_ms() + (uint64_t)timeout_ms;
        while (real_ms() < end) {
            if (pred()) return true;
            kestrune_cs_step(x);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return false;
    }
    /* A conversation of the given kind (0 direct, 1 group, 2 channel) with
     * us, bob (role 0, or bob_role: 1 when bob made it) and, outside a
     * direct one, mod (role 1), its key vouched for by another device of
     * ours. */
    void conversation(const Bytes &conv, uint8_t kind, uint8_t bob_role = 0) {
        Writer w;
        w.put(WIRE_TAG_CONV, conv).put(WIRE_TAG_SEALED_KEY, sealed_to(keys->dh_pub, key)).u8(WIRE_TAG_CONV_KIND, kind);
        w.put(WIRE_TAG_MEMBER, own)
            .put(WIRE_TAG_IDENTITY_KEY, bytes_of(keys->identity_pub, 32))
            .put(WIRE_TAG_MEMBER_DEVICE, me.device_item())
            .put(WIRE_TAG_MEMBER_DEVICE, me2.device_item());
        w.put(WIRE_TAG_MEMBER, bob)
            .put(WIRE_TAG_IDENTITY_KEY, bob_m.identity())
            .u8(WIRE_TAG_MEMBER_LEVEL, bob_role)
            .put(WIRE_TAG_MEMBER_DEVICE, bob_m.device_item());
        if (kind != 0)
            w.put(WIRE_TAG_MEMBER, mod)
                .put(WIRE_TAG_IDENTITY_KEY, mod_m.identity())
                .u8(WIRE_TAG_MEMBER_LEVEL, ROLE_ADMIN)
                .put(WIRE_TAG_MEMBER_DEVICE, mod_m.device_item());
        server.push(Target::user_name("alice"), WIRE_FRAME_CONV_INFO, w.bytes());
        ASSERT_TRUE(step(s, [&] { return ms_conv_member_count(store, conv.data()) == (kind ? 3u : 2u); }));
        vouch(conv, kind ? std::vector<Bytes>{own, bob, mod} : std::vector<Bytes>{own, bob});
    }
    /* Another device of ours vouches for the key, made for these members
     * (without a sequence: the marks the tests set stay theirs). */
    void vouch(const Bytes &conv, const std::vector<Bytes> &members) {
        server.push(Target::user_name("alice"), WIRE_FRAME_DELIVERY,
                    Writer()
                        .put(WIRE_TAG_ENVELOPE, me2.envelope(key, conv, 900000 + seq, 1700000000000ull,
                                                             me2.vouch(conv, key, members), true))
                        .bytes());
        ASSERT_TRUE(step(s, [&] {
            uint8_t k[32];
            return ms_conv_key(store, conv.data(), k) == 1 && bytes_of(k, 32) == key;
        }));
    }
    /* The device that signs what the sender sends. */
    const Member &device_of(const Bytes &sender) const {
        return sender == bob ? bob_m : sender == mod ? mod_m : sender == own ? me : stranger_m;
    }
    /* One envelope of the sender (signed by signer, else by the sender's
     * device) under the key. */
    Bytes conv_envelope(const Bytes &conv, const Bytes &sender, uint64_t id, const Bytes &content,
                        const Member *signer = nullptr) const {
        return (signer ? *signer : device_of(sender)).envelope(key, conv, id, 1700000000000ull + id, content);
    }
    /* Pushes one envelope (live 137, or 170 from history) and waits until it
     * was handled: its sequence reached the mark, or for history the next
     * live envelope did. */
    void deliver(const Bytes &conv, const Bytes &sender, uint64_t id, const Bytes &content, bool history = false,
                 uint64_t at = 0, const Member *signer = nullptr) {
        uint64_t n = at ? at : ++seq;
        server.push(Target::user_name("alice"), history ? 170 : 137,
                    Writer()
                        .u64(WIRE_TAG_SEQUENCE, n)
                        .put(WIRE_TAG_ENVELOPE, conv_envelope(conv, sender, id, content, signer))
                        .bytes());
        if (history) return;
        ASSERT_TRUE(step(s, [&] { return ms_conv_sync_mark(store, conv.data()) >= n; }));
    }
    /* Waits until every frame pushed so far was handled. */
    void settle(const Bytes &conv) { deliver(conv, bob, 999999, Bytes()); }
    std::string text_of(const Bytes &conv, const Bytes &sender, uint64_t id, uint8_t *type = nullptr) {
        static ms_msg_view v;
        if (ms_msg_find(store, conv.data(), sender.data(), id, &v) != 0) return "<none>";
        if (type) *type = v.type;
        return std::string(v.text, v.text_len);
    }
    std::string title(const Bytes &conv) {
        char t[64] = {0};
        (void)ms_conv_title(store, conv.data(), t, sizeof(t));
        return t;
    }
};

}  // namespace

TEST_F(SessionDeliverTest, WhoMayChangeWhat) {
    const Bytes group(16, 0x91), channel(16, 0x92), direct(16, 0x93);
    /* Direct as the server records them: one the user started after
     * looking bob up (named "bob" here), one bob made that the user named
     * after looking bob up, and one bob made that the user never named (a
     * group of two, which its maker names). */
    const Bytes looked_up(16, 0x95), named(16, 0x96), pair(16, 0x97);
    conversation(group, 1);
    conversation(channel, 2);
    conversation(direct, 0);
    conversation(looked_up, 0);
    conversation(named, 0, 1);
    conversation(pair, 0, 1);
    ASSERT_EQ(ms_conv_set_name(store, looked_up.data(), "bob"), 0);
    ASSERT_EQ(ms_conv_set_name(store, named.data(), "bob"), 0);
    auto direct_titled = [&](const Bytes &conv, const std::string &want) {
        return title(conv) == want && ms_conv_kind(store, conv.data()) == (want.empty() ? CONV_DIRECT : CONV_GROUP);
    };
    ASSERT_EQ(ms_set_profile(store, "Alice", "mine"), 0);
    Bytes prefixed(33, 14);
    memcpy(prefixed.data() + 1, keys->dh_pub, 32);
    Bytes own_profile = profile("Mallory");
    prefixed.insert(prefixed.end(), own_profile.begin(), own_profile.end());

    struct row {
        const char *what;
        Bytes conv, sender;
        uint64_t id;
        Bytes content;
        std::function<bool()> holds;
    };
    const std::vector<row> rows = {
        {"channel rename by role 0: ignored", channel, bob, 1, rename_to("Bob's"),
         [&] { return title(channel) == ""; }},
        {"channel rename by role 1: applied", channel, mod, 2, rename_to("News"),
         [&] { return title(channel) == "News"; }},
        {"group rename by a member: applied", group, bob, 3, rename_to("Team"), [&] { return title(group) == "Team"; }},
        {"group rename by a stranger: ignored", group, stranger, 4, rename_to("Mine"),
         [&] { return title(group) == "Team"; }},
        {"direct rename by the peer: ignored, still direct", direct, bob, 19, rename_to("alice"),
         [&] { return direct_titled(direct, ""); }},
        {"rename of a looked-up direct chat by the peer: ignored", looked_up, bob, 20, rename_to("alice"),
         [&] { return direct_titled(looked_up, ""); }},
        {"rename of a looked-up direct chat by its maker: ignored", named, bob, 21, rename_to("alice"),
         [&] { return direct_titled(named, ""); }},
        {"a group of two named by its maker: applied", pair, bob, 22, rename_to("Project"),
         [&] { return direct_titled(pair, "Project"); }},
        {"member profile in a group: names that member only", group, bob, 5, profile("Bobby"),
         [&] {
             char name[65], about[129];
             uint8_t c[16];
             return ms_conv_member_name(store, group.data(), bob.data(), name, sizeof name) == 1 &&
                    std::string(name) == "Bobby" &&
                    ms_conv_peer_profile(store, group.data(), name, sizeof name, about, sizeof about) == 0 &&
                    kestrune_cs_take_profile_change(s, c) == 1 && bytes_of(c, 16) == group;
         }},
        {"peer profile in a direct conversation: applied and queued", direct, bob, 6, profile("Bobby"),
         [&] {
             char name[65], about[129];
             uint8_t c[16];
             return ms_conv_peer_profile(store, direct.data(), name, sizeof name, about, sizeof about) >= 0 &&
                    std::string(name) == "Bobby" && kestrune_cs_take_profile_change(s, c) == 1 &&
                    bytes_of(c, 16) == direct && kestrune_cs_conv_change_count(s) >= 3;
         }},
        {"own profile through the own-device prefix: ignored", group, own, 7, prefixed,
         [&] {
             char name[65], about[129];
             return ms_profile(store, name, sizeof name, about, sizeof about) == 0 && std::string(name) == "Alice" &&
                    kestrune_cs_own_profile_change_count(s) == 0;
         }},
        {"text from a stranger: not stored", group, stranger, 8, text("forged"),
         [&] { return text_of(group, stranger, 8) == "<none>"; }},
        {"text from bob: stored and notified", group, bob, 10, text("hello **alice**"),
         [&] {
             kestrune_notification n;
             return text_of(group, bob, 10) == "hello **alice**" && kestrune_cs_take_notification(s, &n) == 1 &&
                    std::string(n.preview) == "hello alice" && bytes_of(n.sender.b, 16) == bob && n.type == 1;
         }},
        {"edit by another than the author: ignored", group, mod, 11, edit(bob, 10, "mod was here"),
         [&] { return text_of(group, bob, 10) == "hello **alice**"; }},
        {"edit by the author: applied", group, bob, 12, edit(bob, 10, "hello again"),
         [&] { return text_of(group, bob, 10) == "hello again"; }},
        {"notice: stored, not notified", group, bob, 13, notice("joined"),
         [&] { return text_of(group, bob, 13) == "joined" && kestrune_cs_take_notification(s, nullptr) == 0; }},
        {"own text from another device: stored, not notified", group, own, 14, text("mine"),
         [&] { return text_of(group, own, 14) == "mine" && kestrune_cs_take_notification(s, nullptr) == 0; }},
        {"reaction: applied", group, mod, 15, react(bob, 10, "thumbs_up"),
         [&] {
             ms_reaction_count rc[4];
             return ms_msg_reactions(store, group.data(), bob.data(), nullptr, 10, own.data(), rc, 4) == 1 &&
                    rc[0].count == 1;
         }},
        {"delete of bob's message by a stranger: ignored", group, stranger, 16, del(bob, 10),
         [&] { return text_of(group, bob, 10) == "hello again"; }},
        {"delete by a moderator: applied", group, mod, 18, del(bob, 10),
         [&] {
             uint8_t type = 0;
             text_of(group, bob, 10, &type);
             return type == CONTENT_DELETE;
         }},
    };
    for (const row &r : rows) {
        deliver(r.conv, r.sender, r.id, r.content);
        EXPECT_TRUE(r.holds()) << r.what;
    }
}

/* A voice message at a rate voice is never recorded at (a second of
 * samples played for hours at 1 Hz) and a link preview whose address a tap
 * would open as a conversation or as no web page are damaged contents:
 * dropped as they arrive, where the honest ones are stored. */
TEST_F(SessionDeliverTest, DamagedVoiceRatesAndPreviewAddressesAreDropped) {
    const Bytes direct(16, 0x98);
    conversation(direct, 0);
    auto voice = [](uint32_t rate) {
        voice_desc vd;
        memset(&vd, 0, sizeof(vd));
        vd.duration_ms = 1000;
        vd.sample_rate = 16000;
        Bytes c(4096);
        c.resize(content_encode_voice(&vd, c.data(), c.size()));
        c[161] = (uint8_t)(rate >> 24), c[162] = (uint8_t)(rate >> 16), c[163] = (uint8_t)(rate >> 8);
        c[164] = (uint8_t)rate;
        return c;
    };
    auto link = [](const std::string &url) {
        Bytes c = {CONTENT_LINK, (uint8_t)(url.size() >> 8), (uint8_t)url.size()};
        c.insert(c.end(), url.begin(), url.end());
        c.insert(c.end(), {0, 5, 'T', 'i', 't', 'l', 'e', 0, 0, 0});
        return c;
    };
    const struct {
        const char *what;
        Bytes content;
        bool stored;
    } rows[] = {
        {"voice at 16,000 Hz", voice(16000), true},
        {"voice at 0 (16,000 Hz)", voice(0), true},
        {"voice at 1 Hz", voice(1), false},
        {"voice at 96,000 Hz", voice(96000), false},
        {"preview of a web page", link("https://example.org/page"), true},
        {"preview of a conversation", link("kestrune-conv:000102030405060708090a0b0c0d0e0f"), false},
        {"preview of a script", link("javascript:alert(1)"), false},
    };
    uint64_t id = 40;
    for (const auto &r : rows) {
        deliver(direct, bob, ++id, r.content);
        EXPECT_EQ(text_of(direct, bob, id) != "<none>", r.stored) << r.what;
    }
}

/* A profile sent in a group names its sender's entry there and nothing
 * else: not another member, not the conversation. The name goes through the
 * text rules; a sending device the envelope names must be one listed for
 * the sender; the newest profile wins over a history page. */
TEST_F(SessionDeliverTest, AProfileInAGroupNamesOnlyItsSender) {
    const Bytes group(16, 0x96);
    conversation(group, CONV_GROUP);
    ASSERT_TRUE(step(s, [&] {
        return ms_conv_member_devices(store, group.data(), bob.data(), nullptr, nullptr, 5) == 1 &&
               ms_conv_member_devices(store, group.data(), mod.data(), nullptr, nullptr, 5) == 1;
    }));
    auto from_device = [](const Bytes &device, const Bytes &content) {
        Bytes v{14};
        v.insert(v.end(), device.begin(), device.end());
        v.insert(v.end(), content.begin(), content.end());
        return v;
    };
    auto name = [&](const Bytes &user) {
        char n[80];
        return ms_conv_member_name(store, group.data(), user.data(), n, sizeof n) >= 0 ? std::string(n) : "<none>";
    };
    auto conversation_unnamed = [&] {
        char n[65], a[129];
        return ms_conv_peer_profile(store, group.data(), n, sizeof n, a, sizeof a) == 0 && title(group).empty();
    };

    struct row {
        const char *what;
        Bytes sender;
        uint64_t id;
        Bytes content;
        bool history;
        const char *bob_name, *mod_name;
    };
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"; /* man, joiner, woman */
    const std::vector<row> rows = {
        {"bob names himself", bob, 10, profile("Bobby"), false, "Bobby", ""},
        {"bidirectional, zero-width and control characters are dropped, the joiner of an emoji kept", bob, 11,
         profile("\xE2\x80\xAE"
                 "Bo\x01"
                 "b\xE2\x80\x8B"
                 "by\xC2\x85 " +
                 family),
         false, nullptr, ""},
        {"a profile naming bob sent from mod's device is refused", bob, 12,
         from_device(mod_m.device_key(), profile("Mallory")), false, nullptr, ""},
        {"one from bob's own device is applied", bob, 13, from_device(bob_m.device_key(), profile("Robert")), false,
         "Robert", ""},
        {"a non-member names nobody", stranger, 14, profile("Stranger"), false, "Robert", ""},
        {"an older profile from a history page does not undo the newer one", bob, 9, profile("Old Bob"), true, "Robert",
         ""},
        {"mod names himself, bob keeps his name", mod, 15, profile("Moderator"), false, "Robert", "Moderator"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        deliver(group, r.sender, r.id, r.content, r.history, r.history ? 1 : 0);
        settle(group);
        const std::string expected_bob = r.bob_name ? r.bob_name : "Bobby " + family;
        EXPECT_EQ(name(bob), expected_bob);
        EXPECT_EQ(name(mod), r.mod_name);
        EXPECT_EQ(name(stranger), "<none>");
        EXPECT_TRUE(conversation_unnamed());
    }
    /* Our profile goes back to the group once for all of them. */
    uint8_t c[16];
    ASSERT_EQ(kestrune_cs_take_profile_change(s, c), 1);
    EXPECT_EQ(bytes_of(c, 16), group);
    EXPECT_EQ(kestrune_cs_take_profile_change(s, c), 0);
}

/* Between two frames of one step the caller is called with the first
 * handled whole: five texts pushed at once are seen there one by one. */
TEST_F(SessionDeliverTest, TheCallerIsCalledBetweenTheFramesOfAStep) {
    const Bytes group(16, 0x5a);
    struct Seen {
        ms_store **store;
        const Bytes *conv;
        std::vector<uint32_t> counts;
    } seen{&store, &group, {}};
    between_frames = [](void *user, cs_session *) {
        Seen *v = static_cast<Seen *>(user);
        v->counts.push_back(ms_conv_msg_count(*v->store, v->conv->data()));
    };
    between_frames_user = &seen;
    restart();
    conversation(group, 1);
    for (uint64_t id = 1; id <= 5; id++)
        server.push(Target::user_name("alice"), WIRE_FRAME_DELIVERY,
                    Writer()
                        .u64(WIRE_TAG_SEQUENCE, ++seq)
                        .put(WIRE_TAG_ENVELOPE, conv_envelope(group, bob, id, text("t")))
                        .bytes());
    ASSERT_TRUE(step(s, [&] { return ms_conv_msg_count(store, group.data()) == 5; }));
    std::vector<uint32_t> after_texts;
    for (uint32_t n : seen.counts)
        if (n > 0 && (after_texts.empty() || n != after_texts.back())) after_texts.push_back(n);
    EXPECT_EQ(after_texts, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST_F(SessionDeliverTest, TheNewestChangeWinsOverHistoryReplaysAndRestarts) {
    const Bytes group(16, 0x94), direct(16, 0x9a);
    conversation(group, 1);
    conversation(direct, 0);
    auto peer_picture = [&] {
        media_desc m;
        memset(&m, 0, sizeof(m));
        return ms_conv_peer_avatar(store, direct.data(), &m) == 1 ? std::string(m.file_name) : std::string("<none>");
    };
    deliver(group, bob, 20, text("v0"), false, 100);
    /* a history page, newest first: three edits */
    deliver(group, bob, 23, edit(bob, 20, "v3"), true, 130);
    deliver(group, bob, 22, edit(bob, 20, "v2"), true, 120);
    deliver(group, bob, 21, edit(bob, 20, "v1"), true, 110);
    deliver(group, mod, 24, rename_to("Newest"), false, 140);
    deliver(group, mod, 19, rename_to("Oldest"), true, 90);
    deliver(direct, bob, 26, picture("newest.png"), false, 150);
    deliver(direct, bob, 18, picture("oldest.png"), true, 80);
    seq = 200;
    settle(group);
    EXPECT_EQ(text_of(group, bob, 20), "v3");
    EXPECT_EQ(title(group), "Newest");
    EXPECT_EQ(peer_picture(), "newest.png");
    /* an old edit replayed by a sync (its own sequence), and again after a restart */
    deliver(group, bob, 21, edit(bob, 20, "v1"), false, 110);
    settle(group);
    EXPECT_EQ(text_of(group, bob, 20), "v3");
    restart();
    deliver(group, bob, 22, edit(bob, 20, "v2"), false, 120);
    deliver(direct, bob, 18, picture("oldest.png"), false, 80);
    settle(group);
    EXPECT_EQ(text_of(group, bob, 20), "v3");
    EXPECT_EQ(peer_picture(), "newest.png");
    deliver(group, bob, 25, edit(bob, 20, "v4"), false, 230);
    EXPECT_EQ(text_of(group, bob, 20), "v4");
    deliver(direct, bob, 27, picture("new.png"), false, 240);
    EXPECT_EQ(peer_picture(), "new.png");
}

/* The ring keeps the newest; it holds a whole step's envelopes. */
TEST_F(SessionDeliverTest, NotificationsKeepTheNewestRingful) {
    const Bytes group(16, 0x95);
    conversation(group, 1);
    const uint64_t ring = CS_NOTIFY_RING;
    for (uint64_t i = 1; i <= ring + 1; i++)
        deliver(group, bob, i, text("m" + std::to_string(i)));
    kestrune_notification n;
    ASSERT_EQ(kestrune_cs_take_notification(s, &n), 1);
    EXPECT_STREQ(n.preview, "m2");
    uint64_t left = 1;
    while (kestrune_cs_take_notification(s, &n) == 1)
        left++;
    EXPECT_EQ(left, ring);
    EXPECT_STREQ(n.preview, ("m" + std::to_string(ring + 1)).c_str());
    EXPECT_EQ(kestrune_cs_take_notification(nullptr, &n), 0);
}

/* The server relays live envelopes from the sign-in on, before the sync
 * that brings what arrived while the device was away: a mark raised by one
 * of them would make that sync skip the rest. */
TEST_F(SessionDeliverTest, MarksWaitForTheFirstCatchUpWhenOneFollows) {
    const Bytes conv(16, 0x97);
    conversation(conv, 1);
    deliver(conv, bob, 1, text("before"));
    const uint64_t before = ms_conv_sync_mark(store, conv.data());
    catch_up_follows = 1;
    sign_in();
    const uint64_t live = ++seq;
    server.push(Target::user_name("alice"), WIRE_FRAME_DELIVERY,
                Writer()
                    .u64(WIRE_TAG_SEQUENCE, live)
                    .put(WIRE_TAG_ENVELOPE, conv_envelope(conv, bob, 2, text("live")))
                    .bytes());
    ASSERT_TRUE(step(s, [&] { return text_of(conv, bob, 2) == "live"; }));
    EXPECT_EQ(ms_conv_sync_mark(store, conv.data()), before) << "raised before the catch-up";
    ASSERT_EQ(kestrune_cs_send_sync(s), 0);
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_last_refresh_time(s) != 0; }));
    EXPECT_EQ(ms_conv_sync_mark(store, conv.data()), live) << "applied at the catch-up's end";
    /* later live envelopes move it at once */
    deliver(conv, bob, 3, text("after"));
}

/* Our own text under the conversation key comes back from the server: the
 * copy marks our message accepted only when it is ours (our user), carries
 * its id, comes in its conversation and names the device it was kept
 * under; any other copy leaves it as it was. */
TEST_F(SessionDeliverTest, AnOwnCopyMarksOnlyItsOwnMessageAccepted) {
    const Bytes conv(16, 0x98), other(16, 0x99);
    conversation(conv, 1);
    conversation(other, 1);
    const Bytes device = me2.device_key(); /* another device of ours */
    Bytes prefixed = {CONTENT_DEVICE_KEY};
    prefixed.insert(prefixed.end(), device.begin(), device.end());
    struct Case {
        const char *name;
        int kept_state;      /* our message before the copy comes */
        bool kept_on_device; /* kept under device, else under none */
        bool copy_on_device; /* the copy carries device as its prefix */
        bool from_bob;       /* the copy's sender is bob, not us */
        bool other_conv;     /* the copy comes in another conversation */
        uint64_t id_shift;   /* the copy's id minus ours */
        int state_after;
    };
    const Case cases[] = {
        {"sent, our copy", MS_STATE_SENT, false, false, false, false, 0, MS_STATE_ACCEPTED},
        {"not confirmed, our copy", MS_STATE_UNCONFIRMED, false, false, false, false, 0, MS_STATE_ACCEPTED},
        {"kept under a device, its copy", MS_STATE_UNCONFIRMED, true, true, false, false, 0, MS_STATE_ACCEPTED},
        {"refused stays refused", MS_STATE_REFUSED, false, false, false, false, 0, MS_STATE_REFUSED},
        {"another id", MS_STATE_UNCONFIRMED, false, false, false, false, 1, MS_STATE_UNCONFIRMED},
        {"another sender", MS_STATE_UNCONFIRMED, false, false, true, false, 0, MS_STATE_UNCONFIRMED},
        {"another conversation", MS_STATE_UNCONFIRMED, false, false, false, true, 0, MS_STATE_UNCONFIRMED},
        {"a copy from a device, ours kept under none", MS_STATE_UNCONFIRMED, false, true, false, false, 0,
         MS_STATE_UNCONFIRMED},
        {"a copy under none, ours kept under a device", MS_STATE_SENT, true, false, false, false, 0, MS_STATE_SENT},
    };
    uint64_t id = 500;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        id += 10;
        ms_msg_view v;
        memset(&v, 0, sizeof(v));
        memcpy(v.conv_id.b, conv.data(), 16);
        memcpy(v.sender.b, own.data(), 16);
        if (k.kept_on_device) memcpy(v.sender_device, device.data(), 32);
        v.msg_id = id;
        v.sender_time = 1;
        v.type = CONTENT_TEXT;
        v.state = (uint8_t)k.kept_state;
        v.text_len = 4;
        memcpy(v.text, "mine", 4);
        ASSERT_EQ(ms_add_message(store, &v), 1);
        Bytes content = k.copy_on_device ? prefixed : Bytes();
        const Bytes body = text("mine");
        content.insert(content.end(), body.begin(), body.end());
        deliver(k.other_conv ? other : conv, k.from_bob ? bob : own, id + k.id_shift, content, false, 0,
                k.copy_on_device && !k.from_bob ? &me2 : nullptr);
        /* ours, by the device it is kept under: a copy from another
         * device of ours is another message, and may be listed first */
        ms_msg_view after;
        ASSERT_EQ(ms_msg_find_exact(store, conv_id::from(conv.data()), user_id::from(own.data()), v.sender_device, id,
                                    &after),
                  0);
        EXPECT_EQ(after.state, k.state_after);
    }
}

TEST_F(SessionDeliverTest, ABadEnvelopeHoldsTheMarkForThreeSyncsOnly) {
    /* a real conversation with bob on the server, so that syncs replay its log */
    DeviceIdentity b;
    RogueClient brc;
    ASSERT_TRUE(DeviceIdentity::make("bob", &b));
    ASSERT_TRUE(brc.connect(server.port()) && brc.hello());
    ASSERT_EQ(brc.register_device(b), 0);
    ASSERT_EQ(brc.sign_in(&b), 0);
    ASSERT_TRUE(brc.send_frame(WIRE_FRAME_UPLOAD_PREKEYS, prekey_upload(b, 1, 4)));
    ASSERT_EQ(kestrune_cs_lookup_user(s, "bob"), 0);
    kestrune_user_record r;
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_take_prekeys(s, &r) == 1; }));
    ASSERT_EQ(r.valid, 1);
    const Bytes conv(16, 0x96);
    kestrune_member_entry m[2];
    memset(m, 0, sizeof(m));
    memcpy(m[0].user_id.b, own.data(), 16);
    memcpy(m[0].key, keys->dh_pub, 32);
    m[1].user_id = r.user_id;
    memcpy(m[1].key, r.device_key, 32);
    ASSERT_EQ(kestrune_cs_create_conv(s, conv.data(), key.data(), m, 2), 0);
    ASSERT_TRUE(step(s, [&] { return ms_conv_member_count(store, conv.data()) == 2; }));
    Frame f;
    ASSERT_TRUE(brc.wait_frame(WIRE_FRAME_CONV_INFO, &f));

    /* bob sends garbage under a fresh salt, then a good text */
    const Member bm = Member::of(b.user_id, b.id_pub, b.x_pub, b.ed_seed, b.ed_pub, b.sig);
    Bytes garbage = bm.envelope(key, conv, 1, 1700000000001ull, text("garbled"));
    garbage.back() ^= 1;
    ASSERT_TRUE(brc.send_frame(WIRE_FRAME_ENVELOPE, Writer().put(WIRE_TAG_ENVELOPE, garbage).bytes()));
    ASSERT_TRUE(brc.send_frame(
        WIRE_FRAME_ENVELOPE,
        Writer().put(WIRE_TAG_ENVELOPE, bm.envelope(key, conv, 2, 1700000000002ull, text("fine"))).bytes()));
    ASSERT_TRUE(step(s, [&] { return ms_conv_msg_count(store, conv.data()) == 1; }));
    EXPECT_EQ(kestrune_cs_undelivered_count(s), 1u);
    EXPECT_EQ(ms_conv_received_frozen(store, conv_id::from(conv.data())), 1);

    const conv_id cid = conv_id::from(conv.data());
    EXPECT_EQ(ms_conv_unreadable(store, cid), 0u) << "held for the next syncs, not given up";

    /* four reconnects, each with a sync: the garbage comes back three times,
     * and once given up it counts once as history this device could not
     * read (the conversation's chat says so) */
    std::vector<uint32_t> failed, unreadable;
    for (int i = 0; i < 4; i++) {
        sign_in();
        ASSERT_EQ(kestrune_cs_send_sync(s), 0);
        ASSERT_TRUE(step(s, [&] { return kestrune_cs_last_refresh_time(s) != 0; }));
        failed.push_back(kestrune_cs_undelivered_count(s));
        unreadable.push_back(ms_conv_unreadable(store, cid));
    }
    EXPECT_EQ(failed, (std::vector<uint32_t>{1, 1, 1, 0}));
    EXPECT_EQ(unreadable, (std::vector<uint32_t>{0, 0, 1, 1}));
    EXPECT_EQ(ms_conv_msg_count(store, conv.data()), 1u); /* the good text, once */
    EXPECT_EQ(ms_conv_received_frozen(store, conv_id::from(conv.data())), 0);
    brc.close();
}

TEST(MessagePreview, OneLinePerType) {
    auto view = [](uint8_t type, const Bytes &body) {
        static ms_msg_view v;
        memset(&v, 0, sizeof(v));
        v.type = type;
        memcpy(v.text, body.data(), body.size());
        v.text_len = body.size();
        return &v;
    };
    auto voice = [](uint32_t ms) {
        voice_desc vd;
        memset(&vd, 0, sizeof(vd));
        strcpy(vd.media.mime_type, "audio/ogg");
        vd.duration_ms = ms;
        vd.sample_rate = 48000;
        Bytes c(4096);
        c.resize(content_encode_voice(&vd, c.data(), c.size()));
        return c;
    };
    auto file = [](const char *mime, const char *name) {
        media_desc m;
        memset(&m, 0, sizeof(m));
        strcpy(m.mime_type, mime);
        strcpy(m.file_name, name);
        Bytes c(4096);
        c.resize(content_encode_file(&m, c.data(), c.size()));
        return c;
    };
    sticker_ref st{1, "big_smile"};
    Bytes sticker_name(st.name, st.name + strlen(st.name));
    struct row {
        uint8_t type;
        Bytes body;
        const char *want;
    };
    const std::vector<row> rows = {
        {1, Bytes{'*', '*', 'h', 'i', '*', '*'}, "hi"},
        {12, voice(59600), "Voice message, 1 minute"},
        {12, voice(1499), "Voice message, 1 second"},
        {12, voice(2500), "Voice message, 3 seconds"},
        {12, voice(61000), "Voice message, 1 minute 1 second"},
        {12, Bytes{12, 1}, "Voice message"},
        {4, file("image/png", "a.png"), "Photo"},
        {4, file("video/mp4", "a.mp4"), "Video"},
        {4, file("application/pdf", "report.pdf"), "File: report.pdf"},
        {4, Bytes{4}, "File"},
        {16, sticker_name, "Sticker: big smile"},
        {2, Bytes{'x'}, "Message"},
    };
    for (const row &r : rows) {
        char out[121];
        EXPECT_STREQ(kestrune_cs_message_preview(view(r.type, r.body), out, sizeof(out)), r.want) << r.want;
    }
    char small[3];
    EXPECT_EQ(utf8_copy_trunc(small, sizeof(small), "a\xc3\xa9", -1), 1u); /* never half a character */
    EXPECT_STREQ(small, "a");
    char out[8] = "x";
    EXPECT_STREQ(kestrune_cs_message_preview(nullptr, out, sizeof(out)), "");
}
