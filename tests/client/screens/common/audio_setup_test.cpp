/* The sound device's set-up on its own thread: the window's thread asks for
 * its result without waiting, takes it once, and the shutdown's finish
 * waits for it. The set-up here is a stand-in held at a gate, so that the
 * test decides when it ends. */
#include "audio_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

std::atomic<int> gate{0};
std::atomic<int> answer{0};

/* Waits at the gate (at most 60 s, a hang guard), then answers. */
int gated_install(void) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gate.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return answer.load();
}

/* Takes until the set-up ended (at most 60 s, a hang guard). */
int take_until_done(app_ctx *app) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int state = AUDIO_SETUP_PENDING;
    while ((state = audio_setup_take(app)) == AUDIO_SETUP_PENDING && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return state;
}

class AudioSetupTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        gate = 0;
        answer = GetParam();
        app_ = std::make_unique<app_ctx>();
    }
    void TearDown() override {
        gate = 1;
        audio_setup_finish(app_.get());
    }
    std::unique_ptr<app_ctx> app_;
};

/* While the set-up runs the result is not there and asking does not wait
 * (a take that joined would hang here at the closed gate); once it ended
 * the result is taken once: a later take leaves audio_ok as the window
 * set it. */
TEST_P(AudioSetupTest, TakenWithoutWaitingAndOnce) {
    audio_setup_start(app_.get(), gated_install);
    EXPECT_EQ(audio_setup_running(app_.get()), 1);
    EXPECT_EQ(audio_setup_take(app_.get()), AUDIO_SETUP_PENDING);
    EXPECT_EQ(app_->audio_ok, 0);
    EXPECT_EQ(audio_setup_running(app_.get()), 1);

    gate = 1;
    ASSERT_EQ(take_until_done(app_.get()), AUDIO_SETUP_DONE);
    EXPECT_EQ(app_->audio_ok, GetParam());
    EXPECT_EQ(audio_setup_running(app_.get()), 0);

    app_->audio_ok = 1 - GetParam();
    EXPECT_EQ(audio_setup_take(app_.get()), AUDIO_SETUP_DONE);
    EXPECT_EQ(app_->audio_ok, 1 - GetParam());
}

/* The shutdown's finish waits for a set-up still running and takes its
 * result, so that what it installed is known to be uninstalled. */
TEST_P(AudioSetupTest, FinishWaitsAndTakes) {
    audio_setup_start(app_.get(), gated_install);
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate = 1;
    });
    audio_setup_finish(app_.get());
    opener.join();
    EXPECT_EQ(app_->audio_ok, GetParam());
    EXPECT_EQ(audio_setup_running(app_.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(DeviceAnsweredOrNot, AudioSetupTest, ::testing::Values(1, 0));

}  // namespace
