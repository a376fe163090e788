/* Link previews of sent texts: after a plain text with a web address was
 * posted, the page behind its first address is fetched on a short-lived
 * thread (link_preview_job.h) and, once that thread is done, turned into a
 * link-preview message (title, description and a thumbnail of at most 256
 * pixels as a PNG) for the conversation the text went to.
 *
 * At most one preview thread at a time: a text sent while one runs gets no
 * preview. A finished preview waits while another transfer holds the
 * engine's one slot (voice_poll posts it then). User-interface thread
 * only; a NULL app does nothing. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "app_ctx.h"
#include "ids.h"
#include "link_preview_job.h"

/* The thumbnail's longer side, in pixels. */
#define LINK_PREVIEW_THUMB_SIDE 256

/* The preview thread's record: the fetcher's job, then the picture made
 * into the thumbnail on the same thread (a page's picture may decode to 50
 * million pixels: never on the frame loop). The thread writes only png,
 * png_len, width, height and the job's results, and sets done last; the
 * user-interface thread reads them after seeing done and joining it. */
typedef struct link_preview_work {
    link_preview_job job;
    uint8_t *png; /* malloc, or NULL: no usable picture */
    size_t png_len;
    uint32_t width, height;
    std::atomic<int> done;
} link_preview_work;

/* The link previews' state: the preview thread, whether it runs, its work
 * (NULL when none), the conversation and client it is for; a finished
 * preview waiting for the slot, with its conversation and client and its
 * PNG thumbnail (malloc, or NULL). */
typedef struct link_preview_state {
    ALLEGRO_THREAD *preview_thread;
    int preview_running;
    link_preview_work *preview_job;
    conv_id preview_conv;
    const kestrune_client *preview_client;
    int preview_send_pending;
    conv_id preview_send_conv;
    const kestrune_client *preview_send_client;
    link_preview preview_send;
    uint8_t *preview_png;
    size_t preview_png_len;
} link_preview_state;

/* The link previews' record of app (part of the chat media's record);
 * never NULL for a non-NULL app, NULL for a NULL app. */
link_preview_state *link_preview_of(const app_ctx *app);

/* With link previews switched on: finds the first http or https address
 * in text (trailing punctuation left out) and starts fetching it for conv
 * on the preview thread. 1 when the thread started; 0 while one runs, for
 * a text without an address, with previews off, NULL arguments or a thread
 * that cannot be made. */
int link_preview_start(app_ctx *app, const uint8_t conv[16], const char *text);

/* app_poll's second step: once the thread is done, joins it and, when the
 * page gave something and the client that was signed in when it started
 * still is, sends the preview: with the thumbnail when the page's picture
 * (an image type with a known extension) passed the image probe and
 * shrank to a PNG, else without it when the title or the description is
 * not empty (else nothing). */
void link_preview_poll(app_ctx *app);

/* Posts a finished preview that waited for the transfer slot, when the
 * slot is free and its client is the current one (from voice_poll). */
void link_preview_send_pending(app_ctx *app);

/* Drops a finished preview waiting to be sent (its client went). */
void link_preview_drop_pending(app_ctx *app);

/* At exit: joins a running thread (its fetch ends at its deadline) and
 * frees the job and every kept preview. */
void link_preview_shutdown(app_ctx *app);
