/* Screenshot mode: with --screenshot the program draws until its window is
 * ready, saves one frame to the file and ends. */
#pragma once

#include "app_ctx.h"

/* A plain capture is ready after this many frames. */
#define SHOT_READY_FRAMES 2
/* After an automatic sign-in (--autoconnect): the home screen with
 * conversations, a --goto screen, any other screen, and a chat that does
 * not say it is ready, are captured after these many frames. */
#define SHOT_HOME_FRAMES 150
#define SHOT_GOTO_FRAMES 120
#define SHOT_WAIT_FRAMES 300
#define SHOT_CHAT_FRAMES 800
/* The user name a capture of the sign-in card shows when none was given. */
#define SHOT_DEFAULT_USER "alice"

/* Results of app_screenshot. */
enum {
    SHOT_OK = 0,
    SHOT_SAVE_FAILED = -1, /* the file could not be written (logged at ERR) */
    SHOT_NO_DISPLAY = -2,  /* nothing to draw on, or app or path NULL */
};

/* Draws one frame and saves it to path (the format by the file's
 * extension), then flips. SHOT_OK, or a negative result above. */
[[nodiscard]] int app_screenshot(app_ctx *app, const char *path);

/* The last step of a frame in screenshot mode: once the window is ready,
 * takes the screenshot and ends the program (exit code 1 when the file
 * could not be saved). Nothing without a screenshot path or for NULL. */
void app_screenshot_step(app_ctx *app);

/* Whether a capture would be taken after this frame; 0 for NULL. */
int app_screenshot_ready(const app_ctx *app);

/* Text of a result of app_screenshot. */
const char *app_screenshot_text(int result);
