/*
 * Gives fixed answers for a chat message's drawing and texts: nothing is painted, and the texts
 * are empty apart from the receipt's. Drawing an item returns y unchanged, so it takes up no
 * height.
 */
#include "chat_view.h"

float chat_draw_item(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float y) {
    (void)app;
    (void)g;
    (void)msg;
    return y;
}

void chat_draw_reactions(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float x, float width, float y) {
    (void)app;
    (void)g;
    (void)msg;
    (void)x;
    (void)width;
    (void)y;
}

int chat_quick_reacted(app_ctx *app, const ms_msg_view *msg) {
    (void)app;
    (void)msg;
    return 0;
}

void chat_draw_quote(app_ctx *app, const chat_geom *g, const ms_msg_view *msg, float x, float y, float width, int own) {
    (void)app;
    (void)g;
    (void)msg;
    (void)x;
    (void)y;
    (void)width;
    (void)own;
}

// Returns the caller's own buffer, emptied, or NULL when out is NULL; markup may be NULL.
const char *message_preview_text(const ms_msg_view *msg, char out[CHAT_PREVIEW_SIZE], int *markup) {
    (void)msg;
    if (markup) *markup = 0;
    if (out) out[0] = 0;
    return out;
}

const char *chat_receipt_text(int state, int receipt, uint64_t seen_upto, uint64_t msg_id) {
    (void)state;
    (void)receipt;
    (void)seen_upto;
    (void)msg_id;
    return "Sent";
}

void chat_size_text(uint64_t size, int video, char *out, size_t out_size) {
    (void)size;
    (void)video;
    // The size is tested too, because a zero-length buffer has no room for the terminator.
    if (out && out_size) out[0] = 0;
}
