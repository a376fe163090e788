/*
 * Lends messages to a callback as ms_msg_peek views without copying their text, from a
 * conversation's window in memory or from its archive file. Both sources fill the view through
 * peek_of, so the text limit is the same for each. A window walk keeps its place in the caller's
 * mark, which resume_at turns back into an index on the next call. The archive path needs a reader
 * that is made, then bound to a store, then walked; each walk opens the file afresh and frees the
 * record before it returns.
 */
#include "msg_scan.h"
#include "store_internal.h"

#include <string.h>

#include "archive_record.h"
#include "crypto_core.h"
#include "message_records.h"
#include "store_envelope.h"

namespace {

bool same_message(const ms_msg &m, const ms_walk_mark &mark) {
    return m.msg_id == mark.msg_id && m.sender == mark.sender && memcmp(m.sender_device, mark.device, 32) == 0;
}

/* The index to go on from: below the mark's message where it now stands,
 * else from the mark's place counted from the newest (the message it named
 * left the window). count when nothing is left. */
uint32_t resume_at(const ms_conv *c, const ms_walk_mark &mark) {
    const uint32_t n = c->msg_count;
    if (!mark.started) return n;
    /* Where it was, then anywhere: a walk goes on in the same window. */
    if (mark.from_end < n) {
        // from_end counts back from the newest: with 10 messages and from_end 3 this is index 6.
        // Messages appended since shift it, and the search below then finds the message by
        // identity.
        const uint32_t at = n - 1 - mark.from_end;
        if (same_message(c->msgs[at], mark)) return at;
    }
    for (uint32_t i = n; i-- > 0;)
        if (same_message(c->msgs[i], mark)) return i;
    // The caller steps down before it reads, so this is one above the index to hand out next. If
    // index 6 of 10 (from_end 3) was removed, 9 - 3 gives 6 and the walk goes on at index 5, the
    // next older message.
    return mark.from_end < n ? n - mark.from_end : 0;
}

void peek_of(ms_msg_peek *p, const uint8_t *sender, const uint8_t *device, uint64_t msg_id, uint64_t sender_time,
             uint64_t order_time, uint8_t type, uint8_t edited, const void *text, uint64_t text_len) {
    p->sender = sender;
    p->sender_device = device;
    p->msg_id = msg_id;
    p->sender_time = sender_time;
    p->order_time = order_time;
    p->type = type;
    p->edited = edited;
    // Length and pointer are settled together: a NULL text gets length 0, and a length of 0 gets a
    // NULL text.
    p->text_len = text ? (text_len > MS_TEXT_MAX ? MS_TEXT_MAX : text_len) : 0;
    p->text = p->text_len ? (const char *)text : NULL;
}

}  // namespace

int ms_window_walk(const ms_store *s, const conv_id &conv, ms_walk_mark *mark, ms_peek_cb cb, void *user) {
    if (!mark || !cb) return -1;
    const ms_conv *c = ms_conv_msgs_lookup(s, conv);
    if (!c) return -1;
    for (uint32_t i = resume_at(c, *mark); i-- > 0;) {
        const ms_msg &m = c->msgs[i];
        // The mark is moved before the callback runs, so a walk stopped at this message goes on
        // with the one below it. It holds copies, as the message may be gone by then.
        mark->sender = m.sender;
        memcpy(mark->device, m.sender_device, 32);
        mark->msg_id = m.msg_id;
        mark->from_end = c->msg_count - 1 - i;
        mark->started = 1;
        ms_msg_peek p;
        peek_of(&p, m.sender.b, m.sender_device, m.msg_id, m.sender_time, m.order_time, m.type, m.edited, m.text,
                m.text_len);
        // A stop at index 0 still returns 1, because nothing older remains.
        if (cb(user, &p) != 0) return i == 0 ? 1 : 0;
    }
    return 1;
}

int ms_window_find(const ms_store *s, const conv_id &conv, const user_id &sender, const key32 &device, uint64_t msg_id,
                   ms_msg_peek *out) {
    if (!out) return -1;
    const ms_conv *c = ms_conv_msgs_lookup(s, conv);
    if (!c) return -1;
    for (uint32_t i = c->msg_count; i-- > 0;) {
        const ms_msg &m = c->msgs[i];
        if (m.msg_id != msg_id || m.sender != sender || !device.is(m.sender_device)) continue;
        peek_of(out, m.sender.b, m.sender_device, m.msg_id, m.sender_time, m.order_time, m.type, m.edited, m.text,
                m.text_len);
        return 1;
    }
    return 0;
}

uint64_t ms_window_newest_time(const ms_store *s, const conv_id &conv) {
    const ms_conv *c = ms_conv_msgs_lookup(s, conv);
    // This is the last message in window order, whose sending time need not be the largest in the
    // window.
    return c && c->msg_count > 0 ? c->msgs[c->msg_count - 1].sender_time : 0;
}

struct ms_archive_reader {
    char path[MS_PATH_SIZE];
    uint8_t key[32];
    uint8_t bound;
};

ms_archive_reader *ms_archive_reader_new(void) {
    ms_archive_reader *r = (ms_archive_reader *)crypto_secure_alloc(sizeof(ms_archive_reader));
    // Zeroing leaves bound at 0, which makes a walk return 0 until the reader is bound.
    if (r) memset(r, 0, sizeof(*r));
    return r;
}

int ms_archive_reader_bind(ms_archive_reader *r, const ms_store *s) {
    if (!r || !s) return -1;
    memcpy(r->path, s->path, sizeof r->path);
    memcpy(r->key, s->store_key, sizeof r->key);
    r->bound = 1;
    return 0;
}

void ms_archive_reader_free(ms_archive_reader *r) {
    if (!r) return;
    crypto_wipe(r, sizeof(*r));
    crypto_secure_free(r);
}

uint32_t ms_archive_reader_walk(const ms_archive_reader *r, const conv_id &conv, ms_peek_cb cb, void *user) {
    if (!r || !r->bound || !cb) return 0;
    const ms_file_ref ref = {MS_KIND_ARCHIVE, conv.b, NULL, 0};
    char path[MS_FILE_PATH_SIZE];
    uint8_t aad[MS_AAD_MAX];
    const size_t aad_len = ms_file_aad(&ref, aad);
    if (aad_len == 0 || ms_file_path_in(r->path, &ref, path, sizeof path) != 0) return 0;
    size_t len = 0;
    uint8_t *rec = ms_open_file_key(r->key, path, aad, aad_len, &len, NULL);
    if (!rec) return 0;
    archive_cursor cur;
    uint32_t handed = 0;
    if (archive_open(rec, len, &cur) == 0) {
        archive_entry e;
        // Any result but 1 ends the loop, and the messages handed out before it still count.
        while (archive_next(&cur, &e) == 1) {
            ms_msg_peek p;
            peek_of(&p, e.sender.b, e.sender_device, e.msg_id, e.sender_time, e.order_time, e.type, e.edited, e.text,
                    e.text_len);
            // Counted before the callback, so the message that stops the walk is included.
            handed++;
            if (cb(user, &p) != 0) break;
        }
    }
    // The views point into rec, so it is freed only after the last callback, and also when
    // archive_open fails.
    ms_buffer_free(rec, len);
    return handed;
}
