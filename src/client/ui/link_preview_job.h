/* The link preview's thread: fetches the page behind a link the user sent
 * (link_fetch.h), scans it, and fetches the picture it names when the image
 * probe accepts it. The chat starts it on an Allegro thread of its own. */
#pragma once

#include <allegro5/allegro.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "link_fetch.h"

/* What the chat fetches with: the page, then the picture it names. */
#define LINK_PREVIEW_BODY_MAX 524288
#define LINK_PREVIEW_TIMEOUT 10
#define LINK_PREVIEW_URL_SIZE 1025
#define LINK_PREVIEW_MIME_SIZE 128

/* The fields the chat shares with its preview thread. The chat fills
 * preview_url, clears preview_done and starts link_preview_thread with the
 * record; the thread writes only the result fields and sets preview_done
 * last; the chat reads the results only after seeing preview_done and
 * joining the thread, then frees preview_image. */
typedef struct link_preview_job {
    char preview_url[LINK_PREVIEW_URL_SIZE];
    int32_t preview_ok;     /* the page was fetched and preview_meta holds something */
    link_meta preview_meta; /* title, description and picture address */
    uint8_t *preview_image; /* the picture's bytes (malloc), or NULL */
    uint64_t preview_image_len;
    char preview_image_mime[LINK_PREVIEW_MIME_SIZE]; /* the picture's media type */
    std::atomic<int> preview_done;
} link_preview_job;

/* The thread's work, run on the calling thread: clears the results
 * (preview_image is set to NULL, not freed), fetches preview_url (at most
 * LINK_PREVIEW_BODY_MAX bytes, LINK_PREVIEW_TIMEOUT seconds) and scans it;
 * when the page names a picture, resolves its address against the page's
 * and fetches it with the same limits, keeping it only when the image probe
 * accepts it. Sets preview_done last. NULL job: nothing. */
void link_preview_run(link_preview_job *job);

/* An Allegro thread body: link_preview_run on arg (a link_preview_job). */
void *link_preview_thread(ALLEGRO_THREAD *thread, void *arg);
