#include "link_preview_job.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "image_probe.h"
#include "q_url.h"

void link_preview_run(link_preview_job *job) {
    if (!job) return;
    job->preview_ok = 0;
    memset(&job->preview_meta, 0, sizeof(job->preview_meta));
    job->preview_image = nullptr;
    job->preview_image_len = 0;
    job->preview_image_mime[0] = 0;
    char *page = nullptr;
    size_t page_len = 0;
    char page_type[LINK_PREVIEW_MIME_SIZE];
    if (link_preview_fetch(job->preview_url, LINK_PREVIEW_BODY_MAX, LINK_PREVIEW_TIMEOUT, &page, &page_len, page_type,
                           sizeof(page_type)) == LINK_FETCH_OK &&
        link_preview_parse_html(page, page_len, &job->preview_meta))
        job->preview_ok = 1;
    if (job->preview_ok && job->preview_meta.has_image) {
        char image_url[LINK_FETCH_ADDRESS_MAX + 1];
        const link_meta &m = job->preview_meta;
        char *image = nullptr;
        size_t image_len = 0;
        char mime[LINK_PREVIEW_MIME_SIZE];
        image_info info;
        if (url_resolve(job->preview_url, strlen(job->preview_url), m.image, strlen(m.image), image_url,
                        sizeof(image_url)) &&
            link_preview_fetch(image_url, LINK_PREVIEW_BODY_MAX, LINK_PREVIEW_TIMEOUT, &image, &image_len, mime,
                               sizeof(mime)) == LINK_FETCH_OK) {
            /* Only a picture the decoders may take is kept. */
            if (image_probe((const uint8_t *)image, image_len, &info) == IMAGE_OK) {
                job->preview_image = (uint8_t *)image;
                job->preview_image_len = image_len;
                snprintf(job->preview_image_mime, sizeof(job->preview_image_mime), "%s", mime);
                image = nullptr;
            }
        }
        free(image);
    }
    free(page);
    job->preview_done.store(1, std::memory_order_release);
}

void *link_preview_thread(ALLEGRO_THREAD *thread, void *arg) {
    (void)thread;
    link_preview_run((link_preview_job *)arg);
    return nullptr;
}
