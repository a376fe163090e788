/* The home screen as a user meets it, against the protocol test server:
 * a direct chat with one unread message, a group with an unread mention, a
 * muted channel, a private channel with join requests and a blocked chat,
 * in the default and the light theme; a group whose key no online member
 * has sent yet (locked); the plus menu of a server admin with more waiting
 * accounts than are counted. */
#include "conv_actions.h"
#include "home_screen.h"
#include "rogue_client.h"
#include "signin_support.h"
#include "theme.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

class RosterGoldenTest : public SigninTest {
protected:
    void sign_up(const std::string &name, std::vector<std::string> args = {}) {
        start_on_server(args);
        submit(name, kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
    }

    void click_at(float x, float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }

    /* The pointer parked where it hovers nothing. */
    void park_pointer() {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
    }

    std::string display_name(const uint8_t conv[16]) {
        char name[64];
        kestrune_client_conv_display_name(app_.client, conv, name, sizeof name);
        return name;
    }

    /* The screen with an empty status line and the pointer away, captured
     * and compared with the golden. */
    void expect_golden(const std::string &name) {
        q_gui_textarea_set_text(app_.gui, roster_of(&app_)->roster_name_field, "");
        status_set(&app_, STATUS_INFO, "");
        park_pointer();
        app_frame(&app_);
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        expect_screen_golden(shot, name);
        al_destroy_bitmap(shot);
    }
};

/* usera (the window) with every kind of row the home list draws, newest
 * activity first. userb writes a direct chat and makes the group "Team"
 * with a mention; usera's own channel "News" is muted; usera's private
 * channel "Club" has the join requests of userb and userc; the chat with
 * userc is blocked. */
class RosterSceneTest : public RosterGoldenTest, public ::testing::WithParamInterface<int> {};

TEST_P(RosterSceneTest, EveryRowKindInTheme) {
    const int theme = GetParam();
    sign_up("usera", {"--theme", std::to_string(theme)});
    ASSERT_EQ(theme_get(), (unsigned)theme);
    make_account("userb");
    make_account("userc");
    kestrune_client *b = others_[0];
    kestrune_client *c = others_[1];

    kestrune_member_entry a_member, c_member;
    kestrune_user_record a_rec;
    member_of(b, "usera", &a_member, &a_rec);
    member_of(b, "userc", &c_member);

    /* The direct chat from userb, made as the window's own chat start makes
     * one: a conversation of two with the peer recorded. */
    uint8_t direct[16], key[32];
    fill_id(direct, 0x40);
    memset(key, 0x5a, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(b, direct, key, &a_member, 1), 0);
    ASSERT_EQ(kestrune_client_set_dm_peer(b, direct, a_rec.user_id.b, a_rec.identity_key), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b, direct) >= 0; }, 10000));
    ASSERT_EQ(kestrune_client_send_text(b, direct, "hi **there**"), 0);
    /* userb shares its presence again now that it shares a chat with usera
     * (the dot beside the name). */
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, direct) >= 0; }));
    kestrune_client_set_share_presence(b, 1);
    ASSERT_EQ(kestrune_client_save_profile(b, "Bea", ""), 0);

    /* "Team", with a mention of usera. */
    uint8_t group[16];
    fill_id(group, 0x20);
    const kestrune_member_entry team[2] = {a_member, c_member};
    memset(key, 0x44, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(b, group, key, team, 2), 0);
    ASSERT_EQ(kestrune_client_rename_conv(b, group, "Team"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, group) >= 0; }));
    ASSERT_EQ(kestrune_client_send_text(b, group, "hello @usera"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, group) > 0; }));

    /* usera's channels: "News" (open, muted) and "Club" (private, asked to
     * join by userb and userc), new to the list after the texts: above
     * them, the later one on top. */
    uint8_t news[16], club[16];
    fill_id(news, 0x60);
    fill_id(club, 0x80);
    memset(key, 0x66, sizeof key);
    ASSERT_EQ(kestrune_client_create_channel(app_.client, news, key, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(kestrune_client_rename_conv(app_.client, news, "News"), 0);
    memset(key, 0x77, sizeof key);
    ASSERT_EQ(kestrune_client_create_channel(app_.client, club, key, 1, nullptr, 0, nullptr), 0);
    ASSERT_EQ(kestrune_client_rename_conv(app_.client, club, "Club"), 0);
    ASSERT_TRUE(pump_until([&] {
        return kestrune_client_conv_kind(app_.client, news) >= 0 && kestrune_client_conv_kind(app_.client, club) >= 0;
    }));
    /* A join sent before the server holds the channel is lost (nobody can
     * join a channel that does not exist yet): the joins wait for both
     * creations to reach the server, not only this client's store. */
    const auto created_at_server = [&](const uint8_t id[16]) {
        for (const ts::Received &r : srv_.received(WIRE_FRAME_CREATE_CHANNEL)) {
            const ts::Item *conv = r.frame.find(17);
            if (conv && conv->value == ts::bytes_of(id, 16)) return true;
        }
        return false;
    };
    ASSERT_TRUE(srv_.wait_for([&] { return created_at_server(news) && created_at_server(club); }, 60000));
    ASSERT_EQ(kestrune_client_join_channel(b, club), 0);
    ASSERT_EQ(kestrune_client_join_channel(c, club), 0);

    /* The chat with userc, started from the window, then blocked. */
    text_line_set(&roster_of(&app_)->new_chat_line, "userc");
    new_chat_lookup(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    uint8_t blocked[16];
    app_.open_conv.to(blocked);
    app_.conv_open = 0;
    app_.screen = SCREEN_ROSTER;
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, blocked) >= 0; }));
    ASSERT_EQ(kestrune_client_conv_set_notify(app_.client, news, 0, 1), 0);
    ASSERT_EQ(kestrune_client_set_blocked(app_.client, blocked, 1), 0);

    ASSERT_TRUE(pump_until([&] {
        const unread_entry *d = unread_cache_find(&app_, direct);
        const unread_entry *g = unread_cache_find(&app_, group);
        return d && d->count == 1 && g && g->group && g->mention &&
               kestrune_client_join_requests(app_.client, club) == 2 &&
               kestrune_client_is_blocked(app_.client, blocked) == 1 &&
               kestrune_client_conv_notify_effective(app_.client, news, 0) == 1 &&
               kestrune_client_peer_presence(app_.client, direct) != 0 && display_name(direct) == "Bea";
    })) << "join requests "
        << kestrune_client_join_requests(app_.client, club) << ", presence "
        << kestrune_client_peer_presence(app_.client, direct) << ", name " << display_name(direct);
    EXPECT_EQ(kestrune_client_conv_count(app_.client), 5u);
    expect_golden(theme == THEME_LIGHT ? "roster_every_row_light" : "roster_every_row_dark_grey");
}

INSTANTIATE_TEST_SUITE_P(Themes, RosterSceneTest, ::testing::Values((int)THEME_DARK_GREY, (int)THEME_LIGHT));

/* A group whose key was sealed only to a device of usera that this window
 * is not: the window lists it and cannot read it; with none of its members
 * online to send the key the row stays locked. The group's other
 * members are accounts of the server that never run the engine. */
TEST_F(RosterGoldenTest, LockedGroupRow) {
    sign_up("usera");
    ts::DeviceIdentity owner, third, elsewhere;
    ASSERT_TRUE(ts::DeviceIdentity::make("userr", &owner));
    ASSERT_TRUE(ts::DeviceIdentity::make("users", &third));
    ASSERT_TRUE(ts::DeviceIdentity::make("other", &elsewhere)); /* keys no device of usera holds */
    uint8_t conv[16];
    fill_id(conv, 0xa0);
    {
        ts::RogueClient rogue;
        ASSERT_TRUE(rogue.connect(srv_.port()));
        ASSERT_TRUE(rogue.hello());
        ASSERT_EQ(rogue.register_device(third), 0);
        ASSERT_EQ(rogue.register_device(owner), 0);
        ASSERT_EQ(rogue.sign_in(&owner), 0);
        third.user_id = srv_.account("users").user_id;
        ts::KeyMember a;
        a.user_id = ts::bytes_of(app_.own_user_id.b, 16);
        a.devices.push_back({elsewhere.x_pub, elsewhere.ed_pub});
        const ts::Bytes key(32, 0x33);
        ASSERT_TRUE(rogue.send_frame(
            24, ts::member_keys(ts::bytes_of(conv, 16), key,
                                {ts::key_member(owner, {&owner}), a, ts::key_member(third, {&third})})));
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_is_locked(app_.client, conv) == 1; }));
        rogue.close();
    }
    pump_until([] { return false; }, 300);
    EXPECT_EQ(kestrune_client_conv_is_locked(app_.client, conv), 1);
    EXPECT_EQ(kestrune_client_conv_kind(app_.client, conv), 1);
    expect_golden("roster_locked");
}

/* A server admin with 65 accounts waiting for approval: the poll counts
 * the 64 the client copies, on the plus button and on "Approvals…". */
TEST_F(RosterGoldenTest, AdminMenuBadgeCountsAtMost64) {
    sign_up("usera"); /* the first account: the server's administrator */
    ASSERT_EQ(app_.own_role, 1);
    ASSERT_TRUE(pump_until([&] { return roster_of(&app_)->approvals_request == 0; }));
    EXPECT_EQ(roster_of(&app_)->pending_approvals, 0);

    srv_.set_approval(true);
    for (int i = 0; i < APPROVALS_MAX + 1; i++) {
        char name[16];
        snprintf(name, sizeof name, "waiting%02d", i);
        ASSERT_NO_FATAL_FAILURE(register_waiting(name));
        const ts::AccountInfo info = srv_.account(name);
        ASSERT_TRUE(info.exists && !info.approved) << name;
    }

    /* Back after an absence on another screen: asked at once. */
    app_.screen = SCREEN_SETTINGS;
    app_frame(&app_);
    app_.screen = SCREEN_ROSTER;
    q_gui_clock_pin(kTestNow + 5);
    app_frame(&app_);
    EXPECT_NE(roster_of(&app_)->approvals_request, 0u);
    ASSERT_TRUE(pump_until([&] { return roster_of(&app_)->approvals_request == 0; }));
    EXPECT_EQ(roster_of(&app_)->pending_approvals, APPROVALS_MAX);

    const float *r = roster_of(&app_)->roster_plus_rect;
    click_at(r[0] + r[2] / 2, r[1] + r[3] / 2);
    ASSERT_EQ(roster_of(&app_)->roster_menu_open, 1);
    expect_golden("roster_admin_menu");
}

}  // namespace
}  // namespace screenstest
