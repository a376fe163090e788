/* Failure injection for the store and engine tests: a program that calls
 * fault_arm gets this file's fsync, rename and allocator in place of libc's
 * (the code under test is linked in statically), each failing on demand,
 * and its fdatasync, which counts the syncs of the files a test names.
 * Programs that never call it keep libc's. Not thread-aware: arm right
 * before the call under test, on the thread that makes it. */
#pragma once

#include <string>
#include <vector>

namespace fault {

enum kind { FSYNC, RENAME, ALLOC, FDATASYNC, KINDS };

/* Lets skip more calls of this kind succeed, then fails the next times
 * ones (times < 0: every one until clear). fsync, fdatasync and rename
 * fail with EIO,
 * an allocation (malloc, calloc, realloc) returns NULL with ENOMEM. */
void arm(kind k, int skip, int times = 1);
/* The next allocation fails, and only that one. */
inline void fail_next_alloc() { arm(ALLOC, 0, 1); }
/* Disarms every kind. */
void clear();
/* Failures injected of this kind since the last arm of it. */
int fired(kind k);

/* From now on counts the fdatasync calls (any thread) on files whose path
 * starts with prefix (at most 511 bytes; longer is cut). Once per program:
 * the prefix is not changed under the threads that read it. */
void count_data_syncs(const char *prefix);
/* The fdatasync calls counted since count_data_syncs. */
int data_syncs();

/* From now on records the fsync, fdatasync and rename calls (any thread)
 * on files whose path starts with prefix, in the order they return: "fsync
 * <path>", "fdatasync <path>", "rename <from> <to>" (a failed one is not
 * recorded). Once per program, like count_data_syncs. */
void log_syncs(const char *prefix);
/* The calls recorded since log_syncs or the last take. */
std::vector<std::string> take_sync_log();
/* The process ends at once (_exit(code)) when the call of sync number k
 * (0 first, counting fsync and fdatasync calls of the logged prefix from
 * now on) is about to run: a crash before that sync, for a forked child. */
void crash_at_sync(int k, int code);

/* From now on every write to a file whose path starts with prefix fails
 * with err (ENOSPC: a full disk; EROFS: a folder that cannot be written):
 * write, pwrite, ftruncate (only one that grows the file, with ENOSPC),
 * fsync and fdatasync of such a file, its
 * opening for writing and a rename into the prefix, on any thread. With
 * ENOSPC a write first takes half its bytes (a short write, as a disk that
 * fills in its middle does) and the writer's next try fails. Reads
 * and everything outside the prefix go on. err 0 (or writes_work) ends it.
 * Once per program at a time: the prefix is not changed under the threads
 * that read it while it is on. */
void writes_fail(const char *prefix, int err);
inline void writes_work() { writes_fail("", 0); }
/* The writes failed that way since writes_fail. */
int writes_failed();

}  // namespace fault
