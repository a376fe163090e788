/* The client record, shared by the client's own files (start and stop, the
 * worker, the command queue) and their tests. It is made of records, each
 * in its own header with its owner and its lock rule; unless that says
 * otherwise, every field below the mutex is read and written only with the
 * mutex held. Functions named *_locked assert that the calling thread holds
 * it and never lock. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include "client_session_results.h"
#include "kestrune_client.h"
#include "kestrune_client_api_internal.h"
#include "kestrune_client_care.h"
#include "kestrune_client_config_record.h"
#include "kestrune_client_conn_record.h"
#include "kestrune_client_events_internal.h"
#include "kestrune_client_jobs_internal.h"
#include "kestrune_client_lists_record.h"
#include "kestrune_client_lock_record.h"
#include "kestrune_client_own_record.h"
#include "kestrune_client_pass_record.h"
#include "kestrune_client_queue_record.h"
#include "kestrune_client_signin_record.h"
#include "kestrune_client_steps_record.h"
#include "kestrune_client_typing_record.h"
#include "kestrune_client_waits_record.h"
#include "q_log.h"

/* The client: the worker thread, the mutex and the records it guards. Each
 * record is owned by one file, which its header names with its lock rule;
 * other files change it through the owner's functions (kc_*_locked). */
struct kestrune_client {
    /* The worker, started and joined by kestrune_client.cpp. */
    pthread_t thread;
    uint32_t started;

    /* The mutex guarding everything below unless a record says otherwise,
     * and the thread holding it (set after each lock, cleared before each
     * unlock; read atomically). */
    pthread_mutex_t mutex;
    unsigned long owner;

    kestrune_client_status status;

    kc_config config;             /* kestrune_client.cpp */
    kc_window window;             /* kestrune_client.cpp */
    kc_lock_stats locks;          /* kestrune_client.cpp; not under the mutex */
    kc_conn conn;                 /* kestrune_client_thread.cpp */
    kc_signin signin;             /* kestrune_client_thread.cpp */
    kc_own own;                   /* kestrune_client_devices.cpp */
    kc_queue queue;               /* kestrune_client_commands.cpp */
    kc_outbox outbox;             /* kestrune_client_outbox.cpp */
    kc_waits waits;               /* kestrune_client_run.cpp */
    kc_pass pass;                 /* kestrune_client_run.cpp */
    kc_slots slots;               /* kestrune_client_run.cpp */
    kc_rings rings;               /* kestrune_client_run.cpp */
    kc_revoke revoke;             /* kestrune_client_run.cpp */
    kc_lists lists;               /* kestrune_client_replies.cpp */
    kc_dm_steps dm;               /* kestrune_client_run_steps.cpp */
    kc_roster roster;             /* kestrune_client_run_steps.cpp */
    kc_presence presence;         /* kestrune_client_run_steps.cpp */
    kc_backup_prefs backup_prefs; /* kestrune_client_jobs_backup.cpp */
    kc_typing typing;             /* kestrune_client_typing.cpp */
    kc_care care;                 /* kestrune_client_care.cpp */

    /* State of the interface's calls (conversations, members, reads). */
    kc_api api;

    /* Transfers, backups, the recovery key, e-mail requests and searches. */
    kc_jobs jobs;
    /* The search of this device's messages beside the worker: its thread
     * and the search it runs (kestrune_client_search_job.cpp); NULL until
     * the first search. */
    struct kc_search_job *search_job;

    /* The answers as events, and the requests that wait for theirs. */
    kc_events events;
    /* The role-sync run of kestrune_client_sync_roles (one at a time). */
    kc_role_sync role_sync;
};

/* Lock and unlock the client's mutex; a lock error logs and aborts. */
void kc_lock(kestrune_client *c);
void kc_unlock(kestrune_client *c);
/* kc_lock for a caller that changes the store: also waits while the
 * worker writes a commit with the mutex let go (store_syncing). */
void kc_lock_store_write(kestrune_client *c);
/* The worker, between two steps of a pass: lets the threads blocked in
 * kc_lock in (for at most 2 ms), as a commit's write does: they may read,
 * and a change of the store waits (store_syncing). Nothing when none waits
 * or on another thread. Mutex held. */
void kc_yield_locked(kestrune_client *c);
/* The worker lets the mutex go while a session's slow work runs (its
 * password derivations, the connect's TLS setup, the pin's check:
 * kestrune_cs_params' slow_begin and slow_end), as during a commit's
 * write: readers run, a change of the store waits (store_syncing). The
 * texts and keys it reads (password, user name, device keys, a queued
 * command's texts) only the worker changes or frees. Sets the three fields
 * of p; other threads and a step without the mutex keep it as it is. */
void kc_params_let_go_slow(kestrune_client *c, kestrune_cs_params *p);
/* The same around the worker's own slow work (a key file's rewrite), with
 * nothing of the record half-changed: begin lets the mutex go (nothing when
 * this thread does not hold it or is not the worker), end takes it back. */
void kc_slow_begin(kestrune_client *c);
void kc_slow_end(kestrune_client *c);
/* kc_lock_store_write for a caller that must not wait for the worker's
 * commit (the window's frame): 1 with the mutex held, or 0 without it while
 * the worker writes a commit with the mutex let go. */
int kc_lock_store_write_try(kestrune_client *c);
/* kc_lock for a read of the window's that changes nothing the worker acts
 * on: its kc_unlock does not end the worker's idle wait. */
void kc_lock_read(kestrune_client *c);
/* kc_lock for the window's per-frame reads, which must never wait for a
 * pass: 1 with the mutex held; 0 without it when the worker kept it past
 * budget_ns (counted as a wait all the same). The worker lets a waiter in
 * between two frames it handles, so a miss is a hold it cannot cut. */
[[nodiscard]] int kc_lock_within(kestrune_client *c, uint64_t budget_ns);
/* The budget of those reads: well inside a frame, past a step's hold. */
#define KC_FRAME_LOCK_BUDGET_NS 400000u
/* The waits for the mutex of threads other than the worker since the last
 * call (the sum and the longest, ns), then counts afresh; for the
 * benchmarks of the window's frames. Neither pointer may be NULL. */
void kc_lock_waits_take(kestrune_client *c, uint64_t *total_ns, uint64_t *max_ns);
/* kc_lock_within's waits that ran out since the last call, then counts
 * afresh (the benchmarks: frames that drew what they read before). */
uint64_t kc_lock_misses_take(kestrune_client *c);
/* The calling thread's waits for any client's mutex are not counted by
 * kc_lock_waits_take (a thread of the client's own, not the window's). */
void kc_lock_waits_not_counted(void);
/* The search thread (kestrune_client_search_job.cpp): stops and joins it
 * and frees its record, before the store closes; the mutex must not be
 * held. Nothing without one or for NULL. */
void kc_search_job_free(kestrune_client *c);
/* 1 when the calling thread holds the mutex. */
int kc_held(const kestrune_client *c);
/* Logs and aborts unless the calling thread holds the mutex. */
#define kc_assert_locked(c) kc_check_held((c), __func__)
void kc_check_held(const kestrune_client *c, const char *func);

/* Sets the status code and its text (printf format, cut to 159 bytes). */
void kc_set_status_locked(kestrune_client *c, uint32_t code, const char *format, ...) Q_PRINTF_FMT(3, 4);
void kc_set_status(kestrune_client *c, uint32_t code, const char *format, ...) Q_PRINTF_FMT(3, 4);
/* Copies the status into the copy that kestrune_client_get_status reads,
 * when it changed (returns 1 then, else 0); mutex held. */
int kc_status_publish_locked(kestrune_client *c);
/* The emoji pack's version (sticker 0) or the sticker pack's, as
 * kestrune_client_emoji_pack_version gives it; mutex held. */
int kc_pack_version_locked(const kestrune_client *c, int sticker);
/* Takes up to capacity waiting notifications, oldest first, into out (NULL:
 * only wiped) and wipes them in the ring: how many; mutex held. */
size_t kc_notifications_take_locked(kestrune_client *c, kestrune_notification *out, size_t capacity);

/* The push's body, for callers that read state and queue in one critical
 * section: 0, or -1 (the command freed) without a store, with 256 waiting or
 * for NULL arguments. */
int kestrune_client_command_push_locked(kestrune_client *c, kestrune_client_cmd *cmd);
/* Frees every command still queued and empties the queue; at free, after
 * the worker ended (nothing else touches the record then). */
void kc_queue_free(kestrune_client *c);
/* Runs every queued command in order on the signed-in session, unlinking
 * and freeing each after its action. Worker thread only, mutex held. */
void kestrune_client_run_commands(kestrune_client *c, cs_session *s);
/* Splits a text at "\n" into at most 16 non-empty lines of at most 47 bytes
 * each (a longer line is cut); the count of lines. NULL text: 0. */
size_t kc_split_categories(const char *text, char out[KC_CATEGORY_MAX][KC_CATEGORY_BYTES + 1]);

/* The worker thread's body (the record is its argument). */
void *kestrune_client_thread(void *arg);

/* Tests only: called with each command just before its action runs, on the
 * worker thread with the mutex held (process-wide; NULL removes it). */
typedef void (*kc_dispatch_hook)(const kestrune_client_cmd *cmd, void *user);
void kc_set_dispatch_hook(kc_dispatch_hook hook, void *user);

/* ---- the run loop's hooks (kestrune_client_run.cpp) ---- */

/* Prepares the worker's wait (at start, before the thread); failure leaves
 * the waits as plain timed sleeps. Destroyed at free. */
void kc_wait_init(kestrune_client *c);
void kc_wait_destroy(kestrune_client *c);
/* Asks for a pass by when_ms (engine monotonic ms; 0 asks nothing): the
 * timed work of a pass calls it with its next deadline, mutex held. */
void kc_due_locked(kestrune_client *c, uint64_t when_ms);
/* Called by kc_unlock: wakes a waiting worker when a command was queued, the
 * wake or stop flag is set or the network flag changed. */
void kc_wake_waiter_locked(kestrune_client *c);
/* Waits up to ms (monotonic), mutex held: returns early on stop, wake
 * (consumed) or a change of the network flag. */
void kc_wait_locked(kestrune_client *c, uint32_t ms);
/* Calls the window's change callback, mutex held, when window_changed is
 * set (or a frame's read gave up on the mutex) and the window was not told
 * since its last frame read. */
void kc_window_tell_locked(kestrune_client *c);
/* The same; on_commands non-zero: a newly queued command ends it too. */
void kc_wait_for_locked(kestrune_client *c, uint32_t ms, int on_commands);
/* The signed-in pass's wait: up to ms, mutex held (let go while waiting);
 * ends early on what ends kc_wait_for_locked with on_commands set, and
 * when the socket fd (-1: none) has bytes to read or was closed. Without
 * the event descriptor it is kc_wait_for_locked. 1 when it watched the
 * socket and saw nothing there (no bytes, end or error), else 0. */
int kc_wait_io_locked(kestrune_client *c, uint32_t ms, int fd);
/* One step of a session that is not signed in yet, then the short pause
 * between steps: a new session (resolver, connect start) is stepped without
 * the mutex, any other under it. Mutex NOT held by the caller. */
void kc_session_step_and_pause(kestrune_client *c, cs_session *s);
/* Sleeps ms without the mutex held on entry: returns at once when stopped or
 * woken (the wake consumed); 0 ms does nothing. */
void kestrune_client_sleep(kestrune_client *c, uint32_t ms);
/* Waits while the no-network flag is set (status 3), until it clears or stop. */
void kestrune_client_wait_network(kestrune_client *c);
/* One back-off step with *delay: 1 go on, 0 give up (status 8 set). */
int kestrune_client_backoff(kestrune_client *c, uint32_t *delay);
/* One pre-sign-in e-mail session: 1 when answered, 0 otherwise (the worker
 * ends; status set on a fatal failure). */
int kestrune_client_oneshot(kestrune_client *c, int kind, const char *user, const char *code);
/* Adds this device to its account: 1 with device keys, 0 the worker ends. */
int kestrune_client_add_device(kestrune_client *c);
/* One connection: the session's final state (4 to 9; 9 when it cannot be
 * made); result receives the session's result code. */
uint32_t kestrune_client_run(kestrune_client *c, int register_flag, uint8_t *result);
/* The worst-case count of frames a command of this kind puts in the send
 * ring: 10 per content, 20 for the profile announce, 0 store-only, else 1. */
int kc_command_cost(uint32_t kind);

/* 1 when the session's send ring has room for the command's worst case, so
 * that it may run now; 0 leaves it and every later command queued. */
int kc_command_fits_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd);

/* ---- transfers, backups, recovery key, e-mail and search (kestrune_client_jobs.cpp) ---- */

/* Once after each sign-in: the escrow and backup reset, and an upload cut by
 * the lost connection marked to resume (others end failed). */
void kc_jobs_after_signin_locked(kestrune_client *c, cs_session *s);
/* Each pass, after the commands: the transfer job, escrow and recovery-key
 * results, typed-key restore, new-key requests, the backup state machine,
 * signed-in e-mail requests and the next page of a running history search. */
void kc_jobs_pass_locked(kestrune_client *c, cs_session *s);
/* The reply hook, as a history page ends (its end frame, or the session
 * gave up on it): the page of the search or of the older history. Nothing
 * when the session holds no ended page or nobody waits for one. */
void kc_jobs_history_locked(kestrune_client *c, cs_session *s);
/* 1 while a transfer job runs and is not done (the pass counts as busy). */
int kc_jobs_busy_locked(const kestrune_client *c);
/* At the end of a connection: pending page flags cleared, a running search
 * stopped as connection lost. */
void kc_jobs_connection_end_locked(kestrune_client *c);
/* KC_CMD_SEARCH_START: builds the plan of a running history search; 0 or -1. */
int kc_search_plan_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd);
/* At free: frees and wipes every buffer of the jobs. */
void kc_jobs_free(kestrune_client *c);

/* The avatar file of an instance, "<picture dir>/<32 hex digits>.png": 0, or
 * -1 (out emptied) without a picture directory or when it does not fit. */
int kc_instance_avatar_path_locked(const kestrune_client *c, const instance_id &instance, char *out, size_t size);

/* ---- pass steps (kestrune_client_run_steps.cpp); worker, mutex held ---- */

/* The conversation's members with their devices from the store (at most 64
 * into out, which holds 64); their count. */
size_t kc_members_from_store(struct ms_store *st, const conv_id &conv, kestrune_member_entry *out);
/* Direct-message fetch: at most every 2 s, asks for the prekeys of the first
 * peer device of a two-member conversation with pairs that has none. */
void kestrune_client_dm_fetch_pass(kestrune_client *c, cs_session *s, uint64_t now);
/* Notes that our profile went to conv this run: 1 when it had not (noted
 * now, unless the list of KC_PROFILE_SENT_MAX is full), 0 when it had.
 * Mutex held; neither argument may be NULL. */
int kc_profile_sent_note_locked(kestrune_client *c, const conv_id &conv);
/* A look-up answer read in the step (the reply handler, which must not
 * send): 1 when it answers the pending fetch and is kept for the pass, 0
 * when it is not the fetch's (it goes on to the other takers). */
int kc_dm_fetch_answer_locked(kestrune_client *c, const kestrune_user_record *rec);
/* The pass's look-up step: the kept answer of the fetch opens the pairs
 * (and the profile follows) and sets the retry time; nothing when none is
 * kept. */
void kc_dm_fetch_answer_pass_locked(kestrune_client *c, cs_session *s, uint64_t now);
/* 1 while a look-up of ours is out or an answer waits for the pass's
 * look-up step: a new look-up of the run loop's waits for it. */
int kc_lookups_open_locked(const kestrune_client *c, const cs_session *s);
/* Asks for the user's prekeys by id for the pairs of conv (device: the one
 * whose pair is wanted) as the pending fetch: 0, or -1 when not sent. */
int kc_dm_fetch_start_locked(kestrune_client *c, cs_session *s, const conv_id &conv, const user_id &user,
                             const uint8_t device[32], uint64_t now);
/* Direct-message sync: notices own devices our record lacks, and opens the
 * pairs with our other devices. */
void kestrune_client_dm_sync_pass(kestrune_client *c, cs_session *s, uint64_t now);
/* Shares every held conversation key with a new own device once the
 * account's device list names it (a few per pass). */
void kc_link_shares_locked(kestrune_client *c, cs_session *s);
/* Shares a current key again where the server took an older share of ours
 * after it, with the members the store lists (a failed send is logged, not
 * retried); then answers conversation-key requests of member devices the
 * conversation lists (signature checked), once per pair and connection. */
void kc_key_requests_locked(kestrune_client *c, cs_session *s);
/* A membership notice for conv: format with the names of first and (when
 * second is not NULL) second as every screen shows them; NULL when memory
 * is short. */
kestrune_client_cmd *kc_person_notice_locked(kestrune_client *c, const conv_id &conv, const char *format,
                                             const user_id &first, const user_id *second);
/* Each removal of ours the server's answer settled becomes a
 * KC_EVENT_REMOVAL, and the conversation's view changes (its pending
 * removal line goes); one that kestrune_client_remove_member asked for
 * queues, once it landed, the notice naming who removed whom (a full queue
 * costs the notice, not the removal). */
void kc_removals_locked(kestrune_client *c, cs_session *s);
/* A member list about conv as it is read, with count entries: the
 * conversation's join-request count, and the member scan's wait ends when
 * it waited for conv. */
void kc_member_list_counted_locked(kestrune_client *c, const conv_id &conv, size_t count);
/* The member scan, one request at a time. */
void kc_member_scan_locked(kestrune_client *c, cs_session *s, uint64_t now);
/* The instance list (asked for after sign-in and when it changed), its
 * missing pictures one request at a time. */
void kc_instances_locked(kestrune_client *c, cs_session *s, uint64_t now);
/* Per-connection tables cleared and the instance list asked for, after sign-in. */
void kc_steps_after_signin_locked(kestrune_client *c, cs_session *s);
/* What the steps settle when the connection ends (the peers shown online
 * become offline, last seen then). */
void kc_steps_connection_end_locked(kestrune_client *c);
/* The session's presence into the client's copy: its users' online flags
 * replace ours, their last-seen values only raise ours; users it does not
 * list keep what an earlier connection left. */
void kc_presence_collect_locked(kestrune_client *c, cs_session *s);
/* Once per client: removes the store copies set aside at a reset or recreate. */
void kc_remove_store_backups_locked(kestrune_client *c);

/* A look-up answer read in the step (kestrune_client_devices.cpp; called
 * by the reply handler, so it sends nothing): an answer about our own
 * account becomes the own record and its device list (and whether the
 * account has more than one device), rec with it: its devices' names
 * opened, each marked new while it was announced and not seen; a device
 * it lists for the first time is marked and announced to the window
 * (KC_EVENT_NEW_DEVICE), once its name is known: a device listed without
 * one (it names itself just after it signed in) is held back and announced
 * by the record that brings the name, or by the first after a bound with
 * no name; this device without a name shows its host name, which the pass
 * sends. 1 when it answered the run loop's own look-up (no other taker
 * gets it), 0 when it goes on to the other takers (about another user, or
 * about us but asked by someone else). */
int kc_own_answer_locked(kestrune_client *c, cs_session *s, kestrune_user_record *rec);
/* The pass's own-record step: once per connection this device's host name
 * goes to the server when an answer held no name for it. */
void kc_own_answer_pass_locked(kestrune_client *c, cs_session *s);
/* While a new device is held back for its name: the own account looked up
 * again, at growing intervals, until the bound has passed. Nothing while
 * a look-up of it waits. */
void kc_held_devices_step_locked(kestrune_client *c, cs_session *s, uint64_t now);
/* Asks again for our own record (own look-up pending): 0, or -1 when the
 * request did not go out. */
int kc_lookup_self_locked(kestrune_client *c, cs_session *s);
/* The commands of the own devices: this device's name to the server (0, or
 * -1 when it did not go out), and the devices seen on the devices screen
 * (0, or -1 without a store). */
int kc_set_device_name_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd);
/* This device's host name to the server now (nothing when the platform
 * has none or the send fails). */
void kc_name_new_device_locked(kestrune_client *c, cs_session *s);
int kc_own_devices_seen_locked(kestrune_client *c, const kestrune_client_cmd *cmd);

/* f() under the mutex; fail for a NULL client. */
template <typename R, typename F>
R kc_read(kestrune_client *c, R fail, F f) {
    if (!c) return fail;
    kc_lock(c);
    R r = f();
    kc_unlock(c);
    return r;
}
