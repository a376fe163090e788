/* The UI scale and the fonts at it: the sizes for a display height, where
 * font files are looked for, the built-in font when no DejaVu is found, and
 * the reload after a resize (none for a change of a few pixels). */
#include "ui_fonts.h"

#include <allegro5/allegro_ttf.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gui_support.h"
#include "test_support.h"
#include "theme.h"

namespace {

constexpr const char *system_dejavu = "/usr/share/fonts/truetype/dejavu/";

TEST(UiScale, SizesForDisplayHeights) {
    struct {
        int height;
        float scale;
        int base, h1, h2, h3;
    } cases[] = {
        {600, 0.85f, 13, 16, 15, 14},        {720, 1.0f, 16, 20, 19, 17},  {1440, 2.0f, 32, 41, 38, 35},
        {0, 0.85f, 13, 16, 15, 14},          {-50, 0.85f, 13, 16, 15, 14}, {612, 0.85f, 13, 16, 15, 14},
        {620, 620 / 720.0f, 13, 16, 15, 14},
    };
    for (const auto &c : cases) {
        float scale = ui_scale_for_height(c.height);
        EXPECT_FLOAT_EQ(scale, c.scale) << c.height;
        int base = ui_font_base_size(scale);
        EXPECT_EQ(base, c.base) << c.height;
        EXPECT_EQ(ui_font_heading_size(base, 1), c.h1) << c.height;
        EXPECT_EQ(ui_font_heading_size(base, 2), c.h2) << c.height;
        EXPECT_EQ(ui_font_heading_size(base, 3), c.h3) << c.height;
    }
    EXPECT_EQ(ui_font_base_size(0.1f), UI_FONT_MIN_SIZE);
    EXPECT_EQ(ui_font_base_size(NAN), UI_FONT_MIN_SIZE);
    EXPECT_EQ(ui_font_heading_size(16, 4), 16);
}

class UiFontsTest : public testsupport::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        ASSERT_TRUE(guitest::start_allegro());
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    }
    void TearDown() override {
        ui_fonts_free(&fonts_);
        font_set_search_dirs(nullptr, 0);
        ui_set_scale(1.0f);
        EXPECT_EQ(chdir(cwd_), 0);
        LogFileTest::TearDown();
    }
    /* Width of text in a font loaded straight from the system directory. */
    static int system_width(const char *file, int size, const char *text) {
        ALLEGRO_FONT *f = al_load_ttf_font((std::string(system_dejavu) + file).c_str(), size, 0);
        EXPECT_NE(f, nullptr) << file;
        int w = f ? al_get_text_width(f, text) : -1;
        if (f) al_destroy_font(f);
        return w;
    }
    ui_fonts fonts_{};
    char cwd_[4096];
};

TEST_F(UiFontsTest, LoadAtTheScaleOfTheDisplay) {
    const char *sample = "Kestrune Wmi 123";
    ASSERT_EQ(ui_fonts_load(&fonts_, 1440), UI_FONTS_LOADED);
    EXPECT_FLOAT_EQ(fonts_.ui_scale, 2.0f);
    EXPECT_FLOAT_EQ(ui_radius(), 16.0f);  // handed to the kit
    ASSERT_NE(fonts_.font, nullptr);
    EXPECT_EQ(al_get_text_width(fonts_.font, sample), system_width(UI_FONT_REGULAR, 32, sample));

    ASSERT_EQ(ui_fonts_load(&fonts_, 720), UI_FONTS_LOADED);
    struct {
        ALLEGRO_FONT *font;
        const char *file;
        int size;
    } styles[] = {
        {fonts_.font, UI_FONT_REGULAR, 16},       {fonts_.font_bold, UI_FONT_BOLD, 16},
        {fonts_.font_italic, UI_FONT_ITALIC, 16}, {fonts_.font_bold_italic, UI_FONT_BOLD_ITALIC, 16},
        {fonts_.font_mono, UI_FONT_MONO, 16},     {fonts_.font_h1, UI_FONT_BOLD, 20},
        {fonts_.font_h2, UI_FONT_BOLD, 19},       {fonts_.font_h3, UI_FONT_BOLD, 17},
    };
    for (const auto &s : styles) {
        ASSERT_NE(s.font, nullptr) << s.file << " " << s.size;
        EXPECT_EQ(al_get_text_width(s.font, sample), system_width(s.file, s.size, sample)) << s.file << " " << s.size;
    }
}

TEST_F(UiFontsTest, DataFontsComeFirst) {
    /* DATA/fonts/DejaVuSans.ttf of the working directory is a monospace
     * face here: the regular font is taken from it, not from the system. */
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("DATA").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("DATA/fonts").c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::write_file(dir.file("DATA/fonts/" UI_FONT_REGULAR),
                                        testsupport::read_file(std::string(system_dejavu) + UI_FONT_MONO)));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ALLEGRO_FONT *f = font_load(UI_FONT_REGULAR, 16);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(al_get_text_width(f, "iiii"), al_get_text_width(f, "MMMM"));
    al_destroy_font(f);
    f = font_load(UI_FONT_BOLD, 16);  // not in DATA/fonts: the system's
    ASSERT_NE(f, nullptr);
    EXPECT_LT(al_get_text_width(f, "iiii"), al_get_text_width(f, "MMMM"));
    al_destroy_font(f);

    EXPECT_EQ(font_load(nullptr, 16), nullptr);
    EXPECT_EQ(font_load(UI_FONT_REGULAR, 0), nullptr);
    EXPECT_EQ(font_load(std::string(FONT_PATH_SIZE, 'a').c_str(), 16), nullptr);
}

TEST_F(UiFontsTest, NoDejaVuAnywhereDrawsWithTheBuiltInFont) {
    testsupport::TempDir empty;
    ASSERT_EQ(chdir(empty.path().c_str()), 0);
    std::string dir = empty.path() + "/";
    const char *dirs[] = {dir.c_str()};
    font_set_search_dirs(dirs, 1);
    ASSERT_EQ(ui_fonts_load(&fonts_, 720), UI_FONTS_LOADED);
    ASSERT_NE(fonts_.font, nullptr);
    EXPECT_EQ(al_get_font_line_height(fonts_.font), 8);  // Allegro's 8 x 8 font
    EXPECT_EQ(al_get_text_width(fonts_.font, "abc"), 24);
    for (ALLEGRO_FONT *style : {fonts_.font_bold, fonts_.font_italic, fonts_.font_bold_italic, fonts_.font_mono,
                                fonts_.font_h1, fonts_.font_h2, fonts_.font_h3})
        EXPECT_EQ(style, nullptr);
    EXPECT_TRUE(logged("built-in font"));
}

class UiFontsRescaleTest : public guitest::GuiTest {
protected:
    void TearDown() override {
        if (ctx_) q_gui_set_default_font(ctx_, builtin_font_);
        ui_fonts_free(&fonts_);
        ui_set_scale(1.0f);
        GuiTest::TearDown();
    }
    ui_fonts fonts_{};
};

TEST_F(UiFontsRescaleTest, AFewPixelsLoadNothingAScaleChangeReloadsAll) {
    ASSERT_EQ(ui_fonts_load(&fonts_, 720), UI_FONTS_LOADED);
    q_gui_set_default_font(ctx_, fonts_.font);
    const ui_fonts before = fonts_;
    const int before_height = al_get_font_line_height(fonts_.font); /* the fonts go with the rescale */

    for (int h : {723, 717, 725}) {
        EXPECT_EQ(ui_fonts_rescale(&fonts_, ctx_, h), UI_FONTS_UNCHANGED) << h;
        EXPECT_EQ(memcmp(&before, &fonts_, sizeof before), 0) << h;  // no font loaded, the scale kept
    }
    EXPECT_EQ(ctx_->default_font, before.font);

    EXPECT_EQ(ui_fonts_rescale(&fonts_, ctx_, 1440), UI_FONTS_LOADED);
    EXPECT_FLOAT_EQ(fonts_.ui_scale, 2.0f);
    EXPECT_FLOAT_EQ(ui_radius(), 16.0f);
    ASSERT_NE(fonts_.font, nullptr);
    EXPECT_EQ(ctx_->default_font, fonts_.font);  // the toolkit draws with the new font
    EXPECT_GT(al_get_font_line_height(fonts_.font), before_height * 3 / 2);
    ASSERT_NE(fonts_.font_h1, nullptr);
    EXPECT_GT(al_get_font_line_height(fonts_.font_h1), al_get_font_line_height(fonts_.font));
    EXPECT_FLOAT_EQ(ctx_->style.checkbox_max_size, 40.0f);
    EXPECT_FLOAT_EQ(ctx_->style.checkbox_mark_margin, 8.0f);
    EXPECT_FLOAT_EQ(ctx_->style.checkbox_mark_thickness, 4.0f);
    EXPECT_FLOAT_EQ(ctx_->style.checkbox_label_gap, 20.0f);
    EXPECT_FLOAT_EQ(ctx_->style.checkbox_label_offset, 12.0f);

    /* Without a regular font every font is loaded whatever the scale. */
    ui_fonts empty{};
    empty.ui_scale = 2.0f;
    EXPECT_EQ(ui_fonts_rescale(&empty, nullptr, 1440), UI_FONTS_LOADED);
    EXPECT_NE(empty.font, nullptr);
    ui_fonts_free(&empty);
    EXPECT_EQ(empty.font, nullptr);

    EXPECT_EQ(ui_fonts_rescale(nullptr, ctx_, 1440), UI_FONTS_BAD_ARGUMENT);
    EXPECT_EQ(ui_fonts_load(nullptr, 1440), UI_FONTS_BAD_ARGUMENT);
}

}  // namespace
