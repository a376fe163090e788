/* The client record's event queue and its table of requests still waiting
 * for their answer; part of the record, guarded by the client's mutex. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "kestrune_client_api.h"
#include "kestrune_client_events.h"

/* Requests that may wait at once: every queued command (256) and the jobs. */
#define KC_WAITING_MAX 512

/* A request that waits for its answer. */
struct kc_waiting {
    uint64_t request;
    uint32_t kind;       /* KC_EVENT_* of its answer */
    uint8_t sent;        /* went out on the connection */
    uint8_t job;         /* ended by its job, not by the connection's end */
    uint8_t by_id;       /* a look-up by user id: subject holds it */
    uint8_t start_chat;  /* a look-up asked to start a chat with the answer */
    uint8_t subject[16]; /* the conversation, instance or user it is about */
};

struct kc_events {
    uint64_t next_request; /* the last id handed out */
    kc_event ring[KC_EVENT_QUEUE_MAX];
    uint32_t head, count;
    kc_waiting waiting[KC_WAITING_MAX]; /* oldest first */
    uint32_t waiting_count;
    uint64_t dropped;
};

/* The one role-sync run (kestrune_client_sync_roles). */
enum {
    KC_ROLE_SYNC_IDLE = 0,
    KC_ROLE_SYNC_ACCOUNTS = 1,
    KC_ROLE_SYNC_LISTED = 2,
    KC_ROLE_SYNC_LOOKUP = 3,
    KC_ROLE_SYNC_FOUND = 4, /* the holder's look-up answered: the pass adds it */
};
#define KC_ROLE_SYNC_ACCOUNTS_MAX 64
struct kc_role_sync {
    uint32_t state;
    kc_role_entry accounts[KC_ROLE_SYNC_ACCOUNTS_MAX]; /* the list it asked for */
    size_t account_count;
    uint64_t request;          /* the run's, answered by its event */
    uint64_t accounts_request; /* the account list it asked for */
    conv_id conv;
    uint32_t mask;
    user_id user;                /* the holder being looked up */
    kestrune_member_entry found; /* its answer, kept for the pass (KC_ROLE_SYNC_FOUND) */
    size_t left;                 /* holders to add when the run began */
    uint64_t deadline_ms;        /* monotonic: the look-up's end */
};

struct kestrune_client;
struct kestrune_client_cmd;
struct cs_session;

/* What the answer to a request is about, as its event's subject. */
enum kc_answer_subject : uint8_t {
    KC_SUBJECT_NONE = 0,            /* the lists and results of the account */
    KC_SUBJECT_CONV = 1,            /* the command's conversation or instance */
    KC_SUBJECT_CONV_IF_FLAGGED = 2, /* the conversation when flag is set, else the account's default */
    KC_SUBJECT_USER = 3,            /* the command's user id */
};

/* One request the window waits for, described once: the command that asks
 * it, the frame it sends and the frame that answers it (wire_frames.h; the
 * plain ones' fields are their rows in wire_answers.h), the event that
 * carries the answer and what that event is about. reply takes the
 * session's answer inside the step that read it and makes the event (a
 * look-up's answer may be the run loop's own, which it keeps for the pass
 * instead); NULL when the command's job ends it (a search). */
struct kc_request_row {
    uint32_t command; /* KC_CMD_* */
    uint8_t request;  /* WIRE_FRAME_*; 0: no frame of its own */
    uint8_t answer;   /* WIRE_FRAME_*; 0: the client's own answer */
    uint32_t event;   /* KC_EVENT_* */
    kc_answer_subject subject;
    void (*reply)(struct kestrune_client *c, struct cs_session *s);
};

/* Reply handlers of the account's answers (kestrune_client_run.cpp): the
 * deletion, the password change (its key file committed or discarded) and
 * our own device revocation (its rekey confirmed or dropped). Nothing when
 * the session holds no such answer. */
void kc_delete_reply_locked(struct kestrune_client *c, struct cs_session *s);
void kc_password_reply_locked(struct kestrune_client *c, struct cs_session *s);
void kc_device_reply_locked(struct kestrune_client *c, struct cs_session *s);
/* The instances' frames (kestrune_client_run_steps.cpp): the directory
 * replaces the client's copy and queues the pictures it lacks; its change
 * notice marks it to be asked for again by the pass; a picture is written
 * to its path and ends the wait for it. Nothing when the session holds no
 * such frame. */
void kc_directory_reply_locked(struct kestrune_client *c, struct cs_session *s);
void kc_directory_changed_locked(struct kestrune_client *c, struct cs_session *s);
void kc_instance_image_reply_locked(struct kestrune_client *c, struct cs_session *s);
/* The e-mail errands' answer (its event, and the information asked for
 * again by the pass) and the account's e-mail information
 * (kestrune_client_jobs_backup.cpp). Nothing when the session holds none. */
void kc_email_reply_locked(struct kestrune_client *c, struct cs_session *s);
void kc_email_info_reply_locked(struct kestrune_client *c, struct cs_session *s);
/* The escrow record, a backup's status and the backup list, kept for the
 * backup job's next pass (kestrune_client_jobs_backup.cpp); a later one of
 * a kind replaces the one kept. Nothing when the session holds none. */
void kc_escrow_reply_locked(struct kestrune_client *c, struct cs_session *s);
void kc_backup_status_reply_locked(struct kestrune_client *c, struct cs_session *s);
void kc_backup_list_reply_locked(struct kestrune_client *c, struct cs_session *s);
/* A peer's typing (kestrune_client_typing.cpp): the notice the session read
 * becomes the client's typing record and its KC_EVENT_TYPING; a message or
 * an edit stored by its sender (by anyone but us when the notice named
 * nobody) in its conversation ends it. Nothing when the session holds no
 * typing news. */
void kc_typing_push_locked(struct kestrune_client *c, struct cs_session *s);
/* The same for news given; own is this account's user id. */
void kc_typing_news_locked(struct kestrune_client *c, const struct cs_typing_news &news, const user_id &own);
/* The row of a command kind, or NULL when nothing waits for its answer. */
const kc_request_row *kc_request_row_of(uint32_t cmd_kind);
/* The subject of the command's answer by its row; NULL for none or a NULL row. */
const uint8_t *kc_request_subject(const kc_request_row *row, const struct kestrune_client_cmd *cmd);
/* The kind of answer a command of that kind waits for; 0 for none. */
uint32_t kc_event_kind_of_command(uint32_t cmd_kind);

/* Flags of a new request: only its job ends it (not the connection's end);
 * a look-up by the user id in subject; a look-up to start a chat with. */
#define KC_REQUEST_JOB 1u
#define KC_REQUEST_BY_ID 2u
#define KC_REQUEST_START_CHAT 4u
/* A new request id on c (mutex held), remembered as the calling thread's
 * last; with a kind (non-zero) it waits for its answer. subject may be NULL.
 * When the table is full the oldest waiting request ends as not sent
 * (logged). */
uint64_t kc_request_new_locked(struct kestrune_client *c, uint32_t kind, const uint8_t subject[16], uint32_t flags);
/* Moves the oldest waiting event into out (mutex held): 1, or 0 and out
 * untouched when none waits. */
int kc_event_take_locked(struct kestrune_client *c, kc_event *out);
/* The calling thread's last request on c becomes 0 (a refused post). */
void kc_request_refused(const struct kestrune_client *c);
/* The command went out: its answer may come now. */
void kc_request_sent_locked(struct kestrune_client *c, uint64_t request);
/* Ends the request, when it still waits, with an event of its kind and the
 * kind's not-sent result. */
void kc_request_fail_locked(struct kestrune_client *c, uint64_t request);
/* Ends every waiting request of that kind (queued or sent) as not sent. */
void kc_request_fail_kind_locked(struct kestrune_client *c, uint32_t kind);
/* 1 when a request of that kind waits (sent, or a job). */
int kc_request_kind_waiting_locked(const struct kestrune_client *c, uint32_t kind);

/* An answer taken in: it ends the oldest request of its kind that went out
 * (or the job) and is queued with that request's id, or with 0 when none
 * waits. data (malloc'd, NULL for none) becomes the event's, also when it
 * cannot be queued. subject may be NULL. Returns the request id (0 unasked). */
uint64_t kc_event_answer_locked(struct kestrune_client *c, uint32_t kind, int32_t result, const uint8_t subject[16],
                                void *data, size_t count);
/* The same, ending the oldest request about subject (not NULL); with none
 * waiting, unasked_too zero drops the answer (the run loop's own requests
 * get answers of the same kind), else it goes as request 0. */
uint64_t kc_event_answer_about_locked(struct kestrune_client *c, uint32_t kind, int32_t result,
                                      const uint8_t subject[16], void *data, size_t count, int unasked_too);
/* The same for one look-up record: the oldest look-up by that user's id,
 * else the oldest by name. rec is copied; the event and *start_chat (not
 * NULL) say whether that look-up asked to start a chat (0 when none
 * waited). */
uint64_t kc_event_lookup_locked(struct kestrune_client *c, const kestrune_user_record *rec, int *start_chat);
/* A progress event of kind: tagged with the oldest waiting request of
 * waiting_kind, which keeps waiting. */
void kc_event_progress_locked(struct kestrune_client *c, uint32_t waiting_kind, uint32_t kind, int32_t result,
                              const uint8_t subject[16], void *data, size_t count);
/* A progress event of one request's job: replaces the payload of its
 * event of that kind still in the queue (1: none was, a new event was
 * queued; 0: brought up to date). data (malloc'd, NULL for none) becomes
 * the event's. */
int kc_event_request_progress_locked(struct kestrune_client *c, uint64_t request, uint32_t kind, void *data,
                                     size_t count);
/* Ends that request (when it still waits) with an event of kind carrying
 * result and data (malloc'd, NULL for none; the event's). */
void kc_event_request_end_locked(struct kestrune_client *c, uint64_t request, uint32_t kind, int32_t result, void *data,
                                 size_t count);
/* The connection ended: every request that went out and waits for the
 * server (not a job) ends as not sent. */
void kc_events_connection_end_locked(struct kestrune_client *c);
/* At free: every queued event released. */
void kc_events_free(struct kestrune_client *c);

/* The role sync's steps on the worker (mutex held): an account list that
 * answers its request (1: kept for the pass, no other event), the answer
 * to the look-up of the holder it adds (1: kept for the pass, which adds
 * it; 0 when it is not that look-up's), the pass (the change, the
 * addition, the look-up's deadline, a request that did not go out) and the
 * connection's end (the run fails). */
int kc_role_sync_accounts_locked(struct kestrune_client *c, const kestrune_account_entry *list, size_t count);
int kc_role_sync_lookup_locked(struct kestrune_client *c, const kestrune_user_record *rec);
void kc_role_sync_pass_locked(struct kestrune_client *c, struct cs_session *s, uint64_t now_ms);
/* The session's reply hook (kestrune_cs_set_reply_hook): each answer read
 * becomes its event at once; user is the client. */
void kc_reply_hook(void *user, struct cs_session *s, uint8_t type);
void kc_role_sync_connection_end_locked(struct kestrune_client *c);
/* The oldest request of kind that went out (or job); 0 none. */
uint64_t kc_request_oldest_locked(const struct kestrune_client *c, uint32_t kind);
/* kestrune_client_request_waiting with the mutex held. */
int kestrune_client_request_waiting_locked(const struct kestrune_client *c, uint64_t request);
/* Takes the request out without an event: 1 when it waited. */
int kc_request_drop_locked(struct kestrune_client *c, uint64_t request);

/* A copy of size bytes in a new block (NULL when memory runs out). */
void *kc_event_copy(const void *data, size_t size);
