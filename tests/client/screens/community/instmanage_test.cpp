/* The instance-management screen against the protocol test server: the
 * window is usera (A), with userb (B, named "Bea", who shares a direct chat with A),
 * userc (C, in no conversation with A) and userd (D, the server's first
 * account, hence its administrator) as engine clients; one instance seeded
 * with the four as members (A admin, B moderator, C and D members) and
 * published in the server's directory. What A may do follows the role the
 * directory gives A (changed by publishing again) and A's server role. */
#include "instmanage.h"

#include <stdio.h>

#include <allegro5/allegro_primitives.h>

#include "home_screen.h"
#include "kestrune_client_jobs.h"
#include "record_codec.h"
#include "screen_table.h"
#include "sidebar.h"
#include "signin_support.h"
#include "theme.h"
#include "wire_codec.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";
constexpr uint8_t kInstanceByte = 0x10;

/* Frame types the screen's commands use on the wire. */
constexpr uint8_t kRevokeFrame = 51, kCategoriesFrame = 52, kModerateFrame = 54, kRoleFrame = 55;
constexpr uint8_t kMembersFrame = 57;

TEST(InstanceManagementText, CategoriesBecomeOneNamePerLine) {
    /* 45 ASCII bytes, then a 3-byte character at bytes 46-48, then 12 more:
     * 60 bytes, cut before the character. */
    const std::string long_name = std::string(45, 'x') + "\xE2\x82\xAC" + std::string(12, 'y');
    ASSERT_EQ(long_name.size(), 60u);
    std::string seventeen, sixteen_lines;
    for (int i = 1; i <= 17; i++) {
        seventeen += "c" + std::to_string(i) + ",";
        if (i <= 16) sixteen_lines += (i > 1 ? "\n" : "") + ("c" + std::to_string(i));
    }
    const struct {
        std::string field, want;
        size_t names;
    } cases[] = {
        {"  News ,  Talk  ,, ,Games  ", "News\nTalk\nGames", 3},
        {",,,General,,,", "General", 1},
        {"Two words, café ", "Two words\ncafé", 2},
        {long_name + ",b", std::string(45, 'x') + "\nb", 2},
        {std::string(47, 'z') + "!", std::string(47, 'z'), 1},
        {seventeen, sixteen_lines, 16},
        {"a\nb,c", "a\nb\nc", 3}, /* a pasted line break cannot make two names of one */
        {"", "", 0},
        {" , ,", "", 0},
    };
    for (const auto &c : cases) {
        char out[INSTMANAGE_CATEGORIES_SIZE];
        EXPECT_EQ(instmanage_categories_text(c.field.c_str(), out, sizeof out), c.names) << c.field;
        EXPECT_EQ(std::string(out), c.want) << c.field;
    }
    char small[8];
    EXPECT_EQ(instmanage_categories_text("abc,defg,h", small, sizeof small), 1u) << "a name that does not fit ends it";
    EXPECT_STREQ(small, "abc");
}

TEST(InstanceManagementText, RoleButtonCycles) {
    EXPECT_EQ(instmanage_next_role(0), 2);
    EXPECT_EQ(instmanage_next_role(2), 1);
    EXPECT_EQ(instmanage_next_role(1), 0);
    EXPECT_EQ(instmanage_next_role(7), 0);
}

/* How every screen names someone it knows nothing of. */
std::string unknown_name(const std::string &id) {
    char out[32];
    snprintf(out, sizeof out, KC_UNKNOWN_MEMBER_FORMAT, (uint8_t)id[0], (uint8_t)id[1], (uint8_t)id[2], (uint8_t)id[3]);
    return out;
}

class InstanceManagementTest : public SigninTest {
protected:
    /* window_is_server_admin: the window's account is made first. */
    void sign_up(bool window_is_server_admin = false, std::vector<std::string> args = {}) {
        start_on_server(args);
        if (!window_is_server_admin) make_account("userd");
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        if (window_is_server_admin) make_account("userd");
        d_ = others_.back();
        make_account("userb");
        b_ = others_.back();
        make_account("userc");
        c_ = others_.back();
        a_id_ = std::string((const char *)app_.own_user_id.b, 16);
        b_id_ = id_of(b_);
        c_id_ = id_of(c_);
        d_id_ = id_of(d_);
        direct_chat_b_to_a();
        for (int i = 0; i < 16; i++)
            instance_[i] = (uint8_t)(kInstanceByte + i);
        seed_members({{a_id_, 1}, {b_id_, 2}, {c_id_, 0}, {d_id_, 0}});
    }

    static std::string id_of(kestrune_client *c) {
        kestrune_client_status st;
        kestrune_client_get_status(c, &st);
        return std::string((const char *)st.user_id.b, 16);
    }

    void direct_chat_b_to_a() {
        ASSERT_EQ(kestrune_client_lookup_user(b_, "usera"), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b_, &rec) == 1; }, 10000));
        kestrune_member_entry member;
        kestrune_cs_lookup_to_member(&member, &rec);
        uint8_t conv[16], key[32];
        memset(conv, 0x70, sizeof conv);
        memset(key, 0x3c, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(b_, conv, key, &member, 1), 0);
        ASSERT_EQ(kestrune_client_set_dm_peer(b_, conv, rec.user_id.b, rec.identity_key), 0);
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b_, conv) >= 0; }, 10000));
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, conv) >= 0; }));
        ASSERT_EQ(kestrune_client_save_profile(b_, "Bea", ""), 0);
        ASSERT_TRUE(pump_until([&] {
            char name[65];
            return kestrune_client_member_name(app_.client, conv, (const uint8_t *)b_id_.data(), name, sizeof name) ==
                   1;
        }));
    }

    void seed_members(const std::vector<std::pair<std::string, uint8_t>> &members) {
        std::vector<std::pair<ts::Bytes, uint8_t>> list;
        for (const auto &m : members)
            list.emplace_back(ts::Bytes(m.first.begin(), m.first.end()), m.second);
        srv_.seed_instance(ts::Bytes(instance_, instance_ + 16), list, ts::Bytes());
    }

    /* The instance as the directory hands it to everyone, with role as A's
     * role in it; A then selects it. */
    void publish(uint8_t role, const char *description = "", std::vector<const char *> categories = {}) {
        instance_descriptor d;
        memset(&d, 0, sizeof d);
        memcpy(d.id.b, instance_, 16);
        d.role = role;
        snprintf(d.name, sizeof d.name, "Alpha Club");
        snprintf(d.description, sizeof d.description, "%s", description);
        for (const char *name : categories) {
            const int i = d.category_count++;
            d.category_index[i] = (uint8_t)i;
            snprintf(d.category_name[i], sizeof d.category_name[i], "%s", name);
        }
        const uint32_t before = kestrune_client_directory_generation(app_.client);
        ASSERT_NO_FATAL_FAILURE(seed_directory({d}));
        srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_DIRECTORY_CHANGED, ts::Bytes());
        ASSERT_TRUE(pump_until([&] {
            return kestrune_client_directory_generation(app_.client) != before && app_.instance_count == 1 &&
                   app_.instances[0].role == role;
        }));
        if (current_instance(&app_) == nullptr) instance_select(&app_, 0);
        ASSERT_NE(current_instance(&app_), nullptr);
    }

    /* Opens the screen as the home screen's "Manage…" does and waits for
     * the member list (and the invites when A may see them). */
    void open_screen() {
        instmanage_of(&app_)->instmanage_refresh = 1;
        app_.status_text[0] = 0;
        app_.screen = SCREEN_INSTMANAGE;
        wait_lists();
    }

    void wait_lists(size_t members = 4) {
        ASSERT_TRUE(pump_until([&] {
            return app_.screen == SCREEN_INSTMANAGE && instmanage_of(&app_)->instmanage_member_count >= 0 &&
                   drawn_of(INSTMANAGE_SECTION_MEMBER).size() == members;
        })) << "members drawn: "
            << drawn_of(INSTMANAGE_SECTION_MEMBER).size();
    }

    /* An invite made by D (server administrator) for the instance. */
    void make_invite(uint64_t expiry, uint32_t limit) {
        ASSERT_EQ(kestrune_client_create_invite(d_, instance_, expiry, limit), 0);
        kc_event ev;
        ASSERT_TRUE(answer_to_last_request(d_, &ev));
        EXPECT_EQ(ev.kind, (uint32_t)KC_EVENT_INSTANCE_RESULT);
        kc_event_release(&ev);
    }

    struct Drawn {
        int index;
        float y;
        unsigned buttons;
        std::string text;
    };
    std::vector<Drawn> drawn_of(int section) {
        std::vector<Drawn> out;
        for (int i = 0; i < instmanage_of(&app_)->instmanage_drawn_count; i++)
            if (instmanage_of(&app_)->instmanage_drawn_section[i] == section)
                out.push_back({instmanage_of(&app_)->instmanage_drawn_index[i],
                               instmanage_of(&app_)->instmanage_drawn_y[i],
                               instmanage_of(&app_)->instmanage_drawn_buttons[i],
                               instmanage_of(&app_)->instmanage_drawn_text[i]});
        return out;
    }

    ui_frame_metrics frame() const {
        return ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
    }
    float row_h() const { return frame().button_h; }

    void click_at(float x, float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }
    /* The middle of a row button where the screen places it on the row. */
    void click_button(int section, int index, unsigned button) {
        const std::vector<Drawn> rows = drawn_of(section);
        ASSERT_LT((size_t)index, rows.size());
        const Drawn &r = rows[(size_t)index];
        ASSERT_TRUE(r.buttons & button) << r.text;
        const ui_rect b = instmanage_row_button_rect(&app_, r.y, r.buttons, button);
        click_at(b.x + b.w / 2, b.y + b.h / 2);
    }
    void click_member_button(int member, unsigned button) { click_button(INSTMANAGE_SECTION_MEMBER, member, button); }
    void click_revoke(int invite) { click_button(INSTMANAGE_SECTION_INVITE, invite, INSTMANAGE_BUTTON_REVOKE); }

    /* Whatever the screen sent by now has been handled at the server and
     * its answers taken in (frame_round_trip). */
    void settle() { ASSERT_TRUE(frame_round_trip()); }

    /* Every command the screen sends, in order. */
    size_t commands_sent() {
        return srv_.received_count(kRevokeFrame) + srv_.received_count(kCategoriesFrame) +
               srv_.received_count(kModerateFrame) + srv_.received_count(kRoleFrame);
    }

    kestrune_client *b_ = nullptr, *c_ = nullptr, *d_ = nullptr;
    std::string a_id_, b_id_, c_id_, d_id_;
    uint8_t instance_[16];
};

/* Rows and buttons by A's role: an admin has Ban, Kick and Role on every
 * other row and Role on its own, and sees the invites; a moderator Kick on
 * the others and the invites; a member nothing. Names: A's own from the
 * sign-in card's user name, B's from the direct chat, C and D (known
 * nowhere) as every screen names an unknown member; role suffixes from the
 * member list. */
TEST_F(InstanceManagementTest, RowsAndButtonsFollowTheViewersRole) {
    sign_up();
    make_invite(0, 0);
    make_invite(1900000000, 5);
    const unsigned others_all = INSTMANAGE_BUTTON_BAN | INSTMANAGE_BUTTON_KICK | INSTMANAGE_BUTTON_ROLE;
    const struct {
        uint8_t role;
        unsigned own, others;
        bool invites;
    } viewers[] = {
        {1, INSTMANAGE_BUTTON_ROLE, others_all, true},
        {2, 0, INSTMANAGE_BUTTON_KICK, true},
        {0, 0, 0, false},
    };
    for (const auto &v : viewers) {
        SCOPED_TRACE("role " + std::to_string(v.role));
        publish(v.role);
        open_screen();
        if (v.invites) {
            ASSERT_TRUE(pump_until([&] { return drawn_of(INSTMANAGE_SECTION_INVITE).size() == 2; }));
        } else {
            /* The members with this role's buttons come in their time (a
             * loaded machine takes a while); then a round trip shows that
             * no invite does. */
            EXPECT_TRUE(pump_until([&] {
                const std::vector<Drawn> r = drawn_of(INSTMANAGE_SECTION_MEMBER);
                if (r.size() != 4 || r[0].buttons != v.own) return false;
                for (size_t i = 1; i < r.size(); i++)
                    if (r[i].buttons != v.others) return false;
                return true;
            }));
            settle();
        }
        /* B's name comes with her profile over the direct chat, which a
         * loaded machine may bring after the member list. */
        EXPECT_TRUE(pump_until([&] {
            const std::vector<Drawn> r = drawn_of(INSTMANAGE_SECTION_MEMBER);
            return r.size() == 4 && r[1].text == "Bea (mod)";
        }));
        const std::vector<Drawn> rows = drawn_of(INSTMANAGE_SECTION_MEMBER);
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0].text, "usera (you) (admin)");
        EXPECT_EQ(rows[1].text, "Bea (mod)");
        EXPECT_EQ(rows[2].text, unknown_name(c_id_));
        EXPECT_EQ(rows[3].text, unknown_name(d_id_));
        EXPECT_EQ(rows[0].buttons, v.own);
        for (size_t i = 1; i < rows.size(); i++)
            EXPECT_EQ(rows[i].buttons, v.others) << rows[i].text;
        const std::vector<Drawn> header = drawn_of(INSTMANAGE_SECTION_MEMBERS_HEADER);
        ASSERT_EQ(header.size(), 1u);
        EXPECT_EQ(header[0].text, "Members — 4 explicit");
        EXPECT_EQ(drawn_of(INSTMANAGE_SECTION_INVITES_HEADER).size(), v.invites ? 1u : 0u);
        if (v.invites) {
            const std::vector<Drawn> inv = drawn_of(INSTMANAGE_SECTION_INVITE);
            EXPECT_NE(inv[0].text.find("…  uses 0"), std::string::npos) << inv[0].text;
            EXPECT_EQ(inv[0].text.find("limited"), std::string::npos) << inv[0].text;
            EXPECT_NE(inv[1].text.find("uses 0 (limited), expires"), std::string::npos) << inv[1].text;
        }
        app_back(&app_);
        EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    }
    EXPECT_EQ(commands_sent(), 0u);
}

/* A's admin role in the instance goes while the screen it opened stays
 * open: the next directory takes the row buttons and "Manage…" away, and
 * Save sends nothing but says why. */
TEST_F(InstanceManagementTest, ALostAdminRoleIsRefusedOnTheOpenScreen) {
    sign_up();
    const struct {
        uint8_t role;
        unsigned others; /* the buttons on B's row after */
    } lost[] = {{2, INSTMANAGE_BUTTON_KICK}, {0, 0}};
    for (const auto &l : lost) {
        SCOPED_TRACE("role " + std::to_string(l.role));
        ASSERT_NO_FATAL_FAILURE(publish(1, "", {"General"}));
        open_screen();
        ASSERT_NE(roster_footer_actions(current_instance(&app_), app_.own_role) & ROSTER_FOOTER_MANAGE, 0);
        ASSERT_NO_FATAL_FAILURE(publish(l.role)) << "the open screen kept the role it opened with";
        app_frame(&app_);
        EXPECT_EQ(roster_footer_actions(current_instance(&app_), app_.own_role) & ROSTER_FOOTER_MANAGE, 0);
        const std::vector<Drawn> rows = drawn_of(INSTMANAGE_SECTION_MEMBER);
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0].buttons, 0u) << rows[0].text;
        EXPECT_EQ(rows[1].buttons, l.others) << rows[1].text;
        srv_.clear_received();
        click(instmanage_of(&app_)->instmanage_save_button);
        app_frame(&app_);
        settle();
        EXPECT_EQ(srv_.received_count(kCategoriesFrame), 0u) << "the categories were sent without the role";
        EXPECT_EQ(app_.status_kind, STATUS_ERROR);
        EXPECT_EQ(instmanage_of(&app_)->instmanage_request, 0u);
        app_back(&app_);
    }
}

/* A server administrator with no role in the instance may do everything. */
TEST_F(InstanceManagementTest, ServerAdministratorSeesEverything) {
    sign_up(true);
    ASSERT_EQ(app_.own_role, 1);
    make_invite(0, 0);
    publish(0);
    open_screen();
    ASSERT_TRUE(pump_until([&] { return drawn_of(INSTMANAGE_SECTION_INVITE).size() == 1; }));
    const std::vector<Drawn> rows = drawn_of(INSTMANAGE_SECTION_MEMBER);
    EXPECT_EQ(rows[0].buttons, (unsigned)INSTMANAGE_BUTTON_ROLE);
    EXPECT_EQ(rows[2].buttons, (unsigned)(INSTMANAGE_BUTTON_BAN | INSTMANAGE_BUTTON_KICK | INSTMANAGE_BUTTON_ROLE));
}

/* Someone the window knows only from the server's account list (as the
 * Admin screen lists them) is named by that user name here too, not by the
 * id; B keeps the name B gave. */
TEST_F(InstanceManagementTest, MembersNamedAsTheAdminScreenNamesThem) {
    sign_up(true);
    ASSERT_EQ(kestrune_client_request_accounts(app_.client), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_accounts_ready(app_.client) == 1; }));
    publish(2);
    open_screen();
    /* The name B gave may come after the list (B's profile on its way). */
    EXPECT_TRUE(pump_until([&] {
        const std::vector<Drawn> rows = drawn_of(INSTMANAGE_SECTION_MEMBER);
        return rows.size() > 1 && rows[1].text == "Bea (mod)";
    }));
    const std::vector<Drawn> rows = drawn_of(INSTMANAGE_SECTION_MEMBER);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].text, "Bea (mod)");
    EXPECT_EQ(rows[2].text, "userc");
    EXPECT_EQ(rows[3].text, "userd");
}

/* Kick, ban, role and revoke reach the server with the right ids; while one
 * is awaited every button (row buttons and Save) sends nothing; "Done."
 * asks for the lists again. Save sends the field's names one per line. */
TEST_F(InstanceManagementTest, CommandsReachTheServerOneAtATime) {
    sign_up();
    make_invite(0, 0);
    publish(1, "", {"General", "Off topic"});
    open_screen();
    ASSERT_TRUE(pump_until([&] { return drawn_of(INSTMANAGE_SECTION_INVITE).size() == 1; }));
    EXPECT_EQ(text_of(instmanage_of(&app_)->instmanage_field), "General, Off topic");
    EXPECT_EQ(label(instmanage_of(&app_)->instmanage_title_label), "Manage — Alpha Club");
    EXPECT_EQ(q_gui_get_focus(app_.gui), instmanage_of(&app_)->instmanage_field);

    /* Kick C, with the answer held: busy until it comes. */
    srv_.hold_replies(kModerateFrame);
    click_member_button(2, INSTMANAGE_BUTTON_KICK);
    EXPECT_NE(instmanage_of(&app_)->instmanage_request, 0u);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kModerateFrame) == 1; }, 10000));
    {
        const std::vector<ts::Received> sent = srv_.received(kModerateFrame);
        const ts::Frame &f = sent.at(0).frame;
        uint8_t action = 9;
        ASSERT_TRUE(f.u8(70, &action));
        EXPECT_EQ(action, 0);
        ASSERT_NE(f.fixed(14, 16), nullptr);
        EXPECT_EQ(std::string((const char *)f.fixed(14, 16), 16), c_id_);
        ASSERT_NE(f.fixed(56, 16), nullptr);
        EXPECT_EQ(memcmp(f.fixed(56, 16), instance_, 16), 0);
    }
    /* Everything else is inert meanwhile. */
    click_member_button(1, INSTMANAGE_BUTTON_BAN);
    click_member_button(3, INSTMANAGE_BUTTON_ROLE);
    click_revoke(0);
    click(instmanage_of(&app_)->instmanage_save_button);
    key(ALLEGRO_KEY_ENTER, '\r');
    settle();
    EXPECT_EQ(commands_sent(), 1u) << "a command was sent while one was awaited";

    const size_t member_requests = srv_.received_count(kMembersFrame);
    srv_.release_replies(kModerateFrame);
    ASSERT_TRUE(pump_until([&] { return instmanage_of(&app_)->instmanage_request == 0; }));
    EXPECT_STREQ(app_.status_text, "Done.");
    EXPECT_EQ(label(instmanage_of(&app_)->instmanage_status_label), "Done.");
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kMembersFrame) > member_requests; }, 10000))
        << "\"Done.\" did not reload the lists";
    wait_lists(3); /* C is out */

    /* Ban D (third now that C is out), B's role one step on (moderator ->
     * admin), A's own role back to member; then Unban and the invite's revoke. */
    const struct {
        int member;
        unsigned button;
        uint8_t frame, tag, value;
        const std::string *user;
    } commands[] = {
        {2, INSTMANAGE_BUTTON_BAN, kModerateFrame, 70, 1, &d_id_},
        {1, INSTMANAGE_BUTTON_ROLE, kRoleFrame, 15, 1, &b_id_},
        {0, INSTMANAGE_BUTTON_ROLE, kRoleFrame, 15, 0, &a_id_},
    };
    for (const auto &c : commands) {
        const size_t before = srv_.received_count(c.frame);
        click_member_button(c.member, c.button);
        ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(c.frame) == before + 1; }, 10000));
        const std::vector<ts::Received> sent = srv_.received(c.frame);
        const ts::Frame &f = sent.back().frame;
        uint8_t value = 9;
        ASSERT_TRUE(f.u8(c.tag, &value));
        EXPECT_EQ(value, c.value);
        ASSERT_NE(f.fixed(14, 16), nullptr);
        EXPECT_EQ(std::string((const char *)f.fixed(14, 16), 16), *c.user);
        ASSERT_TRUE(pump_until([&] { return instmanage_of(&app_)->instmanage_request == 0; }));
        wait_lists(2); /* D is out too */
    }
    /* D is on the banned list now, shown by its first four bytes; Unban takes
     * D off it at the server. */
    ASSERT_TRUE(pump_until([&] { return drawn_of(INSTMANAGE_SECTION_BANNED).size() == 1; }));
    {
        char hex[9];
        const auto *d = (const unsigned char *)d_id_.data();
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
        EXPECT_EQ(drawn_of(INSTMANAGE_SECTION_BANNED)[0].text, hex);
        EXPECT_EQ(drawn_of(INSTMANAGE_SECTION_MEMBER).size(), 2u) << "kicked and banned members are gone";
        const size_t before = srv_.received_count(kModerateFrame);
        click_button(INSTMANAGE_SECTION_BANNED, 0, INSTMANAGE_BUTTON_UNBAN);
        ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kModerateFrame) == before + 1; }, 10000));
        const std::vector<ts::Received> sent = srv_.received(kModerateFrame);
        const ts::Frame &f = sent.back().frame;
        uint8_t action = 9;
        ASSERT_TRUE(f.u8(70, &action));
        EXPECT_EQ(action, 2);
        ASSERT_NE(f.fixed(14, 16), nullptr);
        EXPECT_EQ(std::string((const char *)f.fixed(14, 16), 16), d_id_);
        ASSERT_TRUE(pump_until([&] { return instmanage_of(&app_)->instmanage_request == 0; }));
        wait_lists(2);
        ASSERT_TRUE(pump_until([&] { return drawn_of(INSTMANAGE_SECTION_BANNED).empty(); }));
    }
    ASSERT_TRUE(pump_until([&] { return drawn_of(INSTMANAGE_SECTION_INVITE).size() == 1; }));
    click_revoke(0);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kRevokeFrame) == 1; }, 10000));
    const std::vector<ts::Received> revoked = srv_.received(kRevokeFrame);
    ASSERT_NE(revoked.at(0).frame.fixed(67, 32), nullptr);
    ASSERT_TRUE(pump_until([&] { return instmanage_of(&app_)->instmanage_request == 0; }));

    /* Save: the field's names, one per line, in the typed order. */
    q_gui_textarea_set_text(app_.gui, instmanage_of(&app_)->instmanage_field, " News ,, Talk , ");
    focus(instmanage_of(&app_)->instmanage_field);
    key(ALLEGRO_KEY_ENTER, '\r');
    EXPECT_NE(instmanage_of(&app_)->instmanage_request, 0u);
    EXPECT_STREQ(app_.status_text, INSTMANAGE_SAVING_TEXT);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kCategoriesFrame) == 1; }, 10000));
    const std::vector<ts::Received> saved = srv_.received(kCategoriesFrame);
    const ts::Frame &f = saved.at(0).frame;
    std::vector<std::string> names;
    for (const ts::Item *item : f.all(61))
        names.emplace_back(item->value.begin() + 1, item->value.end());
    EXPECT_EQ(names, (std::vector<std::string>{"News", "Talk"}));
    ASSERT_TRUE(pump_until([&] { return instmanage_of(&app_)->instmanage_request == 0; }));
}

/* Back while a command is awaited forgets it, so the screen is usable
 * again; a client that will not take the command leaves nothing busy. */
TEST_F(InstanceManagementTest, BackForgetsAnAwaitedCommand) {
    sign_up();
    publish(1);
    open_screen();
    srv_.hold_replies(kModerateFrame);
    click_member_button(2, INSTMANAGE_BUTTON_KICK);
    ASSERT_NE(instmanage_of(&app_)->instmanage_request, 0u);
    click(instmanage_of(&app_)->instmanage_back_button);
    EXPECT_EQ(instmanage_of(&app_)->instmanage_request, 0u);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    srv_.release_replies(kModerateFrame);
}

/* With more members than fit, rows stop where the next would pass the
 * display's height less 16 s; nothing is drawn below it. */
TEST_F(InstanceManagementTest, SectionsStopAboveTheBottom) {
    sign_up(false, {"--winsize", "720x560"});
    std::vector<std::pair<std::string, uint8_t>> many = {{a_id_, 1}, {b_id_, 2}, {c_id_, 0}, {d_id_, 0}};
    for (int i = 0; i < 40; i++)
        many.emplace_back(std::string(15, (char)(0x80 + i)) + "x", 0);
    seed_members(many);
    make_invite(0, 0);
    publish(1, "The club of the first letter.");
    instmanage_of(&app_)->instmanage_refresh = 1;
    app_.screen = SCREEN_INSTMANAGE;
    ASSERT_TRUE(pump_until([&] { return drawn_of(INSTMANAGE_SECTION_MEMBER).size() > 4; }));
    const float bottom = (float)app_.display_h - frame().margin, lh = screen_line_height(&app_);
    ASSERT_EQ(drawn_of(INSTMANAGE_SECTION_DESCRIPTION).size(), 1u);
    EXPECT_EQ(drawn_of(INSTMANAGE_SECTION_DESCRIPTION)[0].y, instmanage_of(&app_)->instmanage_form_bottom)
        << "the sections start under the form";
    const std::vector<Drawn> rows = drawn_of(INSTMANAGE_SECTION_MEMBER);
    ASSERT_LT(rows.size(), 44u);
    EXPECT_LE(rows.back().y + row_h(), bottom);
    EXPECT_GT(rows.back().y + row_h() + frame().button_gap + row_h(), bottom) << "a row that fits was left out";
    EXPECT_EQ(drawn_of(INSTMANAGE_SECTION_MEMBERS_HEADER)[0].text, "Members — 44 explicit");
    /* What follows the cut list is drawn only where it fits: the invites'
     * header may, its row may not. */
    for (int i = 0; i < instmanage_of(&app_)->instmanage_drawn_count; i++) {
        const int section = instmanage_of(&app_)->instmanage_drawn_section[i];
        const bool row = section == INSTMANAGE_SECTION_MEMBER || section == INSTMANAGE_SECTION_BANNED ||
                         section == INSTMANAGE_SECTION_INVITE;
        EXPECT_LE(instmanage_of(&app_)->instmanage_drawn_y[i] + (row ? row_h() : lh), bottom)
            << instmanage_of(&app_)->instmanage_drawn_text[i];
    }
    EXPECT_TRUE(drawn_of(INSTMANAGE_SECTION_INVITE).empty());
}

/* A member's name stands whole, clear of its row's buttons, at every
 * width: in a wide window the buttons stand beside it on its line, in a
 * narrow one on lines of their own below it. Every row's buttons stay
 * inside the margins (the invite's line may be cut short instead), and no
 * row reaches into the next. */
TEST_F(InstanceManagementTest, RowButtonsLeaveTheTextClear) {
    sign_up();
    seed_members({{a_id_, 1}, {b_id_, 2}, {std::string(16, '\xc4'), 0}, {std::string(16, '\xd7'), 2}});
    make_invite(0, 3);
    publish(1, "Everything about the letter A.", {"General", "Off topic"});
    open_screen();
    ASSERT_TRUE(pump_until([&] { return drawn_of(INSTMANAGE_SECTION_INVITE).size() == 1; }));
    const struct {
        int width;
        bool beside;
    } sizes[] = {{860, true}, {420, false}, {260, false}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(size.width);
        (void)al_resize_display(app_.display, size.width, 1000); /* tall enough for every row */
        al_acknowledge_resize(app_.display);
        app_.display_w = al_get_display_width(app_.display);
        ASSERT_EQ(app_.display_w, size.width);
        app_.display_h = al_get_display_height(app_.display);
        app_relayout(&app_);
        app_frame(&app_);
        const ui_frame_metrics m = frame();
        std::vector<Drawn> rows = drawn_of(INSTMANAGE_SECTION_MEMBER);
        ASSERT_EQ(rows.size(), 4u);
        ASSERT_EQ(drawn_of(INSTMANAGE_SECTION_INVITE).size(), 1u);
        rows.push_back(drawn_of(INSTMANAGE_SECTION_INVITE)[0]);
        for (size_t i = 0; i < rows.size(); i++) {
            const Drawn &r = rows[i];
            SCOPED_TRACE(r.text);
            const bool member = i < 4;
            const float text_end = m.margin + (float)q_gui_text_width(app_.fonts.font, r.text.c_str());
            float bottom = r.y + row_h();
            for (unsigned button :
                 {INSTMANAGE_BUTTON_ROLE, INSTMANAGE_BUTTON_KICK, INSTMANAGE_BUTTON_BAN, INSTMANAGE_BUTTON_REVOKE}) {
                if (!(r.buttons & button)) continue;
                const ui_rect b = instmanage_row_button_rect(&app_, r.y, r.buttons, button);
                EXPECT_GE(b.x + 0.5f, m.margin) << button;
                EXPECT_LE(b.x + b.w, m.display_w - m.margin + 0.5f) << button;
                bottom = std::max(bottom, b.y + b.h);
                const bool on_text_line = b.y < r.y + row_h();
                if (!member) continue;
                EXPECT_TRUE(!on_text_line || b.x >= text_end + m.button_gap) << button << " covers the name";
                /* the own row's one button stands beside its name at any width */
                if (r.buttons != INSTMANAGE_BUTTON_ROLE) {
                    EXPECT_EQ(on_text_line, size.beside) << button;
                }
            }
            if (i + 1 < rows.size()) {
                EXPECT_LE(bottom, rows[i + 1].y) << "reaches into the next row";
            }
        }
    }
}

/* The screen as an administrator and as a moderator of the instance. The
 * two members other than A and B have fixed ids; the invite key the server
 * draws is painted over. */
TEST_F(InstanceManagementTest, Goldens) {
    sign_up();
    seed_members({{a_id_, 1}, {b_id_, 2}, {std::string(16, '\xc4'), 0}, {std::string(16, '\xd7'), 2}});
    make_invite(0, 3);
    const struct {
        uint8_t role;
        const char *name;
    } views[] = {{1, "instmanage_admin"}, {2, "instmanage_moderator"}};
    for (const auto &v : views) {
        publish(v.role, "Everything about the letter A.", {"General", "Off topic"});
        open_screen();
        ASSERT_TRUE(pump_until([&] { return drawn_of(INSTMANAGE_SECTION_INVITE).size() == 1; }));
        q_gui_set_focus(app_.gui, -1);
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, (float)app_.display_h - 2, 0, app_.display));
        app_frame(&app_);
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        const float y = drawn_of(INSTMANAGE_SECTION_INVITE)[0].y + (row_h() - screen_line_height(&app_)) / 2,
                    x0 = frame().margin;
        al_set_target_bitmap(shot);
        al_draw_filled_rectangle(x0, y, x0 + (float)q_gui_text_width(app_.fonts.font, "00000000"),
                                 y + screen_line_height(&app_), theme_al_color(theme_slot::panel));
        al_set_target_backbuffer(app_.display);
        expect_screen_golden(shot, v.name);
        al_destroy_bitmap(shot);
        app_back(&app_);
    }
}

}  // namespace
}  // namespace screenstest
