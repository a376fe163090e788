/*
 * Makes and places the windows an account screen is built from: a scrolling form window and a
 * fixed header window above it. account_pinned_form creates the pair, account_place_pinned sizes
 * both from the frame metrics, and account_place_status puts the app's status text at a height the
 * screen's layout worked out. A negative window index stands for a window that could not be made.
 */
#include "account_frame.h"

#include "form.h"
#include "screen_kit.h"

#include <stdio.h>

#include <algorithm>

int account_form_window(app_ctx *app, const char *name) {
    const int win = form_window_new(app, name);
    if (win >= 0)
        q_gui_window_set_flags(
            app->gui, win, Q_GUI_WIN_SCROLLING | Q_GUI_WIN_IMMOVABLE | Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_NO_HSCROLL);
    return win;
}

int account_header_window(app_ctx *app, int screen, const char *name) {
    if (!app || !app->gui || screen < 0 || screen >= SCREEN_COUNT) return -1;
    /* The screen's own window keeps its place in the table. */
    const int content = app->screen_window[screen];
    const int win = screen_window_add(app, screen, name);
    app->screen_window[screen] = content;
    app->header_window[screen] = win;
    if (win >= 0) q_gui_window_set_flags(app->gui, win, Q_GUI_WIN_IMMOVABLE | Q_GUI_WIN_NO_TITLEBAR);
    return win;
}

int account_pinned_form(app_ctx *app, int screen, const char *name, int *header) {
    *header = -1;
    const int win = account_form_window(app, name);
    if (win < 0) return -1;
    char header_name[64];
    // A name too long for the buffer is cut to fit, terminator included.
    snprintf(header_name, sizeof header_name, "%s-header", name);
    *header = account_header_window(app, screen, header_name);
    return *header < 0 ? -1 : win;
}

void account_place_pinned(app_ctx *app, int header_window, int content_window, const ui_frame_metrics *m) {
    if (!app || !app->gui || !m || header_window < 0 || content_window < 0) return;
    /* The rule under the header is drawn over both, after them. */
    const float top = m->header_h;
    q_gui_window_set_rect(app->gui, header_window, 0, 0, m->display_w, top);
    // The floor of 1 keeps the height positive on a display shorter than the header: with
    // display_h 40 and header_h 56 the difference is -16, and the window gets 1.
    q_gui_window_set_rect(app->gui, content_window, 0, top, m->display_w, std::max(1.0f, m->display_h - top));
}

ui_frame_metrics account_metrics(const app_ctx *app) {
    if (!app) return ui_frame_metrics_of(nullptr, 0, 0);
    return ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
}

void account_place_status(app_ctx *app, int label, float top) {
    if (!app || !app->gui || label < 0) return;
    const ui_frame_metrics m = account_metrics(app);
    ui_column c;
    ui_column_begin(&c, &m, top);
    (void)ui_column_place_status(&c, app->gui, label, app->status_kind, app->status_text);
}
