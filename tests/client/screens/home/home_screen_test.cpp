/* The home screen: the previews and pills of its rows, the conversation
 * list against the protocol test server (a click opens the chat, "i" the
 * profile; the newest message's conversation on top), a direct chat
 * keeping the name the user looked up, a "99+" pill clear of "i", the plus
 * menu and the approval poll of a server admin (counting its own answer
 * only) and of a member, and the page keys on a long list. */
#include "home_screen.h"
#include "chat_frame_internal.h"
#include "content_codec.h"
#include "conv_actions.h"
#include "msg_files.h"
#include "profile.h"
#include "rogue_client.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

ms_msg_view message(uint8_t type, const std::string &text) {
    ms_msg_view m;
    memset(&m, 0, sizeof m);
    m.type = type;
    memcpy(m.text, text.data(), std::min(text.size(), sizeof m.text - 1));
    m.text_len = text.size();
    return m;
}

std::string file_content(const char *mime, const char *name) {
    media_desc d;
    memset(&d, 0, sizeof d);
    snprintf(d.mime_type, sizeof d.mime_type, "%s", mime);
    snprintf(d.file_name, sizeof d.file_name, "%s", name);
    uint8_t out[1024];
    const size_t n = content_encode_file(&d, out, sizeof out);
    return std::string((const char *)out, n);
}

TEST(RosterPure, PreviewsByContentType) {
    const std::string head(PREVIEW_REPLY_HEAD, 'h');
    const struct {
        uint8_t type;
        std::string text;
        const char *want;
        int markup;
    } cases[] = {
        {CONTENT_TEXT, "hi **there**", "hi **there**", 1},
        {CONTENT_TEXT, "plain", "plain", 0},
        {CONTENT_REPLY, head, "", 0},
        {CONTENT_REPLY, head + "ok *a*", "ok *a*", 1},
        {CONTENT_FILE, "\x01\x02garbage", "[attachment]", 0},
        {CONTENT_FILE, file_content("image/png", "cat.png"), "[image] cat.png", 0},
        {CONTENT_FILE, file_content("video/mp4", "clip.mp4"), "[video] clip.mp4", 0},
        {CONTENT_FILE, file_content("application/pdf", "a.pdf"), "[file] a.pdf", 0},
        {CONTENT_DELETE, "x", "message deleted", 0},
        {CONTENT_VOICE, "x", "[voice]", 0},
        {CONTENT_LINK, "x", "[link]", 0},
        {CONTENT_NOTICE, "A member joined.", "A member joined.", 0},
        {CONTENT_TEXT, "bad \xC3", "", 0},
    };
    for (const auto &c : cases) {
        const ms_msg_view m = message(c.type, c.text);
        char out[PREVIEW_SIZE];
        int markup = -1;
        roster_preview(&m, out, &markup);
        EXPECT_STREQ(out, c.want) << (int)c.type << " " << c.text;
        EXPECT_EQ(markup, c.markup) << c.text;
    }
    const ms_msg_view huge = message(CONTENT_TEXT, std::string(4000, 'x'));
    char out[PREVIEW_SIZE];
    roster_preview(&huge, out, nullptr);
    EXPECT_EQ(strlen(out), PREVIEW_SIZE - 1u);
    roster_preview(nullptr, out, nullptr);
    EXPECT_STREQ(out, "");
}

TEST(RosterPure, PillTexts) {
    const struct {
        uint32_t count;
        const char *want;
    } cases[] = {{1, "1"}, {99, "99"}, {100, "99+"}, {4000000000u, "99+"}};
    for (const auto &c : cases) {
        char out[8];
        roster_count_text(c.count, out);
        EXPECT_STREQ(out, c.want);
    }
}

class RosterTest : public SigninTest {
protected:
    /* Signs the window up as name; first: before any other account (the
     * server's administrator). */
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

    kestrune_client *b_client() { return others_.back(); }

    /* usera signed up in the window, userb's direct chat with one text the
     * home list counts as unread. */
    void one_unread_from_userb(uint8_t conv[16]) {
        sign_up("usera");
        make_account("userb");
        ASSERT_NO_FATAL_FAILURE(peer_direct_chat(b_client(), "usera", conv, 0x3c));
        ASSERT_EQ(kestrune_client_send_text(b_client(), conv, "one"), 0);
        ASSERT_TRUE(pump_until([&] {
            const unread_entry *e = unread_cache_find(&app_, conv);
            return e && e->count == 1;
        }));
    }

    float row_height() { return 2.0f * (float)al_get_font_line_height(app_.fonts.font) + 16; }
};

TEST_F(RosterTest, EmptyListThenARowThatOpens) {
    sign_up("usera");
    make_account("userb");
    app_frame(&app_);
    EXPECT_GE(roster_of(&app_)->roster_list_top, roster_of(&app_)->roster_rule_y);
    EXPECT_EQ(kestrune_client_conv_count(app_.client), 0u);

    /* The empty field says what goes in it. */
    const Q_GUI_WIDGET *field = q_gui_get_widget(app_.gui, roster_of(&app_)->roster_name_field);
    ASSERT_NE(field, nullptr);
    const char *hint = static_cast<const Q_GUI_TEXTAREA_DATA *>(field->data)->placeholder;
    ASSERT_NE(hint, nullptr);
    EXPECT_STREQ(hint, ROSTER_NEW_CHAT_HINT);
    EXPECT_NE(std::string(ROSTER_NEW_CHAT_HINT).find("Username"), std::string::npos);

    /* "New chat" through Enter: an empty field, then a name. */
    key(ALLEGRO_KEY_ENTER, '\r');
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "Enter a username to chat with.");
    q_gui_textarea_set_text(app_.gui, roster_of(&app_)->roster_name_field, "userb");
    roster_new_chat(&app_);
    EXPECT_STREQ(app_.status_text, "Looking up userb…");
    EXPECT_EQ(text_of(roster_of(&app_)->roster_name_field), "");
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    uint8_t conv[16];
    app_.open_conv.to(conv);

    app_.screen = SCREEN_ROSTER;
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_count(app_.client) == 1; }));
    const float s = app_.ui_scale, rh = row_height();
    const float x = 16 * s, w = (float)app_.display_w - 32 * s, y = roster_of(&app_)->roster_list_top;
    /* "i": the profile of userb, not the chat. */
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv) == 2; }));
    const float side = (float)al_get_font_line_height(app_.fonts.font) + 12;
    click_at(x + w - side / 2 - 8, y + rh / 2);
    EXPECT_EQ(app_.screen, SCREEN_PROFILE);
    EXPECT_EQ(profile_of(&app_)->profile_has_conv, 1);
    EXPECT_TRUE(profile_of(&app_)->profile_conv.is(conv));

    app_.screen = SCREEN_ROSTER;
    app_.conv_open = 0;
    app_frame(&app_);
    click_at(x + w / 3, y + rh / 2);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(app_.conv_open, 1);
    EXPECT_TRUE(app_.open_conv.is(conv));
}

/* userb and userc each start a direct chat with usera and write in turn:
 * after each text a click on the top row opens the chat it came in. */
TEST_F(RosterTest, TheTopRowOpensTheChatWithTheNewestMessage) {
    sign_up("usera");
    make_account("userb");
    make_account("userc");
    kestrune_client *b = others_[0], *c = others_[1];
    uint8_t with_b[16], with_c[16];
    const struct {
        kestrune_client *peer;
        uint8_t *conv;
        uint8_t id;
    } chats[] = {{b, with_b, 0x10}, {c, with_c, 0x30}};
    for (const auto &chat : chats) {
        ASSERT_EQ(kestrune_client_lookup_user(chat.peer, "usera"), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(chat.peer, &rec) == 1; }, 10000));
        kestrune_member_entry member;
        kestrune_cs_lookup_to_member(&member, &rec);
        uint8_t key[32];
        for (int i = 0; i < 16; i++)
            chat.conv[i] = (uint8_t)(chat.id + i);
        memset(key, chat.id, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(chat.peer, chat.conv, key, &member, 1), 0);
        ASSERT_EQ(kestrune_client_set_dm_peer(chat.peer, chat.conv, rec.user_id.b, rec.identity_key), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, chat.conv) >= 0; }));
    }
    /* usera learnt of userb's chat first: the store's order would keep it
     * on top whoever wrote last. */
    const struct {
        kestrune_client *peer;
        const uint8_t *conv;
    } texts[] = {{c, with_c}, {b, with_b}, {c, with_c}};
    for (const auto &t : texts) {
        const uint32_t had = kestrune_client_message_count(app_.client, t.conv);
        ASSERT_EQ(kestrune_client_send_text(t.peer, t.conv, "news"), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, t.conv) > had; }));
        app_.conv_open = 0;
        app_.screen = SCREEN_ROSTER;
        app_frame(&app_);
        const float s = app_.ui_scale, w = (float)app_.display_w - 32 * s;
        click_at(16 * s + w / 3, roster_of(&app_)->roster_list_top + row_height() / 2);
        ASSERT_EQ(app_.screen, SCREEN_CHAT);
        EXPECT_TRUE(app_.open_conv.is(t.conv)) << (t.conv == with_b ? "userb" : "userc");
    }
}

/* PageDown and PageUp move a list longer than the window by most of its
 * band, within its ends, while the name field keeps the focus and its other
 * keys; a list that fits does not move. */
TEST_F(RosterTest, PageKeysMoveALongList) {
    sign_up("usera");
    make_account("userb");
    kestrune_member_entry member;
    ASSERT_NO_FATAL_FAILURE(looked_up_member(b_client(), "usera", &member));
    const auto page_key = [&](int keycode) {
        key(keycode);
        app_frame(&app_);
    };
    uint8_t conv[16], key_bytes[32];
    for (uint8_t g = 0; g < 20; g++) {
        if (g == 1) {
            app_frame(&app_);
            page_key(ALLEGRO_KEY_PGDN);
            EXPECT_FLOAT_EQ(app_.list_scroll, 0) << "one row fits";
        }
        fill_id(conv, (uint8_t)(0x20 + g));
        memset(key_bytes, g + 1, sizeof key_bytes);
        ASSERT_EQ(kestrune_client_create_group(b_client(), conv, key_bytes, &member, 1), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, conv) >= 0; }));
    }
    ASSERT_TRUE(pump_until([&] { return app_.list_scroll_max > 20 * row_height() / 2; }));
    const float max = app_.list_scroll_max;
    const float band = (float)app_.display_h - roster_of(&app_)->roster_list_top;
    focus(roster_of(&app_)->roster_name_field);

    page_key(ALLEGRO_KEY_PGDN);
    const float page = app_.list_scroll;
    EXPECT_GT(page, band / 2);
    EXPECT_LT(page, band);
    page_key(ALLEGRO_KEY_PGDN);
    page_key(ALLEGRO_KEY_PGDN);
    EXPECT_FLOAT_EQ(app_.list_scroll, max) << "the end holds";
    page_key(ALLEGRO_KEY_PGUP);
    EXPECT_FLOAT_EQ(app_.list_scroll, max - page);
    type("userb");
    EXPECT_EQ(text_of(roster_of(&app_)->roster_name_field), "userb");
    for (int i = 0; i < 3; i++)
        page_key(ALLEGRO_KEY_PGUP);
    EXPECT_FLOAT_EQ(app_.list_scroll, 0) << "the top holds";
}

TEST_F(RosterTest, AdminPlusMenuAndApprovalPoll) {
    sign_up("usera");
    app_frame(&app_);
    EXPECT_EQ(app_.own_role, 1);
    ASSERT_TRUE(pump_until([&] { return roster_of(&app_)->approvals_request == 0; }));
    EXPECT_EQ(roster_of(&app_)->pending_approvals, 0);
    const double next = roster_of(&app_)->approvals_next_poll;
    EXPECT_DOUBLE_EQ(next, kTestNow + APPROVALS_POLL_SECONDS);

    /* A calm window's next frame seconds later, on the same screen: not
     * asked again before the poll's time. */
    q_gui_clock_pin(kTestNow + 5);
    app_frame(&app_);
    EXPECT_EQ(roster_of(&app_)->approvals_request, 0u);
    EXPECT_DOUBLE_EQ(roster_of(&app_)->approvals_next_poll, next);
    /* Away on another screen and back: asked again at once. */
    app_.screen = SCREEN_SETTINGS;
    app_frame(&app_);
    app_.screen = SCREEN_ROSTER;
    q_gui_clock_pin(kTestNow + 6);
    app_frame(&app_);
    EXPECT_NE(roster_of(&app_)->approvals_request, 0u);
    EXPECT_DOUBLE_EQ(roster_of(&app_)->approvals_next_poll, kTestNow + 6 + APPROVALS_POLL_SECONDS);

    /* The plus menu: four items, each named for what it opens; joining an
     * instance is there for everyone; the last is the server's account
     * console, not a group's requests. */
    const struct {
        const char *label;
        int screen;
    } items[] = {{"New group…", SCREEN_NEWGROUP},
                 {"Browse channels…", SCREEN_CHANNELS},
                 {"Join an instance…", SCREEN_JOININST},
                 {"Server accounts…", SCREEN_ADMIN}};
    const float *r = roster_of(&app_)->roster_plus_rect;
    const float s = app_.ui_scale;
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(items[i].label);
        EXPECT_STREQ(roster_menu_item(&app_, i), items[i].label);
        app_.screen = SCREEN_ROSTER;
        app_frame(&app_);
        click_at(r[0] + r[2] / 2, r[1] + r[3] / 2);
        EXPECT_EQ(roster_of(&app_)->roster_menu_open, 1);
        click_at(r[0] + r[2] - 120 * s, r[1] + r[3] + 4 * s + ((float)i + 0.5f) * 40 * s);
        EXPECT_EQ(roster_of(&app_)->roster_menu_open, 0);
        EXPECT_EQ(app_.screen, items[i].screen);
    }
    EXPECT_EQ(roster_menu_item(&app_, 4), nullptr);
}

/* The header's three icons say what they do when the pointer is on them,
 * and the sign-out icon asks as Escape does: Cancel keeps the user signed
 * in, "Sign out" signs out. */
TEST_F(RosterTest, HeaderIconsSayWhatTheyDoAndSignOutAsks) {
    sign_up("usera");
    app_frame(&app_);
    const roster_state *rs = roster_of(&app_);
    const struct {
        int button;
        const char *tip;
    } icons[] = {{rs->roster_search_button, "Search"},
                 {rs->roster_settings_button, "Settings"},
                 {rs->roster_signout_button, "Sign out"}};
    for (const auto &c : icons) {
        float x, y, w, h;
        ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, c.button, &x, &y, &w, &h));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x + w / 2, y + h / 2, 0, app_.display));
        app_frame(&app_);
        EXPECT_STREQ(rs->tooltip_text, c.tip);
    }

    ui_rect b[2];
    for (int answer = 0; answer < 2; answer++) {
        click(rs->roster_signout_button);
        app_frame(&app_);
        ASSERT_EQ(app_.back_ask, BACK_ASK_SIGN_OUT);
        EXPECT_EQ(app_.screen, SCREEN_ROSTER);
        EXPECT_TRUE(app_.signed_in);
        ASSERT_EQ(back_ask_buttons(&app_, b), 1);
        /* the first button is Cancel; the second signs out */
        const ui_rect &r = b[answer == 0 ? 0 : 1];
        click_at(r.x + r.w / 2, r.y + r.h / 2);
        EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    }
    EXPECT_TRUE(pump_until([&] { return !app_.signed_in && app_.screen == SCREEN_LOGIN; }));
}

/* The count is the poll's own answer: the administration's list of every
 * account, asked for just before and answered first, is not counted. */
TEST_F(RosterTest, ApprovalCountIsThePollsOwnList) {
    sign_up("usera");
    ASSERT_TRUE(pump_until([&] { return roster_of(&app_)->approvals_request == 0; }));
    srv_.set_approval(true);
    for (const char *name : {"waiting1", "waiting2"})
        ASSERT_NO_FATAL_FAILURE(register_waiting(name));
    ASSERT_EQ(kestrune_client_request_accounts(app_.client), 0);
    const uint64_t all = kestrune_client_last_request(app_.client);
    q_gui_clock_pin(kTestNow + APPROVALS_POLL_SECONDS); /* the poll's time */
    app_frame(&app_);
    ASSERT_NE(roster_of(&app_)->approvals_request, 0u);
    ASSERT_TRUE(pump_until([&] { return roster_of(&app_)->approvals_request == 0; }));
    EXPECT_EQ(roster_of(&app_)->pending_approvals, 2);
    EXPECT_EQ(kestrune_client_request_waiting(app_.client, all), 0);
}

TEST_F(RosterTest, MemberGetsTwoItemsAndNoPoll) {
    make_account("admin"); /* the first account: the administrator */
    sign_up("member");
    app_frame(&app_);
    EXPECT_EQ(roster_of(&app_)->pending_approvals, -1);
    EXPECT_EQ(roster_of(&app_)->approvals_request, 0u);
    const float *r = roster_of(&app_)->roster_plus_rect;
    const float s = app_.ui_scale;
    click_at(r[0] + r[2] / 2, r[1] + r[3] / 2);
    ASSERT_EQ(roster_of(&app_)->roster_menu_open, 1);
    /* Where a fourth item would be: closes the menu, opens nothing. */
    click_at(r[0] + r[2] - 120 * s, r[1] + r[3] + 4 * s + 3.5f * 40 * s);
    EXPECT_EQ(roster_of(&app_)->roster_menu_open, 0);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    click_at(r[0] + r[2] / 2, r[1] + r[3] / 2);
    click_at(r[0] + r[2] - 120 * s, r[1] + r[3] + 4 * s + 0.5f * 40 * s);
    EXPECT_EQ(app_.screen, SCREEN_NEWGROUP);
}

/* A fresh account's home screen, and one with a direct chat from userb
 * holding one unread message with markup. */
TEST_F(RosterTest, Goldens) {
    sign_up("usera");
    make_account("userb");
    app_frame(&app_);
    app_frame(&app_);
    ALLEGRO_BITMAP *fresh = capture();
    ASSERT_NE(fresh, nullptr);
    expect_screen_golden(fresh, "roster_fresh");
    al_destroy_bitmap(fresh);

    uint8_t a_id[16], conv[16], key[32];
    app_.own_user_id.to(a_id);
    ASSERT_EQ(kestrune_client_lookup_user(b_client(), "usera"), 0);
    kestrune_user_record rec;
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b_client(), &rec) == 1; }, 10000));
    kestrune_member_entry member;
    kestrune_cs_lookup_to_member(&member, &rec);
    for (int i = 0; i < 16; i++)
        conv[i] = (uint8_t)(0x40 + i);
    memset(key, 0x5a, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(b_client(), conv, key, &member, 1), 0);
    ASSERT_EQ(kestrune_client_set_dm_peer(b_client(), conv, rec.user_id.b, rec.identity_key), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b_client(), conv) >= 0; }, 10000));
    ASSERT_EQ(kestrune_client_send_text(b_client(), conv, "hi **there**"), 0);
    ASSERT_TRUE(pump_until([&] {
        const unread_entry *e = unread_cache_find(&app_, conv);
        return e && e->count == 1;
    }));
    q_gui_textarea_set_text(app_.gui, roster_of(&app_)->roster_name_field, "");
    status_set(&app_, STATUS_INFO, "");
    app_frame(&app_);
    ALLEGRO_BITMAP *one = capture();
    ASSERT_NE(one, nullptr);
    expect_screen_golden(one, "roster_one_unread");
    al_destroy_bitmap(one);
}

/* A muted chat keeps no unread pill: its unread messages show as a dot in
 * the muted text colour. */
TEST_F(RosterTest, MutedChatWithUnreadShowsAMutedDot) {
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(one_unread_from_userb(conv));

    ASSERT_EQ(kestrune_client_conv_set_notify(app_.client, conv, 0, 1), 0);
    q_gui_clock_pin(kTestNow + 1); /* the unread cache's next refresh is due */
    ASSERT_TRUE(pump_until([&] {
        return kestrune_client_conv_notify_effective(app_.client, conv, 0) == 1 &&
               unread_cache_find(&app_, conv) == nullptr;
    }));
    EXPECT_GT(kestrune_client_conv_unread(app_.client, conv, nullptr), 0u);
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    const float s = app_.ui_scale;
    const int cx = (int)(app_.display_w - 16 * s - 64 * s),
              cy = (int)(roster_of(&app_)->roster_list_top + row_height() / 2);
    unsigned char r, g, bl;
    al_unmap_rgb(theme_al_color(theme_slot::text_muted), &r, &g, &bl);
    EXPECT_EQ(rgb_at(shot, cx, cy), ((unsigned)r << 16) | ((unsigned)g << 8) | bl);
    al_unmap_rgb(theme_al_color(theme_slot::window), &r, &g, &bl);
    EXPECT_EQ(rgb_at(shot, cx + (int)(10 * s), cy), ((unsigned)r << 16) | ((unsigned)g << 8) | bl)
        << "a dot, not a pill";
    al_destroy_bitmap(shot);
}

/* The chat is read on another device of the account: the server moves the
 * read mark here, and the row's pill goes with the next frame after the
 * client took the mark, not with the next timed look (the clock stands). */
TEST_F(RosterTest, APillFollowsAReadMarkMovedElsewhere) {
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(one_unread_from_userb(conv));
    /* The text's notification, which has the counts read again, is taken
     * before: the read mark alone must bring the change. */
    ASSERT_TRUE(frame_round_trip());
    ASSERT_TRUE(pump_until([&] { return kestrune_client_has_notifications(app_.client) == 0; }));
    uint64_t newest = 0;
    for (const ts::Envelope &e : srv_.envelopes(ts::Bytes(conv, conv + 16)))
        newest = std::max(newest, e.seq);
    ASSERT_NE(newest, 0u);

    srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_READ_MARK,
              ts::Writer().put(WIRE_TAG_CONV, conv, 16).u64(WIRE_TAG_SEQUENCE, newest).bytes());
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_unread(app_.client, conv, nullptr) == 0; }, 60000));
    app_frame(&app_);
    EXPECT_EQ(unread_cache_find(&app_, conv), nullptr) << "the pill still shows the messages read elsewhere";
}

/* A hundred unread messages in a direct chat of the 860-pixel window: the
 * "99+" pill leaves room before the row's "i" button (it stood 2 pixels
 * from it). */
TEST_F(RosterTest, AWidePillKeepsClearOfTheProfileButton) {
    sign_up("usera");
    ASSERT_EQ(app_.display_w, 860);
    make_account("userb");
    kestrune_client *b = b_client();
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(peer_direct_chat(b, "usera", conv, 0x3c));
    for (int i = 0; i < 100; i++) {
        const std::string text = "m" + std::to_string(i);
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_send_text(b, conv, text.c_str()) == 0; }, 10000));
    }
    ASSERT_TRUE(pump_until(
        [&] {
            const unread_entry *e = unread_cache_find(&app_, conv);
            return e && e->count > 99;
        },
        60000));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    const float s = app_.ui_scale, lh = screen_line_height(&app_);
    const float right = app_.display_w - 16 * s, button = right - (lh + 12) - 8;
    const int cy = (int)(roster_of(&app_)->roster_list_top + row_height() / 2);
    unsigned char r, g, bl;
    al_unmap_rgb(theme_al_color(theme_slot::accent), &r, &g, &bl);
    const unsigned accent = ((unsigned)r << 16) | ((unsigned)g << 8) | bl;
    al_unmap_rgb(theme_al_color(theme_slot::window), &r, &g, &bl);
    const unsigned window = ((unsigned)r << 16) | ((unsigned)g << 8) | bl;
    int pill = 0;
    for (int x = (int)(button - 80 * s); x < (int)button; x++)
        pill += rgb_at(shot, x, cy) == accent;
    EXPECT_GT(pill, 0) << "the pill";
    for (int x = (int)(button - 6 * s); x < (int)button; x++)
        EXPECT_EQ(rgb_at(shot, x, cy), window) << "x " << x << ", the button at " << button;
    al_destroy_bitmap(shot);
}

/* userb renames the chat usera started with it (refused) and calls itself
 * "alice": the row and the chat's header name userb as every screen does,
 * by that name, in one piece. Once usera knows the real alice too, the copy
 * is told apart by userb's user name beside it. */
TEST_F(RosterTest, ALookedUpChatIsNamedByThePeerAndACopyByItsUserNameToo) {
    sign_up("usera");
    make_account("alice");
    make_account("userb");
    kestrune_client *b = b_client();
    q_gui_textarea_set_text(app_.gui, roster_of(&app_)->roster_name_field, "userb");
    roster_new_chat(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    uint8_t conv[16];
    app_.open_conv.to(conv);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(b, conv) == 2; }));
    ASSERT_EQ(kestrune_client_save_profile(b, "alice", ""), 0);
    ASSERT_EQ(kestrune_client_rename_conv(b, conv, "alice"), 0);
    ASSERT_EQ(kestrune_client_send_text(b, conv, "hi"), 0);
    ASSERT_TRUE(pump_until([&] {
        char name[80] = "", about[160] = "";
        return kestrune_client_message_count(app_.client, conv) > 0 &&
               kestrune_client_conv_peer_profile(app_.client, conv, name, sizeof name, about, sizeof about) >= 0 &&
               strcmp(name, "alice") == 0;
    }));
    EXPECT_EQ(kestrune_client_conv_kind(app_.client, conv), 0);
    char title[80];
    EXPECT_EQ(kestrune_client_conv_group_title(app_.client, conv, title, sizeof title), 0) << "the rename was taken";
    const auto row_name = [&] {
        char name[80];
        roster_row_name(&app_, conv_id::from(conv), name, sizeof name);
        return std::string(name);
    };
    const auto header_name = [&] {
        kestrune_chat_header h;
        return kestrune_client_chat_header(app_.client, conv_id::from(conv), &h) == 0 ? std::string(h.name)
                                                                                      : std::string();
    };
    EXPECT_EQ(row_name(), "alice");
    EXPECT_EQ(header_name(), "alice");

    /* usera starts a chat with the real alice. */
    app_.conv_open = 0;
    app_.screen = SCREEN_ROSTER;
    app_frame(&app_);
    q_gui_textarea_set_text(app_.gui, roster_of(&app_)->roster_name_field, "alice");
    roster_new_chat(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    EXPECT_TRUE(pump_until([&] { return row_name() == "alice (userb)"; })) << row_name();
    EXPECT_EQ(header_name(), "alice (userb)");
}

/* A 400-pixel window in another theme: the header, the name row and the
 * list keep within the width. */
TEST_F(RosterTest, NarrowWindowGolden) {
    sign_up("usera", {"--winsize", "400x500", "--theme", "1"});
    make_account("userb");
    text_line_set(&roster_of(&app_)->new_chat_line, "userb");
    new_chat_lookup(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    /* The shot is taken once both sides hold the chat and its name: what
     * the start still has in flight lands first on a slow machine. */
    uint8_t conv[16];
    app_.open_conv.to(conv);
    ASSERT_TRUE(pump_until([&] {
        char name[64] = "";
        return kestrune_client_conv_member_count(b_client(), conv) == 2 &&
               kestrune_client_conv_local_name(app_.client, conv, name, sizeof name) >= 0 && strcmp(name, "userb") == 0;
    }));
    app_.conv_open = 0;
    app_.screen = SCREEN_ROSTER;
    for (int i = 0; i < 5; i++)
        app_frame(&app_);
    status_set(&app_, STATUS_SUCCESS, "A success line in its colour.");
    app_frame(&app_);
    ASSERT_EQ(app_.display_w, 400);
    float x, y, w, h;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, roster_of(&app_)->roster_name_field, &x, &y, &w, &h));
    EXPECT_GT(w, 100.0f);
    EXPECT_LE(roster_of(&app_)->roster_plus_rect[0] + roster_of(&app_)->roster_plus_rect[2], 400.0f);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "roster_narrow");
    al_destroy_bitmap(shot);
}

/* Rows in their states, newest first: a blocked chat and a muted channel
 * without messages, made after a group with an unread mention (a dot in
 * the badge colour); then the admin's plus menu open. The clipboard write
 * of the screens goes to the display's clipboard. */
TEST_F(RosterTest, RowStatesAndMenu) {
    sign_up("usera");
    make_account("userb");
    make_account("userc");
    kestrune_client *b = others_[0];

    /* userb makes the group "Team" with usera and userc and mentions usera. */
    kestrune_member_entry members[2];
    const char *names[] = {"usera", "userc"};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(kestrune_client_lookup_user(b, names[i]), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b, &rec) == 1; }, 10000));
        kestrune_cs_lookup_to_member(&members[i], &rec);
    }
    uint8_t group[16], key[32];
    for (int i = 0; i < 16; i++)
        group[i] = (uint8_t)(0x20 + i);
    memset(key, 0x44, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(b, group, key, members, 2), 0);
    ASSERT_EQ(kestrune_client_rename_conv(b, group, "Team"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, group) >= 0; }));
    ASSERT_EQ(kestrune_client_send_text(b, group, "hello @usera"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, group) > 0; }));

    /* usera's own muted channel and a blocked chat with userc, each new to
     * the list after the group's text: the newest on top. */
    uint8_t channel[16];
    for (int i = 0; i < 16; i++)
        channel[i] = (uint8_t)(0x60 + i);
    ASSERT_EQ(kestrune_client_create_channel(app_.client, channel, key, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(kestrune_client_rename_conv(app_.client, channel, "News"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, channel) >= 0; }));
    text_line_set(&roster_of(&app_)->new_chat_line, "userc");
    new_chat_lookup(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    uint8_t blocked[16];
    app_.open_conv.to(blocked);
    app_.conv_open = 0;
    app_.screen = SCREEN_ROSTER;
    ASSERT_TRUE(pump_until([&] {
        return kestrune_client_conv_kind(app_.client, channel) >= 0 &&
               kestrune_client_conv_kind(app_.client, blocked) >= 0;
    }));
    ASSERT_EQ(kestrune_client_conv_set_notify(app_.client, channel, 0, 1), 0);
    ASSERT_EQ(kestrune_client_set_blocked(app_.client, blocked, 1), 0);
    ASSERT_TRUE(pump_until([&] {
        const unread_entry *e = unread_cache_find(&app_, group);
        return e && e->group && e->mention;
    }));
    status_set(&app_, STATUS_INFO, "");
    app_frame(&app_);
    ALLEGRO_BITMAP *rows = capture();
    ASSERT_NE(rows, nullptr);
    expect_screen_golden(rows, "roster_states");
    al_destroy_bitmap(rows);

    const float *r = roster_of(&app_)->roster_plus_rect;
    click_at(r[0] + r[2] / 2, r[1] + r[3] / 2);
    ASSERT_EQ(roster_of(&app_)->roster_menu_open, 1);
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 5, (int)(r[1] + r[3] + 300), 0, app_.display));
    roster_of(&app_)->pending_approvals = 0;
    ALLEGRO_BITMAP *menu = capture();
    ASSERT_NE(menu, nullptr);
    const float s = app_.ui_scale;
    /* Four items for the admin: the fourth one's panel is there. */
    EXPECT_EQ(rgb_at(menu, (int)(r[0] + r[2] - 120 * s), (int)(r[1] + r[3] + 4 * s + 3.5f * 40 * s + 12)),
              rgb_at(menu, (int)(r[0] + r[2] - 120 * s), (int)(r[1] + r[3] + 4 * s + 0.5f * 40 * s + 12)));
    al_destroy_bitmap(menu);

    clipboard_set(&app_, "copied text");
    EXPECT_TRUE(guitest::clipboard_reads("copied text"));
}

}  // namespace
}  // namespace screenstest
