/* The session state machine, the opening exchanges and the frame senders. */
#include "client_session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "account_keys.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "msg_store.h"
#include "pack_store.h"
#include "q_log.h"
#include "store_batch.h"
#include "text_rules.h"
#include "wire_codec.h"
#include "wire_results.h"

#include "client_session_contents.h"
#include "client_session_internal.h"

// A state of 32 or more counts as not final. The range test comes first because shifting a 32-bit
// value by its width or more is undefined.
int kestrune_cs_is_final(uint32_t state) { return state < 32 && ((CS_FINAL_MASK >> state) & 1u) != 0; }

static void set_state(cs_session *s, uint32_t state) { s->state = state; }

static void set_error(cs_session *s, const char *text) { snprintf(s->error, sizeof(s->error), "%s", text ? text : ""); }

// Builds a session without touching the network; the first kestrune_cs_step derives the key and
// connects. Returns NULL for a missing required parameter or when memory runs out, and the caller
// releases the result with kestrune_cs_free.
cs_session *kestrune_cs_new(const kestrune_cs_params *p) {
    if (!p || !p->host || !p->port || !p->user_name || !p->password || !p->pin_file) return NULL;
    // A recovery reset opens the stored identity with the recovery key, so without one the
    // exchange could not finish.
    if (p->recovery_reset && !p->recovery_key) return NULL;
    // Registering and signing in use the device keys. Only fetching the account key, a recovery
    // reset and the e-mail errands can do without them.
    if (!p->keys && !p->fetch_account_key && !p->recovery_reset && p->email_mode == CS_EMAIL_NONE) return NULL;
    cs_session *s = (cs_session *)calloc(1, sizeof(cs_session));
    if (!s) return NULL;
    s->secret = (cs_secrets *)crypto_secure_alloc(sizeof(cs_secrets));
    s->connection = conn_new();
    if (!s->secret || !s->connection) {
        // The calloc left each pointer not yet filled at NULL, so the ordinary release can take a
        // half-built session.
        kestrune_cs_free(s);
        return NULL;
    }
    // A shallow copy: the strings, keys, store and hooks it points to stay the caller's and must
    // remain valid for as long as the session uses them. Only the authentication key gets a copy
    // of its own.
    s->params = *p;
    s->params.auth_key = NULL; /* the copy below is the session's own */
    if (p->auth_key) {
        memcpy(s->secret->auth_key, p->auth_key, 32);
        // With a key handed in, the first step skips the slow derivation from the password.
        s->have_auth = 1;
    }
    // A caller's area is used in place, so what it already holds carries over into this session
    // and stays there after it. Without one the session uses its own member, which goes with it.
    s->pair_area = p->pair_area ? p->pair_area : &s->own_pairs;
    s->shares_out = p->key_shares ? p->key_shares : &s->own_shares;
    // Shares already marked as sent in the area handed over went out before this session existed,
    // so they are told apart from the ones it sends itself.
    for (kestrune_key_share &e : s->shares_out->out)
        if (e.sent) e.earlier = 1;
    return s;
}

// Releases the session and what it owns; areas and objects passed in by the caller are left alone.
// Buffers that held keys or message content go through crypto_secure_free and the struct itself is
// wiped last, so nothing may read a field after that.
void kestrune_cs_free(cs_session *s) {
    if (!s) return;
    cs_results_free(s);
    cs_waiting_changes_free(s);
    conn_free(s->connection);
    free(s->held_marks);
    free(s->resend_list);
    free(s->reshares);
    free(s->removals);
    cs_vouch_free(s);
    crypto_secure_free(s->seal_scratch[0]);
    crypto_secure_free(s->seal_scratch[1]);
    for (uint8_t *buf : s->open_scratch)
        crypto_secure_free(buf); /* wipes */
    crypto_secure_free(s->conv_scratch);
    crypto_secure_free(s->tag_keys);
    crypto_secure_free(s->secret); /* wipes the authentication and account keys and the e-mail result */
    crypto_wipe(s, sizeof(*s));
    free(s);
}

// Tells the caller that long work such as a key derivation or a durable write is starting. Each
// begin needs its cs_slow_end on every path, so callers keep the result in a variable, call the
// end, and only then test the result.
void cs_slow_begin(const cs_session *s) {
    if (s->params.slow_begin) s->params.slow_begin(s->params.slow_user);
}

void cs_slow_end(const cs_session *s) {
    if (s->params.slow_end) s->params.slow_end(s->params.slow_user);
}

/* ---- senders ---- */

static void stamp_send(cs_session *s) { s->last_send = engine_mono_ms(); }

// Builds header and payload in one stack buffer and hands them to the connection in a single call.
// A NULL payload is accepted only with length 0. Returns 0 or -1, and a failed send leaves the
// session state alone: the caller decides what it means.
int cs_send_frame(cs_session *s, uint8_t type, const uint8_t *payload, size_t length) {
    if (!s || length > CS_FRAME_PAYLOAD_MAX || (!payload && length)) return -1;
    uint8_t buf[CS_FRAME_PAYLOAD_MAX + FRAME_HEADER_SIZE];
    size_t n = 0;
    int rc = -1;
    if (frame_header_build(type, payload, (uint32_t)length, buf, sizeof(buf), &n) == WIRE_OK)
        rc = conn_send(s->connection, buf, n) == 0 ? 0 : -1;
    // Done whether or not the send worked, since the buffer holds the secret payload in both
    // cases.
    if (conn_frame_is_secret(type)) crypto_wipe(buf, length + FRAME_HEADER_SIZE);
    // Only a frame the connection accepted moves the time the keep-alive in kestrune_cs_step is
    // measured from.
    if (rc == 0) stamp_send(s);
    return rc;
}

int cs_send_empty(cs_session *s, uint8_t type) { return cs_send_frame(s, type, NULL, 0); }

// The same contract as cs_send_frame for payloads too large for the stack: the buffer comes from
// the heap, and running out of memory is one more way to get -1.
int cs_send_frame_large(cs_session *s, uint8_t type, const uint8_t *payload, size_t length) {
    if (!s || length > CS_LARGE_PAYLOAD_MAX || (!payload && length)) return -1;
    size_t cap = length + FRAME_HEADER_SIZE, n = 0;
    uint8_t *buf = (uint8_t *)malloc(cap);
    if (!buf) return -1;
    int rc = -1;
    if (frame_header_build(type, payload, (uint32_t)length, buf, cap, &n) == WIRE_OK)
        rc = conn_send(s->connection, buf, n) == 0 ? 0 : -1;
    if (conn_frame_is_secret(type)) crypto_wipe(buf, cap);
    free(buf);
    if (rc == 0) stamp_send(s);
    return rc;
}

/* ---- readers ---- */

static int frame_payload(const uint8_t *frame, size_t length, const uint8_t **payload, size_t *plen) {
    frame_header h;
    if (!frame || frame_header_parse(frame, length, &h) != WIRE_OK) return -1;
    // The buffer must hold exactly one frame. Trailing bytes are refused just like a cut-off
    // payload.
    if ((size_t)h.payload_length + FRAME_HEADER_SIZE != length) return -1;
    *payload = frame + FRAME_HEADER_SIZE;
    *plen = h.payload_length;
    return 0;
}

// Finds a field of exactly the given size. The result is a pointer and not a copy, so a handler
// copies what it wants to keep, as handle_hello does with the server key.
int cs_frame_get_fixed(const uint8_t *frame, size_t length, uint8_t tag, uint32_t exact, const uint8_t **out) {
    const uint8_t *p;
    size_t n;
    if (!out || frame_payload(frame, length, &p, &n) != 0) return -1;
    return tlv_find_exact(p, n, tag, exact, out) == WIRE_OK ? 0 : -1;
}

// A field that is missing or not one byte long gives -1 and leaves out untouched.
int cs_frame_get_u8(const uint8_t *frame, size_t length, uint8_t tag, uint8_t *out) {
    const uint8_t *v;
    if (!out || cs_frame_get_fixed(frame, length, tag, 1, &v) != 0) return -1;
    *out = v[0];
    return 0;
}

int cs_frame_get_u64(const uint8_t *frame, size_t length, uint8_t tag, uint64_t *out) {
    const uint8_t *v;
    if (!out || cs_frame_get_fixed(frame, length, tag, 8, &v) != 0) return -1;
    return tlv_get_u64(v, 8, out) == WIRE_OK ? 0 : -1;
}

// Gives -1 for a malformed frame. That equals no frame type, so the handlers before sign-in need
// no separate check: such a frame ends in their failure branch.
static int frame_type(const uint8_t *frame, size_t length) {
    frame_header h;
    if (frame_header_parse(frame, length, &h) != WIRE_OK) return -1;
    if ((size_t)h.payload_length + FRAME_HEADER_SIZE != length) return -1;
    return h.type;
}

/* ---- the opening requests ---- */

static size_t name_length(const char *name) { return name ? strlen(name) : 0; }

// Finishes the writer and sends the frame. Callers ignore the result of each tlv_put, so the
// finish is the one check before anything leaves. The whole buffer is wiped on success and failure
// alike, because it often carries the authentication key.
static int send_built(cs_session *s, uint8_t type, tlv_writer *w, uint8_t *buf, size_t cap) {
    size_t n = 0;
    int rc = tlv_writer_finish(w, &n) == WIRE_OK ? cs_send_frame(s, type, buf, n) : -1;
    crypto_wipe(buf, cap);
    return rc;
}

// Sends the new account: its name, the authentication key, the public keys and the identity seed
// sealed under the password. That sealed record lets another device get the identity back later,
// through handle_account_key, with the password alone.
static int cs_send_register(cs_session *s) {
    const device_keys *k = s->params.keys;
    const char *user = s->params.user_name;
    size_t ulen = name_length(user);
    if (!k || ulen < 1 || ulen > 32) return -1;
    uint8_t escrow[ESCROW_RECORD_LEN];
    // Wipes the sealed record on every return below, the early ones included.
    CRYPTO_WIPE_ON_EXIT(escrow);
    cs_slow_begin(s);
    int sealed = escrow_seal_password(s->params.password, user, k->identity_seed, escrow);
    cs_slow_end(s);
    if (sealed != 0) return -1;
    uint8_t buf[512];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    tlv_put(&w, WIRE_TAG_USER_NAME, user, (uint32_t)ulen);
    tlv_put(&w, WIRE_TAG_AUTH_KEY, s->secret->auth_key, 32);
    tlv_put(&w, WIRE_TAG_IDENTITY_KEY, k->identity_pub, 32);
    tlv_put(&w, WIRE_TAG_DEVICE_KEY, k->dh_pub, 32);
    tlv_put(&w, WIRE_TAG_SIGNING_KEY, k->sign_pub, 32);
    tlv_put(&w, WIRE_TAG_SIGNATURE, k->identity_sig, 64);
    tlv_put(&w, WIRE_TAG_ESCROW, escrow, ESCROW_RECORD_LEN);
    // Exactly 10 bytes are read whatever the string's length, so a reset code handed to the
    // session must have at least that many.
    if (s->params.reset_code) tlv_put(&w, WIRE_TAG_RESET_CODE, s->params.reset_code, 10);
    return send_built(s, WIRE_FRAME_REGISTER, &w, buf, sizeof(buf));
}

static int cs_send_email_request(cs_session *s) {
    const char *user = s->params.user_name;
    size_t ulen = name_length(user);
    uint8_t buf[318];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    uint8_t type;
    // The user name field changes meaning with the mode: for a look-up it is an e-mail address of
    // 1 to 254 bytes, otherwise an account name of 1 to 32.
    switch (s->params.email_mode) {
        case CS_EMAIL_LOOKUP:
            if (ulen < 1 || ulen > 254) return -1;
            type = WIRE_FRAME_EMAIL_LOOKUP;
            tlv_put(&w, WIRE_TAG_EMAIL, user, (uint32_t)ulen);
            break;
        case CS_EMAIL_ASK_CODE:
            if (ulen < 1 || ulen > 32) return -1;
            type = WIRE_FRAME_EMAIL_ASK_CODE;
            tlv_put(&w, WIRE_TAG_USER_NAME, user, (uint32_t)ulen);
            break;
        case CS_EMAIL_CONFIRM_CODE:
            if (ulen < 1 || ulen > 32 || !s->params.email_code || strlen(s->params.email_code) != 6) return -1;
            type = WIRE_FRAME_EMAIL_CONFIRM_CODE;
            tlv_put(&w, WIRE_TAG_USER_NAME, user, (uint32_t)ulen);
            tlv_put(&w, WIRE_TAG_EMAIL_CODE, s->params.email_code, 6);
            break;
        default:
            return -1;
    }
    return send_built(s, type, &w, buf, sizeof(buf));
}

// Sends the one request this session was made for and moves to the state that awaits its answer.
// When several options are set the first in this order wins: e-mail errand, recovery reset, key
// fetch, new account, plain sign-in. A request that could not be built or sent ends the session as
// failed.
static void start_opening(cs_session *s) {
    const char *user = s->params.user_name;
    size_t ulen = name_length(user);
    uint8_t buf[96];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    int rc;
    uint32_t next;
    if (s->params.email_mode != CS_EMAIL_NONE) {
        rc = cs_send_email_request(s);
        next = CS_STATE_EMAIL_SENT;
    } else if (s->params.recovery_reset) {
        // The comma operator fills the writer before send_built finishes it. A name of 0 or 33
        // bytes skips both and gives -1, so nothing is sent.
        rc = ulen >= 1 && ulen <= 32 ? (tlv_put(&w, WIRE_TAG_USER_NAME, user, (uint32_t)ulen),
                                        send_built(s, WIRE_FRAME_RECOVERY_START, &w, buf, sizeof(buf)))
                                     : -1;
        next = CS_STATE_RECOVERING;
    } else if (s->params.fetch_account_key) {
        rc = -1;
        if (ulen >= 1 && ulen <= 32) {
            tlv_put(&w, WIRE_TAG_USER_NAME, user, (uint32_t)ulen);
            tlv_put(&w, WIRE_TAG_AUTH_KEY, s->secret->auth_key, 32);
            rc = send_built(s, WIRE_FRAME_FETCH_ACCOUNT_KEY, &w, buf, sizeof(buf));
        }
        next = CS_STATE_FETCHING_KEY;
    } else if (s->params.create_account) {
        rc = cs_send_register(s);
        next = CS_STATE_REGISTERING;
    } else {
        rc = ulen >= 1 && ulen <= 32 ? (tlv_put(&w, WIRE_TAG_USER_NAME, user, (uint32_t)ulen),
                                        send_built(s, WIRE_FRAME_SIGNIN, &w, buf, sizeof(buf)))
                                     : -1;
        next = CS_STATE_SIGNING_IN;
    }
    crypto_wipe(buf, sizeof(buf));
    set_state(s, rc == 0 ? next : (uint32_t)CS_STATE_FAILED);
}

/* ---- frame handlers before sign-in ---- */

static void handle_hello(cs_session *s, const uint8_t *f, size_t n) {
    const uint8_t *key;
    if (frame_type(f, n) != WIRE_FRAME_SERVER_HELLO || cs_frame_get_fixed(f, n, WIRE_TAG_SERVER_KEY, 32, &key) != 0) {
        set_state(s, CS_STATE_FAILED);
        return;
    }
    // Kept before the pin is checked, because the sign-in proof and the recovery statement both
    // sign over this key.
    memcpy(s->server_key, key, 32);
    cs_slow_begin(s); /* a first pin is a durable write */
    const int pin = server_pin_check(s->params.pin_file, key);
    cs_slow_end(s);
    // A first contact is accepted and pinned; later ones must show the same key. In the other
    // cases the opening request is never sent, so neither the user name nor the authentication key
    // goes out on this connection.
    switch (pin) {
        case PIN_NEW:
        case PIN_SAME:
            start_opening(s);
            return;
        case PIN_CHANGED:
            q_log(LOG_WARNING, "session: the server's identity key differs from the pinned one");
            set_state(s, CS_STATE_KEY_CHANGED);
            return;
        default:
            /* Never pinned again on a guess: the person is told. */
            set_error(s, pin == PIN_DAMAGED ? "the pinned server key file is damaged"
                                            : "the pinned server key file cannot be read");
            q_log(LOG_ERR, "session: %s (%s): this server cannot be checked", s->error, s->params.pin_file);
            // Sets this failure apart from a network or protocol failure, which also ends in the
            // failed state.
            s->result_code = CS_RESULT_PIN_FILE;
            set_state(s, CS_STATE_FAILED);
            return;
    }
}

static void handle_register_reply(cs_session *s, const uint8_t *f, size_t n) {
    uint8_t status;
    if (frame_type(f, n) != WIRE_FRAME_REGISTER_RESULT ||
        cs_frame_get_u8(f, n, WIRE_TAG_REGISTER_STATUS, &status) != 0) {
        set_state(s, CS_STATE_FAILED);
        return;
    }
    // Both outcomes end as created and leave the result code untouched, so the state alone does
    // not tell a new account from a device added to an existing one.
    if (status == 0 || status == WIRE_REGISTER_DEVICE_ADDED) {
        set_state(s, CS_STATE_CREATED);
        return;
    }
    s->result_code = status;
    set_state(s, CS_STATE_REGISTRATION_REFUSED);
}

// Enters the signed-in state and prepares what the following steps rely on: the user id, the role,
// the own profile and the packs still to be fetched.
static void signed_in(cs_session *s, const uint8_t *uid, uint8_t role) {
    s->user_id = user_id::from(uid);
    s->role = role;
    set_state(s, CS_STATE_SIGNED_IN);
    s->signed_in_ms = engine_mono_ms();
    const device_keys *k = s->params.keys;
    if (k)
        q_log(LOG_INFO, "session: signed in as device %02x%02x%02x%02x", k->dh_pub[0], k->dh_pub[1], k->dh_pub[2],
              k->dh_pub[3]);
    const char *user = s->params.user_name;
    if (s->params.store && user && user[0]) {
        char name[65] = {0}, about[129] = {0};
        // With no profile or an empty name in the store, the user name becomes the first display
        // name. A name already stored is kept. A failed write is only logged and the sign-in
        // stands.
        if (ms_profile(s->params.store, name, sizeof(name), about, sizeof(about)) < 0 || name[0] == 0) {
            if (ms_set_profile(s->params.store, user, NULL) < 0)
                q_log(LOG_WARNING, "session: the own profile could not be stored");
        }
    }
    s->pack_failed = 0;
    // One bit for each pack the caller gave a place for; cs_pack_step, run in every signed-in
    // step, works from these.
    s->pack_wanted =
        (s->params.emoji_pack ? CS_PACK_BIT_EMOJI : 0) | (s->params.sticker_pack ? CS_PACK_BIT_STICKER : 0);
}

// Takes both answers of the sign-in. The challenge is answered with a signed proof and the state
// stays at signing in; the next frame then brings the acceptance or the refusal. Anything
// malformed or unexpected fails the session.
static void handle_login(cs_session *s, const uint8_t *f, size_t n) {
    int type = frame_type(f, n);
    if (type == WIRE_FRAME_CHALLENGE) {
        const uint8_t *challenge;
        const device_keys *k = s->params.keys;
        size_t ulen = name_length(s->params.user_name);
        // The limit of 32 bytes is what keeps the name inside msg, which has 96 bytes with 64
        // already taken.
        if (!k || ulen > 32 || cs_frame_get_fixed(f, n, WIRE_TAG_CHALLENGE, 32, &challenge) != 0) {
            set_state(s, CS_STATE_FAILED);
            return;
        }
        uint8_t msg[96], sig[64], buf[128];
        // The signed text is the challenge, the server's key and the user name in a row. For a
        // name of 4 bytes that is 32 + 32 + 4 = 68 bytes. With the server key inside, a proof made
        // for one server does not fit another.
        memcpy(msg, challenge, 32);
        memcpy(msg + 32, s->server_key, 32);
        memcpy(msg + 64, s->params.user_name, ulen);
        int rc = crypto_ed25519_sign(k->sign_seed, msg, 64 + ulen, sig);
        if (rc == 0) {
            tlv_writer w;
            tlv_writer_init(&w, buf, sizeof(buf));
            tlv_put(&w, WIRE_TAG_AUTH_KEY, s->secret->auth_key, 32);
            tlv_put(&w, WIRE_TAG_CHALLENGE_SIGNATURE, sig, 64);
            rc = send_built(s, WIRE_FRAME_SIGNIN_PROOF, &w, buf, sizeof(buf));
        }
        crypto_wipe(msg, sizeof(msg));
        crypto_wipe(sig, sizeof(sig));
        if (rc != 0) set_state(s, CS_STATE_FAILED);
        return;
    }
    if (type == WIRE_FRAME_SIGNED_IN) {
        const uint8_t *uid;
        uint8_t role;
        if (cs_frame_get_fixed(f, n, WIRE_TAG_USER_ID, 16, &uid) != 0 ||
            cs_frame_get_u8(f, n, WIRE_TAG_ROLE, &role) != 0) {
            set_state(s, CS_STATE_FAILED);
            return;
        }
        signed_in(s, uid, role);
        return;
    }
    uint8_t reason;
    // A refusal counts only with its reason; without one the frame falls through to the failed
    // state.
    if (type == WIRE_FRAME_SIGNIN_REFUSED && cs_frame_get_u8(f, n, WIRE_TAG_REFUSED_REASON, &reason) == 0) {
        s->result_code = reason;
        set_state(s, CS_STATE_REFUSED);
        return;
    }
    set_state(s, CS_STATE_FAILED);
}

/* The opened seed must be the identity the server named, or a server could
 * hand this device another identity. */
static int seed_matches(const uint8_t seed[32], const uint8_t identity_pub[32]) {
    uint8_t pub[32];
    // A seed whose public key cannot be computed counts as a mismatch.
    int ok = crypto_ed25519_public(seed, pub) == 0 && crypto_equal(pub, identity_pub, 32) == 1;
    crypto_wipe(pub, sizeof(pub));
    return ok;
}

// Receives the sealed identity seed and opens it with the password. A refusal by the server passes
// on its status, while a record that does not open, or opens to another identity, is refused here
// with a result code of the client's own.
static void handle_account_key(cs_session *s, const uint8_t *f, size_t n) {
    uint8_t status;
    if (frame_type(f, n) != WIRE_FRAME_ACCOUNT_KEY ||
        cs_frame_get_u8(f, n, WIRE_TAG_ACCOUNT_KEY_STATUS, &status) != 0) {
        set_state(s, CS_STATE_FAILED);
        return;
    }
    if (status != 0) {
        s->result_code = status;
        set_state(s, CS_STATE_KEY_REFUSED);
        return;
    }
    const uint8_t *idk, *record;
    if (cs_frame_get_fixed(f, n, WIRE_TAG_IDENTITY_KEY, 32, &idk) != 0 ||
        cs_frame_get_fixed(f, n, WIRE_TAG_ESCROW, ESCROW_RECORD_LEN, &record) != 0) {
        set_state(s, CS_STATE_FAILED);
        return;
    }
    // The seed is opened straight into the secure allocation, so no copy of it lies on the stack.
    uint8_t *seed = s->secret->account_key;
    cs_slow_begin(s);
    int opened = escrow_open_password(s->params.password, s->params.user_name, idk, record, ESCROW_RECORD_LEN, seed);
    cs_slow_end(s);
    if (opened == 0 && seed_matches(seed, idk)) {
        s->account_key_ready = 1;
        set_state(s, CS_STATE_KEY_READY);
        return;
    }
    // A failed opening may have written part of a seed, and a mismatched one is a whole foreign
    // seed. Neither may stay behind.
    crypto_wipe(seed, 32);
    s->result_code = CS_RESULT_KEY_MATERIAL;
    set_state(s, CS_STATE_KEY_REFUSED);
}

static void handle_recovery_reply(cs_session *s, const uint8_t *f, size_t n) {
    int type = frame_type(f, n);
    uint8_t status;
    if ((type != WIRE_FRAME_RECOVERY_CHALLENGE && type != WIRE_FRAME_RECOVERY_RESULT) ||
        cs_frame_get_u8(f, n, WIRE_TAG_RECOVERY_STATUS, &status) != 0) {
        set_state(s, CS_STATE_FAILED);
        return;
    }
    // Checked before the frame types part, so the server can refuse either the request or the
    // finished statement.
    if (status != 0) {
        s->result_code = status;
        set_state(s, CS_STATE_RECOVERY_REFUSED);
        return;
    }
    if (type == WIRE_FRAME_RECOVERY_RESULT) {
        /* "done" only answers this connection's own statement */
        set_state(s, s->recovery_statement_sent ? CS_STATE_RECOVERED : CS_STATE_FAILED);
        return;
    }
    const uint8_t *idk, *record, *challenge;
    if (cs_frame_get_fixed(f, n, WIRE_TAG_IDENTITY_KEY, 32, &idk) != 0 ||
        cs_frame_get_fixed(f, n, WIRE_TAG_ESCROW, ESCROW_RECORD_LEN, &record) != 0 ||
        cs_frame_get_fixed(f, n, WIRE_TAG_CHALLENGE, 32, &challenge) != 0) {
        set_state(s, CS_STATE_FAILED);
        return;
    }
    uint8_t seed[32], fresh[ESCROW_RECORD_LEN], sig[64], buf[194];
    // The guards wipe these buffers on every return, the refusals in the middle included.
    CRYPTO_WIPE_ON_EXIT(seed);
    CRYPTO_WIPE_ON_EXIT(fresh);
    CRYPTO_WIPE_ON_EXIT(buf);
    const char *user = s->params.user_name;
    // The recovery key opens the old record and the same seed is sealed again under the new
    // password. The identity therefore stays as it was; only the password and the authentication
    // key change.
    int ok = escrow_open_recovery_key(s->params.recovery_key, user, idk, record, ESCROW_RECORD_LEN, seed) == 0 &&
             seed_matches(seed, idk);
    if (ok) {
        cs_slow_begin(s);
        ok = escrow_seal_password(s->params.password, user, seed, fresh) == 0;
        cs_slow_end(s);
    }
    // The test of ok comes first, so a seed that did not open or match never signs anything. The
    // statement covers the new authentication key and the new record along with the challenge and
    // the server key.
    if (!ok || recover_statement_sign(seed, challenge, s->server_key, user, s->secret->auth_key, fresh, sig) != 0) {
        s->result_code = CS_RESULT_KEY_MATERIAL;
        set_state(s, CS_STATE_RECOVERY_REFUSED);
        return;
    }
    // The seed has done its work once the statement is signed, so it is gone before anything is
    // sent.
    crypto_wipe(seed, sizeof(seed));
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof(buf));
    tlv_put(&w, WIRE_TAG_NEW_AUTH_KEY, s->secret->auth_key, 32);
    tlv_put(&w, WIRE_TAG_ESCROW, fresh, ESCROW_RECORD_LEN);
    tlv_put(&w, WIRE_TAG_SIGNATURE, sig, 64);
    if (send_built(s, WIRE_FRAME_RECOVERY_FINISH, &w, buf, sizeof(buf)) != 0) {
        set_state(s, CS_STATE_FAILED);
        return;
    }
    // Set only after the send succeeded. A result frame that comes without it fails the session
    // instead of reporting a recovery.
    s->recovery_statement_sent = 1;
}

static void handle_email_reply(cs_session *s, const uint8_t *f, size_t n) {
    kestrune_cs_email_result *r = &s->secret->email;
    // Clears the previous answer first, so that an old reset code or name cannot mix with the new
    // one.
    crypto_wipe(r, sizeof(*r));
    s->email_ready = 0;
    int type = frame_type(f, n);
    if (type == WIRE_FRAME_EMAIL_ACCOUNT) {
        const uint8_t *payload, *v;
        size_t plen;
        uint32_t vlen;
        if (frame_payload(f, n, &payload, &plen) != 0 ||
            tlv_find_bounded(payload, plen, WIRE_TAG_USER_NAME, 1, 32, &v, &vlen) != 0) {
            set_state(s, CS_STATE_FAILED);
            return;
        }
        char raw[33], name[33];
        // The field is 1 to 32 bytes long, so it fits with its end mark. The length comparison
        // below catches a NUL inside it: 5 bytes with a NUL as the fourth give a string length of
        // 3, and the name is refused.
        memcpy(raw, v, vlen);
        raw[vlen] = 0;
        /* a name that is not a valid user name is a refusal, so that nobody retries it */
        if (strlen(raw) == vlen && username_normalize(raw, name, sizeof(name)) == 1) {
            memcpy(r->user_name, name, sizeof(name));
        } else {
            q_log(LOG_WARNING, "session: the server named an invalid user name for the e-mail address");
            r->status = WIRE_EMAIL_NOT_USABLE;
        }
        // Ready also for a name that was refused, so whoever takes the result has to look at its
        // status before using the name.
        s->email_ready = 1;
        set_state(s, CS_STATE_EMAIL_READY);
        return;
    }
    if (type == WIRE_FRAME_EMAIL_RESULT || type == WIRE_FRAME_EMAIL_RESET_CODE) {
        uint8_t status;
        if (cs_frame_get_u8(f, n, WIRE_TAG_EMAIL_RESULT, &status) != 0) {
            set_state(s, CS_STATE_FAILED);
            return;
        }
        r->status = status;
        const uint8_t *code;
        // The reset code and the value are optional here. A missing one is no error, and the
        // present flag is what says whether a code came.
        if (cs_frame_get_fixed(f, n, WIRE_TAG_RESET_CODE, 10, &code) == 0) {
            memcpy(r->reset_code, code, 10);
            r->reset_code_present = 1;
        }
        uint64_t value;
        if (cs_frame_get_u64(f, n, WIRE_TAG_EMAIL_VALUE, &value) == 0) r->value = value;
        s->email_ready = 1;
        set_state(s, CS_STATE_EMAIL_READY);
        return;
    }
    set_state(s, CS_STATE_FAILED);
}

/* What a conversation's information changes beyond its own
 * handling: the seen mark stands on the member list it brought, and so
 * do the devices whose envelopes waited to be listed. */
static void conv_info_after(cs_session *s, const uint8_t *frame, size_t length) {
    const uint8_t *conv;
    if (!s->params.store || cs_frame_get_fixed(frame, length, WIRE_TAG_CONV, 16, &conv) != 0) return;
    (void)ms_conv_seen_refresh(s->params.store, conv_id::from(conv), s->user_id);
    cs_unlisted_settle(s, conv_id::from(conv));
}

// Passes a signed-in session's frame to its handler and then does the follow-up work. Handlers
// raise flags such as key_for_held instead of asking for a sync themselves, and the cases here
// turn those flags into a request.
void handle_authed_frame(cs_session *s, const uint8_t *frame, size_t length) {
    switch (frame_type(frame, length)) {
        case WIRE_FRAME_USER_KEYS:
            cs_handle_user_keys(s, frame, length);
            /* the runtime takes each answer as it is read: two look-ups
             * answered in one step reach their own takers */
            if (s->reply_hook) s->reply_hook(s->reply_hook_user, s, WIRE_FRAME_USER_KEYS);
            break;
        case WIRE_FRAME_ACK:
            cs_handle_ack(s, frame, length);
            break;
        case WIRE_FRAME_DELIVERY:
        case WIRE_FRAME_HISTORY_ENVELOPE:
            cs_handle_envelope(s, frame, length, frame_type(frame, length) == WIRE_FRAME_HISTORY_ENVELOPE);
            /* a vouch made a key current that envelopes waited for */
            if (s->key_for_held) {
                // Cleared before the request, so a flag raised while it is being made is not lost.
                s->key_for_held = 0;
                (void)kestrune_cs_send_sync(s);
            }
            break;
        case WIRE_FRAME_SYNC_END:
            cs_sync_ended(s);
            // The end of a sync also counts as the end of a refresh, so both frame types reach
            // this handler.
            cs_handle_refresh_end(s);
            // cs_unlisted_sync_ended runs every time because it stands first. A sync that was put
            // off is asked for only once no other is open.
            if (cs_unlisted_sync_ended(s) || (s->syncs_open == 0 && s->sync_deferred)) (void)kestrune_cs_send_sync(s);
            break;
        case WIRE_FRAME_REFRESH_END:
            cs_handle_refresh_end(s);
            break;
        case WIRE_FRAME_CONV_INFO:
            cs_handle_conv_info(s, frame, length);
            conv_info_after(s, frame, length);
            cs_conv_info_listed(s, frame, length);
            /* once the names it brought are noted */
            cs_member_notices_settle_frame(s, frame, length);
            // Either flag, or both together, leads to a single sync request.
            if (s->unknown_conv || s->key_for_held) {
                s->unknown_conv = 0;
                s->key_for_held = 0;
                (void)kestrune_cs_send_sync(s);
            }
            break;
        default:
            cs_handle_result_frame(s, frame, length);
            break;
    }
}

// Only peeks: the frame stays in the connection and is taken later by conn_next_frame.
static int own_copy_waits(const cs_session *s) {
    const uint8_t *f = NULL;
    size_t n = 0;
    return conn_peek_frame(s->connection, &f, &n) && cs_frame_is_own_copy(s, f, n);
}

/* limit: at most this many frames besides acknowledgements, our own
 * copies and CS_ENVELOPES_PER_STEP envelopes while signed in (0: all); the
 * rest wait in the receive ring for the next step. */
static void cs_read_frames(cs_session *s, uint32_t limit = 0) {
    static_assert(CS_ENVELOPES_PER_STEP > CS_SENT_RING, "a step takes more than a peer's pass of texts");
    const uint8_t *f;
    size_t n;
    // Three separate budgets, counted anew in each call: ordinary frames, copies of our own texts,
    // and envelopes.
    uint32_t handled = 0, copies = 0, envelopes = 0;
    // Tested again for each frame, since a handler may have ended the session; frames behind that
    // one are not handled.
    while (!kestrune_cs_is_final(s->state)) {
        /* An acknowledgement only frees its sent entry and queues a receipt,
         * and the copy of our own text coming back only marks it: neither
         * is counted, or a sender whose texts come back as a copy and an
         * answer each would leave the answers behind the copies, free only
         * a step's share of room per pass and seal only that many texts per
         * commit. While the receipts not yet taken fill their ring it waits
         * instead of pushing the oldest out; the copies taken besides the
         * step's share stay within what a sender has in flight. */
        if (limit && s->state == CS_STATE_SIGNED_IN) {
            // The type is read before the frame is taken, so each return below leaves the frame
            // where it is for the next step.
            int type = conn_next_frame_type(s->connection);
            if (type < 0 && envelopes > 0 && envelopes < CS_ENVELOPES_PER_STEP) {
                /* the ring ran dry while envelopes stream in: what more the
                 * socket holds comes within this step's share too */
                conn_pump(s->connection);
                type = conn_next_frame_type(s->connection);
            }
            if (type < 0) return;
            if (type == WIRE_FRAME_ACK) {
                if (s->acks_count >= CS_ACK_RING) return;
            } else if (type == WIRE_FRAME_DELIVERY && copies < CS_SENT_RING && own_copy_waits(s)) {
                copies++;
            } else if (type == WIRE_FRAME_DELIVERY || type == WIRE_FRAME_HISTORY_ENVELOPE) {
                // Compares the old count and then adds one. With a share of 4, the counts 0 to 3
                // let four envelopes through and the fifth ends the pass.
                if (envelopes++ >= CS_ENVELOPES_PER_STEP) return;
            } else if (handled++ >= limit) {
                return;
            }
        }
        if (!conn_next_frame(s->connection, &f, &n)) return;
        switch (s->state) {
            case CS_STATE_HELLO:
                handle_hello(s, f, n);
                break;
            case CS_STATE_REGISTERING:
                handle_register_reply(s, f, n);
                break;
            case CS_STATE_SIGNING_IN:
                handle_login(s, f, n);
                break;
            case CS_STATE_SIGNED_IN:
                s->last_frame_ms = engine_mono_ms();
                handle_authed_frame(s, f, n);
                // Called only in limited passes, so not in the final reading after the connection
                // was lost.
                if (limit && s->params.between_frames) s->params.between_frames(s->params.between_frames_user, s);
                break;
            case CS_STATE_FETCHING_KEY:
                handle_account_key(s, f, n);
                break;
            case CS_STATE_RECOVERING:
                handle_recovery_reply(s, f, n);
                break;
            case CS_STATE_EMAIL_SENT:
                handle_email_reply(s, f, n);
                break;
            default:
                // A frame in a state that expects none means the two sides no longer agree on the
                // exchange.
                set_state(s, CS_STATE_FAILED);
                break;
        }
    }
}

// One turn of the session, to be called again and again until the state is final. The first call
// only derives the key and starts the connect. Later ones move bytes, handle a bounded number of
// frames inside a store batch, and then run transfers, packs and the keep-alive.
void kestrune_cs_step(cs_session *s) {
    if (!s || kestrune_cs_is_final(s->state)) return;
    if (s->state == CS_STATE_NEW) {
        if (!s->have_auth) {
            cs_slow_begin(s);
            // Deliberately slow work, hence the hooks around it. It is done at most once in a
            // session, because have_auth is set afterwards.
            int derived = crypto_password_key(s->params.password, s->params.user_name, s->secret->auth_key);
            cs_slow_end(s);
            if (derived != 0) {
                set_state(s, CS_STATE_FAILED);
                return;
            }
            s->have_auth = 1;
        }
        if (conn_connect(s->connection, s->params.host, s->params.port) != 0) {
            set_error(s, conn_error_text(s->connection));
            set_state(s, CS_STATE_FAILED);
            return;
        }
        set_error(s, "");
        s->connect_time = engine_mono_ms();
        set_state(s, CS_STATE_HELLO);
        return;
    }
    /* The connect's TLS setup (its certificate store's load) and handshake
     * touch only the connection: between the slow hooks too. */
    const int connecting = conn_state(s->connection) == CONN_CONNECTING;
    if (connecting) cs_slow_begin(s);
    conn_pump(s->connection);
    // Uses the value taken before the pump, which may itself change the connection's state. Asking
    // again here could leave a begin without its end.
    if (connecting) cs_slow_end(s);
    int cst = conn_state(s->connection);
    if (cst == CONN_CLOSED || cst == CONN_FAILED) {
        const char *text = conn_error_text(s->connection);
        kestrune_cs_batch_begin(s);
        // No limit this time: there is no later step to pick up what would be left over.
        cs_read_frames(s); /* frames that came before the loss still count */
        (void)kestrune_cs_batch_end(s);
        cs_settle_pair_copies(s, 1); /* no sibling comes on this connection any more */
        // A server may send a refusal and close at once. If the frames just read brought a final
        // state, it stands and is not replaced by a connection error.
        if (!kestrune_cs_is_final(s->state)) {
            set_error(s, text ? text : "the connection failed");
            set_state(s, CS_STATE_FAILED);
        }
        return;
    }
    uint64_t now = engine_mono_ms();
    if (s->state == CS_STATE_HELLO) {
        // The time runs from the start of the connect, so a slow connect and a server that never
        // says hello share the one limit.
        if (now - s->connect_time > CS_HELLO_LIMIT_MS) {
            snprintf(s->error, sizeof(s->error),
                     "no answer from the server within %u s (wrong address, or the network blocks the port)",
                     CS_HELLO_LIMIT_MS / 1000u);
            set_state(s, CS_STATE_FAILED);
            return;
        }
        // The state stays at hello until the server answers, so the flag is what keeps the
        // greeting from going out again at every step.
        if (cst == CONN_CONNECTED && !s->hello_sent) {
            if (cs_send_empty(s, WIRE_FRAME_HELLO) != 0) {
                set_state(s, CS_STATE_FAILED);
                return;
            }
            s->hello_sent = 1;
        }
    }
    // Everything the frames of this step write goes into one commit, and the frames sent meanwhile
    // are held until that commit is done.
    kestrune_cs_batch_begin(s);
    cs_read_frames(s, CS_FRAMES_PER_STEP);
    (void)kestrune_cs_batch_end(s);
    cs_settle_pair_copies(s, 0);
    if (s->state == CS_STATE_SIGNED_IN) {
        cs_transfer_pump(s);
        cs_pack_step(s);
        // Read anew, because handling frames and committing may have taken a while and also moved
        // last_send.
        now = engine_mono_ms();
        // A last_send of 0 means nothing was sent yet. The middle test keeps the unsigned
        // subtraction from wrapping to a huge age.
        if (s->last_send != 0 && s->last_send <= now && now - s->last_send >= CS_KEEPALIVE_MS) {
            (void)cs_send_empty(s, WIRE_FRAME_KEEPALIVE);
            /* The keep-alive frame has no answer: the question beside it
             * has one, so a server gone silent is noticed while idle too. */
            cs_answer_ask(s);
        }
    }
    (void)cs_check_answer(s);
}

void kestrune_cs_batch_begin(cs_session *s) {
    if (!s || !s->params.store || ms_batch_begin(s->params.store) != 0) return; /* no batch: writes go through */
    // Batches may nest, and only the outermost notes how many sent entries existed. If the mark is
    // 120 and the count 123 when the commit fails, the 3 newest entries belong to the batch.
    if (s->batch_depth++ == 0) s->batch_sent_mark = s->sent_appended;
    conn_hold(s->connection);
}

/* A commit failed: nothing of the batch may go out. The held frames are
 * dropped with their receipt entries (own copies become "not confirmed"),
 * and the pair records not written are forgotten, so that the next
 * content is sealed from the states on disk, as if the batch had never
 * sealed anything. Received messages and marks keep waiting. */
static void batch_failed(cs_session *s) {
    ms_store *st = s->params.store;
    uint64_t added = s->sent_appended - s->batch_sent_mark;
    // Goes from the newest entry backwards and also stops when the ring is empty, as it may hold
    // fewer entries than were added.
    for (; added > 0 && s->sent_count > 0; added--) {
        // The newest entry lies count - 1 places after the head. With the head at 5 and a count of
        // 3 that is place 7, wrapped at the ring's size.
        const cs_sent_entry *e = &s->sent[(s->sent_head + s->sent_count - 1) % CS_SENT_RING];
        // Only an entry marked last and not silent changes the state of its message; the others
        // just leave the ring.
        if (e->last && !e->silent)
            (void)ms_msg_set_state_from(st, e->conv, s->user_id, e->sender_device.b, e->message_id,
                                        MS_STATE_UNCONFIRMED);
        s->sent_count--;
    }
    /* a sync dropped here never ends: the catch-up asks again */
    const uint32_t syncs = conn_held_count(s->connection, WIRE_FRAME_SYNC);
    // The number was taken before the drop, while the held frames could still be counted. With 1
    // open and 2 dropped the result is 0 and does not wrap around.
    s->syncs_open = s->syncs_open > syncs ? s->syncs_open - syncs : 0;
    int dropped = conn_drop_held(s->connection);
    ms_batch_forget_ratchets(st);
    /* once for a run of failures: the store is tried again at every pass */
    if (s->commits_failed++ == 0)
        q_log(LOG_WARNING, "session: the store could not be written: %d frames dropped", dropped);
}

// Ends one level of the batch. Only the outermost end lets the held frames go, or drops them when
// the commit failed, which gives -1. Without an open batch it does nothing and returns 0.
int kestrune_cs_batch_end(cs_session *s) {
    if (!s || !s->params.store || s->batch_depth == 0) return 0;
    s->batch_depth--;
    int rc = ms_batch_end(s->params.store);
    // An inner end only passes its result up; the frames stay held until the outer batch is
    // decided.
    if (s->batch_depth > 0) return rc;
    if (rc != 0) {
        batch_failed(s);
        return -1;
    }
    if (s->commits_failed) {
        q_log(LOG_NOTICE, "session: the store is written again after %u commits that failed", s->commits_failed);
        s->commits_failed = 0;
    }
    /* Our own copies before the frames they are copies of: a client killed
     * right after its texts left still holds them, and what it sends again
     * later knows them by id instead of sealing them a second time. */
    if (ms_commit_late(s->params.store) != 0)
        q_log(LOG_WARNING, "session: own messages or their states could not be written yet");
    // Comes last, after the commit and the late writes. A failure of the late writes is only
    // logged and does not hold the frames back.
    conn_release(s->connection);
    return 0;
}

/* ---- accessors ---- */

uint32_t kestrune_cs_state(const cs_session *s) { return s ? s->state : (uint32_t)CS_STATE_FAILED; }

const char *kestrune_cs_error_text(const cs_session *s) { return s && s->error[0] ? s->error : NULL; }

uint8_t kestrune_cs_result_code(const cs_session *s) { return s ? s->result_code : 0; }

// Points into the session, so it must not be used after kestrune_cs_free. Before sign-in it shows
// the id not yet filled in, not NULL.
const uint8_t *kestrune_cs_user_id(const cs_session *s) { return s ? s->user_id.b : NULL; }

uint8_t kestrune_cs_account_role(const cs_session *s) { return s ? s->role : 0; }

int kestrune_cs_server_key(const cs_session *s, uint8_t out[32]) {
    if (!s || !out || s->state < 2) return 0;
    memcpy(out, s->server_key, 32);
    return 1;
}

uint64_t kestrune_cs_tx_count(const cs_session *s) { return s ? conn_traffic(s->connection) : 0; }

// Hands the result over once: the session's copy is wiped and a second call gives -1. The caller's
// copy may hold a reset code and is then the caller's to wipe.
int kestrune_cs_take_email_result(cs_session *s, kestrune_cs_email_result *out) {
    if (!s || !out || !s->email_ready) return -1;
    *out = s->secret->email;
    crypto_wipe(&s->secret->email, sizeof(s->secret->email));
    s->email_ready = 0;
    return 0;
}

// Gives the opened identity seed a single time and only in the key-ready state. After that the 32
// bytes in out are the only copy this code leaves, and wiping them falls to the caller.
int kestrune_cs_take_account_key(cs_session *s, uint8_t out[32]) {
    if (!s || !out || s->state != CS_STATE_KEY_READY || !s->account_key_ready) return -1;
    memcpy(out, s->secret->account_key, 32);
    crypto_wipe(s->secret->account_key, 32);
    s->account_key_ready = 0;
    return 0;
}

// Keeps the list free of duplicates and in order of arrival. When it is full a new conversation is
// dropped without a sign, so a caller that must not lose one has to check the room itself.
void cs_conv_list_add(conv_id *list, uint32_t *count, uint32_t cap, const conv_id &conv) {
    for (uint32_t i = 0; i < *count; i++)
        if (list[i] == conv) return;
    if (*count < cap) list[(*count)++] = conv;
}

// Takes the oldest entry, first in first out; a NULL conv just discards it. Returns 0 for an empty
// list, so it can drive a loop.
int cs_conv_list_take(conv_id *list, uint32_t *count, conv_id *conv) {
    if (*count == 0) return 0;
    if (conv) *conv = list[0];
    // The ranges overlap, which memmove allows and memcpy does not. A list of 3 moves 2 entries
    // down, and a list of 1 moves none.
    memmove(&list[0], &list[1], (size_t)(*count - 1) * sizeof(conv_id));
    (*count)--;
    return 1;
}
