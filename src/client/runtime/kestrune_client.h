/* The client: the engine's handle for one sign-in attempt. The interface
 * fills a kestrune_client_config, starts a client, polls its status every
 * frame, steers the sign-in through the small accessors below, queues
 * commands for the worker thread and frees the client at sign-out, when the
 * attempt fails or is abandoned, and at exit.
 *
 * One mutex guards the whole record. Every public function here takes it for
 * its whole body (a push only to append its command); the worker holds it
 * for a whole pass. Nothing here may be called from the worker thread (the
 * notification callback runs there): kestrune_client_free refuses it. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ids.h"
#include "session_records.h"

/* Defaults of the configuration's zero values. */
#define KC_DEFAULT_RECONNECT_BASE_MS 1000u
#define KC_DEFAULT_RECONNECT_MAX_MS 60000u
#define KC_DEFAULT_APPROVAL_RETRY_MS 5000u
#define KC_DEFAULT_BLOB_CACHE_LIMIT 134217728ull /* 128 MiB */

#define KC_STATUS_TEXT_SIZE 160
/* The window's per-frame reads (kestrune_client_frame_status,
 * kestrune_client_chat_frame): the worker kept the client's mutex past the
 * frame's short budget, so nothing was read; the frame draws what it read
 * last. */
#define KC_FRAME_BUSY 1
#define KC_PASSWORD_MAX 1024
#define KC_QUEUE_MAX 256
/* Notifications kept for the interface: all that one pass can bring (the
 * session's step, CS_NOTIFY_RING), so that a reader taking them after each
 * pass misses none; past that the oldest go. */
#define KC_NOTIFY_RING 256
#define KC_RECEIPT_RING 128

/* E-mail actions of the configuration. */
#define KC_EMAIL_NONE 0
#define KC_EMAIL_LOOKUP 1
#define KC_EMAIL_RESET_CODE 2

/* What a typed recovery proof is, so that the sign-in code can say what is
 * wrong before it starts a client with it (recovery_key_text, reset_code_text
 * or email_code of the configuration). */
enum {
    KC_PROOF_NONE = 0,         /* none of the three */
    KC_PROOF_RECOVERY_KEY = 1, /* a recovery key */
    KC_PROOF_RESET_CODE = 2,   /* a 16-symbol reset code */
    KC_PROOF_EMAIL_CODE = 3,   /* six decimal digits from an e-mail */
    KC_PROOF_KEY_TYPO = -2,    /* a recovery key whose check symbol does not match */
};
/* The kind of text (KC_PROOF_*); NULL reads as KC_PROOF_NONE. Nothing of the
 * text is kept. */
int kestrune_client_proof_kind(const char *text);

/* What the sign-in code hands to kestrune_client_start; copied at start, the
 * caller keeps its strings. */
typedef struct kestrune_client_config {
    const char *host;              /* required */
    const char *port;              /* decimal text; required */
    const char *user;              /* required */
    const char *password;          /* required */
    const char *key_file;          /* required */
    const char *pin_file;          /* required */
    const char *store_path;        /* NULL: no store, every command is refused */
    const char *emoji_pack_path;   /* optional */
    const char *sticker_pack_path; /* optional */
    int32_t create_account;        /* non-zero: register a new account */
    uint32_t reconnect_base_ms;    /* 0: 1000 */
    uint32_t reconnect_max_ms;     /* 0: 60000 */
    uint32_t approval_retry_ms;    /* 0: 5000 */
    int32_t max_attempts;          /* failed attempts before giving up; 0 or negative: no limit */
    uint64_t blob_cache_limit;     /* 0: 128 MiB */
    const char *recovery_key_text; /* optional: reset the password with the recovery key */
    const char *reset_code_text;   /* optional: a 16-symbol reset code */
    int32_t email_action;          /* KC_EMAIL_* */
    const char *email_code;        /* optional: exactly six decimal digits */
    uint32_t pair_timeout_ms;      /* for the device-pair tracker (0: the session's default) */
    int32_t presence_off;          /* non-zero: do not share presence */
    int32_t option_off;            /* non-zero: the interface option starts off */
} kestrune_client_config;

/* Status codes. */
enum {
    KC_STATUS_CONNECTING = 0,
    KC_STATUS_SIGNED_IN = 1,
    KC_STATUS_AWAITING_APPROVAL = 2,
    KC_STATUS_RECONNECTING = 3,
    KC_STATUS_FATAL = 4,
    KC_STATUS_KEY_CHANGED = 5,
    KC_STATUS_PREVIOUS_PASSWORD = 6,
    KC_STATUS_EMAIL_DONE = 7,
    KC_STATUS_UNREACHABLE = 8,
};

typedef struct kestrune_client_status {
    uint32_t code;                  /* KC_STATUS_* */
    ::user_id user_id;              /* valid from code 1 on */
    uint8_t role;                   /* own account role; 1 may moderate every message */
    char text[KC_STATUS_TEXT_SIZE]; /* NUL-terminated */
    /* With code 4: the server knows no account of this name although this
     * device holds its keys (it was deleted); its data here can go. */
    uint8_t account_gone;
    /* With code 4: another device of the account removed this one; its
     * keys here can never sign in again, and the account's data here can
     * go so that this device signs in as a new one. */
    uint8_t device_removed;
    /* While the message store cannot be written (a full disk, a folder
     * that cannot be written): why, for the status line and the texts it
     * holds back, e.g. "Can't save messages: the disk is full"; empty
     * otherwise. Everything held back goes once writes work again. */
    char store_text[KC_STATUS_TEXT_SIZE];
    /* 1 when the store's conversation list did not open at this sign-in
     * and was rebuilt from the message files (its copy kept aside): names,
     * mutes and verifications made on this device are gone, the rest comes
     * back with the server's information. */
    uint8_t store_rebuilt;
} kestrune_client_status;

/* One new-message notice: kestrune_notification, as the session queues it. */

/* One delivery receipt; sender_device: the sending device the own copy is
 * stored under (zeros: none), as another device of ours may have used the
 * same message id. */
typedef struct kestrune_receipt {
    conv_id conv;
    uint64_t message_id;
    uint8_t accepted;
    uint8_t sender_device[32];
} kestrune_receipt;

/* Command kinds (0 to 63); the worker runs each on its next pass. */
enum {
    KC_CMD_LOOKUP = 0,
    KC_CMD_CREATE_GROUP = 1,
    KC_CMD_SEND_TEXT = 2,
    KC_CMD_SYNC = 3,
    KC_CMD_SET_TITLE_LOCAL = 4,
    KC_CMD_SET_DM_PEER = 5,
    KC_CMD_TYPING = 6,
    KC_CMD_MARK_READ = 7,
    KC_CMD_ANNOUNCE_PROFILE = 8,
    KC_CMD_RENAME = 9,
    KC_CMD_REKEY = 10,
    KC_CMD_SEND_NOTICE = 11,
    KC_CMD_LEAVE = 12,
    KC_CMD_LIST_CHANNELS = 13,
    KC_CMD_JOIN_CHANNEL = 14,
    KC_CMD_CREATE_CHANNEL = 15,
    KC_CMD_LIST_PENDING_ACCOUNTS = 16,
    KC_CMD_APPROVE_ACCOUNT = 17,
    KC_CMD_SET_ACCOUNT_ROLE = 18,
    KC_CMD_LIST_ACCOUNTS = 19,
    KC_CMD_DELETE_MESSAGE = 20,
    KC_CMD_REACTION = 21,
    KC_CMD_REPLY = 22,
    KC_CMD_EDIT = 23,
    KC_CMD_SET_MEMBER_CAN_POST = 24,
    KC_CMD_DELETE_CONV_FOR_ALL = 25,
    KC_CMD_SET_MEMBER_LEVEL = 26,
    KC_CMD_PURGE_MEMBER_MESSAGES = 27,
    KC_CMD_REQUEST_MEMBERS = 28,
    KC_CMD_DENY_JOIN_REQUEST = 29,
    KC_CMD_REQUEST_VANISH_TIMER = 30,
    KC_CMD_SET_VANISH_TIMER = 31,
    KC_CMD_ADD_MEMBER = 32,
    KC_CMD_REQUEST_CONV_FLAGS = 33,
    KC_CMD_SET_CONV_FLAGS = 34,
    KC_CMD_REVOKE_DEVICE = 35,
    KC_CMD_REKEY_WITHOUT_DEVICE = 36,
    KC_CMD_SEARCH_USERS = 37,
    KC_CMD_SET_MODERATION_SCOPE = 38,
    KC_CMD_JOIN_INSTANCE = 39,
    KC_CMD_LEAVE_INSTANCE = 40,
    KC_CMD_CREATE_INVITE = 41,
    KC_CMD_REQUEST_INVITES = 42,
    KC_CMD_REVOKE_INVITE = 43,
    KC_CMD_SET_CATEGORIES = 44,
    KC_CMD_SET_CHANNEL_CATEGORY = 45,
    KC_CMD_INSTANCE_MODERATE = 46,
    KC_CMD_INSTANCE_SET_ROLE = 47,
    KC_CMD_REQUEST_INSTANCE_MEMBERS = 48,
    KC_CMD_OLDER_HISTORY = 49,
    KC_CMD_SEARCH_START = 50,
    KC_CMD_DELETE_ACCOUNT = 51,
    KC_CMD_CHANGE_PASSWORD = 52,
    KC_CMD_SET_CONV_TITLE = 53,
    KC_CMD_SEND_READ_POSITION = 54,
    KC_CMD_LOOKUP_BY_ID = 55,
    KC_CMD_RESET_DM = 56,
    KC_CMD_NONE_FIRST = 57, /* 57 to 60 carry no action */
    KC_CMD_NONE_LAST = 60,
    KC_CMD_SEND_STICKER = 61,
    KC_CMD_SET_DEVICE_NAME = 62,
    KC_CMD_OWN_DEVICES_SEEN = 63,
    KC_CMD_KIND_MAX = 63,
};

/* Result byte of a request that could not be queued on the connection. */
#define KC_RESULT_NOT_SENT 4

#define KC_NAME_SIZE 33
#define KC_CATEGORY_MAX 16
#define KC_CATEGORY_BYTES 47

/* One command from the interface to the worker. Allocated zero-filled (calloc)
 * by its poster, owned by the queue once pushed, freed only by
 * kestrune_client_command_free, which wipes all of it. */
typedef struct kestrune_client_cmd {
    struct kestrune_client_cmd *next;
    uint32_t kind;
    uint8_t conv[16]; /* conversation, instance or invite id, by kind */
    char name[KC_NAME_SIZE];
    uint8_t key[32];
    user_id user;                   /* the member, account, peer or quoted sender the kind names */
    kestrune_member_entry *members; /* malloc'd; freed with the command */
    uint64_t member_count;
    char *text; /* malloc'd; wiped and freed with the command */
    char *second_text;
    uint8_t small_value;
    uint8_t flag;
    uint64_t value;
    uint32_t second_value;
    instance_id instance; /* a new channel's instance, when instance_present */
    uint32_t instance_present;
    uint8_t reference[32]; /* message reference, device key, invite key or category bytes */
    uint8_t second_device_key[32];
    /* Device ids (KC_CMD_OWN_DEVICES_SEEN) or conversation ids (the
     * moderation scope, kept as the raw list both of its ends take);
     * malloc'd, freed with the command. */
    uint8_t (*id_list)[16];
    uint64_t id_count;
    uint64_t request; /* set by the push: the id its answer event carries */
    /* A text (KC_CMD_SEND_TEXT): the message id it goes out under, given as the push
     * takes it into the store's log of accepted texts (0: not taken in, as
     * for a conversation the store does not hold yet); taken_back marks a
     * text from that log, queued again by the open after an earlier run. */
    uint64_t message_id;
    uint8_t taken_back;
} kestrune_client_cmd;

typedef struct kestrune_client kestrune_client;

/* Validates and copies the configuration, reads the backup settings beside
 * the key file and starts the worker. NULL (nothing left allocated) for a
 * NULL configuration, a missing required string, an e-mail code that is not
 * six digits, a reset code or recovery key that does not parse, a failed
 * copy or a thread that could not start. */
[[nodiscard]] kestrune_client *kestrune_client_start(const kestrune_client_config *config);
/* Nothing for NULL, else kestrune_client_free. */
void kestrune_client_destroy(kestrune_client *c);
/* Stops the worker, waits for it, frees every queued command and wipes and
 * frees the whole record; nothing for NULL. Refused (an ERR line, nothing
 * freed) when called on the client's own worker thread. */
void kestrune_client_free(kestrune_client *c);

/* Copies the whole status record. A NULL client or out logs the failed
 * precondition and returns (out untouched). */
void kestrune_client_get_status(kestrune_client *c, kestrune_client_status *out);
/* The loaded pack's version; 0 for NULL or no pack. */
int kestrune_client_emoji_pack_version(kestrune_client *c);
int kestrune_client_sticker_pack_version(kestrune_client *c);
/* 1 with the 32-byte server key that waits for the user's decision, else 0
 * (also for NULL arguments). */
int kestrune_client_pending_pin(kestrune_client *c, uint8_t out[32]);
/* 0 and the key accepted when one is pending, else -1 (also for NULL). */
int kestrune_client_accept_server_key(kestrune_client *c);
/* Gives the previous password (1 to 1024 bytes) while the status is 6 and the
 * password did not open the key file: 0; otherwise -1 and nothing changes
 * (also for NULL arguments). */
int kestrune_client_previous_password(kestrune_client *c, const char *text);
/* Chooses to link this device again, under the same conditions: 0 or -1. */
int kestrune_client_relink_device(kestrune_client *c);
/* Cuts the worker's current sleep short; nothing for NULL. */
void kestrune_client_wake(kestrune_client *c);
/* up 0 marks the client without network; a non-zero up on a client marked
 * without network wakes the worker. Nothing for NULL. */
void kestrune_client_set_network(kestrune_client *c, int up);
/* 1 while marked without network; 0 otherwise or for NULL. */
int kestrune_client_network_down(kestrune_client *c);
/* Pending join requests recorded for the conversation; 0 when unknown or for
 * NULL arguments. */
uint16_t kestrune_client_join_requests(kestrune_client *c, const uint8_t conv[16]);

#ifdef KESTRUNE_TEST_HOOKS
/* How many times the calling thread took a client's mutex since it
 * started, or went for it in a frame's read that found it kept (a test
 * holds the window's frames to their one read by it).
 * Test-hooks builds only. */
uint64_t kestrune_client_lock_takes_here(void);
/* Takes (hold non-zero) or lets go of c's mutex on the calling thread, as
 * a worker's long step would keep it (a test of the window's frames that
 * must not wait for it). NULL is ignored. Test-hooks builds only. */
void kestrune_client_hold_lock(kestrune_client *c, int hold);
#endif

/* Milliseconds since 1970 of the client's wall clock (the one its stored
 * and sent times use; tests may pin it). Any thread. */
uint64_t kestrune_client_wall_ms(void);

/* Appends the command (its next cleared) with the client's next request id
 * (kestrune_client_last_request tells it to this thread): 0; -1 when no
 * store is open, 256 commands wait, an argument is NULL, or a text (KC_CMD_SEND_TEXT)
 * cannot be taken into the store's log of accepted texts (longer than 4096
 * bytes, a failed write), and then the command is freed and this thread's
 * last request is 0. The command is the queue's after the call either way.
 * A text taken in is in the store from here on (kestrune_client_outbox.h). */
int kestrune_client_command_push(kestrune_client *c, kestrune_client_cmd *cmd);
/* A zero-filled command of this kind for a poster to fill; NULL (logged)
 * when memory is short. */
kestrune_client_cmd *kestrune_client_command_new(uint32_t kind);
/* Wipes (every byte, texts over their length) and frees a command with its
 * members, texts and id list; nothing for NULL. */
void kestrune_client_command_free(kestrune_client_cmd *cmd);
/* Queues a look-up by user name (1 to 32 bytes), start_chat kept in the
 * command: 0, or -1 for NULL arguments, a bad length, no memory or a refused
 * push. */
int kestrune_client_post_lookup(kestrune_client *c, const char *name, int start_chat);
