/* Names instead of ids, with alice, bob and carol as real clients of the
 * protocol test server: a direct chat teaches two of them each other's
 * names, a group of three shows its members by the names known, a member's
 * own profile sent in the group names that member at the others, and a
 * forged one names nobody; what is not known reads "Member 1a2b3c4d". */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "client_member_entry.h"
#include "content_codec.h"
#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "msg_members.h"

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
        return Bytes(st.user_id, st.user_id + 16);
    }
    /* "result:name" of the readers, for one comparison per check. */
    static std::string member(kestrune_client *x, const uint8_t conv[16], kestrune_client *who) {
        char n[80];
        int r = kestrune_client_member_name(x, conv, id(who).data(), n, sizeof n);
        return std::to_string(r) + ":" + n;
    }
    static std::string user(kestrune_client *x, const Bytes &who, const uint8_t *conv = nullptr) {
        char n[80];
        int r = kestrune_client_user_name(x, who.data(), conv, n, sizeof n);
        return std::to_string(r) + ":" + n;
    }
    static std::string conv_name(kestrune_client *x, const uint8_t conv[16]) {
        char n[80];
        int r = kestrune_client_conv_name(x, conv, n, sizeof n);
        return std::to_string(r) + ":" + n;
    }
    static std::string unknown(const Bytes &who) {
        char n[32];
        snprintf(n, sizeof n, "0:Member %02x%02x%02x%02x", who[0], who[1], who[2], who[3]);
        return n;
    }
    /* A direct chat started as the window starts one, our profile
     * announced. */
    void start_chat(kestrune_client *from, kestrune_client *to, const char *name, uint8_t conv[16]) {
        start_direct_chat(from, to, name, conv, true, kWait);
    }
};

TEST_F(ClientNames, ADirectChatStartedBySomeoneElseIsNamedByItsPeer) {
    uint8_t dm[16];
    start_chat(bob, alice, "alice", dm);
    EXPECT_TRUE(eventually([&] { return conv_name(alice, dm) == "1:Bob Builder"; }, kWait)) << conv_name(alice, dm);
    EXPECT_EQ(user(alice, id(bob)), "1:Bob Builder");
    /* Alice's profile goes back: bob's side names her too. */
    EXPECT_TRUE(eventually([&] { return user(bob, id(alice)) == "1:Alice Liddell"; }, kWait)) << user(bob, id(alice));
    EXPECT_EQ(conv_name(bob, dm).rfind("1:", 0), 0u) << conv_name(bob, dm);

    /* A direct conversation of which nothing is known is named by its peer's
     * id, never by its own. */
    const Bytes stranger(16, 0x5c);
    uint8_t quiet[16];
    memset(quiet, 0x3d, sizeof quiet);
    kc_lock(alice);
    ASSERT_EQ(ms_conv_add(alice->store, quiet), 0);
    const Bytes ids = [&] {
        Bytes v(alice->status.user_id, alice->status.user_id + 16);
        v.insert(v.end(), stranger.begin(), stranger.end());
        return v;
    }();
    const Bytes keys(64, 0x11), roles(2, 0);
    ASSERT_EQ(ms_conv_set_members(alice->store, quiet, ids.data(), keys.data(), keys.data(), roles.data(), 2), 0);
    kc_unlock(alice);
    EXPECT_EQ(conv_name(alice, quiet), unknown(stranger));
    EXPECT_EQ(user(alice, stranger, quiet), unknown(stranger));
    /* Our own name, and the readers' refusals. */
    EXPECT_EQ(user(alice, id(alice)), "1:Alice Liddell");
    char out[8] = "x";
    EXPECT_EQ(kestrune_client_user_name(nullptr, stranger.data(), nullptr, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kestrune_client_user_name(alice, nullptr, nullptr, out, sizeof out), -1);
    EXPECT_EQ(kestrune_client_conv_name(alice, stranger.data(), out, sizeof out), -1) << "not a conversation";
    EXPECT_EQ(kestrune_client_user_name(alice, stranger.data(), nullptr, out, sizeof out), 0);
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
    /* What the direct chat taught fills the group's entries; carol is known
     * to nobody, and knows nobody. */
    EXPECT_EQ(member(alice, group, bob), "1:Bob Builder");
    EXPECT_EQ(member(bob, group, alice), "1:Alice Liddell");
    EXPECT_EQ(member(alice, group, carol), "0:");
    EXPECT_EQ(user(alice, id(carol), group), unknown(id(carol)));
    EXPECT_EQ(member(carol, group, alice), "0:");
    EXPECT_EQ(member(carol, group, bob), "0:");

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
     * profile and no name of its own, and bob keeps his name. */
    char n[80], about[129];
    EXPECT_EQ(kestrune_client_conv_peer_profile(alice, group, n, sizeof n, about, sizeof about), 0);
    EXPECT_EQ(conv_name(alice, group), "0:");
    EXPECT_EQ(member(alice, group, bob), "1:Bob Builder");

    /* Forged profiles, as a server or a member holding the key could relay
     * them to alice: one naming bob but sent from carol's device, one from
     * someone who is not a member. Neither names anybody. */
    uint8_t carol_device[32];
    ASSERT_EQ(kestrune_client_get_own_device_keys(carol, carol_device, nullptr), 0);
    kc_lock(alice);
    ASSERT_EQ(ms_conv_member_devices(alice->store, group, id(bob).data(), nullptr, nullptr, 5), 1u)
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
        server.push(Target::user_name("alice"), 137, Writer().put(20, env).bytes());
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

}  // namespace

namespace {

/* The chat header's record against the single readers it stands for, field
 * by field; with nothing in flight between the two reads they agree. */
void expect_header_as_singles(kestrune_client *x, const uint8_t conv[16]) {
    kestrune_chat_header h;
    ASSERT_EQ(kestrune_client_chat_header(x, conv, &h), 0);
    char text[129], about[129];
    EXPECT_EQ(h.name_result, kestrune_client_conv_display_name(x, conv, text, sizeof text));
    EXPECT_STREQ(h.name, text);
    EXPECT_EQ(h.secondary_result, kestrune_client_conv_secondary_name(x, conv, text, sizeof text));
    EXPECT_STREQ(h.secondary, text);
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
    EXPECT_EQ(h.waiting_texts, kestrune_client_waiting_text_count(x, conv));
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
    ASSERT_EQ(kestrune_client_chat_header(alice, dm, &h), 0);
    EXPECT_EQ(h.peer_typing, 1);
    EXPECT_EQ(h.verified, 1);
    EXPECT_STREQ(h.own_name, "Alice Liddell");
    ASSERT_EQ(kestrune_client_chat_header(bob, dm, &h), 0);
    EXPECT_EQ(h.secondary_result, 1) << "named \"alice\" here, Alice Liddell by herself";

    uint8_t unknown_conv[16];
    memset(unknown_conv, 0x7e, sizeof unknown_conv);
    for (kestrune_client *x : {alice, bob, carol})
        for (const uint8_t *conv : {(const uint8_t *)dm, (const uint8_t *)group, (const uint8_t *)unknown_conv}) {
            SCOPED_TRACE(x == alice ? "alice" : x == bob ? "bob" : "carol");
            expect_header_as_singles(x, conv);
        }

    memset(&h, 0x5a, sizeof h);
    EXPECT_EQ(kestrune_client_chat_header(nullptr, dm, &h), -1);
    EXPECT_EQ(h.name[0], 0) << "zeroed";
    EXPECT_EQ(kestrune_client_chat_header(alice, nullptr, &h), -1);
    EXPECT_EQ(kestrune_client_chat_header(alice, dm, nullptr), -1);
}
