/* The session's state of requests and contents sent; part of the session
 * record. */
#pragma once

#include <stdint.h>

struct cs_requests {
    int unused;
};
