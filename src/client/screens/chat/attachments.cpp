/*
 * Carries files and pictures between the chat and the client: it sends attachments, uploads and
 * fetches avatars, downloads files, and decodes fetched images into bitmap caches. One transfer at
 * a time is tracked in attachments_state by transfer_for (its purpose) and transfer_request (its
 * id); whoever posts one checks media_transfer_busy first and records it right after. Its answer
 * comes in through attachments_take, is matched by id, and transfer_end hands it to the code for
 * that purpose. Reading, shrinking and decoding run on threads that publish a done flag, and
 * attachments_poll joins them and applies their results. attachments_release must run before the
 * client is destroyed, because a media job's thread calls the client.
 */
#include "attachments.h"

#include <allegro5/allegro_memfile.h>
#include <allegro5/allegro_native_dialog.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "chat_view.h"
#include "image_decode.h"
#include "image_decode_job.h"
#include "image_probe.h"
#include "kestrune_client_jobs.h"
#include "q_log.h"
#include "q_platform_process.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "voice.h"

namespace {

// What attachment_mime_for_name gives for an unlisted extension or none. download_openable refuses
// this type outright, so such a file is saved but not handed to the system's opener.
constexpr char kOctetStream[] = "application/octet-stream";
constexpr char kContentScheme[] = "content://";
constexpr char kDefaultName[] = "attachment";
// Said when a send, a download or the viewer finds the one transfer taken and the request cannot
// be queued either.
constexpr char kBusy[] = "A transfer is already in progress.";
/* After "Saved to PATH" when the system has no program for the file. */
constexpr char kNoOpener[] = ", but no app is set to open it.";

/* What a media job is for, and how it ended. */
enum { JOB_SEND = 1, JOB_AVATAR = 2, JOB_GROUP_AVATAR = 3 };
// JOB_REFUSED is the client's own call returning non-zero. JOB_READ_FAILED comes only from a send
// and JOB_DECODE_FAILED only from the two avatar kinds; finish_media_job picks its message by kind
// and result together.
enum { JOB_POSTED = 0, JOB_REFUSED = 1, JOB_READ_FAILED = 2, JOB_DECODE_FAILED = 3 };

}  // namespace

/* A file read and sealed, or a picture shrunk and sealed, on a thread of
 * its own; the poll joins the thread once done is set. request: the id
 * its post got (written by the thread before done). */
struct media_job {
    // Decides which of the fields below count: a send uses fd, size, name and mime, an avatar
    // upload uses path. conv is filled for a send and for a group photo.
    int kind;
    // Borrowed, and called from the job's thread, so the client has to outlive that thread;
    // attachments_release joins it before app_shutdown destroys the client.
    kestrune_client *client;
    conv_id conv;
    // Owned by the job, -1 for none. calloc leaves 0 here, which is a real descriptor, so a job
    // without a file must set -1 or media_job_free would close descriptor 0.
    int fd;
    size_t size;
    char name[ATTACHMENT_NAME_MAX + 1];
    // Points at a string constant from attachment_mime_for_name, so it is not freed with the job.
    const char *mime;
    // The job's own copy of the picked path; the chooser's string goes away with the dialog while
    // the thread still needs it.
    char *path;
    ALLEGRO_THREAD *thread;
    int done; /* through std::atomic_ref */
    int result;
    uint64_t request;
};

namespace {

// Folds only A to Z, so the result does not depend on the locale. The last test tells a prefix
// from a match: "mp" against "mp3" leaves the loop with NUL against '3', which is false.
bool ascii_iequal(const char *a, const char *b) {
    for (; *a && *b; a++, b++) {
        unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return *a == *b;
}

// NUL gives -1 like any other non-digit, which lets the percent decoder look one character ahead
// at a time without running past the end of the string.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool key_equal(const media_key &k, const conv_id &conv, uint64_t msg_id) {
    return k.msg_id == msg_id && conv == k.conv;
}

media_key make_key(const conv_id &conv, uint64_t msg_id) {
    media_key k;
    k.conv = conv;
    k.msg_id = msg_id;
    return k;
}

/* Reads exactly size bytes of fd; false on a short read or an error. */
bool read_all(int fd, uint8_t *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        // read may return fewer bytes than asked, so the rest is asked for again from where it
        // stopped. A file cut short after its size was taken gives 0 here and fails the whole read
        // instead of looping.
        const ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return true;
}

/* Opens path for reading without blocking on a FIFO or device: the
 * descriptor of a regular file of 1 to max bytes (its size in *size), -1
 * when it cannot be opened or is not a regular file, -2 when its size is
 * outside the range. */
int open_regular(const char *path, uint64_t max, size_t *size) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The open descriptor is examined rather than the path, so the file that was checked is the
    // one read later, even if the path is given to another file in between.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // The sign is tested before the cast to unsigned, as a negative size would turn into a huge
    // one. Refusing 0 also means that callers never allocate an empty buffer.
    if (st.st_size <= 0 || (uint64_t)st.st_size > max) {
        close(fd);
        return -2;
    }
    *size = (size_t)st.st_size;
    // From here the caller owns the descriptor and must close it or give it to a job.
    return fd;
}

// The acquire load pairs with the release store that ends media_job_thread: once this is true,
// result and request can be read without a lock.
int job_done(media_job *job) { return std::atomic_ref<int>(job->done).load(std::memory_order_acquire); }

// The thread's body for all three kinds. It touches the job and the client but not the app record,
// so the window's state needs no locking; everything the user sees is set later by
// finish_media_job.
void *media_job_thread(ALLEGRO_THREAD *thread, void *arg) {
    (void)thread;
    media_job *job = (media_job *)arg;
    if (job->kind == JOB_SEND) {
        uint8_t *buf = (uint8_t *)malloc(job->size);
        if (!buf || !read_all(job->fd, buf, job->size)) {
            job->result = JOB_READ_FAILED;
        } else {
            uint8_t *thumb = nullptr;
            size_t thumb_len = 0;
            uint32_t w = 0, h = 0;
            // A thumbnail is an extra: when the picture cannot be decoded, the file is still sent,
            // with no thumbnail, a thumbnail length of 0 and a width and height of 0.
            if (mime_is_image(job->mime) && image_to_avatar_png_mem(buf, job->size, &thumb, &thumb_len, &w, &h) != 0)
                thumb = nullptr;
            const int rc = kestrune_client_send_attachment_ex(job->client, job->conv.b, buf, job->size, job->name,
                                                              job->mime, thumb, thumb ? thumb_len : 0, w, h);
            job->result = rc == 0 ? JOB_POSTED : JOB_REFUSED;
            // Asked for straight after the post so that it names this post. The interface thread
            // needs it to recognise the answer, and it stays 0 when the post was refused.
            if (rc == 0) job->request = kestrune_client_last_request(job->client);
            free(thumb);
        }
        // The file's plain bytes are wiped before the memory goes back to the heap, whether the
        // send was posted, refused or could not be read completely.
        if (buf) secure_wipe(buf, job->size);
        free(buf);
    } else {
        uint8_t *png = nullptr;
        size_t len = 0;
        uint32_t w = 0, h = 0;
        // On failure png is still NULL, so only the other branch has something to free. The path
        // is opened and read here, off the frame loop, not when it was picked.
        if (image_to_avatar_png(job->path, &png, &len, &w, &h) != 0) {
            job->result = JOB_DECODE_FAILED;
        } else {
            const int rc = job->kind == JOB_AVATAR
                               ? kestrune_client_upload_avatar(job->client, png, len, "avatar.png")
                               : kestrune_client_upload_group_avatar(job->client, job->conv.b, png, len, "group.png");
            job->result = rc == 0 ? JOB_POSTED : JOB_REFUSED;
            if (rc == 0) job->request = kestrune_client_last_request(job->client);
            free(png);
        }
    }
    // Must stay the last write: whoever sees done as 1 takes result and request as final.
    std::atomic_ref<int>(job->done).store(1, std::memory_order_release);
    return nullptr;
}

// Fits a job that never started as well as one that ended, but a started thread has to be joined
// first because it uses these fields. The record is wiped since it holds the file's name and the
// conversation.
void media_job_free(media_job *job) {
    if (!job) return;
    if (job->fd >= 0) close(job->fd);
    free(job->path);
    secure_wipe(job, sizeof *job);
    free(job);
}

/* Starts the job's thread: true when it runs (the app owns the job then). */
bool media_job_start(app_ctx *app, media_job *job) {
    image_codecs_register(); /* before the thread may decode */
    job->thread = al_create_thread(media_job_thread, job);
    // On false nothing was stored in the app, so the caller still owns the job and has to free it.
    if (!job->thread) return false;
    attachments_of(app)->media_job = job;
    attachments_of(app)->transfer_for = job->kind == JOB_SEND ? MEDIA_FOR_SEND : MEDIA_FOR_AVATAR_UPLOAD;
    // The id is not known until the thread has posted. The 0 matches no answer, and
    // attachments_take keeps an upload's early answer aside while the job is there.
    attachments_of(app)->transfer_request = 0;
    al_start_thread(job->thread);
    return true;
}

// Blocks until the thread has returned: brief once done is set, but as long as the read and the
// post take when called from attachments_release.
void media_job_join(media_job *job) {
    al_join_thread(job->thread, nullptr);
    al_destroy_thread(job->thread);
    job->thread = nullptr;
}

/* ---- caches ---- */

/* The slot of a fixed cache an entry goes to: the one that already holds
 * it (same), else a free one, else the next in turn. */
template <typename Entry, int N, typename Same>
int cache_slot(Entry (&entries)[N], int &next, Same same) {
    // An entry with the same key is looked for before a free slot, so one key does not fill two
    // slots and find the older of them first.
    for (int i = 0; i < N; i++)
        if (entries[i].in_use && same(entries[i])) return i;
    for (int i = 0; i < N; i++)
        if (!entries[i].in_use) return i;
    // Eviction goes round by position, not by use. With N = 4, all slots taken and next = 3, slot
    // 3 is given out and next becomes 0; taking a free slot leaves next alone.
    const int slot = next;
    next = (next + 1) % N;
    return slot;
}

// Takes ownership of the bitmap. A full-size picture replaces the thumbnail of the same message,
// since both have the same key.
void image_cache_store(app_ctx *app, const media_key &key, ALLEGRO_BITMAP *bitmap, int thumbnail) {
    const int slot = cache_slot(attachments_of(app)->image_cache, attachments_of(app)->image_cache_next,
                                [&](const image_cache_entry &e) { return key_equal(e.key, key.conv, key.msg_id); });
    image_cache_entry &e = attachments_of(app)->image_cache[slot];
    // A pointer got earlier from image_cache_find can die here, so such pointers must not be kept
    // across a store.
    if (e.bitmap) al_destroy_bitmap(e.bitmap);
    e.in_use = 1;
    e.key = key;
    e.bitmap = bitmap;
    e.thumbnail = thumbnail;
}

// The match test is always false, so a message that fails again gets another entry instead of a
// renewed one. image_failed_recently looks through all of them, so a fresh entry counts even
// beside a stale one.
void image_failure_note(app_ctx *app, const media_key &key) {
    const int slot = cache_slot(attachments_of(app)->image_failures, attachments_of(app)->image_failures_next,
                                [](const image_failure &) { return false; });
    attachments_of(app)->image_failures[slot].in_use = 1;
    attachments_of(app)->image_failures[slot].key = key;
    attachments_of(app)->image_failures[slot].time = app_clock();
}

void avatar_cache_store(app_ctx *app, const conv_id &conv, ALLEGRO_BITMAP *bitmap) {
    const int slot = cache_slot(attachments_of(app)->avatar_cache, attachments_of(app)->avatar_cache_next,
                                [&](const avatar_cache_entry &e) { return e.conv == conv; });
    // bitmap may be NULL: the entry then records that this conversation's picture was tried and
    // could not be shown.
    avatar_cache_entry &e = attachments_of(app)->avatar_cache[slot];
    if (e.bitmap) al_destroy_bitmap(e.bitmap);
    e.in_use = 1;
    e.conv = conv;
    e.bitmap = bitmap;
}

/* ---- decoding off the frame loop ---- */

/* The viewer shows a picture fitted into the window: decoded at the
 * window's longer side, from the chat's side up to IMAGE_VIEW_SIDE. */
int image_view_side(const app_ctx *app) {
    // A 1280 by 800 window asks for 1280, if that lies between the two limits; a smaller or larger
    // longer side is moved to the nearer limit.
    return std::clamp(std::max(app->display_w, app->display_h), IMAGE_THUMB_SIDE, IMAGE_VIEW_SIDE);
}

void finish_fetched(uint8_t *data, size_t length);

// Works on the job alone, which no one else changes meanwhile except for cancel. It makes a memory
// bitmap, because the display belongs to the interface thread; image_decode_finish makes it
// drawable there.
void *image_decode_thread(ALLEGRO_THREAD *thread, void *arg) {
    (void)thread;
    image_decode_job *job = (image_decode_job *)arg;
    image_pixels pixels;
    job->result = image_decode_scaled(job->data, job->length, job->max_side, &image_peer_budget, &job->cancel, &pixels);
    if (job->result == IMAGE_OK) {
        job->bitmap = image_pixels_memory_bitmap(&pixels);
        // Keeps the rule that IMAGE_OK comes with a bitmap, so the finish step needs to look at
        // the result only.
        if (!job->bitmap) job->result = IMAGE_ERR_MEMORY;
        // Four bytes a pixel: 100 by 50 is 20000 bytes. The cast comes first so that the product
        // is computed in size_t and does not overflow a narrower type.
        secure_wipe(pixels.rgba, (size_t)pixels.width * pixels.height * 4);
    }
    image_pixels_free(&pixels);
    secure_wipe(job->data, job->length);
    free(job->data);
    // Cleared so that image_decode_free does not wipe and free the same bytes a second time.
    job->data = nullptr;
    job->length = 0;
    job->done.store(1, std::memory_order_release);
    return nullptr;
}

// Takes a job in any state without a running thread: never started, with data still held, or
// ended, with a bitmap that was not handed on.
void image_decode_free(image_decode_job *job) {
    if (!job) return;
    if (job->data) secure_wipe(job->data, job->length);
    free(job->data);
    if (job->bitmap) al_destroy_bitmap(job->bitmap);
    delete job;
}

/* Whether a picture is being decoded for purpose (and, with a key, for
 * that message). */
bool decoding(const app_ctx *app, int purpose, const media_key *key = nullptr) {
    // A decode that ended but was not yet reaped still counts, because its picture is not in a
    // cache before image_decodes_poll has run; otherwise the same picture could be fetched again
    // in that gap.
    for (const image_decode_job *job : attachments_of(app)->decodes)
        if (job && job->purpose == purpose && (!key || key_equal(job->key, key->conv, key->msg_id))) return true;
    return false;
}

/* Hands the fetched bytes (taken: wiped and freed here or by the thread)
 * to a decoding thread for purpose, the picture's longer side at most
 * max_side; false when no thread could be started. */
bool image_decode_start(app_ctx *app, int purpose, const media_key &key, const conv_id &conv, uint8_t *data,
                        size_t length, int max_side) {
    attachments_state *a = attachments_of(app);
    int slot = -1;
    for (int i = 0; i < IMAGE_DECODES_MAX && slot < 0; i++)
        if (!a->decodes[i]) slot = i;
    image_decode_job *job = slot >= 0 ? new (std::nothrow) image_decode_job() : nullptr;
    // Covers both no free slot and no memory. The bytes are disposed of here because this function
    // owns them whatever it returns; a caller that freed them after a false would free them twice.
    if (!job) {
        finish_fetched(data, length);
        return false;
    }
    job->purpose = purpose;
    job->key = key;
    job->conv = conv;
    job->max_side = max_side;
    job->data = data;
    job->length = length;
    image_codecs_register(); /* before the thread may decode */
    job->thread = al_create_thread(image_decode_thread, job);
    if (!job->thread) {
        // The job holds the bytes by now, so freeing it wipes them too.
        image_decode_free(job);
        return false;
    }
    a->decodes[slot] = job;
    al_start_thread(job->thread);
    return true;
}

/* A decode that ended: its picture made drawable (one upload of its rows
 * at the shown size) and put where it was asked for, or its failure
 * noted. */
void image_decode_finish(app_ctx *app, image_decode_job *job) {
    // The bitmap is taken out of the job first: a cache will own it, and image_decode_free, which
    // runs next, would destroy it otherwise.
    ALLEGRO_BITMAP *bitmap = job->result == IMAGE_OK ? job->bitmap : nullptr;
    job->bitmap = nullptr;
    (void)image_bitmap_make_drawable(bitmap);
    if (job->result != IMAGE_OK) q_log(LOG_INFO, "images: fetched image not shown (%s)", image_probe_text(job->result));
    switch (job->purpose) {
        case DECODE_AVATAR:
            /* A picture that does not decode is remembered too (no
             * bitmap), so that it is not fetched again every frame. */
            avatar_cache_store(app, job->conv, bitmap);
            break;
        case DECODE_VIEW:
            if (bitmap) {
                image_cache_store(app, job->key, bitmap, 0);
                // The chat measured this message without the picture, so its stored layout no
                // longer fits and has to be made again.
                chat_of(app)->chat_cache.valid = 0;
                // Clears the line only if it still says this. Anything written since, such as an
                // error, stays.
                if (strcmp(app->status_text, "Loading image…") == 0) status_set(app, STATUS_INFO, "");
            } else {
                status_set(app, STATUS_ERROR, "Could not load the image.");
            }
            break;
        default:
            if (bitmap) {
                image_cache_store(app, job->key, bitmap, 1);
                chat_of(app)->chat_cache.valid = 0;
            } else {
                // Noted without telling the user, who did not ask for this picture: the chat
                // fetches it by itself. The note holds off another try for IMAGE_RETRY_SECONDS.
                image_failure_note(app, job->key);
            }
            break;
    }
}

/* Reaps the decodes that ended. */
void image_decodes_poll(app_ctx *app) {
    for (image_decode_job *&job : attachments_of(app)->decodes) {
        if (!job || !job->done.load(std::memory_order_acquire)) continue;
        image_decode_job *ended = job;
        // The slot is emptied before the result is applied, so it is free at once and the job
        // cannot be reached from two places.
        job = nullptr;
        al_join_thread(ended->thread, nullptr);
        al_destroy_thread(ended->thread);
        ended->thread = nullptr;
        image_decode_finish(app, ended);
        image_decode_free(ended);
    }
}

/* Stops every decode and waits for its thread (each stops at its next
 * look at cancel). */
void image_decodes_stop(app_ctx *app) {
    for (image_decode_job *&job : attachments_of(app)->decodes) {
        if (!job) continue;
        // Relaxed is enough, since the flag carries no other data with it and the join below does
        // the synchronising. Results of stopped decodes are dropped: no cache entry and no status
        // line.
        job->cancel.store(1, std::memory_order_relaxed);
        al_join_thread(job->thread, nullptr);
        al_destroy_thread(job->thread);
        job->thread = nullptr;
        image_decode_free(job);
        job = nullptr;
    }
}

/* A link preview's picture as every sender makes it: a PNG of at most
 * AVATAR_SIDE pixels a side. Anything else is a hand-made preview and is
 * not decoded. */
bool preview_picture_acceptable(const uint8_t *data, size_t length) {
    // The format and the sides are tested before any thread is started: 0 pixels are decoded for a
    // picture that fails.
    image_info info;
    if (image_probe(data, length, &info) == IMAGE_OK && info.format == IMAGE_FORMAT_PNG && info.width <= AVATAR_SIDE &&
        info.height <= AVATAR_SIDE)
        return true;
    q_log(LOG_INFO, "images: a link preview's picture not shown (not a PNG of at most %d pixels a side)", AVATAR_SIDE);
    return false;
}

/* Moves the fetched bytes out of a transfer's end (wiped and freed by the
 * caller through finish_fetched); false when it brought none. */
bool take_fetched(kc_event_transfer *t, uint8_t **data, size_t *length) {
    *data = nullptr;
    *length = 0;
    if (!t || !t->bytes) return false;
    *data = t->bytes;
    *length = t->length;
    // The event gives the bytes up, so that releasing it later does not free what the new owner
    // holds.
    t->bytes = nullptr;
    t->length = 0;
    return true;
}

// NULL is fine, which lets callers run it on every path after they have passed the bytes on and
// cleared their pointer.
void finish_fetched(uint8_t *data, size_t length) {
    if (data) secure_wipe(data, length);
    free(data);
}

/* ---- the transfer's end, by kind ---- */

/* A fetched picture goes to a decoding thread; until it is decoded the
 * chat shows its card or its empty band and the viewer "Loading…". */
void finish_image_fetch(app_ctx *app, int ok, kc_event_transfer *t) {
    // These describe the fetch that just ended. They are copied before anything else because the
    // next fetch overwrites them in the same fields.
    const int was_inline = attachments_of(app)->image_fetch_inline, preview = attachments_of(app)->image_fetch_preview;
    const media_key key = attachments_of(app)->image_fetch_key;
    attachments_of(app)->image_fetch_preview = 0;
    uint8_t *data = nullptr;
    size_t length = 0;
    bool started = false;
    // The bytes are taken before the preview test, so a refused preview leaves data set and the
    // finish_fetched below disposes of it.
    if (ok && take_fetched(t, &data, &length) && (!preview || preview_picture_acceptable(data, length))) {
        started = image_decode_start(app, was_inline ? DECODE_INLINE : DECODE_VIEW, key, conv_id(), data, length,
                                     was_inline ? IMAGE_THUMB_SIDE : image_view_side(app));
        // image_decode_start has taken the bytes, even when it returned false; without this line
        // they would be freed twice.
        data = nullptr;
    }
    finish_fetched(data, length);
    if (started) return;
    // A failed inline fetch is only noted, and the chat goes on showing what it had. The viewer
    // was opened by the user, so there the failure is said.
    if (was_inline)
        image_failure_note(app, key);
    else
        status_set(app, STATUS_ERROR, "Could not load the image.");
}

void finish_avatar_fetch(app_ctx *app, int ok, kc_event_transfer *t) {
    uint8_t *data = nullptr;
    size_t length = 0;
    // The conversation the fetch was started for, which need not be the one open now.
    const conv_id conv = attachments_of(app)->avatar_fetch_conv;
    status_set(app, STATUS_INFO, "");
    /* A picture that cannot be decoded is remembered too (no bitmap), so
     * that it is not fetched again every frame. */
    if (!take_fetched(ok ? t : nullptr, &data, &length) ||
        !image_decode_start(app, DECODE_AVATAR, media_key(), conv, data, length, AVATAR_SIDE))
        avatar_cache_store(app, conv, nullptr);
}

// Only stores the text and its kind. The screen that shows avatar uploads picks it up through
// avatar_status_take, so the result is not lost if it comes while another screen is shown.
void set_upload_status(app_ctx *app, int kind, const char *text) {
    snprintf(attachments_of(app)->avatar_upload_status, sizeof attachments_of(app)->avatar_upload_status, "%s", text);
    attachments_of(app)->avatar_upload_kind = kind;
}

void finish_avatar_upload(app_ctx *app, int ok) {
    if (!ok)
        set_upload_status(app, STATUS_ERROR, "Upload failed - try again");
    else
        set_upload_status(app, STATUS_SUCCESS,
                          attachments_of(app)->avatar_upload_is_group ? "Group photo updated" : "Avatar updated");
}

/* "Saved to PATH" with what follows it (tail, may be ""), the path cut to
 * at most 180 bytes on a character. */
void saved_to_text(const char *path, const char *tail, char (&out)[STATUS_TEXT_SIZE]) {
    // The 180 is a limit in bytes. If a two-byte letter starts at byte 179, counted from 0, the
    // cut falls before it and 179 bytes are printed, so no half character is shown.
    snprintf(out, sizeof out, "Saved to %.*s%s", (int)q_utf8_cut(path, strlen(path), 180), path, tail);
}

void say_no_opener(app_ctx *app) {
    char text[STATUS_TEXT_SIZE];
    saved_to_text(attachments_of(app)->download_path, kNoOpener, text);
    /* a notice: it ends by itself, as every line over the chat does */
    status_notice(app, STATUS_WARNING, text);
}

/* Hands the saved file at path to the system's opener when it may be
 * opened; otherwise says where it is. */
void open_saved(app_ctx *app, const char *path) {
    /* the opener's end names it too */
    if (path != attachments_of(app)->download_path)
        screen_copy_cut(attachments_of(app)->download_path, sizeof attachments_of(app)->download_path, path);
    char text[STATUS_TEXT_SIZE];
    saved_to_text(path, "", text);
    char dir[DOWNLOAD_BUILD_PATH_SIZE], resolved[PATH_MAX];
    const int n = snprintf(dir, sizeof dir, "%s/downloads", app->data_dir);
    // One opener at a time: while another is still running its pid is not 0, and the file is only
    // reported as saved. The same happens for a file that download_openable turns down.
    if (n < 0 || (size_t)n >= sizeof dir || attachments_of(app)->download_opener_pid != 0 ||
        !download_openable(dir, path, attachments_of(app)->download_mime, resolved, sizeof resolved)) {
        status_notice(app, STATUS_SUCCESS, text);
        return;
    }
    char program[] = "xdg-open";
    // The path is one element of the argument list, so blanks in a file's name do not split it. It
    // is the resolved path that was checked, not the one passed in.
    char *argv[] = {program, resolved, nullptr};
    pid_t pid = 0;
    const int err = q_proc_spawn(&pid, argv, Q_PROC_DEVNULL, Q_PROC_DEVNULL, Q_PROC_DEVNULL, 0);
    if (err != 0) {
        q_log(LOG_WARNING, "downloads: xdg-open could not be started (%s)", strerror(err));
        say_no_opener(app);
        return;
    }
    // Kept for opener_poll, which collects the child later; waiting here would stop the frame
    // loop.
    attachments_of(app)->download_opener_pid = pid;
    attachments_of(app)->download_opener_handle = q_proc_handle(pid);
}

/* A descriptor without a digest names no content: nothing is matched by
 * it. */
bool has_digest(const uint8_t (&digest)[64]) {
    for (uint8_t b : digest)
        if (b) return true;
    return false;
}

/* The copy of desc's content this session saved, when it is still there
 * as a regular file of that size; NULL otherwise. */
const saved_download *saved_copy(app_ctx *app, const media_desc *desc) {
    // Matches by content, not by name: a file sent twice under two names opens the copy saved
    // first.
    if (!has_digest(desc->ref.digest)) return nullptr;
    for (const saved_download &d : attachments_of(app)->saved) {
        if (!d.in_use || d.size != desc->ref.plaintext_size || memcmp(d.digest, desc->ref.digest, sizeof d.digest) != 0)
            continue;
        struct stat st;
        // lstat does not follow a link, so a link put in the file's place does not count as the
        // copy. If the user deleted or changed the size of the file, the search goes on and
        // usually ends in a new download.
        if (lstat(d.path, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size == d.size) return &d;
    }
    return nullptr;
}

/* Remembers that the running download's content is now at path (the
 * entry of the same content is replaced, else the oldest). */
void remember_saved(app_ctx *app, const char *path) {
    // The digest and the size are those attachment_download stored when it posted; the descriptor
    // itself may be gone by now.
    attachments_state *a = attachments_of(app);
    if (!has_digest(a->download_digest)) return;
    saved_download *slot = nullptr;
    for (saved_download &d : a->saved)
        if (d.in_use && d.size == a->download_size && memcmp(d.digest, a->download_digest, sizeof d.digest) == 0)
            slot = &d;
    if (!slot) {
        slot = &a->saved[a->saved_next];
        // Moves on only when an entry is newly placed. Replacing the entry of the same content
        // leaves the turn as it was.
        a->saved_next = (a->saved_next + 1) % SAVED_DOWNLOADS_MAX;
    }
    slot->in_use = 1;
    memcpy(slot->digest, a->download_digest, sizeof slot->digest);
    slot->size = a->download_size;
    screen_copy_cut(slot->path, sizeof slot->path, path);
}

/* A finished download: remembered, then handed to the opener when it was
 * asked to open; otherwise it says where it was saved. The file is the
 * one the engine wrote, which may be "x (1).pdf" beside an older
 * "x.pdf". */
void finish_download(app_ctx *app, int ok, const kc_event_transfer *t) {
    if (!ok) {
        status_notice(app, STATUS_ERROR, "Download failed.");
        return;
    }
    char written[DOWNLOAD_BUILD_PATH_SIZE];
    // The path in the answer wins over the one asked for. With "x.pdf" already there the engine
    // may have written "x (1).pdf", and opening the asked-for path would show the older file.
    snprintf(written, sizeof written, "%s", t && t->path[0] ? t->path : attachments_of(app)->download_path);
    remember_saved(app, written);
    if (!attachments_of(app)->download_open_after) {
        char text[STATUS_TEXT_SIZE];
        saved_to_text(written, "", text);
        status_notice(app, STATUS_SUCCESS, text);
        return;
    }
    open_saved(app, written);
}

void opener_poll(app_ctx *app) {
    if (attachments_of(app)->download_opener_pid == 0) return;
    int code = 0;
    const int done = q_proc_wait_for(attachments_of(app)->download_opener_pid,
                                     attachments_of(app)->download_opener_handle, 0, &code);
    // 0 means the program is still running, so the child is left for the next poll.
    if (done == 0) return;
    if (attachments_of(app)->download_opener_handle >= 0) close(attachments_of(app)->download_opener_handle);
    // A pid of 0 is what marks the opener as free; open_saved starts no other before this.
    attachments_of(app)->download_opener_pid = 0;
    attachments_of(app)->download_opener_handle = -1;
    // Only a clean exit with code 0 counts as opened. A wait that failed or any other code is told
    // as a file with no app for it, together with where it was saved.
    if (done > 0 && code == 0)
        status_notice(app, STATUS_SUCCESS, "Opened with the system app.");
    else
        say_no_opener(app);
}

// Runs the one waiting request now that the transfer ended. If it cannot be posted, the called
// function reports that and the request is dropped, not tried again.
void start_queued(app_ctx *app) {
    const int kind = attachments_of(app)->queued_kind;
    if (kind == QUEUED_NONE) return;
    if (kind == QUEUED_VIEW)
        image_view_load(app, &attachments_of(app)->queued_desc, attachments_of(app)->queued_key.conv.b,
                        attachments_of(app)->queued_key.msg_id);
    else
        attachment_download(app, &attachments_of(app)->queued_desc, kind == QUEUED_OPEN);
    // Cleared after the call, not before: the call reads the descriptor in place, and a kind still
    // set keeps queue_request from putting the same request back into the queue.
    secure_wipe(&attachments_of(app)->queued_desc, sizeof attachments_of(app)->queued_desc);
    memset(&attachments_of(app)->queued_key, 0, sizeof attachments_of(app)->queued_key);
    attachments_of(app)->queued_kind = QUEUED_NONE;
}

/* Queues a request behind a running inline fetch: true when queued. */
bool queue_request(app_ctx *app, int kind, const media_desc *desc, const media_key *key) {
    // A request may wait only behind an inline fetch, which the chat started by itself; behind a
    // transfer the user asked for it is refused as busy. There is one place in the queue, so a
    // second request is refused as well.
    if (attachments_of(app)->transfer_for != MEDIA_FOR_IMAGE || !attachments_of(app)->image_fetch_inline ||
        desc == &attachments_of(app)->queued_desc || attachments_of(app)->queued_kind != QUEUED_NONE)
        return false;
    secure_wipe(&attachments_of(app)->queued_desc, sizeof attachments_of(app)->queued_desc);
    attachments_of(app)->queued_kind = kind;
    attachments_of(app)->queued_desc = *desc;
    if (key)
        attachments_of(app)->queued_key = *key;
    else
        memset(&attachments_of(app)->queued_key, 0, sizeof attachments_of(app)->queued_key);
    return true;
}

/* The end of the transfer in flight (ev its answer, released by the
 * caller), handed to what it was for; then a queued request starts. */
void transfer_end(app_ctx *app, kc_event *ev) {
    attachments_state *a = attachments_of(app);
    const int what = a->transfer_for;
    // Freed before the handlers run, because they and start_queued may post the next transfer and
    // would find this one still busy. The purpose is kept in what.
    a->transfer_for = MEDIA_FOR_NONE;
    a->transfer_request = 0;
    kc_event_transfer *t = ev->data && ev->count >= 1 ? (kc_event_transfer *)ev->data : nullptr;
    // A zero result without a payload counts as a failure, so handlers told of a success have a
    // transfer to read.
    const int ok = ev->result == 0 && t ? 1 : 0;
    if (what == MEDIA_FOR_VOICE_SEND || what == MEDIA_FOR_VOICE_PLAY || what == MEDIA_FOR_PREVIEW) {
        uint8_t *data = nullptr;
        size_t length = 0;
        if (ok) take_fetched(t, &data, &length);
        voice_transfer_end(app, what, ok, data, length);
        // Leaves without looking at the queue: requests are queued only behind an inline image
        // fetch, so none can be waiting behind a voice or preview transfer.
        return;
    }
    if (what == MEDIA_FOR_IMAGE)
        finish_image_fetch(app, ok, t);
    else if (what == MEDIA_FOR_AVATAR)
        finish_avatar_fetch(app, ok, t);
    else if (what == MEDIA_FOR_AVATAR_UPLOAD)
        finish_avatar_upload(app, ok);
    else if (what == MEDIA_FOR_DOWNLOAD)
        finish_download(app, ok, t);
    else if (ok)
        status_notice(app, STATUS_SUCCESS, "Attachment sent.");
    else
        status_notice(app, STATUS_ERROR, "Could not send the file.");
    // The order matters: finish_download has read the flag by now, and start_queued may set it
    // again for the next download.
    a->download_open_after = 0;
    start_queued(app);
}

/* The media job ended: its refusal or failure is reported; a post keeps
 * its request id, and an answer that came before the job was reaped is
 * taken now when it is the post's own. */
void finish_media_job(app_ctx *app) {
    attachments_state *a = attachments_of(app);
    media_job *job = a->media_job;
    // The thread is joined before anything is read or freed. busy stays true until the next line,
    // since it looks at media_job too.
    media_job_join(job);
    a->media_job = nullptr;
    const int kind = job->kind, result = job->result;
    const uint64_t request = job->request;
    media_job_free(job);
    // Moved out of the state and the place cleared, so that the answer has one owner and the next
    // job starts with none kept.
    kc_event early = a->early_answer;
    memset(&a->early_answer, 0, sizeof a->early_answer);
    if (result == JOB_POSTED) {
        a->transfer_request = request;
        // If the thread posted request 7 and the answer to 7 came before done was seen,
        // attachments_take kept it; 7 equals 7, so the transfer ends here at once. An answer with
        // another id is only released.
        if (early.kind && request && early.request == request) transfer_end(app, &early);
        kc_event_release(&early);
        return;
    }
    kc_event_release(&early);
    // Nothing was posted, so no answer will come to clear this; left set, it would block every
    // later transfer.
    a->transfer_for = MEDIA_FOR_NONE;
    if (kind == JOB_SEND) {
        status_notice(app, STATUS_ERROR, result == JOB_REFUSED ? kBusy : "Could not read the file.");
        return;
    }
    if (result == JOB_REFUSED) {
        set_upload_status(app, STATUS_ERROR, "Busy - try again shortly");
        return;
    }
    _q_log(LOG_ERR, __FILE__, kind == JOB_AVATAR ? "set_avatar_cb" : "set_group_avatar_cb", __LINE__,
           "avatar: could not read the picked image (%s)", "decode failed");
    set_upload_status(app, STATUS_ERROR, "Could not read that image");
}

// The dialog blocks until the user closes it, hence a thread of its own. It only sets the flag;
// the chosen path is read by chooser_poll on the interface thread.
void *file_dialog_thread(ALLEGRO_THREAD *thread, void *arg) {
    (void)thread;
    app_ctx *app = (app_ctx *)arg;
    al_show_native_file_dialog(app->display, attachments_of(app)->chooser_dialog);
    std::atomic_ref<int>(attachments_of(app)->chooser_done).store(1, std::memory_order_release);
    return nullptr;
}

void avatar_pick(app_ctx *app, const char *path, int group) {
    if (!app || !app->client) return;
    if (group && !app->conv_open) return;
    attachments_of(app)->avatar_upload_is_group = group;
    if (group) attachments_of(app)->avatar_upload_conv = app->open_conv;
    if (!path) {
        _q_log(LOG_ERR, __FILE__, group ? "set_group_avatar_cb" : "set_avatar_cb", __LINE__,
               "avatar: could not read the picked image (%s)", "unresolved URI");
        set_upload_status(app, STATUS_ERROR, "Could not read that image");
        return;
    }
    if (media_transfer_busy(app)) {
        set_upload_status(app, STATUS_ERROR, "Busy - try again shortly");
        return;
    }
    media_job *job = (media_job *)calloc(1, sizeof *job);
    char *copy = strdup(path);
    // Both allocations are tested together; free accepts NULL, so it does not matter which of them
    // failed.
    if (!job || !copy) {
        free(job);
        free(copy);
        set_upload_status(app, STATUS_ERROR, "Busy - try again shortly");
        return;
    }
    job->kind = group ? JOB_GROUP_AVATAR : JOB_AVATAR;
    job->client = app->client;
    job->fd = -1;
    job->path = copy;
    // Copied, because the user may open another chat while the picture is being shrunk and the
    // photo must still go to this group.
    if (group) job->conv = app->open_conv;
    if (!media_job_start(app, job)) {
        media_job_free(job);
        set_upload_status(app, STATUS_ERROR, "Busy - try again shortly");
        return;
    }
    set_upload_status(app, STATUS_INFO, group ? "Uploading group photo…" : "Uploading avatar…");
}

}  // namespace

/* ---- pure rules ---- */

const char *mime_image_ext(const char *mime) {
    // The match is exact and includes case. Besides naming the extension, it is the test for what
    // is fetched as a picture at all: a type such as image/bmp gives NULL and the callers do not
    // fetch it.
    if (!mime) return nullptr;
    if (strcmp(mime, "image/png") == 0) return ".png";
    if (strcmp(mime, "image/jpeg") == 0) return ".jpg";
    if (strcmp(mime, "image/gif") == 0) return ".gif";
    if (strcmp(mime, "image/webp") == 0) return ".webp";
    return nullptr;
}

const char *attachment_mime_for_name(const char *name) {
    static const struct {
        const char *ext;
        const char *mime;
    } kTable[] = {
        {"png", "image/png"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
        {"webp", "image/webp"}, {"txt", "text/plain"},       {"pdf", "application/pdf"}, {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},   {"m4v", "video/mp4"},        {"webm", "video/webm"},     {"mov", "video/quicktime"},
        {"3gp", "video/3gpp"},  {"mkv", "video/x-matroska"},
    };
    // Only the part after the last dot counts, in any case: "cat.PNG" is image/png, while
    // "a.tar.gz" looks up "gz", finds no row and gets the general type.
    const char *dot = name ? strrchr(name, '.') : nullptr;
    if (!dot) return kOctetStream;
    for (const auto &row : kTable)
        if (ascii_iequal(dot + 1, row.ext)) return row.mime;
    return kOctetStream;
}

void attachment_name_from_path(const char *path, char out[ATTACHMENT_NAME_MAX + 1]) {
    if (!out) return;
    const size_t size = ATTACHMENT_NAME_MAX + 1;
    if (!path) {
        snprintf(out, size, "%s", kDefaultName);
        return;
    }
    const size_t scheme = sizeof kContentScheme - 1;
    if (strncmp(path, kContentScheme, scheme) == 0) {
        /* The text after the last "/", ":" or "%2F", percent-decoded. */
        const char *start = path + scheme;
        for (const char *p = path + scheme; *p; p++) {
            if (*p == '/' || *p == ':') start = p + 1;
            if (p[0] == '%' && p[1] == '2' && (p[2] == 'F' || p[2] == 'f')) start = p + 3;
        }
        char decoded[ATTACHMENT_NAME_MAX + 1];
        size_t n = 0;
        for (const char *p = start; *p && n < ATTACHMENT_NAME_MAX; p++) {
            // The second digit is read only when the first was one, so a "%" at the very end is
            // handled within the string. An escape that is not two hex digits is kept as it
            // stands.
            const int hi = p[0] == '%' ? hex_value((unsigned char)p[1]) : -1;
            const int lo = hi >= 0 ? hex_value((unsigned char)p[2]) : -1;
            if (hi >= 0 && lo >= 0) {
                const char byte = (char)(hi << 4 | lo);
                if (byte == 0) break; /* a name ends at a decoded NUL */
                decoded[n++] = byte;
                // Skips the two digits; the loop's own step skips the "%".
                p += 2;
            } else {
                decoded[n++] = *p;
            }
        }
        decoded[n] = 0;
        // An empty name and the two directory names cannot stand for a file, so they get the
        // default name.
        if (n == 0 || strcmp(decoded, ".") == 0 || strcmp(decoded, "..") == 0)
            snprintf(out, size, "%s", kDefaultName);
        else
            screen_copy_cut(out, size, decoded, n);
        return;
    }
    const char *start = path;
    // Both slashes separate: "/home/cat.png" and "pics\cat.png" each give "cat.png". A path ending
    // in a separator leaves nothing and gets the default name.
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') start = p + 1;
    if (!*start)
        snprintf(out, size, "%s", kDefaultName);
    else
        screen_copy_cut(out, size, start);
}

// Decodes, shrinks to AVATAR_SIDE and encodes as PNG into a buffer the caller frees with free.
// Width and height are those of the small picture and are written only on success; on a later
// failure *out is NULL.
int image_to_avatar_png_mem(const uint8_t *data, size_t length, uint8_t **out, size_t *out_length, uint32_t *width,
                            uint32_t *height) {
    if (!data || !out || !out_length || !width || !height) return -1;
    *out = nullptr;
    *out_length = 0;
    ALLEGRO_BITMAP *image = image_load_memory(data, length, 1, nullptr);
    if (!image) return -1;
    ALLEGRO_BITMAP *small = image_shrink(image, AVATAR_SIDE, 1);
    al_destroy_bitmap(image);
    if (!small) return -1;
    uint8_t *buf = (uint8_t *)malloc(AVATAR_PNG_MAX);
    // The memory file writes into buf and does not own it, so buf outlives al_fclose and is
    // returned or freed here.
    ALLEGRO_FILE *f = buf ? al_open_memfile(buf, AVATAR_PNG_MAX, "w") : nullptr;
    bool ok = false;
    int64_t written = 0;
    if (f) {
        ok = al_save_bitmap_f(f, ".png", small);
        // The position after saving is the PNG's length, and it has to be asked for before the
        // file is closed. The buffer itself stays AVATAR_PNG_MAX bytes large.
        written = al_ftell(f);
        al_fclose(f);
    }
    const uint32_t w = (uint32_t)al_get_bitmap_width(small), h = (uint32_t)al_get_bitmap_height(small);
    al_destroy_bitmap(small);
    if (!ok || written <= 0) {
        free(buf);
        return -1;
    }
    *out = buf;
    *out_length = (size_t)written;
    *width = w;
    *height = h;
    return 0;
}

int image_to_avatar_png(const char *path, uint8_t **out, size_t *out_length, uint32_t *width, uint32_t *height) {
    if (!path || !out || !out_length || !width || !height) return -1;
    *out = nullptr;
    *out_length = 0;
    size_t size = 0;
    const int fd = open_regular(path, AVATAR_SOURCE_MAX, &size);
    // Not regular, empty and too large are one failure here; the caller says only that the image
    // could not be read.
    if (fd < 0) return -1;
    uint8_t *buf = (uint8_t *)malloc(size);
    int rc = -1;
    if (buf && read_all(fd, buf, size)) rc = image_to_avatar_png_mem(buf, size, out, out_length, width, height);
    close(fd);
    free(buf);
    return rc;
}

// Returns 1 only for a regular file directly inside dir whose extension agrees with its declared
// type, and then leaves its path in resolved. Every 0 after the argument check leaves resolved
// empty, so a stale path cannot be used.
int download_openable(const char *dir, const char *path, const char *mime, char *resolved, size_t size) {
    if (!dir || !path || !mime || !resolved || size == 0) return 0;
    resolved[0] = 0;
    if (strcmp(mime, kOctetStream) == 0) return 0;
    const char *slash = strrchr(path, '/');
    if (!slash) return 0;
    const char *name = slash + 1;
    if (!*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    // The opener may go by the extension while the sender declared the type, so both must agree:
    // "x.pdf" declared as image/png is refused.
    if (strcmp(attachment_mime_for_name(name), mime) != 0) return 0;
    const std::string parent(path, (size_t)(slash - path));
    char real_dir[PATH_MAX], real_parent[PATH_MAX];
    if (!realpath(dir, real_dir) || !realpath(parent.empty() ? "/" : parent.c_str(), real_parent)) return 0;
    // Real paths are compared, so dots and links cannot lead outside: for "/d/downloads/../x.pdf"
    // the parent resolves to "/d", which is not "/d/downloads", and the file is refused.
    if (strcmp(real_dir, real_parent) != 0) return 0;
    const int n = snprintf(resolved, size, "%s/%s", real_dir, name);
    if (n < 0 || (size_t)n >= size) {
        resolved[0] = 0;
        return 0;
    }
    // O_NOFOLLOW makes the open fail when the name itself is a link, which the comparison of the
    // parents does not see. O_NONBLOCK keeps a FIFO of that name from hanging the window.
    const int fd = open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fd >= 0) close(fd);
    if (!regular) resolved[0] = 0;
    return regular ? 1 : 0;
}

/* ---- the chooser ---- */

void file_dialog_open(app_ctx *app, const char *title, file_dialog_cb done) {
    if (!app || attachments_of(app)->chooser_running) return;
    if (!al_is_native_dialog_addon_initialized()) al_init_native_dialog_addon();
    ALLEGRO_FILECHOOSER *dialog =
        al_create_native_file_dialog(nullptr, title ? title : "", "*.*", ALLEGRO_FILECHOOSER_FILE_MUST_EXIST);
    if (dialog) {
        // Reset before the thread exists: a 1 left by the last chooser would make chooser_poll
        // take this one for closed at once.
        std::atomic_ref<int>(attachments_of(app)->chooser_done).store(0, std::memory_order_release);
        attachments_of(app)->chooser_cb = done;
        attachments_of(app)->chooser_dialog = dialog;
        ALLEGRO_THREAD *thread = al_create_thread(file_dialog_thread, app);
        if (thread) {
            attachments_of(app)->chooser_thread = thread;
            attachments_of(app)->chooser_running = 1;
            al_start_thread(thread);
            return;
        }
        // Back to the state before the call, so the next try starts afresh; the error line below
        // serves both failures.
        al_destroy_native_file_dialog(dialog);
        attachments_of(app)->chooser_dialog = nullptr;
        attachments_of(app)->chooser_cb = nullptr;
    }
    status_set(app, STATUS_ERROR, "Could not open the file dialog.");
}

void chat_attach_file(app_ctx *app) {
    if (!app || !app->client || !app->conv_open) return;
    file_dialog_open(app, "Attach a file", attachment_send_file);
}

void chooser_poll(app_ctx *app) {
    if (!app || !attachments_of(app)->chooser_running) return;
    if (!std::atomic_ref<int>(attachments_of(app)->chooser_done).load(std::memory_order_acquire)) return;
    al_join_thread(attachments_of(app)->chooser_thread, nullptr);
    al_destroy_thread(attachments_of(app)->chooser_thread);
    attachments_of(app)->chooser_thread = nullptr;
    // The state is cleared before the callback runs, so the callback may itself open another
    // chooser.
    attachments_of(app)->chooser_running = 0;
    file_dialog_cb done = attachments_of(app)->chooser_cb;
    attachments_of(app)->chooser_cb = nullptr;
    ALLEGRO_FILECHOOSER *dialog = attachments_of(app)->chooser_dialog;
    attachments_of(app)->chooser_dialog = nullptr;
    // A count of 0 means the user cancelled, and nothing is called. The path belongs to the
    // dialog, which is destroyed right after, so a callback has to copy what it keeps.
    if (done && al_get_native_file_dialog_count(dialog) > 0) done(app, al_get_native_file_dialog_path(dialog, 0));
    al_destroy_native_file_dialog(dialog);
}

/* ---- sending and uploads ---- */

void attachment_send_file(app_ctx *app, const char *path) {
    // Checked again although chat_attach_file did: the chooser may have been open for a while, and
    // the chat or the client may be gone. The file goes to the chat open now.
    if (!app || !app->client || !app->conv_open) return;
    if (!path) {
        status_notice(app, STATUS_ERROR, "Cannot open that file.");
        return;
    }
    if (media_transfer_busy(app)) {
        status_notice(app, STATUS_ERROR, kBusy);
        return;
    }
    size_t size = 0;
    const int fd = open_regular(path, ATTACHMENT_SIZE_MAX, &size);
    // open_regular tells the two cases apart: -1 for a file that cannot be opened or is no regular
    // file, -2 for a size outside 1 to ATTACHMENT_SIZE_MAX.
    if (fd == -1) {
        status_notice(app, STATUS_ERROR, "Cannot open that file.");
        return;
    }
    if (fd < 0) {
        status_notice(app, STATUS_ERROR, "Empty, unreadable, or over the 64 MiB limit.");
        return;
    }
    media_job *job = (media_job *)calloc(1, sizeof *job);
    if (!job) {
        close(fd);
        status_notice(app, STATUS_ERROR, "Could not read the file.");
        return;
    }
    job->kind = JOB_SEND;
    job->client = app->client;
    job->conv = app->open_conv;
    job->fd = fd;
    // The thread reads exactly this many bytes: what is added to the file later is left out, and a
    // file that became shorter fails as unreadable.
    job->size = size;
    attachment_name_from_path(path, job->name);
    // Derived from the name just stored, so the type sent always fits the name sent with it.
    job->mime = attachment_mime_for_name(job->name);
    if (!media_job_start(app, job)) {
        media_job_free(job);
        status_notice(app, STATUS_ERROR, "Could not read the file.");
        return;
    }
    status_set(app, STATUS_INFO, "Sending file…");
}

void set_avatar_cb(app_ctx *app, const char *path) { avatar_pick(app, path, 0); }

void set_group_avatar_cb(app_ctx *app, const char *path) { avatar_pick(app, path, 1); }

void groupinfo_photo_cb(app_ctx *app) {
    if (!app || !app->client || !app->conv_open) return;
    file_dialog_open(app, "Choose a group photo", set_group_avatar_cb);
}

// Meant to be called again and again: seen holds the text last shown by the caller, so each new
// text is passed to the status line once.
void avatar_status_take(app_ctx *app, int group, char *seen, size_t seen_size) {
    if (!app || !seen || seen_size == 0) return;
    const attachments_state *a = attachments_of(app);
    // A group's text is shown only while that same group is open; the user's own avatar text needs
    // no chat.
    const bool ours = group ? a->avatar_upload_is_group && app->conv_open && a->avatar_upload_conv == app->open_conv
                            : !a->avatar_upload_is_group;
    // Another upload's text reads as empty. That also empties seen, so the text is shown again
    // when its own screen comes back.
    const char *text = ours ? a->avatar_upload_status : "";
    if (strcmp(text, seen) == 0) return;
    screen_copy_cut(seen, seen_size, text);
    if (!text[0]) return;
    if (a->avatar_upload_kind == STATUS_SUCCESS)
        status_notice(app, STATUS_SUCCESS, text);
    else
        status_set(app, a->avatar_upload_kind, text);
}

/* ---- downloads ---- */

void attachment_download(app_ctx *app, const media_desc *desc, int open_after) {
    if (!app || !app->client || !desc) return;
    const char *info = open_after ? "Opening…" : "Downloading…";
    char dir[DOWNLOAD_BUILD_PATH_SIZE], name[ATTACHMENT_NAME_MAX + 1], path[DOWNLOAD_BUILD_PATH_SIZE];
    const int n = snprintf(dir, sizeof dir, "%s/downloads", app->data_dir);
    // An empty data directory would make the path "/downloads" at the root of the file system, so
    // it fails here.
    if (n < 0 || (size_t)n >= sizeof dir || !app->data_dir[0]) {
        status_notice(app, STATUS_ERROR, "Download failed.");
        return;
    }
    /* Opened again: the copy saved before, not another one beside it. */
    if (open_after) {
        // Only for opening; saving fetches the file again. No transfer is needed for the copy, so
        // it opens even while another one runs.
        if (const saved_download *copy = saved_copy(app, desc)) {
            // open_saved compares this type with the file's extension, and the field still holds
            // the type of the last download.
            snprintf(attachments_of(app)->download_mime, sizeof attachments_of(app)->download_mime, "%s",
                     desc->mime_type);
            open_saved(app, copy->path);
            return;
        }
    }
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) q_log(LOG_WARNING, "downloads: could not make %s", dir);
    safe_file_name(desc->file_name, name, sizeof name);
    const int m = snprintf(path, sizeof path, "%s/%s", dir, name);
    const bool fits = m >= 0 && (size_t)m < sizeof path;
    // The tests go from left to right, so the client is asked only with a complete path and no
    // transfer running.
    if (fits && !media_transfer_busy(app) && kestrune_client_download_attachment(app->client, desc, path) == 0) {
        media_transfer_posted(app, MEDIA_FOR_DOWNLOAD);
        attachments_of(app)->download_open_after = open_after ? 1 : 0;
        screen_copy_cut(attachments_of(app)->download_path, sizeof attachments_of(app)->download_path, path);
        snprintf(attachments_of(app)->download_mime, sizeof attachments_of(app)->download_mime, "%s", desc->mime_type);
        // Digest and size are copied now because remember_saved needs them at the end, when the
        // descriptor may be wiped, as a queued one is.
        memcpy(attachments_of(app)->download_digest, desc->ref.digest, sizeof attachments_of(app)->download_digest);
        attachments_of(app)->download_size = desc->ref.plaintext_size;
        status_set(app, STATUS_INFO, info);
        return;
    }
    if (fits && queue_request(app, open_after ? QUEUED_OPEN : QUEUED_SAVE, desc, nullptr)) {
        status_set(app, STATUS_INFO, info);
        return;
    }
    // Reached with a usable path only when the transfer could neither be posted nor queued, hence
    // the two messages.
    status_notice(app, STATUS_ERROR, fits ? kBusy : "Download failed.");
}

void attachment_save(app_ctx *app, const media_desc *desc) {
    if (app && app->client && desc) attachment_download(app, desc, 0);
}

void attachment_open(app_ctx *app, const media_desc *desc) {
    if (app && app->client && desc) attachment_download(app, desc, 1);
}

/* ---- images in memory ---- */

ALLEGRO_BITMAP *image_cache_find(app_ctx *app, const uint8_t conv[16], uint64_t msg_id) {
    if (!app || !conv) return nullptr;
    // The bitmap stays the cache's: draw it, but do not destroy or keep it.
    for (const image_cache_entry &e : attachments_of(app)->image_cache)
        if (e.in_use && key_equal(e.key, conv_id::from(conv), msg_id)) return e.bitmap;
    return nullptr;
}

// 0 stands for a full-size picture and also for none at all, so image_view_load asks
// image_cache_find first.
int image_cache_flag(app_ctx *app, const uint8_t conv[16], uint64_t msg_id) {
    if (!app || !conv) return 0;
    for (const image_cache_entry &e : attachments_of(app)->image_cache)
        if (e.in_use && key_equal(e.key, conv_id::from(conv), msg_id)) return e.thumbnail;
    return 0;
}

// Reads the clock once, so all entries are measured against the same moment. An old entry is not
// removed; it simply stops counting.
int image_failed_recently(app_ctx *app, const uint8_t conv[16], uint64_t msg_id) {
    if (!app || !conv) return 0;
    const double now = app_clock();
    for (const image_failure &f : attachments_of(app)->image_failures)
        if (f.in_use && key_equal(f.key, conv_id::from(conv), msg_id) && now - f.time < IMAGE_RETRY_SECONDS) return 1;
    return 0;
}

namespace {

/* Whether an inline fetch for the key may start now. */
bool inline_fetch_allowed(app_ctx *app, const conv_id &conv, uint64_t msg_id) {
    // A queued request goes first, as the user asked for it. One inline picture is decoded at a
    // time, and one already cached or that failed shortly before is not fetched.
    return !media_transfer_busy(app) && attachments_of(app)->queued_kind == QUEUED_NONE &&
           !decoding(app, DECODE_INLINE) && !image_cache_find(app, conv.b, msg_id) &&
           !image_failed_recently(app, conv.b, msg_id);
}

/* An inline fetch that may not start now: whether its picture is still to
 * come (it waits its turn behind the one transfer, or is that transfer),
 * rather than shown or given up on for now. */
int inline_picture_due(app_ctx *app, const conv_id &conv, uint64_t msg_id) {
    return !image_cache_find(app, conv.b, msg_id) && !image_failed_recently(app, conv.b, msg_id);
}

void fetch_started(app_ctx *app, int is_inline, const conv_id &conv, uint64_t msg_id) {
    media_transfer_posted(app, MEDIA_FOR_IMAGE);
    attachments_of(app)->image_fetch_inline = is_inline;
    // Reset for every fetch; image_preview_fetch sets it to 1 after this call, so that order must
    // stay.
    attachments_of(app)->image_fetch_preview = 0;
    attachments_of(app)->image_fetch_key = make_key(conv, msg_id);
}

}  // namespace

// Returns 1 when the picture is on its way or still due, and 0 when nothing is to be expected for
// now. Only files with a thumbnail come here; image_inline_fetch takes those without one.
int image_thumb_fetch(app_ctx *app, const media_desc *file, const uint8_t conv[16], uint64_t msg_id) {
    if (!app || !app->client || !file || !conv || !file->has_thumbnail) return 0;
    if (!inline_fetch_allowed(app, conv_id::from(conv), msg_id))
        return inline_picture_due(app, conv_id::from(conv), msg_id);
    media_desc thumb;
    memset(&thumb, 0, sizeof thumb);
    // A descriptor is made up for the thumbnail alone: its reference comes from the file's, and
    // the type is PNG, which is what media_job_thread makes.
    thumb.ref = file->thumbnail;
    snprintf(thumb.mime_type, sizeof thumb.mime_type, "image/png");
    const int rc = kestrune_client_fetch_attachment_max(app->client, &thumb, KC_FETCH_SMALL_MAX);
    secure_wipe(&thumb, sizeof thumb);
    if (rc != 0) return 0;
    fetch_started(app, 1, conv_id::from(conv), msg_id);
    return 1;
}

int image_preview_fetch(app_ctx *app, const media_desc *image, const conv_id &conv, uint64_t msg_id) {
    if (!app || !app->client || !image) return 0;
    if (!inline_fetch_allowed(app, conv, msg_id)) return inline_picture_due(app, conv, msg_id);
    const uint64_t size = image->ref.plaintext_size;
    if (size < 1 || size > KC_FETCH_SMALL_MAX) {
        /* Never fetched; noted so that it is not looked at every frame. */
        image_failure_note(app, make_key(conv, msg_id));
        return 0;
    }
    media_desc png;
    memset(&png, 0, sizeof png);
    png.ref = image->ref;
    snprintf(png.mime_type, sizeof png.mime_type, "image/png");
    const int rc = kestrune_client_fetch_attachment_max(app->client, &png, KC_FETCH_SMALL_MAX);
    secure_wipe(&png, sizeof png);
    if (rc != 0) return 0;
    fetch_started(app, 1, conv, msg_id);
    attachments_of(app)->image_fetch_preview = 1;
    return 1;
}

int image_inline_fetch(app_ctx *app, const media_desc *desc, const uint8_t conv[16], uint64_t msg_id) {
    if (!app || !app->client || !desc || !conv || desc->has_thumbnail) return 0;
    const uint64_t size = desc->ref.plaintext_size;
    // Without a thumbnail the whole file has to be fetched to show it in the chat, so only
    // supported image types up to KC_FETCH_INLINE_MAX are taken.
    if (size < 1 || size > KC_FETCH_INLINE_MAX || !mime_image_ext(desc->mime_type)) return 0;
    if (!inline_fetch_allowed(app, conv_id::from(conv), msg_id))
        return inline_picture_due(app, conv_id::from(conv), msg_id);
    if (kestrune_client_fetch_attachment_max(app->client, desc, KC_FETCH_INLINE_MAX) != 0) return 0;
    fetch_started(app, 1, conv_id::from(conv), msg_id);
    return 1;
}

void image_view_load(app_ctx *app, const media_desc *desc, const uint8_t conv[16], uint64_t msg_id) {
    if (!app || !app->client || !desc || !conv) return;
    // A thumbnail in the cache is not enough for the viewer; only a full-size picture ends the
    // call here.
    if (image_cache_find(app, conv, msg_id) && !image_cache_flag(app, conv, msg_id)) return;
    const media_key viewed = make_key(conv_id::from(conv), msg_id);
    // The bytes are already here and on a decoding thread. The transfer is over by then, so
    // without this test the same picture would be fetched twice.
    if (decoding(app, DECODE_VIEW, &viewed)) {
        status_set(app, STATUS_INFO, "Loading image…");
        return;
    }
    const char *ext = mime_image_ext(desc->mime_type);
    if (!ext) {
        status_set(app, STATUS_ERROR, "Unsupported image format.");
        return;
    }
    if (!media_transfer_busy(app) &&
        kestrune_client_fetch_attachment_max(app->client, desc, KC_FETCH_VIEWER_MAX) == 0) {
        fetch_started(app, 0, conv_id::from(conv), msg_id);
        status_set(app, STATUS_INFO, "Loading image…");
        return;
    }
    const media_key key = make_key(conv_id::from(conv), msg_id);
    // The key goes along because the viewer's picture is cached under it once start_queued runs
    // the request.
    if (queue_request(app, QUEUED_VIEW, desc, &key)) {
        status_set(app, STATUS_INFO, "Loading image…");
        return;
    }
    status_set(app, STATUS_ERROR, kBusy);
}

namespace {

/* The avatar's fetch for the descriptor desc (the group's, else the
 * peer's) when one names a picture; NULL. */
ALLEGRO_BITMAP *avatar_fetch(app_ctx *app, const conv_id &conv, media_desc &desc) {
    const char *ext = mime_image_ext(desc.mime_type);
    if (ext && kestrune_client_fetch_attachment_max(app->client, &desc, KC_FETCH_SMALL_MAX) == 0) {
        media_transfer_posted(app, MEDIA_FOR_AVATAR);
        attachments_of(app)->avatar_fetch_conv = conv;
    }
    // Wipes the caller's descriptor whether or not the fetch began. The result is always NULL: the
    // picture turns up in the cache later and a following call finds it.
    secure_wipe(&desc, sizeof desc);
    return nullptr;
}

// Gives the entry, not its bitmap, so that callers can tell a picture known to be unusable (an
// entry with NULL) from one not yet fetched (no entry).
const avatar_cache_entry *avatar_cached(app_ctx *app, const conv_id &conv) {
    for (const avatar_cache_entry &e : attachments_of(app)->avatar_cache)
        if (e.in_use && e.conv == conv) return &e;
    return nullptr;
}

}  // namespace

ALLEGRO_BITMAP *avatar_get(app_ctx *app, const uint8_t conv[16]) {
    if (!app || !conv) return nullptr;
    if (const avatar_cache_entry *e = avatar_cached(app, conv_id::from(conv))) return e->bitmap;
    if (!app->client || media_transfer_busy(app) || decoding(app, DECODE_AVATAR)) return nullptr;
    media_desc desc;
    memset(&desc, 0, sizeof desc);
    // 1 means a descriptor was found. The group's is asked for first and the peer's only without
    // it; desc is wiped after each try that found none.
    if (kestrune_client_get_group_avatar_desc(app->client, conv, &desc) != 1) {
        secure_wipe(&desc, sizeof desc);
        if (kestrune_client_get_peer_avatar_desc(app->client, conv, &desc) != 1) {
            secure_wipe(&desc, sizeof desc);
            return nullptr;
        }
    }
    return avatar_fetch(app, conv_id::from(conv), desc);
}

int avatar_due_read(app_ctx *app, const conv_id &conv, int result, const media_desc *desc) {
    if (!app || !desc || !app->client || result != 1) return 0;
    // True while a fetch would still be worth making; whether one may start now is left to
    // avatar_get_read.
    return !avatar_cached(app, conv) && mime_image_ext(desc->mime_type) != nullptr;
}

ALLEGRO_BITMAP *avatar_get_read(app_ctx *app, const conv_id &conv, int result, const media_desc *desc) {
    if (!app || !desc) return nullptr;
    if (const avatar_cache_entry *e = avatar_cached(app, conv)) return e->bitmap;
    if (!app->client || media_transfer_busy(app) || decoding(app, DECODE_AVATAR) || result != 1) return nullptr;
    // A copy, because avatar_fetch wipes the descriptor it is given and this one is the caller's.
    media_desc copy = *desc;
    return avatar_fetch(app, conv, copy);
}

/* ---- the one transfer ---- */

bool media_transfer_busy(const app_ctx *app) {
    // Both are tested, as a job occupies the transfer from its start, before any request has been
    // posted.
    return app && (attachments_of(app)->transfer_for != MEDIA_FOR_NONE || attachments_of(app)->media_job);
}

// To be called right after a successful post: it takes the client's last request as this one's,
// and attachments_take matches the answer by that id.
void media_transfer_posted(app_ctx *app, int what) {
    if (!app) return;
    attachments_of(app)->transfer_for = what;
    attachments_of(app)->transfer_request = kestrune_client_last_request(app->client);
}

bool avatar_upload_running(const app_ctx *app) {
    return app && attachments_of(app)->transfer_for == MEDIA_FOR_AVATAR_UPLOAD;
}

/* ---- the poll and the end ---- */

void attachments_poll(app_ctx *app) {
    if (!app) return;
    opener_poll(app);
    image_decodes_poll(app);
    attachments_state *a = attachments_of(app);
    if (a->media_job) {
        // While the job runs there is no answer to wait for and no line to refresh. The opener and
        // the decodes above are looked after all the same.
        if (!job_done(a->media_job)) return;
        finish_media_job(app);
    }
    if (a->transfer_for == MEDIA_FOR_NONE || !app->client) return;
    /* While it runs, the line says so again when something else wrote it. */
    const char *progress = nullptr;
    // Only what the user asked for has a progress line. Inline pictures and avatars load silently,
    // and an avatar upload has its own text.
    if (a->transfer_for == MEDIA_FOR_IMAGE && !a->image_fetch_inline)
        progress = "Loading image…";
    else if (a->transfer_for == MEDIA_FOR_DOWNLOAD)
        progress = "Downloading…";
    else if (a->transfer_for == MEDIA_FOR_SEND)
        progress = "Sending file…";
    // Written only when it differs, so that an unchanged line is not set again at every poll.
    if (progress && (app->status_kind != STATUS_INFO || strcmp(app->status_text, progress) != 0))
        status_set(app, STATUS_INFO, progress);
}

// 1 means the event was taken and its contents are no longer the caller's; 0 leaves it untouched
// for someone else.
int attachments_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev || ev->kind != KC_EVENT_TRANSFER) return 0;
    attachments_state *a = attachments_of(app);
    /* A job that posted and ended tells its request id first. */
    if (a->media_job && job_done(a->media_job)) finish_media_job(app);
    if (a->transfer_for == MEDIA_FOR_NONE) return 0;
    if (a->media_job) {
        /* Its upload may have ended before its thread told the id: kept
         * until the job is reaped, and taken then when it is its own. */
        const kc_event_transfer *t = ev->data && ev->count >= 1 ? (const kc_event_transfer *)ev->data : nullptr;
        const bool download = t && (t->kind == KC_TRANSFER_DOWNLOAD_FILE || t->kind == KC_TRANSFER_DOWNLOAD_MEMORY);
        // A job only uploads, so a download's answer cannot be its own. One answer can be kept,
        // and a further one is passed back.
        if (a->early_answer.kind || download) return 0;
        a->early_answer = *ev;
        // The contents have moved to early_answer; clearing the caller's event keeps them from
        // being released twice.
        memset(ev, 0, sizeof *ev);
        return 1;
    }
    // 0 is the mark for no known id, so it is not allowed to match an equally empty
    // transfer_request.
    if (ev->request == 0 || ev->request != a->transfer_request) return 0;
    transfer_end(app, ev);
    kc_event_release(ev);
    return 1;
}

void attachments_release(app_ctx *app) {
    if (!app) return;
    image_decodes_stop(app);
    if (attachments_of(app)->media_job) {
        // Waits for the thread to finish reading and posting. This has to happen while the client
        // exists, and app_shutdown calls this before destroying it.
        media_job_join(attachments_of(app)->media_job);
        media_job_free(attachments_of(app)->media_job);
        attachments_of(app)->media_job = nullptr;
    }
    /* A chooser still open touches no client: its completion is dropped,
     * and it is joined once the user closed it. */
    attachments_of(app)->chooser_cb = nullptr;
    // Only a chooser the user has closed is joined, as joining an open one would hang the
    // shutdown. One still open is left running with its fields set.
    if (attachments_of(app)->chooser_running &&
        std::atomic_ref<int>(attachments_of(app)->chooser_done).load(std::memory_order_acquire)) {
        al_join_thread(attachments_of(app)->chooser_thread, nullptr);
        al_destroy_thread(attachments_of(app)->chooser_thread);
        al_destroy_native_file_dialog(attachments_of(app)->chooser_dialog);
        attachments_of(app)->chooser_thread = nullptr;
        attachments_of(app)->chooser_dialog = nullptr;
        attachments_of(app)->chooser_running = 0;
    }
    for (image_cache_entry &e : attachments_of(app)->image_cache)
        if (e.bitmap) al_destroy_bitmap(e.bitmap);
    for (avatar_cache_entry &e : attachments_of(app)->avatar_cache)
        if (e.bitmap) al_destroy_bitmap(e.bitmap);
    // Clears the pointers just destroyed together with in_use, so a second call finds nothing to
    // free and lookups find no entries.
    memset(attachments_of(app)->image_cache, 0, sizeof attachments_of(app)->image_cache);
    memset(attachments_of(app)->image_failures, 0, sizeof attachments_of(app)->image_failures);
    memset(attachments_of(app)->avatar_cache, 0, sizeof attachments_of(app)->avatar_cache);
    memset(attachments_of(app)->saved, 0, sizeof attachments_of(app)->saved);
    attachments_of(app)->saved_next = 0;
    attachments_of(app)->image_cache_next = attachments_of(app)->image_failures_next =
        attachments_of(app)->avatar_cache_next = 0;
    /* Items measured in their image form are cards again. */
    chat_of(app)->chat_cache.valid = 0;
    secure_wipe(&attachments_of(app)->queued_desc, sizeof attachments_of(app)->queued_desc);
    secure_wipe(&attachments_of(app)->viewer_desc, sizeof attachments_of(app)->viewer_desc);
    attachments_of(app)->queued_kind = QUEUED_NONE;
    /* Request ids are the client's: a later client's never answer these. */
    attachments_of(app)->transfer_for = MEDIA_FOR_NONE;
    // With no purpose and no id left, a late answer is turned away by attachments_take.
    attachments_of(app)->transfer_request = 0;
    // An answer kept for the job that was just dropped still owns its contents, and nobody else
    // would free them.
    kc_event_release(&attachments_of(app)->early_answer);
    attachments_of(app)->download_open_after = 0;
    attachments_of(app)->viewer_open = attachments_of(app)->viewer_delete_armed = 0;
}
