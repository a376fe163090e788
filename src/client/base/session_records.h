/* The records the session fills and the client hands to the interface
 * unchanged: look-up answers, member entries, notifications and the entries
 * of the server's lists. Plain data and no functions, kept below every layer
 * so that the window reads them without any session header. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ids.h"

#define CS_USER_DEVICES 5
#define CS_PREVIEW_SIZE 121
/* A device's name as its account's devices keep it: at most 63 bytes of
 * UTF-8 and a NUL; sealed for the server in at most 16 + 63 + 16 bytes. */
#define CS_DEVICE_NAME_SIZE 64
#define CS_DEVICE_NAME_BOX_MAX 95

typedef struct kestrune_cs_email_result {
    uint8_t status;
    char user_name[33];
    uint8_t reset_code[10];
    int reset_code_present;
    uint64_t value;
} kestrune_cs_email_result;

/* One device of a looked-up user, with its published prekeys. */
typedef struct kestrune_device_entry {
    uint8_t device_key[32];
    uint8_t signing_key[32];
    int32_t has_signed_prekey;
    uint32_t signed_prekey_id;
    uint8_t signed_prekey[32];
    uint8_t signed_prekey_sig[64];
    int32_t has_one_time_prekey;
    uint32_t one_time_prekey_id;
    uint8_t one_time_prekey[32];
    /* Only in the answer about the own account, and only from a server that
     * keeps them (zero otherwise): the name the device gave itself, sealed
     * under the account key (the client opens it into name), when the
     * server first listed the device and when it was last connected
     * (seconds since 1970), and whether it is connected now. */
    uint8_t name_box[CS_DEVICE_NAME_BOX_MAX];
    uint32_t name_box_len;
    char name[CS_DEVICE_NAME_SIZE]; /* "" while unknown */
    uint64_t added;
    uint64_t last_seen;
    uint8_t online;
    uint8_t is_new; /* announced as a new device and not seen on the devices screen yet */
} kestrune_device_entry;

/* The answer to a user look-up (WIRE_FRAME_USER_KEYS); valid 0 for an unknown user. */
typedef struct kestrune_user_record {
    int32_t valid;
    ::user_id user_id;
    uint8_t identity_key[32];
    uint8_t device_key[32];  /* the first WIRE_TAG_DEVICE_KEY */
    uint8_t signing_key[32]; /* the first WIRE_TAG_SIGNING_KEY */
    uint64_t device_count;   /* 0 to CS_USER_DEVICES */
    kestrune_device_entry devices[CS_USER_DEVICES];
    kestrune_device_entry first_device_prekeys; /* a copy of device 0's prekey fields */
} kestrune_user_record;

/* A member of a conversation-key distribution. */
typedef struct kestrune_member_entry {
    ::user_id user_id;
    uint8_t key[32];                         /* the member's X25519 key the conversation key is sealed to */
    uint64_t device_count;                   /* 0 to CS_USER_DEVICES */
    uint8_t devices[CS_USER_DEVICES][2][32]; /* X25519, Ed25519 */
} kestrune_member_entry;

/* One notification of a new message from somebody else. */
typedef struct kestrune_notification {
    conv_id conv;
    user_id sender;
    uint8_t type;                  /* type of the stored message */
    char preview[CS_PREVIEW_SIZE]; /* NUL-terminated one-line preview */
} kestrune_notification;

typedef struct kestrune_account_entry {
    ::user_id user_id;
    char name[33];
    uint8_t role;
    uint8_t status;
} kestrune_account_entry;

typedef struct kestrune_channel_entry {
    conv_id conv;
    uint32_t member_count;
    char title[64];
} kestrune_channel_entry;

typedef struct kestrune_invite_entry {
    uint8_t invite_key[32];
    uint64_t expiry;
    uint32_t use_limit;
    uint32_t use_count;
    user_id creator;
} kestrune_invite_entry;

typedef struct kestrune_email_info {
    char address[255];
    char text[255];
    uint64_t value;
} kestrune_email_info;
