/*
 * Draws the toolkit's windows for the chat's frame, calling chat_build first for as long as
 * chat_window is negative. Geometry comes back zeroed and the vanish label empty.
 */
#include "chat_view.h"

#include <string.h>

void chat_frame(app_ctx *app) {
    if (!app) return;
    if (app->chat_window < 0) chat_build(app);
    if (app->gui) q_gui_draw(app->gui);
}

void chat_geom_fill(app_ctx *app, chat_geom *g) {
    if (!app || !g) return;
    memset(g, 0, sizeof *g);
}

void chat_toast(app_ctx *app, const char *text, double duration) {
    (void)app;
    (void)text;
    (void)duration;
}

void chat_vanish_label(int known, uint32_t days, char out[40]) {
    (void)known;
    (void)days;
    if (out) out[0] = 0;
}

uint32_t chat_vanish_next(uint32_t days) {
    (void)days;
    return 0;
}
