/* The main loop's event and frame steps with synthetic events: Back and
 * Escape, the screen table's Back column, halting and resuming, resizing,
 * rebuilding the toolkit, pasting and the screenshot step; a peer's text
 * on the test server, whose notification draws a frame; and an idle
 * window, whose timer ticks draw only what is due. */
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin.h"
#include "backup.h"
#include "chat_view.h"
#include "delacct.h"
#include "groupinfo.h"
#include "home_screen.h"
#include "password.h"
#include "profile.h"
#include "q_clipboard.h"
#include "screen_table.h"
#include "screens_support.h"
#include "signin_card.h"
#include "signin_support.h"
#include "theme.h"

extern char **environ;

namespace {

using screenstest::AppTest;

class AppLoopTest : public AppTest {
protected:
    ALLEGRO_EVENT display_ev(unsigned type, int w = 0, int h = 0) {
        return guitest::display_event(type, app_.display, w, h);
    }
};

TEST_F(AppLoopTest, BackKeyActsOnceWithinAQuarterSecond) {
    struct Case {
        double gap;
        int screen_after;
    } cases[] = {{0.2, SCREEN_CHANNELS}, {0.3, SCREEN_ROSTER}};
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gap);
        app_.screen = SCREEN_NEWCHANNEL; /* Back: the channel directory, then home */
        key_at(107, 100.0 + c.gap * 10);
        key_at(107, 100.0 + c.gap * 10 + c.gap);
        EXPECT_EQ(app_.screen, c.screen_after);
    }
    /* A key-down and its character of one press come together: one Back. */
    app_.screen = SCREEN_NEWCHANNEL;
    ALLEGRO_EVENT down = guitest::key_event(ALLEGRO_EVENT_KEY_DOWN, 107, 0, 0, app_.display);
    down.keyboard.timestamp = 200.0;
    send(down);
    key_at(107, 200.0);
    EXPECT_EQ(app_.screen, SCREEN_CHANNELS);
    /* Back on the sign-in card is Escape there: it neither ends the
     * program nor asks to. */
    app_.screen = SCREEN_LOGIN;
    key_at(107, 300.0);
    EXPECT_EQ(app_.running, 1);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
}

TEST_F(AppLoopTest, BackFollowsTheScreenTable) {
    struct Case {
        int screen;
        void (*setup)(app_ctx *);
        int screen_after;
        int running_after;
        int ask_after = BACK_ASK_NONE;
    } cases[] = {
        {SCREEN_LOGIN, nullptr, SCREEN_LOGIN, 1, BACK_ASK_QUIT},
        {SCREEN_LOGIN, [](app_ctx *a) { signin_of(a)->create_account = 1; }, SCREEN_LOGIN, 1},
        {SCREEN_CONNECTING, nullptr, SCREEN_LOGIN, 1},
        {SCREEN_AWAITING, nullptr, SCREEN_LOGIN, 1},
        {SCREEN_ROSTER, [](app_ctx *a) { roster_of(a)->roster_menu_open = 1; }, SCREEN_ROSTER, 1},
        {SCREEN_ROSTER, nullptr, SCREEN_ROSTER, 1, BACK_ASK_SIGN_OUT},
        {SCREEN_CHAT, [](app_ctx *a) { chat_of(a)->reply_active = 1; }, SCREEN_CHAT, 1},
        {SCREEN_CHAT, [](app_ctx *a) { a->conv_open = 1; }, SCREEN_ROSTER, 1},
        {SCREEN_VERIFY, [](app_ctx *a) { a->conv_open = 1; }, SCREEN_CHAT, 1},
        {SCREEN_VERIFY, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_SETTINGS, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_NEWGROUP, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_ROSTER, [](app_ctx *a) { roster_of(a)->leave_confirm = 1; }, SCREEN_ROSTER, 1},
        {SCREEN_GROUPINFO, [](app_ctx *a) { groupinfo_of(a)->groupinfo_confirm_delete = a->conv_open = 1; },
         SCREEN_GROUPINFO, 1},
        {SCREEN_GROUPINFO, [](app_ctx *a) { a->conv_open = 1; }, SCREEN_CHAT, 1},
        {SCREEN_GROUPINFO, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_CHANNELS, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_NEWCHANNEL, nullptr, SCREEN_CHANNELS, 1},
        {SCREEN_ADMIN, [](app_ctx *a) { admin_of(a)->admin_scope_open = 1; }, SCREEN_ADMIN, 1},
        {SCREEN_ADMIN, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_SERVERKEY, nullptr, SCREEN_LOGIN, 1},
        {SCREEN_SEARCH, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_GALLERY, nullptr, SCREEN_CHAT, 1},
        {SCREEN_NONE_15, nullptr, SCREEN_NONE_15, 0},
        {SCREEN_PROFILE, [](app_ctx *a) { profile_of(a)->profile_panel_open = 1; }, SCREEN_PROFILE, 1},
        {SCREEN_PROFILE, [](app_ctx *a) { a->conv_open = 1; }, SCREEN_GROUPINFO, 1},
        {SCREEN_PROFILE, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_DEVICES, nullptr, SCREEN_SETTINGS, 1},
        {SCREEN_JOININST, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_INSTMANAGE, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_DELACCT, [](app_ctx *a) { delacct_of(a)->delacct_request = 1; }, SCREEN_DELACCT, 1},
        {SCREEN_DELACCT, nullptr, SCREEN_SETTINGS, 1},
        /* busy without a client: nothing can answer, so Back is not refused */
        {SCREEN_CHPASS, [](app_ctx *a) { chpass_of(a)->chpass_request = 1; }, SCREEN_SETTINGS, 1},
        {SCREEN_CHPASS, nullptr, SCREEN_SETTINGS, 1},
        {SCREEN_KEYSTALE, nullptr, SCREEN_LOGIN, 1},
        {SCREEN_BACKUP, [](app_ctx *a) { backup_of(a)->backup_from_settings = 1; }, SCREEN_SETTINGS, 1},
        {SCREEN_BACKUP, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_RKSHOW, [](app_ctx *a) { rkshow_of(a)->rkshow_return = SCREEN_BACKUP; }, SCREEN_BACKUP, 1},
        {SCREEN_RKSHOW, nullptr, SCREEN_ROSTER, 1},
        {SCREEN_RECOVER, nullptr, SCREEN_LOGIN, 1},
        {SCREEN_EMAIL, nullptr, SCREEN_SETTINGS, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.screen);
        start();
        app_.screen = c.screen;
        if (c.setup) c.setup(&app_);
        app_back(&app_);
        EXPECT_EQ(app_.screen, c.screen_after);
        EXPECT_EQ(app_.running, c.running_after);
        EXPECT_EQ(app_.back_ask, c.ask_after);
        EXPECT_EQ(signin_of(&app_)->create_account, 0) << "the account form went back to the sign-in form";
        app_shutdown(&app_);
        started_ = false;
    }
}

TEST_F(AppLoopTest, LeavingTheServerKeyDialogWarnsOnTheCard) {
    start();
    app_.screen = SCREEN_SERVERKEY;
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_STREQ(app_.status_text, "Did not accept the new server key.");
    EXPECT_EQ(app_.status_kind, STATUS_WARNING);
    EXPECT_STREQ(q_gui_label_get_text(app_.gui, signin_of(&app_)->login.status), "Did not accept the new server key.");
}

TEST_F(AppLoopTest, SigningOutForgetsAPasswordThatIsNotRemembered) {
    start({"--pass", "pw"});
    app_.screen = SCREEN_KEYSTALE;
    app_back(&app_);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    EXPECT_STREQ(app_.status_text, "Signed out.");
    EXPECT_EQ(app_.login_pass.len, 0);
    EXPECT_EQ(text_of(signin_of(&app_)->login.pass), "");
    EXPECT_EQ(signin_of(&app_)->signed_out, 1);
}

TEST_F(AppLoopTest, EscapeClosesWhatIsOpenBeforeGoingBack) {
    start();
    /* The chat takes its keys itself, Escape included: its action menu,
     * then its selection, each closes alone; only then does it go back. */
    app_.screen = SCREEN_CHAT;
    app_.conv_open = 1;
    chat_of(&app_)->action_menu_open = 1;
    chat_of(&app_)->sel_active = 1;
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(chat_of(&app_)->action_menu_open, 0);
    EXPECT_EQ(chat_of(&app_)->sel_active, 1);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(chat_of(&app_)->sel_active, 0);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(app_.conv_open, 0);
    /* Elsewhere Escape is Back at once. */
    app_.screen = SCREEN_SEARCH;
    key(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
}

TEST_F(AppLoopTest, EnterOnAScreenWithoutItsActionReachesTheToolkit) {
    start();
    app_.screen = SCREEN_DEVICES;
    app_.redraw = 0;
    key(ALLEGRO_KEY_ENTER);
    EXPECT_EQ(app_.screen, SCREEN_DEVICES);
    EXPECT_EQ(app_.redraw, 1);
    EXPECT_EQ(app_.backup_prompts_enabled, 0);
}

TEST_F(AppLoopTest, ScreensNotBuiltYetDrawOnlyTheBackground) {
    start();
    ASSERT_EQ(screen_module_of(SCREEN_CONNECTING)->window_name, std::string("modal"));
    EXPECT_EQ(screen_module_of(SCREEN_SERVERKEY)->window_owner, SCREEN_CONNECTING);
    EXPECT_EQ(screen_module_of(SCREEN_NONE_15)->window_name, nullptr);
    EXPECT_EQ(screen_module_of(27), nullptr);
    for (int s = 0; s < SCREEN_COUNT; s++) {
        ASSERT_NE(screen_module_of(s), nullptr);
        EXPECT_EQ(screen_module_of(s)->screen, s);
        EXPECT_NE(screen_module_of(s)->back, nullptr);
    }
    EXPECT_TRUE(screen_uses_gui(0));
    EXPECT_TRUE(screen_uses_gui(14));
    EXPECT_FALSE(screen_uses_gui(15));
    EXPECT_TRUE(screen_uses_gui(26));
    app_.screen = SCREEN_NONE_15;
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    EXPECT_FALSE(q_gui_window_is_open(app_.gui, signin_of(&app_)->login.window));
    for (int y = 0; y < app_.display_h; y += 31)
        for (int x = 0; x < app_.display_w; x += 29)
            ASSERT_EQ(screenstest::rgb_at(shot, x, y), 0x262626u) << x << "," << y;
    al_destroy_bitmap(shot);
}

TEST_F(AppLoopTest, ListScrollStartsAnewOnAScreenChange) {
    start({"--list-scroll", "120.5"});
    app_.screen = SCREEN_SEARCH;
    app_frame(&app_);
    EXPECT_FLOAT_EQ(app_.list_scroll, 120.5f);
    app_.list_scroll_max = 50;
    app_frame(&app_);
    EXPECT_FLOAT_EQ(app_.list_scroll, 50.0f);
    chat_of(&app_)->chat_scroll = 7;
    app_.screen = SCREEN_CHAT;
    app_frame(&app_);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 120.5f);
    EXPECT_FLOAT_EQ(app_.list_scroll_max, 0.0f);
}

TEST_F(AppLoopTest, NothingIsDrawnWhileHaltedAndTheTimerRestarts) {
    start();
    ASSERT_FALSE(al_get_timer_started(app_.timer));
    al_start_timer(app_.timer);
    send(display_ev(ALLEGRO_EVENT_DISPLAY_HALT_DRAWING));
    EXPECT_EQ(app_.halted, 1);
    EXPECT_FALSE(al_get_timer_started(app_.timer));
    drain();
    app_.redraw = 1;
    const int frames = app_.frame_count;
    EXPECT_EQ(app_frame_step(&app_), 0);
    EXPECT_EQ(app_.frame_count, frames);
    /* Events are still handled while halted. */
    key(ALLEGRO_KEY_TAB);
    EXPECT_EQ(q_gui_get_focus(app_.gui), signin_of(&app_)->login.user);

    send(display_ev(ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING));
    EXPECT_EQ(app_.halted, 0);
    EXPECT_TRUE(al_get_timer_started(app_.timer));
    EXPECT_EQ(app_.redraw, 1);
    al_stop_timer(app_.timer);
    drain();
    EXPECT_EQ(app_frame_step(&app_), 1);
    EXPECT_EQ(app_.frame_count, frames + 1);
}

TEST_F(AppLoopTest, ResizeRescalesFontsAndCard) {
    start({"--user", "alice"});
    EXPECT_FLOAT_EQ(app_.ui_scale, 0.86111111f);
    ALLEGRO_FONT *before = app_.fonts.font;
    /* A few pixels change the scale by less than 0.01: nothing reloads. */
    send(display_ev(ALLEGRO_EVENT_DISPLAY_RESIZE, 860, 624));
    EXPECT_EQ(app_.fonts.font, before);
    EXPECT_EQ(app_.display_h, 624);

    ASSERT_TRUE(al_resize_display(app_.display, 1280, 1440));
    drain();
    send(display_ev(ALLEGRO_EVENT_DISPLAY_RESIZE, 1280, 1440));
    EXPECT_FLOAT_EQ(app_.ui_scale, 2.0f);
    EXPECT_EQ(ui_font_base_size(app_.ui_scale), 32);
    float w, h, x, y;
    login_card_metrics(&app_, &w, &h, &x, &y);
    EXPECT_FLOAT_EQ(w, 720.0f);
    Q_GUI_WINDOW *win = q_gui_get_window(app_.gui, signin_of(&app_)->login.window);
    EXPECT_FLOAT_EQ(win->w, w);
    EXPECT_FLOAT_EQ(win->h, h);
    EXPECT_FLOAT_EQ(win->x, x);
    float bx, by, bw, bh;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, signin_of(&app_)->login.submit, &bx, &by, &bw, &bh));
    EXPECT_FLOAT_EQ(bw, w - 64.0f);
    EXPECT_FLOAT_EQ(bh, 80.0f); /* the screen frame's one button height, at scale 2 */
    /* Drawn at the new size, the card looks as one started at that size. */
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    screenstest::expect_screen_golden(shot, "signin_card_1280x1440");
    al_destroy_bitmap(shot);
}

/* A rebuild while another screen is shown (sign-out asks for one) leaves
 * the new card closed: a click meant for that screen before the next frame
 * cannot land on the card. The card opens when it is shown. */
TEST_F(AppLoopTest, RebuildUnderAnotherScreenKeepsTheCardClosedUntilShown) {
    start();
    app_.screen = SCREEN_RECOVER;
    app_.gui_rebuild = 1;
    app_event_step(&app_, nullptr);
    ASSERT_GE(signin_of(&app_)->login.window, 0);
    EXPECT_FALSE(q_gui_window_is_open(app_.gui, signin_of(&app_)->login.window));
    app_.screen = SCREEN_LOGIN;
    app_frame(&app_);
    EXPECT_TRUE(q_gui_window_is_open(app_.gui, signin_of(&app_)->login.window));
}

TEST_F(AppLoopTest, RebuildKeepsTheCardAndItsTextsAndTheClipboard) {
    start();
    focus(signin_of(&app_)->login.server);
    type("chat.example");
    focus(signin_of(&app_)->login.user);
    type("bob");
    status_set(&app_, STATUS_ERROR, "Server not reachable.");
    theme_set(THEME_LIGHT);
    app_.gui_rebuild = 1;
    app_event_step(&app_, nullptr);
    EXPECT_EQ(app_.gui_rebuild, 0);
    ASSERT_NE(app_.gui, nullptr);
    ASSERT_GE(signin_of(&app_)->login.window, 0);
    EXPECT_EQ(text_of(signin_of(&app_)->login.server), "chat.example");
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), "bob");
    EXPECT_STREQ(q_gui_label_get_text(app_.gui, signin_of(&app_)->login.status), "Server not reachable.");

    /* Copying still reaches the clipboard: the new context knows the display. */
    focus(signin_of(&app_)->login.server);
    key(ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL);
    key(ALLEGRO_KEY_C, 3, ALLEGRO_KEYMOD_CTRL);
    char *clip = q_clipboard_get(0);
    ASSERT_NE(clip, nullptr);
    EXPECT_STREQ(clip, "chat.example");
    free(clip);
}

TEST_F(AppLoopTest, TwentyRebuildsLeaveNothingBehind) {
    start();
    for (int i = 0; i < 20; i++) {
        app_.gui_rebuild = 1;
        app_event_step(&app_, nullptr);
        ASSERT_NE(app_.gui, nullptr);
        app_frame(&app_);
    }
    EXPECT_GE(signin_of(&app_)->login.window, 0);
}

TEST_F(AppLoopTest, ClickThatNavigatesLeavesNoClickForTheNewScreen) {
    start();
    float x, y, w, h;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, signin_of(&app_)->login.forgot, &x, &y, &w, &h));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x + w / 2, y + h / 2, 1, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x + w / 2, y + h / 2, 1, app_.display));
    EXPECT_EQ(app_.screen, SCREEN_RECOVER);
    EXPECT_EQ(app_.ui_mouse.clicked, 0);
    /* A release that navigates nowhere is a click for the screen. */
    app_.screen = SCREEN_LOGIN;
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 5, 5, 1, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, 5, 5, 1, app_.display));
    EXPECT_EQ(app_.ui_mouse.clicked, 1);
    app_frame(&app_);
    EXPECT_EQ(app_.ui_mouse.clicked, 0); /* one frame only */
}

TEST_F(AppLoopTest, ShutdownWipesThePasswordAndIsSafeTwice) {
    start({"--pass", "swordfish"});
    status_set(&app_, STATUS_SUCCESS, "swordfish-as-suggested");
    app_shutdown(&app_);
    started_ = false;
    EXPECT_EQ(app_.login_pass.len, 0);
    const char zeros[TEXT_LINE_SIZE] = {0};
    EXPECT_EQ(memcmp(app_.login_pass.buf, zeros, sizeof zeros), 0);
    EXPECT_EQ(memcmp(app_.status_text, zeros, sizeof app_.status_text), 0);
    EXPECT_EQ(app_.display, nullptr);
    EXPECT_EQ(app_.gui, nullptr);
    app_shutdown(&app_);
}

/* The sign-in card's fields are the toolkit's: their caret blinks from the
 * moment the field took the focus, not on the clock's half seconds, while a
 * person types; a field left alone rests with its caret shown, and a window
 * without the keyboard's focus blinks nothing. */
TEST_F(AppLoopTest, AFocusedFieldsCaretBlinksWhileAPersonTypesThenRestsShown) {
    start();
    double now = screenstest::kTestNow + 0.23;
    q_gui_clock_pin(now);
    const int field = signin_of(&app_)->login.user;
    focus(field);
    auto blink_start = [&] {
        return ((const Q_GUI_TEXTAREA_DATA *)q_gui_get_widget(app_.gui, field)->data)->blink_start;
    };
    struct run_counts {
        int frames, blinks, blinks_drawn;
        bool last_shown; /* the last frame drew the caret in its shown half */
    };
    auto run = [&](int ticks) {
        run_counts r{0, 0, 0, false};
        const double since = blink_start();
        for (int i = 0; i < ticks; i++) {
            const double before = now;
            now += 1.0 / 60;
            q_gui_clock_pin(now);
            send(ALLEGRO_EVENT{ALLEGRO_EVENT_TIMER});
            const bool drawn = app_frame_step(&app_) == 1;
            r.frames += drawn ? 1 : 0;
            if (drawn) r.last_shown = fmod(floor((now - since) * 2), 2.0) == 0.0;
            if (floor((now - since) * 2) != floor((before - since) * 2)) {
                r.blinks++;
                r.blinks_drawn += drawn ? 1 : 0;
            }
        }
        return r;
    };
    /* Typed into: past the full rate's second, every blink is drawn. */
    type("a");
    app_frame(&app_);
    (void)run((int)(APP_ACTIVE_SECONDS * 60) + 2);
    const run_counts typing = run(200);
    EXPECT_GE(typing.blinks, 6);
    EXPECT_EQ(typing.blinks_drawn, typing.blinks);
    EXPECT_LE(typing.frames, 200 / 8) << "of 200 ticks";
    /* Left alone past the blink's time: the caret rests shown, no frame. */
    EXPECT_TRUE(run((int)(APP_CARET_BLINK_SECONDS * 60)).last_shown) << "the caret rests in its hidden half";
    EXPECT_EQ(run(200).frames, 0);
    /* Typed into again, then the window lost the keyboard: nothing blinks. */
    type("b");
    send(display_ev(ALLEGRO_EVENT_DISPLAY_SWITCH_OUT));
    (void)run((int)(APP_ACTIVE_SECONDS * 60) + 2);
    EXPECT_EQ(run(200).frames, 0);
    /* Back in the window (the toolkit let the field go with the focus): the
     * blink goes on. */
    send(display_ev(ALLEGRO_EVENT_DISPLAY_SWITCH_IN));
    al_stop_timer(app_.timer); /* started by the switch; the ticks here are the test's */
    al_flush_event_queue(app_.queue);
    focus(field);
    type("c");
    (void)run((int)(APP_ACTIVE_SECONDS * 60) + 2);
    const run_counts back = run(200);
    EXPECT_EQ(back.blinks_drawn, back.blinks);
    EXPECT_GE(back.blinks, 6);
}

TEST_F(AppLoopTest, ClosingTheWindowEndsTheLoop) {
    start();
    send(display_ev(ALLEGRO_EVENT_DISPLAY_CLOSE));
    EXPECT_EQ(app_.running, 0);
}

TEST_F(AppLoopTest, StatusLineIsCutOnACharacterBoundary) {
    start();
    std::string long_text;
    for (int i = 0; i < 200; i++)
        long_text += "\xC3\xA9"; /* é: 400 bytes */
    status_set(&app_, STATUS_INFO, long_text.c_str());
    EXPECT_EQ(strlen(app_.status_text), 254u);
    EXPECT_TRUE(q_utf8_valid(app_.status_text, strlen(app_.status_text)));
    status_set(&app_, STATUS_INFO, std::string(300, 'a').c_str());
    EXPECT_EQ(strlen(app_.status_text), 255u);
}

TEST_F(AppLoopTest, ScreenshotStepWaitsForTheThirdFrameAndTheLeastFrame) {
    struct Case {
        std::vector<std::string> args;
        int frames;
    } cases[] = {{{}, 3}, {{"--shot-frames", "6"}, 6}, {{"--shot-frames", "-4"}, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames);
        std::vector<std::string> args = {"--screenshot", data_.file("step.png")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        start(args);
        unlink(data_.file("step.png").c_str());
        int drawn = 0;
        while (app_.running && drawn < 50) {
            app_frame(&app_);
            drawn++;
        }
        EXPECT_EQ(drawn, c.frames);
        EXPECT_EQ(app_.exit_code, 0);
        EXPECT_TRUE(testsupport::file_exists(data_.file("step.png")));
        app_shutdown(&app_);
        started_ = false;
    }
}

TEST_F(AppLoopTest, StartScreensOfGoto) {
    struct Case {
        const char *name;
        int screen;
        bool consumed;
    } cases[] = {{"pending", SCREEN_AWAITING, true},
                 {"pinchanged", SCREEN_SERVERKEY, true},
                 {"recover", SCREEN_RECOVER, true},
                 {"keystale", SCREEN_KEYSTALE, true},
                 {"settings", SCREEN_LOGIN, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start({"--goto", c.name});
        EXPECT_EQ(app_.screen, c.screen);
        EXPECT_EQ(app_.auto_goto == nullptr, c.consumed);
        app_shutdown(&app_);
        started_ = false;
    }
}

/* Serves text on the clipboard through xclip, which exits after two
 * requests (or when stopped). */
class Xclip {
public:
    explicit Xclip(const std::string &text) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        const char *argv[] = {"xclip", "-quiet", "-loops", "2", "-selection", "clipboard", nullptr};
        if (posix_spawnp(&pid_, "xclip", &fa, nullptr, (char *const *)argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        if (write(fds[1], text.data(), text.size()) != (ssize_t)text.size()) pid_ = -1;
        close(fds[1]);
    }
    ~Xclip() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST_F(AppLoopTest, PasteTypesTheClipboardIntoTheFocusedField) {
    start();
    const std::string served = "chat.exa\nmple:74\r\n20\t";
    Xclip clip(served);
    ASSERT_TRUE(clip.running());
    /* Wait until xclip owns the clipboard (its first request): until then
     * the window's display may still own it (empty). */
    ASSERT_TRUE(guitest::clipboard_reads(served));
    focus(signin_of(&app_)->login.server);
    app_.redraw = 0;
    app_paste(&app_);
    EXPECT_EQ(text_of(signin_of(&app_)->login.server), "chat.example:7420");
    EXPECT_EQ(app_.redraw, 1);
}

/* A text from a peer: the client's worker puts its notification on the
 * window's queue, and handling that event makes a frame due without a
 * timer tick, at once or once the gap after the last frame has passed. */
class AppLoopPeerTest : public screenstest::SigninTest {};

TEST_F(AppLoopPeerTest, APeersTextMakesAFrameDueWithoutATick) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    ASSERT_NO_FATAL_FAILURE(make_account("userb"));
    kestrune_client *b = others_.back();
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(peer_direct_chat(b, "usera", conv, 0x5a));
    ASSERT_EQ(kestrune_client_send_text(b, conv, "hello"), 0);

    /* The text's own pass emits after it stored the text: some event
     * finds it stored. The timer is not running here. */
    ALLEGRO_EVENT note;
    bool found = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!found && std::chrono::steady_clock::now() < end) {
        ALLEGRO_EVENT ev;
        if (!al_wait_for_event_timed(app_.queue, &ev, 0.5f)) continue;
        ASSERT_NE(ev.type, (unsigned)ALLEGRO_EVENT_TIMER);
        if (ev.type != APP_EVENT_CLIENT_NOTIFY) continue;
        note = ev;
        found = kestrune_client_message_count(app_.client, conv) >= 1;
    }
    ASSERT_TRUE(found);

    struct Case {
        double frame_age; /* seconds since the last frame began */
        int redraw_at_once;
    } cases[] = {{1.0, 1}, {APP_NOTIFY_GAP * 1.5, 1}, {0.0, 0}, {APP_NOTIFY_GAP / 2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame_age);
        q_gui_clock_pin(screenstest::kTestNow);
        app_.frame_time = screenstest::kTestNow - c.frame_age;
        app_.redraw = 0;
        app_.notify_pending = 0;
        send(note);
        EXPECT_EQ(app_.redraw, c.redraw_at_once);
        if (c.redraw_at_once) {
            EXPECT_EQ(app_.notify_pending, 0);
            EXPECT_EQ(app_event_wait(&app_), APP_EVENT_WAIT);
            continue;
        }
        /* The loop waits no longer than the rest of the gap, then draws. */
        const double rest = APP_NOTIFY_GAP - c.frame_age;
        EXPECT_GT(app_event_wait(&app_), 0.0);
        EXPECT_LE(app_event_wait(&app_), rest);
        app_event_step(&app_, nullptr);
        EXPECT_EQ(app_.redraw, 0);
        q_gui_clock_pin(screenstest::kTestNow + rest + 1e-6); /* the clock's seconds lose digits */
        EXPECT_EQ(app_event_wait(&app_), 0.0);
        app_event_step(&app_, nullptr);
        EXPECT_EQ(app_.redraw, 1);
        EXPECT_EQ(app_.notify_pending, 0);
        drain();
        EXPECT_EQ(app_frame_step(&app_), 1);
        EXPECT_EQ(app_.redraw, 0);
    }
}

/* The window signed in with a chat open on a peer's conversation, on a
 * clock the test moves itself, one timer tick at a time: what a timer tick
 * draws is counted, not timed. */
class IdleFramesTest : public screenstest::SigninTest {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
        ASSERT_NO_FATAL_FAILURE(make_account("userb"));
        peer_ = others_.back();
        ASSERT_NO_FATAL_FAILURE(peer_direct_chat(peer_, "usera", conv_, 0x5a));
        ASSERT_EQ(kestrune_client_send_text(peer_, conv_, "hello"), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv_) >= 1; }));
        (void)chat_open(&app_, conv_, "userb");
        ASSERT_TRUE(pump_until([&] { return drawn_texts() >= 1; }));
        ASSERT_TRUE(settle());
    }

    /* Ticks until the window was left alone for 150 of them in a row, each
     * of those also giving the client's worker (on the real clock) 10 ms,
     * so that the answers to what opening the chat asked for came. The
     * ticks before, while the window is still active from the last input
     * or notification, only move its clock on: a notification in the
     * quiet ones starts them again. False when it never gets there (a hang
     * guard). */
    bool settle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int quiet = 0; quiet < 150;) {
            if (std::chrono::steady_clock::now() > end) return false;
            const double woke = app_.active_until;
            tick();
            if (app_.active_until < now_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            quiet = app_.active_until == woke && app_.active_until < now_ ? quiet + 1 : 0;
        }
        return true;
    }

    /* The message texts the last chat frame drew. */
    int drawn_texts() { return chat_of(&app_)->sel_text_rects.count; }

    /* One timer tick 1/60 s later: what the window's queue holds (the
     * client's notifications) is handled first, then the tick, then the
     * frame when one is due. True when a frame was drawn. */
    bool tick(double step = 1.0 / 60) {
        now_ += step;
        q_gui_clock_pin(now_);
        ALLEGRO_EVENT ev;
        while (al_get_next_event(app_.queue, &ev))
            app_event_step(&app_, &ev);
        send(ALLEGRO_EVENT{ALLEGRO_EVENT_TIMER});
        return app_frame_step(&app_) == 1;
    }

    /* The frames drawn over this many seconds of ticks. */
    int ticks(double seconds) {
        int frames = 0;
        for (int i = 0; i < (int)(seconds * 60 + 0.5); i++)
            frames += tick() ? 1 : 0;
        return frames;
    }

    double now_ = screenstest::kTestNow;
    kestrune_client *peer_ = nullptr;
    uint8_t conv_[16];
};

TEST_F(IdleFramesTest, AnIdleChatDrawsFarFewerFramesThanTicksYetKeepsTheCaretBlinking) {
    int frames = 0, halves = 0, halves_drawn = 0;
    for (int i = 0; i < 300; i++) {
        const double before = now_;
        const bool drawn = tick();
        frames += drawn ? 1 : 0;
        /* The first tick of each half second draws it: the composer's
         * caret blinks on them. */
        if (floor(now_ * 2) != floor(before * 2)) {
            halves++;
            halves_drawn += drawn ? 1 : 0;
        }
    }
    EXPECT_LE(frames, 300 / 8) << "of 300 ticks";
    EXPECT_GE(halves, 9);
    EXPECT_EQ(halves_drawn, halves);
}

TEST_F(IdleFramesTest, APeersTextArrivingWhileIdleIsDrawnWithoutInput) {
    /* The clock stands still inside one half second from a frame on: no
     * clock of the window's can ask for the next one. */
    while (!tick()) {
    }
    for (int i = 0; i < 6; i++)
        EXPECT_FALSE(tick()) << i;
    const int before = drawn_texts();
    const int frames = app_.frame_count;
    ASSERT_EQ(kestrune_client_send_text(peer_, conv_, "while you were away"), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (drawn_texts() <= before && std::chrono::steady_clock::now() < end) {
        ALLEGRO_EVENT ev;
        if (al_wait_for_event_timed(app_.queue, &ev, 0.05f)) app_event_step(&app_, &ev);
        send(ALLEGRO_EVENT{ALLEGRO_EVENT_TIMER});
        (void)app_frame_step(&app_);
    }
    EXPECT_EQ(drawn_texts(), before + 1);
    EXPECT_GT(app_.frame_count, frames);
    EXPECT_EQ(q_gui_clock(), now_);
}

TEST_F(IdleFramesTest, AReadMarkArrivingWhileIdleIsDrawnWithoutInput) {
    type("ping");
    key(ALLEGRO_KEY_ENTER, 13);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_message_count(peer_, conv_) >= 2; }, 60000));
    ASSERT_TRUE(settle());
    /* A read mark brings no notification; the clock stands still from a
     * frame on. */
    while (!tick()) {
    }
    ASSERT_EQ(kestrune_client_conv_seen_upto(app_.client, conv_), 0u);
    ASSERT_EQ(kestrune_client_mark_read(peer_, conv_), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_send_read_marker(peer_, conv_) == 1; }, 60000));
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_seen_upto(app_.client, conv_) != 0; }, 60000));
    const int frames = app_.frame_count;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app_.frame_count == frames && std::chrono::steady_clock::now() < end) {
        tick(0.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(app_.frame_count, frames);
}

/* The calm window sleeps on its queue with no tick at all: what the client
 * changed reaches the screen only by the client's own wake. A read mark
 * (no notification) and then a text from the peer, each read and drawn by
 * the frame that event brings; a TIMER on the queue would be a tick. */
TEST_F(IdleFramesTest, WhatThePeerDoesWhileTheWindowRestsIsDrawnByTheClientsWake) {
    type("ping");
    key(ALLEGRO_KEY_ENTER, 13);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_message_count(peer_, conv_) >= 2; }, 60000));
    ASSERT_TRUE(settle());
    ALLEGRO_EVENT ev;
    while (al_get_next_event(app_.queue, &ev))
        app_event_step(&app_, &ev);
    (void)app_frame_step(&app_);
    /* Rests until an event draws a frame whose read satisfied done. */
    auto rest_until = [&](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            /* The clock moves on past the notification's gap at each wait;
             * nothing of the window's own falls due in these seconds. */
            now_ += 2 * APP_NOTIFY_GAP;
            q_gui_clock_pin(now_);
            const bool got = al_wait_for_event_timed(app_.queue, &ev, 0.5f);
            if (got && ev.type == ALLEGRO_EVENT_TIMER) return false;
            app_event_step(&app_, got ? &ev : nullptr);
            if (app_frame_step(&app_) == 1 && done()) return true;
        }
        return false;
    };
    ASSERT_EQ(kestrune_client_conv_seen_upto(app_.client, conv_), 0u);
    ASSERT_EQ(kestrune_client_mark_read(peer_, conv_), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_send_read_marker(peer_, conv_) == 1; }, 60000));
    EXPECT_TRUE(rest_until([&] {
        return kestrune_client_conv_seen_upto(app_.client, conv_) != 0 &&
               app_.frame_message_generation == kestrune_client_message_generation(app_.client) &&
               app_.frame_conv_generation == kestrune_client_conv_generation(app_.client);
    })) << "the read mark was not drawn";
    const int before = drawn_texts();
    ASSERT_EQ(kestrune_client_send_text(peer_, conv_, "while you were away"), 0);
    EXPECT_TRUE(rest_until([&] { return drawn_texts() == before + 1; })) << "the text was not drawn";
}

/* Whether two screenshots of the window are the same, pixel for pixel. */
bool same_pixels(ALLEGRO_BITMAP *a, ALLEGRO_BITMAP *b) {
    if (al_get_bitmap_width(a) != al_get_bitmap_width(b) || al_get_bitmap_height(a) != al_get_bitmap_height(b))
        return false;
    for (int y = 0; y < al_get_bitmap_height(a); y++)
        for (int x = 0; x < al_get_bitmap_width(a); x++)
            if (screenstest::rgb_at(a, x, y) != screenstest::rgb_at(b, x, y)) return false;
    return true;
}

TEST_F(IdleFramesTest, APointerThatLeavesTheWindowHoversNothing) {
    ASSERT_GE(drawn_texts(), 1);
    const hitrect bubble = chat_of(&app_)->sel_text_rects.rects[0];
    const float bx = bubble.x + bubble.w / 2, by = bubble.y + bubble.h / 2;
    /* Away from every message, then over the peer's. */
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, (float)app_.display_w - 4, bubble.y - 30, 0, app_.display));
    app_frame(&app_);
    ALLEGRO_BITMAP *away = capture();
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, bx, by, 0, app_.display));
    app_frame(&app_);
    ALLEGRO_BITMAP *hovered = capture();
    /* Out of the window from there: the message's hover goes with it. */
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_LEAVE_DISPLAY, bx, by, 0, app_.display));
    EXPECT_EQ(app_.redraw, 1);
    app_frame(&app_);
    ALLEGRO_BITMAP *left = capture();
    ASSERT_TRUE(away && hovered && left);
    EXPECT_FALSE(same_pixels(away, hovered)) << "a hovered message shows its actions";
    EXPECT_TRUE(same_pixels(away, left));
    al_destroy_bitmap(away);
    al_destroy_bitmap(hovered);
    al_destroy_bitmap(left);
}

TEST_F(IdleFramesTest, EveryKeystrokeOfAnIdleUserIsDrawnAtOnce) {
    const std::string typed = "hi there";
    for (size_t i = 0; i < typed.size(); i++) {
        SCOPED_TRACE(i);
        /* The first few after the window fell back to the slow rate, the
         * rest in a row. */
        if (i < 3) {
            ASSERT_TRUE(settle());
        }
        const int frames = app_.frame_count;
        key(0, typed[i]);
        /* As the loop does: what waits on the queue (the client's wake for
         * what the keystroke sent) is handled before the frame. */
        int drawn = app_frame_step(&app_);
        ALLEGRO_EVENT ev;
        while (!drawn && al_get_next_event(app_.queue, &ev)) {
            app_event_step(&app_, &ev);
            drawn = app_frame_step(&app_);
        }
        EXPECT_EQ(drawn, 1) << "drawn before the next tick";
        EXPECT_EQ(app_.frame_count, frames + 1);
        /* And the ticks right after it draw too. */
        EXPECT_TRUE(tick());
    }
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), typed.c_str());
}

}  // namespace
