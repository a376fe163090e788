/* Names for the window to show instead of ids: how every screen names a
 * person, and a conversation whose own name is missing. A person is shown
 * by the name they gave themselves, else their user name, else the start
 * of their id; when someone else this device knows is shown by a name that
 * could pass for theirs, their user name stands beside it. Read under the
 * client's mutex from the store and the signed-in user. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "msg_people.h"
#include "q_utf8.h"
#include "store_types.h"
#include "text_rules.h"

namespace {

/* out (size bytes) gets shown, cut after a whole cluster (an emoji
 * sequence is never split) so that " (beside)" still fits after it when
 * beside is given. */
void name_with(char *out, size_t size, const char *shown, const char *beside) {
    const size_t extra = beside && beside[0] ? strlen(beside) + 3 : 0;
    const size_t room = size - 1 > extra ? size - 1 - extra : size - 1;
    const size_t n = q_utf8_cut_graphemes(shown, strlen(shown), room);
    memcpy(out, shown, n);
    out[n] = 0;
    if (extra && n + extra < size) snprintf(out + n, size - n, " (%s)", beside);
}

/* Our own name as the others see it: the profile's, else the user name. */
void own_name_locked(kestrune_client *c, char *out, size_t size) {
    out[0] = 0;
    char about[MS_ABOUT_MAX + 1];
    if (c->config.store) (void)ms_profile(c->config.store, out, size, about, sizeof(about));
    if (!out[0] && c->config.user) snprintf(out, size, "%s", c->config.user);
}

}  // namespace

int kc_user_name_locked(kestrune_client *c, const user_id &user, const conv_id *conv, char *out, size_t size) {
    out[0] = 0;
    const bool signed_in = c->status.code == KC_STATUS_SIGNED_IN;
    if (signed_in && user == c->status.user_id) {
        own_name_locked(c, out, size);
        if (out[0]) return 1;
    }
    char name[MS_DISPLAY_NAME_MAX + 1] = "", user_name[MS_USER_NAME_MAX + 1] = "";
    if (c->config.store) {
        (void)ms_person(c->config.store, user, name, sizeof name, user_name, sizeof user_name);
        /* what the conversations say of someone the table does not name */
        if (!name[0] && ms_user_known_name(c->config.store, conv, user, name, sizeof name) != 1) name[0] = 0;
    }
    const char *shown = name[0] ? name : user_name;
    if (!shown[0]) {
        snprintf(out, size, KC_UNKNOWN_MEMBER_FORMAT, user.b[0], user.b[1], user.b[2], user.b[3]);
        return 0;
    }
    char own[MS_DISPLAY_NAME_MAX + 1] = "";
    if (signed_in) own_name_locked(c, own, sizeof own);
    const bool shared =
        ms_person_name_shared(c->config.store, user, shown) == 1 || (own[0] && names_confusable(shown, own) == 1);
    char id[12];
    snprintf(id, sizeof id, "%02x%02x%02x%02x", user.b[0], user.b[1], user.b[2], user.b[3]);
    /* told apart by the user name, or by the id when that is not known */
    const char *beside = !shared ? nullptr : !user_name[0] ? id : shown == user_name ? nullptr : user_name;
    name_with(out, size, shown, beside);
    return 1;
}

bool kc_direct_peer_locked(kestrune_client *c, const conv_id &conv, user_id &peer) {
    if (ms_conv_kind(c->config.store, conv.b) != CONV_DIRECT) return false;
    if (ms_conv_identity(c->config.store, conv.b, peer.b, NULL) == 1) return true;
    const uint32_t n = ms_conv_member_count(c->config.store, conv.b);
    for (uint32_t i = 0; i < n; i++)
        if (ms_conv_member_at(c->config.store, conv.b, i, peer.b, NULL, NULL, NULL) == 0 && peer != c->status.user_id)
            return true;
    return false;
}

int kc_member_name_locked(kestrune_client *c, const conv_id &conv, const user_id &user, char *out, size_t size) {
    out[0] = 0;
    char held[2];
    if (!c->config.store || ms_conv_member_name(c->config.store, conv.b, user.b, held, sizeof held) < 0) return -1;
    if (kc_user_name_locked(c, user, &conv, out, size) == 1) return 1;
    out[0] = 0;
    return 0;
}

int kestrune_client_member_name(kestrune_client *c, const uint8_t conv[16], const uint8_t user_id[16], char *out,
                                size_t size) {
    if (out && size) out[0] = 0;
    if (!c || !conv || !user_id || !out || size == 0) return -1;
    kc_lock(c);
    const int r = kc_member_name_locked(c, conv_id::from(conv), user_id::from(user_id), out, size);
    kc_unlock(c);
    return r;
}

int kestrune_client_user_name(kestrune_client *c, const user_id &user, const conv_id *conv, char *out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!c) return -1;
    kc_lock(c);
    int r = kc_user_name_locked(c, user, conv, out, size);
    kc_unlock(c);
    return r;
}

int kestrune_client_notice_person(kestrune_client *c, const conv_id &conv, const char *text, size_t length, char *out,
                                  size_t size) {
    if (out && size) out[0] = 0;
    if (!c || !text || !out || size == 0) return -1;
    const std::string named(text, strnlen(text, length));
    if (named.empty()) return 0;
    kc_lock(c);
    int r = -1;
    if (c->config.store) {
        r = 0;
        char own[MS_DISPLAY_NAME_MAX + 1] = "";
        own_name_locked(c, own, sizeof own);
        if ((c->config.user && named == c->config.user) || named == own) r = 2;
        const uint32_t n = r ? 0 : ms_conv_member_count(c->config.store, conv.b);
        for (uint32_t i = 0; i < n && r == 0; i++) {
            user_id user;
            if (ms_conv_member_at(c->config.store, conv.b, i, user.b, NULL, NULL, NULL) != 0) continue;
            char name[MS_DISPLAY_NAME_MAX + 1] = "", user_name[MS_USER_NAME_MAX + 1] = "";
            (void)ms_person(c->config.store, user, name, sizeof name, user_name, sizeof user_name);
            if (named != user_name && named != name) continue;
            r = kc_user_name_locked(c, user, &conv, out, size) == 1 ? 1 : 0;
            if (!r) out[0] = 0;
        }
    }
    kc_unlock(c);
    return r;
}

int kestrune_client_conv_name(kestrune_client *c, const conv_id &conv, char *out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!c) return -1;
    if (kestrune_client_conv_display_name(c, conv.b, out, size) == 0 && out[0]) return 1;
    out[0] = 0;
    kc_lock(c);
    int r = kc_conv_fallback_name_locked(c, conv, out, size);
    kc_unlock(c);
    return r;
}

namespace {

/* The most members an untitled group is named by; the others are counted. */
constexpr uint32_t kNamedMembers = 3;

/* An untitled group by its other members: "Bob, Carol, Dave +2", cut on a
 * character to fit. 1 with a name, 0 (out empty) when no other member is
 * listed. */
int members_name_locked(kestrune_client *c, const conv_id &conv, char *out, size_t size) {
    const uint32_t n = ms_conv_member_count(c->config.store, conv.b);
    uint32_t named = 0, others = 0;
    std::string text;
    for (uint32_t i = 0; i < n; i++) {
        user_id user;
        if (ms_conv_member_at(c->config.store, conv.b, i, user.b, NULL, NULL, NULL) != 0 || user == c->status.user_id)
            continue;
        others++;
        if (named == kNamedMembers) continue;
        char name[KC_PERSON_NAME_SIZE];
        (void)kc_user_name_locked(c, user, &conv, name, sizeof name);
        text += (named++ ? ", " : "") + std::string(name);
    }
    if (others > named) text += " +" + std::to_string(others - named);
    const size_t cut = q_utf8_cut(text.data(), text.size(), size - 1);
    memcpy(out, text.data(), cut);
    out[cut] = 0;
    return cut ? 1 : 0;
}

}  // namespace

int kc_conv_fallback_name_locked(kestrune_client *c, const conv_id &conv, char *out, size_t size) {
    out[0] = 0;
    user_id peer;
    const int kind = c->config.store ? ms_conv_kind(c->config.store, conv.b) : -1;
    if (kind < 0) return -1;
    if (kc_direct_peer_locked(c, conv, peer)) return kc_user_name_locked(c, peer, &conv, out, size);
    return kind == CONV_DIRECT ? 0 : members_name_locked(c, conv, out, size);
}
