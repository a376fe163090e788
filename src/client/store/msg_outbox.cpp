/* The texts waiting to go out (msg_outbox.h). "outbox.dat" version 1 is a
 * version byte, a 16-bit count and, per text, its conversation (16), its
 * time (BE64) and its bytes behind a 16-bit length. */
#include "msg_outbox.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "bytes.h"
#include "crypto_core.h"
#include "q_log.h"
#include "record_scan.h"
#include "store_envelope.h"
#include "store_fs.h"
#include "store_internal.h"

namespace {

const char OUTBOX_NAME[] = "outbox.dat";
const char OUTBOX_AAD[] = "kestrune outbox v1";
const uint8_t OUTBOX_VERSION = 1;

int outbox_path(const ms_store *s, char *out, size_t size) {
    int n = snprintf(out, size, "%s/%s", s->path, OUTBOX_NAME);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

size_t text_length(const char *text) { return text ? strnlen(text, MS_OUTBOX_TEXT_MAX + 1) : 0; }

}  // namespace

int ms_outbox_save(ms_store *s, const ms_outbox_text *items, size_t count) {
    if (!s || (!items && count)) return MS_OUTBOX_BAD_ARGUMENT;
    if (count == 0) return ms_outbox_clear(s);
    if (count > MS_OUTBOX_MAX) return MS_OUTBOX_TOO_MANY;
    size_t total = 3;
    for (size_t i = 0; i < count; i++) {
        const size_t n = text_length(items[i].text);
        if (n == 0 || n > MS_OUTBOX_TEXT_MAX) return MS_OUTBOX_BAD_TEXT;
        total += 16 + 8 + 2 + n;
    }
    uint8_t *buf = (uint8_t *)malloc(total);
    if (!buf) return MS_OUTBOX_NO_MEMORY;
    byte_writer w = byte_writer_over(buf, total);
    w.u8(OUTBOX_VERSION);
    w.u16((uint16_t)count);
    for (size_t i = 0; i < count; i++) {
        w.put(items[i].conv.b, ID_LEN);
        w.u64(items[i].time_ms);
        w.bytes16(items[i].text, text_length(items[i].text));
    }
    char path[MS_FILE_PATH_SIZE];
    int rc = MS_OUTBOX_WRITE_FAILED;
    if (w.ok() && outbox_path(s, path, sizeof(path)) == 0 &&
        ms_seal_file(s, path, OUTBOX_AAD, strlen(OUTBOX_AAD), buf, w.n) == 0)
        rc = MS_OUTBOX_OK;
    crypto_wipe(buf, total); /* the texts in the clear */
    free(buf);
    return rc;
}

int ms_outbox_load(ms_store *s, ms_outbox_text **out, size_t *count) {
    if (out) *out = NULL;
    if (count) *count = 0;
    if (!s || !out || !count) return MS_OUTBOX_BAD_ARGUMENT;
    char path[MS_FILE_PATH_SIZE];
    if (outbox_path(s, path, sizeof(path)) != 0) return MS_OUTBOX_UNREADABLE;
    size_t len = 0;
    int status = MS_FILE_OK;
    uint8_t *p = ms_open_file_status(s, path, OUTBOX_AAD, strlen(OUTBOX_AAD), &len, &status);
    if (!p) {
        if (status == MS_FILE_MISSING) return MS_OUTBOX_OK;
        if (status != MS_FILE_DAMAGED) return MS_OUTBOX_UNREADABLE;
        /* kept for a repair, out of the way of the next save */
        (void)store_keep_aside(path, "bad", NULL, 0);
        return MS_OUTBOX_DAMAGED;
    }
    byte_reader r = byte_reader_over(p, len);
    uint8_t version = 0;
    uint16_t n = 0;
    bool whole = r.u8(&version) && version == OUTBOX_VERSION && r.u16(&n) && n <= MS_OUTBOX_MAX;
    ms_outbox_text *items = NULL;
    size_t got = 0;
    int rc = MS_OUTBOX_OK;
    if (whole && n > 0) {
        items = (ms_outbox_text *)calloc(n, sizeof(ms_outbox_text));
        if (!items) rc = MS_OUTBOX_NO_MEMORY;
    }
    for (; rc == MS_OUTBOX_OK && whole && got < n; got++) {
        ms_outbox_text *t = &items[got];
        uint16_t tlen = 0;
        const uint8_t *bytes = NULL;
        whole = r.take(t->conv.b, ID_LEN) && r.u64(&t->time_ms) && r.u16(&tlen) && tlen > 0 &&
                tlen <= MS_OUTBOX_TEXT_MAX && (bytes = r.take(tlen)) != NULL && !memchr(bytes, 0, tlen);
        if (!whole) break;
        t->text = (char *)malloc((size_t)tlen + 1);
        if (!t->text) {
            rc = MS_OUTBOX_NO_MEMORY;
            break;
        }
        memcpy(t->text, bytes, tlen);
        t->text[tlen] = 0;
    }
    if (whole && r.left != 0) whole = false; /* bytes after the last text: not a file this code wrote */
    ms_buffer_free(p, len);
    if (rc == MS_OUTBOX_OK && !whole) {
        (void)store_keep_aside(path, "bad", NULL, 0);
        rc = MS_OUTBOX_DAMAGED;
    }
    if (rc != MS_OUTBOX_OK) {
        ms_outbox_free(items, n);
        return rc;
    }
    *out = items;
    *count = n;
    return MS_OUTBOX_OK;
}

int ms_outbox_clear(ms_store *s) {
    if (!s) return MS_OUTBOX_BAD_ARGUMENT;
    char path[MS_FILE_PATH_SIZE];
    if (outbox_path(s, path, sizeof(path)) != 0) return MS_OUTBOX_WRITE_FAILED;
    if (unlink(path) != 0) return errno == ENOENT ? MS_OUTBOX_OK : MS_OUTBOX_WRITE_FAILED;
    /* a removal lost to a power cut would send the texts a second time */
    return store_sync_parent(path) == 0 ? MS_OUTBOX_OK : MS_OUTBOX_WRITE_FAILED;
}

void ms_outbox_free(ms_outbox_text *items, size_t count) {
    if (!items) return;
    for (size_t i = 0; i < count; i++) {
        if (!items[i].text) continue;
        crypto_wipe(items[i].text, strlen(items[i].text));
        free(items[i].text);
    }
    crypto_wipe(items, count * sizeof(ms_outbox_text));
    free(items);
}

const char *ms_outbox_error_text(int code) {
    switch (code) {
        case MS_OUTBOX_OK:
            return "no error";
        case MS_OUTBOX_BAD_ARGUMENT:
            return "a required argument is missing";
        case MS_OUTBOX_TOO_MANY:
            return "too many texts";
        case MS_OUTBOX_BAD_TEXT:
            return "a text is empty or too long";
        case MS_OUTBOX_WRITE_FAILED:
            return "the waiting texts could not be written";
        case MS_OUTBOX_UNREADABLE:
            return "the waiting texts could not be read";
        case MS_OUTBOX_DAMAGED:
            return "the file of waiting texts is damaged; it was kept aside";
        case MS_OUTBOX_NO_MEMORY:
            return "out of memory";
        default:
            return "unknown error";
    }
}

/* ---- "sending.dat": a head (magic, version, generation) in the clear,
 * then records of a BE32 length and salt || ciphertext || tag, each sealed
 * under the store key with the generation and its index in the associated
 * data: a record cannot move within the log or into another one. A record
 * holds a kind, the conversation and the message id, and for an accepted
 * text its time and its bytes behind a 16-bit length. ---- */

namespace {

const char SENDING_NAME[] = "sending.dat";
const char SENDING_AAD[] = "kestrune sending v1";
const uint8_t SENDING_MAGIC[4] = {'K', 'S', 'N', 'D'};
const uint8_t SENDING_VERSION = 1;
/* A generation: random bytes in the head that every record's associated
 * data names, so that records of an earlier file do not open in this one. */
const size_t SENDING_GEN_SIZE = 16;
const size_t SENDING_HEAD = sizeof(SENDING_MAGIC) + 1 + SENDING_GEN_SIZE; /* magic, version, generation */
const uint8_t REC_ADD = 1, REC_DONE = 2;
const size_t REC_SEALING = 32;                  /* salt and tag */
const size_t REC_DONE_LEN = 1 + ID_LEN + 8;     /* kind, conversation, id */
const size_t REC_ADD_FIXED = REC_DONE_LEN + 10; /* and time, text length */
const size_t REC_MAX = REC_ADD_FIXED + MS_OUTBOX_TEXT_MAX;
const size_t SENDING_AAD_LEN = sizeof(SENDING_AAD) - 1 + SENDING_GEN_SIZE + 4;

}  // namespace

struct ms_sending_log {
    int fd = -1;
    uint8_t gen[SENDING_GEN_SIZE];
    uint32_t records = 0; /* in the file: the next one's index */
    uint64_t bytes = 0;   /* the file's length up to its last good record */
    std::vector<ms_outbox_text> waiting;
};

namespace {

int sending_path(const ms_store *s, char *out, size_t size) {
    int n = snprintf(out, size, "%s/%s", s->path, SENDING_NAME);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

void sending_aad(const ms_sending_log *log, uint32_t index, uint8_t out[SENDING_AAD_LEN]) {
    byte_writer w = byte_writer_over(out, SENDING_AAD_LEN);
    w.put(SENDING_AAD, sizeof(SENDING_AAD) - 1);
    w.put(log->gen, SENDING_GEN_SIZE);
    w.u32(index);
}

void free_waiting(ms_outbox_text *t) {
    if (t->text) {
        crypto_wipe(t->text, strlen(t->text));
        free(t->text);
    }
    crypto_wipe(t, sizeof(*t));
}

bool write_at(int fd, const uint8_t *p, size_t len, off_t at) {
    while (len) {
        ssize_t n = pwrite(fd, p, len, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
        at += n;
    }
    return true;
}

/* The record of one text (REC_ADD) or its settling (REC_DONE, t->text
 * unused) sealed as the log's record index, into out (4 + plaintext +
 * REC_SEALING bytes): its length, 0 when it did not seal. */
size_t seal_record(const ms_store *s, const ms_sending_log *log, uint32_t index, uint8_t kind, const ms_outbox_text *t,
                   uint8_t *out, size_t cap) {
    uint8_t plain[REC_MAX];
    byte_writer w = byte_writer_over(plain, sizeof(plain));
    w.u8(kind);
    w.put(t->conv.b, ID_LEN);
    w.u64(t->id);
    if (kind == REC_ADD) {
        w.u64(t->time_ms);
        w.bytes16(t->text, text_length(t->text));
    }
    size_t total = 4 + w.n + REC_SEALING;
    bool ok = w.ok() && total <= cap;
    uint8_t aad[SENDING_AAD_LEN];
    sending_aad(log, index, aad);
    if (ok) {
        be_put32(out, (uint32_t)(w.n + REC_SEALING));
        ok = crypto_random_bytes(out + 4, CRYPTO_SALT_LEN) == 0 &&
             crypto_box_counter_seal(s->store_key, 0, out + 4, aad, sizeof(aad), plain, w.n, out + 20,
                                     out + 20 + w.n) == 0;
    }
    crypto_wipe(plain, w.n < sizeof(plain) ? w.n : sizeof(plain));
    return ok ? total : 0;
}

/* A write that failed part way (a full disk) leaves the start of a record
 * past the log's end: cut off, so that a shorter record written there next
 * leaves no bytes behind it that a later reading would take for damage. */
void cut_back(const ms_sending_log *log) { (void)ftruncate(log->fd, (off_t)log->bytes); }

/* The head of a new generation into out (SENDING_HEAD bytes) and log->gen. */
bool new_head(ms_sending_log *log, uint8_t out[SENDING_HEAD]) {
    if (crypto_random_bytes(log->gen, SENDING_GEN_SIZE) != 0) return false;
    byte_writer w = byte_writer_over(out, SENDING_HEAD);
    w.put(SENDING_MAGIC, sizeof(SENDING_MAGIC));
    w.u8(SENDING_VERSION);
    w.put(log->gen, SENDING_GEN_SIZE);
    return true;
}

/* The log starts over empty, under a new generation: the new head first,
 * so that the records behind it no longer open even where the file could
 * not be cut after it (the next records overwrite them). False with the
 * log as it was. */
bool start_over(ms_sending_log *log) {
    uint8_t head[SENDING_HEAD], old[SENDING_GEN_SIZE];
    memcpy(old, log->gen, sizeof(old));
    if (!new_head(log, head) || !write_at(log->fd, head, sizeof(head), 0)) {
        memcpy(log->gen, old, sizeof(old));
        return false;
    }
    (void)ftruncate(log->fd, SENDING_HEAD);
    log->records = 0;
    log->bytes = SENDING_HEAD;
    return true;
}

/* One reading of the log's records (sealed under log->gen): each that
 * opens and is whole is applied to log->waiting. */
struct sending_reading {
    const ms_store *s;
    ms_sending_log *log;
};

bool apply_record(void *user, uint32_t index, const uint8_t *sealed, size_t len) {
    sending_reading *rd = (sending_reading *)user;
    ms_sending_log *log = rd->log;
    const size_t plen = len - REC_SEALING;
    uint8_t plain[REC_MAX];
    if (plen > sizeof(plain)) return false;
    uint8_t aad[SENDING_AAD_LEN];
    sending_aad(log, index, aad);
    if (crypto_box_counter_open(rd->s->store_key, 0, sealed, aad, sizeof(aad), sealed + CRYPTO_SALT_LEN, plen,
                                sealed + CRYPTO_SALT_LEN + plen, plain) != 0)
        return false;
    byte_reader r = byte_reader_over(plain, plen);
    ms_outbox_text t;
    memset(&t, 0, sizeof(t));
    uint8_t kind = 0;
    uint16_t tlen = 0;
    const uint8_t *bytes = NULL;
    bool whole = r.u8(&kind) && r.take(t.conv.b, ID_LEN) && r.u64(&t.id) && t.id != 0;
    if (whole && kind == REC_ADD)
        whole = r.u64(&t.time_ms) && r.u16(&tlen) && tlen > 0 && tlen <= MS_OUTBOX_TEXT_MAX &&
                (bytes = r.take(tlen)) != NULL && !memchr(bytes, 0, tlen) && r.left == 0;
    else
        whole = whole && kind == REC_DONE && r.left == 0;
    if (whole) {
        auto same = [&](const ms_outbox_text &w) { return w.id == t.id && w.conv == t.conv; };
        auto it = std::find_if(log->waiting.begin(), log->waiting.end(), same);
        if (kind == REC_DONE && it != log->waiting.end()) {
            free_waiting(&*it);
            log->waiting.erase(it);
        } else if (kind == REC_ADD && it == log->waiting.end() && (t.text = (char *)malloc((size_t)tlen + 1)) != NULL) {
            memcpy(t.text, bytes, tlen);
            t.text[tlen] = 0;
            log->waiting.push_back(t);
        }
    }
    crypto_wipe(plain, plen);
    return whole;
}

/* The log's records: the smallest settles a text, the largest holds the
 * longest one. */
const ms_scan_shape SENDING_SHAPE = {SENDING_HEAD, REC_DONE_LEN + REC_SEALING, REC_MAX + REC_SEALING};

/* Applies the records of a whole file to log (its generation read from the
 * head); false when the head is not this format's. Every record that opens
 * is read, also past records that do not (damage: *out tells how it went);
 * log->records and log->bytes end after the last one read. */
bool read_records(const ms_store *s, ms_sending_log *log, const uint8_t *p, size_t len, ms_scan_result *out) {
    byte_reader head = byte_reader_over(p, len);
    const uint8_t *magic = head.take(sizeof(SENDING_MAGIC));
    uint8_t version = 0;
    if (!magic || memcmp(magic, SENDING_MAGIC, sizeof(SENDING_MAGIC)) != 0 || !head.u8(&version) ||
        version != SENDING_VERSION || !head.take(log->gen, SENDING_GEN_SIZE))
        return false;
    sending_reading rd = {s, log};
    *out = ms_scan_records(p, len, &SENDING_SHAPE, 0, apply_record, &rd);
    log->records = out->next_index;
    log->bytes = out->good_end;
    return true;
}

/* Writes the log again with only the waiting texts, under a new
 * generation, through a temporary file renamed over it. */
bool compact(const ms_store *s, ms_sending_log *log, const char *path) {
    ms_sending_log fresh;
    uint8_t head[SENDING_HEAD];
    if (!new_head(&fresh, head)) return false;
    std::vector<uint8_t> bytes(head, head + sizeof(head));
    std::vector<uint8_t> rec(4 + REC_MAX + REC_SEALING);
    bool ok = true;
    for (size_t i = 0; ok && i < log->waiting.size(); i++) {
        size_t n = seal_record(s, &fresh, (uint32_t)i, REC_ADD, &log->waiting[i], rec.data(), rec.size());
        ok = n != 0;
        bytes.insert(bytes.end(), rec.begin(), rec.begin() + (long)n);
    }
    ok = ok && ms_write_file_atomic(path, bytes.data(), bytes.size()) == 0;
    int fd = ok ? open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (fd < 0) return false;
    close(log->fd);
    log->fd = fd;
    memcpy(log->gen, fresh.gen, SENDING_GEN_SIZE);
    log->records = (uint32_t)log->waiting.size();
    log->bytes = bytes.size();
    return true;
}

/* A log read past damage: a copy of it is kept ("sending.dat.bad-<seconds>")
 * and it is written again with the texts still waiting; when either cannot
 * be done, the appends go after its last byte (at the index a later
 * reading looks for there), never over a byte of it. */
void keep_damaged(const ms_store *s, ms_sending_log *log, const char *path, const ms_scan_result &scan, size_t len) {
    char aside[MS_FILE_PATH_SIZE + 48];
    const int kept = store_keep_copy(path, "bad", aside, sizeof(aside));
    const bool rewritten = kept == 0 && compact(s, log, path);
    if (scan.lost || scan.tail_lost)
        q_log(LOG_ERR, "message store: %u records of %s could not be read (%zu texts waiting were read); %s%s",
              scan.lost + scan.tail_lost, path, log->waiting.size(), kept == 0 ? "kept as " : "no copy could be kept",
              kept == 0 ? aside : "");
    else
        q_log(LOG_ERR, "message store: the end of %s is damaged (%zu texts waiting were read); %s%s", path,
              log->waiting.size(), kept == 0 ? "kept as " : "no copy could be kept", kept == 0 ? aside : "");
    if (rewritten) return;
    /* the index a later reading looks for there: past the whole records at
     * the end, or one on past bytes that are no records */
    log->bytes = len;
    log->records = scan.next_index + (scan.tail_lost ? scan.tail_lost : scan.broken_end ? 1 : 0);
}

}  // namespace

int ms_sending_open(ms_store *s, ms_outbox_text **out, size_t *count) {
    if (out) *out = NULL;
    if (count) *count = 0;
    if (!s || !out || !count) return MS_OUTBOX_BAD_ARGUMENT;
    ms_sending_close(s);
    char path[MS_FILE_PATH_SIZE];
    if (sending_path(s, path, sizeof(path)) != 0) return MS_OUTBOX_UNREADABLE;
    ms_sending_log *log = new (std::nothrow) ms_sending_log;
    if (!log) return MS_OUTBOX_NO_MEMORY;
    int rc = MS_OUTBOX_OK;
    uint8_t *p = NULL;
    size_t len = 0;
    ms_scan_result scan{};
    const int read = store_read_whole(path, MS_FILE_MAX, &p, &len);
    /* too big for any log this code writes: not one */
    if ((read == STORE_READ_OK && len > 0 && !read_records(s, log, p, len, &scan)) || read == STORE_READ_TOO_BIG)
        rc = MS_OUTBOX_DAMAGED;
    const bool records_damaged = rc == MS_OUTBOX_OK && read == STORE_READ_OK && ms_scan_damaged(scan);
    if (p) {
        crypto_wipe(p, len);
        free(p);
    }
    if (read == STORE_READ_UNREADABLE) {
        delete log;
        return MS_OUTBOX_UNREADABLE;
    }
    /* not this format's: kept for a repair, and a new log begun */
    if (rc == MS_OUTBOX_DAMAGED) (void)store_keep_aside(path, "bad", NULL, 0);
    log->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = log->fd >= 0;
    if (ok && (rc == MS_OUTBOX_DAMAGED || read != STORE_READ_OK || len == 0))
        ok = start_over(log) && store_sync_parent(path) == 0;
    else if (ok && records_damaged)
        keep_damaged(s, log, path, scan, len);
    else if (ok && log->bytes < len)
        ok = ftruncate(log->fd, (off_t)log->bytes) == 0; /* the tail a kill cut short */
    if (!ok) {
        for (ms_outbox_text &t : log->waiting)
            free_waiting(&t);
        if (log->fd >= 0) close(log->fd);
        delete log;
        return MS_OUTBOX_WRITE_FAILED;
    }
    s->sending = log;
    if (rc != MS_OUTBOX_OK || log->waiting.empty()) return rc;
    ms_outbox_text *items = (ms_outbox_text *)calloc(log->waiting.size(), sizeof(ms_outbox_text));
    if (!items) return MS_OUTBOX_NO_MEMORY;
    for (size_t i = 0; i < log->waiting.size(); i++) {
        items[i] = log->waiting[i];
        items[i].text = strdup(log->waiting[i].text);
        if (!items[i].text) {
            ms_outbox_free(items, i);
            return MS_OUTBOX_NO_MEMORY;
        }
    }
    *out = items;
    *count = log->waiting.size();
    return MS_OUTBOX_OK;
}

int ms_sending_add(ms_store *s, const ms_outbox_text *t) {
    if (!s || !t || t->id == 0) return MS_OUTBOX_BAD_ARGUMENT;
    if (!s->sending) return MS_OUTBOX_UNREADABLE;
    const size_t n = text_length(t->text);
    if (n == 0 || n > MS_OUTBOX_TEXT_MAX) return MS_OUTBOX_BAD_TEXT;
    ms_sending_log *log = s->sending;
    uint8_t rec[4 + REC_MAX + REC_SEALING];
    size_t len = seal_record(s, log, log->records, REC_ADD, t, rec, sizeof(rec));
    ms_outbox_text kept = *t;
    kept.text = len ? (char *)malloc(n + 1) : NULL;
    if (!kept.text) return len ? MS_OUTBOX_NO_MEMORY : MS_OUTBOX_WRITE_FAILED;
    memcpy(kept.text, t->text, n + 1);
    if (!write_at(log->fd, rec, len, (off_t)log->bytes)) {
        cut_back(log);
        free_waiting(&kept);
        return MS_OUTBOX_WRITE_FAILED;
    }
    log->waiting.push_back(kept);
    log->records++;
    log->bytes += len;
    return MS_OUTBOX_OK;
}

int ms_sending_done(ms_store *s, const conv_id &conv, uint64_t id) {
    if (!s || !s->sending) return MS_OUTBOX_BAD_ARGUMENT;
    ms_sending_log *log = s->sending;
    auto it = std::find_if(log->waiting.begin(), log->waiting.end(),
                           [&](const ms_outbox_text &w) { return w.id == id && conv == w.conv; });
    if (it == log->waiting.end()) return 0;
    /* the last one waiting: nothing in the file is needed any more */
    if (log->waiting.size() == 1 && start_over(log)) {
        free_waiting(&*it);
        log->waiting.erase(it);
        return 1;
    }
    uint8_t rec[4 + REC_DONE_LEN + REC_SEALING];
    size_t len = seal_record(s, log, log->records, REC_DONE, &*it, rec, sizeof(rec));
    if (!len) return MS_OUTBOX_WRITE_FAILED;
    if (!write_at(log->fd, rec, len, (off_t)log->bytes)) {
        cut_back(log);
        return MS_OUTBOX_WRITE_FAILED;
    }
    log->records++;
    log->bytes += len;
    free_waiting(&*it);
    log->waiting.erase(it);
    char path[MS_FILE_PATH_SIZE];
    if (log->records >= MS_SENDING_COMPACT_AT && sending_path(s, path, sizeof(path)) == 0 && !compact(s, log, path))
        q_log(LOG_WARNING, "message store: the log of texts waiting to go out could not be written shorter");
    return 1;
}

size_t ms_sending_count(const ms_store *s) { return s && s->sending ? s->sending->waiting.size() : 0; }

void ms_sending_close(ms_store *s) {
    if (!s || !s->sending) return;
    ms_sending_log *log = s->sending;
    for (ms_outbox_text &t : log->waiting)
        free_waiting(&t);
    if (log->fd >= 0) close(log->fd);
    delete log;
    s->sending = NULL;
}
