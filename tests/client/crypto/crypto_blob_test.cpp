/*
 * Checks chunked encryption of blobs and backups, and the small records stored with backups.
 * Plaintext is cut into 65536-byte chunks, each sealed with its own derived key and a 16-byte tag,
 * and the index and a final flag are bound in so that chunks cannot be reordered or dropped. Blobs
 * are also checked against a chunk count and a digest of the plaintext; backups carry neither and
 * rely on the final flag to show truncation. A Python decryptor confirms the format independently,
 * and output buffers prefilled with 0xAA show whether a failed call left plaintext behind.
 */
#include "crypto_blob.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto_core.h"
#include "test_support.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

/* Opens a sealed blob chunk by chunk with python3-cryptography:
 * "B key salt id label sealed" (blob) or "K secret salt backup-label
 * blob-label sealed" (backup: salt is the id); prints the plaintext hex. */
const char *ORACLE = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)
f = sys.stdin.read().split()
if f[0] == "B":
    key, salt, bid, label, sealed = (bytes.fromhex(x) for x in f[1:6])
else:
    secret, salt, blabel, label, sealed = (bytes.fromhex(x) for x in f[1:6])
    key, bid = hkdf(secret, salt, blabel), salt
out, i, pos = b"", 0, 0
while pos < len(sealed):
    take = min(65552, len(sealed) - pos)
    final = pos + take == len(sealed)
    ck = hkdf(key, salt, label + i.to_bytes(4, "big"))
    aad = bid + i.to_bytes(4, "big") + bytes([1 if final else 0])
    out += ChaCha20Poly1305(ck).decrypt(bytes(12), sealed[pos:pos + take], aad)
    pos += take; i += 1
print(out.hex())
)PY";

// Feeds the fields through standard input because the hex can be too long for an argument: 65569
// sealed bytes become 131138 characters, over the 131072 that Linux allows for one argument with 4
// KiB pages.
std::string oracle(const std::string &input) {
    std::string out;
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After
    // a failure the output simply does not match what the caller compares it with.
    EXPECT_EQ(run_command({debian_python(), "-c", ORACLE}, input, &out), 0);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The (i >> 16) term makes chunks differ: i * 7 repeats every 256 bytes, so without it all full
// chunks would be equal and swapping two would change no plaintext. With seed 9, byte 0 is 9 and
// byte 65536 is 9 + 13 = 22, made odd as 23. Odd values also never equal 0xAA, which no_plaintext
// depends on.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(seed + i * 7 + (i >> 16) * 13) | 1; /* never 0 */
    return b;
}

// Fixed key, salt and id, so that a failing case can be repeated exactly. The blob and backup
// tests both use this class through an alias; backups take just the salt from it.
struct Fixture : ::testing::Test {
    uint8_t key[32], salt[16], id[16];
    void SetUp() override {
        for (int i = 0; i < 32; i++)
            key[i] = (uint8_t)(i + 1);
        // The comma joins both assignments into the one loop body.
        for (int i = 0; i < 16; i++)
            salt[i] = (uint8_t)(0x40 + i), id[i] = (uint8_t)(0x80 + i);
    }
    // What a receiver needs besides key, salt and id to open a blob: the sealed bytes, the number
    // of chunks and the BLAKE2b-512 digest of the plaintext.
    struct Sealed {
        Bytes data;
        uint32_t count;
        uint8_t digest[64];
    };
    Sealed seal(const Bytes &plain) {
        Sealed s;
        // The size is computed in advance and given as the exact capacity, so the check on n below
        // proves that blob_sealed_size and blob_encrypt agree.
        s.data.resize(blob_sealed_size(plain.size()));
        size_t n = 0;
        EXPECT_EQ(blob_encrypt(key, salt, id, plain.data(), plain.size(), s.data.data(), s.data.size(), &n, &s.count,
                               s.digest),
                  0);
        EXPECT_EQ(n, s.data.size());
        return s;
    }
    /* Decrypts into a buffer prefilled with 0xAA; returns the code and the buffer. */
    int open(const Bytes &sealed, uint32_t count, const uint8_t *digest, Bytes *out) {
        // 64 bytes more than the sealed data, so the output capacity is never the reason for a
        // refusal.
        out->assign(sealed.size() + 64, 0xAA);
        size_t n = 0;
        return blob_decrypt(key, salt, id, sealed.data(), sealed.size(), count, digest, out->data(), out->size(), &n);
    }
};

/* No plaintext byte survives: everything is either wiped (0) or untouched (0xAA). */
bool no_plaintext(const Bytes &out) {
    for (uint8_t b : out)
        if (b != 0 && b != 0xAA) return false;
    return true;
}

using Blob = Fixture;

TEST_F(Blob, SizesRoundTripAndMatchIndependentDecryption) {
    // Each chunk adds 16 bytes: 65537 bytes need two chunks and become 65537 + 32 = 65569. Empty
    // content still has one chunk, which is just a tag, and 131072 bytes fill exactly two with no
    // empty third one.
    const struct {
        size_t len, sealed;
        uint32_t count;
    } cases[] = {{0, 16, 1}, {1, 17, 1}, {65536, 65552, 1}, {65537, 65569, 2}, {131072, 131104, 2}};
    for (auto &c : cases) {
        EXPECT_EQ(blob_chunk_count(c.len), c.count);
        EXPECT_EQ(blob_sealed_size(c.len), c.sealed);
        Bytes plain = pattern(c.len, (uint8_t)c.len);
        Sealed s = seal(plain);
        EXPECT_EQ(s.data.size(), c.sealed);
        EXPECT_EQ(s.count, c.count);
        uint8_t want[64];
        ASSERT_EQ(crypto_blake2b512(plain.data(), plain.size(), want), 0);
        EXPECT_EQ(memcmp(s.digest, want, 64), 0);

        // The extra byte keeps the vector non-empty for length 0, while the capacity passed is
        // exactly c.len. n starts at 99 so that a length of 0 has to be written by the call.
        Bytes out(c.len + 1);
        size_t n = 99;
        ASSERT_EQ(blob_decrypt(key, salt, id, s.data.data(), s.data.size(), s.count, s.digest, out.data(), c.len, &n),
                  0);
        EXPECT_EQ(n, c.len);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    }
    /* The chunk layout, keys and associated data as an outside reader sees them. */
    Bytes plain = pattern(65537, 3);
    Sealed s = seal(plain);
    // The fields in the order the "B" branch of the Python code reads them, separated by spaces.
    std::string in = "B " + to_hex(key, 32) + " " + to_hex(salt, 16) + " " + to_hex(id, 16) + " " +
                     to_hex(CRYPTO_LABEL_BLOB, CRYPTO_LABEL_BLOB_LEN) + " " + to_hex(s.data.data(), s.data.size());
    EXPECT_EQ(oracle(in), to_hex(plain.data(), plain.size()));
    /* The single-chunk calls agree with the whole-blob pass. */
    uint8_t last[1];
    // Opens the second chunk alone, with index 1 and the final flag set. It holds one byte of
    // ciphertext at offset 65552, followed directly by its tag.
    ASSERT_EQ(blob_chunk_decrypt(key, salt, id, 1, 1, s.data.data() + BLOB_SEALED_CHUNK_SIZE, 1,
                                 s.data.data() + BLOB_SEALED_CHUNK_SIZE + 1, last),
              0);
    EXPECT_EQ(last[0], plain[65536]);
    // 0 stands for a size over the limit; it cannot be mistaken for a real size, since even empty
    // content takes 16 bytes.
    EXPECT_EQ(blob_sealed_size(BLOB_MAX_PLAIN + 1), 0u);
}

TEST_F(Blob, TamperingRefusedAndOutputWiped) {
    // Three full chunks and one of 100 bytes, so there are inner chunks to swap and a short last
    // one to drop.
    Bytes plain = pattern(3 * 65536 + 100, 9);
    Sealed s = seal(plain);
    ASSERT_EQ(s.count, 4u);
    const size_t C = BLOB_SEALED_CHUNK_SIZE;
    Bytes out;

    Bytes dropped(s.data.begin(), s.data.begin() + 3 * C);
    // With the original count, the missing chunk shows in the size alone. The next call also
    // adjusts the count, which leaves the chunk's own authentication to catch it.
    EXPECT_EQ(open(dropped, 4, s.digest, &out), CRYPTO_AUTH);
    EXPECT_TRUE(no_plaintext(out));
    EXPECT_EQ(open(dropped, 3, s.digest, &out), CRYPTO_AUTH); /* the new last chunk lacks the final flag */
    EXPECT_TRUE(no_plaintext(out));

    Bytes swapped = s.data;
    // Both chunks are full and neither is final, so nothing but their index tells them apart. It
    // enters both the chunk key and the associated data.
    std::copy(s.data.begin() + C, s.data.begin() + 2 * C, swapped.begin());
    std::copy(s.data.begin(), s.data.begin() + C, swapped.begin() + C);
    EXPECT_EQ(open(swapped, 4, s.digest, &out), CRYPTO_AUTH);
    EXPECT_TRUE(no_plaintext(out));

    Bytes late = s.data; /* three chunks open before the last fails */
    // The last sealed chunk is 100 bytes plus a 16-byte tag, so 20 from the end is a ciphertext
    // byte and not part of the tag.
    late[late.size() - 20] ^= 1;
    EXPECT_EQ(open(late, 4, s.digest, &out), CRYPTO_AUTH);
    EXPECT_TRUE(no_plaintext(out));

    // Here each chunk authenticates and the digest comparison at the very end is what fails, so by
    // then the whole plaintext has been written and must be wiped.
    uint8_t bad_digest[64];
    memcpy(bad_digest, s.digest, 64);
    bad_digest[63] ^= 0x80;
    EXPECT_EQ(open(s.data, 4, bad_digest, &out), CRYPTO_AUTH);
    EXPECT_TRUE(no_plaintext(out));
    EXPECT_EQ(out[0], 0); /* written, then wiped */

    EXPECT_EQ(open(s.data, 5, s.digest, &out), CRYPTO_AUTH);
    uint8_t other_id[16];
    memcpy(other_id, id, 16);
    other_id[0] ^= 1;
    out.assign(s.data.size(), 0xAA);
    size_t n;
    // Called directly because open() uses the fixture's id. The id is part of the associated data
    // and not of the key, and a single changed bit must still stop the blob from opening.
    EXPECT_EQ(blob_decrypt(key, salt, other_id, s.data.data(), s.data.size(), 4, s.digest, out.data(), out.size(), &n),
              -2);
    EXPECT_TRUE(no_plaintext(out));

    /* Sanity: the untouched blob still opens. */
    EXPECT_EQ(open(s.data, 4, s.digest, &out), 0);
}

TEST_F(Blob, SizeAndArgumentErrors) {
    Bytes plain = pattern(65536, 1);
    Sealed s = seal(plain);
    Bytes out;
    Bytes tail = s.data;
    // 10 bytes after a full chunk cannot hold a 16-byte tag. The count of 2 fits such a length, so
    // the size of the remainder must be what is refused.
    tail.resize(BLOB_SEALED_CHUNK_SIZE + 10);
    EXPECT_EQ(open(tail, 2, s.digest, &out), CRYPTO_BADARG); /* remainder shorter than a tag */
    EXPECT_EQ(open(Bytes(15, 0), 1, s.digest, &out), CRYPTO_BADARG);

    size_t n;
    uint8_t small[4];
    // The capacity claims 65535 bytes, one too few for the plaintext, but the array has 4. The
    // call must refuse before it writes anything.
    EXPECT_EQ(blob_decrypt(key, salt, id, s.data.data(), s.data.size(), 1, s.digest, small, 65535, &n), CRYPTO_BADARG);
    // The length is one over the maximum while the buffer is far smaller, so it must be refused
    // before the data is read.
    EXPECT_EQ(blob_decrypt(key, salt, id, s.data.data(), (size_t)BLOB_MAX_SEALED + 1, 4097, s.digest, small, 4, &n),
              -3);
    EXPECT_EQ(blob_decrypt(nullptr, salt, id, s.data.data(), s.data.size(), 1, s.digest, small, 4, &n), CRYPTO_BADARG);

    uint32_t count;
    uint8_t digest[64];
    Bytes sealed(blob_sealed_size(plain.size()));
    EXPECT_EQ(
        blob_encrypt(key, salt, id, plain.data(), plain.size(), sealed.data(), sealed.size() - 1, &n, &count, digest),
        -3);
    // A capacity of SIZE_MAX rules out the output size as the cause and leaves the plaintext
    // length.
    EXPECT_EQ(blob_encrypt(key, salt, id, plain.data(), (size_t)BLOB_MAX_PLAIN + 1, sealed.data(), SIZE_MAX, &n, &count,
                           digest),
              -3);
    // A null plaintext is an error when the length is not 0.
    EXPECT_EQ(blob_encrypt(key, salt, id, nullptr, 1, sealed.data(), sealed.size(), &n, &count, digest), CRYPTO_BADARG);

    uint8_t tag[16];
    // One byte over a chunk, and more than the buffer passed holds, so the length check has to
    // come before any access.
    EXPECT_EQ(blob_chunk_encrypt(key, salt, id, 0, 1, plain.data(), 65537, sealed.data(), tag), CRYPTO_BADARG);
    EXPECT_EQ(blob_chunk_decrypt(key, salt, id, 0, 1, sealed.data(), 65537, tag, sealed.data()), CRYPTO_BADARG);

    /* Chunk keys differ per index and match HKDF's shape (32 bytes, deterministic). */
    uint8_t k0[32], k1[32], k0b[32];
    ASSERT_EQ(crypto_blob_chunk_key(key, salt, 0, k0), 0);
    ASSERT_EQ(crypto_blob_chunk_key(key, salt, 1, k1), 0);
    ASSERT_EQ(crypto_blob_chunk_key(key, salt, 0, k0b), 0);
    EXPECT_NE(memcmp(k0, k1, 32), 0);
    EXPECT_EQ(memcmp(k0, k0b, 32), 0);
}

// The size and the count must agree with each other and stay within the limit. 2^40 bytes with the
// matching 16777216 chunks is consistent but too large; 100 bytes with 0xFFFFFFFF chunks is small
// enough but inconsistent.
TEST(BlobSizes, PeerSizesCheckedBeforeAllocation) {
    const struct {
        uint64_t size, count;
        int ok;
    } cases[] = {{0, 1, 1},
                 {0, 0, 0},
                 {65536, 1, 1},
                 {65537, 2, 1},
                 {65537, 1, 0},
                 {BLOB_MAX_PLAIN, 4096, 1},
                 {BLOB_MAX_PLAIN + 1ull, 4097, 0},
                 {1ull << 40, (1ull << 40) / 65536, 0},
                 {100, 0xFFFFFFFFull, 0}};
    for (auto &c : cases)
        EXPECT_EQ(blob_sizes_valid(c.size, c.count), c.ok) << c.size << " " << c.count;
}

// Two calls must not share a key, salt or id. The values are 16 or 32 bytes long, so a chance
// match between random ones is not a practical concern.
TEST(BlobKeys, FreshPerContent) {
    uint8_t k1[32], s1[16], k2[32], s2[16], b1[16], b2[16];
    blob_id i1, i2;
    ASSERT_EQ(blob_key_new(k1, s1, &i1), 0);
    ASSERT_EQ(blob_key_new(k2, s2, &i2), 0);
    EXPECT_NE(memcmp(k1, k2, 32), 0);
    EXPECT_NE(memcmp(s1, s2, 16), 0);
    EXPECT_NE(i1, i2);
    ASSERT_EQ(backup_salt_new(b1), 0);
    ASSERT_EQ(backup_salt_new(b2), 0);
    EXPECT_NE(memcmp(b1, b2, 16), 0);
}

using Backup = Fixture;

TEST_F(Backup, RoundTripOracleAndTruncation) {
    uint8_t secret[32];
    memset(secret, 0x5C, 32);
    // Empty, exactly one chunk, and two chunks plus 5 bytes. The casts give the braced list a
    // single element type.
    for (size_t len : {(size_t)0, (size_t)65536, (size_t)2 * 65536 + 5}) {
        Bytes plain = pattern(len, 4);
        Bytes sealed(blob_sealed_size(len));
        size_t n = 0;
        ASSERT_EQ(backup_encrypt(secret, salt, plain.data(), len, sealed.data(), sealed.size(), &n), 0);
        ASSERT_EQ(n, sealed.size());
        Bytes out(len + 1, 0xAA);
        size_t m = 0;
        ASSERT_EQ(backup_decrypt(secret, salt, sealed.data(), n, out.data(), len, &m), 0);
        EXPECT_EQ(m, len);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));

        if (len == 2 * 65536 + 5) {
            // The "K" form: Python derives the blob key from secret and salt under the backup
            // label, then uses the salt as the id too.
            std::string in = "K " + to_hex(secret, 32) + " " + to_hex(salt, 16) + " " +
                             to_hex(CRYPTO_LABEL_BACKUP, CRYPTO_LABEL_BACKUP_LEN) + " " +
                             to_hex(CRYPTO_LABEL_BLOB, CRYPTO_LABEL_BLOB_LEN) + " " + to_hex(sealed.data(), n);
            EXPECT_EQ(oracle(in), to_hex(plain.data(), len));

            /* Cut at a chunk boundary: the last remaining chunk has no final flag. */
            for (size_t cut : {(size_t)BLOB_SEALED_CHUNK_SIZE, 2 * (size_t)BLOB_SEALED_CHUNK_SIZE}) {
                out.assign(len, 0xAA);
                // backup_decrypt is given no chunk count, so nothing but the missing final flag
                // can reveal a cut at a chunk boundary.
                EXPECT_EQ(backup_decrypt(secret, salt, sealed.data(), cut, out.data(), out.size(), &m), CRYPTO_AUTH);
                EXPECT_TRUE(no_plaintext(out));
            }
            /* A tail too short for a tag where a chunk should start. */
            Bytes extra = sealed;
            // The real tail is 5 + 16 = 21 bytes, so this shortens the backup and leaves 15, one
            // less than a tag. Unlike blob_decrypt, which answers BADARG for such a remainder,
            // this gives AUTH.
            extra.resize(2 * BLOB_SEALED_CHUNK_SIZE + 15);
            EXPECT_EQ(backup_decrypt(secret, salt, extra.data(), extra.size(), out.data(), out.size(), &m),
                      CRYPTO_AUTH);
            EXPECT_TRUE(no_plaintext(out));
            uint8_t wrong[32];
            memset(wrong, 0x5D, 32);
            EXPECT_EQ(backup_decrypt(wrong, salt, sealed.data(), n, out.data(), out.size(), &m), CRYPTO_AUTH);
            // Right secret and intact data, but room for one byte less than the plaintext. The
            // check below covers this call and the wrong secret before it, since out is not
            // refilled in between.
            EXPECT_EQ(backup_decrypt(secret, salt, sealed.data(), n, out.data(), len - 1, &m), CRYPTO_BADARG);
            EXPECT_TRUE(no_plaintext(out));
        }
    }
    uint8_t buf[16];
    size_t n;
    // The length exceeds both the limit and the 16-byte buffer, so the refusal has to come before
    // any byte is read.
    EXPECT_EQ(backup_encrypt(secret, salt, buf, (size_t)BACKUP_MAX_PLAIN + 1, buf, SIZE_MAX, &n), CRYPTO_BADARG);
    // 15 bytes in total are less than the single tag of an empty backup.
    EXPECT_EQ(backup_decrypt(secret, salt, buf, 15, buf, sizeof buf, &n), CRYPTO_BADARG);
    EXPECT_EQ(backup_key_derive(nullptr, salt, buf), CRYPTO_BADARG);
}

TEST(BackupRecords, MarkerAndItem) {
    // One spare byte, so that the decode with length 22 stays inside the array.
    uint8_t salt[16], marker[BACKUP_MARKER_SIZE + 1], back[16];
    for (int i = 0; i < 16; i++)
        salt[i] = (uint8_t)i;
    ASSERT_EQ(backup_marker_encode(salt, marker), 0);
    // The marker is these 5 bytes, four of magic and a version, followed by the 16-byte salt: 21
    // in all. The decoder accepts exactly that length and this version.
    EXPECT_EQ(memcmp(marker, "KSB1\x01", 5), 0);
    ASSERT_EQ(backup_marker_decode(marker, 21, back), 0);
    EXPECT_EQ(memcmp(back, salt, 16), 0);
    EXPECT_EQ(backup_marker_decode(marker, 20, back), CRYPTO_ERR);
    EXPECT_EQ(backup_marker_decode(marker, 22, back), CRYPTO_ERR);
    marker[4] = 2;
    EXPECT_EQ(backup_marker_decode(marker, 21, back), CRYPTO_ERR);

    backup_item item, got;
    memset(&item, 0, sizeof item);
    memset(item.user_id.b, 1, ID_LEN);
    memset(item.identity_key, 2, 32);
    memset(item.device_id.b, 3, ID_LEN);
    // Eight different bytes, so a wrong byte order would show: byte 69 of the record must be 0x01,
    // the high byte, where little-endian would put 0x08.
    item.created_ms = 0x0102030405060708ull;
    item.flag = 1;
    const char data[] = "device-link export";
    uint8_t rec[256];
    size_t n, pos, dlen;
    ASSERT_EQ(backup_item_encode(&item, (const uint8_t *)data, sizeof data, rec, sizeof rec, &n), 0);
    // sizeof counts the terminating zero, so the data is 19 bytes and the record 89 + 19 = 108.
    EXPECT_EQ(n, 89 + sizeof data);
    EXPECT_EQ(memcmp(rec, "KSBI\x01", 5), 0);
    EXPECT_EQ(rec[69], 0x01);
    EXPECT_EQ(rec[80], 0x01);
    ASSERT_EQ(backup_item_decode(rec, n, &got, &pos, &dlen), 0);
    EXPECT_EQ(got.user_id, item.user_id);
    EXPECT_EQ(memcmp(got.identity_key, item.identity_key, 32), 0);
    EXPECT_EQ(got.device_id, item.device_id);
    EXPECT_EQ(got.created_ms, item.created_ms);
    EXPECT_EQ(got.flag, item.flag);
    EXPECT_EQ(pos, 89u);
    EXPECT_EQ(dlen, sizeof data);
    // The decoder returns where the data lies in the record and how long it is, so the caller
    // reads it from the record's own buffer.
    EXPECT_EQ(memcmp(rec + pos, data, dlen), 0);

    EXPECT_EQ(backup_item_decode(rec, n - 1, &got, &pos, &dlen), CRYPTO_ERR); /* length field one larger */
    // One byte short of the fixed 89-byte part.
    EXPECT_EQ(backup_item_decode(rec, 88, &got, &pos, &dlen), CRYPTO_ERR);
    // Changes go into a copy, renewed before the next one, so each refusal has a single cause.
    Bytes r(rec, rec + n);
    r[80] = 2; /* flag 2 */
    EXPECT_EQ(backup_item_decode(r.data(), n, &got, &pos, &dlen), CRYPTO_ERR);
    r = Bytes(rec, rec + n);
    r[3] = 'X';
    EXPECT_EQ(backup_item_decode(r.data(), n, &got, &pos, &dlen), CRYPTO_ERR);

    // Without data, a null pointer is accepted and a capacity of exactly 89 is enough.
    ASSERT_EQ(backup_item_encode(&item, nullptr, 0, rec, 89, &n), 0);
    EXPECT_EQ(n, 89u);
    EXPECT_EQ(backup_item_decode(rec, 89, &got, &pos, &dlen), 0);
    EXPECT_EQ(dlen, 0u);
    // One byte less than the record needs: 107 for a record of 108.
    EXPECT_EQ(backup_item_encode(&item, (const uint8_t *)data, sizeof data, rec, 89 + sizeof data - 1, &n), CRYPTO_ERR);
    item.flag = 2; /* would not decode again */
    EXPECT_EQ(backup_item_encode(&item, nullptr, 0, rec, sizeof rec, &n), CRYPTO_ERR);
}

}  // namespace
