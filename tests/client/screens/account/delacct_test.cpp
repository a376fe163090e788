/* The delete-account screen against the protocol test server: an empty
 * field and a wrong password are refused with their texts (the field
 * emptied once the password went to the client); the server's refusals 2, 3
 * and 4 show theirs; while the request is outstanding Cancel, Back, Escape,
 * Enter and the button do nothing, and a connection dropped then ends the
 * wait with the text of result 4, after which Cancel works; an answer that
 * comes with the connection's end is still taken; one asked for while the
 * server is down is taken back, which frees the screen; a deletion that
 * succeeds removes the account at the server and its directory here and
 * shows the sign-in card; another device of a deleted account says so and
 * offers, asking first, to remove what the account left there. Golden of
 * the form with a refusal. */
#include "delacct.h"

#include <sys/stat.h>

#include "screen_table.h"
#include "settings.h"
#include "signin_card.h"
#include "signin_support.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";
/* The delete request. */
constexpr uint8_t kFrameDelete = 60;
constexpr char kCouldNot[] = "The server could not delete the account. Try again later.";

class DelacctTest : public SigninTest {
protected:
    /* The window signed up as user, then the settings screen's link. */
    void open_delacct(const std::string &user) {
        start_on_server();
        submit(user, kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 30000)) << app_.screen << " " << app_.status_text;
        settings_delacct_cb(-1, &app_);
        ASSERT_EQ(app_.screen, SCREEN_DELACCT);
        frames(2);
        ASSERT_GE(app_.screen_window[SCREEN_DELACCT], 0);
    }
    void frames(int n) {
        for (int i = 0; i < n; i++)
            app_frame(&app_);
    }
    void set_password(const std::string &text) {
        q_gui_textarea_set_text(app_.gui, delacct_of(&app_)->delacct_password_field, text.c_str());
    }
    std::string field() { return text_of(delacct_of(&app_)->delacct_password_field); }
    static bool exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
};

TEST(DelacctResultText, RefusalsHaveTheirTexts) {
    const struct {
        int result;
        const char *text;
    } rows[] = {
        {1, "Wrong password. Nothing was deleted."},
        {2, "You are this server's only admin: make someone else admin first."},
        {3, "Too many attempts. Wait a minute and try again."},
        {4, kCouldNot},
        {200, kCouldNot},
        {255, kCouldNot},
    };
    for (const auto &row : rows)
        EXPECT_STREQ(delacct_result_text(row.result), row.text) << row.result;
}

/* An empty field and a wrong password, typed through the keyboard, then
 * the server's forced refusals: each leaves the screen with its text and,
 * once the password was handed over, an empty field; nothing is deleted. */
TEST_F(DelacctTest, RefusalsKeepTheAccount) {
    ASSERT_NO_FATAL_FAILURE(open_delacct("hana"));
    EXPECT_EQ(field(), "");
    EXPECT_STREQ(app_.status_text, "");
    key(ALLEGRO_KEY_ENTER);
    EXPECT_STREQ(app_.status_text, "Enter your password to confirm.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_EQ(delacct_of(&app_)->delacct_request, 0u);

    type("wrong horse"); /* the field has the focus from the start */
    ASSERT_EQ(field(), "wrong horse");
    click(delacct_of(&app_)->delacct_delete_button);
    EXPECT_NE(delacct_of(&app_)->delacct_request, 0u);
    EXPECT_STREQ(app_.status_text, "Deleting your account…");
    EXPECT_EQ(field(), "") << "the password is handed over once";
    ASSERT_TRUE(pump_until([&] { return delacct_of(&app_)->delacct_request == 0; }));
    EXPECT_STREQ(app_.status_text, "Wrong password. Nothing was deleted.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_EQ(app_.screen, SCREEN_DELACCT);
    EXPECT_EQ(label(delacct_of(&app_)->delacct_status_label), "Wrong password. Nothing was deleted.");

    const struct {
        uint8_t forced;
        const char *text;
    } forced[] = {
        {2, "You are this server's only admin: make someone else admin first."},
        {3, "Too many attempts. Wait a minute and try again."},
        {4, kCouldNot},
    };
    for (const auto &row : forced) {
        SCOPED_TRACE(row.forced);
        srv_.force_status(kFrameDelete, row.forced);
        set_password(kPassword);
        key(ALLEGRO_KEY_ENTER);
        ASSERT_NE(delacct_of(&app_)->delacct_request, 0u);
        ASSERT_TRUE(pump_until([&] { return delacct_of(&app_)->delacct_request == 0; }));
        EXPECT_STREQ(app_.status_text, row.text);
        EXPECT_EQ(field(), "");
        EXPECT_EQ(app_.screen, SCREEN_DELACCT);
    }
    EXPECT_TRUE(srv_.account("hana").exists);
    frames(2);
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
    frames(2);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "delacct");
    al_destroy_bitmap(shot);
}

/* While the request is outstanding every way out and every way to send it
 * again does nothing; the connection dropped then ends the wait with the
 * engine's result 4, and Cancel works again. */
TEST_F(DelacctTest, BusyIsInertAndADroppedConnectionFreesIt) {
    ASSERT_NO_FATAL_FAILURE(open_delacct("ivan"));
    srv_.hold_replies(kFrameDelete);
    srv_.force_status(kFrameDelete, 1);
    set_password(kPassword);
    click(delacct_of(&app_)->delacct_delete_button);
    ASSERT_NE(delacct_of(&app_)->delacct_request, 0u);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kFrameDelete) == 1; }, 10000));

    set_password(kPassword);
    click(delacct_of(&app_)->delacct_cancel_button);
    app_back(&app_);
    key(ALLEGRO_KEY_ESCAPE);
    key(ALLEGRO_KEY_ENTER);
    click(delacct_of(&app_)->delacct_delete_button);
    frames(10);
    EXPECT_EQ(app_.screen, SCREEN_DELACCT);
    EXPECT_NE(delacct_of(&app_)->delacct_request, 0u);
    EXPECT_EQ(srv_.received_count(kFrameDelete), 1u);
    EXPECT_EQ(field(), kPassword) << "Cancel while busy leaves the field too";

    srv_.drop(ts::Target::user_name("ivan"));
    ASSERT_TRUE(pump_until([&] { return delacct_of(&app_)->delacct_request == 0; }));
    EXPECT_STREQ(app_.status_text, kCouldNot);
    EXPECT_EQ(app_.screen, SCREEN_DELACCT);
    click(delacct_of(&app_)->delacct_cancel_button);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
    EXPECT_EQ(field(), "") << "Cancel empties the field";
    srv_.release_replies(kFrameDelete);
    EXPECT_TRUE(srv_.account("ivan").exists);

    /* Back and Escape leave the idle screen the same way. */
    for (int way = 0; way < 2; way++) {
        settings_delacct_cb(-1, &app_);
        frames(1);
        set_password(kPassword);
        if (way == 0)
            app_back(&app_);
        else
            key(ALLEGRO_KEY_ESCAPE);
        EXPECT_EQ(app_.screen, SCREEN_SETTINGS) << way;
        EXPECT_EQ(field(), "") << way;
    }
}

/* The server is down: a deletion asked for then cannot go out, and does
 * not keep the user on the screen until the server is back. It is taken
 * back (the screen says so and the keys work again), and the server that
 * comes back never sees it: the account stays. */
TEST_F(DelacctTest, ServerDownTakesTheDeletionBackAndFreesTheScreen) {
    ASSERT_NO_FATAL_FAILURE(open_delacct("lena"));
    srv_.stop();
    const auto status = [&] {
        kestrune_client_status st;
        kestrune_client_get_status(app_.client, &st);
        return st.code;
    };
    ASSERT_TRUE(pump_until([&] { return status() == KC_STATUS_RECONNECTING; }));
    type(kPassword);
    key(ALLEGRO_KEY_ENTER);
    ASSERT_TRUE(pump_until([&] { return delacct_of(&app_)->delacct_request == 0; }));
    EXPECT_STREQ(app_.status_text, "Not connected.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_EQ(field(), "") << "the password went to the client once";
    EXPECT_EQ(app_.screen, SCREEN_DELACCT);
    EXPECT_EQ(label(delacct_of(&app_)->delacct_status_label), "Not connected.");
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
    EXPECT_STREQ(app_.status_text, "") << "the home screen would say it once connected again";

    ASSERT_TRUE(srv_.restart());
    ASSERT_TRUE(pump_until([&] { return status() == KC_STATUS_SIGNED_IN; }));
    /* The queue goes out in order: once a look-up posted now is answered,
     * a deletion queued before it would have reached the server. */
    ASSERT_EQ(kestrune_client_post_lookup(app_.client, "lena", 0), 0);
    const uint64_t lookup = kestrune_client_last_request(app_.client);
    ASSERT_NE(lookup, 0u);
    ASSERT_TRUE(pump_until([&] { return !kestrune_client_request_waiting(app_.client, lookup); }));
    EXPECT_EQ(srv_.received_count(kFrameDelete), 0u);
    EXPECT_TRUE(srv_.account("lena").exists);
    EXPECT_NE(app_.client, nullptr);
}

/* The connection ends right behind the answer (a refusal: the answer and
 * the close in one write; a deletion: the server closes the deleted
 * account's connection), and no frame runs before the client saw the end:
 * the answer is still taken. The refusal shows its own text (not that of a
 * request cut off), then the deletion ends the account. */
TEST_F(DelacctTest, AnswerTakenThoughTheConnectionEndsWithIt) {
    ASSERT_NO_FATAL_FAILURE(open_delacct("kim"));
    const struct {
        int forced; /* -1: the server's own answer */
        int screen;
        const char *text;
    } rows[] = {
        {1, SCREEN_DELACCT, "Wrong password. Nothing was deleted."},
        {-1, SCREEN_LOGIN, "Your account was deleted from the server and this device."},
    };
    const auto status = [&] {
        kestrune_client_status st;
        kestrune_client_get_status(app_.client, &st);
        return st.code;
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        ASSERT_TRUE(pump_until([&] { return status() == KC_STATUS_SIGNED_IN; }));
        const bool refused = row.forced >= 0;
        if (refused) {
            srv_.force_status(kFrameDelete, (uint8_t)row.forced);
            srv_.hold_replies(kFrameDelete);
        }
        const size_t sent = srv_.received_count(kFrameDelete);
        set_password(kPassword);
        click(delacct_of(&app_)->delacct_delete_button);
        ASSERT_NE(delacct_of(&app_)->delacct_request, 0u);
        ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kFrameDelete) == sent + 1; }, 10000));
        /* A deleted account's connection is closed by the server itself. */
        if (refused) srv_.release_replies_and_close(kFrameDelete);
        ASSERT_TRUE(srv_.wait_for([&] { return status() != KC_STATUS_SIGNED_IN; }, 10000));
        app_frame(&app_);
        EXPECT_EQ(delacct_of(&app_)->delacct_request, 0u);
        EXPECT_EQ(app_.screen, row.screen);
        EXPECT_STREQ(app_.status_text, row.text);
    }
    EXPECT_EQ(app_.client, nullptr);
    EXPECT_FALSE(srv_.account("kim").exists);
}

/* The right password: the account is gone at the server, its directory
 * here too, and the sign-in card shows. */
TEST_F(DelacctTest, DeletionRemovesTheAccountEverywhere) {
    ASSERT_NO_FATAL_FAILURE(open_delacct("jane"));
    const std::string dir = app_.account_dir;
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(exists(dir));
    set_password(kPassword);
    click(delacct_of(&app_)->delacct_delete_button);
    ASSERT_TRUE(pump_to_screen(SCREEN_LOGIN));
    EXPECT_STREQ(app_.status_text, "Your account was deleted from the server and this device.");
    EXPECT_EQ(delacct_of(&app_)->delacct_request, 0u);
    EXPECT_EQ(app_.client, nullptr);
    EXPECT_FALSE(srv_.account("jane").exists);
    EXPECT_FALSE(exists(dir));
    EXPECT_STREQ(app_.account_dir, "");
}

/* The window is the second device of an account the first deletes: it
 * comes back to the sign-in card saying the account was deleted, not that
 * there is no such account, and offers to remove what the account left
 * here; the offer asks, Cancel keeps it, Remove removes it. */
TEST_F(DelacctTest, AnotherDeviceOfADeletedAccountOffersToRemoveItsData) {
    kestrune_client *first = start_headless("kate", true);
    ASSERT_TRUE(headless_signed_in(first));
    start_on_server();
    submit("kate", kPassword, false);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 30000)) << app_.status_text;
    const std::string dir = app_.account_dir;
    ASSERT_TRUE(exists(dir));

    ASSERT_EQ(kestrune_client_delete_account(first, kPassword), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return !srv_.account("kate").exists; }, 10000));
    ASSERT_TRUE(pump_to_screen(SCREEN_LOGIN));
    EXPECT_STREQ(app_.status_text, "This account no longer exists on the server: it was deleted.");
    const int remove = signin_of(&app_)->login.remove_data;
    frames(2);
    ASSERT_TRUE(q_gui_get_widget(app_.gui, remove)->visible);
    EXPECT_TRUE(exists(dir)) << "nothing goes unasked";

    auto question_button = [&](int i) {
        ui_rect b[2];
        ASSERT_EQ(back_ask_buttons(&app_, b), 1);
        click_at(b[i].x + b[i].w / 2, b[i].y + b[i].h / 2);
    };
    click(remove);
    app_frame(&app_);
    ASSERT_EQ(app_.back_ask, BACK_ASK_CONFIRM);
    EXPECT_STREQ(app_.question.title, "Remove kate's data from this device?");
    ASSERT_NO_FATAL_FAILURE(question_button(0));
    EXPECT_TRUE(exists(dir));
    click(remove);
    app_frame(&app_);
    ASSERT_NO_FATAL_FAILURE(question_button(1));
    EXPECT_FALSE(exists(dir));
    EXPECT_STREQ(app_.status_text, "The deleted account's data was removed from this device.");
    frames(2);
    EXPECT_FALSE(q_gui_get_widget(app_.gui, remove)->visible);
}

}  // namespace
}  // namespace screenstest
