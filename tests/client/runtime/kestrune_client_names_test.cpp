/* Names instead of ids, with alice, bob and carol (and dave) as real
 * clients of the protocol test server: a direct chat teaches two of them
 * each other's names and bears its peer's name on both sides, a group of
 * three shows its members by the names known (their user names from the
 * server's list before any profile), a member's own profile sent in the
 * group names that member at the others, and a forged one names nobody; a
 * member who left keeps her name, says she left and is named when added
 * back; a removal is told to the removed member and to the others with who
 * did it; look-alike names are told apart by user names; titles and "about"
 * texts lose their format characters; what is not known reads "Member
 * 1a2b3c4d". */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "client_member_entry.h"
#include "content_codec.h"
#include "kestrune_client_api.h"
#include "kestrune_client_events.h"
#include "kestrune_client_fixture.h"
#include "msg_members.h"
#include "wire_frames.h"

namespace {

const int kWait = 20000;

class ClientNames : public ClientTest {
protected:
    kestrune_client *alice = nullptr, *bob = nullptr, *carol = nullptr;

    void SetUp() override {
        ClientTest::SetUp();
        alice = signed_in("alice");
        bob = signed_in("bob");
        carol = signed_in("carol");
        ASSERT_TRUE(alice && bob && carol);
        ASSERT_EQ(kestrune_client_save_profile(alice, "Alice Liddell", ""), 0);
        ASSERT_EQ(kestrune_client_save_profile(bob, "Bob Builder", "busy"), 0);
        ASSERT_EQ(kestrune_client_save_profile(carol, "Carol Singer", ""), 0);
    }
    static Bytes id(kestrune_client *x) {
        const kestrune_client_status st = status(x);
        return Bytes(st.user_id.b, st.user_id.b + 16);
    }
    /* "result:name" of the readers, for one comparison per check. */
    static std::string member(kestrune_client *x, const uint8_t conv[16], kestrune_client *who) {
        char n[80];
        int r = kestrune_client_member_name(x, conv, id(who).data(), n, sizeof n);
        return std::to_string(r) + ":" + n;
    }
    static std::string user(kestrune_client *x, const Bytes &who, const uint8_t *conv = nullptr) {
        char n[80];
        const conv_id in = conv ? conv_id::from(conv) : conv_id{};
        int r = kestrune_client_user_name(x, user_id::from(who.data()), conv ? &in : nullptr, n, sizeof n);
        return std::to_string(r) + ":" + n;
    }
    static std::string conv_name(kestrune_client *x, const uint8_t conv[16]) {
        char n[80];
        int r = kestrune_client_conv_name(x, conv_id::from(conv), n, sizeof n);
        return std::to_string(r) + ":" + n;
    }
    static std::string unknown(const Bytes &who) {
        char n[32];
        snprintf(n, sizeof n, "0:Member %02x%02x%02x%02x", who[0], who[1], who[2], who[3]);
        return n;
    }
    /* How many of conv's stored messages at x read text. */
    static size_t count_text(kestrune_client *x, const uint8_t conv[16], const std::string &text) {
        size_t n = 0;
        const uint32_t total = kestrune_client_message_count(x, conv);
        for (uint32_t i = 0; i < total; i++) {
            ms_msg_view v;
            if (kestrune_client_message_at(x, conv, i, &v) == 0 && std::string(v.text, v.text_len) == text) n++;
        }
        return n;
    }
    /* A group alice makes with the others, titled, once every member lists
     * all of them. */
    void make_group(const std::vector<kestrune_client *> &others, const char *title, uint8_t group[16]) {
        uint8_t key[32];
        ASSERT_EQ(crypto_random_bytes(group, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        std::vector<kestrune_member_entry> entries;
        for (kestrune_client *x : others)
            entries.push_back(member_entry_of(x));
        ASSERT_EQ(kestrune_client_create_group(alice, group, key, entries.data(), entries.size()), 0);
        ASSERT_EQ(kestrune_client_rename_conv(alice, group, title), 0);
        for (kestrune_client *x : others)
            ASSERT_TRUE(eventually(
                [&] {
                    char t[80];
                    return kestrune_client_conv_member_count(x, group) == others.size() + 1 &&
                           kestrune_client_conv_group_title(x, group, t, sizeof t) == 1;
                },
                kWait));
    }
    /* The group made as above, in which everyone announced their profile
     * and knows everyone else's. */
    void group_named(const std::vector<kestrune_client *> &others, const char *title, uint8_t group[16]) {
        ASSERT_NO_FATAL_FAILURE(make_group(others, title, group));
        std::vector<kestrune_client *> all = others;
        all.push_back(alice);
        for (kestrune_client *x : all)
            ASSERT_EQ(kestrune_client_announce_profile(x, group), 0);
        for (kestrune_client *x : all)
            for (kestrune_client *y : all) {
                char own[80], about[130];
                ASSERT_EQ(kestrune_client_get_profile(y, own, sizeof own, about, sizeof about), 0);
                if (x != y) {
                    ASSERT_TRUE(eventually([&] { return member(x, group, y) == "1:" + std::string(own); }, kWait))
                        << member(x, group, y);
                }
            }
    }
    /* A direct chat started as the window starts one, our profile
     * announced. */
    void start_chat(kestrune_client *from, kestrune_client *to, const char *name, uint8_t conv[16]) {
        start_direct_chat(from, to, name, conv, true, kWait);
    }
};

TEST_F(ClientNames, ADirectChatIsNamedByItsPeerWhoeverBeganIt) {
    uint8_t dm[16];
    start_chat(bob, alice, "alice", dm);
    EXPECT_TRUE(eventually([&] { return conv_name(alice, dm) == "1:Bob Builder"; }, kWait)) << conv_name(alice, dm);
    EXPECT_EQ(user(alice, id(bob)), "1:Bob Builder");
    /* Alice's profile goes back: bob's side names her too. */
    EXPECT_TRUE(eventually([&] { return user(bob, id(alice)) == "1:Alice Liddell"; }, kWait)) << user(bob, id(alice));
    /* Bob began it by looking up "alice": the chat still bears her own name,
     * as on her side, and follows when she renames herself. */
    EXPECT_TRUE(eventually([&] { return conv_name(bob, dm) == "1:Alice Liddell"; }, kWait)) << conv_name(bob, dm);
    ASSERT_EQ(kestrune_client_save_profile(alice, "Alice L.", ""), 0);
    EXPECT_TRUE(eventually([&] { return conv_name(bob, dm) == "1:Alice L."; }, kWait)) << conv_name(bob, dm);

    /* A direct conversation of which nothing is known is named by its peer's
     * id, never by its own. */
    const Bytes stranger(16, 0x5c);
    uint8_t quiet[16];
    memset(quiet, 0x3d, sizeof quiet);
    /* A change of the store waits for the worker's commit, as the API's do. */
    kc_lock_store_write(alice);
    ASSERT_EQ(ms_conv_add(alice->config.store, quiet), 0);
    const Bytes ids = [&] {
        Bytes v(alice->status.user_id.b, alice->status.user_id.b + 16);
        v.insert(v.end(), stranger.begin(), stranger.end());
        return v;
    }();
    const Bytes keys(64, 0x11), roles(2, 0);
    ASSERT_EQ(ms_conv_set_members(alice->config.store, quiet, ids.data(), keys.data(), keys.data(), roles.data(), 2),
              0);
    kc_unlock(alice);
    EXPECT_EQ(conv_name(alice, quiet), unknown(stranger));
    EXPECT_EQ(user(alice, stranger, quiet), unknown(stranger));
    /* Our own name, and the readers' refusals. */
    EXPECT_EQ(user(alice, id(alice)), "1:Alice L.");
    char out[8] = "x";
    const user_id nobody = user_id::from(stranger.data());
    EXPECT_EQ(kestrune_client_user_name(nullptr, nobody, nullptr, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kestrune_client_user_name(alice, nobody, nullptr, nullptr, sizeof out), -1);
    EXPECT_EQ(kestrune_client_conv_name(alice, conv_id::from(stranger.data()), out, sizeof out), -1)
        << "not a conversation";
    EXPECT_EQ(kestrune_client_user_name(alice, nobody, nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "Member ") << "cut to fit";
}

TEST_F(ClientNames, AGroupOfThreeShowsItsMembersByName) {
    uint8_t dm[16];
    start_chat(bob, alice, "alice", dm);
    ASSERT_TRUE(eventually([&] { return user(bob, id(alice)) == "1:Alice Liddell"; }, kWait));

    /* Alice makes a group with bob and carol; nobody announced anything in it yet. */
    uint8_t group[16], key[32];
    ASSERT_EQ(crypto_random_bytes(group, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    const kestrune_member_entry members[2] = {member_entry_of(bob), member_entry_of(carol)};
    ASSERT_EQ(kestrune_client_create_group(alice, group, key, members, 2), 0);
    for (kestrune_client *x : {alice, bob, carol})
        ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(x, group) == 3; }, kWait));
    /* What the direct chat taught fills the group's entries; carol, whose
     * profile nobody has, is named by her user name as the server lists
     * the members, and knows the others by theirs. */
    EXPECT_EQ(member(alice, group, bob), "1:Bob Builder");
    EXPECT_EQ(member(bob, group, alice), "1:Alice Liddell");
    EXPECT_EQ(member(alice, group, carol), "1:carol");
    EXPECT_EQ(user(alice, id(carol), group), "1:carol");
    EXPECT_EQ(member(carol, group, alice), "1:alice");
    EXPECT_EQ(member(carol, group, bob), "1:bob");
    /* Without a title the group is named by its other members, never by an
     * id: the same on a device that knows nothing else yet. */
    EXPECT_EQ(conv_name(alice, group), "1:Bob Builder, carol");
    EXPECT_EQ(conv_name(carol, group), "1:alice, bob");

    /* Carol's profile, sent in the group, names her entry at the others; the
     * others answer with theirs once, so she learns their names. */
    ASSERT_EQ(kestrune_client_announce_profile(carol, group), 0);
    for (kestrune_client *x : {alice, bob})
        EXPECT_TRUE(eventually([&] { return member(x, group, carol) == "1:Carol Singer"; }, kWait))
            << member(x, group, carol);
    EXPECT_TRUE(eventually([&] { return member(carol, group, alice) == "1:Alice Liddell"; }, kWait))
        << member(carol, group, alice);
    EXPECT_TRUE(eventually([&] { return member(carol, group, bob) == "1:Bob Builder"; }, kWait))
        << member(carol, group, bob);
    /* A member's profile is not the conversation's: the group has no peer
     * profile and no name of its own (it is named by its members), and bob
     * keeps his name. */
    char n[80], about[129];
    EXPECT_EQ(kestrune_client_conv_peer_profile(alice, group, n, sizeof n, about, sizeof about), 0);
    EXPECT_EQ(kestrune_client_conv_display_name(alice, group, n, sizeof n), -1);
    EXPECT_EQ(conv_name(alice, group), "1:Bob Builder, Carol Singer");
    EXPECT_EQ(member(alice, group, bob), "1:Bob Builder");

    /* Forged profiles, as a server or a member holding the key could relay
     * them to alice: one naming bob but sent from carol's device, one from
     * someone who is not a member. Neither names anybody. */
    uint8_t carol_device[32];
    ASSERT_EQ(kestrune_client_get_own_device_keys(carol, carol_device, nullptr), 0);
    kc_lock(alice);
    ASSERT_EQ(ms_conv_member_devices(alice->config.store, group, id(bob).data(), nullptr, nullptr, 5), 1u)
        << "bob's device is listed";
    kc_unlock(alice);
    uint8_t content[80];
    size_t len = content_encode_profile("Mallory", 7, "", 0, content, sizeof content);
    ASSERT_GT(len, 0u);
    Bytes from_carol{14};
    from_carol.insert(from_carol.end(), carol_device, carol_device + 32);
    from_carol.insert(from_carol.end(), content, content + len);
    const Bytes outsider(16, 0x6d), gid(group, group + 16), gkey(key, key + 32);
    for (const Bytes &env : {conv_envelope(gid, id(bob), 1u << 30, gkey, from_carol),
                             conv_envelope(gid, outsider, 1, gkey, Bytes(content, content + len))})
        server.push(Target::user_name("alice"), WIRE_FRAME_DELIVERY, Writer().put(20, env).bytes());
    /* A last text from bob shows that both were handled before it. */
    ASSERT_EQ(kestrune_client_send_text(bob, group, "after the forgeries"), 0);
    ASSERT_TRUE(eventually(
        [&] {
            uint32_t count = kestrune_client_message_count(alice, group);
            ms_msg_view v;
            return count && kestrune_client_message_at(alice, group, count - 1, &v) == 0 &&
                   std::string(v.text, v.text_len) == "after the forgeries";
        },
        kWait));
    EXPECT_EQ(member(alice, group, bob), "1:Bob Builder");
    EXPECT_EQ(user(alice, outsider, group), unknown(outsider));
    EXPECT_EQ(kestrune_client_conv_peer_profile(alice, group, n, sizeof n, about, sizeof about), 0);

    /* Bob renames himself: the group and the direct chat both follow. */
    ASSERT_EQ(kestrune_client_save_profile(bob, "Robert", ""), 0);
    EXPECT_TRUE(eventually([&] { return member(alice, group, bob) == "1:Robert"; }, kWait))
        << member(alice, group, bob);
    EXPECT_TRUE(eventually([&] { return member(carol, group, bob) == "1:Robert"; }, kWait));
    EXPECT_TRUE(eventually(
        [&] {
            return kestrune_client_conv_peer_profile(alice, dm, n, sizeof n, about, sizeof about) == 1 &&
                   std::string(n) == "Robert";
        },
        kWait));
}

/* Carol leaves the group: the others read "Carol Singer left", and her old
 * text still names her; added back by alice, she is named at once, and she
 * names the others, though leaving took her copy of the group. */
TEST_F(ClientNames, AMemberWhoLeftKeepsHerNameAndIsNamedWhenAddedBack) {
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(group_named({bob, carol}, "Weekend Trip", group));
    ASSERT_EQ(kestrune_client_send_text(carol, group, "see you"), 0);
    ASSERT_TRUE(eventually([&] { return count_text(alice, group, "see you") == 1; }, kWait));

    ASSERT_EQ(kestrune_client_leave_conv(carol, group), 0);
    for (kestrune_client *x : {alice, bob})
        EXPECT_TRUE(eventually([&] { return count_text(x, group, "Carol Singer left") == 1; }, kWait));
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(alice, group) == 2; }, kWait));
    EXPECT_EQ(user(alice, id(carol), group), "1:Carol Singer");
    std::vector<kestrune_chat_row> rows(8);
    const size_t n = kestrune_client_chat_rows(alice, conv_id::from(group), 0, rows.data(), rows.size(), nullptr);
    size_t named = 0;
    for (size_t i = 0; i < n; i++)
        if (std::string(rows[i].msg.text, rows[i].msg.text_len) == "see you") {
            EXPECT_EQ(rows[i].member_name_rc, -1) << "no member now";
            EXPECT_STREQ(rows[i].user_name, "Carol Singer");
            named++;
        }
    EXPECT_EQ(named, 1u);
    for (kestrune_chat_row &r : rows)
        crypto_wipe(&r, sizeof r);

    const kestrune_member_entry back = member_entry_of(carol);
    ASSERT_EQ(kestrune_client_add_member(alice, group, &back), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(alice, group) == 3; }, kWait));
    EXPECT_EQ(member(alice, group, carol), "1:Carol Singer");
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(carol, group) == 3; }, kWait));
    EXPECT_EQ(member(carol, group, alice), "1:Alice Liddell");
    EXPECT_EQ(member(carol, group, bob), "1:Bob Builder");
}

/* Alice removes bob: carol reads "Alice Liddell removed Bob Builder", which
 * bob cannot; bob is told "You were removed from Weekend Trip" once, the
 * group stays in his list with its history, closed, across a restart that
 * hears it again; added back, it is his to write in again. */
TEST_F(ClientNames, ARemovedMemberIsToldAndTheOthersSeeWhoRemovedWhom) {
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(group_named({bob, carol}, "Weekend Trip", group));
    ASSERT_EQ(kestrune_client_send_text(bob, group, "before"), 0);
    ASSERT_TRUE(eventually([&] { return count_text(bob, group, "before") == 1; }, kWait));
    EXPECT_EQ(kestrune_client_conv_removed(bob, conv_id::from(group)), 0);

    ASSERT_EQ(kestrune_client_remove_member(alice, conv_id::from(group), user_id::from(id(bob).data())), 0);
    const std::string removed = "Alice Liddell removed Bob Builder", told = "You were removed from Weekend Trip";
    for (kestrune_client *x : {alice, carol})
        EXPECT_TRUE(eventually([&] { return count_text(x, group, removed) == 1; }, kWait)) << removed;
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_removed(bob, conv_id::from(group)) == 1; }, kWait));
    EXPECT_EQ(count_text(bob, group, told), 1u);
    EXPECT_EQ(count_text(bob, group, removed), 0u);
    EXPECT_EQ(count_text(bob, group, "before"), 1u);
    EXPECT_EQ(kestrune_client_conv_in_scope(bob, conv_id::from(group), KC_CONVS_LISTED), 1);
    kestrune_chat_header h;
    ASSERT_EQ(kestrune_client_chat_header(bob, conv_id::from(group), &h), 0);
    EXPECT_EQ(h.removed, 1);

    const size_t syncs = server.received_count(WIRE_FRAME_SYNC);
    free_client(bob);
    bob = start(config("bob", 0));
    ASSERT_NE(bob, nullptr);
    ASSERT_TRUE(wait_status(bob, KC_STATUS_SIGNED_IN));
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_SYNC) > syncs; }, kWait));
    /* A look-up's answer comes after the sync's: the removal was heard again. */
    ASSERT_EQ(kestrune_client_lookup_user(bob, "alice"), 0);
    kestrune_user_record rec;
    ASSERT_TRUE(eventually([&] { return kestrune_client_take_lookup_result(bob, &rec) == 1; }, kWait));
    EXPECT_EQ(kestrune_client_conv_removed(bob, conv_id::from(group)), 1);
    EXPECT_EQ(count_text(bob, group, told), 1u);

    const kestrune_member_entry back = member_entry_of(bob);
    ASSERT_EQ(kestrune_client_add_member(alice, group, &back), 0);
    EXPECT_TRUE(eventually([&] { return kestrune_client_conv_removed(bob, conv_id::from(group)) == 0; }, kWait));
}

/* Bob copies alice's name with a zero-width space (dropped, leaving an
 * exact copy), carol with a Cyrillic letter: each is shown with the user
 * name beside, alice too at the others; dave, whom nobody copies, is not.
 * Once carol renames herself she is shown alone. */
TEST_F(ClientNames, LookAlikeNamesAreToldApartByTheirUserNames) {
    kestrune_client *dave = signed_in("dave");
    ASSERT_NE(dave, nullptr);
    ASSERT_EQ(kestrune_client_save_profile(dave, "Dave", ""), 0);
    ASSERT_EQ(kestrune_client_save_profile(bob, "Alice\u200B Liddell", ""), 0);
    ASSERT_EQ(kestrune_client_save_profile(carol, "\u0410lice Liddell", ""), 0);
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(make_group({bob, carol, dave}, "Look-alikes", group));
    for (kestrune_client *x : {alice, bob, carol, dave})
        ASSERT_EQ(kestrune_client_announce_profile(x, group), 0);
    EXPECT_TRUE(eventually([&] { return member(alice, group, bob) == "1:Alice Liddell (bob)"; }, kWait))
        << member(alice, group, bob);
    EXPECT_TRUE(eventually([&] { return member(alice, group, carol) == "1:\u0410lice Liddell (carol)"; }, kWait))
        << member(alice, group, carol);
    EXPECT_TRUE(eventually([&] { return member(alice, group, dave) == "1:Dave"; }, kWait))
        << member(alice, group, dave);
    EXPECT_TRUE(eventually([&] { return member(dave, group, alice) == "1:Alice Liddell (alice)"; }, kWait))
        << member(dave, group, alice);
    EXPECT_TRUE(eventually([&] { return user(bob, id(alice), group) == "1:Alice Liddell (alice)"; }, kWait))
        << "the same as bob's own name: " << user(bob, id(alice), group);

    ASSERT_EQ(kestrune_client_save_profile(carol, "Carol Singer", ""), 0);
    EXPECT_TRUE(eventually([&] { return member(alice, group, carol) == "1:Carol Singer"; }, kWait))
        << member(alice, group, carol);
    EXPECT_EQ(member(alice, group, bob), "1:Alice Liddell (bob)") << "still alice's own name";
}

/* Titles and a peer's "about" text keep no direction overrides or
 * zero-width characters, as names do. */
TEST_F(ClientNames, TitlesAndAboutTextsLoseFormatCharacters) {
    ASSERT_EQ(kestrune_client_save_profile(bob, "Bob Builder", "busy\u200B\u202E!"), 0);
    uint8_t dm[16];
    start_chat(bob, alice, "alice", dm);
    char name[80], about[130];
    EXPECT_TRUE(eventually(
        [&] {
            return kestrune_client_conv_peer_profile(alice, dm, name, sizeof name, about, sizeof about) == 1 &&
                   std::string(about) == "busy!";
        },
        kWait))
        << about;
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(make_group({bob}, "Trip\u202Egnp.exe", group));
    char title[80];
    ASSERT_EQ(kestrune_client_conv_group_title(bob, group, title, sizeof title), 1);
    EXPECT_STREQ(title, "Tripgnp.exe");
}

}  // namespace

namespace {

/* The chat header's record against the single readers it stands for, field
 * by field; with nothing in flight between the two reads they agree. */
void expect_header_as_singles(kestrune_client *x, const uint8_t conv[16]) {
    kestrune_chat_header h;
    ASSERT_EQ(kestrune_client_chat_header(x, conv_id::from(conv), &h), 0);
    char text[129], about[129];
    EXPECT_EQ(h.name_result, kestrune_client_conv_display_name(x, conv, text, sizeof text));
    EXPECT_STREQ(h.name, text);
    EXPECT_EQ(h.removed, kestrune_client_conv_removed(x, conv_id::from(conv)));
    EXPECT_EQ(h.has_group_title, kestrune_client_conv_group_title(x, conv, text, sizeof text));
    EXPECT_STREQ(h.group_title, text);
    EXPECT_EQ(h.member_count, kestrune_client_conv_member_count(x, conv));
    EXPECT_EQ(h.kind, kestrune_client_conv_kind(x, conv));
    EXPECT_EQ(h.own_role, kestrune_client_conv_own_role(x, conv));
    EXPECT_EQ(h.revision, kestrune_client_conv_revision(x, conv));
    EXPECT_EQ(h.verified, kestrune_client_conv_is_verified(x, conv));
    EXPECT_EQ(h.identity_changed, kestrune_client_conv_identity_changed(x, conv));
    EXPECT_EQ(h.peer_typing, kestrune_client_peer_typing(x, conv));
    EXPECT_EQ(h.peer_presence, kestrune_client_peer_presence(x, conv));
    EXPECT_EQ(h.peer_last_seen, kestrune_client_peer_last_seen(x, conv));
    char name[65] = "";
    about[0] = 0;
    EXPECT_EQ(h.peer_profile_result,
              kestrune_client_conv_peer_profile(x, conv, name, sizeof name, about, sizeof about));
    EXPECT_STREQ(h.peer_name, name);
    EXPECT_STREQ(h.peer_about, about);
    name[0] = 0;
    EXPECT_EQ(h.profile_result, kestrune_client_get_profile(x, name, sizeof name, about, sizeof about));
    EXPECT_STREQ(h.own_name, name);
    EXPECT_EQ(h.message_count, kestrune_client_message_count(x, conv));
    EXPECT_EQ(h.waiting_texts, kestrune_client_waiting_text_count(x, conv_id::from(conv)));
    EXPECT_EQ(h.send_receipts, kestrune_client_get_send_receipts(x));
    media_desc avatar;
    memset(&avatar, 0, sizeof avatar);
    int avatar_result = kestrune_client_get_group_avatar_desc(x, conv, &avatar);
    if (avatar_result != 1) {
        memset(&avatar, 0, sizeof avatar);
        avatar_result = kestrune_client_get_peer_avatar_desc(x, conv, &avatar);
    }
    EXPECT_EQ(h.avatar_result, avatar_result);
    if (avatar_result == 1) {
        EXPECT_EQ(memcmp(&h.avatar, &avatar, sizeof avatar), 0);
    }
}

}  // namespace

/* What the chat frame reads in one hold of the mutex is what the single
 * readers give: both sides of a direct chat (the starter's with a looked-up
 * name beside the peer's own, the other's with the peer typing and a
 * verified identity), a group, an unknown conversation, and the refusals. */
TEST_F(ClientNames, TheChatHeaderRecordIsWhatTheSingleReadersGive) {
    uint8_t dm[16];
    start_chat(bob, alice, "alice", dm);
    ASSERT_TRUE(eventually([&] { return user(bob, id(alice)) == "1:Alice Liddell"; }, kWait));
    ASSERT_EQ(kestrune_client_send_typing(bob, dm), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_peer_typing(alice, dm) == 1; }, kWait));
    ASSERT_EQ(kestrune_client_conv_set_verified(alice, dm, 1), 0);
    ASSERT_EQ(kestrune_client_send_text(alice, dm, "queued or sent"), 0);

    uint8_t group[16], key[32];
    ASSERT_EQ(crypto_random_bytes(group, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    const kestrune_member_entry members[2] = {member_entry_of(bob), member_entry_of(carol)};
    ASSERT_EQ(kestrune_client_create_group(alice, group, key, members, 2), 0);
    ASSERT_EQ(kestrune_client_set_conv_title(alice, group, "Garden club"), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(carol, group) == 3; }, kWait));

    kestrune_chat_header h;
    ASSERT_EQ(kestrune_client_chat_header(alice, conv_id::from(dm), &h), 0);
    EXPECT_EQ(h.peer_typing, 1);
    EXPECT_EQ(h.verified, 1);
    EXPECT_STREQ(h.own_name, "Alice Liddell");
    ASSERT_EQ(kestrune_client_chat_header(bob, conv_id::from(dm), &h), 0);
    EXPECT_STREQ(h.name, "Alice Liddell") << "looked up as \"alice\", named as she names herself";

    uint8_t unknown_conv[16];
    memset(unknown_conv, 0x7e, sizeof unknown_conv);
    for (kestrune_client *x : {alice, bob, carol})
        for (const uint8_t *conv : {(const uint8_t *)dm, (const uint8_t *)group, (const uint8_t *)unknown_conv}) {
            SCOPED_TRACE(x == alice ? "alice" : x == bob ? "bob" : "carol");
            expect_header_as_singles(x, conv);
        }

    memset(&h, 0x5a, sizeof h);
    EXPECT_EQ(kestrune_client_chat_header(nullptr, conv_id::from(dm), &h), -1);
    EXPECT_EQ(h.name[0], 0) << "zeroed";
    EXPECT_EQ(kestrune_client_chat_header(alice, conv_id::from(dm), nullptr), -1);
}
