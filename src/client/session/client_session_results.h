/* What a signed-in session keeps of the server's answers and pushes, and
 * the three slow exchanges it drives beside the normal traffic: one blob
 * transfer, the emoji and sticker pack synchronisation, and one history
 * request. Also the device link between two devices of one account, the
 * key share a member device asks for, and the recovery key handed to an own
 * device: each is held here until the client decides (the client answers
 * an own device by itself once the account's record lists it).
 *
 * Readers: a take function copies a result out and clears it (1, or 0 when
 * none is ready); a copy function leaves a list in place and returns the
 * number of entries copied. Every function accepts a NULL session and then
 * returns 0, -1 or an empty result. The worker thread alone calls them. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to the session: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "client_session.h"
#include "wire_answers.h"

struct instance_descriptor;
struct ms_msg_view;

/* Called inside kestrune_cs_step after each result frame was handled (its
 * frame type) and after each look-up answer (WIRE_FRAME_USER_KEYS: its
 * record waits for kestrune_cs_take_prekeys), so that the caller can take
 * an answer from its slot before a second reply of the same type, read in
 * the same step, replaces it; with WIRE_FRAME_HISTORY_END when a history
 * request ends failed without its end frame (the server went silent); and
 * with WIRE_FRAME_TYPING as a message or an edit is stored
 * (kestrune_cs_take_typing), before a reader can find it. The hook must not
 * send or step the session. */
typedef void (*cs_reply_hook)(void *user, cs_session *s, uint8_t type);
/* Installs the hook (NULL removes it); nothing for a NULL session. */
void kestrune_cs_set_reply_hook(cs_session *s, cs_reply_hook hook, void *user);

#define CS_ACCOUNTS_MAX 64
#define CS_CHANNELS_MAX 128
#define CS_MEMBER_LIST_MAX 64
#define CS_PRESENCE_MAX 128
#define CS_DIRECTORY_MAX 32
#define CS_INVITES_MAX 32
#define CS_INSTANCE_MEMBERS_MAX 256
#define CS_INSTANCE_OTHERS_MAX 64
#define CS_INSTANCE_IMAGE_MAX 65536u
#define CS_BACKUPS_MAX 8
#define CS_KEY_REQUESTS_MAX 32
#define CS_ESCROW_LEN 82
#define CS_KEY_BUNDLE_MIN 48u
#define CS_KEY_BUNDLE_MAX 67108864u
#define CS_LINK_CHUNK 262144u
#define CS_BLOB_CHUNK 65552u
#define CS_PACK_CHUNK_MAX 65536u
#define CS_PACK_FILE_MAX 8388608u
/* An exchange with no progress for this long ends (transfers, packs, history). */
#define CS_PROGRESS_LIMIT_MS 30000u

/* Results when a reply lacked its field. */
#define CS_DEVICE_RESULT_ABSENT 1
#define CS_INSTANCE_STATUS_ABSENT 1
#define CS_DELETE_RESULT_ABSENT WIRE_DELETE_RESULT_ABSENT
#define CS_PASSWORD_RESULT_ABSENT WIRE_PASSWORD_RESULT_ABSENT
#define CS_BACKUP_STATUS_ABSENT WIRE_BACKUP_STATUS_ABSENT
#define CS_EMAIL_REPLY_ABSENT WIRE_EMAIL_REPLY_ABSENT

typedef struct kestrune_backup_entry {
    uint8_t reference[16]; /* the server's name for the backup, of no id kind the client keeps */
    ::blob_id blob_id;
    uint64_t time;
    uint64_t size;
    uint8_t flag; /* 0 or 1 */
    uint8_t marker[21];
} kestrune_backup_entry;

/* A member device asking for a conversation's key
 * (WIRE_FRAME_CONV_KEY_REQUEST), checked against
 * the identity key stored for that member and its device signature. */
typedef struct kestrune_key_request {
    conv_id conv;
    ::user_id user_id;
    uint8_t identity_key[32];
    uint8_t device_key[32];
    uint8_t signing_key[32];
    uint8_t signature[64];
} kestrune_key_request;

/* A new device of the own account, verified under the own identity key,
 * held until the client answers it (WIRE_FRAME_LINK_OUT asks for the
 * account's data, WIRE_FRAME_DEVICE_KEY_REQUEST for the recovery key). The fingerprint is 20 hex digits in groups of
 * four over its two keys. */
typedef struct kestrune_device_request {
    ::device_id device_id;
    uint8_t device_key[32];
    uint8_t signing_key[32];
    char fingerprint[25];
} kestrune_device_request;

typedef struct kestrune_history_result {
    conv_id conv;
    uint64_t delivered;
    uint64_t lowest; /* the lowest server sequence sent */
    int32_t more;    /* older history exists */
    int32_t failed;  /* the server went silent: treat like a request never sent */
} kestrune_history_result;

/* A message of a history page handed to the caller instead of the store,
 * or a delete or an edit the page brought (cs_request_history). */
typedef void (*kestrune_history_cb)(void *user, const struct ms_msg_view *message);

/* ---- result slots ----
 * *_ready: 1 when the reply arrived since the request, else 0 (also for
 * NULL). copy_*: up to max entries into out (NULL out copies nothing);
 * the number copied, 0 when not ready. take_*: 1 with the result (any out
 * pointer may be NULL) and the slot cleared, 0 when none is ready. */
int kestrune_cs_accounts_ready(const cs_session *s);
/* Clears the ready flag; nothing for NULL. */
void kestrune_cs_clear_accounts(cs_session *s);
/* The list kind of the last account list (0 for NULL). */
uint8_t kestrune_cs_accounts_kind(const cs_session *s);
/* Why the server refused the role change or approval the held account list
 * answers (WIRE_ROLE_REFUSED_*); 0 when it did not (or for NULL). */
uint8_t kestrune_cs_accounts_refused(const cs_session *s);
/* The member role change of ours the server refused in the roles frame
 * just read (the reply hook takes it there, before another can come): 1
 * with its conversation and reason (either may be NULL), the slot cleared;
 * 0 when none waits or for NULL. */
int kestrune_cs_take_role_refusal(cs_session *s, conv_id *conv, uint8_t *reason);
size_t kestrune_cs_copy_accounts(const cs_session *s, kestrune_account_entry *out, size_t max);
int kestrune_cs_channel_list_ready(const cs_session *s);
size_t kestrune_cs_copy_channel_list(const cs_session *s, kestrune_channel_entry *out, size_t max);
int kestrune_cs_member_list_ready(const cs_session *s);
size_t kestrune_cs_copy_member_ids(const cs_session *s, uint8_t (*out)[16], size_t max);
/* Members with their key and no devices. */
size_t kestrune_cs_copy_member_entries(const cs_session *s, kestrune_member_entry *out, size_t max);
/* 1 with the conversation the member list named, 0 when it named none. */
int kestrune_cs_member_list_conv(const cs_session *s, uint8_t out[16]);
/* 1 when the user id is among the member list's reset accounts; 0 otherwise or for NULL. */
int kestrune_cs_member_is_reset(const cs_session *s, const uint8_t user_id[16]);
/* A plain answer (wire_answers.h) as the session decoded it from its row. */
struct cs_answer {
    uint8_t frame;           /* the answer frame */
    uint8_t subject_present; /* the row's id was in the frame (a vanish timer without one is the account's) */
    uint8_t subject[16];     /* that id; zero when absent */
    uint32_t value;          /* the row's number, or its absent value */
};
/* 1 while the answer of the row waits in its slot; 0 otherwise, for NULL
 * or for an index out of the table. */
int kestrune_cs_answer_ready(const cs_session *s, wire_answer_index which);
/* 1 with the answer copied to out (NULL accepted) and its slot emptied; 0
 * when none waits, for NULL or for an index out of the table. */
int kestrune_cs_take_answer(cs_session *s, wire_answer_index which, cs_answer *out);
/* 1 once the user search answered (cleared by the next search); 0 for NULL. */
int kestrune_cs_user_search_done(const cs_session *s);
/* The device result of our own revocation; device_id may be NULL. */
int kestrune_cs_take_device_result(cs_session *s, uint8_t *result, uint8_t device_id[16]);
int kestrune_cs_take_delete_result(cs_session *s, uint8_t *result);
int kestrune_cs_take_password_result(cs_session *s, uint8_t *result);
int kestrune_cs_take_email_reply(cs_session *s, uint8_t *result);
int kestrune_cs_take_backup_status(cs_session *s, uint8_t *result);
int kestrune_cs_take_email_info(cs_session *s, kestrune_email_info *out);
/* record (CS_ESCROW_LEN bytes) may be NULL; it is written only when present. */
int kestrune_cs_take_escrow(cs_session *s, int *present, uint8_t *record);
/* Up to max entries into out; *count gets their number. */
int kestrune_cs_take_backup_list(cs_session *s, kestrune_backup_entry *out, size_t max, size_t *count);
int kestrune_cs_directory_ready(const cs_session *s);
size_t kestrune_cs_copy_directory(const cs_session *s, struct instance_descriptor *out, size_t max);
/* Counters that only rise (0 for NULL). */
uint32_t kestrune_cs_directory_change_count(const cs_session *s);
/* Any out pointer may be NULL; the slot is wiped. */
int kestrune_cs_take_instance_result(cs_session *s, uint8_t *status, int *instance_present, uint8_t instance_id[16],
                                     int *invite_present, uint8_t invite_id[16]);
int kestrune_cs_invites_ready(const cs_session *s);
size_t kestrune_cs_copy_invites(const cs_session *s, kestrune_invite_entry *out, size_t max);
int kestrune_cs_instance_members_ready(const cs_session *s);
/* ids and roles up to max; the second list up to others_max with its count. */
size_t kestrune_cs_copy_instance_members(const cs_session *s, uint8_t instance_id[16], uint8_t (*ids)[16],
                                         uint8_t *roles, size_t max, uint8_t (*others)[16], size_t others_max,
                                         size_t *others_count);
/* The image buffer passes to the caller (free it with free()); with image
 * NULL it is freed here. */
int kestrune_cs_take_instance_image(cs_session *s, uint8_t instance_id[16], uint8_t **image, size_t *length);
uint32_t kestrune_cs_roles_change_count(const cs_session *s);
uint32_t kestrune_cs_members_change_count(const cs_session *s);
uint32_t kestrune_cs_read_change_count(const cs_session *s);
/* What the session read of a peer's typing: a notice, or a message or an
 * edit stored as it came (not history), which ends its sender's notice in
 * that conversation. */
enum cs_typing_kind {
    CS_TYPING_NOTICE = 1,
    CS_TYPING_STORED = 2,
};
struct cs_typing_news {
    uint8_t kind;  /* CS_TYPING_* */
    uint8_t named; /* a notice whose sender the server named */
    conv_id conv;
    user_id sender; /* the message's sender, or the notice's when named (else zero) */
};
/* The typing news the reply hook was called for with WIRE_FRAME_TYPING,
 * taken once: 1 with it in *out, 0 when none waits or for NULL. */
[[nodiscard]] int kestrune_cs_take_typing(cs_session *s, cs_typing_news *out);
/* Up to max (user id, online) pairs into the two arrays; their number (0 for NULL arrays). */
size_t kestrune_cs_presence_list(const cs_session *s, uint8_t (*ids)[16], uint8_t *online, size_t max);
/* The user's last-seen value; 0 when unknown or for NULL. */
uint64_t kestrune_cs_presence_of(const cs_session *s, const uint8_t user_id[16]);
/* 1 when a and b are sequences more than 29,999 apart (a non-zero, a <= b). */
int kestrune_cs_gap_exceeds(uint64_t a, uint64_t b);

/* ---- hidden conversations ----
 * A removal the server announces (WIRE_FRAME_CONV_DELETED) for a conversation this client did
 * not delete hides it: history and keys stay on disk until the user
 * deletes it. The list is kept in the store. */
/* Hidden conversation ids into out, up to max; their number. */
size_t kestrune_cs_hidden_convs(cs_session *s, uint8_t (*out)[16], size_t max);

/* ---- conversation key requests (WIRE_FRAME_CONV_KEY_REQUEST) ---- */
/* Pops the oldest waiting request: 1, or 0 when none waits (out may be NULL). */
int kestrune_cs_take_conv_key_request(cs_session *s, kestrune_key_request *out);
/* Answers the oldest waiting request: approve shares the conversation's
 * keys with that device (WIRE_FRAME_SHARE_KEY with the previous keys); otherwise it is
 * dropped. 0, or -1 when none waits or the send failed (the request is
 * dropped either way). */
int kestrune_cs_answer_conv_key_request(cs_session *s, int approve);
/* WIRE_FRAME_SHARE_KEY for one member device: the current key to every member the
 * store lists (the server takes the frame as the whole member list), the
 * asking device among its member's devices, and, when previous keys exist,
 * WIRE_TAG_OLDER_KEYS with them sealed to the device. 0 or -1 (no store, no key, the
 * asking member not listed, not signed in, refused). */
int kestrune_cs_share_key_history(cs_session *s, const kestrune_key_request *request);

/* ---- device link (WIRE_FRAME_LINK_OUT, WIRE_FRAME_LINK_CHUNK) and
 * recovery key (WIRE_FRAME_DEVICE_KEY_REQUEST,
 * WIRE_FRAME_RECOVERY_KEY_DELIVERY) ---- */
/* 1 with the new device held for an answer (it stays held). */
int kestrune_cs_peek_link_request(const cs_session *s, kestrune_device_request *out);
/* Approve: the account's conversations are exported, signed by this
 * device over the new device's key and the fresh value of its ask, sealed
 * to it and sent in chunks on the following steps (when its ask has not
 * come yet, the approval waits for it); decline drops the request. 0, or
 * -1 when none waits or the export cannot be made. */
int kestrune_cs_answer_link_request(cs_session *s, int approve);
/* 1 while an approved export is still being sent. */
int kestrune_cs_link_export_active(const cs_session *s);
/* WIRE_FRAME_REQUEST_KEY_BUNDLE: asks the account's other devices for their data with a
 * fresh value of this request; clears the key-bundle slot. 0 or -1. Needs a
 * store. Only a bundle another device of the account signed for this
 * device and this value is merged; any other is refused and logged, and the
 * request goes on waiting. */
int kestrune_cs_request_key_bundle(cs_session *s);
/* Sends the pending request's fresh value to one own device (its two public
 * keys, as the account's record lists them), signed by this device and
 * sealed to it, in a WIRE_FRAME_KEY_BUNDLE_CHUNK whose chunk the server
 * passes on unread: that device answers only such an ask. 0 (also for this
 * device itself, to which nothing goes), or -1 when no request waits or the
 * send failed. */
int kestrune_cs_send_link_ask(cs_session *s, const uint8_t device_key[32], const uint8_t signing_key[32]);
/* 1 once a requested bundle arrived whole and merged into the store. */
int kestrune_cs_key_bundle_done(const cs_session *s);
/* 1 while a requested bundle is awaited or being received. */
int kestrune_cs_key_bundle_pending(const cs_session *s);
/* 1 with the own device waiting for the recovery key (it stays held); 0 when none. */
int kestrune_cs_peek_device_key_request(const cs_session *s, kestrune_device_request *out);
/* Approve: the recovery key goes to the device sealed
 * (WIRE_FRAME_SEND_RECOVERY_KEY); decline
 * drops the request. 0, or -1 when none waits, there is no recovery key or
 * the send failed. */
int kestrune_cs_answer_device_key_request(cs_session *s, int approve);
/* WIRE_FRAME_SEND_RECOVERY_KEY: the 32-byte recovery key sealed to the device key. 0 or -1. */
int kestrune_cs_send_recovery_key(cs_session *s, const uint8_t device_id[16], const uint8_t device_key[32],
                                  const uint8_t recovery_key[32]);
/* key (32 bytes) and record (CS_ESCROW_LEN, written when present) may be NULL; the slot is wiped. */
int kestrune_cs_take_recovery_key_delivery(cs_session *s, uint8_t *key, int *present, uint8_t *record);
/* WIRE_FRAME_REVOKE_DEVICE for one device of the own account (its two public keys);
 * clears the device result. When the server confirms, that device's pairs
 * are deleted. 0 or -1. */
int kestrune_cs_revoke_device(cs_session *s, const uint8_t device_key[32], const uint8_t signing_key[32]);

/* ---- the own devices' names ---- */
/* WIRE_FRAME_SET_DEVICE_NAME: this device's name (1 to 63 bytes, as given) sealed under the
 * account key for the server to keep and hand to the account's devices.
 * 0, or -1 when not signed in, without keys, for a name out of range or a
 * failed send. */
int kestrune_cs_set_device_name(cs_session *s, const char *name, size_t length);
/* Opens the sealed names of a look-up answer about the own account into
 * each device's name, kept only as a name is (control and format
 * characters dropped, cut on a character); a name that does not open
 * (another account's, moved to another device, changed) stays "". Nothing
 * for a NULL argument, without keys or for another user's record. */
void kestrune_cs_open_device_names(const cs_session *s, kestrune_user_record *record);

/* ---- blob transfer (one at a time) ---- */
/* data stays the caller's until the transfer is reset; blob_id (16) resumes
 * an earlier upload or is NULL. 0, or -1 when not signed in, busy, or for
 * bad arguments. */
int kestrune_cs_blob_upload_start(cs_session *s, const uint8_t *data, uint64_t size, const uint8_t *blob_id);
/* 1 with the id of the active upload once the server named it; else 0. */
int kestrune_cs_blob_upload_id(const cs_session *s, uint8_t out[16]);
/* Into the caller's buffer (kept alive until the reset). 0, or -1 when not
 * signed in, busy, or for a missing id or buffer or capacity 0. */
int kestrune_cs_blob_download_start(cs_session *s, const uint8_t blob_id[16], uint8_t *buffer, uint64_t capacity);
/* 0 when no transfer is active; else 1 with ended, success, the blob id and
 * the size (received for a download, the total for an upload). Any out may
 * be NULL. */
int kestrune_cs_blob_poll(const cs_session *s, int *ended, int *success, uint8_t blob_id[16], uint64_t *size);
/* Forgets the transfer (the caller's data is no longer used); nothing for NULL. */
void kestrune_cs_blob_reset(cs_session *s);

/* ---- packs ---- */
/* which: 0 emoji, 1 sticker. 0, or -1 when refused. */
int kestrune_cs_request_pack_sync(cs_session *s, int which);
/* The same for the emoji pack; a refusal is silent (always 0). */
int kestrune_cs_request_emoji_sync(cs_session *s);
/* 1 while a kind is wanted or a sync runs (with a pack open); 0 otherwise or for NULL. */
int kestrune_cs_pack_sync_pending(const cs_session *s);
/* Bits of the pack kinds that failed in this session (1 emoji, 2 sticker). */
uint32_t kestrune_cs_pack_failed(const cs_session *s);

/* ---- history ---- */
/* WIRE_FRAME_REQUEST_HISTORY for messages of conv below the sequence `before` (count 0: the
 * server's page size). Refused (-1) without a store, while one runs, when
 * the conversation was cleared at or above before - 1, or when the send
 * fails. With a callback the page's messages go to it instead of the store,
 * and so do its deletes and edits (CONTENT_DELETE and CONTENT_EDIT as the view's
 * text, once checked as their sender's to make), which still apply to what
 * the store holds. */
int cs_request_history(cs_session *s, const uint8_t conv[16], uint64_t before, uint32_t count,
                       kestrune_history_cb callback, void *user);
int kestrune_cs_fetch_history(cs_session *s, const uint8_t conv[16], uint64_t before, uint32_t count);
int kestrune_cs_fetch_history_with_callback(cs_session *s, const uint8_t conv[16], uint64_t before, uint32_t count,
                                            kestrune_history_cb callback, void *user);
/* 1 while a request runs / keeps a callback; 0 otherwise or for NULL. */
int kestrune_cs_history_running(const cs_session *s);
int kestrune_cs_history_has_callback(const cs_session *s);
/* 1 with the result of the request that ended (out may be NULL), 0 when none. */
int kestrune_cs_take_history_result(cs_session *s, kestrune_history_result *out);
