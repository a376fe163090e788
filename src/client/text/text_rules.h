/* Small text rules shared by several screens: safe file names for received
 * files, MIME classes, "last seen" wording, user names and suggestions,
 * repair of doubly encoded UTF-8, the markup test and the emoji picker's
 * click action. Pure functions writing into caller buffers; nothing is
 * allocated. Failure is 0 with an emptied output. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define USERNAME_MIN 3
#define USERNAME_MAX 32
/* A saved name leaves room within the 255 bytes a folder takes for the
 * " (99)" that a download adds beside a taken name. */
#define SAFE_FILE_NAME_MAX 250
#define CONTENT_TYPE_STICKER 16

/* The last component of a received name (after "/" or "\\"), without control
 * and format characters (unicode_is_format), each byte of no UTF-8
 * character as "_", never "." or ".." or empty
 * ("attachment.bin" then), with "_" before a leading "." or "-", cut to
 * SAFE_FILE_NAME_MAX bytes (and to the output) on a character boundary
 * keeping the extension. 1 when written. */
int safe_file_name(const char *name, char *out, size_t size);

/* 1 when cp is a format character (Unicode general category Cf: direction
 * marks and overrides, zero-width characters, the soft hyphen, tags), which
 * change how a text shows without showing themselves; else 0. */
int unicode_is_format(uint32_t cp);

int mime_is_video(const char *mime);
int mime_is_image(const char *mime);
int mime_is_image_or(const char *mime, int flag);

/* "last seen ..." for then and now in seconds; 0 when then is 0 or later
 * than now, or the text does not fit. */
int format_last_seen(int64_t then, int64_t now, char *out, size_t size);

int username_normalize(const char *text, char *out, size_t size);
int has_upper_ascii(const char *text);
int username_suggest(const char *display_name, char *out, size_t size);
/* The ASCII replacement username_suggest uses for U+00C0..U+017F ("" drops
 * the character); NULL outside that range. */
const char *username_fold(uint32_t cp);
int username_numbered(const char *base, int64_t number, char *out, size_t size);

/* 1 with the repaired text when text was UTF-8 encoded twice. */
int repair_double_utf8(const char *text, char *out, size_t size);

/* 1 when a message of this content type should go through the markdown renderer. */
int message_has_markup(int content_type, const char *text, size_t length);

/* The emoji picker's click: 1 react, 2 send the sticker, 0 insert the short code. */
int choose_mode(int react, int sticker);

/* The longest user-chosen name, in bytes. */
#define NAME_MAX_BYTES 63

/* Copies a received name, title or label for display: control characters
 * (C0, DEL, C1) and format characters (unicode_is_format) are dropped, but
 * the zero-width joiner that emoji sequences are made of stays; each
 * invalid UTF-8 byte becomes U+FFFD, and the result is cut on a character
 * boundary to fit out_size (always terminated when out_size > 0). Reads at
 * most length bytes of text, up to a NUL; a NULL text copies nothing.
 * Returns the number of bytes written. */
size_t display_text_copy(const char *text, size_t length, char *out, size_t out_size);
/* display_text_copy of the whole NUL-terminated text. */
size_t descriptor_text_display(const char *text, char *out, size_t out_size);

/* The skeleton by which two people's names are compared, to tell whether
 * one could pass for the other: control and format characters dropped,
 * spaces of every kind run together and trimmed, letters without their
 * accents (U+00C0..U+017F) and in lower case, the Cyrillic and Greek
 * letters and the fullwidth forms that look like Latin ones taken as
 * those, and "I", "1", "|" as "l" and "0" as "o". Cut on a character to
 * fit out_size (terminated when out_size > 0); returns its length. */
size_t name_skeleton(const char *name, char *out, size_t out_size);
/* 1 when both names are non-empty and their skeletons equal; else 0 (also
 * for NULL). */
int names_confusable(const char *a, const char *b);

/* 1 when text (length bytes) is a valid user-chosen name: 1 to 63 bytes of
 * strict UTF-8, no control characters, at least one non-space. */
int name_is_valid(const char *text, size_t length);

/* The fewest characters a new password (sign-up, change, reset) may have;
 * a password already in use is never checked against it. */
#define PASSWORD_MIN_CHARS 8
/* What a form says when a new password is shorter. */
#define PASSWORD_TOO_SHORT_TEXT "The password needs at least 8 characters."

/* 1 when text holds fewer than PASSWORD_MIN_CHARS characters (code points;
 * a byte that is no UTF-8 counts as one); NULL counts as empty. */
int password_too_short(const char *text);
