/*
 * Keeps blobs as files named by the hex form of their 16-byte id, in a "small" and a "large"
 * directory chosen by length. Nothing is held in memory between calls: each operation opens the
 * directories again, and sizes and ages come from a fresh scan. Storing a blob writes it first and
 * then prunes, which deletes large blobs before small ones and older before newer until the total
 * fits the limit. Clearing is the same pruning with a limit of 0.
 */
#include "blob_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "q_hex.h"
#include "store_fs.h"

namespace {

const char *const CLASS_SMALL = "small";
const char *const CLASS_LARGE = "large";

/* The cache directory and its class directories are opened without
 * following links, and every blob is reached relative to them: a link in
 * place of "small" or "large" must not send blobs outside the cache. */
int open_cache_dir(const char *cache_dir) { return open(cache_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// The caller closes the returned descriptor, which stays usable after the cache directory's own is
// closed. A missing directory gives -1.
int open_class_dir(const char *cache_dir, const char *cls) {
    int cfd = open_cache_dir(cache_dir);
    if (cfd < 0) return -1;
    int fd = openat(cfd, cls, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(cfd);
    return fd;
}

// Tests the length alone: 32 characters, as hex16 makes from 16 bytes. That skips "." and "..",
// and blobcache_scan relies on it when it copies 33 bytes with the terminator.
int is_hex_name(const char *name) { return strlen(name) == 32; }

}  // namespace

void hex16(const uint8_t id[16], char out[33]) { q_hex_encode_to(out, 33, id, 16); }

// Appends to *entries, so one array can collect both classes over two calls; the caller frees it.
// Returns the sum of the sizes added by this call, 0 when the directory cannot be opened.
uint64_t blobcache_scan(const char *cache_dir, const char *class_name, int class_value, blobcache_entry **entries,
                        size_t *count, size_t *capacity) {
    if (!cache_dir || !class_name || !entries || !count || !capacity) return 0;
    int dfd = open_class_dir(cache_dir, class_name);
    if (dfd < 0) return 0;
    DIR *d = fdopendir(dfd);
    if (!d) {
        // fdopendir takes over dfd only when it succeeds; after that closedir closes it.
        close(dfd);
        return 0;
    }
    uint64_t total = 0;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        if (!is_hex_name(de->d_name)) continue;
        struct stat st;
        /* Links are not followed: the cache only ever counts its own files. */
        if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Capacity goes 64, 128, 256 and so on. If realloc fails the old array is still valid, so
        // the scan ends early with the entries and total gathered so far.
        if (*count == *capacity) {
            size_t grown = *capacity ? *capacity * 2 : 64;
            blobcache_entry *more = (blobcache_entry *)realloc(*entries, grown * sizeof(blobcache_entry));
            if (!more) break;
            *entries = more;
            *capacity = grown;
        }
        blobcache_entry *e = &(*entries)[(*count)++];
        memcpy(e->name, de->d_name, 33);
        // Clamped to 32 bits, and total adds the clamped value, so that pruning later subtracts
        // exactly what was added here.
        e->size = st.st_size > (off_t)UINT32_MAX ? UINT32_MAX : (uint32_t)st.st_size;
        e->mtime = (int64_t)st.st_mtim.tv_sec;
        e->mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
        e->cls = class_value;
        total += e->size;
    }
    closedir(d);
    return total;
}

// Negative when a is to be deleted before b. The class comes first: large is 0 and small is 1, so
// any large blob precedes every small one, whatever their ages.
int blobcache_entry_older(const blobcache_entry *a, const blobcache_entry *b) {
    if (a->cls != b->cls) return a->cls < b->cls ? -1 : 1;
    if (a->mtime != b->mtime) return a->mtime < b->mtime ? -1 : 1;
    if (a->mtime_nsec != b->mtime_nsec) return a->mtime_nsec < b->mtime_nsec ? -1 : 1;
    /* Same instant: the name settles it, so the order is total. */
    return strcmp(a->name, b->name);
}

uint64_t blobcache_size(const char *cache_dir) {
    blobcache_entry *entries = nullptr;
    size_t count = 0, capacity = 0;
    uint64_t total = blobcache_scan(cache_dir, CLASS_SMALL, 1, &entries, &count, &capacity);
    total += blobcache_scan(cache_dir, CLASS_LARGE, 0, &entries, &count, &capacity);
    free(entries);
    return total;
}

// Returns the number of files deleted. With a limit of 100, one large blob of 80 and small ones of
// 40 and 30, the total is 150; deleting the large one leaves 70 and the loop stops.
int blobcache_prune(const char *cache_dir, uint64_t limit) {
    if (!cache_dir) return 0;
    blobcache_entry *entries = nullptr;
    size_t count = 0, capacity = 0;
    uint64_t total = blobcache_scan(cache_dir, CLASS_SMALL, 1, &entries, &count, &capacity);
    total += blobcache_scan(cache_dir, CLASS_LARGE, 0, &entries, &count, &capacity);
    std::sort(entries, entries + count,
              [](const blobcache_entry &a, const blobcache_entry &b) { return blobcache_entry_older(&a, &b) < 0; });
    int removed = 0;
    // Opened again because the scans closed their own descriptors. Either may be -1, and the
    // entries of that class are then passed over.
    int small_fd = open_class_dir(cache_dir, CLASS_SMALL), large_fd = open_class_dir(cache_dir, CLASS_LARGE);
    for (size_t i = 0; i < count && total > limit; i++) {
        int dfd = entries[i].cls ? small_fd : large_fd;
        // total drops only after a successful delete, so a file that cannot be removed makes the
        // loop go on to the next entry.
        if (dfd >= 0 && unlinkat(dfd, entries[i].name, 0) == 0) {
            total -= entries[i].size;
            removed++;
        }
    }
    if (small_fd >= 0) close(small_fd);
    if (large_fd >= 0) close(large_fd);
    free(entries);
    return removed;
}

// Returns 0 with *out_length set, or -1 with it untouched; the buffer may hold partial data after
// a failed read.
int blobcache_read(const char *cache_dir, const uint8_t id[16], uint8_t *buffer, size_t capacity, size_t *out_length) {
    if (!cache_dir || !id || !buffer || !out_length) return -1;
    char hex[33];
    hex16(id, hex);
    for (const char *cls : {CLASS_SMALL, CLASS_LARGE}) {
        int dfd = open_class_dir(cache_dir, cls);
        if (dfd < 0) continue;
        /* Non-blocking: a FIFO under a blob's name must not hang the reader. */
        int fd = openat(dfd, hex, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        close(dfd);
        if (fd < 0) continue;
        struct stat st;
        // A match that is not a regular file or does not fit the buffer ends the search; the other
        // class is not tried.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > capacity) {
            close(fd);
            return -1;
        }
        size_t want = (size_t)st.st_size;
        ssize_t got = store_read_upto(fd, buffer, want);
        close(fd);
        // Fewer bytes than fstat reported means the file shrank in the meantime, so the blob is
        // refused rather than returned incomplete.
        if (got < 0 || (size_t)got != want) return -1;
        *out_length = want;
        return 0;
    }
    return -1;
}

int blobcache_put(const char *cache_dir, const uint8_t id[16], const uint8_t *data, size_t length, uint64_t limit) {
    if (!cache_dir || !id || !data || length == 0) return -1;
    // A limit of 0 turns storing off: what is already cached is pruned and the new blob is
    // refused.
    if (limit == 0) {
        blobcache_prune(cache_dir, 0);
        return -1;
    }
    // Refused before anything is written, since a blob larger than the whole limit could not
    // survive the pruning below.
    if ((uint64_t)length > limit) return -1;
    if (store_mkdir_private(cache_dir) != 0) return -1;
    int cfd = open_cache_dir(cache_dir);
    if (cfd < 0) return -1;
    int small_fd = store_open_private_dir_at(cfd, CLASS_SMALL);
    int large_fd = store_open_private_dir_at(cfd, CLASS_LARGE);
    close(cfd);
    char hex[33];
    hex16(id, hex);
    // A length of exactly BLOBCACHE_SMALL_MAX still counts as small.
    int dfd = length <= BLOBCACHE_SMALL_MAX ? small_fd : large_fd;
    /* The writer removes a stale temporary, refuses planted links and
     * leaves the old file when anything fails. */
    int rc = dfd >= 0 && store_write_replace_at(dfd, hex, data, length) == 0 ? 0 : -1;
    if (small_fd >= 0) close(small_fd);
    if (large_fd >= 0) close(large_fd);
    if (rc != 0) return -1;
    // Runs after the write so that the new blob is counted. A new large blob can be deleted here
    // at once: with a limit of 100 and 90 bytes of small blobs, a large one of 50 goes first. The
    // 0 returned means written, not kept.
    blobcache_prune(cache_dir, limit);
    return 0;
}

int blobcache_clear(const char *cache_dir) { return blobcache_prune(cache_dir, 0); }

// Tries both classes, because an id stored twice with different lengths can have a file in each.
// Returns 0 when at least one was deleted, otherwise -1.
int blobcache_remove(const char *cache_dir, const blob_id &id) {
    if (!cache_dir) return -1;
    char hex[33];
    hex16(id.b, hex);
    int removed = -1;
    for (const char *cls : {CLASS_SMALL, CLASS_LARGE}) {
        int dfd = open_class_dir(cache_dir, cls);
        if (dfd < 0) continue;
        if (unlinkat(dfd, hex, 0) == 0) removed = 0;
        close(dfd);
    }
    return removed;
}
