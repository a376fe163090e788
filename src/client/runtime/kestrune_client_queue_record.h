/* The command queue, and the texts the pass's batch sealed. The queue is
 * owned by kestrune_client_commands.cpp (push, run, withdraw); the sealed
 * texts by kestrune_client_outbox.cpp.
 *
 * Lock rule: every field under the client's mutex. Any thread pushes and
 * withdraws commands (kestrune_client_command_push_locked); only the
 * worker runs and unlinks them; kc_queue_free frees what is left once the
 * worker ended. The
 * sealed texts are written by the worker only. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "ids.h"
#include "kestrune_client.h"

struct kc_queue {
    kestrune_client_cmd *queue_head;
    kestrune_client_cmd *queue_tail;
    uint64_t queue_count;
};

/* The texts sealed in the pass's batch, settled in the store's log of
 * accepted texts once it is committed (kestrune_client_outbox.h). */
struct kc_outbox {
    struct {
        conv_id conv;
        uint64_t id;
    } texts_sealed[KC_QUEUE_MAX];
    uint32_t texts_sealed_count;
};
