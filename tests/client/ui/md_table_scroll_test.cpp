/* Sideways scrolling of wide tables: offsets kept per message and table
 * (the oldest of 64 forgotten), the frame's tables, a press on the thumb,
 * on the track and on the body, drags and the wheel, the bars under the
 * tables or stuck to the view's bottom edge, and a track too short to
 * jump along. */
#include "md_table_scroll.h"

#include <gtest/gtest.h>
#include <math.h>

#include "gui_support.h"
#include "theme.h"

namespace {

uint64_t key(uint64_t seed, uint64_t index) { return seed * MD_TABLE_KEY_FACTOR + index + 1; }

/* One wide table of this frame: x 10, visible 100 of 400, bar 8. */
void record(md_table_scroll *t, uint64_t index, float y, float height, float visible = 100, float bar = 8,
            int on_accent = 0) {
    md_table_scroll_cb(t, index, 10, y, visible, height, 400, bar, 1, on_accent);
}

float offset_of(md_table_scroll *t, uint64_t k) { return *md_table_scroll_slot(t, k); }

TEST(MdTableScroll, OffsetsAreKeptPerMessageAndTable) {
    md_table_scroll t = {};
    t.seed = 1;
    *md_table_scroll_slot(&t, key(1, 0)) = 50;
    *md_table_scroll_slot(&t, key(2, 0)) = 120;
    EXPECT_EQ(md_table_scroll_cb(&t, 0, 0, 0, 100, 40, 400, 8, 0, 0), 50.0f);
    EXPECT_EQ(t.frame_count, 0u);  // only a draw records the table
    t.seed = 2;
    EXPECT_EQ(md_table_scroll_cb(&t, 0, 0, 0, 100, 40, 400, 8, 1, 0), 120.0f);
    EXPECT_EQ(md_table_scroll_cb(&t, 1, 0, 0, 100, 40, 400, 8, 1, 0), 0.0f);  // no slot is made here
    EXPECT_EQ(t.slot_count, 2u);
    EXPECT_EQ(t.frame_count, 2u);
    EXPECT_EQ(t.frame[0].bar_position, 40.0f);
    /* The stored offset is kept within the table's overflow. */
    *md_table_scroll_slot(&t, key(2, 0)) = 1000;
    EXPECT_EQ(md_table_scroll_cb(&t, 0, 0, 0, 100, 40, 400, 8, 0, 0), 300.0f);
    *md_table_scroll_slot(&t, key(2, 0)) = NAN;
    EXPECT_EQ(md_table_scroll_cb(&t, 0, 0, 0, 100, 40, 400, 8, 0, 0), 0.0f);

    /* At most 32 tables a frame; later ones still get their offsets. */
    for (int i = 0; i < 40; i++)
        md_table_scroll_cb(&t, 10 + (uint64_t)i, 0, 0, 100, 40, 400, 8, 1, 0);
    EXPECT_EQ(t.frame_count, (uint64_t)MD_TABLE_FRAME_MAX);

    /* The 65th slot drops the oldest. */
    md_table_scroll s = {};
    for (uint64_t k = 1; k <= MD_TABLE_SLOTS; k++)
        *md_table_scroll_slot(&s, k) = (float)k;
    *md_table_scroll_slot(&s, 1000) = 7;
    EXPECT_EQ(s.slot_count, (uint64_t)MD_TABLE_SLOTS);
    EXPECT_EQ(s.slots[0].key, 2u);
    EXPECT_EQ(offset_of(&s, 64), 64.0f);
    EXPECT_EQ(offset_of(&s, 1000), 7.0f);
    EXPECT_EQ(offset_of(&s, 1), 0.0f);  // forgotten: made again at 0
    EXPECT_EQ(md_table_scroll_slot(nullptr, 1), nullptr);
    EXPECT_EQ(md_table_scroll_cb(nullptr, 0, 0, 0, 1, 1, 2, 1, 1, 0), 0.0f);
}

TEST(MdTableScroll, PressesOnTheThumbTheTrackAndTheBody) {
    md_table_scroll t = {};
    t.seed = 3;
    record(&t, 0, 20, 50);  // bar at 70; thumb 25 long, track 75, overflow 300
    const uint64_t k = key(3, 0);

    /* On the thumb: nothing moves; the drag converts pixels to offset. */
    EXPECT_EQ(md_table_scroll_press(&t, 20, 71), MD_TABLE_DRAG_THUMB);
    EXPECT_EQ(offset_of(&t, k), 0.0f);
    EXPECT_EQ(t.redraw, 0);
    EXPECT_EQ(t.drag.ratio, 4.0f);
    md_table_scroll_drag(&t, 30);
    EXPECT_EQ(offset_of(&t, k), 40.0f);
    EXPECT_EQ(t.redraw, 1);

    /* On the track beside the thumb: the thumb's middle jumps under the
     * pointer. */
    t.redraw = 0;
    EXPECT_EQ(md_table_scroll_press(&t, 80, 66), MD_TABLE_DRAG_THUMB);
    EXPECT_FLOAT_EQ(offset_of(&t, k), 230.0f);
    EXPECT_FLOAT_EQ(10 + 230.0f / 300 * 75 + 12.5f, 80.0f);
    EXPECT_EQ(t.redraw, 1);
    EXPECT_EQ(t.drag.offset_at_press, 230.0f);

    /* On the body: the table follows the pointer. */
    EXPECT_EQ(md_table_scroll_press(&t, 50, 40), MD_TABLE_DRAG_BODY);
    EXPECT_EQ(t.drag.ratio, -1.0f);
    md_table_scroll_drag(&t, 60);  // 10 pixels right: 10 less offset
    EXPECT_FLOAT_EQ(offset_of(&t, k), 220.0f);
    md_table_scroll_drag(&t, 500);
    EXPECT_EQ(offset_of(&t, k), 0.0f);  // never below 0
    md_table_scroll_drag(&t, -5000);
    EXPECT_EQ(offset_of(&t, k), 300.0f);  // nor past the overflow

    /* Beside the table, or below its bar: no table. */
    t.drag.kind = MD_TABLE_DRAG_NONE;
    EXPECT_EQ(md_table_scroll_press(&t, 5, 40), 0);
    EXPECT_EQ(md_table_scroll_press(&t, 50, 83), 0);
    EXPECT_EQ(t.drag.kind, MD_TABLE_DRAG_NONE);
    /* A drag whose table is not in this frame does nothing. */
    t.drag = {MD_TABLE_DRAG_BODY, 999, 0, 0, -1};
    t.redraw = 0;
    md_table_scroll_drag(&t, 40);
    EXPECT_EQ(t.redraw, 0);
    EXPECT_EQ(md_table_scroll_press(nullptr, 0, 0), 0);
    md_table_scroll_drag(nullptr, 0);
}

TEST(MdTableScroll, ATrackOfAPixelDoesNotJump) {
    md_table_scroll t = {};
    record(&t, 0, 20, 50, 17, 8);  // thumb 16 long in 17: a track of one pixel
    const uint64_t k = key(0, 0);
    EXPECT_EQ(md_table_scroll_press(&t, 26.9f, 71), MD_TABLE_DRAG_THUMB);  // right of the thumb
    EXPECT_EQ(offset_of(&t, k), 0.0f);
    EXPECT_EQ(t.drag.ratio, 1.0f);
    md_table_scroll_drag(&t, 36.9f);
    EXPECT_FLOAT_EQ(offset_of(&t, k), 10.0f);
    /* A thumb longer than the table covers the whole bar. */
    md_table_scroll u = {};
    record(&u, 0, 20, 50, 12, 8);
    EXPECT_EQ(md_table_scroll_press(&u, 21, 71), MD_TABLE_DRAG_THUMB);
    EXPECT_TRUE(std::isfinite(u.drag.ratio));
    md_table_scroll_drag(&u, 25);
    EXPECT_TRUE(std::isfinite(offset_of(&u, key(0, 0))));
}

TEST(MdTableScroll, TheWheelScrollsTheTableUnderThePointer) {
    md_table_scroll t = {};
    record(&t, 0, 20, 50);
    record(&t, 1, 200, 50);
    EXPECT_EQ(md_table_scroll_wheel(&t, 50, 210, 48), 1);
    EXPECT_EQ(offset_of(&t, key(0, 1)), 48.0f);
    EXPECT_EQ(offset_of(&t, key(0, 0)), 0.0f);
    EXPECT_EQ(md_table_scroll_wheel(&t, 50, 77, 1000), 1);  // on the bar counts
    EXPECT_EQ(offset_of(&t, key(0, 0)), 300.0f);
    EXPECT_EQ(md_table_scroll_wheel(&t, 50, 79, -48), 0);
    EXPECT_EQ(md_table_scroll_wheel(&t, 120, 40, -48), 0);
    EXPECT_EQ(md_table_scroll_wheel(nullptr, 0, 0, 1), 0);
}

class MdTableBars : public guitest::GuiDrawTest {
protected:
    void SetUp() override {
        GuiDrawTest::SetUp();
        theme_set(THEME_DARK);
        target_ = al_create_bitmap(200, 240);
        al_set_target_bitmap(target_);
        al_clear_to_color(al_map_rgb(0, 0, 0));
    }
    bool is(int x, int y, unsigned slot) {
        guitest::Rgba p = guitest::pixel(target_, x, y);
        theme_rgb c = theme_color(slot);
        return p.r == c.r && p.g == c.g && p.b == c.b;
    }
};

TEST_F(MdTableBars, BarsStayUnderTheirTablesOrStickToTheViewsBottom) {
    md_table_scroll t = {};
    record(&t, 0, 20, 100);   // runs past the view's bottom (100): sticky
    record(&t, 1, 95, 30);    // its top below the sticky position: no bar
    record(&t, 2, -100, 50);  // above the view: no bar
    record(&t, 3, 10, 50);    // inside: under the table
    md_table_scroll_draw(&t, 0, 100);
    EXPECT_EQ(t.frame[0].bar_position, 92.0f);
    EXPECT_EQ(t.frame[1].bar_position, MD_TABLE_BAR_HIDDEN);
    EXPECT_EQ(t.frame[2].bar_position, MD_TABLE_BAR_HIDDEN);
    EXPECT_EQ(t.frame[3].bar_position, 60.0f);
    /* The sticky bar lies on a backdrop over the table's rest. */
    EXPECT_TRUE(is(100, 92, theme_slot::panel));
    EXPECT_TRUE(is(15, 96, theme_slot::accent));       // thumb
    EXPECT_TRUE(is(100, 96, theme_slot::text_muted));  // track
    EXPECT_TRUE(is(15, 64, theme_slot::accent));
    /* A press finds the sticky bar where it was drawn, none where a
     * hidden bar would be. */
    EXPECT_EQ(md_table_scroll_press(&t, 15, 93), MD_TABLE_DRAG_THUMB);
    EXPECT_EQ(t.drag.key, key(0, 0));
    EXPECT_EQ(md_table_scroll_press(&t, 15, -48), 0);

    /* In an own-message bubble the bar takes the on-accent colours. */
    md_table_scroll own = {};
    record(&own, 0, 150, 40, 100, 8, 1);
    md_table_scroll_draw(&own, 0, 240);
    EXPECT_TRUE(is(15, 194, theme_slot::on_accent));
    EXPECT_TRUE(is(100, 194, theme_slot::on_own_bubble));
    md_table_scroll_draw(nullptr, 0, 1);
}

}  // namespace
