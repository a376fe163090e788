#ifndef KESTRUNE_WIRE_TAGS_H
#define KESTRUNE_WIRE_TAGS_H

/* The tags of the fields inside frame payloads. Most tags mean the same in
 * every frame that carries them; where one number means two things in two
 * frames, each meaning has its own name below, beside the frames that use
 * it. The fields of an instance descriptor are the descriptor's own
 * (record_codec.h). Constants only: the client's session and the test
 * server read and write them, each with its own logic. */

#include <stdint.h>

enum wire_tag : uint8_t {
    /* ---- accounts, devices and sign-in ---- */
    WIRE_TAG_USER_NAME = 1,
    WIRE_TAG_AUTH_KEY = 2, /* the key derived from the password, never the password */
    WIRE_TAG_IDENTITY_KEY = 3,
    WIRE_TAG_DEVICE_KEY = 4,
    WIRE_TAG_SIGNING_KEY = 5,
    WIRE_TAG_SIGNATURE = 6,
    WIRE_TAG_SERVER_KEY = 7,
    WIRE_TAG_REGISTER_STATUS = 10,
    WIRE_TAG_CHALLENGE = 11,
    WIRE_TAG_CHALLENGE_SIGNATURE = 12,
    WIRE_TAG_REFUSED_REASON = 13,
    WIRE_TAG_USER_ID = 14,
    WIRE_TAG_ROLE = 15,
    WIRE_TAG_LAST_SEEN = 16,

    /* ---- conversations and contents ---- */
    WIRE_TAG_CONV = 17,
    WIRE_TAG_SEALED_KEY = 18,
    WIRE_TAG_MEMBER = 19,
    WIRE_TAG_ENVELOPE = 20,
    WIRE_TAG_SEQUENCE = 21,
    WIRE_TAG_ONLINE = 22,         /* the presence push: connected now */
    WIRE_TAG_SHARE_PRESENCE = 22, /* the presence setting: share it or not */

    /* ---- blobs, device links and packs ---- */
    WIRE_TAG_BLOB_ID = 23,
    WIRE_TAG_TOTAL_SIZE = 24,
    WIRE_TAG_CHUNK = 25, /* a blob's, a device link's */
    WIRE_TAG_OFFSET = 26,
    WIRE_TAG_LENGTH = 27, /* of a download; 0 to the end */
    WIRE_TAG_MEMBER_LEVEL = 28,
    WIRE_TAG_PACK_VERSION = 29,
    WIRE_TAG_PACK_MANIFEST = 30,
    WIRE_TAG_PACK_MANIFEST_SIGNATURE = 31,
    WIRE_TAG_PACK_FILE_NAME = 32,
    WIRE_TAG_PACK_FILE_CHUNK = 33,

    /* ---- administration ---- */
    WIRE_TAG_ACCOUNT_LIST_KIND = 34,
    WIRE_TAG_ACCOUNT_STATUS = 35,   /* an account list's entry */
    WIRE_TAG_ACCOUNT_DECISION = 35, /* an approval's answer */
    WIRE_TAG_CAN_POST = 36,
    WIRE_TAG_SCOPE_ALL = 37,
    WIRE_TAG_CONV_KIND = 38,
    WIRE_TAG_VISIBILITY = 39,
    WIRE_TAG_MEMBER_COUNT = 40,
    WIRE_TAG_SYNC_ENTRY = 41,
    WIRE_TAG_CUTOFF = 42,
    WIRE_TAG_VANISH_TIMER = 43,
    WIRE_TAG_CONV_FLAGS = 44,

    /* ---- prekeys ---- */
    WIRE_TAG_SIGNED_PREKEY = 46,
    WIRE_TAG_SIGNED_PREKEY_SIGNATURE = 47,
    WIRE_TAG_SIGNED_PREKEY_ID = 48,
    WIRE_TAG_ONE_TIME_PREKEY = 49,
    WIRE_TAG_ONE_TIME_PREKEY_ID = 50,

    /* ---- keys to devices, revocation, search ---- */
    WIRE_TAG_DEVICE_BOX = 51, /* member, device and the key sealed to that device */
    WIRE_TAG_DEVICE_ID = 52,
    WIRE_TAG_DEVICE_RESULT = 53,
    WIRE_TAG_SEARCH_TEXT = 54,
    WIRE_TAG_MEMBER_DEVICE = 55, /* device key, signing key and their signature */

    /* ---- instances and invites ---- */
    WIRE_TAG_INSTANCE_ID = 56,
    WIRE_TAG_CATEGORY_LINE = 61,
    WIRE_TAG_INVITE_ID = 63,
    WIRE_TAG_INVITE_EXPIRY = 64,
    WIRE_TAG_INVITE_USE_LIMIT = 65,
    WIRE_TAG_INVITE_USE_COUNT = 66,
    WIRE_TAG_INVITE_KEY = 67,
    WIRE_TAG_INSTANCE_STATUS = 68,
    WIRE_TAG_CHANNEL_CATEGORY = 69,
    WIRE_TAG_MODERATE_ACTION = 70,
    WIRE_TAG_INSTANCE_MEMBER = 72,
    WIRE_TAG_INSTANCE_OTHER = 73,
    WIRE_TAG_IMAGE = 25, /* an instance's image */

    /* ---- history ---- */
    WIRE_TAG_HISTORY_COUNT = 74,
    WIRE_TAG_HISTORY_MORE = 75,
    WIRE_TAG_PACK_KIND = 76,
    WIRE_TAG_MUTED = 77,

    /* ---- account changes, backups and recovery ---- */
    WIRE_TAG_DELETE_RESULT = 78,
    WIRE_TAG_ESCROW = 80,
    WIRE_TAG_NEW_AUTH_KEY = 81,
    WIRE_TAG_ACCOUNT_KEY_STATUS = 82,
    WIRE_TAG_PASSWORD_RESULT = 83,
    WIRE_TAG_OLDER_KEYS = 84,
    WIRE_TAG_BACKUP_HEADER = 85,
    WIRE_TAG_BACKUP_ENTRY = 86,
    WIRE_TAG_BACKUP_STATUS = 87,
    WIRE_TAG_ASK_RECOVERY_KEY = 88,
    WIRE_TAG_SEALED_RECOVERY_KEY = 89,
    WIRE_TAG_RECOVERY_STATUS = 90,
    WIRE_TAG_RESET_CODE = 91,
    WIRE_TAG_RESET_ACCOUNT = 92,
    WIRE_TAG_EMAIL = 93,
    WIRE_TAG_EMAIL_RESULT = 94,
    WIRE_TAG_EMAIL_CODE = 95,
    WIRE_TAG_EMAIL_VALUE = 97,
    WIRE_TAG_EMAIL_TEXT = 98,
    WIRE_TAG_TITLE = 99,
    WIRE_TAG_READ_MARK = 100,

    /* ---- the account's own devices and refused role changes ---- */
    WIRE_TAG_DEVICE_NAME = 101,
    WIRE_TAG_DEVICE_ADDED = 102,
    WIRE_TAG_DEVICE_SEEN = 103,
    WIRE_TAG_DEVICE_ONLINE = 104,
    WIRE_TAG_ROLE_REFUSED = 105,
};

#endif
