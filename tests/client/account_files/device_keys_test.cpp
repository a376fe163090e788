/*
 * Tests the life of a device's key set: generating it, storing it encrypted under a password,
 * loading, rewriting and wiping it. Beside the key file lie a checksum file, which tells damage
 * from a wrong password, and a .pub file with the two public keys. The server pin tests cover a
 * separate small file that remembers a server's key from first contact. Most tests use a fixture
 * that lowers the scrypt cost for speed, and the last one runs without it at the real cost. Error
 * codes are checked closely, because they are what tells a missing file from a wrong password.
 */
#include "device_keys.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "account_keys.h"
#include "test_support.h"

using testsupport::TempDir;

namespace {

// The fields are the scrypt parameters N, r and p. Memory use is about 128*N*r bytes: 2 MiB for
// this set and 32 MiB for the real one below.
const crypto_scrypt_params kLowCost = {16384, 1, 1};
const crypto_scrypt_params kRealCost = {32768, 8, 1};

// The cost is set by a call that takes no key object, so it outlives a single test. TearDown puts
// the real cost back, which the test outside this fixture depends on. The temporary directory is a
// member, and googletest builds a new fixture object for each test, so files are not shared.
class DeviceKeys : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(devkeys_set_scrypt_cost(&kLowCost), 0); }
    void TearDown() override { devkeys_set_scrypt_cost(&kRealCost); }
    TempDir dir;
};

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

TEST_F(DeviceKeys, GenerateSignsAndWipes) {
    device_keys *dk = devkeys_new();
    ASSERT_NE(dk, nullptr);
    uint8_t seed[32];
    memset(seed, 0x21, 32);
    // With a given seed the identity is reproducible, so its public key can be derived separately
    // and compared.
    ASSERT_EQ(devkeys_generate(seed, dk), 0);
    uint8_t pub[32];
    ASSERT_EQ(crypto_ed25519_public(seed, pub), 0);
    EXPECT_EQ(memcmp(dk->identity_pub, pub, 32), 0);
    // The identity key signs both other public keys, which ties them to this device.
    EXPECT_EQ(device_keys_verify(dk->identity_pub, dk->dh_pub, dk->sign_pub, dk->identity_sig), 0);
    EXPECT_EQ(dk->has_recovery_key, 0);

    // Generation leaves the recovery key unset, so it is filled in by hand to give the wipe
    // something to clear.
    dk->has_recovery_key = 1;
    memset(dk->recovery_key, 0x99, 32);
    uint8_t dh_pub[32];
    // Copied before the wipe, since comparing the field with itself afterwards would prove
    // nothing.
    memcpy(dh_pub, dk->dh_pub, 32);
    devkeys_wipe(dk);
    EXPECT_TRUE(all_zero(dk->identity_seed, 32));
    EXPECT_TRUE(all_zero(dk->dh_priv, 32));
    EXPECT_TRUE(all_zero(dk->sign_seed, 32));
    EXPECT_TRUE(all_zero(dk->recovery_key, 32));
    EXPECT_EQ(dk->has_recovery_key, 0);
    EXPECT_EQ(memcmp(dk->dh_pub, dh_pub, 32), 0) << "public keys stay";
    devkeys_wipe(nullptr);
    EXPECT_EQ(devkeys_generate(nullptr, nullptr), CRYPTO_BADARG);
    devkeys_free(dk);
}

TEST_F(DeviceKeys, CreateLoadRewrite) {
    std::string path = dir.file("device.key");
    device_keys *dk = devkeys_new(), *back = devkeys_new();
    ASSERT_EQ(devkeys_create(path.c_str(), "pw", dk), 0);
    dk->has_recovery_key = 1;
    memset(dk->recovery_key, 0x77, 32);
    // An empty password is refused before the file changes; the rewrite with a real password
    // follows.
    EXPECT_EQ(devkeys_rewrite_file(path.c_str(), "", dk), CRYPTO_BADARG);
    ASSERT_EQ(devkeys_rewrite_file(path.c_str(), "new pw", dk), 0);
    // 297 bytes of plaintext plus 66 bytes that the file format adds.
    EXPECT_EQ(testsupport::read_file(path).size(), 363u);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_FALSE(testsupport::file_exists(path + ".tmp"));

    // The rewrite replaced the password, so the old one no longer opens the file.
    EXPECT_EQ(devkeys_load(path.c_str(), "pw", back), CRYPTO_AUTH);
    EXPECT_TRUE(all_zero(back->identity_seed, 32)) << "nothing received";
    ASSERT_EQ(devkeys_load(path.c_str(), "new pw", back), 0);
    // Compares the whole struct, so the recovery key added before the rewrite must come back as
    // well.
    EXPECT_EQ(memcmp(back, dk, sizeof(device_keys)), 0);
    // A missing file has a different code from a wrong password, so a caller can tell the two
    // apart.
    EXPECT_EQ(devkeys_load(dir.file("absent").c_str(), "pw", back), CRYPTO_ERR);
    EXPECT_EQ(devkeys_load(path.c_str(), nullptr, back), CRYPTO_BADARG);
    // The file exists by now, and creating does not replace it.
    EXPECT_EQ(devkeys_create(path.c_str(), "pw", dk), CRYPTO_BADARG);
    devkeys_free(dk);
    devkeys_free(back);
}

/* The checksum beside the key file tells damage from a wrong password:
 * a file written here matches it, across rewrites and a rewrite cut short
 * (both sums listed); four flipped bytes do not; a file from before
 * checksums were kept cannot tell until one is noted for it. */
TEST_F(DeviceKeys, ChecksumTellsDamageFromAWrongPassword) {
    std::string path = dir.file("device.key"), sums = path + DEVKEYS_SUM_SUFFIX;
    device_keys *dk = devkeys_new();
    ASSERT_EQ(devkeys_create(path.c_str(), "pw", dk), 0);
    EXPECT_EQ(devkeys_file_intact(path.c_str(), nullptr), 1);
    const std::string first = testsupport::read_file(path);
    ASSERT_EQ(devkeys_rewrite_file(path.c_str(), "new pw", dk), 0);
    EXPECT_EQ(devkeys_file_intact(path.c_str(), nullptr), 1);
    EXPECT_EQ(testsupport::read_file(sums).size(), 64u) << "the new sum alone once the file is in";
    /* a stop between the sums and the file: the old file still matches */
    const std::string second = testsupport::read_file(path), one_sum = testsupport::read_file(sums);
    testsupport::write_file(path, first);
    // The sums file lists only the second version, so the first one, put back by hand, does not
    // match.
    EXPECT_EQ(devkeys_file_intact(path.c_str(), nullptr), 0);
    ASSERT_EQ(devkeys_rewrite_file(path.c_str(), "pw", dk), 0);
    const std::string third_sum = testsupport::read_file(sums);
    // Imitates an interrupted rewrite: the list names the third and second versions while the file
    // still holds the second. One matching entry is enough.
    testsupport::write_file(sums, third_sum + one_sum);
    testsupport::write_file(path, second);
    EXPECT_EQ(devkeys_file_intact(path.c_str(), nullptr), 1);
    /* a pending file's sum vouches for it once it moved in */
    std::string pending = path + ".pending";
    // Rewriting works on a path that does not exist yet and leaves a sum beside the new file.
    ASSERT_EQ(devkeys_rewrite_file(pending.c_str(), "other", dk), 0);
    testsupport::write_file(path, testsupport::read_file(pending));
    // The file's own list does not know these bytes; only the pending file's sum, passed in the
    // next call, does.
    EXPECT_EQ(devkeys_file_intact(path.c_str(), nullptr), 0);
    EXPECT_EQ(devkeys_file_intact(path.c_str(), pending.c_str()), 1);

    std::string b = testsupport::read_file(path);
    // XOR with a non-zero value changes each byte for certain, whatever it held before.
    for (size_t i = 80; i < 84; i++)
        b[i] = (char)(b[i] ^ 0x5a);
    testsupport::write_file(path, b);
    EXPECT_EQ(devkeys_file_intact(path.c_str(), pending.c_str()), 0) << "four flipped bytes";
    device_keys *back = devkeys_new();
    // The password is the right one, yet the result is the same as for a wrong one. This is why
    // the checksum is kept.
    EXPECT_EQ(devkeys_load(path.c_str(), "other", back), CRYPTO_AUTH) << "the file alone cannot tell";

    ASSERT_EQ(unlink(sums.c_str()), 0);
    ASSERT_EQ(unlink((pending + DEVKEYS_SUM_SUFFIX).c_str()), 0);
    // With both sums files gone the answer is -1, unknown, which is distinct from 0 for a
    // mismatch.
    EXPECT_EQ(devkeys_file_intact(path.c_str(), pending.c_str()), -1) << "nothing to tell by";
    // Noting a sum records the file as it is now. These bytes are still the damaged ones and count
    // as intact afterwards, so a noted sum only vouches for changes made later.
    EXPECT_EQ(devkeys_note_sum(path.c_str()), 0);
    EXPECT_EQ(devkeys_file_intact(path.c_str(), nullptr), 1);
    EXPECT_EQ(devkeys_file_intact(dir.file("absent").c_str(), nullptr), -1);
    devkeys_free(dk);
    devkeys_free(back);
}

TEST_F(DeviceKeys, PlaintextVersionTable) {
    device_keys *dk = devkeys_new();
    // A null seed is allowed here and means fresh keys.
    ASSERT_EQ(devkeys_generate(nullptr, dk), 0);
    uint8_t v2[DEVKEYS_PLAINTEXT_V2];
    dk->has_recovery_key = 1;
    memset(dk->recovery_key, 0x66, 32);
    devkeys_serialize(dk, v2);
    // The version is a four-byte little-endian number after a four-byte tag.
    EXPECT_EQ(memcmp(v2 + 4, "\x02\0\0\0", 4), 0);

    // Version 1 has exactly 264 bytes. Version 2 adds a flag byte and a 32-byte recovery key,
    // which makes 297. A version paired with the other one's length is refused, as is an unknown
    // version.
    struct Case {
        const char *what;
        uint8_t version;
        size_t len;
        int flag;     /* flag byte at 264 (v2 only), -1 leave */
        int expect;   /* result */
        int recovery; /* expected has_recovery_key */
    } cases[] = {
        {"v2 297 with recovery", 2, 297, 1, 0, 1},
        {"v2 297 flag 2", 2, 297, 2, 0, 0},
        {"v2 297 flag 0", 2, 297, 0, 0, 0},
        {"v1 264", 1, 264, -1, 0, 0},
        {"v2 264", 2, 264, -1, -3, 0},
        {"v1 297", 1, 297, 1, -3, 0},
        {"v3 297", 3, 297, 1, -3, 0},
        {"263 bytes", 1, 263, -1, -3, 0},
    };
    std::string path = dir.file("table.key");
    for (const Case &c : cases) {
        // Each case cuts the same serialised keys to length and then patches the version and flag
        // bytes.
        std::vector<uint8_t> plain(v2, v2 + c.len);
        plain[4] = c.version;
        if (c.flag >= 0 && c.len > 264) plain[264] = (uint8_t)c.flag;
        // Encrypts the bytes as given, without the checks of the devkeys layer, so malformed
        // plaintext can reach the loader. The same path is written again for every case.
        ASSERT_EQ(keyfile_write(path.c_str(), "pw", plain.data(), plain.size(), &kLowCost), 0);
        device_keys *out = devkeys_new();
        EXPECT_EQ(devkeys_load(path.c_str(), "pw", out), c.expect) << c.what;
        if (c.expect == 0) {
            EXPECT_EQ(memcmp(out->identity_sig, dk->identity_sig, 64), 0) << c.what;
            EXPECT_EQ(out->has_recovery_key, c.recovery) << c.what;
            // Only a flag of 1 counts. With 0 or 2 the bytes after it still hold 0x66, but the
            // loaded key must stay zero.
            EXPECT_EQ(out->recovery_key[0], c.recovery ? 0x66 : 0) << c.what;
        }
        devkeys_free(out);
    }
    std::vector<uint8_t> foreign(v2, v2 + 297);
    foreign[0] = 'X';
    ASSERT_EQ(keyfile_write(path.c_str(), "pw", foreign.data(), foreign.size(), &kLowCost), 0);
    device_keys *out = devkeys_new();
    // The password fits and decryption succeeds, so a wrong tag is reported as bad input and not
    // as a failed login.
    EXPECT_EQ(devkeys_load(path.c_str(), "pw", out), CRYPTO_BADARG);
    devkeys_free(out);
    devkeys_free(dk);
}

TEST_F(DeviceKeys, CreateNeverOverwrites) {
    device_keys *dk = devkeys_new();
    ASSERT_EQ(devkeys_generate(nullptr, dk), 0);
    std::string path = dir.file("existing.key");
    testsupport::write_file(path, "precious");
    EXPECT_EQ(devkeys_create_file(path.c_str(), "pw", dk), CRYPTO_BADARG);
    EXPECT_EQ(testsupport::read_file(path), "precious");

    /* Unreadable: no read permission, or a directory we cannot search. */
    if (geteuid() != 0) {
        // Root ignores file modes, so this part runs for ordinary users only.
        chmod(path.c_str(), 0);
        EXPECT_EQ(devkeys_create_file(path.c_str(), "pw", dk), CRYPTO_BADARG);
        // The mode has to be restored before the test can read the contents back.
        chmod(path.c_str(), 0600);
        EXPECT_EQ(testsupport::read_file(path), "precious");
        std::string sub = dir.file("closed");
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        testsupport::write_file(sub + "/k", "inside");
        chmod(sub.c_str(), 0);
        EXPECT_EQ(devkeys_create_file((sub + "/k").c_str(), "pw", dk), CRYPTO_BADARG);
        // Opened again so that the file inside can be read.
        chmod(sub.c_str(), 0700);
        EXPECT_EQ(testsupport::read_file(sub + "/k"), "inside");
    }
    /* Cannot even tell whether it exists (a link loop above it): refused too. */
    ASSERT_EQ(symlink(dir.file("loop").c_str(), dir.file("loop").c_str()), 0);
    // The link points at itself, so resolving any path through it fails with a loop error and not
    // with "does not exist".
    EXPECT_EQ(devkeys_create_file(dir.file("loop/k").c_str(), "pw", dk), CRYPTO_BADARG);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("dangling.key").c_str()), 0);
    // The link's target is absent, so following it would create a file somewhere else; the next
    // check shows that none appeared.
    EXPECT_EQ(devkeys_create_file(dir.file("dangling.key").c_str(), "pw", dk), CRYPTO_BADARG);
    EXPECT_FALSE(testsupport::file_exists(dir.file("elsewhere")));

    std::string fresh = dir.file("fresh.key");
    ASSERT_EQ(devkeys_create_file(fresh.c_str(), "pw", dk), 0);
    struct stat sb;
    ASSERT_EQ(stat(fresh.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(devkeys_create_file(fresh.c_str(), "pw", dk), CRYPTO_BADARG);
    devkeys_free(dk);
}

TEST_F(DeviceKeys, PublicKeyFile) {
    device_keys *dk = devkeys_new();
    ASSERT_EQ(devkeys_generate(nullptr, dk), 0);
    std::string path = dir.file("device.key");
    ASSERT_EQ(devkeys_write_pub(path.c_str(), dk), 0);
    uint8_t dh[32], sign[32];
    ASSERT_EQ(devkeys_read_pub(path.c_str(), dh, sign), 0);
    EXPECT_EQ(memcmp(dh, dk->dh_pub, 32), 0);
    EXPECT_EQ(memcmp(sign, dk->sign_pub, 32), 0);
    std::string pub = testsupport::read_file(path + ".pub");
    // The file is two keys of 32 bytes with nothing around them, so both 63 and 65 bytes are
    // refused.
    testsupport::write_file(path + ".pub", pub.substr(0, 63));
    EXPECT_EQ(devkeys_read_pub(path.c_str(), dh, sign), -1);
    testsupport::write_file(path + ".pub", pub + "x");
    EXPECT_EQ(devkeys_read_pub(path.c_str(), dh, sign), -1);
    // The path comes to 1020 bytes, and adding ".pub" brings it to 1024.
    std::string long_path = dir.path() + "/" + std::string(1020 - dir.path().size() - 1, 'x');
    EXPECT_EQ(devkeys_write_pub(long_path.c_str(), dk), -1);
    devkeys_free(dk);
}

/* The public keys are stated again at every sign-in: the same keys leave
 * the file as it was (the same file, not a copy put in its place), other
 * keys, or a file that holds anything else, are written. */
TEST_F(DeviceKeys, PublicKeyFileWrittenOnlyWhenItDiffers) {
    device_keys *a = devkeys_new(), *b = devkeys_new();
    ASSERT_EQ(devkeys_generate(nullptr, a), 0);
    ASSERT_EQ(devkeys_generate(nullptr, b), 0);
    const std::string path = dir.file("device.key"), pub = path + ".pub";
    // A file replaced by renaming gets another inode, so an equal number shows the old one was
    // left in place. 0 stands for a missing file.
    const auto inode = [&] {
        struct stat st;
        return stat(pub.c_str(), &st) == 0 ? st.st_ino : (ino_t)0;
    };
    const auto holds = [&](const device_keys *k) {
        uint8_t dh[32], sign[32];
        return devkeys_read_pub(path.c_str(), dh, sign) == 0 && memcmp(dh, k->dh_pub, 32) == 0 &&
               memcmp(sign, k->sign_pub, 32) == 0;
    };
    ASSERT_EQ(devkeys_write_pub(path.c_str(), a), 0);
    const ino_t first = inode();
    ASSERT_EQ(devkeys_write_pub(path.c_str(), a), 0);
    EXPECT_EQ(inode(), first) << "the same keys were written again";
    EXPECT_TRUE(holds(a));
    const std::string a_bytes = testsupport::read_file(pub);
    // The rows run in order on one file. The first finds a's keys there and must end with b's; the
    // others set their own starting bytes and must end with a's.
    struct Case {
        const char *what;
        std::string before; /* the file's bytes first; "-" keeps what is there */
        const device_keys *keys;
    } cases[] = {
        {"other keys", "-", b},
        {"these keys and a byte more", a_bytes + "x", a},
        {"these keys cut short", a_bytes.substr(0, 63), a},
        {"an empty file", "", a},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before != "-") testsupport::write_file(pub, c.before);
        ASSERT_EQ(devkeys_write_pub(path.c_str(), c.keys), 0);
        EXPECT_TRUE(holds(c.keys));
    }
    devkeys_free(a);
    devkeys_free(b);
}

TEST_F(DeviceKeys, ServerPin) {
    std::string pin = dir.file("server.pin");
    uint8_t a[32], b[32];
    memset(a, 0xaa, 32);
    memset(b, 0xbb, 32);
    // First contact stores the key and reports it as new; the second call then compares against
    // the stored file.
    EXPECT_EQ(server_pin_check(pin.c_str(), a), PIN_NEW);
    EXPECT_EQ(server_pin_check(pin.c_str(), a), PIN_SAME);
    EXPECT_EQ(server_pin_check(pin.c_str(), b), PIN_CHANGED);
    // A changed key is reported but does not replace the pin, which still holds the first key.
    EXPECT_EQ(testsupport::read_file(pin), std::string(32, '\xaa'));
    struct stat sb;
    ASSERT_EQ(stat(pin.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    /* A pin cut short, emptied or grown is damaged, and stays as it is. */
    for (size_t n : {31u, 0u, 33u}) {
        testsupport::write_file(pin, std::string(n, '\xaa'));
        EXPECT_EQ(server_pin_check(pin.c_str(), a), PIN_DAMAGED) << n;
        // Damage is not repaired silently: the file keeps its odd length, and the decision is left
        // to the caller.
        EXPECT_EQ(testsupport::read_file(pin).size(), n);
    }

    /* A pin that exists but cannot be read is an error, never a new pin. */
    std::string dpin = dir.file("dir.pin");
    ASSERT_EQ(mkdir(dpin.c_str(), 0700), 0);
    EXPECT_EQ(server_pin_check(dpin.c_str(), a), PIN_ERROR);
    std::string fifo = dir.file("fifo.pin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer turns up, and none ever does here,
    // so the check has to notice the file type or open without waiting.
    EXPECT_EQ(server_pin_check(fifo.c_str(), a), PIN_ERROR) << "and no hang";
    device_keys *dk = devkeys_new();
    EXPECT_EQ(devkeys_load(fifo.c_str(), "pw", dk), CRYPTO_ERR);
    devkeys_free(dk);
    if (geteuid() != 0) {
        std::string locked = dir.file("locked.pin");
        testsupport::write_file(locked, std::string(32, '\x01'));
        chmod(locked.c_str(), 0);
        // Treating an unreadable pin as absent would accept whatever key the server shows next.
        EXPECT_EQ(server_pin_check(locked.c_str(), a), PIN_ERROR);
        chmod(locked.c_str(), 0600);
        EXPECT_EQ(testsupport::read_file(locked), std::string(32, '\x01'));
    }
    EXPECT_EQ(server_pin_check(nullptr, a), PIN_ERROR);
    // Storing is the explicit step that accepts a changed key; after it the second key is the one
    // that matches.
    EXPECT_EQ(server_pin_store(pin.c_str(), b), 0);
    EXPECT_EQ(server_pin_check(pin.c_str(), b), PIN_SAME);
}

// Uses no fixture, so the files are written and read at the cost the client really uses, and the
// header bytes can be checked against it.
TEST(DeviceKeysRealCost, CreateAndLoadAtTheRealCost) {
    TempDir dir;
    std::string path = dir.file("real.key");
    device_keys *dk = devkeys_new(), *back = devkeys_new();
    ASSERT_EQ(devkeys_create(path.c_str(), "password", dk), 0);
    std::string file = testsupport::read_file(path);
    ASSERT_EQ(file.size(), 363u);
    // The lengths are given explicitly because these strings contain zero bytes, where a plain
    // literal would end early.
    EXPECT_EQ(file.substr(0, 6), std::string("VQK1\x01\x01", 6));
    // Three big-endian 32-bit numbers: 0x8000 is 32768, then 8 and 1, the same values as
    // kRealCost.
    EXPECT_EQ(file.substr(6, 12), std::string("\0\0\x80\0\0\0\0\x08\0\0\0\x01", 12));
    ASSERT_EQ(devkeys_load(path.c_str(), "password", back), 0);
    EXPECT_EQ(memcmp(back, dk, sizeof(device_keys)), 0);
    devkeys_free(dk);
    devkeys_free(back);
}

}  // namespace
