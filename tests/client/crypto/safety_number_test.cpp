/*
 * Checks the printed safety numbers for a pair and for a group against a Python model that gets
 * the same keys and user ids as hex. In the model a fingerprint is 5200 rounds of SHA-512 over key
 * and id. A pair prints 30 bytes of each fingerprint, ordered by key and id, while a group hashes
 * its sorted fingerprints once more and prints 60 bytes of that. The ordering is what makes the
 * number independent of who is listed first, so the tests also swap the arguments.
 */
#include "safety_number.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

/* An independent model of the number in python3's hashlib. */
const char *ORACLE = R"PY(
import hashlib, sys
def fp(key, uid):
    h = hashlib.sha512(key + uid).digest()
    for _ in range(5199):
        h = hashlib.sha512(h + key).digest()
    return h
def groups(b):
    return ['%05u' % (int.from_bytes(b[i*5:i*5+5], 'big') % 100000) for i in range(6)]
mode, *parts = sys.stdin.read().split()
members = [(bytes.fromhex(parts[i]), bytes.fromhex(parts[i+1])) for i in range(0, len(parts), 2)]
if mode == 'pair':
    (ka, ia), (kb, ib) = members
    a, b = fp(ka, ia), fp(kb, ib)
    first, second = (b, a) if ka + ia > kb + ib else (a, b)
    print(' '.join(groups(first[:30]) + groups(second[:30])))
else:
    h = hashlib.sha512(b''.join(sorted(fp(k, u) for k, u in members))).digest()
    print(' '.join(groups(h[:30]) + groups(h[30:60])))
)PY";

// Sends the mode and then key and id of each member, split by spaces, which the script pairs up
// again. Keys must have 32 bytes and ids 16, as that many are read from each vector.
std::string oracle(const std::string &mode,
                   const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> &m) {
    std::string in = mode;
    for (auto &[k, u] : m)
        in += " " + testsupport::to_hex(k.data(), 32) + " " + testsupport::to_hex(u.data(), 16);
    std::string out;
    EXPECT_EQ(testsupport::run_command({testsupport::debian_python(), "-c", ORACLE}, in, &out), 0);
    // print ends its line with a newline, which the C text does not have.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Gives repeatable bytes modulo 256: seed 1 starts 31, 38, 45 and seed 3 starts 93. By these first
// bytes the model puts ka before kb, whichever way the pair is passed.
std::vector<uint8_t> bytes(int seed, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed * 31 + i * 7);
    return v;
}

TEST(SafetyNumber, PairMatchesOracleAndIsSymmetric) {
    auto ka = bytes(1, 32), ia = bytes(2, 16), kb = bytes(3, 32), ib = bytes(4, 16);
    char ab[SAFETY_NUMBER_SIZE], ba[SAFETY_NUMBER_SIZE];
    ASSERT_EQ(safety_number_pair(ka.data(), ia.data(), kb.data(), ib.data(), ab), 0);
    ASSERT_EQ(safety_number_pair(kb.data(), ib.data(), ka.data(), ia.data(), ba), 0);
    EXPECT_STREQ(ab, ba);
    // Twelve groups of five digits and eleven spaces make 71 characters.
    EXPECT_EQ(strlen(ab), 71u);
    EXPECT_EQ(std::string(ab), oracle("pair", {{ka, ia}, {kb, ib}}));

    auto other_id = bytes(5, 16);
    char c[SAFETY_NUMBER_SIZE];
    ASSERT_EQ(safety_number_pair(ka.data(), other_id.data(), kb.data(), ib.data(), c), 0);
    EXPECT_STRNE(ab, c) << "same key, another user id";
    EXPECT_EQ(safety_number_pair(nullptr, ia.data(), kb.data(), ib.data(), c), -3);
}

TEST(SafetyNumber, GroupMatchesOracleInAnyOrder) {
    std::vector<std::vector<uint8_t>> keys, ids;
    for (int i = 0; i < 3; i++)
        keys.push_back(bytes(10 + i, 32)), ids.push_back(bytes(20 + i, 16));
    safety_member m[3], r[3];
    // r holds the same members in reverse, so equal numbers show that the fingerprints are sorted
    // first.
    for (int i = 0; i < 3; i++)
        m[i] = {keys[i].data(), ids[i].data()}, r[2 - i] = m[i];
    char a[SAFETY_NUMBER_SIZE], b[SAFETY_NUMBER_SIZE];
    ASSERT_EQ(safety_number_group(m, 3, a), 0);
    ASSERT_EQ(safety_number_group(r, 3, b), 0);
    EXPECT_STREQ(a, b);
    EXPECT_EQ(std::string(a), oracle("group", {{keys[0], ids[0]}, {keys[1], ids[1]}, {keys[2], ids[2]}}));

    ASSERT_EQ(safety_number_group(m, 1, a), 0);
    EXPECT_EQ(std::string(a), oracle("group", {{keys[0], ids[0]}})) << "one member: hashed, not the fingerprint";

    // A list of 65, an empty list and a member without a key are each refused with -3.
    std::vector<safety_member> many(65, m[0]);
    EXPECT_EQ(safety_number_group(many.data(), 65, a), -3);
    EXPECT_EQ(safety_number_group(m, 0, a), -3);
    safety_member missing[2] = {m[0], {nullptr, ids[0].data()}};
    EXPECT_EQ(safety_number_group(missing, 2, a), -3);
}

TEST(SafetyNumber, GroupsAlwaysHaveFiveDigits) {
    // Each group is five bytes read big-endian, so b[4] is the lowest byte of the first group and
    // b[5] to b[9] are the whole second one. The remaining bytes are zero and print as 00000.
    uint8_t b[30] = {0};
    b[4] = 42;                                                       /* 42 mod 100000 */
    b[9] = 0xFF, b[8] = 0xFF, b[7] = 0xFF, b[6] = 0xFF, b[5] = 0xFF; /* 2^40 - 1 mod 100000 = 27775 */
    char g[6][6];
    safety_number_groups(b, g);
    EXPECT_STREQ(g[0], "00042");
    EXPECT_STREQ(g[1], "27775");
    EXPECT_STREQ(g[2], "00000");
}

}  // namespace
