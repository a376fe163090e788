/* Windows: creation with pending layouts, look-up, z order, open, close,
 * minimise, maximise, title-bar buttons, callbacks and autofit. */
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "q_gui_internal.h"

// Resolves an id through _find_window_node and gives back the window held by that node. An unknown
// id yields NULL, which is why the setters and getters below turn into no-ops or return a neutral
// value for a stale id. The pointer is borrowed: the window stays owned by ctx->windows.
Q_GUI_WINDOW *q_gui_get_window(Q_GUI_CTX *ctx, int id) {
    LIST_NODE *node = _find_window_node(ctx, id);
    return node ? (Q_GUI_WINDOW *)node->item_ptr : NULL;
}

// Returns the list node rather than the window because raise and lower need the node itself to
// move it. The walk is linear; ids come from a growing counter in q_gui_add_window, so the first
// match is the only one.
LIST_NODE *_find_window_node(Q_GUI_CTX *ctx, int id) {
    q_assert(ctx, return NULL);
    q_assert(ctx->windows, return NULL);
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next)
        if (((Q_GUI_WINDOW *)n->item_ptr)->id == id) return n;
    return NULL;
}

float _window_titlebar(const Q_GUI_WINDOW *win) {
    return (win->flags & Q_GUI_WIN_NO_TITLEBAR) ? 0.0f : win->titlebar_h;
}

// Item destructor handed to list_push, also called directly when that push fails. It accepts a
// NULL pointer and a window whose widget list is missing.
void _free_window(void *ptr) {
    Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)ptr;
    if (!win) return;
    if (win->widgets) list_destroy(&win->widgets);
    free(win);
}

// Maps a z mode to its layer, 0 at the back and 4 at the front. The window list is kept in
// ascending rank, so its start is the backmost window and its end the frontmost. A value without a
// case lands in the middle layer, 2.
int _zorder_rank(int z_mode) {
    switch (z_mode) {
        case Q_GUI_ZORDER_ALWAYS_BEHIND:
            return 0;
        case Q_GUI_ZORDER_FIXED:
            return 1;
        case Q_GUI_ZORDER_ALWAYS_ON_TOP:
            return 3;
        case Q_GUI_ZORDER_POPUP:
            return 4;
        default:
            return 2;
    }
}

// Strict ordering for the sort: z_value counts only between two fixed windows (rank 1). Equal
// windows give false in both directions, which is what keeps the sort stable.
static bool ranks_before(const Q_GUI_WINDOW *a, const Q_GUI_WINDOW *b) {
    int ra = _zorder_rank(a->z_order), rb = _zorder_rank(b->z_order);
    if (ra != rb) return ra < rb;
    return ra == 1 && a->z_value < b->z_value;
}

/* Takes every node off the list (no allocation, each keeps the window
 * destructor), optionally moves one to the back or the front, sorts stably by
 * rank and links them back. On allocation failure the list stays as it was. */
static void resort_windows(Q_GUI_CTX *ctx, LIST_NODE *move, bool to_end) {
    LIST *list = ctx->windows;
    size_t n = list->item_count;
    if (n == 0) return;
    LIST_NODE **nodes = NULL;
    q_calloc(nodes, LIST_NODE *, n);
    if (!nodes) return;
    size_t count = 0;
    // The node being moved is unlinked too but not stored, so with a move the array ends up with n
    // - 1 entries and one spare slot for it.
    for (LIST_NODE *node; count < n && (node = list_node_shift(list)) != NULL;) {
        if (node == move) continue;
        nodes[count++] = node;
    }
    if (move) {
        if (to_end) {
            nodes[count++] = move;
        } else {
            // Shifts everything up by one to open slot 0; this fits because the moved node was
            // left out while collecting.
            memmove(nodes + 1, nodes, count * sizeof(nodes[0]));
            nodes[0] = move;
            count++;
        }
    }
    /* Stable insertion sort: windows of one rank keep their order, so a raise
     * is a move to the end followed by this sort. */
    for (size_t k = 1; k < count; k++) {
        LIST_NODE *cur = nodes[k];
        size_t j = k;
        // Only a strictly lower rank moves past a neighbour. With ranks A=2, P=4 and a raised B=2
        // at the end, B passes P, stops at A, and the result is A, B, P: in front of its peers but
        // still under the popup.
        while (j > 0 && ranks_before((Q_GUI_WINDOW *)cur->item_ptr, (Q_GUI_WINDOW *)nodes[j - 1]->item_ptr)) {
            nodes[j] = nodes[j - 1];
            j--;
        }
        nodes[j] = cur;
    }
    for (size_t k = 0; k < count; k++)
        list_node_push(list, nodes[k]);
    free(nodes);
}

void _sort_windows_by_zorder(Q_GUI_CTX *ctx) { resort_windows(ctx, NULL, true); }

// Gives a new window the stored geometry whose title matches. Every matching entry is marked
// consumed and the last one wins, so a second window created later with the same title does not
// pick up the same entry again. Untitled windows are never matched.
static void apply_pending_layout(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win) {
    if (!ctx->pending_layout || ctx->pending_layout_count <= 0 || !win->title[0]) return;
    Q_GUI_PENDING_GEOM *use = NULL;
    for (int i = 0; i < ctx->pending_layout_count; i++) {
        Q_GUI_PENDING_GEOM *p = &ctx->pending_layout[i];
        if (p->consumed || strncmp(p->title, win->title, 128) != 0) continue;
        p->consumed = 1;
        use = p;
    }
    if (!use) return;
    win->x = use->x;
    win->y = use->y;
    // A position outside the display falls back to the edge instead of being clamped to the
    // nearest spot: with display_w 800, a stored x of 900 becomes 0. A display size of 0 skips the
    // check.
    if (ctx->display_w > 0 && (win->x < 0 || win->x > ctx->display_w)) win->x = 0;
    if (ctx->display_h > 0 && (win->y < 0 || win->y > ctx->display_h)) win->y = 0;
    // The stored size is taken only when both sides are positive; otherwise the size given at
    // creation remains.
    if (use->w > 0 && use->h > 0) {
        win->w = use->w;
        win->h = use->h;
        if (ctx->display_w > 0 && win->w > ctx->display_w) win->w = ctx->display_w;
        if (ctx->display_h > 0 && win->h > ctx->display_h) win->h = ctx->display_h;
    }
    // Only the minimised and maximised bits come from the layout. The open bit set by
    // q_gui_add_window is left alone.
    win->state = (win->state & ~(Q_GUI_WIN_MINIMISED | Q_GUI_WIN_MAXIMISED)) |
                 (use->state & (Q_GUI_WIN_MINIMISED | Q_GUI_WIN_MAXIMISED));
}

// Builds the window completely, pending layout included, before it enters the list, so a failure
// never leaves a half-made window behind. Returns the new id, or -1 on failure. The id counter
// advances even when a later step fails, so ids may have gaps.
int q_gui_add_window(Q_GUI_CTX *ctx, const char *title, float x, float y, float w, float h) {
    q_assert(ctx, return -1);
    q_assert(ctx->windows, return -1);
    Q_GUI_WINDOW *win = NULL;
    q_calloc(win, Q_GUI_WINDOW, 1);
    if (!win) return -1;
    win->id = ctx->next_window_id++;
    _gui_copy_text(win->title, sizeof(win->title), title);
    win->x = x;
    win->y = y;
    win->w = w;
    win->h = h;
    // -1 means that no scrollbar is bound to the wheel; q_gui_window_set_wheel_scrollbar folds all
    // negative ids into the same value.
    win->wheel_scrollbar = -1;
    win->titlebar_h = ctx->style.titlebar_h;
    win->state = Q_GUI_WIN_OPEN;
    win->widgets = new_generic_list(0);
    if (!win->widgets) {
        q_log(LOG_ERR, "q_gui_add_window: failed to allocate widget list");
        free(win);
        return -1;
    }
    win->theme = ctx->theme;
    win->tb_btn_theme = ctx->tb_btn_theme;
    win->tb_close_theme = ctx->tb_close_theme;
    win->min_w = ctx->style.min_win_w;
    win->min_h = ctx->style.min_win_h;
    win->autofit_anchor_x = x;
    win->autofit_anchor_y = y;
    win->saved_x = x;
    win->saved_y = y;
    win->saved_w = w;
    win->saved_h = h;
    win->native_pos_x = win->native_pos_y = INT_MIN;
    apply_pending_layout(ctx, win);
    // The list owns the window only once the push succeeds, so the failure path has to free it
    // here.
    if (!list_push(ctx->windows, win, _free_window)) {
        q_log(LOG_ERR, "q_gui_add_window: failed to append window %d", win->id);
        _free_window(win);
        return -1;
    }
    // Runs after the pending layout so that the normalised values describe the geometry actually
    // in use.
    if (ctx->resize_mode == Q_GUI_RESIZE_ADAPTIVE) _window_compute_normalized(ctx, win);
    // The push appends the window at the front of everything; the sort then slides it back behind
    // windows of a higher rank.
    _sort_windows_by_zorder(ctx);
    ctx->dirty = 1;
    return win->id;
}

int q_gui_add_window_default_size(Q_GUI_CTX *ctx, const char *title, float x, float y) {
    q_assert(ctx, return -1);
    return q_gui_add_window(ctx, title, x, y, ctx->style.min_win_w, ctx->style.min_win_h);
}

// Walks from the end because the list runs from back to front; the first window that is open and
// not minimised is the topmost. Returns -1 when there is none.
int q_gui_get_topmost_open_window(Q_GUI_CTX *ctx) {
    q_assert(ctx, return -1);
    for (LIST_NODE *n = ctx->windows->end; n; n = n->prev) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if ((win->state & Q_GUI_WIN_OPEN) && !(win->state & Q_GUI_WIN_MINIMISED)) return win->id;
    }
    return -1;
}

void q_gui_open_window(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    win->state |= Q_GUI_WIN_OPEN;
    // A window that already has a native display just withdraws its hide request. One marked
    // native but without a display is detached again with its remembered flags, provided an event
    // queue exists.
    if (win->native_display)
        win->hide_request = 0;
    else if (win->native && ctx->event_queue)
        q_gui_window_detach(ctx, id, win->detach_flags);
    ctx->dirty = 1;
}

// Closing only clears the open bit: the window keeps its place in the list, its widgets and its
// id, so q_gui_open_window can show it again.
void q_gui_close_window(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    win->state &= ~Q_GUI_WIN_OPEN;
    // Focus is dropped when the focused widget lives in this window, so that a closed window does
    // not keep it.
    if (ctx->focused_id >= 0 && _widget_window(ctx, ctx->focused_id) == win) q_gui_set_focus(ctx, -1);
    if (win->native_display) win->hide_request = 1;
    ctx->dirty = 1;
}

void q_gui_toggle_window(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    win->state ^= Q_GUI_WIN_OPEN;
    ctx->dirty = 1;
}

int q_gui_window_is_open(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    return win && (win->state & Q_GUI_WIN_OPEN) ? 1 : 0;
}

// This is a toggle: a second call brings the window back. Use q_gui_restore_window where the
// result must not depend on the current state.
void q_gui_minimize_window(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    win->state ^= Q_GUI_WIN_MINIMISED;
    _native_apply_geometry(ctx, win);
    ctx->dirty = 1;
}

void q_gui_restore_window(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    win->state &= ~Q_GUI_WIN_MINIMISED;
    _native_apply_geometry(ctx, win);
    ctx->dirty = 1;
}

int q_gui_window_is_minimised(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    return win && (win->state & Q_GUI_WIN_MINIMISED) ? 1 : 0;
}

int q_gui_window_is_maximised(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    return win && (win->state & Q_GUI_WIN_MAXIMISED) ? 1 : 0;
}

/* Maximising a window drawn inside the main display (or a framed native one,
 * whose rectangle covers its own display). */
void _maximize_in_display(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win) {
    // Also a toggle: a maximised window returns to the rectangle saved when it was maximised.
    if (win->state & Q_GUI_WIN_MAXIMISED) {
        win->x = win->restore_x;
        win->y = win->restore_y;
        win->w = win->restore_w;
        win->h = win->restore_h;
        win->state &= ~Q_GUI_WIN_MAXIMISED;
    } else {
        // The rectangle must be saved before the lines below overwrite it, as nothing else here
        // remembers it.
        win->restore_x = win->x;
        win->restore_y = win->y;
        win->restore_w = win->w;
        win->restore_h = win->h;
        win->x = 0;
        win->y = 0;
        // A positive virtual size takes precedence over the display size, per axis: virtual_w 1280
        // on a 1920 wide display gives a width of 1280.
        win->w = ctx->virtual_w > 0 ? ctx->virtual_w : ctx->display_w;
        win->h = ctx->virtual_h > 0 ? ctx->virtual_h : ctx->display_h;
        win->state &= ~Q_GUI_WIN_MINIMISED;
        win->state |= Q_GUI_WIN_MAXIMISED;
    }
    if (ctx->resize_mode == Q_GUI_RESIZE_ADAPTIVE) _window_compute_normalized(ctx, win);
}

// An unknown mode is logged and handled as normal rather than rejected, so the call still takes
// effect. The z_value is stored for each mode but influences the order only among fixed windows.
void q_gui_window_set_zorder(Q_GUI_CTX *ctx, int id, int z_mode, int z_value) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    if (z_mode < 0 || z_mode > Q_GUI_ZORDER_POPUP) {
        q_log(LOG_ERR,
              "q_gui_window_set_zorder: unknown z_mode %d for window %d (expected Q_GUI_ZORDER_NORMAL, "
              "Q_GUI_ZORDER_ALWAYS_ON_TOP, Q_GUI_ZORDER_ALWAYS_BEHIND, Q_GUI_ZORDER_FIXED, or Q_GUI_ZORDER_POPUP), "
              "falling back to Q_GUI_ZORDER_NORMAL",
              z_mode, id);
        z_mode = Q_GUI_ZORDER_NORMAL;
    }
    win->z_order = z_mode;
    win->z_value = z_value;
    _sort_windows_by_zorder(ctx);
    ctx->dirty = 1;
}

int q_gui_window_get_zorder(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    return win ? win->z_order : 0;
}

int q_gui_window_get_zvalue(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    return win ? win->z_value : 0;
}

// Moves the node to the end and lets the sort settle it, which makes it the front window of its
// own rank. Windows of the other modes are left where they are.
void q_gui_raise_window(Q_GUI_CTX *ctx, int id) {
    LIST_NODE *node = _find_window_node(ctx, id);
    if (!node) return;
    Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)node->item_ptr;
    if (win->z_order != Q_GUI_ZORDER_NORMAL && win->z_order != Q_GUI_ZORDER_POPUP) return;
    resort_windows(ctx, node, true);
    ctx->dirty = 1;
}

// The mirror image of raising: the node goes to the start, and windows of lower rank then sort in
// behind it. With L=2 lowered before B=0 and N=2, the result is B, L, N.
void q_gui_lower_window(Q_GUI_CTX *ctx, int id) {
    LIST_NODE *node = _find_window_node(ctx, id);
    if (!node) return;
    Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)node->item_ptr;
    if (win->z_order != Q_GUI_ZORDER_NORMAL) return;
    resort_windows(ctx, node, false);
    ctx->dirty = 1;
}

// Replaces the whole flag set; to change one bit, combine it with q_gui_window_get_flags first.
void q_gui_window_set_flags(Q_GUI_CTX *ctx, int id, int flags) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    win->flags = flags;
    // The offsets must be cleared because _widget_window_origin subtracts them whatever the flags
    // say; leftovers would keep the widgets shifted.
    if (!(flags & Q_GUI_WIN_SCROLLING)) win->scroll_x = win->scroll_y = 0;
    ctx->dirty = 1;
}

int q_gui_window_get_flags(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    return win ? win->flags : 0;
}

// The caption is kept apart from the title, which remains the key for pending layouts. An empty
// caption makes the native window show the title again.
void q_gui_window_set_caption(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    _gui_copy_text(win->caption, sizeof(win->caption), text);
    if (win->native_display) al_set_window_title(win->native_display, win->caption[0] ? win->caption : win->title);
}

void q_gui_window_set_wheel_scrollbar(Q_GUI_CTX *ctx, int id, int scrollbar_id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (win) win->wheel_scrollbar = scrollbar_id < 0 ? -1 : scrollbar_id;
}

void q_gui_window_set_tb_btn_theme(Q_GUI_CTX *ctx, int id, const Q_GUI_THEME *theme) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win || !theme) return;
    // The theme is copied by value, so the caller's structure need not outlive the call.
    win->tb_btn_theme = *theme;
    ctx->dirty = 1;
}

void q_gui_window_set_tb_close_theme(Q_GUI_CTX *ctx, int id, const Q_GUI_THEME *theme) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win || !theme) return;
    win->tb_close_theme = *theme;
    ctx->dirty = 1;
}

// Buttons are numbered 1 minimise, 2 maximise, 3 close, as in q_gui_window_button_rect. Only the
// pointers are stored and _free_window does not destroy the bitmaps, so they stay the caller's and
// must live as long as they are set here.
void q_gui_window_set_tb_button_bitmaps(Q_GUI_CTX *ctx, int id, int button, ALLEGRO_BITMAP *normal,
                                        ALLEGRO_BITMAP *hover, ALLEGRO_BITMAP *active) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win || button < 1 || button > 3) return;
    win->tb_bitmaps[button - 1][0] = normal;
    win->tb_bitmaps[button - 1][1] = hover;
    win->tb_bitmaps[button - 1][2] = active;
    ctx->dirty = 1;
}

// Computes a title-bar button's square in the same coordinates as win->x and win->y. Returns FALSE
// and leaves the outputs untouched when the button number is invalid, the button is not enabled or
// there is no title bar. Each output pointer may be NULL.
int q_gui_window_button_rect(Q_GUI_CTX *ctx, int id, int button, float *x, float *y, float *w, float *h) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win || button < 1 || button > 3 || (win->flags & Q_GUI_WIN_NO_TITLEBAR)) return FALSE;
    static const int bits[3] = {Q_GUI_WIN_BTN_MINIMISE, Q_GUI_WIN_BTN_MAXIMISE, Q_GUI_WIN_BTN_CLOSE};
    if (!(win->flags & bits[button - 1])) return FALSE;
    // Without a configured size the button is the title bar less 4, so a bar of 24 gives a button
    // of 20, centred with 2 above and below.
    float s = ctx->style.tb_btn_size > 0 ? ctx->style.tb_btn_size : win->titlebar_h - 4;
    int right = 0;
    // Counts the enabled buttons to the right of this one; disabled ones leave no gap.
    for (int b = button + 1; b <= 3; b++)
        if (win->flags & bits[b - 1]) right++;
    // Positions run leftwards from the right edge. For x 100, w 300, margin 4, spacing 2 and size
    // 20, close sits at 376; minimise with both others enabled sits at 376 - 2 * 22 = 332.
    if (x) *x = win->x + win->w - ctx->style.tb_btn_right_margin - s - right * (ctx->style.tb_btn_spacing + s);
    if (y) *y = win->y + (win->titlebar_h - s) / 2;
    if (w) *w = s;
    if (h) *h = s;
    return TRUE;
}

// Compares labels exactly, case included, and returns the widget id of the first match in list
// order, or -1.
int q_gui_window_find_button(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win || !text) return -1;
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)n->item_ptr;
        if (wg->type == Q_GUI_TYPE_BUTTON && strcmp(((Q_GUI_BUTTON_DATA *)wg->data)->label, text) == 0) return wg->id;
    }
    return -1;
}

// Generates one setter per callback. The token paste relies on each callback field having a
// companion named with the suffix _data; that pointer is stored as given.
#define SET_WINDOW_CALLBACK(fn, field)                                      \
    void fn(Q_GUI_CTX *ctx, int id, Q_GUI_WINDOW_CB callback, void *data) { \
        Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);                      \
        if (!win) return;                                                   \
        win->field = callback;                                              \
        win->field##_data = data;                                           \
    }
SET_WINDOW_CALLBACK(q_gui_window_set_close_callback, on_close)
SET_WINDOW_CALLBACK(q_gui_window_set_minimize_callback, on_minimize)
SET_WINDOW_CALLBACK(q_gui_window_set_maximize_callback, on_maximize)
SET_WINDOW_CALLBACK(q_gui_window_set_content_draw_callback, on_content_draw)

/* Right and bottom edge over the widgets (only visible ones when asked). */
static void widget_extent(const Q_GUI_WINDOW *win, bool visible_only, float *r, float *b) {
    *r = 0;
    *b = 0;
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        const Q_GUI_WIDGET *wg = (const Q_GUI_WIDGET *)n->item_ptr;
        // A window without counted widgets keeps the extent 0, 0, and the callers then fall back
        // to the minimum size.
        if (visible_only && !wg->visible) continue;
        *r = std::max(*r, wg->x + wg->w);
        *b = std::max(*b, wg->y + wg->h);
    }
}

void q_gui_window_set_autofit(Q_GUI_CTX *ctx, int id, int flags, float border) {
    q_assert(ctx, return );
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) {
        q_log(LOG_ERR, "q_gui_window_set_autofit: window %d not found", id);
        return;
    }
    win->autofit_flags = flags;
    win->autofit_border = border;
    // The anchor is the position at this moment, so place the window before calling. Centring
    // works from the anchor and not from x, which keeps repeated fits from drifting.
    win->autofit_anchor_x = win->x;
    win->autofit_anchor_y = win->y;
    ctx->dirty = 1;
}

// Resizes the window around its visible widgets; does nothing until autofit flags are set. Without
// centre or keep flags the top left corner stays put and the window grows right and down.
void q_gui_window_apply_autofit(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win || !win->autofit_flags) return;
    float r, b;
    widget_extent(win, true, &r, &b);
    float m = 2 * win->autofit_border, t = _window_titlebar(win);
    int f = win->autofit_flags;
    if (f & Q_GUI_AUTOFIT_W) {
        // With border 10 and widgets reaching 280 the width is 300. Centred on anchor 400, x
        // becomes 250; keeping the right edge of a window at x 500, w 200, x becomes 400 and the
        // edge stays at 700. The old width is needed for that, so w is assigned last.
        float nw = std::max(win->min_w, m + r);
        if (f & Q_GUI_AUTOFIT_CENTER)
            win->x = win->autofit_anchor_x - nw / 2;
        else if (f & Q_GUI_AUTOFIT_KEEP_RIGHT)
            win->x -= nw - win->w;
        win->w = nw;
    }
    if (f & Q_GUI_AUTOFIT_H) {
        // The title bar is added because widget coordinates start below it.
        float nh = std::max(win->min_h, m + b + t);
        if (f & Q_GUI_AUTOFIT_CENTER)
            win->y = win->autofit_anchor_y - nh / 2;
        else if (f & Q_GUI_AUTOFIT_KEEP_BOTTOM)
            win->y -= nh - win->h;
        win->h = nh;
    }
    win->content_h = b;
    win->content_w = r;
}

void q_gui_window_fit_widgets(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    float r, b;
    // Hidden widgets count here, unlike in autofit, so showing one later does not need a larger
    // window.
    widget_extent(win, false, &r, &b);
    win->w = std::max(win->min_w, r + 20);
    win->h = std::max(win->min_h, b + 20 + _window_titlebar(win));
    ctx->dirty = 1;
}

// Measures the visible content and stores it without resizing the window. An empty window gets 0,
// 0.
void _window_content_extent(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win) {
    float r = 0, b = 0;
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        const Q_GUI_WIDGET *wg = (const Q_GUI_WIDGET *)n->item_ptr;
        if (!wg->visible) continue;
        r = std::max(r, wg->x + wg->w);
        b = std::max(b, wg->y + wg->h);
        // In a scrolling window a label's text may be wider than its box and has to be reachable:
        // a label at x 10, w 50 with text 200 wide extends the content to 218 rather than 60.
        if ((win->flags & Q_GUI_WIN_SCROLLING) && wg->type == Q_GUI_TYPE_LABEL && wg->data) {
            const Q_GUI_LABEL_DATA *ld = (const Q_GUI_LABEL_DATA *)wg->data;
            ALLEGRO_FONT *font = wg->font ? wg->font : ctx->default_font;
            /* A label of several lines is as wide as its widest line. */
            if (ld->text[0] && ld->align != 3 && font) r = std::max(r, wg->x + _text_widest_line(font, ld->text) + 8);
        }
    }
    win->content_w = r;
    win->content_h = b;
}

// Searches every window, closed ones included, which q_gui_close_window relies on: it has already
// cleared the open bit when it asks.
Q_GUI_WINDOW *_widget_window(Q_GUI_CTX *ctx, int id) {
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        for (LIST_NODE *m = win->widgets->start; m; m = m->next)
            if (((Q_GUI_WIDGET *)m->item_ptr)->id == id) return win;
    }
    return NULL;
}

// Finds the widget among open windows only and reports where its window's content origin lies. For
// a widget that is unknown or in a closed window it returns NULL with both offsets at 0.
Q_GUI_WINDOW *_widget_window_origin(Q_GUI_CTX *ctx, int id, float *ox, float *oy) {
    if (ox) *ox = 0;
    if (oy) *oy = 0;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (!(win->state & Q_GUI_WIN_OPEN)) continue;
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            if (((Q_GUI_WIDGET *)m->item_ptr)->id != id) continue;
            if (ox) *ox = win->x - win->scroll_x;
            // Scrolling moves the origin up: y 100, title bar 24 and scroll_y 30 give 94.
            if (oy) *oy = win->y + _window_titlebar(win) - win->scroll_y;
            return win;
        }
    }
    return NULL;
}
