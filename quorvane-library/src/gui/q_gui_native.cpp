/* Detached windows: a toolkit window moved into an Allegro display of its
 * own, registered on the context's event queue, and back. On X11 the window
 * manager decides about maximised states; without one (Xvfb, bare X
 * servers) asking Allegro to maximise never returns, so X is asked first. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "q_gui_internal.h"

// Moves a toolkit window between being drawn inside the context's display and owning a display of
// its own. Detaching saves the window's flags and geometry, then rewrites the record to sit at 0,0
// with the new display's size; attaching closes that display and puts the saved values back. The
// native_display pointer separates the two modes, and the geometry, maximise and lookup routines
// branch on it. The event queue must be set before the first detach, because the new display's
// event source is registered there. Maximising asks the window manager where it can and otherwise
// covers the monitor by hand.
static int wm_override = -1;

// Forces the probe's answer: 0 means no, a positive value is stored as 1, and a negative value
// goes back to asking X.
void _wm_supports_maximize_override(int answer) { wm_override = answer < 0 ? -1 : (answer ? 1 : 0); }

/* The window named by a WINDOW property of w, 0 when absent. */
static Window window_property(Display *dpy, Window w, Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = NULL;
    Window result = 0;
    // Reads at most one item. Xlib returns format 32 data as an array of unsigned long, even where
    // long is 64 bits, hence the cast. A missing property or one of another type leaves the result
    // at 0.
    if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data)
        result = (Window)((unsigned long *)data)[0];
    // The buffer belongs to the caller whatever the checks above decided, so a reply that was
    // rejected is freed too.
    if (data) XFree(data);
    return result;
}

// Returning is enough to carry on; Xlib's default error handler would end the process.
static int ignore_x_errors(Display *, XErrorEvent *) { return 0; }

// Uses a connection of its own, so no Allegro display is needed, and asks again on each call
// unless an override is set. Answers 1 only if a manager identifies itself and lists both the
// vertical and the horizontal maximised state.
int _wm_supports_maximize(void) {
    if (wm_override >= 0) return wm_override;
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) return 0;
    /* A stale check window left by a manager that exited raises BadWindow. */
    int (*old_handler)(Display *, XErrorEvent *) = XSetErrorHandler(ignore_x_errors);
    int ok = 0;
    Window root = DefaultRootWindow(dpy);
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    Window wm = window_property(dpy, root, check);
    // The check window must name itself through the same property. A leftover id on the root
    // window fails here, whether that window is gone or its id now belongs to something else.
    if (wm && window_property(dpy, wm, check) == wm) {
        Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", False);
        Atom vert = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False);
        Atom horz = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = NULL;
        // The length counts 32-bit units, so up to 4096 atoms are fetched in one request.
        if (XGetWindowProperty(dpy, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &after, &data) ==
                Success &&
            type == XA_ATOM && format == 32 && data) {
            int has_v = 0, has_h = 0;
            for (unsigned long i = 0; i < count; i++) {
                Atom a = (Atom)((unsigned long *)data)[i];
                has_v |= a == vert;
                has_h |= a == horz;
            }
            ok = has_v && has_h;
        }
        if (data) XFree(data);
    }
    // Waits until errors from the requests above have been delivered while the ignoring handler is
    // still installed. The handler is process-wide, so the previous one has to go back before
    // returning.
    XSync(dpy, False);
    XSetErrorHandler(old_handler);
    XCloseDisplay(dpy);
    return ok;
}

/* Asks for the maximised flag only where a manager will answer. */
static bool set_maximized_flag(ALLEGRO_DISPLAY *d, bool on) {
    // False tells q_gui_maximize_window to size the display itself; it stands for a missing
    // manager as well as for a refusal by Allegro.
    if (!_wm_supports_maximize()) return false;
    return al_set_display_flag(d, ALLEGRO_MAXIMIZED, on);
}

// Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
static int round_px(float v) { return (int)lroundf(v); }

// Pushes the size in the window record out to a frameless display. Attached windows and windows
// with a system frame are left alone.
void _native_apply_geometry(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win) {
    (void)ctx;
    if (!win->native_display || !(win->detach_flags & Q_GUI_DETACH_FRAMELESS)) return;
    ALLEGRO_DISPLAY *d = win->native_display;
    bool resizable = (al_get_display_flags(d) & ALLEGRO_RESIZABLE) != 0;
    bool minimised = (win->state & Q_GUI_WIN_MINIMISED) != 0;
    int w = round_px(win->w), h;
    if (minimised) {
        // Minimised, a frameless window shrinks to its title bar, or to a strip one pixel high if
        // it has none.
        h = (win->flags & Q_GUI_WIN_NO_TITLEBAR) ? 1 : round_px(win->titlebar_h);
        if (h < 1) h = 1;
        // The minimum height has to drop before the resize below, or the old minimum could stop
        // the shrink. With a title bar of 20 and min_h of 100, the minimum becomes 20 first and
        // the display is then resized to 20. A maximum of 0 means no limit.
        if (resizable) {
            al_set_window_constraints(d, round_px(win->min_w), h, 0, 0);
            al_apply_window_constraints(d, true);
        }
    } else {
        h = round_px(win->h);
    }
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    if (al_get_display_width(d) != w || al_get_display_height(d) != h) al_resize_display(d, w, h);
    // The full minimum comes back only after the display has grown, the reverse of the order used
    // for shrinking.
    if (!minimised && resizable) {
        al_set_window_constraints(d, round_px(win->min_w), round_px(win->min_h), 0, 0);
        al_apply_window_constraints(d, true);
    }
}

// Works as a toggle: a window already marked maximised is restored. Windows without a frameless
// display of their own are handed to _maximize_in_display, and an unknown id is ignored.
void q_gui_maximize_window(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) return;
    ctx->dirty = 1;
    if (!win->native_display || !(win->detach_flags & Q_GUI_DETACH_FRAMELESS)) {
        _maximize_in_display(ctx, win);
        return;
    }
    ALLEGRO_DISPLAY *d = win->native_display;
    if (win->state & Q_GUI_WIN_MAXIMISED) {
        if (!set_maximized_flag(d, false)) {
            q_log(LOG_DEBUG, "q_gui_maximize_window: window manager refused ALLEGRO_MAXIMIZED for window %d", id);
            // Restore sizes below one pixel are raised to 1, and the record takes the size the
            // display reports rather than the size asked for.
            int w = round_px(win->restore_w), h = round_px(win->restore_h);
            if (al_resize_display(d, w < 1 ? 1 : w, h < 1 ? 1 : h)) {
                /* The record follows the display at once, as it did when the
                 * monitor was covered. */
                win->w = (float)al_get_display_width(d);
                win->h = (float)al_get_display_height(d);
            }
        }
        win->state &= ~Q_GUI_WIN_MAXIMISED;
        return;
    }
    // Saved before the fallback below overwrites position and size; the restore branch above reads
    // the saved size.
    win->restore_x = win->x;
    win->restore_y = win->y;
    win->restore_w = win->w;
    win->restore_h = win->h;
    // Clearing the minimised bit first makes _native_apply_geometry take its full-height branch,
    // so the title-bar size and its constraint are gone before the window is maximised.
    win->state &= ~Q_GUI_WIN_MINIMISED;
    _native_apply_geometry(ctx, win);
    if (!set_maximized_flag(d, true)) {
        q_log(LOG_DEBUG, "q_gui_maximize_window: window manager refused ALLEGRO_MAXIMIZED for window %d", id);
        int px = 0, py = 0;
        al_get_window_position(d, &px, &py);
        ALLEGRO_MONITOR_INFO info = {0, 0, 0, 0};
        bool found = false;
        int adapters = al_get_num_video_adapters();
        // Looks for the monitor holding the window's top-left corner. The right and bottom edges
        // are exclusive: with two 1920-wide monitors side by side, x = 1920 belongs to the second
        // one only.
        for (int i = 0; i < adapters && !found; i++) {
            ALLEGRO_MONITOR_INFO m;
            if (al_get_monitor_info(i, &m) && m.x1 <= px && px < m.x2 && m.y1 <= py && py < m.y2) {
                info = m;
                found = true;
            }
        }
        // A corner outside all monitors falls back to monitor 0. If that query fails as well, the
        // zeros give w = h = 0 and the resize is skipped.
        if (!found && !al_get_monitor_info(0, &info)) info = ALLEGRO_MONITOR_INFO{0, 0, 0, 0};
        int w = info.x2 - info.x1, h = info.y2 - info.y1;
        al_set_window_position(d, info.x1, info.y1);
        if (w > 0 && h > 0) {
            al_resize_display(d, w, h);
            win->w = (float)w;
            win->h = (float)h;
        }
        win->x = 0;
        win->y = 0;
    }
    win->state |= Q_GUI_WIN_MAXIMISED;
}

void q_gui_set_event_queue(Q_GUI_CTX *ctx, ALLEGRO_EVENT_QUEUE *queue) {
    q_assert(ctx, return );
    ctx->event_queue = queue;
}

ALLEGRO_EVENT_QUEUE *q_gui_get_event_queue(Q_GUI_CTX *ctx) {
    q_assert(ctx, return NULL);
    return ctx->event_queue;
}

// Stores each widget's rectangle as fractions of the window size, so x = 50 in a window 200 wide
// gives 0.25. It has to run after a change of win->w or win->h that keeps the widgets' pixel
// positions, as detach and attach do. A size that is not positive returns early, which avoids
// dividing by zero.
void _window_widgets_normalize(Q_GUI_WINDOW *win) {
    if (!(win->w > 0) || !(win->h > 0)) return;
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        Q_GUI_WIDGET *wg = (Q_GUI_WIDGET *)n->item_ptr;
        wg->norm_x = wg->x / win->w;
        wg->norm_y = wg->y / win->h;
        wg->norm_w = wg->w / win->w;
        wg->norm_h = wg->h / win->h;
    }
}

// Returns 0 on success and -1 on failure. For a window not yet detached, the record is written
// only once the display exists, so a failed attempt leaves it unchanged.
int q_gui_window_detach(Q_GUI_CTX *ctx, int id, int detach_flags) {
    q_assert(ctx, return -1);
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) {
        q_log(LOG_ERR, "q_gui_window_detach: no window with id %d", id);
        return -1;
    }
    // Already detached: the new flags are stored, but the existing display is not created again.
    if (win->native_display) {
        win->detach_flags = detach_flags;
        return 0;
    }
    if (!ctx->event_queue) {
        q_log(LOG_ERR, "q_gui_window_detach: no event queue set, call q_gui_set_event_queue first");
        return -1;
    }
    bool frameless = (detach_flags & Q_GUI_DETACH_FRAMELESS) != 0;
    bool keeps_titlebar = frameless || (win->flags & Q_GUI_WIN_NO_TITLEBAR);
    // A framed display gets its title bar from the system, so the toolkit's own bar is taken off
    // the height: 300 with a bar of 24 opens at 276. If nothing would remain, the full height is
    // used.
    float fh = win->h - (keeps_titlebar ? 0 : win->titlebar_h);
    if (fh < 1) fh = win->h;
    int w = round_px(win->w), h = round_px(fh);
    // A size remembered from an earlier detach wins over the computed one.
    if (win->native_w > 0 && win->native_h > 0) {
        w = round_px(win->native_w);
        h = round_px(win->native_h);
    }
    if (w < 1) w = 1;
    if (h < 1) h = 1;

    // Allegro keeps these settings for every later al_create_display on the thread, so they are
    // saved here and put back after the call.
    int old_flags = al_get_new_display_flags();
    int old_x = 0, old_y = 0;
    al_get_new_window_position(&old_x, &old_y);
    // Copied into a string because Allegro returns its own storage, which setting the new title
    // overwrites.
    std::string old_title = al_get_new_window_title() ? al_get_new_window_title() : "";
    // Creating a display also makes it the drawing target, so the old target is put back on
    // success and on failure.
    ALLEGRO_BITMAP *old_target = al_get_target_bitmap();

    int flags = ALLEGRO_WINDOWED;
    if (frameless)
        flags |= ALLEGRO_RESIZABLE | ALLEGRO_FRAMELESS;
    else if (detach_flags & Q_GUI_DETACH_RESIZABLE)
        flags |= ALLEGRO_RESIZABLE;
    al_set_new_display_flags(flags);
    al_set_new_window_title(win->title[0] ? win->title : " ");
    // INT_MIN in either coordinate means no position is remembered, and the current new-window
    // setting then stays in force.
    if (win->native_pos_x != INT_MIN && win->native_pos_y != INT_MIN)
        al_set_new_window_position(win->native_pos_x, win->native_pos_y);
    ALLEGRO_DISPLAY *d = al_create_display(w, h);
    // Restored before the result is checked, so a failed creation does not leave changed settings
    // behind.
    al_set_new_display_flags(old_flags);
    al_set_new_window_position(old_x, old_y);
    al_set_new_window_title(old_title.c_str());
    if (!d) {
        if (old_target) al_set_target_bitmap(old_target);
        q_log(LOG_ERR, "q_gui_window_detach: al_create_display(%d, %d) failed for window %d", w, h, id);
        return -1;
    }
    al_set_window_title(d, win->caption[0] ? win->caption : win->title);
    if (win->native_pos_x != INT_MIN && win->native_pos_y != INT_MIN)
        al_set_window_position(d, win->native_pos_x, win->native_pos_y);
    if (frameless || (detach_flags & Q_GUI_DETACH_RESIZABLE)) {
        float min_h = win->min_h - (keeps_titlebar ? 0 : win->titlebar_h);
        al_set_window_constraints(d, round_px(win->min_w), round_px(min_h < 1 ? 1 : min_h), 0, 0);
        al_apply_window_constraints(d, true);
    }
    al_register_event_source(ctx->event_queue, al_get_display_event_source(d));
    if (old_target) al_set_target_bitmap(old_target);

    win->native_display = d;
    win->detach_flags = detach_flags;
    // Flags and geometry must be copied before the lines below replace them; q_gui_window_attach
    // restores from these fields.
    win->saved_flags = win->flags;
    win->native = 1;
    win->hide_request = 0;
    win->saved_x = win->x;
    win->saved_y = win->y;
    win->saved_w = win->w;
    win->saved_h = win->h;
    // The system frame already shows a title bar, so the toolkit's own is switched off.
    if (!frameless) win->flags |= Q_GUI_WIN_NO_TITLEBAR;
    win->x = 0;
    win->y = 0;
    // Read back from the display, since the size granted may differ from the size requested.
    win->w = win->native_w = (float)al_get_display_width(d);
    win->h = win->native_h = (float)al_get_display_height(d);
    win->native_dragging = 0;
    win->state = Q_GUI_WIN_OPEN;
    win->tb_pressed = win->tb_hovered = 0;
    win->scroll_x = win->scroll_y = 0;
    _window_widgets_normalize(win);
    ctx->dirty = 1;
    q_log(LOG_DEBUG, "q_gui_window_detach: window %d ('%s') detached into a %dx%d native window", id, win->title,
          al_get_display_width(d), al_get_display_height(d));
    return 0;
}

// Remembers the display's position and size for the next detach, then destroys it. Restoring the
// saved flags and geometry is left to the caller.
void _native_close(Q_GUI_CTX *ctx, Q_GUI_WINDOW *win) {
    ALLEGRO_DISPLAY *d = win->native_display;
    if (!d) return;
    al_get_window_position(d, &win->native_pos_x, &win->native_pos_y);
    win->native_w = (float)al_get_display_width(d);
    win->native_h = (float)al_get_display_height(d);
    // The pointers to the display are cleared before it is destroyed, so none is left dangling in
    // the window or the context.
    win->native_display = NULL;
    win->hide_request = 0;
    if (ctx->hover_display == d) ctx->hover_display = NULL;
    if (ctx->cur_display == d) ctx->cur_display = NULL;
    // Must come before al_destroy_display, while the event source still exists.
    if (ctx->event_queue) al_unregister_event_source(ctx->event_queue, al_get_display_event_source(d));
    al_destroy_display(d);
    // Destroying the current display leaves the thread without a drawing target, so the main
    // display's backbuffer takes over.
    if (ctx->display) al_set_target_backbuffer(ctx->display);
}

int q_gui_window_attach(Q_GUI_CTX *ctx, int id) {
    q_assert(ctx, return -1);
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win) {
        q_log(LOG_ERR, "q_gui_window_attach: no window with id %d", id);
        return -1;
    }
    // Attaching a window that has no display counts as success.
    if (!win->native_display) {
        win->native = 0;
        return 0;
    }
    _native_close(ctx, win);
    win->native = 0;
    win->scroll_x = win->scroll_y = 0;
    // Flags, position and size return to their values from before the detach; changes made to them
    // in between are dropped.
    win->flags = win->saved_flags;
    win->x = win->saved_x;
    win->y = win->saved_y;
    win->w = win->saved_w;
    win->h = win->saved_h;
    _window_widgets_normalize(win);
    ctx->dirty = 1;
    q_log(LOG_DEBUG, "q_gui_window_attach: window %d ('%s') is a pop-up again", id, win->title);
    return 0;
}

int q_gui_window_is_detached(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    return win && win->native_display ? 1 : 0;
}

ALLEGRO_DISPLAY *q_gui_window_get_display(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    return win ? win->native_display : NULL;
}

int q_gui_window_from_display(Q_GUI_CTX *ctx, ALLEGRO_DISPLAY *display) {
    q_assert(ctx, return -1);
    // NULL must be refused here, because every attached window has a NULL native_display and the
    // first one would match.
    if (!display) return -1;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (win->native_display == display) return win->id;
    }
    return -1;
}

int q_gui_count_detached(Q_GUI_CTX *ctx) {
    q_assert(ctx, return 0);
    int count = 0;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next)
        if (((Q_GUI_WINDOW *)n->item_ptr)->native_display) count++;
    return count;
}

// Hidden means either the window's own native_hidden mark or a display that Allegro reports as
// minimised. Attached and unknown windows answer 0.
int q_gui_window_native_is_hidden(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win || !win->native_display) return 0;
    if (win->native_hidden) return 1;
    return (al_get_display_flags(win->native_display) & ALLEGRO_MINIMIZED) ? 1 : 0;
}

// Works only while the window is detached. The icons go straight to the current display and are
// not kept in the window record, so they have to be set again after another detach.
int q_gui_window_set_native_icons(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP **icons, int num_icons) {
    q_assert(ctx, return -1);
    q_assert(icons, return -1);
    if (num_icons < 1) {
        q_log(LOG_ERR, "q_gui_window_set_native_icons: num_icons must be >= 1");
        return -1;
    }
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, id);
    if (!win || !win->native_display) {
        q_log(LOG_ERR, "q_gui_window_set_native_icons: window %d is not detached", id);
        return -1;
    }
    if (num_icons == 1)
        al_set_display_icon(win->native_display, icons[0]);
    else
        al_set_display_icons(win->native_display, num_icons, icons);
    return 0;
}
