/* The forms as a new user meets them, driven by keys and clicks against the
 * protocol test server: Tab walks the account form top to bottom, Enter
 * submits it and a new account signs in at once; Escape closes only the
 * innermost thing, takes the account form back to the sign-in form and asks
 * before signing out or quitting; after a sign-out or a deletion no form
 * holds what was typed for the old account; and the messages of the server
 * line, the e-mail form and the new group say what is wrong. */
#include "delacct.h"
#include "email.h"
#include "emoji_picker_screen.h"
#include "newgroup.h"
#include "screen_table.h"
#include "settings.h"
#include "signin_card.h"
#include "signin_support.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

class FormKeysTest : public SigninTest {
protected:
    int focused() { return q_gui_get_focus(app_.gui); }
    void frames(int n) {
        for (int i = 0; i < n; i++)
            app_frame(&app_);
    }
    /* A pointer move: an event after which deferred work of the event step
     * (a rebuilt toolkit) has run, as after any real event. */
    void nudge() { send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 1, 1, 0, app_.display)); }
    float card_height() {
        const Q_GUI_WINDOW *w = q_gui_get_window(app_.gui, signin_of(&app_)->login.window);
        return w ? w->h : -1.0f;
    }
    float sign_in_height() {
        const int create = signin_of(&app_)->create_account;
        signin_of(&app_)->create_account = 0;
        float h = 0;
        login_card_metrics(&app_, nullptr, &h, nullptr, nullptr);
        signin_of(&app_)->create_account = create;
        return h;
    }
    /* The form fields of the card that can hold text. */
    void expect_card_extra_rows_empty() {
        EXPECT_EQ(text_of(signin_of(&app_)->login.confirm), "");
        EXPECT_EQ(text_of(signin_of(&app_)->login.name), "");
    }
    /* Signs the window up as user through the account form, all by keys
     * after the one click on "Create an account". */
    void sign_up_by_keys(const std::string &user, const std::string &display) {
        pump_until([] { return true; });
        click(signin_of(&app_)->login.mode);
        ASSERT_EQ(signin_of(&app_)->create_account, 1);
        click(signin_of(&app_)->login.server);
        key(ALLEGRO_KEY_TAB);
        ASSERT_EQ(focused(), signin_of(&app_)->login.name);
        type(display);
        key(ALLEGRO_KEY_TAB);
        ASSERT_EQ(focused(), signin_of(&app_)->login.user);
        q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.user, "");
        type(user);
        key(ALLEGRO_KEY_TAB);
        ASSERT_EQ(focused(), signin_of(&app_)->login.pass);
        type(kPassword);
        key(ALLEGRO_KEY_TAB);
        ASSERT_EQ(focused(), signin_of(&app_)->login.confirm);
        type(kPassword);
        key(ALLEGRO_KEY_ENTER);
        /* The new account's recovery-key prompts are not what these tests
         * are about. */
        app_.backup_prompts_enabled = 0;
    }
};

/* Tab on the account form: server, display name, user name, password,
 * confirmation, then the three boxes, the suggestion and the two buttons;
 * Shift+Tab back. A space typed where Tab leads never lands in a box that
 * was skipped to. */
TEST_F(FormKeysTest, TabWalksTheAccountFormTopToBottom) {
    start_on_server();
    pump_until([] { return true; });
    click(signin_of(&app_)->login.mode);
    click(signin_of(&app_)->login.server);
    const int order[] = {signin_of(&app_)->login.server,
                         signin_of(&app_)->login.name,
                         signin_of(&app_)->login.user,
                         signin_of(&app_)->login.pass,
                         signin_of(&app_)->login.confirm,
                         signin_of(&app_)->login.remember_me,
                         signin_of(&app_)->login.remember_password,
                         signin_of(&app_)->login.auto_sign_in,
                         signin_of(&app_)->login.forgot,
                         signin_of(&app_)->login.submit,
                         signin_of(&app_)->login.mode};
    for (size_t i = 1; i < sizeof order / sizeof order[0]; i++) {
        key(ALLEGRO_KEY_TAB);
        EXPECT_EQ(focused(), order[i]) << "stop " << i;
    }
    key(ALLEGRO_KEY_TAB);
    EXPECT_EQ(focused(), signin_of(&app_)->login.server) << "wraps to the top";
    key(ALLEGRO_KEY_TAB, 0, ALLEGRO_KEYMOD_SHIFT);
    EXPECT_EQ(focused(), signin_of(&app_)->login.mode);
    for (int i = 0; i < 6; i++)
        key(ALLEGRO_KEY_TAB, 0, ALLEGRO_KEYMOD_SHIFT);
    EXPECT_EQ(focused(), signin_of(&app_)->login.confirm);
    EXPECT_EQ(signin_of(&app_)->remember_me, 0);
    EXPECT_EQ(signin_of(&app_)->remember_password, 0);
    EXPECT_EQ(signin_of(&app_)->auto_sign_in, 0);

    /* Enter on a focused button presses that button, not the form's
     * submit: "Back to sign in". */
    for (int i = 0; i < 6; i++)
        key(ALLEGRO_KEY_TAB);
    ASSERT_EQ(focused(), signin_of(&app_)->login.mode);
    key(ALLEGRO_KEY_ENTER);
    EXPECT_EQ(signin_of(&app_)->create_account, 0);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_EQ(app_.client, nullptr);

    /* The sign-in form skips the two hidden rows. */
    click(signin_of(&app_)->login.server);
    key(ALLEGRO_KEY_TAB);
    EXPECT_EQ(focused(), signin_of(&app_)->login.user);
    key(ALLEGRO_KEY_TAB);
    EXPECT_EQ(focused(), signin_of(&app_)->login.pass);
    key(ALLEGRO_KEY_TAB);
    EXPECT_EQ(focused(), signin_of(&app_)->login.remember_me);
}

/* The account form takes the keyboard at its display name, and a field
 * reached by Tab has its text selected: a user name typed after
 * Tab from the display name replaces the suggestion instead of running on
 * after it, and Shift+Tab back selects the display name the same way. */
TEST_F(FormKeysTest, TabSelectsTheFieldsTextSoTypingReplacesIt) {
    start_on_server();
    pump_until([] { return true; });
    click(signin_of(&app_)->login.mode);
    EXPECT_EQ(focused(), signin_of(&app_)->login.name) << "the account form starts at the display name";
    type("Quiet Fox");
    frames(2);
    ASSERT_NE(text_of(signin_of(&app_)->login.user), "") << "a suggestion is offered";
    key(ALLEGRO_KEY_TAB);
    ASSERT_EQ(focused(), signin_of(&app_)->login.user);
    type("quietfox");
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "quietfox");
    key(ALLEGRO_KEY_TAB, 0, ALLEGRO_KEYMOD_SHIFT);
    ASSERT_EQ(focused(), signin_of(&app_)->login.name);
    type("Fox");
    EXPECT_EQ(text_of(signin_of(&app_)->login.name), "Fox");
}

/* The account form by keys: Enter submits; the server creates the account
 * at once, so the window says so and signs in without the approval card. */
TEST_F(FormKeysTest, SignUpByKeysSignsInAtOnce) {
    start_on_server();
    /* The sign-in that follows the creation waits for its challenge here,
     * so that the card can be read. */
    srv_.hold_replies(WIRE_FRAME_SIGNIN);
    ASSERT_NO_FATAL_FAILURE(sign_up_by_keys("quietfox", "Quiet Fox"));
    EXPECT_EQ(app_.screen, SCREEN_CONNECTING) << app_.status_text;
    bool awaiting = false;
    auto created = [&] {
        awaiting = awaiting || app_.screen == SCREEN_AWAITING;
        kestrune_client_status st;
        if (app_.client) kestrune_client_get_status(app_.client, &st);
        return app_.client && std::string(st.text) == "Account created. Signing in…";
    };
    ASSERT_TRUE(pump_until(created));
    frames(1); /* the card shows what the frame read */
    EXPECT_EQ(app_.screen, SCREEN_CONNECTING);
    EXPECT_EQ(modal_line(0), "Account created. Signing in…");
    srv_.release_replies(WIRE_FRAME_SIGNIN);
    ASSERT_TRUE(pump_until([&] {
        awaiting = awaiting || app_.screen == SCREEN_AWAITING;
        return app_.screen == SCREEN_ROSTER;
    })) << app_.status_text;
    EXPECT_FALSE(awaiting) << "the approval card showed on a server that approves nobody";
    EXPECT_TRUE(srv_.account("quietfox").exists);
}

/* On a server that holds new accounts the approval card shows: the
 * sign-in after the creation is refused as waiting (the server's first
 * account, its admin, made before). */
TEST_F(FormKeysTest, SignUpOnAServerThatApprovesShowsTheApprovalCard) {
    srv_.set_approval(true);
    ASSERT_NO_FATAL_FAILURE(make_account("admin"));
    start_on_server();
    ASSERT_NO_FATAL_FAILURE(sign_up_by_keys("waiter", "Waiter"));
    ASSERT_TRUE(pump_to_screen(SCREEN_AWAITING)) << app_.status_text;
    srv_.approve("waiter");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 30000)) << app_.status_text;
}

/* Escape at home asks "Sign out?": Escape keeps the user signed in, Enter
 * signs out. The card then shows the sign-in form at its own height, and
 * neither the account form nor any other form offers what was typed. */
TEST_F(FormKeysTest, EscapeAsksBeforeSigningOutAndTheFormsForgetTheAccount) {
    start_on_server();
    ASSERT_NO_FATAL_FAILURE(sign_up_by_keys("olduser", "Old User"));
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 30000)) << app_.status_text;
    /* A half-typed new group in the meantime. */
    newgroup_open(&app_);
    frames(2);
    focus(newgroup_of(&app_)->newgroup_name_area);
    type("Half a name");
    key(ALLEGRO_KEY_ESCAPE);
    ASSERT_EQ(app_.screen, SCREEN_ROSTER);

    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.back_ask, BACK_ASK_SIGN_OUT);
    frames(1);
    /* Keys and clicks go to the question only. */
    type("x");
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(app_.signed_in, 1);

    key(ALLEGRO_KEY_ESCAPE);
    key(ALLEGRO_KEY_ENTER);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_EQ(app_.signed_in, 0);
    EXPECT_STREQ(app_.status_text, "Signed out.");
    nudge();
    frames(1);
    EXPECT_EQ(signin_of(&app_)->create_account, 0);
    EXPECT_EQ(card_height(), sign_in_height());
    EXPECT_EQ(label(signin_of(&app_)->login.subtitle), "Sign in");
    expect_card_extra_rows_empty();

    click(signin_of(&app_)->login.mode);
    expect_card_extra_rows_empty();
    /* Escape on the account form returns to the sign-in form. */
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(signin_of(&app_)->create_account, 0);
    EXPECT_EQ(app_.running, 1);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);

    /* The next account's new group starts empty. */
    text_line_set(&app_.login_pass, kPassword);
    q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.pass, kPassword);
    key(ALLEGRO_KEY_ENTER);
    app_.backup_prompts_enabled = 0;
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    newgroup_open(&app_);
    frames(2);
    EXPECT_EQ(text_of(newgroup_of(&app_)->newgroup_name_area), "");
}

/* Escape on the sign-in form asks "Quit Kestrune?": Escape stays, Enter
 * ends the program. */
TEST_F(FormKeysTest, EscapeAsksBeforeQuitting) {
    start_on_server();
    pump_until([] { return true; });
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.back_ask, BACK_ASK_QUIT);
    frames(1);
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_EQ(app_.running, 1);
    key(ALLEGRO_KEY_ESCAPE);
    key(ALLEGRO_KEY_ENTER);
    EXPECT_EQ(app_.running, 0);
}

/* In the chat, Escape with the picker open closes the picker and stays in
 * the chat; the next one leaves it. */
TEST_F(FormKeysTest, EscapeClosesThePickerOnly) {
    start();
    open_record_chat();
    emoji_picker_toggle(&app_);
    ASSERT_EQ(emoji_picker_of(&app_)->emoji_picker_open, 1);
    frames(1);
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(emoji_picker_of(&app_)->emoji_picker_open, 0);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
}

/* After a deletion the card and the account form are empty: no name, no
 * password, no display name offered to the next account. */
TEST_F(FormKeysTest, DeletedAccountLeavesNothingInTheForms) {
    start_on_server();
    ASSERT_NO_FATAL_FAILURE(sign_up_by_keys("goneuser", "Gone User"));
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 30000)) << app_.status_text;
    settings_delacct_cb(-1, &app_);
    frames(2);
    focus(delacct_of(&app_)->delacct_password_field);
    type(kPassword);
    key(ALLEGRO_KEY_ENTER);
    ASSERT_TRUE(pump_to_screen(SCREEN_LOGIN)) << app_.status_text;
    nudge();
    frames(3);
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "");
    EXPECT_EQ(text_of(signin_of(&app_)->login.pass), "");
    EXPECT_EQ(card_height(), sign_in_height());
    click(signin_of(&app_)->login.mode);
    expect_card_extra_rows_empty();
    EXPECT_STREQ(signin_of(&app_)->pending_display_name, "");
}

/* The server line typed by keys: each fault says what it is. */
TEST_F(FormKeysTest, ServerLineSaysWhatIsWrong) {
    make_account("alice");
    const struct {
        const char *server, *status;
    } rows[] = {
        {"127.0.0.1:99999", "The server's port must be from 1 to 65535."},
        {"localhost:0", "The server's port must be from 1 to 65535."},
        {"127.0.0.1:abc", "The server's port is not a number."},
        {"127.0.0.1: 7420", "A server address has no spaces."},
        {"", "Type the server's address, as host:port."},
    };
    start_on_server();
    pump_until([] { return true; });
    for (const auto &r : rows) {
        SCOPED_TRACE(r.server);
        q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.server, "");
        click(signin_of(&app_)->login.server);
        type(r.server);
        key(ALLEGRO_KEY_TAB);
        type("alice");
        key(ALLEGRO_KEY_TAB);
        q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.pass, "");
        type(kPassword);
        q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.user, "alice");
        key(ALLEGRO_KEY_ENTER);
        EXPECT_EQ(app_.screen, SCREEN_LOGIN);
        EXPECT_STREQ(app_.status_text, r.status);
        /* the label wraps the status to the card's width */
        std::string shown = label(signin_of(&app_)->login.status);
        std::replace(shown.begin(), shown.end(), '\n', ' ');
        EXPECT_EQ(shown, r.status);
    }
    /* Blanks around a good address are dropped, and it signs in. */
    q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.server, "");
    click(signin_of(&app_)->login.server);
    type("  " + host_ + " ");
    key(ALLEGRO_KEY_ENTER);
    app_.backup_prompts_enabled = 0;
    EXPECT_EQ(text_of(signin_of(&app_)->login.server), host_);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
}

/* "Create group" with nobody listed says why; the e-mail form names the
 * field that is missing. */
TEST_F(FormKeysTest, CreateGroupAndEmailSayWhatIsMissing) {
    make_account("bob");
    start_on_server();
    submit("bob", kPassword);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    newgroup_open(&app_);
    frames(2);
    click(newgroup_of(&app_)->newgroup_create_button);
    EXPECT_STREQ(app_.status_text, "Add at least one member first.");
    EXPECT_EQ(app_.screen, SCREEN_NEWGROUP);

    email_open(&app_);
    frames(2);
    const struct {
        const char *address, *password, *status;
    } rows[] = {
        {"", "", "Type the address and your password."},
        {"", kPassword, "Type the address."},
        {"bob.example.org", "", "That is not an e-mail address: it has no \"@\"."},
        {"bob@example.org", "", "Type your password: it is asked again."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.address) + " / " + r.password);
        q_gui_textarea_set_text(app_.gui, email_of(&app_)->email_address_field, "");
        q_gui_textarea_set_text(app_.gui, email_of(&app_)->email_password_field, "");
        click(email_of(&app_)->email_address_field);
        type(r.address);
        click(email_of(&app_)->email_password_field);
        type(r.password);
        click(email_of(&app_)->email_send_button);
        EXPECT_STREQ(app_.status_text, r.status);
    }
}

}  // namespace
}  // namespace screenstest
