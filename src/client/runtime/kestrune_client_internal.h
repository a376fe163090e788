/* The client record, shared by the client's own files (start and stop, the
 * worker, the command queue) and their tests. Every field below the mutex is
 * read and written only with the mutex held; functions named *_locked assert
 * that the calling thread holds it and never lock. */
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
#include "kestrune_client_events_internal.h"
#include "kestrune_client_jobs_internal.h"
#include "q_log.h"

struct device_keys;
struct ms_store;
struct emoji_pack;

/* Secrets of fixed size, in one block of the locked arena. */
struct kc_secrets {
    uint8_t recovery_key[32];       /* from the configuration */
    uint8_t typed_recovery_key[32]; /* typed by the user for a restore */
    uint8_t new_recovery_key[32];   /* made for a key change */
    uint8_t reset_code[10];
    kestrune_cs_email_result email_result; /* the pre-sign-in e-mail answer */
    uint8_t auth_key[32];                  /* derived from the password once per client */
    uint8_t auth_key_ready;
};

#define KC_JOIN_TABLE 64

#define KC_PRESENCE_MAX 128
#define KC_CHANNELS_MAX 128
#define KC_ACCOUNTS_MAX 64
#define KC_PROFILE_SENT_MAX 128
#define KC_KEY_REQUESTS_MAX 64
#define KC_DM_NOTICED_MAX 16
/* The most new own devices held back from their announcement at once. */
#define KC_HELD_DEVICES_MAX CS_USER_DEVICES
#define KC_LINK_DONE_MAX 5
#define KC_KEY_SERVED_MAX 64
#define KC_REMOVAL_NOTICES_MAX 16
#define KC_MEMBER_LIST_MAX 64
#define KC_INSTAVATAR_QUEUE 32

/* A new own device the record listed before its name: the announcement
 * waits for the name until bound_ms (monotonic), looking the account up
 * again at next_ms. */
struct kc_held_device {
    uint8_t id[16];
    uint64_t bound_ms, next_ms, delay_ms;
};

struct kc_join_count {
    uint8_t conv[16];
    uint16_t count;
    uint8_t used;
};

/* Where signing this device in to an existing account stands: nothing yet,
 * the device's own keys were opened, or this device is being added with
 * keys made from the account key. */
enum kc_add_device_state : uint32_t {
    KC_ADD_DEVICE_NONE = 0,
    KC_ADD_DEVICE_EXISTING_KEYS = 1,
    KC_ADD_DEVICE_ADDING = 2,
};

/* The interface's answer at the previous-password prompt. */
enum kc_previous_choice : uint32_t {
    KC_PREVIOUS_NONE = 0,
    KC_PREVIOUS_PASSWORD_GIVEN = 1,
    KC_PREVIOUS_LINK_AGAIN = 2,
};

struct kestrune_client {
    /* Thread. */
    pthread_t thread;
    uint32_t started;

    /* One-shot flags of the signed-in session (worker only, under the mutex). */
    uint32_t prekeys_uploaded;
    uint32_t names_reannounced;
    uint32_t store_backups_removed;
    uint32_t reannounce_tries;
    uint32_t key_bundle_requested;
    uint64_t next_key_bundle_ms;
    uint32_t user_search_done;

    /* The mutex guarding everything below, and the thread holding it (set
     * after each lock, cleared before each unlock; read atomically). */
    pthread_mutex_t mutex;
    unsigned long owner;

    kestrune_client_status status;

    /* Worker control. */
    uint32_t stop;
    uint32_t wake;
    uint32_t no_network;
    int32_t attempt_limit;
    uint32_t server_reached;
    uint32_t failed_attempts;
    uint64_t connected_since_ms; /* monotonic */

    /* Own account. */
    uint8_t own_device_count;
    uint32_t own_lookup_pending;
    kestrune_user_record own_record;
    uint32_t own_record_ready;
    uint64_t own_record_time;
    uint8_t own_devices[CS_USER_DEVICES][64];
    /* This connection looked at the name the own record holds for this
     * device (and gave the host name when there was none). */
    uint32_t device_name_checked;
    /* Keys made for this run were just saved: the device names itself at
     * its first sign-in. */
    uint32_t device_unnamed;
    /* New own devices not announced yet: their names have not come. Kept
     * across connections. */
    struct kc_held_device held_devices[KC_HELD_DEVICES_MAX];
    uint32_t held_device_count;

    /* The pair area handed to every session of this client. */
    kestrune_pair_area pairs;
    /* Our key frames on their way, handed to every session of this client:
     * an answer that comes after a reconnect is still known for ours. */
    kestrune_key_shares key_shares;
    uint32_t pair_timeout_ms;

    /* Direct-message fetch state; the revoked device. */
    uint32_t dm_fetch_pending;
    uint8_t dm_fetch_conv[16];
    uint8_t dm_fetch_user[16];
    uint32_t dm_fetch_retries;
    uint64_t dm_fetch_retry_ms;
    uint64_t dm_fetch_next_ms;
    uint8_t revoked_device_key[32];
    uint32_t rekey_pending;

    /* Configuration copies (the password in the locked arena). */
    char *host;
    char *port;
    char *user;
    char *password;
    char *key_file;
    char *pin_file;
    char *store_path;
    char *blob_dir;
    uint64_t blob_cache_limit;
    char *emoji_pack_path;
    char *sticker_pack_path;
    char *instavatar_dir;
    uint32_t share_presence;
    uint32_t option_on;

    /* Sign-in mode state. */
    int32_t create_account;
    uint32_t new_device_keys;
    kc_add_device_state add_device_state;
    uint32_t add_device_needed;
    uint32_t password_change_ready;
    uint8_t password_change_result;
    char *pending_new_password; /* locked arena */
    char *changed_password;     /* locked arena */
    uint32_t password_did_not_open;
    kc_previous_choice previous_choice;
    char *previous_password; /* locked arena */
    uint32_t rewrite_key_file;
    uint32_t recovery_key_given;
    uint32_t reset_code_given;
    int32_t email_action;
    char *email_code; /* locked arena */

    /* E-mail requests. */
    uint32_t email_result_ready;   /* the answer is secrets->email_result */
    uint64_t email_errand_request; /* the e-mail errand's request (email_action) */
    uint32_t email_request_kind;
    char *email_request_text[2]; /* locked arena */
    uint32_t email_request_ready;
    uint8_t email_request_result;

    /* Reset and recovery (the keys and the code in secrets). */
    kc_secrets *secrets;
    uint32_t recovery_reset_done;
    uint32_t revoke_old_device;
    uint8_t old_device_keys[2][32];
    uint32_t key_save_failed;

    uint32_t reconnect_base_ms;
    uint32_t reconnect_max_ms;
    uint32_t approval_retry_ms;

    struct device_keys *keys; /* locked arena */
    uint32_t keys_loaded;

    struct emoji_pack *emoji_pack;
    struct emoji_pack *sticker_pack;
    struct ms_store *store;

    /* The command queue. */
    kestrune_client_cmd *queue_head;
    kestrune_client_cmd *queue_tail;
    uint64_t queue_count;
    /* The texts sealed in the pass's batch, settled in the store's log of
     * accepted texts once it is committed (kestrune_client_outbox.h). */
    struct {
        uint8_t conv[16];
        uint64_t id;
    } texts_sealed[KC_QUEUE_MAX];
    uint32_t texts_sealed_count;
    /* The signed-in connection sends again what an earlier one left "not
     * confirmed" (kestrune_client_resending); set by every pass. */
    int resending;

    /* Result slots. */
    kestrune_user_record lookup_result;
    uint32_t lookup_ready;
    uint64_t lookup_time;
    uint32_t start_chat; /* the pending look-up asked to start a chat */
    /* The held answer opened device pairs once: its one-time prekeys are
     * spent, and the next pairs with that user need a fresh answer. */
    uint32_t lookup_spent;
    uint32_t delete_ready;
    uint8_t delete_result;
    uint32_t device_ready;
    uint8_t device_result;
    char last_error[KC_STATUS_TEXT_SIZE];
    uint32_t history_page_counter;
    uint32_t history_page_pending;
    kc_join_count join_requests[KC_JOIN_TABLE];

    /* Backup settings beside the key file. */
    char *backup_settings_path;
    uint8_t backup_include_dms;
    uint64_t backup_last_ms;
    uint8_t recovery_key_unwritten;

    /* Rings for the interface. */
    kestrune_receipt receipts[KC_RECEIPT_RING];
    uint32_t receipts_head, receipts_count;
    kestrune_notification notifications[KC_NOTIFY_RING];
    uint32_t notifications_head, notifications_count;
    void (*notify_cb)(void *user);
    void *notify_user;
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
    /* The store's change counters as the worker's last pass left them. */
    uint32_t pass_conv_changes, pass_msg_changes;
    /* What the window reads, as the last unlock that could tell it saw it
     * (the store's change counters and the jobs' generations, summed): a
     * thread's hold that changed none of it tells nothing. */
    uint32_t told_conv_changes, told_msg_changes, told_jobs_generations;
    /* The socket had bytes (or its end) when the worker's last wait ended. */
    uint32_t socket_woke;
    /* A frame's read gave up on the mutex (kc_lock_within ran out; set
     * without the mutex): the holder's unlock tells the window, whose frame
     * drew what it read before. */
    uint32_t window_missed;

    /* The server key that waits for the user's decision. */
    uint8_t pending_server_key[32];
    uint32_t server_key_pending;
    uint32_t server_key_accepted;

    /* ---- The worker's waits and the run loop's slots ---- */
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
    /* Another thread changed something under the mutex since the pass
     * began (kc_unlock sets it, a frame's kc_lock_within read does not):
     * the idle wait that follows ends at once, so that a request or flag
     * set without a command is taken up by the next pass, not by a timer. */
    uint32_t poked;
    uint32_t wait_on_pokes; /* the pass's idle wait is under way: a poke ends it */
    uint32_t reading;       /* the holder took the mutex with kc_lock_within */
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
    /* The worker's session while a pass has the gate open (NULL else): what
     * a stored message ended of its sender's typing is collected from it
     * before the mutex is let go. */
    struct cs_session *gate_session;
    pthread_t worker_id; /* the worker's own id, set by it under the mutex */
    uint32_t worker_id_set;
    pthread_cond_t sync_cond;
    uint32_t sync_cond_ready;
    /* Requests put to the connection whose answer has not come yet: settled
     * as not sent (4) when the connection ends first. */
    uint32_t delete_waiting;
    uint32_t device_waiting;
    /* An unanswered password change: the server may hold the new one, so the
     * next sign-in refused as a wrong password retries once with it. */
    uint32_t password_change_unanswered;
    uint32_t trying_new_password;  /* this attempt signs in with it */
    uint32_t adding_after_refusal; /* re-adding this device after a refused sign-in */
    uint8_t last_result;           /* the result byte of the last connection */
    /* Revoke fan-out: conversations still to rekey without the revoked
     * device (rekey_pending stays set until the last one went out). */
    uint8_t (*rekey_list)[16];
    uint32_t rekey_count, rekey_next, rekey_listed;
    /* the server confirmed the revoke (or the connection ended before its
     * answer): the rekey may run */
    uint32_t rekey_confirmed;
    uint8_t revoked_device_keys[64]; /* X25519 and Ed25519 of the revoked device */
    /* Newest typing notice (conversation, monotonic ms). */
    uint8_t typing_conv[16];
    uint64_t typing_time;
    uint32_t typing_ready;
    /* Presence: users with their online flag and last-seen value. */
    uint32_t presence_count;
    uint8_t presence_ids[KC_PRESENCE_MAX][16];
    uint8_t presence_online[KC_PRESENCE_MAX];
    uint64_t presence_seen[KC_PRESENCE_MAX];
    /* The channel list of the last request. */
    kestrune_channel_entry channels[KC_CHANNELS_MAX];
    uint32_t channel_count, channels_ready;
    /* The account list of the last request, with its kind byte. */
    kestrune_account_entry accounts[KC_ACCOUNTS_MAX];
    uint32_t account_count, accounts_ready;
    uint8_t accounts_kind;
    /* Vanish-timer and conversation option-mask results. */
    uint32_t vanish_ready, vanish_conv_present;
    uint8_t vanish_conv[16];
    uint32_t vanish_value;
    uint32_t conv_flags_ready;
    uint8_t conv_flags_conv[16];
    uint32_t conv_flags_mask;
    /* The session's change counters, copied every pass. */
    uint32_t roles_changes, members_changes, read_changes, conv_changes;
    /* Conversations that were sent our profile after theirs (whole client). */
    uint8_t profile_sent[KC_PROFILE_SENT_MAX][16];
    uint32_t profile_sent_count;
    /* Conversations whose missing key was asked for this connection, and
     * when the next round of asking is due (monotonic ms). */
    uint8_t key_requested[KC_KEY_REQUESTS_MAX][16];
    uint32_t key_requested_count;
    uint64_t next_key_request_ms;
    /* Re-announce of titles and group avatars: the next conversation index. */
    uint32_t reannounce_next;
    /* Monotonic ms of the last periodic expiry; the last refresh time seen. */
    uint64_t next_expiry_ms;
    uint64_t last_refresh_time;

    /* ---- Pass steps: direct-message upkeep, key shares, member lists ---- */
    /* The device whose missing pair the pending direct-message fetch asked for. */
    uint8_t dm_fetch_device[32];
    /* The sync pass: its next run, the retry of an unknown own device's
     * look-up, the devices already noticed with the time each may be noticed
     * again, and the next self-sync (monotonic ms). */
    uint64_t dm_sync_next_ms;
    uint64_t dm_unknown_retry_ms;
    uint8_t dm_noticed[KC_DM_NOTICED_MAX][32];
    uint64_t dm_noticed_next_ms[KC_DM_NOTICED_MAX];
    uint32_t dm_noticed_count;
    uint64_t self_sync_next_ms;
    /* Key shares to a newly linked own device (a work list across passes and
     * reconnects): its keys (X25519, Ed25519), 0 idle / 1 waiting for an own
     * record that lists it / 2 sharing, the own record's time when the wait
     * began, the next conversation index; and the devices already served. */
    uint8_t link_device[64];
    uint32_t link_state;
    uint64_t link_record_time;
    uint32_t link_next;
    uint8_t link_done[KC_LINK_DONE_MAX][32];
    uint32_t link_done_count;
    /* Conversation-key requests answered this connection: conversation id
     * and device key of each pair. */
    uint8_t key_served[KC_KEY_SERVED_MAX][48];
    uint32_t key_served_count;
    /* Removals the user asked for (kestrune_client_remove_member) whose
     * notice waits for the server's answer: conversation id, then user id;
     * oldest first, the oldest dropped when full. */
    uint8_t removal_notices[KC_REMOVAL_NOTICES_MAX][32];
    uint32_t removal_notice_count;
    /* The member scan: started in this connection, the change counter and
     * time (monotonic ms) at its last start, the next conversation index, and
     * the request it waits for with its deadline. */
    uint32_t scan_started, scan_running, scan_next, scan_waiting;
    uint32_t scan_changes_seen;
    uint64_t scan_started_ms, scan_wait_until_ms;
    uint8_t scan_conv[16];
    /* Instances: the list asked for in this connection, the next list may be
     * copied, the directory change counter last seen; the pictures still to
     * fetch, the one being fetched with the picture
     * generation and deadline of its wait. */
    uint32_t directory_requested, directory_copy_allowed, directory_changes_seen;
    uint8_t instavatar_queue[KC_INSTAVATAR_QUEUE][16];
    uint32_t instavatar_count;
    uint32_t instavatar_pending;
    uint8_t instavatar_current[16];
    uint32_t instavatar_generation_seen;
    uint64_t instavatar_deadline_ms;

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

    /* A copy of the status under a small lock of its own, published whenever
     * the mutex is released or the worker begins a wait, so that a status read
     * never waits for a whole pass. Not guarded by the client mutex. */
    pthread_mutex_t status_lock;
    uint32_t status_lock_ready;
    kestrune_client_status status_copy;

    /* How long threads other than the worker waited for the mutex (ns):
     * the sum and the longest single wait since kc_lock_waits_take. Counted
     * only when the mutex was taken (a trylock failed); atomics, not
     * guarded by the mutex. */
    uint64_t lock_wait_total_ns;
    uint64_t lock_wait_max_ns;
    /* kc_lock_within's waits that ran out since kc_lock_waits_take (atomic). */
    uint64_t lock_misses;
    /* Threads blocked in kc_lock right now (atomic): the worker lets them in
     * between the steps of a pass (kc_yield_locked). */
    uint32_t lock_waiters;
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
/* Each pass: a finished history page (search or older history). */
void kc_jobs_history_locked(kestrune_client *c, cs_session *s);
/* 1 while a transfer job runs and is not done (the pass counts as busy). */
int kc_jobs_busy_locked(const kestrune_client *c);
/* At the end of a connection: pending page flags cleared, a running search
 * stopped as connection lost. */
void kc_jobs_connection_end_locked(kestrune_client *c);
/* Kind 50: builds the plan of a running history search; 0 or -1. */
int kc_search_plan_locked(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd);
/* At free: frees and wipes every buffer of the jobs. */
void kc_jobs_free(kestrune_client *c);

/* The avatar file of an instance, "<picture dir>/<32 hex digits>.png": 0, or
 * -1 (out emptied) without a picture directory or when it does not fit. */
int kc_instance_avatar_path_locked(const kestrune_client *c, const uint8_t instance[16], char *out, size_t size);

/* ---- pass steps (kestrune_client_run_steps.cpp); worker, mutex held ---- */

/* The conversation's members with their devices from the store (at most 64
 * into out, which holds 64); their count. */
size_t kc_members_from_store(struct ms_store *st, const uint8_t conv[16], kestrune_member_entry *out);
/* Direct-message fetch: at most every 2 s, asks for the prekeys of the first
 * peer device of a two-member conversation with pairs that has none. */
void kestrune_client_dm_fetch_pass(kestrune_client *c, cs_session *s, uint64_t now);
/* Notes that our profile went to conv this run: 1 when it had not (noted
 * now, unless the list of KC_PROFILE_SENT_MAX is full), 0 when it had.
 * Mutex held; neither argument may be NULL. */
int kc_profile_sent_note_locked(kestrune_client *c, const uint8_t conv[16]);
/* A prekey reply: 1 when it answered the pending fetch (pairs opened, the
 * retry time set), 0 when it is not the fetch's (handled as a look-up). */
int kc_dm_fetch_reply_locked(kestrune_client *c, cs_session *s, const kestrune_user_record *rec, uint64_t now);
/* Asks for the user's prekeys by id for the pairs of conv (device: the one
 * whose pair is wanted) as the pending fetch: 0, or -1 when not sent. */
int kc_dm_fetch_start_locked(kestrune_client *c, cs_session *s, const uint8_t conv[16], const uint8_t user[16],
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
 * not NULL) second as every screen shows them; NULL when memory is short. */
kestrune_client_cmd *kc_person_notice_locked(kestrune_client *c, const uint8_t conv[16], const char *format,
                                             const uint8_t first[16], const uint8_t *second);
/* Each removal of ours the server's answer settled becomes a
 * KC_EVENT_REMOVAL, and the conversation's view changes (its pending
 * removal line goes); one that kestrune_client_remove_member asked for
 * queues, once it landed, the notice naming who removed whom (a full queue
 * costs the notice, not the removal). */
void kc_removals_locked(kestrune_client *c, cs_session *s);
/* A member-list reply: join-request count, the scan's wait, the slot. */
void kc_member_lists_locked(kestrune_client *c, cs_session *s);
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

/* An answer about the own account (kestrune_client_devices.cpp): its
 * devices' names opened, each marked new while it was announced and not
 * seen; a device it lists for the first time is marked and announced to
 * the window (KC_EVENT_NEW_DEVICE), once its name is known: a device
 * listed without one (it names itself just after it signed in) is held
 * back and announced by the record that brings the name, or by the first
 * after a bound with no name; once per connection this device's host name
 * goes to the server when the record holds no name for it. */
void kc_own_record_locked(kestrune_client *c, cs_session *s, kestrune_user_record *rec);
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
