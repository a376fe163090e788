#include "account_frame.h"

#include "form.h"

int account_form_window(app_ctx *app, const char *name) {
    const int win = form_window_new(app, name);
    if (win >= 0)
        q_gui_window_set_flags(
            app->gui, win, Q_GUI_WIN_SCROLLING | Q_GUI_WIN_IMMOVABLE | Q_GUI_WIN_NO_TITLEBAR | Q_GUI_WIN_NO_HSCROLL);
    return win;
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
