/* The shell's per-frame poll reads the engine in one hold of the client's
 * lock, whatever the screen: once a direct chat with a message has settled,
 * a frame's poll (the answers, the status, the open conversation, the
 * backup prompts, the packs, the notifications and the change counters)
 * takes the lock once on the home screen and on the chat screen, and the
 * chat screen's own frame once more for its read. When the poll takes more,
 * the failure names the screens' own polls that took the lock. Built with
 * the test hooks only (the count of the lock's takes exists there). */
#include <string>

#include "app_poll.h"
#include "chat_view.h"
#include "conv_actions.h"
#include "kestrune_client_jobs.h"
#include "signin_support.h"

namespace screenstest {
namespace {

/* The poll's one read of the client; the chat screen's frame reads once. */
constexpr uint64_t kPollTakes = 1;
constexpr uint64_t kChatFrameTakes = 1;

class FramePollLocksTest : public SigninTest {
protected:
    /* Frames until the client's change counters have stood still for
     * 300 ms (receipts and read marks still arriving change them); a hang
     * guard of a minute. */
    void settle() {
        kestrune_client *c = app_.client;
        uint32_t msgs = kestrune_client_message_generation(c), convs = kestrune_client_conv_generation(c);
        auto still = std::chrono::steady_clock::now();
        const auto end = still + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            app_frame(&app_);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const uint32_t m = kestrune_client_message_generation(c), v = kestrune_client_conv_generation(c);
            if (m != msgs || v != convs) {
                msgs = m;
                convs = v;
                still = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - still > std::chrono::milliseconds(300)) {
                return;
            }
        }
        ADD_FAILURE() << "the client kept changing";
    }

    /* The screens' own polls that take the lock, with their takes: where to
     * look when the poll as a whole takes more than its one read. */
    std::string screen_polls_taking() {
        std::string out;
        for (int s = 0; s < SCREEN_COUNT; s++) {
            const screen_module *m = screen_module_of(s);
            if (!m || !m->poll) continue;
            const uint64_t before = kestrune_client_lock_takes_here();
            m->poll(&app_);
            const uint64_t took = kestrune_client_lock_takes_here() - before;
            if (took) out += " screen " + std::to_string(s) + "'s poll: " + std::to_string(took) + ";";
        }
        return out.empty() ? std::string(" none of the screens' own polls (look at the shell's poll)") : out;
    }

    /* A few steady frames: the poll's takes and, on the chat, the chat
     * frame's and the whole frame's (the shell's drawing around the chat
     * reads nothing of its own). */
    void expect_steady_frames(const char *where) {
        for (int step = 0; step < 6; step++) {
            uint64_t before = kestrune_client_lock_takes_here();
            app_frame(&app_);
            const uint64_t frame = kestrune_client_lock_takes_here() - before;
            char status[KC_STATUS_TEXT_SIZE];
            before = kestrune_client_lock_takes_here();
            app_status_step(&app_, status);
            const uint64_t poll = kestrune_client_lock_takes_here() - before;
            EXPECT_LE(poll, kPollTakes) << where << ", step " << step << ": the poll took the lock " << poll
                                        << " times; of them" << (poll > kPollTakes ? screen_polls_taking() : "");
            if (app_.screen != SCREEN_CHAT) continue;
            before = kestrune_client_lock_takes_here();
            chat_frame(&app_);
            EXPECT_EQ(kestrune_client_lock_takes_here() - before, kChatFrameTakes) << where << ", step " << step;
            EXPECT_LE(frame, kPollTakes + kChatFrameTakes) << where << ", step " << step << ": the whole frame";
        }
    }
};

TEST_F(FramePollLocksTest, ASteadyFramePollsUnderOneHold) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    ASSERT_NO_FATAL_FAILURE(make_account("userb"));
    kestrune_client *b = others_.back();
    kestrune_user_record rec;
    kestrune_member_entry a;
    ASSERT_NO_FATAL_FAILURE(member_of(b, "usera", &a, &rec));
    uint8_t conv[16];
    conv_id chat;
    ASSERT_EQ(kestrune_client_start_chat(b, &rec, nullptr, &chat), 0);
    chat.to(conv);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_send_text(b, conv, "Hello there") == 0; }, 10000));
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv) >= 1; }));

    ASSERT_EQ(app_.screen, SCREEN_ROSTER);
    settle();
    ASSERT_EQ(app_.screen, SCREEN_ROSTER);
    expect_steady_frames("home");

    ASSERT_EQ(chat_open(&app_, conv, ""), 0);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    settle();
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    expect_steady_frames("chat");
}

}  // namespace
}  // namespace screenstest
