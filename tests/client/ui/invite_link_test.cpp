/* Invite links: the format, a table of texts the parser takes or refuses,
 * and a refused text leaving the token untouched. */
#include "invite_link.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// The sixteen bytes all differ, so a lost, repeated or swapped byte changes the comparison. kHex
// below is the same token in lower-case hex, two digits a byte, and must change with it.
const uint8_t kToken[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const std::string kHex = "00112233445566778899aabbccddeeff";

TEST(InviteLink, Format) {
    char out[128];
    ASSERT_EQ(0, invite_link_format("chat.example.org", "7420", kToken, out, sizeof out));
    EXPECT_STREQ(out, ("kestrune://chat.example.org:7420/join/" + kHex).c_str());

    // The link for host h and port 1 has 20 characters before the 32 digits, so with the
    // terminator it needs 53 bytes: 53 is taken, 52 is refused.
    const size_t exact = strlen("kestrune://h:1/join/") + 32 + 1;
    EXPECT_EQ(0, invite_link_format("h", "1", kToken, out, exact));
    EXPECT_EQ(-1, invite_link_format("h", "1", kToken, out, exact - 1));
    // The call before the refused one left a whole link in out, so an empty string here proves
    // that the refusal cleared it.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(-1, invite_link_format(nullptr, "1", kToken, out, sizeof out));
    EXPECT_EQ(-1, invite_link_format("h", nullptr, kToken, out, sizeof out));
    EXPECT_EQ(-1, invite_link_format("h", "1", nullptr, out, sizeof out));
    EXPECT_EQ(-1, invite_link_format("h", "1", kToken, nullptr, sizeof out));
    EXPECT_EQ(-1, invite_link_format("h", "1", kToken, out, 0));
}

TEST(InviteLink, ParseTable) {
    std::string upper = kHex;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    // Whatever stands before /join/ is not checked, and a bare token will do. After the digits one
    // slash and blanks may follow; 31 digits, 33 digits or a blank before them are refused.
    struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"kestrune://chat.example.org:7420/join/" + kHex, true},
        {"kestrune://h:1/join/" + kHex + "/", true},
        {"kestrune://h:1/join/" + kHex + "/ \r\n\t", true},
        {" \t\r\n" + kHex + " \r\n", true},
        {kHex, true},
        {upper, true},
        {"https://elsewhere.test/any/path/join/" + kHex, true},
        {"no scheme at all /join/" + kHex, true},
        {"/join/" + kHex + "/join/ffff", false},
        {"kestrune://h:1/join/" + kHex + "0", false},
        {"kestrune://h:1/join/" + kHex + "?", false},
        {"kestrune://h:1/join/" + kHex.substr(1), false},
        {"kestrune://h:1/join/ " + kHex, false},
        {"kestrune://h:1/" + kHex, false},
        {kHex.substr(0, 31) + "g", false},
        {"x" + kHex, false},
        {"", false},
        {"   ", false},
    };
    for (const auto &c : cases) {
        uint8_t token[16];
        // No byte of kToken is 0x5a, so even a partial write by a refused parse shows in the loop
        // below.
        memset(token, 0x5a, sizeof token);
        EXPECT_EQ(c.ok ? 0 : -1, invite_link_parse(c.text.c_str(), token)) << c.text;
        if (c.ok) {
            EXPECT_EQ(0, memcmp(token, kToken, 16)) << c.text;
        } else {
            for (uint8_t b : token)
                ASSERT_EQ(0x5a, b) << c.text;
        }
    }
    uint8_t token[16];
    EXPECT_EQ(-1, invite_link_parse(nullptr, token));
    EXPECT_EQ(-1, invite_link_parse(kHex.c_str(), nullptr));
}

// The colons and brackets of an IPv6 host must not confuse the way back from link to token.
TEST(InviteLink, FormatThenParse) {
    char out[128];
    ASSERT_EQ(0, invite_link_format("[::1]", "7421", kToken, out, sizeof out));
    uint8_t token[16] = {0};
    ASSERT_EQ(0, invite_link_parse(out, token));
    EXPECT_EQ(0, memcmp(token, kToken, 16));
}

}  // namespace
