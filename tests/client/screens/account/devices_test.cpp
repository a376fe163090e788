/* The devices screen against the protocol test server, with three devices
 * of one account (A1 the first, the window as A2 or A1, headless clients for
 * the others): the rows name the primary device and this device, offer
 * Revoke on the others only, and stop above a short window's bottom; a
 * revoke reaches the server, shows its message and fetches the list again;
 * a forced refusal shows its text; no Revoke acts while one is outstanding;
 * the screen's look-up of its own account waits while a chat start uses the
 * shared look-up slot, so the chat start keeps its answer, and a chat start
 * waits while the screen's look-up is out; a revoke answered while another
 * screen shows is taken there, and the next revoke shows its own answer.
 * Golden of the list. */
#include "devices.h"

#include <allegro5/allegro_primitives.h>

#include "roster.h"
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
    void click_revoke(const devices_row &r) {
        const float s = app_.ui_scale;
        click_at(r.revoke_x + 50 * s, r.revoke_y + 20 * s);
    }
    void frames(int n) {
        for (int i = 0; i < n; i++)
            app_frame(&app_);
    }

    /* "Device" and the first four bytes of the server's device i of user. */
    std::string name_at_server(const std::string &user, size_t i) {
        const ts::AccountInfo a = srv_.account(user);
        if (i >= a.device_keys.size() || a.device_keys[i].size() < 4) return "?";
        char name[DEVICES_NAME_SIZE];
        snprintf(name, sizeof name, "Device %02x%02x%02x%02x", a.device_keys[i][0], a.device_keys[i][1],
                 a.device_keys[i][2], a.device_keys[i][3]);
        return name;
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

/* The window as the second of three devices: the first is "primary", the
 * window's own "this device", only the third offers Revoke; revoking it
 * reaches the server, which refuses that device from then on, and the list
 * is fetched again without it. */
TEST_F(DevicesTest, SecondDeviceRevokesTheThird) {
    make_account("dora");
    ASSERT_NO_FATAL_FAILURE(sign_in("dora", false));
    kestrune_client *a3 = add_device("dora", "a3");
    ASSERT_NE(a3, nullptr);
    ASSERT_EQ(srv_.account("dora").device_keys.size(), 3u);

    ASSERT_NO_FATAL_FAILURE(open_devices(3));
    std::vector<devices_row> r = rows();
    EXPECT_EQ(second(r[0]), "primary");
    EXPECT_EQ(second(r[1]), "this device");
    EXPECT_EQ(second(r[2]), "-");
    EXPECT_EQ((std::vector<int>{r[0].revoke, r[1].revoke, r[2].revoke}), (std::vector<int>{0, 0, 1}));
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(r[i].name, name_at_server("dora", i)) << i;
    EXPECT_EQ(devices_of(&app_)->devices_result, DEVICES_RESULT_NONE);

    const size_t lookups = srv_.received_count(kFrameLookup);
    click_revoke(r[2]);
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
     * again. */
    EXPECT_TRUE(srv_.wait_for([&] { return status_of(a3) != KC_STATUS_SIGNED_IN; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(status_of(a3), (uint32_t)KC_STATUS_SIGNED_IN);
    for (const ts::ConnInfo &c : srv_.connections())
        EXPECT_FALSE(c.signed_in && c.device_key == srv_.account("dora").device_keys[2]);

    /* Back returns to the settings screen. */
    app_back(&app_);
    EXPECT_EQ(app_.screen, SCREEN_SETTINGS);
}

/* The window as the primary device: "primary, this device" and Revoke on
 * both others. While a revoke is outstanding no Revoke acts; the server's
 * refusal shows its text, nothing is revoked, and the list comes again. */
TEST_F(DevicesTest, PrimaryDeviceRefusedRevokeAndOneAtATime) {
    ASSERT_NO_FATAL_FAILURE(sign_in("erin", true));
    ASSERT_NE(add_device("erin", "a2"), nullptr);
    ASSERT_NE(add_device("erin", "a3"), nullptr);
    ASSERT_NO_FATAL_FAILURE(open_devices(3));
    std::vector<devices_row> r = rows();
    EXPECT_EQ(second(r[0]), "primary, this device");
    EXPECT_EQ((std::vector<int>{r[0].revoke, r[1].revoke, r[2].revoke}), (std::vector<int>{0, 1, 1}));

    srv_.force_status(kFrameRevoke, DEVICES_RESULT_NO_SUCH);
    srv_.hold_replies(kFrameRevoke);
    click_revoke(r[1]);
    ASSERT_NE(devices_of(&app_)->devices_revoke_request, 0u);
    ASSERT_TRUE(srv_.wait_for([&] { return srv_.received_count(kFrameRevoke) == 1; }, 10000));
    click_revoke(r[2]);
    click_revoke(r[1]);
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
    ASSERT_NE(add_device("gwen", "a3"), nullptr);
    ASSERT_NO_FATAL_FAILURE(open_devices(3));
    srv_.force_status(kFrameRevoke, DEVICES_RESULT_REFUSED);
    srv_.hold_replies(kFrameRevoke);
    click_revoke(rows()[1]);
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
    click_revoke(rows()[2]);
    ASSERT_TRUE(pump_until([&] { return devices_of(&app_)->devices_result != DEVICES_RESULT_NONE; }));
    EXPECT_EQ(devices_of(&app_)->devices_result, DEVICES_RESULT_REVOKED);
    EXPECT_EQ(srv_.account("gwen").revoked, (std::vector<bool>{false, false, true}));
}

/* A short window: rows that would cross its bottom are not drawn, and a
 * click where the cut row's Revoke would stand sends nothing. Golden of a
 * list that fits, the random device names painted over. */
TEST_F(DevicesTest, RowsStopAtTheBottomAndGolden) {
    ASSERT_NO_FATAL_FAILURE(sign_in("finn", true));
    ASSERT_NE(add_device("finn", "a2"), nullptr);
    ASSERT_NE(add_device("finn", "a3"), nullptr);
    ASSERT_NO_FATAL_FAILURE(open_devices(3));

    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, app_.display_h - 2, 0, app_.display));
    frames(2);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
    al_set_target_bitmap(shot);
    const float s = app_.ui_scale, lh = screen_line_height(&app_), x0 = 16 * s;
    for (const devices_row &r : rows()) {
        const float y = r.second ? r.y + 8 : r.y + (r.h - lh) / 2;
        const float hex = x0 + 12 + (float)q_gui_text_width(app_.fonts.font, "Device ");
        al_draw_filled_rectangle(hex, y, hex + 120 * s, y + lh, theme_al_color(theme_slot::panel));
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
