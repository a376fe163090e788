/* The store's small file-system layer on Linux: atomic replacement of a
 * file (the library's writer, mode 0600), creation that never replaces an
 * existing file, and a private directory. Results 0 / -1 unless noted. */
#pragma once

#include <stddef.h>
#include <sys/types.h>

/* Replaces path with exactly these bytes, mode 0600, durable before it
 * returns 0; on -1 the old content stays and no temporary is left. */
int store_write_replace(const char *path, const void *data, size_t len);

/* Creates path with these bytes only when no file of that name exists
 * (also not an unreadable one). 0 created; 1 it exists (nothing written);
 * -1 failure (nothing left behind). Durable before it returns 0. */
int store_create_new(const char *path, const void *data, size_t len, mode_t mode);

/* mkdir 0700; an existing directory is fine (not a symbolic link to one),
 * anything else of that name is a failure. */
int store_mkdir_private(const char *path);

/* fsync of the directory that holds path. */
int store_sync_parent(const char *path);

/* Reads from fd until cap bytes or the end, riding out EINTR; the count, or
 * -1 on a read error. */
ssize_t store_read_upto(int fd, void *buf, size_t cap);

/* Reads at most cap bytes of a regular file into buf, opened non-blocking
 * so that a FIFO cannot hang the caller; the count, or -1 when the file
 * cannot be opened or read. */
ssize_t store_read_small(const char *path, void *buf, size_t cap);

/* Outcome of reading a whole file. */
enum {
    STORE_READ_OK = 0,
    STORE_READ_MISSING = 1,    /* no such file */
    STORE_READ_UNREADABLE = 2, /* exists, but an I/O error, a non-regular file or no memory */
    STORE_READ_TOO_BIG = 3,    /* over the caller's cap */
};

/* Reads a regular file whole (not following a final symbolic link) into a
 * new buffer of at least one byte; the caller frees it. */
int store_read_whole(const char *path, size_t cap, unsigned char **out, size_t *out_len);
