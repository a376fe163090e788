/* Start-up with the sign-in preferences the program itself writes
 * (loginprefs_write) and with the command line over them. */
#include <sys/stat.h>

#include <functional>

#include "loginprefs.h"
#include "screens_support.h"
#include "signin_card.h"
#include "signin_start.h"
#include "theme.h"

namespace {

using screenstest::AppTest;

// Builds a preference record, writes it to the loginprefs file in the test's data directory,
// starts the program in-process and compares the theme, the app's fields and the sign-in card with
// what was stored. The record reaches the program only through that file, so changes to rec_ must
// come before write_prefs(), and write_prefs() before start(). The save tests go the other way:
// they change the running app, call app_save_prefs and read the file back. Tests that start the
// program more than once shut it down between runs.
class AppPrefsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Zeroing leaves the remember flags off and the recent servers empty, so a test switches
        // on just what it needs.
        memset(&rec_, 0, sizeof rec_);
        snprintf(rec_.server, sizeof rec_.server, "%s", "chat.example:7420");
        snprintf(rec_.user, sizeof rec_.user, "%s", "bob");
        snprintf(rec_.password, sizeof rec_.password, "%s", "saved-pw");
        snprintf(rec_.quick_reaction, sizeof rec_.quick_reaction, "%s", "heart");
        // Nord, like "heart" and the zeros below, differs from what a start without a readable
        // file gives (dark grey, "thumbsup", link previews and presence on), so a matching value
        // must have come from the file.
        rec_.theme = THEME_NORD;
        rec_.link_previews = 0;
        rec_.share_presence = 0;
        rec_.client_option = 1;
        rec_.emoji_style = 1;
    }
    void TearDown() override {
        // The record holds a password, so it is wiped rather than just dropped.
        loginprefs_wipe(&rec_);
        AppTest::TearDown();
    }
    // ASSERT_EQ returns from this helper only: a failed write is reported, but the calling test
    // goes on to start().
    void write_prefs() { ASSERT_EQ(loginprefs_write(data_.file("loginprefs").c_str(), &rec_), 0); }
    // Changes rec_ in memory only; the server reaches the program with the next write_prefs(). The
    // server added last is listed first.
    void add_recent(const char *server) { loginprefs_remember_recent(&rec_, server); }
    int focused() { return q_gui_get_focus(app_.gui); }

    loginprefs_rec rec_;
};

TEST_F(AppPrefsTest, RememberedAccountFillsTheCardAndFocusesThePassword) {
    rec_.remember_me = 1;
    rec_.remember_password = 1;
    rec_.auto_sign_in = 1;
    write_prefs();
    start();
    EXPECT_EQ(theme_get(), (unsigned)THEME_NORD);
    EXPECT_EQ(text_of(signin_of(&app_)->login.server), "chat.example:7420");
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "bob");
    EXPECT_EQ(text_of(signin_of(&app_)->login.pass), "saved-pw");
    // The focus goes to the password even when it is already filled in.
    EXPECT_EQ(focused(), signin_of(&app_)->login.pass);
    EXPECT_EQ(signin_of(&app_)->remember_me, 1);
    EXPECT_EQ(signin_of(&app_)->remember_password, 1);
    EXPECT_EQ(signin_of(&app_)->auto_sign_in, 1);
    // The flag is checked twice, in the sign-in state and on the checkbox drawn from the card,
    // since either could be set without the other.
    EXPECT_EQ(q_gui_checkbox_is_checked(app_.gui, signin_of(&app_)->login.auto_sign_in), 1);
    EXPECT_EQ(app_.link_previews, 0);
    EXPECT_EQ(app_.share_presence, 0);
    EXPECT_EQ(app_.emoji_style, 1);
    EXPECT_STREQ(app_.quick_reaction, "heart");
    /* The saved password never reaches the log. */
    EXPECT_FALSE(logged("saved-pw"));
}

// rec_ holds "bob" and "saved-pw" in every row; the flags alone decide what comes back. The last
// row expects both after two writes with flags off, so loginprefs_write must leave the caller's
// record intact.
TEST_F(AppPrefsTest, WhatIsNotRememberedStaysEmpty) {
    struct Case {
        int remember_me, remember_password, auto_sign_in;
        const char *user, *pass;
        int auto_after;
        bool focus_user;
    } cases[] = {
        {0, 0, 0, "", "", 0, true},
        {1, 0, 1, "bob", "", 0, false}, /* automatic sign-in needs the remembered password */
        {1, 1, 0, "bob", "saved-pw", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.remember_me) + std::to_string(c.remember_password));
        rec_.remember_me = c.remember_me;
        rec_.remember_password = c.remember_password;
        rec_.auto_sign_in = c.auto_sign_in;
        write_prefs();
        start();
        EXPECT_EQ(text_of(signin_of(&app_)->login.server), "chat.example:7420");
        EXPECT_EQ(text_of(signin_of(&app_)->login.user), c.user);
        EXPECT_EQ(text_of(signin_of(&app_)->login.pass), c.pass);
        EXPECT_EQ(signin_of(&app_)->auto_sign_in, c.auto_after);
        // With the server filled in, the focus falls on the user when that is empty, otherwise on
        // the password. Row {1, 0, 1} has "bob" and no password, so the password field gets it.
        EXPECT_EQ(focused(), c.focus_user ? signin_of(&app_)->login.user : signin_of(&app_)->login.pass);
        // The loop starts the program again for the next row, so this run is closed here and
        // started_ cleared to match.
        app_shutdown(&app_);
        started_ = false;
    }
}

/* A save that changes nothing leaves the file as it was (every sign-in
 * saves twice, and a write syncs the disk); a change to any one thing the
 * file keeps is written. */
TEST_F(AppPrefsTest, SaveWritesOnlyWhatChanged) {
    rec_.remember_me = 1;
    rec_.remember_password = 1;
    write_prefs();
    start();
    const std::string path = data_.file("loginprefs");
    // A new inode number shows that the file was replaced; its contents alone could not tell an
    // identical rewrite from no write.
    const auto inode = [&] {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : (ino_t)0;
    };
    // This first save may still write, as the running app's state need not equal the hand-made
    // record. The inode is taken after it, so only the second save has to be idle.
    app_save_prefs(&app_);
    const ino_t first = inode();
    app_save_prefs(&app_);
    EXPECT_EQ(inode(), first) << "an unchanged save wrote the file";
    signin_state *si = signin_of(&app_);
    // The changes pile up in one running app, so their order matters: the new password is checked
    // while it is still remembered, and the rows that stop keeping the password and the user come
    // last. Each change must differ from the state before it, or the save would have nothing to
    // write.
    struct Case {
        const char *what;
        std::function<void()> change;
        std::function<bool(const loginprefs_rec &)> kept;
    } cases[] = {
        {"the server", [&] { text_line_set(&app_.login_server, "other.example:7420"); },
         [](const loginprefs_rec &r) { return !strcmp(r.server, "other.example:7420"); }},
        {"the password", [&] { text_line_set(&app_.login_pass, "new-pw"); },
         [](const loginprefs_rec &r) { return !strcmp(r.password, "new-pw"); }},
        {"the theme", [] { theme_set(THEME_DEFAULT); },
         [](const loginprefs_rec &r) { return r.theme == (int)THEME_DEFAULT; }},
        {"link previews", [&] { app_.link_previews = 1; },
         [](const loginprefs_rec &r) { return r.link_previews == 1; }},
        {"presence", [&] { app_.share_presence = 1; }, [](const loginprefs_rec &r) { return r.share_presence == 1; }},
        {"the quick reaction", [&] { snprintf(app_.quick_reaction, sizeof app_.quick_reaction, "%s", "thumbsup"); },
         [](const loginprefs_rec &r) { return !strcmp(r.quick_reaction, "thumbsup"); }},
        {"signed out", [&] { si->signed_out = 1; }, [](const loginprefs_rec &r) { return r.signed_out == 1; }},
        {"the password no longer kept", [&] { si->remember_password = 0; },
         [](const loginprefs_rec &r) { return r.remember_password == 0 && !r.password[0]; }},
        {"the user no longer kept", [&] { si->remember_me = 0; },
         [](const loginprefs_rec &r) { return r.remember_me == 0 && !r.user[0]; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        app_save_prefs(&app_);
        loginprefs_rec back;
        // Reading the file back, not the app's state, proves that the save reached the disk.
        ASSERT_EQ(loginprefs_read(path.c_str(), &back), 0);
        EXPECT_TRUE(c.kept(back));
        loginprefs_wipe(&back);
    }
}

// The file is written once for all rows, so a run must not store its options: after "--theme 0"
// gave dark, the next row expects Nord again. Themes 7 and -1 are out of range and leave the
// stored one, whereas the program started as a process refuses a theme such as 9 with exit code 2.
TEST_F(AppPrefsTest, CommandLineWinsOverThePreferences) {
    rec_.remember_me = 1;
    write_prefs();
    struct Case {
        std::vector<std::string> args;
        unsigned theme;
        const char *server, *user;
    } cases[] = {
        {{}, THEME_NORD, "chat.example:7420", "bob"},
        {{"--theme", "0"}, THEME_DARK, "chat.example:7420", "bob"},
        {{"--theme", "7"}, THEME_NORD, "chat.example:7420", "bob"},
        {{"--theme", "-1"}, THEME_NORD, "chat.example:7420", "bob"},
        {{"--host", "other:1", "--user", "eve"}, THEME_NORD, "other:1", "eve"},
        {{"--user"}, THEME_NORD, "chat.example:7420", "bob"}, /* a value missing at the end: ignored */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        start(c.args);
        EXPECT_EQ(theme_get(), c.theme);
        EXPECT_EQ(text_of(signin_of(&app_)->login.server), c.server);
        EXPECT_EQ(text_of(signin_of(&app_)->login.user), c.user);
        app_shutdown(&app_);
        started_ = false;
    }
}

/* A capture's run keeps nothing: not the theme --theme gave it, not the
 * server it signed in to; the file stays as it was, byte for byte. */
TEST_F(AppPrefsTest, ScreenshotSavesNoPreference) {
    write_prefs();
    const std::string before = testsupport::read_file(data_.file("loginprefs"));
    start({"--theme", "0", "--host", "other:1", "--screenshot", data_.file("s.png")});
    EXPECT_EQ(theme_get(), (unsigned)THEME_DARK);
    app_.signed_in = 1; /* as the sign-in saves them */
    app_save_prefs(&app_);
    // No session was opened behind this flag, so it is put back before the shutdown.
    app_.signed_in = 0;
    EXPECT_EQ(testsupport::read_file(data_.file("loginprefs")), before);
    app_shutdown(&app_);
    started_ = false;
    /* Without a capture the same save writes. */
    start({"--theme", "0"});
    // Dark differs from the Nord in the file, so this save has a change to write; an unchanged one
    // would be skipped and prove nothing.
    app_save_prefs(&app_);
    loginprefs_rec back;
    ASSERT_EQ(loginprefs_read(data_.file("loginprefs").c_str(), &back), 0);
    EXPECT_EQ(back.theme, (int)THEME_DARK);
    loginprefs_wipe(&back);
}

TEST_F(AppPrefsTest, UnknownQuickReactionKeepsTheFirst) {
    snprintf(rec_.quick_reaction, sizeof rec_.quick_reaction, "%s", "nonsense");
    write_prefs();
    start();
    EXPECT_STREQ(app_.quick_reaction, "thumbsup");
}

TEST_F(AppPrefsTest, UnreadableFileAppliesOnlyTheTheme) {
    // The hex escape ends before "g", which is no hex digit, so the literal is one byte plus the
    // seven of "garbage": the 8 given as the length.
    ASSERT_TRUE(testsupport::write_file(data_.file("loginprefs"), std::string("\x63garbage", 8)));
    start({"--theme", "2"});
    EXPECT_EQ(theme_get(), (unsigned)THEME_OLED_BLACK);
    EXPECT_EQ(text_of(signin_of(&app_)->login.server), "");
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "");
    // With no server known the focus starts at the server field, ahead of user and password.
    EXPECT_EQ(focused(), signin_of(&app_)->login.server);
    EXPECT_EQ(app_.share_presence, 1);
    EXPECT_EQ(app_.link_previews, 1);
    EXPECT_EQ(signin_of(&app_)->recent_count, 0);
}

TEST_F(AppPrefsTest, MissingFileKeepsTheDefaultTheme) {
    // No write_prefs() before this start, so there is no file to read.
    start();
    EXPECT_EQ(theme_get(), (unsigned)THEME_DARK_GREY);
    EXPECT_EQ(focused(), signin_of(&app_)->login.server);
}

/* In create mode the card with the recent servers is taller than the
 * window holds: a refused submit scrolls the card until its reason shows. */
TEST_F(AppPrefsTest, TallCardShowsWhyASubmitWasRefused) {
    add_recent("old.example:7420");
    add_recent("new.example:7420");
    write_prefs();
    start({"--register"});
    const login_card &card = signin_of(&app_)->login;
    // The test needs the extra row of the combo, which takes two recent servers; with one the id
    // would be -1.
    ASSERT_GE(card.recent_combo, 0);
    float x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, card.status, &x, &y, &w, &h));
    const Q_GUI_WINDOW *win = q_gui_get_window(app_.gui, card.window);
    ASSERT_NE(win, nullptr);
    // Guards the test itself: if the status line were in view from the start, the checks at the
    // end would pass without any scrolling.
    ASSERT_GT(y + h, win->y + win->h) << "the status line starts out of view";
    focus(card.pass);
    type("correct horse");
    focus(card.confirm);
    // One letter short of the password above, so the submit is refused for the mismatch.
    type("correct hors");
    key(ALLEGRO_KEY_ENTER);
    ASSERT_STREQ(app_.status_text, "The two passwords do not match.");
    // A frame runs before the line is measured again, so that the scroll has taken effect.
    app_frame(&app_);
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, card.status, &x, &y, &w, &h));
    EXPECT_LE(y + h, win->y + win->h);
    // Together with the check of the lower edge this wants the whole line in view, not scrolled
    // past the top.
    EXPECT_GE(y, win->y);
}

TEST_F(AppPrefsTest, OneRecentServerShowsNoCombo) {
    add_recent("one.example");
    write_prefs();
    start();
    EXPECT_EQ(signin_of(&app_)->recent_count, 1);
    // An id of -1 means the card made no such widget; a real one is 0 or more.
    EXPECT_EQ(signin_of(&app_)->login.recent_combo, -1);
    EXPECT_EQ(signin_of(&app_)->login.recent_label, -1);
}

TEST_F(AppPrefsTest, RecentServersOfferTheirCombo) {
    add_recent("old.example:7420");
    add_recent("new.example:7420");
    write_prefs();
    start();
    ASSERT_EQ(signin_of(&app_)->recent_count, 2);
    ASSERT_GE(signin_of(&app_)->login.recent_combo, 0);
    EXPECT_STREQ(q_gui_combobox_get_item(app_.gui, signin_of(&app_)->login.recent_combo, 0), "new.example:7420");
    EXPECT_EQ(q_gui_combobox_get_selected(app_.gui, signin_of(&app_)->login.recent_combo), 0);
    /* The card is one row taller than without the combo. */
    float with_combo = 0, without = 0;
    login_card_metrics(&app_, nullptr, &with_combo, nullptr, nullptr);
    // The count is lowered only to measure the card without the combo, and set back to 2 because
    // the capture and the key press below need the real list.
    signin_of(&app_)->recent_count = 1;
    login_card_metrics(&app_, nullptr, &without, nullptr, nullptr);
    signin_of(&app_)->recent_count = 2;
    EXPECT_GT(with_combo, without);

    // Captured before the key press, while the newest server is still selected, as the golden
    // image expects.
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    screenstest::expect_screen_golden(shot, "signin_card_recent_servers");
    al_destroy_bitmap(shot);

    /* Choosing the older server puts it into the server field. */
    focus(signin_of(&app_)->login.recent_combo);
    // Moves the selection from item 0, "new.example:7420", to item 1, the older server.
    key(ALLEGRO_KEY_DOWN);
    EXPECT_EQ(text_of(signin_of(&app_)->login.server), "old.example:7420");
    // The app's own line must follow the visible field, because a save takes the server from
    // login_server.
    EXPECT_STREQ(text_line_str(&app_.login_server), "old.example:7420");
}

}  // namespace
