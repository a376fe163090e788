/* A round trip through the test server for a client test about to check
 * that something did not happen (or that everything sent so far has been
 * handled), shared by the engine's tests and the window's. */
#pragma once

#include <stdint.h>

#include <chrono>
#include <thread>

#include "crypto_core.h"
#include "kestrune_client.h"
#include "kestrune_client_events.h"
#include "kestrune_client_jobs.h"

namespace testsupport {

/* Asks for the invites of an instance nobody made (a fresh random id each
 * time) and waits until that request, by its own id, has its answer. The
 * worker sends commands in the order they were pushed and the server reads
 * and answers one connection in order, so once the answer is in, the server
 * has handled every frame the client sent before it and the client has read
 * every frame the server sent before it. The answer touches no single-slot
 * reader (a look-up, a list, a timer): it becomes one invites event with
 * its own request id, which the window ignores and engine tests leave in
 * the queue, so a test's own request in flight keeps its answer. false when
 * the request was refused or no answer came within the hang guard. A
 * connection that ended after the request went out also ends the wait;
 * the tests that use this keep theirs. */
inline bool server_round_trip(kestrune_client *c, int timeout_ms = 60000) {
    uint8_t nowhere[16];
    if (crypto_random_bytes(nowhere, sizeof nowhere) != 0) return false;
    if (kestrune_client_request_invites(c, nowhere) != 0) return false;
    const uint64_t request = kestrune_client_last_request(c);
    if (!request) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (kestrune_client_request_waiting(c, request)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
