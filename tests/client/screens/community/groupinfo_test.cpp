/* The group-information screen. Pure: what each viewer may do on each
 * member's row, the count line, a row's tags and the retention heading, the category
 * cycle. Against the protocol test server (A the window, B, C and D engine
 * clients): an admin's rows (inline buttons, the own row's "Step down") and a
 * removal whose re-key leaves B out, pending until the server's answer,
 * before the notice; a member's and a
 * moderator's views and a server admin's; demotions, stepping down and
 * the last admin's leave handing the role over; a member added by name to a
 * group of two reading what follows; join requests approved (C then
 * reads a later message) and denied; retention chosen with a reply for
 * another conversation ignored, the chat's answer about the group left to
 * it and an unasked one taken; auto-join roles acting only once the mask
 * is known and flipping one bit; the channel's category and default flag;
 * delete for everyone going home only once queued; rows wrapping in a
 * narrow window and a name opening the profile; typing into the fields.
 * Goldens of the admin's and the member's view, of a removed member's and
 * of the delete confirmation. */
#include "groupinfo.h"

#include <functional>

#include "chat_composer.h"
#include "chat_frame_internal.h"
#include "chat_view.h"
#include "conv_actions.h"
#include "draw_kit.h"
#include "home_screen.h"
#include "newgroup.h"
#include "permissions.h"
#include "profile.h"
#include "record_codec.h"
#include "role_sync.h"
#include "screen_frame.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"
#include "wire_codec.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

std::string joined(const char *const *labels, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += (i ? "," : "") + std::string(labels[i]);
    return out;
}

/* ---- pure ---- */

TEST(GroupInfoCaps, ViewerByRow) {
    const std::string all_admin = "Mute,Remove…,Make member";
    const std::string all_mod = "Mute,Remove…,Make admin,Make member";
    const std::string all_member = "Mute,Remove…,Make mod";
    const std::string three = "Mute,Remove…";
    const struct {
        const char *viewer;
        int conv_role;
        uint8_t server_role;
        groupinfo_caps caps;
        std::string on_admin, on_mod, on_member;
    } cases[] = {
        {"admin", ROLE_ADMIN, 0, {1, 1, 1}, all_admin, all_mod, all_member},
        {"moderator", ROLE_MODERATOR, 0, {0, 1, 1}, "", three, three},
        {"member", ROLE_MEMBER, 0, {0, 0, 0}, "", "", ""},
        {"not a member", -1, 0, {0, 0, 0}, "", "", ""},
        {"server admin", ROLE_MEMBER, 1, {1, 1, 1}, all_admin, all_mod, all_member},
        {"server moderator", ROLE_MEMBER, 2, {0, 0, 0}, "", "", ""},
    };
    for (const auto &c : cases) {
        const groupinfo_caps caps = groupinfo_caps_of(c.conv_role, c.server_role);
        EXPECT_EQ(caps.administer, c.caps.administer) << c.viewer;
        EXPECT_EQ(caps.moderate, c.caps.moderate) << c.viewer;
        EXPECT_EQ(caps.delete_all, c.caps.delete_all) << c.viewer;
        const char *labels[GROUPINFO_ROW_BUTTONS_MAX];
        int n = groupinfo_row_labels(&caps, ROLE_ADMIN, 0, labels);
        EXPECT_EQ(joined(labels, n), c.on_admin) << c.viewer << " on an admin";
        n = groupinfo_row_labels(&caps, ROLE_MODERATOR, 0, labels);
        EXPECT_EQ(joined(labels, n), c.on_mod) << c.viewer << " on a moderator";
        n = groupinfo_row_labels(&caps, ROLE_MEMBER, 0, labels);
        EXPECT_EQ(joined(labels, n), c.on_member) << c.viewer << " on a member";
        /* A muted member's row has the one toggle the other way round. */
        n = groupinfo_row_labels(&caps, ROLE_MEMBER, 1, labels);
        std::string muted = c.on_member;
        if (!muted.empty()) muted.replace(0, strlen("Mute"), "Unmute");
        EXPECT_EQ(joined(labels, n), muted) << c.viewer << " on a muted member";
        /* A role byte the table does not know gets the admin's button. */
        n = groupinfo_row_labels(&caps, 3, 0, labels);
        if (caps.administer) {
            EXPECT_STREQ(labels[n - 1], "Make member");
        }
    }
    EXPECT_EQ(groupinfo_row_labels(nullptr, ROLE_MEMBER, 0, nullptr), 0);
    /* The own row: an admin may step down; nobody else has a button. */
    const struct {
        int role;
        std::string labels;
    } own[] = {{ROLE_ADMIN, GROUPINFO_STEP_DOWN}, {ROLE_MODERATOR, ""}, {ROLE_MEMBER, ""}, {-1, ""}};
    for (const auto &o : own) {
        const char *labels[GROUPINFO_ROW_BUTTONS_MAX];
        const int n = groupinfo_own_row_labels(o.role, labels);
        EXPECT_EQ(joined(labels, n), o.labels) << "own role " << o.role;
    }
}

TEST(GroupInfoText, CountLineAndRetentionHeading) {
    const groupinfo_caps admin{1, 1, 1}, mod{0, 1, 1}, member{0, 0, 0};
    const struct {
        uint32_t n;
        const groupinfo_caps *caps;
        const char *want;
    } counts[] = {
        {1, &admin, "1 member · you are an admin"},
        {2, &mod, "2 members · you can moderate"},
        {0, &member, "0 members"},
        {1000, &member, "1000 members"},
    };
    char out[96];
    for (const auto &c : counts) {
        groupinfo_count_line(c.n, c.caps, out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
    /* Cut inside "·" (two bytes): the whole character goes. */
    groupinfo_count_line(2, &admin, out, strlen("2 members ") + 2);
    EXPECT_STREQ(out, "2 members ");

    const struct {
        int known;
        uint32_t days;
        const char *want;
    } headings[] = {
        {0, 30, "Retention: …"},
        {1, 0, "Retention: keep forever"},
        {1, 30, "Retention: 30 days"},
        {1, 365, "Retention: 365 days"},
    };
    for (const auto &h : headings) {
        groupinfo_retention_heading(h.known, h.days, out, sizeof out);
        EXPECT_STREQ(out, h.want);
    }
}

TEST(GroupInfoText, MemberTags) {
    const struct {
        uint8_t role;
        int muted;
        uint32_t marks;
        const char *want;
    } cases[] = {
        {ROLE_MEMBER, 0, 0, ""},
        {ROLE_ADMIN, 1, 0, " (admin) (muted)"},
        {ROLE_MODERATOR, 0, KC_MEMBER_REMOVAL_PENDING, " (mod) (removal pending)"},
        {ROLE_MEMBER, 0, KC_MEMBER_IDENTITY_REFUSED | KC_MEMBER_REMOVAL_PENDING,
         " (identity key changed) (removal pending)"},
    };
    char out[96];
    for (const auto &c : cases) {
        groupinfo_member_tags(c.role, c.muted, c.marks, out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(GroupInfoCategory, Cycle) {
    const struct {
        uint8_t current;
        int count;
        uint8_t next;
    } cases[] = {
        {GROUPINFO_CATEGORY_NONE, 0, GROUPINFO_CATEGORY_NONE}, /* no categories: stays none */
        {GROUPINFO_CATEGORY_NONE, 3, 0},
        {0, 3, 1},
        {1, 3, 2},
        {2, 3, GROUPINFO_CATEGORY_NONE}, /* the last back to none */
        {7, 3, 0},                       /* out of range counts as none */
        {0, 1, GROUPINFO_CATEGORY_NONE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(groupinfo_next_category(c.current, c.count), c.next) << (int)c.current << " of " << c.count;
}

/* ---- against the test server ---- */

class GroupInfoTest : public SigninTest {
protected:
    /* A signs up in the window: the server's first account (its admin)
     * when server_admin, else after "root". */
    void sign_up(bool server_admin, std::vector<std::string> args = {}) {
        if (!server_admin) make_account("root");
        start_on_server(args);
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        kestrune_client_status st;
        kestrune_client_get_status(app_.client, &st);
        memcpy(a_id_, st.user_id.b, 16);
    }

    /* An engine client on the server. */
    kestrune_client *user(const char *name) {
        make_account(name);
        return others_.back();
    }

    kestrune_member_entry member_of(kestrune_client *from, const char *name) {
        kestrune_member_entry m;
        memset(&m, 0, sizeof m);
        EXPECT_EQ(kestrune_client_lookup_user(from, name), 0);
        kestrune_user_record rec;
        memset(&rec, 0, sizeof rec);
        EXPECT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(from, &rec) == 1; }, 10000));
        kestrune_cs_lookup_to_member(&m, &rec);
        return m;
    }

    /* creator (NULL: the window) makes the group "Team" with the named
     * members; returns once the window and the creator list all of them
     * (the creator's own list is what its removals and re-keys read). */
    void make_group(kestrune_client *creator, const std::vector<const char *> &names) {
        kestrune_client *c = creator ? creator : app_.client;
        std::vector<kestrune_member_entry> members;
        for (const char *n : names)
            members.push_back(member_of(c, n));
        fill_id(conv_, 0x40);
        uint8_t key[32];
        memset(key, 0x3c, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(c, conv_, key, members.data(), members.size()), 0);
        ASSERT_EQ(kestrune_client_rename_conv(c, conv_, "Team"), 0);
        ASSERT_TRUE(pump_until([&] {
            return kestrune_client_conv_member_count(app_.client, conv_) == names.size() + 1 &&
                   kestrune_client_conv_own_role(app_.client, conv_) >= 0 &&
                   kestrune_client_conv_member_count(c, conv_) == names.size() + 1;
        }));
    }

    /* The window's account makes a public channel (conv_, ids from fill)
     * that others ask to join, and holds it. */
    void own_public_channel(uint8_t fill) {
        fill_id(conv_, fill);
        uint8_t key[32];
        memset(key, fill + 1, sizeof key);
        ASSERT_EQ(kestrune_client_create_channel(app_.client, conv_, key, 1, nullptr, 0, nullptr), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_own_role(app_.client, conv_) >= 0; }));
    }

    void open_info() {
        (void)chat_open(&app_, conv_, "Team");
        groupinfo_open(&app_);
        app_frame(&app_);
        ASSERT_EQ(app_.screen, SCREEN_GROUPINFO);
        ASSERT_GE(app_.screen_window[SCREEN_GROUPINFO], 0);
    }

    std::string user_id_of(kestrune_client *c) {
        kestrune_client_status st;
        kestrune_client_get_status(c, &st);
        return std::string((const char *)st.user_id.b, 16);
    }

    /* The window's member row of a user, -1 when not listed. */
    int row_of(const std::string &id) {
        const uint32_t n = kestrune_client_conv_member_count(app_.client, conv_);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t uid[16];
            if (kestrune_client_conv_member(app_.client, conv_, i, uid, nullptr, nullptr, nullptr) == 0 &&
                memcmp(uid, id.data(), 16) == 0)
                return (int)i;
        }
        return -1;
    }

    /* The buttons the last frame drew on member row i, in order. */
    std::string row_buttons(int i) {
        std::string out;
        for (int h = 0; h < groupinfo_of(&app_)->groupinfo_hit_count; h++) {
            const groupinfo_hit &hit = groupinfo_of(&app_)->groupinfo_hits[h];
            if (hit.member != i || strcmp(hit.label, GROUPINFO_HIT_NAME) == 0) continue;
            out += (out.empty() ? "" : ",") + std::string(hit.label);
        }
        return out;
    }

    bool drawn(const char *label) { return groupinfo_hit_find(&app_, label, -2) != nullptr; }

    void click_at(float x, float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }
    /* Scrolls the control into view when needed, then clicks its middle. */
    void click_hit(const char *label, int member = -1) {
        const groupinfo_hit *h = groupinfo_hit_find(&app_, label, member);
        if (!h) {
            std::string all;
            for (int i = 0; i < groupinfo_of(&app_)->groupinfo_hit_count; i++)
                all += std::string(groupinfo_of(&app_)->groupinfo_hits[i].label) + "|";
            FAIL() << label << " not drawn on screen " << app_.screen << ": " << all;
        }
        const float top = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h).header_h + 1;
        float cy = h->rect[1] + h->rect[3] / 2;
        if (cy < top + 4 || cy > (float)app_.display_h - 4) {
            app_.list_scroll =
                std::clamp(app_.list_scroll + cy - ((float)app_.display_h + top) / 2, 0.0f, app_.list_scroll_max);
            app_frame(&app_);
            h = groupinfo_hit_find(&app_, label, member);
            ASSERT_NE(h, nullptr) << label << " not drawn after scrolling";
            cy = h->rect[1] + h->rect[3] / 2;
        }
        click_at(h->rect[0] + h->rect[2] / 2, cy);
    }

    bool has_text(kestrune_client *c, const char *text) {
        const uint32_t n = kestrune_client_message_count(c, conv_);
        for (uint32_t i = 0; i < n; i++) {
            static ms_msg_view m;
            if (kestrune_client_message_at(c, conv_, i, &m) == 0 && strcmp(m.text, text) == 0) return true;
        }
        return false;
    }

    /* Every member of the group named by a user name the window knows, the
     * same every run (a name not known yet shows the id the server drew). */
    bool members_named() {
        const uint32_t n = kestrune_client_conv_member_count(app_.client, conv_);
        const conv_id in = conv_id::from(conv_);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t uid[16];
            char name[KC_PERSON_NAME_SIZE];
            if (kestrune_client_conv_member(app_.client, conv_, i, uid, nullptr, nullptr, nullptr) != 0 ||
                kestrune_client_user_name(app_.client, user_id::from(uid), &in, name, sizeof name) != 1)
                return false;
        }
        return n > 0;
    }
    /* The screenshot once every member's row can show its name. */
    ALLEGRO_BITMAP *capture_named() {
        if (!pump_until([&] { return members_named(); })) return nullptr;
        return capture();
    }

    /* Pixels standing clearly off the ground inside (x, y, w, h) of b: a
     * line of text has many, an empty or painted-over place none. */
    static int ink_in(ALLEGRO_BITMAP *b, int x, int y, int w, int h) {
        const unsigned ground = rgb_at(b, x, y);
        int ink = 0;
        for (int r = y; r < y + h; r++)
            for (int c = x; c < x + w; c++) {
                const unsigned p = rgb_at(b, c, r);
                for (int shift : {0, 8, 16})
                    if (std::abs((int)((p >> shift) & 0xFF) - (int)((ground >> shift) & 0xFF)) > 96) {
                        ink++;
                        break;
                    }
            }
        return ink;
    }
    /* Member row i's name stands in its place on shot, with at least most
     * of the ink the name has drawn alone in the screen's font. */
    void expect_name_inked(ALLEGRO_BITMAP *shot, int row, const char *name) {
        SCOPED_TRACE(name);
        const groupinfo_hit *hit = groupinfo_hit_find(&app_, GROUPINFO_HIT_NAME, row);
        ASSERT_NE(hit, nullptr);
        /* the part inside the window: a row may reach past its foot */
        const int x = (int)hit->rect[0], y = (int)hit->rect[1];
        const int w = std::min((int)hit->rect[2], al_get_bitmap_width(shot) - x),
                  h = std::min((int)hit->rect[3], al_get_bitmap_height(shot) - y);
        ALLEGRO_BITMAP *alone = al_create_bitmap(w, h);
        ASSERT_NE(alone, nullptr);
        ALLEGRO_BITMAP *was = al_get_target_bitmap();
        al_set_target_bitmap(alone);
        al_clear_to_color(theme_al_color(theme_slot::window));
        const theme_rgb t = theme_color(theme_slot::text);
        draw_text_align(app_.fonts.font, 0, 0, t.r, t.g, t.b, DRAW_ALIGN_LEFT, name);
        al_set_target_bitmap(was);
        const int want = ink_in(alone, 0, 0, w, h);
        al_destroy_bitmap(alone);
        ASSERT_GT(want, 0);
        EXPECT_GE(ink_in(shot, x, y, w, h) * 4, want * 3) << "row " << row << "'s name is missing";
    }

    /* The window's open question's texts, "" when none is open. */
    std::string question() {
        return app_.back_ask == BACK_ASK_CONFIRM ? std::string(app_.question.title) + " " + app_.question.explanation
                                                 : "";
    }
    /* Clicks the open question's action (answer 1) or "Cancel" (0). */
    void answer(int yes) {
        ui_rect b[2];
        ASSERT_EQ(back_ask_buttons(&app_, b), 1) << "no question open";
        const ui_rect &r = b[yes ? 1 : 0];
        click_at(r.x + r.w / 2, r.y + r.h / 2);
    }

    /* The pointer parked outside the content, the status line empty. */
    void settle() {
        status_set(&app_, STATUS_INFO, "");
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, 2, 0, app_.display));
        app_frame(&app_);
    }

    uint8_t conv_[16];
    uint8_t a_id_[16];
};

/* An admin's view: inline buttons on the others' rows, "Step down" on
 * the own row; "2 members", then B removed: the server's re-key holds no box for
 * B, the notice follows, and the count reads "2 members"; then C, the last
 * other member, removed as B was. Golden of the admin's view. */
TEST_F(GroupInfoTest, AdminRowsAndRemoval) {
    sign_up(false);
    kestrune_client *b = user("userb");
    kestrune_client *c = user("userc");
    make_group(nullptr, {"userb", "userc"});
    open_info();
    ASSERT_TRUE(pump_until(
        [&] { return groupinfo_of(&app_)->groupinfo_retention_known && groupinfo_module.loading(&app_) == 0; }));
    settle();

    const int own = row_of(std::string((const char *)a_id_, 16)), row_b = row_of(user_id_of(b));
    ASSERT_GE(own, 0);
    ASSERT_GE(row_b, 0);
    EXPECT_EQ(row_buttons(own), GROUPINFO_STEP_DOWN);
    EXPECT_EQ(row_buttons(row_b), "Mute,Remove…,Make mod");
    /* Wide enough: the buttons stand on the name's line. */
    const groupinfo_hit *name = groupinfo_hit_find(&app_, GROUPINFO_HIT_NAME, row_b);
    const groupinfo_hit *remove = groupinfo_hit_find(&app_, GROUPINFO_REMOVE, row_b);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->rect[1], name->rect[1]);
    for (const char *label :
         {"Add", "Set group photo…", "Rename", "Forever", "30d", "Delete for everyone…", GROUPINFO_LEAVE})
        EXPECT_TRUE(drawn(label)) << label;
    /* Auto-join roles are a channel's: a group has none to offer. */
    EXPECT_FALSE(drawn("Moderators"));
    EXPECT_FALSE(drawn("Sync members")) << "A is no account admin";
    EXPECT_EQ(label(groupinfo_of(&app_)->groupinfo_title_label), "Team");
    char line[96];
    const groupinfo_caps caps = groupinfo_caps_of(kestrune_client_conv_own_role(app_.client, conv_), app_.own_role);
    groupinfo_count_line(kestrune_client_conv_member_count(app_.client, conv_), &caps, line, sizeof line);
    EXPECT_STREQ(line, "3 members · you are an admin");

    app_.list_scroll = 0;
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture_named();
    ASSERT_NE(shot, nullptr);
    expect_name_inked(shot, row_b, "userb");
    expect_screen_golden(shot, "groupinfo_admin");
    al_destroy_bitmap(shot);

    /* The server reads A's removal only later: until its answer B is
     * marked as pending removal, and no notice went out. */
    srv_.clear_received();
    const size_t notices = kestrune_client_message_count(app_.client, conv_);
    /* "Remove…" asks, naming B and the group; "Cancel" removes nobody, and
     * while the question is open the rows under it take no click. */
    click_hit(GROUPINFO_REMOVE, row_b);
    EXPECT_EQ(question(),
              "Remove userb from Team? "
              "They stop receiving its messages; what they already have stays with them.");
    const groupinfo_hit *mute = groupinfo_hit_find(&app_, "Mute", row_b);
    ASSERT_NE(mute, nullptr);
    click_at(mute->rect[0] + 2, mute->rect[1] + 2);
    EXPECT_EQ(app_.back_ask, BACK_ASK_CONFIRM);
    answer(0);
    EXPECT_EQ(question(), "");
    click_hit(GROUPINFO_REMOVE, row_b);
    key(ALLEGRO_KEY_ENTER, '\r');
    EXPECT_EQ(question(), "") << "Enter is the question's Cancel: it removes nobody";
    click_hit(GROUPINFO_REMOVE, row_b);
    EXPECT_NE(question(), "");
    app_escape(&app_);
    EXPECT_EQ(question(), "") << "Back closes the question first";
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);
    ASSERT_TRUE(frame_round_trip());
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_SHARE_KEY), 0u);
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_SEND_RECOVERY_KEY), 0u);
    srv_.stop_reading(ts::Target::user_name("usera"));
    click_hit(GROUPINFO_REMOVE, row_b);
    answer(1);
    EXPECT_EQ(question(), "");
    ASSERT_TRUE(pump_until([&] {
        return kestrune_client_member_marks(app_.client, conv_id::from(conv_),
                                            user_id::from((const uint8_t *)user_id_of(b).data())) ==
               KC_MEMBER_REMOVAL_PENDING;
    }));
    EXPECT_EQ(kestrune_client_message_count(app_.client, conv_), notices);
    srv_.stop_reading(ts::Target::user_name("usera"), false);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_SHARE_KEY) >= 1; }, 10000));
    const ts::Received rekey = srv_.received(WIRE_FRAME_SHARE_KEY).front();
    size_t boxes = 0;
    for (const ts::Item &it : rekey.frame.items)
        if (it.tag == 19) {
            boxes++;
            EXPECT_NE(std::string(it.value.begin(), it.value.end()), user_id_of(b)) << "a box for B";
        }
    EXPECT_GE(boxes, 1u) << "C's box at least";
    /* The others read who removed whom, named as everywhere. */
    ASSERT_TRUE(pump_until([&] { return has_text(c, "usera removed userb"); }));
    EXPECT_GT(kestrune_client_message_count(app_.client, conv_), notices);
    EXPECT_EQ(kestrune_client_member_marks(app_.client, conv_id::from(conv_),
                                           user_id::from((const uint8_t *)user_id_of(b).data())),
              0u);
    ASSERT_TRUE(pump_until([&] {
        (void)kestrune_client_request_sync(app_.client);
        return kestrune_client_conv_member_count(app_.client, conv_) == 2;
    }));
    groupinfo_count_line(kestrune_client_conv_member_count(app_.client, conv_), &caps, line, sizeof line);
    EXPECT_STREQ(line, "2 members · you are an admin");

    /* C is the only other member left: she goes as any other, under a new
     * key for us alone, and the screen says nothing went wrong. */
    app_frame(&app_);
    const int row_c = row_of(user_id_of(c));
    ASSERT_GE(row_c, 0);
    srv_.clear_received();
    click_hit(GROUPINFO_REMOVE, row_c);
    answer(1);
    app_frame(&app_);
    EXPECT_STRNE(app_.status_text, GROUPINFO_SYNC_FAILED);
    /* the new key: a frame that names us and not C */
    const auto names_c = [&](const ts::Received &r) {
        for (const ts::Item &it : r.frame.items)
            if (it.tag == 19 && std::string(it.value.begin(), it.value.end()) == user_id_of(c)) return true;
        return false;
    };
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            for (const ts::Received &r : srv_.received(WIRE_FRAME_SHARE_KEY))
                if (!names_c(r) && r.frame.find(19)) return true;
            return false;
        },
        10000));
    ASSERT_TRUE(pump_until([&] {
        (void)kestrune_client_request_sync(app_.client);
        return kestrune_client_conv_member_count(app_.client, conv_) == 1;
    }));
}

/* Roles by the rows: the admin (the window) demotes a moderator to a
 * member; her own "Step down" is refused while she is the only admin and
 * asked first once another is; the only admin leaving is told who takes
 * over (a moderator first, else the member listed longest), and that
 * member is admin once she has left. */
TEST_F(GroupInfoTest, DemotionsAndTheLastAdminLeavingHandsTheRoleOver) {
    sign_up(false);
    kestrune_client *b = user("userb");
    kestrune_client *c = user("userc");
    make_group(nullptr, {"userb", "userc"});
    const auto role_of = [&](kestrune_client *x, kestrune_client *whose) {
        const std::string id = whose ? user_id_of(whose) : std::string((const char *)a_id_, 16);
        const uint32_t n = kestrune_client_conv_member_count(x, conv_);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t uid[16], role = 0;
            if (kestrune_client_conv_member(x, conv_, i, uid, nullptr, nullptr, &role) == 0 &&
                memcmp(uid, id.data(), 16) == 0)
                return (int)role;
        }
        return -1;
    };
    const auto settles = [&](kestrune_client *whose, int role) {
        return pump_until([&] {
            (void)kestrune_client_request_sync(app_.client);
            return role_of(app_.client, whose) == role;
        });
    };
    ASSERT_EQ(
        kestrune_client_set_member_level(app_.client, conv_, (const uint8_t *)user_id_of(c).data(), ROLE_MODERATOR), 0);
    ASSERT_TRUE(settles(c, ROLE_MODERATOR));
    open_info();
    settle();
    /* the rows in view */
    const auto to_rows = [&] {
        app_.list_scroll = app_.list_scroll_max;
        app_frame(&app_);
    };
    to_rows();
    const int own = row_of(std::string((const char *)a_id_, 16)), row_c = row_of(user_id_of(c));
    EXPECT_EQ(row_buttons(own), GROUPINFO_STEP_DOWN);
    EXPECT_EQ(row_buttons(row_c), "Mute,Remove…,Make admin,Make member");

    /* The only admin: refused before anything is asked or sent. */
    const size_t roles_sent = srv_.received_count(WIRE_FRAME_SET_MEMBER_LEVEL);
    click_hit(GROUPINFO_STEP_DOWN, own);
    EXPECT_EQ(question(), "");
    EXPECT_STREQ(app_.status_text, "The group needs an admin: make another member admin first.");
    ASSERT_TRUE(frame_round_trip());
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_SET_MEMBER_LEVEL), roles_sent);

    /* Leaving now hands the role to the moderator, as the question says. */
    click_hit(GROUPINFO_LEAVE);
    EXPECT_EQ(question(),
              "Leave Team? You are its only admin: userc becomes admin when you leave. Your copy of its history is "
              "removed.");
    answer(0);

    /* C back to a member: the member listed longest (B) would take over. */
    settle();
    click_hit(GROUPINFO_MAKE_MEMBER, row_c);
    ASSERT_TRUE(settles(c, ROLE_MEMBER));
    to_rows();
    EXPECT_EQ(row_buttons(row_c), "Mute,Remove…,Make mod");
    click_hit(GROUPINFO_LEAVE);
    EXPECT_EQ(question(),
              "Leave Team? You are its only admin: userb becomes admin when you leave. Your copy of its history is "
              "removed.");
    answer(0);

    /* With B an admin too, stepping down is asked, then done. */
    ASSERT_EQ(kestrune_client_set_member_level(app_.client, conv_, (const uint8_t *)user_id_of(b).data(), ROLE_ADMIN),
              0);
    ASSERT_TRUE(settles(b, ROLE_ADMIN));
    settle();
    click_hit(GROUPINFO_LEAVE);
    EXPECT_EQ(question(), "Leave Team? Your copy of its history is removed.") << "another admin stays";
    answer(0);
    click_hit(GROUPINFO_STEP_DOWN, own);
    EXPECT_EQ(question(), "Step down as admin of Team? You become a member. Another admin can make you admin again.");
    answer(1);
    ASSERT_TRUE(settles(nullptr, ROLE_MEMBER));
    to_rows();
    EXPECT_EQ(row_buttons(own), "") << "a member has nothing on her own row";

    /* B, now the only admin as his list shows, leaves through the engine:
     * with no moderator, A (listed longest) takes over. */
    ASSERT_TRUE(pump_until([&] {
        (void)kestrune_client_request_sync(b);
        return role_of(b, nullptr) == ROLE_MEMBER && role_of(b, b) == ROLE_ADMIN;
    }));
    user_id heir;
    ASSERT_EQ(kestrune_client_conv_successor(b, conv_id::from(conv_), &heir), 1);
    EXPECT_EQ(std::string((const char *)heir.b, 16), std::string((const char *)a_id_, 16));
    ASSERT_EQ(kestrune_client_leave_conv(b, conv_), 0);
    ASSERT_TRUE(settles(nullptr, ROLE_ADMIN));
    EXPECT_EQ(role_of(app_.client, b), -1);
}

/* A group of two made on the new-group screen (its pairs with B opened
 * from the look-up answer), then C added on this screen by her name, by
 * keys: what A types in the chat next and what B sends, and the group's
 * name, reach C, and her answer reaches A. */
TEST_F(GroupInfoTest, AMemberAddedThroughTheLookUpReadsWhatFollows) {
    sign_up(false);
    kestrune_client *b = user("userb");
    kestrune_client *c = user("userc");
    newgroup_open(&app_);
    app_frame(&app_);
    newgroup_state *ng = newgroup_of(&app_);
    q_gui_textarea_set_text(app_.gui, ng->newgroup_name_area, "Pair");
    q_gui_textarea_set_text(app_.gui, ng->newgroup_user_area, "userb");
    focus(ng->newgroup_user_area);
    key(ALLEGRO_KEY_ENTER, '\r');
    ASSERT_TRUE(pump_until([&] { return ng->newgroup_lookup_request == 0 && ng->newgroup_member_count == 1; }));
    click(ng->newgroup_create_button);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    memcpy(conv_, app_.open_conv.b, 16);
    const auto say = [&](const char *text) {
        type(text);
        key(ALLEGRO_KEY_ENTER, '\r');
    };
    say("just the two of us");
    ASSERT_TRUE(pump_until([&] { return has_text(b, "just the two of us"); }));

    groupinfo_open(&app_);
    app_frame(&app_);
    type("userc");
    key(ALLEGRO_KEY_ENTER, '\r');
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_lookup_request == 0; }));
    EXPECT_STREQ(app_.status_text, "Member added.");
    key(ALLEGRO_KEY_ESCAPE, 27);
    app_frame(&app_);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    say("and now three");
    EXPECT_TRUE(pump_until([&] { return has_text(c, "and now three"); }, 20000)) << "C cannot read A";
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(b, conv_) == 3; }));
    ASSERT_EQ(kestrune_client_send_text(b, conv_, "welcome"), 0);
    EXPECT_TRUE(pump_until([&] { return has_text(c, "welcome"); }, 20000)) << "C cannot read B";
    EXPECT_TRUE(pump_until([&] {
        char title[64] = "";
        return kestrune_client_conv_group_title(c, conv_, title, sizeof title) == 1 && strcmp(title, "Pair") == 0;
    }));
    EXPECT_FALSE(has_text(c, "just the two of us"));
    ASSERT_EQ(kestrune_client_send_text(c, conv_, "thanks"), 0);
    EXPECT_TRUE(pump_until([&] { return has_text(app_.client, "thanks") && has_text(b, "thanks"); }, 20000));
}

/* B removes A from B's group: A's chat stays, with its history and the
 * notice "You were removed from Team"; the composer gives way to why it is
 * closed, and what A types there goes nowhere. Its members' screen says
 * she is out and offers only to delete her copy here. Golden of it. */
TEST_F(GroupInfoTest, ARemovedMemberSeesWhyTheChatIsClosed) {
    sign_up(false);
    kestrune_client *b = user("userb");
    user("userc");
    make_group(b, {"usera", "userc"});
    ASSERT_EQ(kestrune_client_send_text(b, conv_, "hello all"), 0);
    ASSERT_TRUE(pump_until([&] { return has_text(app_.client, "hello all"); }));
    (void)chat_open(&app_, conv_, "Team");
    app_frame(&app_);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_GT(chat_of(&app_)->chat_composer_rect[2], 0.0f);

    ASSERT_EQ(kestrune_client_remove_member(b, conv_id::from(conv_), user_id::from(a_id_)), 0);
    ASSERT_TRUE(pump_until([&] { return has_text(app_.client, "You were removed from Team"); }));
    app_frame(&app_);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(chat_of(&app_)->chat_composer_rect[2], 0.0f) << "the composer is drawn";
    const auto sent_by_a = [&] {
        size_t n = 0;
        for (const ts::Received &r : srv_.received(WIRE_FRAME_ENVELOPE))
            n += r.user == "usera";
        return n;
    };
    /* what she sent before she was removed (a read mark of the open chat)
     * has reached the server before the count */
    ASSERT_TRUE(frame_round_trip());
    const size_t sent = sent_by_a();
    type("still here");
    key(ALLEGRO_KEY_ENTER, '\r');
    ASSERT_TRUE(frame_round_trip());
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), "");
    EXPECT_EQ(kestrune_client_waiting_text_count(app_.client, conv_id::from(conv_)), 0u) << "a text is queued";
    EXPECT_EQ(sent_by_a(), sent) << "a text went out";
    EXPECT_TRUE(has_text(app_.client, "hello all")) << "the history stays";
    EXPECT_EQ(kestrune_client_conv_in_scope(app_.client, conv_id::from(conv_), KC_CONVS_LISTED), 1)
        << "gone from the home list";

    /* Its members: A is told she is out and sees the others as they were,
     * without her own row; she can only delete her copy here (asked
     * first), which sends nothing. */
    open_info();
    settle();
    app_.list_scroll = app_.list_scroll_max;
    app_frame(&app_);
    const int own = row_of(std::string((const char *)a_id_, 16));
    ASSERT_GE(own, 0) << "the list kept for the history";
    EXPECT_EQ(groupinfo_hit_find(&app_, GROUPINFO_HIT_NAME, own), nullptr) << "her own row is drawn";
    EXPECT_NE(groupinfo_hit_find(&app_, GROUPINFO_HIT_NAME, row_of(user_id_of(b))), nullptr);
    EXPECT_FALSE(drawn(GROUPINFO_LEAVE));
    EXPECT_TRUE(drawn(GROUPINFO_DELETE_HERE));
    app_.list_scroll = 0;
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture_named();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "groupinfo_removed");
    al_destroy_bitmap(shot);
    const size_t keys = srv_.received_count(WIRE_FRAME_SHARE_KEY);
    click_hit(GROUPINFO_DELETE_HERE);
    EXPECT_EQ(question(),
              "Delete Team from this device? You are no longer a member: its history on this device goes, "
              "and nothing is sent.");
    answer(1);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(app_.conv_open, 0);
    ASSERT_TRUE(frame_round_trip());
    EXPECT_EQ(sent_by_a(), sent);
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_SHARE_KEY), keys);
    EXPECT_EQ(kestrune_client_conv_in_scope(app_.client, conv_id::from(conv_), KC_CONVS_LISTED), 0);
    EXPECT_FALSE(has_text(app_.client, "hello all"));
}

/* A server admin removed from B's group administers it no more: the
 * chat's header offers "Members", and the group's information, its member
 * list as it was, offers no tools and no buttons on the rows. */
TEST_F(GroupInfoTest, ARemovedServerAdminIsOfferedNoTools) {
    sign_up(true);
    kestrune_client *b = user("userb");
    kestrune_client *c = user("userc");
    make_group(b, {"usera", "userc"});
    ASSERT_EQ(kestrune_client_remove_member(b, conv_id::from(conv_), user_id::from(a_id_)), 0);
    ASSERT_TRUE(pump_until([&] { return has_text(app_.client, "You were removed from Team"); }));
    ASSERT_EQ(app_.own_role, ROLE_ADMIN);
    (void)chat_open(&app_, conv_, "Team");
    app_frame(&app_);
    chat_header_geom head;
    chat_header_of(&app_, &head);
    const ui_frame_metrics m = chat_frame_metrics(&app_);
    EXPECT_EQ(head.actions[0].w, ui_button_width(&m, CHAT_MEMBERS));

    open_info();
    settle();
    app_.list_scroll = app_.list_scroll_max;
    app_frame(&app_);
    for (const char *label : {"Add", "Rename", "Forever", "Moderators", "Delete for everyone…"})
        EXPECT_FALSE(drawn(label)) << label;
    for (kestrune_client *x : {b, c})
        EXPECT_EQ(row_buttons(row_of(user_id_of(x))), "");
}

/* B's group: A as a member sees no tools and no buttons (golden), then,
 * made a moderator, renaming and the requests, three buttons on C's row
 * and none on B's (an admin's); "Leave group…" asks, saying that A's copy
 * of the history goes, and goes home once the leave is queued; B and C
 * read that A left. */
TEST_F(GroupInfoTest, MemberThenModerator) {
    sign_up(false);
    kestrune_client *b = user("userb");
    kestrune_client *c = user("userc");
    make_group(b, {"usera", "userc"});
    open_info();
    settle();
    const int row_b = row_of(user_id_of(b)), row_c = row_of(user_id_of(c));
    EXPECT_EQ(row_buttons(row_b), "");
    EXPECT_EQ(row_buttons(row_c), "");
    for (const char *label : {"Add", "Rename", "Forever", "Moderators", "Delete for everyone…"})
        EXPECT_FALSE(drawn(label)) << label;
    EXPECT_TRUE(drawn(GROUPINFO_LEAVE));
    /* Nor do keys reach the fields not drawn. */
    type("userc");
    key(ALLEGRO_KEY_ENTER, '\r');
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_lookup_request, 0u) << "a member's Enter adds";
    EXPECT_STREQ(text_line_str(&groupinfo_of(&app_)->groupinfo_add_line), "");
    ALLEGRO_BITMAP *shot = capture_named();
    ASSERT_NE(shot, nullptr);
    for (const auto &[row, name] : {std::pair{row_b, "userb (admin)"}, std::pair{row_c, "userc"}})
        expect_name_inked(shot, row, name);
    expect_screen_golden(shot, "groupinfo_member");
    al_destroy_bitmap(shot);

    ASSERT_EQ(kestrune_client_set_member_level(b, conv_, a_id_, ROLE_MODERATOR), 0);
    ASSERT_TRUE(pump_until([&] {
        (void)kestrune_client_request_sync(app_.client);
        return kestrune_client_conv_own_role(app_.client, conv_) == ROLE_MODERATOR;
    }));
    app_frame(&app_);
    EXPECT_EQ(row_buttons(row_b), "") << "a moderator has nothing on an admin's row";
    EXPECT_EQ(row_buttons(row_c), "Mute,Remove…");
    EXPECT_TRUE(drawn("Rename"));
    EXPECT_TRUE(drawn("30d"));
    EXPECT_TRUE(drawn("Delete for everyone…"));
    EXPECT_FALSE(drawn("Add"));
    EXPECT_FALSE(drawn("Moderators"));

    /* One mute toggle: Mute C and the server records it, the row then
     * offers Unmute in its place; Unmute lets C post again. */
    const struct {
        const char *click, *then;
        int muted;
    } toggles[] = {{GROUPINFO_MUTE, "Unmute,Remove…", 1}, {GROUPINFO_UNMUTE, "Mute,Remove…", 0}};
    for (const auto &t : toggles) {
        SCOPED_TRACE(t.click);
        click_hit(t.click, row_c);
        ASSERT_TRUE(pump_until([&] {
            (void)kestrune_client_request_sync(app_.client);
            return kestrune_client_conv_member_muted(app_.client, conv_, (uint32_t)row_c) == t.muted;
        }));
        app_frame(&app_);
        EXPECT_EQ(row_buttons(row_c), t.then);
    }

    click_hit(GROUPINFO_LEAVE);
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);
    EXPECT_EQ(question(), "Leave Team? Your copy of its history is removed.");
    /* The members are named by their user names now, the same every run:
     * the question over the screen needs no mask. */
    settle();
    shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "groupinfo_leave_question");
    al_destroy_bitmap(shot);
    answer(1);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(app_.conv_open, 0);
    for (kestrune_client *x : {b, c})
        EXPECT_TRUE(pump_until([&] { return has_text(x, "usera left"); }));
}

/* A server admin who is a plain member of B's group administers it: the
 * full menu, "Make member" on B's (an admin's) row. */
TEST_F(GroupInfoTest, ServerAdminAdministers) {
    sign_up(true);
    kestrune_client *b = user("userb");
    kestrune_client *c = user("userc");
    make_group(b, {"usera", "userc"});
    open_info();
    settle();
    EXPECT_EQ(kestrune_client_conv_own_role(app_.client, conv_), ROLE_MEMBER);
    /* The rows stand below the tools: scrolled into view. */
    app_.list_scroll = app_.list_scroll_max;
    app_frame(&app_);
    EXPECT_EQ(row_buttons(row_of(user_id_of(b))), "Mute,Remove…,Make member");
    EXPECT_EQ(row_buttons(row_of(user_id_of(c))), "Mute,Remove…,Make mod");
    EXPECT_TRUE(drawn("Add"));
    EXPECT_TRUE(drawn("Delete for everyone…"));

    /* "Make mod" on C reaches the server, which tells every member. */
    click_hit("Make mod", row_of(user_id_of(c)));
    ASSERT_TRUE(pump_until([&] {
        (void)kestrune_client_request_sync(c);
        return kestrune_client_conv_own_role(c, conv_) == ROLE_MODERATOR;
    }));
}

/* A server admin in B's group, of which B is the only admin: "Make
 * member" on B's row sends nothing and says why. Once A is no server admin
 * (B made one and A stepped down elsewhere), the screen still offers her
 * the buttons; the server refuses "Make mod" on C and the screen says
 * why. */
TEST_F(GroupInfoTest, TheGroupKeepsAnAdminAndARefusalSaysWhy) {
    sign_up(true);
    kestrune_client *b = user("userb");
    kestrune_client *c = user("userc");
    make_group(b, {"usera", "userc"});
    open_info();
    settle();
    app_.list_scroll = app_.list_scroll_max;
    app_frame(&app_);
    const size_t roles_sent = srv_.received_count(WIRE_FRAME_SET_MEMBER_LEVEL);
    click_hit("Make member", row_of(user_id_of(b)));
    ASSERT_TRUE(frame_round_trip());
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_SET_MEMBER_LEVEL), roles_sent);
    EXPECT_STREQ(app_.status_text, "The group needs an admin: make another member admin first.");

    const std::string b_id = user_id_of(b);
    ASSERT_EQ(kestrune_client_set_account_role(app_.client, (const uint8_t *)b_id.data(), ROLE_ADMIN), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("userb").role == ROLE_ADMIN; }, 10000));
    ASSERT_EQ(kestrune_client_set_account_role(b, a_id_, ROLE_MEMBER), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("usera").role == ROLE_MEMBER; }, 10000));
    settle();
    app_.list_scroll = app_.list_scroll_max;
    app_frame(&app_);
    click_hit("Make mod", row_of(user_id_of(c)));
    ASSERT_TRUE(pump_until([&] { return strcmp(app_.status_text, "Only the group's admins can change roles.") == 0; }))
        << app_.status_text;
    EXPECT_EQ(kestrune_client_conv_own_role(c, conv_), ROLE_MEMBER);
}

/* The group's admin makes B a moderator, then approves C's join request
 * on a channel: the open screen shows both (B's row, C among the members)
 * without being left and opened again, and without anyone asking the
 * server for a sync but the window. */
TEST_F(GroupInfoTest, RoleChangeAndApprovalShowOnTheOpenScreen) {
    sign_up(false);
    kestrune_client *b = user("userb");
    make_group(nullptr, {"userb"});
    open_info();
    const int row_b = row_of(user_id_of(b));
    ASSERT_GE(row_b, 0);
    EXPECT_EQ(row_buttons(row_b), "Mute,Remove…,Make mod");
    /* Time passes while the screen stays open. */
    double now = kTestNow;
    auto later = [&] { q_gui_clock_pin(now += 0.5); };
    click_hit("Make mod", row_b);
    ASSERT_TRUE(pump_until([&] {
        later();
        return row_buttons(row_of(user_id_of(b))) == "Mute,Remove…,Make admin,Make member";
    })) << row_buttons(row_of(user_id_of(b)));
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);

    kestrune_client *c = user("userc");
    ASSERT_NO_FATAL_FAILURE(own_public_channel(0x70));
    ASSERT_EQ(kestrune_client_join_channel(c, conv_), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_JOIN_CHANNEL) >= 1; }, 10000));
    open_info();
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_request_count == 1; }));
    app_frame(&app_);
    click_hit("Approve", 0);
    ASSERT_TRUE(pump_until([&] {
        later();
        return row_of(user_id_of(c)) >= 0;
    })) << "C is not listed";
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);
}

/* C's and D's join requests on A's private channel, each row naming who
 * asks: approving C drops the list for a frame and asks again; C becomes a
 * member and reads a later message; D is denied and stays out. */
TEST_F(GroupInfoTest, JoinRequestsApproveAndDeny) {
    sign_up(false);
    kestrune_client *c = user("userc");
    kestrune_client *d = user("userd");
    ASSERT_NO_FATAL_FAILURE(own_public_channel(0x60));
    ASSERT_EQ(kestrune_client_join_channel(c, conv_), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_JOIN_CHANNEL) >= 1; }, 10000));
    ASSERT_EQ(kestrune_client_join_channel(d, conv_), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_JOIN_CHANNEL) >= 2; }, 10000));
    open_info();
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_request_count == 2; }));
    app_frame(&app_);
    ASSERT_EQ(std::string((const char *)groupinfo_of(&app_)->groupinfo_requests[0].user_id.b, 16), user_id_of(c));
    EXPECT_TRUE(groupinfo_hit_find(&app_, "Approve", 1) != nullptr);
    /* Who asks is named, by the user name the server lists: the admin
     * knows nothing else of them. */
    char asks[GROUPINFO_REQUEST_TEXT_SIZE];
    groupinfo_request_text(&app_, 0, asks, sizeof asks);
    EXPECT_STREQ(asks, "userc");
    groupinfo_request_text(&app_, 1, asks, sizeof asks);
    EXPECT_STREQ(asks, "userd");
    groupinfo_request_text(&app_, 2, asks, sizeof asks);
    EXPECT_STREQ(asks, "");

    click_hit("Approve", 0);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_request_count, 0u) << "the list is gone for the frame";
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_requests_request, 0u);
    EXPECT_EQ((groupinfo_of(&app_)->groupinfo_lookup_request != 0 ? 1 : 0), 1) << "C's devices are looked up first";
    app_frame(&app_);
    EXPECT_NE(groupinfo_of(&app_)->groupinfo_requests_request, 0u) << "asked again";
    ASSERT_TRUE(pump_until([&] { return (groupinfo_of(&app_)->groupinfo_lookup_request != 0 ? 1 : 0) == 0; }));
    EXPECT_STREQ(app_.status_text, "Member added.");
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(c, conv_) >= 0; }));
    ASSERT_TRUE(pump_until([&] {
        (void)kestrune_client_request_sync(app_.client);
        return kestrune_client_conv_member_count(app_.client, conv_) == 2;
    }));
    ASSERT_EQ(kestrune_client_send_text(app_.client, conv_, "after approval"), 0);
    ASSERT_TRUE(pump_until([&] { return has_text(c, "after approval"); }, 20000)) << "C cannot read";

    /* C, now a member, is no longer among the requests (the server's
     * notice makes the screen ask again); D's row is found by id. */
    int row_c = -1, row_d = -1;
    const auto find_rows = [&] {
        row_c = row_d = -1;
        for (uint64_t i = 0; i < groupinfo_of(&app_)->groupinfo_request_count; i++) {
            const std::string id((const char *)groupinfo_of(&app_)->groupinfo_requests[i].user_id.b, 16);
            if (id == user_id_of(c)) row_c = (int)i;
            if (id == user_id_of(d)) row_d = (int)i;
        }
        return row_c < 0 && row_d >= 0;
    };
    EXPECT_TRUE(pump_until(find_rows)) << "an approved request is still listed";
    ASSERT_GE(row_d, 0);
    click_hit("Deny", row_d);
    ASSERT_TRUE(pump_until([&] { return srv_.received_count(WIRE_FRAME_DENY_JOIN_REQUEST) >= 1; }));
    const auto d_listed = [&] {
        for (uint64_t i = 0; i < groupinfo_of(&app_)->groupinfo_request_count; i++)
            if (std::string((const char *)groupinfo_of(&app_)->groupinfo_requests[i].user_id.b, 16) == user_id_of(d))
                return true;
        return false;
    };
    /* The list asked for after the denial came (its answer is taken by
     * the next frame's drain). */
    ASSERT_TRUE(pump_until([&] {
        const uint64_t asked = groupinfo_of(&app_)->groupinfo_requests_request;
        return asked != 0 && kestrune_client_request_waiting(app_.client, asked) == 0;
    }));
    app_frame(&app_);
    EXPECT_FALSE(d_listed());
    EXPECT_LT(kestrune_client_conv_kind(d, conv_), 0);
}

/* A join request made while the admin's group screen is open shows there:
 * the server's notice that the members changed has the list asked again. */
TEST_F(GroupInfoTest, AJoinRequestShowsWhileTheScreenIsOpen) {
    sign_up(false);
    kestrune_client *c = user("userc");
    ASSERT_NO_FATAL_FAILURE(own_public_channel(0x62));
    open_info();
    ASSERT_TRUE(pump_until([&] {
        const uint64_t asked = groupinfo_of(&app_)->groupinfo_requests_request;
        return asked != 0 && !kestrune_client_request_waiting(app_.client, asked);
    })) << "the first list came";
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_request_count, 0u);
    ASSERT_EQ(kestrune_client_join_channel(c, conv_), 0);
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_request_count == 1; }));
    EXPECT_EQ(std::string((const char *)groupinfo_of(&app_)->groupinfo_requests[0].user_id.b, 16), user_id_of(c));
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);
}

/* "30d": the heading waits ("Retention: …") through a reply about another
 * conversation, and shows the server's answer for this one. */
TEST_F(GroupInfoTest, RetentionWaitsForItsOwnReply) {
    sign_up(false);
    user("userb");
    make_group(nullptr, {"userb"});
    open_info();
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_retention_known == 1; }));
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_retention_days, 0u);

    srv_.hold_replies(WIRE_FRAME_REQUEST_VANISH_TIMER);
    srv_.hold_replies(WIRE_FRAME_SET_VANISH_TIMER);
    click_hit("30d");
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_retention_known, 0);
    /* The choice and the screen's new question both reach the server (a
     * post clears the client's held reply, so the stray one comes after). */
    ASSERT_TRUE(pump_until([&] {
        return srv_.received_count(WIRE_FRAME_SET_VANISH_TIMER) >= 1 &&
               srv_.received_count(WIRE_FRAME_REQUEST_VANISH_TIMER) >= 2;
    }));
    uint8_t other[16];
    fill_id(other, 0x90);
    srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_VANISH_TIMER,
              ts::Writer().put(17, other, 16).u32(43, 7).bytes());
    ASSERT_TRUE(pump_until([&] { return kestrune_client_vanish_timer_ready(app_.client) == 1; }));
    for (int i = 0; i < 3; i++)
        app_frame(&app_);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_retention_known, 0) << "another conversation's reply was taken";
    EXPECT_EQ(groupinfo_module.loading(&app_), 1) << "a capture would not wait for the retention";

    srv_.release_replies(WIRE_FRAME_REQUEST_VANISH_TIMER);
    srv_.release_replies(WIRE_FRAME_SET_VANISH_TIMER);
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_retention_known == 1; }));
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_retention_days, 30u);
    uint32_t sent = 0;
    ASSERT_TRUE(srv_.received(WIRE_FRAME_SET_VANISH_TIMER).back().frame.u32(43, &sent));
    EXPECT_EQ(sent, 30u);
}

/* The shown screen is offered each answer first: the chat's question
 * about the same group stays the chat's, and a timer nobody asked for
 * about the group (another device changed it) shows in the heading. */
TEST_F(GroupInfoTest, RetentionLeavesTheChatsAnswerAndTakesAnUnaskedOne) {
    sign_up(false);
    user("userb");
    make_group(nullptr, {"userb"});
    open_info();
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_retention_known == 1; }));
    ASSERT_EQ(kestrune_client_request_vanish_timer(app_.client, conv_), 0);
    chat_of(&app_)->vanish_request = kestrune_client_last_request(app_.client);
    chat_of(&app_)->vanish_known = 0;
    ASSERT_TRUE(pump_until([&] { return chat_of(&app_)->vanish_known == 1; })) << "the group's screen took it";
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);

    srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_VANISH_TIMER,
              ts::Writer().put(17, conv_, 16).u32(43, 90).bytes());
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_retention_days == 90; }));
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_retention_known, 1);
}

/* The server's mask 0x12: a click before the reply sends nothing; after
 * it "Moderators" sends 0x16 (the hidden bit 0x10 kept); "Sync members"
 * for the account admin. */
TEST_F(GroupInfoTest, AutoJoinActsOnlyOnAKnownMask) {
    sign_up(true);
    user("userb");
    /* A group takes the members it is given: no auto-join roles there. */
    make_group(nullptr, {"userb"});
    open_info();
    ASSERT_TRUE(pump_until([&] { return groupinfo_module.loading(&app_) == 0; }));
    app_frame(&app_);
    EXPECT_FALSE(drawn("Moderators"));
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_REQUEST_CONV_FLAGS), 0u);
    app_back(&app_);
    /* A channel does. */
    ASSERT_NO_FATAL_FAILURE(own_public_channel(0x72));
    ASSERT_EQ(kestrune_client_set_conv_flags(app_.client, conv_, 0x12), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_flags_ready(app_.client) == 1; }));

    srv_.hold_replies(WIRE_FRAME_REQUEST_CONV_FLAGS);
    open_info();
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_REQUEST_CONV_FLAGS) >= 1; }, 10000));
    const size_t sets = srv_.received_count(WIRE_FRAME_SET_CONV_FLAGS);
    click_hit("Moderators");
    click_hit("Admins");
    ASSERT_TRUE(frame_round_trip());
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_SET_CONV_FLAGS), sets) << "a click before the reply was sent";
    EXPECT_FALSE(drawn("Sync members"));
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_retention_known == 1; }));
    EXPECT_EQ(groupinfo_module.loading(&app_), 1) << "a capture would not wait for the auto-join roles";

    srv_.release_replies(WIRE_FRAME_REQUEST_CONV_FLAGS);
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_autojoin_known == 1; }));
    EXPECT_EQ(groupinfo_module.loading(&app_), 0);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_autojoin_mask, 0x12u);
    app_frame(&app_);
    EXPECT_TRUE(drawn("Sync members"));
    click_hit("Moderators");
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_SET_CONV_FLAGS) == sets + 1; }, 10000));
    uint32_t mask = 0;
    ASSERT_TRUE(srv_.received(WIRE_FRAME_SET_CONV_FLAGS).back().frame.u32(44, &mask));
    EXPECT_EQ(mask, 0x16u);
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_autojoin_known == 1; }));
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_autojoin_mask, 0x16u);

    /* Roles changed on the server: said here until a sync left the
     * channel matching them, then no more. */
    EXPECT_FALSE(groupinfo_roles_changed(&app_));
    srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_ROLES_CHANGED, ts::Writer().bytes());
    ASSERT_TRUE(pump_until([&] { return groupinfo_roles_changed(&app_); }));
    click_hit("Sync members");
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_sync_busy == 0; }));
    EXPECT_STREQ(app_.status_text, "0 role-holders to add.");
    ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_autojoin_known == 1; }));
    EXPECT_FALSE(groupinfo_roles_changed(&app_));
}

/* The channel's category and default flag, for an instance admin: "(none)"
 * without categories (and a click sends none), the last category back to
 * none, the default flag inverted; an instance member sees neither. */
TEST_F(GroupInfoTest, ChannelCategoryAndDefault) {
    sign_up(false);
    user("userb");
    make_group(nullptr, {"userb"});
    const auto publish = [&](uint8_t role, int categories, uint8_t category, uint32_t value) {
        instance_descriptor inst;
        memset(&inst, 0, sizeof inst);
        fill_id(inst.id.b, 0xa0);
        inst.role = role;
        snprintf(inst.name, sizeof inst.name, "Place");
        const char *names[] = {"News", "Talk"};
        for (int i = 0; i < categories; i++) {
            inst.category_index[i] = (uint8_t)i;
            snprintf(inst.category_name[i], sizeof inst.category_name[i], "%s", names[i]);
        }
        inst.category_count = categories;
        inst.channel_count = 1;
        memcpy(inst.channel_id[0], conv_, 16);
        inst.channel_category[0] = category;
        inst.channel_flags[0] = 0x5;
        inst.channel_value[0] = value;
        const uint32_t before = kestrune_client_directory_generation(app_.client);
        ASSERT_NO_FATAL_FAILURE(seed_directory({inst}));
        srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_DIRECTORY_CHANGED, ts::Bytes());
        app_.screen = SCREEN_ROSTER;
        ASSERT_TRUE(pump_until([&] {
            return kestrune_client_directory_generation(app_.client) != before && app_.instance_count == 1 &&
                   app_.instances[0].channel_category[0] == category && app_.instances[0].role == role;
        }));
        open_info();
    };
    const auto last_sent = [&] {
        const std::vector<ts::Received> got = srv_.received(WIRE_FRAME_SET_CHANNEL_CATEGORY);
        const ts::Item *it = got.back().frame.find(69);
        return it ? std::vector<int>(it->value.begin(), it->value.end()) : std::vector<int>();
    };

    publish(ROLE_ADMIN, 0, GROUPINFO_CATEGORY_NONE, 0);
    EXPECT_TRUE(drawn("Category: (none)"));
    EXPECT_TRUE(drawn("Default channel: off"));
    click_hit("Category: (none)");
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_SET_CHANNEL_CATEGORY) == 1; }, 10000));
    EXPECT_EQ(last_sent(), (std::vector<int>{255, 5, 0})) << "no categories: stays none";

    publish(ROLE_ADMIN, 2, 1, 1);
    EXPECT_TRUE(drawn("Category: Talk"));
    EXPECT_TRUE(drawn("Default channel: on"));
    click_hit("Category: Talk");
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_SET_CHANNEL_CATEGORY) == 2; }, 10000));
    EXPECT_EQ(last_sent(), (std::vector<int>{255, 5, 1})) << "the last category back to none";
    click_hit("Default channel: on");
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_SET_CHANNEL_CATEGORY) == 3; }, 10000));
    EXPECT_EQ(last_sent(), (std::vector<int>{1, 5, 0}));

    publish(ROLE_MEMBER, 2, 1, 1);
    EXPECT_FALSE(drawn("Category: Talk"));
    EXPECT_FALSE(drawn("Default channel: on"));
}

/* "Delete for everyone…" asks first (golden); with the client's queue full
 * "Delete" leaves the screen and the question up, and a confirmed "Leave
 * group…" the screen; queued, "Delete" goes home and the group is gone. */
TEST_F(GroupInfoTest, DeleteGoesHomeOnlyWhenQueued) {
    sign_up(false);
    user("userb");
    make_group(nullptr, {"userb"});
    open_info();
    ASSERT_TRUE(pump_until(
        [&] { return groupinfo_of(&app_)->groupinfo_retention_known && groupinfo_module.loading(&app_) == 0; }));
    settle();
    click_hit("Delete for everyone…");
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_confirm_delete, 1);
    settle();
    app_.list_scroll = app_.list_scroll_max;
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture_named();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "groupinfo_delete_confirm");
    al_destroy_bitmap(shot);

    /* With the server's acknowledgements held, texts stop going out once
     * 64 wait for theirs; the commands behind them fill the queue. */
    srv_.hold_replies(WIRE_FRAME_ENVELOPE);
    const groupinfo_hit *del = groupinfo_hit_find(&app_, "Delete", -1);
    ASSERT_NE(del, nullptr);
    const float dx = del->rect[0] + del->rect[2] / 2, dy = del->rect[1] + del->rect[3] / 2;
    const groupinfo_hit *leave = groupinfo_hit_find(&app_, GROUPINFO_LEAVE, -1);
    ASSERT_NE(leave, nullptr);
    const float lx = leave->rect[0] + leave->rect[2] / 2, ly = leave->rect[1] + leave->rect[3] / 2;
    /* Until a post, 100 ms after the last refusal, is still refused: the
     * worker no longer drains. */
    int posted = 0;
    for (int round = 0; round < 50; round++) {
        int now = 0;
        while (posted < 2000 && kestrune_client_send_text(app_.client, conv_, "filler") == 0) {
            posted++;
            now++;
        }
        if (round > 0 && now == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_LT(posted, 2000);
    click_at(dx, dy);
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);
    EXPECT_EQ(app_.conv_open, 1);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_confirm_delete, 1);
    /* "Leave group…" refused the same way stays too, and says so. */
    click_at(lx, ly);
    answer(1);
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);
    EXPECT_EQ(app_.conv_open, 1);
    EXPECT_STREQ(app_.status_text, "Not connected.");

    srv_.release_replies(WIRE_FRAME_ENVELOPE);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_request_vanish_timer(app_.client, conv_) == 0; }, 30000));
    click_hit("Delete");
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(app_.conv_open, 0);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_confirm_delete, 0);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_DELETE_CONV_FOR_ALL) >= 1; }, 10000));
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, conv_) < 0; }, 20000));
}

/* A narrow window: a row's buttons need more than 0.6 of the width and flow
 * below the name; a click on the name opens B's profile about this group. */
TEST_F(GroupInfoTest, NarrowRowsWrapAndNameOpensProfile) {
    sign_up(false, {"--winsize", "260x620"});
    kestrune_client *b = user("userb");
    make_group(nullptr, {"userb"});
    open_info();
    settle();
    const int row_b = row_of(user_id_of(b));
    app_.list_scroll = app_.list_scroll_max;
    app_frame(&app_);
    const groupinfo_hit *name = groupinfo_hit_find(&app_, GROUPINFO_HIT_NAME, row_b);
    const groupinfo_hit *unmute = groupinfo_hit_find(&app_, GROUPINFO_MUTE, row_b);
    const groupinfo_hit *role = groupinfo_hit_find(&app_, "Make mod", row_b);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(unmute, nullptr);
    ASSERT_NE(role, nullptr);
    const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
    ui_column col;
    ui_column_begin(&col, &m, 0);
    EXPECT_EQ(name->rect[2], col.w) << "the name gets the whole width";
    EXPECT_FLOAT_EQ(unmute->rect[1], name->rect[1] + name->rect[3] + m.button_gap);
    EXPECT_EQ(unmute->rect[0], col.x) << "the buttons start at the column's edge";
    EXPECT_FLOAT_EQ(unmute->rect[3], m.button_h);
    EXPECT_GT(role->rect[1], unmute->rect[1]) << "three buttons do not fit one line of 260 pixels";

    click_hit(GROUPINFO_HIT_NAME, row_b);
    EXPECT_EQ(app_.screen, SCREEN_PROFILE);
    EXPECT_EQ(std::string((const char *)profile_of(&app_)->profile_user.b, 16), user_id_of(b));
    EXPECT_EQ(profile_of(&app_)->profile_has_conv, 1);
    EXPECT_TRUE(profile_of(&app_)->profile_conv.is(conv_));
}

/* Typed keys go to the add field, or to the rename field once clicked;
 * Enter adds C and renames the group for B; leaving goes home. The name to add is taken as
 * the sign-in takes it: blanks around dropped, capitals lowered, blanks
 * alone no name. */
TEST_F(GroupInfoTest, TypingAddsAndRenames) {
    sign_up(false);
    kestrune_client *b = user("userb");
    user("userc");
    make_group(nullptr, {"userb"});
    open_info();
    const struct {
        const char *typed;
        const char *status;
    } refused[] = {
        {"   ", "Enter a username to add."},
        {" UserA ", "You are already in the group."},
    };
    for (const auto &r : refused) {
        key(ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL);
        type(r.typed);
        key(ALLEGRO_KEY_ENTER, '\r');
        EXPECT_STREQ(app_.status_text, r.status) << "[" << r.typed << "]";
        EXPECT_EQ(groupinfo_of(&app_)->groupinfo_lookup_request, 0u) << "[" << r.typed << "]";
    }
    key(ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL);
    type(" UserC ");
    EXPECT_STREQ(text_line_str(&groupinfo_of(&app_)->groupinfo_add_line), " UserC ");
    key(ALLEGRO_KEY_ENTER, '\r');
    EXPECT_EQ((groupinfo_of(&app_)->groupinfo_lookup_request != 0 ? 1 : 0), 1);
    ASSERT_TRUE(pump_until([&] { return (groupinfo_of(&app_)->groupinfo_lookup_request != 0 ? 1 : 0) == 0; }));
    EXPECT_STREQ(app_.status_text, "Member added.");
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv_) == 3; }));

    click_hit(GROUPINFO_HIT_RENAME_FIELD);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_rename_line.focused, 1);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_add_line.focused, 0);
    /* Editing habits: Ctrl+Backspace takes a word, Ctrl+A selects all and
     * typing replaces it. */
    type("Old Team");
    key(ALLEGRO_KEY_BACKSPACE, 8, ALLEGRO_KEYMOD_CTRL);
    EXPECT_STREQ(text_line_str(&groupinfo_of(&app_)->groupinfo_rename_line), "Old ");
    key(ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_rename_line.selected, 1);
    type("Crew");
    EXPECT_STREQ(text_line_str(&groupinfo_of(&app_)->groupinfo_rename_line), "Crew");
    EXPECT_STREQ(text_line_str(&groupinfo_of(&app_)->groupinfo_add_line), "");
    key(ALLEGRO_KEY_ENTER, '\r');
    EXPECT_STREQ(app_.status_text, "Renamed — it updates on the next sync.");
    ASSERT_TRUE(pump_until([&] {
        char title[64];
        return kestrune_client_conv_group_title(b, conv_, title, sizeof title) == 1 && strcmp(title, "Crew") == 0;
    }));

    /* Leaving: what the screen said about the group does not follow the
     * user home. */
    ASSERT_STREQ(app_.status_text, "Renamed — it updates on the next sync.");
    click_hit(GROUPINFO_LEAVE);
    answer(1);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(app_.conv_open, 0);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "");
}

/* What the screen says fades, and does not follow the user back into the
 * chat: a name nobody has, a refused rename, and an answer that comes in
 * once the user has gone back. */
TEST_F(GroupInfoTest, OutcomesStayOnTheScreen) {
    sign_up(false);
    user("userb");
    make_group(nullptr, {"userb"});
    const auto look_up = [&](const char *name) {
        type(name);
        key(ALLEGRO_KEY_ENTER, '\r');
        ASSERT_NE(groupinfo_of(&app_)->groupinfo_lookup_request, 0u);
    };
    const auto answered = [&] {
        ASSERT_TRUE(pump_until([&] { return groupinfo_of(&app_)->groupinfo_lookup_request == 0; }));
    };
    const auto back_to_chat = [&] {
        key(ALLEGRO_KEY_ESCAPE, 27);
        app_frame(&app_);
        ASSERT_EQ(app_.screen, SCREEN_CHAT);
    };
    open_info();
    look_up("nobody");
    answered();
    EXPECT_STREQ(app_.status_text, "No such user: nobody");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    expect_notice_fades("No such user: nobody");

    const struct {
        const char *what;
        std::function<void()> act;
        const char *says;
    } cases[] = {
        {"unknown name",
         [&] {
             look_up("nobody");
             answered();
         },
         "No such user: nobody"},
        {"empty rename",
         [&] {
             click_hit(GROUPINFO_HIT_RENAME_FIELD);
             key(ALLEGRO_KEY_ENTER, '\r');
         },
         "Enter a new name."},
    };
    for (const auto &c : cases) {
        open_info();
        c.act();
        app_frame(&app_); /* seen on the group screen */
        EXPECT_STREQ(app_.status_text, c.says) << c.what;
        back_to_chat();
        EXPECT_STREQ(app_.status_text, "") << c.what;
    }

    /* Gone back before the answer: it shows in the chat, then fades. */
    open_info();
    look_up("nobody");
    back_to_chat();
    answered();
    EXPECT_STREQ(app_.status_text, "No such user: nobody");
    expect_notice_fades("No such user: nobody");
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
}

}  // namespace
}  // namespace screenstest
