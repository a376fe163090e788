/* Display geometry: display size, virtual canvas, adaptive resize policies,
 * window placement, shape mode, DPI scale and display-wide scrolling. */
#include <math.h>

#include <algorithm>

#include "q_clipboard.h"
#include "q_gui_internal.h"

// Stores the size first, because q_gui_update_transform reads it back from ctx. In adaptive mode a
// positive size re-places the windows from their stored fractions; otherwise, when a virtual
// canvas is set, its scale and offsets are worked out again. A zero size is stored too, but moves
// no window.
void q_gui_set_display_size(Q_GUI_CTX *ctx, float w, float h) {
    q_assert(ctx, return );
    ctx->display_w = w;
    ctx->display_h = h;
    ctx->display_size_set = 1;
    if (ctx->resize_mode == Q_GUI_RESIZE_ADAPTIVE && w > 0 && h > 0)
        _apply_resize_policies(ctx, w, h);
    else if (ctx->virtual_w > 0 && ctx->virtual_h > 0)
        q_gui_update_transform(ctx);
    ctx->dirty = 1;
}

void q_gui_set_display(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display) {
    q_assert(ctx, return );
    ctx->display = display;
    _q_clipboard_use_display(display);
}

// Two positive values set the canvas and two non-positive ones switch it off. A mixed pair such as
// 800 and 0 is logged and the former canvas stays in force.
void q_gui_set_virtual_size(Q_GUI_CTX *ctx, float w, float h) {
    q_assert(ctx, return );
    if (w > 0 && h > 0) {
        ctx->virtual_w = w;
        ctx->virtual_h = h;
    } else if (w <= 0 && h <= 0) {
        ctx->virtual_w = 0;
        ctx->virtual_h = 0;
    } else {
        q_log(LOG_ERR,
              "q_gui_set_virtual_size: both dimensions must be > 0 (got w=%.1f, h=%.1f); virtual canvas not changed",
              (double)w, (double)h);
        return;
    }
    // Has to follow the change of size, since q_gui_screen_to_virtual uses the stored scale and
    // offsets and does not compute them itself.
    q_gui_update_transform(ctx);
    ctx->dirty = 1;
}

// Fits the canvas into the display with one scale for both axes and centres it. An 800x600 canvas
// on a 1920x1080 display gives min(2.4, 1.8) = 1.8, so it is 1440 wide with 240 free on the left
// and on the right, and off_y is 0.
void q_gui_update_transform(Q_GUI_CTX *ctx) {
    q_assert(ctx, return );
    if (ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->display_w > 0 && ctx->display_h > 0) {
        float scale = std::min(ctx->display_w / ctx->virtual_w, ctx->display_h / ctx->virtual_h);
        // Keeps the scale above zero, as q_gui_screen_to_virtual divides by it.
        if (scale < 0.01f) scale = 0.01f;
        ctx->virtual_scale = scale;
        ctx->virtual_off_x = (ctx->display_w - ctx->virtual_w * scale) / 2;
        ctx->virtual_off_y = (ctx->display_h - ctx->virtual_h * scale) / 2;
    } else {
        ctx->virtual_scale = 1;
        ctx->virtual_off_x = 0;
        ctx->virtual_off_y = 0;
    }
}

// Undoes the transform: with scale 1.8 and off_x 240, screen x 1140 becomes 500. Points beside the
// canvas come out negative or beyond its size, and are not clamped. Either output pointer may be
// NULL.
void q_gui_screen_to_virtual(Q_GUI_CTX *ctx, float sx, float sy, float *vx, float *vy) {
    q_assert(ctx, return );
    float x = sx, y = sy;
    if (ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->virtual_scale > 0) {
        x = (sx - ctx->virtual_off_x) / ctx->virtual_scale;
        y = (sy - ctx->virtual_off_y) / ctx->virtual_scale;
    }
    if (vx) *vx = x;
    if (vy) *vy = y;
}

// Entering adaptive mode drops the virtual canvas and takes the present layout as the reference
// for later resizes. Other modes are just recorded: canvas and windows stay as they are.
void q_gui_set_resize_mode(Q_GUI_CTX *ctx, int mode) {
    q_assert(ctx, return );
    ctx->resize_mode = mode;
    if (mode != Q_GUI_RESIZE_ADAPTIVE) return;
    ctx->virtual_w = ctx->virtual_h = 0;
    ctx->virtual_scale = 1;
    ctx->virtual_off_x = ctx->virtual_off_y = 0;
    // The reference size must be in place before the loop, which divides each window's rectangle
    // by it.
    ctx->ref_display_w = ctx->display_w;
    ctx->ref_display_h = ctx->display_h;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next)
        _window_compute_normalized(ctx, (Q_GUI_WINDOW *)n->item_ptr);
    ctx->dirty = 1;
}

int q_gui_get_resize_mode(Q_GUI_CTX *ctx) {
    q_assert(ctx, return 0);
    return ctx->resize_mode;
}

void q_gui_window_set_resize_policy(Q_GUI_CTX *ctx, int id, int policy) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    // The fractions are refreshed at once because widget fractions are computed just for the scale
    // policy; a window switched to it would otherwise be resized from old ones.
    win->resize_policy = policy;
    _window_compute_normalized(ctx, win);
}

int q_gui_window_get_resize_policy(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    return win ? win->resize_policy : 0;
}

void q_gui_window_update_normalized(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    // Makes the current display size the reference, so that the window's present rectangle becomes
    // the starting point of the next adaptive resize.
    ctx->ref_display_w = ctx->display_w;
    ctx->ref_display_h = ctx->display_h;
    _window_compute_normalized(ctx, win);
}

// Records the rectangle as fractions of the reference display, or of the current one while no
// reference is set. With x 200 and w 400 on a width of 800 it stores 0.25 and 0.5, which
// _apply_resize_policies turns into 400 and 800 on a width of 1600.
void _window_compute_normalized(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win) {
    float dw = ctx->ref_display_w > 0 ? ctx->ref_display_w : ctx->display_w;
    float dh = ctx->ref_display_h > 0 ? ctx->ref_display_h : ctx->display_h;
    // Written as a negated test so that NaN is refused along with zero; the old fractions then
    // stay.
    if (!(dw > 0) || !(dh > 0)) return;
    win->norm_x = win->x / dw;
    win->norm_w = win->w / dw;
    win->norm_y = win->y / dh;
    win->norm_h = win->h / dh;
    if (win->resize_policy == Q_GUI_POLICY_SCALE) _window_widgets_normalize(win);
}

// Works from the stored fractions and not from the present rectangle, so repeated resizes do not
// add up rounding errors. Windows with a native display of their own are passed over, and a policy
// other than the two tested leaves the window alone.
void _apply_resize_policies(Q_GUI_CTX *ctx, float W, float H) {
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (win->native_display) continue;
        if (win->resize_policy == Q_GUI_POLICY_KEEP_POSITION) {
            win->x = win->norm_x * W;
            win->y = win->norm_y * H;
        } else if (win->resize_policy == Q_GUI_POLICY_SCALE) {
            win->x = win->norm_x * W;
            win->y = win->norm_y * H;
            win->w = win->norm_w * W;
            win->h = win->norm_h * H;
            // Comes before the widget loop so that the widgets fill the size after the minimum is
            // applied. The fractions are not changed: norm_w 0.5 with min_w 200 gives 200 on a
            // width of 300, and 400 again on 800.
            if (!(win->flags & Q_GUI_WIN_NO_TITLEBAR)) {
                if (win->w < win->min_w) win->w = win->min_w;
                if (win->h < win->min_h) win->h = win->min_h;
            }
            for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
                Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
                wg->x = wg->norm_x * win->w;
                wg->y = wg->norm_y * win->h;
                wg->w = wg->norm_w * win->w;
                wg->h = wg->norm_h * win->h;
            }
        }
    }
    ctx->dirty = 1;
}

// Applies the policies for the given size without storing it as the display size.
void q_gui_apply_adaptive_resize(Q_GUI_CTX *ctx, float w, float h) {
    q_assert(ctx, return );
    q_assert(w > 0 && h > 0, return );
    _apply_resize_policies(ctx, w, h);
}

// Decides for x and y separately whether widgets scale with the window or keep their pixels. A
// widget at x 50 in a window 200 wide has fraction 0.25; widened to 400 it moves to 100 from
// fractions, or stays at 50 and its fraction becomes 0.125.
void q_gui_window_set_rect_axes(Q_GUI_CTX *ctx, int id, float x, float y, float w, float h, int x_from_fractions,
                                int y_from_fractions) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    win->x = x;
    win->y = y;
    win->w = std::max(1.0f, w);
    win->h = std::max(1.0f, h);
    for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
        Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)m->item_ptr;
        if (x_from_fractions) {
            wg->x = wg->norm_x * win->w;
            wg->w = wg->norm_w * win->w;
        } else if (win->w > 0) {
            wg->norm_x = wg->x / win->w;
            wg->norm_w = wg->w / win->w;
        }
        if (y_from_fractions) {
            wg->y = wg->norm_y * win->h;
            wg->h = wg->norm_h * win->h;
        } else if (win->h > 0) {
            wg->norm_y = wg->y / win->h;
            wg->norm_h = wg->h / win->h;
        }
    }
    // The window's own fractions follow too, or the next adaptive resize would bring back the old
    // rectangle.
    if (ctx->display_w > 0 && ctx->display_h > 0) {
        win->norm_x = win->x / ctx->display_w;
        win->norm_y = win->y / ctx->display_h;
        win->norm_w = win->w / ctx->display_w;
        win->norm_h = win->h / ctx->display_h;
    }
    ctx->dirty = 1;
}

void q_gui_window_set_rect(Q_GUI_CTX *ctx, int id, float x, float y, float w, float h) {
    q_gui_window_set_rect_axes(ctx, id, x, y, w, h, 1, 1);
}

void q_gui_set_shape_mode(Q_GUI_CTX *ctx, int mode) {
    q_assert(ctx, return );
    ctx->style.shape_mode = mode == 1 ? 1 : 0;
    ctx->dirty = 1;
}

int q_gui_get_shape_mode(Q_GUI_CTX *ctx) {
    q_assert(ctx, return 1);
    return ctx->style.shape_mode;
}

void q_gui_set_dpi_scale(Q_GUI_CTX *ctx, float scale) {
    q_assert(ctx, return );
    if (!(scale >= 0.25f)) scale = 0.25f; /* NaN too */
    if (scale > 8) scale = 8;
    ctx->dpi_scale = scale;
}

float q_gui_get_dpi_scale(Q_GUI_CTX *ctx) {
    q_assert(ctx, return 1);
    return ctx->dpi_scale;
}

// Takes the larger ratio of back buffer pixels to display units: 1600x1200 over 800x600 gives 2. A
// ratio below 0.5 is taken as unusable and gives 1, not the nearest limit.
float _dpi_scale_from_sizes(float dw, float dh, float bw, float bh) {
    if (!(dw > 0) || !(dh > 0)) return 1;
    float scale = std::max(bw / dw, bh / dh);
    if (scale < 0.5f) return 1;
    if (scale > 8) return 8;
    return scale;
}

float q_gui_detect_dpi_scale(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display) {
    q_assert(ctx, return 1);
    q_assert(display, return 1);
    ALLEGRO_BITMAP *back = al_get_backbuffer(display);
    float scale = 1;
    if (back)
        scale = _dpi_scale_from_sizes((float)al_get_display_width(display), (float)al_get_display_height(display),
                                      (float)al_get_bitmap_width(back), (float)al_get_bitmap_height(back));
    ctx->dpi_scale = scale;
    return scale;
}

// Finds the right and bottom edges of the open windows on one display. Both start at 0, so no
// window gives 0, and parts left of or above the origin do not count.
void _update_global_content(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display) {
    float r = 0, b = 0;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        const Q_GUI_WINDOW *win = (const Q_GUI_WINDOW *)n->item_ptr;
        if (!(win->state & Q_GUI_WIN_OPEN) || win->native_display != display) continue;
        r = std::max(r, win->x + win->w);
        b = std::max(b, win->y + win->h);
    }
    ctx->global_content_w = r;
    ctx->global_content_h = b;
}

// Each bar takes room from the other axis. With a view of 800x600, bars of 16 and content of
// 790x700, the height needs a vertical bar; that leaves 784, so 790 needs a horizontal one too.
// The half unit keeps rounding from raising a bar.
void _global_scrollbars_needed(Q_GUI_CTX *ctx, float vw, float vh, int *need_v, int *need_h) {
    int v = 0, h = 0;
    if (vw > 0 && vh > 0) {
        float s = ctx->style.global_scrollbar_size;
        v = ctx->global_content_h > vh + 0.5f;
        h = (v && ctx->global_content_w > vw - s + 0.5f) || ctx->global_content_w > vw + 0.5f;
        // Second look at the height, now that the horizontal bar has taken its strip from the
        // view.
        if (h && ctx->global_content_h > vh - s + 0.5f) v = 1;
    }
    if (need_v) *need_v = v;
    if (need_h) *need_h = h;
}

// Measures the content, decides on the bars, then clamps the scroll, in that order, as each step
// uses the one before. Sizes are in canvas units when a virtual canvas is set.
void _global_scroll_update(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display) {
    bool canvas = ctx->virtual_w > 0 && ctx->virtual_h > 0;
    float vw = canvas ? ctx->virtual_w : ctx->display_w;
    float vh = canvas ? ctx->virtual_h : ctx->display_h;
    float s = ctx->style.global_scrollbar_size;
    _update_global_content(ctx, display);
    int need_v = 0, need_h = 0;
    _global_scrollbars_needed(ctx, vw, vh, &need_v, &need_h);
    if (need_v) {
        // The view shrinks by the other bar: content 700 high in a view of 600 with a bar of 16
        // can scroll by 700 - 584 = 116.
        float view_h = need_h ? vh - s : vh;
        ctx->global_scroll_y = std::clamp(ctx->global_scroll_y, 0.0f, std::max(0.0f, ctx->global_content_h - view_h));
    } else {
        // Without a bar the user could not scroll back, so the offset returns to 0.
        ctx->global_scroll_y = 0;
    }
    float view_w = need_v ? vw - s : vw;
    if (need_h)
        ctx->global_scroll_x = std::clamp(ctx->global_scroll_x, 0.0f, std::max(0.0f, ctx->global_content_w - view_w));
    else
        ctx->global_scroll_x = 0;
}
