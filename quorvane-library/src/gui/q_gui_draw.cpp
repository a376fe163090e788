/* Drawing a frame: the display-wide scroll, the windows in z order with
 * their title bars, buttons, backgrounds, clipped widgets, focus rings,
 * scrollbars and grips; detached windows in their own displays; the clip
 * and line-width services and the scrollbar painter every drawer shares.
 * Nothing here allocates. */
#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "q_gui_internal.h"

// Paints the windows in list order, then the open lists, the display-wide bars and the tooltip.
// q_gui_draw serves the windows that share the current target and q_gui_draw_detached those with a
// display of their own; both pass through _draw_window, which settles a window's scroll offsets
// before painting it. The bar functions work out a thumb's length and place, then hand over to
// _paint_track and _paint_thumb. Shapes are placed in the units of the current transform but
// clipping works in target pixels, so the transform must be in place before _clip_push or
// _line_width is called. Drawing also changes state: scroll offsets, the bar rectangles kept on
// widgets, cur_display and the dirty flag.
float _line_width(float thickness) {
    const ALLEGRO_TRANSFORM *t = al_get_current_transform();
    float s = 1;
    if (t) {
        // The scale along each target axis. Taking the length of both terms keeps it right under
        // rotation: a quarter turn at scale 2 puts 0 and 2 in these cells and still gives 2.
        float r0 = hypotf(t->m[0][0], t->m[1][0]);
        float r1 = hypotf(t->m[0][1], t->m[1][1]);
        s = std::max(r0, r1);
    }
    // Keeps the division below away from zero, which also limits the minimum width to 100 units.
    if (s < 0.01f) s = 0.01f;
    // Never thinner than one pixel: at scale 0.5 a thickness of 1 becomes 2 units, and at scale 2
    // it stays 1. A thickness of 0 therefore still gives a visible hairline.
    return std::max(thickness, 1.0f / s);
}

// Narrows the current clip to the given rectangle and, despite the name, keeps no stack: the
// caller reads the old clip beforehand and sets it back afterwards, as _draw_window does.
void _clip_push(float x, float y, float w, float h) {
    // All four corners are transformed and their bounding box taken, because under a rotation two
    // opposite corners would not be enough.
    float xs[4] = {x, x + w, x, x + w}, ys[4] = {y, y, y + h, y + h};
    const ALLEGRO_TRANSFORM *t = al_get_current_transform();
    float minx = 0, maxx = 0, miny = 0, maxy = 0;
    for (int i = 0; i < 4; i++) {
        if (t) al_transform_coordinates(t, &xs[i], &ys[i]);
        if (i == 0 || xs[i] < minx) minx = xs[i];
        if (i == 0 || xs[i] > maxx) maxx = xs[i];
        if (i == 0 || ys[i] < miny) miny = ys[i];
        if (i == 0 || ys[i] > maxy) maxy = ys[i];
    }
    int l = (int)minx, tp = (int)miny;
    // The size comes from the extent and not from a truncated right edge, so it does not change
    // with the fraction in the position: a width of 20.5 is 20 pixels at x 10.2 and at 10.6 alike.
    int r = l + (int)(maxx - minx), b = tp + (int)(maxy - miny);
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    int nl = std::max(l, cx), nt = std::max(tp, cy);
    int nr = std::min(r, cx + cw), nb = std::min(b, cy + ch);
    // Rectangles that do not meet would give a negative size; the zero makes the clip empty
    // instead.
    al_set_clipping_rectangle(nl, nt, std::max(0, nr - nl), std::max(0, nb - nt));
}

// The look shared by window and widget bars. They have no thumb border, and the zero thickness is
// what _paint_thumb checks for that. _draw_window turns the rounded track on in its own copy when
// it needs it.
Q_GUI_BAR_STYLE _bar_style_from(const Q_GUI_STYLE *s) {
    Q_GUI_BAR_STYLE b;
    b.track = s->scrollbar_track_color;
    b.thumb = s->scrollbar_thumb_color;
    b.thumb_padding = s->scrollbar_thumb_padding;
    b.thumb_corner_r = s->scrollbar_thumb_corner_r;
    b.thumb_border = al_map_rgba(0, 0, 0, 0);
    b.thumb_border_thickness = 0;
    b.rounded_track = 0;
    b.rounded_inset = 0;
    return b;
}

// The display-wide bars use their own set of style fields and, unlike the others, carry a thumb
// border.
static Q_GUI_BAR_STYLE global_bar_style(const Q_GUI_STYLE *s) {
    Q_GUI_BAR_STYLE b;
    b.track = s->global_scrollbar_track_color;
    b.thumb = s->global_scrollbar_thumb_color;
    b.thumb_padding = s->global_scrollbar_thumb_padding;
    b.thumb_corner_r = s->global_scrollbar_thumb_corner_r;
    b.thumb_border = s->global_scrollbar_thumb_border_color;
    b.thumb_border_thickness = s->global_scrollbar_border_thickness;
    b.rounded_track = 0;
    b.rounded_inset = 0;
    return b;
}

void _paint_track(float x, float y, float w, float h, int vertical, const Q_GUI_BAR_STYLE *bar,
                  const Q_GUI_THEME *theme) {
    if (bar->rounded_track) {
        // Half the bar's thickness as the radius gives fully round ends.
        float r = (vertical ? w : h) / 2;
        float len = vertical ? h : w, in = bar->rounded_inset;
        // The track is shortened at both ends, to keep clear of rounded window corners, only if
        // something is left: a length of 100 with an inset of 4 becomes 92, while a length of 8
        // stays as it is.
        if (len > 2 * in) {
            if (vertical) {
                y += in;
                h -= 2 * in;
            } else {
                x += in;
                w -= 2 * in;
            }
        }
        al_draw_filled_rounded_rectangle(x, y, x + w, y + h, r, r, bar->track);
        return;
    }
    al_draw_filled_rectangle(x, y, x + w, y + h, bar->track);
    // The line runs along the side that faces the content: the left of a vertical bar, the top of
    // a horizontal one.
    if (vertical)
        al_draw_line(x, y, x, y + h, theme->border_normal, _line_width(1));
    else
        al_draw_line(x, y, x + w, y, theme->border_normal, _line_width(1));
}

// A straight mix of all four channels: f of 0 gives a, and f of 1 gives b.
static ALLEGRO_COLOR toward(ALLEGRO_COLOR a, ALLEGRO_COLOR b, float f) {
    return al_map_rgba_f(a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, a.a + (b.a - a.a) * f);
}

// state is a set of bits: 1 is hover, 2 or 8 pressed or dragged, and 4 asks for an outline without
// a change of colour. The callers here pass 0, 1 or 8.
void _paint_thumb(float x, float y, float w, float h, int state, const Q_GUI_BAR_STYLE *bar, const Q_GUI_THEME *theme) {
    // Padding wider than the bar makes the size negative; nothing is drawn then.
    if (w < 0 || h < 0) return;
    ALLEGRO_COLOR fill = bar->thumb, outline = theme->border_normal;
    // Tested before hover, so a thumb that is both dragged and hovered gets the stronger colours.
    if (state & (2 | 8)) {
        fill = toward(bar->thumb, theme->border_active, 0.45f);
        outline = theme->border_active;
    } else if (state & 1) {
        fill = toward(bar->thumb, theme->border_hover, 0.30f);
        outline = theme->border_hover;
    }
    float r = bar->thumb_corner_r;
    if (r > 0) {
        al_draw_filled_rounded_rectangle(x, y, x + w, y + h, r, r, fill);
        if (bar->thumb_border_thickness > 0)
            al_draw_rounded_rectangle(x, y, x + w, y + h, r, r, bar->thumb_border,
                                      _line_width(bar->thumb_border_thickness));
        // Drawn after the thumb's own border so that the state outline lies on top of it.
        if (state & (1 | 2 | 4 | 8))
            al_draw_rounded_rectangle(x, y, x + w, y + h, r, r, outline, _line_width(theme->border_thickness));
    } else {
        al_draw_filled_rectangle(x, y, x + w, y + h, fill);
        if (bar->thumb_border_thickness > 0)
            al_draw_rectangle(x, y, x + w, y + h, bar->thumb_border, _line_width(bar->thumb_border_thickness));
        if (state & (1 | 2 | 4 | 8))
            al_draw_rectangle(x, y, x + w, y + h, outline, _line_width(theme->border_thickness));
    }
}

// Stores the whole track, not the thumb, in the coordinates it was drawn with. A bar without a
// widget passes NULL.
static void record_vbar(Q_GUI_WIDGET *rec, float x, float y, float w, float h) {
    if (!rec) return;
    rec->vscroll_x = x;
    rec->vscroll_y = y;
    rec->vscroll_w = w;
    rec->vscroll_h = h;
}

// x, y, w and h describe the whole view, and the bar is taken from its right edge. content and
// offset are in the same units as h. offset is not limited here, so the caller must keep it
// between 0 and content - h or the thumb leaves its track.
void _paint_vbar(float x, float y, float w, float h, float content, float offset, Q_GUI_WIDGET *rec,
                 const Q_GUI_STYLE *style, const Q_GUI_THEME *theme) {
    float sb = style->scrollbar_size;
    Q_GUI_BAR_STYLE bar = _bar_style_from(style);
    float tx = x + w - sb;
    record_vbar(rec, tx, y, sb, h);
    _paint_track(tx, y, sb, h, 1, &bar, theme);
    // A view of 100 over 400 of content gives a thumb of 25; at offset 150 of a range of 300 it
    // sits at 75 * 150 / 300 = 37.5. Content of zero fills the track.
    float len = content > 0 ? std::max(style->scrollbar_thumb_min, h * std::min(1.0f, h / content)) : h;
    float range = std::max(0.0f, content - h);
    // With nothing to scroll the range is zero, so the division is skipped and the thumb stays at
    // the top.
    float pos = range > 0 ? (h - len) * offset / range : 0;
    float pad = bar.thumb_padding;
    _paint_thumb(tx + pad, y + pos, sb - 2 * pad, len, rec && rec->vscroll_hover ? 1 : 0, &bar, theme);
}

// The same bar counted in rows instead of units, for views that scroll by whole items; first is
// the index of the top row.
void _paint_vbar_items(float x, float y, float w, float h, int count, int visible, int first, Q_GUI_WIDGET *rec,
                       const Q_GUI_STYLE *style, const Q_GUI_THEME *theme) {
    float sb = style->scrollbar_size;
    Q_GUI_BAR_STYLE bar = _bar_style_from(style);
    float tx = x + w - sb;
    record_vbar(rec, tx, y, sb, h);
    _paint_track(tx, y, sb, h, 1, &bar, theme);
    // 10 rows visible of 50 in a height of 200 give a thumb of 40; with row 20 on top it sits at
    // 160 * 20 / 40 = 80. The casts keep the division from being done in integers.
    float frac = count > 0 ? std::min(1.0f, (float)visible / (float)count) : 1.0f;
    float len = std::max(style->scrollbar_thumb_min, h * frac);
    int range = std::max(0, count - visible);
    float pos = range > 0 ? (h - len) * (float)first / (float)range : 0;
    float pad = bar.thumb_padding;
    _paint_thumb(tx + pad, y + pos, sb - 2 * pad, len, rec && rec->vscroll_hover ? 1 : 0, &bar, theme);
}

// Here x and y are the corner of the bar itself, whereas _paint_vbar is given the whole view and
// finds the bar's place on its own.
void _paint_hbar(float x, float y, float w, float content, float offset, Q_GUI_WIDGET *rec, const Q_GUI_STYLE *style,
                 const Q_GUI_THEME *theme) {
    float sb = style->scrollbar_size;
    Q_GUI_BAR_STYLE bar = _bar_style_from(style);
    if (rec) {
        rec->hscroll_x = x;
        rec->hscroll_y = y;
        rec->hscroll_w = w;
        rec->hscroll_h = sb;
    }
    _paint_track(x, y, w, sb, 0, &bar, theme);
    float len = content > 0 ? std::max(style->scrollbar_thumb_min, w * std::min(1.0f, w / content)) : w;
    float range = std::max(0.0f, content - w);
    float pos = range > 0 ? (w - len) * offset / range : 0;
    float pad = bar.thumb_padding;
    _paint_thumb(x + pos, y + pad, len, sb - 2 * pad, rec && rec->hscroll_hover ? 1 : 0, &bar, theme);
}

// Pressed wins over hovered when both bits are set; other state bits make no difference here.
void _draw_box(const Q_GUI_THEME *t, unsigned state, float x, float y, float w, float h, int rounded) {
    ALLEGRO_COLOR bg = t->bg_normal, border = t->border_normal;
    if (state & Q_GUI_STATE_PRESSED) {
        bg = t->bg_active;
        border = t->border_active;
    } else if (state & Q_GUI_STATE_HOVERED) {
        bg = t->bg_hover;
        border = t->border_hover;
    }
    // Strokes are centred on their path, so moving the path in by half the line width keeps the
    // outline inside the rectangle.
    float lw = _line_width(t->border_thickness), i = lw / 2;
    if (rounded) {
        al_draw_filled_rounded_rectangle(x + i, y + i, x + w - i, y + h - i, t->corner_rx, t->corner_ry, bg);
        al_draw_rounded_rectangle(x + i, y + i, x + w - i, y + h - i, t->corner_rx, t->corner_ry, border, lw);
    } else {
        al_draw_filled_rectangle(x, y, x + w, y + h, bg);
        al_draw_rectangle(x + i, y + i, x + w - i, y + h - i, border, lw);
    }
}

// The scrolling flag is tested first, so a window with both flags wraps by its content width and
// not by its own. With neither flag the result is 0.
float _window_label_wrap(Q_GUI_CTX *ctx, const Q_GUI_WINDOW *win) {
    if (win->flags & Q_GUI_WIN_SCROLLING)
        return win->content_w + ctx->style.title_max_w_reserve + ctx->style.label_padding;
    if (win->flags & Q_GUI_WIN_GRIP) return win->w;
    return 0;
}

// Lists the widget types for which _draw_window paints the focus ring. A new type gets no ring
// until its number is added here.
static bool focus_ring_kind(int type) {
    switch (type) {
        case 1:
        case 2:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 11:
        case 15:
        case 18:
            return true;
        default:
            return false;
    }
}

static void draw_title_buttons(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, float lh) {
    // Buttons are numbered from 1, while tb_bitmaps counts from 0, hence the b - 1 below.
    for (int b = 1; b <= 3; b++) {
        float bx, by, bw, bh;
        if (!q_gui_window_button_rect(ctx, win->id, b, &bx, &by, &bw, &bh)) continue;
        int st = win->tb_pressed == b ? 2 : (win->tb_hovered == b ? 1 : 0);
        ALLEGRO_BITMAP *pic = win->tb_bitmaps[b - 1][st];
        // A picture for the normal state alone is enough: it also serves the hovered and pressed
        // states that lack their own.
        if (!pic) pic = win->tb_bitmaps[b - 1][0];
        if (pic) {
            al_draw_scaled_bitmap(pic, 0, 0, al_get_bitmap_width(pic), al_get_bitmap_height(pic), bx, by, bw, bh, 0);
            continue;
        }
        const Q_GUI_THEME *t = b == 3 ? &win->tb_close_theme : &win->tb_btn_theme;
        _draw_box(t, st == 2 ? Q_GUI_STATE_PRESSED : (st == 1 ? Q_GUI_STATE_HOVERED : 0), bx, by, bw, bh, 1);
        ALLEGRO_COLOR c = st == 2 ? t->text_active : (st == 1 ? t->text_hover : t->text_normal);
        float gw = ctx->style.tb_btn_glyph_thickness;
        // The glyph reaches 0.22 of the button's height to each side of the centre, about 5.3 for
        // a height of 24. Using the height for both directions keeps it square in a wide button.
        float cy = by + bh / 2, q = 0.22f * bh, left = bx + bw / 2 - q, right = bx + bw / 2 + q;
        if (b == 1) {
            al_draw_line(left, cy + q / 2, right, cy + q / 2, c, gw);
        } else if (b == 2) {
            // A maximised window shows two overlapping squares, each moved by d towards opposite
            // corners, in place of the single one.
            if (win->state & Q_GUI_WIN_MAXIMISED) {
                float d = 0.4f * q;
                al_draw_rectangle(left + d, cy - q, right, cy + q - d, c, gw);
                al_draw_rectangle(left, cy - q + d, right - d, cy + q, c, gw);
            } else {
                al_draw_rectangle(left, cy - q, right, cy + q, c, gw);
            }
        } else {
            al_draw_line(left, cy - q, right, cy + q, c, gw);
            al_draw_line(right, cy - q, left, cy + q, c, gw);
        }
    }
    (void)lh;
}

static void draw_outline(Q_GUI_WINDOW *win, float bottom) {
    float lw = _line_width(win->theme.border_thickness);
    // A detached window's outline is moved in by half its width so that the whole stroke lies
    // within the window's rectangle. In a shared display it straddles the edge.
    float i = win->native_display ? lw / 2 : 0;
    al_draw_rounded_rectangle(win->x + i, win->y + i, win->x + win->w - i, bottom - i, win->theme.corner_rx,
                              win->theme.corner_ry, win->theme.border_normal, lw);
}

// Works in a fixed order: title bar, scroll decision, background and outline, clipped widgets,
// then bars and grip on top. It writes the window's scroll offsets back, and it restores the clip
// it found. The caller sets the transform and decides whether the window is shown at all.
void _draw_window(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win) {
    const Q_GUI_STYLE *st = &ctx->style;
    float x = win->x, y = win->y, w = win->w, h = win->h;
    bool titled = !(win->flags & Q_GUI_WIN_NO_TITLEBAR);
    // Zero without a title bar, so the body arithmetic below holds for both kinds of window.
    float lh = titled ? win->titlebar_h : 0;
    ALLEGRO_FONT *font = win->font ? win->font : ctx->default_font;
    if (titled) {
        if (win->titlebar_bitmap)
            al_draw_scaled_bitmap(win->titlebar_bitmap, 0, 0, al_get_bitmap_width(win->titlebar_bitmap),
                                  al_get_bitmap_height(win->titlebar_bitmap), x, y, w, lh, 0);
        else
            al_draw_filled_rounded_rectangle(x, y, x + w, y + lh, win->theme.corner_rx, win->theme.corner_ry,
                                             win->theme.bg_active);
        // A non-empty caption takes the place of the title.
        const char *title = win->caption[0] ? win->caption : win->title;
        if (title[0] && font) {
            int n = !!(win->flags & Q_GUI_WIN_BTN_MINIMISE) + !!(win->flags & Q_GUI_WIN_BTN_MAXIMISE) +
                    !!(win->flags & Q_GUI_WIN_BTN_CLOSE);
            float bs = st->tb_btn_size > 0 ? st->tb_btn_size : lh - 4;
            // Space kept free for the buttons so that the title is cut short before them. Three
            // buttons in a bar 28 high with the default style take 2 * 2 + 3 * 24 + 4 = 80.
            float reserve = n ? (n - 1) * st->tb_btn_spacing + n * bs + st->tb_btn_right_margin : 0;
            _draw_text_ellipsis(font, win->theme.text_active, x + st->title_padding, q_gui_text_line_top(font, y, lh),
                                w - st->title_max_w_reserve - reserve, title);
        }
        draw_title_buttons(ctx, win, lh);
    }
    // Only the title bar and its outline are drawn; leaving before the scroll decision keeps the
    // offsets for when the window is restored.
    if (win->state & Q_GUI_WIN_MINIMISED) {
        draw_outline(win, y + lh);
        return;
    }
    float bh = h - lh, sb = st->scrollbar_size;
    float view_w = w, view_h = bh;
    bool vbar = false, hbar = false;
    if (!(win->flags & Q_GUI_WIN_SCROLLING)) {
        win->scroll_x = win->scroll_y = 0;
    } else {
        // Brings content_w and content_h up to date before the lines below read them.
        _window_content_extent(ctx, win);
        float ch = win->content_h, cw = win->content_w;
        if (cw <= w && ch <= bh) {
            win->scroll_x = win->scroll_y = 0;
        } else if (cw <= w - sb && ch > bh) {
            // The content is still narrow enough beside a vertical bar, so no horizontal one is
            // needed: in a window 300 wide with a bar of 12, content up to 288 wide ends here.
            vbar = true;
            view_w = w - sb;
            win->scroll_y = std::clamp(win->scroll_y, 0.0f, ch - bh);
            win->scroll_x = 0;
        } else {
            view_h = bh - sb;
            // The horizontal bar takes height and may itself call for the vertical one: content
            // 195 high fits a body of 200, but not the 188 left by a bar of 12.
            if (ch > bh - sb) {
                vbar = true;
                view_w = w - sb;
            }
            if (!(win->flags & Q_GUI_WIN_NO_HSCROLL)) {
                hbar = true;
                // std::clamp is undefined when its upper bound is below its lower one, so the
                // bound is held at zero for content shorter than the view.
                win->scroll_y = std::clamp(win->scroll_y, 0.0f, std::max(0.0f, ch - (bh - sb)));
                win->scroll_x = std::clamp(win->scroll_x, 0.0f, std::max(0.0f, cw - view_w));
            } else {
                win->scroll_x = 0;
                // Without a horizontal bar the height set aside for it goes back to the view, and
                // the scroll range is reckoned with the full body.
                view_h = bh;
                win->scroll_y = std::clamp(win->scroll_y, 0.0f, std::max(0.0f, ch - bh));
            }
        }
    }
    float top = y + lh;
    // The body starts one unit up under the title bar, so that no gap shows between them.
    float body_top = titled ? top - 1 : top;
    if (win->bg_bitmap) {
        ALLEGRO_BITMAP *b = win->bg_bitmap;
        float bw = (float)al_get_bitmap_width(b), bhh = (float)al_get_bitmap_height(b), body_h = y + h - body_top;
        // Mode 1 stretches the picture over the body, mode 2 centres it at its own size, and any
        // other value fits it whole with its proportions kept. The background colour is not
        // painted under a picture in any of these.
        if (win->bitmap_mode == 1) {
            al_draw_scaled_bitmap(b, 0, 0, bw, bhh, x, body_top, w, body_h, 0);
        } else if (win->bitmap_mode == 2) {
            al_draw_bitmap(b, x + (w - bw) / 2, body_top + (body_h - bhh) / 2, 0);
        } else if (bw > 0 && bhh > 0) {
            // The smaller ratio wins: a 200 by 100 picture in a body of 300 by 300 is scaled by
            // 1.5 to 300 by 150, leaving 75 free above and below.
            float s = std::min(w / bw, body_h / bhh);
            al_draw_scaled_bitmap(b, 0, 0, bw, bhh, x + (w - bw * s) / 2, body_top + (body_h - bhh * s) / 2, bw * s,
                                  bhh * s, 0);
        }
    } else if (!titled && st->shape_mode == 1) {
        al_draw_filled_rounded_rectangle(x, y, x + w, y + h, win->theme.corner_rx, win->theme.corner_ry,
                                         win->theme.bg_normal);
    } else {
        al_draw_filled_rectangle(x, body_top, x + w, y + h, win->theme.bg_normal);
    }
    draw_outline(win, y + h);

    int ox, oy, ow, oh;
    // Kept for the restore after the widgets, since _clip_push can only narrow the clip.
    al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
    float inset = titled ? st->scrollbar_thumb_padding : 0;
    // The inset moves only the left edge; taking it off the width as well leaves the right edge at
    // x + view_w, against the vertical bar if there is one. The casts snap the clip to whole
    // units.
    _clip_push((float)(int)(x + inset), (float)(int)top, (float)(int)(view_w - inset), (float)(int)view_h);
    // Widget positions are relative to the body's top left corner, and scrolling moves that origin
    // up and to the left.
    float orig_x = x - win->scroll_x, orig_y = top - win->scroll_y;
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)n->item_ptr;
        if (!wg->visible) continue;
        uint32_t saved = wg->state;
        // A disabled widget is drawn without hover, press or focus. Its real state is put back
        // after drawing, so enabling it again loses nothing.
        if (!wg->enabled) wg->state = 0;
        float wx = orig_x + wg->x, wy = orig_y + wg->y;
        ALLEGRO_FONT *wf = wg->font ? wg->font : ctx->default_font;
        // The type is the index into the table, so it is checked against 1 to 18 first; a kind
        // with no draw function is passed over.
        if (wg->type > 0 && wg->type <= 18 && _gui_kind_ops[wg->type].draw)
            _gui_kind_ops[wg->type].draw(ctx, win, wg, wx, wy, wf);
        if (wg->enabled && (wg->state & Q_GUI_STATE_FOCUSED) && focus_ring_kind(wg->type)) {
            float t = std::max(2.0f, _line_width(2 * wg->theme.border_thickness));
            if (wg->type == Q_GUI_TYPE_CHECKBOX) {
                /* A check box's box and label reach its edges: its ring goes
                 * round them, outside the rectangle, so as to cut neither. */
                const float r = std::min(wg->theme.corner_rx, wg->h / 4);
                if (r > 0)
                    al_draw_rounded_rectangle(wx - t / 2, wy - t / 2, wx + wg->w + t / 2, wy + wg->h + t / 2, r, r,
                                              wg->theme.border_active, t);
                else
                    al_draw_rectangle(wx - t / 2, wy - t / 2, wx + wg->w + t / 2, wy + wg->h + t / 2,
                                      wg->theme.border_active, t);
            } else if (wg->w > t && wg->h > t) {
                if (wg->theme.corner_rx > 0)
                    al_draw_rounded_rectangle(wx + t / 2, wy + t / 2, wx + wg->w - t / 2, wy + wg->h - t / 2,
                                              wg->theme.corner_rx, wg->theme.corner_ry, wg->theme.border_active, t);
                else
                    al_draw_rectangle(wx + t / 2, wy + t / 2, wx + wg->w - t / 2, wy + wg->h - t / 2,
                                      wg->theme.border_active, t);
            }
        }
        if (!wg->enabled) {
            // The state goes back only after the draw function and the focus test have run, and a
            // dark veil is then laid over the widget.
            wg->state = saved;
            al_draw_filled_rectangle(wx, wy, wx + wg->w, wy + wg->h, al_map_rgba(0, 0, 0, 120));
        }
    }
    // The bars and the grip lie outside the view, so the clip must be restored before they are
    // drawn.
    al_set_clipping_rectangle(ox, oy, ow, oh);

    Q_GUI_BAR_STYLE bar = _bar_style_from(st);
    // An untitled window with a rounded body has bars that reach its corners; rounding and
    // shortening the track keeps it within the curve.
    if (!titled && st->shape_mode == 1) {
        bar.rounded_track = 1;
        bar.rounded_inset = win->theme.corner_ry;
    }
    bool grip = (win->flags & Q_GUI_WIN_GRIP) != 0;
    float pad = bar.thumb_padding;
    if (vbar) {
        // With a grip and no horizontal bar, the track gives up its last stretch to the grip; with
        // both bars, view_h already stops short of that corner. The thumb still follows the view:
        // 200 of 400 on a track of 188 gives 94.
        float L = view_h - (grip && !hbar ? sb : 0);
        float ch = win->content_h;
        float len = std::max(st->scrollbar_thumb_min, L * std::min(1.0f, ch > 0 ? view_h / ch : 1.0f));
        float range = std::max(0.0f, ch - view_h);
        float pos = range > 0 ? (L - len) * win->scroll_y / range : 0;
        _paint_track(x + w - sb, top, sb, L, 1, &bar, &win->theme);
        // Dragging is tested before hover because the pointer may be over the thumb in both cases.
        int state = (win->state & Q_GUI_WIN_VTHUMB_DRAG) ? 8 : ((win->state & Q_GUI_WIN_VTHUMB_HOVER) ? 1 : 0);
        _paint_thumb(x + w - sb + pad, top + pos, sb - 2 * pad, len, state, &bar, &win->theme);
    }
    if (hbar) {
        float L = view_w - (grip && !vbar ? sb : 0);
        float cw = win->content_w;
        float len = std::max(st->scrollbar_thumb_min, L * std::min(1.0f, cw > 0 ? view_w / cw : 1.0f));
        float range = std::max(0.0f, cw - view_w);
        float pos = range > 0 ? (L - len) * win->scroll_x / range : 0;
        _paint_track(x, y + h - sb, L, sb, 0, &bar, &win->theme);
        int state = (win->state & Q_GUI_WIN_HTHUMB_DRAG) ? 8 : ((win->state & Q_GUI_WIN_HTHUMB_HOVER) ? 1 : 0);
        _paint_thumb(x + pos, y + h - sb + pad, len, sb - 2 * pad, state, &bar, &win->theme);
    }
    if (grip) {
        // Three parallel diagonals, each starting 4 units nearer the corner than the last, ending
        // 2 units inside the window's edges.
        float g = st->grip_size, r = x + w - 2, b = y + h - 2, lw = _line_width(st->grip_line_thickness);
        al_draw_line(x + w - g, b, r, y + h - g, st->grip_color, lw);
        al_draw_line(x + w - g + 4, b, r, y + h - g + 4, st->grip_color, lw);
        al_draw_line(x + w - g + 8, b, r, y + h - g + 8, st->grip_color, lw);
    }
}

/* Identity (or the canvas mapping) composed with the caller's transform. */
static void canvas_transform(Q_GUI_CTX *ctx, const ALLEGRO_TRANSFORM *caller, float scroll_x, float scroll_y,
                             ALLEGRO_TRANSFORM *out) {
    al_identity_transform(out);
    // Steps apply in the order written: scroll, scale, offset, then the caller's transform. Scroll
    // is thus in canvas units: x 30 with a scroll of 10, scale 2 and offset 5 lands at 45.
    al_translate_transform(out, -scroll_x, -scroll_y);
    if (ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->virtual_scale > 0) {
        al_scale_transform(out, ctx->virtual_scale, ctx->virtual_scale);
        al_translate_transform(out, ctx->virtual_off_x, ctx->virtual_off_y);
    }
    al_compose_transform(out, caller);
}

// Draws onto the current target, composes its own transform with the caller's and puts the
// caller's back before the tooltip. Windows with a native display are left to q_gui_draw_detached.
void q_gui_draw(Q_GUI_CTX *ctx) {
    q_assert(ctx, return );
    if (!ctx->display_size_set) {
        ALLEGRO_BITMAP *target = al_get_target_bitmap();
        float tw = target ? (float)al_get_bitmap_width(target) : 0;
        float th = target ? (float)al_get_bitmap_height(target) : 0;
        // The size is adopted only when the target has one and it differs from the last, so the
        // resize work below does not run on every frame.
        if (tw > 0 && th > 0 && (tw != ctx->display_w || th != ctx->display_h)) {
            if (!ctx->display_size_warned) {
                q_log(LOG_NOTICE,
                      "q_gui: no display size was set, using the draw target's %.0fx%.0f; call "
                      "q_gui_set_display_size() at start up and on resize",
                      (double)tw, (double)th);
                ctx->display_size_warned = 1;
            }
            ctx->display_w = tw;
            ctx->display_h = th;
            if (ctx->resize_mode == Q_GUI_RESIZE_ADAPTIVE)
                _apply_resize_policies(ctx, tw, th);
            else if (ctx->virtual_w > 0 && ctx->virtual_h > 0)
                q_gui_update_transform(ctx);
        }
    }
    ctx->cur_display = NULL;
    bool canvas = ctx->virtual_w > 0 && ctx->virtual_h > 0;
    // With a virtual canvas all sizes here are in canvas units, and canvas_transform maps them to
    // the display.
    float vw = canvas ? ctx->virtual_w : ctx->display_w, vh = canvas ? ctx->virtual_h : ctx->display_h;
    // Comes before the bars are decided and the frame transform is built, as both depend on the
    // scroll state.
    _global_scroll_update(ctx, NULL);
    int need_v = 0, need_h = 0;
    _global_scrollbars_needed(ctx, vw, vh, &need_v, &need_h);
    float S = ctx->style.global_scrollbar_size;
    float usable_w = need_v ? vw - S : vw, usable_h = need_h ? vh - S : vh;

    ALLEGRO_TRANSFORM caller, frame;
    al_copy_transform(&caller, al_get_current_transform());
    canvas_transform(ctx, &caller, ctx->global_scroll_x, ctx->global_scroll_y, &frame);
    al_use_transform(&frame);

    int ox = 0, oy = 0, ow = 0, oh = 0;
    bool bars = need_v || need_h;
    if (bars) {
        al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
        float s = canvas && ctx->virtual_scale > 0 ? ctx->virtual_scale : 1;
        float cx = canvas ? ctx->virtual_off_x : 0, cy = canvas ? ctx->virtual_off_y : 0;
        // Allegro's clipping rectangle ignores the current transform, so the canvas scale and
        // offset are applied by hand: a usable width of 386 at scale 2 clips to 772 pixels.
        al_set_clipping_rectangle((int)cx, (int)cy, (int)(s * usable_w), (int)(s * usable_h));
    }
    // A pass of its own, so that windows are fitted before the first one is painted.
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!win->native_display && win->autofit_flags) q_gui_window_apply_autofit(ctx, win->id);
    }
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (win->native_display || !(win->state & Q_GUI_WIN_OPEN)) continue;
        _draw_window(ctx, win);
        // Called after the window's widgets and bars, with the frame transform still in place, so
        // what it draws lies on top of them. A minimised window has no body and is passed over.
        if (win->on_content_draw && !(win->state & Q_GUI_WIN_MINIMISED))
            win->on_content_draw(win->id, win->on_content_draw_data);
    }
    /* The open lists, above every window (a layer of their own for the
     * text probe: they lie over what they open from). */
    q_gui_text_probe_layer();
    _draw_combobox_dropdown(ctx);
    _draw_dropmenu_popup(ctx);
    _draw_suggest_popup(ctx);
    if (bars) al_set_clipping_rectangle(ox, oy, ow, oh);

    if (bars) {
        ALLEGRO_TRANSFORM bar_t;
        // The same mapping with no scroll, so the bars stay in place while the content moves
        // beneath them.
        canvas_transform(ctx, &caller, 0, 0, &bar_t);
        al_use_transform(&bar_t);
        Q_GUI_BAR_STYLE bar = global_bar_style(&ctx->style);
        float pad = bar.thumb_padding, tmin = ctx->style.global_scrollbar_thumb_min;
        if (need_v) {
            // When both bars show, each track ends where the other begins, which leaves the corner
            // between them unpainted.
            float L = usable_h, ch = ctx->global_content_h;
            float len = std::max(tmin, L * std::min(1.0f, ch > 0 ? usable_h / ch : 1.0f));
            float range = std::max(0.0f, ch - usable_h);
            float pos = range > 0 ? (L - len) * ctx->global_scroll_y / range : 0;
            _paint_track(usable_w, 0, S, L, 1, &bar, &ctx->theme);
            _paint_thumb(usable_w + pad, pos, S - 2 * pad, len, ctx->gvscroll_drag ? 8 : 0, &bar, &ctx->theme);
        }
        if (need_h) {
            float L = usable_w, cw = ctx->global_content_w;
            float len = std::max(tmin, L * std::min(1.0f, cw > 0 ? usable_w / cw : 1.0f));
            float range = std::max(0.0f, cw - usable_w);
            float pos = range > 0 ? (L - len) * ctx->global_scroll_x / range : 0;
            _paint_track(0, usable_h, L, S, 0, &bar, &ctx->theme);
            _paint_thumb(pos, usable_h + pad, len, S - 2 * pad, ctx->ghscroll_drag ? 8 : 0, &bar, &ctx->theme);
        }
    }
    /* The tooltip last, under the caller's transform. */
    al_use_transform(&caller);
    _draw_tooltip(ctx);
    // Cleared at the end of the frame, so that q_gui_needs_redraw stays quiet until something
    // changes.
    ctx->dirty = 0;
}

// Closes the native displays of windows asked to hide, then draws and flips each detached display
// that is open, not hidden and not minimised. It does not touch ctx->dirty, and it puts the
// caller's target back at the end.
void q_gui_draw_detached(Q_GUI_CTX *ctx) {
    q_assert(ctx, return );
    q_assert(ctx->windows, return );
    ALLEGRO_BITMAP *target = al_get_target_bitmap();
    // The walk starts again after each close, so it does not depend on the list staying as it was.
    // It ends once no window has both a native display and a hide request, so _native_close must
    // leave the window without one of them.
    for (bool again = true; again;) {
        again = false;
        for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
            Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
            if (!win->native_display || !win->hide_request) continue;
            _native_close(ctx, win);
            // Back in the shared display, the window takes up the flags, position and size that
            // were saved for it.
            win->flags = win->saved_flags;
            win->x = win->saved_x;
            win->y = win->saved_y;
            win->w = win->saved_w;
            win->h = win->saved_h;
            again = true;
            break;
        }
    }
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        ALLEGRO_DISPLAY *d = win->native_display;
        if (!d || !(win->state & Q_GUI_WIN_OPEN) || win->native_hidden) continue;
        if (al_get_display_flags(d) & ALLEGRO_MINIMIZED) continue;
        // Must come before the transform calls: Allegro keeps a transform for each target bitmap,
        // so the one saved and replaced below belongs to this display.
        al_set_target_backbuffer(d);
        ALLEGRO_TRANSFORM saved, id;
        al_copy_transform(&saved, al_get_current_transform());
        al_identity_transform(&id);
        al_use_transform(&id);
        al_clear_to_color(win->theme.bg_normal);
        // Set for the whole of this window's drawing and cleared afterwards, so the popup and
        // tooltip drawers called for each display can tell which one is being painted.
        ctx->cur_display = d;
        if (win->autofit_flags) q_gui_window_apply_autofit(ctx, win->id);
        _draw_window(ctx, win);
        if (win->on_content_draw && !(win->state & Q_GUI_WIN_MINIMISED))
            win->on_content_draw(win->id, win->on_content_draw_data);
        _draw_combobox_dropdown(ctx);
        _draw_dropmenu_popup(ctx);
        _draw_suggest_popup(ctx);
        _draw_tooltip(ctx);
        ctx->cur_display = NULL;
        al_use_transform(&saved);
        // Flips the display whose back buffer was made the target above, so it has to stay inside
        // the loop, before the next window changes the target.
        al_flip_display();
    }
    if (target) al_set_target_bitmap(target);
}
