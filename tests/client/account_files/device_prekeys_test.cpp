/*
 * Exercises prekeys from generation through an X3DH handshake to a working ratchet, then their
 * stored and uploaded forms. A Device holds one party's keys and generates prekey sets, and
 * entry_for turns a set into the public entry a peer works from. The initiator checks that entry
 * and writes a header; the responder answers the header from one private set or from a bundle of
 * sets. An answer that uses a one-time prekey removes it from the set, so the order of handshakes
 * within a test matters.
 */
#include "device_prekeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto_core.h"
#include "wire_codec.h"

namespace {

// The X25519 pair takes part in the handshake and the Ed25519 pair signs the prekeys, which is why
// make_set hands over both.
struct Device {
    uint8_t x_priv[32], x_pub[32], seed[32], sign_pub[32];
    Device() {
        crypto_x25519_keypair(x_priv, x_pub);
        crypto_ed25519_keypair(seed, sign_pub);
    }
    // The signed prekey takes the id start and the sixteen one-time prekeys the ids after it, so
    // start 5 uses 5 to 21. ASSERT cannot stand in a function that returns a value, so a failed
    // generation is reported but the set is still handed back.
    prekey_set make_set(uint32_t start) {
        prekey_set s;
        EXPECT_EQ(prekeys_generate(&s, x_priv, x_pub, seed, sign_pub, start), 0);
        return s;
    }
};

// A negative slot leaves has_one_time at the zero given by e{}, so the handshake rests on the
// signed prekey alone. The slot is an index, not an id: slot 3 of a set started at 5 carries id 9.
// It is not checked against one_time_count.
peer_prekey_entry entry_for(const Device &d, const prekey_set &s, int one_time_slot) {
    peer_prekey_entry e{};
    memcpy(e.device_x25519_public, d.x_pub, 32);
    memcpy(e.device_signing_public, d.sign_pub, 32);
    e.signed_id = s.signed_id;
    memcpy(e.signed_public, s.signed_public, 32);
    memcpy(e.signature, s.signature, 64);
    if (one_time_slot >= 0) {
        e.has_one_time = 1;
        e.one_time_id = s.one_time[one_time_slot].id;
        memcpy(e.one_time_public, s.one_time[one_time_slot].public_key, 32);
    }
    return e;
}

/* One message from initiator to responder proves both ratchets agree. */
void expect_talk(ratchet_state *alice, ratchet_state *bob) {
    const char msg[] = "hello over a fresh session";
    uint8_t ct[256], pt[256];
    size_t ct_len, pt_len;
    // sizeof msg counts the closing NUL, so 27 bytes travel and the comparison includes it. A
    // failing ASSERT leaves this helper but not the calling test.
    ASSERT_EQ(ratchet_encrypt(alice, (const uint8_t *)msg, sizeof msg, ct, sizeof ct, &ct_len), 0);
    ASSERT_EQ(ratchet_decrypt(bob, ct, ct_len, pt, sizeof pt, &pt_len), 0);
    EXPECT_EQ(std::string((char *)pt, pt_len), std::string(msg, sizeof msg));
}

TEST(DevicePrekeys, InitiateAndRespondAgree) {
    Device alice, bob;
    prekey_set bob_set = bob.make_set(5);
    EXPECT_EQ(bob_set.one_time[15].id, 21u);
    for (int slot : {3, -1}) {
        ratchet_state *a = nullptr, *b = nullptr;
        uint8_t header[PREKEY_HEADER_LEN];
        peer_prekey_entry e = entry_for(bob, bob_set, slot);
        ASSERT_EQ(prekeys_x3dh_initiate(&a, header, alice.x_priv, alice.x_pub, &e), 0);
        // Taken before the answer, because answering spends the one-time key: 16 falls to 15 on
        // the first pass and stays 15 on the second.
        int before = bob_set.one_time_count;
        ASSERT_EQ(prekeys_x3dh_respond(&b, header, sizeof header, alice.x_pub, &bob_set), 0);
        EXPECT_EQ(bob_set.one_time_count, before - (slot >= 0 ? 1 : 0));
        expect_talk(a, b);
        ratchet_free(a);
        ratchet_free(b);
        if (slot >= 0) {
            ratchet_state *again = nullptr;
            EXPECT_EQ(prekeys_x3dh_respond(&again, header, sizeof header, alice.x_pub, &bob_set), -1)
                << "a one-time prekey answers once";
        }
    }
    /* The same header without one-time prekeys answers twice. */
    ratchet_state *a = nullptr, *b = nullptr;
    uint8_t header[PREKEY_HEADER_LEN];
    peer_prekey_entry e = entry_for(bob, bob_set, -1);
    ASSERT_EQ(prekeys_x3dh_initiate(&a, header, alice.x_priv, alice.x_pub, &e), 0);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(prekeys_x3dh_respond(&b, header, sizeof header, alice.x_pub, &bob_set), 0);
        ratchet_free(b);
        b = nullptr;
    }
    ratchet_free(a);

    /* A signature over another prekey is refused by the initiator. */
    prekey_set other = bob.make_set(100);
    // The other set is Bob's too, so the signature itself is genuine. It covers the prekey with id
    // 100, while e still carries the one with id 5.
    memcpy(e.signature, other.signature, 64);
    EXPECT_EQ(prekeys_x3dh_initiate(&a, header, alice.x_priv, alice.x_pub, &e), -1);
    prekeys_set_wipe(&bob_set);
    prekeys_set_wipe(&other);
}

TEST(DevicePrekeys, LastOneTimePrekey) {
    Device alice, bob;
    prekey_set s = bob.make_set(1);
    // The other fifteen keys stay in the array but now lie past the count, so they must not be
    // used.
    s.one_time_count = 1;
    ratchet_state *a = nullptr, *b = nullptr;
    uint8_t header[PREKEY_HEADER_LEN];
    peer_prekey_entry e = entry_for(bob, s, 0);
    ASSERT_EQ(prekeys_x3dh_initiate(&a, header, alice.x_priv, alice.x_pub, &e), 0);
    ASSERT_EQ(prekeys_x3dh_respond(&b, header, sizeof header, alice.x_pub, &s), 0);
    EXPECT_EQ(s.one_time_count, 0);
    ratchet_free(b);
    b = nullptr;
    header[40] ^= 1; /* asks for another one-time id */
    // The count is already 0, so no key can match. The answer has to fail rather than go on
    // without the one-time key.
    EXPECT_EQ(prekeys_x3dh_respond(&b, header, sizeof header, alice.x_pub, &s), -1);
    ratchet_free(a);
}

TEST(DevicePrekeys, BundleAnswersWithTheNamedSetAndDropsTheOldest) {
    Device alice, bob;
    prekey_bundle bundle;
    // Empty input is a valid start, not an error: it gives a bundle whose first id is 1.
    ASSERT_EQ(prekeys_bundle_parse(&bundle, nullptr, 0), 0);
    EXPECT_EQ(bundle.next_id, 1u);
    std::vector<prekey_set> sets;
    // The id ranges do not overlap: 1 to 17, 20 to 36, 40 to 56 and 60 to 76. A bundle holds three
    // sets, newest first, so the fourth push leaves 60, 40 and 20.
    for (uint32_t start : {1u, 20u, 40u, 60u}) {
        sets.push_back(bob.make_set(start));
        prekeys_bundle_push(&bundle, &sets.back());
    }
    EXPECT_EQ(bundle.set_count, 3);
    EXPECT_EQ(bundle.sets[0].signed_id, 60u);
    EXPECT_EQ(bundle.sets[2].signed_id, 20u) << "the oldest set was dropped";

    ratchet_state *a = nullptr, *b = nullptr;
    uint8_t header[PREKEY_HEADER_LEN];
    // The vector is in push order and the bundle newest first, so sets[1] here and bundle.sets[2]
    // below are the same set, id 20.
    peer_prekey_entry e = entry_for(bob, sets[1], 2);
    ASSERT_EQ(prekeys_x3dh_initiate(&a, header, alice.x_priv, alice.x_pub, &e), 0);
    ASSERT_EQ(prekeys_respond_any(&b, header, sizeof header, alice.x_pub, &bundle), 0);
    EXPECT_EQ(bundle.sets[2].one_time_count, 15);
    expect_talk(a, b);
    ratchet_free(a);
    ratchet_free(b);
    // The initiator cannot know that Bob dropped set 1, so its side succeeds and the failure
    // appears at the responder.
    e = entry_for(bob, sets[0], 0);
    ASSERT_EQ(prekeys_x3dh_initiate(&a, header, alice.x_priv, alice.x_pub, &e), 0);
    b = nullptr;
    EXPECT_EQ(prekeys_respond_any(&b, header, sizeof header, alice.x_pub, &bundle), -1) << "set no longer held";
    EXPECT_EQ(prekeys_respond_any(&b, header, 40, alice.x_pub, &bundle), -1);
    ratchet_free(a);

    std::vector<uint8_t> bytes(PREKEY_BUNDLE_RECORD_MAX);
    size_t n;
    ASSERT_EQ(prekeys_bundle_serialize(&bundle, bytes.data(), bytes.size(), &n), 0);
    prekey_bundle back;
    ASSERT_EQ(prekeys_bundle_parse(&back, bytes.data(), n), 0);
    EXPECT_EQ(back.set_count, 3);
    // Comparing records instead of structs keeps padding out of it. This set has one key spent, so
    // a partly used set is shown to survive the round trip.
    uint8_t a_rec[PREKEY_SET_RECORD_MAX], b_rec[PREKEY_SET_RECORD_MAX];
    size_t a_len, b_len;
    ASSERT_EQ(prekeys_set_serialize(&back.sets[2], a_rec, sizeof a_rec, &a_len), 0);
    ASSERT_EQ(prekeys_set_serialize(&bundle.sets[2], b_rec, sizeof b_rec, &b_len), 0);
    EXPECT_EQ(std::string((char *)a_rec, a_len), std::string((char *)b_rec, b_len));
    for (auto &s : sets)
        prekeys_set_wipe(&s);
    prekeys_bundle_wipe(&bundle);
}

TEST(DevicePrekeys, MalformedRecords) {
    Device bob;
    prekey_bundle bundle{};
    bundle.next_id = 61;
    for (uint32_t start : {1u, 20u, 40u}) {
        prekey_set s = bob.make_set(start);
        // s ends with this pass of the loop, so the bundle must hold its own copy.
        prekeys_bundle_push(&bundle, &s);
    }
    std::vector<uint8_t> good(PREKEY_BUNDLE_RECORD_MAX + 1);
    size_t n;
    ASSERT_EQ(prekeys_bundle_serialize(&bundle, good.data(), good.size(), &n), 0);
    good.resize(n);

    auto trailing = good;
    trailing.push_back(0);
    auto next_id_zero = good;
    // Bytes 4 to 7 hold the next id and byte 8 the set count. Zero is no valid next id, and a
    // count of 4 is more than a bundle holds.
    std::fill(next_id_zero.begin() + 4, next_id_zero.begin() + 8, 0);
    auto count_four = good;
    count_four[8] = 4;
    auto wrong_magic = good;
    wrong_magic[0] = 'X';
    const std::vector<std::vector<uint8_t>> bad = {
        trailing,
        next_id_zero,
        count_four,
        wrong_magic,
        std::vector<uint8_t>(good.begin(), good.end() - 1), /* cut short */
        std::vector<uint8_t>(good.begin(), good.begin() + 3),
    };
    for (size_t i = 0; i < bad.size(); i++) {
        // Left uninitialised, so the count of 0 checked below must have been written by the
        // failing parse.
        prekey_bundle out;
        EXPECT_EQ(prekeys_bundle_parse(&out, bad[i].data(), bad[i].size()), -1) << i;
        EXPECT_EQ(out.set_count, 0) << "nothing half-parsed is kept";
    }

    /* A bare set record is a bundle of one. */
    prekey_set s = bob.make_set(5);
    uint8_t rec[PREKEY_SET_RECORD_MAX];
    ASSERT_EQ(prekeys_set_serialize(&s, rec, sizeof rec, &n), 0);
    EXPECT_EQ(n, (size_t)PREKEY_SET_RECORD_MAX);
    prekey_bundle one;
    ASSERT_EQ(prekeys_bundle_parse(&one, rec, n), 0);
    EXPECT_EQ(one.set_count, 1);
    // The next id follows from the set itself: started at 5, it ends at 21.
    EXPECT_EQ(one.next_id, 22u);
    EXPECT_EQ(prekeys_set_parse(&s, rec, n - 1), -1);
    // The full length is passed again, so this one byte is what causes the refusal.
    rec[264] = 17;
    EXPECT_EQ(prekeys_set_parse(&s, rec, n), -1);
    EXPECT_EQ(prekeys_set_serialize(&one.sets[0], rec, n - 1, &n), -1);
    prekeys_bundle_wipe(&bundle);
    prekeys_bundle_wipe(&one);
}

TEST(DevicePrekeys, UploadFieldsAndPicking) {
    Device bob;
    prekey_set s = bob.make_set(1);
    uint8_t buf[PREKEY_UPLOAD_MAX];
    size_t n;
    ASSERT_EQ(prekeys_upload_tlv(&s, buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 851u);
    // One byte less than the buffer is too little, so 851 is exactly PREKEY_UPLOAD_MAX.
    EXPECT_EQ(prekeys_upload_tlv(&s, buf, sizeof buf - 1, &n), -1);
    const uint8_t *v;
    ASSERT_EQ(tlv_find_exact(buf, 851, WIRE_TAG_SIGNED_PREKEY, 32, &v), 0);
    EXPECT_EQ(memcmp(v, s.signed_public, 32), 0);
    prekeys_set_wipe(&s);

    uint8_t keys[3][32] = {{1}, {2}, {3}}, excluded[1][32] = {{2}};
    size_t idx[3];
    EXPECT_EQ(pick_unlisted(keys, 3, excluded, 1, idx, 1), 1u);
    EXPECT_EQ(idx[0], 0u);
    // Key 1 is excluded, so indices 0 and 2 are written. The return value is the number found,
    // which may be below the limit of 3.
    EXPECT_EQ(pick_unlisted(keys, 3, excluded, 1, idx, 3), 2u);
    EXPECT_EQ(idx[1], 2u);
    EXPECT_EQ(pick_unlisted(keys, 3, nullptr, 0, idx, 3), 3u);
    EXPECT_EQ(pick_unlisted(keys, 0, nullptr, 0, idx, 3), 0u);
}

}  // namespace
