/* The requests the window waits for, one row each, and their answers.
 * Each answer becomes an event as the session reads it: the session keeps
 * one slot per kind of answer, and two replies of one kind read in the same
 * step would leave only the second for the pass. The hook runs inside the
 * session's step, on the worker with the client's mutex held.
 *
 * Adding a request: its row below (and its frames' rows in wire_answers.h
 * when plain), and a reply handler here unless its answer is the run
 * loop's or a job's. */
#include <stdlib.h>
#include <string.h>

#include "client_session_results.h"
#include "crypto_core.h"
#include "kestrune_client_internal.h"
#include "wire_codec.h"

static_assert(KC_ROLE_REFUSED_NOT_ALLOWED == WIRE_ROLE_REFUSED_NOT_ALLOWED &&
                  KC_ROLE_REFUSED_LAST_ADMIN == WIRE_ROLE_REFUSED_LAST_ADMIN,
              "the window reads the server's reasons as they come");

/* The list is the client's too (its readers and the role sync's), kept
 * until the next list; the session's copy is emptied once read. */
static void accounts_reply_locked(kestrune_client *c, cs_session *s) {
    c->lists.accounts_kind = kestrune_cs_accounts_kind(s);
    c->lists.account_count = (uint32_t)kestrune_cs_copy_accounts(s, c->lists.accounts, KC_ACCOUNTS_MAX);
    c->lists.accounts_ready = 1;
    kestrune_account_entry *list = (kestrune_account_entry *)calloc(CS_ACCOUNTS_MAX, sizeof(*list));
    size_t n = list ? kestrune_cs_copy_accounts(s, list, CS_ACCOUNTS_MAX) : 0;
    const uint8_t refused = kestrune_cs_accounts_refused(s);
    kestrune_cs_clear_accounts(s);
    if (kc_role_sync_accounts_locked(c, list, n)) {
        free(list);
        return;
    }
    uint8_t list_kind[16] = {c->lists.accounts_kind};
    if (list && n == 0) {
        free(list);
        list = NULL;
    }
    kc_event_answer_locked(c, KC_EVENT_ACCOUNTS, refused, list_kind, list, n);
}

/* The list is the client's too, for its readers, until the next request. */
static void channels_reply_locked(kestrune_client *c, cs_session *s) {
    c->lists.channel_count = (uint32_t)kestrune_cs_copy_channel_list(s, c->lists.channels, KC_CHANNELS_MAX);
    c->lists.channels_ready = 1;
    kestrune_channel_entry *list = (kestrune_channel_entry *)calloc(CS_CHANNELS_MAX, sizeof(*list));
    size_t n = list ? kestrune_cs_copy_channel_list(s, list, CS_CHANNELS_MAX) : 0;
    if (list && n == 0) {
        free(list);
        list = NULL;
    }
    kc_event_answer_locked(c, KC_EVENT_CHANNEL_LIST, 0, NULL, list, n);
}

/* A member list answers the window's oldest request for its conversation;
 * the member scan's own replies answer nobody. */
static void members_reply_locked(kestrune_client *c, cs_session *s) {
    if (!kc_request_kind_waiting_locked(c, KC_EVENT_MEMBER_LIST)) return;
    kestrune_member_entry *entries = (kestrune_member_entry *)calloc(KC_MEMBER_LIST_MAX, sizeof(*entries));
    kc_event_member *rows = (kc_event_member *)calloc(KC_MEMBER_LIST_MAX, sizeof(*rows));
    size_t n = entries && rows ? kestrune_cs_copy_member_entries(s, entries, KC_MEMBER_LIST_MAX) : 0;
    for (size_t i = 0; i < n; i++) {
        rows[i].member = entries[i];
        rows[i].was_reset = kestrune_cs_member_is_reset(s, entries[i].user_id) ? 1 : 0;
    }
    if (entries) crypto_wipe(entries, KC_MEMBER_LIST_MAX * sizeof(*entries));
    free(entries);
    if (rows && n == 0) {
        free(rows);
        rows = NULL;
    }
    conv_id conv;
    if (kestrune_cs_member_list_conv(s, conv.b))
        (void)kc_event_answer_about_locked(c, KC_EVENT_MEMBER_LIST, 0, conv.b, rows, n, 0);
    else /* a reply that names no conversation answers the oldest request */
        (void)kc_event_answer_locked(c, KC_EVENT_MEMBER_LIST, 0, NULL, rows, n);
}

/* The timer and the option mask go straight from the session's answer to
 * their event; the client keeps the last of each for its readers. */
static void vanish_reply_locked(kestrune_client *c, cs_session *s) {
    cs_answer a;
    if (!kestrune_cs_take_answer(s, WIRE_ANSWER_VANISH_TIMER, &a)) return;
    c->lists.vanish_conv_present = a.subject_present;
    c->lists.vanish_conv = conv_id::from(a.subject);
    c->lists.vanish_value = a.value;
    c->lists.vanish_ready = 1;
    kc_event_vanish v = {a.value, a.subject_present};
    kc_event_answer_locked(c, KC_EVENT_VANISH_TIMER, 0, a.subject_present ? a.subject : NULL,
                           kc_event_copy(&v, sizeof v), 1);
}

static void conv_flags_reply_locked(kestrune_client *c, cs_session *s) {
    cs_answer a;
    if (!kestrune_cs_take_answer(s, WIRE_ANSWER_CONV_FLAGS, &a)) return;
    c->lists.conv_flags_conv = conv_id::from(a.subject);
    c->lists.conv_flags_mask = a.value;
    c->lists.conv_flags_ready = 1;
    kc_event_answer_locked(c, KC_EVENT_OPTION_MASK, 0, a.subject, kc_event_copy(&a.value, sizeof a.value), 1);
}

static void instance_result_reply_locked(kestrune_client *c, cs_session *s) {
    kc_jobs *j = &c->jobs;
    uint8_t status = 0;
    int inst = 0, inv = 0;
    if (!kestrune_cs_take_instance_result(s, &status, &inst, j->instance.b, &inv, j->invite_id)) return;
    j->instance_status = status;
    j->instance_present = inst ? 1 : 0;
    j->invite_present = inv ? 1 : 0;
    j->instance_result_ready = 1;
    kc_event_instance r;
    memset(&r, 0, sizeof r);
    r.status = status;
    r.instance_present = j->instance_present;
    r.invite_present = j->invite_present;
    r.instance_id = j->instance;
    memcpy(r.invite_id, j->invite_id, 16);
    kc_event_answer_locked(c, KC_EVENT_INSTANCE_RESULT, status, inst ? j->instance.b : NULL,
                           kc_event_copy(&r, sizeof r), 1);
}

static void invites_reply_locked(kestrune_client *c, cs_session *s) {
    kestrune_invite_entry *list = (kestrune_invite_entry *)calloc(CS_INVITES_MAX, sizeof(*list));
    size_t n = list ? kestrune_cs_copy_invites(s, list, CS_INVITES_MAX) : 0;
    if (list && n == 0) {
        free(list);
        list = NULL;
    }
    kc_event_answer_locked(c, KC_EVENT_INVITES, 0, NULL, list, n);
}

static void instance_members_reply_locked(kestrune_client *c, cs_session *s) {
    struct lists {
        instance_id instance;
        uint8_t ids[CS_INSTANCE_MEMBERS_MAX][16];
        uint8_t roles[CS_INSTANCE_MEMBERS_MAX];
        uint8_t banned[CS_INSTANCE_OTHERS_MAX][16];
    };
    lists *l = (lists *)calloc(1, sizeof(lists));
    size_t banned = 0, n = 0;
    if (l)
        n = kestrune_cs_copy_instance_members(s, l->instance.b, l->ids, l->roles, CS_INSTANCE_MEMBERS_MAX, l->banned,
                                              CS_INSTANCE_OTHERS_MAX, &banned);
    if (banned > CS_INSTANCE_OTHERS_MAX) banned = CS_INSTANCE_OTHERS_MAX;
    kc_event_instance_member *rows = n + banned ? (kc_event_instance_member *)calloc(n + banned, sizeof(*rows)) : NULL;
    for (size_t i = 0; rows && i < n; i++) {
        rows[i].user_id = user_id::from(l->ids[i]);
        rows[i].role = l->roles[i];
    }
    for (size_t i = 0; rows && i < banned; i++) {
        rows[n + i].user_id = user_id::from(l->banned[i]);
        rows[n + i].banned = 1;
    }
    kc_event_answer_locked(c, KC_EVENT_INSTANCE_MEMBERS, 0, l ? l->instance.b : NULL, rows, rows ? n + banned : 0);
    free(l);
}

static constexpr kc_request_row REQUESTS[] = {
    /* command, its frame, the answer frame, its event, the event's subject, the handler */
    {KC_CMD_LOOKUP, WIRE_FRAME_LOOKUP_USER, WIRE_FRAME_USER_KEYS, KC_EVENT_LOOKUP, KC_SUBJECT_NONE, NULL},
    {KC_CMD_LOOKUP_BY_ID, WIRE_FRAME_LOOKUP_USER, WIRE_FRAME_USER_KEYS, KC_EVENT_LOOKUP, KC_SUBJECT_USER, NULL},
    {KC_CMD_REQUEST_MEMBERS, WIRE_FRAME_REQUEST_MEMBERS, WIRE_FRAME_MEMBER_LIST, KC_EVENT_MEMBER_LIST, KC_SUBJECT_CONV,
     members_reply_locked},
    {KC_CMD_LIST_CHANNELS, WIRE_FRAME_LIST_CHANNELS, WIRE_FRAME_CHANNEL_LIST, KC_EVENT_CHANNEL_LIST, KC_SUBJECT_NONE,
     channels_reply_locked},
    {KC_CMD_REQUEST_VANISH_TIMER, WIRE_FRAME_REQUEST_VANISH_TIMER, WIRE_FRAME_VANISH_TIMER, KC_EVENT_VANISH_TIMER,
     KC_SUBJECT_CONV_IF_FLAGGED, vanish_reply_locked},
    {KC_CMD_SET_VANISH_TIMER, WIRE_FRAME_SET_VANISH_TIMER, WIRE_FRAME_VANISH_TIMER, KC_EVENT_VANISH_TIMER,
     KC_SUBJECT_CONV_IF_FLAGGED, vanish_reply_locked},
    {KC_CMD_REQUEST_CONV_FLAGS, WIRE_FRAME_REQUEST_CONV_FLAGS, WIRE_FRAME_CONV_FLAGS, KC_EVENT_OPTION_MASK,
     KC_SUBJECT_CONV, conv_flags_reply_locked},
    {KC_CMD_SET_CONV_FLAGS, WIRE_FRAME_SET_CONV_FLAGS, WIRE_FRAME_CONV_FLAGS, KC_EVENT_OPTION_MASK, KC_SUBJECT_CONV,
     conv_flags_reply_locked},
    {KC_CMD_REVOKE_DEVICE, WIRE_FRAME_REVOKE_DEVICE, WIRE_FRAME_DEVICE_REVOKED, KC_EVENT_DEVICE_REVOKE, KC_SUBJECT_NONE,
     kc_device_reply_locked},
    {KC_CMD_DELETE_ACCOUNT, WIRE_FRAME_DELETE_ACCOUNT, WIRE_FRAME_DELETE_ACCOUNT_RESULT, KC_EVENT_ACCOUNT_DELETE,
     KC_SUBJECT_NONE, kc_delete_reply_locked},
    {KC_CMD_CHANGE_PASSWORD, WIRE_FRAME_CHANGE_PASSWORD, WIRE_FRAME_PASSWORD_RESULT, KC_EVENT_PASSWORD_CHANGE,
     KC_SUBJECT_NONE, kc_password_reply_locked},
    /* the server answers each of these with its instance result */
    {KC_CMD_JOIN_INSTANCE, WIRE_FRAME_JOIN_INVITE, WIRE_FRAME_INSTANCE_RESULT, KC_EVENT_INSTANCE_RESULT,
     KC_SUBJECT_CONV, instance_result_reply_locked},
    {KC_CMD_LEAVE_INSTANCE, WIRE_FRAME_LEAVE_INSTANCE, WIRE_FRAME_INSTANCE_RESULT, KC_EVENT_INSTANCE_RESULT,
     KC_SUBJECT_CONV, instance_result_reply_locked},
    {KC_CMD_CREATE_INVITE, WIRE_FRAME_CREATE_INVITE, WIRE_FRAME_INSTANCE_RESULT, KC_EVENT_INSTANCE_RESULT,
     KC_SUBJECT_CONV, instance_result_reply_locked},
    {KC_CMD_REVOKE_INVITE, WIRE_FRAME_REVOKE_INVITE, WIRE_FRAME_INSTANCE_RESULT, KC_EVENT_INSTANCE_RESULT,
     KC_SUBJECT_CONV, instance_result_reply_locked},
    {KC_CMD_SET_CATEGORIES, WIRE_FRAME_SAVE_CATEGORIES, WIRE_FRAME_INSTANCE_RESULT, KC_EVENT_INSTANCE_RESULT,
     KC_SUBJECT_CONV, instance_result_reply_locked},
    {KC_CMD_SET_CHANNEL_CATEGORY, WIRE_FRAME_SET_CHANNEL_CATEGORY, WIRE_FRAME_INSTANCE_RESULT, KC_EVENT_INSTANCE_RESULT,
     KC_SUBJECT_CONV, instance_result_reply_locked},
    {KC_CMD_INSTANCE_MODERATE, WIRE_FRAME_INSTANCE_MODERATE, WIRE_FRAME_INSTANCE_RESULT, KC_EVENT_INSTANCE_RESULT,
     KC_SUBJECT_CONV, instance_result_reply_locked},
    {KC_CMD_INSTANCE_SET_ROLE, WIRE_FRAME_INSTANCE_SET_ROLE, WIRE_FRAME_INSTANCE_RESULT, KC_EVENT_INSTANCE_RESULT,
     KC_SUBJECT_CONV, instance_result_reply_locked},
    {KC_CMD_REQUEST_INVITES, WIRE_FRAME_LIST_INVITES, WIRE_FRAME_INVITE_LIST, KC_EVENT_INVITES, KC_SUBJECT_CONV,
     invites_reply_locked},
    {KC_CMD_REQUEST_INSTANCE_MEMBERS, WIRE_FRAME_REQUEST_INSTANCE_MEMBERS, WIRE_FRAME_INSTANCE_MEMBERS,
     KC_EVENT_INSTANCE_MEMBERS, KC_SUBJECT_CONV, instance_members_reply_locked},
    /* and each of these with the account list */
    {KC_CMD_LIST_PENDING_ACCOUNTS, WIRE_FRAME_LIST_PENDING_ACCOUNTS, WIRE_FRAME_ACCOUNT_LIST, KC_EVENT_ACCOUNTS,
     KC_SUBJECT_NONE, accounts_reply_locked},
    {KC_CMD_APPROVE_ACCOUNT, WIRE_FRAME_APPROVE_ACCOUNT, WIRE_FRAME_ACCOUNT_LIST, KC_EVENT_ACCOUNTS, KC_SUBJECT_NONE,
     accounts_reply_locked},
    {KC_CMD_SET_ACCOUNT_ROLE, WIRE_FRAME_SET_ACCOUNT_ROLE, WIRE_FRAME_ACCOUNT_LIST, KC_EVENT_ACCOUNTS, KC_SUBJECT_NONE,
     accounts_reply_locked},
    {KC_CMD_LIST_ACCOUNTS, WIRE_FRAME_LIST_ACCOUNTS, WIRE_FRAME_ACCOUNT_LIST, KC_EVENT_ACCOUNTS, KC_SUBJECT_NONE,
     accounts_reply_locked},
    {KC_CMD_SET_MODERATION_SCOPE, WIRE_FRAME_SET_MODERATION_SCOPE, WIRE_FRAME_ACCOUNT_LIST, KC_EVENT_ACCOUNTS,
     KC_SUBJECT_NONE, accounts_reply_locked},
    {KC_CMD_OLDER_HISTORY, WIRE_FRAME_REQUEST_HISTORY, WIRE_FRAME_HISTORY_END, KC_EVENT_HISTORY_PAGE, KC_SUBJECT_CONV,
     NULL},
    /* a search job over the stored history: it ends by itself */
    {KC_CMD_SEARCH_START, 0, 0, KC_EVENT_SEARCH_END, KC_SUBJECT_NONE, NULL},
};

/* A row whose request is plain answers with that request's answer frame. */
static constexpr bool rows_agree_with_the_wire() {
    for (const kc_request_row &row : REQUESTS) {
        const wire_request_row *plain = wire_plain_request_of(row.request);
        if (plain && WIRE_ANSWERS[plain->answer].answer != row.answer) return false;
    }
    return true;
}
static_assert(rows_agree_with_the_wire(), "a request answered by another frame than its wire row says");

const kc_request_row *kc_request_row_of(uint32_t cmd_kind) {
    for (const kc_request_row &row : REQUESTS)
        if (row.command == cmd_kind) return &row;
    return NULL;
}

uint32_t kc_event_kind_of_command(uint32_t cmd_kind) {
    const kc_request_row *row = kc_request_row_of(cmd_kind);
    return row ? row->event : 0;
}

const uint8_t *kc_request_subject(const kc_request_row *row, const kestrune_client_cmd *cmd) {
    if (!row || !cmd) return NULL;
    switch (row->subject) {
        case KC_SUBJECT_CONV:
            return cmd->conv;
        case KC_SUBJECT_CONV_IF_FLAGGED:
            return cmd->flag ? cmd->conv : NULL;
        case KC_SUBJECT_USER:
            return cmd->user.b;
        case KC_SUBJECT_NONE:
            break;
    }
    return NULL;
}

/* The first row the answer frame answers names its handler: the rows that
 * share an answer share it. */
void kc_reply_hook(void *user, cs_session *s, uint8_t type) {
    kestrune_client *c = (kestrune_client *)user;
    kc_assert_locked(c);
    for (const kc_request_row &row : REQUESTS)
        if (row.answer == type && row.reply) {
            row.reply(c, s);
            return;
        }
}
