/* What the worker's signed-in pass keeps between passes: its one-shot work,
 * the answer slots the window reads, the rings of receipts and
 * notifications, and the revoke's fan-out. Owned by
 * kestrune_client_run.cpp (the pass and its reply handlers).
 *
 * Lock rule: every field under the client's mutex. The worker writes them;
 * the window's calls read the slots and rings and take what they read
 * (a slot's ready flag cleared, a ring's entries wiped, the callback set);
 * the worker's commands clear a slot as they ask its question
 * (kestrune_client_commands.cpp), and the connection loop leaves the last
 * error (kestrune_client_thread.cpp). */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "ids.h"
#include "kestrune_client.h"

#define KC_PROFILE_SENT_MAX 128
#define KC_KEY_REQUESTS_MAX 64
#define KC_JOIN_TABLE 64

struct kc_join_count {
    conv_id conv;
    uint16_t count;
    uint8_t used;
};

/* One-shot and timed work of the signed-in session (worker only). */
struct kc_pass {
    uint32_t prekeys_uploaded;
    uint32_t names_reannounced;
    uint32_t store_backups_removed;
    uint32_t reannounce_tries;
    uint32_t key_bundle_requested;
    /* The request's fresh value went to the own devices of the record. */
    uint32_t link_asks_sent;
    /* The newest user search ended: set by its answer's reply hook, cleared
     * by the next search's post (under the mutex). */
    uint32_t user_search_done;
    /* The signed-in connection sends again what an earlier one left "not
     * confirmed" (kestrune_client_resending); set by every pass. */
    int resending;
    /* The store's change counters as the worker's last pass left them. */
    uint32_t pass_conv_changes, pass_msg_changes;
    /* The session's change counters, copied every pass. */
    uint32_t roles_changes, members_changes, conv_changes;
    /* Conversations that were sent our profile after theirs (whole client). */
    conv_id profile_sent[KC_PROFILE_SENT_MAX];
    uint32_t profile_sent_count;
    /* Conversations whose missing key was asked for this connection, and
     * when the next round of asking is due (monotonic ms). */
    conv_id key_requested[KC_KEY_REQUESTS_MAX];
    uint32_t key_requested_count;
    uint64_t next_key_request_ms;
    /* Re-announce of titles and group avatars: the next conversation index. */
    uint32_t reannounce_next;
    /* Monotonic ms of the last periodic expiry; the last refresh time seen. */
    uint64_t next_expiry_ms;
    uint64_t last_refresh_time;
};

/* The newest answer to a look-up of the window's, as the look-up's reply
 * handler kept it (kestrune_client_replies.cpp) for its reader and for a
 * new group of two with that user. */
struct kc_lookup_kept {
    kestrune_user_record record;
    uint64_t request; /* the look-up it answered; 0 when none waited */
    uint64_t time;    /* the API's clock when it came: the hold-back's start */
    uint32_t ready;   /* not taken by the reader yet */
    /* the look-up it answered asked to start a chat */
    uint32_t start_chat;
    /* The answer opened device pairs once: its one-time prekeys are spent,
     * and the next pairs with that user need a fresh answer. */
    uint32_t spent;
};

/* The answers the window reads from a slot. */
struct kc_slots {
    struct kc_lookup_kept lookup;
    uint32_t delete_ready;
    uint8_t delete_result;
    uint32_t device_ready;
    uint8_t device_result;
    /* Requests put to the connection whose answer has not come yet: settled
     * as not sent (4) when the connection ends first. */
    uint32_t delete_waiting;
    uint32_t device_waiting;
    char last_error[KC_STATUS_TEXT_SIZE];
    uint32_t history_page_counter;
    uint32_t history_page_pending;
    kc_join_count join_requests[KC_JOIN_TABLE];
};

/* Rings for the interface: receipts and notifications, oldest first. */
struct kc_rings {
    kestrune_receipt receipts[KC_RECEIPT_RING];
    uint32_t receipts_head, receipts_count;
    kestrune_notification notifications[KC_NOTIFY_RING];
    uint32_t notifications_head, notifications_count;
    void (*notify_cb)(void *user);
    void *notify_user;
};

/* Revoke fan-out of one of our devices: conversations still to rekey
 * without it (rekey_pending stays set until the last one went out). The
 * command that revokes sets it up (kestrune_client_commands.cpp). */
struct kc_revoke {
    uint8_t revoked_device_key[32];
    uint32_t rekey_pending;
    conv_id *rekey_list;
    uint32_t rekey_count, rekey_next, rekey_listed;
    /* the server confirmed the revoke (or the connection ended before its
     * answer): the rekey may run */
    uint32_t rekey_confirmed;
    uint8_t revoked_device_keys[64]; /* X25519 and Ed25519 of the revoked device */
};
