/* What the value, list and display kinds do with the pointer and the keys
 * (their entries in the per-kind table), the open lists' share of pointer
 * routing, and the key stage: copy keys, shortcuts, the open lists' keys,
 * Tab traversal and the focused widget's keys. */
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "q_gui_internal.h"

namespace {

float line_height(const Q_GUI_CTX *ctx, const Q_GUI_WIDGET *wg) {
    ALLEGRO_FONT *f = _widget_font(ctx, wg);
    return f ? (float)al_get_font_line_height(f) : 16;
}

// A set height counts when it exceeds the font's line height; otherwise the row is the line plus
// padding. With a line of 14 and padding 4, a height of 10 gives 18 and one of 20 gives 20.
float item_row(const Q_GUI_CTX *ctx, const Q_GUI_WIDGET *wg, float item_height) {
    float lh = line_height(ctx, wg);
    return item_height > lh ? item_height : lh + ctx->style.item_height_pad;
}

// Counts rows that fit completely: 100 over 18 is 5. A height that is not positive, or is NaN,
// gives 0.
int whole_rows(float h, float row) {
    if (!(row > 0) || !(h > 0)) return 0;
    return (int)std::min(floorf(h / row), (float)INT_MAX);
}

// The right and bottom edges are outside, so two rectangles that touch do not both claim a point.
bool contains(float rx, float ry, float rw, float rh, float x, float y) {
    return x >= rx && x < rx + rw && y >= ry && y < ry + rh;
}

// Path for wheel and keys: the value is fitted to the slider first, and the callback runs just
// when the fitted value differs from the old one.
void set_slider(Q_GUI_WIDGET *wg, double v) {
    Q_GUI_SLIDER_DATA *sd = (Q_GUI_SLIDER_DATA *)wg->data;
    v = _slider_fit(sd, v);
    if (v == sd->value) return;
    sd->value = v;
    if (sd->callback) sd->callback(wg->id, v, sd->user_data);
}

// The track is shorter than the widget by one handle radius at each end, so the handle's centre
// follows the pointer. With width 220 and radius 10 the track is 200, and a pointer 60 from the
// left gives (60 - 10) / 200 = 0.25, which is 25 on a range of 0 to 100. A vertical slider counts
// from the bottom.
void slider_from_pointer(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, float px, float py, float ox, float oy) {
    Q_GUI_SLIDER_DATA *sd = (Q_GUI_SLIDER_DATA *)wg->data;
    const Q_GUI_STYLE *st = &ctx->style;
    float x = ox + wg->x, y = oy + wg->y, f;
    if (sd->orientation == 1) {
        float r = std::max(st->slider_handle_min_r, wg->w / 2 - st->slider_handle_edge_offset);
        float track = wg->h - 2 * r;
        if (track <= 0) return;
        f = 1 - (py - y - r) / track;
    } else {
        float r = std::max(st->slider_handle_min_r, wg->h / 2 - st->slider_handle_edge_offset);
        float track = wg->w - 2 * r;
        if (track <= 0) return;
        f = (px - x - r) / track;
    }
    // A drag may leave the widget, so the fraction is held between 0 and 1 before it is used.
    double v = sd->min + (sd->max - sd->min) * std::clamp((double)f, 0.0, 1.0);
    if (sd->step > 0)
        v = _snap_value(v, sd->min, sd->max, sd->step);
    else
        v = std::clamp(v, std::min(sd->min, sd->max), sd->max);
    if (v == sd->value) return;
    sd->value = v;
    if (sd->callback) sd->callback(wg->id, v, sd->user_data);
}

// Puts the thumb's centre under the pointer. With length 200, content 1000, view 250 and a small
// minimum, the thumb is 50; a pointer at 100 gives (100 - 25) / 150 = 0.5, and so position 375 of
// 750.
void scrollbar_from_pointer(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, float px, float py, float ox, float oy) {
    Q_GUI_SCROLLBAR_DATA *sb = (Q_GUI_SCROLLBAR_DATA *)wg->data;
    bool vertical = sb->orientation == 1;
    float L = vertical ? wg->h : wg->w, start = vertical ? oy + wg->y : ox + wg->x, p = vertical ? py : px;
    float ratio = sb->content_size > 0 ? (float)(sb->view_size / sb->content_size) : 1;
    float thumb = std::max(ctx->style.scrollbar_thumb_min, L * std::min(1.0f, ratio));
    // A thumb as long as the bar has nowhere to go, and the division below would fail.
    if (L - thumb <= 0) return;
    float f = std::clamp((p - start - thumb / 2) / (L - thumb), 0.0f, 1.0f);
    sb->position = std::max(0.0, sb->content_size - sb->view_size) * f;
    if (sb->callback) sb->callback(wg->id, sb->position, sb->user_data);
}

// Checks kind and data together, so callers may cast data straight away. Ids kept in ctx can
// outlive their widget, and such an id gives NULL here.
Q_GUI_WIDGET *widget_of(Q_GUI_CTX *ctx, int id, int type) {
    if (id < 0) return NULL;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    return wg && wg->type == type && wg->data ? wg : NULL;
}

// Clears the label selection unless it belongs to keep. The stored id is reset even when its label
// no longer exists.
void drop_label_selection(Q_GUI_CTX *ctx, int keep) {
    Q_GUI_WIDGET *lw = widget_of(ctx, ctx->sel_label_id, Q_GUI_TYPE_LABEL);
    if (lw && lw->id != keep) {
        Q_GUI_LABEL_DATA *ld = (Q_GUI_LABEL_DATA *)lw->data;
        ld->sel_start = ld->sel_end = -1;
        ld->selecting = 0;
    }
    if (ctx->sel_label_id != keep) ctx->sel_label_id = -1;
}

void drop_syntax_selection(Q_GUI_CTX *ctx) {
    Q_GUI_WIDGET *sw = widget_of(ctx, ctx->sel_syntax_id, Q_GUI_TYPE_SYNTAXVIEW);
    if (sw) {
        Q_GUI_SYNTAXVIEW_DATA *sd = (Q_GUI_SYNTAXVIEW_DATA *)sw->data;
        sd->sel_start = -1;
        sd->selecting = 0;
    }
    ctx->sel_syntax_id = -1;
}

/* The byte offset of the label text under the pointer, -1 when none. */
int label_offset(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, float px, float py, float ox, float oy) {
    Q_GUI_LABEL_DATA *ld = (Q_GUI_LABEL_DATA *)wg->data;
    ALLEGRO_FONT *font = _widget_font(ctx, wg);
    if (!font) return -1;
    float lp = ctx->style.label_padding, x = ox + wg->x, y = oy + wg->y;
    // Alignment 3 is the wrapped layout, which has its own vertical scroll; the offset is
    // therefore sought with scroll_y and the width inside the padding.
    if (ld->align == 3)
        return _label_offset_at_wrapped(ld, font, std::max(1.0f, wg->w - 2 * lp), x + lp, y + lp / 2, ld->scroll_y, px,
                                        py);
    Q_GUI_WINDOW *win = _widget_window(ctx, wg->id);
    float dw = win ? _label_draw_width(ld, font, wg->w, _window_label_wrap(ctx, win), wg->x, lp) : wg->w;
    if (strchr(ld->text, '\n')) return _label_offset_at_aligned(ld, font, x, y, dw, wg->h, lp, px, py);
    return _label_offset_at(ld, font, px - _label_text_x(ld, font, x, dw, lp));
}

// The widget's open flag and the id in ctx describe the same state and must change together, since
// the key and wheel paths test both.
void close_combo(Q_GUI_CTX *ctx, Q_GUI_COMBOBOX_DATA *cd) {
    cd->open = 0;
    ctx->open_combo_id = -1;
    ctx->dirty = 1;
}

void close_menu(Q_GUI_CTX *ctx, Q_GUI_DROPMENU_DATA *dd) {
    dd->open = 0;
    ctx->open_menu_id = -1;
    ctx->dirty = 1;
}

/* Fields an open list shares between combo boxes and menus. */
struct PopupFields {
    // Pointers into the widget's own data, so that a change made through them is kept.
    int *scroll, *hover;
    int count, max_visible;
};

// The widget must be a combo box or a menu: whatever is not a combo box is read as a menu. A limit
// below 1 means 8 visible rows.
PopupFields popup_fields(Q_GUI_WIDGET *wg) {
    if (wg->type == Q_GUI_TYPE_COMBOBOX) {
        Q_GUI_COMBOBOX_DATA *cd = (Q_GUI_COMBOBOX_DATA *)wg->data;
        return {&cd->scroll, &cd->hover, (int)cd->count, cd->max_visible < 1 ? 8 : cd->max_visible};
    }
    Q_GUI_DROPMENU_DATA *dd = (Q_GUI_DROPMENU_DATA *)wg->data;
    return {&dd->scroll, &dd->hover, (int)dd->count, dd->max_visible < 1 ? 8 : dd->max_visible};
}

void choose_entry(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, int index) {
    Q_GUI_DROPMENU_DATA *dd = (Q_GUI_DROPMENU_DATA *)wg->data;
    int id = wg->id;
    Q_GUI_ENTRY_CB cb = NULL;
    int tag = 0;
    void *ud = NULL;
    // The entry is copied to locals before the menu closes and its callback runs, so nothing is
    // read from the entries afterwards. An index out of range closes the menu without a callback.
    if (index >= 0 && index < (int)dd->count) {
        cb = dd->entries[index].callback;
        tag = dd->entries[index].tag;
        ud = dd->entries[index].user_data;
    }
    close_menu(ctx, dd);
    /* The entry may rebuild the menu: it runs after the menu is closed. */
    if (cb) cb(id, index, tag, ud);
}

// An invalid index closes the list and keeps the selection. The callback comes after the closing
// and also runs when the chosen item was selected before.
void choose_item(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, int index) {
    Q_GUI_COMBOBOX_DATA *cd = (Q_GUI_COMBOBOX_DATA *)wg->data;
    bool valid = index >= 0 && index < (int)cd->count;
    if (valid) cd->selected = index;
    close_combo(ctx, cd);
    if (valid && cd->callback) cd->callback(wg->id, index, cd->user_data);
}

/* One open list (combo box or menu) against a motion or primary press;
 * -1 when the event goes on, else the result. */
int route_popup(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, const ALLEGRO_EVENT *ev, bool press, float px, float py) {
    Q_GUI_POPUP_GEOM g;
    if (!_popup_geometry(ctx, wg, &g)) return -1;
    bool combo = wg->type == Q_GUI_TYPE_COMBOBOX;
    PopupFields pf = popup_fields(wg);
    bool inside = contains(g.x, g.y, g.w, g.h, px, py);
    // The row counts from the list's top edge, and the scroll makes it an item: 45 down with rows
    // of 20 is row 2, which is item 5 when the scroll is 3.
    int row = (int)floorf((py - g.y) / g.row_h);
    int item = row + *pf.scroll;
    // Refuses the strip below the last row shown and rows past the last item.
    bool valid = inside && row >= 0 && row < g.rows && item < pf.count;
    if (inside) {
        if (press) {
            // The scroll bar is tested before the items it lies beside. Taking the capture lets
            // _popup_captured follow the drag when the pointer leaves the bar.
            if (g.bar && px >= g.x + g.w - g.bar_w) {
                *pf.scroll =
                    _list_index_from_thumb(py, g.y, g.h, pf.max_visible, pf.count, ctx->style.scrollbar_thumb_min);
                ctx->capture_id = wg->id;
                ctx->dirty = 1;
                return 1;
            }
            if (combo)
                choose_item(ctx, wg, valid ? item : -1);
            else
                choose_entry(ctx, wg, valid ? item : -1);
            return 1;
        }
        // A wheel turned up gives a positive dz and should lead to earlier items, hence the minus
        // sign. Plain motion just moves the highlight.
        if (ev->mouse.dz != 0) {
            _list_wheel_scroll(pf.hover, pf.scroll, pf.count, pf.max_visible, -ev->mouse.dz, valid ? row : -1);
        } else if (valid) {
            *pf.hover = item;
        }
        ctx->dirty = 1;
        return 1;
    }
    // Motion outside goes on to the widgets, while a press outside closes the list first.
    if (!press) return -1;
    if (combo)
        close_combo(ctx, (Q_GUI_COMBOBOX_DATA *)wg->data);
    else
        close_menu(ctx, (Q_GUI_DROPMENU_DATA *)wg->data);
    // A press on the owner itself ends here. If it went on, a combo box would receive it in
    // _combobox_press and open the list that was just closed.
    float ox, oy;
    _widget_window_origin(ctx, wg->id, &ox, &oy);
    return contains(ox + wg->x, oy + wg->y, wg->w, wg->h, px, py) ? 1 : -1;
}

}  // namespace

// Gives an open list the first chance at motion and presses; 0 means that normal routing goes on.
// The combo box is asked before the menu, and the id of a widget that no longer exists is cleared
// on the way.
int _route_popups(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev, bool press, float px, float py) {
    if (ev->type != ALLEGRO_EVENT_MOUSE_AXES && !press) return 0;
    if (ctx->open_combo_id >= 0) {
        Q_GUI_WIDGET *wg = widget_of(ctx, ctx->open_combo_id, Q_GUI_TYPE_COMBOBOX);
        if (!wg) {
            ctx->open_combo_id = -1;
        } else {
            int r = route_popup(ctx, wg, ev, press, px, py);
            if (r >= 0) return r;
        }
    }
    if (ctx->open_menu_id >= 0) {
        Q_GUI_WIDGET *wg = widget_of(ctx, ctx->open_menu_id, Q_GUI_TYPE_DROPMENU);
        if (!wg) {
            ctx->open_menu_id = -1;
        } else {
            int r = route_popup(ctx, wg, ev, press, px, py);
            if (r >= 0) return r;
        }
    }
    return 0;
}

// Moves the highlight of the open list and not just its scroll, wherever the pointer is. A combo
// box passes its selected item as the starting point, a menu -1. Returns 0 when no open list has
// items.
int _popup_wheel(Q_GUI_CTX *ctx, int dz) {
    Q_GUI_WIDGET *wg = widget_of(ctx, ctx->open_combo_id, Q_GUI_TYPE_COMBOBOX);
    if (wg && ((Q_GUI_COMBOBOX_DATA *)wg->data)->open && ((Q_GUI_COMBOBOX_DATA *)wg->data)->count) {
        Q_GUI_COMBOBOX_DATA *cd = (Q_GUI_COMBOBOX_DATA *)wg->data;
        PopupFields pf = popup_fields(wg);
        _list_move_highlight(pf.hover, pf.scroll, pf.count, pf.max_visible, -dz, cd->selected);
        ctx->dirty = 1;
        return 1;
    }
    wg = widget_of(ctx, ctx->open_menu_id, Q_GUI_TYPE_DROPMENU);
    if (wg && ((Q_GUI_DROPMENU_DATA *)wg->data)->open && ((Q_GUI_DROPMENU_DATA *)wg->data)->count) {
        PopupFields pf = popup_fields(wg);
        _list_move_highlight(pf.hover, pf.scroll, pf.count, pf.max_visible, -dz, -1);
        ctx->dirty = 1;
        return 1;
    }
    return 0;
}

// Builds the event for the widget's own callback and returns the callback's answer, or 0 without
// one. The pointer entries below pass positions relative to the widget, with kind 1 for a press, 3
// for hovering, 4 for a drag and 5 for the wheel.
int _custom_mouse_dispatch(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, int kind, int button, float x, float y, int wheel) {
    if (!wgt || wgt->type != Q_GUI_TYPE_CUSTOM || !wgt->data) return 0;
    Q_GUI_CUSTOM_DATA *cd = (Q_GUI_CUSTOM_DATA *)wgt->data;
    if (!cd->mouse) return 0;
    Q_GUI_CUSTOM_EVENT ce = {kind, button, x, y, wheel, _key_mods_mask(ctx)};
    return cd->mouse(wgt->id, &ce, cd->mouse_user_data);
}

/* ---- pointer entries ----------------------------------------------------- */

Q_GUI_POINTER_OP(_slider_press) { slider_from_pointer(ctx, wgt, px, py, ox, oy); }
Q_GUI_POINTER_OP(_slider_drag) { slider_from_pointer(ctx, wgt, px, py, ox, oy); }
Q_GUI_WHEEL_OP(_slider_wheel) {
    (void)dw, (void)px, (void)py, (void)ox, (void)oy;
    Q_GUI_SLIDER_DATA *sd = (Q_GUI_SLIDER_DATA *)wgt->data;
    // One notch of the wheel moves the slider by the same step as one key press.
    set_slider(wgt, sd->value + dz * _slider_key_step(sd));
    ctx->dirty = 1;
    return 1;
}

Q_GUI_POINTER_OP(_scrollbar_press) { scrollbar_from_pointer(ctx, wgt, px, py, ox, oy); }
Q_GUI_POINTER_OP(_scrollbar_drag) { scrollbar_from_pointer(ctx, wgt, px, py, ox, oy); }
Q_GUI_WHEEL_OP(_scrollbar_wheel_op) {
    (void)dw, (void)px, (void)py, (void)ox, (void)oy;
    return _scrollbar_wheel(ctx, wgt, dz);
}

Q_GUI_POINTER_OP(_listbox_hover) {
    (void)px, (void)ox;
    Q_GUI_LISTBOX_DATA *ld = (Q_GUI_LISTBOX_DATA *)wgt->data;
    float row = ld->item_height > 0 ? ld->item_height : 20;
    int r = (int)floorf((py - (oy + wgt->y)) / row) + ld->scroll;
    // -1 stands for no row, so the space below the last item highlights nothing.
    ld->hover = (r >= 0 && r < (int)ld->count) ? r : -1;
    (void)ctx;
}

// Turns the pointer's place on the horizontal bar into a scroll offset; press and drag share it so
// that both give the same result.
static void listbox_hscroll(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const Q_GUI_LIST_METRICS *m, float px, float x) {
    Q_GUI_LISTBOX_DATA *ld = (Q_GUI_LISTBOX_DATA *)wgt->data;
    ld->scroll_x = _scroll_from_thumb(px, x, m->view_w, m->view_w, m->content_w, ctx->style.scrollbar_thumb_min);
    ld->scroll_x = std::clamp(ld->scroll_x, 0.0f, std::max(0.0f, m->content_w - m->view_w));
}

// Tests the horizontal bar first, then the vertical one, then the rows, since the bars lie over
// the row area.
Q_GUI_POINTER_OP(_listbox_press) {
    Q_GUI_LISTBOX_DATA *ld = (Q_GUI_LISTBOX_DATA *)wgt->data;
    Q_GUI_LIST_METRICS m;
    if (!_listbox_metrics(ctx, wgt, _widget_font(ctx, wgt), &m)) return;
    float x = ox + wgt->x, y = oy + wgt->y, sb = ctx->style.scrollbar_size;
    // The item count may have shrunk since the last scroll. The hit test below adds the scroll, so
    // it must be valid first.
    ld->scroll = std::clamp(ld->scroll, 0, std::max(0, (int)ld->count - m.rows));
    ctx->dirty = 1;
    if (m.hbar && py > y + wgt->h - sb) {
        listbox_hscroll(ctx, wgt, &m, px, x);
        // Tells _listbox_captured which of the two bars the drag belongs to.
        ld->hscroll_drag = 1;
        ctx->capture_id = wgt->id;
        return;
    }
    if ((int)ld->count > m.rows && px > x + wgt->w - sb) {
        ld->scroll = _list_index_from_thumb(py, y, m.view_h, m.rows, (int)ld->count, ctx->style.scrollbar_thumb_min);
        ctx->capture_id = wgt->id;
        return;
    }
    // A press 45 below the top with rows of 20 and scroll 10 hits row 12. The space under the last
    // item is refused below.
    int row = (int)floorf((py - y) / m.row_h) + ld->scroll;
    if (row < 0 || row >= (int)ld->count) return;
    // Mode 1 keeps one item selected, mode 2 flips the pressed item, and in other modes a press
    // selects nothing.
    if (ld->selection_mode == 1) {
        for (size_t i = 0; i < ld->count; i++)
            ld->items[i].selected = 0;
        ld->items[row].selected = 1;
        if (ld->callback) ld->callback(wgt->id, row, 1, ld->user_data);
    } else if (ld->selection_mode == 2) {
        ld->items[row].selected = !ld->items[row].selected;
        if (ld->callback) ld->callback(wgt->id, row, ld->items[row].selected, ld->user_data);
    }
}

// Follows a drag that began on one of the bars, even when the pointer has left the list.
Q_GUI_POINTER_OP(_listbox_captured) {
    Q_GUI_LISTBOX_DATA *ld = (Q_GUI_LISTBOX_DATA *)wgt->data;
    Q_GUI_LIST_METRICS m;
    if (!_listbox_metrics(ctx, wgt, _widget_font(ctx, wgt), &m)) return;
    if (ld->hscroll_drag)
        listbox_hscroll(ctx, wgt, &m, px, ox + wgt->x);
    else
        ld->scroll =
            _list_index_from_thumb(py, oy + wgt->y, m.view_h, m.rows, (int)ld->count, ctx->style.scrollbar_thumb_min);
    ctx->dirty = 1;
}

Q_GUI_WHEEL_OP(_listbox_wheel) {
    (void)px, (void)py, (void)ox, (void)oy;
    Q_GUI_LISTBOX_DATA *ld = (Q_GUI_LISTBOX_DATA *)wgt->data;
    Q_GUI_LIST_METRICS m;
    if (!_listbox_metrics(ctx, wgt, _widget_font(ctx, wgt), &m)) m.rows = whole_rows(wgt->h, 20);
    float step = ctx->style.scroll_step;
    // With a horizontal bar, sideways wheel motion scrolls sideways, and the normal wheel does so
    // too while the pointer is over that bar. Without one, the wheel moves the rows.
    if (m.hbar) {
        if (dw) ld->scroll_x += (float)dw * step;
        if (wgt->hscroll_hover)
            ld->scroll_x -= (float)dz * step;
        else
            ld->scroll -= dz;
    } else {
        ld->scroll -= dz;
    }
    ld->scroll_x = std::clamp(ld->scroll_x, 0.0f, std::max(0.0f, m.content_w - m.view_w));
    ld->scroll = std::clamp(ld->scroll, 0, std::max(0, (int)ld->count - m.rows));
    ctx->dirty = 1;
    return 1;
}

// The scroll is brought into range before the pointer is turned into a row. A press on the bar
// scrolls and takes the capture; a press on an item selects it and runs the callback, even when it
// was selected already.
Q_GUI_POINTER_OP(_radiolist_press) {
    Q_GUI_RADIOLIST_DATA *rd = (Q_GUI_RADIOLIST_DATA *)wgt->data;
    float row = item_row(ctx, wgt, rd->item_height), x = ox + wgt->x, y = oy + wgt->y;
    int rows = whole_rows(wgt->h, row);
    rd->scroll = std::clamp(rd->scroll, 0, std::max(0, (int)rd->count - rows));
    ctx->dirty = 1;
    if ((int)rd->count > rows && px > x + wgt->w - ctx->style.scrollbar_size) {
        rd->scroll = _list_index_from_thumb(py, y, wgt->h, rows, (int)rd->count, ctx->style.scrollbar_thumb_min);
        ctx->capture_id = wgt->id;
        return;
    }
    int r = (int)floorf((py - y) / row) + rd->scroll;
    if (r < 0 || r >= (int)rd->count) return;
    rd->selected = r;
    if (rd->callback) rd->callback(wgt->id, r, rd->user_data);
}

// Continues a drag begun on the bar in _radiolist_press, with the same row height so that the
// scroll does not jump.
Q_GUI_POINTER_OP(_radiolist_captured) {
    (void)px, (void)ox;
    Q_GUI_RADIOLIST_DATA *rd = (Q_GUI_RADIOLIST_DATA *)wgt->data;
    int rows = whole_rows(wgt->h, item_row(ctx, wgt, rd->item_height));
    rd->scroll = _list_index_from_thumb(py, oy + wgt->y, wgt->h, rows, (int)rd->count, ctx->style.scrollbar_thumb_min);
    ctx->dirty = 1;
}

Q_GUI_WHEEL_OP(_radiolist_wheel) {
    (void)dw, (void)px, (void)py, (void)ox, (void)oy;
    Q_GUI_RADIOLIST_DATA *rd = (Q_GUI_RADIOLIST_DATA *)wgt->data;
    int rows = whole_rows(wgt->h, item_row(ctx, wgt, rd->item_height));
    // The lower limit is applied first and the upper one second; the upper limit is itself at
    // least 0, so a list that fits completely ends at 0.
    rd->scroll = std::max(0, rd->scroll - dz);
    rd->scroll = std::min(rd->scroll, std::max(0, (int)rd->count - rows));
    ctx->dirty = 1;
    return 1;
}

Q_GUI_POINTER_OP(_combobox_press) {
    (void)px, (void)py, (void)ox, (void)oy;
    Q_GUI_COMBOBOX_DATA *cd = (Q_GUI_COMBOBOX_DATA *)wgt->data;
    /* One open list at a time. */
    Q_GUI_WIDGET *menu = widget_of(ctx, ctx->open_menu_id, Q_GUI_TYPE_DROPMENU);
    if (menu) close_menu(ctx, (Q_GUI_DROPMENU_DATA *)menu->data);
    int mv = cd->max_visible < 1 ? 8 : cd->max_visible;
    cd->open = 1;
    ctx->open_combo_id = wgt->id;
    cd->hover = cd->selected;
    // Opens with the selected item near the middle. With 20 items and 8 rows, item 10 gives scroll
    // 6, while item 19 would give 15 and is held at 12, the last full page.
    if (cd->selected >= 0 && (int)cd->count > mv)
        cd->scroll = std::clamp(cd->selected - mv / 2, 0, (int)cd->count - mv);
    else
        cd->scroll = 0;
    ctx->dirty = 1;
}

Q_GUI_POINTER_OP(_popup_captured) {
    (void)px, (void)ox, (void)oy;
    Q_GUI_POPUP_GEOM g;
    // A list short enough to need no bar has nothing to drag.
    if (!_popup_geometry(ctx, wgt, &g) || !g.bar) return;
    PopupFields pf = popup_fields(wgt);
    *pf.scroll = _list_index_from_thumb(py, g.y, g.h, pf.max_visible, pf.count, ctx->style.scrollbar_thumb_min);
    ctx->dirty = 1;
}

// Wheel over the widget that owns the list. A closed or empty list returns 0, so the wheel stays
// free for others; an open one scrolls and keeps its highlight.
Q_GUI_WHEEL_OP(_popup_owner_wheel) {
    (void)dw, (void)px, (void)py, (void)ox, (void)oy;
    int open = wgt->type == Q_GUI_TYPE_COMBOBOX ? ((Q_GUI_COMBOBOX_DATA *)wgt->data)->open
                                                : ((Q_GUI_DROPMENU_DATA *)wgt->data)->open;
    PopupFields pf = popup_fields(wgt);
    if (!open || pf.count <= 0) return 0;
    *pf.scroll = std::clamp(*pf.scroll - dz, 0, std::max(0, pf.count - pf.max_visible));
    ctx->dirty = 1;
    return 1;
}

Q_GUI_POINTER_OP(_label_press) {
    Q_GUI_LABEL_DATA *ld = (Q_GUI_LABEL_DATA *)wgt->data;
    // Other selections go first, so that a copy key finds a single selection to copy.
    drop_syntax_selection(ctx);
    drop_label_selection(ctx, wgt->id);
    int off = label_offset(ctx, wgt, px, py, ox, oy);
    if (off >= 0) {
        // Start and end meet at the pressed byte, which is an empty selection until _label_drag
        // moves the end. A press that hits no text starts nothing.
        ld->sel_start = ld->sel_end = off;
        ld->selecting = 1;
        ctx->sel_label_id = wgt->id;
    }
    ctx->dirty = 1;
    /* The toolkit never opens a link itself: it hands it to the callback. */
    if (ld->link[0] && ld->link_callback) ld->link_callback(wgt->id, ld->link, ld->link_user_data);
}

Q_GUI_POINTER_OP(_label_drag) {
    Q_GUI_LABEL_DATA *ld = (Q_GUI_LABEL_DATA *)wgt->data;
    if (!ld->selecting) return;
    int off = label_offset(ctx, wgt, px, py, ox, oy);
    // Just the end moves, so after a drag to the left it is smaller than the start. Away from the
    // text the last end is kept.
    if (off >= 0) ld->sel_end = off;
    ctx->dirty = 1;
}

Q_GUI_WHEEL_OP(_label_wheel) {
    (void)dw, (void)px, (void)py, (void)ox, (void)oy;
    Q_GUI_LABEL_DATA *ld = (Q_GUI_LABEL_DATA *)wgt->data;
    // Just the wrapped layout scrolls; for others the wheel is handed on.
    if (ld->align != 3) return 0;
    ld->scroll_y -= (float)dz * ctx->style.scroll_step;
    ctx->dirty = 1;
    return 1;
}

// A second press on the button closes its menu.
Q_GUI_POINTER_OP(_dropmenu_press) {
    (void)px, (void)py, (void)ox, (void)oy;
    Q_GUI_DROPMENU_DATA *dd = (Q_GUI_DROPMENU_DATA *)wgt->data;
    if (dd->open) {
        close_menu(ctx, dd);
        return;
    }
    q_gui_dropmenu_set_open(ctx, wgt->id, 1);
}

Q_GUI_POINTER_OP(_splitpane_press) {
    (void)px, (void)py, (void)ox, (void)oy;
    // With the capture the divider keeps following the pointer when it leaves the pane.
    ctx->capture_id = wgt->id;
}

// The ratio is the pointer's share of the pane: 100 below the top of a pane 400 high gives 0.25,
// which a minimum of 0.3 raises to 0.3. A pane without size keeps its ratio. The callback runs on
// each step of the drag.
Q_GUI_POINTER_OP(_splitpane_captured) {
    Q_GUI_SPLITPANE_DATA *sd = (Q_GUI_SPLITPANE_DATA *)wgt->data;
    float r = sd->ratio;
    if (sd->vertical) {
        if (wgt->h > 0) r = (py - (oy + wgt->y)) / wgt->h;
    } else if (wgt->w > 0) {
        r = (px - (ox + wgt->x)) / wgt->w;
    }
    // If the limits are crossed the minimum wins; std::clamp must not be given an upper bound
    // below the lower one.
    sd->ratio = std::clamp(r, sd->min_ratio, std::max(sd->min_ratio, sd->max_ratio));
    ctx->dirty = 1;
    if (sd->callback) sd->callback(wgt->id, sd->ratio, sd->user_data);
}

Q_GUI_POINTER_OP(_custom_hover) {
    // While a button is down the motion is a drag and _custom_drag reports it, so it is not
    // reported as hovering too.
    if (!ctx->mouse_down) _custom_mouse_dispatch(ctx, wgt, 3, 0, px - (ox + wgt->x), py - (oy + wgt->y), 0);
}
Q_GUI_POINTER_OP(_custom_press) { _custom_mouse_dispatch(ctx, wgt, 1, 1, px - (ox + wgt->x), py - (oy + wgt->y), 0); }
Q_GUI_POINTER_OP(_custom_secondary) {
    _custom_mouse_dispatch(ctx, wgt, 1, 2, px - (ox + wgt->x), py - (oy + wgt->y), 0);
}
Q_GUI_POINTER_OP(_custom_drag) { _custom_mouse_dispatch(ctx, wgt, 4, 1, px - (ox + wgt->x), py - (oy + wgt->y), 0); }
Q_GUI_WHEEL_OP(_custom_wheel) {
    (void)dw;
    // The callback decides whether the wheel is used up: 0 lets it go on.
    return _custom_mouse_dispatch(ctx, wgt, 5, 0, px - (ox + wgt->x), py - (oy + wgt->y), dz) ? 1 : 0;
}

/* ---- keys ----------------------------------------------------------------- */

int _button_takes_key(int k) {
    // These are the keys that _button_key handles. key_down asks this list to hold back unscoped
    // shortcuts, so both must change together, or one press could fire a shortcut and act on the
    // focused button as well.
    switch (k) {
        case ALLEGRO_KEY_ENTER:
        case ALLEGRO_KEY_SPACE:
        case ALLEGRO_KEY_LEFT:
        case ALLEGRO_KEY_RIGHT:
        case ALLEGRO_KEY_UP:
        case ALLEGRO_KEY_DOWN:
        case ALLEGRO_KEY_PAD_ENTER:
            return 1;
        default:
            return 0;
    }
}

// Shared by keys and shortcuts. The toggle and the flash are set before the callback, so the
// callback sees the button's new state.
void _button_activate(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt) {
    Q_GUI_BUTTON_DATA *bd = (Q_GUI_BUTTON_DATA *)wgt->data;
    if (bd->toggle) bd->toggled = !bd->toggled;
    double now = q_gui_clock();
    bd->flash_until = now + 0.12;
    // Redrawing lasts a little longer than the flash, so that a frame without it is still drawn.
    // The maximum keeps a longer period asked for earlier.
    ctx->redraw_until = std::max(ctx->redraw_until, now + 0.17);
    ctx->dirty = 1;
    if (bd->callback) bd->callback(wgt->id, bd->user_data);
}

Q_GUI_KEY_OP(_button_key) {
    int k = ev->keyboard.keycode;
    if (k == ALLEGRO_KEY_ENTER || k == ALLEGRO_KEY_SPACE || k == ALLEGRO_KEY_PAD_ENTER) {
        // A held key is used up but does not press the button again and again.
        if (!ev->keyboard.repeat) _button_activate(ctx, wgt);
        return 1;
    }
    bool fwd = k == ALLEGRO_KEY_RIGHT || k == ALLEGRO_KEY_DOWN;
    if (fwd || k == ALLEGRO_KEY_LEFT || k == ALLEGRO_KEY_UP) {
        // Arrows move the focus to a neighbouring button. The key counts as used even when there
        // is none, so it does not act elsewhere.
        int next = _button_neighbour(ctx, wgt, fwd);
        if (next >= 0) q_gui_set_focus(ctx, next);
        return 1;
    }
    return 0;
}

Q_GUI_KEY_OP(_slider_key) {
    Q_GUI_SLIDER_DATA *sd = (Q_GUI_SLIDER_DATA *)wgt->data;
    int k = ev->keyboard.keycode;
    double step = _slider_key_step(sd), v;
    // The arrows follow the slider's direction; the other pair returns 0 and is left to others.
    int up = sd->orientation == 1 ? ALLEGRO_KEY_UP : ALLEGRO_KEY_RIGHT;
    int down = sd->orientation == 1 ? ALLEGRO_KEY_DOWN : ALLEGRO_KEY_LEFT;
    if (k == up)
        v = sd->value + step;
    else if (k == down)
        v = sd->value - step;
    else if (k == ALLEGRO_KEY_HOME)
        v = sd->min;
    else if (k == ALLEGRO_KEY_END)
        v = sd->max;
    else
        return 0;
    set_slider(wgt, v);
    ctx->dirty = 1;
    return 1;
}

Q_GUI_KEY_OP(_checkbox_key) {
    int k = ev->keyboard.keycode;
    if (k != ALLEGRO_KEY_ENTER && k != ALLEGRO_KEY_SPACE) return 0;
    Q_GUI_CHECKBOX_DATA *cd = (Q_GUI_CHECKBOX_DATA *)wgt->data;
    cd->checked = !cd->checked;
    ctx->dirty = 1;
    if (cd->callback) cd->callback(wgt->id, cd->checked, cd->user_data);
    return 1;
}

// One key press moves a twentieth of the range: content 1000 and view 200 give a range of 800 and
// a step of 40. Without a range the key goes on.
Q_GUI_KEY_OP(_scrollbar_key) {
    Q_GUI_SCROLLBAR_DATA *sb = (Q_GUI_SCROLLBAR_DATA *)wgt->data;
    double range = sb->content_size - sb->view_size;
    if (range <= 0) return 0;
    double step = range / 20 > 0 ? range / 20 : 1, p = sb->position;
    int k = ev->keyboard.keycode;
    int less = sb->orientation == 1 ? ALLEGRO_KEY_UP : ALLEGRO_KEY_LEFT;
    int more = sb->orientation == 1 ? ALLEGRO_KEY_DOWN : ALLEGRO_KEY_RIGHT;
    if (k == less)
        p -= step;
    else if (k == more)
        p += step;
    else if (k == ALLEGRO_KEY_HOME)
        p = 0;
    else if (k == ALLEGRO_KEY_END)
        p = range;
    else
        return 0;
    p = std::clamp(p, 0.0, range);
    // At either end the position does not change and the callback stays silent, but the key is
    // still used up.
    if (p != sb->position) {
        sb->position = p;
        ctx->dirty = 1;
        if (sb->callback) sb->callback(wgt->id, p, sb->user_data);
    }
    return 1;
}

/* Moves *first so that row is among the rows shown. */
static void keep_shown(int *first, int row, int rows) {
    // Moves by the least amount: with 5 rows shown from 0, row 7 makes 3 the first row, so that 7
    // is the last one shown. With rows 0 it can just move up.
    if (row < *first)
        *first = row;
    else if (rows > 0 && row >= *first + rows)
        *first = row - rows + 1;
    if (*first < 0) *first = 0;
}

/* The new index for Up, Down, Home and End over count items from current;
 * -2 when the key is not one of them. */
static int index_key(int k, int current, int count) {
    // count must be above 0, as callers check first. With nothing selected (-1), Down starts at 0
    // while Up stays at -1, which callers treat as not handled.
    switch (k) {
        case ALLEGRO_KEY_UP:
            return current > 0 ? current - 1 : current;
        case ALLEGRO_KEY_DOWN:
            return current < 0 ? 0 : (current < count - 1 ? current + 1 : current);
        case ALLEGRO_KEY_HOME:
            return 0;
        case ALLEGRO_KEY_END:
            return count - 1;
        default:
            return -2;
    }
}

// Works in single selection mode alone. A key that leads to no new row returns 0, so Down on the
// last item is free for others.
Q_GUI_KEY_OP(_listbox_key) {
    Q_GUI_LISTBOX_DATA *ld = (Q_GUI_LISTBOX_DATA *)wgt->data;
    if (ld->selection_mode != 1 || !ld->count) return 0;
    int cur = -1;
    for (size_t i = 0; i < ld->count && cur < 0; i++)
        if (ld->items[i].selected) cur = (int)i;
    int next = index_key(ev->keyboard.keycode, cur, (int)ld->count);
    if (next < 0 || next == cur) return 0;
    // The old marks are cleared before the new one is set, which keeps exactly one item selected.
    for (size_t i = 0; i < ld->count; i++)
        ld->items[i].selected = 0;
    ld->items[next].selected = 1;
    keep_shown(&ld->scroll, next, whole_rows(wgt->h, item_row(ctx, wgt, ld->item_height)));
    ctx->dirty = 1;
    if (ld->callback) ld->callback(wgt->id, next, 1, ld->user_data);
    return 1;
}

Q_GUI_KEY_OP(_radiolist_key) {
    Q_GUI_RADIOLIST_DATA *rd = (Q_GUI_RADIOLIST_DATA *)wgt->data;
    if (!rd->count) return 0;
    int next = index_key(ev->keyboard.keycode, rd->selected, (int)rd->count);
    if (next < 0 || next == rd->selected) return 0;
    rd->selected = next;
    // Uses the same row height as the pointer entries, so the count of rows shown agrees with
    // them.
    keep_shown(&rd->scroll, next, whole_rows(wgt->h, item_row(ctx, wgt, rd->item_height)));
    ctx->dirty = 1;
    if (rd->callback) rd->callback(wgt->id, next, rd->user_data);
    return 1;
}

Q_GUI_KEY_OP(_combobox_key) {
    Q_GUI_COMBOBOX_DATA *cd = (Q_GUI_COMBOBOX_DATA *)wgt->data;
    // Changes the selection without opening the list. While the list is open, popup_key handles
    // its keys instead.
    if (cd->open || !cd->count) return 0;
    int next = index_key(ev->keyboard.keycode, cd->selected, (int)cd->count);
    if (next < 0 || next == cd->selected) return 0;
    cd->selected = next;
    ctx->dirty = 1;
    if (cd->callback) cd->callback(wgt->id, next, cd->user_data);
    return 1;
}

namespace {

// The kinds where Tab may stop; q_gui_window_tab_stops passes over the rest. A new kind that takes
// keys needs an entry here to be reached by Tab.
bool key_focusable(const Q_GUI_WIDGET *wg) {
    switch (wg->type) {
        case Q_GUI_TYPE_BUTTON:
        case Q_GUI_TYPE_SLIDER:
        case Q_GUI_TYPE_TEXTAREA:
        case Q_GUI_TYPE_CHECKBOX:
        case Q_GUI_TYPE_SCROLLBAR:
        case Q_GUI_TYPE_LISTBOX:
        case Q_GUI_TYPE_RADIOLIST:
        case Q_GUI_TYPE_COMBOBOX:
        case Q_GUI_TYPE_DROPMENU:
        case Q_GUI_TYPE_DATAGRID:
        case Q_GUI_TYPE_MARKDOWNVIEW:
            return true;
        default:
            return false;
    }
}

/* Shortcut walk over the open windows of the event's display, topmost
 * first; scoped picks the scoped or the unscoped buttons. */
int shortcut_walk(Q_GUI_CTX *ctx, int k, unsigned m, bool scoped) {
    for (LIST_NODE *n = ctx->windows->end; n; n = n->prev) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!win || !(win->state & Q_GUI_WIN_OPEN) || win->native_display != ctx->cur_display) continue;
        for (LIST_NODE *w = win->widgets->start; w; w = w->next) {
            Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)w->item_ptr;
            if (!wg || wg->type != Q_GUI_TYPE_BUTTON || !wg->visible || !wg->enabled || !wg->data) continue;
            Q_GUI_BUTTON_DATA *bd = (Q_GUI_BUTTON_DATA *)wg->data;
            // Key 0 means that the button has no shortcut.
            if ((bd->key_scoped != 0) != scoped || bd->key == 0 || bd->key != k) continue;
            // A button that asks for no modifiers fires whichever are held. Otherwise the masked
            // modifiers must match exactly, so an extra one within the mask prevents it.
            if (bd->key_mods != 0 && bd->key_mods != (m & 0x47u)) continue;
            if (scoped) {
                // A scoped shortcut works while its own button has the focus, or one of up to
                // eight listed widgets. A negative id ends the list early.
                bool in_scope = ctx->focused_id == wg->id;
                for (int i = 0; i < 8 && !in_scope && bd->key_scope[i] >= 0; i++)
                    in_scope = bd->key_scope[i] == ctx->focused_id && ctx->focused_id >= 0;
                if (!in_scope) continue;
            }
            // The first match ends the walk, so one press activates one button.
            _button_activate(ctx, wg);
            return 1;
        }
    }
    return 0;
}

// Handles the press itself in a fixed order: copy and select-all, scoped shortcuts, then unscoped
// ones unless the focused widget wants the key. The widget's own handling comes with the character
// event in key_char.
int key_down(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    int k = ev->keyboard.keycode;
    unsigned m = ev->keyboard.modifiers;
    if ((m & ALLEGRO_KEYMOD_CTRL) && k == ALLEGRO_KEY_C) {
        ALLEGRO_DISPLAY *disp = ctx->hover_display ? ctx->hover_display : ctx->display;
        Q_GUI_WIDGET *lw = widget_of(ctx, ctx->sel_label_id, Q_GUI_TYPE_LABEL);
        if (disp && lw) {
            const Q_GUI_LABEL_DATA *ld = (const Q_GUI_LABEL_DATA *)lw->data;
            int s0, s1;
            /* Cut to the text: the selection may outlast a shorter text. */
            if (_label_selection(ld, &s0, &s1)) {
                char buf[4096];
                memcpy(buf, ld->text + s0, (size_t)(s1 - s0));
                buf[s1 - s0] = 0;
                _qgui_clip_set(disp, 0, buf);
            }
            // A label that holds the selection uses up the copy key even when the selection is
            // empty.
            return 1;
        }
        Q_GUI_WIDGET *sw = widget_of(ctx, ctx->sel_syntax_id, Q_GUI_TYPE_SYNTAXVIEW);
        if (disp && sw) {
            char *text = q_gui_syntaxview_get_selected_text(ctx, sw->id);
            if (text) {
                _qgui_clip_set(disp, 0, text);
                // The text was made for this call and has to be freed here. Without a text the key
                // goes on to the shortcuts.
                free(text);
                return 1;
            }
        }
    }
    if ((m & ALLEGRO_KEYMOD_CTRL) && k == ALLEGRO_KEY_A) {
        Q_GUI_WIDGET *sw = widget_of(ctx, ctx->sel_syntax_id, Q_GUI_TYPE_SYNTAXVIEW);
        if (sw) {
            q_gui_syntaxview_select_all(ctx, sw->id);
            _qgui_publish_primary_selection(ctx);
            return 1;
        }
    }
    // Scoped shortcuts come before the focused widget's claim, so they work even inside a
    // multi-line text area.
    if (shortcut_walk(ctx, k, m, true)) return 1;
    Q_GUI_WIDGET *f = ctx->focused_id >= 0 ? q_gui_get_widget(ctx, ctx->focused_id) : NULL;
    if (f && (f->state & Q_GUI_STATE_FOCUSED)) {
        switch (f->type) {
            case Q_GUI_TYPE_TEXTAREA:
                // In a multi-line area keys are typing, so unscoped shortcuts are held back. A
                // single-line area lets Enter through, which allows a button with that shortcut to
                // react.
                if (!f->data || ((Q_GUI_TEXTAREA_DATA *)f->data)->multiline) return 0;
                if (k != ALLEGRO_KEY_ENTER) return 0;
                break;
            case Q_GUI_TYPE_SLIDER:
            case Q_GUI_TYPE_CHECKBOX:
            case Q_GUI_TYPE_SCROLLBAR:
            case Q_GUI_TYPE_LISTBOX:
            case Q_GUI_TYPE_RADIOLIST:
            case Q_GUI_TYPE_COMBOBOX:
            case Q_GUI_TYPE_DROPMENU:
            case Q_GUI_TYPE_DATAGRID:
            case Q_GUI_TYPE_MARKDOWNVIEW:
                // These kinds hold back unscoped shortcuts for all keys, also for those they do
                // not use themselves.
                return 0;
            case Q_GUI_TYPE_BUTTON:
                // A button claims just its own keys; others may still trigger the shortcut of
                // another button.
                if (_button_takes_key(k)) return 0;
                break;
            default:
                break;
        }
    }
    return shortcut_walk(ctx, k, m, false);
}

/* Keys of an open list; -1 when the key goes on. */
int popup_key(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, int k) {
    PopupFields pf = popup_fields(wg);
    bool combo = wg->type == Q_GUI_TYPE_COMBOBOX;
    int fallback = combo ? ((Q_GUI_COMBOBOX_DATA *)wg->data)->selected : -1;
    switch (k) {
        case ALLEGRO_KEY_ENTER:
        case ALLEGRO_KEY_PAD_ENTER:
            if (combo) {
                bool valid = *pf.hover >= 0 && *pf.hover < pf.count;
                choose_item(ctx, wg, valid ? *pf.hover : -1);
            } else {
                // No range test is needed here, because choose_entry checks the index itself.
                choose_entry(ctx, wg, *pf.hover);
            }
            return 1;
        case ALLEGRO_KEY_ESCAPE:
            if (combo)
                close_combo(ctx, (Q_GUI_COMBOBOX_DATA *)wg->data);
            else
                close_menu(ctx, (Q_GUI_DROPMENU_DATA *)wg->data);
            return 1;
        case ALLEGRO_KEY_HOME:
        case ALLEGRO_KEY_END:
        case ALLEGRO_KEY_UP:
        case ALLEGRO_KEY_DOWN: {
            // Home and End are passed as a step of the whole item count, so one call serves the
            // four keys.
            int step = k == ALLEGRO_KEY_HOME  ? -pf.count
                       : k == ALLEGRO_KEY_END ? pf.count
                       : k == ALLEGRO_KEY_UP  ? -1
                                              : 1;
            _list_move_highlight(pf.hover, pf.scroll, pf.count, pf.max_visible, step, fallback);
            ctx->dirty = 1;
            return 1;
        }
        default:
            // Other keys go on, so Tab still moves the focus while a list is open.
            return -1;
    }
}

int tab_traversal(Q_GUI_CTX *ctx, unsigned m) {
    // Stays in the window of the focused widget. Without one it takes the topmost open window of
    // the event's display that is not minimised.
    Q_GUI_WINDOW *home = ctx->focused_id >= 0 ? _widget_window_origin(ctx, ctx->focused_id, NULL, NULL) : NULL;
    if (!home) {
        for (LIST_NODE *n = ctx->windows->end; n && !home; n = n->prev) {
            Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
            if (win && (win->state & Q_GUI_WIN_OPEN) && !(win->state & Q_GUI_WIN_MINIMISED) &&
                win->native_display == ctx->cur_display)
                home = win;
        }
    }
    if (!home) return 1;
    int list[512], at = -1;
    // The call returns the full number of stops, which may exceed the array, so it is cut to what
    // was written.
    const int count = std::min(q_gui_window_tab_stops(ctx, home->id, list, 512), 512);
    for (int i = 0; i < count; i++)
        if (list[i] == ctx->focused_id) at = i;
    // Must come before the remainder operations below, which would divide by zero.
    if (!count) return 1;
    int next;
    // Wraps around at both ends: with 4 stops, Shift from stop 0 gives (0 + 4 - 1) % 4 = 3, and
    // Tab from 3 gives 0. When the focus is not on a stop, Tab starts at the first and Shift at
    // the last.
    if (m & ALLEGRO_KEYMOD_SHIFT)
        next = at < 0 ? count - 1 : (at + count - 1) % count;
    else
        next = at < 0 ? 0 : (at + 1) % count;
    q_gui_set_focus(ctx, list[next]);
    return 1;
}

// Asks in turn the open combo box, the open menu, Tab traversal, the focused text area and at last
// the kind's own key entry. The first that uses the key ends the search.
int key_char(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    int k = ev->keyboard.keycode;
    unsigned m = ev->keyboard.modifiers;
    Q_GUI_WIDGET *combo = widget_of(ctx, ctx->open_combo_id, Q_GUI_TYPE_COMBOBOX);
    if (combo && ((Q_GUI_COMBOBOX_DATA *)combo->data)->open) {
        int r = popup_key(ctx, combo, k);
        if (r >= 0) return r;
    }
    Q_GUI_WIDGET *menu = widget_of(ctx, ctx->open_menu_id, Q_GUI_TYPE_DROPMENU);
    if (menu && ((Q_GUI_DROPMENU_DATA *)menu->data)->open) {
        int r = popup_key(ctx, menu, k);
        if (r >= 0) return r;
    }
    Q_GUI_WIDGET *f = ctx->focused_id >= 0 ? q_gui_get_widget(ctx, ctx->focused_id) : NULL;
    bool area = f && f->type == Q_GUI_TYPE_TEXTAREA && (f->state & Q_GUI_STATE_FOCUSED) && f->data;
    if (k == ALLEGRO_KEY_TAB) {
        // Tab belongs to the text area when Ctrl is held or its suggestion list is open; in other
        // cases it moves the focus.
        bool to_area = area && ((m & ALLEGRO_KEYMOD_CTRL) || ((Q_GUI_TEXTAREA_DATA *)f->data)->suggest_open);
        if (!to_area) return tab_traversal(ctx, m);
    }
    if (area && _textarea_key_stage(ctx, f, ev)) return 1;
    // Looked up again because handling the key in the text area may have moved the focus, and the
    // old pointer must not be used for another widget.
    f = ctx->focused_id >= 0 ? q_gui_get_widget(ctx, ctx->focused_id) : NULL;
    // A widget that was hidden or disabled while it had the focus receives no keys.
    if (!f || !f->visible || !f->enabled || !(f->state & Q_GUI_STATE_FOCUSED) || !f->data) return 0;
    // The range test guards the table index, and a kind without a key entry is passed over.
    if (f->type > 0 && f->type <= 18 && _gui_kind_ops[f->type].key) return _gui_kind_ops[f->type].key(ctx, f, ev);
    return 0;
}

}  // namespace

// Allegro sends one key-down event for a press and repeats the character event while the key is
// held. Shortcuts hang on the first and so fire once, while lists and widgets use the second and
// so repeat.
int _gui_key_event(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    if (ev->type == ALLEGRO_EVENT_KEY_DOWN) return key_down(ctx, ev);
    if (ev->type == ALLEGRO_EVENT_KEY_CHAR) return key_char(ctx, ev);
    return 0;
}

// Counts the visible, enabled widgets that take keys, in the window's widget order, which is thus
// the Tab order. At most max ids are written but the full count is returned: 600 stops with max
// 512 write 512 and return 600. out may be NULL to count alone.
int q_gui_window_tab_stops(Q_GUI_CTX *ctx, int window_id, int *out, int max) {
    Q_GUI_WINDOW *win = ctx && window_id >= 0 ? q_gui_get_window(ctx, window_id) : NULL;
    if (!win || !win->widgets) return 0;
    int count = 0;
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        const Q_GUI_WIDGET *wg = (const Q_GUI_WIDGET *)n->item_ptr;
        if (!wg || !wg->visible || !wg->enabled || !key_focusable(wg)) continue;
        if (out && count < max) out[count] = wg->id;
        count++;
    }
    return count;
}
