/*
 * Checks that a message is sealed under a 32-byte key into one buffer, a 64-byte header followed
 * by ciphertext and a 16-byte tag, and that opening it gives back the header and text. The tests
 * start from the same fixed header and share no other state, so they can run in any order. They
 * pin the header's byte layout, the exact buffer sizes accepted, the failure of altered bytes and
 * wrong keys, and finally the whole output against a separate Python computation.
 */
#include "envelope.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto_core.h"
#include "test_support.h"

namespace {

// Each 16-byte field counts up from its own start value and the counter's eight bytes all differ,
// so a swapped field or a reversed byte order shows up in the encoded hex.
envelope_header sample_header() {
    envelope_header h;
    for (int i = 0; i < 16; i++) {
        h.conversation_id.b[i] = (uint8_t)(0xC0 + i);
        h.sender_id.b[i] = (uint8_t)(0x50 + i);
        h.salt[i] = (uint8_t)(0xA0 + i);
    }
    h.counter = 0x0102030405060708ull;
    h.send_time = 1765700000123ull;
    return h;
}

std::vector<uint8_t> key_of(uint8_t seed) { return std::vector<uint8_t>(32, seed); }

}  // namespace

TEST(Envelope, HeaderLayout) {
    envelope_header h = sample_header(), back;
    uint8_t out[64];
    envelope_header_encode(&h, out);
    /* conversation, sender, counter and time, salt: in that order, big-endian */
    EXPECT_EQ(testsupport::to_hex(out, 16), "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    EXPECT_EQ(testsupport::to_hex(out + 16, 16), "505152535455565758595a5b5c5d5e5f");
    EXPECT_EQ(testsupport::to_hex(out + 32, 16), "01020304050607080000019b1bebd97b");
    EXPECT_EQ(testsupport::to_hex(out + 48, 16), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    // One byte less than the 64-byte header is refused.
    EXPECT_EQ(envelope_header_decode(out, 63, &back), -2);
    ASSERT_EQ(envelope_header_decode(out, 64, &back), 0);
    EXPECT_EQ(back.conversation_id, h.conversation_id);
    EXPECT_EQ(back.sender_id, h.sender_id);
    EXPECT_EQ(memcmp(back.salt, h.salt, 16), 0);
    EXPECT_EQ(back.counter, h.counter);
    EXPECT_EQ(back.send_time, h.send_time);
}

TEST(Envelope, SizesAtTheBounds) {
    auto key = key_of(7);
    envelope_header h = sample_header(), got;
    uint8_t env[200], pt[200];
    size_t n = 0, m = 99;
    // An empty message may be passed as null with length 0. Its envelope is 64 header bytes plus
    // the 16-byte tag, so a capacity of 80 fits exactly.
    ASSERT_EQ(envelope_seal(key.data(), &h, nullptr, 0, env, 80, &n), 0);
    EXPECT_EQ(n, 80u);
    // An output capacity of 0 is enough here, and m starts at 99 so that the 0 checked next must
    // have been written by the call.
    ASSERT_EQ(envelope_open(key.data(), env, 80, &got, pt, 0, &m), 0);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(envelope_open(key.data(), env, 79, &got, pt, sizeof pt, &m), CRYPTO_BADARG);

    const char msg[] = "hello group";
    // 11 bytes of text need 91, so a capacity of 90 is one short.
    EXPECT_EQ(envelope_seal(key.data(), &h, msg, 11, env, 11 + 79, &n), CRYPTO_BADARG);
    ASSERT_EQ(envelope_seal(key.data(), &h, msg, 11, env, 11 + 80, &n), 0);
    EXPECT_EQ(n, 91u);
    EXPECT_EQ(envelope_open(key.data(), env, n, &got, pt, 10, &m), CRYPTO_BADARG);
    ASSERT_EQ(envelope_open(key.data(), env, n, &got, pt, 11, &m), 0);
    EXPECT_EQ(std::string((char *)pt, m), "hello group");
    EXPECT_EQ(got.counter, h.counter);
    EXPECT_EQ(envelope_seal(nullptr, &h, msg, 11, env, sizeof env, &n), CRYPTO_BADARG);
    EXPECT_EQ(envelope_open(key.data(), nullptr, 91, &got, pt, sizeof pt, &m), CRYPTO_BADARG);
}

/* Every byte is bound: header, ciphertext and tag. A failed open leaves no
 * plaintext behind. */
TEST(Envelope, EveryFlippedByteFails) {
    auto key = key_of(9);
    envelope_header h = sample_header(), got;
    const char msg[] = "attack at dawn";
    uint8_t env[128], pt[64];
    size_t n = 0, m = 0;
    ASSERT_EQ(envelope_seal(key.data(), &h, msg, 14, env, sizeof env, &n), 0);
    for (size_t i = 0; i < n; i++) {
        for (uint8_t bit : {0x01, 0x80}) {
            env[i] ^= bit;
            // The filler 0x77 is the letter w, which is also msg[12]. The check below therefore
            // passes only if the failed open overwrites that byte; a buffer left untouched would
            // fail it too.
            memset(pt, 0x77, sizeof pt);
            ASSERT_EQ(envelope_open(key.data(), env, n, &got, pt, sizeof pt, &m), CRYPTO_AUTH) << i;
            for (size_t k = 0; k < 14; k++)
                ASSERT_NE(pt[k], msg[k]) << "plaintext left at " << k;
            // Undoing the flip keeps every round to a single changed bit and leaves the envelope
            // intact for the successful open after the loops.
            env[i] ^= bit;
        }
    }
    ASSERT_EQ(envelope_open(key.data(), env, n, &got, pt, sizeof pt, &m), 0);
}

/* The engine keeps the current key and up to seven previous ones and tries
 * each; only the sealing key opens. */
TEST(Envelope, OnlyTheRightKeptKeyOpens) {
    std::vector<std::vector<uint8_t>> keys;
    for (int i = 0; i < 8; i++) {
        keys.push_back(std::vector<uint8_t>(32));
        ASSERT_EQ(crypto_random_key(keys.back().data()), 0);
    }
    envelope_header h = sample_header(), got;
    uint8_t env[100], pt[20];
    size_t n, m;
    // The header, with its salt and counter, is the same for all eight seals, so only the key can
    // decide which open succeeds.
    for (int sealer = 0; sealer < 8; sealer++) {
        ASSERT_EQ(envelope_seal(keys[sealer].data(), &h, "x", 1, env, sizeof env, &n), 0);
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(envelope_open(keys[k].data(), env, n, &got, pt, sizeof pt, &m), k == sealer ? 0 : -2);
    }
}

/* An independent model: HKDF-SHA256 over the conversation key with the
 * header's salt and the message label followed by the counter, then
 * ChaCha20-Poly1305 under the zero nonce with the header as AAD. */
TEST(Envelope, MatchesAPythonModel) {
    std::vector<uint8_t> key(32);
    ASSERT_EQ(crypto_random_key(key.data()), 0);
    envelope_header h = sample_header();
    const char msg[] = "model check";
    uint8_t env[128];
    size_t n;
    ASSERT_EQ(envelope_seal(key.data(), &h, msg, 11, env, sizeof env, &n), 0);
    // The script splits its input on whitespace into exactly four hex fields, so the plaintext
    // must not be empty. The header is copied from the envelope, which means this test covers key
    // derivation and encryption but not the header encoding.
    std::string script = R"PY(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
key, label, header, pt = (bytes.fromhex(x) for x in sys.stdin.read().split())
mk = HKDF(algorithm=hashes.SHA256(), length=32, salt=header[48:64], info=label + header[32:40]).derive(key)
print((header + ChaCha20Poly1305(mk).encrypt(b"\0" * 12, pt, header)).hex())
)PY";
    std::string input = testsupport::to_hex(key.data(), 32) + " " +
                        testsupport::to_hex(CRYPTO_LABEL_MESSAGE, CRYPTO_LABEL_MESSAGE_LEN) + " " +
                        testsupport::to_hex(env, 64) + " " + testsupport::to_hex(msg, 11) + "\n";
    std::string out;
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c", script}, input, &out), 0);
    EXPECT_EQ(out, testsupport::to_hex(env, n) + "\n");
}
