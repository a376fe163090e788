/* The UI scale and the fonts at it: the sizes for a display height, where
 * font files are looked for, the built-in font when no DejaVu is found, the
 * reload after a resize (none for a change of a few pixels), and the
 * fallback fonts that draw and measure what DejaVu lacks. */
#include "ui_fonts.h"

#include <allegro5/allegro_ttf.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_markdown.h"
#include "q_gui_text.h"
#include "shipped_data.h"
#include "test_support.h"
#include "theme.h"

namespace {

constexpr const char *system_dejavu = "/usr/share/fonts/truetype/dejavu/";

TEST(UiScale, SizesForDisplaySizes) {
    struct {
        int width, height;
        float scale;
        int base, h1, h2, h3;
    } cases[] = {
        {860, 600, 0.85f, 13, 16, 15, 14},
        {1280, 720, 1.0f, 16, 20, 19, 17},
        {2560, 1440, 2.0f, 32, 41, 38, 35},
        {860, 0, 0.85f, 13, 16, 15, 14},
        {860, -50, 0.85f, 13, 16, 15, 14},
        {860, 612, 0.85f, 13, 16, 15, 14},
        {860, 620, 620 / 720.0f, 13, 16, 15, 14},
        {400, 700, 700 / 720.0f, 15, 19, 18, 16},
        /* Narrow and tall: the width holds the scale down. */
        {200, 1440, 0.85f, 13, 16, 15, 14},
        {400, 1440, 1.0f, 16, 20, 19, 17},
        {600, 1440, 1.5f, 24, 31, 28, 26},
        {0, 1440, 0.85f, 13, 16, 15, 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        float scale = ui_scale_for_display(c.width, c.height);
        EXPECT_FLOAT_EQ(scale, c.scale);
        int base = ui_font_base_size(scale);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(ui_font_heading_size(base, 1), c.h1);
        EXPECT_EQ(ui_font_heading_size(base, 2), c.h2);
        EXPECT_EQ(ui_font_heading_size(base, 3), c.h3);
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
        shipped_data_set_dir(nullptr);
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
    ASSERT_EQ(ui_fonts_load(&fonts_, 2560, 1440), UI_FONTS_LOADED);
    EXPECT_FLOAT_EQ(fonts_.ui_scale, 2.0f);
    EXPECT_FLOAT_EQ(ui_radius(), 16.0f);  // handed to the kit
    ASSERT_NE(fonts_.font, nullptr);
    EXPECT_EQ(al_get_text_width(fonts_.font, sample), system_width(UI_FONT_REGULAR, 32, sample));

    ASSERT_EQ(ui_fonts_load(&fonts_, 1280, 720), UI_FONTS_LOADED);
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
    /* fonts/DejaVuSans.ttf of the program's data folder is a monospace
     * face here: the regular font is taken from it, not from the system;
     * the same folder in the working directory is not looked at. */
    testsupport::TempDir dir, cwd;
    ASSERT_EQ(mkdir(dir.file("fonts").c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::write_file(dir.file("fonts/" UI_FONT_REGULAR),
                                        testsupport::read_file(std::string(system_dejavu) + UI_FONT_MONO)));
    ASSERT_EQ(mkdir(cwd.file("DATA").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cwd.file("DATA/fonts").c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::write_file(cwd.file("DATA/fonts/" UI_FONT_BOLD),
                                        testsupport::read_file(std::string(system_dejavu) + UI_FONT_MONO)));
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    shipped_data_set_dir(dir.path().c_str());
    ALLEGRO_FONT *f = font_load(UI_FONT_REGULAR, 16);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(al_get_text_width(f, "iiii"), al_get_text_width(f, "MMMM"));
    al_destroy_font(f);
    f = font_load(UI_FONT_BOLD, 16);  // not in the data folder: the system's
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
    ASSERT_EQ(ui_fonts_load(&fonts_, 1280, 720), UI_FONTS_LOADED);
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
    ASSERT_EQ(ui_fonts_load(&fonts_, 1280, 720), UI_FONTS_LOADED);
    q_gui_set_default_font(ctx_, fonts_.font);
    const ui_fonts before = fonts_;
    const int before_height = al_get_font_line_height(fonts_.font); /* the fonts go with the rescale */

    for (int h : {723, 717, 725}) {
        EXPECT_EQ(ui_fonts_rescale(&fonts_, ctx_, 1280, h), UI_FONTS_UNCHANGED) << h;
        EXPECT_EQ(memcmp(&before, &fonts_, sizeof before), 0) << h;  // no font loaded, the scale kept
    }
    EXPECT_EQ(ctx_->default_font, before.font);

    EXPECT_EQ(ui_fonts_rescale(&fonts_, ctx_, 2560, 1440), UI_FONTS_LOADED);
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
    EXPECT_EQ(ui_fonts_rescale(&empty, nullptr, 2560, 1440), UI_FONTS_LOADED);
    EXPECT_NE(empty.font, nullptr);
    ui_fonts_free(&empty);
    EXPECT_EQ(empty.font, nullptr);

    EXPECT_EQ(ui_fonts_rescale(nullptr, ctx_, 2560, 1440), UI_FONTS_BAD_ARGUMENT);
    EXPECT_EQ(ui_fonts_load(nullptr, 2560, 1440), UI_FONTS_BAD_ARGUMENT);
}

/* The toolkit's windows and widgets that draw with a font of the record (a
 * title in the heading font, a bold label, a markdown view that took the
 * default font) draw with its new counterpart after a rescale, and a
 * scrolling window's labels are measured with the new fonts only: the old
 * ones are gone by then. */
TEST_F(UiFontsRescaleTest, WidgetsFollowTheirFontsToTheNewSize) {
    ASSERT_EQ(ui_fonts_load(&fonts_, 1280, 720), UI_FONTS_LOADED);
    ASSERT_NE(fonts_.font_h1, nullptr);
    ASSERT_NE(fonts_.font_bold, nullptr);
    q_gui_set_default_font(ctx_, fonts_.font);
    const int win = q_gui_add_window(ctx_, "form", 0, 0, 300, 200);
    ASSERT_GE(win, 0);
    q_gui_window_set_flags(ctx_, win, q_gui_window_get_flags(ctx_, win) | Q_GUI_WIN_SCROLLING);
    const int title = q_gui_add_label(ctx_, win, "Settings", 10, 10, 280, 30, 0);
    const int bold = q_gui_add_label(ctx_, win, "Backups", 10, 50, 280, 30, 0);
    const int plain = q_gui_add_label(ctx_, win, "E-mail", 10, 90, 280, 30, 0);
    const int md = q_gui_add_markdownview(ctx_, win, 10, 130, 280, 60, nullptr);
    ASSERT_GE(md, 0);
    q_gui_markdownview_set_text(ctx_, md, "**Change password**");
    q_gui_widget_set_font(ctx_, title, fonts_.font_h1);
    q_gui_widget_set_font(ctx_, bold, fonts_.font_bold);
    q_gui_widget_set_font(ctx_, plain, fonts_.font);
    Q_GUI_MD_FONTS md_fonts{};
    md_fonts.regular = fonts_.font;
    md_fonts.bold = fonts_.font_bold;
    q_gui_markdownview_set_fonts(ctx_, md, &md_fonts);

    ASSERT_EQ(ui_fonts_rescale(&fonts_, ctx_, 2560, 1440), UI_FONTS_LOADED);
    EXPECT_EQ(q_gui_get_widget(ctx_, title)->font, fonts_.font_h1);
    EXPECT_EQ(q_gui_get_widget(ctx_, bold)->font, fonts_.font_bold);
    EXPECT_EQ(q_gui_get_widget(ctx_, plain)->font, fonts_.font);
    const Q_GUI_MARKDOWNVIEW_DATA *mdd = (const Q_GUI_MARKDOWNVIEW_DATA *)q_gui_get_widget(ctx_, md)->data;
    EXPECT_EQ(mdd->fonts.regular, fonts_.font);
    EXPECT_EQ(mdd->fonts.bold, fonts_.font_bold);
    /* The title's width at the new heading size is part of the window's
     * extent. */
    EXPECT_GE(q_gui_get_window(ctx_, win)->content_w, 10.0f + (float)q_gui_text_width(fonts_.font_h1, "Settings"));
    /* As narrow at the same height: the width brings the scale down, and
     * the widgets follow again. */
    ASSERT_EQ(ui_fonts_rescale(&fonts_, ctx_, 200, 1440), UI_FONTS_LOADED);
    EXPECT_FLOAT_EQ(fonts_.ui_scale, UI_SCALE_MIN);
    EXPECT_EQ(q_gui_get_widget(ctx_, title)->font, fonts_.font_h1);
    ALLEGRO_BITMAP *target = al_create_bitmap(320, 240);
    ASSERT_NE(target, nullptr);
    al_set_target_bitmap(target);
    q_gui_draw(ctx_);
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(target);
}

/* The fallback fonts behind every font of the record: an emoji typed or
 * pasted, a flag, a family sequence, a newer emoji and a Japanese line draw
 * and measure as glyphs, never as the box drawn for a character no font of
 * the chain has. */
class UiFontsFallbackTest : public guitest::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        if (!display_) GTEST_SKIP() << "no display";
        ASSERT_EQ(ui_fonts_load(&fonts_, 1280, 720), UI_FONTS_LOADED);
    }
    void TearDown() override {
        ui_fonts_free(&fonts_);
        ui_set_scale(1.0f);
        GuiTest::TearDown();
    }
    /* The pixels of text drawn alone in font, black on white. */
    static std::string drawn(const ALLEGRO_FONT *font, const std::string &text) {
        ALLEGRO_BITMAP *b = al_create_bitmap(48, 40);
        al_set_target_bitmap(b);
        al_clear_to_color(al_map_rgb(255, 255, 255));
        q_gui_draw_text(font, al_map_rgb(0, 0, 0), 8, 8, 0, text.c_str());
        std::string pixels;
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 48; x++)
                pixels.push_back((char)guitest::pixel(b, x, y).r);
        al_set_target_backbuffer(display_);
        al_destroy_bitmap(b);
        return pixels;
    }
    static std::string utf8(int cp) {
        ALLEGRO_USTR *u = al_ustr_new("");
        al_ustr_append_chr(u, cp);
        std::string s = al_cstr(u);
        al_ustr_free(u);
        return s;
    }
    /* Width of text in a font file loaded alone (no chain) at size. */
    static int alone_width(const char *path, int size, const char *text) {
        ALLEGRO_FONT *f = al_load_ttf_font(path, size, 0);
        EXPECT_NE(f, nullptr) << path;
        int w = f ? al_get_text_width(f, text) : -1;
        if (f) al_destroy_font(f);
        return w;
    }
    ui_fonts fonts_{};
};

/* 👍, the flag of France, man-ZWJ-woman-ZWJ-girl, 🥺 (newer than Symbola)
 * and "日本語のテキスト". */
constexpr const char *kSample =
    "\xF0\x9F\x91\x8D \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 "
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 \xF0\x9F\xA5\xBA "
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88";

TEST_F(UiFontsFallbackTest, EveryCharacterOfTheSampleIsAGlyphInEveryStyle) {
    std::vector<int> points;
    ALLEGRO_USTR_INFO info;
    const ALLEGRO_USTR *sample = al_ref_cstr(&info, kSample);
    int pos = 0;
    for (int32_t cp; (cp = al_ustr_get_next(sample, &pos)) >= 0;)
        if (cp != ' ') points.push_back(cp);
    ASSERT_EQ(points.size(), 17u);

    const struct {
        const char *name;
        ALLEGRO_FONT *font;
    } styles[] = {{"regular", fonts_.font},        {"bold", fonts_.font_bold},
                  {"italic", fonts_.font_italic},  {"bold italic", fonts_.font_bold_italic},
                  {"monospace", fonts_.font_mono}, {"heading 1", fonts_.font_h1},
                  {"heading 2", fonts_.font_h2},   {"heading 3", fonts_.font_h3}};
    for (const auto &style : styles) {
        SCOPED_TRACE(style.name);
        ASSERT_NE(style.font, nullptr);
        int chain = 0;
        for (ALLEGRO_FONT *f = al_get_fallback_font(style.font); f; f = al_get_fallback_font(f))
            chain++;
        EXPECT_EQ(chain, 3);
        /* U+10FFFF is in no font: what a missing glyph looks like. */
        const std::string box = drawn(style.font, utf8(0x10FFFF)), blank = drawn(style.font, " ");
        ASSERT_NE(box, blank);
        for (int cp : points) {
            SCOPED_TRACE(testing::Message() << "U+" << std::hex << cp);
            const std::string pixels = drawn(style.font, utf8(cp));
            if (cp == 0x200D) { /* the joiner is invisible, not a box */
                EXPECT_EQ(pixels, blank);
                EXPECT_EQ(q_gui_text_width(style.font, utf8(cp).c_str()), 0);
                continue;
            }
            EXPECT_NE(pixels, box);
            EXPECT_NE(pixels, blank);
        }
    }
}

TEST_F(UiFontsFallbackTest, TextIsMeasuredWithTheFontThatDrawsIt) {
    /* The toolkit's width (wrapping, the caret) of a Japanese line and of an
     * emoji is that of the fallback font drawing them (Allegro rounds the
     * glyphs of a chain on its own: a pixel either way), not DejaVu's boxes. */
    const int size = ui_font_base_size(fonts_.ui_scale);
    const char *japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87";
    const char *thumbs_up = "\xF0\x9F\x91\x8D";
    const int cjk = alone_width("/usr/share/fonts/truetype/droid/" UI_FONT_FALLBACK_CJK, size, japanese);
    const int boxes = alone_width("/usr/share/fonts/truetype/dejavu/" UI_FONT_REGULAR, size, japanese);
    ASSERT_GT(std::abs(cjk - boxes), 4);
    EXPECT_NEAR(q_gui_text_width(fonts_.font, japanese), cjk, 1);
    EXPECT_NEAR(q_gui_text_width(fonts_.font, thumbs_up),
                alone_width("/usr/share/fonts/truetype/ancient-scripts/" UI_FONT_FALLBACK_SYMBOLS, size, thumbs_up), 1);

    /* Broken into lines of 100 pixels, no line is wider. */
    std::string line;
    for (int i = 0; i < 6; i++)
        line += std::string(japanese) + " ";
    struct Lines {
        const ALLEGRO_FONT *font;
        int count = 0, widest = 0;
    } lines{fonts_.font};
    q_gui_do_multiline_text(
        fonts_.font, 100, line.c_str(),
        [](int, const char *text, int n, void *extra) {
            Lines *l = (Lines *)extra;
            l->count++;
            l->widest = std::max(l->widest, q_gui_text_width(l->font, std::string(text, (size_t)n).c_str()));
            return true;
        },
        &lines);
    EXPECT_GE(lines.count, 3);
    EXPECT_LE(lines.widest, 100);
}

TEST_F(UiFontsFallbackTest, TheSampleMatchesItsGolden) {
    ALLEGRO_BITMAP *b = al_create_bitmap(300, 32);
    al_set_target_bitmap(b);
    al_clear_to_color(al_map_rgb(255, 255, 255));
    q_gui_draw_text(fonts_.font, al_map_rgb(0, 0, 0), 4, 6, 0, kSample);
    guitest::expect_matches_golden(b, "../ui/font_fallback_sample");
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(b);
}

}  // namespace
