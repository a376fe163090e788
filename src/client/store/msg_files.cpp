#include "msg_files.h"
#include "store_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <new>

#include "batch_hold.h"
#include "bytes.h"
#include "crypto_core.h"
#include "msg_heads.h"
#include "q_log.h"
#include "record_scan.h"
#include "store_envelope.h"
#include "store_files.h"
#include "store_fs.h"

/* Journal records waiting to be appended: [0] those of received messages,
 * [1] those that follow the outgoing counters (a batch's end joins them to
 * [0]: its frames leave after its commit); and [2] those appended since
 * a fold took its copy of the window, which go to the journal that follows
 * the fold's file. Each is a 4-byte length and its plaintext; the texts
 * inside are wiped when the buffer goes. firm: a record other than a
 * text's delivery state or server time waits, so the append is synced. */
struct ms_pending {
    struct queue {
        uint8_t *buf;
        size_t len, cap;
        uint32_t count;
        uint8_t firm;
    } part[3];
    /* The received records (part 0) a commit wrote ahead of their sync
     * (ms_batch_barrier_write): how many, and their sealed bytes past the
     * journal's counted end; 0 when none. */
    uint32_t ahead_count;
    uint64_t ahead_bytes;
};

void (*ms_fold_pause)(void) = NULL;

namespace {

const uint8_t ZERO_DEVICE[32] = {0};

/* A conversation's record as it is, its messages not read in (what
 * ms_conv_find gives, from the look-up every module of the store shares). */
ms_conv *conv_record(ms_store *s, const conv_id &id) { return const_cast<ms_conv *>(ms_conv_lookup(s, id)); }

/* How an archive write reports back: the entries the archive holds after
 * a write that succeeded, and (damaged) the name a damaged archive was kept
 * aside under. */
struct archive_outcome {
    size_t kept;
    bool damaged;
    char aside[MS_FILE_PATH_SIZE + 48];
};

/* ms_archive_append; out (may be NULL) gets the outcome. off_thread: on a
 * thread other than the store's owner, which reads only the store's path
 * and key (no I/O gate, no conversation record: the caller marks a damaged
 * archive). */
int archive_append_counted(ms_store *s, const conv_id &conv, ms_archive_filter filter, const void *data,
                           const archive_entry *entries, size_t n, archive_outcome *out, bool off_thread);
/* Waits for a trim's archive write on its own thread, if one runs, and
 * applies it to its window. */
void trim_settle(ms_store *s);
int trim_start(ms_store *s, ms_conv *c, uint64_t limit);
/* Folds on their own thread: one started for c (1), none (0: another is
 * under way), or -1 it could not start; and the one under way waited for
 * and applied when it is c's (any one when c is NULL). */
int fold_start(ms_store *s, ms_conv *c);
void fold_settle(ms_store *s, const ms_conv *c);
void fold_apply_done(ms_store *s);

ms_file_ref msgs_ref(const uint8_t *id) { return ms_file_ref{MS_KIND_MESSAGES, id, NULL, 0}; }
ms_file_ref archive_ref(const uint8_t *id) { return ms_file_ref{MS_KIND_ARCHIVE, id, NULL, 0}; }
ms_file_ref journal_ref(const uint8_t *id) { return ms_file_ref{MS_KIND_JOURNAL, id, NULL, 0}; }

/* Journal record kinds. */
const uint8_t OP_INSERT = 1; /* a message record as in the file */
const uint8_t OP_UPDATE = 2; /* sender, device, id, then the state and server time it has now */
/* A message record without its text: sender, id, sender's time, type,
 * edited, text length, (the text), sending device, state, server time. */
const size_t MSG_FIXED = ID_LEN + 8 + 8 + 1 + 1 + 4 + KEY32_LEN + 1 + 8;
/* A reaction record without its name: the message's sender and id, the
 * reactor, the name's length, (the name), the message's sending device. */
const size_t REACTION_FIXED = ID_LEN + 8 + ID_LEN + 1 + KEY32_LEN;
const size_t UPDATE_LEN = 1 + ID_LEN + KEY32_LEN + 8 + 1 + 8;
const size_t JOURNAL_AAD = 10 + ID_LEN + MS_JOURNAL_GEN_SIZE + 4;
const size_t SEAL_OVERHEAD = 32; /* salt and tag */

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

/* An own message the server has neither answered nor placed yet ("sent"
 * or "not confirmed", no server time). */
bool unplaced_own(const ms_msg *m) {
    return (m->state == MS_STATE_SENT || m->state == MS_STATE_UNCONFIRMED) && m->order_time == 0;
}

/* Position the order rule gives a message of time t: time 0 goes last;
 * else right after the newest message whose time is at or below t, passing
 * over our own messages the server has not placed yet. Those stay last
 * until their time comes: a message placed meanwhile (one the catch-up
 * brings) does not land behind newer ones, and they never drift to the
 * window's old end, where a trim would move them to the archive, which
 * keeps no delivery state, before their answer or their sending again. */
uint32_t order_position(const ms_conv *c, uint64_t t) {
    if (t == 0) return c->msg_count;
    uint32_t i = c->msg_count;
    while (i > 0 && (c->msgs[i - 1].order_time > t || unplaced_own(&c->msgs[i - 1])))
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

/* An own copy learns its server time and moves to its place; its new index. */
uint32_t learn_time(ms_conv *c, uint32_t i, uint64_t t) {
    ms_msg moved = c->msgs[i];
    memmove(&c->msgs[i], &c->msgs[i + 1], (size_t)(c->msg_count - i - 1) * sizeof(ms_msg));
    c->msg_count--;
    moved.order_time = t;
    uint32_t at = 0;
    place(c, &moved, &at); /* cannot fail: the slot was just freed */
    return at;
}

/* Reads one message record of the given version into m (the text stays in
 * place); false at the first failed check. */
bool parse_msg(byte_reader &r, int version, ms_msg *m, const uint8_t **text) {
    memset(m, 0, sizeof(*m));
    uint32_t n;
    if (!r.take(m->sender.b, ID_LEN) || !r.u64(&m->msg_id) || !r.u64(&m->sender_time) || !r.u8(&m->type)) return false;
    if (version >= 4 && !r.u8(&m->edited)) return false;
    if (!r.u32(&n) || n > MS_TEXT_MAX || n > r.left) return false;
    *text = r.p;
    m->text_len = n;
    r.p += n;
    r.left -= n;
    if (version >= 5 && !r.take(m->sender_device, 32)) return false;
    if (version >= 7 && !r.u8(&m->state)) return false;
    if (version >= 8 && !r.u64(&m->order_time)) return false;
    return true;
}

bool read_msg(byte_reader &r, int version, ms_conv *c) {
    ms_msg m;
    const uint8_t *text = NULL;
    if (!parse_msg(r, version, &m, &text)) return false;
    return ms_msgs_insert(c, m.sender.b, m.sender_device, m.msg_id, m.sender_time, m.order_time, m.type, m.edited,
                          m.state, (const char *)text, m.text_len, NULL) == 0;
}

/* One message record (version 8), MSG_FIXED and the text long. */
void put_msg(byte_writer &w, const ms_msg *m) {
    size_t n = m->text ? (size_t)m->text_len : 0;
    w.put(m->sender.b, ID_LEN);
    w.u64(m->msg_id);
    w.u64(m->sender_time);
    w.u8(m->type);
    w.u8(m->edited);
    w.u32((uint32_t)n);
    w.put(m->text, n);
    w.put(m->sender_device, KEY32_LEN);
    w.u8(m->state);
    w.u64(m->order_time);
}

/* The index of the message with this id, sender and device, or -1. */
int64_t find_exact(const ms_conv *c, const user_id &sender, const uint8_t device[32], uint64_t msg_id) {
    for (uint32_t i = 0; i < c->msg_count; i++) {
        const ms_msg *m = &c->msgs[i];
        if (m->msg_id == msg_id && m->sender == sender && memcmp(m->sender_device, device, 32) == 0) return i;
    }
    return -1;
}

bool read_reaction(byte_reader &r, int version, ms_conv *c) {
    user_id sender, reactor;
    uint8_t device[KEY32_LEN] = {0};
    uint64_t msg_id;
    uint8_t n;
    char name[MS_REACTION_NAME_MAX + 1];
    if (!r.take(sender.b, ID_LEN) || !r.u64(&msg_id) || !r.take(reactor.b, ID_LEN) || !r.u8(&n)) return false;
    if (n < 1 || n > MS_REACTION_NAME_MAX || !r.take(name, n)) return false;
    /* A name with a NUL inside would be written shorter than it was read,
     * and an empty one not read back at all. */
    if (memchr(name, 0, n)) return false;
    name[n] = 0;
    if (version >= 6 && !r.take(device, KEY32_LEN)) return false;
    return ms_reactions_append(c, sender.b, device, msg_id, reactor.b, name) == 0;
}

void fill_entry(archive_entry *e, const ms_msg *m) {
    e->sender = m->sender;
    memcpy(e->sender_device, m->sender_device, 32);
    e->order_time = m->order_time;
    e->msg_id = m->msg_id;
    e->sender_time = m->sender_time;
    e->type = m->type;
    e->edited = m->edited;
    e->text = (const uint8_t *)m->text;
    e->text_len = m->text ? m->text_len : 0;
}

/* ---- the journal ---- */

/* Makes room for more bytes in queue part (0..2); false when memory runs out. */
bool pending_room(ms_conv *c, int part, size_t more) {
    if (!c->pending) {
        c->pending = (ms_pending *)calloc(1, sizeof(ms_pending));
        if (!c->pending) return false;
    }
    ms_pending::queue &p = c->pending->part[part];
    if (p.cap - p.len < more) {
        size_t cap = p.cap ? p.cap * 2 : 1024;
        while (cap - p.len < more)
            cap *= 2;
        /* A new buffer rather than realloc: the old one holds texts and is wiped. */
        uint8_t *grown = (uint8_t *)malloc(cap);
        if (!grown) return false;
        if (p.len) memcpy(grown, p.buf, p.len);
        ms_buffer_free(p.buf, p.cap);
        p.buf = grown;
        p.cap = cap;
    }
    return true;
}

/* lazy: a record a crash may lose (a text's delivery state or server
 * time), which alone does not make its append wait for an fdatasync. */
bool pending_add(ms_conv *c, int late, const uint8_t *rec, size_t len, bool lazy = false) {
    if (!pending_room(c, late ? 1 : 0, 4 + len)) return false;
    ms_pending::queue &p = c->pending->part[late ? 1 : 0];
    be_put32(p.buf + p.len, (uint32_t)len);
    memcpy(p.buf + p.len + 4, rec, len);
    p.len += 4 + len;
    p.count++;
    if (!lazy) p.firm = 1;
    return true;
}

/* part: 0 or 1 (the `late` of the journal's calls), or 2 (the carry). */
void pending_clear(ms_conv *c, int part) {
    if (!c->pending) return;
    ms_pending::queue &p = c->pending->part[part];
    ms_buffer_free(p.buf, p.cap);
    memset(&p, 0, sizeof(p));
}

void pending_release(ms_conv *c) {
    if (!c->pending) return;
    pending_clear(c, 0);
    pending_clear(c, 1);
    pending_clear(c, 2);
    free(c->pending);
    c->pending = NULL;
}

/* The insertion record of a message: a new buffer (the caller wipes and
 * frees it, MSG_FIXED + 1 + text bytes long), or NULL. */
uint8_t *insert_record(const ms_msg *m, size_t *len) {
    *len = 1 + MSG_FIXED + (m->text ? (size_t)m->text_len : 0);
    uint8_t *rec = (uint8_t *)malloc(*len);
    if (!rec) return NULL;
    byte_writer w = byte_writer_over(rec, *len);
    w.u8(OP_INSERT);
    put_msg(w, m);
    return rec;
}

void journal_aad(const ms_conv *c, const uint8_t gen[MS_JOURNAL_GEN_SIZE], uint32_t index, uint8_t out[JOURNAL_AAD]) {
    ms_file_ref ref = journal_ref(c->id.b);
    size_t n = ms_file_aad(&ref, out); /* the tag and the conversation id: 26 bytes */
    byte_writer w = byte_writer_over(out + n, JOURNAL_AAD - n);
    w.put(gen, MS_JOURNAL_GEN_SIZE);
    w.u32(index);
}

/* Forgets a fold's carry: what is on disk is whole without it. */
void fold_forget(ms_conv *c) {
    c->fold_due = 0;
    c->carry = 0;
    pending_clear(c, 2);
}

/* Bytes written ahead of their sync are forgotten (a later write of the
 * journal cuts them off at its counted end; the records still wait). */
void ahead_forget(ms_conv *c) {
    if (!c->pending) return;
    c->pending->ahead_count = 0;
    c->pending->ahead_bytes = 0;
}

/* The journal starts empty over the whole file of generation gen (NULL:
 * generation zero, no message file). */
void journal_restart(ms_conv *c, const uint8_t *gen) {
    ahead_forget(c);
    if (gen)
        memcpy(c->jnl_gen, gen, MS_JOURNAL_GEN_SIZE);
    else
        memset(c->jnl_gen, 0, MS_JOURNAL_GEN_SIZE);
    c->jnl_count = 0;
    c->jnl_bytes = 0;
    c->jnl_unsynced = 0; /* the file written under gen holds whatever the old journal did */
}

bool journal_full(const ms_store *s, const ms_conv *c, size_t more_bytes, uint32_t more_records) {
    return c->jnl_bytes + more_bytes > MS_JOURNAL_FOLD_BYTES || c->jnl_count + more_records > s->fold_records;
}

int write_all_at(int fd, const uint8_t *p, size_t len, off_t at) {
    while (len) {
        ssize_t n = pwrite(fd, p, len, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
        at += n;
    }
    return 0;
}

/* Seals n records (each a 4-byte length and its plaintext) under gen as
 * the journal's records from index first, into out (len + n *
 * SEAL_OVERHEAD bytes); false when one did not seal. */
bool seal_records(ms_store *s, const ms_conv *c, const uint8_t gen[MS_JOURNAL_GEN_SIZE], uint32_t first,
                  const uint8_t *recs, size_t len, uint32_t n, uint8_t *out) {
    size_t at = 0, o = 0;
    uint32_t i = 0;
    /* The salts are drawn a few dozen at a time: one call to the random
     * generator costs more than the sealing of a short record. */
    uint8_t salts[64][CRYPTO_SALT_LEN];
    for (; i < n && at + 4 <= len; i++) {
        size_t plen = be_get32(recs + at);
        const uint8_t *plain = recs + at + 4;
        uint8_t aad[JOURNAL_AAD];
        journal_aad(c, gen, first + i, aad);
        be_put32(out + o, (uint32_t)(plen + SEAL_OVERHEAD));
        const uint32_t k = i % 64;
        if (k == 0 && crypto_random_bytes(salts[0], sizeof(salts[0]) * std::min<uint32_t>(64, n - i)) != 0)
            return false;
        memcpy(out + o + 4, salts[k], CRYPTO_SALT_LEN);
        if (crypto_box_counter_seal(s->store_key, 0, out + o + 4, aad, sizeof(aad), plain, plen,
                                    out + o + 4 + CRYPTO_SALT_LEN, out + o + 4 + CRYPTO_SALT_LEN + plen) != 0)
            return false;
        at += 4 + plen;
        o += 4 + SEAL_OVERHEAD + plen;
    }
    return i == n && at == len;
}

uint64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* Writes total sealed bytes at the journal's counted end at_bytes of the
 * open fd, cutting off whatever lies past it: 0, or -1. */
int journal_put(int fd, const uint8_t *out, size_t total, uint64_t at_bytes) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                   ((uint64_t)st.st_size == at_bytes || ftruncate(fd, (off_t)at_bytes) == 0) &&
                   write_all_at(fd, out, total, (off_t)at_bytes) == 0
               ? 0
               : -1;
}

/* Seals n records and appends them after the journal's last good record
 * with one write and one fdatasync (and a sync of the directory when the
 * file is new). Without sync (an existing file only) the write is left to
 * the next fdatasync of the file, which makes it durable with whatever that
 * one appends after it; a crash before loses only a tail of records, which
 * reading stops short of. 0, or -1 with the journal's counts unchanged:
 * what was written past them is cut off by the next append and never read
 * (it does not open at its place). */
int journal_append(ms_store *s, ms_conv *c, const uint8_t *recs, size_t len, uint32_t n, bool sync) {
    ms_file_ref ref = journal_ref(c->id.b);
    char path[MS_FILE_PATH_SIZE];
    if (ms_file_path(s, &ref, path, sizeof(path)) != 0) return -1;
    ahead_forget(c); /* cut off below */
    size_t total = len + (size_t)n * SEAL_OVERHEAD;
    uint8_t *out = (uint8_t *)malloc(total ? total : 1);
    if (!out) return -1;
    int rc = -1;
    if (seal_records(s, c, c->jnl_gen, c->jnl_count, recs, len, n, out)) {
        const uint64_t at_bytes = c->jnl_bytes; /* the conversation is not read past the gate */
        ms_io_leave(s);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        bool created = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 && journal_put(fd, out, total, at_bytes) == 0) {
            int r = 0;
            if (sync || created)
                while ((r = fdatasync(fd)) != 0 && errno == EINTR) {
                }
            rc = r == 0 ? 0 : -1;
            sync = sync || created;
        }
        if (fd >= 0 && close(fd) != 0) rc = -1;
        /* a new name is durable only with its directory */
        if (rc == 0 && created && store_sync_parent(path) != 0) rc = -1;
        ms_io_enter(s);
    }
    free(out); /* sealed bytes only */
    if (rc == 0) {
        c->jnl_count += n;
        c->jnl_bytes += total;
        if (sync) {
            c->jnl_unsynced = 0; /* the fdatasync took the earlier writes with it */
        } else if (!c->jnl_unsynced) {
            c->jnl_unsynced = 1;
            c->jnl_unsynced_ms = mono_ms();
        }
    }
    return rc;
}

/* Whether the waiting received records can be written ahead of their
 * sync: a plain append of records that must be synced, with no whole-file
 * write, fold's carry or fold under way to go first (ms_journal_write
 * takes those, synced at once). */
bool ahead_fits(const ms_store *s, const ms_conv *c) {
    const ms_pending::queue &p = c->pending->part[0];
    if (!p.firm || (c->lost & MS_LOST_HELD) || c->msgs_unsaved || c->carry || c->folding) return false;
    const size_t more = p.len + (size_t)p.count * SEAL_OVERHEAD;
    if (!s->trim_thread) return !c->fold_due && !journal_full(s, c, more, p.count);
    return c->jnl_bytes + more <= 2 * (uint64_t)MS_JOURNAL_FOLD_BYTES &&
           c->jnl_count + p.count <= 2 * (uint64_t)s->fold_records;
}

/* The first half of a synced append of the waiting received records: they
 * are sealed and written at the journal's counted end, and the disk's
 * write of them is started, so that it runs while the commit writes and
 * syncs its other files and their own fdatasync (journal_sync_ahead) finds
 * little left to wait for. Nothing is counted until that sync. Only to an
 * existing journal (a new one is synced with its folder at once). 1
 * written; 0 no journal yet (nothing written); -1 the write failed (the
 * records keep waiting). */
int journal_write_ahead(ms_store *s, ms_conv *c) {
    const ms_pending::queue &p = c->pending->part[0];
    ms_file_ref ref = journal_ref(c->id.b);
    char path[MS_FILE_PATH_SIZE];
    if (ms_file_path(s, &ref, path, sizeof(path)) != 0) return -1;
    ahead_forget(c);
    const size_t total = p.len + (size_t)p.count * SEAL_OVERHEAD;
    uint8_t *out = (uint8_t *)malloc(total ? total : 1);
    if (!out) return -1;
    int rc = -1;
    if (seal_records(s, c, c->jnl_gen, c->jnl_count, p.buf, p.len, p.count, out)) {
        const uint64_t at_bytes = c->jnl_bytes;
        ms_io_leave(s);
        int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            rc = 0;
        } else if (fd >= 0 && journal_put(fd, out, total, at_bytes) == 0) {
            rc = 1;
            /* only a start: the fdatasync decides, and reports a failure */
            (void)sync_file_range(fd, (off64_t)at_bytes, (off64_t)total, SYNC_FILE_RANGE_WRITE);
        }
        if (fd >= 0 && close(fd) != 0) rc = -1;
        ms_io_enter(s);
    }
    free(out); /* sealed bytes only */
    if (rc == 1) {
        c->pending->ahead_count = p.count;
        c->pending->ahead_bytes = total;
    }
    return rc;
}

/* fdatasync of the journal at path, outside the store's gate: 0, 1 when
 * the file is gone (nothing of it to keep), -1 on a failure. */
int journal_datasync(ms_store *s, const char *path) {
    ms_io_leave(s);
    int r = -1;
    int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        while ((r = fdatasync(fd)) != 0 && errno == EINTR) {
        }
        if (close(fd) != 0) r = -1;
    } else if (errno == ENOENT) {
        r = 1;
    }
    ms_io_enter(s);
    return r;
}

/* The second half: the journal's fdatasync, after which the records written
 * ahead are counted and no longer wait. 0, or -1 with them forgotten as
 * written (they keep waiting, and the next write of the journal cuts the
 * bytes off: a failed fdatasync may have dropped them). */
int journal_sync_ahead(ms_store *s, ms_conv *c) {
    const uint32_t n = c->pending->ahead_count;
    const uint64_t bytes = c->pending->ahead_bytes;
    ahead_forget(c);
    ms_file_ref ref = journal_ref(c->id.b);
    char path[MS_FILE_PATH_SIZE];
    if (ms_file_path(s, &ref, path, sizeof(path)) != 0) return -1;
    if (journal_datasync(s, path) != 0) return -1; /* gone too: what was written ahead is lost */
    c->jnl_count += n;
    c->jnl_bytes += bytes;
    c->jnl_unsynced = 0; /* the fdatasync took the earlier writes with it */
    pending_clear(c, 0);
    return 0;
}

/* After a fold's file landed: the journal replaced, in one atomic write, by
 * the records appended since the fold's copy and then these n, under the
 * fold's generation from index 0. Until the rename the old journal stands,
 * read from the file's base on. 0, or -1 with everything as it was. */
int journal_carry(ms_store *s, ms_conv *c, const uint8_t *recs, size_t len, uint32_t n) {
    ms_file_ref ref = journal_ref(c->id.b);
    char path[MS_FILE_PATH_SIZE];
    if (ms_file_path(s, &ref, path, sizeof(path)) != 0) return -1;
    ms_pending::queue &kept = c->pending->part[2];
    uint32_t count = kept.count + n;
    size_t total = kept.len + len + (size_t)count * SEAL_OVERHEAD;
    uint8_t *out = (uint8_t *)malloc(total ? total : 1);
    if (!out) return -1;
    int rc = -1;
    size_t first = kept.len + (size_t)kept.count * SEAL_OVERHEAD;
    if (seal_records(s, c, c->carry_gen, 0, kept.buf, kept.len, kept.count, out) &&
        seal_records(s, c, c->carry_gen, kept.count, recs, len, n, out + first)) {
        ms_io_leave(s);
        rc = ms_write_file_atomic(path, out, total);
        ms_io_enter(s);
    }
    free(out); /* sealed bytes only */
    if (rc != 0) return -1;
    memcpy(c->jnl_gen, c->carry_gen, 16);
    c->jnl_count = count;
    c->jnl_bytes = total;
    c->carry = 0;
    pending_clear(c, 2);
    return 0;
}

/* Applies one journal record; false when it does not parse. */
bool journal_apply(ms_conv *c, const uint8_t *p, size_t len) {
    if (len < 1) return false;
    byte_reader r{p + 1, len - 1};
    if (p[0] == OP_INSERT) {
        ms_msg m;
        const uint8_t *text = NULL;
        if (!parse_msg(r, MS_MSGS_VERSION, &m, &text)) return false;
        int64_t i = find_exact(c, m.sender, m.sender_device, m.msg_id);
        if (i >= 0) {
            if (c->msgs[i].order_time == 0 && m.order_time != 0) learn_time(c, (uint32_t)i, m.order_time);
            return true;
        }
        /* Out of memory skips this record only: the ones after it still read. */
        (void)ms_msgs_insert(c, m.sender.b, m.sender_device, m.msg_id, m.sender_time, m.order_time, m.type, m.edited,
                             m.state, (const char *)text, m.text_len, NULL);
        return true;
    }
    if (p[0] == OP_UPDATE) {
        user_id sender;
        uint8_t device[KEY32_LEN], state;
        uint64_t msg_id, order_time;
        if (!r.take(sender.b, ID_LEN) || !r.take(device, KEY32_LEN) || !r.u64(&msg_id) || !r.u8(&state) ||
            !r.u64(&order_time))
            return false;
        int64_t i = find_exact(c, sender, device, msg_id);
        if (i < 0) return true; /* gone since (a delete or a trim rewrote the file) */
        c->msgs[i].state = state;
        if (c->msgs[i].order_time == 0 && order_time != 0) learn_time(c, (uint32_t)i, order_time);
        return true;
    }
    return false;
}

/* One reading of the journal under one generation: the records that open
 * are applied (those below skip, which the message file holds already, only
 * opened), and the records lost between them are counted past skip, with
 * the window's newest server time where the first loss was met. */
struct journal_reading {
    ms_store *s;
    ms_conv *c;
    const uint8_t *gen;
    uint32_t skip;
    uint32_t expected; /* the index the next record should have */
    uint32_t lost;
    uint64_t lost_at;
};

/* The newest server time in the window (0 when none has one). */
uint64_t window_newest(const ms_conv *c) {
    uint64_t t = 0;
    for (uint32_t i = 0; i < c->msg_count; i++)
        t = std::max(t, c->msgs[i].order_time);
    return t;
}

bool journal_open_record(void *user, uint32_t index, const uint8_t *sealed, size_t l) {
    journal_reading *j = (journal_reading *)user;
    const size_t plen = l - SEAL_OVERHEAD;
    uint8_t *plain = (uint8_t *)malloc(plen ? plen : 1);
    if (!plain) return false;
    uint8_t aad[JOURNAL_AAD];
    journal_aad(j->c, j->gen, index, aad);
    bool ok = crypto_box_counter_open(j->s->store_key, 0, sealed, aad, sizeof(aad), sealed + CRYPTO_SALT_LEN, plen,
                                      sealed + CRYPTO_SALT_LEN + plen, plain) == 0;
    if (ok && index >= j->skip) {
        /* records before this one that did not open, past those the file holds */
        const uint32_t from = std::max(j->expected, j->skip);
        if (index > from) {
            if (!j->lost) j->lost_at = window_newest(j->c);
            j->lost += index - from;
        }
        /* One that opens and does not parse is no record of this code's:
         * taken as not opening (its place is counted lost if one follows). */
        ok = journal_apply(j->c, plain, plen);
    }
    ms_buffer_free(plain, plen ? plen : 1);
    if (ok) j->expected = index + 1;
    return ok;
}

/* The journal's records: the smallest is a state update, the largest a
 * message with the longest text. */
const ms_scan_shape JOURNAL_SHAPE = {0, UPDATE_LEN + SEAL_OVERHEAD, 1 + MSG_FIXED + MS_TEXT_MAX + SEAL_OVERHEAD};

/* Reads the journal into the window: one of the conversation's generation
 * (jnl_gen) whole, or else one of the base generation (base, when given)
 * from record base_count on, the file holding those before. Every record
 * that opens is read, also past records that do not: those are damage
 * (jnl_damaged, with how many were lost), unlike a torn end (bytes after
 * the last good record that are the start of one, or records of an earlier
 * generation), which the next append cuts off. Appends go on after the
 * last record read, never over one. */
void journal_load(ms_store *s, ms_conv *c, const uint8_t *base, uint32_t base_count) {
    c->jnl_count = 0;
    c->jnl_bytes = 0;
    c->jnl_damaged = 0;
    c->jnl_lost = 0;
    c->jnl_lost_at = 0;
    uint8_t own[MS_JOURNAL_GEN_SIZE];
    memcpy(own, c->jnl_gen, sizeof(own));
    ms_file_ref ref = journal_ref(c->id.b);
    char path[MS_FILE_PATH_SIZE];
    unsigned char *file = NULL;
    size_t size = 0;
    if (ms_file_path(s, &ref, path, sizeof(path)) != 0 ||
        store_read_whole(path, MS_FILE_MAX, &file, &size) != STORE_READ_OK)
        return;
    journal_reading j = {s, c, own, 0, 0, 0, 0};
    ms_scan_result r = ms_scan_records(file, size, &JOURNAL_SHAPE, 0, journal_open_record, &j);
    if (r.opened == 0 && base && memcmp(base, own, sizeof(own)) != 0) {
        /* Not a journal of the file's own generation: the one the file was
         * folded from, of which it holds the first base_count. */
        journal_reading b = {s, c, base, base_count, 0, 0, 0};
        const ms_scan_result rb = ms_scan_records(file, size, &JOURNAL_SHAPE, 0, journal_open_record, &b);
        if (rb.opened > 0) {
            memcpy(c->jnl_gen, base, MS_JOURNAL_GEN_SIZE);
            r = rb;
            j = b;
        }
    }
    free(file);
    /* whole records at the end that did not open, past those the file holds */
    if (r.tail_lost) {
        const uint32_t from = std::max(r.next_index, j.skip), end = r.next_index + r.tail_lost;
        if (end > from) {
            if (!j.lost) j.lost_at = window_newest(c);
            j.lost += end - from;
        }
    }
    /* records lost that the file holds anyway are no loss */
    const bool damaged = j.lost > 0 || r.broken_end;
    if (r.next_index <= j.skip && !damaged) {
        /* No record of the base past those the file holds (records appended
         * after fewer would be skipped): a journal of the file's own
         * generation starts over it. */
        memcpy(c->jnl_gen, own, sizeof(own));
        return;
    }
    c->jnl_count = r.next_index;
    c->jnl_bytes = r.good_end;
    if (!damaged) return;
    /* Damage: what was read is kept in the window, and the whole file is
     * written before anything else is (after the journal is copied
     * aside): the bytes after the last record read are never written over. */
    c->jnl_damaged = 1;
    c->jnl_lost = j.lost;
    c->jnl_lost_at = j.lost ? j.lost_at : window_newest(c);
    c->msgs_unsaved = 1;
}

/* Makes one record durable now (no batch open), after the records waiting
 * before it so that the journal keeps the order of the changes: an append,
 * or the whole file when the journal is due to be folded or the file on
 * disk is behind memory. On -1 the record is taken back out of the queue. */
int write_now(ms_store *s, ms_conv *c, const uint8_t *rec, size_t len) {
    if (c->lost & MS_LOST_HELD) return -1;
    if (!pending_add(c, 0, rec, len)) return -1;
    if (ms_journal_write(s, c, 0) == 0) return 0;
    if (c->pending && c->pending->part[0].count) { /* ours is the last one queued */
        ms_pending::queue &p = c->pending->part[0];
        crypto_wipe(p.buf + p.len - 4 - len, 4 + len);
        p.len -= 4 + len;
        p.count--;
    }
    return -1;
}

}  // namespace

/* ---- the in-memory window ---- */

int ms_msgs_insert(ms_conv *c, const uint8_t sender[16], const uint8_t sender_device[32], uint64_t msg_id,
                   uint64_t sender_time, uint64_t order_time, uint8_t type, uint8_t edited, uint8_t state,
                   const char *text, uint64_t len, uint32_t *out_index) {
    if (!c || !sender || len > MS_TEXT_MAX || (len && !text)) return -1;
    ms_msg m;
    memset(&m, 0, sizeof(m));
    m.sender = user_id::from(sender);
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
    r->sender = user_id::from(sender);
    memcpy(r->sender_device, sender_device ? sender_device : ZERO_DEVICE, 32);
    r->msg_id = msg_id;
    r->reactor = user_id::from(reactor);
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
    pending_release(c);
    /* the summary stood for the window on disk, which is read or gone now */
    ms_head_free(c->head);
    c->head = NULL;
}

/* ---- the message file ---- */

namespace {

/* The header's length in a message file of this version: the version
 * byte, then from version 9 the file's generation, and from version 10 its
 * base (a journal's generation and the number of its records held). */
enum : size_t {
    HEAD_V8 = 1,
    HEAD_V9 = HEAD_V8 + MS_JOURNAL_GEN_SIZE,
    HEAD_V10 = HEAD_V9 + MS_JOURNAL_GEN_SIZE + 4,
};
size_t file_head(int version) { return version >= 10 ? HEAD_V10 : version >= 9 ? HEAD_V9 : HEAD_V8; }

/* The message file's plaintext: version 8, or version 10 with its
 * generation and base after the version byte. */
uint8_t *serialize(const ms_conv *c, int version, const uint8_t gen[MS_JOURNAL_GEN_SIZE],
                   const uint8_t base[MS_JOURNAL_GEN_SIZE], uint32_t base_count, size_t *out_len, uint8_t *into = NULL,
                   size_t *into_cap = NULL) {
    size_t head = file_head(version);
    size_t total = head + 8;
    for (uint32_t i = 0; i < c->msg_count; i++)
        total += MSG_FIXED + (c->msgs[i].text ? (size_t)c->msgs[i].text_len : 0);
    for (uint32_t i = 0; i < c->reaction_count; i++)
        total += REACTION_FIXED + strnlen(c->reactions[i].name, MS_REACTION_NAME_MAX);
    /* With into_cap: into when it is large enough, else a new buffer an 8th
     * larger than needed (its size in *into_cap), for windows that grow. */
    uint8_t *buf = NULL;
    if (!into_cap) {
        buf = (uint8_t *)malloc(total);
    } else if (into && *into_cap >= total) {
        buf = into;
    } else {
        buf = (uint8_t *)malloc(total + total / 8);
        if (buf) *into_cap = total + total / 8;
    }
    if (!buf) return NULL;
    byte_writer w = byte_writer_over(buf, total);
    w.u8((uint8_t)version);
    if (version >= 10) {
        w.put(gen, MS_JOURNAL_GEN_SIZE);
        w.put(base, MS_JOURNAL_GEN_SIZE);
        w.u32(base_count);
    }
    w.u32(c->msg_count);
    for (uint32_t i = 0; i < c->msg_count; i++)
        put_msg(w, &c->msgs[i]);
    w.u32(c->reaction_count);
    for (uint32_t i = 0; i < c->reaction_count; i++) {
        const ms_reaction *r = &c->reactions[i];
        size_t n = strnlen(r->name, MS_REACTION_NAME_MAX);
        w.put(r->sender.b, ID_LEN);
        w.u64(r->msg_id);
        w.put(r->reactor.b, ID_LEN);
        w.u8((uint8_t)n);
        w.put(r->name, n);
        w.put(r->sender_device, KEY32_LEN);
    }
    *out_len = w.n;
    return buf;
}

}  // namespace

namespace {

/* Empties the conversation's journal file when there is one (no durable
 * write: outside the I/O gate). */
void journal_cut(ms_store *s, const ms_conv *c) {
    ms_file_ref ref = journal_ref(c->id.b);
    char path[MS_FILE_PATH_SIZE];
    if (ms_file_path(s, &ref, path, sizeof(path)) != 0) return;
    const int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) (void)ftruncate(fd, 0);
    close(fd);
}

/* Copies the damaged journal aside ("j_<conv>.dat.bad-<seconds>"), once: 0,
 * or -1 when no copy could be made (the journal then stays, unwritten). */
int journal_keep_damaged(ms_store *s, ms_conv *c) {
    if (c->lost & MS_LOST_RECORDS) return 0; /* copied already in this run */
    ms_file_ref ref = journal_ref(c->id.b);
    char path[MS_FILE_PATH_SIZE], aside[MS_FILE_PATH_SIZE + 48];
    if (ms_file_path(s, &ref, path, sizeof(path)) != 0) return -1;
    ms_io_leave(s);
    const int rc = store_keep_copy(path, "bad", aside, sizeof(aside));
    ms_io_enter(s);
    if (rc < 0) {
        q_log(LOG_ERR, "message store: the damaged journal %s cannot be copied aside yet: nothing is written over it",
              path);
        return -1;
    }
    c->lost |= MS_LOST_RECORDS;
    if (rc == 0)
        q_log(LOG_ERR, "message store: the journal %s was read past damage (%u records lost%s); kept as %s", path,
              (unsigned)c->jnl_lost, c->jnl_lost ? "" : " at its end, how many not known", aside);
    return 0;
}

}  // namespace

uint8_t *ms_msgs_serialize(const ms_conv *c, size_t *out_len) {
    if (!c || !out_len) return NULL;
    return serialize(c, MS_MSGS_VERSION, NULL, NULL, 0, out_len);
}

int ms_save_msgs(ms_store *s, ms_conv *c) {
    if (!s || !c || (c->lost & MS_LOST_HELD)) return -1;
    /* A fold under way would put its older copy over this file. */
    fold_settle(s, c);
    /* A journal read past damage is copied aside before the file that
     * makes it stale is written (until then nothing is written at all). */
    if (c->jnl_damaged && journal_keep_damaged(s, c) != 0) return -1;
    uint8_t gen[MS_JOURNAL_GEN_SIZE];
    if (crypto_random_bytes(gen, sizeof(gen)) != 0) return -1;
    size_t len = 0;
    /* Its own base: no journal record written before it is read over it. */
    uint8_t *buf = serialize(c, MS_MSGS_FILE_VERSION, gen, gen, 0, &len);
    if (!buf) return -1;
    ms_file_ref ref = msgs_ref(c->id.b);
    int rc = ms_seal_ref(s, &ref, buf, len);
    ms_buffer_free(buf, len);
    if (rc != 0) return -1;
    /* The file holds every state and every journal record: the journal
     * starts again under the new generation (the old records no longer
     * open and are cut off by the next append). */
    c->msgs_unsaved = 0;
    journal_restart(c, gen);
    pending_clear(c, 0);
    pending_clear(c, 1);
    fold_forget(c);
    if (c->jnl_damaged) {
        /* its copy is kept: the damaged journal goes (a removal that fails
         * leaves a journal of an older generation, which the next append
         * cuts off) */
        c->jnl_damaged = 0;
        (void)ms_journal_remove(s, c->id);
    } else {
        /* Its records no longer open (an older generation): cut off now,
         * not read through to no end at the next open. Only a speed-up
         * (the file it extends is durable first), so not synced. */
        journal_cut(s, c);
    }
    return 0;
}

int ms_journal_waiting(const ms_conv *c, int late) {
    return c && c->pending && c->pending->part[late ? 1 : 0].count ? 1 : 0;
}

int ms_journal_join_late(ms_conv *c) {
    if (!ms_journal_waiting(c, 1)) return 0;
    ms_pending::queue &late = c->pending->part[1];
    if (!pending_room(c, 0, late.len)) return -1;
    ms_pending::queue &early = c->pending->part[0];
    memcpy(early.buf + early.len, late.buf, late.len);
    early.len += late.len;
    early.count += late.count;
    early.firm = 1; /* own copies are synced before their frames leave */
    pending_clear(c, 1);
    return 0;
}

int ms_journal_write(ms_store *s, ms_conv *c, int late) {
    if (!ms_journal_waiting(c, late)) return 0;
    if (c->lost & MS_LOST_HELD) return -1;
    fold_apply_done(s); /* a fold whose file landed: the carry below */
    ms_pending::queue &p = c->pending->part[late ? 1 : 0];
    size_t more = p.len + (size_t)p.count * SEAL_OVERHEAD;
    /* A file on disk that is behind memory (a trim whose write failed, a
     * state not noted) is written whole: the journal cannot say it. */
    if (c->msgs_unsaved) return ms_save_msgs(s, c);
    if (!s->trim_thread) {
        if (c->fold_due || journal_full(s, c, more, p.count)) return ms_save_msgs(s, c);
    } else if (c->jnl_bytes + more > 2 * (uint64_t)MS_JOURNAL_FOLD_BYTES ||
               c->jnl_count + p.count > 2 * (uint64_t)s->fold_records) {
        /* Twice full: the fold under way (this one's, or another's it
         * waited behind) is waited for, or the file written here. */
        fold_settle(s, NULL);
        if (!c->carry) return ms_save_msgs(s, c);
    }
    if (c->carry) {
        if (journal_carry(s, c, p.buf, p.len, p.count) != 0) return -1;
    } else {
        /* While a fold is under way its file will not hold these: they are
         * kept for the journal that follows it. */
        ms_pending::queue *kept = NULL;
        size_t kept_len = 0;
        uint32_t kept_count = 0;
        if (c->folding) {
            if (!pending_room(c, 2, p.len)) return -1;
            kept = &c->pending->part[2];
            kept_len = kept->len;
            kept_count = kept->count;
            memcpy(kept->buf + kept->len, p.buf, p.len);
            kept->len += p.len;
            kept->count += p.count;
        }
        /* Delivery states and server times of texts alone are not synced
         * on their own: the next append of the conversation (the next
         * batch's own copies or received messages), "convs.dat" or the
         * time limit syncs them (ms_journal_sync). A crash before leaves the
         * text "sent", which turns "not confirmed" at the next open and goes
         * out again under its id; a server time comes again with the sync
         * from the conversation's mark. */
        if (journal_append(s, c, p.buf, p.len, p.count, late || p.firm) != 0) {
            if (kept) {
                crypto_wipe(kept->buf + kept_len, kept->len - kept_len);
                kept->len = kept_len;
                kept->count = kept_count;
            }
            return -1;
        }
    }
    pending_clear(c, late);
    /* Full (the next record would pass the mark), or behind a trim: the
     * window is copied and folded on the fold's thread while the texts
     * after this one go on to the journal. */
    if (s->trim_thread && !c->folding && (c->fold_due || journal_full(s, c, 0, 1))) (void)fold_start(s, c);
    return 0;
}

int ms_batch_barrier(ms_store *s) {
    int rc = ms_batch_barrier_write(s);
    if (ms_batch_barrier_sync(s) != 0) rc = -1;
    return rc;
}

int ms_batch_barrier_write(ms_store *s) {
    if (!s) return -1;
    fold_apply_done(s); /* a fold whose file landed: its carry is written whole */
    int rc = 0;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        ms_conv *c = &s->convs[i];
        if (!ms_journal_waiting(c, 0)) continue;
        const int ahead = ahead_fits(s, c) ? journal_write_ahead(s, c) : 0;
        if (ahead < 0 || (ahead == 0 && ms_journal_write(s, c, 0) != 0)) rc = -1;
    }
    return rc;
}

int ms_batch_barrier_sync(ms_store *s) {
    if (!s) return -1;
    int rc = 0;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        ms_conv *c = &s->convs[i];
        if (!c->pending || !c->pending->ahead_count) continue;
        if (journal_sync_ahead(s, c) != 0) {
            rc = -1;
            continue;
        }
        /* as after any append: a full journal is folded on the fold's thread */
        if (s->trim_thread && !c->folding && (c->fold_due || journal_full(s, c, 0, 1))) (void)fold_start(s, c);
    }
    return rc;
}

int ms_fold_if_due(ms_store *s, ms_conv *c) {
    if (!s || !c || !c->fold_due || c->folding) return 0;
    if (!s->trim_thread) return ms_save_msgs(s, c);
    fold_apply_done(s);
    if (c->carry) return 0; /* the carry first, with the next record */
    return fold_start(s, c) < 0 ? ms_save_msgs(s, c) : 0;
}

void ms_journal_note_update(ms_conv *c, uint32_t index) {
    if (!c || index >= c->msg_count) return;
    const ms_msg *m = &c->msgs[index];
    uint8_t rec[UPDATE_LEN];
    byte_writer w = byte_writer_over(rec, sizeof(rec));
    w.u8(OP_UPDATE);
    w.put(m->sender.b, ID_LEN);
    w.put(m->sender_device, KEY32_LEN);
    w.u64(m->msg_id);
    w.u8(m->state);
    w.u64(m->order_time);
    /* with the received messages: the journal keeps the order of the changes */
    if (!pending_add(c, 0, rec, sizeof(rec), m->type == CONTENT_TEXT)) c->msgs_unsaved = 1; /* the whole file then */
}

int ms_journal_sync(ms_store *s, int all) {
    if (!s) return 0;
    const uint64_t now = mono_ms();
    int rc = 0;
    for (uint32_t i = 0; i < s->conv_count; i++) {
        ms_conv *c = &s->convs[i];
        if (!c->jnl_unsynced || (!all && now - c->jnl_unsynced_ms < MS_MARKS_EVERY_MS)) continue;
        ms_file_ref ref = journal_ref(c->id.b);
        char path[MS_FILE_PATH_SIZE];
        if (ms_file_path(s, &ref, path, sizeof(path)) != 0) {
            rc = -1;
            continue;
        }
        const int r = journal_datasync(s, path); /* removed since: nothing of it to keep */
        if (r >= 0)
            c->jnl_unsynced = 0;
        else
            rc = -1;
    }
    return rc;
}

int ms_journal_remove(ms_store *s, const conv_id &conv) {
    if (!s) return -1;
    ms_file_ref ref = journal_ref(conv.b);
    return remove_ref(s, &ref);
}

uint32_t ms_msgs_parse(ms_conv *c, const uint8_t *p, size_t len) {
    if (!c || !p || len <= 4) return 0;
    int version = p[0];
    if (version < 2 || version > MS_MSGS_FILE_VERSION) return 0;
    size_t head = file_head(version);
    if (len <= head + 3) return 0;
    byte_reader r{p + head, len - head};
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
    ms_file_ref ref = msgs_ref(c->id.b);
    size_t len = 0;
    int status = MS_FILE_MISSING;
    memset(c->jnl_gen, 0, MS_JOURNAL_GEN_SIZE);
    uint8_t *p = ms_open_ref(s, &ref, &len, &status);
    if (!p) {
        /* Without a message file the journal extends generation zero. */
        if (status == MS_FILE_MISSING) journal_load(s, c, NULL, 0);
        return status;
    }
    uint32_t read = ms_msgs_parse(c, p, len);
    /* A plaintext that does not read whole is damage too: what was read
     * stays in the window, the file goes aside with the rest. */
    size_t head = len > 0 ? file_head(p[0]) : 1;
    bool whole = len > head + 3 && p[0] >= 2 && p[0] <= MS_MSGS_FILE_VERSION && read == be_get32(p + head);
    uint8_t base[MS_JOURNAL_GEN_SIZE];
    uint32_t base_count = 0;
    if (whole) { /* the head is there: whole reads past it */
        byte_reader h = byte_reader_over(p + HEAD_V8, head - HEAD_V8);
        if (head >= HEAD_V9) h.take(c->jnl_gen, MS_JOURNAL_GEN_SIZE);
        if (head >= HEAD_V10) {
            h.take(base, MS_JOURNAL_GEN_SIZE);
            h.u32(&base_count);
        }
    }
    ms_buffer_free(p, len);
    if (!whole) return MS_FILE_DAMAGED;
    journal_load(s, c, head >= HEAD_V10 ? base : NULL, base_count);
    return MS_FILE_OK;
}

namespace {

/* The store's own notices have no sender: each is numbered after the last
 * of them in the window. */
uint64_t next_notice_id(const ms_conv *c) {
    uint64_t id = 0;
    for (uint32_t i = 0; i < c->msg_count; i++)
        if (c->msgs[i].sender.is(ZERO_DEVICE)) id = std::max(id, c->msgs[i].msg_id);
    return id + 1;
}

}  // namespace

int ms_conv_note_lost(ms_conv *c, uint32_t count, uint64_t at) {
    if (!c) return -1;
    char text[64];
    if (count == 0)
        snprintf(text, sizeof text, "Some messages could not be read");
    else if (count == 1)
        snprintf(text, sizeof text, "1 message could not be read");
    else
        snprintf(text, sizeof text, "%u messages could not be read", (unsigned)count);
    /* where the messages were lost (1: before every message with a time) */
    const uint64_t t = at ? at : 1;
    const uint32_t pos = order_position(c, t);
    const uint64_t when = pos > 0 ? c->msgs[pos - 1].sender_time : pos < c->msg_count ? c->msgs[pos].sender_time : 0;
    return ms_msgs_insert(c, ZERO_DEVICE, ZERO_DEVICE, next_notice_id(c), when, t, CONTENT_NOTICE, 0, 0, text,
                          strlen(text), NULL);
}

int ms_add_store_notice(ms_store *s, const conv_id &conv, const char *text, uint64_t sender_time) {
    ms_conv *c = s && text ? ms_conv_msgs_find(s, conv) : NULL;
    const size_t n = text ? strlen(text) : 0;
    if (!c || n == 0 || n > MS_TEXT_MAX) return -1;
    ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
    if (!v) return -1;
    v->conv_id = conv;
    v->msg_id = next_notice_id(c);
    v->sender_time = sender_time;
    v->order_time = window_newest(c); /* after every message placed so far */
    v->type = CONTENT_NOTICE;
    memcpy(v->text, text, n);
    v->text_len = n;
    const int rc = ms_insert_message(s, v, 0) == 1 ? 0 : -1;
    free(v);
    return rc;
}

int ms_conv_files_open(ms_store *s, const conv_id &conv) {
    if (!s) return -1;
    ms_file_ref ref = msgs_ref(conv.b);
    size_t len = 0;
    int status = MS_FILE_MISSING;
    uint8_t *p = ms_open_ref(s, &ref, &len, &status);
    ms_buffer_free(p, len);
    if (p) return 1;
    if (status != MS_FILE_MISSING) return 0;
    /* no message file: its journal extends generation zero, from record 0 */
    ms_file_ref jref = journal_ref(conv.b);
    char path[MS_FILE_PATH_SIZE];
    unsigned char *file = NULL;
    size_t size = 0;
    if (ms_file_path(s, &jref, path, sizeof path) != 0 ||
        store_read_whole(path, MS_FILE_MAX, &file, &size) != STORE_READ_OK)
        return -1;
    ms_conv probe;
    memset(&probe, 0, sizeof probe);
    probe.id = conv;
    bool opened = false;
    if (size >= 4) {
        const size_t l = be_get32(file);
        if (l >= SEAL_OVERHEAD && l <= size - 4) {
            const size_t plen = l - SEAL_OVERHEAD;
            uint8_t *plain = (uint8_t *)malloc(plen ? plen : 1);
            uint8_t aad[JOURNAL_AAD];
            journal_aad(&probe, probe.jnl_gen, 0, aad);
            const uint8_t *salt = file + 4;
            opened = plain && crypto_box_counter_open(s->store_key, 0, salt, aad, sizeof(aad), salt + CRYPTO_SALT_LEN,
                                                      plen, salt + CRYPTO_SALT_LEN + plen, plain) == 0;
            if (plain) ms_buffer_free(plain, plen ? plen : 1);
        }
    }
    free(file);
    return opened ? 1 : 0;
}

int ms_msgs_remove_file(ms_store *s, const conv_id &conv) {
    if (!s) return -1;
    ms_conv *c = conv_record(s, conv);
    /* A fold under way must not bring the file back (a conversation
     * deleted is no longer found: its fold is waited for all the same). */
    if (s->fold_job) fold_settle(s, NULL);
    /* The journal first: a message file left alone is whole without it. */
    int jrc = ms_journal_remove(s, conv);
    if (c) {
        journal_restart(c, NULL); /* no message file: a new journal extends generation zero */
        fold_forget(c);
    }
    ms_file_ref ref = msgs_ref(conv.b);
    int rc = remove_ref(s, &ref);
    return rc == 0 && jrc == 0 ? 0 : -1;
}

/* ---- adding ---- */

int ms_msg_learn_order_time(ms_store *s, const conv_id &conv, const user_id &sender, uint64_t msg_id,
                            uint64_t order_time) {
    return ms_msg_learn_order_time_from(s, conv, sender, NULL, msg_id, order_time);
}

int ms_msg_learn_order_time_from(ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32],
                                 uint64_t msg_id, uint64_t order_time) {
    if (!s || order_time == 0) return -1;
    ms_conv *c = ms_conv_msgs_find(s, conv);
    if (!c) return 0;
    for (uint32_t k = 0; k < c->msg_count; k++) {
        /* newest first when the device is given (sender, device and id name
         * one message): what learns its time is recent */
        const uint32_t i = device ? c->msg_count - 1 - k : k;
        const ms_msg *m = &c->msgs[i];
        if (m->msg_id != msg_id || m->sender != sender) continue;
        if (device && memcmp(m->sender_device, device, 32) != 0) continue;
        /* A copy that came back first already placed it. */
        if (m->order_time != 0) return 0;
        ms_journal_note_update(c, learn_time(c, i, order_time));
        ms_conv_seen_placed(s, c, order_time);
        return ms_conv_changed(s, c, MS_CHANGE_MESSAGES) == 0 ? 1 : -1;
    }
    return 0;
}

int ms_insert_message(ms_store *s, const ms_msg_view *v, int history) {
    if (!s || !v || v->text_len > MS_TEXT_MAX) return -1;
    ms_conv *c = ms_conv_msgs_find(s, v->conv_id);
    if (!c) return -1;
    ms_trims_poll(s); /* a finished archive write lets its messages go first */
    int64_t same = find_exact(c, v->sender, v->sender_device, v->msg_id);
    if (same >= 0) {
        if (c->msgs[same].order_time != 0 || v->order_time == 0) return 0;
        /* Our own copy learns its server time and moves to its place:
         * written by the next flush, like the newest-received mark that
         * comes with it (a sync after a crash brings the time again). */
        ms_journal_note_update(c, learn_time(c, (uint32_t)same, v->order_time));
        ms_conv_seen_placed(s, c, v->order_time);
        ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
        return 0;
    }
    uint32_t at = 0;
    if (ms_msgs_insert(c, v->sender.b, v->sender_device, v->msg_id, v->sender_time, v->order_time, v->type, v->edited,
                       v->state, v->text, v->text_len, &at) != 0)
        return -1;
    if ((history || c->history_count > 0) && c->history_count < MS_HISTORY_MAX) c->history_count++;
    bool trimmed = false;
    if (s->msg_limit) {
        uint64_t limit = s->msg_limit + c->history_count;
        if (limit < s->msg_limit) limit = UINT64_MAX;
        /* Trimmed in batches: each trim rewrites the whole archive, so the
         * window may run MS_TRIM_BATCH over its limit before one archive
         * write takes it back (s->trim_batch is MS_TRIM_BATCH). A failed trim keeps the surplus in memory;
         * the next insertion over the mark tries again. */
        uint64_t batch = s->trim_batch;
        if (batch && c->archived / MS_TRIM_SHARE > batch) batch = c->archived / MS_TRIM_SHARE;
        uint64_t high = limit + batch;
        if (high < limit) high = UINT64_MAX;
        /* With the trim's thread the archive is written beside the texts
         * that follow: this one goes to the journal as usual, and the window
         * lets the moved messages go when the write is done. */
        if (c->msg_count > high && (!s->trim_thread || trim_start(s, c, limit) < 0))
            trimmed = ms_trim_conv(s, c, limit) == 1;
    }
    int rc;
    if (trimmed) {
        rc = ms_save_msgs(s, c);          /* the window lost its oldest messages: the whole file */
        if (rc != 0) c->msgs_unsaved = 1; /* they are archived: the file must not keep them */
    } else {
        /* One record for the journal: appended now, or with the batch's
         * commit (own copies after the outgoing counters). */
        size_t len = 0;
        uint8_t *rec = insert_record(&c->msgs[at], &len);
        if (!rec)
            rc = -1;
        else if (ms_batch_active(s))
            rc = pending_add(c, v->state != MS_STATE_NONE, rec, len) ? 0 : -1;
        else
            rc = write_now(s, c, rec, len);
        if (rec) ms_buffer_free(rec, len);
    }
    if (rc != 0) {
        /* Not stored: the message leaves memory too (wherever a trim moved
         * it), so that the caller's retry is not taken as a duplicate. */
        int64_t i = find_exact(c, v->sender, v->sender_device, v->msg_id);
        if (i >= 0) ms_msgs_remove(c, (uint32_t)i);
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
    if (!s || !c) return 0;
    trim_settle(s); /* the messages a trim on its thread moved are gone first */
    if (limit == 0 || c->msg_count <= limit) return 0;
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
        archive_outcome out;
        int rc = archive_append_counted(s, c->id, NULL, NULL, entries, n, &out, false);
        free(entries);
        if (rc != 0) return -1;
        c->archived = out.kept > UINT32_MAX ? UINT32_MAX : (uint32_t)out.kept;
    }
    /* Reactions on the messages that leave go with them. */
    uint32_t kept = 0;
    for (uint32_t r = 0; r < c->reaction_count; r++) {
        const ms_reaction *re = &c->reactions[r];
        bool gone = false;
        for (uint32_t i = 0; i < k && !gone; i++)
            gone = c->msgs[i].msg_id == re->msg_id && c->msgs[i].sender == re->sender;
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
    /* read under the limit they were kept with, then trimmed here */
    for (uint32_t i = 0; i < s->conv_count; i++)
        (void)ms_conv_msgs_at(s, i);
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

/* ---- trims on a thread of their own ---- */

namespace {

/* A message a trim moves, as the window names it. */
struct moved_key {
    uint64_t msg_id;
    user_id sender;
    uint8_t device[32];
};

bool key_less(const moved_key &a, const moved_key &b) {
    if (a.msg_id != b.msg_id) return a.msg_id < b.msg_id;
    int d = memcmp(a.sender.b, b.sender.b, ID_LEN);
    if (d != 0) return d < 0;
    return memcmp(a.device, b.device, 32) < 0;
}

}  // namespace

/* One trim's archive write: copies of the entries it appends (their texts
 * in one buffer of its own, wiped with it), the messages it moves out of
 * the window (sorted), and what the write answered. The thread reads only
 * the job and the store's path and key; `done` hands the rest back. */
struct ms_trim_job {
    ms_store *s;
    ::conv_id conv_id;
    archive_entry *entries;
    size_t n;
    uint8_t *texts;
    size_t texts_len;
    moved_key *keys;
    uint32_t k;
    pthread_t thread;
    std::atomic<int> done{0};
    int rc = -1;
    archive_outcome out;
};

namespace {

void trim_job_free(ms_trim_job *j) {
    if (!j) return;
    if (j->texts) ms_buffer_free(j->texts, j->texts_len ? j->texts_len : 1);
    free(j->entries);
    free(j->keys);
    delete j;
}

void *trim_job_run(void *arg) {
    ms_trim_job *j = (ms_trim_job *)arg;
    j->rc = archive_append_counted(j->s, j->conv_id, NULL, NULL, j->entries, j->n, &j->out, true);
    j->done.store(1, std::memory_order_release);
    return NULL;
}

/* The window lets go of the messages the job wrote to the archive (those
 * still there: a delete or a clear may have taken some since) and of their
 * reactions; the message file is written whole by the next write. */
void trim_apply(ms_store *s, ms_trim_job *j) {
    ms_conv *c = conv_record(s, j->conv_id);
    if (!c) return; /* deleted meanwhile: its archive went after this write */
    if (j->out.damaged) {
        c->lost |= MS_LOST_ARCHIVE;
        q_log(LOG_ERR, "message store: an archive did not open whole; kept as %s", j->out.aside);
    }
    if (j->rc != 0) return; /* the messages stay: the next insertion over the mark tries again */
    c->archived = j->out.kept > UINT32_MAX ? UINT32_MAX : (uint32_t)j->out.kept;
    uint8_t *gone = (uint8_t *)calloc(j->k ? j->k : 1, 1);
    if (!gone) return; /* they stay in the window (and in the archive: the next trim does not double them) */
    uint32_t kept = 0, removed = 0;
    for (uint32_t i = 0; i < c->msg_count; i++) {
        ms_msg *m = &c->msgs[i];
        moved_key key;
        key.msg_id = m->msg_id;
        key.sender = m->sender;
        memcpy(key.device, m->sender_device, 32);
        const moved_key *at = std::lower_bound(j->keys, j->keys + j->k, key, key_less);
        if (at != j->keys + j->k && !key_less(key, *at)) {
            gone[at - j->keys] = 1;
            free_text(m);
            removed++;
            continue;
        }
        if (kept != i) c->msgs[kept] = *m;
        kept++;
    }
    if (removed) {
        memset(c->msgs + kept, 0, (size_t)(c->msg_count - kept) * sizeof(ms_msg));
        c->msg_count = kept;
        /* Reactions on the messages that left go with them (named by id and sender). */
        uint32_t rk = 0;
        for (uint32_t r = 0; r < c->reaction_count; r++) {
            const ms_reaction *re = &c->reactions[r];
            moved_key key;
            memset(&key, 0, sizeof(key));
            key.msg_id = re->msg_id;
            key.sender = re->sender;
            bool left = false;
            for (const moved_key *at = std::lower_bound(j->keys, j->keys + j->k, key, key_less);
                 !left && at != j->keys + j->k && at->msg_id == re->msg_id && at->sender == re->sender; at++)
                left = gone[at - j->keys] != 0;
            if (!left) c->reactions[rk++] = *re;
        }
        if (rk < c->reaction_count)
            crypto_wipe(&c->reactions[rk], (size_t)(c->reaction_count - rk) * sizeof(ms_reaction));
        c->reaction_count = rk;
        /* They are archived: the file drops them with its next write, a
         * fold on its thread (a crash before leaves them in both, which
         * the next trim does not double). */
        c->fold_due = 1;
        ms_conv_changed(s, c, MS_CHANGE_MESSAGES);
    }
    free(gone);
}

/* Copies the oldest messages beyond limit and starts the archive write on
 * its own thread: 1 started, 0 another is still under way (the window waits
 * over its mark), -1 it could not start (no memory, no thread). */
int trim_start(ms_store *s, ms_conv *c, uint64_t limit) {
    if (s->trim_job) return 0;
    if (limit == 0 || c->msg_count <= limit) return 0;
    uint32_t k = c->msg_count - (uint32_t)limit;
    size_t n = 0, bytes = 0;
    for (uint32_t i = 0; i < k; i++) {
        const ms_msg *m = &c->msgs[i];
        if (m->type == CONTENT_NOTICE || m->type == CONTENT_DELETE) continue;
        n++;
        bytes += m->text ? (size_t)m->text_len : 0;
    }
    ms_trim_job *j = new (std::nothrow) ms_trim_job;
    if (!j) return -1;
    j->s = s;
    j->conv_id = c->id;
    j->n = n;
    j->k = k;
    j->texts_len = bytes;
    j->entries = (archive_entry *)calloc(n ? n : 1, sizeof(archive_entry));
    j->keys = (moved_key *)calloc(k, sizeof(moved_key));
    j->texts = (uint8_t *)malloc(bytes ? bytes : 1);
    if (!j->entries || !j->keys || !j->texts) {
        trim_job_free(j);
        return -1;
    }
    size_t e = 0, at = 0;
    for (uint32_t i = 0; i < k; i++) {
        const ms_msg *m = &c->msgs[i];
        j->keys[i].msg_id = m->msg_id;
        j->keys[i].sender = m->sender;
        memcpy(j->keys[i].device, m->sender_device, 32);
        if (m->type == CONTENT_NOTICE || m->type == CONTENT_DELETE) continue;
        fill_entry(&j->entries[e], m);
        if (m->text && m->text_len) {
            memcpy(j->texts + at, m->text, (size_t)m->text_len);
            j->entries[e].text = j->texts + at;
            at += (size_t)m->text_len;
        }
        e++;
    }
    std::sort(j->keys, j->keys + k, key_less);
    if (pthread_create(&j->thread, NULL, trim_job_run, j) != 0) {
        trim_job_free(j);
        return -1;
    }
    s->trim_job = j;
    return 1;
}

/* Takes the job back from its thread (waiting for it when wait is set):
 * NULL when none ran or, without wait, it is not done. */
ms_trim_job *trim_take(ms_store *s, bool wait) {
    ms_trim_job *j = s ? s->trim_job : NULL;
    if (!j || (!wait && !j->done.load(std::memory_order_acquire))) return NULL;
    pthread_join(j->thread, NULL);
    s->trim_job = NULL;
    return j;
}

void trim_settle(ms_store *s) { (void)ms_trims_settle(s); }

}  // namespace

void ms_set_trim_thread(ms_store *s, int on) {
    if (!s) return;
    if (!on) {
        trim_settle(s);
        fold_settle(s, NULL);
    }
    s->trim_thread = on ? 1 : 0;
}

int ms_trims_poll(ms_store *s) {
    ms_trim_job *j = trim_take(s, false);
    if (!j) return 0;
    trim_apply(s, j);
    trim_job_free(j);
    return 1;
}

int ms_trims_settle(ms_store *s) {
    ms_trim_job *j = trim_take(s, true);
    if (!j) return 0;
    trim_apply(s, j);
    trim_job_free(j);
    return 1;
}

/* ---- folds on a thread of their own ---- */

/* One fold: the window's file under a new generation, its base the journal
 * as it stood when the copy was taken. The thread reads only the job and
 * the store's path and key; `done` hands the rest back. */
struct ms_fold_job {
    ms_store *s;
    ::conv_id conv_id;
    uint8_t gen[MS_JOURNAL_GEN_SIZE];
    uint8_t *plain;
    size_t len, cap;
    pthread_t thread;
    std::atomic<int> done{0};
    int rc = -1;
};

namespace {

/* The copy is wiped, and its buffer kept for the next fold: a large
 * window's copy then writes over pages already there instead of faulting
 * in new ones on the worker's thread each time. */
void fold_job_free(ms_store *s, ms_fold_job *j) {
    if (!j) return;
    if (j->plain && !s->fold_spare) {
        crypto_wipe(j->plain, j->len);
        s->fold_spare = j->plain;
        s->fold_spare_cap = j->cap;
    } else {
        ms_buffer_free(j->plain, j->len);
    }
    delete j;
}

void *fold_job_run(void *arg) {
    ms_fold_job *j = (ms_fold_job *)arg;
    if (ms_fold_pause) ms_fold_pause();
    ms_file_ref ref = msgs_ref(j->conv_id.b);
    j->rc = ms_seal_ref_off_thread(j->s, &ref, j->plain, j->len);
    j->done.store(1, std::memory_order_release);
    return NULL;
}

int fold_start(ms_store *s, ms_conv *c) {
    if (s->fold_job) return 0;
    if (c->jnl_damaged) return -1; /* the whole file, after the journal's copy */
    ms_fold_job *j = new (std::nothrow) ms_fold_job;
    if (!j) return -1;
    j->s = s;
    j->conv_id = c->id;
    j->plain = NULL;
    j->len = 0;
    j->cap = s->fold_spare_cap;
    if (crypto_random_bytes(j->gen, sizeof(j->gen)) == 0)
        j->plain =
            serialize(c, MS_MSGS_FILE_VERSION, j->gen, c->jnl_gen, c->jnl_count, &j->len, s->fold_spare, &j->cap);
    if (j->plain && j->plain == s->fold_spare) s->fold_spare = NULL;
    if (!j->plain || pthread_create(&j->thread, NULL, fold_job_run, j) != 0) {
        fold_job_free(s, j);
        return -1;
    }
    if (s->fold_spare) {     /* too small for windows of this size */
        free(s->fold_spare); /* wiped when it was kept */
        s->fold_spare = NULL;
    }
    s->fold_job = j;
    c->folding = 1;
    c->fold_due = 0; /* the copy is the window as it is now */
    c->carry = 0;    /* a landed fold not yet carried: this one's file replaces it */
    pending_clear(c, 2);
    return 1;
}

ms_fold_job *fold_take(ms_store *s, bool wait) {
    ms_fold_job *j = s ? s->fold_job : NULL;
    if (!j || (!wait && !j->done.load(std::memory_order_acquire))) return NULL;
    pthread_join(j->thread, NULL);
    s->fold_job = NULL;
    return j;
}

/* A file that landed is carried by the next journal write; one that did
 * not leaves the journal as it was (its records stay where they are, and
 * the fold is tried again). */
void fold_apply(ms_store *s, ms_fold_job *j) {
    ms_conv *c = conv_record(s, j->conv_id);
    if (!c) return; /* deleted meanwhile: its files went after this write */
    c->folding = 0;
    if (j->rc == 0) {
        c->carry = 1;
        memcpy(c->carry_gen, j->gen, sizeof(c->carry_gen));
    } else {
        pending_clear(c, 2);
        c->fold_due = 1;
    }
}

void fold_settle(ms_store *s, const ms_conv *c) {
    if (!s->fold_job || (c && c->id != s->fold_job->conv_id)) return;
    ms_fold_job *j = fold_take(s, true);
    fold_apply(s, j);
    fold_job_free(s, j);
}

void fold_apply_done(ms_store *s) {
    ms_fold_job *j = fold_take(s, false);
    if (!j) return;
    fold_apply(s, j);
    fold_job_free(s, j);
}

}  // namespace

int ms_fold_settle(ms_store *s) {
    ms_fold_job *j = fold_take(s, true);
    if (!j) return 0;
    fold_apply(s, j);
    fold_job_free(s, j);
    return 1;
}

void ms_trims_join(ms_store *s) {
    if (!s) return;
    trim_job_free(trim_take(s, true));
    fold_job_free(s, fold_take(s, true));
    free(s->fold_spare); /* wiped when it was kept */
    s->fold_spare = NULL;
}

/* ---- the archive ---- */

int ms_archive_append(ms_store *s, const uint8_t conv_id[16], ms_archive_filter filter, const void *data,
                      const archive_entry *entries, size_t n) {
    trim_settle(s); /* one writer of the archive at a time, and this one after the trim */
    if (!conv_id) return -1;
    return archive_append_counted(s, conv_id::from(conv_id), filter, data, entries, n, NULL, false);
}

namespace {

int archive_append_counted(ms_store *s, const conv_id &conv, ms_archive_filter filter, const void *data,
                           const archive_entry *entries, size_t n, archive_outcome *out, bool off_thread) {
    if (out) {
        out->kept = 0;
        out->damaged = false;
        out->aside[0] = 0;
    }
    if (!s || (n && !entries)) return -1;
    ms_file_ref ref = archive_ref(conv.b);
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
            return memcmp(a.sender.b, b.sender.b, 16) < 0;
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
        if (out) {
            out->damaged = true;
            snprintf(out->aside, sizeof(out->aside), "%s", aside);
        }
        if (!off_thread) {
            ms_conv *c = conv_record(s, conv);
            if (c) c->lost |= MS_LOST_ARCHIVE;
            q_log(LOG_ERR, "message store: the archive %s did not open whole; kept as %s", path, aside);
        }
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
    if (!record || archive_write(conv.b, held + first, held_count - first, record, record_len, &record_len) != 0 ||
        (off_thread ? ms_seal_ref_off_thread(s, &ref, record, record_len) : ms_seal_ref(s, &ref, record, record_len)) !=
            0)
        rc = -1;
done:
    if (rc == 0 && out) out->kept = held_count - first;
    if (record) ms_buffer_free(record, record_len);
    free(held);
    if (old) ms_buffer_free(old, old_len);
    return rc;
}

}  // namespace

int ms_archive_edit(ms_store *s, const conv_id &conv, const user_id &sender, const uint8_t device[32], uint64_t msg_id,
                    const char *text, uint64_t len) {
    if (!s || (!text && len) || len > MS_TEXT_MAX) return -1;
    trim_settle(s); /* one writer of the archive at a time, and this one after the trim */
    ms_file_ref ref = archive_ref(conv.b);
    size_t old_len = 0;
    int status = MS_FILE_MISSING;
    uint8_t *old = ms_open_ref(s, &ref, &old_len, &status);
    if (!old) return status == MS_FILE_MISSING ? 0 : -1;
    static const uint8_t zero[32] = {0};
    const bool by_device = device && memcmp(device, zero, 32) != 0;
    archive_cursor cur;
    archive_entry *held = NULL;
    size_t count = 0, target = SIZE_MAX;
    uint64_t text_bytes = 0;
    uint8_t *edited = NULL, *record = NULL;
    size_t record_len = 0, edited_len = 0;
    int rc = -1, r = 0;
    if (archive_open(old, old_len, &cur) != 0) goto done; /* damaged: the next trim keeps it aside */
    held = (archive_entry *)calloc((size_t)archive_count(&cur) + 1, sizeof(archive_entry));
    if (!held) goto done;
    while ((r = archive_next(&cur, &held[count])) == 1) {
        const archive_entry &e = held[count];
        if (target == SIZE_MAX && e.msg_id == msg_id && e.sender == sender &&
            (!by_device || memcmp(e.sender_device, device, 32) == 0))
            target = count;
        text_bytes += e.text_len;
        count++;
    }
    if (r < 0) goto done;
    if (target == SIZE_MAX) {
        rc = 0;
        goto done;
    }
    {
        archive_entry &e = held[target];
        /* As in the window: a text, or a reply's own text after its head. */
        const uint64_t head = e.type == CONTENT_REPLY ? CONTENT_TARGET_SIZE : 0;
        if ((e.type != CONTENT_TEXT && e.type != CONTENT_REPLY) || e.text_len < head) {
            rc = 0;
            goto done;
        }
        if (head + len > MS_TEXT_MAX) goto done;
        edited_len = (size_t)(head + len) + 1;
        edited = (uint8_t *)malloc(edited_len);
        if (!edited) goto done;
        if (head) memcpy(edited, e.text, (size_t)head);
        if (len) memcpy(edited + head, text, (size_t)len);
        text_bytes = text_bytes - e.text_len + head + len;
        e.text = head + len ? edited : NULL;
        e.text_len = head + len;
        e.edited = 1;
    }
    record_len = archive_size(count, text_bytes);
    record = record_len ? (uint8_t *)malloc(record_len) : NULL;
    if (record && archive_write(conv.b, held, count, record, record_len, &record_len) == 0 &&
        ms_seal_ref(s, &ref, record, record_len) == 0)
        rc = 1;
done:
    if (record) ms_buffer_free(record, record_len);
    if (edited) ms_buffer_free(edited, edited_len);
    free(held);
    ms_buffer_free(old, old_len);
    return rc;
}

uint8_t *ms_archive_read(ms_store *s, const uint8_t conv_id[16], size_t *out_len) {
    if (!s || !conv_id || !out_len) return NULL;
    ms_file_ref ref = archive_ref(conv_id);
    return ms_open_ref(s, &ref, out_len, NULL);
}

void ms_archive_remove(ms_store *s, const uint8_t conv_id[16]) {
    if (!s || !conv_id) return;
    trim_settle(s); /* a trim's write must not bring the archive back */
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
            memcpy(v->conv_id.b, conv_id, 16);
            v->sender = e.sender;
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
