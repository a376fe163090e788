/* The administration screen against the protocol test server with server
 * approval on: usera (the first account, the server administrator) in the
 * window, approved accounts userb and userm, and userp and userq waiting.
 * Approve and reject reach the server and the list is asked for again; a
 * role change reaches the server, the current role's button sends nothing;
 * the screen shows the list of its own last ask only;
 * "Scope…" only on moderators; the scope dialog offers at most eight
 * conversations, none the user left elsewhere, takes at most 32 ids, ignores its rows while global and
 * sends the chosen ids otherwise; the default-retention block only for a
 * server administrator; a narrow window's two-line note; a list longer
 * than the window scrolls by keys and wheel, another tab starts at its
 * top, and its rows take no click outside the list's band; the scope dialog leaves out the rows the
 * display has no room for. Goldens of both tabs and of the scope dialog. */
#include "admin.h"

#include <allegro5/allegro_primitives.h>

#include "draw_kit.h"
#include "permissions.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

/* Frames the engine sends for the screen's commands, and their fields. */
constexpr int kFramePending = 20, kFrameApprove = 21, kFrameRole = 25, kFrameScope = 28, kFrameAskRetention = 37,
              kFrameSetRetention = 38;
constexpr uint8_t kTagUser = 14, kTagDecision = 35, kTagRole = 15, kTagGlobal = 37, kTagConv = 17, kTagDays = 43;

class AdminTest : public SigninTest {
protected:
    /* usera signed up in the window; userb and userm approved; approval on;
     * userp and userq waiting; the screen open with its pending list. */
    void open_admin(std::vector<std::string> args = {}) {
        start_on_server(args);
        submit("usera", kPassword, true);
        /* A new account is first shown its recovery key, once. */
        ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_ROSTER || app_.screen == SCREEN_RKSHOW; }));
        if (app_.screen == SCREEN_RKSHOW) app_back(&app_);
        ASSERT_EQ(app_.screen, SCREEN_ROSTER);
        make_account("userb");
        make_account("userm");
        srv_.set_approval(true);
        make_waiting("userp");
        make_waiting("userq");
        admin_open(&app_);
        ASSERT_TRUE(wait_list()) << app_.screen;
        ASSERT_GE(app_.screen_window[SCREEN_ADMIN], 0);
    }

    /* An account that signs up while approval is on and keeps waiting. */
    void make_waiting(const std::string &user) {
        ASSERT_NE(start_headless(user, true, "", kPassword, 200), nullptr);
        ASSERT_TRUE(srv_.wait_for([&] { return srv_.account(user).exists; }, 10000)) << user;
        ASSERT_FALSE(srv_.account(user).approved);
    }

    float scale() const { return app_.ui_scale; }
    /* A list panel's height, and the top of panel i. */
    float panel_h() { return admin_header_metrics(&app_, nullptr, nullptr, nullptr, nullptr, nullptr); }
    float row_top(int i) { return admin_row_top(&app_, i); }

    /* A click at (x, y), then a frame. */
    void click_at(float x, float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }
    /* A Users row's buttons, and a Pending row's, left to right. */
    static constexpr const char *kUserRow[4] = {"Scope…", "Member", "Mod", "Admin"};
    static constexpr const char *kPendingRow[2] = {"Approve", "Reject"};
    /* Button i of a row at top, where the screen places it. */
    ui_rect row_button(float top, const char *const *labels, int count, int i) {
        return admin_row_button_rect(&app_, top, labels, count, i);
    }
    void click_middle(const ui_rect &r) { click_at(r.x + r.w / 2, r.y + r.h / 2); }
    /* Role button r (0 Member, 1 Mod, 2 Admin) of the Users tab's row i. */
    void click_role(int i, int r) { click_middle(row_button(row_top(i), kUserRow, 4, 1 + r)); }
    /* "Scope…" where a moderator's row i has it. */
    void click_scope(int i) { click_middle(row_button(row_top(i), kUserRow, 4, 0)); }
    /* "Approve" (decision 1) or "Reject" (2) of the Pending tab's row i. */
    void click_decision(int i, int decision) {
        click_middle(row_button(row_top(i), kPendingRow, 2, decision == ADMIN_APPROVE ? 0 : 1));
    }

    /* The names of the list the screen holds. */
    std::vector<std::string> held_names() {
        const admin_state *a = admin_of(&app_);
        std::vector<std::string> out;
        for (int i = 0; i < a->admin_list_count; i++)
            out.push_back(a->admin_list[i].name);
        return out;
    }
    /* Until the answer to the screen's last ask came. */
    bool wait_list() {
        return pump_until([&] { return admin_of(&app_)->admin_list_count >= 0; });
    }
    ts::Bytes id_of(const std::string &user) { return srv_.account(user).user_id; }

    void move_away() {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, 2, 0, app_.display));
        app_frame(&app_);
    }
    /* The server draws user ids at random: where the first pending rows
     * show them is painted over before a comparison. */
    void mask_pending_ids(ALLEGRO_BITMAP *shot, int rows) {
        ALLEGRO_STATE state;
        al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
        al_set_target_bitmap(shot);
        const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
        const float from =
            m.margin + m.button_gap + UI_FRAME_LABEL_PAD + (float)q_gui_text_width(app_.fonts.font, "userp  ");
        for (int i = 0; i < rows; i++)
            al_draw_filled_rectangle(from, row_top(i) + 2, row_button(row_top(i), kPendingRow, 2, 0).x - 4,
                                     row_top(i) + panel_h() - 2, theme_al_color(theme_slot::panel));
        al_restore_state(&state);
    }
    void golden(const std::string &name, int pending_rows = 0) {
        move_away();
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        mask_pending_ids(shot, pending_rows);
        expect_screen_golden(shot, name);
        al_destroy_bitmap(shot);
    }
};

ts::Bytes item(const ts::Frame &f, uint8_t tag) {
    const ts::Item *i = f.find(tag);
    return i ? i->value : ts::Bytes();
}

TEST_F(AdminTest, ApproveAndRejectReachTheServerAndTheListReloads) {
    open_admin();
    EXPECT_EQ(admin_of(&app_)->admin_tab, ADMIN_TAB_PENDING);
    ASSERT_EQ(held_names(), (std::vector<std::string>{"userp", "userq"}));
    golden("admin_pending", 2);

    /* Each decision goes out, and the pending list is asked for again. */
    srv_.clear_received();
    click_decision(0, ADMIN_APPROVE);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("userp").approved; }, 10000));
    ASSERT_TRUE(pump_until([&] { return srv_.received_count(kFramePending) == 1; }));
    ASSERT_TRUE(wait_list());
    EXPECT_EQ(held_names(), (std::vector<std::string>{"userq"}));
    std::vector<ts::Received> sent = srv_.received(kFrameApprove);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(item(sent[0].frame, kTagUser), id_of("userp"));
    EXPECT_EQ(item(sent[0].frame, kTagDecision), ts::Bytes{ADMIN_APPROVE});

    srv_.clear_received();
    click_decision(0, ADMIN_REJECT);
    ASSERT_TRUE(pump_until([&] { return srv_.received_count(kFramePending) == 1; }));
    ASSERT_TRUE(wait_list());
    sent = srv_.received(kFrameApprove);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(item(sent[0].frame, kTagUser), id_of("userq"));
    EXPECT_EQ(item(sent[0].frame, kTagDecision), ts::Bytes{ADMIN_REJECT});
}

TEST_F(AdminTest, RoleChangeCurrentRoleInertAndScopeOnlyOnModerators) {
    open_admin();
    click(admin_of(&app_)->admin_users_tab);
    EXPECT_EQ(admin_of(&app_)->admin_tab, ADMIN_TAB_USERS);
    ASSERT_TRUE(wait_list());
    ASSERT_EQ(held_names(), (std::vector<std::string>{"usera", "userb", "userm", "userp", "userq"}));

    /* userm (row 2) becomes a moderator; the list is asked for again. */
    click_role(2, 1);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("userm").role == ROLE_MODERATOR; }, 10000));
    ASSERT_TRUE(wait_list());
    const std::vector<ts::Received> sent = srv_.received(kFrameRole);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(item(sent[0].frame, kTagUser), id_of("userm"));
    EXPECT_EQ(item(sent[0].frame, kTagRole), ts::Bytes{ROLE_MODERATOR});

    /* Its current role again, and a member's current role: nothing sent,
     * the list stays. */
    click_role(2, 1);
    click_role(1, 0);
    click_role(0, 2);
    ASSERT_TRUE(frame_round_trip());
    EXPECT_EQ(srv_.received_count(kFrameRole), 1u);
    EXPECT_EQ(admin_of(&app_)->admin_list_request, 0u);
    EXPECT_EQ(held_names().size(), 5u);
    /* A list the screen did not ask for (the pending ones, asked by
     * someone else) is not shown on it. */
    ASSERT_EQ(kestrune_client_request_pending_accounts(app_.client), 0);
    const uint64_t other = kestrune_client_last_request(app_.client);
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_request_waiting(app_.client, other) == 0; }));
    for (int i = 0; i < 5; i++)
        app_frame(&app_);
    EXPECT_EQ(held_names().size(), 5u);

    golden("admin_users");

    /* "Scope…" where a member's and an admin's rows would have it opens
     * nothing; the moderator's opens the dialog, global and empty. */
    click_scope(1);
    click_scope(0);
    EXPECT_EQ(admin_of(&app_)->admin_scope_open, 0);
    click_scope(2);
    ASSERT_EQ(admin_of(&app_)->admin_scope_open, 1);
    EXPECT_STREQ(admin_of(&app_)->admin_scope_name, "userm");
    EXPECT_EQ(ts::Bytes(admin_of(&app_)->admin_scope_account.b, admin_of(&app_)->admin_scope_account.b + 16),
              id_of("userm"));
    EXPECT_EQ(admin_of(&app_)->admin_scope_global, 1);
    EXPECT_EQ(admin_of(&app_)->admin_scope_count, 0u);

    /* Under the dialog the list and the toolkit's buttons take no click;
     * Back closes the dialog first. */
    click_role(1, 1);
    click(admin_of(&app_)->admin_pending_tab);
    click(admin_of(&app_)->admin_back_button);
    EXPECT_EQ(app_.screen, SCREEN_ADMIN);
    EXPECT_EQ(admin_of(&app_)->admin_tab, ADMIN_TAB_USERS);
    EXPECT_EQ(srv_.received_count(kFrameRole), 1u);
    app_back(&app_);
    EXPECT_EQ(admin_of(&app_)->admin_scope_open, 0);
    EXPECT_EQ(app_.screen, SCREEN_ADMIN);
    app_back(&app_);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
}

/* usera is the only admin: "Member" on her own row sends nothing and says
 * why. Once userb is an admin too she may step down; "Admin" on her row
 * then is refused by the server, and the screen says why. */
TEST_F(AdminTest, TheOnlyAdminCannotStepDownAndEveryRefusalSaysWhy) {
    open_admin();
    click(admin_of(&app_)->admin_users_tab);
    ASSERT_TRUE(wait_list());
    ASSERT_EQ(held_names().at(0), "usera");
    srv_.clear_received();

    click_role(0, 0);
    ASSERT_TRUE(frame_round_trip());
    EXPECT_EQ(srv_.received_count(kFrameRole), 0u);
    EXPECT_STREQ(app_.status_text, "The server needs an admin: make another account admin first.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_EQ(srv_.account("usera").role, ROLE_ADMIN);

    click_role(1, 2);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("userb").role == ROLE_ADMIN; }, 10000));
    ASSERT_TRUE(wait_list());
    EXPECT_EQ(app_.status_text[0], 0) << app_.status_text;
    click_role(0, 0);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("usera").role == ROLE_MEMBER; }, 10000));
    ASSERT_TRUE(pump_until([&] { return app_.own_role == ROLE_MEMBER; })) << "the list's word on her own role";

    click_role(0, 2);
    ASSERT_TRUE(pump_until([&] { return strcmp(app_.status_text, "Only a server admin can change roles.") == 0; }))
        << app_.status_text;
    EXPECT_EQ(srv_.account("usera").role, ROLE_MEMBER);
    /* The message stands between the rule and the list, which moves down
     * for it. */
    float rule_y = 0, list_top = 0;
    (void)admin_header_metrics(&app_, nullptr, nullptr, nullptr, &rule_y, &list_top);
    const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
    EXPECT_FLOAT_EQ(list_top, rule_y + 2 * m.spacing + m.line_h);
}

/* A group usera left on another device (the server tells this one it is
 * gone) is not hers to scope a moderator to: the dialog offers only the
 * other, which its one row chooses. */
TEST_F(AdminTest, ScopeDialogLeavesOutAGroupTheUserLeftElsewhere) {
    open_admin({"--winsize", "800x900"});
    uint8_t key[32];
    memset(key, 0x33, sizeof key);
    const uint8_t gone[16] = {0x5c, 1}, kept[16] = {0x5c, 2};
    for (const uint8_t *conv : {gone, kept})
        ASSERT_EQ(kestrune_client_create_group(app_.client, conv, key, nullptr, 0), 0);
    /* The server's answer lists each group (its member, usera): a "gone"
     * pushed before it would be undone by it. */
    ASSERT_TRUE(pump_until(
        [&] {
            return kestrune_client_conv_member_count(app_.client, gone) == 1 &&
                   kestrune_client_conv_member_count(app_.client, kept) == 1;
        },
        30000));
    srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_CONV_DELETED, ts::Writer().put(kTagConv, gone, 16).bytes());
    ASSERT_TRUE(pump_until(
        [&] { return kestrune_client_conv_in_scope(app_.client, conv_id::from(gone), KC_CONVS_JOINED) == 0; }));

    click(admin_of(&app_)->admin_users_tab);
    ASSERT_TRUE(wait_list());
    const user_id moderator = user_id::from(id_of("userm").data());
    admin_scope_begin(&app_, moderator, "userm");
    app_frame(&app_);
    admin_scope_layout g;
    /* The dialog as it is placed for one row: with two, its toggle is elsewhere. */
    admin_scope_layout_of(&app_, "Moderation scope: userm", 1, &g);
    click_middle(g.toggle);
    ASSERT_EQ(admin_of(&app_)->admin_scope_global, 0) << "the dialog holds more than one row";
    click_middle(g.rows[0]);
    ASSERT_EQ(admin_of(&app_)->admin_scope_count, 1u);
    EXPECT_EQ(memcmp(admin_of(&app_)->admin_scope_convs[0], kept, 16), 0) << "the left group was offered";
}

TEST_F(AdminTest, ScopeDialogOffersEightRowsAndSendsTheChosenIds) {
    open_admin({"--winsize", "800x900"});
    uint8_t key[32];
    memset(key, 0x33, sizeof key);
    for (uint8_t i = 0; i < 9; i++) {
        const uint8_t conv[16] = {0x5c, i};
        ASSERT_EQ(kestrune_client_create_group(app_.client, conv, key, nullptr, 0), 0);
    }
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_count(app_.client) == 9; }, 30000));
    uint8_t order[9][16];
    for (uint32_t i = 0; i < 9; i++)
        ASSERT_EQ(kestrune_client_conv_id_at(app_.client, i, order[i]), 0);

    click(admin_of(&app_)->admin_users_tab); /* names only behind the dialog */
    ASSERT_TRUE(wait_list());
    const user_id moderator = user_id::from(id_of("userm").data());
    admin_scope_begin(&app_, moderator, "userm");
    app_frame(&app_);
    admin_scope_layout g;
    admin_scope_layout_of(&app_, "Moderation scope: userm", 9, &g);
    ASSERT_EQ(g.row_count, 8) << "the dialog must hold eight rows";
    auto click_row = [&](int i) { click_middle(g.rows[i]); };

    /* Global: the rows do not react. */
    click_row(0);
    EXPECT_EQ(admin_of(&app_)->admin_scope_count, 0u);
    click_middle(g.toggle);
    ASSERT_EQ(admin_of(&app_)->admin_scope_global, 0);
    for (int i = 0; i < 8; i++)
        click_row(i);
    ASSERT_EQ(admin_of(&app_)->admin_scope_count, 8u) << "eight rows offered";
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(memcmp(admin_of(&app_)->admin_scope_convs[i], order[i], 16), 0) << i;
    /* Unchoosing the second moves the last chosen into its place. */
    click_row(1);
    ASSERT_EQ(admin_of(&app_)->admin_scope_count, 7u);
    EXPECT_EQ(memcmp(admin_of(&app_)->admin_scope_convs[1], order[7], 16), 0);
    golden("admin_scope");
    click_row(1);
    ASSERT_EQ(admin_of(&app_)->admin_scope_count, 8u);

    /* Apply sends the chosen ids in their order and closes the dialog. */
    click_middle(g.apply);
    EXPECT_EQ(admin_of(&app_)->admin_scope_open, 0);
    ASSERT_TRUE(pump_until([&] { return srv_.received_count(kFrameScope) == 1; }));
    ts::Frame sent = srv_.received(kFrameScope)[0].frame;
    EXPECT_EQ(item(sent, kTagUser), id_of("userm"));
    EXPECT_EQ(item(sent, kTagGlobal), ts::Bytes{0});
    const std::vector<const ts::Item *> ids = sent.all(kTagConv);
    ASSERT_EQ(ids.size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        const uint8_t *want = admin_of(&app_)->admin_scope_convs[i];
        EXPECT_EQ(ids[i]->value, ts::Bytes(want, want + 16)) << i;
    }

    /* Again with the rows chosen and global turned back on: no ids go. */
    admin_scope_begin(&app_, moderator, "userm");
    app_frame(&app_);
    click_middle(g.toggle);
    click_row(3);
    click_middle(g.toggle);
    ASSERT_EQ(admin_of(&app_)->admin_scope_global, 1);
    ASSERT_EQ(admin_of(&app_)->admin_scope_count, 1u);
    click_middle(g.apply);
    ASSERT_TRUE(pump_until([&] { return srv_.received_count(kFrameScope) == 2; }));
    sent = srv_.received(kFrameScope)[1].frame;
    EXPECT_EQ(item(sent, kTagGlobal), ts::Bytes{1});
    EXPECT_TRUE(sent.all(kTagConv).empty());

    /* Cancel sends nothing. */
    admin_scope_begin(&app_, moderator, "userm");
    app_frame(&app_);
    click_middle(g.cancel);
    EXPECT_EQ(admin_of(&app_)->admin_scope_open, 0);
    ASSERT_TRUE(frame_round_trip());
    EXPECT_EQ(srv_.received_count(kFrameScope), 2u);
}

/* The chosen ids without a window: at most 32, a 33rd never added, and
 * nothing changes while the scope is global. */
TEST(AdminScope, AtMostThirtyTwoIdsAndNoneWhileGlobal) {
    app_ctx app;
    memset(&app, 0, sizeof app);
    const user_id user = {{1}};
    admin_scope_begin(&app, user, "a name longer than any user name may be");
    EXPECT_EQ(strlen(admin_of(&app)->admin_scope_name), sizeof admin_of(&app)->admin_scope_name - 1);
    conv_id conv{};
    EXPECT_EQ(admin_scope_toggle(&app, conv), 0);
    EXPECT_EQ(admin_of(&app)->admin_scope_count, 0u);
    admin_of(&app)->admin_scope_global = 0;
    for (uint8_t i = 0; i < ADMIN_SCOPE_MAX; i++) {
        conv.b[0] = i;
        ASSERT_EQ(admin_scope_toggle(&app, conv), 1) << (int)i;
    }
    conv.b[0] = 200;
    EXPECT_EQ(admin_scope_toggle(&app, conv), 0);
    EXPECT_EQ(admin_of(&app)->admin_scope_count, (uint64_t)ADMIN_SCOPE_MAX);
    for (uint64_t i = 0; i < admin_of(&app)->admin_scope_count; i++)
        EXPECT_NE(admin_of(&app)->admin_scope_convs[i][0], 200) << i;
    /* Removing the last chosen keeps the others in place. */
    conv.b[0] = ADMIN_SCOPE_MAX - 1;
    EXPECT_EQ(admin_scope_toggle(&app, conv), 1);
    EXPECT_EQ(admin_of(&app)->admin_scope_count, (uint64_t)ADMIN_SCOPE_MAX - 1);
    EXPECT_EQ(admin_of(&app)->admin_scope_convs[ADMIN_SCOPE_MAX - 2][0], ADMIN_SCOPE_MAX - 2);
    app_screen_states_free(&app);
}

TEST_F(AdminTest, RetentionOnlyForTheServerAdministrator) {
    open_admin();
    ASSERT_TRUE(pump_until([&] { return admin_of(&app_)->admin_retention_known == 1; }));
    EXPECT_EQ(admin_of(&app_)->admin_retention_days, 0u);
    /* "30d", the third choice. */
    const auto click_choice = [&](int i) {
        const ui_rect r = admin_retention_button_rect(&app_, i);
        click_at(r.x + r.w / 2, r.y + r.h / 2);
    };
    click_choice(2);
    ASSERT_TRUE(pump_until(
        [&] { return admin_of(&app_)->admin_retention_known == 1 && admin_of(&app_)->admin_retention_days == 30; }));
    const std::vector<ts::Received> sent = srv_.received(kFrameSetRetention);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(item(sent[0].frame, kTagDays), (ts::Bytes{0, 0, 0, 30}));
    EXPECT_EQ(item(sent[0].frame, kTagConv), ts::Bytes()) << "the account's default, no conversation";

    /* A server moderator (and a member) gets no retention block: nothing
     * asked, and a click where "7d" stands sends nothing. */
    for (uint8_t role : {ROLE_MODERATOR, ROLE_MEMBER}) {
        app_.own_role = role;
        admin_open(&app_);
        const size_t asked = srv_.received_count(kFrameAskRetention);
        for (int i = 0; i < 10; i++)
            app_frame(&app_);
        EXPECT_EQ(admin_of(&app_)->admin_retention_request, 0u) << (int)role;
        click_choice(1);
        EXPECT_EQ(srv_.received_count(kFrameAskRetention), asked) << (int)role;
        EXPECT_EQ(srv_.received_count(kFrameSetRetention), 1u) << (int)role;
    }
}

/* A narrow window: the note takes two lines (the tabs move down by one
 * line), "Forever" becomes "∞"; the golden shows both. */
TEST_F(AdminTest, NarrowWindowTwoLineNoteAndInfinity) {
    open_admin({"--winsize", "360x700"});
    ASSERT_TRUE(pump_until([&] { return admin_of(&app_)->admin_retention_known == 1; }));
    float h0 = 0, tabs_y = 0;
    (void)admin_header_metrics(&app_, nullptr, &h0, &tabs_y, nullptr, nullptr);
    const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
    const float lh = screen_line_height(&app_);
    EXPECT_FLOAT_EQ(tabs_y, h0 + lh + m.label_gap + m.button_h + m.label_gap + 2 * lh + m.spacing);
    const ui_rect forever = admin_retention_button_rect(&app_, 0);
    EXPECT_FLOAT_EQ(forever.h, m.button_h);
    ASSERT_LT(forever.w, ui_button_width(&m, "Forever")) << "the window must be narrow enough";
    golden("admin_pending_narrow", 2);
}

/* A row's name and role stand whole, clear of its buttons, at every width
 * (beside them in a wide window, above them in a narrow one); every button
 * stays inside its panel and no panel reaches into the next; a click on a
 * narrow row's button acts. The golden shows the Users tab at 420. */
TEST_F(AdminTest, NarrowWindowRowsKeepTheirNamesAndButtonsInside) {
    open_admin({"--winsize", "860x700"});
    /* A pending row's text: the name and its id's first two bytes. */
    const auto pending_text = [&](const std::string &user) {
        const ts::Bytes id = id_of(user);
        char text[64];
        snprintf(text, sizeof text, "%s  (%02x%02x)", user.c_str(), id.at(0), id.at(1));
        return std::string(text);
    };
    const struct {
        int tab;
        const char *const *labels;
        int count;
        std::vector<std::string> texts;
    } tabs[] = {
        {ADMIN_TAB_PENDING, kPendingRow, 2, {pending_text("userp"), pending_text("userq")}},
        {ADMIN_TAB_USERS,
         kUserRow,
         4,
         {"usera — Admin", "userb — Member", "userm — Moderator", "userp — Member", "userq — Member"}},
    };
    const int widths[] = {860, 500, 420, 360};
    click(admin_of(&app_)->admin_users_tab);
    ASSERT_TRUE(wait_list());
    click_role(2, 1); /* userm a moderator, for the row with "Scope…" */
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("userm").role == ROLE_MODERATOR; }, 10000));
    for (const auto &tab : tabs) {
        if (admin_of(&app_)->admin_tab != tab.tab)
            click(tab.tab == ADMIN_TAB_USERS ? admin_of(&app_)->admin_users_tab : admin_of(&app_)->admin_pending_tab);
        ASSERT_TRUE(wait_list());
        ASSERT_EQ(held_names().size(), tab.texts.size());
        for (int width : widths) {
            SCOPED_TRACE(std::to_string(tab.tab) + " at " + std::to_string(width));
            (void)al_resize_display(app_.display, width, 1000); /* tall enough for every row */
            al_acknowledge_resize(app_.display);
            app_.display_w = al_get_display_width(app_.display);
            ASSERT_EQ(app_.display_w, width);
            app_.display_h = al_get_display_height(app_.display);
            app_relayout(&app_);
            app_frame(&app_);
            const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
            const float lh = screen_line_height(&app_), x0 = m.margin, right = m.display_w - m.margin;
            const float text_x = x0 + m.button_gap + UI_FRAME_LABEL_PAD;
            for (size_t i = 0; i < tab.texts.size(); i++) {
                SCOPED_TRACE(tab.texts[i]);
                const float top = row_top((int)i), bottom = top + panel_h();
                /* The text's line: centred on a button's height at the
                 * panel's top, as wide as the whole text. */
                const float text_top = top + m.button_gap + (m.button_h - lh) / 2;
                const float text_end = text_x + (float)q_gui_text_width(app_.fonts.font, tab.texts[i].c_str());
                for (int b = 0; b < tab.count; b++) {
                    /* "Scope…" stands only on the moderator's row (userm). */
                    if (tab.labels[b] == kUserRow[0] && tab.texts[i].rfind("userm", 0) != 0) continue;
                    const ui_rect r = row_button(top, tab.labels, tab.count, b);
                    EXPECT_GE(r.x, x0) << tab.labels[b];
                    EXPECT_LE(r.x + r.w, right + 0.5f) << tab.labels[b];
                    EXPECT_GE(r.y, top) << tab.labels[b];
                    EXPECT_LE(r.y + r.h, bottom + 0.5f) << tab.labels[b];
                    const bool on_text_line = r.y < text_top + lh && r.y + r.h > text_top;
                    EXPECT_TRUE(!on_text_line || r.x >= text_end) << tab.labels[b] << " covers the text";
                    if (b + 1 < tab.count) {
                        const ui_rect next = row_button(top, tab.labels, tab.count, b + 1);
                        EXPECT_TRUE(next.y >= r.y + r.h || next.x >= r.x + r.w) << tab.labels[b] << " meets the next";
                    }
                }
                if (i + 1 < tab.texts.size()) {
                    EXPECT_LE(bottom, row_top((int)i + 1)) << "reaches into the next row";
                }
            }
        }
    }
    /* Where a narrow window puts them, the buttons act. */
    (void)al_resize_display(app_.display, 420, 700);
    al_acknowledge_resize(app_.display);
    app_.display_w = al_get_display_width(app_.display);
    app_.display_h = al_get_display_height(app_.display);
    app_relayout(&app_);
    app_frame(&app_);
    srv_.clear_received();
    click_role(1, 1);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("userb").role == ROLE_MODERATOR; }, 10000));
    ASSERT_TRUE(wait_list());
    click_role(1, 0);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("userb").role == ROLE_MEMBER; }, 10000));
    ASSERT_TRUE(wait_list());
    golden("admin_users_narrow");
    click_scope(2);
    EXPECT_EQ(admin_of(&app_)->admin_scope_open, 1);
    EXPECT_STREQ(admin_of(&app_)->admin_scope_name, "userm");
}

/* A list longer than the window scrolls as the program's other lists do:
 * at 420x700 the fifth user starts below the display; PageDown or the
 * wheel brings its row whole into view, where its button acts, and PageUp
 * or the wheel back takes the list to its top. */
TEST_F(AdminTest, TheListScrollsByKeysAndWheel) {
    open_admin({"--winsize", "420x700"});
    click(admin_of(&app_)->admin_users_tab);
    ASSERT_TRUE(wait_list());
    ASSERT_EQ(held_names().size(), 5u);
    ASSERT_EQ(held_names()[4], "userq");
    const float H = (float)app_.display_h, ph = panel_h();
    float list_top = 0;
    (void)admin_header_metrics(&app_, nullptr, nullptr, nullptr, nullptr, &list_top);
    ASSERT_GT(row_top(4) + ph, H) << "the list must not fit";
    const struct {
        const char *how;
        int down_key, up_key; /* none: the wheel */
        int role_button;      /* 0 Member, 1 Mod */
        uint8_t role;
    } cases[] = {
        {"keys", ALLEGRO_KEY_PGDN, ALLEGRO_KEY_PGUP, 1, ROLE_MODERATOR},
        {"wheel", 0, 0, 0, ROLE_MEMBER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        const auto scroll = [&](bool down) {
            if (c.down_key) {
                key(down ? c.down_key : c.up_key);
            } else {
                /* A step towards the user moves the list down. */
                ALLEGRO_EVENT ev = guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 200, H - 20, 0, app_.display);
                ev.mouse.dz = down ? -1 : 1;
                send(ev);
            }
            app_frame(&app_);
        };
        /* Down until the last row stands whole on the display. */
        for (int step = 0; step < 20 && row_top(4) + ph > H; step++)
            scroll(true);
        ASSERT_LE(row_top(4) + ph, H + 0.5f);
        EXPECT_GE(row_top(4), list_top);
        const ui_rect b = row_button(row_top(4), kUserRow, 4, 1 + c.role_button);
        click_middle(b);
        ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("userq").role == c.role; }, 10000));
        ASSERT_TRUE(wait_list());
        /* Back up: the first row at the list's top again. */
        for (int step = 0; step < 20 && row_top(0) < list_top; step++)
            scroll(false);
        EXPECT_FLOAT_EQ(row_top(0), list_top);
    }
}

/* Another tab starts at its top: with the Users list paged down, the
 * Pending tab's first row stands at the list's top as the tab opens and
 * once its list is drawn. */
TEST_F(AdminTest, AnotherTabStartsAtItsTop) {
    open_admin({"--winsize", "420x500"});
    click(admin_of(&app_)->admin_users_tab);
    ASSERT_TRUE(wait_list());
    float list_top = 0;
    (void)admin_header_metrics(&app_, nullptr, nullptr, nullptr, nullptr, &list_top);
    key(ALLEGRO_KEY_PGDN);
    app_frame(&app_);
    ASSERT_LT(row_top(0), list_top) << "the Users list must be paged down";
    click(admin_of(&app_)->admin_pending_tab);
    app_frame(&app_);
    EXPECT_FLOAT_EQ(row_top(0), list_top) << "as the tab opens";
    ASSERT_TRUE(wait_list());
    app_frame(&app_);
    ASSERT_EQ(held_names().size(), 2u);
    EXPECT_FLOAT_EQ(row_top(0), list_top) << "once it is drawn";
}

/* Rows scrolled up pass under the rule and the tabs: the part of a button
 * above the list's band takes no click, the part inside it does. */
TEST_F(AdminTest, ARowScrolledUpTakesNoClickAboveTheList) {
    open_admin({"--winsize", "420x500"});
    click(admin_of(&app_)->admin_users_tab);
    ASSERT_TRUE(wait_list());
    float list_top = 0;
    (void)admin_header_metrics(&app_, nullptr, nullptr, nullptr, nullptr, &list_top);
    /* userb's "Mod" straddling the list's top (the frame keeps the
     * offset within the list's range). */
    const ui_rect mod = row_button(row_top(1), kUserRow, 4, 2);
    app_.list_scroll = mod.y + mod.h / 2 - list_top;
    app_frame(&app_);
    ASSERT_GT(app_.list_scroll_max, 0.0f);
    ASSERT_EQ(app_.list_scroll, mod.y + mod.h / 2 - list_top) << "the scroll must reach that far";
    srv_.clear_received();
    click_at(mod.x + mod.w / 2, list_top - 3);
    ASSERT_TRUE(frame_round_trip());
    EXPECT_EQ(srv_.received_count(kFrameRole), 0u);
    click_at(mod.x + mod.w / 2, list_top + 3);
    EXPECT_TRUE(srv_.wait_for([&] { return srv_.account("userb").role == ROLE_MODERATOR; }, 10000));
}

/* The scope dialog in a short window: every choice stands. */
TEST_F(AdminTest, ScopeDialogScrollsOnAShortDisplay) {
    open_admin({"--winsize", "800x400"});
    const float H = (float)app_.display_h;

    /* The scope dialog on a display too short for it: the card stays on
     * the display and every row stands in its column, which scrolls (a
     * row it had no room for was left out: a choice lost). Only what shows
     * of the column takes a click. */
    uint8_t key[32];
    memset(key, 0x33, sizeof key);
    for (uint8_t i = 0; i < 8; i++) {
        const uint8_t conv[16] = {0x5d, i};
        ASSERT_EQ(kestrune_client_create_group(app_.client, conv, key, nullptr, 0), 0);
    }
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_count(app_.client) == 8; }, 30000));
    const user_id user = {{7}};
    admin_scope_begin(&app_, user, "userm");
    admin_of(&app_)->admin_scope_global = 0;
    app_frame(&app_);
    admin_scope_layout g;
    admin_scope_layout_of(&app_, "Moderation scope: userm", 8, &g);
    ASSERT_EQ(g.row_count, 8) << "every choice stands";
    ASSERT_GT(g.scroll_max, 0.0f);
    EXPECT_GE(g.card.y, 0.0f);
    EXPECT_LE(g.card.y + g.card.h, H);
    EXPECT_EQ(app_.list_scroll_max, g.scroll_max) << "the wheel scrolls the dialog";
    const ui_rect &last = g.rows[7];
    ASSERT_GT(last.y + last.h, g.card.y + g.card.h) << "the last row is below the card before a scroll";
    click_middle(g.rows[0]);
    EXPECT_EQ(admin_of(&app_)->admin_scope_count, 1u);
    /* Scrolled to the end, as the wheel does: the last row and the buttons
     * show and act. */
    app_.list_scroll = app_.list_scroll_max;
    app_frame(&app_);
    admin_scope_layout_of(&app_, "Moderation scope: userm", 8, &g);
    EXPECT_LE(g.cancel.y + g.cancel.h, g.card.y + g.card.h + 1);
    click_middle(g.rows[7]);
    EXPECT_EQ(admin_of(&app_)->admin_scope_count, 2u);
    const float list_scroll = admin_of(&app_)->admin_scope_list_scroll;
    click_middle(g.cancel);
    EXPECT_EQ(admin_of(&app_)->admin_scope_open, 0);
    EXPECT_EQ(app_.list_scroll, list_scroll) << "the list's own scroll comes back";
}

}  // namespace
}  // namespace screenstest
