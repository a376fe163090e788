/*
 * Updates files so that a reader finds either the old or the new content: bytes go to a temporary
 * beside the target, are synced, and only then take the target's name. The staged pair splits
 * this, so store_write_staged must succeed before store_place_staged, and store_sync_parent then
 * makes the new name durable. The replaced file's descriptor can go to the closer, whose thread
 * shares a mutex-guarded queue with its callers. Whole-file reads and directory checks examine the
 * opened descriptor, not the path, so what was checked is what gets used.
 */
#include "store_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "q_files.h"
#include "q_platform_fs.h"

int store_write_replace(const char *path, const void *data, size_t len) {
    if (!path || (!data && len)) return -1;
    return q_file_write_atomic_mode(path, data, len, 0600) ? 0 : -1;
}

int store_sync_parent(const char *path) { return path && q_platform_fs_sync_parent(path) ? 0 : -1; }

static int write_all(int fd, const unsigned char *p, size_t len) {
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // write may take fewer bytes than asked: with 4 of 10 written, the next round starts at p
        // + 4 with 6 left.
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

namespace {

/* "<path>.tmp" into out (PATH_MAX bytes): the library's temporary name for
 * the same file, so that a leftover of either is the same stale name. */
bool staged_name(const char *path, char *out) {
    if (!path) return false;
    int n = snprintf(out, PATH_MAX, "%s.tmp", path);
    // snprintf returns the length it needed, so n == PATH_MAX already means a cut name, which
    // could belong to another file.
    return n > 0 && n < PATH_MAX;
}

/* Writes all of data to fd, syncs it and closes it (closed in every case);
 * true when every step and the caller's own check before it held. */
bool write_synced_close(int fd, const void *data, size_t len, bool ok) {
    // A false ok from the caller skips the write and the sync, but the close below still runs.
    ok = ok && write_all(fd, (const unsigned char *)data, len) == 0;
    if (ok) {
        int rc;
        while ((rc = fsync(fd)) != 0 && errno == EINTR) {
        }
        ok = rc == 0;
    }
    // close can report a late write error, so it counts as failure. It is not retried: Linux
    // releases the descriptor even then.
    if (close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

int store_write_staged(const char *path, const void *data, size_t len) {
    char tmp[PATH_MAX]; /* no allocation on the write path */
    if (!staged_name(path, tmp) || (!data && len)) return -1;
    // O_EXCL below fails on any existing name, so a leftover has to go first; ENOENT is the usual
    // case.
    if (unlink(tmp) != 0 && errno != ENOENT) return -1;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (!write_synced_close(fd, data, len, true)) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

int store_place_staged(const char *path, int *replaced) {
    if (!replaced) return -1;
    *replaced = -1;
    char tmp[PATH_MAX];
    if (!staged_name(path, tmp)) return -1;
    /* O_PATH reads nothing and cannot block on a FIFO; it only holds the
     * file's inode past the rename. */
    const int kept = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // A failed open does not stop the rename: on a first write there is no old file, kept is -1,
    // and store_closer_put ignores that.
    if (rename(tmp, path) == 0) {
        *replaced = kept;
        return 0;
    }
    // The old file still has its name here, so nothing needs its inode held; *replaced stays -1.
    if (kept >= 0) close(kept);
    unlink(tmp);
    return -1;
}

// lock guards waiting and ending, and wake is signalled when either changes. The thread starts
// once the other members exist and is joined before the struct is deleted.
struct store_closer {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<int> waiting;
    bool ending = false;
    std::thread thread;
};

namespace {

void closer_run(store_closer *c) {
    std::unique_lock<std::mutex> hold(c->lock);
    for (;;) {
        c->wake.wait(hold, [c] { return c->ending || !c->waiting.empty(); });
        // Tested before ending, so a shutdown with three descriptors queued closes those three
        // first.
        if (c->waiting.empty()) return; /* ending, and nothing left */
        const int fd = c->waiting.front();
        c->waiting.pop_front();
        // close may wait on the disk; holding the lock meanwhile would make store_closer_put wait
        // too.
        hold.unlock();
        close(fd);
        hold.lock();
    }
}

}  // namespace

store_closer *store_closer_new(void) {
    store_closer *c = new (std::nothrow) store_closer;
    if (!c) return NULL;
    try {
        c->thread = std::thread(closer_run, c);
    } catch (...) {
        delete c;
        return NULL;
    }
    return c;
}

void store_closer_put(store_closer *c, int fd) {
    if (fd < 0) return;
    if (c) {
        std::lock_guard<std::mutex> hold(c->lock);
        // With 63 waiting this one becomes the 64th; with 64 it falls through and the calling
        // thread closes it.
        if (c->waiting.size() < STORE_CLOSER_QUEUE_MAX) {
            try {
                c->waiting.push_back(fd);
                c->wake.notify_one();
                return;
            } catch (...) {
                /* no memory: closed here */
            }
        }
    }
    close(fd);
}

void store_closer_free(store_closer *c) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        // Set under the lock so that the thread cannot miss it between testing its condition and
        // going to sleep.
        c->ending = true;
        c->wake.notify_one();
    }
    // The thread uses the lock and the queue until it returns, so the delete has to wait for it.
    c->thread.join();
    delete c;
}

void store_drop_staged(const char *path) {
    char tmp[PATH_MAX];
    if (staged_name(path, tmp)) unlink(tmp);
}

int store_create_new(const char *path, const void *data, size_t len, mode_t mode) {
    if (!path || (!data && len)) return -1;
    struct stat st;
    // lstat makes a dangling symbolic link count as existing. This is only the early answer; the
    // no-replace rename below decides if the name appears meanwhile.
    if (lstat(path, &st) == 0) return 1;
    if (errno != ENOENT) return -1; /* cannot tell: never risk replacing it */

    char tmpl[PATH_MAX]; /* no allocation on the write path */
    int n = snprintf(tmpl, sizeof(tmpl), "%s.new.XXXXXX", path);
    if (n < 0 || (size_t)n >= sizeof(tmpl)) return -1;
    int fd = mkostemp(tmpl, O_CLOEXEC); /* 0600, O_EXCL */
    if (fd < 0) return -1;
    // fchmod sets the mode regardless of the umask, and before any data is written; the mask drops
    // setuid, setgid and sticky bits.
    if (!write_synced_close(fd, data, len, fchmod(fd, mode & 0777) == 0)) {
        unlink(tmpl);
        return -1;
    }
    if (!q_platform_fs_rename_noreplace(tmpl, path)) {
        // Saved because unlink may overwrite errno, which tells a name taken in the meantime (1)
        // from a real failure (-1).
        int err = errno;
        unlink(tmpl); /* fails harmlessly when the move happened but its sync did not */
        return err == EEXIST ? 1 : -1;
    }
    return 0;
}

/* An existing directory another local user could write into would let them
 * plant links or files where the client writes: tighten ours, refuse theirs. */
static int tighten_dir(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    if (st.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    // 022 is write permission for group and others: 0775 & 022 is 020 and gets tightened, while
    // 0755 & 022 is 0 and stays as it is.
    if ((st.st_mode & 022) && fchmod(fd, 0700) != 0) return -1;
    return 0;
}

int store_open_private_dir_at(int dirfd, const char *name) {
    // O_NOFOLLOW covers only the last component, so a slash is refused rather than letting a link
    // earlier in the name be followed.
    if (!name || !*name || strchr(name, '/')) return -1;
    // EEXIST says nothing about what exists; the O_DIRECTORY open below rejects anything but a
    // real directory.
    if (mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) return -1;
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (tighten_dir(fd) != 0) {
        // close may change errno, and callers are promised EPERM for a directory of another user.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int store_mkdir_private(const char *path) {
    if (!path || !*path) return -1;
    if (mkdir(path, 0700) == 0) return 0;
    if (errno != EEXIST) return -1;
    // Opened rather than checked by path, so that the owner test and the chmod act on the same
    // directory.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = tighten_dir(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

static int sync_fd(int fd) {
    int rc;
    while ((rc = fsync(fd)) != 0 && errno == EINTR) {
    }
    /* Some file systems cannot sync a directory; that is not a lost write. */
    return rc == 0 || errno == EINVAL || errno == EROFS ? 0 : -1;
}

int store_write_replace_at(int dirfd, const char *name, const void *data, size_t len) {
    if (!name || !*name || strchr(name, '/') || (!data && len)) return -1;
    char tmp[NAME_MAX + 1]; /* no allocation on the write path */
    // The suffix counts towards the limit: with a NAME_MAX of 255, name may have at most 251
    // bytes.
    int tn = snprintf(tmp, sizeof(tmp), "%s.new", name);
    if (tn < 0 || (size_t)tn >= sizeof(tmp)) return -1;
    /* A stale temporary (or a link planted under its name) goes first. */
    if (unlinkat(dirfd, tmp, 0) != 0 && errno != ENOENT) return -1;
    int fd = openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int ok = write_all(fd, (const unsigned char *)data, len) == 0;
    if (ok) {
        int rc;
        while ((rc = fsync(fd)) != 0 && errno == EINTR) {
        }
        ok = rc == 0;
    }
    if (close(fd) != 0) ok = 0;
    // Renamed only after the sync, or a crash could leave name pointing at incomplete content.
    if (!ok || renameat(dirfd, tmp, dirfd, name) != 0) {
        unlinkat(dirfd, tmp, 0);
        return -1;
    }
    // The rename is a change to the directory, so the file's own fsync does not cover it.
    return sync_fd(dirfd);
}

int store_keep_aside(const char *path, const char *tag, char *aside, size_t aside_size) {
    if (aside && aside_size) aside[0] = 0;
    if (!path || !tag) return -1;
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 1 : -1;
    long long now = (long long)time(NULL);
    // For path "db", tag "bad" and second 1000 the names tried are "db.bad-1000", "db.bad-1000-1"
    // and so on up to "-99"; then it gives up.
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[1024];
        int n = attempt ? snprintf(name, sizeof(name), "%s.%s-%lld-%d", path, tag, now, attempt)
                        : snprintf(name, sizeof(name), "%s.%s-%lld", path, tag, now);
        if (n < 0 || (size_t)n >= sizeof(name)) return -1;
        if (q_platform_fs_rename_noreplace(path, name)) {
            if (aside && aside_size) snprintf(aside, aside_size, "%s", name);
            return 0;
        }
        if (errno == EEXIST) continue;
        /* Moved, but the move could not be made durable: it is aside all the same. */
        if (lstat(path, &st) != 0 && errno == ENOENT && lstat(name, &st) == 0) {
            if (aside && aside_size) snprintf(aside, aside_size, "%s", name);
            return 0;
        }
        return -1;
    }
    return -1;
}

int store_keep_copy(const char *path, const char *tag, char *aside, size_t aside_size) {
    if (aside && aside_size) aside[0] = 0;
    if (!path || !tag) return -1;
    unsigned char *bytes = NULL;
    size_t len = 0;
    // The copy passes through memory, so files over 1 GiB are refused with -1.
    const int read = store_read_whole(path, (size_t)1 << 30, &bytes, &len);
    if (read == STORE_READ_MISSING) return 1;
    if (read != STORE_READ_OK) return -1;
    long long now = (long long)time(NULL);
    int rc = -1;
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[1024];
        int n = attempt ? snprintf(name, sizeof(name), "%s.%s-%lld-%d", path, tag, now, attempt)
                        : snprintf(name, sizeof(name), "%s.%s-%lld", path, tag, now);
        if (n < 0 || (size_t)n >= sizeof(name)) break;
        const int made = store_create_new(name, bytes, len, 0600);
        // 1 means the name is taken, so the next suffix is tried; success and real failure both
        // leave the loop and reach the free.
        if (made == 1) continue;
        if (made == 0) {
            if (aside && aside_size) snprintf(aside, aside_size, "%s", name);
            rc = 0;
        }
        break;
    }
    free(bytes);
    return rc;
}

ssize_t store_read_upto(int fd, void *buf, size_t cap) {
    size_t have = 0;
    while (have < cap) {
        ssize_t n = read(fd, (unsigned char *)buf + have, cap - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // End of file before cap is no error: the caller sees a count below cap.
        if (n == 0) break;
        have += (size_t)n;
    }
    return (ssize_t)have;
}

ssize_t store_read_small(const char *path, void *buf, size_t cap) {
    if (!path || (!buf && cap)) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    // A longer file is cut at cap without notice, so a result equal to cap may mean there is more.
    // Unlike store_read_whole, the open above follows a final symbolic link.
    ssize_t have = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? store_read_upto(fd, buf, cap) : -1;
    close(fd);
    return have;
}

int store_read_whole(const char *path, size_t cap, unsigned char **out, size_t *out_len) {
    if (!out || !out_len) return STORE_READ_UNREADABLE;
    *out = NULL;
    *out_len = 0;
    if (!path) return STORE_READ_UNREADABLE;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? STORE_READ_MISSING : STORE_READ_UNREADABLE;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return STORE_READ_UNREADABLE;
    }
    // Checked before the allocation, so cap also bounds the memory used; a file of exactly cap
    // bytes is accepted.
    if ((uint64_t)st.st_size > cap) {
        close(fd);
        return STORE_READ_TOO_BIG;
    }
    size_t size = (size_t)st.st_size;
    // malloc(0) may return NULL, which would make an empty file look like lack of memory.
    unsigned char *buf = (unsigned char *)malloc(size ? size : 1);
    if (!buf) {
        close(fd);
        return STORE_READ_UNREADABLE;
    }
    ssize_t have = store_read_upto(fd, buf, size);
    close(fd);
    // A file that shrank after fstat gives fewer bytes than size and is refused rather than
    // returned short.
    if (have < 0 || (size_t)have != size) {
        free(buf);
        return STORE_READ_UNREADABLE;
    }
    *out = buf;
    *out_len = size;
    return STORE_READ_OK;
}
