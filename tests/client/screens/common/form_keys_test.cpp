/* The forms as a new user meets them, driven by keys and clicks against the
 * protocol test server: Tab walks the account form top to bottom, Enter
 * submits it and a new account signs in at once; Escape closes only the
 * innermost thing and takes the account form back to the sign-in form, but
 * never signs out or quits, and a question's Enter loses nothing; after a sign-out or a deletion no form
 * holds what was typed for the old account; and the messages of the server
 * line, the e-mail form and the new group say what is wrong. */
#include <set>

#include "attachments.h"
#include "backup.h"
#include "chat_composer.h"
#include "chat_view.h"
#include "conv_actions.h"
#include "delacct.h"
#include "devices.h"
#include "email.h"
#include "emoji_picker_screen.h"
#include "home_screen.h"
#include "newgroup.h"
#include "screen_table.h"
#include "search.h"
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

/* Escape at home signs nothing out and asks nothing; the sign-out button
 * asks "Sign out?", where Escape and Enter keep the user signed in and
 * only the action itself signs out. The card then shows the sign-in form
 * at its own height, and neither the account form nor any other form
 * offers what was typed. */
TEST_F(FormKeysTest, SignOutIsAskedAndNeverAKeysDefault) {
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
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_EQ(app_.signed_in, 1);

    frames(2);
    click(roster_of(&app_)->roster_signout_button);
    EXPECT_EQ(app_.back_ask, BACK_ASK_SIGN_OUT);
    frames(1);
    /* Keys and clicks go to the question only. */
    type("x");
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(app_.signed_in, 1);
    click(roster_of(&app_)->roster_signout_button);
    frames(1);
    key(ALLEGRO_KEY_ENTER);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_EQ(app_.signed_in, 1) << "Enter is Cancel";

    click(roster_of(&app_)->roster_signout_button);
    frames(1);
    key(ALLEGRO_KEY_TAB);
    frames(1);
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

/* Escape on the sign-in form quits nothing and asks nothing; the quit
 * question (the card's Back) opens on Cancel: Enter stays, the action
 * quits. */
TEST_F(FormKeysTest, EscapeNeverQuits) {
    start_on_server();
    pump_until([] { return true; });
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_EQ(app_.running, 1);
    app_back(&app_);
    EXPECT_EQ(app_.back_ask, BACK_ASK_QUIT);
    frames(1);
    key(ALLEGRO_KEY_ENTER);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_EQ(app_.running, 1);
    app_back(&app_);
    frames(1);
    key(ALLEGRO_KEY_RIGHT);
    frames(1);
    key(ALLEGRO_KEY_ENTER);
    frames(1);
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

/* The keyboard on every screen: each screen of the signed-in window, and
 * the sign-in card, walked by Tab alone. */
class KeyboardReachTest : public FormKeysTest {
protected:
    /* What Tab reached on a screen: the names of the stops and of the
     * toolkit's widgets. */
    struct Walk {
        std::set<std::string> names;
        std::set<uint32_t> keys;
        std::set<int> widgets;
    };

    static std::string widget_name(Q_GUI_CTX *gui, int id) {
        const Q_GUI_WIDGET *w = q_gui_get_widget(gui, id);
        if (!w) return "";
        if (w->type == Q_GUI_TYPE_BUTTON) {
            const char *label = q_gui_button_get_label(gui, id);
            if (label && label[0]) return label;
        }
        if (w->tooltip && w->tooltip[0]) return w->tooltip;
        if (w->name[0]) return w->name;
        return "widget " + std::to_string(id);
    }

    /* Tabs through the current screen once round and a little more. Every
     * stop the frame placed and every toolkit widget of the screen that
     * takes keys is reached; the ring is drawn round each stop reached,
     * and each has a name. */
    Walk tab_walk(const char *screen) {
        SCOPED_TRACE(screen);
        frames(2);
        Walk w;
        std::map<uint32_t, std::string> expect;
        int top = 0;
        for (int i = 0; i < app_.focus.count; i++)
            top = std::max(top, app_.focus.stops[i].layer);
        for (int i = 0; i < app_.focus.count; i++) {
            const ui_stop &st = app_.focus.stops[i];
            EXPECT_STRNE(st.name, "") << "a stop without a name";
            if (st.layer == top && !st.list) expect[st.key] = st.name;
        }
        std::set<int> expect_widgets;
        int windows[2];
        app_focus_windows(&app_, windows);
        for (const int win : windows) {
            const int n = win >= 0 ? q_gui_window_tab_stops(app_.gui, win, nullptr, 0) : 0;
            std::vector<int> ids((size_t)std::max(n, 0));
            if (n > 0) (void)q_gui_window_tab_stops(app_.gui, win, ids.data(), n);
            for (const int id : ids)
                if (top == 0) expect_widgets.insert(id);
        }
        const size_t rounds = expect.size() + expect_widgets.size() + 8;
        for (size_t i = 0; i < rounds; i++) {
            key(ALLEGRO_KEY_TAB);
            frames(1);
            if (app_.focus.focused) {
                w.keys.insert(app_.focus.focused);
                const ui_stop *st = ui_focus_focused_stop(&app_.focus);
                if (st) w.names.insert(st->name);
                EXPECT_EQ(app_.focus.ring_drawn, app_.focus.focused) << (st ? st->name : "?") << ": no ring";
            } else if (q_gui_get_focus(app_.gui) >= 0) {
                w.widgets.insert(q_gui_get_focus(app_.gui));
                w.names.insert(widget_name(app_.gui, q_gui_get_focus(app_.gui)));
            }
        }
        for (const auto &[k, name] : expect)
            EXPECT_TRUE(w.keys.count(k)) << name << " is never reached";
        for (const int id : expect_widgets)
            EXPECT_TRUE(w.widgets.count(id)) << widget_name(app_.gui, id) << " is never reached";
        return w;
    }

    static void expect_named(const Walk &w, std::initializer_list<const char *> names) {
        for (const char *n : names)
            EXPECT_TRUE(w.names.count(n)) << "\"" << n << "\" not reached";
    }
};

/* Every screen by Tab alone: the sign-in card, then the signed-in window's
 * screens, one row each, with the controls a person looks for on it. */
TEST_F(KeyboardReachTest, TabReachesEveryControlOnEveryScreen) {
    start_on_server();
    pump_until([] { return true; });
    expect_named(tab_walk("sign-in"), {"Log in", "Create an account", "Forgot password?"});
    ASSERT_NO_FATAL_FAILURE(sign_up_by_keys("keyuser", "Key User"));
    ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_ROSTER || app_.screen == SCREEN_RKSHOW; }, 30000));
    if (app_.screen == SCREEN_RKSHOW) app_back(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
    /* A peer with a direct chat and a line in it. */
    kestrune_client *peer = start_headless("keypeer", true);
    ASSERT_TRUE(headless_signed_in(peer));
    uint8_t dm[16];
    ASSERT_NO_FATAL_FAILURE(peer_direct_chat(peer, "keyuser", dm, 0x31));
    ASSERT_EQ(kestrune_client_send_text(peer, dm, "A line to act on"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, dm) >= 1; }, 30000));
    kestrune_client_status st;
    kestrune_client_get_status(peer, &st);
    const user_id peer_id = st.user_id;

    struct Row {
        const char *name;
        int screen;
        std::function<void()> open;
        std::initializer_list<const char *> names;
    };
    media_desc picture;
    memset(&picture, 0, sizeof picture);
    snprintf(picture.mime_type, sizeof picture.mime_type, "image/png");
    snprintf(picture.file_name, sizeof picture.file_name, "picture.png");
    const Row rows[] = {
        {"home",
         SCREEN_ROSTER,
         [&] { app_.screen = SCREEN_ROSTER; },
         {"Search", "Settings", "Sign out", "New chat", "New group, channel or instance", "Conversations", "Profile"}},
        {"chat",
         SCREEN_CHAT,
         [&] { (void)chat_open(&app_, dm, "keypeer"); },
         {"< Back", "Vanish: off", "Delete", "Safety number", "Messages", CHAT_COMPOSER_NAME, CHAT_TIP_EMOJI,
          CHAT_TIP_RECORD, CHAT_TIP_ATTACH, CHAT_TIP_SEND, "Reply", "React"}},
        {"safety number", SCREEN_VERIFY, [&] { app_.screen = SCREEN_VERIFY; }, {"< Back"}},
        {"group information", SCREEN_GROUPINFO, [&] { groupinfo_open(&app_); }, {"< Back"}},
        {"profile", SCREEN_PROFILE, [&] { profile_open(&app_, peer_id.b, dm); }, {"< Back"}},
        {"picture", SCREEN_GALLERY, [&] { gallery_open(&app_, &picture, dm, peer_id.b, nullptr, 7); }, {"Save"}},
        {"settings", SCREEN_SETTINGS, [&] { settings_open(&app_); }, {}},
        {"new group", SCREEN_NEWGROUP, [&] { newgroup_open(&app_); }, {}},
        {"channels", SCREEN_CHANNELS, [&] { channels_open(&app_); }, {}},
        {"new channel", SCREEN_NEWCHANNEL, [&] { newchannel_open(&app_); }, {}},
        {"server accounts", SCREEN_ADMIN, [&] { admin_open(&app_); }, {}},
        {"search", SCREEN_SEARCH, [&] { search_open(&app_); }, {}},
        {"join an instance", SCREEN_JOININST, [&] { screen_open(&app_, SCREEN_JOININST); }, {"Join"}},
        {"devices", SCREEN_DEVICES, [&] { devices_open(&app_); }, {}},
        {"e-mail", SCREEN_EMAIL, [&] { email_open(&app_); }, {}},
        {"delete account", SCREEN_DELACCT, [&] { delacct_open(&app_); }, {}},
        {"change password", SCREEN_CHPASS, [&] { settings_chpass_cb(-1, &app_); }, {}},
        {"backups", SCREEN_BACKUP, [&] { backup_open(&app_, 1); }, {}},
        {"recovery key", SCREEN_RKSHOW, [&] { rkshow_open(&app_); }, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        app_.screen = SCREEN_ROSTER;
        frames(1);
        r.open();
        frames(2);
        ASSERT_EQ(app_.screen, r.screen);
        const Walk w = tab_walk(r.name);
        EXPECT_FALSE(w.names.empty()) << "nothing reached";
        expect_named(w, r.names);
    }
}

/* The questions lose nothing by a key: "Delete this message?" and
 * "Sign out?" open with Cancel focused and ringed, Enter and Space close
 * them unanswered, Tab and the arrows reach the action, and Escape on home
 * asks nothing. */
TEST_F(KeyboardReachTest, QuestionsDefaultToWhatLosesNothing) {
    start_on_server();
    ASSERT_NO_FATAL_FAILURE(sign_up_by_keys("askuser", "Ask User"));
    ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_ROSTER || app_.screen == SCREEN_RKSHOW; }, 30000));
    if (app_.screen == SCREEN_RKSHOW) app_back(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));

    key(ALLEGRO_KEY_ESCAPE);
    frames(1);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE) << "Escape on home asks nothing";
    EXPECT_EQ(app_.signed_in, 1);

    /* The sign-out button's question: Enter keeps the user signed in. */
    app_.back_ask = BACK_ASK_SIGN_OUT;
    frames(1);
    const ui_stop *f = ui_focus_focused_stop(&app_.focus);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "Cancel");
    EXPECT_EQ(app_.focus.ring_drawn, app_.focus.focused);
    key(ALLEGRO_KEY_ENTER);
    frames(1);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_EQ(app_.signed_in, 1);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    /* Right, then Space: the action itself. */
    app_.back_ask = BACK_ASK_SIGN_OUT;
    frames(1);
    key(ALLEGRO_KEY_RIGHT);
    frames(1);
    ASSERT_NE(ui_focus_focused_stop(&app_.focus), nullptr);
    EXPECT_STREQ(ui_focus_focused_stop(&app_.focus)->name, "Sign out");
    key(ALLEGRO_KEY_SPACE);
    frames(1);
    EXPECT_EQ(app_.signed_in, 0);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    /* Escape on the sign-in card quits nothing and asks nothing. */
    key(ALLEGRO_KEY_ESCAPE);
    frames(1);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_EQ(app_.running, 1);
}

/* Menus and lists by keys: the plus menu's arrows and Enter reach "Join an
 * instance…"; the home list's Down and Enter open a conversation; the
 * messages' Up and Enter open a message's menu, whose arrows and Enter
 * start a reply; the vanish choice opens on the present duration, and
 * "Delete this message?" asked from the bar by keys keeps the message on
 * Enter. */
TEST_F(KeyboardReachTest, MenusAndListsTakeTheirKeys) {
    start_on_server();
    ASSERT_NO_FATAL_FAILURE(sign_up_by_keys("menuuser", "Menu User"));
    ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_ROSTER || app_.screen == SCREEN_RKSHOW; }, 30000));
    if (app_.screen == SCREEN_RKSHOW) app_back(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
    kestrune_client *peer = start_headless("menupeer", true);
    ASSERT_TRUE(headless_signed_in(peer));
    uint8_t dm[16];
    ASSERT_NO_FATAL_FAILURE(peer_direct_chat(peer, "menuuser", dm, 0x41));
    for (const char *line : {"first line", "second line", "third line"})
        ASSERT_EQ(kestrune_client_send_text(peer, dm, line), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, dm) >= 3; }, 30000));

    auto focused_name = [&]() -> std::string {
        const ui_stop *st = ui_focus_focused_stop(&app_.focus);
        return st ? st->name : "";
    };
    auto tab_to = [&](const char *name) {
        for (int i = 0; i < 40 && focused_name() != name; i++) {
            key(ALLEGRO_KEY_TAB);
            frames(1);
        }
        ASSERT_EQ(focused_name(), name);
    };

    /* The plus menu. */
    frames(1);
    ASSERT_NO_FATAL_FAILURE(tab_to("New group, channel or instance"));
    key(ALLEGRO_KEY_ENTER);
    frames(1);
    EXPECT_EQ(roster_of(&app_)->roster_menu_open, 1);
    EXPECT_EQ(focused_name(), "New group…") << "the menu's first item has the focus";
    key(ALLEGRO_KEY_DOWN);
    frames(1);
    key(ALLEGRO_KEY_DOWN);
    frames(1);
    EXPECT_EQ(focused_name(), "Join an instance…");
    key(ALLEGRO_KEY_ENTER);
    frames(1);
    EXPECT_EQ(app_.screen, SCREEN_JOININST);
    key(ALLEGRO_KEY_ESCAPE);
    frames(2);
    ASSERT_EQ(app_.screen, SCREEN_ROSTER);

    /* The home list: Tab reaches it, a row is chosen, Enter opens it. */
    ASSERT_NO_FATAL_FAILURE(tab_to("Conversations"));
    key(ALLEGRO_KEY_END);
    frames(1);
    key(ALLEGRO_KEY_HOME);
    frames(1);
    EXPECT_EQ(app_.focus.ring_drawn, app_.focus.focused);
    key(ALLEGRO_KEY_ENTER);
    frames(2);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    ASSERT_TRUE(app_.open_conv.is(dm));

    /* The chat opens with the composer focused: typing goes there. */
    type("x");
    frames(1);
    EXPECT_EQ(focused_name(), CHAT_COMPOSER_NAME);
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), "x");
    key(ALLEGRO_KEY_BACKSPACE);

    /* The messages: the newest first, Up to the one before, Enter opens its
     * menu, Right then Enter on "Reply". */
    ASSERT_NO_FATAL_FAILURE(tab_to("Messages"));
    const uint32_t list = chat_of(&app_)->kb_list;
    const int newest = ui_focus_list_selected(&app_.focus, list);
    EXPECT_EQ(newest, (int)kestrune_client_message_count(app_.client, dm) - 1);
    key(ALLEGRO_KEY_UP);
    frames(1);
    EXPECT_EQ(ui_focus_list_selected(&app_.focus, list), newest - 1);
    key(ALLEGRO_KEY_ENTER);
    frames(2);
    ASSERT_EQ(chat_of(&app_)->action_menu_open, 1);
    for (int i = 0; i < 8 && focused_name() != "Reply"; i++) {
        key(ALLEGRO_KEY_RIGHT);
        frames(1);
    }
    ASSERT_EQ(focused_name(), "Reply");
    key(ALLEGRO_KEY_ENTER);
    frames(2);
    EXPECT_EQ(chat_of(&app_)->action_menu_open, 0);
    EXPECT_EQ(chat_of(&app_)->reply_active, 1);
    EXPECT_EQ(chat_of(&app_)->reply_msg_id, chat_of(&app_)->action_menu_msg.msg_id);
    key(ALLEGRO_KEY_ESCAPE); /* the reply goes, the chat stays */
    frames(1);

    /* The vanish choice opens on the present duration. */
    ASSERT_TRUE(pump_until([&] { return chat_of(&app_)->vanish_known != 0; }, 30000));
    ASSERT_NO_FATAL_FAILURE(tab_to("Vanish: off"));
    key(ALLEGRO_KEY_ENTER);
    frames(1);
    ASSERT_EQ(chat_of(&app_)->vanish_menu_open, 1);
    EXPECT_EQ(focused_name(), "Off");
    key(ALLEGRO_KEY_DOWN);
    frames(1);
    EXPECT_EQ(focused_name(), "7 days");
    key(ALLEGRO_KEY_ESCAPE);
    frames(1);
    EXPECT_EQ(chat_of(&app_)->vanish_menu_open, 0);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);

    /* "Delete this message?" by keys: Enter keeps the message. */
    const uint32_t count = kestrune_client_message_count(app_.client, dm);
    ms_msg_view last;
    ASSERT_EQ(kestrune_client_message_at(app_.client, dm, count - 1, &last), 0);
    chat_delete_target target;
    memset(&target, 0, sizeof target);
    target.conv = conv_id::from(dm);
    target.sender = last.sender;
    target.msg_id = last.msg_id;
    chat_ask_delete_message(&app_, &target);
    frames(1);
    EXPECT_EQ(focused_name(), "Cancel");
    EXPECT_EQ(app_.focus.ring_drawn, app_.focus.focused);
    key(ALLEGRO_KEY_TAB);
    frames(1);
    EXPECT_EQ(focused_name(), "Delete");
    key(ALLEGRO_KEY_TAB);
    frames(1);
    EXPECT_EQ(focused_name(), "Cancel");
    key(ALLEGRO_KEY_ENTER);
    frames(1);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    ASSERT_TRUE(frame_round_trip());
    ms_msg_view again;
    ASSERT_EQ(kestrune_client_message_at(app_.client, dm, count - 1, &again), 0);
    EXPECT_NE(again.type, CONTENT_DELETE) << "Enter on the question deleted the message";
}

}  // namespace
}  // namespace screenstest
