/* The GUI test harness itself: the golden comparison's tolerance, its
 * failure output, and the synthetic events later tests hand to the toolkit. */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "gui_support.h"
#include "test_support.h"

namespace {

using guitest::GuiTest;

// Gives the tests an editable copy of a golden and a way to spoil a chosen number of its pixels.
class GuiHarnessTest : public GuiTest {
protected:
    /* A copy of a committed golden as a memory bitmap. */
    ALLEGRO_BITMAP *load_golden_copy(const char *name) {
        // The new-bitmap flags are Allegro state that outlives this call, so they are put back
        // after loading. The result is null when the file can't be loaded, and the caller destroys
        // it.
        int flags = al_get_new_bitmap_flags();
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        ALLEGRO_BITMAP *b = al_load_bitmap((std::string(KESTRUNE_GOLDEN_DIR) + "/" + name + ".png").c_str());
        al_set_new_bitmap_flags(flags);
        return b;
    }
    // Fills the first count pixels in row order, so 128 on a 128 wide bitmap is exactly row 0 and
    // 20 is its left end. The previous target is restored for the drawing that follows.
    void paint(ALLEGRO_BITMAP *b, int count, ALLEGRO_COLOR c) {
        ALLEGRO_BITMAP *old = al_get_target_bitmap();
        al_set_target_bitmap(b);
        for (int i = 0; i < count; i++)
            al_put_pixel(i % al_get_bitmap_width(b), i / al_get_bitmap_width(b), c);
        al_set_target_bitmap(old);
    }
};

// The three paints build on one bitmap. The 40 red pixels cover the earlier 20 instead of adding
// to them, and the rest of row 0 keeps its tolerated shift, so 40 of 4096 (0.98%) differ at the
// end.
TEST_F(GuiHarnessTest, GoldenComparisonHasAToleranceAndAShareOfPixels) {
    ALLEGRO_BITMAP *b = load_golden_copy("atlas_eight_cells_in_a_row");
    ASSERT_NE(b, nullptr);
    guitest::expect_matches_golden(b, "atlas_eight_cells_in_a_row");
    /* Row 0 is black: a shift of 8 per channel is within the tolerance. */
    paint(b, 128, al_map_rgb(8, 8, 8));
    guitest::expect_matches_golden(b, "atlas_eight_cells_in_a_row");
    /* 20 of 4096 pixels (0.49%) beyond it still pass; 40 do not. */
    paint(b, 20, al_map_rgb(200, 0, 0));
    guitest::expect_matches_golden(b, "atlas_eight_cells_in_a_row");
    paint(b, 40, al_map_rgb(200, 0, 0));
    // The macro passes when the comparison reports exactly one non-fatal failure whose message
    // contains the given text. That failing run also has to leave the diff image checked next.
    EXPECT_NONFATAL_FAILURE(guitest::expect_matches_golden(b, "atlas_eight_cells_in_a_row"), "diff:");
    EXPECT_TRUE(
        testsupport::file_exists(std::string(KESTRUNE_GOLDEN_OUT_DIR) + "/atlas_eight_cells_in_a_row.diff.png"));
    al_destroy_bitmap(b);
}

// A 4x4 bitmap is enough for both cases: one has no golden at all, the other has one of 128x32,
// and each must be reported with its own message.
TEST_F(GuiHarnessTest, MissingGoldenOrOtherSizeFails) {
    ALLEGRO_BITMAP *small = al_create_bitmap(4, 4);
    EXPECT_NONFATAL_FAILURE(guitest::expect_matches_golden(small, "no_such_golden"), "missing golden");
    EXPECT_NONFATAL_FAILURE(guitest::expect_matches_golden(small, "atlas_eight_cells_in_a_row"), "is 128x32");
    al_destroy_bitmap(small);
}

// Allegro's mouse coordinates are integers, so 12.7 arrives as 12; tests that pass fractions have
// to allow for it. A wheel turn is a MOUSE_AXES event that differs from a movement in its dz and
// dw fields.
TEST_F(GuiHarnessTest, SyntheticEventsCarryAllegrosFields) {
    ALLEGRO_EVENT m = guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 12.7f, 30, 1, display_);
    EXPECT_EQ(m.type, (unsigned)ALLEGRO_EVENT_MOUSE_BUTTON_DOWN);
    EXPECT_EQ(m.mouse.x, 12);
    EXPECT_EQ(m.mouse.button, 1u);
    EXPECT_EQ(m.mouse.display, display_);
    ALLEGRO_EVENT w = guitest::wheel_event(5, 6, -2, 1, nullptr);
    EXPECT_EQ(w.type, (unsigned)ALLEGRO_EVENT_MOUSE_AXES);
    EXPECT_EQ(w.mouse.dz, -2);
    EXPECT_EQ(w.mouse.dw, 1);
    ALLEGRO_EVENT k = guitest::key_event(ALLEGRO_EVENT_KEY_CHAR, ALLEGRO_KEY_A, 'a', ALLEGRO_KEYMOD_SHIFT, display_);
    EXPECT_EQ(k.keyboard.keycode, ALLEGRO_KEY_A);
    EXPECT_EQ(k.keyboard.unichar, 'a');
    EXPECT_EQ(k.keyboard.modifiers, (unsigned)ALLEGRO_KEYMOD_SHIFT);
    ALLEGRO_EVENT d = guitest::display_event(ALLEGRO_EVENT_DISPLAY_HALT_DRAWING, display_, 0, 0);
    EXPECT_EQ(d.display.source, display_);
    EXPECT_EQ(d.type, (unsigned)ALLEGRO_EVENT_DISPLAY_HALT_DRAWING);
}

}  // namespace
