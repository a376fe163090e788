/* Screenshot mode: with --screenshot the program draws until its window is
 * ready, saves one frame to the file and ends.
 *
 * After an automatic sign-in (--autoconnect) the capture waits for what it
 * is about, not for a number of frames (the window draws only when
 * something changed): the sign-in and the session's catch-up with the
 * server, the screen --goto names with what it first asks the server for,
 * the chat --chat opens with what --say, --sticker or --attach sent, the
 * group --makegroup creates, the instance --inst selects, the invite
 * --invite asks for. When that has not
 * come SHOT_WAIT_LIMIT_SECONDS after the start, the program says what it
 * waited for, captures what the window shows and ends with exit code 1. */
#pragma once

#include <stdint.h>

#include "app_ctx.h"

/* A plain capture is ready after this many frames. */
#define SHOT_READY_FRAMES 2
/* Seconds of the real clock a capture after --autoconnect waits at most:
 * far above what a loaded machine needs for a sign-in and a screen's
 * answers. */
#define SHOT_WAIT_LIMIT_SECONDS 120.0

/* Results of app_screenshot. */
enum {
    SHOT_OK = 0,
    SHOT_SAVE_FAILED = -1, /* the file could not be written (logged at ERR) */
    SHOT_NO_DISPLAY = -2,  /* nothing to draw on, or app or path NULL */
};

/* What the readiness of a capture looks at, read from the window each
 * frame (shot_view_of) so that the rule itself is a pure function. */
typedef struct shot_view {
    int screen;
    int frame_count;
    double waited; /* seconds of the real clock since the program started */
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
    int signed_in;           /* this window's sign-in completed */
    int caught_up;           /* the session's catch-up with the server came */
    int goto_pending;        /* a --goto name not used yet */
    int search_pending;      /* a --search query not put into the search screen yet */
    int makegroup_pending;   /* the --makegroup group not created yet */
    int inst_done;           /* --inst applied, or not given */
    int instance_selected;   /* selected instance index, -1 Home */
    int invite_state;        /* INVITE_STATE_* */
    int screen_loading;      /* the screen waits for what it first shows */
} shot_view;

/* Results of shot_ready. */
enum {
    SHOT_WAIT = 0,    /* not yet */
    SHOT_READY = 1,   /* capture now */
    SHOT_GIVE_UP = 2, /* SHOT_WAIT_LIMIT_SECONDS passed without it: capture what there is */
};

/* What a capture after --autoconnect still waits for, as words for the
 * message when the limit passes ("the catch-up with the server"); NULL once
 * nothing (or for a NULL argument, or without --autoconnect). */
const char *shot_awaited(const app_options *opt, const shot_view *v);

/* Whether a capture is taken after the frame v describes, for the options
 * opt: without --autoconnect after SHOT_READY_FRAMES frames; with it once
 * shot_awaited has nothing left; --shot-frames N holds either until frame
 * N. SHOT_WAIT, SHOT_READY or SHOT_GIVE_UP (SHOT_WAIT for a NULL argument). */
int shot_ready(const app_options *opt, const shot_view *v);

/* Draws one frame and saves it to path (the format by the file's
 * extension; a file without one is not saved), written whole or not at all
 * with mode 0600 (a capture may show the recovery key), then flips. SHOT_OK, or a negative result above. */
[[nodiscard]] int app_screenshot(app_ctx *app, const char *path);

/* The last step of a frame in screenshot mode: once the window is ready,
 * takes the screenshot and ends the program (exit code 1 when the file
 * could not be saved, or when the wait's limit passed: then "kestrune: the
 * screenshot waited N s for ..." is logged at ERR first). Nothing without a
 * screenshot path or for NULL. */
void app_screenshot_step(app_ctx *app);

/* shot_ready for the window after this frame; SHOT_WAIT for NULL or
 * without a screenshot path. */
int app_screenshot_ready(const app_ctx *app);

/* Text of a result of app_screenshot. */
const char *app_screenshot_text(int result);
