/*
 * Reads a monotonic and a wall clock in milliseconds, from an installed replacement if there is
 * one and from the system otherwise. The replacements and their one shared user pointer are
 * process-wide atomics.
 */
#include "engine_clock.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<engine_clock_fn> g_mono{nullptr};
std::atomic<engine_clock_fn> g_wall{nullptr};
std::atomic<void *> g_user{nullptr};

uint64_t read_clock(clockid_t id) {
    struct timespec ts;
    if (clock_gettime(id, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
}  // namespace

uint64_t engine_mono_ms(void) {
    engine_clock_fn f = g_mono.load(std::memory_order_acquire);
    uint64_t v = f ? f(g_user.load(std::memory_order_acquire)) : read_clock(CLOCK_MONOTONIC);
    return v ? v : 1; /* 0 is "never" to the callers */
}

uint64_t engine_wall_ms(void) {
    engine_clock_fn f = g_wall.load(std::memory_order_acquire);
    return f ? f(g_user.load(std::memory_order_acquire)) : read_clock(CLOCK_REALTIME);
}

int engine_clock_overridden(void) { return g_mono.load(std::memory_order_acquire) ? 1 : 0; }

void engine_clock_override(engine_clock_fn mono, engine_clock_fn wall, void *user) {
    // The user pointer goes first: a reader that acquires a function stored below then also sees
    // the pointer that belongs to it.
    g_user.store(user, std::memory_order_release);
    g_mono.store(mono, std::memory_order_release);
    g_wall.store(wall, std::memory_order_release);
}
