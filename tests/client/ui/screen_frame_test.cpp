/* The screen frame on a real display: the danger button's contrast in every
 * theme and state (as computed and as drawn), the status line wrapping a
 * long error without losing a character (in both forms, the toolkit label
 * checked by the toolkit's own measure), the column's placements, the
 * header's clicks and shortened titles, the buttons' focus ring, and a
 * sample screen drawn in both forms (goldens, and the forms against each
 * other). */
#include "screen_frame.h"

#include <allegro5/allegro_primitives.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "text_line.h"
#include "theme.h"
#include "ui_fonts.h"

namespace {

// These overloads compare red, green and blue and ignore alpha.
bool same(theme_rgb a, theme_rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
bool same(guitest::Rgba p, theme_rgb c) { return p.r == c.r && p.g == c.g && p.b == c.b; }
// Allegro keeps colour components as floats; al_unmap_rgb turns them into 0 to 255, so the
// comparison is made in the theme's own units.
bool same(ALLEGRO_COLOR a, theme_rgb c) {
    unsigned char r, g, b;
    al_unmap_rgb(a, &r, &g, &b);
    return r == c.r && g == c.g && b == c.b;
}
// The tolerance holds for each channel by itself, not for their sum: with 2, a pixel of (12, 8,
// 10) still counts as near (10, 10, 10).
bool near(guitest::Rgba p, theme_rgb c, int tolerance) {
    return abs(p.r - c.r) <= tolerance && abs(p.g - c.g) <= tolerance && abs(p.b - c.b) <= tolerance;
}

/* Text without its spaces and line breaks: what a wrapping must keep. */
std::string ink_of(const std::string &text) {
    // The other bytes are kept in order, so comparing two results finds a character that was lost,
    // doubled, moved or split, while the spaces dropped at a break make no difference.
    std::string out;
    for (char ch : text)
        if (ch != ' ' && ch != '\n') out += ch;
    return out;
}

// The sentence mixes the cases a wrapping has to handle: ordinary words, an address with no space
// that must be broken between characters on a narrow line, and two-byte and three-byte characters
// that must not be split.
constexpr char kLongError[] =
    "The server could not delete the account: the connection to chat.example.org was reset while it waited — "
    "see https://status.example.org/incidents/2031-04-01/a-very-long-path-without-a-single-space-in-it and "
    "try again later. Ünïcödé stays whole.";

// Tests call metrics() first, since it loads the fonts and tells the toolkit the display size.
// screen_window() then gives a parent for the toolkit form's widgets and canvas() a bitmap for the
// immediate form, and rect_of() reads back where the toolkit put a widget.
class ScreenFrameTest : public guitest::GuiDrawTest {
protected:
    // The theme is fixed here because the sample screens are compared with stored pictures; a test
    // that walks through the themes changes it for itself.
    void SetUp() override {
        GuiDrawTest::SetUp();
        theme_set(THEME_DARK_GREY);
    }
    // Scale and theme are set through free functions and outlive the fixture, so both are put back
    // for the tests that follow.
    void TearDown() override {
        GuiDrawTest::TearDown();  // the toolkit goes before the fonts it draws with
        ui_fonts_free(&fonts_);
        ui_set_scale(1.0f);
        theme_set(THEME_DEFAULT);
    }
    /* The program's fonts and the frame's metrics for a w x h display; the
     * toolkit draws with the regular font, as in the program. */
    ui_frame_metrics metrics(int w, int h) {
        // A test may call this once for each display size. The context still refers to the regular
        // font of the last call, so it is given the built-in font before that one is freed.
        if (ctx_) q_gui_set_default_font(ctx_, builtin_font_);
        ui_fonts_free(&fonts_);
        EXPECT_EQ(ui_fonts_load(&fonts_, w, h), UI_FONTS_LOADED);
        EXPECT_NE(fonts_.font_h1, nullptr) << "DejaVu is needed";
        q_gui_set_default_font(ctx_, fonts_.font);
        q_gui_set_display_size(ctx_, (float)w, (float)h);
        return ui_frame_metrics_of(&fonts_, (float)w, (float)h);
    }
    /* A full-display window in the screens' window colours. */
    int screen_window(int w, int h) {
        // The window style is flattened: one colour in all three states, no border and no rounded
        // corners. The result is the same plain fill that canvas() clears to, which lets the two
        // forms be compared pixel by pixel. The theme is set before the window is made.
        Q_GUI_THEME theme;
        ui_widget_style(UI_STYLE_WINDOW, &theme);
        const ALLEGRO_COLOR bg = theme_al_color(theme_slot::window);
        theme.bg_normal = theme.bg_hover = theme.bg_active = bg;
        theme.border_normal = theme.border_hover = theme.border_active = bg;
        theme.border_thickness = 0;
        theme.corner_rx = theme.corner_ry = 0;
        q_gui_set_theme(ctx_, &theme);
        return window((float)w, (float)h);
    }
    // The fixture keeps the bitmap in target_, and the next call destroys it. A test that needs an
    // earlier picture has to clone it first.
    ALLEGRO_BITMAP *canvas(int w, int h) {
        if (target_) al_destroy_bitmap(target_);
        target_ = al_create_bitmap(w, h);
        al_set_target_bitmap(target_);
        al_clear_to_color(theme_al_color(theme_slot::window));
        return target_;
    }
    // An unknown widget gives a rectangle of -1 in all four values. Its negative size matches no
    // expected rectangle, so the test fails with a message instead of reading through a null
    // pointer.
    ui_rect rect_of(int id) {
        const Q_GUI_WIDGET *w = q_gui_get_widget(ctx_, id);
        return w ? ui_rect{w->x, w->y, w->w, w->h} : ui_rect{-1, -1, -1, -1};
    }
    void send(const ALLEGRO_EVENT &ev) { q_gui_process_event(ctx_, &ev); }
    // A full click is a move to the place, then a press and a release of button 1 there. The move
    // comes first so that the pointer is already over the widget when the button goes down, as
    // with a real mouse.
    void click_at(float x, float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, display_));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, display_));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, display_));
    }
    ui_fonts fonts_{};
};

// A hundredth of a pixel allows for float rounding where the two forms add up the same sizes in a
// different order, and is far below a visible shift.
void expect_rect(ui_rect got, ui_rect want, const std::string &what) {
    EXPECT_NEAR(got.x, want.x, 0.01) << what;
    EXPECT_NEAR(got.y, want.y, 0.01) << what;
    EXPECT_NEAR(got.w, want.w, 0.01) << what;
    EXPECT_NEAR(got.h, want.h, 0.01) << what;
}

/* ---- Danger buttons ---- */

TEST_F(ScreenFrameTest, DangerButtonsKeepTheirContrastInEveryThemeAndState) {
    const ui_frame_metrics m = metrics(860, 620);
    static constexpr unsigned kSlots[3] = {theme_slot::error, theme_slot::error_hover, theme_slot::error_pressed};
    // Counts the fills that had to leave the theme's own error colour. It is checked after the
    // loops, so the branch for adjusted colours is known to have run at least once.
    int moved = 0;
    for (unsigned t = 0; t < THEME_COUNT; t++) {
        theme_set(t);
        theme_rgb c[UI_STYLE_COLOR_COUNT];
        theme_style_colors(UI_STYLE_DANGER, c);
        const theme_rgb ink = c[UI_STYLE_TEXT_NORMAL];
        // The label's colour is one of two fixed inks, light or dark, and the fill is what gives
        // way when the contrast is too low.
        EXPECT_TRUE(same(ink, theme_ink_light) || same(ink, theme_ink_dark)) << theme_name(t);
        for (int s = 0; s < 3; s++) {
            const std::string what = std::string(theme_name(t)) + " state " + std::to_string(s);
            // One text in every state: the label does not flip under the pointer.
            EXPECT_TRUE(same(c[UI_STYLE_TEXT_NORMAL + s], ink)) << what;
            // The style table holds a part's normal, hover and pressed colours in a row, so adding
            // s to the first index picks the state: 0 normal, 1 hover, 2 pressed. kSlots follows
            // the same order.
            const theme_rgb fill = c[UI_STYLE_BG_NORMAL + s];
            const double ratio = color_contrast_ratio(fill, ink);
            EXPECT_GE(ratio, THEME_DANGER_MIN_CONTRAST) << what;
            // The theme's own error colour wherever it already holds; else
            // the least change that reaches the contrast.
            const theme_rgb own = theme_color(kSlots[s]);
            if (color_contrast_ratio(own, ink) >= THEME_DANGER_MIN_CONTRAST) {
                EXPECT_TRUE(same(fill, own)) << what;
            } else {
                moved++;
                // The upper bound shows that the fill moved no further than needed: it passes the
                // minimum by less than 0.15.
                EXPECT_LT(ratio, THEME_DANGER_MIN_CONTRAST + 0.15) << what;
            }

            // As drawn: normal (pointer away), hovered, pressed.
            canvas(240, 60);
            // The button spans x from 10 to 210. A pointer at 230 is outside it and one at 100
            // inside, and the third field is set for the pressed state alone.
            ui_pointer mouse = {s == 0 ? 230 : 100, 30, s == 2 ? 1 : 0, 0, 0, 0};
            ui_button_kind(m.font, 10, 10, 200, m.button_h, "Delete", &mouse, UI_BUTTON_DANGER);
            // The sample is 6 pixels in from the left edge and at half height, past the border and
            // left of the area searched for the label below.
            EXPECT_TRUE(same(guitest::pixel(target_, 16, 10 + (int)(m.button_h / 2)), fill)) << what;
            // Some pixels of the label are the text colour itself.
            bool ink_seen = false;
            // Glyph edges are blended with the fill, so most label pixels may be a mixture. One
            // pure pixel is enough, and the search of the button's middle stops at the first.
            for (int y = 10; y < 10 + (int)m.button_h && !ink_seen; y++)
                for (int x = 60; x < 160 && !ink_seen; x++)
                    ink_seen = same(guitest::pixel(target_, x, y), ink);
            EXPECT_TRUE(ink_seen) << what;
        }
        // The focus ring is drawn in the text colour: it shows on the fill.
        EXPECT_TRUE(same(c[UI_STYLE_BORDER_ACTIVE], ink)) << theme_name(t);
    }
    // The dark themes' pressed red is too light for white and too dark for
    // black: nudged.
    EXPECT_GT(moved, 0);
    // theme_danger_colors_of reads an unknown theme as the default one.
    theme_rgb a[3], b[3], ia, ib;
    theme_danger_colors_of(99, a, &ia);
    theme_danger_colors_of(THEME_DEFAULT, b, &ib);
    EXPECT_TRUE(same(a[0], b[0]) && same(a[2], b[2]) && same(ia, ib));
    theme_danger_colors_of(THEME_DARK, nullptr, nullptr);  // either output may be NULL
}

TEST_F(ScreenFrameTest, ButtonKindsMapToTheirStyles) {
    EXPECT_EQ(ui_button_style_kind(UI_BUTTON_PRIMARY), (unsigned)UI_STYLE_PRIMARY);
    EXPECT_EQ(ui_button_style_kind(UI_BUTTON_SECONDARY), (unsigned)UI_STYLE_SECONDARY);
    EXPECT_EQ(ui_button_style_kind(UI_BUTTON_DANGER), (unsigned)UI_STYLE_DANGER);
    EXPECT_EQ(ui_button_style_kind(UI_BUTTON_PLAIN), (unsigned)UI_STYLE_PLAIN);
    // A kind outside the list, below it or at its count, falls back to the secondary style, so a
    // wrong number still gives a usable button.
    EXPECT_EQ(ui_button_style_kind(-1), (unsigned)UI_STYLE_SECONDARY);
    EXPECT_EQ(ui_button_style_kind(UI_BUTTON_KIND_COUNT), (unsigned)UI_STYLE_SECONDARY);
    // A plain button is the window until hovered.
    theme_rgb plain[UI_STYLE_COLOR_COUNT];
    theme_style_colors(UI_STYLE_PLAIN, plain);
    EXPECT_TRUE(same(plain[UI_STYLE_BG_NORMAL], theme_color(theme_slot::window)));
    EXPECT_TRUE(same(plain[UI_STYLE_BG_HOVER], theme_color(theme_slot::hover)));
    EXPECT_TRUE(same(plain[UI_STYLE_TEXT_NORMAL], theme_color(theme_slot::text)));
}

TEST_F(ScreenFrameTest, FocusedToolkitButtonsShowARing) {
    const ui_frame_metrics m = metrics(400, 200);
    const int win = screen_window(400, 200);
    const int kinds[] = {UI_BUTTON_PRIMARY, UI_BUTTON_SECONDARY, UI_BUTTON_DANGER, UI_BUTTON_PLAIN};
    int ids[4];
    for (int k = 0; k < 4; k++) {
        ids[k] = ui_frame_add_button(ctx_, win, "Go", kinds[k], nullptr, nullptr);
        ASSERT_GE(ids[k], 0);
        // Buttons of 90 pixels every 95 leave 5 pixels between them. They start at 10, 105, 200
        // and 295, and the last one ends at 385, inside the 400-pixel window.
        q_gui_widget_set_rect(ctx_, ids[k], 10 + 95.0f * (float)k, 20, 90, m.button_h);
    }
    for (int k = 0; k < 4; k++) {
        theme_rgb c[UI_STYLE_COLOR_COUNT];
        theme_style_colors(ui_button_style_kind(kinds[k]), c);
        const int x = 10 + 95 * k, y = 20 + (int)(m.button_h / 2);
        // Focus is taken away first, because the last round left it on the button before and the
        // plain border can be read only from an unfocused one.
        q_gui_set_focus(ctx_, -1);
        frame(400, 200);
        EXPECT_TRUE(near(guitest::pixel(target_, x, y), c[UI_STYLE_BORDER_NORMAL], 2)) << "kind " << k;
        // Without focus the border is one pixel wide: x is the border and x + 1 already the fill.
        // With focus, the same two columns both have to show the ring.
        EXPECT_TRUE(near(guitest::pixel(target_, x + 1, y), c[UI_STYLE_BG_NORMAL], 2)) << "kind " << k;
        // Focused: a ring two pixels wide inside the edge.
        q_gui_set_focus(ctx_, ids[k]);
        frame(400, 200);
        for (int dx : {0, 1})
            EXPECT_TRUE(near(guitest::pixel(target_, x + dx, y), c[UI_STYLE_BORDER_ACTIVE], 2)) << "kind " << k;
        // The ring differs from the fill it is drawn on.
        EXPECT_GT(color_contrast_ratio(c[UI_STYLE_BORDER_ACTIVE], c[UI_STYLE_BG_NORMAL]), 1.5) << "kind " << k;
    }
}

/* ---- Status line and text blocks ---- */

TEST_F(ScreenFrameTest, StatusLineWrapsALongErrorWithoutCuttingIt) {
    const ui_frame_metrics m = metrics(860, 620);
    const int win = screen_window(860, 620);
    // The label is made without text and in the muted style. Placing the status later sets its
    // text, its colour and its rectangle, so one widget serves all widths.
    const int label = ui_frame_add_text(ctx_, win, nullptr, UI_STYLE_MUTED);
    ASSERT_GE(label, 0);
    const std::string text = kLongError;
    // The widths run from 12 pixels, where the text has to break between characters, to 4000, the
    // one width from which more than one line is not demanded.
    for (float width : {12.0f, 60.0f, 180.0f, 369.0f, 828.0f, 4000.0f}) {
        const std::string what = "width " + std::to_string(width);
        std::vector<ui_line> lines(600);
        // The function returns the number of lines the text needs even when fewer can be stored.
        // The check against 600 therefore has to come before the loop, which would otherwise read
        // past the vector.
        const int n = ui_wrap_lines(m.font, width, kLongError, lines.data(), (int)lines.size());
        ASSERT_GT(n, 0) << what;
        ASSERT_LE(n, (int)lines.size()) << what;
        std::string joined;
        for (int i = 0; i < n; i++) {
            // start and end are byte offsets into the original text, with end one past the last
            // byte.
            const std::string line = text.substr(lines[i].start, lines[i].end - lines[i].start);
            // Lines start and end on characters and fit, unless one
            // character alone is wider than the line.
            EXPECT_EQ(q_utf8_cut(line.data(), line.size(), line.size()), line.size()) << what;
            // A byte of the form 10xxxxxx continues a character. 0xA9 masked with 0xC0 gives 0x80,
            // so a line must not start with it; 0xC3 gives 0xC0 and may.
            EXPECT_TRUE(line.empty() || ((unsigned char)line[0] & 0xC0) != 0x80) << what;
            // Finds the length of the line's first character. For a line holding just one two-byte
            // letter, first goes from 1 to 2 and equals the size, so the width check is skipped: a
            // single character cannot be broken further.
            size_t first = line.empty() ? 0 : 1;
            while (first < line.size() && ((unsigned char)line[first] & 0xC0) == 0x80)
                first++;
            if (first < line.size()) {
                EXPECT_LE((float)q_gui_text_width(m.font, line.c_str()), width) << what << ": " << line;
            }
            // The added line feed is removed again by ink_of, so it cannot hide or cause a
            // difference.
            joined += line + "\n";
        }
        EXPECT_EQ(ink_of(joined), ink_of(text)) << what;
        if (width < 4000) {
            EXPECT_GT(n, 1) << what;
        }
        // Immediate form: as high as its lines.
        canvas(900, 100);
        // The returned height counts all the lines, also those that fall below the 100-pixel
        // canvas. Three lines give 3 * line_h, and a screen uses this to place what comes next.
        EXPECT_FLOAT_EQ(ui_status_draw(&m, 10, 10, width, UI_STATUS_ERROR, kLongError), (float)n * m.line_h) << what;

        // Toolkit form: one label with every line, which the toolkit shows
        // whole in the rectangle the column gives it.
        ui_column col;
        // The column takes its width from the display less a margin on each side. Setting
        // display_w to the wanted width plus two margins leaves exactly that width, and the copy
        // keeps the real metrics unchanged for the next round.
        ui_frame_metrics narrow = m;
        narrow.display_w = width + 2 * m.margin;
        ui_column_begin(&col, &narrow, 100);
        EXPECT_EQ(ui_column_place_status(&col, ctx_, label, UI_STATUS_ERROR, kLongError), n) << what;
        const std::string shown = q_gui_label_get_text(ctx_, label);
        EXPECT_EQ(ink_of(shown), ink_of(text)) << what;
        EXPECT_NEAR(rect_of(label).h, (float)n * m.line_h, 0.01) << what;
        // (A line narrower than one character cannot hold it.)
        if (width >= 60) {
            EXPECT_EQ(q_gui_label_fits(ctx_, label, nullptr, nullptr), 1) << what;
        }
        // The label was created in the muted style, so the error colour here shows that placing a
        // status also recolours its widget.
        EXPECT_TRUE(same(q_gui_get_widget(ctx_, label)->theme.text_normal, theme_color(theme_slot::error))) << what;
    }
    // The status kinds' colours, and an empty status keeps one line.
    EXPECT_EQ(ui_status_slot(UI_STATUS_INFO), (unsigned)theme_slot::text_muted);
    EXPECT_EQ(ui_status_slot(UI_STATUS_ERROR), (unsigned)theme_slot::error);
    EXPECT_EQ(ui_status_slot(UI_STATUS_SUCCESS), (unsigned)theme_slot::success);
    EXPECT_EQ(ui_status_slot(UI_STATUS_WARNING), (unsigned)theme_slot::warning);
    EXPECT_EQ(ui_status_slot(42), (unsigned)theme_slot::text_muted);
    EXPECT_FLOAT_EQ(ui_status_draw(&m, 0, 0, 300, UI_STATUS_INFO, ""), m.line_h);
    EXPECT_FLOAT_EQ(ui_status_draw(&m, 0, 0, 300, UI_STATUS_INFO, nullptr), m.line_h);
    // Without metrics there is no line height to reserve, so the height is 0 and not one line.
    EXPECT_FLOAT_EQ(ui_status_draw(nullptr, 0, 0, 300, UI_STATUS_INFO, "x"), 0);
}

TEST_F(ScreenFrameTest, WrappingBreaksAtSpacesAndLineBreaks) {
    const ui_frame_metrics m = metrics(860, 620);
    struct Case {
        const char *text;
        float width;  // in widths of "mmmm"; 0: very wide
        std::vector<std::string> lines;
    };
    // Widths are measured in the font itself, so the table does not depend on its size. At 1.1
    // units four letters fit, but a fifth would need about 1.25; at 0.001 units not even one
    // character fits, and each gets its own line.
    const float unit = (float)q_gui_text_width(m.font, "mmmm");
    const Case cases[] = {
        {"", 0, {""}},
        {"one", 0, {"one"}},
        {"one two", 0, {"one two"}},
        {"a\nb", 0, {"a", "b"}},
        {"a\n", 0, {"a", ""}},
        {"a\n\nb", 0, {"a", "", "b"}},
        // The space at a break is dropped, not carried to the next line.
        {"mmmm mmmm", 1.1f, {"mmmm", "mmmm"}},
        {"mmm mmm mmm", 1.1f, {"mmm", "mmm", "mmm"}},
        {"mmmm   mmmm", 1.1f, {"mmmm", "mmmm"}},
        // A word wider than the line breaks between characters.
        {"mmmmmmmm", 1.1f, {"mmmm", "mmmm"}},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         0.001f,
         {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"}},
    };
    for (const Case &c : cases) {
        // A width of 0 in the table stands for 10000 pixels, where only the line feeds in the text
        // can end a line.
        const float width = c.width > 0 ? c.width * unit : 10000;
        ui_line lines[16];
        const int n = ui_wrap_lines(m.font, width, c.text, lines, 16);
        ASSERT_EQ(n, (int)c.lines.size()) << c.text;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(std::string(c.text + lines[i].start, lines[i].end - lines[i].start), c.lines[i]) << c.text;
        char joined[256];
        // The joined form has to break at the same places and give the same count, with a line
        // feed between lines and none after the last one.
        EXPECT_EQ(ui_wrap_join(m.font, width, c.text, joined, sizeof joined), n);
        std::string want;
        for (int i = 0; i < n; i++)
            want += (i ? "\n" : "") + c.lines[i];
        EXPECT_EQ(joined, want) << c.text;
    }
    EXPECT_EQ(ui_wrap_lines(nullptr, 100, "a", nullptr, 0), 0);
    // A null text counts as one empty line, just as "" does in the table, and a null font gives no
    // lines at all.
    EXPECT_EQ(ui_wrap_lines(m.font, 100, nullptr, nullptr, 0), 1);
    char small[4] = "xyz";
    // Four bytes hold "abc" and the NUL. The return value still describes the wrapping, one line,
    // and does not tell that the text was cut.
    EXPECT_EQ(ui_wrap_join(m.font, 10000, "abcdef", small, sizeof small), 1);
    EXPECT_STREQ(small, "abc");  // cut to the buffer, still terminated
    // With no buffer to write to the result is 0, whatever size is passed along.
    EXPECT_EQ(ui_wrap_join(m.font, 10000, "abc", nullptr, 4), 0);
}

/* ---- Column ---- */

TEST_F(ScreenFrameTest, ColumnPlacesBlocksOneSpacingApart) {
    // An ordinary window, a narrow tall one and a wide low one. The expected values are built from
    // the metrics, so they hold at whatever scale each size gives.
    const int sizes[][2] = {{860, 620}, {400, 700}, {2560, 720}};
    for (const auto &sz : sizes) {
        const std::string what = std::to_string(sz[0]) + "x" + std::to_string(sz[1]);
        const ui_frame_metrics m = metrics(sz[0], sz[1]);
        const float s = m.scale, W = (float)sz[0], H = (float)sz[1];
        EXPECT_FLOAT_EQ(m.margin, 16 * s) << what;
        EXPECT_FLOAT_EQ(m.button_h, 40 * s) << what;
        EXPECT_EQ(m.heading, fonts_.font_h1) << what;
        EXPECT_GT(al_get_font_line_height(m.heading), al_get_font_line_height(m.font)) << what;

        // Immediate form.
        ui_column c;
        // The column starts at y = 100. Each block is placed at the current y, which then moves
        // down by the block's height and one spacing, so the order of the calls is the order on
        // the screen.
        ui_column_begin(&c, &m, 100);
        ui_rect label;
        // A height of 0 asks for the standard one, the height of a button.
        const ui_rect field = ui_column_field(&c, 0, &label);
        // The label's text (4 px into its rectangle) starts at the field's edge.
        expect_rect(label, {m.margin - 4, 100, W - 2 * m.margin + 8, m.line_h}, what + " label");
        expect_rect(field, {m.margin, 100 + m.line_h + m.label_gap, W - 2 * m.margin, m.button_h}, what + " field");
        // The test keeps its own y beside the column's, so a wrong step after any block shows up
        // in the next rectangle.
        float y = field.y + field.h + m.spacing;
        int lines = 0;
        const ui_rect para = ui_column_text(&c, kLongError, &lines);
        // A null buffer of size 0 asks for the count alone. The column must wrap to the same width
        // that its field has.
        EXPECT_EQ(lines, ui_wrap_lines(m.font, W - 2 * m.margin, kLongError, nullptr, 0)) << what;
        expect_rect(para, {m.margin - 4, y, W - 2 * m.margin + 8, (float)lines * m.line_h}, what + " paragraph");
        y += para.h + m.spacing;
        ui_column_gap(&c, 10);
        // A negative gap is ignored. If it were not, y would move by 5 instead of 10 and the next
        // block would creep up into the spacing.
        ui_column_gap(&c, -5);  // no room taken back
        y += 10;
        const ui_rect bare = ui_column_field(&c, 80, nullptr);
        expect_rect(bare, {m.margin, y, W - 2 * m.margin, 80}, what + " field without label");
        y += 80 + m.spacing;
        const ui_rect list = ui_column_list(&c, 50);
        expect_rect(list, {m.margin, y, W - 2 * m.margin, 50}, what + " list");
        y += 50 + m.spacing;
        // A height of 0 means something else for a list than for a field: it takes what is left
        // down to the bottom margin, H - margin - y.
        const ui_rect rest = ui_column_list(&c, 0);
        expect_rect(rest, {m.margin, y, W - 2 * m.margin, H - m.margin - y}, what + " remaining list");
        // The list before ended at the bottom margin and the spacing moved y past it. The
        // remaining height would be below zero, so it is held at 0.
        const ui_rect none = ui_column_list(&c, 0);  // nothing left: empty, never negative
        EXPECT_FLOAT_EQ(none.h, 0) << what;

        // The toolkit form gives its widgets the same rectangles.
        const int win = screen_window(sz[0], sz[1]);
        // The widgets are made without a useful place, the field and the list at 10 by 10 pixels,
        // so the rectangles checked below can come only from the placing calls.
        const int l = ui_frame_add_text(ctx_, win, nullptr, UI_STYLE_MUTED);
        const int f = q_gui_add_textarea(ctx_, win, 0, 0, 10, 10, 0, 64, nullptr, nullptr);
        const int p = ui_frame_add_text(ctx_, win, nullptr, UI_STYLE_MUTED);
        const int b = q_gui_add_textarea(ctx_, win, 0, 0, 10, 10, 1, 64, nullptr, nullptr);
        const int lv = q_gui_add_listbox(ctx_, win, 0, 0, 10, 10, 0, nullptr, nullptr);
        ASSERT_TRUE(l >= 0 && f >= 0 && p >= 0 && b >= 0 && lv >= 0);
        ui_column t;
        // The same start and the same order of blocks as above are needed, since each rectangle
        // depends on the blocks before it.
        ui_column_begin(&t, &m, 100);
        ui_column_place_field(&t, ctx_, l, f, 0);
        EXPECT_EQ(ui_column_place_text(&t, ctx_, p, kLongError), lines) << what;
        ui_column_gap(&t, 10);
        // A label id of -1 means a field without a label, like the null label rectangle in the
        // immediate form; no label height or gap is then added.
        ui_column_place_field(&t, ctx_, -1, b, 80);
        ui_column_place(&t, ctx_, lv, 50);
        expect_rect(rect_of(l), label, what + " toolkit label");
        expect_rect(rect_of(f), field, what + " toolkit field");
        expect_rect(rect_of(p), para, what + " toolkit paragraph");
        expect_rect(rect_of(b), bare, what + " toolkit bare field");
        expect_rect(rect_of(lv), list, what + " toolkit list");
        EXPECT_EQ(q_gui_label_fits(ctx_, p, nullptr, nullptr), 1) << what;
    }
}

TEST_F(ScreenFrameTest, ButtonRowsKeepTheMainActionAtTheLeftEdge) {
    struct Case {
        int w, h;
        std::vector<const char *> labels;
        int fill;
        int lines;  // -1: whatever the widths give (checked by the rule)
    };
    // With fill set, the buttons of a row widen to use the whole column. The second set of four
    // shows the limit: shares of one row would be too narrow for the labels, so each button gets a
    // row of its own and the result is 4.
    const Case cases[] = {
        {860, 620, {"Save", "Cancel"}, 0, 1},
        {860, 620, {"Save", "Cancel"}, 1, 1},
        {860, 620, {"Delete my account forever"}, 1, 1},
        {400, 700, {"Save changes", "Cancel", "Delete forever", "More"}, 0, -1},
        {400, 700, {"Save changes", "Cancel", "Delete forever", "More"}, 1, 4},  // shares would cut: stacked
        {400, 700, {"A label far longer than the narrow column can ever hold on one line"}, 0, 1},
        {300, 700, {"One", "Two", "Three", "Four", "Five", "Six"}, 0, -1},
    };
    for (const Case &k : cases) {
        const std::string what = std::to_string(k.w) + " " + k.labels[0] + (k.fill ? " filled" : "");
        const ui_frame_metrics m = metrics(k.w, k.h);
        ui_column c;
        ui_column_begin(&c, &m, 50);
        const int n = (int)k.labels.size();
        std::vector<ui_rect> r(n);
        const int lines = ui_column_buttons(&c, k.labels.data(), n, k.fill, r.data());
        if (k.lines >= 0) {
            EXPECT_EQ(lines, k.lines) << what;
        }
        const float left = m.margin, right = (float)k.w - m.margin;
        // The first label is the main action. It stays at the left margin and on the first row in
        // each case, filled or not.
        EXPECT_FLOAT_EQ(r[0].x, left) << what;  // the main action
        EXPECT_FLOAT_EQ(r[0].y, 50) << what;
        int rows = 1;
        for (int i = 0; i < n; i++) {
            EXPECT_FLOAT_EQ(r[i].h, m.button_h) << what << " " << i;  // one height
            EXPECT_GE(r[i].x, left - 0.01) << what << " " << i;
            EXPECT_LE(r[i].x + r[i].w, right + 0.01) << what << " " << i;
            // The width a label needs is capped at the column's width. The very long label
            // therefore gets a button as wide as the column and no wider.
            const float need = std::min(ui_button_width(&m, k.labels[i]), right - left);
            EXPECT_GE(r[i].w, need - 0.01) << what << " " << i;  // no label cut
            if (!k.fill) {
                EXPECT_FLOAT_EQ(r[i].w, need) << what << " " << i;
            }
            if (i == 0) continue;
            // A larger y than the button before marks a new row, which has to start at the left
            // margin. On the same row the next button follows after one button gap.
            if (r[i].y > r[i - 1].y) {
                rows++;
                EXPECT_FLOAT_EQ(r[i].x, left) << what << " " << i;
                EXPECT_FLOAT_EQ(r[i].y, r[i - 1].y + m.button_h + m.button_gap) << what << " " << i;
                // A new line only when the button does not fit after the last.
                if (!k.fill) {
                    // Rows are filled greedily: the button must not have fitted behind the
                    // previous one. This is checked for unfilled rows alone, as filling changes
                    // the widths that the rule would compare.
                    EXPECT_GT(r[i - 1].x + r[i - 1].w + m.button_gap + r[i].w, right) << what << " " << i;
                }
            } else {
                EXPECT_FLOAT_EQ(r[i].y, r[i - 1].y) << what << " " << i;
                EXPECT_FLOAT_EQ(r[i].x, r[i - 1].x + r[i - 1].w + m.button_gap) << what << " " << i;
            }
        }
        EXPECT_EQ(rows, lines) << what;
        if (k.fill && lines == 1) {
            EXPECT_NEAR(r[n - 1].x + r[n - 1].w, right, 0.01) << what;  // fills the row
        }
        // The spacing is added once, below the last row, and not between the rows, which are one
        // button gap apart.
        EXPECT_FLOAT_EQ(c.y, r[n - 1].y + m.button_h + m.spacing) << what;

        // The toolkit form places its buttons alike; a hidden one is left out.
        const int win = screen_window(k.w, k.h);
        std::vector<int> ids(n);
        for (int i = 0; i < n; i++)
            ids[i] = ui_frame_add_button(ctx_, win, k.labels[i], UI_BUTTON_SECONDARY, nullptr, nullptr);
        ui_column t;
        ui_column_begin(&t, &m, 50);
        ui_column_place_buttons(&t, ctx_, ids.data(), n, k.fill);
        for (int i = 0; i < n; i++)
            expect_rect(rect_of(ids[i]), r[i], what + " toolkit " + std::to_string(i));
        if (n > 1) {
            // Hiding the first button and placing again must move the second one to the left edge;
            // otherwise the row would start with an empty hole.
            q_gui_widget_set_visible(ctx_, ids[0], 0);
            ui_column_begin(&t, &m, 50);
            ui_column_place_buttons(&t, ctx_, ids.data(), n, k.fill);
            EXPECT_FLOAT_EQ(rect_of(ids[1]).x, left) << what;
        }
    }
    ui_column c;
    const ui_frame_metrics m = metrics(860, 620);
    ui_column_begin(&c, &m, 0);
    ui_rect out[1];
    // With no buttons there are no rows, and c.y stays at 0: an empty row must not leave a spacing
    // behind. A null column also gives 0.
    EXPECT_EQ(ui_column_buttons(&c, nullptr, 0, 0, out), 0);
    EXPECT_EQ(ui_column_buttons(nullptr, nullptr, 1, 0, out), 0);
    EXPECT_FLOAT_EQ(c.y, 0);
}

/* ---- Header ---- */

TEST_F(ScreenFrameTest, HeaderReportsWhatWasClicked) {
    // Actions are laid out from the right, so index 0 is the rightmost button and index 1 stands
    // to its left. The index is also the value reported for a click.
    const ui_header_action actions[] = {{"Delete", UI_BUTTON_DANGER, nullptr}, {"Edit", UI_BUTTON_SECONDARY, nullptr}};
    for (const int w : {860, 400}) {
        const ui_frame_metrics m = metrics(w, 620);
        ui_header_layout l;
        ui_header_compute(&m, 1, "Group members", actions, 2, &l);
        // The pointer holds whole pixels, so the centres are cut to integers; they are still well
        // inside the parts.
        auto centre_x = [](ui_rect r) { return (int)(r.x + r.w / 2); };
        auto centre_y = [](ui_rect r) { return (int)(r.y + r.h / 2); };
        struct Case {
            const char *name;
            int x, y, clicked;
            int want;
        };
        const Case cases[] = {
            {"back", centre_x(l.back), centre_y(l.back), 1, UI_HEADER_BACK},
            {"action 0", centre_x(l.actions[0]), centre_y(l.actions[0]), 1, 0},
            {"action 1", centre_x(l.actions[1]), centre_y(l.actions[1]), 1, 1},
            {"title", centre_x(l.title), centre_y(l.title), 1, UI_HEADER_NONE},
            {"back, no click", centre_x(l.back), centre_y(l.back), 0, UI_HEADER_NONE},
            {"under the rule", centre_x(l.back), (int)l.bottom, 1, UI_HEADER_NONE},
        };
        for (const Case &k : cases) {
            canvas(w, 620);
            ui_pointer mouse = {k.x, k.y, 0, k.clicked, 0, 0};
            EXPECT_EQ(ui_header_draw(&m, 1, "Group members", actions, 2, &mouse), k.want) << w << " " << k.name;
            // A click reported is used up; one over nothing stays.
            EXPECT_EQ(mouse.clicked, k.want == UI_HEADER_NONE ? k.clicked : 0) << w << " " << k.name;
        }
        // A click where Back would be must report nothing when the header has no Back, and with a
        // null pointer the header is only drawn.
        ui_pointer mouse = {centre_x(l.back), centre_y(l.back), 0, 1, 0, 0};
        EXPECT_EQ(ui_header_draw(&m, 0, "No way back", actions, 2, &mouse), UI_HEADER_NONE) << w;
        EXPECT_EQ(ui_header_draw(&m, 1, "No pointer", actions, 2, nullptr), UI_HEADER_NONE) << w;

        // Where the parts are: back at the left margin, action 0 at the
        // right one, all one height on one line, the title between.
        EXPECT_FLOAT_EQ(l.back.x, m.margin);
        EXPECT_FLOAT_EQ(l.back.w, ui_button_width(&m, UI_BACK_LABEL));
        EXPECT_FLOAT_EQ(l.actions[0].x + l.actions[0].w, (float)w - m.margin);
        EXPECT_FLOAT_EQ(l.actions[1].x + l.actions[1].w + m.button_gap, l.actions[0].x);
        for (const ui_rect &r : {l.back, l.actions[0], l.actions[1], l.title}) {
            EXPECT_FLOAT_EQ(r.y, m.header_top);
            EXPECT_FLOAT_EQ(r.h, m.button_h);
        }
        // The title's text is drawn 4 pixels inside its rectangle on both sides. Adding or taking
        // away 4 gives the edge of the text, and that edge is what stands one spacing from Back
        // and from the leftmost action.
        EXPECT_FLOAT_EQ(l.title.x + 4, l.back.x + l.back.w + m.spacing);
        EXPECT_FLOAT_EQ(l.title.x + l.title.w - 4, l.actions[1].x - m.spacing);
        // The rule may be up to a pixel from the header's height, which leaves room for drawing it
        // on whole pixels.
        EXPECT_NEAR(l.rule_y, m.header_h, 1.0f);
        EXPECT_FLOAT_EQ(l.bottom, m.header_h + m.margin);
    }
}

TEST_F(ScreenFrameTest, HeaderShortensALongTitleToOneLine) {
    const ui_header_action action = {"Leave", UI_BUTTON_DANGER, nullptr};
    const char *long_title =
        "A conversation whose title goes on far longer than any window could show beside its buttons";
    struct Case {
        int w;
        const char *title;
        bool shortened;
    };
    // The last title is made of accented letters of two bytes each, so a cut that counted bytes
    // could land in the middle of one.
    const Case cases[] = {
        {860, "Group members", false},
        {860, long_title, true},
        {400, long_title, true},
        {400,
         "\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 "
         "\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9",
         true},
    };
    for (const Case &k : cases) {
        const ui_frame_metrics m = metrics(k.w, 620);
        ui_header_layout l;
        ui_header_compute(&m, 1, k.title, &action, 1, &l);
        const std::string shown = l.title_text, what = std::to_string(k.w) + " " + k.title;
        // The text has 4 pixels less than the rectangle on either side, 8 in all.
        const float room = l.title.w - 8;
        EXPECT_LE((float)q_gui_text_width(m.heading, l.title_text), room) << what;
        EXPECT_EQ(q_utf8_cut(shown.data(), shown.size(), shown.size()), shown.size()) << what;
        if (k.shortened) {
            ASSERT_GT(shown.size(), 3u) << what;
            // The ellipsis takes the last three bytes of the shown title, so what stands before it
            // is the title less those three.
            EXPECT_EQ(shown.substr(shown.size() - 3), DRAW_ELLIPSIS) << what;
            // rfind with a start of 0 can match at the very beginning only, so this tests that the
            // kept part is an unchanged start of the full title.
            EXPECT_EQ(std::string(k.title).rfind(shown.substr(0, shown.size() - 3), 0), 0u) << what;
        } else {
            EXPECT_EQ(shown, k.title) << what;
        }
    }
    // No room at all: no title, and nothing overlaps.
    const ui_frame_metrics m = metrics(200, 620);
    ui_header_layout l;
    // At 200 pixels Back and the action leave no room for the title. Its width may shrink to 0 but
    // not below, and not even an ellipsis is shown.
    ui_header_compute(&m, 1, long_title, &action, 1, &l);
    EXPECT_STREQ(l.title_text, "");
    EXPECT_GE(l.title.w, 0);
    ui_header_compute(&m, 1, nullptr, nullptr, 5, &l);  // NULL actions: none
    EXPECT_EQ(l.action_count, 0);
    EXPECT_STREQ(l.title_text, "");
}

/* On a window too narrow for Back and the actions side by side, the
 * actions narrow together and keep one button gap from Back and each
 * other; where they fit they keep their labels' widths. */
TEST_F(ScreenFrameTest, NarrowHeaderActionsKeepAGapFromBack) {
    const ui_header_action actions[] = {{"Refresh", UI_BUTTON_SECONDARY, nullptr},
                                        {"New channel", UI_BUTTON_PRIMARY, nullptr}};
    for (const float width : {860.0f, 300.0f, 240.0f, 200.0f}) {
        const ui_frame_metrics m = metrics(width, 600);
        ui_header_layout l;
        ui_header_compute(&m, 1, "Channels", actions, 2, &l);
        // From left to right the header reads Back, action 1, action 0. The gaps are checked in
        // that order, and the last check keeps action 0 inside the right margin.
        EXPECT_GE(l.actions[1].x, l.back.x + l.back.w + m.button_gap - 0.01f) << width;
        EXPECT_GE(l.actions[0].x, l.actions[1].x + l.actions[1].w + m.button_gap - 0.01f) << width;
        EXPECT_LE(l.actions[0].x + l.actions[0].w, width - m.margin + 0.01f) << width;
        if (width == 860.0f) {
            EXPECT_FLOAT_EQ(l.actions[0].w, ui_button_width(&m, "Refresh"));
            EXPECT_FLOAT_EQ(l.actions[1].w, ui_button_width(&m, "New channel"));
        }
    }
}

/* Icon actions (no label) are square buttons of the one height, in both
 * forms, and the title keeps the room they leave. */
TEST_F(ScreenFrameTest, IconActionsAreSquareButtonsOfTheOneHeight) {
    const ui_frame_metrics m = metrics(860, 620);
    EXPECT_FLOAT_EQ(ui_icon_button_width(&m), m.button_h);
    EXPECT_FLOAT_EQ(ui_icon_button_width(nullptr), 0);
    // A null label and an empty one both mean an icon button; the third action has a label and
    // keeps its text width beside them.
    const ui_header_action actions[] = {{nullptr, UI_BUTTON_SECONDARY, nullptr},
                                        {"", UI_BUTTON_SECONDARY, nullptr},
                                        {"Edit", UI_BUTTON_SECONDARY, nullptr}};
    ui_header_layout l;
    ui_header_compute(&m, 0, "Kestrune", actions, 3, &l);
    for (int i = 0; i < 2; i++) {
        EXPECT_FLOAT_EQ(l.actions[i].w, m.button_h) << i;
        EXPECT_FLOAT_EQ(l.actions[i].h, m.button_h) << i;
        EXPECT_FLOAT_EQ(l.actions[i].y, m.header_top) << i;
    }
    EXPECT_FLOAT_EQ(l.actions[0].x + l.actions[0].w, 860 - m.margin);
    EXPECT_FLOAT_EQ(l.actions[1].x + l.actions[1].w + m.button_gap, l.actions[0].x);
    EXPECT_FLOAT_EQ(l.actions[2].w, ui_button_width(&m, "Edit"));
    EXPECT_FLOAT_EQ(l.title.x + l.title.w - 4, l.actions[2].x - m.spacing);
    EXPECT_FLOAT_EQ(l.title.x + 4, m.margin);
    EXPECT_STREQ(l.title_text, "Kestrune");

    // The toolkit form: a button with an empty label is placed as an icon.
    const int win = screen_window(860, 620);
    ui_header h;
    // A null Back callback means no Back button, so the toolkit header matches the layout computed
    // above with 0 for Back.
    ASSERT_EQ(ui_header_build(&h, ctx_, win, nullptr, actions, 3, nullptr), 0);
    ui_header_place(&h, ctx_, &m, "Kestrune");
    for (int i = 0; i < 3; i++)
        expect_rect(rect_of(h.actions[i]), l.actions[i], ("action " + std::to_string(i)).c_str());
    expect_rect(rect_of(h.title), l.title, "title");
}

// The toolkit calls plain functions, so the clicks are counted in globals. They outlive a test and
// must be set to 0 before counting.
int g_backs = 0, g_deletes = 0;
void on_back(int, void *) { g_backs++; }
void on_delete(int, void *) { g_deletes++; }

TEST_F(ScreenFrameTest, ToolkitHeaderMatchesTheDrawnOneAndCallsBack) {
    const ui_frame_metrics m = metrics(860, 620);
    const int win = screen_window(860, 620);
    const ui_header_action actions[] = {{"Delete", UI_BUTTON_DANGER, on_delete},
                                        {"Edit", UI_BUTTON_SECONDARY, nullptr}};
    ui_header h;
    // Building makes the widgets once; placing gives them their text and rectangles and can be
    // repeated when the size, the title or an action's visibility changes.
    ASSERT_EQ(ui_header_build(&h, ctx_, win, on_back, actions, 2, nullptr), 0);
    const char *title = "Delete my account";
    const float bottom = ui_header_place(&h, ctx_, &m, title);
    ui_header_layout l;
    ui_header_compute(&m, 1, title, actions, 2, &l);
    EXPECT_FLOAT_EQ(bottom, l.bottom);
    expect_rect(rect_of(h.back), l.back, "back");
    expect_rect(rect_of(h.title), l.title, "title");
    expect_rect(rect_of(h.actions[0]), l.actions[0], "action 0");
    expect_rect(rect_of(h.actions[1]), l.actions[1], "action 1");
    EXPECT_STREQ(q_gui_label_get_text(ctx_, h.title), title);
    EXPECT_EQ(q_gui_get_widget(ctx_, h.title)->font, m.heading);
    EXPECT_STREQ(q_gui_button_get_label(ctx_, h.back), UI_BACK_LABEL);
    theme_rgb danger[UI_STYLE_COLOR_COUNT];
    theme_style_colors(UI_STYLE_DANGER, danger);
    EXPECT_TRUE(same(q_gui_get_widget(ctx_, h.actions[0])->theme.bg_normal, danger[UI_STYLE_BG_NORMAL]));

    g_backs = g_deletes = 0;
    frame(860, 620);
    click_at(l.back.x + l.back.w / 2, l.back.y + l.back.h / 2);
    EXPECT_EQ(g_backs, 1);
    click_at(l.actions[0].x + l.actions[0].w / 2, l.actions[0].y + l.actions[0].h / 2);
    EXPECT_EQ(g_deletes, 1);

    // A hidden action leaves its place: the next closes up to the right.
    q_gui_widget_set_visible(ctx_, h.actions[0], 0);
    // Hiding alone moves nothing. The header has to be placed again before the remaining action
    // closes up to the right margin.
    ui_header_place(&h, ctx_, &m, title);
    EXPECT_FLOAT_EQ(rect_of(h.actions[1]).x + rect_of(h.actions[1]).w, 860 - m.margin);

    // Without Back, the title starts at the margin.
    ui_header plain;
    ASSERT_EQ(ui_header_build(&plain, ctx_, win, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(plain.back, -1);
    ui_header_place(&plain, ctx_, &m, "Settings");
    EXPECT_FLOAT_EQ(rect_of(plain.title).x + 4, m.margin);
    // A failed build returns -1. With a header to fill in, it still sets back to -1, so code that
    // looks at it later finds no widget, and placing it without a context gives a height of 0.
    EXPECT_EQ(ui_header_build(nullptr, ctx_, win, on_back, nullptr, 0, nullptr), -1);
    ui_header none;
    EXPECT_EQ(ui_header_build(&none, nullptr, win, on_back, nullptr, 0, nullptr), -1);
    EXPECT_EQ(none.back, -1);
    EXPECT_FLOAT_EQ(ui_header_place(&none, nullptr, &m, "x"), 0);
}

/* ---- The sample screen in both forms ---- */

constexpr char kSampleParagraph[] =
    "This permanently deletes your account on this server: your keys and devices, every message you sent, and your "
    "place in every conversation. There is no undo.";
constexpr char kSampleError[] = "Wrong password. Nothing was deleted. Check the keyboard layout and try again.";
// Labels and kinds are parallel arrays of four, matched by index, and both forms draw their button
// row from them.
const char *const kRowLabels[] = {"Save", "Cancel", "Delete forever", "More"};
const int kRowKinds[] = {UI_BUTTON_PRIMARY, UI_BUTTON_SECONDARY, UI_BUTTON_DANGER, UI_BUTTON_PLAIN};

TEST_F(ScreenFrameTest, SampleScreenLooksTheSameInBothForms) {
    const ui_header_action help = {"Help", UI_BUTTON_PLAIN, nullptr};
    const int sizes[][2] = {{860, 620}, {400, 700}};
    for (const auto &size : sizes) {
        const int W = size[0], H = size[1];
        const std::string name = std::to_string(W) + "x" + std::to_string(H);
        const ui_frame_metrics m = metrics(W, H);

        // Toolkit form.
        const int win = screen_window(W, H);
        ui_header h;
        ASSERT_EQ(ui_header_build(&h, ctx_, win, on_back, &help, 1, nullptr), 0);
        const int field_label = ui_frame_add_text(ctx_, win, "Your password", UI_STYLE_MUTED);
        const int field = q_gui_add_textarea(ctx_, win, 0, 0, 10, 10, 0, 64, nullptr, nullptr);
        Q_GUI_THEME input;
        ui_widget_style(UI_STYLE_INPUT, &input);
        q_gui_widget_set_theme(ctx_, field, &input);
        const int para = ui_frame_add_text(ctx_, win, nullptr, UI_STYLE_MUTED);
        int buttons[4];
        for (int i = 0; i < 4; i++)
            buttons[i] = ui_frame_add_button(ctx_, win, kRowLabels[i], kRowKinds[i], nullptr, nullptr);
        const int status = ui_frame_add_text(ctx_, win, nullptr, UI_STYLE_MUTED);
        ui_column col;
        // The header is placed first, because the y it returns is where the column begins.
        ui_column_begin(&col, &m, ui_header_place(&h, ctx_, &m, "Delete my account"));
        ui_column_place_field(&col, ctx_, field_label, field, 0);
        ui_column_place_text(&col, ctx_, para, kSampleParagraph);
        ui_column_place_buttons(&col, ctx_, buttons, 4, 0);
        ui_column_place_status(&col, ctx_, status, UI_STATUS_ERROR, kSampleError);
        // The picture is cloned because canvas() below destroys the fixture's bitmap. The clone
        // belongs to this test, which destroys it at the end of the round.
        ALLEGRO_BITMAP *toolkit = al_clone_bitmap(frame(W, H));
        al_set_target_bitmap(toolkit);
        // The rule is drawn onto the finished picture with the clone as target, so it has to come
        // after the frame and before the comparison.
        ui_header_draw_rule(ctx_, win, &m);
        guitest::expect_matches_golden(toolkit, "../ui/screen_frame_toolkit_" + name);

        // Immediate form.
        canvas(W, H);
        // The pointer is far outside the window, so no button is drawn hovered and none can report
        // a click.
        ui_pointer away = {-100, -100, 0, 0, 0, 0};
        EXPECT_EQ(ui_header_draw(&m, 1, "Delete my account", &help, 1, &away), UI_HEADER_NONE);
        ui_column c;
        // This is the same y that the toolkit header returned, the bottom of the header's layout;
        // a different start would shift the whole column.
        ui_column_begin(&c, &m, m.header_h + m.margin);
        ui_rect label;
        const ui_rect box = ui_column_field(&c, 0, &label);
        ui_frame_draw_text(&m, label, theme_slot::text_muted, "Your password");
        text_line line{};
        text_line_draw(&line, m.font, box.x, box.y, box.w, box.h, 0, "");
        ui_column_draw_text(&c, theme_slot::text_muted, kSampleParagraph);
        EXPECT_EQ(ui_column_draw_buttons(&c, kRowLabels, kRowKinds, 4, 0, &away), -1);
        ui_column_draw_status(&c, UI_STATUS_ERROR, kSampleError);
        guitest::expect_matches_golden(target_, "../ui/screen_frame_immediate_" + name);

        // The two forms differ at most in a few pixels' antialiasing, except
        // inside the field, which each form draws its own way.
        int differing = 0;
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                // The field is left out together with 2 pixels around it, so that its border does
                // not count either.
                if (x >= box.x - 2 && x <= box.x + box.w + 2 && y >= box.y - 2 && y <= box.y + box.h + 2) continue;
                const guitest::Rgba a = guitest::pixel(toolkit, x, y), b = guitest::pixel(target_, x, y);
                // A pixel counts as different as soon as one channel is more than 24 apart;
                // smaller differences are taken as antialiasing.
                if (abs(a.r - b.r) > 24 || abs(a.g - b.g) > 24 || abs(a.b - b.b) > 24) differing++;
            }
        }
        // One pixel in a thousand may differ: 533 for 860 by 620 and 280 for 400 by 700, with the
        // count staying below that.
        EXPECT_LT(differing, W * H / 1000) << name;
        al_destroy_bitmap(toolkit);
        // The next size starts with a new context, so no widgets of this one remain. It begins
        // with the built-in font, because metrics() frees the loaded fonts, and it has to be given
        // the display again.
        q_gui_destroy_ctx(&ctx_);
        ctx_ = q_gui_new_ctx(builtin_font_);
        ASSERT_NE(ctx_, nullptr);
        q_gui_set_display(ctx_, display_);
    }
}

}  // namespace
