#include "msg_store.h"
#include "store_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto_core.h"
#include "msg_conv.h"
#include "msg_heads.h"
#include "msg_left.h"
#include "msg_outbox.h"
#include "msg_people.h"
#include "msg_prefs.h"
#include "msg_unreadable.h"
#include "q_hex.h"
#include "q_log.h"
#include "q_platform_fs.h"
#include "store_batch.h"
#include "store_envelope.h"
#include "store_files.h"
#include "store_fs.h"

namespace {

const char LOCK_NAME[] = "store.lock";
/* At most this many threads read the message files at open. */
const unsigned LOAD_THREADS_MAX = 4;

struct open_state {
    int lock_fd;
};

/* An exclusive lock on a file in the store directory, held until close:
 * a second client of the same account must not write the same files. */
int take_lock(const char *dir, int *reason) {
    std::string path = std::string(dir) + "/" + LOCK_NAME;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *reason = MS_OPEN_NO_DIRECTORY;
        return -1;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        *reason = errno == EWOULDBLOCK ? MS_OPEN_IN_USE : MS_OPEN_NO_DIRECTORY;
        close(fd);
        return -1;
    }
    return fd;
}

/* The conversation id of "m_<hex>.dat", "a_<hex>.dat" or "j_<hex>.dat". */
bool conv_file_id(const char *name, conv_id *id) {
    if ((name[0] != 'm' && name[0] != 'a' && name[0] != 'j') || name[1] != '_' || strlen(name) != 2 + 32 + 4 ||
        strcmp(name + 34, ".dat") != 0)
        return false;
    /* Only the names the store writes: lowercase digits. */
    for (int i = 2; i < 34; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return q_hex_decode_to(id->b, ID_LEN, name + 2, ID_LEN);
}

/* Whether the store's other sealed files open under its key: 1 one does
 * (the store is this account's), 0 some are there and none opens (another
 * account's store), -1 none is there to tell. The identities, the profile,
 * the summaries and the files of a few conversations are tried. */
int other_files_open(ms_store *s) {
    int seen = 0;
    const ms_file_ref fixed[] = {{MS_KIND_IDENTS, NULL, NULL, 0}, {MS_KIND_PROFILE, NULL, NULL, 0}};
    for (const ms_file_ref &ref : fixed) {
        size_t len = 0;
        int status = MS_FILE_MISSING;
        uint8_t *p = ms_open_ref(s, &ref, &len, &status);
        if (p) {
            ms_buffer_free(p, len);
            return 1;
        }
        seen += status != MS_FILE_MISSING;
    }
    const int heads = ms_heads_state(s);
    if (heads == MS_FILE_OK) return 1;
    seen += heads != MS_FILE_MISSING;
    DIR *d = opendir(s->path);
    if (!d) return seen ? 0 : -1;
    int tried = 0, found = 0;
    struct dirent *e;
    while (!found && tried < 4 && (e = readdir(d)) != NULL) {
        conv_id id;
        if ((e->d_name[0] != 'm' && e->d_name[0] != 'j') || !conv_file_id(e->d_name, &id)) continue;
        const int r = ms_conv_files_open(s, id);
        tried += r >= 0;
        found = r == 1;
    }
    closedir(d);
    if (found) return 1;
    return seen || tried ? 0 : -1;
}

/* "convs.dat" did not open although the store is this account's: it is
 * moved aside and the conversations are rebuilt from what the store's own
 * files name (each conversation with a message file, archive or journal,
 * its record empty until the server's information about it comes). 0, or
 * -1 when it could not be moved aside (then it is not replaced). */
int rebuild_convs(ms_store *s) {
    char path[MS_FILE_PATH_SIZE], aside[MS_FILE_PATH_SIZE + 48];
    const ms_file_ref ref = {MS_KIND_CONVS, NULL, NULL, 0};
    if (ms_file_path(s, &ref, path, sizeof(path)) != 0 || store_keep_aside(path, "bad", aside, sizeof(aside)) < 0)
        return -1;
    try {
        std::vector<std::array<uint8_t, ID_LEN>> ids;
        DIR *d = opendir(s->path);
        if (d) {
            struct dirent *e;
            while ((e = readdir(d)) != NULL) {
                conv_id id;
                if (!conv_file_id(e->d_name, &id)) continue;
                ids.emplace_back();
                id.to(ids.back().data());
            }
            closedir(d);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (const auto &id : ids)
            if (!ms_conv_append(s, conv_id::from(id.data()))) break;
    } catch (const std::bad_alloc &) {
        /* fewer rebuilt: the server's information brings the rest */
    }
    s->convs_rebuilt = 1;
    q_log(LOG_ERR,
          "message store: the conversation list %s did not open although the store's other files do (damage); kept "
          "as %s, %u conversations rebuilt from their message files",
          path, aside, (unsigned)s->conv_count);
    return 0;
}

/* After the windows of a rebuilt list were read: each conversation's
 * outgoing numbers go on past every message of ours it holds (and a whole
 * lease past them, which a lost list may have handed out), and the list is
 * written again. */
void settle_rebuilt(ms_store *s) {
    for (uint32_t i = 0; i < s->conv_count; i++) {
        ms_conv *c = &s->convs[i];
        uint64_t top = 0;
        for (uint32_t m = 0; m < c->msg_count; m++)
            if (c->msgs[m].state != 0) top = std::max(top, c->msgs[m].msg_id); /* only our own have a state */
        c->out_used = top + MS_SEQ_LEASE;
        c->out_seq = c->out_used;
    }
    s->dirty = 1;
    s->dirty_now = 1;
    if (ms_save_convs(s) == 0) {
        s->dirty = 0;
        s->dirty_now = 0;
    }
}

/* Removes message files and archives of conversations that are no longer
 * in "convs.dat" (a delete interrupted between its two steps). Only when
 * that file was read whole: a partly read one leaves a ".bad-" copy. */
void remove_leftovers(ms_store *s) {
    if (s->convs_state != MS_FILE_OK || s->convs_held) return;
    try {
        /* The ids, sorted: a look-up per file name instead of a walk over
         * every conversation (4,096 of them and twice as many files). */
        std::vector<std::array<uint8_t, ID_LEN>> known(s->conv_count);
        for (uint32_t i = 0; i < s->conv_count; i++)
            s->convs[i].id.to(known[i].data());
        std::sort(known.begin(), known.end());
        DIR *d = opendir(s->path);
        if (!d) return;
        std::vector<std::string> gone;
        bool partial = false;
        struct dirent *e;
        while ((e = readdir(d)) != NULL) {
            if (strncmp(e->d_name, "convs.dat.bad-", 14) == 0) partial = true;
            conv_id id;
            std::array<uint8_t, ID_LEN> key;
            if (!conv_file_id(e->d_name, &id)) continue;
            id.to(key.data());
            if (!std::binary_search(known.begin(), known.end(), key)) gone.push_back(e->d_name);
        }
        closedir(d);
        if (partial) return;
        for (const std::string &name : gone)
            unlinkat(-1, (std::string(s->path) + "/" + name).c_str(), 0);
        if (!gone.empty()) store_sync_parent((std::string(s->path) + "/" + LOCK_NAME).c_str());
    } catch (const std::bad_alloc &) {
        /* Out of memory: the leftovers stay until a later open; nothing is lost. */
    }
}

/* How many messages a message file that did not open held: as many as the
 * last summary of the window counted, less those read (0: not known). */
uint32_t lost_count(const ms_conv *c) { return c->summed_count > c->msg_count ? c->summed_count - c->msg_count : 0; }

/* A message file that exists but did not open (damaged, or an I/O error)
 * is moved aside before the next insertion could replace it, and the
 * conversation is marked so that the interface can show the loss. When it
 * cannot be moved it stays, and its saves are refused. */
void keep_window(ms_store *s, ms_conv *c, int status) {
    ms_file_ref ref = {MS_KIND_MESSAGES, c->id.b, NULL, 0};
    char path[MS_FILE_PATH_SIZE], aside[MS_FILE_PATH_SIZE + 48];
    if (ms_file_path(s, &ref, path, sizeof(path)) != 0) {
        c->lost |= MS_LOST_HELD;
        return;
    }
    int rc = store_keep_aside(path, status == MS_FILE_DAMAGED ? "bad" : "unreadable", aside, sizeof(aside));
    if (rc == 0) {
        /* Its journal extends that file only: it goes aside with it. */
        ms_file_ref jref = {MS_KIND_JOURNAL, c->id.b, NULL, 0};
        char jpath[MS_FILE_PATH_SIZE], jaside[MS_FILE_PATH_SIZE + 48];
        if (ms_file_path(s, &jref, jpath, sizeof(jpath)) == 0)
            (void)store_keep_aside(jpath, "bad", jaside, sizeof(jaside));
        c->lost |= MS_LOST_WINDOW;
        q_log(LOG_ERR, "message store: the message file %s did not open (%s); kept as %s", path,
              status == MS_FILE_DAMAGED ? "damaged" : "unreadable", aside);
        c->msgs_unsaved = 1; /* the notice of the loss and what was read, in a new file */
    } else if (rc < 0) {
        c->lost |= MS_LOST_WINDOW | MS_LOST_HELD;
        q_log(LOG_ERR, "message store: the message file %s did not open and cannot be moved aside; left in place",
              path);
    }
}

/* The chat says where messages were lost, once the window is read: a
 * message file that did not open (as many as the last summary counted,
 * less those read from a file read partly), or a journal read past damage
 * (as many records as were lost, or when its end is no records at all, as
 * many as the summary counted past those read).
 * In memory (a reader's reading too, which keeps the window as its files
 * give it): the owner writes it with the rest. */
void note_loss(ms_conv *c, int status) {
    if (c->lost_noticed) return;
    int rc = 1;
    if (status == MS_FILE_UNREADABLE || status == MS_FILE_DAMAGED)
        rc = ms_conv_note_lost(c, lost_count(c), 0);
    else if (c->jnl_damaged) /* how many, when the records do not tell: from the summary */
        rc = ms_conv_note_lost(c, c->jnl_lost ? c->jnl_lost : lost_count(c), c->jnl_lost_at);
    if (rc == 0) c->lost_noticed = 1;
}

/* What follows the read of c's files (status: ms_load_msgs's): a file that
 * did not open goes aside, the seen marks are checked against the messages
 * the first time they are read, and the window is trimmed to the limit. */
void settle_window(ms_store *s, ms_conv *c, int status) {
    if (c->head) c->summed_count = c->head->msg_count;
    note_loss(c, status);
    if (status == MS_FILE_UNREADABLE || status == MS_FILE_DAMAGED) keep_window(s, c, status);
    /* The notice and what was read on disk at once (or at the next write):
     * a journal read past damage is copied aside first (ms_save_msgs). */
    if (c->msgs_unsaved && !(c->lost & MS_LOST_HELD)) (void)ms_save_msgs(s, c);
    /* before a trim takes messages out of the window; a window read again
     * keeps the marks that came since, and one whose summary was checked
     * at open keeps those too */
    if (c->msgs_state == MS_MSGS_UNREAD && !c->seen_checked) ms_conv_seen_loaded(s, c);
    c->msgs_state = MS_MSGS_IN;
    ms_head_free(c->head);
    c->head = NULL;
    if (ms_trim_conv(s, c, s->msg_limit) == 1) ms_save_msgs(s, c);
}

bool file_failed(int status) { return status == MS_FILE_UNREADABLE || status == MS_FILE_DAMAGED; }

/* Reads every conversation's message file and journal into its window;
 * status[i] gets conversation i's MS_FILE_* state. With years of history
 * the open is mostly this decryption and parsing, and a read touches only
 * its own conversation (the store's path and key stay as they are), so the
 * reads are spread over a few threads; what they found is handled after
 * they are joined, on the caller's thread. Without a thread (none could be
 * started) the caller reads them all. */
void load_windows(ms_store *s, std::vector<int> &status) {
    std::atomic<uint32_t> next{0};
    const auto read_some = [s, &status, &next] {
        for (uint32_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < s->conv_count;)
            if (!s->convs[i].head) status[i] = ms_load_msgs(s, &s->convs[i]);
    };
    uint32_t unread = 0;
    for (uint32_t i = 0; i < s->conv_count; i++)
        unread += s->convs[i].head ? 0 : 1;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = (unsigned)std::min<uint64_t>({cores, LOAD_THREADS_MAX, unread});
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads);
        for (unsigned t = 1; t < threads; t++)
            helpers.emplace_back(read_some);
    } catch (const std::system_error &) {
        /* fewer helpers: the caller reads the rest */
    } catch (const std::bad_alloc &) {
    }
    read_some();
    for (std::thread &h : helpers)
        h.join();
}

/* The slot of sender in h's table, added when new; NULL when the table is full. */
ms_head_sender *sender_slot(ms_head *h, const user_id &sender) {
    for (uint32_t i = 0; i < h->sender_count; i++)
        if (h->senders[i].sender == sender) return &h->senders[i];
    if (h->sender_count >= MS_HEAD_SENDERS) return NULL;
    ms_head_sender *e = &h->senders[h->sender_count++];
    memset(e, 0, sizeof(*e));
    e->sender = sender;
    return e;
}

/* The unread figures of c's window under its read mark, as
 * ms_conv_unread_count and the unread walk of ms_conv_unread_find find
 * them. False when more senders than the table holds take part. */
bool take_unread(ms_head *h, const ms_conv *c, const char *name) {
    h->read_upto = c->read_upto;
    for (uint32_t i = 0; i < c->msg_count; i++) {
        const ms_msg &m = c->msgs[i];
        if (m.order_time <= c->read_upto || !msg_type_counts_unread(m.type)) continue;
        ms_head_sender *e = sender_slot(h, m.sender);
        if (!e) return false;
        e->unread++;
    }
    if (!name || !name[0]) return true;
    for (uint32_t i = c->msg_count; i-- > 0;) {
        const ms_msg &m = c->msgs[i];
        if (m.order_time && m.order_time <= c->read_upto) break;
        const int r = ms_msg_mentions(m.type, m.text ? m.text : "", m.text ? (size_t)m.text_len : 0, name);
        if (!r) continue;
        ms_head_sender *e = sender_slot(h, m.sender);
        if (!e) return false;
        if (e->mention) continue;
        e->mention = (uint8_t)r;
        e->mention_at = c->msg_count - 1 - i;
    }
    snprintf(h->mention_name, sizeof h->mention_name, "%s", name);
    return true;
}

/* The newest message with its text cut as a view cuts it; false when memory runs out. */
bool take_last(ms_head *h, const ms_msg &m) {
    h->last = m;
    h->last.text = NULL;
    const uint64_t n = m.text ? std::min<uint64_t>(m.text_len, MS_TEXT_MAX) : 0;
    h->last.text_len = n;
    if (n) {
        h->last.text = (char *)malloc((size_t)n + 1);
        if (!h->last.text) return false;
        memcpy(h->last.text, m.text, (size_t)n);
        h->last.text[n] = 0;
    }
    h->has_last = 1;
    return true;
}

/* A summary of c's window as it is in memory, taken against its files on
 * disk now, mentions for name (NULL or empty: none); NULL when the window
 * is not whole on disk (writes waiting, a fold, history paged in, a file
 * kept aside), or memory runs out. */
ms_head *head_of_window(const ms_store *s, const ms_conv *c, const char *name) {
    if (c->msgs_state != MS_MSGS_IN || ms_journal_waiting(c, 0) || ms_journal_waiting(c, 1) || c->msgs_unsaved ||
        c->folding || c->carry || c->fold_due || c->history_count || c->lost || s->trim_job || s->fold_job)
        return NULL;
    ms_head *h = (ms_head *)calloc(1, sizeof(ms_head));
    if (!h) return NULL;
    if (ms_head_stamps(s, c->id, h->files) != 0) {
        ms_head_free(h);
        return NULL;
    }
    h->msg_count = c->msg_count;
    for (uint32_t i = 0; i < c->msg_count; i++) {
        const ms_msg &m = c->msgs[i];
        if (m.order_time > h->window_newest) h->window_newest = m.order_time;
        if (m.state == MS_STATE_UNCONFIRMED && ms_msg_sent_again(m.type)) h->unconfirmed++;
        if (m.state == MS_STATE_SENT) h->sent++;
    }
    h->unread_known = take_unread(h, c, name) ? 1 : 0;
    if (!h->unread_known) {
        h->sender_count = 0;
        h->mention_name[0] = 0;
    }
    if (c->msg_count && !take_last(h, c->msgs[c->msg_count - 1])) {
        ms_head_free(h);
        return NULL;
    }
    return h;
}

/* The summaries of the windows in memory and of those still unread,
 * written to "heads.dat" (mentions of the name last asked for, else the own
 * name); 0, or -1 when it could not be written (the next open then reads
 * the windows whose entries do not match). */
int save_heads(ms_store *s) {
    const char *name = s->mention_name[0] ? s->mention_name : s->own_name;
    try {
        const auto free_head = [](ms_head *h) { ms_head_free(h); };
        std::vector<std::unique_ptr<ms_head, decltype(free_head)>> made; /* owned by this save */
        std::vector<const ms_conv *> convs;
        std::vector<const ms_head *> heads;
        made.reserve(s->conv_count);
        convs.reserve(s->conv_count);
        heads.reserve(s->conv_count);
        for (uint32_t i = 0; i < s->conv_count; i++) {
            const ms_conv *c = &s->convs[i];
            const ms_head *h = ms_conv_head(c);
            if (!h) {
                ms_head *m = head_of_window(s, c, name);
                if (!m) continue;
                made.emplace_back(m, free_head);
                h = m;
            }
            convs.push_back(c);
            heads.push_back(h);
        }
        return ms_heads_write(s, convs.data(), heads.data(), convs.size());
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

void release(ms_store *s) {
    ms_trims_join(s); /* its thread reads the store's key */
    ms_batch_release(s);
    for (uint32_t i = 0; i < s->conv_count; i++)
        ms_msgs_release(&s->convs[i]);
    ms_convs_release(s);
    if (s->idents) {
        crypto_wipe(s->idents, (size_t)s->ident_count * sizeof(ms_ident));
        free(s->idents);
    }
    s->idents = NULL;
    s->ident_count = 0;
    open_state *st = (open_state *)s->ext;
    if (st) {
        if (st->lock_fd >= 0) close(st->lock_fd);
        free(st);
    }
    s->ext = NULL;
    if (s->dir_stream) closedir(s->dir_stream);
    s->dir_stream = NULL;
    store_closer_free(s->closer);
    s->closer = NULL;
    ms_pair_lists_free(s);
    ms_people_release(s);
    crypto_secure_free(s); /* wipes the store key */
}

}  // namespace

ms_store *ms_open_ex(const char *path, const device_keys *keys, int *reason) {
    int dummy;
    int *why = reason ? reason : &dummy;
    *why = MS_OPEN_BAD_ARGUMENT;
    if (!path || !keys || strnlen(path, MS_PATH_SIZE) >= MS_PATH_SIZE || !path[0]) return NULL;
    if (store_mkdir_private(path) != 0) {
        *why = errno == EPERM ? MS_OPEN_NOT_OURS : MS_OPEN_NO_DIRECTORY;
        return NULL;
    }
    open_state *st = (open_state *)malloc(sizeof(open_state));
    if (!st) {
        *why = MS_OPEN_NO_MEMORY;
        return NULL;
    }
    st->lock_fd = take_lock(path, why);
    if (st->lock_fd < 0) {
        free(st);
        return NULL;
    }
    ms_store *s = (ms_store *)crypto_secure_alloc(sizeof(ms_store));
    if (!s) {
        close(st->lock_fd);
        free(st);
        *why = MS_OPEN_NO_MEMORY;
        return NULL;
    }
    s->ext = st;
    memcpy(s->path, path, strlen(path) + 1);
    s->msg_limit = MS_MSG_LIMIT_DEFAULT;
    s->trim_batch = MS_TRIM_BATCH;
    s->fold_records = MS_JOURNAL_FOLD_RECORDS;

    uint8_t input[CRYPTO_LABEL_STORE_KEY_LEN + 32], digest[CRYPTO_HASH_LEN];
    memcpy(input, CRYPTO_LABEL_STORE_KEY, CRYPTO_LABEL_STORE_KEY_LEN);
    memcpy(input + CRYPTO_LABEL_STORE_KEY_LEN, keys->identity_seed, 32);
    int rc = crypto_blake2b512(input, sizeof(input), digest);
    crypto_wipe(input, sizeof(input));
    if (rc != 0) {
        crypto_wipe(digest, sizeof(digest));
        release(s);
        *why = MS_OPEN_KEY_FAILED;
        return NULL;
    }
    memcpy(s->store_key, digest, 32);
    crypto_wipe(digest, sizeof(digest));

    /* A conversations file that exists but does not open is another
     * account's store, or damage: never overwrite it with an empty one. */
    int convs = ms_load_convs(s);
    /* ...unless the store's other files open under its key: then it is
     * damage, and the list is rebuilt rather than the account locked out. */
    if (convs == MS_FILE_DAMAGED && other_files_open(s) != 0 && rebuild_convs(s) == 0) convs = MS_FILE_OK;
    if (convs == MS_FILE_DAMAGED || convs == MS_FILE_UNREADABLE || s->convs_held) {
        release(s);
        *why = convs == MS_FILE_DAMAGED ? MS_OPEN_FOREIGN : MS_OPEN_UNREADABLE;
        return NULL;
    }
    for (uint32_t i = 0; i < s->conv_count; i++)
        s->convs[i].msgs_state = MS_MSGS_UNREAD;
    /* A window its saved summary still describes stays on disk until it is
     * read; its seen marks are checked now as its reading would. The others
     * are read now (all of them for a rebuilt list, whose numbers come from
     * the windows). */
    if (!s->convs_rebuilt) ms_heads_attach(s);
    for (uint32_t i = 0; i < s->conv_count; i++) {
        ms_conv *c = &s->convs[i];
        if (!c->head) continue;
        ms_conv_seen_check(s, c, c->head->window_newest);
        c->seen_checked = 1;
    }
    uint32_t rebuilt = 0;
    for (uint32_t i = 0; i < s->conv_count; i++)
        rebuilt += s->convs[i].head ? 0 : 1;
    std::vector<int> loaded;
    try {
        loaded.assign(s->conv_count, MS_FILE_MISSING);
        load_windows(s, loaded);
    } catch (const std::bad_alloc &) {
        loaded.clear(); /* read one by one below */
    }
    for (uint32_t i = 0; i < s->conv_count; i++) {
        ms_conv *c = &s->convs[i];
        if (c->head) continue;
        if (loaded.empty())
            ms_conv_msgs_ensure(s, c);
        else
            settle_window(s, c, loaded[i]);
    }
    if (s->convs_rebuilt) settle_rebuilt(s);
    /* Their states stay in the store, which refuses to replace a file it could not read. */
    (void)ms_load_profile(s);
    (void)ms_load_idents(s);
    ms_people_load(s);
    ms_removed_marks_load(s);
    ms_unreadable_load(s);
    remove_leftovers(s);
    /* Windows read now for want of a summary have one at once (with the
     * mentions of the own name): a run that ends without its close still
     * leaves them to the next open. */
    if (rebuilt) (void)save_heads(s);
    *why = MS_OPEN_OK;
    return s;
}

ms_store *ms_open(const char *path, const device_keys *keys) { return ms_open_ex(path, keys, NULL); }

void ms_conv_msgs_ensure(ms_store *s, ms_conv *c) {
    if (c->msgs_state != MS_MSGS_IN) {
        settle_window(s, c, ms_load_msgs(s, c));
        return;
    }
    if (!c->settle_due) return;
    /* What a reader's read left for the owner: the file it found damaged
     * goes aside now (the marks it set stood in for that), the window is
     * trimmed. */
    c->settle_due = 0;
    if (file_failed(c->settle_status)) c->lost &= (uint8_t) ~(MS_LOST_WINDOW | MS_LOST_HELD);
    settle_window(s, c, c->settle_status);
}

void ms_conv_msgs_read(const ms_store *cs, ms_conv *c) {
    if (c->msgs_state == MS_MSGS_IN) return;
    /* The files are only read: a reader may run while the owner writes
     * other files without the lock, and must neither write nor move one. */
    ms_store *s = const_cast<ms_store *>(cs);
    const int status = ms_load_msgs(s, c);
    /* A file that did not open stays where it is and no save may replace
     * it until the owner keeps it aside. */
    if (file_failed(status)) c->lost |= MS_LOST_WINDOW | MS_LOST_HELD;
    if (c->msgs_state == MS_MSGS_UNREAD && !c->seen_checked) ms_conv_seen_loaded(s, c);
    c->msgs_state = MS_MSGS_IN;
    if (c->head) c->summed_count = c->head->msg_count;
    note_loss(c, status);
    ms_head_free(c->head);
    c->head = NULL;
    if (file_failed(status) || c->jnl_damaged || (s->msg_limit && c->msg_count > s->msg_limit)) {
        c->settle_due = 1;
        c->settle_status = (uint8_t)status;
    }
}

int ms_conv_msgs_drop(ms_store *s, ms_conv *c) {
    if (c->msgs_state != MS_MSGS_IN) return 0;
    /* Only a window its files give back whole: nothing waiting to be
     * written, nothing moving between the file, its journal and the
     * archive, no history paged in beyond the limit, nothing kept aside. */
    if (ms_journal_waiting(c, 0) || ms_journal_waiting(c, 1) || c->msgs_unsaved || c->folding || c->carry ||
        c->fold_due || c->history_count || c->lost || c->settle_due || s->trim_job || s->fold_job || ms_batch_active(s))
        return 0;
    /* nor one over the limit: reading it again would trim it, which a reader may not */
    if (s->msg_limit && c->msg_count > s->msg_limit) return 0;
    ms_msgs_release(c);
    c->msgs_state = MS_MSGS_DROPPED;
    return 1;
}

const char *ms_open_reason_text(int reason) {
    switch (reason) {
        case MS_OPEN_OK:
            return "opened";
        case MS_OPEN_BAD_ARGUMENT:
            return "missing argument or store path too long";
        case MS_OPEN_NO_DIRECTORY:
            return "the store directory cannot be created or used";
        case MS_OPEN_IN_USE:
            return "the message store is open in another client";
        case MS_OPEN_NO_MEMORY:
            return "out of memory";
        case MS_OPEN_KEY_FAILED:
            return "the store key could not be derived";
        case MS_OPEN_FOREIGN:
            return "the conversations file does not open under this account's key (another account's store, or damage)";
        case MS_OPEN_UNREADABLE:
            return "the conversations file cannot be read";
        case MS_OPEN_NOT_OURS:
            return "the store directory belongs to another user";
        default:
            return "unknown";
    }
}

void ms_close(ms_store *s) {
    if (!s) return;
    (void)ms_trims_settle(s); /* the window without what it archived, written below */
    (void)ms_fold_settle(s);
    while (ms_batch_active(s))
        (void)ms_batch_end(s);
    ms_flush_all(s);
    ms_sending_close(s);
    (void)save_heads(s); /* after every write: the summaries match the files as they stay */
    release(s);
}

void ms_set_io_gate(ms_store *s, void (*leave)(void *user), void (*enter)(void *user), void *user) {
    if (!s) return;
    bool on = leave && enter;
    s->io_leave = on ? leave : NULL;
    s->io_enter = on ? enter : NULL;
    s->io_user = on ? user : NULL;
}
