/* One attempt to talk to the server, from the TCP connect to the end of a
 * signed-in connection: the hello, the pinned server key, exactly one opening
 * exchange (sign-in, registration, account-key fetch, recovery reset or an
 * e-mail request) and, once signed in, the keep-alive. The worker thread of a
 * client makes one session per attempt, steps it on every pass and frees it
 * when it reaches a final state. No lock: one thread drives a session. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to the session: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "conn.h"
#include "engine_result.h"
#include "ids.h"
#include "session_records.h"

struct device_keys;
struct ms_store;
struct emoji_pack;

/* A session: one attempt to talk to the server (opaque outside the
 * session and the client's worker). */
typedef struct cs_session cs_session;

/* Session states; the final ones are the bits of CS_FINAL_MASK. */
enum {
    CS_STATE_NEW = 0,
    CS_STATE_HELLO = 1,
    CS_STATE_REGISTERING = 2,
    CS_STATE_SIGNING_IN = 3,
    CS_STATE_SIGNED_IN = 4,
    CS_STATE_CREATED = 5,
    CS_STATE_REFUSED = 6,
    CS_STATE_REGISTRATION_REFUSED = 7,
    CS_STATE_KEY_CHANGED = 8,
    CS_STATE_FAILED = 9,
    CS_STATE_FETCHING_KEY = 10,
    CS_STATE_KEY_READY = 11,
    CS_STATE_KEY_REFUSED = 12,
    CS_STATE_RECOVERING = 13,
    CS_STATE_RECOVERED = 14,
    CS_STATE_RECOVERY_REFUSED = 15,
    CS_STATE_EMAIL_SENT = 16,
    CS_STATE_EMAIL_READY = 17,
};
#define CS_FINAL_MASK 0x2DBE0u
/* The result code when the server's key material did not open or match. */
#define CS_RESULT_KEY_MATERIAL 255
/* The result code of a session failed (state 9) because the pinned server
 * key file is damaged or unreadable: the server cannot be checked, and
 * trying again changes nothing (the error text says which). */
#define CS_RESULT_PIN_FILE 254

#define CS_HELLO_LIMIT_MS 15000u
#define CS_KEEPALIVE_MS 30000u
/* How long the server may stay silent while the client waits for it (an
 * answer to what it sent, a catch-up, a transfer, a sign-in's reply) after
 * its last byte left: past it the connection is given up, however the TCP
 * connection looks. Halfway, a signed-in session asks for an answer the
 * written protocol owes (the e-mail information), so a server that is only
 * quiet answers in time. */
#define CS_ANSWER_BOUND_MS 20000u
#define CS_FRAME_PAYLOAD_MAX 8184u
#define CS_LARGE_PAYLOAD_MAX 1048576u
/* Received frames handled by one step while signed in, acknowledgements
 * and envelopes aside; more wait. */
#define CS_FRAMES_PER_STEP 16u
/* Envelopes (live and history) handled by one step besides those, the
 * connection read again as its ring runs dry: several of a peer's passes
 * (each seals up to CS_SENT_RING texts). A client that fell behind a peer
 * writing at full rate catches up only by taking more of them per commit
 * than the peer seals per commit; at a share of a pass or less it stays
 * behind for good, and the server's answers to its own texts, which come
 * in the same stream, wait behind all it has not read: it sends nothing. */
#define CS_ENVELOPES_PER_STEP 256u
/* How long the texts left "not confirmed" wait for a catch-up that brings
 * nothing at all, and for one however long it brings frames. */
#define CS_CATCH_UP_QUIET_MS 5000u
#define CS_CATCH_UP_MAX_MS 60000u

/* E-mail modes. */
#define CS_EMAIL_NONE 0
#define CS_EMAIL_LOOKUP 1 /* which account has this address (the user name holds it) */
#define CS_EMAIL_ASK_CODE 2
#define CS_EMAIL_CONFIRM_CODE 3

typedef struct kestrune_cs_params {
    const char *host;
    const char *port;
    const char *user_name; /* in e-mail mode 1 the e-mail address */
    const char *password;  /* in a recovery reset the new password */
    const struct device_keys *keys;
    const char *pin_file;
    int create_account;
    int fetch_account_key;
    int recovery_reset;
    const uint8_t *recovery_key; /* 32 bytes; required for a recovery reset */
    const uint8_t *reset_code;   /* 10 bytes sent with a registration, or NULL */
    int email_mode;
    const char *email_code; /* six characters, e-mail mode 3 */
    struct ms_store *store; /* may be NULL before sign-in */
    struct emoji_pack *emoji_pack;
    struct emoji_pack *sticker_pack;
    void *pair_area;                        /* a caller-owned kestrune_pair_area, or NULL for the session's own */
    struct kestrune_key_shares *key_shares; /* caller-owned, or NULL for the session's own */
    int strict_delivery;
    /* The bound on the server's silence while an answer is awaited;
     * 0: CS_ANSWER_BOUND_MS. */
    uint32_t answer_bound_ms;
    /* 32 bytes derived by the caller with crypto_password_key (password, user
     * name); NULL: the session derives it when the connect starts. Copied. */
    const uint8_t *auth_key;
    /* Set when the caller syncs after every sign-in (the run loop does): the
     * newest-received marks then wait for that first catch-up's end too. The
     * server relays live envelopes from the sign-in on, before the sync is
     * sent; a mark raised by one of them would make the sync skip whatever
     * arrived while this device was away. */
    int catch_up_follows;
    /* Called by a signed-in step after each frame it handled, with that
     * frame handled whole and the next not begun: a caller that holds a
     * lock over the step may let a waiting reader in there, so that a
     * step's full share of frames never keeps a reader out for its whole
     * length. NULL: nothing. */
    void (*between_frames)(void *user, struct cs_session *s);
    void *between_frames_user;
    /* Called around each slow derivation of a step or request (a
     * password's key; an escrow record or a key file sealed or opened
     * under a password), around a connecting step's pump (the TLS setup
     * and handshake) and around the pin file's check (a first pin is a
     * durable write): slow_begin before it starts, slow_end after it
     * ended, each time as a pair. In between, the work reads only the texts
     * and keys the parameters and the request name, and writes only its
     * result (the session's own secrets, locals or connection, a key
     * file's ".pending" temporary, the pin file): the store is not touched
     * and no state is half-changed, so a caller that holds a lock over the
     * step may let readers in there; it keeps those texts and keys as they
     * are meanwhile. NULL: nothing. */
    void (*slow_begin)(void *user);
    void (*slow_end)(void *user);
    void *slow_user;
} kestrune_cs_params;

#define CS_USER_RING 8
#define CS_SENT_RING 64
#define CS_ACK_RING 64
#define CS_CONTENT_MAX 4170u
/* Under a conversation key a content travels inside CONTENT_SIGNED with the
 * sending device's signature and a tag for each of up to eight recipient
 * devices: at most this much more. */
#define CS_SIGNED_OVERHEAD_MAX 226u
#define CS_SEALED_CONTENT_MAX (CS_CONTENT_MAX + CS_SIGNED_OVERHEAD_MAX)
/* The frames a key frame of ours takes with the vouches beside it (one
 * under the key current before a new key, one under the key itself). */
#define CS_KEY_FRAMES 3

/* One delivery receipt: a content was accepted (or refused) by the server.
 * server_seq: the sequence the server gave the content's first frame (the
 * order time its receivers see), 0 when refused or not given.
 * sender_device: the sending device its own copy is stored under (zeros:
 * none), which tells it from a message of another own device with the same
 * id. */
typedef struct kestrune_cs_ack {
    conv_id conv;
    uint64_t message_id;
    int32_t accepted;
    uint64_t server_seq;
    uint8_t sender_device[32];
} kestrune_cs_ack;

/* Pair bookkeeping that may outlive a session (the caller's pair area): the
 * tracker of pairs whose preamble waits for an answer, and the ring of
 * conversations whose pair envelopes could not open without a pair record. */
typedef struct kestrune_pair_slot {
    conv_id conv;
    key32 device;
    uint64_t opened;
    uint64_t ids[3];
    uint8_t id_count;
    uint8_t in_use;
} kestrune_pair_slot;

#define CS_PAIR_SLOTS 16
#define CS_WAITING_RING 16

typedef struct kestrune_pair_area {
    kestrune_pair_slot slots[CS_PAIR_SLOTS];
    uint8_t waiting[CS_WAITING_RING][16];
    uint8_t waiting_count; /* at most 16 */
    uint8_t waiting_next;  /* where the next id goes, modulo 16 */
} kestrune_pair_area;

/* What a key frame of ours carried: a share of the conversation's current
 * key, or a new key of ours. Each is known by the digests of the boxes it
 * sealed for this device (for our user, and for this device by its id): the
 * server hands back one of these very boxes, so an answer that repeats the
 * key from an earlier frame is not taken for it. */
enum { CS_SENT_SHARE = 1, CS_SENT_NEW = 2 };

/* Our key frames on their way (shares of the current key and new keys of
 * ours) until the server's WIRE_FRAME_CONV_INFO hands back a box one of them sealed for this
 * device. A caller that keeps the ring across its sessions matches an
 * answer that comes only after a reconnect, and learns of a new key that
 * the server never took (the connection ended before it read the frame):
 * that key is then shared again. */
#define CS_SHARES_OUT 16u
#define CS_SHARE_LISTED 64u
typedef struct kestrune_key_share {
    conv_id conv;
    uint8_t boxes[2][16]; /* digests of the box for our user and of the one for this device */
    int sent;             /* CS_SENT_SHARE or CS_SENT_NEW; 0 for a free slot */
    int earlier;          /* sent on an earlier connection */
    /* the users it was sealed to: the answer's list may name them again */
    user_id listed[CS_SHARE_LISTED];
    uint32_t listed_count;
} kestrune_key_share;

typedef struct kestrune_key_shares {
    kestrune_key_share out[CS_SHARES_OUT];
    uint32_t next; /* where the next goes, modulo CS_SHARES_OUT: the oldest goes first */
} kestrune_key_shares;

/* A removal of ours that the server's answer settled: the users our new
 * key left out, and whether the answer no longer lists them (landed) or
 * still does (the server kept them: the removal failed). */
#define CS_REMOVED_MAX 8
typedef struct kestrune_removal {
    conv_id conv;
    int landed;
    user_id users[CS_REMOVED_MAX];
    uint32_t user_count;
} kestrune_removal;

/* Notifications waiting for the worker: as many as the envelopes of one
 * step, so that a step never pushes out one of its own. */
#define CS_NOTIFY_RING CS_ENVELOPES_PER_STEP
#define CS_PROFILE_CHANGES 16

/* A new session in CS_STATE_NEW, or NULL when a required parameter is missing
 * (host, port, user name, password, pin file; device keys unless another
 * mode is chosen; the recovery key of a recovery reset) or memory is short.
 * The texts and records the parameters point to must outlive the session. */
[[nodiscard]] cs_session *kestrune_cs_new(const kestrune_cs_params *params);
/* Frees the connection and wipes every secret the session holds; accepts NULL. */
void kestrune_cs_free(cs_session *s);
/* One step; nothing for NULL or in a final state. The frames it takes
 * are applied in one batch (store_batch.h): what they stored is durable
 * before any frame the step queued may leave. */
void kestrune_cs_step(cs_session *s);

/* A batch over the session's store: what is sealed, sent or received
 * until the matching end is made durable by one commit, and the frames
 * queued meanwhile are held back until it succeeded (then written, and
 * own copies and delivery states appended). Batches nest; the outermost
 * end commits. The end returns 0, or -1 when the commit failed: then
 * nothing of the batch goes out (held frames dropped, own copies of the
 * texts "not confirmed", pair records not written forgotten) and what was
 * received keeps waiting for the next commit. NULL or a session without a
 * store: nothing, 0. */
void kestrune_cs_batch_begin(cs_session *s);
int kestrune_cs_batch_end(cs_session *s);

/* Frame senders: 0, or -1 when the frame cannot be built or the connection
 * refuses it. The build buffers of frames that carry secrets are wiped. */
int cs_send_frame(cs_session *s, uint8_t type, const uint8_t *payload, size_t length); /* length <= 8184 */
int cs_send_empty(cs_session *s, uint8_t type);
int cs_send_frame_large(cs_session *s, uint8_t type, const uint8_t *payload, size_t length); /* length <= 1 MiB */

/* Readers of a whole received frame: 0, or -1 when the header, the tag or its
 * length is wrong. cs_frame_get_fixed points into the frame. */
int cs_frame_get_u8(const uint8_t *frame, size_t length, uint8_t tag, uint8_t *out);
int cs_frame_get_fixed(const uint8_t *frame, size_t length, uint8_t tag, uint32_t exact, const uint8_t **out);
int cs_frame_get_u64(const uint8_t *frame, size_t length, uint8_t tag, uint64_t *out);

/* Accessors (values for NULL in brackets). */
uint32_t kestrune_cs_state(const cs_session *s);                  /* [9] */
const char *kestrune_cs_error_text(const cs_session *s);          /* NULL when empty [NULL] */
uint8_t kestrune_cs_result_code(const cs_session *s);             /* [0] */
const uint8_t *kestrune_cs_user_id(const cs_session *s);          /* 16 bytes [NULL] */
uint8_t kestrune_cs_account_role(const cs_session *s);            /* [0] */
int kestrune_cs_server_key(const cs_session *s, uint8_t out[32]); /* 1 from CS_STATE_REGISTERING on, else 0 */
uint64_t kestrune_cs_tx_count(const cs_session *s);               /* [0] */
/* 0 with the e-mail result (the session's copy wiped), -1 when none is ready. */
int kestrune_cs_take_email_result(cs_session *s, kestrune_cs_email_result *out);
/* In CS_STATE_KEY_READY with the key ready: 0 with the 32-byte account key (the
 * session's copy wiped); otherwise -1. */
int kestrune_cs_take_account_key(cs_session *s, uint8_t out[32]);
/* 1 when the state is final. */
int kestrune_cs_is_final(uint32_t state);

/* One frame after sign-in: look-up answers (WIRE_FRAME_USER_KEYS), receipts
 * (WIRE_FRAME_ACK), envelopes (WIRE_FRAME_DELIVERY, WIRE_FRAME_HISTORY_ENVELOPE),
 * the end of a refresh (WIRE_FRAME_SYNC_END, WIRE_FRAME_REFRESH_END),
 * conversation information (WIRE_FRAME_CONV_INFO) and the results, pushes, transfers, packs and history pages of
 * client_session_results.h. Malformed or unknown frames are ignored. */
void handle_authed_frame(cs_session *s, const uint8_t *frame, size_t length);
/* Applies one received envelope (seq: the server sequence, 0 when absent;
 * history: from a history page). Nothing without a store or for fewer than
 * 64 bytes. A conversation-key envelope opens under the current key or one of
 * the seven before it, and is applied only when its sender is a current
 * member; one that does not open is counted and freezes the live mark. Pair
 * envelopes: the own copy only raises the mark; others wait for a sync. */
void deliver_envelope(cs_session *s, const uint8_t *envelope, size_t length, uint64_t seq, int history);
/* 1 when the conversation waits in the pair area's ring (a pair envelope did
 * not open while it had no pair record); 0 otherwise or for NULL. */
int kestrune_cs_conv_waiting(const cs_session *s, const uint8_t conv[16]);
/* Envelopes that did not open so far; 0 for NULL. */
uint32_t kestrune_cs_undelivered_count(const cs_session *s);

/* ---- look-ups, prekeys, conversations and sealing (signed in only) ---- */

/* WIRE_FRAME_LOOKUP_USER for a user name (1 to 32 bytes) or a 16-byte user id; each raises
 * the unanswered look-up count. 0, or -1 when not signed in, for a bad
 * argument or a refused send. */
int kestrune_cs_lookup_user(cs_session *s, const char *user_name);
int kestrune_cs_lookup_user_id(cs_session *s, const uint8_t user_id[16]);
/* 1 while look-ups are unanswered or user records wait; 0 otherwise or for NULL. */
int kestrune_cs_prekeys_pending(const cs_session *s);
/* 1 with the oldest user record (its slot wiped), 0 when none waits or for
 * NULL. A session with a reply hook gives the hook each record as it is
 * read (WIRE_FRAME_USER_KEYS), for it to take here at once. */
int kestrune_cs_take_prekeys(cs_session *s, kestrune_user_record *out);
/* The oldest conversation whose current key is to go out again to the
 * members this device admitted (the server took an older key of ours
 * after it, never took our new key, or took another new key while our
 * removal waited): 1 with its id, 0 when none waits or for NULL. */
int kestrune_cs_take_key_reshare(cs_session *s, conv_id *out);
/* 1 when a key of the conversation came at or after since_ms (monotonic)
 * and waits for a member's vouch: asking the members for the key would
 * cross the vouch on its way. 0 otherwise or for NULL. */
int kestrune_cs_key_waits_vouch(const cs_session *s, const uint8_t conv[16], uint64_t since_ms);
/* The oldest removal of ours the server's answer settled: 1 with it in
 * out, 0 when none waits or for NULL. */
int kestrune_cs_take_removal(cs_session *s, kestrune_removal *out);
/* The count of conversation keys that did not open since the last call, set
 * back to 0; 0 for NULL. */
uint32_t kestrune_cs_take_unopened_keys(cs_session *s);
/* Whole seconds (wall clock) of the server's last refresh reply (WIRE_FRAME_SYNC_END,
 * WIRE_FRAME_REFRESH_END);
 * 0 before one or for NULL. */
uint64_t kestrune_cs_last_refresh_time(const cs_session *s);
/* WIRE_FRAME_SYNC: one 24-byte entry (conversation id, BE64 sync mark) per
 * conversation of the store, in store order, at most 4,096; an empty one
 * without a store or conversations, or when the entries cannot be built. While
 * a sync is open (no WIRE_FRAME_SYNC_END yet) nothing is sent: one goes when it ends (0). 0,
 * or -1 when not signed in or the send is refused. */
int kestrune_cs_send_sync(cs_session *s);
/* 1 with the oldest receipt, 0 when none waits. */
int kestrune_cs_take_ack(cs_session *s, kestrune_cs_ack *out);
/* A new prekey set (the bundle is saved first when a store is open), sent as
 * WIRE_FRAME_UPLOAD_PREKEYS. 0, or -1 without device keys, when not signed in, or when the set
 * cannot be made or sent. */
int kestrune_cs_upload_prekeys(cs_session *s);
/* Builds the conversation-key distribution (WIRE_TAG_CONV, WIRE_TAG_VISIBILITY
 * when option >= 0, per member WIRE_TAG_MEMBER and WIRE_TAG_SEALED_KEY and one
 * WIRE_TAG_DEVICE_BOX per listed device) into out
 * (capacity bytes). 0, or -1 when a seal fails or it does not fit. */
int cs_build_member_keys(const uint8_t conv[16], const uint8_t key[32], const kestrune_member_entry *members,
                         size_t count, int option, uint8_t *out, size_t capacity, size_t *length);
/* WIRE_FRAME_CREATE_CONV: stores the key as the conversation's current key (creating it),
 * then sends the distribution. 0, or -1 without a store or members, when not
 * signed in, or when the key cannot be stored or the frame sent. */
int kestrune_cs_create_conv(cs_session *s, const uint8_t conv[16], const uint8_t key[32],
                            const kestrune_member_entry *members, size_t count);
/* Sets the several-devices flag (the own account has more than one device). */
void kestrune_cs_set_multi_device(cs_session *s, int on);
/* Opens the initiator side of the pair with one device of a looked-up user
 * (it must publish prekeys). Flags 0: an existing pair stays (0); bit 0: an
 * existing record is set aside and replaced. 0 or -1. */
int cs_dm_init_device(cs_session *s, const uint8_t conv[16], const kestrune_device_entry *dev, int flags);
/* 1 when the conversation has pair records and all are with devices listed
 * for the own user among its members; 0 otherwise or for NULL. */
int kestrune_cs_dm_only_own_devices(struct ms_store *st, const uint8_t conv[16], const uint8_t own[16]);
/* Seals one content (at most 4,170 bytes) for the conversation and queues its
 * WIRE_FRAME_ENVELOPE; only when the connection and the sent ring have room, so that a
 * refusal advances nothing. 0 with the message id, the time and the sending
 * device key (each out may be NULL); -1 otherwise. With pair records (at most
 * ten used) each pair's state is advanced and saved before any frame is
 * queued; a failed save queues nothing. Otherwise, and for a non-profile
 * content when the only pairs are with own devices, one envelope under the
 * conversation key. */
int cs_seal_send(cs_session *s, const uint8_t conv[16], const uint8_t *content, size_t length, uint64_t *message_id,
                 uint64_t *time_ms, uint8_t device_key[32]);
/* The scope wrapper of deletes, reactions and edits: with a target device
 * key that is not NULL or all zero, moves the content (length bytes in buf)
 * up by 33 bytes and writes CONTENT_TARGETED and the key in front. Returns the new
 * length, the length unchanged without a key, or 0 when capacity is below
 * length + 33 (buf unchanged). buf must not be NULL. */
size_t cs_wrap_scoped(const uint8_t *target_device_key, uint8_t *buf, size_t length, size_t capacity);

/* ---- what delivery leaves for the worker ---- */
/* 1 with the oldest notification copied to out (when given) and removed; 0
 * when none waits or for NULL. The ring keeps the newest 32. */
int kestrune_cs_take_notification(cs_session *s, kestrune_notification *out);
/* 1 with the oldest conversation where another user sent a new profile
 * (the peer of a direct conversation, or a member of a group or channel;
 * out may be NULL), removed from the queue of at most 16; 0 when empty or
 * for NULL. */
int kestrune_cs_take_profile_change(cs_session *s, uint8_t conv[16]);
/* 1 with the oldest conversation where another own device sent the user
 * name as its profile while this device holds the one the user chose (out
 * may be NULL): ours is to go there, so that the new device and the peers
 * have it again. Each conversation comes at most once per session, among
 * at most 16; 0 when none waits or for NULL. */
int kestrune_cs_take_own_profile_answer(cs_session *s, conv_id *out);
/* 1 with the oldest conversation where a further device of another user
 * (this device held pairs there, none with it) opened a pair by a first
 * message we answered (out may be NULL): that device has none of our
 * profile yet, and nothing else of ours will name us to it. Removed from
 * the queue of at most 16 (each conversation once while it waits; a full
 * queue takes no more); 0 when none waits or for NULL. */
int kestrune_cs_take_new_peer_pair(cs_session *s, conv_id *out);
/* Counters [0 for NULL]: changes of the own profile made by another own
 * device; content deliveries that changed a conversation (title, group or
 * peer picture, peer profile, a member's name); history messages handed on
 * (callback or store). */
uint32_t kestrune_cs_own_profile_change_count(const cs_session *s);
uint32_t kestrune_cs_conv_change_count(const cs_session *s);
uint64_t kestrune_cs_history_delivered(const cs_session *s);

/* ---- previews ---- */
/* Copies at most capacity - 1 bytes of text (length, or -1 for a
 * NUL-terminated text), stopping at a NUL and never cutting a UTF-8
 * character; always terminates. Returns the bytes copied; 0 for a NULL out or
 * capacity 0 (a NULL text gives an empty out). */
size_t utf8_copy_trunc(char *out, size_t capacity, const char *text, long length);
/* The plain text of a rich text, cut with utf8_copy_trunc; the text as it is
 * when the conversion fails. Nothing for a NULL out or capacity 0. */
void cs_copy_clean_name(char *out, size_t capacity, const char *text, size_t length);
/* The label, then ": " and the detail cut to the room left (only when the
 * label leaves room). Nothing for a NULL out or capacity 0; NULL detail: the
 * label alone. */
void cs_preview_with_sender(char *out, size_t capacity, const char *label, const char *detail, size_t detail_length);
/* A one-line preview of a stored message by its type ("Photo", "Voice
 * message, 1 minute", ...). An empty out for a NULL view. */
void cs_message_preview(const struct ms_msg_view *v, char *out, size_t capacity);
/* The same, emptying out first; returns out (NULL stays NULL). */
char *kestrune_cs_message_preview(const struct ms_msg_view *v, char *out, size_t capacity);

/* ---- pair upkeep (signed in, with device keys and a store) ---- */
/* The tracker slot of the pair; NULL when it has none and claim is 0, or
 * without a pair area or argument. claim 1 takes the first free slot, else
 * the one opened longest ago, clears it and opens it now for the pair. */
kestrune_pair_slot *cs_dm_pair_slot(cs_session *s, const uint8_t conv[16], const uint8_t device[32], int claim);
/* 1 when the pair record exists and still carries its preamble (the prekey
 * id it used in *prekey_id, which may be NULL); 0 otherwise or for NULL. */
int cs_ratchet_state_peek(cs_session *s, const uint8_t conv[16], const uint8_t device[32], uint32_t *prekey_id);
/* Opens pairs with the first five devices of the peer (existing pairs stay):
 * 0 when at least one opened or existed; -1 otherwise, for a record without
 * devices, or when not signed in with keys and a store. */
int kestrune_cs_dm_init_conv(cs_session *s, const uint8_t conv[16], const kestrune_user_record *peer);
/* Keeps the pairs with the own account's other devices whose key sorts
 * above ours: opens missing ones and reopens one that never answered (three
 * unanswered ids) after its device rotated its prekey. The number opened or
 * reopened; -1 for a NULL argument, an invalid record, or when not signed in
 * with keys and a store. */
int kestrune_cs_dm_self_sync(cs_session *s, const uint8_t conv[16], const kestrune_user_record *own);
/* How many of the record's first five devices (key above ours, with
 * prekeys) have no pair yet or a pending one with more than two unanswered
 * ids. 0 for an invalid record; -1 for a NULL argument or without keys or a
 * store. */
int kestrune_cs_dm_stale_pairs(cs_session *s, const uint8_t conv[16], const kestrune_user_record *rec);
/* Secure session reset: every pair with a device that is not one of ours is
 * set aside and removed. The number set aside, or -1 without a store or for
 * a NULL argument. */
int kestrune_cs_dm_reset(cs_session *s, const uint8_t conv[16]);
