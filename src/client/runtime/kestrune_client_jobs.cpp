/* Transfers, backups, the recovery key, e-mail requests and history search:
 * the run loop's hooks and the interface's calls for searching and paging. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "client_session_results.h"
#include "crypto_core.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_hidden.h"
#include "msg_ops.h"

/* How often the worker looks at a running search while nothing else wakes it. */
#define KC_SEARCH_LOOK_MS 50u

/* ---- history search and paging on the worker ---- */

/* A message of a history search page: fed to the search it was asked for. */
static void kc_search_cb(void *user, const ms_msg_view *message) {
    kestrune_client *c = (kestrune_client *)user;
    kc_assert_locked(c);
    if (c->jobs.search && c->jobs.search_page_pending && c->jobs.search_page_id == c->jobs.search_id)
        hsearch_feed_message(c->jobs.search, message);
}

/* Pass step: asks for the next page of a running search when nothing else
 * pages. */
static void kc_search_step_locked(kestrune_client *c, cs_session *s) {
    kc_jobs *j = &c->jobs;
    hsearch_state *st = j->search;
    if (!st || !st->running) return;
    /* a search runs on its pages' answers and its own time limit */
    kc_due_locked(c, engine_mono_ms() + KC_SEARCH_LOOK_MS);
    if (j->search_stop_requested) {
        hsearch_stop(st);
        j->search_generation++;
        return;
    }
    /* Its time runs out also while a page is awaited: its end is told
     * without anyone reading its status. */
    if (!hsearch_check_deadline(st, engine_wall_ms())) {
        j->search_generation++;
        return;
    }
    /* Until the plan is built the search waits: an empty plan would end it. */
    if (j->search_plan_pending || j->search_page_pending || j->history_running || kestrune_cs_history_running(s))
        return;
    conv_id conv;
    uint64_t cursor = 0;
    if (!hsearch_next_request(st, engine_wall_ms(), conv.b, &cursor)) {
        j->search_generation++; /* it stopped or ended */
        return;
    }
    j->search_page_id = j->search_id;
    if (cs_request_history(s, conv.b, cursor, HSEARCH_PAGE_SIZE, kc_search_cb, c) == 0) {
        j->search_page_pending = 1;
    } else {
        hsearch_page_failed(st);
        j->search_generation++;
    }
}

/* A change of the search since its last event (also messages examined
 * while a page still comes in): progress while it runs, else its end (once,
 * to the search start that waits for it). */
static void search_events_locked(kestrune_client *c) {
    kc_jobs *j = &c->jobs;
    hsearch_state *st = j->search;
    if (!st || (j->search_generation == j->search_event_seen && st->examined == j->search_event_examined)) return;
    j->search_event_seen = j->search_generation;
    j->search_event_examined = st->examined;
    if (!st->running && !kc_request_kind_waiting_locked(c, KC_EVENT_SEARCH_END)) return;
    kc_event_search *p = (kc_event_search *)calloc(1, sizeof(*p));
    if (p) {
        p->examined = st->examined;
        p->matched = st->matched;
        p->pages = st->pages_requested;
        p->plan_count = st->plan_count;
        /* Counted as kestrune_client_search_status counts them. */
        for (uint64_t i = 0; i < st->plan_count && i < HSEARCH_PLAN_MAX; i++)
            p->plan_finished += st->plan[i].done || i < st->current ? 1 : 0;
        p->running = st->running;
        p->stop_reason = st->stop_reason;
    }
    if (st->running)
        kc_event_progress_locked(c, KC_EVENT_SEARCH_END, KC_EVENT_SEARCH_PROGRESS, 0, NULL, p, p ? 1 : 0);
    else
        kc_event_answer_locked(c, KC_EVENT_SEARCH_END, st->stop_reason, NULL, p, p ? 1 : 0);
}

void kc_jobs_after_signin_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    (void)s;
    c->jobs.search_page_pending = 0;
    kc_transfer_after_signin_locked(c);
    kc_failed_uploads_after_signin_locked(c);
    if (s) kc_backup_after_signin_locked(c, s);
}

void kc_jobs_pass_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    if (!s) return;
    if (!c->jobs.backup_transfer_running) kc_transfer_step_locked(c, s);
    kc_backup_step_locked(c, s, engine_wall_ms());
    kc_jobs_email_step_locked(c, s);
    kc_search_step_locked(c, s);
    search_events_locked(c);
}

void kc_jobs_history_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    kc_jobs *j = &c->jobs;
    if (!s || !(j->search_page_pending || j->history_running)) return;
    kestrune_history_result r;
    if (!kestrune_cs_take_history_result(s, &r)) return;
    if (j->search_page_pending) {
        j->search_page_pending = 0;
        if (j->search && j->search_page_id == j->search_id && j->search->running) {
            if (r.failed)
                hsearch_page_failed(j->search);
            else
                hsearch_page_done(j->search, r.lowest, r.more);
        }
        j->search_generation++;
        search_events_locked(c);
        return;
    }
    j->history_more = r.more ? 1 : 0;
    j->history_no_more = (uint32_t)history_page_result(&j->resume, j->history_cursor, j->history_lowest_sent,
                                                       r.failed ? 0 : r.delivered, r.failed ? 0 : r.more, r.lowest);
    if (r.failed) j->history_no_more = 0;
    j->history_pages++;
    j->history_generation++;
    j->history_running = 0;
    kc_event_history page = {(uint8_t)j->history_more, (uint8_t)j->history_no_more};
    kc_event_answer_locked(c, KC_EVENT_HISTORY_PAGE, r.failed ? 1 : 0, j->history_conv.b,
                           kc_event_copy(&page, sizeof page), 1);
}

int kc_jobs_busy_locked(const kestrune_client *c) { return c->jobs.transfer.running && !c->jobs.transfer.done ? 1 : 0; }

void kc_jobs_connection_end_locked(kestrune_client *c) {
    kc_assert_locked(c);
    kc_jobs *j = &c->jobs;
    j->search_page_pending = 0;
    if (j->history_running) {
        j->history_running = 0;
        j->history_generation++;
    }
    if (j->search && j->search->running) {
        hsearch_connection_lost(j->search);
        j->search_generation++;
    }
    search_events_locked(c);
}

/* Conversations newest first by the time of their newest message held. */
struct plan_item {
    conv_id id;
    uint64_t newest;
};

int kc_search_plan_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    kc_assert_locked(c);
    (void)s;
    (void)cmd;
    hsearch_state *st = c->jobs.search;
    c->jobs.search_plan_pending = 0;
    if (!st || !st->running || !c->config.store) return -1;
    uint32_t n = ms_conv_count(c->config.store);
    plan_item *items = (plan_item *)calloc(n ? n : 1, sizeof(plan_item));
    conv_id *ids = (conv_id *)calloc(n ? n : 1, sizeof(conv_id));
    if (!items || !ids) {
        free(items);
        free(ids);
        return -1;
    }
    /* A conversation the user is no longer in keeps its history hidden:
     * the search asks the server for none of it. */
    n = std::min(n, ms_scope_convs(c->config.store, MS_CONVS_JOINED, ids, n));
    uint32_t used = 0;
    ms_msg_view *v = (ms_msg_view *)malloc(sizeof(ms_msg_view));
    for (uint32_t i = 0; i < n; i++) {
        items[used].id = ids[i];
        const uint8_t *id = items[used].id.b;
        uint32_t count = ms_conv_msg_count(c->config.store, id);
        if (v && count > 0 && ms_msg_at(c->config.store, id, count - 1, v) == 0) items[used].newest = v->order_time;
        used++;
    }
    if (v) crypto_wipe(v, sizeof(*v));
    free(v);
    std::stable_sort(items, items + used, [](const plan_item &a, const plan_item &b) { return a.newest > b.newest; });
    for (uint32_t i = 0; i < used; i++)
        if (hsearch_add_conv(st, items[i].id.b, ms_conv_oldest_time(c->config.store, items[i].id.b),
                             ms_conv_cleared_at(c->config.store, items[i].id.b)) != 0)
            break;
    free(items);
    free(ids);
    c->jobs.search_generation++;
    return 0;
}

int kc_jobs_older_history_send_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    kc_assert_locked(c);
    if (s && cmd && kestrune_cs_fetch_history(s, cmd->conv, cmd->value, 0) == 0) {
        /* Posted while the connection was down, the page waited in the
         * queue through a connection's end, which stopped waiting for it:
         * it is awaited from now on, or its answer would never be taken. */
        c->jobs.history_running = 1;
        c->jobs.history_conv = conv_id::from(cmd->conv);
        c->jobs.history_conv_known = 1;
        return 0;
    }
    c->jobs.history_running = 0;
    c->jobs.history_generation++;
    return -1;
}

void kc_jobs_free(kestrune_client *c) {
    if (!c) return;
    /* No other thread is left: the job's buffers and a result not taken. */
    kc_transfer_free_locked(c);
    kc_failed_uploads_free_locked(c);
    kc_backup_free_buffers_locked(c);
    kc_jobs_lists_free(c);
    if (c->jobs.transfer.result) {
        crypto_wipe(c->jobs.transfer.result, c->jobs.transfer.result_len);
        free(c->jobs.transfer.result);
        c->jobs.transfer.result = NULL;
    }
    if (c->jobs.search) {
        crypto_wipe(c->jobs.search, sizeof(hsearch_state));
        free(c->jobs.search);
        c->jobs.search = NULL;
    }
}

/* ---- the interface's calls ---- */

int kestrune_client_fetch_older_history(kestrune_client *c, const uint8_t conv[16]) {
    if (!c || !conv) return -1;
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_OLDER_HISTORY);
    kc_lock(c);
    kc_jobs *j = &c->jobs;
    if (!c->config.store || j->history_running || j->search_page_pending || !cmd) {
        kc_unlock(c);
        if (cmd) kestrune_client_command_free(cmd);
        return -1;
    }
    uint64_t lowest = ms_conv_oldest_time(c->config.store, conv);
    if (!j->history_conv_known || !j->history_conv.is(conv)) memset(&j->resume, 0, sizeof j->resume);
    uint64_t cursor = history_cursor_pick(&j->resume, lowest);
    j->history_running = 1;
    j->history_conv = conv_id::from(conv);
    j->history_conv_known = 1;
    j->history_cursor = cursor;
    j->history_lowest_sent = lowest;
    j->history_more = 0;
    j->history_no_more = 0;
    memcpy(cmd->conv, conv, 16);
    cmd->value = cursor;
    /* Queued in the same critical section; any refusal clears running so
     * that fetches are not blocked until a reconnect. */
    if (kestrune_client_command_push_locked(c, cmd) != 0) {
        j->history_running = 0;
        kc_unlock(c);
        return -1;
    }
    kc_unlock(c);
    return 0;
}

int kestrune_client_history_status(kestrune_client *c, const uint8_t conv[16], int *running, int *more,
                                   uint32_t *generation) {
    if (!c || !conv) return -1;
    kc_lock(c);
    int same = c->jobs.history_conv_known && c->jobs.history_conv.is(conv);
    if (running) *running = same ? (int)c->jobs.history_running : 0;
    if (more) *more = same ? (int)c->jobs.history_more : 0;
    if (generation) *generation = c->jobs.history_generation;
    kc_unlock(c);
    return 0;
}

int kestrune_client_search_start(kestrune_client *c, const char *query, uint32_t scope) {
    if (!c || !query || !query[0]) return -1;
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_SEARCH_START);
    if (!cmd) return -1;
    kc_lock(c);
    kc_jobs *j = &c->jobs;
    if (j->search && j->search->running) goto refuse;
    if (!j->search) {
        j->search = (hsearch_state *)calloc(1, sizeof(hsearch_state));
        if (!j->search) goto refuse;
    }
    if (hsearch_start(j->search, query, scope, HSEARCH_BUDGET_MAX, engine_wall_ms() + HSEARCH_DEADLINE_MS) != 0)
        goto refuse;
    j->search_stop_requested = 0;
    j->search_generation++;
    j->search_id++;
    j->search_plan_pending = 1;
    /* Pushed in the same critical section, so that no pass sees a running
     * search without its plan command; a refused push stops it. */
    if (kestrune_client_command_push_locked(c, cmd) != 0) {
        j->search_plan_pending = 0;
        hsearch_stop(j->search);
        j->search_generation++;
        kc_unlock(c);
        return -1;
    }
    kc_unlock(c);
    return 0;
refuse:
    kc_unlock(c);
    kestrune_client_command_free(cmd);
    return -1;
}

void kestrune_client_search_stop(kestrune_client *c) {
    if (!c) return;
    kc_lock(c);
    c->jobs.search_stop_requested = 1;
    if (c->jobs.search && c->jobs.search->running) {
        hsearch_stop(c->jobs.search);
        c->jobs.search_generation++;
        /* Its end is queued at once: the next frame shows it stopped. */
        search_events_locked(c);
    }
    kc_unlock(c);
}

int kestrune_client_search_status(kestrune_client *c, int *running, uint64_t *examined, uint64_t *matched,
                                  uint32_t *pages, uint64_t *plan_count, uint64_t *plan_finished, uint32_t *generation,
                                  int *stop_reason) {
    if (running) *running = 0;
    if (examined) *examined = 0;
    if (matched) *matched = 0;
    if (pages) *pages = 0;
    if (plan_count) *plan_count = 0;
    if (plan_finished) *plan_finished = 0;
    if (generation) *generation = 0;
    if (stop_reason) *stop_reason = 0;
    if (!c) return 0;
    kc_lock(c);
    hsearch_state *st = c->jobs.search;
    if (st && st->running && !hsearch_check_deadline(st, engine_wall_ms())) c->jobs.search_generation++;
    if (generation) *generation = c->jobs.search_generation;
    if (st) {
        if (running) *running = st->running;
        if (examined) *examined = st->examined;
        if (matched) *matched = st->matched;
        if (pages) *pages = st->pages_requested;
        if (plan_count) *plan_count = st->plan_count;
        if (plan_finished) {
            uint64_t f = 0;
            for (uint64_t i = 0; i < st->plan_count; i++)
                if (st->plan[i].done || i < st->current) f++;
            *plan_finished = f;
        }
        if (stop_reason) *stop_reason = st->stop_reason;
    }
    kc_unlock(c);
    return st ? 1 : 0;
}

size_t kestrune_client_search_results(kestrune_client *c, search_hit *out, size_t capacity) {
    if (!c || !out) return 0;
    kc_lock(c);
    size_t n = hsearch_results(c->jobs.search, out, capacity);
    kc_unlock(c);
    return n;
}

char *kestrune_client_search_status_text(kestrune_client *c, char *out, size_t size) {
    if (!out || size == 0) return NULL;
    out[0] = 0;
    if (!c) return out;
    kc_lock(c);
    const char *t = hsearch_status_text(c->jobs.search);
    size_t n = strlen(t);
    if (n >= size) n = size - 1;
    memcpy(out, t, n);
    out[n] = 0;
    kc_unlock(c);
    return out;
}
