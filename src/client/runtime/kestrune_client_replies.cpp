/* The requests the window waits for, one row each, and their answers.
 * Each answer becomes an event as the session reads it: the session keeps
 * one slot per kind of answer, and two replies of one kind read in the same
 * step would leave only the second for the pass. The hook runs inside the
 * session's step, on the worker with the client's mutex held.
 *
 * Adding a request: its row below (and its frames' rows in wire_answers.h
 * when plain), and a reply handler here unless a job ends it; an answer to
 * the run loop's own request has a handler here that keeps it for the
 * pass step of its flow, which sends what follows. */
#include <stdlib.h>
#include <string.h>

#include "client_session_results.h"
#include "client_session_room.h"
#include "crypto_core.h"
#include "kestrune_client_internal.h"
#include "wire_codec.h"

static_assert(KC_ROLE_REFUSED_NOT_ALLOWED == WIRE_ROLE_REFUSED_NOT_ALLOWED &&
                  KC_ROLE_REFUSED_LAST_ADMIN == WIRE_ROLE_REFUSED_LAST_ADMIN,
              "the window reads the server's reasons as they come");

/* Each account list answers the oldest account request that went out (a
 * listing, an approval, a role change or a scope, in the order they were
 * sent), or the role sync's. The client keeps it for its readers only when
 * that request is the newest the window asked: an answer to an earlier one,
 * a role change's among them, never stands in for the list asked after it.
 * The session's copy is emptied once read. */
static void accounts_reply_locked(kestrune_client *c, cs_session *s) {
    kestrune_account_entry *list = (kestrune_account_entry *)calloc(CS_ACCOUNTS_MAX, sizeof(*list));
    size_t n = list ? kestrune_cs_copy_accounts(s, list, CS_ACCOUNTS_MAX) : 0;
    const uint8_t kind = kestrune_cs_accounts_kind(s);
    const uint8_t refused = kestrune_cs_accounts_refused(s);
    kestrune_cs_clear_accounts(s);
    if (kc_role_sync_accounts_locked(c, list, n)) {
        free(list);
        return;
    }
    const uint64_t answers = kc_request_oldest_locked(c, KC_EVENT_ACCOUNTS);
    if (answers != 0 && answers == c->lists.accounts_asked) {
        c->lists.accounts_kind = kind;
        c->lists.account_count = (uint32_t)(n < KC_ACCOUNTS_MAX ? n : KC_ACCOUNTS_MAX);
        if (c->lists.account_count) memcpy(c->lists.accounts, list, c->lists.account_count * sizeof(*list));
        c->lists.accounts_ready = 1;
    }
    uint8_t list_kind[16] = {kind};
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

/* A member list is read once, as it comes: it counts its conversation's
 * join requests (the member scan's), fills the interface's single list
 * when that waits for it, and answers the window's oldest request for its
 * conversation; the member scan's own replies answer nobody. The session's
 * copy is emptied then. */
static void members_reply_locked(kestrune_client *c, cs_session *s) {
    kestrune_member_entry *entries = (kestrune_member_entry *)calloc(KC_MEMBER_LIST_MAX, sizeof(*entries));
    uint8_t reset[KC_MEMBER_LIST_MAX] = {0};
    if (!entries) {
        kestrune_cs_clear_member_list_ready(s);
        return;
    }
    const size_t n = kestrune_cs_copy_member_entries(s, entries, KC_MEMBER_LIST_MAX);
    for (size_t i = 0; i < n; i++)
        reset[i] = kestrune_cs_member_is_reset(s, entries[i].user_id.b) ? 1 : 0;
    conv_id conv;
    const int named = kestrune_cs_member_list_conv(s, conv.b);
    /* a frame that did not decode is no list: only the window's request ends */
    const int decoded = kestrune_cs_member_list_ready(s);
    kestrune_cs_clear_member_list_ready(s);
    if (decoded && named) kc_member_list_counted_locked(c, conv, n);
    if (decoded) kc_api_members_answer_locked(c, named ? &conv : NULL, entries, reset, n);
    kc_event_member *rows = NULL;
    if (kc_request_kind_waiting_locked(c, KC_EVENT_MEMBER_LIST) && n)
        rows = (kc_event_member *)calloc(n, sizeof(*rows));
    for (size_t i = 0; rows && i < n; i++) {
        rows[i].member = entries[i];
        rows[i].was_reset = reset[i];
    }
    crypto_wipe(entries, KC_MEMBER_LIST_MAX * sizeof(*entries));
    free(entries);
    if (!kc_request_kind_waiting_locked(c, KC_EVENT_MEMBER_LIST)) return;
    const size_t count = rows ? n : 0;
    if (named)
        (void)kc_event_answer_about_locked(c, KC_EVENT_MEMBER_LIST, 0, conv.b, rows, count, 0);
    else /* a reply that names no conversation answers the oldest request */
        (void)kc_event_answer_locked(c, KC_EVENT_MEMBER_LIST, 0, NULL, rows, count);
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

/* The status and the ids the server names go straight to the event: no
 * answer is kept for a later reader. */
static void instance_result_reply_locked(kestrune_client *c, cs_session *s) {
    kc_event_instance r;
    memset(&r, 0, sizeof r);
    int inst = 0, inv = 0;
    if (!kestrune_cs_take_instance_result(s, &r.status, &inst, r.instance_id.b, &inv, r.invite_id)) return;
    r.instance_present = inst ? 1 : 0;
    r.invite_present = inv ? 1 : 0;
    kc_event_answer_locked(c, KC_EVENT_INSTANCE_RESULT, r.status, inst ? r.instance_id.b : NULL,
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

/* The user search's end: the client keeps that it came for its reader
 * until the next search. */
static void user_search_reply_locked(kestrune_client *c, cs_session *s) {
    if (!kestrune_cs_take_answer(s, WIRE_ANSWER_USER_SEARCH_DONE, NULL)) return;
    c->pass.user_search_done = 1;
    kc_event_answer_locked(c, KC_EVENT_USER_SEARCH, 0, NULL, NULL, 0);
}

/* A look-up's answer, taken once as it is read, goes to the one that asked:
 * our own record first when the run loop asked for it, then the
 * direct-message fetch, then the role sync (each keeps it for its pass
 * step, as the hook must not send), else the window's look-up it answers,
 * whose event carries that request's id; the client keeps the newest of
 * those for kestrune_client_take_lookup_result. Several answers read in one
 * step each reach their own. */
static void lookup_reply_locked(kestrune_client *c, cs_session *s) {
    kestrune_user_record rec;
    if (!kestrune_cs_take_prekeys(s, &rec)) return;
    if (!kc_own_answer_locked(c, s, &rec) && !kc_dm_fetch_answer_locked(c, &rec) &&
        !kc_role_sync_lookup_locked(c, &rec)) {
        int start_chat = 0;
        kc_lookup_kept *kept = &c->slots.lookup;
        kept->request = kc_event_lookup_locked(c, &rec, &start_chat);
        kept->record = rec;
        kept->start_chat = start_chat ? 1 : 0;
        kept->spent = 0;
        kept->ready = 1;
        /* The taker's hold-back compares against the API's clock. */
        kept->time = kc_api_now_ms_locked(c);
    }
    crypto_wipe(&rec, sizeof(rec));
}

/* A member role change of ours refused: the reason rides the roles frame
 * the server sends the conversation's members, taken as it is read. */
static void role_refused_push_locked(kestrune_client *c, cs_session *s) {
    conv_id conv;
    uint8_t refused = 0;
    if (kestrune_cs_take_role_refusal(s, &conv, &refused))
        (void)kc_event_answer_locked(c, KC_EVENT_ROLE_REFUSED, refused, conv.b, NULL, 0);
}

static constexpr kc_request_row REQUESTS[] = {
    /* command, its frame, the answer frame, its event, the event's subject, the handler */
    /* the run loop's own look-ups (our record, the direct-message fetch, the
     * role sync) are answered by the same frame: the handler sorts them out */
    {KC_CMD_LOOKUP, WIRE_FRAME_LOOKUP_USER, WIRE_FRAME_USER_KEYS, KC_EVENT_LOOKUP, KC_SUBJECT_NONE,
     lookup_reply_locked},
    {KC_CMD_LOOKUP_BY_ID, WIRE_FRAME_LOOKUP_USER, WIRE_FRAME_USER_KEYS, KC_EVENT_LOOKUP, KC_SUBJECT_USER,
     lookup_reply_locked},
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
    /* the end of a page, older history or a search's */
    {KC_CMD_OLDER_HISTORY, WIRE_FRAME_REQUEST_HISTORY, WIRE_FRAME_HISTORY_END, KC_EVENT_HISTORY_PAGE, KC_SUBJECT_CONV,
     kc_jobs_history_locked},
    /* a search job over the stored history: it ends by itself */
    {KC_CMD_SEARCH_START, 0, 0, KC_EVENT_SEARCH_END, KC_SUBJECT_NONE, NULL},
    /* the user search and the account lists */
    {KC_CMD_SEARCH_USERS, WIRE_FRAME_SEARCH_USERS, WIRE_FRAME_USER_SEARCH_DONE, KC_EVENT_USER_SEARCH, KC_SUBJECT_NONE,
     user_search_reply_locked},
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

/* Who is online: the session's list as it stands after the notice. */
static void presence_push_locked(kestrune_client *c, cs_session *s) { kc_presence_collect_locked(c, s); }

/* The counters rise once per notice (also across connections): the
 * window reads the roles', the member scan the members'; a change of
 * members is the window's push event too. */
static void roles_changed_push_locked(kestrune_client *c, cs_session *) { c->pass.roles_changes++; }

static void members_changed_push_locked(kestrune_client *c, cs_session *) {
    c->pass.members_changes++;
    (void)kc_event_answer_locked(c, KC_EVENT_MEMBERS_CHANGED, 0, NULL, NULL, 0);
}

/* Frames no window request waits for: the answers to the run loop's own
 * requests and the server's pushes. Each is taken by its handlers in the
 * step that read it, like an answer; a frame may have several rows (each
 * takes its own part of it). */
struct kc_push_row {
    uint8_t frame; /* WIRE_FRAME_* */
    void (*reply)(struct kestrune_client *c, struct cs_session *s);
};

static constexpr kc_push_row PUSHES[] = {
    /* the instances: asked for after sign-in and again when the server says they changed */
    {WIRE_FRAME_DIRECTORY, kc_directory_reply_locked},
    {WIRE_FRAME_DIRECTORY_CHANGED, kc_directory_changed_locked},
    {WIRE_FRAME_INSTANCE_IMAGE, kc_instance_image_reply_locked},
    /* the e-mail errands (jobs of the pass, no commands) and the account's e-mail information */
    {WIRE_FRAME_EMAIL_RESULT, kc_email_reply_locked},
    {WIRE_FRAME_EMAIL_INFO, kc_email_info_reply_locked},
    /* presence and change notices */
    {WIRE_FRAME_PRESENCE, presence_push_locked},
    {WIRE_FRAME_ROLES_CHANGED, roles_changed_push_locked},
    /* the role refusals ride the roles' notice */
    {WIRE_FRAME_ROLES_CHANGED, role_refused_push_locked},
    {WIRE_FRAME_MEMBERS_CHANGED, members_changed_push_locked},
    /* backups and escrow: the answers to the backup job's own requests */
    {WIRE_FRAME_ESCROW, kc_escrow_reply_locked},
    {WIRE_FRAME_BACKUP_STATUS, kc_backup_status_reply_locked},
    {WIRE_FRAME_BACKUP_LIST, kc_backup_list_reply_locked},
    /* the peers' typing: a notice, and the stored message that ends it */
    {WIRE_FRAME_TYPING, kc_typing_push_locked},
};

static constexpr bool pushes_answer_no_request() {
    for (const kc_push_row &push : PUSHES)
        for (const kc_request_row &row : REQUESTS)
            if (row.answer == push.frame) return false;
    return true;
}
static_assert(pushes_answer_no_request(), "a frame with a handler both as an answer and as a push");

/* The first row the answer frame answers names its handler: the rows that
 * share an answer share it. A push goes to each of its rows. */
void kc_reply_hook(void *user, cs_session *s, uint8_t type) {
    kestrune_client *c = (kestrune_client *)user;
    kc_assert_locked(c);
    for (const kc_request_row &row : REQUESTS)
        if (row.answer == type && row.reply) {
            row.reply(c, s);
            return;
        }
    for (const kc_push_row &push : PUSHES)
        if (push.frame == type) push.reply(c, s);
}
