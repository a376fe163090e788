/* Pointer gestures on the home screen with 200 conversations at the test
 * server: the wheel, a drag that scrolls and opens nothing, the fling after
 * it, and a long press on the name field that pastes at the release. */
#include <cmath>

#include "home_screen.h"
#include "screen_table.h"
#include "signin_support.h"

namespace screenstest {
namespace {

constexpr uint32_t kConversations = 200;

class GestureTest : public SigninTest {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        start_on_server();
        submit("usera", "correct horse", true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        uint8_t key[32];
        memset(key, 0x33, sizeof key);
        for (uint32_t i = 0; i < kConversations; i++) {
            uint8_t conv[16] = {0x77, (uint8_t)(i >> 8), (uint8_t)i};
            ASSERT_EQ(kestrune_client_create_group(app_.client, conv, key, nullptr, 0), 0) << i;
        }
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_count(app_.client) == kConversations; }, 30000));
        app_frame(&app_);
        ASSERT_GT(app_.list_scroll_max, 0.0f);
        y0_ = roster_of(&app_)->roster_list_top + 100;
    }

    void mouse(int type, float x, float y, int button = 0, int dz = 0) {
        ALLEGRO_EVENT ev = guitest::mouse_event(type, x, y, button, app_.display);
        ev.mouse.dz = dz;
        send(ev);
    }

    /* One frame at the pinned clock plus seconds. */
    void frame_at(double seconds) {
        q_gui_clock_pin(kTestNow + seconds);
        app_frame(&app_);
    }

    float y0_ = 0;
};

TEST_F(GestureTest, WheelScrollsByStepsWithinTheList) {
    mouse(ALLEGRO_EVENT_MOUSE_AXES, 300, y0_, 0, -1);
    EXPECT_FLOAT_EQ(app_.list_scroll, APP_WHEEL_STEP);
    mouse(ALLEGRO_EVENT_MOUSE_AXES, 300, y0_, 0, -2);
    EXPECT_FLOAT_EQ(app_.list_scroll, 3 * APP_WHEEL_STEP);
    mouse(ALLEGRO_EVENT_MOUSE_AXES, 300, y0_, 0, 10);
    EXPECT_FLOAT_EQ(app_.list_scroll, 0.0f);
    mouse(ALLEGRO_EVENT_MOUSE_AXES, 300, y0_, 0, -100000);
    EXPECT_FLOAT_EQ(app_.list_scroll, app_.list_scroll_max);
}

TEST_F(GestureTest, DragScrollsOpensNothingAndFlings) {
    frame_at(0.0);
    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 300, y0_, 1);
    EXPECT_EQ(app_.drag_target, (int)DRAG_LIST);
    /* Within the slop: not yet a drag. */
    q_gui_clock_pin(kTestNow + 0.01);
    mouse(ALLEGRO_EVENT_MOUSE_AXES, 300, y0_ - 9);
    EXPECT_FLOAT_EQ(app_.list_scroll, 0.0f);
    /* Upwards at 2,000 px/s, a sample every 10 ms. */
    float y = y0_ - 9;
    for (int i = 2; i <= 12; i++) {
        q_gui_clock_pin(kTestNow + 0.01 * i);
        y -= 20;
        mouse(ALLEGRO_EVENT_MOUSE_AXES, 300, y);
    }
    EXPECT_GT(app_.list_scroll, 150.0f);
    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_UP, 300, y, 1);
    EXPECT_EQ(app_.ui_mouse.clicked, 0);
    frame_at(0.12);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER) << "a drag opens no chat";
    EXPECT_EQ(app_.conv_open, 0);

    /* The fling: about 5 % slower each 1/60 s frame, then it stops. */
    const float v0 = app_.drag.velocity;
    ASSERT_GT(std::fabs(v0), 1000.0f);
    const float before = app_.list_scroll;
    frame_at(0.12 + 1.0 / 60);
    EXPECT_GT(app_.list_scroll, before);
    const float ratio = app_.drag.velocity / v0;
    EXPECT_NEAR(ratio, std::exp(-(1.0 / 60) / FLING_DECAY_TIME), 0.01);
    int frames = 1;
    while (app_.drag.velocity != 0.0f && frames < 600) {
        frames++;
        frame_at(0.12 + frames / 60.0);
    }
    EXPECT_EQ(app_.drag.velocity, 0.0f);
    const float rest = app_.list_scroll;
    frame_at(0.12 + (frames + 5) / 60.0);
    EXPECT_FLOAT_EQ(app_.list_scroll, rest);
}

TEST_F(GestureTest, LongPressOnTheNameFieldPastesAtRelease) {
    guitest::XclipOwner owner("userb");
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(guitest::clipboard_reads("userb"));
    float x, y, w, h;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, roster_of(&app_)->roster_name_field, &x, &y, &w, &h));
    click(roster_of(&app_)->roster_name_field); /* the field takes the focus */
    frame_at(0.0);
    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x + 20, y + h / 2, 1);
    q_gui_clock_pin(kTestNow + APP_LONG_PRESS + 0.01);
    send(ALLEGRO_EVENT{ALLEGRO_EVENT_TIMER});
    EXPECT_EQ(text_of(roster_of(&app_)->roster_name_field), "") << "a paste waits for the release";
    EXPECT_EQ(app_.long_press_release, 1);
    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x + 20, y + h / 2, 1);
    EXPECT_EQ(text_of(roster_of(&app_)->roster_name_field), "userb");

    /* A press that moved past the slop never becomes a long press. */
    q_gui_textarea_set_text(app_.gui, roster_of(&app_)->roster_name_field, "");
    frame_at(1.0);
    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x + 20, y + h / 2, 1);
    mouse(ALLEGRO_EVENT_MOUSE_AXES, x + 32, y + h / 2);
    q_gui_clock_pin(kTestNow + 2.0);
    send(ALLEGRO_EVENT{ALLEGRO_EVENT_TIMER});
    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x + 32, y + h / 2, 1);
    EXPECT_EQ(text_of(roster_of(&app_)->roster_name_field), "");
}

}  // namespace
}  // namespace screenstest
