/* The plain records of message contents: the content types and the
 * descriptions of a file, a picture, a voice message, a link preview and a
 * sticker as the content codec decodes them. Apart from the codec so that
 * the window can read a decoded message without any codec. No functions. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ids.h"

enum content_type {
    CONTENT_TEXT = 1,
    CONTENT_NOTICE = 2,
    CONTENT_PROFILE = 3,
    CONTENT_FILE = 4,
    CONTENT_AVATAR = 5,
    CONTENT_RENAME = 6,
    CONTENT_GROUP_AVATAR = 7,
    CONTENT_DELETE = 8,
    CONTENT_REACTION = 9,
    CONTENT_REPLY = 10,
    CONTENT_EDIT = 11,
    CONTENT_VOICE = 12,
    CONTENT_LINK = 13,
    CONTENT_DEVICE_KEY = 14, /* built and stripped by the client engine */
    CONTENT_TARGETED = 15,
    CONTENT_STICKER = 16,
    /* built and taken by the client engine: a device of the sender vouches
     * for a conversation key and the members it was made for */
    CONTENT_KEY_VOUCH = 17,
    /* built and stripped by the client engine: a content under a
     * conversation key with the sending device's signature */
    CONTENT_SIGNED = 18,
    /* A member's device says who it added to the conversation (or added
     * back); receivers keep it as a notice they word themselves. */
    CONTENT_MEMBER_CHANGE = 19,
    /* An account's device says, before the account is deleted, that it
     * goes; receivers keep a notice once their member list no longer
     * lists it. */
    CONTENT_ACCOUNT_GONE = 20,
};

/* What a CONTENT_MEMBER_CHANGE says of its user. */
enum member_change {
    MEMBER_CHANGE_ADDED = 1,
    MEMBER_CHANGE_ADDED_BACK = 2,
};

#define MEDIA_REF_SIZE 156
#define MEDIA_MIME_MAX 127
#define MEDIA_NAME_MAX 255
#define PROFILE_NAME_MAX 64
#define PROFILE_STATUS_MAX 128
#define RENAME_NAME_MAX 63
#define REACTION_NAME_MAX 32
#define STICKER_NAME_MAX 32
#define CONTENT_ID_SIZE 16     /* user ids */
#define CONTENT_TARGET_SIZE 25 /* type + user id + message id */
#define CONTENT_DEVICE_KEY_SIZE 32
#define CONTENT_MEMBER_CHANGE_SIZE 18 /* type + change + user id */
#define CONTENT_ACCOUNT_GONE_SIZE 1
#define BLOB_SALT_SIZE 16 /* the salt beside a blob key */
#define VOICE_CONTENT_MIN 166
#define VOICE_WAVE_MAX 100
/* The sample rates a voice message may carry (0 stands for 16,000 Hz):
 * the rates voice is recorded at. Played at another, a few seconds of
 * samples would play for hours; such a content is damaged. */
#define VOICE_RATE_MIN 8000u
#define VOICE_RATE_MAX 48000u
#define LINK_URL_MAX 1024
#define LINK_TITLE_MAX 200
#define LINK_DESCRIPTION_MAX 500

/* What a recipient needs to fetch and decrypt one blob: the 156-byte wire
 * block. It carries the blob key, so it only ever travels encrypted. */
typedef struct media_ref {
    ::blob_id server_blob_id; /* all zero until the upload is acknowledged */
    ::blob_id blob_id;
    uint8_t blob_key[32];
    uint8_t salt[BLOB_SALT_SIZE];
    uint32_t chunk_count;
    uint64_t plaintext_size;
    uint8_t digest[64]; /* BLAKE2b-512 of the whole plaintext */
} media_ref;

typedef struct media_desc {
    media_ref ref;
    char mime_type[MEDIA_MIME_MAX + 1];
    char file_name[MEDIA_NAME_MAX + 1];
    uint8_t has_thumbnail;
    media_ref thumbnail;
    uint32_t thumbnail_width; /* carried as 16 bits */
    uint32_t thumbnail_height;
} media_desc;

typedef struct voice_desc {
    media_desc media;
    uint32_t duration_ms;
    uint32_t sample_rate;
    uint8_t waveform_length;
    uint8_t waveform[VOICE_WAVE_MAX];
} voice_desc;

typedef struct link_preview {
    char url[LINK_URL_MAX + 1];
    char title[LINK_TITLE_MAX + 1];
    char description[LINK_DESCRIPTION_MAX + 1];
    int has_image;
    media_desc image;
    uint32_t image_width;
    uint32_t image_height;
} link_preview;

typedef struct sticker_ref {
    uint32_t pack_version;
    char name[STICKER_NAME_MAX + 1];
} sticker_ref;
