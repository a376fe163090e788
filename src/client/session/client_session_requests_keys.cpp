/* Requests that carry keys: conversation-key distributions
 * (WIRE_FRAME_SHARE_KEY, WIRE_FRAME_CREATE_CHANNEL) and the password change
 * (WIRE_FRAME_CHANGE_PASSWORD) with the key file's temporary. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "account_keys.h"
#include "client_session_internal.h"
#include "client_session_requests.h"
#include "client_session_room.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "key_file.h"
#include "msg_admits.h"
#include "msg_conv.h"
#include "msg_left.h"
#include "q_log.h"
#include "store_fs.h"
#include "wire_codec.h"

namespace {

bool signed_in(const cs_session *s) { return s && s->state == CS_STATE_SIGNED_IN; }

bool lists_user(const kestrune_member_entry *members, size_t count, const user_id &user) {
    for (size_t i = 0; i < count; i++)
        if (user == members[i].user_id) return true;
    return false;
}

/* What a key frame of ours does to the conversation's key and to who is
 * admitted to it. */
enum key_frame {
    KEYS_CREATE, /* a new conversation: the members listed are its members */
    KEYS_SHARE,  /* the current key again, to the members (and a newcomer) */
    KEYS_NEW,    /* a new key: whom it leaves out is removed */
};

/* The entries a key of ours may go to: our own user, users this device
 * admitted, and the newcomer the frame adds (may be NULL); every entry
 * while the conversation's admissions are not known (no member list was
 * ever stored for it). The count kept; *out is a copy the caller frees,
 * or NULL when memory runs out. */
size_t admitted_entries(cs_session *s, const conv_id &conv, const kestrune_member_entry *members, size_t count,
                        const user_id *newcomer, kestrune_member_entry **out) {
    ms_store *st = s->params.store;
    *out = (kestrune_member_entry *)calloc(count, sizeof(kestrune_member_entry));
    if (!*out) return 0;
    const int known = ms_admit_from_members(st, conv) == 1;
    size_t kept = 0;
    for (size_t i = 0; i < count; i++) {
        const user_id user = members[i].user_id;
        if (known && user != s->user_id && !(newcomer && user == *newcomer) && ms_admit_has(st, conv, user) != 1)
            continue;
        (*out)[kept++] = members[i];
    }
    if (kept < count)
        q_log(LOG_NOTICE,
              "session: conv %02x%02x%02x%02x: the key goes to no one this device never saw added (%zu left out)",
              conv.b[0], conv.b[1], conv.b[2], conv.b[3], count - kept);
    return kept;
}

/* Who is admitted once a key frame of ours went out (its key stored). */
void admit_after(cs_session *s, const conv_id &conv, const uint8_t key[32], const kestrune_member_entry *members,
                 size_t count, key_frame kind, const user_id *newcomer) {
    ms_store *st = s->params.store;
    int rc = 0;
    if (kind == KEYS_CREATE) {
        uint8_t *ids = (uint8_t *)calloc(count, 16);
        if (!ids) return;
        for (size_t i = 0; i < count; i++)
            memcpy(ids + 16 * i, members[i].user_id.b, 16);
        rc = ms_admit_set(st, conv, ids, count);
        free(ids);
    } else if (kind == KEYS_SHARE) {
        if (newcomer) rc = ms_admit_add(st, conv, *newcomer);
    } else if (lists_user(members, count, s->user_id)) {
        /* Those it leaves out are removed: until the server's answer no
         * longer lists them, the removal waits, and a frame lost on the
         * way goes again to the same members. */
        uint8_t *ids = (uint8_t *)calloc(count, 16);
        if (!ids) return;
        for (size_t i = 0; i < count; i++)
            memcpy(ids + 16 * i, members[i].user_id.b, 16);
        user_id dropped[MS_PENDING_OUT_MAX];
        size_t n = 0;
        rc = ms_admit_follow(st, conv, ids, count, 1, dropped, MS_PENDING_OUT_MAX, &n);
        free(ids);
        if (ms_admit_set_pending(st, conv, key, dropped, n) != 0) rc = -1;
    }
    if (rc != 0)
        q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: who is admitted could not be recorded", conv.b[0],
              conv.b[1], conv.b[2], conv.b[3]);
}

/* Builds the distribution (plus WIRE_TAG_INSTANCE_ID for a channel with an instance) to
 * the entries the key may go to, queues it and only then makes the key
 * current: a refused frame must not leave us writing under a key that
 * nobody else received. A share leaves the stored key alone. Frames that
 * change an existing conversation's key (WIRE_FRAME_SHARE_KEY) are remembered until the
 * server answers them. */
int send_member_keys(cs_session *s, uint8_t type, const conv_id &conv, const uint8_t key[32],
                     const kestrune_member_entry *members, size_t count, int option, const uint8_t *instance_id,
                     key_frame kind, const user_id *newcomer) {
    if (!signed_in(s) || !s->params.store || !key || !members || count == 0) return -1;
    /* the frame and its vouches go together, or none of them */
    if (kestrune_cs_send_room(s) < CS_KEY_FRAMES) return -1;
    kestrune_member_entry *kept = NULL;
    if (kind != KEYS_CREATE) {
        count = admitted_entries(s, conv, members, count, newcomer, &kept);
        if (!kept) return -1;
        members = kept;
    }
    uint8_t *buf = count ? (uint8_t *)malloc(CS_KEY_PAYLOAD_MAX) : NULL;
    size_t n = 0;
    int rc = -1;
    /* A new key is vouched for under the key current before it as well,
     * ahead of the frame: a member it leaves out learns that a member's key
     * did, and when we leave, the others read our word while the server
     * still lists us. */
    uint8_t *before = kind == KEYS_NEW ? (uint8_t *)crypto_secure_alloc(32) : NULL;
    const bool vouch_before =
        before && ms_conv_key(s->params.store, conv.b, before) == 1 && !crypto_equal(before, key, 32);
    if (buf && cs_build_member_keys(conv.b, key, members, count, option, buf, CS_KEY_PAYLOAD_MAX, &n) == 0) {
        if (instance_id && CS_KEY_PAYLOAD_MAX - n >= 21) {
            tlv_writer w;
            tlv_writer_init(&w, buf + n, CS_KEY_PAYLOAD_MAX - n);
            tlv_put(&w, WIRE_TAG_INSTANCE_ID, instance_id, 16);
            size_t extra = 0;
            if (tlv_writer_finish(&w, &extra) == WIRE_OK) n += extra;
        }
        if (vouch_before) (void)cs_vouch_send(s, conv, key, NULL, 0, members, count, before);
        cs_clear_result_for(s, type);
        rc = cs_send_frame_large(s, type, buf, n);
        if (rc == 0 && type == WIRE_FRAME_SHARE_KEY)
            cs_note_key_share(s, conv, buf, n, kind == KEYS_NEW ? CS_SENT_NEW : CS_SENT_SHARE);
    }
    crypto_secure_free(before);
    if (rc == 0 && kind != KEYS_SHARE && ms_conv_set_key(s->params.store, conv.b, key) != 0) {
        q_log(LOG_ERR, "session: conv %02x%02x%02x%02x: the new key went out but could not be stored", conv.b[0],
              conv.b[1], conv.b[2], conv.b[3]);
        rc = -1;
    } else if (rc == 0) {
        cs_note_own_boxes(s, conv, buf, n);
        admit_after(s, conv, key, members, count, kind, newcomer);
        /* the members read whose key it is under the key itself */
        (void)cs_vouch_send(s, conv, key, NULL, 0, members, count, key);
    }
    if (buf) crypto_wipe(buf, n);
    free(buf);
    if (kept) crypto_wipe(kept, count * sizeof(*kept));
    free(kept);
    return rc;
}

/* The last member's leave: only the conversation id, no key for anybody.
 * Deleting the group locally alone would leave us a member on the server,
 * which lists the group again at the next sign-in. */
int send_last_leave(cs_session *s, const conv_id &conv) {
    if (!signed_in(s) || !s->params.store) return -1;
    uint8_t buf[32];
    size_t n = 0;
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    tlv_put(&w, WIRE_TAG_CONV, conv.b, ID_LEN);
    if (tlv_writer_finish(&w, &n) != WIRE_OK) return -1;
    cs_clear_result_for(s, WIRE_FRAME_SHARE_KEY);
    return cs_send_frame(s, WIRE_FRAME_SHARE_KEY, buf, n);
}

/* Whether any entry may receive a key of ours (admitted_entries). */
bool any_admitted(cs_session *s, const conv_id &conv, const kestrune_member_entry *members, size_t count) {
    kestrune_member_entry *kept = NULL;
    const size_t n = count && s->params.store ? admitted_entries(s, conv, members, count, NULL, &kept) : 0;
    if (kept) crypto_wipe(kept, count * sizeof(*kept));
    free(kept);
    return n > 0;
}

/* A new key to the members, and the newcomer among them (may be NULL).
 * Without our own entry it is our leave: with nobody admitted among the
 * others it names nobody. */
int rekey(cs_session *s, const conv_id &conv, const uint8_t key[32], const kestrune_member_entry *members, size_t count,
          const user_id *newcomer) {
    if (!signed_in(s) || (count && !members)) return -1;
    const bool leave = !lists_user(members, count, s->user_id);
    int rc = count && (!leave || any_admitted(s, conv, members, count))
                 ? send_member_keys(s, WIRE_FRAME_SHARE_KEY, conv, key, members, count, -1, NULL, KEYS_NEW, newcomer)
                 : send_last_leave(s, conv);
    if (rc != 0) return rc;
    if (lists_user(members, count, s->user_id)) {
        cs_resend_conv_meta(s, conv.b);
    } else {
        /* the leave holds for later connections too; the ring covers a
         * store that could not be written for this one */
        s->left[s->left_next % CS_LEFT_MAX] = conv;
        s->left_next++;
        if (ms_conv_mark_left(s->params.store, conv) != 0)
            q_log(LOG_WARNING, "session: conv %02x%02x%02x%02x: the leave could not be recorded", conv.b[0], conv.b[1],
                  conv.b[2], conv.b[3]);
    }
    return 0;
}

/* The current key to the members, and the newcomer among them (may be NULL). */
int share_key(cs_session *s, const conv_id &conv, const kestrune_member_entry *members, size_t count,
              const user_id *newcomer) {
    if (!signed_in(s) || !s->params.store) return -1;
    uint8_t *key = (uint8_t *)crypto_secure_alloc(32);
    if (!key) return -1;
    int rc = -1;
    if (ms_conv_key(s->params.store, conv.b, key) == 1)
        rc = send_member_keys(s, WIRE_FRAME_SHARE_KEY, conv, key, members, count, -1, NULL, KEYS_SHARE, newcomer);
    crypto_secure_free(key);
    if (rc == 0) cs_resend_conv_meta(s, conv.b);
    return rc;
}

}  // namespace

/* ---- conversation keys ---- */

int kestrune_cs_rekey(cs_session *s, const uint8_t conv[16], const uint8_t key[32],
                      const kestrune_member_entry *members, size_t count) {
    return conv ? rekey(s, conv_id::from(conv), key, members, count, NULL) : -1;
}

int kestrune_cs_rekey_without_device(cs_session *s, const uint8_t conv[16], const kestrune_member_entry *members,
                                     size_t count, const uint8_t device[64]) {
    if (!signed_in(s) || !members || count == 0 || !device) return -1;
    kestrune_member_entry *copy = (kestrune_member_entry *)calloc(count, sizeof(*copy));
    uint8_t *key = (uint8_t *)crypto_secure_alloc(32);
    int rc = -1;
    if (copy && key && crypto_random_key(key) == 0) {
        for (size_t i = 0; i < count; i++) {
            copy[i] = members[i];
            uint64_t kept = 0, have = members[i].device_count;
            if (have > CS_USER_DEVICES) have = CS_USER_DEVICES;
            for (uint64_t d = 0; d < have; d++) {
                if (memcmp(members[i].devices[d][0], device, 32) == 0 &&
                    memcmp(members[i].devices[d][1], device + 32, 32) == 0)
                    continue;
                memcpy(copy[i].devices[kept++], members[i].devices[d], sizeof(copy[i].devices[0]));
            }
            copy[i].device_count = kept;
        }
        rc = kestrune_cs_rekey(s, conv, key, copy, count);
    }
    if (copy) crypto_wipe(copy, count * sizeof(*copy));
    free(copy);
    crypto_secure_free(key);
    return rc;
}

int kestrune_cs_share_key(cs_session *s, const uint8_t conv[16], const kestrune_member_entry *members, size_t count) {
    return conv ? share_key(s, conv_id::from(conv), members, count, NULL) : -1;
}

int kestrune_cs_add_member(cs_session *s, const conv_id &conv, const kestrune_member_entry *members, size_t count) {
    if (!signed_in(s) || !s->params.store || !members || count == 0) return -1;
    const user_id newcomer = members[count - 1].user_id;
    (void)ms_admit_from_members(s->params.store, conv);
    /* From here what we seal goes under the key the newcomer gets (the
     * group's title and photo that follow the key among it), not over the
     * pairs of a group of two. */
    s->grown[s->grown_next % CS_LEFT_MAX] = conv;
    s->grown_next++;
    const bool back = ms_admit_was_gone(s->params.store, conv, newcomer) == 1;
    int rc = -1;
    if (!back) {
        rc = share_key(s, conv, members, count, &newcomer);
    } else {
        /* One who left or was removed comes back under a key of their own:
         * the one the group holds now was made while they were out. */
        uint8_t *key = (uint8_t *)crypto_secure_alloc(32);
        rc = key && crypto_random_key(key) == 0 ? rekey(s, conv, key, members, count, &newcomer) : -1;
        crypto_secure_free(key);
    }
    /* Every member, the newcomer too, is told under the key they hold now. */
    if (rc == 0) (void)cs_send_member_change(s, conv, newcomer, back ? MEMBER_CHANGE_ADDED_BACK : MEMBER_CHANGE_ADDED);
    return rc;
}

int kestrune_cs_create_conv(cs_session *s, const uint8_t conv[16], const uint8_t key[32],
                            const kestrune_member_entry *members, size_t count) {
    if (!conv) return -1;
    return send_member_keys(s, WIRE_FRAME_CREATE_CONV, conv_id::from(conv), key, members, count, -1, NULL, KEYS_CREATE,
                            NULL);
}

int kestrune_cs_create_channel(cs_session *s, const uint8_t conv[16], const uint8_t key[32],
                               const kestrune_member_entry *members, size_t count, int visibility,
                               const uint8_t *instance_id) {
    if (!conv) return -1;
    return send_member_keys(s, WIRE_FRAME_CREATE_CHANNEL, conv_id::from(conv), key, members, count, visibility & 0xff,
                            instance_id, KEYS_CREATE, NULL);
}

/* ---- password change ---- */

namespace {

/* "<key path>.pending" into out; false when it does not fit a key-file path. */
bool pending_path(const char *key_path, char *out, size_t size) {
    if (!key_path || !key_path[0]) return false;
    int n = snprintf(out, size, "%s%s", key_path, CS_KEYFILE_PENDING_SUFFIX);
    return n > 0 && (size_t)n < size && (size_t)n <= KEYFILE_PATH_MAX;
}

struct password_change {
    uint8_t old_key[32];
    uint8_t new_key[32];
    uint8_t escrow[ESCROW_RECORD_LEN];
};

}  // namespace

int kestrune_cs_change_password(cs_session *s, const char *old_password, const char *new_password,
                                const char *key_path) {
    const device_keys *k = s ? s->params.keys : NULL;
    char pending[KEYFILE_PATH_MAX + 16];
    if (!signed_in(s) || !k || !old_password || !old_password[0] || !new_password || !new_password[0] ||
        !pending_path(key_path, pending, sizeof(pending)))
        return -1;
    password_change *pc = (password_change *)crypto_secure_alloc(sizeof(password_change));
    if (!pc) return -1;
    const char *user = s->params.user_name;
    int rc = -1;
    /* Four derivations and the temporary's write: only the keys, the
     * record and that file change until the request is sent. */
    cs_slow_begin(s);
    int derived = crypto_password_key(old_password, user, pc->old_key) == 0 &&
                  crypto_password_key(new_password, user, pc->new_key) == 0 &&
                  escrow_seal_password(new_password, user, k->identity_seed, pc->escrow) == 0;
    /* the file under the new password exists before the server can take it */
    int written = derived && devkeys_rewrite_file(pending, new_password, k) == 0;
    cs_slow_end(s);
    if (derived) {
        if (!written) {
            q_log(LOG_ERR, "session: the key file under the new password could not be written; password unchanged");
        } else {
            uint8_t buf[256];
            tlv_writer w;
            tlv_writer_init(&w, buf, sizeof(buf));
            tlv_put(&w, WIRE_TAG_AUTH_KEY, pc->old_key, 32);
            tlv_put(&w, WIRE_TAG_NEW_AUTH_KEY, pc->new_key, 32);
            tlv_put(&w, WIRE_TAG_ESCROW, pc->escrow, ESCROW_RECORD_LEN);
            size_t n = 0;
            if (tlv_writer_finish(&w, &n) == WIRE_OK) {
                cs_clear_result_for(s, WIRE_FRAME_CHANGE_PASSWORD);
                rc = cs_send_frame(s, WIRE_FRAME_CHANGE_PASSWORD, buf, n);
            }
            crypto_wipe(buf, sizeof(buf));
            if (rc != 0 && unlink(pending) != 0 && errno != ENOENT)
                q_log(LOG_WARNING, "session: the unused key-file temporary could not be removed");
        }
    }
    crypto_secure_free(pc);
    return rc;
}

int kestrune_keyfile_commit_pending(const char *key_path) {
    char pending[KEYFILE_PATH_MAX + 16];
    if (!pending_path(key_path, pending, sizeof(pending))) return -1;
    if (access(pending, F_OK) != 0) return errno == ENOENT ? 1 : -1;
    if (rename(pending, key_path) != 0) return -1;
    /* its checksum follows it (until then the pending one still vouches) */
    char sums[KEYFILE_PATH_MAX + 32], pending_sums[KEYFILE_PATH_MAX + 32];
    snprintf(sums, sizeof(sums), "%s%s", key_path, DEVKEYS_SUM_SUFFIX);
    snprintf(pending_sums, sizeof(pending_sums), "%s%s", pending, DEVKEYS_SUM_SUFFIX);
    if (rename(pending_sums, sums) != 0 && errno != ENOENT)
        q_log(LOG_WARNING, "session: the key file's checksum could not be moved with it");
    if (store_sync_parent(key_path) != 0) q_log(LOG_WARNING, "session: the key file's folder could not be synced");
    return 0;
}

int kestrune_keyfile_discard_pending(const char *key_path) {
    char pending[KEYFILE_PATH_MAX + 16];
    if (!pending_path(key_path, pending, sizeof(pending))) return -1;
    char pending_sums[KEYFILE_PATH_MAX + 32];
    snprintf(pending_sums, sizeof(pending_sums), "%s%s", pending, DEVKEYS_SUM_SUFFIX);
    (void)unlink(pending_sums);
    if (unlink(pending) != 0) return errno == ENOENT ? 1 : -1;
    (void)store_sync_parent(key_path);
    return 0;
}

int kestrune_keyfile_load(const char *key_path, const char *password, device_keys *dk, int *from_pending) {
    if (from_pending) *from_pending = 0;
    int rc = devkeys_load(key_path, password, dk);
    char pending[KEYFILE_PATH_MAX + 16];
    if (rc != -2 || !pending_path(key_path, pending, sizeof(pending)) || access(pending, F_OK) != 0) return rc;
    /* the server may have taken a new password whose answer never arrived */
    int again = devkeys_load(pending, password, dk);
    if (again != 0) return rc;
    if (from_pending) *from_pending = 1;
    return 0;
}
