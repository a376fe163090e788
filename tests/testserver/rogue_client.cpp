/*
 * Plays a client of the test server over TLS on the loopback address, with direct control over the
 * bytes and frames it sends. Its socket is non-blocking, so each operation tries OpenSSL first and
 * polls only when told to wait, up to a deadline. Received bytes pass through rx_, which cuts them
 * into frames; the waiting methods set aside frames of other types in skipped_. A session runs
 * connect, hello, then sign_in, because the sign-in proof covers the server key that hello stores.
 * The free functions at the end build payloads for keys and messages without needing a connection.
 */
#include "rogue_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "account_keys.h"
#include "crypto_core.h"
#include "envelope.h"
#include "test_server.h"
#include "test_server_internal.h"

namespace ts {

static Bytes rnd(size_t n) {
    Bytes b(n);
    if (crypto_random_bytes(b.data(), n) != 0) b.assign(n, 0);
    return b;
}

// Makes fresh device keys and signs them with the account's identity key, so id_seed must be
// filled in beforehand. The buffers are sized first because the crypto calls write through bare
// pointers.
static bool fill_device(DeviceIdentity *d) {
    d->x_priv.resize(32);
    d->x_pub.resize(32);
    d->ed_seed.resize(32);
    d->ed_pub.resize(32);
    d->sig.resize(64);
    d->device_id.resize(16);
    return crypto_x25519_keypair(d->x_priv.data(), d->x_pub.data()) == 0 &&
           crypto_ed25519_keypair(d->ed_seed.data(), d->ed_pub.data()) == 0 &&
           device_keys_sign(d->id_seed.data(), d->x_pub.data(), d->ed_pub.data(), d->sig.data()) == 0 &&
           device_id_derive(d->x_pub.data(), d->ed_pub.data(), d->device_id.data()) == 0;
}

// out is written only once everything has succeeded. user_id stays empty here, since sign_in fills
// it from the server's answer.
bool DeviceIdentity::make(const std::string &name, DeviceIdentity *out) {
    DeviceIdentity d;
    d.name = name;
    d.auth = rnd(32);
    d.id_seed.resize(32);
    d.id_pub.resize(32);
    d.escrow.resize(ESCROW_RECORD_LEN);
    if (crypto_ed25519_keypair(d.id_seed.data(), d.id_pub.data()) != 0 || !fill_device(&d)) return false;
    /* An escrow under a random recovery key: a well-formed record without the password's slow derivation. */
    Bytes rk = rnd(32);
    // rk is not kept, so the record has the right form but this client could not open it again.
    if (escrow_seal_recovery_key(rk.data(), name.c_str(), d.id_seed.data(), d.escrow.data()) != 0) return false;
    *out = d;
    return true;
}

// The copy shares the name, auth key, identity key and escrow with this device and gets its own
// device keys, signed by the same identity. user_id is cleared until the new device signs in
// itself.
bool DeviceIdentity::another_device(DeviceIdentity *out) const {
    DeviceIdentity d = *this;
    d.user_id.clear();
    if (!fill_device(&d)) return false;
    *out = d;
    return true;
}

RogueClient::~RogueClient() { close(); }

// Can be called again at any time, as each handle is tested and then cleared. A normal close sends
// the TLS goodbye first; a reset leaves that out.
void RogueClient::close(bool reset) {
    if (ssl_) {
        if (!reset) SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    if (fd_ >= 0) {
        if (reset) {
            // Linger switched on with zero seconds makes the close below drop unsent data and send
            // a TCP reset in place of an orderly end.
            struct linger lg = {1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        ::close(fd_);
        fd_ = -1;
    }
    // Half a frame left from this connection must not be joined to the first bytes of the next.
    // skipped_ and server_key are left as they are.
    rx_ = Reassembler();
}

// True means that poll reported something, which can also be an error or a hangup, so callers
// learn the real outcome from their next socket or TLS call.
bool RogueClient::wait_io(bool write, int timeout_ms) {
    struct pollfd p = {fd_, (short)(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

bool RogueClient::connect(uint16_t port, int timeout_ms, int max_version) {
    close();
    // OpenSSL writes to the socket with plain writes, so a peer that has gone would otherwise kill
    // the whole test program with SIGPIPE. The setting holds for the process, not just this
    // client.
    signal(SIGPIPE, SIG_IGN);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, (struct sockaddr *)&a, sizeof(a)) != 0 && errno != EINPROGRESS) {
        close();
        return false;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // A failed connect also makes the socket writable, so SO_ERROR has to be read to tell the two
    // apart.
    if (!wait_io(true, timeout_ms) || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close();
        return false;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        close();
        return false;
    }
    // TLS1_3_VERSION as the maximum also becomes the minimum, so just 1.3 is offered;
    // TLS1_2_VERSION likewise pins the connection to 1.2.
    SSL_CTX_set_min_proto_version(ctx_, max_version == TLS1_3_VERSION ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With read-ahead, OpenSSL may hold bytes that poll no longer sees on the socket. The readers
    // below therefore call SSL_read until it asks to wait, and only then poll.
    SSL_CTX_set_read_ahead(ctx_, 1);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) {
        close();
        return false;
    }
    SSL_set_fd(ssl_, fd_);
    SSL_set_connect_state(ssl_);
    // The handshake gets a fresh timeout_ms after the TCP connect, so the whole call can take
    // about twice that long.
    uint64_t end = mono_ms() + (uint64_t)timeout_ms;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, where an old entry would make a
        // mere wait look like a failure.
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        if (r == 1) return true;
        int e = SSL_get_error(ssl_, r);
        uint64_t now = mono_ms();
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || now >= end ||
            !wait_io(e == SSL_ERROR_WANT_WRITE, (int)(end - now))) {
            close();
            return false;
        }
    }
}

// Sends the bytes as given, with no framing added. A nonzero chunk caps each SSL_write, so 10
// bytes with a chunk of 4 go out as 4, 4 and 2. One limit of 10 seconds covers the whole send, and
// after false some of the bytes may already have left.
bool RogueClient::send_raw(const Bytes &bytes, size_t chunk) {
    if (!ssl_) return false;
    size_t pos = 0;
    uint64_t end = mono_ms() + 10000;
    while (pos < bytes.size()) {
        size_t n = chunk ? std::min(chunk, bytes.size() - pos) : bytes.size() - pos;
        ERR_clear_error();
        // SSL_write takes an int length, so larger sends are cut to what it can hold.
        int w = SSL_write(ssl_, bytes.data() + pos, (int)std::min<size_t>(n, 1u << 30));
        if (w > 0) {
            pos += (size_t)w;
            continue;
        }
        int e = SSL_get_error(ssl_, w);
        uint64_t now = mono_ms();
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || now >= end) return false;
        wait_io(e == SSL_ERROR_WANT_WRITE, (int)(end - now));
    }
    return true;
}

bool RogueClient::send_frame(uint8_t type, const Bytes &payload) { return send_raw(frame_build(type, payload)); }

// Returns 1 with a frame, 0 when the time is up, and -1 when there is no connection, the stream
// has ended or a frame can't be parsed. After 0, a part of a frame stays in rx_ and the next call
// carries on from it.
int RogueClient::read_frame(Frame *out, int timeout_ms) {
    if (!ssl_) return -1;
    uint64_t end = mono_ms() + (uint64_t)timeout_ms;
    for (;;) {
        Bytes raw;
        // One SSL_read can bring in several frames, so those already buffered are handed out
        // before the socket is touched.
        int rc = rx_.next(&raw);
        if (rc < 0) return -1;
        if (rc == 1) {
            Frame f;
            if (frame_parse(raw.data(), raw.size(), &f) != 0) return -1;
            if (out) *out = std::move(f);
            return 1;
        }
        uint8_t buf[65536];
        ERR_clear_error();
        int r = SSL_read(ssl_, buf, (int)sizeof(buf));
        if (r > 0) {
            rx_.feed(buf, (size_t)r);
            continue;
        }
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
        uint64_t now = mono_ms();
        if (now >= end) return 0;
        wait_io(e == SSL_ERROR_WANT_WRITE, (int)(end - now));
    }
}

// Counts frames without parsing them or putting them in skipped_. A result below n means that time
// ran out or the stream failed first.
int RogueClient::discard_frames(int n, int timeout_ms) {
    if (!ssl_) return 0;
    uint64_t end = mono_ms() + (uint64_t)timeout_ms;
    int got = 0;
    uint8_t buf[65536];
    while (got < n) {
        int rc = rx_.next(nullptr);
        if (rc < 0) return got;
        if (rc == 1) {
            got++;
            continue;
        }
        ERR_clear_error();
        int r = SSL_read(ssl_, buf, (int)sizeof(buf));
        if (r > 0) {
            rx_.feed(buf, (size_t)r);
            continue;
        }
        int e = SSL_get_error(ssl_, r);
        uint64_t now = mono_ms();
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || now >= end) return got;
        wait_io(e == SSL_ERROR_WANT_WRITE, (int)(end - now));
    }
    return got;
}

// Looks only at newly read frames, so one already set aside in skipped_ is not found here. The
// deadline covers the whole wait, however many other frames arrive, and false does not tell a
// timeout from a closed connection.
bool RogueClient::wait_frame(uint8_t type, Frame *out, int timeout_ms) {
    uint64_t end = mono_ms() + (uint64_t)timeout_ms;
    for (;;) {
        uint64_t now = mono_ms();
        if (now >= end) return false;
        Frame f;
        int rc = read_frame(&f, (int)(end - now));
        if (rc != 1) return false;
        if (f.type == type) {
            if (out) *out = std::move(f);
            return true;
        }
        skipped_.push_back(std::move(f));
    }
}

// Keeps listening for the full time even after a match, which lets a test count the frames or show
// that none came. It returns early, with what it has, when the stream ends.
std::vector<Frame> RogueClient::collect(uint8_t type, int ms) {
    std::vector<Frame> out;
    uint64_t end = mono_ms() + (uint64_t)ms;
    for (;;) {
        uint64_t now = mono_ms();
        if (now >= end) return out;
        Frame f;
        if (read_frame(&f, (int)(end - now)) != 1) return out;
        if (f.type == type)
            out.push_back(std::move(f));
        else
            skipped_.push_back(std::move(f));
    }
}

// Frames still in transit are set aside until read_frame fails. That failure counts as closed,
// whether it comes from the end of the stream, a TLS error or a frame that can't be parsed.
bool RogueClient::wait_closed(int timeout_ms) {
    uint64_t end = mono_ms() + (uint64_t)timeout_ms;
    for (;;) {
        uint64_t now = mono_ms();
        if (now >= end) return false;
        Frame f;
        int rc = read_frame(&f, (int)(end - now));
        if (rc < 0) return true;
        if (rc == 0) return false;
        skipped_.push_back(std::move(f));
    }
}

bool RogueClient::hello() {
    Frame f;
    if (!send_frame(WIRE_FRAME_HELLO, Bytes()) || !wait_frame(WIRE_FRAME_SERVER_HELLO, &f)) return false;
    const uint8_t *k = f.fixed(WIRE_TAG_SERVER_KEY, 32);
    if (!k) return false;
    server_key = bytes_of(k, 32);
    return true;
}

// Returns the status the server sent, 0 to 255, or -1 when no usable answer came.
int RogueClient::register_device(const DeviceIdentity &d, const Bytes &reset_code) {
    Writer w;
    w.put(WIRE_TAG_USER_NAME, d.name)
        .put(WIRE_TAG_AUTH_KEY, d.auth)
        .put(WIRE_TAG_IDENTITY_KEY, d.id_pub)
        .put(WIRE_TAG_DEVICE_KEY, d.x_pub)
        .put(WIRE_TAG_SIGNING_KEY, d.ed_pub)
        .put(WIRE_TAG_SIGNATURE, d.sig)
        .put(WIRE_TAG_ESCROW, d.escrow);
    if (!reset_code.empty()) w.put(WIRE_TAG_RESET_CODE, reset_code);
    Frame f;
    uint8_t status = 0;
    if (!send_frame(WIRE_FRAME_REGISTER, w.bytes()) || !wait_frame(WIRE_FRAME_REGISTER_RESULT, &f) ||
        !f.u8(WIRE_TAG_REGISTER_STATUS, &status))
        return -1;
    return status;
}

// Returns 0 once signed in, the server's reason when it refuses, and -1 when the exchange breaks
// off. A refusal can come in place of the challenge or after the proof.
int RogueClient::sign_in(DeviceIdentity *d) {
    Frame f;
    if (!send_frame(WIRE_FRAME_SIGNIN, Writer().put(WIRE_TAG_USER_NAME, d->name).bytes())) return -1;
    // wait_frame looks for a single type and would set the refusal aside, so this loop accepts
    // either answer.
    for (;;) {
        if (read_frame(&f) != 1) return -1;
        if (f.type == WIRE_FRAME_CHALLENGE || f.type == WIRE_FRAME_SIGNIN_REFUSED) break;
        skipped_.push_back(f);
    }
    uint8_t reason = 0;
    if (f.type == WIRE_FRAME_SIGNIN_REFUSED) return f.u8(WIRE_TAG_REFUSED_REASON, &reason) ? reason : -1;
    const uint8_t *challenge = f.fixed(WIRE_TAG_CHALLENGE, 32);
    if (!challenge) return -1;
    // The signature covers the challenge, the server key and the name together, so a server_key
    // left over from a different server would not match.
    Bytes msg = signin_message(bytes_of(challenge, 32), server_key, d->name);
    uint8_t sig[64];
    if (crypto_ed25519_sign(d->ed_seed.data(), msg.data(), msg.size(), sig) != 0) return -1;
    if (!send_frame(WIRE_FRAME_SIGNIN_PROOF,
                    Writer().put(WIRE_TAG_AUTH_KEY, d->auth).put(WIRE_TAG_CHALLENGE_SIGNATURE, sig, 64).bytes()))
        return -1;
    for (;;) {
        if (read_frame(&f) != 1) return -1;
        if (f.type == WIRE_FRAME_SIGNED_IN || f.type == WIRE_FRAME_SIGNIN_REFUSED) break;
        skipped_.push_back(f);
    }
    if (f.type == WIRE_FRAME_SIGNIN_REFUSED) return f.u8(WIRE_TAG_REFUSED_REASON, &reason) ? reason : -1;
    const uint8_t *uid = f.fixed(WIRE_TAG_USER_ID, 16);
    if (!uid) return -1;
    d->user_id = bytes_of(uid, 16);
    return 0;
}

int RogueClient::connect_and_sign_in(uint16_t port, DeviceIdentity *d) {
    if (!connect(port) || !hello()) return -1;
    return sign_in(d);
}

// The signed prekey takes first_id and the one-time keys the ids after it: first_id 100 with a
// count of 3 uses 100, then 101 to 103. The next upload can start at first_id + count + 1 without
// reusing an id.
Bytes prekey_upload(const DeviceIdentity &d, uint32_t first_id, int count) {
    Writer w;
    uint8_t priv[32], pub[32], sig[64];
    crypto_x25519_keypair(priv, pub);
    prekey_sign(d.ed_seed.data(), pub, sig);
    w.put(WIRE_TAG_SIGNED_PREKEY, pub, 32)
        .put(WIRE_TAG_SIGNED_PREKEY_SIGNATURE, sig, 64)
        .u32(WIRE_TAG_SIGNED_PREKEY_ID, first_id);
    for (int i = 0; i < count; i++) {
        // The private half is overwritten on each turn and wiped at the end, so just the public
        // keys outlive the call.
        crypto_x25519_keypair(priv, pub);
        w.put(WIRE_TAG_ONE_TIME_PREKEY, pub, 32).u32(WIRE_TAG_ONE_TIME_PREKEY_ID, first_id + 1 + (uint32_t)i);
    }
    crypto_wipe(priv, sizeof(priv));
    return w.bytes();
}

// The devices must belong to d's account, and d must have signed in for user_id to be set. Each
// pair holds the exchange key first and the signing key second, the order member_keys reads them
// in.
KeyMember key_member(const DeviceIdentity &d, const std::vector<const DeviceIdentity *> &devices) {
    KeyMember m;
    m.user_id = d.user_id;
    for (const DeviceIdentity *x : devices)
        m.devices.push_back({x->x_pub, x->ed_pub});
    return m;
}

// Writes each member's id, then conv_key sealed to the first device, then one box for each device.
// A negative option leaves the visibility tag out, and a member without devices gets the id alone.
Bytes member_keys(const Bytes &conv_id, const Bytes &conv_key, const std::vector<KeyMember> &members, int option) {
    Writer w;
    w.put(WIRE_TAG_CONV, conv_id);
    if (option >= 0) w.u8(WIRE_TAG_VISIBILITY, (uint8_t)option);
    for (const KeyMember &m : members) {
        uint8_t box[80];
        size_t n = 0;
        w.put(WIRE_TAG_MEMBER, m.user_id);
        if (!m.devices.empty() &&
            crypto_seal(m.devices[0].first.data(), conv_key.data(), 32, box, sizeof(box), &n) == 0)
            w.put(WIRE_TAG_SEALED_KEY, box, n);
        for (const auto &dev : m.devices) {
            // The item is 16 bytes of user id, 16 of device id and 80 for the sealed key, 112 in
            // all. A device whose id or seal fails is left out and the others go on.
            uint8_t item[112];
            memcpy(item, m.user_id.data(), 16);
            if (device_id_derive(dev.first.data(), dev.second.data(), item + 16) != 0) continue;
            if (crypto_seal(dev.first.data(), conv_key.data(), 32, item + 32, 80, &n) != 0) continue;
            w.put(WIRE_TAG_DEVICE_BOX, item, sizeof(item));
        }
    }
    return w.bytes();
}

// A salt of exactly 16 bytes is used as given, so a test can repeat one; other lengths are
// replaced by a random salt. An empty result means that sealing failed.
Bytes conv_envelope(const Bytes &conv_id, const Bytes &sender_id, uint64_t message_id, const Bytes &conv_key,
                    const Bytes &content, const Bytes &salt) {
    envelope_header h;
    // The leading :: reaches the type, which the parameter of the same name hides.
    h.conversation_id = ::conv_id::from(conv_id.data());
    h.sender_id = user_id::from(sender_id.data());
    h.counter = message_id;
    h.send_time = wall_ms();
    Bytes s = salt.size() == 16 ? salt : rnd(16);
    memcpy(h.salt, s.data(), 16);
    Bytes out(content.size() + ENVELOPE_OVERHEAD);
    size_t n = 0;
    if (envelope_seal(conv_key.data(), &h, content.data(), content.size(), out.data(), out.size(), &n) != 0)
        return Bytes();
    out.resize(n);
    return out;
}

// Lays out the message by hand: a 64-byte header, the preamble flag, the device key, 41 random
// bytes if flagged, the ratchet key, two numbers and a 48-byte body. With 32-byte keys that makes
// 185 bytes, or 226 with the preamble.
Bytes pair_envelope(const Bytes &conv_id, const Bytes &sender_id, uint64_t message_id, const Bytes &device_key,
                    const Bytes &ratchet_key, uint32_t n, bool preamble) {
    envelope_header h;
    h.conversation_id = ::conv_id::from(conv_id.data());
    h.sender_id = user_id::from(sender_id.data());
    h.counter = message_id;
    h.send_time = wall_ms();
    memset(h.salt, 0, 16);
    Bytes out(64);
    envelope_header_encode(&h, out.data());
    out.push_back(preamble ? 1 : 0);
    out.insert(out.end(), device_key.begin(), device_key.end());
    if (preamble) {
        Bytes pre = rnd(41);
        out.insert(out.end(), pre.begin(), pre.end());
    }
    out.insert(out.end(), ratchet_key.begin(), ratchet_key.end());
    uint8_t nums[8];
    // Both numbers are big-endian; the first is fixed at 0 and the second is the caller's n.
    put_be32(nums, 0);
    put_be32(nums + 4, n);
    out.insert(out.end(), nums, nums + 8);
    Bytes body = rnd(48); /* ciphertext and tag the server never opens */
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes message_frame(const Bytes &envelope) { return Writer().put(WIRE_TAG_ENVELOPE, envelope).bytes(); }

}  // namespace ts
