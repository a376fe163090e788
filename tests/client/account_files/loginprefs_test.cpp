/*
 * Checks how login preferences are written, read back and defaulted, using real files in a
 * temporary directory. Current files come from loginprefs_write, while older and damaged ones are
 * put together byte by byte with old_file, so the tests depend on the exact field order. Two kinds
 * of bad input are told apart: some make the whole read fail, others cost just the affected fields
 * and the read still returns 0. The last tests cover the recent server list, the flags looked up
 * from a pin path, and id ordering.
 */
#include "loginprefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "crypto_core.h"
#include "test_support.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// link_previews and client_option are 0 because a reader that skipped them would give 1, so a
// round trip that keeps 0 shows they were really read.
loginprefs_rec sample() {
    loginprefs_rec r{};
    strcpy(r.server, "chat.example.org:7420");
    strcpy(r.user, "alice");
    r.remember_me = 1;
    r.remember_password = 1;
    strcpy(r.password, "correct horse battery staple");
    r.link_previews = 0;
    r.share_presence = 1;
    r.client_option = 0;
    strcpy(r.recent[0], "a:1");
    strcpy(r.recent[1], "b:2");
    r.recent_count = 2;
    r.theme = 5;
    r.emoji_style = 1;
    r.auto_sign_in = 1;
    r.signed_out = 0;
    strcpy(r.quick_reaction, "thumbsup");
    return r;
}

/* A file of the given version with empty server and user, no password, and
 * the given bytes after the password flag. */
std::string old_file(int version, const std::string &tail) {
    // The six bytes are the version, remember_me set to 1, remember_password 0, two zero lengths
    // for server and user, and the password flag 0. The explicit length 5 is needed because the
    // literal contains NUL bytes.
    return std::string(1, (char)version) + std::string("\x01\x00\x00\x00\x00", 5) + tail;
}

TEST(LoginPrefs, RoundTripWithSealedPassword) {
    TempDir dir;
    std::string path = dir.file("loginprefs");
    loginprefs_rec w = sample();
    ASSERT_EQ(loginprefs_write(path.c_str(), &w), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string bytes = read_file(path);
    EXPECT_EQ(bytes.find("correct horse"), std::string::npos) << "the password is never in the clear";

    loginprefs_rec r;
    ASSERT_EQ(loginprefs_read(path.c_str(), &r), 0);
    EXPECT_STREQ(r.server, w.server);
    EXPECT_STREQ(r.user, "alice");
    EXPECT_STREQ(r.password, w.password);
    EXPECT_EQ(r.remember_password, 1);
    EXPECT_EQ(r.link_previews, 0);
    EXPECT_EQ(r.client_option, 0);
    EXPECT_EQ(r.recent_count, 2);
    EXPECT_STREQ(r.recent[1], "b:2");
    EXPECT_EQ(r.theme, 5);
    EXPECT_EQ(r.emoji_style, 1);
    EXPECT_EQ(r.auto_sign_in, 1);
    EXPECT_STREQ(r.quick_reaction, "thumbsup");

    /* One changed byte of the sealed password: the password is dropped,
     * everything after the block still applies. */
    size_t sealed_at = 1 + 2 + 1 + strlen(w.server) + 1 + 5 + 1 + 32 + 1;
    bytes[sealed_at + 3] ^= 0x40;
    write_file(path, bytes);
    // r still holds the good password from the first read, so the empty string below shows that
    // the read clears it.
    ASSERT_EQ(loginprefs_read(path.c_str(), &r), 0);
    EXPECT_STREQ(r.password, "");
    EXPECT_EQ(r.remember_password, 0);
    EXPECT_EQ(r.theme, 5);
    EXPECT_STREQ(r.quick_reaction, "thumbsup");
    EXPECT_EQ(r.recent_count, 2);
    loginprefs_wipe(&r);
}

TEST(LoginPrefs, RememberMeOffStoresNoUserAndNoPassword) {
    TempDir dir;
    std::string path = dir.file("p");
    loginprefs_rec w = sample();
    // User and password are still filled in the record, so it is the write that has to leave them
    // out.
    w.remember_me = 0;
    ASSERT_EQ(loginprefs_write(path.c_str(), &w), 0);
    loginprefs_rec r;
    ASSERT_EQ(loginprefs_read(path.c_str(), &r), 0);
    EXPECT_STREQ(r.user, "");
    EXPECT_STREQ(r.password, "");
    EXPECT_EQ(r.remember_me, 0);
    EXPECT_EQ(r.remember_password, 1) << "the stored flag itself is kept";
}

TEST(LoginPrefs, OlderVersions) {
    TempDir dir;
    std::string path = dir.file("p");
    struct Case {
        int version;
        std::string tail;
        int theme, emoji, auto_in;
        const char *quick;
        int link, recent;
    };
    // The literal is split after \x03 because a hex escape takes in every hex digit that follows,
    // and "\x03a" would become the single byte 0x3a. The bytes are one entry, length 3, "a:1".
    const std::string flags3("\x00\x01\x01", 3), recent(
                                                     "\x01\x03"
                                                     "a:1",
                                                     5);
    // A field newer than the file's version keeps its default, so version 1 gives theme -1 and
    // link previews 1. The theme byte depends on the version: 5 reads as -1 in versions 7 and 8
    // but as 5 in version 9, and 0 reads as -1 in version 7 but as 0 in version 8. In the last two
    // rows a zero-length recent entry loses the list and what follows it, while a 33-byte reaction
    // loses just the reaction.
    const Case cases[] = {
        {1, "", -1, 0, 0, "", 1, 0},
        {2, std::string("\x00", 1), -1, 0, 0, "", 0, 0},
        {5, flags3 + recent, -1, 0, 0, "", 0, 1},
        {6, flags3 + recent + std::string("\x03\x01", 2), 3, 1, 0, "", 0, 1},
        {7, flags3 + recent + std::string("\x05\x00\x01\x00", 4), -1, 0, 1, "", 0, 1},
        {7, flags3 + recent + std::string("\x06\x00\x00\x00", 4), 5, 0, 0, "", 0, 1},
        {7, flags3 + recent + std::string("\x00\x00\x00\x00", 4), -1, 0, 0, "", 0, 1},
        {8, flags3 + recent + std::string("\x05\x00\x00\x00\x02ok", 7), -1, 0, 0, "ok", 0, 1},
        {8, flags3 + recent + std::string("\x06\x00\x00\x00\x00", 5), 5, 0, 0, "", 0, 1},
        {8, flags3 + recent + std::string("\x00\x00\x00\x00\x00", 5), 0, 0, 0, "", 0, 1},
        {9, flags3 + recent + std::string("\x05\x00\x00\x00\x00", 5), 5, 0, 0, "", 0, 1},
        {9, flags3 + std::string("\x02\x00", 2) + std::string("\x05\x00\x00\x00\x00", 5), -1, 0, 0, "", 0, 0},
        {8, flags3 + recent + std::string("\x01\x00\x00\x00\x21", 5) + std::string(33, 'q'), 1, 0, 0, "", 0, 1},
    };
    for (const Case &c : cases) {
        write_file(path, old_file(c.version, c.tail));
        loginprefs_rec r;
        ASSERT_EQ(loginprefs_read(path.c_str(), &r), 0) << c.version;
        EXPECT_EQ(r.theme, c.theme) << "version " << c.version << " tail size " << c.tail.size();
        EXPECT_EQ(r.emoji_style, c.emoji);
        EXPECT_EQ(r.auto_sign_in, c.auto_in);
        EXPECT_STREQ(r.quick_reaction, c.quick);
        EXPECT_EQ(r.link_previews, c.link);
        EXPECT_EQ(r.recent_count, c.recent);
    }
}

TEST(LoginPrefs, RefusedFiles) {
    TempDir dir;
    std::string path = dir.file("p");
    loginprefs_rec r;
    EXPECT_EQ(loginprefs_read(path.c_str(), &r), -1) << "missing";
    // The lengths 0x80 and 0x21 announce a server of 128 bytes and a user of 33, and that many
    // bytes do follow. The last file has 6 + 4091 = 4097 bytes, one more than 4 KiB.
    for (const std::string &bad :
         {std::string(), std::string("\x09\x00", 2), old_file(0, ""), old_file(10, ""),
          std::string("\x09\x00\x00\x80", 4) + std::string(200, 'x'),
          std::string("\x09\x01\x00\x00\x21", 5) + std::string(40, 'u'), old_file(9, "") + std::string(4091, 0)}) {
        write_file(path, bad);
        EXPECT_EQ(loginprefs_read(path.c_str(), &r), -1) << bad.size();
    }
    write_file(path, old_file(1, ""));
    EXPECT_EQ(loginprefs_read(path.c_str(), &r), 0) << "6-byte version 1 file";
}

TEST(LoginPrefs, RecentServers) {
    loginprefs_rec r{};
    for (int i = 1; i <= 9; i++)
        loginprefs_remember_recent(&r, ("s" + std::to_string(i)).c_str());
    EXPECT_EQ(r.recent_count, 8);
    EXPECT_STREQ(r.recent[0], "s9");
    EXPECT_STREQ(r.recent[7], "s2") << "the oldest was dropped";
    // s7 is already listed, so it moves to the front and the count stays 8. The entries that stood
    // before it shift down by one, and s6 keeps its place at index 3.
    loginprefs_remember_recent(&r, "s7");
    EXPECT_EQ(r.recent_count, 8);
    EXPECT_STREQ(r.recent[0], "s7");
    EXPECT_STREQ(r.recent[1], "s9");
    EXPECT_STREQ(r.recent[2], "s8");
    EXPECT_STREQ(r.recent[3], "s6");
    loginprefs_remember_recent(&r, "S7");
    EXPECT_STREQ(r.recent[0], "S7") << "case makes a different entry";
    loginprefs_remember_recent(&r, "");
    EXPECT_STREQ(r.recent[0], "S7");
}

TEST(LoginPrefs, FlagsFromThePinPath) {
    TempDir dir;
    mkdir(dir.file("servers.d").c_str(), 0700);
    loginprefs_rec w = sample();
    w.client_option = 0;
    w.share_presence = 0;
    ASSERT_EQ(loginprefs_write(dir.file("loginprefs").c_str(), &w), 0);
    int option = -1, presence = -1;
    // Neither x nor pin exists, so the lookup cannot depend on them. The preferences are found
    // beside servers.d, two levels above the pin.
    EXPECT_EQ(loginprefs_read_flags(dir.file("servers.d/x/pin").c_str(), &option, &presence), 0);
    EXPECT_EQ(option, 0);
    EXPECT_EQ(presence, 0);
    // Both variables hold 0 from the call before, so the 1s below show that a failed lookup writes
    // the defaults.
    EXPECT_EQ(loginprefs_read_flags(dir.file("elsewhere/pin").c_str(), &option, &presence), -1);
    EXPECT_EQ(option, 1);
    EXPECT_EQ(presence, 1);
}

TEST(LoginPrefs, Id16Less) {
    uint8_t a[16] = {0}, b[16] = {0};
    // The arrays differ in the last byte alone, so the comparison has to reach all sixteen.
    b[15] = 1;
    EXPECT_EQ(id16_less(a, b), 1);
    EXPECT_EQ(id16_less(b, a), 0);
    EXPECT_EQ(id16_less(a, a), 0);
    EXPECT_EQ(id16_less(nullptr, a), 0);
}

}  // namespace
