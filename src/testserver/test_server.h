/* A loopback protocol server for the client-engine tests.
 *
 * One `ts::Server` is a small TLS 1.3 messaging server living in the test
 * process: a thread of its own runs a single poll loop over 127.0.0.1, port 0
 * by default, with non-blocking TLS on a throwaway certificate made in memory
 * and a persistent Ed25519 identity key (the key the client pins). Real
 * clients register, sign in and exchange keys, envelopes, blobs, packs and
 * history through it; tests script faults, read what arrived and force
 * answers. Every call below is thread-safe: it takes the server's lock, so it
 * may be made while clients run on other threads.
 *
 * Typical use:
 *
 *     ts::Server srv;
 *     ASSERT_TRUE(srv.start());
 *     ... point a client at 127.0.0.1 and srv.port() ...
 *     srv.wait_for([&] { return srv.received_count(WIRE_FRAME_ENVELOPE) >= 1; }, 5000);
 *     srv.refuse_messages(2); // the next two envelopes get an ACK with sequence 0
 *     srv.relay_mode(device_key, ts::RELAY_HOLD);
 *     ...
 *     EXPECT_EQ(srv.invariant_report(), ""); // or derive from ts::ServerTest
 *
 * Always-on checks (read with `invariant_report`, consumed with
 * `take_violations`): every frame a client sends must parse under this
 * server's own codec; no (sending device, ratchet key, message number) and no
 * conversation-key salt may repeat in envelope frames (WIRE_FRAME_ENVELOPE), across reconnects and
 * restarts of this object. `ts::ServerTest` (test_server_gtest.h) fails the
 * test at teardown when a check was broken and not taken by the test.
 *
 * Sound by design, so that tests never bless a sloppy client: challenges are
 * 32 random bytes, single use and bound to their connection; sign-in
 * signatures are checked under a non-revoked device key of the account; the
 * authentication key is kept as a salted hash and compared in constant time;
 * failed sign-ins are counted (WIRE_SIGNIN_TOO_MANY_ATTEMPTS after five in a minute); registrations
 * check device-key signatures and escrow headers, prekey uploads their
 * signatures, recoveries their signed statement; an envelope frame is refused unless
 * its sender is the connection's user and a member, and a pair envelope
 * names the connection's device key. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ts_codec.h"

namespace ts {

/* Selects connections for drops, pushes and reading control. */
struct Target {
    std::string user;  /* a user name: every connection signed in as it ("" = none) */
    Bytes device_key;  /* a device's X25519 key: its connections (empty = none) */
    uint64_t conn = 0; /* one connection id (0 = none) */
    bool all = false;  /* every connection */
    static Target user_name(const std::string &u) { return Target{u, {}, 0, false}; }
    static Target device(const Bytes &k) { return Target{"", k, 0, false}; }
    static Target connection(uint64_t id) { return Target{"", {}, id, false}; }
    static Target everyone() { return Target{"", {}, 0, true}; }
};

struct Options {
    Bytes identity_seed; /* 32-byte Ed25519 seed; empty: a fresh one */
    uint16_t port = 0;   /* 0: any free port */
    bool require_approval =
        false; /* new accounts but the first (the admin) wait for approval (sign-in gets 133 reason 0) */
    size_t max_output = 256u << 20; /* a connection whose queued output passes this is dropped */
    bool record_received = true;    /* keep every received frame for received() (benchmarks turn it off) */
    /* The six-digit codes are "e-mailed" into email_code(), where a test
     * reads them. false: nobody could read them, so the server answers
     * every request that would send one with "no e-mail is sent"
     * (WIRE_EMAIL_NOT_SENT). */
    bool sends_email = true;
    /* Non-empty: the server keeps its accounts, devices, prekeys,
     * conversations, envelope logs, blobs, packs and instances in a state
     * file in this directory (made 0700 when missing; format in ts_state.h).
     * The first start with a directory loads its file (none: the server
     * starts with what it holds); after a change the file is rewritten at
     * most once a second, and stop writes it once more. */
    std::string state_dir;
};

/* Extra listeners for connection faults; each has its own port. */
enum ListenerKind {
    LISTEN_PROTOCOL = 0,   /* the server's own protocol (the main port) */
    LISTEN_TLS12_ONLY = 1, /* completes TLS 1.2 handshakes only */
    LISTEN_PLAIN_TCP = 2,  /* accepts and never speaks TLS */
    LISTEN_SILENT = 3,     /* TLS 1.3 handshake, then never writes */
    LISTEN_SCRIPTED = 4,   /* TLS 1.3, then writes the script */
};

enum EndAction { END_STAY = 0, END_CLOSE = 1, END_RESET = 2 };

/* What a scripted listener writes on every accepted connection. */
struct Script {
    Bytes bytes;                  /* the stream to write (frames or garbage) */
    size_t chunk = 0;             /* bytes per TLS write (1, 7, half a frame...); 0: one write */
    size_t stop_after = SIZE_MAX; /* then end the connection after this many bytes */
    EndAction end = END_STAY;     /* what happens after the bytes (or stop_after) */
    bool wait_hello = true;       /* start writing once a WIRE_FRAME_HELLO arrived */
};

/* Per-device control of live (WIRE_FRAME_DELIVERY) and history
 * (WIRE_FRAME_HISTORY_ENVELOPE) envelope frames. */
enum RelayMode { RELAY_PASS = 0, RELAY_HOLD = 1, RELAY_DROP = 2, RELAY_DUPLICATE = 3 };

/* A frame a client sent, as the server received it. */
struct Received {
    uint64_t conn = 0;
    std::string user; /* "" before sign-in */
    Bytes device_key; /* the signed-in device's X25519 key, empty before sign-in */
    uint64_t time_ms = 0;
    Frame frame;
};

/* One accepted envelope (WIRE_FRAME_ENVELOPE) in a conversation's log. */
struct Envelope {
    Bytes conv;
    uint64_t seq = 0;
    Bytes sender;     /* user id */
    Bytes device_key; /* the sending connection's device */
    uint64_t message_id = 0;
    bool pair = false; /* zero salt */
    Bytes bytes;
};

struct ConnInfo {
    uint64_t id = 0;
    std::string user;
    Bytes device_key;
    uint64_t connect_ms = 0; /* wall clock, ms since 1970 */
    bool signed_in = false;
};

struct PrekeyUse {
    std::string user;
    Bytes device_key;
    uint32_t one_time_id = 0; /* 0 when the look-up found no one-time prekey left */
    uint32_t signed_id = 0;
};

struct AccountInfo {
    bool exists = false;
    Bytes user_id, identity;
    uint8_t role = 0;
    bool approved = true, reset = false;
    std::vector<Bytes> device_keys; /* X25519 keys, in registration order */
    std::vector<bool> revoked;
    std::vector<size_t> one_time_left;
    std::vector<Bytes> name_boxes; /* each device's sealed name as it gave it (empty: none) */
    std::vector<uint64_t> added;   /* seconds since 1970 when each registered */
};

class Server {
public:
    Server();
    ~Server(); /* stops */
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /* Listens on 127.0.0.1 and starts the loop; false when the port, TLS or
     * the thread cannot be had, or the state file cannot be read or is
     * broken (the server then stays stopped, a broken file is left as it is
     * and last_error() says why). A state file replaces the accounts,
     * conversations, blobs, packs, instances and directory held before. */
    [[nodiscard]] bool start(const Options &options = Options());
    /* Why the last start failed, or the last write of the state file; ""
     * when neither happened (a later successful write clears it). */
    std::string last_error() const;
    /* The protocol's port; 0 while stopped. */
    uint16_t port() const;
    /* Closes every connection and listener and joins the thread; accounts,
     * conversations, logs and invariant records stay. With a state
     * directory the state file is written (a failure is kept for
     * last_error()). Safe when stopped. */
    void stop();
    /* stop, then listen again on the same port with the same identity key or,
     * when new_seed is given (32 bytes; empty draws one), a new one; false when
     * the port cannot be had again. */
    [[nodiscard]] bool restart(bool new_identity = false, const Bytes &new_seed = Bytes());
    /* The Ed25519 identity key sent in every hello (WIRE_TAG_SERVER_KEY of
     * WIRE_FRAME_SERVER_HELLO), and its
     * seed (for a later start with the same key); zeros before the first start. */
    Bytes identity_public() const;
    Bytes identity_seed() const;

    /* Closes the selected connections (reset: RST instead of a TLS close). */
    void drop(const Target &t, bool reset = false);
    /* A listener of another kind on its own port, served by the same loop;
     * 0 when stopped or when the port or TLS cannot be had. */
    uint16_t add_listener(ListenerKind kind, const Script &script = Script());

    /* ---- forced answers ---- */
    /* The next reply to a request of this type carries this status or reason
     * (wire_results.h has the names): WIRE_FRAME_REGISTER the status of
     * WIRE_FRAME_REGISTER_RESULT; WIRE_FRAME_SIGNIN and WIRE_FRAME_SIGNIN_PROOF
     * the reason of WIRE_FRAME_SIGNIN_REFUSED; WIRE_FRAME_FETCH_ACCOUNT_KEY
     * that of WIRE_FRAME_ACCOUNT_KEY; WIRE_FRAME_RECOVERY_START and
     * WIRE_FRAME_RECOVERY_FINISH that of WIRE_FRAME_RECOVERY_CHALLENGE and
     * WIRE_FRAME_RECOVERY_RESULT; the e-mail requests (WIRE_FRAME_EMAIL_LOOKUP
     * to WIRE_FRAME_EMAIL_CANCEL_RESET) that of their e-mail answer;
     * WIRE_FRAME_REVOKE_DEVICE that of WIRE_FRAME_DEVICE_REVOKED;
     * WIRE_FRAME_DELETE_ACCOUNT that of WIRE_FRAME_DELETE_ACCOUNT_RESULT;
     * WIRE_FRAME_CHANGE_PASSWORD that of WIRE_FRAME_PASSWORD_RESULT; the
     * backup requests that of WIRE_FRAME_BACKUP_STATUS; WIRE_FRAME_ENVELOPE
     * with status 0 refuses the next envelope. Other types ignore it. */
    void force_status(uint8_t request_type, uint8_t status);
    /* Approval: when on, new accounts wait and sign-in answers
     * WIRE_FRAME_SIGNIN_REFUSED with WIRE_SIGNIN_AWAITING_APPROVAL. */
    void set_approval(bool required);
    /* Approves a waiting account; nothing for an unknown name. */
    void approve(const std::string &user);
    /* Replies to requests of this type are held (until release) or dropped;
     * pushes to other connections caused by the request still go out. A key
     * frame's (WIRE_FRAME_SHARE_KEY, WIRE_FRAME_CREATE_CONV,
     * WIRE_FRAME_CREATE_CHANNEL) reply is the WIRE_FRAME_CONV_INFO to the
     * connection that sent it. */
    void hold_replies(uint8_t request_type);
    void drop_replies(uint8_t request_type);
    void release_replies(uint8_t request_type); /* sends the held ones, stops holding or dropping */
    /* As release_replies, and each connection that had replies held is
     * closed right behind them: the replies and the TLS close leave in one
     * write, so the client reads them in the same step as the close. */
    void release_replies_and_close(uint8_t request_type);
    /* As release_replies, each reply followed by this frame (empty payload
     * allowed) in the same write: the client reads the two together, as
     * when the server sent something right behind its answer. */
    void release_replies_followed_by(uint8_t request_type, uint8_t type, const Bytes &payload);
    /* The next n envelope frames are refused (WIRE_FRAME_ACK with
     * WIRE_TAG_SEQUENCE 0). */
    void refuse_messages(int n);
    /* What a hostile server can do: lists the user as a member of the
     * conversation without any key frame (no key is sealed to her) and
     * tells every connection of its members (hers too) the conversation's
     * information again. false for an unknown conversation or user. */
    bool list_member(const Bytes &conv, const std::string &user);
    /* WIRE_FRAME_DELIVERY and WIRE_FRAME_HISTORY_ENVELOPE to this device (its X25519 key) pass, wait, vanish or go
     * twice. */
    void relay_mode(const Bytes &device_key, RelayMode mode);
    /* Sends what was held for the device, in reverse order when reorder, to
     * the connections it was held for (those closed since lose it). */
    void relay_release(const Bytes &device_key, bool reorder = false);
    /* WIRE_FRAME_CONV_INFO to this device (its X25519 key) waits, as a held
     * relay does (relay_release sends it), or passes again; an answer to
     * the device's own request passes. */
    void hold_conv_info(const Bytes &device_key, bool hold = true);
    /* Every later request of this type is answered by this frame instead of
     * its default reply (empty payload allowed); answer_type 0 clears. */
    void set_reply(uint8_t request_type, uint8_t answer_type, const Bytes &payload);
    /* Signed-in frames of this type are read and let go unanswered, as by a
     * server that lost them (or, ignore false, handled again). */
    void ignore_requests(uint8_t request_type, bool ignore = true);
    /* Flips the byte at offset of a stored blob; false when there is none. */
    bool corrupt_blob(const Bytes &blob_id, size_t offset);
    /* The selected connections are no longer read (or again); what they send
     * waits in the socket. */
    void stop_reading(const Target &t, bool stop = true);
    /* The selected connections go silent with their sockets left open, as
     * behind a stopped server or a broken middlebox: nothing more is read,
     * and of what is or will be queued for them only after_bytes more bytes
     * are written (a few: half of the next frame), then nothing. For good:
     * a later connection of the same user is served as usual. keep_reading:
     * what they send is still read and handled (relayed, stored), only the
     * answers are lost. */
    void go_silent(const Target &t, size_t after_bytes = 0, bool keep_reading = false);
    /* Queues a frame (or any bytes when raw) on the selected connections;
     * nothing when none is selected. */
    void push(const Target &t, uint8_t type, const Bytes &payload);
    void push_raw(const Target &t, const Bytes &bytes);
    /* Serves a pack of kind PACK_KIND_EMOJI or PACK_KIND_STICKER: the manifest signed by
     * the identity key, and its files by name; WIRE_FRAME_PACK_CHANGED goes to every
     * signed-in connection. */
    void set_pack(uint8_t kind, uint32_t version, const std::string &manifest,
                  const std::vector<std::pair<std::string, Bytes>> &files);
    /* Raw descriptor bytes for WIRE_FRAME_DIRECTORY, and instance image for
     * WIRE_FRAME_INSTANCE_IMAGE. */
    void seed_directory(const Bytes &payload);
    void seed_instance(const Bytes &instance_id, const std::vector<std::pair<Bytes, uint8_t>> &members,
                       const Bytes &image);

    /* ---- inspection (copies; empty results when nothing matches) ---- */
    /* Every frame received on the protocol's port, in arrival order (-1:
     * every type); none when the options turned recording off. */
    std::vector<Received> received(int type = -1) const;
    size_t received_count(int type = -1) const;
    void clear_received();
    /* Accepted envelope frames of one conversation (empty id: of all), in order. */
    std::vector<Envelope> envelopes(const Bytes &conv = Bytes()) const;
    /* One entry per device record handed out by a look-up. */
    std::vector<PrekeyUse> prekeys_used() const;
    /* The bytes stored so far under a blob id; empty when unknown. */
    Bytes blob(const Bytes &blob_id) const;
    std::vector<Bytes> blob_ids() const;
    /* Wall-clock times (ms) of the account's sign-ins. */
    std::vector<uint64_t> connect_times(const std::string &user) const;
    /* Open connections of the protocol's port. */
    std::vector<ConnInfo> connections() const;
    /* The account's state; exists is false for an unknown name. */
    AccountInfo account(const std::string &user) const;
    /* The last six-digit code "e-mailed" to the account, and the last
     * 10-byte reset code issued; empty when none. */
    std::string email_code(const std::string &user) const;
    Bytes reset_code(const std::string &user) const;
    /* Waits (polling every 2 ms) until pred holds (true) or timeout_ms passes (false). */
    bool wait_for(const std::function<bool()> &pred, int timeout_ms) const;

    /* ---- always-on checks ---- */
    /* Every broken check since the last take, one line each. */
    std::vector<std::string> take_violations();
    /* "" when nothing is broken, else the lines joined. */
    std::string invariant_report() const;

    /* After n more upload chunks (WIRE_FRAME_BLOB_CHUNK), the connection that sent the
     * last one stops reading (as stop_reading): an upload cut in the middle
     * however fast the client is. 0 turns it off. */
    void stop_reading_after_chunks(int n);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/* The bytes a device signs to answer a sign-in challenge: the challenge,
 * the server's identity key, the user name. */
Bytes signin_message(const Bytes &challenge, const Bytes &server_key, const std::string &user);

}  // namespace ts
