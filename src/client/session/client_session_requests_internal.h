/* The session's state of requests and contents sent; part of the session
 * record. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

struct cs_requests {
    int unused;
};
