/* Screenshot mode: with --screenshot the program draws until its window is
 * ready, saves one frame to the file and ends. */
#pragma once

#include <stdint.h>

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

/* A capture taken while --inst or --invite still waits ends at this frame
 * all the same; a --inst capture comes no earlier than after this one. */
#define SHOT_INST_FRAMES 149
/* What the readiness of a capture looks at, read from the window each
 * frame (shot_view_of) so that the rule itself is a pure function. */
typedef struct shot_view {
    int screen;
    int frame_count;
    int conv_open;
    uint64_t conv_messages; /* messages of the open conversation */
    int sticker_sent;       /* --sticker posted, with the count before it */
    uint64_t sticker_before;
    int attach_sent; /* --attach handed over, with the count before it */
    uint64_t attach_before;
    int safety_number_ready; /* the client gives the open chat's safety number */
    uint32_t member_count;   /* members of the open conversation */
    uint32_t conv_count;     /* conversations the home list shows */
    int status_error;        /* the status line holds an error */
    int goto_pending;        /* a --goto name not used yet */
    int inst_done;           /* --inst applied, or not given */
    int instance_selected;   /* selected instance index, -1 Home */
    int invite_state;        /* INVITE_STATE_* */
    int screen_loading;      /* the screen waits for what it first shows */
} shot_view;

/* Whether a capture is taken after the frame v describes, for the options
 * opt: 1 or 0 (0 for a NULL argument). */
int shot_ready(const app_options *opt, const shot_view *v);

/* Draws one frame and saves it to path (the format by the file's
 * extension; a file without one is not saved), written whole or not at all
 * with mode 0600 (a capture may show the recovery key), then flips. SHOT_OK, or a negative result above. */
[[nodiscard]] int app_screenshot(app_ctx *app, const char *path);

/* The last step of a frame in screenshot mode: once the window is ready,
 * takes the screenshot and ends the program (exit code 1 when the file
 * could not be saved). Nothing without a screenshot path or for NULL. */
void app_screenshot_step(app_ctx *app);

/* Whether a capture would be taken after this frame; 0 for NULL. */
int app_screenshot_ready(const app_ctx *app);

/* Text of a result of app_screenshot. */
const char *app_screenshot_text(int result);
