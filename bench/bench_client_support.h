/* Helpers shared by the benchmark programs that drive real clients. */
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <thread>

#include "kestrune_client.h"

/* The client's status code. */
inline uint32_t bench_status_code(kestrune_client *c) {
    kestrune_client_status st;
    kestrune_client_get_status(c, &st);
    return st.code;
}

/* Polls pred every poll_us microseconds until it holds (true) or seconds
 * pass (false). */
inline bool bench_wait_until(const std::function<bool()> &pred, int seconds, int poll_us) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(poll_us));
    }
    return false;
}
