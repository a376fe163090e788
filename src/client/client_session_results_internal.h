/* The session's result slots, blob transfer, pack synchronisation and
 * history request; part of the session record. */
#pragma once

#include <stdint.h>

struct cs_results {
    int unused;
};
