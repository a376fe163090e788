/*
 * Handles a store that misbehaves on disk in two separate ways: one call renames a file that did
 * not open so that its bytes survive, the other makes a real write in the store's folder and hands
 * back the errno of the step that failed.
 */
#include "store_aside.h"
#include "store_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "q_log.h"
#include "store_envelope.h"
#include "store_fs.h"

int ms_keep_damaged(const char *path, const char *what) {
    if (!path || !what) return -1;
    char aside[MS_FILE_PATH_SIZE + 48];
    const int rc = store_keep_aside(path, "bad", aside, sizeof(aside));
    if (rc == 0) q_log(LOG_ERR, "message store: %s (%s) did not open; kept as %s", what, path, aside);
    if (rc < 0)
        q_log(LOG_ERR, "message store: %s (%s) did not open and cannot be moved aside: left in place", what, path);
    return rc < 0 ? -1 : 0;
}

int ms_write_probe(const ms_store *s) {
    if (!s) return EINVAL;
    char path[MS_FILE_PATH_SIZE];
    const int n = snprintf(path, sizeof path, "%s/probe.tmp", s->path);
    if (n < 0 || (size_t)n >= sizeof path) return EINVAL;
    /* as large as a few records: a disk with a block or two left takes
     * less than the store's next write needs */
    static const uint8_t block[16384] = {0};
    int err = 0;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno ? errno : EIO;
    size_t done = 0;
    while (!err && done < sizeof block) {
        const ssize_t w = write(fd, block + done, sizeof block - done);
        if (w < 0 && errno == EINTR) continue;
        // A write that takes no bytes counts as a full disk; without an error here the loop would
        // spin.
        if (w <= 0) err = w < 0 && errno ? errno : ENOSPC;
        if (w > 0) done += (size_t)w;
    }
    // Some file systems report a lack of space only when the data is forced out, so accepted
    // writes alone prove too little.
    while (!err && fsync(fd) != 0)
        if (errno != EINTR) err = errno ? errno : EIO;
    if (close(fd) != 0 && !err) err = errno ? errno : EIO;
    unlink(path);
    return err;
}
