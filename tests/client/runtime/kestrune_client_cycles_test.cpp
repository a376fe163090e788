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

#include "account_keys.h"
#include "device_keys.h"
#include "kestrune_client.h"
#include "test_server_gtest.h"
#include "test_support.h"

using namespace ts;

namespace {

const crypto_scrypt_params kLowCost = {16384, 1, 1};
const crypto_scrypt_params kRealCost = {32768, 8, 1};

class ClientCycles : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_EQ(devkeys_set_scrypt_cost(&kLowCost), 0);
        (void)crypto_set_password_cost(&kLowCost); /* refused without the test hooks: full cost */
    }
    void TearDown() override {
        devkeys_set_scrypt_cost(&kRealCost);
        (void)crypto_set_password_cost(&kRealCost);
        ServerTest::TearDown();
    }
};

uint32_t status_code(kestrune_client *c) {
    kestrune_client_status st;
    kestrune_client_get_status(c, &st);
    return st.code;
}

bool wait_code(kestrune_client *c, uint32_t code, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (status_code(c) == code) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(ClientCycles, FreeLandsInEveryPhaseWhileAnotherThreadPollsAndPushes) {
    testsupport::TempDir dir;
    const std::string port = std::to_string(server.port()), key = dir.file("k.key"), pin = dir.file("pin"),
                      store = dir.file("store");
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.host = "127.0.0.1";
    cfg.port = port.c_str();
    cfg.user = "cycler";
    cfg.password = "pass phrase";
    cfg.key_file = key.c_str();
    cfg.pin_file = pin.c_str();
    cfg.store_path = store.c_str();
    cfg.create_account = 1;
    cfg.approval_retry_ms = 10;
    kestrune_client *first = kestrune_client_start(&cfg);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_code(first, KC_STATUS_SIGNED_IN, 20000));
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
                (void)status_code(c);
                (void)kestrune_client_post_lookup(c, "cycler", 0);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        if (i % 4 == 3) (void)wait_code(c, KC_STATUS_SIGNED_IN, 10000); /* then free among the passes */
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 51));
        done = true;
        poller.join();
        phases[status_code(c)]++;
        kestrune_client_free(c);
    }
    EXPECT_GT(phases[KC_STATUS_CONNECTING], 0);
    EXPECT_GT(phases[KC_STATUS_SIGNED_IN], 0);
}

}  // namespace
