/*
 * Runs an install function on a worker thread and hands its result to the app by polling. The
 * worker touches only the shared state, never the app; the taking side copies the result over,
 * then frees that state. A non-null app->audio_setup marks a result still to be taken.
 */
#include "audio_setup.h"

#include <allegro5/allegro_audio.h>

#include <atomic>
#include <new>
#include <thread>

/* Sample voices reserved for the default mixer: a voice message and the
 * few sounds that may overlap it. */
#define AUDIO_RESERVED_SAMPLES 4

struct app_audio_setup {
    std::thread thread;
    std::atomic<int> done{0};
    int ok = 0;
};

int audio_setup_install(void) { return al_install_audio() && al_reserve_samples(AUDIO_RESERVED_SAMPLES) ? 1 : 0; }

void audio_setup_start(app_ctx *app, audio_setup_fn install) {
    if (!app || !install || app->audio_setup) return;
    app_audio_setup *s = new (std::nothrow) app_audio_setup;
    if (s) {
        try {
            s->thread = std::thread([s, install] {
                s->ok = install();
                // Pairs with the acquire load in audio_setup_take: whoever sees done as 1 also
                // sees the plain int ok written before it.
                s->done.store(1, std::memory_order_release);
            });
            app->audio_setup = s;
            return;
        } catch (...) {
            // The thread did not start, so nothing else holds s; control then falls through to the
            // install on this thread.
            delete s;
        }
    }
    app->audio_ok = install();
}

int audio_setup_take(app_ctx *app) {
    if (!app || !app->audio_setup) return AUDIO_SETUP_DONE;
    app_audio_setup *s = app->audio_setup;
    if (!s->done.load(std::memory_order_acquire)) return AUDIO_SETUP_PENDING;
    /* The thread has nothing left to do but return. */
    if (s->thread.joinable()) s->thread.join();
    app->audio_ok = s->ok;
    app->audio_setup = nullptr;
    delete s;
    return AUDIO_SETUP_DONE;
}

int audio_setup_running(const app_ctx *app) { return app && app->audio_setup ? 1 : 0; }

void audio_setup_finish(app_ctx *app) {
    if (!app || !app->audio_setup) return;
    // Joining first means done is already set, so the take below cannot answer pending.
    if (app->audio_setup->thread.joinable()) app->audio_setup->thread.join();
    (void)audio_setup_take(app);
}
