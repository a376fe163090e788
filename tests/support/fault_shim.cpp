#include "fault_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

/* The allocator below runs before the sanitizers are set up (the loader
 * allocates): the plan is plain integers read with compiler built-ins, in
 * functions the sanitizers leave alone. */
#if defined(__clang__)
#define FAULT_UNCHECKED \
    __attribute__((no_sanitize("address", "undefined", "thread"), disable_sanitizer_instrumentation))
#else
#define FAULT_UNCHECKED __attribute__((no_sanitize("address", "undefined")))
#endif

namespace {

struct plan {
    int skip;
    int times;
    int fired;
};

plan g_plan[fault::KINDS];

/* True when this call of kind k is to fail. */
FAULT_UNCHECKED bool should_fail(fault::kind k) {
    plan &p = g_plan[k];
    if (__atomic_load_n(&p.times, __ATOMIC_RELAXED) == 0) return false;
    if (__atomic_load_n(&p.skip, __ATOMIC_RELAXED) > 0) {
        __atomic_fetch_sub(&p.skip, 1, __ATOMIC_RELAXED);
        return false;
    }
    if (__atomic_load_n(&p.times, __ATOMIC_RELAXED) > 0) __atomic_fetch_sub(&p.times, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&p.fired, 1, __ATOMIC_RELAXED);
    return true;
}

}  // namespace

namespace fault {

void arm(kind k, int skip, int times) {
    if (k < 0 || k >= KINDS) return;
    __atomic_store_n(&g_plan[k].times, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_plan[k].fired, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_plan[k].skip, skip < 0 ? 0 : skip, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_plan[k].times, times, __ATOMIC_SEQ_CST);
}

void clear() {
    for (plan &p : g_plan)
        __atomic_store_n(&p.times, 0, __ATOMIC_SEQ_CST);
}

int fired(kind k) { return k >= 0 && k < KINDS ? __atomic_load_n(&g_plan[k].fired, __ATOMIC_SEQ_CST) : 0; }

}  // namespace fault

namespace {

char g_sync_prefix[512];
int g_sync_counting, g_syncs;

char g_log_prefix[512];
int g_logging, g_crash_at = -1, g_crash_code, g_log_syncs;
pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<std::string> *g_log;

/* The test's thread sets the prefix while other threads sync: under its lock. */
pthread_mutex_t g_log_prefix_lock = PTHREAD_MUTEX_INITIALIZER;

bool logged_path(const char *path) {
    if (!__atomic_load_n(&g_logging, __ATOMIC_ACQUIRE)) return false;
    pthread_mutex_lock(&g_log_prefix_lock);
    const bool logged = strncmp(path, g_log_prefix, strlen(g_log_prefix)) == 0;
    pthread_mutex_unlock(&g_log_prefix_lock);
    return logged;
}

/* The path of fd into path (4096 bytes), "" when unknown. */
void path_of(int fd, char *path) {
    char link[32];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, 4095);
    path[n > 0 ? n : 0] = 0;
}

/* Before a sync of a logged file: the crash, when it is this one. */
void before_sync(const char *path) {
    if (!logged_path(path)) return;
    const int k = __atomic_fetch_add(&g_log_syncs, 1, __ATOMIC_SEQ_CST);
    if (k == __atomic_load_n(&g_crash_at, __ATOMIC_SEQ_CST)) _exit(g_crash_code);
}

/* Records "<what> <path>[ <to>]" when path is logged; builds nothing
 * otherwise (an allocation the test made fail stays the one it armed). */
void note(const char *what, const char *path, const char *to = nullptr) {
    if (!logged_path(path)) return;
    std::string line = std::string(what) + " " + path;
    if (to) line += std::string(" ") + to;
    pthread_mutex_lock(&g_log_lock);
    g_log->push_back(line);
    pthread_mutex_unlock(&g_log_lock);
}

}  // namespace

void fault::log_syncs(const char *prefix) {
    pthread_mutex_lock(&g_log_prefix_lock);
    snprintf(g_log_prefix, sizeof(g_log_prefix), "%s", prefix ? prefix : "");
    pthread_mutex_unlock(&g_log_prefix_lock);
    pthread_mutex_lock(&g_log_lock);
    if (!g_log) g_log = new std::vector<std::string>(); /* kept for the program's life */
    g_log->clear();
    pthread_mutex_unlock(&g_log_lock);
    __atomic_store_n(&g_logging, 1, __ATOMIC_RELEASE);
}

std::vector<std::string> fault::take_sync_log() {
    std::vector<std::string> out;
    pthread_mutex_lock(&g_log_lock);
    if (g_log) out.swap(*g_log);
    pthread_mutex_unlock(&g_log_lock);
    return out;
}

void fault::crash_at_sync(int k, int code) {
    __atomic_store_n(&g_crash_code, code, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_log_syncs, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_crash_at, k, __ATOMIC_SEQ_CST);
}

/* ---- writes that fail under a path ---- */

namespace {

/* The prefix is set by the test's thread while the engine's and the test
 * server's threads write: it is read and written under its lock. */
pthread_mutex_t g_fail_lock = PTHREAD_MUTEX_INITIALIZER;
char g_fail_prefix[512];
int g_fail_errno, g_fail_count;

bool under_fail_prefix(const char *path) {
    pthread_mutex_lock(&g_fail_lock);
    const bool under = strncmp(path, g_fail_prefix, strlen(g_fail_prefix)) == 0;
    pthread_mutex_unlock(&g_fail_lock);
    return under;
}

/* True (errno set) when a write to path is to fail now. */
bool fails_at(const char *path) {
    const int err = __atomic_load_n(&g_fail_errno, __ATOMIC_ACQUIRE);
    if (!err || !path || !path[0] || !under_fail_prefix(path)) return false;
    __atomic_fetch_add(&g_fail_count, 1, __ATOMIC_SEQ_CST);
    errno = err;
    return true;
}

bool fd_fails(int fd) {
    if (!__atomic_load_n(&g_fail_errno, __ATOMIC_ACQUIRE)) return false;
    char path[4096];
    path_of(fd, path);
    return fails_at(path);
}

}  // namespace

void fault::writes_fail(const char *prefix, int err) {
    __atomic_store_n(&g_fail_errno, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&g_fail_lock);
    snprintf(g_fail_prefix, sizeof(g_fail_prefix), "%s", prefix ? prefix : "");
    pthread_mutex_unlock(&g_fail_lock);
    __atomic_store_n(&g_fail_count, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_fail_errno, err, __ATOMIC_RELEASE);
}

int fault::writes_failed() { return __atomic_load_n(&g_fail_count, __ATOMIC_SEQ_CST); }

/* A disk that fills in the middle of a write takes what fits: the first
 * write that fails on a thread writes half its bytes and says so, the
 * writer's next try fails. */
thread_local bool t_shortened;

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    static auto real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (fd_fails(fd)) {
        if (errno != ENOSPC || t_shortened || n < 2) {
            t_shortened = false;
            return -1;
        }
        t_shortened = true;
        return real(fd, buf, n / 2);
    }
    return real(fd, buf, n);
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
    static auto real = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    if (fd_fails(fd)) {
        if (errno != ENOSPC || t_shortened || n < 2) {
            t_shortened = false;
            return -1;
        }
        t_shortened = true;
        return real(fd, buf, n / 2, at);
    }
    return real(fd, buf, n, at);
}

extern "C" int ftruncate(int fd, off_t length) {
    /* cutting a file short needs no room: only a read-only folder refuses it */
    const int err = __atomic_load_n(&g_fail_errno, __ATOMIC_ACQUIRE);
    struct stat st;
    if (err && (err == EROFS || fstat(fd, &st) != 0 || length > st.st_size) && fd_fails(fd)) return -1;
    static auto real = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
    return real(fd, length);
}

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    /* a full disk still opens files; a folder that cannot be written does not */
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) && __atomic_load_n(&g_fail_errno, __ATOMIC_ACQUIRE) == EROFS &&
        fails_at(path))
        return -1;
    static auto real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

extern "C" int fsync(int fd) {
    if (fd_fails(fd)) return -1;
    char path[4096] = "";
    if (__atomic_load_n(&g_logging, __ATOMIC_ACQUIRE)) path_of(fd, path);
    before_sync(path);
    if (should_fail(fault::FSYNC)) {
        errno = EIO;
        return -1;
    }
    static auto real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const int rc = real(fd);
    if (rc == 0) note("fsync", path);
    return rc;
}

namespace {

bool under_sync_prefix(const char *path) {
    pthread_mutex_lock(&g_log_prefix_lock);
    const bool under = strncmp(path, g_sync_prefix, strlen(g_sync_prefix)) == 0;
    pthread_mutex_unlock(&g_log_prefix_lock);
    return under;
}

}  // namespace

void fault::count_data_syncs(const char *prefix) {
    pthread_mutex_lock(&g_log_prefix_lock);
    snprintf(g_sync_prefix, sizeof(g_sync_prefix), "%s", prefix ? prefix : "");
    pthread_mutex_unlock(&g_log_prefix_lock);
    __atomic_store_n(&g_syncs, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_sync_counting, 1, __ATOMIC_RELEASE);
}

int fault::data_syncs() { return __atomic_load_n(&g_syncs, __ATOMIC_SEQ_CST); }

extern "C" int fdatasync(int fd) {
    if (fd_fails(fd)) return -1;
    char path[4096] = "";
    if (__atomic_load_n(&g_sync_counting, __ATOMIC_ACQUIRE) || __atomic_load_n(&g_logging, __ATOMIC_ACQUIRE))
        path_of(fd, path);
    if (__atomic_load_n(&g_sync_counting, __ATOMIC_ACQUIRE) && path[0] && under_sync_prefix(path))
        __atomic_fetch_add(&g_syncs, 1, __ATOMIC_SEQ_CST);
    before_sync(path);
    if (should_fail(fault::FDATASYNC)) {
        errno = EIO;
        return -1;
    }
    static auto real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    const int rc = real(fd);
    if (rc == 0) note("fdatasync", path);
    return rc;
}

extern "C" int rename(const char *from, const char *to) {
    if (fails_at(to)) return -1;
    if (should_fail(fault::RENAME)) {
        errno = EIO;
        return -1;
    }
    static auto real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    const int rc = real(from, to);
    if (rc == 0 && from && to) note("rename", from, to);
    return rc;
}

/* The allocator: glibc's own entry points, or the sanitizer's when it
 * provides malloc (its definitions are weak, these take their place). */
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FAULT_REAL(name) __interceptor_##name
#endif
#endif
#if !defined(FAULT_REAL) && defined(__SANITIZE_ADDRESS__)
#define FAULT_REAL(name) __interceptor_##name
#endif
#ifndef FAULT_REAL
#define FAULT_REAL(name) __libc_##name
#endif

extern "C" void *FAULT_REAL(malloc)(size_t);
extern "C" void *FAULT_REAL(calloc)(size_t, size_t);
extern "C" void *FAULT_REAL(realloc)(void *, size_t);

extern "C" FAULT_UNCHECKED void *malloc(size_t n) {
    if (should_fail(fault::ALLOC)) {
        errno = ENOMEM;
        return NULL;
    }
    return FAULT_REAL(malloc)(n);
}

extern "C" FAULT_UNCHECKED void *calloc(size_t n, size_t size) {
    if (should_fail(fault::ALLOC)) {
        errno = ENOMEM;
        return NULL;
    }
    return FAULT_REAL(calloc)(n, size);
}

extern "C" FAULT_UNCHECKED void *realloc(void *p, size_t n) {
    if (should_fail(fault::ALLOC)) {
        errno = ENOMEM;
        return NULL;
    }
    return FAULT_REAL(realloc)(p, n);
}
