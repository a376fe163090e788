/* The interface's posters for instances, invites, channel placement and
 * account administration, and the instance picture path. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrune_client_internal.h"
#include "q_hex.h"

/* Pushes a filled command; frees it when the push is refused. */
static int post(kestrune_client *c, kestrune_client_cmd *cmd) {
    // A NULL command is how a failed allocation arrives here, so callers may pass the result of
    // with_id or kestrune_client_command_new straight on. The client itself is not checked and
    // must not be NULL.
    if (!cmd) return -1;
    // One hold of the mutex covers the clearing, the push and the request number, so a reader
    // never sees the old list as ready once the new request is queued.
    kc_lock(c);
    /* A new account request makes the last account list stale (only the
     * answer to the newest fills it again). */
    bool accounts = false;
    switch (cmd->kind) {
        case KC_JOB_CMD_PENDING_ACCOUNTS:
        case KC_JOB_CMD_APPROVE_ACCOUNT:
        case KC_JOB_CMD_SET_ACCOUNT_ROLE:
        case KC_JOB_CMD_ACCOUNTS:
        case KC_JOB_CMD_MODERATION_SCOPE:
            // Cleared whether or not the push then succeeds; kestrune_client_get_accounts copies
            // nothing while this is 0.
            c->lists.accounts_ready = 0;
            accounts = true;
            break;
        default:
            break;
    }
    int rc = kestrune_client_command_push_locked(c, cmd);
    // Read in the same hold as the push, so no other thread's push can come between the two and
    // the number noted belongs to this command.
    if (rc == 0 && accounts) c->lists.accounts_asked = kestrune_client_last_request(c);
    kc_unlock(c);
    // A refused push has already freed the command, so nothing is freed here and the caller must
    // not touch cmd after post, whatever it returns.
    return rc == 0 ? 0 : -1;
}

/* A command about id: the instance, invite or channel the kind names (its
 * ID_LEN bytes; NULL: none). The worker reads it from the command's conv
 * whatever its kind. */
static kestrune_client_cmd *with_id(uint32_t kind, const uint8_t *id) {
    kestrune_client_cmd *cmd = kestrune_client_command_new(kind);
    // A NULL id is accepted and nothing is copied, so callers that need an id have to refuse NULL
    // themselves.
    if (cmd && id) memcpy(cmd->conv, id, ID_LEN);
    return cmd;
}

int kestrune_client_set_instance_categories(kestrune_client *c, const uint8_t instance[16], const char *text) {
    if (!c || !instance) return -1;
    kestrune_client_cmd *cmd = with_id(KC_CMD_SET_CATEGORIES, instance);
    // A NULL text is allowed and leaves the command without one. The text is copied because the
    // worker reads it after this call has returned. When the copy fails post is never reached, so
    // the command is freed here; a NULL cmd skips the copy and becomes -1 in post.
    if (cmd && text && !(cmd->text = strdup(text))) {
        kestrune_client_command_free(cmd);
        return -1;
    }
    return post(c, cmd);
}

int kestrune_client_set_channel_category(kestrune_client *c, const uint8_t conv[16], uint8_t index, uint8_t flag,
                                         uint8_t mode) {
    if (!c || !conv) return -1;
    kestrune_client_cmd *cmd = with_id(KC_JOB_CMD_CHANNEL_CATEGORY, conv);
    if (cmd) {
        // The three values are stored twice, as consecutive bytes of reference and in the single
        // fields: index 2, flag 1 and mode 0 give the bytes 2, 1, 0 as well as small_value 2, flag
        // 1 and second_value 0. Keep both in step when changing either.
        cmd->reference[0] = index;
        cmd->reference[1] = flag;
        cmd->reference[2] = mode;
        cmd->small_value = index;
        cmd->flag = flag;
        cmd->second_value = mode;
    }
    return post(c, cmd);
}

/* Posts a command about the account user (in the instance, NULL: the
 * server's) with one byte; the public callers refuse a NULL user before they
 * type it. */
static int post_user_byte(kestrune_client *c, uint32_t kind, const uint8_t *instance, const user_id &user,
                          uint8_t value) {
    // The client is checked here because the callers with a user pass it on unchecked, and post
    // would lock it.
    if (!c) return -1;
    kestrune_client_cmd *cmd = with_id(kind, instance);
    if (cmd) {
        cmd->user = user;
        cmd->small_value = value;
        cmd->flag = value; /* the byte the worker sends */
    }
    return post(c, cmd);
}

int kestrune_client_instance_moderate(kestrune_client *c, const uint8_t instance[16], const uint8_t user[16],
                                      uint8_t action) {
    // Refused here because post_user_byte takes a NULL instance to mean the server's own account,
    // so the command would otherwise be queued without its instance.
    if (!instance) return -1;
    // The user is tested before user_id::from, so the conversion is never given NULL.
    return user ? post_user_byte(c, KC_JOB_CMD_INSTANCE_MODERATE, instance, user_id::from(user), action) : -1;
}

int kestrune_client_instance_set_member_role(kestrune_client *c, const uint8_t instance[16], const uint8_t user[16],
                                             uint8_t role) {
    if (!instance) return -1;
    return user ? post_user_byte(c, KC_JOB_CMD_INSTANCE_MEMBER_ROLE, instance, user_id::from(user), role) : -1;
}

/* Posts a command about id, the instance or invite the kind names (NULL
 * refused: -1). */
static int post_id(kestrune_client *c, uint32_t kind, const uint8_t *id) {
    if (!c || !id) return -1;
    return post(c, with_id(kind, id));
}

int kestrune_client_join_instance(kestrune_client *c, const uint8_t invite[16]) {
    return post_id(c, KC_JOB_CMD_JOIN_INSTANCE, invite);
}

int kestrune_client_leave_instance(kestrune_client *c, const uint8_t instance[16]) {
    return post_id(c, KC_JOB_CMD_LEAVE_INSTANCE, instance);
}

int kestrune_client_create_invite(kestrune_client *c, const uint8_t instance[16], uint64_t expiry, uint32_t limit) {
    if (!c || !instance) return -1;
    kestrune_client_cmd *cmd = with_id(KC_JOB_CMD_CREATE_INVITE, instance);
    if (cmd) {
        cmd->value = expiry;
        cmd->second_value = limit;
    }
    return post(c, cmd);
}

int kestrune_client_revoke_invite(kestrune_client *c, const uint8_t instance[16], const uint8_t invite_key[32]) {
    if (!c || !instance || !invite_key) return -1;
    kestrune_client_cmd *cmd = with_id(KC_CMD_REVOKE_INVITE, instance);
    // The instance travels in conv and the invite's key in reference, all 32 bytes of it, unlike
    // the 16-byte invite id that kestrune_client_join_instance puts in conv.
    if (cmd) memcpy(cmd->reference, invite_key, 32);
    return post(c, cmd);
}

int kestrune_client_request_invites(kestrune_client *c, const uint8_t instance[16]) {
    return post_id(c, KC_CMD_REQUEST_INVITES, instance);
}

int kestrune_client_request_instance_members(kestrune_client *c, const uint8_t instance[16]) {
    return post_id(c, KC_CMD_REQUEST_INSTANCE_MEMBERS, instance);
}

// Needs a size of at least 1, since a failure writes the terminator to out[0]; the public caller
// refuses 0 before it locks.
int kc_instance_avatar_path_locked(const kestrune_client *c, const instance_id &instance, char *out, size_t size) {
    char hex[ID_HEX_LEN + 1];
    instance.hex(hex);
    int n = c->config.instavatar_dir ? snprintf(out, size, "%s/%s.png", c->config.instavatar_dir, hex) : -1;
    // snprintf returns the length without the terminator, so n equal to size is already a cut.
    // With the directory "/a" the path has 2 + 1 + 32 + 4 = 39 characters: a size of 40 holds it,
    // 39 does not. A missing directory arrives here as -1.
    if (n < 0 || (size_t)n >= size) {
        out[0] = 0; /* never a cut path */
        return -1;
    }
    return 0;
}

int kestrune_client_instance_avatar_path(kestrune_client *c, const uint8_t instance[16], char *out, size_t size) {
    if (!c || !instance || !out || size == 0) return -1;
    kc_lock(c);
    int r = kc_instance_avatar_path_locked(c, instance_id::from(instance), out, size);
    kc_unlock(c);
    return r;
}

int kestrune_client_request_pending_accounts(kestrune_client *c) {
    if (!c) return -1;
    return post(c, kestrune_client_command_new(KC_JOB_CMD_PENDING_ACCOUNTS));
}

int kestrune_client_request_accounts(kestrune_client *c) {
    if (!c) return -1;
    return post(c, kestrune_client_command_new(KC_JOB_CMD_ACCOUNTS));
}

int kestrune_client_approve_account(kestrune_client *c, const uint8_t user[16], uint8_t decision) {
    return user ? post_user_byte(c, KC_JOB_CMD_APPROVE_ACCOUNT, NULL, user_id::from(user), decision) : -1;
}

int kestrune_client_set_account_role(kestrune_client *c, const uint8_t user[16], uint8_t role) {
    return user ? post_user_byte(c, KC_JOB_CMD_SET_ACCOUNT_ROLE, NULL, user_id::from(user), role) : -1;
}

int kestrune_client_set_moderation_scope(kestrune_client *c, const uint8_t user[16], int global,
                                         const uint8_t (*ids)[16], size_t count) {
    // An empty list is valid and may come with NULL ids; a NULL list with a count above 0 is
    // refused, as is a count above KC_SCOPE_IDS_MAX.
    if (!c || !user || count > KC_SCOPE_IDS_MAX || (count > 0 && !ids)) return -1;
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_JOB_CMD_MODERATION_SCOPE);
    if (!cmd) return -1;
    cmd->user = user_id::from(user);
    cmd->flag = global ? 1 : 0;
    if (count > 0) {
        // The command gets its own copy, 16 bytes an id (3 ids take 48), so the caller may reuse
        // ids as soon as this returns.
        cmd->id_list = (uint8_t(*)[16])malloc(count * 16);
        if (!cmd->id_list) {
            // post has not been reached yet, so the command still belongs to this function and is
            // freed here.
            kestrune_client_command_free(cmd);
            return -1;
        }
        memcpy(cmd->id_list, ids, count * 16);
        cmd->id_count = count;
    }
    return post(c, cmd);
}
