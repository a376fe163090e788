/* Opening links from messages: conversation links open the chat, addresses
 * go to a recording stand-in for xdg-open first on PATH (one argument, no
 * shell), everything else is ignored; the opener is reaped by the poll. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "app_ctx.h"
#include "conv_actions.h"
#include "screen_kit.h"
#include "screens_support.h"
#include "test_support.h"

namespace {

class LinkOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&app_, 0, sizeof app_);
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        log_ = bin_.file("calls");
    }
    // Reaping works on app_, so it comes before the screen states are freed. PATH belongs to the
    // whole process and would otherwise stay changed for later tests.
    void TearDown() override {
        wait_reaped();
        setenv("PATH", old_path_.c_str(), 1);
        app_screen_states_free(&app_);
    }

    void install_stub(int code = 0) { ASSERT_TRUE(screenstest::install_recording_opener(bin_.path(), log_, code)); }
    void wait_reaped() { screenstest::reap_openers(&app_); }

    // A missing record reads as empty, so tests in which the opener never ran can compare with "".
    std::string calls() { return testsupport::file_exists(log_) ? testsupport::read_file(log_) : ""; }

    app_ctx app_;
    testsupport::TempDir bin_;
    std::string log_;
    std::string old_path_;
};

TEST_F(LinkOpenTest, AddressesGoToTheOpenerAsOneArgument) {
    install_stub();
    EXPECT_EQ(link_open(&app_, "http://example.org/a b"), LINK_REFUSED); /* a space: not one address */
    EXPECT_EQ(link_open(&app_, "https://example.org/x?q=1;touch /tmp/p"), LINK_REFUSED);
    /* One opener at a time: two stand-ins at once would interleave their
     * lines in the record. */
    EXPECT_EQ(link_open(&app_, "http://example.org/page"), LINK_OPENED);
    wait_reaped();
    // Without a space the shell characters are accepted; finding them unchanged in the record
    // shows that nothing expanded them.
    EXPECT_EQ(link_open(&app_, "https://example.org/$(id)`x`"), LINK_OPENED);
    wait_reaped();
    // Each line holds the argument count, a bar and the argument. The two refused texts left no
    // line.
    EXPECT_EQ(calls(), "1|http://example.org/page\n1|https://example.org/$(id)`x`\n");
    EXPECT_STREQ(app_.status_text, "");
}

TEST_F(LinkOpenTest, OnlyOpenableAddressesReachTheOpener) {
    install_stub();
    // The prefix has 20 characters, so 1021 letters bring the address to 1041; length is the only
    // thing wrong with it.
    const std::string long_url = "https://example.org/" + std::string(1041 - 20, 'a');
    ASSERT_EQ(long_url.size(), 1041u);
    // The two conversation links fail on upper-case digits and on having 31 digits instead of 32.
    // A leading dash could be taken for an option.
    const char *refused[] = {
        "",
        "kestrune-conv:00112233445566778899AABBCCDDEEFF",
        "kestrune-conv:00112233445566778899aabbccddeef",
        "javascript:alert(1)",
        "file:///etc/passwd",
        "-https://example.org/",
        "--help",
        "https://example.org/\nfile:///etc/passwd",
        "ftp://example.org/",
        long_url.c_str(),
    };
    for (const char *text : refused)
        EXPECT_EQ(link_open(&app_, text), LINK_REFUSED) << text;
    EXPECT_EQ(link_open(&app_, nullptr), LINK_REFUSED);
    wait_reaped();
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
}

TEST_F(LinkOpenTest, ConversationLinkOpensTheChatWithoutTheOpener) {
    install_stub();
    EXPECT_EQ(link_open(&app_, "kestrune-conv:00112233445566778899aabbccddeeff"), LINK_CONV);
    const uint8_t want[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(app_.conv_open, 1);
    EXPECT_TRUE(app_.open_conv.is(want));
    wait_reaped();
    EXPECT_EQ(calls(), "");
}

TEST_F(LinkOpenTest, FailingOrMissingOpenerWarns) {
    install_stub(3);
    // link_open reports only that the child started. Its exit status 3 is learned on reaping, so
    // the warning appears after wait_reaped.
    EXPECT_EQ(link_open(&app_, "https://example.org/"), LINK_OPENED);
    EXPECT_STREQ(app_.status_text, "");
    wait_reaped();
    EXPECT_STREQ(app_.status_text, "Could not open the link.");
    EXPECT_EQ(app_.status_kind, STATUS_WARNING);

    // Clears the first warning, so that the one checked below must come from the second call.
    status_set(&app_, STATUS_INFO, "");
    testsupport::TempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    EXPECT_EQ(link_open(&app_, "https://example.org/"), LINK_START_FAILED);
    EXPECT_STREQ(app_.status_text, "Could not open the link.");
    EXPECT_EQ(app_.status_kind, STATUS_WARNING);
}

TEST(ConvActionsPure, ChannelTitleIsCutOnACharacter) {
    char out[CONV_NAME_MAX + 1];
    const std::string euro = "\xE2\x82\xAC"; /* 3 bytes */
    std::string long_name;
    // Stops at 72 bytes, 24 characters, which is more than the 63 bytes a title keeps.
    while (long_name.size() < 70)
        long_name += euro;
    EXPECT_EQ(channel_title_from_name(long_name.c_str(), out), 1);
    EXPECT_EQ(strlen(out), 63u); /* 21 whole characters */
    const std::string shifted = "a" + long_name;
    EXPECT_EQ(channel_title_from_name(shifted.c_str(), out), 1);
    EXPECT_EQ(strlen(out), 61u); /* "a" and 20 characters: the 21st would split */
    const std::string exact(63, 'x');
    EXPECT_EQ(channel_title_from_name(exact.c_str(), out), 1);
    EXPECT_EQ(std::string(out), exact);
    EXPECT_EQ(channel_title_from_name("", out), 0);
    EXPECT_EQ(channel_title_from_name("   ", out), 0);
    EXPECT_EQ(channel_title_from_name("a\tb", out), 0);
    EXPECT_EQ(channel_title_from_name(nullptr, out), 0);
}

// now is in seconds and the cut-off in milliseconds; a month counts as 30 days. Unknown spans give
// 0, the same as REMOVE_ALL.
TEST(ConvActionsPure, RemovalCutOffs) {
    const int64_t now = 1700000000;
    const struct {
        int span;
        uint64_t cutoff;
    } cases[] = {
        {REMOVE_DAY, 1700000000000ull - 86400000ull},
        {REMOVE_WEEK, 1700000000000ull - 604800000ull},
        {REMOVE_MONTH, 1700000000000ull - 2592000000ull},
        {REMOVE_ALL, 0},
        {99, 0},
        {-1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(member_remove_cutoff(c.span, now), c.cutoff) << c.span;
    // 1000 s is 1000000 ms, less than the month's 2592000000, so a plain unsigned subtraction
    // would wrap to a huge cut-off.
    EXPECT_EQ(member_remove_cutoff(REMOVE_MONTH, 1000), 0u); /* never below the epoch */
}

}  // namespace
