/* Drag recognition, fling, hit rectangles and the long-press meaning. */
#include "gestures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(GesturesTest, DragBecomesScrollAtTheSlopNotBeyond) {
    drag_tracker t;
    swipe_begin(&t, 100, 200, 1.0);
    EXPECT_EQ(t.active, 1);
    EXPECT_EQ(swipe_move(&t, 102, 205, 1.01, 10), 0);  // undecided
    EXPECT_EQ(t.scrolling, 0);
    EXPECT_EQ(swipe_move(&t, 103, 212, 1.02, 10), 1);
    EXPECT_EQ(t.scrolling, 1);
    EXPECT_FLOAT_EQ(t.dy, 10);  // the slop, not the 12 moved
    EXPECT_EQ(t.start_y, 202);  // moved to match
    EXPECT_FLOAT_EQ(t.dx, 3);
    // 12 px since the last sample (y 200) in 0.02 s: 600 px/s, smoothed.
    EXPECT_NEAR(t.velocity, 0.3f * 600, 0.5);
    EXPECT_EQ(swipe_move(&t, 103, 222, 1.03, 10), 1);
    EXPECT_FLOAT_EQ(t.dy, 20);
    EXPECT_EQ(swipe_end(&t), 1);  // the release is no click
    EXPECT_EQ(t.active, 0);
    EXPECT_NE(t.velocity, 0);  // kept for the fling

    swipe_begin(&t, 100, 200, 2.0);  // upwards
    EXPECT_EQ(swipe_move(&t, 100, 185, 2.01, 10), 1);
    EXPECT_FLOAT_EQ(t.dy, -10);
    EXPECT_EQ(t.start_y, 195);
    EXPECT_LT(t.velocity, 0);
}

TEST(GesturesTest, HorizontalSwipeAndPlainPress) {
    drag_tracker t;
    swipe_begin(&t, 100, 200, 1.0);
    EXPECT_EQ(swipe_move(&t, 115, 205, 1.01, 10), 0);
    EXPECT_EQ(t.horizontal, 1);
    EXPECT_FLOAT_EQ(t.dy, 0);
    EXPECT_EQ(swipe_move(&t, 140, 260, 1.02, 10), 0);  // stays a swipe
    EXPECT_FLOAT_EQ(t.dx, 40);
    EXPECT_EQ(t.scrolling, 0);
    EXPECT_EQ(swipe_end(&t), 1);

    swipe_begin(&t, 100, 200, 3.0);
    EXPECT_EQ(swipe_move(&t, 104, 206, 3.01, 10), 0);
    EXPECT_EQ(swipe_end(&t), 0);  // a click
    EXPECT_EQ(t.velocity, 0);

    EXPECT_EQ(swipe_move(&t, 1, 1, 4.0, 10), 0);  // no press
    EXPECT_EQ(swipe_move(nullptr, 1, 1, 4.0, 10), 0);
    EXPECT_EQ(swipe_end(nullptr), 0);
    swipe_begin(nullptr, 0, 0, 0);
    swipe_reset(&t);
    EXPECT_EQ(t.active + t.scrolling + t.horizontal, 0);
}

TEST(GesturesTest, VelocityIsClampedAndTimeStepBounded) {
    drag_tracker t;
    swipe_begin(&t, 0, 0, 1.0);
    // A huge jump in no time: the step counts as 1 ms, the speed as 6000.
    for (int i = 1; i <= 20; i++)
        swipe_move(&t, 0, 400 * i, 1.0, 10);
    EXPECT_FLOAT_EQ(t.velocity, DRAG_VELOCITY_MAX);
    swipe_begin(&t, 0, 0, 1.0);
    // A long pause counts as 50 ms: 100 px -> 2000 px/s sample.
    EXPECT_EQ(swipe_move(&t, 0, 100, 9.0, 10), 1);
    EXPECT_NEAR(t.velocity, 0.3f * 2000, 0.5);
}

TEST(GesturesTest, FlingDecaysAboutFivePercentAFrameAndStops) {
    drag_tracker t = {};
    t.velocity = 2000;
    const float dt = 1.0f / 60;
    float prev = t.velocity;
    float travelled = 0;
    int frames = 0;
    while (t.velocity != 0 && frames < 1000) {
        travelled += fling_step(&t, dt);
        if (t.velocity != 0) {
            EXPECT_NEAR(t.velocity / prev, 1 - dt / FLING_DECAY_TIME, 1e-4);  // ~0.949
            EXPECT_GE(std::fabs(t.velocity), FLING_STOP_SPEED);
        }
        prev = t.velocity;
        frames++;
    }
    EXPECT_EQ(t.velocity, 0);
    EXPECT_GT(frames, 50);
    EXPECT_LT(frames, 100);
    EXPECT_GT(travelled, 500);
    EXPECT_LT(travelled, 2000 * FLING_DECAY_TIME + 1);

    t.velocity = 1000;
    EXPECT_FLOAT_EQ(fling_step(&t, 1.0f), 1000 * FLING_DT_MAX);  // a long frame counts as 50 ms
    EXPECT_EQ(fling_step(&t, 0), 0);
    EXPECT_EQ(fling_step(&t, -1), 0);
    t.active = 1;
    EXPECT_EQ(fling_step(&t, dt), 0);  // a press holds the list
    EXPECT_EQ(fling_step(nullptr, dt), 0);
}

TEST(GesturesTest, HitRectsGrowTheLastWhenFull) {
    hitrects set = {};
    for (int i = 0; i < HITRECTS_MAX; i++)
        hitrects_add(&set, (float)i * 10, 0, 5, 5);
    EXPECT_EQ(set.count, HITRECTS_MAX);
    EXPECT_TRUE(hitrects_contains(&set, 0, 0));
    EXPECT_TRUE(hitrects_contains(&set, 5, 5));  // edges included
    EXPECT_FALSE(hitrects_contains(&set, 7, 2));
    EXPECT_FALSE(hitrects_contains(&set, 300, 300));
    hitrects_add(&set, 300, 300, 10, 10);  // the 17th
    EXPECT_EQ(set.count, HITRECTS_MAX);
    EXPECT_TRUE(hitrects_contains(&set, 305, 305));
    EXPECT_TRUE(hitrects_contains(&set, 200, 100));  // inside the grown box (150,0)-(310,310)
    EXPECT_FLOAT_EQ(set.rects[HITRECTS_MAX - 1].x, 150);
    EXPECT_FLOAT_EQ(set.rects[HITRECTS_MAX - 1].w, 160);
    hitrects_clear(&set);
    EXPECT_FALSE(hitrects_contains(&set, 0, 0));

    set.count = -3;  // a broken count reads as empty
    EXPECT_FALSE(hitrects_contains(&set, 0, 0));
    hitrects_add(&set, 0, 0, 1, 1);
    EXPECT_EQ(set.count, 1);
    set.count = 99;  // and never reads past the set
    EXPECT_TRUE(hitrects_contains(&set, 0, 0));
    EXPECT_FALSE(hitrects_contains(nullptr, 0, 0));
    hitrects_add(nullptr, 0, 0, 1, 1);
}

TEST(GesturesTest, LongPressMeaning) {
    struct {
        bool field, message, marked;
        int state;
        bool busy;
    } cases[] = {
        {true, true, true, ROW_STATE_PASTE, false},  {true, false, false, ROW_STATE_PASTE, false},
        {false, false, true, ROW_STATE_NONE, false}, {false, true, false, ROW_STATE_MESSAGE, true},
        {false, true, true, ROW_STATE_MARKED, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(row_state(c.field, c.message, c.marked), c.state);
        EXPECT_EQ(row_state_busy(c.state), c.busy);
    }
}

}  // namespace
