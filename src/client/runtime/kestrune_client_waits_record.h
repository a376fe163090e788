/* The worker's waits: the condition variables and the event descriptor
 * that end them, what the current wait ends on, and the commit's gate.
 * Owned by kestrune_client_run.cpp (kc_wait_* and the pass).
 *
 * Lock rule: every field under the client's mutex. The worker writes them
 * as it begins and ends a wait; other threads read them in kc_unlock to
 * decide whether to signal it (poll_woken is set by the one that writes
 * the descriptor). worker_id is set once by the worker as it starts
 * (kestrune_client_thread.cpp) and read by any thread under the mutex. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <pthread.h>
#include <stdint.h>

struct cs_session;

struct kc_waits {
    /* The worker's timed waits (CLOCK_MONOTONIC) on the mutex; a push, a
     * wake, a change of the network flag and the stop signal it. */
    pthread_cond_t wait_cond;
    uint32_t wait_cond_ready;
    uint32_t waiter_sleeping;  /* the worker is inside a wait */
    uint64_t queue_seen;       /* queue_count when the worker began to wait */
    uint32_t no_network_seen;  /* no_network when the worker began to wait */
    uint32_t wait_on_commands; /* the current wait also ends on a new command */
    /* The signed-in pass's wait polls the connection's socket and this
     * event descriptor (when it could be made), so that it also ends when
     * the server's frames arrive; whoever ends the wait writes to it once. */
    int wake_fd;
    uint32_t wake_fd_ready;
    uint32_t waiter_polling; /* the worker is inside that poll */
    uint32_t poll_woken;     /* the descriptor was written for this poll */
    uint32_t wait_on_pokes;  /* the pass's idle wait is under way: a poke ends it */
    /* The socket had bytes (or its end) when the worker's last wait ended. */
    uint32_t socket_woke;
    /* The earliest engine-clock time (ms, 0 none) by which the timed work
     * of the last pass wants another pass: the idle wait ends then. */
    uint64_t next_due_ms;
    /* Where the worker's current idle wait would end by its timer (engine
     * monotonic ms), 0 while it runs passes or waits the short waits after
     * activity: what tests read to tell a wake-up from a timer's. */
    uint64_t idle_wait_until_ms;
    /* The worker let the mutex go for the durable writes of a commit
     * (ms_set_io_gate): other threads may read the store, and whoever would
     * change it waits on sync_cond until the flag is cleared. */
    uint32_t store_syncing;
    pthread_t worker_id; /* the worker's own id, set by it under the mutex */
    uint32_t worker_id_set;
    pthread_cond_t sync_cond;
    uint32_t sync_cond_ready;
};
