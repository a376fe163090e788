/* The session's result slots, blob transfer, pack synchronisation and
 * history request; part of the session record. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "client_session_results.h"
#include "ids.h"

/* An instance invite, as the server names it. */
using cs_invite_id = fixed_id<ID_LEN, struct cs_invite_id_tag>;

struct cs_presence_entry {
    user_id user;
    uint8_t online;
    uint64_t last_seen;
};

/* What the one blob transfer is doing. */
enum cs_transfer_kind : int { CS_TRANSFER_NONE = 0, CS_TRANSFER_UPLOAD = 1, CS_TRANSFER_DOWNLOAD = 2 };

/* The one blob transfer. */
struct cs_transfer {
    cs_transfer_kind kind;
    int done, success;
    blob_id blob;
    int id_known;
    const uint8_t *data;
    uint64_t total_size, sent;
    int begin_sent, end_sent, resume;
    uint8_t *chunk_buf; /* CS_TRANSFER_BUF bytes, kept for the session's life */
    uint8_t *buffer;
    uint64_t capacity, received, total;
    int request_sent;
    uint64_t offset_at_request;
    uint64_t last_progress; /* monotonic ms */
};

/* The wanted and failed bits are the session's pack_wanted and pack_failed. */
struct cs_pack_sync {
    uint8_t kind; /* a wire_pack_kind */
    int in_progress, fetch_active;
    char file_name[64];
    uint8_t *file;
    uint64_t file_capacity, received, size;
    int chunk_requested;
    uint64_t offset_at_request;
    uint64_t last_progress;
};

struct cs_history {
    int running, ready, failed;
    conv_id conv;
    uint64_t lowest, delivered, delivered_seen;
    int more;
    kestrune_history_cb callback;
    void *user;
    uint64_t last_progress;
};

/* A verified new own device waiting for the user (WIRE_FRAME_LINK_OUT or
 * WIRE_FRAME_DEVICE_KEY_REQUEST). */
struct cs_held_device {
    int held;
    kestrune_device_request request;
};

/* The device link: the fresh value of a request, the asks of own devices
 * held at once, the signed snapshot's version byte (the plain snapshot's
 * is 1), and the ask as it travels (sealed: 48 bytes more). */
#define CS_LINK_NONCE_LEN 32
#define CS_LINK_ASKS_MAX 4
#define CS_LINK_SIGNED_VERSION 2
#define CS_LINK_ASK_SEALED_LEN (4 + 32 + 32 + 64 + CS_LINK_NONCE_LEN + 64 + 48)

/* An own device's ask: its key and the fresh value of its request. */
struct cs_link_ask {
    uint8_t device_key[32];
    uint8_t nonce[CS_LINK_NONCE_LEN];
};

/* The own deletes for everyone remembered until the server's answer. */
#define CS_OWN_DELETES_MAX 16

struct cs_results {
    int accounts_ready;
    uint8_t accounts_kind;
    uint8_t accounts_refused; /* WIRE_ROLE_REFUSED_* of the change the list answers; 0 none */
    uint32_t account_count;
    kestrune_account_entry accounts[CS_ACCOUNTS_MAX];

    int channels_ready;
    uint32_t channel_count;
    kestrune_channel_entry channels[CS_CHANNELS_MAX];

    int members_ready, members_conv_present;
    conv_id members_conv;
    uint32_t member_count, reset_count;
    user_id member_ids[CS_MEMBER_LIST_MAX];
    key32 member_keys[CS_MEMBER_LIST_MAX];
    user_id reset_ids[CS_MEMBER_LIST_MAX];

    /* the plain answers, one slot per row of WIRE_ANSWERS */
    int answer_ready[WIRE_ANSWER_COUNT];
    cs_answer answers[WIRE_ANSWER_COUNT];

    uint32_t roles_changed, members_changed, directory_changed;
    /* The last member role change of ours the server refused: its
     * conversation and reason (WIRE_ROLE_REFUSED_*), while not taken. */
    int role_refusal_ready;
    conv_id role_refusal_conv;
    uint8_t role_refusal;
    /* The typing news the reply hook is told of, while not taken. */
    int typing_ready;
    cs_typing_news typing;
    uint32_t presence_count;
    cs_presence_entry presence[CS_PRESENCE_MAX];

    int device_ready, revoke_pending;
    uint8_t device_result;
    device_id device;
    key32 revoke_key;

    int directory_ready;
    uint32_t directory_count;
    struct instance_descriptor *directory; /* CS_DIRECTORY_MAX, allocated by the first reply */

    int invites_ready;
    uint32_t invite_count;
    kestrune_invite_entry invites[CS_INVITES_MAX];

    int instance_ready, instance_present, invite_present;
    uint8_t instance_status;
    instance_id instance;
    cs_invite_id invite;

    int image_ready;
    instance_id image_instance;
    uint8_t *image;
    size_t image_length;

    int imembers_ready;
    instance_id imembers_instance;
    uint32_t imember_count, imember_other_count;
    user_id imember_ids[CS_INSTANCE_MEMBERS_MAX];
    uint8_t imember_roles[CS_INSTANCE_MEMBERS_MAX];
    user_id imember_others[CS_INSTANCE_OTHERS_MAX];

    int backups_ready;
    uint32_t backup_count;
    kestrune_backup_entry backups[CS_BACKUPS_MAX];
    int escrow_ready, escrow_present;
    uint8_t escrow[CS_ESCROW_LEN];
    int email_info_ready;
    kestrune_email_info email_info;

    uint32_t key_request_count;
    kestrune_key_request key_requests[CS_KEY_REQUESTS_MAX];

    cs_held_device link;       /* WIRE_FRAME_LINK_OUT */
    cs_held_device key_holder; /* WIRE_FRAME_DEVICE_KEY_REQUEST */
    int recovery_ready, recovery_present;
    uint8_t recovery_key[32];
    uint8_t recovery_record[CS_ESCROW_LEN];

    /* the approved export being sent (sealed, wiped when done) */
    uint8_t *export_buf;
    uint64_t export_length, export_sent;
    device_id export_device;

    /* the bundle this device asked for (WIRE_FRAME_REQUEST_KEY_BUNDLE, answered
     * by WIRE_FRAME_LINK_CHUNK), and the fresh value of that request which
     * the answer must be signed over */
    int bundle_wanted, bundle_imported;
    uint8_t *bundle;
    uint64_t bundle_total, bundle_fill, bundle_capacity;
    uint8_t bundle_nonce[CS_LINK_NONCE_LEN];

    /* the asks of own devices with their fresh values (newest last), and a
     * link the user approved before its ask came */
    cs_link_ask link_asks[CS_LINK_ASKS_MAX];
    uint32_t link_ask_count;
    int link_approved;
    kestrune_device_request link_approved_request;

    /* own deletes for everyone (WIRE_FRAME_DELETE_CONV_FOR_ALL) whose
     * WIRE_FRAME_CONV_DELETED deletes locally */
    conv_id own_deletes[CS_OWN_DELETES_MAX];
    uint32_t own_delete_count;

    cs_transfer transfer;
    cs_pack_sync pack;
    cs_history history;
};

struct cs_session;
/* Frees and wipes every buffer of the results; the session frees itself after. */
void cs_results_free(struct cs_session *s);

/* Shared by the results files. */
/* The payload of a whole frame: 0, or -1 when the header or length is wrong. */
int cs_payload(const uint8_t *frame, size_t length, const uint8_t **payload, size_t *plen);
/* Blob frames: WIRE_FRAME_BLOB_CHUNK, WIRE_FRAME_UPLOAD_READY,
 * WIRE_FRAME_DOWNLOAD_READY (client_session_blobs.cpp). */
void cs_handle_transfer_frame(struct cs_session *s, uint8_t type, const uint8_t *p, size_t n);
void cs_transfer_free(struct cs_session *s);
/* Pack frames WIRE_FRAME_PACK_MANIFEST_NEWER to WIRE_FRAME_PACK_CHANGED and
 * history ends (client_session_packs.cpp). */
void cs_handle_pack_frame(struct cs_session *s, uint8_t type, const uint8_t *p, size_t n);
void cs_pack_free(struct cs_session *s);
void cs_handle_history_end(struct cs_session *s, const uint8_t *p, size_t n);
/* Devices, keys and removals: WIRE_FRAME_CONV_DELETED,
 * WIRE_FRAME_DEVICE_REVOKED, WIRE_FRAME_LINK_OUT, WIRE_FRAME_LINK_CHUNK,
 * WIRE_FRAME_CONV_KEY_REQUEST, WIRE_FRAME_DEVICE_KEY_REQUEST,
 * WIRE_FRAME_RECOVERY_KEY_DELIVERY (client_session_results_devices.cpp). */
void cs_handle_conv_removed(struct cs_session *s, const uint8_t *p, size_t n);
/* Member lists (client_session_members.cpp). The user names given beside
 * the members (WIRE_TAG_USER_NAME after each id_tag) into the people table; nothing
 * without a store. */
void cs_note_user_names(struct cs_session *s, const uint8_t *p, size_t n, uint8_t id_tag);
/* A WIRE_FRAME_CONV_DELETED (payload p, n) about conv that names another user as who removed
 * us: the conversation, a group or channel in the store, is marked and its
 * notice stored once; 1 when so (the caller does nothing more), else 0. */
int cs_removed_by_member(struct cs_session *s, const conv_id &conv, const uint8_t *p, size_t n);
/* After a WIRE_FRAME_CONV_INFO was handled: its user names noted, and the removal mark of
 * its conversation dropped when it lists us. */
void cs_conv_info_listed(struct cs_session *s, const uint8_t *frame, size_t length);
void cs_handle_device_frame(struct cs_session *s, uint8_t type, const uint8_t *p, size_t n);
/* Wipes and frees the bundle being received and forgets the request. */
void cs_bundle_clear(struct cs_session *s);
/* A message or an edit by sender is stored in conv as it came: the reply
 * hook is told at once (WIRE_FRAME_TYPING), for the notice its sender may
 * have sent there. */
void cs_typing_note_message(struct cs_session *s, const conv_id &conv, const user_id &sender);
/* Wipes and frees the export being sent. */
void cs_export_drop(struct cs_session *s);

/* ---- the device link's signed pieces (client_session_link.cpp) ---- */
struct device_keys;
/* The ask for target_dk's snapshot with this request's fresh value, signed
 * by this device and sealed to the target: its length
 * (CS_LINK_ASK_SEALED_LEN), or 0 on failure. */
size_t cs_link_ask_seal(const struct device_keys *k, const uint8_t target_dk[32],
                        const uint8_t nonce[CS_LINK_NONCE_LEN], uint8_t out[CS_LINK_ASK_SEALED_LEN]);
/* Opens a chunk as an ask: 1 with the asking device's key and its fresh
 * value (an own other device, its signature verified); 0 when the bytes are
 * no ask for this device; -1 for an ask that does not verify. */
[[nodiscard]] int cs_link_ask_open(const struct device_keys *k, const uint8_t *box, size_t n, uint8_t asker_dk[32],
                                   uint8_t nonce[CS_LINK_NONCE_LEN]);
/* The snapshot signed by this device for asker_dk and its request's fresh
 * value: a new buffer (the caller wipes and frees it) and its length; NULL
 * on failure. */
uint8_t *cs_link_snapshot_sign(const struct device_keys *k, const uint8_t asker_dk[32],
                               const uint8_t nonce[CS_LINK_NONCE_LEN], const uint8_t *snapshot, size_t len,
                               size_t *out_len);
/* NULL when the signed snapshot is this device's answer from another own
 * device to the request of that fresh value (the snapshot starts at
 * *snapshot_at); otherwise why it is refused. */
[[nodiscard]] const char *cs_link_snapshot_check(const struct device_keys *k, const uint8_t nonce[CS_LINK_NONCE_LEN],
                                                 const uint8_t *signed_snapshot, size_t len, size_t *snapshot_at);
/* Sends the next chunks of an approved export while the ring has room. */
void cs_export_pump(struct cs_session *s);
