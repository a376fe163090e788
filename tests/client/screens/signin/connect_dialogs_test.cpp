/* The cards around signing in and the ways back to the sign-in card: how a
 * card wraps the client's text and what it looks like; sign-out keeping or
 * forgetting the password and keeping the next start from signing in by
 * itself until the user signs in again; the account's removal after the
 * server deleted it; and the connection banner. */
#include <unistd.h>

#include <algorithm>

#include "datadir.h"
#include "home_screen.h"
#include "loginprefs.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"

namespace {

using screenstest::SigninTest;

class DialogsTest : public SigninTest {
protected:
    /* The window as the frame draws it with this client status text. */
    ALLEGRO_BITMAP *capture_with(const char *client_status) {
        al_set_target_backbuffer(app_.display);
        al_clear_to_color(theme_al_color(theme_slot::window));
        app_frame_draw(&app_, client_status);
        ALLEGRO_BITMAP *back = al_get_backbuffer(app_.display);
        int old = al_get_new_bitmap_flags();
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        ALLEGRO_BITMAP *copy = al_clone_bitmap(back);
        al_set_new_bitmap_flags(old);
        return copy;
    }
    loginprefs_rec saved_prefs() {
        char path[600];
        loginprefs_rec rec;
        memset(&rec, 0, sizeof rec);
        EXPECT_EQ(datadir_loginprefs_path(data_.path().c_str(), path, sizeof path), 0);
        EXPECT_EQ(loginprefs_read(path, &rec), 0);
        return rec;
    }
    void restart_window(std::vector<std::string> args = {}) {
        app_shutdown(&app_);
        started_ = false;
        start_on_server(args);
    }
};

TEST_F(DialogsTest, CardsLookTheirPart) {
    start();
    app_.screen = SCREEN_CONNECTING;
    const std::string word = "Trying again… last try: " + std::string(200, 'x');
    ALLEGRO_BITMAP *shot = capture_with(word.c_str());
    ASSERT_NE(shot, nullptr);
    screenstest::expect_screen_golden(shot, "dialog_connecting_long_word");
    al_destroy_bitmap(shot);
    /* The client's long word breaks inside the card's width, nothing of it
     * lost. */
    float x, y, w, h;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, signin_of(&app_)->modal.text, &x, &y, &w, &h));
    size_t xs = 0;
    const std::vector<std::string> lines = modal_lines();
    EXPECT_GT(lines.size(), 2u);
    for (const std::string &line : lines) {
        EXPECT_LE(q_gui_text_width(app_.fonts.font, line.c_str()), w) << line;
        xs += (size_t)std::count(line.begin(), line.end(), 'x');
    }
    EXPECT_EQ(xs, 200u);
    EXPECT_EQ(label(signin_of(&app_)->modal.title), "Connecting…");
    EXPECT_FALSE(q_gui_widget_is_visible(app_.gui, signin_of(&app_)->modal.secondary));
    /* Without a text from the client. */
    app_frame_draw(&app_, "");
    EXPECT_EQ(label(signin_of(&app_)->modal.text), "Reaching the server…");
    EXPECT_EQ(q_gui_button_get_label(app_.gui, signin_of(&app_)->modal.primary), std::string("Cancel"));
    app_shutdown(&app_);
    started_ = false;

    for (const char *go : {"pending", "pinchanged"}) {
        SCOPED_TRACE(go);
        start({"--goto", go});
        ALLEGRO_BITMAP *card = capture();
        ASSERT_NE(card, nullptr);
        screenstest::expect_screen_golden(card, std::string("dialog_goto_") + go);
        al_destroy_bitmap(card);
        app_shutdown(&app_);
        started_ = false;
    }
}

TEST_F(DialogsTest, KeyCardWithoutAPendingKeyShowsEmptyLinesAndAcceptDoesNothing) {
    start({"--host", "127.0.0.1:1", "--user", "bob", "--pass", "pw"});
    login_start(&app_, 0);
    ASSERT_NE(app_.client, nullptr);
    app_.screen = SCREEN_SERVERKEY;
    app_frame_draw(&app_, "");
    /* The warning takes two lines on this card; the key's two are empty. */
    EXPECT_EQ(modal_lines(), (std::vector<std::string>{"Verify this key out of band before", "accepting.", "", ""}));
    /* The key stands apart from the warning by the frame's spacing. */
    float tx, ty, tw, th, kx, ky, kw, kh;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, signin_of(&app_)->modal.text, &tx, &ty, &tw, &th));
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, signin_of(&app_)->modal.key, &kx, &ky, &kw, &kh));
    const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
    EXPECT_NEAR(ky - (ty + th), m.spacing, 0.01f);
    click(signin_of(&app_)->modal.primary);
    EXPECT_EQ(app_.screen, SCREEN_SERVERKEY);
    EXPECT_NE(app_.client, nullptr);
    /* Back is "Cancel (stay disconnected)". */
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_EQ(app_.client, nullptr);
    EXPECT_STREQ(app_.status_text, "Did not accept the new server key.");
}

TEST_F(DialogsTest, SignOutKeepsThePasswordOnlyWhenRemembered) {
    make_account("alice");
    for (bool remember : {true, false}) {
        SCOPED_TRACE(remember ? "remembered" : "forgotten");
        start_on_server();
        pump_until([] { return true; });
        if (remember) click(signin_of(&app_)->login.remember_password);
        submit("alice", "correct horse");
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
        /* The sign-out button's question, answered by its action. */
        app_.back_ask = BACK_ASK_SIGN_OUT;
        app_frame(&app_);
        EXPECT_EQ(app_.screen, SCREEN_ROSTER);
        key(ALLEGRO_KEY_TAB);
        app_frame(&app_);
        key(ALLEGRO_KEY_ENTER);
        EXPECT_EQ(app_.screen, SCREEN_LOGIN);
        EXPECT_STREQ(app_.status_text, "Signed out.");
        EXPECT_EQ(app_.status_kind, STATUS_INFO);
        EXPECT_EQ(app_.client, nullptr);
        EXPECT_EQ(app_.signed_in, 0);
        EXPECT_EQ(signin_of(&app_)->signed_out, 1);
        const std::string kept = remember ? "correct horse" : "";
        EXPECT_EQ(std::string(text_line_str(&app_.login_pass)), kept);
        EXPECT_EQ(text_of(signin_of(&app_)->login.pass), kept);
        loginprefs_rec rec = saved_prefs();
        EXPECT_EQ(std::string(rec.password), kept);
        EXPECT_EQ(rec.signed_out, 1);
        loginprefs_wipe(&rec);
        app_shutdown(&app_);
        started_ = false;
        unlink((data_.path() + "/loginprefs").c_str());
    }
}

TEST_F(DialogsTest, NoAutomaticSignInAfterSignOutUntilAManualOne) {
    make_account("alice");
    start_on_server();
    pump_until([] { return true; });
    click(signin_of(&app_)->login.auto_sign_in);
    ASSERT_EQ(signin_of(&app_)->remember_password, 1);
    submit("alice", "correct horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    app_sign_out(&app_);

    restart_window();
    EXPECT_EQ(app_.client, nullptr);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_EQ(text_of(signin_of(&app_)->login.pass), "correct horse");
    /* A sign-in by hand clears the mark; the next start signs in alone. */
    click(signin_of(&app_)->login.submit);
    app_.backup_prompts_enabled = 0; /* this device would be asked for the account's key */
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    restart_window();
    EXPECT_EQ(app_.screen, SCREEN_CONNECTING);
    ASSERT_NE(app_.client, nullptr);
    EXPECT_EQ(app_.backup_prompts_enabled, 0);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    /* Not with a screenshot or a start screen. */
    for (std::vector<std::string> args : {std::vector<std::string>{"--goto", "settings"},
                                          std::vector<std::string>{"--screenshot", data_.file("s.png")}}) {
        restart_window(args);
        EXPECT_EQ(app_.client, nullptr);
    }
}

TEST_F(DialogsTest, DeletedAccountLeavesNoDirectoryAndNoNames) {
    make_account("alice");
    start_on_server();
    pump_until([] { return true; });
    click(signin_of(&app_)->login.remember_password);
    submit("alice", "correct horse");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    const std::string account = app_.account_dir;
    /* A link inside the account to a directory outside it. */
    testsupport::TempDir outside;
    ASSERT_TRUE(testsupport::write_file(outside.file("keep.txt"), "mine"));
    ASSERT_EQ(symlink(outside.path().c_str(), (account + "/outside").c_str()), 0);

    kestrune_app_account_deleted(&app_);
    EXPECT_FALSE(testsupport::file_exists(account));
    EXPECT_EQ(testsupport::read_file(outside.file("keep.txt")), "mine");
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_STREQ(app_.status_text, "Your account was deleted from the server and this device.");
    EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
    EXPECT_STREQ(app_.account_dir, "");
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "");
    EXPECT_EQ(text_of(signin_of(&app_)->login.pass), "");
    EXPECT_EQ(signin_of(&app_)->remember_password, 0);
    EXPECT_EQ(signin_of(&app_)->auto_sign_in, 0);
    EXPECT_EQ(signin_of(&app_)->remember_me, 1);
    loginprefs_rec rec = saved_prefs();
    EXPECT_STREQ(rec.user, "");
    EXPECT_STREQ(rec.password, "");
    loginprefs_wipe(&rec);

    /* Nothing to remove: the names still go. */
    kestrune_app_account_deleted(&app_);
    EXPECT_STREQ(app_.status_text, "Your account was deleted from the server and this device.");
}

TEST_F(DialogsTest, StatusIsReadOnTheScreensThatWaitOnTheEngine) {
    /* The sign-in card and the forms that hold a request of their own wait
     * until the user leaves them; the password-changed screen is read, as
     * "Keep this device" waits there for the sign-in. */
    for (int screen = -1; screen <= SCREEN_COUNT; screen++) {
        const bool quiet = screen <= SCREEN_LOGIN || screen >= SCREEN_COUNT || screen == SCREEN_NONE_15 ||
                           screen == SCREEN_DEVICES || screen == SCREEN_DELACCT || screen == SCREEN_CHPASS ||
                           screen == SCREEN_RECOVER;
        EXPECT_EQ(screen_polls_client(screen), quiet ? 0 : 1) << screen;
    }
    EXPECT_EQ(screen_polls_client(SCREEN_KEYSTALE), 1);
}

TEST_F(DialogsTest, BannerWhileTheConnectionIsDown) {
    start({"--host", "127.0.0.1:1", "--user", "bob", "--pass", "pw"});
    EXPECT_EQ(connection_banner(&app_), nullptr);
    login_start(&app_, 0);
    ASSERT_NE(app_.client, nullptr);
    struct Case {
        int code;
        int network_up;
        const char *banner;
    } cases[] = {
        {-1, 1, nullptr},
        {KC_STATUS_SIGNED_IN, 1, nullptr},
        {KC_STATUS_CONNECTING, 1, "Reconnecting…"},
        {KC_STATUS_RECONNECTING, 1, "Reconnecting…"},
        {KC_STATUS_RECONNECTING, 0, "No network — waiting for one…"},
        {KC_STATUS_FATAL, 0, nullptr},
    };
    for (const Case &c : cases) {
        kestrune_client_set_network(app_.client, c.network_up);
        app_.last_status_code = c.code;
        const char *b = connection_banner(&app_);
        EXPECT_EQ(std::string(b ? b : "(none)"), std::string(c.banner ? c.banner : "(none)")) << c.code;
    }
    EXPECT_EQ(unread_cache_find(&app_, nullptr), nullptr);
    const uint8_t conv[16] = {1};
    EXPECT_EQ(unread_cache_find(&app_, conv), nullptr);
}

}  // namespace
