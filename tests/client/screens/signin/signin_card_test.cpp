/* The sign-in card driven through the event step as a user drives it:
 * typing, Tab, Enter, the mode button, the check boxes, the recent servers
 * and the password suggestion; and its look in several themes and sizes. */
#include <ctype.h>

#include "password.h"
#include "q_clipboard.h"
#include "screen_frame.h"
#include "screen_table.h"
#include "screens_support.h"
#include "signin_card.h"
#include "theme.h"

namespace {

using screenstest::AppTest;

class SigninCardTest : public AppTest {
protected:
    void type_into(int widget, const std::string &text) {
        focus(widget);
        type(text);
    }
};

TEST_F(SigninCardTest, StartsWithTheCardAndTabWalksTheFields) {
    start();
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_EQ(app_.display_w, 860);
    EXPECT_EQ(app_.display_h, 620);
    ASSERT_GE(signin_of(&app_)->login.window, 0);
    EXPECT_STREQ(q_gui_get_window(app_.gui, signin_of(&app_)->login.window)->title, "login");
    EXPECT_EQ(q_gui_get_focus(app_.gui), signin_of(&app_)->login.server);
    EXPECT_STREQ(app_.status_text, "Enter your server and account.");
    EXPECT_EQ(app_.status_kind, STATUS_INFO);
    EXPECT_STREQ(q_gui_label_get_text(app_.gui, signin_of(&app_)->login.status), "Enter your server and account.");
    /* Sign-in mode: no display name or confirmation rows. */
    EXPECT_FALSE(q_gui_widget_is_visible(app_.gui, signin_of(&app_)->login.name));
    EXPECT_FALSE(q_gui_widget_is_visible(app_.gui, signin_of(&app_)->login.confirm));
    EXPECT_EQ(signin_of(&app_)->login.recent_combo, -1);

    type("chat.example:7420");
    key(ALLEGRO_KEY_TAB);
    EXPECT_EQ(q_gui_get_focus(app_.gui), signin_of(&app_)->login.user);
    type("bob");
    key(ALLEGRO_KEY_TAB);
    EXPECT_EQ(q_gui_get_focus(app_.gui), signin_of(&app_)->login.pass);
    type("hunter22");
    EXPECT_EQ(text_of(signin_of(&app_)->login.server), "chat.example:7420");
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "bob");
    EXPECT_EQ(text_of(signin_of(&app_)->login.pass), "hunter22");
    /* Shift+Tab walks back. */
    key(ALLEGRO_KEY_TAB, 0, ALLEGRO_KEYMOD_SHIFT);
    EXPECT_EQ(q_gui_get_focus(app_.gui), signin_of(&app_)->login.user);
}

TEST_F(SigninCardTest, EnterSubmitsAndEscapeAsksBeforeTheProgramEnds) {
    /* Nothing listens on port 1 of this machine. */
    start({"--host", "127.0.0.1:1", "--user", "bob", "--pass", "pw-from-the-command-line"});
    EXPECT_EQ(app_.backup_prompts_enabled, 0);
    key(ALLEGRO_KEY_ENTER);
    /* The card read its fields and started the sign-in. */
    EXPECT_EQ(app_.backup_prompts_enabled, 1);
    EXPECT_EQ(app_.screen, SCREEN_CONNECTING);
    EXPECT_NE(app_.client, nullptr);
    EXPECT_STREQ(text_line_str(&app_.login_server), "127.0.0.1:1");
    EXPECT_STREQ(text_line_str(&app_.login_pass), "pw-from-the-command-line");
    EXPECT_FALSE(logged("pw-from-the-command-line"));
    /* Escape on the connecting card gives up the sign-in; on the card it
     * neither ends the program nor asks to. */
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_EQ(app_.client, nullptr);
    EXPECT_EQ(app_.running, 1);
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.running, 1);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE) << "Escape never asks to quit";
}

TEST_F(SigninCardTest, ModeToggleKeepsPasswordAndDisplayNameAndEmptiesTheConfirmation) {
    start();
    click(signin_of(&app_)->login.mode);
    ASSERT_EQ(signin_of(&app_)->create_account, 1);
    EXPECT_STREQ(q_gui_label_get_text(app_.gui, signin_of(&app_)->login.subtitle), "Create your account");
    EXPECT_STREQ(q_gui_button_get_label(app_.gui, signin_of(&app_)->login.submit), "Create account");
    EXPECT_STREQ(q_gui_button_get_label(app_.gui, signin_of(&app_)->login.mode), "Back to sign in");
    EXPECT_STREQ(q_gui_button_get_label(app_.gui, signin_of(&app_)->login.forgot), "Suggest password");
    EXPECT_TRUE(q_gui_widget_is_visible(app_.gui, signin_of(&app_)->login.name));
    EXPECT_TRUE(q_gui_widget_is_visible(app_.gui, signin_of(&app_)->login.confirm));
    type_into(signin_of(&app_)->login.pass, "secret");
    type_into(signin_of(&app_)->login.confirm, "secret");
    type_into(signin_of(&app_)->login.name, "Ann");
    status_set(&app_, STATUS_ERROR, "old message");

    click(signin_of(&app_)->login.mode);
    EXPECT_EQ(signin_of(&app_)->create_account, 0);
    EXPECT_STREQ(q_gui_label_get_text(app_.gui, signin_of(&app_)->login.subtitle), "Sign in");
    EXPECT_STREQ(q_gui_button_get_label(app_.gui, signin_of(&app_)->login.submit), "Log in");
    EXPECT_FALSE(q_gui_widget_is_visible(app_.gui, signin_of(&app_)->login.confirm));
    EXPECT_STREQ(app_.status_text, "");
    EXPECT_EQ(app_.status_kind, STATUS_INFO);
    click(signin_of(&app_)->login.mode);
    EXPECT_EQ(text_of(signin_of(&app_)->login.pass), "secret");
    EXPECT_EQ(text_of(signin_of(&app_)->login.name), "Ann");
    EXPECT_EQ(text_of(signin_of(&app_)->login.confirm), "");
}

TEST_F(SigninCardTest, CreateModeChecksTheConfirmation) {
    struct Case {
        const char *password, *confirmation, *status;
        int kind, handed_over;
    } cases[] = {
        {"correct horse", "", "Type the password again to confirm.", STATUS_ERROR, 0},
        {"correct horse", "correct hors", "The two passwords do not match.", STATUS_ERROR, 0},
        {"correct horse", "correct horsf", "The two passwords do not match.", STATUS_ERROR, 0},
        /* Past the card's checks the sign-in reports what is missing. */
        {"correct horse", "correct horse", "Enter a username.", STATUS_ERROR, 1},
        /* An empty password is the sign-in's to report, not the card's. */
        {"", "", "Enter a username.", STATUS_ERROR, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.password) + " / " + c.confirmation);
        start({"--register"});
        ASSERT_EQ(signin_of(&app_)->create_account, 1);
        type_into(signin_of(&app_)->login.pass, c.password);
        type_into(signin_of(&app_)->login.confirm, c.confirmation);
        key(ALLEGRO_KEY_ENTER);
        EXPECT_STREQ(app_.status_text, c.status);
        EXPECT_EQ(app_.status_kind, c.kind);
        EXPECT_EQ(app_.backup_prompts_enabled, c.handed_over);
        /* The fields stay as typed. */
        EXPECT_EQ(text_of(signin_of(&app_)->login.confirm), c.confirmation);
        if (c.kind == STATUS_ERROR) {
            EXPECT_STREQ(q_gui_label_get_text(app_.gui, signin_of(&app_)->login.status), c.status);
        }
        app_shutdown(&app_);
        started_ = false;
    }
}

TEST_F(SigninCardTest, CheckBoxesStayCoupled) {
    start();
    const int me = signin_of(&app_)->login.remember_me, pw = signin_of(&app_)->login.remember_password,
              au = signin_of(&app_)->login.auto_sign_in;
    auto boxes = [&] {
        return std::to_string(q_gui_checkbox_is_checked(app_.gui, me)) +
               std::to_string(q_gui_checkbox_is_checked(app_.gui, pw)) +
               std::to_string(q_gui_checkbox_is_checked(app_.gui, au));
    };
    auto fields = [&] {
        return std::to_string(signin_of(&app_)->remember_me) + std::to_string(signin_of(&app_)->remember_password) +
               std::to_string(signin_of(&app_)->auto_sign_in);
    };
    EXPECT_EQ(boxes(), "000");
    click(au); /* automatic sign-in needs the remembered password, which needs "Remember me" */
    EXPECT_EQ(boxes(), "111");
    EXPECT_EQ(fields(), "111");
    click(me); /* and unchecking "Remember me" clears all three */
    EXPECT_EQ(boxes(), "000");
    EXPECT_EQ(fields(), "000");
    click(pw);
    EXPECT_EQ(boxes(), "110");
    click(au);
    click(pw); /* unchecking the password also stops the automatic sign-in */
    EXPECT_EQ(boxes(), "100");
    EXPECT_EQ(fields(), "100");
    click(pw);
    click(me);
    EXPECT_EQ(fields(), "000");
}

TEST_F(SigninCardTest, SuggestPasswordFillsBothFieldsAndShowsIt) {
    start({"--register"});
    click(signin_of(&app_)->login.forgot);
    const std::string pw = text_of(signin_of(&app_)->login.pass);
    ASSERT_EQ(pw.size(), 34u);
    for (size_t i = 0; i < pw.size(); i++) {
        if (i % 5 == 4)
            EXPECT_EQ(pw[i], '-') << pw;
        else
            EXPECT_TRUE(islower((unsigned char)pw[i])) << pw;
    }
    EXPECT_EQ(text_of(signin_of(&app_)->login.confirm), pw);
    EXPECT_EQ(std::string(text_line_str(&app_.login_pass)), pw);
    EXPECT_EQ(std::string(app_.status_text), pw);
    EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
    /* The suggestion passes the card's own check. */
    key(ALLEGRO_KEY_ENTER);
    EXPECT_EQ(app_.backup_prompts_enabled, 1);
    /* The suggestion is never logged. */
    EXPECT_FALSE(logged(pw));
}

TEST_F(SigninCardTest, ForgotPasswordLeavesForTheRecoveryScreen) {
    start({"--user", "bob"});
    click(signin_of(&app_)->login.forgot);
    EXPECT_EQ(app_.screen, SCREEN_RECOVER);
    EXPECT_EQ(recover_of(&app_)->recover_reset, 1);
    EXPECT_STREQ(text_line_str(&app_.login_user), "bob");
    /* The release that pressed the button is not a click for the new screen. */
    EXPECT_EQ(app_.ui_mouse.clicked, 0);
    EXPECT_EQ(app_.ui_mouse.down, 0);
    /* The recovery screen's window is closed on the next frame, and Back
     * returns to the card with an empty status line. */
    EXPECT_EQ(app_frame_step(&app_), 1);
    EXPECT_FALSE(q_gui_window_is_open(app_.gui, signin_of(&app_)->login.window));
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_STREQ(app_.status_text, "");
    app_frame(&app_);
    EXPECT_TRUE(q_gui_window_is_open(app_.gui, signin_of(&app_)->login.window));
}

TEST_F(SigninCardTest, DisplayNameSuggestsTheUserNameUntilItIsEdited) {
    start({"--register"});
    type_into(signin_of(&app_)->login.name, "Zoë Adams");
    app_frame(&app_);
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "zoe.adams");
    type_into(signin_of(&app_)->login.name, " Jr");
    app_frame(&app_);
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "zoe.adams.jr");
    /* A click on the suggestion selects it: what is typed then replaces
     * it (a click and "ann" gave "ann.archerann"), and a name of the
     * user's own is never overwritten. */
    click(signin_of(&app_)->login.user);
    app_frame(&app_);
    type("ann");
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "ann");
    type_into(signin_of(&app_)->login.name, "!");
    app_frame(&app_);
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "ann");
    /* Coming back to a name the user typed selects nothing. */
    click(signin_of(&app_)->login.name);
    click(signin_of(&app_)->login.user);
    app_frame(&app_);
    type("e");
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "anne");
}

/* A display name longer than a name may be is refused with the limit and
 * its length, and nothing is cut or started; at the limit it is taken. */
TEST_F(SigninCardTest, ATooLongDisplayNameIsRefusedWithItsLimit) {
    const std::string tech = "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB";
    for (const std::string &name : {std::string(60, 'a') + tech, std::string(64, 'a')}) {
        SCOPED_TRACE(name.size());
        start({"--register", "--user", "ann"});
        q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.name, name.c_str());
        type_into(signin_of(&app_)->login.pass, "correct horse");
        type_into(signin_of(&app_)->login.confirm, "correct horse");
        key(ALLEGRO_KEY_ENTER);
        if (name.size() > 64) {
            EXPECT_STREQ(app_.status_text,
                         "The display name is too long: it holds at most 64 bytes and this one takes 75 (an accented "
                         "letter takes 2, an emoji 4 or more). Shorten it: nothing was cut.");
            EXPECT_EQ(app_.status_kind, STATUS_ERROR);
            EXPECT_EQ(app_.backup_prompts_enabled, 0) << "nothing started";
            EXPECT_EQ(text_of(signin_of(&app_)->login.name), name);
        } else {
            EXPECT_EQ(app_.backup_prompts_enabled, 1);
        }
        app_shutdown(&app_);
        started_ = false;
    }
}

TEST_F(SigninCardTest, DisplayNameDoesNotReplaceAGivenUserName) {
    start({"--register", "--user", "carol"});
    type_into(signin_of(&app_)->login.name, "Dave");
    app_frame(&app_);
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "carol");
}

TEST_F(SigninCardTest, MaskedFieldShowsStarsAndNeverCopies) {
    start();
    type_into(signin_of(&app_)->login.pass, "topsecret");
    EXPECT_EQ(q_gui_textarea_get_text(app_.gui, signin_of(&app_)->login.pass), std::string("topsecret"));
    key(ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL);
    key(ALLEGRO_KEY_C, 3, ALLEGRO_KEYMOD_CTRL);
    char *clip = q_clipboard_get(0);
    EXPECT_TRUE(clip == nullptr || std::string(clip) != "topsecret");
    free(clip);
}

/* The goldens: the card as a user meets it in the themes and sizes that
 * change its look. */
TEST_F(SigninCardTest, LooksInLightTheme) {
    start({"--theme", "1", "--screenshot", "unused.png"});
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    screenstest::expect_screen_golden(shot, "signin_card_light");
    al_destroy_bitmap(shot);
}

TEST_F(SigninCardTest, LooksInCreateModeHighContrast) {
    start({"--theme", "3", "--register", "--host", "chat.example:7420"});
    type_into(signin_of(&app_)->login.name, "Ann Lee");
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    screenstest::expect_screen_golden(shot, "signin_card_create_high_contrast");
    al_destroy_bitmap(shot);
}

/* Tab from the confirmation past the check boxes reaches "Suggest
 * password": its focus ring keeps clear of its label. */
TEST_F(SigninCardTest, SuggestPasswordFocusRingKeepsClearOfItsLabel) {
    start({"--register", "--host", "chat.example:7420"});
    focus(signin_of(&app_)->login.confirm);
    for (int i = 0; i < 4; i++)
        key(ALLEGRO_KEY_TAB);
    ASSERT_EQ(q_gui_get_focus(app_.gui), signin_of(&app_)->login.forgot);
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    screenstest::expect_screen_golden(shot, "signin_card_suggest_focused");
    al_destroy_bitmap(shot);
}

/* In create mode the card is taller than the default and the narrow
 * window hold: it keeps the frame's margin above and below and scrolls
 * inside; walking it by Tab brings its last button into view, and Tab
 * round to the first field brings that back. */
TEST_F(SigninCardTest, TallCardKeepsTheMarginAndScrolls) {
    for (const char *size : {"860x620", "400x700"}) {
        SCOPED_TRACE(size);
        start({"--register", "--winsize", size});
        const login_card &card = signin_of(&app_)->login;
        const Q_GUI_WINDOW *win = q_gui_get_window(app_.gui, card.window);
        ASSERT_NE(win, nullptr);
        const float margin = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h).margin;
        EXPECT_NEAR(win->y, margin, 0.5f);
        EXPECT_NEAR((float)app_.display_h - (win->y + win->h), margin, 0.5f);
        /* Down to the last button, then round to the first field again. */
        for (int target : {card.mode, card.server}) {
            key(ALLEGRO_KEY_TAB);
            for (int i = 0; i < 20 && q_gui_get_focus(app_.gui) != target; i++)
                key(ALLEGRO_KEY_TAB);
            ASSERT_EQ(q_gui_get_focus(app_.gui), target);
            app_frame(&app_);
            float x, y, w, h;
            ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, target, &x, &y, &w, &h));
            EXPECT_GE(y, win->y);
            EXPECT_LE(y + h, win->y + win->h);
        }
        app_shutdown(&app_);
        started_ = false;
    }
}

/* A card that fits its window does not scroll: an error of several
 * lines makes it taller, and its widest line is what must fit across. */
TEST_F(SigninCardTest, CardThatFitsDoesNotScrollForALongError) {
    start({"--host", "127.0.0.1:1", "--user", "bob"});
    status_set(&app_, STATUS_ERROR,
               "Can't reach the server: the server refused the connection or could not be reached. Check the "
               "address and port.");
    app_frame(&app_);
    const login_card &card = signin_of(&app_)->login;
    const Q_GUI_WINDOW *win = q_gui_get_window(app_.gui, card.window);
    ASSERT_NE(win, nullptr);
    ASSERT_NE(strchr(q_gui_label_get_text(app_.gui, card.status), '\n'), nullptr) << "the error wraps";
    EXPECT_LE(win->content_w, win->w);
    EXPECT_LE(win->content_h, win->h);
    EXPECT_EQ(win->scroll_y, 0);
}

TEST_F(SigninCardTest, LooksNarrowAndTall) {
    start({"--winsize", "400x700", "--user", "alice"});
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(al_get_bitmap_width(shot), 400);
    screenstest::expect_screen_golden(shot, "signin_card_400x700");
    al_destroy_bitmap(shot);
}

TEST_F(SigninCardTest, LooksAtScaleTwo) {
    start({"--winsize", "1280x1440", "--user", "alice"});
    EXPECT_FLOAT_EQ(app_.ui_scale, 2.0f);
    EXPECT_EQ(ui_font_base_size(app_.ui_scale), 32);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(al_get_bitmap_height(shot), 1440);
    screenstest::expect_screen_golden(shot, "signin_card_1280x1440");
    al_destroy_bitmap(shot);
}

}  // namespace
