#include "fault_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>

#include <atomic>

namespace {

struct plan {
    std::atomic<int> skip{0};
    std::atomic<int> times{0};
    std::atomic<int> fired{0};
};

plan g_plan[fault::KINDS];

/* True when this call of kind k is to fail. */
bool should_fail(fault::kind k) {
    plan &p = g_plan[k];
    if (p.times.load(std::memory_order_relaxed) == 0) return false;
    if (p.skip.load(std::memory_order_relaxed) > 0) {
        p.skip.fetch_sub(1);
        return false;
    }
    int t = p.times.load();
    if (t > 0) p.times.fetch_sub(1);
    p.fired.fetch_add(1);
    return true;
}

}  // namespace

namespace fault {

void arm(kind k, int skip, int times) {
    if (k < 0 || k >= KINDS) return;
    g_plan[k].times = 0;
    g_plan[k].fired = 0;
    g_plan[k].skip = skip < 0 ? 0 : skip;
    g_plan[k].times = times;
}

void clear() {
    for (plan &p : g_plan)
        p.times = 0;
}

int fired(kind k) { return k >= 0 && k < KINDS ? g_plan[k].fired.load() : 0; }

}  // namespace fault

extern "C" int fsync(int fd) {
    if (should_fail(fault::FSYNC)) {
        errno = EIO;
        return -1;
    }
    static auto real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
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
#if __has_feature(address_sanitizer)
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

extern "C" void *malloc(size_t n) {
    if (should_fail(fault::ALLOC)) {
        errno = ENOMEM;
        return NULL;
    }
    return FAULT_REAL(malloc)(n);
}

extern "C" void *calloc(size_t n, size_t size) {
    if (should_fail(fault::ALLOC)) {
        errno = ENOMEM;
        return NULL;
    }
    return FAULT_REAL(calloc)(n, size);
}

extern "C" void *realloc(void *p, size_t n) {
    if (should_fail(fault::ALLOC)) {
        errno = ENOMEM;
        return NULL;
    }
    return FAULT_REAL(realloc)(p, n);
}
