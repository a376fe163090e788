/* How the client's mutex is held and who is told of a change: the window's
 * wake, the status copy and the waits counted for the benchmarks. Owned by
 * kestrune_client.cpp (kc_lock, kc_unlock and their kin).
 *
 * Lock rule: kc_window's fields are written under the client's mutex by
 * whoever holds it (window_changed by the worker's pass and the event
 * queue, the callbacks by their setter in kestrune_client_api_reads.cpp,
 * poked cleared by the pass), except window_missed, which
 * a frame's read sets without it when it gave up on the mutex (read and
 * cleared by the holder's unlock). kc_lock_stats is not guarded by the
 * mutex: the status copy has a small lock of its own, and the counters are
 * atomics. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <pthread.h>
#include <stdint.h>

#include "kestrune_client.h"

struct kc_window {
    /* The window's wake: called (without the mutex) after an unlock that
     * may have changed what the window reads, once until the window's next
     * frame read (kc_lock_within, kc_lock_read) clears change_told. Not for
     * the window's own thread (change_thread), whose changes it knows. */
    void (*change_cb)(void *user);
    void *change_user;
    pthread_t change_thread;
    uint32_t change_told;
    /* Set under the mutex where a change the window reads was made without
     * another sign of it (the worker's pass that received, sent or stored):
     * the next unlock calls change_cb. */
    uint32_t window_changed;
    /* What the window reads, as the last unlock that could tell it saw it
     * (the store's change counters and the jobs' generations, summed): a
     * thread's hold that changed none of it tells nothing. */
    uint32_t told_conv_changes, told_msg_changes, told_jobs_generations;
    /* A frame's read gave up on the mutex (kc_lock_within ran out; set
     * without the mutex): the holder's unlock tells the window, whose frame
     * drew what it read before. */
    uint32_t window_missed;
    /* Another thread changed something under the mutex since the pass
     * began (kc_unlock sets it, a frame's kc_lock_within read does not):
     * the idle wait that follows ends at once, so that a request or flag
     * set without a command is taken up by the next pass, not by a timer. */
    uint32_t poked;
    uint32_t reading; /* the holder took the mutex with kc_lock_within */
};

struct kc_lock_stats {
    /* A copy of the status under a small lock of its own, published whenever
     * the mutex is released or the worker begins a wait, so that a status read
     * never waits for a whole pass. */
    pthread_mutex_t status_lock;
    uint32_t status_lock_ready;
    kestrune_client_status status_copy;

    /* How long threads other than the worker waited for the mutex (ns):
     * the sum and the longest single wait since kc_lock_waits_take. Counted
     * only when the mutex was taken (a trylock failed); atomics. */
    uint64_t lock_wait_total_ns;
    uint64_t lock_wait_max_ns;
    /* kc_lock_within's waits that ran out since kc_lock_waits_take (atomic). */
    uint64_t lock_misses;
    /* Threads blocked in kc_lock right now (atomic): the worker lets them in
     * between the steps of a pass (kc_yield_locked). */
    uint32_t lock_waiters;
};
