/*
 * Exercises the crypto library through its public calls, from hashing and random keys to sealed
 * boxes, signatures, tokens, locked memory, certificates and group proofs. The usual pattern is a
 * round trip followed by deliberate damage, where both the return code and the state of the output
 * are checked. Differential tests send hex requests to a Python process through run_oracle and
 * compare the replies with the library's bytes, so a mistake shared by the library's two
 * directions still shows. The tests share one process and with it the BLAKE2b handle, the OpenSSL
 * error queue, stderr and the count of locked pages, so they restore what they change or measure
 * against an earlier reading.
 */
#include "crypto_core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evperr.h>

#include "content_records.h"
#include "crypto_support.h"
#include "crypto_token.h"
#include "group_proofs.h"
#include "q_digest.h"
#include "q_platform_mem.h"
#include "selfsigned_cert.h"
#include "test_support.h"

using cryptotest::H;
using cryptotest::hex;
using Bytes = std::vector<unsigned char>;

namespace {

/* The reference side of the differential tests: python3-cryptography and
 * hashlib compute the same schemes from their definitions. */
const char *ORACLE = R"PY(
import sys, hashlib
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
h = bytes.fromhex
def hkdf(ikm, salt, info):
    return HKDF(hashes.SHA256(), 32, salt, info).derive(ikm)
def raw(pub):
    return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
Z = bytes(12)
for line in sys.stdin:
    a = line.split()
    op, args = a[0], [h(x) if x != '-' else b'' for x in a[1:]]
    if op == 'unseal':      # label priv box
        label, priv, box = args
        k = X25519PrivateKey.from_private_bytes(priv)
        eph, rpub = box[:32], raw(k.public_key())
        shared = k.exchange(X25519PublicKey.from_public_bytes(eph))
        key = hkdf(shared, eph + rpub, label)
        print(ChaCha20Poly1305(key).decrypt(Z, box[32:], eph + rpub).hex() or '-')
    elif op == 'seal':      # label ephpriv recipientpub plaintext
        label, eph, rpub, pt = args
        e = X25519PrivateKey.from_private_bytes(eph)
        epub = raw(e.public_key())
        key = hkdf(e.exchange(X25519PublicKey.from_public_bytes(rpub)), epub + rpub, label)
        print((epub + ChaCha20Poly1305(key).encrypt(Z, pt, epub + rpub)).hex())
    elif op == 'counter':   # label key salt counter aad plaintext
        label, key, salt, ctr, aad, pt = args
        mk = hkdf(key, salt, label + ctr)
        print(ChaCha20Poly1305(mk).encrypt(Z, pt, aad or None).hex())
    elif op == 'blake16':   # data
        print(hashlib.blake2b(args[0]).digest()[:16].hex())
    elif op == 'edverify':  # pub msg sig
        try:
            Ed25519PublicKey.from_public_bytes(args[0]).verify(args[2], args[1]); print('ok')
        except Exception:
            print('bad')
)PY";

// Joins the requests with newlines, runs one interpreter for the whole batch and cuts its output
// back into lines. A failing script is recorded with EXPECT, so the lines printed until then are
// still returned; callers therefore compare the whole vector or check its size before they index
// it. Text after the last newline is dropped.
std::vector<std::string> run_oracle(const std::vector<std::string> &lines) {
    std::string in, out;
    for (const std::string &l : lines)
        in += l + "\n";
    int rc = testsupport::run_command({testsupport::debian_python(), "-c", ORACLE}, in, &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> res;
    size_t pos = 0, nl;
    while ((nl = out.find('\n', pos)) != std::string::npos) {
        res.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return res;
}

// An empty value becomes "-" because the script splits its line on whitespace: an empty field
// would vanish and shift the arguments after it. The script prints "-" for an empty plaintext too,
// so the same form serves for comparing replies.
std::string hx(const unsigned char *p, size_t n) { return n ? hex(p, n) : "-"; }
std::string hx(const Bytes &b) { return hx(b.data(), b.size()); }

/* First in the file on purpose: the shared BLAKE2b handle is fetched by
 * several threads racing on its first use. */
TEST(CryptoBlake2b, ConcurrentFirstUse) {
    unsigned char want[64];
    // The expected digest comes from a different entry point, which leaves this test's first
    // crypto_blake2b512 call to the threads.
    ASSERT_EQ(q_digest_blake2b512("abc", 3, want), 0);
    std::vector<std::thread> threads;
    // One slot per thread, so the threads count their failures without a lock; the slots are read
    // after the joins.
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            // Releases fall at i = 0, 50, 100 and 150, so the eight threads make 32 of them in
            // among 1,600 hashes. A release that freed a handle still in use would show as a wrong
            // digest, an error or a crash.
            for (int i = 0; i < 200; i++) {
                unsigned char out[64];
                if (crypto_blake2b512("abc", 3, out) != 0 || memcmp(out, want, 64) != 0) bad[t]++;
                if (i % 50 == 0) crypto_blake2b_release(); /* must not pull the handle from under others */
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
}

TEST(CryptoBlake2b, StreamingMatchesOneShot) {
    Bytes data(1000);
    // Since 7 is odd, the pattern runs through 256 different bytes before it repeats, and a chunk
    // hashed from the wrong offset changes the digest: byte 0 is 0, byte 10 is 70.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (unsigned char)(i * 7);
    unsigned char one[64], streamed[64];
    ASSERT_EQ(crypto_blake2b512(data.data(), data.size(), one), 0);
    blake2b_handle *h = nullptr;
    ASSERT_EQ(blake2b_init(&h), 0);
    // The split 10 + 0 + 990 starts with less than one 128-byte BLAKE2b block, so the rest has to
    // join a partly filled buffer. The null pointer with length 0 must succeed and leave the state
    // as it was.
    EXPECT_EQ(blake2b_update(h, data.data(), 10), 0);
    EXPECT_EQ(blake2b_update(h, nullptr, 0), 0);
    EXPECT_EQ(blake2b_update(h, data.data() + 10, 990), 0);
    ASSERT_EQ(blake2b_final(h, streamed), 0);
    EXPECT_EQ(memcmp(one, streamed, 64), 0);

    EXPECT_EQ(blake2b_init(nullptr), CRYPTO_BADARG);
    EXPECT_EQ(blake2b_update(nullptr, "x", 1), CRYPTO_BADARG);
    EXPECT_EQ(blake2b_final(nullptr, streamed), CRYPTO_BADARG);
    // blake2b_final has used up the first handle, so the null-output case needs a new one.
    ASSERT_EQ(blake2b_init(&h), 0);
    EXPECT_EQ(blake2b_final(h, nullptr), CRYPTO_BADARG); /* handle freed anyway (leak check) */
    // Fetching must still succeed after the releases and streaming hashes that ran before.
    EXPECT_EQ(crypto_blake2b_fetch(), 0);
}

TEST(CryptoPrimitives, Basics) {
    unsigned char out[64];
    // A null pointer is valid input when the length is 0; the expected bytes are the start of the
    // well-known SHA-512 of the empty message.
    ASSERT_EQ(crypto_sha512(nullptr, 0, out), 0);
    EXPECT_EQ(hex(out, 8), "cf83e1357eefb8bd");
    EXPECT_EQ(crypto_random_bytes(nullptr, 1), CRYPTO_BADARG);
    // The cast comes before the addition because INT32_MAX + 1 would overflow an int. The length,
    // 2147483648, has to be refused before anything is written, as out holds 64 bytes.
    EXPECT_EQ(crypto_random_bytes(out, (size_t)INT32_MAX + 1), CRYPTO_BADARG);
    EXPECT_EQ(crypto_random_bytes(nullptr, 0), 0);
    EXPECT_EQ(crypto_random_key(nullptr), CRYPTO_BADARG);
    unsigned char k1[32], k2[32];
    ASSERT_EQ(crypto_random_key(k1), 0);
    ASSERT_EQ(crypto_random_key(k2), 0);
    // The result is 1 for equal and 0 for different, the opposite sense to memcmp. A null pointer
    // compares as not equal even at length 0.
    EXPECT_EQ(crypto_equal(k1, k2, 32), 0);
    EXPECT_EQ(crypto_equal(k1, k1, 32), 1);
    EXPECT_EQ(crypto_equal(nullptr, k1, 0), 0);
    crypto_wipe(k1, 32);
    EXPECT_EQ(Bytes(k1, k1 + 32), Bytes(32, 0));
    // Passes if it returns at all: wiping a null pointer must do nothing, whatever the length.
    crypto_wipe(nullptr, 10);

    unsigned char seed[32], pub[32], pub2[32];
    ASSERT_EQ(crypto_ed25519_keypair(seed, pub), 0);
    // The public key is a function of the seed, so deriving it again must give the bytes that the
    // key pair call returned.
    ASSERT_EQ(crypto_ed25519_public(seed, pub2), 0);
    EXPECT_EQ(memcmp(pub, pub2, 32), 0);
    EXPECT_EQ(crypto_ed25519_public(nullptr, pub2), CRYPTO_BADARG);
    unsigned char xpriv[32], xpub[32];
    ASSERT_EQ(crypto_x25519_keypair(xpriv, xpub), 0);
    ASSERT_EQ(x25519_pub_from_priv(xpriv, pub2), 0);
    EXPECT_EQ(memcmp(xpub, pub2, 32), 0);

    unsigned char sig[64];
    ASSERT_EQ(crypto_ed25519_sign(seed, "m", 1, sig), 0);
    EXPECT_EQ(crypto_ed25519_verify(pub, "m", 1, sig), 0);
    // A signature that does not match gives CRYPTO_AUTH, while a null message with a non-zero
    // length is a caller's mistake and gives CRYPTO_BADARG. Callers can tell the two apart.
    EXPECT_EQ(crypto_ed25519_verify(pub, "n", 1, sig), CRYPTO_AUTH);
    EXPECT_EQ(crypto_ed25519_verify(pub, nullptr, 1, sig), CRYPTO_BADARG);

    unsigned char mac[32];
    // A null HMAC key is refused even at length 0, unlike the null message that crypto_sha512
    // accepts.
    EXPECT_EQ(crypto_hmac_sha256(nullptr, 0, "d", 1, mac), CRYPTO_BADARG);
    // This key and message are test case 2 of RFC 4231.
    EXPECT_EQ(crypto_hmac_sha256("Jefe", 4, "what do ya want for nothing?", 28, mac), 0);
    EXPECT_EQ(hex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // N = 16, r = 1 and p = 1, the small costs of the RFC vector. Its password and salt are empty,
    // so null with length 0 must be accepted for both, while null parameters are refused.
    crypto_scrypt_params sp = {16, 1, 1};
    unsigned char dk[64];
    EXPECT_EQ(crypto_scrypt(nullptr, 0, nullptr, 0, nullptr, dk, 64), CRYPTO_BADARG);
    ASSERT_EQ(crypto_scrypt(nullptr, 0, nullptr, 0, &sp, dk, 64), 0);
    EXPECT_EQ(hex(dk, 8), "77d6576238657b20"); /* RFC 7914 vector 1 */
}

TEST(CryptoPrimitives, ReportErrorDrainsQueueToStderr) {
    testsupport::TempDir dir;
    std::string path = dir.file("stderr.txt");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Text already buffered has to reach the real stderr before descriptor 2 is switched, or it
    // would land in the file and upset the check on how the text starts.
    fflush(stderr);
    int saved = dup(2);
    // From here until descriptor 2 is restored the checks must not return early, which is why
    // EXPECT is used and not ASSERT: a return would leave the later tests writing to the file.
    dup2(fd, 2);
    // Two errors are queued so that a report which takes one entry and stops is caught.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    EXPECT_EQ(crypto_report_error("unit"), 0);
    // Flushes while descriptor 2 still points at the file, so that anything buffered is in it
    // before it is read.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = testsupport::read_file(path);
    // rfind with position 0 can match at the start alone, so this is a "starts with" check.
    EXPECT_EQ(text.rfind("kestrune_crypto: unit: error:", 0), 0u) << text;
    EXPECT_NE(text.find("\nkestrune_crypto: unit: "), std::string::npos); /* two entries */
    // Peeking gives 0 when the queue is empty. An entry left behind would be reported later under
    // some other operation's name.
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST(CryptoLabels, DistinctAndOfTheirLengths) {
    // Pairs a label with the length it is expected to have. The lengths are written out as
    // numbers, so a changed label has to be changed here as well.
    struct L {
        const unsigned char *p;
        size_t n;
    } labels[] = {{CRYPTO_LABEL_SEAL, 16},
                  {CRYPTO_LABEL_MESSAGE, 15},
                  {CRYPTO_LABEL_BLOB, 16},
                  {CRYPTO_LABEL_BACKUP, 18},
                  {CRYPTO_LABEL_X3DH, 16},
                  {CRYPTO_LABEL_ROOT, 24},
                  {CRYPTO_LABEL_RATCHET_MSG, 23},
                  {CRYPTO_LABEL_DEVICE_ID, 20},
                  {CRYPTO_LABEL_PREKEY, 18},
                  {CRYPTO_LABEL_RECOVERY_STMT, 19},
                  {CRYPTO_LABEL_RECOVERY_CHECK, 20},
                  {CRYPTO_LABEL_ESCROW_PASSWORD, 21},
                  {CRYPTO_LABEL_ESCROW_RECOVERY, 21},
                  {CRYPTO_LABEL_TOKEN, 22},
                  {CRYPTO_LABEL_SEARCH_INDEX, 16}};
    for (size_t i = 0; i < sizeof(labels) / sizeof(labels[0]); i++) {
        // The stated length must hold printable ASCII throughout; a zero byte inside it, as from a
        // shorter label's terminator, fails.
        for (size_t j = 0; j < labels[i].n; j++)
            EXPECT_TRUE(labels[i].p[j] >= 0x20 && labels[i].p[j] < 0x7f);
        // Starting at i + 1 compares each pair once: 15 labels make 105 pairs.
        for (size_t j = i + 1; j < sizeof(labels) / sizeof(labels[0]); j++) {
            // Comparing over the shorter length is what finds a prefix: for lengths 16 and 15 the
            // first 15 bytes must already differ.
            size_t n = std::min(labels[i].n, labels[j].n);
            /* no label is a prefix of another, so no two info strings collide */
            EXPECT_NE(memcmp(labels[i].p, labels[j].p, n), 0) << i << " " << j;
        }
    }
}

/* ---- Sealed box ---- */

TEST(SealedBox, RoundTripsAndSizes) {
    unsigned char priv[32], pub[32];
    ASSERT_EQ(crypto_x25519_keypair(priv, pub), 0);
    for (size_t len : {0u, 1u, 32u, 1000u}) {
        // A box is 48 bytes longer than its plaintext, 32 for the ephemeral public key and 16 for
        // the tag, so 1000 bytes become 1048 and an empty text becomes 48. The spare byte in back
        // keeps its pointer usable when len is 0.
        Bytes pt(len, 0x5a), box(len + 48), back(len + 1);
        // plen starts at 99, which is none of the tested lengths, so a call that forgot to set it
        // would fail the comparison.
        size_t blen = 0, plen = 99;
        ASSERT_EQ(crypto_seal(pub, pt.data(), len, box.data(), box.size(), &blen), 0);
        EXPECT_EQ(blen, len + 48);
        ASSERT_EQ(crypto_unseal(priv, box.data(), blen, back.data(), back.size(), &plen), 0);
        EXPECT_EQ(plen, len);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + (long)len), pt);
    }
    Bytes box(47);
    size_t n;
    unsigned char out[8];
    // Three bytes need 3 + 48 = 51. The vector behind the pointer has 47, so the refusal must come
    // before the first write.
    EXPECT_EQ(crypto_seal(pub, "abc", 3, box.data(), 50, &n), CRYPTO_BADARG); /* out one byte short */
    // 47 bytes cannot hold even an empty text's box, so this is a malformed argument and not a
    // failed authentication.
    EXPECT_EQ(crypto_unseal(priv, box.data(), 47, out, sizeof(out), &n), CRYPTO_BADARG);
    EXPECT_EQ(crypto_seal(nullptr, "abc", 3, box.data(), 47, &n), CRYPTO_BADARG);
}

TEST(SealedBox, AnyFlippedByteOrWrongKeyFails) {
    unsigned char priv[32], pub[32], other[32], other_pub[32];
    ASSERT_EQ(crypto_x25519_keypair(priv, pub), 0);
    ASSERT_EQ(crypto_x25519_keypair(other, other_pub), 0);
    const char msg[] = "conversation key 0123456789abcde";
    Bytes box(32 + 48);
    size_t blen = 0, n = 0;
    ASSERT_EQ(crypto_seal(pub, msg, 32, box.data(), box.size(), &blen), 0);
    // Bytes 0 to 31 are the ephemeral key, 32 to 63 the ciphertext and 64 to 79 the tag. At byte
    // 31 the flipped bit is one X25519 ignores, so the shared secret stays the same; the box is
    // still refused because the key's bytes also go into the HKDF salt and the associated data, as
    // the Python script shows.
    for (size_t i = 0; i < blen; i++) {
        Bytes bad = box;
        bad[i] ^= 0x80;
        unsigned char out[32];
        // Filled with a non-zero value so that zeros afterwards prove the buffer was wiped.
        memset(out, 0xee, sizeof(out));
        int rc = crypto_unseal(priv, bad.data(), blen, out, sizeof(out), &n);
        /* a flipped ephemeral key may land on a point X25519 refuses (-1) */
        EXPECT_TRUE(rc == CRYPTO_AUTH || (i < 32 && rc == CRYPTO_ERR)) << i << " " << rc;
        // The wipe is asserted for a failed authentication; after CRYPTO_ERR the contents of out
        // are not checked.
        if (rc == CRYPTO_AUTH) {
            EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0)) << "not wiped at " << i;
        }
    }
    unsigned char out[32];
    EXPECT_EQ(crypto_unseal(other, box.data(), blen, out, sizeof(out), &n), CRYPTO_AUTH);
}

TEST(SealedBox, DifferentialWithPython) {
    unsigned char priv[32], pub[32], eph[32], eph_pub[32];
    ASSERT_EQ(crypto_x25519_keypair(priv, pub), 0);
    ASSERT_EQ(crypto_x25519_keypair(eph, eph_pub), 0);
    // The label travels in the request, so Python works with the library's own bytes and the
    // script needs no copy to keep in step.
    std::string label = hx(CRYPTO_LABEL_SEAL, CRYPTO_LABEL_SEAL_LEN);
    Bytes pt = cryptotest::B("a 32-byte conversation key......"), empty;
    Bytes box(pt.size() + 48), box0(48);
    size_t n = 0, n0 = 0;
    ASSERT_EQ(crypto_seal(pub, pt.data(), pt.size(), box.data(), box.size(), &n), 0);
    ASSERT_EQ(crypto_seal(pub, nullptr, 0, box0.data(), box0.size(), &n0), 0);
    // crypto_seal takes no ephemeral key from its caller, so two sealed boxes cannot be compared
    // byte for byte. Instead Python opens the library's boxes, and the library opens one that
    // Python sealed with the key made here.
    auto res = run_oracle({"unseal " + label + " " + hx(priv, 32) + " " + hx(box),
                           "unseal " + label + " " + hx(priv, 32) + " " + hx(box0),
                           "seal " + label + " " + hx(eph, 32) + " " + hx(pub, 32) + " " + hx(pt)});
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[0], hx(pt));
    EXPECT_EQ(res[1], "-");
    // Sized like the box, which is more than the text needs: 80 bytes hold a 32-byte plaintext,
    // and n says how much of back is filled.
    Bytes pybox = H(res[2]), back(pybox.size());
    ASSERT_EQ(crypto_unseal(priv, pybox.data(), pybox.size(), back.data(), back.size(), &n), 0);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + (long)n), pt);
}

/* ---- Counter box and envelope ---- */

TEST(CounterBox, RoundTripAndRefusals) {
    unsigned char key[32], salt[16], tag[16];
    crypto_random_key(key);
    crypto_random_bytes(salt, 16);
    const char aad[] = "header";
    Bytes pt = cryptotest::B("stored file contents"), ct(pt.size()), back(pt.size());
    // Ciphertext and tag go to separate buffers, and the ciphertext is as long as the plaintext.
    // Counter, salt and associated data are not part of the output, so the opener has to supply
    // the same ones.
    ASSERT_EQ(crypto_box_counter_seal(key, 7, salt, aad, 6, pt.data(), pt.size(), ct.data(), tag), 0);
    ASSERT_EQ(crypto_box_counter_open(key, 7, salt, aad, 6, ct.data(), ct.size(), tag, back.data()), 0);
    EXPECT_EQ(back, pt);

    unsigned char other_salt[16];
    memcpy(other_salt, salt, 16);
    other_salt[15] ^= 1;
    unsigned char other_key[32];
    memcpy(other_key, key, 32);
    other_key[0] ^= 1;
    const char other_aad[] = "headeR";
    // Each row departs from the good call in one value, in turn the counter, the salt, the key and
    // the associated data, so a refusal can be laid to that value.
    struct {
        const unsigned char *k;
        uint64_t ctr;
        const unsigned char *s;
        const char *a;
    } wrong[] = {{key, 8, salt, aad}, {key, 7, other_salt, aad}, {other_key, 7, salt, aad}, {key, 7, salt, other_aad}};
    for (auto &w : wrong) {
        // Pre-filled so that the zeros expected below must have been written by the refusing call.
        Bytes out(pt.size(), 0x33);
        EXPECT_EQ(crypto_box_counter_open(w.k, w.ctr, w.s, w.a, 6, ct.data(), ct.size(), tag, out.data()), CRYPTO_AUTH);
        EXPECT_EQ(out, Bytes(pt.size(), 0));
    }
    // One index runs over the ciphertext and then the tag: with 20 bytes of text, i = 25 flips
    // t[5].
    for (size_t i = 0; i < ct.size() + 16; i++) {
        Bytes c = ct;
        unsigned char t[16];
        memcpy(t, tag, 16);
        if (i < c.size())
            c[i] ^= 4;
        else
            t[i - c.size()] ^= 4;
        EXPECT_EQ(crypto_box_counter_open(key, 7, salt, aad, 6, c.data(), c.size(), t, back.data()), CRYPTO_AUTH);
    }
    /* empty plaintext: only a tag */
    ASSERT_EQ(crypto_box_counter_seal(key, 0, salt, nullptr, 0, nullptr, 0, nullptr, tag), 0);
    // With no ciphertext the tag still depends on the counter: the tag made for counter 0 opens at
    // 0 and is refused at 1. Null buffers are accepted as long as their length is 0.
    EXPECT_EQ(crypto_box_counter_open(key, 0, salt, nullptr, 0, nullptr, 0, tag, nullptr), 0);
    EXPECT_EQ(crypto_box_counter_open(key, 1, salt, nullptr, 0, nullptr, 0, tag, nullptr), CRYPTO_AUTH);
    EXPECT_EQ(crypto_box_counter_seal(key, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, tag), CRYPTO_BADARG);
    // Null associated data with length 3 is refused, where null with length 0 was fine.
    EXPECT_EQ(crypto_box_counter_seal(key, 0, salt, nullptr, 3, nullptr, 0, nullptr, tag), CRYPTO_BADARG);
}

TEST(CounterBox, DifferentialWithPython) {
    unsigned char key[32], salt[16];
    crypto_random_key(key);
    crypto_random_bytes(salt, 16);
    std::string label = hx(CRYPTO_LABEL_MESSAGE, CRYPTO_LABEL_MESSAGE_LEN);
    struct Case {
        uint64_t ctr;
        std::string aad, pt;
    } cases[] = {{0, "", ""}, {1, "aad", "x"}, {0x0102030405060708ull, "header bytes", std::string(300, 'p')}};
    std::vector<std::string> lines, want;
    for (const Case &c : cases) {
        // The tag is written right behind the ciphertext because Python's encrypt returns the two
        // joined in that order.
        Bytes pt(c.pt.begin(), c.pt.end()), out(pt.size() + 16);
        ASSERT_EQ(crypto_box_counter_seal(key, c.ctr, salt, c.aad.data(), c.aad.size(), pt.data(), pt.size(),
                                          out.data(), out.data() + pt.size()),
                  0);
        unsigned char ctr[8];
        // The counter enters the HKDF info after the label as eight bytes, highest first: for
        // 0x0102030405060708, i = 0 shifts by 56 and gives 0x01, i = 7 shifts by 0 and gives 0x08.
        // That case has eight different bytes, so a wrong byte order cannot pass unseen.
        for (int i = 0; i < 8; i++)
            ctr[i] = (unsigned char)(c.ctr >> (56 - 8 * i));
        lines.push_back("counter " + label + " " + hx(key, 32) + " " + hx(salt, 16) + " " + hx(ctr, 8) + " " +
                        hx((const unsigned char *)c.aad.data(), c.aad.size()) + " " + hx(pt));
        want.push_back(hx(out));
    }
    EXPECT_EQ(run_oracle(lines), want);
}

TEST(Envelope, RoundTripAndTamper) {
    unsigned char key[32], header[48];
    crypto_random_key(key);
    crypto_random_bytes(header, 48);
    const char msg[] = "group message";
    // An envelope adds 80 bytes: the 48-byte header, a 16-byte salt and a 16-byte tag. With 13
    // bytes of text that is 93, and a buffer of 92 is refused.
    unsigned char env[13 + 80], out[13];
    size_t n = 0, m = 0;
    EXPECT_EQ(crypto_envelope_seal(key, header, msg, 13, env, sizeof(env) - 1, &n), CRYPTO_BADARG);
    ASSERT_EQ(crypto_envelope_seal(key, header, msg, 13, env, sizeof(env), &n), 0);
    EXPECT_EQ(n, sizeof(env));
    EXPECT_EQ(memcmp(env, header, 48), 0);
    ASSERT_EQ(crypto_envelope_open(key, env, n, out, sizeof(out), &m), 0);
    EXPECT_EQ(m, 13u);
    EXPECT_EQ(memcmp(out, msg, 13), 0);
    // Byte 35 lies inside the header, so the counter is read from there. The header is sent in the
    // clear, yet a changed bit in it must fail like one in the ciphertext.
    for (size_t i : {0u, 35u, 50u, 70u, 92u}) { /* header, counter, salt, ciphertext, tag */
        unsigned char bad[sizeof(env)];
        memcpy(bad, env, sizeof(env));
        bad[i] ^= 1;
        EXPECT_EQ(crypto_envelope_open(key, bad, n, out, sizeof(out), &m), CRYPTO_AUTH) << i;
    }
    // 79 is one byte less than the envelope of an empty message.
    EXPECT_EQ(crypto_envelope_open(key, env, 79, out, sizeof(out), &m), CRYPTO_BADARG);
    // The envelope is good here; it is the output, one byte short of the 13 needed, that is
    // refused.
    EXPECT_EQ(crypto_envelope_open(key, env, n, out, 12, &m), CRYPTO_BADARG);
}

/* ---- Device ids and signatures ---- */

TEST(DeviceKeys, IdAndSignaturesAgainstPython) {
    unsigned char xpriv[32], xpub[32], seed[32], edpub[32], id[16];
    ASSERT_EQ(crypto_x25519_keypair(xpriv, xpub), 0);
    ASSERT_EQ(crypto_ed25519_keypair(seed, edpub), 0);
    ASSERT_EQ(device_id_derive(xpub, edpub, id), 0);
    EXPECT_EQ(device_id_derive(xpub, nullptr, id), CRYPTO_BADARG);

    unsigned char dsig[64], psig[64];
    ASSERT_EQ(device_keys_sign(seed, xpub, edpub, dsig), 0);
    ASSERT_EQ(prekey_sign(seed, xpub, psig), 0);
    std::string label = hx(CRYPTO_LABEL_DEVICE_ID, CRYPTO_LABEL_DEVICE_ID_LEN);
    std::string plabel = hx(CRYPTO_LABEL_PREKEY, CRYPTO_LABEL_PREKEY_LEN);
    // Values joined without a space reach the script as one field. The id is thus the first 16
    // bytes of BLAKE2b over label, X25519 key and Ed25519 key. The device signature covers the two
    // keys with no label, while the prekey signature puts its label before the X25519 key, which
    // is why one cannot stand in for the other below.
    auto res = run_oracle({"blake16 " + label + hx(xpub, 32) + hx(edpub, 32),
                           "edverify " + hx(edpub, 32) + " " + hx(xpub, 32) + hx(edpub, 32) + " " + hx(dsig, 64),
                           "edverify " + hx(edpub, 32) + " " + plabel + hx(xpub, 32) + " " + hx(psig, 64)});
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[0], hx(id, 16));
    EXPECT_EQ(res[1], "ok");
    EXPECT_EQ(res[2], "ok");

    EXPECT_EQ(device_keys_verify(edpub, xpub, edpub, dsig), 0);
    EXPECT_EQ(device_keys_verify(edpub, edpub, xpub, dsig), CRYPTO_AUTH); /* order matters */
    EXPECT_EQ(prekey_verify(edpub, xpub, psig), 0);
    EXPECT_EQ(prekey_verify(edpub, xpub, dsig), CRYPTO_AUTH); /* not interchangeable */
    // Steps of 9 hit bytes 0, 9 and so on to 63, four in each 32-byte half of the signature.
    for (size_t i = 0; i < 64; i += 9) {
        unsigned char bad[64];
        memcpy(bad, psig, 64);
        bad[i] ^= 0x10;
        EXPECT_EQ(prekey_verify(edpub, xpub, bad), CRYPTO_AUTH);
    }
    EXPECT_EQ(device_keys_verify(edpub, xpub, nullptr, dsig), CRYPTO_BADARG);
    EXPECT_EQ(prekey_sign(seed, nullptr, psig), CRYPTO_BADARG);
}

/* ---- Token and search-index key ---- */

TEST(RestToken, IssueCheckExpiry) {
    unsigned char secret[32], id[16], extra[16], tok[REST_TOKEN_LEN];
    crypto_random_key(secret);
    crypto_random_bytes(id, 16);
    crypto_random_bytes(extra, 16);
    ASSERT_EQ(rest_token_issue(secret, id, 3, extra, 1000, tok), 0);
    unsigned char id_out[16], extra_out[16];
    uint8_t kind = 0;
    // The token is issued with 1000 as its expiry: it passes at 999 and is refused at 1000 itself,
    // so it is valid while the time is below the expiry.
    ASSERT_EQ(rest_token_check(secret, tok, sizeof(tok), 999, id_out, &kind, extra_out), 0);
    EXPECT_EQ(memcmp(id_out, id, 16), 0);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(memcmp(extra_out, extra, 16), 0);
    EXPECT_EQ(rest_token_check(secret, tok, sizeof(tok), 1000, id_out, nullptr, nullptr), CRYPTO_AUTH);
    tok[40] ^= 1;
    // Time 0 rules out expiry as the cause, which leaves the flipped byte.
    EXPECT_EQ(rest_token_check(secret, tok, sizeof(tok), 0, id_out, nullptr, nullptr), CRYPTO_AUTH);
    // The token is still damaged, yet the answer is CRYPTO_BADARG: the length is judged before the
    // contents.
    EXPECT_EQ(rest_token_check(secret, tok, 72, 0, id_out, nullptr, nullptr), CRYPTO_BADARG);
    ASSERT_EQ(rest_token_issue(secret, id, 1, nullptr, 5, tok), 0);
    // extra_out still holds the earlier random bytes, so the zeros checked next must come from
    // this call: a token issued without extra data reads back as 16 zero bytes.
    ASSERT_EQ(rest_token_check(secret, tok, sizeof(tok), 0, id_out, nullptr, extra_out), 0);
    EXPECT_EQ(Bytes(extra_out, extra_out + 16), Bytes(16, 0));

    unsigned char k1[32], k2[32], salt[16] = {1};
    ASSERT_EQ(crypto_sidx_key(secret, salt, k1), 0);
    // Pins the search-index key to plain HKDF-SHA256 with the secret as key material and the label
    // as info. A change in the derivation would give a different key for the same secret and salt.
    ASSERT_EQ(q_kdf_hkdf_sha256(secret, 32, salt, 16, CRYPTO_LABEL_SEARCH_INDEX, 16, k2, 32), 0);
    EXPECT_EQ(memcmp(k1, k2, 32), 0);
    // A null secret gives CRYPTO_ERR here, not the CRYPTO_BADARG of the token calls.
    EXPECT_EQ(crypto_sidx_key(nullptr, salt, k1), CRYPTO_ERR);
}

/* ---- Locked memory ---- */

long locked_kib() {
    // VmLck is the Linux kernel's figure for the memory this process has locked. stol skips the
    // padding and stops at the unit, so "VmLck:   128 kB" gives 128. Without such a line the
    // result is -1, and two readings then compare as equal.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(LockedMemory, ArenaBlocks) {
    unsigned char *a = (unsigned char *)crypto_secure_alloc(32);
    unsigned char *b = (unsigned char *)crypto_secure_alloc(100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((uintptr_t)a % 16, 0u);
    // New blocks must come zeroed.
    EXPECT_EQ(Bytes(b, b + 100), Bytes(100, 0));
    // The usable size may be larger than what was asked for, so this is a lower bound.
    EXPECT_GE(q_mem_secure_size(b), 100u);
    memset(a, 0xAB, 32);
    memset(b, 0xCD, 100);
    crypto_secure_free(a);
    EXPECT_EQ(Bytes(a, a + 32), Bytes(32, 0)); /* arena memory stays mapped: the wipe is visible */
    EXPECT_EQ(b[0], 0xCD);                     /* the neighbour is untouched */
    crypto_secure_free(b);
    crypto_secure_free(nullptr);
    unsigned char *big = (unsigned char *)crypto_secure_alloc(200 * 1024);
    ASSERT_NE(big, nullptr);
    // Touches the last byte to show that a block of 200 KiB is usable up to its end.
    big[200 * 1024 - 1] = 1;
    crypto_secure_free(big);
    EXPECT_EQ(crypto_secure_alloc(0), nullptr);
}

/* Freed blocks go back: 4,096 blocks of a conversation record's size, freed
 * and taken again, then a doubling array as the store grows one; afterwards
 * the locked pages are where they started. */
TEST(LockedMemory, FreedArenasGoBackToTheKernel) {
    const size_t record = 31856, n = 4096;
    crypto_secure_free(crypto_secure_alloc(16)); /* the one shared arena that stays */
    long before = locked_kib();
    // The second round would show arenas that are reused badly or pile up: both rounds have to end
    // at the same baseline.
    for (int round = 0; round < 2; round++) {
        std::vector<void *> blocks;
        for (size_t i = 0; i < n; i++) {
            blocks.push_back(crypto_secure_alloc(record));
            ASSERT_NE(blocks.back(), nullptr);
        }
        for (void *b : blocks)
            crypto_secure_free(b);
        EXPECT_EQ(locked_kib(), before) << "round " << round;
    }
    void *array = nullptr;
    // Nine sizes from 16 to 4096 records. The new array is taken before the old one is freed, so
    // both exist for a moment, as when contents are copied over. On the first pass array is null,
    // which the free accepts.
    for (size_t cap = 16; cap <= n; cap *= 2) {
        void *grown = crypto_secure_alloc(cap * record);
        ASSERT_NE(grown, nullptr);
        crypto_secure_free(array);
        array = grown;
    }
    long ps = sysconf(_SC_PAGESIZE);
    // Rounds the last array up to whole pages, since locking works by the page. With 4096-byte
    // pages, 4096 records of 31856 bytes fill 31856 pages exactly, or 127424 KiB.
    long array_kib = (long)((n * record + (size_t)ps - 1) / (size_t)ps * (size_t)ps / 1024);
    if (locked_kib() != before) { /* else locking is a no-op here (sanitizer build) */
        EXPECT_EQ(locked_kib(), before + array_kib) << "only the last array stays locked";
    }
    crypto_secure_free(array);
    EXPECT_EQ(locked_kib(), before);
}

TEST(LockedMemory, NestedLocksKeepPagesLocked) {
    long ps = sysconf(_SC_PAGESIZE);
    // A page of its own, so that no other lock in the process shares it and blurs the count.
    unsigned char *page =
        (unsigned char *)mmap(nullptr, (size_t)ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    long before = locked_kib();
    // The page is unmapped by hand before the skip, because GTEST_SKIP returns from the test at
    // once.
    if (!crypto_lock_memory(page, 32)) {
        munmap(page, (size_t)ps);
        GTEST_SKIP() << "mlock refused here (RLIMIT_MEMLOCK)";
    }
    if (locked_kib() == before) {
        crypto_unlock_memory(page, 32);
        munmap(page, (size_t)ps);
        GTEST_SKIP() << "mlock is a no-op here (sanitizer build)";
    }
    EXPECT_EQ(crypto_lock_memory(page + 100, 32), 1); /* a second secret on the same page */
    EXPECT_EQ(locked_kib(), before + ps / 1024);
    // mlock calls do not nest: a single munlock frees a page however often it was locked. The
    // library therefore has to keep the page locked itself while the second range still needs it.
    crypto_unlock_memory(page, 32);
    EXPECT_EQ(locked_kib(), before + ps / 1024); /* still held by the second lock */
    crypto_unlock_memory(page + 100, 32);
    EXPECT_EQ(locked_kib(), before);
    // Null or empty ranges report 0, "not locked", and unlocking null does nothing.
    EXPECT_EQ(crypto_lock_memory(nullptr, 10), 0);
    EXPECT_EQ(crypto_lock_memory(page, 0), 0);
    crypto_unlock_memory(nullptr, 10);
    munmap(page, (size_t)ps);
}

/* A range that cannot be locked as a whole reports "not locked" and leaves
 * no page of it locked behind. */
TEST(LockedMemory, RefusedLockIsRolledBack) {
    long ps = sysconf(_SC_PAGESIZE);
    unsigned char *pages =
        (unsigned char *)mmap(nullptr, 2 * (size_t)ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    munmap(pages + ps, (size_t)ps); /* the second page is gone: mlock fails there */
    long before = locked_kib();
    // mlock reports failure for a range with a hole in it, but may already have locked the pages
    // before the hole. Unless those are released again, the count below would stay one page too
    // high.
    int rc = crypto_lock_memory(pages, 2 * (size_t)ps);
    // A success here means the call did not really lock, so the lock is handed back before the
    // test is skipped.
    if (rc == 1) {
        crypto_unlock_memory(pages, 2 * (size_t)ps);
        munmap(pages, (size_t)ps);
        GTEST_SKIP() << "mlock is a no-op here (sanitizer build)";
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(locked_kib(), before);
    EXPECT_EQ(crypto_lock_memory(pages, 16), 1); /* the first page alone locks fine */
    crypto_unlock_memory(pages, 16);
    EXPECT_EQ(locked_kib(), before);
    munmap(pages, (size_t)ps);
}

/* ---- Self-signed certificate ---- */

TEST(SelfSignedCert, KeyFileIsPrivateFromTheStart) {
    testsupport::TempDir dir;
    std::string cert = dir.file("c.pem"), key = dir.file("k.pem");
    // An old key file that others may read is put in place first. The mode given to open applies
    // when a file is created, so writing over this one would keep 0644 unless the mode is dealt
    // with explicitly.
    ASSERT_TRUE(testsupport::write_file(key, "old"));
    chmod(key.c_str(), 0644);
    ASSERT_EQ(selfsigned_cert(cert.c_str(), key.c_str(), "kestrune.test"), 0);
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string out;
    ASSERT_EQ(testsupport::run_command({"openssl", "x509", "-in", cert, "-noout", "-subject", "-issuer"}, "", &out), 0);
    // Subject and issuer carry the same name, as a self-signed certificate must. The match relies
    // on the openssl tool printing "CN = " with these spaces.
    EXPECT_NE(out.find("subject=CN = kestrune.test"), std::string::npos) << out;
    EXPECT_NE(out.find("issuer=CN = kestrune.test"), std::string::npos) << out;
    std::string cpub, kpub;
    ASSERT_EQ(testsupport::run_command({"openssl", "x509", "-in", cert, "-noout", "-pubkey"}, "", &cpub), 0);
    ASSERT_EQ(testsupport::run_command({"openssl", "pkey", "-in", key, "-pubout"}, "", &kpub), 0);
    // Both commands print a public key in PEM form, so equal text shows that the certificate
    // belongs to the key in the file.
    EXPECT_EQ(cpub, kpub);
    EXPECT_EQ(selfsigned_cert(cert.c_str(), nullptr, "x"), CRYPTO_BADARG);
    // The name ends in a two-byte UTF-8 character; a name outside ASCII is refused.
    EXPECT_EQ(selfsigned_cert(cert.c_str(), key.c_str(), "caf\xc3\xa9"), CRYPTO_BADARG);
}

/* ---- Group proofs ---- */

/* A vouch reads back as it was made, and only as the signer's word in its
 * conversation: any byte changed, another conversation or signer, or a
 * count out of range, and it is refused. */
TEST(GroupProofs, AVouchReadsBackOnlyUnchangedAndInItsPlace) {
    uint8_t seed[32];
    group_vouch v;
    memset(&v, 0, sizeof(v));
    ASSERT_EQ(crypto_ed25519_keypair(seed, v.signing), 0);
    memset(v.device, 0xd1, 32);
    memset(v.identity_sig, 0x51, 64);
    v.digest_count = 2;
    const uint8_t key[32] = {7};
    ASSERT_EQ(group_key_digest(key, v.digests[0]), 0);
    memset(v.digests[1], 0x22, 32);
    v.member_count = 3;
    for (size_t i = 0; i < 3; i++)
        memset(v.members[i].b, (int)(0xa0 + i), 16);
    conv_id conv, other_conv;
    user_id signer, other_signer;
    memset(conv.b, 0xc0, 16);
    memset(other_conv.b, 0xc1, 16);
    memset(signer.b, 0x50, 16);
    memset(other_signer.b, 0x51, 16);
    Bytes c(GROUP_VOUCH_MAX);
    const size_t n = group_vouch_encode(&v, seed, conv, signer, c.data(), c.size());
    // The sum is 307 bytes: the type, 128 for device, identity signature and signing key, a count
    // byte with two 32-byte digests, a count byte with three 16-byte members, and the 64-byte
    // signature. Conversation and signer are not among them, so the reader has to supply both when
    // decoding.
    ASSERT_EQ(n, 1 + 128 + 1 + 2 * 32 + 1 + 3 * 16 + 64u);
    c.resize(n);
    EXPECT_EQ(c[0], CONTENT_KEY_VOUCH);
    group_vouch back;
    ASSERT_EQ(group_vouch_decode(c.data(), c.size(), conv, signer, &back), 0);
    EXPECT_EQ(back.digest_count, 2u);
    EXPECT_EQ(back.member_count, 3u);
    EXPECT_EQ(memcmp(back.digests, v.digests, 2 * 32), 0);
    EXPECT_EQ(memcmp(back.members, v.members, 3 * 16), 0);
    EXPECT_EQ(memcmp(back.device, v.device, 32), 0);
    EXPECT_EQ(memcmp(back.identity_sig, v.identity_sig, 64), 0);
    // Covers the type, both counts and the signature as well as the data; a changed count also
    // makes the lengths disagree.
    for (size_t i = 0; i < n; i++) {
        Bytes bad = c;
        bad[i] ^= 0x01;
        EXPECT_NE(group_vouch_decode(bad.data(), bad.size(), conv, signer, &back), 0) << "byte " << i;
    }
    EXPECT_NE(group_vouch_decode(c.data(), c.size(), other_conv, signer, &back), 0);
    EXPECT_NE(group_vouch_decode(c.data(), c.size(), conv, other_signer, &back), 0);
    // The length has to match exactly: one byte missing is refused, and so is one byte added.
    EXPECT_NE(group_vouch_decode(c.data(), c.size() - 1, conv, signer, &back), 0);
    Bytes longer = c;
    longer.push_back(0);
    EXPECT_NE(group_vouch_decode(longer.data(), longer.size(), conv, signer, &back), 0);
    // Each row breaks one limit and keeps the other count at 1. For the two rows with a zero, the
    // 307-byte buffer would have been large enough, so the refusal must come from the count.
    const struct {
        size_t digests, members;
    } out_of_range[] = {{0, 1}, {GROUP_VOUCH_KEYS + 1, 1}, {1, 0}, {1, GROUP_VOUCH_MEMBERS + 1}};
    for (const auto &r : out_of_range) {
        group_vouch w = v;
        w.digest_count = r.digests;
        w.member_count = r.members;
        EXPECT_EQ(group_vouch_encode(&w, seed, conv, signer, c.data(), c.size()), 0u);
    }
    EXPECT_EQ(group_vouch_encode(&v, seed, conv, signer, c.data(), n - 1), 0u) << "too small a buffer";
}

/* A content's signature holds for its envelope alone: another
 * conversation, sender, message id, time or content, or another key, and
 * it does not verify. A tag does the same for the one device it names,
 * under the key that device and the sender share, which either side
 * derives alike and no third device can. */
TEST(GroupProofs, AContentSignatureAndItsTagsAreBoundToTheirEnvelope) {
    uint8_t seed[32], pub[32], other_seed[32], other_pub[32];
    ASSERT_EQ(crypto_ed25519_keypair(seed, pub), 0);
    ASSERT_EQ(crypto_ed25519_keypair(other_seed, other_pub), 0);
    uint8_t sender_priv[32], sender_pub[32], reader_priv[32], reader_pub[32], third_priv[32], third_pub[32];
    ASSERT_EQ(crypto_x25519_keypair(sender_priv, sender_pub), 0);
    ASSERT_EQ(crypto_x25519_keypair(reader_priv, reader_pub), 0);
    ASSERT_EQ(crypto_x25519_keypair(third_priv, third_pub), 0);
    group_tag_key tag_key;
    memcpy(tag_key.device, reader_pub, 32);
    // The sender combines its private key with the reader's public key, and the reader does the
    // mirror image below. The third device gets a valid key with the sender too, but a different
    // one.
    ASSERT_EQ(group_pair_key(sender_priv, sender_pub, reader_pub, tag_key.key), 0);
    uint8_t reader_side[32], third_side[32];
    ASSERT_EQ(group_pair_key(reader_priv, reader_pub, sender_pub, reader_side), 0);
    ASSERT_EQ(group_pair_key(third_priv, third_pub, sender_pub, third_side), 0);
    EXPECT_EQ(memcmp(reader_side, tag_key.key, 32), 0) << "both sides derive one key";
    EXPECT_NE(memcmp(third_side, tag_key.key, 32), 0);

    group_content_ref ref;
    memset(&ref, 0, sizeof(ref));
    memset(ref.conv.b, 0xc0, 16);
    memset(ref.sender.b, 0x50, 16);
    ref.message_id = 42;
    ref.time_ms = 1700000000000ull;
    const Bytes content = {1, 'h', 'i'};
    Bytes wrapped(content.size() + GROUP_SIGNED_OVERHEAD_MAX);
    const size_t n =
        group_content_wrap(seed, &ref, content.data(), content.size(), &tag_key, 1, wrapped.data(), wrapped.size());
    // One tag adds its own bytes plus a hint, on top of the fixed overhead. The buffer is sized
    // for the maximum, so n and not its size gives the real length.
    ASSERT_EQ(n, content.size() + GROUP_SIGNED_OVERHEAD + GROUP_TAG_HINT_SIZE + GROUP_TAG_SIZE);
    group_signed w;
    ASSERT_EQ(group_signed_read(wrapped.data(), n, &w), 0);
    EXPECT_EQ(Bytes(w.content, w.content + w.length), content);
    EXPECT_EQ(group_content_verify(pub, &ref, w.content, w.length, w.sig), 0);
    EXPECT_NE(group_content_verify(other_pub, &ref, w.content, w.length, w.sig), 0);
    uint8_t d[64], tag[GROUP_TAG_SIZE];
    // A reader checks a tag by rebuilding it: the digest of the envelope and content, then the tag
    // under the pair key, then a search for that tag under its own public key.
    ASSERT_EQ(group_content_digest(&ref, w.content, w.length, d), 0);
    ASSERT_EQ(group_digest_tag(reader_side, d, tag), 0);
    EXPECT_EQ(group_signed_has_tag(&w, reader_pub, tag), 1);
    EXPECT_EQ(group_signed_has_tag(&w, third_pub, tag), 0) << "the tag is the reader's alone";
    ASSERT_EQ(group_digest_tag(third_side, d, tag), 0);
    EXPECT_EQ(group_signed_has_tag(&w, reader_pub, tag), 0) << "a third device's key makes no reader's tag";
    // The lambdas capture nothing and so convert to plain function pointers, which lets a table
    // row hold one change and its name.
    const struct {
        const char *what;
        void (*change)(group_content_ref *);
    } changes[] = {{"conversation", [](group_content_ref *r) { r->conv.b[0] ^= 1; }},
                   {"sender", [](group_content_ref *r) { r->sender.b[15] ^= 1; }},
                   {"message id", [](group_content_ref *r) { r->message_id++; }},
                   {"time", [](group_content_ref *r) { r->time_ms++; }}};
    for (const auto &k : changes) {
        // A fresh copy per round keeps the changes from adding up. The tag is rebuilt with the
        // reader's correct key, so a mismatch can come from the changed field alone.
        group_content_ref other = ref;
        k.change(&other);
        EXPECT_NE(group_content_verify(pub, &other, w.content, w.length, w.sig), 0) << k.what;
        ASSERT_EQ(group_content_digest(&other, w.content, w.length, d), 0);
        ASSERT_EQ(group_digest_tag(reader_side, d, tag), 0);
        EXPECT_EQ(group_signed_has_tag(&w, reader_pub, tag), 0) << k.what;
    }
    const Bytes changed = {1, 'h', 'o'};
    EXPECT_NE(group_content_verify(pub, &ref, changed.data(), changed.size(), w.sig), 0);
    EXPECT_EQ(group_content_wrap(seed, &ref, content.data(), content.size(), &tag_key, 1, wrapped.data(), n - 1), 0u);
    // Just one tag key stands behind the pointer, so the count must be refused before the keys are
    // read.
    EXPECT_EQ(group_content_wrap(seed, &ref, content.data(), content.size(), &tag_key, GROUP_TAGS_MAX + 1,
                                 wrapped.data(), wrapped.size()),
              0u);
    // The tag count sits after the type byte and the signature. This comes last because it spoils
    // wrapped for any further check.
    wrapped[1 + GROUP_SIGNATURE_SIZE] = GROUP_TAGS_MAX + 1;
    EXPECT_NE(group_signed_read(wrapped.data(), n, &w), 0) << "more tags than may be";
}

}  // namespace
