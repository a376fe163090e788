/*
 * Drives the test server over real TLS connections with a client that builds its frames by hand,
 * then checks both the frames that come back and what the server object recorded. The usual path
 * is connect, hello, register a device, sign in, send a frame, wait for the reply type and compare
 * its fields. The account() helper takes that path as far as sign-in, so tests about messages,
 * blobs and prekeys can start from signed-in devices. Where no reply is awaited, tests poll the
 * server's own counters or stored data before going on, because the next step may depend on it.
 * Tests reuse names such as alice and expect them to be free, so no account may carry over from
 * one test to the next.
 */
#include <string.h>

#include <algorithm>
#include <set>

#include "account_keys.h"
#include "crypto_core.h"
#include "test_server_gtest.h"
#include "wire_frames.h"
#include "wire_results.h"
#include "wire_tags.h"

using namespace ts;

namespace {

/* A signed-in device: its identity and its connection. */
struct Dev {
    DeviceIdentity id;
    RogueClient rc;
};

// Adds account() to the server fixture. It hands its devices back through a vector because gtest's
// ASSERT macros need a function that returns void. A failed ASSERT leaves only the helper, so the
// caller then goes on with fewer devices than it asked for.
class TestServerTest : public ServerTest {
protected:
    /* A new account with n signed-in devices. */
    void account(const std::string &name, int n, std::vector<std::unique_ptr<Dev>> *out) {
        // This identity creates the account. The later devices are derived from it with
        // another_device(), which is what lets them join under the same name; a second make() with
        // that name would be another identity and be turned down.
        DeviceIdentity first;
        ASSERT_TRUE(DeviceIdentity::make(name, &first));
        for (int i = 0; i < n; i++) {
            auto d = std::make_unique<Dev>();
            if (i == 0)
                d->id = first;
            else
                ASSERT_TRUE(first.another_device(&d->id));
            ASSERT_TRUE(d->rc.connect(server.port()));
            ASSERT_TRUE(d->rc.hello());
            // Registration gives 0 when it creates the account and 3 when it adds a device to an
            // existing one, so only index 0 expects 0.
            ASSERT_EQ(d->rc.register_device(d->id), i == 0 ? 0 : 3);
            ASSERT_EQ(d->rc.sign_in(&d->id), 0);
            // A device is added only after its sign-in worked, so every entry has a live
            // connection, and entry 0 is the device that created the account.
            out->push_back(std::move(d));
        }
    }
};

// Opens a sealed box with the device's private key. A box that does not open, or holds anything
// but 32 bytes, gives an empty result, which can't equal a 32-byte conversation key, so the
// caller's comparison fails by itself.
Bytes unseal(const DeviceIdentity &d, const uint8_t *box, size_t n) {
    uint8_t key[32];
    size_t len = 0;
    if (crypto_unseal(d.x_priv.data(), box, n, key, sizeof(key), &len) != 0 || len != 32) return Bytes();
    return bytes_of(key, 32);
}

}  // namespace

TEST_F(TestServerTest, HelloRegistrationAndSignInOverRealTls) {
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()));
    ASSERT_TRUE(rc.hello());
    EXPECT_EQ(rc.server_key, server.identity_public());
    DeviceIdentity alice;
    ASSERT_TRUE(DeviceIdentity::make("alice", &alice));
    EXPECT_EQ(rc.register_device(alice), 0);
    EXPECT_EQ(rc.sign_in(&alice), 0);
    // The user id is not known to the client beforehand: sign_in() takes the identity by pointer
    // and fills it in from the server's answer.
    EXPECT_EQ(alice.user_id, server.account("alice").user_id);
    EXPECT_EQ(server.connect_times("alice").size(), 1u);

    /* A TLS 1.2 client is refused by the protocol's listener. */
    RogueClient old;
    EXPECT_FALSE(old.connect(server.port(), 3000, TLS1_2_VERSION));

    /* A taken name (another identity) gives 1; the same account grows to five devices, a sixth gives 4. */
    DeviceIdentity mallory;
    ASSERT_TRUE(DeviceIdentity::make("alice", &mallory));
    RogueClient rc2;
    ASSERT_TRUE(rc2.connect(server.port()) && rc2.hello());
    EXPECT_EQ(rc2.register_device(mallory), 1);
    // The loop variable is the number the device would have in the account, as alice already has
    // one. Devices 2 to 5 are added with 3, and device 6 gets 4.
    for (int i = 2; i <= 6; i++) {
        DeviceIdentity more;
        ASSERT_TRUE(alice.another_device(&more));
        EXPECT_EQ(rc2.register_device(more), i <= 5 ? 3 : 4) << i;
    }
    // The sixth registration must leave nothing behind, so the count stays at five.
    EXPECT_EQ(server.account("alice").device_keys.size(), 5u);
    /* Bad fields: a device signature by another identity, a name of 33 bytes. */
    DeviceIdentity forged = alice;
    // The name bob is still free, so the result can't be 1 for a taken name. That leaves the
    // signature from another identity as the cause of the 2.
    forged.name = "bob";
    forged.sig = mallory.sig;
    EXPECT_EQ(rc2.register_device(forged), 2);
    DeviceIdentity longname;
    ASSERT_TRUE(DeviceIdentity::make("longname", &longname));
    longname.name = std::string(33, 'x');
    EXPECT_EQ(rc2.register_device(longname), 2);
}

TEST_F(TestServerTest, SignInRefusesBadSignaturesReplayedChallengesAndCountsFailures) {
    DeviceIdentity alice;
    ASSERT_TRUE(DeviceIdentity::make("alice", &alice));
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    ASSERT_EQ(rc.register_device(alice), 0);

    /* A signature made by a device the account does not have: 133 reason 1. */
    DeviceIdentity stranger;
    ASSERT_TRUE(DeviceIdentity::make("alice", &stranger));
    // A wrong auth key also gives reason 1. Copying the right one leaves the device's own signing
    // key as the only thing that can cause this refusal.
    stranger.auth = alice.auth;
    EXPECT_EQ(rc.sign_in(&stranger), 1);

    /* The challenge is single use: replaying the answer gives 133. */
    Frame f;
    // The sign-in is done step by step here instead of through sign_in(), because the finished
    // answer has to be kept and sent again on other connections.
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_SIGNIN, Writer().put(WIRE_TAG_USER_NAME, alice.name).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_CHALLENGE, &f));
    // The signed message covers the challenge, the server's key and the user name, so an answer
    // holds for one challenge at one server and for one account.
    Bytes msg = signin_message(bytes_of(f.fixed(WIRE_TAG_CHALLENGE, 32), 32), rc.server_key, alice.name);
    uint8_t sig[64];
    ASSERT_EQ(crypto_ed25519_sign(alice.ed_seed.data(), msg.data(), msg.size(), sig), 0);
    Bytes answer = Writer().put(WIRE_TAG_AUTH_KEY, alice.auth).put(WIRE_TAG_CHALLENGE_SIGNATURE, sig, 64).bytes();
    /* Answered on another connection, it is not this connection's challenge. */
    RogueClient other;
    // This connection never asked for a challenge, so the answer is refused here. The same bytes
    // then work on the first connection, which shows that the refusal did not use up that
    // connection's challenge.
    ASSERT_TRUE(other.connect(server.port()) && other.hello());
    ASSERT_TRUE(other.send_frame(WIRE_FRAME_SIGNIN_PROOF, answer));
    ASSERT_TRUE(other.wait_frame(WIRE_FRAME_SIGNIN_REFUSED, &f));
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_SIGNIN_PROOF, answer));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_SIGNED_IN, &f));
    RogueClient again;
    ASSERT_TRUE(again.connect(server.port()) && again.hello());
    ASSERT_TRUE(again.send_frame(WIRE_FRAME_SIGNIN, Writer().put(WIRE_TAG_USER_NAME, alice.name).bytes()));
    ASSERT_TRUE(again.wait_frame(WIRE_FRAME_CHALLENGE, &f));
    ASSERT_TRUE(again.send_frame(WIRE_FRAME_SIGNIN_PROOF, answer)); /* the old signature over a new challenge */
    ASSERT_TRUE(again.wait_frame(WIRE_FRAME_SIGNIN_REFUSED, &f));
    // Starts at a value the test does not expect, so a reason that was never written can't pass
    // for 1.
    uint8_t reason = 9;
    EXPECT_TRUE(f.u8(WIRE_TAG_REFUSED_REASON, &reason));
    EXPECT_EQ(reason, 1);

    /* Unknown user: 4. Wrong auth key, repeated: 1 until the limit, then 2, even for the right key. */
    DeviceIdentity nobody = alice;
    nobody.name = "nobody";
    EXPECT_EQ(again.sign_in(&nobody), 4);
    DeviceIdentity wrong = alice;
    wrong.auth[0] ^= 1;
    int last = -1;
    // Only the last of the four answers is checked. It is still 1, and the very next attempt gets
    // 2 although its key is right: once the limit is reached, the key no longer matters.
    for (int i = 0; i < 4; i++)
        last = again.sign_in(&wrong);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(again.sign_in(&alice), 2);
}

TEST_F(TestServerTest, ForcedAnswersApprovalAndHeldReplies) {
    // Must come before the registrations, so that bob's account starts out unapproved.
    server.set_approval(true);
    DeviceIdentity admin, bob;
    ASSERT_TRUE(DeviceIdentity::make("admin", &admin));
    ASSERT_TRUE(DeviceIdentity::make("bob", &bob));
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    /* The first account is the admin, approved from the start. */
    ASSERT_EQ(rc.register_device(admin), 0);
    EXPECT_TRUE(server.account("admin").approved);
    ASSERT_EQ(rc.register_device(bob), 0);
    EXPECT_EQ(rc.sign_in(&bob), 0 /* reason 0: awaiting approval */);
    // sign_in() gives 0 both for success and for refusal reason 0. The user id tells them apart:
    // it stays empty until the server has really signed the device in.
    EXPECT_TRUE(bob.user_id.empty());
    server.approve("bob");
    // The forced status is used up by one answer. The first sign-in below reports revoked, and the
    // second goes through on the real state of the account.
    server.force_status(WIRE_FRAME_SIGNIN_PROOF, WIRE_SIGNIN_REVOKED);
    EXPECT_EQ(rc.sign_in(&bob), WIRE_SIGNIN_REVOKED);
    ASSERT_EQ(rc.sign_in(&bob), 0);
    EXPECT_FALSE(bob.user_id.empty());

    // The request still reaches the server while its reply is held back. The short wait must end
    // without a frame, and the release then delivers the reply to that same request without
    // sending it again.
    server.hold_replies(WIRE_FRAME_LOOKUP_USER);
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_LOOKUP_USER, Writer().put(WIRE_TAG_USER_NAME, std::string("bob")).bytes()));
    Frame f;
    EXPECT_FALSE(rc.wait_frame(WIRE_FRAME_USER_KEYS, &f, 300));
    server.release_replies(WIRE_FRAME_LOOKUP_USER);
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_USER_KEYS, &f));
    EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_USER_ID, 16), 16), bob.user_id);

    // No channel exists in this test, so a member count of 3 in the channel list can only come
    // from this prepared reply.
    server.set_reply(30, 152, Writer().put(WIRE_TAG_CONV, Bytes(16, 7)).u32(WIRE_TAG_MEMBER_COUNT, 3).bytes());
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_LIST_CHANNELS, Bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_CHANNEL_LIST, &f));
    uint32_t count = 0;
    EXPECT_TRUE(f.u32(WIRE_TAG_MEMBER_COUNT, &count));
    EXPECT_EQ(count, 3u);
}

TEST_F(TestServerTest, LookUpsNeverShareAOneTimePrekey) {
    std::vector<std::unique_ptr<Dev>> a, b;
    account("alice", 2, &a);
    account("bob", 1, &b);
    // Both devices upload 16 one-time prekeys. The numbers 100 and 200 keep their ids apart, which
    // matters because the set below pools the ids of both devices.
    ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_UPLOAD_PREKEYS, prekey_upload(a[0]->id, 100, 16)));
    ASSERT_TRUE(a[1]->rc.send_frame(WIRE_FRAME_UPLOAD_PREKEYS, prekey_upload(a[1]->id, 200, 16)));
    // The uploads travel on two connections and no reply is awaited, so a lookup on a third could
    // overtake them. Waiting for the server's count makes sure both sets are in place.
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) == 2; }, 5000));

    std::set<uint32_t> seen;
    // Each lookup uses up one prekey per device. Sixteen lookups take 2 x 16 = 32 ids, and the
    // seventeenth finds none left.
    for (int i = 0; i < 17; i++) {
        ASSERT_TRUE(b[0]->rc.send_frame(WIRE_FRAME_LOOKUP_USER,
                                        Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).bytes()));
        Frame f;
        ASSERT_TRUE(b[0]->rc.wait_frame(WIRE_FRAME_USER_KEYS, &f));
        /* Device 0 is the first tag 4/5 pair; no separate leading pair. */
        ASSERT_EQ(f.all(WIRE_TAG_DEVICE_KEY).size(), 2u);
        EXPECT_EQ(f.all(WIRE_TAG_DEVICE_KEY)[0]->value, a[0]->id.x_pub);
        EXPECT_EQ(f.all(WIRE_TAG_SIGNING_KEY)[0]->value, a[0]->id.ed_pub);
        EXPECT_EQ(f.all(WIRE_TAG_SIGNED_PREKEY).size(), 2u);
        EXPECT_EQ(f.all(WIRE_TAG_SIGNED_PREKEY_ID).size(), 2u);
        auto ids = f.all(WIRE_TAG_ONE_TIME_PREKEY_ID);
        if (i < 16) {
            ASSERT_EQ(ids.size(), 2u);
            for (const Item *it : ids)
                EXPECT_TRUE(seen.insert(be32(it->value.data())).second);
        } else {
            EXPECT_TRUE(ids.empty()); /* all used: signed prekeys only */
            EXPECT_TRUE(f.all(WIRE_TAG_ONE_TIME_PREKEY).empty());
        }
    }
    EXPECT_EQ(seen.size(), 32u);
    // An unknown name is answered too, with a frame that has no fields, so a client does not wait
    // in vain.
    Frame none;
    ASSERT_TRUE(
        b[0]->rc.send_frame(WIRE_FRAME_LOOKUP_USER, Writer().put(WIRE_TAG_USER_NAME, std::string("carol")).bytes()));
    ASSERT_TRUE(b[0]->rc.wait_frame(WIRE_FRAME_USER_KEYS, &none));
    EXPECT_TRUE(none.items.empty());

    /* A prekey signed by another key is not stored. */
    ASSERT_TRUE(b[0]->rc.send_frame(WIRE_FRAME_UPLOAD_PREKEYS, prekey_upload(a[0]->id, 300, 16)));
    // The count runs over the whole test: alice's two uploads and this one make 3.
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) == 3; }, 5000));
    EXPECT_EQ(server.account("bob").one_time_left[0], 0u);
    // The upload is not just dropped but also recorded. One entry in total also means that running
    // out of one-time prekeys above did not count as a violation.
    EXPECT_EQ(server.take_violations().size(), 1u);
}

TEST_F(TestServerTest, OneMessageInATwoByTwoConversationAndSyncAfterMarks) {
    std::vector<std::unique_ptr<Dev>> a, b;
    account("alice", 2, &a);
    account("bob", 2, &b);
    Bytes conv(16, 0x42), key(32);
    crypto_random_bytes(key.data(), 32);
    // Lists both users with all their devices. The key is sealed once per device, so two users
    // with two devices each make four boxes.
    std::vector<KeyMember> members = {key_member(a[0]->id, {&a[0]->id, &a[1]->id}),
                                      key_member(b[0]->id, {&b[0]->id, &b[1]->id})};
    ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_CREATE_CONV, member_keys(conv, key, members)));
    std::vector<Dev *> all = {a[0].get(), a[1].get(), b[0].get(), b[1].get()};
    // The creating device gets the conversation info like the others, so its own box can be
    // checked in the same loop.
    for (Dev *d : all) {
        Frame f;
        ASSERT_TRUE(d->rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
        const Item *box = f.find(WIRE_TAG_SEALED_KEY);
        ASSERT_TRUE(box);
        EXPECT_EQ(unseal(d->id, box->value.data(), box->value.size()), key); /* this device's own box */
        EXPECT_EQ(f.all(WIRE_TAG_MEMBER_DEVICE).size(), 4u);
    }

    uint64_t last_seq = 0;
    std::vector<uint64_t> seqs;
    // The loop number becomes the message id chosen by the sender, while the sequence comes from
    // the server in the acknowledgement. Sequences must rise but need not be consecutive.
    for (int m = 1; m <= 2; m++) {
        Bytes env = conv_envelope(conv, a[0]->id.user_id, (uint64_t)m, key, Bytes{1, 'h', 'i'});
        ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_ENVELOPE, message_frame(env)));
        Frame ack;
        ASSERT_TRUE(a[0]->rc.wait_frame(WIRE_FRAME_ACK, &ack));
        uint64_t seq = 0;
        ASSERT_TRUE(ack.u64(WIRE_TAG_SEQUENCE, &seq));
        EXPECT_GT(seq, last_seq);
        last_seq = seq;
        seqs.push_back(seq);
        // The sending device gets its own message back as well. Each delivery must hold the
        // unchanged envelope and the same sequence as the acknowledgement.
        for (Dev *d : all) {
            Frame f;
            ASSERT_TRUE(d->rc.wait_frame(WIRE_FRAME_DELIVERY, &f));
            EXPECT_EQ(f.find(WIRE_TAG_ENVELOPE)->value, env);
            uint64_t s = 0;
            EXPECT_TRUE(f.u64(WIRE_TAG_SEQUENCE, &s));
            EXPECT_EQ(s, seq);
        }
    }
    EXPECT_EQ(a[0]->rc.collect(WIRE_FRAME_ACK, 100).size(), 0u); /* one 136 per frame 7 */

    /* bob's second device misses three messages, then syncs from its mark. */
    b[1]->rc.close();
    // Sent from alice's other device under the same user id, so the ids go on from 3 and do not
    // repeat 1 and 2.
    for (int m = 3; m <= 5; m++) {
        ASSERT_TRUE(a[1]->rc.send_frame(
            7, message_frame(conv_envelope(conv, a[1]->id.user_id, (uint64_t)m, key, Bytes{1, 'x'}))));
        Frame ack;
        ASSERT_TRUE(a[1]->rc.wait_frame(WIRE_FRAME_ACK, &ack));
    }
    ASSERT_EQ(b[1]->rc.connect_and_sign_in(server.port(), &b[1]->id), 0);
    // A sync entry is 24 bytes: the 16-byte conversation id, then the last sequence seen as 8
    // big-endian bytes. With the mark at the second message, messages 3, 4 and 5 are due.
    uint8_t entry[24];
    memcpy(entry, conv.data(), 16);
    put_be64(entry + 16, seqs[1]);
    ASSERT_TRUE(b[1]->rc.send_frame(WIRE_FRAME_SYNC, Writer().put(WIRE_TAG_SYNC_ENTRY, entry, 24).bytes()));
    std::vector<uint8_t> order;
    std::vector<uint64_t> got;
    // Frames are read one by one instead of with wait_frame(), because the order of all types
    // matters here. Type 137 carries an envelope and 139 ends the sync.
    for (;;) {
        Frame f;
        ASSERT_EQ(b[1]->rc.read_frame(&f), 1);
        order.push_back(f.type);
        if (f.type == 137) {
            uint64_t s = 0;
            ASSERT_TRUE(f.u64(WIRE_TAG_SEQUENCE, &s));
            got.push_back(s);
        }
        if (f.type == 139) break;
    }
    EXPECT_EQ(order.front(), 151); /* the key before any envelope of its conversation */
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // The mark itself is excluded: the message it names was already seen and must not come again.
    EXPECT_GT(got[0], seqs[1]);
    EXPECT_EQ(server.envelopes(conv).size(), 5u);

    /* History: newest first below a sequence, then 171 with the lowest and the more flag. */
    ASSERT_TRUE(b[1]->rc.send_frame(
        WIRE_FRAME_REQUEST_HISTORY,
        Writer().put(WIRE_TAG_CONV, conv).u64(WIRE_TAG_SEQUENCE, got[2]).u32(WIRE_TAG_HISTORY_COUNT, 2).bytes()));
    std::vector<Frame> hist = b[1]->rc.collect(WIRE_FRAME_HISTORY_ENVELOPE, 300);
    ASSERT_EQ(hist.size(), 2u);
    uint64_t h0 = 0, h1 = 0;
    hist[0].u64(WIRE_TAG_SEQUENCE, &h0);
    hist[1].u64(WIRE_TAG_SEQUENCE, &h1);
    EXPECT_EQ(h0, got[1]);
    EXPECT_EQ(h1, got[0]);
    Frame end;
    bool found = false;
    // The closing frame has another type than the one collected, so it has to be picked out of the
    // frames that collect() passed over.
    for (Frame &s : b[1]->rc.skipped())
        if (s.type == 171) {
            end = s;
            found = true;
        }
    ASSERT_TRUE(found);
    uint8_t more = 0;
    EXPECT_TRUE(end.u8(WIRE_TAG_HISTORY_MORE, &more));
    EXPECT_EQ(more, 1);
}

TEST_F(TestServerTest, RefusesForgedSendersOutsidersAndForeignDeviceKeys) {
    std::vector<std::unique_ptr<Dev>> a, b, c;
    account("alice", 1, &a);
    account("bob", 1, &b);
    account("carol", 1, &c);
    Bytes conv(16, 0x17), key(32, 9);
    ASSERT_TRUE(a[0]->rc.send_frame(
        24, member_keys(conv, key, {key_member(a[0]->id, {&a[0]->id}), key_member(b[0]->id, {&b[0]->id})})));
    Frame f;
    ASSERT_TRUE(b[0]->rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
    // A refused message is still acknowledged, but with sequence 0. A failed send or a missing
    // acknowledgement returns false as well, so the one accepted message below is also confirmed
    // by the count of stored envelopes.
    auto refused = [&](RogueClient &rc, const Bytes &env) {
        Frame ack;
        if (!rc.send_frame(WIRE_FRAME_ENVELOPE, message_frame(env)) || !rc.wait_frame(WIRE_FRAME_ACK, &ack))
            return false;
        uint64_t s = 1;
        return ack.u64(WIRE_TAG_SEQUENCE, &s) && s == 0;
    };
    Bytes ratchet(32, 1);
    EXPECT_TRUE(refused(a[0]->rc, conv_envelope(conv, b[0]->id.user_id, 1, key, Bytes{1}))); /* forged sender */
    // The sender id matches carol's connection, so membership is the only thing wrong with this
    // one.
    EXPECT_TRUE(refused(c[0]->rc, conv_envelope(conv, c[0]->id.user_id, 1, key, Bytes{1}))); /* not a member */
    // The device key in the envelope is bob's while the sender is alice. The same kind of envelope
    // with alice's own key is accepted further down.
    EXPECT_TRUE(refused(a[0]->rc, pair_envelope(conv, a[0]->id.user_id, 2, b[0]->id.x_pub, ratchet, 0)));
    EXPECT_TRUE(refused(a[0]->rc, Bytes(40, 0))); /* garbage */
    // Refuses one message that has nothing wrong with it. The next one, built the same way, must
    // pass again.
    server.refuse_messages(1);
    EXPECT_TRUE(refused(a[0]->rc, pair_envelope(conv, a[0]->id.user_id, 3, a[0]->id.x_pub, ratchet, 1)));
    EXPECT_FALSE(refused(a[0]->rc, pair_envelope(conv, a[0]->id.user_id, 4, a[0]->id.x_pub, ratchet, 2)));
    // Of the six messages sent, only the last was accepted, and refused ones must not be stored.
    EXPECT_TRUE(server.envelopes(conv).size() == 1u);
}

TEST_F(TestServerTest, InvariantCatchesARepeatedSaltOrRatchetKeyAcrossRestarts) {
    std::vector<std::unique_ptr<Dev>> a;
    account("alice", 1, &a);
    Bytes conv(16, 0x33), key(32, 5);
    ASSERT_TRUE(
        a[0]->rc.send_frame(WIRE_FRAME_CREATE_CONV, member_keys(conv, key, {key_member(a[0]->id, {&a[0]->id})})));
    // These two messages set the values that are repeated later: the salt of the first, and the
    // ratchet key of 32 bytes of 3 with number 7 of the second.
    Bytes env = conv_envelope(conv, a[0]->id.user_id, 1, key, Bytes{1, 'a'});
    Bytes pair = pair_envelope(conv, a[0]->id.user_id, 2, a[0]->id.x_pub, Bytes(32, 3), 7);
    Frame ack;
    ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_ENVELOPE, message_frame(env)) &&
                a[0]->rc.wait_frame(WIRE_FRAME_ACK, &ack));
    ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_ENVELOPE, message_frame(pair)) &&
                a[0]->rc.wait_frame(WIRE_FRAME_ACK, &ack));
    // Checked before the restart, so that everything found later comes from the repeats and not
    // from these first uses.
    EXPECT_TRUE(server.take_violations().empty());

    // A plain restart keeps the identity key and the account, and must also keep the salts and
    // ratchet keys already seen. The connection does not survive, so the device signs in again.
    ASSERT_TRUE(server.restart());
    ASSERT_EQ(a[0]->rc.connect_and_sign_in(server.port(), &a[0]->id), 0);
    EXPECT_EQ(a[0]->rc.server_key, server.identity_public());
    /* The same salt under a new message id, and the same ratchet key and number in a new envelope. */
    Bytes salt(env.begin() + 48, env.begin() + 64);
    ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_ENVELOPE,
                                    message_frame(conv_envelope(conv, a[0]->id.user_id, 3, key, Bytes{1}, salt))));
    // Waiting for each acknowledgement fixes the order in which the violations are recorded, which
    // the checks by index below rely on.
    ASSERT_TRUE(a[0]->rc.wait_frame(WIRE_FRAME_ACK, &ack));
    ASSERT_TRUE(a[0]->rc.send_frame(
        7, message_frame(pair_envelope(conv, a[0]->id.user_id, 4, a[0]->id.x_pub, Bytes(32, 3), 7, true))));
    ASSERT_TRUE(a[0]->rc.wait_frame(WIRE_FRAME_ACK, &ack));
    /* A frame whose payload is not a sequence of fields. */
    ASSERT_TRUE(a[0]->rc.send_raw(frame_build(WIRE_FRAME_TYPING, Bytes{1, 0, 0})));
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_TYPING) == 1; }, 5000));
    std::vector<std::string> v = server.take_violations();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_NE(v[0].find("salt"), std::string::npos);
    EXPECT_NE(v[1].find("ratchet key"), std::string::npos);
    EXPECT_NE(v[2].find("not a sequence of fields"), std::string::npos);

    /* A new identity key is what a client's pin check then sees. */
    Bytes old = server.identity_public();
    ASSERT_TRUE(server.restart(true));
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    EXPECT_NE(rc.server_key, old);
    EXPECT_EQ(rc.server_key, server.identity_public());
}

TEST_F(TestServerTest, UploadDroppedAfterItsFirstChunkResumesFromTheOffset) {
    std::vector<std::unique_ptr<Dev>> a;
    account("alice", 1, &a);
    // The size needs three chunks: 65552 + 65552 + 18896 = 150000. The first is sent before the
    // connection drops and the other two after it.
    Bytes blob(150000);
    // Neighbouring bytes differ (7, 38, 69 and so on) and the pattern repeats every 256 bytes. A
    // chunk is 16 bytes longer than a multiple of 256, so one stored a whole chunk too early or
    // too late would not match.
    for (size_t i = 0; i < blob.size(); i++)
        blob[i] = (uint8_t)(i * 31 + 7);
    Frame f;
    ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_UPLOAD_BEGIN, Writer().u64(WIRE_TAG_TOTAL_SIZE, blob.size()).bytes()));
    ASSERT_TRUE(a[0]->rc.wait_frame(WIRE_FRAME_UPLOAD_READY, &f));
    Bytes id = bytes_of(f.fixed(WIRE_TAG_BLOB_ID, 16), 16);
    uint64_t off = 99;
    ASSERT_TRUE(f.u64(WIRE_TAG_OFFSET, &off));
    EXPECT_EQ(off, 0u);
    ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_BLOB_CHUNK,
                                    Writer().put(WIRE_TAG_BLOB_ID, id).put(25, blob.data(), 65552).bytes()));
    // The drop must not come before the chunk is stored, or the offset to resume from would not be
    // exactly 65552.
    ASSERT_TRUE(server.wait_for([&] { return server.blob(id).size() == 65552; }, 5000));
    server.drop(Target::user_name("alice"), true);
    EXPECT_TRUE(a[0]->rc.wait_closed());

    ASSERT_EQ(a[0]->rc.connect_and_sign_in(server.port(), &a[0]->id), 0);
    // Sending the blob id along with the total size asks to continue that upload; the first
    // request had no id and was given a new one.
    ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_UPLOAD_BEGIN,
                                    Writer().u64(WIRE_TAG_TOTAL_SIZE, blob.size()).put(WIRE_TAG_BLOB_ID, id).bytes()));
    ASSERT_TRUE(a[0]->rc.wait_frame(WIRE_FRAME_UPLOAD_READY, &f));
    EXPECT_EQ(bytes_of(f.fixed(WIRE_TAG_BLOB_ID, 16), 16), id);
    ASSERT_TRUE(f.u64(WIRE_TAG_OFFSET, &off));
    ASSERT_EQ(off, 65552u);
    // Goes on from the offset the server gave: 65552 bytes from 65552, then the remaining 18896
    // from 131104.
    for (size_t p = off; p < blob.size(); p += 65552) {
        size_t n = std::min<size_t>(65552, blob.size() - p);
        ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_BLOB_CHUNK,
                                        Writer().put(WIRE_TAG_BLOB_ID, id).put(25, blob.data() + p, n).bytes()));
    }
    ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_UPLOAD_END, Writer().put(WIRE_TAG_BLOB_ID, id).bytes()));
    ASSERT_TRUE(a[0]->rc.wait_frame(WIRE_FRAME_DOWNLOAD_READY, &f));
    uint64_t size = 0;
    ASSERT_TRUE(f.u64(WIRE_TAG_TOTAL_SIZE, &size));
    EXPECT_EQ(size, blob.size());
    EXPECT_EQ(server.blob(id), blob);

    /* Download from an offset; a corrupted stored byte comes back corrupted. */
    ASSERT_TRUE(server.corrupt_blob(id, 70000));
    // A length of 0 asks for everything from the offset to the end, which is 150000 - 65552 =
    // 84448 bytes.
    ASSERT_TRUE(a[0]->rc.send_frame(
        WIRE_FRAME_DOWNLOAD,
        Writer().put(WIRE_TAG_BLOB_ID, id).u64(WIRE_TAG_OFFSET, 65552).u64(WIRE_TAG_LENGTH, 0).bytes()));
    Bytes got;
    // Data arrives in frames of type 10 until a 141 closes the download. Any other type in between
    // fails the test.
    for (;;) {
        ASSERT_EQ(a[0]->rc.read_frame(&f), 1);
        if (f.type == 141) break;
        ASSERT_EQ(f.type, 10);
        got.insert(got.end(), f.find(25)->value.begin(), f.find(25)->value.end());
    }
    ASSERT_EQ(got.size(), blob.size() - 65552);
    EXPECT_NE(got[70000 - 65552], blob[70000]);
    // Putting the one changed byte right lets the full comparison show that nothing else was
    // altered.
    got[70000 - 65552] = blob[70000];
    EXPECT_TRUE(std::equal(got.begin(), got.end(), blob.begin() + 65552));
    /* An unknown blob: 141 with size 0. */
    ASSERT_TRUE(a[0]->rc.send_frame(
        WIRE_FRAME_DOWNLOAD,
        Writer().put(WIRE_TAG_BLOB_ID, Bytes(16, 1)).u64(WIRE_TAG_OFFSET, 0).u64(WIRE_TAG_LENGTH, 0).bytes()));
    ASSERT_TRUE(a[0]->rc.wait_frame(WIRE_FRAME_DOWNLOAD_READY, &f));
    ASSERT_TRUE(f.u64(WIRE_TAG_TOTAL_SIZE, &size));
    EXPECT_EQ(size, 0u);
}

TEST_F(TestServerTest, RelayHoldReorderDuplicateAndDrop) {
    std::vector<std::unique_ptr<Dev>> a, b;
    account("alice", 1, &a);
    account("bob", 1, &b);
    Bytes conv(16, 0x55), key(32, 4);
    ASSERT_TRUE(a[0]->rc.send_frame(
        24, member_keys(conv, key, {key_member(a[0]->id, {&a[0]->id}), key_member(b[0]->id, {&b[0]->id})})));
    Frame f;
    ASSERT_TRUE(b[0]->rc.wait_frame(WIRE_FRAME_CONV_INFO, &f));
    // Waits for the acknowledgement, so messages reach the server in call order. It also shows
    // that the relay mode affects only the delivery to bob, not the answer to the sender.
    auto send = [&](uint64_t m) {
        Frame ack;
        ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_ENVELOPE,
                                        message_frame(conv_envelope(conv, a[0]->id.user_id, m, key, Bytes{1}))));
        ASSERT_TRUE(a[0]->rc.wait_frame(WIRE_FRAME_ACK, &ack));
    };
    server.relay_mode(b[0]->id.x_pub, RELAY_HOLD);
    send(1);
    send(2);
    EXPECT_TRUE(b[0]->rc.collect(WIRE_FRAME_DELIVERY, 200).empty());
    server.relay_mode(b[0]->id.x_pub, RELAY_PASS);
    // The true turns the order of the held messages round, so the first to arrive has the higher
    // sequence.
    server.relay_release(b[0]->id.x_pub, true);
    std::vector<Frame> got = b[0]->rc.collect(WIRE_FRAME_DELIVERY, 300);
    ASSERT_EQ(got.size(), 2u);
    uint64_t s0 = 0, s1 = 0;
    got[0].u64(WIRE_TAG_SEQUENCE, &s0);
    got[1].u64(WIRE_TAG_SEQUENCE, &s1);
    EXPECT_GT(s0, s1); /* reordered */
    server.relay_mode(b[0]->id.x_pub, RELAY_DUPLICATE);
    // One message is sent and two deliveries must arrive.
    send(3);
    EXPECT_EQ(b[0]->rc.collect(WIRE_FRAME_DELIVERY, 300).size(), 2u);
    server.relay_mode(b[0]->id.x_pub, RELAY_DROP);
    send(4);
    EXPECT_TRUE(b[0]->rc.collect(WIRE_FRAME_DELIVERY, 200).empty());
}

TEST_F(TestServerTest, ScriptedListenersWriteOddlyCutStreams) {
    Bytes hello =
        frame_build(WIRE_FRAME_SERVER_HELLO, Writer().put(WIRE_TAG_SERVER_KEY, server.identity_public()).bytes());
    // The script plays a server by writing fixed bytes: a valid hello with the real server's key,
    // then 70 empty frames. The client must find all frame borders itself, as pieces of 7 bytes do
    // not line up with them.
    Script s;
    s.bytes = hello;
    for (int i = 0; i < 70; i++) {
        Bytes f = frame_build(WIRE_FRAME_SYNC_END, Bytes());
        s.bytes.insert(s.bytes.end(), f.begin(), f.end());
    }
    s.chunk = 7; /* frames straddle TLS records */
    uint16_t port = server.add_listener(LISTEN_SCRIPTED, s);
    ASSERT_NE(port, 0);
    RogueClient rc;
    ASSERT_TRUE(rc.connect(port));
    ASSERT_TRUE(rc.hello());
    EXPECT_EQ(rc.collect(WIRE_FRAME_SYNC_END, 500).size(), 70u);

    Script bad;
    bad.bytes = header_build(WIRE_FRAME_SERVER_HELLO, 0, 1, "XX");
    bad.end = END_CLOSE;
    RogueClient rb;
    ASSERT_TRUE(rb.connect(server.add_listener(LISTEN_SCRIPTED, bad)));
    // The hello frame is sent on its own, because the reply is not one that hello() could accept.
    // The next read must report -1, a broken stream.
    ASSERT_TRUE(rb.send_frame(WIRE_FRAME_HELLO, Bytes()));
    Frame f;
    EXPECT_EQ(rb.read_frame(&f), -1);

    Script cut;
    // The reset comes after only 20 bytes of the hello. The script does not wait for the client to
    // speak first, so the test can read straight away.
    cut.bytes = hello;
    cut.stop_after = 20;
    cut.end = END_RESET;
    cut.wait_hello = false;
    RogueClient rcut;
    ASSERT_TRUE(rcut.connect(server.add_listener(LISTEN_SCRIPTED, cut)));
    EXPECT_EQ(rcut.read_frame(&f), -1);

    RogueClient silent, plain;
    ASSERT_TRUE(silent.connect(server.add_listener(LISTEN_SILENT)));
    ASSERT_TRUE(silent.send_frame(WIRE_FRAME_HELLO, Bytes()));
    // A silent peer gives 0, meaning nothing came in time, which callers can tell from -1 for a
    // broken stream and 1 for a frame.
    EXPECT_EQ(silent.read_frame(&f, 300), 0);
    // Neither listener can complete the handshake the client asks for, one having no TLS and the
    // other only 1.2, so connect() itself must fail.
    EXPECT_FALSE(plain.connect(server.add_listener(LISTEN_PLAIN_TCP), 500));
    EXPECT_FALSE(plain.connect(server.add_listener(LISTEN_TLS12_ONLY), 2000));
}

TEST_F(TestServerTest, RecoveryResetChecksTheSignedStatementOnce) {
    std::vector<std::unique_ptr<Dev>> a;
    account("alice", 1, &a);
    Bytes rk(32, 0x21);
    uint8_t esc[ESCROW_RECORD_LEN];
    ASSERT_EQ(escrow_seal_recovery_key(rk.data(), "alice", a[0]->id.id_seed.data(), esc), 0);
    Frame f;
    ASSERT_TRUE(a[0]->rc.send_frame(WIRE_FRAME_STORE_ESCROW, Writer().put(WIRE_TAG_ESCROW, esc, sizeof(esc)).bytes()));
    // The recovery below runs on another connection, so the escrow record must be confirmed as
    // stored before it starts.
    ASSERT_TRUE(a[0]->rc.wait_frame(WIRE_FRAME_BACKUP_STATUS, &f));

    // This connection never signs in before the recovery. The signature made with the identity
    // seed is the only proof it offers.
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    ASSERT_TRUE(
        rc.send_frame(WIRE_FRAME_RECOVERY_START, Writer().put(WIRE_TAG_USER_NAME, std::string("alice")).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_RECOVERY_CHALLENGE, &f));
    uint8_t status = 9;
    ASSERT_TRUE(f.u8(WIRE_TAG_RECOVERY_STATUS, &status));
    ASSERT_EQ(status, 0);
    Bytes challenge = bytes_of(f.fixed(WIRE_TAG_CHALLENGE, 32), 32);
    Bytes new_auth(32, 0x77);
    uint8_t new_esc[ESCROW_RECORD_LEN], sig[64];
    ASSERT_EQ(escrow_seal_recovery_key(rk.data(), "alice", a[0]->id.id_seed.data(), new_esc), 0);
    // The signature covers the challenge, the server's key, the name, the new auth key and the new
    // escrow record together, so none of them can be exchanged afterwards without breaking it.
    ASSERT_EQ(recover_statement_sign(a[0]->id.id_seed.data(), challenge.data(), rc.server_key.data(), "alice",
                                     new_auth.data(), new_esc, sig),
              0);
    Bytes answer = Writer()
                       .put(WIRE_TAG_NEW_AUTH_KEY, new_auth)
                       .put(WIRE_TAG_ESCROW, new_esc, sizeof(new_esc))
                       .put(WIRE_TAG_SIGNATURE, sig, 64)
                       .bytes();
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_RECOVERY_FINISH, answer));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_RECOVERY_RESULT, &f));
    ASSERT_TRUE(f.u8(WIRE_TAG_RECOVERY_STATUS, &status));
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_RECOVERY_FINISH, answer)); /* the challenge was used */
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_RECOVERY_RESULT, &f));
    ASSERT_TRUE(f.u8(WIRE_TAG_RECOVERY_STATUS, &status));
    EXPECT_NE(status, 0);
    // Only the auth key differs from the old identity, so a successful sign-in shows that the
    // recovery replaced that key and kept the device registered.
    DeviceIdentity renewed = a[0]->id;
    renewed.auth = new_auth;
    EXPECT_EQ(rc.sign_in(&renewed), 0);
}
