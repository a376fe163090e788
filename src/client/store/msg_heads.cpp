/*
 * Turns the window summaries into one sealed "heads.dat" and back, so that opening the store can
 * skip reading the message windows. ms_heads_write runs put_head over the summaries and seals the
 * result; ms_heads_attach opens it, parses the whole of it with get_head, and only then hands
 * entries to conversations whose two file stamps still match. put_head and get_head must name the
 * same fields in the same order. A summary that is handed over belongs to its conversation through
 * c->head, and one that is not goes to ms_head_free. The unread and mention questions are answered
 * from a summary alone, without touching a file.
 */
#include "msg_heads.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "bytes.h"
#include "crypto_core.h"
#include "store_envelope.h"

namespace {

const char HEADS_NAME[] = "heads.dat";
const char HEADS_AAD[] = "kestrune heads v1";
// get_head has no way to tell one layout from another, so a change to put_head needs a new number
// here. A file with another number is then ignored whole.
enum : uint8_t { HEADS_VERSION = 1 };
/* Bytes of one entry before its senders, name and newest message: the id,
 * two stamps, the counts and the read mark. */
enum : size_t { STAMP_BYTES = 1 + 8 + 8 + 8, ENTRY_FIXED = ID_LEN + 2 * STAMP_BYTES + 4 + 8 + 4 + 4 + 1 + 8 + 1 };

int heads_path(const ms_store *s, char *out, size_t size) {
    const int n = snprintf(out, size, "%s/%s", s->path, HEADS_NAME);
    // snprintf returns the length it wanted to write, so n >= size means a cut path, which could
    // name some other file.
    return n > 0 && (size_t)n < size ? 0 : -1;
}

/* The stamp of a file now; false when it cannot be told (an error other
 * than a missing file). */
bool stamp_path(const char *path, ms_file_stamp *out) {
    // A missing file keeps this all-zero stamp, so "missing then" and "missing now" compare equal
    // in same_stamp.
    memset(out, 0, sizeof(*out));
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT;
    out->exists = 1;
    out->size = (uint64_t)st.st_size;
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    out->mtime_ns = (uint64_t)st.st_mtim.tv_sec * 1000000000u + (uint64_t)st.st_mtim.tv_nsec;
    out->ino = (uint64_t)st.st_ino;
    return true;
}

}  // namespace

// The order, message file first and journal second, is that of ms_head.files, and ms_heads_attach
// compares index by index. After -1 the array may be partly filled.
int ms_head_stamps(const ms_store *s, const conv_id &id, ms_file_stamp out[2]) {
    const ms_file_kind kinds[2] = {MS_KIND_MESSAGES, MS_KIND_JOURNAL};
    for (int i = 0; i < 2; i++) {
        const ms_file_ref ref = {kinds[i], id.b, NULL, 0};
        char path[MS_FILE_PATH_SIZE];
        if (ms_file_path(s, &ref, path, sizeof path) != 0 || !stamp_path(path, &out[i])) return -1;
    }
    return 0;
}

namespace {

bool same_stamp(const ms_file_stamp &a, const ms_file_stamp &b) {
    return a.exists == b.exists && a.size == b.size && a.mtime_ns == b.mtime_ns && a.ino == b.ino;
}

void put_stamp(byte_writer &w, const ms_file_stamp &f) {
    w.u8(f.exists);
    w.u64(f.size);
    w.u64(f.mtime_ns);
    w.u64(f.ino);
}

bool get_stamp(byte_reader &r, ms_file_stamp *f) {
    return r.u8(&f->exists) && f->exists <= 1 && r.u64(&f->size) && r.u64(&f->mtime_ns) && r.u64(&f->ino);
}

// Called twice for each entry by ms_heads_write, first to count and then to write, so its output
// may depend on nothing but its arguments. The text goes out by length, without its terminator.
void put_head(byte_writer &w, const conv_id &id, const ms_head &h) {
    w.put(id.b, ID_LEN);
    put_stamp(w, h.files[0]);
    put_stamp(w, h.files[1]);
    w.u32(h.msg_count);
    w.u64(h.window_newest);
    w.u32(h.unconfirmed);
    w.u32(h.sent);
    w.u8(h.unread_known);
    w.u64(h.read_upto);
    w.u8(h.sender_count);
    for (uint32_t i = 0; i < h.sender_count; i++) {
        w.put(h.senders[i].sender.b, ID_LEN);
        w.u32(h.senders[i].unread);
        w.u32(h.senders[i].mention_at);
        w.u8(h.senders[i].mention);
    }
    w.field8(h.mention_name, MS_DISPLAY_NAME_MAX);
    w.u8(h.has_last);
    // An entry without a newest message ends at the flag; get_head branches on the same flag.
    if (!h.has_last) return;
    const ms_msg &m = h.last;
    w.put(m.sender.b, ID_LEN);
    w.put(m.sender_device, 32);
    w.u64(m.msg_id);
    w.u64(m.sender_time);
    w.u64(m.order_time);
    w.u8(m.type);
    w.u8(m.edited);
    w.u8(m.state);
    w.u32((uint32_t)m.text_len);
    w.put(m.text, (size_t)m.text_len);
}

/* One entry into a new summary; NULL when it does not parse (or memory runs out). */
ms_head *get_head(byte_reader &r, conv_id *id) {
    // The zeroed memory lets ms_head_free take a half-parsed summary: its text is still NULL and
    // its text_len 0.
    ms_head *h = (ms_head *)calloc(1, sizeof(ms_head));
    if (!h) return NULL;
    uint32_t text_len = 0;
    // The chain stops at the first failed read. sender_count is checked against MS_HEAD_SENDERS
    // here because the loop below uses it to index a fixed array.
    bool ok = r.take(id->b, ID_LEN) && get_stamp(r, &h->files[0]) && get_stamp(r, &h->files[1]) &&
              r.u32(&h->msg_count) && r.u64(&h->window_newest) && r.u32(&h->unconfirmed) && r.u32(&h->sent) &&
              r.u8(&h->unread_known) && h->unread_known <= 1 && r.u64(&h->read_upto) && r.u8(&h->sender_count) &&
              h->sender_count <= MS_HEAD_SENDERS;
    for (uint32_t i = 0; ok && i < h->sender_count; i++) {
        ms_head_sender &e = h->senders[i];
        ok = r.take(e.sender.b, ID_LEN) && r.u32(&e.unread) && r.u32(&e.mention_at) && r.u8(&e.mention);
    }
    ok = ok && r.text8(h->mention_name, MS_DISPLAY_NAME_MAX) && r.u8(&h->has_last) && h->has_last <= 1;
    if (ok && h->has_last) {
        ms_msg &m = h->last;
        ok = r.take(m.sender.b, ID_LEN) && r.take(m.sender_device, 32) && r.u64(&m.msg_id) && r.u64(&m.sender_time) &&
             r.u64(&m.order_time) && r.u8(&m.type) && r.u8(&m.edited) && r.u8(&m.state) && r.u32(&text_len) &&
             text_len <= MS_TEXT_MAX;
        // take gives a place inside the file's buffer, which ms_heads_attach frees after parsing,
        // so the text is copied. An empty text stays NULL with length 0.
        const uint8_t *text = ok ? r.take(text_len) : NULL;
        ok = ok && (text || text_len == 0);
        if (ok && text_len) {
            m.text = (char *)malloc(text_len + 1);
            ok = m.text != NULL;
            if (ok) {
                memcpy(m.text, text, text_len);
                m.text[text_len] = 0;
            }
        }
        // Set only once the text is in place, since ms_head_free wipes this many bytes of it.
        m.text_len = ok ? text_len : 0;
    }
    /* A summary whose figures do not add up is no summary. */
    ok = ok && (h->has_last ? h->msg_count > 0 : h->msg_count == 0);
    if (!ok) {
        ms_head_free(h);
        return NULL;
    }
    return h;
}

}  // namespace

const ms_head *ms_conv_head(const ms_conv *c) { return c && c->msgs_state == MS_MSGS_UNREAD ? c->head : NULL; }

void ms_head_free(ms_head *h) {
    if (!h) return;
    if (h->last.text) {
        // The summary holds message text in the clear, so the text and then the struct are wiped
        // before their memory is given back.
        crypto_wipe(h->last.text, (size_t)h->last.text_len);
        free(h->last.text);
    }
    crypto_wipe(h, sizeof(*h));
    free(h);
}

void ms_heads_attach(ms_store *s) {
    char path[MS_FILE_PATH_SIZE];
    if (heads_path(s, path, sizeof path) != 0) return;
    size_t len = 0;
    uint8_t *p = ms_open_file(s, path, HEADS_AAD, strlen(HEADS_AAD), &len);
    if (!p) return;
    // Owns the parsed summaries until the whole file has proved good; a bad last entry must void
    // the first ones too.
    std::vector<std::pair<conv_id, ms_head *>> read;
    bool ok = false;
    try {
        byte_reader r = byte_reader_over(p, len);
        uint8_t version = 0;
        uint32_t count = 0;
        // Each entry takes at least ENTRY_FIXED bytes, so a false count is refused before memory
        // is reserved for it. With 16-byte ids that is 16 + 50 + 30 = 96 bytes, and 960 bytes left
        // admit at most 10 entries.
        ok = r.u8(&version) && version == HEADS_VERSION && r.u32(&count) && count <= r.left / ENTRY_FIXED;
        // With the room taken here, emplace_back below never has to grow the vector, so it cannot
        // throw while h is held by nothing else.
        read.reserve(ok ? count : 0);
        for (uint32_t i = 0; ok && i < count; i++) {
            conv_id id;
            ms_head *h = get_head(r, &id);
            if (h) read.emplace_back(id, h);
            ok = h != NULL;
        }
        // Bytes left over after the last entry also make the file invalid.
        ok = ok && r.left == 0;
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    ms_buffer_free(p, len);
    for (auto &e : read) {
        // After a failed parse c is NULL for each entry, so the loop only frees.
        ms_conv *c = ok ? const_cast<ms_conv *>(ms_conv_lookup(s, e.first)) : NULL;
        ms_file_stamp now[2];
        /* Only a window read as it was summed up, whose reading would trim nothing. */
        if (c && c->msgs_state == MS_MSGS_UNREAD && !c->head && e.second->msg_count <= s->msg_limit &&
            ms_head_stamps(s, c->id, now) == 0 && same_stamp(now[0], e.second->files[0]) &&
            same_stamp(now[1], e.second->files[1])) {
            c->head = e.second;
            // The conversation owns the summary now; the NULL turns the free below into a no-op.
            e.second = NULL;
        } else if (c) {
            /* what the window held, should its files no longer open */
            c->summed_count = e.second->msg_count;
        }
        ms_head_free(e.second);
    }
}

int ms_heads_state(const ms_store *s) {
    char path[MS_FILE_PATH_SIZE];
    if (!s || heads_path(s, path, sizeof path) != 0) return MS_FILE_UNREADABLE;
    size_t len = 0;
    int status = MS_FILE_MISSING;
    uint8_t *p = ms_open_file_status(s, path, HEADS_AAD, strlen(HEADS_AAD), &len, &status);
    ms_buffer_free(p, len);
    return p ? MS_FILE_OK : status;
}

int ms_heads_write(const ms_store *s, const ms_conv *const *convs, const ms_head *const *heads, size_t n) {
    char path[MS_FILE_PATH_SIZE];
    if (heads_path(s, path, sizeof path) != 0) return -1;
    int rc = -1;
    std::vector<uint8_t> out;
    try {
        // The first pass has no buffer and only adds up the size in count.n; the second repeats
        // the same calls into a buffer of exactly that size. With n = 0 the file is 5 bytes: the
        // version and a zero count.
        byte_writer count = byte_writer_over(NULL, 0);
        count.u8(HEADS_VERSION);
        count.u32((uint32_t)n);
        for (size_t i = 0; i < n; i++)
            put_head(count, convs[i]->id, *heads[i]);
        out.resize(count.n);
        byte_writer w = byte_writer_over(out.data(), out.size());
        w.u8(HEADS_VERSION);
        w.u32((uint32_t)n);
        for (size_t i = 0; i < n; i++)
            put_head(w, convs[i]->id, *heads[i]);
        if (w.ok()) rc = ms_seal_file(s, path, HEADS_AAD, strlen(HEADS_AAD), out.data(), out.size());
    } catch (const std::bad_alloc &) {
        rc = -1;
    }
    // The buffer holds message texts in the clear, so it is wiped whether or not the sealing
    // worked.
    if (!out.empty()) crypto_wipe(out.data(), out.size());
    /* A summary that could not be replaced must not outlive the windows it described. */
    if (rc != 0) unlink(path);
    return rc;
}

// Adds up the stored shares without looking at unread_known or read_upto; the caller must have
// checked that the figures still hold.
uint32_t ms_head_unread(const ms_head *h, const user_id *own) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < h->sender_count; i++)
        if (!own || h->senders[i].sender != *own) n += h->senders[i].unread;
    return n;
}

int ms_head_mention(const ms_head *h, const user_id *own) {
    const ms_head_sender *first = NULL;
    for (uint32_t i = 0; i < h->sender_count; i++) {
        const ms_head_sender &e = h->senders[i];
        if (!e.mention || (own && e.sender == *own)) continue;
        // mention_at counts from the newest message, so the smallest wins: of senders at 7 and 3,
        // the one at 3 answers. On a tie the sender listed first stays.
        if (!first || e.mention_at < first->mention_at) first = &e;
    }
    return first ? first->mention : 0;
}
