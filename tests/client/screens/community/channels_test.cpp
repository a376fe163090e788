/* The channel directory and the new-channel screen against the protocol
 * test server: channels made by userb and userc (headless) and by the
 * window's usera, the rows' order and marks, "Open" and "Join" clicked
 * through the real event step, a join refused by a full queue, the third
 * header button by right and width, the selected instance's narrowing, a
 * list nobody asked for taken and another question's answer left, a
 * channel left on another device offered to join again, and new channels
 * of both visibilities as the server receives them. Goldens
 * of the directory wide and narrow and of the new-channel form. */
#include "channels.h"
#include "chat_view.h"
#include "composer.h"
#include "contact.h"
#include "conv_actions.h"
#include "draw_kit.h"
#include "home_screen.h"
#include "md_resolver.h"
#include "permissions.h"
#include "record_codec.h"
#include "screen_table.h"
#include "sidebar.h"
#include "signin_support.h"
#include "wire_codec.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

std::string id_str(const uint8_t id[16]) { return std::string((const char *)id, 16); }

class ChannelsTest : public SigninTest {
protected:
    /* usera signs up in the window (the server's first account, so a server
     * admin, unless admin is false), then userb and userc on the server. */
    void sign_up(bool admin, std::vector<std::string> args = {}) {
        start_on_server(args);
        if (!admin) make_account("userz");
        submit("usera", kPassword, true);
        /* A new account may be shown its recovery key first. */
        ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_ROSTER || app_.screen == SCREEN_RKSHOW; }));
        if (app_.screen == SCREEN_RKSHOW) app_back(&app_);
        ASSERT_EQ(app_.screen, SCREEN_ROSTER);
        ASSERT_TRUE(pump_until([&] { return app_.own_role == (admin ? 1 : 0); }));
        make_account("userb");
        make_account("userc");
    }

    kestrune_client *userb() { return others_[others_.size() - 2]; }
    kestrune_client *userc() { return others_.back(); }

    /* A channel made by c (with the given members besides c), with a
     * directory title when title is not NULL; returns once the server knows
     * it. */
    void make_channel(kestrune_client *c, uint8_t first, const char *title, uint8_t visibility, uint8_t out[16],
                      const kestrune_member_entry *members = nullptr, size_t count = 0) {
        fill_id(out, first);
        uint8_t key[32];
        memset(key, first, sizeof key);
        const size_t before = srv_.received_count(WIRE_FRAME_CREATE_CHANNEL);
        ASSERT_EQ(kestrune_client_create_channel(c, out, key, visibility, members, count, nullptr), 0);
        ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_CREATE_CHANNEL) > before; }, 10000));
        if (title) {
            ASSERT_EQ(kestrune_client_set_conv_title(c, out, title), 0);
            ASSERT_TRUE(pump_until([&] { return std::string(listed(out).title) == title; }));
        }
    }

    /* The server's directory entry of conv, as userc reads it (member
     * count 0 and title "<none>" when not listed). */
    kestrune_channel_entry listed(const uint8_t conv[16]) {
        kestrune_channel_entry none = {};
        snprintf(none.title, sizeof none.title, "%s", "<none>");
        kestrune_client *probe = userc();
        if (kestrune_client_request_channel_list(probe) != 0) return none;
        if (!srv_.wait_for([&] { return kestrune_client_channel_list_ready(probe) == 1; }, 10000)) return none;
        kestrune_channel_entry list[CHANNELS_ROWS_MAX];
        const size_t n = kestrune_client_get_channel_list(probe, list, CHANNELS_ROWS_MAX);
        for (size_t i = 0; i < n; i++)
            if (memcmp(list[i].conv.b, conv, 16) == 0) return list[i];
        return none;
    }

    /* The directory opened, its list arrived. */
    void open_directory() {
        channels_open(&app_);
        ASSERT_TRUE(pump_until([&] { return channels_of(&app_)->channels_list_held == 1; }));
        app_frame(&app_);
        ASSERT_GE(app_.screen_window[SCREEN_CHANNELS], 0);
    }

    std::vector<channel_dir_row> rows() {
        channel_dir_row r[CHANNELS_ROWS_MAX];
        const size_t n = channels_rows(&app_, r, CHANNELS_ROWS_MAX);
        return std::vector<channel_dir_row>(r, r + n);
    }

    /* The ids of the rows in order, each as its first byte. */
    std::vector<int> row_ids() {
        std::vector<int> out;
        for (const channel_dir_row &r : rows())
            out.push_back(r.id.b[0]);
        return out;
    }

    int state_of(const uint8_t conv[16]) {
        for (const channel_dir_row &r : rows())
            if (r.id.is(conv)) return r.state;
        return -1;
    }

    /* A click on the middle of row i's button as the frame places it. */
    void click_row_button(size_t i) {
        const std::vector<channel_dir_row> r = rows();
        ASSERT_LT(i, r.size());
        const ui_rect b = channels_row_button_rect(&app_, i, r[i].state == CHANNEL_DIR_JOINED ? "Open" : "Join");
        const float x = b.x + b.w / 2, y = b.y + b.h / 2;
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }

    size_t row_index(const uint8_t conv[16]) {
        const std::vector<channel_dir_row> r = rows();
        for (size_t i = 0; i < r.size(); i++)
            if (r[i].id.is(conv)) return i;
        ADD_FAILURE() << "no row for the channel";
        return 0;
    }

    /* The directory the server hands out from now on, announced to the
     * window; returns once the window holds it. */
    void publish(const std::vector<instance_descriptor> &list) {
        const int screen = app_.screen;
        app_.screen = SCREEN_ROSTER; /* the home screen reloads the instances */
        const uint32_t before = kestrune_client_directory_generation(app_.client);
        ASSERT_NO_FATAL_FAILURE(seed_directory(list));
        srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_DIRECTORY_CHANGED, ts::Bytes());
        ASSERT_TRUE(pump_until([&] {
            return kestrune_client_directory_generation(app_.client) != before && app_.instance_count == list.size();
        }));
        app_.screen = screen;
    }

    /* Whether one frame of the screen draws text somewhere (the record
     * keeps a text's start). */
    bool frame_draws(const std::string &text) {
        q_gui_text_probe(1);
        app_frame(&app_);
        q_gui_text_probe(0);
        const Q_GUI_TEXT_DRAWN *d = nullptr;
        const size_t n = q_gui_text_probe_drawn(&d);
        for (size_t i = 0; i < n; i++)
            if (text.substr(0, sizeof d[i].text - 1).rfind(d[i].text, 0) == 0 &&
                strlen(d[i].text) >= std::min(text.size(), sizeof d[i].text - 1))
                return true;
        return false;
    }

    bool new_visible() { return q_gui_widget_is_visible(app_.gui, channels_of(&app_)->channels_new_button) != 0; }
    bool new_enabled() {
        Q_GUI_WIDGET *w = q_gui_get_widget(app_.gui, channels_of(&app_)->channels_new_button);
        return w && w->enabled;
    }
    std::string new_label() {
        const char *text = q_gui_button_get_label(app_.gui, channels_of(&app_)->channels_new_button);
        return text ? text : "<none>";
    }

    void expect_golden(const std::string &name) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, (float)app_.display_h - 2, 0, app_.display));
        app_frame(&app_);
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        expect_screen_golden(shot, name);
        al_destroy_bitmap(shot);
    }

    /* The visibility and instance of the last channel the window created,
     * as the server received them (visibility 255: no frame). */
    std::pair<int, std::string> last_created() {
        const std::vector<ts::Received> got = srv_.received(WIRE_FRAME_CREATE_CHANNEL);
        for (auto it = got.rbegin(); it != got.rend(); ++it) {
            if (it->user != "usera") continue;
            uint8_t vis = 255;
            (void)it->frame.u8(39, &vis);
            const uint8_t *inst = it->frame.fixed(56, 16);
            return {vis, inst ? std::string((const char *)inst, 16) : ""};
        }
        return {255, ""};
    }
};

TEST(ChannelsText, MemberCountIsSingularOnlyForOne) {
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "0 members"}, {1, "1 member"}, {2, "2 members"}, {4294967295u, "4294967295 members"}};
    for (const auto &c : cases) {
        char out[32];
        channels_count_text(c.first, out, sizeof out);
        EXPECT_STREQ(out, c.second);
    }
}

/* Rows by member count, then by id among equal counts; the name a row
 * shows; a joined channel opens even when it is also marked requested. */
TEST_F(ChannelsTest, RowsOrderedAndJoinedOpens) {
    sign_up(true);
    ASSERT_FALSE(HasFatalFailure());
    uint8_t big[16], mid[16], low[16], own[16];
    kestrune_member_entry c_entry;
    member_of(userb(), "userc", &c_entry);
    ASSERT_FALSE(HasFatalFailure());
    make_channel(userb(), 0x30, "Big room", 1, big, &c_entry, 1);
    make_channel(userb(), 0x20, "Alpha", 1, mid);
    make_channel(userb(), 0x10, nullptr, 1, low);
    ASSERT_TRUE(pump_until([&] { return listed(big).member_count == 2; }));
    make_channel(app_.client, 0x40, "Mine", 1, own);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, own) == 2; }));
    /* Asked to join earlier in the run, and joined since. */
    channels_of(&app_)->channels_requested[0] = conv_id::from(own);
    channels_of(&app_)->channels_requested_count = 1;

    open_directory();
    EXPECT_EQ(row_ids(), (std::vector<int>{0x30, 0x10, 0x20, 0x40}));
    EXPECT_EQ(state_of(big), CHANNEL_DIR_NEITHER);
    EXPECT_EQ(state_of(own), CHANNEL_DIR_JOINED) << "joined wins over requested";
    const std::vector<channel_dir_row> r = rows();
    EXPECT_EQ(r[0].member_count, 2u);
    EXPECT_EQ(r[1].member_count, 1u);
    EXPECT_STREQ(r[1].name, "") << "an unnamed channel";
    EXPECT_EQ(label(channels_of(&app_)->channels_title_label), "Channels");
    EXPECT_TRUE(new_visible());
    EXPECT_EQ(new_label(), "New channel");
    expect_golden("channels_wide");

    click_row_button(row_index(own));
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_TRUE(app_.open_conv.is(own));
    EXPECT_STREQ(app_.open_conv_title, "Mine");
}

/* A channel usera left on another device (the server tells this one it is
 * gone) keeps its history here but is no longer hers: the directory offers
 * "Join" for it and the click sends the join request instead of opening
 * it; its unread text leaves the badges and its name is no longer a tag. */
TEST_F(ChannelsTest, AChannelLeftElsewhereIsOfferedToJoin) {
    sign_up(true);
    ASSERT_FALSE(HasFatalFailure());
    kestrune_member_entry a_entry;
    member_of(userb(), "usera", &a_entry);
    ASSERT_FALSE(HasFatalFailure());
    uint8_t left[16], stays[16];
    make_channel(userb(), 0x20, "Left", 1, left, &a_entry, 1);
    make_channel(userb(), 0x30, "Stays", 1, stays, &a_entry, 1);
    /* the names the members see, which the tags are made of */
    ASSERT_EQ(kestrune_client_rename_conv(userb(), left, "Left"), 0);
    ASSERT_EQ(kestrune_client_rename_conv(userb(), stays, "Stays"), 0);
    ASSERT_EQ(kestrune_client_send_text(userb(), left, "unread"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, left) == 1; }));
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, stays) == 2; }));
    ASSERT_TRUE(pump_until([&] { return unread_cache_find(&app_, left) != nullptr; }));

    auto tag = [&](const char *name) {
        md_app_state *st = md_state_get(&app_);
        st->tag_refresh = 0; /* read the conversations again */
        int kind = -1;
        const char *link = md_mention_resolver(st, '#', name, strlen(name), &kind);
        return link && kind == MD_MENTION_CONV;
    };
    ASSERT_TRUE(pump_until([&] { return tag("Left") && tag("Stays"); })) << "the titles never came";

    srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_CONV_DELETED, ts::Writer().put(17, left, 16).bytes());
    ASSERT_TRUE(pump_until(
        [&] { return kestrune_client_conv_in_scope(app_.client, conv_id::from(left), KC_CONVS_JOINED) == 0; }));
    EXPECT_EQ(kestrune_client_message_count(app_.client, left), 1u) << "the history went";
    q_gui_clock_pin(kTestNow + UNREAD_REFRESH_SECONDS + 1); /* the badges' next read */
    EXPECT_TRUE(pump_until([&] { return unread_cache_find(&app_, left) == nullptr; }))
        << "the left channel's unread text still counts";
    EXPECT_FALSE(tag("Left"));
    EXPECT_TRUE(tag("Stays"));

    open_directory();
    EXPECT_EQ(state_of(left), CHANNEL_DIR_NEITHER) << "the left channel shows as joined";
    EXPECT_EQ(state_of(stays), CHANNEL_DIR_JOINED);
    const size_t asked = srv_.received(WIRE_FRAME_JOIN_CHANNEL).size();
    click_row_button(row_index(left));
    EXPECT_EQ(app_.screen, SCREEN_CHANNELS) << "the left channel opened";
    EXPECT_EQ(state_of(left), CHANNEL_DIR_REQUESTED);
    EXPECT_TRUE(srv_.wait_for(
        [&] {
            const std::vector<ts::Received> got = srv_.received(WIRE_FRAME_JOIN_CHANNEL);
            if (got.size() <= asked) return false;
            const uint8_t *conv = got.back().frame.fixed(17, 16);
            return got.back().user == "usera" && conv && memcmp(conv, left, 16) == 0;
        },
        10000))
        << "no join request";
}

/* A list nobody asked for (the server's own) is the directory's; the answer
 * to another screen's question for the list is left to it, so the rows
 * stay as the directory took them. */
TEST_F(ChannelsTest, TakesAnUnaskedListAndLeavesAnotherQuestionsAnswer) {
    sign_up(true);
    ASSERT_FALSE(HasFatalFailure());
    uint8_t real[16], pushed[16];
    make_channel(userb(), 0x20, "Real", 1, real);
    open_directory();
    EXPECT_EQ(row_ids(), (std::vector<int>{0x20}));

    fill_id(pushed, 0x60);
    srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_CHANNEL_LIST,
              ts::Writer().put(17, pushed, 16).u32(40, 5).put(99, std::string("Pushed")).bytes());
    ASSERT_TRUE(pump_until([&] { return row_ids() == std::vector<int>{0x60}; }));

    ASSERT_EQ(kestrune_client_request_channel_list(app_.client), 0);
    const uint64_t other = kestrune_client_last_request(app_.client);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_request_waiting(app_.client, other) == 0; }));
    app_frame(&app_);
    EXPECT_EQ(row_ids(), (std::vector<int>{0x60})) << "another question's answer was taken";
    EXPECT_EQ(channels_of(&app_)->channels_list_held, 1);
}

/* "Join" marks the row "Requested" only when the join was queued: one
 * posted while the queue is full leaves the row as it was. */
TEST_F(ChannelsTest, OnlyAQueuedJoinMarksRequested) {
    sign_up(true);
    ASSERT_FALSE(HasFatalFailure());
    uint8_t asked[16], refused[16];
    make_channel(userb(), 0x20, "Asked", 1, asked);
    make_channel(userb(), 0x50, "Refused", 1, refused);
    open_directory();

    click_row_button(row_index(asked));
    EXPECT_EQ(channels_of(&app_)->channels_requested_count, 1);
    EXPECT_EQ(state_of(asked), CHANNEL_DIR_REQUESTED);
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            for (const ts::Received &got : srv_.received(WIRE_FRAME_JOIN_CHANNEL)) {
                const uint8_t *conv = got.frame.fixed(17, 16);
                if (got.user == "usera" && conv && memcmp(conv, asked, 16) == 0) return true;
            }
            return false;
        },
        10000));

    /* The server gone, the worker holds every command until it is back:
     * fill its queue, then "Join" is refused. */
    srv_.stop();
    ASSERT_TRUE(pump_until([&] {
        kestrune_client_status st;
        kestrune_client_get_status(app_.client, &st);
        return st.code != KC_STATUS_SIGNED_IN;
    }));
    while (kestrune_client_request_sync(app_.client) == 0) {
    }
    ASSERT_EQ(channels_of(&app_)->channels_list_held, 1) << "the held list stays";
    app_frame(&app_);
    click_row_button(row_index(refused));
    EXPECT_EQ(channels_of(&app_)->channels_requested_count, 1);
    EXPECT_EQ(state_of(refused), CHANNEL_DIR_NEITHER) << "a refused join marked the row";
    EXPECT_EQ(state_of(asked), CHANNEL_DIR_REQUESTED);
    EXPECT_STREQ(app_.status_text, "Not connected.");
}

/* A user without the right sees no third button (and its place takes no
 * click); an instance admin sees it while the instance is selected; the
 * selected instance's directory lists only its own channels. */
TEST_F(ChannelsTest, NewButtonByRightAndInstanceNarrowing) {
    sign_up(false);
    ASSERT_FALSE(HasFatalFailure());
    uint8_t inside[16], outside[16];
    make_channel(userb(), 0x20, "Inside", 1, inside);
    make_channel(userb(), 0x60, "Outside", 1, outside);
    instance_descriptor as_admin, as_member;
    for (instance_descriptor *d : {&as_admin, &as_member}) {
        memset(d, 0, sizeof *d);
        d->channel_count = 1;
        memcpy(d->channel_id[0], inside, 16);
    }
    fill_id(as_admin.id.b, 0xa0);
    as_admin.role = ROLE_ADMIN;
    snprintf(as_admin.name, sizeof as_admin.name, "%s", "Guild");
    fill_id(as_member.id.b, 0xb0);
    as_member.role = ROLE_MODERATOR;
    /* an instance name is the server's: a line break and a direction
     * override in it are not shown */
    snprintf(as_member.name, sizeof as_member.name, "%s", "Cl\nub\xe2\x80\xae");
    publish({as_admin, as_member});

    open_directory();
    EXPECT_EQ(row_ids(), (std::vector<int>{0x20, 0x60}));
    EXPECT_FALSE(new_visible());
    EXPECT_FALSE(new_enabled());
    float rx, ry, rw, rh;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, channels_of(&app_)->channels_refresh_button, &rx, &ry, &rw, &rh));
    const float hidden_x = rx - 8 * app_.ui_scale - 20 * app_.ui_scale;
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, hidden_x, ry + rh / 2, 0, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, hidden_x, ry + rh / 2, 1, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, hidden_x, ry + rh / 2, 1, app_.display));
    app_frame(&app_);
    EXPECT_EQ(app_.screen, SCREEN_CHANNELS) << "the hidden button acted";

    struct selection {
        int index;
        const char *title;
        bool may;
    };
    const selection cases[] = {{0, "Channels — Guild", true}, {1, "Channels — Club", false}};
    for (const selection &c : cases) {
        SCOPED_TRACE(c.title);
        instance_select(&app_, c.index);
        app_frame(&app_);
        EXPECT_EQ(label(channels_of(&app_)->channels_title_label), c.title);
        EXPECT_EQ(row_ids(), (std::vector<int>{0x20})) << "another instance's channel listed";
        EXPECT_EQ(new_visible(), c.may);
        EXPECT_EQ(new_enabled(), c.may);
        if (c.may) {
            EXPECT_EQ(new_label(), "New channel");
        }
    }
    instance_select(&app_, -1);
    app_frame(&app_);
    EXPECT_EQ(row_ids(), (std::vector<int>{0x20, 0x60}));
}

/* The server's first account is told it is the server's administrator, on
 * Home once the recovery key's prompt that opens with the sign-up is left
 * (that prompt emptied the line before: the person never read it); the
 * directory offers "New channel" without a word. */
TEST_F(ChannelsTest, TheFirstAccountIsToldItIsTheAdministrator) {
    backup_prompts_ = true;
    start_on_server();
    submit("usera", kPassword, true);
    ASSERT_TRUE(pump_to_screen(SCREEN_RKSHOW));
    app_frame(&app_);
    app_back(&app_);
    ASSERT_TRUE(pump_until([&] { return app_.status_text[0] != 0; }, 10000));
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_STREQ(app_.status_text, "First account on this server: you are its administrator.");
    open_directory();
    EXPECT_TRUE(new_visible());
    EXPECT_FALSE(frame_draws(CHANNELS_ADMINS_ONLY_TEXT));
}

/* A second account is not told so, and the directory says why it offers no
 * "New channel". */
TEST_F(ChannelsTest, AnotherAccountIsToldWhyThereIsNoNewChannel) {
    sign_up(false);
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 3; i++)
        app_frame(&app_);
    EXPECT_STRNE(app_.status_text, "First account on this server: you are its administrator.");
    open_directory();
    EXPECT_FALSE(new_visible());
    EXPECT_TRUE(frame_draws(CHANNELS_ADMINS_ONLY_TEXT));
}

/* A narrow window shortens the third button to "New". */
TEST_F(ChannelsTest, NarrowWindowShowsNew) {
    sign_up(true, {"--winsize", "260x600"});
    ASSERT_FALSE(HasFatalFailure());
    uint8_t one[16];
    make_channel(userb(), 0x20, "Morning news from the coast and the hills beyond", 1, one);
    open_directory();
    EXPECT_TRUE(new_visible());
    EXPECT_EQ(new_label(), "New");
    expect_golden("channels_narrow");
}

/* In a short window the rows scroll: a "Join" scrolled above the rows'
 * top (under the header) takes no click there; in view it does. */
TEST_F(ChannelsTest, JoinScrolledUnderTheHeaderIsInert) {
    sign_up(true, {"--winsize", "420x300"});
    ASSERT_FALSE(HasFatalFailure());
    uint8_t ids[6][16];
    for (int i = 0; i < 6; i++)
        make_channel(userb(), (uint8_t)(0x20 + 0x10 * i), "Room", 1, ids[i]);
    open_directory();
    const float lh = (float)al_get_font_line_height(app_.fonts.font);
    ASSERT_GT(app_.list_scroll_max, 0.8f * (2 * lh + 20)) << "the rows must overflow";
    app_.list_scroll = 0.8f * (2 * lh + 20);
    app_frame(&app_);
    click_row_button(0);
    EXPECT_EQ(channels_of(&app_)->channels_requested_count, 0) << "a hidden Join fired";
    click_row_button(1);
    EXPECT_EQ(channels_of(&app_)->channels_requested_count, 1);
    EXPECT_EQ(state_of(ids[1]), CHANNEL_DIR_REQUESTED);
}

/* "New channel" opens a private form; the hint follows the choice; Enter
 * and "Create channel" make the channel with the chosen visibility (and
 * the selected instance), as the server receives it. */
TEST_F(ChannelsTest, NewChannelReachesTheServerWithItsVisibility) {
    sign_up(true);
    ASSERT_FALSE(HasFatalFailure());
    open_directory();
    click(channels_of(&app_)->channels_new_button);
    app_frame(&app_);
    ASSERT_EQ(app_.screen, SCREEN_NEWCHANNEL);
    app_frame(&app_);
    ASSERT_GE(app_.screen_window[SCREEN_NEWCHANNEL], 0);
    EXPECT_EQ(q_gui_get_focus(app_.gui), newchannel_of(&app_)->newchannel_name_area);
    EXPECT_EQ(newchannel_of(&app_)->newchannel_public, 0);
    EXPECT_EQ(label(newchannel_of(&app_)->newchannel_hint_label), NEWCHANNEL_HINT_PRIVATE);

    click(newchannel_of(&app_)->newchannel_public_button);
    app_frame(&app_);
    EXPECT_EQ(newchannel_of(&app_)->newchannel_public, 1);
    EXPECT_EQ(label(newchannel_of(&app_)->newchannel_hint_label), NEWCHANNEL_HINT_PUBLIC);
    focus(newchannel_of(&app_)->newchannel_name_area);
    type("Town square");
    expect_golden("newchannel");

    key(ALLEGRO_KEY_ENTER, '\r');
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_STREQ(app_.open_conv_title, "Town square");
    ASSERT_TRUE(srv_.wait_for([&] { return last_created().first != 255; }, 10000));
    EXPECT_EQ(last_created(), std::make_pair(1, std::string()));

    /* Private, from an instance the user administers: Cancel goes back to
     * the directory, the form opens private again. */
    instance_descriptor inst;
    memset(&inst, 0, sizeof inst);
    fill_id(inst.id.b, 0xa0);
    inst.role = ROLE_ADMIN;
    snprintf(inst.name, sizeof inst.name, "%s", "Guild");
    publish({inst});
    instance_select(&app_, 0);
    newchannel_open(&app_);
    app_frame(&app_);
    click(newchannel_of(&app_)->newchannel_cancel_button);
    app_frame(&app_);
    EXPECT_EQ(app_.screen, SCREEN_CHANNELS);
    newchannel_open(&app_);
    app_frame(&app_);
    EXPECT_EQ(newchannel_of(&app_)->newchannel_public, 0);
    EXPECT_EQ(text_of(newchannel_of(&app_)->newchannel_name_area), "");
    q_gui_textarea_set_text(app_.gui, newchannel_of(&app_)->newchannel_name_area, "Back room");
    srv_.clear_received();
    click(newchannel_of(&app_)->newchannel_create_button);
    app_frame(&app_);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    ASSERT_TRUE(srv_.wait_for([&] { return last_created().first != 255; }, 10000));
    EXPECT_EQ(last_created(), std::make_pair(0, id_str(inst.id.b)));
}

/* The form refuses an empty name; a private channel, named or not, is in
 * nobody's directory while a public one is; an unnamed channel of two opens
 * as a channel (the group header, no pair number) and the text typed in it
 * reaches its other member there. */
TEST_F(ChannelsTest, PrivateChannelsAreUnlistedAndAChannelIsNeverADirectChat) {
    sign_up(true);
    ASSERT_FALSE(HasFatalFailure());
    for (const char *name : {"", "   "}) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        newchannel_open(&app_);
        app_frame(&app_);
        q_gui_textarea_set_text(app_.gui, newchannel_of(&app_)->newchannel_name_area, name);
        click(newchannel_of(&app_)->newchannel_create_button);
        app_frame(&app_);
        EXPECT_EQ(app_.screen, SCREEN_NEWCHANNEL);
        EXPECT_STREQ(app_.status_text, NEWCHANNEL_NO_NAME_TEXT);
        EXPECT_EQ(label(newchannel_of(&app_)->newchannel_status_label), NEWCHANNEL_NO_NAME_TEXT);
    }
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_CREATE_CHANNEL), 0u) << "a channel without a name was made";

    newchannel_open(&app_);
    app_frame(&app_);
    q_gui_textarea_set_text(app_.gui, newchannel_of(&app_)->newchannel_name_area, "Quiet room");
    click(newchannel_of(&app_)->newchannel_create_button);
    app_frame(&app_);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    uint8_t quiet[16];
    app_.open_conv.to(quiet);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, quiet) == 2; }));

    kestrune_member_entry a_entry;
    member_of(userb(), "usera", &a_entry);
    ASSERT_FALSE(HasFatalFailure());
    uint8_t open_room[16], unnamed[16], named[16];
    make_channel(userb(), 0x20, "Open room", 1, open_room);
    make_channel(userb(), 0x30, nullptr, 0, unnamed, &a_entry, 1);
    conv_id hidden_channel;
    ASSERT_EQ(kestrune_client_new_channel(userb(), 0, nullptr, "Hidden", "Hidden", &hidden_channel), 0);
    hidden_channel.to(named);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_CREATE_CHANNEL) >= 4; }, 10000));

    open_directory();
    EXPECT_EQ(row_ids(), (std::vector<int>{0x20}));
    for (const uint8_t *hidden : {(const uint8_t *)quiet, (const uint8_t *)unnamed, (const uint8_t *)named})
        EXPECT_STREQ(listed(hidden).title, "<none>") << "a private channel in userc's directory";
    EXPECT_STREQ(listed(open_room).title, "Open room");

    ASSERT_TRUE(pump_until([&] {
        return kestrune_client_conv_kind(app_.client, unnamed) == 2 &&
               kestrune_client_conv_member_count(app_.client, unnamed) == 2 &&
               kestrune_client_conv_can_send(app_.client, unnamed) == 1;
    }));
    ASSERT_EQ(chat_open(&app_, unnamed, "Channel"), 0);
    app_frame(&app_);
    chat_geom g;
    chat_geom_fill(&app_, &g);
    EXPECT_TRUE(g.group) << "an unnamed channel of two reads as a direct chat";
    char number[VERIFY_NUMBER_SIZE];
    EXPECT_NE(verify_safety_number(&app_, number, sizeof number), VERIFY_NUMBER_PAIR);

    composer_set_text(&chat_of(&app_)->chat_composer, "to the channel");
    key(ALLEGRO_KEY_ENTER, 13);
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            ms_msg_view m;
            const uint32_t n = kestrune_client_message_count(userb(), unnamed);
            return n > 0 && kestrune_client_message_at(userb(), unnamed, n - 1, &m) == 0 &&
                   strcmp(m.text, "to the channel") == 0;
        },
        10000));
}

}  // namespace
}  // namespace screenstest
