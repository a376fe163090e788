/* "Read" on the sender's side of a group, with real clients of the protocol
 * test server and one member that misbehaves as a raw-frame client: a
 * seen mark speaks only for the member the server says sent it, reads
 * nothing past what the sender's device knows, and a text shows "Read"
 * only once every other member's mark has come to it, a member added (or
 * added back) counts only for what came after her, and nobody who leaves
 * turns "Read" back. */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "client_member_entry.h"
#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "rogue_client.h"
#include "secure_bytes.h"

namespace {

const int kWait = 30000;

class ClientReadMarks : public ClientTest {
protected:
    /* Our own text of that content in conv as the window reads it: its
     * server place and whether it shows "Read"; place 0 while it has none. */
    struct Own {
        uint64_t place = 0;
        bool read = false;
    };
    static Own own_text(kestrune_client *x, const uint8_t conv[16], const std::string &text) {
        Own out;
        auto m = std::make_unique<kc_message>();
        const uint32_t n = kestrune_client_message_count(x, conv);
        for (uint32_t i = 0; i < n; i++)
            if (kestrune_client_read_message(x, conv_id::from(conv), i, m.get()) == 0 && m->own &&
                std::string(m->text) == text) {
                out.place = m->order_time;
                out.read = m->read != 0;
            }
        secure_wipe(m.get(), sizeof *m);
        return out;
    }
    /* Sends text and waits until the server placed it and carol holds it. */
    uint64_t post(kestrune_client *from, kestrune_client *to, const uint8_t conv[16], const std::string &text) {
        EXPECT_EQ(kestrune_client_send_text(from, conv, text.c_str()), 0);
        EXPECT_TRUE(eventually([&] { return own_text(from, conv, text).place != 0; }, kWait)) << text;
        EXPECT_TRUE(eventually(
            [&] {
                ms_msg_view v;
                const uint32_t n = kestrune_client_message_count(to, conv);
                return n > 0 && kestrune_client_message_at(to, conv, n - 1, &v) == 0 &&
                       std::string(v.text, v.text_len) == text;
            },
            kWait))
            << text;
        return own_text(from, conv, text).place;
    }
};

/* Alice's group with carol and bob; bob sends a seen mark of 2^63-1 (and a
 * sender tag naming carol) through the server. Alice's texts stay unread
 * until the members' real marks come, the forged one covering at most
 * what alice had been given a place for when it came. */
TEST_F(ClientReadMarks, AForgedMarkReadsNothingForTheOthers) {
    kestrune_client *alice = signed_in("alice");
    kestrune_client *carol = signed_in("carol");
    ASSERT_TRUE(alice && carol);
    DeviceIdentity bob;
    ASSERT_TRUE(DeviceIdentity::make("bob", &bob));
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    ASSERT_EQ(rc.register_device(bob), 0);
    ASSERT_EQ(rc.sign_in(&bob), 0);

    kestrune_member_entry members[2] = {member_entry_of(carol), {}};
    memcpy(members[1].user_id.b, bob.user_id.data(), 16);
    memcpy(members[1].key, bob.x_pub.data(), 32);
    members[1].device_count = 1;
    memcpy(members[1].devices[0][0], bob.x_pub.data(), 32);
    memcpy(members[1].devices[0][1], bob.ed_pub.data(), 32);
    uint8_t group[16], key[32];
    ASSERT_EQ(crypto_random_bytes(group, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    ASSERT_EQ(kestrune_client_create_group(alice, group, key, members, 2), 0);
    Frame f;
    ASSERT_TRUE(rc.wait_frame(151, &f, kWait));
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(alice, group) == 3; }, kWait));
    const Bytes conv(group, group + 16), carol_id(members[0].user_id.b, members[0].user_id.b + 16);

    const uint64_t one = post(alice, carol, group, "one");
    /* bob's mark, then a typing notice: alice shows bob typing once the
     * mark before it was handled */
    ASSERT_TRUE(rc.send_frame(14, Writer().put(17, conv).u64(21, 0x7fffffffffffffffull).put(14, carol_id).bytes()));
    ASSERT_TRUE(rc.send_frame(13, Writer().put(17, conv).bytes()));
    ASSERT_TRUE(eventually([&] { return kestrune_client_peer_typing(alice, group) == 1; }, kWait));
    EXPECT_FALSE(own_text(alice, group, "one").read) << "carol has not read it";
    const uint64_t two = post(alice, carol, group, "two");
    ASSERT_GT(two, one);
    EXPECT_FALSE(own_text(alice, group, "two").read) << "nobody has read it";
    EXPECT_LE(kestrune_client_conv_seen_upto(alice, group), one);

    /* carol reads both: "one" is read by all, bob has not marked "two" */
    ASSERT_EQ(kestrune_client_mark_read(carol, group), 0);
    ASSERT_TRUE(eventually([&] { return own_text(alice, group, "one").read; }, kWait));
    EXPECT_FALSE(own_text(alice, group, "two").read);
    ASSERT_TRUE(rc.send_frame(14, Writer().put(17, conv).u64(21, two).bytes()));
    EXPECT_TRUE(eventually([&] { return own_text(alice, group, "two").read; }, kWait));
}

/* Alice's group with bob and carol. Alice removes carol and adds her back:
 * what alice sent while carol was out shows "Read" once bob read it, and
 * stays so; what she sends after shows it once both have. Bob leaves and
 * carol deletes her account: nobody who leaves turns "Read" back, also
 * when nobody else is left. */
TEST_F(ClientReadMarks, OneAddedBackCountsOnlyForWhatCameAfterAndLeaversTakeNothingBack) {
    kestrune_client *alice = signed_in("alice");
    kestrune_client *bob = signed_in("bob");
    kestrune_client *carol = signed_in("carol");
    ASSERT_TRUE(alice && bob && carol);
    const kestrune_member_entry members[2] = {member_entry_of(bob), member_entry_of(carol)};
    uint8_t group[16], key[32];
    ASSERT_EQ(crypto_random_bytes(group, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    ASSERT_EQ(kestrune_client_create_group(alice, group, key, members, 2), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_conv_member_count(alice, group) == 3; }, kWait));
    const auto count_is = [&](uint32_t n) {
        return eventually(
            [&] {
                (void)kestrune_client_request_sync(alice);
                return kestrune_client_conv_member_count(alice, group) == n;
            },
            kWait);
    };
    const auto read_by = [&](kestrune_client *r, const std::string &text) {
        ASSERT_TRUE(eventually(
            [&] {
                ms_msg_view v;
                for (uint32_t i = 0; kestrune_client_message_at(r, group, i, &v) == 0; i++)
                    if (std::string(v.text, v.text_len) == text) return true;
                return false;
            },
            kWait))
            << text;
        ASSERT_EQ(kestrune_client_mark_read(r, group), 0);
    };
    /* A text of r's after its mark: once alice holds it, she had the mark
     * (the server relays both in order). */
    const auto heard = [&](kestrune_client *r, const std::string &text) {
        ASSERT_EQ(kestrune_client_send_text(r, group, text.c_str()), 0);
        ASSERT_TRUE(eventually(
            [&] {
                ms_msg_view v;
                for (uint32_t i = 0; kestrune_client_message_at(alice, group, i, &v) == 0; i++)
                    if (std::string(v.text, v.text_len) == text) return true;
                return false;
            },
            kWait))
            << text;
    };

    const auto send = [&](const std::string &text) {
        ASSERT_EQ(kestrune_client_send_text(alice, group, text.c_str()), 0);
        ASSERT_TRUE(eventually([&] { return own_text(alice, group, text).place != 0; }, kWait)) << text;
    };
    send("one");
    read_by(carol, "one");
    heard(carol, "carol read one");
    EXPECT_FALSE(own_text(alice, group, "one").read) << "bob has not read it";
    read_by(bob, "one");
    ASSERT_TRUE(eventually([&] { return own_text(alice, group, "one").read; }, kWait));

    ASSERT_EQ(kestrune_client_remove_member(alice, conv_id::from(group), members[1].user_id), 0);
    ASSERT_TRUE(count_is(2));
    send("while carol is out");
    read_by(bob, "while carol is out");
    ASSERT_TRUE(eventually([&] { return own_text(alice, group, "while carol is out").read; }, kWait));
    ASSERT_EQ(kestrune_client_add_member(alice, group, &members[1]), 0);
    ASSERT_TRUE(count_is(3));
    EXPECT_TRUE(own_text(alice, group, "while carol is out").read) << "carol was sent none of it";
    send("carol is back");
    read_by(bob, "carol is back");
    heard(bob, "bob read it");
    EXPECT_FALSE(own_text(alice, group, "carol is back").read) << "carol has not read it";
    EXPECT_TRUE(own_text(alice, group, "while carol is out").read);
    read_by(carol, "carol is back");
    ASSERT_TRUE(eventually([&] { return own_text(alice, group, "carol is back").read; }, kWait));

    ASSERT_EQ(kestrune_client_leave_conv(bob, group), 0);
    ASSERT_TRUE(count_is(2));
    ASSERT_EQ(kestrune_client_delete_account(carol, "correct horse"), 0);
    ASSERT_TRUE(count_is(1));
    ASSERT_TRUE(round_trip(alice));
    for (const char *t : {"one", "while carol is out", "carol is back"})
        EXPECT_TRUE(own_text(alice, group, t).read) << t << " turned back";
}

}  // namespace
