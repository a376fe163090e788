/* The window under everything that can happen to it, on every screen of
 * the screen table: a signed-in window (the test server over TLS, a peer
 * with a direct chat holding a link and a picture, and a group) is resized
 * from very narrow to very wide and from short to tall (which changes the
 * font scale), its theme is switched, it gets keys (Tab, Shift+Tab,
 * arrows, typed text, Enter, Escape) and clicks at its widgets, its
 * connection is dropped and comes back, and it signs out. Nothing may
 * crash (the sanitizer build runs it too), no widget of the screen's
 * window may lie outside it, and at every size no two texts the frame
 * draws stand over each other (overlap, not only bounds).
 *
 * Then a seeded random sequence of the same events over all screens, as
 * many events as KESTRUNE_WINDOW_EVENTS says (default 300); the seed comes
 * from KESTRUNE_WINDOW_SEED (default: a fixed seed, so that the test
 * command gives the same sequence every run; set another to explore) and
 * is printed, so that a failing run can be run again. */
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <random>

#include "attachments.h"
#include "conv_actions.h"
#include "home_screen.h"
#include "password.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";
/* Display sizes from the narrowest and shortest the window accepts to the
 * widest the test's screen has; the heights move the font scale from its
 * least (0.85) to 2. */
constexpr struct {
    int w, h;
} kSizes[] = {{200, 200}, {200, 1440}, {320, 568}, {400, 500}, {860, 620}, {1280, 720}, {1600, 240}, {1600, 1440}};
/* Typed into whatever has the keyboard: accents, an emoji, a space. */
constexpr char kTyped[] = "H\xC3\xA9 \xF0\x9F\x91\x8D a";

class WindowEventsTest : public SigninTest {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        /* A click on a link opens it through xdg-open: a stand-in records it. */
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        ASSERT_TRUE(install_recording_opener(bin_.path(), bin_.file("opened.log")));
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }
    void TearDown() override {
        /* What the program logged last says what it was doing. */
        if (HasFailure()) {
            const std::string text = log();
            printf("window events: the program's log ends:\n%s\n",
                   text.substr(text.size() > 6000 ? text.size() - 6000 : 0).c_str());
        }
        close_chooser();
        if (started_) reap_openers(&app_);
        SigninTest::TearDown();
        setenv("PATH", old_path_.c_str(), 1);
    }

    /* alice signs up through the window; bob, a headless peer, opens a
     * direct chat with her (a text with a link, a picture) and a group. */
    void scene() {
        ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("alice", kPassword));
        ASSERT_NO_FATAL_FAILURE(make_account("bob"));
        bob_ = others_.back();
        /* A name of some length: headers and rows have it to fit. */
        ASSERT_EQ(kestrune_client_save_profile(bob_, "Bob Bartholomew", ""), 0);
        ASSERT_NO_FATAL_FAILURE(peer_direct_chat(bob_, "alice", direct_, 0x33));
        ASSERT_EQ(kestrune_client_send_text(bob_, direct_, "Hi **Alice**, the plan: https://example.org/plan"), 0);
        const std::string photo = encode_image(120, 90, ".png");
        ASSERT_FALSE(photo.empty());
        ASSERT_EQ(kestrune_client_send_attachment(bob_, direct_, (const uint8_t *)photo.data(), photo.size(),
                                                  "garden.png", "image/png"),
                  0);
        kestrune_member_entry alice;
        ASSERT_NO_FATAL_FAILURE(looked_up_member(bob_, "alice", &alice));
        uint8_t key[32];
        memset(key, 0x44, sizeof key);
        fill_id(group_, 0x20);
        ASSERT_EQ(kestrune_client_create_group(bob_, group_, key, &alice, 1), 0);
        ASSERT_EQ(kestrune_client_rename_conv(bob_, group_, "Team"), 0);
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_can_send(bob_, group_) == 1; }, 10000));
        ASSERT_EQ(kestrune_client_send_text(bob_, group_, "Morning, team!"), 0);
        memcpy(bob_id_, srv_.account("bob").user_id.data(), 16);
        ASSERT_TRUE(pump_until([&] {
            return kestrune_client_message_count(app_.client, direct_) >= 2 &&
                   kestrune_client_message_count(app_.client, group_) >= 1;
        }));
    }

    /* Signs in again from the card when something signed the window out
     * (a connection that is down stays down: screens open all the same). */
    void ensure_signed_in() {
        if (app_.client && app_.signed_in && app_.screen != SCREEN_LOGIN) return;
        if (app_.screen != SCREEN_LOGIN) {
            if (app_.client) app_sign_out(&app_);
            app_.screen = SCREEN_LOGIN;
        }
        ASSERT_NO_FATAL_FAILURE(sign_in_from_card());
        ASSERT_TRUE(pump_until([&] { return app_.signed_in && app_.screen != SCREEN_CONNECTING; }))
            << "screen " << app_.screen << ", status \"" << app_.status_text << "\"";
        if (app_.screen == SCREEN_RKSHOW) app_back(&app_);
    }

    /* The card filled in and submitted as a person does it again. */
    void sign_in_from_card() {
        /* An Escape on the card asked "Quit Kestrune?": a person says no. */
        if (app_.back_ask) press(ALLEGRO_KEY_ESCAPE);
        /* The card as a person fills it again: typed text may have landed
         * in any field, a click may have switched it to a new account. */
        frame();
        const login_card &card = signin_of(&app_)->login;
        if (signin_of(&app_)->create_account) click_widget(card.mode);
        q_gui_textarea_set_text(app_.gui, card.server, host_.c_str());
        q_gui_textarea_set_text(app_.gui, card.user, "alice");
        q_gui_textarea_set_text(app_.gui, card.pass, kPassword);
        click_widget(card.submit);
        app_.backup_prompts_enabled = 0;
    }

    /* Shows screen s as the program reaches it: its row's open, else the
     * way a user (or the command line) gets there. The screens of a
     * sign-in come after signing out, as the command line shows them at
     * start; the others in the signed-in window. */
    void open_screen(int s) {
        switch (s) {
            case SCREEN_LOGIN:
                sign_out_by_keys();
                return;
            case SCREEN_CONNECTING:
                sign_out_by_keys();
                ASSERT_NO_FATAL_FAILURE(sign_in_from_card());
                frame();
                return;
            case SCREEN_AWAITING:
            case SCREEN_SERVERKEY:
            case SCREEN_KEYSTALE:
            case SCREEN_RECOVER:
                sign_out_by_keys();
                if (s == SCREEN_SERVERKEY) signin_of(&app_)->serverkey_by_goto = 1;
                if (s == SCREEN_RECOVER)
                    recover_open(&app_);
                else if (s == SCREEN_KEYSTALE)
                    keystale_open(&app_);
                else
                    app_.screen = s;
                frame();
                return;
            default:
                break;
        }
        ASSERT_NO_FATAL_FAILURE(ensure_signed_in());
        const screen_module *m = screen_module_of(s);
        switch (s) {
            case SCREEN_CHAT:
                (void)chat_open(&app_, direct_, "bob");
                break;
            case SCREEN_VERIFY:
                (void)chat_open(&app_, direct_, "bob");
                app_.screen = SCREEN_VERIFY;
                break;
            case SCREEN_GROUPINFO:
                (void)chat_open(&app_, group_, "Team");
                groupinfo_open(&app_);
                break;
            case SCREEN_PROFILE:
                (void)chat_open(&app_, group_, "Team");
                profile_open(&app_, bob_id_, group_);
                break;
            case SCREEN_GALLERY:
                (void)chat_open(&app_, direct_, "bob");
                app_.auto_goto = "gallery";
                (void)pump_until([&] { return app_.screen == SCREEN_GALLERY; }, 10000);
                break;
            default:
                if (m && m->open)
                    m->open(&app_);
                else
                    app_.screen = s;
        }
        frame();
    }

    /* One pass of the program's loop: its event step with no event, which
     * carries out what waits for the end of an event (the toolkit made
     * anew after a sign-out the test did itself), then the frame. Without
     * it that rebuild waits for the next event the test sends, the first
     * of a click whose place was read from the context it replaces. */
    void frame() {
        app_event_step(&app_, nullptr);
        app_frame(&app_);
        close_chooser();
    }

    /* A native file chooser a click opened is closed as a person would,
     * with Escape (XTest), before the test goes on. */
    void close_chooser() {
        if (!started_) return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (attachments_of(&app_)->chooser_running && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (system("xdotool key Escape >/dev/null 2>&1") != 0) break;
            app_frame(&app_);
        }
    }

    /* One key as Allegro delivers a press: down, the character, up. */
    void press(int keycode, int unichar = 0, unsigned mods = 0) {
        send(guitest::key_event(ALLEGRO_EVENT_KEY_DOWN, keycode, 0, mods, app_.display));
        send(guitest::key_event(ALLEGRO_EVENT_KEY_CHAR, keycode, unichar, mods, app_.display));
        send(guitest::key_event(ALLEGRO_EVENT_KEY_UP, keycode, 0, mods, app_.display));
    }

    void resize(int w, int h) {
        ASSERT_TRUE(al_resize_display(app_.display, w, h));
        drain();
        send(guitest::display_event(ALLEGRO_EVENT_DISPLAY_RESIZE, app_.display, al_get_display_width(app_.display),
                                    al_get_display_height(app_.display)));
    }

    void next_theme() {
        theme_set(theme_next(theme_get()));
        app_.gui_rebuild = 1;
        app_event_step(&app_, nullptr);
    }

    /* The ids of the visible widgets of the shown screen's toolkit window. */
    std::vector<int> screen_widgets() {
        std::vector<int> ids;
        Q_GUI_WINDOW *win = app_.gui ? q_gui_get_window(app_.gui, screen_window_id(&app_, app_.screen)) : nullptr;
        if (!win || !(win->state & Q_GUI_WIN_OPEN)) return ids;
        for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
            const Q_GUI_WIDGET *w = (const Q_GUI_WIDGET *)n->item_ptr;
            if (w->visible) ids.push_back(w->id);
        }
        return ids;
    }

    /* The shown screen's window lies across the display and starts in it
     * (a card taller than the display is reached by the toolkit's page
     * scroll), and each visible widget lies in the window: across it
     * always, and down it too unless the window scrolls. */
    void expect_widgets_inside(const std::string &when) {
        Q_GUI_WINDOW *win = app_.gui ? q_gui_get_window(app_.gui, screen_window_id(&app_, app_.screen)) : nullptr;
        if (!win || !(win->state & Q_GUI_WIN_OPEN)) return;
        constexpr float kSlack = 0.5f;
        const float dw = (float)app_.display_w, dh = (float)app_.display_h;
        const std::string where = when + " on screen " + std::to_string(app_.screen) + " at " +
                                  std::to_string(app_.display_w) + "x" + std::to_string(app_.display_h);
        EXPECT_TRUE(win->x >= -kSlack && win->y >= -kSlack && win->x + win->w <= dw + kSlack && win->y < dh)
            << "window " << win->title << " at " << win->x << "," << win->y << " " << win->w << "x" << win->h << ", "
            << where;
        const bool scrolls = (win->flags & Q_GUI_WIN_SCROLLING) != 0;
        for (int id : screen_widgets()) {
            float x, y, w, h;
            if (!q_gui_widget_screen_rect(app_.gui, id, &x, &y, &w, &h)) continue;
            const Q_GUI_WIDGET *wg = q_gui_get_widget(app_.gui, id);
            EXPECT_TRUE(x >= win->x - kSlack && x + w <= win->x + win->w + kSlack)
                << "widget " << id << " \"" << wg->name << "\" across " << x << ".." << x + w << " outside " << win->x
                << ".." << win->x + win->w << ", " << where;
            if (!scrolls) {
                EXPECT_TRUE(y >= win->y - kSlack && y + h <= win->y + win->h + kSlack)
                    << "widget " << id << " \"" << wg->name << "\" down " << y << ".." << y + h << " outside " << win->y
                    << ".." << win->y + win->h << ", " << where;
            }
        }
    }

    /* One frame drawn with the text probe on: no two texts of one layer
     * (the screen, or what lies over it on purpose: a dialog, a menu, a
     * toast) stand over each other, and none lies beyond the display. */
    void expect_texts_apart(const std::string &when) {
        q_gui_text_probe(1);
        frame();
        q_gui_text_probe(0);
        const Q_GUI_TEXT_DRAWN *d = nullptr;
        const size_t n = q_gui_text_probe_drawn(&d);
        const std::string where = when + " on screen " + std::to_string(app_.screen) + " at " +
                                  std::to_string(app_.display_w) + "x" + std::to_string(app_.display_h);
        constexpr float kSlack = 2.0f; /* neighbouring runs of one line meet at fractions of a pixel */
        for (size_t i = 0; i < n; i++) {
            EXPECT_TRUE(d[i].x + d[i].w <= (float)app_.display_w + kSlack && d[i].x >= -kSlack)
                << "\"" << d[i].text << "\" beyond the display's side, " << where;
            EXPECT_FALSE(d[i].outside) << "\"" << d[i].text << "\" leaves the box it stands in, " << where;
            for (size_t j = i + 1; j < n; j++) {
                if (d[i].layer != d[j].layer) continue;
                const float w = std::min(d[i].x + d[i].w, d[j].x + d[j].w) - std::max(d[i].x, d[j].x);
                const float h = std::min(d[i].y + d[i].h, d[j].y + d[j].h) - std::max(d[i].y, d[j].y);
                EXPECT_FALSE(w > kSlack && h > kSlack)
                    << "\"" << d[i].text << "\" at " << d[i].x << "," << d[i].y << " and \"" << d[j].text << "\" at "
                    << d[j].x << "," << d[j].y << " overlap by " << w << "x" << h << ", " << where;
            }
        }
    }

    /* Escape back to home, then Escape and Enter answer "Sign out?". */
    void sign_out_by_keys() {
        for (int i = 0; i < 12 && app_.screen != SCREEN_ROSTER && app_.screen != SCREEN_LOGIN; i++) {
            press(ALLEGRO_KEY_ESCAPE);
            frame();
        }
        if (app_.screen == SCREEN_ROSTER) {
            press(ALLEGRO_KEY_ESCAPE);
            frame();
            press(ALLEGRO_KEY_ENTER);
            frame();
        }
        if (app_.screen != SCREEN_LOGIN && app_.client) app_sign_out(&app_);
        frame();
        EXPECT_EQ(app_.screen, SCREEN_LOGIN);
    }

    /* The server drops every connection; the window reconnects. */
    void drop_and_restore() {
        ensure_signed_in();
        srv_.drop(ts::Target::everyone());
        (void)pump_until([&] { return !client_signed_in_now(app_.client); }, 5000);
        ASSERT_TRUE(pump_until([&] { return client_signed_in_now(app_.client); })) << "no reconnection";
        frame();
    }

    /* Clicks the middle of widget id (a frame after it); a widget the
     * shown screen's scrolling window (a card taller than the display) or
     * the page's scroll keeps out of view is scrolled to first, as a
     * person would. */
    void click_widget(int id) {
        float x, y, w, h;
        if (!q_gui_widget_screen_rect(app_.gui, id, &x, &y, &w, &h)) return;
        Q_GUI_CTX *g = app_.gui;
        Q_GUI_WINDOW *win = q_gui_get_window(g, screen_window_id(&app_, app_.screen));
        const std::vector<int> in_window = screen_widgets();
        if (win && (win->flags & Q_GUI_WIN_SCROLLING) &&
            std::find(in_window.begin(), in_window.end(), id) != in_window.end()) {
            const float top = win->y + ((win->flags & Q_GUI_WIN_NO_TITLEBAR) ? 0.0f : win->titlebar_h);
            const float bottom = win->y + win->h;
            float by = 0.0f;
            if (y + h > bottom) by = y + h - bottom;
            if (y - by < top) by = y - top;
            if (by != 0.0f) {
                win->scroll_y = std::max(0.0f, win->scroll_y + by);
                frame();
                g = app_.gui;
                if (!g || !q_gui_widget_screen_rect(g, id, &x, &y, &w, &h)) return;
            }
        }
        if (y < g->global_scroll_y || y + h > g->global_scroll_y + (float)app_.display_h) {
            g->global_scroll_y = std::max(0.0f, y + h - (float)app_.display_h);
            frame();
        }
        click_at(x + w / 2 - g->global_scroll_x, y + h / 2 - g->global_scroll_y);
        close_chooser();
    }

    /* Every visible widget of screen s's window clicked, the screen shown
     * again before each click that finds it left; then a grid of points
     * over the display for what the screen draws itself. */
    void click_everything(int s) {
        const std::vector<int> ids = screen_widgets();
        for (size_t i = 0; i < ids.size(); i++) {
            if (app_.screen != s) open_screen(s);
            if (app_.screen != s) break; /* it does not stay (a dialog of a sign-in) */
            click_widget(ids[i]);
        }
        for (int gy = 1; gy < 4; gy++)
            for (int gx = 1; gx < 4; gx++) {
                if (app_.screen != s) open_screen(s);
                click_at((float)(app_.display_w * gx / 4), (float)(app_.display_h * gy / 4));
                close_chooser();
            }
    }

    /* The keys a person tries on a screen, each followed by a frame. */
    void try_keys(int s) {
        const struct {
            int keycode, unichar;
            unsigned mods;
        } keys[] = {
            {ALLEGRO_KEY_TAB, '\t', 0},   {ALLEGRO_KEY_TAB, '\t', 0},  {ALLEGRO_KEY_TAB, '\t', ALLEGRO_KEYMOD_SHIFT},
            {ALLEGRO_KEY_DOWN, 0, 0},     {ALLEGRO_KEY_UP, 0, 0},      {ALLEGRO_KEY_RIGHT, 0, 0},
            {ALLEGRO_KEY_LEFT, 0, 0},     {ALLEGRO_KEY_PGDN, 0, 0},    {ALLEGRO_KEY_HOME, 0, 0},
            {ALLEGRO_KEY_ENTER, '\r', 0}, {ALLEGRO_KEY_ESCAPE, 27, 0},
        };
        for (const auto &k : keys) {
            if (app_.screen != s) open_screen(s);
            if (k.keycode == ALLEGRO_KEY_ENTER) type(kTyped);
            press(k.keycode, k.unichar, k.mods);
            frame();
        }
    }

    std::string old_path_;
    testsupport::TempDir bin_;
    kestrune_client *bob_ = nullptr;
    uint8_t direct_[16] = {}, group_[16] = {}, bob_id_[16] = {};
};

/* Every screen of the table but 15 (which names none). */
std::vector<int> table_screens() {
    std::vector<int> out;
    for (int s = 0; s < SCREEN_COUNT; s++)
        if (s != SCREEN_NONE_15) out.push_back(s);
    return out;
}

class EveryScreenTest : public WindowEventsTest, public ::testing::WithParamInterface<int> {};

TEST_P(EveryScreenTest, SurvivesItsWindowsEvents) {
    const int s = GetParam();
    ASSERT_NO_FATAL_FAILURE(scene());
    open_screen(s);
    /* Text in whatever has the keyboard, and a key between each resize and
     * the frame after it: what measures text with the fonts of the last
     * frame measures with fonts the resize replaced. */
    type(kTyped);
    for (const auto &size : kSizes) {
        ASSERT_NO_FATAL_FAILURE(resize(size.w, size.h));
        press(ALLEGRO_KEY_UP);
        frame();
        expect_widgets_inside("resized");
        expect_texts_apart("resized");
    }
    for (int i = 0; i < 2; i++) {
        next_theme();
        frame();
        expect_widgets_inside("theme " + std::to_string(theme_get()));
    }
    ASSERT_NO_FATAL_FAILURE(resize(860, 620));
    frame();
    try_keys(s);
    click_everything(s);
    ASSERT_NO_FATAL_FAILURE(drop_and_restore());
    if (s != SCREEN_LOGIN) open_screen(s);
    frame();
    sign_out_by_keys();
}

INSTANTIATE_TEST_SUITE_P(Screens, EveryScreenTest, ::testing::ValuesIn(table_screens()),
                         [](const ::testing::TestParamInfo<int> &info) {
                             const screen_module *m = screen_module_of(info.param);
                             std::string name = "screen" + std::to_string(info.param);
                             if (m && m->window_name) name += std::string("_") + m->window_name;
                             for (char &c : name)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return name;
                         });

/* A number from the environment, or fallback when it is unset or no
 * number. */
unsigned long env_number(const char *name, unsigned long fallback) {
    const char *text = getenv(name);
    if (!text || !text[0]) return fallback;
    char *end = nullptr;
    const unsigned long v = strtoul(text, &end, 10);
    return end && *end == 0 ? v : fallback;
}

/* The events of the structured run drawn at random over every screen, with
 * no frame, one or two between them; the last ones are printed with the
 * seed when something fails. */
constexpr unsigned long kDefaultSeed = 20261216;

TEST_F(WindowEventsTest, SeededRandomEventsOverEveryScreen) {
    const unsigned seed = (unsigned)env_number("KESTRUNE_WINDOW_SEED", kDefaultSeed);
    const unsigned long count = env_number("KESTRUNE_WINDOW_EVENTS", 300);
    printf("window events: seed %u, %lu events (KESTRUNE_WINDOW_SEED, KESTRUNE_WINDOW_EVENTS)\n", seed, count);
    SCOPED_TRACE("KESTRUNE_WINDOW_SEED=" + std::to_string(seed));
    ASSERT_NO_FATAL_FAILURE(scene());
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    const std::vector<int> screens = table_screens();
    const int keys[] = {ALLEGRO_KEY_TAB,  ALLEGRO_KEY_ENTER,     ALLEGRO_KEY_ESCAPE, ALLEGRO_KEY_UP,   ALLEGRO_KEY_DOWN,
                        ALLEGRO_KEY_LEFT, ALLEGRO_KEY_RIGHT,     ALLEGRO_KEY_PGUP,   ALLEGRO_KEY_PGDN, ALLEGRO_KEY_HOME,
                        ALLEGRO_KEY_END,  ALLEGRO_KEY_BACKSPACE, ALLEGRO_KEY_DELETE};
    std::vector<std::string> recent;
    for (unsigned long i = 0; i < count && !HasFatalFailure(); i++) {
        std::string what;
        const int kind = pick(100);
        if (kind < 10) {
            const int s = screens[(size_t)pick((int)screens.size())];
            what = "open screen " + std::to_string(s);
            open_screen(s);
        } else if (kind < 22) {
            const int w = 200 + pick(1401), h = 200 + pick(1241);
            what = "resize to " + std::to_string(w) + "x" + std::to_string(h);
            resize(w, h);
        } else if (kind < 25) {
            what = "next theme";
            next_theme();
        } else if (kind < 50) {
            const int k = keys[pick((int)(sizeof keys / sizeof keys[0]))];
            const unsigned mods = pick(4) == 0 ? ALLEGRO_KEYMOD_SHIFT : (pick(6) == 0 ? ALLEGRO_KEYMOD_CTRL : 0);
            what = "key " + std::to_string(k) + " mods " + std::to_string(mods);
            press(k, k == ALLEGRO_KEY_TAB ? '\t' : (k == ALLEGRO_KEY_ENTER ? '\r' : 0), mods);
        } else if (kind < 58) {
            what = "typed text";
            type(kTyped);
        } else if (kind < 73) {
            const std::vector<int> ids = screen_widgets();
            if (ids.empty()) continue;
            const int id = ids[(size_t)pick((int)ids.size())];
            what = "click widget " + std::to_string(id) + " on screen " + std::to_string(app_.screen);
            click_widget(id);
        } else if (kind < 85) {
            const float x = (float)pick(app_.display_w), y = (float)pick(app_.display_h);
            what = "click at " + std::to_string((int)x) + "," + std::to_string((int)y);
            click_at(x, y);
            close_chooser();
        } else if (kind < 91) {
            const float x = (float)pick(app_.display_w), y = (float)pick(app_.display_h);
            what = "wheel at " + std::to_string((int)x) + "," + std::to_string((int)y);
            send(guitest::wheel_event(x, y, pick(2) ? 3 : -3, 0, app_.display));
        } else if (kind < 96) {
            const float x = (float)pick(app_.display_w), y = (float)pick(app_.display_h);
            const float to_x = (float)pick(app_.display_w), to_y = (float)pick(app_.display_h);
            what = "drag from " + std::to_string((int)x) + "," + std::to_string((int)y);
            send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
            send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
            frame();
            send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, to_x, to_y, 0, app_.display));
            send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, to_x, to_y, 1, app_.display));
        } else if (kind < 99) {
            what = "connection dropped";
            srv_.drop(ts::Target::everyone());
        } else {
            what = "signed out";
            sign_out_by_keys();
        }
        recent.push_back(std::to_string(i) + ": " + what);
        if (recent.size() > 20) recent.erase(recent.begin());
        for (int f = pick(3); f > 0; f--) {
            frame();
            expect_widgets_inside("after " + what);
        }
        if (HasFailure()) {
            for (const std::string &line : recent)
                printf("window events: %s\n", line.c_str());
            break;
        }
    }
}

}  // namespace
}  // namespace screenstest
