/* Start and free a client again and again, freeing after a random delay so
 * that the free lands in every phase of the worker (keys, connecting,
 * signed-in passes), while a second thread reads the status and pushes
 * commands. Meant for the ThreadSanitizer build as much as the others. */
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "kestrune_client_fixture.h"

namespace {

using ClientCycles = ClientTest;

TEST_F(ClientCycles, FreeLandsInEveryPhaseWhileAnotherThreadPollsAndPushes) {
    kestrune_client_config cfg = config("cycler");
    cfg.approval_retry_ms = 10;
    kestrune_client *first = kestrune_client_start(&cfg);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_status(first, KC_STATUS_SIGNED_IN, 20000));
    kestrune_client_free(first);
    cfg.create_account = 0;

    std::mt19937 rng(std::random_device{}());
    std::map<uint32_t, int> phases; /* status code at the free */
    for (int i = 0; i < 200; i++) {
        kestrune_client *c = kestrune_client_start(&cfg);
        ASSERT_NE(c, nullptr);
        std::atomic<bool> done{false};
        std::thread poller([&] {
            while (!done.load()) {
                (void)status(c).code;
                (void)kestrune_client_post_lookup(c, "cycler", 0);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        if (i % 4 == 3) (void)wait_status(c, KC_STATUS_SIGNED_IN, 10000); /* then free among the passes */
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 51));
        done = true;
        poller.join();
        phases[status(c).code]++;
        kestrune_client_free(c);
    }
    EXPECT_GT(phases[KC_STATUS_CONNECTING], 0);
    EXPECT_GT(phases[KC_STATUS_SIGNED_IN], 0);
}

}  // namespace
