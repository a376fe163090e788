/* The per-thread HMAC, HKDF and AEAD contexts give exactly what OpenSSL's
 * one-shot calls give, for random keys and every length 0..300, with two
 * threads working at once; the X25519 pair import derives the same secret. */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "q_digest.h"
#include "q_ecc.h"

namespace {

// Draws one byte more than asked, so RAND_bytes gets a real buffer even for n = 0. Shrinking
// afterwards keeps the allocation, so an empty result has length 0 without needing a case of its
// own.
std::vector<unsigned char> random_bytes(size_t n) {
    std::vector<unsigned char> v(n + 1);
    RAND_bytes(v.data(), (int)v.size());
    v.resize(n);
    return v;
}

// Builds the parameter list in order, leaving out an empty salt or info, and derives out_len bytes
// in a single call. The result is true only when the derivation succeeds, so out may be compared
// only then.
bool reference_hkdf(const std::vector<unsigned char> &ikm, const std::vector<unsigned char> &salt,
                    const std::vector<unsigned char> &info, unsigned char *out, size_t out_len) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    // An empty input key is still passed as a parameter, so it needs a valid address to go with
    // its zero length.
    static unsigned char empty[1];
    char digest[] = "SHA256";
    // Five slots are the most that can be filled: digest, key, salt, info and the end marker. With
    // salt and info both empty, the end marker lands in slot 2.
    OSSL_PARAM params[5];
    size_t i = 0;
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.empty() ? empty : (void *)ikm.data(), ikm.size());
    // HKDF treats an absent salt as a block of zero bytes as long as the hash, so leaving it out
    // gives the same result as an empty one.
    if (!salt.empty())
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, (void *)salt.data(), salt.size());
    if (!info.empty())
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, (void *)info.data(), info.size());
    params[i] = OSSL_PARAM_construct_end();
    bool ok = EVP_KDF_derive(ctx, out, out_len, params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok;
}

// Encrypts in a fresh context, so nothing can carry over from an earlier call. The caller provides
// pt.size() bytes at ct and 16 at tag.
bool reference_aead(const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv, size_t iv_len,
                    const std::vector<unsigned char> &aad, const std::vector<unsigned char> &pt, unsigned char *ct,
                    unsigned char *tag) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // The order matters: the cipher is chosen first, then the IV length, and only then are key and
    // IV loaded, since the length decides how much of iv is read. A null output marks the AAD,
    // which must precede the plaintext, and the tag exists only after the final step. With no
    // plaintext, n still holds the AAD length, so the final step's offset is forced to 0.
    bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, (int)iv_len, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1 &&
              (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size()) == 1) &&
              (pt.empty() || EVP_EncryptUpdate(ctx, ct, &n, pt.data(), (int)pt.size()) == 1) &&
              EVP_EncryptFinal_ex(ctx, ct + (pt.empty() ? 0 : n), &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

/* One thread's sweep: every length 0..300 against the references; returns the number of mismatches. */
int sweep(unsigned seed) {
    int bad = 0;
    for (size_t len = 0; len <= 300; len++) {
        // Key lengths run over 0..96, on both sides of SHA-256's 64-byte block, and info over
        // 0..40. The different moduli keep pairing lengths anew: at len 97 the key is empty while
        // info has 15 bytes.
        auto key = random_bytes(len % 97), data = random_bytes(len), info = random_bytes(len % 41);
        unsigned char ours[64], ref[64];
        unsigned int ref_len = 0;
        if (q_hmac_sha256(key.empty() ? nullptr : key.data(), key.size(), data.empty() ? nullptr : data.data(),
                          data.size(), ours) != 0 ||
            !HMAC(EVP_sha256(), key.empty() ? (const void *)"" : key.data(), (int)key.size(), data.data(), data.size(),
                  ref, &ref_len) ||
            memcmp(ours, ref, 32) != 0)
            bad++;

        // Always 1..64, so it fits both buffers and covers one and two 32-byte HKDF blocks. With
        // seed 1, len 62 gives 64 and len 63 wraps round to 1. The HMAC data now serves as input
        // key and the HMAC key as salt.
        size_t out_len = 1 + (len + seed) % 64;
        if (q_kdf_hkdf_sha256(data.empty() ? nullptr : data.data(), data.size(), key.empty() ? nullptr : key.data(),
                              key.size(), info.empty() ? nullptr : info.data(), info.size(), ours, out_len) != 0 ||
            !reference_hkdf(data, key, info, ref, out_len) || memcmp(ours, ref, out_len) != 0)
            bad++;

        auto akey = random_bytes(32), iv = random_bytes(12), aad = random_bytes(len % 29);
        // The spare byte keeps the pointers valid when len is 0; comparisons still use len.
        std::vector<unsigned char> ct(len + 1), ref_ct(len + 1), back(len + 1);
        unsigned char tag[16], ref_tag[16];
        for (int gcm = 0; gcm < 2; gcm++) {
            int rc = gcm ? q_aead_aes256gcm_encrypt(akey.data(), iv.data(), 12, aad.data(), aad.size(), data.data(),
                                                    data.size(), ct.data(), tag)
                         : q_aead_chacha20poly1305_encrypt(akey.data(), iv.data(), 12, aad.data(), aad.size(),
                                                           data.data(), data.size(), ct.data(), tag);
            bool ref_ok = reference_aead(gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305(), akey.data(), iv.data(), 12,
                                         aad, data, ref_ct.data(), ref_tag);
            if (rc != 0 || !ref_ok || memcmp(ct.data(), ref_ct.data(), len) != 0 || memcmp(tag, ref_tag, 16) != 0)
                bad++;
            int back_rc = gcm ? q_aead_aes256gcm_decrypt(akey.data(), iv.data(), 12, aad.data(), aad.size(), ct.data(),
                                                         len, tag, back.data())
                              : q_aead_chacha20poly1305_decrypt(akey.data(), iv.data(), 12, aad.data(), aad.size(),
                                                                ct.data(), len, tag, back.data());
            if (back_rc != 0 || memcmp(back.data(), data.data(), len) != 0) bad++;
            tag[0] ^= 1; /* a refused tag must not spoil the next call on the same context */
            // Only -2 counts as right here: a success or a -1 would both add a mismatch.
            if ((gcm ? q_aead_aes256gcm_decrypt(akey.data(), iv.data(), 12, aad.data(), aad.size(), ct.data(), len, tag,
                                                back.data())
                     : q_aead_chacha20poly1305_decrypt(akey.data(), iv.data(), 12, aad.data(), aad.size(), ct.data(),
                                                       len, tag, back.data())) != -2)
                bad++;
        }
    }
    return bad;
}

}  // namespace

TEST(DigestContexts, SameOutputsAsOneShotCallsFromTwoThreads) {
    std::atomic<int> bad{0};
    // Each thread adds its total once, when its sweep is done. The seeds shift the HKDF output
    // lengths, so at the same len the two threads ask for different sizes.
    std::thread a([&] { bad += sweep(1); }), b([&] { bad += sweep(2); });
    a.join();
    b.join();
    EXPECT_EQ(0, bad.load());
    // Runs on the main thread after both workers have been joined; the sweep that follows must
    // still match the references.
    q_digest_thread_clear();
    EXPECT_EQ(0, sweep(3)) << "contexts rebuilt after a clear";
}

TEST(DigestContexts, OtherIvLengthsStillWork) {
    /* GCM with a 16-byte IV, then the usual 12 on the same thread's context. */
    auto key = random_bytes(32), iv = random_bytes(16), pt = random_bytes(40);
    unsigned char ct[40], tag[16], ref_ct[40], ref_tag[16], back[40];
    // GCM hashes a 16-byte IV into its starting counter block but uses a 12-byte one directly, so
    // a wrong length changes both ciphertext and tag.
    ASSERT_EQ(0, q_aead_aes256gcm_encrypt(key.data(), iv.data(), 16, nullptr, 0, pt.data(), pt.size(), ct, tag));
    ASSERT_TRUE(reference_aead(EVP_aes_256_gcm(), key.data(), iv.data(), 16, {}, pt, ref_ct, ref_tag));
    EXPECT_EQ(0, memcmp(ct, ref_ct, sizeof ct));
    EXPECT_EQ(0, memcmp(tag, ref_tag, 16));
    // Same key and buffer, but only the first 12 IV bytes count now. A length of 16 left over from
    // the call before would show up as a different ciphertext.
    ASSERT_EQ(0, q_aead_aes256gcm_encrypt(key.data(), iv.data(), 12, nullptr, 0, pt.data(), pt.size(), ct, tag));
    ASSERT_TRUE(reference_aead(EVP_aes_256_gcm(), key.data(), iv.data(), 12, {}, pt, ref_ct, ref_tag));
    EXPECT_EQ(0, memcmp(ct, ref_ct, sizeof ct));
    ASSERT_EQ(0, q_aead_aes256gcm_decrypt(key.data(), iv.data(), 12, nullptr, 0, ct, sizeof ct, tag, back));
    EXPECT_EQ(0, memcmp(back, pt.data(), sizeof back));
}

TEST(DigestContexts, X25519PairImportDerivesTheSameSecret) {
    for (int i = 0; i < 20; i++) {
        unsigned char a[32], a_pub[32], b[32], b_pub[32], s1[32], s2[32], s3[32];
        ASSERT_EQ(0, q_x25519_keypair(a, a_pub));
        ASSERT_EQ(0, q_x25519_keypair(b, b_pub));
        // All three secrets must agree: a's private key with b's public key, the same through the
        // pair call, and b's side through the pair call.
        ASSERT_EQ(0, q_x25519_derive(a, b_pub, s1));
        ASSERT_EQ(0, q_x25519_derive_pair(a, a_pub, b_pub, s2));
        ASSERT_EQ(0, q_x25519_derive_pair(b, b_pub, a_pub, s3));
        EXPECT_EQ(0, memcmp(s1, s2, 32));
        EXPECT_EQ(0, memcmp(s1, s3, 32));
    }
    unsigned char a[32], a_pub[32], zero[32] = {0}, out[32];
    ASSERT_EQ(0, q_x25519_keypair(a, a_pub));
    // The fill makes the wipe visible, as an untouched buffer would still hold 0x55. The zero
    // array serves both as the peer key and as the expected output.
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(-1, q_x25519_derive_pair(a, a_pub, zero, out)) << "a small-order peer key";
    EXPECT_EQ(0, memcmp(out, zero, 32)) << "output wiped";
    EXPECT_EQ(-1, q_x25519_derive_pair(a, nullptr, a_pub, out));
}
