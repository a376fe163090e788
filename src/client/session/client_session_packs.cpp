/* Keeping the emoji and sticker packs in step with the server's signed
 * manifests (one kind at a time, emoji first), and the request for a page
 * of older history. Both end after 30 s without progress: a pack kind is
 * then marked failed until the next sign-in, a history request ends failed.
 * A pack's progress is a manifest taken, or bytes of the file asked for:
 * frames about anything else (chunks of files never asked for, empty
 * chunks) keep no sync alive, or a server could hold the kinds behind it
 * back for ever. */
#include <stdlib.h>
#include <string.h>

#include "client_session_internal.h"
#include "crypto_core.h"
#include "engine_clock.h"
#include "msg_ops.h"
#include "pack_store.h"
#include "wire_codec.h"
#include "wire_kinds.h"

// First size of the buffer a pack file is gathered in; pack_chunk doubles it as needed and stops
// at CS_PACK_FILE_MAX.
#define PACK_BUFFER_START 65536u

// NULL when the session was set up without a pack of that kind, so a kind that comes from a caller
// or a push is tested before use.
static emoji_pack *pack_of(cs_session *s, int kind) {
    return kind == PACK_KIND_STICKER ? s->params.sticker_pack : s->params.emoji_pack;
}

static int pack_bit(int kind) { return kind == PACK_KIND_STICKER ? CS_PACK_BIT_STICKER : CS_PACK_BIT_EMOJI; }

/* The reply's pack kind; anything but a sticker pack reads as the emoji pack. */
static int pack_kind_of(const uint8_t *p, size_t n) {
    const uint8_t *v;
    return tlv_find_exact(p, n, WIRE_TAG_PACK_KIND, 1, &v) == WIRE_OK && v[0] == PACK_KIND_STICKER ? PACK_KIND_STICKER
                                                                                                   : PACK_KIND_EMOJI;
}

/* Abandons the fetch; the loaded pack stays as it was. */
static void pack_fetch_reset(cs_session *s) {
    // The file buffer and its capacity are kept for the next file. The kind is not marked failed
    // here, but its wanted bit went when the manifest was asked for, so it is fetched again only
    // once something sets that bit anew.
    cs_pack_sync *ps = &s->results.pack;
    pack_update_abort(pack_of(s, ps->kind));
    ps->in_progress = ps->fetch_active = ps->chunk_requested = 0;
    ps->received = ps->size = 0;
}

static void pack_progress(cs_session *s) { s->results.pack.last_progress = engine_mono_ms(); }

// The failed bit hides the kind from cs_pack_step, which then goes on to the other one. The reset
// leaves ps->kind alone, so the bit and the aborted pack belong to the same kind.
static void pack_mark_failed(cs_session *s) {
    cs_pack_sync *ps = &s->results.pack;
    const int bit = pack_bit(ps->kind);
    s->pack_failed |= bit;
    s->pack_wanted &= ~bit;
    pack_fetch_reset(s);
}

// Moves the update on by one file: the pack names the next page it lacks and cs_pack_step asks for
// it. Any answer but 1 is taken as no page left, and the update is committed, or aborted if the
// commit fails.
static void pack_fetch_next(cs_session *s) {
    cs_pack_sync *ps = &s->results.pack;
    emoji_pack *pack = pack_of(s, ps->kind);
    char name[64];
    if (pack_update_next_page(pack, name, sizeof(name)) == 1) {
        memcpy(ps->file_name, name, sizeof(name));
        ps->fetch_active = 1;
        ps->received = ps->size = 0;
        ps->chunk_requested = 0;
        // No byte count can equal this, so an end frame that comes before the first request went
        // out is not mistaken for a reply that brought nothing.
        ps->offset_at_request = UINT64_MAX;
        return;
    }
    ps->fetch_active = 0;
    if (pack_update_commit(pack) != 0) pack_update_abort(pack);
    ps->in_progress = 0;
}

/* 1 when the reply is of another kind than the one being fetched: that
 * kind is marked failed and the reply dropped. */
static int pack_reply_check(cs_session *s, const uint8_t *p, size_t n) {
    cs_pack_sync *ps = &s->results.pack;
    if (!ps->in_progress) return 0;
    if (pack_kind_of(p, n) == ps->kind) return 0;
    // The kind being fetched is the one that fails, not the one the reply names. While stickers
    // are fetched, a reply without a kind tag reads as emoji and so fails the stickers.
    pack_mark_failed(s);
    return 1;
}

// The limit of 63 leaves room for the terminating zero in the 64-byte file_name. Comparing lengths
// first keeps a mere prefix of the name from matching.
static int name_matches(const cs_pack_sync *ps, const uint8_t *p, size_t n) {
    const uint8_t *v;
    uint32_t vlen;
    return tlv_find_bounded(p, n, WIRE_TAG_PACK_FILE_NAME, 1, 63, &v, &vlen) == WIRE_OK &&
           strlen(ps->file_name) == vlen && memcmp(ps->file_name, v, vlen) == 0;
}

// Appends a chunk to the file being fetched. No offset is read from the frame, so the bytes must
// arrive in order; a chunk for another file, or one that comes after a reset, is dropped.
static void pack_chunk(cs_session *s, const uint8_t *p, size_t n) {
    cs_pack_sync *ps = &s->results.pack;
    const uint8_t *v;
    uint32_t vlen;
    if (!ps->fetch_active || !name_matches(ps, p, n) ||
        tlv_find_bounded(p, n, WIRE_TAG_PACK_FILE_CHUNK, 0, CS_PACK_CHUNK_MAX, &v, &vlen) != WIRE_OK)
        return;
    // Tested before the buffer grows: it keeps received within CS_PACK_FILE_MAX, which the capped
    // capacity below relies on.
    if (ps->received + vlen > CS_PACK_FILE_MAX) {
        pack_fetch_reset(s);
        return;
    }
    if (ps->received + vlen > ps->file_capacity) {
        uint64_t cap = ps->file_capacity ? ps->file_capacity : PACK_BUFFER_START;
        // With 65536 bytes held and 1000 more to add, 66536 are needed and the capacity becomes
        // 131072. Cutting it to the maximum afterwards still leaves enough, as the need was
        // checked against that maximum above.
        while (cap < ps->received + vlen)
            cap *= 2;
        if (cap > CS_PACK_FILE_MAX) cap = CS_PACK_FILE_MAX;
        // Kept in its own pointer because a failed realloc leaves the old buffer allocated, and
        // ps->file must still point to it.
        uint8_t *grown = (uint8_t *)realloc(ps->file, cap);
        if (!grown) {
            pack_fetch_reset(s);
            return;
        }
        ps->file = grown;
        ps->file_capacity = cap;
    }
    // An empty chunk must not count as progress, and as a first chunk it would find no buffer
    // allocated yet.
    if (vlen == 0) return;
    memcpy(ps->file + ps->received, v, vlen);
    ps->received += vlen;
    pack_progress(s);
}

// Ends one reply, not necessarily the file. With a size of 200000 and 65536 received, clearing
// chunk_requested lets cs_pack_step ask for the rest from offset 65536; once all is there, the
// file goes to the pack.
static void pack_file_end(cs_session *s, const uint8_t *p, size_t n) {
    cs_pack_sync *ps = &s->results.pack;
    if (!ps->fetch_active || !name_matches(ps, p, n)) return;
    ps->chunk_requested = 0;
    const uint8_t *v;
    // A missing size reads as 0 and abandons the fetch, as do a size over the limit and more bytes
    // than the size announced.
    ps->size = tlv_find_exact(p, n, WIRE_TAG_TOTAL_SIZE, 8, &v) == WIRE_OK ? be_get64(v) : 0;
    if (ps->size == 0 || ps->size > CS_PACK_FILE_MAX || ps->received > ps->size) {
        pack_fetch_reset(s);
        return;
    }
    if (ps->received < ps->size) {
        // Otherwise the same offset would be asked for again and again until the time limit.
        if (ps->received == ps->offset_at_request) pack_fetch_reset(s); /* nothing came */
        return;
    }
    if (pack_update_put_page(pack_of(s, ps->kind), ps->file_name, ps->file, (size_t)ps->received) == 0)
        pack_fetch_next(s);
    else
        pack_fetch_reset(s);
}

void cs_handle_pack_frame(cs_session *s, uint8_t type, const uint8_t *p, size_t n) {
    cs_pack_sync *ps = &s->results.pack;
    const uint8_t *v, *sig;
    uint32_t vlen;
    if (type == WIRE_FRAME_PACK_CHANGED) {
        /* a push, not a reply: it never fails the kind being fetched */
        int kind = pack_kind_of(p, n);
        int bit = pack_bit(kind);
        // Set even while this kind is being fetched: cs_pack_step asks for the manifest again once
        // that fetch is over.
        if (pack_of(s, kind) && !(s->pack_failed & bit)) s->pack_wanted |= bit;
        return;
    }
    if (pack_reply_check(s, p, n)) return;
    switch (type) {
        case WIRE_FRAME_PACK_MANIFEST_NEWER: {
            emoji_pack *pack = pack_of(s, ps->kind);
            // A manifest counts only as the answer to our request; one that comes while a file is
            // being fetched would begin the update anew under it.
            if (!pack || !ps->in_progress || ps->fetch_active) return;
            if (tlv_find_exact(p, n, WIRE_TAG_PACK_MANIFEST_SIGNATURE, 64, &sig) != WIRE_OK ||
                tlv_find_bounded(p, n, WIRE_TAG_PACK_MANIFEST, 1, FRAME_MAX_PAYLOAD, &v, &vlen) != WIRE_OK) {
                ps->in_progress = 0;
                return;
            }
            if (pack_update_begin(pack, v, vlen, sig, s->server_key) < 0) {
                pack_update_abort(pack);
                ps->in_progress = 0;
                return;
            }
            pack_progress(s);
            // When the pack lacks no page, this commits at once without asking for a file.
            pack_fetch_next(s);
            return;
        }
        case WIRE_FRAME_PACK_MANIFEST_CURRENT:
            ps->in_progress = 0;
            return;
        case WIRE_FRAME_PACK_FILE_CHUNK:
            pack_chunk(s, p, n);
            return;
        case WIRE_FRAME_PACK_FILE_END:
            pack_file_end(s, p, n);
            return;
        default:
            return;
    }
}

// Clearing the pointer along with the rest makes a second call harmless.
void cs_pack_free(cs_session *s) {
    cs_pack_sync *ps = &s->results.pack;
    free(ps->file);
    memset(ps, 0, sizeof(*ps));
}

static void history_deadline(cs_session *s, uint64_t now) {
    cs_history *h = &s->results.history;
    if (!h->running) return;
    // Progress is seen by the delivered count having changed since the last step, so the time is
    // taken here and not when a message arrives.
    if (h->delivered != h->delivered_seen) {
        h->delivered_seen = h->delivered;
        h->last_progress = now;
    }
    // The first test guards the unsigned subtraction: a last_progress of 1005 against a now of
    // 1000 would wrap to a huge wait and fail the request at once.
    if (now > h->last_progress && now - h->last_progress > CS_PROGRESS_LIMIT_MS) {
        h->running = 0;
        h->failed = 1;
        h->ready = 1;
        h->callback = NULL;
        h->user = NULL;
        /* the page ends here, failed, as its end frame would end it: the
         * hook takes it now as it takes that frame */
        if (s->reply_hook) s->reply_hook(s->reply_hook_user, s, WIRE_FRAME_HISTORY_END);
    }
}

// Drives both jobs and is meant to be called again and again. A call does at most one thing for
// the packs: give up a stalled kind, ask for a manifest, or ask for the next part of a file. The
// history deadline comes first because it also holds for a session without packs.
void cs_pack_step(cs_session *s) {
    if (!s || s->state != CS_STATE_SIGNED_IN) return;
    uint64_t now = engine_mono_ms();
    history_deadline(s, now);
    if (!s->params.emoji_pack && !s->params.sticker_pack) return;
    cs_pack_sync *ps = &s->results.pack;
    if (ps->in_progress && now > ps->last_progress && now - ps->last_progress > CS_PROGRESS_LIMIT_MS) {
        pack_mark_failed(s);
        return;
    }
    if (s->pack_wanted && !ps->in_progress) {
        int open = s->pack_wanted & ~s->pack_failed;
        int kind = (open & CS_PACK_BIT_EMOJI) ? PACK_KIND_EMOJI : (open & CS_PACK_BIT_STICKER) ? PACK_KIND_STICKER : -1;
        if (kind < 0) {
            // Only failed kinds were wanted; dropping their bits lets
            // kestrune_cs_pack_sync_pending report that nothing is left to do.
            s->pack_wanted = open;
            return;
        }
        int bit = pack_bit(kind);
        emoji_pack *pack = pack_of(s, kind);
        if (!pack) {
            s->pack_wanted &= ~bit;
            return;
        }
        uint8_t buf[32];
        tlv_writer w;
        tlv_writer_init(&w, buf, sizeof(buf));
        int version = pack_version(pack);
        tlv_put_u32(&w, WIRE_TAG_PACK_VERSION, version > 0 ? (uint32_t)version : 0);
        tlv_put_u8(&w, WIRE_TAG_PACK_KIND, (uint8_t)kind);
        size_t n = 0;
        // State changes only once the frame is sent, so after a failed send the wanted bit stands
        // and the next step tries again. Clearing the bit now, not at the end, lets a change
        // pushed meanwhile set it anew.
        if (tlv_writer_finish(&w, &n) == WIRE_OK && cs_send_frame(s, WIRE_FRAME_PACK_MANIFEST, buf, n) == 0) {
            ps->kind = (uint8_t)kind;
            ps->in_progress = 1;
            ps->fetch_active = 0;
            ps->last_progress = now;
            s->pack_wanted &= ~bit;
        }
        return;
    }
    // One request at a time. A size of 0 means that no end frame has told the file's length yet,
    // so the first request goes out without knowing it.
    if (ps->fetch_active && !ps->chunk_requested && (ps->size == 0 || ps->received < ps->size)) {
        uint8_t buf[128];
        tlv_writer w;
        tlv_writer_init(&w, buf, sizeof(buf));
        tlv_put(&w, WIRE_TAG_PACK_FILE_NAME, ps->file_name, (uint32_t)strlen(ps->file_name));
        tlv_put_u64(&w, WIRE_TAG_OFFSET, ps->received);
        tlv_put_u8(&w, WIRE_TAG_PACK_KIND, ps->kind);
        size_t n = 0;
        if (tlv_writer_finish(&w, &n) == WIRE_OK && cs_send_frame(s, WIRE_FRAME_PACK_FILE, buf, n) == 0) {
            ps->chunk_requested = 1;
            ps->offset_at_request = ps->received;
        }
    }
}

// Only notes the wish; cs_pack_step sends the request. The range is checked before pack_of, which
// would read any other number as the emoji pack.
int kestrune_cs_request_pack_sync(cs_session *s, int which) {
    if (!s || which < PACK_KIND_EMOJI || which > PACK_KIND_STICKER || s->state != CS_STATE_SIGNED_IN ||
        !pack_of(s, which))
        return -1;
    int bit = pack_bit(which);
    if (s->results.pack.in_progress && s->results.pack.kind == which) return -1;
    s->pack_wanted |= bit;
    return 0;
}

int kestrune_cs_request_emoji_sync(cs_session *s) {
    (void)kestrune_cs_request_pack_sync(s, PACK_KIND_EMOJI);
    return 0;
}

int kestrune_cs_pack_sync_pending(const cs_session *s) {
    if (!s || (!s->params.emoji_pack && !s->params.sticker_pack)) return 0;
    return s->pack_wanted != 0 || s->results.pack.in_progress;
}

uint32_t kestrune_cs_pack_failed(const cs_session *s) { return s ? (uint32_t)s->pack_failed : 0; }

/* ---- history ---- */

void cs_handle_history_end(cs_session *s, const uint8_t *p, size_t n) {
    cs_history *h = &s->results.history;
    if (!h->running) return; /* nobody asked */
    const uint8_t *v;
    // Without a sequence the lowest is 0, and without the more tag the history counts as ended.
    h->lowest = tlv_find_exact(p, n, WIRE_TAG_SEQUENCE, 8, &v) == WIRE_OK ? be_get64(v) : 0;
    h->more = tlv_find_exact(p, n, WIRE_TAG_HISTORY_MORE, 1, &v) == WIRE_OK && v[0] != 0;
    h->callback = NULL;
    h->user = NULL;
    h->running = 0;
    h->failed = 0;
    h->ready = 1;
}

// One request runs at a time. Starting a new one wipes the result of the last, even if nobody took
// it.
int cs_request_history(cs_session *s, const uint8_t conv[16], uint64_t before, uint32_t count,
                       kestrune_history_cb callback, void *user) {
    if (!s || !conv || s->state != CS_STATE_SIGNED_IN || !s->params.store) return -1;
    cs_history *h = &s->results.history;
    if (h->running) return -1;
    uint64_t cleared = ms_conv_cleared_at(s->params.store, conv);
    // Nothing is left to fetch below the point the conversation was cleared at: cleared at 100, a
    // page before 101 is refused, while one before 102 can still bring 101.
    if (cleared != 0 && cleared + 1 >= before) return -1;
    uint8_t buf[64];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    tlv_put(&w, WIRE_TAG_CONV, conv, 16);
    tlv_put_u64(&w, WIRE_TAG_SEQUENCE, before);
    if (count) tlv_put_u32(&w, WIRE_TAG_HISTORY_COUNT, count);
    size_t n = 0;
    if (tlv_writer_finish(&w, &n) != WIRE_OK) return -1;
    memset(h, 0, sizeof(*h));
    h->conv = conv_id::from(conv);
    h->callback = callback;
    h->user = callback ? user : NULL;
    // The conversation and callback are in place before the frame goes, but running is set only
    // after it went; a failed send takes the callback back.
    if (cs_send_frame(s, WIRE_FRAME_REQUEST_HISTORY, buf, n) != 0) {
        h->callback = NULL;
        h->user = NULL;
        return -1;
    }
    h->running = 1;
    h->last_progress = engine_mono_ms();
    return 0;
}

int kestrune_cs_fetch_history(cs_session *s, const uint8_t conv[16], uint64_t before, uint32_t count) {
    return cs_request_history(s, conv, before, count, NULL, NULL);
}

int kestrune_cs_fetch_history_with_callback(cs_session *s, const uint8_t conv[16], uint64_t before, uint32_t count,
                                            kestrune_history_cb callback, void *user) {
    if (!callback) return -1;
    return cs_request_history(s, conv, before, count, callback, user);
}

int kestrune_cs_history_running(const cs_session *s) { return s ? s->results.history.running : 0; }

int kestrune_cs_history_has_callback(const cs_session *s) { return s && s->results.history.callback ? 1 : 0; }

// Hands out a finished request's result once, a failed one too, so the caller must look at failed.
// With a NULL out the result is dropped.
int kestrune_cs_take_history_result(cs_session *s, kestrune_history_result *out) {
    if (!s || !s->results.history.ready) return 0;
    const cs_history *h = &s->results.history;
    if (out) {
        out->conv = h->conv;
        out->delivered = h->delivered;
        out->lowest = h->lowest;
        out->more = h->more;
        out->failed = h->failed;
    }
    s->results.history.ready = 0;
    return 1;
}
