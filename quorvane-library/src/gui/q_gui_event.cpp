/* Event dispatch: which display an event belongs to, the redraw mark, the
 * displays of detached windows, modifier keys, hover with tooltip rest and
 * cursor shapes, capture, pointer conversion, double clicks; then pointer
 * routing to the display-wide scrollbars, the window chrome (scrollbars,
 * grip, title bar and its buttons, moves) and the widgets, and the wheel.
 * What a widget does with the pointer or a key is its kind's entry in the
 * per-kind table. */
#include <math.h>
#include <string.h>

#include <algorithm>

#include <openssl/crypto.h>

#include "q_clipboard.h"
#include "q_gui_internal.h"
#include "q_utf8.h"

// Short names for the Allegro event types compared in this dispatch. The key types also serve as
// the ends of a numeric range in q_gui_process_event, which relies on Allegro numbering key down,
// char and up consecutively.
enum {
    EV_KEY_DOWN = ALLEGRO_EVENT_KEY_DOWN,
    EV_KEY_CHAR = ALLEGRO_EVENT_KEY_CHAR,
    EV_KEY_UP = ALLEGRO_EVENT_KEY_UP,
    EV_AXES = ALLEGRO_EVENT_MOUSE_AXES,
    EV_DOWN = ALLEGRO_EVENT_MOUSE_BUTTON_DOWN,
    EV_UP = ALLEGRO_EVENT_MOUSE_BUTTON_UP,
};

// Folds the side-specific modifier bits kept in the context into Allegro's mask, which knows no
// sides: left shift held with right ctrl gives ALLEGRO_KEYMOD_SHIFT | ALLEGRO_KEYMOD_CTRL. A NULL
// context gives 0, meaning no modifiers.
unsigned _key_mods_mask(const Q_GUI_CTX *ctx) {
    if (!ctx) return 0;
    unsigned m = 0;
    if (ctx->modifiers & (Q_GUI_MOD_LSHIFT | Q_GUI_MOD_RSHIFT)) m |= ALLEGRO_KEYMOD_SHIFT;
    if (ctx->modifiers & (Q_GUI_MOD_LCTRL | Q_GUI_MOD_RCTRL)) m |= ALLEGRO_KEYMOD_CTRL;
    if (ctx->modifiers & Q_GUI_MOD_ALT) m |= ALLEGRO_KEYMOD_ALT;
    if (ctx->modifiers & Q_GUI_MOD_ALTGR) m |= ALLEGRO_KEYMOD_ALTGR;
    return m;
}

// Copies decodable sequences unchanged and puts U+FFFD, three bytes, in place of a byte that does
// not decode. The caller must provide len * 3 + 1 bytes at out. For example the three bytes 'A',
// 0xFF, 'B' become five, and 5 is returned; the terminator is not counted. With len 0 just the
// terminator is written.
size_t _utf8_sanitise_into(const char *text, size_t len, char *out) {
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        uint32_t cp;
        int n = q_utf8_decode((const unsigned char *)text + i, len - i, &cp);
        if (n > 0) {
            memcpy(out + o, text + i, (size_t)n);
            o += (size_t)n;
            i += (size_t)n;
        } else {
            memcpy(out + o, "\xEF\xBF\xBD", 3);
            o += 3;
            // Skipping a single byte lets decoding pick up again at the next one, so a valid
            // character that follows a stray byte is kept.
            i++;
        }
    }
    out[o] = 0;
    return o;
}

// Allocating form of _utf8_sanitise_into. The result comes from al_malloc, so the caller releases
// it with al_free; NULL means the allocation failed.
char *_utf8_sanitise(const char *text, size_t len) {
    /* Each invalid byte may become three. */
    char *out = (char *)al_malloc(len * 3 + 1);
    if (out) _utf8_sanitise_into(text, len, out);
    return out;
}

// Prefers the clipboard module and falls back to Allegro's clipboard, which serves selection 0
// alone. Without the module, another selection, a NULL display or a NULL text makes the call do
// nothing.
void _qgui_clip_set(ALLEGRO_DISPLAY *display, int selection, const char *text) {
    if (q_clipboard_available())
        q_clipboard_set(selection, text);
    else if (selection == 0 && display && text)
        al_set_clipboard_text(display, text);
}

// Returns a sanitised copy that the caller owns and frees with al_free, whichever source the text
// came from. NULL stands for no source, no text or a failed allocation.
char *_qgui_clip_get(ALLEGRO_DISPLAY *display, int selection) {
    char *raw = NULL;
    // Remembered because it decides which allocator the raw text belongs to: free for the module,
    // al_free for Allegro. Mixing them would corrupt the heap.
    bool from_module = q_clipboard_available();
    if (from_module)
        raw = q_clipboard_get(selection);
    else if (selection == 0 && display)
        raw = al_get_clipboard_text(display);
    if (!raw) return NULL;
    size_t n = strlen(raw);
    char *clean = _utf8_sanitise(raw, n);
    // The length is taken before this point since wiping destroys the terminator. OPENSSL_cleanse
    // is used because a compiler may drop a plain memset on memory that is about to be freed.
    OPENSSL_cleanse(raw, n);
    if (from_module)
        free(raw);
    else
        al_free(raw);
    return clean;
}

// Windows inside the main display have a NULL native_display, and cur_display is NULL for events
// of the main display, so one comparison covers both the attached and the detached case.
static bool on_display(const Q_GUI_CTX *ctx, const Q_GUI_WINDOW *win) {
    return win->native_display == ctx->cur_display;
}

/* The rectangle the pointer can hit: a minimised window is its title bar. */
static bool window_contains(const Q_GUI_WINDOW *win, float x, float y) {
    // The title bar height replaces the full height while minimised, so clicks below it fall
    // through to what lies underneath. Left and top edges are inside, right and bottom edges are
    // outside, so two windows that touch do not both claim a point.
    float h = (win->state & Q_GUI_WIN_MINIMISED) ? _window_titlebar(win) : win->h;
    return x >= win->x && x < win->x + win->w && y >= win->y && y < win->y + h;
}

static bool rect_contains(float rx, float ry, float rw, float rh, float x, float y) {
    return x >= rx && x < rx + rw && y >= ry && y < ry + rh;
}

// Gives the display position of widget coordinate (0, 0): below the title bar and shifted back by
// the scroll. With win->y 100, a title bar of 20 and scroll_y 30 the result is y = 90, so a widget
// at y 50 appears at 140.
static void content_origin(const Q_GUI_WINDOW *win, float *ox, float *oy) {
    *ox = win->x - win->scroll_x;
    *oy = win->y + _window_titlebar(win) - win->scroll_y;
}

// Tests the distance to the divider line across one axis, so callers check the widget's rectangle
// as well. The tolerance is twice the band on either side: with ox 0, x 10, w 400, ratio 0.25 and
// band 3 the line is at 110 and positions 104 to 116 hit. When vertical is set the divider is a
// horizontal line and y is compared.
int _splitpane_divider_hit(const Q_GUI_WIDGET *wgt, float x, float y, float ox, float oy) {
    if (wgt->type != Q_GUI_TYPE_SPLITPANE || !wgt->data) return 0;
    const Q_GUI_SPLITPANE_DATA *sd = (const Q_GUI_SPLITPANE_DATA *)wgt->data;
    if (sd->vertical) return fabsf(y - (oy + wgt->y + sd->ratio * wgt->h)) <= 2 * sd->band;
    return fabsf(x - (ox + wgt->x + sd->ratio * wgt->w)) <= 2 * sd->band;
}

// Returns the id of the last matching widget in list order, or -1. Later entries lie in front, so
// a later hit replaces an earlier one. The window's own bounds are not tested here; _tooltip_due
// checks that the widget's window is the front one under the pointer.
int _tooltip_widget_at(Q_GUI_CTX *ctx, float x, float y) {
    int hit = -1;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!(win->state & Q_GUI_WIN_OPEN) || !on_display(ctx, win)) continue;
        float ox, oy;
        content_origin(win, &ox, &oy);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
            if (!wg->visible || !wg->tooltip || !wg->tooltip[0]) continue;
            if (!rect_contains(ox + wg->x, oy + wg->y, wg->w, wg->h, x, y)) continue;
            // A split pane's rectangle spans its whole area, so its tooltip counts just near the
            // divider. Otherwise it would replace the tooltips of widgets listed before it.
            if (wg->type == Q_GUI_TYPE_SPLITPANE && !_splitpane_divider_hit(wg, x, y, ox, oy)) continue;
            hit = wg->id;
        }
    }
    return hit;
}

// Returns the id of the divider the pointer can grab, or -1. The frontmost window under the point
// decides, and within it the last visible, enabled widget under the point.
int _splitpane_divider_at(Q_GUI_CTX *ctx, float x, float y) {
    int result = -1;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!(win->state & Q_GUI_WIN_OPEN) || !on_display(ctx, win) || !window_contains(win, x, y)) continue;
        // Forgets a divider found in a window further back, because the present window covers it
        // at this point.
        result = -1;
        float ox, oy;
        content_origin(win, &ox, &oy);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
            if (!wg->visible || !wg->enabled || !rect_contains(ox + wg->x, oy + wg->y, wg->w, wg->h, x, y)) continue;
            // A widget that is not a divider writes -1 here, so a control lying over a divider
            // hides it from the cursor shape and from q_gui_splitpane_at.
            result = wg->type == Q_GUI_TYPE_SPLITPANE && _splitpane_divider_hit(wg, x, y, ox, oy) ? wg->id : -1;
        }
    }
    return result;
}

// Walks the visible columns from left to right and stops at the first border or column that
// matches. With ox 0, no scroll and widths 100 and 80, px 97 or 102 gives border 0 and returns
// 100, while px 150 gives column 1 and returns 180. If nothing matches, both outputs are -1 and
// the right edge of the last visible column is returned.
float _datagrid_column_at(const Q_GUI_DATAGRID_DATA *gd, float ox, float px, int *border, int *column) {
    *border = -1;
    *column = -1;
    float left = ox - gd->scroll_x, right = left;
    for (size_t i = 0; i < gd->ncols; i++) {
        // order maps a display position to a column index; without it the columns stand in their
        // natural order. The outputs are therefore indexes into cols, not positions on the screen.
        // Entries out of range and hidden columns take up no width.
        size_t c = gd->order ? gd->order[i] : i;
        if (c >= gd->ncols || !gd->cols[c].visible) continue;
        right = left + gd->cols[c].width;
        // Tested before the column's interior so that its last four pixels count as the border.
        // The first four pixels of the next column also belong to this border, because the walk
        // stops here before reaching that column.
        if (fabsf(px - right) <= 4) {
            *border = (int)c;
            break;
        }
        if (left <= px && px < right) {
            *column = (int)c;
            break;
        }
        left = right;
    }
    return right;
}

// Returns 1 when the point is near a column border in a grid's header row, which hover_update uses
// for the resize cursor. The last matching grid in list order wins, and its body resets the result
// to 0.
int _datagrid_border_at(Q_GUI_CTX *ctx, float x, float y) {
    int result = 0;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!(win->state & Q_GUI_WIN_OPEN) || !on_display(ctx, win)) continue;
        float ox, oy;
        content_origin(win, &ox, &oy);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
            if (wg->type != Q_GUI_TYPE_DATAGRID || !wg->data || !wg->visible) continue;
            if (!rect_contains(ox + wg->x, oy + wg->y, wg->w, wg->h, x, y)) continue;
            ALLEGRO_FONT *f = wg->font ? wg->font : ctx->default_font;
            // Height of the header row: the font's line height plus the padding, with 16 as line
            // height if there is no font. A line height of 14 and padding of 4 make the first 18
            // pixels of the grid count as header.
            float rh = (f ? (float)al_get_font_line_height(f) : 16) + ctx->style.item_height_pad;
            int border, column;
            if (y < oy + wg->y + rh) {
                _datagrid_column_at((const Q_GUI_DATAGRID_DATA *)wg->data, ox + wg->x + ctx->style.item_text_padding, x,
                                    &border, &column);
                result = border >= 0;
            } else {
                result = 0;
            }
        }
    }
    return result;
}

// Maps a pointer position to a scroll offset so that the thumb's centre sits under the pointer.
// With track 200, view 100 and content 400 the thumb is 50; a pointer 100 into the track gives
// (100 - 25) / 150 = 0.5 and an offset of 0.5 * 300 = 150. Positions beyond the ends clamp to 0 or
// content - view.
float _scroll_from_thumb(float pointer, float track_start, float track, float view, float content, float thumb_min) {
    float thumb = std::max(thumb_min, track * std::min(1.0f, content > 0 ? view / content : 1.0f));
    // Guards the division below: a thumb that fills the track, or content that fits the view,
    // leaves nothing to scroll.
    if (track - thumb <= 0 || content - view <= 0) return 0;
    float f = std::clamp((pointer - track_start - thumb / 2) / (track - thumb), 0.0f, 1.0f);
    return f * (content - view);
}

// Moves a scrollbar widget by wheel steps, where positive steps go towards the start. Without a
// step of its own it uses a twentieth of the range: content 1000 and view 200 give 800 / 20 = 40,
// so one step from 100 leads to 60. Returns 0 when there is nothing to scroll, which lets
// route_wheel look further; at either end it still returns 1 and calls back.
int _scrollbar_wheel(Q_GUI_CTX *, Q_GUI_WIDGET *wgt, int steps) {
    Q_GUI_SCROLLBAR_DATA *sb = (Q_GUI_SCROLLBAR_DATA *)wgt->data;
    double range = sb->content_size - sb->view_size;
    if (range <= 0) return 0;
    double step = sb->step > 0 ? sb->step : (range / 20 > 0 ? range / 20 : 1);
    sb->position = std::clamp(sb->position - step * steps, 0.0, range);
    if (sb->callback) sb->callback(wgt->id, sb->position, sb->user_data);
    return 1;
}

// Tells the application whether the last pointer position lies over an open window of the main
// display. Windows with a display of their own are skipped, since their coordinates belong to
// another surface.
int q_gui_wants_mouse(Q_GUI_CTX *ctx) {
    q_assert(ctx, return 0);
    float x = (float)ctx->mouse_x, y = (float)ctx->mouse_y;
    // Turns display pixels into canvas units, undoing offset and scale. The scale test also keeps
    // the division away from zero.
    if (ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->virtual_scale > 0) {
        x = (x - ctx->virtual_off_x) / ctx->virtual_scale;
        y = (y - ctx->virtual_off_y) / ctx->virtual_scale;
    }
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (win->native_display || !(win->state & Q_GUI_WIN_OPEN)) continue;
        if (window_contains(win, x, y)) return 1;
    }
    return 0;
}

// The point is looked up on the display that the last processed event set as current, because the
// search goes through on_display.
int q_gui_splitpane_at(Q_GUI_CTX *ctx, float x, float y) {
    if (!ctx) return -1;
    return _splitpane_divider_at(ctx, x, y);
}

namespace {

/* Geometry of a window's own scrollbars as drawing shows them. */
struct WinBars {
    // These flags say which bars are shown and must be tested before the rectangles are used: for
    // a scrolling window the track positions are filled in even for a bar that is not needed.
    bool v, h;
    // view_h and view_w are the visible content area after the bars have taken their share; top is
    // the y just below the title bar.
    float sb, view_h, view_w, top;
    float vx, vy, vw, vh;  // vertical track
    float hx, hy, hw, hh;  // horizontal track
};

// Computes the bars afresh from the current size and content. Callers such as continue_interaction
// read win->content_h and win->content_w right after this call and depend on the refresh it makes.
// A window without Q_GUI_WIN_SCROLLING gets no bars and its full area as view.
WinBars window_bars(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win) {
    WinBars b = {};
    b.sb = ctx->style.scrollbar_size;
    float lh = _window_titlebar(win);
    b.top = win->y + lh;
    float V = win->h - lh, W = win->w;
    b.view_h = V;
    b.view_w = W;
    if (!(win->flags & Q_GUI_WIN_SCROLLING)) return b;
    _window_content_extent(ctx, win);
    float CH = win->content_h, CW = win->content_w;
    bool noh = win->flags & Q_GUI_WIN_NO_HSCROLL;
    // The two bars depend on each other, as one takes space from the other's view. With W 300, V
    // 200, a bar size of 10 and content 295 by 250, the width fits at first; the height needs a
    // vertical bar, that leaves 290, and so the horizontal bar appears too. The view ends up as
    // 290 by 190.
    b.h = !noh && CW > W;
    b.v = CH > V || (b.h && CH > V - b.sb);
    if (!noh && !b.h && b.v && CW > W - b.sb) b.h = true;
    if (b.h && !b.v && CH > V - b.sb) b.v = true;
    bool grip = win->flags & Q_GUI_WIN_GRIP;
    b.vx = win->x + W - b.sb;
    b.vy = b.top;
    b.vw = b.sb;
    // Both tracks stop short of the corner when the other bar or the grip occupies it, so the
    // corner remains free for resizing.
    b.vh = V - ((b.h || grip) ? b.sb : 0);
    b.hx = win->x;
    b.hy = win->y + win->h - b.sb;
    b.hw = W - ((b.v || grip) ? b.sb : 0);
    b.hh = b.sb;
    if (b.h) b.view_h = V - b.sb;
    if (b.v) b.view_w = W - b.sb;
    return b;
}

// Searches from the end of the list, so the front widget wins. Hidden and disabled widgets let the
// pointer through to those behind, and a split pane counts only at its divider, which keeps the
// widgets inside its panes reachable.
Q_GUI_WIDGET *widget_at(Q_GUI_WINDOW *win, float x, float y) {
    float ox, oy;
    content_origin(win, &ox, &oy);
    for (LIST_NODE *m = win->widgets->end; m; m = m->prev) {
        Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
        if (!wg->visible || !wg->enabled || !rect_contains(ox + wg->x, oy + wg->y, wg->w, wg->h, x, y)) continue;
        if (wg->type == Q_GUI_TYPE_SPLITPANE && !_splitpane_divider_hit(wg, x, y, ox, oy)) continue;
        return wg;
    }
    return NULL;
}

// Tells route_windows which kinds gain the keyboard focus by a press. Focus has already been
// dropped by then, so for the other kinds it stays cleared unless their own press entry sets it. A
// hex view takes part just when it can be edited.
bool takes_focus_by_press(const Q_GUI_WIDGET *wg) {
    switch (wg->type) {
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
        case Q_GUI_TYPE_HEXVIEW:
            return wg->data && ((const Q_GUI_HEXVIEW_DATA *)wg->data)->editable;
        default:
            return false;
    }
}

// Clears the widget's flag and the context's id together so the two cannot disagree. The widget
// may have been removed since it was focused, hence the check on the lookup.
void drop_focus(Q_GUI_CTX *ctx) {
    if (ctx->focused_id < 0) return;
    Q_GUI_WIDGET *f = q_gui_get_widget(ctx, ctx->focused_id);
    if (f) f->state &= ~Q_GUI_STATE_FOCUSED;
    ctx->focused_id = -1;
}

// Records where pointer and display stood on the desktop when the move began. Desktop coordinates
// are needed because coordinates relative to the window shift as the window itself moves. If the
// cursor cannot be read, native_dragging stays 0 and move_native takes its relative path.
void native_drag_begin(Q_GUI_WINDOW *win) {
    if (!win->native_display || !(win->detach_flags & Q_GUI_DETACH_FRAMELESS)) return;
    win->native_dragging = 0;
    int mx, my, wx, wy;
    if (al_get_mouse_cursor_position(&mx, &my)) {
        al_get_window_position(win->native_display, &wx, &wy);
        win->native_drag_mouse_x = mx;
        win->native_drag_mouse_y = my;
        win->native_drag_win_x = wx;
        win->native_drag_win_y = wy;
        win->native_dragging = 1;
    }
}

// Keeps the offset between pointer and window corner: a press at 130 on a window at 100 stores 30,
// so the window follows the pointer without jumping to it.
void start_move(Q_GUI_WINDOW *win, float px, float py) {
    win->state |= Q_GUI_WIN_MOVING;
    win->drag_dx = px - win->x;
    win->drag_dy = py - win->y;
    native_drag_begin(win);
}

/* The release walk: every pressed widget of the display's windows. */
void release_pressed(Q_GUI_CTX *ctx, float px, float py) {
    // Remembers the first widget of each kind whose handler is to run after the walk. Callbacks
    // may remove widgets or windows, which would invalidate the list nodes in use here.
    Q_GUI_WIDGET *button = NULL, *check = NULL, *mdview = NULL;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!on_display(ctx, win)) continue;
        float ox, oy;
        content_origin(win, &ox, &oy);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
            if (!(wg->state & Q_GUI_STATE_PRESSED)) continue;
            // A button or checkbox acts only if the release falls inside it, so dragging off
            // before letting go cancels the click.
            bool inside = rect_contains(ox + wg->x, oy + wg->y, wg->w, wg->h, px, py);
            if (wg->type == Q_GUI_TYPE_BUTTON && inside) {
                Q_GUI_BUTTON_DATA *bd = (Q_GUI_BUTTON_DATA *)wg->data;
                // The new state is stored during the walk, ahead of the callback, so the callback
                // already sees the toggled value.
                if (bd->toggle) bd->toggled = !bd->toggled;
                if (!button && bd->callback) button = wg;
            } else if (wg->type == Q_GUI_TYPE_CHECKBOX && inside) {
                Q_GUI_CHECKBOX_DATA *cd = (Q_GUI_CHECKBOX_DATA *)wg->data;
                cd->checked = !cd->checked;
                if (!check && cd->callback) check = wg;
            } else if (wg->type == Q_GUI_TYPE_LABEL) {
                ((Q_GUI_LABEL_DATA *)wg->data)->selecting = 0;
            } else if (wg->type == Q_GUI_TYPE_SYNTAXVIEW) {
                ((Q_GUI_SYNTAXVIEW_DATA *)wg->data)->selecting = 0;
            } else if (wg->type == Q_GUI_TYPE_MARKDOWNVIEW) {
                if (!mdview) mdview = wg;
            } else if (wg->type == Q_GUI_TYPE_CUSTOM) {
                Q_GUI_CUSTOM_DATA *cd = (Q_GUI_CUSTOM_DATA *)wg->data;
                if (cd->mouse) {
                    // A custom widget gets the release even when the pointer has left it, so it
                    // can finish its own drag. The coordinates are relative to the widget and may
                    // then be negative or exceed its size.
                    Q_GUI_CUSTOM_EVENT ce = {2, 1, px - (ox + wg->x), py - (oy + wg->y), 0, _key_mods_mask(ctx)};
                    cd->mouse(wg->id, &ce, cd->mouse_user_data);
                }
            }
            // Cleared for releases inside and outside alike; a flag left behind would make
            // drag_pressed go on treating the widget as held.
            wg->state &= ~Q_GUI_STATE_PRESSED;
        }
    }
    if (button) {
        Q_GUI_BUTTON_DATA *bd = (Q_GUI_BUTTON_DATA *)button->data;
        bd->callback(button->id, bd->user_data);
    }
    if (check) {
        Q_GUI_CHECKBOX_DATA *cd = (Q_GUI_CHECKBOX_DATA *)check->data;
        cd->callback(check->id, cd->checked, cd->user_data);
    }
    if (mdview) _markdownview_release(ctx, mdview);
    _qgui_publish_primary_selection(ctx);
}

// Passes pointer motion to the pressed widgets whose kind has a pressed_drag entry. There is no
// test of the pointer against the widget's rectangle, so a slider or a text selection can follow
// the pointer past the edge.
void drag_pressed(Q_GUI_CTX *ctx, float px, float py) {
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!(win->state & Q_GUI_WIN_OPEN) || !on_display(ctx, win)) continue;
        float ox, oy;
        content_origin(win, &ox, &oy);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
            if ((wg->state & Q_GUI_STATE_PRESSED) && _gui_kind_ops[wg->type].pressed_drag)
                _gui_kind_ops[wg->type].pressed_drag(ctx, wg, px, py, ox, oy);
        }
    }
}

// Moves a frameless detached window. With desktop positions the result is start position plus
// pointer travel: pointer from 500 to 520 and window at 400 gives 420. Without them the remaining
// offset from the grab point is added to the display's present position.
void move_native(Q_GUI_WINDOW *win, float px, float py) {
    int nx, ny;
    int mx, my;
    if (win->native_dragging && al_get_mouse_cursor_position(&mx, &my)) {
        nx = mx - win->native_drag_mouse_x + win->native_drag_win_x;
        ny = my - win->native_drag_mouse_y + win->native_drag_win_y;
    } else {
        // Pointer coordinates are relative to the display here, so once the window has caught up
        // with the pointer the difference is 0 and nothing needs to move.
        int dx = (int)(px - win->drag_dx), dy = (int)(py - win->drag_dy);
        if (dx == 0 && dy == 0) return;
        int cx, cy;
        al_get_window_position(win->native_display, &cx, &cy);
        nx = cx + dx;
        ny = cy + dy;
    }
    // Skips the window system call when the target equals the last position set, which a move
    // event with unchanged coordinates would otherwise repeat.
    if (nx != win->native_pos_x || ny != win->native_pos_y) {
        al_set_window_position(win->native_display, nx, ny);
        win->native_pos_x = nx;
        win->native_pos_y = ny;
    }
}

/* Sub-step 8: a move, resize or thumb drag in progress. */
void continue_interaction(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, float px, float py) {
    // route_windows calls this for events other than the release, including the press that has
    // just begun the interaction. Without the button held there is nothing to continue.
    if (!ctx->mouse_down) return;
    bool native4 = win->native_display && (win->detach_flags & Q_GUI_DETACH_FRAMELESS);
    if ((win->state & Q_GUI_WIN_MOVING) && !(win->flags & Q_GUI_WIN_IMMOVABLE)) {
        if (native4)
            move_native(win, px, py);
        else {
            win->x = px - win->drag_dx;
            win->y = py - win->drag_dy;
        }
        ctx->dirty = 1;
    }
    if (win->state & Q_GUI_WIN_RESIZING) {
        // Adds the grab offset stored at the press, so the edge keeps its distance from the
        // pointer: a window 200 wide gripped at 195 stores 5, and a pointer at 250 makes it 255.
        // The size does not go below min_w and min_h.
        win->w = std::max(win->min_w, px - win->x + win->drag_dx);
        win->h = std::max(win->min_h, py - win->y + win->drag_dy);
        if (win->native_display) {
            // The size is rounded to whole pixels, 300.6 becoming 301, and compared with the
            // display so that it is resized only when the pixel size really changes.
            int w = (int)(win->w + 0.5f), h = (int)(win->h + 0.5f);
            if (w != (int)(al_get_display_width(win->native_display)) ||
                h != (int)(al_get_display_height(win->native_display))) {
                al_resize_display(win->native_display, w, h);
                win->native_w = (float)w;
                win->native_h = (float)h;
            }
        }
        ctx->dirty = 1;
    }
    if (win->state & (Q_GUI_WIN_VTHUMB_DRAG | Q_GUI_WIN_HTHUMB_DRAG)) {
        // The tracks are worked out again on each motion, since the content or the window size may
        // have changed since the drag began.
        WinBars b = window_bars(ctx, win);
        if (win->state & Q_GUI_WIN_VTHUMB_DRAG)
            win->scroll_y =
                _scroll_from_thumb(py, b.vy, b.vh, b.view_h, win->content_h, ctx->style.scrollbar_thumb_min);
        if (win->state & Q_GUI_WIN_HTHUMB_DRAG)
            win->scroll_x =
                _scroll_from_thumb(px, b.hx, b.hw, b.view_w, win->content_w, ctx->style.scrollbar_thumb_min);
        ctx->dirty = 1;
    }
}

/* Sub-step 9: the primary release. */
void end_interaction(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win, float px, float py) {
    // A title bar button acts on release, and only if the pointer is still on the button that was
    // pressed. The mark is cleared first, so sliding off cancels the action and no later release
    // repeats it.
    if (win->tb_pressed) {
        // Button and id are copied because the handlers below may remove the window, after which
        // win must not be read.
        int b = win->tb_pressed, id = win->id;
        win->tb_pressed = 0;
        float bx, by, bw, bh;
        if (q_gui_window_button_rect(ctx, id, b, &bx, &by, &bw, &bh) && rect_contains(bx, by, bw, bh, px, py)) {
            // 1 minimises, 2 maximises, anything else closes. A callback set for the button
            // replaces the built-in action rather than adding to it.
            if (b == 1) {
                if (win->on_minimize) {
                    win->on_minimize(id, win->on_minimize_data);
                } else {
                    win->state ^= Q_GUI_WIN_MINIMISED;
                    _native_apply_geometry(ctx, win);
                }
            } else if (b == 2) {
                if (win->on_maximize)
                    win->on_maximize(id, win->on_maximize_data);
                else
                    q_gui_maximize_window(ctx, id);
            } else {
                if (win->on_close)
                    win->on_close(id, win->on_close_data);
                else
                    q_gui_close_window(ctx, id);
                /* The callback may have removed the window. */
                win = q_gui_get_window(ctx, id);
                // A frameless detached window that ended up closed also has a display to hide,
                // which is requested through this mark. A callback that keeps the window open
                // leaves the display shown.
                if (win && win->native_display && (win->detach_flags & Q_GUI_DETACH_FRAMELESS) &&
                    !(win->state & Q_GUI_WIN_OPEN))
                    win->hide_request = 1;
            }
            if (!win) return;
        }
    }
    // Read before the bits are cleared below, because it decides whether the normalised geometry
    // has to be computed again.
    bool moved = win->state & (Q_GUI_WIN_MOVING | Q_GUI_WIN_RESIZING);
    if (win->state & Q_GUI_WIN_MOVING) {
        win->native_dragging = 0;
        // Reads back where the display really stands, as the window manager may have placed it
        // elsewhere than asked; move_native compares against these values.
        if (win->native_display && (win->detach_flags & Q_GUI_DETACH_FRAMELESS))
            al_get_window_position(win->native_display, &win->native_pos_x, &win->native_pos_y);
    }
    // Ends the four kinds of drag together, so the window is no longer preferred as the busy
    // target in route_windows.
    win->state &= ~(Q_GUI_WIN_MOVING | Q_GUI_WIN_RESIZING | Q_GUI_WIN_VTHUMB_DRAG | Q_GUI_WIN_HTHUMB_DRAG);
    if (moved && ctx->resize_mode == Q_GUI_RESIZE_ADAPTIVE) _window_compute_normalized(ctx, win);
}

/* Step 1 of routing: the display-wide scrollbars (view position). */
int route_global_bars(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev, bool press, bool release, float vx, float vy) {
    // Works in view coordinates, without the global scroll added, as the bars stay fixed on the
    // view. A return of 1 consumes the event. On a virtual canvas the extent is the canvas size,
    // otherwise the display size.
    bool canvas = ctx->virtual_w > 0 && ctx->virtual_h > 0;
    float W = canvas ? ctx->virtual_w : ctx->display_w, H = canvas ? ctx->virtual_h : ctx->display_h;
    float sb = ctx->style.global_scrollbar_size;
    // A bar drag in progress takes all events that reach this point until the release, so windows
    // under the pointer do not react to it.
    if (ctx->gvscroll_drag || ctx->ghscroll_drag) {
        if (release) {
            ctx->gvscroll_drag = ctx->ghscroll_drag = 0;
            return 1;
        }
        if ((ev->type == EV_AXES || ev->type == EV_DOWN) && ctx->mouse_down) {
            _update_global_content(ctx, ctx->cur_display);
            int nv = 0, nh = 0;
            _global_scrollbars_needed(ctx, W, H, &nv, &nh);
            float tmin = ctx->style.global_scrollbar_thumb_min;
            if (ctx->gvscroll_drag) {
                float track = H - (nh ? sb : 0), ch = ctx->global_content_h;
                float thumb = std::max(tmin, track * std::min(1.0f, ch > 0 ? track / ch : 1.0f));
                // Same mapping as _scroll_from_thumb with the track starting at 0 and serving as
                // the view size. With H 600, no horizontal bar and content 1200 the thumb is 300;
                // a pointer at 300 gives (300 - 150) / 300 = 0.5 and a scroll of 300.
                if (track - thumb > 0 && ch - track > 0)
                    ctx->global_scroll_y = std::clamp((vy - thumb / 2) / (track - thumb), 0.0f, 1.0f) * (ch - track);
            }
            if (ctx->ghscroll_drag) {
                float track = W - (nv ? sb : 0), cw = ctx->global_content_w;
                float thumb = std::max(tmin, track * std::min(1.0f, cw > 0 ? track / cw : 1.0f));
                if (track - thumb > 0 && cw - track > 0)
                    ctx->global_scroll_x = std::clamp((vx - thumb / 2) / (track - thumb), 0.0f, 1.0f) * (cw - track);
            }
            ctx->dirty = 1;
        }
        return 1;
    }
    // Starting a drag takes a fresh primary press on the main display with a usable size; detached
    // displays have no display-wide bars.
    if (!press || !(W > 0) || !(H > 0) || ctx->cur_display) return 0;
    _update_global_content(ctx, NULL);
    int nv = 0, nh = 0;
    _global_scrollbars_needed(ctx, W, H, &nv, &nh);
    // The strip ends before the corner when the horizontal bar is shown as well. The press merely
    // starts the drag; the scroll position follows with the next motion.
    if (nv && vx >= W - sb && vx <= W && vy >= 0 && vy <= (nh ? H - sb : H)) {
        ctx->gvscroll_drag = 1;
        return 1;
    }
    if (nh && vy >= H - sb && vy <= H && vx >= 0 && vx <= (nv ? W - sb : W)) {
        ctx->ghscroll_drag = 1;
        return 1;
    }
    return 0;
}

/* Step 5 of routing: the windows of the display. */
int route_windows(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev, bool press, bool release, bool secondary, float px,
                  float py) {
    // Clears the hover marks of the display's open windows before setting those of the present
    // event, so a mark does not outlive the pointer's visit. The widget holding the capture keeps
    // its bar highlights, as the pointer may leave it during the drag.
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!(win->state & Q_GUI_WIN_OPEN) || !on_display(ctx, win)) continue;
        win->tb_hovered = 0;
        win->state &= ~(Q_GUI_WIN_VTHUMB_HOVER | Q_GUI_WIN_HTHUMB_HOVER);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
            wg->state &= ~Q_GUI_STATE_HOVERED;
            if (wg->id != ctx->capture_id) wg->vscroll_hover = wg->hscroll_hover = 0;
            if (wg->type == Q_GUI_TYPE_LISTBOX) ((Q_GUI_LISTBOX_DATA *)wg->data)->hover = -1;
        }
    }
    const int busy = Q_GUI_WIN_MOVING | Q_GUI_WIN_RESIZING | Q_GUI_WIN_VTHUMB_DRAG | Q_GUI_WIN_HTHUMB_DRAG;
    Q_GUI_WINDOW *target = NULL;
    bool busy_target = false;
    // A window being moved, resized or scrolled by its thumb is chosen first, even if the pointer
    // has run ahead of it or crossed a window in front. Only then does the search below take the
    // front window under the pointer.
    for (LIST_NODE *n = ctx->windows->end; n && !target; n = n->prev) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if ((win->state & Q_GUI_WIN_OPEN) && on_display(ctx, win) && (win->state & busy)) {
            target = win;
            busy_target = true;
        }
    }
    for (LIST_NODE *n = ctx->windows->end; n && !target; n = n->prev) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if ((win->state & Q_GUI_WIN_OPEN) && on_display(ctx, win) && window_contains(win, px, py)) target = win;
    }
    // Nothing is under the pointer. A press still drops the focus, and widgets pressed earlier
    // still get their motion and release. The return of 0 tells the caller that no window took the
    // event.
    if (!target) {
        if (press) drop_focus(ctx);
        if (release) release_pressed(ctx, px, py);
        if (ev->type == EV_AXES && ctx->mouse_down) drag_pressed(ctx, px, py);
        return 0;
    }
    Q_GUI_WINDOW *win = target;
    int win_id = win->id;
    if (!busy_target) {
        // Raising and dropping the focus come before the widget's press, so a widget that takes
        // the focus below is not robbed of it again.
        if (press) {
            q_gui_raise_window(ctx, win->id);
            drop_focus(ctx);
        }
        // From here the parts are tried in a fixed order: scrollbars, grip, title bar, widgets.
        // The first that contains the pointer sets handled and keeps the event from those behind
        // it.
        WinBars b = window_bars(ctx, win);
        bool in_v = b.v && rect_contains(b.vx, b.vy, b.vw, b.vh, px, py);
        bool in_h = b.h && rect_contains(b.hx, b.hy, b.hw, b.hh, px, py);
        bool handled = false;
        if (in_v || in_h) {
            if (press) {
                // A press anywhere on the track puts the thumb under the pointer at once and
                // starts the drag; there is no paging by clicks beside the thumb.
                if (in_v) {
                    win->state |= Q_GUI_WIN_VTHUMB_DRAG | Q_GUI_WIN_VTHUMB_HOVER;
                    win->scroll_y =
                        _scroll_from_thumb(py, b.vy, b.vh, b.view_h, win->content_h, ctx->style.scrollbar_thumb_min);
                } else {
                    win->state |= Q_GUI_WIN_HTHUMB_DRAG | Q_GUI_WIN_HTHUMB_HOVER;
                    win->scroll_x =
                        _scroll_from_thumb(px, b.hx, b.hw, b.view_w, win->content_w, ctx->style.scrollbar_thumb_min);
                }
                ctx->dirty = 1;
            } else {
                win->state |= in_v ? Q_GUI_WIN_VTHUMB_HOVER : Q_GUI_WIN_HTHUMB_HOVER;
            }
            handled = true;
        }
        if (!handled && (win->flags & Q_GUI_WIN_GRIP) && !(win->state & (Q_GUI_WIN_MINIMISED | Q_GUI_WIN_MAXIMISED))) {
            // With a bar showing, the grip is the corner square that the bars leave free, so it
            // takes the bar's size; otherwise it uses its own size plus a margin of 2.
            float g = (b.v || b.h) ? b.sb : ctx->style.grip_size + 2;
            if (rect_contains(win->x + win->w - g, win->y + win->h - g, g, g, px, py)) {
                if (press) {
                    win->state |= Q_GUI_WIN_RESIZING;
                    win->drag_dx = win->w - (px - win->x);
                    win->drag_dy = win->h - (py - win->y);
                }
                handled = true;
            }
        }
        if (!handled && !(win->state & (Q_GUI_WIN_RESIZING | Q_GUI_WIN_VTHUMB_DRAG | Q_GUI_WIN_HTHUMB_DRAG))) {
            float lh = _window_titlebar(win);
            if (py >= win->y && py < win->y + lh) {
                int hit = 0;
                for (int bn = 3; bn >= 1 && !hit; bn--) {
                    float bx, by, bw, bh;
                    if (q_gui_window_button_rect(ctx, win->id, bn, &bx, &by, &bw, &bh) &&
                        rect_contains(bx, by, bw, bh, px, py))
                        hit = bn;
                }
                if (hit) {
                    win->tb_hovered = hit;
                    // The press just marks the button. The action follows in end_interaction once
                    // the release has confirmed it.
                    if (press) win->tb_pressed = hit;
                } else if (press && !(win->flags & Q_GUI_WIN_IMMOVABLE) && !(win->state & Q_GUI_WIN_MAXIMISED)) {
                    start_move(win, px, py);
                }
            } else if (!(win->state & Q_GUI_WIN_MINIMISED)) {
                Q_GUI_WIDGET *wg = widget_at(win, px, py);
                float ox, oy;
                content_origin(win, &ox, &oy);
                if (wg) {
                    const Q_GUI_KIND_OPS *ops = &_gui_kind_ops[wg->type];
                    if (ev->type == EV_AXES) {
                        // Hover marks are set on motion alone, one widget at a time, after the
                        // clearing pass above has removed the old ones.
                        wg->state |= Q_GUI_STATE_HOVERED;
                        if (wg->id != ctx->capture_id) {
                            wg->vscroll_hover =
                                wg->vscroll_w > 0 && wg->vscroll_h > 0 &&
                                rect_contains(wg->vscroll_x, wg->vscroll_y, wg->vscroll_w, wg->vscroll_h, px, py);
                            wg->hscroll_hover =
                                wg->hscroll_w > 0 && wg->hscroll_h > 0 &&
                                rect_contains(wg->hscroll_x, wg->hscroll_y, wg->hscroll_w, wg->hscroll_h, px, py);
                        }
                        /* A custom widget hears of motion only. */
                        if (ops->hover && (wg->type != Q_GUI_TYPE_CUSTOM || ev->mouse.dx || ev->mouse.dy))
                            ops->hover(ctx, wg, px, py, ox, oy);
                    } else if (press) {
                        // The id survives what the press handler may do to the widget; the pointer
                        // is looked up again through it afterwards.
                        int wg_id = wg->id;
                        wg->state |= Q_GUI_STATE_PRESSED | Q_GUI_STATE_HOVERED;
                        // Flag and id are set before the kind's press entry runs, so that entry
                        // already finds its widget focused.
                        if (takes_focus_by_press(wg)) {
                            wg->state |= Q_GUI_STATE_FOCUSED;
                            ctx->focused_id = wg->id;
                        }
                        if (ops->press) ops->press(ctx, wg, px, py, ox, oy);
                        /* A window without title bar moves by its picture-like
                         * widgets, and by a label whose press started no text
                         * selection. The press may have removed the widget. */
                        wg = q_gui_get_widget(ctx, wg_id);
                        bool label_selected =
                            wg && wg->type == Q_GUI_TYPE_LABEL && wg->data && ((Q_GUI_LABEL_DATA *)wg->data)->selecting;
                        int wg_type = wg ? wg->type : 0;
                        // The window is looked up again as well, since a press handler may have
                        // removed it along with the widget.
                        win = q_gui_get_window(ctx, win_id);
                        if (win && (win->flags & Q_GUI_WIN_NO_TITLEBAR) && !(win->flags & Q_GUI_WIN_IMMOVABLE) &&
                            !(win->state & (Q_GUI_WIN_MOVING | Q_GUI_WIN_MAXIMISED)) &&
                            (wg_type == Q_GUI_TYPE_IMAGE || wg_type == Q_GUI_TYPE_PROGRESSBAR ||
                             (wg_type == Q_GUI_TYPE_LABEL && !label_selected)))
                            start_move(win, px, py);
                    } else if (secondary) {
                        if (ops->secondary_press) ops->secondary_press(ctx, wg, px, py, ox, oy);
                    }
                } else if (press && (win->flags & Q_GUI_WIN_NO_TITLEBAR) && !(win->flags & Q_GUI_WIN_IMMOVABLE) &&
                           !(win->state & (Q_GUI_WIN_MOVING | Q_GUI_WIN_MAXIMISED))) {
                    // The pointer is on bare content of a window without title bar, which serves
                    // as the handle for moving it.
                    start_move(win, px, py);
                }
            }
        }
    }
    // Looked up once more because widget handlers ran above. If the window is gone, the release
    // and drag walks below still serve the other windows.
    win = q_gui_get_window(ctx, win_id);
    if (win) {
        if (release)
            end_interaction(ctx, win, px, py);
        else
            continue_interaction(ctx, win, px, py);
    }
    // Runs after end_interaction, so a title bar action comes before the callbacks of released
    // widgets.
    if (release) release_pressed(ctx, px, py);
    if (ev->type == EV_AXES && ctx->mouse_down) drag_pressed(ctx, px, py);
    return 1;
}

/* Step 6 of routing: the wheel. */
int route_wheel(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev, float px, float py) {
    // Offers a wheel step to an open popup, then to the front window's widgets, its linked
    // scrollbar, the window's own scroll and last the display-wide scroll. The first taker ends
    // the search.
    int dz = ev->mouse.dz;
    /* A horizontal step alone (X buttons 6 and 7) only reaches the widgets
     * that scroll sideways. */
    bool sideways = dz == 0;
    if (!sideways && _popup_wheel(ctx, dz)) return 1;
    for (LIST_NODE *n = ctx->windows->end; n; n = n->prev) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!(win->state & Q_GUI_WIN_OPEN) || (win->state & Q_GUI_WIN_MINIMISED) || !on_display(ctx, win)) continue;
        if (!rect_contains(win->x, win->y, win->w, win->h, px, py)) continue;
        float ox, oy;
        content_origin(win, &ox, &oy);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
            if (!wg->visible || !wg->enabled || !rect_contains(ox + wg->x, oy + wg->y, wg->w, wg->h, px, py)) continue;
            if (sideways && wg->type != Q_GUI_TYPE_LISTBOX && wg->type != Q_GUI_TYPE_SYNTAXVIEW) continue;
            // A handler returning 0 passes the step on to the next widget under the pointer; a
            // missing handler does the same.
            if (_gui_kind_ops[wg->type].wheel &&
                _gui_kind_ops[wg->type].wheel(ctx, wg, dz, ev->mouse.dw, px, py, ox, oy))
                return 1;
        }
        // A sideways step has no further taker: what follows scrolls by dz, which is 0 here.
        if (sideways) return 0;
        // A window can name a scrollbar widget that receives the wheel over its otherwise unused
        // area; a negative id means none. The type is checked because _scrollbar_wheel casts the
        // widget's data without looking.
        if (win->wheel_scrollbar >= 0) {
            Q_GUI_WIDGET *sb = q_gui_get_widget(ctx, win->wheel_scrollbar);
            if (sb && sb->type == Q_GUI_TYPE_SCROLLBAR && sb->visible && sb->enabled && _scrollbar_wheel(ctx, sb, dz))
                return 1;
        }
        if (win->flags & Q_GUI_WIN_SCROLLING) {
            // A positive step reduces the offset: dz 1 with a scroll_step of 40 takes 40 off
            // scroll_y and shows content nearer the top.
            win->scroll_y -= (float)dz * ctx->style.scroll_step;
            ctx->dirty = 1;
            return 1;
        }
        // Windows behind the front one are not tried; a step it did not use goes to the
        // display-wide scroll.
        break;
    }
    bool canvas = ctx->virtual_w > 0 && ctx->virtual_h > 0;
    float W = canvas ? ctx->virtual_w : ctx->display_w, H = canvas ? ctx->virtual_h : ctx->display_h;
    if (sideways || ctx->cur_display || !(W > 0) || !(H > 0)) return 0;
    _update_global_content(ctx, NULL);
    int nv = 0, nh = 0;
    _global_scrollbars_needed(ctx, W, H, &nv, &nh);
    if (!nv && !nh) return 0;
    ctx->global_scroll_y -= (float)dz * ctx->style.global_scroll_step;
    ctx->dirty = 1;
    return 1;
}

// Finds the window that owns a detached display, or NULL. Windows without a display hold NULL
// themselves, so d must not be NULL; callers test it first.
Q_GUI_WINDOW *window_of_display(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *d) {
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (win->native_display == d) return win;
    }
    return NULL;
}

// Handles close, drawing halt and resume, and resize for a window with its own display. Returns 1
// when done and -1 for the caller to carry on with the event.
int detached_display_event(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    Q_GUI_WINDOW *win = window_of_display(ctx, ctx->cur_display);
    if (!win) return -1;
    switch (ev->type) {
        case ALLEGRO_EVENT_DISPLAY_CLOSE: {
            // Saved ahead of the callback, which may remove the window; it is found again by this
            // id.
            int id = win->id;
            if (win->on_close) {
                win->on_close(id, win->on_close_data);
                win = q_gui_get_window(ctx, id);
                // A callback that leaves the window open does not prevent closing: the window is
                // closed here and its display marked for hiding.
                if (win && win->native_display && (win->state & Q_GUI_WIN_OPEN)) {
                    win->state &= ~Q_GUI_WIN_OPEN;
                    win->hide_request = 1;
                }
            } else {
                win->state &= ~Q_GUI_WIN_OPEN;
                win->hide_request = 1;
            }
            break;
        }
        case ALLEGRO_EVENT_DISPLAY_HALT_DRAWING:
            // The hidden mark is set before the halt is acknowledged and cleared only after the
            // resume has been, so it covers the whole time in which the display must not be drawn
            // to.
            win->native_hidden = 1;
            al_acknowledge_drawing_halt(win->native_display);
            break;
        case ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING:
            al_acknowledge_drawing_resume(win->native_display);
            win->native_hidden = 0;
            break;
        case ALLEGRO_EVENT_DISPLAY_RESIZE: {
            // Must precede the size queries, as Allegro takes over the new size of the display
            // with this acknowledgement.
            al_acknowledge_resize(win->native_display);
            float W = (float)al_get_display_width(win->native_display);
            float H = (float)al_get_display_height(win->native_display);
            // A minimised frameless window is only as tall as its title bar, so just the width is
            // taken over. Storing this height would lose the one needed for restoring.
            if ((win->state & Q_GUI_WIN_MINIMISED) && (win->detach_flags & Q_GUI_DETACH_FRAMELESS)) {
                if (W > 0) win->w = win->native_w = W;
            } else if (W > 0 && H > 0) {
                if ((win->detach_flags & Q_GUI_DETACH_REPLACE_WIDGETS) && win->w > 0 && win->h > 0 &&
                    win->widgets->item_count)
                    for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
                        Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
                        // Widgets are placed from their stored fractions rather than their present
                        // position, so repeated resizes do not pile up rounding: norm_x 0.25 at
                        // width 800 gives 200.
                        wg->x = wg->norm_x * W;
                        wg->y = wg->norm_y * H;
                        wg->w = wg->norm_w * W;
                        wg->h = wg->norm_h * H;
                    }
                win->w = win->native_w = W;
                win->h = win->native_h = H;
            }
            break;
        }
        default:
            return -1;
    }
    ctx->cur_display = NULL;
    return 1;
}

// Keeps the side-specific modifier bits in step with the keyboard. The table follows the order of
// Allegro's consecutive key codes from ALLEGRO_KEY_LSHIFT to ALLEGRO_KEY_ALTGR, and changing its
// order would mix up the keys.
void track_modifiers(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    static const int bits[6] = {Q_GUI_MOD_LSHIFT, Q_GUI_MOD_RSHIFT, Q_GUI_MOD_LCTRL,
                                Q_GUI_MOD_RCTRL,  Q_GUI_MOD_ALT,    Q_GUI_MOD_ALTGR};
    int code = ev->keyboard.keycode;
    if ((ev->type == EV_KEY_DOWN || ev->type == EV_KEY_UP) && code >= ALLEGRO_KEY_LSHIFT && code <= ALLEGRO_KEY_ALTGR) {
        int bit = bits[code - ALLEGRO_KEY_LSHIFT];
        if (ev->type == EV_KEY_DOWN)
            ctx->modifiers |= bit;
        else
            ctx->modifiers &= ~bit;
        return;
    }
    if (ev->type != EV_KEY_CHAR) return;
    // A char event carries the full modifier state, which corrects bits whose key down or up went
    // to another window.
    unsigned m = ev->keyboard.modifiers;
    if (m & ALLEGRO_KEYMOD_CTRL) {
        // The mask does not tell the side, so a known side is kept and left is assumed if neither
        // was recorded. The same holds for shift below.
        if (!(ctx->modifiers & (Q_GUI_MOD_LCTRL | Q_GUI_MOD_RCTRL))) ctx->modifiers |= Q_GUI_MOD_LCTRL;
    } else {
        ctx->modifiers &= ~(Q_GUI_MOD_LCTRL | Q_GUI_MOD_RCTRL);
    }
    if (m & ALLEGRO_KEYMOD_SHIFT) {
        if (!(ctx->modifiers & (Q_GUI_MOD_LSHIFT | Q_GUI_MOD_RSHIFT))) ctx->modifiers |= Q_GUI_MOD_LSHIFT;
    } else {
        ctx->modifiers &= ~(Q_GUI_MOD_LSHIFT | Q_GUI_MOD_RSHIFT);
    }
    if (m & ALLEGRO_KEYMOD_ALT)
        ctx->modifiers |= Q_GUI_MOD_ALT;
    else
        ctx->modifiers &= ~Q_GUI_MOD_ALT;
    if (m & ALLEGRO_KEYMOD_ALTGR)
        ctx->modifiers |= Q_GUI_MOD_ALTGR;
    else
        ctx->modifiers &= ~Q_GUI_MOD_ALTGR;
}

// Runs on motion with no button held and settles three things: whether to redraw, how long the
// pointer has rested for the tooltip, and the cursor shape.
void hover_update(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    float x = (float)ev->mouse.x, y = (float)ev->mouse.y;
    bool over = false;
    for (LIST_NODE *n = ctx->windows->start; n && !over; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        over = (win->state & Q_GUI_WIN_OPEN) && on_display(ctx, win) && window_contains(win, x, y);
    }
    if (over) {
        ctx->dirty = 1;
        // Redraws while the pointer is over a window, and once more after it leaves, so the last
        // highlight disappears. Motion over empty ground then costs no redraw unless the wheel
        // turns.
        ctx->pointer_in_window = 1;
    } else if (ctx->pointer_in_window || ev->mouse.dz || ev->mouse.dw) {
        ctx->dirty = 1;
        ctx->pointer_in_window = 0;
    }
    if (ctx->style.tooltip_delay <= 0) {
        ctx->tip_id = -1;
    } else {
        int w = over ? _tooltip_widget_at(ctx, x, y) : -1;
        // The rest begins again when the widget changes or the pointer strays more than 2 pixels
        // from where it came to rest. The position is stored only on a restart, so slow drift adds
        // up instead of passing unnoticed.
        if (fabsf(x - (float)ctx->tip_x) > 2 || fabsf(y - (float)ctx->tip_y) > 2 || w != ctx->tip_id) {
            double now = q_gui_clock();
            ctx->tip_id = w;
            ctx->tip_since = now;
            ctx->tip_x = ev->mouse.x;
            ctx->tip_y = ev->mouse.y;
            // No event arrives while the pointer rests, so redrawing is kept up until just past
            // the delay. With now 10 and a delay of 0.5 it lasts until 10.55, when the tooltip is
            // due.
            if (w >= 0) ctx->redraw_until = std::max(ctx->redraw_until, now + ctx->style.tooltip_delay + 0.05);
        }
    }
    int shape = 0;
    if (over) {
        int sp = _splitpane_divider_at(ctx, x, y);
        if (sp >= 0) {
            Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, sp);
            // A vertical split has a divider that moves up and down and gets the north cursor; the
            // other kind moves sideways and gets the east one.
            shape = wg && ((Q_GUI_SPLITPANE_DATA *)wg->data)->vertical ? ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_N
                                                                       : ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E;
        } else if (_datagrid_border_at(ctx, x, y)) {
            shape = ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E;
        }
    }
    if (shape) {
        ALLEGRO_DISPLAY *target = ctx->hover_display ? ctx->hover_display : ctx->display;
        // The system call is made only if a custom cursor or another shape was set before, not on
        // each motion along the divider.
        if ((ctx->cursor || shape != ctx->cursor_id) && target)
            al_set_system_mouse_cursor(target, (ALLEGRO_SYSTEM_MOUSE_CURSOR)shape);
        ctx->cursor = NULL;
        ctx->cursor_id = shape;
    } else {
        _apply_cursor(ctx);
    }
}

// Ends the capture on the primary release and clears the bar drags of the kinds that have them.
// The id is reset even if the widget has gone, since a stale one would keep diverting pointer
// events.
void end_capture(Q_GUI_CTX *ctx) {
    if (ctx->capture_id < 0) return;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, ctx->capture_id);
    if (wg) {
        wg->state &= ~Q_GUI_STATE_CAPTURED;
        if (wg->type == Q_GUI_TYPE_LISTBOX) ((Q_GUI_LISTBOX_DATA *)wg->data)->hscroll_drag = 0;
        if (wg->type == Q_GUI_TYPE_SYNTAXVIEW) ((Q_GUI_SYNTAXVIEW_DATA *)wg->data)->hscroll_drag = 0;
        if (wg->type == Q_GUI_TYPE_DATAGRID) {
            Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wg->data;
            gd->hscroll_drag = 0;
            // Reports changed columns just when a column drag was in progress, and after col_drag
            // is reset, so the callback sees the grid at rest.
            if (gd->col_drag >= 0) {
                gd->col_drag = -1;
                if (gd->on_columns_changed) gd->on_columns_changed(wg->id, gd->user_data);
            }
        }
    }
    ctx->capture_id = -1;
}

// Registers the press and acts on a double click. dclick_id was reset to -1 at the start of the
// event, so a negative value after registering means this press did not complete one.
void double_click(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    int w = q_gui_hovered_widget(ctx);
    double now = q_gui_clock();
    _gui_register_press(ctx, w, now, ev->mouse.x, ev->mouse.y);
    if (ctx->dclick_id < 0) return;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, ctx->dclick_id);
    if (wg && wg->type == Q_GUI_TYPE_MARKDOWNVIEW) _markdownview_double_click(ctx, wg);
    if (wg && wg->type == Q_GUI_TYPE_SLIDER) {
        Q_GUI_SLIDER_DATA *sd = (Q_GUI_SLIDER_DATA *)wg->data;
        if (sd->has_reset) {
            double v = sd->reset_value;
            // Snaps the reset value to the slider's grid: with min 0, step 5 and a reset value of
            // 12 the result is round(2.4) * 5 = 10. The clamp orders its bounds first, so a slider
            // whose min exceeds its max works too.
            if (sd->step > 0) v = sd->min + sd->step * round((v - sd->min) / sd->step);
            sd->value = std::clamp(v, std::min(sd->min, sd->max), std::max(sd->min, sd->max));
            // Without this the button still held would let drag_pressed pull the slider off the
            // reset value with the next motion.
            wg->state &= ~Q_GUI_STATE_PRESSED;
            if (sd->callback) sd->callback(wg->id, sd->value, sd->user_data);
        }
    }
}

}  // namespace

// Entry point for the application's events; nonzero means the interface used the event. It settles
// the display first, then handles display and keyboard events, and takes pointer events through
// capture, bars, suggestions, popups and windows in that order.
int q_gui_process_event(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    q_assert(ctx, return 0);
    q_assert(ev, return 0);
    // A double click is valid for the event that caused it, so the id of the previous one is
    // dropped here.
    ctx->dclick_id = -1;
    /* Which display the event belongs to. */
    ctx->cur_display = NULL;
    ALLEGRO_DISPLAY *d = NULL;
    unsigned type = ev->type;
    // The range tests depend on Allegro's numbering. They choose the union member that holds the
    // display, since reading another member would give a meaningless pointer.
    if (type >= EV_KEY_DOWN && type <= EV_KEY_UP)
        d = ev->keyboard.display;
    else if (type >= EV_AXES && type <= ALLEGRO_EVENT_MOUSE_WARPED)
        d = ev->mouse.display;
    else if (type >= ALLEGRO_EVENT_TOUCH_BEGIN && type <= ALLEGRO_EVENT_TOUCH_CANCEL)
        d = ev->touch.display;
    else if (type >= ALLEGRO_EVENT_DISPLAY_EXPOSE && type <= ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING)
        d = ev->display.source;
    if (d && d != ctx->display) {
        // A display that belongs to no window leaves cur_display NULL, and its event is treated
        // like one of the main display, though hover_display still records it.
        if (window_of_display(ctx, d)) ctx->cur_display = d;
        ctx->hover_display = d;
    } else if (d) {
        ctx->hover_display = d;
    }
    switch (type) {
        case EV_KEY_DOWN:
        case EV_KEY_CHAR:
        case EV_KEY_UP:
        case EV_DOWN:
        case EV_UP:
        case ALLEGRO_EVENT_MOUSE_WARPED:
        case ALLEGRO_EVENT_DISPLAY_EXPOSE:
        case ALLEGRO_EVENT_DISPLAY_RESIZE:
        case ALLEGRO_EVENT_DISPLAY_CLOSE:
        case ALLEGRO_EVENT_DISPLAY_SWITCH_IN:
        case ALLEGRO_EVENT_DISPLAY_SWITCH_OUT:
        case ALLEGRO_EVENT_DISPLAY_HALT_DRAWING:
        case ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING:
            // Plain pointer motion is absent from this list because hover_update decides about it,
            // which avoids a redraw for motion over empty ground.
            ctx->dirty = 1;
            break;
        default:
            break;
    }
    if (ctx->cur_display && (type == ALLEGRO_EVENT_DISPLAY_CLOSE || type == ALLEGRO_EVENT_DISPLAY_HALT_DRAWING ||
                             type == ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING || type == ALLEGRO_EVENT_DISPLAY_RESIZE)) {
        int r = detached_display_event(ctx, ev);
        if (r >= 0) return r;
    }
    if (type == ALLEGRO_EVENT_DISPLAY_SWITCH_OUT) {
        // The releases of held keys and buttons may go to another application after the focus is
        // lost. Forgetting them here keeps modifiers and drags from sticking.
        ctx->modifiers = 0;
        ctx->dirty = 1;
        ctx->mouse_down = ctx->mouse_down_prev = 0;
        for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
            Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
            if (!on_display(ctx, win)) continue;
            win->state &= ~(Q_GUI_WIN_MOVING | Q_GUI_WIN_RESIZING | Q_GUI_WIN_VTHUMB_DRAG | Q_GUI_WIN_HTHUMB_DRAG |
                            Q_GUI_WIN_VTHUMB_HOVER | Q_GUI_WIN_HTHUMB_HOVER);
            win->native_dragging = 0;
            win->tb_hovered = 0;
        }
        ctx->gvscroll_drag = ctx->ghscroll_drag = 0;
        ctx->cur_display = NULL;
        return 0;
    }
    if (type == EV_KEY_DOWN || type == EV_KEY_CHAR || type == EV_KEY_UP) {
        track_modifiers(ctx, ev);
        // A key release updates the modifiers but is never reported as used.
        if (type == EV_KEY_UP) return 0;
        return _gui_key_event(ctx, ev) ? 1 : 0;
    }
    if (type != EV_AXES && type != EV_DOWN && type != EV_UP) return 0;

    if (type == EV_AXES) {
        ctx->mouse_x = ev->mouse.x;
        ctx->mouse_y = ev->mouse.y;
        // While the button is held the hover work is skipped: the tooltip is cancelled, and the
        // cursor shape stays as it was when the drag began.
        if (ctx->mouse_down) {
            ctx->dirty = 1;
            ctx->tip_id = -1;
        } else {
            hover_update(ctx, ev);
        }
    } else {
        ctx->tip_id = -1;
        unsigned b = ev->mouse.button;
        if (b == 1 || b == 2) {
            ctx->mouse_x = ev->mouse.x;
            ctx->mouse_y = ev->mouse.y;
        }
        if (b == 1) {
            // The previous state is kept to recognise changes: press and release below require
            // that the button really went from up to down or back.
            ctx->mouse_down_prev = ctx->mouse_down;
            ctx->mouse_down = type == EV_DOWN;
            // Ended before routing, so the release goes through the normal path and reaches the
            // pressed widgets.
            if (type == EV_UP) end_capture(ctx);
        }
    }
    // The capturing widget receives motion wherever the pointer is, and nothing else sees the
    // event. An id whose widget has gone still consumes it until the release clears the capture.
    if (ctx->capture_id >= 0 && ctx->mouse_down && (type == EV_AXES || type == EV_DOWN)) {
        Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, ctx->capture_id);
        if (wg) {
            wg->state |= Q_GUI_STATE_CAPTURED;
            float ox = 0, oy = 0;
            _widget_window_origin(ctx, wg->id, &ox, &oy);
            if (_gui_kind_ops[wg->type].captured_drag)
                _gui_kind_ops[wg->type].captured_drag(ctx, wg, (float)ev->mouse.x, (float)ev->mouse.y, ox, oy);
        }
        return 1;
    }
    /* Positions: the view (display-wide bars) and the content. */
    float vx = (float)ctx->mouse_x, vy = (float)ctx->mouse_y, px = vx, py = vy;
    if (!ctx->cur_display) {
        if (ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->virtual_scale > 0) {
            vx = (vx - ctx->virtual_off_x) / ctx->virtual_scale;
            vy = (vy - ctx->virtual_off_y) / ctx->virtual_scale;
        }
        px = vx + ctx->global_scroll_x;
        py = vy + ctx->global_scroll_y;
    }
    bool press = type == EV_DOWN && ev->mouse.button == 1 && !ctx->mouse_down_prev;
    bool release = type == EV_UP && ev->mouse.button == 1 && ctx->mouse_down_prev;
    bool secondary = type == EV_DOWN && ev->mouse.button == 2;
    if (type == EV_DOWN && ev->mouse.button == 3) {
        Q_GUI_WIDGET *f = ctx->focused_id >= 0 ? q_gui_get_widget(ctx, ctx->focused_id) : NULL;
        ALLEGRO_DISPLAY *disp = ctx->hover_display ? ctx->hover_display : ctx->display;
        if (f && disp && f->type == Q_GUI_TYPE_TEXTAREA && (f->state & Q_GUI_STATE_FOCUSED)) {
            /* The primary selection holds nothing on this platform; the
             * paste stays for a backend that offers one. */
            char *text = _qgui_clip_get(disp, 1);
            if (text) {
                _textarea_insert(ctx, f, text);
                // Wiped before it is freed, as the pasted text may be confidential; the length is
                // still readable because the insertion is done and the terminator intact.
                OPENSSL_cleanse(text, strlen(text));
                al_free(text);
            }
        }
    }
    // The order follows what is drawn on top: a stage that returns nonzero hides the event from
    // those after it, so a click in an open popup does not reach the window beneath.
    int result = route_global_bars(ctx, ev, press, release, vx, vy);
    if (!result) result = _route_suggestions(ctx, ev, press, px, py);
    if (!result) result = _route_popups(ctx, ev, press, px, py);
    if (!result) {
        result = route_windows(ctx, ev, press, release, secondary, px, py);
        // Allegro reports the wheel as an axes event, so one event can carry motion and wheel
        // together; both are routed, and either counts as use.
        if (type == EV_AXES && (ev->mouse.dz != 0 || ev->mouse.dw != 0))
            result = route_wheel(ctx, ev, px, py) || result;
    }
    // Runs after routing and regardless of its result, so the press has already taken effect when
    // the double click is judged.
    if (type == EV_DOWN && ev->mouse.button == 1) double_click(ctx, ev);
    return result;
}

// Returns 0 for no tooltip, 1 while the rest is still too short and 2 once it is due. With a delay
// of 0.5, a pointer at rest for 0.3 seconds gives 1 and for 0.6 gives 2.
int _tooltip_due(Q_GUI_CTX *ctx) {
    if (!ctx || ctx->style.tooltip_delay <= 0 || ctx->tip_id < 0) return 0;
    Q_GUI_WINDOW *home = _widget_window_origin(ctx, ctx->tip_id, NULL, NULL);
    if (home) {
        // The last match is the front window under the pointer. If that is not the widget's own
        // window, the widget is covered there and its tooltip is withheld.
        Q_GUI_WINDOW *top = NULL;
        for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
            Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
            if ((win->state & Q_GUI_WIN_OPEN) && on_display(ctx, win) &&
                window_contains(win, (float)ctx->mouse_x, (float)ctx->mouse_y))
                top = win;
        }
        if (top != home) return 0;
    }
    return q_gui_clock() - ctx->tip_since >= ctx->style.tooltip_delay ? 2 : 1;
}
