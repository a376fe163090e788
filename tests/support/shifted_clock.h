/* The engine's monotonic clock moved on by a test, so that a test reaches
 * what the engine does once one of its bounds passed without waiting that
 * long in real time. */
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "engine_clock.h"

namespace testsupport {

/* The engine's monotonic clock the system's plus what advance added, the
 * wall clock the system's; the system's clocks again when it goes. One at a
 * time. */
class ShiftedClock {
public:
    ShiftedClock() {
        offset_ = 0;
        engine_clock_override(mono, wall, nullptr);
    }
    ~ShiftedClock() {
        engine_clock_override(nullptr, nullptr, nullptr);
        offset_ = 0;
    }
    ShiftedClock(const ShiftedClock &) = delete;
    ShiftedClock &operator=(const ShiftedClock &) = delete;
    void advance(uint64_t ms) { offset_ += ms; }

private:
    static inline std::atomic<uint64_t> offset_{0};
    static uint64_t mono(void *) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u + 1 + offset_.load();
    }
    static uint64_t wall(void *) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    }
};

}  // namespace testsupport
