/* Voice messages: the recording's bookkeeping with the fields set as the
 * recorder sets them (the peak, the buffer's growth, the stop at two
 * minutes, leaving the chat), the playback state on a pinned clock, the
 * recording meter and a playing bubble as goldens; against the protocol
 * test server: what a device without audio says, a recording sent once at
 * 120 s and one that waited for the transfer slot, a voice message played
 * at 16,000 Hz when its rate is 0. With sound: the test's own PulseAudio
 * with a null sink, a 440 Hz tone recorded through the microphone path
 * and sent, and a received message played into the sink and heard back. */
#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "attachments.h"
#include "chat_composer.h"
#include "crypto_core.h"
#include "link_preview.h"
#include "media_peer_support.h"
#include "network_support.h"
#include "theme.h"
#include "voice.h"

namespace screenstest {
namespace {

/* The chat open on a conversation that exists only in the record. */
class VoiceLocal : public AppTest {
protected:
    void open_local_chat() {
        start();
        open_record_chat();
    }
    /* What voice_record_toggle sets once the recorder started. */
    void recording(double started = kTestNow) {
        voice_of(&app_)->voice_recording = 1;
        voice_of(&app_)->voice_record_start = started;
        voice_of(&app_)->voice_sample_count = 0;
        app_.open_conv.to(voice_of(&app_)->voice_record_conv.b);
    }
};

/* The level is the fragment's peak over 32,768 (-32,768 counts as
 * 32,768); the buffer starts at 16,000 samples and doubles until a
 * fragment fits; nothing is kept while not recording. */
TEST_F(VoiceLocal, LevelAndGrowth) {
    open_local_chat();
    recording();
    const int16_t loudest[] = {0, 100, -32768, 5};
    voice_record_append(&app_, loudest, 4);
    EXPECT_FLOAT_EQ(voice_of(&app_)->voice_level, 1.0f);
    EXPECT_EQ(voice_of(&app_)->voice_sample_count, 4u);
    EXPECT_EQ(voice_of(&app_)->voice_sample_capacity, (uint64_t)VOICE_GROWTH_FIRST);
    std::vector<int16_t> quiet(16000, -8192);
    voice_record_append(&app_, quiet.data(), quiet.size());
    EXPECT_FLOAT_EQ(voice_of(&app_)->voice_level, 0.25f);
    EXPECT_EQ(voice_of(&app_)->voice_sample_count, 16004u);
    EXPECT_EQ(voice_of(&app_)->voice_sample_capacity, 32000u);
    std::vector<int16_t> big(70000, 16384);
    voice_record_append(&app_, big.data(), big.size());
    EXPECT_EQ(voice_of(&app_)->voice_sample_capacity, 128000u);
    EXPECT_FLOAT_EQ(voice_of(&app_)->voice_level, 0.5f);
    EXPECT_EQ(voice_of(&app_)->voice_samples[16004], 16384);
    EXPECT_EQ(voice_of(&app_)->voice_samples[4], -8192);
    voice_record_append(&app_, nullptr, 10);
    voice_record_append(&app_, loudest, 0);
    EXPECT_EQ(voice_of(&app_)->voice_sample_count, 86004u);
    voice_of(&app_)->voice_recording = 0;
    voice_record_append(&app_, loudest, 4);
    EXPECT_EQ(voice_of(&app_)->voice_sample_count, 86004u);
}

/* Stopping with no fragment sends nothing and empties the status line; a
 * recording ends unsent when the chat is left or another conversation is
 * opened in it (it would go to the wrong person otherwise). */
TEST_F(VoiceLocal, StopsWithoutSending) {
    open_local_chat();
    recording();
    status_set(&app_, STATUS_INFO, VOICE_RECORDING_TEXT);
    voice_record_stop(&app_);
    EXPECT_EQ(voice_of(&app_)->voice_recording, 0);
    EXPECT_STREQ(app_.status_text, "");
    EXPECT_EQ(app_.status_kind, STATUS_INFO);

    const int16_t some[] = {1000, -1000};
    const struct {
        const char *what;
        int screen;
        uint8_t conv_byte;
    } cases[] = {{"home", SCREEN_ROSTER, 0x11}, {"settings", SCREEN_SETTINGS, 0x11}, {"other chat", SCREEN_CHAT, 0x22}};
    for (const auto &c : cases) {
        app_.screen = SCREEN_CHAT;
        memset(app_.open_conv.b, 0x11, sizeof app_.open_conv.b);
        recording();
        status_set(&app_, STATUS_INFO, VOICE_RECORDING_TEXT);
        voice_record_append(&app_, some, 2);
        app_.screen = c.screen;
        memset(app_.open_conv.b, c.conv_byte, sizeof app_.open_conv.b);
        app_frame(&app_);
        EXPECT_EQ(voice_of(&app_)->voice_recording, 0) << c.what;
        EXPECT_STREQ(app_.status_text, "") << c.what << ": it records no more";
        EXPECT_EQ(voice_of(&app_)->voice_sample_count, 0u) << c.what;
        EXPECT_EQ(voice_of(&app_)->voice_level, 0.0f) << c.what;
        EXPECT_EQ(voice_of(&app_)->voice_record_start, 0.0) << c.what;
        EXPECT_EQ(voice_of(&app_)->voice_send_pending, 0) << c.what;
    }
    /* Still in the same chat: the recording goes on. */
    app_.screen = SCREEN_CHAT;
    memset(app_.open_conv.b, 0x11, sizeof app_.open_conv.b);
    recording();
    app_frame(&app_);
    EXPECT_EQ(voice_of(&app_)->voice_recording, 1);
    EXPECT_EQ(voice_record_cancel(&app_), &app_);
    EXPECT_EQ(voice_of(&app_)->voice_recording, 0);
}

/* A recording or a preview that waits for the transfer slot belongs to
 * the client it was made under: once that client is gone (signed out),
 * the next frame drops it, so that another sign-in never sends it. */
TEST_F(VoiceLocal, WaitingSendsGoWithTheirClient) {
    open_local_chat();
    recording();
    const int16_t some[] = {1000, -1000, 3};
    voice_record_append(&app_, some, 3);
    voice_of(&app_)->voice_recording = 0;
    const kestrune_client *const gone = (const kestrune_client *)&app_; /* not the (absent) client */
    voice_of(&app_)->voice_send_pending = 1;
    voice_of(&app_)->voice_send_client = gone;
    link_preview_of(&app_)->preview_send_pending = 1;
    link_preview_of(&app_)->preview_send_client = gone;
    snprintf(link_preview_of(&app_)->preview_send.title, sizeof link_preview_of(&app_)->preview_send.title, "kept");
    link_preview_of(&app_)->preview_png = (uint8_t *)malloc(16);
    link_preview_of(&app_)->preview_png_len = 16;
    link_preview_of(&app_)->preview_client = gone; /* a preview still being fetched */
    app_frame(&app_);
    EXPECT_EQ(link_preview_of(&app_)->preview_client, nullptr);
    EXPECT_EQ(voice_of(&app_)->voice_send_pending, 0);
    EXPECT_EQ(voice_of(&app_)->voice_sample_count, 0u);
    EXPECT_EQ(link_preview_of(&app_)->preview_send_pending, 0);
    EXPECT_EQ(link_preview_of(&app_)->preview_png, nullptr);
    EXPECT_STREQ(link_preview_of(&app_)->preview_send.title, "");
}

/* Playing while the pinned clock is inside the length, with the position;
 * loading; idle for another message, before its start and once its length
 * has passed. */
TEST_F(VoiceLocal, PlaybackState) {
    open_local_chat();
    const uint8_t *conv = app_.open_conv.b;
    uint8_t other[16];
    memset(other, 0x33, 16);
    voice_of(&app_)->voice_play_active = 1;
    memcpy(voice_of(&app_)->voice_play_conv.b, conv, 16);
    voice_of(&app_)->voice_play_msg_id = 7;
    voice_of(&app_)->voice_play_start = kTestNow - 12;
    voice_of(&app_)->voice_play_length = 75;
    double pos = -1, len = -1;
    EXPECT_EQ(voice_play_state(&app_, conv, 7, &pos, &len), VOICE_PLAYING);
    EXPECT_DOUBLE_EQ(pos, 12);
    EXPECT_DOUBLE_EQ(len, 75);
    EXPECT_EQ(voice_play_state(&app_, conv, 8, nullptr, nullptr), VOICE_IDLE);
    EXPECT_EQ(voice_play_state(&app_, other, 7, nullptr, nullptr), VOICE_IDLE);
    EXPECT_EQ(voice_play_state(&app_, nullptr, 7, nullptr, nullptr), VOICE_IDLE);
    voice_of(&app_)->voice_play_loading = 1;
    EXPECT_EQ(voice_play_state(&app_, conv, 7, nullptr, nullptr), VOICE_LOADING);
    voice_of(&app_)->voice_play_loading = 0;
    q_gui_clock_pin(kTestNow - 12 + 75);
    EXPECT_EQ(voice_play_state(&app_, conv, 7, nullptr, nullptr), VOICE_IDLE);
    q_gui_clock_pin(kTestNow - 13);
    EXPECT_EQ(voice_play_state(&app_, conv, 7, nullptr, nullptr), VOICE_IDLE);
    q_gui_clock_pin(kTestNow);
    voice_of(&app_)->voice_play_start = 0;
    EXPECT_EQ(voice_play_state(&app_, conv, 7, nullptr, nullptr), VOICE_IDLE);
    voice_of(&app_)->voice_play_active = 0;
}

/* The info line while recording: the elapsed time in the error colour,
 * before an edit bar, and the meter filled to the level. */
TEST_F(VoiceLocal, RecordingMeterGolden) {
    open_local_chat();
    chat_of(&app_)->edit_active = 1;
    recording(kTestNow - 75);
    voice_of(&app_)->voice_level = 0.6f;
    char text[128];
    unsigned slot = 0;
    EXPECT_EQ(chat_info_line(&app_, text, sizeof text, &slot), CHAT_INFO_RECORDING);
    EXPECT_STREQ(text, "\xE2\x97\x8F Recording  1:15");
    EXPECT_EQ(slot, (unsigned)theme_slot::error);
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    /* The meter's fill stops at 60 % of its room. */
    const float s = app_.ui_scale, lh = (float)al_get_font_line_height(app_.fonts.font);
    const float W = (float)app_.display_w - 32 * s, R = W + 16 * s;
    const float left = 226 * s, room = R - 4 * s - left;
    chat_composer_geom g;
    chat_composer_geometry(&app_, (float)app_.display_w, (float)app_.display_h, s, lh, &g);
    const int my = (int)(g.info_y + lh / 2);
    const theme_rgb ok = theme_color(theme_slot::success), panel = theme_color(theme_slot::panel);
    const unsigned success_rgb = ((unsigned)ok.r << 16) | ((unsigned)ok.g << 8) | (unsigned)ok.b;
    const unsigned panel_rgb = ((unsigned)panel.r << 16) | ((unsigned)panel.g << 8) | (unsigned)panel.b;
    EXPECT_EQ(rgb_at(shot, (int)(left + 0.3f * room), my), success_rgb);
    EXPECT_EQ(rgb_at(shot, (int)(left + 0.8f * room), my), panel_rgb);
    expect_screen_golden(shot, "voice_recording_meter");
    al_destroy_bitmap(shot);
    voice_of(&app_)->voice_recording = 0;
    chat_of(&app_)->edit_active = 0;
}

/* ---- against the test server ---- */

/* A tone of n samples at rate (440 Hz, amplitude 12,000). */
std::vector<int16_t> tone(size_t n, double rate = 16000) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = (int16_t)(12000 * sin(2 * M_PI * 440 * (double)i / rate));
    return out;
}

class VoiceTest : public MediaPeerTest {
protected:
    /* The record of a voice message. */
    voice_desc decode(const ms_msg_view &m) {
        voice_desc vd;
        memset(&vd, 0, sizeof vd);
        EXPECT_EQ(content_decode_voice((const uint8_t *)m.text, std::min<size_t>(m.text_len, MS_TEXT_MAX), &vd), 0);
        return vd;
    }
    /* B's voice messages once there are n. */
    std::vector<ms_msg_view> wait_b_voices(size_t n) {
        std::vector<ms_msg_view> got;
        EXPECT_TRUE(pump_until(
            [&] {
                got = of_type(b_, CONTENT_VOICE);
                return got.size() >= n;
            },
            30000))
            << got.size() << " of " << n;
        return got;
    }
    /* Feeds the recording fragments of 1,024 samples. */
    void feed(const std::vector<int16_t> &samples) {
        for (size_t at = 0; at < samples.size() && voice_of(&app_)->voice_recording; at += 1024)
            voice_record_append(&app_, samples.data() + at, std::min<size_t>(1024, samples.size() - at));
    }
    void recording() {
        voice_of(&app_)->voice_recording = 1;
        voice_of(&app_)->voice_record_start = app_clock();
        voice_of(&app_)->voice_sample_count = 0;
        app_.open_conv.to(voice_of(&app_)->voice_record_conv.b);
    }
};

/* Without a sound device (the tests' machines) the voice button and a
 * voice bubble's click say so, and nothing records or loads. */
TEST_F(VoiceTest, NoAudioSaysSo) {
    chat_with_b();
    ASSERT_EQ(app_.audio_ok, 0) << "a sound server answered: other tests must not reach one";
    voice_record_toggle(&app_);
    EXPECT_EQ(voice_of(&app_)->voice_recording, 0);
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_STREQ(app_.status_text, VOICE_NO_AUDIO_TEXT);
    const std::vector<int16_t> t = tone(8000);
    ASSERT_EQ(kestrune_client_send_voice(b_, conv_, t.data(), t.size(), 16000), 0);
    std::vector<ms_msg_view> got;
    ASSERT_TRUE(pump_until([&] { return !(got = of_type(app_.client, CONTENT_VOICE)).empty(); }, 30000));
    status_set(&app_, STATUS_INFO, "");
    voice_desc vd = decode(got[0]);
    voice_play_toggle(&app_, &vd, conv_, got[0].msg_id);
    EXPECT_STREQ(app_.status_text, VOICE_NO_AUDIO_TEXT);
    EXPECT_EQ(voice_of(&app_)->voice_play_active, 0);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
    crypto_wipe(&vd, sizeof vd);
}

/* A recording that ends while another transfer holds the slot waits and
 * is sent once the slot is free; one of 1,920,000 samples is sent by
 * itself when its last fragment arrives (a longer feed adds nothing), and
 * B gets 120,000 ms. */
TEST_F(VoiceTest, SentOnceAtTheLimitAndAfterTheSlot) {
    chat_with_b();
    recording();
    feed(tone(16000));
    attachments_of(&app_)->transfer_for = MEDIA_FOR_AVATAR; /* another transfer runs */
    voice_record_stop(&app_);
    EXPECT_EQ(voice_of(&app_)->voice_send_pending, 1);
    EXPECT_EQ(voice_of(&app_)->voice_sample_count, 16000u);
    settle(200);
    EXPECT_TRUE(of_type(b_, CONTENT_VOICE).empty());
    attachments_of(&app_)->transfer_for = MEDIA_FOR_NONE;
    ASSERT_EQ(wait_b_voices(1).size(), 1u);
    EXPECT_EQ(voice_of(&app_)->voice_send_pending, 0);
    ASSERT_TRUE(pump_until([&] { return attachments_of(&app_)->transfer_for != MEDIA_FOR_VOICE_SEND; }));

    recording();
    feed(tone(VOICE_MAX_SAMPLES + 5000));
    EXPECT_EQ(voice_of(&app_)->voice_recording, 0);
    EXPECT_EQ(voice_of(&app_)->voice_sample_count, 0u);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_VOICE_SEND);
    std::vector<ms_msg_view> got = wait_b_voices(2);
    ASSERT_EQ(got.size(), 2u);
    settle();
    EXPECT_EQ(of_type(b_, CONTENT_VOICE).size(), 2u);
    voice_desc first = decode(got[0]), second = decode(got[1]);
    EXPECT_EQ(first.duration_ms, 1000u);
    EXPECT_EQ(second.duration_ms, 120000u);
    EXPECT_EQ(second.sample_rate, 16000u);
    crypto_wipe(&first, sizeof first);
    crypto_wipe(&second, sizeof second);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
    for (ms_msg_view &m : got)
        crypto_wipe(&m, sizeof m);
}

/* A content whose rate is 0 plays at 16,000 Hz: the fetch runs under the
 * transfer slot with "Loading voice message…", is decoded and handed to
 * the audio (which this machine does not have: "Could not play the voice
 * message."); a second click while it loads finds the slot taken. */
TEST_F(VoiceTest, RateZeroLoadsAt16000) {
    chat_with_b();
    const std::vector<int16_t> t = tone(4000, 8000);
    ASSERT_EQ(kestrune_client_send_voice(b_, conv_, t.data(), t.size(), 8000), 0);
    std::vector<ms_msg_view> got;
    ASSERT_TRUE(pump_until([&] { return !(got = of_type(app_.client, CONTENT_VOICE)).empty(); }, 30000));
    voice_desc vd = decode(got[0]);
    EXPECT_EQ(vd.sample_rate, 8000u);
    vd.sample_rate = 0;
    app_.audio_ok = 1; /* as if a device answered; it was never installed */
    voice_play_toggle(&app_, &vd, conv_, got[0].msg_id);
    EXPECT_EQ(voice_of(&app_)->voice_play_rate, 16000u);
    EXPECT_EQ(voice_play_state(&app_, conv_, got[0].msg_id, nullptr, nullptr), VOICE_LOADING);
    EXPECT_STREQ(app_.status_text, VOICE_LOADING_TEXT);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_VOICE_PLAY);
    voice_play_toggle(&app_, &vd, conv_, got[0].msg_id);
    EXPECT_STREQ(app_.status_text, VOICE_BUSY_TEXT);
    ASSERT_TRUE(pump_until([&] { return attachments_of(&app_)->transfer_for != MEDIA_FOR_VOICE_PLAY; }));
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
    EXPECT_STREQ(app_.status_text, "Could not play the voice message.");
    expect_notice_fades("Could not play the voice message.");
    EXPECT_EQ(voice_play_state(&app_, conv_, got[0].msg_id, nullptr, nullptr), VOICE_IDLE);
    app_.audio_ok = 0;
    crypto_wipe(&vd, sizeof vd);
}

/* A received voice message of 75 s idle and then playing at 12 s:
 * "1:15", then "0:12 / 1:15", the stop square and the bars heard so far in
 * the main colour. */
TEST_F(VoiceTest, PlayingBubbleGolden) {
    chat_with_b();
    const std::vector<int16_t> t = tone(75 * 16000);
    ASSERT_EQ(kestrune_client_send_voice(b_, conv_, t.data(), t.size(), 16000), 0);
    std::vector<ms_msg_view> got;
    ASSERT_TRUE(pump_until([&] { return !(got = of_type(app_.client, CONTENT_VOICE)).empty(); }, 30000));
    chat_geom g;
    memset(&g, 0, sizeof g);
    g.s = app_.ui_scale;
    g.lh = (float)al_get_font_line_height(app_.fonts.font);
    g.W = (float)app_.display_w - 32 * g.s;
    g.R = g.W + 16 * g.s;
    g.BW = 0.66f * g.W;
    g.TW = g.BW - 20;
    g.now = kTestNow;
    g.list_top = 0;
    const int h = (int)(4 * (std::max(30 * g.s, g.lh) + 20 + g.lh) + 40);
    g.list_bottom = (float)h;
    ALLEGRO_BITMAP *shot = al_create_bitmap(app_.display_w, h);
    ASSERT_NE(shot, nullptr);
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
    al_set_target_bitmap(shot);
    al_clear_to_color(theme_al_color(theme_slot::window));
    app_.ui_mouse.x = app_.ui_mouse.y = -1000;
    float y = chat_draw_item(&app_, &g, &got[0], 10);
    voice_of(&app_)->voice_play_active = 1;
    memcpy(voice_of(&app_)->voice_play_conv.b, conv_, 16);
    voice_of(&app_)->voice_play_msg_id = got[0].msg_id;
    voice_of(&app_)->voice_play_start = kTestNow - 12;
    voice_of(&app_)->voice_play_length = 75;
    chat_draw_item(&app_, &g, &got[0], y + 10);
    al_restore_state(&state);
    expect_screen_golden(shot, "voice_bubble_playing");
    al_destroy_bitmap(shot);
    voice_of(&app_)->voice_play_active = 0;
    crypto_wipe(got.data(), got.size() * sizeof got[0]);
}

/* ---- with sound: the test's own PulseAudio with a null sink ---- */

std::string find_program(const char *name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        const size_t end = dirs.find(':', at);
        const std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

class VoiceSoundTest : public VoiceTest {
protected:
    void SetUp() override {
        pulseaudio_ = find_program("pulseaudio");
        pacat_ = find_program("pacat");
        parec_ = find_program("parec");
        if (pulseaudio_.empty() || pacat_.empty() || parec_.empty()) {
            printf("skipped: pulseaudio, pacat or parec is not installed (packages pulseaudio, pulseaudio-utils)\n");
            GTEST_SKIP() << "pulseaudio, pacat or parec is not installed";
        }
        /* The server lives in the test's directory; only this test's
         * clients reach it (PULSE_SERVER), and nothing autospawns. */
        const std::string runtime = pulse_.path();
        socket_ = runtime + "/native";
        setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
        setenv("PULSE_STATE_PATH", runtime.c_str(), 1);
        ASSERT_TRUE(server_.start(
            {pulseaudio_, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
             "--log-target=stderr", "-L", "module-null-sink sink_name=kestrune_null rate=16000 channels=1", "-L",
             "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
            pulse_.file("pa.out"), pulse_.file("pa.err")));
        for (int i = 0; i < 200 && access(socket_.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_EQ(access(socket_.c_str(), F_OK), 0) << "the sound server did not start";
        const char *before = getenv("PULSE_SERVER");
        had_server_ = before != nullptr;
        if (before) server_before_ = before;
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        VoiceTest::SetUp();
    }
    void TearDown() override {
        if (pulseaudio_.empty()) return;
        VoiceTest::TearDown();
        /* The tests after this one keep the unreachable server they had. */
        if (had_server_)
            setenv("PULSE_SERVER", server_before_.c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
        unsetenv("PULSE_RUNTIME_PATH");
        unsetenv("PULSE_STATE_PATH");
        server_.stop();
    }

    /* Takes the queue's events (the recorder's fragments) through the
     * event step, and draws a frame. */
    void pump_events() {
        ALLEGRO_EVENT ev;
        while (app_.queue && al_get_next_event(app_.queue, &ev))
            send(ev);
        app_frame(&app_);
    }
    bool pump_events_until(const std::function<bool()> &pred, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            pump_events();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    /* A raw 16-bit mono file of samples. */
    std::string raw_file(const std::string &name, const std::vector<int16_t> &samples) {
        const std::string path = pulse_.file(name);
        std::ofstream out(path, std::ios::binary);
        out.write((const char *)samples.data(), (std::streamsize)(samples.size() * sizeof(int16_t)));
        return path;
    }
    std::vector<std::string> raw_args(const std::string &program, const std::string &device) {
        return {program, "--raw", "--format=s16le", "--rate=16000", "--channels=1", "--device=" + device};
    }

    std::string pulseaudio_, pacat_, parec_, socket_, server_before_;
    bool had_server_ = false;
    testsupport::TempDir pulse_;
    netsupport::BgProcess server_;
};

/* The tone played into the null sink reaches the recorder through its
 * monitor (the first fragment takes about 1.5 s) with a level above 0.3,
 * and the recording reaches B; B's voice message played by A is heard
 * on the sink's monitor. */
TEST_F(VoiceSoundTest, RecordsSendsAndPlays) {
    chat_with_b();
    ASSERT_EQ(app_.audio_ok, 1);
    /* Twice before any fragment came: nothing to send, the line empties. */
    voice_record_toggle(&app_);
    ASSERT_EQ(voice_of(&app_)->voice_recording, 1) << app_.status_text;
    voice_record_toggle(&app_);
    EXPECT_EQ(voice_of(&app_)->voice_recording, 0);
    EXPECT_STREQ(app_.status_text, "");
    EXPECT_NE(attachments_of(&app_)->transfer_for, MEDIA_FOR_VOICE_SEND);
    netsupport::BgProcess player;
    std::vector<std::string> play = raw_args(pacat_, "kestrune_null");
    play.push_back(raw_file("tone.raw", tone(5 * 16000)));
    ASSERT_TRUE(player.start(play, pulse_.file("pacat.out"), pulse_.file("pacat.err")));
    voice_record_toggle(&app_);
    ASSERT_EQ(voice_of(&app_)->voice_recording, 1) << app_.status_text;
    EXPECT_STREQ(app_.status_text, VOICE_RECORDING_TEXT);
    ASSERT_TRUE(pump_events_until([&] { return voice_of(&app_)->voice_level > 0.3f; }, 10000))
        << voice_of(&app_)->voice_level;
    ASSERT_TRUE(pump_events_until([&] { return voice_of(&app_)->voice_sample_count >= 16000; }, 10000));
    voice_record_toggle(&app_);
    EXPECT_EQ(voice_of(&app_)->voice_recording, 0);
    std::vector<ms_msg_view> got = wait_b_voices(1);
    settle();
    got = of_type(b_, CONTENT_VOICE);
    ASSERT_EQ(got.size(), 1u);
    voice_desc sent = decode(got[0]);
    EXPECT_GE(sent.duration_ms, 1000u);
    crypto_wipe(&sent, sizeof sent);
    player.wait_exit(10000);
    ASSERT_TRUE(pump_until([&] { return attachments_of(&app_)->transfer_for != MEDIA_FOR_VOICE_SEND; }));
    /* Recording, the user goes back home: nothing is sent, and the line
     * no longer says it records. */
    voice_record_toggle(&app_);
    ASSERT_EQ(voice_of(&app_)->voice_recording, 1) << app_.status_text;
    ASSERT_TRUE(pump_events_until([&] { return voice_of(&app_)->voice_sample_count > 0; }, 10000));
    key(ALLEGRO_KEY_ESCAPE);
    app_frame(&app_);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_EQ(voice_of(&app_)->voice_recording, 0);
    EXPECT_STREQ(app_.status_text, "");
    settle();
    EXPECT_EQ(of_type(b_, CONTENT_VOICE).size(), 1u) << "the recording left behind was not sent";
    chat_open(&app_, conv_, "userb");
    app_frame(&app_);

    const std::vector<int16_t> t = tone(2 * 16000);
    const size_t before = of_type(app_.client, CONTENT_VOICE).size();
    ASSERT_EQ(kestrune_client_send_voice(b_, conv_, t.data(), t.size(), 16000), 0);
    std::vector<ms_msg_view> mine;
    ASSERT_TRUE(pump_until([&] { return (mine = of_type(app_.client, CONTENT_VOICE)).size() > before; }, 30000));
    const ms_msg_view &from_b = mine.back();
    netsupport::BgProcess recorder;
    std::vector<std::string> rec = raw_args(parec_, "kestrune_null.monitor");
    rec.push_back(pulse_.file("heard.raw"));
    ASSERT_TRUE(recorder.start(rec, pulse_.file("parec.out"), pulse_.file("parec.err")));
    /* The null sink's monitor streams silence while nothing plays: the
     * first bytes in the file say the recorder is connected, so the tone
     * cannot start before anyone listens (up to a hang guard). */
    const auto connected_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat recorded = {};
    while ((stat(pulse_.file("heard.raw").c_str(), &recorded) != 0 || recorded.st_size == 0) &&
           std::chrono::steady_clock::now() < connected_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(recorded.st_size, 0) << "the recorder never connected: "
                                   << testsupport::read_file(pulse_.file("parec.err"));
    voice_desc vd = decode(from_b);
    voice_play_toggle(&app_, &vd, conv_, from_b.msg_id);
    ASSERT_TRUE(pump_until([&] { return attachments_of(&app_)->transfer_for != MEDIA_FOR_VOICE_PLAY; }));
    EXPECT_STREQ(app_.status_text, "");
    EXPECT_EQ(voice_play_state(&app_, conv_, from_b.msg_id, nullptr, nullptr), VOICE_PLAYING);
    EXPECT_DOUBLE_EQ(voice_of(&app_)->voice_play_length, 2.0);
    /* What the monitor heard so far: its bytes and their peak. Polled
     * without frames (they would end the playing), up to a hang guard. */
    std::vector<char> bytes;
    int peak = 0;
    auto heard = [&] {
        std::ifstream in(pulse_.file("heard.raw"), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        peak = 0;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const int v = (int16_t)((uint8_t)bytes[i] | ((uint8_t)bytes[i + 1] << 8));
            peak = std::max(peak, v < 0 ? -v : v);
        }
        return bytes.size() > 16000u && peak > 6000;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!heard() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder.stop();
    EXPECT_GT(bytes.size(), 16000u);
    EXPECT_GT(peak, 6000) << "the monitor heard nothing";
    /* A click on the playing message stops it. */
    voice_play_toggle(&app_, &vd, conv_, from_b.msg_id);
    EXPECT_EQ(voice_play_state(&app_, conv_, from_b.msg_id, nullptr, nullptr), VOICE_IDLE);
    crypto_wipe(&vd, sizeof vd);
}

}  // namespace
}  // namespace screenstest
