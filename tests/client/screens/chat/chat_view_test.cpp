/* The chat view's frame: the vanish labels and cycle, the badge, the status
 * line split, the toast's time, the header's buttons in a narrow window and
 * the pointer kept from the list; and against the protocol test server: the
 * jump button, the "Delete this conversation?" dialog in front of
 * everything, the vanish timer reaching the server, the group header, the
 * restore of the last open chat, the read-marker pacing, --sticker from the
 * program, and the goldens of an empty chat, a narrow window and a group. */
#include <math.h>
#include <unistd.h>

#include <map>

#include "app_poll.h"
#include "chat_composer.h"
#include "chat_frame_internal.h"
#include "chat_view.h"
#include "content_codec.h"
#include "conv_actions.h"
#include "md_resolver.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"
#include "voice.h"
#include "wire_kinds.h"

#ifndef KESTRUNE_PROGRAM
#define KESTRUNE_PROGRAM "build/kestrune"
#endif

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

TEST(ChatViewPure, VanishLabels) {
    const struct {
        int known;
        uint32_t days;
        const char *label;
    } cases[] = {
        {0, 30, "Vanish: \xE2\x80\xA6"}, {1, 0, "Vanish: off"},  {1, 7, "Vanish: 7d"},
        {1, 30, "Vanish: 30d"},          {1, 64, "Vanish: 64d"}, {1, 90, "Vanish: 90d"},
        {1, 365, "Vanish: 1y"},          {1, 730, "Vanish: 2y"}, {1, 366, "Vanish: 366d"},
    };
    for (const auto &c : cases) {
        char out[40] = "x";
        chat_vanish_label(c.known, c.days, out);
        EXPECT_STREQ(out, c.label) << c.days;
    }
    chat_vanish_label(1, 7, nullptr);
}

TEST(ChatViewPure, BadgeText) {
    EXPECT_STREQ(chat_badge_text(1, 1), "\xE2\x9C\x93 verified");
    EXPECT_STREQ(chat_badge_text(0, 1), "identity CHANGED \xE2\x80\x94 check");
    EXPECT_STREQ(chat_badge_text(0, 0), "unverified");
}

/* How many pixels of a rectangle have exactly the colour of a slot. */
int count_slot(ALLEGRO_BITMAP *b, unsigned slot, int x0, int y0, int x1, int y1) {
    const theme_rgb c = theme_color(slot);
    const unsigned want = ((unsigned)c.r << 16) | ((unsigned)c.g << 8) | c.b;
    int n = 0;
    for (int y = std::max(0, y0); y < y1 && y < al_get_bitmap_height(b); y++)
        for (int x = std::max(0, x0); x < x1 && x < al_get_bitmap_width(b); x++)
            if (rgb_at(b, x, y) == want) n++;
    return n;
}

/* The window without a server: the frame of a chat that has no client. */
class ChatFrameLocal : public AppTest {
protected:
    void open_local_chat() {
        start();
        open_record_chat();
    }
    float width(const char *text) { return (float)q_gui_text_width(app_.fonts.font, text); }
    float lh() { return (float)al_get_font_line_height(app_.fonts.font); }
};

TEST_F(ChatFrameLocal, StatusLineWrapsAndIsNeverCut) {
    start();
    const ALLEGRO_FONT *f = app_.fonts.font;
    /* Each case: the text, the width and the lines it shows. */
    const float room = width("aaaa bbbb") + 1;
    struct Case {
        const char *name, *text;
        float width;
        std::vector<std::string> lines;
    } cases[] = {
        {"a short text is one line", "Saved.", 500, {"Saved."}},
        {"an empty text shows nothing", "", 500, {}},
        {"lines break at the last space that fits, every word shown",
         "aaaa bbbb cccc dddd eeee ffff gggg",
         room,
         {"aaaa bbbb", "cccc dddd", "eeee ffff", "gggg"}},
        {"a word wider than the line breaks inside it",
         "mmmmmmmmmmmmmmmmmmmmmmmmm tail",
         width("mmmmmmmmmm") + 1,
         {"mmmmmmmmmm", "mmmmmmmmmm", "mmmmm tail"}},
        {"the message of a deleted account, whole",
         "Your account was deleted from the server and this device.",
         width("Your account was deleted") + 1,
         {"Your account was deleted", "from the server and this", "device."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ui_line out[CHAT_STATUS_LINES_MAX];
        const int n = chat_status_split(f, c.text, c.width, out, CHAT_STATUS_LINES_MAX);
        ASSERT_EQ(n, (int)c.lines.size());
        for (int i = 0; i < n; i++) {
            const std::string line(c.text + out[i].start, out[i].end - out[i].start);
            EXPECT_EQ(line, c.lines[i]);
            EXPECT_LE(width(line.c_str()), c.width);
        }
    }
    ui_line out[2];
    EXPECT_EQ(chat_status_split(f, nullptr, 500, out, 2), 0);
    /* More lines than room: the last holds the rest, nothing is dropped. */
    const char *text = "aaaa bbbb cccc dddd eeee ffff gggg";
    ASSERT_EQ(chat_status_split(f, text, room, out, 2), 2);
    EXPECT_EQ(std::string(text + out[1].start, out[1].end - out[1].start), "cccc dddd eeee ffff gggg");
}

/* The status line's rows set the list's top; the banner is drawn in
 * `warning` whatever kind the status line has. */
TEST_F(ChatFrameLocal, StatusRowsAndTheBannerColour) {
    open_local_chat();
    const float s = app_.ui_scale;
    chat_header_geom header;
    chat_header_of(&app_, &header);
    const float hb = header.bottom;
    struct Case {
        std::string text;
        int lines;
    } cases[] = {{"", 0}, {"Could not send.", 1}, {std::string(40, 'x') + " " + std::string(60, 'y') + " z", 2}};
    for (const Case &c : cases) {
        status_set(&app_, STATUS_ERROR, c.text.c_str());
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        al_destroy_bitmap(shot);
        const float want = c.lines ? hb + 6 * s + (float)c.lines * (8 + lh()) - 2 : hb;
        EXPECT_FLOAT_EQ(chat_of(&app_)->chat_list_top, want) << c.text;
    }
    status_set(&app_, STATUS_ERROR, "");
    app_.last_status_code = KC_STATUS_RECONNECTING;
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    const int top = (int)hb, bottom = (int)(hb + 8 + lh());
    EXPECT_GT(count_slot(shot, theme_slot::warning, 0, top, app_.display_w, bottom), 0);
    EXPECT_EQ(count_slot(shot, theme_slot::error, 0, top, app_.display_w, bottom), 0);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_list_top, hb + 6 * s + (8 + lh()) - 2);
    al_destroy_bitmap(shot);
}

TEST_F(ChatFrameLocal, ToastLastsItsDuration) {
    start();
    chat_toast(&app_, "Link copied", 5);
    EXPECT_STREQ(chat_of(&app_)->toast_text, "Link copied");
    EXPECT_EQ(chat_toast_showing(&app_, kTestNow + 4.9), 1);
    EXPECT_EQ(chat_toast_showing(&app_, kTestNow + 5.0), 0);
    chat_toast(&app_, "Copied", 0);
    EXPECT_EQ(chat_toast_showing(&app_, kTestNow + 1.4), 1);
    EXPECT_EQ(chat_toast_showing(&app_, kTestNow + CHAT_TOAST_SECONDS), 0);
    /* A long text is cut on a character. */
    std::string long_text;
    for (int i = 0; i < 100; i++)
        long_text += "\xC3\xA9";
    chat_toast(&app_, long_text.c_str(), 0);
    EXPECT_LT(strlen(chat_of(&app_)->toast_text), sizeof chat_of(&app_)->toast_text);
    EXPECT_TRUE(q_utf8_valid(chat_of(&app_)->toast_text, strlen(chat_of(&app_)->toast_text)));
    chat_toast(&app_, nullptr, 0);
    EXPECT_NE(chat_of(&app_)->toast_text[0], 0);
}

/* The toast ("Copied", a link's "tap again") stands whole above the
 * composer and its info line, at every window size. */
TEST_F(ChatFrameLocal, ToastStandsAboveTheComposer) {
    start({"--winsize", "400x500"});
    open_record_chat();
    for (const char *text : {"Copied", "Link goes to example.org - tap again to open"}) {
        SCOPED_TRACE(text);
        chat_toast(&app_, text, 5);
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        ui_rect pill{};
        ASSERT_EQ(chat_toast_rect(&app_, &pill), 1);
        const float *composer = chat_of(&app_)->chat_composer_rect;
        chat_composer_geom area;
        chat_composer_geometry(&app_, (float)app_.display_w, (float)app_.display_h, app_.ui_scale, lh(), &area);
        EXPECT_LE(pill.y + pill.h, area.info_y);
        EXPECT_LE(pill.y + pill.h, composer[1]);
        EXPECT_GE(pill.y, chat_of(&app_)->chat_list_top);
        /* Drawn where it says: the pill's fill shows on both sides of its text. */
        const int row = (int)(pill.y + pill.h / 2);
        EXPECT_GT(count_slot(shot, theme_slot::panel, (int)pill.x + 2, row, (int)pill.x + 8, row + 1), 0);
        EXPECT_GT(
            count_slot(shot, theme_slot::panel, (int)(pill.x + pill.w) - 8, row, (int)(pill.x + pill.w) - 2, row + 1),
            0);
        al_destroy_bitmap(shot);
    }
    chat_of(&app_)->toast_text[0] = 0;
    ui_rect none{};
    EXPECT_EQ(chat_toast_rect(&app_, &none), 0);
}

/* The header on the screen frame at every width: the actions from the
 * right margin one button gap apart, each the frame's button for its whole
 * label ("Safety number" is never cut), beside "< Back" while they fit
 * there, else on a row of their own under it with the title beside "< Back";
 * narrowed together only when even their own row is too narrow. */
TEST_F(ChatFrameLocal, HeaderOnTheFrameInNarrowWindows) {
    start();
    ui_frame_metrics m = chat_frame_metrics(&app_);
    const float w_safety = ui_button_width(&m, CHAT_SAFETY), w_del = ui_button_width(&m, CHAT_DELETE),
                w_van = ui_button_width(&m, CHAT_VANISH_MEASURE);
    const float back = ui_button_width(&m, UI_BACK_LABEL), gaps = 2 * m.button_gap;
    const float actions = w_safety + w_del + w_van + gaps;
    /* The display widths at which the actions fill the room right of
     * "< Back", and a row of their own. */
    const float beside = actions + 2 * m.margin + back + m.spacing, own_row = actions + 2 * m.margin;
    struct Case {
        float display_w;
        bool below, scaled;
    } cases[] = {
        {beside + 1, false, false}, {beside - 1, true, false},
        {400, true, false}, /* the narrow window a person meets */
        {own_row + 1, true, false}, {own_row - 1, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display_w);
        m.display_w = c.display_w;
        chat_header_geom h;
        chat_header_layout(&m, 0, nullptr, 0, &h);
        ASSERT_EQ(h.action_count, 3);
        EXPECT_EQ(h.actions_below, c.below ? 1 : 0);
        const ui_rect *a = h.actions;
        if (c.scaled) {
            EXPECT_NEAR(a[0].w + a[1].w + a[2].w + gaps, c.display_w - 2 * m.margin, 0.01f);
        } else {
            EXPECT_FLOAT_EQ(a[CHAT_BUTTON_SAFETY].w, w_safety);
            EXPECT_FLOAT_EQ(a[CHAT_BUTTON_DELETE].w, w_del);
            EXPECT_FLOAT_EQ(a[CHAT_BUTTON_VANISH].w, w_van);
        }
        EXPECT_FLOAT_EQ(a[CHAT_BUTTON_SAFETY].x + a[CHAT_BUTTON_SAFETY].w, c.display_w - m.margin);
        EXPECT_NEAR(a[CHAT_BUTTON_DELETE].x + a[CHAT_BUTTON_DELETE].w + m.button_gap, a[CHAT_BUTTON_SAFETY].x, 0.01f);
        EXPECT_NEAR(a[CHAT_BUTTON_VANISH].x + a[CHAT_BUTTON_VANISH].w + m.button_gap, a[CHAT_BUTTON_DELETE].x, 0.01f);
        EXPECT_GE(a[CHAT_BUTTON_VANISH].x, m.margin);
        const float row_y = c.below ? m.header_top + m.button_h + m.button_gap : m.header_top;
        for (const ui_rect &r : h.actions) {
            EXPECT_FLOAT_EQ(r.y, row_y);
            EXPECT_FLOAT_EQ(r.h, m.button_h);
        }
        /* Never over the back button, which is the frame's. */
        EXPECT_FLOAT_EQ(h.back.x, m.margin);
        EXPECT_FLOAT_EQ(h.back.w, back);
        if (!c.below) {
            EXPECT_GE(a[CHAT_BUTTON_VANISH].x, h.back.x + h.back.w);
        }
        if (c.below) {
            EXPECT_FLOAT_EQ(h.title_row.x, h.back.x + h.back.w + m.spacing);
            EXPECT_FLOAT_EQ(h.title_row.y, m.header_top);
            EXPECT_FLOAT_EQ(h.title_row.x + h.title_row.w, c.display_w - m.margin);
        }
        EXPECT_GT(h.rule_y, row_y + m.button_h);
    }

    /* A title that fits beside the buttons stands there, and the rule is the
     * frame's; one that does not gets a row of its own under them. */
    m.display_w = 900;
    chat_header_geom one, two;
    chat_header_layout(&m, 1, CHAT_MANAGE, 100, &one);
    ASSERT_EQ(one.action_count, 1);
    EXPECT_FLOAT_EQ(one.actions[0].w, ui_button_width(&m, CHAT_MANAGE));
    EXPECT_EQ(one.two_rows, 0);
    EXPECT_FLOAT_EQ(one.title_row.x, one.back.x + one.back.w + m.spacing);
    EXPECT_FLOAT_EQ(one.title_row.x + one.title_row.w, one.actions[0].x - m.spacing);
    EXPECT_FLOAT_EQ(one.rule_y, floorf(m.header_h) + 0.5f);
    chat_header_layout(&m, 1, CHAT_MANAGE, one.title_row.w + 1, &two);
    EXPECT_EQ(two.two_rows, 1);
    EXPECT_FLOAT_EQ(two.title_row.x, m.margin);
    EXPECT_GE(two.title_row.y, m.header_top + m.button_h);
    EXPECT_GT(two.rule_y, two.title_row.y + two.title_row.h);
    EXPECT_GT(two.bottom, two.rule_y);
}

/* Over an overlay the list sees neither the pointer nor its click; above or
 * below the list it sees no click; what the list used stays used. */
TEST_F(ChatFrameLocal, ListShielding) {
    start();
    const float top = 100, bottom = 400;
    struct Case {
        int x, y;
        bool overlay, menu;
        bool hides_position, hides_click;
    } cases[] = {
        {50, 200, true, false, true, true},    {50, 200, false, true, true, true},
        {50, 50, false, false, false, true},   {50, 450, false, false, false, true},
        {50, 200, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + (c.overlay ? " overlay" : "") + (c.menu ? " menu" : ""));
        hitrects_clear(&chat_of(&app_)->overlay_rects);
        if (c.overlay) hitrects_add(&chat_of(&app_)->overlay_rects, 40, 190, 20, 20);
        chat_of(&app_)->action_menu_open = c.menu ? 1 : 0;
        app_.ui_mouse.x = c.x;
        app_.ui_mouse.y = c.y;
        app_.ui_mouse.clicked = 1;
        app_.ui_mouse.context_click = 1;
        chat_shield shield;
        chat_shield_begin(&app_, top, bottom, &shield);
        EXPECT_EQ(chat_of(&app_)->overlay_rects.count, 0);
        EXPECT_EQ(app_.ui_mouse.x == APP_NOWHERE, c.hides_position);
        EXPECT_EQ(app_.ui_mouse.clicked == 0, c.hides_click);
        EXPECT_EQ(app_.ui_mouse.context_click == 0, c.hides_click);
        app_.ui_mouse.clicked = 0; /* what the list would do with a click it took */
        chat_shield_end(&app_, &shield);
        EXPECT_EQ(app_.ui_mouse.x, c.x);
        EXPECT_EQ(app_.ui_mouse.y, c.y);
        EXPECT_EQ(app_.ui_mouse.clicked, c.hides_click ? 1 : 0);
    }
    chat_of(&app_)->action_menu_open = 0;
}

/* Against the test server: A in the window, B (and C) headless. */
class ChatViewTest : public SigninTest {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void sign_up(std::vector<std::string> args = {}) {
        start_on_server(args);
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
    }

    kestrune_member_entry member_of(kestrune_client *from, const char *name) {
        kestrune_member_entry m;
        memset(&m, 0, sizeof m);
        EXPECT_EQ(kestrune_client_lookup_user(from, name), 0);
        kestrune_user_record rec;
        EXPECT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(from, &rec) == 1; }, 10000));
        kestrune_cs_lookup_to_member(&m, &rec);
        return m;
    }

    /* B opens a direct chat with A and sends count texts; A opens it. */
    void direct_chat(int count) {
        make_account("userb");
        b_ = others_.back();
        ASSERT_EQ(kestrune_client_lookup_user(b_, "usera"), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b_, &rec) == 1; }, 10000));
        kestrune_member_entry a;
        kestrune_cs_lookup_to_member(&a, &rec);
        uint8_t key[32];
        for (int i = 0; i < 16; i++)
            conv_[i] = (uint8_t)(0x70 + i);
        memset(key, 0x2d, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(b_, conv_, key, &a, 1), 0);
        ASSERT_EQ(kestrune_client_set_dm_peer(b_, conv_, rec.user_id.b, rec.identity_key), 0);
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b_, conv_) >= 0; }, 10000));
        for (int i = 0; i < count; i++) {
            char text[32];
            snprintf(text, sizeof text, "message %d", i);
            while (kestrune_client_send_text(b_, conv_, text) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(pump_until(
            [&] {
                return kestrune_client_conv_kind(app_.client, conv_) >= 0 &&
                       kestrune_client_message_count(app_.client, conv_) == (uint32_t)count;
            },
            30000));
        chat_open(&app_, conv_, "userb");
        app_frame(&app_);
    }

    void click_at(float x, float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }

    /* A signed in as usera beside userb (the server's administrator, for
     * whom every group would say "Manage") and userc; the widths of the two
     * labels a group's header can offer tell which one it shows. */
    struct group_labels {
        float members, manage;
    };
    group_labels three_accounts() {
        make_account("userb");
        make_account("userc");
        sign_up();
        EXPECT_EQ(app_.own_role, 0);
        const ui_frame_metrics m = chat_frame_metrics(&app_);
        return {ui_button_width(&m, CHAT_MEMBERS), ui_button_width(&m, CHAT_MANAGE)};
    }

    chat_header_geom header() {
        chat_header_geom h;
        chat_header_of(&app_, &h);
        return h;
    }
    void click_header(int button) {
        const ui_rect r = header().actions[button];
        click_at(r.x + r.w / 2, r.y + r.h / 2);
    }

    bool vanish_is(uint32_t days) {
        return pump_until([&] { return chat_of(&app_)->vanish_known && chat_of(&app_)->vanish_days == days; });
    }

    kestrune_client *b_ = nullptr;
    uint8_t conv_[16];
};

/* An error the user caused in the chat (the microphone button on a
 * machine without audio) stays in the status line; a connection lost
 * after it shows "Reconnecting…" in its place, and the error comes back
 * with the connection. The status row is read on the screen, by colour. */
TEST_F(ChatViewTest, ReconnectingShowsOverAnEarlierStatus) {
    ASSERT_NO_FATAL_FAILURE(sign_up());
    ASSERT_NO_FATAL_FAILURE(direct_chat(1));
    const float s = app_.ui_scale, lh = (float)al_get_font_line_height(app_.fonts.font);
    chat_composer_geom g;
    chat_composer_geometry(&app_, (float)app_.display_w, (float)app_.display_h, s, lh, &g);
    ASSERT_FALSE(g.narrow);
    /* The microphone is the second small button right of the composer. */
    click_at(16 * s + g.width + 16 * s + 56 * s + 20 * s, g.top + g.height - 20 * s);
    ASSERT_STREQ(app_.status_text, VOICE_NO_AUDIO_TEXT);

    const int top = (int)header().bottom, bottom = (int)(header().bottom + 8 + lh);
    const auto row_has = [&](unsigned slot) {
        ALLEGRO_BITMAP *shot = capture();
        EXPECT_NE(shot, nullptr);
        if (!shot) return false;
        const bool has = count_slot(shot, slot, 0, top, app_.display_w, bottom) > 0;
        al_destroy_bitmap(shot);
        return has;
    };
    const struct {
        const char *step;
        int code;
        unsigned shown, hidden;
    } rows[] = {
        {"connected", KC_STATUS_SIGNED_IN, theme_slot::error, theme_slot::warning},
        {"server stopped", KC_STATUS_RECONNECTING, theme_slot::warning, theme_slot::error},
        {"server back", KC_STATUS_SIGNED_IN, theme_slot::error, theme_slot::warning},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.step);
        if (row.code == KC_STATUS_RECONNECTING) srv_.stop();
        if (row.code == KC_STATUS_SIGNED_IN && srv_.port() == 0) {
            ASSERT_TRUE(srv_.restart());
        }
        ASSERT_TRUE(pump_until([&] { return app_.last_status_code == row.code; }));
        EXPECT_EQ(connection_banner(&app_) != nullptr, row.code == KC_STATUS_RECONNECTING);
        EXPECT_TRUE(row_has(row.shown));
        EXPECT_FALSE(row_has(row.hidden));
        EXPECT_STREQ(app_.status_text, VOICE_NO_AUDIO_TEXT) << "the error is kept";
    }
}

/* The jump button takes its click (the list does not), and behind "Delete
 * this conversation?" only the question's buttons act; its "Delete" clears
 * the history and goes home. */
TEST_F(ChatViewTest, JumpButtonAndTheDeleteDialog) {
    sign_up();
    direct_chat(40);
    chat_of(&app_)->chat_scroll = 300;
    app_frame(&app_);
    ASSERT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 300.0f) << chat_of(&app_)->chat_scroll_max;
    ASSERT_EQ(chat_of(&app_)->overlay_rects.count, 1);
    const hitrect jump = chat_of(&app_)->overlay_rects.rects[0];
    const float s = app_.ui_scale;
    EXPECT_FLOAT_EQ(jump.w, CHAT_JUMP_SIDE * s);
    EXPECT_FLOAT_EQ(jump.y + jump.h + 4, chat_of(&app_)->chat_list_bottom);
    click_at(jump.x + jump.w / 2, jump.y + jump.h / 2);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 0.0f);
    app_frame(&app_);
    EXPECT_EQ(chat_of(&app_)->overlay_rects.count, 0);

    /* The window's one question asks; behind it the header's buttons and
     * the list do nothing, and Enter deletes nothing. */
    click_header(CHAT_BUTTON_DELETE);
    ASSERT_EQ(app_.back_ask, BACK_ASK_CONFIRM);
    EXPECT_STREQ(app_.question.title, "Delete this conversation?");
    const char *explanation = "Clears it here only; the other person keeps theirs.";
    EXPECT_STREQ(app_.question.explanation, explanation);
    EXPECT_STREQ(app_.question.action, CHAT_DELETE);
    EXPECT_EQ(app_.question.action_kind, UI_BUTTON_DANGER);
    click_header(CHAT_BUTTON_SAFETY);
    click_header(CHAT_BUTTON_VANISH);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(app_.back_ask, BACK_ASK_CONFIRM);
    /* Enter is its Cancel: the question closes and nothing is deleted. */
    key(ALLEGRO_KEY_ENTER, '\r');
    app_frame(&app_);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_TRUE(app_.conv_open);
    click_header(CHAT_BUTTON_DELETE);
    ASSERT_EQ(app_.back_ask, BACK_ASK_CONFIRM);
    /* The explanation stays inside the card: in a window too narrow for it
     * on one line it wraps and the buttons move down. */
    ui_rect b[2];
    ASSERT_EQ(back_ask_buttons(&app_, b), 1);
    const float text_w = (float)al_get_text_width(app_.fonts.font, explanation);
    const int wide_w = app_.display_w;
    const float one_line_row = b[0].y;
    app_.display_w = (int)(text_w * 0.6f + 64 * s);
    ASSERT_EQ(back_ask_buttons(&app_, b), 1);
    EXPECT_LE(b[1].x + b[1].w, (float)app_.display_w - 16 * s + 0.5f) << "inside the narrow window";
    EXPECT_GT(b[0].y - one_line_row, 0.0f) << "the buttons move down below the wrapped lines";
    app_.display_w = wide_w;
    /* Cancel (the first button) and Escape keep everything. */
    ASSERT_EQ(back_ask_buttons(&app_, b), 1);
    click_at(b[0].x + b[0].w / 2, b[0].y + b[0].h / 2);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    click_header(CHAT_BUTTON_DELETE);
    ASSERT_EQ(app_.back_ask, BACK_ASK_CONFIRM);
    key(ALLEGRO_KEY_ESCAPE, 27);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    app_frame(&app_);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(kestrune_client_message_count(app_.client, conv_), 40u);

    click_header(CHAT_BUTTON_DELETE);
    ASSERT_EQ(back_ask_buttons(&app_, b), 1);
    click_at(b[1].x + b[1].w / 2, b[1].y + b[1].h / 2);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(app_.conv_open, 0);
    EXPECT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv_) == 0; }));
}

/* Keys as a user presses them in a chat of 40 messages: PageUp and
 * PageDown scroll the history by most of a view, Ctrl+Home to its top and
 * Ctrl+End back to the newest, while Home, Ctrl+arrows and
 * Ctrl+Backspace stay the composer's. */
TEST_F(ChatViewTest, PageKeysScrollTheHistoryAndCtrlKeysEditByWord) {
    sign_up();
    direct_chat(40);
    ASSERT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 0.0f);
    ASSERT_GT(chat_of(&app_)->chat_scroll_max, 0.0f);
    const float page = 0.9f * (chat_of(&app_)->chat_list_bottom - chat_of(&app_)->chat_list_top);
    key(ALLEGRO_KEY_PGUP);
    app_frame(&app_);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, std::min(page, chat_of(&app_)->chat_scroll_max));
    key(ALLEGRO_KEY_PGDN);
    app_frame(&app_);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 0.0f);
    key(ALLEGRO_KEY_PGDN);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 0.0f) << "the newest is the end";
    key(ALLEGRO_KEY_HOME, 0, ALLEGRO_KEYMOD_CTRL);
    EXPECT_GT(chat_of(&app_)->chat_scroll, 0.0f);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, chat_of(&app_)->chat_scroll_max);
    app_frame(&app_);
    key(ALLEGRO_KEY_END, 0, ALLEGRO_KEYMOD_CTRL);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 0.0f);

    type("the quick brown fox");
    key(ALLEGRO_KEY_BACKSPACE, 8, ALLEGRO_KEYMOD_CTRL);
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), "the quick brown ");
    key(ALLEGRO_KEY_LEFT, 0, ALLEGRO_KEYMOD_CTRL);
    key(ALLEGRO_KEY_LEFT, 0, ALLEGRO_KEYMOD_CTRL);
    EXPECT_EQ(chat_of(&app_)->chat_composer.cursor, 4);
    key(ALLEGRO_KEY_DELETE, 127, ALLEGRO_KEYMOD_CTRL);
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), "the  brown ");
    key(ALLEGRO_KEY_RIGHT, 0, ALLEGRO_KEYMOD_CTRL);
    EXPECT_EQ(chat_of(&app_)->chat_composer.cursor, 10);
    key(ALLEGRO_KEY_HOME);
    EXPECT_EQ(chat_of(&app_)->chat_composer.cursor, 0);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 0.0f) << "Home without Ctrl is the composer's";
}

/* The vanish button is a choice: a click opens the durations and changes
 * nothing; the present one picked again posts nothing; 7 days and then
 * off (from 64 days set elsewhere, which no choice names) are two changes
 * at the server and two notices in B's chat, not a notice per step. */
TEST_F(ChatViewTest, VanishTimerIsAChoiceWithOneNoticeEach) {
    sign_up();
    direct_chat(0);
    ASSERT_TRUE(vanish_is(0));
    auto pick = [&](const char *label) {
        click_header(CHAT_BUTTON_VANISH);
        ASSERT_EQ(chat_of(&app_)->vanish_menu_open, 1);
        ASSERT_EQ(chat_of(&app_)->vanish_known, 1) << "opening the choice changed the timer";
        for (int i = 0; i < CHAT_VANISH_CHOICES; i++) {
            ui_rect r;
            if (strcmp(chat_vanish_choice_labels[i], label) != 0) continue;
            ASSERT_EQ(chat_vanish_choice_rect(&app_, i, &r), 1);
            click_at(r.x + r.w / 2, r.y + r.h / 2);
            EXPECT_EQ(chat_of(&app_)->vanish_menu_open, 0);
            return;
        }
        FAIL() << label;
    };
    pick("Off");
    EXPECT_EQ(chat_of(&app_)->vanish_known, 1);
    pick("7 days");
    ASSERT_TRUE(vanish_is(7));

    ASSERT_EQ(kestrune_client_set_vanish_timer(app_.client, conv_, 64), 0);
    chat_of(&app_)->vanish_request = 0;
    chat_of(&app_)->vanish_known = 0;
    ASSERT_TRUE(vanish_is(64));
    pick("Off");
    ASSERT_TRUE(vanish_is(0));
    ASSERT_EQ(kestrune_client_request_vanish_timer(b_, conv_), 0);
    int present = 0;
    uint8_t which[16];
    uint32_t days = 99;
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_vanish_timer_ready(b_) == 1; }, 10000));
    ASSERT_EQ(kestrune_client_get_vanish_timer(b_, &present, which, &days), 1);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(memcmp(which, conv_, 16), 0);
    EXPECT_EQ(days, 0u);

    /* B's chat: the two notices, in order; then a text of A's after them
     * shows that nothing else was on its way. */
    ASSERT_EQ(kestrune_client_send_text(app_.client, conv_, "after"), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_message_count(b_, conv_) >= 3; }, 10000));
    const char *want[] = {"Messages now vanish after 7 days.", "Messages no longer vanish.", "after"};
    ASSERT_EQ(kestrune_client_message_count(b_, conv_), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        ms_msg_view m;
        ASSERT_EQ(kestrune_client_message_at(b_, conv_, i, &m), 0);
        EXPECT_STREQ(m.text, want[i]) << i;
    }
}

/* Another direct chat opened after one whose timer was read shows its own
 * timer, not the one read before. */
TEST_F(ChatViewTest, VanishTimerOfTheNextChatIsItsOwn) {
    sign_up();
    direct_chat(0);
    ASSERT_TRUE(vanish_is(0));
    make_account("userc");
    kestrune_client *c = others_.back();
    ASSERT_EQ(kestrune_client_lookup_user(c, "usera"), 0);
    kestrune_user_record rec;
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(c, &rec) == 1; }, 10000));
    kestrune_member_entry a;
    kestrune_cs_lookup_to_member(&a, &rec);
    uint8_t other[16], key[32];
    memset(other, 0x5c, sizeof other);
    memset(key, 0x19, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(c, other, key, &a, 1), 0);
    ASSERT_EQ(kestrune_client_set_dm_peer(c, other, rec.user_id.b, rec.identity_key), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(c, other) >= 0; }, 10000));
    ASSERT_EQ(kestrune_client_set_vanish_timer(c, other, 30), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_vanish_timer_ready(c) == 1; }, 10000));
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, other) >= 0; }));

    app_.screen = SCREEN_ROSTER;
    app_.conv_open = 0;
    app_frame(&app_);
    chat_open(&app_, other, "userc");
    ASSERT_TRUE(vanish_is(30));
}

/* A group of three: a member sees "Members", its creator "Manage"; both
 * open the group information. (userb, the first account, is the server's
 * administrator, for whom every group would say "Manage".) */
TEST_F(ChatViewTest, GroupHeaderByRole) {
    const group_labels w = three_accounts();
    ASSERT_FALSE(HasFailure());
    kestrune_client *b = others_[0];
    const ui_frame_metrics m = chat_frame_metrics(&app_);
    const float w_members = w.members, w_manage = w.manage;
    ASSERT_GT(w_members, w_manage + 3);

    kestrune_member_entry members[2] = {member_of(b, "usera"), member_of(b, "userc")};
    uint8_t theirs[16], key[32];
    for (int i = 0; i < 16; i++)
        theirs[i] = (uint8_t)(0x30 + i);
    memset(key, 0x41, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(b, theirs, key, members, 2), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, theirs) == 3; }));
    chat_open(&app_, theirs, "Team");
    app_frame(&app_);
    const float R = (float)app_.display_w - m.margin, y = m.header_top + m.button_h / 2;
    /* Where only the wider "Members" reaches. */
    click_at(R - w_members + 3, y);
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);

    kestrune_member_entry mine[2] = {member_of(app_.client, "userb"), member_of(app_.client, "userc")};
    uint8_t own[16];
    for (int i = 0; i < 16; i++)
        own[i] = (uint8_t)(0x50 + i);
    ASSERT_EQ(kestrune_client_create_group(app_.client, own, key, mine, 2), 0);
    ASSERT_EQ(kestrune_client_rename_conv(app_.client, own, "Crew"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, own) == 3; }));
    chat_open(&app_, own, "Crew");
    status_set(&app_, STATUS_INFO, "");
    app_frame(&app_);
    click_at(R - w_members + 3, y);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "chat_group_manage");
    al_destroy_bitmap(shot);
    click_at(R - w_manage / 2, y);
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);
}

/* What a group's header offers follows what the user may do now, with
 * nothing asked by A's window: "Manage" while B makes A an admin, "Members"
 * while B makes A a member again, and "Members" once B removes A the admin
 * (the member list A holds still names A as admin), after the connection
 * dropped and came back too. */
TEST_F(ChatViewTest, GroupHeaderFollowsRoleChangesAndRemoval) {
    const group_labels w = three_accounts();
    ASSERT_FALSE(HasFailure());
    kestrune_client *b = others_[0];
    const float w_members = w.members, w_manage = w.manage;
    ASSERT_NE(w_members, w_manage);
    kestrune_member_entry members[2] = {member_of(b, "usera"), member_of(b, "userc")};
    uint8_t key[32];
    for (int i = 0; i < 16; i++)
        conv_[i] = (uint8_t)(0x38 + i);
    memset(key, 0x43, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(b, conv_, key, members, 2), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv_) == 3; }));
    chat_open(&app_, conv_, "Team");
    kestrune_client_status st;
    kestrune_client_get_status(app_.client, &st);
    const auto offers = [&](float w) { return pump_until([&] { return header().actions[0].w == w; }, 30000); };
    EXPECT_TRUE(offers(w_members));

    const struct {
        uint8_t role;
        const char *label;
        float width;
    } steps[] = {{ROLE_ADMIN, CHAT_MANAGE, w_manage},
                 {ROLE_MEMBER, CHAT_MEMBERS, w_members},
                 {ROLE_ADMIN, CHAT_MANAGE, w_manage}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.label);
        ASSERT_EQ(kestrune_client_set_member_level(b, conv_, st.user_id.b, s.role), 0);
        EXPECT_TRUE(offers(s.width)) << "the header does not offer " << s.label;
    }

    ASSERT_EQ(kestrune_client_remove_member(b, conv_id::from(conv_), st.user_id), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_removed(app_.client, conv_id::from(conv_)) == 1; }));
    app_frame(&app_);
    EXPECT_EQ(header().actions[0].w, w_members) << "a removed admin is offered " << CHAT_MANAGE;
    EXPECT_EQ(kestrune_client_conv_own_role(app_.client, conv_), -1);

    srv_.drop(ts::Target::user_name("usera"));
    (void)pump_until([&] { return !client_signed_in_now(app_.client); }, 5000);
    ASSERT_TRUE(pump_until([&] { return client_signed_in_now(app_.client); })) << "no reconnection";
    ASSERT_TRUE(frame_round_trip());
    EXPECT_EQ(kestrune_client_conv_removed(app_.client, conv_id::from(conv_)), 1);
    EXPECT_EQ(header().actions[0].w, w_members) << "the removal did not hold across the reconnection";
}

/* The chat's pointer: a vertical drag in the list scrolls it (not one that
 * starts above it); a wide table takes the sideways wheel and a press on its
 * bar's thumb, which then follows the pointer without scrolling the list or
 * clicking at the release. */
TEST_F(ChatViewTest, PointerRoutingOnTheChat) {
    sign_up();
    direct_chat(30);
    std::string table = "| ";
    for (int i = 0; i < 10; i++)
        table += "column_heading_" + std::to_string(i) + " | ";
    table += "\n|";
    for (int i = 0; i < 10; i++)
        table += "---|";
    table += "\n| ";
    for (int i = 0; i < 10; i++)
        table += "cell_" + std::to_string(i) + " | ";
    ASSERT_EQ(kestrune_client_send_text(b_, conv_, table.c_str()), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv_) == 31; }));
    /* a frame that finds the worker busy draws the rows it had: the table
     * comes with the first frame that read the chat again */
    md_table_scroll *tables = &md_state_get(&app_)->tables;
    ASSERT_TRUE(pump_until([&] { return tables->frame_count == 1u; }));
    const md_frame_table f = tables->frame[0];
    ASSERT_GT(f.total_width, f.visible_width);
    ASSERT_NE(f.bar_position, MD_TABLE_BAR_HIDDEN);
    auto offset = [&] { return *md_table_scroll_slot(tables, f.key); };

    /* The sideways wheel over the table moves the table only. */
    send(guitest::wheel_event(f.x + f.visible_width / 2, f.y + f.height / 2, 0, 1, app_.display));
    EXPECT_FLOAT_EQ(offset(), 48.0f);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 0.0f);

    /* The bar: pressed at its left end (the thumb jumps there), dragged 40
     * px to the right. */
    const float bx = f.x + 2, by = f.bar_position + f.bar_thickness / 2;
    app_frame(&app_);
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, bx, by, 0, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, bx, by, 1, app_.display));
    EXPECT_EQ(app_.drag_target, DRAG_NONE);
    EXPECT_EQ(tables->drag.kind, MD_TABLE_DRAG_THUMB);
    const float grabbed = offset();
    for (int dx = 10; dx <= 40; dx += 10)
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, bx + dx, by, 0, app_.display));
    EXPECT_GT(offset(), grabbed);
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, bx + 40, by, 1, app_.display));
    EXPECT_EQ(app_.ui_mouse.clicked, 0);
    EXPECT_EQ(tables->drag.kind, MD_TABLE_DRAG_NONE);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 0.0f);

    /* A drag down the list scrolls towards older messages; it starts
     * beside the bubbles, since a press on a message's text selects. */
    app_frame(&app_);
    const float x = (float)app_.display_w - 40, y = chat_of(&app_)->chat_list_top + 30;
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
    EXPECT_EQ(app_.drag_target, DRAG_CHAT);
    for (int dy = 20; dy <= 120; dy += 20)
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y + dy, 0, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y + 120, 1, app_.display));
    EXPECT_GT(chat_of(&app_)->chat_scroll, 50.0f);
    EXPECT_EQ(app_.ui_mouse.clicked, 0);

    /* One that starts above the list leaves it alone. */
    const float before = chat_of(&app_)->chat_scroll;
    app_.drag.velocity = 0;
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, chat_of(&app_)->chat_list_top - 4, 1, app_.display));
    EXPECT_EQ(app_.drag_target, DRAG_NONE);
    for (int dy = 20; dy <= 120; dy += 20)
        send(
            guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, chat_of(&app_)->chat_list_top - 4 + dy, 0, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, chat_of(&app_)->chat_list_top + 116, 1, app_.display));
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, before);
}

/* A click on what lay under last frame's overlays, or above the list's
 * top, never reaches the list: a reaction chip there does not toggle; the
 * same click on the chip in view does. */
TEST_F(ChatViewTest, OverlaysAndTheHeaderKeepClicksFromTheList) {
    sign_up();
    direct_chat(30);
    static ms_msg_view oldest;
    ASSERT_EQ(kestrune_client_message_at(app_.client, conv_, 0, &oldest), 0);
    ASSERT_EQ(
        kestrune_client_send_reaction(b_, conv_, oldest.sender.b, oldest.sender_device, oldest.msg_id, "heart", 1), 0);
    ms_reaction_count r[CHAT_REACTIONS_MAX];
    auto count_at = [&](kestrune_client *c) {
        return kestrune_client_get_reactions(c, conv_, oldest.sender.b, oldest.sender_device, oldest.msg_id, r,
                                             CHAT_REACTIONS_MAX) == 1
                   ? r[0].count
                   : 0u;
    };
    ASSERT_TRUE(pump_until([&] { return count_at(app_.client) == 1; }));

    /* The list at its top: the chip is the only thing that asks for a hand
     * in the content's first column. */
    chat_of(&app_)->chat_scroll = 1e9f;
    app_frame(&app_);
    const float top_scroll = chat_of(&app_)->chat_scroll, x = 16 * app_.ui_scale + 10;
    float chip_y = -1;
    for (float y = chat_of(&app_)->chat_list_top; y < chat_of(&app_)->chat_list_bottom && chip_y < 0; y += 2) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        app_frame(&app_);
        if (app_.ui_mouse.cursor == CURSOR_HAND) chip_y = y;
    }
    ASSERT_GT(chip_y, 0.0f);
    const float chip_mid = chip_y + 4;
    auto click = [&](float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    };

    /* Under an overlay of the last frame. */
    app_frame(&app_);
    hitrects_add(&chat_of(&app_)->overlay_rects, x - 20, chip_mid - 20, 40, 40);
    click(chip_mid);
    /* Scrolled so that the chip lies just above the list's top. */
    chat_of(&app_)->chat_scroll = top_scroll - (chip_mid - chat_of(&app_)->chat_list_top + 3);
    app_frame(&app_);
    click(chat_of(&app_)->chat_list_top - 3);
    /* A toggle either click sent has been relayed to B and read there. */
    ASSERT_TRUE(round_trip());
    ASSERT_TRUE(round_trip(b_));
    app_frame(&app_);
    EXPECT_EQ(count_at(app_.client), 1u);
    EXPECT_EQ(count_at(b_), 1u);

    /* In view and uncovered, the click toggles it, and B sees it. */
    chat_of(&app_)->chat_scroll = top_scroll;
    app_frame(&app_);
    click(chip_mid);
    EXPECT_TRUE(srv_.wait_for([&] { return count_at(b_) == 2; }, 10000));
}

/* The badge of a direct chat: "unverified" in `warning` until the peer is
 * verified, then "✓ verified" in `success`. */
TEST_F(ChatViewTest, BadgeFollowsVerification) {
    sign_up();
    direct_chat(0);
    status_set(&app_, STATUS_INFO, "");
    const ui_rect row = header().title_row;
    const int top = (int)row.y, bottom = (int)(row.y + row.h);
    auto colours = [&](int *warning, int *success) {
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        *warning = count_slot(shot, theme_slot::warning, 0, top, app_.display_w, bottom);
        *success = count_slot(shot, theme_slot::success, 0, top, app_.display_w, bottom);
        al_destroy_bitmap(shot);
    };
    int warning = 0, success = 0;
    colours(&warning, &success);
    EXPECT_GT(warning, 0);
    EXPECT_EQ(success, 0);
    ASSERT_EQ(kestrune_client_conv_set_verified(app_.client, conv_, 1), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_is_verified(app_.client, conv_) == 1; }));
    colours(&warning, &success);
    EXPECT_EQ(warning, 0);
    EXPECT_GT(success, 0);
}

/* Quit in a scrolled chat with a text typed and not sent, and sign in
 * again: the same chat at the same scroll, the text in its composer. A chat
 * stored that is not among the conversations is never opened, and the wait
 * for it ends after RESTORE_SECONDS. */
TEST_F(ChatViewTest, RestoreOfTheLastOpenChat) {
    sign_up();
    direct_chat(40);
    chat_of(&app_)->chat_scroll = 120;
    type("half a thought");
    app_frame(&app_);
    ASSERT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 120.0f);
    app_store_session(&app_);
    app_shutdown(&app_);
    started_ = false;

    start_on_server({"--user", "usera", "--pass", kPassword, "--autoconnect"});
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    EXPECT_TRUE(app_.open_conv.is(conv_));
    EXPECT_EQ(app_.restore_state, RESTORE_DONE);
    app_frame(&app_);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 120.0f);
    EXPECT_EQ(std::string(composer_str(&chat_of(&app_)->chat_composer)), "half a thought");

    uint8_t gone[16];
    memset(gone, 0xee, sizeof gone);
    ASSERT_EQ(kestrune_client_save_session(app_.client, 1, gone, 50, ""), 0);
    app_shutdown(&app_);
    started_ = false;
    start_on_server({"--user", "usera", "--pass", kPassword, "--autoconnect"});
    ASSERT_TRUE(pump_until([&] { return app_.restore_state == RESTORE_WAITING; }));
    for (int i = 0; i < 20; i++)
        app_frame(&app_);
    EXPECT_EQ(app_.restore_state, RESTORE_WAITING);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    q_gui_clock_pin(kTestNow + RESTORE_SECONDS + 1);
    app_frame(&app_);
    EXPECT_EQ(app_.restore_state, RESTORE_DONE);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(app_.conv_open, 0);
}

/* Texts sent by Enter while the server is away are still "Sending…" when
 * the window quits: after the next sign-in they go out by themselves, and
 * both the chat and B list each once, in order. */
TEST_F(ChatViewTest, TextsStillSendingAtQuitGoOutOnceAfterTheNextSignIn) {
    sign_up();
    direct_chat(1);
    srv_.stop();
    ASSERT_TRUE(pump_until([&] {
        kestrune_client_status st;
        kestrune_client_get_status(app_.client, &st);
        return st.code != KC_STATUS_SIGNED_IN;
    }));
    for (const char *text : {"while away", "and again"}) {
        type(text);
        key(ALLEGRO_KEY_ENTER, 13);
    }
    ASSERT_EQ(kestrune_client_waiting_text_count(app_.client, conv_id::from(conv_)), 2u);
    app_frame(&app_);
    EXPECT_EQ(chat_of(&app_)->chat_cache.count, 3u);
    app_store_session(&app_);
    app_shutdown(&app_);
    started_ = false;

    ASSERT_TRUE(srv_.restart());
    start_on_server({"--user", "usera", "--pass", kPassword, "--autoconnect"});
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    auto texts_at = [&](kestrune_client *c) {
        std::vector<std::string> out;
        ms_msg_view m;
        for (uint32_t i = 0; kestrune_client_message_at(c, conv_, i, &m) == 0; i++)
            out.emplace_back(m.text, m.text_len);
        return out;
    };
    const std::vector<std::string> want = {"message 0", "while away", "and again"};
    ASSERT_TRUE(pump_until([&] { return texts_at(b_) == want; }, 60000)) << texts_at(b_).size() << " at B";
    ASSERT_TRUE(pump_until([&] { return kestrune_client_waiting_text_count(app_.client, conv_id::from(conv_)) == 0; }));
    EXPECT_EQ(texts_at(app_.client), want);
    app_frame(&app_);
    EXPECT_EQ(chat_of(&app_)->chat_cache.count, 3u) << "listed twice";
}

/* Read markers at most every CHAT_READ_MARKER_SECONDS and only at the newest
 * end; with read receipts on the chat is marked read, which B sees. */
TEST_F(ChatViewTest, ReadMarkersArePaced) {
    sign_up();
    direct_chat(40);
    ASSERT_EQ(kestrune_client_get_send_receipts(app_.client), 1);
    /* a frame that finds the worker busy draws the last rows again: the
     * marker comes with the first frame that read the chat, clock still */
    ASSERT_TRUE(pump_until([&] { return chat_of(&app_)->read_count_seen == 40u; }));
    EXPECT_DOUBLE_EQ(chat_of(&app_)->read_marker_time, kTestNow + CHAT_READ_MARKER_SECONDS);
    EXPECT_EQ(chat_of(&app_)->read_count_seen, 40u);
    EXPECT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_seen_upto(b_, conv_) > 0; }, 10000));

    q_gui_clock_pin(kTestNow + 0.1);
    app_frame(&app_);
    EXPECT_DOUBLE_EQ(chat_of(&app_)->read_marker_time, kTestNow + CHAT_READ_MARKER_SECONDS);
    /* due: the next frame that reads the chat marks it (one that finds the
     * worker busy draws the last rows and marks nothing) */
    q_gui_clock_pin(kTestNow + 0.3);
    EXPECT_TRUE(
        pump_until([&] { return chat_of(&app_)->read_marker_time == kTestNow + 0.3 + CHAT_READ_MARKER_SECONDS; }));

    /* Scrolled up: nothing is marked. */
    chat_of(&app_)->chat_scroll = 100;
    q_gui_clock_pin(kTestNow + 1);
    app_frame(&app_);
    EXPECT_DOUBLE_EQ(chat_of(&app_)->read_marker_time, kTestNow + 0.3 + CHAT_READ_MARKER_SECONDS);

    /* Receipts off: the marker still goes, the chat is not marked read. */
    ASSERT_EQ(kestrune_client_set_send_receipts(app_.client, 0), 0);
    ASSERT_EQ(kestrune_client_send_text(b_, conv_, "one more"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv_) == 41; }));
    chat_of(&app_)->chat_scroll = 0;
    q_gui_clock_pin(kTestNow + 2);
    EXPECT_TRUE(
        pump_until([&] { return chat_of(&app_)->read_marker_time == kTestNow + 2 + CHAT_READ_MARKER_SECONDS; }));
    EXPECT_EQ(chat_of(&app_)->read_count_seen, 40u);
}

/* An empty direct chat in the default theme and in theme 1, and a narrow
 * window where the header's buttons have a row of their own. */
class ChatGoldenTest : public ChatViewTest {
protected:
    void empty_chat_golden(std::vector<std::string> args, const char *golden) {
        sign_up(args);
        direct_chat(0);
        ASSERT_TRUE(vanish_is(0));
        status_set(&app_, STATUS_INFO, "");
        app_frame(&app_);
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        expect_screen_golden(shot, golden);
        al_destroy_bitmap(shot);
    }
};

TEST_F(ChatGoldenTest, EmptyChatDefaultTheme) { empty_chat_golden({}, "chat_empty_theme4"); }

TEST_F(ChatGoldenTest, EmptyChatLightTheme) { empty_chat_golden({"--theme", "1"}, "chat_empty_theme1"); }

TEST_F(ChatGoldenTest, EmptyChatNarrowWindow) {
    empty_chat_golden({"--winsize", "330x480"}, "chat_empty_narrow");
    const chat_header_geom h = header();
    EXPECT_EQ(h.actions_below, 1) << "the buttons have a row of their own under the title";
    EXPECT_EQ(h.two_rows, 0);
}

/* The program against the test server: --chat opens the chat with userb,
 * --sticker sends the sticker there once, and the run ends with 0. */
TEST_F(ChatViewTest, ProgramSendsTheStickerOnce) {
    make_account("userb");
    kestrune_client *b = others_.back();
    testsupport::TempDir run_dir;
    const std::string shot = run_dir.file("chat.png");
    std::vector<std::string> args = {"timeout",   "60",         KESTRUNE_PROGRAM, "--data", run_dir.file("a"),
                                     "--host",    host_,        "--user",         "usera",  "--pass",
                                     kPassword,   "--register", "--autoconnect",  "--chat", "userb",
                                     "--sticker", "grin",       "--screenshot",   shot};
    const char *asan = getenv("ASAN_OPTIONS");
    const std::map<std::string, std::string> env = {
        {"KESTRUNE_TEST_NOW", "1700000000"},
        {"KESTRUNE_TEST_SCRYPT", cheap_keys_env()},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && asan[0] ? ":" : "") + "detect_leaks=0"}};
    const std::string err_path = run_dir.file("stderr.txt");
    EXPECT_EQ(spawn_and_wait(args, env, run_dir.file("stdout.txt"), err_path), 0) << testsupport::read_file(err_path);
    EXPECT_TRUE(testsupport::file_exists(shot));

    uint8_t conv[16];
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            return kestrune_client_conv_count(b) == 1 && kestrune_client_conv_id_at(b, 0, conv) == 0 &&
                   kestrune_client_message_count(b, conv) >= 1;
        },
        15000));
    /* The program has ended: once the server has seen its connection close
     * it has handled every frame sent before, and B's round trip has B read
     * whatever was relayed to it. */
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            for (const ts::ConnInfo &ci : srv_.connections())
                if (ci.user == "usera") return false;
            return true;
        },
        15000));
    ASSERT_TRUE(round_trip(b));
    ASSERT_EQ(kestrune_client_message_count(b, conv), 1u);
    static ms_msg_view msg;
    ASSERT_EQ(kestrune_client_message_at(b, conv, 0, &msg), 0);
    EXPECT_EQ(msg.type, CONTENT_STICKER);
    EXPECT_NE(std::string(msg.text, msg.text_len).find("grin"), std::string::npos);
}

}  // namespace
}  // namespace screenstest
