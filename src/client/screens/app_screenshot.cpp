#include "app_screenshot.h"

#include <allegro5/allegro.h>

#include "q_log.h"
#include "screen_table.h"
#include "theme.h"

int app_screenshot(app_ctx *app, const char *path) {
    if (!app || !path || !app->display) return SHOT_NO_DISPLAY;
    al_set_target_backbuffer(app->display);
    al_clear_to_color(theme_al_color(theme_slot::window));
    app_frame_draw(app, "");
    const bool saved = al_save_bitmap(path, al_get_backbuffer(app->display));
    al_flip_display();
    if (!saved) {
        q_log(LOG_ERR, "kestrune: could not save the screenshot to \"%s\"", path);
        return SHOT_SAVE_FAILED;
    }
    return SHOT_OK;
}

int app_screenshot_ready(const app_ctx *app) {
    if (!app || !app->shot_path) return 0;
    /* A capture after an automatic sign-in waits for the signed-in screens;
     * until the window signs in by itself it is taken like a plain one. */
    if (app->frame_count <= SHOT_READY_FRAMES) return 0;
    if (app->opt.shot_frames > 0 && app->frame_count < app->opt.shot_frames) return 0;
    return 1;
}

void app_screenshot_step(app_ctx *app) {
    if (!app || !app->shot_path) return;
    if (app->opt.status && app->screen == SCREEN_CHAT) status_set(app, STATUS_WARNING, app->opt.status);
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
