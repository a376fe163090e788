/* What the hex view, syntax view and data grid do with the pointer and the
 * keys: their entries in the per-kind table. */
#include <math.h>
#include <string.h>

#include <algorithm>

#include "q_gui_internal.h"

namespace {

// The fallback of 16 without a font keeps the row height positive, so the divisions by it stay
// defined.
float line_h(const Q_GUI_CTX *ctx, const Q_GUI_WIDGET *wg) {
    ALLEGRO_FONT *f = _widget_font(ctx, wg);
    return f ? (float)al_get_font_line_height(f) : 16;
}

// A row is the line height plus a gap of 2, the same height _hexview_press divides by. With h 200,
// padding 4 and a 16 high line, 192 / 18 gives 10 whole rows. At least 1 is reported, however
// small the widget.
int hex_rows_shown(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg) {
    return std::max(1, (int)floorf((wg->h - 2 * ctx->style.textarea_padding) / (line_h(ctx, wg) + 2)));
}

// Rounds up so a partly filled last row counts: 33 bytes at 16 per row give (33 + 15) / 16 = 3,
// and no bytes give 0. The cap at INT32_MAX lets callers narrow the result to int.
long hex_total_rows(const Q_GUI_HEXVIEW_DATA *hd) {
    size_t n = (size_t)_hex_bytes_per_row(hd);
    return (long)std::min((hd->size + n - 1) / n, (size_t)INT32_MAX);
}

/* Whether a key is held, asked of the keyboard state (synthetic events do
 * not change it). */
bool held(int a, int b) {
    // Allegro's keyboard state may be read only while the keyboard is installed; without one,
    // modifiers count as not held.
    if (!al_is_keyboard_installed()) return false;
    ALLEGRO_KEYBOARD_STATE ks;
    al_get_keyboard_state(&ks);
    return al_key_down(&ks, a) || al_key_down(&ks, b);
}

// px is the pointer and x the widget's left edge, where the track starts. The upper bound is kept
// at 0 or more, because std::clamp needs ordered bounds even when the content is narrower than the
// view.
void syntax_hscroll(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, const Q_GUI_LIST_METRICS *m, float px, float x) {
    Q_GUI_SYNTAXVIEW_DATA *yd = (Q_GUI_SYNTAXVIEW_DATA *)wg->data;
    yd->scroll_x = _scroll_from_thumb(px, x, m->view_w, m->view_w, m->content_w, ctx->style.scrollbar_thumb_min);
    yd->scroll_x = std::clamp(yd->scroll_x, 0.0f, std::max(0.0f, m->content_w - m->view_w));
}

void grid_hscroll(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, const Q_GUI_LIST_METRICS *m, float px, float x) {
    Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wg->data;
    gd->scroll_x = _scroll_from_thumb(px, x, m->view_w, m->view_w, m->content_w, ctx->style.scrollbar_thumb_min);
    gd->scroll_x = std::clamp(gd->scroll_x, 0.0f, std::max(0.0f, m->content_w - m->view_w));
}

}  // namespace

/* ---- hex view ------------------------------------------------------------- */

Q_GUI_POINTER_OP(_hexview_press) {
    Q_GUI_HEXVIEW_DATA *hd = (Q_GUI_HEXVIEW_DATA *)wgt->data;
    float x = ox + wgt->x, y = oy + wgt->y, p = ctx->style.textarea_padding, sb = ctx->style.scrollbar_size;
    int shown = hex_rows_shown(ctx, wgt);
    long total = hex_total_rows(hd);
    ctx->dirty = 1;
    // The right-hand strip acts as a scroll bar only when there are more rows than fit; otherwise
    // a press there goes on to place the caret. Taking the capture sends later motion to
    // _hexview_captured.
    if (total > shown && px > x + wgt->w - sb) {
        hd->scroll = _list_index_from_thumb(py, y, wgt->h, shown, (int)total, ctx->style.scrollbar_thumb_min);
        ctx->capture_id = wgt->id;
        return;
    }
    if (!hd->editable) return;
    float rh = line_h(ctx, wgt) + 2;
    long row = (long)floorf((py - (y + p)) / rh) + hd->scroll;
    if (row < 0) return;
    ALLEGRO_FONT *font = _widget_font(ctx, wgt);
    // These strings mirror the row layout: eight offset digits and two spaces, then three
    // characters per byte. Without a font, pair is 1 so the division below stays defined.
    float off = font ? _text_width_cached(font, "00000000  ") : 0, pair = font ? _text_width_cached(font, "00 ") : 1;
    int n = _hex_bytes_per_row(hd);
    // Clamping sends a press on the offset digits to the row's first byte and one right of the hex
    // pairs to its last. With pairs 24 wide, a press 60 past the first pair gives column 2.
    long col = std::clamp((long)floorf((px - (x + p + off)) / pair), 0L, (long)n - 1);
    // The caret may equal size, one past the last byte; a press below the data ends up there.
    hd->caret = std::min((size_t)row * (size_t)n + (size_t)col, hd->size);
    hd->caret_low = 0;
}

// Only the pointer's height matters here, so the drag goes on when the pointer leaves the bar
// sideways.
Q_GUI_POINTER_OP(_hexview_captured) {
    (void)px, (void)ox;
    Q_GUI_HEXVIEW_DATA *hd = (Q_GUI_HEXVIEW_DATA *)wgt->data;
    hd->scroll = _list_index_from_thumb(py, oy + wgt->y, wgt->h, hex_rows_shown(ctx, wgt), (int)hex_total_rows(hd),
                                        ctx->style.scrollbar_thumb_min);
    ctx->dirty = 1;
}

Q_GUI_WHEEL_OP(_hexview_wheel) {
    (void)dw, (void)px, (void)py, (void)ox, (void)oy;
    Q_GUI_HEXVIEW_DATA *hd = (Q_GUI_HEXVIEW_DATA *)wgt->data;
    long top = std::max(0L, hex_total_rows(hd) - hex_rows_shown(ctx, wgt));
    // A positive dz moves towards the start. With 100 rows and 10 shown, top is 90; from scroll 2,
    // a dz of 3 gives -1, which becomes 0.
    hd->scroll = (int)std::clamp((long)hd->scroll - dz, 0L, top);
    ctx->dirty = 1;
    return 1;
}

Q_GUI_KEY_OP(_hexview_key) {
    ctx->dirty = 1;
    return _hexview_handle_key(wgt, ev, hex_rows_shown(ctx, wgt));
}

/* ---- syntax view ----------------------------------------------------------- */

Q_GUI_POINTER_OP(_syntaxview_press) {
    Q_GUI_SYNTAXVIEW_DATA *yd = (Q_GUI_SYNTAXVIEW_DATA *)wgt->data;
    Q_GUI_WIDGET *lw = ctx->sel_label_id >= 0 ? q_gui_get_widget(ctx, ctx->sel_label_id) : NULL;
    // The remembered id is checked for existence, kind and data before the cast, since the cast
    // itself verifies nothing.
    if (lw && lw->type == Q_GUI_TYPE_LABEL && lw->data) {
        Q_GUI_LABEL_DATA *ld = (Q_GUI_LABEL_DATA *)lw->data;
        ld->sel_start = ld->sel_end = -1;
        ld->selecting = 0;
    }
    ctx->sel_label_id = -1;
    // Text selection is held by one widget at a time: the label's was dropped above, and another
    // syntax view's is released before this one takes over.
    if (ctx->sel_syntax_id != wgt->id) _syntax_selection_release(ctx);
    ALLEGRO_FONT *font = _widget_font(ctx, wgt);
    Q_GUI_LIST_METRICS m;
    _syntax_metrics(ctx, wgt, font, &m);
    float x = ox + wgt->x, y = oy + wgt->y, sb = ctx->style.scrollbar_size;
    // The horizontal bar is tested first so that the corner where both strips meet belongs to it.
    bool in_h = m.hbar && py > y + wgt->h - sb;
    ctx->dirty = 1;
    if (yd->line_count > m.rows && px > x + wgt->w - sb && !in_h) {
        yd->first_line =
            _list_index_from_thumb(py, y, m.view_h, m.rows, yd->line_count, ctx->style.scrollbar_thumb_min);
        ctx->capture_id = wgt->id;
        return;
    }
    if (in_h) {
        syntax_hscroll(ctx, wgt, &m, px, x);
        // Both bars use the same capture; this flag tells _syntaxview_captured which of them is
        // being dragged.
        yd->hscroll_drag = 1;
        ctx->capture_id = wgt->id;
        return;
    }
    if (!font || !yd->text) return;
    // Equal ends make an empty selection. No capture is taken, so later motion arrives through
    // _syntaxview_drag, which moves sel_end alone.
    yd->sel_start = yd->sel_end = _syntax_offset_at(yd, font, px, py, x, y, ctx->style.textarea_padding);
    yd->selecting = 1;
    ctx->sel_syntax_id = wgt->id;
}

Q_GUI_POINTER_OP(_syntaxview_captured) {
    Q_GUI_SYNTAXVIEW_DATA *yd = (Q_GUI_SYNTAXVIEW_DATA *)wgt->data;
    Q_GUI_LIST_METRICS m;
    _syntax_metrics(ctx, wgt, _widget_font(ctx, wgt), &m);
    if (yd->hscroll_drag)
        syntax_hscroll(ctx, wgt, &m, px, ox + wgt->x);
    else
        yd->first_line =
            _list_index_from_thumb(py, oy + wgt->y, m.view_h, m.rows, yd->line_count, ctx->style.scrollbar_thumb_min);
    ctx->dirty = 1;
}

Q_GUI_POINTER_OP(_syntaxview_drag) {
    Q_GUI_SYNTAXVIEW_DATA *yd = (Q_GUI_SYNTAXVIEW_DATA *)wgt->data;
    ALLEGRO_FONT *font = _widget_font(ctx, wgt);
    if (!yd->selecting || !font || !yd->text) return;
    // sel_start stays where the press was, so dragging backwards leaves sel_end smaller than
    // sel_start.
    yd->sel_end = _syntax_offset_at(yd, font, px, py, ox + wgt->x, oy + wgt->y, ctx->style.textarea_padding);
    ctx->dirty = 1;
}

Q_GUI_WHEEL_OP(_syntaxview_wheel) {
    (void)px, (void)py, (void)ox, (void)oy;
    Q_GUI_SYNTAXVIEW_DATA *yd = (Q_GUI_SYNTAXVIEW_DATA *)wgt->data;
    Q_GUI_LIST_METRICS m;
    _syntax_metrics(ctx, wgt, _widget_font(ctx, wgt), &m);
    float step = ctx->style.scroll_step;
    // Sideways movement needs a horizontal bar. With the pointer on that bar the ordinary wheel
    // scrolls sideways too; a positive dw goes right, while a positive dz goes left or up.
    if (m.hbar) {
        if (dw) yd->scroll_x += (float)dw * step;
        if (wgt->hscroll_hover)
            yd->scroll_x -= (float)dz * step;
        else
            yd->first_line -= dz;
    } else {
        yd->first_line -= dz;
    }
    // Both offsets are clamped whichever one moved, which also pulls back an offset left too large
    // by shrunken content.
    yd->scroll_x = std::clamp(yd->scroll_x, 0.0f, std::max(0.0f, m.content_w - m.view_w));
    yd->first_line = std::clamp(yd->first_line, 0, std::max(0, yd->line_count - m.rows));
    ctx->dirty = 1;
    return 1;
}

/* ---- data grid ------------------------------------------------------------- */

Q_GUI_POINTER_OP(_datagrid_press) {
    // Regions are tested in order: horizontal bar, vertical bar, header, then rows. Each earlier
    // region returns, so the row arithmetic never sees a press meant for a bar or the header.
    Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wgt->data;
    ALLEGRO_FONT *font = _widget_font(ctx, wgt);
    Q_GUI_LIST_METRICS m;
    _datagrid_metrics(ctx, wgt, font, &m);
    float x = ox + wgt->x, y = oy + wgt->y, rh = m.row_h, sb = ctx->style.scrollbar_size;
    ctx->dirty = 1;
    if (m.hbar && py > y + wgt->h - sb) {
        // The corner right of the view is swallowed: it neither scrolls nor selects a row.
        if (px < x + m.view_w) {
            grid_hscroll(ctx, wgt, &m, px, x);
            gd->hscroll_drag = 1;
            ctx->capture_id = wgt->id;
        }
        return;
    }
    // The vertical bar starts below the header row, so the header stays clickable across the full
    // width.
    if ((int)gd->nrows > m.rows && px > x + wgt->w - sb && py >= y + rh) {
        gd->scroll =
            _list_index_from_thumb(py, y + rh, m.view_h, m.rows, (int)gd->nrows, ctx->style.scrollbar_thumb_min);
        ctx->capture_id = wgt->id;
        return;
    }
    if (py < y + rh) {
        /* Columns start where drawing puts them, after the padding. */
        int border = -1, col = -1;
        _datagrid_column_at(gd, x + ctx->style.item_text_padding, px, &border, &col);
        // A border takes precedence over the column under it, so starting a resize never sorts.
        // The pointer position and width at the press are kept, and _datagrid_captured derives the
        // new width from them.
        if (border >= 0) {
            gd->col_drag = border;
            gd->col_drag_state[0] = px;
            gd->col_drag_state[1] = gd->cols[border].width;
            ctx->capture_id = wgt->id;
        } else if (col >= 0) {
            // Pressing the column already sorted upwards turns it to -1; another column, or one
            // sorted downwards, gets 1.
            int dir = (gd->sort_col == col && gd->sort_dir >= 1) ? -1 : 1;
            q_gui_datagrid_sort(ctx, wgt->id, col, dir);
        }
        return;
    }
    // Rows begin one row height below the top because of the header. With y 100, rh 20, py 165 and
    // scroll 5, floor(45 / 20) + 5 is row 7.
    long row = (long)floorf((py - (y + rh)) / rh) + gd->scroll;
    if (row < 0 || row >= (long)gd->nrows) return;
    int r = (int)row;
    // The mark array is created on first need. If that fails, the marks are skipped and only the
    // single selected row changes.
    if (gd->multi_select && (gd->row_sel || _datagrid_ensure_sel(gd))) {
        bool shift = held(ALLEGRO_KEY_LSHIFT, ALLEGRO_KEY_RSHIFT), ctrl = held(ALLEGRO_KEY_LCTRL, ALLEGRO_KEY_RCTRL);
        // The anchor stays put, so further Shift presses pivot on it: anchor 2 and a press on 5
        // marks 2..5, then a press on 0 marks 0..2. An anchor outside the current rows falls
        // through to the other branches.
        if (shift && gd->anchor >= 0 && gd->anchor < (int)gd->nrows) {
            memset(gd->row_sel, 0, gd->nrows);
            for (int k = std::min(gd->anchor, r); k <= std::max(gd->anchor, r); k++)
                gd->row_sel[k] = 1;
        } else if (ctrl) {
            gd->row_sel[r] = !gd->row_sel[r];
            gd->anchor = r;
        } else {
            memset(gd->row_sel, 0, gd->nrows);
            gd->row_sel[r] = 1;
            gd->anchor = r;
        }
    }
    // The pressed row becomes the selected one even when Ctrl has just unmarked it, and the
    // callback runs even if it was selected before.
    gd->selected = r;
    if (gd->callback) gd->callback(wgt->id, r, gd->user_data);
}

Q_GUI_POINTER_OP(_datagrid_secondary) {
    Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wgt->data;
    Q_GUI_LIST_METRICS m;
    _datagrid_metrics(ctx, wgt, _widget_font(ctx, wgt), &m);
    float y = oy + wgt->y, rh = m.row_h;
    (void)ox;
    if (py < y + rh) return;
    long row = (long)floorf((py - (y + rh)) / rh) + gd->scroll;
    if (row < 0 || row >= (long)gd->nrows) return;
    int r = (int)row;
    // A row already marked keeps the whole set of marks, so a context action can apply to several
    // rows; an unmarked row replaces the set.
    if (gd->multi_select && (gd->row_sel || _datagrid_ensure_sel(gd)) && !gd->row_sel[r]) {
        memset(gd->row_sel, 0, gd->nrows);
        gd->row_sel[r] = 1;
        gd->anchor = r;
    }
    gd->selected = r;
    ctx->dirty = 1;
    if (gd->on_context) gd->on_context(wgt->id, r, (int)px, (int)py, gd->user_data);
}

Q_GUI_POINTER_OP(_datagrid_captured) {
    Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wgt->data;
    Q_GUI_LIST_METRICS m;
    _datagrid_metrics(ctx, wgt, _widget_font(ctx, wgt), &m);
    // The column drag is tested first, so col_drag must be negative for either scroll drag to
    // work. The width follows the distance from the press: pressed at 300 with width 80, a pointer
    // at 250 gives 30, and one at 200 gives the minimum of 16.
    if (gd->col_drag >= 0 && (size_t)gd->col_drag < gd->ncols)
        gd->cols[gd->col_drag].width = std::max(16.0f, px - gd->col_drag_state[0] + gd->col_drag_state[1]);
    else if (gd->hscroll_drag)
        grid_hscroll(ctx, wgt, &m, px, ox + wgt->x);
    else
        gd->scroll = _list_index_from_thumb(py, oy + wgt->y + m.row_h, m.view_h, m.rows, (int)gd->nrows,
                                            ctx->style.scrollbar_thumb_min);
    ctx->dirty = 1;
}

Q_GUI_WHEEL_OP(_datagrid_wheel) {
    (void)dw, (void)px, (void)py, (void)ox, (void)oy;
    Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wgt->data;
    Q_GUI_LIST_METRICS m;
    _datagrid_metrics(ctx, wgt, _widget_font(ctx, wgt), &m);
    if (held(ALLEGRO_KEY_LSHIFT, ALLEGRO_KEY_RSHIFT) || wgt->hscroll_hover)
        gd->scroll_x = std::max(0.0f, gd->scroll_x - (float)dz * 2 * m.row_h);
    else
        gd->scroll = std::clamp(gd->scroll - dz, 0, std::max(0, (int)gd->nrows - m.rows));
    ctx->dirty = 1;
    return 1;
}

Q_GUI_KEY_OP(_datagrid_key) {
    Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wgt->data;
    Q_GUI_LIST_METRICS m;
    _datagrid_metrics(ctx, wgt, _widget_font(ctx, wgt), &m);
    int k = ev->keyboard.keycode, c = (int)gd->nrows, s = gd->selected, n = m.rows, row;
    // Handled before the empty check below, so a grid without rows can still scroll across wide
    // columns. When everything fits, the key is reported as unused.
    if (k == ALLEGRO_KEY_LEFT || k == ALLEGRO_KEY_RIGHT) {
        if (m.content_w <= m.view_w) return 0;
        float step = std::max(m.row_h, m.view_w * 0.25f);
        gd->scroll_x += k == ALLEGRO_KEY_LEFT ? -step : step;
        gd->scroll_x = std::clamp(gd->scroll_x, 0.0f, std::max(0.0f, m.content_w - m.view_w));
        ctx->dirty = 1;
        return 1;
    }
    // Without rows, End would yield row -1 and index before the marks.
    if (c <= 0) return 0;
    switch (k) {
        case ALLEGRO_KEY_HOME:
            row = 0;
            break;
        case ALLEGRO_KEY_END:
            row = c - 1;
            break;
        case ALLEGRO_KEY_PGUP:
            row = s < 0 ? 0 : std::max(0, s - n);
            break;
        case ALLEGRO_KEY_PGDN:
            row = s < 0 ? 0 : std::min(c - 1, s + n);
            break;
        case ALLEGRO_KEY_UP:
            // No selection (-1) and row 0 both give 0; row 5 gives 4.
            row = std::max(s, 1) - 1;
            break;
        case ALLEGRO_KEY_DOWN:
            row = s < 0 ? 0 : std::min(c - 1, s + 1);
            break;
        default:
            return 0;
    }
    if (gd->multi_select && (gd->row_sel || _datagrid_ensure_sel(gd))) {
        // Without a usable anchor the range shrinks to the target row. With anchor 3 and row 5
        // selected, Shift+Down marks 3..6 and leaves the anchor at 3.
        int start = gd->anchor >= 0 && gd->anchor < c ? gd->anchor : row;
        memset(gd->row_sel, 0, (size_t)c);
        if (ev->keyboard.modifiers & ALLEGRO_KEYMOD_SHIFT) {
            for (int r = std::min(start, row); r <= std::max(start, row); r++)
                gd->row_sel[r] = 1;
        } else {
            gd->row_sel[row] = 1;
            gd->anchor = row;
        }
    }
    // Scrolls just far enough to show the row: with 10 rows shown from 0, row 12 sets scroll to 3.
    // It runs even when the row is unchanged, bringing a selection that was scrolled away back
    // into view.
    if (row < gd->scroll)
        gd->scroll = row;
    else if (row >= gd->scroll + n)
        gd->scroll = row - n + 1;
    ctx->dirty = 1;
    // Unlike a press, a key calls back only when the selected row changes, so holding Down on the
    // last row stays silent.
    if (row != s) {
        gd->selected = row;
        if (gd->callback) gd->callback(wgt->id, row, gd->user_data);
    }
    return 1;
}
