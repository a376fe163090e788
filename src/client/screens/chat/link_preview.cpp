/*
 * Fetches a preview for a link found in a message's text on a background thread, then sends it to
 * the same conversation. link_preview_start launches the single thread; link_preview_poll joins it
 * once its done flag is set and turns the result into a pending preview, posted at once or, while
 * a media transfer is busy, later by link_preview_send_pending. From start to join the work record
 * belongs to the thread, which touches nothing else of the application. Work and pending preview
 * each remember their client, and are dropped when the application has another one by then.
 */
#include "link_preview.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "attachments.h"
#include "image_probe.h"
#include "kestrune_client_jobs.h"
#include "link_preview_job.h"
#include "q_url.h"
#include "screen_kit.h"
#include "secure_bytes.h"

namespace {

/* What the thread leaves for the poll, freed. */
void free_results(link_preview_work *w) {
    // Called only while no thread owns w: before a start or after a join. The cleared pointers
    // make a repeated call harmless.
    free(w->job.preview_image);
    w->job.preview_image = nullptr;
    w->job.preview_image_len = 0;
    free(w->png);
    w->png = nullptr;
    w->png_len = 0;
    w->width = w->height = 0;
}

/* The thread: the page and its picture, then the picture as the
 * thumbnail (only an image type with a known extension that passes the
 * probe and decodes); done last. */
void *preview_work_thread(ALLEGRO_THREAD *thread, void *arg) {
    (void)thread;
    link_preview_work *w = (link_preview_work *)arg;
    link_preview_run(&w->job);
    link_preview_job &job = w->job;
    if (job.preview_ok && job.preview_image && job.preview_image_len && mime_image_ext(job.preview_image_mime) &&
        image_to_avatar_png_mem(job.preview_image, (size_t)job.preview_image_len, &w->png, &w->png_len, &w->width,
                                &w->height) != 0) {
        // build_preview takes a set png for a thumbnail, so a failed conversion must leave none;
        // title and description can still be sent.
        w->png = nullptr;
        w->png_len = 0;
    }
    free(job.preview_image);
    job.preview_image = nullptr;
    job.preview_image_len = 0;
    // Pairs with the acquire load in link_preview_poll, which makes the plain fields written above
    // visible there; nothing in w may be written after it.
    w->done.store(1, std::memory_order_release);
    return nullptr;
}

/* Posts the kept preview; it is gone afterwards whatever the engine says
 * (a refused preview is not worth a message of its own). */
void post_preview(app_ctx *app) {
    const int rc = kestrune_client_send_link_preview(
        app->client, link_preview_of(app)->preview_send_conv.b, &link_preview_of(app)->preview_send,
        link_preview_of(app)->preview_png, link_preview_of(app)->preview_png_len);
    if (rc == 0) media_transfer_posted(app, MEDIA_FOR_PREVIEW);
    link_preview_drop_pending(app);
}

/* The finished work as a preview to send (the thumbnail moves into
 * app). False when it has nothing to show. */
bool build_preview(app_ctx *app, link_preview_work *w) {
    link_preview *lp = &link_preview_of(app)->preview_send;
    memset(lp, 0, sizeof *lp);
    screen_copy_cut(lp->url, sizeof lp->url, w->job.preview_url);
    screen_copy_cut(lp->title, sizeof lp->title, w->job.preview_meta.title);
    screen_copy_cut(lp->description, sizeof lp->description, w->job.preview_meta.description);
    if (w->png && w->png_len) {
        lp->has_image = 1;
        lp->image_width = w->width;
        lp->image_height = w->height;
        snprintf(lp->image.mime_type, sizeof lp->image.mime_type, "%s", "image/png");
        // Ownership moves here: without clearing w->png, the free_results that ends the poll would
        // free the thumbnail still waiting to be sent.
        link_preview_of(app)->preview_png = w->png;
        link_preview_of(app)->preview_png_len = w->png_len;
        w->png = nullptr;
        w->png_len = 0;
        return true;
    }
    // Without a thumbnail a title or a description is needed; the address alone makes no preview.
    return lp->title[0] || lp->description[0];
}

}  // namespace

// Returns 1 only when a thread was started. A text that arrives while another preview is loading
// gets none; it is not queued.
int link_preview_start(app_ctx *app, const uint8_t conv[16], const char *text) {
    if (!app || !conv || !text || !app->link_previews) return 0;
    if (link_preview_of(app)->preview_running) return 0;
    char url[LINK_PREVIEW_URL_SIZE];
    if (!url_find_in_text(text, strlen(text), url, sizeof url)) return 0;
    // The record is allocated once and reused by later previews until shutdown.
    if (!link_preview_of(app)->preview_job) {
        link_preview_of(app)->preview_job = new (std::nothrow) link_preview_work();
        if (!link_preview_of(app)->preview_job) return 0;
    }
    link_preview_work *w = link_preview_of(app)->preview_job;
    free_results(w);
    memcpy(w->job.preview_url, url, sizeof w->job.preview_url);
    link_preview_of(app)->preview_conv = conv_id::from(conv);
    link_preview_of(app)->preview_client = app->client;
    // Relaxed is enough: the thread does not exist yet, and Allegro holds a new one back until
    // al_start_thread.
    w->done.store(0, std::memory_order_relaxed);
    image_codecs_register(); /* before the thread may decode */
    link_preview_of(app)->preview_thread = al_create_thread(preview_work_thread, w);
    if (!link_preview_of(app)->preview_thread) return 0;
    link_preview_of(app)->preview_running = 1;
    al_start_thread(link_preview_of(app)->preview_thread);
    return 1;
}

void link_preview_poll(app_ctx *app) {
    if (!app || !link_preview_of(app)->preview_running || !link_preview_of(app)->preview_job) return;
    link_preview_work *w = link_preview_of(app)->preview_job;
    if (!w->done.load(std::memory_order_acquire)) return;
    al_join_thread(link_preview_of(app)->preview_thread, nullptr);
    al_destroy_thread(link_preview_of(app)->preview_thread);
    link_preview_of(app)->preview_thread = nullptr;
    link_preview_of(app)->preview_running = 0;
    /* A preview still waiting for the slot is older: this one replaces it. */
    link_preview_drop_pending(app);
    // After a change of client during the load, the result must not go out through the new one.
    if (w->job.preview_ok && app->client && app->client == link_preview_of(app)->preview_client &&
        build_preview(app, w)) {
        link_preview_of(app)->preview_send_pending = 1;
        link_preview_of(app)->preview_send_conv = link_preview_of(app)->preview_conv;
        link_preview_of(app)->preview_send_client = app->client;
        if (!media_transfer_busy(app)) post_preview(app);
    } else {
        // build_preview may have filled in the address before it found nothing to show; this wipes
        // it.
        link_preview_drop_pending(app);
    }
    free_results(w);
}

void link_preview_send_pending(app_ctx *app) {
    if (!app || !link_preview_of(app)->preview_send_pending || !app->client || media_transfer_busy(app)) return;
    // Checked again at sending time, since the client can change while the preview waits for the
    // slot.
    if (app->client != link_preview_of(app)->preview_send_client) {
        link_preview_drop_pending(app);
        return;
    }
    post_preview(app);
}

void link_preview_drop_pending(app_ctx *app) {
    if (!app) return;
    link_preview_of(app)->preview_send_pending = 0;
    link_preview_of(app)->preview_send_client = nullptr;
    secure_wipe(&link_preview_of(app)->preview_send, sizeof link_preview_of(app)->preview_send);
    free(link_preview_of(app)->preview_png);
    link_preview_of(app)->preview_png = nullptr;
    link_preview_of(app)->preview_png_len = 0;
}

// Blocks until a running thread has finished, as the thread never looks at a stop request. The
// join has to come before the delete, because the thread writes to the record until its end.
void link_preview_shutdown(app_ctx *app) {
    if (!app) return;
    if (link_preview_of(app)->preview_running && link_preview_of(app)->preview_thread) {
        al_join_thread(link_preview_of(app)->preview_thread, nullptr);
        al_destroy_thread(link_preview_of(app)->preview_thread);
    }
    link_preview_of(app)->preview_thread = nullptr;
    link_preview_of(app)->preview_running = 0;
    if (link_preview_of(app)->preview_job) {
        free_results(link_preview_of(app)->preview_job);
        delete link_preview_of(app)->preview_job;
        link_preview_of(app)->preview_job = nullptr;
    }
    link_preview_drop_pending(app);
}
