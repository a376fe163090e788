/* The drawing kit on a real display: wrapping and shortening (checked
 * against the same lines drawn directly), spans cut on characters, inline
 * emoji widths, the push button, rounded bitmaps by probes, the scroll
 * view, the layout formulas, and a golden of the icons and controls. */
#include "draw_kit.h"

#include <allegro5/allegro_primitives.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "md_test_support.h"
#include "q_utf8.h"

namespace {

class DrawKitTest : public mdtest::MdTest {
protected:
    ALLEGRO_FONT *font() { return fonts_.font; }
    float w(const char *text) { return text_width(fonts_.font, text); }
    /* Sum of the characters measured one by one, as the wrapping does. */
    float chars_w(const std::string &text) {
        float sum = 0;
        for (size_t i = 0; i < text.size();) {
            size_t n = 1;
            while (i + n < text.size() && ((unsigned char)text[i + n] & 0xC0) == 0x80)
                n++;
            sum += w(text.substr(i, n).c_str());
            i += n;
        }
        return sum;
    }
    /* A copy of the current canvas, to compare with a later drawing. */
    ALLEGRO_BITMAP *snapshot() {
        ALLEGRO_BITMAP *copy = al_clone_bitmap(target_);
        al_set_target_bitmap(target_);
        return copy;
    }
    static int differing_pixels(ALLEGRO_BITMAP *a, ALLEGRO_BITMAP *b) {
        int n = 0;
        for (int y = 0; y < al_get_bitmap_height(a); y++) {
            for (int x = 0; x < al_get_bitmap_width(a); x++) {
                guitest::Rgba p = guitest::pixel(a, x, y), q = guitest::pixel(b, x, y);
                if (p.r != q.r || p.g != q.g || p.b != q.b) n++;
            }
        }
        return n;
    }
    /* Draws with draw_a on a fresh canvas, then draw_b on another; the
     * number of pixels in which they differ. */
    template <class A, class B>
    int compare(int cw, int ch, A draw_a, B draw_b) {
        canvas(cw, ch);
        draw_a();
        ALLEGRO_BITMAP *first = snapshot();
        canvas(cw, ch);
        draw_b();
        const int n = differing_pixels(first, target_);
        al_destroy_bitmap(first);
        return n;
    }
    int ink_pixels() {
        const theme_rgb bg = theme_color(theme_slot::window);
        int n = 0;
        for (int y = 0; y < al_get_bitmap_height(target_); y++)
            for (int x = 0; x < al_get_bitmap_width(target_); x++)
                if (!same_rgb(guitest::pixel(target_, x, y), bg)) n++;
        return n;
    }
    ALLEGRO_COLOR white() { return al_map_rgb(255, 255, 255); }
};

TEST_F(DrawKitTest, WrapHeights) {
    EXPECT_EQ(text_wrap_height(font(), 100, ""), lh_);
    EXPECT_EQ(text_wrap_height(font(), 100, nullptr), lh_);
    EXPECT_EQ(text_wrap_height(nullptr, 100, "a"), 0);
    EXPECT_EQ(text_wrap_height(font(), 100, "a\n"), 2 * lh_);
    EXPECT_EQ(text_wrap_height(font(), 100, "a\n\nb"), 3 * lh_);
    // One word ten characters wide, in room for three: broken between characters.
    EXPECT_EQ(text_wrap_height(font(), 3 * w("m") + 1, "mmmmmmmmmm"), 4 * lh_);
    // A character wider than the width stays alone on its line.
    EXPECT_EQ(text_wrap_height(font(), 1, "mm"), 2 * lh_);
}

TEST_F(DrawKitTest, WrapBreaksAtTheSpaceAndDropsIt) {
    const float width = chars_w("aaa bb");
    EXPECT_EQ(text_wrap_height(font(), width, "aaa bbb"), 2 * lh_);
    const int diff = compare(
        120, 60, [&] { text_wrap_draw(font(), 2, 2, width, 255, 255, 255, "aaa bbb"); },
        [&] {
            q_gui_draw_text(font(), white(), 2, 2, 0, "aaa");
            q_gui_draw_text(font(), white(), 2, 2 + lh_, 0, "bbb");
        });
    EXPECT_EQ(diff, 0);
}

TEST_F(DrawKitTest, WordFillingTheLineLeavesNoEmptyLine) {
    // The space after a word that fills the line is the break; it neither
    // starts the next line nor makes a blank one.
    const float width = chars_w("mmmm");
    EXPECT_EQ(text_wrap_height(font(), width, "mmmm mmmm"), 2 * lh_);
    const int diff = compare(
        120, 80, [&] { text_wrap_draw(font(), 2, 2, width, 255, 255, 255, "mmmm mmmm"); },
        [&] {
            q_gui_draw_text(font(), white(), 2, 2, 0, "mmmm");
            q_gui_draw_text(font(), white(), 2, 2 + lh_, 0, "mmmm");
        });
    EXPECT_EQ(diff, 0);
}

TEST_F(DrawKitTest, EmojiTokensWrapAsOneItem) {
    open_pack();
    const char *text = "a :grin: b";
    const float width = chars_w("a ") + lh_ + 1;
    EXPECT_EQ(text_wrap_height_emoji(font(), width, text, pack_), 2 * lh_);
    EXPECT_GT(text_wrap_height(font(), width, text), 2 * lh_);  // without a pack it is text
    // Unknown names stay text even with a pack.
    EXPECT_EQ(text_wrap_height_emoji(font(), 1000, "a :nosuchname: b", pack_), lh_);

    canvas(200, 40);
    const float drawn = draw_text_span_emoji(font(), text, 0, strlen(text), 0, 0, white(), pack_, atlas_, lh_);
    EXPECT_EQ(drawn, w("a ") + lh_ + w(" b"));
    int cell_ink = 0;  // the picture fills the token's room
    const theme_rgb bg = theme_color(theme_slot::window);
    for (int y = 0; y < (int)lh_; y++)
        for (int x = (int)w("a ") + 1; x < (int)(w("a ") + lh_) - 1; x++)
            if (!same_rgb(guitest::pixel(target_, x, y), bg)) cell_ink++;
    EXPECT_GT(cell_ink, (int)(lh_ * lh_ / 4));
    // Shortened and drawn on one line, the token kept whole.
    EXPECT_EQ(compare(
                  200, 40,
                  [&] {
                      EXPECT_EQ(text_shorten_draw(font(), 0, 0, chars_w("hi \xE2\x80\xA6") + 2, 255, 255, 255,
                                                  "hi :grin: there", pack_, atlas_),
                                lh_);
                  },
                  [&] { q_gui_draw_text(font(), white(), 0, 0, 0, "hi \xE2\x80\xA6"); }),
              0);
    canvas(200, 40);
    EXPECT_EQ(text_shorten_draw(font(), 0, 0, 100, 255, 255, 255, nullptr, pack_, atlas_), lh_);
    EXPECT_EQ(ink_pixels(), 0);
    EXPECT_EQ(draw_text_span_emoji(font(), text, 0, strlen(text), 0, 0, white(), nullptr, atlas_, lh_), w(text));
    // A token cut off by the span's end is text.
    EXPECT_EQ(draw_text_span_emoji(font(), text, 0, 7, 0, 0, white(), pack_, atlas_, lh_), w("a :grin"));
}

TEST_F(DrawKitTest, SpanIsCutOnACharacter) {
    canvas(100, 30);
    EXPECT_EQ(draw_text_span(font(), "abc", 2, 2, 0, 0, white()), 0);
    EXPECT_EQ(draw_text_span(font(), "abc", 2, 1, 0, 0, white()), 0);
    EXPECT_EQ(draw_text_span(nullptr, "abc", 0, 3, 0, 0, white()), 0);
    EXPECT_EQ(draw_text_span(font(), "abc", 1, 3, 0, 0, white()), w("bc"));
    // 1,022 letters and a two-byte character: the character does not fit
    // the 1,023 bytes and is left out whole, no replacement mark drawn.
    const std::string letters(DRAW_SPAN_MAX - 1, 'i');
    const std::string text = letters + "\xC3\xA9" + "tail";
    EXPECT_EQ(draw_text_span(font(), text.c_str(), 0, text.size(), 0, 0, white()), w(letters.c_str()));
}

TEST_F(DrawKitTest, FitShortensWithTheEllipsis) {
    const char *text = "abcdefghij";
    EXPECT_EQ(compare(
                  200, 30, [&] { draw_text_fit(font(), 1, 1, w(text), 255, 255, 255, text); },
                  [&] { q_gui_draw_text(font(), white(), 1, 1, 0, text); }),
              0);
    EXPECT_EQ(compare(
                  200, 30, [&] { draw_text_fit(font(), 1, 1, w("abc\xE2\x80\xA6") + 1, 255, 255, 255, text); },
                  [&] { q_gui_draw_text(font(), white(), 1, 1, 0, "abc\xE2\x80\xA6"); }),
              0);
    // Multi-byte characters are removed whole.
    const char *accents = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    EXPECT_EQ(compare(
                  200, 30,
                  [&] { draw_text_fit(font(), 1, 1, w("\xC3\xA9\xC3\xA9\xE2\x80\xA6") + 1, 255, 255, 255, accents); },
                  [&] { q_gui_draw_text(font(), white(), 1, 1, 0, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"); }),
              0);
    // Where only the ellipsis would be left nothing is drawn.
    canvas(100, 30);
    draw_text_fit(font(), 1, 1, w("\xE2\x80\xA6") + 1, 255, 255, 255, "wwwwww");
    draw_text_fit(font(), 1, 1, 0, 255, 255, 255, "a");
    draw_text_fit(font(), 1, 1, 50, 255, 255, 255, nullptr);
    EXPECT_EQ(ink_pixels(), 0);
}

TEST_F(DrawKitTest, ShortenKeepsTokensWhole) {
    open_pack();
    char buf[64];
    const float width = chars_w("hi \xE2\x80\xA6") + 2;
    snprintf(buf, sizeof buf, "hi :grin: there");
    text_shorten(font(), buf, sizeof buf, width, pack_);
    EXPECT_STREQ(buf, "hi \xE2\x80\xA6");
    // A width that holds the emoji keeps it.
    snprintf(buf, sizeof buf, "hi :grin: there");
    text_shorten(font(), buf, sizeof buf, chars_w("hi ") + lh_ + chars_w("\xE2\x80\xA6") + 2, pack_);
    EXPECT_STREQ(buf, "hi :grin:\xE2\x80\xA6");

    struct {
        const char *text;
        float width;
        size_t size;
        const char *want;
    } cases[] = {
        {"fits", 1000, 64, "fits"},
        {"unchanged at width 0", 0, 64, "unchanged at width 0"},
        {"only the ellipsis stays", 1, 64, "\xE2\x80\xA6"},  // one character is always one line
        {"tiny buffer", 2, 3, ""},                           // no room for the ellipsis
    };
    for (const auto &c : cases) {
        char b[64];
        snprintf(b, c.size, "%s", c.text);
        text_shorten(font(), b, c.size, c.width, nullptr);
        EXPECT_STREQ(b, c.want) << c.text;
    }
    // Characters are removed whole, and the result never outgrows the buffer.
    char accents[12] = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    text_shorten(font(), accents, sizeof accents, chars_w("\xC3\xA9\xC3\xA9\xE2\x80\xA6") + 1, nullptr);
    EXPECT_STREQ(accents, "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
    char full[8] = "abcdefg";  // a full buffer: the ellipsis and the NUL still fit
    text_shorten(font(), full, sizeof full, chars_w("abcd\xE2\x80\xA6") + 1, nullptr);
    EXPECT_STREQ(full, "abcd\xE2\x80\xA6");
}

/* A name shortened to any width keeps each emoji sequence whole (the
 * woman technologist never loses her laptop, a flag never halves) and
 * ends with "…" where it was cut. */
TEST_F(DrawKitTest, ShortenNeverSplitsAnEmojiSequence) {
    const std::string tech = "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB";
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    for (const std::string &text : {"Ann " + tech + " Archer", "ab" + flag + flag + "cd"}) {
        const float full = chars_w(text.c_str());
        for (float width = 1; width < full + 2; width += 1) {
            char buf[64];
            snprintf(buf, sizeof buf, "%s", text.c_str());
            text_shorten(font(), buf, sizeof buf, width, nullptr);
            std::string got = buf;
            if (got == text) continue;
            ASSERT_GE(got.size(), 3u) << width;
            ASSERT_EQ(got.substr(got.size() - 3), "\xE2\x80\xA6") << width;
            got.resize(got.size() - 3);
            ASSERT_EQ(text.compare(0, got.size(), got), 0) << width;
            EXPECT_EQ(q_utf8_cut_graphemes(text.data(), text.size(), got.size()), got.size())
                << "cut inside a cluster at width " << width << ": " << got;
        }
    }
}

TEST_F(DrawKitTest, ButtonHoverClickAndCursor) {
    canvas(200, 60);
    ui_pointer m = {150, 50, 0, 1, 0, DRAW_CURSOR_DEFAULT};
    EXPECT_EQ(ui_button(font(), 10, 10, 80, 30, "Go", &m, 1), 0);  // a click elsewhere
    EXPECT_EQ(m.cursor, DRAW_CURSOR_DEFAULT);
    EXPECT_TRUE(same_rgb(guitest::pixel(target_, 14, 25), theme_color(theme_slot::accent)));

    m = {20, 20, 0, 0, 0, DRAW_CURSOR_DEFAULT};
    EXPECT_EQ(ui_button(font(), 10, 10, 80, 30, "Go", &m, 1), 0);  // hovered, no click
    EXPECT_EQ(m.cursor, DRAW_CURSOR_HAND);
    EXPECT_TRUE(same_rgb(guitest::pixel(target_, 14, 25), theme_color(theme_slot::accent_hover)));
    m.down = 1;
    ui_button(font(), 10, 10, 80, 30, "Go", &m, 1);
    EXPECT_TRUE(same_rgb(guitest::pixel(target_, 14, 25), theme_color(theme_slot::accent_pressed)));

    m = {90, 40, 0, 1, 0, DRAW_CURSOR_TEXT};  // the corner, edges included
    EXPECT_EQ(ui_button(font(), 10, 10, 80, 30, "Go", &m, 0), 1);
    EXPECT_EQ(m.cursor, DRAW_CURSOR_TEXT);  // a text beam stays
    EXPECT_TRUE(same_rgb(guitest::pixel(target_, 14, 25), theme_color(theme_slot::hover)));
    m.x = 0;
    ui_button(font(), 10, 10, 80, 30, "Go", &m, 0);
    EXPECT_TRUE(same_rgb(guitest::pixel(target_, 14, 25), theme_color(theme_slot::button)));
    EXPECT_EQ(ui_button(font(), 10, 10, 80, 30, nullptr, nullptr, 1), 0);

    EXPECT_TRUE(point_in_rect(10, 10, 80, 30, 10, 40));
    EXPECT_FALSE(point_in_rect(10, 10, 80, 30, 91, 40));
}

TEST_F(DrawKitTest, RoundedBitmapByProbes) {
    ALLEGRO_BITMAP *src = al_create_bitmap(40, 40);
    ASSERT_NE(src, nullptr);
    al_set_target_bitmap(src);
    al_clear_to_color(al_map_rgb(255, 0, 0));
    struct Probe {
        int x, y;
        bool red;
    };
    struct {
        float dw, dh, radius;
        std::vector<Probe> probes;
    } cases[] = {
        {40,
         40,
         10,
         {{0, 0, false},
          {39, 39, false},
          {39, 0, false},
          {0, 39, false},
          {20, 0, true},
          {20, 20, true},
          {0, 20, true},
          {5, 5, true}}},
        {40, 40, 0, {{0, 0, true}, {39, 39, true}}},  // plain scaled bitmap
        {40, 40, 0.5f, {{0, 0, true}}},               // a radius of half a pixel: plain too
        {40, 20, 100, {{0, 0, false}, {39, 0, false}, {20, 10, true}, {1, 10, true}, {20, 1, true}}},  // capsule
        {40, 40, 100, {{3, 3, false}, {20, 1, true}, {1, 20, true}, {38, 20, true}}},                  // circle
    };
    for (const auto &c : cases) {
        canvas(50, 50);
        draw_bitmap_rounded(src, 0, 0, 40, 40, 0, 0, c.dw, c.dh, c.radius);
        for (const Probe &p : c.probes) {
            EXPECT_EQ(guitest::pixel(target_, p.x, p.y).r == 255, p.red)
                << c.dw << "x" << c.dh << " r " << c.radius << " at " << p.x << "," << p.y;
        }
        EXPECT_FALSE(guitest::pixel(target_, 45, 45).r == 255);
    }
    draw_bitmap_rounded(nullptr, 0, 0, 1, 1, 0, 0, 10, 10, 3);
    al_destroy_bitmap(src);
}

TEST_F(DrawKitTest, ScrollViewPlacesAndClips) {
    canvas(100, 200);
    int x0, y0, w0, h0;
    al_get_clipping_rectangle(&x0, &y0, &w0, &h0);
    scroll_view v;
    scroll_view_begin(&v, 50.5f, 150.9f, -7);
    EXPECT_EQ(v.scroll, 0);
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    EXPECT_EQ(cy, 50);
    EXPECT_EQ(ch, 100);
    float top, bottom;
    scroll_view_clip(&top, &bottom);
    EXPECT_EQ(top, 50.5f);
    EXPECT_EQ(bottom, 150.9f);
    scroll_view_clip(nullptr, nullptr);
    float y = 0;
    EXPECT_TRUE(scroll_view_item(&v, 30, &y));
    EXPECT_EQ(y, 50.5f);
    // Drawing is held inside the band.
    al_draw_filled_rectangle(0, 0, 100, 200, al_map_rgb(255, 0, 0));
    EXPECT_EQ(guitest::pixel(target_, 10, 49).r, theme_color(theme_slot::window).r);
    EXPECT_EQ(guitest::pixel(target_, 10, 51).r, 255);
    for (int i = 0; i < 9; i++)
        scroll_view_item(&v, 30, nullptr);
    EXPECT_EQ(scroll_view_overflow(&v), 300 - (150.9f - 50.5f));
    EXPECT_EQ(scroll_view_end(&v), 300 - (150.9f - 50.5f));
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    EXPECT_EQ(cy, y0);
    EXPECT_EQ(ch, h0);

    scroll_view s;
    scroll_view_begin(&s, 100, 200, 40);
    EXPECT_FALSE(scroll_view_item(&s, 40, &y));  // ends exactly at the band's top
    EXPECT_EQ(y, 60);
    EXPECT_TRUE(scroll_view_item(&s, 1, &y));
    EXPECT_TRUE(scroll_view_item(&s, 99, &y));
    EXPECT_FALSE(scroll_view_item(&s, 10, &y));  // starts at the bottom
    EXPECT_EQ(scroll_view_end(&s), 50);
    EXPECT_FALSE(scroll_view_item(nullptr, 1, nullptr));
    EXPECT_EQ(scroll_view_end(nullptr), 0);
}

TEST_F(DrawKitTest, LayoutFormulas) {
    EXPECT_FLOAT_EQ(layout_bottom(100, 20, 40, 1, 8), 142);  // the button reaches lower
    EXPECT_FLOAT_EQ(layout_bottom(100, 30, 20, 1, 8), 138);
    float x, y, width;
    // Room beside two 60-wide buttons.
    float next = list_row_layout(font(), "Title", 10, 400, 100, 20, 40, 60, 60, 1, 8, &x, &y, &width);
    EXPECT_FLOAT_EQ(x, 82);
    EXPECT_FLOAT_EQ(y, 100);
    EXPECT_FLOAT_EQ(width, 400 - 72 - 72);
    EXPECT_FLOAT_EQ(next, 142);
    // No room: the title goes below the buttons, full width.
    const char *longer = "A title far too long to sit between the buttons";
    next = list_row_layout(font(), longer, 10, 200, 100, 20, 40, 60, 60, 1, 8, &x, &y, &width);
    EXPECT_FLOAT_EQ(x, 10);
    EXPECT_FLOAT_EQ(y, 100 - 6 + 40 + 4);
    EXPECT_FLOAT_EQ(width, 200);
    EXPECT_FLOAT_EQ(next, 138 + 20 + 8);
    next = list_row_layout(font(), nullptr, 0, 100, 0, 20, 40, 0, 0, 1, 8, nullptr, nullptr, nullptr);
    EXPECT_FLOAT_EQ(next, 42);
}

TEST_F(DrawKitTest, IconsAndControlsGolden) {
    // Allegro's built-in font: no FreeType drift in the picture.
    ALLEGRO_FONT *builtin = builtin_font_;
    canvas(360, 150);
    const theme_rgb ink = theme_color(theme_slot::text);
    for (int kind = 0; kind < ICON_COUNT; kind++) {
        draw_icon(kind, 4 + 35.0f * (float)kind, 4, 32, 32, ink.r, ink.g, ink.b);
    }
    draw_panel(4, 44, 150, 60);
    ui_pointer m = {60, 60, 0, 0, 0, 0};
    ui_button(builtin, 14, 54, 60, 24, "Save", &m, 1);
    ui_button(builtin, 84, 54, 60, 24, "Back", &m, 0);
    draw_text_pill(builtin, 250, 52, ink.r, ink.g, ink.b, 1, "3 new");
    draw_text_align(builtin, 250, 80, ink.r, ink.g, ink.b, DRAW_ALIGN_CENTRE, "centre");
    draw_text_align(builtin, 356, 80, ink.r, ink.g, ink.b, DRAW_ALIGN_RIGHT, "right");
    draw_text_fit(builtin, 170, 110, 100, ink.r, ink.g, ink.b, "a line too long to fit here");
    ALLEGRO_BITMAP *photo = al_create_bitmap(32, 32);
    al_set_target_bitmap(photo);
    al_clear_to_color(al_map_rgb(40, 160, 90));
    al_draw_filled_rectangle(0, 0, 16, 16, al_map_rgb(230, 200, 40));
    al_set_target_bitmap(target_);
    draw_bitmap_rounded(photo, 0, 0, 32, 32, 10, 110, 36, 36, 18);
    draw_bitmap_rounded(photo, 0, 0, 32, 32, 60, 110, 60, 36, 8);
    al_destroy_bitmap(photo);
    guitest::expect_matches_golden(target_, "../ui/draw_kit_controls");

    // Unknown kinds draw the send icon.
    EXPECT_EQ(compare(
                  40, 40, [&] { draw_icon(12, 4, 4, 32, 32, 255, 255, 255); },
                  [&] { draw_icon(ICON_SEND, 4, 4, 32, 32, 255, 255, 255); }),
              0);
    canvas(40, 40);
    draw_icon(ICON_CAMERA, 4, 4, 32, 32, 255, 255, 255);
    EXPECT_GT(ink_pixels(), 20);
}

}  // namespace
