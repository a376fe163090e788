/* Answers as events: every answer the window waits for (a look-up, a list, a
 * setting's value, the end of a transfer, a search, a backup...) is put into
 * one queue per client, tagged with the request id of the command that
 * asked for it, and the window drains the queue once a frame.
 *
 * Request ids: each command queued on a client, and each request that runs
 * as a job (transfers, backups, e-mail requests, the recovery key, searches,
 * role syncs), gets the next id of that client (1, 2, 3...). A poster keeps
 * its signature; right after it, kestrune_client_last_request tells the id
 * its queued command got on the calling thread.
 *
 * Matching: an answer whose server reply names no request answers the
 * oldest request of its kind that went out (replies come in order on one
 * connection); a reply nobody asked for becomes an event with request 0. A
 * request that cannot go out (the send failed, or the connection ended
 * before the answer) ends with an event carrying KC_RESULT_NOT_SENT (the
 * e-mail kind: KC_EMAIL_NOT_SENT), so that no screen waits for ever. A
 * command still queued waits for the next connection as it always did.
 *
 * The queue holds KC_EVENT_QUEUE_MAX events; on overflow the oldest is
 * dropped (logged as a warning). Payloads are copied when the answer is
 * taken in, belong to the event, and are wiped and freed by
 * kc_event_release. The queue is emptied and freed with the client.
 *
 * The single-slot functions of kestrune_client_api.h and
 * kestrune_client_jobs.h keep working beside the queue: each answer fills
 * both (a look-up's event is not held back as the single slot's start-chat
 * answer is; kestrune_client_lookup_pending tells when the catch-up came;
 * a fetch's plaintext leaves the single slot once its event is taken).
 * Every function here takes the client's mutex itself and may be
 * called from any thread but the worker (the notification callback). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kestrune_client.h"
#include "kestrune_client_jobs.h"
#include "session_records.h"

#define KC_EVENT_QUEUE_MAX 512

/* Kinds, with their payload (data, count entries) and result. */
enum {
    /* kc_event_lookup[1]; result 0 found, 1 no such user (data NULL), or
     * not sent. subject: the user id when found. */
    KC_EVENT_LOOKUP = 1,
    /* kc_event_member[count]: the member list the server answers for the
     * conversation in subject (kestrune_client_request_members). */
    KC_EVENT_MEMBER_LIST = 2,
    /* kestrune_channel_entry[count]. */
    KC_EVENT_CHANNEL_LIST = 3,
    /* kc_event_vanish[1]; subject the conversation it names (zero: the
     * account's default). Answers a request and a change alike. */
    KC_EVENT_VANISH_TIMER = 4,
    /* uint32_t[1], the conversation's option mask; subject the conversation. */
    KC_EVENT_OPTION_MASK = 5,
    /* No payload; result the server's result byte (0 done). */
    KC_EVENT_DEVICE_REVOKE = 6,
    KC_EVENT_ACCOUNT_DELETE = 7,
    /* result 0 changed (the new password is in use), else the server's byte
     * or 0xFE when the new key file could not be kept. */
    KC_EVENT_PASSWORD_CHANGE = 8,
    /* No payload; result the e-mail answer byte, KC_EMAIL_NOT_SENT when it
     * did not go out (also when a newer request replaced it before). */
    KC_EVENT_EMAIL = 9,
    /* kc_event_instance[1] (join, leave, invite created); result the
     * server's status byte. */
    KC_EVENT_INSTANCE_RESULT = 10,
    /* kestrune_invite_entry[count]. */
    KC_EVENT_INVITES = 11,
    /* kc_event_instance_member[count]; subject the instance. */
    KC_EVENT_INSTANCE_MEMBERS = 12,
    /* kestrune_account_entry[count]: the server's account list, which
     * answers a listing (pending or all), an approval, a role change and a
     * moderation scope alike; subject[0] holds the list's kind byte;
     * result 0, or KC_ROLE_REFUSED_* when the server refused the approval
     * or role change it answers (the list comes all the same). */
    KC_EVENT_ACCOUNTS = 13,
    /* kc_event_transfer[1]; result 0 success, 1 failed; subject the
     * conversation of an upload (zero for downloads). */
    KC_EVENT_TRANSFER = 14,
    /* kc_event_search[1] while the search runs, after each pass of the
     * client that changed it (a page, or messages examined). */
    KC_EVENT_SEARCH_PROGRESS = 15,
    /* kc_event_search[1] once it ended; result its stop reason (HSEARCH_*). */
    KC_EVENT_SEARCH_END = 16,
    /* kc_event_history[1]; subject the conversation; result 0, 1 when the
     * page failed, or not sent (no payload). */
    KC_EVENT_HISTORY_PAGE = 17,
    /* No payload; result 0 a backup was stored, 1 it failed. Automatic
     * backups come as request 0. */
    KC_EVENT_BACKUP = 18,
    /* No payload; result the server's byte for the new recovery key (0: it
     * is in use; kestrune_client_recovery_key_text shows it). */
    KC_EVENT_RECOVERY_KEY = 19,
    /* kc_event_role_sync[1]; subject the conversation; result 0, or -1 when
     * the run failed. */
    KC_EVENT_ROLE_SYNC = 20,
    /* kestrune_cs_email_result[1]: the answer of a client started for an
     * e-mail errand alone (kestrune_client_config.email_action; the request
     * is made by kestrune_client_start); result its status byte, or
     * KC_EMAIL_NOT_SENT (no payload) when no answer came. The single slot
     * (kestrune_client_take_email_result) still holds it too. */
    KC_EVENT_EMAIL_ERRAND = 21,
    /* No payload; result 0 the typed recovery key (kestrune_client_set_recovery_key)
     * opens the account's backups and is now this device's key, 1 it does
     * not, or not sent when a key typed later replaced it. The check a
     * sign-in with a recovery key starts comes as request 0. The single
     * slot (typed_restore_result of kestrune_client_backup_status) still
     * holds it too. */
    KC_EVENT_RECOVERY_KEY_CHECK = 22,
    /* kc_event_local_search[1] while a search of this device's messages
     * runs (kestrune_client_local_search_start): how far it came and the
     * hits so far. One such event of a search waits in the queue at a time,
     * brought up to date until it is taken. */
    KC_EVENT_LOCAL_SEARCH_PROGRESS = 23,
    /* kc_event_local_search[1] once it ended (the hits it found); result 0
     * every conversation was searched, KC_LOCAL_SEARCH_STOPPED a newer
     * search or a stop ended it first, KC_LOCAL_SEARCH_FAILED the store
     * closed (a sign-out) or memory ran out. */
    KC_EVENT_LOCAL_SEARCH_END = 24,
    /* A removal of ours that the server's answer settled (always request
     * 0): subject the conversation; data the removed users' ids,
     * uint8_t[16] each, count of them; result 0 the answer no longer lists
     * them, KC_REMOVAL_KEPT the server kept them (the removal failed; they
     * get none of our keys all the same). */
    KC_EVENT_REMOVAL = 25,
    /* kestrune_device_entry[count]: devices of the own account that its
     * record lists for the first time since this device knows the account
     * (a device that signed in elsewhere), names opened; never asked for
     * (request 0). Each is marked new (is_new) in the own records that
     * follow until kestrune_client_own_devices_seen. */
    KC_EVENT_NEW_DEVICE = 26,
    /* No payload; subject the conversation; result KC_ROLE_REFUSED_*: the
     * server refused a member role change of ours there (never asked for:
     * request 0). */
    KC_EVENT_ROLE_REFUSED = 27,
    /* No payload; result 0: the server ended the user search
     * (kestrune_client_post_string_request), or not sent. */
    KC_EVENT_USER_SEARCH = 28,
    /* No payload; never asked for (request 0): the server says a
     * conversation's members or join requests changed, so that a screen
     * showing them asks for its list again. */
    KC_EVENT_MEMBERS_CHANGED = 29,
    /* the peers' typing */
    /* No payload; never asked for (request 0): a member's typing notice in
     * the conversation in subject, the newest (kestrune_client_peer_typing
     * tells whether it still shows). */
    KC_EVENT_TYPING = 30,
    KC_EVENT_KIND_MAX = 30,
};

/* Why the server refused a role change (results of KC_EVENT_ACCOUNTS and
 * KC_EVENT_ROLE_REFUSED). */
enum {
    KC_ROLE_REFUSED_NOT_ALLOWED = 1, /* the user may not change roles there */
    KC_ROLE_REFUSED_LAST_ADMIN = 2,  /* it would leave the server or the conversation without an admin */
};

/* Results of KC_EVENT_LOCAL_SEARCH_END other than 0. */
#define KC_LOCAL_SEARCH_STOPPED 1
#define KC_LOCAL_SEARCH_FAILED 2

#define KC_REMOVAL_KEPT 1

typedef struct kc_event {
    uint64_t request;    /* the request id the command got when it was queued; 0: unasked */
    uint32_t kind;       /* KC_EVENT_* */
    int32_t result;      /* the result the single-slot taker gives (0 success, else the kind's code) */
    uint8_t subject[16]; /* the conversation or instance the answer is about; zero when none */
    void *data;          /* the kind's payload, owned by the event; NULL: none */
    size_t count;        /* entries in data */
} kc_event;

typedef struct kc_event_lookup {
    kestrune_user_record record;
    uint8_t start_chat; /* the look-up was asked to open a chat */
} kc_event_lookup;

typedef struct kc_event_member {
    kestrune_member_entry member;
    uint8_t was_reset; /* the account was reset since it joined */
} kc_event_member;

typedef struct kc_event_vanish {
    uint32_t value;
    uint8_t conv_present;
} kc_event_vanish;

typedef struct kc_event_instance {
    uint8_t status;
    uint8_t instance_present;
    uint8_t invite_present;
    ::instance_id instance_id;
    uint8_t invite_id[16]; /* raw: an invite has no id kind of its own */
} kc_event_instance;

typedef struct kc_event_instance_member {
    ::user_id user_id;
    uint8_t role;
    uint8_t banned; /* 1: from the list's banned part (role 0) */
} kc_event_instance_member;

typedef struct kc_event_transfer {
    uint32_t kind;  /* KC_TRANSFER_* */
    char path[512]; /* a download to a file: where it was written */
    uint8_t *bytes; /* a fetch into memory: the plaintext, owned by the event */
    size_t length;
} kc_event_transfer;

typedef struct kc_event_search {
    uint64_t examined, matched;
    uint32_t pages;
    uint64_t plan_count, plan_finished;
    uint8_t running;
    uint8_t stop_reason;
} kc_event_search;

typedef struct kc_event_local_search {
    uint64_t examined;    /* messages looked at */
    uint32_t convs_done;  /* conversations searched whole */
    uint32_t convs_total; /* conversations being searched */
    uint8_t running;      /* 1 in a progress event */
    uint32_t hit_count;
    search_hit hits[SEARCH_LOCAL_HITS_MAX]; /* the newest found, newest first */
} kc_event_local_search;

typedef struct kc_event_history {
    uint8_t more;    /* the server holds older messages */
    uint8_t no_more; /* no older history can be reached */
} kc_event_history;

typedef struct kc_event_role_sync {
    uint8_t removed; /* one member was removed (one change a run) */
    uint8_t added;   /* one role holder was added */
    size_t left;     /* role holders still to add when the run began */
} kc_event_role_sync;

/* Moves the oldest event into out (the caller releases it): 1; 0 when the
 * queue is empty or for NULL arguments (out zeroed when given). */
[[nodiscard]] int kestrune_client_take_event(kestrune_client *c, kc_event *out);
/* Wipes and frees the payload and zeroes the event; NULL accepted. */
void kc_event_release(kc_event *ev);

/* What the window's poll reads of the client once a frame, in one hold of
 * its mutex, so that a frame never waits for the worker more than once for
 * them. The caller fills the three inputs; the rest is filled by
 * kestrune_client_frame_status. */
typedef struct kestrune_frame_status {
    kc_event *events;       /* in: room for the waiting events (NULL: none taken) */
    size_t event_capacity;  /* in: events it holds */
    int take_notifications; /* in: non-zero takes (and wipes) the waiting notifications */
    size_t events_taken;    /* moved into events, oldest first: the caller releases each */
    size_t notifications_taken;
    uint32_t conv_generation;      /* kestrune_client_conv_generation */
    uint32_t message_generation;   /* kestrune_client_message_generation */
    uint32_t read_mark_generation; /* kestrune_client_read_mark_generation */
    uint32_t directory_generation; /* kestrune_client_directory_generation */
    int emoji_pack_version;        /* kestrune_client_emoji_pack_version */
    int sticker_pack_version;      /* kestrune_client_sticker_pack_version */
    int conv_kind;                 /* kestrune_client_conv_kind of the conversation asked for; -1 none asked */
    kestrune_backup_status backup; /* kestrune_client_backup_status */
    int email_ready;               /* kestrune_client_account_email's answer */
    kestrune_email_info email;     /* filled when email_ready */
    /* kestrune_client_failed_uploads of the conversation asked for */
    kestrune_failed_upload failed_uploads[KC_FAILED_UPLOADS_MAX];
    size_t failed_upload_count;
} kestrune_frame_status;

/* Fills io's outputs as the single readers named there give them, taking
 * up to event_capacity waiting events and, when asked, the notifications,
 * in one hold of the mutex. conv may be NULL (conv_kind -1 then). 0; -1
 * for a NULL client or io, and KC_FRAME_BUSY when the worker kept the
 * mutex past the frame's budget: then io's outputs are zeroed (conv_kind
 * -1) and nothing is taken. */
int kestrune_client_frame_status(kestrune_client *c, const conv_id *conv, kestrune_frame_status *io);

/* The id the calling thread's last queued command or job on c got; 0 when
 * it was refused, when this thread queued nothing on c, or for NULL. */
uint64_t kestrune_client_last_request(const kestrune_client *c);
/* Events waiting in the queue; 0 for NULL. */
size_t kestrune_client_event_count(kestrune_client *c);
/* 1 while a request of that id has not had its answer yet; 0 otherwise or
 * for NULL. */
int kestrune_client_request_waiting(kestrune_client *c, uint64_t request);
/* Takes the queued command of that request out of the queue before it goes
 * out: 0 when it was still queued (it is freed, its copies wiped, and no
 * answer will come for it); -1 when it already went out (its answer is on
 * its way), was never queued, or for NULL. */
int kestrune_client_withdraw(kestrune_client *c, uint64_t request);
