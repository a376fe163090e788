/* Searching the local store and the server's older history, and the cursor
 * bookkeeping of paging older history in. Pure functions over caller-owned
 * records; the client's calls lock around them. */
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <vector>

#include "content_codec.h"
#include "crypto_core.h"
#include "kestrune_client_jobs.h"
#include "kestrune_client_search_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_hidden.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_scan.h"
#include "rich_text.h"

static unsigned char lower(unsigned char ch) { return (ch >= 'A' && ch <= 'Z') ? (unsigned char)(ch + 32) : ch; }

/* The search over n bytes of text (not necessarily terminated). */
static int contains_ci_n(const char *text, size_t n, const char *query) {
    size_t m = strlen(query);
    if (m == 0 || m > n) return 0;
    unsigned char first = lower((unsigned char)query[0]);
    for (size_t i = 0; i + m <= n; i++) {
        if (lower((unsigned char)text[i]) != first) continue;
        size_t j = 1;
        while (j < m && lower((unsigned char)text[i + j]) == lower((unsigned char)query[j]))
            j++;
        if (j == m) return 1;
    }
    return 0;
}

int search_contains_ci(const char *text, const char *query) {
    if (!text || !query || !query[0]) return 0;
    return contains_ci_n(text, strlen(text), query);
}

void search_snippet(char out[128], const char *text) {
    out[0] = 0;
    if (!text) return;
    size_t len = strlen(text);
    size_t n = len > SEARCH_SNIPPET_MAX ? SEARCH_SNIPPET_MAX : len;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)text[i];
        out[i] = (ch >= 1 && ch <= 31) ? ' ' : (char)ch;
    }
    if (len > SEARCH_SNIPPET_MAX) {
        /* Drop a UTF-8 sequence the cut split: find its lead byte. */
        size_t lead = n, back = 0;
        while (lead > 0 && back < 3 && ((unsigned char)out[lead - 1] & 0xC0) == 0x80) {
            lead--;
            back++;
        }
        if (lead > 0) {
            unsigned char b = (unsigned char)out[lead - 1];
            size_t need = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
            /* Three continuation bytes after an ASCII byte: kept whole. */
            if (!(back == 3 && b < 0x80) && n - (lead - 1) < need) n = lead - 1;
        }
    }
    out[n] = 0;
}

/* What the search reads of one message, wherever it lies (a copy, the
 * window, the archive's record). */
struct subject {
    const uint8_t *conv, *sender, *device;
    uint64_t msg_id, time, order_time;
    uint8_t type;
    const char *text;
    size_t len;
};

static void fill_hit(search_hit *hit, const subject &m, uint32_t kind) {
    memset(hit, 0, sizeof(*hit));
    hit->kind = kind;
    hit->conv = conv_id::from(m.conv);
    hit->sender = user_id::from(m.sender);
    hit->msg_id = m.msg_id;
    hit->time_ms = m.time;
}

/* A text the user wrote (a text, a reply's own text): found by its words,
 * shown as its one-line preview. */
static int match_written(const subject &m, const char *text, size_t n, const char *query, search_hit *hit) {
    n = strnlen(text, n);
    if (!contains_ci_n(text, n, query)) return 0;
    fill_hit(hit, m, SEARCH_HIT_TEXT);
    message_preview(text, n, SEARCH_SNIPPET_MAX, hit->snippet);
    return 1;
}

/* A link card: its title, its description and its address are what the
 * user reads of it; the first that holds the query is shown. */
static int match_link(const subject &m, const char *query, search_hit *hit) {
    link_preview *lp = (link_preview *)calloc(1, sizeof(link_preview));
    if (!lp) return 0;
    int found = 0;
    if (content_decode_link((const uint8_t *)m.text, m.len, lp) == 0) {
        const char *fields[] = {lp->title, lp->description, lp->url};
        for (const char *f : fields)
            if (!found && search_contains_ci(f, query)) {
                fill_hit(hit, m, SEARCH_HIT_TEXT);
                search_snippet(hit->snippet, f);
                found = 1;
            }
    }
    crypto_wipe(lp, sizeof(*lp)); /* the picture's key */
    free(lp);
    return found;
}

static int match_file(const subject &m, const char *query, search_hit *hit) {
    media_desc *d = (media_desc *)calloc(1, sizeof(media_desc));
    if (!d) return 0;
    int found = 0;
    if (content_decode_file((const uint8_t *)m.text, m.len, d) == 0 &&
        (search_contains_ci(d->file_name, query) || search_contains_ci(d->mime_type, query))) {
        fill_hit(hit, m, SEARCH_HIT_FILE);
        search_snippet(hit->snippet, d->file_name[0] ? d->file_name : d->mime_type);
        found = 1;
    }
    crypto_wipe(d, sizeof(*d));
    free(d);
    return found;
}

/* Every kind of message a person wrote is found by what it shows: a text,
 * a reply's own text (not the quote: that is the quoted message's), a
 * link card's texts, and a file by its name (a picture's caption) or
 * type. An edited message holds its current text wherever it is kept. */
static int match_subject(const subject &m, const char *query, uint32_t scope, search_hit *hit) {
    if (!m.text || m.len == 0) return 0;
    if (scope & SEARCH_SCOPE_TEXT) {
        if (m.type == CONTENT_TEXT) return match_written(m, m.text, m.len, query, hit);
        if (m.type == CONTENT_REPLY) {
            user_id quoted;
            uint64_t quoted_id = 0;
            const char *own = NULL;
            size_t own_len = 0;
            if (content_decode_reply((const uint8_t *)m.text, m.len, quoted.b, &quoted_id, &own, &own_len) != 0 || !own)
                return 0;
            return match_written(m, own, own_len, query, hit);
        }
        if (m.type == CONTENT_LINK) return match_link(m, query, hit);
    }
    if ((scope & SEARCH_SCOPE_FILES) && m.type == CONTENT_FILE) return match_file(m, query, hit);
    return 0;
}

static subject subject_of_view(const ms_msg_view *v) {
    subject m;
    m.conv = v->conv_id.b;
    m.sender = v->sender.b;
    m.device = v->sender_device;
    m.msg_id = v->msg_id;
    m.time = v->sender_time;
    m.order_time = v->order_time;
    m.type = v->type;
    m.text = v->text;
    m.len = v->text_len < MS_TEXT_MAX ? (size_t)v->text_len : MS_TEXT_MAX;
    return m;
}

int search_match(const ms_msg_view *message, const char *query, uint32_t scope, search_hit *hit) {
    if (!message || !query || !query[0] || !hit) return 0;
    return match_subject(subject_of_view(message), query, scope, hit);
}

void search_keep_hit(search_hit *hits, uint64_t *count, uint64_t capacity, const search_hit *hit) {
    if (*count < capacity) {
        hits[(*count)++] = *hit;
        return;
    }
    if (capacity == 0) return;
    uint64_t oldest = 0;
    for (uint64_t i = 1; i < *count; i++)
        if (hits[i].time_ms < hits[oldest].time_ms) oldest = i;
    if (hit->time_ms > hits[oldest].time_ms) hits[oldest] = *hit;
}

static void sort_newest_first(search_hit *hits, size_t n) {
    std::stable_sort(hits, hits + n, [](const search_hit &a, const search_hit &b) { return a.time_ms > b.time_ms; });
}

static int name_match(const ms_store *store, const conv_id &id, const char *query, char *matched, size_t size) {
    if (ms_conv_name(store, id.b, matched, size) == 0 && matched[0] && search_contains_ci(matched, query)) return 1;
    if (ms_conv_title(store, id.b, matched, size) == 0 && search_contains_ci(matched, query)) return 1;
    uint32_t members = ms_conv_member_count(store, id.b);
    for (uint32_t i = 0; i < members; i++) {
        user_id user;
        if (ms_conv_member_at(store, id.b, i, user.b, NULL, NULL, NULL) != 0) continue;
        if (ms_conv_member_name(store, id.b, user.b, matched, size) == 1 && search_contains_ci(matched, query))
            return 1;
    }
    return 0;
}

/* ---- the local search in steps ---- */

/* What a kept hit is beside its record: the message's sending device (one
 * message found in the window and again in the archive, or twice in a
 * window that moved between steps, is kept once) and its place in the
 * server's order (a history cleared meanwhile takes its hits with it). */
struct kept_key {
    uint8_t device[32];
    uint64_t order_time;
    uint8_t in_window; /* found in a window (an archived one stays as it was found) */
    uint8_t dropped;   /* by the end's check */
};

struct search_run {
    char query[SEARCH_QUERY_MAX + 1];
    uint32_t scope;
    std::vector<search_hit> hits;
    std::vector<kept_key> keys;
    size_t capacity;
    /* The conversations joined when the search began, and where it stands
     * in them: the current one's names, its window (in steps), its archive. */
    std::vector<conv_id> convs;
    bool listed;
    size_t conv_at;
    enum { NAMES, WINDOW, ARCHIVE } phase;
    size_t checked; /* hits checked at the end, after every conversation */
    ms_walk_mark mark;
    uint64_t examined;
    /* The step's budget, clock and what it found out. */
    uint64_t step_end_ns;
    uint32_t since_clock;
    bool abandoned;
    search_holds holds;
};

static uint64_t mono_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static bool same_hit(const search_hit &h, const kept_key &k, const subject &m, uint32_t kind) {
    return h.kind == kind && h.msg_id == m.msg_id && h.conv.is(m.conv) && h.sender.is(m.sender) &&
           memcmp(k.device, m.device, 32) == 0;
}

/* Keeps the hit among the capacity newest, once: a message already kept
 * is not kept again (once it was let go for newer ones, its copy is no
 * newer than any kept and is not taken either). */
static void run_keep(search_run *r, const subject &m, const search_hit &hit, bool in_window) {
    for (size_t i = 0; i < r->hits.size(); i++)
        if (same_hit(r->hits[i], r->keys[i], m, hit.kind)) return;
    kept_key k;
    memcpy(k.device, m.device, 32);
    k.order_time = m.order_time;
    k.in_window = in_window ? 1 : 0;
    k.dropped = 0;
    if (r->hits.size() < r->capacity) {
        r->hits.push_back(hit);
        r->keys.push_back(k);
        return;
    }
    if (r->capacity == 0) return;
    size_t oldest = 0;
    for (size_t i = 1; i < r->hits.size(); i++)
        if (r->hits[i].time_ms < r->hits[oldest].time_ms) oldest = i;
    if (hit.time_ms > r->hits[oldest].time_ms) {
        r->hits[oldest] = hit;
        r->keys[oldest] = k;
    }
}

static subject subject_of_peek(const uint8_t *conv, const ms_msg_peek *p) {
    subject m;
    m.conv = conv;
    m.sender = p->sender;
    m.device = p->sender_device;
    m.msg_id = p->msg_id;
    m.time = p->sender_time;
    m.order_time = p->order_time;
    m.type = p->type;
    m.text = p->text;
    m.len = (size_t)p->text_len;
    return m;
}

static void run_examine(search_run *r, const uint8_t *conv, const ms_msg_peek *p, bool in_window) {
    r->examined++;
    search_hit hit;
    const subject m = subject_of_peek(conv, p);
    if (match_subject(m, r->query, r->scope, &hit)) run_keep(r, m, hit, in_window);
}

/* The window walk's callback: stops once the step's time is up (the clock
 * is read every few messages). */
static int window_examine(void *user, const ms_msg_peek *p) {
    search_run *r = (search_run *)user;
    run_examine(r, r->convs[r->conv_at].b, p, true);
    if (++r->since_clock < 32) return 0;
    r->since_clock = 0;
    return mono_ns() >= r->step_end_ns ? 1 : 0;
}

search_run *search_run_new(const char *query, uint32_t scope, size_t capacity) {
    if (!query || !query[0]) return NULL;
    search_run *r = new (std::nothrow) search_run();
    if (!r) return NULL;
    size_t n = strnlen(query, SEARCH_QUERY_MAX);
    memcpy(r->query, query, n);
    r->query[n] = 0;
    r->scope = scope & (SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES | SEARCH_SCOPE_NAMES);
    r->capacity = capacity;
    r->listed = false;
    r->conv_at = 0;
    r->phase = search_run::NAMES;
    r->checked = 0;
    memset(&r->mark, 0, sizeof r->mark);
    r->examined = 0;
    r->step_end_ns = 0;
    r->since_clock = 0;
    r->abandoned = false;
    memset(&r->holds, 0, sizeof r->holds);
    try {
        r->hits.reserve(std::min<size_t>(capacity, 256));
        r->keys.reserve(std::min<size_t>(capacity, 256));
    } catch (const std::bad_alloc &) {
        delete r;
        return NULL;
    }
    return r;
}

void search_run_free(search_run *r) {
    if (!r) return;
    if (!r->hits.empty()) crypto_wipe(r->hits.data(), r->hits.size() * sizeof(search_hit));
    crypto_wipe(r->query, sizeof r->query);
    delete r;
}

static void next_conv(search_run *r) {
    r->conv_at++;
    r->phase = search_run::NAMES;
    memset(&r->mark, 0, sizeof r->mark);
}

/* One hit checked at the end: its conversation still joined, its history
 * not cleared past it, and, found in a window, the message still there and
 * still matching (its snippet then as it now reads). */
static void check_hit(search_run *r, ms_store *store, size_t i) {
    search_hit &h = r->hits[i];
    kept_key &k = r->keys[i];
    if (ms_conv_in_scope(store, h.conv, MS_CONVS_JOINED) != 1) {
        k.dropped = 1;
        return;
    }
    if (h.kind == SEARCH_HIT_NAME) return;
    const uint64_t cleared_at = ms_conv_cleared_at(store, h.conv.b);
    if (ms_conv_is_cleared(store, h.conv.b) == 1 || (cleared_at && k.order_time && k.order_time <= cleared_at)) {
        k.dropped = 1;
        return;
    }
    ms_msg_peek p;
    if (!k.in_window || ms_window_find(store, h.conv, h.sender, key32::from(k.device), h.msg_id, &p) != 1) return;
    search_hit again;
    if (match_subject(subject_of_peek(h.conv.b, &p), r->query, r->scope, &again) == 1)
        memcpy(h.snippet, again.snippet, sizeof again.snippet);
    else
        k.dropped = 1;
}

/* The end's check, in steps as the walk: 1 when every hit was checked (the
 * dropped ones then go), 0 when the step's time ran out first. */
static int finish_step(search_run *r, ms_store *store) {
    for (; r->checked < r->hits.size(); r->checked++) {
        if (r->checked % 4 == 0 && r->checked > 0 && mono_ns() >= r->step_end_ns) return 0;
        check_hit(r, store, r->checked);
    }
    size_t kept = 0;
    for (size_t i = 0; i < r->hits.size(); i++) {
        if (r->keys[i].dropped) continue;
        if (kept != i) {
            r->hits[kept] = r->hits[i];
            r->keys[kept] = r->keys[i];
        }
        kept++;
    }
    if (kept < r->hits.size()) crypto_wipe(r->hits.data() + kept, (r->hits.size() - kept) * sizeof(search_hit));
    r->hits.resize(kept);
    r->keys.resize(kept);
    return 1;
}

int search_run_step_locked(search_run *r, ms_store *store, uint64_t budget_ns) {
    if (!r || !store) return SEARCH_RUN_DONE;
    r->step_end_ns = mono_ns() + budget_ns;
    r->since_clock = 0;
    if (!r->listed) {
        /* A conversation the user is no longer in keeps its history
         * hidden: nothing of it is found. */
        try {
            r->convs.resize(ms_conv_count(store));
        } catch (const std::bad_alloc &) {
            r->convs.clear();
        }
        if (!r->convs.empty())
            r->convs.resize(std::min<size_t>(
                r->convs.size(), ms_scope_convs(store, MS_CONVS_JOINED, r->convs.data(), (uint32_t)r->convs.size())));
        r->listed = true;
    }
    while (r->conv_at < r->convs.size()) {
        const conv_id &id = r->convs[r->conv_at];
        if (r->phase == search_run::NAMES) {
            if (!ms_conv_in_scope(store, id, MS_CONVS_JOINED)) { /* gone or left since */
                next_conv(r);
                continue;
            }
            if (r->scope & SEARCH_SCOPE_NAMES) {
                char matched[256];
                if (name_match(store, id, r->query, matched, sizeof matched)) {
                    search_hit hit;
                    memset(&hit, 0, sizeof hit);
                    hit.kind = SEARCH_HIT_NAME;
                    hit.conv = id;
                    search_snippet(hit.snippet, matched);
                    hit.time_ms = ms_window_newest_time(store, id);
                    static const uint8_t none[32] = {0};
                    subject m;
                    memset(&m, 0, sizeof m);
                    m.conv = id.b;
                    m.sender = none;
                    m.device = none;
                    run_keep(r, m, hit, false);
                }
            }
            if (!(r->scope & (SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES))) {
                next_conv(r);
                continue;
            }
            r->phase = search_run::WINDOW;
        }
        if (r->phase == search_run::WINDOW) {
            const int w = ms_window_walk(store, id, &r->mark, window_examine, r);
            if (w < 0) {
                next_conv(r);
                continue;
            }
            if (w == 0) return SEARCH_RUN_LOCKED; /* the step's time is up */
            r->phase = search_run::ARCHIVE;
            return SEARCH_RUN_UNLOCKED;
        }
        return SEARCH_RUN_UNLOCKED; /* an archive still to read */
    }
    /* What changed since a hit was found is looked at last. */
    return finish_step(r, store) ? SEARCH_RUN_DONE : SEARCH_RUN_LOCKED;
}

struct archive_walk {
    search_run *r;
    int (*abandoned)(void *user);
    void *user;
    uint32_t since_poll;
};

static int archive_examine(void *user, const ms_msg_peek *p) {
    archive_walk *a = (archive_walk *)user;
    run_examine(a->r, a->r->convs[a->r->conv_at].b, p, false);
    if (!a->abandoned || ++a->since_poll < 256) return 0;
    a->since_poll = 0;
    if (!a->abandoned(a->user)) return 0;
    a->r->abandoned = true;
    return 1;
}

void search_run_archive(search_run *r, const ms_archive_reader *reader, int (*abandoned)(void *user), void *user) {
    if (!r || r->conv_at >= r->convs.size() || r->phase != search_run::ARCHIVE) return;
    archive_walk a{r, abandoned, user, 0};
    /* Read after the window: a trim writes the archive before the window
     * lets its messages go, so none is missed between the two, and one in
     * both is kept once. */
    if (reader) ms_archive_reader_walk(reader, r->convs[r->conv_at], archive_examine, &a);
    next_conv(r);
}

void search_run_progress(const search_run *r, search_progress *out) {
    if (!out) return;
    memset(out, 0, sizeof(*out));
    if (!r) return;
    out->examined = r->examined;
    out->convs_total = (uint32_t)r->convs.size();
    out->convs_done = (uint32_t)std::min(r->conv_at, r->convs.size());
    out->hits = (uint32_t)r->hits.size();
}

size_t search_run_hits(const search_run *r, search_hit *out, size_t capacity) {
    if (!r || !out) return 0;
    const size_t n = std::min(capacity, r->hits.size());
    if (n == 0) return 0;
    /* The newest of all those kept, newest first. */
    std::vector<search_hit> all;
    try {
        all = r->hits;
    } catch (const std::bad_alloc &) {
        return 0;
    }
    sort_newest_first(all.data(), all.size());
    memcpy(out, all.data(), n * sizeof(search_hit));
    crypto_wipe(all.data(), all.size() * sizeof(search_hit));
    return n;
}

void search_run_holds(const search_run *r, search_holds *out) {
    if (!out) return;
    memset(out, 0, sizeof(*out));
    if (r) *out = r->holds;
}

static uint64_t thread_cpu_ns() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* One hold of the lock ended: how long it lasted, on the clock and in
 * this thread's own time (the difference is time it was not running). */
static void note_hold(search_run *r, uint64_t from, uint64_t from_cpu) {
    const uint64_t held = mono_ns() - from, cpu = thread_cpu_ns() - from_cpu;
    search_holds &h = r->holds;
    h.count++;
    if (held > 1000000u) h.over_1ms++;
    if (held > h.longest_ns) h.longest_ns = held;
    if (cpu > h.longest_cpu_ns) h.longest_cpu_ns = cpu;
}

int search_run_drive(search_run *r, const search_run_hooks *h, uint64_t budget_ns) {
    if (!r || !h || !h->lock || !h->unlock || !h->store_locked) return 0;
    ms_archive_reader *reader = ms_archive_reader_new(); /* locked memory: made before the lock */
    h->lock(h->user);
    uint64_t held_from = mono_ns(), held_from_cpu = thread_cpu_ns();
    ms_store *const store = h->store_locked(h->user);
    bool done = false;
    const bool bound = store && ms_archive_reader_bind(reader, store) == 0;
    while (bound) {
        if (h->abandoned && h->abandoned(h->user)) break;
        /* A store closed or replaced meanwhile is another account's. */
        if (h->store_locked(h->user) != store) break;
        const int step = search_run_step_locked(r, store, budget_ns);
        if (step == SEARCH_RUN_DONE) {
            done = true;
            break;
        }
        if (h->progress_locked) h->progress_locked(h->user, r);
        note_hold(r, held_from, held_from_cpu);
        h->unlock(h->user);
        if (h->unlocked) h->unlocked(h->user);
        if (step == SEARCH_RUN_UNLOCKED) search_run_archive(r, reader, h->abandoned, h->user);
        if (h->waiters) {
            const uint64_t until = mono_ns() + SEARCH_LET_IN_NS;
            while (h->waiters(h->user) > 0 && mono_ns() < until)
                sched_yield();
        }
        h->lock(h->user);
        held_from = mono_ns();
        held_from_cpu = thread_cpu_ns();
    }
    ms_archive_reader_free(reader);
    note_hold(r, held_from, held_from_cpu);
    return done && !r->abandoned ? 1 : 0;
}

/* The whole search on the store's own thread, no lock to let go. */
static void no_lock(void *) {}
static ms_store *the_store(void *user) { return (ms_store *)user; }

size_t search_run_whole(const char *query, uint32_t scope, const search_run_hooks *h, uint64_t budget_ns,
                        search_hit *out, size_t capacity, search_holds *holds) {
    if (holds) memset(holds, 0, sizeof(*holds));
    if (!h || !h->lock || !h->unlock || !h->store_locked || !out || capacity == 0) return 0;
    search_run *r = search_run_new(query, scope, capacity);
    if (!r) return 0;
    const int ended = search_run_drive(r, h, budget_ns);
    h->unlock(h->user);
    const size_t n = ended ? search_run_hits(r, out, capacity) : 0;
    search_run_holds(r, holds);
    search_run_free(r);
    return n;
}

size_t search_local(ms_store *store, const char *query, uint32_t scope, search_hit *hits, size_t capacity) {
    if (!store) return 0;
    search_run_hooks h;
    memset(&h, 0, sizeof h);
    h.lock = no_lock;
    h.unlock = no_lock;
    h.store_locked = the_store;
    h.user = store;
    return search_run_whole(query, scope, &h, UINT64_MAX / 2, hits, capacity, NULL);
}

/* ---- history search ---- */

int hsearch_start(hsearch_state *st, const char *query, uint32_t scope, uint32_t budget, uint64_t deadline_ms) {
    if (!st || !query || !query[0]) return -1;
    memset(st, 0, sizeof(*st));
    size_t n = strlen(query);
    if (n > SEARCH_QUERY_MAX) n = SEARCH_QUERY_MAX;
    memcpy(st->query, query, n);
    st->scope = scope & (SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES);
    st->page_budget = (budget == 0 || budget > HSEARCH_BUDGET_MAX) ? HSEARCH_BUDGET_MAX : budget;
    st->deadline_ms = deadline_ms;
    st->running = 1;
    return 0;
}

static int entry_reached_floor(const hsearch_entry *e) { return e->floor != 0 && e->floor + 1 >= e->cursor; }

int hsearch_add_conv(hsearch_state *st, const uint8_t conv[16], uint64_t cursor, uint64_t floor) {
    if (!st || !conv) return -1;
    if (st->plan_count >= HSEARCH_PLAN_MAX) return 1;
    hsearch_entry *e = &st->plan[st->plan_count++];
    memset(e, 0, sizeof(*e));
    e->conv = conv_id::from(conv);
    e->cursor = cursor;
    e->floor = floor;
    e->done = entry_reached_floor(e) ? 1 : 0;
    return 0;
}

int hsearch_check_deadline(hsearch_state *st, uint64_t now_ms) {
    if (!st || !st->running) return 0;
    if (st->deadline_ms != 0 && now_ms >= st->deadline_ms) {
        st->running = 0;
        st->stop_reason = HSEARCH_DEADLINE;
        return 0;
    }
    return 1;
}

int hsearch_next_request(hsearch_state *st, uint64_t now_ms, uint8_t conv[16], uint64_t *cursor) {
    if (!st || !st->running) return 0;
    if (!hsearch_check_deadline(st, now_ms)) return 0;
    if (st->pages_requested >= st->page_budget) {
        st->running = 0;
        st->stop_reason = HSEARCH_BUDGET;
        return 0;
    }
    for (uint64_t i = st->current; i < st->plan_count; i++) {
        if (st->plan[i].done) continue;
        st->current = i;
        if (conv) st->plan[i].conv.to(conv);
        if (cursor) *cursor = st->plan[i].cursor;
        st->pages_requested++;
        return 1;
    }
    st->current = st->plan_count;
    st->running = 0;
    st->stop_reason = st->failures_seen ? HSEARCH_DONE_WITH_FAILURES : HSEARCH_DONE;
    return 0;
}

void hsearch_page_done(hsearch_state *st, uint64_t next_cursor, int more) {
    if (!st || st->current >= st->plan_count) return;
    hsearch_entry *e = &st->plan[st->current];
    e->pages++;
    e->failures = 0;
    if (more && next_cursor != 0 && next_cursor < e->cursor) {
        e->cursor = next_cursor;
        if (entry_reached_floor(e) || e->pages >= HSEARCH_ENTRY_PAGES_MAX) e->done = 1;
    } else {
        e->done = 1;
    }
}

int hsearch_page_failed(hsearch_state *st) {
    if (!st || st->current >= st->plan_count) return 0;
    hsearch_entry *e = &st->plan[st->current];
    if (++e->failures >= HSEARCH_FAILURES_MAX) {
        e->done = 1;
        st->failures_seen = 1;
        return 1;
    }
    return 0;
}

static hsearch_change *change_of(hsearch_state *st, const conv_id &conv, const user_id &author, uint64_t msg_id) {
    for (uint32_t i = 0; i < st->change_count; i++) {
        hsearch_change *c = &st->changes[i];
        if (c->msg_id == msg_id && c->author == author && c->conv == conv) return c;
    }
    return NULL;
}

/* Pages come newest first: the first edit seen of a message is its newest;
 * a delete wins over any edit. */
static void note_change(hsearch_state *st, const ms_msg_view *v) {
    const uint8_t *content = (const uint8_t *)v->text;
    const size_t n = v->text_len < MS_TEXT_MAX ? (size_t)v->text_len : MS_TEXT_MAX;
    user_id author;
    uint64_t id = 0;
    const char *text = NULL;
    size_t text_len = 0;
    if (v->type == CONTENT_DELETE) {
        if (content_decode_delete(content, n, author.b, &id) != 0) return;
    } else if (content_decode_edit(content, n, author.b, &id, &text, &text_len) != 0 || author != v->sender) {
        return; /* only its author edits a message */
    }
    const conv_id conv = v->conv_id;
    hsearch_change *c = change_of(st, conv, author, id);
    if (c) {
        if (v->type == CONTENT_DELETE) c->deleted = 1;
        return;
    }
    c = &st->changes[st->change_next];
    st->change_next = (st->change_next + 1) % HSEARCH_CHANGES_MAX;
    if (st->change_count < HSEARCH_CHANGES_MAX) st->change_count++;
    memset(c, 0, sizeof(*c));
    c->conv = conv;
    c->author = author;
    c->msg_id = id;
    c->deleted = v->type == CONTENT_DELETE;
    if (!c->deleted && text) {
        text_len = strnlen(text, text_len);
        c->matches = contains_ci_n(text, text_len, st->query) ? 1 : 0;
        if (c->matches) message_preview(text, text_len, SEARCH_SNIPPET_MAX, c->snippet);
    }
}

void hsearch_feed_message(hsearch_state *st, const ms_msg_view *message) {
    /* A page's messages keep coming after a stop until its end is in. */
    if (!st || !message || !st->running) return;
    if (st->current < st->plan_count && message->order_time != 0) {
        /* Pages come newest first: what is not below the lowest sequence fed
         * came before, in a page whose end never arrived and that was asked
         * again. */
        hsearch_entry *e = &st->plan[st->current];
        if (e->conv == message->conv_id) {
            if (e->fed_below != 0 && message->order_time >= e->fed_below) return;
            e->fed_below = message->order_time;
        }
    }
    if (message->type == CONTENT_EDIT || message->type == CONTENT_DELETE) return note_change(st, message);
    st->examined++;
    const hsearch_change *change = change_of(st, message->conv_id, message->sender, message->msg_id);
    if (change && change->deleted) return;
    search_hit hit;
    if (change && (message->type == CONTENT_TEXT || message->type == CONTENT_REPLY)) {
        /* Edited: found by its newest text only. */
        if (!(st->scope & SEARCH_SCOPE_TEXT) || !change->matches) return;
        fill_hit(&hit, subject_of_view(message), SEARCH_HIT_TEXT);
        memcpy(hit.snippet, change->snippet, sizeof hit.snippet);
    } else if (!search_match(message, st->query, st->scope, &hit)) {
        return;
    }
    st->matched++;
    search_keep_hit(st->hits, &st->hit_count, HSEARCH_HITS_MAX, &hit);
}

static void hsearch_end(hsearch_state *st, uint8_t reason) {
    if (!st || !st->running) return;
    st->running = 0;
    st->stop_reason = reason;
}

void hsearch_stop(hsearch_state *st) { hsearch_end(st, HSEARCH_STOPPED); }
void hsearch_connection_lost(hsearch_state *st) { hsearch_end(st, HSEARCH_CONNECTION_LOST); }

size_t hsearch_results(const hsearch_state *st, search_hit *out, size_t capacity) {
    if (!st || !out) return 0;
    size_t n = st->hit_count < capacity ? (size_t)st->hit_count : capacity;
    memcpy(out, st->hits, n * sizeof(search_hit));
    sort_newest_first(out, n);
    return n;
}

const char *hsearch_status_text(const hsearch_state *st) {
    if (!st) return "";
    if (st->running) return "Searching older messages\xE2\x80\xA6";
    switch (st->stop_reason) {
        case HSEARCH_DONE:
            return "Searched all history the server still holds.";
        case HSEARCH_BUDGET:
            return "Stopped at this search's limit \xE2\x80\x94 older messages were not searched.";
        case HSEARCH_DEADLINE:
            return "Stopped after the time limit \xE2\x80\x94 older messages were not searched.";
        case HSEARCH_STOPPED:
            return "Stopped.";
        case HSEARCH_CONNECTION_LOST:
            return "Connection lost \xE2\x80\x94 older messages were not searched.";
        case HSEARCH_DONE_WITH_FAILURES:
            return "Some older messages could not be fetched \xE2\x80\x94 this is not all of them.";
        default:
            return "";
    }
}

/* ---- older-history paging ---- */

uint64_t history_cursor_pick(const history_resume *resume, uint64_t lowest) {
    if (!resume || resume->cursor == 0 || resume->lowest != lowest) return lowest;
    return (lowest != 0 && lowest < resume->cursor) ? lowest : resume->cursor;
}

int history_page_result(history_resume *resume, uint64_t cursor_sent, uint64_t lowest, uint64_t delivered, int more,
                        uint64_t next_cursor) {
    if (!resume) return 1;
    if (delivered > 0) {
        resume->cursor = 0;
        resume->lowest = 0;
        return 0;
    }
    if (more && next_cursor != 0 && next_cursor < cursor_sent) {
        resume->cursor = next_cursor;
        resume->lowest = lowest;
        return 0;
    }
    return 1;
}

int history_gap_open(int a, int b, uint64_t x, uint64_t y) { return (x < y && !a && !b) ? 1 : 0; }
