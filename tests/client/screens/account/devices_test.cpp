/* The devices screen against the protocol test server, with three devices
 * of one account (A1 the first, the window as A2 or A1, headless clients for
 * the others): a device that signs in elsewhere is announced on the window
 * at once with Revoke at hand, and is marked new on the list until the
 * screen showed it; the rows name each device by the name it gave itself
 * (its host name, or one the user gave, typed here for this device), mark
 * the primary device and this device, say when each was added and last
 * seen, offer Revoke on the others only, and stop above a short window's
 * bottom; Revoke asks first (Cancel leaves the device), a revoke reaches the
 * server, shows its message and fetches the list again, and the revoked
 * device is told it was removed by the account; a forced refusal shows its
 * text; no Revoke acts while one is outstanding; the screen's look-up of
 * its own account waits while a chat start uses the shared look-up slot,
 * so the chat start keeps its answer, and a chat start waits while the
 * screen's look-up is out; a revoke answered while another screen shows is
 * taken there, and the next revoke shows its own answer. Golden of the
 * list. */
#include "devices.h"

#include <allegro5/allegro_primitives.h>

#include "home_screen.h"
#include "q_common.h"
#include "screen_table.h"
#include "settings.h"
#include "signin_support.h"
#include "theme.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";
/* The look-up and the revoke requests. */
constexpr uint8_t kFrameLookup = 6, kFrameRevoke = 42;

class DevicesTest : public SigninTest {
protected:
    /* Another device of an existing account: a headless client with files
     * of its own, signed in. */
    kestrune_client *add_device(const std::string &user, const std::string &tag) {
        kestrune_client *c = start_headless(user, false, user + "-" + tag, kPassword);
        return headless_signed_in(c) ? c : nullptr;
    }
    static uint32_t status_of(kestrune_client *c) {
        kestrune_client_status st;
        kestrune_client_get_status(c, &st);
        return st.code;
    }

    /* The window signed in as user (create: signing the account up). */
    void sign_in(const std::string &user, bool create) {
        start_on_server();
        submit(user, kPassword, create);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 30000)) << app_.screen << " " << app_.status_text;
    }

    /* The settings screen's link, then frames until the list holds n rows. */
    void open_devices(size_t n) {
        settings_devices_cb(-1, &app_);
        ASSERT_EQ(app_.screen, SCREEN_DEVICES);
        ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_loaded && rows().size() == n; }))
            << devices_of(&app_)->devices_loaded << " " << rows().size();
    }

    std::vector<devices_row> rows() {
        uint8_t own[32];
        const bool known = kestrune_client_get_own_device_keys(app_.client, own, nullptr) == 0;
        devices_row out[DEVICES_ROWS_MAX];
        const int n = devices_rows(&app_, known ? own : nullptr, devices_list_top(&app_), out, DEVICES_ROWS_MAX);
        return std::vector<devices_row>(out, out + n);
    }
    static std::string second(const devices_row &r) { return r.second ? r.second : "-"; }

    /* A click at (x, y), then a frame. */
    void click_at(float x, float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }
    /* Revoke on the row: the question it asks, then its answer (yes:
     * "Revoke", else Cancel). */
    void click_revoke(const devices_row &r, bool yes = true) {
        const float s = app_.ui_scale;
        click_at(r.revoke_x + 50 * s, r.revoke_y + 20 * s);
        ASSERT_EQ(app_.back_ask, BACK_ASK_CONFIRM) << "Revoke asks first";
        EXPECT_EQ(std::string(app_.question.title), "Revoke " + std::string(r.name) + "?");
        EXPECT_STREQ(app_.question.explanation, "It is signed out and cannot sign in again.");
        answer(yes ? 1 : 0);
    }
    /* Clicks a button of the open question: 0 the first (a screen's
     * Cancel or "OK"), 1 the second (its action). */
    void answer(int button) {
        ui_rect b[2];
        ASSERT_EQ(back_ask_buttons(&app_, b), 1);
        click_at(b[button].x + b[button].w / 2, b[button].y + b[button].h / 2);
    }
    bool notice_open() const {
        return app_.back_ask == BACK_ASK_CONFIRM &&
               strncmp(app_.question.title, "New device signed in: ", strlen("New device signed in: ")) == 0;
    }
    /* Waits for the next new-device notice and says OK to it. */
    void dismiss_notice() {
        ASSERT_TRUE(pump_until([&] { return notice_open(); })) << "no notice of the new device";
        EXPECT_STREQ(app_.question.cancel, "OK");
        answer(0);
        EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    }
    void frames(int n) {
        for (int i = 0; i < n; i++)
            app_frame(&app_);
    }

    /* Names every device for the list: the window's by typing in its field,
     * the others through their clients; waits until the server holds all
     * three. */
    void name_devices(kestrune_client *first, kestrune_client *third, const std::string &user) {
        const std::vector<ts::Bytes> before = srv_.account(user).name_boxes;
        if (first) {
            ASSERT_EQ(kestrune_client_set_device_name(first, "Desk"), 0);
        }
        if (third) {
            ASSERT_EQ(kestrune_client_set_device_name(third, "Phone"), 0);
        }
        settings_devices_cb(-1, &app_);
        ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_loaded != 0; }));
        frames(2);
        const int field = devices_of(&app_)->devices_name_field;
        focus(field);
        q_gui_textarea_set_text(app_.gui, field, "");
        type("Laptop");
        key(ALLEGRO_KEY_ENTER, '\r');
        app_frame(&app_);
        EXPECT_STREQ(devices_of(&app_)->devices_name_note, "Name saved.");
        ASSERT_TRUE(srv_.wait_for(
            [&] {
                const std::vector<ts::Bytes> now = srv_.account(user).name_boxes;
                size_t changed = 0;
                for (size_t i = 0; i < now.size() && i < before.size(); i++)
                    changed += now[i] != before[i];
                return changed == (first ? 1u : 0u) + (third ? 1u : 0u) + 1u;
            },
            10000));
    }
};

TEST(DevicesResultText, EachResultHasItsMessage) {
    const struct {
        int result;
        const char *text;
    } rows[] = {
        {DEVICES_RESULT_NONE, nullptr},
        {DEVICES_RESULT_REVOKED, "Device revoked."},
        {DEVICES_RESULT_NO_SUCH, "No such device (already revoked?)."},
        {DEVICES_RESULT_REFUSED, "That device cannot be revoked."},
        {3, nullptr},
        {255, nullptr},
    };
    for (const auto &row : rows) {
        const char *got = devices_result_text(row.result);
        EXPECT_STREQ(got ? got : "(none)", row.text ? row.text : "(none)") << row.result;
    }
}

/* The window as the second of three devices: the third's sign-in is
 * announced at once; the first row is "primary", the window's own "this
 * device", each named as it named itself or was named, the third marked
 * new until the list was shown; only the third offers Revoke, which asks:
 * Cancel sends nothing, Revoke reaches the server, which refuses that
 * device from then on, the list is fetched again without it, and the
 * revoked device is told that its account removed it. */
TEST_F(DevicesTest, SecondDeviceRevokesTheThird) {
    make_account("dora");
    ASSERT_NO_FATAL_FAILURE(sign_in("dora", false));
    kestrune_client *a1 = others_.at(0);
    kestrune_client *a3 = add_device("dora", "a3");
    ASSERT_NE(a3, nullptr);
    ASSERT_EQ(srv_.account("dora").device_keys.size(), 3u);
    ASSERT_NO_FATAL_FAILURE(dismiss_notice());

    ASSERT_NO_FATAL_FAILURE(open_devices(3));
    std::vector<devices_row> r = rows();
    EXPECT_EQ(second(r[0]), "primary");
    EXPECT_EQ(second(r[1]), "this device");
    EXPECT_EQ(second(r[2]), "-");
    EXPECT_EQ((std::vector<int>{r[0].is_new, r[1].is_new, r[2].is_new}), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(std::string(r[2].detail).rfind("New · added ", 0), 0u) << r[2].detail;
    EXPECT_NE(std::string(r[0].detail).find("online now"), std::string::npos) << r[0].detail;
    EXPECT_EQ(std::string(r[1].detail).find("online"), std::string::npos) << "this device: " << r[1].detail;
    EXPECT_EQ((std::vector<int>{r[0].revoke, r[1].revoke, r[2].revoke}), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(devices_of(&app_)->devices_result, DEVICES_RESULT_NONE);
    /* Shown once, the third is new no more; each device by its name. */
    ASSERT_NO_FATAL_FAILURE(name_devices(a1, a3, "dora"));
    /* The list shown may have come before the third's name reached the
     * server (another client sends it): asked again now that it holds all. */
    devices_refresh_cb(-1, &app_);
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_loaded && rows().size() == 3; }));
    r = rows();
    EXPECT_EQ((std::vector<std::string>{r[0].name, r[1].name, r[2].name}),
              (std::vector<std::string>{"Desk", "Laptop", "Phone"}));
    EXPECT_EQ(r[2].is_new, 0);

    /* Cancel first: nothing goes. */
    const size_t lookups = srv_.received_count(kFrameLookup);
    ASSERT_NO_FATAL_FAILURE(click_revoke(rows()[2], false));
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE);
    frames(10);
    EXPECT_EQ(srv_.received_count(kFrameRevoke), 0u);
    EXPECT_EQ(devices_of(&app_)->devices_revoke_request, 0u);

    ASSERT_NO_FATAL_FAILURE(click_revoke(rows()[2]));
    EXPECT_NE(devices_of(&app_)->devices_revoke_request, 0u);
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_result == DEVICES_RESULT_REVOKED; }));
    EXPECT_STREQ(devices_result_text(devices_of(&app_)->devices_result), "Device revoked.");
    EXPECT_EQ(srv_.account("dora").revoked, (std::vector<bool>{false, false, true}));
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_loaded && rows().size() == 2; }));
    EXPECT_GT(srv_.received_count(kFrameLookup), lookups) << "the list is fetched again";
    r = rows();
    EXPECT_EQ(second(r[0]), "primary");
    EXPECT_EQ(second(r[1]), "this device");
    /* The revoked device is refused at the server: it does not sign in
     * again, and says who removed it. */
    EXPECT_TRUE(srv_.wait_for([&] { return status_of(a3) == KC_STATUS_FATAL; }, 10000));
    kestrune_client_status st;
    kestrune_client_get_status(a3, &st);
    EXPECT_STREQ(st.text,
                 "This device was removed from your account on another device. To use it again, remove its old data "
                 "below and sign in as a new device.");
    EXPECT_EQ(st.device_removed, 1);
    for (const ts::ConnInfo &c : srv_.connections())
        EXPECT_FALSE(c.signed_in && c.device_key == srv_.account("dora").device_keys[2]);

    /* Back returns to the settings screen. */
    app_back(&app_);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
}

/* The window is the device another one removes: back on the card its
 * password is gone (it would only fail again), the card says what to do
 * next and offers it: its old data removed, a sign-in adds it again as a
 * new device. Before, the password stayed and "Log in" failed again and
 * again with no way on. */
TEST_F(DevicesTest, ARemovedDeviceIsToldWhatToDoNext) {
    make_account("rex");
    kestrune_client *a1 = others_.at(0);
    ASSERT_NO_FATAL_FAILURE(sign_in("rex", false));
    const std::string dir = app_.account_dir;
    uint8_t dh[32], sign[32];
    ASSERT_EQ(kestrune_client_get_own_device_keys(app_.client, dh, sign), 0);
    ASSERT_EQ(kestrune_client_revoke_device(a1, dh, sign), 0);
    ASSERT_TRUE(pump_to_screen(SCREEN_LOGIN));
    EXPECT_EQ(std::string(app_.status_text).rfind("This device was removed from your account", 0), 0u)
        << app_.status_text;
    EXPECT_NE(std::string(app_.status_text).find("sign in as a new device."), std::string::npos);
    frames(2);
    const login_card &card = signin_of(&app_)->login;
    EXPECT_EQ(text_of(card.pass), "");
    EXPECT_STREQ(text_line_str(&app_.login_pass), "");
    ASSERT_TRUE(q_gui_get_widget(app_.gui, card.remove_data)->visible);
    click(card.remove_data);
    app_frame(&app_);
    ASSERT_EQ(app_.back_ask, BACK_ASK_CONFIRM);
    EXPECT_STREQ(app_.question.title, "Remove rex's data from this device?");
    answer(1);
    EXPECT_STREQ(app_.status_text, "Its old data was removed from this device. Sign in again to add this device anew.");
    /* And so it does: a new device of the account. */
    q_gui_textarea_set_text(app_.gui, card.pass, kPassword);
    click(card.submit);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 30000)) << app_.status_text;
    EXPECT_EQ(srv_.account("rex").device_keys.size(), 3u);
    (void)dir;
}

/* A device signs in elsewhere while the window shows the home list: the
 * window tells at once, with the new device's name and when it was added,
 * and its "Revoke…" asks before it revokes: the device is gone from the
 * server and the account's list. */
TEST_F(DevicesTest, ANewDeviceIsAnnouncedAndRevokedFromTheNotice) {
    ASSERT_NO_FATAL_FAILURE(sign_in("ivy", true));
    ASSERT_EQ(app_.screen, SCREEN_ROSTER);
    frames(20);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE) << "the window's own first sign-in announces nothing";
    kestrune_client *intruder = add_device("ivy", "elsewhere");
    ASSERT_NE(intruder, nullptr);
    ASSERT_TRUE(pump_until([&] { return notice_open(); }));
    char host[64] = "";
    const ts::AccountInfo a = srv_.account("ivy");
    ASSERT_EQ(a.device_keys.size(), 2u);
    kestrune_device_entry d;
    memset(&d, 0, sizeof d);
    memcpy(d.device_key, a.device_keys[1].data(), 32);
    d.added = a.added[1];
    /* The new device named itself after its host and the start of its
     * key: "Revoke vm?" would not say which of two "vm" it is. */
    char raw[256] = "";
    if (get_computer_name(raw, sizeof raw)) screen_copy_cut(host, sizeof host, raw);
    const size_t at = strlen(host);
    snprintf(host + at, sizeof host - at, " (%02x%02x)", d.device_key[0], d.device_key[1]);
    screen_copy_cut(d.name, sizeof d.name, host);
    char expected[APP_QUESTION_TEXT_SIZE];
    devices_notice_text(&d, 0, expected, sizeof expected);
    EXPECT_STREQ(app_.question.title, expected);
    EXPECT_STREQ(app_.question.action, "Revoke…");
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);

    ASSERT_NO_FATAL_FAILURE(answer(1));
    ASSERT_EQ(app_.back_ask, BACK_ASK_CONFIRM);
    EXPECT_EQ(std::string(app_.question.title), "Revoke " + std::string(host) + "?");
    EXPECT_EQ(srv_.received_count(kFrameRevoke), 0u) << "Revoke… asks before it revokes";
    ASSERT_NO_FATAL_FAILURE(answer(1));
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("ivy").revoked == std::vector<bool>{false, true}; }, 10000));
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_revoke_request == 0; }));
    EXPECT_STREQ(app_.status_text, "Device revoked.");
    EXPECT_TRUE(srv_.wait_for([&] { return status_of(intruder) == KC_STATUS_FATAL; }, 10000));
    ASSERT_NO_FATAL_FAILURE(open_devices(1));
}

/* The window as the primary device: "primary, this device" and Revoke on
 * both others. While a revoke is outstanding no Revoke acts; the server's
 * refusal shows its text, nothing is revoked, and the list comes again. */
TEST_F(DevicesTest, PrimaryDeviceRefusedRevokeAndOneAtATime) {
    ASSERT_NO_FATAL_FAILURE(sign_in("erin", true));
    ASSERT_NE(add_device("erin", "a2"), nullptr);
    ASSERT_NO_FATAL_FAILURE(dismiss_notice());
    ASSERT_NE(add_device("erin", "a3"), nullptr);
    ASSERT_NO_FATAL_FAILURE(dismiss_notice());
    ASSERT_NO_FATAL_FAILURE(open_devices(3));
    std::vector<devices_row> r = rows();
    EXPECT_EQ(second(r[0]), "primary, this device");
    EXPECT_EQ((std::vector<int>{r[0].revoke, r[1].revoke, r[2].revoke}), (std::vector<int>{0, 1, 1}));

    srv_.force_status(kFrameRevoke, DEVICES_RESULT_NO_SUCH);
    srv_.hold_replies(kFrameRevoke);
    ASSERT_NO_FATAL_FAILURE(click_revoke(r[1]));
    ASSERT_NE(devices_of(&app_)->devices_revoke_request, 0u);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kFrameRevoke) == 1; }, 10000));
    const float s = app_.ui_scale;
    click_at(r[2].revoke_x + 50 * s, r[2].revoke_y + 20 * s);
    click_at(r[1].revoke_x + 50 * s, r[1].revoke_y + 20 * s);
    EXPECT_EQ(app_.back_ask, BACK_ASK_NONE) << "no Revoke while one is outstanding";
    frames(20);
    EXPECT_EQ(srv_.received_count(kFrameRevoke), 1u) << "no Revoke while one is outstanding";

    srv_.release_replies(kFrameRevoke);
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_result == DEVICES_RESULT_NO_SUCH; }));
    EXPECT_EQ(devices_of(&app_)->devices_revoke_request, 0u);
    EXPECT_EQ(srv_.account("erin").revoked, (std::vector<bool>{false, false, false}));
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_loaded && rows().size() == 3; }));
    /* The message pushes the rows down by a line. */
    const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
    EXPECT_FLOAT_EQ(devices_list_top(&app_), devices_content_top(&app_) + m.line_h + m.spacing);

    /* Refresh fetches the list again; opening the screen anew forgets the
     * message. */
    const size_t lookups = srv_.received_count(kFrameLookup);
    click(devices_of(&app_)->devices_refresh_button);
    EXPECT_EQ(devices_of(&app_)->devices_loaded, 0);
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_loaded == 1; }));
    EXPECT_GT(srv_.received_count(kFrameLookup), lookups);
    click(devices_of(&app_)->devices_back_button);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
    ASSERT_NO_FATAL_FAILURE(open_devices(3));
    EXPECT_EQ(devices_of(&app_)->devices_result, DEVICES_RESULT_NONE);
}

/* A revoke left for the settings screen before its answer: the answer is
 * taken there, and after the screen is opened again the next revoke shows
 * its own answer, not the first one's. */
TEST_F(DevicesTest, AnswerTakenOnAnotherScreen) {
    ASSERT_NO_FATAL_FAILURE(sign_in("gwen", true));
    ASSERT_NE(add_device("gwen", "a2"), nullptr);
    ASSERT_NO_FATAL_FAILURE(dismiss_notice());
    ASSERT_NE(add_device("gwen", "a3"), nullptr);
    ASSERT_NO_FATAL_FAILURE(dismiss_notice());
    ASSERT_NO_FATAL_FAILURE(open_devices(3));
    srv_.force_status(kFrameRevoke, DEVICES_RESULT_REFUSED);
    srv_.hold_replies(kFrameRevoke);
    ASSERT_NO_FATAL_FAILURE(click_revoke(rows()[1]));
    ASSERT_NE(devices_of(&app_)->devices_revoke_request, 0u);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kFrameRevoke) == 1; }, 10000));
    app_back(&app_);
    ASSERT_EQ(app_.screen, SCREEN_SETTINGS);
    srv_.release_replies(kFrameRevoke);
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_revoke_request == 0; }));
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
    EXPECT_EQ(devices_of(&app_)->devices_result, DEVICES_RESULT_REFUSED);
    EXPECT_EQ(srv_.account("gwen").revoked, (std::vector<bool>{false, false, false}));

    ASSERT_NO_FATAL_FAILURE(open_devices(3));
    EXPECT_EQ(devices_of(&app_)->devices_result, DEVICES_RESULT_NONE);
    ASSERT_NO_FATAL_FAILURE(click_revoke(rows()[2]));
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_result != DEVICES_RESULT_NONE; }));
    EXPECT_EQ(devices_of(&app_)->devices_result, DEVICES_RESULT_REVOKED);
    EXPECT_EQ(srv_.account("gwen").revoked, (std::vector<bool>{false, false, true}));
}

/* A short window: rows that would cross its bottom are not drawn, and a
 * click where the cut row's Revoke would stand sends nothing. Golden of a
 * list that fits, the times (which follow the server's clock) painted
 * over. */
TEST_F(DevicesTest, RowsStopAtTheBottomAndGolden) {
    ASSERT_NO_FATAL_FAILURE(sign_in("finn", true));
    kestrune_client *a2 = add_device("finn", "a2");
    ASSERT_NE(a2, nullptr);
    ASSERT_NO_FATAL_FAILURE(dismiss_notice());
    kestrune_client *a3 = add_device("finn", "a3");
    ASSERT_NE(a3, nullptr);
    ASSERT_NO_FATAL_FAILURE(dismiss_notice());
    /* The window is the primary here: "Laptop" is the first row. */
    ASSERT_NO_FATAL_FAILURE(name_devices(a2, a3, "finn"));
    ASSERT_NO_FATAL_FAILURE(open_devices(3));
    devices_refresh_cb(-1, &app_); /* the new marks seen: the list as it stays */
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_loaded && rows().size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{rows()[0].name, rows()[1].name, rows()[2].name}),
              (std::vector<std::string>{"Laptop", "Desk", "Phone"}));

    q_gui_set_focus(app_.gui, -1); /* no caret in the name's field */
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
    frames(2);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
    al_set_target_bitmap(shot);
    const float s = app_.ui_scale, lh = screen_line_height(&app_), x0 = 16 * s;
    for (const devices_row &r : rows()) {
        const float y = r.y + 8 + lh;
        al_draw_filled_rectangle(x0 + 12, y, r.revoke_x - 4, r.y + r.h - 2, theme_al_color(theme_slot::panel));
    }
    al_restore_state(&state);
    expect_screen_golden(shot, "devices");
    al_destroy_bitmap(shot);

    /* Only two rows' room: the third is cut, its Revoke takes no click. */
    const std::vector<devices_row> full = rows();
    al_resize_display(app_.display, app_.display_w, (int)(full[2].y + full[2].h - 10));
    al_acknowledge_resize(app_.display);
    app_.display_h = al_get_display_height(app_.display);
    app_relayout(&app_);
    frames(2);
    ASSERT_EQ(rows().size(), 2u) << app_.display_h;
    click_at(full[2].revoke_x + 50 * s, full[2].revoke_y + 10);
    frames(10);
    EXPECT_EQ(srv_.received_count(kFrameRevoke), 0u);
    EXPECT_EQ(devices_of(&app_)->devices_revoke_request, 0u);
}

/* A chat start waiting for its answer keeps it: the screen posts no
 * look-up while it waits and takes nothing, and the chat opens once the
 * user is back on a screen the poll serves. The other way round, a chat
 * start waits while the screen's own look-up is out, and that look-up is
 * given up after the time-out. */
TEST_F(DevicesTest, ChatStartKeepsItsAnswer) {
    make_account("userb");
    ASSERT_NO_FATAL_FAILURE(sign_in("gwen", true));
    frames(20); /* the sign-in's own look-ups answered */
    srv_.hold_replies(kFrameLookup);
    size_t lookups = srv_.received_count(kFrameLookup);
    text_line_set(&roster_of(&app_)->new_chat_line, "userb");
    new_chat_lookup(&app_);
    ASSERT_EQ(chat_start_waiting(&app_), 1);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kFrameLookup) > lookups; }, 10000));
    lookups = srv_.received_count(kFrameLookup);
    settings_devices_cb(-1, &app_);
    frames(10);
    srv_.release_replies(kFrameLookup);
    frames(30);
    EXPECT_EQ(devices_of(&app_)->devices_requested, 0);
    EXPECT_EQ((devices_of(&app_)->devices_lookup_request != 0 ? 1 : 0), 0);
    EXPECT_EQ(devices_of(&app_)->devices_loaded, 0);
    EXPECT_EQ(srv_.received_count(kFrameLookup), lookups) << "the screen posted its look-up";
    EXPECT_EQ(chat_start_waiting(&app_), 1);
    app_back(&app_);
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    EXPECT_STREQ(app_.open_conv_title, "userb");

    /* The screen's look-up out: a chat start is refused until its answer
     * came, which the poll takes off the screen too. */
    srv_.hold_replies(kFrameLookup);
    settings_devices_cb(-1, &app_);
    frames(2);
    ASSERT_EQ((devices_of(&app_)->devices_lookup_request != 0 ? 1 : 0), 1);
    app_back(&app_);
    app_back(&app_);
    ASSERT_EQ(app_.screen, SCREEN_ROSTER);
    text_line_set(&roster_of(&app_)->new_chat_line, "userb");
    new_chat_lookup(&app_);
    EXPECT_STREQ(app_.status_text, LOOKUP_BUSY_TEXT);
    EXPECT_EQ(chat_start_waiting(&app_), 0);
    srv_.release_replies(kFrameLookup);
    ASSERT_TRUE(pump_until([&] { return (devices_of(&app_)->devices_lookup_request != 0 ? 1 : 0) == 0; }));
    EXPECT_EQ(devices_of(&app_)->devices_loaded, 1);
    EXPECT_EQ(devices_of(&app_)->devices_record.device_count, 1u);

    /* An answer that never comes: the look-up is given up after the
     * time-out, and the list reads "Loading…" until Refresh. */
    srv_.drop_replies(kFrameLookup);
    settings_devices_cb(-1, &app_);
    frames(2);
    ASSERT_EQ((devices_of(&app_)->devices_lookup_request != 0 ? 1 : 0), 1);
    q_gui_clock_pin(kTestNow + CHAT_START_TIMEOUT + 1);
    frames(1);
    EXPECT_EQ((devices_of(&app_)->devices_lookup_request != 0 ? 1 : 0), 0);
    EXPECT_EQ(devices_of(&app_)->devices_loaded, 0);
    EXPECT_EQ(lookup_busy(&app_), 0);
    srv_.release_replies(kFrameLookup);
}

/* The connection goes down: the list opened meanwhile, or whose look-up
 * was out when it went, loads by itself once the next connection is signed
 * in, however long the outage (no Refresh pressed). */
TEST_F(DevicesTest, ListLoadsByItselfAfterAnOutage) {
    ASSERT_NO_FATAL_FAILURE(sign_in("hana", true));
    frames(20); /* the sign-in's own look-ups answered */
    auto outage = [&] {
        srv_.stop();
        ASSERT_TRUE(pump_until([&] { return status_of(app_.client) != KC_STATUS_SIGNED_IN; }));
    };
    auto loaded = [&] { return devices_of(&app_)->devices_loaded && rows().size() == 1; };
    double now = kTestNow;

    ASSERT_NO_FATAL_FAILURE(outage());
    settings_devices_cb(-1, &app_);
    frames(2);
    EXPECT_EQ(devices_of(&app_)->devices_loaded, 0);
    now += CHAT_START_TIMEOUT + 5;
    q_gui_clock_pin(now);
    frames(2);
    ASSERT_TRUE(srv_.restart());
    ASSERT_TRUE(pump_until(loaded, 30000)) << "opened during the outage";

    /* Refresh while the look-up's answer is held: the connection ends
     * before it comes. */
    srv_.hold_replies(kFrameLookup);
    const size_t lookups = srv_.received_count(kFrameLookup);
    devices_refresh_cb(-1, &app_);
    ASSERT_TRUE(pump_until([&] { return srv_.received_count(kFrameLookup) > lookups; }));
    ASSERT_NO_FATAL_FAILURE(outage());
    srv_.release_replies(kFrameLookup);
    ASSERT_TRUE(srv_.restart());
    ASSERT_TRUE(pump_until(loaded, 30000)) << "asked for when the connection ended";
    EXPECT_EQ(app_.screen, SCREEN_DEVICES);
}

}  // namespace
}  // namespace screenstest
