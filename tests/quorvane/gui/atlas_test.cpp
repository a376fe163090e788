/*
 * Builds small image pages with Allegro, feeds their encoded bytes to an atlas and checks what the
 * atlas makes of them. The fixture's encode() gives the page bytes; q_atlas_set_page() takes them
 * along with a column and row count, after which cells can be looked up or drawn by index. The
 * tests cover the grid arithmetic, pages that must be refused without harming the one already
 * held, and the pixels of scaled cells. Page and drawing checks share one colour formula, so a
 * drawn cell can be recognised by its colour.
 */
#include "q_atlas.h"

#include <allegro5/allegro_primitives.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "test_support.h"

namespace {

using guitest::GuiTest;

// Red climbs by 8 a cell, so the 32 cells of a page (0 to 248) all differ. Cell 10 gives (80, 175,
// 114), since 370 % 256 is 114.
ALLEGRO_COLOR cell_colour(int i) { return al_map_rgb((i * 8) % 256, 255 - (i * 8) % 256, (i * 37) % 256); }

class AtlasTest : public GuiTest {
protected:
    /* A 512 x 256 page of 8 x 4 cells, each of its own colour, encoded with
     * Allegro's image addon. */
    std::string encode(int w, int h, const char *ext, bool cells) {
        ALLEGRO_BITMAP *old = al_get_target_bitmap();
        int flags = al_get_new_bitmap_flags();
        // A memory bitmap needs no display texture, so the page's size is not tied to the display.
        // The flags are global to later bitmaps and are put back right after the creation.
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        ALLEGRO_BITMAP *bmp = al_create_bitmap(w, h);
        al_set_new_bitmap_flags(flags);
        al_set_target_bitmap(bmp);
        al_clear_to_color(al_map_rgb(255, 255, 255));
        if (cells)
            for (int i = 0; i < 32; i++)
                al_draw_filled_rectangle((i % 8) * 64, (i / 8) * 64, (i % 8) * 64 + 64, (i / 8) * 64 + 64,
                                         cell_colour(i));
        // The caller's target returns before bmp is destroyed, so drawing never points at a freed
        // bitmap.
        al_set_target_bitmap(old);
        std::string path = dir_.file(std::string("page") + ext);
        bool ok = al_save_bitmap(path.c_str(), bmp);
        al_destroy_bitmap(bmp);
        // A failed save gives an empty string, which callers can test for.
        return ok ? testsupport::read_file(path) : std::string();
    }
    testsupport::TempDir dir_;
};

TEST_F(AtlasTest, CellRectanglesFollowTheGrid) {
    Q_ATLAS *atlas = new_q_atlas(2);
    ASSERT_NE(atlas, nullptr);
    std::string png = encode(512, 256, ".png", true);
    ASSERT_FALSE(png.empty());
    EXPECT_EQ(q_atlas_page_ready(atlas, 0), 0);
    EXPECT_EQ(_atlas_cell_rect(atlas, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(q_atlas_set_page(atlas, 0, png.data(), png.size(), ".png", 8, 4), 1);
    EXPECT_EQ(q_atlas_page_ready(atlas, 0), 1);
    EXPECT_EQ(q_atlas_page_ready(atlas, 1), 0);
    // Page 2 is one past the end of a two-page atlas: it answers 0 like an unset page.
    EXPECT_EQ(q_atlas_page_ready(atlas, 2), 0);
    struct Case {
        int cell, ok;
        float x, y;
    } cases[] = {{0, 1, 0, 0},  {10, 1, 128, 64}, {7, 1, 448, 0}, {31, 1, 448, 192},
                 {32, 0, 0, 0}, {-1, 0, 0, 0},    {-8, 0, 0, 0}};
    // Cells count along the rows: cell 10 is column 2, row 1, so its corner is (128, 64). Cell -8
    // matters beside -1 because -8 % 8 is 0, which a check of the column alone would let through.
    for (const Case &c : cases) {
        float x = -1, y = -1, w = -1, h = -1;
        ASSERT_EQ(_atlas_cell_rect(atlas, 0, c.cell, &x, &y, &w, &h), c.ok) << c.cell;
        if (!c.ok) continue;
        EXPECT_FLOAT_EQ(x, c.x);
        EXPECT_FLOAT_EQ(y, c.y);
        EXPECT_FLOAT_EQ(w, 64);
        EXPECT_FLOAT_EQ(h, 64);
    }
    EXPECT_EQ(q_atlas_draw_cell(atlas, 0, -1, 0, 0, 16), 0);
    EXPECT_EQ(q_atlas_draw_cell(atlas, 1, 0, 0, 0, 16), 0);
    EXPECT_EQ(q_atlas_draw_cell(atlas, 0, 0, 0, 0, 0), 0);
    EXPECT_TRUE(logged("size > 0.0"));
    q_atlas_destroy(&atlas);
    EXPECT_EQ(atlas, nullptr);
    // The first destroy nulled the pointer, so the second finds nothing to free and only logs.
    q_atlas_destroy(&atlas);
    EXPECT_TRUE(logged("atlas && (*atlas)"));
    EXPECT_EQ(new_q_atlas(0), nullptr);
    EXPECT_TRUE(logged("npages > 0"));
}

TEST_F(AtlasTest, BadPagesAreRefusedAndTheOldPageKept) {
    Q_ATLAS *atlas = new_q_atlas(1);
    std::string png = encode(512, 256, ".png", true);
    ASSERT_EQ(q_atlas_set_page(atlas, 0, png.data(), png.size(), ".png", 8, 4), 1);
    // Compared by address after the refusals: an equal picture in a new bitmap would not pass.
    ALLEGRO_BITMAP *kept = atlas->pages[0].bitmap;

    EXPECT_EQ(q_atlas_set_page(atlas, 1, png.data(), png.size(), ".png", 8, 4), 0);
    EXPECT_TRUE(logged("page < atlas->npages"));
    EXPECT_EQ(q_atlas_set_page(atlas, 0, png.data(), png.size(), ".png", 0, 4), 0);
    EXPECT_EQ(q_atlas_set_page(atlas, 0, png.data(), 0, ".png", 8, 4), 0);
    EXPECT_EQ(q_atlas_set_page(atlas, 0, nullptr, 10, ".png", 8, 4), 0);
    EXPECT_EQ(q_atlas_set_page(atlas, 0, "not an image", 12, ".png", 8, 4), 0);
    EXPECT_TRUE(logged("could not decode a '.png' atlas page from 12 bytes"));

    /* A PNG header claiming 20000 x 20000 is refused before decoding. */
    std::string bomb = png.substr(0, 33);
    const unsigned char dims[8] = {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20};
    // The 33 bytes kept are the PNG signature (8) and the whole IHDR chunk (25). Width and height
    // sit at bytes 16 to 23, big-endian, and 0x4e20 is 20000. No pixel data follows.
    bomb.replace(16, 8, (const char *)dims, 8);
    EXPECT_EQ(q_atlas_set_page(atlas, 0, bomb.data(), bomb.size(), ".png", 8, 4), 0);
    EXPECT_TRUE(logged("atlas page 0 is 20000x20000, over this display's"));

    /* Without a current display the limit is 2048; a JPEG is measured after
     * decoding. */
    std::string wide_png = encode(4096, 8, ".png", false);
    std::string wide_jpg = encode(4096, 8, ".jpg", false);
    ASSERT_FALSE(wide_jpg.empty());
    // Dropping the target also drops the current display, which Allegro ties to it.
    al_set_target_bitmap(nullptr);
    ASSERT_EQ(al_get_current_display(), nullptr);
    EXPECT_EQ(_atlas_max_bitmap_size(), 2048);
    EXPECT_EQ(q_atlas_set_page(atlas, 0, wide_png.data(), wide_png.size(), ".png", 8, 4), 0);
    EXPECT_EQ(q_atlas_set_page(atlas, 0, wide_jpg.data(), wide_jpg.size(), ".jpg", 8, 4), 0);
    EXPECT_TRUE(logged("atlas page 0 is 4096x8, over this display's 2048 limit"));
    al_set_target_backbuffer(display_);
    EXPECT_GT(_atlas_max_bitmap_size(), 2048);
    EXPECT_EQ(atlas->pages[0].bitmap, kept);
    EXPECT_EQ(atlas->pages[0].cols, 8);

    /* With the display's larger limit the same page is taken and replaces the
     * old one. */
    ASSERT_EQ(q_atlas_set_page(atlas, 0, wide_png.data(), wide_png.size(), ".png", 64, 1), 1);
    EXPECT_NE(atlas->pages[0].bitmap, nullptr);
    EXPECT_EQ(atlas->pages[0].cols, 64);
    q_atlas_destroy(&atlas);
}

TEST_F(AtlasTest, CellsDrawScaledIntoTheirSquares) {
    Q_ATLAS *atlas = new_q_atlas(1);
    std::string png = encode(512, 256, ".png", true);
    ASSERT_EQ(q_atlas_set_page(atlas, 0, png.data(), png.size(), ".png", 8, 4), 1);
    ALLEGRO_BITMAP *target = al_create_bitmap(128, 32);
    al_set_target_bitmap(target);
    al_clear_to_color(al_map_rgb(0, 0, 0));
    const int order[8] = {0, 10, 31, 5, 17, 22, 3, 28};
    // Held drawing is batched, so the pixels may be read only after the release below.
    al_hold_bitmap_drawing(true);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(q_atlas_draw_cell(atlas, 0, order[i], i * 16.0f, 8, 16), 1);
    al_hold_bitmap_drawing(false);
    for (int i = 0; i < 8; i++) {
        unsigned char r, g, b;
        al_unmap_rgb(cell_colour(order[i]), &r, &g, &b);
        // One point near each of two opposite corners and one at the centre. For i = 1 they are
        // (17, 9), (24, 16) and (30, 22), inside the square from (16, 8) to (32, 24); an exact
        // match near the edges shows no neighbouring cell mixed in.
        for (auto [px, py] : {std::pair{i * 16 + 1, 9}, std::pair{i * 16 + 8, 16}, std::pair{i * 16 + 14, 22}}) {
            guitest::Rgba p = guitest::pixel(target, px, py);
            EXPECT_EQ(p.r, r) << "cell " << order[i] << " at " << px << "," << py;
            EXPECT_EQ(p.g, g);
            EXPECT_EQ(p.b, b);
        }
        EXPECT_EQ(guitest::pixel(target, i * 16 + 8, 4).r, 0);   // nothing above the square
        EXPECT_EQ(guitest::pixel(target, i * 16 + 8, 27).g, 0);  // nor below
    }
    guitest::expect_matches_golden(target, "atlas_eight_cells_in_a_row");
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(target);
    q_atlas_destroy(&atlas);
}

}  // namespace
