/* The member screen against the protocol test server: A (the window) in a
 * group with B and C, D in no conversation, and an account made first so
 * that A is no server administrator and only the conversation's roles
 * count. Which moderation controls each viewer gets on each user, the role
 * button stepping a member up to admin at the server, the removal choices
 * (with their golden) running the removal with its span and leaving in the
 * same frame, and a direct chat's peer status shown on the peer only. */
#include "profile.h"

#include "conv_actions.h"
#include "newgroup.h"
#include "permissions.h"
#include "screen_table.h"
#include "signin_support.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

class ProfileTest : public SigninTest {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        start_on_server();
        make_account("boss"); /* the first account: the server's administrator */
        submit("usera", kPassword, true);
        /* A new account may be shown its recovery key first: "Later". */
        ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_ROSTER || app_.screen == SCREEN_RKSHOW; }));
        if (app_.screen == SCREEN_RKSHOW) app_back(&app_);
        ASSERT_EQ(app_.screen, SCREEN_ROSTER);
        ASSERT_NE(app_.own_role, ROLE_ADMIN);
        make_account("userb");
        make_account("userc");
        make_account("userd");
        b_ = others_[1];
        c_ = others_[2];
        user_id_of(b_, b_id_);
        user_id_of(c_, c_id_);
        user_id_of(others_[3], d_id_);
    }

    static void user_id_of(kestrune_client *c, uint8_t out[16]) {
        kestrune_client_status st;
        kestrune_client_get_status(c, &st);
        memcpy(out, st.user_id.b, 16);
    }

    /* A's group with B and C, open in the chat; A is its admin. */
    void make_group() {
        newgroup_open(&app_);
        for (const char *name : {"userb", "userc"}) {
            text_line_set(&newgroup_of(&app_)->newgroup_user_line, name);
            newgroup_add(&app_);
            ASSERT_TRUE(pump_until([&] { return (newgroup_of(&app_)->newgroup_lookup_request != 0 ? 1 : 0) == 0; }));
        }
        ASSERT_EQ(newgroup_of(&app_)->newgroup_member_count, 2);
        text_line_set(&newgroup_of(&app_)->newgroup_name_line, "Trio");
        newgroup_create(&app_);
        ASSERT_EQ(app_.conv_open, 1);
        app_.open_conv.to(conv_);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv_) == 3; }));
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_member_count(b_, conv_) == 3; }, 10000));
    }

    /* Whether user is muted in A's member list (-1: no member). */
    int muted_in_app(const uint8_t user[16]) {
        const uint32_t n = kestrune_client_conv_member_count(app_.client, conv_);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t id[16];
            if (kestrune_client_conv_member(app_.client, conv_, i, id, nullptr, nullptr, nullptr) == 0 &&
                memcmp(id, user, 16) == 0)
                return kestrune_client_conv_member_muted(app_.client, conv_, i);
        }
        return -1;
    }

    int role_in_app(const uint8_t user[16]) {
        const uint32_t n = kestrune_client_conv_member_count(app_.client, conv_);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t id[16], role = 0;
            if (kestrune_client_conv_member(app_.client, conv_, i, id, nullptr, nullptr, &role) == 0 &&
                memcmp(id, user, 16) == 0)
                return role;
        }
        return PROFILE_NO_ROLE;
    }

    /* Opens the profile of user and draws one frame with the pointer
     * parked; the view the frame showed. */
    profile_view show(const uint8_t user[16], bool with_conv = true) {
        profile_open(&app_, user, with_conv ? conv_ : nullptr);
        park();
        app_frame(&app_);
        profile_view v;
        profile_read(&app_, &v);
        return v;
    }

    void park() { send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, (float)app_.display_h - 2, 0, app_.display)); }

    bool drawn(int slot) const { return profile_of(&app_)->profile_rects[slot][3] > 0; }
    std::vector<int> buttons() const {
        std::vector<int> out;
        for (int i = 0; i < PROFILE_RECT_COUNT; i++)
            if (drawn(i)) out.push_back(i);
        return out;
    }

    /* A click in the middle of a recorded button, and the frame that acts
     * on it. */
    void press(int slot) {
        ASSERT_TRUE(drawn(slot)) << "button " << slot << " is not shown";
        const float *r = profile_of(&app_)->profile_rects[slot];
        const float x = r[0] + r[2] / 2, y = r[1] + r[3] / 2;
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }

    /* The last level change frame the server took about user (-1: none). */
    int last_level_sent(const uint8_t user[16]) {
        int level = -1;
        for (const ts::Received &r : srv_.received(WIRE_FRAME_SET_MEMBER_LEVEL)) {
            const uint8_t *id = r.frame.fixed(19, 16);
            uint8_t v = 0;
            if (id && memcmp(id, user, 16) == 0 && r.frame.u8(28, &v)) level = v;
        }
        return level;
    }

    /* Once the server holds user's new level, A's next sync brings the
     * member list with it (as the home screen's pacing would). */
    void resync(const std::function<bool()> &arrived, const uint8_t user[16], int level) {
        ASSERT_TRUE(srv_.wait_for([&] { return last_level_sent(user) == level; }, 10000));
        ASSERT_EQ(kestrune_client_request_sync(app_.client), 0);
        ASSERT_TRUE(pump_until(arrived));
    }

    kestrune_client *b_ = nullptr, *c_ = nullptr;
    uint8_t b_id_[16], c_id_[16], d_id_[16], conv_[16];
};

const std::vector<int> kAllTools = {PROFILE_RECT_MUTE, PROFILE_RECT_ROLE, PROFILE_RECT_REMOVE};
const std::vector<int> kNoRoleButton = {PROFILE_RECT_MUTE, PROFILE_RECT_REMOVE};

/* Viewer A as the group's admin, then as its moderator, on itself, an
 * admin, a member and a non-member: the name line's marks, the buttons and
 * the closing line. The role button steps B from member to moderator to
 * admin at the server. */
TEST_F(ProfileTest, ControlsFollowTheViewersAndTheUsersRoles) {
    make_group();
    const uint8_t *own = app_.own_user_id.b;

    profile_view v = show(own);
    EXPECT_NE(std::string(v.name_line).find(" (you) (admin)"), std::string::npos) << v.name_line;
    EXPECT_STREQ(v.closing, PROFILE_SELF_TEXT);
    EXPECT_EQ(buttons(), std::vector<int>{}) << "an admin has no tools on themself";
    char id[PROFILE_ID_LINE_SIZE];
    snprintf(id, sizeof id, "id %02x%02x%02x%02x%02x%02x", own[0], own[1], own[2], own[3], own[4], own[5]);
    EXPECT_STREQ(v.id_line, id);

    /* Admin on a member: every tool; the role button steps B up, each step
     * reaching the server and coming back in the member list. */
    struct step {
        int role;
        const char *label;
        int level;
    };
    for (const step &s :
         {step{ROLE_MEMBER, "Make moderator", ROLE_MODERATOR}, step{ROLE_MODERATOR, "Make admin", ROLE_ADMIN},
          step{ROLE_ADMIN, "Make member", ROLE_MEMBER}}) {
        SCOPED_TRACE(s.label);
        v = show(b_id_);
        EXPECT_EQ(v.role, s.role);
        EXPECT_EQ(std::string(v.name_line).find(" (you)"), std::string::npos);
        EXPECT_NE(std::string(v.name_line).find(profile_role_mark(s.role)), std::string::npos) << v.name_line;
        EXPECT_EQ(buttons(), kAllTools);
        ASSERT_NE(v.role_label, nullptr);
        EXPECT_STREQ(v.role_label, s.label);
        EXPECT_EQ(v.closing, nullptr);
        if (s.role == ROLE_ADMIN) break; /* an admin on an admin: "Make member", not pressed */
        press(PROFILE_RECT_ROLE);
        resync([&] { return role_in_app(b_id_) == s.level; }, b_id_, s.level);
    }

    /* A non-member under the admin: no role button. */
    v = show(d_id_);
    EXPECT_EQ(v.role, PROFILE_NO_ROLE);
    EXPECT_STREQ(v.name_line, "Member");
    EXPECT_EQ(buttons(), kNoRoleButton);

    /* Without a conversation: the name, the id and the closing line only. */
    v = show(own, false);
    EXPECT_STREQ(v.name_line, "Member (you)");
    EXPECT_STREQ(v.closing, PROFILE_SELF_TEXT);
    EXPECT_EQ(buttons(), std::vector<int>{});
    v = show(c_id_, false);
    EXPECT_STREQ(v.name_line, "Member");
    EXPECT_STREQ(v.closing, PROFILE_NO_TOOLS_TEXT);

    /* B, now an admin, makes A a moderator. */
    ASSERT_EQ(kestrune_client_set_member_level(b_, conv_, own, ROLE_MODERATOR), 0);
    resync([&] { return kestrune_client_conv_own_role(app_.client, conv_) == ROLE_MODERATOR; }, own, ROLE_MODERATOR);
    struct row {
        const uint8_t *user;
        std::vector<int> want;
        const char *closing;
    };
    for (const row &r : {row{own, {}, PROFILE_SELF_TEXT}, row{b_id_, {}, PROFILE_NO_TOOLS_TEXT},
                         row{c_id_, kNoRoleButton, nullptr}, row{d_id_, kNoRoleButton, nullptr}}) {
        v = show(r.user);
        EXPECT_EQ(buttons(), r.want) << v.name_line;
        EXPECT_STREQ(v.closing, r.closing) << v.name_line;
        EXPECT_EQ(v.role_label, nullptr) << "a moderator changes no roles";
    }
    EXPECT_NE(std::string(show(own).name_line).find(" (you) (mod)"), std::string::npos);
}

/* One mute toggle by C's state: "Mute" on a member who may post, the
 * server then records C muted and the same button turns "Unmute", which
 * lets C post again. */
TEST_F(ProfileTest, MuteIsOneToggleByTheMembersState) {
    make_group();
    for (int muted : {0, 1}) {
        SCOPED_TRACE(muted ? "muted" : "may post");
        const profile_view v = show(c_id_);
        EXPECT_EQ(v.muted, muted);
        EXPECT_EQ(buttons(), kAllTools) << "one toggle, never Mute and Unmute side by side";
        press(PROFILE_RECT_MUTE);
        ASSERT_TRUE(pump_until([&] {
            (void)kestrune_client_request_sync(app_.client);
            return muted_in_app(c_id_) == !muted;
        }));
    }
}

/* "Remove from conversation…" shows the five choices (golden); Cancel and
 * Back close them, a new profile starts without them, and a choice removes
 * C with its span and is on group information in the same frame; B, the
 * last other member then, is removed as well. */
TEST_F(ProfileTest, RemovalChoiceRemovesWithItsSpanAndLeaves) {
    make_group();
    /* The golden on a user of a fixed id, who is no member (no role
     * button). */
    uint8_t stranger[16];
    memset(stranger, 0x5a, sizeof stranger);
    show(stranger);
    press(PROFILE_RECT_REMOVE);
    EXPECT_EQ(profile_of(&app_)->profile_panel_open, 1);
    park();
    app_frame(&app_);
    EXPECT_EQ(buttons(), (std::vector<int>{PROFILE_RECT_MUTE, PROFILE_RECT_CHOICE + 0, PROFILE_RECT_CHOICE + 1,
                                           PROFILE_RECT_CHOICE + 2, PROFILE_RECT_CHOICE + 3, PROFILE_RECT_CHOICE + 4,
                                           PROFILE_RECT_CANCEL}));
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "profile_removal");
    al_destroy_bitmap(shot);

    show(c_id_);
    press(PROFILE_RECT_REMOVE);
    app_frame(&app_);
    EXPECT_EQ(buttons(), (std::vector<int>{PROFILE_RECT_MUTE, PROFILE_RECT_ROLE, PROFILE_RECT_CHOICE + 0,
                                           PROFILE_RECT_CHOICE + 1, PROFILE_RECT_CHOICE + 2, PROFILE_RECT_CHOICE + 3,
                                           PROFILE_RECT_CHOICE + 4, PROFILE_RECT_CANCEL}));
    press(PROFILE_RECT_CANCEL);
    EXPECT_EQ(profile_of(&app_)->profile_panel_open, 0);
    app_frame(&app_);
    press(PROFILE_RECT_REMOVE);
    app_back(&app_);
    EXPECT_EQ(profile_of(&app_)->profile_panel_open, 0) << "Back closes the choices first";
    EXPECT_EQ(app_.screen, SCREEN_PROFILE);
    app_frame(&app_);
    press(PROFILE_RECT_REMOVE);
    show(b_id_);
    EXPECT_EQ(profile_of(&app_)->profile_panel_open, 0) << "the choices belonged to the last profile";
    EXPECT_FALSE(drawn(PROFILE_RECT_CHOICE));

    show(c_id_);
    press(PROFILE_RECT_REMOVE);
    app_frame(&app_);
    srv_.clear_received();
    const int64_t before = (int64_t)time(nullptr);
    press(PROFILE_RECT_CHOICE + (int)REMOVE_WEEK);
    const int64_t after = (int64_t)time(nullptr);
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO) << "group information follows in the same frame";
    EXPECT_EQ(profile_of(&app_)->profile_active, 0);
    EXPECT_EQ(profile_of(&app_)->profile_panel_open, 0);

    uint64_t cutoff = 0;
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            for (const ts::Received &r : srv_.received(WIRE_FRAME_PURGE_MEMBER_MESSAGES)) {
                const uint8_t *id = r.frame.fixed(19, 16);
                if (id && memcmp(id, c_id_, 16) == 0 && r.frame.u64(42, &cutoff)) return true;
            }
            return false;
        },
        10000));
    EXPECT_GE(cutoff, (uint64_t)member_remove_cutoff(REMOVE_WEEK, before));
    EXPECT_LE(cutoff, (uint64_t)member_remove_cutoff(REMOVE_WEEK, after));
    EXPECT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv_) == 2; }));
    EXPECT_EQ(role_in_app(c_id_), PROFILE_NO_ROLE);

    /* B is the only other member now: B goes as C did, under a key for us
     * alone, and the group information the choice leads to says no failure. */
    show(b_id_);
    press(PROFILE_RECT_REMOVE);
    app_frame(&app_);
    press(PROFILE_RECT_CHOICE + (int)REMOVE_KEEP);
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);
    EXPECT_STRNE(app_.status_text, "Member sync failed.");
    EXPECT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv_) == 1; }));

    /* Back on the member screen without a profile: it bounces at once. */
    app_.screen = SCREEN_PROFILE;
    app_frame(&app_);
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);
}

/* The client keeps a direct chat's peer status per conversation: it shows on
 * the peer's profile, never on one's own; the peer's profile offers no
 * group moderation. */
TEST_F(ProfileTest, PeerStatusOnlyOnThePeer) {
    ASSERT_EQ(chat_start_direct(&app_, b_id_, "userb"), 0);
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    app_.open_conv.to(conv_);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b_, conv_) >= 0; }, 10000));
    ASSERT_EQ(kestrune_client_save_profile(b_, "Bee", "Out fishing"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(show(b_id_).status) == "Out fishing"; }));
    EXPECT_EQ(std::string(show(b_id_).name_line).rfind("Bee", 0), 0u);
    /* No group moderation in a direct chat, though both of its members
     * are its admins. */
    const profile_view peer = show(b_id_);
    EXPECT_EQ(peer.tools, 0);
    EXPECT_EQ(peer.role_label, nullptr);
    EXPECT_STREQ(peer.closing, PROFILE_NO_TOOLS_TEXT);
    EXPECT_EQ(buttons(), std::vector<int>{});
    profile_view own = show(app_.own_user_id.b);
    EXPECT_STREQ(own.status, "");
    EXPECT_STREQ(own.presence, "");
}

TEST(ProfileTexts, RoleMarksAndChanges) {
    const struct {
        int role;
        const char *mark, *label;
        uint32_t level;
    } cases[] = {
        {ROLE_MEMBER, "", "Make moderator", ROLE_MODERATOR},  {ROLE_MODERATOR, " (mod)", "Make admin", ROLE_ADMIN},
        {ROLE_ADMIN, " (admin)", "Make member", ROLE_MEMBER}, {3, "", "Make member", ROLE_MEMBER},
        {PROFILE_NO_ROLE, "", "Make member", ROLE_MEMBER},
    };
    for (const auto &c : cases) {
        uint32_t level = 99;
        EXPECT_STREQ(profile_role_mark(c.role), c.mark) << c.role;
        EXPECT_STREQ(profile_role_change(c.role, &level), c.label) << c.role;
        EXPECT_EQ(level, c.level) << c.role;
    }
}

}  // namespace
}  // namespace screenstest
