/* The contact screen against the protocol test server: A's safety number
 * is the one B computes, verifying and unverifying, blocking (B's message
 * sent meanwhile is dropped), the session reset and its "Done" period, a
 * group's number without the reset, the notification panel's lines and
 * buttons, and content buttons scrolled under the header. Also the wrapped
 * paragraph's line breaks, and the goldens of a verified and an unverified
 * contact. */
#include <allegro5/allegro_primitives.h>

#include "contact.h"
#include "conv_actions.h"
#include "draw_kit.h"
#include "home_screen.h"
#include "signin_support.h"
#include "theme.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

/* ---- the wrapped paragraph's lines (the built-in font: 8 pixels a
 * character) ---- */

class WrappedText : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(guitest::start_allegro());
        font_ = al_create_builtin_font();
        ASSERT_NE(font_, nullptr);
    }
    void TearDown() override { al_destroy_font(font_); }
    ALLEGRO_FONT *font_ = nullptr;
};

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

TEST_F(WrappedText, LineEnds) {
    const std::string e_acute = "\xC3\xA9";
    const struct {
        std::string text;
        size_t pos;
        float width;
        size_t want;
    } cases[] = {
        {"aaa bbb ccc", 0, 56, 7},                                 /* two words fit exactly, the third does not */
        {"aaa bbb ccc", 7, 56, 11},                                /* the next line: the rest */
        {"aaaaaaaaaaaa bb", 0, 40, 12},                            /* a first word wider than the width stands alone */
        {"  aa bb", 0, 1000, 7},                                   /* leading spaces belong to the line */
        {"aa   ", 0, 1000, 2},                                     /* trailing spaces do not */
        {repeat("a", 600) + " b", 0, 1e9f, 511},                   /* an unbroken run is cut at the buffer */
        {repeat(e_acute, 600), 0, 1e9f, 510},                      /* ... on a character boundary */
        {"a " + repeat("b", 600), 0, 1e9f, 1},                     /* a long word after one: the line ends before it */
        {repeat("a", 300) + " " + repeat("b", 200), 0, 1e9f, 501}, /* 501 bytes still fit the buffer */
        {"abc", 3, 10, 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(draw_wrapped_line_end(font_, c.text.c_str(), c.pos, c.width), c.want)
            << c.text.substr(0, 24) << " at " << c.pos;
    EXPECT_EQ(draw_wrapped_line_end(font_, nullptr, 0, 10), 0u);
}

TEST_F(WrappedText, Heights) {
    const float lh = (float)al_get_font_line_height(font_);
    ALLEGRO_BITMAP *target = al_create_bitmap(200, 200);
    ASSERT_NE(target, nullptr);
    al_set_target_bitmap(target);
    EXPECT_EQ(draw_wrapped_text(font_, 0, 0, 56, 0, 0, 0, ""), 0.0f);
    EXPECT_EQ(draw_wrapped_text(font_, 0, 0, 56, 0, 0, 0, nullptr), 0.0f);
    EXPECT_EQ(draw_wrapped_text(font_, 0, 0, 56, 0, 0, 0, "    "), 0.0f);
    EXPECT_EQ(draw_wrapped_text(font_, 0, 0, 56, 0, 0, 0, "aaa bbb ccc"), 2 * lh);
    EXPECT_EQ(draw_wrapped_text(font_, 0, 0, 56, 0, 0, 0, "aaa      bbb"), 2 * lh)
        << "spaces opening a line are skipped";
    EXPECT_EQ(draw_wrapped_text(font_, 0, 0, 40, 0, 0, 0, "aaaaaaaaaaaa bb"), 2 * lh);
    /* 1,200 bytes of two-byte characters: 510 + 510 + 180. */
    EXPECT_EQ(draw_wrapped_text(font_, 0, 0, 1e9f, 0, 0, 0, repeat("\xC3\xA9", 600).c_str()), 3 * lh);
    EXPECT_EQ(draw_wrapped_text(nullptr, 0, 0, 56, 0, 0, 0, "aaa"), 0.0f);
    al_set_target_backbuffer(nullptr);
    al_destroy_bitmap(target);
}

/* ---- the screen, signed in ---- */

class ContactTest : public SigninTest {
protected:
    void sign_up(std::vector<std::string> args = {}) {
        start_on_server(args);
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
    }

    kestrune_member_entry member_of(kestrune_client *from, const char *name, uint8_t user_id[16] = nullptr,
                                    uint8_t identity[32] = nullptr) {
        kestrune_member_entry m;
        memset(&m, 0, sizeof m);
        EXPECT_EQ(kestrune_client_lookup_user(from, name), 0);
        kestrune_user_record rec;
        memset(&rec, 0, sizeof rec);
        EXPECT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(from, &rec) == 1; }, 10000));
        kestrune_cs_lookup_to_member(&m, &rec);
        if (user_id) memcpy(user_id, rec.user_id.b, 16);
        if (identity) memcpy(identity, rec.identity_key, 32);
        return m;
    }

    /* B opens a direct chat with A; A opens it and then the contact
     * screen. */
    void direct_chat() {
        make_account("userb");
        b_ = others_.back();
        uint8_t a_id[16], a_key[32];
        kestrune_member_entry a = member_of(b_, "usera", a_id, a_key);
        uint8_t key[32];
        for (int i = 0; i < 16; i++)
            conv_[i] = (uint8_t)(0x50 + i);
        memset(key, 0x2d, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(b_, conv_, key, &a, 1), 0);
        ASSERT_EQ(kestrune_client_set_dm_peer(b_, conv_, a_id, a_key), 0);
        ASSERT_TRUE(pump_until([&] {
            return kestrune_client_conv_kind(app_.client, conv_) >= 0 &&
                   kestrune_client_conv_member_count(app_.client, conv_) == 2;
        }));
        chat_open(&app_, conv_, "userb");
        app_.screen = SCREEN_VERIFY;
        app_frame(&app_);
    }

    void click_at(float x, float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }
    void click_rect(const float r[4]) {
        ASSERT_GT(r[3], 0.0f) << "not drawn";
        click_at(r[0] + r[2] / 2, r[1] + r[3] / 2);
    }

    std::string number() {
        char out[VERIFY_NUMBER_SIZE];
        verify_safety_number(&app_, out, sizeof out);
        return out;
    }
    std::string line(int setting) {
        char out[NOTIFY_LINE_SIZE];
        notify_settings_line(&app_, setting, out, sizeof out);
        return out;
    }

    /* The screenshot with the safety number's digits painted over (they
     * come from keys made afresh for every run). */
    ALLEGRO_BITMAP *capture_masked() {
        ALLEGRO_BITMAP *shot = capture();
        if (!shot) return nullptr;
        const float *r = verify_of(&app_)->verify_rects[VERIFY_RECT_NUMBER];
        const float s = app_.ui_scale;
        al_set_target_bitmap(shot);
        al_draw_filled_rectangle(r[0] + 8 * s, r[1] + 8 * s, r[0] + r[2] - 8 * s, r[1] + r[3] - 8 * s,
                                 theme_al_color(theme_slot::panel));
        al_set_target_backbuffer(app_.display);
        return shot;
    }

    bool has_text(kestrune_client *c, const uint8_t conv[16], const char *text) {
        const uint32_t n = kestrune_client_message_count(c, conv);
        for (uint32_t i = 0; i < n; i++) {
            static ms_msg_view m;
            if (kestrune_client_message_at(c, conv, i, &m) == 0 && strcmp(m.text, text) == 0) return true;
        }
        return false;
    }

    kestrune_client *b_ = nullptr;
    uint8_t conv_[16];
};

/* The screen's title names the peer as the chat does, and follows when the
 * peer renames herself while it is shown. */
TEST_F(ContactTest, TitleFollowsThePeersRenames) {
    sign_up();
    direct_chat();
    EXPECT_EQ(label(verify_of(&app_)->verify_title_label), "Contact — userb");
    for (const char *name : {"Bea", "Beatrice"}) {
        ASSERT_EQ(kestrune_client_save_profile(b_, name, ""), 0);
        const std::string want = std::string("Contact — ") + name;
        EXPECT_TRUE(pump_until([&] {
            app_frame(&app_);
            return label(verify_of(&app_)->verify_title_label) == want;
        })) << label(verify_of(&app_)->verify_title_label);
        EXPECT_EQ(app_.screen, SCREEN_VERIFY);
    }
}

/* A's number is the one B computes; verify and unverify through the
 * buttons (goldens of both states); the reset's "Done" lasts 6 s and
 * messages still get through after it. */
TEST_F(ContactTest, PairNumberVerifyAndReset) {
    sign_up();
    direct_chat();
    ASSERT_TRUE(pump_until([&] { return !number().empty(); }));
    char b_number[VERIFY_NUMBER_SIZE];
    ASSERT_EQ(kestrune_client_dm_safety_number(b_, conv_, b_number, sizeof b_number), 0);
    EXPECT_EQ(number(), b_number);
    EXPECT_EQ(strlen(b_number), 71u);
    char out[VERIFY_NUMBER_SIZE];
    EXPECT_EQ(verify_safety_number(&app_, out, sizeof out), VERIFY_NUMBER_PAIR);
    EXPECT_EQ(verify_safety_number(&app_, out, VERIFY_NUMBER_SIZE - 1), VERIFY_NUMBER_NONE);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(label(verify_of(&app_)->verify_title_label), "Contact — userb");

    status_set(&app_, STATUS_INFO, "");
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
    app_frame(&app_);
    ASSERT_EQ(kestrune_client_conv_is_verified(app_.client, conv_), 0);
    ALLEGRO_BITMAP *unverified = capture_masked();
    ASSERT_NE(unverified, nullptr);
    expect_screen_golden(unverified, "contact_unverified");
    al_destroy_bitmap(unverified);

    click_rect(verify_of(&app_)->verify_rects[VERIFY_RECT_VERIFY]);
    EXPECT_EQ(kestrune_client_conv_is_verified(app_.client, conv_), 1);
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
    app_frame(&app_);
    ALLEGRO_BITMAP *verified = capture_masked();
    ASSERT_NE(verified, nullptr);
    expect_screen_golden(verified, "contact_verified");
    al_destroy_bitmap(verified);
    click_rect(verify_of(&app_)->verify_rects[VERIFY_RECT_VERIFY]);
    EXPECT_EQ(kestrune_client_conv_is_verified(app_.client, conv_), 0);

    /* The reset: accepted at the pinned clock, "Done" until 6 s later. */
    EXPECT_EQ(verify_reset_recent(&app_, kTestNow), 0);
    click_rect(verify_of(&app_)->verify_rects[VERIFY_RECT_RESET]);
    EXPECT_DOUBLE_EQ(verify_of(&app_)->verify_reset_time, kTestNow);
    EXPECT_EQ(verify_reset_recent(&app_, kTestNow + 5.9), 1);
    EXPECT_EQ(verify_reset_recent(&app_, kTestNow + VERIFY_RESET_DONE_SECONDS), 0);
    EXPECT_EQ(verify_reset_recent(&app_, kTestNow - 1), 0) << "a clock before the reset shows no Done";
    /* Back and forth within the 6 s: still there. */
    app_.screen = SCREEN_CHAT;
    app_frame(&app_);
    app_.screen = SCREEN_VERIFY;
    app_frame(&app_);
    EXPECT_EQ(verify_reset_recent(&app_, app_clock()), 1);

    ASSERT_EQ(kestrune_client_send_text(app_.client, conv_, "after the reset"), 0);
    EXPECT_TRUE(pump_until([&] { return has_text(b_, conv_, "after the reset"); }, 20000));
}

/* Block drops what B sends meanwhile; after Unblock B's messages arrive
 * again. A second conversation from B marks when the dropped one was
 * delivered. */
TEST_F(ContactTest, BlockDropsTheNextMessage) {
    sign_up();
    direct_chat();
    uint8_t group[16], key[32];
    for (int i = 0; i < 16; i++)
        group[i] = (uint8_t)(0x90 + i);
    memset(key, 0x61, sizeof key);
    kestrune_member_entry a = member_of(b_, "usera");
    ASSERT_EQ(kestrune_client_create_group(b_, group, key, &a, 1), 0);
    ASSERT_EQ(kestrune_client_rename_conv(b_, group, "Marks"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, group) >= 0; }));

    ASSERT_EQ(kestrune_client_send_text(b_, conv_, "one"), 0);
    ASSERT_TRUE(pump_until([&] { return has_text(app_.client, conv_, "one"); }));

    click_rect(verify_of(&app_)->verify_rects[VERIFY_RECT_BLOCK]);
    EXPECT_EQ(kestrune_client_is_blocked(app_.client, conv_), 1);
    ASSERT_EQ(kestrune_client_send_text(b_, conv_, "two"), 0);
    ASSERT_EQ(kestrune_client_send_text(b_, group, "mark"), 0);
    ASSERT_TRUE(pump_until([&] { return has_text(app_.client, group, "mark"); }));
    EXPECT_FALSE(has_text(app_.client, conv_, "two"));

    click_rect(verify_of(&app_)->verify_rects[VERIFY_RECT_BLOCK]);
    EXPECT_EQ(kestrune_client_is_blocked(app_.client, conv_), 0);
    ASSERT_EQ(kestrune_client_send_text(b_, conv_, "three"), 0);
    ASSERT_TRUE(pump_until([&] { return has_text(app_.client, conv_, "three"); }));
    EXPECT_FALSE(has_text(app_.client, conv_, "two"));
}

/* Three members: the group number (the same at B), no reset section; the
 * number is computed once, not every frame. */
TEST_F(ContactTest, GroupNumberAndNoReset) {
    sign_up();
    make_account("userb");
    make_account("userc");
    b_ = others_[0];
    kestrune_member_entry members[2] = {member_of(b_, "usera"), member_of(b_, "userc")};
    uint8_t key[32];
    for (int i = 0; i < 16; i++)
        conv_[i] = (uint8_t)(0x30 + i);
    memset(key, 0x47, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(b_, conv_, key, members, 2), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv_) == 3; }));
    chat_open(&app_, conv_, "Team");
    app_.screen = SCREEN_VERIFY;
    ASSERT_TRUE(pump_until([&] { return !number().empty(); }));
    char out[VERIFY_NUMBER_SIZE], own[VERIFY_NUMBER_SIZE], at_b[VERIFY_NUMBER_SIZE];
    EXPECT_EQ(verify_safety_number(&app_, out, sizeof out), VERIFY_NUMBER_GROUP);
    ASSERT_EQ(kestrune_client_group_safety_number(app_.client, conv_, own, sizeof own), 0);
    EXPECT_STREQ(out, own);
    ASSERT_EQ(kestrune_client_group_safety_number(b_, conv_, at_b, sizeof at_b), 0);
    EXPECT_STREQ(out, at_b);
    app_frame(&app_);
    EXPECT_GT(verify_of(&app_)->verify_rects[VERIFY_RECT_BLOCK][3], 0.0f);
    EXPECT_EQ(verify_of(&app_)->verify_rects[VERIFY_RECT_RESET][3], 0.0f) << "no reset for a group";

    /* The number costs thousands of digests a member: frames reuse it
     * until the conversation changes or the screen is shown afresh. A new
     * group's members still trade their profiles for a while, and each one
     * changes the conversation: two frames count only when its revision
     * stayed the one the number was computed at. */
    EXPECT_STREQ(verify_of(&app_)->verify_number, own);
    ASSERT_TRUE(pump_until([&] {
        const uint32_t computed_at = verify_of(&app_)->verify_number_revision;
        snprintf(verify_of(&app_)->verify_number, sizeof verify_of(&app_)->verify_number, "kept");
        app_frame(&app_);
        app_frame(&app_);
        if (kestrune_client_conv_revision(app_.client, conv_) != computed_at) return false;
        EXPECT_STREQ(verify_of(&app_)->verify_number, "kept") << "computed again in a frame with nothing changed";
        return true;
    }));
    const uint32_t revision = kestrune_client_conv_revision(app_.client, conv_);
    ASSERT_EQ(kestrune_client_send_text(b_, conv_, "a change"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_revision(app_.client, conv_) != revision; }));
    app_frame(&app_);
    EXPECT_STREQ(verify_of(&app_)->verify_number, own);
    snprintf(verify_of(&app_)->verify_number, sizeof verify_of(&app_)->verify_number, "kept");
    app_.screen = SCREEN_CHAT;
    app_frame(&app_);
    app_.screen = SCREEN_VERIFY;
    app_frame(&app_);
    EXPECT_STREQ(verify_of(&app_)->verify_number, own) << "shown afresh, computed afresh";
}

/* The panel's lines for the choices and defaults, and a conversation whose
 * kind is unknown; its buttons store the choice. */
TEST_F(ContactTest, NotifyPanelLines) {
    sign_up();
    direct_chat();
    const struct {
        int mute, notifications, mute_default;
        const char *mute_line, *notify_line;
    } cases[] = {
        {0, 0, 0, "Mute: off  (default: off)", "Notifications: on  (default: on)"},
        {1, 0, 0, "Mute: on  (default: off)", "Notifications: none while muted  (default: on)"},
        {1, 1, 0, "Mute: on  (default: off)", "Notifications: none while muted  (default: on)"},
        {2, 2, 0, "Mute: off  (default: off)", "Notifications: off  (default: on)"},
        {0, 2, 0, "Mute: off  (default: off)", "Notifications: off  (default: on)"},
        {2, 1, 1, "Mute: off  (default: on)", "Notifications: on  (default: on)"},
        {0, 1, 1, "Mute: on  (default: on)", "Notifications: none while muted  (default: on)"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(kestrune_client_set_notify_default(app_.client, NOTIFY_SETTING_MUTE, 0, c.mute_default), 0);
        ASSERT_EQ(kestrune_client_conv_set_notify(app_.client, conv_, NOTIFY_SETTING_MUTE, c.mute), 0);
        ASSERT_EQ(kestrune_client_conv_set_notify(app_.client, conv_, NOTIFY_SETTING_NOTIFICATIONS, c.notifications),
                  0);
        EXPECT_EQ(line(NOTIFY_SETTING_MUTE), c.mute_line) << c.mute << c.notifications << c.mute_default;
        EXPECT_EQ(line(NOTIFY_SETTING_NOTIFICATIONS), c.notify_line) << c.mute << c.notifications << c.mute_default;
    }
    ASSERT_EQ(kestrune_client_set_notify_default(app_.client, NOTIFY_SETTING_MUTE, 0, 0), 0);

    /* The buttons: Mute "On", then Notifications "Off", then back to
     * "Default". */
    app_frame(&app_);
    app_.unread_dirty = 0;
    click_rect(verify_of(&app_)->notify_rects[NOTIFY_SETTING_MUTE][NOTIFY_CHOICE_ON]);
    EXPECT_EQ(kestrune_client_conv_get_notify(app_.client, conv_, NOTIFY_SETTING_MUTE), NOTIFY_CHOICE_ON);
    EXPECT_EQ(app_.unread_dirty, 1);
    click_rect(verify_of(&app_)->notify_rects[NOTIFY_SETTING_NOTIFICATIONS][NOTIFY_CHOICE_OFF]);
    EXPECT_EQ(kestrune_client_conv_get_notify(app_.client, conv_, NOTIFY_SETTING_NOTIFICATIONS), NOTIFY_CHOICE_OFF);
    click_rect(verify_of(&app_)->notify_rects[NOTIFY_SETTING_MUTE][NOTIFY_CHOICE_DEFAULT]);
    EXPECT_EQ(kestrune_client_conv_get_notify(app_.client, conv_, NOTIFY_SETTING_MUTE), NOTIFY_CHOICE_DEFAULT);
    EXPECT_EQ(line(NOTIFY_SETTING_NOTIFICATIONS), "Notifications: off  (default: on)");

    /* A conversation the store does not know: kind -1, defaults "off", no
     * safety number, no reset. */
    app_.conv_open = 0; /* else the poll takes it for a left one and goes home */
    memset(app_.open_conv.b, 0xEE, sizeof app_.open_conv.b);
    app_frame(&app_);
    ASSERT_EQ(app_.screen, SCREEN_VERIFY);
    EXPECT_EQ(line(NOTIFY_SETTING_MUTE), "Mute: off  (default: off)");
    EXPECT_EQ(line(NOTIFY_SETTING_NOTIFICATIONS), "Notifications: off  (default: off)");
    EXPECT_EQ(number(), "");
    EXPECT_EQ(verify_of(&app_)->verify_rects[VERIFY_RECT_NUMBER][3], 0.0f);
    EXPECT_EQ(verify_of(&app_)->verify_rects[VERIFY_RECT_RESET][3], 0.0f);
}

/* In a small window the content scrolls: a button scrolled under the
 * header takes no click there, the same button in view does, and "< Back"
 * in the header still works (to the chat, or home without one open). */
TEST_F(ContactTest, ButtonsUnderTheHeaderAreInert) {
    sign_up({"--winsize", "400x360"});
    direct_chat();
    ASSERT_TRUE(pump_until([&] { return !number().empty(); }));
    app_frame(&app_);
    const float s = app_.ui_scale;
    const float *mark = verify_of(&app_)->verify_rects[VERIFY_RECT_VERIFY];
    /* Scroll "Mark verified" up into the header's row of buttons, right of
     * "< Back" (which ends at 96 s). */
    const float target = 30 * s;
    app_.list_scroll = mark[1] + mark[3] / 2 - target;
    ASSERT_LE(app_.list_scroll, app_.list_scroll_max) << "the content must overflow the window enough";
    app_frame(&app_);
    ASSERT_NEAR(mark[1] + mark[3] / 2, target, 1.0f);
    click_at(150 * s, target);
    EXPECT_EQ(kestrune_client_conv_is_verified(app_.client, conv_), 0) << "a button under the header fired";
    EXPECT_EQ(app_.screen, SCREEN_VERIFY);

    app_.list_scroll = 0;
    app_frame(&app_);
    ASSERT_GT(mark[1], 60 * s);
    click_rect(mark);
    EXPECT_EQ(kestrune_client_conv_is_verified(app_.client, conv_), 1);

    click(verify_of(&app_)->verify_back_button);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    app_.screen = SCREEN_VERIFY;
    app_.conv_open = 0;
    app_frame(&app_);
    click(verify_of(&app_)->verify_back_button);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
}

}  // namespace
}  // namespace screenstest
