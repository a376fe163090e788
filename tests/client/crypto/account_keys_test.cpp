/*
 * Checks key derivation, passphrase-protected key files, escrow records, recovery statements and
 * sealed device names against published vectors, Python's hashlib and deliberately damaged input.
 * Key files and password escrow records carry their scrypt parameters in a header, so the tests
 * push those fields past their limits and expect refusal before any memory is spent on them. Two
 * codes must stay distinct: CRYPTO_BADARG for input that is malformed or out of range, CRYPTO_AUTH
 * for well-formed input that does not open. The password cost is state shared by the whole
 * process, so the test that lowers it has to put the real cost back, because other tests here
 * expect N 32768.
 */
#include "account_keys.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "wire_codec.h"

using testsupport::from_hex;
using testsupport::TempDir;
using testsupport::to_hex;

namespace {

// The cheapest cost the tests can use: N 8192 is refused below, so 16384 is the smallest power of
// two left. At 128 * N * r bytes this takes 2 MiB, against 32 MiB for the real 32768, 8, 1.
const crypto_scrypt_params kLowCost = {16384, 1, 1};

// The first two vectors use N 16 and N 1024, far below the 16384 floor for key files and escrow
// records. crypto_scrypt itself must therefore not enforce that floor; it belongs to the callers
// that read or set a cost.
TEST(AccountKeys, ScryptRfc7914Vectors) {
    struct V {
        const char *pw, *salt;
        uint64_t N;
        uint32_t r, p;
        const char *hex;
    } vectors[] = {
        {"", "", 16, 1, 1,
         "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d"
         "3628cf35e20c38d18906"},
        {"password", "NaCl", 1024, 8, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83"
         "ee6d8360cbdfa2cc0640"},
        {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d65"
         "1e40dfcf017b45575887"},
    };
    for (const V &v : vectors) {
        crypto_scrypt_params p = {v.N, v.r, v.p};
        uint8_t out[64];
        // The first vector has an empty password and an empty salt, so zero lengths with non-null
        // pointers must be accepted here.
        ASSERT_EQ(crypto_scrypt(v.pw, strlen(v.pw), v.salt, strlen(v.salt), &p, out, sizeof(out)), 0);
        EXPECT_EQ(to_hex(out, 64), v.hex) << v.pw;
    }
}

// The same inputs must give the same key twice, and a user name that differs in its last letter
// must give another key. Equality alone would also pass for a function that ignored the name.
TEST(AccountKeys, PasswordKeyMatchesPython) {
    uint8_t a[32], b[32], c[32];
    ASSERT_EQ(crypto_password_key("correct horse", "alice", a), 0);
    ASSERT_EQ(crypto_password_key("correct horse", "alice", b), 0);
    ASSERT_EQ(crypto_password_key("correct horse", "alicf", c), 0);
    EXPECT_EQ(memcmp(a, b, 32), 0);
    EXPECT_NE(memcmp(a, c, 32), 0);
    EXPECT_EQ(crypto_password_key(nullptr, "alice", a), CRYPTO_BADARG);
    EXPECT_EQ(crypto_password_key("pw", nullptr, a), CRYPTO_BADARG);

    std::string out;
    // Python rebuilds the key from its parts: the salt is the 64-byte BLAKE2b digest of the name,
    // and scrypt runs at the real cost. maxmem is raised because 128 * 32768 * 8 is already 32
    // MiB, which leaves no room under OpenSSL's default limit. This holds only while the process
    // runs at the real password cost.
    int rc = testsupport::run_command(
        {testsupport::debian_python(), "-c",
         "import hashlib,sys\n"
         "salt=hashlib.blake2b(b'alice',digest_size=64).digest()\n"
         "k=hashlib.scrypt(b'correct horse',salt=salt,n=32768,r=8,p=1,maxmem=64*1024*1024,dklen=32)\n"
         "sys.stdout.write(k.hex())"},
        "", &out);
    ASSERT_EQ(rc, 0);
    // Compares b and not a, because a was handed as output to the two refused calls above.
    EXPECT_EQ(out, to_hex(b, 32));
}

TEST(AccountKeys, KeyFileRoundTripAndLimits) {
    TempDir dir;
    std::string path = dir.file("k.vqk");
    std::vector<uint8_t> plain(4096);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = (uint8_t)(i * 7);
    ASSERT_EQ(keyfile_write(path.c_str(), "pass", plain.data(), plain.size(), &kLowCost), 0);
    // The 66 bytes around the data are a 50-byte header, whose last field is the 4-byte length at
    // offset 46, and a 16-byte tag at the end.
    EXPECT_EQ(testsupport::read_file(path).size(), 66u + 4096u);
    std::vector<uint8_t> out(4096);
    size_t n = 0;
    ASSERT_EQ(keyfile_read(path.c_str(), "pass", out.data(), out.size(), &n), 0);
    EXPECT_EQ(n, 4096u);
    EXPECT_EQ(out, plain);
    // The file is intact and the passphrase right, so the capacity is the sole reason for refusal:
    // 4096 bytes are never cut to fit 4095.
    EXPECT_EQ(keyfile_read(path.c_str(), "pass", out.data(), 4095, &n), CRYPTO_BADARG) << "out one byte short";

    // Filled with 0xee so that the zeros expected afterwards prove that the failed read cleared
    // the buffer, rather than leaving it as it was.
    std::vector<uint8_t> sentinel(4096, 0xee);
    EXPECT_EQ(keyfile_read(path.c_str(), "wrong", sentinel.data(), sentinel.size(), &n), CRYPTO_AUTH);
    EXPECT_EQ(sentinel, std::vector<uint8_t>(4096, 0)) << "wiped after a wrong passphrase";

    // 4096 bytes is the largest content and 1 the smallest. These refused writes name the same
    // path as the good file, which is read back further down, so a refused write must leave the
    // existing file as it was.
    std::vector<uint8_t> over(4097);
    EXPECT_EQ(keyfile_write(path.c_str(), "pass", over.data(), over.size(), &kLowCost), CRYPTO_BADARG);
    EXPECT_EQ(keyfile_write(path.c_str(), "pass", over.data(), 0, &kLowCost), CRYPTO_BADARG);
    // Pads the path to exactly 1019 characters: a directory path of 20 gets a slash and 998
    // letters. The expected code is BADARG, so the length itself is refused, unlike the absent
    // file below, which gives ERR.
    std::string long_path = dir.path() + "/" + std::string(1019 - dir.path().size() - 1, 'x');
    ASSERT_EQ(long_path.size(), 1019u);
    EXPECT_EQ(keyfile_write(long_path.c_str(), "pass", plain.data(), 10, &kLowCost), CRYPTO_BADARG);
    EXPECT_EQ(keyfile_read(dir.file("absent").c_str(), "pass", out.data(), out.size(), &n), CRYPTO_ERR);

    /* Header fields read back from a file. */
    std::string good = testsupport::read_file(path);
    // One damaged field per case. Codes of -3 are headers turned down by their own values; -2
    // marks changes that leave the header acceptable, so that only authentication can notice them.
    struct Case {
        const char *what;
        // Byte offset in the file: magic at 0, version at 4, kdf at 5, then N, r and p as 4-byte
        // fields at 6, 10 and 14.
        size_t off;
        uint32_t value;
        // 4 stores the value as a big-endian 32-bit field; 1 replaces a single byte.
        int width;
        int expect;
    } cases[] = {
        {"length 0", 46, 0, 4, -3},
        {"length 4097", 46, 4097, 4, -3},
        {"magic", 0, 'X', 1, -3},
        {"version", 4, 2, 1, -3},
        {"kdf", 5, 2, 1, -3},
        {"N 2^21", 6, 1u << 21, 4, -3},
        {"N not a power", 6, 24576, 4, -3},
        {"N 2^13", 6, 8192, 4, -3},
        {"r 17", 10, 17, 4, -3},
        {"r 0", 10, 0, 4, -3},
        {"p 5", 14, 5, 4, -3},
        {"1 GiB", 6, 1u << 20, 4, -3},
        {"salt", 20, 0x55, 1, -2},
        {"ciphertext", 100, 0x55, 1, -2},
    };
    for (const Case &c : cases) {
        // Each case starts from the good bytes again, so damage from one case cannot cause the
        // refusal in the next.
        std::string b = good;
        if (c.width == 4) {
            be_put32((uint8_t *)&b[c.off], c.value);
            // The good file was written with r 1, where N 2^20 needs just 128 MiB. Raising r to 8
            // as well makes it 128 * 2^20 * 8, the 1 GiB of the case's name.
            if (strcmp(c.what, "1 GiB") == 0) be_put32((uint8_t *)&b[10], 8);
        } else {
            /* A random salt or ciphertext byte may already hold the value
             * (one run in 256): then another value changes it. */
            b[c.off] = (char)((uint8_t)b[c.off] == c.value ? c.value ^ 0xFF : c.value);
        }
        testsupport::write_file(path, b);
        /* Damage is refused before any derivation: the "1 GiB" header
         * would otherwise have it take that memory and minutes. */
        EXPECT_EQ(keyfile_read(path.c_str(), "pass", out.data(), out.size(), &n), c.expect) << c.what;
    }
    /* Cut short is damage (-3), not an unreadable file (-1). */
    testsupport::write_file(path, good.substr(0, 49));
    // 49 bytes end one short of the 50-byte header, inside the length field.
    EXPECT_EQ(keyfile_read(path.c_str(), "pass", out.data(), out.size(), &n), CRYPTO_BADARG);
    // The header is whole and still promises 4096 bytes, but the file is now 4161 bytes long
    // instead of 4162. That mismatch must be reported as damage, not as a wrong passphrase (-2).
    testsupport::write_file(path, good.substr(0, good.size() - 1));
    EXPECT_EQ(keyfile_read(path.c_str(), "pass", out.data(), out.size(), &n), CRYPTO_BADARG) << "tag cut short";
    EXPECT_EQ(keyfile_read((path + ".missing").c_str(), "pass", out.data(), out.size(), &n), CRYPTO_ERR);
}

// A fresh random identity for each test. The constructor uses EXPECT because googletest's ASSERT
// macros return from the function, which a constructor does not allow.
struct Account {
    uint8_t seed[32], pub[32];
    Account() { EXPECT_EQ(crypto_ed25519_keypair(seed, pub), 0); }
};

// Seals one seed in both ways, under a password and under a recovery key, then changes one input
// at a time. Every wrong secret, name or identity must give the same CRYPTO_AUTH, so the caller
// cannot tell which of them was wrong.
TEST(AccountKeys, EscrowPasswordAndRecovery) {
    Account acc, other;
    uint8_t rec[ESCROW_RECORD_LEN], out[32];
    ASSERT_EQ(escrow_seal_password("hunter2", "alice", acc.seed, rec), 0);
    escrow_params p;
    ASSERT_EQ(escrow_parse_header(rec, sizeof(rec), &p), 0);
    // The kdf byte tells the two record kinds apart: 1 for a password record, which carries a
    // scrypt cost, and 2 for a recovery key record, whose cost fields must be zero.
    EXPECT_EQ(p.kdf, 1u);
    EXPECT_EQ(p.N, 32768u);
    ASSERT_EQ(escrow_open_password("hunter2", "alice", acc.pub, rec, sizeof(rec), out), 0);
    EXPECT_EQ(memcmp(out, acc.seed, 32), 0);
    EXPECT_EQ(escrow_open_password("hunter3", "alice", acc.pub, rec, sizeof(rec), out), CRYPTO_AUTH);
    EXPECT_EQ(escrow_open_password("hunter2", "alicf", acc.pub, rec, sizeof(rec), out), CRYPTO_AUTH);
    EXPECT_EQ(escrow_open_password("hunter2", "alice", other.pub, rec, sizeof(rec), out), CRYPTO_AUTH);

    uint8_t rk[32], rrec[ESCROW_RECORD_LEN];
    memset(rk, 0x5a, 32);
    ASSERT_EQ(escrow_seal_recovery_key(rk, "alice", acc.seed, rrec), 0);
    ASSERT_EQ(escrow_open_recovery_key(rk, "alice", acc.pub, rrec, sizeof(rrec), out), 0);
    EXPECT_EQ(memcmp(out, acc.seed, 32), 0);
    // One flipped bit is enough to fail. The key stays changed for the next check, where BADARG
    // must still win over AUTH: the record's kind is checked before the key is tried.
    rk[0] ^= 1;
    EXPECT_EQ(escrow_open_recovery_key(rk, "alice", acc.pub, rrec, sizeof(rrec), out), CRYPTO_AUTH);
    EXPECT_EQ(escrow_open_recovery_key(rk, "alice", acc.pub, rec, sizeof(rec), out), CRYPTO_BADARG)
        << "password record";
    EXPECT_EQ(escrow_open_password("hunter2", "alice", acc.pub, rrec, sizeof(rrec), out), CRYPTO_BADARG)
        << "recovery record";

    /* A record that decrypts but whose key is not the identity's: built
     * directly under a known key with the other account's public key. */
    uint8_t key[32];
    memset(key, 9, 32);
    escrow_params rp;
    // Clears N, r and p, which a kdf 2 record has to leave at zero.
    memset(&rp, 0, sizeof(rp));
    rp.kdf = 2;
    uint8_t forged[ESCROW_RECORD_LEN];
    // Key, name and public key are the same when building and opening, so decryption succeeds.
    // What must fail is the last comparison, since the sealed seed belongs to acc and not to
    // other.
    ASSERT_EQ(escrow_build(&rp, key, "alice", other.pub, acc.seed, forged), 0);
    EXPECT_EQ(escrow_open_with_key(key, "alice", other.pub, forged, out), CRYPTO_AUTH);

    // One character over the limit of 32 for a name.
    std::string name33(33, 'n');
    EXPECT_EQ(escrow_build(&rp, key, name33.c_str(), acc.pub, acc.seed, forged), CRYPTO_BADARG);
    EXPECT_EQ(escrow_build(&rp, key, "", acc.pub, acc.seed, forged), CRYPTO_BADARG);
    // The key does not match this record either, so BADARG instead of AUTH shows that the name is
    // checked first.
    EXPECT_EQ(escrow_open_with_key(key, name33.c_str(), acc.pub, rrec, out), CRYPTO_BADARG);
    EXPECT_EQ(escrow_seal_password("pw", name33.c_str(), acc.seed, forged), CRYPTO_BADARG);
}

/* A test build lets the tests lower the password cost: the password key and
 * the password escrow record both follow it, and the real cost comes back
 * with the real parameters. A build without the test hooks refuses it and
 * keeps the real cost. Costs a file could not ask for are refused always. */
TEST(AccountKeys, PasswordCostOnlyATestBuildLowers) {
    // too_low has N under the floor of 16384, and too_wide has r 32 where 17 is already refused.
    const crypto_scrypt_params real = {32768, 8, 1}, too_low = {8192, 1, 1}, too_wide = {16384, 32, 1};
    uint8_t salt[64], want_real[32], want_low[32];
    ASSERT_EQ(crypto_blake2b512("alice", 5, salt), 0);
    // The expected keys come straight from crypto_scrypt with explicit parameters, so they do not
    // depend on the cost being switched below. The salt is built as in the Python check.
    ASSERT_EQ(crypto_scrypt("pw", 2, salt, sizeof(salt), &real, want_real, 32), 0);
    ASSERT_EQ(crypto_scrypt("pw", 2, salt, sizeof(salt), &kLowCost, want_low, 32), 0);
    /* The password key and the record's cost, and that the record opens. */
    auto expect_cost = [](const crypto_scrypt_params &cost, const uint8_t want_key[32]) {
        Account acc;
        uint8_t key[32], rec[ESCROW_RECORD_LEN], out[32];
        // An ASSERT in a lambda ends the lambda and not the test, so the real cost is still
        // restored below if a check here fails.
        ASSERT_EQ(crypto_password_key("pw", "alice", key), 0);
        EXPECT_EQ(to_hex(key, 32), to_hex(want_key, 32));
        ASSERT_EQ(escrow_seal_password("pw", "alice", acc.seed, rec), 0);
        escrow_params p;
        ASSERT_EQ(escrow_parse_header(rec, sizeof(rec), &p), 0);
        EXPECT_EQ(p.N, cost.N);
        EXPECT_EQ(p.r, cost.r);
        EXPECT_EQ(p.p, cost.p);
        ASSERT_EQ(escrow_open_password("pw", "alice", acc.pub, rec, sizeof(rec), out), 0);
        EXPECT_EQ(memcmp(out, acc.seed, 32), 0);
    };

    // Kept in a variable because both results are valid: 0 in a build with the test hooks,
    // CRYPTO_BADARG in one without. Any other code stops the test.
    const int lowered = crypto_set_password_cost(&kLowCost);
    ASSERT_TRUE(lowered == 0 || lowered == CRYPTO_BADARG) << lowered;
    // The cast gives the list one element type, which a range-for over braces needs. These calls
    // come after the lowering on purpose: a refused cost must also leave the current one in place,
    // which the checks below would notice.
    for (const crypto_scrypt_params *bad : {(const crypto_scrypt_params *)nullptr, &too_low, &too_wide})
        EXPECT_EQ(crypto_set_password_cost(bad), CRYPTO_BADARG);
    if (lowered == 0) {
        SCOPED_TRACE("lowered");
        expect_cost(kLowCost, want_low);
        // Must run before the test ends: the cost outlives it, and the Python comparison and the
        // escrow test expect N 32768.
        EXPECT_EQ(crypto_set_password_cost(&real), 0);
    }
    SCOPED_TRACE("real");
    expect_cost(real, want_real);
}

TEST(AccountKeys, EscrowHeaderRefusedBeforeScrypt) {
    Account acc;
    // A record that is valid in its header alone: magic, version 1, kdf 1, and zeros up to 82
    // bytes. No key sealed it, so BADARG in the loop below comes from the header check and not
    // from decryption.
    uint8_t rec[ESCROW_RECORD_LEN] = {'K', 'S', 'E', '1', 1, 1};
    // Returns a changed copy and leaves rec alone, so the cases stay independent of each other.
    auto with = [&](uint8_t kdf, uint32_t N, uint32_t r, uint32_t p) {
        std::vector<uint8_t> b(rec, rec + sizeof(rec));
        b[5] = kdf;
        be_put32(&b[6], N);
        be_put32(&b[10], r);
        be_put32(&b[14], p);
        return b;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"81 bytes",
         [&] {
             auto b = with(1, 32768, 8, 1);
             b.pop_back();
             return b;
         }()},
        {"version",
         [&] {
             auto b = with(1, 32768, 8, 1);
             b[4] = 2;
             return b;
         }()},
        {"kdf 3", with(3, 32768, 8, 1)},
        {"N 24576", with(1, 24576, 8, 1)},
        {"N 8192", with(1, 8192, 8, 1)},
        {"N 2^21", with(1, 2097152, 8, 1)},
        {"r 17", with(1, 32768, 17, 1)},
        {"p 0", with(1, 32768, 8, 0)},
        {"p 5", with(1, 32768, 8, 5)},
        {"1 GiB", with(1, 1048576, 8, 1)},
        {"kdf 2 with N", with(2, 1, 0, 0)},
        {"kdf 2 with p", with(2, 0, 0, 1)},
    };
    /* Refused before any derivation: the "1 GiB" case would otherwise
     * take that memory and minutes. */
    uint8_t out[32];
    for (const Case &c : cases) {
        // The parser and the open call must refuse the same headers. A null result pointer is
        // allowed when only the verdict matters.
        EXPECT_EQ(escrow_parse_header(c.bytes.data(), c.bytes.size(), nullptr), CRYPTO_BADARG) << c.what;
        EXPECT_EQ(escrow_open_password("pw", "alice", acc.pub, c.bytes.data(), c.bytes.size(), out), CRYPTO_BADARG)
            << c.what;
    }
    std::vector<uint8_t> long_rec = with(1, 32768, 8, 1);
    long_rec.push_back(0);
    EXPECT_EQ(escrow_parse_header(long_rec.data(), long_rec.size(), nullptr), CRYPTO_BADARG) << "83 bytes";
    // 128 * 16384 * 16 is 32 MiB, the same memory as the real cost, but with p at its upper limit
    // of 4. The temporary vector lives until the end of the full expression, so its data pointer
    // is valid during the call.
    EXPECT_EQ(escrow_parse_header(with(1, 16384, 16, 4).data(), 82, nullptr), 0) << "the largest accepted";
    EXPECT_EQ(escrow_parse_header(with(2, 0, 0, 0).data(), 82, nullptr), 0);
}

TEST(AccountKeys, RecoveryStatementAndCheck) {
    Account acc, other;
    uint8_t challenge[32], server[32], pwkey[32], escrow[ESCROW_RECORD_LEN], sig[64], msg[RECOVER_STATEMENT_MAX];
    memset(challenge, 1, 32);
    memset(server, 2, 32);
    memset(pwkey, 3, 32);
    memset(escrow, 4, sizeof(escrow));
    // The length is 198 fixed bytes plus the name: 203 for "alice" and 230 for the longest name of
    // 32. A return of 0 means refused, as for 33.
    EXPECT_EQ(recover_statement_build(challenge, server, "alice", pwkey, escrow, msg), 198u + 5u);
    EXPECT_EQ(memcmp(msg, CRYPTO_LABEL_RECOVERY_STMT, CRYPTO_LABEL_RECOVERY_STMT_LEN), 0);
    std::string name32(32, 'n'), name33(33, 'n');
    EXPECT_EQ(recover_statement_build(challenge, server, name32.c_str(), pwkey, escrow, msg), 230u);
    EXPECT_EQ(recover_statement_build(challenge, server, name33.c_str(), pwkey, escrow, msg), 0u);
    EXPECT_EQ(recover_statement_sign(acc.seed, challenge, server, name33.c_str(), pwkey, escrow, sig), CRYPTO_BADARG);

    ASSERT_EQ(recover_statement_sign(acc.seed, challenge, server, "alice", pwkey, escrow, sig), 0);
    EXPECT_EQ(recover_statement_verify(acc.pub, challenge, server, "alice", pwkey, escrow, sig), 0);
    EXPECT_EQ(recover_statement_verify(other.pub, challenge, server, "alice", pwkey, escrow, sig), CRYPTO_AUTH);
    // Flips one bit of the password key after signing. The signature has to cover it, or another
    // password key could be put into a signed statement.
    pwkey[0] ^= 1;
    EXPECT_EQ(recover_statement_verify(acc.pub, challenge, server, "alice", pwkey, escrow, sig), CRYPTO_AUTH);

    uint8_t rk[32], check[3];
    // Bytes 0 to 31, the same key that bytes(range(32)) gives in the Python code.
    for (int i = 0; i < 32; i++)
        rk[i] = (uint8_t)i;
    ASSERT_EQ(recovery_key_check(rk, check), 0);
    std::string out;
    // The label goes to Python as hex, where it arrives as sys.argv[1] because argv[0] is "-c".
    // The check value is the first 3 bytes of the BLAKE2b-512 digest over label and key.
    std::string label = to_hex(CRYPTO_LABEL_RECOVERY_CHECK, CRYPTO_LABEL_RECOVERY_CHECK_LEN);
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c",
                                        "import hashlib,sys\n"
                                        "d=hashlib.blake2b(bytes.fromhex(sys.argv[1])+bytes(range(32))).digest()\n"
                                        "sys.stdout.write(d[:3].hex())",
                                        label},
                                       "", &out),
              0);
    EXPECT_EQ(out, to_hex(check, 3));
    EXPECT_EQ(recovery_key_check(nullptr, check), CRYPTO_BADARG);
}

/* A device's name opens only for the account and the device it was sealed
 * for: another account key, another device's id or a changed byte is
 * refused, and lengths no name has are refused before anything is read. */
TEST(AccountKeys, DeviceNameOpensOnlyForItsAccountAndDevice) {
    uint8_t account[32], other[32];
    device_id device, elsewhere;
    memset(account, 1, sizeof account);
    memset(other, 2, sizeof other);
    memset(device.b, 3, ID_LEN);
    memset(elsewhere.b, 4, ID_LEN);
    const std::string name = "Work laptop";
    uint8_t box[DEVICE_NAME_TEXT_MAX + DEVICE_NAME_BOX_OVERHEAD];
    const size_t n = device_name_seal(account, device, name.data(), name.size(), box, sizeof box);
    ASSERT_EQ(n, name.size() + DEVICE_NAME_BOX_OVERHEAD);
    // One byte more than the longest name, for the terminating zero that the std::string
    // construction below relies on.
    char out[DEVICE_NAME_TEXT_MAX + 1];
    ASSERT_EQ(device_name_open(account, device, box, n, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), name);
    EXPECT_EQ(device_name_open(other, device, box, n, out, sizeof out), -2);
    EXPECT_EQ(device_name_open(account, elsewhere, box, n, out, sizeof out), -2);
    // The box stays damaged from here on, which does not matter to the two length checks that
    // follow: they expect -3 before authentication could give -2.
    box[n / 2] ^= 1;
    EXPECT_EQ(device_name_open(account, device, box, n, out, sizeof out), -2);
    // A box of just the overhead would hold an empty name, which sealing refuses too.
    EXPECT_EQ(device_name_open(account, device, box, DEVICE_NAME_BOX_OVERHEAD, out, sizeof out), -3);
    // Claims one byte more than the array has, so the length must be refused before the box is
    // read.
    EXPECT_EQ(device_name_open(account, device, box, sizeof box + 1, out, sizeof out), -3);
    const std::string longest(DEVICE_NAME_TEXT_MAX, 'x');
    EXPECT_EQ(device_name_seal(account, device, longest.data(), longest.size(), box, sizeof box), sizeof box);
    // The extra byte is the string's own terminator, so the length is over the limit without
    // pointing outside the string. Sealing reports failure as 0.
    EXPECT_EQ(device_name_seal(account, device, longest.data(), longest.size() + 1, box, sizeof box), 0u);
    EXPECT_EQ(device_name_seal(account, device, "", 0, box, sizeof box), 0u);
}

}  // namespace
