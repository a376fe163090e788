/* The instances sidebar and the home screen's instance view against the
 * protocol test server: instances seeded into the server's directory (the
 * server adds none by itself), the window's own channels listed in them,
 * the pointer driven through the real event step, the clock pinned. */
#include <math.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "crypto_core.h"
#include "home_screen.h"
#include "idlist.h"
#include "instmanage.h"
#include "invite_link.h"
#include "joininst.h"
#include "record_codec.h"
#include "sidebar.h"
#include "signin_support.h"
#include "wire_codec.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

// Runs the command through the shell and returns what it printed to standard output, with the
// trailing line ends cut so that it can be compared with a link directly. The exit status is
// dropped, so callers judge a command by its output alone. A pipe that cannot be opened gives
// "<not run>", which equals no link.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "<not run>";
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The shell's own "command -v" prints where it finds the tool and prints nothing when there is
// none, so empty output means the tool is missing.
bool have_tool(const char *name) { return run(std::string("command -v ") + name + " 2>/dev/null") != ""; }

// The descriptor is cleared first, so it starts without channels, categories or a picture, and the
// name always ends in a zero byte. Instances of one list need different values of first, because
// the window tells them apart by id.
instance_descriptor make_instance(uint8_t first, const char *name, uint8_t flags = 0, uint8_t role = 0) {
    instance_descriptor d;
    memset(&d, 0, sizeof d);
    fill_id(d.id.b, first);
    d.flags = flags;
    d.role = role;
    snprintf(d.name, sizeof d.name, "%s", name);
    return d;
}

// Appends a category whose index is its place in the order of the calls: the first is 0, the
// second 1. add_channel refers to that number, and so does the bit in category_collapsed. The
// caller keeps the number of categories within the descriptor's arrays.
void add_category(instance_descriptor *d, const char *name) {
    const int i = d->category_count++;
    d->category_index[i] = (uint8_t)i;
    snprintf(d->category_name[i], sizeof d->category_name[i], "%s", name);
}

// Appends a channel, its position being the number of channels added before it. The category is
// the index given by add_category, or CATEGORY_NONE for a channel that stands above the headers.
// The caller keeps the number of channels within the arrays.
void add_channel(instance_descriptor *d, const uint8_t conv[16], uint8_t category) {
    const int i = d->channel_count++;
    memcpy(d->channel_id[i], conv, 16);
    d->channel_category[i] = category;
    d->channel_position[i] = (uint8_t)i;
}

// The tests sign up, create the channels they need, then publish instances that name those
// channels by id, and finally click on places computed from the layout helpers. Those helpers
// repeat the sidebar's measures by hand, so a change of its spacing has to be made here too, or
// the clicks land elsewhere.
class SidebarTest : public SigninTest {
protected:
    // A failed ASSERT in here returns from this helper only; the calling test runs on, already
    // marked as failed. The same holds for publish and make_channel.
    void sign_up(std::vector<std::string> args = {}) {
        start_on_server(args);
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
    }

    /* The directory the server hands out from now on, announced to the
     * window; returns once the window holds it. */
    void publish(const std::vector<instance_descriptor> &list) {
        // Taken before the server is touched. Read after the push, it could already be the new
        // generation, and the wait below would then never see a change.
        const uint32_t before = kestrune_client_directory_generation(app_.client);
        ASSERT_NO_FATAL_FAILURE(seed_directory(list));
        srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_DIRECTORY_CHANGED, ts::Bytes());
        // Both conditions are needed. The count alone says nothing when a list is replaced by one
        // of the same length, as in the goldens, where three instances follow three; the
        // generation alone tells of the client's directory but not of the list the window holds.
        ASSERT_TRUE(pump_until([&] {
            return kestrune_client_directory_generation(app_.client) != before && app_.instance_count == list.size();
        }));
    }

    /* A channel of the window's own, named. */
    void make_channel(uint8_t first, const char *name, uint8_t out[16]) {
        fill_id(out, first);
        uint8_t key[32];
        memset(key, first, sizeof key);
        ASSERT_EQ(kestrune_client_create_channel(app_.client, out, key, 0, nullptr, 0, nullptr), 0);
        ASSERT_EQ(kestrune_client_rename_conv(app_.client, out, name), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, out) >= 0; }));
    }

    float s() const { return app_.ui_scale; }
    float lh() const { return (float)al_get_font_line_height(app_.fonts.font); }
    // The middle of a tile: a margin of 8 and half of the tile's 40, both scaled.
    float tile_x() const { return 8 * s() + 20 * s(); }
    // The middle of a tile counted down the bar, with any negative index meaning Home. At scale 1,
    // Home lies 24 below the top of the list, instance 0 lies 80 below it and instance 1 lies 128
    // below it, each further one 48 lower.
    float tile_y(int index) const {
        return index < 0 ? roster_of(&app_)->roster_list_top + 4 * s() + 20 * s()
                         : roster_of(&app_)->roster_list_top + 60 * s() + (float)index * 48 * s() + 20 * s();
    }
    // The left edge of the list once the sidebar is shown: the margin of 16 plus the bar's width
    // of 52, the same width the selection test expects of sidebar_width. Without instances the bar
    // takes no room and this value does not apply.
    float list_x() const { return 16 * s() + 52 * s(); }
    float text_w(const char *text) const { return (float)q_gui_text_width(app_.fonts.font, text); }

    void move_to(float x, float y) { send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display)); }
    // Press and release are both sent before the one frame is run, so the effect of the click can
    // be read as soon as this returns. The pointer is moved there first, so that the press finds
    // it already over its target.
    void click_at(float x, float y, unsigned button = 1) {
        move_to(x, y);
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, button, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, button, app_.display));
        app_frame(&app_);
    }
    // The bottom left corner, left of the tiles' margin, so that no tile is hovered and no tooltip
    // appears in a picture.
    void park_pointer() { move_to(2, (float)app_.display_h - 2); }

    std::string mute_path() const { return std::string(app_.account_dir) + "/instmute"; }
    std::vector<std::vector<uint8_t>> mute_file() {
        uint8_t ids[64][16];
        // Room for 64 ids, twice what the window keeps, so that a file with too many entries shows
        // up as a wrong size instead of being cut to the right one.
        const size_t n = idlist_read(mute_path().c_str(), ids, 64);
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < n; i++)
            out.emplace_back(ids[i], ids[i] + 16);
        return out;
    }

    // Clears what would vary between runs or come from earlier steps, namely the name field, the
    // status line and the hover, before the picture is taken. What the test itself set up is left
    // alone. The captured bitmap belongs to this function, which destroys it after the comparison.
    void expect_golden(const std::string &name) {
        q_gui_textarea_set_text(app_.gui, roster_of(&app_)->roster_name_field, "");
        status_set(&app_, STATUS_INFO, "");
        park_pointer();
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        expect_screen_golden(shot, name);
        al_destroy_bitmap(shot);
    }
};

/* Every answer of the server to each kind of instance request, forced at
 * the server: the message, its kind, and what the answer leaves behind. */
TEST_F(SidebarTest, EveryInstanceAnswerIsReported) {
    sign_up();
    const instance_descriptor inst = make_instance(0x10, "Alpha", 0, 1);
    publish({inst});
    uint8_t token[16];
    fill_id(token, 0xc0);
    // One row for each kind of request: the frame type whose reply is forced at the server, and
    // the text shown for a code that has no text of its own.
    struct request_kind {
        int request;
        uint8_t type;
        const char *other;
    };
    const request_kind kinds[] = {
        {INSTANCE_REQUEST_JOIN, 47, "Join failed."},
        {INSTANCE_REQUEST_INVITE, 49, "Could not create the invite."},
        {INSTANCE_REQUEST_LEAVE, 48, "Could not leave."},
        {INSTANCE_REQUEST_MANAGE, 55, "Not allowed."},
    };
    // Indexed by the server's code and shared by the four kinds of request. Entry 0 is empty
    // because success takes its text from done.
    const char *common[] = {
        nullptr,        "Unknown invite.", "Not allowed.", "That invite has expired.", "That invite has no uses left.",
        "No room left."};
    // Indexed by the request constant itself, so the order has to match the values of the
    // INSTANCE_REQUEST constants. The invite has no text because its success opens the card
    // instead.
    const char *done[] = {"Joined — it appears in the bar.", nullptr, "Left the instance.", "Done."};
    for (const request_kind &k : kinds) {
        // 0 is success, 1 to 5 have a text in common, and 9 stands for a code the window does not
        // know. A leave answered with 3 gives "That invite has expired.", one answered with 9
        // gives "Could not leave."
        for (int code : {0, 1, 2, 3, 4, 5, 9}) {
            SCOPED_TRACE(::testing::Message() << "request " << k.request << " code " << code);
            // The reply carries the code and the instance id, and for an invite also the token
            // from which the link is made.
            ts::Writer reply;
            reply.u8(68, (uint8_t)code).put(56, inst.id.b, 16);
            if (k.request == INSTANCE_REQUEST_INVITE) reply.put(63, token, 16);
            srv_.set_reply(k.type, 167, reply.bytes());
            // The status text and the refresh mark are reset in every round, so that what is
            // checked afterwards comes from this answer and not from the one before.
            status_set(&app_, STATUS_INFO, "");
            instmanage_of(&app_)->instmanage_refresh = 0;
            // A join starts on its own screen, so that the check below can tell a success, which
            // moves on to the roster, from a failure, which stays.
            app_.screen = k.request == INSTANCE_REQUEST_JOIN ? SCREEN_JOININST : SCREEN_ROSTER;
            /* Whether the request is still awaited, as its screen keeps it. */
            std::function<bool()> waiting;
            switch (k.request) {
                case INSTANCE_REQUEST_JOIN:
                    ASSERT_EQ(kestrune_client_join_instance(app_.client, token), 0);
                    // The client is called directly here, without the screen's button, so the test
                    // notes the request number where the screen would. Without it the answer would
                    // belong to nobody. The invite and the manage request do the same, while
                    // sidebar_leave keeps its own.
                    joininst_of(&app_)->joininst_request = kestrune_client_last_request(app_.client);
                    waiting = [&] { return joininst_of(&app_)->joininst_request != 0; };
                    break;
                case INSTANCE_REQUEST_INVITE:
                    roster_of(&app_)->invite_state = INVITE_STATE_CREATING;
                    ASSERT_EQ(kestrune_client_create_invite(app_.client, inst.id.b, 0, 0), 0);
                    roster_of(&app_)->invite_request = kestrune_client_last_request(app_.client);
                    waiting = [&] { return roster_of(&app_)->invite_state == INVITE_STATE_CREATING; };
                    break;
                case INSTANCE_REQUEST_LEAVE:
                    ASSERT_EQ(sidebar_leave(&app_, inst.id), 0);
                    waiting = [&] { return roster_of(&app_)->leave_pending != 0; };
                    break;
                default:
                    // The role change names the signed-in user and the role 0; what is asked for
                    // does not matter, since the server's answer is forced.
                    ASSERT_EQ(kestrune_client_instance_set_member_role(app_.client, inst.id.b, app_.own_user_id.b, 0),
                              0);
                    instmanage_of(&app_)->instmanage_request = kestrune_client_last_request(app_.client);
                    waiting = [&] { return instmanage_of(&app_)->instmanage_request != 0; };
                    break;
            }
            ASSERT_TRUE(pump_until([&] { return !waiting(); }));
            const char *want = code == 0 ? done[k.request] : code <= 5 ? common[code] : k.other;
            // A created invite is reported by the card and not by the status line, which stays
            // empty. The link is rebuilt from the server's address, its port and the token of the
            // reply. The state then goes back to none, so that the card does not stay open over
            // the next rounds.
            if (k.request == INSTANCE_REQUEST_INVITE && code == 0) {
                EXPECT_EQ(roster_of(&app_)->invite_state, INVITE_STATE_SHOWN);
                char link[INVITE_LINK_SIZE];
                ASSERT_EQ(
                    invite_link_format("127.0.0.1", std::to_string(srv_.port()).c_str(), token, link, sizeof link), 0);
                EXPECT_STREQ(roster_of(&app_)->invite_link, link);
                EXPECT_STREQ(app_.status_text, "");
                roster_of(&app_)->invite_state = INVITE_STATE_NONE;
                continue;
            }
            EXPECT_STREQ(app_.status_text, want);
            EXPECT_EQ(app_.status_kind, code == 0 ? STATUS_SUCCESS : STATUS_ERROR);
            if (k.request == INSTANCE_REQUEST_JOIN) {
                EXPECT_EQ(app_.screen, code == 0 ? SCREEN_ROSTER : SCREEN_JOININST);
            }
            if (k.request == INSTANCE_REQUEST_MANAGE) {
                // Only a change that succeeded asks for the member data to be loaded again; a
                // refused one leaves the mark at 0.
                EXPECT_EQ(instmanage_of(&app_)->instmanage_refresh, code == 0 ? 1 : 0);
            }
        }
    }
    /* A created invite without its token is a failure, not an empty link. */
    srv_.set_reply(49, 167, ts::Writer().u8(68, 0).put(56, inst.id.b, 16).bytes());
    roster_of(&app_)->invite_state = INVITE_STATE_CREATING;
    ASSERT_EQ(kestrune_client_create_invite(app_.client, inst.id.b, 0, 0), 0);
    roster_of(&app_)->invite_request = kestrune_client_last_request(app_.client);
    ASSERT_TRUE(pump_until([&] { return roster_of(&app_)->invite_state != INVITE_STATE_CREATING; }));
    EXPECT_EQ(roster_of(&app_)->invite_state, INVITE_STATE_NONE);
    EXPECT_STREQ(app_.status_text, "Could not create the invite.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
}

/* An answer that never came (its request could not go out) ends the wait
 * with the request's own failure, not with the text of a server code; an
 * instance result nobody awaits is left to the others, also while an
 * invite or a leave waits for its own. */
TEST(SidebarAnswers, UnsentRequestEndsWithItsOwnFailure) {
    // No window, client or server is involved: the context is zeroed and only the request numbers
    // are set, so instance_result_take is tested by itself.
    app_ctx app;
    memset(&app, 0, sizeof app);
    joininst_of(&app)->joininst_request = 7;
    instmanage_of(&app)->instmanage_request = 8;
    const std::pair<uint64_t, const char *> cases[] = {{7, "Join failed."}, {8, "Not allowed."}};
    for (const auto &c : cases) {
        kc_event ev{};
        ev.request = c.first;
        ev.kind = KC_EVENT_INSTANCE_RESULT;
        ev.result = KC_RESULT_NOT_SENT;
        // 1 means the event was taken as somebody's answer, 0 that it was left for others. Request
        // 7 ends the join and 8 the manage request, each with the text of its own row.
        EXPECT_EQ(instance_result_take(&app, &ev), 1) << c.first;
        EXPECT_STREQ(app.status_text, c.second);
        EXPECT_EQ(app.status_kind, STATUS_ERROR);
    }
    EXPECT_EQ(joininst_of(&app)->joininst_request, 0u);
    EXPECT_EQ(instmanage_of(&app)->instmanage_request, 0u);
    kc_event other{};
    other.request = 9;
    other.kind = KC_EVENT_INSTANCE_RESULT;
    EXPECT_EQ(instance_result_take(&app, &other), 0);
    /* Nor is it the invite's or the leave's while those wait for theirs. */
    roster_of(&app)->invite_state = INVITE_STATE_CREATING;
    roster_of(&app)->invite_request = 10;
    roster_of(&app)->leave_pending = 1;
    roster_of(&app)->leave_request = 11;
    // Request 9 matches neither 10 nor 11. Both waits have to go on, for a wait ended by a
    // stranger's answer would report a result that never came.
    EXPECT_EQ(instance_result_take(&app, &other), 0);
    EXPECT_EQ(roster_of(&app)->invite_state, INVITE_STATE_CREATING);
    EXPECT_EQ(roster_of(&app)->leave_pending, 1);
    // This context has no fixture to tear it down, so the screen states used above are released
    // here.
    app_screen_states_free(&app);
}

TEST(SidebarTexts, BadgeCountsAndFooterActions) {
    // 99 is the last number written out and 100 the first shown as "99+". The largest value does
    // not fit a signed 32-bit integer, so a signed comparison would take it for a negative count.
    const std::pair<uint32_t, const char *> counts[] = {{1, "1"}, {99, "99"}, {100, "99+"}, {4000000000u, "99+"}};
    for (const auto &c : counts) {
        char text[8];
        sidebar_count_text(c.first, text);
        EXPECT_STREQ(text, c.second) << c.first;
    }
    struct footer_case {
        uint8_t flags, role, own_role;
        int actions;
    };
    const int all = ROSTER_FOOTER_INVITE | ROSTER_FOOTER_MANAGE | ROSTER_FOOTER_LEAVE;
    // The rows show the rules. Flag 1 keeps invites to those with a role in the instance and to
    // server admins. Flag 2 takes Leave away. Manage needs role 1 or a server admin, so role 2 may
    // invite under flag 1 but not manage. With both flags and no role nothing is left.
    const footer_case cases[] = {
        {0, 0, 0, ROSTER_FOOTER_INVITE | ROSTER_FOOTER_LEAVE},
        {1, 0, 0, ROSTER_FOOTER_LEAVE},                        /* invites by staff only */
        {1, 2, 0, ROSTER_FOOTER_INVITE | ROSTER_FOOTER_LEAVE}, /* a moderator invites, does not manage */
        {1, 1, 0, all},
        {1, 0, 1, all}, /* a server admin */
        {2, 0, 0, ROSTER_FOOTER_INVITE},
        {3, 0, 0, 0},
        {3, 1, 0, ROSTER_FOOTER_INVITE | ROSTER_FOOTER_MANAGE},
    };
    for (const footer_case &c : cases) {
        instance_descriptor d = make_instance(1, "X", c.flags, c.role);
        EXPECT_EQ(roster_footer_actions(&d, c.own_role), c.actions)
            << "flags " << (int)c.flags << " role " << (int)c.role << " own " << (int)c.own_role;
    }
    // Without a selected instance there is no footer, not even for a server admin.
    EXPECT_EQ(roster_footer_actions(nullptr, 1), 0);
}

/* Without instances there is no sidebar; with them the selection follows
 * the instance's id through reloads and falls back to Home once it is
 * gone. */
TEST_F(SidebarTest, SelectionFollowsTheInstanceAndFallsBackHome) {
    sign_up();
    // Waits for the first directory to arrive, so that the count of 0 below is the server's answer
    // and not merely the state before it.
    ASSERT_TRUE(pump_until([&] { return kestrune_client_directory_generation(app_.client) > 0; }));
    app_frame(&app_);
    EXPECT_EQ(app_.instance_count, 0u);
    EXPECT_EQ(sidebar_width(&app_), 0.0f);
    EXPECT_EQ(current_instance(&app_), nullptr);
    EXPECT_EQ(app_.instance_selected, -1);

    const instance_descriptor a = make_instance(0x10, "Alpha"), b = make_instance(0x20, "Beta"),
                              c = make_instance(0x30, "Gamma");
    publish({a, b});
    EXPECT_EQ(sidebar_width(&app_), 52 * s());
    click_at(tile_x(), tile_y(1));
    ASSERT_EQ(app_.instance_selected, 1);
    ASSERT_NE(current_instance(&app_), nullptr);
    EXPECT_STREQ(current_instance(&app_)->name, "Beta");
    // 5 sets the bits of categories 0 and 2. It serves as a mark: it has to survive a reload that
    // keeps the instance and be cleared by one that drops it.
    roster_of(&app_)->category_collapsed = 5;

    // Gamma now comes first, so Beta moves from place 1 to place 2. A selection kept by place
    // would show Alpha here.
    publish({c, a, b});
    EXPECT_EQ(app_.instance_selected, 2);
    EXPECT_STREQ(current_instance(&app_)->name, "Beta");
    EXPECT_EQ(roster_of(&app_)->category_collapsed, 5u);

    // Beta is gone from the list. The collapsed bits go with it, since they count categories of
    // that one instance and would otherwise fold those of the next.
    publish({c, a});
    EXPECT_EQ(app_.instance_selected, -1);
    EXPECT_EQ(current_instance(&app_), nullptr);
    EXPECT_EQ(roster_of(&app_)->category_collapsed, 0u);

    /* Home by its tile. */
    click_at(tile_x(), tile_y(0));
    ASSERT_EQ(app_.instance_selected, 0);
    click_at(tile_x(), tile_y(-1));
    EXPECT_EQ(app_.instance_selected, -1);
}

/* A right click mutes and unmutes, written at once to "instmute" (gone
 * with the last); with 32 muted a 33rd is not added but the file is
 * written again. */
TEST_F(SidebarTest, RightClickMutesAndTheListIsWritten) {
    sign_up();
    const instance_descriptor a = make_instance(0x10, "Alpha");
    publish({a});
    const std::vector<uint8_t> a_id(a.id.b, a.id.b + 16);
    click_at(tile_x(), tile_y(0), 2);
    EXPECT_EQ(app_.instance_selected, -1) << "a right click selects nothing";
    ASSERT_EQ(roster_of(&app_)->muted_count, 1);
    EXPECT_EQ(sidebar_is_muted(&app_, a.id), 1);
    EXPECT_EQ(mute_file(), std::vector<std::vector<uint8_t>>{a_id});

    click_at(tile_x(), tile_y(0), 2);
    EXPECT_EQ(roster_of(&app_)->muted_count, 0);
    struct stat st;
    EXPECT_NE(stat(mute_path().c_str(), &st), 0) << "the last unmute deletes the file";

    // Fills the list in memory with the ids from 0x80 upwards, none of them Alpha's. The file was
    // deleted by the unmute above, so finding all the entries in it afterwards proves that the
    // refused click wrote it.
    for (int i = 0; i < APP_MUTED_MAX; i++)
        fill_id(roster_of(&app_)->muted_instances[i], (uint8_t)(0x80 + i));
    roster_of(&app_)->muted_count = APP_MUTED_MAX;
    click_at(tile_x(), tile_y(0), 2);
    EXPECT_EQ(roster_of(&app_)->muted_count, APP_MUTED_MAX);
    EXPECT_EQ(sidebar_is_muted(&app_, a.id), 0);
    const auto written = mute_file();
    ASSERT_EQ(written.size(), (size_t)APP_MUTED_MAX) << "the file is rewritten";
    EXPECT_EQ(written[0][0], 0x80);
}

/* A long press on a tile selects nothing; a click does. */
TEST_F(SidebarTest, LongPressSelectsNoTile) {
    sign_up();
    publish({make_instance(0x10, "Alpha")});
    const float x = tile_x(), y = tile_y(0);
    move_to(x, y);
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
    app_frame(&app_);
    // Puts the clock just past the long press while the button is still down. The timer event that
    // follows gives the window an occasion to notice the time before the release arrives.
    q_gui_clock_pin(kTestNow + APP_LONG_PRESS + 0.05);
    send(ALLEGRO_EVENT{ALLEGRO_EVENT_TIMER});
    app_frame(&app_);
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
    app_frame(&app_);
    app_frame(&app_);
    EXPECT_EQ(app_.instance_selected, -1);
    EXPECT_EQ(app_.long_press_done, 0);

    // The same spot with a plain click, which shows that the mark of the long press does not
    // swallow the next click.
    click_at(x, y);
    EXPECT_EQ(app_.instance_selected, 0);
}

/* The tooltip shows once a tile was hovered for more than a quarter of a
 * second, with the muted note. */
TEST_F(SidebarTest, TooltipAfterAQuarterSecond) {
    sign_up();
    publish({make_instance(0x10, "Alpha")});
    park_pointer();
    app_frame(&app_);
    const double t0 = kTestNow + 10;
    q_gui_clock_pin(t0);
    move_to(tile_x(), tile_y(0));
    // The text is emptied by hand before the wait, so that any text found later was written by a
    // frame after this point.
    roster_of(&app_)->tooltip_text[0] = 0;
    app_frame(&app_);
    // 0.2 seconds is still under the quarter of a second, 0.3 further down is over it. The hover
    // itself began with the frame at t0.
    q_gui_clock_pin(t0 + 0.2);
    app_frame(&app_);
    EXPECT_STREQ(roster_of(&app_)->tooltip_text, "");
    q_gui_clock_pin(t0 + 0.3);
    app_frame(&app_);
    EXPECT_STREQ(roster_of(&app_)->tooltip_text, "Alpha");

    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, tile_x(), tile_y(0), 2, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, tile_x(), tile_y(0), 2, app_.display));
    app_frame(&app_);
    app_frame(&app_);
    EXPECT_STREQ(roster_of(&app_)->tooltip_text, "Alpha (muted — right-click)");

    // The hover over Home begins at t0 + 0.3, where the clock still stands. At t0 + 0.4 it is 0.1
    // seconds old and shows nothing, at t0 + 0.6 it is 0.3 seconds old and shows the name. A wait
    // carried over from the first tile would already show it at t0 + 0.4.
    move_to(tile_x(), tile_y(-1));
    app_frame(&app_);
    q_gui_clock_pin(t0 + 0.4);
    roster_of(&app_)->tooltip_text[0] = 0;
    app_frame(&app_);
    EXPECT_STREQ(roster_of(&app_)->tooltip_text, "") << "a new hover waits again";
    q_gui_clock_pin(t0 + 0.6);
    app_frame(&app_);
    EXPECT_STREQ(roster_of(&app_)->tooltip_text, "Home");
}

/* An instance's channels under their categories: a header click collapses
 * its category, uncategorised channels never collapse, and a channel row
 * opens its chat. Then Leave asks for Confirm, and Confirm leaves. */
TEST_F(SidebarTest, CategoriesCollapseAndLeaveIsConfirmed) {
    sign_up();
    uint8_t lobby[16], news[16], chess[16];
    make_channel(0x40, "Lobby", lobby);
    make_channel(0x50, "News", news);
    make_channel(0x60, "Chess", chess);
    instance_descriptor inst = make_instance(0x10, "Alpha");
    add_category(&inst, "General");
    add_category(&inst, "Games");
    add_channel(&inst, lobby, CATEGORY_NONE);
    add_channel(&inst, news, 0);
    add_channel(&inst, chess, 1);
    publish({inst});
    click_at(tile_x(), tile_y(0));
    ASSERT_EQ(app_.instance_selected, 0);
    // A channel row is two lines of text and 16 pixels high, with 4 pixels below it.
    const float rh = 2 * lh() + 16, top = roster_of(&app_)->roster_list_top;
    /* Lobby, "General", News, "Games", Chess. */
    const float general_y = top + rh + 4;
    // Category 0 owns bit 0, so its header sets the value to 1, and a second click at the same
    // place clears it. The header does not move, since only what lies below it folds.
    click_at(list_x() + 20, general_y + 4);
    EXPECT_EQ(roster_of(&app_)->category_collapsed, 1u);
    click_at(list_x() + 20, general_y + 4);
    EXPECT_EQ(roster_of(&app_)->category_collapsed, 0u);

    // Marks every possible category as collapsed. Lobby belongs to none, so its row still stands
    // at the top of the list and takes the click.
    roster_of(&app_)->category_collapsed = 0xffffffffu;
    click_at(list_x() + 200 * s(), top + rh / 2);
    ASSERT_EQ(app_.screen, SCREEN_CHAT) << "the uncategorised channel stays listed";
    EXPECT_TRUE(app_.open_conv.is(lobby));
    app_.conv_open = 0;
    app_.screen = SCREEN_ROSTER;
    roster_of(&app_)->category_collapsed = 0;

    /* The footer below "Browse channels…": Invite…, Manage… when the user
     * administers (the server's first account does), Leave instance…. */
    const float browse_top = top + 3 * (rh + 4) + 2 * (lh() + 8);
    const float footer_y = browse_top + 72 * s() + 20 * s();
    // Steps over the first button, which is as wide as its text plus 28, and the gap of 8, then
    // goes 10 pixels into the next one. Manage, where it is shown, stands between the two and is
    // stepped over in the same way.
    float leave_x = list_x() + text_w("Invite…") + 28 * s() + 8 * s() + 10;
    if (roster_footer_actions(current_instance(&app_), app_.own_role) & ROSTER_FOOTER_MANAGE)
        leave_x += text_w("Manage…") + 28 * s() + 8 * s();
    click_at(leave_x, footer_y);
    ASSERT_EQ(roster_of(&app_)->leave_confirm, 1);
    // Once Leave was clicked, Confirm stands in its place and Cancel to the right of it. That is
    // why the two later clicks on the same spot mean Leave and then Confirm.
    click_at(leave_x + text_w("Confirm") + 28 * s() + 8 * s() + 10, footer_y);
    EXPECT_EQ(roster_of(&app_)->leave_confirm, 0) << "Cancel";
    EXPECT_EQ(roster_of(&app_)->leave_pending, 0);
    click_at(leave_x, footer_y);
    click_at(leave_x, footer_y);
    EXPECT_EQ(roster_of(&app_)->leave_confirm, 0);
    ASSERT_TRUE(pump_until([&] { return roster_of(&app_)->leave_pending == 0; }));
    EXPECT_STREQ(app_.status_text, "Left the instance.");
    EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
    ASSERT_FALSE(srv_.received(WIRE_FRAME_LEAVE_INSTANCE).empty());
}

/* An instance is "none" only when its whole id is zero: one whose id
 * merely starts with zero bytes lists its categories like any other. */
TEST_F(SidebarTest, CategoriesOfAnIdStartingWithZeroBytes) {
    sign_up();
    uint8_t lobby[16];
    make_channel(0x40, "Lobby", lobby);
    instance_descriptor plain = make_instance(0x10, "Alpha");
    instance_descriptor low = make_instance(0x20, "Beta");
    // Only the first half of the id becomes zero; the second half keeps what fill_id wrote, so the
    // id as a whole still names an instance.
    memset(low.id.b, 0, ID_LEN / 2);
    // Both instances get the same category and the same channel, so their listings must have the
    // same number of rows whatever that number is.
    for (instance_descriptor *d : {&plain, &low}) {
        add_category(d, "General");
        add_channel(d, lobby, 0);
    }
    publish({plain, low});
    const channel_row *rows = nullptr;
    size_t counts[2] = {0, 0};
    for (int i : {0, 1}) {
        click_at(tile_x(), tile_y(i));
        ASSERT_EQ(app_.instance_selected, i);
        counts[i] = instance_categories(&app_, &rows);
    }
    EXPECT_GT(counts[0], 0u);
    EXPECT_EQ(counts[1], counts[0]) << "the instance whose id starts with zero bytes lists nothing";
}

/* Invite… posts, the answer opens the card: its QR code reads as the link,
 * Copy puts the link on the clipboard, Close wipes it. */
TEST_F(SidebarTest, InviteCardCodeAndCopy) {
    if (!have_tool("zbarimg") || !have_tool("xclip")) GTEST_SKIP() << "zbarimg or xclip missing";
    sign_up();
    publish({make_instance(0x10, "Alpha", 0, 1)});
    click_at(tile_x(), tile_y(0));
    ASSERT_EQ(app_.instance_selected, 0);
    const float top = roster_of(&app_)->roster_list_top;
    // An instance without channels has a space of 32 and one line of text where the rows would be;
    // the footer follows at the same distance as below a filled list.
    const float footer_y = top + 32 * s() + lh() + 72 * s() + 20 * s();
    click_at(list_x() + 10, footer_y);
    ASSERT_EQ(roster_of(&app_)->invite_state, INVITE_STATE_CREATING);
    ASSERT_TRUE(pump_until([&] { return roster_of(&app_)->invite_state == INVITE_STATE_SHOWN; }));
    const std::string link = roster_of(&app_)->invite_link;
    const std::string prefix = "kestrune://127.0.0.1:" + std::to_string(srv_.port()) + "/join/";
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the link begins with the server's own address and port.
    ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
    uint8_t token[16];
    EXPECT_EQ(invite_link_parse(link.c_str(), token), 0);

    park_pointer();
    const std::string shot = data_.file("invite.png");
    ASSERT_EQ(app_screenshot(&app_, shot.c_str()), SHOT_OK);
    // The raw output is the text of the code and nothing else, and run cuts the line end, so the
    // comparison is exact.
    EXPECT_EQ(run("zbarimg --raw -q " + shot + " 2>/dev/null"), link);

    /* The card's buttons. */
    roster_invite_layout l;
    // The places of the buttons come from the layout the card itself has, so these clicks follow
    // any change of it.
    roster_invite_layout_of(&app_, &l);
    click_at(l.copy.x + l.copy.w / 2, l.copy.y + l.copy.h / 2);
    // The clipboard's content is delivered by the program that owns it. The time limit keeps the
    // test from hanging if no answer comes.
    EXPECT_EQ(run("timeout 5 xclip -selection clipboard -o 2>/dev/null"), link);
    EXPECT_EQ(roster_of(&app_)->invite_state, INVITE_STATE_SHOWN);

    /* Beneath the card nothing takes the pointer. */
    click_at(tile_x(), tile_y(-1));
    EXPECT_EQ(app_.instance_selected, 0);

    click_at(l.close.x + l.close.w / 2, l.close.y + l.close.h / 2);
    EXPECT_EQ(roster_of(&app_)->invite_state, INVITE_STATE_NONE);
    EXPECT_EQ(roster_of(&app_)->invite_link[0], 0);
    // Compares the whole buffer, because an empty first byte alone would leave the rest of the
    // link, with its token, in memory.
    EXPECT_EQ(std::string(roster_of(&app_)->invite_link, INVITE_LINK_SIZE), std::string(INVITE_LINK_SIZE, '\0'));
}

/* The invite card on the frame's column at wide and narrow sizes: on the
 * display, its parts top to bottom inside it, the code centred, the two
 * buttons apart. */
TEST_F(SidebarTest, TheInviteCardKeepsItsPartsInsideItAtEverySize) {
    // Only the numbers of the display size are changed, not the window, since the layout is
    // computed from them. They are put back at the end so that the rest of the fixture meets the
    // real size.
    start();
    const int shown_w = app_.display_w, shown_h = app_.display_h;
    const struct { int w, h; } sizes[] = {{860, 620}, {1280, 900}, {360, 640}, {300, 600}};
    for (const auto &size : sizes) {
        app_.display_w = size.w;
        app_.display_h = size.h;
        roster_invite_layout l;
        roster_invite_layout_of(&app_, &l);
        const ui_rect &c = l.card;
        const std::string at = std::to_string(size.w) + "x" + std::to_string(size.h);
        EXPECT_GE(c.x, 0.0f) << at;
        EXPECT_GE(c.y, 0.0f) << at;
        EXPECT_LE(c.x + c.w, (float)size.w) << at;
        EXPECT_LE(c.y + c.h, (float)size.h) << at;
        float below = c.y;
        for (const ui_rect &r : {l.title, l.note, l.qr, l.link, l.copy, l.close}) {
            EXPECT_GT(r.h, 0.0f) << at;
            EXPECT_GE(r.x, c.x) << at;
            EXPECT_LE(r.x + r.w, c.x + c.w) << at;
            EXPECT_LE(r.y + r.h, c.y + c.h) << at;
        }
        // Close is left out of the order from top to bottom because it may stand beside Copy. For
        // it, only the checks at the end of the loop apply: right of Copy or below it, and under
        // the link in either case.
        for (const ui_rect &r : {l.title, l.note, l.qr, l.link, l.copy}) {
            EXPECT_GE(r.y, below) << at << ": a part over the one above it";
            below = r.y + r.h;
        }
        // Compares the space left and right of the code. Moving it by half a pixel onto a whole
        // one makes one side smaller and the other larger by that much, a difference of 1, which
        // is still within the 1.5 allowed.
        EXPECT_NEAR(l.qr.x - c.x, c.x + c.w - l.qr.x - l.qr.w, 1.5f) << at; /* placed on a whole pixel */
        EXPECT_FLOAT_EQ(l.qr.w, l.qr.h) << at;
        EXPECT_TRUE(l.close.x >= l.copy.x + l.copy.w || l.close.y >= l.copy.y + l.copy.h) << at;
        EXPECT_GE(l.close.y, l.link.y + l.link.h) << at;
    }
    app_.display_w = shown_w;
    app_.display_h = shown_h;
}

TEST(SidebarQr, RefusesWhatItCannotDraw) {
    EXPECT_EQ(draw_qr_code(nullptr, 0, 0, 200), 0);
    EXPECT_EQ(draw_qr_code("", 0, 0, 200), 0);
    EXPECT_EQ(draw_qr_code(std::string(400, 'x').c_str(), 0, 0, 400), 0) << "beyond version 10";
    // Even the smallest QR code has 21 modules to a side, so 10 pixels leave less than half a
    // pixel for each.
    EXPECT_EQ(draw_qr_code("kestrune://h:1/join/00", 0, 0, 10), 0) << "under a pixel a module";
}

/* A new sign-in starts at Home with nothing of the previous account: no
 * instances, no selection, no invite card and its link wiped. */
TEST_F(SidebarTest, NextSignInShowsNothingOfThePreviousAccount) {
    sign_up();
    publish({make_instance(0x10, "Alpha", 0, 1)});
    click_at(tile_x(), tile_y(0));
    ASSERT_EQ(app_.instance_selected, 0);
    // The card is opened by hand with a made-up link, so that signing out has something to wipe.
    roster_of(&app_)->invite_state = INVITE_STATE_SHOWN;
    snprintf(roster_of(&app_)->invite_link, sizeof roster_of(&app_)->invite_link, "%s",
             "kestrune://h:1/join/00112233445566778899aabbccddeeff");
    app_sign_out(&app_);
    ASSERT_EQ(app_.screen, SCREEN_LOGIN);
    // The server's directory is emptied before the second account signs in, so an instance seen
    // afterwards could only be left over from the first.
    srv_.seed_directory(ts::Bytes());
    submit("userb", kPassword, true);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
    app_frame(&app_);
    EXPECT_EQ(roster_of(&app_)->invite_state, INVITE_STATE_NONE);
    EXPECT_EQ(std::string(roster_of(&app_)->invite_link, INVITE_LINK_SIZE), std::string(INVITE_LINK_SIZE, '\0'));
    EXPECT_EQ(app_.instance_count, 0u);
    EXPECT_EQ(current_instance(&app_), nullptr);
    EXPECT_EQ(sidebar_width(&app_), 0.0f);
}

/* The longest invite link (a long host name: version 10) read back from
 * the drawn code at the card's size. */
TEST(SidebarQr, LongestLinkReadsBack) {
    if (!have_tool("zbarimg")) GTEST_SKIP() << "zbarimg missing";
    ASSERT_TRUE(guitest::start_allegro());
    uint8_t token[16];
    fill_id(token, 0x5a);
    // The host has 142 characters. With the scheme, a port of five digits, "/join/" and 32 digits
    // of token the link comes to 197, above the 180 checked below.
    const std::string host = std::string(130, 'k') + ".example.org";
    char link[INVITE_LINK_SIZE];
    ASSERT_EQ(invite_link_format(host.c_str(), "65535", token, link, sizeof link), 0);
    ASSERT_GT(strlen(link), 180u) << "past version 9";
    const int old = al_get_new_bitmap_flags();
    // A memory bitmap needs no display. The earlier flags are put back right after, so that later
    // bitmaps are made as before.
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *b = al_create_bitmap(240, 240);
    al_set_new_bitmap_flags(old);
    ASSERT_NE(b, nullptr);
    ALLEGRO_BITMAP *target = al_get_target_bitmap();
    al_set_target_bitmap(b);
    // On a dark ground the light area a reader needs around the code has to come from the drawing
    // itself.
    al_clear_to_color(al_map_rgb(40, 40, 40));
    // Position and size are deliberately uneven. Version 10 has 57 modules to a side, so 189.2
    // pixels give each about 3.3 at most, and modules of unequal width would be hard to read.
    EXPECT_EQ(draw_qr_code(link, 20.4f, 20.6f, 189.2f), 1);
    al_set_target_bitmap(target);
    testsupport::TempDir dir;
    const std::string path = dir.file("qr.png");
    ASSERT_TRUE(al_save_bitmap(path.c_str(), b));
    al_destroy_bitmap(b);
    EXPECT_EQ(run("zbarimg --raw -q " + path + " 2>/dev/null"), link);
}

/* Instance pictures pass the image probe: a PNG becomes the tile's icon,
 * bytes that are no picture leave the initials. */
TEST_F(SidebarTest, IconsOnlyFromPictures) {
    ALLEGRO_BITMAP *pic = nullptr;
    {
        const int old = al_get_new_bitmap_flags();
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        pic = al_create_bitmap(24, 24);
        al_set_new_bitmap_flags(old);
    }
    ASSERT_NE(pic, nullptr);
    ALLEGRO_BITMAP *target = al_get_target_bitmap();
    al_set_target_bitmap(pic);
    al_clear_to_color(al_map_rgb(200, 60, 20));
    al_set_target_bitmap(target);
    testsupport::TempDir dir;
    const std::string png_path = dir.file("icon.png");
    ASSERT_TRUE(al_save_bitmap(png_path.c_str(), pic));
    al_destroy_bitmap(pic);
    FILE *f = fopen(png_path.c_str(), "rbe");
    ASSERT_NE(f, nullptr);
    ts::Bytes png;
    int ch;
    while ((ch = fgetc(f)) != EOF)
        png.push_back((uint8_t)ch);
    fclose(f);
    // 300 times the letter A, which is the start of no picture format.
    const ts::Bytes junk(300, 0x41);

    sign_up();
    instance_descriptor good = make_instance(0x10, "Alpha"), bad = make_instance(0x20, "Beta");
    uint8_t digest[64];
    // The descriptor holds the first 32 of the 64 digest bytes. The junk gets its own matching
    // digest too, so that it can be turned down only for not being a picture and not for differing
    // from what was announced.
    ASSERT_EQ(crypto_blake2b512(png.data(), png.size(), digest), 0);
    good.has_image = 1;
    memcpy(good.image_digest, digest, 32);
    ASSERT_EQ(crypto_blake2b512(junk.data(), junk.size(), digest), 0);
    bad.has_image = 1;
    memcpy(bad.image_digest, digest, 32);
    // The pictures are placed at the server before the directory is announced, so they are there
    // when the window asks for them.
    srv_.seed_instance(ts::Bytes(good.id.b, good.id.b + 16), {}, png);
    srv_.seed_instance(ts::Bytes(bad.id.b, bad.id.b + 16), {}, junk);
    publish({good, bad});
    // Waits until both pictures have been dealt with. Checked earlier, a count of one icon could
    // just mean that the second had not arrived yet.
    ASSERT_TRUE(pump_until([&] { return kestrune_client_instance_avatar_generation(app_.client) >= 2; }));
    app_frame(&app_);
    ASSERT_EQ(roster_of(&app_)->instance_icon_count, 1);
    EXPECT_TRUE(roster_of(&app_)->instance_icons[0].instance.is(good.id.b));
    EXPECT_NE(roster_of(&app_)->instance_icons[0].bitmap, nullptr);
}

/* The goldens: the sidebar with badges, a muted and a selected instance;
 * an instance's channels by category with its footer; the invite card. */
TEST_F(SidebarTest, Goldens) {
    sign_up();
    uint8_t lobby[16], news[16], chess[16], go[16];
    make_channel(0x40, "Lobby", lobby);
    make_channel(0x50, "News", news);
    make_channel(0x60, "Chess", chess);
    make_channel(0x70, "Go", go);
    instance_descriptor alpha = make_instance(0x10, "Alpha Club", 0, 1), beta = make_instance(0x20, "Beta"),
                        gamma = make_instance(0x30, "Gamma Ray");
    add_category(&alpha, "General");
    add_category(&alpha, "Games");
    add_channel(&alpha, lobby, CATEGORY_NONE);
    add_channel(&alpha, news, 0);
    add_channel(&alpha, chess, 1);
    add_channel(&alpha, go, 1);
    publish({alpha, beta, gamma});
    memcpy(roster_of(&app_)->muted_instances[0], gamma.id.b, 16);
    roster_of(&app_)->muted_count = 1;

    /* Badges as the unread cache gives them: Home 3, 100 in Alpha's Lobby,
     * a group's dot in Beta. */
    uint8_t home_conv[16], beta_group[16];
    fill_id(home_conv, 0xa0);
    fill_id(beta_group, 0xb0);
    beta.channel_count = 0;
    add_channel(&beta, beta_group, CATEGORY_NONE);
    publish({alpha, beta, gamma});
    // The cache is written directly and set anew before each picture, since the frames run by a
    // click in between may have filled it again from the client, which has no such messages.
    auto put_unread = [&] {
        memset(roster_of(&app_)->unread_cache, 0, sizeof roster_of(&app_)->unread_cache);
        roster_of(&app_)->unread_cache[0].conv = conv_id::from(home_conv);
        roster_of(&app_)->unread_cache[0].count = 3;
        roster_of(&app_)->unread_cache[1].conv = conv_id::from(lobby);
        // One more than the badge writes out, so the picture shows "99+".
        roster_of(&app_)->unread_cache[1].count = 100;
        roster_of(&app_)->unread_cache[1].mention = 1;
        roster_of(&app_)->unread_cache[2].conv = conv_id::from(beta_group);
        // The count stays 0 and only the group mark is set, which gives the dot instead of a
        // number.
        roster_of(&app_)->unread_cache[2].group = 1;
        roster_of(&app_)->unread_count = 3;
    };
    put_unread();
    expect_golden("sidebar_badges_muted");

    click_at(tile_x(), tile_y(0));
    ASSERT_EQ(app_.instance_selected, 0);
    // Games is category 1, so its header stays while the rows of Chess and Go are folded away.
    roster_of(&app_)->category_collapsed = 1u << 1; /* Games */
    put_unread();
    expect_golden("sidebar_channels_footer");

    roster_of(&app_)->invite_state = INVITE_STATE_SHOWN;
    // A fixed link, because the port and token of a real one differ from run to run and would
    // change the QR code in the picture.
    snprintf(roster_of(&app_)->invite_link, sizeof roster_of(&app_)->invite_link, "%s",
             "kestrune://chat.example.org:7421/join/00112233445566778899aabbccddeeff");
    put_unread();
    expect_golden("sidebar_invite_card");
}

}  // namespace
}  // namespace screenstest
