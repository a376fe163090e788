/* The transfer job: the interface's upload and download starters (blob
 * encryption and cache reads off the mutex), the worker's step that moves
 * the blob through the session, and the file a download writes. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "blob_cache.h"
#include "client_session_requests.h"
#include "client_session_room.h"
#include "crypto_blob.h"
#include "crypto_core.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_hidden.h"
#include "voice_codec.h"

/* ---- encryption and installing a job ---- */

int kestrune_client_encrypt_blob(const uint8_t *data, size_t length, uint8_t **out, size_t *out_length,
                                 uint8_t blob_id[16], uint8_t key[32], uint8_t salt[16], uint32_t *chunk_count,
                                 uint8_t hash[64]) {
    if (!data || !out || !out_length || !blob_id || !key || !salt || !chunk_count || !hash) return -1;
    *out = NULL;
    if (length == 0 || length > BLOB_MAX_PLAIN) return -1;
    ::blob_id fresh;
    if (blob_key_new(key, salt, &fresh) != 0) return -1;
    fresh.to(blob_id);
    size_t sealed = blob_sealed_size(length);
    uint8_t *buf = (uint8_t *)malloc(sealed);
    if (!buf) return -1;
    size_t n = 0;
    if (blob_encrypt(key, salt, blob_id, data, length, buf, sealed, &n, chunk_count, hash) != 0) {
        free(buf);
        return -1;
    }
    *out = buf;
    *out_length = n;
    return 0;
}

/* One encrypted blob with its reference, before it is installed. */
struct sealed_blob {
    uint8_t *data = nullptr;
    size_t len = 0;
    media_ref ref{};
    ~sealed_blob() {
        free(data);
        crypto_wipe(&ref, sizeof ref);
    }
};

static int seal(const uint8_t *data, size_t length, sealed_blob *b) {
    return kestrune_client_encrypt_blob(data, length, &b->data, &b->len, b->ref.blob_id.b, b->ref.blob_key, b->ref.salt,
                                        &b->ref.chunk_count, b->ref.digest) == 0
               ? (b->ref.plaintext_size = length, 0)
               : -1;
}

static int transfer_active_locked(const kestrune_client *c) {
    return c->jobs.transfer.running && !c->jobs.transfer.done;
}

/* 1 when a new job may be installed now (store open, nothing active). */
static int may_start(kestrune_client *c) {
    kc_lock(c);
    int ok = c->config.store && !transfer_active_locked(c);
    kc_unlock(c);
    return ok;
}

/* The buffers a job owns, wiped where they may hold plaintext. */
static void job_free(kc_transfer *t) {
    free(t->upload);
    t->upload = NULL;
    t->upload_len = 0;
    free(t->thumb);
    t->thumb = NULL;
    t->thumb_len = 0;
    t->thumb_pending = 0;
    if (t->download) {
        crypto_wipe(t->download, t->download_size);
        free(t->download);
    }
    t->download = NULL;
    t->download_size = 0;
    crypto_wipe(&t->desc, sizeof t->desc);
    crypto_wipe(&t->thumb_ref, sizeof t->thumb_ref);
    crypto_wipe(&t->link, sizeof t->link);
    t->upload_id_known = 0;
}

void kc_transfer_free_locked(kestrune_client *c) { job_free(&c->jobs.transfer); }

static void failed_slot_free(kc_failed_upload *f) {
    job_free(&f->job);
    crypto_wipe(f, sizeof *f);
}

void kc_failed_uploads_free_locked(kestrune_client *c) {
    for (kc_failed_upload &f : c->jobs.failed_uploads)
        if (f.id) failed_slot_free(&f);
}

static int keeps_when_failed(const kc_transfer *t) {
    return (t->kind == KC_TRANSFER_ATTACHMENT || t->kind == KC_TRANSFER_VOICE) && t->upload && t->upload_len;
}

/* The job failed: it moves, with its sealed bytes, into a free slot (the
 * oldest is dropped when none is free, and logged). Mutex held. */
static void keep_failed_locked(kestrune_client *c) {
    kc_transfer *t = &c->jobs.transfer;
    kc_failed_upload *slot = NULL, *oldest = NULL;
    for (kc_failed_upload &f : c->jobs.failed_uploads) {
        if (!f.id && !slot) slot = &f;
        if (f.id && (!oldest || f.id < oldest->id)) oldest = &f;
    }
    if (!slot) {
        q_log(LOG_WARNING, "client: a failed upload was dropped for a newer one");
        failed_slot_free(oldest);
        slot = oldest;
    }
    slot->id = ++c->jobs.failed_upload_ids;
    slot->again_at_signin = 1;
    slot->again_now = 0;
    slot->job = *t;
    /* the slot owns the buffers now */
    t->upload = NULL;
    t->upload_len = 0;
    t->thumb = NULL;
    t->thumb_len = 0;
    q_log(LOG_NOTICE, "client: an upload failed: it goes again after the next sign-in, or on Retry");
}

size_t kc_failed_uploads_locked(const kestrune_client *c, const conv_id &conv, kestrune_failed_upload *out,
                                size_t cap) {
    size_t n = 0;
    for (uint64_t next = 0;;) { /* oldest first: by id */
        const kc_failed_upload *best = NULL;
        for (const kc_failed_upload &f : c->jobs.failed_uploads)
            if (f.id > next && f.job.conv == conv && (!best || f.id < best->id)) best = &f;
        if (!best) break;
        next = best->id;
        if (out && n < cap) {
            kestrune_failed_upload *o = &out[n];
            memset(o, 0, sizeof *o);
            o->id = best->id;
            o->kind = best->job.kind;
            o->size = best->job.desc.ref.plaintext_size;
            snprintf(o->name, sizeof o->name, "%s", best->job.desc.file_name);
        }
        n++;
    }
    return out ? (n < cap ? n : cap) : n;
}

size_t kestrune_client_failed_uploads(kestrune_client *c, const uint8_t conv[16], kestrune_failed_upload *out,
                                      size_t cap) {
    if (!c || !conv || !out) return 0;
    kc_lock(c);
    size_t n = kc_failed_uploads_locked(c, conv_id::from(conv), out, cap);
    kc_unlock(c);
    return n;
}

static kc_failed_upload *failed_by_id(kestrune_client *c, uint64_t id) {
    for (kc_failed_upload &f : c->jobs.failed_uploads)
        if (id && f.id == id) return &f;
    return NULL;
}

static void drop_result_locked(kc_transfer *t) {
    if (t->result) {
        crypto_wipe(t->result, t->result_len);
        free(t->result);
    }
    t->result = NULL;
    t->result_len = 0;
}

/* Clears the previous job and starts a new one of the kind, with the
 * request its end answers; conv NULL for a job of no conversation. Mutex
 * held. */
static kc_transfer *begin_job_locked(kestrune_client *c, uint32_t kind, const conv_id *conv) {
    kc_transfer_free_locked(c);
    kc_transfer *t = &c->jobs.transfer;
    drop_result_locked(t);
    memset(t, 0, sizeof(*t));
    t->kind = kind;
    t->running = 1;
    if (conv) t->conv = *conv;
    t->request = kc_request_new_locked(c, KC_EVENT_TRANSFER, conv ? conv->b : NULL, KC_REQUEST_JOB);
    return t;
}

/* The failed upload becomes the transfer job again, from its start (or
 * from the server's offset when its id was known); the slot is freed. */
static void retry_failed_locked(kestrune_client *c, kc_failed_upload *f) {
    kc_transfer job = f->job;
    crypto_wipe(f, sizeof *f); /* the buffers move on with the copy */
    kc_transfer *t = begin_job_locked(c, job.kind, &job.conv);
    const uint64_t request = t->request;
    *t = job;
    t->request = request;
    t->running = 1;
    t->started = 0;
    t->done = 0;
    t->success = 0;
    t->thumb_started = 0;
    crypto_wipe(&job, sizeof job);
}

int kestrune_client_retry_upload(kestrune_client *c, uint64_t id) {
    if (!c) return -1;
    kc_lock(c);
    kc_failed_upload *f = failed_by_id(c, id);
    const int ok = f && c->config.store && !transfer_active_locked(c);
    if (ok) retry_failed_locked(c, f);
    kc_unlock(c);
    return ok ? 0 : -1;
}

void kestrune_client_forget_upload(kestrune_client *c, uint64_t id) {
    if (!c) return;
    kc_lock(c);
    kc_failed_upload *f = failed_by_id(c, id);
    if (f) failed_slot_free(f);
    kc_unlock(c);
}

void kc_transfer_event_taken_locked(kestrune_client *c, uint64_t request) {
    kc_transfer *t = &c->jobs.transfer;
    if (request != 0 && t->request == request && t->kind == KC_TRANSFER_DOWNLOAD_MEMORY) drop_result_locked(t);
}

/* The job is done: its event, with a copy of the bytes a fetch into memory
 * brought (the single slot keeps its own until it or the event is taken);
 * mutex held. */
static void transfer_event_locked(kestrune_client *c) {
    kc_transfer *t = &c->jobs.transfer;
    int success = t->success ? 1 : 0;
    kc_event_transfer *p = (kc_event_transfer *)calloc(1, sizeof(*p));
    if (p) {
        p->kind = t->kind;
        if (t->kind == KC_TRANSFER_DOWNLOAD_FILE && success) snprintf(p->path, sizeof p->path, "%s", t->final_path);
        if (t->kind == KC_TRANSFER_DOWNLOAD_MEMORY && success && t->result) {
            p->bytes = (uint8_t *)kc_event_copy(t->result, t->result_len);
            p->length = p->bytes ? t->result_len : 0;
            if (!p->bytes) success = 0;
        }
    } else {
        success = 0;
    }
    if (!success && t->success) q_log(LOG_WARNING, "client: no memory for a transfer's event");
    int upload = t->kind != KC_TRANSFER_DOWNLOAD_FILE && t->kind != KC_TRANSFER_DOWNLOAD_MEMORY;
    kc_event_answer_locked(c, KC_EVENT_TRANSFER, success ? 0 : 1, upload ? t->conv.b : NULL, p, p ? 1 : 0);
}

/* Installs an encrypted upload (the job takes the buffers): 0, or -1 when
 * no store is open or a job is active (the buffers stay the caller's).
 * conv NULL: an upload of no conversation (the own avatar). */
static int install_upload(kestrune_client *c, uint32_t kind, const conv_id *conv, sealed_blob *main, const char *mime,
                          const char *name, sealed_blob *thumb, uint32_t w, uint32_t h, const voice_desc *voice,
                          const link_preview *link) {
    kc_lock(c);
    if (!c->config.store || transfer_active_locked(c)) {
        kc_unlock(c);
        return -1;
    }
    kc_transfer *t = begin_job_locked(c, kind, conv);
    if (main) {
        t->upload = main->data;
        t->upload_len = main->len;
        main->data = NULL;
        t->desc.ref = main->ref;
    }
    if (mime) snprintf(t->desc.mime_type, sizeof t->desc.mime_type, "%s", mime);
    if (name) snprintf(t->desc.file_name, sizeof t->desc.file_name, "%s", name);
    if (thumb && thumb->data) {
        t->thumb = thumb->data;
        t->thumb_len = thumb->len;
        thumb->data = NULL;
        t->thumb_ref = thumb->ref;
        t->thumb_pending = 1;
        t->thumb_w = w;
        t->thumb_h = h;
    }
    if (voice) {
        t->duration_ms = voice->duration_ms;
        t->sample_rate = voice->sample_rate;
        t->wave_len = voice->waveform_length;
        memcpy(t->wave, voice->waveform, sizeof t->wave);
    }
    if (link) t->link = *link;
    kc_unlock(c);
    return 0;
}

int kestrune_client_upload_start(kestrune_client *c, const uint8_t *data, size_t length, const char *mime,
                                 uint32_t kind, const uint8_t conv[16]) {
    if (!c || !data || length == 0 || length > BLOB_MAX_PLAIN) return -1;
    if (kind < KC_TRANSFER_ATTACHMENT || kind > KC_TRANSFER_LINK_PREVIEW || kind == KC_TRANSFER_DOWNLOAD_FILE ||
        kind == KC_TRANSFER_DOWNLOAD_MEMORY)
        return -1;
    if (!may_start(c)) return -1; /* busy: nothing is encrypted */
    sealed_blob b;
    if (seal(data, length, &b) != 0) return -1;
    const conv_id to = conv ? conv_id::from(conv) : conv_id{};
    return install_upload(c, kind, conv ? &to : NULL, &b, mime, NULL, NULL, 0, 0, NULL, NULL);
}

int kestrune_client_send_attachment_ex(kestrune_client *c, const uint8_t conv[16], const uint8_t *data, size_t size,
                                       const char *name, const char *mime, const uint8_t *thumb, size_t thumb_size,
                                       uint32_t width, uint32_t height) {
    if (!c || !conv || !data || size == 0 || size > BLOB_MAX_PLAIN) return -1;
    const conv_id to = conv_id::from(conv);
    if (!may_start(c)) return -1;
    sealed_blob b, tb;
    if (seal(data, size, &b) != 0) return -1;
    if (thumb && thumb_size > 0 && thumb_size <= BLOB_MAX_PLAIN && seal(thumb, thumb_size, &tb) != 0) {
        free(tb.data); /* the attachment goes without a thumbnail */
        tb.data = NULL;
    }
    return install_upload(c, KC_TRANSFER_ATTACHMENT, &to, &b, mime, name, &tb, width, height, NULL, NULL);
}

int kestrune_client_send_attachment(kestrune_client *c, const uint8_t conv[16], const uint8_t *data, size_t size,
                                    const char *name, const char *mime) {
    return kestrune_client_send_attachment_ex(c, conv, data, size, name, mime, NULL, 0, 0, 0);
}

int kestrune_client_send_voice(kestrune_client *c, const uint8_t conv[16], const int16_t *samples, size_t count,
                               uint32_t rate) {
    if (!c || !conv || !samples || count == 0 || rate == 0) return -1;
    const conv_id to = conv_id::from(conv);
    size_t encoded = adpcm_encoded_size(count);
    if (encoded == 0 || encoded > BLOB_MAX_PLAIN) return -1;
    if (!may_start(c)) return -1;
    uint8_t *bytes = (uint8_t *)malloc(encoded);
    if (!bytes) return -1;
    size_t n = adpcm_encode(samples, count, bytes, encoded);
    voice_desc *v = (voice_desc *)calloc(1, sizeof(voice_desc));
    sealed_blob b;
    int rc = -1;
    if (v && n > 0) {
        v->waveform_length = (uint8_t)voice_waveform(samples, count, v->waveform, VOICE_WAVE_MAX);
        /* 64 bits: 32 would wrap after about 4.5 minutes at 16 kHz. */
        uint64_t ms = (uint64_t)count * 1000u / rate;
        v->duration_ms = ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms;
        v->sample_rate = rate;
        if (seal(bytes, n, &b) == 0)
            rc = install_upload(c, KC_TRANSFER_VOICE, &to, &b, "audio/adpcm", NULL, NULL, 0, 0, v, NULL);
    }
    free(v);
    crypto_wipe(bytes, encoded);
    free(bytes);
    return rc;
}

int kestrune_client_send_link_preview(kestrune_client *c, const uint8_t conv[16], const link_preview *link,
                                      const uint8_t *image, size_t image_size) {
    if (!c || !conv || !link) return -1;
    const conv_id to = conv_id::from(conv);
    if (!link->has_image)
        return install_upload(c, KC_TRANSFER_LINK_PREVIEW, &to, NULL, NULL, NULL, NULL, 0, 0, NULL, link);
    if (!image || image_size == 0 || image_size > BLOB_MAX_PLAIN) return -1;
    if (!may_start(c)) return -1;
    sealed_blob b;
    if (seal(image, image_size, &b) != 0) return -1;
    return install_upload(c, KC_TRANSFER_LINK_PREVIEW, &to, &b, link->image.mime_type, NULL, NULL, 0, 0, NULL, link);
}

/* conv NULL: the own avatar. */
static int upload_labelled(kestrune_client *c, uint32_t kind, const conv_id *conv, const uint8_t *data, size_t size,
                           const char *label) {
    if (!c || !data || size == 0 || size > BLOB_MAX_PLAIN) return -1;
    if (!may_start(c)) return -1;
    sealed_blob b;
    if (seal(data, size, &b) != 0) return -1;
    char name[128];
    snprintf(name, sizeof name, "%s", label ? label : "");
    return install_upload(c, kind, conv, &b, "image/png", name, NULL, 0, 0, NULL, NULL);
}

int kestrune_client_upload_avatar(kestrune_client *c, const uint8_t *data, size_t size, const char *label) {
    return upload_labelled(c, KC_TRANSFER_OWN_AVATAR, NULL, data, size, label);
}

int kestrune_client_upload_group_avatar(kestrune_client *c, const uint8_t conv[16], const uint8_t *data, size_t size,
                                        const char *label) {
    if (!conv) return -1;
    const conv_id to = conv_id::from(conv);
    return upload_labelled(c, KC_TRANSFER_GROUP_AVATAR, &to, data, size, label);
}

/* ---- downloads ---- */

/* Splits "dir/name.ext" into "dir/name" and ".ext" (no extension for a
 * leading dot or none in the last component). */
static void split_ext(const char *path, std::string_view *stem, std::string_view *ext) {
    std::string_view p(path);
    size_t slash = p.rfind('/');
    size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = p.rfind('.');
    if (dot == std::string_view::npos || dot <= base) dot = p.size();
    *stem = p.substr(0, dot);
    *ext = p.substr(dot);
}

/* The plaintext into a fresh 0600 temporary of a random hidden name in the
 * path's folder (tmp holds its template and then its name), made durable:
 * 0, or -1 with nothing left. The name is never made from the peer's: a
 * file the user saved as "<name>.tmp" is no leftover of ours to remove,
 * and a name of up to 255 bytes still has room for its temporary. */
static int write_temporary(const char *path, char *tmp, size_t tmp_size, const uint8_t *data, size_t length) {
    const char *slash = strrchr(path, '/');
    const int dir_len = slash ? (int)(slash - path) + 1 : 0;
    const int w = snprintf(tmp, tmp_size, "%.*s.kestrune-XXXXXX", dir_len, path);
    if (w < 0 || (size_t)w >= tmp_size) return -1;
    /* O_EXCL underneath: a planted link or file at the drawn name is never
     * followed or reused, another name is drawn. */
    const int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) return -1;
    size_t off = 0;
    while (off < length) {
        ssize_t n = write(fd, data + off, length - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += (size_t)n;
    }
    int ok = off == length && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    if (close(fd) != 0) ok = 0;
    if (!ok) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

int kc_write_new_file(const char *path, const uint8_t *data, size_t length, char *final_path, size_t final_size) {
    if (!path || !path[0] || (!data && length) || !final_path || final_size == 0) return -1;
    char tmp[600];
    if (write_temporary(path, tmp, sizeof tmp, data, length) != 0) return -1;
    std::string_view stem, ext;
    split_ext(path, &stem, &ext);
    for (int n = 0; n <= KC_DOWNLOAD_NAME_TRIES; n++) {
        char name[600];
        int w = n == 0 ? snprintf(name, sizeof name, "%s", path)
                       : snprintf(name, sizeof name, "%.*s (%d)%.*s", (int)stem.size(), stem.data(), n, (int)ext.size(),
                                  ext.data());
        if (w < 0 || (size_t)w >= sizeof name || (size_t)w >= final_size) break;
        if (renameat2(AT_FDCWD, tmp, AT_FDCWD, name, RENAME_NOREPLACE) == 0) {
            memcpy(final_path, name, (size_t)w + 1);
            return 0;
        }
        if (errno != EEXIST) break;
    }
    unlink(tmp);
    return -1;
}

/* Decrypts the sealed blob against the descriptor into a new buffer: 0, or
 * -1 (nothing kept) when it does not open or match. */
static int open_blob(const media_desc *d, const uint8_t *sealed, size_t sealed_len, uint8_t **out, size_t *out_len) {
    size_t size = (size_t)d->ref.plaintext_size;
    uint8_t *plain = (uint8_t *)malloc(size);
    if (!plain) return -1;
    size_t n = 0;
    if (blob_decrypt(d->ref.blob_key, d->ref.salt, d->ref.blob_id.b, sealed, sealed_len, d->ref.chunk_count,
                     d->ref.digest, plain, size, &n) != 0 ||
        n != size) {
        crypto_wipe(plain, size);
        free(plain);
        return -1;
    }
    *out = plain;
    *out_len = n;
    return 0;
}

/* Completes a download from its plaintext: KC_TRANSFER_DOWNLOAD_MEMORY
 * keeps it, KC_TRANSFER_DOWNLOAD_FILE writes the file. Takes the plaintext; mutex held. */
static void finish_download_locked(kc_transfer *t, uint8_t *plain, size_t len) {
    if (t->kind == KC_TRANSFER_DOWNLOAD_MEMORY) {
        t->result = plain;
        t->result_len = len;
        t->success = 1;
        return;
    }
    t->success = kc_write_new_file(t->path, plain, len, t->final_path, sizeof t->final_path) == 0 ? 1 : 0;
    crypto_wipe(plain, len);
    free(plain);
}

int kestrune_client_download_start(kestrune_client *c, const media_desc *desc, uint32_t kind, const char *path,
                                   uint64_t limit) {
    if (!c || !desc) return -1;
    if (kind != KC_TRANSFER_DOWNLOAD_FILE && kind != KC_TRANSFER_DOWNLOAD_MEMORY) return -1;
    if (kind == KC_TRANSFER_DOWNLOAD_FILE && (!path || !path[0] || strlen(path) > 511)) return -1;
    uint64_t size = desc->ref.plaintext_size;
    /* A peer declares the size: refuse before allocating anything. */
    if (size == 0 || size > BLOB_MAX_PLAIN || size > limit) return -1;
    if (!blob_sizes_valid(size, desc->ref.chunk_count)) return -1;
    if (!may_start(c)) return -1;
    size_t sealed = blob_sealed_size((size_t)size);
    uint8_t *buf = (uint8_t *)malloc(sealed);
    if (!buf) return -1;

    /* A cached copy is read and opened off the mutex; one that fails its
     * check is fetched again and left where it is: the key and digest that
     * failed are this message's, and a peer may name another
     * conversation's blob with a wrong key. A damaged copy is replaced once
     * a fetched one passes its check. */
    kc_lock(c);
    char *cache_dir = c->config.blob_dir ? strdup(c->config.blob_dir) : NULL;
    kc_unlock(c);
    uint8_t *plain = NULL;
    size_t plain_len = 0;
    if (cache_dir) {
        size_t got = 0;
        if (blobcache_read(cache_dir, desc->ref.server_blob_id.b, buf, sealed, &got) == 0)
            (void)open_blob(desc, buf, got, &plain, &plain_len);
        free(cache_dir);
    }

    kc_lock(c);
    if (!c->config.store || transfer_active_locked(c)) {
        kc_unlock(c);
        crypto_wipe(buf, sealed);
        free(buf);
        if (plain) {
            crypto_wipe(plain, plain_len);
            free(plain);
        }
        return -1;
    }
    kc_transfer *t = begin_job_locked(c, kind, NULL);
    t->desc = *desc;
    if (path) snprintf(t->path, sizeof t->path, "%s", path);
    if (plain) {
        crypto_wipe(buf, sealed);
        free(buf);
        t->started = 1;
        finish_download_locked(t, plain, plain_len);
        t->done = 1;
        transfer_event_locked(c);
        kc_transfer_free_locked(c);
    } else {
        t->download = buf;
        t->download_size = sealed;
    }
    kc_unlock(c);
    return 0;
}

int kestrune_client_download_attachment(kestrune_client *c, const media_desc *desc, const char *path) {
    if (!path) return -1;
    return kestrune_client_download_start(c, desc, KC_TRANSFER_DOWNLOAD_FILE, path, BLOB_MAX_PLAIN);
}

int kestrune_client_fetch_attachment(kestrune_client *c, const media_desc *desc) {
    return kestrune_client_download_start(c, desc, KC_TRANSFER_DOWNLOAD_MEMORY, NULL, BLOB_MAX_PLAIN);
}

int kestrune_client_fetch_attachment_max(kestrune_client *c, const media_desc *desc, uint64_t limit) {
    return kestrune_client_download_start(c, desc, KC_TRANSFER_DOWNLOAD_MEMORY, NULL, limit);
}

int kestrune_client_take_fetched_data(kestrune_client *c, uint8_t **data, size_t *length) {
    if (!c || !data || !length) return 0;
    kc_lock(c);
    kc_transfer *t = &c->jobs.transfer;
    int ok = t->kind == KC_TRANSFER_DOWNLOAD_MEMORY && t->done && t->success && t->result;
    if (ok) {
        *data = t->result;
        *length = t->result_len;
        t->result = NULL;
        t->result_len = 0;
    }
    kc_unlock(c);
    return ok ? 1 : 0;
}

int kestrune_client_transfer_status(kestrune_client *c, int *busy, int *done, int *success) {
    if (!c) return -1;
    kc_lock(c);
    const kc_transfer *t = &c->jobs.transfer;
    if (busy) *busy = transfer_active_locked(c);
    if (done) *done = (int)t->done;
    if (success) *success = (int)t->success;
    kc_unlock(c);
    return 0;
}

int kestrune_client_download_path(kestrune_client *c, char *out, size_t size) {
    if (!c || !out || size == 0) return -1;
    kc_lock(c);
    const kc_transfer *t = &c->jobs.transfer;
    size_t n = strlen(t->final_path);
    int ok = t->kind == KC_TRANSFER_DOWNLOAD_FILE && t->done && t->success && n > 0 && n < size;
    if (ok) memcpy(out, t->final_path, n + 1);
    kc_unlock(c);
    return ok ? 0 : -1;
}

static int store_desc(kestrune_client *c, int (*get)(const ms_store *, const uint8_t *, media_desc *),
                      const uint8_t *conv, media_desc *out) {
    if (!c || !out) return -1;
    kc_lock(c);
    int rc = c->config.store ? get(c->config.store, conv, out) : -1;
    kc_unlock(c);
    return rc;
}

static int own_avatar(const ms_store *s, const uint8_t *, media_desc *out) { return ms_avatar(s, out); }

int kestrune_client_get_own_avatar_desc(kestrune_client *c, media_desc *out) {
    return store_desc(c, own_avatar, NULL, out);
}

int kestrune_client_get_peer_avatar_desc(kestrune_client *c, const uint8_t conv[16], media_desc *out) {
    if (!conv) return -1;
    return store_desc(c, ms_conv_peer_avatar, conv, out);
}

int kestrune_client_get_group_avatar_desc(kestrune_client *c, const uint8_t conv[16], media_desc *out) {
    if (!conv) return -1;
    return store_desc(c, ms_conv_group_avatar, conv, out);
}

/* ---- the worker's step ---- */

static void finish_job_locked(kestrune_client *c, int success) {
    kc_transfer *t = &c->jobs.transfer;
    t->success = success ? 1 : 0;
    t->done = 1;
    transfer_event_locked(c);
    if (!success && keeps_when_failed(t)) keep_failed_locked(c);
    kc_transfer_free_locked(c);
}

/* The kind's action once the server holds the blob; 1 on success. */
static int upload_done_locked(kestrune_client *c, cs_session *s) {
    kc_transfer *t = &c->jobs.transfer;
    switch (t->kind) {
        case KC_TRANSFER_ATTACHMENT:
            return kestrune_cs_send_file(s, t->conv.b, &t->desc) == 0;
        case KC_TRANSFER_GROUP_AVATAR:
            return kestrune_cs_send_group_avatar(s, t->conv.b, &t->desc) == 0;
        case KC_TRANSFER_OWN_AVATAR:
            return c->config.store &&
                   ms_set_avatar(c->config.store, &t->desc) == 0; /* then sent by send_avatars_locked */
        case KC_TRANSFER_VOICE: {
            voice_desc *v = (voice_desc *)calloc(1, sizeof(voice_desc));
            if (!v) return 0;
            v->media = t->desc;
            v->duration_ms = t->duration_ms;
            v->sample_rate = t->sample_rate;
            v->waveform_length = t->wave_len;
            memcpy(v->waveform, t->wave, sizeof v->waveform);
            int ok = kestrune_cs_send_voice(s, t->conv.b, v) == 0;
            crypto_wipe(v, sizeof(*v));
            free(v);
            return ok;
        }
        case KC_TRANSFER_LINK_PREVIEW: {
            link_preview *l = &t->link;
            media_desc img = t->desc;
            img.has_thumbnail = 0;
            l->image = img;
            return kestrune_cs_send_link_preview(s, t->conv.b, l) == 0;
        }
        default:
            return 0;
    }
}

/* The thumbnail of an attachment goes first; 1 while it is in hand. */
static int thumbnail_step_locked(kestrune_client *c, cs_session *s) {
    kc_transfer *t = &c->jobs.transfer;
    if (!t->thumb_pending) return 0;
    if (!t->thumb_started) {
        if (kestrune_cs_blob_upload_start(s, t->thumb, t->thumb_len, NULL) != 0) {
            free(t->thumb); /* goes without a thumbnail */
            t->thumb = NULL;
            t->thumb_pending = 0;
            return 0;
        }
        t->thumb_started = 1;
        return 1;
    }
    int ended = 0, ok = 0;
    blob_id server_id;
    if (kestrune_cs_blob_poll(s, &ended, &ok, server_id.b, NULL) && !ended) return 1;
    kestrune_cs_blob_reset(s);
    if (ended && ok) {
        t->desc.has_thumbnail = 1;
        t->desc.thumbnail = t->thumb_ref;
        t->desc.thumbnail.server_blob_id = server_id;
        t->desc.thumbnail_width = t->thumb_w;
        t->desc.thumbnail_height = t->thumb_h;
    }
    free(t->thumb);
    t->thumb = NULL;
    t->thumb_pending = 0;
    t->thumb_started = 0;
    t->started = 0;
    return 1;
}

/* Tells every conversation about our stored avatar, only as far as the send
 * ring has room for a content message each (one pass cannot take a hundred);
 * the job is done once the last was sent. */
static void send_avatars_locked(kestrune_client *c, cs_session *s) {
    kc_transfer *t = &c->jobs.transfer;
    uint32_t n = c->config.store ? ms_conv_count(c->config.store) : 0;
    while (t->avatar_next < n) {
        if (kestrune_cs_send_room(s) < kc_command_cost(KC_CMD_SEND_TEXT)) return;
        conv_id id;
        /* not to one the server removed: the user is no longer in it */
        if (ms_conv_id_at(c->config.store, t->avatar_next, &id) == 0 &&
            ms_conv_in_scope(c->config.store, id, MS_CONVS_JOINED) == 1)
            (void)kestrune_cs_send_avatar(s, id.b);
        t->avatar_next++;
    }
    finish_job_locked(c, 1);
}

/* A step that took its full share of frames, each a whole chunk, grows the
 * download by at least this much (a chunk frame carries at most
 * CS_BLOB_CHUNK = BLOB_CHUNK_SIZE + 16 bytes). */
static const uint64_t kc_full_step_bytes = (uint64_t)CS_FRAMES_PER_STEP * BLOB_CHUNK_SIZE;

/* The session takes 16 frames per step and the pass then waits: a 64 MiB
 * download would need over 60 passes. While the last step brought nothing
 * but whole chunks and more frames wait, the session is stepped again (its
 * connection holds at most 64 frames), at most KC_DOWNLOAD_EXTRA_STEPS
 * times. Any other frame among them ends the extra steps, so messages,
 * receipts and notifications keep the usual pace of the pass. */
static void download_more_steps_locked(kc_transfer *t, cs_session *s) {
    int ended = 0;
    uint64_t got = 0;
    if (!kestrune_cs_blob_poll(s, &ended, NULL, NULL, &got) || ended) return;
    for (int i = 0; i < KC_DOWNLOAD_EXTRA_STEPS; i++) {
        if (got < t->download_seen + kc_full_step_bytes || kestrune_cs_frames_waiting(s) == 0) break;
        t->download_seen = got;
        kestrune_cs_step(s);
        if (!kestrune_cs_blob_poll(s, &ended, NULL, NULL, &got) || ended) return;
    }
    t->download_seen = got;
}

void kc_transfer_step_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    kc_transfer *t = &c->jobs.transfer;
    if (!t->running || t->done) {
        /* a failed upload goes again once a sign-in came since it failed */
        kc_failed_upload *next = NULL;
        for (kc_failed_upload &f : c->jobs.failed_uploads)
            if (f.id && f.again_now && (!next || f.id < next->id)) next = &f;
        if (!next) return;
        q_log(LOG_NOTICE, "client: a failed upload goes again now that the server is back");
        retry_failed_locked(c, next);
    }
    if (t->avatar_sending) {
        send_avatars_locked(c, s);
        return;
    }
    int upload = t->kind != KC_TRANSFER_DOWNLOAD_FILE && t->kind != KC_TRANSFER_DOWNLOAD_MEMORY;
    if (t->kind == KC_TRANSFER_LINK_PREVIEW && !t->link.has_image) {
        finish_job_locked(c, kestrune_cs_send_link_preview(s, t->conv.b, &t->link) == 0);
        return;
    }
    if (t->kind == KC_TRANSFER_ATTACHMENT && thumbnail_step_locked(c, s)) return;
    if (!t->started) {
        int rc =
            upload
                ? kestrune_cs_blob_upload_start(s, t->upload, t->upload_len, t->upload_id_known ? t->upload_id.b : NULL)
                : kestrune_cs_blob_download_start(s, t->desc.ref.server_blob_id.b, t->download, t->download_size);
        if (rc != 0) {
            finish_job_locked(c, 0);
            return;
        }
        t->started = 1;
    }
    if (upload && !t->upload_id_known && kestrune_cs_blob_upload_id(s, t->upload_id.b)) t->upload_id_known = 1;
    int ended = 0, ok = 0;
    blob_id server_id;
    uint64_t size = 0;
    if (!upload) download_more_steps_locked(t, s);
    if (kestrune_cs_blob_poll(s, &ended, &ok, server_id.b, &size) && !ended) return;
    kestrune_cs_blob_reset(s);
    if (!ended || !ok) {
        finish_job_locked(c, 0);
        return;
    }
    if (upload) {
        t->desc.ref.server_blob_id = server_id;
        int stored = upload_done_locked(c, s);
        if (stored && t->kind == KC_TRANSFER_OWN_AVATAR) {
            t->avatar_sending = 1;
            t->avatar_next = 0;
            send_avatars_locked(c, s);
            return;
        }
        finish_job_locked(c, stored);
        return;
    }
    if (size > t->download_size) {
        finish_job_locked(c, 0);
        return;
    }
    /* The decryption, the file and the cache write run without the mutex, on
     * buffers the worker takes from the job: no other thread changes a
     * running job (starts refuse it, free waits for the worker). */
    uint8_t *sealed = t->download;
    size_t sealed_size = t->download_size;
    t->download = NULL;
    t->download_size = 0;
    media_desc *d = (media_desc *)malloc(sizeof(media_desc));
    std::string path = t->path, final_path(sizeof t->final_path, '\0');
    const uint32_t kind = t->kind;
    const char *cache_dir = c->config.blob_dir; /* fixed while the worker runs */
    const uint64_t cache_limit = c->config.blob_cache_limit;
    if (d) *d = t->desc;
    kc_unlock(c);
    uint8_t *plain = NULL;
    size_t plain_len = 0;
    int opened = d && open_blob(d, sealed, (size_t)size, &plain, &plain_len) == 0;
    int written = 0;
    if (opened && kind == KC_TRANSFER_DOWNLOAD_FILE) {
        written = kc_write_new_file(path.c_str(), plain, plain_len, final_path.data(), final_path.size()) == 0;
        crypto_wipe(plain, plain_len);
        free(plain);
        plain = NULL;
    }
    kc_lock(c);
    if (!opened) {
        finish_job_locked(c, 0);
    } else {
        if (kind == KC_TRANSFER_DOWNLOAD_FILE) {
            t->success = (uint32_t)written;
            snprintf(t->final_path, sizeof t->final_path, "%s", final_path.c_str());
        } else {
            finish_download_locked(t, plain, plain_len);
        }
        t->done = 1;
        transfer_event_locked(c);
        kc_transfer_free_locked(c);
    }
    /* Only bytes that passed their check are cached, once the job is done:
     * the interface need not wait for the cache's write, nor for the wipe of
     * the worker's buffers. */
    kc_unlock(c);
    if (opened && cache_dir && cache_limit)
        (void)blobcache_put(cache_dir, d->ref.server_blob_id.b, sealed, (size_t)size, cache_limit);
    crypto_wipe(sealed, sealed_size);
    free(sealed);
    if (d) {
        crypto_wipe(d, sizeof(*d));
        free(d);
    }
    kc_lock(c);
}

void kc_failed_uploads_after_signin_locked(kestrune_client *c) {
    kc_assert_locked(c);
    /* once a sign-in each: one that fails again waits for the next, or
     * for the user's Retry */
    for (kc_failed_upload &f : c->jobs.failed_uploads)
        if (f.id && f.again_at_signin) {
            f.again_at_signin = 0;
            f.again_now = 1;
        }
}

void kc_transfer_after_signin_locked(kestrune_client *c) {
    kc_assert_locked(c);
    kc_transfer *t = &c->jobs.transfer;
    if (!t->running || t->done) return;
    if (t->avatar_sending) return; /* the blob is stored: the rest are told on this connection */
    if (t->thumb_started) {
        t->thumb_started = 0; /* the thumbnail starts again */
        return;
    }
    if (!t->started) return;
    int upload = t->kind != KC_TRANSFER_DOWNLOAD_FILE && t->kind != KC_TRANSFER_DOWNLOAD_MEMORY;
    if (upload && t->upload_id_known && t->upload) {
        t->started = 0; /* resumes with the server's id */
        return;
    }
    finish_job_locked(c, 0);
}
