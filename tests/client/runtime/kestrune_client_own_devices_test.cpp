/* A user's second device, added beside the first with no backup, against
 * the protocol test server: it shows the display name and status the user
 * chose on the first device, not the account name, whichever of the two
 * opens the pair between them, and the peer's name; the peer keeps the
 * chosen name, and a status saved on the second device afterwards reaches
 * the peer and the first device with that name. A peer away while the
 * second device opens the pair with it answers that pair with its name.
 * The first device's texts reach the new one whichever opened their pair,
 * and a text of the new device sent before it had the chosen name leaves
 * the contact with that name.
 * Each device numbers its own messages: a text of the second device under
 * an id the first one used too takes its own answer, server order and own
 * copy, whether the answer comes or is lost with the connection. */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_jobs.h"
#include "pair_sessions.h"
#include "q_common.h"
#include "text_rules.h"
#include "wire_codec.h"
#include "wire_frames.h"

namespace {

const int kWait = 30000;
/* How long the engine waits for a new device's name before it announces
 * the device by its id, and the steps a test moves its clock by. */
constexpr uint64_t kNameWaitMs = 30000;
constexpr uint64_t kClockStepMs = 5000;

class ClientOwnDevices : public ClientDevicesTest {
protected:
    /* "name|status" of the own profile. */
    static std::string own(kestrune_client *c) {
        char name[80] = "", about[160] = "";
        if (kestrune_client_get_profile(c, name, sizeof name, about, sizeof about) != 0) return "(none)";
        return std::string(name) + "|" + about;
    }
    static std::string peer(kestrune_client *c, const uint8_t conv[16]) {
        char name[80] = "", about[160] = "";
        int r = kestrune_client_conv_peer_profile(c, conv, name, sizeof name, about, sizeof about);
        return std::to_string(r) + ":" + name + "|" + about;
    }
    static bool paired(kestrune_client *c, const uint8_t conv[16], kestrune_client *with) {
        return locked(c, [&] {
            return c->config.store && ms_has_ratchet(c->config.store, conv, with->signin.keys->dh_pub) == 1;
        });
    }
    /* Pair envelopes from this device that the server took. */
    size_t sent_by(kestrune_client *c) {
        size_t n = 0;
        for (const Received &r : server.received(WIRE_FRAME_ENVELOPE))
            n += r.device_key == Bytes(c->signin.keys->dh_pub, c->signin.keys->dh_pub + 32);
        return n;
    }
};

TEST_F(ClientOwnDevices, ASecondDeviceTakesTheProfileChosenOnTheFirst) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice && bob);
    /* the names typed with capitals at account creation, as the window stores them */
    ASSERT_EQ(kestrune_client_save_profile(alice, "Alice", ""), 0);
    ASSERT_EQ(kestrune_client_save_profile(bob, "Bob", "at work"), 0);
    uint8_t dm[16];
    start_direct_chat(bob, alice, "alice", dm, true, kWait);
    ASSERT_TRUE(eventually([&] { return peer(alice, dm) == "1:Bob|at work"; }, kWait)) << peer(alice, dm);
    ASSERT_TRUE(eventually([&] { return peer(bob, dm) == "1:Alice|"; }, kWait)) << peer(bob, dm);

    kestrune_client *bob2 = device("bob", "bob-2", 0);
    ASSERT_NE(bob2, nullptr);
    ASSERT_TRUE(eventually([&] { return knows(bob2, dm); }, kWait)) << "the second device never got the chat";
    EXPECT_TRUE(eventually([&] { return own(bob2) == "Bob|at work"; }, kWait)) << own(bob2);
    EXPECT_TRUE(eventually([&] { return peer(bob2, dm) == "1:Alice|"; }, kWait)) << peer(bob2, dm);
    /* the chosen name stays on the first device, and is what the peer has */
    EXPECT_EQ(own(bob), "Bob|at work");
    EXPECT_TRUE(eventually([&] { return peer(alice, dm) == "1:Bob|at work"; }, kWait)) << peer(alice, dm);

    /* Only the status changed on the second device: the contact keeps the name. */
    ASSERT_EQ(kestrune_client_save_profile(bob2, "Bob", "at home"), 0);
    EXPECT_TRUE(eventually([&] { return peer(alice, dm) == "1:Bob|at home"; }, kWait)) << peer(alice, dm);
    EXPECT_TRUE(eventually([&] { return own(bob) == "Bob|at home"; }, kWait)) << own(bob);
}

/* The peer holds no pair with the new device when that device's first
 * message comes, and answers it: the answer is where the peer's name goes
 * to the new device. */
TEST_F(ClientOwnDevices, APeerAwayWhileTheSecondDeviceOpensThePairSendsItsName) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice && bob);
    ASSERT_EQ(kestrune_client_save_profile(alice, "Alice", "away"), 0);
    ASSERT_EQ(kestrune_client_save_profile(bob, "Bob", ""), 0);
    uint8_t dm[16];
    start_direct_chat(bob, alice, "alice", dm, true, kWait);
    ASSERT_TRUE(eventually([&] { return peer(bob, dm) == "1:Alice|away"; }, kWait)) << peer(bob, dm);

    kestrune_client_set_network(alice, 0);
    server.drop(Target::user_name("alice"), true);
    ASSERT_TRUE(eventually([&] { return strstr(status(alice).text, "No network") != nullptr; }, kWait));
    kestrune_client *bob2 = device("bob", "bob-2", 0);
    ASSERT_NE(bob2, nullptr);
    ASSERT_TRUE(eventually([&] { return paired(bob2, dm, alice); }, kWait)) << "no pair opened with the peer";
    ASSERT_TRUE(server.wait_for([&] { return sent_by(bob2) > 0; }, kWait));
    ASSERT_FALSE(paired(alice, dm, bob2));

    /* the peer's look-ups stay unanswered: its own opening of pairs, which
     * would send its name too, never comes */
    server.hold_replies(WIRE_FRAME_LOOKUP_USER);
    kestrune_client_set_network(alice, 1);
    EXPECT_TRUE(eventually([&] { return paired(alice, dm, bob2); }, kWait)) << "the first message was not answered";
    EXPECT_TRUE(eventually([&] { return peer(bob2, dm) == "1:Alice|away"; }, kWait)) << peer(bob2, dm);
    server.release_replies(WIRE_FRAME_LOOKUP_USER);
}

/* The new device's first message on the pair it opens with the first one
 * goes there even while the new device knows only the user name: without
 * it the first device never seals to the new one. Which of the two opens
 * that pair follows from their keys, so users are added until a new
 * device opened it itself; every round checks that the first device's
 * text reaches the new one and that the contact keeps the chosen name. */
TEST_F(ClientOwnDevices, TheFirstDevicesTextsReachTheNewOneWhicheverOpensTheirPair) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    ASSERT_NE(alice, nullptr);
    bool new_one_opened = false;
    for (int round = 0; round < 8 && !new_one_opened; round++) {
        const std::string user = "user" + std::to_string(round), chosen = "User " + std::to_string(round);
        SCOPED_TRACE(user);
        kestrune_client *first = device(user, user + "-1", 1);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(kestrune_client_save_profile(first, chosen.c_str(), ""), 0);
        uint8_t dm[16], uid[16];
        start_direct_chat(first, alice, "alice", dm, true, kWait);
        ASSERT_TRUE(eventually([&] { return peer(alice, dm) == "1:" + chosen + "|"; }, kWait)) << peer(alice, dm);
        kestrune_client *second = device(user, user + "-2", 0);
        ASSERT_NE(second, nullptr);
        new_one_opened = memcmp(second->signin.keys->dh_pub, first->signin.keys->dh_pub, 32) < 0;
        ASSERT_TRUE(eventually([&] { return paired(first, dm, second) && paired(second, dm, first); }, kWait))
            << "the two devices never held their pair";
        ASSERT_EQ(kestrune_client_send_text(first, dm, "from the first device"), 0);
        memcpy(uid, status(first).user_id.b, 16);
        EXPECT_TRUE(eventually(
            [&] {
                std::vector<std::string> t = texts(second, dm, uid);
                return std::find(t.begin(), t.end(), "from the first device") != t.end();
            },
            kWait));
        EXPECT_TRUE(eventually([&] { return own(second) == chosen + "|"; }, kWait)) << own(second);
        EXPECT_EQ(peer(alice, dm), "1:" + chosen + "|");
    }
}

/* A contact keeps the name chosen on the first device when a new device
 * writes to it before the first one answered it with that name. */
TEST_F(ClientOwnDevices, AContactKeepsTheChosenNameWhenANewDeviceWritesBeforeItHasIt) {
    set_log_file_fd(stderr);
    kestrune_client *alice = device("alice", "alice-1", 1);
    kestrune_client *bob = device("bob", "bob-1", 1);
    ASSERT_TRUE(alice && bob);
    ASSERT_EQ(kestrune_client_save_profile(alice, "Alice", ""), 0);
    uint8_t dm[16], uid[16];
    start_direct_chat(bob, alice, "alice", dm, true, kWait);
    ASSERT_TRUE(eventually([&] { return peer(bob, dm) == "1:Alice|"; }, kWait)) << peer(bob, dm);
    memcpy(uid, status(alice).user_id.b, 16);
    /* the first device takes nothing the new one sends until later */
    const Bytes first_key(alice->signin.keys->dh_pub, alice->signin.keys->dh_pub + 32);
    server.relay_mode(first_key, ts::RELAY_HOLD);

    kestrune_client *alice2 = device("alice", "alice-2", 0);
    ASSERT_NE(alice2, nullptr);
    ASSERT_TRUE(eventually([&] { return paired(alice2, dm, bob); }, kWait)) << "no pair opened with the contact";
    ASSERT_EQ(kestrune_client_send_text(alice2, dm, "from the new device"), 0);
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<std::string> t = texts(bob, dm, uid);
            return std::find(t.begin(), t.end(), "from the new device") != t.end();
        },
        kWait));
    EXPECT_EQ(peer(bob, dm), "1:Alice|");

    /* the first device takes them: the new one gets the name, the contact keeps it */
    server.relay_mode(first_key, ts::RELAY_PASS);
    server.relay_release(first_key);
    EXPECT_TRUE(eventually([&] { return own(alice2) == "Alice|"; }, kWait)) << own(alice2);
    EXPECT_EQ(peer(bob, dm), "1:Alice|");
}

/* Each device of a user numbers its own messages: the second device's
 * texts under ids the first one used too, with the first one's texts held
 * beside them. */
class ClientDeviceIds : public ClientOwnDevices {
protected:
    struct Held {
        std::string text;
        uint64_t id = 0, order_time = 0;
        int state = 0;
    };
    /* The texts c holds from this sending device of the user `sender`. */
    static std::vector<Held> from(kestrune_client *c, const uint8_t conv[16], const uint8_t sender[16],
                                  const uint8_t device[32]) {
        return locked(c, [&] {
            std::vector<Held> out;
            ms_msg_view *v = new ms_msg_view;
            for (uint32_t i = 0; c->config.store && ms_msg_at(c->config.store, conv, i, v) == 0; i++)
                if (memcmp(v->sender.b, sender, 16) == 0 && memcmp(v->sender_device, device, 32) == 0 && v->text_len)
                    out.push_back({std::string(v->text, v->text_len), v->msg_id, v->order_time, v->state});
            delete v;
            return out;
        });
    }
    /* The sequences the server gave the frames of one device's message. */
    std::set<uint64_t> seqs(const uint8_t conv[16], const uint8_t device[32], uint64_t id) {
        std::set<uint64_t> out;
        for (const ts::Envelope &e : server.envelopes(Bytes(conv, conv + 16)))
            if (e.message_id == id && e.device_key == Bytes(device, device + 32)) out.insert(e.seq);
        return out;
    }
    /* The rows the window draws for the conversation. */
    static std::vector<kestrune_chat_row> rows(kestrune_client *c, const uint8_t conv[16]) {
        std::vector<kestrune_chat_row> out(256);
        out.resize(kestrune_client_chat_rows(c, conv_id::from(conv), 0, out.data(), out.size(), nullptr));
        return out;
    }
    static Held find(const std::vector<Held> &all, const std::string &text) {
        for (const Held &h : all)
            if (h.text == text) return h;
        return Held{};
    }
    /* alice and bob in a direct chat, and bob's second device paired with
     * both of them. */
    struct Chat {
        kestrune_client *alice = nullptr, *bob = nullptr, *bob2 = nullptr;
        uint8_t dm[16] = {}, bob_id[16] = {};
    };
    void direct_chat_and_second_device(Chat &c) {
        c.alice = device("alice", "alice-1", 1);
        c.bob = device("bob", "bob-1", 1);
        ASSERT_TRUE(c.alice && c.bob);
        start_direct_chat(c.bob, c.alice, "alice", c.dm, true, kWait);
        c.bob2 = device("bob", "bob-2", 0);
        ASSERT_NE(c.bob2, nullptr);
        ASSERT_TRUE(eventually([&] { return paired(c.bob2, c.dm, c.alice) && paired(c.bob2, c.dm, c.bob); }, kWait))
            << "the second device never got the chat";
        memcpy(c.bob_id, status(c.bob).user_id.b, 16);
    }
    /* Whether c shows the own text as read by the peer; -1 when not held. */
    static int read_at(kestrune_client *c, const uint8_t conv[16], const std::string &text) {
        kc_message *m = (kc_message *)calloc(1, sizeof(kc_message));
        int r = -1;
        for (uint32_t i = 0; m && r < 0 && kestrune_client_read_message(c, conv_id::from(conv), i, m) == 0; i++)
            if (m->own && std::string(m->text, m->text_len) == text) r = m->read;
        free(m);
        return r;
    }
};

/* The server's answer, the own copy that comes back with the catch-up and
 * the copy sent again when neither came: each settles the second device's
 * text and gives it the place the server gave it, not the first device's
 * text under the same id, nor leaves it unsettled for that text; the
 * window shows the answer on that text alone. */
TEST_F(ClientDeviceIds, ATextUnderAnIdTheOtherDeviceUsedTakesItsOwnAnswerAndPlace) {
    set_log_file_fd(stderr);
    Chat chat;
    ASSERT_NO_FATAL_FAILURE(direct_chat_and_second_device(chat));
    kestrune_client *alice = chat.alice, *bob = chat.bob, *bob2 = chat.bob2;
    uint8_t *dm = chat.dm, *bob_id = chat.bob_id;
    const uint8_t *dev1 = bob->signin.keys->dh_pub, *dev2 = bob2->signin.keys->dh_pub;
    const Bytes dev2_key(dev2, dev2 + 32);

    /* The first device's texts, held by the second: ids it will use too. */
    const size_t kFirst = 16;
    for (size_t i = 0; i < kFirst; i++)
        ASSERT_EQ(kestrune_client_send_text(bob, dm, ("first " + std::to_string(i)).c_str()), 0);
    std::set<uint64_t> used;
    ASSERT_TRUE(eventually(
        [&] {
            used.clear();
            for (const Held &h : from(bob2, dm, bob_id, dev1))
                if (h.text.rfind("first ", 0) == 0 && h.order_time) used.insert(h.id);
            return used.size() == kFirst;
        },
        kWait));
    auto mine = [&](const std::string &text) { return find(from(bob2, dm, bob_id, dev2), text); };
    auto at_peer = [&](const std::string &text) { return find(from(alice, dm, bob_id, dev2), text); };

    /* A text of the second device, settled; its id. */
    int fillers = 0;
    auto send_settled = [&](const std::string &text) {
        EXPECT_EQ(kestrune_client_send_text(bob2, dm, text.c_str()), 0);
        EXPECT_TRUE(eventually([&] { return mine(text).state == MS_STATE_ACCEPTED; }, kWait)) << text;
        return mine(text).id;
    };
    /* Fillers until the second device's next id is one the first used. */
    uint64_t last = 0;
    auto reach_used = [&] {
        do
            last = send_settled("filler " + std::to_string(fillers++));
        while (used.count(last + 1) == 0 && fillers < (int)(3 * kFirst));
        return used.count(last + 1) == 1;
    };

    struct Case {
        const char *name;
        bool answer_lost;   /* the server's answer goes with the connection */
        bool own_copy_back; /* the catch-up brings the own copy back */
    };
    const Case cases[] = {
        {"answered", false, false},
        {"answer lost, own copy back", true, true},
        {"answer lost, sent again", true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(reach_used()) << "the two devices' ids never met";
        const std::string text = std::string("second: ") + k.name;
        const size_t frames = seqs(dm, dev2, last).size(); /* one per device it goes to */
        if (k.answer_lost) {
            server.drop_replies(WIRE_FRAME_ENVELOPE);
            server.relay_mode(dev2_key, ts::RELAY_DROP);
        }
        ASSERT_EQ(kestrune_client_send_text(bob2, dm, text.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return at_peer(text).order_time != 0; }, kWait)) << "the peer never got it";
        const uint64_t id = last = mine(text).id;
        ASSERT_EQ(used.count(id), 1u) << id;
        if (k.answer_lost) {
            kestrune_client_set_network(bob2, 0);
            server.drop(Target::device(dev2_key), true);
            ASSERT_TRUE(eventually([&] { return strstr(status(bob2).text, "No network") != nullptr; }, kWait));
            EXPECT_EQ(mine(text).state, MS_STATE_UNCONFIRMED);
            server.release_replies(WIRE_FRAME_ENVELOPE);
            if (k.own_copy_back) server.relay_mode(dev2_key, ts::RELAY_PASS);
            kestrune_client_set_network(bob2, 1);
        }
        EXPECT_TRUE(eventually([&] { return mine(text).state == MS_STATE_ACCEPTED; }, kWait)) << mine(text).state;
        server.relay_mode(dev2_key, ts::RELAY_PASS);
        /* the place the server gave one of its frames, as its receivers
         * see it; the first device's text under that id keeps its own */
        const std::set<uint64_t> own_seqs = seqs(dm, dev2, id), first_seqs = seqs(dm, dev1, id);
        EXPECT_TRUE(eventually([&] { return own_seqs.count(mine(text).order_time) == 1; }, kWait))
            << mine(text).order_time;
        uint64_t first_time = 0;
        for (const Held &h : from(bob2, dm, bob_id, dev1))
            if (h.id == id) first_time = h.order_time;
        EXPECT_EQ(first_seqs.count(first_time), 1u) << first_time;
        /* the window shows this device's answer on its own text only */
        int first_receipt = -2;
        for (const kestrune_chat_row &r : rows(bob2, dm))
            if (r.msg.msg_id == id && memcmp(r.msg.sender_device, dev1, 32) == 0) first_receipt = r.receipt;
        EXPECT_EQ(first_receipt, -1);
        size_t copies = 0;
        for (const Held &h : from(alice, dm, bob_id, dev2))
            copies += h.text == text;
        EXPECT_EQ(copies, 1u);
        /* sent again only when neither the answer nor the own copy came */
        const size_t sends = k.answer_lost && !k.own_copy_back ? 2 : 1;
        EXPECT_EQ(own_seqs.size(), sends * frames);
    }
}

/* The peer's read mark covers what the peer had when it marked, on both
 * of the user's devices, whichever device sent it: a text of the second
 * device sent after the mark is not read, even when its id is below the
 * first device's ids the mark was made after, until the peer marks again. */
TEST_F(ClientDeviceIds, AReadMarkCoversWhatThePeerHadFromEitherDevice) {
    set_log_file_fd(stderr);
    Chat chat;
    ASSERT_NO_FATAL_FAILURE(direct_chat_and_second_device(chat));
    kestrune_client *alice = chat.alice, *bob = chat.bob, *bob2 = chat.bob2;
    uint8_t *dm = chat.dm, *bob_id = chat.bob_id;
    const uint8_t *dev1 = bob->signin.keys->dh_pub, *dev2 = bob2->signin.keys->dh_pub;

    std::vector<std::string> first;
    for (int i = 0; i < 6; i++) {
        first.push_back("first " + std::to_string(i));
        ASSERT_EQ(kestrune_client_send_text(bob, dm, first.back().c_str()), 0);
    }
    auto held = [&](kestrune_client *c, const uint8_t *dev, const std::string &text) {
        return find(from(c, dm, bob_id, dev), text).order_time != 0;
    };
    ASSERT_TRUE(eventually(
        [&] {
            for (const std::string &t : first)
                if (!held(alice, dev1, t) || !held(bob2, dev1, t)) return false;
            return true;
        },
        kWait));
    uint64_t first_ids = 0;
    for (const Held &h : from(alice, dm, bob_id, dev1))
        first_ids = std::max(first_ids, h.id);
    ASSERT_EQ(kestrune_client_mark_read(alice, dm), 0);
    ASSERT_TRUE(eventually([&] { return read_at(bob, dm, first.back()) == 1; }, kWait));
    for (const std::string &t : first)
        EXPECT_EQ(read_at(bob, dm, t), 1) << t;

    const std::string second = "second, after the mark";
    ASSERT_EQ(kestrune_client_send_text(bob2, dm, second.c_str()), 0);
    ASSERT_TRUE(eventually(
        [&] {
            return held(alice, dev2, second) && held(bob, dev2, second) &&
                   find(from(bob2, dm, bob_id, dev2), second).state == MS_STATE_ACCEPTED;
        },
        kWait));
    ASSERT_LE(find(from(bob2, dm, bob_id, dev2), second).id, first_ids) << "an id the mark does not pass";
    for (kestrune_client *c : {bob, bob2}) {
        SCOPED_TRACE(c == bob ? "first device" : "second device");
        EXPECT_EQ(read_at(c, dm, second), 0);
    }

    ASSERT_EQ(kestrune_client_mark_read(alice, dm), 0);
    EXPECT_TRUE(eventually([&] { return read_at(bob2, dm, second) == 1; }, kWait));
    for (kestrune_client *c : {bob, bob2})
        for (const std::string &t : first)
            EXPECT_TRUE(eventually([&] { return read_at(c, dm, t) == 1; }, kWait)) << t;
}

}  // namespace

namespace {

/* The own devices as the account's other devices come to know them: named,
 * announced once, new until seen. */
class ClientNewDevices : public ClientDevicesTest {
protected:
    /* The events of one kind taken from c (the others let go). */
    static std::vector<kestrune_device_entry> take_new_devices(kestrune_client *c) {
        std::vector<kestrune_device_entry> out;
        kc_event e;
        while (kestrune_client_take_event(c, &e)) {
            if (e.kind == KC_EVENT_NEW_DEVICE) {
                const auto *d = static_cast<const kestrune_device_entry *>(e.data);
                out.insert(out.end(), d, d + e.count);
            }
            kc_event_release(&e);
        }
        return out;
    }
    /* The own record of a fresh look-up of c's account. */
    static kestrune_user_record own_record(kestrune_client *c) {
        kestrune_user_record rec;
        memset(&rec, 0, sizeof rec);
        EXPECT_EQ(kestrune_client_refresh_own_devices(c), 0);
        /* the account list asked for next is answered after the look-up
         * (the device's own look-ups again meanwhile may take the look-up
         * slot, which the account list has to itself) */
        EXPECT_EQ(kestrune_client_request_accounts(c), 0);
        EXPECT_TRUE(eventually([&] { return kestrune_client_accounts_ready(c) == 1; }, kWait));
        EXPECT_TRUE(locked(c, [&] { return c->own.own_record_ready != 0; }));
        kc_lock(c);
        rec = c->own.own_record;
        kc_unlock(c);
        return rec;
    }
};

/* A second device signs in: the first is told at once, with the name the
 * new device gave itself (its host name) and when the server listed it;
 * the new device is told of nobody. A name the user gives replaces the
 * host name, kept as a name is; the device stays new until seen, and a
 * restart announces nothing again. */
TEST_F(ClientNewDevices, ASecondDeviceIsAnnouncedWithItsNameAndStaysNewUntilSeen) {
    kestrune_client *a1 = device("alice", "alice-1", 1);
    ASSERT_NE(a1, nullptr);
    /* The first device names itself after its host. */
    ASSERT_TRUE(server.wait_for([&] { return !server.account("alice").name_boxes.at(0).empty(); }, kWait));
    (void)take_new_devices(a1);

    const uint64_t before = (uint64_t)time(nullptr);
    kestrune_client *a2 = device("alice", "alice-2", 0);
    ASSERT_NE(a2, nullptr);
    std::vector<kestrune_device_entry> told;
    ASSERT_TRUE(eventually(
        [&] {
            const auto got = take_new_devices(a1);
            told.insert(told.end(), got.begin(), got.end());
            return !told.empty();
        },
        kWait));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(memcmp(told[0].device_key, a2->signin.keys->dh_pub, 32), 0);
    /* The host's name and the start of the key: two devices on hosts of
     * one name are told apart. */
    char host[CS_DEVICE_NAME_SIZE] = "";
    char raw[256] = "";
    if (get_computer_name(raw, sizeof raw)) (void)display_text_copy(raw, strlen(raw), host, sizeof host);
    char named[CS_DEVICE_NAME_SIZE + 8];
    snprintf(named, sizeof named, "%s (%02x%02x)", host, a2->signin.keys->dh_pub[0], a2->signin.keys->dh_pub[1]);
    EXPECT_STREQ(told[0].name, named);
    EXPECT_GE(told[0].added + 1, before);
    EXPECT_LE(told[0].added, (uint64_t)time(nullptr));
    EXPECT_EQ(told[0].is_new, 1);
    ASSERT_TRUE(eventually([&] { return locked(a2, [&] { return a2->own.own_record_ready != 0; }); }, kWait));
    EXPECT_TRUE(take_new_devices(a2).empty()) << "the devices before it are not new to a new device";

    /* A name given by the user, with a direction override in it. */
    EXPECT_EQ(kestrune_client_set_device_name(a2, " \t "), KC_DEVICE_NAME_INVALID);
    ASSERT_EQ(kestrune_client_set_device_name(a2, "Work\xE2\x80\xAE laptop"), 0);
    /* The command may have reached the server before any look at it: wait
     * for the name itself, not for a change. */
    kestrune_user_record rec;
    memset(&rec, 0, sizeof rec);
    ASSERT_TRUE(eventually(
        [&] {
            rec = own_record(a1);
            return rec.device_count == 2 && strcmp(rec.devices[1].name, "Work laptop") == 0;
        },
        kWait))
        << rec.devices[1].name;
    EXPECT_EQ(rec.devices[1].is_new, 1);
    EXPECT_EQ(rec.devices[0].is_new, 0);
    EXPECT_EQ(rec.devices[0].online, 1);
    EXPECT_EQ(rec.devices[1].online, 1);

    uint8_t keys[1][64];
    memcpy(keys[0], a2->signin.keys->dh_pub, 32);
    memcpy(keys[0] + 32, a2->signin.keys->sign_pub, 32);
    ASSERT_EQ(kestrune_client_own_devices_seen(a1, keys, 1), 0);
    ASSERT_TRUE(eventually([&] { return own_record(a1).devices[1].is_new == 0; }, kWait));

    /* Signed out and in again: nothing is announced again, and the second
     * device, gone, was last seen then. */
    free_client(a2);
    free_client(a1);
    kestrune_client *again = device("alice", "alice-1", 0);
    ASSERT_NE(again, nullptr);
    rec = own_record(again);
    ASSERT_EQ(rec.device_count, 2u);
    EXPECT_EQ(rec.devices[1].online, 0);
    EXPECT_GE(rec.devices[1].last_seen + 1, before);
    EXPECT_TRUE(take_new_devices(again).empty());
}

/* A new device names itself just after it signed in, and the first device
 * may list it before the name came: the announcement waits for the name
 * (the first device looks again), and a device whose name never comes is
 * announced all the same once the wait is over, never left unseen. */
TEST_F(ClientNewDevices, ANewDeviceIsAnnouncedWithANameThatComesLateOrWithoutOneNeverCame) {
    ShiftedClock clock; /* the wait for a name runs on the engine's clock */
    kestrune_client *a1 = device("alice", "alice-1", 1);
    ASSERT_NE(a1, nullptr);
    ASSERT_TRUE(server.wait_for([&] { return !server.account("alice").name_boxes.at(0).empty(); }, kWait));
    (void)take_new_devices(a1);

    /* the server takes no name from the new devices for now */
    server.ignore_requests(WIRE_FRAME_SET_DEVICE_NAME);
    kestrune_client *late = device("alice", "alice-2", 0);
    kestrune_client *never = device("alice", "alice-3", 0);
    ASSERT_TRUE(late && never);
    const kestrune_user_record rec = own_record(a1);
    ASSERT_EQ(rec.device_count, 3u);
    EXPECT_STREQ(rec.devices[1].name, "");
    EXPECT_STREQ(rec.devices[2].name, "");
    std::vector<kestrune_device_entry> told = take_new_devices(a1);
    EXPECT_TRUE(told.empty()) << "announced before its name came: \"" << told[0].name << "\"";

    server.ignore_requests(WIRE_FRAME_SET_DEVICE_NAME, false);
    ASSERT_EQ(kestrune_client_set_device_name(late, "Laptop"), 0);
    auto told_of = [&](kestrune_client *d) -> const kestrune_device_entry * {
        for (const kestrune_device_entry &e : told)
            if (memcmp(e.device_key, d->signin.keys->dh_pub, 32) == 0) return &e;
        return nullptr;
    };
    auto wait_told = [&](kestrune_client *d, int ms) {
        return eventually(
            [&] {
                const auto got = take_new_devices(a1);
                told.insert(told.end(), got.begin(), got.end());
                return told_of(d) != nullptr;
            },
            ms);
    };
    ASSERT_TRUE(wait_told(late, kWait));
    EXPECT_STREQ(told_of(late)->name, "Laptop");
    EXPECT_EQ(told_of(late)->is_new, 1);
    /* the one whose name never came: its id stands for it once the wait
     * for its name is over, the engine's clock moved past it in steps
     * shorter than any wait for an answer, each followed by a round trip,
     * so that nothing else the engine times runs out on the way */
    for (uint64_t moved = 0; moved <= kNameWaitMs; moved += kClockStepMs) {
        clock.advance(kClockStepMs);
        ASSERT_TRUE(testsupport::server_round_trip(a1, kWait));
    }
    ASSERT_TRUE(wait_told(never, kWait));
    EXPECT_STREQ(told_of(never)->name, "");
    EXPECT_EQ(told.size(), 2u);
}

/* The first device quits while a new device's announcement waits for its
 * name: the next start announces it, with the name that came meanwhile,
 * and only once (the start after that is told of nobody, though the device
 * is still new until seen). */
TEST_F(ClientNewDevices, ANewDeviceHeldForItsNameIsAnnouncedAfterAQuit) {
    kestrune_client *a1 = device("alice", "alice-1", 1);
    ASSERT_NE(a1, nullptr);
    ASSERT_TRUE(server.wait_for([&] { return !server.account("alice").name_boxes.at(0).empty(); }, kWait));
    (void)take_new_devices(a1);

    server.ignore_requests(WIRE_FRAME_SET_DEVICE_NAME);
    kestrune_client *a2 = device("alice", "alice-2", 0);
    ASSERT_NE(a2, nullptr);
    ASSERT_EQ(own_record(a1).device_count, 2u);
    ASSERT_TRUE(take_new_devices(a1).empty()) << "announced before its name came";
    const Bytes a2_key(a2->signin.keys->dh_pub, a2->signin.keys->dh_pub + 32);
    free_client(a1);

    server.ignore_requests(WIRE_FRAME_SET_DEVICE_NAME, false);
    ASSERT_EQ(kestrune_client_set_device_name(a2, "Laptop"), 0);
    ASSERT_TRUE(server.wait_for([&] { return !server.account("alice").name_boxes.at(1).empty(); }, kWait));

    kestrune_client *again = device("alice", "alice-1", 0);
    ASSERT_NE(again, nullptr);
    std::vector<kestrune_device_entry> told;
    ASSERT_TRUE(eventually(
        [&] {
            const auto got = take_new_devices(again);
            told.insert(told.end(), got.begin(), got.end());
            return !told.empty();
        },
        kWait))
        << "the device held at the quit was never announced";
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(Bytes(told[0].device_key, told[0].device_key + 32), a2_key);
    EXPECT_STREQ(told[0].name, "Laptop");
    EXPECT_EQ(told[0].is_new, 1);

    free_client(again);
    kestrune_client *third = device("alice", "alice-1", 0);
    ASSERT_NE(third, nullptr);
    const kestrune_user_record rec = own_record(third);
    ASSERT_EQ(rec.device_count, 2u);
    EXPECT_EQ(rec.devices[1].is_new, 1);
    EXPECT_TRUE(take_new_devices(third).empty()) << "announced again";
}

}  // namespace
