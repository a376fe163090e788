/* Themes: the table and its fallbacks, the order by name, contrast, the
 * kit's scale, the widget styles, and the form windows' placement, scroll
 * and header rule on a real toolkit context. */
#include "theme.h"

#include <allegro5/allegro.h>
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>

#include "gui_support.h"

namespace {

bool same(theme_rgb a, theme_rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
theme_rgb rgb(uint32_t hex) { return theme_rgb{(uint8_t)(hex >> 16), (uint8_t)(hex >> 8), (uint8_t)hex}; }
bool same_colour(ALLEGRO_COLOR c, theme_rgb want) {
    unsigned char r, g, b, a;
    al_unmap_rgba(c, &r, &g, &b, &a);
    return r == want.r && g == want.g && b == want.b && a == 255;
}

class ThemeTest : public ::testing::Test {
protected:
    void TearDown() override {
        theme_set(THEME_DEFAULT);
        ui_set_scale(1.0f);
    }
};

TEST_F(ThemeTest, TableCornersAndFallbacks) {
    EXPECT_EQ(theme_get(), (unsigned)THEME_DARK_GREY);  // the theme at start
    struct {
        unsigned theme, slot;
        uint32_t hex;
    } cases[] = {
        {THEME_DARK, theme_slot::window, 0x16181E},         {THEME_LIGHT, theme_slot::panel, 0xFFFFFF},
        {THEME_OLED_BLACK, theme_slot::rule, 0x282A32},     {THEME_HIGH_CONTRAST, theme_slot::accent, 0xFFD600},
        {THEME_DARK_GREY, theme_slot::badge, 0xE34850},     {THEME_NORD, theme_slot::on_accent, 0x242933},
        {THEME_SEPIA, theme_slot::link, 0x784614},          {THEME_SEPIA, theme_slot::handle_shadow, 0xFFFFFF},
        {THEME_DARK, theme_slot::selection_own, 0x121C48},  {THEME_NORD, theme_slot::input_border, 0x4C566A},
        {THEME_LIGHT, theme_slot::error_pressed, 0xA01818},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(same(theme_color_of(c.theme, c.slot), rgb(c.hex))) << c.theme << "/" << c.slot;
    for (unsigned t = 0; t < THEME_COUNT; t++)
        for (unsigned s = 0; s < THEME_SLOT_COUNT; s++)
            ASSERT_TRUE(same(theme_color_of(t, s),
                             theme_rgb{theme_palette[t][s][0], theme_palette[t][s][1], theme_palette[t][s][2]}));

    EXPECT_TRUE(same(theme_color(THEME_SLOT_COUNT), theme_color(theme_slot::text)));
    EXPECT_TRUE(same(theme_color(0xFFFFFFFFu), theme_color(theme_slot::text)));
    EXPECT_TRUE(same(theme_color_of(THEME_COUNT, 0), theme_color_of(THEME_DARK_GREY, 0)));
    theme_set(9);
    EXPECT_EQ(theme_get(), (unsigned)THEME_DARK_GREY);
    theme_set(THEME_NORD);
    EXPECT_EQ(theme_get(), (unsigned)THEME_NORD);
    EXPECT_TRUE(same(theme_color(theme_slot::window), rgb(0x2E3440)));
    EXPECT_STREQ(theme_name(9), "Dark grey"); /* says what the default is, beside "Dark" */
    EXPECT_STREQ(theme_name(THEME_OLED_BLACK), "OLED black");
}

/* Text is readable on its surfaces in every theme: a transposed or mistyped
 * entry of the table shows up here. */
TEST_F(ThemeTest, EveryThemeKeepsItsTextReadable) {
    for (unsigned t = 0; t < THEME_COUNT; t++) {
        auto c = [t](unsigned slot) { return theme_color_of(t, slot); };
        EXPECT_GE(color_contrast_ratio(c(theme_slot::text), c(theme_slot::window)), 7.0) << theme_name(t);
        EXPECT_GE(color_contrast_ratio(c(theme_slot::text), c(theme_slot::panel)), 7.0) << theme_name(t);
        EXPECT_GE(color_contrast_ratio(c(theme_slot::input_text), c(theme_slot::input)), 7.0) << theme_name(t);
        EXPECT_GE(color_contrast_ratio(c(theme_slot::text_muted), c(theme_slot::window)), 4.5) << theme_name(t);
        EXPECT_GE(color_contrast_ratio(c(theme_slot::on_accent), c(theme_slot::accent)), 4.5) << theme_name(t);
    }
}

/* Every role of a message's text, in every bubble of every theme, reads at
 * THEME_TEXT_MIN_CONTRAST against the bubble's fill, in the colours the
 * renderer and the bubble draw it in; quotes still read dimmer than the
 * body. Before, a quote in the own bubble was 7/10 of white on the accent
 * (2.31 on the default theme), and the muted time line on a mention's fill
 * 3.5 in Dark. */
TEST_F(ThemeTest, EveryTextRoleReadsOnEveryBubble) {
    const char *kinds[BUBBLE_KIND_COUNT] = {"own", "other", "mention"};
    const char *roles[TEXT_ROLE_COUNT] = {"body", "quote", "link", "code", "time", "mark", "mention", "own mention"};
    for (unsigned t = 0; t < THEME_COUNT; t++)
        for (unsigned k = 0; k < BUBBLE_KIND_COUNT; k++) {
            const bubble_palette p = theme_bubble_palette(t, k);
            for (unsigned role = 0; role < TEXT_ROLE_COUNT; role++) {
                const theme_rgb c = role == TEXT_ROLE_TIME || role == TEXT_ROLE_MARK
                                        ? p.secondary
                                        : theme_text_role(t, role, p.ink, p.fill);
                EXPECT_GE(color_contrast_ratio(c, p.fill), THEME_TEXT_MIN_CONTRAST)
                    << theme_name(t) << ", " << kinds[k] << " bubble, " << roles[role];
            }
            const theme_rgb quote = theme_text_role(t, TEXT_ROLE_QUOTE, p.ink, p.fill);
            EXPECT_LT(color_contrast_ratio(quote, p.fill), color_contrast_ratio(p.ink, p.fill))
                << theme_name(t) << ", " << kinds[k] << ": a quote no dimmer than its body";
        }
    /* The bubbles' own slots where they already read stay as they are. */
    EXPECT_TRUE(same(theme_bubble_palette(THEME_DARK_GREY, BUBBLE_OWN).ink,
                     theme_color_of(THEME_DARK_GREY, theme_slot::on_accent)));
    EXPECT_TRUE(same(theme_bubble_palette(THEME_DARK, BUBBLE_OTHER).secondary,
                     theme_color_of(THEME_DARK, theme_slot::text_muted)));
}

/* A colour that reads is kept; one that does not moves the least step that
 * makes it read, away from the surface, on any surface at all. */
TEST_F(ThemeTest, ReadableMovesOnlyAsFarAsNeeded) {
    const theme_rgb grey{0x80, 0x80, 0x80};
    EXPECT_TRUE(same(theme_readable(rgb(0xFFFFFF), rgb(0x000000), 4.5), rgb(0xFFFFFF)));
    const theme_rgb surfaces[] = {rgb(0x000000), rgb(0xFFFFFF), grey,          rgb(0x767676), rgb(0x777777),
                                  rgb(0xFFD600), rgb(0x146EDC), rgb(0x88C0D0), rgb(0x8C5224)};
    for (const theme_rgb &surface : surfaces)
        for (const theme_rgb &colour : {surface, grey, rgb(0xB2B2B2), rgb(0x3462D4)}) {
            const theme_rgb r = theme_readable(colour, surface, 4.5);
            EXPECT_GE(color_contrast_ratio(r, surface), 4.5) << (int)surface.r << "," << (int)surface.g;
            if (color_contrast_ratio(colour, surface) >= 4.5) {
                EXPECT_TRUE(same(r, colour));
            }
        }
    /* The least step: one step less would not read. */
    const theme_rgb lightroom_accent = rgb(0x146EDC), dimmed = rgb(0xB2B2B2);
    const theme_rgb r = theme_readable(dimmed, lightroom_accent, 4.5);
    EXPECT_FALSE(same(r, dimmed));
    EXPECT_TRUE(same(theme_mix(dimmed, dimmed, 0.5f), dimmed));
    EXPECT_TRUE(same(theme_mix(rgb(0x000000), rgb(0xFFFFFF), 0.5f), rgb(0x808080)));
    EXPECT_TRUE(same(theme_mix(rgb(0x102030), rgb(0xFFFFFF), -1.0f), rgb(0x102030)));
}

/* An emoji keeps its colours: on a fill of strong colour (every theme's own
 * bubble, High contrast's yellow most of all) it stands on a neutral
 * backing; on the neutral fills (panels, mentions) on none. */
TEST_F(ThemeTest, EmojiHaveANeutralBackingOnStrongFills) {
    auto chroma = [](theme_rgb c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}); };
    theme_rgb backing{1, 2, 3};
    EXPECT_EQ(
        theme_emoji_backing(THEME_HIGH_CONTRAST, theme_color_of(THEME_HIGH_CONTRAST, theme_slot::accent), &backing), 1);
    EXPECT_TRUE(same(backing, theme_color_of(THEME_HIGH_CONTRAST, theme_slot::panel)));
    for (unsigned t = 0; t < THEME_COUNT; t++)
        for (unsigned k = 0; k < BUBBLE_KIND_COUNT; k++) {
            const theme_rgb fill = theme_bubble_palette(t, k).fill;
            const int backed = theme_emoji_backing(t, fill, &backing);
            EXPECT_EQ(backed, chroma(fill) > THEME_EMOJI_NEUTRAL_CHROMA ? 1 : 0) << theme_name(t) << " " << k;
            if (backed) {
                EXPECT_LE(chroma(backing), THEME_EMOJI_NEUTRAL_CHROMA) << theme_name(t);
                EXPECT_GE(color_contrast_ratio(backing, fill), 1.5) << theme_name(t) << ": a backing that melts in";
            }
            if (k == BUBBLE_OWN) {
                EXPECT_EQ(backed, 1) << theme_name(t) << ": the accent is a strong colour";
            }
        }
    EXPECT_EQ(theme_emoji_backing(THEME_LIGHT, theme_color_of(THEME_LIGHT, theme_slot::panel), nullptr), 0);
}

TEST_F(ThemeTest, ContrastRatio) {
    const theme_rgb black{0, 0, 0}, white{255, 255, 255}, mid{0x76, 0x76, 0x76};
    EXPECT_NEAR(color_contrast_ratio(black, white), 21.0, 1e-6);
    EXPECT_NEAR(color_contrast_ratio(white, black), 21.0, 1e-6);
    EXPECT_NEAR(color_contrast_ratio(mid, mid), 1.0, 1e-12);
    EXPECT_NEAR(color_contrast_ratio(mid, white), 4.54, 0.01);  // the usual 4.5:1 grey
    EXPECT_DOUBLE_EQ(color_contrast_ratio(mid, black), color_contrast_ratio(black, mid));
}

TEST_F(ThemeTest, OrderByNameForCycling) {
    const unsigned by_name[THEME_COUNT] = {THEME_DARK, THEME_DARK_GREY,  THEME_HIGH_CONTRAST, THEME_LIGHT,
                                           THEME_NORD, THEME_OLED_BLACK, THEME_SEPIA};
    for (unsigned p = 0; p < THEME_COUNT; p++)
        EXPECT_EQ(theme_sorted(p), by_name[p]) << p;
    EXPECT_EQ(theme_sorted(THEME_COUNT), (unsigned)THEME_DARK);
    unsigned t = THEME_DARK;
    for (unsigned p = 1; p <= THEME_COUNT; p++) {
        t = theme_next(t);
        EXPECT_EQ(t, by_name[p % THEME_COUNT]);
    }
    EXPECT_EQ(theme_next(THEME_COUNT), (unsigned)THEME_DARK_GREY);
    EXPECT_EQ(theme_next(0xFFFFFFFFu), (unsigned)THEME_DARK_GREY);
}

TEST_F(ThemeTest, ScaleGivesTheRadius) {
    EXPECT_FLOAT_EQ(ui_radius(), 8.0f);
    ui_set_scale(2.0f);
    EXPECT_FLOAT_EQ(ui_radius(), 16.0f);
    for (float bad : {0.0f, -2.0f, NAN}) {
        ui_set_scale(2.0f);
        ui_set_scale(bad);
        EXPECT_FLOAT_EQ(ui_radius(), 8.0f) << bad;
    }
}

TEST_F(ThemeTest, WidgetStyles) {
    ASSERT_TRUE(guitest::start_allegro());  // colours are mapped by Allegro
    theme_set(THEME_DARK);
    ui_set_scale(1.5f);
    Q_GUI_THEME danger;
    ui_widget_style(UI_STYLE_DANGER, &danger);
    /* Dark's error reds keep their contrast with black text except when
     * pressed, which is lightened just enough (see the screen frame's test
     * for every theme and state). */
    theme_rgb fill[3], ink;
    theme_danger_colors_of(THEME_DARK, fill, &ink);
    EXPECT_TRUE(same_colour(danger.bg_normal, theme_color(theme_slot::error)));
    EXPECT_TRUE(same_colour(danger.bg_hover, theme_color(theme_slot::error_hover)));
    EXPECT_TRUE(same_colour(danger.bg_active, fill[2]));
    EXPECT_FALSE(same_colour(danger.bg_active, theme_color(theme_slot::error_pressed)));
    EXPECT_TRUE(same_colour(danger.border_active, theme_ink_dark));  // the focus ring
    EXPECT_TRUE(same_colour(danger.text_normal, theme_ink_dark));
    EXPECT_TRUE(same_colour(danger.text_active, theme_ink_dark));
    EXPECT_TRUE(same_colour(danger.selection_color, theme_color(theme_slot::error_pressed)));
    Q_GUI_THEME primary;
    ui_widget_style(UI_STYLE_PRIMARY, &primary);
    EXPECT_TRUE(same_colour(primary.border_active, theme_color(theme_slot::on_accent)));  // the focus ring
    EXPECT_FLOAT_EQ(danger.border_thickness, 1.0f);
    EXPECT_FLOAT_EQ(danger.corner_rx, 12.0f);
    EXPECT_FLOAT_EQ(danger.corner_ry, 12.0f);

    Q_GUI_THEME input;
    ui_widget_style(UI_STYLE_INPUT, &input);
    EXPECT_TRUE(same_colour(input.border_hover, theme_color(theme_slot::input_border)));
    EXPECT_TRUE(same_colour(input.border_active, theme_color(theme_slot::input_border_focus)));

    /* Kind 9 is styled as a window. */
    theme_rgb window[UI_STYLE_COLOR_COUNT], nine[UI_STYLE_COLOR_COUNT];
    theme_style_colors(UI_STYLE_WINDOW, window);
    theme_style_colors(9, nine);
    for (int i = 0; i < UI_STYLE_COLOR_COUNT; i++)
        EXPECT_TRUE(same(window[i], nine[i])) << i;
    EXPECT_TRUE(same(window[UI_STYLE_BG_NORMAL], theme_color(theme_slot::panel)));
    EXPECT_TRUE(same(window[UI_STYLE_TEXT_HOVER], theme_color(theme_slot::text)));
    theme_rgb muted[UI_STYLE_COLOR_COUNT];
    theme_style_colors(UI_STYLE_MUTED, muted);
    EXPECT_TRUE(same(muted[UI_STYLE_TEXT_NORMAL], theme_color(theme_slot::text_muted)));
    EXPECT_TRUE(same(muted[UI_STYLE_BORDER_NORMAL], theme_color(theme_slot::window)));
    theme_style_colors(UI_STYLE_PRIMARY, nullptr);
    ui_widget_style(UI_STYLE_PRIMARY, nullptr);
}

class FormWindowTest : public guitest::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        win_ = q_gui_add_window(ctx_, "form", 0, 0, 300, 200);
        q_gui_window_set_flags(ctx_, win_, Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_IMMOVABLE);
        other_ = q_gui_add_window(ctx_, "other", 0, 0, 300, 200);
    }
    void TearDown() override {
        theme_set(THEME_DEFAULT);
        GuiTest::TearDown();
    }
    Q_GUI_WINDOW *win() { return q_gui_get_window(ctx_, win_); }
    int win_ = -1, other_ = -1;
};

TEST_F(FormWindowTest, FillDisplayLessTheMargins) {
    struct {
        float top, bottom, want_h;
    } cases[] = {{0, 0, 240}, {30, 10, 200}, {30, 0, 240}, {200, 100, 1}};
    for (const auto &c : cases) {
        window_fill_display(ctx_, win_, 320, 240, c.top, c.bottom);
        EXPECT_FLOAT_EQ(win()->x, 0);
        EXPECT_FLOAT_EQ(win()->y, 0);
        EXPECT_FLOAT_EQ(win()->w, 320);
        EXPECT_FLOAT_EQ(win()->h, c.want_h) << c.top << " " << c.bottom;
    }
    window_fill_display(nullptr, win_, 100, 100, 0, 0);
    window_fill_display(ctx_, -1, 100, 100, 0, 0);
    EXPECT_FLOAT_EQ(win()->w, 320);
}

TEST_F(FormWindowTest, ScrollToTheFocusedField) {
    int below = q_gui_add_textarea(ctx_, win_, 10, 500, 200, 24, 0, 0, nullptr, nullptr);
    int elsewhere = q_gui_add_textarea(ctx_, other_, 10, 500, 200, 24, 0, 0, nullptr, nullptr);
    ASSERT_GE(below, 0);
    const float height = win()->h;

    q_gui_set_focus(ctx_, -1);
    window_scroll_to_focus(ctx_, win_, 10);
    EXPECT_FLOAT_EQ(window_scroll_y(ctx_, win_), 0);  // nothing has the focus

    q_gui_set_focus(ctx_, elsewhere);
    window_scroll_to_focus(ctx_, win_, 10);
    EXPECT_FLOAT_EQ(window_scroll_y(ctx_, win_), 0);  // the focus is in another window

    q_gui_set_focus(ctx_, below);
    window_scroll_to_focus(ctx_, win_, 10);
    EXPECT_FLOAT_EQ(window_scroll_y(ctx_, win_), 500 + 24 + 10 - height);  // its bottom and the margin in view

    win()->scroll_y = 700;  // scrolled past it: back to its top less the margin
    window_scroll_to_focus(ctx_, win_, 10);
    EXPECT_FLOAT_EQ(window_scroll_y(ctx_, win_), 490);

    q_gui_widget_set_rect(ctx_, below, 10, 4, 200, 24);
    window_scroll_to_focus(ctx_, win_, 10);
    EXPECT_FLOAT_EQ(window_scroll_y(ctx_, win_), 0);  // never negative

    EXPECT_FLOAT_EQ(window_scroll_y(nullptr, win_), 0);
    EXPECT_FLOAT_EQ(window_scroll_y(ctx_, -1), 0);
    EXPECT_FLOAT_EQ(window_scroll_y(ctx_, 999), 0);
    window_scroll_to_focus(nullptr, win_, 10);
    window_scroll_to_focus(ctx_, 999, 10);
}

TEST_F(FormWindowTest, HeaderRuleFollowsTheScroll) {
    theme_set(THEME_LIGHT);
    ALLEGRO_BITMAP *bmp = al_create_bitmap(100, 100);
    ASSERT_NE(bmp, nullptr);
    al_set_target_bitmap(bmp);
    const theme_rgb rule = theme_color(theme_slot::rule);
    auto row_has_rule = [&](int y) {
        guitest::Rgba p = guitest::pixel(bmp, 50, y);
        return p.r == rule.r && p.g == rule.g && p.b == rule.b;
    };

    al_clear_to_color(al_map_rgb(0, 0, 0));
    win()->scroll_y = 20;
    draw_header_rule(ctx_, win_, 10, 80, 60.5f);  // drawn at 40.5: pixel row 40
    EXPECT_TRUE(row_has_rule(40));
    EXPECT_FALSE(row_has_rule(60));

    al_clear_to_color(al_map_rgb(0, 0, 0));
    win()->scroll_y = 70;  // scrolled past the rule
    draw_header_rule(ctx_, win_, 10, 80, 60.5f);
    for (int y = 0; y < 100; y++)
        ASSERT_FALSE(row_has_rule(y)) << y;

    al_clear_to_color(al_map_rgb(0, 0, 0));
    draw_header_rule(nullptr, win_, 10, 80, 60.5f);  // no context: no scroll
    EXPECT_TRUE(row_has_rule(60));
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(bmp);
}

}  // namespace
