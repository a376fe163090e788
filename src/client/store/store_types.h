/* The message store's public names: its limits, how a store file was found,
 * and its record types, which stay opaque outside the store's own files
 * (their layout is in store_internal.h, for the store and its tests only). */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#define MS_PATH_SIZE 512 /* store directory, at most 511 characters */
#define MS_MAX_CONVS 4096
#define MS_MAX_IDENTS 2048
#define MS_MAX_MEMBERS 64
#define MS_MAX_DEVICES 5
#define MS_MAX_OLD_KEYS 7
#define MS_NAME_MAX 63 /* local name and title */
#define MS_DISPLAY_NAME_MAX 64
#define MS_ABOUT_MAX 128
#define MS_AVATAR_MAX 560
#define MS_DRAFT_MAX 4096
#define MS_RINIT_DIGEST_SIZE 16 /* the digest naming an answered session preamble */

typedef struct ms_store ms_store;       /* the open store */
typedef struct ms_conv ms_conv;         /* one conversation */
typedef struct ms_member ms_member;     /* one member of a conversation */
typedef struct ms_admits ms_admits;     /* who this device saw admitted to a conversation's key */
typedef struct ms_ident ms_ident;       /* one identity key trusted on first use */
typedef struct ms_msg ms_msg;           /* one stored message */
typedef struct ms_reaction ms_reaction; /* one reaction */

/* What became of a conversation's files that did not open (ms_conv_lost).
 * The interface shows the loss; the bytes wait beside the store as
 * "<file>.bad-<seconds>" (or ".unreadable-") for a later repair. */
enum {
    MS_LOST_WINDOW = 1,  /* the message file was kept aside: the recent messages are missing */
    MS_LOST_ARCHIVE = 2, /* the archive was kept aside: older messages are missing */
    MS_LOST_HELD = 4,    /* the message file could not be moved aside: it stays and is never replaced */
    MS_LOST_RECORDS = 8, /* records of the journal did not open: it was kept aside, the others read */
};

/* How a store file was found when the store was opened. A file that was
 * there but unreadable is never replaced by a save of the same session. */
enum {
    MS_FILE_OK = 0,
    MS_FILE_MISSING = 1,
    MS_FILE_UNREADABLE = 2, /* I/O error, not a regular file, out of memory */
    MS_FILE_DAMAGED = 3,    /* too short, or does not authenticate (damage, other key, other name) */
};

/* Wipes and frees a buffer the store handed out (a plaintext, a serialised
 * record, a device-link snapshot) or one of its own arrays; NULL is ignored.
 * len is the buffer's size in bytes. */
void ms_buffer_free(void *buf, size_t len);
