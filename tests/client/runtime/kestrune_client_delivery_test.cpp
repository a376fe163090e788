/* Delivery at a connection's edges, with two real clients in a direct
 * conversation on the protocol test server: the server's answers that come
 * with the close are taken, a live envelope ahead of the catch-up does not
 * make the next sync skip what the catch-up had still to bring, both
 * windows list the accepted texts in one order, and texts left "not
 * confirmed" by a lost connection, or left "sent" by a killed client, go
 * out again once, under their own ids; a broken pair holds back no other
 * conversation. */
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "content_codec.h"
#include "fault_shim.h"
#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_jobs.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "pair_sessions.h"
#include "wire_frames.h"

namespace {

class ClientDeliveryTest : public ClientTest {
protected:
    uint8_t conv[16];

    /* A signed-in client that reconnects quickly after a drop. */
    kestrune_client *quick(const char *user, int create = 1) {
        kestrune_client_config cfg = config(user, create);
        cfg.reconnect_base_ms = 50;
        cfg.reconnect_max_ms = 200;
        kestrune_client *c = start(cfg);
        EXPECT_NE(c, nullptr);
        if (c) {
            EXPECT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
        }
        return c;
    }
    /* A starts a direct conversation with B in conv. */
    void direct(kestrune_client *a, kestrune_client *b, const char *b_name) { direct_pair(a, b, b_name, conv); }
    void send(kestrune_client *c, const std::string &t) {
        ASSERT_EQ(kestrune_client_command_push(c, text_command(KC_CMD_SEND_TEXT, conv, t.c_str())), 0);
    }
    struct Shown {
        std::string sender, text;
        uint64_t id;
        int state;
    };
    /* The conversation's texts in window order. */
    std::vector<Shown> window(kestrune_client *c) {
        return locked(c, [&] {
            std::vector<Shown> out;
            ms_msg_view v;
            for (uint32_t i = 0; ms_msg_at(c->config.store, conv, i, &v) == 0; i++)
                if (v.text_len)
                    out.push_back({std::string((const char *)v.sender.b, 16), std::string(v.text, v.text_len), v.msg_id,
                                   v.state});
            return out;
        });
    }
    size_t count_with_prefix(kestrune_client *c, const std::string &prefix, int state = -1) {
        size_t n = 0;
        for (const Shown &m : window(c))
            n += m.text.rfind(prefix, 0) == 0 && (state < 0 || m.state == state);
        return n;
    }
    /* The id of the one text with this exact text in the window; 0 when none. */
    uint64_t id_of(kestrune_client *c, const std::string &text) {
        for (const Shown &m : window(c))
            if (m.text == text) return m.id;
        return 0;
    }
    /* The server's accepted envelopes of the conversation with this id. */
    size_t stored_with_id(uint64_t id) {
        size_t n = 0;
        for (const ts::Envelope &e : server.envelopes(Bytes(conv, conv + 16)))
            n += e.message_id == id;
        return n;
    }
    /* A (alice) and B (bob) in a direct chat; A's text went out but the
     * server never read it, and A left the network: the text is "not
     * confirmed". The server drops its answers to A's next catch-up. */
    void left_unconfirmed_and_catch_up_lost(kestrune_client *a, kestrune_client *b, const std::string &text) {
        direct(a, b, "bob");
        send(a, "hello");
        ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "hello", MS_STATE_ACCEPTED) == 1; }));
        server.stop_reading(Target::user_name("alice"));
        send(a, text);
        ASSERT_TRUE(eventually([&] { return count_with_prefix(a, text, MS_STATE_SENT) == 1; }));
        cut(a);
        ASSERT_EQ(count_with_prefix(a, text, MS_STATE_UNCONFIRMED), 1u);
        server.drop_replies(WIRE_FRAME_SYNC);
    }
    /* A leaves the network and its connection ends at the server (reset:
     * what the server had not read yet is gone with it). */
    void cut(kestrune_client *a) {
        kestrune_client_set_network(a, 0);
        server.drop(Target::user_name("alice"), true);
        ASSERT_TRUE(eventually([&] { return strstr(status(a).text, "No network") != nullptr; }));
    }
};

/* The server holds its answers to ten texts, then sends them and closes the
 * connection in one write: the step that reads them also reads the close,
 * and every one of the ten ends accepted, not "sent" for good. */
TEST_F(ClientDeliveryTest, AnswersThatComeWithTheCloseAreTaken) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        const std::string prefix = "r" + std::to_string(round) + "-";
        server.hold_replies(WIRE_FRAME_ENVELOPE);
        const size_t before = server.received_count(WIRE_FRAME_ENVELOPE);
        for (int i = 0; i < 10; i++)
            send(a, prefix + std::to_string(i));
        ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_ENVELOPE) >= before + 10; }, 10000));
        const size_t syncs = server.received_count(WIRE_FRAME_SYNC);
        server.release_replies_and_close(WIRE_FRAME_ENVELOPE);
        EXPECT_TRUE(eventually([&] { return count_with_prefix(a, prefix, MS_STATE_ACCEPTED) == 10; }))
            << count_with_prefix(a, prefix, MS_STATE_ACCEPTED) << " of 10 accepted, "
            << count_with_prefix(a, prefix, MS_STATE_SENT) << " still sent";
        /* the next round once A is signed in again (its sync tells) */
        ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_SYNC) > syncs; }, 10000));
        server.take_violations();
    }
}

/* B is away while A sends six texts. B signs in, the server holds the
 * catch-up, a seventh text reaches B live, and the connection drops before
 * the catch-up came: B reconnects by itself and has all seven, once each. */
TEST_F(ClientDeliveryTest, ALiveTextAheadOfTheCatchUpSkipsNothing) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    send(a, "hello");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "hello") == 1; }));

    kestrune_client_set_network(b, 0);
    server.drop(Target::user_name("bob"));
    ASSERT_TRUE(eventually([&] { return strstr(status(b).text, "No network") != nullptr; }));
    for (int i = 1; i <= 6; i++)
        send(a, "t" + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "t", MS_STATE_ACCEPTED) == 6; }));

    server.hold_replies(WIRE_FRAME_SYNC);
    const size_t syncs = server.received_count(WIRE_FRAME_SYNC);
    kestrune_client_set_network(b, 1);
    ASSERT_TRUE(wait_status(b, KC_STATUS_SIGNED_IN));
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_SYNC) > syncs; }, 10000));
    send(a, "t7");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "t7") == 1; }));
    EXPECT_EQ(count_with_prefix(b, "t"), 1u) << "the catch-up was held";
    server.drop(Target::user_name("bob"));
    server.release_replies(WIRE_FRAME_SYNC); /* for the closed connection: lost */

    EXPECT_TRUE(eventually([&] { return count_with_prefix(b, "t") == 7; }, 15000)) << count_with_prefix(b, "t");
    std::set<std::string> seen;
    for (const Shown &m : window(b))
        if (m.text.rfind("t", 0) == 0) {
            EXPECT_TRUE(seen.insert(m.text).second) << m.text << " twice";
        }
    EXPECT_EQ(seen.size(), 7u);
    server.take_violations();
}

/* 200 texts each way, a few in flight at once: once both sides are idle,
 * both windows list every accepted text in the same order (an own text on
 * the pair path is placed by the sequence its acceptance gave it, as its
 * receiver places it). */
TEST_F(ClientDeliveryTest, BothWindowsListTheTextsInOneOrder) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    const int each = 200;
    for (int i = 0; i < each; i += 5) {
        for (int k = i; k < i + 5; k++) {
            send(a, "a" + std::to_string(k));
            send(b, "b" + std::to_string(k));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    auto done = [&](kestrune_client *c) {
        return count_with_prefix(c, "a") == (size_t)each && count_with_prefix(c, "b") == (size_t)each;
    };
    auto own_accepted = [&](kestrune_client *c, const char *prefix) {
        return count_with_prefix(c, prefix, MS_STATE_ACCEPTED) == (size_t)each;
    };
    ASSERT_TRUE(eventually([&] { return done(a) && done(b) && own_accepted(a, "a") && own_accepted(b, "b"); }, 60000))
        << count_with_prefix(a, "b") << " at A, " << count_with_prefix(b, "a") << " at B";
    std::vector<std::pair<std::string, uint64_t>> at_a, at_b;
    for (const Shown &m : window(a))
        at_a.emplace_back(m.sender, m.id);
    for (const Shown &m : window(b))
        at_b.emplace_back(m.sender, m.id);
    ASSERT_EQ(at_a.size(), at_b.size());
    size_t differ = 0;
    for (size_t i = 0; i < at_a.size(); i++)
        differ += at_a[i] != at_b[i];
    EXPECT_EQ(differ, 0u) << "positions that differ between the two windows";
}

/* A text posted while the server is away waits in the queue and is listed
 * at once as our own, unnumbered and "sent"; when the server is back it
 * goes out by itself and the stored copy takes its place, once. */
TEST_F(ClientDeliveryTest, ATextPostedWhileDownIsListedAtOnceAndGoesOutLater) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    const uint32_t stored = kestrune_client_message_count(a, conv);
    server.stop();
    ASSERT_TRUE(eventually([&] { return status(a).code != KC_STATUS_SIGNED_IN; }));
    ASSERT_EQ(kestrune_client_send_text(a, conv, "while away"), 0);
    ASSERT_EQ(kestrune_client_send_text(a, conv, "and again"), 0);

    EXPECT_EQ(kestrune_client_message_count(a, conv), stored);
    ASSERT_EQ(kestrune_client_waiting_text_count(a, conv_id::from(conv)), 2u);
    uint8_t other[16];
    memset(other, 0x5c, sizeof other);
    EXPECT_EQ(kestrune_client_waiting_text_count(a, conv_id::from(other)), 0u) << "counted for another conversation";
    const char *texts[] = {"while away", "and again"};
    for (uint32_t i = 0; i < 2; i++) {
        ms_msg_view v;
        ASSERT_EQ(kestrune_client_waiting_text_at(a, conv_id::from(conv), i, &v), 0);
        EXPECT_EQ(std::string(v.text, v.text_len), texts[i]);
        EXPECT_EQ(memcmp(v.conv_id.b, conv, 16), 0);
        EXPECT_EQ(v.sender, status(a).user_id);
        EXPECT_NE(v.msg_id, 0u) << "numbered as it was taken in";
        EXPECT_EQ(v.state, MS_STATE_SENT);
        EXPECT_EQ(v.type, CONTENT_TEXT);
        EXPECT_NE(v.sender_time, 0u);
    }
    ms_msg_view none;
    EXPECT_EQ(kestrune_client_waiting_text_at(a, conv_id::from(conv), 2, &none), -1);
    EXPECT_EQ(kestrune_client_waiting_text_at(a, conv_id::from(conv), 0, nullptr), -1);
    EXPECT_EQ(kestrune_client_waiting_text_count(nullptr, conv_id::from(conv)), 0u);

    ASSERT_TRUE(server.restart());
    kestrune_client_wake(a);
    kestrune_client_wake(b);
    EXPECT_TRUE(eventually(
        [&] { return count_with_prefix(b, "while away") == 1 && count_with_prefix(b, "and again") == 1; }, 30000));
    EXPECT_TRUE(eventually([&] { return count_with_prefix(a, "and again", MS_STATE_ACCEPTED) == 1; }, 30000));
    EXPECT_EQ(kestrune_client_waiting_text_count(a, conv_id::from(conv)), 0u);
    EXPECT_EQ(kestrune_client_message_count(a, conv), stored + 2);
    EXPECT_EQ(count_with_prefix(a, "while away"), 1u);
    EXPECT_EQ(id_of(b, "while away"), id_of(a, "while away"));
}

/* Texts posted while the server is away are still waiting when A is
 * closed: the next run lists them again at their first times and ids, in
 * order, without the server; closed again before it is back, they are
 * kept again; once the server is back they go out by themselves, each
 * once under its id, and nothing of them is left to go out at a later
 * start. The store never holds them in the clear. */
TEST_F(ClientDeliveryTest, TextsWaitingAtACloseGoOutOnceAfterTheNextStart) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    send(a, "before");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "before", MS_STATE_ACCEPTED) == 1; }));
    server.stop();
    ASSERT_TRUE(eventually([&] { return status(a).code != KC_STATUS_SIGNED_IN; }));
    const std::vector<std::string> texts = {"w-1 while away", "w-2 Grüße", "w-3 last"};
    for (const std::string &t : texts)
        ASSERT_EQ(kestrune_client_send_text(a, conv, t.c_str()), 0);
    std::vector<uint64_t> times, ids;
    for (uint32_t i = 0; i < texts.size(); i++) {
        ms_msg_view v;
        ASSERT_EQ(kestrune_client_waiting_text_at(a, conv_id::from(conv), i, &v), 0);
        times.push_back(v.sender_time);
        ids.push_back(v.msg_id);
    }
    const uint32_t stored = kestrune_client_message_count(a, conv);
    free_client(a);
    const std::string kept = dir.file("alice-store") + "/sending.dat";
    const size_t empty_log = 21; /* its head alone */
    ASSERT_GT(testsupport::read_file(kept).size(), empty_log);
    for (const std::string &t : texts)
        EXPECT_EQ(testsupport::read_file(kept).find(t), std::string::npos) << "a waiting text in the clear";

    /* two starts: the first without the server, closed again */
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        if (run == 1) {
            ASSERT_TRUE(server.restart());
        }
        kestrune_client_config cfg = config("alice", 0);
        cfg.reconnect_base_ms = 50;
        cfg.reconnect_max_ms = 200;
        a = start(cfg);
        ASSERT_NE(a, nullptr);
        if (run == 1) break;
        ASSERT_TRUE(eventually([&] {
            return kestrune_client_waiting_text_count(a, conv_id::from(conv)) == texts.size();
        })) << kestrune_client_waiting_text_count(a, conv_id::from(conv));
        for (uint32_t i = 0; i < texts.size(); i++) {
            ms_msg_view v;
            ASSERT_EQ(kestrune_client_waiting_text_at(a, conv_id::from(conv), i, &v), 0);
            EXPECT_EQ(std::string(v.text, v.text_len), texts[i]);
            EXPECT_EQ(v.sender_time, times[i]);
            EXPECT_EQ(v.msg_id, ids[i]);
        }
        EXPECT_EQ(kestrune_client_message_count(a, conv), stored);
        free_client(a);
        ASSERT_GT(testsupport::read_file(kept).size(), empty_log);
    }
    kestrune_client_wake(b);
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "w-", MS_STATE_ACCEPTED) == texts.size(); }, 30000))
        << count_with_prefix(a, "w-") << " stored at A";
    EXPECT_EQ(kestrune_client_waiting_text_count(a, conv_id::from(conv)), 0u);
    EXPECT_TRUE(eventually([&] { return testsupport::read_file(kept).size() == empty_log; }))
        << "the log lets them go once their copies are stored";
    /* a text after them: anything sent twice would have reached B before it */
    send(a, "after");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "after") == 1; }, 30000));
    std::vector<std::string> at_b;
    for (const Shown &m : window(b))
        if (m.text.rfind("w-", 0) == 0 || m.text == "before") at_b.push_back(m.text);
    EXPECT_EQ(at_b, (std::vector<std::string>{"before", texts[0], texts[1], texts[2]}));
    for (size_t i = 0; i < texts.size(); i++) {
        EXPECT_EQ(id_of(a, texts[i]), ids[i]) << texts[i];
        EXPECT_EQ(stored_with_id(ids[i]), 1u) << texts[i];
    }

    /* and nothing goes out again at a later start */
    free_client(a);
    EXPECT_EQ(testsupport::read_file(kept).size(), empty_log);
    a = quick("alice", 0);
    ASSERT_NE(a, nullptr);
    send(a, "later");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "later") == 1; }, 30000));
    EXPECT_EQ(count_with_prefix(b, "w-"), texts.size());
    EXPECT_EQ(count_with_prefix(a, "w-"), texts.size());
}

/* A verified B, and a text waits while the server is away when B's
 * identity changes under it: A is closed and the text kept. At the next
 * start it is refused as a text posted then would be: it is not listed as
 * waiting and B never gets it, also once A has verified B again. */
TEST_F(ClientDeliveryTest, AKeptTextToAPeerWhoseIdentityChangedIsNotSent) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    send(a, "before");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "before") == 1; }));
    ASSERT_EQ(kestrune_client_conv_set_verified(a, conv, 1), 0);
    server.stop();
    ASSERT_TRUE(eventually([&] { return status(a).code != KC_STATUS_SIGNED_IN; }));
    ASSERT_EQ(kestrune_client_send_text(a, conv, "kept for a changed peer"), 0);
    /* another key, then B's own again: the change stays marked */
    ASSERT_TRUE(locked(a, [&] {
        uint8_t peer[16], key[32], other[32];
        if (ms_conv_identity(a->config.store, conv, peer, key) != 1) return false;
        memcpy(other, key, 32);
        other[0] ^= 1;
        return ms_conv_set_identity(a->config.store, conv, peer, other) == 0 &&
               ms_conv_set_identity(a->config.store, conv, peer, key) == 0;
    }));
    ASSERT_EQ(kestrune_client_conv_identity_changed(a, conv), 1);
    free_client(a);
    ASSERT_TRUE(server.restart());
    kestrune_client_wake(b);
    a = quick("alice", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kestrune_client_waiting_text_count(a, conv_id::from(conv)), 0u);
    EXPECT_EQ(kestrune_client_conv_identity_changed(a, conv), 1);
    ASSERT_EQ(kestrune_client_conv_set_verified(a, conv, 1), 0);
    send(a, "after");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "after") == 1; }, 30000));
    EXPECT_EQ(count_with_prefix(b, "kept"), 0u);
    EXPECT_EQ(count_with_prefix(a, "kept"), 0u);
}

/* The server stops reading A, A sends two texts and its connection ends:
 * the server never had them, and A shows them "not confirmed". Back on the
 * network, A sends them again by itself: B shows each once, in order and
 * under the id A keeps, the server stored one copy of each, and A's copies
 * end accepted. */
TEST_F(ClientDeliveryTest, TextsLostWithTheConnectionGoOutAgainOnce) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    send(a, "hello");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "hello", MS_STATE_ACCEPTED) == 1; }));

    const size_t before = server.received_count(WIRE_FRAME_ENVELOPE);
    server.stop_reading(Target::user_name("alice"));
    send(a, "lost-1");
    send(a, "lost-2");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "lost-", MS_STATE_SENT) == 2; }));
    cut(a);
    EXPECT_EQ(count_with_prefix(a, "lost-", MS_STATE_UNCONFIRMED), 2u);
    ASSERT_EQ(server.received_count(WIRE_FRAME_ENVELOPE), before) << "the server read a text it should not have";
    EXPECT_EQ(count_with_prefix(b, "lost-"), 0u);

    kestrune_client_set_network(a, 1);
    EXPECT_TRUE(eventually([&] { return count_with_prefix(a, "lost-", MS_STATE_ACCEPTED) == 2; }, 15000))
        << count_with_prefix(a, "lost-", MS_STATE_UNCONFIRMED) << " still not confirmed";
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "lost-") == 2; }, 15000)) << count_with_prefix(b, "lost-");
    /* a text after them: anything sent twice would have reached B before it */
    send(a, "after");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "after") == 1; }));
    std::vector<std::string> at_b;
    for (const Shown &m : window(b))
        if (m.text.rfind("lost-", 0) == 0) at_b.push_back(m.text);
    EXPECT_EQ(at_b, (std::vector<std::string>{"lost-1", "lost-2"}));
    for (const char *t : {"lost-1", "lost-2"}) {
        SCOPED_TRACE(t);
        const uint64_t id = id_of(a, t);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(id_of(b, t), id);
        EXPECT_EQ(stored_with_id(id), 1u);
    }
    server.take_violations();
}

/* A's text is left "not confirmed" by a lost connection; while A is away
 * it says two more, which wait in the queue, and A either comes back on
 * the network or is closed (they are kept) and started again. B gets the
 * three in the order A typed them: the ones that waited go out only after
 * the one sent again behind the catch-up. */
TEST_F(ClientDeliveryTest, TextsSaidWhileAwayFollowTheOnesSentAgain) {
    struct Case {
        const char *name;
        bool closed; /* A is closed while away and started again */
    };
    const Case cases[] = {{"back on the network", false}, {"closed and started again", true}};
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    send(a, "hello");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "hello", MS_STATE_ACCEPTED) == 1; }));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string p = std::string(k.closed ? "c" : "n") + "-";
        const std::vector<std::string> typed = {p + "1 lost", p + "2 waited", p + "3 waited"};
        server.stop_reading(Target::user_name("alice"));
        send(a, typed[0]);
        ASSERT_TRUE(eventually([&] { return count_with_prefix(a, typed[0], MS_STATE_SENT) == 1; }));
        cut(a);
        ASSERT_EQ(count_with_prefix(a, typed[0], MS_STATE_UNCONFIRMED), 1u);
        ASSERT_EQ(kestrune_client_send_text(a, conv, typed[1].c_str()), 0);
        ASSERT_EQ(kestrune_client_send_text(a, conv, typed[2].c_str()), 0);
        if (k.closed) {
            free_client(a);
            a = quick("alice", 0);
            ASSERT_NE(a, nullptr);
        } else {
            kestrune_client_set_network(a, 1);
        }
        ASSERT_TRUE(eventually([&] { return count_with_prefix(b, p) == typed.size(); }, 30000))
            << count_with_prefix(b, p) << " at B";
        EXPECT_TRUE(eventually([&] { return count_with_prefix(a, p, MS_STATE_ACCEPTED) == typed.size(); }));
        std::vector<std::string> at_b;
        for (const Shown &m : window(b))
            if (m.text.rfind(p, 0) == 0) at_b.push_back(m.text);
        EXPECT_EQ(at_b, typed);
        server.take_violations();
    }
}

/* The server stores A's text and relays it to B, but its answer is lost
 * and A's own copy does not come back before the connection ends: A shows
 * it "not confirmed". When A is back, either the catch-up brings A's own
 * copy (the text is accepted and not sent again), or it does not (A sends
 * it again under the same id and B, which holds that id, takes the second
 * copy as the same text). Either way B shows it once and A's copy ends
 * accepted. */
TEST_F(ClientDeliveryTest, ATextStoredWhoseAnswerWasLostIsShownOnce) {
    struct Case {
        const char *name;
        bool own_copy_back; /* the catch-up brings A's own copy */
        size_t stored;      /* copies the server holds in the end */
    };
    const Case cases[] = {
        {"own copy back with the catch-up", true, 1},
        {"no own copy: sent again", false, 2},
    };
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    const Bytes a_device = server.account("alice").device_keys.at(0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string text = std::string("kept ") + k.name;
        server.drop_replies(WIRE_FRAME_ENVELOPE);
        server.relay_mode(a_device, ts::RELAY_DROP);
        send(a, text);
        ASSERT_TRUE(eventually([&] { return count_with_prefix(b, text) == 1; }));
        cut(a);
        EXPECT_EQ(count_with_prefix(a, text, MS_STATE_UNCONFIRMED), 1u);
        const uint64_t id = id_of(a, text);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(stored_with_id(id), 1u);

        server.release_replies(WIRE_FRAME_ENVELOPE);
        if (k.own_copy_back) server.relay_mode(a_device, ts::RELAY_PASS);
        kestrune_client_set_network(a, 1);
        EXPECT_TRUE(eventually([&] { return count_with_prefix(a, text, MS_STATE_ACCEPTED) == 1; }, 15000));
        server.relay_mode(a_device, ts::RELAY_PASS);
        const std::string after = std::string("after ") + k.name;
        send(a, after);
        ASSERT_TRUE(eventually([&] { return count_with_prefix(b, after) == 1; }));
        EXPECT_EQ(count_with_prefix(b, text), 1u);
        EXPECT_EQ(id_of(b, text), id);
        EXPECT_EQ(stored_with_id(id), k.stored);
    }
    server.take_violations();
}

/* Two of A's texts are "not confirmed" when A reconnects, each under a new
 * id, and A and B have a pair session. One was stored under A's device, as
 * a text on the pair path is: it goes out again on the pairs. The other was
 * stored without a device, as a text sent under the conversation key
 * before the pair session began is: it goes out again that way, without a
 * device (B would take a copy from A's device as a second text if it held
 * the first), instead of staying "not confirmed" for ever. Both reach B
 * once, under their ids. */
TEST_F(ClientDeliveryTest, ATextIsSentAgainUnderTheDeviceItWasStoredUnder) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    const Bytes a_device = server.account("alice").device_keys.at(0);
    struct Case {
        const char *text;
        bool with_device;
        int state_after; /* at A, once A is back */
        size_t at_b;
    };
    const Case cases[] = {
        {"stored under the device", true, MS_STATE_ACCEPTED, 1},
        {"stored without a device", false, MS_STATE_ACCEPTED, 1},
    };
    cut(a);
    const kestrune_client_status me = status(a);
    for (const Case &k : cases)
        ASSERT_TRUE(locked(a, [&] {
            ms_msg_view v;
            memset(&v, 0, sizeof(v));
            memcpy(v.conv_id.b, conv, 16);
            v.sender = me.user_id;
            if (k.with_device) memcpy(v.sender_device, a_device.data(), 32);
            v.msg_id = ms_conv_next_seq(a->config.store, conv);
            v.sender_time = 1;
            v.type = CONTENT_TEXT;
            v.state = MS_STATE_UNCONFIRMED;
            v.text_len = strlen(k.text);
            memcpy(v.text, k.text, v.text_len);
            return v.msg_id != 0 && ms_add_message(a->config.store, &v) == 1;
        }));
    kestrune_client_set_network(a, 1);
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, cases[0].text) == 1; }, 15000));
    send(a, "after");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "after") == 1; }));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_TRUE(eventually([&] { return count_with_prefix(a, k.text, k.state_after) == 1; }));
        EXPECT_EQ(count_with_prefix(b, k.text), k.at_b);
        EXPECT_EQ(stored_with_id(id_of(a, k.text)), k.at_b);
    }
    server.take_violations();
}

/* A reply, a sticker, a file and a voice message are left "not confirmed",
 * in two ways: the server never read it, or it stored and relayed it but
 * its answer was lost and A's own copy never came back (a file or voice
 * message needs its upload, which a server that stops reading would hold,
 * so only the second way for those). Once A is back, each goes out again
 * under its own id: B shows it once, under that id, the server holds one
 * copy more where it had one, and A's copy ends accepted. */
TEST_F(ClientDeliveryTest, RepliesStickersFilesAndVoiceLeftNotConfirmedGoOutAgainOnce) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    send(a, "hello");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "hello", MS_STATE_ACCEPTED) == 1; }));
    const uint64_t quoted = id_of(a, "hello");
    const kestrune_client_status me = status(a);
    const Bytes a_device = server.account("alice").device_keys.at(0);
    /* The messages of a type whose kept body holds the marker: how many,
     * and the id and state of the last. */
    struct Found {
        size_t count;
        uint64_t id;
        int state;
    };
    auto find = [&](kestrune_client *c, uint8_t type, const std::string &marker) {
        return locked(c, [&] {
            Found f{0, 0, -1};
            ms_msg_view v;
            for (uint32_t i = 0; ms_msg_at(c->config.store, conv, i, &v) == 0; i++)
                if (v.type == type && std::string(v.text, v.text_len).find(marker) != std::string::npos) {
                    f.count++;
                    f.id = v.msg_id;
                    f.state = v.state;
                }
            return f;
        });
    };
    struct Case {
        const char *marker;
        uint8_t type;
        bool stored; /* the server stored it before the connection ended */
    };
    const Case cases[] = {
        {"reply never read", CONTENT_REPLY, false},     {"reply answer lost", CONTENT_REPLY, true},
        {"sticker_never_read", CONTENT_STICKER, false}, {"sticker_answer_lost", CONTENT_STICKER, true},
        {"file-answer-lost.txt", CONTENT_FILE, true},   {"", CONTENT_VOICE, true},
    };
    std::vector<int16_t> samples(8000);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (int16_t)((i * 37) % 20000 - 10000);
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.type) + " " + k.marker);
        if (k.stored) {
            server.drop_replies(WIRE_FRAME_ENVELOPE);
            server.relay_mode(a_device, ts::RELAY_DROP);
        } else {
            server.stop_reading(Target::user_name("alice"));
        }
        const std::string body = std::string("the body of ") + k.marker;
        switch (k.type) {
            case CONTENT_REPLY:
                ASSERT_EQ(kestrune_client_send_reply(a, conv, me.user_id.b, quoted, k.marker), 0);
                break;
            case CONTENT_STICKER:
                ASSERT_EQ(kestrune_client_send_sticker(a, conv, k.marker, 0), 0);
                break;
            case CONTENT_FILE:
                ASSERT_EQ(kestrune_client_send_attachment(a, conv, (const uint8_t *)body.data(), body.size(), k.marker,
                                                          "text/plain"),
                          0);
                break;
            default:
                ASSERT_EQ(kestrune_client_send_voice(a, conv, samples.data(), samples.size(), 8000), 0);
        }
        ASSERT_TRUE(eventually([&] { return find(a, k.type, k.marker).state == MS_STATE_SENT; }, 15000));
        if (k.stored) {
            ASSERT_TRUE(eventually([&] { return find(b, k.type, k.marker).count == 1; }));
        }
        cut(a);
        if (!k.stored) server.stop_reading(Target::user_name("alice"), false);
        const Found left = find(a, k.type, k.marker);
        EXPECT_EQ(left.count, 1u);
        EXPECT_EQ(left.state, MS_STATE_UNCONFIRMED);
        ASSERT_NE(left.id, 0u);
        EXPECT_EQ(stored_with_id(left.id), k.stored ? 1u : 0u);

        server.release_replies(WIRE_FRAME_ENVELOPE);
        kestrune_client_set_network(a, 1);
        EXPECT_TRUE(eventually([&] { return find(a, k.type, k.marker).state == MS_STATE_ACCEPTED; }, 15000))
            << find(a, k.type, k.marker).state;
        server.relay_mode(a_device, ts::RELAY_PASS);
        /* a text after it: a copy too many would have reached B before it */
        const std::string after = std::string("after ") + std::to_string(k.type) + k.marker;
        send(a, after);
        ASSERT_TRUE(eventually([&] { return count_with_prefix(b, after) == 1; }));
        const Found at_b = find(b, k.type, k.marker);
        EXPECT_EQ(at_b.count, 1u);
        EXPECT_EQ(at_b.id, left.id);
        EXPECT_EQ(find(a, k.type, k.marker).count, 1u);
        EXPECT_EQ(stored_with_id(left.id), k.stored ? 2u : 1u);
    }
    server.take_violations();
}

/* A's client is killed with a text "sent", in two ways: the server never
 * read it, or it stored and relayed it but its answer was lost and A's own
 * copy never came back. A new client on A's files shows it "not confirmed"
 * before it signs in, and after the catch-up sends it again under its id
 * (the server holds one copy more where it had one): B shows it once and
 * A's copy ends accepted. */
TEST_F(ClientDeliveryTest, ATextLeftSentByAKilledClientGoesOutOnce) {
    struct Case {
        const char *text;
        bool stored; /* the server stored it before the kill */
    };
    const Case cases[] = {{"never read", false}, {"stored, answer lost", true}};
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    const Bytes a_device = server.account("alice").device_keys.at(0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        if (k.stored) {
            server.drop_replies(WIRE_FRAME_ENVELOPE);
            server.relay_mode(a_device, ts::RELAY_DROP);
        } else {
            server.stop_reading(Target::user_name("alice"));
        }
        send(a, k.text);
        ASSERT_TRUE(eventually([&] { return count_with_prefix(a, k.text, MS_STATE_SENT) == 1; }));
        if (k.stored) {
            ASSERT_TRUE(eventually([&] { return count_with_prefix(b, k.text) == 1; }));
        }
        const uint64_t id = id_of(a, k.text);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(stored_with_id(id), k.stored ? 1u : 0u);
        kill_client(a, "alice");
        server.release_replies(WIRE_FRAME_ENVELOPE);
        if (!k.stored) server.stop_reading(Target::user_name("alice"), false);

        /* the new client's store shows it before any connection */
        kestrune_client_config cfg = config("alice", 0);
        cfg.port = "1";
        cfg.max_attempts = 1;
        a = start(cfg);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(eventually([&] { return locked(a, [&] { return a->config.store != nullptr; }); }));
        EXPECT_EQ(count_with_prefix(a, k.text, MS_STATE_UNCONFIRMED), 1u);
        free_client(a);

        a = quick("alice", 0);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(eventually([&] { return count_with_prefix(a, k.text, MS_STATE_ACCEPTED) == 1; }, 15000))
            << count_with_prefix(a, k.text, MS_STATE_UNCONFIRMED) << " not confirmed, "
            << count_with_prefix(a, k.text, MS_STATE_SENT) << " sent";
        server.relay_mode(a_device, ts::RELAY_PASS);
        /* a text after it: a copy too many would have reached B before it */
        const std::string after = std::string("after ") + k.text;
        send(a, after);
        ASSERT_TRUE(eventually([&] { return count_with_prefix(b, after) == 1; }));
        EXPECT_EQ(count_with_prefix(b, k.text), 1u);
        EXPECT_EQ(id_of(b, k.text), id);
        EXPECT_EQ(stored_with_id(id), k.stored ? 2u : 1u);
    }
    server.take_violations();
}

/* Texts the client accepted while the server was away: A is killed before
 * any went out. The next run sends them by itself, each once, in the order
 * typed and under the id each was given. */
TEST_F(ClientDeliveryTest, TextsAcceptedWhileAwayOutliveAKill) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    server.stop();
    ASSERT_TRUE(eventually([&] { return status(a).code != KC_STATUS_SIGNED_IN; }));
    const std::vector<std::string> typed = {"k-1 typed", "k-2 while", "k-3 away"};
    std::vector<uint64_t> ids;
    for (const std::string &t : typed) {
        ASSERT_EQ(kestrune_client_send_text(a, conv, t.c_str()), 0);
        ms_msg_view v;
        ASSERT_EQ(kestrune_client_waiting_text_at(a, conv_id::from(conv), (uint32_t)ids.size(), &v), 0);
        ids.push_back(v.msg_id);
    }
    kill_client(a, "alice");
    ASSERT_TRUE(server.restart());
    kestrune_client_wake(b);
    a = quick("alice", 0);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "k-") == typed.size(); }, 30000))
        << count_with_prefix(b, "k-") << " at B";
    EXPECT_TRUE(eventually([&] { return count_with_prefix(a, "k-", MS_STATE_ACCEPTED) == typed.size(); }));
    std::vector<std::string> at_b;
    for (const Shown &m : window(b))
        if (m.text.rfind("k-", 0) == 0) at_b.push_back(m.text);
    EXPECT_EQ(at_b, typed);
    for (size_t i = 0; i < typed.size(); i++) {
        EXPECT_EQ(id_of(b, typed[i]), ids[i]) << typed[i];
        EXPECT_EQ(stored_with_id(ids[i]), 1u) << typed[i];
    }
}

/* A's text is left "not confirmed", and the catch-up after A's next
 * sign-in never ends (the server drops its answer to the sync). What A
 * says then still goes out, behind the text sent again, instead of
 * waiting for ever. */
TEST_F(ClientDeliveryTest, AnUnansweredCatchUpHoldsNothingForEver) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    left_unconfirmed_and_catch_up_lost(a, b, "u-1 lost");
    const size_t syncs = server.received_count(WIRE_FRAME_SYNC);
    kestrune_client_set_network(a, 1);
    ASSERT_TRUE(wait_status(a, KC_STATUS_SIGNED_IN));
    ASSERT_TRUE(eventually([&] { return server.received_count(WIRE_FRAME_SYNC) > syncs; }))
        << "the catch-up was asked for";
    ASSERT_EQ(kestrune_client_send_text(a, conv, "u-2 said after"), 0);
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "u-") == 2; })) << count_with_prefix(b, "u-") << " at B";
    std::vector<std::string> at_b;
    for (const Shown &m : window(b))
        if (m.text.rfind("u-", 0) == 0) at_b.push_back(m.text);
    EXPECT_EQ(at_b, (std::vector<std::string>{"u-1 lost", "u-2 said after"}));
    EXPECT_TRUE(eventually([&] { return count_with_prefix(a, "u-", MS_STATE_ACCEPTED) == 2; }));
    server.release_replies(WIRE_FRAME_SYNC);
    server.take_violations();
}

/* The bound of the catch-up that a resend waits for is a deadline of its
 * own: with the catch-up's answer lost and nothing else to do, the idle
 * worker sleeps until that bound, not until the keep-alive, and then sends
 * the text that waited though nothing asked it to. Only the server is
 * watched from then on: a lock taken on the client would wake the worker. */
TEST_F(ClientDeliveryTest, TheCatchUpBoundEndsAnIdleWorkersSleep) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    left_unconfirmed_and_catch_up_lost(a, b, "waited");
    const size_t texts = server.received_count(WIRE_FRAME_ENVELOPE);
    kestrune_client_set_network(a, 1);
    ASSERT_TRUE(wait_status(a, KC_STATUS_SIGNED_IN));
    /* well short of the keep-alive's 30 s, well past the bound's 5 s */
    EXPECT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_ENVELOPE) > texts; }, 20000))
        << "the text that waited for the catch-up never went";
    server.release_replies(WIRE_FRAME_SYNC);
    server.take_violations();
}

/* A text the client took in that cannot be sealed (its conversation has no
 * key) does not vanish: it stays in the chat as not sent, and nothing of
 * it waits for a later run. */
TEST_F(ClientDeliveryTest, ATextThatCannotBeSealedStaysAsNotSent) {
    kestrune_client *a = quick("alice");
    ASSERT_NE(a, nullptr);
    uint8_t keyless[16];
    memset(keyless, 0x6b, sizeof keyless);
    kc_lock_store_write(a);
    ASSERT_EQ(ms_conv_add(a->config.store, keyless), 0);
    kc_unlock(a);
    memcpy(conv, keyless, 16);
    ASSERT_EQ(kestrune_client_send_text(a, keyless, "no key for it"), 0);
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "no key for it", MS_STATE_REFUSED) == 1; }))
        << count_with_prefix(a, "no key for it") << " stored";
    EXPECT_EQ(kestrune_client_waiting_text_count(a, conv_id::from(keyless)), 0u);
    free_client(a);
    a = quick("alice", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(count_with_prefix(a, "no key for it"), 1u);
    EXPECT_EQ(kestrune_client_waiting_text_count(a, conv_id::from(keyless)), 0u) << "queued again by the next run";
}

/* A text waits for the server while its conversation is deleted here: it
 * has nowhere to go and nowhere to be kept, and the log lets it go instead
 * of bringing it back at every start. */
TEST_F(ClientDeliveryTest, ATextWhoseConversationIsGoneLeavesTheLog) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    server.stop();
    ASSERT_TRUE(eventually([&] { return status(a).code != KC_STATUS_SIGNED_IN; }));
    ASSERT_EQ(kestrune_client_send_text(a, conv, "for a deleted chat"), 0);
    const std::string log = dir.file("alice-store") + "/sending.dat";
    const size_t empty_log = 21; /* its head alone */
    ASSERT_GT(testsupport::read_file(log).size(), empty_log);
    kc_lock_store_write(a);
    ASSERT_EQ(ms_conv_delete(a->config.store, conv), 0);
    kc_unlock(a);
    ASSERT_TRUE(server.restart());
    kestrune_client_wake(a);
    ASSERT_TRUE(wait_status(a, KC_STATUS_SIGNED_IN));
    EXPECT_TRUE(eventually([&] { return testsupport::read_file(log).size() == empty_log; }))
        << "still in the log, to be queued again at every start";
    EXPECT_EQ(kestrune_client_waiting_text_count(a, conv_id::from(conv)), 0u);
}

/* The client's socket to the server: the one socket of this process
 * whose peer is the server's port (called while one client is connected). */
int socket_to_server(uint16_t port) {
    int found = -1, count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        const int fd = atoi(e->d_name);
        struct sockaddr_in peer;
        socklen_t len = sizeof(peer);
        if (e->d_name[0] == '.' || fd == dirfd(d) || getpeername(fd, (struct sockaddr *)&peer, &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        found = fd;
        count++;
    }
    closedir(d);
    return count == 1 ? found : -1;
}

/* A pass that seals a text and reads one of the same conversation commits
 * once: the text received and the own copy go into the journal with one
 * fdatasync, not one for the sends and another for what the step read.
 * Alice's worker is held in its wait while Bob's text, held at the server
 * until then, reaches her socket and her own text is queued, so that her
 * next pass finds both; a wait that ran out just before it came makes
 * that pass leave the socket alone, so a few tries are allowed. */
TEST_F(ClientDeliveryTest, APassThatSendsAndReceivesSyncsTheJournalOnce) {
    kestrune_client *a = quick("alice");
    ASSERT_TRUE(a);
    const int sock = socket_to_server((uint16_t)atoi(port.c_str()));
    ASSERT_GE(sock, 0);
    kestrune_client *b = quick("bob");
    ASSERT_TRUE(b);
    direct(a, b, "bob");
    send(a, "a0");
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_can_send(b, conv) == 1; }));
    send(b, "b0");
    ASSERT_TRUE(eventually([&] {
        return count_with_prefix(a, "b0") == 1 && count_with_prefix(a, "a0", MS_STATE_ACCEPTED) == 1 &&
               count_with_prefix(b, "b0", MS_STATE_ACCEPTED) == 1;
    }));
    const Bytes a_device = server.account("alice").device_keys.at(0);
    const Bytes id(conv, conv + 16);
    fault::count_data_syncs((dir.file("alice-store") + "/j_").c_str());
    std::vector<int> syncs;
    for (int attempt = 1; attempt <= 8 && (syncs.empty() || syncs.back() != 1); attempt++) {
        const std::string from_b = "b" + std::to_string(attempt), from_a = "a" + std::to_string(attempt);
        const size_t stored = server.envelopes(id).size();
        server.relay_mode(a_device, ts::RELAY_HOLD);
        send(b, from_b);
        ASSERT_TRUE(server.wait_for([&] { return server.envelopes(id).size() == stored + 1; }, 60000));
        server.relay_mode(a_device, ts::RELAY_PASS);
        /* Alice's worker inside its wait, her mutex here */
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            kc_lock_store_write(a);
            if (a->waits.waiter_polling) break;
            kc_unlock(a);
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the worker never waited";
            std::this_thread::yield();
        }
        (void)ms_journal_sync(a->config.store, 1); /* no earlier tail is synced inside the count */
        const int before = fault::data_syncs();
        server.relay_release(a_device);
        struct pollfd p = {sock, POLLIN, 0};
        const bool readable = poll(&p, 1, 60000) == 1;
        const int pushed = kestrune_client_command_push_locked(a, text_command(KC_CMD_SEND_TEXT, conv, from_a.c_str()));
        kc_unlock(a);
        ASSERT_TRUE(readable);
        ASSERT_EQ(pushed, 0);
        ASSERT_TRUE(
            eventually([&] { return server.envelopes(id).size() == stored + 2 && count_with_prefix(a, from_b) == 1; }));
        syncs.push_back(fault::data_syncs() - before);
    }
    ASSERT_FALSE(syncs.empty());
    EXPECT_EQ(syncs.back(), 1) << "fdatasyncs of alice's journal for the pass, in each try: "
                               << ::testing::PrintToString(syncs);
}

/* A broken pair in one direct conversation holds back no other: texts to
 * a second conversation, typed after those to the broken one, reach the
 * peer whether the receiving side lost its pair state or the sending side
 * cannot seal with its own (its texts then stay "not sent" there). */
TEST_F(ClientDeliveryTest, ABrokenPairHoldsBackNoOtherConversation) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    uint8_t other[16];
    direct_pair(a, b, "bob", other);
    direct(a, b, "bob");
    send(a, "hello");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(b, "hello") == 1; }));
    uint8_t a_device[32], b_device[32];
    ASSERT_EQ(locked(b, [&] { return ms_list_ratchet_devices(b->config.store, conv, &a_device, 1); }), 1u);
    ASSERT_EQ(locked(a, [&] { return ms_list_ratchet_devices(a->config.store, conv, &b_device, 1); }), 1u);
    auto send_to = [&](kestrune_client *c, const uint8_t *to, const std::string &t) {
        ASSERT_EQ(kestrune_client_command_push(c, text_command(KC_CMD_SEND_TEXT, to, t.c_str())), 0);
    };
    auto held_by = [&](kestrune_client *c, const uint8_t *in, const std::string &t, int state = -1) {
        return locked(c, [&] {
            ms_msg_view v;
            for (uint32_t i = 0; ms_msg_at(c->config.store, in, i, &v) == 0; i++)
                if (std::string(v.text, v.text_len) == t && (state < 0 || v.state == state)) return true;
            return false;
        });
    };

    /* the receiving side's pair state is gone */
    locked(b, [&] {
        ms_remove_ratchet(b->config.store, conv, a_device);
        return 0;
    });
    send(a, "to the broken pair");
    send_to(a, other, "to the other");
    send(a, "to the broken pair again");
    send_to(a, other, "to the other again");
    EXPECT_TRUE(eventually([&] { return held_by(b, other, "to the other again"); }));
    EXPECT_TRUE(held_by(b, other, "to the other"));
    EXPECT_FALSE(held_by(b, conv, "to the broken pair"));

    /* the sending side's pair state does not open */
    const std::vector<uint8_t> garbage(300, 0x5a);
    ASSERT_EQ(
        locked(a, [&] { return ms_save_ratchet(a->config.store, conv, b_device, garbage.data(), garbage.size()); }), 0);
    send(a, "cannot be sealed");
    send_to(a, other, "after the one not sealed");
    EXPECT_TRUE(eventually([&] { return held_by(b, other, "after the one not sealed"); }));
    EXPECT_TRUE(eventually([&] { return held_by(a, conv, "cannot be sealed", MS_STATE_REFUSED); }));
    server.take_violations();
}

/* The store's folder cannot be written while A goes on typing: a full
 * disk, a folder made read-only, or only the journal (a commit that fails
 * after its text was sealed, whose frame is then dropped and the text left
 * "not confirmed"). A's status says why, nothing goes out meanwhile, and
 * once writes work again every text held back reaches B by itself, in the
 * order typed, with no restart. */
TEST_F(ClientDeliveryTest, AStoreThatCannotBeWrittenIsSaidAndWhatItHeldGoesInOrder) {
    struct Case {
        const char *name;
        const char *under; /* in alice's store */
        int err;
        const char *said;
    };
    const Case cases[] = {
        {"a full disk", "/", ENOSPC, "Can't save messages: the disk is full"},
        {"a read-only folder", "/", EROFS, "Can't save messages: the folder is read-only"},
        {"a commit that fails after its text was sealed", "/j_", ENOSPC,
         "Can't save messages: the folder cannot be written"},
    };
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    send(a, "hello");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "hello", MS_STATE_ACCEPTED) == 1; }));
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string p = "d" + std::to_string(n++) + "-";
        const std::vector<std::string> typed = {p + "1", p + "2", p + "3"};
        fault::writes_fail((dir.file("alice-store") + k.under).c_str(), k.err);
        for (const std::string &t : typed) {
            ASSERT_EQ(kestrune_client_send_text(a, conv, t.c_str()), 0); /* taken, held back */
            ASSERT_TRUE(eventually([&] { return strcmp(status(a).store_text, k.said) == 0; })) << status(a).store_text;
        }
        /* held: none of them went (one sealed before the failure was met
         * is left "not confirmed", its frame dropped with the commit) */
        ASSERT_TRUE(round_trip(b, 30000));
        EXPECT_EQ(count_with_prefix(b, p), 0u);
        for (const std::string &t : typed)
            EXPECT_EQ(count_with_prefix(a, t, MS_STATE_ACCEPTED), 0u);
        EXPECT_GT(fault::writes_failed(), 0);
        fault::writes_work();
        ASSERT_TRUE(eventually([&] { return count_with_prefix(b, p) == typed.size(); }, 30000))
            << count_with_prefix(b, p) << " at B";
        std::vector<std::string> at_b;
        for (const Shown &m : window(b))
            if (m.text.rfind(p, 0) == 0) at_b.push_back(m.text);
        EXPECT_EQ(at_b, typed);
        EXPECT_TRUE(eventually([&] { return count_with_prefix(a, p, MS_STATE_ACCEPTED) == typed.size(); }));
        EXPECT_STREQ(status(a).store_text, "");
        /* each once */
        for (const std::string &t : typed)
            EXPECT_EQ(stored_with_id(id_of(a, t)), 1u) << t;
    }
}

/* Flips four bytes in the middle of every file of A's store whose name
 * starts with prefix (A stopped); how many. */
size_t damage_files(const std::string &store, const std::string &prefix) {
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(store)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.find(".bad-") != std::string::npos) continue;
        std::string b = testsupport::read_file(e.path().string());
        for (size_t i = 0; i < 4 && b.size() > 8; i++)
            b[b.size() / 2 + i] ^= 0x5a;
        n += testsupport::write_file(e.path().string(), b) ? 1 : 0;
    }
    return n;
}

/* A's pair session record with B's device is damaged while A is stopped:
 * B's next envelope under it cannot be opened, and A says so in the
 * conversation, keeps the record aside, and opens a new pair with B's
 * device by itself; after B answered it, B's texts open at A again and
 * A's reach B. */
TEST_F(ClientDeliveryTest, ADamagedPairIsSaidAndOpenedAgain) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    send(a, "a0");
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_can_send(b, conv) == 1; }));
    send(b, "b0");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "b0") == 1; }));
    free_client(a);
    const std::string store = dir.file("alice-store"), pairs = "r_" + testsupport::to_hex(conv, 16) + "_";
    ASSERT_GE(damage_files(store, pairs), 1u);
    a = quick("alice", 0);
    ASSERT_NE(a, nullptr);
    send(b, "b1"); /* under the pair A lost */
    const char kSaid[] = "A secure session could not be read: a new one is being set up";
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, kSaid) == 1; }, 30000));
    bool kept = false;
    for (const auto &e : std::filesystem::directory_iterator(store))
        kept |= e.path().filename().string().rfind(pairs, 0) == 0 &&
                e.path().filename().string().find(".bad-") != std::string::npos;
    EXPECT_TRUE(kept);
    /* B's later texts go under the pair A opened again: they open at A */
    for (int i = 2; i < 10 && count_with_prefix(a, "b-late") == 0; i++) {
        send(b, "b-late " + std::to_string(i));
        eventually([&] { return count_with_prefix(a, "b-late") > 0; }, 3000);
    }
    EXPECT_GT(count_with_prefix(a, "b-late"), 0u);
    send(a, "a1");
    EXPECT_TRUE(eventually([&] { return count_with_prefix(b, "a1") == 1; }, 30000));
}

/* A's prekey bundle is damaged while A is stopped: A publishes fresh
 * prekeys at its next sign-in, numbered past every one handed out before,
 * and a new peer's first message (over those prekeys) opens at A. */
TEST_F(ClientDeliveryTest, ALostPrekeyBundleIsReplacedPastTheIdsHandedOut) {
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    send(b, "hello alice");
    ASSERT_TRUE(eventually([&] { return count_with_prefix(a, "hello alice") == 1; }, 30000));
    uint32_t handed = 0;
    for (const ts::PrekeyUse &u : server.prekeys_used())
        if (u.user == "alice") handed = std::max({handed, u.signed_id, u.one_time_id});
    ASSERT_GT(handed, 0u);
    free_client(a);
    ASSERT_EQ(damage_files(dir.file("alice-store"), "prekeys.dat"), 1u);
    a = quick("alice", 0);
    ASSERT_NE(a, nullptr);
    kestrune_client *c = quick("carol");
    ASSERT_NE(c, nullptr);
    uint8_t with_c[16];
    direct_pair(c, a, "alice", with_c);
    ASSERT_EQ(kestrune_client_command_push(c, text_command(KC_CMD_SEND_TEXT, with_c, "from carol")), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_message_count(a, with_c) >= 1; }, 30000));
    uint32_t fresh = 0;
    for (const ts::PrekeyUse &u : server.prekeys_used())
        if (u.user == "alice") fresh = u.signed_id;
    EXPECT_GT(fresh, handed);
    EXPECT_GE(fresh, 1u << 30);
}

}  // namespace

/* The server stops answering with A's socket left open (at most five
 * bytes of its next frame, then nothing): the texts wait as sent and the status still
 * reads signed in, until nothing came for the answer bound (on the test's
 * clock): then the connection is given up, the window reads
 * "Reconnecting…" (its banner goes by the status), the next connection
 * signs in and each text reaches B once. Whether the silent server still
 * took the texts or not; and the same while the catch-up after a sign-in
 * never ends. */
TEST_F(ClientDeliveryTest, ASilentServerIsNoticedAndTheTextsGoOnce) {
    ShiftedClock clock;
    kestrune_client *a = quick("alice"), *b = quick("bob");
    ASSERT_TRUE(a && b);
    direct(a, b, "bob");
    const char *gone = "the server stopped answering";
    struct Case {
        const char *name;
        bool reads;      /* the silent server still reads and relays */
        bool in_catchup; /* silent during the catch-up of a new sign-in */
    } cases[] = {
        {"answers lost", true, false},
        {"nothing read", false, false},
        {"catch-up", false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string prefix = std::string(k.name) + " ";
        const size_t syncs = server.received_count(WIRE_FRAME_SYNC);
        if (k.in_catchup) {
            server.hold_replies(WIRE_FRAME_SYNC);
            server.drop(Target::user_name("alice"));
            ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_SYNC) > syncs; }, 20000));
        }
        /* five bytes of the answer to the first text; none where nothing
         * is read (a push to A could spend them after the clock moved) */
        server.go_silent(Target::user_name("alice"), k.reads ? 5 : 0, k.reads);
        if (k.in_catchup) server.release_replies(WIRE_FRAME_SYNC);
        send(a, prefix + "1");
        send(a, prefix + "2");
        ASSERT_TRUE(eventually([&] { return count_with_prefix(a, prefix, MS_STATE_SENT) == 2; }));
        if (k.reads) {
            ASSERT_TRUE(eventually([&] { return count_with_prefix(b, prefix) == 2; }));
        }
        EXPECT_EQ(status(a).code, (uint32_t)KC_STATUS_SIGNED_IN) << "noticed before the bound";
        /* the test's clock a second at a time, the worker stepping between,
         * until A gave the connection up (it signs in again at once) */
        const size_t signins = server.connect_times("alice").size();
        for (uint32_t waited = 0; server.connect_times("alice").size() == signins; waited += 1000) {
            ASSERT_LT(waited, 3 * CS_ANSWER_BOUND_MS) << "never noticed";
            clock.advance(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        EXPECT_TRUE(locked(a, [&] { return strstr(a->slots.last_error, gone) != nullptr; }))
            << locked(a, [&] { return std::string(a->slots.last_error); });
        ASSERT_TRUE(wait_status(a, KC_STATUS_SIGNED_IN)) << status(a).text;
        EXPECT_TRUE(eventually([&] { return count_with_prefix(a, prefix, MS_STATE_ACCEPTED) == 2; }))
            << count_with_prefix(a, prefix, MS_STATE_ACCEPTED) << " of 2 accepted";
        EXPECT_TRUE(eventually([&] { return count_with_prefix(b, prefix) == 2; }));
        send(a, prefix + "after");
        ASSERT_TRUE(eventually([&] { return count_with_prefix(b, prefix) == 3; }));
        EXPECT_EQ(count_with_prefix(b, prefix), 3u) << "a text shown twice";
        server.take_violations();
    }
}
