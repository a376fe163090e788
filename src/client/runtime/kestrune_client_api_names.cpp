/* Names for the window to show instead of ids: the best name this device
 * knows for a person, and for a conversation whose own name is missing.
 * Read under the client's mutex from the store and the signed-in user. */
#include <stdio.h>
#include <string.h>

#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "store_types.h"

int kc_user_name_locked(kestrune_client *c, const uint8_t user[16], const uint8_t *conv, char *out, size_t size) {
    out[0] = 0;
    if (c->status.code == KC_STATUS_SIGNED_IN && memcmp(user, c->status.user_id, 16) == 0) {
        char about[MS_ABOUT_MAX + 1];
        if (c->store) (void)ms_profile(c->store, out, size, about, sizeof(about));
        if (!out[0] && c->user) snprintf(out, size, "%s", c->user);
        if (out[0]) return 1;
    }
    if (c->store && ms_user_known_name(c->store, conv, user, out, size) == 1) return 1;
    snprintf(out, size, KC_UNKNOWN_MEMBER_FORMAT, user[0], user[1], user[2], user[3]);
    return 0;
}

namespace {

/* The other user of a direct conversation: its peer identity, or else the
 * one member who is not us. */
bool direct_peer_locked(kestrune_client *c, const uint8_t conv[16], uint8_t peer[16]) {
    if (ms_conv_kind(c->store, conv) != 0) return false;
    if (ms_conv_identity(c->store, conv, peer, NULL) == 1) return true;
    const uint32_t n = ms_conv_member_count(c->store, conv);
    for (uint32_t i = 0; i < n; i++)
        if (ms_conv_member_at(c->store, conv, i, peer, NULL, NULL, NULL) == 0 &&
            memcmp(peer, c->status.user_id, 16) != 0)
            return true;
    return false;
}

}  // namespace

int kestrune_client_user_name(kestrune_client *c, const uint8_t user_id[16], const uint8_t *conv, char *out,
                              size_t size) {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!c || !user_id) return -1;
    kc_lock(c);
    int r = kc_user_name_locked(c, user_id, conv, out, size);
    kc_unlock(c);
    return r;
}

int kestrune_client_conv_name(kestrune_client *c, const uint8_t conv[16], char *out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!c || !conv) return -1;
    if (kestrune_client_conv_display_name(c, conv, out, size) == 0 && out[0]) return 1;
    out[0] = 0;
    kc_lock(c);
    int r = kc_conv_fallback_name_locked(c, conv, out, size);
    kc_unlock(c);
    return r;
}

int kc_conv_fallback_name_locked(kestrune_client *c, const uint8_t conv[16], char *out, size_t size) {
    out[0] = 0;
    uint8_t peer[16];
    if (!c->store || ms_conv_kind(c->store, conv) < 0) return -1;
    return direct_peer_locked(c, conv, peer) ? kc_user_name_locked(c, peer, conv, out, size) : 0;
}
