/* One attempt to talk to the server, from the TCP connect to the end of a
 * signed-in connection: the hello, the pinned server key, exactly one opening
 * exchange (sign-in, registration, account-key fetch, recovery reset or an
 * e-mail request) and, once signed in, the keep-alive. The worker thread of a
 * client makes one session per attempt, steps it on every pass and frees it
 * when it reaches a final state. No lock: one thread drives a session. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "conn.h"
#include "engine_result.h"

struct device_keys;
struct ms_store;
struct emoji_pack;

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

#define CS_HELLO_LIMIT_MS 15000u
#define CS_KEEPALIVE_MS 30000u
#define CS_FRAME_PAYLOAD_MAX 8184u
#define CS_LARGE_PAYLOAD_MAX 1048576u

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
    void *pair_area; /* caller-owned pair tracker storage, or NULL */
    int strict_delivery;
    /* 32 bytes derived by the caller with crypto_password_key (password, user
     * name); NULL: the session derives it when the connect starts. Copied. */
    const uint8_t *auth_key;
} kestrune_cs_params;

typedef struct kestrune_cs_email_result {
    uint8_t status;
    char user_name[33];
    uint8_t reset_code[10];
    int reset_code_present;
    uint64_t value;
} kestrune_cs_email_result;

typedef struct cs_session cs_session;

/* A new session in state 0, or NULL when a required parameter is missing
 * (host, port, user name, password, pin file; device keys unless another
 * mode is chosen; the recovery key of a recovery reset) or memory is short.
 * The texts and records the parameters point to must outlive the session. */
[[nodiscard]] cs_session *kestrune_cs_new(const kestrune_cs_params *params);
/* Frees the connection and wipes every secret the session holds; accepts NULL. */
void kestrune_cs_free(cs_session *s);
/* One step; nothing for NULL or in a final state. */
void kestrune_cs_step(cs_session *s);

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
int kestrune_cs_server_key(const cs_session *s, uint8_t out[32]); /* 1 from state 2 on, else 0 */
uint64_t kestrune_cs_tx_count(const cs_session *s);               /* [0] */
/* 0 with the e-mail result (the session's copy wiped), -1 when none is ready. */
int kestrune_cs_take_email_result(cs_session *s, kestrune_cs_email_result *out);
/* In state 11 with the key ready: 0 with the 32-byte account key (the
 * session's copy wiped); otherwise -1. */
int kestrune_cs_take_account_key(cs_session *s, uint8_t out[32]);
/* 1 when the state is final. */
int kestrune_cs_is_final(uint32_t state);

/* The frames after sign-in (filled by later parts of the engine). */
void handle_authed_frame(cs_session *s, const uint8_t *frame, size_t length);
