/* The sealed envelope of every store file: salt (16) || ciphertext || tag
 * (16), sealed whole with the counter box under the store key (counter 0,
 * a fresh salt per write) and associated data naming the file's kind and,
 * where it has one, its conversation or device pair. Also the file names
 * of the store and its atomic write. Nothing here logs. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stddef.h>
#include <stdint.h>

#include "store_types.h"

#define MS_FILE_PATH_SIZE 768
#define MS_ENVELOPE_OVERHEAD 32
#define MS_AAD_MAX 61
/* The largest store file read or written: "convs.dat" of 4096 full
 * conversations is about 130 MB, a message file with a full history window
 * about 92 MB. */
#define MS_FILE_MAX (256u * 1024 * 1024)

/* The kinds of store file. */
typedef enum ms_file_kind {
    MS_KIND_IDENTS,    /* "idents.dat" */
    MS_KIND_RINIT,     /* "rinit.dat" */
    MS_KIND_CONVS,     /* "convs.dat" */
    MS_KIND_PROFILE,   /* "profile.dat" */
    MS_KIND_SESSION,   /* "session.dat" */
    MS_KIND_PREKEYS,   /* "prekeys.dat" */
    MS_KIND_MESSAGES,  /* "m_<conv>.dat" */
    MS_KIND_ARCHIVE,   /* "a_<conv>.dat" */
    MS_KIND_PAIR,      /* "r_<user>_<device>.dat" */
    MS_KIND_PAIR_PREV, /* "rp<slot>_<user>_<device>.dat" */
    MS_KIND_STAMPS,    /* "stamps.dat" */
    MS_KIND_JOURNAL,   /* "j_<conv>.dat": records appended to the message file (not one envelope) */
} ms_file_kind;

/* Which file: id is the conversation id (messages, archive) or the user id
 * (pair files); device the 32-byte device key and slot 0 or 1 (pair files). */
typedef struct ms_file_ref {
    ms_file_kind kind;
    const uint8_t *id;
    const uint8_t *device;
    unsigned slot;
} ms_file_ref;

/* "<store>/<name>" into out (at least MS_FILE_PATH_SIZE); 0 / -1. */
int ms_file_path(const ms_store *s, const ms_file_ref *ref, char *out, size_t out_size);
/* The same under the store directory dir (a reader that keeps no store);
 * 0 / -1 (also for a NULL dir). */
int ms_file_path_in(const char *dir, const ms_file_ref *ref, char *out, size_t out_size);
/* The associated data of the file into out (MS_AAD_MAX bytes); its length, 0 on a bad reference. */
size_t ms_file_aad(const ms_file_ref *ref, uint8_t out[MS_AAD_MAX]);

/* 0 when path now holds exactly these bytes (durable), -1 otherwise (the
 * old content stays, no temporary is left). */
int ms_write_file_atomic(const char *path, const void *bytes, size_t len);

/* Seals plaintext into a fresh envelope and writes it atomically; 0 / -1. */
int ms_seal_file(const ms_store *s, const char *path, const void *aad, size_t aad_len, const void *plaintext,
                 size_t len);

/* The plaintext in a new buffer (at least one byte; the caller wipes what
 * held secrets and frees it), its length through out_len; NULL when the file
 * does not open. status (optional) tells why: MS_FILE_MISSING,
 * MS_FILE_UNREADABLE or MS_FILE_DAMAGED. */
[[nodiscard]] uint8_t *ms_open_file_status(const ms_store *s, const char *path, const void *aad, size_t aad_len,
                                           size_t *out_len, int *status);
/* The same under a store key of the caller's (a reader that keeps no
 * store); NULL key: NULL, status MS_FILE_UNREADABLE. */
[[nodiscard]] uint8_t *ms_open_file_key(const uint8_t key[32], const char *path, const void *aad, size_t aad_len,
                                        size_t *out_len, int *status);
[[nodiscard]] uint8_t *ms_open_file(const ms_store *s, const char *path, const void *aad, size_t aad_len,
                                    size_t *out_len);

/* The same, naming the file by reference. */
int ms_seal_ref(const ms_store *s, const ms_file_ref *ref, const void *plaintext, size_t len);
/* ms_seal_ref for a thread other than the store's owner: reads only the
 * store's path and key, and never calls the I/O gate. */
int ms_seal_ref_off_thread(const ms_store *s, const ms_file_ref *ref, const void *plaintext, size_t len);
/* ms_seal_ref in two halves, for a commit that makes several files durable
 * at once: the stage seals into a durable temporary beside the file, for
 * any thread (reads only the store's path and key, never calls the I/O
 * gate); the place renames it over the file, whose new content is durable
 * only after a sync of the store's folder. Stage: 0, or -1 with nothing
 * left. Place: 0, or -1 with the old content in place and the temporary
 * removed; it keeps the file it replaced open (store_place_staged), its
 * descriptor into *replaced (-1 when there was none, or on -1) for the
 * caller to close once nothing waits for that (ms_retire_replaced); NULL
 * replaced: -1, nothing placed. Unstage removes a temporary that is not to
 * be placed. NULL s or ref: -1 (ignored by the unstage). */
int ms_seal_ref_stage(const ms_store *s, const ms_file_ref *ref, const void *plaintext, size_t len);
int ms_seal_ref_place(const ms_store *s, const ms_file_ref *ref, int *replaced);
/* Closes a descriptor of a replaced file on the store's closing thread
 * (started at the first one; closed here when it cannot start), so that
 * freeing the file's blocks does not hold up the writer. A negative fd is
 * ignored; NULL s: closed here. */
void ms_retire_replaced(ms_store *s, int fd);
void ms_seal_ref_unstage(const ms_store *s, const ms_file_ref *ref);
[[nodiscard]] uint8_t *ms_open_ref(const ms_store *s, const ms_file_ref *ref, size_t *out_len, int *status);
