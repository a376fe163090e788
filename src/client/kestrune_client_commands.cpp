/* The command queue from the interface to the worker, and the dispatch of
 * each command kind to the one session request or store change it names. */
#include <stdlib.h>
#include <string.h>

#include "content_codec.h"
#include "crypto_core.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_ops.h"

static kc_dispatch_hook g_hook;
static void *g_hook_user;

// The hook is taken out before the user pointer changes and put in last, so a reader that sees the
// new hook finds its user pointer already stored.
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

// Frees a command with all it owns, wiping each block first. The wiped sizes come from
// member_count and id_count, so these must match the arrays, and the struct itself goes last
// because it holds those counts.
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
    crypto_wipe(cmd, sizeof(*cmd)); /* the key, and the invite key in reference */
    free(cmd);
}

// Returns NULL when the allocation fails. The caller fills in the other fields and hands the
// command to a push, which takes it over.
kestrune_client_cmd *kestrune_client_command_new(uint32_t kind) {
    kestrune_client_cmd *cmd;
    q_calloc(cmd, kestrune_client_cmd, 1);
    if (cmd) cmd->kind = kind;
    return cmd;
}

// Takes ownership of cmd in every case: it is queued on 0 and wiped and freed on -1, so the caller
// must not touch it afterwards. The client lock must be held. A client without a store, or a queue
// already holding KC_QUEUE_MAX commands, refuses it.
int kestrune_client_command_push_locked(kestrune_client *c, kestrune_client_cmd *cmd) {
    if (!c || !cmd) {
        q_log(LOG_DEBUG, "if( !(%s) ) assert at line %d of %s", "c && cmd", __LINE__, __FILE__);
        kestrune_client_command_free(cmd);
        return -1;
    }
    kc_assert_locked(c);
    if (!c->store || c->queue_count >= KC_QUEUE_MAX) {
        kestrune_client_command_free(cmd);
        return -1;
    }
    cmd->next = NULL;
    if (c->queue_tail)
        c->queue_tail->next = cmd;
    else
        c->queue_head = cmd;
    c->queue_tail = cmd;
    c->queue_count++;
    return 0;
}

int kestrune_client_command_push(kestrune_client *c, kestrune_client_cmd *cmd) {
    // Without a client there is no lock to take; the locked variant's argument check still frees
    // the command.
    if (!c) return kestrune_client_command_push_locked(NULL, cmd);
    kc_lock(c);
    int r = kestrune_client_command_push_locked(c, cmd);
    kc_unlock(c);
    return r;
}

int kestrune_client_post_lookup(kestrune_client *c, const char *name, int start_chat) {
    if (!c || !name) return -1;
    // A result of KC_NAME_SIZE means that no terminator was found within the limit, so the name is
    // refused. Otherwise n + 1 bytes, terminator included, stay within KC_NAME_SIZE.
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
    // Splits at line feeds and returns the number of entries filled. Empty lines are skipped, so
    // "a\n\nb" gives two entries; longer lines are cut at KC_CATEGORY_BYTES bytes, and lines after
    // the first KC_CATEGORY_MAX entries are ignored. A null text gives 0.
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

/* ---- Contents sealed for a conversation ---- */

static int signed_in_with_store(const kestrune_client *c, cs_session *s) {
    // The send functions check this before they use the store or copy our user id, neither of
    // which may be null there.
    return c->store && kestrune_cs_state(s) == CS_STATE_SIGNED_IN && kestrune_cs_user_id(s);
}

/* Seals and sends one content, then keeps our copy of it as a message with
 * delivery state "sent" (body: body_len bytes). 0 or -1; nothing is stored
 * when the send failed. */
static int send_stored(kestrune_client *c, cs_session *s, const uint8_t conv[16], uint8_t type, const uint8_t *content,
                       size_t length, const void *body, size_t body_len) {
    uint64_t id = 0, time_ms = 0;
    uint8_t device[32];
    // Sending comes first because it yields the message id, time and device that the stored copy
    // needs.
    if (cs_seal_send(s, conv, content, length, &id, &time_ms, device) != 0) return -1;
    ms_msg_view *v;
    q_calloc(v, ms_msg_view, 1);
    if (!v) return 0; /* sent: only our copy is missing */
    memcpy(v->conv_id, conv, 16);
    memcpy(v->sender, kestrune_cs_user_id(s), 16);
    memcpy(v->sender_device, device, 32);
    v->msg_id = id;
    v->sender_time = time_ms;
    v->type = type;
    v->state = MS_STATE_SENT;
    v->text_len = body_len < MS_TEXT_MAX ? body_len : MS_TEXT_MAX;
    memcpy(v->text, body, (size_t)v->text_len);
    // A failed store is only logged: the message has already gone out, and -1 would tell the
    // caller that it had not.
    if (ms_add_message(c->store, v) < 0) q_log(LOG_WARNING, "client: the sent message could not be stored");
    // The view holds the message in the clear, so it is wiped before it is freed.
    crypto_wipe(v, sizeof(*v));
    free(v);
    return 0;
}

/* Text (1) and notice (2): 1 to 4096 bytes. */
static int send_text_kind(kestrune_client *c, cs_session *s, const uint8_t conv[16], uint8_t type, const char *text) {
    // A null text counts as length 0 and is refused together with the empty one.
    size_t n = text ? strlen(text) : 0;
    if (!signed_in_with_store(c, s) || n == 0 || n > MS_TEXT_MAX) return -1;
    uint8_t buf[4104];
    size_t len = type == CONTENT_TEXT ? content_encode_text(text, n, buf, sizeof(buf))
                                      : content_encode_notice(text, n, buf, sizeof(buf));
    // An encoded length of 0 is taken as a failure, and nothing is sent. The stored body is the
    // plain text, not the encoded form.
    int r = len ? send_stored(c, s, conv, type, buf, len, text, n) : -1;
    crypto_wipe(buf, sizeof(buf));
    return r;
}

static int send_reply(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    size_t n = cmd->text ? strlen(cmd->text) : 0;
    if (!signed_in_with_store(c, s) || n == 0 || n > 4071) return -1;
    uint8_t buf[4104];
    size_t len = content_encode_reply(cmd->user_id, cmd->value, cmd->text, n, buf, sizeof(buf));
    // Unlike a plain text, a reply is stored in its encoded form, so our copy keeps the reference
    // to the message it answers along with the text.
    int r = len ? send_stored(c, s, cmd->conv, CONTENT_REPLY, buf, len, buf, len) : -1;
    crypto_wipe(buf, sizeof(buf));
    return r;
}

static int send_sticker(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    // The name may come in either field; text wins when both are set.
    const char *name = cmd->text ? cmd->text : cmd->name;
    // Looking one byte past the limit tells a name that just fits from one that is too long,
    // without reading further.
    size_t n = strnlen(name, STICKER_NAME_MAX + 1);
    if (!signed_in_with_store(c, s) || n == 0 || n > STICKER_NAME_MAX) return -1;
    sticker_ref ref;
    memset(&ref, 0, sizeof(ref));
    ref.pack_version = cmd->second_value;
    memcpy(ref.name, name, n);
    uint8_t buf[CS_CONTENT_MAX];
    size_t len = content_encode_sticker(&ref, buf, sizeof(buf));
    // Our copy keeps only the sticker's name; the pack version travels in the sent content alone.
    int r = len ? send_stored(c, s, cmd->conv, CONTENT_STICKER, buf, len, name, n) : -1;
    crypto_wipe(buf, sizeof(buf));
    return r;
}

/* Rename (6): the first 63 bytes of the title go out and become the shared title. */
static int send_rename(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    if (!signed_in_with_store(c, s) || !cmd->text) return -1;
    char title[RENAME_NAME_MAX + 1];
    size_t n = strnlen(cmd->text, RENAME_NAME_MAX);
    memcpy(title, cmd->text, n);
    title[n] = 0;
    uint8_t buf[RENAME_NAME_MAX + 2];
    size_t len = content_encode_rename(title, n, buf, sizeof(buf));
    // A rename is not kept as a message, so the id, time and device of the send are not asked for.
    int r = len ? cs_seal_send(s, cmd->conv, buf, len, NULL, NULL, NULL) : -1;
    // The local title changes only after the send succeeded, so a failed rename leaves the old
    // title in place. If storing it fails, the result is still 0, since the rename has gone out.
    if (r == 0 && ms_conv_set_title(c->store, cmd->conv, title) < 0)
        q_log(LOG_WARNING, "client: the new title could not be stored");
    crypto_wipe(buf, sizeof(buf));
    crypto_wipe(title, sizeof(title));
    return r;
}

/* Seals a delete, reaction or edit, wrapped for the target's sending device
 * when the command names one. */
static int seal_scoped(cs_session *s, const kestrune_client_cmd *cmd, uint8_t *buf, size_t len, size_t capacity) {
    // The encoders' 0 for failure arrives here as len, so callers can pass an encoder's result
    // straight in. Wrapping works inside the same buffer, may lengthen the content up to capacity,
    // and also signals failure with 0.
    if (!len) return -1;
    len = cs_wrap_scoped(cmd->reference, buf, len, capacity);
    return len ? cs_seal_send(s, cmd->conv, buf, len, NULL, NULL, NULL) : -1;
}

static int send_delete(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    if (!signed_in_with_store(c, s)) return -1;
    const uint8_t *own = kestrune_cs_user_id(s);
    // The delete goes out if the store answers exactly 1 for us and the message's sender, or if
    // our account role is 1. Any other answer, an error included, stops it before anything is
    // sealed.
    if (ms_conv_may_modify(c->store, cmd->conv, own, cmd->user_id) != 1 && kestrune_cs_account_role(s) != 1) {
        q_log(LOG_INFO, "client: a delete of another member's message is not ours to make");
        return -1;
    }
    uint8_t buf[128];
    // The encoder runs while the arguments are evaluated, so buf is filled before seal_scoped
    // reads it.
    int r = seal_scoped(s, cmd, buf, content_encode_delete(cmd->user_id, cmd->value, buf, sizeof(buf)), sizeof(buf));
    // The local copy is deleted only once the request went out; otherwise our view would differ
    // from the other members'.
    if (r == 0) ms_msg_delete(c->store, cmd->conv, cmd->user_id, cmd->reference, cmd->value);
    crypto_wipe(buf, sizeof(buf));
    return r;
}

static int send_reaction(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    if (!signed_in_with_store(c, s) || !cmd->text || !cmd->text[0]) return -1;
    uint8_t buf[128];
    // One normalised value serves both the sent content and the local store, so the two agree on
    // adding (1) or removing (0).
    int add = cmd->flag ? 1 : 0;
    size_t len = content_encode_reaction(cmd->user_id, cmd->value, add, cmd->text, buf, sizeof(buf));
    int r = seal_scoped(s, cmd, buf, len, sizeof(buf));
    if (r == 0)
        ms_msg_react(c->store, cmd->conv, cmd->user_id, cmd->reference, cmd->value, kestrune_cs_user_id(s), cmd->text,
                     add);
    crypto_wipe(buf, sizeof(buf));
    return r;
}

static int send_edit(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    size_t n = cmd->text ? strlen(cmd->text) : 0;
    if (!signed_in_with_store(c, s) || n == 0 || n > 4071) return -1;
    // Both the sent content and the local change name our own id as the sender, not the command's
    // user_id, so this path edits only our own messages.
    const uint8_t *own = kestrune_cs_user_id(s);
    uint8_t buf[4160];
    int r = seal_scoped(s, cmd, buf, content_encode_edit(own, cmd->value, cmd->text, n, buf, sizeof(buf)), sizeof(buf));
    if (r == 0) ms_msg_edit(c->store, cmd->conv, own, cmd->reference, cmd->value, cmd->text, n);
    crypto_wipe(buf, sizeof(buf));
    return r;
}

/* ---- Other kinds ---- */

/* Kind 1: after the key distribution, a conversation of two whose other
 * member we just looked up gets its device pairs at once. */
static void create_group(kestrune_client *c, cs_session *s, const kestrune_client_cmd *cmd) {
    if (kestrune_cs_create_conv(s, cmd->conv, cmd->key, cmd->members, (size_t)cmd->member_count) != 0) {
        q_log(LOG_WARNING, "client: the new conversation could not be sent");
        return;
    }
    const uint8_t *own = kestrune_cs_user_id(s);
    // The device pairs need a finished, valid lookup. Without one the conversation still exists,
    // and only this early set-up is left out.
    if (cmd->member_count != 2 || !own || !c->lookup_ready || !c->lookup_result.valid) return;
    // If the first member is us, memcmp gives 0 and the second is taken; otherwise the first is
    // the other one.
    const kestrune_member_entry *other = memcmp(cmd->members[0].user_id, own, 16) ? &cmd->members[0] : &cmd->members[1];
    // The last lookup may have been for someone else, whose devices must not be paired with this
    // conversation.
    if (memcmp(other->user_id, c->lookup_result.user_id, 16) != 0) return;
    // The count in the result is capped at CS_USER_DEVICES, which bounds the loop over the device
    // array.
    uint64_t devices =
        c->lookup_result.device_count < CS_USER_DEVICES ? c->lookup_result.device_count : CS_USER_DEVICES;
    for (uint64_t i = 0; i < devices; i++)
        cs_dm_init_device(s, cmd->conv, &c->lookup_result.devices[i], 0);
}

/* Kind 7: the highest message id among the others' messages in memory. */
static uint64_t highest_other_message(kestrune_client *c, cs_session *s, const uint8_t conv[16]) {
    // Returns 0 when there is no such message, and also without a store, a user id or memory; the
    // caller then treats the command as done.
    const uint8_t *own = kestrune_cs_user_id(s);
    if (!c->store || !own) return 0;
    uint32_t n = ms_conv_msg_count(c->store, conv);
    ms_msg_view *v;
    q_calloc(v, ms_msg_view, 1);
    if (!v) return 0;
    uint64_t best = 0;
    // Walks the whole list and keeps the maximum, so the result does not depend on the order in
    // which messages are stored. One view is reused for each message.
    for (uint32_t i = 0; i < n; i++)
        if (ms_msg_at(c->store, conv, i, v) == 0 && memcmp(v->sender, own, 16) != 0 && v->msg_id > best)
            best = v->msg_id;
    crypto_wipe(v, sizeof(*v));
    free(v);
    return best;
}

/* The session request each of these kinds calls, which this build does not
 * have yet: such a command is refused with a log line, never reported as
 * done. */
struct missing_request {
    uint32_t kind;
    const char *request;
};
// Serves only to name the request in the log line. A kind that is not listed is refused in the
// same way, with the general wording.
static const missing_request k_missing[] = {
    {6, "kestrune_cs_send_typing"},
    {7, "kestrune_cs_send_seen"},
    {8, "kestrune_cs_send_profile"},
    {10, "kestrune_cs_rekey"},
    {12, "kestrune_cs_rekey"},
    {13, "kestrune_cs_list_channels"},
    {14, "kestrune_cs_join_channel"},
    {15, "kestrune_cs_create_channel"},
    {16, "kestrune_cs_list_pending_accounts"},
    {17, "kestrune_cs_approve_account"},
    {18, "kestrune_cs_set_account_role"},
    {19, "kestrune_cs_list_accounts"},
    {24, "kestrune_cs_set_member_can_post"},
    {25, "kestrune_cs_delete_conv_for_all"},
    {26, "kestrune_cs_set_member_level"},
    {27, "kestrune_cs_purge_member_messages"},
    {28, "kestrune_cs_request_members"},
    {29, "kestrune_cs_deny_join_request"},
    {30, "kestrune_cs_request_vanish_timer"},
    {31, "kestrune_cs_set_vanish_timer"},
    {32, "kestrune_cs_share_key"},
    {33, "kestrune_cs_request_conv_flags"},
    {34, "kestrune_cs_set_conv_flags"},
    {35, "kestrune_cs_revoke_device"},
    {36, "kestrune_cs_rekey_without_device"},
    {37, "kestrune_cs_search_users"},
    {38, "kestrune_cs_set_moderation_scope"},
    {39, "kestrune_cs_join_invite"},
    {40, "kestrune_cs_leave_instance"},
    {41, "kestrune_cs_create_invite"},
    {42, "kestrune_cs_list_invites"},
    {43, "kestrune_cs_revoke_invite"},
    {44, "kestrune_cs_save_categories"},
    {45, "kestrune_cs_set_channel_category"},
    {46, "kestrune_cs_instance_moderate"},
    {47, "kestrune_cs_instance_set_role"},
    {48, "kestrune_cs_request_instance_members"},
    {49, "kestrune_cs_fetch_history"},
    {50, "hsearch_add_conv"},
    {51, "kestrune_cs_delete_account"},
    {52, "kestrune_cs_change_password"},
    {53, "kestrune_cs_set_conv_title"},
    {54, "kestrune_cs_send_read_position"},
    {56, "kestrune_cs_dm_reset"},
};

static int missing(uint32_t kind) {
    const char *request = "its request";
    for (const missing_request &m : k_missing)
        if (m.kind == kind) request = m.request;
    q_log(LOG_ERR, "client: command kind %u refused: %s is not in this build", kind, request);
    return -1;
}

/* Runs one command's action; -1 when it could not be sent or done. */
static int dispatch(kestrune_client *c, cs_session *s, kestrune_client_cmd *cmd) {
    switch (cmd->kind) {
        case KC_CMD_LOOKUP:
            // Noted before the request goes out, so that it is in place when the answer arrives.
            c->start_chat = cmd->flag;
            return kestrune_cs_lookup_user(s, cmd->name);
        case KC_CMD_CREATE_GROUP:
            create_group(c, s, cmd);
            // Counts as done even if the send failed; create_group has logged that itself.
            return 0;
        case KC_CMD_SEND_TEXT:
            return send_text_kind(c, s, cmd->conv, CONTENT_TEXT, cmd->text);
        case KC_CMD_SYNC:
            return kestrune_cs_send_sync(s);
        case KC_CMD_SET_TITLE_LOCAL:
            // A missing text makes this a successful no-op, as for the reaction, reply and edit
            // kinds below. An empty text is different: those three senders refuse it with -1.
            return cmd->text ? ms_conv_set_name(c->store, cmd->conv, cmd->text) : 0;
        case KC_CMD_SET_DM_PEER:
            return ms_conv_set_identity(c->store, cmd->conv, cmd->user_id, cmd->key);
        case KC_CMD_MARK_READ:
            /* nothing to mark while every message is our own */
            return highest_other_message(c, s, cmd->conv) ? missing(cmd->kind) : 0;
        case KC_CMD_RENAME:
            return send_rename(c, s, cmd);
        case KC_CMD_SEND_NOTICE:
            return send_text_kind(c, s, cmd->conv, CONTENT_NOTICE, cmd->text);
        case KC_CMD_LEAVE:
            /* With members the others must get a key the leaver never held:
             * the conversation goes only once that rekey was queued. */
            if (cmd->member_count) return missing(cmd->kind);
            return ms_conv_delete(c->store, cmd->conv);
        case KC_CMD_DELETE_MESSAGE:
            return send_delete(c, s, cmd);
        case KC_CMD_REACTION:
            return cmd->text ? send_reaction(c, s, cmd) : 0;
        case KC_CMD_REPLY:
            return cmd->text ? send_reply(c, s, cmd) : 0;
        case KC_CMD_EDIT:
            return cmd->text ? send_edit(c, s, cmd) : 0;
        case KC_CMD_REVOKE_DEVICE:
            /* The revoked key and rekey-pending follow only a queued frame;
             * a failure answers at once so that the interface stops waiting. */
            c->device_result = KC_RESULT_NOT_SENT;
            c->device_ready = 1;
            return missing(cmd->kind);
        case KC_CMD_SET_CATEGORIES: {
            char lines[KC_CATEGORY_MAX][KC_CATEGORY_BYTES + 1];
            (void)kc_split_categories(cmd->text, lines);
            crypto_wipe(lines, sizeof(lines));
            return missing(cmd->kind);
        }
        case KC_CMD_OLDER_HISTORY:
            // The counter moves on and the pending mark is cleared before the refusal, so the page
            // does not stay marked as awaited.
            c->history_page_counter++;
            c->history_page_pending = 0;
            return missing(cmd->kind);
        case KC_CMD_DELETE_ACCOUNT:
            // As with the device kind above, the result is set at once because no answer from the
            // session will follow; the password change below does the same.
            c->delete_result = KC_RESULT_NOT_SENT;
            c->delete_ready = 1;
            return missing(cmd->kind);
        case KC_CMD_CHANGE_PASSWORD:
            c->password_change_result = KC_RESULT_NOT_SENT;
            c->password_change_ready = 1;
            return missing(cmd->kind);
        case KC_CMD_LOOKUP_BY_ID:
            // A lookup by id carries no choice of its own, so it sets the flag to 1 whatever the
            // command's flag says.
            c->start_chat = 1;
            return kestrune_cs_lookup_user_id(s, cmd->user_id);
        case KC_CMD_SEND_STICKER:
            return send_sticker(c, s, cmd);
        default:
            // The kinds in this range need no request and count as done. Other unhandled kinds end
            // in a refusal with a log line.
            if (cmd->kind >= KC_CMD_NONE_FIRST && cmd->kind <= KC_CMD_NONE_LAST) return 0;
            return missing(cmd->kind);
    }
}

// Drains the queue in order while the client lock is held. Each command is tried once: a failure
// is logged, and the command is removed and freed like one that succeeded.
void kestrune_client_run_commands(kestrune_client *c, cs_session *s) {
    kc_assert_locked(c);
    while (c->queue_head) {
        kestrune_client_cmd *cmd = c->queue_head;
        // A head that does not fit yet ends the pass and stays queued; later commands do not
        // overtake it, even if they would fit.
        if (!kc_command_fits_locked(c, s, cmd)) return; /* the rest wait, in order */
        kc_dispatch_hook hook = __atomic_load_n(&g_hook, __ATOMIC_SEQ_CST);
        // The hook sees the command before it is dispatched, while its contents are still intact
        // and it is still the head of the queue.
        if (hook) hook(cmd, __atomic_load_n(&g_hook_user, __ATOMIC_SEQ_CST));
        // Kinds above KC_CMD_KIND_MAX reach only the hook and are then dropped without a log line.
        if (cmd->kind <= KC_CMD_KIND_MAX && dispatch(c, s, cmd) != 0)
            q_log(LOG_INFO, "client: command kind %u did not go out", cmd->kind);
        // The next pointer is read before the command is freed.
        c->queue_head = cmd->next;
        // An empty queue must have no tail either, or the next push would link its command to the
        // freed one.
        if (!c->queue_head) c->queue_tail = NULL;
        c->queue_count--;
        kestrune_client_command_free(cmd);
    }
}
