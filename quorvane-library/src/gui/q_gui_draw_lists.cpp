/* Drawers of the item-holding kinds (list box, radio list, closed combo box
 * and drop-down menu) and of the open lists drawn above every window. Only
 * the rows shown are visited; the list box keeps its widest item folded in
 * as items arrive. */
#include <allegro5/allegro_primitives.h>
#include <limits.h>
#include <math.h>

#include <algorithm>

#include "q_gui_internal.h"

namespace {

// Stretches the whole source bitmap over the given rectangle, without keeping its proportions.
// There is no null check here, so callers test the pointer first.
void draw_scaled(ALLEGRO_BITMAP *b, float x, float y, float w, float h) {
    al_draw_scaled_bitmap(b, 0, 0, (float)al_get_bitmap_width(b), (float)al_get_bitmap_height(b), x, y, w, h, 0);
}

// Pressed outranks hovered, so a widget in both states gets the active colour.
ALLEGRO_COLOR text_colour(const Q_GUI_THEME *t, unsigned state) {
    if (state & Q_GUI_STATE_PRESSED) return t->text_active;
    if (state & Q_GUI_STATE_HOVERED) return t->text_hover;
    return t->text_normal;
}

// Counts whole rows only: a height of 100 with rows of 24 gives 4, and the last 4 pixels stay
// empty. The negated tests also turn a NaN height into 0, where a plain <= 0 would let it through
// to the division.
int rows_of(float h, float row) {
    if (!(row > 0) || !(h > 0)) return 0;
    return (int)std::min(floorf(h / row), (float)INT_MAX);
}

/* The down (or up) arrow of a closed combo box or menu. */
void draw_arrow(const Q_GUI_STYLE *st, const Q_GUI_THEME *t, float x, float y, float w, float h, bool up) {
    // The arrow is two strokes meeting at ax + a, so it spans 2 * a pixels from ax. Screen y grows
    // downward, so a positive b puts the tip below the centre line and a negative one flips it
    // upward.
    float ax = x + w - st->dropdown_arrow_reserve, cy = y + h / 2, a = st->dropdown_arrow_half_w;
    float b = up ? -st->dropdown_arrow_half_h : st->dropdown_arrow_half_h;
    float lw = _line_width(st->dropdown_arrow_thickness);
    al_draw_line(ax, cy - b, ax + a, cy + b, t->text_normal, lw);
    al_draw_line(ax + a, cy + b, ax + 2 * a, cy - b, t->text_normal, lw);
}

// Takes count and visible in rows and scroll as the index of the first row shown. Both callers
// come here only when count exceeds visible, so count is never 0 in the division below.
void draw_popup_bar(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, const Q_GUI_POPUP_GEOM *g, int count, int visible, int scroll) {
    const Q_GUI_STYLE *st = &ctx->style;
    Q_GUI_BAR_STYLE bar = _bar_style_from(st);
    float s = g->bar_w, H = g->h;
    _paint_track(g->x + g->w - s, g->y, s, H, 1, &bar, &wg->theme);
    // Thumb length is the visible share of the track, but not below the style's minimum. With H
    // 160, 8 of 20 rows visible and a smaller minimum, it is 64.
    float len = std::max(st->scrollbar_thumb_min, H * std::min(1.0f, (float)visible / (float)count));
    int span = std::max(0, count - visible);
    // Scroll is mapped onto the travel left beside the thumb, so the last position ends flush with
    // the track. Continuing the example, span is 12 and scroll 6 gives (160 - 64) * 6 / 12 = 48. A
    // span of 0 would divide by zero, hence the test.
    float pos = span > 0 ? (H - len) * (float)scroll / (float)span : 0;
    _paint_thumb(g->x + g->w - s + bar.thumb_padding, g->y + pos, s - 2 * bar.thumb_padding, len,
                 (int)(wg->state & Q_GUI_STATE_CAPTURED), &bar, &wg->theme);
}

}  // namespace

// Works out row height, visible rows, view size and which scrollbars are needed. It also writes to
// the widget: the row height and the width cache in ld are updated. Without a font it returns
// FALSE with m zeroed and ld untouched.
int _listbox_metrics(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, const ALLEGRO_FONT *font, Q_GUI_LIST_METRICS *m) {
    Q_GUI_LISTBOX_DATA *ld = (Q_GUI_LISTBOX_DATA *)wg->data;
    *m = {};
    if (!font) return FALSE;
    const Q_GUI_STYLE *st = &ctx->style;
    float lh = (float)al_get_font_line_height(font);
    // A row height not above the font's line height is replaced and stored: with a line height of
    // 16 and a pad of 4 it becomes 20. The stored value then stays until a font at least that tall
    // comes along.
    if (!(ld->item_height > lh)) ld->item_height = lh + st->item_height_pad;
    m->row_h = ld->item_height;
    // Cached widths hold for one font only, and a maximum cannot be lowered when items go away, so
    // either change restarts the measuring. Only the font and a shrunken count are noticed here;
    // an edit that keeps the count has to reset width_count itself.
    if (ld->width_font != font || ld->width_count > ld->count) {
        ld->width_font = font;
        ld->width_count = 0;
        ld->width_cache = 0;
    }
    // Resumes at the first unmeasured item, so appending one item to a long list costs one
    // measurement instead of a full pass.
    for (; ld->width_count < ld->count; ld->width_count++)
        ld->width_cache = std::max(ld->width_cache, _text_width_cached(font, ld->items[ld->width_count].text));
    m->content_w = ld->count ? ld->width_cache + 2 * st->item_text_padding : 0;
    m->rows = rows_of(wg->h, m->row_h);
    m->view_w = wg->w;
    m->view_h = wg->h;
    // The vertical bar is settled first because it narrows view_w, which can by itself make the
    // content too wide and bring in the horizontal bar.
    m->vbar = (int)ld->count > m->rows;
    if (m->vbar) m->view_w -= st->scrollbar_size;
    // One pixel of overflow is tolerated before a bar appears. The bar takes its height from the
    // rows: a 200 pixel list with rows of 20 and a 12 pixel bar drops from 10 rows to 9.
    if (m->content_w > m->view_w + 1) {
        m->hbar = 1;
        m->view_h = wg->h - st->scrollbar_size;
        m->rows = rows_of(m->view_h, m->row_h);
    }
    return TRUE;
}

// Paints row backgrounds in one pass and texts in a second, so that the texts can be batched.
// Without a font only the background and the border are drawn.
void _draw_listbox(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    Q_GUI_LISTBOX_DATA *ld = (Q_GUI_LISTBOX_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h;
    if (ld->bitmap_bg)
        draw_scaled(ld->bitmap_bg, x, y, w, h);
    else
        al_draw_filled_rectangle(x, y, x + w, y + h, t->bg_normal);
    Q_GUI_LIST_METRICS m;
    if (_listbox_metrics(ctx, wg, font, &m)) {
        // Both offsets are clamped and stored back on each draw, so a list that shrank or was
        // resized cannot stay scrolled past its end. With 30 items and 9 rows the largest scroll
        // is 21. The inner max keeps the upper bound from going below 0, which std::clamp does not
        // allow.
        ld->scroll_x = std::clamp(ld->scroll_x, 0.0f, std::max(0.0f, m.content_w - m.view_w));
        ld->scroll = std::clamp(ld->scroll, 0, std::max(0, (int)ld->count - m.rows));
        float f = m.row_h, lh = (float)al_get_font_line_height(font), in = st->item_selection_inset;
        int shown = std::min(m.rows, (int)ld->count - ld->scroll);
        for (int j = 0; j < shown; j++) {
            const Q_GUI_LISTITEM *it = &ld->items[ld->scroll + j];
            float ry = y + (float)j * f;
            if (it->selected) {
                if (ld->bitmap_selected)
                    draw_scaled(ld->bitmap_selected, x + in, ry, m.view_w - 2 * in, f);
                else
                    al_draw_filled_rectangle(x + in, ry, x + m.view_w - in, ry + f, t->bg_active);
            } else if (ld->scroll + j == ld->hover) {
                al_draw_filled_rectangle(x + in, ry, x + m.view_w - in, ry + f, t->bg_hover);
            } else if (ld->bitmap_hover) {
                draw_scaled(ld->bitmap_hover, x + in, ry, m.view_w - 2 * in, f);
            }
        }
        int ox = 0, oy = 0, ow = 0, oh = 0;
        // Clipping is needed only when the text can slide sideways; otherwise each text is
        // shortened to fit the view. The old rectangle is saved so it can be put back afterwards.
        if (m.hbar) {
            al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
            _clip_push(x, y, m.view_w, m.view_h);
        }
        // Held drawing batches the glyphs. Allegro permits only bitmap and text drawing while it
        // is on, so rectangles and clipping changes stay outside the pair.
        al_hold_bitmap_drawing(true);
        float pad = st->item_text_padding;
        for (int j = 0; j < shown; j++) {
            const Q_GUI_LISTITEM *it = &ld->items[ld->scroll + j];
            // Centres the text line in its row: a row of 20 with a line height of 16 starts the
            // text 2 pixels down.
            float ty = y + (float)j * f + (f - lh) / 2;
            ALLEGRO_COLOR c = it->selected ? t->text_active : t->text_normal;
            if (m.hbar)
                q_gui_draw_text(font, c, x + pad - ld->scroll_x, ty, 0, it->text);
            else
                _draw_text_ellipsis(font, c, x + pad, ty, m.view_w - 2 * pad, it->text);
        }
        // Releasing the hold flushes the batched glyphs, so it must come before the clipping
        // rectangle is restored.
        al_hold_bitmap_drawing(false);
        // The bars lie outside the clipped view, so the old rectangle has to be back before they
        // are painted.
        if (m.hbar) al_set_clipping_rectangle(ox, oy, ow, oh);
        // The vertical bar is view_h tall and the horizontal one view_w wide, so when both show
        // they leave the corner free instead of overlapping.
        if (m.vbar) _paint_vbar_items(x, y, w, m.view_h, (int)ld->count, m.rows, ld->scroll, wg, st, t);
        if (m.hbar) _paint_hbar(x, y + h - st->scrollbar_size, m.view_w, m.content_w, ld->scroll_x, wg, st, t);
    }
    al_draw_rectangle(x, y, x + w, y + h, t->border_normal, t->border_thickness);
}

// Hover colours apply to the list as a whole, not to single rows. The scroll offset is clamped and
// stored back, as in the list box.
void _draw_radiolist(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    Q_GUI_RADIOLIST_DATA *rd = (Q_GUI_RADIOLIST_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h;
    bool hovered = wg->state & Q_GUI_STATE_HOVERED;
    if (rd->bitmap_bg)
        draw_scaled(rd->bitmap_bg, x, y, w, h);
    else
        al_draw_filled_rectangle(x, y, x + w, y + h, hovered ? t->bg_hover : t->bg_normal);
    al_draw_rectangle(x, y, x + w, y + h, hovered ? t->border_hover : t->border_normal, t->border_thickness);
    if (!font) return;
    float lh = (float)al_get_font_line_height(font);
    // Same minimum as in the list box, but worked out afresh on each draw and not stored, so it
    // follows the font.
    float f = rd->item_height > lh ? rd->item_height : lh + st->item_height_pad;
    int rows = rows_of(h, f);
    rd->scroll = std::clamp(rd->scroll, 0, std::max(0, (int)rd->count - rows));
    int shown = std::min(rows, (int)rd->count - rd->scroll);
    // The circle leaves item_height_pad free above and below: a row of 24 with a pad of 4 gives a
    // radius of 8. In short rows the style's minimum radius wins.
    float r = std::max(st->radio_circle_min_r, (f - 2 * st->item_height_pad) / 2);
    for (int j = 0; j < shown; j++) {
        int i = rd->scroll + j;
        float ry = y + (float)j * f, cx = x + st->radio_label_gap + r, cy = ry + f / 2;
        // The selected row falls back to the ordinary mark when it has no bitmap of its own. The
        // mark fills the whole row, and the circle is drawn over it.
        ALLEGRO_BITMAP *mark =
            (i == rd->selected && rd->bitmap_mark_selected) ? rd->bitmap_mark_selected : rd->bitmap_mark;
        if (mark) draw_scaled(mark, x, ry, w, f);
        al_draw_circle(cx, cy, r, t->border_normal, _line_width(st->radio_circle_border_thickness));
        if (i == rd->selected) al_draw_filled_circle(cx, cy, r - st->radio_inner_offset, t->text_active);
    }
    al_hold_bitmap_drawing(true);
    // The label starts one gap past the circle: with a gap of 6 and a radius of 8 the circle
    // covers x + 6 to x + 22 and the text begins at x + 28.
    for (int j = 0; j < shown; j++)
        q_gui_draw_text(font, t->text_normal, x + 2 * st->radio_label_gap + 2 * r, y + (float)j * f + (f - lh) / 2, 0,
                        rd->items[rd->scroll + j].text);
    al_hold_bitmap_drawing(false);
    if ((int)rd->count > rows) _paint_vbar_items(x, y, w, h, (int)rd->count, rows, rd->scroll, wg, st, t);
}

// Draws the closed box only; the open list comes from _draw_combobox_dropdown. The arrow points
// down whether or not the list is open.
void _draw_combobox(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    const Q_GUI_COMBOBOX_DATA *cd = (const Q_GUI_COMBOBOX_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h;
    if (cd->bitmap_bg)
        draw_scaled(cd->bitmap_bg, x, y, w, h);
    else
        _draw_box(t, wg->state, x, y, w, h, st->shape_mode == 1);
    // The sign is tested before the cast, since a negative index would become a huge size_t. With
    // no valid selection, or an empty text, just the box and arrow are drawn.
    if (font && cd->selected >= 0 && (size_t)cd->selected < cd->count && cd->items[cd->selected].text[0]) {
        const char *text = cd->items[cd->selected].text;
        _draw_text_ellipsis(font, text_colour(t, wg->state), x + st->item_text_padding, q_gui_text_line_top(font, y, h),
                            w - st->item_text_padding - st->dropdown_arrow_reserve, text);
    }
    draw_arrow(st, t, x, y, w, h, false);
}

void _draw_dropmenu(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *font) {
    const Q_GUI_DROPMENU_DATA *dd = (const Q_GUI_DROPMENU_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    float w = wg->w, h = wg->h;
    // An open menu looks pressed for as long as its list is up. The flag is added to a local copy,
    // so the widget's real state is unchanged.
    unsigned state = wg->state | (dd->open ? Q_GUI_STATE_PRESSED : 0);
    _draw_box(t, state, x, y, w, h, st->shape_mode != 0);
    if (font && dd->label[0]) {
        _draw_text_ellipsis(font, text_colour(t, state), x + st->item_text_padding, q_gui_text_line_top(font, y, h),
                            w - st->item_text_padding - st->dropdown_arrow_reserve, dd->label);
    }
    draw_arrow(st, t, x, y, w, h, dd->open);
}

/* ---- open lists ---------------------------------------------------------- */

int _popup_geometry(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, Q_GUI_POPUP_GEOM *g) {
    *g = {};
    // Each FALSE return means there is no list to draw, and callers must not use the geometry
    // then.
    if (!wg || !wg->data) return FALSE;
    const Q_GUI_STYLE *st = &ctx->style;
    int count, max_visible, open;
    float item_h;
    uint32_t flags;
    bool combo = wg->type == Q_GUI_TYPE_COMBOBOX;
    if (combo) {
        const Q_GUI_COMBOBOX_DATA *cd = (const Q_GUI_COMBOBOX_DATA *)wg->data;
        count = (int)cd->count;
        max_visible = cd->max_visible;
        open = cd->open;
        item_h = cd->item_height;
        // The placement flag sits in a different bit for each kind: 2 for the combo box, 1 for the
        // menu. Both end up as the last argument of _popup_place_y.
        flags = cd->flags & 2;
    } else if (wg->type == Q_GUI_TYPE_DROPMENU) {
        const Q_GUI_DROPMENU_DATA *dd = (const Q_GUI_DROPMENU_DATA *)wg->data;
        count = (int)dd->count;
        max_visible = dd->max_visible;
        open = dd->open;
        item_h = dd->item_height;
        flags = dd->flags & 1;
    } else {
        return FALSE;
    }
    if (!open || count <= 0) return FALSE;
    // The two popup drawers repeat this fallback of 8 when they size the scrollbar thumb, so the
    // three places must change together.
    if (max_visible < 1) max_visible = 8;
    float ox, oy;
    Q_GUI_WINDOW *win = _widget_window_origin(ctx, wg->id, &ox, &oy);
    // A list is laid out only while the display that holds its window is the current one.
    if (!win || win->native_display != ctx->cur_display) return FALSE;
    ALLEGRO_FONT *font = _widget_font(ctx, wg);
    if (!font) return FALSE;
    float lh = (float)al_get_font_line_height(font);
    g->row_h = item_h > lh ? item_h : lh + st->item_height_pad;
    // With 20 items, a limit of 8 and rows of 20, the list is 8 rows and 160 pixels high and gets
    // a bar.
    g->rows = std::min(count, max_visible);
    g->h = (float)g->rows * g->row_h;
    g->x = ox + wg->x;
    float top = oy + wg->y;
    // Placement gets the widget's top and bottom edges as well as the list height, so g->h must be
    // known by now.
    g->y = _popup_place_y(ctx->display_h, top, top + wg->h, g->h, flags != 0);
    // The combo box width takes g->x as an input, so this has to follow the line that sets it.
    if (combo)
        g->w = _combobox_dropdown_width(ctx, (const Q_GUI_COMBOBOX_DATA *)wg->data, font, wg->w, g->x,
                                        st->item_text_padding);
    else
        g->w = q_gui_dropmenu_popup_width(ctx, wg->id);
    g->bar = count > max_visible;
    // The bar is at least 10 pixels wide here, even if the style asks for less. Rows and texts use
    // inner_w to stay clear of it.
    g->bar_w = std::max(10.0f, st->scrollbar_size);
    g->inner_w = g->bar ? g->w - g->bar_w : g->w;
    return TRUE;
}

// A negative id means no combo box is open. The id is looked up and its type checked on each draw,
// so an id that no longer names a combo box draws nothing.
void _draw_combobox_dropdown(Q_GUI_CTX *ctx) {
    if (ctx->open_combo_id < 0) return;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, ctx->open_combo_id);
    Q_GUI_POPUP_GEOM g;
    if (!wg || wg->type != Q_GUI_TYPE_COMBOBOX || !_popup_geometry(ctx, wg, &g)) return;
    const Q_GUI_COMBOBOX_DATA *cd = (const Q_GUI_COMBOBOX_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    // Needs no null check: _popup_geometry succeeds only when this same call returns a font.
    ALLEGRO_FONT *font = _widget_font(ctx, wg);
    float lh = (float)al_get_font_line_height(font), in = st->item_selection_inset, pad = st->item_text_padding;
    if (cd->bitmap_bg)
        draw_scaled(cd->bitmap_bg, g.x, g.y, g.w, g.h);
    else if (st->shape_mode == 1)
        al_draw_filled_rounded_rectangle(g.x, g.y, g.x + g.w, g.y + g.h, t->corner_rx, t->corner_ry, t->bg_normal);
    else
        al_draw_filled_rectangle(g.x, g.y, g.x + g.w, g.y + g.h, t->bg_normal);
    int ox, oy, ow, oh;
    al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
    _clip_push(g.x, g.y, g.w, g.h);
    // The second condition stops at the last item if scroll is too large. Scroll is not clamped
    // here, so whoever sets it must keep it at 0 or above.
    for (int i = 0; i < g.rows && cd->scroll + i < (int)cd->count; i++) {
        int item = cd->scroll + i;
        float ry = g.y + (float)i * g.row_h;
        // Selection outranks hover, so the pointer does not change the look of the selected row.
        if (item == cd->selected) {
            if (cd->bitmap_selected)
                draw_scaled(cd->bitmap_selected, g.x + in, ry, g.inner_w - 2 * in, g.row_h);
            else
                al_draw_filled_rectangle(g.x + in, ry, g.x + g.inner_w - in, ry + g.row_h, t->bg_active);
        } else if (item == cd->hover) {
            if (cd->bitmap_hover)
                draw_scaled(cd->bitmap_hover, g.x + in, ry, g.inner_w - 2 * in, g.row_h);
            else
                al_draw_filled_rectangle(g.x + in, ry, g.x + g.inner_w - in, ry + g.row_h, t->bg_hover);
        }
    }
    al_hold_bitmap_drawing(true);
    for (int i = 0; i < g.rows && cd->scroll + i < (int)cd->count; i++) {
        int item = cd->scroll + i;
        _draw_text_ellipsis(font, item == cd->selected ? t->text_active : t->text_normal, g.x + pad,
                            g.y + (float)i * g.row_h + (g.row_h - lh) / 2, g.inner_w - 2 * pad, cd->items[item].text);
    }
    al_hold_bitmap_drawing(false);
    // Restored before the bar and border, because an outline is centred on the edge and the clip
    // would cut off its outer half.
    al_set_clipping_rectangle(ox, oy, ow, oh);
    int mv = cd->max_visible < 1 ? 8 : cd->max_visible;
    if (g.bar) draw_popup_bar(ctx, wg, &g, (int)cd->count, mv, cd->scroll);
    float lw = _line_width(st->dropdown_border_thickness);
    if (st->shape_mode == 1)
        al_draw_rounded_rectangle(g.x, g.y, g.x + g.w, g.y + g.h, t->corner_rx, t->corner_ry, t->border_active, lw);
    else
        al_draw_rectangle(g.x, g.y, g.x + g.w, g.y + g.h, t->border_active, lw);
}

// Follows the same steps as the combo box list, but entries have no selected state, so hover is
// the only highlight. Rounded corners apply for any non-zero shape_mode, where the combo box wants
// exactly 1.
void _draw_dropmenu_popup(Q_GUI_CTX *ctx) {
    if (ctx->open_menu_id < 0) return;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, ctx->open_menu_id);
    Q_GUI_POPUP_GEOM g;
    if (!wg || wg->type != Q_GUI_TYPE_DROPMENU || !_popup_geometry(ctx, wg, &g)) return;
    const Q_GUI_DROPMENU_DATA *dd = (const Q_GUI_DROPMENU_DATA *)wg->data;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    ALLEGRO_FONT *font = _widget_font(ctx, wg);
    float lh = (float)al_get_font_line_height(font), in = st->item_selection_inset, pad = st->item_text_padding;
    bool round = st->shape_mode != 0;
    if (dd->bitmap_bg)
        draw_scaled(dd->bitmap_bg, g.x, g.y, g.w, g.h);
    else if (round)
        al_draw_filled_rounded_rectangle(g.x, g.y, g.x + g.w, g.y + g.h, t->corner_rx, t->corner_ry, t->bg_normal);
    else
        al_draw_filled_rectangle(g.x, g.y, g.x + g.w, g.y + g.h, t->bg_normal);
    // If scroll runs past the end this drops to 0 or below, and the loops that follow simply do
    // nothing.
    int rows = std::min(g.rows, (int)dd->count - dd->scroll);
    for (int i = 0; i < rows; i++) {
        if (dd->scroll + i != dd->hover) continue;
        float ry = g.y + (float)i * g.row_h;
        if (dd->bitmap_hover)
            draw_scaled(dd->bitmap_hover, g.x + in, ry, g.inner_w - 2 * in, g.row_h);
        else
            al_draw_filled_rectangle(g.x + in, ry, g.x + g.inner_w - in, ry + g.row_h, t->bg_hover);
    }
    al_hold_bitmap_drawing(true);
    for (int i = 0; i < rows; i++) {
        int e = dd->scroll + i;
        _draw_text_ellipsis(font, e == dd->hover ? t->text_hover : t->text_normal, g.x + pad,
                            g.y + (float)i * g.row_h + (g.row_h - lh) / 2, g.inner_w - 2 * pad, dd->entries[e].text);
    }
    al_hold_bitmap_drawing(false);
    float lw = _line_width(st->dropdown_border_thickness);
    // A separator belongs to the entry above it and is drawn on the boundary between two visible
    // rows. With scroll 3 and rows of 20, a flag on entry 5 (row 2) is met at k = 3 and drawn 60
    // pixels down. Starting at 1 and stopping before rows leaves out a line below the last visible
    // row.
    for (int k = 1; k < rows; k++)
        if (dd->entries[dd->scroll + k - 1].separator) {
            float ly = g.y + (float)k * g.row_h;
            al_draw_line(g.x + pad, ly, g.x + g.inner_w - pad, ly, t->border_normal, lw);
        }
    int mv = dd->max_visible < 1 ? 8 : dd->max_visible;
    if (g.bar) draw_popup_bar(ctx, wg, &g, (int)dd->count, mv, dd->scroll);
    // The outline comes last so that the row fills and the scrollbar do not cover it.
    if (round)
        al_draw_rounded_rectangle(g.x, g.y, g.x + g.w, g.y + g.h, t->corner_rx, t->corner_ry, t->border_active, lw);
    else
        al_draw_rectangle(g.x, g.y, g.x + g.w, g.y + g.h, t->border_active, lw);
}
