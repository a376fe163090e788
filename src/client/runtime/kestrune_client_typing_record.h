/* A peer's typing as the window shows it: the newest notice and whether
 * the message it announced has been stored since. Owned by
 * kestrune_client_typing.cpp (the reply hook's typing row, and the reader
 * behind kestrune_client_peer_typing).
 *
 * Lock rule: every field under the client's mutex. The worker's reply hook
 * writes them as the session handles a notice or stores a message; the
 * window's calls only read them. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "ids.h"

struct kc_typing {
    uint32_t held; /* a notice came in this run */
    conv_id conv;
    /* The notice's sender when the server named it; zero else. */
    uint32_t named;
    user_id sender;
    uint64_t at_ms; /* when it came, on the API's clock */
    /* Its sender's message or edit was stored in its conversation since:
     * the one being typed has arrived (cleared by the next notice). */
    uint32_t ended;
};
