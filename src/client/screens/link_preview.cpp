/*
 * Turns a link in a text into a preview: a worker thread fetches the page while the calling thread
 * goes on. link_preview_start fills the one job and starts the thread, and link_preview_poll joins
 * it once preview_done is set and builds the preview in app. The preview goes out at once when no
 * transfer or media job is under way; otherwise it waits for link_preview_send_pending. At most
 * one fetch runs and one preview waits at a time, and a newer one replaces the waiting one.
 */
#include "link_preview.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "attachments.h"
#include "crypto_core.h"
#include "kestrune_client_jobs.h"
#include "link_fetch.h"
#include "q_url.h"
#include "q_utf8.h"
#include "voice.h"

namespace {

// size counts the NUL and must be at least 1, since size - 1 would wrap at 0. strnlen stops the
// read at the same bound, so with a size of 8 at most 7 bytes of text are looked at and copied.
void copy_cut(char *out, size_t size, const char *text) {
    const size_t n = q_utf8_cut(text, strnlen(text, size - 1), size - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

void free_job_image(link_preview_job *job) {
    if (!job->preview_image) return;
    free(job->preview_image);
    job->preview_image = nullptr;
    job->preview_image_len = 0;
}

/* Posts the kept preview; it is gone afterwards whatever the engine says
 * (a refused preview is not worth a message of its own). */
void post_preview(app_ctx *app) {
    const int rc = kestrune_client_send_link_preview(app->client, app->preview_send_conv, &app->preview_send,
                                                     app->preview_png, app->preview_png_len);
    // An accepted preview occupies the transfer slot as an upload; transfer_watch then holds back
    // the next preview.
    if (rc == 0) {
        app->transfer_watch = 1;
        app->transfer_is_download = 0;
        app->voice_transfer = VOICE_TRANSFER_PREVIEW;
    }
    link_preview_drop_pending(app);
}

/* The fetched page as a preview to send, from the finished job. False
 * when it has nothing to show. */
bool build_preview(app_ctx *app, link_preview_job *job) {
    link_preview *lp = &app->preview_send;
    // Clearing first leaves has_image at 0 for a preview that ends up with text only.
    memset(lp, 0, sizeof *lp);
    copy_cut(lp->url, sizeof lp->url, job->preview_url);
    copy_cut(lp->title, sizeof lp->title, job->preview_meta.title);
    copy_cut(lp->description, sizeof lp->description, job->preview_meta.description);
    /* The picture only as a PNG made from what passes the image probe. */
    uint8_t *png = nullptr;
    size_t png_len = 0;
    uint32_t w = 0, h = 0;
    if (job->preview_image && job->preview_image_len && mime_image_ext(job->preview_image_mime) &&
        image_to_avatar_png_mem(job->preview_image, (size_t)job->preview_image_len, &png, &png_len, &w, &h) == 0 &&
        png_len > 0) {
        lp->has_image = 1;
        lp->image_width = w;
        lp->image_height = h;
        snprintf(lp->image.mime_type, sizeof lp->image.mime_type, "%s", "image/png");
        // Ownership of the PNG passes to app, and link_preview_drop_pending frees it. The pointer
        // is overwritten without a free, so an earlier preview must have been dropped before, as
        // the poll does.
        app->preview_png = png;
        app->preview_png_len = png_len;
        return true;
    }
    free(png);
    // Without a picture a title or a description is enough, but the address alone is not.
    return lp->title[0] || lp->description[0];
}

}  // namespace

int link_preview_start(app_ctx *app, const uint8_t conv[16], const char *text) {
    if (!app || !conv || !text || !app->link_previews) return 0;
    // While the thread runs, the job belongs to it, so a second link is turned away and not
    // queued.
    if (app->preview_running) return 0;
    char url[LINK_PREVIEW_URL_SIZE];
    if (!url_find_in_text(text, strlen(text), url, sizeof url)) return 0;
    if (!app->preview_job) {
        app->preview_job = new (std::nothrow) link_preview_job();
        if (!app->preview_job) return 0;
    }
    link_preview_job *job = app->preview_job;
    free_job_image(job);
    memcpy(job->preview_url, url, sizeof job->preview_url);
    memcpy(app->preview_conv, conv, sizeof app->preview_conv);
    app->preview_client = app->client;
    // Must be cleared before the thread starts, or the poll would take the previous run's flag for
    // this one's. Relaxed order is enough, as the thread is not running yet.
    job->preview_done.store(0, std::memory_order_relaxed);
    app->preview_thread = al_create_thread(link_preview_thread, job);
    if (!app->preview_thread) return 0;
    app->preview_running = 1;
    al_start_thread(app->preview_thread);
    return 1;
}

void link_preview_poll(app_ctx *app) {
    if (!app || !app->preview_running || !app->preview_job) return;
    link_preview_job *job = app->preview_job;
    // The acquire load keeps the reads of the job's results below from moving ahead of the flag.
    if (!job->preview_done.load(std::memory_order_acquire)) return;
    al_join_thread(app->preview_thread, nullptr);
    al_destroy_thread(app->preview_thread);
    app->preview_thread = nullptr;
    app->preview_running = 0;
    /* A preview still waiting for the slot is older: this one replaces it. */
    link_preview_drop_pending(app);
    // The conversation belongs to the client that was current at the start, so a result that
    // arrives under a different client is discarded. build_preview comes last because it writes to
    // app->preview_send.
    if (job->preview_ok && app->client && app->client == app->preview_client && build_preview(app, job)) {
        app->preview_send_pending = 1;
        memcpy(app->preview_send_conv, app->preview_conv, sizeof app->preview_send_conv);
        app->preview_send_client = app->client;
        if (!app->transfer_watch && !app->media_job) post_preview(app);
    } else {
        // build_preview may have filled in the address and texts before it returned false; this
        // wipes them.
        link_preview_drop_pending(app);
    }
    free_job_image(job);
}

void link_preview_send_pending(app_ctx *app) {
    if (!app || !app->preview_send_pending || !app->client || app->transfer_watch || app->media_job) return;
    // A preview that waited while the client was replaced is dropped, not sent through the new
    // one.
    if (app->client != app->preview_send_client) {
        link_preview_drop_pending(app);
        return;
    }
    post_preview(app);
}

// Can be called at any time, also with nothing pending: free accepts the null pointer that an
// earlier call left behind.
void link_preview_drop_pending(app_ctx *app) {
    if (!app) return;
    app->preview_send_pending = 0;
    app->preview_send_client = nullptr;
    crypto_wipe(&app->preview_send, sizeof app->preview_send);
    free(app->preview_png);
    app->preview_png = nullptr;
    app->preview_png_len = 0;
}

void link_preview_shutdown(app_ctx *app) {
    if (!app) return;
    // The join waits for the fetch to finish and has to come before the job is deleted, because
    // the thread was given that job to work on.
    if (app->preview_running && app->preview_thread) {
        al_join_thread(app->preview_thread, nullptr);
        al_destroy_thread(app->preview_thread);
    }
    app->preview_thread = nullptr;
    app->preview_running = 0;
    if (app->preview_job) {
        free_job_image(app->preview_job);
        delete app->preview_job;
        app->preview_job = nullptr;
    }
    link_preview_drop_pending(app);
}
