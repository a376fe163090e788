/* A client under the test's full control, for the server's own tests and for
 * engine tests that need a second, misbehaving party: its own TLS connection
 * (blocking with time limits), any frame or any bytes, and helpers that build
 * accounts, prekeys, conversation keys and envelopes with the crypto module
 * (so a test can forge a sender, name an unlisted device, replay an edit or
 * send garbage). Loopback only. */
#pragma once

#include <openssl/ssl.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ts_codec.h"

namespace ts {

/* One device of an account, with every secret the rogue needs. */
struct DeviceIdentity {
    std::string name;
    Bytes auth;            /* the 32-byte authentication key (any bytes: the server only compares) */
    Bytes id_seed, id_pub; /* Ed25519 identity of the account */
    Bytes x_priv, x_pub;   /* the device's X25519 pair */
    Bytes ed_seed, ed_pub; /* the device's Ed25519 pair */
    Bytes sig;             /* identity signature over x_pub || ed_pub */
    Bytes device_id;       /* derived from the two device keys */
    Bytes escrow;          /* an 82-byte escrow record of the identity seed */
    Bytes user_id;         /* filled by a successful sign-in */

    /* A fresh account and its first device; false when the crypto module
     * fails or the name is not 1 to 32 bytes (the escrow record needs one). */
    [[nodiscard]] static bool make(const std::string &name, DeviceIdentity *out);
    /* Another device of the same account (same identity and auth key). */
    [[nodiscard]] bool another_device(DeviceIdentity *out) const;
};

class RogueClient {
public:
    RogueClient() = default;
    ~RogueClient(); /* closes */
    RogueClient(const RogueClient &) = delete;
    RogueClient &operator=(const RogueClient &) = delete;

    /* TCP and TLS to 127.0.0.1:port, TLS 1.3 unless max_version says else;
     * false when either fails within timeout_ms. */
    [[nodiscard]] bool connect(uint16_t port, int timeout_ms = 5000, int max_version = TLS1_3_VERSION);
    /* TLS close (or a reset); safe when closed. */
    void close(bool reset = false);
    bool connected() const { return ssl_ != nullptr; }

    /* Writes the bytes, one TLS write per chunk (0: one write); false on error. */
    bool send_raw(const Bytes &bytes, size_t chunk = 0);
    bool send_frame(uint8_t type, const Bytes &payload);
    /* 1 and the next frame; 0 when none came within timeout_ms; -1 when the
     * connection ended or the stream broke. */
    int read_frame(Frame *out, int timeout_ms = 5000);
    /* The next frame of this type (others are kept in skipped()); false on time-out or end. */
    bool wait_frame(uint8_t type, Frame *out, int timeout_ms = 5000);
    /* Reads and discards n whole frames (headers checked, payloads not
     * parsed); the number read before a time-out or the end. */
    int discard_frames(int n, int timeout_ms = 5000);
    /* Every frame of this type that arrives within ms. */
    std::vector<Frame> collect(uint8_t type, int ms);
    /* true when the peer ends the connection within timeout_ms. */
    bool wait_closed(int timeout_ms = 5000);
    std::vector<Frame> &skipped() { return skipped_; }

    /* ---- the opening ---- */
    /* Frame 1, then 129's key into server_key; false on any other answer. */
    bool hello();
    /* Frame 2 for the device: the status of 130, or -1. */
    int register_device(const DeviceIdentity &d, const Bytes &reset_code = Bytes());
    /* Frames 3 and 4: 0 when signed in (user id stored), the reason of 133, or -1. */
    int sign_in(DeviceIdentity *d);
    /* hello + sign_in on a fresh connection. */
    int connect_and_sign_in(uint16_t port, DeviceIdentity *d);

    Bytes server_key;

private:
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    Reassembler rx_;
    std::vector<Frame> skipped_;
    bool wait_io(bool write, int timeout_ms);
};

/* ---- payload builders ---- */

/* Frame 41 for the device: a signed prekey (id first_id) and count one-time
 * prekeys (ids first_id + 1 ...). */
Bytes prekey_upload(const DeviceIdentity &d, uint32_t first_id, int count);

/* A member of a key distribution: the user id and the devices' key pairs. */
struct KeyMember {
    Bytes user_id;
    std::vector<std::pair<Bytes, Bytes>> devices; /* (X25519, Ed25519) */
};
/* Frames 17/24/29: tag 17, tag 39 when option >= 0, then per member tag 19,
 * tag 18 (sealed to its first device) and a tag 51 box per device. */
Bytes member_keys(const Bytes &conv_id, const Bytes &conv_key, const std::vector<KeyMember> &members, int option = -1);
KeyMember key_member(const DeviceIdentity &d, const std::vector<const DeviceIdentity *> &devices);

/* A conversation-key envelope of an encoded content (salt: 16 bytes, or empty for a random one). */
Bytes conv_envelope(const Bytes &conv_id, const Bytes &sender_id, uint64_t message_id, const Bytes &conv_key,
                    const Bytes &content, const Bytes &salt = Bytes());
/* A pair envelope whose ratchet header names ratchet_key and message number n; the
 * ciphertext is random (the server never opens it). */
Bytes pair_envelope(const Bytes &conv_id, const Bytes &sender_id, uint64_t message_id, const Bytes &device_key,
                    const Bytes &ratchet_key, uint32_t n, bool preamble = false);
/* Frame 7's payload around an envelope. */
Bytes message_frame(const Bytes &envelope);

}  // namespace ts
