/*
 * Checks how host, port and account names typed by a user become directory names, file paths and
 * login labels. Names are reduced to a restricted set of characters, and a suffix keeps apart
 * inputs that would otherwise end up the same. The path tests also run the mapping backwards, from
 * a pin path to the login preferences and from a legacy pin name to its host and port. The login
 * tests cover the trimming, lowering and default port that give an address one spelling.
 */
#include "datadir.h"

#include <gtest/gtest.h>

#include <string>

#include "q_digest.h"
#include "test_support.h"

namespace {

std::string server_dir(const std::string &host, const std::string &port) {
    char out[256];
    // A refusal becomes a marker string, so one string comparison covers both outcomes.
    if (datadir_server_dirname(host.c_str(), port.c_str(), out, sizeof out) != 0) return "<fail>";
    return out;
}

// Computes the expected suffix independently: the first 4 bytes of the hash as 8 hex digits. The
// host has to be lowered by the caller.
std::string check_of(const std::string &host_lowered, const std::string &port) {
    // The zero byte keeps host and port apart, so "a1" with "1" and "a" with "11" hash
    // differently. It is built by count because a "\0" literal would append nothing.
    std::string in = host_lowered + std::string(1, '\0') + port;
    uint8_t d[64];
    q_digest_blake2b512(in.data(), in.size(), d);
    return testsupport::to_hex(d, 4);
}

TEST(DataDir, ServerDirectoryNames) {
    EXPECT_EQ(server_dir("Chat.Example.org", "7420"), "chat.example.org_7420_" + check_of("chat.example.org", "7420"));
    EXPECT_EQ(server_dir("CHAT.example.org", "7420"), server_dir("chat.EXAMPLE.org", "7420"));
    std::string a = server_dir("my host", "7420"), b = server_dir("my_host", "7420");
    // 13 bytes cover "my_host_7420_", everything before the check.
    EXPECT_EQ(a.substr(0, 13), b.substr(0, 13));
    EXPECT_NE(a, b) << "hosts that sanitise alike differ in their check";
    // Hosts of this kind leave no usable name, so "server" stands in; "server_1_" is 9 bytes.
    for (const char *dots : {".", "...", ""})
        EXPECT_EQ(server_dir(dots, "1").substr(0, 9), "server_1_") << dots;
    // The visible host part is cut to 48 bytes, but the check is taken over all 60, so long hosts
    // with the same beginning still differ.
    std::string host60(60, 'h');
    std::string name = server_dir(host60, "443");
    EXPECT_EQ(name, std::string(48, 'h') + "_443_" + check_of(host60, "443"));
    /* Hosts that would name another directory and ports that are not ports. */
    for (auto [h, p] :
         {std::pair{"a/b", "1"}, {"a\\b", "1"}, {"..", "0"}, {"x", "65536"}, {"x", ""}, {"x", "7a4"}, {"x", "-1"}})
        EXPECT_EQ(server_dir(h, p), "<fail>") << h << ":" << p;
    char small[8];
    EXPECT_EQ(datadir_server_dirname("host", "1", small, sizeof small), -1);
    // On failure the buffer holds an empty string, not half a name.
    EXPECT_EQ(small[0], 0);
}

TEST(DataDir, AccountNamesNeverCollide) {
    char a[64], b[64];
    ASSERT_EQ(datadir_account_dirname("bob_smith", a, sizeof a), 0);
    EXPECT_STREQ(a, "bob_smith") << "names of kept characters are unchanged";
    ASSERT_EQ(datadir_account_dirname("bob.smith", b, sizeof b), 0);
    EXPECT_NE(std::string(a), std::string(b));
    // A name that had to be altered gets a "~" and a suffix, which sets it apart from the account
    // really called bob_smith.
    EXPECT_EQ(std::string(b).substr(0, 10), "bob_smith~");
    ASSERT_EQ(datadir_account_dirname("", a, sizeof a), 0);
    EXPECT_STREQ(a, "account");
    ASSERT_EQ(datadir_account_dirname(nullptr, a, sizeof a), 0);
    EXPECT_STREQ(a, "account");
    ASSERT_EQ(datadir_account_dirname(std::string(40, 'z').c_str(), a, sizeof a), 0);
    EXPECT_EQ(strlen(a), 32u);
    // "account" needs 8 bytes with its terminator, so 7 are too few.
    EXPECT_EQ(datadir_account_dirname("", a, 7), -1);
}

TEST(DataDir, PathsAndTheirInverse) {
    char pin[512], prefs[512], acc[512];
    ASSERT_EQ(datadir_pin_path("/d", "h.org", "7420", pin, sizeof pin), 0);
    EXPECT_EQ(std::string(pin), "/d/servers.d/" + server_dir("h.org", "7420") + "/pin");
    // The last three path components are taken off and replaced: "/d/servers.d/<name>/pin" becomes
    // "/d/loginprefs". The loop below shows that the shape must match exactly, with a non-empty
    // server name and something before servers.d.
    ASSERT_EQ(datadir_loginprefs_from_pin(pin, prefs, sizeof prefs), 0);
    EXPECT_STREQ(prefs, "/d/loginprefs");
    ASSERT_EQ(datadir_account_path("/d", "h.org", "7420", "al", acc, sizeof acc), 0);
    EXPECT_EQ(std::string(acc), "/d/servers.d/" + server_dir("h.org", "7420") + "/al");
    for (const char *bad :
         {"servers.d/x/pin", "/d/servers.d/x/pins", "/d/servers.d//pin", "/d/other/x/pin", "pin", "/servers.d/x/pin"})
        EXPECT_EQ(datadir_loginprefs_from_pin(bad, prefs, sizeof prefs), -1) << bad;

    char name[64], host[32], port[8];
    ASSERT_EQ(datadir_legacy_pin_name("h_o.st", "7420", name, sizeof name), 0);
    EXPECT_STREQ(name, "pin_h_o.st_7420");
    // The port follows the last underscore, so a host may contain underscores itself: this name
    // splits into "h_o.st" and "7420".
    ASSERT_EQ(datadir_parse_legacy_pin_name(name, host, sizeof host, port, sizeof port), 0);
    EXPECT_STREQ(host, "h_o.st");
    EXPECT_STREQ(port, "7420");
    for (const char *bad : {"pin__7420", "pin_h_", "pin_h_74a", "pinh_1", "pin_h"})
        EXPECT_EQ(datadir_parse_legacy_pin_name(bad, host, sizeof host, port, sizeof port), -1) << bad;
}

TEST(Login, HostAndEmailNormalisation) {
    struct Case {
        // A null out marks input that must be refused.
        const char *in, *out;
    };
    // The port 7420 is added when there is none or when nothing follows the colon. Colons inside
    // brackets belong to the IPv6 address, so "[::1]" still gets a port.
    const Case hosts[] = {
        {"  Chat.Example.ORG \t", "chat.example.org:7420"},
        {"host:", "host:7420"},
        {"[::1]", "[::1]:7420"},
        {"[::1]:9000", "[::1]:9000"},
        {"host:443", "host:443"},
        {"a@b", nullptr},
        {"in ner", nullptr},
        {"", nullptr},
        {"host:99999", nullptr},
        {"evil/../x", nullptr},
    };
    for (const Case &c : hosts) {
        char out[128];
        int rc = login_host_normalize(c.in, out, sizeof out);
        EXPECT_EQ(rc, c.out ? 0 : -1) << c.in;
        if (c.out) {
            EXPECT_STREQ(out, c.out);
        }
    }
    std::string longest = std::string(64, 'a') + "@" + std::string(185, 'b') + ".org"; /* 254 bytes */
    // An address needs exactly one @, a name before it and a dot in the domain after it.
    const Case emails[] = {
        {" Al@Example.COM ", "al@example.com"},
        {"@x.org", nullptr},
        {"al@", nullptr},
        {"al@example", nullptr},
        {"a@b@c.org", nullptr},
        {"a l@x.org", nullptr},
    };
    for (const Case &c : emails) {
        char out[300];
        int rc = login_email_normalize(c.in, out, sizeof out);
        EXPECT_EQ(rc, c.out ? 0 : -1) << c.in;
        if (c.out) {
            EXPECT_STREQ(out, c.out);
        }
    }
    char out[300];
    EXPECT_EQ(login_email_normalize(longest.c_str(), out, sizeof out), 0);
    // 255 bytes is one over the accepted length.
    EXPECT_EQ(login_email_normalize((longest + "x").c_str(), out, sizeof out), -1);
}

TEST(Login, LabelRoundTrip) {
    char label[400], user[64], server[128];
    ASSERT_EQ(login_recovery_label(" Alice ", "Chat.org", label, sizeof label), 0);
    EXPECT_STREQ(label, "recovery \xc2\xb7 alice@chat.org:7420");
    // The result tells the kinds apart: 2 for a recovery label, 1 for a plain address, 0 for text
    // that is neither.
    EXPECT_EQ(login_address_parse(label, user, sizeof user, server, sizeof server), 2);
    EXPECT_STREQ(user, "alice");
    EXPECT_STREQ(server, "chat.org:7420");
    EXPECT_EQ(login_address_parse("bob", user, sizeof user, server, sizeof server), 1);
    EXPECT_STREQ(user, "bob");
    EXPECT_STREQ(server, "");
    ASSERT_EQ(login_address_format("x@mail.org", "h:1", label, sizeof label), 0);
    EXPECT_STREQ(label, "x@mail.org@h:1");
    // The last @ is the separator, so an e-mail address can serve as the user name.
    EXPECT_EQ(login_address_parse(label, user, sizeof user, server, sizeof server), 1);
    EXPECT_STREQ(user, "x@mail.org");
    EXPECT_STREQ(server, "h:1");
    EXPECT_EQ(login_address_parse("b!d@h", user, sizeof user, server, sizeof server), 0);
    EXPECT_STREQ(user, "");
    // The prefix alone fills 12 bytes, since the middle dot takes two, which leaves no room for
    // the name.
    EXPECT_EQ(login_recovery_label("bob", "", label, 12), -1);
    ASSERT_EQ(login_address_format("bob", " \t", label, sizeof label), 0);
    EXPECT_STREQ(label, "bob");
}

}  // namespace
