/* The settings screen: its controls down the frame's column under the
 * header, between the margins at any width; this device's
 * choices written at once and read back after a restart, while the
 * engine's switches without a client keep showing their source; theme
 * presses through every theme by name, the scroll and the typed profile
 * kept over each rebuild; against the protocol test server, the engine's
 * switches reaching the client (a box the client did not change shows the
 * stored state again), the saved profile and a picked avatar reaching the
 * peer, and a name being typed surviving a new conversation. Goldens of
 * the form at its top and scrolled to its end in two themes. */
#include "settings.h"

#include <allegro5/allegro_memfile.h>
#include <strings.h>

#include <algorithm>
#include <vector>

#include "attachments.h"
#include "backup.h"
#include "delacct.h"
#include "email.h"
#include "emoji_atlas.h"
#include "home_screen.h"
#include "password.h"
#include "quick_reactions.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";
constexpr char kSaveFailed[] = "Could not save the profile - try again.";

class SettingsTest : public SigninTest {
protected:
    Q_GUI_WINDOW *window() { return q_gui_get_window(app_.gui, app_.screen_window[SCREEN_SETTINGS]); }
    Q_GUI_WINDOW *header_window() { return q_gui_get_window(app_.gui, app_.header_window[SCREEN_SETTINGS]); }

    /* Opens the screen and draws it (from the screen shown, drawn first
     * as in the program). */
    void open_settings() {
        app_frame(&app_);
        settings_open(&app_);
        app_frame(&app_);
        ASSERT_NE(window(), nullptr);
    }

    /* Scrolls the card so that the widget is in view, then clicks it. */
    void press(int widget) {
        Q_GUI_WINDOW *win = window();
        ASSERT_NE(win, nullptr);
        Q_GUI_WIDGET *w = q_gui_get_widget(app_.gui, widget);
        ASSERT_NE(w, nullptr);
        win->scroll_y = std::clamp(w->y - 20.0f, 0.0f, std::max(0.0f, win->content_h - win->h));
        app_frame(&app_);
        click(widget);
        app_frame(&app_);
    }

    bool checked(int box) { return q_gui_checkbox_is_checked(app_.gui, box) != 0; }
    std::string button(int id) { return q_gui_button_get_label(app_.gui, id); }

    /* usera signed up in the window (the screen that follows is left to
     * the test: it opens the settings at once). */
    void sign_up() {
        start_on_server();
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_until([&] { return app_.signed_in == 1; }));
    }

    /* userb, made on the server, starts a direct chat with usera; the
     * window's client knows it once this returns. */
    void b_starts_chat(uint8_t first_byte) {
        make_account("userb");
        b_ = others_.back();
        ASSERT_EQ(kestrune_client_lookup_user(b_, "usera"), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b_, &rec) == 1; }, 10000));
        kestrune_member_entry member;
        kestrune_cs_lookup_to_member(&member, &rec);
        for (int i = 0; i < 16; i++)
            conv_[i] = (uint8_t)(first_byte + i);
        uint8_t key[32];
        memset(key, 0x3c, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(b_, conv_, key, &member, 1), 0);
        ASSERT_EQ(kestrune_client_set_dm_peer(b_, conv_, rec.user_id.b, rec.identity_key), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, conv_) >= 0; }, 30000));
    }

    kestrune_client *b_ = nullptr;
    uint8_t conv_[16];
};

/* At a wide and a narrow window every control lies under the header, between
 * the margins (text blocks reach the label padding beyond them), the
 * buttons one height; Enter in a profile field saves like its button (no
 * client: the button says the save failed). */
TEST_F(SettingsTest, ControlsStayInTheColumnAndEnterSaves) {
    for (const char *size : {"1280x900", "300x600"}) {
        SCOPED_TRACE(size);
        start({"--winsize", size});
        ASSERT_NO_FATAL_FAILURE(open_settings());
        const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
        const settings_state *st = settings_of(&app_);
        ASSERT_NE(window(), nullptr);
        const Q_GUI_WIDGET *back = q_gui_get_widget(app_.gui, st->settings_back_button);
        ASSERT_NE(back, nullptr);
        EXPECT_NEAR(back->x, m.margin, 0.5) << "\"< Back\" at the left";
        int seen = 0;
        for (Q_GUI_WINDOW *win : {header_window(), window()}) {
            ASSERT_NE(win, nullptr);
            for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
                const Q_GUI_WIDGET *w = (const Q_GUI_WIDGET *)n->item_ptr;
                if (!w->visible) continue;
                seen++;
                EXPECT_GE(w->x, m.margin - UI_FRAME_LABEL_PAD - 0.5f) << w->id;
                EXPECT_LE(w->x + w->w, m.display_w - m.margin + UI_FRAME_LABEL_PAD + 0.5f) << w->id;
                if (w->type == Q_GUI_TYPE_BUTTON) {
                    EXPECT_NEAR(w->h, m.button_h, 0.5) << w->id;
                }
                float x, y, ww, h;
                ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, w->id, &x, &y, &ww, &h));
                if (w->id != st->settings_back_button && w->id != st->settings_title) {
                    EXPECT_GE(y, m.header_h) << w->id;
                }
            }
        }
        EXPECT_GE(seen, 27);
        q_gui_set_focus(app_.gui, st->settings_status_field);
        key(ALLEGRO_KEY_ENTER);
        EXPECT_STREQ(app_.status_text, kSaveFailed);
        EXPECT_EQ(button(st->settings_save_button), "Save profile");
        app_shutdown(&app_);
        started_ = false;
    }
}

/* The check boxes stand one under another one spacing apart, as the
 * column's other blocks do: the empty band between two drawn boxes, and
 * between a group's heading and its first box, is the frame's spacing
 * (measured from the laid-out widgets, at the default size and a narrow
 * one). */
TEST_F(SettingsTest, CheckBoxesStandOneSpacingApart) {
    for (const char *size : {"860x620", "300x600"}) {
        SCOPED_TRACE(size);
        start({"--winsize", size});
        ASSERT_NO_FATAL_FAILURE(open_settings());
        const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
        const settings_state *st = settings_of(&app_);
        /* Each group: its heading, then its boxes top to bottom. */
        std::vector<std::vector<int>> groups = {{st->settings_privacy_label, st->settings_receipts_box,
                                                 st->settings_presence_box, st->settings_previews_box},
                                                {st->settings_notify_label}};
        for (const auto &group : st->settings_notify_boxes)
            for (int id : group)
                groups[1].push_back(id);
        for (const auto &group : groups) {
            float last_bottom = 0;
            for (size_t i = 0; i < group.size(); i++) {
                float x, y, w, h;
                ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, group[i], &x, &y, &w, &h));
                /* What is drawn of a box: the toolkit's square, centred in
                 * the widget's height; of a heading: its line. */
                const float ink = i == 0 ? h : std::min(app_.gui->style.checkbox_max_size, h);
                const float top = y + (h - ink) / 2;
                if (i > 0) {
                    EXPECT_NEAR(top - last_bottom, m.spacing, 0.5) << "before widget " << group[i];
                }
                last_bottom = top + ink;
            }
        }
        app_shutdown(&app_);
        started_ = false;
    }
}

/* Without a client, on a display too short for the card: the card is
 * H - 32 s high and scrolls. Presence, link previews, emoji style, quick
 * reaction and theme are written at once and read back after a restart;
 * the notification boxes start with mute clear and notify checked, and
 * receipts shows its source (checked) again after a click; a save cannot
 * happen and says so on its button, the typed name kept; each link leads
 * to its screen. */
TEST_F(SettingsTest, DeviceChoicesSurviveARestartAndEngineSwitchesNeedAClient) {
    start({"--winsize", "400x350"});
    ASSERT_NO_FATAL_FAILURE(open_settings());
    const float s = app_.ui_scale;
    Q_GUI_WINDOW *win = window();
    EXPECT_NEAR(win->y + win->h, 350, 0.01);
    EXPECT_NEAR(win->y, header_window()->h, 0.01) << "the form starts under the header";
    EXPECT_GT(win->content_h, win->h + 500 * s);
    app_.drag_target = DRAG_SETTINGS;
    drag_scroll_set(&app_, 1e6f);
    EXPECT_FLOAT_EQ(drag_scroll_get(&app_), win->content_h - win->h) << "a drag scrolls the card to its end";

    EXPECT_EQ(button(settings_of(&app_)->settings_emoji_button), "Emoji style: Kestrune");
    const std::string first_reaction = app_.quick_reaction;
    const unsigned first_theme = theme_get();
    press(settings_of(&app_)->settings_presence_box);
    press(settings_of(&app_)->settings_previews_box);
    press(settings_of(&app_)->settings_emoji_button);
    press(settings_of(&app_)->settings_reaction_button);
    EXPECT_EQ(app_.share_presence, 0);
    EXPECT_EQ(app_.link_previews, 0);
    EXPECT_EQ(app_.emoji_style, EMOJI_STYLE_NOTO);
    EXPECT_EQ(button(settings_of(&app_)->settings_emoji_button), "Emoji style: Noto");
    EXPECT_STREQ(app_.quick_reaction, reaction_next(first_reaction.c_str()));
    EXPECT_EQ(button(settings_of(&app_)->settings_reaction_button),
              std::string("Quick reaction: ") + reaction_label(app_.quick_reaction));
    EXPECT_FALSE(checked(settings_of(&app_)->settings_presence_box));
    EXPECT_FALSE(checked(settings_of(&app_)->settings_previews_box));

    EXPECT_FALSE(checked(settings_of(&app_)->settings_notify_boxes[0][1]));
    EXPECT_TRUE(checked(settings_of(&app_)->settings_notify_boxes[1][2]));
    press(settings_of(&app_)->settings_receipts_box);
    EXPECT_TRUE(checked(settings_of(&app_)->settings_receipts_box));

    q_gui_textarea_set_text(app_.gui, settings_of(&app_)->settings_name_field, "Alice");
    press(settings_of(&app_)->settings_save_button);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
    EXPECT_STREQ(app_.status_text, kSaveFailed);
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_EQ(button(settings_of(&app_)->settings_save_button), "Save profile");
    EXPECT_EQ(text_of(settings_of(&app_)->settings_name_field), "Alice");

    /* The links: each to its screen, the delete form's request forgotten
     * (a password change that waits keeps its own: the password test), the
     * backups screen told to come back here. */
    const struct {
        int *button;
        int screen;
    } links[] = {
        {&settings_of(&app_)->settings_chpass_button, SCREEN_CHPASS},
        {&settings_of(&app_)->settings_email_button, SCREEN_EMAIL},
        {&settings_of(&app_)->settings_backup_button, SCREEN_BACKUP},
        {&settings_of(&app_)->settings_devices_button, SCREEN_DEVICES},
        {&settings_of(&app_)->settings_delacct_button, SCREEN_DELACCT},
        {&settings_of(&app_)->settings_back_button, SCREEN_ROSTER},
    };
    for (const auto &l : links) {
        delacct_of(&app_)->delacct_request = 1;
        backup_of(&app_)->backup_from_settings = 0;
        press(*l.button);
        EXPECT_EQ(app_.screen, l.screen);
        EXPECT_EQ(delacct_of(&app_)->delacct_request, l.screen == SCREEN_DELACCT ? 0u : 1u);
        EXPECT_EQ(backup_of(&app_)->backup_from_settings, l.screen == SCREEN_BACKUP ? 1 : 0);
        settings_open(&app_);
        app_frame(&app_);
    }
    delacct_of(&app_)->delacct_request = 0;

    press(settings_of(&app_)->settings_theme_button);
    const unsigned second_theme = theme_get();
    EXPECT_NE(second_theme, first_theme);

    app_shutdown(&app_);
    started_ = false;
    theme_set(first_theme);
    start();
    EXPECT_EQ(app_.share_presence, 0);
    EXPECT_EQ(app_.link_previews, 0);
    EXPECT_EQ(app_.emoji_style, EMOJI_STYLE_NOTO);
    EXPECT_STREQ(app_.quick_reaction, reaction_next(first_reaction.c_str()));
    EXPECT_EQ(theme_get(), second_theme);
}

/* Scrolled to its end, the form slides under the header: "< Back" stays
 * where it was, and a click there goes home without ticking anything. */
TEST_F(SettingsTest, HeaderStaysInPlaceWhileTheFormScrolls) {
    start({"--winsize", "400x350"});
    ASSERT_NO_FATAL_FAILURE(open_settings());
    const settings_state *st = settings_of(&app_);
    float bx, by, bw, bh;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, st->settings_back_button, &bx, &by, &bw, &bh));
    for (float scroll : {120.0f, 1e6f}) {
        SCOPED_TRACE(scroll);
        settings_open(&app_);
        app_frame(&app_);
        ASSERT_EQ(app_.screen, SCREEN_SETTINGS);
        app_.drag_target = DRAG_SETTINGS;
        drag_scroll_set(&app_, scroll);
        app_frame(&app_);
        ASSERT_GT(window()->scroll_y, 0.0f);
        const int presence = app_.share_presence, previews = app_.link_previews;
        const int receipts = checked(st->settings_receipts_box);
        click_at(bx + bw / 2, by + bh / 2);
        EXPECT_EQ(app_.screen, SCREEN_ROSTER);
        EXPECT_EQ(app_.share_presence, presence);
        EXPECT_EQ(app_.link_previews, previews);
        EXPECT_EQ(checked(st->settings_receipts_box), receipts);
    }
}

/* The forms Settings links to keep their header too: each scrolled to its
 * end in a short window, a click where "< Back" stood still goes back to
 * Settings instead of landing on the form. */
TEST_F(SettingsTest, LinkedFormsKeepTheirHeaderWhileTheyScroll) {
    start({"--winsize", "300x240"});
    struct form {
        const char *name;
        void (*open)(int, void *);
        int screen;
        int (*back)(app_ctx *);
    };
    const form forms[] = {
        {"change password", settings_chpass_cb, SCREEN_CHPASS,
         [](app_ctx *a) { return chpass_of(a)->chpass_header.back; }},
        {"email", settings_email_cb, SCREEN_EMAIL, [](app_ctx *a) { return email_of(a)->email_header.back; }},
        {"backups", settings_backup_cb, SCREEN_BACKUP, [](app_ctx *a) { return backup_of(a)->backup_header.back; }},
        {"delete account", settings_delacct_cb, SCREEN_DELACCT, [](app_ctx *a) { return delacct_of(a)->header.back; }},
    };
    for (const form &f : forms) {
        SCOPED_TRACE(f.name);
        ASSERT_NO_FATAL_FAILURE(open_settings());
        f.open(-1, &app_);
        app_frame(&app_);
        ASSERT_EQ(app_.screen, f.screen);
        float bx, by, bw, bh;
        ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, f.back(&app_), &bx, &by, &bw, &bh));
        Q_GUI_WINDOW *win = q_gui_get_window(app_.gui, app_.screen_window[f.screen]);
        ASSERT_NE(win, nullptr);
        ASSERT_GT(win->content_h, win->h + bh) << "the form scrolls";
        win->scroll_y = win->content_h - win->h;
        app_frame(&app_);
        click_at(bx + bw / 2, by + bh / 2);
        EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
        app_.screen = SCREEN_SETTINGS;
    }
}

/* Where the header's title stands: the row of its font's baseline in the
 * window, found from its ink (the rows where the drawn title differs from
 * the header's ground, against the rows the same text inks when drawn from
 * row 0 on that ground). -1 when no title was drawn. */
int title_baseline(app_ctx *app, int title) {
    const Q_GUI_WIDGET *wg = q_gui_get_widget(app->gui, title);
    const char *text = q_gui_label_get_text(app->gui, title);
    float x, y, w, h;
    if (!wg || !wg->font || !text || !text[0] || !q_gui_widget_screen_rect(app->gui, title, &x, &y, &w, &h)) return -1;
    ALLEGRO_BITMAP *shot = al_get_backbuffer(app->display);
    const int left = (int)x, top = (int)y, width = (int)w, rows = (int)h;
    const unsigned ground = rgb_at(shot, left + 1, top + 1);
    auto first_inked = [&](ALLEGRO_BITMAP *b, int bx, int by) {
        for (int r = 0; r < rows; r++)
            for (int i = 0; i < width; i++)
                if (rgb_at(b, bx + i, by + r) != ground) return r;
        return -1;
    };
    const int shown = first_inked(shot, left, top);
    ALLEGRO_BITMAP *alone = al_create_bitmap(width, rows);
    ALLEGRO_BITMAP *was = al_get_target_bitmap();
    al_set_target_bitmap(alone);
    al_clear_to_color(al_map_rgb(ground >> 16, (ground >> 8) & 0xFF, ground & 0xFF));
    q_gui_draw_text(wg->font, wg->theme.text_normal, 0, 0, 0, text);
    const int from_top = first_inked(alone, 0, 0);
    al_set_target_bitmap(was);
    al_destroy_bitmap(alone);
    if (shown < 0 || from_top < 0) return -1;
    return top + shown - from_top + al_get_font_ascent(wg->font);
}

/* One header on every screen: Settings and the forms it links to, whose
 * titles reach above the capitals or below the line by different amounts,
 * all stand their title on one baseline. */
TEST_F(SettingsTest, LinkedFormsTitlesShareTheHeadersBaseline) {
    start({"--winsize", "640x480"});
    ASSERT_NO_FATAL_FAILURE(open_settings());
    const int settings = title_baseline(&app_, settings_of(&app_)->header.title);
    ASSERT_GT(settings, 0);
    const struct {
        void (*open)(int, void *);
        int (*title)(app_ctx *);
    } forms[] = {
        {settings_chpass_cb, [](app_ctx *a) { return chpass_of(a)->chpass_header.title; }},
        {settings_email_cb, [](app_ctx *a) { return email_of(a)->email_header.title; }},
        {settings_backup_cb, [](app_ctx *a) { return backup_of(a)->backup_header.title; }},
    };
    for (const auto &f : forms) {
        ASSERT_NO_FATAL_FAILURE(open_settings());
        f.open(-1, &app_);
        app_frame(&app_);
        SCOPED_TRACE(q_gui_label_get_text(app_.gui, f.title(&app_)));
        EXPECT_EQ(title_baseline(&app_, f.title(&app_)), settings);
    }
}

/* Seven theme presses go through the seven themes in the case-folded
 * order of their names and come back to the first; after each rebuild the
 * card is at the same scroll position and the fields hold what was typed.
 * Goldens at the top and at the end in the first two themes. */
TEST_F(SettingsTest, ThemePressesCycleByNameKeepTheScrollAndTheTyping) {
    start({"--winsize", "640x720"});
    ASSERT_NO_FATAL_FAILURE(open_settings());
    std::vector<std::string> names;
    for (unsigned t = 0; t < THEME_COUNT; t++)
        names.push_back(theme_name(t));
    std::sort(names.begin(), names.end(),
              [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    const std::string start_name = theme_name(theme_get());
    const size_t start_at = (size_t)(std::find(names.begin(), names.end(), start_name) - names.begin());
    ASSERT_LT(start_at, names.size());

    q_gui_textarea_set_text(app_.gui, settings_of(&app_)->settings_name_field, "Alice Example");
    q_gui_textarea_set_text(app_.gui, settings_of(&app_)->settings_status_field, "Out walking");
    for (int press_no = 0; press_no <= THEME_COUNT; press_no++) {
        const std::string name = theme_name(theme_get());
        EXPECT_EQ(name, names[(start_at + (size_t)press_no) % names.size()]) << "press " << press_no;
        EXPECT_EQ(button(settings_of(&app_)->settings_theme_button), "Theme: " + name);
        EXPECT_EQ(text_of(settings_of(&app_)->settings_name_field), "Alice Example");
        EXPECT_EQ(text_of(settings_of(&app_)->settings_status_field), "Out walking");
        if (press_no < 2) {
            const std::string tag = "theme" + std::to_string(theme_get());
            window()->scroll_y = 0;
            send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, 2, 0, app_.display));
            app_frame(&app_);
            ALLEGRO_BITMAP *top = capture();
            ASSERT_NE(top, nullptr);
            expect_screen_golden(top, "settings_top_" + tag);
            al_destroy_bitmap(top);
            window()->scroll_y = window()->content_h;
            app_frame(&app_);
            ALLEGRO_BITMAP *end = capture();
            ASSERT_NE(end, nullptr);
            expect_screen_golden(end, "settings_scrolled_" + tag);
            al_destroy_bitmap(end);
        }
        if (press_no == THEME_COUNT) break;
        const int old_window = app_.screen_window[SCREEN_SETTINGS];
        press(settings_of(&app_)->settings_theme_button);
        const float kept = window_scroll_y(app_.gui, old_window);
        ASSERT_GT(kept, 0.0f);
        /* The press ran the rebuild: a new window at the old scroll. */
        EXPECT_EQ(app_.gui_rebuild, 0);
        app_frame(&app_);
        EXPECT_FLOAT_EQ(window()->scroll_y, kept) << "press " << press_no;
    }
}

/* The engine's switches reach the client: receipts off and the six
 * notification defaults each flipped (the unread cache marked for a
 * rebuild); a box changed in the toolkit alone shows the stored state
 * again on the next frame. */
TEST_F(SettingsTest, EngineSwitchesReachTheClientAndShowWhatItStores) {
    ASSERT_NO_FATAL_FAILURE(sign_up());
    ASSERT_NO_FATAL_FAILURE(open_settings());
    kestrune_client *c = app_.client;
    ASSERT_EQ(kestrune_client_get_send_receipts(c), 1);
    EXPECT_TRUE(checked(settings_of(&app_)->settings_receipts_box));
    press(settings_of(&app_)->settings_receipts_box);
    EXPECT_EQ(kestrune_client_get_send_receipts(c), 0);
    EXPECT_FALSE(checked(settings_of(&app_)->settings_receipts_box));
    q_gui_checkbox_set_checked(app_.gui, settings_of(&app_)->settings_receipts_box, 1);
    app_frame(&app_);
    EXPECT_FALSE(checked(settings_of(&app_)->settings_receipts_box)) << "the box shows the stored option";

    for (int group = 0; group < 2; group++)
        for (int kind = 0; kind < 3; kind++) {
            const int before = kestrune_client_notify_default(c, group, kind);
            EXPECT_EQ(checked(settings_of(&app_)->settings_notify_boxes[group][kind]), before == 1);
            unread_cache_refresh(&app_);
            ASSERT_EQ(app_.unread_dirty, 0);
            Q_GUI_WINDOW *win = window();
            Q_GUI_WIDGET *w = q_gui_get_widget(app_.gui, settings_of(&app_)->settings_notify_boxes[group][kind]);
            win->scroll_y = std::clamp(w->y - 20.0f, 0.0f, std::max(0.0f, win->content_h - win->h));
            app_frame(&app_);
            click(settings_of(&app_)->settings_notify_boxes[group][kind]);
            EXPECT_EQ(app_.unread_dirty, 1) << group << kind;
            EXPECT_EQ(kestrune_client_notify_default(c, group, kind), before == 1 ? 0 : 1) << group << kind;
            app_frame(&app_);
            EXPECT_EQ(checked(settings_of(&app_)->settings_notify_boxes[group][kind]), before != 1);
        }
}

/* Save profile: "Profile saved." on the status line under the profile's
 * buttons, the screen kept, and the peer sees the name; an avatar picked
 * from a 1000 x 500 PNG reaches the peer as 256 x 128, its upload told on
 * the same line while the button keeps its label. */
TEST_F(SettingsTest, SavedProfileAndPickedAvatarReachThePeer) {
    ASSERT_NO_FATAL_FAILURE(sign_up());
    ASSERT_NO_FATAL_FAILURE(b_starts_chat(0x50));
    ASSERT_NO_FATAL_FAILURE(open_settings());
    EXPECT_EQ(text_of(settings_of(&app_)->settings_name_field), "usera") << "a new account's name is its user name";
    q_gui_textarea_set_text(app_.gui, settings_of(&app_)->settings_name_field, "");
    focus(settings_of(&app_)->settings_name_field);
    type("Alice Example");
    q_gui_textarea_set_text(app_.gui, settings_of(&app_)->settings_status_field, "Out walking");
    press(settings_of(&app_)->settings_save_button);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
    EXPECT_STREQ(app_.status_text, "Profile saved.");
    EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
    /* A notice: the line shows it a moment under the buttons, then it fades. */
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "Profile saved.");
    const settings_state *st = settings_of(&app_);
    EXPECT_STREQ(q_gui_label_get_text(app_.gui, st->settings_line_label), "Profile saved.");
    const Q_GUI_WIDGET *line = q_gui_get_widget(app_.gui, st->settings_line_label);
    const Q_GUI_WIDGET *save = q_gui_get_widget(app_.gui, st->settings_save_button);
    const Q_GUI_WIDGET *privacy = q_gui_get_widget(app_.gui, st->settings_privacy_label);
    EXPECT_GT(line->y, save->y + save->h);
    EXPECT_LT(line->y + line->h, privacy->y);
    q_gui_clock_pin(kTestNow + STATUS_NOTICE_SECONDS + 1);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "");
    q_gui_clock_pin(kTestNow);
    char name[65] = "", about[129] = "";
    EXPECT_TRUE(pump_until([&] {
        return kestrune_client_conv_peer_profile(b_, conv_, name, sizeof name, about, sizeof about) >= 0 &&
               !strcmp(name, "Alice Example");
    })) << name;
    EXPECT_STREQ(about, "Out walking");

    ASSERT_NO_FATAL_FAILURE(open_settings());
    EXPECT_EQ(text_of(settings_of(&app_)->settings_name_field), "Alice Example");
    EXPECT_EQ(button(settings_of(&app_)->settings_avatar_button), "Set avatar…");
    testsupport::TempDir files;
    const std::string photo = files.file("wide.png");
    ASSERT_TRUE(testsupport::write_file(photo, encode_image(1000, 500, ".png", 200, 90, 30)));
    set_avatar_cb(&app_, photo.c_str());
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "Uploading avatar…");
    ASSERT_TRUE(pump_until([&] { return !avatar_upload_running(&app_); }, 30000));
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "Avatar updated");
    EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
    EXPECT_EQ(button(settings_of(&app_)->settings_avatar_button), "Set avatar…");

    media_desc d;
    ASSERT_TRUE(pump_until([&] { return kestrune_client_get_peer_avatar_desc(b_, conv_, &d) == 1; }, 30000));
    ASSERT_EQ(kestrune_client_fetch_attachment(b_, &d), 0);
    int done = 0, ok = 0;
    ASSERT_TRUE(pump_until([&] { return kestrune_client_transfer_status(b_, nullptr, &done, &ok) == 0 && done; }));
    ASSERT_EQ(ok, 1);
    uint8_t *data = nullptr;
    size_t len = 0;
    ASSERT_EQ(kestrune_client_take_fetched_data(b_, &data, &len), 1);
    ALLEGRO_FILE *f = al_open_memfile(data, (int64_t)len, "r");
    ASSERT_NE(f, nullptr);
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *got = al_load_bitmap_f(f, ".png");
    al_fclose(f);
    free(data);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(al_get_bitmap_width(got), 256);
    EXPECT_EQ(al_get_bitmap_height(got), 128);
    al_destroy_bitmap(got);
}

/* A name being typed when someone starts a conversation with the user is
 * kept, while the untouched status field follows the stored profile;
 * opened afresh, both fields show what is stored. */
TEST_F(SettingsTest, ANameBeingTypedSurvivesANewConversation) {
    ASSERT_NO_FATAL_FAILURE(sign_up());
    ASSERT_EQ(kestrune_client_save_profile(app_.client, "Alice", "Walking"), 0);
    ASSERT_NO_FATAL_FAILURE(open_settings());
    EXPECT_EQ(text_of(settings_of(&app_)->settings_name_field), "Alice");
    EXPECT_EQ(text_of(settings_of(&app_)->settings_status_field), "Walking");
    focus(settings_of(&app_)->settings_name_field);
    type(" Smith");
    ASSERT_EQ(text_of(settings_of(&app_)->settings_name_field), "Alice Smith");

    ASSERT_EQ(kestrune_client_save_profile(app_.client, "Alice", "Busy"), 0);
    const uint32_t generation = app_.conv_generation_seen;
    ASSERT_NO_FATAL_FAILURE(b_starts_chat(0x60));
    ASSERT_TRUE(pump_until([&] { return app_.conv_generation_seen != generation; }));
    app_frame(&app_);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
    EXPECT_EQ(text_of(settings_of(&app_)->settings_name_field), "Alice Smith") << "the typing was undone";
    EXPECT_EQ(text_of(settings_of(&app_)->settings_status_field), "Busy");

    press(settings_of(&app_)->settings_back_button);
    ASSERT_EQ(app_.screen, SCREEN_ROSTER);
    ASSERT_NO_FATAL_FAILURE(open_settings());
    EXPECT_EQ(text_of(settings_of(&app_)->settings_name_field), "Alice");
    EXPECT_EQ(text_of(settings_of(&app_)->settings_status_field), "Busy");
}

}  // namespace
}  // namespace screenstest
