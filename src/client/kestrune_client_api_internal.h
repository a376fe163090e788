/* The client record's state of the interface's calls; part of the record. */
#pragma once

#include <stdint.h>

struct kc_api {
    int unused;
};
