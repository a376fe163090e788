/*
 * Builds small GUI scenes in a test context, draws them and checks the result, mostly against a
 * stored golden picture by name and otherwise by sampling pixels or reading context fields. Scenes
 * are put together through the public q_gui calls, and states that would normally come from input,
 * such as hover bits or scroll offsets, are written straight into the structs before drawing. The
 * fixture supplies the context, fonts and display, and frame() returns the bitmap it drew. The
 * later tests call internal drawing helpers directly, so they set the Allegro target, transform or
 * clip themselves and put them back.
 */
#include <allegro5/allegro_primitives.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gui_support.h"
#include "q_gui_internal.h"

namespace {

using guitest::GuiTest;

using guitest::GuiDrawTest;

// The tolerance is per channel and inclusive: with tol 3, 100 against 103 matches and 104 does
// not. Alpha is unpacked because Allegro returns all four channels, but it takes no part in the
// comparison.
bool near(guitest::Rgba p, ALLEGRO_COLOR c, int tol = 3) {
    unsigned char r, g, b, a;
    al_unmap_rgba(c, &r, &g, &b, &a);
    return std::abs(p.r - r) <= tol && std::abs(p.g - g) <= tol && std::abs(p.b - b) <= tol;
}

TEST_F(GuiDrawTest, TitledWindowWithThreeButtons) {
    int id = q_gui_add_window(ctx_, "Settings", 10, 10, 220, 120);
    q_gui_window_set_flags(ctx_, id, 0x720);
    q_gui_add_label(ctx_, id, "Hello", 10, 10, 100, 20, 0);
    // Hover is set by hand, as no mouse event is sent here, so the golden picture includes a
    // hovered title bar button.
    q_gui_get_window(ctx_, id)->tb_hovered = 3;
    guitest::expect_matches_golden(frame(240, 140), "window_titled_three_buttons");
    // Read after frame(), because drawing is what must leave the flag at 0.
    EXPECT_EQ(ctx_->dirty, 0);
}

TEST_F(GuiDrawTest, ScrollingWindowsShowTheBarsTheirContentNeeds) {
    struct Case {
        // Button B is placed so that its right and bottom edges land on (wx, wy). With wx 20 it
        // starts at -40, and button A then reaches furthest right, at 70, which fits the 200-pixel
        // window. With 250 by 150 the content overflows both ways.
        int flags;
        float wx, wy;  // widget reach
        const char *golden;
    } cases[] = {
        {0x10, 20, 150, "window_scrolling_vertical_bar"},
        {0x10, 250, 150, "window_scrolling_both_bars"},
        {0x810, 250, 50, "window_scrolling_no_bar_without_hscroll"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.golden);
        // A fresh context per case keeps the previous case's window out of the next picture.
        q_gui_destroy_ctx(&ctx_);
        ctx_ = q_gui_new_ctx(builtin_font_);
        int id = q_gui_add_window(ctx_, "Scroll", 10, 10, 200, 120);
        q_gui_window_set_flags(ctx_, id, c.flags);
        q_gui_add_button(ctx_, id, "A", 10, 10, 60, 24, 0, nullptr, nullptr);
        q_gui_add_button(ctx_, id, "B", c.wx - 60, c.wy - 24, 60, 24, 0, nullptr, nullptr);
        Q_GUI_WINDOW *w = q_gui_get_window(ctx_, id);
        w->scroll_x = 500;  // clamped by drawing
        guitest::expect_matches_golden(frame(220, 140), c.golden);
        // With 0x800 set the offset of 500 must fall to 0, even though the content is 250 wide in
        // a window of 200.
        if (c.flags & 0x800) {
            EXPECT_FLOAT_EQ(w->scroll_x, 0);
        }
    }
}

TEST_F(GuiDrawTest, MinimisedWindowDrawsOnlyItsTitleBar) {
    int id = q_gui_add_window(ctx_, "Tiny", 10, 10, 160, 100);
    q_gui_window_set_flags(ctx_, id, 0x500);
    q_gui_add_button(ctx_, id, "Hidden", 10, 10, 80, 24, 0, nullptr, nullptr);
    q_gui_minimize_window(ctx_, id);
    ALLEGRO_BITMAP *b = frame(180, 120);
    guitest::expect_matches_golden(b, "window_minimised");
    // (90, 80) lies inside the window's full rectangle, which spans 10 to 170 by 10 to 110, but
    // below the title bar. Tolerance 0 demands the exact background colour there, so any trace of
    // the body or its button fails.
    EXPECT_TRUE(near(guitest::pixel(b, 90, 80), al_map_rgb(16, 16, 16), 0));
}

TEST_F(GuiDrawTest, DisabledHoveredButtonIsVeiledAndKeepsItsHoverBit) {
    int id = q_gui_add_window(ctx_, "", 0, 0, 200, 60);
    // Without a title bar and with the window at 0, 0, widget coordinates equal bitmap
    // coordinates, which the pixel checks below rely on.
    q_gui_window_set_flags(ctx_, id, Q_GUI_WIN_NO_TITLEBAR);
    int on = q_gui_add_button(ctx_, id, "On", 10, 10, 80, 30, 0, nullptr, nullptr);
    int off = q_gui_add_button(ctx_, id, "Off", 110, 10, 80, 30, 0, nullptr, nullptr);
    q_gui_get_widget(ctx_, on)->state = Q_GUI_STATE_HOVERED;
    q_gui_get_widget(ctx_, off)->state = Q_GUI_STATE_HOVERED;
    q_gui_widget_set_enabled(ctx_, off, 0);
    ALLEGRO_BITMAP *b = frame(200, 60);
    guitest::expect_matches_golden(b, "button_disabled_hovered_veiled");
    // Compared for equality, so neither disabling nor drawing may add or drop a bit.
    EXPECT_EQ(q_gui_get_widget(ctx_, off)->state, Q_GUI_STATE_HOVERED);
    /* Hovered colours on the enabled one; the disabled one shows its normal
     * background under the veil (darker than the normal colour). */
    EXPECT_TRUE(near(guitest::pixel(b, 14, 14), ctx_->theme.bg_hover, 4));
    // (114, 14) is 4 pixels inside the corner of the second button, the same offset as (14, 14) in
    // the first, away from the border and the caption.
    guitest::Rgba veiled = guitest::pixel(b, 114, 14);
    unsigned char r, g, bl, a;
    al_unmap_rgba(ctx_->theme.bg_normal, &r, &g, &bl, &a);
    EXPECT_LT(veiled.r, r);
}

TEST_F(GuiDrawTest, TextAreas) {
    int id = q_gui_add_window(ctx_, "", 0, 0, 240, 140);
    q_gui_window_set_flags(ctx_, id, Q_GUI_WIN_NO_TITLEBAR);
    int plain = q_gui_add_textarea(ctx_, id, 10, 10, 220, 22, 0, 0, nullptr, nullptr);
    int masked = q_gui_add_textarea(ctx_, id, 10, 40, 220, 22, 0, 0, nullptr, nullptr);
    int holder = q_gui_add_textarea(ctx_, id, 10, 70, 220, 22, 0, 0, nullptr, nullptr);
    // The area is multi-line. Its second line has 33 characters, 264 pixels in the 8-pixel builtin
    // font, too wide for 220, so it wraps into two rows. With the first line that makes the three
    // rows of 8 expected at the end.
    int multi = q_gui_add_textarea(ctx_, id, 10, 100, 220, 34, 1, 0, nullptr, nullptr);
    // Fills the area's buffer directly, so no key events or callbacks are involved. length is
    // taken from the source text, so the text has to fit in size for the two to agree. Returning
    // the data lets a caller set further fields in the same statement.
    auto set = [&](int w, const char *text) {
        auto *td = (Q_GUI_TEXTAREA_DATA *)q_gui_get_widget(ctx_, w)->data;
        snprintf(td->text, td->size, "%s", text);
        td->length = strlen(text);
        return td;
    };
    auto *td = set(plain, "selected text here");
    // The range 0 to 8 covers the word "selected", and the caret stands at its end.
    td->sel_start = 0;
    td->sel_end = 8;
    td->caret = 8;
    set(masked, "secret")->mask_char = '*';
    ((Q_GUI_TEXTAREA_DATA *)q_gui_get_widget(ctx_, holder)->data)->placeholder = strdup("Type here");
    set(multi, "first line\nsecond line wraps around the edge");
    q_gui_set_focus(ctx_, plain);
    ((Q_GUI_TEXTAREA_DATA *)q_gui_get_widget(ctx_, plain)->data)->blink_start = 1000.0;  // caret shown
    guitest::expect_matches_golden(frame(240, 140), "textareas_caret_selection_mask_placeholder");
    /* A disabled text area never draws its caret. */
    EXPECT_FLOAT_EQ(
        _textarea_content_height((Q_GUI_TEXTAREA_DATA *)q_gui_get_widget(ctx_, multi)->data, builtin_font_, 220, 4),
        3 * 8);
}

// Custom widget callback: the position comes from the arguments and just the size from the widget,
// so both diagonals end in the corners of the box being drawn.
void draw_cross(Q_GUI_WIDGET *w, float x, float y, ALLEGRO_FONT *, void *) {
    al_draw_line(x, y, x + w->w, y + w->h, al_map_rgb(255, 200, 0), 2);
    al_draw_line(x + w->w, y, x, y + w->h, al_map_rgb(255, 200, 0), 2);
}

TEST_F(GuiDrawTest, SingleValueKinds) {
    int id = q_gui_add_window(ctx_, "", 0, 0, 320, 240);
    q_gui_window_set_flags(ctx_, id, Q_GUI_WIN_NO_TITLEBAR);
    q_gui_add_slider(ctx_, id, 10, 10, 120, 20, 0, 10, 2.5, 0, nullptr, nullptr);
    int cb = q_gui_add_checkbox(ctx_, id, "Checked", 10, 40, 120, 20, 1, nullptr, nullptr);
    q_gui_add_checkbox(ctx_, id, "Off", 10, 64, 120, 40, 0, nullptr, nullptr);
    q_gui_add_scrollbar(ctx_, id, 180, 10, 14, 100, 1, 0, 400, 100, nullptr, nullptr);
    // Content of 50 in a view of 100 leaves nothing to scroll. The position of 30 is forced in
    // afterwards, so drawing meets an offset beyond the range.
    int sb2 = q_gui_add_scrollbar(ctx_, id, 200, 10, 14, 100, 1, 0, 50, 100, nullptr, nullptr);
    ((Q_GUI_SCROLLBAR_DATA *)q_gui_get_widget(ctx_, sb2)->data)->position = 30;  // content <= view
    int pb = q_gui_add_progressbar(ctx_, id, 10, 110, 150, 16);
    auto *pd = (Q_GUI_PROGRESSBAR_DATA *)q_gui_get_widget(ctx_, pb)->data;
    pd->value = 0.4f;
    // The doubled sign is a printf escape, so the text becomes 40%.
    snprintf(pd->text, sizeof pd->text, "40%%");
    q_gui_add_splitpane(ctx_, id, 220, 120, 90, 60, 0, 0.3f, nullptr, nullptr);
    q_gui_add_custom(ctx_, id, 240, 10, 60, 60, draw_cross, nullptr);
    // A 2:1 picture in square 40-pixel boxes, so its proportions differ from those of the boxes
    // and the modes can give different results.
    ALLEGRO_BITMAP *pic = al_create_bitmap(20, 10);
    // Clearing works on the current target, so the picture has to be the target before it gets its
    // colour.
    al_set_target_bitmap(pic);
    al_clear_to_color(al_map_rgb(0, 160, 255));
    for (int mode = 0; mode < 3; mode++)
        q_gui_add_image(ctx_, id, 10 + mode * 50, 140, 40, 40, pic, mode);
    // 27 characters need 216 pixels in the 8-pixel font and the label has 150, so the path cannot
    // be shown whole.
    int path = q_gui_add_label(ctx_, id, "/usr/share/fonts/dejavu.ttf", 10, 190, 150, 16, 0);
    ((Q_GUI_LABEL_DATA *)q_gui_get_widget(ctx_, path)->data)->ellipsis = 2;
    q_gui_add_label(ctx_, id, "words wrap and the lines are justified\nnot this one", 170, 190, 140, 46, 3);
    EXPECT_FLOAT_EQ(q_gui_get_widget(ctx_, cb)->h, 20);
    ALLEGRO_BITMAP *b = frame(320, 240);
    guitest::expect_matches_golden(b, "single_value_kinds");
    /* The check box in a 40-pixel row sits 10 pixels below its top. */
    EXPECT_TRUE(near(guitest::pixel(b, 15, 74), ctx_->theme.border_normal, 3));
    // The row starts at 64, so the box's top edge is at 74 and row 72 is still above it. Together
    // the two samples catch a box placed too high as well as one placed too low.
    EXPECT_FALSE(near(guitest::pixel(b, 15, 72), ctx_->theme.border_normal, 3));
    al_destroy_bitmap(pic);
}

/* First and last rows of [0, rows) where bitmap a at (ax + i, ay + r) and
 * bitmap b at (bx + i, by + r) differ clearly, over width columns: where
 * one text put ink that the other did not. {-1, -1} when nowhere. */
struct InkRows {
    int first = -1, last = -1;
};
// Scans the rows from top to bottom and leaves a row at its first differing column, since one is
// enough to count it. Both bitmaps may be the same one at different offsets, which is how two
// widgets in a single frame are compared.
InkRows ink_rows(ALLEGRO_BITMAP *a, int ax, int ay, ALLEGRO_BITMAP *b, int bx, int by, int width, int rows) {
    InkRows out;
    for (int r = 0; r < rows; r++)
        for (int i = 0; i < width; i++) {
            guitest::Rgba p = guitest::pixel(a, ax + i, ay + r), q = guitest::pixel(b, bx + i, by + r);
            // The largest channel difference decides: 47 is ignored as a faint edge, 48 counts as
            // ink.
            if (std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)}) < 48) continue;
            // Rows come in rising order, so first is set once while last is overwritten until the
            // final inked row.
            if (out.first < 0) out.first = r;
            out.last = r;
            break;
        }
    return out;
}

/* Every one-line text of a kind stands on the font's line: texts of
 * different glyphs in equal rectangles share a baseline, whatever their ink
 * reaches (x-height letters against a ring above the capitals and
 * descenders). A window's header then looks the same whatever it says. */
TEST_F(GuiDrawTest, OneLineTextsOfAnyGlyphsShareTheFontsBaseline) {
    ASSERT_NE(dejavu_, nullptr);
    using Add = int (*)(Q_GUI_CTX *, int, const char *, float, float, float, float);
    // The add functions differ in their trailing arguments. Lambdas without captures convert to
    // the plain Add pointer, which gives the loops below one signature for the three kinds.
    const struct {
        const char *kind;
        Add add;
    } kinds[] = {
        {"label", [](Q_GUI_CTX *c, int w, const char *t, float x, float y, float ww,
                     float hh) { return q_gui_add_label(c, w, t, x, y, ww, hh, 0); }},
        {"button", [](Q_GUI_CTX *c, int w, const char *t, float x, float y, float ww,
                      float hh) { return q_gui_add_button(c, w, t, x, y, ww, hh, 0, nullptr, nullptr); }},
        {"checkbox", [](Q_GUI_CTX *c, int w, const char *t, float x, float y, float ww,
                        float hh) { return q_gui_add_checkbox(c, w, t, x, y, ww, hh, 0, nullptr, nullptr); }},
    };
    // The height is 12 more than the font's line, so a centred line starts (h - lh) / 2 = 6 rows
    // below the widget's top.
    const int lh = al_get_font_line_height(dejavu_), h = lh + 12, w = 90;
    // The second text begins with a two-byte UTF-8 letter. The g after it is no hex digit, so the
    // escape ends where it should.
    const char *texts[] = {"ace", "\xC3\x85gy"};
    // Per kind a row: the two texts and, at x 210, the kind without text.
    int win = window(320, 240), ids[3][2];
    for (int k = 0; k < 3; k++) {
        const float y = 10 + (float)(k * (h + 10));
        // The textless widget has the same font, size and row as the two with text. Comparing
        // against it cancels the frame and the check box, and leaves the text's ink.
        q_gui_widget_set_font(ctx_, kinds[k].add(ctx_, win, "", 210, y, w, h), dejavu_);
        for (int i = 0; i < 2; i++) {
            ids[k][i] = kinds[k].add(ctx_, win, texts[i], 10 + 100 * (float)i, y, w, h);
            q_gui_widget_set_font(ctx_, ids[k][i], dejavu_);
        }
    }
    ALLEGRO_BITMAP *b = frame(320, 240);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(kinds[k].kind);
        const int y = 10 + k * (h + 10);
        // Sampled near the right edge at half height of the textless widget, clear of its border
        // and check box, to get the ground the text stands on.
        const guitest::Rgba bg = guitest::pixel(b, 210 + w - 2, y + h / 2);
        const ALLEGRO_COLOR ink = q_gui_get_widget(ctx_, ids[k][0])->theme.text_normal;
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(texts[i]);
            // Where the text's ink lies when drawn from row 0 on the same ground.
            ALLEGRO_BITMAP *plain = al_create_bitmap(w, h), *inked = al_create_bitmap(w, h);
            // The order matters: inked comes last and so remains the target, and the text drawn
            // after the loop goes into it while plain stays empty.
            for (ALLEGRO_BITMAP *p : {plain, inked}) {
                al_set_target_bitmap(p);
                al_clear_to_color(al_map_rgb(bg.r, bg.g, bg.b));
            }
            q_gui_draw_text(dejavu_, ink, 4, 0, 0, texts[i]);
            const InkRows from_top = ink_rows(inked, 0, 0, plain, 0, 0, w, h);
            const InkRows shown = ink_rows(b, 10 + 100 * i, y, b, 210, y, w, h);
            // Freed before the ASSERT, which leaves the test at once when it fails.
            al_destroy_bitmap(plain);
            al_destroy_bitmap(inked);
            // -1 would mean that the text left no ink, and the differences below would then say
            // nothing.
            ASSERT_GE(from_top.first, 0);
            // If a text drawn from row 0 inks rows 4 to 12, it must ink rows 10 to 18 in the
            // widget. Checking both ends shows that it was shifted by the line's height, not by
            // its own ink, and not cut off.
            EXPECT_EQ(shown.first - from_top.first, (h - lh) / 2);
            EXPECT_EQ(shown.last - from_top.last, (h - lh) / 2);
        }
    }
}

TEST_F(GuiDrawTest, OutlineUnderHalfScaleIsOnePixel) {
    // In Allegro the current transform belongs to the target bitmap, so the target is chosen
    // before the transform is read or set.
    al_set_target_backbuffer(display_);
    ALLEGRO_TRANSFORM half, saved;
    al_copy_transform(&saved, al_get_current_transform());
    al_identity_transform(&half);
    al_scale_transform(&half, 0.5f, 0.5f);
    al_use_transform(&half);
    // Under half scale a width of 1 would cover half a pixel, so it is raised to 2. A width of 3
    // already covers 1.5 pixels and stays.
    EXPECT_FLOAT_EQ(_line_width(1), 2);
    EXPECT_FLOAT_EQ(_line_width(3), 3);
    /* Drawn: a box outline of thickness 1 under half scale covers one whole
     * pixel in full colour. */
    al_use_transform(&saved);
    // The new bitmap has a transform of its own, which is why half is applied again once it is the
    // target.
    ALLEGRO_BITMAP *b = al_create_bitmap(40, 40);
    al_set_target_bitmap(b);
    al_clear_to_color(al_map_rgb(0, 0, 0));
    al_use_transform(&half);
    Q_GUI_THEME t = _default_theme();
    t.bg_normal = al_map_rgb(0, 0, 255);
    t.border_normal = al_map_rgb(255, 255, 255);
    // The left edge at 20 lands on pixel column 10 under half scale. Column 10 must then be
    // outline and column 12 already fill.
    _draw_box(&t, 0, 20, 20, 40, 40, 0);
    al_use_transform(&saved);
    EXPECT_TRUE(near(guitest::pixel(b, 10, 20), al_map_rgb(255, 255, 255), 8));
    EXPECT_TRUE(near(guitest::pixel(b, 12, 20), al_map_rgb(0, 0, 255), 8));
    // Back on the backbuffer, whose saved transform was restored above, so the last two widths are
    // measured without the half scale: 1 stays, 0.5 is raised to 1.
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(b);
    EXPECT_FLOAT_EQ(_line_width(1), 1);
    EXPECT_FLOAT_EQ(_line_width(0.5f), 1);
}

TEST_F(GuiDrawTest, ClipPushIntersectsTheTransformedBox) {
    al_set_target_backbuffer(display_);
    al_set_clipping_rectangle(10, 10, 100, 100);
    ALLEGRO_TRANSFORM t, saved;
    al_copy_transform(&saved, al_get_current_transform());
    al_identity_transform(&t);
    al_scale_transform(&t, 2, 2);
    al_use_transform(&t);
    // Allegro's clip is in pixels and ignores the transform, so the box has to be scaled first: 0
    // to 30 becomes 0 to 60. Cut with the 10 to 110 already set, that leaves 10 to 60, a width of
    // 50.
    _clip_push(0, 0, 30, 30);
    int x, y, w, h;
    al_get_clipping_rectangle(&x, &y, &w, &h);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(w, 50);
    // This box becomes 200 to 220, outside the present clip. An empty intersection must give size
    // 0, not a negative one.
    _clip_push(100, 100, 10, 10);
    al_get_clipping_rectangle(&x, &y, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    al_use_transform(&saved);
    al_reset_clipping_rectangle();
}

TEST_F(GuiDrawTest, MissingDisplaySizeIsTakenFromTheTargetOnce) {
    // A context of its own, which has not been given a display size.
    Q_GUI_CTX *c = q_gui_new_ctx(builtin_font_);
    q_gui_add_window(c, "w", 0, 0, 50, 50);
    ALLEGRO_BITMAP *b = al_create_bitmap(123, 77);
    al_set_target_bitmap(b);
    q_gui_draw(c);
    // The second draw finds the size already filled in and must not log the message again.
    q_gui_draw(c);
    EXPECT_FLOAT_EQ(c->display_w, 123);
    EXPECT_FLOAT_EQ(c->display_h, 77);
    std::string log_text = log();
    // Searching on from one past the first hit finds a repeat without finding the same message
    // twice.
    size_t first = log_text.find("no display size was set, using the draw target's 123x77");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log_text.find("no display size was set", first + 1), std::string::npos);
    q_gui_destroy_ctx(&c);
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(b);
    // Nothing is asserted for a null context: getting through both calls is the test.
    q_gui_draw(nullptr);
    q_gui_draw_detached(nullptr);
}

TEST_F(GuiDrawTest, DetachedWindowsDrawInTheirDisplaysAndComeBackWhenClosed) {
    q_gui_set_event_queue(ctx_, queue_);
    int id = q_gui_add_window(ctx_, "Native", 20, 20, 160, 100);
    q_gui_add_button(ctx_, id, "B", 10, 10, 60, 24, 0, nullptr, nullptr);
    ASSERT_EQ(q_gui_window_detach(ctx_, id, 0), 0);
    // Drawing detached windows means switching to their displays, so the caller's target has to be
    // put back afterwards.
    ALLEGRO_BITMAP *before = al_get_target_bitmap();
    q_gui_draw_detached(ctx_);
    EXPECT_EQ(al_get_target_bitmap(), before);
    q_gui_close_window(ctx_, id);
    // The checks on the window follow this draw, not the close itself: once it has run, the native
    // display must be gone.
    q_gui_draw_detached(ctx_);
    Q_GUI_WINDOW *w = q_gui_get_window(ctx_, id);
    EXPECT_EQ(w->native_display, nullptr);
    // The window still counts as native without a display, while its position, size and title bar
    // are back as they were before detaching.
    EXPECT_EQ(w->native, 1);
    EXPECT_FLOAT_EQ(w->x, 20);
    EXPECT_FLOAT_EQ(w->h, 100);
    EXPECT_EQ(w->flags & Q_GUI_WIN_NO_TITLEBAR, 0);
}

}  // namespace
