/* The window signing in for real: the application in-process on the test's
 * Xvfb and the protocol test server on loopback (TLS), frames drawn through
 * the real frame step until the screen a user would wait for shows. Device
 * keys are made at a low key-stretching cost, so that an account costs
 * milliseconds. */
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "account_keys.h"
#include "app_poll.h"
#include "client_round_trip.h"
#include "connect_dialogs.h"
#include "device_keys.h"
#include "kestrune_client_events.h"
#include "kestrune_client_jobs.h"
#include "record_codec.h"
#include "rogue_client.h"
#include "screen_table.h"
#include "screens_support.h"
#include "signin_start.h"
#include "test_server.h"
#include "theme.h"
#include "wire_codec.h"

namespace screenstest {

inline const crypto_scrypt_params kCheapKeys = {16384, 1, 1};
inline const crypto_scrypt_params kRealKeys = {32768, 8, 1};
/* kCheapKeys as the program reads it from KESTRUNE_TEST_SCRYPT: a run of the
 * program that signs in to an account the test made needs the same cost.
 * Without the test hooks neither side lowers it. */
inline std::string cheap_keys_env() {
    return std::to_string(kCheapKeys.N) + "," + std::to_string(kCheapKeys.r) + "," + std::to_string(kCheapKeys.p);
}
/* The window's wait between sign-ins while an account awaits approval, in
 * these tests. */
constexpr uint32_t kSignupWaitMs = 50;

class SigninTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_EQ(devkeys_set_scrypt_cost(&kCheapKeys), 0);
        (void)crypto_set_password_cost(&kCheapKeys); /* refused without the test hooks: full cost */
        ASSERT_TRUE(srv_.start());
        host_ = "127.0.0.1:" + std::to_string(srv_.port());
    }
    void TearDown() override {
        AppTest::TearDown();
        for (kestrune_client *c : others_)
            kestrune_client_destroy(c);
        others_.clear();
        if (wakes_) al_destroy_event_queue(wakes_);
        wakes_ = nullptr;
        srv_.stop();
        EXPECT_EQ(srv_.invariant_report(), "");
        devkeys_set_scrypt_cost(&kRealKeys);
        (void)crypto_set_password_cost(&kRealKeys);
    }

    /* Starts the window on the test server with these extra arguments. */
    void start_on_server(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--host", host_});
        start(args);
        app_.pack_source_dir = packs_.path().c_str();
        /* An account that awaits approval tries again after 5 s by
         * default, a moment here. */
        signin_of(&app_)->approval_retry_ms = kSignupWaitMs;
    }

    /* Draws frames until pred holds (true) or timeout_ms passes (false), a
     * hang guard far above what a loaded machine needs. The first frame is
     * drawn at once (it posts what earlier input asked for); pred is asked
     * after each frame. Between frames it waits as the window's loop does,
     * for a reason to draw: the last frame asked for another (kBusyFrameMs
     * later), or the window's client told of a change (at once), else a
     * frame every kIdleFrameMs for what the window polls on its own (a
     * picture decoding, a transfer, a program it started) and for what
     * pred reads elsewhere (a headless peer, the server). Drawing every
     * few milliseconds while the engine or the server works cost most of
     * a window test's processor time, above all under the sanitizers. */
    bool pump_until(const std::function<bool()> &pred, int timeout_ms = 60000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            app_frame(&app_);
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            wait_for_a_frame();
        }
    }
    /* Waits until the window would draw again (see pump_until). */
    void wait_for_a_frame() {
        const bool busy = app_.redraw || app_.gui_rebuild || app_.notify_pending;
        ALLEGRO_EVENT_QUEUE *q = wakes();
        ALLEGRO_EVENT ev;
        if (!q || busy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(busy ? kBusyFrameMs : kIdleFrameMs));
        } else if (al_wait_for_event_timed(q, &ev, kIdleFrameMs / 1000.0f)) {
            while (al_get_next_event(q, &ev)) {
            }
        }
    }
    /* The window's client's wakes (its notify source), on a queue of the
     * test's own: the window's queue stays as the test left it. Registered
     * again after a restart of the window; NULL when there is none. */
    ALLEGRO_EVENT_QUEUE *wakes() {
        if (!wakes_) wakes_ = al_create_event_queue();
        if (wakes_ && app_.notify_source_ok && !al_is_event_source_registered(wakes_, &app_.notify_source))
            al_register_event_source(wakes_, &app_.notify_source);
        return app_.notify_source_ok ? wakes_ : nullptr;
    }
    static constexpr int kBusyFrameMs = 5;
    static constexpr int kIdleFrameMs = 50;
    bool pump_to_screen(int screen, int timeout_ms = 60000) {
        return pump_until([&] { return app_.screen == screen; }, timeout_ms);
    }
    /* A round trip of c (the window's client when NULL) through the server,
     * as client_round_trip.h describes it: what c sent before it has been
     * handled there, what the server sent c before its answer has been read.
     * No frame is drawn meanwhile. false past the hang guard. */
    bool round_trip(kestrune_client *c = nullptr, int timeout_ms = 60000) {
        return testsupport::server_round_trip(c ? c : app_.client, timeout_ms);
    }
    /* A frame, a round trip of the window's client and a frame: whatever the
     * window sent up to now (the first frame posts what earlier input asked
     * for) has been handled at the server, and whatever the server sent
     * before the marker's answer has been taken in by the last frame. For
     * a test about to check that something did not happen. */
    bool frame_round_trip() {
        app_frame(&app_);
        if (!round_trip()) return false;
        app_frame(&app_);
        return true;
    }

    /* Fills the card and submits it (create: with the confirmation). */
    /* A click on a part of the sign-in card, scrolled into view first as a
     * person scrolls a card taller than the window; after a scroll the
     * pointer leaves for the window's corner, so that what comes after the
     * card is not shown under it where the unscrolled card had no part. */
    void click_on_card(int widget) {
        const int window = signin_of(&app_)->login.window;
        const float before = window_scroll_y(app_.gui, window);
        q_gui_set_focus(app_.gui, widget);
        window_scroll_to_focus(app_.gui, window, 0.0f);
        const bool scrolled = window_scroll_y(app_.gui, window) != before;
        click(widget);
        if (scrolled) send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 0, 0, 0, app_.display));
    }
    void submit(const std::string &user, const std::string &password, bool create = false) {
        pump_until([] { return true; }); /* the card's window opens with its screen */
        if ((signin_of(&app_)->create_account != 0) != create) click_on_card(signin_of(&app_)->login.mode);
        q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.user, user.c_str());
        q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.pass, password.c_str());
        if (create) q_gui_textarea_set_text(app_.gui, signin_of(&app_)->login.confirm, password.c_str());
        click_on_card(signin_of(&app_)->login.submit);
        /* A sign-in from the card arms the backup step's once-per-sign-in
         * prompts, which take a new account from home to its recovery key:
         * off unless the test is about them. */
        if (!backup_prompts_) app_.backup_prompts_enabled = 0;
    }

    /* Where a headless client keeps its files (emoji and sticker may stay
     * empty: no pack caches). */
    struct HeadlessFiles {
        std::string key, pin, store, emoji, sticker;
    };

    /* A headless client of user on the test server with these files: made
     * with create, signed in again from them otherwise. Kept in others_
     * (destroyed at the end); NULL when it does not start. Does not wait. */
    kestrune_client *start_headless_with(const std::string &user, bool create, const HeadlessFiles &files,
                                         const std::string &password = "correct horse",
                                         uint32_t approval_retry_ms = 20) {
        const std::string port = std::to_string(srv_.port());
        kestrune_client_config cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.host = "127.0.0.1";
        cfg.port = port.c_str();
        cfg.user = user.c_str();
        cfg.password = password.c_str();
        cfg.key_file = files.key.c_str();
        cfg.pin_file = files.pin.c_str();
        cfg.store_path = files.store.c_str();
        if (!files.emoji.empty()) cfg.emoji_pack_path = files.emoji.c_str();
        if (!files.sticker.empty()) cfg.sticker_pack_path = files.sticker.c_str();
        cfg.create_account = create ? 1 : 0;
        cfg.approval_retry_ms = approval_retry_ms;
        kestrune_client *c = kestrune_client_start(&cfg);
        if (c) others_.push_back(c);
        return c;
    }

    /* As start_headless_with, from files under others_dir_ named by files
     * (the user name when empty). */
    kestrune_client *start_headless(const std::string &user, bool create, const std::string &files = "",
                                    const std::string &password = "correct horse", uint32_t approval_retry_ms = 20) {
        const std::string dir = others_dir_.file(files.empty() ? user : files);
        return start_headless_with(user, create, {dir + ".key", dir + ".pin", dir + "-store", "", ""}, password,
                                   approval_retry_ms);
    }
    /* A new account signed up through the window, which then shows the
     * home list (the recovery key's screen, where it comes, passed). */
    void sign_up_to_roster(const std::string &name, const std::string &password = "correct horse") {
        start_on_server();
        submit(name, password, true);
        ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_ROSTER || app_.screen == SCREEN_RKSHOW; }));
        if (app_.screen == SCREEN_RKSHOW) app_back(&app_);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
    }

    /* True once c is signed in, false after timeout_ms (or for NULL). */
    bool headless_signed_in(kestrune_client *c, int timeout_ms = 60000) {
        return c && srv_.wait_for(
                        [&] {
                            kestrune_client_status st;
                            kestrune_client_get_status(c, &st);
                            return st.code == KC_STATUS_SIGNED_IN;
                        },
                        timeout_ms);
    }

    /* The answer to the request c queued last on this thread, once it came
     * (the events before it are dropped): true with it in out, which the
     * caller releases; false after timeout_ms or when nothing was queued. */
    bool answer_to_last_request(kestrune_client *c, kc_event *out, int timeout_ms = 10000) {
        const uint64_t request = kestrune_client_last_request(c);
        return request && srv_.wait_for(
                              [&] {
                                  while (kestrune_client_take_event(c, out)) {
                                      if (out->request == request) return true;
                                      kc_event_release(out);
                                  }
                                  return false;
                              },
                              timeout_ms);
    }

    /* An account made on the server by a headless client, so that a test
     * needs no sign-up through the window. */
    void make_account(const std::string &user, const std::string &password = "correct horse") {
        kestrune_client *c = start_headless(user, true, "", password);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(headless_signed_in(c)) << user;
    }

    /* An account that a bare protocol client asks for and leaves, as one
     * that waits for the administrator's approval on a server that asks
     * for it. */
    void register_waiting(const char *name) {
        ts::DeviceIdentity d;
        ASSERT_TRUE(ts::DeviceIdentity::make(name, &d));
        ts::RogueClient rogue;
        ASSERT_TRUE(rogue.connect(srv_.port()));
        ASSERT_TRUE(rogue.hello());
        ASSERT_EQ(rogue.register_device(d), 0) << name;
    }

    /* Headless peer b looks up the account `with` by name: its member
     * entry (and its record in rec, when given). */
    void looked_up_member(kestrune_client *b, const char *with, kestrune_member_entry *member,
                          kestrune_user_record *rec = nullptr) {
        ASSERT_EQ(kestrune_client_lookup_user(b, with), 0);
        kestrune_user_record found;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b, &found) == 1; }, 10000));
        kestrune_cs_lookup_to_member(member, &found);
        if (rec) *rec = found;
    }

    /* Headless peer b opens a direct conversation with the account `with`
     * (its id in conv: 16 bytes from 0x70, its key key_byte repeated) as the
     * window's chat start would, and waits until b holds it. */
    void peer_direct_chat(kestrune_client *b, const char *with, uint8_t conv[16], uint8_t key_byte) {
        kestrune_user_record rec;
        kestrune_member_entry member;
        ASSERT_NO_FATAL_FAILURE(looked_up_member(b, with, &member, &rec));
        uint8_t key[32];
        for (int i = 0; i < 16; i++)
            conv[i] = (uint8_t)(0x70 + i);
        memset(key, key_byte, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(b, conv, key, &member, 1), 0);
        ASSERT_EQ(kestrune_client_set_dm_peer(b, conv, rec.user_id.b, rec.identity_key), 0);
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b, conv) >= 0; }, 10000));
    }

    /* An account made as make_account does, with n backups made by its
     * headless device and that device gone again (so that it does not hand
     * its key to the window's new device itself); its recovery key in key
     * (70 bytes). */
    void account_with_backups(const std::string &user, int n, char key[70]) {
        ASSERT_NO_FATAL_FAILURE(make_account(user));
        kestrune_client *a1 = others_.back();
        ASSERT_NO_FATAL_FAILURE(make_backups(a1, n, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
        ASSERT_EQ(kestrune_client_recovery_key_text(a1, key), 1);
        kestrune_client_destroy(a1);
        others_.pop_back();
    }

    /* n backups made by c once its escrow is verified, each finished
     * before the next; between runs before each (may be empty). */
    void make_backups(kestrune_client *c, int n, const std::function<void()> &between = {}) {
        auto status = [&] {
            kestrune_backup_status st;
            kestrune_client_backup_status(c, &st);
            return st;
        };
        ASSERT_TRUE(srv_.wait_for([&] { return status().escrow_verified != 0; }, 10000));
        for (int i = 0; i < n; i++) {
            if (i > 0 && between) between();
            const uint64_t before = status().last_backup_ms;
            ASSERT_EQ(kestrune_client_backup_now(c), 0);
            ASSERT_TRUE(srv_.wait_for(
                [&] {
                    const kestrune_backup_status st = status();
                    return !st.busy && st.last_backup_ms != before && st.last_result >= 0;
                },
                10000));
        }
    }

    std::string label(int id) { return q_gui_label_get_text(app_.gui, id); }
    /* The connection dialog's paragraph as shown: its lines, in order. */
    /* The card's paragraph and, on the key card, the key's lines after it. */
    std::vector<std::string> modal_lines() {
        std::vector<std::string> out;
        const modal_card &card = signin_of(&app_)->modal;
        std::string text = label(card.text);
        if (q_gui_widget_is_visible(app_.gui, card.key)) text += "\n" + label(card.key);
        for (size_t at = 0;;) {
            const size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return out;
    }
    std::string modal_line(size_t i) {
        const std::vector<std::string> lines = modal_lines();
        return i < lines.size() ? lines[i] : std::string();
    }

    /* The instance directory the server hands out from now on (announced
     * to nobody; a test pushes 165 where a signed-in client should ask). */
    void seed_directory(const std::vector<instance_descriptor> &list) {
        ts::Bytes payload(256 * 1024);
        tlv_writer w;
        tlv_writer_init(&w, payload.data(), payload.size());
        for (const instance_descriptor &d : list)
            ASSERT_EQ(descriptor_encode(&w, &d), 0);
        size_t n = 0;
        ASSERT_EQ(tlv_writer_finish(&w, &n), WIRE_OK);
        payload.resize(n);
        srv_.seed_directory(payload);
    }

    /* name looked up by the client c: its member entry, and its record when
     * rec_out is not NULL. */
    void member_of(kestrune_client *c, const char *name, kestrune_member_entry *out,
                   kestrune_user_record *rec_out = nullptr) {
        ASSERT_EQ(kestrune_client_lookup_user(c, name), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(c, &rec) == 1; }, 10000));
        ASSERT_NE(rec.valid, 0) << name;
        kestrune_cs_lookup_to_member(out, &rec);
        if (rec_out) *rec_out = rec;
    }

    ts::Server srv_;
    std::string host_;
    testsupport::TempDir packs_, others_dir_;
    std::vector<kestrune_client *> others_;
    bool backup_prompts_ = false;
    ALLEGRO_EVENT_QUEUE *wakes_ = nullptr;
};

}  // namespace screenstest
