/* This account as the server lists it: our own record, its devices and the
 * new ones held back until their names come. Owned by
 * kestrune_client_devices.cpp (the own record's pass step and the held devices).
 *
 * Lock rule: every field under the client's mutex, written by the worker
 * only: here (also inside the look-ups' reply handler of
 * kestrune_client_replies.cpp, as an answer about our account is read), by
 * its run loop
 * (kestrune_client_run.cpp resets the per-connection flags) and pass steps
 * (own_lookup_pending as the look-ups go out); the window's calls only
 * read. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "ids.h"
#include "session_records.h"

/* The most new own devices held back from their announcement at once. */
#define KC_HELD_DEVICES_MAX CS_USER_DEVICES

/* A new own device the record listed before its name: the announcement
 * waits for the name until bound_ms (monotonic), looking the account up
 * again at next_ms. */
struct kc_held_device {
    device_id id;
    uint64_t bound_ms, next_ms, delay_ms;
};

struct kc_own {
    uint8_t own_device_count;
    uint32_t own_lookup_pending;
    kestrune_user_record own_record;
    uint32_t own_record_ready;
    uint64_t own_record_time;
    /* An answer about our own account found this device without a name:
     * the pass's own-record step sends the host name (the reply handler
     * that read the answer may not send). */
    uint32_t device_name_wanted;
    uint8_t own_devices[CS_USER_DEVICES][64];
    /* This connection looked at the name the own record holds for this
     * device (and gave the host name when there was none). */
    uint32_t device_name_checked;
    /* Keys made for this run were just saved: the device names itself at
     * its first sign-in. */
    uint32_t device_unnamed;
    /* New own devices not announced yet: their names have not come. Kept
     * across connections; the store does not count them known meanwhile
     * (ms_own_device_unannounced), so a quit leaves them to the next run. */
    struct kc_held_device held_devices[KC_HELD_DEVICES_MAX];
    uint32_t held_device_count;
};
