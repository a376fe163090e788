/* Selecting and acting on messages in the chat view, driven through the
 * main loop's event step with the real engine: usera in the window, userb
 * (and userc for a group) engine clients on the protocol test server.
 * Double and triple clicks, drags, the toolbar above or below, "Copy" to
 * the X clipboard, a selection ended by the author's edit, the hover bar's
 * slots and buttons, the action menu of a long press, the reply swipe, the
 * secondary click's copy and the quick reaction seen by the peer; goldens
 * of the selection, the menu, the hover bar and a swipe. */
#include <allegro5/allegro_primitives.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "chat_composer.h"
#include "chat_select.h"
#include "chat_view.h"
#include "content_codec.h"
#include "conv_actions.h"
#include "emoji_picker_screen.h"
#include "engine_clock.h"
#include "kestrune_client_jobs.h"
#include "msg_ops.h"
#include "q_gui_text.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"
#include "tiny_pack.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

/* What another X client reads from the clipboard: "xclip -o" run to its
 * end (its output, at most 64 KiB; empty when it could not run). */
std::string xclip_out() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    const char *argv[] = {"xclip", "-selection", "clipboard", "-o", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, "xclip", &fa, nullptr, (char *const *)argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (started && out.size() < 65536 && (n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    if (started) waitpid(pid, nullptr, 0);
    return out;
}

TEST(ChatSelectPure, HoverSlotsRunAwayFromTheBubble) {
    const float m = 22;
    /* Own: to the left, slot 1 first, 6 apart. */
    EXPECT_FLOAT_EQ(chat_hover_slot_x(1, 500, 100, 1, m), 500 - 28);
    EXPECT_FLOAT_EQ(chat_hover_slot_x(1, 500, 100, 5, m), 500 - 5 * 28);
    /* Others': to the right of the bubble, slot 0 first, 4 apart. */
    EXPECT_FLOAT_EQ(chat_hover_slot_x(0, 16, 300, 0, m), 16 + 300 + 6);
    EXPECT_FLOAT_EQ(chat_hover_slot_x(0, 16, 300, 4, m), 16 + 300 + 6 + 4 * 26);
}

TEST(ChatSelectPure, MenuScaledToANarrowListAndPlacedByItsAnchor) {
    const float s = 1;
    const int actions[6] = {0, 1, 2, 3, 5, 6};
    const float widths[6] = {60, 70, 70, 52, 80, 90};
    chat_menu_layout l;
    /* Wide enough: natural widths, centred, above the anchor. */
    chat_menu_place(actions, widths, 6, s, 300, 16, 800, 50, 550, &l);
    const float natural = 60 + 70 + 70 + 52 + 80 + 90 + 7 * 6;
    EXPECT_FLOAT_EQ(l.mw, natural);
    EXPECT_FLOAT_EQ(l.mx, 16 + (800 - natural) / 2);
    EXPECT_FLOAT_EQ(l.my, 300 - 52 - 6);
    EXPECT_FLOAT_EQ(l.x[0], l.mx + 6);
    EXPECT_FLOAT_EQ(l.x[1], l.x[0] + 60 + 6);
    /* Narrower than the items: every item scaled, the menu as wide as the
     * list, the last item ending 6 before its edge. */
    chat_menu_place(actions, widths, 6, s, 300, 16, 300, 50, 550, &l);
    EXPECT_FLOAT_EQ(l.mw, 300);
    EXPECT_FLOAT_EQ(l.mx, 16);
    const float k = (300.0f - 42) / (natural - 42);
    EXPECT_NEAR(l.w[5], 90 * k, 1e-3);
    EXPECT_NEAR(l.x[5] + l.w[5], 16 + 300 - 6, 1e-3);
    /* No room above the anchor: below it; none below the list: kept in. */
    chat_menu_place(actions, widths, 6, s, 80, 16, 800, 50, 550, &l);
    EXPECT_FLOAT_EQ(l.my, 80 + 6);
    chat_menu_place(actions, widths, 6, s, 540, 16, 800, 50, 560, &l);
    EXPECT_FLOAT_EQ(l.my, 540 - 58);
    chat_menu_place(actions, widths, 6, s, 60, 16, 800, 50, 100, &l);
    EXPECT_FLOAT_EQ(l.my, 100 - 52);
}

TEST(ChatSelectPure, ToolbarAboveTheStartOrBelowTheEnd) {
    float x, y;
    chat_toolbar_place(150, 1, 20, 300, 200, 240, 16, 800, 50, 550, &x, &y);
    EXPECT_FLOAT_EQ(x, 300 - 75);
    EXPECT_FLOAT_EQ(y, 200 - 56);
    /* Near the top: below the end point's line. */
    chat_toolbar_place(150, 1, 20, 300, 80, 120, 16, 800, 50, 550, &x, &y);
    EXPECT_FLOAT_EQ(y, 120 + 20 + 24);
    /* Kept within the list's sides and above its bottom. */
    chat_toolbar_place(150, 1, 20, 20, 60, 530, 16, 800, 50, 550, &x, &y);
    EXPECT_FLOAT_EQ(x, 16);
    EXPECT_FLOAT_EQ(y, 550 - 52);
    chat_toolbar_place(150, 1, 20, 810, 300, 340, 16, 800, 50, 550, &x, &y);
    EXPECT_FLOAT_EQ(x, 816 - 150);
}

/* The engine's wall clock, pinned so that time lines and day labels do
 * not move. */
uint64_t pinned_wall(void *) { return (uint64_t)kTestNow * 1000u; }

class ChatSelectTest : public SigninTest {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        engine_clock_override(nullptr, pinned_wall, nullptr);
        SigninTest::SetUp();
    }
    void TearDown() override {
        SigninTest::TearDown();
        engine_clock_override(nullptr, nullptr, nullptr);
    }

    void sign_up(std::vector<std::string> args = {}) {
        ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-pack")));
        start_on_server(args);
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        snprintf(app_.quick_reaction, sizeof app_.quick_reaction, "heart");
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

    /* userb opens a direct chat with usera and sends the texts; usera
     * opens it. */
    void direct_chat(const std::vector<std::string> &texts) {
        make_account("userb");
        b_ = others_.back();
        ASSERT_EQ(kestrune_client_lookup_user(b_, "usera"), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b_, &rec) == 1; }, 10000));
        kestrune_member_entry a;
        kestrune_cs_lookup_to_member(&a, &rec);
        uint8_t key[32];
        for (int i = 0; i < 16; i++)
            conv_[i] = (uint8_t)(0x50 + i);
        memset(key, 0x4e, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(b_, conv_, key, &a, 1), 0);
        ASSERT_EQ(kestrune_client_set_dm_peer(b_, conv_, rec.user_id.b, rec.identity_key), 0);
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b_, conv_) >= 0; }, 10000));
        send_b(texts);
        chat_open(&app_, conv_, "userb");
        settle();
    }

    /* Frames until the older-history check of the opening has finished
     * (its "Beginning of conversation" row moves the items down). */
    void settle() {
        ASSERT_TRUE(pump_until([&] {
            frame();
            return chat_of(&app_)->history_exhausted != 0;
        }));
        frame();
    }

    void send_b(const std::vector<std::string> &texts) {
        const uint32_t before = count();
        for (const std::string &t : texts)
            while (kestrune_client_send_text(b_, conv_, t.c_str()) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(pump_until(
            [&] {
                return kestrune_client_conv_kind(app_.client, conv_) >= 0 && count() == before + (uint32_t)texts.size();
            },
            30000));
    }

    uint32_t count() { return kestrune_client_message_count(app_.client, conv_); }
    ms_msg_view at(uint32_t i) {
        ms_msg_view m;
        memset(&m, 0, sizeof m);
        EXPECT_EQ(kestrune_client_message_at(app_.client, conv_, i, &m), 0);
        return m;
    }

    void frame() { app_frame(&app_); }
    void ev(unsigned type, float x, float y, unsigned button = 1) {
        send(guitest::mouse_event(type, x, y, button, app_.display));
    }
    void move(float x, float y) { ev(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0); }
    void press(float x, float y, unsigned button = 1) {
        move(x, y);
        ev(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, button);
    }
    void release(float x, float y, unsigned button = 1) { ev(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, button); }
    /* clicks presses released at one point, then a frame. */
    void clicks(float x, float y, int n) {
        for (int i = 0; i < n; i++) {
            press(x, y);
            release(x, y);
        }
        frame();
    }
    /* Holds the press past the long-press time (a timer tick), releases. */
    void long_press(float x, float y) {
        later();
        press(x, y);
        frame();
        q_gui_clock_pin(clock_ + 1.0);
        ALLEGRO_EVENT tick;
        memset(&tick, 0, sizeof tick);
        tick.type = ALLEGRO_EVENT_TIMER;
        send(tick);
        frame();
        release(x, y);
        frame();
        later();
        later();
    }
    /* Time moves on so that the next press counts as a first click. */
    void later() {
        clock_ += 1.0;
        q_gui_clock_pin(clock_);
    }

    float s() const { return app_.ui_scale; }
    float lh() const { return (float)al_get_font_line_height(app_.fonts.font); }
    float width_of(const char *t) { return (float)q_gui_text_width(app_.fonts.font, t); }
    /* The last text box drawn (the newest message's). */
    hitrect last_box() {
        EXPECT_GT(chat_of(&app_)->sel_text_rects.count, 0);
        return chat_of(&app_)->sel_text_rects.rects[std::max(0, chat_of(&app_)->sel_text_rects.count - 1)];
    }
    /* The point on the character that follows prefix in a one-line box. */
    std::pair<float, float> on(const hitrect &r, const char *prefix) {
        return {r.x + width_of(prefix) + 2, r.y + lh() / 2};
    }
    /* The toolbar's rectangle (the last overlay added by it). */
    bool toolbar(hitrect *out) {
        for (int i = 0; i < chat_of(&app_)->overlay_rects.count; i++) {
            const hitrect &r = chat_of(&app_)->overlay_rects.rects[i];
            if (std::fabs(r.h - CHAT_BAR_H * s()) < 0.5f) {
                *out = r;
                return true;
            }
        }
        return false;
    }
    /* The toolbar's button i ("Copy", "All", "⋯") centre. */
    std::pair<float, float> bar_button(const hitrect &bar, int i) {
        const char *labels[3] = {CHAT_BAR_COPY, CHAT_BAR_ALL, CHAT_BAR_MORE};
        float x = bar.x + CHAT_BAR_GAP * s();
        for (int k = 0; k < i; k++)
            x += width_of(labels[k]) + CHAT_BAR_PAD * s() + CHAT_BAR_GAP * s();
        return {x + (width_of(labels[i]) + CHAT_BAR_PAD * s()) / 2, bar.y + CHAT_BAR_H * s() / 2};
    }

    int reactions_at(kestrune_client *c, const ms_msg_view &m, const char *name) {
        ms_reaction_count r[CHAT_REACTIONS_MAX];
        const size_t n =
            kestrune_client_get_reactions(c, conv_, m.sender.b, m.sender_device, m.msg_id, r, CHAT_REACTIONS_MAX);
        for (size_t i = 0; i < n; i++)
            if (strcmp(r[i].name, name) == 0) return (int)r[i].count;
        return 0;
    }

    kestrune_client *b_ = nullptr;
    uint8_t conv_[16];
    double clock_ = kTestNow;
};

/* A double click selects the word under it and shows the toolbar (below
 * the selection near the list's top, above it lower down); "Copy" puts
 * the word on the X clipboard with the toast "Copied" and ends the
 * selection. A triple click selects all; a drag selects what it covers. */
TEST_F(ChatSelectTest, ClicksAndDragSelectAndCopyCopies) {
    sign_up();
    direct_chat({"hello brave world"});
    hitrect box = last_box();
    auto [bx, by] = on(box, "hello ");
    clicks(bx, by, 2);
    ASSERT_EQ(chat_of(&app_)->sel_active, 1);
    EXPECT_EQ(chat_of(&app_)->sel_anchor, 6u);
    EXPECT_EQ(chat_of(&app_)->sel_end, 11u);
    EXPECT_EQ(chat_of(&app_)->sel_dragging, 0);
    hitrect bar;
    ASSERT_TRUE(toolbar(&bar));

    auto [cx, cy] = bar_button(bar, 0);
    later();
    clicks(cx, cy, 1);
    EXPECT_EQ(chat_of(&app_)->sel_active, 0);
    EXPECT_STREQ(chat_of(&app_)->toast_text, CHAT_COPIED_TEXT);
    EXPECT_EQ(xclip_out(), "brave");

    /* Triple click: the whole text. */
    later();
    clicks(bx, by, 3);
    ASSERT_EQ(chat_of(&app_)->sel_active, 1);
    EXPECT_EQ(chat_of(&app_)->sel_anchor, 0u);
    EXPECT_EQ(chat_of(&app_)->sel_end, 17u);
    /* The end's handle dragged back to the "l" of "world". */
    const float *handle = chat_of(&app_)->sel_handle_rects[1];
    ASSERT_GT(handle[2], 0);
    const float hx = handle[0] + handle[2] / 2, hy = handle[1] + handle[3] / 2;
    later();
    press(hx, hy);
    EXPECT_EQ(chat_of(&app_)->sel_dragging, 1);
    frame();
    auto [lx0, ly0] = on(box, "hello brave wor");
    (void)ly0;
    move(lx0 - 1, hy);
    frame();
    release(lx0 - 1, hy);
    EXPECT_EQ(app_.ui_mouse.clicked, 0);
    frame();
    ASSERT_EQ(chat_of(&app_)->sel_active, 1);
    EXPECT_EQ(std::min(chat_of(&app_)->sel_anchor, chat_of(&app_)->sel_end), 0u);
    EXPECT_EQ(std::max(chat_of(&app_)->sel_anchor, chat_of(&app_)->sel_end), 15u);

    /* A drag from "brave" to the end of "wor": the release is no click. */
    later();
    chat_of(&app_)->sel_active = 0;
    frame();
    press(bx, by);
    frame();
    EXPECT_EQ(chat_of(&app_)->sel_dragging, 1);
    auto [ex, ey] = on(box, "hello brave wor");
    ex -= 1; /* just inside the "l" */
    for (int step = 1; step <= 4; step++) {
        move(bx + (ex - bx) * (float)step / 4, by);
        frame();
    }
    release(ex, ey);
    EXPECT_EQ(app_.ui_mouse.clicked, 0);
    frame();
    ASSERT_EQ(chat_of(&app_)->sel_active, 1);
    EXPECT_EQ(std::min(chat_of(&app_)->sel_anchor, chat_of(&app_)->sel_end), 6u);
    EXPECT_EQ(std::max(chat_of(&app_)->sel_anchor, chat_of(&app_)->sel_end), 15u);
    /* The copy key copies it. */
    send(guitest::key_event(ALLEGRO_EVENT_KEY_CHAR, ALLEGRO_KEY_C, 3, ALLEGRO_KEYMOD_CTRL, app_.display));
    EXPECT_EQ(xclip_out(), "brave wor");
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    /* A single click elsewhere on text selects nothing. */
    later();
    clicks(bx, by, 1);
    EXPECT_EQ(chat_of(&app_)->sel_active, 0);

    /* Lower down, with the list full: the toolbar stands above the word. */
    std::vector<std::string> more;
    for (int i = 0; i < 20; i++)
        more.push_back("filler " + std::to_string(i));
    more.push_back("last words here");
    send_b(more);
    settle();
    box = last_box();
    auto [lx, ly] = on(box, "last ");
    later();
    clicks(lx, ly, 2);
    ASSERT_EQ(chat_of(&app_)->sel_active, 1);
    ASSERT_TRUE(toolbar(&bar));
    EXPECT_LT(bar.y + CHAT_BAR_H * s(), chat_of(&app_)->sel_toolbar_anchor[1]);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "chat_selection_toolbar");
    al_destroy_bitmap(shot);

    /* A message scrolled up to the list's top: no room above it, the
     * toolbar goes below the selection's end. */
    chat_of(&app_)->sel_active = 0;
    const hitrect first = chat_of(&app_)->sel_text_rects.rects[0];
    chat_of(&app_)->chat_scroll += chat_of(&app_)->chat_list_top + 4 - first.y;
    frame();
    hitrect near_top = chat_of(&app_)->sel_text_rects.rects[0];
    for (int i = 0; i < chat_of(&app_)->sel_text_rects.count; i++)
        if (std::fabs(chat_of(&app_)->sel_text_rects.rects[i].y - (chat_of(&app_)->chat_list_top + 4)) <
            std::fabs(near_top.y - (chat_of(&app_)->chat_list_top + 4)))
            near_top = chat_of(&app_)->sel_text_rects.rects[i];
    auto [tx, ty] = on(near_top, "fil");
    later();
    clicks(tx, ty, 2);
    ASSERT_EQ(chat_of(&app_)->sel_active, 1);
    ASSERT_TRUE(toolbar(&bar));
    EXPECT_GE(bar.y, chat_of(&app_)->sel_points[1][1] + lh());
}

/* Emoji are copied as their shortcodes; the author's edit ends the
 * selection on the first frame that reads it. */
TEST_F(ChatSelectTest, EmojiCopyAsCodesAndAnEditEndsTheSelection) {
    sign_up();
    direct_chat({"hi :grin: there"});
    const hitrect box = last_box();
    clicks(box.x + 3, box.y + lh() / 2, 3);
    ASSERT_EQ(chat_of(&app_)->sel_active, 1);
    EXPECT_EQ(chat_of(&app_)->sel_end, 10u); /* "hi ", the emoji, " there" */
    EXPECT_EQ(chat_copy_selection(&app_), 1);
    EXPECT_EQ(xclip_out(), "hi :grin: there");

    const ms_msg_view m = at(0);
    ASSERT_EQ(kestrune_client_edit_message(b_, conv_, m.sender_device, m.msg_id, "changed"), 0);
    ASSERT_TRUE(pump_until([&] { return strcmp(at(0).text, "changed") == 0; }));
    /* the frame that reads the edit ends it (a frame whose read found the
     * worker busy draws the rows it had) */
    EXPECT_TRUE(pump_until([&] { return chat_of(&app_)->sel_active == 0; }));
}

/* The hover bar: beside an own bubble to the left, slots 6 apart with
 * "✎" last; beside another's to the right, 4 apart, without "@" in a
 * direct chat; slots that do not fit the row are not drawn. Its buttons
 * react (the picker in react mode), reply, toggle the quick reaction at
 * the peer, ask to delete and edit. */
TEST_F(ChatSelectTest, HoverBarSlotsAndButtons) {
    sign_up();
    direct_chat({"from b"});
    ASSERT_EQ(kestrune_client_send_text(app_.client, conv_, "mine"), 0);
    ASSERT_TRUE(pump_until([&] { return count() == 2; }));
    frame();
    const ms_msg_view theirs = at(0), mine = at(1);
    const float m = CHAT_HOVER_SIDE * s();
    const unsigned window = ((unsigned)theme_color(theme_slot::window).r << 16) |
                            ((unsigned)theme_color(theme_slot::window).g << 8) | theme_color(theme_slot::window).b;

    /* Drawn straight onto a bitmap: an own bubble at x 400 and another's
     * at x 16, the pointer in their rows. */
    ALLEGRO_BITMAP *bmp = al_create_bitmap(app_.display_w, app_.display_h);
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
    al_set_target_bitmap(bmp);
    al_clear_to_color(theme_al_color(theme_slot::window));
    app_.ui_mouse = {};
    app_.ui_mouse.x = 600;
    app_.ui_mouse.y = 110;
    chat_bubble_hover_bar(&app_, &mine, 16, 700, 400, 100, 40, 120, 1, s());
    app_.ui_mouse.y = 210;
    chat_bubble_hover_bar(&app_, &theirs, 16, 700, 16, 200, 40, 640, 0, s());
    al_restore_state(&state);
    /* Probed inside each slot's left edge, clear of its label. */
    const float own_y = 100 + (40 - m) / 2 + m / 2, other_y = 200 + (40 - m) / 2 + m / 2;
    for (int j = 1; j <= 6; j++)
        EXPECT_EQ(rgb_at(bmp, (int)(400 - j * (m + 6) + 3), (int)own_y) != window, j <= 5) << j;
    /* Another's: slot i at 16 + 640 + 6 + i (m + 4); only those wholly
     * left of the row's end (716) are drawn. */
    int drawn = 0;
    for (int i = 0; i < 5; i++) {
        const float x = 16 + 640 + 6 + (float)i * (m + 4);
        const bool shown = rgb_at(bmp, (int)(x + 3), (int)other_y) != window;
        if (x + m > 716) {
            EXPECT_FALSE(shown) << i;
        }
        drawn += shown ? 1 : 0;
    }
    EXPECT_GE(drawn, 2);
    expect_screen_golden(bmp, "chat_hover_bar");
    /* "✎" for the user's own texts and replies: one that does not hold a
     * reply's head has four. */
    ms_msg_view own_reply = mine;
    own_reply.type = CONTENT_REPLY;
    al_set_target_bitmap(bmp);
    al_clear_to_color(theme_al_color(theme_slot::window));
    app_.ui_mouse.y = 110;
    chat_bubble_hover_bar(&app_, &own_reply, 16, 700, 400, 100, 40, 120, 1, s());
    al_restore_state(&state);
    for (int j = 1; j <= 5; j++)
        EXPECT_EQ(rgb_at(bmp, (int)(400 - j * (m + 6) + 3), (int)own_y) != window, j <= 4) << j;
    al_destroy_bitmap(bmp);

    /* In the chat itself: the own bubble's slots, at its vertical centre
     * (the text box is 10 inside the bubble, the time line below it). */
    frame();
    const hitrect own_box = last_box();
    const float bubble_x = own_box.x - 10;
    const float cy = own_box.y - 10 + (own_box.h + 20 + lh()) / 2;
    auto click_slot = [&](int j) {
        const float x = bubble_x - (float)j * (m + 6) + m / 2;
        move(x, cy);
        frame();
        later();
        clicks(x, cy, 1);
    };
    click_slot(3); /* quick reaction */
    ASSERT_TRUE(pump_until([&] { return reactions_at(b_, mine, "heart") == 1; }));
    ASSERT_TRUE(pump_until([&] { return chat_quick_reacted(&app_, &mine) == 1; }));
    click_slot(3);
    ASSERT_TRUE(pump_until([&] { return reactions_at(b_, mine, "heart") == 0; }));
    click_slot(2);
    EXPECT_EQ(chat_of(&app_)->reply_active, 1);
    EXPECT_EQ(chat_of(&app_)->reply_msg_id, mine.msg_id);
    click_slot(5);
    EXPECT_EQ(chat_of(&app_)->edit_active, 1);
    EXPECT_EQ(chat_of(&app_)->edit_msg_id, mine.msg_id);
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), "mine");
    EXPECT_EQ(chat_of(&app_)->reply_active, 0);
    click_slot(4);
    ASSERT_EQ(app_.back_ask, BACK_ASK_CONFIRM);
    EXPECT_STREQ(app_.question.title, "Delete this message?");
    chat_delete_target asked;
    memcpy(&asked, app_.question.data, sizeof asked);
    EXPECT_EQ(asked.msg_id, mine.msg_id);
    back_ask_answer(&app_, 0);
    click_slot(1);
    EXPECT_EQ(emoji_picker_of(&app_)->emoji_picker_open, 1);
    EXPECT_EQ(emoji_picker_of(&app_)->reaction_target.active, 1);
    EXPECT_EQ(emoji_picker_of(&app_)->reaction_target.msg_id, mine.msg_id);
}

/* The user's reply is edited like a text: "Edit" in its menu puts its own
 * text (not what it quotes) into the composer, and Enter sends the new
 * text, which the peer shows under the same quote, marked edited. */
TEST_F(ChatSelectTest, AnOwnReplyIsEditedLikeAText) {
    sign_up();
    direct_chat({"question"});
    const ms_msg_view question = at(0);
    chat_set_reply(&app_, &question, 0);
    composer_set_text(&chat_of(&app_)->chat_composer, "first answer");
    key(ALLEGRO_KEY_ENTER, '\r');
    ASSERT_TRUE(pump_until([&] { return count() == 2; }));
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_message_count(b_, conv_) == 2; }, 10000));
    frame();
    const ms_msg_view reply = at(1);
    ASSERT_EQ(reply.type, CONTENT_REPLY);

    const hitrect box = last_box();
    long_press(box.x + 2, box.y + box.h + 3);
    ASSERT_EQ(chat_of(&app_)->action_menu_open, 1);
    ASSERT_EQ(chat_of(&app_)->action_menu_msg.msg_id, reply.msg_id);
    hitrect menu = {};
    for (int i = 0; i < chat_of(&app_)->overlay_rects.count; i++)
        if (std::fabs(chat_of(&app_)->overlay_rects.rects[i].h - CHAT_BAR_H * s()) < 0.5f)
            menu = chat_of(&app_)->overlay_rects.rects[i];
    ASSERT_GT(menu.w, 0);
    /* "Edit" after Copy, Reply, React and the quick reaction. */
    const float gap = CHAT_BAR_GAP * s(), pad = CHAT_BAR_PAD * s();
    const float edit_x = menu.x + gap + width_of("Copy") + pad + gap + width_of("Reply") + pad + gap +
                         width_of("React") + pad + gap + (12 + 40) * s() + gap + (width_of("Edit") + pad) / 2;
    later();
    clicks(edit_x, menu.y + menu.h / 2, 1);
    ASSERT_EQ(chat_of(&app_)->edit_active, 1);
    EXPECT_EQ(chat_of(&app_)->edit_msg_id, reply.msg_id);
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), "first answer");

    composer_set_text(&chat_of(&app_)->chat_composer, "second answer");
    key(ALLEGRO_KEY_ENTER, '\r');
    auto reads = [&](kestrune_client *c) {
        ms_msg_view v;
        uint8_t quoted[16];
        uint64_t id = 0;
        const char *text = nullptr;
        size_t n = 0;
        return kestrune_client_find_message(c, conv_, reply.sender.b, reply.msg_id, &v) == 0 && v.edited &&
               content_decode_reply((const uint8_t *)v.text, (size_t)v.text_len, quoted, &id, &text, &n) == 0 &&
               id == question.msg_id && memcmp(quoted, question.sender.b, 16) == 0 &&
               std::string(text, n) == "second answer";
    };
    ASSERT_TRUE(pump_until([&] { return reads(app_.client); })) << "the own copy";
    ASSERT_TRUE(srv_.wait_for([&] { return reads(b_); }, 10000)) << "the peer's copy";
}

/* "@" and "Message": never for own messages or in a direct chat, and not
 * for the user's own id in a group; for another member of a group. */
TEST_F(ChatSelectTest, MessageTheSenderOnlyInGroups) {
    sign_up();
    direct_chat({"dm"});
    const ms_msg_view dm = at(0);
    EXPECT_EQ(chat_can_message_sender(&app_, &dm, 0), 0);
    EXPECT_EQ(chat_can_message_sender(&app_, &dm, 1), 0);

    make_account("userc");
    kestrune_client *c = others_.back();
    kestrune_member_entry members[2] = {member_of(b_, "usera"), member_of(b_, "userc")};
    uint8_t group[16], key[32];
    memset(group, 0x61, sizeof group);
    memset(key, 0x62, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(b_, group, key, members, 2), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, group) == 1; }));
    ms_msg_view g = dm;
    memcpy(g.conv_id.b, group, 16);
    EXPECT_EQ(chat_can_message_sender(&app_, &g, 0), 1);
    EXPECT_EQ(chat_can_message_sender(&app_, &g, 1), 0);
    g.sender = app_.own_user_id;
    EXPECT_EQ(chat_can_message_sender(&app_, &g, 0), 0);
    (void)c;
}

/* A long press on text selects its word; one on a bubble beside its text
 * opens the action menu (Copy, Reply, React, the quick reaction; no Edit
 * for another's message, no Message in a direct chat), whose Reply starts
 * a reply and whose click outside closes it. */
TEST_F(ChatSelectTest, LongPressSelectsAWordOrOpensTheMenu) {
    sign_up();
    direct_chat({"press and hold"});
    const hitrect box = last_box();
    auto [wx, wy] = on(box, "press a");
    long_press(wx, wy);
    ASSERT_EQ(chat_of(&app_)->sel_active, 1);
    EXPECT_EQ(chat_of(&app_)->sel_anchor, 6u);
    EXPECT_EQ(chat_of(&app_)->sel_end, 9u);
    chat_of(&app_)->sel_active = 0;
    frame();

    /* On the bubble's padding, under the text. */
    const float px = box.x + 2, py = box.y + box.h + 3;
    long_press(px, py);
    ASSERT_EQ(chat_of(&app_)->action_menu_open, 1);
    EXPECT_EQ(chat_of(&app_)->action_menu_msg.msg_id, at(0).msg_id);
    hitrect menu = {};
    for (int i = 0; i < chat_of(&app_)->overlay_rects.count; i++)
        if (std::fabs(chat_of(&app_)->overlay_rects.rects[i].h - CHAT_BAR_H * s()) < 0.5f)
            menu = chat_of(&app_)->overlay_rects.rects[i];
    ASSERT_GT(menu.w, 0);
    /* "Delete" too when the user may remove others' messages (the first
     * account of the test server administers it). */
    const ms_msg_view m0 = at(0);
    const bool del = kestrune_client_can_modify_message(app_.client, conv_, m0.sender.b) == 1;
    const float natural = width_of("Copy") + width_of("Reply") + width_of("React") + 3 * CHAT_BAR_PAD * s() +
                          (12 + 40) * s() + 5 * CHAT_BAR_GAP * s() +
                          (del ? width_of("Delete") + CHAT_BAR_PAD * s() + CHAT_BAR_GAP * s() : 0.0f);
    EXPECT_NEAR(menu.w, natural, 1.0);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "chat_action_menu");
    al_destroy_bitmap(shot);

    /* "Reply" is the second item. */
    const float reply_x = menu.x + CHAT_BAR_GAP * s() + width_of("Copy") + CHAT_BAR_PAD * s() + CHAT_BAR_GAP * s() +
                          (width_of("Reply") + CHAT_BAR_PAD * s()) / 2;
    later();
    clicks(reply_x, menu.y + menu.h / 2, 1);
    EXPECT_EQ(chat_of(&app_)->action_menu_open, 0);
    EXPECT_EQ(chat_of(&app_)->reply_active, 1);
    EXPECT_EQ(chat_of(&app_)->reply_msg_id, at(0).msg_id);

    long_press(px, py);
    ASSERT_EQ(chat_of(&app_)->action_menu_open, 1);
    later();
    clicks((float)app_.display_w / 2, chat_of(&app_)->chat_list_top + 4, 1);
    EXPECT_EQ(chat_of(&app_)->action_menu_open, 0);

    /* A menu still open when another conversation is shown closes (its
     * "Reply" would quote a message of the other conversation here). */
    long_press(px, py);
    ASSERT_EQ(chat_of(&app_)->action_menu_open, 1);
    const uint8_t other[16] = {0x11, 0x11};
    app_.open_conv = conv_id::from(other);
    chat_select_list_begin(&app_);
    EXPECT_EQ(chat_of(&app_)->action_menu_open, 0);
    app_.open_conv = conv_id::from(conv_);
}

/* In a narrow window the menu is scaled to the list's width. */
TEST_F(ChatSelectTest, NarrowMenuFillsTheList) {
    sign_up({"--winsize", "300x640"});
    direct_chat({"narrow"});
    const hitrect box = last_box();
    long_press(box.x + 2, box.y + box.h + 3);
    ASSERT_EQ(chat_of(&app_)->action_menu_open, 1);
    hitrect menu = {};
    for (int i = 0; i < chat_of(&app_)->overlay_rects.count; i++)
        if (std::fabs(chat_of(&app_)->overlay_rects.rects[i].h - CHAT_BAR_H * s()) < 0.5f)
            menu = chat_of(&app_)->overlay_rects.rects[i];
    const float W = (float)app_.display_w - 32 * s();
    EXPECT_FLOAT_EQ(menu.x, 16 * s());
    EXPECT_FLOAT_EQ(menu.w, W);
}

/* A swipe released at 71 s starts nothing; at 72 s it starts a reply to
 * the swiped message on the next frame. The mark fades in with the
 * distance. */
TEST_F(ChatSelectTest, SwipeToReplyNeedsItsDistance) {
    sign_up();
    direct_chat({"swipe me"});
    const hitrect box = last_box();
    /* Right of the bubble, on the message's row. */
    const float x = (float)app_.display_w / 2, y = box.y + lh() / 2;
    auto swipe = [&](float dx, bool shoot) {
        press(x, y);
        frame();
        for (int i = 1; i <= 8; i++) {
            move(x + dx * (float)i / 8, y);
            frame();
        }
        if (shoot) {
            ALLEGRO_BITMAP *shot = capture();
            ASSERT_NE(shot, nullptr);
            expect_screen_golden(shot, "chat_swipe");
            al_destroy_bitmap(shot);
        }
        release(x + dx, y);
        frame();
        later();
        for (int i = 0; i < 10; i++)
            frame();
    };
    swipe(std::floor(71 * s()), false);
    EXPECT_EQ(chat_of(&app_)->reply_active, 0);
    EXPECT_EQ(chat_of(&app_)->swipe_reply_due, 0);
    swipe(std::ceil(72 * s()), false);
    EXPECT_EQ(chat_of(&app_)->reply_active, 1);
    EXPECT_EQ(chat_of(&app_)->reply_msg_id, at(0).msg_id);
    chat_of(&app_)->reply_active = 0;
    swipe(std::ceil(40 * s()), true);
    EXPECT_EQ(chat_of(&app_)->reply_active, 0);
}

/* A secondary click on a bubble copies the whole message. */
TEST_F(ChatSelectTest, SecondaryClickCopiesTheMessage) {
    sign_up();
    direct_chat({"copy all of this"});
    const hitrect box = last_box();
    press(box.x + 4, box.y + lh() / 2, 2);
    release(box.x + 4, box.y + lh() / 2, 2);
    frame();
    EXPECT_STREQ(chat_of(&app_)->toast_text, CHAT_COPIED_TEXT);
    EXPECT_EQ(xclip_out(), "copy all of this");
}

}  // namespace
}  // namespace screenstest
