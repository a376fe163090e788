/* The client record's transfer job, backups, recovery key, e-mail requests
 * and history search; part of the record. */
#pragma once

#include <stdint.h>

struct kc_jobs {
    int unused;
};
