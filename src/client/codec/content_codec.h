/* Typed message contents and media references: everything a user sends in a
 * conversation is one content, a type byte followed by a body whose layout
 * the type fixes. One encoder and one decoder per type.
 *
 * Encoders write into the caller's buffer and return the content length, 0
 * on a bad argument or a buffer too small. Decoders check the type byte and
 * every length against the input before reading a field, return 0 or -3
 * (malformed), and hand out pointers into the input for variable texts
 * (except where a record is filled). Optional outputs may be NULL.
 * Stateless; nothing is logged or allocated. All integers are big-endian. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CONTENT_MALFORMED (-3)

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
#define VOICE_CONTENT_MIN 166
#define VOICE_WAVE_MAX 100
#define LINK_URL_MAX 1024
#define LINK_TITLE_MAX 200
#define LINK_DESCRIPTION_MAX 500

/* What a recipient needs to fetch and decrypt one blob: the 156-byte wire
 * block. It carries the blob key, so it only ever travels encrypted. */
typedef struct media_ref {
    uint8_t server_blob_id[16]; /* all zero until the upload is acknowledged */
    uint8_t blob_id[16];
    uint8_t blob_key[32];
    uint8_t salt[16];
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

/* Fields 1 to 7 of a media_desc (its ref) to and from the 156-byte block; no
 * checks, the caller provides 156 bytes. Decoding touches nothing else. */
void media_ref_encode(uint8_t *out156, const media_desc *desc);
void media_ref_decode(const uint8_t *in156, media_desc *desc);

size_t content_encode_text(const char *text, size_t length, uint8_t *out, size_t capacity);
size_t content_encode_notice(const char *text, size_t length, uint8_t *out, size_t capacity);
size_t content_encode_profile(const char *name, size_t name_length, const char *status, size_t status_length,
                              uint8_t *out, size_t capacity);
size_t content_encode_media(uint8_t type, const media_desc *desc, uint8_t *out, size_t capacity);
size_t content_encode_file(const media_desc *desc, uint8_t *out, size_t capacity);
size_t content_encode_avatar(const media_desc *desc, uint8_t *out, size_t capacity);
size_t content_encode_group_avatar(const media_desc *desc, uint8_t *out, size_t capacity);
size_t content_encode_rename(const char *name, size_t length, uint8_t *out, size_t capacity);
size_t content_encode_delete(const uint8_t *sender_id16, uint64_t message_id, uint8_t *out, size_t capacity);
size_t content_encode_reaction(const uint8_t *sender_id16, uint64_t message_id, int add, const char *name, uint8_t *out,
                               size_t capacity);
size_t content_encode_reply(const uint8_t *sender_id16, uint64_t message_id, const char *text, size_t length,
                            uint8_t *out, size_t capacity);
size_t content_encode_edit(const uint8_t *author_id16, uint64_t message_id, const char *text, size_t length,
                           uint8_t *out, size_t capacity);
size_t content_encode_voice(const voice_desc *voice, uint8_t *out, size_t capacity);
size_t content_encode_link(const link_preview *link, uint8_t *out, size_t capacity);
size_t content_encode_targeted(const uint8_t *device_key32, const uint8_t *inner, size_t inner_length, uint8_t *out,
                               size_t capacity);
size_t content_encode_sticker(const sticker_ref *sticker, uint8_t *out, size_t capacity);

[[nodiscard]] int content_decode_text(const uint8_t *content, size_t length, const char **text, size_t *text_length);
[[nodiscard]] int content_decode_notice(const uint8_t *content, size_t length, const char **text, size_t *text_length);
[[nodiscard]] int content_decode_profile(const uint8_t *content, size_t length, const char **name, size_t *name_length,
                                         const char **status, size_t *status_length);
[[nodiscard]] int content_decode_media(uint8_t type, const uint8_t *content, size_t length, media_desc *out);
[[nodiscard]] int content_decode_file(const uint8_t *content, size_t length, media_desc *out);
[[nodiscard]] int content_decode_avatar(const uint8_t *content, size_t length, media_desc *out);
[[nodiscard]] int content_decode_group_avatar(const uint8_t *content, size_t length, media_desc *out);
[[nodiscard]] int content_decode_rename(const uint8_t *content, size_t length, const char **name, size_t *name_length);
[[nodiscard]] int content_decode_delete(const uint8_t *content, size_t length, uint8_t *sender_id16,
                                        uint64_t *message_id);
/* The name is copied and NUL-terminated; with a buffer, the name must be
 * shorter than its size. */
[[nodiscard]] int content_decode_reaction(const uint8_t *content, size_t length, uint8_t *sender_id16,
                                          uint64_t *message_id, int *add, char *name, size_t name_size);
[[nodiscard]] int content_decode_reply(const uint8_t *content, size_t length, uint8_t *sender_id16,
                                       uint64_t *message_id, const char **text, size_t *text_length);
[[nodiscard]] int content_decode_edit(const uint8_t *content, size_t length, uint8_t *author_id16, uint64_t *message_id,
                                      const char **text, size_t *text_length);
[[nodiscard]] int content_decode_voice(const uint8_t *content, size_t length, voice_desc *out);
[[nodiscard]] int content_decode_link(const uint8_t *content, size_t length, link_preview *out);
[[nodiscard]] int content_decode_targeted(const uint8_t *content, size_t length, uint8_t *device_key32,
                                          const uint8_t **inner, size_t *inner_length);
[[nodiscard]] int content_decode_sticker(const uint8_t *content, size_t length, sticker_ref *out);
