/*
 * Checks X25519 key agreement and Ed25519 signatures against fixed vectors, against OpenSSL itself
 * and with freshly generated keys. Keys travel as raw 32-byte arrays, and results are compared as
 * bytes or hex; 0 means success and -1 refusal. Calls are repeated and mixed with other keys
 * because a per-thread cache of decoded keys sits behind them, so a result must not depend on
 * which key was used before. The refusal cases also watch the log and the OpenSSL error queue.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto_support.h"
#include "q_ecc.h"

using cryptotest::H;
using cryptotest::hex;
using cryptotest::LogCapture;
using Bytes = std::vector<unsigned char>;

namespace {

/* RFC 7748 5.2 (one iteration) and 6.1 */
TEST(X25519, Rfc7748) {
    struct Case {
        const char *scalar, *u, *out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    /* twice each: the second call goes through the decoded-key cache */
    for (int round = 0; round < 3; round++) {
        // The scalar changes on every call here, so a key cached for the previous case must be
        // recognised as the wrong one.
        for (const Case &c : cases) {
            unsigned char out[32];
            Bytes k = H(c.scalar), u = H(c.u);
            ASSERT_EQ(q_x25519_derive(k.data(), u.data(), out), 0);
            EXPECT_EQ(hex(out, 32), c.out);
        }
        // The first derive of a case follows a different scalar and the second repeats it, so both
        // a changed and an unchanged key are exercised.
        for (const Case &c : cases) {
            unsigned char out[32];
            Bytes k = H(c.scalar), u = H(c.u);
            ASSERT_EQ(q_x25519_derive(k.data(), u.data(), out), 0);
            ASSERT_EQ(q_x25519_derive(k.data(), u.data(), out), 0);
            EXPECT_EQ(hex(out, 32), c.out);
        }
    }
}

TEST(X25519, KeypairAgreementAndRefusals) {
    unsigned char a[32], A[32], b[32], B[32], s1[32], s2[32];
    ASSERT_EQ(q_x25519_keypair(a, A), 0);
    ASSERT_EQ(q_x25519_keypair(b, B), 0);
    ASSERT_EQ(q_x25519_derive(a, B, s1), 0);
    ASSERT_EQ(q_x25519_derive(b, A, s2), 0);
    EXPECT_EQ(memcmp(s1, s2, 32), 0);

    LogCapture log;
    unsigned char zero[32] = {0}, out[32];
    // A non-zero fill makes the wipe check below meaningful: an output that was not written at all
    // would still hold 0x77.
    memset(out, 0x77, sizeof(out));
    EXPECT_EQ(q_x25519_derive(a, zero, out), -1);
    EXPECT_TRUE(log.has("q_x25519_derive: derive failed"));
    EXPECT_EQ(memcmp(out, zero, 32), 0); /* output wiped */
    EXPECT_EQ(ERR_peek_error(), 0ul);    /* error queue left empty */
    EXPECT_EQ(q_x25519_keypair(a, nullptr), -1);
    EXPECT_TRUE(log.has("q_x25519_keypair: NULL output"));
    EXPECT_EQ(q_x25519_derive(nullptr, B, out), -1);
    EXPECT_TRUE(log.has("q_x25519_derive: NULL argument"));
}

/* RFC 8032 7.1 tests 1-3 */
TEST(Ed25519, Rfc8032) {
    struct Case {
        const char *sk, *pk, *msg, *sig;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
         "595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eae"
         "b4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9"
         "716ed28dc027beceea1ec40a"},
    };
    for (int round = 0; round < 2; round++) {
        for (const Case &c : cases) {
            Bytes sk = H(c.sk), pk = H(c.pk), msg = H(c.msg), sig = H(c.sig);
            // An empty message goes in as NULL with length 0, which both sign and verify have to
            // accept.
            const unsigned char *m = msg.empty() ? nullptr : msg.data();
            unsigned char out[64];
            for (int rep = 0; rep < 2; rep++) { /* deterministic, also through the cache */
                ASSERT_EQ(q_ed25519_sign(sk.data(), m, msg.size(), out), 0);
                EXPECT_EQ(hex(out, 64), c.sig);
            }
            EXPECT_EQ(q_ed25519_verify(pk.data(), m, msg.size(), sig.data()), 0);
        }
    }
}

TEST(Ed25519, TamperingIsSilentlyRefused) {
    unsigned char seed[32], pub[32], sig[64];
    ASSERT_EQ(q_ed25519_keypair(seed, pub), 0);
    const char msg[] = "device keys";
    ASSERT_EQ(q_ed25519_sign(seed, msg, sizeof(msg), sig), 0);
    LogCapture log;
    // A stride of 37 bits gives 14 flips, from bit 0 to bit 481, seven in each 32-byte half of the
    // signature. The position inside the byte moves too: bit 37 is bit 5 of byte 4.
    for (size_t bit = 0; bit < 64 * 8; bit += 37) {
        unsigned char bad[64];
        memcpy(bad, sig, 64);
        bad[bit / 8] ^= (unsigned char)(1 << (bit % 8));
        EXPECT_EQ(q_ed25519_verify(pub, msg, sizeof(msg), bad), -1) << bit;
    }
    // sizeof(msg) is 12 because it counts the closing NUL. The altered literal is equally long, so
    // the read stays in bounds and one character differs.
    EXPECT_EQ(q_ed25519_verify(pub, "device keyz", sizeof(msg), sig), -1);
    // A wrong signature is an ordinary answer, so it may neither log nor fill the error queue;
    // invalid arguments, as below, do log.
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(ERR_peek_error(), 0ul);
    EXPECT_EQ(q_ed25519_sign(seed, nullptr, 1, sig), -1);
    EXPECT_TRUE(log.has("q_ed25519_sign: invalid arguments"));
}

TEST(Ed25519, KeypairPublicMatchesOpenSsl) {
    unsigned char seed[32], pub[32], derived[32];
    ASSERT_EQ(q_ed25519_keypair(seed, pub), 0);
    // For Ed25519 the raw private key in OpenSSL is the 32-byte seed, so the public half can be
    // derived independently of the keypair call.
    EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    ASSERT_NE(k, nullptr);
    size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, derived, &len), 1);
    EVP_PKEY_free(k);
    EXPECT_EQ(memcmp(pub, derived, 32), 0);
    unsigned char sig[64];
    ASSERT_EQ(q_ed25519_sign(seed, nullptr, 0, sig), 0);
    EXPECT_EQ(q_ed25519_verify(pub, nullptr, 0, sig), 0);
}

/* The per-thread key cache must never hand one thread's key to another, and
 * alternating keys must always give their own results. */
TEST(EccCache, ThreadsAndAlternatingKeys) {
    unsigned char seeds[4][32], pubs[4][32];
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(q_ed25519_keypair(seeds[i], pubs[i]), 0);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop goes on changing it. The rest is shared by
        // reference, so the threads must be joined before these locals go away. Each thread writes
        // only its own bad[t], which needs no lock.
        threads.emplace_back([&, t] {
            unsigned char sig[64];
            for (int i = 0; i < 40; i++) {
                // Rounds 0, 3, ... 39 take the neighbour's key, 14 of 40; thread 3 wraps round to
                // key 0.
                int k = (i % 3 == 0) ? (t + 1) % 4 : t; /* mostly own key, sometimes a neighbour's */
                if (q_ed25519_sign(seeds[k], &i, sizeof(i), sig) != 0 ||
                    q_ed25519_verify(pubs[k], &i, sizeof(i), sig) != 0)
                    bad[t]++;
            }
            q_ecc_cache_clear();
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(bad[t], 0);
}

}  // namespace
