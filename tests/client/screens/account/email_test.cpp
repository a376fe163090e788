/* The e-mail screen: its texts as tables (the result codes by role, the
 * address state and its cut, the reset notice's time and fallbacks, the
 * code's length), the input checks that run before any request, the status
 * labels wrapped only for a new text, and against the test server an
 * address sent a code by the keyboard alone, one sent a code, confirmed
 * and removed, every result code the server can force, and the reset
 * notice: only from home, once per sign-in, with its time, and the cancel
 * it offers. */
#include "email.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>

#include "app_start.h"
#include "q_utf8.h"
#include "screen_table.h"
#include "settings.h"
#include "signin_support.h"
#include "ts_codec.h"
#include "wire_frames.h"

namespace {

using screenstest::SigninTest;

constexpr char kPassword[] = "correct horse";

TEST(EmailTexts, ResultTableByCodeAndRole) {
    const char *const no_mail_admin =
        "This server sends no email: it is switched on where the server is set up, not from this window.";
    const char *const no_mail_user = "This server sends no email. The person who runs it can switch it on.";
    const struct {
        int code;
        uint8_t role;
        const char *text;
    } rows[] = {
        {0, 0, "Done."},
        {1, 0, no_mail_user},
        {1, 1, no_mail_admin},
        {1, 2, no_mail_user},
        {2, 0, "That is not an address we can use."},
        {3, 0, "Another account uses that address."},
        {4, 0, "Wrong password. Nothing changed."},
        {5, 0, "That code is not right."},
        {6, 0, "The code expired. Send a new one."},
        {7, 0, "Too many attempts. Wait a minute."},
        {8, 0, "The server could not do it."},
        {9, 1, "Nothing to confirm or cancel."},
        {10, 0, "The server could not do it."},
        {128, 1, "The server could not do it."},
        {255, 0, "The server could not do it."},
    };
    for (const auto &r : rows) {
        int kind = -1;
        EXPECT_STREQ(email_result_text((uint8_t)r.code, r.role, &kind), r.text) << r.code;
        EXPECT_EQ(kind, r.code == EMAIL_RESULT_DONE ? STATUS_SUCCESS : STATUS_ERROR) << r.code;
    }
    EXPECT_STREQ(email_result_text(EMAIL_RESULT_WRONG_CODE, 0, nullptr), "That code is not right.");
}

kestrune_email_info info_of(const std::string &verified, const std::string &waiting, uint64_t reset = 0) {
    kestrune_email_info info;
    memset(&info, 0, sizeof info);
    memcpy(info.address, verified.data(), std::min(verified.size(), sizeof info.address));
    memcpy(info.text, waiting.data(), std::min(waiting.size(), sizeof info.text));
    info.value = reset;
    return info;
}

TEST(EmailTexts, AddressStateAndItsCutOnACharacter) {
    const struct {
        std::string verified, waiting, state;
    } rows[] = {
        {"", "", "No address."},
        {"a@b.c", "", "Address: a@b.c (verified)"},
        {"", "new@b.c", "No address.  Waiting for the code sent to new@b.c."},
        {"a@b.c", "new@b.c", "Address: a@b.c (verified)  Waiting for the code sent to new@b.c."},
    };
    for (const auto &r : rows) {
        const kestrune_email_info info = info_of(r.verified, r.waiting);
        char out[EMAIL_STATE_SIZE];
        email_state_text(&info, out, sizeof out);
        EXPECT_EQ(std::string(out), r.state);
    }
    char out[EMAIL_STATE_SIZE];
    email_state_text(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "No address.");

    /* Two long addresses of two-byte letters: at most 349 bytes, ending on
     * a whole character. */
    std::string wide;
    while (wide.size() < 252)
        wide += "é";
    kestrune_email_info info = info_of(wide + "@x", "é" + wide);
    email_state_text(&info, out, sizeof out);
    EXPECT_LE(strlen(out), (size_t)EMAIL_STATE_SIZE - 1);
    EXPECT_GE(strlen(out), (size_t)EMAIL_STATE_SIZE - 3);
    EXPECT_EQ(q_utf8_cut(out, strlen(out), strlen(out)), strlen(out)) << "cut inside a character";
    /* Fields the server filled to the last byte without an end. */
    memset(info.address, 'a', sizeof info.address);
    memset(info.text, 'b', sizeof info.text);
    email_state_text(&info, out, sizeof out);
    EXPECT_EQ(strlen(out), (size_t)EMAIL_STATE_SIZE - 1);
}

TEST(EmailTexts, NoticeTimeInUtcAndItsFallbacks) {
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string plain = "Someone asked to reset your account by email. If it was not you, cancel it now.";
    const struct {
        uint64_t ms;
        size_t size;
        std::string text;
    } rows[] = {
        {1700000000999ull, EMAIL_NOTICE_SIZE,
         "Someone asked to reset your account by email. It would work from 14 Nov 22:13. If it was not you, cancel it "
         "now."},
        {1, EMAIL_NOTICE_SIZE,
         "Someone asked to reset your account by email. It would work from 01 Jan 00:00. If it was not you, cancel it "
         "now."},
        {1700000000000ull, 100, plain}, /* the timed text does not fit */
        {1700000000000ull, 20, plain.substr(0, 19)},
    };
    for (const auto &r : rows) {
        char out[EMAIL_NOTICE_SIZE];
        email_notice_text(r.ms, out, r.size);
        EXPECT_EQ(std::string(out), r.text) << r.ms << " in " << r.size;
    }
}

TEST(EmailTexts, OnlyTheCodeLengthIsChecked) {
    const struct {
        const char *code;
        int ok;
    } rows[] = {{"12345", 0}, {"123456", 1}, {"1234567", 0}, {"abcdef", 1}, {"", 0}, {nullptr, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(email_code_valid(r.code), r.ok) << (r.code ? r.code : "NULL");
}

/* The screen without a server: what the checks say, and the status labels. */
class EmailScreenTest : public screenstest::AppTest {
protected:
    void open() {
        start();
        email_open(&app_);
        app_frame(&app_);
        ASSERT_EQ(app_.screen, SCREEN_EMAIL);
        ASSERT_GE(app_.screen_window[SCREEN_EMAIL], 0);
    }
    void fill(const char *address, const char *password, const char *code) {
        q_gui_textarea_set_text(app_.gui, email_of(&app_)->email_address_field, address);
        q_gui_textarea_set_text(app_.gui, email_of(&app_)->email_password_field, password);
        q_gui_textarea_set_text(app_.gui, email_of(&app_)->email_code_field, code);
    }
    std::string label(int id) { return q_gui_label_get_text(app_.gui, id); }
};

TEST_F(EmailScreenTest, ChecksRunFirstAndKeepTheFieldsAsTyped) {
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(label(email_of(&app_)->email_state_label), "No address.");
    const struct {
        const char *address, *password, *code;
        int action; /* 0 send, 1 confirm, 2 remove, 3 Enter */
        const char *status;
    } rows[] = {
        {"", "", "", 0, "Type the address and your password."},
        {"", "secret", "", 0, "Type the address."},
        {"alice.example.org", "", "", 0, "That is not an e-mail address: it has no \"@\"."},
        {"alice@example.org", "", "", 0, "Type your password: it is asked again."},
        {"alice@example.org", "", "", 3, "Type your password: it is asked again."},
        {"", "", "12345", 1, "The code has six digits."},
        {"", "", "12345", 3, "The code has six digits."},
        {"alice@example.org", "", "", 2, "Type your password to remove the address."},
    };
    for (const auto &r : rows) {
        fill(r.address, r.password, r.code);
        status_set(&app_, STATUS_INFO, "");
        switch (r.action) {
            case 0:
                click(email_of(&app_)->email_send_button);
                break;
            case 1:
                click(email_of(&app_)->email_confirm_button);
                break;
            case 2:
                email_remove_cb(-1, &app_);
                break; /* hidden without an address */
            default:
                key(ALLEGRO_KEY_ENTER, '\r');
                break;
        }
        EXPECT_STREQ(app_.status_text, r.status) << r.address << " / " << r.code << " / " << r.action;
        EXPECT_EQ(app_.status_kind, STATUS_ERROR);
        EXPECT_EQ(text_of(email_of(&app_)->email_address_field), r.address);
        EXPECT_EQ(text_of(email_of(&app_)->email_code_field), r.code);
        /* The line stands right under the row of the button it answers:
         * "Send code" for the address, the confirm row for the code. */
        app_frame(&app_);
        const bool about_code = r.action == 1 || r.action == 2 || (r.action == 3 && r.code[0]);
        const int asked = about_code ? email_of(&app_)->email_confirm_button : email_of(&app_)->email_send_button;
        float x, y, w, h, lx, ly, lw, lh;
        ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, asked, &x, &y, &w, &h));
        ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, email_of(&app_)->email_status_label, &lx, &ly, &lw, &lh));
        const float spacing = UI_FRAME_SPACING * app_.ui_scale;
        EXPECT_NEAR(ly, y + h + spacing, 1.0f) << r.status;
    }
    /* Without a client a code that passes the check is not taken. */
    fill("", "", "abcdef");
    status_set(&app_, STATUS_INFO, "");
    key(ALLEGRO_KEY_ENTER, '\r');
    EXPECT_STREQ(app_.status_text, "");
    EXPECT_EQ(text_of(email_of(&app_)->email_code_field), "abcdef");

    /* The code field takes six bytes: a seventh typed one is not kept. */
    fill("", "", "");
    focus(email_of(&app_)->email_code_field);
    type("1234567");
    EXPECT_EQ(text_of(email_of(&app_)->email_code_field), "123456");

    /* Back wipes the password; opening again empties the code. */
    fill("a@b", "secret", "123456");
    app_back(&app_);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
    EXPECT_EQ(text_of(email_of(&app_)->email_password_field), "");
    email_open(&app_);
    app_frame(&app_);
    EXPECT_EQ(text_of(email_of(&app_)->email_code_field), "");
    EXPECT_EQ(text_of(email_of(&app_)->email_address_field), "a@b") << "the address is kept";
}

/* The status line is one label under the form: a long text is wrapped on
 * as many lines as it needs and the label grows with it, nothing cut; a
 * rebuilt toolkit shows it again, and the hidden cancel button leaves no
 * gap. */
TEST_F(EmailScreenTest, StatusLineIsWrappedWhole) {
    ASSERT_NO_FATAL_FAILURE(open());
    const int id = email_of(&app_)->email_status_label;
    status_set(&app_, STATUS_ERROR, "Type the address.");
    app_frame(&app_);
    ASSERT_EQ(label(email_of(&app_)->email_status_label), "Type the address.");
    float x, y, w, one_line, two_lines;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, id, &x, &y, &w, &one_line));
    status_set(&app_, STATUS_WARNING, std::string(60, 'w').append(" ").append(std::string(60, 'x')).c_str());
    app_.display_w = 300;
    app_relayout(&app_);
    app_frame(&app_);
    /* Every character is shown, a word wider than the line broken inside
     * it; the label is as high as its lines. */
    const std::string wrapped = label(email_of(&app_)->email_status_label);
    std::string joined;
    for (char ch : wrapped)
        if (ch != '\n') joined += ch;
    EXPECT_EQ(joined, std::string(60, 'w') + std::string(60, 'x'));
    const auto lines = 1 + std::count(wrapped.begin(), wrapped.end(), '\n');
    EXPECT_GE(lines, 2);
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, id, &x, &y, &w, &two_lines));
    EXPECT_GE(two_lines, (float)lines * one_line - 1);

    float y_before, y_after;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, email_of(&app_)->email_address_field, &x, &y_before, &w, &one_line));
    app_rebuild_gui(&app_);
    app_frame(&app_);
    app_frame(&app_);
    EXPECT_EQ(label(email_of(&app_)->email_status_label), wrapped);
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, email_of(&app_)->email_address_field, &x, &y_after, &w, &one_line));
    EXPECT_EQ(y_after, y_before);
}

/* The window signed in on the test server. */
class EmailTest : public SigninTest {
protected:
    void sign_in(const std::string &user, bool create) {
        submit(user, kPassword, create);
        app_.backup_prompts_enabled = 0;
        ASSERT_TRUE(pump_until([&] { return app_.signed_in && app_.screen == SCREEN_ROSTER; })) << app_.status_text;
    }
    void sign_up(const std::string &user) {
        start_on_server();
        sign_in(user, true);
    }
    /* Presses a button and waits for the answer that follows the status
     * the press set. */
    void press_and_wait(int button, const char *pending) {
        status_set(&app_, STATUS_INFO, "");
        click(button);
        ASSERT_STREQ(app_.status_text, pending);
        ASSERT_TRUE(pump_until([&] { return strcmp(app_.status_text, pending) != 0; })) << pending;
    }
    /* Frames until the state's first line reads state. */
    bool state_reads(const std::string &state) {
        return pump_until([&] { return label(email_of(&app_)->email_state_label) == state; }, 10000);
    }
    void fill(const char *address, const char *password) {
        q_gui_textarea_set_text(app_.gui, email_of(&app_)->email_address_field, address);
        q_gui_textarea_set_text(app_.gui, email_of(&app_)->email_password_field, password);
    }
    bool shows(int id) { return q_gui_get_widget(app_.gui, id)->visible != 0; }
};

/* By the keyboard only, from the settings screen's link: the address is
 * typed at once, Tab reaches the password, Enter sends the code. */
TEST_F(EmailTest, KeyboardAloneSendsACode) {
    ASSERT_NO_FATAL_FAILURE(sign_up("olga"));
    settings_email_cb(-1, &app_);
    ASSERT_TRUE(state_reads("No address."));
    type("olga@example.org");
    key(ALLEGRO_KEY_TAB, '\t');
    type(kPassword);
    EXPECT_EQ(text_of(email_of(&app_)->email_address_field), "olga@example.org");
    key(ALLEGRO_KEY_ENTER, '\r');
    ASSERT_STREQ(app_.status_text, "Sending a code…");
    ASSERT_TRUE(pump_until([&] { return strcmp(app_.status_text, "Sending a code…") != 0; }));
    EXPECT_STREQ(app_.status_text, "Done.");
    EXPECT_TRUE(state_reads("No address.  Waiting for the code sent to olga@example.org."));
}

TEST_F(EmailTest, AddressSentConfirmedAndRemovedAtTheServer) {
    ASSERT_NO_FATAL_FAILURE(sign_up("alice"));
    email_open(&app_);
    ASSERT_TRUE(state_reads("No address."));
    EXPECT_FALSE(shows(email_of(&app_)->email_remove_button));
    EXPECT_FALSE(shows(email_of(&app_)->email_cancel_button));

    /* A wrong password: the server's answer, nothing stored. */
    fill("alice@example.org", "wrong horse");
    srv_.force_status(WIRE_FRAME_EMAIL_SET, EMAIL_RESULT_WRONG_PASSWORD);
    ASSERT_NO_FATAL_FAILURE(press_and_wait(email_of(&app_)->email_send_button, "Sending a code…"));
    EXPECT_STREQ(app_.status_text, "Wrong password. Nothing changed.");

    fill("alice@example.org", kPassword);
    ASSERT_NO_FATAL_FAILURE(press_and_wait(email_of(&app_)->email_send_button, "Sending a code…"));
    EXPECT_EQ(text_of(email_of(&app_)->email_password_field), "") << "the password is handed over once";
    EXPECT_STREQ(app_.status_text, "Done.");
    EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
    ASSERT_TRUE(state_reads("No address.  Waiting for the code sent to alice@example.org."));
    const std::string code = srv_.email_code("alice");
    ASSERT_EQ(code.size(), 6u);

    /* Enter with a code confirms it, whatever the other fields hold. */
    q_gui_textarea_set_text(app_.gui, email_of(&app_)->email_code_field, code.c_str());
    status_set(&app_, STATUS_INFO, "");
    key(ALLEGRO_KEY_ENTER, '\r');
    ASSERT_STREQ(app_.status_text, "Checking…");
    EXPECT_EQ(text_of(email_of(&app_)->email_code_field), "");
    ASSERT_TRUE(pump_until([&] { return strcmp(app_.status_text, "Checking…") != 0; }));
    EXPECT_STREQ(app_.status_text, "Done.");
    ASSERT_TRUE(state_reads("Address: alice@example.org (verified)"));
    EXPECT_TRUE(shows(email_of(&app_)->email_remove_button));

    /* A second address waits beside the verified one. */
    fill("new@example.org", kPassword);
    ASSERT_NO_FATAL_FAILURE(press_and_wait(email_of(&app_)->email_send_button, "Sending a code…"));
    std::string both;
    ASSERT_TRUE(pump_until([&] {
        both = label(email_of(&app_)->email_state_label);
        return both.find("new@example.org") != std::string::npos;
    }));
    status_set(&app_, STATUS_INFO, "");
    {
        /* The golden: a verified and a waiting address. */
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
        pump_until([] { return false; }, 50);
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        screenstest::expect_screen_golden(shot, "email_verified_and_waiting");
        al_destroy_bitmap(shot);
    }

    /* Remove takes the password again and the server forgets the address. */
    fill("", kPassword);
    ASSERT_NO_FATAL_FAILURE(press_and_wait(email_of(&app_)->email_remove_button, "Removing…"));
    EXPECT_STREQ(app_.status_text, "Done.");
    EXPECT_EQ(text_of(email_of(&app_)->email_password_field), "");
    ASSERT_TRUE(pump_until([&] { return label(email_of(&app_)->email_state_label).rfind("No address.", 0) == 0; }));
    EXPECT_TRUE(pump_until([&] { return !shows(email_of(&app_)->email_remove_button); }));
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_EMAIL_SET), 3u);
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_EMAIL_CONFIRM), 1u);
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_EMAIL_REMOVE), 1u);
}

TEST_F(EmailTest, EveryForcedResultShowsItsText) {
    ASSERT_NO_FATAL_FAILURE(sign_up("bob"));
    email_open(&app_);
    ASSERT_TRUE(state_reads("No address."));
    const struct {
        int code;
        uint8_t role;
        const char *text;
    } rows[] = {
        {0, 0, "Done."},
        {1, 0, "This server sends no email. The person who runs it can switch it on."},
        {1, 1, "This server sends no email: it is switched on where the server is set up, not from this window."},
        {2, 0, "That is not an address we can use."},
        {3, 0, "Another account uses that address."},
        {4, 0, "Wrong password. Nothing changed."},
        {5, 0, "That code is not right."},
        {6, 0, "The code expired. Send a new one."},
        {7, 0, "Too many attempts. Wait a minute."},
        {8, 0, "The server could not do it."},
        {9, 0, "Nothing to confirm or cancel."},
        {10, 0, "The server could not do it."},
        {255, 0, "The server could not do it."},
    };
    for (const auto &r : rows) {
        app_.own_role = r.role;
        srv_.force_status(WIRE_FRAME_EMAIL_SET, (uint8_t)r.code);
        fill("bob@example.org", kPassword);
        ASSERT_NO_FATAL_FAILURE(press_and_wait(email_of(&app_)->email_send_button, "Sending a code…"));
        EXPECT_STREQ(app_.status_text, r.text) << r.code << " role " << (int)r.role;
        EXPECT_EQ(app_.status_kind, r.code == 0 ? STATUS_SUCCESS : STATUS_ERROR) << r.code;
    }
}

/* An answer that comes while another screen shows waits for the e-mail
 * screen: the settings screen keeps its line, and the next visit shows the
 * answer to the request that was posted. */
TEST_F(EmailTest, AnAnswerWaitsForTheScreen) {
    ASSERT_NO_FATAL_FAILURE(sign_up("carl"));
    email_open(&app_);
    ASSERT_TRUE(state_reads("No address."));
    srv_.force_status(WIRE_FRAME_EMAIL_SET, EMAIL_RESULT_BAD_ADDRESS);
    srv_.hold_replies(WIRE_FRAME_EMAIL_SET);
    fill("carl@example.org", kPassword);
    click(email_of(&app_)->email_send_button);
    ASSERT_STREQ(app_.status_text, "Sending a code…");
    app_back(&app_);
    ASSERT_EQ(app_.screen, SCREEN_SETTINGS);
    status_set(&app_, STATUS_INFO, "settings line");
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_EMAIL_SET) == 1; }, 10000));
    srv_.release_replies(WIRE_FRAME_EMAIL_SET);
    ASSERT_TRUE(pump_until([&] { return email_of(&app_)->email_answer_ready == 1; }));
    EXPECT_STREQ(app_.status_text, "settings line");
    email_open(&app_);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "That is not an address we can use.");
    EXPECT_EQ(email_of(&app_)->email_answer_ready, 0);
}

/* The server reports a reset that works from a set time (a forced answer to
 * the e-mail information), its reply held until the test is ready. */
TEST_F(EmailTest, ResetNoticeOnlyFromHomeOncePerSignInAndItsCancel) {
    setenv("TZ", "UTC", 1);
    tzset();
    srv_.set_reply(80, 187, ts::Writer().put(93, std::string("carol@example.org")).u64(97, 1700000000000ull).bytes());
    srv_.hold_replies(WIRE_FRAME_REQUEST_EMAIL_INFO);
    ASSERT_NO_FATAL_FAILURE(sign_up("carol"));
    app_.screen = SCREEN_SETTINGS;
    srv_.release_replies(WIRE_FRAME_REQUEST_EMAIL_INFO);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_account_email(app_.client, nullptr) == 1; }));
    pump_until([] { return false; }, 100);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS) << "not from the settings screen";
    EXPECT_EQ(email_of(&app_)->email_reset_notice_shown, 0);

    const char *const notice =
        "Someone asked to reset your account by email. It would work from 14 Nov 22:13. If "
        "it was not you, cancel it now.";
    app_.screen = SCREEN_ROSTER;
    ASSERT_TRUE(pump_to_screen(SCREEN_EMAIL, 2000));
    EXPECT_STREQ(app_.status_text, notice);
    EXPECT_EQ(app_.status_kind, STATUS_WARNING);
    ASSERT_TRUE(pump_until([&] { return shows(email_of(&app_)->email_cancel_button); }));
    EXPECT_EQ(label(email_of(&app_)->email_state_label), "Address: carol@example.org (verified)");

    /* Left without cancelling: home stays home for this sign-in. */
    app_back(&app_);
    app_.screen = SCREEN_ROSTER;
    pump_until([] { return false; }, 200);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);

    /* The next sign-in tells again; a password typed and never sent does
     * not wait in its field for it. */
    q_gui_textarea_set_text(app_.gui, email_of(&app_)->email_password_field, "typed, never sent");
    app_sign_out(&app_);
    EXPECT_STREQ(q_gui_textarea_get_text(app_.gui, email_of(&app_)->email_password_field), "");
    ASSERT_EQ(email_of(&app_)->email_reset_notice_shown, 0);
    /* (the notice may come in the sign-in's first frames on home) */
    submit("carol", kPassword, false);
    ASSERT_TRUE(pump_to_screen(SCREEN_EMAIL)) << app_.status_text;
    EXPECT_STREQ(app_.status_text, notice);

    /* Cancel reaches the server; the information read again has no reset. */
    srv_.set_reply(80, 0, {});
    ASSERT_TRUE(pump_until([&] { return shows(email_of(&app_)->email_cancel_button); }));
    ASSERT_NO_FATAL_FAILURE(press_and_wait(email_of(&app_)->email_cancel_button, "Cancelling the reset…"));
    EXPECT_STREQ(app_.status_text, "Done.");
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_EMAIL_CANCEL_RESET), 1u);
    EXPECT_TRUE(pump_until([&] { return !shows(email_of(&app_)->email_cancel_button); }));
}

}  // namespace
