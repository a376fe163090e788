/* Files: a directory scan sorted by modification time, a bounded whole-file
 * read, content comparison, a verified copy, atomic replacement of a file's
 * content and the free space of a volume. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "q_list.h"
#include "q_log.h"

/* Block size of copies and comparisons. */
#define Q_FILE_BLOCK_SIZE 262144

typedef struct Q_FILE_INFO {
    char *path;         /* full path, heap text */
    int64_t mtime;      /* modification time, whole seconds since 1970 */
    int64_t mtime_nsec; /* sub-second part; 0 when filled by q_scan_dir */
} Q_FILE_INFO;

int q_scan_dir(const char *dir, LIST *result, int recurse);
int compare_file_info(const void *a, const void *b);
void q_free_file_info(void *ptr);
char *path_join(const char *dir, const char *name);
void file_info_copy_time(Q_FILE_INFO *file, const struct stat *status);

int q_file_read_bounded(const char *path, size_t cap, unsigned char **out, size_t *len);
int q_file_same_content(const char *a, const char *b);
int q_file_copy_verified(const char *from, const char *to, size_t *copied);

/* Replaces the content of path so that a reader sees either the old file
 * or the complete new one; the new file has mode 0600. */
int q_file_write_atomic(const char *path, const void *data, size_t len);
/* The same with the new file's permission bits chosen by the caller (the
 * process umask still applies). */
int q_file_write_atomic_mode(const char *path, const void *data, size_t len, mode_t mode);

int q_file_free_space(const char *path, uint64_t *bytes);
