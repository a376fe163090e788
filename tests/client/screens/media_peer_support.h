/* The voice and link-preview tests' fixture: usera signed up in the window
 * on the protocol test server, userb an engine client in a direct chat
 * with usera that the window has open, the engine's wall clock pinned. */
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "chat_view.h"
#include "content_codec.h"
#include "conv_actions.h"
#include "engine_clock.h"
#include "signin_support.h"

namespace screenstest {

inline uint64_t media_pinned_wall(void *) { return (uint64_t)kTestNow * 1000u; }

class MediaPeerTest : public SigninTest {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        engine_clock_override(nullptr, media_pinned_wall, nullptr);
        SigninTest::SetUp();
    }
    void TearDown() override {
        SigninTest::TearDown();
        engine_clock_override(nullptr, nullptr, nullptr);
    }

    /* usera signs up in the window; userb starts a direct chat with usera,
     * which the window opens. */
    void chat_with_b(std::vector<std::string> args = {}) {
        start_on_server(args);
        submit("usera", "correct horse", true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        make_account("userb");
        b_ = others_.back();
        ASSERT_EQ(kestrune_client_lookup_user(b_, "usera"), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b_, &rec) == 1; }, 10000));
        kestrune_member_entry member;
        kestrune_cs_lookup_to_member(&member, &rec);
        for (int i = 0; i < 16; i++)
            conv_[i] = (uint8_t)(0x70 + i);
        uint8_t key[32];
        memset(key, 0x3c, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(b_, conv_, key, &member, 1), 0);
        ASSERT_EQ(kestrune_client_set_dm_peer(b_, conv_, rec.user_id.b, rec.identity_key), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, conv_) >= 0; }, 30000));
        chat_open(&app_, conv_, "userb");
        app_frame(&app_);
        ASSERT_EQ(app_.screen, SCREEN_CHAT);
    }

    /* The messages of type in c's copy of the chat, oldest first. */
    std::vector<ms_msg_view> of_type(kestrune_client *c, int type) {
        std::vector<ms_msg_view> out;
        const uint32_t n = kestrune_client_message_count(c, conv_);
        for (uint32_t i = 0; i < n; i++) {
            ms_msg_view v;
            memset(&v, 0, sizeof v);
            if (kestrune_client_message_at(c, conv_, i, &v) == 0 && v.type == type) out.push_back(v);
        }
        return out;
    }

    /* Draws frames for ms, so that what could still arrive would. */
    void settle(int ms = 400) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            app_frame(&app_);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    kestrune_client *b_ = nullptr;
    uint8_t conv_[16];
};

}  // namespace screenstest
