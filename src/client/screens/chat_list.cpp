/*
 * Frees the chat's layout cache and gives fixed answers for the list around it. Both measured
 * heights are 0, the day key is -1 and the day label is empty; the other functions leave their
 * arguments untouched.
 */
#include <stdlib.h>

#include "chat_view.h"

void chat_build(app_ctx *app) { (void)app; }
void chat_layout(app_ctx *app) { (void)app; }

void chat_cache_free(app_ctx *app) {
    if (!app) return;
    chat_layout_cache_rec &c = app->chat_cache;
    free(c.body_h);
    free(c.reaction_h);
    free(c.item_h);
    free(c.day_key);
    // Sets the freed pointers back to NULL along with the rest of the record, so a second call
    // frees nothing twice.
    c = chat_layout_cache_rec{};
}

void chat_layout_cache(app_ctx *app, uint64_t count, float width, float lh, uint64_t ws) {
    (void)app;
    (void)count;
    (void)width;
    (void)lh;
    (void)ws;
}

float chat_measure_body(app_ctx *app, const ms_msg_view *msg, float width) {
    (void)app;
    (void)msg;
    (void)width;
    return 0.0f;
}

float chat_measure_extras(app_ctx *app, const ms_msg_view *msg, float body, float reactions, float lh) {
    (void)app;
    (void)msg;
    (void)body;
    (void)reactions;
    (void)lh;
    return 0.0f;
}

void chat_request_older(app_ctx *app, uint64_t count) {
    (void)app;
    (void)count;
}

void chat_list_draw(app_ctx *app, const chat_geom *g) {
    (void)app;
    (void)g;
}

int32_t chat_day_key(uint64_t ms) {
    (void)ms;
    return -1;
}

void chat_day_label(uint64_t ms, uint64_t now_ms, char out[24]) {
    (void)ms;
    (void)now_ms;
    if (out) out[0] = 0;
}
