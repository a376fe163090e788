#include "app_screenshot.h"

#include <allegro5/allegro.h>
#include <string.h>

#include "q_log.h"
#include "screen_table.h"
#include "theme.h"

int app_screenshot(app_ctx *app, const char *path) {
    if (!app || !path || !app->display) return SHOT_NO_DISPLAY;
    al_set_target_backbuffer(app->display);
    kestrune_client_status st;
    memset(&st, 0, sizeof st);
    if (app->client) kestrune_client_get_status(app->client, &st);
    st.text[sizeof st.text - 1] = 0;
    al_clear_to_color(theme_al_color(theme_slot::window));
    app_frame_draw(app, st.text);
    const bool saved = al_save_bitmap(path, al_get_backbuffer(app->display));
    al_flip_display();
    if (!saved) {
        q_log(LOG_ERR, "kestrune: could not save the screenshot to \"%s\"", path);
        return SHOT_SAVE_FAILED;
    }
    return SHOT_OK;
}

namespace {

/* The picker check decides when the picture is taken for this many frames. */
constexpr int SHOT_PICK_FRAMES = 1200;

/* A capture after an automatic sign-in waits for the screen it is about. */
bool autoconnect_ready(const app_ctx *app) {
    const app_options &o = app->opt;
    if (o.chat || o.say || o.attach || o.verify || o.groupinfo) {
        if (app->frame_count > SHOT_CHAT_FRAMES) return true;
        /* The contact and group-information captures come with their
         * screens; a chat is ready once open, with the sent text when one
         * was to be said. */
        if (o.verify || o.groupinfo) return false;
        if (app->screen != SCREEN_CHAT || !app->conv_open) return false;
        /* A sticker still in the engine's queue would be dropped when the
         * program ends. */
        if (o.sticker && (!app->auto_sticker_done || !app->client ||
                          kestrune_client_message_count(app->client, app->open_conv) <= app->auto_sticker_count))
            return false;
        return !o.say || (app->client && kestrune_client_message_count(app->client, app->open_conv) > 0);
    }
    switch (app->screen) {
        case SCREEN_ROSTER:
            if (app->client && kestrune_client_conv_count(app->client) > 0) return app->frame_count > SHOT_HOME_FRAMES;
            return app->frame_count > SHOT_WAIT_FRAMES;
        case SCREEN_AWAITING:
        case SCREEN_CHAT:
            return true;
        case SCREEN_LOGIN:
            if (app->status_kind == STATUS_ERROR) return true;
            break;
        default:
            break;
    }
    /* A start screen named by --goto is used from the start. */
    if (o.go_to && !app->auto_goto) return app->frame_count > SHOT_GOTO_FRAMES;
    return app->frame_count > SHOT_WAIT_FRAMES;
}

}  // namespace

int app_screenshot_ready(const app_ctx *app) {
    if (!app || !app->shot_path) return 0;
    const bool ready = app->opt.autoconnect ? autoconnect_ready(app) : app->frame_count > SHOT_READY_FRAMES;
    if (!ready) return 0;
    if (app->opt.shot_frames > 0 && app->frame_count < app->opt.shot_frames) return 0;
    return 1;
}

void app_screenshot_step(app_ctx *app) {
    if (!app || !app->shot_path) return;
    if (app->opt.status && app->screen == SCREEN_CHAT) status_set(app, STATUS_WARNING, app->opt.status);
    /* The picker check decides, while it has the frames for it: the
     * picture of its picks, then the end once it has printed. */
    if (app->opt.pick > 0 && app->frame_count <= SHOT_PICK_FRAMES) {
        if (app->pick_state == PICK_STATE_PICKED) {
            if (app_screenshot(app, app->shot_path) != SHOT_OK) app->exit_code = 1;
            app->pick_state = PICK_STATE_REOPENING;
        } else if (app->pick_state == PICK_STATE_FINISHED) {
            app->running = 0;
        }
        return;
    }
    if (!app_screenshot_ready(app)) return;
    if (app_screenshot(app, app->shot_path) != SHOT_OK) app->exit_code = 1;
    app->running = 0;
}

const char *app_screenshot_text(int result) {
    switch (result) {
        case SHOT_OK:
            return "saved";
        case SHOT_SAVE_FAILED:
            return "the screenshot could not be saved";
        case SHOT_NO_DISPLAY:
            return "no display to capture";
        default:
            return "unknown screenshot result";
    }
}
