/* New conversations made in one call (the id and the key are drawn here and
 * the key never leaves the engine), and the role sync run on the worker. */
#include <stdlib.h>
#include <string.h>

#include "client_session_requests.h"
#include "crypto_core.h"
#include "engine_clock.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"

uint64_t kestrune_client_wall_ms(void) { return engine_wall_ms(); }

/* A fresh id and key: 0, or KC_NEW_CONV_NO_KEY (the key wiped). */
static int draw_conv(conv_id *conv, key32 *key) {
    if (crypto_random_bytes(conv->b, ID_LEN) == CRYPTO_OK && crypto_random_bytes(key->b, KEY32_LEN) == CRYPTO_OK)
        return 0;
    crypto_wipe(key->b, KEY32_LEN);
    return KC_NEW_CONV_NO_KEY;
}

int kestrune_client_new_group(kestrune_client *c, const kestrune_member_entry *members, size_t count, const char *name,
                              conv_id *conv_out) {
    if (!c || !members || count == 0 || !conv_out) return -1;
    conv_id conv;
    key32 key;
    int r = draw_conv(&conv, &key);
    if (r != 0) return r;
    r = kestrune_client_create_group(c, conv.b, key.b, members, count);
    crypto_wipe(key.b, sizeof key.b);
    if (r != 0) return -1;
    if (name && name[0]) (void)kestrune_client_rename_conv(c, conv.b, name);
    *conv_out = conv;
    return 0;
}

const char *kestrune_client_new_conv_text(int result) {
    switch (result) {
        case 0:
            return "created";
        case KC_NEW_CONV_NO_KEY:
            return "no random bytes for the id or the key";
        case KC_NEW_CONV_NO_NAME:
            return "a channel needs a name";
        default:
            return "not posted";
    }
}

int kestrune_client_new_channel(kestrune_client *c, uint8_t visibility, const instance_id *instance, const char *name,
                                const char *title, conv_id *conv_out) {
    if (!c || !conv_out) return -1;
    /* An unnamed channel shows as nothing but its id, to its members too. */
    if (!name || name[strspn(name, " ")] == 0) return KC_NEW_CONV_NO_NAME;
    conv_id conv;
    key32 key;
    int r = draw_conv(&conv, &key);
    if (r != 0) return r;
    r = kestrune_client_create_channel(c, conv.b, key.b, visibility, NULL, 0, instance ? instance->b : NULL);
    crypto_wipe(key.b, sizeof key.b);
    if (r != 0) return -1;
    (void)kestrune_client_rename_conv(c, conv.b, name);
    /* the directory title is for the directory: a private channel is not
     * listed, and its name stays between its members */
    if (visibility == 1 && title && title[0]) (void)kestrune_client_set_conv_title(c, conv.b, title);
    *conv_out = conv;
    return 0;
}

int kestrune_client_start_chat(kestrune_client *c, const kestrune_user_record *rec, const char *local_name,
                               conv_id *conv_out) {
    if (!c || !rec || !rec->valid || !conv_out) return -1;
    conv_id existing;
    if (kestrune_client_find_dm_conv(c, rec->user_id.b, existing.b) == 1) {
        if (local_name && local_name[0]) (void)kestrune_client_ensure_conv_title(c, existing.b, local_name);
        *conv_out = existing;
        return 1;
    }
    conv_id conv;
    key32 key;
    int r = draw_conv(&conv, &key);
    if (r != 0) return r;
    kestrune_member_entry member;
    kestrune_cs_lookup_to_member(&member, rec);
    r = kestrune_client_create_group(c, conv.b, key.b, &member, 1);
    crypto_wipe(&member, sizeof member);
    crypto_wipe(key.b, sizeof key.b);
    if (r != 0) return -1;
    if (local_name && local_name[0]) (void)kestrune_client_set_conv_title_local(c, conv.b, local_name);
    (void)kestrune_client_set_dm_peer(c, conv.b, rec->user_id.b, rec->identity_key);
    *conv_out = conv;
    return 0;
}

/* ---- the role sync ---- */

static void role_sync_end_locked(kestrune_client *c, int32_t result, int removed, int added, size_t left) {
    kc_role_sync *r = &c->role_sync;
    kc_event_role_sync *p = (kc_event_role_sync *)calloc(1, sizeof(*p));
    if (p) {
        p->removed = removed ? 1 : 0;
        p->added = added ? 1 : 0;
        p->left = left;
    }
    (void)kc_event_answer_about_locked(c, KC_EVENT_ROLE_SYNC, result, r->conv.b, p, p ? 1 : 0, 1);
    (void)kc_request_drop_locked(c, r->accounts_request);
    memset(r, 0, sizeof(*r));
}

int kestrune_client_sync_roles(kestrune_client *c, const conv_id &conv, uint32_t mask) {
    if (!c) return -1;
    kc_lock(c);
    kc_role_sync *r = &c->role_sync;
    int rc = -1;
    if (r->state == KC_ROLE_SYNC_IDLE) {
        kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_LIST_ACCOUNTS);
        if (cmd && kestrune_client_command_push_locked(c, cmd) == 0) {
            r->accounts_request = kestrune_client_last_request(c);
            r->state = KC_ROLE_SYNC_ACCOUNTS;
            r->conv = conv;
            r->mask = mask;
            /* the run's own id comes last: it is the caller's */
            r->request = kc_request_new_locked(c, KC_EVENT_ROLE_SYNC, conv.b, KC_REQUEST_JOB);
            rc = 0;
        }
    }
    if (rc != 0) kc_request_refused(c);
    kc_unlock(c);
    return rc;
}

int kc_role_sync_accounts_locked(kestrune_client *c, const kestrune_account_entry *list, size_t count) {
    kc_role_sync *r = &c->role_sync;
    if (r->state != KC_ROLE_SYNC_ACCOUNTS || kc_request_oldest_locked(c, KC_EVENT_ACCOUNTS) != r->accounts_request)
        return 0;
    (void)kc_request_drop_locked(c, r->accounts_request);
    r->accounts_request = 0;
    r->account_count = 0;
    for (size_t i = 0; list && i < count && i < KC_ROLE_SYNC_ACCOUNTS_MAX; i++) {
        r->accounts[i].user = list[i].user_id;
        r->accounts[i].role = list[i].role;
        r->account_count++;
    }
    r->state = KC_ROLE_SYNC_LISTED;
    return 1;
}

/* The account list is in: one removal, else the look-up of one holder to
 * add, else the count. */
static void role_sync_change_locked(kestrune_client *c, cs_session *s) {
    kc_role_sync *r = &c->role_sync;
    if (r->mask == 0) { /* no auto-join role: nothing to bring in line */
        role_sync_end_locked(c, 0, 0, 0, 0);
        return;
    }
    kc_member_changes *changes = (kc_member_changes *)calloc(1, sizeof(*changes));
    if (!changes || kc_member_devices_locked(c, r->conv, r->mask, r->accounts, r->account_count, changes) != 0) {
        free(changes);
        role_sync_end_locked(c, -1, 0, 0, 0);
        return;
    }
    size_t left = changes->add.count;
    if (changes->remove.count > 0) {
        /* One removal a run: each removal is a new key, and additions wait
         * for a run without one, so that the member going never gets the
         * key of the member coming. */
        int removed = kc_rekey_without_locked(c, r->conv, user_id::from(changes->remove.ids[0])) == 0;
        free(changes);
        role_sync_end_locked(c, removed ? 0 : -1, removed, 0, left);
        return;
    }
    if (left == 0 || kestrune_cs_lookup_user_id(s, changes->add.ids[0]) != 0) {
        free(changes);
        role_sync_end_locked(c, left == 0 ? 0 : -1, 0, 0, left);
        return;
    }
    r->user = user_id::from(changes->add.ids[0]);
    free(changes);
    r->left = left;
    r->deadline_ms = engine_mono_ms() + KC_ROLE_SYNC_TIMEOUT_MS;
    r->state = KC_ROLE_SYNC_LOOKUP;
}

int kc_role_sync_lookup_locked(kestrune_client *c, const kestrune_user_record *rec) {
    kc_role_sync *r = &c->role_sync;
    if (r->state != KC_ROLE_SYNC_LOOKUP || !rec->valid || r->user != rec->user_id) return 0;
    kestrune_cs_lookup_to_member(&r->found, rec);
    r->state = KC_ROLE_SYNC_FOUND;
    return 1;
}

/* The holder's look-up answered: the holder is added (the change goes out
 * as a command), and the run ends. */
static void role_sync_add_locked(kestrune_client *c) {
    kc_role_sync *r = &c->role_sync;
    const int added = kc_add_member_locked(c, r->conv, &r->found) == 0;
    role_sync_end_locked(c, added ? 0 : -1, 0, added, r->left);
}

void kc_role_sync_pass_locked(kestrune_client *c, cs_session *s, uint64_t now_ms) {
    kc_role_sync *r = &c->role_sync;
    if (r->state == KC_ROLE_SYNC_LISTED)
        role_sync_change_locked(c, s);
    else if (r->state == KC_ROLE_SYNC_FOUND)
        role_sync_add_locked(c);
    else if (r->state == KC_ROLE_SYNC_ACCOUNTS && !kestrune_client_request_waiting_locked(c, r->accounts_request))
        role_sync_end_locked(c, -1, 0, 0, 0); /* the account list did not go out */
    else if (r->state == KC_ROLE_SYNC_LOOKUP && now_ms >= r->deadline_ms)
        role_sync_end_locked(c, -1, 0, 0, r->left);
    else if (r->state == KC_ROLE_SYNC_LOOKUP)
        kc_due_locked(c, r->deadline_ms);
}

void kc_role_sync_connection_end_locked(kestrune_client *c) {
    kc_role_sync *r = &c->role_sync;
    /* An account list still queued is asked for on the next connection;
     * one that went out ends as not sent, and the pass then ends the run. */
    if (r->state == KC_ROLE_SYNC_LOOKUP || r->state == KC_ROLE_SYNC_FOUND || r->state == KC_ROLE_SYNC_LISTED)
        role_sync_end_locked(c, -1, 0, 0, r->left);
}
