/* Locked, never-dumped memory for secrets. Small blocks share arenas; a
 * large block has a mapping of its own. Freed blocks are wiped; an arena
 * with nothing left in use goes back to the kernel (one shared arena stays). */
#include "q_platform_mem.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>

#include "q_log.h"

namespace {

constexpr size_t UNIT = 16;                 /* allocation granularity and alignment */
constexpr size_t ARENA_DEFAULT = 64 * 1024; /* one arena holds many small keys */
/* A block this large gets a mapping of its own, which goes back to the
 * kernel (unlocked and unmapped) when the block is freed: a large array
 * that grows would otherwise leave every smaller copy locked for good. */
constexpr size_t DEDICATED_MIN = ARENA_DEFAULT / 2;

struct Arena {
    unsigned char *base;
    size_t size;
    bool locked;
    bool dedicated;         /* holds one large block; released when it is freed */
    size_t used_units;      /* units handed out */
    std::vector<bool> used; /* one flag per unit (shared arenas only) */
};

struct Block {
    Arena *arena;
    size_t units;
};

/* Process-wide state, never destroyed: blocks may still be freed by other
 * static destructors or atexit handlers after main returns. */
struct MemState {
    std::mutex mu;
    std::vector<Arena *> arenas;              /* released when nothing in them is in use */
    std::map<uintptr_t, Block> blocks;        /* live blocks by address */
    std::map<uintptr_t, unsigned> page_locks; /* lock counts of pages outside the arenas */
};
MemState &state() {
    static MemState *s = new MemState;
    return *s;
}
std::atomic<bool> g_lock_warned{false};

size_t page_size() {
    static const size_t ps = (size_t)sysconf(_SC_PAGESIZE);
    return ps;
}

void warn_not_locked(int err) {
    if (!g_lock_warned.exchange(true))
        q_log(LOG_WARNING, "secret memory cannot be locked (%s): secrets may be paged out",
              q_log_errno_text(err, "mlock error"));
}

Arena *arena_new(size_t min_bytes, bool dedicated) {
    size_t ps = page_size();
    size_t size = dedicated || min_bytes > ARENA_DEFAULT ? min_bytes : ARENA_DEFAULT;
    size = (size + ps - 1) / ps * ps;
    void *base = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        q_log(LOG_ERR, "q_mem_secure_alloc: mmap of %zu bytes failed: %s", size, q_log_errno_text(errno, "mmap error"));
        return nullptr;
    }
    (void)madvise(base, size, MADV_DONTDUMP);
    Arena *a = new (std::nothrow) Arena{(unsigned char *)base, size, false, dedicated, 0, {}};
    if (!a) {
        munmap(base, size);
        return nullptr;
    }
    try {
        if (!dedicated) a->used.assign(size / UNIT, false);
        state().arenas.push_back(a);
    } catch (...) {
        munmap(base, size);
        delete a;
        return nullptr;
    }
    if (mlock(base, size) == 0)
        a->locked = true;
    else
        warn_not_locked(errno); /* RLIMIT_MEMLOCK: "not locked", not a failure */
    return a;
}

/* Gives an arena with nothing in use back to the kernel. Its bytes were
 * wiped when each block was freed. */
void arena_release(Arena *a) {
    auto &list = state().arenas;
    for (size_t i = 0; i < list.size(); i++)
        if (list[i] == a) {
            list.erase(list.begin() + (long)i);
            break;
        }
    if (a->locked) munlock(a->base, a->size);
    munmap(a->base, a->size);
    delete a;
}

/* First run of `units` free units in a, or SIZE_MAX. */
size_t arena_find(const Arena *a, size_t units) {
    size_t run = 0, n = a->used.size();
    for (size_t i = 0; i < n; i++) {
        run = a->used[i] ? 0 : run + 1;
        if (run == units) return i + 1 - units;
    }
    return SIZE_MAX;
}

/* Pages of a locked arena stay locked for good and are never counted. */
bool in_locked_arena(uintptr_t page) {
    for (const Arena *a : state().arenas) {
        uintptr_t b = (uintptr_t)a->base;
        if (page >= b && page < b + a->size) return a->locked;
    }
    return false;
}

}  // namespace

void *q_mem_secure_alloc(size_t len) {
    if (len == 0 || len > SIZE_MAX / 2) return nullptr;
    size_t units = (len + UNIT - 1) / UNIT;
    std::lock_guard<std::mutex> lock(state().mu);
    Arena *arena = nullptr;
    size_t at = SIZE_MAX;
    bool dedicated = units * UNIT >= DEDICATED_MIN;
    for (Arena *a : state().arenas) {
        if (dedicated || a->dedicated || a->used.size() - a->used_units < units) continue;
        at = arena_find(a, units);
        if (at != SIZE_MAX) {
            arena = a;
            break;
        }
    }
    bool fresh = false;
    if (!arena) {
        arena = arena_new(units * UNIT, dedicated);
        if (!arena) return nullptr;
        at = 0;
        fresh = true;
    }
    unsigned char *p = arena->base + at * UNIT;
    try {
        state().blocks.emplace((uintptr_t)p, Block{arena, units});
    } catch (...) {
        if (fresh) arena_release(arena);
        return nullptr;
    }
    if (!arena->dedicated)
        for (size_t i = 0; i < units; i++)
            arena->used[at + i] = true;
    arena->used_units += units;
    /* A fresh mapping is zero already (touching it again would only cost);
     * reused units were wiped on free but are zeroed for a fresh caller. */
    if (!fresh) memset(p, 0, units * UNIT);
    return p;
}

void q_mem_secure_free(void *ptr) {
    if (!ptr) return;
    std::lock_guard<std::mutex> lock(state().mu);
    auto it = state().blocks.find((uintptr_t)ptr);
    if (it == state().blocks.end()) {
        q_log(LOG_ERR, "q_mem_secure_free: %p was not allocated here", ptr);
        return;
    }
    Block b = it->second;
    state().blocks.erase(it);
    OPENSSL_cleanse(ptr, b.units * UNIT);
    if (!b.arena->dedicated) {
        size_t at = (size_t)((unsigned char *)ptr - b.arena->base) / UNIT;
        for (size_t i = 0; i < b.units; i++)
            b.arena->used[at + i] = false;
    }
    b.arena->used_units -= b.units;
    /* Keep one shared arena for the many small keys; give back the rest. */
    if (b.arena->used_units == 0) {
        size_t shared = 0;
        for (const Arena *a : state().arenas)
            shared += a->dedicated ? 0 : 1;
        if (b.arena->dedicated || shared > 1) arena_release(b.arena);
    }
}

size_t q_mem_secure_size(const void *ptr) {
    std::lock_guard<std::mutex> lock(state().mu);
    auto it = state().blocks.find((uintptr_t)ptr);
    return it == state().blocks.end() ? 0 : it->second.units * UNIT;
}

int q_mem_secure_locked(const void *ptr) {
    std::lock_guard<std::mutex> lock(state().mu);
    auto it = state().blocks.find((uintptr_t)ptr);
    return it != state().blocks.end() && it->second.arena->locked ? 1 : 0;
}

int q_mem_lock(void *ptr, size_t len) {
    if (!ptr || len == 0) return 0;
    size_t ps = page_size();
    uintptr_t first = (uintptr_t)ptr / ps * ps;
    uintptr_t end = ((uintptr_t)ptr + len - 1) / ps * ps + ps;
    std::lock_guard<std::mutex> lock(state().mu);
    std::vector<uintptr_t> fresh;
    try {
        for (uintptr_t pg = first; pg < end; pg += ps) {
            if (in_locked_arena(pg) || state().page_locks.count(pg)) continue;
            if (mlock((void *)pg, ps) != 0) {
                int err = errno;
                for (uintptr_t f : fresh)
                    munlock((void *)f, ps);
                warn_not_locked(err);
                return 0;
            }
            fresh.push_back(pg);
        }
        for (uintptr_t pg = first; pg < end; pg += ps)
            if (!in_locked_arena(pg)) state().page_locks[pg]++;
    } catch (...) {
        for (uintptr_t f : fresh) {
            munlock((void *)f, ps);
            state().page_locks.erase(f);
        }
        return 0;
    }
    (void)madvise((void *)first, end - first, MADV_DONTDUMP);
    return 1;
}

void q_mem_unlock(void *ptr, size_t len) {
    if (!ptr || len == 0) return;
    size_t ps = page_size();
    uintptr_t first = (uintptr_t)ptr / ps * ps;
    uintptr_t end = ((uintptr_t)ptr + len - 1) / ps * ps + ps;
    std::lock_guard<std::mutex> lock(state().mu);
    for (uintptr_t pg = first; pg < end; pg += ps) {
        auto it = state().page_locks.find(pg);
        if (it == state().page_locks.end()) continue; /* locked arena page, or never locked */
        if (--it->second == 0) {
            munlock((void *)pg, ps);
            state().page_locks.erase(it);
        }
    }
}
