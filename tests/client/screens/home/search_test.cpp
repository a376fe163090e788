/* The search screen against the protocol test server: the local search
 * runs once per change of the query over a store of 10,000 messages, long
 * queries are cut on a character, an empty query shows only the invitation;
 * the older-messages search over a history the device never held: its
 * progress line, Stop, the footer forms and the direct-message note, and a
 * started search forgotten when the query changes. Golden of local and
 * older hits together, named after the other user of an untitled chat of
 * two. */
#include "search.h"

#include <atomic>
#include <string>
#include <thread>

#include "chat_view.h"
#include "draw_kit.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_store.h"
#include "screen_table.h"
#include "signin_support.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";
const uint8_t kNotes[16] = {0xa1, 0x5e, 0x01};
const uint8_t kGroup[16] = {0xb7, 0x0c, 0x02};

TEST(SearchTexts, QueryCutFooterKindsAndFallbackName) {
    const std::string e_acute = "\xC3\xA9";
    struct Cut {
        const char *name;
        std::string text;
        size_t want;
    } cuts[] = {
        {"short", "abc", 3},
        {"exactly 127", std::string(127, 'q'), 127},
        {"two-byte character over bytes 127-128", std::string(126, 'q') + e_acute + "ab", 126},
        {"two-byte character ends at 127", std::string(125, 'q') + e_acute + "ab", 127},
        {"four-byte character from byte 125", std::string(124, 'q') + "\xF0\x9F\x98\x80" + "x", 124},
    };
    for (const Cut &c : cuts) {
        char out[SEARCH_QUERY_KEEP + 1];
        search_query_cut(c.text.c_str(), out);
        EXPECT_EQ(strlen(out), c.want) << c.name;
        EXPECT_EQ(std::string(out), c.text.substr(0, c.want)) << c.name;
    }
    /* The history search keeps 120 bytes of whatever it gets: it gets them
     * cut on a character. */
    const Cut older[] = {
        {"short", "abc", 3},
        {"exactly 120", std::string(120, 'q'), 120},
        {"two-byte character over bytes 120-121", std::string(119, 'q') + e_acute + "ab", 119},
        {"three-byte character from byte 119", std::string(118, 'q') + "\xE2\x82\xAC" + "x", 118},
    };
    for (const Cut &c : older) {
        char out[SEARCH_QUERY_MAX + 1];
        search_older_cut(c.text.c_str(), out);
        EXPECT_EQ(std::string(out), c.text.substr(0, c.want)) << c.name;
    }

    struct Footer {
        size_t held, matched;
        const char *want;
    } footers[] = {
        {64, 80, "Showing 64 of 80 older matches. Done."},
        {3, 3, "Done."},
        {0, 5, "Showing 0 of 5 older matches. Done."},
        {0, 0, "No older matches. Done."},
    };
    for (const Footer &f : footers) {
        char out[SEARCH_PROGRESS_SIZE];
        search_older_footer(f.held, f.matched, "Done.", out);
        EXPECT_STREQ(out, f.want) << f.held << " of " << f.matched;
    }

    EXPECT_STREQ(search_kind_word(SEARCH_HIT_TEXT), "message");
    EXPECT_STREQ(search_kind_word(SEARCH_HIT_FILE), "file");
    EXPECT_STREQ(search_kind_word(SEARCH_HIT_NAME), "chat");
    EXPECT_STREQ(search_kind_word(7), "?");
    char name[SEARCH_NAME_SIZE];
    search_chat_name(nullptr, kGroup, name);
    EXPECT_STREQ(name, "Chat b70c");
}

class SearchTest : public SigninTest {
protected:
    /* usera signed up in the window. */
    void sign_up(std::vector<std::string> args = {}) {
        start_on_server(args);
        submit("usera", kPassword, true);
        ASSERT_NO_FATAL_FAILURE(reach_home());
    }

    /* Home after a sign-in; the recovery key a new account is shown first
     * is put aside. */
    void reach_home() {
        ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_ROSTER || app_.screen == SCREEN_RKSHOW; }))
            << app_.screen << " " << app_.status_text;
        if (app_.screen == SCREEN_RKSHOW) app_back(&app_);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.screen << " " << app_.status_text;
    }

    /* A group of usera alone, known to the server. */
    void notes_group() {
        uint8_t key[32];
        memset(key, 0x3c, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(app_.client, kNotes, key, nullptr, 0), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, kNotes) >= 0; }));
    }

    /* Names the group "Notes" on this device and puts count texts into it
     * while the window is signed out (one write of the message file; the store moves all
     * but the newest into the archive when it opens), then signs in again.
     * Every hundredth text holds "needle". */
    void fill_notes(uint32_t count) {
        const std::string account = app_.account_dir;
        app_sign_out(&app_);
        device_keys *keys = devkeys_new();
        ASSERT_NE(keys, nullptr);
        ASSERT_EQ(devkeys_load((account + "/device.keys").c_str(), kPassword, keys), 0);
        ms_store *s = ms_open((account + "/msgstore").c_str(), keys);
        ASSERT_NE(s, nullptr);
        ms_conv *cv = ms_conv_find(s, conv_id::from(kNotes));
        ASSERT_NE(cv, nullptr);
        ASSERT_EQ(ms_conv_set_name(s, kNotes, "Notes"), 0);
        uint8_t sender[16], device[32];
        memset(sender, 0xB2, sizeof sender);
        memset(device, 0xB3, sizeof device);
        for (uint32_t i = 0; i < count; i++) {
            const std::string text =
                i % 100 == 7 ? "a needle in text " + std::to_string(i) : "plain hay number " + std::to_string(i);
            ASSERT_EQ(ms_msgs_insert(cv, sender, device, 5000000u + i, 1000u + i, 1000u + i, CONTENT_TEXT, 0, 0,
                                     text.data(), text.size(), nullptr),
                      0);
        }
        ASSERT_EQ(ms_save_msgs(s, cv), 0);
        ms_close(s);
        devkeys_free(keys);
        submit("usera", kPassword);
        ASSERT_NO_FATAL_FAILURE(reach_home());
        ASSERT_EQ(kestrune_client_message_count(app_.client, kNotes) > 0, true);
    }

    /* Once the server holds `envelopes` of B's group, B adds usera to it,
     * who then holds none of them. */
    void add_usera(kestrune_client *b, size_t envelopes) {
        const ts::Bytes conv(kGroup, kGroup + 16);
        ASSERT_TRUE(srv_.wait_for([&] { return srv_.envelopes(conv).size() >= envelopes; }, 30000));
        ASSERT_EQ(kestrune_client_lookup_user(b, "usera"), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b, &rec) == 1; }, 10000));
        kestrune_member_entry member;
        kestrune_cs_lookup_to_member(&member, &rec);
        ASSERT_EQ(kestrune_client_add_member(b, kGroup, &member), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, kGroup) >= 0; }));
    }

    /* B's group: needles texts with "needle" (and as many without) sent
     * while B was alone, then A added and one newer text, the only one A
     * holds. */
    void older_history(int needles) {
        make_account("userb");
        kestrune_client *b = others_[0];
        uint8_t key[32];
        memset(key, 0x5a, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(b, kGroup, key, nullptr, 0), 0);
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b, kGroup) >= 0; }, 10000));
        for (int i = 0; i < needles; i++) {
            const std::string needle = "old needle " + std::to_string(i), hay = "old hay " + std::to_string(i);
            ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_send_text(b, kGroup, needle.c_str()) == 0; }, 5000));
            ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_send_text(b, kGroup, hay.c_str()) == 0; }, 5000));
        }
        ASSERT_NO_FATAL_FAILURE(add_usera(b, (size_t)(2 * needles)));
        ASSERT_EQ(kestrune_client_send_text(b, kGroup, "welcome, the **needle** finder"), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, kGroup) >= 1; }));
        /* Two of them and no title: the hits name the chat after userb,
         * once its profile arrived. */
        ASSERT_EQ(kestrune_client_save_profile(b, "Bea", ""), 0);
        ASSERT_TRUE(pump_until([&] {
            char name[SEARCH_NAME_SIZE];
            search_chat_name(&app_, kGroup, name);
            return strcmp(name, "Bea") == 0;
        }));
    }

    /* The id of b's newest message in the conversation whose text ends
     * with text (a reply's after its quote head), 0 when none is held; with
     * accepted, only once the server took it. */
    static uint64_t id_of(kestrune_client *b, const uint8_t conv[16], const char *text, bool accepted = false) {
        uint64_t found = 0;
        const uint32_t n = kestrune_client_message_count(b, conv);
        const size_t len = strlen(text);
        ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
        for (uint32_t i = 0; v && i < n; i++)
            if (kestrune_client_message_at(b, conv, i, v) == 0 && v->text_len >= len &&
                memcmp(v->text + v->text_len - len, text, len) == 0 && (!accepted || v->state == MS_STATE_ACCEPTED))
                found = v->msg_id;
        free(v);
        return found;
    }

    /* Types the query; its search of this device runs beside the worker
     * and its hits come to the frames that follow, until its end. */
    void set_query(const std::string &text) {
        q_gui_textarea_set_text(app_.gui, search_of(&app_)->search_query_area, text.c_str());
        app_frame(&app_);
        ASSERT_TRUE(pump_until([&] { return !search_of(&app_)->search_local_running; }));
        app_frame(&app_);
    }

    /* A click on the older-messages section's button as the last frame
     * drew it, then one frame. */
    void click_older_button() {
        ASSERT_GT(search_of(&app_)->search_older_button[3], 0.0f) << "the section's button is not drawn";
        const float x = search_of(&app_)->search_older_button[0] + search_of(&app_)->search_older_button[2] / 2;
        const float y = search_of(&app_)->search_older_button[1] + search_of(&app_)->search_older_button[3] / 2;
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    }

    bool older_running() {
        int running = 0;
        kestrune_client_search_status(app_.client, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
        return running != 0;
    }
};

TEST_F(SearchTest, QueryChangeSearchesOnceOverTenThousandMessagesAndCutsOnACharacter) {
    ASSERT_NO_FATAL_FAILURE(sign_up());
    ASSERT_NO_FATAL_FAILURE(notes_group());
    ASSERT_NO_FATAL_FAILURE(fill_notes(10000));
    search_open(&app_);
    app_frame(&app_);
    ASSERT_GE(app_.screen_window[SCREEN_SEARCH], 0);
    EXPECT_EQ(q_gui_get_focus(app_.gui), search_of(&app_)->search_query_area);

    /* An empty query: the invitation alone, no search, no section. */
    const uint64_t runs0 = search_of(&app_)->search_local_runs;
    app_frame(&app_);
    EXPECT_EQ(search_of(&app_)->search_local_runs, runs0);
    EXPECT_STREQ(search_of(&app_)->search_section_line, "");
    EXPECT_EQ(search_of(&app_)->search_older_button[3], 0.0f);
    EXPECT_EQ(app_.list_scroll_max, 0.0f);

    /* One search per change, whatever the frames and the scrolling do. */
    set_query("needle");
    EXPECT_EQ(search_of(&app_)->search_local_runs, runs0 + 1);
    EXPECT_EQ(search_of(&app_)->search_local_count, (uint64_t)SEARCH_HITS_HELD) << "100 matches, 64 held";
    EXPECT_EQ(search_of(&app_)->search_local_hits[0].kind, (uint32_t)SEARCH_HIT_TEXT);
    EXPECT_STREQ(search_of(&app_)->search_local_hits[0].snippet, "a needle in text 9907") << "newest first";
    EXPECT_STREQ(search_of(&app_)->search_section_line, "Not finding it? Older messages are still on the server.");
    ASSERT_GT(app_.list_scroll_max, 0.0f);
    for (int i = 0; i < 5; i++) {
        app_.list_scroll = (float)i * 40.0f;
        app_frame(&app_);
    }
    EXPECT_EQ(search_of(&app_)->search_local_runs, runs0 + 1);
    set_query("needle in text 42");
    EXPECT_EQ(search_of(&app_)->search_local_runs, runs0 + 2);
    ASSERT_EQ(search_of(&app_)->search_local_count, 1u);
    EXPECT_STREQ(search_of(&app_)->search_local_hits[0].snippet, "a needle in text 4207");

    /* 130 bytes whose bytes 127 and 128 are one character: cut to 126;
     * typing past the 127th byte searches no more. */
    const std::string longq = std::string(126, 'n') + "\xC3\xA9" + "ab";
    ASSERT_EQ(longq.size(), 130u);
    set_query(longq);
    EXPECT_EQ(search_of(&app_)->search_local_runs, runs0 + 3);
    EXPECT_EQ(std::string(search_of(&app_)->search_last_query), std::string(126, 'n'));
    set_query(longq + "cd");
    app_frame(&app_);
    EXPECT_EQ(search_of(&app_)->search_local_runs, runs0 + 3);

    /* Back to empty: only the invitation again. */
    set_query("");
    EXPECT_EQ(search_of(&app_)->search_local_runs, runs0 + 4);
    EXPECT_STREQ(search_of(&app_)->search_section_line, "");
    EXPECT_STREQ(search_of(&app_)->search_footer_line, "");

    /* An "Open" scrolled up under the query area takes no click there; in
     * view it opens the conversation under the name shown. */
    set_query("needle");
    const float sc = app_.ui_scale, lh = (float)al_get_font_line_height(app_.fonts.font);
    const float top = search_of(&app_)->search_list_top;
    const float to_centre = 2 * lh + 16 - 6 - 20 * sc, x = (float)app_.display_w - 16 * sc - 12 - 50 * sc;
    auto click_at = [&](float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
    };
    app_.list_scroll = to_centre + 10;
    app_frame(&app_);
    click_at(top - 10);
    EXPECT_EQ(app_.screen, SCREEN_SEARCH) << "a hidden Open fired";
    app_.list_scroll = 0;
    app_frame(&app_);
    const search_hit first = search_of(&app_)->search_local_hits[0];
    click_at(top + to_centre);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_TRUE(app_.open_conv.is(kNotes));
    EXPECT_STREQ(app_.open_conv_title, "Notes");
    /* The chat shows the found message, 92 texts above the end, marked in
     * the middle of the list; the mark fades. */
    app_frame(&app_);
    EXPECT_GT(chat_of(&app_)->chat_scroll, 0.0f) << "the chat's end";
    EXPECT_EQ(chat_of(&app_)->chat_target_msg_id, first.msg_id);
    ASSERT_GT(chat_of(&app_)->chat_mark_rect[3], 0.0f) << "the found message is not marked";
    const float mark_mid = chat_of(&app_)->chat_mark_rect[1] + chat_of(&app_)->chat_mark_rect[3] / 2;
    EXPECT_GT(mark_mid, chat_of(&app_)->chat_list_top);
    EXPECT_LT(mark_mid, chat_of(&app_)->chat_list_bottom);
    EXPECT_NEAR(mark_mid, (chat_of(&app_)->chat_list_top + chat_of(&app_)->chat_list_bottom) / 2, 2 * lh);
    q_gui_clock_pin(kTestNow + 10);
    app_frame(&app_);
    EXPECT_EQ(chat_of(&app_)->chat_mark_rect[3], 0.0f) << "still marked";
    q_gui_clock_pin(kTestNow);
    search_open(&app_);
    app_frame(&app_);
    EXPECT_EQ(text_of(search_of(&app_)->search_query_area), "") << "opening the screen empties the query";
    /* Enter opens the first hit, as its "Open" would; on an empty query or
     * one without hits it does nothing. */
    key(ALLEGRO_KEY_ENTER);
    EXPECT_EQ(app_.screen, SCREEN_SEARCH);
    set_query("no such thing anywhere");
    key(ALLEGRO_KEY_ENTER);
    EXPECT_EQ(app_.screen, SCREEN_SEARCH);
    set_query("needle in text 42");
    key(ALLEGRO_KEY_ENTER);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_TRUE(app_.open_conv.is(kNotes));
    app_frame(&app_);
    EXPECT_EQ(chat_of(&app_)->chat_target_msg_id, search_of(&app_)->search_local_hits[0].msg_id);
    search_open(&app_);
    app_frame(&app_);

    /* Signed out, the query left in the area shows none of the account's
     * hits. */
    set_query("needle");
    ASSERT_EQ(search_of(&app_)->search_local_count, (uint64_t)SEARCH_HITS_HELD);
    app_sign_out(&app_);
    app_.screen = SCREEN_SEARCH;
    app_frame(&app_);
    EXPECT_EQ(search_of(&app_)->search_local_count, 0u);
    EXPECT_EQ(search_of(&app_)->search_local_runs, runs0 + 9);
    EXPECT_STREQ(search_of(&app_)->search_section_line, "") << "no older-messages section without a client";
}

TEST_F(SearchTest, OlderSearchShowsProgressStopsAndFramesTheEnginesResult) {
    ASSERT_NO_FATAL_FAILURE(sign_up({"--winsize", "640x520"}));
    ASSERT_NO_FATAL_FAILURE(older_history(80));
    search_open(&app_);
    app_frame(&app_);
    set_query("needle");
    EXPECT_EQ(search_of(&app_)->search_local_count, 1u) << "only the welcome is held";
    EXPECT_STREQ(search_of(&app_)->search_section_line, "Not finding it? Older messages are still on the server.");
    EXPECT_STREQ(search_of(&app_)->search_footer_line, "") << "no footer before a search was started";

    /* Started with the end of the page held back (its messages arrive):
     * the progress line and Stop; stopped, the footer frames what was
     * found with the engine's reason. */
    srv_.hold_replies(WIRE_FRAME_REQUEST_HISTORY);
    click_older_button();
    ASSERT_NE(search_of(&app_)->search_older_request, 0u);
    ASSERT_STREQ(search_of(&app_)->search_older_query, "needle");
    const std::string progress = "Searching older messages\xE2\x80\xA6 160 scanned, 80 found (0/1 chats)";
    ASSERT_TRUE(pump_until([&] { return search_of(&app_)->search_section_line == progress; }))
        << search_of(&app_)->search_section_line;
    EXPECT_STREQ(search_of(&app_)->search_footer_line, "") << "no footer while the search runs";
    click_older_button();
    ASSERT_FALSE(older_running());
    app_frame(&app_);
    EXPECT_STREQ(search_of(&app_)->search_section_line, "Older messages");
    EXPECT_STREQ(search_of(&app_)->search_footer_line, "Showing 64 of 80 older matches. Stopped.");
    srv_.release_replies(WIRE_FRAME_REQUEST_HISTORY);
    pump_until([] { return false; }, 300);

    /* Again, to the end: 64 of the 80 older matches held. */
    click_older_button();
    ASSERT_TRUE(pump_until([&] { return !older_running() && search_of(&app_)->search_footer_line[0] != 0; }, 30000));
    app_frame(&app_);
    EXPECT_EQ(search_of(&app_)->search_older_count, 64u);
    char status[SEARCH_STATUS_SIZE];
    kestrune_client_search_status_text(app_.client, status, sizeof status);
    EXPECT_EQ(std::string(search_of(&app_)->search_footer_line),
              std::string("Showing 64 of 80 older matches. ") + status);
    EXPECT_EQ(search_of(&app_)->search_older_hits[0].kind, (uint32_t)SEARCH_HIT_TEXT);
    EXPECT_STREQ(search_of(&app_)->search_older_hits[0].snippet, "old needle 79");

    /* Both kinds of hit: the held welcome (its markup drawn) above the
     * older ones. */
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, 2, 0, app_.display));
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "search");
    al_destroy_bitmap(shot);

    /* "needle" started, "needles" forgets it and offers the search again. */
    set_query("needles");
    EXPECT_STREQ(search_of(&app_)->search_older_query, "");
    EXPECT_EQ(search_of(&app_)->search_older_count, 0u);
    EXPECT_STREQ(search_of(&app_)->search_section_line, "Not finding it? Older messages are still on the server.");
    EXPECT_STREQ(search_of(&app_)->search_footer_line, "");
    set_query("needle");
    EXPECT_STREQ(search_of(&app_)->search_older_query, "") << "going back does not bring the forgotten search back";

    /* A query nothing older matches. */
    set_query("no such word");
    click_older_button();
    ASSERT_TRUE(pump_until([&] { return !older_running() && search_of(&app_)->search_footer_line[0] != 0; }, 30000));
    kestrune_client_search_status_text(app_.client, status, sizeof status);
    EXPECT_EQ(std::string(search_of(&app_)->search_footer_line), std::string("No older matches. ") + status);
}

/* Lets the search thread's wake-ups through one at a time: each waits in
 * the notify callback until the test allows the next, so the frames read
 * the search's events while it has not gone on. */
struct StepGate {
    std::atomic<int> calls{0}, permits{0};
    std::atomic<bool> open{false};
    static void cb(void *user) {
        StepGate *g = (StepGate *)user;
        g->calls++;
        while (!g->open.load()) {
            int p = g->permits.load();
            if (p > 0 && g->permits.compare_exchange_weak(p, p - 1)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

/* The search of this device shows how far it came and the hits it found
 * so far before it ends, then all of them. */
TEST_F(SearchTest, ProgressAndFirstHitsAreDrawnBeforeTheSearchEnds) {
    ASSERT_NO_FATAL_FAILURE(sign_up());
    ASSERT_NO_FATAL_FAILURE(notes_group());
    ASSERT_NO_FATAL_FAILURE(fill_notes(3000));
    search_open(&app_);
    app_frame(&app_);
    StepGate gate;
    kestrune_client_set_notify_callback(app_.client, StepGate::cb, &gate);
    q_gui_textarea_set_text(app_.gui, search_of(&app_)->search_query_area, "needle");
    app_frame(&app_);
    ASSERT_TRUE(search_of(&app_)->search_local_running);
    int seen = 0;
    for (;;) {
        ASSERT_TRUE(pump_until([&] { return gate.calls.load() > seen; })) << "no event of the search";
        seen = gate.calls.load();
        app_frame(&app_);
        ASSERT_TRUE(search_of(&app_)->search_local_running) << "ended before it told a hit";
        if (search_of(&app_)->search_local_count > 0) break;
        gate.permits++;
    }
    const std::string line = search_of(&app_)->search_local_line;
    EXPECT_EQ(line.rfind("Searching this device\xE2\x80\xA6 ", 0), 0u) << line;
    EXPECT_NE(line.find(std::to_string(search_of(&app_)->search_local_count) + " found"), std::string::npos) << line;
    EXPECT_NE(line.find("(0/1 chats)"), std::string::npos) << line;
    EXPECT_LT(search_of(&app_)->search_local_count, 30u) << "the archive is not searched yet";
    gate.open = true;
    ASSERT_TRUE(pump_until([&] { return !search_of(&app_)->search_local_running; }));
    app_frame(&app_);
    EXPECT_EQ(search_of(&app_)->search_local_count, 30u);
    EXPECT_STREQ(search_of(&app_)->search_local_line, "");
    EXPECT_STREQ(search_of(&app_)->search_local_hits[0].snippet, "a needle in text 2907") << "newest first";
}

/* A reply is found by its own words: one this device holds, and an older
 * one only the server keeps, through "Search older…". */
TEST_F(SearchTest, RepliesAreFoundOnThisDeviceAndInOlderMessages) {
    ASSERT_NO_FATAL_FAILURE(sign_up());
    make_account("userb");
    kestrune_client *b = others_[0];
    uint8_t key[32];
    memset(key, 0x5a, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(b, kGroup, key, nullptr, 0), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b, kGroup) >= 0; }, 10000));
    kestrune_client_status sb;
    kestrune_client_get_status(b, &sb);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_send_text(b, kGroup, "who has the thimble?") == 0; }, 5000));
    ASSERT_TRUE(srv_.wait_for([&] { return id_of(b, kGroup, "who has the thimble?") != 0; }, 10000));
    const uint64_t question = id_of(b, kGroup, "who has the thimble?");
    ASSERT_EQ(kestrune_client_send_reply(b, kGroup, sb.user_id.b, question, "grandma kept the old thimble"), 0);
    /* Both on the server before usera joins: only it keeps them for her. */
    ASSERT_TRUE(srv_.wait_for([&] { return id_of(b, kGroup, "grandma kept the old thimble", true) != 0; }, 10000));
    ASSERT_TRUE(srv_.wait_for([&] { return id_of(b, kGroup, "who has the thimble?", true) != 0; }, 10000));
    ASSERT_NO_FATAL_FAILURE(add_usera(b, 2));
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_send_text(b, kGroup, "is the needle yours?") == 0; }, 5000));
    ASSERT_TRUE(srv_.wait_for([&] { return id_of(b, kGroup, "is the needle yours?") != 0; }, 10000));
    ASSERT_EQ(kestrune_client_send_reply(b, kGroup, sb.user_id.b, id_of(b, kGroup, "is the needle yours?"),
                                         "no, the pincushion is"),
              0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, kGroup) >= 2; }));

    search_open(&app_);
    app_frame(&app_);
    set_query("pincushion");
    ASSERT_EQ(search_of(&app_)->search_local_count, 1u);
    EXPECT_EQ(search_of(&app_)->search_local_hits[0].kind, (uint32_t)SEARCH_HIT_TEXT);
    EXPECT_STREQ(search_of(&app_)->search_local_hits[0].snippet, "no, the pincushion is");

    set_query("thimble");
    EXPECT_EQ(search_of(&app_)->search_local_count, 0u);
    click_older_button();
    ASSERT_TRUE(pump_until([&] { return !older_running() && search_of(&app_)->search_footer_line[0] != 0; }, 30000));
    app_frame(&app_);
    ASSERT_EQ(search_of(&app_)->search_older_count, 2u);
    EXPECT_STREQ(search_of(&app_)->search_older_hits[0].snippet, "grandma kept the old thimble");
    EXPECT_STREQ(search_of(&app_)->search_older_hits[1].snippet, "who has the thimble?");
}

}  // namespace
}  // namespace screenstest
