/* The session record, shared by the session's own files only (the state
 * machine, the requests, the frames after sign-in and the sealing). */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "bytes.h"
#include "client_session.h"
#include "client_session_requests_internal.h"
#include "client_session_results_internal.h"
#include "device_prekeys.h"
#include "envelope.h"
#include "group_proofs.h"
#include "ids.h"

/* Secrets of one session, in the crypto core's locked area. */
struct cs_secrets {
    uint8_t auth_key[32];
    uint8_t account_key[32];
    kestrune_cs_email_result email;
};

/* One frame accepted by the connection, waiting for its acknowledgement. The
 * frames of one content share a message id; the last one carries `last`, so
 * that the content gets one receipt. sender_device is the sending device the
 * own copy is stored under (zeros: none): another device of ours may have
 * sent a message with the same id. */
struct cs_sent_entry {
    conv_id conv;
    uint64_t message_id;
    key32 sender_device;
    uint8_t last;
    /* no receipt and no part of a content's: a vouch for a key, which no
     * message of ours stands for */
    uint8_t silent;
};

/* A pair record: a flag byte (CS_PAIR_PENDING: the first-message preamble
 * is still pending), the preamble while it is, and the serialised
 * double-ratchet state; at most CS_PAIR_RECORD_MAX bytes. */
#define CS_PAIR_RECORD_MAX 68319u
enum : uint8_t { CS_PAIR_PENDING = 1 };
enum : size_t { CS_PAIR_FLAG_LEN = 1, CS_PAIR_PENDING_LEN = CS_PAIR_FLAG_LEN + PREKEY_HEADER_LEN };

/* A pair envelope: the envelope header, a flag byte (CS_PAIR_WITH_PREAMBLE:
 * the preamble follows), the sending device's key, the preamble when
 * flagged, and the ratchet message. */
enum : uint8_t { CS_PAIR_NO_PREAMBLE = 0, CS_PAIR_WITH_PREAMBLE = 1 };
enum : size_t { CS_PAIR_ENVELOPE_FIXED = ENVELOPE_HEADER_SIZE + CS_PAIR_FLAG_LEN + KEY32_LEN };
struct cs_pair_envelope {
    const uint8_t *device;   /* KEY32_LEN bytes */
    const uint8_t *preamble; /* PREKEY_HEADER_LEN bytes, or NULL */
    const uint8_t *message;  /* the ratchet message, possibly empty */
    size_t message_len;
};
/* The parts of a pair envelope of len bytes in place: false when its
 * device key is not whole. A flagged preamble counts only when a message
 * byte follows it; otherwise the message starts after the key. */
[[nodiscard]] static inline bool cs_pair_envelope_read(const uint8_t *env, size_t len, cs_pair_envelope *out) {
    byte_reader r{env, len};
    uint8_t flag = 0;
    if (!r.skip(ENVELOPE_HEADER_SIZE) || !r.u8(&flag) || !(out->device = r.take(KEY32_LEN))) return false;
    out->preamble = flag == CS_PAIR_WITH_PREAMBLE && r.left > PREKEY_HEADER_LEN ? r.take(PREKEY_HEADER_LEN) : NULL;
    out->message = r.p;
    out->message_len = r.left;
    return true;
}

/* The keys a conversation-key envelope is tried under (the current one and
 * the history), and the session's scratch for opening one. */
#define CS_CONV_KEYS_MAX 8u
#define CS_CONV_SCRATCH (CS_CONV_KEYS_MAX * 32u + CS_SEALED_CONTENT_MAX)
#define CS_TAG_KEYS 32

/* The most device pairs one content is sealed to (a frame each). */
#define CS_PAIR_DEVICES_MAX 10
#define CS_LEFT_MAX 16

/* Pair envelopes of one content go to every device of the conversation,
 * and each device gets the copies of the others too: a copy that does not
 * open here while another copy of the same message (conversation, sender,
 * sending device, message id) does was addressed to another device. */
#define CS_COPIES_MAX 16
#define CS_COPY_WAIT_MS 2000u

/* A device that sent pair envelopes its conversation's member list does
 * not name. The conversation's next information (WIRE_FRAME_CONV_INFO) settles it: it
 * lists the device (the envelopes come again from the mark held back), or
 * not, and the device is refused: gone (revoked, or its account deleted),
 * so its envelopes are given up. A sync that ends with no such answer
 * asks once more, then refuses it too. */
#define CS_UNLISTED_MAX 32
/* The pack kinds as bits of pack_wanted and pack_failed. */
enum { CS_PACK_BIT_EMOJI = 1, CS_PACK_BIT_STICKER = 2 };
enum { CS_UNLISTED_NEW = 0, CS_UNLISTED_ASKED = 1, CS_UNLISTED_REFUSED = 2 };

typedef struct cs_unlisted {
    conv_id conv;
    user_id sender;
    key32 device;
    int state; /* CS_UNLISTED_* */
} cs_unlisted;

/* The leading bytes of an envelope's digest that tell two copies apart. */
enum : size_t { CS_COPY_DIGEST_LEN = 16 };

typedef struct cs_pair_copy {
    conv_id conv;
    user_id sender;
    key32 device;
    uint64_t message_id;
    uint64_t at;                        /* monotonic ms: a failure still waiting for its sibling; a digest's time */
    uint8_t digest[CS_COPY_DIGEST_LEN]; /* of the envelope that opened (opened ring only) */
    const char *why;                    /* why it did not open (waiting ring only) */
} cs_pair_copy;

/* An edit or a delete of a message this device does not hold: a history
 * page comes newest first, so it brings a change before the message it
 * names (and a live one may overtake its message too). Kept until that
 * message is stored; the oldest goes when the ring is full. */
#define CS_WAITING_CHANGES 64
/* Accounts that said they are being deleted while still listed (a ring). */
#define CS_GONE_MAX 16
typedef struct cs_waiting_change {
    uint8_t used;
    uint8_t kind; /* CONTENT_EDIT or CONTENT_DELETE */
    conv_id conv;
    user_id author;
    key32 target; /* the scope wrapper's device key; zeros: any */
    uint64_t msg_id;
    uint64_t seq, counter; /* the change's own, for its stamp */
    char *text;            /* an edit's new text (malloc'd), else NULL */
    size_t text_len;
} cs_waiting_change;

typedef struct cs_held_mark {
    conv_id conv;
    uint64_t seq;
} cs_held_mark;

/* Conversation keys count only when a device of an admitted member vouched
 * for them (client_session_vouch.cpp): a key that came in a box nobody
 * vouched for yet is held aside here, never sent under, and a vouch whose
 * key has not come yet waits for it. Both last the connection: the next
 * sync brings the box and the vouch again. */
#define CS_HELD_KEYS 16
#define CS_VOUCHES 16
#define CS_VOUCH_DIGESTS GROUP_VOUCH_KEYS /* the key and the earlier keys handed with it */
#define CS_VOUCH_MEMBERS GROUP_VOUCH_MEMBERS

/* The secrets of a held key, in the crypto core's locked area. */
struct cs_held_secret {
    uint8_t key[32];
    uint8_t older[CS_VOUCH_DIGESTS - 1][32];
};

struct cs_held_key {
    uint8_t used;
    uint8_t current;      /* the key was current already: only its earlier keys wait */
    uint8_t asked;        /* the members were asked for the key (cs_held_open) */
    uint8_t admits_known; /* who was admitted when the box came is below */
    uint8_t older_count;
    uint8_t admitted_count;
    conv_id conv;
    uint64_t order; /* in the order the boxes came */
    uint64_t at_ms; /* monotonic */
    uint8_t digest[32];
    uint8_t older_digests[CS_VOUCH_DIGESTS - 1][32];
    /* Who was admitted when the box came, before its list was followed: its
     * maker was one of them, even when that list (the maker leaving) no
     * longer names them. */
    user_id admitted[CS_VOUCH_MEMBERS];
};

/* A vouch that checked out, waiting for the box of its key. */
struct cs_vouch {
    uint8_t used;
    uint8_t digest_count;
    uint8_t member_count;
    conv_id conv;
    user_id signer;
    uint64_t at_ms;
    uint8_t digests[CS_VOUCH_DIGESTS][32];
    user_id members[CS_VOUCH_MEMBERS];
};

struct cs_vouch_state {
    cs_held_key held[CS_HELD_KEYS];
    cs_vouch vouches[CS_VOUCHES];
    uint64_t next_order;
    /* Conversations for which a vouched key left us out (a ring). */
    conv_id left_out[CS_LEFT_MAX];
    uint32_t left_out_next;
};

/* An account's goodbye (CONTENT_ACCOUNT_GONE) waiting for the member list
 * that no longer lists it: where it came and the envelope it came in. */
/* Our copy of a member change we sent, waiting to be worded until the
 * server's list names the newcomer. */
struct cs_own_change {
    conv_id conv;
    user_id subject;
    key32 device;
    uint64_t msg_id, sender_time;
    uint8_t change;
    uint8_t said;
};

struct cs_gone_notice {
    conv_id conv;
    user_id user;
    key32 device;
    uint64_t msg_id, sender_time, seq;
    uint8_t history; /* from a history page */
    uint8_t said;    /* kept as a notice already */
};

struct cs_session {
    kestrune_cs_params params;
    conn *connection;
    uint32_t state;
    uint32_t batch_depth;     /* kestrune_cs_batch_begin calls not yet ended */
    uint64_t sent_appended;   /* sent-ring entries ever added */
    uint64_t batch_sent_mark; /* sent_appended when the outermost batch began */
    /* Two locked buffers for the pair records a seal loads and advances,
     * made at the first seal and kept (wiped after each) until the session
     * is freed: a send must not map and lock new pages every time. */
    uint8_t *seal_scratch[2];
    /* The same for opening a pair envelope (the pair record, its advanced
     * copy, the plaintext): made at the first and wiped after each, so that
     * a received text maps, locks and faults in no fresh pages. */
    uint8_t *open_scratch[3];
    /* The same for a conversation-key envelope: its conversation's keys,
     * then the plaintext (CS_CONV_SCRATCH bytes). */
    uint8_t *conv_scratch;
    /* Pair keys with other devices for the tags of signed contents (a
     * ring in the locked area, made at first use; cs_tag_key). */
    group_tag_key *tag_keys;
    uint32_t tag_keys_next;
    int several_devices;
    void *pair_area; /* a kestrune_pair_area: the caller's or own_pairs */
    kestrune_pair_area own_pairs;
    int hello_sent;
    int have_auth;
    cs_secrets *secret;
    uint8_t server_key[32];
    uint8_t result_code;
    ::user_id user_id;
    uint8_t role;
    uint64_t last_send; /* monotonic ms; 0 until the first send */
    uint64_t connect_time;
    char error[160];
    int email_ready;
    int account_key_ready;
    int recovery_statement_sent; /* this connection sent its WIRE_FRAME_RECOVERY_FINISH */
    int pack_failed;             /* CS_PACK_BIT_* */
    int pack_wanted;             /* CS_PACK_BIT_* */

    /* look-ups (WIRE_FRAME_USER_KEYS) */
    kestrune_user_record users[CS_USER_RING];
    uint32_t users_head, users_count;
    uint32_t lookups_pending;
    uint32_t unopened_keys;    /* conversation keys that did not open (WIRE_FRAME_CONV_INFO) */
    uint32_t read_marks_moved; /* read marks the server moved (WIRE_FRAME_CONV_INFO) */
    int unknown_conv;          /* a pair envelope waits for a sync (WIRE_FRAME_CONV_INFO sends it) */
    int key_for_held;          /* a key came for envelopes that waited for it (WIRE_FRAME_CONV_INFO sends the sync) */
    uint32_t undelivered;      /* envelopes that did not open */
    /* what delivery leaves for the worker */
    kestrune_notification notes[CS_NOTIFY_RING];
    uint32_t notes_head, notes_count;
    conv_id profile_changes[CS_PROFILE_CHANGES];
    uint32_t profile_changes_count;
    uint32_t own_profile_changes;
    /* conversations where another own device sent its stand-in while this
     * one holds the profile, or where this one kept its own back until it
     * had the profile: answered once each, from next on */
    conv_id own_profile_answers[CS_PROFILE_CHANGES];
    uint32_t own_profile_answers_count, own_profile_answers_next;
    /* conversations our profile was not sent to while it was only the user
     * name: answered once the profile comes from another own device */
    conv_id profile_withheld[CS_PROFILE_CHANGES];
    uint32_t profile_withheld_count;
    /* conversations where a further device of another user opened a pair
     * with this one by its first message: our profile goes to it (taken
     * oldest first) */
    conv_id new_peer_pairs[CS_PROFILE_CHANGES];
    uint32_t new_peer_pairs_count;
    uint32_t conv_changes;
    uint64_t last_refresh; /* whole seconds of the last WIRE_FRAME_SYNC_END or WIRE_FRAME_REFRESH_END; 0 before */
    /* sent frames and their receipts (WIRE_FRAME_ACK) */
    cs_sent_entry sent[CS_SENT_RING];
    uint32_t sent_head, sent_count;
    int sent_group_refused;  /* a frame of the content at the head was refused */
    uint64_t sent_group_seq; /* the server sequence of its first accepted frame */
    /* Syncs sent and not yet ended by WIRE_FRAME_SYNC_END; while one is open, the
     * newest-received marks that live envelopes would raise wait here (the
     * catch-up may still bring what lies below them). */
    uint32_t syncs_open;
    int caught_up; /* a sync of this connection has ended (catch_up_follows) */
    /* What the waits for the catch-up go by: the sign-in's time and the
     * last frame's (engine_mono_ms), and whether they stopped waiting for
     * a catch-up that did not come (cs_catch_up_pending). */
    uint64_t signed_in_ms, last_frame_ms;
    int catch_up_given_up;
    /* The watch on a silent server (cs_check_answer): the connection's byte
     * counts at the last look, since when (engine_mono_ms) an answer is
     * awaited (0: none), the server's last byte, whether this wait asked
     * its question already, and whether frames waited to be written. */
    uint64_t seen_read, seen_written;
    uint64_t answer_since, heard_ms, asked_ms;
    int answer_asked, answer_backlog;
    /* Own texts left "not confirmed" by earlier connections, listed once
     * the catch-up has ended and sealed again under their own ids a few
     * per step (kestrune_cs_resend_unconfirmed). */
    struct ms_msg_ref *resend_list;
    size_t resend_count, resend_next;
    int resend_done;
    /* counted once a connection, before the list: any to send again */
    int resend_counted, resend_any;
    /* Commits that failed in a row (the store cannot be written): the log
     * tells the first and the end of the run, not every pass. */
    uint32_t commits_failed;
    uint64_t reseal_id; /* non-zero: the id the next seal takes instead of a new one */
    /* With reseal_id: the sending device the first copy went under, which
     * the second must go under too (receivers know a text by it and its
     * id): all zeros for the conversation key without our key, else our
     * key, on the pairs or with the several-devices prefix. NULL: any. */
    const uint8_t *reseal_device;
    int seal_own_only; /* non-zero: the next seal goes over the pairs with our own devices alone */
    cs_held_mark *held_marks;
    size_t held_marks_count, held_marks_cap;
    kestrune_cs_ack acks[CS_ACK_RING];
    uint32_t acks_head, acks_count;

    /* results of requests, blob transfers, packs and history pages */
    cs_results results;
    /* Told of each result frame once it is in its slot (NULL: nobody). */
    cs_reply_hook reply_hook;
    void *reply_hook_user;

    /* requests and contents sent */
    cs_requests requests;

    /* Conversations this connection rekeyed without us (we left them): the
     * answer to that rekey must not bring them back (a ring). */
    conv_id left[CS_LEFT_MAX];
    uint32_t left_next;
    /* Conversations whose information held no key copy for this device:
     * said and asked for once per connection (a ring). */
    conv_id keyless[CS_LEFT_MAX];
    uint32_t keyless_next;
    /* Conversations this connection added a member to (a ring): a group of
     * two's pairs reach the one other member only, so until the member
     * list shows the newcomer what is sealed goes under the key. */
    conv_id grown[CS_LEFT_MAX];
    uint32_t grown_next;
    /* Our shares of a current key and our new keys on their way (a ring),
     * and the conversations whose current key is to go out again to the
     * members this device admitted (kestrune_cs_take_key_reshare): the
     * server took a share of ours after a newer key had come, or never took
     * a new key of ours, or took another member's new key while our
     * removal waited. Every one waits here, however many. */
    kestrune_key_shares *shares_out; /* the caller's or own_shares */
    kestrune_key_shares own_shares;
    conv_id *reshares;
    size_t reshare_count, reshare_cap;
    /* Removals of ours the server's answer settled, for the worker
     * (kestrune_cs_take_removal), oldest first. */
    kestrune_removal *removals;
    size_t removal_count, removal_cap;
    /* Pair copies that did not open and wait for a sibling that does (then
     * they were for another device and are dropped quietly; else reported
     * after CS_COPY_WAIT_MS), and the copies that opened, for the siblings
     * that come after them. */
    cs_pair_copy copies_waiting[CS_COPIES_MAX];
    uint32_t copies_waiting_count;
    cs_pair_copy copies_opened[CS_COPIES_MAX];
    uint32_t copies_opened_next;
    /* Unlisted sending devices of this connection, oldest first, and the
     * messages of refused ones given up lately (a ring: the copies of one
     * message for other devices follow it, and are not counted again). */
    cs_unlisted unlisted[CS_UNLISTED_MAX];
    uint32_t unlisted_count;
    cs_pair_copy given_up[CS_COPIES_MAX];
    uint32_t given_up_next;
    /* Devices not listed for their sender that signed a conversation-key
     * content: a sync was asked for each once (oldest first). */
    cs_unlisted signers_asked[CS_UNLISTED_MAX];
    uint32_t signers_asked_count;
    /* A sync asked for while one was open: sent when it ends. */
    int sync_deferred;
    /* Edits and deletes of messages the store does not hold (yet), applied
     * when the message is stored (a ring; client_session_contents.cpp). */
    cs_waiting_change waiting_changes[CS_WAITING_CHANGES];
    uint32_t waiting_changes_next;
    /* Keys held aside and vouches waiting for their keys, made at first
     * use (NULL until then); the held keys' secrets apart, in the locked
     * area. */
    cs_vouch_state *vouch;
    cs_held_secret *held_secrets;
    /* Goodbyes of accounts still listed (client_session_member_notices.cpp). */
    cs_gone_notice gone[CS_GONE_MAX];
    uint32_t gone_next;
    cs_own_change own_changes[CS_GONE_MAX];
    uint32_t own_changes_next;
};

/* Membership notices (client_session_member_notices.cpp). Sends the
 * change (MEMBER_CHANGE_*) of the member subject to the conversation's
 * members and keeps our copy as the notice this device words: 0, or -1 when
 * it could not be sealed (logged). */
int cs_send_member_change(cs_session *s, const conv_id &conv, const user_id &subject, uint8_t change);
/* The conversation's information came: the goodbyes of accounts it no
 * longer lists, and our member changes whose newcomer it lists, are kept as
 * notices. */
void cs_member_notices_settle(cs_session *s, const conv_id &conv);
/* The same for the conversation a WIRE_FRAME_CONV_INFO names. */
void cs_member_notices_settle_frame(cs_session *s, const uint8_t *frame, size_t length);

/* The conversation's information (WIRE_FRAME_CONV_INFO) came: its unlisted devices are
 * settled (CS_UNLISTED_MAX above); a device it lists now asks for a sync,
 * which brings its envelopes again. */
void cs_unlisted_settle(cs_session *s, const conv_id &conv);
/* A sync ended: the unlisted devices no information settled during it.
 * 1 when one of them wants the next sync, else 0. */
int cs_unlisted_sync_ended(cs_session *s);

/* Reports the pair copies that waited CS_COPY_WAIT_MS for a sibling in
 * vain (all of them when all is non-zero) as envelopes that did not open. */
void cs_settle_pair_copies(cs_session *s, int all);

/* Around a slow derivation (kestrune_cs_params' slow_begin and slow_end):
 * the caller's hooks, nothing when it gave none. */
void cs_slow_begin(const cs_session *s);
void cs_slow_end(const cs_session *s);

/* The handlers of frames after sign-in, in their own file. */
void cs_handle_user_keys(cs_session *s, const uint8_t *frame, size_t length);
void cs_handle_ack(cs_session *s, const uint8_t *frame, size_t length);
/* WIRE_FRAME_CONV_INFO: the conversation's key (opened under this device's key), kind, read
 * mark and members with their verified devices; needs a store and device keys. */
void cs_handle_conv_info(cs_session *s, const uint8_t *frame, size_t length);
/* A short list of conversation ids kept once each (the profiles to send,
 * the shares to send again): add puts conv at the end unless it is there or
 * the list holds cap; take moves the oldest into conv (NULL: dropped) and
 * returns 1, or 0 for an empty list. No other argument may be NULL. */
void cs_conv_list_add(conv_id *list, uint32_t *count, uint32_t cap, const conv_id &conv);
int cs_conv_list_take(conv_id *list, uint32_t *count, conv_id *conv);
/* Remembers a key frame of ours (its member-key payload) until the server's
 * WIRE_FRAME_CONV_INFO hands back a box it sealed for this device: sent is CS_SENT_SHARE for
 * a share of the current key (kestrune_cs_share_key), CS_SENT_NEW for a new
 * key (kestrune_cs_rekey). The oldest goes when the ring is full; nothing is
 * remembered for a payload without a box for us, without device keys, or
 * when a digest fails. No argument may be NULL. */
void cs_note_key_share(cs_session *s, const conv_id &conv, const uint8_t *payload, size_t length, int sent);
/* Remembers the boxes a key frame of ours sealed for this device as seen
 * (ms_admit_box_seen): the answer that hands one back is no key frame of
 * another member. The conversation must be in the store by then. No
 * argument may be NULL. */
void cs_note_own_boxes(cs_session *s, const conv_id &conv, const uint8_t *payload, size_t length);
/* WIRE_FRAME_DELIVERY (live) and WIRE_FRAME_HISTORY_ENVELOPE (history): the
 * WIRE_TAG_ENVELOPE with the server sequence of WIRE_TAG_SEQUENCE, handed to
 * deliver_envelope. */
void cs_handle_envelope(cs_session *s, const uint8_t *frame, size_t length, int history);
/* 1 when the envelope frame carries a text of our own user coming back (the
 * copy of one this device sent, or one of another device of ours); 0
 * otherwise or for NULL. */
int cs_frame_is_own_copy(const cs_session *s, const uint8_t *frame, size_t length);
/* WIRE_FRAME_SYNC_END and WIRE_FRAME_REFRESH_END: writes pending conversation changes, notes the time. */
void cs_handle_refresh_end(cs_session *s);
/* The conversation's newest-received mark moves to seq (a live envelope
 * taken): at once, or once the open syncs have ended. */
void cs_note_received(cs_session *s, const conv_id &conv, uint64_t seq);
/* A sync was sent (opened) or its WIRE_FRAME_SYNC_END came (ended): the last end moves the
 * marks held meanwhile. */
void cs_sync_opened(cs_session *s);
void cs_sync_ended(cs_session *s);
/* The catch-up after the sign-in has not ended, and those who wait for it
 * (the texts left "not confirmed", and the texts of an earlier run) go on
 * waiting: 1. It is asked for again while no sync is open (one that could
 * not go out, or was dropped with a batch); the waits end without it once
 * CS_CATCH_UP_QUIET_MS passed without a frame from the server, or
 * CS_CATCH_UP_MAX_MS since the sign-in (logged once): the texts then go out
 * again without it, possibly a second copy of one the server held, which
 * its receivers take once. 0 otherwise and for NULL. */
int cs_catch_up_pending(cs_session *s);

/* Vouched keys (client_session_vouch.cpp). */
/* After a key frame of ours for key went out: says, signed by this device,
 * that key (and the count earlier keys handed with it, may be NULL with
 * count 0) was made for these members, in an envelope under the key
 * `under` (the key itself, or the one current before it, which a member
 * about to be left out holds). 0, or -1 when it could not be built or sent. */
int cs_vouch_send(cs_session *s, const conv_id &conv, const uint8_t key[32], const uint8_t (*older)[32],
                  size_t older_count, const kestrune_member_entry *members, size_t count, const uint8_t under[32]);
/* A key this device did not make came in a box (with the earlier keys
 * handed with it for this device; current: it is the conversation's
 * current key already). A vouch that waited for it takes it at once (1);
 * otherwise it is held aside until one comes (0), and a removed member's
 * key is never made current. -1 when memory ran out (logged). To be called
 * before the box's member list is followed. */
int cs_key_arrived(cs_session *s, const conv_id &conv, const uint8_t key[32], const uint8_t (*older)[32],
                   size_t older_count, int current);
/* Opens the conversation-key envelope with a key held aside: 1 with the
 * header and plaintext (at most capacity bytes), 0 when none opens it. */
int cs_held_open(cs_session *s, const envelope_header *h, const uint8_t *env, size_t len, envelope_header *out,
                 uint8_t *plain, size_t capacity, size_t *plain_len);
/* A vouch (CONTENT_KEY_VOUCH) opened from the envelope with header h. */
void cs_vouch_received(cs_session *s, const envelope_header *h, const uint8_t *content, size_t length);
/* 1 when a vouched key of this connection was made without us. */
int cs_vouch_left_us_out(const cs_session *s, const conv_id &conv);
/* The key is the conversation's now (ours, or vouched for): the
 * conversation comes back if we had left it or the server had hidden it,
 * the key becomes current, and the earlier keys given join its history.
 * 0, or -1 when the key could not be stored (client_session_conv.cpp). */
int cs_take_key(cs_session *s, const conv_id &conv, const uint8_t key[32], const uint8_t (*older)[32],
                size_t older_count);
/* The key this device shares with the device of that X25519 key for the
 * tags of signed contents (group_pair_key), kept for the session: NULL when
 * it cannot be had (memory, a key of small order). */
const uint8_t *cs_tag_key(cs_session *s, const uint8_t device[32]);
/* Frees the vouch state (kestrune_cs_free). */
void cs_vouch_free(cs_session *s);
/* Seals content under key as a conversation-key envelope of our own (not
 * signed again: the vouch carries its own signature) and sends it: 0, or -1
 * (client_session_keys.cpp). */
int cs_seal_under(cs_session *s, const conv_id &conv, const uint8_t key[32], const uint8_t *content, size_t length);

/* The watch on a silent server (client_session_room.cpp). The bound in
 * force (the parameters' or CS_ANSWER_BOUND_MS). */
uint32_t cs_answer_bound(const cs_session *s);
/* Asks the signed-in server for an answer it owes (the e-mail
 * information); nothing before the sign-in. */
void cs_answer_ask(cs_session *s);
/* Once per step, after the frames were read: while an answer is awaited
 * and nothing came from the server for the bound after our last byte left
 * (signed in: and for half the bound after the question, asked halfway
 * through or, when the clock jumped past the bound, then), the session
 * ends in CS_STATE_FAILED with the error text "the server stopped
 * answering (nothing came for N s)" (logged): -1. 0 otherwise, also for
 * NULL. */
int cs_check_answer(cs_session *s);

/* Pairs (client_session_pairs.cpp). */
void cs_ratchet_keep_previous(cs_session *s, const uint8_t conv[16], const uint8_t device[32], const uint8_t *record,
                              size_t length);
int cs_dm_only_own_devices(struct ms_store *st, const uint8_t conv[16], const uint8_t own[16]);
/* 1 when the conversation has pair records and the device of every one of
 * them (at most 10 looked at) is no longer listed for any member, as when
 * the peer left; 0 otherwise, also with no pairs or no store. */
int cs_pairs_all_unlisted(struct ms_store *st, const conv_id &conv);
/* 1 when what is sealed for the conversation may go over its pairs: this
 * connection added nobody to it, and it has at most two members (a direct
 * chat) or a pair with a device of every other member; 0 otherwise, also
 * with no store. */
int cs_pairs_reach_all(const cs_session *s, const conv_id &conv);
/* The pair path of cs_seal_send: 0 when at least one frame was queued. */
int cs_seal_pairs(cs_session *s, const conv_id &conv, const uint8_t *content, size_t length, uint64_t *message_id,
                  uint64_t *time_ms, uint8_t device_key[32]);

/* Results, transfers, packs and history (client_session_results.cpp). */
/* Every frame after sign-in that the handlers above do not take: request
 * results, presence, typing, read marks, devices, keys, blobs, packs and
 * history pages. Malformed or unknown frames are ignored. */
void cs_handle_result_frame(cs_session *s, const uint8_t *frame, size_t length);
/* One step of the blob transfer and of the pack synchronisation (signed in). */
void cs_transfer_pump(cs_session *s);
void cs_pack_step(cs_session *s);
/* Clears the result slot that a request of this frame type refills; nothing
 * for a type without one. Every request calls it before it sends. */
void cs_clear_result_for(cs_session *s, uint8_t request_type);
/* Notes that our own WIRE_FRAME_DELETE_CONV_FOR_ALL for the conversation was
 * queued, so that the server's WIRE_FRAME_CONV_DELETED for it deletes the conversation locally. */
void cs_note_own_delete(cs_session *s, const conv_id &conv);
