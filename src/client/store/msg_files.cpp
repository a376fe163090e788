#include "msg_files.h"
#include "store_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include <new>

#include "bytes.h"
#include "crypto_core.h"
#include "msg_conv.h"
#include "q_log.h"
#include "store_envelope.h"
#include "store_files.h"
#include "store_fs.h"

namespace {

const uint8_t ZERO_DEVICE[32] = {0};

ms_file_ref msgs_ref(const uint8_t *id) { return ms_file_ref{MS_KIND_MESSAGES, id, NULL, 0}; }
ms_file_ref archive_ref(const uint8_t *id) { return ms_file_ref{MS_KIND_ARCHIVE, id, NULL, 0}; }

void free_text(ms_msg *m) {
    if (m->text) ms_buffer_free(m->text, (size_t)m->text_len + 1);
    m->text = NULL;
    m->text_len = 0;
}

int remove_ref(ms_store *s, const ms_file_ref *ref) {
    char path[MS_FILE_PATH_SIZE];
    if (ms_file_path(s, ref, path, sizeof(path)) != 0) return -1;
    if (unlink(path) == 0) return 0;
    return errno == ENOENT ? 0 : -1;
}

/* Position the order rule gives a message of time t: time 0 goes last;
 * else right after the newest message whose time is at or below t. */
uint32_t order_position(const ms_conv *c, uint64_t t) {
    if (t == 0) return c->msg_count;
    uint32_t i = c->msg_count;
    while (i > 0 && c->msgs[i - 1].order_time > t)
        i--;
    return i;
}

/* Places an already built record at its place by the order rule. */
int place(ms_conv *c, const ms_msg *m, uint32_t *out_index) {
    if (c->msg_count == c->msg_cap) {
        uint32_t cap = c->msg_cap ? c->msg_cap * 2 : 16;
        ms_msg *grown = (ms_msg *)realloc(c->msgs, (size_t)cap * sizeof(ms_msg));
        if (!grown) return -1;
        c->msgs = grown;
        c->msg_cap = cap;
    }
    uint32_t at = order_position(c, m->order_time);
    memmove(&c->msgs[at + 1], &c->msgs[at], (size_t)(c->msg_count - at) * sizeof(ms_msg));
    c->msgs[at] = *m;
    c->msg_count++;
    if (out_index) *out_index = at;
    return 0;
}

/* Reads one message record of the given version; false at the first failed check. */
bool read_msg(byte_reader &r, int version, ms_conv *c) {
    ms_msg m;
    memset(&m, 0, sizeof(m));
    uint32_t n;
    if (!r.take(m.sender, 16) || !r.u64(&m.msg_id) || !r.u64(&m.sender_time) || !r.u8(&m.type)) return false;
    if (version >= 4 && !r.u8(&m.edited)) return false;
    if (!r.u32(&n) || n > MS_TEXT_MAX || n > r.left) return false;
    const uint8_t *text = r.p;
    r.p += n;
    r.left -= n;
    if (version >= 5 && !r.take(m.sender_device, 32)) return false;
    if (version >= 7 && !r.u8(&m.state)) return false;
    if (version >= 8 && !r.u64(&m.order_time)) return false;
    return ms_msgs_insert(c, m.sender, m.sender_device, m.msg_id, m.sender_time, m.order_time, m.type, m.edited,
                          m.state, (const char *)text, n, NULL) == 0;
}

bool read_reaction(byte_reader &r, int version, ms_conv *c) {
    uint8_t sender[16], reactor[16], device[32] = {0};
    uint64_t msg_id;
    uint8_t n;
    char name[MS_REACTION_NAME_MAX + 1];
    if (!r.take(sender, 16) || !r.u64(&msg_id) || !r.take(reactor, 16) || !r.u8(&n)) return false;
    if (n < 1 || n > MS_REACTION_NAME_MAX || !r.take(name, n)) return false;
    /* A name with a NUL inside would be written shorter than it was read,
     * and an empty one not read back at all. */
    if (memchr(name, 0, n)) return false;
    name[n] = 0;
    if (version >= 6 && !r.take(device, 32)) return false;
    return ms_reactions_append(c, sender, device, msg_id, reactor, name) == 0;
}

void fill_entry(archive_entry *e, const ms_msg *m) {
    memcpy(e->sender, m->sender, 16);
    memcpy(e->sender_device, m->sender_device, 32);
    e->order_time = m->order_time;
    e->msg_id = m->msg_id;
    e->sender_time = m->sender_time;
    e->type = m->type;
    e->edited = m->edited;
    e->text = (const uint8_t *)m->text;
    e->text_len = m->text ? m->text_len : 0;
}

}  // namespace

/* ---- the in-memory window ---- */

int ms_msgs_insert(ms_conv *c, const uint8_t sender[16], const uint8_t sender_device[32], uint64_t msg_id,
                   uint64_t sender_time, uint64_t order_time, uint8_t type, uint8_t edited, uint8_t state,
                   const char *text, uint64_t len, uint32_t *out_index) {
    if (!c || !sender || len > MS_TEXT_MAX || (len && !text)) return -1;
    ms_msg m;
    memset(&m, 0, sizeof(m));
    memcpy(m.sender, sender, 16);
    memcpy(m.sender_device, sender_device ? sender_device : ZERO_DEVICE, 32);
    m.msg_id = msg_id;
    m.sender_time = sender_time;
    m.order_time = order_time;
    m.type = type;
    m.edited = edited;
    m.state = state;
    if (len) {
        m.text = (char *)malloc((size_t)len + 1);
        if (!m.text) return -1;
        memcpy(m.text, text, (size_t)len);
        m.text[len] = 0;
        m.text_len = len;
    }
    if (place(c, &m, out_index) != 0) {
        free_text(&m);
        return -1;
    }
    return 0;
}

void ms_msgs_remove(ms_conv *c, uint32_t index) {
    if (!c || index >= c->msg_count) return;
    free_text(&c->msgs[index]);
    memmove(&c->msgs[index], &c->msgs[index + 1], (size_t)(c->msg_count - index - 1) * sizeof(ms_msg));
    c->msg_count--;
    memset(&c->msgs[c->msg_count], 0, sizeof(ms_msg));
}

int ms_reactions_append(ms_conv *c, const uint8_t sender[16], const uint8_t sender_device[32], uint64_t msg_id,
                        const uint8_t reactor[16], const char *name) {
    if (!c || !sender || !reactor || !name || !name[0]) return -1;
    if (c->reaction_count == c->reaction_cap) {
        uint32_t cap = c->reaction_cap ? c->reaction_cap * 2 : 8;
        ms_reaction *grown = (ms_reaction *)realloc(c->reactions, (size_t)cap * sizeof(ms_reaction));
        if (!grown) return -1;
        c->reactions = grown;
        c->reaction_cap = cap;
    }
    ms_reaction *r = &c->reactions[c->reaction_count++];
    memset(r, 0, sizeof(*r));
    memcpy(r->sender, sender, 16);
    memcpy(r->sender_device, sender_device ? sender_device : ZERO_DEVICE, 32);
    r->msg_id = msg_id;
    memcpy(r->reactor, reactor, 16);
    size_t n = strnlen(name, MS_REACTION_NAME_MAX);
    memcpy(r->name, name, n);
    r->name[n] = 0;
    return 0;
}

void ms_msgs_release(ms_conv *c) {
    if (!c) return;
    for (uint32_t i = 0; i < c->msg_count; i++)
        free_text(&c->msgs[i]);
    if (c->msgs) ms_buffer_free(c->msgs, (size_t)c->msg_cap * sizeof(ms_msg));
    if (c->reactions) ms_buffer_free(c->reactions, (size_t)c->reaction_cap * sizeof(ms_reaction));
    c->msgs = NULL;
    c->reactions = NULL;
    c->msg_count = c->msg_cap = 0;
    c->reaction_count = c->reaction_cap = 0;
}

/* ---- the message file ---- */

uint8_t *ms_msgs_serialize(const ms_conv *c, size_t *out_len) {
    if (!c || !out_len) return NULL;
    size_t total = 9;
    for (uint32_t i = 0; i < c->msg_count; i++)
        total += 79 + (c->msgs[i].text ? (size_t)c->msgs[i].text_len : 0);
    for (uint32_t i = 0; i < c->reaction_count; i++)
        total += 73 + strnlen(c->reactions[i].name, 32);
    uint8_t *buf = (uint8_t *)malloc(total);
    if (!buf) return NULL;
    uint8_t *p = buf;
    *p++ = MS_MSGS_VERSION;
    be_put32(p, c->msg_count);
    p += 4;
    for (uint32_t i = 0; i < c->msg_count; i++) {
        const ms_msg *m = &c->msgs[i];
        size_t n = m->text ? (size_t)m->text_len : 0;
        memcpy(p, m->sender, 16);
        be_put64(p + 16, m->msg_id);
        be_put64(p + 24, m->sender_time);
        p[32] = m->type;
        p[33] = m->edited;
        be_put32(p + 34, (uint32_t)n);
        if (n) memcpy(p + 38, m->text, n);
        p += 38 + n;
        memcpy(p, m->sender_device, 32);
        p[32] = m->state;
        be_put64(p + 33, m->order_time);
        p += 41;
    }
    be_put32(p, c->reaction_count);
    p += 4;
    for (uint32_t i = 0; i < c->reaction_count; i++) {
        const ms_reaction *r = &c->reactions[i];
        size_t n = strnlen(r->name, 32);
        memcpy(p, r->sender, 16);
        be_put64(p + 16, r->msg_id);
        memcpy(p + 24, r->reactor, 16);
        p[40] = (uint8_t)n;
        memcpy(p + 41, r->name, n);
        memcpy(p + 41 + n, r->sender_device, 32);
        p += 73 + n;
    }
    *out_len = (size_t)(p - buf);
    return buf;
}

int ms_save_msgs(ms_store *s, ms_conv *c) {
    if (!s || !c || (c->lost & MS_LOST_HELD)) return -1;
    size_t len = 0;
    uint8_t *buf = ms_msgs_serialize(c, &len);
    if (!buf) return -1;
    ms_file_ref ref = msgs_ref(c->id);
    int rc = ms_seal_ref(s, &ref, buf, len);
    ms_buffer_free(buf, len);
    if (rc == 0) c->msgs_unsaved = 0; /* the file holds every state */
    return rc == 0 ? 0 : -1;
}

uint32_t ms_msgs_parse(ms_conv *c, const uint8_t *p, size_t len) {
    if (!c || !p || len <= 4) return 0;
    int version = p[0];
    if (version < 2 || version > MS_MSGS_VERSION) return 0;
    byte_reader r{p + 1, len - 1};
    uint32_t count = 0, done = 0;
    if (!r.u32(&count)) return 0;
    for (; done < count; done++)
        if (!read_msg(r, version, c)) return done; /* the reactions cannot be found past a broken record */
    uint32_t rcount;
    if (version >= 3 && r.u32(&rcount))
        for (uint32_t i = 0; i < rcount; i++)
            if (!read_reaction(r, version, c)) break;
    return done;
}

int ms_load_msgs(ms_store *s, ms_conv *c) {
    if (!s || !c) return MS_FILE_UNREADABLE;
    ms_file_ref ref = msgs_ref(c->id);
    size_t len = 0;
    int status = MS_FILE_MISSING;
    uint8_t *p = ms_open_ref(s, &ref, &len, &status);
    if (!p) return status;
    uint32_t read = ms_msgs_parse(c, p, len);
    /* A plaintext that does not read whole is damage too: what was read
     * stays in the window, the file goes aside with the rest. */
    bool whole = len > 4 && p[0] >= 2 && p[0] <= MS_MSGS_VERSION && read == be_get32(p + 1);
    ms_buffer_free(p, len);
    return whole ? MS_FILE_OK : MS_FILE_DAMAGED;
}

int ms_msgs_remove_file(ms_store *s, const uint8_t conv_id[16]) {
    if (!s || !conv_id) return -1;
    ms_file_ref ref = msgs_ref(conv_id);
    return remove_ref(s, &ref);
}

/* ---- adding ---- */

int ms_insert_message(ms_store *s, const ms_msg_view *v, int history) {
    if (!s || !v || v->text_len > MS_TEXT_MAX) return -1;
    ms_conv *c = ms_conv_find(s, v->conv_id);
    if (!c) return -1;
    for (uint32_t i = 0; i < c->msg_count; i++) {
        ms_msg *m = &c->msgs[i];
        if (m->msg_id != v->msg_id || memcmp(m->sender, v->sender, 16) != 0 ||
            memcmp(m->sender_device, v->sender_device, 32) != 0)
            continue;
        if (m->order_time != 0 || v->order_time == 0) return 0;
        /* Our own copy learns its server time and moves to its place. */
        ms_msg moved = *m;
        memmove(&c->msgs[i], &c->msgs[i + 1], (size_t)(c->msg_count - i - 1) * sizeof(ms_msg));
        c->msg_count--;
        moved.order_time = v->order_time;
        place(c, &moved, NULL); /* cannot fail: the slot was just freed */
        /* Written by the next flush, like the newest-received mark that
         * comes with it: a sync after a crash brings the time again. */
        c->msgs_unsaved = 1;
        ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
        return 0;
    }
    if (ms_msgs_insert(c, v->sender, v->sender_device, v->msg_id, v->sender_time, v->order_time, v->type, v->edited,
                       v->state, v->text, v->text_len, NULL) != 0)
        return -1;
    if ((history || c->history_count > 0) && c->history_count < MS_HISTORY_MAX) c->history_count++;
    if (s->msg_limit) {
        uint64_t limit = s->msg_limit + c->history_count;
        if (limit < s->msg_limit) limit = UINT64_MAX;
        /* Trimmed in batches: each trim rewrites the whole archive, so the
         * window may run MS_TRIM_BATCH over its limit before one archive
         * write takes it back (s->trim_batch is MS_TRIM_BATCH). A failed trim keeps the surplus in memory;
         * the next insertion over the mark tries again. */
        uint64_t high = limit + s->trim_batch;
        if (high < limit) high = UINT64_MAX;
        if (c->msg_count > high) ms_trim_conv(s, c, limit);
    }
    if (ms_save_msgs(s, c) != 0) {
        /* Not stored: the message leaves memory too (wherever a trim moved
         * it), so that the caller's retry is not taken as a duplicate. */
        for (uint32_t i = c->msg_count; i-- > 0;) {
            const ms_msg *m = &c->msgs[i];
            if (m->msg_id == v->msg_id && memcmp(m->sender, v->sender, 16) == 0 &&
                memcmp(m->sender_device, v->sender_device, 32) == 0) {
                ms_msgs_remove(c, i);
                break;
            }
        }
        return -1;
    }
    if (c->cleared) {
        c->cleared = 0;
        ms_conv_changed(s, c, MS_CHANGE_NOW); /* a failed write stays dirty for the next flush */
    } else {
        ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
    }
    return 1;
}

int ms_add_message(ms_store *s, const ms_msg_view *v) { return ms_insert_message(s, v, 0); }
int ms_add_history_message(ms_store *s, const ms_msg_view *v) { return ms_insert_message(s, v, 1); }

/* ---- trimming ---- */

int ms_trim_conv(ms_store *s, ms_conv *c, uint64_t limit) {
    if (!s || !c || limit == 0 || c->msg_count <= limit) return 0;
    uint32_t k = c->msg_count - (uint32_t)limit;
    size_t n = 0;
    for (uint32_t i = 0; i < k; i++)
        if (c->msgs[i].type != CONTENT_NOTICE && c->msgs[i].type != CONTENT_DELETE) n++;
    if (n) {
        archive_entry *entries = (archive_entry *)calloc(n, sizeof(archive_entry));
        if (!entries) return -1;
        size_t j = 0;
        for (uint32_t i = 0; i < k; i++) {
            const ms_msg *m = &c->msgs[i];
            if (m->type != CONTENT_NOTICE && m->type != CONTENT_DELETE) fill_entry(&entries[j++], m);
        }
        int rc = ms_archive_append(s, c->id, NULL, NULL, entries, n);
        free(entries);
        if (rc != 0) return -1;
    }
    /* Reactions on the messages that leave go with them. */
    uint32_t kept = 0;
    for (uint32_t r = 0; r < c->reaction_count; r++) {
        const ms_reaction *re = &c->reactions[r];
        bool gone = false;
        for (uint32_t i = 0; i < k && !gone; i++)
            gone = c->msgs[i].msg_id == re->msg_id && memcmp(c->msgs[i].sender, re->sender, 16) == 0;
        if (!gone) c->reactions[kept++] = *re;
    }
    if (kept < c->reaction_count)
        crypto_wipe(&c->reactions[kept], (size_t)(c->reaction_count - kept) * sizeof(ms_reaction));
    c->reaction_count = kept;
    for (uint32_t i = 0; i < k; i++)
        free_text(&c->msgs[i]);
    memmove(c->msgs, c->msgs + k, (size_t)(c->msg_count - k) * sizeof(ms_msg));
    c->msg_count -= k;
    memset(c->msgs + c->msg_count, 0, (size_t)k * sizeof(ms_msg));
    return 1;
}

uint32_t ms_set_history_limit(ms_store *s, uint64_t limit) {
    if (!s) return 0;
    s->msg_limit = limit;
    uint32_t trimmed = 0;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        ms_conv *c = &s->convs[i];
        c->history_count = 0;
        if (ms_trim_conv(s, c, limit) == 1) {
            ms_save_msgs(s, c);
            ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
            trimmed++;
        }
    }
    return trimmed;
}

/* ---- the archive ---- */

int ms_archive_append(ms_store *s, const uint8_t conv_id[16], ms_archive_filter filter, const void *data,
                      const archive_entry *entries, size_t n) {
    if (!s || !conv_id || (n && !entries)) return -1;
    ms_file_ref ref = archive_ref(conv_id);
    size_t old_len = 0;
    int status = MS_FILE_MISSING;
    uint8_t *old = ms_open_ref(s, &ref, &old_len, &status);
    if (!old && status == MS_FILE_UNREADABLE) return -1;
    archive_cursor cur;
    bool opened = old && archive_open(old, old_len, &cur) == 0;
    bool damaged = status == MS_FILE_DAMAGED || (old && !opened);
    uint64_t old_count = opened ? archive_count(&cur) : 0;
    int rc = 0;
    archive_entry *held = NULL;
    uint8_t *record = NULL;
    size_t record_len = 0, held_count = 0, first = 0, taken = 0, skipped = 0;
    uint64_t text_bytes = 0;
    if (old_count + n == 0 && !damaged) {
        rc = remove_ref(s, &ref);
        goto done;
    }
    held = (archive_entry *)calloc((size_t)old_count + n + 1, sizeof(archive_entry));
    if (!held) {
        rc = -1;
        goto done;
    }
    if (opened) {
        archive_entry e;
        int r;
        while ((r = archive_next(&cur, &e)) == 1) {
            if (filter && !filter(data, &e)) {
                skipped++;
                continue;
            }
            held[held_count++] = e;
        }
        if (r < 0) damaged = true;
        taken = held_count;
    }
    {
        /* A trim that wrote the archive but not the message file (a crash
         * between the two) trims the same messages again: an entry already
         * held (same id and sender) is not appended twice. */
        size_t *order = (size_t *)malloc((taken ? taken : 1) * sizeof(size_t));
        if (!order) {
            rc = -1;
            goto done;
        }
        for (size_t i = 0; i < taken; i++)
            order[i] = i;
        auto less = [&](const archive_entry &a, const archive_entry &b) {
            if (a.msg_id != b.msg_id) return a.msg_id < b.msg_id;
            return memcmp(a.sender, b.sender, 16) < 0;
        };
        std::sort(order, order + taken, [&](size_t a, size_t b) { return less(held[a], held[b]); });
        for (size_t i = 0; i < n; i++) {
            size_t *it = std::lower_bound(order, order + taken, entries[i],
                                          [&](size_t a, const archive_entry &b) { return less(held[a], b); });
            if (it != order + taken && !less(entries[i], held[*it])) continue;
            held[held_count++] = entries[i];
        }
        free(order);
    }
    if (held_count == taken && skipped == 0 && !damaged) goto done; /* nothing would change */
    if (damaged) {
        /* The old file is kept before anything replaces it. */
        char path[MS_FILE_PATH_SIZE], aside[MS_FILE_PATH_SIZE + 48];
        if (ms_file_path(s, &ref, path, sizeof(path)) != 0 || store_keep_aside(path, "bad", aside, sizeof(aside)) < 0) {
            rc = -1;
            goto done;
        }
        ms_conv *c = ms_conv_find(s, conv_id);
        if (c) c->lost |= MS_LOST_ARCHIVE;
        q_log(LOG_ERR, "message store: the archive %s did not open whole; kept as %s", path, aside);
    }
    /* The count and size limits drop the oldest entries: the archive always
     * keeps the newest. */
    if (held_count > ARCHIVE_MAX_ENTRIES) first = held_count - ARCHIVE_MAX_ENTRIES;
    for (size_t i = first; i < held_count; i++)
        text_bytes += held[i].text_len;
    while (held_count - first > 0 && archive_size(held_count - first, text_bytes) == 0) {
        text_bytes -= held[first].text_len;
        first++;
    }
    if (held_count == first) {
        rc = remove_ref(s, &ref);
        goto done;
    }
    record_len = archive_size(held_count - first, text_bytes);
    record = (uint8_t *)malloc(record_len);
    if (!record || archive_write(conv_id, held + first, held_count - first, record, record_len, &record_len) != 0 ||
        ms_seal_ref(s, &ref, record, record_len) != 0)
        rc = -1;
done:
    if (record) ms_buffer_free(record, record_len);
    free(held);
    if (old) ms_buffer_free(old, old_len);
    return rc;
}

uint8_t *ms_archive_read(ms_store *s, const uint8_t conv_id[16], size_t *out_len) {
    if (!s || !conv_id || !out_len) return NULL;
    ms_file_ref ref = archive_ref(conv_id);
    return ms_open_ref(s, &ref, out_len, NULL);
}

void ms_archive_remove(ms_store *s, const uint8_t conv_id[16]) {
    if (!s || !conv_id) return;
    ms_file_ref ref = archive_ref(conv_id);
    remove_ref(s, &ref);
}

int ms_archive_delete(ms_store *s, const uint8_t conv_id[16]) {
    if (!s || !conv_id) return -1;
    ms_archive_remove(s, conv_id);
    return 0;
}

uint32_t ms_archive_foreach(ms_store *s, const uint8_t conv_id[16], ms_archive_cb cb, void *user) {
    size_t len = 0;
    uint8_t *rec = ms_archive_read(s, conv_id, &len);
    if (!rec) return 0;
    archive_cursor cur;
    uint32_t count = 0;
    ms_msg_view *v = cb ? new (std::nothrow) ms_msg_view : NULL;
    if (archive_open(rec, len, &cur) == 0 && (!cb || v)) {
        archive_entry e;
        while (archive_next(&cur, &e) == 1) {
            count++;
            if (!cb) continue;
            memset(v, 0, sizeof(*v));
            memcpy(v->conv_id, conv_id, 16);
            memcpy(v->sender, e.sender, 16);
            memcpy(v->sender_device, e.sender_device, 32);
            v->msg_id = e.msg_id;
            v->sender_time = e.sender_time;
            v->order_time = e.order_time;
            v->type = e.type;
            v->edited = e.edited;
            size_t n = e.text_len > MS_TEXT_MAX ? MS_TEXT_MAX : (size_t)e.text_len;
            if (n) memcpy(v->text, e.text, n);
            v->text[n] = 0;
            v->text_len = n;
            cb(user, v);
            crypto_wipe(v, sizeof(*v));
        }
    }
    delete v;
    ms_buffer_free(rec, len);
    return count;
}
