/* The client's history search, older-history paging and the interface's
 * calls for them: the search over the local store, the history search that
 * pages through the server's older messages under a page budget and a
 * deadline, and the cursor bookkeeping of paging older messages in. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "content_records.h"
#include "ids.h"
#include "instance_records.h"
#include "kestrune_client.h"
#include "session_records.h"

struct ms_store;
struct kc_role_entry;
struct ms_msg_view;

#define SEARCH_SNIPPET_MAX 120
#define SEARCH_LOCAL_HITS_MAX 64 /* the hits a search of this device's messages keeps */
#define SEARCH_QUERY_MAX 120
#define HSEARCH_PLAN_MAX 64
#define HSEARCH_HITS_MAX 64
#define HSEARCH_BUDGET_MAX 200u
#define HSEARCH_ENTRY_PAGES_MAX 40u
#define HSEARCH_FAILURES_MAX 3u
#define HSEARCH_PAGE_SIZE 200u
#define HSEARCH_DEADLINE_MS 60000u

/* Scope bits. */
#define SEARCH_SCOPE_TEXT 1u
#define SEARCH_SCOPE_FILES 2u
#define SEARCH_SCOPE_NAMES 4u

/* Hit kinds. */
enum { SEARCH_HIT_TEXT = 0, SEARCH_HIT_FILE = 1, SEARCH_HIT_NAME = 2 };

/* Stop reasons. */
enum {
    HSEARCH_DONE = 1,
    HSEARCH_BUDGET = 2,
    HSEARCH_DEADLINE = 3,
    HSEARCH_STOPPED = 4,
    HSEARCH_CONNECTION_LOST = 5,
    HSEARCH_DONE_WITH_FAILURES = 6,
};

typedef struct search_hit {
    uint32_t kind;
    conv_id conv;
    user_id sender; /* zero for names */
    uint64_t msg_id;
    uint64_t time_ms; /* names: the newest message in memory, or 0 */
    char snippet[128];
} search_hit;

typedef struct hsearch_entry {
    conv_id conv;
    uint64_t cursor; /* fetch messages older than this server sequence */
    uint64_t floor;  /* the cleared-at mark; 0 none */
    uint32_t pages;
    uint8_t done;
    uint8_t failures;
    uint64_t fed_below; /* the lowest server sequence fed from this conversation; 0 none */
} hsearch_entry;

/* An edit or a delete a history page brought before the message it names
 * (pages come newest first): the message reads as deleted, or as its
 * newest text, which matches the query or not. */
#define HSEARCH_CHANGES_MAX 256
typedef struct hsearch_change {
    conv_id conv;
    user_id author;
    uint64_t msg_id;
    uint8_t deleted;
    uint8_t matches;
    char snippet[128]; /* of the newest text, when it matches */
} hsearch_change;

typedef struct hsearch_state {
    char query[SEARCH_QUERY_MAX + 1];
    uint32_t scope;
    hsearch_entry plan[HSEARCH_PLAN_MAX];
    uint64_t plan_count;
    uint64_t current;
    uint32_t pages_requested;
    uint32_t page_budget;
    uint64_t deadline_ms; /* 0: none */
    uint64_t examined;
    uint64_t matched;
    uint64_t hit_count;
    search_hit hits[HSEARCH_HITS_MAX];
    uint8_t running;
    uint8_t stop_reason;
    uint8_t failures_seen;
    /* The newest change of each message seen (a ring: past
     * HSEARCH_CHANGES_MAX the oldest noted goes). */
    hsearch_change changes[HSEARCH_CHANGES_MAX];
    uint32_t change_count, change_next;
} hsearch_state;

/* The saved place of older-history paging. */
typedef struct history_resume {
    uint64_t cursor; /* 0: none saved */
    uint64_t lowest; /* the lowest server sequence held when it was saved */
} history_resume;

/* ---- local search ---- */

/* 1 when the non-empty query occurs in the text, bytes compared after ASCII
 * lower-casing; 0 otherwise, also for NULL. */
int search_contains_ci(const char *text, const char *query);
/* At most 120 bytes of the text into out (128 bytes), control bytes made
 * spaces, never ending in a cut UTF-8 sequence; NULL text: empty. */
void search_snippet(char out[128], const char *text);
/* 1 and the hit filled when the message matches the query in the scope;
 * 0 otherwise (also for NULL arguments or an empty query). */
int search_match(const struct ms_msg_view *message, const char *query, uint32_t scope, search_hit *hit);
/* Keeps the hit among the capacity newest of hits[0..*count). */
void search_keep_hit(search_hit *hits, uint64_t *count, uint64_t capacity, const search_hit *hit);
/* Searches names, messages in memory and archived messages of every
 * conversation, on the store's own thread in one go; the number of hits
 * written, newest first (0 for NULL). */
size_t search_local(struct ms_store *store, const char *query, uint32_t scope, search_hit *hits, size_t capacity);

/* ---- history search ---- */

/* 0, or -1 for NULL or an empty query: clears the state and starts it. A
 * budget of 0 or above 200 becomes 200; a deadline of 0 means none. */
int hsearch_start(hsearch_state *st, const char *query, uint32_t scope, uint32_t budget, uint64_t deadline_ms);
/* 0 added, 1 plan full, -1 bad arguments. */
int hsearch_add_conv(hsearch_state *st, const uint8_t conv[16], uint64_t cursor, uint64_t floor);
/* 1 while running within the deadline; past it stops (reason 3) and 0. */
int hsearch_check_deadline(hsearch_state *st, uint64_t now_ms);
/* 1 with the conversation and cursor of the page to fetch next, else 0
 * (the search may have stopped or ended). */
int hsearch_next_request(hsearch_state *st, uint64_t now_ms, uint8_t conv[16], uint64_t *cursor);
/* Records a received page of the current entry. */
void hsearch_page_done(hsearch_state *st, uint64_t next_cursor, int more);
/* 1 when the current conversation was given up (third failure). */
int hsearch_page_failed(hsearch_state *st);
/* Matches one fetched message of a running search. A message of the
 * current conversation at or above the lowest sequence already fed from it
 * (a page asked again after its end never came) is not fed again. An edit
 * or a delete (CONTENT_EDIT and CONTENT_DELETE, the content as its text, its sender
 * the change's author) is noted for the older message it names, which then
 * matches by its newest text or, deleted, not at all. NULL, or a search
 * that stopped: nothing. */
void hsearch_feed_message(hsearch_state *st, const struct ms_msg_view *message);
/* Stop a running search with reason 4 / 5; nothing otherwise. */
void hsearch_stop(hsearch_state *st);
void hsearch_connection_lost(hsearch_state *st);
/* Copies min(hits, capacity) hits newest first; their count (0 for NULL). */
size_t hsearch_results(const hsearch_state *st, search_hit *out, size_t capacity);
/* The search's status line; never NULL. */
const char *hsearch_status_text(const hsearch_state *st);

/* ---- older-history paging ---- */

/* The cursor to page older history from. NULL resume: lowest. */
uint64_t history_cursor_pick(const history_resume *resume, uint64_t lowest);
/* Updates the resume pair from a received page; 1 when no older history can
 * be reached, else 0. NULL resume: 1. */
int history_page_result(history_resume *resume, uint64_t cursor_sent, uint64_t lowest, uint64_t delivered, int more,
                        uint64_t next_cursor);
/* 1 when x < y and both flags are clear. */
int history_gap_open(int a, int b, uint64_t x, uint64_t y);

/* ---- the interface's calls (each takes the client mutex) ---- */

/* Asks for the page older than the messages held: 0 queued; -1 without a
 * client, conversation or store, while a fetch or a search page runs, or
 * when the command could not be queued (running is then cleared). */
int kestrune_client_fetch_older_history(kestrune_client *c, const uint8_t conv[16]);
/* Optional outputs (running and more only for the conversation being
 * fetched); 0, or -1 without a client or conversation. */
int kestrune_client_history_status(kestrune_client *c, const uint8_t conv[16], int *running, int *more,
                                   uint32_t *generation);
/* Starts a history search (60 s, 200 pages): 0, or -1 for NULL or an empty
 * query, while one runs, without memory, or when it could not be queued
 * (the search is then stopped). */
int kestrune_client_search_start(kestrune_client *c, const char *query, uint32_t scope);
/* Stops a running search (reason 4); its KC_EVENT_SEARCH_END is queued
 * before this returns. Nothing for NULL. */
void kestrune_client_search_stop(kestrune_client *c);
/* Every output optional (zero without a search, the generation excepted);
 * applies the deadline first; 1 when a search state exists, 0 otherwise or
 * for NULL. */
int kestrune_client_search_status(kestrune_client *c, int *running, uint64_t *examined, uint64_t *matched,
                                  uint32_t *pages, uint64_t *plan_count, uint64_t *plan_finished, uint32_t *generation,
                                  int *stop_reason);
/* Copies at most capacity hits newest first; their count (0 for NULL). */
size_t kestrune_client_search_results(kestrune_client *c, search_hit *out, size_t capacity);
/* The status line into out (size bytes, empty without a search); returns
 * out (NULL for a NULL out or size 0). */
char *kestrune_client_search_status_text(kestrune_client *c, char *out, size_t size);
/* search_local on the open store, on the calling thread, which waits for
 * the whole search; the mutex is held in steps of at most about a
 * millisecond and let go while an archive is read, so the worker goes on
 * meanwhile. 0 for NULL, no store, or a store closed during the search. */
size_t kestrune_client_search_local(kestrune_client *c, const char *query, uint32_t scope, search_hit *out,
                                    size_t capacity);
/* Starts a search of this device's messages (the scope's SEARCH_SCOPE_*
 * bits, the query's first SEARCH_QUERY_MAX bytes) on the client's search
 * thread, beside the worker, and returns at once: 0, its request id in
 * kestrune_client_last_request; its hits come as KC_EVENT_LOCAL_SEARCH_PROGRESS
 * events while it runs and one KC_EVENT_LOCAL_SEARCH_END, each followed by
 * a call of the notify callback. A search still running ends first
 * (KC_LOCAL_SEARCH_STOPPED). -1 for NULL or an empty query, without a store
 * or when the thread could not start (no request then). */
int kestrune_client_local_search_start(kestrune_client *c, const char *query, uint32_t scope);
/* Stops the running search (its end comes as KC_LOCAL_SEARCH_STOPPED);
 * nothing without one or for NULL. */
void kestrune_client_local_search_stop(kestrune_client *c);

/* ---- backups, the recovery key and e-mail requests ---- */

#define KC_BACKUP_TICK_MS 21600000ull /* a backup is asked for after 6 hours */
#define KC_BACKUP_SETTINGS_SIZE 11

/* Backup states. */
enum {
    KC_BACKUP_IDLE = 0,
    KC_BACKUP_ESCROW_SENT = 1,
    KC_BACKUP_REMOVAL_SENT = 2,
    KC_BACKUP_UPLOADING = 3,
    KC_BACKUP_REGISTERED = 4,
    KC_BACKUP_LISTING = 5,
    KC_BACKUP_RESTORING = 6,
};

/* E-mail request kinds; the result byte of a request that was not sent. */
enum { KC_EMAIL_SET = 1, KC_EMAIL_CONFIRM = 2, KC_EMAIL_REMOVE = 3, KC_EMAIL_CANCEL_RESET = 4 };
#define KC_EMAIL_NOT_SENT 10

#define KC_BACKUP_ERROR_SIZE 64

typedef struct kestrune_backup_status {
    uint32_t recovery_key_present;
    uint32_t escrow_answered;
    uint32_t escrow_verified;
    uint32_t escrow_present;
    uint32_t write_down_pending;
    int32_t typed_restore_result;
    uint32_t include_dms;
    uint64_t last_backup_ms;
    uint32_t busy;
    int32_t last_result;
    /* With last_result -1: why, as logged ("the upload did not finish", "the
     * server refused it", ...), and the wall-clock time (ms) of the next try. */
    char last_error[KC_BACKUP_ERROR_SIZE];
    uint64_t retry_ms;
    uint32_t restore_finished;
    uint32_t imported;
    uint32_t failed;
    uint32_t skipped;
    uint32_t listed;
    uint64_t newest_ms;
} kestrune_backup_status;

/* 1 with the recovery key's text (56 symbols in groups of four) in out,
 * else 0 (no key, or NULL arguments). */
int kestrune_client_recovery_key_text(kestrune_client *c, char out[70]);
/* 0 and a typed-key restore marked pending, its check a request answered
 * by KC_EVENT_RECOVERY_KEY_CHECK (kestrune_client_last_request tells its
 * id); -1 malformed text (or NULL arguments), -2 check symbols wrong;
 * nothing changes on failure. */
int kestrune_client_set_recovery_key(kestrune_client *c, const char *text);
/* The user wrote the key down: clears the flag and saves the settings. */
void kestrune_client_recovery_key_saved(kestrune_client *c);
/* Asks for a new recovery key: 0, or -1 for NULL. */
int kestrune_client_request_new_recovery_key(kestrune_client *c);

/* Zero-fills out, then fills it; nothing for NULL arguments. */
void kestrune_client_backup_status(kestrune_client *c, kestrune_backup_status *out);
/* Asks for a backup now: 0, or -1 for NULL. */
int kestrune_client_backup_now(kestrune_client *c);
/* Asks for a backup when the last one is at least 6 hours older than now. */
void kestrune_client_backup_tick(kestrune_client *c, uint64_t now_ms);
/* Direct messages in backups on or off (off first removes the stored
 * backups); saves the settings and asks for a backup, which ends as a
 * KC_EVENT_BACKUP of the request it gets: 0, or -1 for NULL. */
int kestrune_client_set_backup_dms(kestrune_client *c, int on);
/* Restore from the server's backups, or decline it: 0, or -1 for NULL. */
int kestrune_client_restore_begin(kestrune_client *c);
int kestrune_client_restore_decline(kestrune_client *c);

/* Signed-in e-mail requests, run on the next pass. Each: 0, or -1 for NULL
 * or missing texts (the code must be exactly 6 bytes). */
int kestrune_client_email_send_code(kestrune_client *c, const char *address, const char *password);
int kestrune_client_email_confirm(kestrune_client *c, const char *code);
int kestrune_client_email_remove(kestrune_client *c, const char *password);
int kestrune_client_email_cancel_reset(kestrune_client *c);
/* 1 with the result byte when one is ready (clearing it), else 0. */
int kestrune_client_email_result(kestrune_client *c, uint8_t *out);
/* 0 with the pre-sign-in e-mail answer when it is ready, else -1 (also for
 * NULL arguments). */
int kestrune_client_take_email_result(kestrune_client *c, kestrune_cs_email_result *out);
/* The info's ready flag; out filled when set (NULL accepted). */
int kestrune_client_account_email(kestrune_client *c, kestrune_email_info *out);

/* ---- transfers ---- */

/* Transfer kinds. */
enum {
    KC_TRANSFER_ATTACHMENT = 1,
    KC_TRANSFER_DOWNLOAD_FILE = 2,
    KC_TRANSFER_DOWNLOAD_MEMORY = 3,
    KC_TRANSFER_OWN_AVATAR = 4,
    KC_TRANSFER_GROUP_AVATAR = 5,
    KC_TRANSFER_VOICE = 6,
    KC_TRANSFER_LINK_PREVIEW = 7,
};

/* An attachment or voice message whose upload failed: kept (its sealed
 * bytes in memory, at most KC_FAILED_UPLOADS_MAX, the oldest dropped when
 * more fail) so that the chat shows it as not sent with a Retry. Each goes
 * again by itself once after the next sign-in (the server is back), and
 * when the user asks (kestrune_client_retry_upload). */
#define KC_FAILED_UPLOADS_MAX 4
#define KC_FAILED_UPLOAD_NAME_SIZE (MEDIA_NAME_MAX + 1) /* a whole file name */
typedef struct kestrune_failed_upload {
    uint64_t id;                           /* never 0 */
    uint32_t kind;                         /* KC_TRANSFER_ATTACHMENT or KC_TRANSFER_VOICE */
    uint64_t size;                         /* the plaintext's bytes */
    char name[KC_FAILED_UPLOAD_NAME_SIZE]; /* the file name ("" for voice) */
} kestrune_failed_upload;
/* The failed uploads of a conversation, oldest first, at most cap into
 * out: their count (0 for NULL arguments). */
size_t kestrune_client_failed_uploads(kestrune_client *c, const uint8_t conv[16], kestrune_failed_upload *out,
                                      size_t cap);
/* Starts the failed upload id again as the transfer job (its end answers
 * the request kestrune_client_last_request then names): 0, or -1 for an
 * unknown id or while another transfer runs (the upload stays listed). */
int kestrune_client_retry_upload(kestrune_client *c, uint64_t id);
/* Drops the failed upload id (its bytes wiped); nothing for an unknown id. */
void kestrune_client_forget_upload(kestrune_client *c, uint64_t id);

/* Limits screens pass to kestrune_client_fetch_attachment_max. */
#define KC_FETCH_SMALL_MAX (1u << 20)   /* thumbnails, avatars */
#define KC_FETCH_INLINE_MAX (8u << 20)  /* inline images */
#define KC_FETCH_VIEWER_MAX (64u << 20) /* viewer, voice */
/* How many " (n)" names a download tries before it fails. */
#define KC_DOWNLOAD_NAME_TRIES 99
/* While a download streams, a pass may step the session this many more
 * times, so that up to the connection's 64 waiting frames are taken in one
 * pass instead of 16; only while every frame of the last step was a whole
 * chunk of the download (other frames keep their usual pace). */
#define KC_DOWNLOAD_EXTRA_STEPS 3

/* A voice message's samples as the player needs them: the count its data
 * holds (0 for missing or damaged data), and the decode into out (capacity
 * in samples), which returns the samples written (0 for missing or short
 * data or too little room). */
uint32_t kestrune_voice_sample_count(const uint8_t *data, size_t length);
[[nodiscard]] size_t kestrune_voice_decode(const uint8_t *data, size_t length, int16_t *out, size_t capacity);

/* Encrypts 1 byte to 256 MiB as a blob with a fresh key, salt and id into a
 * new buffer (the caller frees it): 0, or -1 (nothing allocated) for sizes
 * outside that range, NULL arguments or no memory. */
int kestrune_client_encrypt_blob(const uint8_t *data, size_t length, uint8_t **out, size_t *out_length,
                                 uint8_t blob_id[16], uint8_t key[32], uint8_t salt[16], uint32_t *chunk_count,
                                 uint8_t hash[64]);
/* Encrypts off the mutex and installs an upload of the kind
 * (KC_TRANSFER_OWN_AVATAR or KC_TRANSFER_GROUP_AVATAR; any KC_TRANSFER_*
 * through the senders below). -1 for sizes outside 1 byte to 256 MiB, no
 * store, a transfer active and not done (checked before encrypting and
 * again before installing: the running job is left as it is), or no memory. */
int kestrune_client_upload_start(kestrune_client *c, const uint8_t *data, size_t length, const char *mime,
                                 uint32_t kind, const uint8_t conv[16]);
/* An attachment with an optional thumbnail (a thumbnail that does not
 * encrypt is left out); name and mime optional. 0 or -1 as above. */
int kestrune_client_send_attachment_ex(kestrune_client *c, const uint8_t conv[16], const uint8_t *data, size_t size,
                                       const char *name, const char *mime, const uint8_t *thumb, size_t thumb_size,
                                       uint32_t width, uint32_t height);
int kestrune_client_send_attachment(kestrune_client *c, const uint8_t conv[16], const uint8_t *data, size_t size,
                                    const char *name, const char *mime);
/* A voice message of 16-bit samples at a non-zero rate; 0 or -1. */
int kestrune_client_send_voice(kestrune_client *c, const uint8_t conv[16], const int16_t *samples, size_t count,
                               uint32_t rate);
/* A link preview; when it has an image the image data is required. */
int kestrune_client_send_link_preview(kestrune_client *c, const uint8_t conv[16], const link_preview *link,
                                      const uint8_t *image, size_t image_size);
/* Our avatar / a conversation's avatar; the label goes in the file name. */
int kestrune_client_upload_avatar(kestrune_client *c, const uint8_t *data, size_t size, const char *label);
int kestrune_client_upload_group_avatar(kestrune_client *c, const uint8_t conv[16], const uint8_t *data, size_t size,
                                        const char *label);
/* Downloads a blob into a new file beside the path asked for (never over an
 * existing file: a taken name becomes "name (1).ext" and so on) or into
 * memory. -1 for a NULL descriptor or path, a declared size outside 1 byte
 * to 256 MiB (or above limit), a chunk count that does not fit the size, no
 * store, a transfer active and not done, or no memory; nothing is allocated
 * before those checks. A blob the cache holds and that opens is done at once. */
int kestrune_client_download_start(kestrune_client *c, const media_desc *desc, uint32_t kind, const char *path,
                                   uint64_t limit);
int kestrune_client_download_attachment(kestrune_client *c, const media_desc *desc, const char *path);
int kestrune_client_fetch_attachment(kestrune_client *c, const media_desc *desc);
int kestrune_client_fetch_attachment_max(kestrune_client *c, const media_desc *desc, uint64_t limit);
/* KC_TRANSFER_DOWNLOAD_MEMORY done and successful: 1 with the plaintext (the caller frees it),
 * taken once, and only until the job's event is taken from the queue (which
 * carries its own copy); else 0 (also for NULL). */
int kestrune_client_take_fetched_data(kestrune_client *c, uint8_t **data, size_t *length);
/* Optional outputs busy, done, success: 0, or -1 for NULL. */
int kestrune_client_transfer_status(kestrune_client *c, int *busy, int *done, int *success);
/* The file a finished KC_TRANSFER_DOWNLOAD_FILE wrote, into out: 0, or -1 when none or it does
 * not fit (or NULL arguments). */
int kestrune_client_download_path(kestrune_client *c, char *out, size_t size);
/* Store readers: 1 found, 0 none, -1 without a client, store or out. */
int kestrune_client_get_own_avatar_desc(kestrune_client *c, media_desc *out);
int kestrune_client_get_peer_avatar_desc(kestrune_client *c, const uint8_t conv[16], media_desc *out);
int kestrune_client_get_group_avatar_desc(kestrune_client *c, const uint8_t conv[16], media_desc *out);

#define KC_BACKUP_RETRY_MS 600000ull
#define KC_BACKUP_EVERY_MS 86400000ull
#define KC_BACKUP_FIRST_DELAY_MS 600000ull

/* ---- instances and accounts (posters; the lists arrive in the record) ---- */

/* Command kinds of instance and account administration. */
enum {
    KC_JOB_CMD_PENDING_ACCOUNTS = 16,
    KC_JOB_CMD_APPROVE_ACCOUNT = 17,
    KC_JOB_CMD_SET_ACCOUNT_ROLE = 18,
    KC_JOB_CMD_ACCOUNTS = 19,
    KC_JOB_CMD_MODERATION_SCOPE = 38,
    KC_JOB_CMD_JOIN_INSTANCE = 39,
    KC_JOB_CMD_LEAVE_INSTANCE = 40,
    KC_JOB_CMD_CREATE_INVITE = 41,
    KC_JOB_CMD_CHANNEL_CATEGORY = 45,
    KC_JOB_CMD_INSTANCE_MODERATE = 46,
    KC_JOB_CMD_INSTANCE_MEMBER_ROLE = 47,
};
#define KC_SCOPE_IDS_MAX 32

/* Every poster: 0 queued, or -1 for NULL arguments, no store, a full queue
 * or no memory. Ids go in the command's conv field (instance, invite or
 * conversation), user ids in user_id, bytes in small_value and flag. */
int kestrune_client_set_instance_categories(kestrune_client *c, const uint8_t instance[16], const char *text);
int kestrune_client_set_channel_category(kestrune_client *c, const uint8_t conv[16], uint8_t index, uint8_t flag,
                                         uint8_t mode);
int kestrune_client_instance_moderate(kestrune_client *c, const uint8_t instance[16], const uint8_t user[16],
                                      uint8_t action);
int kestrune_client_instance_set_member_role(kestrune_client *c, const uint8_t instance[16], const uint8_t user[16],
                                             uint8_t role);
int kestrune_client_join_instance(kestrune_client *c, const uint8_t invite[16]);
int kestrune_client_leave_instance(kestrune_client *c, const uint8_t instance[16]);
/* expiry and use limit 0: none. */
int kestrune_client_create_invite(kestrune_client *c, const uint8_t instance[16], uint64_t expiry, uint32_t limit);
int kestrune_client_revoke_invite(kestrune_client *c, const uint8_t instance[16], const uint8_t invite_key[32]);
int kestrune_client_request_invites(kestrune_client *c, const uint8_t instance[16]);
int kestrune_client_request_instance_members(kestrune_client *c, const uint8_t instance[16]);
/* "<picture dir>/<32 lowercase hex>.png" into out: 0, or -1 when no
 * directory is known, for NULL arguments, or when it does not fit. */
int kestrune_client_instance_avatar_path(kestrune_client *c, const uint8_t instance[16], char *out, size_t size);

int kestrune_client_request_pending_accounts(kestrune_client *c);
int kestrune_client_request_accounts(kestrune_client *c);
int kestrune_client_approve_account(kestrune_client *c, const uint8_t user[16], uint8_t decision);
int kestrune_client_set_account_role(kestrune_client *c, const uint8_t user[16], uint8_t role);
/* 0 to 32 conversation ids (a non-zero count needs the array); any
 * non-zero global means every conversation. -1 for 33 or more. */
int kestrune_client_set_moderation_scope(kestrune_client *c, const uint8_t user[16], int global,
                                         const uint8_t (*ids)[16], size_t count);

/* ---- readers of the instance and account lists (the lists stay in place) ---- */

/* Rises with every directory reply; 0 for NULL. */
uint32_t kestrune_client_directory_generation(kestrune_client *c);
/* Entries of the last directory reply; 0 for NULL or none. */
size_t kestrune_client_directory_count(kestrune_client *c);
/* Copies entry index into out: 0, or -1 for NULL arguments or an index out of range. */
int kestrune_client_directory_get(kestrune_client *c, size_t index, struct instance_descriptor *out);
/* 1 when the account list answering the newest account request (a
 * listing, an approval, a role change or a scope) arrived: the answer to an
 * earlier request does not count. 0 otherwise or for NULL. The answer of
 * each request comes as its KC_EVENT_ACCOUNTS event too. */
int kestrune_client_accounts_ready(kestrune_client *c);
/* The list kind byte of that list; 0 for NULL or none. */
uint8_t kestrune_client_accounts_kind(kestrune_client *c);
/* Up to max accounts of that list into out (NULL out copies nothing); the number copied, 0 when not ready. */
size_t kestrune_client_get_accounts(kestrune_client *c, kestrune_account_entry *out, size_t max);
/* The change counter of roles (only rises); 0 for NULL. A change of
 * member sets comes as KC_EVENT_MEMBERS_CHANGED. */
uint32_t kestrune_client_roles_generation(kestrune_client *c);
/* Membership by role: the wanted members of conv are the given accounts
 * whose role bit ((1 << role % 32) & mask) is set, plus every member of role
 * ROLE_ADMIN; members of role ROLE_ADMIN and we ourselves are never removed. A mask of 0
 * returns 0 at once.
 * sync: *to_add (may be NULL; 0 first) = the accounts still to add, which
 * the caller adds itself; when some member must go, posts a rekey without
 * the first of them and returns 1 (one removal a call), or -1 when that
 * post fails; otherwise 0. -1 also for a NULL client or conv, accounts NULL
 * with a count, no store, not signed in, or a conversation of no or more
 * than 64 stored members.
 * preview: the same computation, posts nothing; copies the ids to add, at
 * most capacity (ids may be NULL only with capacity 0), and returns their
 * number; -1 on the same failures. */
int kestrune_client_sync_role_members(kestrune_client *c, const uint8_t conv[16], uint32_t mask,
                                      const struct kc_role_entry *accounts, size_t account_count, size_t *to_add);
int kestrune_client_preview_role_members(kestrune_client *c, const uint8_t conv[16], uint32_t mask,
                                         const struct kc_role_entry *accounts, size_t account_count, uint8_t (*ids)[16],
                                         size_t capacity);
/* Rises each time an instance picture was written to its path; 0 for NULL. */
uint32_t kestrune_client_instance_avatar_generation(kestrune_client *c);
/* 1 while pictures of the directory's instances are still to be asked for
 * or one is awaited (an unanswered one is given up after its time-out),
 * else 0 (also for NULL). */
int kestrune_client_instance_images_waiting(kestrune_client *c);
