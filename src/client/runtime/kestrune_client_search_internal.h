/* The local search in steps, so that it runs beside the worker instead of
 * under its lock: each step reads the in-memory windows with the client's
 * lock held for a bounded time, and each conversation's archive is read
 * between steps without the lock (through a reader of its own, never the
 * store). A search_run is owned by one thread at a time; the store it
 * reads is read only with the lock its hooks take. search_local runs one
 * whole on the store's own thread; the client's search thread
 * (kestrune_client_search_job.cpp) and its benchmark drive one in steps. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "kestrune_client_jobs.h"

struct ms_store;
struct ms_archive_reader;

typedef struct search_run search_run;

/* How far a search has come. */
typedef struct search_progress {
    uint64_t examined;    /* messages matched so far */
    uint32_t convs_done;  /* conversations searched whole */
    uint32_t convs_total; /* conversations joined when it began */
    uint32_t hits;        /* hits kept so far */
} search_progress;

/* Results of a step. */
enum {
    SEARCH_RUN_DONE = 0,     /* every conversation was searched */
    SEARCH_RUN_LOCKED = 1,   /* the step's time ran out: another step */
    SEARCH_RUN_UNLOCKED = 2, /* a window is done: its archive is read without the lock */
};

/* A search of the query (its first SEARCH_QUERY_MAX bytes) in the scope
 * (SEARCH_SCOPE_* bits), keeping the capacity newest hits; NULL for a NULL
 * or empty query or without memory. */
search_run *search_run_new(const char *query, uint32_t scope, size_t capacity);
/* Wipes and frees it; NULL is ignored. */
void search_run_free(search_run *r);

/* One step with the store's owner lock held: lists the joined
 * conversations at the first step, then matches names and in-memory
 * messages until about budget_ns have passed (the clock is read every few
 * messages) or a window is done; after the last conversation, checks the
 * hits against what changed since they were found: those of conversations
 * the store no longer holds or the user left, of histories cleared since,
 * and of in-memory messages deleted or edited so that they no longer
 * match go (the others take their current snippet). SEARCH_RUN_DONE also
 * for NULL arguments. */
int search_run_step_locked(search_run *r, struct ms_store *store, uint64_t budget_ns);
/* After SEARCH_RUN_UNLOCKED, without the lock: matches the archive of the
 * conversation whose window is done (reader NULL: none) and moves on to
 * the next. abandoned (may be NULL) is polled between messages with user;
 * non-zero ends the read and marks the search abandoned. */
void search_run_archive(search_run *r, const struct ms_archive_reader *reader, int (*abandoned)(void *user),
                        void *user);
/* out zeroed, then filled (nothing for a NULL out). */
void search_run_progress(const search_run *r, search_progress *out);
/* The hits kept so far, newest first, at most capacity: their count (0 for
 * NULL). */
size_t search_run_hits(const search_run *r, search_hit *out, size_t capacity);
/* How the drive below held the lock: its holds, those over a
 * millisecond, and the longest on the clock and in the thread's own
 * processor time (ns; a hold longer on the clock than in processor time
 * was preempted). */
typedef struct search_holds {
    uint64_t count, over_1ms;
    uint64_t longest_ns, longest_cpu_ns;
} search_holds;
/* out zeroed, then filled (nothing for a NULL out). */
void search_run_holds(const search_run *r, search_holds *out);

/* What search_run_drive calls. lock, unlock and store_locked are required;
 * store_locked (the lock held) gives the store to read, the one of the
 * first call for the whole search (another one ends it, abandoned). The
 * others may be NULL: abandoned is polled with and without the lock (a
 * non-zero answer ends the search), progress_locked follows every step
 * with the lock still held, unlocked every letting go of it. */
typedef struct search_run_hooks {
    void (*lock)(void *user);
    void (*unlock)(void *user);
    struct ms_store *(*store_locked)(void *user);
    int (*abandoned)(void *user);
    void (*progress_locked)(void *user, const search_run *r);
    void (*unlocked)(void *user);
    /* How many threads wait for the lock now: after each step they have it
     * before the search takes it again (waited for at most
     * SEARCH_LET_IN_NS). */
    uint32_t (*waiters)(void *user);
    void *user;
} search_run_hooks;

/* Runs the whole search: steps of about budget_ns under the lock, the
 * archives between them without it. Returns with the
 * lock held: 1 when the search ended, 0 when it was abandoned, the store
 * went or memory ran out (its hits are then partial). 0 for a NULL
 * argument or a missing hook (nothing locked). */
int search_run_drive(search_run *r, const search_run_hooks *h, uint64_t budget_ns);

/* A whole search through search_run_drive with the hooks: the lock let go
 * at its end, at most capacity hits into out, newest first, and how it
 * held the lock into holds (may be NULL). 0 hits also when it did not end
 * (the store went, no memory), for an empty query, NULL arguments or a
 * missing hook (nothing locked then). */
size_t search_run_whole(const char *query, uint32_t scope, const search_run_hooks *h, uint64_t budget_ns,
                        search_hit *out, size_t capacity, search_holds *holds);

/* The hold of one step of the client's search: at most about this much
 * of the worker's time at once. */
#define SEARCH_STEP_BUDGET_NS 500000u
/* How long the search lets the threads that wait for the lock have it
 * between two steps, at most (a mutex is not fair: one let go and taken
 * again at once may keep a waiter out for many steps). */
#define SEARCH_LET_IN_NS 1000000u
