/* The password screens against the test server: the change form's
 * refusals and the change's results (the server's own and forced ones, and
 * a key file that cannot be replaced), Back refused while the answer is on
 * its way and allowed once the connection is down; a device whose password
 * was changed elsewhere keeps its keys with the previous password or links
 * itself again; the forgot-password form's code field read as a recovery
 * key, an e-mailed code or a reset code, and a recovery by key that signs
 * in and restores the backups. */
#include "password.h"

#include <sys/stat.h>

#include <allegro5/allegro_primitives.h>

#include "fault_shim.h"
#include "recovery_text.h"
#include "settings.h"
#include "signin_support.h"
#include "theme.h"
#include "wire_frames.h"

namespace {

using screenstest::SigninTest;

constexpr char kOld[] = "correct horse";

class PasswordTest : public SigninTest {
protected:
    void frames(int n) {
        for (int i = 0; i < n; i++)
            app_frame(&app_);
    }
    /* The window signed in as user (an account make_account made). */
    void sign_in(const std::string &user, const std::string &password = kOld) {
        if (!started_) start_on_server();
        submit(user, password);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 20000)) << app_.screen << " " << app_.status_text;
    }
    void open_chpass() {
        app_.screen = SCREEN_SETTINGS;
        frames(1);
        settings_chpass_cb(settings_of(&app_)->settings_chpass_button,
                           &app_); /* the link may be scrolled out of view */
        ASSERT_EQ(app_.screen, SCREEN_CHPASS);
        frames(2);
    }
    void fill_chpass(const std::string &current, const std::string &fresh, const std::string &again) {
        q_gui_textarea_set_text(app_.gui, chpass_of(&app_)->chpass_fields[0], current.c_str());
        q_gui_textarea_set_text(app_.gui, chpass_of(&app_)->chpass_fields[1], fresh.c_str());
        q_gui_textarea_set_text(app_.gui, chpass_of(&app_)->chpass_fields[2], again.c_str());
    }
    bool chpass_fields_empty() {
        for (int id : chpass_of(&app_)->chpass_fields)
            if (!text_of(id).empty()) return false;
        return true;
    }
    bool new_password_wiped() {
        if (!chpass_of(&app_)->chpass_new_password) return true;
        for (int i = 0; i < CHPASS_PASSWORD_SIZE; i++)
            if (chpass_of(&app_)->chpass_new_password[i]) return false;
        return true;
    }
    /* The card's password, as the next sign-in would use it. */
    std::string card_password() { return text_line_str(&app_.login_pass); }
    /* A well-formed recovery key that is no account's. */
    static std::string made_up_key() {
        uint8_t raw[32];
        for (int i = 0; i < 32; i++)
            raw[i] = (uint8_t)(i * 5 + 3);
        char rkey[RECOVERY_TEXT_SIZE];
        EXPECT_EQ(recovery_key_format(raw, rkey), 0);
        return rkey;
    }
    std::string key_file() { return std::string(app_.account_dir) + "/device.keys"; }
    /* A headless client changes the account's password. */
    void change_elsewhere(kestrune_client *c, const std::string &from, const std::string &to) {
        ASSERT_EQ(kestrune_client_change_password(c, from.c_str(), to.c_str()), 0);
        uint8_t result = 0xff;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_password_result(c, &result) == 1; }, 60000));
        ASSERT_EQ(result, 0);
    }
    void open_recover(const std::string &user) {
        if (!started_) start_on_server({"--user", user});
        recover_of(&app_)->recover_reset = 1;
        app_.screen = SCREEN_RECOVER;
        frames(2);
    }
    void fill_recover(const std::string &code, const std::string &first, const std::string &second) {
        q_gui_textarea_set_text(app_.gui, recover_of(&app_)->recover_fields[0], code.c_str());
        q_gui_textarea_set_text(app_.gui, recover_of(&app_)->recover_fields[1], first.c_str());
        q_gui_textarea_set_text(app_.gui, recover_of(&app_)->recover_fields[2], second.c_str());
    }
    void shoot(const std::string &name) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
        frames(2);
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        screenstest::expect_screen_golden(shot, name);
        al_destroy_bitmap(shot);
    }
};

TEST_F(PasswordTest, ChangeRefusalsLeaveTheFieldsAsTyped) {
    make_account("alice");
    ASSERT_NO_FATAL_FAILURE(sign_in("alice"));
    ASSERT_NO_FATAL_FAILURE(open_chpass());
    const struct {
        const char *current, *fresh, *again, *status;
    } rows[] = {
        {"", "new one", "new one", "Fill in all three fields."},
        {kOld, "", "", "Fill in all three fields."},
        {kOld, "new one", "", "The two new passwords differ."},
        {kOld, "new one", "new two", "The two new passwords differ."},
        {kOld, kOld, kOld, "That is the password you have."},
        {kOld, "7 chars", "7 chars", "The password needs at least 8 characters."},
        {kOld, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "The password needs at least 8 characters."}, /* 14 bytes, 7 characters */
    };
    for (const auto &r : rows) {
        fill_chpass(r.current, r.fresh, r.again);
        click(chpass_of(&app_)->chpass_submit_button);
        EXPECT_STREQ(app_.status_text, r.status) << r.current << "/" << r.fresh << "/" << r.again;
        EXPECT_EQ(app_.status_kind, STATUS_ERROR);
        EXPECT_EQ(chpass_of(&app_)->chpass_request, 0u);
        EXPECT_EQ(text_of(chpass_of(&app_)->chpass_fields[0]), r.current);
        EXPECT_EQ(text_of(chpass_of(&app_)->chpass_fields[2]), r.again);
        frames(1);
        EXPECT_EQ(label(chpass_of(&app_)->chpass_status_label), r.status);
    }
    /* The fields take at most 255 bytes: a longer password cannot be typed
     * (the length check behind them is for what the field holds). */
    fill_chpass(kOld, std::string(300, 'x'), std::string(300, 'x'));
    EXPECT_EQ(text_of(chpass_of(&app_)->chpass_fields[1]).size(), 255u);

    /* Without a client nothing can be posted. (The sign-out makes the
     * forms anew after the next event.) */
    app_sign_out(&app_);
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 1, 1, 0, app_.display));
    app_.screen = SCREEN_CHPASS;
    frames(1);
    fill_chpass(kOld, "new horse", "new horse");
    key(ALLEGRO_KEY_ENTER);
    EXPECT_STREQ(app_.status_text, "Not connected.");
    EXPECT_EQ(chpass_of(&app_)->chpass_request, 0u);
    EXPECT_EQ(text_of(chpass_of(&app_)->chpass_fields[1]), "new horse");
}

/* An answer belongs to the screen that asked: "Password changed." goes
 * once the form is left, and neither Settings nor home shows it. */
TEST_F(PasswordTest, TheAnswerStaysWithItsForm) {
    make_account("fay");
    ASSERT_NO_FATAL_FAILURE(sign_in("fay"));
    ASSERT_NO_FATAL_FAILURE(open_chpass());
    fill_chpass(kOld, "second horse", "second horse");
    click(chpass_of(&app_)->chpass_submit_button);
    ASSERT_TRUE(pump_until([&] { return !chpass_of(&app_)->chpass_request; }));
    ASSERT_STREQ(app_.status_text, "Password changed.");
    frames(2);
    EXPECT_STREQ(app_.status_text, "Password changed.") << "shown on its form";
    for (int screen : {SCREEN_SETTINGS, SCREEN_ROSTER}) {
        key(ALLEGRO_KEY_ESCAPE);
        frames(2);
        ASSERT_EQ(app_.screen, screen);
        EXPECT_STREQ(app_.status_text, "") << screen;
    }
}

/* The server's answers, each shown with its kind; Back waits for them; 0
 * and 254 put the new password into the sign-in card, and the kept copy is
 * wiped whatever the answer. */
TEST_F(PasswordTest, ChangeResultsAndTheCardsPassword) {
    make_account("bob");
    ASSERT_NO_FATAL_FAILURE(sign_in("bob"));
    ASSERT_NO_FATAL_FAILURE(open_chpass());
    const struct {
        const char *current;
        int forced; /* -1: the server's own answer */
        const char *status;
        int kind;
    } rows[] = {
        {"not the password", -1, "The current password is wrong. Nothing changed.", STATUS_ERROR},
        {"not the password", CHPASS_RESULT_TOO_MANY, "Too many attempts. Wait a minute and try again.", STATUS_ERROR},
        {"not the password", 9, "The server could not change it. Nothing changed.", STATUS_ERROR},
        {kOld, -1, "Password changed.", STATUS_SUCCESS},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.status);
        if (r.forced >= 0) srv_.force_status(WIRE_FRAME_CHANGE_PASSWORD, (uint8_t)r.forced);
        fill_chpass(r.current, "second horse", "second horse");
        click(chpass_of(&app_)->chpass_submit_button);
        EXPECT_NE(chpass_of(&app_)->chpass_request, 0u);
        EXPECT_STREQ(app_.status_text, "Changing your password…");
        EXPECT_TRUE(chpass_fields_empty());
        ASSERT_TRUE(pump_until([&] { return !chpass_of(&app_)->chpass_request; }));
        EXPECT_STREQ(app_.status_text, r.status);
        EXPECT_EQ(app_.status_kind, r.kind);
        EXPECT_TRUE(new_password_wiped());
        EXPECT_EQ(card_password(), r.kind == STATUS_SUCCESS ? "second horse" : kOld);
        EXPECT_EQ(app_.screen, SCREEN_CHPASS);
    }
    EXPECT_EQ(text_of(signin_of(&app_)->login.pass), "second horse");

    /* Changed on the server, but the key file cannot be replaced: the
     * answer is held until the new key file waits beside the old one, and
     * only then do renames fail. */
    srv_.hold_replies(WIRE_FRAME_CHANGE_PASSWORD);
    fill_chpass("second horse", "third horse", "third horse");
    click(chpass_of(&app_)->chpass_submit_button);
    ASSERT_NE(chpass_of(&app_)->chpass_request, 0u);
    struct stat sb;
    ASSERT_TRUE(srv_.wait_for([&] { return stat((key_file() + ".pending").c_str(), &sb) == 0; }, 10000));
    /* Back is refused while the answer is on its way. */
    key(ALLEGRO_KEY_ESCAPE);
    frames(2);
    EXPECT_EQ(app_.screen, SCREEN_CHPASS);
    click(chpass_of(&app_)->chpass_back);
    EXPECT_EQ(app_.screen, SCREEN_CHPASS);
    fault::arm(fault::RENAME, 0, -1);
    srv_.release_replies(WIRE_FRAME_CHANGE_PASSWORD);
    const bool hit = srv_.wait_for([&] { return fault::fired(fault::RENAME) > 0; }, 10000);
    fault::clear();
    ASSERT_TRUE(hit);
    ASSERT_TRUE(pump_until([&] { return !chpass_of(&app_)->chpass_request; }));
    EXPECT_STREQ(app_.status_text,
                 "Password changed, but this device could not save it: next start, it asks for the old one once.");
    EXPECT_EQ(app_.status_kind, STATUS_WARNING);
    EXPECT_EQ(card_password(), "third horse");
    EXPECT_TRUE(new_password_wiped());
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);

    /* A sign-out while a change waits ends it: the kept password and what
     * was typed are wiped. */
    ASSERT_NO_FATAL_FAILURE(open_chpass());
    srv_.drop_replies(WIRE_FRAME_CHANGE_PASSWORD);
    fill_chpass("third horse", "fourth horse", "fourth horse");
    click(chpass_of(&app_)->chpass_submit_button);
    ASSERT_NE(chpass_of(&app_)->chpass_request, 0u);
    EXPECT_FALSE(new_password_wiped());
    q_gui_textarea_set_text(app_.gui, chpass_of(&app_)->chpass_fields[0], "typed meanwhile");
    app_sign_out(&app_);
    frames(1);
    EXPECT_EQ(chpass_of(&app_)->chpass_request, 0u);
    EXPECT_TRUE(new_password_wiped());
    EXPECT_EQ(text_of(chpass_of(&app_)->chpass_fields[0]), "");
    srv_.release_replies(WIRE_FRAME_CHANGE_PASSWORD);
}

/* The connection drops while the answer is awaited: Back works, the form
 * opened again keeps waiting, and the change the server took is settled at
 * the next sign-in and still reported (the card gets the new password). */
TEST_F(PasswordTest, DroppedConnectionWhileBusyDoesNotTrapTheUser) {
    make_account("carol");
    ASSERT_NO_FATAL_FAILURE(sign_in("carol"));
    ASSERT_NO_FATAL_FAILURE(open_chpass());
    srv_.drop_replies(WIRE_FRAME_CHANGE_PASSWORD);
    fill_chpass(kOld, "second horse", "second horse");
    click(chpass_of(&app_)->chpass_submit_button);
    ASSERT_NE(chpass_of(&app_)->chpass_request, 0u);
    /* the frames go on while the worker derives the keys: the connection
     * drops once the server has the request */
    ASSERT_TRUE(pump_until([&] { return srv_.received_count(WIRE_FRAME_CHANGE_PASSWORD) == 1; }));
    frames(3);
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_CHPASS) << "connected: the answer may still come";
    srv_.drop(ts::Target::user_name("carol"));
    ASSERT_TRUE(pump_until([&] {
        return app_.last_status_code == KC_STATUS_RECONNECTING || app_.last_status_code == KC_STATUS_CONNECTING;
    }));
    EXPECT_NE(chpass_of(&app_)->chpass_request, 0u);
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
    /* Opened again while the change waits: the change keeps its answer. */
    settings_chpass_cb(-1, &app_);
    frames(1);
    EXPECT_EQ(app_.screen, SCREEN_CHPASS);
    EXPECT_NE(chpass_of(&app_)->chpass_request, 0u);
    srv_.release_replies(WIRE_FRAME_CHANGE_PASSWORD);
    ASSERT_TRUE(pump_until([&] { return !chpass_of(&app_)->chpass_request; }, 20000)) << app_.status_text;
    EXPECT_STREQ(app_.status_text, "Password changed.");
    EXPECT_EQ(card_password(), "second horse");
    EXPECT_TRUE(new_password_wiped());
}

/* Typed while the connection is down, a change is refused at once with
 * what was typed left in place: nothing reaches the server by itself after
 * the reconnect, and the same change sent then is answered. */
TEST_F(PasswordTest, ChangeWhileOfflineIsRefusedAndNotSentLater) {
    make_account("erin");
    ASSERT_NO_FATAL_FAILURE(sign_in("erin"));
    ASSERT_NO_FATAL_FAILURE(open_chpass());
    auto signed_in = [&] {
        kestrune_client_status st;
        kestrune_client_get_status(app_.client, &st);
        return st.code == KC_STATUS_SIGNED_IN;
    };
    srv_.stop();
    ASSERT_TRUE(pump_until([&] { return !signed_in(); }));
    fill_chpass(kOld, "second horse", "second horse");
    key(ALLEGRO_KEY_ENTER);
    EXPECT_STREQ(app_.status_text, "Not connected.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_EQ(chpass_of(&app_)->chpass_request, 0u);
    EXPECT_EQ(text_of(chpass_of(&app_)->chpass_fields[1]), "second horse");
    EXPECT_TRUE(new_password_wiped());

    ASSERT_TRUE(srv_.restart());
    ASSERT_TRUE(pump_until(signed_in, 30000));
    /* the passes after the sign-in have run: a queued change would be out */
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_AFTER_SIGNIN) >= 2; }, 10000));
    frames(20);
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_CHANGE_PASSWORD), 0u);
    EXPECT_STREQ(app_.status_text, "") << "the refusal went with its cause";

    click(chpass_of(&app_)->chpass_submit_button);
    EXPECT_STREQ(app_.status_text, "Changing your password…");
    ASSERT_TRUE(pump_until([&] { return !chpass_of(&app_)->chpass_request; }));
    EXPECT_STREQ(app_.status_text, "Password changed.");
    EXPECT_EQ(card_password(), "second horse");
}

/* Another device changed the password: this one is asked for the previous
 * password once (a wrong one gives the client's warning), and keeps its
 * history; or it links itself again, and its old device is revoked. */
TEST_F(PasswordTest, PasswordChangedElsewhereKeepOrRelink) {
    make_account("dave");
    kestrune_client *other = others_.back();
    ASSERT_NO_FATAL_FAILURE(sign_in("dave"));
    uint8_t conv[16], conv_key[32];
    memset(conv, 0x42, sizeof conv);
    memset(conv_key, 0x17, sizeof conv_key);
    ASSERT_EQ(kestrune_client_create_group(app_.client, conv, conv_key, nullptr, 0), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_count(app_.client) == 1; }));
    ASSERT_EQ(kestrune_client_send_text(app_.client, conv, "from before the change"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv) == 1; }));
    app_sign_out(&app_);
    ASSERT_NO_FATAL_FAILURE(change_elsewhere(other, kOld, "second horse"));

    submit("dave", "second horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_KEYSTALE, 20000)) << app_.status_text;
    frames(2);
    EXPECT_TRUE(text_of(keystale_of(&app_)->keystale_field).empty());
    key(ALLEGRO_KEY_ENTER);
    EXPECT_STREQ(app_.status_text, "Enter your previous password.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);

    q_gui_textarea_set_text(app_.gui, keystale_of(&app_)->keystale_field, "not the password");
    click(keystale_of(&app_)->keystale_keep_button);
    EXPECT_STREQ(app_.status_text, "Checking…");
    EXPECT_EQ(text_of(keystale_of(&app_)->keystale_field), "");
    ASSERT_TRUE(pump_until([&] { return app_.status_kind == STATUS_WARNING; }, 20000)) << app_.status_text;
    EXPECT_STRNE(app_.status_text, "");
    EXPECT_EQ(app_.screen, SCREEN_KEYSTALE);
    frames(1);
    EXPECT_EQ(label(keystale_of(&app_)->keystale_status_label), app_.status_text);

    q_gui_textarea_set_text(app_.gui, keystale_of(&app_)->keystale_field, kOld);
    key(ALLEGRO_KEY_ENTER);
    EXPECT_STREQ(app_.status_text, "Checking…");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 20000)) << app_.status_text;
    frames(2);
    EXPECT_STREQ(app_.status_text, "") << "the check was answered: the home screen does not keep it";
    EXPECT_EQ(kestrune_client_message_count(app_.client, conv), 1u) << "the history stays";
    const size_t devices = srv_.account("dave").device_keys.size();

    /* Changed again elsewhere; this time the device links itself again. */
    app_sign_out(&app_);
    ASSERT_NO_FATAL_FAILURE(change_elsewhere(other, "second horse", "third horse"));
    submit("dave", "third horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_KEYSTALE, 20000)) << app_.status_text;
    frames(2);
    click(keystale_of(&app_)->keystale_relink_button);
    EXPECT_STREQ(app_.status_text, "Linking this device again…");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 20000)) << app_.status_text;
    frames(2);
    EXPECT_STREQ(app_.status_text, "") << "linked: the home screen does not keep the wait";
    const ts::AccountInfo acct = srv_.account("dave");
    ASSERT_EQ(acct.device_keys.size(), devices + 1);
    size_t revoked = 0;
    for (bool r : acct.revoked)
        revoked += r ? 1 : 0;
    EXPECT_EQ(revoked, 1u) << "the device's old entry";
    EXPECT_FALSE(acct.revoked.back());

    /* Cancel signs out, and a typed password does not stay behind. */
    app_sign_out(&app_);
    ASSERT_NO_FATAL_FAILURE(change_elsewhere(other, "third horse", "fourth horse"));
    submit("dave", "fourth horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_KEYSTALE, 20000)) << app_.status_text;
    frames(2);
    q_gui_textarea_set_text(app_.gui, keystale_of(&app_)->keystale_field, "typed then cancelled");
    click(keystale_of(&app_)->keystale_cancel_button);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_EQ(app_.client, nullptr);
    frames(1);
    EXPECT_EQ(text_of(keystale_of(&app_)->keystale_field), "");
}

/* In a short window the forgot-password form scrolls under its header: a
 * click where "< Back" stood still goes back to the sign-in card. */
TEST_F(PasswordTest, ForgotPasswordKeepsItsHeaderWhileItScrolls) {
    start_on_server({"--user", "erin", "--winsize", "300x240"});
    ASSERT_NO_FATAL_FAILURE(open_recover("erin"));
    float bx, by, bw, bh;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, recover_of(&app_)->recover_back, &bx, &by, &bw, &bh));
    Q_GUI_WINDOW *win = q_gui_get_window(app_.gui, app_.screen_window[SCREEN_RECOVER]);
    ASSERT_NE(win, nullptr);
    ASSERT_GT(win->content_h, win->h + bh) << "the form scrolls";
    win->scroll_y = win->content_h - win->h;
    frames(1);
    click_at(bx + bw / 2, by + bh / 2);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
}

TEST_F(PasswordTest, ForgotPasswordCodeFieldTable) {
    const std::string rkey = made_up_key();
    std::string typo = rkey;
    typo[0] = typo[0] == 'A' ? 'B' : 'A';
    make_account("erin");
    const struct {
        std::string code, first, second;
        const char *status; /* nullptr: a recovery starts */
    } rows[] = {
        {rkey, "", "new horse", "Choose a new password."},
        {rkey, "new horse", "other horse", "The two new passwords differ."},
        {typo, "new horse", "new horse", "That key has a typo."},
        {"not a key at all", "new horse", "new horse", "That is not a recovery key."},
        {"12345", "new horse", "new horse", "That is not a recovery key."},
        {"1234567", "new horse", "new horse", "That is not a recovery key."},
        {"123456", "", "new horse", "Choose a new password, the same twice."},
        {"123456", "new horse", "new horse2", "Choose a new password, the same twice."},
        {"123456", "short", "short", "The password needs at least 8 characters."},
        {rkey, "short", "short", "The password needs at least 8 characters."},
    };
    ASSERT_NO_FATAL_FAILURE(open_recover("erin"));
    EXPECT_EQ(label(recover_of(&app_)->recover_account_label), "Server: " + host_);
    EXPECT_EQ(text_of(recover_of(&app_)->recover_user_field), "erin");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code + " / " + r.first + " / " + r.second);
        fill_recover(r.code, r.first, r.second);
        click(recover_of(&app_)->recover_reset_button);
        EXPECT_STREQ(app_.status_text, r.status);
        EXPECT_EQ(app_.status_kind, STATUS_ERROR);
        EXPECT_EQ(app_.screen, SCREEN_RECOVER);
        EXPECT_EQ(text_of(recover_of(&app_)->recover_fields[0]), r.code) << "left as typed";
        EXPECT_EQ(text_of(recover_of(&app_)->recover_fields[1]), r.first);
    }
    frames(1);
    EXPECT_EQ(label(recover_of(&app_)->recover_status_label), "The password needs at least 8 characters.");

    /* Six digits are an e-mailed code: the server reads them as one (and
     * finds no reset pending); the fields are emptied after the start. */
    fill_recover("123456", "new horse", "new horse");
    key(ALLEGRO_KEY_ENTER);
    EXPECT_EQ(app_.screen, SCREEN_CONNECTING);
    EXPECT_TRUE(text_of(recover_of(&app_)->recover_fields[0]).empty());
    EXPECT_TRUE(text_of(recover_of(&app_)->recover_fields[1]).empty());
    EXPECT_TRUE(text_of(recover_of(&app_)->recover_fields[2]).empty());
    /* Back on the form, with the server's answer and nothing on the card. */
    ASSERT_TRUE(pump_to_screen(SCREEN_RECOVER, 20000));
    EXPECT_STREQ(app_.status_text, "That code is not right (or this account has no reset pending).");
    EXPECT_EQ(card_password(), "");

    /* A reset code's shape starts a reset. */
    const uint8_t code[SHORT_CODE_BYTES] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    char code_text[SHORT_CODE_SIZE];
    ASSERT_EQ(short_code_format(code, code_text), 0);
    ASSERT_NO_FATAL_FAILURE(open_recover("erin"));
    fill_recover(code_text, "new horse", "new horse");
    click(recover_of(&app_)->recover_reset_button);
    EXPECT_EQ(app_.screen, SCREEN_CONNECTING);
    EXPECT_TRUE(text_of(recover_of(&app_)->recover_fields[0]).empty());
    ASSERT_TRUE(pump_to_screen(SCREEN_RECOVER, 20000));

    /* The card must name the account; Back keeps the typed key for the way
     * back (the new passwords go), and the form shows it again. */
    text_line_set(&app_.login_user, "");
    ASSERT_NO_FATAL_FAILURE(open_recover("erin"));
    EXPECT_EQ(label(recover_of(&app_)->recover_account_label), "Server: " + host_);
    EXPECT_EQ(text_of(recover_of(&app_)->recover_user_field), "");
    EXPECT_EQ(q_gui_get_focus(app_.gui), recover_of(&app_)->recover_user_field) << "the form asks for the name first";
    fill_recover(rkey, "new horse", "new horse");
    click(recover_of(&app_)->recover_reset_button);
    EXPECT_STREQ(app_.status_text, "Enter your username.");
    click(recover_of(&app_)->recover_back);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_STREQ(app_.status_text, "");
    EXPECT_TRUE(text_of(recover_of(&app_)->recover_fields[1]).empty());
    EXPECT_TRUE(text_of(recover_of(&app_)->recover_fields[2]).empty());
    frames(1);
    click(signin_of(&app_)->login.forgot);
    frames(1);
    ASSERT_EQ(app_.screen, SCREEN_RECOVER);
    EXPECT_EQ(text_of(recover_of(&app_)->recover_fields[0]), std::string(rkey)) << "Back lost the typed key";
    EXPECT_TRUE(text_of(recover_of(&app_)->recover_fields[1]).empty());
    /* The name typed here is the one the recovery signs in under. */
    q_gui_textarea_set_text(app_.gui, recover_of(&app_)->recover_user_field, "erin");
    fill_recover(rkey, "new horse", "other horse");
    click(recover_of(&app_)->recover_reset_button);
    EXPECT_STREQ(app_.status_text, "The two new passwords differ.");
    EXPECT_STREQ(text_line_str(&app_.login_user), "erin");
}

/* A key that is not the account's: the recovery fails and the user is back
 * on the form with the reason, the user name kept, and the new password
 * neither on the card nor in the form. */
TEST_F(PasswordTest, AWrongKeyGoesBackToTheFormWithoutTheNewPassword) {
    const std::string rkey = made_up_key();
    make_account("erin");
    ASSERT_NO_FATAL_FAILURE(open_recover("erin"));
    fill_recover(rkey, "new horse", "new horse");
    click(recover_of(&app_)->recover_reset_button);
    EXPECT_EQ(app_.screen, SCREEN_CONNECTING);
    ASSERT_TRUE(pump_until([&] { return app_.client == nullptr && app_.screen != SCREEN_CONNECTING; }, 30000));
    frames(1);
    EXPECT_EQ(app_.screen, SCREEN_RECOVER) << app_.status_text;
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_STRNE(app_.status_text, "");
    EXPECT_EQ(card_password(), "") << "the new password stayed on the card";
    EXPECT_EQ(text_of(recover_of(&app_)->recover_fields[1]), "");
    EXPECT_EQ(text_of(recover_of(&app_)->recover_user_field), "erin");
}

/* The recovery key of an account with backups, typed on a new device with
 * a new password: the account signs in under it and its history comes
 * back from the backups. */
TEST_F(PasswordTest, RecoveryWithTheKeySignsInAndRestores) {
    char rkey[70] = {0};
    ASSERT_NO_FATAL_FAILURE(account_with_backups("frank", 3, rkey));

    ASSERT_NO_FATAL_FAILURE(open_recover("frank"));
    fill_recover(rkey, "new horse", "new horse");
    click(recover_of(&app_)->recover_reset_button);
    EXPECT_EQ(app_.screen, SCREEN_CONNECTING);
    EXPECT_TRUE(text_of(recover_of(&app_)->recover_fields[0]).empty());
    ASSERT_TRUE(pump_until(
        [&] {
            if (!app_.client || !app_.signed_in) return false;
            kestrune_backup_status st;
            kestrune_client_backup_status(app_.client, &st);
            return st.restore_finished && st.imported == 3;
        },
        30000))
        << app_.screen << " " << app_.status_text;
    EXPECT_EQ(card_password(), "new horse");

    /* The new password is the account's now. */
    app_sign_out(&app_);
    submit("frank", "new horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 20000)) << app_.status_text;
}

TEST_F(PasswordTest, Goldens) {
    make_account("gina");
    ASSERT_NO_FATAL_FAILURE(sign_in("gina"));
    ASSERT_NO_FATAL_FAILURE(open_chpass());
    fill_chpass(kOld, "new one", "new two");
    click(chpass_of(&app_)->chpass_submit_button);
    shoot("chpass");

    keystale_of(&app_)->keystale_reset = 1;
    app_.screen = SCREEN_KEYSTALE;
    frames(1);
    status_set(&app_, STATUS_INFO, "Checking…");
    shoot("keystale");

    app_sign_out(&app_);
    text_line_set(&app_.login_server, "chat.example.org"); /* not the test's port */
    ASSERT_NO_FATAL_FAILURE(open_recover("gina"));
    fill_recover("not a key at all", "new horse", "new horse");
    click(recover_of(&app_)->recover_reset_button);
    shoot("recover");
}

}  // namespace
