/* Shared between the test server's files: the TLS context and certificate
 * made in memory, and the wall clock. */
#pragma once

#include <openssl/ssl.h>
#include <stdint.h>
#include <string.h>

namespace ts {

/* A server context with a fresh self-signed P-256 certificate, TLS 1.3 only
 * (or TLS 1.2 only when tls12 is set); NULL when OpenSSL fails. */
SSL_CTX *make_server_ctx(bool tls12);
/* Milliseconds since 1970. */
uint64_t wall_ms(void);
/* Monotonic milliseconds. */
uint64_t mono_ms(void);

}  // namespace ts

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ids.h"
#include "wire_frames.h"
#include "wire_kinds.h"
#include "wire_results.h"
#include "wire_tags.h"

#include "test_server.h"

namespace ts {

struct Device {
    Bytes key, sign, sig, id; /* X25519, Ed25519, identity signature, derived id */
    bool revoked = false;
    Bytes name_box;         /* the name the device gave itself, sealed for its account (opaque here) */
    uint64_t added = 0;     /* seconds since 1970 when it registered; 0 unknown (an older state file) */
    uint64_t last_seen = 0; /* seconds since 1970 when its last connection ended or signed in */
    bool has_spk = false;
    Bytes spk, spk_sig;
    uint32_t spk_id = 0;
    std::deque<std::pair<Bytes, uint32_t>> one_time; /* each handed out once */
};

/* A sign-in key is kept as SHA-512(salt || key) cut to its first half. */
enum : size_t { TS_AUTH_SALT_SIZE = 16, TS_AUTH_HASH_SIZE = 32 };

struct User {
    std::string name;
    Bytes id, identity;
    uint8_t auth_salt[TS_AUTH_SALT_SIZE];
    uint8_t auth_hash[TS_AUTH_HASH_SIZE];
    Bytes escrow_password, escrow_recovery;
    uint8_t role = 0;
    bool approved = true;
    bool reset = false; /* identity replaced by a reset code */
    std::vector<Device> devices;
    std::vector<uint64_t> failures; /* monotonic times of failed sign-ins */
    std::string email, pending_email, email_code;
    Bytes reset_code;
    bool share_presence = true;
    uint32_t default_timer = 0;
    struct Backup {
        Bytes ref, blob_id, marker;
        uint64_t time = 0, size = 0;
    };
    std::vector<Backup> backups;
};

struct Member {
    Bytes uid;
    uint8_t role = 0;
    uint8_t muted = 0;
};

/* One accepted envelope as the server keeps it (one allocation each). */
struct Logged {
    uint64_t seq = 0, message_id = 0;
    bool pair = false;
    user_id sender;
    uint8_t device[32];
    Bytes bytes;
};

/* The reuse checks' record: an open-addressing set of fixed-size keys, one
 * flat array without a node per key, so that checking every envelope stays
 * cheap when millions went through. */
template <size_t N>
class KeySet {
public:
    /* true when the key is new (and now recorded). */
    bool insert(const uint8_t *key) {
        if (is_zero(key)) {
            bool fresh = !zero_;
            zero_ = true;
            return fresh;
        }
        if ((count_ + 1) * 4 > slots_.size() / N * 3) grow();
        size_t mask = slots_.size() / N - 1;
        for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            uint8_t *slot = &slots_[i * N];
            if (is_zero(slot)) {
                memcpy(slot, key, N);
                count_++;
                return true;
            }
            if (memcmp(slot, key, N) == 0) return false;
        }
    }

private:
    std::vector<uint8_t> slots_;
    size_t count_ = 0;
    bool zero_ = false;

    static bool is_zero(const uint8_t *k) {
        uint8_t acc = 0;
        for (size_t i = 0; i < N; i++)
            acc |= k[i];
        return acc == 0;
    }
    static size_t hash(const uint8_t *k) {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i + 8 <= N; i += 8) {
            uint64_t w;
            memcpy(&w, k + i, 8);
            h = (h ^ w) * 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        for (size_t i = N / 8 * 8; i < N; i++)
            h = (h ^ k[i]) * 0x100000001b3ull;
        return (size_t)(h ^ (h >> 29));
    }
    void grow() {
        std::vector<uint8_t> old = std::move(slots_);
        size_t n = old.empty() ? 1024 : old.size() / N * 2;
        slots_.assign(n * N, 0);
        count_ = 0;
        for (size_t i = 0; i < old.size(); i += N)
            if (!is_zero(&old[i])) insert(&old[i]);
    }
};

struct Conv {
    Bytes id;
    uint8_t kind = CONV_DIRECT; /* a wire_conv_kind */
    std::vector<Member> members;
    std::map<Bytes, Bytes, BytesLess> device_box; /* device id -> box sealed to that device */
    std::map<Bytes, Bytes, BytesLess> member_box; /* user id -> box sealed to the member */
    Bytes history_box;                            /* WIRE_TAG_OLDER_KEYS as given: device id || sealed old keys */
    std::vector<Logged> log;
    uint64_t last_seq = 0;
    std::vector<Bytes> join_requests;
    uint32_t timer = 0, mask = 0;
    Bytes title, instance;
    uint8_t visibility = 0;
    /* Users who left by a key frame without them: a device of theirs that
     * still lists the conversation in its sync is told it is gone. */
    std::vector<Bytes> left;
    /* Users an admin or moderator left out of a key frame, each with who
     * did (user id, remover's id): told so at once, and again by a sync
     * that still lists the conversation. */
    std::vector<std::pair<Bytes, Bytes>> removed;
};

struct Blob {
    Bytes data;
    uint64_t total = 0;
    bool complete = false;
    std::string owner;
};

struct Pack {
    uint32_t version = 0;
    std::string manifest;
    Bytes sig;
    std::map<std::string, Bytes> files;
};

struct Instance {
    std::vector<std::pair<Bytes, uint8_t>> members;
    std::vector<Bytes> banned; /* user ids, in the order banned */
    Bytes image;
    struct Invite {
        Bytes key;
        uint64_t expiry = 0;
        uint32_t limit = 0, used = 0;
        Bytes creator;
    };
    std::vector<Invite> invites;
};

struct Conn {
    uint64_t id = 0;
    int fd = -1;
    SSL *ssl = nullptr;
    int kind = LISTEN_PROTOCOL; /* a ListenerKind */
    const Script *script = nullptr;
    size_t script_pos = 0;
    bool hello_seen = false;
    bool hs_done = false;
    bool hs_want_write = false; /* the handshake waits for the socket to take bytes */
    bool dead = false;
    bool closing = false; /* closed once its queued output is written */
    bool reset_on_close = false;
    Reassembler rx;
    Bytes out;
    size_t out_pos = 0;
    std::string user; /* signed in as, "" before */
    int dev = -1;     /* index of the signed-in device */
    Bytes challenge;  /* the open sign-in challenge */
    std::string challenge_user;
    Bytes rec_challenge; /* the open recovery challenge */
    std::string rec_user;
    uint64_t connect_ms = 0;
    bool stop_reading = false;
    /* go_silent: at most silent_budget more bytes are written, then none */
    bool silent = false;
    size_t silent_budget = 0;
    std::set<Bytes, BytesLess> sent151; /* conversations this connection learnt the key of */
    Bytes down_id;                      /* blob being streamed to this connection */
    uint64_t down_off = 0;
    bool down_active = false;
};

struct Listener {
    int fd = -1;
    int kind = LISTEN_PROTOCOL;
    SSL_CTX *ctx = nullptr;
    Script script;
    uint16_t port = 0;
};

struct Held {
    uint64_t conn;
    Bytes frame;
};

struct Server::Impl {
    std::mutex mu;
    Options opt;
    uint8_t seed[32] = {0};
    uint8_t pub[32] = {0};
    bool running = false;
    bool stopping = false;
    std::thread thread;
    int wake[2] = {-1, -1};
    SSL_CTX *ctx = nullptr;
    std::deque<Listener> listeners; /* [0] is the protocol's; a deque keeps scripts in place */
    std::map<uint64_t, Conn> conns;
    uint64_t next_conn = 1;

    /* accounts and traffic */
    std::map<std::string, User> users;
    std::map<Bytes, Conv, BytesLess> convs;
    /* Conversations deleted for everyone: a device that still lists one in
     * its sync (it was offline then) is told it is gone. */
    std::set<Bytes, BytesLess> deleted_convs;
    std::map<Bytes, Blob, BytesLess> blobs;
    std::map<uint8_t, Pack> packs;
    std::map<Bytes, Instance, BytesLess> instances;
    Bytes directory;
    std::vector<Received> received;
    std::vector<PrekeyUse> prekeys_used;
    std::map<std::string, std::vector<uint64_t>> signin_times;

    /* scripted behaviour */
    std::map<uint8_t, uint8_t> forced; /* request type -> next status */
    std::map<uint8_t, int> reply_rule; /* request type -> 1 hold, 2 drop */
    std::map<uint8_t, std::vector<Held>> held_replies;
    std::map<uint8_t, std::pair<uint8_t, Bytes>> overrides;
    std::set<uint8_t> ignored; /* request types read and let go */
    int refuse_n = 0;
    int chunk_stop_n = 0; /* stop_reading_after_chunks: chunks left, 0 off */
    std::map<Bytes, int, BytesLess> relay;
    std::map<Bytes, std::vector<Held>, BytesLess> held_relay;
    std::set<Bytes, BytesLess> info_held; /* devices whose pushed WIRE_FRAME_CONV_INFO waits in held_relay */
    int cur_req = -1;                     /* type of the request being answered */

    /* invariants */
    KeySet<68> ratchet_seen; /* device key || ratchet key || BE32 number */
    KeySet<16> salt_seen;
    std::vector<std::string> violations;

    /* the state file (Options::state_dir; format in ts_state.h) */
    std::string loaded_from;   /* the directory whose state this server holds */
    bool dirty = false;        /* changed since the state file was last written */
    uint64_t next_save_ms = 0; /* monotonic: the earliest periodic write */
    std::string error;         /* last_error() */
    /* Reads the directory's state file into the server; false (error set,
     * nothing changed) when it cannot be read or is broken. */
    bool load_state(const std::string &dir);
    /* The encoded state when a periodic write is due (clears dirty), else empty. */
    Bytes due_snapshot();
    /* Notes the outcome of a write of the state file that took took_ms
     * (with mu held): the next periodic write waits at least a second and
     * ten times as long; a failure keeps the change pending and the error. */
    void note_write(int rc, uint64_t took_ms);

    /* the loop (test_server.cpp) */
    bool open_listener(Listener *l, uint16_t port);
    void loop();
    void accept_on(Listener &l);
    void service(Conn &c, short revents);
    void read_conn(Conn &c);
    /* Cuts frames out of bytes a connection sent and handles each. */
    void consume(Conn &c, const uint8_t *bytes, size_t length);
    /* Signs every connection of the account out and closes it; answering
     * closes after its queued reply. */
    void end_sessions(const std::string &name, Conn *answering);
    void flush(Conn &c);
    void close_conn(Conn &c);
    void run_script(Conn &c);
    void shutdown_all();
    void notify();

    /* output */
    void send_bytes(Conn &c, const Bytes &bytes);
    void reply(Conn &c, uint8_t type, const Bytes &payload);
    /* A frame of the answer to the request being handled that the request's
     * reply rule holds (kept for release) or drops: true, nothing sent. */
    bool answer_held(Conn &c, const Bytes &frame);
    /* Sends the replies held for request_type and stops holding or
     * dropping them; with close, each of their connections closes right
     * behind them. Called with mu held. */
    void release_held(uint8_t request_type, bool close, const Bytes &behind = Bytes());
    void push_to(Conn &c, uint8_t type, const Bytes &payload);
    void relay_env(Conn &c, const Bytes &frame); /* a whole WIRE_FRAME_DELIVERY or WIRE_FRAME_HISTORY_ENVELOPE */
    std::vector<Conn *> select(const Target &t);
    std::vector<Conn *> user_conns(const std::string &name);
    bool take_forced(uint8_t type, uint8_t *status);

    /* protocol (ts_handlers.cpp) */
    void handle(Conn &c, const Frame &f);
    void handle_open(Conn &c, const Frame &f);
    void handle_authed(Conn &c, const Frame &f);
    void check_envelope(Conn &c, const Bytes &env);
    /* answer: the WIRE_FRAME_CONV_INFO answers the connection's own key frame (held or
     * dropped as a reply of that frame's type) */
    void send_conv_info(Conn &c, Conv &cv, bool answer = false);
    void ensure_conv_info(Conn &c, Conv &cv);
    void stream_download(Conn &c);
    User *user_by_id(const Bytes &id);
    User *user_of(Conn &c);
    /* The names of the users who share a conversation with u, u left out. */
    std::set<std::string> presence_peers(const User &u);
    /* The payload of WIRE_FRAME_PRESENCE about u: online or not, with a last-seen of
     * now only while u shares presence. */
    Bytes presence_frame(const User &u, bool online);
    /* That frame to every connection of u's presence peers. Called with mu
     * held. */
    void push_presence(const User &u, bool online);
    /* A new conversation links its members: each one online hears of every
     * other member online who shares, as a sign-in would have told them.
     * Called with mu held. */
    void push_presence_among(const Conv &cv);
    Conv *member_conv(Conn &c, const Bytes &conv_id);
    void violation(const std::string &text);
};

}  // namespace ts

namespace ts {

/* For the fuzz target: a server without sockets, seeded with two accounts
 * (alice with two devices, bob with one), a conversation between them with
 * one envelope, a blob and a pack, and four connections (alice's two
 * devices, bob's, and one not signed in). The input is a sequence of
 * chunks: a byte choosing the connection, a BE16 length, then that many
 * bytes of its stream. Every frame goes through the handlers; what they
 * answer is queued and dropped. */
void fuzz_streams(const uint8_t *data, size_t size);

}  // namespace ts
