/* The sound device's set-up (installing audio and reserving the sample
 * voices) on a thread of its own: under load it takes tens of milliseconds
 * or more, which the window's start should not wait for. The window's
 * thread starts it once its own Allegro installs are done and takes the
 * result when it is ready, without waiting, into app->audio_ok; until then
 * audio_ok stays 0 and a sound asked for is skipped. */
#pragma once

#include "app_ctx.h"

/* What audio_setup_take found. */
enum audio_setup_state {
    AUDIO_SETUP_PENDING = 0, /* still running: audio_ok not yet known */
    AUDIO_SETUP_DONE = 1,    /* ended (or none ran): audio_ok holds its result */
};

/* The set-up itself: 1 when a device answered and the voices are
 * reserved, 0 otherwise. */
typedef int (*audio_setup_fn)(void);

/* The default set-up: al_install_audio and al_reserve_samples; 0 when
 * either fails (audio may then be installed without voices, as before). */
int audio_setup_install(void);

/* Starts install on a thread of its own, for app (NULL app or install,
 * or a set-up not yet taken: nothing). Allegro's installs note their uninstall in a list nothing
 * locks: the caller has made its own installs first, and none is made on
 * the window's thread while the set-up runs (touch input waits for its
 * end, the native dialogs' add-on is not brought up before it; see
 * audio_setup_running). When no thread can be started the set-up runs
 * here and its result is in audio_ok on return. */
void audio_setup_start(app_ctx *app, audio_setup_fn install);

/* Takes the set-up's result into app->audio_ok once it ended; never waits.
 * AUDIO_SETUP_DONE also when none was started (audio_ok is then left as
 * it is) and for NULL app. */
int audio_setup_take(app_ctx *app);

/* Whether a set-up was started and its result not yet taken (0 for NULL). */
int audio_setup_running(const app_ctx *app);

/* Waits for the set-up's end and takes its result: for the shutdown,
 * which uninstalls what it installed, and for callers that are not a
 * frame. NULL app: nothing. */
void audio_setup_finish(app_ctx *app);
