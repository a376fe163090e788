/* The new-group screen against the protocol test server: Enter in either
 * text area adds the typed user and never creates the group, an unknown
 * user is reported, "Create group" says why it does nothing while the list
 * is empty,
 * removing the middle one of three keeps the order of the others, and
 * "Create group" makes the titled group that B and C see. Golden of the
 * filled form. */
#include "newgroup.h"
#include "conv_actions.h"
#include "draw_kit.h"
#include "signin_support.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

class NewGroupTest : public SigninTest {
protected:
    /* usera signed up in the window, userb, userd and userc on the server,
     * the form open. */
    void open_form(std::vector<std::string> args = {}) {
        start_on_server(args);
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        make_account("userb");
        make_account("userd");
        make_account("userc");
        newgroup_open(&app_);
        app_frame(&app_);
        ASSERT_GE(app_.screen_window[SCREEN_NEWGROUP], 0);
    }

    /* Types name into the user area, presses Enter with the focus in the
     * given area and waits for the look-up's answer. */
    void add_by_enter(const char *name, int focus_area) {
        q_gui_textarea_set_text(app_.gui, newgroup_of(&app_)->newgroup_user_area, name);
        focus(focus_area);
        key(ALLEGRO_KEY_ENTER, '\r');
        ASSERT_TRUE(pump_until([&] { return (newgroup_of(&app_)->newgroup_lookup_request != 0 ? 1 : 0) == 0; }));
    }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (int i = 0; i < newgroup_of(&app_)->newgroup_member_count; i++)
            out.push_back(newgroup_of(&app_)->newgroup_member_names[i]);
        return out;
    }

    std::string user_id_of(kestrune_client *c) {
        kestrune_client_status st;
        kestrune_client_get_status(c, &st);
        return std::string((const char *)st.user_id.b, 16);
    }

    /* The top of the member list as the last frame placed it. */
    float list_top() { return newgroup_of(&app_)->newgroup_list_top; }

    /* A click on the middle of listed user i's "Remove" (scrolled by the
     * list's offset). */
    void click_remove(int i) {
        const float s = app_.ui_scale, lh = (float)al_get_font_line_height(app_.fonts.font);
        const float top = list_top() + (float)i * (lh + 20) - app_.list_scroll;
        const float x = (float)app_.display_w - 16 * s - 45 * s, y = top + (lh + 16) / 2;
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }
};

TEST_F(NewGroupTest, EnterAddsRemoveKeepsOrderCreateMakesTheGroup) {
    open_form();
    /* The form after newgroup_open: empty, the name area focused. */
    EXPECT_EQ(q_gui_get_focus(app_.gui), newgroup_of(&app_)->newgroup_name_area);
    EXPECT_EQ(newgroup_of(&app_)->newgroup_prefill, 0);

    /* "Create group" with nobody listed makes nothing and says why. */
    click(newgroup_of(&app_)->newgroup_create_button);
    EXPECT_EQ(app_.screen, SCREEN_NEWGROUP);
    EXPECT_EQ(kestrune_client_conv_count(app_.client), 0u);
    EXPECT_STREQ(app_.status_text, "Add at least one member first.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);

    /* Enter with an empty user area, and with a user nobody has. */
    q_gui_textarea_set_text(app_.gui, newgroup_of(&app_)->newgroup_name_area, "Team");
    focus(newgroup_of(&app_)->newgroup_name_area);
    key(ALLEGRO_KEY_ENTER, '\r');
    EXPECT_STREQ(app_.status_text, "Enter a username to add.");
    /* Names are taken as the sign-in takes them: blanks around dropped,
     * capitals lowered, blanks alone no name. */
    const struct {
        const char *typed;
        const char *status;
    } refused[] = {
        {"   ", "Enter a username to add."},
        {" UserA ", "You are already in the group."},
    };
    for (const auto &r : refused) {
        q_gui_textarea_set_text(app_.gui, newgroup_of(&app_)->newgroup_user_area, r.typed);
        focus(newgroup_of(&app_)->newgroup_user_area);
        key(ALLEGRO_KEY_ENTER, '\r');
        EXPECT_STREQ(app_.status_text, r.status) << "[" << r.typed << "]";
        EXPECT_EQ(newgroup_of(&app_)->newgroup_lookup_request, 0u) << "[" << r.typed << "]";
    }
    add_by_enter("nobody", newgroup_of(&app_)->newgroup_user_area);
    EXPECT_STREQ(app_.status_text, "No such user: nobody");
    EXPECT_EQ(newgroup_of(&app_)->newgroup_member_count, 0);

    /* Enter in the name area and in the user area: each adds, none
     * creates. */
    add_by_enter("userb", newgroup_of(&app_)->newgroup_name_area);
    EXPECT_EQ(text_of(newgroup_of(&app_)->newgroup_user_area), "");
    add_by_enter(" UserD", newgroup_of(&app_)->newgroup_user_area);
    add_by_enter("userc ", newgroup_of(&app_)->newgroup_name_area);
    EXPECT_EQ(names(), (std::vector<std::string>{"userb", "userd", "userc"}));
    EXPECT_EQ(app_.screen, SCREEN_NEWGROUP);
    EXPECT_STREQ(app_.status_text, "");
    app_frame(&app_);
    EXPECT_EQ(kestrune_client_conv_count(app_.client), 0u) << "Enter created a group";
    EXPECT_EQ(text_of(newgroup_of(&app_)->newgroup_name_area), "Team");

    /* A name already listed is refused and stays in the area. */
    add_by_enter("USERD ", newgroup_of(&app_)->newgroup_user_area);
    EXPECT_STREQ(app_.status_text, "That member is already added.");
    EXPECT_EQ(text_of(newgroup_of(&app_)->newgroup_user_area), "USERD ");
    q_gui_textarea_set_text(app_.gui, newgroup_of(&app_)->newgroup_user_area, "");
    status_set(&app_, STATUS_INFO, "");

    /* Remove the middle one: the others keep their order, and the member
     * records moved with the names. */
    kestrune_client *b = others_[0], *c = others_[2];
    app_frame(&app_);
    click_remove(1);
    EXPECT_EQ(names(), (std::vector<std::string>{"userb", "userc"}));
    EXPECT_EQ(std::string((const char *)newgroup_of(&app_)->newgroup_members[0].user_id.b, 16), user_id_of(b));
    EXPECT_EQ(std::string((const char *)newgroup_of(&app_)->newgroup_members[1].user_id.b, 16), user_id_of(c));
    const kestrune_member_entry zero = {};
    EXPECT_EQ(memcmp(&newgroup_of(&app_)->newgroup_members[2], &zero, sizeof zero), 0) << "the freed slot is wiped";
    EXPECT_EQ(newgroup_of(&app_)->newgroup_member_names[2][0], 0);

    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, 2, 0, app_.display));
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "newgroup");
    al_destroy_bitmap(shot);

    /* Create: the chat opens on the new group, which B and C see with its
     * title and three members. */
    click(newgroup_of(&app_)->newgroup_create_button);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    uint8_t conv[16];
    app_.open_conv.to(conv);
    EXPECT_STREQ(app_.open_conv_title, "Team");
    for (kestrune_client *peer : {b, c}) {
        char title[64] = "";
        EXPECT_TRUE(pump_until([&] {
            return kestrune_client_conv_group_title(peer, conv, title, sizeof title) == 1 &&
                   kestrune_client_conv_member_count(peer, conv) == 3;
        }));
        EXPECT_STREQ(title, "Team");
        EXPECT_EQ(kestrune_client_conv_kind(peer, conv), 1);
    }
    EXPECT_EQ(kestrune_client_conv_member_count(others_[1], conv), 0u) << "the removed user is no member";
}

/* A 336-character name pasted with Ctrl+V is cut to the field's 63 bytes
 * (a title's most) on a character, the field says so, and the group is
 * made with the cut name, not one byte less (it was dropped whole, and the
 * group made without a name). */
/* What the form says fades, and does not follow the user home: a name
 * nobody has, then Escape. */
TEST_F(NewGroupTest, ANoSuchUserStaysOnTheForm) {
    open_form();
    add_by_enter("nobody", newgroup_of(&app_)->newgroup_user_area);
    EXPECT_STREQ(app_.status_text, "No such user: nobody");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    expect_notice_fades("No such user: nobody");
    add_by_enter("nobody", newgroup_of(&app_)->newgroup_user_area);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "No such user: nobody");
    key(ALLEGRO_KEY_ESCAPE, 27);
    app_frame(&app_);
    ASSERT_EQ(app_.screen, SCREEN_ROSTER);
    /* Home may say what it had waited to say (the first account is the
     * server's administrator), never the form's notice */
    EXPECT_STRNE(app_.status_text, "No such user: nobody");
    EXPECT_NE(app_.status_kind, STATUS_ERROR);
}

TEST_F(NewGroupTest, ALongPastedNameIsCutOnACharacterAndSaid) {
    open_form();
    std::string name;
    for (int i = 0; i < 112; i++)
        name += "Ab\xC3\xA9";  // 336 characters, 448 bytes
    guitest::XclipOwner peer(name);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(guitest::clipboard_reads(name));
    focus(newgroup_of(&app_)->newgroup_name_area);
    key(ALLEGRO_KEY_V, 22, ALLEGRO_KEYMOD_CTRL);
    const std::string cut = text_of(newgroup_of(&app_)->newgroup_name_area);
    EXPECT_EQ(cut, name.substr(0, 62)) << "63 bytes would split an \xC3\xA9";
    EXPECT_EQ(q_gui_textarea_paste_was_cut(app_.gui, newgroup_of(&app_)->newgroup_name_area), 1);
    app_frame(&app_);

    add_by_enter("userb", newgroup_of(&app_)->newgroup_user_area);
    click(newgroup_of(&app_)->newgroup_create_button);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(std::string(app_.open_conv_title), cut);
    char title[128] = "";
    EXPECT_TRUE(pump_until(
        [&] { return kestrune_client_conv_group_title(others_[0], app_.open_conv.b, title, sizeof title) == 1; }));
    EXPECT_EQ(std::string(title), cut);
}

/* In a short window the list scrolls: a "Remove" scrolled above the
 * list's top (under the count and the user area) takes no click there; in
 * view it does. */
TEST_F(NewGroupTest, RemoveScrolledOutOfTheListIsInert) {
    open_form({"--winsize", "400x350"});
    for (const char *name : {"userb", "userd", "userc"})
        add_by_enter(name, newgroup_of(&app_)->newgroup_user_area);
    ASSERT_EQ(newgroup_of(&app_)->newgroup_member_count, 3);
    app_frame(&app_);
    const float lh = (float)al_get_font_line_height(app_.fonts.font);
    ASSERT_GT(app_.list_scroll_max, 0.6f * (lh + 20)) << "the list must overflow its band";
    /* Scroll so that the first "Remove" stands mostly above the list. */
    app_.list_scroll = 0.6f * (lh + 20);
    app_frame(&app_);
    ASSERT_LT(list_top() - app_.list_scroll + (lh + 16) / 2, list_top());
    click_remove(0);
    EXPECT_EQ(names(), (std::vector<std::string>{"userb", "userd", "userc"})) << "a hidden Remove fired";
    click_remove(1);
    EXPECT_EQ(names(), (std::vector<std::string>{"userb", "userc"}));
}

}  // namespace
}  // namespace screenstest
