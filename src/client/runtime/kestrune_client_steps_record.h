/* What the worker's pass steps keep between passes: direct-message upkeep
 * and key shares, removals, the member scan, the instances, and the peers'
 * presence. Owned by kestrune_client_run_steps.cpp.
 *
 * Lock rule: every field under the client's mutex, written by the worker's
 * steps. Elsewhere: the window's removal (kestrune_client_remove_member)
 * adds a removal notice; the window's send and the worker's commands reset
 * the fetch's retry; the look-ups' reply handler keeps the fetch's answer;
 * the run loop ends a fetch with the connection; the
 * instance lists' copy clears the picture queue; the window's calls read
 * presence. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "ids.h"
#include "session_records.h"

#define KC_PRESENCE_MAX 128
#define KC_DM_NOTICED_MAX 16
#define KC_LINK_DONE_MAX 5
#define KC_KEY_SERVED_MAX 64
#define KC_REMOVAL_NOTICES_MAX 16
#define KC_INSTAVATAR_QUEUE 32

/* The direct-message fetch's back-off: the first wait, doubling to the
 * longest. */
#define KC_DM_RETRY_BASE_MS 5000u
#define KC_DM_RETRY_MAX_MS 60000u

/* A conversation-key request answered: the conversation and the asking
 * device's key. */
struct kc_key_served {
    conv_id conv;
    key32 device;
};

/* A removal the user asked for with a notice: the conversation and the
 * member removed from it. */
struct kc_removal_notice {
    conv_id conv;
    user_id user;
};

/* Direct-message upkeep and the key shares to a newly linked own device. */
struct kc_dm_steps {
    /* Direct-message fetch: the conversation, its peer and the device whose
     * missing pair was asked for, the retries and their times (a back-off
     * from KC_DM_RETRY_BASE_MS, doubling to KC_DM_RETRY_MAX_MS). */
    uint32_t dm_fetch_pending;
    /* Its answer, kept by the look-ups' reply handler until the pass's
     * look-up step opens the pairs from it. */
    uint32_t dm_fetch_answered;
    kestrune_user_record dm_fetch_answer;
    conv_id dm_fetch_conv;
    user_id dm_fetch_user;
    uint8_t dm_fetch_device[32];
    uint32_t dm_fetch_retries;
    uint64_t dm_fetch_retry_ms;
    uint64_t dm_fetch_next_ms;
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
    /* Conversation-key requests answered this connection. */
    kc_key_served key_served[KC_KEY_SERVED_MAX];
    uint32_t key_served_count;
};

/* Removals, the member scan and the instances. */
struct kc_roster {
    /* Removals the user asked for (kestrune_client_remove_member) whose
     * notice waits for the server's answer; oldest first, the oldest
     * dropped when full. */
    kc_removal_notice removal_notices[KC_REMOVAL_NOTICES_MAX];
    uint32_t removal_notice_count;
    /* The member scan: started in this connection, the change counter and
     * time (monotonic ms) at its last start, the next conversation index, and
     * the request it waits for with its deadline. */
    uint32_t scan_started, scan_running, scan_next, scan_waiting;
    uint32_t scan_changes_seen;
    uint64_t scan_started_ms, scan_wait_until_ms;
    conv_id scan_conv;
    /* Instances: the server said the list changed (or asking failed) and
     * the pass is to ask again; the pictures still to fetch, the one being
     * fetched with the deadline of its wait. */
    uint32_t directory_stale;
    instance_id instavatar_queue[KC_INSTAVATAR_QUEUE];
    uint32_t instavatar_count;
    uint32_t instavatar_pending;
    instance_id instavatar_current;
    uint64_t instavatar_deadline_ms;
};

/* Presence: users with their online flag and last-seen value, collected
 * from each session (kc_presence_collect_locked). */
struct kc_presence {
    uint32_t presence_count;
    user_id presence_ids[KC_PRESENCE_MAX];
    uint8_t presence_online[KC_PRESENCE_MAX];
    uint64_t presence_seen[KC_PRESENCE_MAX];
};
