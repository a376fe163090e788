/* What changed shows where the user is, against the protocol test server:
 * a vanish-timer change made in the chat's header reaches the peer as a
 * notice in its history, and a peer's change reaches the open chat (its
 * notice, and the header's timer asked again); "Backing up…" goes once the
 * backup ended, also on another screen; a notice stays on the screen that raised it and fades. */
#include <string>

#include "backup.h"
#include "chat_frame_internal.h"
#include "conv_actions.h"
#include "home_screen.h"
#include "screen_table.h"
#include "signin_support.h"
#include "voice.h"

namespace screenstest {
namespace {

class ChangeNoticesTest : public SigninTest {
protected:
    /* usera's direct chat with userb, started in the window and open. */
    void chat_with_b(uint8_t conv[16]) {
        ASSERT_NO_FATAL_FAILURE(make_account("userb"));
        q_gui_textarea_set_text(app_.gui, roster_of(&app_)->roster_name_field, "userb");
        roster_new_chat(&app_);
        ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
        app_.open_conv.to(conv);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(others_.back(), conv) == 2; }));
    }

    /* The newest message of conv held by c is a notice reading text. */
    static bool newest_notice(kestrune_client *c, const uint8_t conv[16], const char *text) {
        const uint32_t n = kestrune_client_message_count(c, conv);
        ms_msg_view v;
        if (n == 0 || kestrune_client_message_at(c, conv, n - 1, &v) != 0) return false;
        return v.type == CONTENT_NOTICE && std::string(v.text, (size_t)v.text_len) == text;
    }
};

TEST(VanishNoticeText, EachKindOfTimer) {
    const struct {
        uint32_t days;
        const char *want;
    } cases[] = {
        {0, "Messages no longer vanish."},          {1, "Messages now vanish after 1 day."},
        {7, "Messages now vanish after 7 days."},   {90, "Messages now vanish after 90 days."},
        {365, "Messages now vanish after 1 year."}, {730, "Messages now vanish after 2 years."},
    };
    for (const auto &c : cases) {
        char out[VANISH_NOTICE_SIZE];
        vanish_notice_text(c.days, out);
        EXPECT_STREQ(out, c.want) << c.days;
    }
}

/* usera opens "Vanish: off" in the chat's header and picks 7 days: userb's history gets
 * the notice, as does usera's own. userb then sets 30 days and says so:
 * usera's open chat shows the notice and its header the new timer,
 * without leaving the chat. */
TEST_F(ChangeNoticesTest, VanishTimerChangeReachesBothChats) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(chat_with_b(conv));
    kestrune_client *b = others_.back();
    ASSERT_TRUE(pump_until([&] { return chat_of(&app_)->vanish_known != 0; }));
    EXPECT_EQ(chat_of(&app_)->vanish_days, 0u);

    chat_header_geom hb;
    chat_header_of(&app_, &hb);
    const ui_rect vanish = hb.actions[CHAT_BUTTON_VANISH];
    click_at(vanish.x + vanish.w / 2, vanish.y + vanish.h / 2);
    ui_rect seven_days;
    ASSERT_EQ(chat_vanish_choice_rect(&app_, 1, &seven_days), 1);
    click_at(seven_days.x + seven_days.w / 2, seven_days.y + seven_days.h / 2);
    ASSERT_TRUE(pump_until([&] { return chat_of(&app_)->vanish_known && chat_of(&app_)->vanish_days == 7; }));
    const char *seven = "Messages now vanish after 7 days.";
    ASSERT_TRUE(pump_until([&] { return newest_notice(b, conv, seven); })) << "the peer's history";
    EXPECT_TRUE(newest_notice(app_.client, conv, seven)) << "the own history";

    /* The peer's change, as its window makes it. */
    ASSERT_EQ(kestrune_client_set_vanish_timer(b, conv, 30), 0);
    const char *thirty = "Messages now vanish after 30 days.";
    ASSERT_EQ(kestrune_client_send_notice(b, conv, thirty), 0);
    ASSERT_TRUE(pump_until([&] { return newest_notice(app_.client, conv, thirty); }));
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    ASSERT_TRUE(pump_until([&] { return chat_of(&app_)->vanish_known && chat_of(&app_)->vanish_days == 30; }))
        << "the header still says " << chat_of(&app_)->vanish_days;
}

/* "Back up now": "Backing up…" while it runs, gone once it ended; so is
 * the direct-message switch's line, on the screen shown when it ends. */
TEST_F(ChangeNoticesTest, BackingUpClearsWhenTheBackupEnds) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    auto status = [&] {
        kestrune_backup_status st;
        kestrune_client_backup_status(app_.client, &st);
        return st;
    };
    ASSERT_TRUE(pump_until([&] { return status().escrow_verified != 0; }));
    backup_open(&app_, 0);
    ASSERT_TRUE(pump_until([&] {
        const Q_GUI_WIDGET *w = q_gui_get_widget(app_.gui, backup_of(&app_)->backup_now_button);
        return w && w->visible;
    }));
    const uint64_t before = status().last_backup_ms;
    click(backup_of(&app_)->backup_now_button);
    EXPECT_STREQ(app_.status_text, "Backing up…");
    ASSERT_TRUE(pump_until([&] { return status().last_backup_ms != before && !status().busy; }));
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "");
    EXPECT_EQ(app_.screen, SCREEN_BACKUP);

    /* The direct-message switch's backup, left for the home screen before
     * it ends: its line goes there too. */
    const uint64_t second = status().last_backup_ms;
    click(backup_of(&app_)->backup_dm_button);
    EXPECT_STREQ(app_.status_text, "Backing up with direct messages…");
    app_back(&app_);
    ASSERT_EQ(app_.screen, SCREEN_ROSTER);
    ASSERT_TRUE(pump_until([&] { return status().last_backup_ms != second && !status().busy; }));
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "");
    EXPECT_EQ(status().include_dms, 1u);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
}

/* "Audio is unavailable on this device." shows on the chat that raised it,
 * fades after a few seconds, and does not follow the user home. */
TEST_F(ChangeNoticesTest, ANoticeStaysOnItsScreenAndFades) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(chat_with_b(conv));
    app_.audio_ok = 0;
    voice_record_toggle(&app_);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, VOICE_NO_AUDIO_TEXT);
    q_gui_clock_pin(kTestNow + STATUS_NOTICE_SECONDS / 2);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, VOICE_NO_AUDIO_TEXT) << "still there a moment later";
    q_gui_clock_pin(kTestNow + STATUS_NOTICE_SECONDS + 1);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "") << "faded";

    voice_record_toggle(&app_);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, VOICE_NO_AUDIO_TEXT);
    key(ALLEGRO_KEY_ESCAPE);
    app_frame(&app_);
    EXPECT_NE(app_.screen, SCREEN_CHAT);
    EXPECT_STREQ(app_.status_text, "") << "left behind on the chat";

    /* A status line that is no notice stays. */
    status_set(&app_, STATUS_ERROR, "Not connected.");
    q_gui_clock_pin(kTestNow + 100);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "Not connected.");
}

}  // namespace
}  // namespace screenstest
