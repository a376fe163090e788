/* The drawers of the single-value kinds and text widgets: button, slider,
 * text area, check box, scrollbar, image, label, split pane, progress bar
 * and custom widget, reached through the per-kind table. Texts are built in
 * fixed buffers on the stack; nothing is allocated. */
#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "q_gui_internal.h"

namespace {

// Pressed is tested before hovered because both bits can be set together, and the stronger state
// has to win.
ALLEGRO_COLOR text_colour(const Q_GUI_THEME *t, unsigned state) {
    if (state & Q_GUI_STATE_PRESSED) return t->text_active;
    if (state & Q_GUI_STATE_HOVERED) return t->text_hover;
    return t->text_normal;
}

// The whole bitmap is stretched to the target rectangle without keeping its proportions; a caller
// that wants them kept must work out w and h itself.
void draw_scaled(ALLEGRO_BITMAP *b, float x, float y, float w, float h) {
    al_draw_scaled_bitmap(b, 0, 0, (float)al_get_bitmap_width(b), (float)al_get_bitmap_height(b), x, y, w, h, 0);
}

// The style can overrule the widget: shape_mode 1 rounds everything, 0 rounds nothing, and other
// values leave it to the widget's own setting, where 1 means round.
bool rounded_by_mode(const Q_GUI_STYLE *st, int own) {
    return st->shape_mode == 1 || (st->shape_mode != 0 && own == 1);
}

void draw_button(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    const Q_GUI_BUTTON_DATA *bd = (const Q_GUI_BUTTON_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h;
    unsigned state = wg->state;
    // A toggled or flashing button is drawn as pressed through this local copy of the state.
    // wg->state stays as it was, so input handling does not see a press.
    if (bd->toggle && bd->toggled) state |= Q_GUI_STATE_PRESSED;
    if (bd->flash_until > 0 && bd->flash_until > q_gui_clock()) state |= Q_GUI_STATE_PRESSED;
    // Falls back to the normal bitmap when the one for the current state is missing. In mode 2
    // without a normal bitmap the box is drawn instead.
    if (bd->mode == 2 && bd->bitmap_normal) {
        ALLEGRO_BITMAP *b = bd->bitmap_normal;
        if ((state & Q_GUI_STATE_PRESSED) && bd->bitmap_active)
            b = bd->bitmap_active;
        else if ((state & Q_GUI_STATE_HOVERED) && bd->bitmap_hover)
            b = bd->bitmap_hover;
        draw_scaled(b, x, y, w, h);
    } else {
        _draw_box(t, state, x, y, w, h, rounded_by_mode(st, bd->mode));
    }
    if (bd->icon) {
        // An icon takes the place of the label. A number outside 1 to 8 leaves the button's face
        // empty instead of falling back to the text.
        if (bd->icon < 1 || bd->icon > 8) return;
        // Sizes follow the shorter side. For a 40 by 20 button o is 5 and r is 4, so a triangle is
        // 10 long at its base and 8 high; strokes are at least 0.42 * 5 = 2.1 wide.
        float cx = x + w / 2, cy = y + h / 2, o = std::max(2.0f, 0.25f * std::min(w, h)), r = 0.8f * o;
        ALLEGRO_COLOR line = text_colour(t, state);
        // Used by icon 8 alone, whose front square has to hide part of the one behind it, so it
        // takes the face colour of the present state.
        ALLEGRO_COLOR fill = (state & Q_GUI_STATE_PRESSED)   ? t->bg_active
                             : (state & Q_GUI_STATE_HOVERED) ? t->bg_hover
                                                             : t->bg_normal;
        float lw = std::max(_line_width(st->tb_btn_glyph_thickness), 0.42f * o);
        switch (bd->icon) {
            // y grows downwards, so the tip at cy - r points up. Cases 2 to 4 turn the same
            // triangle to point down, left and right.
            case 1:
                al_draw_filled_triangle(cx, cy - r, cx - o, cy + r, cx + o, cy + r, line);
                break;
            case 2:
                al_draw_filled_triangle(cx, cy + r, cx - o, cy - r, cx + o, cy - r, line);
                break;
            case 3:
                al_draw_filled_triangle(cx - r, cy, cx + r, cy - o, cx + r, cy + o, line);
                break;
            case 4:
                al_draw_filled_triangle(cx + r, cy, cx - r, cy - o, cx - r, cy + o, line);
                break;
            case 5:
                al_draw_line(cx - o, cy, cx + o, cy, line, lw);
                al_draw_line(cx, cy - o, cx, cy + o, line, lw);
                break;
            case 6:
                al_draw_line(cx - o, cy, cx + o, cy, line, lw);
                break;
            case 7:
                al_draw_line(cx - o, cy - o, cx + o, cy + o, line, lw);
                al_draw_line(cx + o, cy - o, cx - o, cy + o, line, lw);
                break;
            case 8: {
                // Two overlapping squares, drawn back to front. With o at 5, k is 4.5: the rear
                // one spans -5 to 0.5 around the centre and the front one -0.5 to 5. The fill
                // between the outlines hides the rear lines where they cross.
                float k = 0.9f * o;
                al_draw_rectangle(cx - o, cy - o, cx + o - k, cy + o - k, line, lw);
                al_draw_filled_rectangle(cx - o + k, cy - o + k, cx + o, cy + o, fill);
                al_draw_rectangle(cx - o + k, cy - o + k, cx + o, cy + o, line, lw);
                break;
            }
        }
        return;
    }
    if (!bd->label[0] || !font) return;
    int bx, bw;
    _text_dims_cached(font, bd->label, &bx, nullptr, &bw, nullptr);
    float ty = q_gui_text_line_top(font, y, h);
    float room = w - 2 * st->label_padding;
    // A label wider than the space between the paddings is set left and shortened. One that fits
    // is centred by its measured box, which is why the box's own offset bx is taken off the pen
    // position.
    if (bw > room)
        _draw_text_ellipsis(font, text_colour(t, state), x + st->label_padding, ty, room, bd->label);
    else
        q_gui_draw_text(font, text_colour(t, state), x + (w - bw) / 2 - bx, ty, 0, bd->label);
}

void draw_slider(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    const Q_GUI_SLIDER_DATA *sd = (const Q_GUI_SLIDER_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h, s = st->slider_track_size, cr = st->slider_track_corner_r;
    double range = sd->max - sd->min;
    // An empty or reversed range puts the handle at the start instead of dividing by zero. The
    // value is not limited here, so it must already lie between min and max for the handle to stay
    // on its track.
    float f = range > 0 ? (float)((sd->value - sd->min) / range) : 0;
    float track_lw = _line_width(st->slider_track_border_thickness);
    float hx, hy, R;
    if (sd->orientation != 1) {
        float ty = y + (h - s) / 2;
        if (sd->bitmap_track) {
            draw_scaled(sd->bitmap_track, x, ty, w, s);
        } else {
            al_draw_filled_rounded_rectangle(x, ty, x + w, ty + s, cr, cr, t->bg_normal);
            al_draw_rounded_rectangle(x, ty, x + w, ty + s, cr, cr, t->border_normal, track_lw);
        }
        R = std::max(st->slider_handle_min_r, h / 2 - st->slider_handle_edge_offset);
        // L is the distance from the track's start to the handle's centre, with R kept free at
        // both ends. For w 200 and R 10, f of 0, 0.5 and 1 give 10, 100 and 190. A track shorter
        // than the handle puts it in the middle.
        float L = w - 2 * R < 0 ? w / 2 : f * (w - 2 * R) + R;
        // The fill reaches to the centre of the handle, which is drawn later and covers the fill's
        // end.
        if (sd->bitmap_fill)
            draw_scaled(sd->bitmap_fill, x, ty, L, s);
        else
            al_draw_filled_rounded_rectangle(x, ty, x + L, ty + s, cr, cr, t->bg_active);
        hx = x + L;
        hy = y + h / 2;
    } else {
        float tx = x + (w - s) / 2;
        if (sd->bitmap_track) {
            draw_scaled(sd->bitmap_track, tx, y, s, h);
        } else {
            al_draw_filled_rounded_rectangle(tx, y, tx + s, y + h, cr, cr, t->bg_normal);
            al_draw_rounded_rectangle(tx, y, tx + s, y + h, cr, cr, t->border_normal, track_lw);
        }
        R = std::max(st->slider_handle_min_r, w / 2 - st->slider_handle_edge_offset);
        // The same computation along the height, but measured from the bottom: the fill starts at
        // y + h - L and larger values move the handle up.
        float L = h - 2 * R < 0 ? h / 2 : f * (h - 2 * R) + R;
        if (sd->bitmap_fill)
            draw_scaled(sd->bitmap_fill, tx, y + h - L, s, L);
        else
            al_draw_filled_rounded_rectangle(tx, y + h - L, tx + s, y + h, cr, cr, t->bg_active);
        hx = x + w / 2;
        hy = y + h - L;
    }
    unsigned state = wg->state;
    ALLEGRO_BITMAP *hb = sd->bitmap_handle;
    // A missing pressed bitmap lets the hovered one be tried next, and after that the plain handle
    // bitmap; with none of them the handle is a circle.
    if ((state & Q_GUI_STATE_PRESSED) && sd->bitmap_handle_active)
        hb = sd->bitmap_handle_active;
    else if ((state & Q_GUI_STATE_HOVERED) && sd->bitmap_handle_hover)
        hb = sd->bitmap_handle_hover;
    if (hb) {
        draw_scaled(hb, hx - R, hy - R, 2 * R, 2 * R);
    } else {
        bool p = state & Q_GUI_STATE_PRESSED, hv = state & Q_GUI_STATE_HOVERED;
        al_draw_filled_circle(hx, hy, R, p ? t->bg_active : (hv ? t->bg_hover : t->bg_normal));
        al_draw_circle(hx, hy, R, p ? t->border_active : (hv ? t->border_hover : t->border_normal),
                       _line_width(st->slider_handle_border_thickness));
    }
    if (!sd->show_value || !font) return;
    // Longer results are cut to 31 characters. A custom format must take exactly one double. In
    // mode 1 the value is printed as it stands with a percent sign, so 42 reads "42%" and a
    // fraction is not scaled up.
    char buf[32];
    /* The value format comes from the application, never from input. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (sd->value_format[0])
        snprintf(buf, sizeof buf, sd->value_format, sd->value);
    else
        snprintf(buf, sizeof buf, sd->mode == 1 ? "%.0f%%" : "%.1f", sd->value);
#pragma GCC diagnostic pop
    int bx, bw;
    _text_dims_cached(font, buf, &bx, nullptr, &bw, nullptr);
    // The value stands outside the widget's rectangle, to the right of a horizontal slider and
    // centred below a vertical one, so the layout has to leave room for it.
    if (sd->orientation != 1)
        q_gui_draw_text(font, t->text_normal, x + w + st->slider_value_label_offset, q_gui_text_line_top(font, y, h), 0,
                        buf);
    else
        q_gui_draw_text(font, t->text_normal, x + (w - bw) / 2 - bx, y + h + st->slider_value_label_offset, 0, buf);
}

void draw_placeholder(const Q_GUI_TEXTAREA_DATA *td, const Q_GUI_THEME *t, ALLEGRO_FONT *font, float x, float y) {
    // Both drawing paths call this without a test of their own; the length check here is what
    // hides the hint once there is text.
    if (!td->placeholder || !td->placeholder[0] || td->length != 0) return;
    // Halfway between the text and background colours, so the hint looks faded under light and
    // dark themes alike: 0.8 and 0.2 give 0.5.
    ALLEGRO_COLOR c = al_map_rgba_f((t->text_normal.r + t->bg_normal.r) / 2, (t->text_normal.g + t->bg_normal.g) / 2,
                                    (t->text_normal.b + t->bg_normal.b) / 2, 1);
    q_gui_draw_text(font, c, x, y, 0, td->placeholder);
}

bool caret_visible(const Q_GUI_CTX *ctx, const Q_GUI_TEXTAREA_DATA *td) {
    // A period of zero or less is taken as one second, which also keeps the division below from
    // failing.
    double P = ctx->style.textarea_cursor_blink_period;
    if (P <= 0) P = 1;
    double e = q_gui_clock() - td->blink_start;
    // Takes the remainder of the elapsed time within the period and shows the caret in its first
    // half. With P at 1, 2.3 seconds leave 0.3 and the caret shows; 2.7 leave 0.7 and it does not.
    // Resetting blink_start makes it visible at once.
    return e - P * trunc(e / P) < P / 2;
}

/* Width of the first n bytes of s (n <= 4095). */
float prefix_width(const ALLEGRO_FONT *font, const char *s, size_t n) { return _run_width(font, s, n, 0); }

void draw_textarea(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h;
    unsigned state = wg->state;
    bool focused = state & Q_GUI_STATE_FOCUSED, hovered = state & Q_GUI_STATE_HOVERED;
    bool round = st->shape_mode == 1;
    // A bitmap replaces the background alone; the border is still drawn over it and shows focus
    // and hover.
    if (td->bitmap) {
        draw_scaled(td->bitmap, x, y, w, h);
    } else {
        ALLEGRO_COLOR bg = focused ? t->bg_active : (hovered ? t->bg_hover : t->bg_normal);
        if (round)
            al_draw_filled_rounded_rectangle(x, y, x + w, y + h, t->corner_rx, t->corner_ry, bg);
        else
            al_draw_filled_rectangle(x, y, x + w, y + h, bg);
    }
    ALLEGRO_COLOR border = focused ? t->border_active : (hovered ? t->border_hover : t->border_normal);
    float lw = _line_width(t->border_thickness);
    // The rounded outline is moved in by half its thickness so that the stroke stays inside the
    // widget.
    if (round)
        al_draw_rounded_rectangle(x + lw / 2, y + lw / 2, x + w - lw / 2, y + h - lw / 2, t->corner_rx, t->corner_ry,
                                  border, lw);
    else
        al_draw_rectangle(x, y, x + w, y + h, border, lw);
    if (!font) return;
    float p = st->textarea_padding, lh = (float)al_get_font_line_height(font);
    float cw = _line_width(st->textarea_cursor_width);
    bool show_caret = focused && caret_visible(ctx, td);
    // The ends may come in either order, depending on the direction of the selection. s1 is cut to
    // the text; if s0 then lies beyond it, the range is empty and nothing is marked.
    size_t s0 = std::min(td->sel_start, td->sel_end), s1 = std::max(td->sel_start, td->sel_end);
    s1 = std::min(s1, td->length);
    int ox, oy, ow, oh;
    al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
    if (td->multiline) {
        float layout_w = w;
        // The height is first measured at full width. If it overflows, the bar takes some width,
        // lines wrap earlier, and the height has to be measured again for the narrower layout.
        float content = _textarea_content_height(td, font, layout_w, p);
        bool bar = content > h - 2 * p;
        if (bar) {
            layout_w -= st->scrollbar_size;
            content = _textarea_content_height(td, font, layout_w, p);
        }
        float right = layout_w - 2 * p;
        /* Caret line, to keep it in view while typing. */
        float line_top = 0;
        // A first walk finds the top of the caret's line before anything is drawn, because the
        // scroll position depends on it. It must break lines exactly as the drawing walk and
        // _textarea_content_height do, or the view would drift away from the caret.
        size_t brk = _textarea_wrap_break(td->text, td->length, 0, font, right);
        for (size_t i = 0; i < td->length && i <= td->caret;) {
            Q_GUI_CHAR_STEP cs = _text_char_step(td->text, td->length, i, font);
            if (cs.newline) {
                // A caret standing on a newline belongs to the line that the newline ends, so the
                // walk stops before going down.
                if (i == td->caret) break;
                line_top += lh;
                brk = _textarea_wrap_break(td->text, td->length, i + 1, font, right);
            } else if (i == brk) {
                // The character at the break starts the new line, so a caret at that offset is
                // counted there and not at the end of the line above.
                line_top += lh;
                brk = _textarea_wrap_break(td->text, td->length, i, font, right);
            }
            i += cs.bytes;
        }
        float view = h - 2 * p;
        // The view follows the caret until user_scrolled is set, so that scrolling by hand is not
        // undone at the next draw. With lines of 16, a view of 80 and the caret's line at 96, the
        // position becomes 96 + 16 - 80 = 32.
        if (focused && !td->user_scrolled) {
            if (line_top < td->scroll_y) td->scroll_y = (int)line_top;
            if (line_top + lh > td->scroll_y + view) td->scroll_y = (int)(line_top + lh - view);
        }
        float max_scroll = std::max(0.0f, content - view);
        // Applied after the caret adjustment, so deleted text or a larger widget cannot leave an
        // empty stretch below the content.
        td->scroll_y = content <= view ? 0 : (int)std::clamp((float)td->scroll_y, 0.0f, max_scroll);
        // The clip covers the padding too, so scrolled lines slide through it to the widget's
        // edge; the bar's strip is left out.
        _clip_push(x, y, layout_w, h);
        float top = y + p - (float)td->scroll_y;
        draw_placeholder(td, t, font, x + p, top);
        /* Walk the characters, drawing each visual line in pieces of at most
         * 254 bytes. */
        char piece[256];
        size_t plen = 0;
        float line_y = top, pen_x = 0, piece_x = 0;
        // Draws the bytes gathered so far at the current line if that line touches the widget. The
        // buffer is emptied and piece_x moved up to the pen in either case, so lines out of sight
        // cost no drawing and do not spoil the next piece.
        auto flush = [&]() {
            if (plen && line_y + lh >= y && line_y <= y + h) {
                piece[plen] = 0;
                q_gui_draw_text(font, t->text_normal, x + p + piece_x, line_y, 0, piece);
            }
            plen = 0;
            piece_x = pen_x;
        };
        float caret_x = 0, caret_y = top;
        size_t wrap_at = _textarea_wrap_break(td->text, td->length, 0, font, right);
        // Runs up to and including length, so a caret behind the last character is recorded before
        // the break below ends the walk.
        for (size_t i = 0; i <= td->length;) {
            if (i == td->caret) {
                // Recorded before wrapping is looked at; if a line break falls on this very
                // character, the wrap code below corrects it to the start of the new line.
                caret_x = pen_x;
                caret_y = line_y;
            }
            if (i == td->length) break;
            Q_GUI_CHAR_STEP cs = _text_char_step(td->text, td->length, i, font);
            bool selected = i >= s0 && i < s1;
            if (cs.newline) {
                // A selected newline has no width of its own, so it is marked as wide as a blank;
                // otherwise selected empty lines would show nothing.
                if (selected)
                    al_draw_filled_rectangle(x + p + pen_x, line_y, x + p + pen_x + _text_width_cached(font, " "),
                                             line_y + lh, t->selection_color);
                // Has to come before line_y and pen_x change, since flush draws at the current
                // line and takes the next piece's start from the pen. The starting point is then
                // set to zero again.
                flush();
                line_y += lh;
                pen_x = 0;
                piece_x = 0;
                if (i + 1 == td->caret) {
                    caret_x = 0;
                    caret_y = line_y;
                }
                wrap_at = _textarea_wrap_break(td->text, td->length, i + 1, font, right);
                i += cs.bytes;
                continue;
            }
            if (i == wrap_at) {
                // Computed from i, so the character that did not fit becomes the first of the new
                // line and is then handled by the code below like any other.
                wrap_at = _textarea_wrap_break(td->text, td->length, i, font, right);
                flush();
                line_y += lh;
                pen_x = 0;
                piece_x = 0;
                if (i == td->caret) {
                    caret_x = 0;
                    caret_y = line_y;
                }
            }
            // The mark is drawn before the character enters the buffer, and the buffer is drawn
            // later, so the text lies on top of it.
            if (selected)
                al_draw_filled_rectangle(x + p + pen_x, line_y, x + p + pen_x + cs.width, line_y + lh,
                                         t->selection_color);
            // Checked before copying, so a multi-byte character is not split between two pieces,
            // and the terminator still fits in the 256 bytes.
            if (plen + cs.bytes > 254) flush();
            memcpy(piece + plen, td->text + i, cs.bytes);
            plen += cs.bytes;
            pen_x += cs.width;
            i += cs.bytes;
        }
        flush();
        // Drawn after the last flush so that no text covers it, at the position noted during the
        // walk.
        if (show_caret)
            al_draw_filled_rectangle(x + p + caret_x, caret_y, x + p + caret_x + cw, caret_y + lh, t->text_active);
        al_set_clipping_rectangle(ox, oy, ow, oh);
        if (bar) _paint_vbar(x, y + p, w, h - 2 * p, content, (float)td->scroll_y, wg, st, t);
        return;
    }
    char masked[4096];
    const char *shown = td->text;
    // One mask character is written for each byte, not each character, so byte offsets of the
    // caret and selection hold for the masked text too. A two-byte character therefore shows as
    // two marks. At most 4095 are shown.
    if (td->mask_char) {
        size_t n = std::min(td->length, (size_t)4095);
        memset(masked, td->mask_char, n);
        masked[n] = 0;
        shown = masked;
    }
    // The masked copy can be shorter than the text, so the caret is limited by the string that is
    // really drawn.
    size_t caret = std::min(td->caret, strlen(shown));
    float caret_x = prefix_width(font, shown, caret);
    if (!focused) {
        // A field without focus shows its beginning again.
        td->scroll_x = 0;
    } else {
        if (caret_x < td->scroll_x) td->scroll_x = caret_x;
        // Scrolls just far enough to show the caret bar itself as well. With w 100, p 5, a caret
        // at 120 and a bar of 2, the room is 90 and the position becomes 120 - 90 + 2 = 32.
        if (caret_x > td->scroll_x + (w - 2 * p)) td->scroll_x = caret_x - (w - 2 * p) + cw;
        if (td->scroll_x < 0) td->scroll_x = 0;
    }
    // Unlike the multi-line case, the clip leaves out the side paddings, so scrolled text ends
    // there and does not touch the border.
    _clip_push(x + p, y, w - 2 * p, h);
    float ty = y + (h - lh) / 2;
    // Drawn before the text, which has to lie on top. Both offsets are limited to the shown string
    // because masking may have shortened it.
    if (s1 > s0) {
        size_t a = std::min(s0, strlen(shown)), b = std::min(s1, strlen(shown));
        float xa = prefix_width(font, shown, a), xb = prefix_width(font, shown, b);
        al_draw_filled_rectangle(x + p - td->scroll_x + xa, ty, x + p - td->scroll_x + xb, ty + lh, t->selection_color);
    }
    draw_placeholder(td, t, font, x + p, ty);
    q_gui_draw_text(font, t->text_normal, x + p - td->scroll_x, ty, 0, shown);
    if (show_caret)
        al_draw_filled_rectangle(x + p + caret_x - td->scroll_x, ty, x + p + caret_x - td->scroll_x + cw, ty + lh,
                                 t->text_active);
    al_set_clipping_rectangle(ox, oy, ow, oh);
}

void draw_checkbox(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    const Q_GUI_CHECKBOX_DATA *cd = (const Q_GUI_CHECKBOX_DATA *)wg->data;
    const Q_GUI_STYLE *st = &ctx->style;
    // The box is a square no higher than the widget, centred vertically at its left edge; the
    // label gets what is left of the width.
    float w = wg->w, h = wg->h, e = std::min(st->checkbox_max_size, h);
    float bx = x, by = y + (h - e) / 2;
    unsigned state = wg->state;
    ALLEGRO_BITMAP *pic = NULL;
    if ((state & Q_GUI_STATE_HOVERED) && cd->bitmap_hover)
        pic = cd->bitmap_hover;
    else if (cd->checked && cd->bitmap_checked)
        pic = cd->bitmap_checked;
    else if (cd->bitmap_unchecked)
        pic = cd->bitmap_unchecked;
    if (pic) {
        draw_scaled(pic, bx, by, e, e);
    } else {
        // Works on a copy of the theme because the corner radii are limited to a quarter of the
        // box. A radius meant for large widgets would turn so small a square into a disc.
        Q_GUI_THEME t = wg->theme;
        bool round = st->shape_mode == 1;
        if (round) {
            t.corner_rx = std::min(t.corner_rx, 0.25f * e);
            t.corner_ry = std::min(t.corner_ry, 0.25f * e);
        }
        _draw_box(&t, state, bx, by, e, e, round);
        if (cd->checked) {
            float m = st->checkbox_mark_margin, lw = _line_width(st->checkbox_mark_thickness);
            // The tick is two strokes that meet at the bottom middle. For e 16 and m 4 it runs
            // from (4, 8) to (8, 12) and on to (12, 4).
            al_draw_line(bx + m, by + e / 2, bx + e / 2, by + e - m, t.text_active, lw);
            al_draw_line(bx + e / 2, by + e - m, bx + e - m, by + m, t.text_active, lw);
        }
    }
    if (!cd->label[0] || !font) return;
    _draw_text_ellipsis(font, text_colour(&wg->theme, state), bx + e + st->checkbox_label_offset,
                        q_gui_text_line_top(font, y, h), w - e - st->checkbox_label_gap, cd->label);
}

void draw_scrollbar(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *) {
    const Q_GUI_SCROLLBAR_DATA *sb = (const Q_GUI_SCROLLBAR_DATA *)wg->data;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h;
    bool vertical = sb->orientation == 1;
    float L = vertical ? h : w, pad = st->scrollbar_thumb_padding;
    Q_GUI_BAR_STYLE bar = _bar_style_from(st);
    // The same rule as rounded_by_mode, with the bar's own shape as the widget's choice. Setting
    // the radius to zero changes this local copy, not the shared style.
    if (!(st->shape_mode == 1 || (sb->shape == 1 && st->shape_mode != 0))) bar.thumb_corner_r = 0;
    if (sb->bitmap_track)
        draw_scaled(sb->bitmap_track, x, y, w, h);
    else
        _paint_track(x, y, w, h, vertical, &bar, &wg->theme);
    // The thumb takes the share of the track that the view has of the content, but no less than
    // the style's minimum. With L 200, view 100 and content 400 it is 50 long. No content gives a
    // thumb as long as the track.
    float len = sb->content_size > 0
                    ? std::max(st->scrollbar_thumb_min, L * std::min(1.0f, (float)(sb->view_size / sb->content_size)))
                    : L;
    /* When the view covers the content there is nothing to scroll: the
     * thumb stays at the start instead of dividing by zero. */
    double range = std::max(0.0, sb->content_size - sb->view_size);
    // The thumb can travel L - len, which is mapped onto the scrollable range. Carrying on those
    // numbers, position 150 of 300 gives (200 - 50) * 150 / 300 = 75.
    float pos = range > 0 ? (float)((L - len) * sb->position / range) : 0;
    float tx, ty, tw, th;
    if (vertical) {
        // The padding narrows the thumb across the track; along the track it may touch both ends.
        tx = x + pad;
        ty = y + pos;
        tw = w - 2 * pad;
        th = len;
    } else {
        tx = x + pos;
        ty = y + pad;
        tw = len;
        th = h - 2 * pad;
    }
    unsigned state = wg->state;
    ALLEGRO_BITMAP *pic = sb->bitmap_thumb;
    if ((state & Q_GUI_STATE_PRESSED) && sb->bitmap_thumb_active)
        pic = sb->bitmap_thumb_active;
    else if ((state & Q_GUI_STATE_HOVERED) && sb->bitmap_thumb_hover)
        pic = sb->bitmap_thumb_hover;
    if (pic)
        draw_scaled(pic, tx, ty, tw, th);
    else
        _paint_thumb(tx, ty, tw, th, (int)state, &bar, &wg->theme);
}

void draw_image(Q_GUI_CTX *, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *) {
    const Q_GUI_IMAGE_DATA *id = (const Q_GUI_IMAGE_DATA *)wg->data;
    float w = wg->w, h = wg->h;
    // The frame is drawn before the bitmap is tested, so an image without one still shows its
    // place, and a bitmap that fills the area covers the inner part of the frame.
    al_draw_rectangle(x, y, x + w, y + h, wg->theme.border_normal, wg->theme.border_thickness);
    ALLEGRO_BITMAP *b = id->bitmap;
    if (!b) return;
    float bw = (float)al_get_bitmap_width(b), bh = (float)al_get_bitmap_height(b);
    if (id->scale_mode == 1) {
        al_draw_scaled_bitmap(b, 0, 0, bw, bh, x, y, w, h, 0);
    } else if (id->scale_mode == 2) {
        // Drawn at its own size and centred. A bitmap larger than the widget gets negative offsets
        // and sticks out on both sides, since no clip is set here.
        al_draw_bitmap(b, x + (w - bw) / 2, y + (h - bh) / 2, 0);
    } else if (bw > 0 && bh > 0) {
        // The smaller ratio makes both sides fit with the proportions kept. A 200 by 100 bitmap in
        // a 100 by 100 area gets 0.5 and is drawn 100 by 50, 25 pixels below the top. The test
        // above keeps a zero size out of the divisions.
        float s = std::min(w / bw, h / bh);
        al_draw_scaled_bitmap(b, 0, 0, bw, bh, x + (w - bw * s) / 2, y + (h - bh * s) / 2, bw * s, bh * s, 0);
    }
}

void draw_label(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    Q_GUI_LABEL_DATA *ld = (Q_GUI_LABEL_DATA *)wg->data;
    const Q_GUI_STYLE *st = &ctx->style;
    const Q_GUI_THEME *t = &wg->theme;
    float w = wg->w, h = wg->h, lp = st->label_padding;
    if (ld->bitmap) draw_scaled(ld->bitmap, x, y, w, h);
    if (!font || !ld->text[0]) return;
    // The branches without wrapping align, shorten and underline against this width, which need
    // not equal the widget's own; the wrapped branch works from w.
    float width = _label_draw_width(ld, font, w, _window_label_wrap(ctx, win), wg->x, lp);
    bool hovered = wg->state & Q_GUI_STATE_HOVERED;
    ALLEGRO_COLOR colour =
        ld->link[0] ? (hovered ? st->link_color_hover : st->link_color_normal) : text_colour(t, wg->state);
    float lh = (float)al_get_font_line_height(font);
    int ox, oy, ow, oh;
    /* The selection may outlast a shorter text: only its part inside the
     * text is drawn. */
    int s0 = 0, s1 = 0;
    bool sel = _label_selection(ld, &s0, &s1);
    size_t text_len = strlen(ld->text);
    // Each branch below leaves the start, top and greatest width of the underline here, so the
    // link code at the end need not know how the text was laid out.
    float underline_x = x + lp, underline_y = 0, underline_w = 0;
    if (ld->align == 3) {
        float W = std::max(1.0f, w - 2 * lp);
        float H = _label_wrapped_height(ld, font, W);
        // The bar is decided at full width, then the text is wrapped again for the narrower
        // column, because the scroll limit has to fit the height that is really drawn. A label
        // that fits drops any old scroll position.
        bool bar = H > h - lp;
        if (bar) {
            W = std::max(1.0f, W - st->scrollbar_size);
            H = _label_wrapped_height(ld, font, W);
            ld->scroll_y = std::clamp(ld->scroll_y, 0.0f, std::max(0.0f, H - (h - lp)));
        } else {
            ld->scroll_y = 0;
        }
        al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
        _clip_push(x, y, w - (bar ? st->scrollbar_size : 0), h);
        Q_GUI_LABEL_WORDS words;
        Q_GUI_LABEL_LINES lines;
        // Words are measured once and then gathered into lines by index. W must be the width used
        // for the height above, or the bar and the lines would disagree.
        _label_split_words(font, ld->text, &words);
        float space = _text_width_cached(font, " ");
        _label_break_lines(&words, W, space, &lines);
        float ly = y + lp / 2 - ld->scroll_y;
        char word[4096];
        for (int j = 0; j < lines.count; j++, ly += lh) {
            int a = lines.start[j], b = std::min(lines.start[j + 1], words.count);
            // Empty lines and those outside the widget are skipped; the loop header still moves ly
            // down, so the lines after them keep their places.
            if (b <= a || ly > y + h || ly + lh < y) continue;
            float sum = 0;
            for (int k = a; k < b; k++)
                sum += words.width[k];
            // Spreads the free width over the gaps: W 200, words adding up to 170 and 4 words give
            // 10 each. A line marked as a hard end keeps the normal blank, and so does a single
            // word, which has no gap to divide by.
            float gap = (b - a > 1 && !lines.hard_end[j]) ? std::max(0.0f, W - sum) / (float)(b - a - 1) : space;
            float pen = x + lp;
            for (int k = a; k < b; k++) {
                // A word longer than the buffer is cut, leaving room for the terminator.
                size_t n = std::min((size_t)words.length[k], sizeof word - 1);
                memcpy(word, ld->text + words.offset[k], n);
                word[n] = 0;
                int wo = words.offset[k], we = wo + words.length[k];
                if (sel && s0 < we && s1 > wo) {
                    // The selection counts bytes from the start of the text, so it is cut to this
                    // word and moved to the word's own start before being measured.
                    int ha = std::max(s0, wo) - wo, hb = std::min(s1, we) - wo;
                    float xa = prefix_width(font, word, (size_t)ha), xb = prefix_width(font, word, (size_t)hb);
                    // When the selection goes on past this word, the mark also covers the gap up
                    // to the next one, so it looks unbroken across the line.
                    float extra = (s1 > we && k + 1 < b) ? gap : 0;
                    al_draw_filled_rectangle(pen + xa, ly, pen + xb + extra, ly + lh, t->selection_color);
                }
                // A word alone on its line can still be wider than the column; it is shortened, as
                // there is nowhere left to break.
                if (b - a == 1 && words.width[k] > W)
                    _draw_text_ellipsis(font, colour, pen, ly, W, word);
                else
                    q_gui_draw_text(font, colour, pen, ly, 0, word);
                pen += words.width[k] + gap;
            }
        }
        al_set_clipping_rectangle(ox, oy, ow, oh);
        if (bar) _paint_vbar(x, y + lp / 2, w, h - lp, H, ld->scroll_y, wg, st, t);
        underline_y = y + lp / 2 - ld->scroll_y;
        underline_w = W;
    } else if (strchr(ld->text, '\n')) {
        int count = 0;
        for (const char *c = ld->text; *c; c++)
            count += *c == '\n';
        // A text has one line more than it has newlines, so a newline at the end adds an empty
        // line to the block.
        count++;
        // Centres the block vertically: height 60 with two lines of 16 starts 14 down. A block
        // taller than the label starts at its top, so the first lines stay in sight and not the
        // middle ones.
        float top = std::max(y, y + (h - count * lh) / 2);
        al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
        /* A label exactly as high as its lines keeps the last line's
         * descenders, which reach below the font's line height. */
        const float bottom = std::max(h, top - y + (float)count * lh + (float)al_get_font_descent(font));
        _clip_push(x, y, width, bottom);
        char line[4096];
        for (int n = 0; n < count; n++) {
            // off is where the line starts within the whole text; the selection below needs it to
            // turn its offsets into offsets in this line. A negative result ends the loop.
            int off = _text_get_line(ld->text, n, line);
            if (off < 0) break;
            float ly = top + n * lh, lw = _text_width_cached(font, line), lx;
            // A line that is too wide is set left whatever the alignment and drawn by the fitting
            // routine. Its selection is not marked, since positions measured in the full line need
            // not match what is shown.
            bool fitted = lw > width - 2 * lp;
            if (fitted)
                lx = x + lp;
            else if (ld->align == 1)
                lx = x + (width - lw) / 2;
            else if (ld->align == 2)
                lx = x + width - lw - lp;
            else
                lx = x + lp;
            size_t llen = strlen(line);
            if (sel && !fitted && s0 < off + (int)llen && s1 > off) {
                // With a line of 5 bytes starting at 6 and a selection from 3 to 9, a is 0 and b
                // is 3. The test above has made sure that the two ranges overlap.
                size_t a = (size_t)(std::max(s0, off) - off), b = (size_t)(std::min(s1, off + (int)llen) - off);
                al_draw_filled_rectangle(lx + prefix_width(font, line, a), ly, lx + prefix_width(font, line, b),
                                         ly + lh, t->selection_color);
            }
            if (fitted)
                _draw_text_fitted(font, colour, lx, ly, width - 2 * lp, ld->ellipsis, line);
            else
                q_gui_draw_text(font, colour, lx, ly, 0, line);
            // Of several lines, just the first gives its position to the underline.
            if (n == 0) {
                underline_x = lx;
                underline_y = ly;
            }
        }
        al_set_clipping_rectangle(ox, oy, ow, oh);
        underline_w = width - 2 * lp;
    } else {
        // The box from the measurement gives the text's width for fitting, its offset bx for exact
        // alignment, and by and bh for the height of the selection mark.
        int bx, by, bw, bh;
        _text_dims_cached(font, ld->text, &bx, &by, &bw, &bh);
        float ty = q_gui_text_line_top(font, y, h), tx;
        bool fitted = bw > width - 2 * lp;
        if (fitted)
            tx = x + lp;
        else if (ld->align == 1)
            tx = x + (width - bw) / 2 - bx;
        else if (ld->align == 2)
            tx = x + width - bw - lp - bx;
        else
            tx = x + lp;
        if (sel) {
            // Both ends are limited to the text before prefix_width measures that many bytes.
            size_t a = std::min((size_t)s0, text_len), b = std::min((size_t)s1, text_len);
            al_draw_filled_rectangle(tx + prefix_width(font, ld->text, a), ty + by,
                                     tx + prefix_width(font, ld->text, b), ty + by + bh, t->selection_color);
        }
        if (fitted)
            _draw_text_fitted(font, colour, tx, ty, width - 2 * lp, ld->ellipsis, ld->text);
        else
            q_gui_draw_text(font, colour, tx, ty, 0, ld->text);
        underline_x = tx;
        underline_y = ty;
        underline_w = width - 2 * lp;
    }
    // The line is as long as the measured text but no longer than the room the text had, so it
    // does not run on past a shortened text.
    if (ld->link[0] && hovered) {
        int bx, by, bw, bh;
        _text_dims_cached(font, ld->text, &bx, &by, &bw, &bh);
        float uy = underline_y + (float)bh;
        al_draw_line(underline_x, uy, underline_x + std::min((float)bw, underline_w), uy, colour,
                     _line_width(st->link_underline_thickness));
    }
}

void draw_splitpane(Q_GUI_CTX *, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *) {
    const Q_GUI_SPLITPANE_DATA *sd = (const Q_GUI_SPLITPANE_DATA *)wg->data;
    const Q_GUI_THEME *th = &wg->theme;
    float t = sd->band, r = sd->ratio, w = wg->w, h = wg->h;
    ALLEGRO_COLOR grip =
        (wg->state & (Q_GUI_STATE_HOVERED | Q_GUI_STATE_PRESSED)) ? th->border_active : th->border_normal;
    if (sd->vertical) {
        // The band is centred on the split: height 200, ratio 0.25 and a band of 8 start it at 50
        // - 4 = 46. The panes' contents are not drawn here.
        float dy = y + r * h - t / 2;
        al_draw_filled_rectangle(x, dy, x + w, dy + t, th->bg_normal);
        // The grip is a short line along the middle of the band, three times as long as the band
        // is thick.
        al_draw_line(x + w / 2 - 1.5f * t, dy + t / 2, x + w / 2 + 1.5f * t, dy + t / 2, grip, 2);
    } else {
        float dx = x + r * w - t / 2;
        al_draw_filled_rectangle(dx, y, dx + t, y + h, th->bg_normal);
        al_draw_line(dx + t / 2, y + h / 2 - 1.5f * t, dx + t / 2, y + h / 2 + 1.5f * t, grip, 2);
    }
}

void draw_progressbar(Q_GUI_CTX *, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    const Q_GUI_PROGRESSBAR_DATA *pd = (const Q_GUI_PROGRESSBAR_DATA *)wg->data;
    if (!pd) return;
    const Q_GUI_THEME *t = &wg->theme;
    float w = wg->w, h = wg->h;
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, 3, 3, t->bg_normal);
    // value is a fraction of the width. Anything above zero shows at least one pixel, so progress
    // that has just begun can be told from none; zero or less draws no fill. Values above 1 would
    // reach past the frame.
    if (pd->value * w > 0)
        al_draw_filled_rounded_rectangle(x, y, x + std::max(1.0f, pd->value * w), y + h, 3, 3, t->bg_active);
    // The frame follows the fill, which would otherwise cover its left, top and bottom edges.
    al_draw_rounded_rectangle(x, y, x + w, y + h, 3, 3, t->border_normal, 1);
    if (pd->text[0] && font)
        q_gui_draw_text(font, t->text_normal, x + w / 2, q_gui_text_line_top(font, y, h), ALLEGRO_ALIGN_CENTRE,
                        pd->text);
}

void draw_custom(Q_GUI_CTX *, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    const Q_GUI_CUSTOM_DATA *cd = (const Q_GUI_CUSTOM_DATA *)wg->data;
    // Without a callback the widget is simply invisible. No drawing state is saved around the
    // call, so a clip or blender the callback changes stays in force until something sets it back.
    if (cd->draw) cd->draw(wg, x, y, font, cd->user_data);
}

}  // namespace

Q_GUI_CHAR_STEP _text_char_step(const char *text, size_t length, size_t offset, const ALLEGRO_FONT *font) {
    // One byte is reported even at the end of the text and for a newline, so a caller that adds
    // the byte count in a loop moves on each time.
    Q_GUI_CHAR_STEP s = {0, 1, 0};
    if (offset >= length) return s;
    if (text[offset] == '\n') {
        s.newline = 1;
        return s;
    }
    s.bytes = _utf8_char_len(text + offset, length - offset);
    // Room for the four bytes of the longest UTF-8 character and a terminator. The length is found
    // with the remaining bytes in view, so that a cut-off character at the end is not read past.
    char ch[5];
    memcpy(ch, text + offset, s.bytes);
    ch[s.bytes] = 0;
    // Each character is measured by itself, so the callers' pen positions are sums of single
    // widths. Without a font everything has width 0.
    s.width = font ? _text_width_cached(font, ch) : 0;
    return s;
}

// Returns the offset at which the current line stops: a newline, the place behind the last blank,
// the middle of a word, or length. With characters 10 wide and right at 50, "ab cdef" breaks at 3,
// behind the blank, and "abcdefgh" at 5.
size_t _textarea_wrap_break(const char *text, size_t length, size_t start, const ALLEGRO_FONT *font, float right) {
    float pen = 0;
    size_t after_space = start;
    for (size_t j = start; j < length;) {
        if (text[j] == '\n') return j;
        Q_GUI_CHAR_STEP cs = _text_char_step(text, length, j, font);
        bool space = text[j] == ' ' || text[j] == '\t';
        // Blanks do not cause a break; they may hang over the right edge instead of starting the
        // next line. Requiring pen > 0 lets the first character stand however narrow the area is,
        // so each line takes in something and the callers get on.
        if (!space && pen > 0 && pen + cs.width > right) return after_space > start ? after_space : j;
        pen += cs.width;
        j += cs.bytes;
        // Set after j has moved on, so the blank stays with the line it ends and the next line
        // starts with the word.
        if (space) after_space = j;
    }
    return length;
}

float _textarea_content_height(const Q_GUI_TEXTAREA_DATA *td, const ALLEGRO_FONT *font, float area_w, float padding) {
    // An empty text has height 0, not one line; callers read that as fitting and needing no bar.
    if (!td || !font || td->length == 0) return 0;
    float right = area_w - 2 * padding;
    int lines = 1;
    size_t brk = _textarea_wrap_break(td->text, td->length, 0, font, right);
    for (size_t i = 0; i < td->length;) {
        Q_GUI_CHAR_STEP cs = _text_char_step(td->text, td->length, i, font);
        // A newline is tested before the break because _textarea_wrap_break returns the newline's
        // own offset; the other way round the line would be taken as wrapped there. A newline at
        // the end adds a line: "a" and a newline make 2.
        if (cs.newline) {
            lines++;
            brk = _textarea_wrap_break(td->text, td->length, i + 1, font, right);
        } else if (i == brk) {
            lines++;
            brk = _textarea_wrap_break(td->text, td->length, i, font, right);
        }
        i += cs.bytes;
    }
    return (float)lines * (float)al_get_font_line_height(font);
}

// Indexed by the number of the widget kind, so the order of the rows must follow those numbers;
// row 0 is empty. Within a row the places stand for draw, hover, press, secondary press, captured,
// drag, wheel and key. NULL means that the kind has no handler for it, which a caller must test
// before calling. The combo box and the drop menu share the popup handlers for capture and wheel.
const Q_GUI_KIND_OPS _gui_kind_ops[19] = {
    {},
    {draw_button, NULL, NULL, NULL, NULL, NULL, NULL, _button_key},
    {draw_slider, NULL, _slider_press, NULL, NULL, _slider_drag, _slider_wheel, _slider_key},
    {draw_textarea, NULL, _textarea_press, NULL, _textarea_captured, _textarea_drag, _textarea_wheel, NULL},
    {draw_checkbox, NULL, NULL, NULL, NULL, NULL, NULL, _checkbox_key},
    {draw_scrollbar, NULL, _scrollbar_press, NULL, NULL, _scrollbar_drag, _scrollbar_wheel_op, _scrollbar_key},
    {_draw_listbox, _listbox_hover, _listbox_press, NULL, _listbox_captured, NULL, _listbox_wheel, _listbox_key},
    {_draw_radiolist, NULL, _radiolist_press, NULL, _radiolist_captured, NULL, _radiolist_wheel, _radiolist_key},
    {_draw_combobox, NULL, _combobox_press, NULL, _popup_captured, NULL, _popup_owner_wheel, _combobox_key},
    {draw_image, NULL, NULL, NULL, NULL, NULL, NULL, NULL},
    {draw_label, NULL, _label_press, NULL, NULL, _label_drag, _label_wheel, NULL},
    {_draw_dropmenu, NULL, _dropmenu_press, NULL, _popup_captured, NULL, _popup_owner_wheel, NULL},
    {draw_splitpane, NULL, _splitpane_press, NULL, _splitpane_captured, NULL, NULL, NULL},
    {_draw_hexview, NULL, _hexview_press, NULL, _hexview_captured, NULL, _hexview_wheel, _hexview_key},
    {_draw_syntaxview, NULL, _syntaxview_press, NULL, _syntaxview_captured, _syntaxview_drag, _syntaxview_wheel, NULL},
    {_draw_datagrid, NULL, _datagrid_press, _datagrid_secondary, _datagrid_captured, NULL, _datagrid_wheel,
     _datagrid_key},
    {draw_progressbar, NULL, NULL, NULL, NULL, NULL, NULL, NULL},
    {draw_custom, _custom_hover, _custom_press, _custom_secondary, NULL, _custom_drag, _custom_wheel, NULL},
    {_draw_markdownview, NULL, _markdownview_press, NULL, _markdownview_captured, _markdownview_drag,
     _markdownview_wheel, _markdownview_key},
};
