/* A signed-in client's entry for a key frame, made from its own keys (for
 * tests that build groups of real clients). */
#pragma once

#include <string.h>

#include "device_keys.h"
#include "kestrune_client_internal.h"

inline kestrune_member_entry member_entry_of(kestrune_client *x) {
    kestrune_member_entry m;
    memset(&m, 0, sizeof(m));
    kc_lock(x);
    m.user_id = x->status.user_id;
    memcpy(m.key, x->signin.keys->dh_pub, 32);
    m.device_count = 1;
    memcpy(m.devices[0][0], x->signin.keys->dh_pub, 32);
    memcpy(m.devices[0][1], x->signin.keys->sign_pub, 32);
    kc_unlock(x);
    return m;
}
