/*
 * Makes renames durable and reports free space. Both rename functions end by syncing the directory
 * of the target, since the new name is only certain to survive a crash after that. FALSE can
 * therefore also mean that the move happened but the sync failed. File contents are not synced
 * here; that is up to the caller.
 */
#include "q_platform_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "q_log.h"

int q_platform_fs_sync_parent(const char *path) {
    if (!path) {
        errno = EINVAL;
        return FALSE;
    }
    /* A fixed buffer: this runs on every durable write, also when memory is short. */
    const char *slash = strrchr(path, '/');
    char dir[PATH_MAX];
    if (!slash) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else {
        size_t n = (size_t)(slash - path);
        // Equality is refused too, as the terminator needs one byte.
        if (n >= sizeof(dir)) {
            errno = ENAMETOOLONG;
            return FALSE;
        }
        memcpy(dir, path, n);
        dir[n] = 0;
    }
    int fd;
    do {
        fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return FALSE;
    int rc = fsync(fd);
    // Saved because close may overwrite errno.
    int err = errno;
    close(fd);
    if (rc != 0) {
        /* Some file systems cannot sync a directory; that is not a lost write. */
        if (err == EINVAL || err == EROFS) return TRUE;
        errno = err;
        return FALSE;
    }
    return TRUE;
}

int q_platform_fs_replace_durable(const char *from, const char *to) {
    if (!from || !to) {
        errno = EINVAL;
        return FALSE;
    }
    if (rename(from, to) != 0) return FALSE;
    return q_platform_fs_sync_parent(to);
}

int q_platform_fs_rename_noreplace(const char *from, const char *to) {
    if (!from || !to) {
        errno = EINVAL;
        return FALSE;
    }
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
        // Only these two codes lead to the fallback; others, such as EEXIST, are final.
        if (errno != EINVAL && errno != ENOSYS) return FALSE;
        /* File system without the flag: a hard link also refuses an existing name. */
        if (link(from, to) != 0) return FALSE;
        // If the old name cannot be removed, the new link is taken back so the file keeps one
        // name.
        if (unlink(from) != 0) {
            int err = errno;
            unlink(to);
            errno = err;
            return FALSE;
        }
    }
    return q_platform_fs_sync_parent(to);
}

int q_platform_fs_free_space(const char *path, uint64_t *bytes) {
    struct statvfs st;
    if (!path || !bytes) {
        errno = EINVAL;
        return FALSE;
    }
    // f_bavail leaves out blocks reserved for privileged users.
    if (statvfs(path, &st) != 0) return FALSE;
    *bytes = (uint64_t)st.f_bavail * (uint64_t)st.f_frsize;
    return TRUE;
}
