/* The command queue from the interface to the worker, and the dispatch of
 * each command kind to the one session request or store change it names. */
#include <stdlib.h>
#include <string.h>

#include "client_session_requests.h"
#include "client_session_results.h"
#include "crypto_core.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_outbox.h"
#include "msg_conv.h"
#include "msg_left.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "q_platform_mem.h"

static kc_dispatch_hook g_hook;
static void *g_hook_user;

void kc_set_dispatch_hook(kc_dispatch_hook hook, void *user) {
    __atomic_store_n(&g_hook, (kc_dispatch_hook) nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_hook_user, user, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_hook, hook, __ATOMIC_SEQ_CST);
}

/* ---- The queue ---- */

static void free_text(char *t) {
    if (!t) return;
    crypto_wipe(t, strlen(t));
    free(t);
}

void kestrune_client_command_free(kestrune_client_cmd *cmd) {
    if (!cmd) return;
    if (cmd->members) {
        crypto_wipe(cmd->members, (size_t)cmd->member_count * sizeof(kestrune_member_entry));
        free(cmd->members);
    }
    free_text(cmd->text);
    free_text(cmd->second_text);
    if (cmd->id_list) {
        crypto_wipe(cmd->id_list, (size_t)cmd->id_count * 16);
        free(cmd->id_list);
    }
    /* the key, and the invite key in reference; explicit_bzero is never
     * optimised away either, and is cheaper than crypto_wipe on this path,
     * which every command takes */
    explicit_bzero(cmd, sizeof(*cmd));
    free(cmd);
}

kestrune_client_cmd *kestrune_client_command_new(uint32_t kind) {
    /* malloc and a zeroing the compiler cannot turn back into calloc:
     * glibc's calloc passes by the per-thread cache, and a command is made
     * and freed once per post */
    kestrune_client_cmd *cmd = (kestrune_client_cmd *)malloc(sizeof(kestrune_client_cmd));
    if (!cmd) {
        q_log(LOG_ERR, "client: no memory for a command of kind %u", kind);
        return NULL;
    }
    explicit_bzero(cmd, sizeof(*cmd));
    cmd->kind = kind;
    return cmd;
}

int kestrune_client_command_push_locked(kestrune_client *c, kestrune_client_cmd *cmd) {
    if (!c || !cmd) {
        q_log(LOG_DEBUG, "if( !(%s) ) assert at line %d of %s", "c && cmd", __LINE__, __FILE__);
        kestrune_client_command_free(cmd);
        return -1;
    }
    kc_assert_locked(c);
    /* A text is in the store from here on: refused when it cannot be. The
     * texts of an earlier run were taken in already and all come back, past
     * the bound too (at most a pass's worth more than it). */
    if (!c->config.store || (c->queue.queue_count >= KC_QUEUE_MAX && !cmd->taken_back) ||
        kc_outbox_accept_locked(c, cmd) != 0) {
        kestrune_client_command_free(cmd);
        kc_request_refused(c);
        return -1;
    }
    cmd->next = NULL;
    const kc_request_row *row = kc_request_row_of(cmd->kind);
    uint32_t answer = row ? row->event : 0;
    uint32_t flags = cmd->kind == KC_CMD_LOOKUP_BY_ID ? KC_REQUEST_BY_ID : 0;
    /* a look-up by id is always for a chat; by name when the window asks */
    if (cmd->kind == KC_CMD_LOOKUP_BY_ID || (cmd->kind == KC_CMD_LOOKUP && cmd->flag)) flags |= KC_REQUEST_START_CHAT;
    /* the search ends by itself; a password change's answer may come only
     * after a reconnect */
    if (cmd->kind == KC_CMD_SEARCH_START || cmd->kind == KC_CMD_CHANGE_PASSWORD) flags |= KC_REQUEST_JOB;
    cmd->request = kc_request_new_locked(c, answer, kc_request_subject(row, cmd), flags);
    if (c->queue.queue_tail)
        c->queue.queue_tail->next = cmd;
    else
        c->queue.queue_head = cmd;
    c->queue.queue_tail = cmd;
    c->queue.queue_count++;
    return 0;
}

int kestrune_client_withdraw(kestrune_client *c, uint64_t request) {
    if (!c || !request) return -1;
    kc_lock(c);
    /* The worker takes a command off the queue only under the mutex, after
     * it went out: one still linked here has not reached the server. */
    kestrune_client_cmd *prev = NULL, *cmd = c->queue.queue_head;
    while (cmd && cmd->request != request) {
        prev = cmd;
        cmd = cmd->next;
    }
    if (cmd) {
        if (prev)
            prev->next = cmd->next;
        else
            c->queue.queue_head = cmd->next;
        if (c->queue.queue_tail == cmd) c->queue.queue_tail = prev;
        c->queue.queue_count--;
        (void)kc_request_drop_locked(c, request);
        if (cmd->kind == KC_CMD_SEND_TEXT) kc_outbox_settle_locked(c, conv_id::from(cmd->conv), cmd->message_id);
    }
    kc_unlock(c);
    if (!cmd) return -1;
    kestrune_client_command_free(cmd);
    return 0;
}

int kestrune_client_command_push(kestrune_client *c, kestrune_client_cmd *cmd) {
    if (!c) return kestrune_client_command_push_locked(NULL, cmd);
    kc_lock(c);
    int r = kestrune_client_command_push_locked(c, cmd);
    kc_unlock(c);
    return r;
}

int kestrune_client_post_lookup(kestrune_client *c, const char *name, int start_chat) {
    if (!c || !name) return -1;
    size_t n = strnlen(name, KC_NAME_SIZE);
    if (n == 0 || n >= KC_NAME_SIZE) return -1;
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_LOOKUP);
    if (!cmd) return -1;
    memcpy(cmd->name, name, n + 1);
    cmd->flag = start_chat ? 1 : 0;
    return kestrune_client_command_push(c, cmd);
}

/* ---- Categories ---- */

size_t kc_split_categories(const char *text, char out[KC_CATEGORY_MAX][KC_CATEGORY_BYTES + 1]) {
    size_t count = 0;
    const char *p = text;
    while (p && *p && count < KC_CATEGORY_MAX) {
        const char *end = strchr(p, '\n');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n > 0) {
            size_t keep = n < KC_CATEGORY_BYTES ? n : KC_CATEGORY_BYTES;
            memcpy(out[count], p, keep);
            out[count][keep] = 0;
            count++;
        }
        p = end ? end + 1 : NULL;
    }
    return count;
}

/* ---- Kinds with more than one step ---- */

static size_t text_length(const char *text) { return text ? strlen(text) : 0; }

/* KC_CMD_CREATE_GROUP: after the key distribution, a conversation of two whose other
 * member is the one we just looked up gets its device pairs at once. An
 * answer that already opened pairs names one-time prekeys the peer has used
 * up by now, and a pair opened with one of them loses every text until the
 * peer opens one the other way: that member's prekeys are asked for again,
 * and the conversation key carries the texts until they come. */
static int create_group(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    if (kestrune_cs_create_conv(s, cmd->conv, cmd->key, cmd->members, (size_t)cmd->member_count) != 0) return -1;
    const uint8_t *own = kestrune_cs_user_id(s);
    kc_lookup_kept *looked = &c->slots.lookup;
    if (cmd->member_count != 2 || !own || !looked->record.valid) return 0;
    const kestrune_member_entry *other =
        memcmp(cmd->members[0].user_id.b, own, 16) ? &cmd->members[0] : &cmd->members[1];
    if (other->user_id != looked->record.user_id) return 0;
    if (looked->spent) {
        if (other->device_count >= 1 && other->device_count <= CS_USER_DEVICES &&
            kc_dm_fetch_start_locked(c, s, conv_id::from(cmd->conv), other->user_id, other->devices[0][0],
                                     engine_mono_ms()) != 0)
            q_log(LOG_INFO, "client: no fresh prekeys asked for: the new conversation goes under its key");
        return 0;
    }
    looked->spent = 1;
    if (kestrune_cs_dm_init_conv(s, cmd->conv, &looked->record) != 0)
        q_log(LOG_INFO, "client: no direct-message pair could be opened yet");
    return 0;
}

/* KC_CMD_SEND_TEXT. A text the store's log holds goes out under the id it was given
 * (a text from an earlier run whose copy is stored already went out
 * before a kill, and is settled); one that cannot be sealed is stored as
 * not sent, a failure the chat shows, instead of vanishing (one whose
 * conversation is gone is dropped). Either copy settles it once the pass's
 * batch is committed. */
static int send_text(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    const size_t n = text_length(cmd->text);
    if (!cmd->message_id) return kestrune_cs_send_text(s, cmd->conv, cmd->text, n);
    if (cmd->taken_back && kestrune_cs_own_message_stored(s, conv_id::from(cmd->conv), cmd->message_id)) {
        kc_outbox_settle_locked(c, conv_id::from(cmd->conv), cmd->message_id);
        return 0;
    }
    int rc = kestrune_cs_send_text_as(s, conv_id::from(cmd->conv), cmd->message_id, cmd->text, n);
    if (rc == CS_SEND_FAILED) {
        q_log(LOG_WARNING, "client: a text could not be sealed: kept as not sent");
        if (kestrune_cs_keep_unsent_text(s, conv_id::from(cmd->conv), cmd->message_id, cmd->text, n) == 0)
            kc_outbox_sealed_locked(c, conv_id::from(cmd->conv), cmd->message_id);
        else if (!ms_conv_find(c->config.store, conv_id::from(cmd->conv)))
            /* its conversation is gone: nowhere to keep it */
            kc_outbox_settle_locked(c, conv_id::from(cmd->conv), cmd->message_id);
        return -1;
    }
    /* sent, its copy not stored: the log brings it back at the next open */
    if (rc == CS_SEND_OK) kc_outbox_sealed_locked(c, conv_id::from(cmd->conv), cmd->message_id);
    return rc == CS_SEND_OK ? 0 : -1;
}

static int mark_read(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    /* KC_CMD_MARK_READ: the highest server sequence among the others' messages in
     * memory, read in place: a copy of each message would hold the mutex
     * for milliseconds in a long conversation. Not their ids: each sending
     * device counts its own, so one id would pass another device's texts
     * the reader never saw. */
    const uint8_t *own = kestrune_cs_user_id(s);
    uint64_t seq = c->config.store && own
                       ? ms_conv_newest_other_seq(c->config.store, conv_id::from(cmd->conv), user_id::from(own))
                       : 0;
    return seq ? kestrune_cs_send_seen(s, cmd->conv, seq) : 0; /* nothing to mark while every message is ours */
}

/* KC_CMD_ANNOUNCE_PROFILE: the profile, then the avatar; each sends nothing when we have none. */
static int announce_profile(cs_session *s, const kestrune_client_cmd *cmd) {
    int r = kestrune_cs_send_profile(s, cmd->conv);
    int a = kestrune_cs_send_avatar(s, cmd->conv);
    return r != 0 ? r : a;
}

/* KC_CMD_LEAVE. With members the others must get a key the leaver never held;
 * alone, the server must still learn that we left, or it lists the group
 * again at the next sign-in. The conversation goes only once that frame was
 * queued, so that a failed leave stays visible instead of leaving the
 * others on the old key. */
static int leave(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    if (kestrune_cs_rekey(s, cmd->conv, cmd->key, cmd->members, (size_t)cmd->member_count) != 0) return -1;
    return ms_conv_delete(c->config.store, cmd->conv);
}

/* KC_CMD_REVOKE_DEVICE: the revoked key and rekey-pending follow only a queued frame; a
 * failure answers at once so that the interface stops waiting. */
static int revoke_device(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    if (kestrune_cs_revoke_device(s, cmd->reference, cmd->second_device_key) != 0) {
        c->slots.device_result = KC_RESULT_NOT_SENT;
        c->slots.device_ready = 1;
        return -1;
    }
    memcpy(c->revoke.revoked_device_key, cmd->reference, 32);
    memcpy(c->revoke.revoked_device_keys, cmd->reference, 32); /* both keys, for the rekey */
    memcpy(c->revoke.revoked_device_keys + 32, cmd->second_device_key, 32);
    c->revoke.rekey_pending = 1;
    return 0;
}

/* KC_CMD_REKEY_WITHOUT_DEVICE: the device's two public keys travel as reference and second key. */
static int rekey_without_device(cs_session *s, const kestrune_client_cmd *cmd) {
    if (!cmd->member_count) return 0;
    uint8_t device[64];
    memcpy(device, cmd->reference, 32);
    memcpy(device + 32, cmd->second_device_key, 32);
    int r = kestrune_cs_rekey_without_device(s, cmd->conv, cmd->members, (size_t)cmd->member_count, device);
    crypto_wipe(device, sizeof(device));
    return r;
}

static int save_categories(cs_session *s, const kestrune_client_cmd *cmd) {
    static_assert(KC_CATEGORY_BYTES + 1 == CS_CATEGORY_LINE_SIZE, "one category line slot");
    char lines[KC_CATEGORY_MAX][KC_CATEGORY_BYTES + 1];
    size_t n = kc_split_categories(cmd->text, lines);
    int r = kestrune_cs_save_categories(s, cmd->conv, lines, n);
    crypto_wipe(lines, sizeof(lines));
    return r;
}

static int older_history(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    if (kc_jobs_older_history_send_locked(c, s, cmd) == 0) return 0;
    c->slots.history_page_counter++; /* the interface stops waiting for this page */
    c->slots.history_page_pending = 0;
    return -1;
}

/* The goodbyes sent before an account is deleted: the frames go ahead of
 * the deletion on the one connection, whose ring must keep room for it. */
#define KC_GOODBYES_MAX 32

/* Every conversation this account shares with others, and is still in,
 * hears from this device that the account goes: the server tells nobody,
 * and a member's device is what the others take a notice from. */
static void say_goodbye(kestrune_client *c, cs_session *s) {
    ms_store *st = c->config.store;
    const uint8_t *own = kestrune_cs_user_id(s);
    if (!st || !own) return;
    uint32_t said = 0;
    const uint32_t n = ms_conv_count(st);
    for (uint32_t i = 0; i < n && said < KC_GOODBYES_MAX; i++) {
        conv_id conv;
        if (ms_conv_id_at(st, i, &conv) != 0 || ms_conv_was_removed(st, conv) == 1 || ms_conv_was_left(st, conv) == 1)
            continue;
        const uint32_t members = ms_conv_member_count(st, conv.b);
        bool in = false;
        for (uint32_t m = 0; m < members && !in; m++) {
            user_id uid;
            in = ms_conv_member_at(st, conv.b, m, uid.b, NULL, NULL, NULL) == 0 && uid.is(own);
        }
        if (members >= 2 && in && kestrune_cs_send_account_gone(s, conv) == 0) said++;
    }
}

static int delete_account(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    say_goodbye(c, s);
    if (kestrune_cs_delete_account(s, cmd->text) == 0) return 0;
    c->slots.delete_result = KC_RESULT_NOT_SENT;
    c->slots.delete_ready = 1;
    return -1;
}

/* KC_CMD_CHANGE_PASSWORD: text holds the old password, second text the new one, which
 * becomes the pending new password once the request is queued. */
static int change_password(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    char *pending = NULL;
    if (cmd->second_text) {
        size_t n = strlen(cmd->second_text);
        pending = (char *)q_mem_secure_alloc(n + 1);
        if (pending) memcpy(pending, cmd->second_text, n + 1);
    }
    if (!pending || kestrune_cs_change_password(s, cmd->text, cmd->second_text, c->config.key_file) != 0) {
        q_mem_secure_free(pending);
        c->signin.password_change_result = KC_RESULT_NOT_SENT;
        c->signin.password_change_ready = 1;
        return -1;
    }
    q_mem_secure_free(c->signin.pending_new_password); /* wipes an earlier one */
    c->signin.pending_new_password = pending;
    return 0;
}

static int reset_dm(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    int n = kestrune_cs_dm_reset(s, cmd->conv);
    if (n > 0) { /* the upkeep opens new pairs at once */
        c->dm.dm_fetch_retries = 0;
        c->dm.dm_fetch_retry_ms = 0;
        c->dm.dm_fetch_next_ms = 0;
    }
    return n < 0 ? -1 : 0;
}

/* Runs one command's action; non-zero when it could not be sent or done.
 * Fields by kind: conv holds the conversation, instance the invite id
 * (joining an instance) or the instance id (leaving one, its invites,
 * categories, moderation, roles and members); reference the target's device
 * key (deleting, reacting to or editing a message), the first device key
 * (revoking a device, rekeying without one), the invite key (revoking an
 * invite) or the category index, flag and mode (a channel's category); value
 * the message id, cut-off, timer, mask, expiry, cursor or read position;
 * text the message, title, search, category lines or password (changing it:
 * text the old, second text the new). */
static int dispatch(kestrune_client *c, cs_session *s, kestrune_client_cmd *cmd) {
    const uint8_t *conv = cmd->conv;
    const kestrune_member_entry *members = cmd->members;
    size_t count = (size_t)cmd->member_count;
    /* a request built from its row: the id its answer is about, the number it sets */
    const kc_request_row *row = kc_request_row_of(cmd->kind);
    const wire_request_row *plain = row ? wire_plain_request_of(row->request) : NULL;
    if (plain && plain->build == WIRE_REQUEST_FROM_ROW)
        return kestrune_cs_send_plain_request(s, row->request, kc_request_subject(row, cmd), (uint32_t)cmd->value);
    switch (cmd->kind) {
        case KC_CMD_LOOKUP:
            return kestrune_cs_lookup_user(s, cmd->name);
        case KC_CMD_CREATE_GROUP:
            return create_group(c, s, cmd);
        case KC_CMD_SEND_TEXT:
            return send_text(c, s, cmd);
        case KC_CMD_SYNC:
            return kestrune_cs_send_sync(s);
        case KC_CMD_SET_TITLE_LOCAL:
            return cmd->text ? ms_conv_set_name(c->config.store, conv, cmd->text) : 0;
        case KC_CMD_SET_DM_PEER:
            return ms_conv_set_identity(c->config.store, conv, cmd->user.b, cmd->key);
        case KC_CMD_TYPING:
            return kestrune_cs_send_typing(s, conv);
        case KC_CMD_MARK_READ:
            return mark_read(c, s, cmd);
        case KC_CMD_ANNOUNCE_PROFILE:
            return announce_profile(s, cmd);
        case KC_CMD_RENAME:
            return kestrune_cs_send_rename(s, conv, cmd->text);
        case KC_CMD_REKEY:
            return kestrune_cs_rekey(s, conv, cmd->key, members, count);
        case KC_CMD_SEND_NOTICE:
            return kestrune_cs_send_notice(s, conv, cmd->text, text_length(cmd->text));
        case KC_CMD_LEAVE:
            return leave(c, s, cmd);
        case KC_CMD_LIST_CHANNELS:
            return kestrune_cs_list_channels(s);
        case KC_CMD_JOIN_CHANNEL:
            return kestrune_cs_join_channel(s, conv);
        case KC_CMD_CREATE_CHANNEL:
            return kestrune_cs_create_channel(s, conv, cmd->key, members, count, cmd->small_value,
                                              cmd->instance_present ? cmd->instance.b : NULL);
        case KC_CMD_LIST_PENDING_ACCOUNTS:
            return kestrune_cs_list_pending_accounts(s);
        case KC_CMD_APPROVE_ACCOUNT:
            return kestrune_cs_approve_account(s, cmd->user.b, cmd->flag);
        case KC_CMD_SET_ACCOUNT_ROLE:
            return kestrune_cs_set_account_role(s, cmd->user.b, cmd->flag);
        case KC_CMD_LIST_ACCOUNTS:
            return kestrune_cs_list_accounts(s);
        case KC_CMD_DELETE_MESSAGE:
            return kestrune_cs_send_delete(s, conv, cmd->user.b, cmd->value, cmd->reference);
        case KC_CMD_REACTION:
            if (!cmd->text) return 0;
            return kestrune_cs_send_reaction(s, conv, cmd->user.b, cmd->value, cmd->reference, cmd->text, cmd->flag);
        case KC_CMD_REPLY:
            if (!cmd->text) return 0;
            return kestrune_cs_send_reply(s, conv, cmd->user.b, cmd->value, cmd->text, strlen(cmd->text));
        case KC_CMD_EDIT:
            if (!cmd->text) return 0;
            return kestrune_cs_send_edit(s, conv, cmd->value, cmd->reference, cmd->text, strlen(cmd->text));
        case KC_CMD_SET_MEMBER_CAN_POST:
            return kestrune_cs_set_member_can_post(s, conv, cmd->user.b, cmd->flag);
        case KC_CMD_DELETE_CONV_FOR_ALL:
            return kestrune_cs_delete_conv_for_all(s, conv);
        case KC_CMD_SET_MEMBER_LEVEL:
            return kestrune_cs_set_member_level(s, conv, cmd->user.b, cmd->flag);
        case KC_CMD_PURGE_MEMBER_MESSAGES:
            return kestrune_cs_purge_member_messages(s, conv, cmd->user.b, cmd->value);
        case KC_CMD_REQUEST_MEMBERS:
            return kestrune_cs_request_members(s, conv);
        case KC_CMD_DENY_JOIN_REQUEST:
            return kestrune_cs_deny_join_request(s, conv, cmd->user.b);
        case KC_CMD_ADD_MEMBER:
            return kestrune_cs_add_member(s, conv_id::from(conv), members, count);
        case KC_CMD_REVOKE_DEVICE:
            return revoke_device(c, s, cmd);
        case KC_CMD_SET_DEVICE_NAME:
            return kc_set_device_name_locked(c, s, cmd);
        case KC_CMD_OWN_DEVICES_SEEN:
            return kc_own_devices_seen_locked(c, cmd);
        case KC_CMD_REKEY_WITHOUT_DEVICE:
            return rekey_without_device(s, cmd);
        case KC_CMD_SEARCH_USERS:
            return kestrune_cs_search_users(s, cmd->text ? cmd->text : "");
        case KC_CMD_SET_MODERATION_SCOPE:
            return kestrune_cs_set_moderation_scope(s, cmd->user.b, cmd->flag, cmd->id_list, (size_t)cmd->id_count);
        case KC_CMD_JOIN_INSTANCE:
            return kestrune_cs_join_invite(s, conv);
        case KC_CMD_LEAVE_INSTANCE:
            return kestrune_cs_leave_instance(s, conv);
        case KC_CMD_CREATE_INVITE:
            return kestrune_cs_create_invite(s, conv, cmd->value, cmd->second_value);
        case KC_CMD_REQUEST_INVITES:
            return kestrune_cs_list_invites(s, conv);
        case KC_CMD_REVOKE_INVITE:
            return kestrune_cs_revoke_invite(s, conv, cmd->reference);
        case KC_CMD_SET_CATEGORIES:
            return save_categories(s, cmd);
        case KC_CMD_SET_CHANNEL_CATEGORY:
            return kestrune_cs_set_channel_category(s, conv, cmd->reference[0], cmd->reference[1], cmd->reference[2]);
        case KC_CMD_INSTANCE_MODERATE:
            return kestrune_cs_instance_moderate(s, conv, cmd->user.b, cmd->flag);
        case KC_CMD_INSTANCE_SET_ROLE:
            return kestrune_cs_instance_set_role(s, conv, cmd->user.b, cmd->flag);
        case KC_CMD_REQUEST_INSTANCE_MEMBERS:
            return kestrune_cs_request_instance_members(s, conv);
        case KC_CMD_OLDER_HISTORY:
            return older_history(c, s, cmd);
        case KC_CMD_SEARCH_START:
            return kc_search_plan_locked(c, s, cmd);
        case KC_CMD_DELETE_ACCOUNT:
            return delete_account(c, s, cmd);
        case KC_CMD_CHANGE_PASSWORD:
            return change_password(c, s, cmd);
        case KC_CMD_SET_CONV_TITLE:
            return kestrune_cs_set_conv_title(s, conv, cmd->text ? cmd->text : "");
        case KC_CMD_SEND_READ_POSITION:
            return kestrune_cs_send_read_position(s, conv, cmd->value);
        case KC_CMD_LOOKUP_BY_ID:
            return kestrune_cs_lookup_user_id(s, cmd->user.b);
        case KC_CMD_RESET_DM:
            return reset_dm(c, s, cmd);
        case KC_CMD_SEND_STICKER:
            return kestrune_cs_send_sticker(s, conv, cmd->text ? cmd->text : cmd->name);
        default: /* 57 to 60 carry no action */
            return 0;
    }
}

/* What the user says in a conversation: it goes out after the messages an
 * earlier connection left "not confirmed", which were said before it. */
static bool said_in_conversation(uint32_t kind) {
    switch (kind) {
        case KC_CMD_SEND_TEXT:
        case KC_CMD_SEND_NOTICE:
        case KC_CMD_REPLY:
        case KC_CMD_SEND_STICKER:
        case KC_CMD_EDIT:
        case KC_CMD_DELETE_MESSAGE:
        case KC_CMD_REACTION:
            return true;
        default:
            return false;
    }
}

void kestrune_client_run_commands(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    /* Nothing while the store cannot be written: what a command sends
     * would leave without its copy, before the texts a failed commit left
     * "not confirmed". The queue waits, in order (kestrune_client_care.h). */
    if (kc_store_blocked_locked(c)) return;
    while (c->queue.queue_head) {
        kestrune_client_cmd *cmd = c->queue.queue_head;
        /* the rest wait, in order: behind the texts left "not confirmed",
         * and a text of an earlier run behind the catch-up that may bring
         * back the copy a kill kept it from storing */
        if (said_in_conversation(cmd->kind) && kestrune_cs_resend_waiting(s)) return;
        if (cmd->taken_back && kestrune_cs_catching_up(s)) return;
        if (!kc_command_fits_locked(c, s, cmd)) return; /* the rest wait, in order */
        kc_dispatch_hook hook = __atomic_load_n(&g_hook, __ATOMIC_SEQ_CST);
        if (hook) hook(cmd, __atomic_load_n(&g_hook_user, __ATOMIC_SEQ_CST));
        if (cmd->kind <= KC_CMD_KIND_MAX && dispatch(c, s, cmd) != 0) {
            q_log(LOG_INFO, "client: command kind %u did not go out", cmd->kind);
            kc_request_fail_locked(c, cmd->request); /* its screen stops waiting */
        } else {
            kc_request_sent_locked(c, cmd->request);
        }
        c->queue.queue_head = cmd->next;
        if (!c->queue.queue_head) c->queue.queue_tail = NULL;
        c->queue.queue_count--;
        kestrune_client_command_free(cmd);
    }
}

void kc_queue_free(kestrune_client *c) {
    while (c->queue.queue_head) {
        kestrune_client_cmd *cmd = c->queue.queue_head;
        c->queue.queue_head = cmd->next;
        kestrune_client_command_free(cmd);
    }
    c->queue.queue_tail = NULL;
    c->queue.queue_count = 0;
}
