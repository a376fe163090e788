/*
 * Checks one-shot digest, HMAC, PBKDF2, HKDF, scrypt and AEAD calls against fixed answers, then
 * checks what they refuse. Inputs are plain literals or byte vectors built with B from text and H
 * from hex digits; results go through hex and are compared as lowercase strings. A status of 0
 * means success, -1 a refused or failed call, and -2 an AEAD tag that does not match. Where a log
 * line is expected, or must be absent, a LogCapture is created before the calls it has to observe.
 * The tests share no variables, only the constant vector that AeadVector rebuilds for each user.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto_support.h"
#include "q_digest.h"

using cryptotest::B;
using cryptotest::H;
using cryptotest::hex;
using cryptotest::LogCapture;
using Bytes = std::vector<unsigned char>;

namespace {

TEST(Digest, KnownValues) {
    // Sized for the longest digest, 64 bytes, and reused, so each comparison must come before the
    // next call overwrites it.
    unsigned char out[64];
    // A null pointer is accepted when the length is 0 and stands for the empty message.
    ASSERT_EQ(q_digest_sha256(nullptr, 0, out), 0);
    EXPECT_EQ(hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_EQ(q_digest_blake2b512("abc", 3, out), 0); /* RFC 7693 Appendix A */
    EXPECT_EQ(hex(out, 64),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
              "18d38aa8dbf1925ab92386edd4009923");
    ASSERT_EQ(q_digest_md5("abc", 3, out), 0);
    EXPECT_EQ(hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_EQ(q_digest_sha1("abc", 3, out), 0);
    EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_EQ(q_digest_sha384("abc", 3, out), 0);
    EXPECT_EQ(hex(out, 48),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    ASSERT_EQ(q_digest_sha512("abc", 3, out), 0);
    // Only the first 8 of the 64 bytes are compared here.
    EXPECT_EQ(hex(out, 8), "ddaf35a193617aba");

    // The hex form returns an allocated string that the caller must release. Its written count is
    // 64, two digits for each of 32 bytes, without the terminator.
    Q_STR *h = q_digest_sha256_hex("abc", 3);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->data, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(h->written, 64u);
    free_qstr(&h);
}

TEST(Digest, InvalidArguments) {
    LogCapture log;
    unsigned char out[32];
    // Null with a non-zero length is refused, unlike null with length 0. The hex variant has no
    // status to return, so it reports the same refusal as a null pointer.
    EXPECT_EQ(q_digest_sha256(nullptr, 1, out), -1);
    EXPECT_TRUE(log.has("q_digest_sha256: invalid arguments"));
    EXPECT_EQ(q_digest_sha256_hex(nullptr, 1), nullptr);
}

/* RFC 4231 test cases 1-7 (case 5 is compared on its first 16 bytes). */
TEST(Hmac, Rfc4231) {
    struct Case {
        Bytes key, data;
        const char *sha256, *sha512;
    } cases[] = {
        {Bytes(20, 0x0b), B("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
         "1702e696c203a126854"},
        {B("Jefe"), B("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6"
         "b4b636e070a38bce737"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee89"
         "42674278859e13292fb"},
        {H("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4"
         "f2de2adebeb10a298dd"},
        {Bytes(20, 0x0c), B("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b",
         "415fad6271580a531d4179bc891d87a6"},
        {Bytes(131, 0xaa), B("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0"
         "aec8b915a985d786598"},
        {Bytes(131, 0xaa),
         B("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
           "be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de04"
         "46065c97440fa8c6a58"},
    };
    // Raised before use, so the number in a failure message matches the RFC's own numbering from
    // 1.
    int n = 0;
    for (const Case &c : cases) {
        n++;
        unsigned char out[64];
        ASSERT_EQ(q_hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out), 0);
        // The expected string sets how much is compared: 64 digits in most cases, 32 in case 5.
        // The 131-byte keys of cases 6 and 7 exceed both the 64-byte block of SHA-256 and the
        // 128-byte block of SHA-512, so both functions have to hash the key first.
        EXPECT_EQ(hex(out, 32).substr(0, strlen(c.sha256)), c.sha256) << "case " << n;
        ASSERT_EQ(q_hmac_sha512(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out), 0);
        EXPECT_EQ(hex(out, 64).substr(0, strlen(c.sha512)), c.sha512) << "case " << n;
    }
}

TEST(Hmac, EmptyAndInvalid) {
    unsigned char out[64];
    // Key and data may both be null as long as their lengths are 0. SHA-256 is checked against a
    // known value, SHA-1 and SHA-384 only for success.
    EXPECT_EQ(q_hmac_sha256(nullptr, 0, nullptr, 0, out), 0);
    EXPECT_EQ(hex(out, 32), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(q_hmac_sha1(nullptr, 0, nullptr, 0, out), 0);
    EXPECT_EQ(q_hmac_sha384(nullptr, 0, nullptr, 0, out), 0);
    LogCapture log;
    // The cast comes before the addition, because INT_MAX + 1 would overflow as an int. The
    // literal holds just one key byte, so the length has to be refused before the key is read.
    EXPECT_EQ(q_hmac_sha256("k", (size_t)INT_MAX + 1, "d", 1, out), -1);
    EXPECT_TRUE(log.has("q_hmac_sha256: key length 2147483648 too large"));
    // The key is valid here; the null data with length 3 is what gets refused.
    EXPECT_EQ(q_hmac_sha256("k", 1, nullptr, 3, out), -1);
    EXPECT_TRUE(log.has("q_hmac_sha256: invalid arguments"));
}

/* RFC 6070 (the 16,777,216-iteration case is left out for time). */
TEST(Pbkdf2, Rfc6070) {
    struct Case {
        // std::string with explicit lengths carries the zero bytes of the last case: nine password
        // bytes and five salt bytes, where a plain literal would stop at the first zero.
        std::string pass, salt;
        int iter;
        const char *dk;
    } cases[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case &c : cases) {
        // The expected hex sets the output length. Forty digits ask for 20 bytes, exactly one
        // SHA-1 block; fifty ask for 25, which needs a second block cut short; thirty-two ask for
        // 16, a truncated first block.
        Bytes out(strlen(c.dk) / 2);
        ASSERT_EQ(
            q_pbkdf2_sha1(c.pass.data(), c.pass.size(), c.salt.data(), c.salt.size(), c.iter, out.data(), out.size()),
            0);
        EXPECT_EQ(hex(out), c.dk);
    }
    unsigned char o[32];
    ASSERT_EQ(q_pbkdf2_sha256("password", 8, "salt", 4, 1, o, 32), 0);
    EXPECT_EQ(hex(o, 32), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
}

TEST(Pbkdf2, InvalidArguments) {
    unsigned char o[16];
    LogCapture log;
    // An iteration count of 0 and an output length of 0 must both be refused; the log check after
    // them covers the pair.
    EXPECT_EQ(q_pbkdf2_sha256("p", 1, "s", 1, 0, o, 16), -1);
    EXPECT_EQ(q_pbkdf2_sha256("p", 1, "s", 1, 1, o, 0), -1);
    EXPECT_TRUE(log.has("q_pbkdf2_sha256: invalid arguments"));
    // A negative count is reported with a different message from a count of 0.
    EXPECT_EQ(q_pbkdf2_sha256("p", 1, "s", 1, -1, o, 16), -1);
    EXPECT_TRUE(log.has("q_pbkdf2_sha256: argument too large"));
}

TEST(SecureMemeq, Cases) {
    EXPECT_TRUE(q_secure_memeq("abc", "abc", 3));
    EXPECT_FALSE(q_secure_memeq("abc", "abd", 3));
    // With length 0 no byte is compared, so different contents count as equal. A null pointer
    // gives false even at length 0, unlike the digest and HMAC calls, which accept null for empty
    // input.
    EXPECT_TRUE(q_secure_memeq("a", "b", 0));
    EXPECT_FALSE(q_secure_memeq(nullptr, "a", 0));
    EXPECT_FALSE(q_secure_memeq("a", nullptr, 0));
}

/* RFC 5869 A.1-A.3 */
TEST(Hkdf, Rfc5869) {
    // Three runs of 80 consecutive byte values: 00..4f for the key, 60..af for the salt and b0..ff
    // for the info. The last, 0xb0 + 79, is 0xff, so nothing wraps.
    Bytes a2_ikm, a2_salt, a2_info;
    for (int i = 0; i < 80; i++) {
        a2_ikm.push_back((unsigned char)i);
        a2_salt.push_back((unsigned char)(0x60 + i));
        a2_info.push_back((unsigned char)(0xb0 + i));
    }
    struct Case {
        Bytes ikm, salt, info;
        const char *okm;
    } cases[] = {
        {Bytes(22, 0x0b), H("000102030405060708090a0b0c"), H("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {a2_ikm, a2_salt, a2_info,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327560"
         "0c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {Bytes(22, 0x0b), Bytes(), Bytes(),
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case &c : cases) {
        // Two hex digits per byte: the first and third cases ask for 42 bytes, the second for 82,
        // which takes three 32-byte HKDF blocks with the last one cut.
        Bytes out(strlen(c.okm) / 2);
        // Empty salt and info are passed as null on purpose, so the third case also covers absent
        // optional inputs.
        ASSERT_EQ(q_kdf_hkdf_sha256(c.ikm.data(), c.ikm.size(), c.salt.empty() ? nullptr : c.salt.data(), c.salt.size(),
                                    c.info.empty() ? nullptr : c.info.data(), c.info.size(), out.data(), out.size()),
                  0);
        EXPECT_EQ(hex(out), c.okm);
    }
}

TEST(Hkdf, EdgeCases) {
    unsigned char a[32], b[32];
    const unsigned char zero_salt[32] = {0};
    // HKDF defines a missing salt as 32 zero bytes for SHA-256, so both calls must derive the same
    // key.
    ASSERT_EQ(q_kdf_hkdf_sha256("k", 1, nullptr, 0, "i", 1, a, 32), 0);
    ASSERT_EQ(q_kdf_hkdf_sha256("k", 1, zero_salt, 32, "i", 1, b, 32), 0);
    EXPECT_EQ(hex(a, 32), hex(b, 32));
    /* an empty input key reaches OpenSSL as a real (empty) buffer */
    EXPECT_EQ(q_kdf_hkdf_sha256(nullptr, 0, nullptr, 0, nullptr, 0, a, 32), 0);

    LogCapture log;
    // HKDF numbers its blocks with one byte, so it can give at most 255 * 32 = 8160 bytes; 8161 is
    // the first length to refuse.
    std::vector<unsigned char> big(8161);
    EXPECT_EQ(q_kdf_hkdf_sha256("k", 1, nullptr, 0, nullptr, 0, big.data(), big.size()), -1);
    EXPECT_TRUE(log.has("q_kdf_hkdf_sha256: output length 8161 over 8160"));
    // A null salt is fine only with length 0; here it claims 3 bytes.
    EXPECT_EQ(q_kdf_hkdf_sha256("k", 1, nullptr, 3, nullptr, 0, a, 32), -1);
    EXPECT_TRUE(log.has("q_kdf_hkdf_sha256: invalid arguments"));
}

/* RFC 7914 vectors 1-3 */
TEST(Scrypt, Rfc7914) {
    struct Case {
        std::string pass, salt;
        uint64_t N;
        uint32_t r, p;
        const char *dk;
    } cases[] = {
        {"", "", 16, 1, 1,
         "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e"
         "0d3628cf35e20c38d18906"},
        {"password", "NaCl", 1024, 8, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a"
         "83ee6d8360cbdfa2cc0640"},
        {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d"
         "651e40dfcf017b45575887"},
    };
    for (const Case &c : cases) {
        unsigned char out[64];
        // The ceiling is 64 MiB. The largest case needs 128 * 8 * 16384 bytes, which is 16 MiB, so
        // no vector comes near it. The first case passes null for both the empty password and the
        // empty salt.
        ASSERT_EQ(
            q_kdf_scrypt(c.pass.empty() ? nullptr : c.pass.data(), c.pass.size(),
                         c.salt.empty() ? nullptr : c.salt.data(), c.salt.size(), c.N, c.r, c.p, 64ull << 20, out, 64),
            0);
        EXPECT_EQ(hex(out, 64), c.dk);
    }
}

TEST(Scrypt, Refusals) {
    unsigned char out[32];
    LogCapture log;
    // N must be a power of two above 1. The value 3 passes the wrapper's own argument checks and
    // is turned down by OpenSSL's derivation, as the expected message shows.
    EXPECT_EQ(q_kdf_scrypt("p", 1, "s", 1, 3, 1, 1, 1 << 20, out, 32), -1);
    EXPECT_TRUE(log.has("q_kdf_scrypt: EVP_KDF_derive failed"));
    /* memory need (128 * r * N) above the ceiling */
    EXPECT_EQ(q_kdf_scrypt("p", 1, "s", 1, 16384, 8, 1, 1 << 20, out, 32), -1);
    // These costs need only 128 * 1 * 16 = 2048 bytes, well under the ceiling, so the null output
    // is the sole reason for this refusal.
    EXPECT_EQ(q_kdf_scrypt("p", 1, "s", 1, 16, 1, 1, 1 << 20, nullptr, 32), -1);
    EXPECT_TRUE(log.has("q_kdf_scrypt: invalid arguments"));
}

/* RFC 8439 2.8.2 */
struct AeadVector {
    // A lambda fills in the 32 consecutive bytes 80..9f as a default member value, so declaring an
    // AeadVector is enough to get the whole vector.
    Bytes key = [] {
        Bytes k;
        for (int i = 0x80; i < 0xa0; i++)
            k.push_back((unsigned char)i);
        return k;
    }();
    Bytes iv = H("070000004041424344454647");
    Bytes aad = H("50515253c0c1c2c3c4c5c6c7");
    Bytes pt =
        B("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
          "sunscreen would be it.");
    // 228 hex digits for 114 bytes, the same length as the plaintext, because the tag is kept
    // apart.
    std::string ct =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116";
    std::string tag = "1ae10b594f09e26a7e902ecbd0600691";
};

TEST(Aead, ChaCha20Poly1305Rfc8439) {
    AeadVector v;
    Bytes out(v.pt.size());
    unsigned char tag[16];
    ASSERT_EQ(q_aead_chacha20poly1305_encrypt(v.key.data(), v.iv.data(), 12, v.aad.data(), v.aad.size(), v.pt.data(),
                                              v.pt.size(), out.data(), tag),
              0);
    EXPECT_EQ(hex(out), v.ct);
    EXPECT_EQ(hex(tag, 16), v.tag);
    // Decryption is given the tag and ciphertext just produced, which the checks above have
    // already matched to the RFC.
    Bytes back(out.size());
    ASSERT_EQ(q_aead_chacha20poly1305_decrypt(v.key.data(), v.iv.data(), 12, v.aad.data(), v.aad.size(), out.data(),
                                              out.size(), tag, back.data()),
              0);
    EXPECT_EQ(back, v.pt);
}

/* One flipped bit in any input: -1, no log line, and the output holds no
 * unauthenticated plaintext. */
TEST(Aead, TamperTable) {
    AeadVector v;
    Bytes ct = H(v.ct), tag = H(v.tag);
    // The values index the target array in the loop below, so both must keep the same order: TAG
    // picks t, CT picks c, and so on to KEY.
    enum Field { TAG, CT, AAD, IV, KEY };
    // The first and last byte of each field: 16 bytes of tag, 114 of ciphertext, 12 each of AAD
    // and IV, and 32 of key. A check that skipped either end would be caught.
    const struct {
        Field f;
        size_t at;
    } flips[] = {{TAG, 0}, {TAG, 15}, {CT, 0}, {CT, 113}, {AAD, 0}, {AAD, 11}, {IV, 0}, {IV, 11}, {KEY, 0}, {KEY, 31}};
    LogCapture log;
    for (const auto &fl : flips) {
        // Fresh copies for each round keep the flips from adding up, so every refusal comes from a
        // single changed bit.
        Bytes k = v.key, iv = v.iv, aad = v.aad, c = ct, t = tag;
        Bytes *target[] = {&t, &c, &aad, &iv, &k};
        (*target[fl.f])[fl.at] ^= 0x01;
        // Starts as 0x55 so that the zero check below proves a wipe and not just a buffer that was
        // never written.
        Bytes out(c.size(), 0x55);
        EXPECT_EQ(q_aead_chacha20poly1305_decrypt(k.data(), iv.data(), 12, aad.data(), aad.size(), c.data(), c.size(),
                                                  t.data(), out.data()),
                  -2)
            << fl.f << "/" << fl.at;
        EXPECT_EQ(out, Bytes(c.size(), 0)) << "output not wiped " << fl.f << "/" << fl.at;
    }
    EXPECT_EQ(log.text(), "");
}

TEST(Aead, EmptyPlaintextAndArguments) {
    // The initialisers set only the first byte and leave the rest zero. The one-byte out is there
    // to give a non-null output pointer for an empty message.
    unsigned char key[32] = {1}, iv[12] = {2}, tag[16], out[1];
    for (int gcm = 0; gcm < 2; gcm++) {
        // Both ciphers share one signature, so the same steps run through function pointers,
        // ChaCha20-Poly1305 first and AES-256-GCM second.
        auto enc = gcm ? q_aead_aes256gcm_encrypt : q_aead_chacha20poly1305_encrypt;
        auto dec = gcm ? q_aead_aes256gcm_decrypt : q_aead_chacha20poly1305_decrypt;
        // With neither plaintext nor AAD the tag is the only real output, and it must still
        // verify; after one flipped bit the same call has to give -2.
        ASSERT_EQ(enc(key, iv, 12, nullptr, 0, nullptr, 0, out, tag), 0);
        EXPECT_EQ(dec(key, iv, 12, nullptr, 0, nullptr, 0, tag, out), 0);
        tag[0] ^= 1;
        EXPECT_EQ(dec(key, iv, 12, nullptr, 0, nullptr, 0, tag, out), -2); /* a tag that does not match */
    }
    /* AES-GCM known answer: NIST test case 14 style, all-zero key and iv */
    unsigned char zk[32] = {0}, ziv[12] = {0}, zp[16] = {0}, zc[16];
    ASSERT_EQ(q_aead_aes256gcm_encrypt(zk, ziv, 12, nullptr, 0, zp, 16, zc, tag), 0);
    EXPECT_EQ(hex(zc, 16), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(hex(tag, 16), "d0d1c8a799996bf0265b98b5d48ab919");

    LogCapture log;
    // Null plaintext is allowed at length 0, but a null output is refused even then.
    EXPECT_EQ(q_aead_chacha20poly1305_encrypt(key, iv, 12, nullptr, 0, nullptr, 0, nullptr, tag), -1);
    EXPECT_TRUE(log.has("q_aead_chacha20poly1305_encrypt: invalid arguments"));
    // An IV length of 0 is an argument error, reported as -1 with a log line, and so distinct from
    // the silent -2 of a failed tag.
    EXPECT_EQ(q_aead_aes256gcm_decrypt(key, iv, 0, nullptr, 0, nullptr, 0, tag, out), -1);
    EXPECT_TRUE(log.has("q_aead_aes256gcm_decrypt: invalid arguments"));
}

}  // namespace
