/* The instance directory and the account list the reply hooks keep, and
 * the interface's readers of them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrune_client_internal.h"
#include "record_codec.h"

// Pointer and count are reset together, so a second call frees only NULL and the readers below
// find an empty directory. It takes no lock itself.
void kc_jobs_lists_free(kestrune_client *c) {
    free(c->jobs.directory);
    c->jobs.directory = NULL;
    c->jobs.directory_count = 0;
}

uint32_t kestrune_client_directory_generation(kestrune_client *c) {
    if (!c) return 0;
    // Locked as a plain read, so asking for the counter often does not end the worker's idle wait.
    kc_lock_read(c);
    uint32_t g = c->jobs.directory_generation;
    kc_unlock(c);
    return g;
}

size_t kestrune_client_directory_count(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    size_t n = c->jobs.directory ? c->jobs.directory_count : 0;
    kc_unlock(c);
    return n;
}

// Count and get each take the mutex on their own, so the directory may change between them. The
// index is therefore checked again here; past the end the result is -1 and out stays untouched.
int kestrune_client_directory_get(kestrune_client *c, size_t index, instance_descriptor *out) {
    if (!c || !out) return -1;
    kc_lock(c);
    int rc = -1;
    if (c->jobs.directory && index < c->jobs.directory_count) {
        *out = c->jobs.directory[index];
        rc = 0;
    }
    kc_unlock(c);
    return rc;
}

int kestrune_client_accounts_ready(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    int r = c->lists.accounts_ready ? 1 : 0;
    kc_unlock(c);
    return r;
}

uint8_t kestrune_client_accounts_kind(kestrune_client *c) {
    if (!c) return 0;
    kc_lock(c);
    uint8_t k = c->lists.accounts_ready ? c->lists.accounts_kind : 0;
    kc_unlock(c);
    return k;
}

// Copies at most max entries and does not report a cut: 5 accounts with max 3 return 3. A result
// of 0 means an empty list or one not ready, which kestrune_client_accounts_ready tells apart.
size_t kestrune_client_get_accounts(kestrune_client *c, kestrune_account_entry *out, size_t max) {
    if (!c || !out) return 0;
    kc_lock(c);
    size_t n = 0;
    if (c->lists.accounts_ready) {
        n = c->lists.account_count < max ? c->lists.account_count : max;
        memcpy(out, c->lists.accounts, n * sizeof *out);
    }
    kc_unlock(c);
    return n;
}

uint32_t kestrune_client_roles_generation(kestrune_client *c) {
    return kc_read(c, 0u, [&] { return c->pass.roles_changes; });
}

uint32_t kestrune_client_instance_avatar_generation(kestrune_client *c) {
    return kc_read(c, 0u, [&] { return c->jobs.instance_avatar_generation; });
}

int kestrune_client_instance_images_waiting(kestrune_client *c) {
    // The conditional applies to the whole "or": 1 when pictures are counted or one is pending,
    // else 0.
    return kc_read(c, 0, [&] { return c->roster.instavatar_count > 0 || c->roster.instavatar_pending ? 1 : 0; });
}
