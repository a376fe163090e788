/* Signing in by e-mail address and the password recovery starts, against
 * the test server: an address is looked up and the account signs in under
 * the name found while the card keeps showing the address; the recovery
 * proofs reach the sign-in and are wiped after it; a reset code asked for
 * by e-mail reports the server's answer on the forgot-password screen. */
#include "backup.h"
#include "recover_start.h"
#include "recovery_text.h"
#include "signin_support.h"
#include "wire_frames.h"

namespace {

using screenstest::SigninTest;

class SigninRecoveryTest : public SigninTest {
protected:
    /* Gives the headless client of a made account a verified address. */
    void verify_address(const std::string &user, const std::string &address) {
        ASSERT_FALSE(others_.empty());
        kestrune_client *c = others_.back();
        ASSERT_EQ(kestrune_client_email_send_code(c, address.c_str(), "correct horse"), 0);
        ASSERT_TRUE(srv_.wait_for([&] { return !srv_.email_code(user).empty(); }, 10000));
        uint8_t result = 0xff;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_email_result(c, &result) == 1; }, 10000));
        ASSERT_EQ(result, 0);
        ASSERT_EQ(kestrune_client_email_confirm(c, srv_.email_code(user).c_str()), 0);
        result = 0xff;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_email_result(c, &result) == 1; }, 10000));
        ASSERT_EQ(result, 0);
    }
    bool inputs_empty() {
        return !signin_of(&app_)->recovery_key_text[0] && !signin_of(&app_)->reset_code_text[0] &&
               !signin_of(&app_)->email_code_text[0];
    }
};

TEST_F(SigninRecoveryTest, AddressSignsInUnderTheNameFoundAndTheCardKeepsIt) {
    make_account("alice");
    ASSERT_NO_FATAL_FAILURE(verify_address("alice", "alice@mail.example"));
    start_on_server();
    submit("alice@mail.example", "correct horse");
    EXPECT_EQ(app_.screen, SCREEN_CONNECTING);
    EXPECT_NE(signin_of(&app_)->email_lookup, 0u);
    EXPECT_STREQ(app_.status_text, "Looking up your address…");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    EXPECT_EQ(signin_of(&app_)->email_lookup, 0u);
    EXPECT_STREQ(text_line_str(&app_.login_user), "alice");
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "alice@mail.example");
    EXPECT_EQ(ts::Bytes(app_.own_user_id.b, app_.own_user_id.b + 16), srv_.account("alice").user_id);

    /* An address the server does not know. */
    app_sign_out(&app_);
    submit("nobody@mail.example", "correct horse");
    ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_LOGIN && !signin_of(&app_)->email_lookup; }))
        << app_.status_text;
    EXPECT_STREQ(app_.status_text, "Could not look it up.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_EQ(app_.client, nullptr);
}

TEST_F(SigninRecoveryTest, ProofsReachTheSignInWithTheirCreateFlagAndAreWiped) {
    uint8_t raw_key[32];
    for (int i = 0; i < 32; i++)
        raw_key[i] = (uint8_t)(i * 7 + 1);
    char key_text[RECOVERY_TEXT_SIZE], code_text[SHORT_CODE_SIZE];
    ASSERT_EQ(recovery_key_format(raw_key, key_text), 0);
    const uint8_t code[SHORT_CODE_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(short_code_format(code, code_text), 0);
    struct Case {
        const char *what;
        void (*start)(app_ctx *, const char *, const char *);
        std::string proof;
        bool key_check;      /* the key also serves the restore */
        const char *pending; /* a display name kept: create flag 1 */
    } cases[] = {
        {"recovery key", recover_with_key, key_text, true, ""},
        {"reset code", recover_with_reset_code, code_text, false, "QuietFox"},
        {"e-mailed code", recover_with_email_code, "123456", false, "QuietFox"},
        /* A proof the client refuses to start with is wiped all the same. */
        {"malformed key", recover_with_key, "not a key", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start_on_server({"--register", "--user", "QuietFox"});
        ASSERT_EQ(signin_of(&app_)->create_account, 1);
        c.start(&app_, c.proof.c_str(), "new password 1");
        EXPECT_EQ(signin_of(&app_)->create_account, 0);
        EXPECT_EQ(label(signin_of(&app_)->login.subtitle), "Sign in");
        EXPECT_EQ(text_of(signin_of(&app_)->login.pass), "new password 1");
        EXPECT_EQ(app_.backup_prompts_enabled, 1);
        EXPECT_EQ(backup_of(&app_)->backup_key_check_request, c.key_check ? BACKUP_CHECK_AT_SIGNIN : 0u);
        EXPECT_STREQ(signin_of(&app_)->pending_display_name, c.pending);
        EXPECT_TRUE(inputs_empty());
        if (c.proof == "not a key") {
            EXPECT_STREQ(app_.status_text, "Could not start the connection.");
            EXPECT_EQ(app_.screen, SCREEN_LOGIN);
        } else {
            EXPECT_EQ(app_.screen, SCREEN_CONNECTING) << app_.status_text;
        }
        app_shutdown(&app_);
        started_ = false;
    }

    /* With an address, the proof waits for the sign-in after the look-up. */
    start_on_server({"--user", "alice@mail.example"});
    recover_with_reset_code(&app_, code_text, "new password 1");
    EXPECT_NE(signin_of(&app_)->email_lookup, 0u);
    EXPECT_STREQ(signin_of(&app_)->reset_code_text, code_text);
    /* ... and goes when the look-up is given up. */
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_TRUE(inputs_empty());
}

TEST_F(SigninRecoveryTest, EmailedResetCodeReportsTheServersAnswer) {
    make_account("alice");
    ASSERT_NO_FATAL_FAILURE(verify_address("alice", "alice@mail.example"));
    make_account("bob");
    struct Case {
        const char *user;
        int forced; /* -1: the server's own answer */
        const char *status;
        int kind;
    } cases[] = {
        {"alice", -1,
         "If the account has a verified address, a code is on its way. It works in 24 hours: come back then and "
         "type it here.",
         STATUS_SUCCESS},
        {"bob", -1, "This server sends no email; the person who runs it can switch it on.", STATUS_ERROR},
        {"alice", 9, "The server refused. Try again later.", STATUS_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        if (c.forced >= 0) srv_.force_status(WIRE_FRAME_EMAIL_ASK_CODE, (uint8_t)c.forced);
        start_on_server({"--user", c.user});
        app_.screen = SCREEN_RECOVER;
        recover_request_email(&app_);
        EXPECT_EQ(app_.screen, SCREEN_CONNECTING);
        EXPECT_NE(signin_of(&app_)->email_reset_request, 0u);
        EXPECT_STREQ(app_.status_text, "Asking the server…");
        ASSERT_TRUE(pump_to_screen(SCREEN_RECOVER)) << app_.status_text;
        EXPECT_STREQ(app_.status_text, c.status);
        EXPECT_EQ(app_.status_kind, c.kind);
        EXPECT_EQ(signin_of(&app_)->email_reset_request, 0u);
        EXPECT_EQ(app_.client, nullptr);
        app_shutdown(&app_);
        started_ = false;
    }

    /* A code is asked for by account name, never by address. */
    for (const char *user : {"", "alice@mail.example"}) {
        start_on_server({"--user", user});
        recover_request_email(&app_);
        EXPECT_STREQ(app_.status_text, "Type your USERNAME on the sign-in card for this.");
        EXPECT_EQ(app_.status_kind, STATUS_ERROR);
        EXPECT_EQ(app_.client, nullptr);
        app_shutdown(&app_);
        started_ = false;
    }
}

}  // namespace
