#include "account_frame.h"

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
