/* The test server's side of every exchange: the opening (hello, registration,
 * sign-in, account key, recovery, e-mail), keys and envelopes, blobs and
 * packs, and the default replies of the remaining requests. */
#include <string.h>

#include <algorithm>

#include "account_keys.h"
#include "crypto_core.h"
#include "envelope.h"
#include "session_records.h"
#include "test_server_internal.h"
#include "wire_codec.h"

namespace ts {

namespace {

// Counts devices that are not revoked: the check in WIRE_FRAME_REGISTER leaves revoked ones out,
// so removing a device makes room for another.
constexpr size_t MAX_DEVICES = 5;
// Most blob bytes that stream_download puts in one WIRE_FRAME_BLOB_CHUNK. A blob of 200000 bytes
// goes out as three chunks of 65552 and one of 3344.
constexpr size_t CHUNK = 65552;
constexpr size_t PACK_CHUNK = 65536;
// With five failures in the window the next attempt is refused. A refused attempt is not counted
// itself, so the lock ends as the old failures age out.
constexpr int MAX_FAILURES = 5;
constexpr uint64_t FAILURE_WINDOW_MS = 60000;

/* Refusals the client has no name of its own for (it words them in general
 * terms), and the sign-in proof's reason while none is decided. */
constexpr uint8_t REGISTER_MALFORMED = 2;    /* a field missing or not verifying */
constexpr uint8_t RECOVERY_NOT_VERIFIED = 5; /* no challenge, or the statement does not verify */
constexpr uint8_t SIGNIN_REASON_UNDECIDED = 255;

/* A device's identity as the account's other devices receive it when it
 * asks them for something: id, keys and the signature over them. */
Bytes device_card(const Device &d) {
    // The id lets the receiver address its answer: WIRE_FRAME_KEY_BUNDLE_CHUNK and
    // WIRE_FRAME_SEND_RECOVERY_KEY both pick the target device by it.
    return Writer()
        .put(WIRE_TAG_DEVICE_ID, d.id)
        .put(WIRE_TAG_DEVICE_KEY, d.key)
        .put(WIRE_TAG_SIGNING_KEY, d.sign)
        .put(WIRE_TAG_SIGNATURE, d.sig)
        .bytes();
}

Bytes random_bytes(size_t n) {
    Bytes b(n);
    if (crypto_random_bytes(b.data(), n) != 0) b.assign(n, 0);
    return b;
}

// Runs SHA-512 over the salt followed by the key and keeps the first TS_AUTH_HASH_SIZE bytes. The
// account stores this hash and not the key, and the joined copy on the stack is wiped for the same
// reason.
void auth_hash(const uint8_t salt[TS_AUTH_SALT_SIZE], const uint8_t *key, uint8_t out[TS_AUTH_HASH_SIZE]) {
    uint8_t in[size_t{TS_AUTH_SALT_SIZE} + KEY32_LEN], h[CRYPTO_HASH_LEN];
    memcpy(in, salt, TS_AUTH_SALT_SIZE);
    memcpy(in + TS_AUTH_SALT_SIZE, key, KEY32_LEN);
    crypto_sha512(in, sizeof(in), h);
    memcpy(out, h, TS_AUTH_HASH_SIZE);
    crypto_wipe(in, sizeof(in));
}

// Draws a new salt at each call and stores the hash made with it. The two must change together: a
// new salt alone would make auth_ok refuse the right key.
void set_auth(User &u, const uint8_t *key) {
    crypto_random_bytes(u.auth_salt, sizeof u.auth_salt);
    auth_hash(u.auth_salt, key, u.auth_hash);
}

// False when the item is missing or not exactly 32 bytes long, so a request without a key is
// treated like one with a wrong key. No failure is recorded here; callers that limit attempts call
// count_failure themselves.
bool auth_ok(const User &u, const Frame &f, uint8_t tag) {
    const uint8_t *key = f.fixed(tag, 32);
    if (!key) return false;
    uint8_t h[TS_AUTH_HASH_SIZE];
    auth_hash(u.auth_salt, key, h);
    return crypto_equal(h, u.auth_hash, sizeof h) == 1;
}

/* Failed sign-ins, key fetches and reset codes of an account within the
 * last minute: past the limit every such attempt is refused unchecked. */
bool too_many_failures(User &u) {
    // Outdated entries are dropped first, then the rest is compared with the limit. A failure at
    // 10000 ms still counts at 70000 and is gone at 70001.
    uint64_t now = mono_ms();
    u.failures.erase(
        std::remove_if(u.failures.begin(), u.failures.end(), [&](uint64_t t) { return t + FAILURE_WINDOW_MS < now; }),
        u.failures.end());
    return u.failures.size() >= (size_t)MAX_FAILURES;
}

void count_failure(User &u) { u.failures.push_back(mono_ms()); }

// Gathers the bits of the whole range, so the loop takes the same path whatever the bytes are; an
// empty range counts as zero.
bool is_zero(const uint8_t *p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= p[i];
    return acc == 0;
}

}  // namespace

// Accounts are keyed by name, while conversations and instances refer to them by id, so this walks
// the accounts. Null means that no account has the id, for instance after a deletion, and callers
// have to skip such an id.
User *Server::Impl::user_by_id(const Bytes &id) {
    for (auto &kv : users)
        if (kv.second.id == id) return &kv.second;
    return nullptr;
}

// Looks the name up afresh at each call instead of keeping a pointer in the connection, so a
// connection whose account was deleted gets null and not a stale User.
User *Server::Impl::user_of(Conn &c) {
    if (c.user.empty()) return nullptr;
    auto it = users.find(c.user);
    return it == users.end() ? nullptr : &it->second;
}

// Existence and membership in one check: an unknown conversation and one the user is not in both
// give null, so requests about either are treated alike. A server admin gets no exception here.
Conv *Server::Impl::member_conv(Conn &c, const Bytes &conv_id) {
    User *u = user_of(c);
    auto it = convs.find(conv_id);
    if (!u || it == convs.end()) return nullptr;
    for (const Member &m : it->second.members)
        if (m.uid == u->id) return &it->second;
    return nullptr;
}

// Names of the users who share at least one conversation with u. The set keeps someone met in
// three conversations from being told three times. As a member of its own conversations u is found
// too, and is taken out at the end.
std::set<std::string> Server::Impl::presence_peers(const User &u) {
    std::set<std::string> peers;
    for (auto &kv : convs) {
        bool member = false;
        for (const Member &mem : kv.second.members)
            member = member || mem.uid == u.id;
        if (!member) continue;
        for (const Member &mem : kv.second.members)
            if (User *mu = user_by_id(mem.uid)) peers.insert(mu->name);
    }
    peers.erase(u.name);
    return peers;
}

Bytes Server::Impl::presence_frame(const User &u, bool online) {
    /* A user who does not share is shown offline with no time: a
     * last-seen of now would tell the peers just what was hidden. */
    Writer w;
    w.put(WIRE_TAG_USER_ID, u.id).u8(WIRE_TAG_ONLINE, online ? 1 : 0);
    if (u.share_presence) w.u64(WIRE_TAG_LAST_SEEN, wall_ms() / 1000);
    return w.bytes();
}

// One frame is built and goes to every connection of every peer. Peers come from the
// conversations' member lists, so this has to run before a user is taken out of them.
void Server::Impl::push_presence(const User &u, bool online) {
    const Bytes p = presence_frame(u, online);
    for (const std::string &n : presence_peers(u))
        for (Conn *o : user_conns(n))
            push_to(*o, WIRE_FRAME_PRESENCE, p);
}

// Needed when a conversation has just been made: its members may have nothing else in common, and
// their earlier presence frames went to the peers they had then. Goes over the members in ordered
// pairs: with A and B online and sharing and C offline, A hears of B, B hears of A, and nothing is
// sent about C.
void Server::Impl::push_presence_among(const Conv &cv) {
    for (const Member &to : cv.members) {
        User *listener = user_by_id(to.uid);
        if (!listener) continue;
        const std::vector<Conn *> ears = user_conns(listener->name);
        if (ears.empty()) continue;
        for (const Member &of : cv.members) {
            User *peer = user_by_id(of.uid);
            if (!peer || peer == listener || !peer->share_presence || user_conns(peer->name).empty()) continue;
            const Bytes p = presence_frame(*peer, true);
            for (Conn *o : ears)
                push_to(*o, WIRE_FRAME_PRESENCE, p);
        }
    }
}

// Sends a parsed frame down one of three ways: a fixed answer from overrides, silence for an
// ignored type, or the handler that fits the connection's sign-in state. cur_req holds the
// request's type while its answers go out and is set back to -1 afterwards.
void Server::Impl::handle(Conn &c, const Frame &f) {
    // Set for each frame without asking whether it changes anything, because the handlers change
    // state in many places and do not report it one by one.
    dirty = true;
    auto ov = overrides.find(f.type);
    // An override takes the place of the handler, so the request changes no account or
    // conversation. WIRE_FRAME_HELLO is kept out because its answer carries the server's key.
    if (ov != overrides.end() && f.type != WIRE_FRAME_HELLO) {
        cur_req = f.type;
        reply(c, ov->second.first, ov->second.second);
        cur_req = -1;
        return;
    }
    // Ignoring starts after sign-in; the same type on a connection without a user still reaches
    // handle_open.
    if (!c.user.empty() && ignored.count(f.type)) return;
    cur_req = f.type;
    if (c.user.empty())
        handle_open(c, f);
    else
        handle_authed(c, f);
    cur_req = -1;
}

/* ---- before sign-in ---- */

void Server::Impl::handle_open(Conn &c, const Frame &f) {
    // Where take_forced returns true, the status it fills in here replaces the computed one. The
    // place of that call decides what a forced refusal leaves behind: in WIRE_FRAME_REGISTER the
    // account is already stored by then, in WIRE_FRAME_SIGNIN_PROOF the user is not signed in yet.
    uint8_t forced_status = 0;
    // Marks a forced proof as forced whatever the value was, so that even a forced
    // SIGNIN_REASON_UNDECIDED does not sign the user in.
    bool forced_now = false;
    switch (f.type) {
        case WIRE_FRAME_HELLO:
            reply(c, WIRE_FRAME_SERVER_HELLO, Writer().put(WIRE_TAG_SERVER_KEY, pub, 32).bytes());
            return;
        case WIRE_FRAME_REGISTER: { /* registration: new account, added device, or reset by code */
            // Stays the answer when a field is missing, has another width or does not verify; no
            // account is looked up then.
            uint8_t status = REGISTER_MALFORMED;
            std::string name = f.text(WIRE_TAG_USER_NAME);
            const uint8_t *auth = f.fixed(WIRE_TAG_AUTH_KEY, 32), *idk = f.fixed(WIRE_TAG_IDENTITY_KEY, 32),
                          *dk = f.fixed(WIRE_TAG_DEVICE_KEY, 32), *sk = f.fixed(WIRE_TAG_SIGNING_KEY, 32),
                          *sig = f.fixed(WIRE_TAG_SIGNATURE, 64), *esc = f.fixed(WIRE_TAG_ESCROW, ESCROW_RECORD_LEN),
                          *code = f.fixed(WIRE_TAG_RESET_CODE, 10);
            // The limit of 32 is in bytes, so a name with multi-byte characters reaches it sooner.
            // The pointers are tested before the two checks that read through them, and the order
            // of the && terms must keep it so.
            bool fields = !name.empty() && name.size() <= 32 && auth && idk && dk && sk && sig && esc &&
                          device_keys_verify(idk, dk, sk, sig) == 0 &&
                          escrow_parse_header(esc, ESCROW_RECORD_LEN, nullptr) == 0;
            if (fields) {
                // Filled in before it is known whether it becomes the first device of a new
                // account, the one device left after a reset, or an addition.
                Device d;
                d.key = bytes_of(dk, 32);
                d.sign = bytes_of(sk, 32);
                d.sig = bytes_of(sig, 64);
                d.added = wall_ms() / 1000;
                d.id.resize(16);
                (void)device_id_derive(dk, sk, d.id.data()); /* fails only when OpenSSL cannot hash: id stays zero */
                auto it = users.find(name);
                if (it == users.end()) {
                    User u;
                    u.name = name;
                    u.id = random_bytes(16);
                    u.identity = bytes_of(idk, 32);
                    u.escrow_password = bytes_of(esc, ESCROW_RECORD_LEN);
                    /* The first account is the server's admin: it is the one
                     * who approves the others, so it never waits itself. */
                    u.approved = !opt.require_approval || users.empty();
                    // This line and the one above read users.empty() before the account is
                    // inserted; after the insertion no account would be the first.
                    u.role = users.empty() ? ROLE_ADMIN : ROLE_MEMBER;
                    set_auth(u, auth);
                    u.devices.push_back(d);
                    users[name] = u;
                    status = 0;
                } else {
                    User &u = it->second;
                    bool same_key = false;
                    for (const Device &o : u.devices)
                        same_key = same_key || o.key == d.key;
                    // The reset code stands in for the old identity and auth key, so neither is
                    // asked for. An account with no reset under way has an empty reset_code, which
                    // must be ruled out before ten bytes of it are compared.
                    if (code && !u.reset_code.empty() && crypto_equal(code, u.reset_code.data(), 10) == 1) {
                        u.identity = bytes_of(idk, 32);
                        // Connections hold an index into this list. With one device left, a
                        // session with index 2 would point past the end, so end_sessions has to
                        // follow before such a connection is served again.
                        u.devices.assign(1, d);
                        u.escrow_password = bytes_of(esc, ESCROW_RECORD_LEN);
                        // Stored for the identity just replaced; left in place,
                        // WIRE_FRAME_RECOVERY_START would offer it beside the new identity key.
                        u.escrow_recovery.clear();
                        // A reset code works once.
                        u.reset_code.clear();
                        u.reset = true;
                        end_sessions(u.name, nullptr); /* the account's devices are gone */
                        set_auth(u, auth);
                        status = 0;
                    } else if (u.identity != bytes_of(idk, 32) || !auth_ok(u, f, WIRE_TAG_AUTH_KEY)) {
                        // Both the identity key and the auth key have to match. Someone else
                        // picking a taken name and the owner with a wrong password get the same
                        // answer.
                        status = WIRE_REGISTER_NAME_TAKEN;
                    } else if (same_key) {
                        // Repeats an earlier registration, for example after its answer was lost:
                        // success is reported again, and the key gets no second entry.
                        status = WIRE_REGISTER_DEVICE_ADDED;
                    } else {
                        // Five live devices and two revoked ones leave no room for a new one; once
                        // another is revoked, four are live and it is accepted.
                        size_t live = 0;
                        for (const Device &o : u.devices)
                            live += o.revoked ? 0 : 1;
                        if (live >= MAX_DEVICES) {
                            status = WIRE_REGISTER_TOO_MANY_DEVICES;
                        } else {
                            u.devices.push_back(d);
                            status = WIRE_REGISTER_DEVICE_ADDED;
                        }
                    }
                }
            }
            // A forced status changes the answer alone: an account or device stored above stays
            // stored.
            if (take_forced(WIRE_FRAME_REGISTER, &forced_status)) status = forced_status;
            reply(c, WIRE_FRAME_REGISTER_RESULT, Writer().u8(WIRE_TAG_REGISTER_STATUS, status).bytes());
            return;
        }
        case WIRE_FRAME_SIGNIN: { /* sign-in: a challenge bound to this connection */
            std::string name = f.text(WIRE_TAG_USER_NAME);
            // A second request overwrites the first one's challenge, so the latest is the one that
            // can be answered. The name is kept beside it because the proof is checked against
            // this account and not against a name in the proof's own frame.
            c.challenge = random_bytes(32);
            c.challenge_user = name;
            if (take_forced(WIRE_FRAME_SIGNIN, &forced_status)) {
                // With the challenge cleared, a proof sent in spite of the refusal is answered
                // with WIRE_SIGNIN_NO_CHALLENGE.
                c.challenge.clear();
                reply(c, WIRE_FRAME_SIGNIN_REFUSED, Writer().u8(WIRE_TAG_REFUSED_REASON, forced_status).bytes());
                return;
            }
            if (users.find(name) == users.end()) {
                c.challenge.clear();
                reply(c, WIRE_FRAME_SIGNIN_REFUSED,
                      Writer().u8(WIRE_TAG_REFUSED_REASON, WIRE_SIGNIN_NO_ACCOUNT).bytes());
                return;
            }
            reply(c, WIRE_FRAME_CHALLENGE, Writer().put(WIRE_TAG_CHALLENGE, c.challenge).bytes());
            return;
        }
        case WIRE_FRAME_SIGNIN_PROOF: {
            Bytes challenge = std::move(c.challenge); /* single use, whatever the outcome */
            c.challenge.clear();
            // The account is looked up again, since it can have been deleted after the challenge
            // went out.
            auto it = users.find(c.challenge_user);
            uint8_t reason = SIGNIN_REASON_UNDECIDED;
            // A size other than 32 covers both a challenge that was used up and one that was never
            // asked for.
            if (challenge.size() != 32 || it == users.end()) {
                reason = WIRE_SIGNIN_NO_CHALLENGE;
            } else {
                User &u = it->second;
                const uint8_t *sig = f.fixed(WIRE_TAG_CHALLENGE_SIGNATURE, 64);
                // Index into u.devices, -1 while no device's signature fits.
                int dev = -1;
                // Asked before the key is checked: during the lock the right password is refused
                // as well, so an attempt tells nothing about the password.
                if (too_many_failures(u)) {
                    reason = WIRE_SIGNIN_TOO_MANY_ATTEMPTS;
                } else if (!auth_ok(u, f, WIRE_TAG_AUTH_KEY) || !sig) {
                    reason = WIRE_SIGNIN_WRONG_PASSWORD;
                } else {
                    // The signed message is made from the challenge, the server's public key and
                    // the account name, so a signature made for another connection, server or
                    // account does not fit here.
                    Bytes msg = signin_message(challenge, bytes_of(pub, 32), u.name);
                    // Revoked devices are tried too: one that signs correctly is told that it was
                    // removed and not that the password is wrong. In the tests after the loop,
                    // removal goes before a missing approval in the same way.
                    for (size_t i = 0; i < u.devices.size() && dev < 0; i++)
                        if (crypto_ed25519_verify(u.devices[i].sign.data(), msg.data(), msg.size(), sig) == 0)
                            dev = (int)i;
                    if (dev < 0)
                        reason = WIRE_SIGNIN_WRONG_PASSWORD;
                    else if (u.devices[(size_t)dev].revoked)
                        reason = WIRE_SIGNIN_DEVICE_REMOVED;
                    else if (!u.approved)
                        reason = WIRE_SIGNIN_AWAITING_APPROVAL;
                }
                // A removed device or an account awaiting approval has proved its key, so those
                // reasons are no guesses and do not count towards the lock.
                if (reason == WIRE_SIGNIN_WRONG_PASSWORD) count_failure(u);
                if (take_forced(WIRE_FRAME_SIGNIN_PROOF, &forced_status)) {
                    reason = forced_status;
                    forced_now = true;
                }
                if (dev >= 0 && reason == SIGNIN_REASON_UNDECIDED && !forced_now) {
                    u.failures.clear();
                    // From here on handle passes this connection's frames to handle_authed. user
                    // and dev are set together, since the handlers use dev as an index into this
                    // user's devices.
                    c.user = u.name;
                    c.dev = dev;
                    u.devices[(size_t)dev].last_seen = wall_ms() / 1000;
                    // The new session has been told of no conversation yet. With the set empty,
                    // ensure_conv_info sends a conversation's info ahead of its first envelope.
                    c.sent151.clear();
                    signin_times[u.name].push_back(wall_ms());
                    reply(c, WIRE_FRAME_SIGNED_IN,
                          Writer().put(WIRE_TAG_USER_ID, u.id).u8(WIRE_TAG_ROLE, u.role).bytes());
                    return;
                }
            }
            // A forced value of 255 arrives here looking undecided; the marker must not go out as
            // a reason.
            if (reason == SIGNIN_REASON_UNDECIDED) reason = WIRE_SIGNIN_NO_CHALLENGE;
            reply(c, WIRE_FRAME_SIGNIN_REFUSED, Writer().u8(WIRE_TAG_REFUSED_REASON, reason).bytes());
            return;
        }
        case WIRE_FRAME_FETCH_ACCOUNT_KEY: { /* account-key fetch for a new device */
            auto it = users.find(f.text(WIRE_TAG_USER_NAME));
            uint8_t status;
            Writer w;
            if (it == users.end()) {
                status = WIRE_ACCOUNT_KEY_NO_ACCOUNT;
            } else if (too_many_failures(it->second)) {
                status = WIRE_ACCOUNT_KEY_TOO_MANY_ATTEMPTS;
            } else if (!auth_ok(it->second, f, WIRE_TAG_AUTH_KEY)) {
                // The failure list is shared with sign-in and the e-mailed codes, so guesses
                // spread over the three requests add up.
                count_failure(it->second);
                status = WIRE_ACCOUNT_KEY_WRONG_PASSWORD;
            } else {
                status = 0;
            }
            if (take_forced(WIRE_FRAME_FETCH_ACCOUNT_KEY, &forced_status)) status = forced_status;
            w.u8(WIRE_TAG_ACCOUNT_KEY_STATUS, status);
            // The iterator is tested again because a forced 0 can meet a name without an account,
            // where it must not be followed.
            if (status == 0 && it != users.end())
                w.put(WIRE_TAG_IDENTITY_KEY, it->second.identity).put(WIRE_TAG_ESCROW, it->second.escrow_password);
            reply(c, WIRE_FRAME_ACCOUNT_KEY, w.bytes());
            return;
        }
        case WIRE_FRAME_RECOVERY_START: { /* recovery reset, first half */
            auto it = users.find(f.text(WIRE_TAG_USER_NAME));
            // The account test has to stand first, as it->second may be read just when the account
            // exists.
            uint8_t status = it == users.end()                    ? WIRE_RECOVERY_NO_ACCOUNT
                             : it->second.escrow_recovery.empty() ? WIRE_RECOVERY_NO_KEY
                                                                  : 0;
            if (take_forced(WIRE_FRAME_RECOVERY_START, &forced_status)) status = forced_status;
            Writer w;
            w.u8(WIRE_TAG_RECOVERY_STATUS, status);
            if (status == 0 && it != users.end()) {
                // Challenge and name are kept in the connection for WIRE_FRAME_RECOVERY_FINISH,
                // which takes the account from here and not from its own frame.
                c.rec_challenge = random_bytes(32);
                c.rec_user = it->first;
                w.put(WIRE_TAG_IDENTITY_KEY, it->second.identity)
                    .put(WIRE_TAG_ESCROW, it->second.escrow_recovery)
                    .put(WIRE_TAG_CHALLENGE, c.rec_challenge);
            }
            reply(c, WIRE_FRAME_RECOVERY_CHALLENGE, w.bytes());
            return;
        }
        case WIRE_FRAME_RECOVERY_FINISH: {
            // Moved out ahead of the checks, so a failed attempt uses up the challenge too and the
            // client has to begin again with WIRE_FRAME_RECOVERY_START.
            Bytes challenge = std::move(c.rec_challenge);
            c.rec_challenge.clear();
            auto it = users.find(c.rec_user);
            uint8_t status = RECOVERY_NOT_VERIFIED;
            const uint8_t *auth = f.fixed(WIRE_TAG_NEW_AUTH_KEY, 32),
                          *esc = f.fixed(WIRE_TAG_ESCROW, ESCROW_RECORD_LEN), *sig = f.fixed(WIRE_TAG_SIGNATURE, 64);
            // The statement is verified under the account's identity key and covers the challenge,
            // the server's key, the name, the new auth key and the new escrow, so none of them can
            // be exchanged after signing. The terms before it make sure that its pointers may be
            // read.
            if (challenge.size() == 32 && it != users.end() && auth && esc && sig &&
                escrow_parse_header(esc, ESCROW_RECORD_LEN, nullptr) == 0 &&
                recover_statement_verify(it->second.identity.data(), challenge.data(), pub, it->first.c_str(), auth,
                                         esc, sig) == 0) {
                set_auth(it->second, auth);
                it->second.escrow_password = bytes_of(esc, ESCROW_RECORD_LEN);
                // The recorded failures were made against the old password; left in place, they
                // could lock the user out right after the recovery.
                it->second.failures.clear();
                status = 0;
            }
            // Comes after the change: with a refusal forced here the new password is in force all
            // the same, which is what a lost or wrong answer looks like to the client.
            if (take_forced(WIRE_FRAME_RECOVERY_FINISH, &forced_status)) status = forced_status;
            reply(c, WIRE_FRAME_RECOVERY_RESULT, Writer().u8(WIRE_TAG_RECOVERY_STATUS, status).bytes());
            return;
        }
        case WIRE_FRAME_EMAIL_LOOKUP: { /* which account has this e-mail address */
            // An account without an address stores an empty one, hence the test for an empty
            // request in the loop: it would otherwise match the first such account.
            std::string mail = f.text(WIRE_TAG_EMAIL);
            for (auto &kv : users)
                if (!mail.empty() && kv.second.email == mail && !take_forced(WIRE_FRAME_EMAIL_LOOKUP, &forced_status)) {
                    reply(c, WIRE_FRAME_EMAIL_ACCOUNT, Writer().put(WIRE_TAG_USER_NAME, kv.first).bytes());
                    return;
                }
            uint8_t status = WIRE_EMAIL_NOT_USABLE;
            if (take_forced(WIRE_FRAME_EMAIL_LOOKUP, &forced_status)) status = forced_status;
            reply(c, WIRE_FRAME_EMAIL_RESULT, Writer().u8(WIRE_TAG_EMAIL_RESULT, status).bytes());
            return;
        }
        case WIRE_FRAME_EMAIL_ASK_CODE: { /* e-mail a six-digit code for a reset */
            auto it = users.find(f.text(WIRE_TAG_USER_NAME));
            // Stays the answer for an unknown account, for one without an address, and on a server
            // that sends no e-mail.
            uint8_t status = WIRE_EMAIL_NOT_SENT;
            if (opt.sends_email && it != users.end() && !it->second.email.empty()) {
                Bytes r = random_bytes(4);
                char code[8];
                // The zero padding keeps the length at six: a drawn value of 3000042 leaves 42 and
                // gives "000042". With the terminator that is seven of the eight bytes.
                snprintf(code, sizeof(code), "%06u", (unsigned)(be32(r.data()) % 1000000u));
                it->second.email_code = code;
                status = 0;
            }
            if (take_forced(WIRE_FRAME_EMAIL_ASK_CODE, &forced_status)) status = forced_status;
            reply(c, WIRE_FRAME_EMAIL_RESULT, Writer().u8(WIRE_TAG_EMAIL_RESULT, status).bytes());
            return;
        }
        case WIRE_FRAME_EMAIL_CONFIRM_CODE: { /* confirm the code: a 10-byte reset code for the registration */
            auto it = users.find(f.text(WIRE_TAG_USER_NAME));
            // Both this text and the stored code must have six characters before they are
            // compared: an account with no code under way holds an empty string, which must not
            // match.
            std::string code = f.text(WIRE_TAG_EMAIL_CODE);
            uint8_t status = WIRE_EMAIL_WRONG_CODE;
            Writer w;
            if (it != users.end() && too_many_failures(it->second)) {
                it->second.email_code.clear(); /* a code being guessed must not stay usable */
                status = WIRE_EMAIL_TOO_MANY_ATTEMPTS;
            } else if (it != users.end() && code.size() == 6 && it->second.email_code.size() == 6 &&
                       crypto_equal(code.data(), it->second.email_code.data(), 6) == 1) {
                // The six-digit code is spent and exchanged for ten random bytes, which
                // WIRE_FRAME_REGISTER then takes as WIRE_TAG_RESET_CODE.
                it->second.email_code.clear();
                it->second.reset_code = random_bytes(10);
                status = 0;
            } else if (it != users.end()) {
                count_failure(it->second);
            }
            if (take_forced(WIRE_FRAME_EMAIL_CONFIRM_CODE, &forced_status)) status = forced_status;
            w.u8(WIRE_TAG_EMAIL_RESULT, status);
            // A forced 0 can come without a stored reset code; the status then goes out by itself.
            if (status == 0 && it != users.end() && !it->second.reset_code.empty())
                w.put(WIRE_TAG_RESET_CODE, it->second.reset_code).u64(WIRE_TAG_EMAIL_VALUE, wall_ms());
            reply(c, WIRE_FRAME_EMAIL_RESET_CODE, w.bytes());
            return;
        }
        default:
            return; /* anything else before sign-in is recorded and ignored */
    }
}

/* ---- conversation keys ---- */

void Server::Impl::send_conv_info(Conn &c, Conv &cv, bool answer) {
    // Describes the conversation as this one device is to see it: the key sealed for it, then the
    // members with their live devices. Since the sealed key can differ from device to device, the
    // frame cannot be built once and shared between connections.
    User *self = user_of(c);
    if (!self || c.dev < 0) return;
    const Device &dev = self->devices[(size_t)c.dev];
    Writer w;
    w.put(WIRE_TAG_CONV, cv.id);
    // A box made for this device goes before the one for its user. With neither, 80 zero bytes
    // take the item's place, so the payload keeps its shape.
    auto db = cv.device_box.find(dev.id);
    auto mb = cv.member_box.find(self->id);
    if (db != cv.device_box.end())
        w.put(WIRE_TAG_SEALED_KEY, db->second);
    else if (mb != cv.member_box.end())
        w.put(WIRE_TAG_SEALED_KEY, mb->second);
    else
        w.put(WIRE_TAG_SEALED_KEY, Bytes(80, 0));
    // The box begins with the 16-byte id of the device it is meant for, and no other device gets
    // it. At least one byte has to follow the id, hence 17.
    if (cv.history_box.size() >= 17 && Bytes(cv.history_box.begin(), cv.history_box.begin() + 16) == dev.id)
        w.put(WIRE_TAG_OLDER_KEYS, cv.history_box);
    w.u8(WIRE_TAG_CONV_KIND, cv.kind);
    // The same tags repeat for each member, so position alone tells whose an item is.
    // WIRE_TAG_MEMBER has to stay first, with the member's devices behind it.
    for (const Member &m : cv.members) {
        User *mu = user_by_id(m.uid);
        if (!mu) continue;
        w.put(WIRE_TAG_MEMBER, m.uid)
            .put(WIRE_TAG_IDENTITY_KEY, mu->identity)
            .put(WIRE_TAG_USER_NAME, mu->name)
            .u8(WIRE_TAG_MEMBER_LEVEL, m.role)
            .u8(WIRE_TAG_MUTED, m.muted);
        for (const Device &d : mu->devices) {
            if (d.revoked) continue;
            // Joined into one item of 128 bytes: 32 of device key, 32 of signing key and 64 of
            // signature.
            Bytes dk = d.key;
            dk.insert(dk.end(), d.sign.begin(), d.sign.end());
            dk.insert(dk.end(), d.sig.begin(), d.sig.end());
            w.put(WIRE_TAG_MEMBER_DEVICE, dk);
        }
    }
    // Noted here for the answered, the held and the pushed frame alike, so ensure_conv_info does
    // not send the info a second time.
    c.sent151.insert(cv.id);
    // An answer goes out by reply and is not looked up in info_held. An unasked info for a held
    // device is stored as a finished frame together with the connection's id; without a hold it is
    // pushed.
    if (answer)
        reply(c, WIRE_FRAME_CONV_INFO, w.bytes());
    else if (info_held.count(dev.key))
        held_relay[dev.key].push_back({c.id, frame_build(WIRE_FRAME_CONV_INFO, w.bytes())});
    else
        push_to(c, WIRE_FRAME_CONV_INFO, w.bytes());
}

// Called before envelopes are relayed, so that the device has the conversation's key and members
// by the time it has to read one. Later changes go out by send_conv_info directly, because sent151
// would stop them here.
void Server::Impl::ensure_conv_info(Conn &c, Conv &cv) {
    if (!c.sent151.count(cv.id)) send_conv_info(c, cv);
}

/* WIRE_FRAME_SHARE_KEY, WIRE_FRAME_CREATE_CONV and WIRE_FRAME_CREATE_CHANNEL:
 * a conversation key for every listed member and
 * device. A new conversation's list is its membership and its creator its
 * admin. In an existing one the list is only what the sender's device
 * knows, which may be out of date (a leaver, or a device that had not yet
 * heard of an addition or a removal), so it changes no more than the
 * sender may change:
 * - a WIRE_FRAME_SHARE_KEY that leaves its sender out is the sender leaving, and
 *   removes the sender only;
 * - a member left out is removed only by the conversation's admins and
 *   moderators or a server admin;
 * - a user who is not a member is added only the way a client adds one
 *   (an approval of a join request too): the only such user listed, and
 *   listed last; a list that merely still names someone adds nobody.
 * Everyone else listed or left out stays as they were. A conversation
 * deleted for everyone is not made again by a device that missed it. */
/* *settled: a join request was settled by this change; *left: the sender
 * left; *removed: the users it removed. */
static bool apply_member_keys(Server::Impl &m, Conn &c, const Frame &f, Conv **out, bool *settled, bool *left,
                              std::vector<Bytes> *removed) {
    // The refusals below come before the first change, so false means that the conversation is as
    // it was, and the caller then returns without an answer.
    User *self = m.user_of(c);
    const uint8_t *cid = f.fixed(WIRE_TAG_CONV, 16);
    if (!self || !cid) return false;
    Bytes id = bytes_of(cid, 16);
    auto it = m.convs.find(id);
    bool fresh = it == m.convs.end();
    if (!fresh && !m.member_conv(c, id)) return false; /* only members change a key */
    // WIRE_FRAME_SHARE_KEY works on existing conversations and cannot make one; an id in
    // deleted_convs stays barred for the two creating types as well.
    if (fresh && (f.type == WIRE_FRAME_SHARE_KEY || m.deleted_convs.count(id))) return false;
    // A new conversation is put together in nc and copied into convs near the end, while an
    // existing one is changed in place through the same reference. That is why *out is taken from
    // the map and not from cv.
    Conv nc;
    Conv &cv = fresh ? nc : it->second;
    std::vector<Bytes> listed; /* existing users, in the frame's order */
    Bytes current;
    // The old boxes hold the key that is being replaced. One left over for a device missing from
    // this frame would hand it a key that the others no longer use.
    cv.device_box.clear();
    cv.member_box.clear();
    cv.history_box.clear();
    for (const Item &item : f.items) {
        if (item.tag == WIRE_TAG_MEMBER && item.value.size() == 16) {
            // Carried over to the items that follow: a WIRE_TAG_SEALED_KEY names no user itself
            // and belongs to the last WIRE_TAG_MEMBER before it. A sealed key ahead of the first
            // member is skipped.
            current = item.value;
            if (m.user_by_id(current) && std::find(listed.begin(), listed.end(), current) == listed.end())
                listed.push_back(current);
        } else if (item.tag == WIRE_TAG_SEALED_KEY && item.value.size() == 80 && !current.empty()) {
            cv.member_box[current] = item.value;
        } else if (item.tag == WIRE_TAG_DEVICE_BOX && item.value.size() == 112) {
            // Of the 112 bytes, 16 to 31 are the device's id, by which the box is filed, and the
            // last 80 are the sealed key that send_conv_info hands on.
            cv.device_box[Bytes(item.value.begin() + 16, item.value.begin() + 32)] =
                Bytes(item.value.begin() + 32, item.value.end());
        } else if (item.tag == WIRE_TAG_VISIBILITY && item.value.size() == 1) {
            cv.visibility = item.value[0];
        } else if (item.tag == WIRE_TAG_INSTANCE_ID && item.value.size() == 16) {
            cv.instance = item.value;
        } else if (item.tag == WIRE_TAG_OLDER_KEYS && item.value.size() >= 17) {
            cv.history_box = item.value;
        }
    }
    auto is_listed = [&](const Bytes &uid) { return std::find(listed.begin(), listed.end(), uid) != listed.end(); };
    // Reads cv.members at the moment of the call: it answers for the old members until the list is
    // replaced and for the new ones after that. The steps below rely on both, which is why the new
    // list is first gathered in a separate vector.
    auto is_member = [&](const Bytes &uid) {
        return std::any_of(cv.members.begin(), cv.members.end(), [&](const Member &mem) { return mem.uid == uid; });
    };
    std::vector<Member> members;
    if (fresh) {
        for (const Bytes &uid : listed) {
            Member mem;
            mem.uid = uid;
            mem.role = uid == self->id ? ROLE_ADMIN : ROLE_MEMBER;
            members.push_back(mem);
        }
        // A creator missing from its own list is added all the same; otherwise the conversation
        // would begin without an admin.
        if (!is_listed(self->id)) {
            Member mem;
            mem.uid = self->id;
            mem.role = ROLE_ADMIN;
            members.push_back(mem);
        }
    } else if (f.type == WIRE_FRAME_SHARE_KEY && !is_listed(self->id)) {
        /* The sender leaving: the others keep the key it sealed to them. */
        for (const Member &mem : cv.members)
            if (mem.uid != self->id) members.push_back(mem);
        cv.members = members;
        // Remembered so that WIRE_FRAME_SYNC can tell a device of this user that was offline. The
        // test keeps it to one entry per user.
        if (std::find(cv.left.begin(), cv.left.end(), self->id) == cv.left.end()) cv.left.push_back(self->id);
        *left = true;
        *out = &it->second;
        // Returns ahead of the steps for newcomers and join requests: someone leaving adds nobody
        // and settles nothing.
        return true;
    } else {
        int own = 0;
        for (const Member &mem : cv.members)
            if (mem.uid == self->id) own = mem.role;
        // A sender without this right keeps the whole old list below, whatever its own list leaves
        // out.
        const bool moderates = role_moderates(own) || self->role == ROLE_ADMIN;
        for (const Member &mem : cv.members) {
            if (mem.uid == self->id || !moderates || is_listed(mem.uid)) {
                members.push_back(mem);
                continue;
            }
            // An older record of the same user is dropped first, so one entry remains and
            // WIRE_FRAME_SYNC names the latest remover once.
            cv.removed.erase(
                std::remove_if(cv.removed.begin(), cv.removed.end(), [&](const auto &r) { return r.first == mem.uid; }),
                cv.removed.end());
            cv.removed.emplace_back(mem.uid, self->id);
            removed->push_back(mem.uid);
        }
        std::vector<Bytes> newcomers;
        for (const Bytes &uid : listed)
            if (!is_member(uid)) newcomers.push_back(uid);
        // With members A and B, the list A, B, D adds D. The list A, D, B adds nobody because D is
        // not last, and A, B, D, E adds nobody because two are new.
        if (newcomers.size() == 1 && listed.back() == newcomers[0]) {
            Member mem;
            mem.uid = newcomers[0];
            members.push_back(mem);
            /* A direct conversation that grows past two, or takes back one
             * who left it, was a group all along: its members must take
             * its title and changes as a group's. One made for a single
             * member that gains a second stays direct. */
            const bool returns = std::find(cv.left.begin(), cv.left.end(), mem.uid) != cv.left.end();
            if (cv.kind == CONV_DIRECT && (members.size() > 2 || returns)) cv.kind = CONV_GROUP;
        }
    }
    /* Whoever is a member again is not one who left. */
    cv.members = members;
    // Has to follow the new member list, which is_member now reads, and also the test of cv.left
    // above, which knows a returning member by the entry removed here.
    cv.left.erase(std::remove_if(cv.left.begin(), cv.left.end(), is_member), cv.left.end());
    cv.removed.erase(
        std::remove_if(cv.removed.begin(), cv.removed.end(), [&](const auto &r) { return is_member(r.first); }),
        cv.removed.end());
    /* A join request is settled once its user is a member: it no longer
     * waits for review. */
    auto &jr = cv.join_requests;
    // The frame does not say whether it answers a join request, so the number is compared before
    // and after: a shorter list means that one was settled.
    const size_t requests = jr.size();
    jr.erase(std::remove_if(jr.begin(), jr.end(), is_member), jr.end());
    *settled = jr.size() != requests;
    if (fresh) {
        cv.id = id;
        // One or two members make a direct conversation and three or more a group;
        // WIRE_FRAME_CREATE_CHANNEL makes a channel at any size.
        cv.kind = f.type == WIRE_FRAME_CREATE_CHANNEL ? CONV_CHANNEL : members.size() > 2 ? CONV_GROUP : CONV_DIRECT;
        it = m.convs.emplace(id, cv).first;
    }
    *out = &it->second;
    return true;
}

// Watches that clients do not use key material twice: remembers the salts of conversation-key
// envelopes and, for the others, device, ratchet key and message number, and records a violation
// on a repeat. It has no say in whether the envelope is accepted, and one too short to hold the
// fields is passed over.
void Server::Impl::check_envelope(Conn &c, const Bytes &env) {
    (void)c;
    if (env.size() < 64) return;
    // Bytes 48 to 63 tell the two kinds apart: a salt other than zero means a conversation key,
    // sixteen zero bytes mean the ratchet layout below.
    if (!is_zero(env.data() + 48, 16)) {
        if (!salt_seen.insert(env.data() + 48))
            violation("conversation-key salt " + hex(env.data() + 48, 16) + " used twice (sender " +
                      hex(env.data() + 16, 16) + ")");
        return;
    }
    if (env.size() < 64 + 1 + 32 + 40) return;
    // When byte 64 is 1, another 41 bytes stand before the ratchet key: off is 97 without them and
    // 138 with them.
    size_t off = 64 + 1 + 32 + (env[64] == 1 ? 41 : 0);
    if (env.size() < off + 40) return;
    uint8_t key[68];
    // Device key, ratchet key and message number side by side, 32 + 32 + 4 = 68 bytes. Numbers may
    // come again under another ratchet key, so the number alone would report repeats that are
    // none. The four bytes at off + 32 are left out.
    memcpy(key, env.data() + 65, 32);
    memcpy(key + 32, env.data() + off, 32);
    memcpy(key + 64, env.data() + off + 36, 4);
    if (!ratchet_seen.insert(key))
        violation("ratchet key " + hex(key + 32, 32) + " message " + std::to_string(be32(key + 64)) +
                  " sent twice by device " + hex(key, 32));
}

// Queues as much of the blob as the output has room for and returns; down_off and down_active keep
// the place, so that a later call goes on from there. WIRE_FRAME_DOWNLOAD_READY with the blob's
// size marks the end.
void Server::Impl::stream_download(Conn &c) {
    auto it = blobs.find(c.down_id);
    // Looked up at each call, so a blob that is gone between two calls ends the download with size
    // 0 and no stale data is read.
    if (it == blobs.end()) {
        c.down_active = false;
        push_to(c, WIRE_FRAME_DOWNLOAD_READY,
                Writer().put(WIRE_TAG_BLOB_ID, c.down_id).u64(WIRE_TAG_TOTAL_SIZE, 0).bytes());
        return;
    }
    const Bytes &data = it->second.data;
    // Tested before a chunk is added, so the waiting output can pass 1 MiB by up to one chunk
    // frame. Without the limit a blob of 300 MiB would be copied into the output in one go.
    while (c.down_off < data.size() && c.out.size() - c.out_pos < (1u << 20)) {
        size_t n = std::min<size_t>(CHUNK, data.size() - c.down_off);
        push_to(c, WIRE_FRAME_BLOB_CHUNK,
                Writer().put(WIRE_TAG_BLOB_ID, c.down_id).put(WIRE_TAG_CHUNK, data.data() + c.down_off, n).bytes());
        c.down_off += n;
    }
    // Also true at once when the download began at the blob's end, so the client still gets its
    // closing frame.
    if (c.down_off >= data.size()) {
        c.down_active = false;
        push_to(c, WIRE_FRAME_DOWNLOAD_READY,
                Writer().put(WIRE_TAG_BLOB_ID, c.down_id).u64(WIRE_TAG_TOTAL_SIZE, data.size()).bytes());
    }
}

/* ---- after sign-in ---- */

void Server::Impl::handle_authed(Conn &c, const Frame &f) {
    User *self = user_of(c);
    if (!self || c.dev < 0) return;
    // No case below adds or erases a single device; revoking just sets a flag. That keeps this
    // reference, and the dev index held by other connections, on the same device.
    Device &mydev = self->devices[(size_t)c.dev];
    uint8_t forced_status = 0;
    // Collects the signed-in protocol connections of the members of cv, one entry per connection,
    // so a user online with two devices is in twice. Members are read at the call, so changes made
    // before it count. include_self_conn decides about c alone and not about the user's other
    // devices.
    auto members_conns = [&](const Conv &cv, bool include_self_conn) {
        std::vector<Conn *> out;
        for (auto &kv : conns) {
            Conn &o = kv.second;
            if (o.dead || o.kind != LISTEN_PROTOCOL || o.user.empty() || (!include_self_conn && &o == &c)) continue;
            User *ou = o.user == self->name ? self : user_of(o);
            if (!ou) continue;
            for (const Member &mem : cv.members)
                if (mem.uid == ou->id) {
                    out.push_back(&o);
                    break;
                }
        }
        return out;
    };
    switch (f.type) {
        case WIRE_FRAME_LOOKUP_USER: { /* look-up: one record, each one-time prekey handed out once */
            // A 16-byte id goes before a name. When no account is found, the answer is an empty
            // payload.
            User *t = nullptr;
            if (const uint8_t *id = f.fixed(WIRE_TAG_USER_ID, 16))
                t = user_by_id(bytes_of(id, 16));
            else if (f.find(WIRE_TAG_USER_NAME)) {
                auto it = users.find(f.text(WIRE_TAG_USER_NAME));
                if (it != users.end()) t = &it->second;
            }
            Writer w;
            if (t) {
                w.put(WIRE_TAG_USER_ID, t->id).put(WIRE_TAG_IDENTITY_KEY, t->identity);
                for (size_t i = 0; i < t->devices.size(); i++) {
                    Device &d = t->devices[i];
                    if (d.revoked) continue;
                    w.put(WIRE_TAG_DEVICE_KEY, d.key).put(WIRE_TAG_SIGNING_KEY, d.sign);
                    /* Names and times of devices only to the account itself. */
                    if (t == self) {
                        if (!d.name_box.empty()) w.put(WIRE_TAG_DEVICE_NAME, d.name_box);
                        if (d.added) w.u64(WIRE_TAG_DEVICE_ADDED, d.added);
                        if (d.last_seen) w.u64(WIRE_TAG_DEVICE_SEEN, d.last_seen);
                        bool online = false;
                        for (Conn *o : user_conns(t->name))
                            online = online || o->dev == (int)i;
                        w.u8(WIRE_TAG_DEVICE_ONLINE, online ? 1 : 0);
                    }
                    PrekeyUse use;
                    use.user = t->name;
                    use.device_key = d.key;
                    if (d.has_spk) {
                        w.put(WIRE_TAG_SIGNED_PREKEY, d.spk)
                            .put(WIRE_TAG_SIGNED_PREKEY_SIGNATURE, d.spk_sig)
                            .u32(WIRE_TAG_SIGNED_PREKEY_ID, d.spk_id);
                        use.signed_id = d.spk_id;
                        if (!d.one_time.empty()) {
                            w.put(WIRE_TAG_ONE_TIME_PREKEY, d.one_time.front().first)
                                .u32(WIRE_TAG_ONE_TIME_PREKEY_ID, d.one_time.front().second);
                            use.one_time_id = d.one_time.front().second;
                            // Taken off as it is handed out, so two look-ups do not get the same
                            // one. Once the queue is empty, the signed prekey goes out without a
                            // one-time one.
                            d.one_time.pop_front();
                        }
                        // Recorded for devices with a signed prekey; one that has uploaded none is
                        // listed by its keys alone.
                        prekeys_used.push_back(use);
                    }
                }
            }
            reply(c, WIRE_FRAME_USER_KEYS, w.bytes());
            return;
        }
        case WIRE_FRAME_UPLOAD_PREKEYS: { /* prekey upload, signature checked under the device's signing key */
            const uint8_t *spk = f.fixed(WIRE_TAG_SIGNED_PREKEY, 32),
                          *sig = f.fixed(WIRE_TAG_SIGNED_PREKEY_SIGNATURE, 64);
            uint32_t spk_id = 0;
            // The whole test stands before the first change, so after a bad upload the device's
            // earlier prekeys stay in use.
            if (!spk || !sig || !f.u32(WIRE_TAG_SIGNED_PREKEY_ID, &spk_id) ||
                prekey_verify(mydev.sign.data(), spk, sig) != 0) {
                violation("device " + hex(mydev.key.data(), 4) + " uploaded prekeys that do not verify");
                return;
            }
            mydev.has_spk = true;
            mydev.spk = bytes_of(spk, 32);
            mydev.spk_sig = bytes_of(sig, 64);
            mydev.spk_id = spk_id;
            // An upload replaces the one-time prekeys that were left over; it does not add to
            // them.
            mydev.one_time.clear();
            // A prekey waits here for the id item behind it. Key A, key B, id 7 stores B under 7
            // and drops A; an id with no key waiting is skipped.
            Bytes pending;
            for (const Item &it : f.items) {
                if (it.tag == WIRE_TAG_ONE_TIME_PREKEY && it.value.size() == 32)
                    pending = it.value;
                else if (it.tag == WIRE_TAG_ONE_TIME_PREKEY_ID && it.value.size() == 4 && !pending.empty()) {
                    mydev.one_time.push_back({pending, be32(it.value.data())});
                    pending.clear();
                }
            }
            return;
        }
        case WIRE_FRAME_SHARE_KEY:
        case WIRE_FRAME_CREATE_CONV:
        case WIRE_FRAME_CREATE_CHANNEL: {
            Conv *cv = nullptr;
            bool settled = false, left = false;
            std::vector<Bytes> removed;
            const uint8_t *cid = f.fixed(WIRE_TAG_CONV, 16);
            // Has to be asked before apply_member_keys, which creates the conversation.
            const bool existed = cid && convs.count(bytes_of(cid, 16)) != 0;
            if (!apply_member_keys(*this, c, f, &cv, &settled, &left, &removed)) return;
            // The member list is the new one by now: someone just added gets the info with the
            // rest, while someone who left or was removed does not and is told by
            // WIRE_FRAME_CONV_DELETED below.
            for (Conn *o : members_conns(*cv, true)) {
                send_conv_info(*o, *cv, o == &c); /* the sender's own is the answer */
                /* Those who review join requests ask for the list again. */
                if (settled) push_to(*o, WIRE_FRAME_MEMBERS_CHANGED, Bytes());
            }
            if (!existed) push_presence_among(*cv);
            /* The leaver's other devices drop the conversation too. */
            if (left)
                for (Conn *o : user_conns(self->name))
                    if (o != &c) push_to(*o, WIRE_FRAME_CONV_DELETED, Writer().put(WIRE_TAG_CONV, cv->id).bytes());
            /* Whoever was removed is told, with who removed them. */
            for (const Bytes &uid : removed)
                if (User *u = user_by_id(uid))
                    for (Conn *o : user_conns(u->name))
                        push_to(*o, WIRE_FRAME_CONV_DELETED,
                                Writer().put(WIRE_TAG_CONV, cv->id).put(WIRE_TAG_USER_ID, self->id).bytes());
            return;
        }
        case WIRE_FRAME_ENVELOPE: { /* an envelope: accepted, logged with a sequence, relayed */
            const Item *env = f.find(WIRE_TAG_ENVELOPE);
            // Runs before the checks that can refuse the envelope, so a repeated key is noticed
            // even in one that is then turned down.
            if (env) check_envelope(c, env->value);
            // From here ok is carried from test to test, because each needs what the one before
            // has established: h is filled by a good decode, and cv is set once the sender is
            // known to be right.
            bool ok = env && env->value.size() >= 80;
            envelope_header h;
            Conv *cv = nullptr;
            if (ok) ok = envelope_header_decode(env->value.data(), env->value.size(), &h) == 0;
            // The sender named in the header has to be the signed-in user, so nobody can write in
            // another member's name.
            if (ok) ok = bytes_of(h.sender_id.b, 16) == self->id;
            if (ok) ok = (cv = member_conv(c, bytes_of(h.conversation_id.b, 16))) != nullptr;
            // A zero salt marks a pair envelope. It needs at least 97 + 40 + 16 = 153 bytes, and
            // the device key in bytes 65 to 96 has to be that of the device sending it.
            bool pair = ok && is_zero(h.salt, 16);
            if (ok && pair)
                ok = env->value.size() >= 97 + 40 + 16 &&
                     Bytes(env->value.begin() + 65, env->value.begin() + 97) == mydev.key;
            // Counts down on envelopes that would have been accepted, so a malformed one does not
            // use up a planned refusal.
            if (ok && refuse_n > 0) {
                refuse_n--;
                ok = false;
            }
            // A forced 0 refuses, as 0 is the sequence that a refusal carries; another forced
            // value is used up here without effect.
            if (ok && take_forced(WIRE_FRAME_ENVELOPE, &forced_status) && forced_status == 0) ok = false;
            if (!ok) {
                reply(c, WIRE_FRAME_ACK, Writer().u64(WIRE_TAG_SEQUENCE, 0).bytes());
                return;
            }
            Logged e;
            // Sequences rise strictly within a conversation even when the clock stands still or
            // goes back: with last_seq 1000 and a clock at 990 the envelope gets 1001. Sync marks
            // and history paging depend on this order.
            e.seq = std::max(wall_ms(), cv->last_seq + 1);
            cv->last_seq = e.seq;
            e.sender = user_id::from(self->id.data());
            memcpy(e.device, mydev.key.data(), 32);
            e.message_id = h.counter;
            e.pair = pair;
            e.bytes = std::move(const_cast<Item *>(env)->value); /* the frame is not read again */
            cv->log.push_back(std::move(e));
            // The stored entry is what may be read from here on, as the moves have emptied both e
            // and the item in the frame.
            const Logged &kept = cv->log.back();
            reply(c, WIRE_FRAME_ACK, Writer().u64(WIRE_TAG_SEQUENCE, kept.seq).bytes());
            // Written out by hand so that one buffer serves all receivers and the envelope is
            // copied into it once. Item 21, the sequence, takes 5 + 8 = 13 bytes and the head of
            // item 20 another 5: an envelope of 200 bytes gives a payload length of 218.
            Bytes out = header_build(WIRE_FRAME_DELIVERY, (uint32_t)(13 + 5 + kept.bytes.size()));
            out.reserve(out.size() + 18 + kept.bytes.size());
            out.insert(out.end(), {21, 0, 0, 0, 8});
            out.resize(out.size() + 8);
            put_be64(out.data() + out.size() - 8, kept.seq);
            out.insert(out.end(), {20, 0, 0, 0, 0});
            put_be32(out.data() + out.size() - 4, (uint32_t)kept.bytes.size());
            out.insert(out.end(), kept.bytes.begin(), kept.bytes.end());
            // The sending connection is included, so it gets its own envelope back after the
            // acknowledgement.
            for (Conn *o : members_conns(*cv, true)) {
                ensure_conv_info(*o, *cv);
                relay_env(*o, out);
            }
            return;
        }
        case WIRE_FRAME_SYNC: { /* sync: per conversation what follows its mark, then 139 */
            // The list has entries of 24 bytes, a 16-byte conversation id and the last sequence
            // the device has. A rest shorter than 24 bytes is ignored, and of two entries for one
            // conversation the later one counts.
            std::map<Bytes, uint64_t, BytesLess> marks;
            if (const Item *list = f.find(WIRE_TAG_SYNC_ENTRY))
                for (size_t i = 0; i + 24 <= list->value.size(); i += 24)
                    marks[Bytes(list->value.begin() + (long)i, list->value.begin() + (long)i + 16)] =
                        be64(list->value.data() + i + 16);
            /* A device that missed its user's leave, or the conversation's
             * deletion for everyone, still lists it: it is gone. */
            for (const auto &mk : marks) {
                auto it = convs.find(mk.first);
                if (it == convs.end()) {
                    if (deleted_convs.count(mk.first))
                        reply(c, WIRE_FRAME_CONV_DELETED, Writer().put(WIRE_TAG_CONV, mk.first).bytes());
                    continue;
                }
                if (member_conv(c, mk.first)) continue;
                // A leave is told without a user and a removal with the id of whoever did it,
                // which lets the client tell the two apart.
                const std::vector<Bytes> &gone = it->second.left;
                if (std::find(gone.begin(), gone.end(), self->id) != gone.end())
                    reply(c, WIRE_FRAME_CONV_DELETED, Writer().put(WIRE_TAG_CONV, mk.first).bytes());
                for (const auto &r : it->second.removed)
                    if (r.first == self->id)
                        reply(c, WIRE_FRAME_CONV_DELETED,
                              Writer().put(WIRE_TAG_CONV, mk.first).put(WIRE_TAG_USER_ID, r.second).bytes());
            }
            // Goes over the conversations and not over the marks, so one that the device has not
            // heard of is sent too: its mark is 0, which brings the whole log.
            for (auto &kv : convs) {
                Conv &cv = kv.second;
                if (!member_conv(c, cv.id)) continue;
                send_conv_info(c, cv);
                uint64_t mark = marks.count(cv.id) ? marks[cv.id] : 0;
                /* The catch-up is the sync's answer: held or dropped with its WIRE_FRAME_SYNC_END. */
                for (const Logged &e : cv.log) {
                    if (e.seq <= mark) continue;
                    Bytes frame =
                        frame_build(WIRE_FRAME_DELIVERY,
                                    Writer().u64(WIRE_TAG_SEQUENCE, e.seq).put(WIRE_TAG_ENVELOPE, e.bytes).bytes());
                    if (!answer_held(c, frame)) relay_env(c, frame);
                }
            }
            reply(c, WIRE_FRAME_SYNC_END, Bytes());
            return;
        }
        case WIRE_FRAME_REQUEST_HISTORY: { /* history: newest first below the given sequence */
            const uint8_t *cid = f.fixed(WIRE_TAG_CONV, 16);
            // u64 and u32 write nothing when the item is missing, so these values then hold: the
            // newest 50 envelopes.
            uint64_t before = UINT64_MAX;
            uint32_t count = 50;
            f.u64(WIRE_TAG_SEQUENCE, &before);
            f.u32(WIRE_TAG_HISTORY_COUNT, &count);
            if (count == 0 || count > 500) count = 500;
            Conv *cv = cid ? member_conv(c, bytes_of(cid, 16)) : nullptr;
            uint64_t lowest = 0;
            uint8_t more = 0;
            if (cv) {
                ensure_conv_info(c, *cv);
                uint32_t sent = 0;
                for (auto it = cv->log.rbegin(); it != cv->log.rend(); ++it) {
                    if (it->seq >= before) continue;
                    // Found one more than was asked for, so there is more to fetch. With sequences
                    // 10, 20, 30 and 40, a request below 40 for two sends 30 and 20, meets 10 here
                    // and answers with lowest 20, from which the client can go on.
                    if (sent == count) {
                        more = 1;
                        break;
                    }
                    relay_env(c,
                              frame_build(
                                  WIRE_FRAME_HISTORY_ENVELOPE,
                                  Writer().u64(WIRE_TAG_SEQUENCE, it->seq).put(WIRE_TAG_ENVELOPE, it->bytes).bytes()));
                    lowest = it->seq;
                    sent++;
                }
            }
            // Sent for an unknown conversation too, with sequence 0 and nothing more, so the
            // client's request comes to an end.
            reply(c, WIRE_FRAME_HISTORY_END,
                  Writer().u64(WIRE_TAG_SEQUENCE, lowest).u8(WIRE_TAG_HISTORY_MORE, more).bytes());
            return;
        }
        case WIRE_FRAME_REQUEST_CONV_KEY: { /* a member device asks the others for the conversation key */
            const uint8_t *cid = f.fixed(WIRE_TAG_CONV, 16);
            Conv *cv = cid ? member_conv(c, bytes_of(cid, 16)) : nullptr;
            if (!cv) return;
            Bytes p = Writer()
                          .put(WIRE_TAG_CONV, cv->id)
                          .put(WIRE_TAG_USER_ID, self->id)
                          .put(WIRE_TAG_IDENTITY_KEY, self->identity)
                          .put(WIRE_TAG_DEVICE_KEY, mydev.key)
                          .put(WIRE_TAG_SIGNING_KEY, mydev.sign)
                          .put(WIRE_TAG_SIGNATURE, mydev.sig)
                          .bytes();
            // The user's own other devices are among these, as connections of a member like the
            // rest; the asking connection is left out.
            for (Conn *o : members_conns(*cv, false))
                if (o->dev >= 0) push_to(*o, WIRE_FRAME_CONV_KEY_REQUEST, p);
            return;
        }
        case WIRE_FRAME_SET_DEVICE_NAME: { /* a device names itself; the name is sealed, kept as it comes */
            // A box no longer than DEVICE_NAME_BOX_OVERHEAD has no name in it, and one above the
            // maximum is not stored. Either is dropped without an answer, and the old name stays.
            const Item *box = f.find(WIRE_TAG_DEVICE_NAME);
            if (box && box->value.size() > DEVICE_NAME_BOX_OVERHEAD && box->value.size() <= CS_DEVICE_NAME_BOX_MAX)
                mydev.name_box = box->value;
            return;
        }
        case WIRE_FRAME_REQUEST_KEY_BUNDLE: { /* a new device asks the account's others for its data */
            const Bytes p = device_card(mydev);
            for (Conn *o : user_conns(self->name))
                if (o != &c) push_to(*o, WIRE_FRAME_LINK_OUT, p);
            return;
        }
        case WIRE_FRAME_KEY_BUNDLE_CHUNK: { /* its data, to the requesting device only */
            const uint8_t *rid = f.fixed(WIRE_TAG_DEVICE_ID, 16);
            if (!rid) return;
            // The id has served to find the device and is left out of what is passed on; the other
            // items keep their order.
            Bytes p;
            for (const Item &it : f.items)
                if (it.tag != WIRE_TAG_DEVICE_ID) p = Writer().raw(p.data(), p.size()).put(it.tag, it.value).bytes();
            for (Conn *o : user_conns(self->name))
                if (o != &c && o->dev >= 0 && self->devices[(size_t)o->dev].id == bytes_of(rid, 16))
                    push_to(*o, WIRE_FRAME_LINK_CHUNK, p);
            return;
        }
        case WIRE_FRAME_TYPING:
        case WIRE_FRAME_SEEN: { /* typing and seen marks to the other members */
            const uint8_t *cid = f.fixed(WIRE_TAG_CONV, 16);
            Conv *cv = cid ? member_conv(c, bytes_of(cid, 16)) : nullptr;
            if (!cv) return;
            /* Who sent it is the server's to say: a sender tag the client
             * put in is dropped, and ours goes last. */
            Writer w;
            for (const Item &it : f.items)
                if (it.tag != WIRE_TAG_USER_ID) w.put(it.tag, it.value);
            Bytes p = w.put(WIRE_TAG_USER_ID, self->id).bytes();
            // Leaves out every connection of the same user and not just this one, so a user's
            // other devices do not show the user as someone typing.
            for (Conn *o : members_conns(*cv, false))
                if (o->user != c.user) push_to(*o, f.type, p);
            return;
        }
        case WIRE_FRAME_READ_POSITION: { /* read position to the account's other devices */
            const uint8_t *cid = f.fixed(WIRE_TAG_CONV, 16);
            uint64_t pos = 0;
            if (!cid || !f.u64(WIRE_TAG_SEQUENCE, &pos)) return;
            for (Conn *o : user_conns(self->name))
                if (o != &c)
                    push_to(*o, WIRE_FRAME_READ_MARK,
                            Writer().put(WIRE_TAG_CONV, cid, 16).u64(WIRE_TAG_SEQUENCE, pos).bytes());
            return;
        }
        case WIRE_FRAME_SET_SHARE_PRESENCE: { /* presence sharing: 15 to whoever shares a conversation */
            // A request without the item counts as sharing.
            uint8_t share = 1;
            f.u8(WIRE_TAG_SHARE_PRESENCE, &share);
            // Set before the push, because presence_frame reads it to decide whether a last-seen
            // time may go out.
            self->share_presence = share != 0;
            push_presence(*self, share != 0);
            /* The client says this at each sign-in: the peers already
             * online and sharing were told to nobody who came after them. */
            for (const std::string &n : presence_peers(*self)) {
                auto peer = users.find(n);
                if (peer != users.end() && peer->second.share_presence && !user_conns(n).empty())
                    push_to(c, WIRE_FRAME_PRESENCE, presence_frame(peer->second, true));
            }
            return;
        }
        case WIRE_FRAME_UPLOAD_BEGIN: { /* upload begin: a new random id, or the stored offset of a resumed one */
            uint64_t total = 0;
            // The upper limit is 300 MiB, or 314572800 bytes. A refusal has no frame of its own:
            // it is a WIRE_FRAME_DOWNLOAD_READY with size 0, as for a failed download.
            if (!f.u64(WIRE_TAG_TOTAL_SIZE, &total) || total == 0 || total > (300ull << 20)) {
                reply(c, WIRE_FRAME_DOWNLOAD_READY, Writer().u64(WIRE_TAG_TOTAL_SIZE, 0).bytes());
                return;
            }
            Bytes id;
            if (const uint8_t *rid = f.fixed(WIRE_TAG_BLOB_ID, 16)) {
                auto it = blobs.find(bytes_of(rid, 16));
                // Resuming needs the same owner, the same total and an upload that is not
                // finished. Otherwise a new blob is made, which the client sees by another id and
                // an offset of 0.
                if (it != blobs.end() && it->second.owner == self->name && !it->second.complete &&
                    it->second.total == total)
                    id = it->first;
            }
            if (id.empty()) {
                id = random_bytes(16);
                Blob b;
                b.total = total;
                b.owner = self->name;
                blobs[id] = b;
            }
            // The offset is the number of bytes stored so far: after a break behind two chunks of
            // 65552 the client goes on at 131104.
            reply(c, WIRE_FRAME_UPLOAD_READY,
                  Writer().put(WIRE_TAG_BLOB_ID, id).u64(WIRE_TAG_OFFSET, blobs[id].data.size()).bytes());
            return;
        }
        case WIRE_FRAME_BLOB_CHUNK: {
            const uint8_t *id = f.fixed(WIRE_TAG_BLOB_ID, 16);
            const Item *chunk = f.find(WIRE_TAG_CHUNK);
            if (!id || !chunk) return;
            auto it = blobs.find(bytes_of(id, 16));
            if (it == blobs.end() || it->second.owner != self->name || it->second.complete) return;
            // A chunk names no offset and is added in order of arrival. One that would run past
            // the announced total is dropped whole, which bounds what an upload can make the
            // server keep.
            if (it->second.data.size() + chunk->value.size() > it->second.total) return;
            it->second.data.insert(it->second.data.end(), chunk->value.begin(), chunk->value.end());
            // Counts accepted chunks: set to 3, it lets the third one stop the reading of this
            // connection. At 0 it is switched off.
            if (chunk_stop_n > 0 && --chunk_stop_n == 0) c.stop_reading = true;
            return;
        }
        case WIRE_FRAME_UPLOAD_END: {
            const uint8_t *id = f.fixed(WIRE_TAG_BLOB_ID, 16);
            auto it = id ? blobs.find(bytes_of(id, 16)) : blobs.end();
            uint64_t size = 0;
            // The stored bytes have to match the announced total exactly. Otherwise the answer is
            // size 0 and the blob stays unfinished, so that WIRE_FRAME_UPLOAD_BEGIN can still
            // resume it.
            if (it != blobs.end() && it->second.owner == self->name && it->second.data.size() == it->second.total) {
                it->second.complete = true;
                size = it->second.total;
            }
            reply(c, WIRE_FRAME_DOWNLOAD_READY,
                  Writer()
                      .put(WIRE_TAG_BLOB_ID, id ? bytes_of(id, 16) : Bytes(16, 0))
                      .u64(WIRE_TAG_TOTAL_SIZE, size)
                      .bytes());
            return;
        }
        case WIRE_FRAME_DOWNLOAD: {
            const uint8_t *id = f.fixed(WIRE_TAG_BLOB_ID, 16);
            uint64_t off = 0;
            f.u64(WIRE_TAG_OFFSET, &off);
            auto it = id ? blobs.find(bytes_of(id, 16)) : blobs.end();
            // An offset equal to the size is accepted and brings just the closing frame; one
            // beyond it is refused with size 0, like an unknown or unfinished blob.
            if (it == blobs.end() || !it->second.complete || off > it->second.data.size()) {
                reply(c, WIRE_FRAME_DOWNLOAD_READY,
                      Writer()
                          .put(WIRE_TAG_BLOB_ID, id ? bytes_of(id, 16) : Bytes(16, 0))
                          .u64(WIRE_TAG_TOTAL_SIZE, 0)
                          .bytes());
                return;
            }
            c.down_id = it->first;
            c.down_off = off;
            c.down_active = true;
            stream_download(c);
            return;
        }
        case WIRE_FRAME_PACK_MANIFEST: { /* pack manifest when the server's is newer */
            // Without the item the client counts as having version 0, so a pack of version 1 or
            // more is offered to it.
            uint32_t have = 0;
            uint8_t kind = 0;
            f.u32(WIRE_TAG_PACK_VERSION, &have);
            f.u8(WIRE_TAG_PACK_KIND, &kind);
            auto it = packs.find(kind);
            if (it != packs.end() && it->second.version > have)
                reply(c, WIRE_FRAME_PACK_MANIFEST_NEWER,
                      Writer()
                          .put(WIRE_TAG_PACK_MANIFEST_SIGNATURE, it->second.sig)
                          .put(WIRE_TAG_PACK_MANIFEST, it->second.manifest)
                          .u8(WIRE_TAG_PACK_KIND, kind)
                          .bytes());
            else
                reply(c, WIRE_FRAME_PACK_MANIFEST_CURRENT, Writer().u8(WIRE_TAG_PACK_KIND, kind).bytes());
            return;
        }
        case WIRE_FRAME_PACK_FILE: {
            uint8_t kind = 0;
            uint64_t off = 0;
            f.u8(WIRE_TAG_PACK_KIND, &kind);
            f.u64(WIRE_TAG_OFFSET, &off);
            std::string name = f.text(WIRE_TAG_PACK_FILE_NAME);
            auto it = packs.find(kind);
            const Bytes *file = nullptr;
            if (it != packs.end()) {
                auto fi = it->second.files.find(name);
                if (fi != it->second.files.end()) file = &fi->second;
            }
            if (file && off < file->size()) {
                // From offset 0, a file of 150000 bytes goes out as 65536, 65536 and 18928 bytes.
                for (size_t p = (size_t)off; p < file->size(); p += PACK_CHUNK) {
                    size_t n = std::min(PACK_CHUNK, file->size() - p);
                    reply(c, WIRE_FRAME_PACK_FILE_CHUNK,
                          Writer()
                              .put(WIRE_TAG_PACK_FILE_NAME, name)
                              .put(WIRE_TAG_PACK_FILE_CHUNK, file->data() + p, n)
                              .u8(WIRE_TAG_PACK_KIND, kind)
                              .bytes());
                }
            }
            // Closes an unknown file and an offset at or past the end too. The size is that of the
            // whole file and not of the part sent, and 0 when there is no such file.
            reply(c, WIRE_FRAME_PACK_FILE_END,
                  Writer()
                      .put(WIRE_TAG_PACK_FILE_NAME, name)
                      .u64(WIRE_TAG_TOTAL_SIZE, file ? file->size() : 0)
                      .u8(WIRE_TAG_PACK_KIND, kind)
                      .bytes());
            return;
        }
        case WIRE_FRAME_REVOKE_DEVICE: { /* revoke a device of the own account; its connections close */
            const uint8_t *id = f.fixed(WIRE_TAG_DEVICE_ID, 16);
            uint8_t status = WIRE_DEVICE_NO_SUCH;
            int target = -1;
            for (size_t i = 0; id && i < self->devices.size(); i++)
                if (self->devices[i].id == bytes_of(id, 16)) target = (int)i;
            if (target >= 0) status = 0;
            // Stands before the change, so a forced refusal does keep the device from being
            // revoked. A forced 0 for an unknown id still revokes nothing, as target stays -1.
            if (take_forced(WIRE_FRAME_REVOKE_DEVICE, &forced_status)) status = forced_status;
            Writer w;
            if (id) w.put(WIRE_TAG_DEVICE_ID, id, 16);
            // Answered before any connection is closed, so a device revoking itself still hears
            // the result.
            reply(c, WIRE_FRAME_DEVICE_REVOKED, w.u8(WIRE_TAG_DEVICE_RESULT, status).bytes());
            if (status == 0 && target >= 0) {
                self->devices[(size_t)target].revoked = true;
                for (Conn *o : user_conns(self->name))
                    if (o->dev == target) {
                        if (o == &c)
                            o->closing = true; /* revoking itself: after the answer */
                        else
                            o->dead = true;
                    }
            }
            return;
        }
        case WIRE_FRAME_DELETE_ACCOUNT: {
            /* The server keeps an admin: the only one cannot go while
             * others have accounts. */
            size_t admins = 0;
            for (auto &kv : users)
                admins += kv.second.role == ROLE_ADMIN;
            // The password is tested first. An admin alone on the server may go, and so may one of
            // two admins; the one admin among three accounts may not.
            uint8_t status = !auth_ok(*self, f, WIRE_TAG_AUTH_KEY)                         ? WIRE_DELETE_WRONG_PASSWORD
                             : self->role == ROLE_ADMIN && admins <= 1 && users.size() > 1 ? WIRE_DELETE_LAST_ADMIN
                                                                                           : 0;
            if (take_forced(WIRE_FRAME_DELETE_ACCOUNT, &forced_status)) status = forced_status;
            reply(c, WIRE_FRAME_DELETE_ACCOUNT_RESULT, Writer().u8(WIRE_TAG_DELETE_RESULT, status).bytes());
            // The order below counts: peers are found through the member lists, so the presence
            // push goes before those are cleaned, and self is used up to users.erase, which
            // destroys it.
            if (status == 0) {
                std::string name = self->name;
                /* Gone at once for whoever saw it online: its sessions end
                 * signed out, so their ends tell nobody. */
                if (self->share_presence) push_presence(*self, false);
                end_sessions(name, &c);
                for (auto &kv : convs) {
                    auto &mem = kv.second.members;
                    mem.erase(
                        std::remove_if(mem.begin(), mem.end(), [&](const Member &x) { return x.uid == self->id; }),
                        mem.end());
                }
                users.erase(name);
            }
            return;
        }
        case WIRE_FRAME_CHANGE_PASSWORD: {
            const uint8_t *nk = f.fixed(WIRE_TAG_NEW_AUTH_KEY, 32), *esc = f.fixed(WIRE_TAG_ESCROW, ESCROW_RECORD_LEN);
            // Also the answer when the new key or the escrow is missing or malformed; the old
            // password then stays in force.
            uint8_t status = WIRE_PASSWORD_WRONG;
            if (auth_ok(*self, f, WIRE_TAG_AUTH_KEY) && nk && esc &&
                escrow_parse_header(esc, ESCROW_RECORD_LEN, nullptr) == 0) {
                // Auth key and escrow change together: WIRE_FRAME_FETCH_ACCOUNT_KEY hands out the
                // escrow against this key, so both have to belong to the same password.
                set_auth(*self, nk);
                self->escrow_password = bytes_of(esc, ESCROW_RECORD_LEN);
                status = 0;
            }
            if (take_forced(WIRE_FRAME_CHANGE_PASSWORD, &forced_status)) status = forced_status;
            reply(c, WIRE_FRAME_PASSWORD_RESULT, Writer().u8(WIRE_TAG_PASSWORD_RESULT, status).bytes());
            return;
        }
        case WIRE_FRAME_REGISTER_BACKUP: { /* register a backup blob */
            const uint8_t *bid = f.fixed(WIRE_TAG_BLOB_ID, 16), *marker = f.fixed(WIRE_TAG_BACKUP_HEADER, 21);
            uint8_t status = WIRE_BACKUP_REFUSED;
            if (bid && marker) {
                User::Backup b;
                b.ref = random_bytes(16);
                b.blob_id = bytes_of(bid, 16);
                b.marker = bytes_of(marker, 21);
                b.time = wall_ms();
                auto it = blobs.find(b.blob_id);
                // The size is taken at this moment. A blob id that the server does not know is
                // registered all the same, with size 0.
                b.size = it == blobs.end() ? 0 : it->second.data.size();
                self->backups.push_back(b);
                // Keeps the newest eight: a ninth backup pushes out the oldest entry, while its
                // blob stays.
                if (self->backups.size() > 8) self->backups.erase(self->backups.begin());
                status = 0;
            }
            if (take_forced(WIRE_FRAME_REGISTER_BACKUP, &forced_status)) status = forced_status;
            reply(c, WIRE_FRAME_BACKUP_STATUS, Writer().u8(WIRE_TAG_BACKUP_STATUS, status).bytes());
            return;
        }
        case WIRE_FRAME_LIST_BACKUPS: {
            Writer w;
            for (const User::Backup &b : self->backups) {
                // An entry has a fixed layout of 16 + 16 + 8 + 8 + 1 + 21 = 70 bytes: reference,
                // blob id, time, size, a zero byte and the marker. The marker was stored with
                // exactly 21 bytes, so the last copy fits.
                uint8_t e[70];
                memcpy(e, b.ref.data(), 16);
                memcpy(e + 16, b.blob_id.data(), 16);
                put_be64(e + 32, b.time);
                put_be64(e + 40, b.size);
                e[48] = 0;
                memcpy(e + 49, b.marker.data(), 21);
                w.put(WIRE_TAG_BACKUP_ENTRY, e, 70);
            }
            reply(c, WIRE_FRAME_BACKUP_LIST, w.bytes());
            return;
        }
        case WIRE_FRAME_QUERY_BACKUP:
        case WIRE_FRAME_STORE_ESCROW: {
            uint8_t status = 0;
            // Empties the account's list of backups; the blobs they point to are left in place.
            if (f.type == WIRE_FRAME_QUERY_BACKUP) self->backups.clear();
            if (f.type == WIRE_FRAME_STORE_ESCROW) {
                // The header is checked before storing, so a malformed record does not replace a
                // good one.
                const uint8_t *esc = f.fixed(WIRE_TAG_ESCROW, ESCROW_RECORD_LEN);
                if (esc && escrow_parse_header(esc, ESCROW_RECORD_LEN, nullptr) == 0)
                    self->escrow_recovery = bytes_of(esc, ESCROW_RECORD_LEN);
                else
                    status = WIRE_BACKUP_REFUSED;
            }
            if (take_forced(f.type, &forced_status)) status = forced_status;
            reply(c, WIRE_FRAME_BACKUP_STATUS, Writer().u8(WIRE_TAG_BACKUP_STATUS, status).bytes());
            return;
        }
        case WIRE_FRAME_REQUEST_ESCROW: { /* the escrow; the device may also ask the others for the
                                             recovery key */
            Writer w;
            if (!self->escrow_recovery.empty()) w.put(WIRE_TAG_ESCROW, self->escrow_recovery);
            reply(c, WIRE_FRAME_ESCROW, w.bytes());
            // Besides the answer, a value of 1 passes this device's card to the user's other
            // connections, which can respond with WIRE_FRAME_SEND_RECOVERY_KEY.
            uint8_t ask = 0;
            if (f.u8(WIRE_TAG_ASK_RECOVERY_KEY, &ask) && ask == 1) {
                const Bytes p = device_card(mydev);
                for (Conn *o : user_conns(self->name))
                    if (o != &c) push_to(*o, WIRE_FRAME_DEVICE_KEY_REQUEST, p);
            }
            return;
        }
        case WIRE_FRAME_SEND_RECOVERY_KEY: { /* the recovery key, sealed to one device of the account */
            const uint8_t *rid = f.fixed(WIRE_TAG_DEVICE_ID, 16), *box = f.fixed(WIRE_TAG_SEALED_RECOVERY_KEY, 80);
            // A request without a 16-byte device id or an 80-byte box is dropped without an
            // answer.
            if (!rid || !box) return;
            Writer w;
            w.put(WIRE_TAG_SEALED_RECOVERY_KEY, box, 80);
            if (!self->escrow_recovery.empty()) w.put(WIRE_TAG_ESCROW, self->escrow_recovery);
            for (Conn *o : user_conns(self->name))
                if (o->dev >= 0 && self->devices[(size_t)o->dev].id == bytes_of(rid, 16))
                    push_to(*o, WIRE_FRAME_RECOVERY_KEY_DELIVERY, w.bytes());
            return;
        }
        case WIRE_FRAME_EMAIL_SET:
        case WIRE_FRAME_EMAIL_CONFIRM:
        case WIRE_FRAME_EMAIL_REMOVE:
        case WIRE_FRAME_EMAIL_CANCEL_RESET: {
            // Four requests share one answer frame; the status stays 0 unless one of the branches
            // objects.
            uint8_t status = 0;
            if (f.type == WIRE_FRAME_EMAIL_SET) {
                std::string mail = f.text(WIRE_TAG_EMAIL);
                if (!opt.sends_email)
                    status = WIRE_EMAIL_NOT_SENT; /* the code could never arrive: keep no address waiting for it */
                else if (!auth_ok(*self, f, WIRE_TAG_AUTH_KEY))
                    status = WIRE_EMAIL_WRONG_PASSWORD;
                else if (mail.empty() || mail.size() > 254)
                    status = WIRE_EMAIL_NOT_USABLE;
                else {
                    // The new address waits here, and the confirmed one stays in use until
                    // WIRE_FRAME_EMAIL_CONFIRM brings the right code.
                    self->pending_email = mail;
                    Bytes r = random_bytes(4);
                    char code[8];
                    snprintf(code, sizeof(code), "%06u", (unsigned)(be32(r.data()) % 1000000u));
                    self->email_code = code;
                }
            } else if (f.type == WIRE_FRAME_EMAIL_CONFIRM) {
                // Having nothing to confirm is told apart from a wrong code. Both lengths have to
                // be six before six bytes are compared, as email_code is empty when no code is
                // under way.
                std::string code = f.text(WIRE_TAG_EMAIL_CODE);
                if (self->pending_email.empty())
                    status = WIRE_EMAIL_NOTHING_TO_CONFIRM;
                else if (code.size() != 6 || self->email_code.size() != 6 ||
                         crypto_equal(code.data(), self->email_code.data(), 6) != 1)
                    status = WIRE_EMAIL_WRONG_CODE;
                else {
                    self->email = self->pending_email;
                    self->pending_email.clear();
                    self->email_code.clear();
                }
            } else if (f.type == WIRE_FRAME_EMAIL_REMOVE) {
                if (!auth_ok(*self, f, WIRE_TAG_AUTH_KEY))
                    status = WIRE_EMAIL_WRONG_PASSWORD;
                else
                    self->email.clear();
            } else {
                // Drops both stages of a reset: the ten-byte code for the registration and the
                // six-digit code that is exchanged for it.
                self->reset_code.clear();
                self->email_code.clear();
            }
            if (take_forced(f.type, &forced_status)) status = forced_status;
            reply(c, WIRE_FRAME_EMAIL_RESULT, Writer().u8(WIRE_TAG_EMAIL_RESULT, status).bytes());
            return;
        }
        case WIRE_FRAME_REQUEST_EMAIL_INFO: {
            Writer w;
            if (!self->email.empty()) w.put(WIRE_TAG_EMAIL, self->email);
            if (!self->pending_email.empty()) w.put(WIRE_TAG_EMAIL_TEXT, self->pending_email);
            // Tells with a 1 that a reset code is waiting, which the user can withdraw by
            // WIRE_FRAME_EMAIL_CANCEL_RESET; the code itself is not sent.
            w.u64(WIRE_TAG_EMAIL_VALUE, self->reset_code.empty() ? 0 : 1);
            reply(c, WIRE_FRAME_EMAIL_INFO, w.bytes());
            return;
        }
        default:
            break;
    }

    /* The rest: default replies, with state only where a later answer needs it. */
    const uint8_t *cid = f.fixed(WIRE_TAG_CONV, 16);
    // Null for a missing id, an unknown conversation and one that the sender is not in, so the
    // cases below use cv as their test of membership. WIRE_FRAME_JOIN_CHANNEL has to look past it,
    // since its sender is not a member yet.
    Conv *cv = cid ? member_conv(c, bytes_of(cid, 16)) : nullptr;
    // A refusal travels with the list, so a client whose change was turned down still gets the
    // accounts as they stand.
    auto accounts = [&](uint8_t kind, uint8_t refused = 0) {
        Writer w;
        w.u8(WIRE_TAG_ACCOUNT_LIST_KIND, kind);
        if (refused) w.u8(WIRE_TAG_ROLE_REFUSED, refused);
        for (auto &kv : users) {
            if (kind == WIRE_ACCOUNT_LIST_PENDING && kv.second.approved) continue;
            w.put(WIRE_TAG_USER_ID, kv.second.id)
                .put(WIRE_TAG_USER_NAME, kv.first)
                .u8(WIRE_TAG_ROLE, kv.second.role)
                .u8(WIRE_TAG_ACCOUNT_STATUS, kv.second.approved ? 1 : 0);
        }
        reply(c, WIRE_FRAME_ACCOUNT_LIST, w.bytes());
    };
    /* The sender's role in the conversation named (-1: not a member), and
     * what it lets them do there: a server admin may both everywhere. */
    auto own_role = [&]() -> int {
        if (cv)
            for (const Member &m : cv->members)
                if (m.uid == self->id) return m.role;
        return -1;
    };
    // This and may_moderate need cv, so the rights reach the conversations that the sender belongs
    // to; a server admin then may act there whatever its role in them.
    auto may_administer = [&] { return cv && (own_role() == ROLE_ADMIN || self->role == ROLE_ADMIN); };
    auto may_moderate = [&] {
        const int r = own_role();
        return cv && (role_moderates(r) || self->role == ROLE_ADMIN);
    };
    // With no conversation to tell, the frame goes back to the sender alone, so the request still
    // gets an answer.
    auto concerned = [&](uint8_t type, const Bytes &p) {
        if (cv)
            for (Conn *o : members_conns(*cv, true))
                push_to(*o, type, p);
        else
            reply(c, type, p);
    };
    switch (f.type) {
        case WIRE_FRAME_LIST_PENDING_ACCOUNTS:
            accounts(WIRE_ACCOUNT_LIST_PENDING);
            return;
        case WIRE_FRAME_APPROVE_ACCOUNT:
        case WIRE_FRAME_SET_ACCOUNT_ROLE: {
            /* Only a server admin approves and sets roles, and the server
             * always keeps an admin; a refusal says why. */
            const uint8_t *uid = f.fixed(WIRE_TAG_USER_ID, 16);
            uint8_t v = 0, refused = 0;
            User *t = uid ? user_by_id(bytes_of(uid, 16)) : nullptr;
            // Counted over the whole server for the last-admin rule below. In that test f.u8 has
            // to stand before the comparisons with v, because it is what fills v.
            size_t admins = 0;
            for (auto &kv : users)
                admins += kv.second.role == ROLE_ADMIN;
            if (self->role != ROLE_ADMIN) {
                refused = WIRE_ROLE_REFUSED_NOT_ALLOWED;
            } else if (t && f.type == WIRE_FRAME_SET_ACCOUNT_ROLE && f.u8(WIRE_TAG_ROLE, &v) && t->role == ROLE_ADMIN &&
                       v != ROLE_ADMIN && admins <= 1) {
                refused = WIRE_ROLE_REFUSED_LAST_ADMIN;
            } else if (t) {
                // A request without a decision or role item changes nothing and is answered with
                // the unchanged list.
                if (f.type == WIRE_FRAME_APPROVE_ACCOUNT && f.u8(WIRE_TAG_ACCOUNT_DECISION, &v)) t->approved = v != 0;
                if (f.type == WIRE_FRAME_SET_ACCOUNT_ROLE && f.u8(WIRE_TAG_ROLE, &v)) t->role = v;
            }
            accounts(f.type == WIRE_FRAME_APPROVE_ACCOUNT ? WIRE_ACCOUNT_LIST_PENDING : WIRE_ACCOUNT_LIST_ALL, refused);
            return;
        }
        case WIRE_FRAME_SET_MODERATION_SCOPE:
        case WIRE_FRAME_LIST_ACCOUNTS:
            accounts(WIRE_ACCOUNT_LIST_ALL);
            return;
        case WIRE_FRAME_SET_MEMBER_LEVEL:
        case WIRE_FRAME_SET_MEMBER_CAN_POST: {
            /* A role is set by the conversation's admins, a member muted by
             * its admins and moderators, and a conversation keeps an admin;
             * the sender of a refused change is told why. */
            const uint8_t *uid = f.fixed(WIRE_TAG_MEMBER, 16);
            uint8_t v = 0, refused = 0;
            Member *target = nullptr;
            size_t admins = 0;
            // One pass both finds the target and counts the admins. Without a conversation it does
            // not run, and target stays null.
            for (size_t i = 0; cv && i < cv->members.size(); i++) {
                Member &m = cv->members[i];
                admins += m.role == ROLE_ADMIN;
                if (uid && m.uid == bytes_of(uid, 16)) target = &m;
            }
            if (f.type == WIRE_FRAME_SET_MEMBER_LEVEL ? !may_administer() : !may_moderate())
                refused = WIRE_ROLE_REFUSED_NOT_ALLOWED;
            else if (f.type == WIRE_FRAME_SET_MEMBER_LEVEL && target && f.u8(WIRE_TAG_MEMBER_LEVEL, &v) &&
                     target->role == ROLE_ADMIN && v != ROLE_ADMIN && admins <= 1)
                refused = WIRE_ROLE_REFUSED_LAST_ADMIN;
            if (refused) {
                // The refusal goes to the sender alone and names the conversation; when the
                // request carried no id there is nothing to name, and no answer goes out.
                if (cid)
                    reply(c, WIRE_FRAME_ROLES_CHANGED,
                          Writer().put(WIRE_TAG_CONV, cid, 16).u8(WIRE_TAG_ROLE_REFUSED, refused).bytes());
                return;
            }
            // The role changes after the refusals are settled, so the last admin is still an admin
            // when it is counted above.
            if (target && f.type == WIRE_FRAME_SET_MEMBER_LEVEL && f.u8(WIRE_TAG_MEMBER_LEVEL, &v)) target->role = v;
            if (target && f.type == WIRE_FRAME_SET_MEMBER_CAN_POST && f.u8(WIRE_TAG_CAN_POST, &v))
                target->muted = v == 0 ? 1 : 0;
            // The empty payload says just that something changed. It goes out even when the member
            // named was not found.
            concerned(WIRE_FRAME_ROLES_CHANGED, Bytes());
            return;
        }
        case WIRE_FRAME_LIST_CHANNELS: { /* the directory: public channels only, a private one is by invitation */
            Writer w;
            for (auto &kv : convs)
                if (kv.second.kind == CONV_CHANNEL && kv.second.visibility == 1)
                    w.put(WIRE_TAG_CONV, kv.first)
                        .u32(WIRE_TAG_MEMBER_COUNT, (uint32_t)kv.second.members.size())
                        .put(WIRE_TAG_TITLE, kv.second.title);
            reply(c, WIRE_FRAME_CHANNEL_LIST, w.bytes());
            return;
        }
        case WIRE_FRAME_JOIN_CHANNEL: { /* join a channel: a public one by a join request; a private one is by
                                           invitation only */
            auto it = cid ? convs.find(bytes_of(cid, 16)) : convs.end();
            if (it != convs.end() && it->second.kind == CONV_CHANNEL && it->second.visibility != 0 && !cv) {
                // Asking twice leaves one entry, so the reviewers do not see the same user twice.
                Conv &ch = it->second;
                if (std::find(ch.join_requests.begin(), ch.join_requests.end(), self->id) == ch.join_requests.end())
                    ch.join_requests.push_back(self->id);
                // Points concerned at the channel, so its members hear of the request; the asker
                // is not one of them and does not get this frame. When no request was possible and
                // cv is null, the asker gets it as an answer instead.
                cv = &ch;
            }
            concerned(WIRE_FRAME_MEMBERS_CHANGED, Bytes());
            return;
        }
        case WIRE_FRAME_REQUEST_MEMBERS: { /* the pending join requests of a conversation */
            // Under WIRE_TAG_DEVICE_KEY this list carries the account's identity key. A request
            // whose user has no account any more is left out.
            Writer w;
            if (cid) w.put(WIRE_TAG_CONV, cid, 16);
            if (cv)
                for (const Bytes &uid : cv->join_requests)
                    if (User *t = user_by_id(uid))
                        w.put(WIRE_TAG_USER_ID, uid)
                            .put(WIRE_TAG_DEVICE_KEY, t->identity)
                            .put(WIRE_TAG_USER_NAME, t->name);
            // These accounts were registered anew with a reset code. They are taken from the whole
            // server and not from the conversation named.
            for (auto &kv : users)
                if (kv.second.reset) w.put(WIRE_TAG_RESET_ACCOUNT, kv.second.id);
            reply(c, WIRE_FRAME_MEMBER_LIST, w.bytes());
            return;
        }
        case WIRE_FRAME_DENY_JOIN_REQUEST: {
            if (!may_moderate()) return; /* only staff settle join requests */
            const uint8_t *uid = f.fixed(WIRE_TAG_USER_ID, 16);
            if (cv && uid) {
                auto &jr = cv->join_requests;
                // An id that is not in the list leaves it unchanged, and the members are told in
                // either case.
                jr.erase(std::remove(jr.begin(), jr.end(), bytes_of(uid, 16)), jr.end());
            }
            concerned(WIRE_FRAME_MEMBERS_CHANGED, Bytes());
            return;
        }
        case WIRE_FRAME_DELETE_CONV_FOR_ALL: {
            /* Only the conversation's admins and moderators, or a server
             * admin, may delete it for everyone; anyone else is not
             * answered and nothing changes. */
            if (own_role() < 0 || !may_moderate()) return;
            // Copied because cv is destroyed by the erase. The members are told first, since
            // concerned reads their list from cv.
            Bytes id = cv->id;
            concerned(WIRE_FRAME_CONV_DELETED, Writer().put(WIRE_TAG_CONV, id).bytes());
            convs.erase(id);
            // Keeps the id barred: apply_member_keys does not create it again, and WIRE_FRAME_SYNC
            // tells devices that still list it.
            deleted_convs.insert(id);
            return;
        }
        case WIRE_FRAME_PURGE_MEMBER_MESSAGES:
            if (!may_moderate()) return; /* only staff purge a member's messages */
            if (cv) {
                const uint8_t *uid = f.fixed(WIRE_TAG_MEMBER, 16);
                // Stays 0 when the item is missing, which takes all of the member's messages. With
                // a cutoff of 500, sequence 499 stays and 500 goes; last_seq is not lowered, so a
                // purged number is not given out again.
                uint64_t cut = 0;
                f.u64(WIRE_TAG_CUTOFF, &cut);
                if (uid) {
                    auto &log = cv->log;
                    log.erase(std::remove_if(log.begin(), log.end(),
                                             [&](const Logged &e) { return e.sender.is(uid) && e.seq >= cut; }),
                              log.end());
                }
            }
            concerned(WIRE_FRAME_MEMBERS_CHANGED, Bytes());
            return;
        case WIRE_FRAME_REQUEST_VANISH_TIMER:
        case WIRE_FRAME_SET_VANISH_TIMER: {
            uint32_t v = 0;
            // Points at the conversation's timer, or without one at the user's own default. Both
            // requests answer with what the slot holds afterwards, so a set is confirmed by the
            // stored value.
            uint32_t *slot = cv ? &cv->timer : &self->default_timer;
            if (f.type == WIRE_FRAME_SET_VANISH_TIMER && f.u32(WIRE_TAG_VANISH_TIMER, &v)) *slot = v;
            Writer w;
            if (cv) w.put(WIRE_TAG_CONV, cv->id);
            reply(c, WIRE_FRAME_VANISH_TIMER, w.u32(WIRE_TAG_VANISH_TIMER, *slot).bytes());
            return;
        }
        case WIRE_FRAME_REQUEST_CONV_FLAGS:
        case WIRE_FRAME_SET_CONV_FLAGS: {
            uint32_t v = 0;
            // Changed for members; someone outside the conversation gets 0 as the flags, whatever
            // they are.
            if (cv && f.type == WIRE_FRAME_SET_CONV_FLAGS && f.u32(WIRE_TAG_CONV_FLAGS, &v)) cv->mask = v;
            Writer w;
            if (cid) w.put(WIRE_TAG_CONV, cid, 16);
            reply(c, WIRE_FRAME_CONV_FLAGS, w.u32(WIRE_TAG_CONV_FLAGS, cv ? cv->mask : 0).bytes());
            return;
        }
        case WIRE_FRAME_SEARCH_USERS:
            reply(c, WIRE_FRAME_USER_SEARCH_DONE, Bytes());
            return;
        case WIRE_FRAME_REQUEST_DIRECTORY:
            reply(c, WIRE_FRAME_DIRECTORY, directory);
            return;
        case WIRE_FRAME_JOIN_INVITE:
        case WIRE_FRAME_LEAVE_INSTANCE:
        case WIRE_FRAME_CREATE_INVITE:
        case WIRE_FRAME_REVOKE_INVITE:
        case WIRE_FRAME_SAVE_CATEGORIES:
        case WIRE_FRAME_SET_CHANNEL_CATEGORY:
        case WIRE_FRAME_INSTANCE_MODERATE:
        case WIRE_FRAME_INSTANCE_SET_ROLE: {
            const uint8_t *iid = f.fixed(WIRE_TAG_INSTANCE_ID, 16);
            // Owns the bytes that iid points to after a join, so it has to live, unchanged, until
            // the end of this case.
            Bytes joined;
            uint8_t result = 0;
            if (f.type == WIRE_FRAME_JOIN_INVITE) {
                /* An invite joins only when it was issued (its first 16 bytes
                 * are the token) and has uses left; the joiner becomes a
                 * member of its instance. */
                const uint8_t *token = f.fixed(WIRE_TAG_INVITE_ID, 16);
                // Holds until an invite matches. The value also ends the outer loop: once it
                // differs, joined or used up, no further instance is searched.
                result = WIRE_INSTANCE_UNKNOWN_INVITE;
                for (auto &entry : instances) {
                    for (Instance::Invite &inv : entry.second.invites) {
                        if (!token || inv.key.size() < 16 || memcmp(inv.key.data(), token, 16) != 0) continue;
                        // A limit of 0 means no limit. With a limit of 3 the invite works while
                        // used is 0, 1 or 2.
                        if (inv.limit != 0 && inv.used >= inv.limit) {
                            result = WIRE_INSTANCE_USED_UP;
                            break;
                        }
                        // Counted for each accepted request; someone who is a member already uses
                        // one up too but gets no second entry in the list below.
                        inv.used++;
                        result = 0;
                        joined = entry.first;
                        auto &members = entry.second.members;
                        if (std::none_of(members.begin(), members.end(),
                                         [&](const std::pair<Bytes, uint8_t> &m) { return m.first == self->id; }))
                            members.emplace_back(self->id, 0);
                        break;
                    }
                    if (result != WIRE_INSTANCE_UNKNOWN_INVITE) break;
                }
                if (!joined.empty()) iid = joined.data();
            }
            Writer w;
            w.u8(WIRE_TAG_INSTANCE_STATUS, result);
            if (iid) w.put(WIRE_TAG_INSTANCE_ID, iid, 16);
            if (f.type == WIRE_FRAME_CREATE_INVITE && iid) {
                Instance::Invite inv;
                // The first 16 of these bytes are the token that the answer returns and that
                // WIRE_FRAME_JOIN_INVITE compares; the whole key shows up in
                // WIRE_FRAME_INVITE_LIST.
                inv.key = random_bytes(32);
                // Expiry and limit keep their initial values when the request leaves them out.
                f.u64(WIRE_TAG_INVITE_EXPIRY, &inv.expiry);
                f.u32(WIRE_TAG_INVITE_USE_LIMIT, &inv.limit);
                inv.creator = self->id;
                instances[bytes_of(iid, 16)].invites.push_back(inv);
                w.put(WIRE_TAG_INVITE_ID, Bytes(inv.key.begin(), inv.key.begin() + 16));
            }
            const uint8_t *uid = f.fixed(WIRE_TAG_USER_ID, 16);
            uint8_t action = 0;
            // The count test has to come before instances is indexed, as the index operator would
            // make an empty instance for an unknown id.
            if (f.type == WIRE_FRAME_INSTANCE_MODERATE && iid && uid && f.u8(WIRE_TAG_MODERATE_ACTION, &action) &&
                instances.count(bytes_of(iid, 16))) {
                /* 0 kick, 1 ban (out of the members, onto the banned list), 2 unban */
                Instance &in = instances[bytes_of(iid, 16)];
                const Bytes who = bytes_of(uid, 16);
                if (action <= 1)
                    in.members.erase(std::remove_if(in.members.begin(), in.members.end(),
                                                    [&](const std::pair<Bytes, uint8_t> &m) { return m.first == who; }),
                                     in.members.end());
                if (action == 1 && std::find(in.banned.begin(), in.banned.end(), who) == in.banned.end())
                    in.banned.push_back(who);
                if (action == 2) in.banned.erase(std::remove(in.banned.begin(), in.banned.end(), who), in.banned.end());
            }
            reply(c, WIRE_FRAME_INSTANCE_RESULT, w.bytes());
            if (iid && (f.type == WIRE_FRAME_JOIN_INVITE || f.type == WIRE_FRAME_LEAVE_INSTANCE ||
                        f.type == WIRE_FRAME_INSTANCE_MODERATE)) {
                // Members are read after the change, so someone who just joined is told, while
                // someone kicked or banned is not.
                auto it = instances.find(bytes_of(iid, 16));
                if (it != instances.end())
                    for (auto &m : it->second.members)
                        if (User *t = user_by_id(m.first))
                            for (Conn *o : user_conns(t->name))
                                push_to(*o, WIRE_FRAME_DIRECTORY_CHANGED, Bytes());
            }
            return;
        }
        case WIRE_FRAME_LIST_INVITES: {
            const uint8_t *iid = f.fixed(WIRE_TAG_INSTANCE_ID, 16);
            Writer w;
            // An unknown instance gives an empty list, the same as one without invites.
            auto it = iid ? instances.find(bytes_of(iid, 16)) : instances.end();
            if (it != instances.end())
                for (const Instance::Invite &inv : it->second.invites)
                    w.put(WIRE_TAG_INVITE_KEY, inv.key)
                        .u64(WIRE_TAG_INVITE_EXPIRY, inv.expiry)
                        .u32(WIRE_TAG_INVITE_USE_LIMIT, inv.limit)
                        .u32(WIRE_TAG_INVITE_USE_COUNT, inv.used)
                        .put(WIRE_TAG_USER_ID, inv.creator);
            reply(c, WIRE_FRAME_INVITE_LIST, w.bytes());
            return;
        }
        case WIRE_FRAME_REQUEST_INSTANCE_IMAGE: {
            const uint8_t *iid = f.fixed(WIRE_TAG_INSTANCE_ID, 16);
            Writer w;
            if (iid) {
                w.put(WIRE_TAG_INSTANCE_ID, iid, 16);
                auto it = instances.find(bytes_of(iid, 16));
                if (it != instances.end() && !it->second.image.empty()) w.put(WIRE_TAG_IMAGE, it->second.image);
            }
            reply(c, WIRE_FRAME_INSTANCE_IMAGE, w.bytes());
            return;
        }
        case WIRE_FRAME_REQUEST_INSTANCE_MEMBERS: {
            const uint8_t *iid = f.fixed(WIRE_TAG_INSTANCE_ID, 16);
            Writer w;
            if (iid) {
                w.put(WIRE_TAG_INSTANCE_ID, iid, 16);
                auto it = instances.find(bytes_of(iid, 16));
                if (it != instances.end()) {
                    for (auto &m : it->second.members) {
                        // An entry is the user's id with the byte kept beside it at the end, 17
                        // bytes in all; a member who came by an invite has 0 there.
                        Bytes e = m.first;
                        e.push_back(m.second);
                        w.put(WIRE_TAG_INSTANCE_MEMBER, e);
                    }
                    for (const Bytes &b : it->second.banned)
                        w.put(WIRE_TAG_INSTANCE_OTHER, b);
                }
            }
            reply(c, WIRE_FRAME_INSTANCE_MEMBERS, w.bytes());
            return;
        }
        case WIRE_FRAME_AFTER_SIGNIN:
            reply(c, WIRE_FRAME_REFRESH_END, Bytes());
            return;
        case WIRE_FRAME_SET_CONV_TITLE:
            if (cv) {
                // A request without a title item clears the title. Someone who is not a member
                // changes nothing and gets no answer.
                cv->title = f.find(WIRE_TAG_TITLE) ? f.find(WIRE_TAG_TITLE)->value : Bytes();
                concerned(WIRE_FRAME_MEMBERS_CHANGED, Bytes());
            }
            return;
        default:
            return; /* unknown types are ignored */
    }
}

}  // namespace ts
