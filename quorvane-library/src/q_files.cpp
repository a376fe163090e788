/* File helpers: scan, bounded read, comparison, verified copy, atomic write. */
#include "q_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "q_platform_fs.h"

namespace {

/* Closes a descriptor on every way out of a function. */
struct FdGuard {
    // -1 means no descriptor is held, so a guard whose open failed or never ran closes nothing. Do
    // not copy a guard: both copies would close the same number.
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
    // Closes early so the caller can see close's result, which the destructor discards. The field
    // goes back to -1 even when close fails, so the destructor cannot close a number that another
    // open may have received meanwhile.
    int release_close() {
        int rc = close(fd);
        fd = -1;
        return rc;
    }
};

// Repeats the open while a signal interrupts it and leaves errno from the last attempt for the
// caller. The mode counts only when flags contain O_CREAT, so readers can leave it at 0.
int open_retry(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/* Reads up to len bytes, stopping early only at end of file or on error.
 * Returns the count, or -1 on a read error. */
ssize_t read_full(int fd, unsigned char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        // read may deliver fewer bytes than asked for. Adding them up means that a count below len
        // tells the caller the file has ended, which the block loops below rely on.
        done += (size_t)n;
    }
    return (ssize_t)done;
}

// Continues after partial writes until all len bytes are accepted, and returns FALSE with errno
// set on failure. By then part of the data may already be in the file, so callers discard the file
// instead of retrying.
int write_full(int fd, const unsigned char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FALSE;
        }
        // A write that accepts nothing without reporting an error would keep this loop running
        // forever, so it is turned into EIO.
        if (n == 0) {
            errno = EIO;
            return FALSE;
        }
        done += (size_t)n;
    }
    return TRUE;
}

/* Opens an existing regular file for reading; a directory, device or pipe
 * is refused with EISDIR / EINVAL in errno. O_NONBLOCK keeps the open of a
 * pipe without writer from hanging; it changes nothing for regular files. */
int open_regular(const char *path) {
    int fd = open_retry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        // close may change errno, so the reason is worked out before it and stored after it.
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int scan_dir_into(const char *dir, LIST *result, int recurse, int depth);

}  // namespace

// Adds a slash only when dir does not already end in a separator: "/tmp" and "/tmp/" with "a" both
// give "/tmp/a". An empty dir gives just "a", since a slash would turn a relative name into an
// absolute one. The caller frees the result; NULL means a NULL argument or failed formatting.
char *path_join(const char *dir, const char *name) {
    if (!dir || !name) return NULL;
    size_t dl = strlen(dir);
    int has_sep = dl == 0 || dir[dl - 1] == '/' || dir[dl - 1] == '\\';
    char *out = NULL;
    if (q_asprintf(&out, has_sep ? "%s%s" : "%s/%s", dir, name) < 0) return NULL;
    return out;
}

// Keeps whole seconds only, so a time of 12.9 s is stored as 12 with a zero sub-second part. Two
// files changed within the same second therefore compare as equal in compare_file_info.
void file_info_copy_time(Q_FILE_INFO *file, const struct stat *status) {
    if (!file || !status) return;
    file->mtime = (int64_t)status->st_mtim.tv_sec;
    file->mtime_nsec = 0;
}

// Orders oldest first, by seconds and then by the sub-second part. The 64-bit values are compared
// rather than subtracted, because a difference cut down to int could come out with the wrong sign.
int compare_file_info(const void *a, const void *b) {
    if (!a) return -1;
    if (!b) return 1;
    const Q_FILE_INFO *fa = (const Q_FILE_INFO *)a;
    const Q_FILE_INFO *fb = (const Q_FILE_INFO *)b;
    if (fa->mtime != fb->mtime) return fa->mtime < fb->mtime ? -1 : 1;
    if (fa->mtime_nsec != fb->mtime_nsec) return fa->mtime_nsec < fb->mtime_nsec ? -1 : 1;
    return 0;
}

// Frees the record together with its path. It has the void pointer signature that the result list
// expects of an item destructor, so path must be heap text or NULL.
void q_free_file_info(void *ptr) {
    q_assert(ptr, return );
    Q_FILE_INFO *file = (Q_FILE_INFO *)ptr;
    free(file->path);
    free(file);
}

namespace {

/* Deep enough for any real tree; stops a pathological one from exhausting the stack. */
const int MAX_SCAN_DEPTH = 64;

// Scans one directory level and calls itself for subdirectories. FALSE means that this level could
// not be opened, read or given a path; entries already added to result stay there. The directory
// stays open while its subdirectories are visited, so a nested scan holds one open directory per
// level.
int scan_dir_into(const char *dir, LIST *result, int recurse, int depth) {
    DIR *d = opendir(dir);
    if (!d) {
        q_log(LOG_ERR, "cannot open directory: %s, %s", dir, strerror(errno));
        return FALSE;
    }
    /* readdir order depends on the file system: take the names first and
     * visit them sorted, so equal times come out in a stable order. */
    std::vector<std::string> names;
    int read_err = 0;
    for (;;) {
        // readdir returns NULL both at the end and on error. Clearing errno before each call is
        // what lets the code below tell the two apart.
        errno = 0;
        struct dirent *ent = readdir(d);
        if (!ent) {
            read_err = errno;
            break;
        }
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        names.emplace_back(ent->d_name);
    }
    if (read_err != 0) {
        q_log(LOG_ERR, "readdir failed for %s: %s", dir, strerror(read_err));
        closedir(d);
        return FALSE;
    }
    std::sort(names.begin(), names.end());
    // This descriptor belongs to d and goes away with closedir, so the directory has to stay open
    // until the loop over the names is done.
    int dfd = dirfd(d);
    for (const std::string &name : names) {
        char *full = path_join(dir, name.c_str());
        if (!full) {
            q_log(LOG_ERR, "malloc failed building path for %s/%s", dir, name.c_str());
            closedir(d);
            return FALSE;
        }
        struct stat st;
        /* Links are not followed: a scan never leaves the tree or loops. */
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            q_log(LOG_ERR, "unable to stat %s, %s", full, strerror(errno));
            free(full);
            // An entry that cannot be examined, for instance because it was deleted after the
            // names were read, is skipped and does not fail the scan.
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (recurse) {
                // The top directory has depth 0. A directory at depth 64 is still scanned, but its
                // subdirectories are not. A subdirectory that fails or lies too deep is logged,
                // and the scan of this level goes on and can still return TRUE.
                if (depth >= MAX_SCAN_DEPTH || !scan_dir_into(full, result, recurse, depth + 1))
                    q_log(LOG_ERR, "error while recursively scanning %s", full);
            }
            free(full);
        } else if (S_ISREG(st.st_mode)) {
            Q_FILE_INFO *file = NULL;
            q_calloc(file, Q_FILE_INFO, 1);
            if (!file) {
                free(full);
                continue;
            }
            // The record takes over full here, so this branch does not free it separately:
            // q_free_file_info releases both, either through the list or right below when the
            // insertion fails.
            file->path = full;
            file_info_copy_time(file, &st);
            if (!list_push_sorted(result, file, compare_file_info, q_free_file_info)) q_free_file_info(file);
        } else {
            free(full);
        }
    }
    closedir(d);
    return TRUE;
}

}  // namespace

// Adds the regular files under dir to result without emptying it first. With recurse set to 0,
// subdirectories are passed over. Since a failing subdirectory is only logged, TRUE means that the
// top level was read, not that every branch was.
int q_scan_dir(const char *dir, LIST *result, int recurse) {
    q_assert(dir, return FALSE);
    q_assert(result, return FALSE);
    return scan_dir_into(dir, result, recurse, 0);
}

// Reads a whole regular file into a new buffer that the caller frees. On failure *out is NULL and
// *len is 0, because both are reset before the file is opened. len may be NULL if the size is not
// wanted.
int q_file_read_bounded(const char *path, size_t cap, unsigned char **out, size_t *len) {
    q_assert(path, return FALSE);
    q_assert(out, return FALSE);
    *out = NULL;
    if (len) *len = 0;
    FdGuard fd;
    fd.fd = open_regular(path);
    if (fd.fd < 0) {
        q_log(LOG_ERR, "q_file_read_bounded: cannot open %s: %s", path, strerror(errno));
        return FALSE;
    }
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || st.st_size < 0) return FALSE;
    // The size is checked before anything is allocated, so cap also limits the memory used. With a
    // cap of 10, a file of 10 bytes passes and one of 11 is refused.
    if ((uint64_t)st.st_size > (uint64_t)cap) {
        q_log(LOG_ERR, "q_file_read_bounded: %s is %ld bytes, over the %zu cap", path, (long)st.st_size, cap);
        return FALSE;
    }
    size_t size = (size_t)st.st_size;
    unsigned char *buf = NULL;
    // The extra byte holds a terminating zero that *len does not count, so text can be used as a C
    // string. An empty file thus succeeds with a one-byte buffer and length 0.
    q_calloc(buf, unsigned char, size + 1);
    if (!buf) return FALSE;
    ssize_t got = read_full(fd.fd, buf, size);
    // The file must still supply the size seen by fstat. If it shrank in between, the call fails
    // instead of returning a buffer that is only partly filled.
    if (got < 0 || (size_t)got != size) {
        q_log(LOG_ERR, "q_file_read_bounded: short read on %s", path);
        free(buf);
        return FALSE;
    }
    buf[size] = 0;
    *out = buf;
    if (len) *len = size;
    return TRUE;
}

// TRUE means that both files were read to the end and are identical. FALSE covers a difference as
// well as an open, read or allocation failure, so it does not prove that the contents differ.
int q_file_same_content(const char *a, const char *b) {
    q_assert(a, return FALSE);
    q_assert(b, return FALSE);
    FdGuard fa, fb;
    fa.fd = open_regular(a);
    if (fa.fd < 0) return FALSE;
    fb.fd = open_regular(b);
    if (fb.fd < 0) return FALSE;
    unsigned char *x = NULL, *y = NULL;
    q_calloc(x, unsigned char, Q_FILE_BLOCK_SIZE);
    if (!x) return FALSE;
    q_calloc(y, unsigned char, Q_FILE_BLOCK_SIZE);
    if (!y) {
        free(x);
        return FALSE;
    }
    int same = FALSE;
    for (;;) {
        ssize_t nx = read_full(fa.fd, x, Q_FILE_BLOCK_SIZE);
        ssize_t ny = read_full(fb.fd, y, Q_FILE_BLOCK_SIZE);
        // read_full only falls short at the end of a file, so unequal counts mean unequal lengths.
        // This test also keeps a negative count from reaching memcmp as a huge size.
        if (nx < 0 || ny < 0 || nx != ny) break;
        if (memcmp(x, y, (size_t)nx) != 0) break;
        // An equal, short block ends both files. Two files of 300000 bytes match 262144 bytes and
        // then 37856, and stop there. At exactly 262144 bytes a second round reads 0 from each and
        // ends the loop, as it does at once for two empty files.
        if (nx < Q_FILE_BLOCK_SIZE) {
            same = TRUE;
            break;
        }
    }
    free(x);
    free(y);
    return same;
}

// Copies into "<to>.part", flushes it, compares it with the source and only then gives it the
// final name, so to never shows a half-written copy. An existing destination is refused. *copied
// is 0 unless the whole sequence succeeds.
int q_file_copy_verified(const char *from, const char *to, size_t *copied) {
    q_assert(from, return FALSE);
    q_assert(to, return FALSE);
    if (copied) *copied = 0;
    struct stat dst_st;
    // lstat looks at the name itself, so even a link pointing nowhere counts as taken. Any error
    // other than ENOENT also stops the copy, because the name is then not known to be free.
    if (lstat(to, &dst_st) == 0 || errno != ENOENT) {
        q_log(LOG_ERR, "q_file_copy_verified: %s exists, not replaced", to);
        return FALSE;
    }
    char *part = NULL;
    if (q_asprintf(&part, "%s.part", to) < 0 || !part) {
        q_log(LOG_ERR, "( %s *)calloc( %zu , sizeof( %s ) ) %s at line %d of %s", "part", strlen(to) + 6, "char",
              "malloc error", __LINE__, __FILE__);
        return FALSE;
    }
    unsigned char *block = NULL;
    q_calloc(block, unsigned char, Q_FILE_BLOCK_SIZE);
    if (!block) {
        free(part);
        return FALSE;
    }
    size_t count = 0;
    FdGuard src, dst;
    src.fd = open_regular(from);
    if (src.fd < 0) {
        q_log(LOG_ERR, "q_file_copy_verified: cannot open %s: %s", from, strerror(errno));
        free(block);
        free(part);
        return FALSE;
    }
    /* A leftover part file (or a link planted under its name) is removed,
     * never written through. */
    if (unlink(part) != 0 && errno != ENOENT) {
        q_log(LOG_ERR, "q_file_copy_verified: cannot open %s: %s", part, strerror(errno));
        free(block);
        free(part);
        return FALSE;
    }
    /* Default permissions (the umask decides), as for any new file. */
    dst.fd = open_retry(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (dst.fd < 0) {
        q_log(LOG_ERR, "q_file_copy_verified: cannot open %s: %s", part, strerror(errno));
        free(block);
        free(part);
        return FALSE;
    }
    for (;;) {
        ssize_t n = read_full(src.fd, block, Q_FILE_BLOCK_SIZE);
        if (n < 0) {
            q_log(LOG_ERR, "q_file_copy_verified: reading %s: %s", from, strerror(errno));
            // From here on the part file belongs to this call, so failures go through the label
            // that removes it; the earlier exits return directly. C++ does not allow a goto to
            // jump over an initialised local in the same scope, so declare new ones above this
            // loop.
            goto fail;
        }
        if (n > 0 && !write_full(dst.fd, block, (size_t)n)) {
            q_log(LOG_ERR, "q_file_copy_verified: writing %s: %s", part, strerror(errno));
            goto fail;
        }
        count += (size_t)n;
        // A short block is the end of the source. A source whose size is an exact multiple of the
        // block size takes one more round that reads 0 bytes and writes nothing.
        if (n < Q_FILE_BLOCK_SIZE) break;
    }
    if (fsync(dst.fd) != 0) {
        q_log(LOG_ERR, "q_file_copy_verified: writing %s: %s", part, strerror(errno));
        goto fail;
    }
    // Some file systems report a delayed write error only at close, so the result is checked
    // before the copy is compared and named.
    if (dst.release_close() != 0) goto fail;
    if (!q_file_same_content(from, part)) {
        q_log(LOG_ERR, "q_file_copy_verified: the copy of %s does not match it", from);
        goto fail;
    }
    /* No-replace: a destination created meanwhile is never overwritten. */
    if (!q_platform_fs_rename_noreplace(part, to)) {
        q_log(LOG_ERR, "q_file_copy_verified: cannot name %s: %s", to, strerror(errno));
        goto fail;
    }
    if (copied) *copied = count;
    free(block);
    free(part);
    return TRUE;
fail:
    // The descriptor may still be open at this point. Unlinking an open file is allowed, and the
    // guard closes it when the function returns.
    unlink(part);
    free(block);
    free(part);
    return FALSE;
}

// Writes the data to "<path>.tmp", flushes it and then moves it over path. The temporary file sits
// beside the target because a rename only works within one file system. NULL data is accepted with
// length 0 and produces an empty file.
int q_file_write_atomic_mode(const char *path, const void *data, size_t len, mode_t mode) {
    q_assert(path, return FALSE);
    if (!data && len != 0) {
        q_log(LOG_ERR, "q_file_write_atomic: NULL data with len %zu", len);
        return FALSE;
    }
    size_t plen = strlen(path);
    char *tmp = NULL;
    // Five extra bytes hold ".tmp" and its terminator: the path "a.db" needs 4 + 5 = 9 bytes.
    q_calloc(tmp, char, plen + 5);
    if (!tmp) return FALSE;
    memcpy(tmp, path, plen);
    memcpy(tmp + plen, ".tmp", 5);
    /* The temporary name is fixed: remove a stale one (or a link planted
     * under it) and create it fresh, never following a link, private. */
    if (unlink(tmp) != 0 && errno != ENOENT) {
        q_log(LOG_ERR, "q_file_write_atomic: cannot create %s: %s", tmp, strerror(errno));
        free(tmp);
        return FALSE;
    }
    int fd = open_retry(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        q_log(LOG_ERR, "q_file_write_atomic: cannot create %s: %s", tmp, strerror(errno));
        free(tmp);
        return FALSE;
    }
    // fsync must succeed before the rename. Otherwise a crash could leave the new name pointing at
    // data that never reached the disk.
    int ok = (len == 0 || write_full(fd, (const unsigned char *)data, len)) && fsync(fd) == 0;
    // close runs whether or not the write worked, so the descriptor is not leaked, and its own
    // failure also blocks the replacement.
    if (close(fd) != 0) ok = FALSE;
    if (ok && q_platform_fs_replace_durable(tmp, path)) {
        free(tmp);
        return TRUE;
    }
    /* Either the temporary never replaced the target (removed here, the
     * old content stays), or the rename happened but could not be made
     * durable; both are failed writes. */
    unlink(tmp);
    free(tmp);
    return FALSE;
}

int q_file_write_atomic(const char *path, const void *data, size_t len) {
    return q_file_write_atomic_mode(path, data, len, 0600);
}

// Passes the query to the platform layer and adds the check of both pointers and the logging.
// *bytes is set to 0 first, so it is defined before the platform call runs.
int q_file_free_space(const char *path, uint64_t *bytes) {
    q_assert(path, return FALSE);
    q_assert(bytes, return FALSE);
    *bytes = 0;
    if (!q_platform_fs_free_space(path, bytes)) {
        q_log(LOG_ERR, "cannot read the free space of %s (error %lu)", path, (unsigned long)errno);
        return FALSE;
    }
    return TRUE;
}
