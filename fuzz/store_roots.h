/* The message store keeps its record and its conversation array in the
 * locked area, which the leak check does not scan: the pointers they hold
 * (each conversation's messages) would look lost. A fuzz target registers
 * both as roots, and the array again after every input, since it moves as
 * it grows. */
#pragma once

#include <stddef.h>

#include <sanitizer/lsan_interface.h>

#include "store_internal.h"

struct store_roots {
    ms_store *store = nullptr;
    void *convs = nullptr;
    size_t convs_size = 0;
};

/* Registers the store record (once) and its conversation array as it is
 * now. Nothing for a NULL store. */
inline void store_roots_track(store_roots *r, ms_store *store) {
    if (!store) return;
    if (r->store != store) {
        __lsan_register_root_region(store, sizeof(ms_store));
        r->store = store;
    }
    const size_t size = (size_t)store->conv_cap * sizeof(ms_conv);
    if (store->convs == r->convs && size == r->convs_size) return;
    if (r->convs) __lsan_unregister_root_region(r->convs, r->convs_size);
    r->convs = store->convs;
    r->convs_size = size;
    if (r->convs) __lsan_register_root_region(r->convs, r->convs_size);
}

/* Unregisters both, before the store closes. */
inline void store_roots_forget(store_roots *r) {
    if (r->convs) __lsan_unregister_root_region(r->convs, r->convs_size);
    if (r->store) __lsan_unregister_root_region(r->store, sizeof(ms_store));
    *r = store_roots{};
}
