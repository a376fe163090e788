/* Searching the local store and the server's older history, and the cursor
 * bookkeeping of paging older history in. Pure functions over caller-owned
 * records; the client's calls lock around them. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "content_codec.h"
#include "crypto_core.h"
#include "kestrune_client_jobs.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_hidden.h"
#include "msg_members.h"
#include "msg_ops.h"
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

static void fill_hit(search_hit *hit, const ms_msg_view *v, uint32_t kind) {
    hit->kind = kind;
    memcpy(hit->conv, v->conv_id, 16);
    memcpy(hit->sender, v->sender, 16);
    hit->msg_id = v->msg_id;
    hit->time_ms = v->sender_time;
}

static int match_message(const ms_msg_view *v, const char *query, uint32_t scope, search_hit *hit) {
    if (v->type == CONTENT_TEXT && (scope & SEARCH_SCOPE_TEXT)) {
        size_t n = v->text_len < MS_TEXT_MAX ? (size_t)v->text_len : MS_TEXT_MAX;
        if (!contains_ci_n(v->text, strnlen(v->text, n), query)) return 0;
        memset(hit, 0, sizeof(*hit));
        fill_hit(hit, v, SEARCH_HIT_TEXT);
        message_preview(v->text, n, SEARCH_SNIPPET_MAX, hit->snippet);
        return 1;
    }
    if (v->type == CONTENT_FILE && (scope & SEARCH_SCOPE_FILES)) {
        media_desc *m = (media_desc *)calloc(1, sizeof(media_desc));
        if (!m) return 0;
        int found = 0;
        if (content_decode_file((const uint8_t *)v->text, (size_t)v->text_len, m) == 0 &&
            (search_contains_ci(m->file_name, query) || search_contains_ci(m->mime_type, query))) {
            memset(hit, 0, sizeof(*hit));
            fill_hit(hit, v, SEARCH_HIT_FILE);
            search_snippet(hit->snippet, m->file_name[0] ? m->file_name : m->mime_type);
            found = 1;
        }
        crypto_wipe(m, sizeof(*m));
        free(m);
        return found;
    }
    return 0;
}

int search_match(const ms_msg_view *message, const char *query, uint32_t scope, search_hit *hit) {
    if (!message || !query || !query[0] || !hit) return 0;
    return match_message(message, query, scope, hit);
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

/* A message as the window and the archive both name it. */
struct window_key {
    uint64_t msg_id;
    uint8_t sender[16];
    uint8_t device[32];
};

static bool window_key_less(const window_key &a, const window_key &b) {
    if (a.msg_id != b.msg_id) return a.msg_id < b.msg_id;
    int d = memcmp(a.sender, b.sender, 16);
    if (d != 0) return d < 0;
    return memcmp(a.device, b.device, 32) < 0;
}

struct collect_ctx {
    const char *query;
    uint32_t scope;
    search_hit *hits;
    uint64_t count;
    uint64_t capacity;
    /* The conversation walked and its window's messages (sorted, made at
     * the archive's first match): a trim's archive write on its own thread
     * lands before the window lets its messages go, and they are then in
     * both for a while; they are found once, in the window. */
    ms_store *store;
    const uint8_t *conv;
    std::vector<window_key> *window;
    bool window_made;
};

static bool in_window(collect_ctx *x, const ms_msg_view *v) {
    if (!x->window_made) {
        x->window_made = true;
        const uint32_t n = ms_conv_msg_count(x->store, x->conv);
        ms_msg_view *w = (ms_msg_view *)malloc(sizeof(ms_msg_view));
        try {
            x->window->clear();
            x->window->reserve(n);
            for (uint32_t i = 0; w && i < n; i++) {
                if (ms_msg_at(x->store, x->conv, i, w) != 0) continue;
                window_key k;
                k.msg_id = w->msg_id;
                memcpy(k.sender, w->sender, 16);
                memcpy(k.device, w->sender_device, 32);
                x->window->push_back(k);
            }
        } catch (const std::bad_alloc &) {
            x->window->clear(); /* out of memory: a message may then show twice, none is lost */
        }
        if (w) {
            crypto_wipe(w, sizeof(*w));
            free(w);
        }
        std::sort(x->window->begin(), x->window->end(), window_key_less);
    }
    window_key k;
    k.msg_id = v->msg_id;
    memcpy(k.sender, v->sender, 16);
    memcpy(k.device, v->sender_device, 32);
    return std::binary_search(x->window->begin(), x->window->end(), k, window_key_less);
}

/* The archive walk's callback: each archived message matched and kept,
 * unless the window holds it too. */
static void search_collect_hit(void *user, const ms_msg_view *v) {
    collect_ctx *x = (collect_ctx *)user;
    search_hit hit;
    if (match_message(v, x->query, x->scope, &hit) && !in_window(x, v))
        search_keep_hit(x->hits, &x->count, x->capacity, &hit);
}

static int name_match(ms_store *store, const uint8_t id[16], const char *query, char *matched, size_t size) {
    if (ms_conv_name(store, id, matched, size) == 0 && matched[0] && search_contains_ci(matched, query)) return 1;
    if (ms_conv_title(store, id, matched, size) == 0 && search_contains_ci(matched, query)) return 1;
    uint32_t members = ms_conv_member_count(store, id);
    for (uint32_t i = 0; i < members; i++) {
        uint8_t user[16];
        if (ms_conv_member_at(store, id, i, user, NULL, NULL, NULL) != 0) continue;
        if (ms_conv_member_name(store, id, user, matched, size) == 1 && search_contains_ci(matched, query)) return 1;
    }
    return 0;
}

size_t search_local(ms_store *store, const char *query, uint32_t scope, search_hit *hits, size_t capacity) {
    if (!store || !query || !query[0] || !hits || capacity == 0) return 0;
    std::vector<window_key> window;
    collect_ctx x{query, scope, hits, 0, capacity, store, NULL, &window, false};
    /* A conversation the user is no longer in keeps its history hidden:
     * nothing of it is found. */
    std::vector<std::array<uint8_t, 16>> ids(ms_conv_count(store));
    if (!ids.empty())
        ids.resize(std::min<size_t>(ids.size(),
                                    ms_scope_convs(store, MS_CONVS_JOINED, reinterpret_cast<uint8_t(*)[16]>(ids.data()),
                                                   (uint32_t)ids.size())));
    for (const std::array<uint8_t, 16> &joined : ids) {
        const uint8_t *id = joined.data();
        uint32_t count = ms_conv_msg_count(store, id);
        ms_msg_view *v = (ms_msg_view *)malloc(sizeof(ms_msg_view));
        if (!v) break;
        if (scope & SEARCH_SCOPE_NAMES) {
            char matched[256];
            if (name_match(store, id, query, matched, sizeof matched)) {
                search_hit hit;
                memset(&hit, 0, sizeof hit);
                hit.kind = SEARCH_HIT_NAME;
                memcpy(hit.conv, id, 16);
                search_snippet(hit.snippet, matched);
                if (count > 0 && ms_msg_at(store, id, count - 1, v) == 0) hit.time_ms = v->sender_time;
                search_keep_hit(hits, &x.count, capacity, &hit);
            }
        }
        if (scope & (SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES)) {
            for (uint32_t i = 0; i < count; i++) {
                search_hit hit;
                if (ms_msg_at(store, id, i, v) == 0 && match_message(v, query, scope, &hit))
                    search_keep_hit(hits, &x.count, capacity, &hit);
            }
            x.conv = id;
            x.window_made = false;
            ms_archive_foreach(store, id, search_collect_hit, &x);
        }
        crypto_wipe(v, sizeof(*v));
        free(v);
    }
    sort_newest_first(hits, (size_t)x.count);
    return (size_t)x.count;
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
    memcpy(e->conv, conv, 16);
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
        if (conv) memcpy(conv, st->plan[i].conv, 16);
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

void hsearch_feed_message(hsearch_state *st, const ms_msg_view *message) {
    /* A page's messages keep coming after a stop until its end is in. */
    if (!st || !message || !st->running) return;
    if (st->current < st->plan_count && message->order_time != 0) {
        /* Pages come newest first: what is not below the lowest sequence fed
         * came before, in a page whose end never arrived and that was asked
         * again. */
        hsearch_entry *e = &st->plan[st->current];
        if (memcmp(e->conv, message->conv_id, 16) == 0) {
            if (e->fed_below != 0 && message->order_time >= e->fed_below) return;
            e->fed_below = message->order_time;
        }
    }
    st->examined++;
    search_hit hit;
    if (!search_match(message, st->query, st->scope, &hit)) return;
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
