#ifndef KESTRUNE_WIRE_RESULTS_H
#define KESTRUNE_WIRE_RESULTS_H

/* The result bytes the server answers requests with, one list per answer
 * (the codes mean different things in each). 0 is success in
 * every list but the sign-in refusal's; a code missing from a list is a refusal the client words in
 * general terms. Constants only. */

#include <stdint.h>

/* Sign-in refused: WIRE_TAG_REFUSED_REASON of WIRE_FRAME_SIGNIN_REFUSED. */
enum wire_signin_refused : uint8_t {
    WIRE_SIGNIN_AWAITING_APPROVAL = 0, /* the account waits for an admin */
    WIRE_SIGNIN_WRONG_PASSWORD = 1,
    WIRE_SIGNIN_TOO_MANY_ATTEMPTS = 2, /* sign-ins are being limited for a while */
    WIRE_SIGNIN_REVOKED = 3,
    WIRE_SIGNIN_NO_ACCOUNT = 4,
    WIRE_SIGNIN_DEVICE_REMOVED = 5,
    WIRE_SIGNIN_NO_CHALLENGE = 6, /* a proof without a challenge to answer */
};

/* Registration: WIRE_TAG_REGISTER_STATUS of WIRE_FRAME_REGISTER_RESULT. */
enum wire_register_status : uint8_t {
    /* the name is another account's, or the keys and password given are not this account's */
    WIRE_REGISTER_NAME_TAKEN = 1,
    WIRE_REGISTER_DEVICE_ADDED = 3, /* success too: a device joined an existing account */
    WIRE_REGISTER_TOO_MANY_DEVICES = 4,
    WIRE_REGISTER_DEVICE_REMOVED = 5,
};

/* Account-key fetch: WIRE_TAG_ACCOUNT_KEY_STATUS of WIRE_FRAME_ACCOUNT_KEY. */
enum wire_account_key_status : uint8_t {
    WIRE_ACCOUNT_KEY_WRONG_PASSWORD = 1,
    WIRE_ACCOUNT_KEY_NO_ACCOUNT = 2,
    WIRE_ACCOUNT_KEY_TOO_MANY_ATTEMPTS = 3,
    WIRE_ACCOUNT_KEY_TOO_OLD = 4, /* made before new devices could fetch it */
    WIRE_ACCOUNT_KEY_REVOKED = 5,
};

/* Recovery reset: WIRE_TAG_RECOVERY_STATUS of WIRE_FRAME_RECOVERY_CHALLENGE
 * and WIRE_FRAME_RECOVERY_RESULT. */
enum wire_recovery_status : uint8_t {
    WIRE_RECOVERY_NO_ACCOUNT = 1,
    WIRE_RECOVERY_NO_KEY = 2,
    WIRE_RECOVERY_TOO_MANY_ATTEMPTS = 3,
    WIRE_RECOVERY_REVOKED = 4,
};

/* E-mail requests: WIRE_TAG_EMAIL_RESULT of WIRE_FRAME_EMAIL_RESULT and
 * WIRE_FRAME_EMAIL_RESET_CODE. */
enum wire_email_result : uint8_t {
    WIRE_EMAIL_NOT_SENT = 1,   /* the server sends no e-mail */
    WIRE_EMAIL_NOT_USABLE = 2, /* no account has the address, or it cannot be used */
    WIRE_EMAIL_WRONG_PASSWORD = 4,
    WIRE_EMAIL_WRONG_CODE = 5,
    WIRE_EMAIL_CODE_EXPIRED = 6,
    WIRE_EMAIL_TOO_MANY_ATTEMPTS = 7,
    WIRE_EMAIL_TOO_EARLY = 8,
    WIRE_EMAIL_NOTHING_TO_CONFIRM = 9, /* no address waits for its code */
};

/* Revoking a device of the own account: WIRE_TAG_DEVICE_RESULT of
 * WIRE_FRAME_DEVICE_REVOKED. */
enum wire_device_result : uint8_t {
    WIRE_DEVICE_NO_SUCH = 1, /* the account has no such device */
    WIRE_DEVICE_REFUSED = 2,
};

/* Deleting the account: WIRE_TAG_DELETE_RESULT of
 * WIRE_FRAME_DELETE_ACCOUNT_RESULT. */
enum wire_delete_result : uint8_t {
    WIRE_DELETE_WRONG_PASSWORD = 1,
    WIRE_DELETE_LAST_ADMIN = 2, /* the server's only admin while others have accounts */
    WIRE_DELETE_TOO_MANY_ATTEMPTS = 3,
};

/* Changing the password: WIRE_TAG_PASSWORD_RESULT of
 * WIRE_FRAME_PASSWORD_RESULT. */
enum wire_password_result : uint8_t {
    WIRE_PASSWORD_WRONG = 1, /* the current password (or the new key record) was not accepted */
    WIRE_PASSWORD_TOO_MANY_ATTEMPTS = 2,
};

/* A backup registered, asked about or cleared, and an escrow record
 * stored: WIRE_TAG_BACKUP_STATUS of WIRE_FRAME_BACKUP_STATUS. */
enum wire_backup_status : uint8_t {
    WIRE_BACKUP_REFUSED = 1, /* a request without its fields, or a record that does not read */
};

/* Instance requests (joining by invite, leaving, invites, categories,
 * moderation, roles): WIRE_TAG_INSTANCE_STATUS of WIRE_FRAME_INSTANCE_RESULT. */
enum wire_instance_status : uint8_t {
    WIRE_INSTANCE_UNKNOWN_INVITE = 1, /* also the reading of an answer without its status */
    WIRE_INSTANCE_NOT_ALLOWED = 2,
    WIRE_INSTANCE_EXPIRED = 3,
    WIRE_INSTANCE_USED_UP = 4, /* the invite has no uses left */
    WIRE_INSTANCE_NO_ROOM = 5,
};

#endif
