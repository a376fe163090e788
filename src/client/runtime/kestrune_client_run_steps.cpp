/* Pass steps of the signed-in run loop that keep pairs and keys flowing:
 * the direct-message fetch and sync passes, conversation keys for a newly
 * linked own device and for member devices that ask, the member lists with
 * the join-request counts and the member scan, the instance list with its
 * pictures, and the removal of the store copies set aside at a reset.
 * Each runs on the worker with the client's mutex held. */
#include <stdlib.h>
#include <string.h>

#include "client_session_requests.h"
#include "client_session_room.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "msg_admits.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "pair_sessions.h"
#include "q_files.h"
#include "q_log.h"
#include "record_codec.h"
#include "store_fs.h"

#define KC_DM_PASS_EVERY_MS 2000u
#define KC_DM_PAIRS_MAX 10
#define KC_UNKNOWN_DEVICE_RETRY_MS 60000u
#define KC_UNKNOWN_DEVICE_AGAIN_MS 3600000u
#define KC_OWN_RECORD_FRESH_MS 10000u
#define KC_SELF_SYNC_EVERY_MS 300000u
#define KC_SCAN_EVERY_MS 600000u
#define KC_SCAN_ANSWER_MS 5000u
#define KC_INSTAVATAR_ANSWER_MS 10000u
#define KC_INSTAVATAR_MAX_BYTES 65536u

/* ---- helpers ---- */

static int same_key(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 32) == 0; }

/* The member's index in the conversation, or -1 when not a member. */
static int member_index(ms_store *st, const conv_id &conv, const user_id &user) {
    uint32_t n = ms_conv_member_count(st, conv.b);
    for (uint32_t i = 0; i < n; i++) {
        user_id uid;
        if (ms_conv_member_at(st, conv.b, i, uid.b, NULL, NULL, NULL) == 0 && uid == user) return (int)i;
    }
    return -1;
}

/* Our member role there (0 when not listed). */
static uint8_t member_role(ms_store *st, const conv_id &conv, const user_id &user) {
    int i = member_index(st, conv, user);
    uint8_t role = 0;
    if (i < 0 || ms_conv_member_at(st, conv.b, (uint32_t)i, NULL, NULL, NULL, &role) != 0) return 0;
    return role;
}

/* Pair records of the conversation (at most what fits). */
static size_t pair_count(ms_store *st, const conv_id &conv) {
    uint8_t devices[KC_DM_PAIRS_MAX + 1][32];
    return ms_list_ratchet_devices(st, conv.b, devices, KC_DM_PAIRS_MAX + 1);
}

/* A two-member conversation with pairs, or with pair envelopes waiting for one. */
static int dm_with_pairs(kestrune_client *c, cs_session *s, const conv_id &conv) {
    if (ms_conv_member_count(c->config.store, conv.b) != 2) return 0;
    return pair_count(c->config.store, conv) > 0 || kestrune_cs_conv_waiting(s, conv.b) ||
           kc_care_renewing_locked(c, conv);
}

static int own_device_listed(const kestrune_client *c, const uint8_t key[32]) {
    for (uint32_t i = 0; i < c->own.own_device_count && i < CS_USER_DEVICES; i++)
        if (same_key(c->own.own_devices[i], key)) return 1;
    return 0;
}

int kc_lookups_open_locked(const kestrune_client *c, const cs_session *s) {
    return kestrune_cs_prekeys_pending(s) || c->dm.dm_fetch_answered || c->role_sync.state == KC_ROLE_SYNC_FOUND;
}

int kc_lookup_self_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    if (kestrune_cs_lookup_user(s, c->config.user) != 0) return -1;
    c->own.own_lookup_pending = 1;
    return 0;
}

/* ---- direct-message fetch ---- */

void kestrune_client_dm_fetch_pass(kestrune_client *c, cs_session *s, uint64_t now) {
    kc_assert_locked(c);
    /* A peer's device that opened a pair with us has no pair to wait for
     * below: our profile goes to it now, as after a fetch. */
    conv_id opened;
    while (kestrune_cs_take_new_peer_pair(s, &opened)) {
        /* counted as the answer to a profile of that peer, which the first
         * message of a conversation brings along */
        (void)kc_profile_sent_note_locked(c, opened);
        (void)kestrune_cs_send_profile(s, opened.b);
        (void)kestrune_cs_send_avatar(s, opened.b);
    }
    const uint8_t *own_bytes = kestrune_cs_user_id(s);
    if (c->dm.dm_fetch_pending || !c->config.store || !own_bytes || kc_lookups_open_locked(c, s))
        return; /* an answer ends these */
    const user_id own = user_id::from(own_bytes);
    if (now < c->dm.dm_fetch_retry_ms || now < c->dm.dm_fetch_next_ms) {
        /* one more look after what this pass's activity may have changed;
         * a look that finds nothing to fetch asks for no other */
        kc_due_locked(
            c, c->dm.dm_fetch_retry_ms > c->dm.dm_fetch_next_ms ? c->dm.dm_fetch_retry_ms : c->dm.dm_fetch_next_ms);
        return;
    }
    c->dm.dm_fetch_next_ms = now + KC_DM_PASS_EVERY_MS;
    uint32_t n = ms_conv_count(c->config.store);
    for (uint32_t i = 0; i < n; i++) {
        conv_id conv;
        if (ms_conv_id_at(c->config.store, i, &conv) != 0 || !dm_with_pairs(c, s, conv)) continue;
        if (pair_count(c->config.store, conv) > KC_DM_PAIRS_MAX) continue;
        for (uint32_t m = 0; m < 2; m++) {
            user_id peer;
            if (ms_conv_member_at(c->config.store, conv.b, m, peer.b, NULL, NULL, NULL) != 0 || peer == own) continue;
            uint8_t devices[CS_USER_DEVICES * 32];
            size_t d = ms_conv_member_devices(c->config.store, conv.b, peer.b, devices, NULL, CS_USER_DEVICES);
            for (size_t k = 0; k < d; k++) {
                if (ms_has_ratchet(c->config.store, conv.b, devices + 32 * k) == 1) continue;
                if (kc_dm_fetch_start_locked(c, s, conv, peer, devices + 32 * k, now) != 0)
                    kc_due_locked(c, c->dm.dm_fetch_next_ms); /* not sent: the next look */
                return;
            }
        }
    }
}

int kc_dm_fetch_start_locked(kestrune_client *c, cs_session *s, const conv_id &conv, const user_id &user,
                             const uint8_t device[32], uint64_t now) {
    kc_assert_locked(c);
    if (c->dm.dm_fetch_pending || kestrune_cs_lookup_user_id(s, user.b) != 0) return -1;
    c->dm.dm_fetch_pending = 1;
    c->dm.dm_fetch_conv = conv;
    c->dm.dm_fetch_user = user;
    memcpy(c->dm.dm_fetch_device, device, 32);
    c->dm.dm_fetch_retry_ms = now + KC_DM_PASS_EVERY_MS;
    return 0;
}

int kc_dm_fetch_answer_locked(kestrune_client *c, const kestrune_user_record *rec) {
    kc_assert_locked(c);
    /* one answer ends the fetch: a second about the same user is another's */
    if (!c->dm.dm_fetch_pending || c->dm.dm_fetch_answered || !rec->valid || c->dm.dm_fetch_user != rec->user_id)
        return 0;
    c->dm.dm_fetch_answer = *rec;
    c->dm.dm_fetch_answered = 1;
    return 1;
}

void kc_dm_fetch_answer_pass_locked(kestrune_client *c, cs_session *s, uint64_t now) {
    kc_assert_locked(c);
    if (!c->dm.dm_fetch_answered) return;
    const kestrune_user_record *rec = &c->dm.dm_fetch_answer;
    size_t before = c->config.store ? pair_count(c->config.store, c->dm.dm_fetch_conv) : 0;
    (void)kestrune_cs_dm_init_conv(s, c->dm.dm_fetch_conv.b, rec);
    crypto_wipe(&c->dm.dm_fetch_answer, sizeof(c->dm.dm_fetch_answer));
    c->dm.dm_fetch_answered = 0;
    size_t after = c->config.store ? pair_count(c->config.store, c->dm.dm_fetch_conv) : 0;
    int wanted = c->config.store && ms_has_ratchet(c->config.store, c->dm.dm_fetch_conv.b, c->dm.dm_fetch_device) == 1;
    if (after > before || wanted) (void)kestrune_cs_send_profile(s, c->dm.dm_fetch_conv.b);
    if (wanted) {
        c->dm.dm_fetch_retries = 0;
    } else {
        uint32_t shift = c->dm.dm_fetch_retries < 4 ? c->dm.dm_fetch_retries : 4;
        uint64_t wait = (uint64_t)KC_DM_RETRY_BASE_MS << shift;
        c->dm.dm_fetch_retry_ms = now + (wait < KC_DM_RETRY_MAX_MS ? wait : KC_DM_RETRY_MAX_MS);
        c->dm.dm_fetch_retries++;
    }
    c->dm.dm_fetch_pending = 0;
}

/* ---- direct-message sync ---- */

/* Step 1: a device listed for us in a direct conversation that our own
 * record does not know: look ourselves up again. 1 when one was found. */
static int notice_unknown_own_device(kestrune_client *c, cs_session *s, const user_id &own, uint64_t now) {
    if (c->own.own_lookup_pending || kc_lookups_open_locked(c, s)) return 0;
    if (now < c->dm.dm_unknown_retry_ms) {
        kc_due_locked(c, c->dm.dm_unknown_retry_ms);
        return 0;
    }
    uint32_t n = ms_conv_count(c->config.store);
    for (uint32_t i = 0; i < n; i++) {
        conv_id conv;
        uint8_t devices[CS_USER_DEVICES * 32];
        if (ms_conv_id_at(c->config.store, i, &conv) != 0 || ms_conv_member_count(c->config.store, conv.b) != 2)
            continue;
        size_t d = ms_conv_member_devices(c->config.store, conv.b, own.b, devices, NULL, CS_USER_DEVICES);
        for (size_t k = 0; k < d; k++) {
            const uint8_t *key = devices + 32 * k;
            if (own_device_listed(c, key)) continue;
            uint32_t slot = c->dm.dm_noticed_count;
            for (uint32_t j = 0; j < c->dm.dm_noticed_count; j++)
                if (same_key(c->dm.dm_noticed[j], key)) slot = j;
            if (slot < c->dm.dm_noticed_count && now < c->dm.dm_noticed_next_ms[slot]) {
                kc_due_locked(c, c->dm.dm_noticed_next_ms[slot]);
                continue;
            }
            if (kc_lookup_self_locked(c, s) != 0) return 1;
            if (slot == c->dm.dm_noticed_count) {
                /* a full table reuses the entry noticed longest ago */
                if (slot == KC_DM_NOTICED_MAX) {
                    slot = 0;
                    for (uint32_t j = 1; j < KC_DM_NOTICED_MAX; j++)
                        if (c->dm.dm_noticed_next_ms[j] < c->dm.dm_noticed_next_ms[slot]) slot = j;
                } else {
                    c->dm.dm_noticed_count++;
                }
                memcpy(c->dm.dm_noticed[slot], key, 32);
            }
            c->dm.dm_noticed_next_ms[slot] = now + KC_UNKNOWN_DEVICE_AGAIN_MS;
            c->dm.dm_unknown_retry_ms = now + KC_UNKNOWN_DEVICE_RETRY_MS;
            return 1;
        }
    }
    return 0;
}

void kestrune_client_dm_sync_pass(kestrune_client *c, cs_session *s, uint64_t now) {
    kc_assert_locked(c);
    const uint8_t *own_bytes = kestrune_cs_user_id(s);
    if (!c->own.own_record_ready || !c->config.store || !own_bytes) return;
    const user_id own = user_id::from(own_bytes);
    if (now < c->dm.dm_sync_next_ms) {
        kc_due_locked(c, c->dm.dm_sync_next_ms); /* one more look after this pass's activity */
        return;
    }
    c->dm.dm_sync_next_ms = now + KC_DM_PASS_EVERY_MS;
    if (notice_unknown_own_device(c, s, own, now)) return;
    if (c->own.own_device_count <= 1) return;
    if (now < c->dm.self_sync_next_ms) {
        kc_due_locked(c, c->dm.self_sync_next_ms);
        return;
    }
    uint32_t n = ms_conv_count(c->config.store);
    int stale_found = 0, opened_any = 0;
    int fresh = engine_mono_ms() - c->own.own_record_time <= KC_OWN_RECORD_FRESH_MS;
    for (uint32_t i = 0; i < n; i++) {
        conv_id conv;
        if (ms_conv_id_at(c->config.store, i, &conv) != 0 || !dm_with_pairs(c, s, conv)) continue;
        if (kestrune_cs_dm_stale_pairs(s, conv.b, &c->own.own_record) <= 0) continue;
        stale_found = 1;
        if (!fresh) break;
        if (kestrune_cs_dm_self_sync(s, conv.b, &c->own.own_record) > 0) {
            opened_any = 1;
            (void)kestrune_cs_send_profile(s, conv.b);
        }
    }
    if (stale_found && !fresh) {
        /* our device list may be old: fetch it first */
        if (!c->own.own_lookup_pending && !kc_lookups_open_locked(c, s)) (void)kc_lookup_self_locked(c, s);
        return;
    }
    /* only a conversation that needed pairs and got none waits for the next round */
    if (stale_found && !opened_any) c->dm.self_sync_next_ms = now + KC_SELF_SYNC_EVERY_MS;
}

/* ---- keys for a newly linked own device ---- */

static int link_done(const kestrune_client *c, const uint8_t key[32]) {
    for (uint32_t i = 0; i < c->dm.link_done_count; i++)
        if (same_key(c->dm.link_done[i], key)) return 1;
    return 0;
}

static void link_finish(kestrune_client *c, int shared) {
    if (c->dm.link_done_count == KC_LINK_DONE_MAX) {
        memmove(c->dm.link_done[0], c->dm.link_done[1], (KC_LINK_DONE_MAX - 1) * 32);
        c->dm.link_done_count--;
    }
    /* a refused device is remembered too: its held request is not looked at again */
    memcpy(c->dm.link_done[c->dm.link_done_count++], c->dm.link_device, 32);
    if (!shared) q_log(LOG_WARNING, "client: a device-link request for a device the account does not list was ignored");
    c->dm.link_state = 0;
    c->dm.link_next = 0;
}

void kc_link_shares_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    kestrune_device_request req;
    if (c->dm.link_state == 0 && kestrune_cs_peek_link_request(s, &req) && !link_done(c, req.device_key)) {
        memcpy(c->dm.link_device, req.device_key, 32);
        memcpy(c->dm.link_device + 32, req.signing_key, 32);
        c->dm.link_state = 1;
        c->dm.link_record_time = c->own.own_record_ready ? c->own.own_record_time : 0;
        c->dm.link_next = 0;
    }
    crypto_wipe(&req, sizeof(req));
    if (c->dm.link_state == 1) {
        /* The request is signed by our identity; the server's list of the
         * account's devices must name it too before any key goes to it. */
        if (own_device_listed(c, c->dm.link_device)) {
            c->dm.link_state = 2;
        } else if (c->own.own_record_ready && c->own.own_record_time > c->dm.link_record_time &&
                   !c->own.own_lookup_pending) {
            link_finish(c, 0);
            return;
        } else if (!c->own.own_lookup_pending) {
            (void)kc_lookup_self_locked(c, s);
            return;
        } else {
            return;
        }
    }
    const uint8_t *own_bytes = kestrune_cs_user_id(s);
    if (c->dm.link_state != 2 || !c->config.store || !own_bytes) return;
    const user_id own = user_id::from(own_bytes);
    uint32_t n = ms_conv_count(c->config.store);
    while (c->dm.link_next < n && kestrune_cs_send_room(s) >= CS_KEY_FRAMES) {
        conv_id conv;
        if (ms_conv_id_at(c->config.store, c->dm.link_next, &conv) == 0 &&
            !ms_conv_lacks_key(c->config.store, conv.b) && ms_conv_member_count(c->config.store, conv.b) > 0) {
            kestrune_member_entry *members = (kestrune_member_entry *)calloc(KC_MEMBER_LIST_MAX, sizeof(*members));
            if (!members) return;
            size_t count = kc_members_from_store(c->config.store, conv, members);
            for (size_t i = 0; i < count; i++) {
                kestrune_member_entry *m = &members[i];
                if (own != m->user_id || m->device_count >= CS_USER_DEVICES) continue;
                int present = 0;
                for (uint64_t d = 0; d < m->device_count; d++)
                    present |= same_key(m->devices[d][0], c->dm.link_device);
                if (present) continue;
                memcpy(m->devices[m->device_count][0], c->dm.link_device, 32);
                memcpy(m->devices[m->device_count][1], c->dm.link_device + 32, 32);
                m->device_count++;
            }
            int rc = count ? kestrune_cs_share_key(s, conv.b, members, count) : 0;
            crypto_wipe(members, KC_MEMBER_LIST_MAX * sizeof(*members));
            free(members);
            if (rc != 0) return; /* the same conversation next pass */
        }
        c->dm.link_next++;
    }
    if (c->dm.link_next >= n) link_finish(c, 1);
}

/* ---- conversation-key requests of member devices ---- */

static int key_served(const kestrune_client *c, const conv_id &conv, const uint8_t device[32]) {
    for (uint32_t i = 0; i < c->dm.key_served_count; i++)
        if (c->dm.key_served[i].conv == conv && same_key(c->dm.key_served[i].device.b, device)) return 1;
    return 0;
}

/* 1 when the request may be answered: the member, its identity as we keep
 * it, a signature by that identity over the device, and the device listed
 * for the member in the conversation. */
static int key_request_valid(kestrune_client *c, const kestrune_key_request *q) {
    ms_store *st = c->config.store;
    int i = member_index(st, q->conv, q->user_id);
    if (i < 0) return 0;
    uint8_t identity[32];
    if (ms_conv_member_at(st, q->conv.b, (uint32_t)i, NULL, identity, NULL, NULL) != 0 ||
        crypto_equal(identity, q->identity_key, 32) != 1)
        return 0;
    if (device_keys_verify(identity, q->device_key, q->signing_key, q->signature) != 0) return 0;
    uint8_t devices[CS_USER_DEVICES * 32], signing[CS_USER_DEVICES * 32];
    size_t d = ms_conv_member_devices(st, q->conv.b, q->user_id.b, devices, signing, CS_USER_DEVICES);
    for (size_t k = 0; k < d; k++)
        if (same_key(devices + 32 * k, q->device_key) && same_key(signing + 32 * k, q->signing_key)) return 1;
    return 0;
}

/* The current key once more to the members this device admitted (the
 * session leaves out anyone else). A new key of ours that waits for the
 * server goes again as the same new-key frame, repeating the removal it
 * made; when another member's new key came in its stead and still lists
 * those ours left out, the removal goes again under a fresh key. */
static int send_key_again(kestrune_client *c, cs_session *s, const conv_id &conv, const kestrune_member_entry *members,
                          size_t count) {
    /* without our own entry a new key would be our leave */
    const uint8_t *own = kestrune_cs_user_id(s);
    bool listed = false;
    for (size_t i = 0; own && i < count; i++)
        listed = listed || memcmp(members[i].user_id.b, own, 16) == 0;
    if (!listed) return -1;
    uint8_t pending[MS_KEY_TAG_SIZE], current[MS_KEY_TAG_SIZE];
    if (ms_admit_pending(c->config.store, conv, pending) != 1) return kestrune_cs_share_key(s, conv.b, members, count);
    uint8_t *key = (uint8_t *)crypto_secure_alloc(32);
    if (!key || ms_conv_key(c->config.store, conv.b, key) != 1 || ms_key_tag(key, current) != 0) {
        crypto_secure_free(key);
        return -1;
    }
    const int again = memcmp(current, pending, MS_KEY_TAG_SIZE) == 0;
    int rc = again || crypto_random_key(key) == 0 ? kestrune_cs_rekey(s, conv.b, key, members, count) : -1;
    crypto_secure_free(key);
    return rc;
}

void kc_key_requests_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    conv_id conv;
    while (kestrune_cs_send_room(s) >= CS_KEY_FRAMES && kestrune_cs_take_key_reshare(s, &conv)) {
        if (!c->config.store || ms_conv_lacks_key(c->config.store, conv.b)) continue;
        kestrune_member_entry *members = (kestrune_member_entry *)calloc(KC_MEMBER_LIST_MAX, sizeof(*members));
        if (!members) return;
        size_t count = kc_members_from_store(c->config.store, conv, members);
        if (count && send_key_again(c, s, conv, members, count) != 0)
            q_log(LOG_WARNING, "client: conv %02x%02x%02x%02x: the key could not be sent again", conv.b[0], conv.b[1],
                  conv.b[2], conv.b[3]);
        crypto_wipe(members, KC_MEMBER_LIST_MAX * sizeof(*members));
        free(members);
    }
    kestrune_key_request q;
    while (kestrune_cs_send_room(s) >= CS_KEY_FRAMES && kestrune_cs_take_conv_key_request(s, &q)) {
        const conv_id asked = q.conv;
        if (!c->config.store || (c->signin.keys && same_key(q.device_key, c->signin.keys->dh_pub)) ||
            key_served(c, asked, q.device_key) || ms_conv_lacks_key(c->config.store, asked.b) ||
            (ms_conv_member_count(c->config.store, asked.b) == 2 && pair_count(c->config.store, asked) > 0))
            continue;
        if (!key_request_valid(c, &q)) {
            q_log(LOG_NOTICE, "client: a conversation-key request from an unlisted device was not answered");
            continue;
        }
        if (kestrune_cs_share_key_history(s, &q) != 0) continue;
        if (c->dm.key_served_count < KC_KEY_SERVED_MAX) {
            kc_key_served *served = &c->dm.key_served[c->dm.key_served_count++];
            served->conv = asked;
            served->device = key32::from(q.device_key);
        }
    }
    crypto_wipe(&q, sizeof(q));
}

/* Whether the user asked for the removal of user from conv with a notice;
 * the wish is taken out either way. */
static bool take_removal_notice(kestrune_client *c, const conv_id &conv, const user_id &user) {
    for (uint32_t i = 0; i < c->roster.removal_notice_count; i++) {
        if (c->roster.removal_notices[i].conv != conv || c->roster.removal_notices[i].user != user) continue;
        memmove(&c->roster.removal_notices[i], &c->roster.removal_notices[i + 1],
                sizeof c->roster.removal_notices[0] * (c->roster.removal_notice_count - i - 1));
        c->roster.removal_notice_count--;
        return true;
    }
    return false;
}

void kc_removals_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    kestrune_removal r;
    while (kestrune_cs_take_removal(s, &r)) {
        void *users = r.user_count ? kc_event_copy(r.users, 16 * (size_t)r.user_count) : NULL;
        (void)kc_event_answer_about_locked(c, KC_EVENT_REMOVAL, r.landed ? 0 : KC_REMOVAL_KEPT, r.conv.b, users,
                                           users ? r.user_count : 0, 1);
        const conv_id conv = r.conv;
        for (uint32_t i = 0; i < r.user_count; i++) {
            const user_id removed = r.users[i];
            if (take_removal_notice(c, conv, removed) && r.landed) {
                kestrune_client_cmd *notice =
                    kc_person_notice_locked(c, conv, KC_REMOVED_NOTICE_FORMAT, c->status.user_id, &removed);
                if (notice) (void)kestrune_client_command_push_locked(c, notice); /* freed when refused */
            }
        }
    }
}

/* ---- member lists and the member scan ---- */

static void record_join_count(kestrune_client *c, const conv_id &conv, uint32_t count) {
    uint16_t value = count > 0xFFFF ? 0xFFFF : (uint16_t)count;
    kc_join_count *free_slot = NULL, *zero_slot = NULL;
    for (kc_join_count &j : c->slots.join_requests) {
        if (j.used && j.conv == conv) {
            j.count = value;
            return;
        }
        if (!j.used && !free_slot) free_slot = &j;
        if (j.used && j.count == 0 && !zero_slot) zero_slot = &j;
    }
    if (value == 0) return;
    kc_join_count *slot = free_slot ? free_slot : zero_slot;
    if (!slot) return;
    slot->conv = conv;
    slot->count = value;
    slot->used = 1;
}

void kc_member_list_counted_locked(kestrune_client *c, const conv_id &conv, size_t count) {
    kc_assert_locked(c);
    record_join_count(c, conv, (uint32_t)count);
    if (c->roster.scan_waiting && c->roster.scan_conv == conv) c->roster.scan_waiting = 0;
}

/* Conversations whose join requests we keep count of: those we administer
 * or moderate, and as the server's administrator those of two members. */
static int scan_wants(kestrune_client *c, cs_session *s, const conv_id &conv, const user_id &own) {
    uint8_t role = member_role(c->config.store, conv, own);
    if (role_moderates(role)) return 1;
    return kestrune_cs_account_role(s) == ROLE_ADMIN && member_index(c->config.store, conv, own) >= 0 &&
           ms_conv_member_count(c->config.store, conv.b) <= 2;
}

void kc_member_scan_locked(kestrune_client *c, cs_session *s, uint64_t now) {
    kc_assert_locked(c);
    const uint8_t *own_bytes = kestrune_cs_user_id(s);
    if (!c->config.store || !own_bytes || kestrune_cs_last_refresh_time(s) == 0) return;
    const user_id own = user_id::from(own_bytes);
    if (c->api.members_waiting && !c->api.members_ready) return;
    const uint32_t changes = c->pass.members_changes;
    if (!c->roster.scan_running && (!c->roster.scan_started || changes != c->roster.scan_changes_seen ||
                                    now - c->roster.scan_started_ms >= KC_SCAN_EVERY_MS)) {
        c->roster.scan_running = 1;
        c->roster.scan_started = 1;
        c->roster.scan_next = 0;
        c->roster.scan_changes_seen = changes;
        c->roster.scan_started_ms = now;
    }
    if (!c->roster.scan_running) {
        kc_due_locked(c, c->roster.scan_started_ms + KC_SCAN_EVERY_MS);
        return;
    }
    if (c->roster.scan_waiting) {
        if (now < c->roster.scan_wait_until_ms) {
            kc_due_locked(c, c->roster.scan_wait_until_ms);
            return;
        }
        c->roster.scan_waiting = 0; /* no answer in time: go on */
    }
    uint32_t n = ms_conv_count(c->config.store);
    while (c->roster.scan_next < n) {
        conv_id conv;
        if (ms_conv_id_at(c->config.store, c->roster.scan_next, &conv) == 0 && scan_wants(c, s, conv, own)) {
            if (kestrune_cs_send_room(s) < 1 || kestrune_cs_request_members(s, conv.b) != 0) return;
            c->roster.scan_conv = conv;
            c->roster.scan_waiting = 1;
            c->roster.scan_wait_until_ms = now + KC_SCAN_ANSWER_MS;
            c->roster.scan_next++;
            return;
        }
        c->roster.scan_next++;
    }
    c->roster.scan_running = 0;
}

/* ---- instances ---- */

static void instances_after_signin_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    c->roster.instavatar_pending = 0;
    /* a change notice before this answer is in it already */
    c->roster.directory_stale = kestrune_cs_request_directory(s) != 0;
}

/* 1 when the instance's picture file holds the image with this digest. */
static int instavatar_current(kestrune_client *c, const instance_id &id, const uint8_t hash[32]) {
    char path[4096];
    if (kc_instance_avatar_path_locked(c, id, path, sizeof path) != 0) return 1; /* nowhere to put it */
    size_t length = 0;
    unsigned char *bytes = NULL;
    if (!q_file_read_bounded(path, KC_INSTAVATAR_MAX_BYTES, &bytes, &length) || !bytes) return 0;
    uint8_t digest[64];
    int same = crypto_blake2b512(bytes, length, digest) == 0 && memcmp(digest, hash, 32) == 0;
    free(bytes);
    return same;
}

static void queue_missing_instavatars(kestrune_client *c) {
    c->roster.instavatar_count = 0;
    if (!c->jobs.directory) return;
    for (uint32_t i = 0; i < c->jobs.directory_count && c->roster.instavatar_count < KC_INSTAVATAR_QUEUE; i++) {
        const instance_descriptor *d = &c->jobs.directory[i];
        const instance_id id = d->id;
        if (!d->has_image || instavatar_current(c, id, d->image_digest)) continue;
        c->roster.instavatar_queue[c->roster.instavatar_count] = id;
        c->roster.instavatar_count++;
    }
}

void kc_directory_reply_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    kc_jobs *j = &c->jobs;
    if (!kestrune_cs_directory_ready(s)) return;
    if (!j->directory) j->directory = (instance_descriptor *)calloc(CS_DIRECTORY_MAX, sizeof(instance_descriptor));
    if (!j->directory) return;
    j->directory_count = (uint32_t)kestrune_cs_copy_directory(s, j->directory, CS_DIRECTORY_MAX);
    j->directory_generation++;
    queue_missing_instavatars(c);
}

void kc_directory_changed_locked(kestrune_client *c, cs_session *) {
    kc_assert_locked(c);
    c->roster.directory_stale = 1;
}

/* An instance picture goes to "<picture dir>/<32 hex>.png"; the name comes
 * from the id alone, so the server names no path. */
void kc_instance_image_reply_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    instance_id id;
    uint8_t *image = NULL;
    size_t length = 0;
    if (!kestrune_cs_take_instance_image(s, id.b, &image, &length)) return;
    char path[4096];
    if (image && kc_instance_avatar_path_locked(c, id, path, sizeof path) == 0 &&
        store_write_replace(path, image, length) == 0)
        c->jobs.instance_avatar_generation++;
    free(image);
    /* the answer, written or not, ends the wait for the next picture */
    if (c->roster.instavatar_pending && id == c->roster.instavatar_current) c->roster.instavatar_pending = 0;
}

void kc_instances_locked(kestrune_client *c, cs_session *s, uint64_t now) {
    kc_assert_locked(c);
    /* One picture at a time: its answer ends the wait (the reply hook). */
    if (c->roster.instavatar_pending && now >= c->roster.instavatar_deadline_ms) c->roster.instavatar_pending = 0;
    if (c->roster.instavatar_pending) kc_due_locked(c, c->roster.instavatar_deadline_ms);
    if (!c->roster.instavatar_pending && c->roster.instavatar_count > 0 && kestrune_cs_send_room(s) > 0) {
        c->roster.instavatar_current = c->roster.instavatar_queue[0];
        if (kestrune_cs_request_instance_image(s, c->roster.instavatar_current.b) == 0) {
            c->roster.instavatar_pending = 1;
            c->roster.instavatar_deadline_ms = now + KC_INSTAVATAR_ANSWER_MS;
            c->roster.instavatar_count--;
            memmove(&c->roster.instavatar_queue[0], &c->roster.instavatar_queue[1],
                    (size_t)c->roster.instavatar_count * sizeof c->roster.instavatar_queue[0]);
        }
    }
    /* A changed list: ask again; the reply hook copies the answer. */
    if (c->roster.directory_stale && kestrune_cs_request_directory(s) == 0) c->roster.directory_stale = 0;
}

/* ---- per connection ---- */

void kc_steps_after_signin_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    c->dm.key_served_count = 0;
    c->roster.scan_started = 0;
    c->roster.scan_running = 0;
    c->roster.scan_waiting = 0;
    instances_after_signin_locked(c, s);
}

void kc_steps_connection_end_locked(kestrune_client *c) {
    kc_assert_locked(c);
    /* the waiting flag would otherwise hold the member scan for good */
    c->api.members_waiting = 0;
    c->roster.scan_waiting = 0;
    c->roster.scan_running = 0;
    c->roster.instavatar_pending = 0;
    /* a link share in progress goes on after the next sign-in; a wait for
     * the own record starts again */
    if (c->dm.link_state == 1) c->dm.link_state = 0;
    /* Nobody tells us who goes offline while we are away: a peer shown
     * online is only known to have been online until now. The next
     * connection's answers say who is online then. */
    const uint64_t now_s = engine_wall_ms() / 1000;
    for (uint32_t i = 0; i < c->presence.presence_count && i < KC_PRESENCE_MAX; i++) {
        if (!c->presence.presence_online[i]) continue;
        c->presence.presence_online[i] = 0;
        if (c->presence.presence_seen[i] < now_s) c->presence.presence_seen[i] = now_s;
    }
}

void kc_presence_collect_locked(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    uint8_t ids[KC_PRESENCE_MAX][16];
    uint8_t online[KC_PRESENCE_MAX];
    const size_t n = kestrune_cs_presence_list(s, ids, online, KC_PRESENCE_MAX);
    auto listed = [&](const user_id &id) {
        for (size_t k = 0; k < n; k++)
            if (id.is(ids[k])) return true;
        return false;
    };
    for (size_t i = 0; i < n; i++) {
        const user_id who = user_id::from(ids[i]);
        uint32_t j = 0;
        while (j < c->presence.presence_count && c->presence.presence_ids[j] != who)
            j++;
        if (j == c->presence.presence_count) {
            if (c->presence.presence_count < KC_PRESENCE_MAX) {
                c->presence.presence_count++;
            } else {
                /* Full: a user only an earlier connection knew makes room.
                 * There is always one, as the session lists at most as many
                 * users as the copy holds and this one is not in the copy. */
                j = 0;
                while (j < KC_PRESENCE_MAX && listed(c->presence.presence_ids[j]))
                    j++;
                if (j == KC_PRESENCE_MAX) continue;
            }
            c->presence.presence_ids[j] = who;
            c->presence.presence_seen[j] = 0;
        }
        c->presence.presence_online[j] = online[i] ? 1 : 0;
        const uint64_t seen = kestrune_cs_presence_of(s, ids[i]);
        if (seen > c->presence.presence_seen[j]) c->presence.presence_seen[j] = seen;
    }
}

void kc_remove_store_backups_locked(kestrune_client *c) {
    kc_assert_locked(c);
    if (c->pass.store_backups_removed || !c->config.store_path) return;
    c->pass.store_backups_removed = 1;
    if (ms_remove_backups(c->config.store_path) > 0) q_log(LOG_INFO, "client: the store copies set aside were removed");
}
