/* The search of this device's messages beside the worker: one thread per
 * client, made by the first search, runs the searches the interface starts
 * one at a time (a newer one ends the one running). It reads the store in
 * steps under the client's mutex and the archives without it
 * (kestrune_client_search_internal.h), and hands its progress and hits to
 * the event queue, waking the interface through the notify callback after
 * each new event. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "crypto_core.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_search_internal.h"

struct kc_search_job {
    pthread_t thread;
    pthread_cond_t cond; /* waited on with the client's mutex */
    /* Read without the mutex by the search's abandon check, so written and
     * read atomically: the search wanted now (0: none) and the client's
     * end. */
    uint64_t wanted;
    uint32_t stop;
    /* The wanted search's query and scope (mutex). */
    char query[SEARCH_QUERY_MAX + 1];
    uint32_t scope;
    /* The search the thread runs (0: none) and the last it finished (mutex). */
    uint64_t running;
    uint64_t finished;
    /* Within one search, on the thread: the notify callback to call once
     * the mutex is let go, when a new event was queued. */
    void (*notify)(void *user);
    void *notify_user;
};

namespace {

struct drive_ctx {
    kestrune_client *c;
    kc_search_job *job;
    uint64_t request;
};

uint64_t wanted_of(const kc_search_job *j) { return __atomic_load_n(&j->wanted, __ATOMIC_ACQUIRE); }

uint32_t client_waiters(kestrune_client *c) { return __atomic_load_n(&c->locks.lock_waiters, __ATOMIC_RELAXED); }

void drive_lock(void *user) { kc_lock(((drive_ctx *)user)->c); }
uint32_t drive_waiters(void *user) { return client_waiters(((drive_ctx *)user)->c); }
void drive_unlock(void *user) { kc_unlock(((drive_ctx *)user)->c); }
ms_store *drive_store(void *user) { return ((drive_ctx *)user)->c->config.store; }

int drive_abandoned(void *user) {
    const drive_ctx *d = (const drive_ctx *)user;
    return __atomic_load_n(&d->job->stop, __ATOMIC_ACQUIRE) || wanted_of(d->job) != d->request;
}

/* The search's event payload: its progress and hits so far. */
kc_event_local_search *payload_of(const search_run *r, int running) {
    kc_event_local_search *p = (kc_event_local_search *)calloc(1, sizeof(kc_event_local_search));
    if (!p) return NULL;
    search_progress pr;
    search_run_progress(r, &pr);
    p->examined = pr.examined;
    p->convs_done = pr.convs_done;
    p->convs_total = pr.convs_total;
    p->running = running ? 1 : 0;
    p->hit_count = (uint32_t)search_run_hits(r, p->hits, SEARCH_LOCAL_HITS_MAX);
    return p;
}

/* After each step: the search's one waiting progress event brought up to
 * date; a new one wakes the interface (one still waiting was not read yet:
 * its wake-up is on its way). */
void drive_progress(void *user, const search_run *r) {
    drive_ctx *d = (drive_ctx *)user;
    kc_event_local_search *p = payload_of(r, 1);
    if (!p) return;
    if (kc_event_request_progress_locked(d->c, d->request, KC_EVENT_LOCAL_SEARCH_PROGRESS, p, 1)) {
        d->job->notify = d->c->rings.notify_cb;
        d->job->notify_user = d->c->rings.notify_user;
    }
}

void drive_unlocked(void *user) {
    drive_ctx *d = (drive_ctx *)user;
    void (*cb)(void *) = d->job->notify;
    d->job->notify = NULL;
    if (cb) cb(d->job->notify_user);
}

/* Runs one search from the mutex held to the mutex held; its end queued. */
void run_one_locked(kestrune_client *c, kc_search_job *j, uint64_t request) {
    j->running = request;
    j->notify = NULL;
    search_run *r = search_run_new(j->query, j->scope, SEARCH_LOCAL_HITS_MAX);
    int result = KC_LOCAL_SEARCH_FAILED;
    if (r) {
        drive_ctx d{c, j, request};
        search_run_hooks h;
        memset(&h, 0, sizeof h);
        h.lock = drive_lock;
        h.unlock = drive_unlock;
        h.store_locked = drive_store;
        h.abandoned = drive_abandoned;
        h.progress_locked = drive_progress;
        h.unlocked = drive_unlocked;
        h.waiters = drive_waiters;
        h.user = &d;
        kc_unlock(c);
        const int ended = search_run_drive(r, &h, SEARCH_STEP_BUDGET_NS); /* returns with the mutex */
        if (ended)
            result = 0;
        else if (drive_abandoned(&d))
            result = KC_LOCAL_SEARCH_STOPPED;
    }
    kc_event_request_end_locked(c, request, KC_EVENT_LOCAL_SEARCH_END, result, r ? payload_of(r, 0) : NULL, 1);
    search_run_free(r);
    j->running = 0;
    j->finished = request;
    /* The end wakes the interface as every event of the search does. */
    void (*cb)(void *) = c->rings.notify_cb;
    void *user = c->rings.notify_user;
    kc_unlock(c);
    if (cb) cb(user);
    kc_lock(c);
}

void *search_thread(void *arg) {
    kestrune_client *c = (kestrune_client *)arg;
    kc_lock_waits_not_counted(); /* its waits are not the window's */
    kc_lock(c);
    kc_search_job *j = c->search_job;
    for (;;) {
        if (__atomic_load_n(&j->stop, __ATOMIC_ACQUIRE)) break;
        const uint64_t wanted = wanted_of(j);
        if (wanted == 0 || wanted == j->finished) {
            __atomic_store_n(&c->owner, 0ul, __ATOMIC_RELAXED);
            (void)pthread_cond_wait(&j->cond, &c->mutex);
            __atomic_store_n(&c->owner, (unsigned long)pthread_self(), __ATOMIC_RELAXED);
            continue;
        }
        run_one_locked(c, j, wanted);
    }
    kc_unlock(c);
    return NULL;
}

/* The search that was wanted but not yet taken up by the thread ends now
 * (a running one ends on the thread once it sees it is no longer wanted). */
void end_not_started_locked(kestrune_client *c, kc_search_job *j) {
    const uint64_t wanted = wanted_of(j);
    if (wanted == 0 || wanted == j->running || wanted == j->finished) return;
    kc_event_request_end_locked(c, wanted, KC_EVENT_LOCAL_SEARCH_END, KC_LOCAL_SEARCH_STOPPED, NULL, 0);
    j->finished = wanted;
}

/* The job and its thread, made at the first search (mutex held); NULL when
 * either could not be made. */
kc_search_job *job_locked(kestrune_client *c) {
    if (c->search_job) return c->search_job;
    kc_search_job *j = (kc_search_job *)calloc(1, sizeof(kc_search_job));
    if (!j) return NULL;
    if (pthread_cond_init(&j->cond, NULL) != 0) {
        free(j);
        return NULL;
    }
    c->search_job = j;
    if (pthread_create(&j->thread, NULL, search_thread, c) != 0) {
        c->search_job = NULL;
        pthread_cond_destroy(&j->cond);
        free(j);
        return NULL;
    }
    return j;
}

}  // namespace

int kestrune_client_local_search_start(kestrune_client *c, const char *query, uint32_t scope) {
    if (!c || !query || !query[0]) return -1;
    kc_lock(c);
    kc_search_job *j = c->config.store ? job_locked(c) : NULL;
    if (!j) {
        kc_request_refused(c);
        kc_unlock(c);
        return -1;
    }
    end_not_started_locked(c, j);
    const uint64_t request = kc_request_new_locked(c, KC_EVENT_LOCAL_SEARCH_END, NULL, KC_REQUEST_JOB);
    const size_t n = strnlen(query, SEARCH_QUERY_MAX);
    memcpy(j->query, query, n);
    j->query[n] = 0;
    j->scope = scope;
    __atomic_store_n(&j->wanted, request, __ATOMIC_RELEASE);
    pthread_cond_signal(&j->cond);
    kc_unlock(c);
    return 0;
}

void kestrune_client_local_search_stop(kestrune_client *c) {
    if (!c) return;
    kc_lock(c);
    kc_search_job *j = c->search_job;
    if (j) {
        end_not_started_locked(c, j);
        __atomic_store_n(&j->wanted, 0, __ATOMIC_RELEASE);
    }
    kc_unlock(c);
}

void kc_search_job_free(kestrune_client *c) {
    if (!c) return;
    kc_lock(c);
    kc_search_job *j = c->search_job;
    if (j) {
        __atomic_store_n(&j->stop, 1, __ATOMIC_RELEASE);
        pthread_cond_signal(&j->cond);
    }
    kc_unlock(c);
    if (!j) return;
    pthread_join(j->thread, NULL);
    c->search_job = NULL;
    pthread_cond_destroy(&j->cond);
    crypto_wipe(j, sizeof(*j)); /* the query */
    free(j);
}

/* The whole search on the caller's thread, with the same steps. */
namespace {

void sync_lock(void *user) { kc_lock((kestrune_client *)user); }
void sync_unlock(void *user) { kc_unlock((kestrune_client *)user); }
ms_store *sync_store(void *user) { return ((kestrune_client *)user)->config.store; }
uint32_t sync_waiters(void *user) { return client_waiters((kestrune_client *)user); }

}  // namespace

size_t kestrune_client_search_local(kestrune_client *c, const char *query, uint32_t scope, search_hit *out,
                                    size_t capacity) {
    if (!c) return 0;
    search_run_hooks h;
    memset(&h, 0, sizeof h);
    h.lock = sync_lock;
    h.unlock = sync_unlock;
    h.store_locked = sync_store;
    h.waiters = sync_waiters;
    h.user = c;
    return search_run_whole(query, scope, &h, SEARCH_STEP_BUDGET_NS, out, capacity, NULL);
}
