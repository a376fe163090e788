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

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "content_records.h"

#define CONTENT_MALFORMED (-3)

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
/* A voice message's sample rate is 0 (16,000 Hz) or VOICE_RATE_MIN to
 * VOICE_RATE_MAX, and a link preview's address an http or https address
 * that url_parse accepts whole (the check every opened link passes): the
 * encoders refuse others (0) and the decoders take them as malformed. */
size_t content_encode_voice(const voice_desc *voice, uint8_t *out, size_t capacity);
size_t content_encode_link(const link_preview *link, uint8_t *out, size_t capacity);
size_t content_encode_targeted(const uint8_t *device_key32, const uint8_t *inner, size_t inner_length, uint8_t *out,
                               size_t capacity);
size_t content_encode_sticker(const sticker_ref *sticker, uint8_t *out, size_t capacity);
/* change is a MEMBER_CHANGE_* value (another is refused). */
size_t content_encode_member_change(uint8_t change, const uint8_t *user_id16, uint8_t *out, size_t capacity);
size_t content_encode_account_gone(uint8_t *out, size_t capacity);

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
/* A change other than the MEMBER_CHANGE_* values is malformed. */
[[nodiscard]] int content_decode_member_change(const uint8_t *content, size_t length, uint8_t *change,
                                               uint8_t *user_id16);
[[nodiscard]] int content_decode_account_gone(const uint8_t *content, size_t length);
