/* The one blob transfer of a session: an upload in chunks of 65,552 bytes
 * that resumes from the offset the server holds, or a download into the
 * caller's buffer; each ends unsuccessful after 30 s without progress. */
#include <stdlib.h>
#include <string.h>

#include "client_session_internal.h"
#include "crypto_core.h"
#include "engine_clock.h"
#include "wire_codec.h"

/* A chunk payload area and a frame area, each room for the blob id
 * (WIRE_TAG_BLOB_ID), the chunk (WIRE_TAG_CHUNK) and 65,552 bytes with
 * slack. */
#define CS_TRANSFER_AREA 65616u

// Ending sets the flags but leaves kind in place, so cs_transfer_pump and cs_handle_transfer_frame
// ignore the transfer from here on while kestrune_cs_blob_poll can still report it. A new start is
// refused until the transfer is reset.
static void end_transfer(cs_transfer *t, int success) {
    t->done = 1;
    t->success = success;
}

/* WIRE_FRAME_UPLOAD_BEGIN: the total and, when resuming, the id;
 * WIRE_FRAME_UPLOAD_END: the id; WIRE_FRAME_DOWNLOAD: the id and the offset. */
static int send_blob_frame(cs_session *s, uint8_t type, const blob_id *id, uint64_t value) {
    uint8_t buf[64];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    if (type == WIRE_FRAME_UPLOAD_BEGIN) {
        tlv_put_u64(&w, WIRE_TAG_TOTAL_SIZE, value);
        if (id) tlv_put(&w, WIRE_TAG_BLOB_ID, id->b, ID_LEN);
    } else {
        tlv_put(&w, WIRE_TAG_BLOB_ID, id->b, ID_LEN);
        if (type == WIRE_FRAME_DOWNLOAD) {
            tlv_put_u64(&w, WIRE_TAG_OFFSET, value);
            tlv_put_u64(&w, WIRE_TAG_LENGTH, 0);
        }
    }
    size_t n = 0;
    if (tlv_writer_finish(&w, &n) != WIRE_OK) return -1;
    return cs_send_frame(s, type, buf, n);
}

/* Send-ring slots an upload leaves free for everything else. */
#define CS_TRANSFER_FREE_SLOTS 20

/* 1 queued, 0 refused by a full ring, -1 the frame cannot be built. */
static int queue_chunk(cs_session *s, cs_transfer *t, size_t len) {
    // The payload is built in the first half of chunk_buf and framed into the second, so building
    // the frame never overwrites its own source.
    uint8_t *payload = t->chunk_buf, *frame = t->chunk_buf + CS_TRANSFER_AREA;
    tlv_writer w;
    tlv_writer_init(&w, payload, CS_TRANSFER_AREA);
    tlv_put(&w, WIRE_TAG_BLOB_ID, t->blob.b, ID_LEN);
    tlv_put(&w, WIRE_TAG_CHUNK, t->data + t->sent, (uint32_t)len);
    size_t n = 0, fn = 0;
    if (tlv_writer_finish(&w, &n) != WIRE_OK ||
        frame_header_build(WIRE_FRAME_BLOB_CHUNK, payload, (uint32_t)n, frame, CS_TRANSFER_AREA, &fn) != WIRE_OK)
        return -1;
    return conn_send(s->connection, frame, fn) == 0 ? 1 : 0;
}

// Runs one step per pump: the begin frame, then a wait until cs_handle_transfer_frame has stored
// the blob id, then chunks, then the end frame. A begin or end frame that fails to send is tried
// again on the next pump without renewing last_progress, so the progress limit still applies.
static void upload_step(cs_session *s, cs_transfer *t, uint64_t now) {
    if (!t->begin_sent) {
        if (send_blob_frame(s, WIRE_FRAME_UPLOAD_BEGIN, t->resume ? &t->blob : NULL, t->total_size) != 0) return;
        t->begin_sent = 1;
        t->last_progress = now;
    }
    if (!t->id_known) return;
    while (t->sent < t->total_size) {
        /* chunks leave room for the session's other frames */
        if (conn_send_room(s->connection) <= CS_TRANSFER_FREE_SLOTS) return;
        uint64_t left = t->total_size - t->sent;
        // The last chunk carries the remainder: a total of 100,000 bytes goes out as 65,552 and
        // then 34,448.
        size_t len = left < CS_BLOB_CHUNK ? (size_t)left : CS_BLOB_CHUNK;
        int rc = queue_chunk(s, t, len);
        if (rc < 0) {
            end_transfer(t, 0);
            return;
        }
        if (rc == 0) return; /* the ring is full: the same chunk next step */
        t->sent += len;
        t->last_progress = now;
        // Chunks go straight to conn_send rather than through cs_send_frame, so the send time is
        // recorded here.
        s->last_send = now;
    }
    if (!t->end_sent && send_blob_frame(s, WIRE_FRAME_UPLOAD_END, &t->blob, 0) == 0) {
        t->end_sent = 1;
        t->last_progress = now;
    }
}

// Keeps one request outstanding and asks from the first byte not yet received. A total of 0 means
// the size is not known yet, so it must not count as complete.
static void download_step(cs_session *s, cs_transfer *t) {
    if (t->request_sent || (t->total != 0 && t->received >= t->total)) return;
    if (send_blob_frame(s, WIRE_FRAME_DOWNLOAD, &t->blob, t->received) != 0) return;
    t->request_sent = 1;
    t->offset_at_request = t->received;
}

void cs_transfer_pump(cs_session *s) {
    if (!s) return;
    // Exports are pumped before the checks below, so they advance even when no transfer is active.
    cs_export_pump(s);
    cs_transfer *t = &s->results.transfer;
    if (t->kind == CS_TRANSFER_NONE || t->done) return;
    uint64_t now = engine_mono_ms();
    // The first comparison keeps the unsigned subtraction from wrapping to a huge value if
    // last_progress is later than now.
    if (now > t->last_progress && now - t->last_progress > CS_PROGRESS_LIMIT_MS) {
        end_transfer(t, 0);
        return;
    }
    if (t->kind == CS_TRANSFER_UPLOAD)
        upload_step(s, t, now);
    else
        download_step(s, t);
}

void cs_handle_transfer_frame(cs_session *s, uint8_t type, const uint8_t *p, size_t n) {
    cs_transfer *t = &s->results.transfer;
    if (t->kind == CS_TRANSFER_NONE || t->done) return;
    const uint8_t *v;
    uint32_t vlen;
    uint64_t now = engine_mono_ms();
    int has_id = tlv_find_exact(p, n, WIRE_TAG_BLOB_ID, ID_LEN, &v) == WIRE_OK;
    if (type == WIRE_FRAME_UPLOAD_READY) {
        // The first ready frame fixes the id and the offset; a repeat is ignored because it would
        // move sent in the middle of the upload.
        if (t->kind != CS_TRANSFER_UPLOAD || t->id_known || !has_id) return;
        t->blob = blob_id::from(v);
        t->id_known = 1;
        const uint8_t *off;
        // An offset past the total is ignored and sending starts at 0. An offset equal to the
        // total leaves no chunks, so the end frame follows directly.
        if (tlv_find_exact(p, n, WIRE_TAG_OFFSET, 8, &off) == WIRE_OK && be_get64(off) <= t->total_size)
            t->sent = be_get64(off);
        t->last_progress = now;
        return;
    }
    if (type == WIRE_FRAME_BLOB_CHUNK) {
        if (t->kind != CS_TRANSFER_DOWNLOAD || !has_id || !t->blob.is(v)) return;
        const uint8_t *chunk;
        if (tlv_find_bounded(p, n, WIRE_TAG_CHUNK, 0, CS_BLOB_CHUNK, &chunk, &vlen) != WIRE_OK) return;
        // A chunk that would pass the end of the caller's buffer ends the download instead of
        // being cut short; one that fills it exactly is accepted.
        if (t->received + vlen > t->capacity) {
            end_transfer(t, 0);
            return;
        }
        memcpy(t->buffer + t->received, chunk, vlen);
        t->received += vlen;
        t->last_progress = now;
        return;
    }
    /* The end of an upload, or of one download request */
    if (t->id_known && has_id && !t->blob.is(v)) return;
    const uint8_t *sz;
    int has_size = tlv_find_exact(p, n, WIRE_TAG_TOTAL_SIZE, 8, &sz) == WIRE_OK;
    // A missing size reads as 0, which ends either kind of transfer unsuccessfully.
    uint64_t size = has_size ? be_get64(sz) : 0;
    t->last_progress = now;
    if (t->kind == CS_TRANSFER_UPLOAD) {
        /* only the whole blob stored counts: a shorter one would not decrypt */
        end_transfer(t, has_size && t->id_known && size == t->total_size && t->sent == t->total_size);
        return;
    }
    // Clearing request_sent lets the next pump ask for the rest. With a total of 200,000, a
    // request that ends at 131,104 is followed by one from that offset; if that one adds nothing,
    // received still equals offset_at_request and the download fails rather than asking forever.
    t->request_sent = 0;
    t->total = size;
    if (size == 0)
        end_transfer(t, 0);
    else if (t->received >= size)
        end_transfer(t, t->received == size);
    else if (t->received == t->offset_at_request)
        end_transfer(t, 0);
}

// Releases the chunk buffer as well, unlike kestrune_cs_blob_reset. Clearing the struct nulls the
// pointer, so a second call does no harm.
void cs_transfer_free(cs_session *s) {
    cs_transfer *t = &s->results.transfer;
    free(t->chunk_buf);
    memset(t, 0, sizeof(*t));
}

// Records the transfer without sending anything; cs_transfer_pump does the work. The data is not
// copied, so the caller must keep it valid and unchanged until the transfer ends or is reset.
int kestrune_cs_blob_upload_start(cs_session *s, const uint8_t *data, uint64_t size, const uint8_t *blob_id) {
    if (!s || s->state != CS_STATE_SIGNED_IN || !data || size == 0) return -1;
    cs_transfer *t = &s->results.transfer;
    if (t->kind != CS_TRANSFER_NONE) return -1;
    if (!t->chunk_buf) {
        t->chunk_buf = (uint8_t *)malloc(2 * CS_TRANSFER_AREA);
        if (!t->chunk_buf) return -1;
    }
    // The buffer pointer is carried across the memset, which would otherwise leak it.
    uint8_t *keep = t->chunk_buf;
    memset(t, 0, sizeof(*t));
    t->chunk_buf = keep;
    t->kind = CS_TRANSFER_UPLOAD;
    t->data = data;
    t->total_size = size;
    if (blob_id) {
        t->blob = blob_id::from(blob_id);
        t->resume = 1;
    }
    t->last_progress = engine_mono_ms();
    return 0;
}

// Returns 0 until the server's ready frame has arrived, even for a resumed upload whose id the
// caller supplied.
int kestrune_cs_blob_upload_id(const cs_session *s, uint8_t out[16]) {
    if (!s || !out || s->results.transfer.kind != CS_TRANSFER_UPLOAD || !s->results.transfer.id_known) return 0;
    s->results.transfer.blob.to(out);
    return 1;
}

// Chunks are written straight into the caller's buffer, which must stay valid until the download
// ends or is reset. The id is known from the start, so end frames naming another blob are ignored
// at once.
int kestrune_cs_blob_download_start(cs_session *s, const uint8_t blob_id[16], uint8_t *buffer, uint64_t capacity) {
    if (!s || s->state != CS_STATE_SIGNED_IN || !blob_id || !buffer || capacity == 0) return -1;
    cs_transfer *t = &s->results.transfer;
    if (t->kind != CS_TRANSFER_NONE) return -1;
    uint8_t *keep = t->chunk_buf;
    memset(t, 0, sizeof(*t));
    t->chunk_buf = keep;
    t->kind = CS_TRANSFER_DOWNLOAD;
    t->blob = blob_id::from(blob_id);
    t->id_known = 1;
    t->buffer = buffer;
    t->capacity = capacity;
    t->last_progress = engine_mono_ms();
    return 0;
}

int kestrune_cs_blob_poll(const cs_session *s, int *ended, int *success, uint8_t blob_id[16], uint64_t *size) {
    if (!s || s->results.transfer.kind == CS_TRANSFER_NONE) return 0;
    const cs_transfer *t = &s->results.transfer;
    // Leaving the signed-in state also counts as ended, though done may still be 0; success then
    // stays 0.
    if (ended) *ended = t->done || s->state != CS_STATE_SIGNED_IN;
    if (success) *success = t->success;
    if (blob_id) t->blob.to(blob_id);
    // For a download this is the bytes received so far; for an upload it is the full size, not the
    // progress.
    if (size) *size = t->kind == CS_TRANSFER_DOWNLOAD ? t->received : t->total_size;
    return 1;
}

// Drops the transfer in any state without telling the server, and keeps the chunk buffer for the
// next upload.
void kestrune_cs_blob_reset(cs_session *s) {
    if (!s) return;
    cs_transfer *t = &s->results.transfer;
    uint8_t *keep = t->chunk_buf;
    memset(t, 0, sizeof(*t));
    t->chunk_buf = keep;
}
