/* The store's small file-system layer on Linux: atomic replacement of a
 * file (the library's writer, mode 0600), creation that never replaces an
 * existing file, and a private directory. Results 0 / -1 unless noted. */
#pragma once

#include <stddef.h>
#include <sys/types.h>

/* Replaces path with exactly these bytes, mode 0600, durable before it
 * returns 0; on -1 the old content stays and no temporary is left. */
int store_write_replace(const char *path, const void *data, size_t len);

/* store_write_replace in two halves, for a writer that makes several files
 * durable at once and puts them in place only after something else is
 * durable. store_write_staged writes "<path>.tmp" (a stale one, or a link
 * planted under that name, removed first; mode 0600, never following a
 * link) and syncs it: 0, or -1 with no temporary left. store_place_staged
 * renames it over path: 0, or -1 with the temporary removed and the old
 * content in place; the new name is durable only after a sync of the
 * directory (store_sync_parent). store_drop_staged removes a temporary that
 * is not to be placed. NULL path: -1 (ignored by the drop). Any thread.
 *
 * The place keeps the file it replaces open: a descriptor of it (O_PATH,
 * close-on-exec) into *replaced, or -1 when path named nothing (or on -1).
 * A file system mounted to discard freed blocks frees them at the rename
 * itself otherwise, and that free waits on the disk as long as a sync;
 * kept open, they are freed only when the descriptor closes, which the
 * caller does where nobody waits for it (store_closer_put). NULL replaced:
 * -1, nothing renamed. */
int store_write_staged(const char *path, const void *data, size_t len);
int store_place_staged(const char *path, int *replaced);
void store_drop_staged(const char *path);

/* A thread of its own that closes the descriptors handed to it, in order.
 * store_closer_new: NULL when no thread could start. store_closer_put:
 * takes fd (a negative one is ignored); with a NULL closer, or more than
 * STORE_CLOSER_QUEUE_MAX waiting, it is closed before it returns.
 * store_closer_free: closes every descriptor still waiting, then ends the
 * thread; NULL is ignored. Put and free from one thread at a time. */
#define STORE_CLOSER_QUEUE_MAX 64u
struct store_closer;
struct store_closer *store_closer_new(void);
void store_closer_put(struct store_closer *c, int fd);
void store_closer_free(struct store_closer *c);

/* Creates path with these bytes only when no file of that name exists
 * (also not an unreadable one). 0 created; 1 it exists (nothing written);
 * -1 failure (nothing left behind). Durable before it returns 0. */
int store_create_new(const char *path, const void *data, size_t len, mode_t mode);

/* mkdir 0700; an existing directory is fine (not a symbolic link to one),
 * anything else of that name is a failure. An existing directory that
 * group or others may write is tightened to 0700 when it is ours; one owned
 * by another user is refused (-1, errno EPERM) and left as it is. */
int store_mkdir_private(const char *path);

/* The same inside the directory dirfd (name is one component), then opens
 * it without following a link; the descriptor (close-on-exec) or -1. */
int store_open_private_dir_at(int dirfd, const char *name);

/* Replaces name inside dirfd with exactly these bytes, mode 0600, durable
 * before it returns 0, never following a link; on -1 the old content stays. */
int store_write_replace_at(int dirfd, const char *name, const void *data, size_t len);

/* Moves path aside, never replacing anything, to "<path>.<tag>-<seconds>"
 * (with "-<n>" added when that name is taken) and makes the move durable.
 * 0 moved (the new name into aside when given); 1 no such file; -1 failed
 * (path is left where it was). aside may be NULL. */
int store_keep_aside(const char *path, const char *tag, char *aside, size_t aside_size);

/* Keeps a copy of path beside it, never replacing anything, as
 * "<path>.<tag>-<seconds>" (with "-<n>" added when that name is taken), mode
 * 0600, durable before it returns; path itself stays as it is. 0 copied
 * (the copy's name into aside when given); 1 no such file; -1 failed (no
 * copy left). aside may be NULL. */
int store_keep_copy(const char *path, const char *tag, char *aside, size_t aside_size);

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

/* Reads a regular file whole (not following a final symbolic link, opened
 * non-blocking so that a FIFO cannot hang the caller) into a new buffer of
 * at least one byte; the caller frees it. */
int store_read_whole(const char *path, size_t cap, unsigned char **out, size_t *out_len);
