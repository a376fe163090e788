#include "fault_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

extern "C" int fsync(int fd) {
    if (should_fail(fault::FSYNC)) {
        errno = EIO;
        return -1;
    }
    static auto real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

namespace {

char g_sync_prefix[512];
int g_sync_counting, g_syncs;

}  // namespace

void fault::count_data_syncs(const char *prefix) {
    snprintf(g_sync_prefix, sizeof(g_sync_prefix), "%s", prefix ? prefix : "");
    __atomic_store_n(&g_syncs, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_sync_counting, 1, __ATOMIC_RELEASE);
}

int fault::data_syncs() { return __atomic_load_n(&g_syncs, __ATOMIC_SEQ_CST); }

extern "C" int fdatasync(int fd) {
    if (__atomic_load_n(&g_sync_counting, __ATOMIC_ACQUIRE)) {
        char link[32], path[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof(path) - 1);
        if (n > 0) {
            path[n] = 0;
            if (strncmp(path, g_sync_prefix, strlen(g_sync_prefix)) == 0)
                __atomic_fetch_add(&g_syncs, 1, __ATOMIC_SEQ_CST);
        }
    }
    static auto real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}

extern "C" int rename(const char *from, const char *to) {
    if (should_fail(fault::RENAME)) {
        errno = EIO;
        return -1;
    }
    static auto real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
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
