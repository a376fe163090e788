/* The life of the worker's connections: the control flags other threads
 * set, the attempts and their back-off, the server key that waits for the
 * user, and what every session of this client shares. Owned by
 * kestrune_client_thread.cpp (the worker's connection loop).
 *
 * Lock rule: every field under the client's mutex. stop, wake and
 * no_network are set by any thread (kestrune_client_stop, _wake,
 * _set_network, the server key's answer) and consumed by the worker;
 * the rest is written by the worker (its pass keeps connected_since_ms and
 * server_key_pending), the limits by kestrune_client_start before it
 * runs. The pair area and the key shares are handed to each session,
 * which changes them only on the worker with the mutex held. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "client_session.h"

struct kc_conn {
    /* Worker control. */
    uint32_t stop;
    uint32_t wake;
    uint32_t no_network;
    int32_t attempt_limit;
    uint32_t server_reached;
    uint32_t failed_attempts;
    uint64_t connected_since_ms; /* monotonic */
    uint8_t last_result;         /* the result byte of the last connection */

    uint32_t reconnect_base_ms;
    uint32_t reconnect_max_ms;
    uint32_t approval_retry_ms;

    /* The server key that waits for the user's decision. */
    uint8_t pending_server_key[32];
    uint32_t server_key_pending;
    uint32_t server_key_accepted;

    /* The pair area handed to every session of this client. */
    kestrune_pair_area pairs;
    /* Our key frames on their way, handed to every session of this client:
     * an answer that comes after a reconnect is still known for ours. */
    kestrune_key_shares key_shares;
    uint32_t pair_timeout_ms;
};
