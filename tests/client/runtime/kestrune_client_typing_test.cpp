/* "typing…" on the receiving side, with real clients of the protocol test
 * server: the peer's message or edit ends it the moment it is stored, a new
 * notice shows it again, and in a group only the message of the member
 * who typed ends it; each notice comes as an event about its conversation.
 * The receiver's API clock stands still, so the 6-second mark never runs
 * out here: only an arrival can end the indicator. */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "client_member_entry.h"
#include "kestrune_client_api.h"
#include "kestrune_client_api_internal.h"
#include "kestrune_client_events.h"
#include "kestrune_client_fixture.h"
#include "wire_frames.h"
#include "wire_tags.h"

namespace {

const int kWait = 20000;

std::atomic<uint64_t> g_frozen{5000000};
uint64_t frozen_clock() { return g_frozen.load(); }

class ClientTyping : public ClientTest {
protected:
    kestrune_client *alice = nullptr, *bob = nullptr;

    void SetUp() override {
        ClientTest::SetUp();
        alice = signed_in("alice");
        bob = signed_in("bob");
        ASSERT_TRUE(alice && bob);
        stage_api_clock(alice, frozen_clock);
    }

    /* What x stores of conv (the texts, in order) and whether it shows the
     * peer typing there, read in one hold of the mutex: the state right
     * after a text is stored, not a moment later. */
    struct Seen {
        std::vector<std::string> texts;
        int typing = 0;
    };
    static Seen seen(kestrune_client *x, const uint8_t conv[16]) {
        Seen out;
        kc_lock(x);
        ms_msg_view *v = new ms_msg_view;
        const uint32_t n = x->config.store ? ms_conv_msg_count(x->config.store, conv) : 0;
        for (uint32_t i = 0; i < n; i++)
            if (ms_msg_at(x->config.store, conv, i, v) == 0) out.texts.emplace_back(v->text, v->text_len);
        delete v;
        out.typing = kc_typing_shown_locked(x, conv_id::from(conv));
        kc_unlock(x);
        return out;
    }
    static bool holds(const Seen &s, const std::string &text) {
        for (const std::string &t : s.texts)
            if (t == text) return true;
        return false;
    }
    /* from types in conv until x shows it. */
    static void types(kestrune_client *from, kestrune_client *x, const uint8_t conv[16]) {
        ASSERT_EQ(kestrune_client_send_typing(from, conv), 0);
        ASSERT_TRUE(eventually([&] { return kestrune_client_peer_typing(x, conv) == 1; }, kWait));
    }
    /* The typing events x's queue held, oldest first, as (request,
     * subject), added to got; the other events are let go. */
    static void take_typing_events(kestrune_client *x, std::vector<std::pair<uint64_t, Bytes>> *got) {
        kc_event ev;
        while (kestrune_client_take_event(x, &ev)) {
            if (ev.kind == KC_EVENT_TYPING) got->emplace_back(ev.request, Bytes(ev.subject, ev.subject + 16));
            kc_event_release(&ev);
        }
    }
    /* Waits until x stores text in conv; what x showed in that same read. */
    static Seen stored(kestrune_client *x, const uint8_t conv[16], const std::string &text) {
        Seen s;
        EXPECT_TRUE(eventually(
            [&] {
                s = seen(x, conv);
                return holds(s, text);
            },
            kWait))
            << text;
        return s;
    }
};

/* Bob types, then sends; types again, then edits his text: each arrival
 * ends the indicator at alice as it is stored, each notice brings it back. */
TEST_F(ClientTyping, TheTextOrEditTypedEndsTheIndicatorWhenStored) {
    uint8_t dm[16];
    start_direct_chat(bob, alice, "alice", dm, false, kWait);

    types(bob, alice, dm);
    ASSERT_EQ(kestrune_client_send_text(bob, dm, "on my way"), 0);
    EXPECT_EQ(stored(alice, dm, "on my way").typing, 0) << "the text typed has come";

    types(bob, alice, dm);
    ms_msg_view own;
    ASSERT_TRUE(eventually(
        [&] {
            const uint32_t n = kestrune_client_message_count(bob, dm);
            return n > 0 && kestrune_client_message_at(bob, dm, n - 1, &own) == 0 && own.msg_id != 0 &&
                   std::string(own.text, own.text_len) == "on my way";
        },
        kWait));
    ASSERT_EQ(kestrune_client_edit_message(bob, dm, own.sender_device, own.msg_id, "on my way, 5 min"), 0);
    EXPECT_EQ(stored(alice, dm, "on my way, 5 min").typing, 0) << "the edit typed has come";

    /* The next notice shows it again, until its own text. */
    types(bob, alice, dm);
    EXPECT_EQ(seen(alice, dm).typing, 1);
    ASSERT_EQ(kestrune_client_send_text(bob, dm, "here"), 0);
    EXPECT_EQ(stored(alice, dm, "here").typing, 0);

    /* Alice's own text in the chat ends nothing of bob's. */
    types(bob, alice, dm);
    ASSERT_EQ(kestrune_client_send_text(alice, dm, "see you"), 0);
    ASSERT_TRUE(eventually([&] { return holds(seen(bob, dm), "see you"); }, kWait));
    EXPECT_EQ(seen(alice, dm).typing, 1);
}

/* In a group the notice names who types, as the server says: carol's
 * text leaves bob typing, bob's own text ends it. The same when bob's
 * notice came through a server that relays a sender tag bob put in (one
 * naming carol) ahead of its own. */
TEST_F(ClientTyping, InAGroupOnlyTheTypistsMessageEndsIt) {
    kestrune_client *carol = signed_in("carol");
    ASSERT_NE(carol, nullptr);
    uint8_t group[16], key[32];
    ASSERT_EQ(crypto_random_bytes(group, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    const kestrune_member_entry members[2] = {member_entry_of(bob), member_entry_of(carol)};
    ASSERT_EQ(kestrune_client_create_group(alice, group, key, members, 2), 0);
    ASSERT_EQ(kestrune_client_send_text(alice, group, "hello all"), 0);
    for (kestrune_client *x : {bob, carol})
        ASSERT_TRUE(eventually([&] { return holds(seen(x, group), "hello all"); }, kWait));

    const Bytes bob_id(members[0].user_id.b, members[0].user_id.b + 16);
    const Bytes carol_id(members[1].user_id.b, members[1].user_id.b + 16);
    for (const std::string round : {"typed", "claimed"}) {
        SCOPED_TRACE(round);
        if (round == "typed") {
            types(bob, alice, group);
        } else {
            server.push(Target::user_name("alice"), WIRE_FRAME_TYPING,
                        Writer()
                            .put(WIRE_TAG_USER_ID, carol_id)
                            .put(WIRE_TAG_CONV, Bytes(group, group + 16))
                            .put(WIRE_TAG_USER_ID, bob_id)
                            .bytes());
            ASSERT_TRUE(eventually([&] { return kestrune_client_peer_typing(alice, group) == 1; }, kWait));
        }
        ASSERT_EQ(kestrune_client_send_text(carol, group, ("not me, " + round).c_str()), 0);
        EXPECT_EQ(stored(alice, group, "not me, " + round).typing, 1) << "carol's text is not the one bob types";
        ASSERT_EQ(kestrune_client_send_text(bob, group, ("me, " + round).c_str()), 0);
        EXPECT_EQ(stored(alice, group, "me, " + round).typing, 0);
    }
}

/* Two notices for two conversations come while alice's worker is held, so
 * that one read takes both: the newer shows and the older no longer, and
 * each is an event of its own, unasked, about its conversation, in the
 * order they came. */
TEST_F(ClientTyping, OfTwoNoticesReadTogetherTheNewerShowsAndEachIsAnEvent) {
    uint8_t first[16], second[16];
    ASSERT_EQ(crypto_random_bytes(first, 16), 0);
    ASSERT_EQ(crypto_random_bytes(second, 16), 0);
    const kestrune_member_entry typist = member_entry_of(bob);
    const Bytes bob_id(typist.user_id.b, typist.user_id.b + 16);
    std::vector<std::pair<uint64_t, Bytes>> got;
    take_typing_events(alice, &got);
    got.clear();
    kc_lock(alice);
    for (const uint8_t *conv : {first, second})
        server.push(Target::user_name("alice"), WIRE_FRAME_TYPING,
                    Writer().put(WIRE_TAG_CONV, Bytes(conv, conv + 16)).put(WIRE_TAG_USER_ID, bob_id).bytes());
    kc_unlock(alice);
    ASSERT_TRUE(eventually(
        [&] {
            take_typing_events(alice, &got);
            return got.size() >= 2;
        },
        kWait));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(uint64_t{0}, Bytes(first, first + 16)));
    EXPECT_EQ(got[1], std::make_pair(uint64_t{0}, Bytes(second, second + 16)));
    EXPECT_EQ(kestrune_client_peer_typing(alice, second), 1);
    EXPECT_EQ(kestrune_client_peer_typing(alice, first), 0) << "the newer notice replaced it";
}

/* Alice signs in again and the server sends a notice right behind its
 * sign-in answer, in the same write, so that the step that signs her in
 * reads it too: it shows and comes as its event all the same. */
TEST_F(ClientTyping, ANoticeReadWithTheSignInAnswerShows) {
    uint8_t conv[16];
    ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
    const kestrune_member_entry typist = member_entry_of(bob);
    const Bytes bob_id(typist.user_id.b, typist.user_id.b + 16);
    std::vector<std::pair<uint64_t, Bytes>> got;
    const size_t proofs = server.received_count(WIRE_FRAME_SIGNIN_PROOF);
    server.hold_replies(WIRE_FRAME_SIGNIN_PROOF);
    server.drop(Target::user_name("alice"));
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_SIGNIN_PROOF) > proofs; }, kWait));
    take_typing_events(alice, &got);
    got.clear();
    server.release_replies_followed_by(
        WIRE_FRAME_SIGNIN_PROOF, WIRE_FRAME_TYPING,
        Writer().put(WIRE_TAG_CONV, Bytes(conv, conv + 16)).put(WIRE_TAG_USER_ID, bob_id).bytes());
    ASSERT_TRUE(eventually(
        [&] {
            take_typing_events(alice, &got);
            return !got.empty();
        },
        kWait))
        << "the notice read with the sign-in answer was lost";
    EXPECT_EQ(got[0], std::make_pair(uint64_t{0}, Bytes(conv, conv + 16)));
    EXPECT_EQ(kestrune_client_peer_typing(alice, conv), 1);
}

/* Bob's notice and the text it announced reach alice while her worker is
 * held, so that one read takes both: the text, stored, ends the notice
 * read just before it, and the notice still came as its event. */
TEST_F(ClientTyping, ANoticeAndItsTextReadTogetherEndAsTheTextIsStored) {
    uint8_t dm[16];
    start_direct_chat(bob, alice, "alice", dm, false, kWait);
    std::vector<std::pair<uint64_t, Bytes>> got;
    take_typing_events(alice, &got);
    got.clear();
    const size_t texts = server.received_count(WIRE_FRAME_ENVELOPE);
    kc_lock(alice);
    const bool posted =
        kestrune_client_send_typing(bob, dm) == 0 && kestrune_client_send_text(bob, dm, "right behind") == 0;
    const bool relayed =
        posted && server.wait_for([&] { return server.received_count(WIRE_FRAME_ENVELOPE) > texts; }, kWait);
    kc_unlock(alice);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(stored(alice, dm, "right behind").typing, 0);
    take_typing_events(alice, &got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, Bytes(dm, dm + 16));
}

}  // namespace
