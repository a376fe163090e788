/* The client's status as the window follows it, through the sign-in card
 * against the real engine and the protocol test server: a new account
 * reaches home with its id, role and display name; a wrong password, an
 * unreachable server and a taken name come back to the card; a server that
 * holds new accounts shows "Awaiting approval"; a server with a new identity
 * shows its key and re-pins it only when the user accepts. */
#include "home_screen.h"
#include "settings.h"
#include "signin_support.h"

namespace {

using screenstest::SigninTest;

std::string hex(const uint8_t *p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

class SigninStatusTest : public SigninTest {
protected:
    /* Signs alice in through the card (the account made elsewhere), so
     * that this data directory pins the server's key. */
    void sign_in_alice() {
        make_account("alice");
        start_on_server();
        submit("alice", "correct horse");
        ASSERT_EQ(app_.screen, SCREEN_CONNECTING);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    }
    static std::string joined(const std::vector<std::string> &lines) {
        std::string s;
        for (const std::string &l : lines)
            s += (s.empty() ? "" : " ") + l;
        return s;
    }
};

TEST_F(SigninStatusTest, NewAccountGoesHomeWithItsIdRoleAndDisplayName) {
    start_on_server();
    submit("QuietFox", "correct horse", true);
    ASSERT_EQ(app_.screen, SCREEN_CONNECTING);
    EXPECT_EQ(app_.status_kind, STATUS_INFO);
    /* The card keeps the account name; the capitals wait for the account. */
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "quietfox");
    EXPECT_STREQ(signin_of(&app_)->pending_display_name, "QuietFox");
    const std::string pending = std::string(app_.account_dir) + "/display_name.pending";
    EXPECT_EQ(testsupport::read_file(pending), "QuietFox");
    pump_until([&] { return app_.frame_count > 1; });
    EXPECT_EQ(label(signin_of(&app_)->modal.title), "Connecting…");

    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 20000)) << app_.status_text;
    EXPECT_EQ(app_.signed_in, 1);
    EXPECT_EQ(app_.last_status_code, KC_STATUS_SIGNED_IN);
    ts::AccountInfo info = srv_.account("quietfox");
    ASSERT_TRUE(info.exists);
    EXPECT_EQ(ts::Bytes(app_.own_user_id.b, app_.own_user_id.b + 16), info.user_id);
    EXPECT_EQ(app_.own_role, info.role);
    /* The display name chosen before the account existed is its profile's. */
    char name[65] = "", about[129] = "";
    ASSERT_EQ(kestrune_client_get_profile(app_.client, name, sizeof name, about, sizeof about), 0);
    EXPECT_STREQ(name, "QuietFox");
    EXPECT_STREQ(text_line_str(&settings_of(&app_)->profile_name), "QuietFox");
    EXPECT_FALSE(testsupport::file_exists(pending));
    EXPECT_EQ(connection_banner(&app_), nullptr);
    /* The address signed in: a recent server. */
    ASSERT_EQ(signin_of(&app_)->recent_count, 1);
    EXPECT_EQ(std::string(signin_of(&app_)->recent_servers[0]), host_);
}

TEST_F(SigninStatusTest, WrongPasswordComesBackInTheErrorColour) {
    make_account("dave");
    start_on_server();
    submit("dave", "not the password");
    ASSERT_TRUE(pump_to_screen(SCREEN_LOGIN)) << app_.status_text;
    EXPECT_EQ(app_.client, nullptr);
    EXPECT_EQ(app_.signed_in, 0);
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_NE(std::string(app_.status_text), "");
    EXPECT_EQ(label(signin_of(&app_)->login.status), app_.status_text);
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "dave");
    EXPECT_FALSE(logged("not the password"));
    EXPECT_EQ(signin_of(&app_)->recent_count, 0) << "an address that did not sign in is no recent server";
    /* The password field has the keyboard again, its text selected: what is
     * typed next replaces it. */
    app_frame(&app_);
    EXPECT_EQ(q_gui_get_focus(app_.gui), signin_of(&app_)->login.pass);
    type("x");
    app_frame(&app_);
    EXPECT_EQ(text_of(signin_of(&app_)->login.pass), "x");
    q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.pass, "not the password");
    /* The golden of the card with the client's error (a fixed address in
     * place of the test server's port of the day). */
    q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.server, "chat.example:7420");
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    screenstest::expect_screen_golden(shot, "signin_wrong_password");
    al_destroy_bitmap(shot);
}

TEST_F(SigninStatusTest, ClosedPortGivesUpAfterThreeAttempts) {
    start({"--host", "127.0.0.1:1"});
    submit("carol", "correct horse");
    ASSERT_EQ(app_.screen, SCREEN_CONNECTING);
    ASSERT_TRUE(pump_until([&] { return app_.last_status_code == KC_STATUS_UNREACHABLE || app_.screen == 0; }, 30000));
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_NE(std::string(app_.status_text).find("Can't reach the server"), std::string::npos) << app_.status_text;
    EXPECT_EQ(app_.client, nullptr);
    EXPECT_EQ(signin_of(&app_)->recent_count, 0) << "an address that never answered is no recent server";
}

/* In a narrow window the error wraps on the card, every word of it shown:
 * its lines joined are the whole text, the label is as high as its lines
 * and the card holds them all. */
TEST_F(SigninStatusTest, AnErrorWrapsOnTheCardAndIsNeverCut) {
    start({"--host", "127.0.0.1:1", "--winsize", "360x900"});
    submit("carol", "correct horse");
    ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_LOGIN && app_.status_text[0]; }, 30000));
    app_frame(&app_);
    const std::string text = app_.status_text, shown = label(signin_of(&app_)->login.status);
    std::string joined = shown;
    int lines = 1;
    for (char &c : joined)
        if (c == '\n') {
            c = ' ';
            lines++;
        }
    EXPECT_GT(lines, 1) << shown;
    EXPECT_EQ(joined, text);
    float x, y, w, h;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, signin_of(&app_)->login.status, &x, &y, &w, &h));
    EXPECT_FLOAT_EQ(h, (float)lines * (float)al_get_font_line_height(app_.fonts.font));
    const Q_GUI_WINDOW *card = q_gui_get_window(app_.gui, signin_of(&app_)->login.window);
    ASSERT_NE(card, nullptr);
    EXPECT_LE(y + h, card->y + card->h) << "the card holds every line";
    for (size_t at = 0, next; at < shown.size(); at = next + 1) {
        next = shown.find('\n', at);
        if (next == std::string::npos) next = shown.size();
        EXPECT_LE(q_gui_text_width(app_.fonts.font, shown.substr(at, next - at).c_str()), w) << shown;
    }
}

/* On a server that holds new accounts, its first account is the admin and
 * comes in at once (nobody else could approve it); the next one waits on
 * the approval card until the admin approves it. */
TEST_F(SigninStatusTest, ApprovalHoldsTheAccountUntilAnAdminApproves) {
    srv_.set_approval(true);
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("admin"));
    EXPECT_EQ(app_.own_role, 1);
    EXPECT_TRUE(srv_.account("admin").approved);
    app_sign_out(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_LOGIN));
    submit("erin", "correct horse", true);
    ASSERT_TRUE(pump_to_screen(SCREEN_AWAITING)) << app_.status_text;
    pump_until([] { return true; });
    EXPECT_EQ(label(signin_of(&app_)->modal.title), "Awaiting approval");
    EXPECT_EQ(modal_line(0), "An admin must approve your account.");
    EXPECT_EQ(modal_line(1), "Keep waiting, or go back to sign in.");
    EXPECT_EQ(q_gui_button_get_label(app_.gui, signin_of(&app_)->modal.primary), std::string("Back to sign in"));
    srv_.approve("erin");
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 20000)) << app_.status_text;
    EXPECT_EQ(app_.signed_in, 1);
}

TEST_F(SigninStatusTest, NewServerIdentityIsShownAndPinnedOnlyWhenAccepted) {
    sign_in_alice();
    app_sign_out(&app_);
    ASSERT_TRUE(srv_.restart(true));
    const ts::Bytes key = srv_.identity_public();
    ASSERT_EQ(key.size(), 32u);

    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accept" : "cancel");
        submit("alice", "correct horse");
        ASSERT_TRUE(pump_to_screen(SCREEN_SERVERKEY)) << app_.status_text;
        pump_until([] { return true; });
        EXPECT_EQ(app_.status_kind, STATUS_WARNING);
        EXPECT_EQ(label(signin_of(&app_)->modal.title), "Server identity key changed");
        /* The warning wraps on a card this narrow; the key's halves take a
         * line each. */
        std::vector<std::string> lines = modal_lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2], hex(key.data(), 16));
        EXPECT_EQ(lines[lines.size() - 1], hex(key.data() + 16, 16));
        lines.resize(lines.size() - 2);
        EXPECT_EQ(joined(lines), "Verify this key out of band before accepting.");
        EXPECT_EQ(q_gui_button_get_label(app_.gui, signin_of(&app_)->modal.primary), std::string("Accept new key"));
        EXPECT_EQ(q_gui_button_get_label(app_.gui, signin_of(&app_)->modal.secondary),
                  std::string("Cancel (stay disconnected)"));
        if (!accept) {
            click(signin_of(&app_)->modal.secondary);
            EXPECT_EQ(app_.screen, SCREEN_LOGIN);
            EXPECT_STREQ(app_.status_text, "Did not accept the new server key.");
            EXPECT_EQ(app_.status_kind, STATUS_WARNING);
            EXPECT_EQ(app_.client, nullptr);
            continue;
        }
        click(signin_of(&app_)->modal.primary);
        EXPECT_EQ(app_.screen, SCREEN_CONNECTING);
        EXPECT_STREQ(app_.status_text, "Re-pinned. Reconnecting…");
        EXPECT_EQ(app_.status_kind, STATUS_WARNING);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    }
}

TEST_F(SigninStatusTest, KeyChangedAfterSignInReturnsHomeOnceAccepted) {
    sign_in_alice();
    ASSERT_TRUE(srv_.restart(true));
    ASSERT_TRUE(pump_to_screen(SCREEN_SERVERKEY, 20000)) << app_.status_text;
    pump_until([] { return true; });
    click(signin_of(&app_)->modal.primary);
    ASSERT_EQ(app_.screen, SCREEN_CONNECTING);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    EXPECT_EQ(app_.signed_in, 1);
}

TEST_F(SigninStatusTest, TakenSuggestionProposesNumberedVariantsButTypedNamesStay) {
    start_on_server();
    click(signin_of(&app_)->login.mode);
    q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.name, "Quiet Fox");
    pump_until([] { return true; });
    const std::string suggestion = text_of(signin_of(&app_)->login.user);
    ASSERT_FALSE(suggestion.empty());
    make_account(suggestion);
    make_account(suggestion + "2");

    q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.pass, "correct horse");
    q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.confirm, "correct horse");
    for (const std::string &next : {suggestion + "2", suggestion + "3"}) {
        click(signin_of(&app_)->login.submit);
        ASSERT_TRUE(pump_to_screen(SCREEN_LOGIN)) << app_.status_text;
        EXPECT_EQ(text_of(signin_of(&app_)->login.user), next);
        EXPECT_STREQ(app_.status_text, "Username taken: try the one above.");
        EXPECT_EQ(app_.status_kind, STATUS_WARNING);
        EXPECT_EQ(label(signin_of(&app_)->login.status), "Username taken: try the one above.");
    }

    /* A name the user typed is never replaced. */
    q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.user, suggestion.c_str());
    pump_until([] { return true; });
    click(signin_of(&app_)->login.submit);
    ASSERT_TRUE(pump_to_screen(SCREEN_LOGIN)) << app_.status_text;
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), suggestion);
    EXPECT_EQ(std::string(app_.status_text).rfind("That username is already taken", 0), 0u) << app_.status_text;
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
}

TEST_F(SigninStatusTest, UnreadCacheFollowsNewMessagesAndMuting) {
    sign_in_alice();
    make_account("carol");
    make_account("bob");
    kestrune_client *bob = others_.back();
    auto member = [&](const char *name) {
        kestrune_member_entry m;
        memset(&m, 0, sizeof m);
        kestrune_user_record rec;
        EXPECT_EQ(kestrune_client_lookup_user(bob, name), 0);
        EXPECT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(bob, &rec) == 1; }, 10000));
        EXPECT_NE(rec.valid, 0) << name;
        kestrune_cs_lookup_to_member(&m, &rec);
        return m;
    };
    const kestrune_member_entry both[2] = {member("alice"), member("carol")};
    uint8_t pair[16], group[16], key[32];
    memset(pair, 0x42, sizeof pair);
    memset(group, 0x43, sizeof group);
    memset(key, 0x17, sizeof key);
    /* Bob and alice: a conversation of two, counted; with carol: a group,
     * whose unread messages are a mark without a number. */
    ASSERT_EQ(kestrune_client_create_group(bob, pair, key, both, 1), 0);
    ASSERT_EQ(kestrune_client_create_group(bob, group, key, both, 2), 0);
    for (const char *text : {"hello alice", "are you there?"})
        ASSERT_EQ(kestrune_client_send_text(bob, pair, text), 0);
    ASSERT_EQ(kestrune_client_send_text(bob, group, "hello both"), 0);

    ASSERT_TRUE(pump_until(
        [&] {
            const unread_entry *p = unread_cache_find(&app_, pair);
            return p && p->count == 2 && unread_cache_find(&app_, group);
        },
        15000));
    const unread_entry *e = unread_cache_find(&app_, pair);
    EXPECT_EQ(e->group, 0);
    EXPECT_EQ(e->mention, 0);
    e = unread_cache_find(&app_, group);
    EXPECT_EQ(e->group, 1);
    EXPECT_EQ(e->count, 0u);
    EXPECT_EQ(roster_of(&app_)->unread_count, 2);

    /* A muted conversation has no entry. */
    ASSERT_EQ(kestrune_client_conv_set_notify(app_.client, pair, 0, 1), 0);
    app_.unread_dirty = 1;
    pump_until([] { return true; });
    EXPECT_EQ(unread_cache_find(&app_, pair), nullptr);
    EXPECT_EQ(roster_of(&app_)->unread_count, 1);
}

}  // namespace
