/* The chat list: day labels on a pinned date, and against the protocol test
 * server a conversation of 1,000 messages that B sent to A: the window of
 * the newest 300 growing towards older messages as its top comes into view,
 * older history asked for at most once a second (counted at the server),
 * older messages arriving without moving what is on screen, the way back to
 * the newest 300, and when the height cache is measured again. */
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "chat_frame_internal.h"
#include "chat_view.h"
#include "conv_actions.h"
#include "kestrune_client_jobs.h"
#include "list_view.h"
#include "signin_support.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

class ChatDayTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        saved_ = tz ? tz : "";
        had_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

/* Milliseconds of a UTC date and time. */
uint64_t utc_ms(int year, int month, int day, int hour) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    return (uint64_t)timegm(&t) * 1000u;
}

TEST_F(ChatDayTest, LabelsOnTheFirstOfJanuary) {
    const uint64_t now = utc_ms(2025, 1, 1, 9);
    const struct {
        uint64_t ms;
        const char *want;
    } cases[] = {
        {utc_ms(2025, 1, 1, 0), "Today"},
        {utc_ms(2025, 1, 1, 23), "Today"},
        {utc_ms(2024, 12, 31, 23), "Yesterday"},
        {utc_ms(2024, 12, 31, 0), "Yesterday"},
        {utc_ms(2024, 12, 30, 12), "Mon 30 Dec"},
        {utc_ms(2024, 1, 1, 12), "Mon 01 Jan"}, /* a year ago is no "Today" */
        {0, ""},
    };
    for (const auto &c : cases) {
        char out[24] = "x";
        chat_day_label(c.ms, now, out);
        EXPECT_STREQ(out, c.want) << c.ms;
    }
    /* Yesterday inside a year too, and a leap day. */
    char out[24];
    chat_day_label(utc_ms(2024, 2, 29, 8), utc_ms(2024, 3, 1, 8), out);
    EXPECT_STREQ(out, "Yesterday");
    chat_day_label(utc_ms(2024, 2, 29, 8), 0, nullptr); /* nothing to write */
}

TEST_F(ChatDayTest, KeysByLocalDay) {
    EXPECT_EQ(chat_day_key(0), -1);
    EXPECT_EQ(chat_day_key(utc_ms(2025, 1, 1, 0)), 125 * 400 + 0);
    EXPECT_EQ(chat_day_key(utc_ms(2025, 1, 1, 23)), 125 * 400 + 0);
    EXPECT_EQ(chat_day_key(utc_ms(2024, 12, 31, 12)), 124 * 400 + 365);
    EXPECT_LT(chat_day_key(utc_ms(2024, 12, 31, 12)), chat_day_key(utc_ms(2025, 1, 1, 0)));
}

/* A signed up in the window; B a headless client that opened a direct
 * conversation with A. B's first kOlder messages never reached A live (the
 * server dropped them for A's device), so they are older history A can
 * fetch; the kHeld after them A holds. */
class ChatListTest : public SigninTest {
protected:
    static constexpr int kOlder = 100, kHeld = 1000;

    void SetUp() override {
        SigninTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void open_conversation() {
        start_on_server();
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        make_account("userb");
        kestrune_client *b = others_.back();
        const ts::AccountInfo a = srv_.account("usera");
        ASSERT_FALSE(a.device_keys.empty());
        a_device_ = a.device_keys[0];
        srv_.relay_mode(a_device_, ts::RELAY_DROP);

        ASSERT_NO_FATAL_FAILURE(peer_direct_chat(b, "usera", conv_, 0x3c));

        const ts::Bytes conv_bytes(conv_, conv_ + 16);
        send_texts(b, 0, kOlder);
        ASSERT_TRUE(srv_.wait_for([&] { return srv_.envelopes(conv_bytes).size() >= (size_t)kOlder; }, 30000));
        srv_.relay_mode(a_device_, ts::RELAY_PASS);
        send_texts(b, kOlder, kOlder + kHeld);
        ASSERT_TRUE(
            srv_.wait_for([&] { return kestrune_client_message_count(app_.client, conv_) == (uint32_t)kHeld; }, 60000))
            << kestrune_client_message_count(app_.client, conv_);
        chat_open(&app_, conv_, "userb");
        chat_of(&app_)->chat_window_start = UINT64_MAX;
    }

    void send_texts(kestrune_client *b, int from, int to) {
        for (int i = from; i < to; i++) {
            char text[32];
            snprintf(text, sizeof text, "message %d", i);
            while (kestrune_client_send_text(b, conv_, text) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    chat_geom geom() {
        chat_geom g;
        memset(&g, 0, sizeof g);
        g.s = app_.ui_scale;
        g.lh = (float)al_get_font_line_height(app_.fonts.font);
        g.W = (float)app_.display_w - 32 * g.s;
        g.R = g.W + 16 * g.s;
        g.BW = 0.66f * g.W;
        g.TW = g.BW - 20;
        g.header_bottom = g.list_top = 100;
        g.list_bottom = (float)app_.display_h - 100;
        g.now = app_clock();
        /* As chat_geom_fill reads it for the frame. */
        EXPECT_EQ(kestrune_client_chat_header(app_.client, app_.open_conv, &g.head), 0);
        return g;
    }

    /* One pass of the list, after the answers the shell hands the chat
     * before each frame. */
    void draw() {
        kc_event ev;
        while (kestrune_client_take_event(app_.client, &ev))
            if (!chat_take(&app_, &ev)) kc_event_release(&ev);
        const chat_geom g = geom();
        chat_list_draw(&app_, &g);
    }

    /* The list scrolled to its top, drawn. */
    void draw_at_top() {
        chat_of(&app_)->chat_scroll = 1e9f;
        draw();
    }

    /* One pass of the list as the frame runs it: the frame's one read
     * (chat_geom_fill), the list from it, the read's rows wiped after. */
    void frame_draw() {
        kc_event ev;
        while (kestrune_client_take_event(app_.client, &ev))
            if (!chat_take(&app_, &ev)) kc_event_release(&ev);
        chat_geom g;
        chat_geom_fill(&app_, &g);
        EXPECT_NE(g.frame_read, 0u);
        g.header_bottom = g.list_top = 100;
        g.list_bottom = (float)app_.display_h - 100;
        chat_list_draw(&app_, &g);
        chat_frame_wipe(&app_);
    }

    /* The items the list's last pass drew, from the cache. */
    std::pair<uint64_t, uint64_t> drawn() {
        const chat_layout_cache_rec &c = chat_of(&app_)->chat_cache;
        EXPECT_TRUE(c.valid);
        const uint64_t ws = chat_of(&app_)->chat_window_start;
        vlist_result r;
        vlist_layout(c.item_h + ws, (size_t)(c.count - ws), (float)app_.display_h - 200, chat_of(&app_)->chat_scroll, 0,
                     &r);
        return {ws + r.first, ws + r.first + r.count};
    }

    /* The first message in view and its y, from the cache as the pass lays
     * it out. */
    struct place {
        uint64_t msg_id;
        float y;
    };
    place first_in_view() {
        const chat_geom g = geom();
        const chat_layout_cache_rec &c = chat_of(&app_)->chat_cache;
        EXPECT_TRUE(c.valid);
        const uint64_t ws = chat_of(&app_)->chat_window_start;
        vlist_result r;
        vlist_layout(c.item_h + ws, (size_t)(c.count - ws), g.list_bottom - g.list_top, chat_of(&app_)->chat_scroll, 0,
                     &r);
        ms_msg_view *m = new ms_msg_view;
        EXPECT_EQ(kestrune_client_message_at(app_.client, conv_, (uint32_t)(ws + r.first), m), 0);
        const place p{m->msg_id, g.list_top + r.first_y};
        delete m;
        return p;
    }

    size_t history_requests() { return srv_.received_count(WIRE_FRAME_REQUEST_HISTORY); }

    /* Round trips of B and then A until two in a row leave the
     * conversation's revision as it was: receipts, profiles and read marks
     * still travelling between them change it. B's round trip has what B
     * sent so far handled at the server (relayed to A), A's has A read it. */
    void settle() {
        kestrune_client *b = others_.back();
        uint32_t rev = kestrune_client_conv_revision(app_.client, conv_);
        for (int still = 0, rounds = 0; still < 2; rounds++) {
            ASSERT_LT(rounds, 1000) << "the conversation kept changing";
            ASSERT_TRUE(round_trip(b));
            ASSERT_TRUE(round_trip());
            const uint32_t now = kestrune_client_conv_revision(app_.client, conv_);
            still = now == rev ? still + 1 : 0;
            rev = now;
        }
    }

    uint32_t fetches() {
        uint32_t n = 0;
        EXPECT_EQ(kestrune_client_history_status(app_.client, conv_, nullptr, nullptr, &n), 0);
        return n;
    }

    uint8_t conv_[16];
    ts::Bytes a_device_;
};

TEST_F(ChatListTest, WindowGrowsPagesOlderHistoryAndKeepsItsPlace) {
    ASSERT_NO_FATAL_FAILURE(open_conversation());
    draw();
    EXPECT_EQ(chat_of(&app_)->chat_window_start, 700u);
    EXPECT_TRUE(chat_of(&app_)->chat_cache.valid);
    EXPECT_EQ(chat_of(&app_)->chat_cache.start, 700u);
    EXPECT_GT(chat_of(&app_)->chat_scroll_max, 0.0f);

    /* Each time the window's first message comes into view it grows by 300
     * older ones; the frame after keeps the same messages in view. */
    for (uint64_t want : {400u, 100u, 0u}) {
        draw_at_top();
        EXPECT_EQ(chat_of(&app_)->chat_window_start, want);
        const float scroll = chat_of(&app_)->chat_scroll;
        draw();
        EXPECT_EQ(chat_of(&app_)->chat_window_start, want);
        EXPECT_EQ(chat_of(&app_)->chat_cache.start, want);
        EXPECT_EQ(chat_of(&app_)->chat_scroll, scroll);
    }
    EXPECT_EQ(history_requests(), 0u);

    /* Back to the newest end (under one pixel): the newest 300 again. */
    chat_of(&app_)->chat_scroll = 0.5f;
    draw();
    EXPECT_EQ(chat_of(&app_)->chat_window_start, 700u);

    /* The whole conversation laid out and its top in view: older history is
     * asked for once, and not again within the second. */
    chat_of(&app_)->chat_window_start = 0;
    chat_of(&app_)->chat_scroll = 10;
    draw();
    ASSERT_EQ(chat_of(&app_)->chat_window_start, 0u);
    const uint32_t fetches_before = fetches();
    draw_at_top();
    ASSERT_TRUE(srv_.wait_for([&] { return history_requests() == 1; }, 5000));
    EXPECT_EQ(chat_of(&app_)->history_request_count, (uint64_t)kHeld);
    ASSERT_TRUE(srv_.wait_for([&] { return fetches() != fetches_before; }, 10000));
    ASSERT_EQ(kestrune_client_message_count(app_.client, conv_), (uint32_t)(kHeld + 50));
    /* The 50 older messages came in front: the window moved by 50 and the
     * pass that saw them grew it again (its top was in view). */
    draw();
    EXPECT_EQ(chat_of(&app_)->history_request_count, 0u);
    q_gui_clock_pin(kTestNow + 0.5);
    draw_at_top();
    draw_at_top();
    ASSERT_TRUE(round_trip()); /* a request those passes made has reached the server */
    EXPECT_EQ(history_requests(), 1u);

    /* A second later the next page is asked for. Its envelopes and its end
     * are held at the server, so that the place in view can be taken before
     * they arrive: window start 120, scrolled somewhere in the middle. */
    srv_.relay_mode(a_device_, ts::RELAY_HOLD);
    srv_.hold_replies(WIRE_FRAME_REQUEST_HISTORY);
    q_gui_clock_pin(kTestNow + 1.0);
    const uint32_t second_before = fetches();
    draw_at_top();
    ASSERT_TRUE(srv_.wait_for([&] { return history_requests() == 2; }, 5000));
    EXPECT_EQ(chat_of(&app_)->history_request_count, (uint64_t)(kHeld + 50));
    chat_of(&app_)->chat_window_start = 120;
    chat_of(&app_)->chat_scroll = 2000;
    draw();
    ASSERT_EQ(chat_of(&app_)->chat_window_start, 120u);
    const place before = first_in_view();
    srv_.relay_release(a_device_);
    srv_.relay_mode(a_device_, ts::RELAY_PASS);
    srv_.release_replies(WIRE_FRAME_REQUEST_HISTORY);
    ASSERT_TRUE(srv_.wait_for([&] { return fetches() != second_before; }, 10000));
    ASSERT_EQ(kestrune_client_message_count(app_.client, conv_), (uint32_t)(kHeld + 100));
    draw();
    EXPECT_EQ(chat_of(&app_)->chat_window_start, 170u);
    const place after = first_in_view();
    EXPECT_EQ(after.msg_id, before.msg_id);
    EXPECT_FLOAT_EQ(after.y, before.y);

    /* Older than the texts is only the vouch for the conversation's first
     * key: a page brings it (no message), and then nothing older is left:
     * no request even seconds later. */
    chat_of(&app_)->chat_window_start = 0;
    q_gui_clock_pin(kTestNow + 3.0);
    draw_at_top();
    draw_at_top();
    ASSERT_TRUE(round_trip());
    const size_t asked = history_requests();
    EXPECT_LE(asked, 3u);
    q_gui_clock_pin(kTestNow + 5.0);
    draw_at_top();
    draw_at_top();
    ASSERT_TRUE(round_trip());
    EXPECT_EQ(history_requests(), asked);
    EXPECT_EQ(kestrune_client_message_count(app_.client, conv_), (uint32_t)(kHeld + 100));
}

/* Ctrl+Home held through whole frames, as a person scrolls to the start:
 * the window grows back, the server's older pages come in front, and the
 * view comes to rest on the conversation's first message, drawn, with the
 * paging ended: no request once nothing older is left. */
TEST_F(ChatListTest, CtrlHomeEachFrameRestsOnTheFirstMessageAndPagingEnds) {
    ASSERT_NO_FATAL_FAILURE(open_conversation());
    double now = kTestNow;
    const chat_state *c = chat_of(&app_);
    ASSERT_TRUE(pump_until([&] {
        /* A tenth of a second a frame: the next page may be asked for
         * each CHAT_HISTORY_INTERVAL. */
        now += 0.1;
        q_gui_clock_pin(now);
        key(ALLEGRO_KEY_HOME, 0, ALLEGRO_KEYMOD_CTRL);
        return c->history_exhausted && c->history_request == 0 && c->chat_window_start == 0 && c->chat_cache.valid &&
               c->chat_cache.start == 0 && c->chat_scroll >= c->chat_scroll_max - 1;
    }));
    ASSERT_EQ(kestrune_client_message_count(app_.client, conv_), (uint32_t)(kOlder + kHeld));
    ms_msg_view *m = new ms_msg_view;
    ASSERT_EQ(kestrune_client_message_at(app_.client, conv_, 0, m), 0);
    EXPECT_STREQ(m->text, "message 0");
    delete m;
    const size_t asked = history_requests();
    for (int i = 0; i < 5; i++) {
        now += CHAT_HISTORY_INTERVAL + 0.1;
        q_gui_clock_pin(now);
        key(ALLEGRO_KEY_HOME, 0, ALLEGRO_KEYMOD_CTRL);
        app_frame(&app_);
    }
    /* A look-up's answer: any page asked for before it reached the server
     * first. */
    ASSERT_EQ(kestrune_client_lookup_user(app_.client, "userb"), 0);
    kestrune_user_record rec;
    ASSERT_TRUE(pump_until([&] { return kestrune_client_take_lookup_result(app_.client, &rec) == 1; }, 10000));
    EXPECT_EQ(history_requests(), asked);
    /* The list laid out at its top draws the first message first. */
    draw_at_top();
    EXPECT_EQ(chat_of(&app_)->chat_window_start, 0u);
    EXPECT_EQ(drawn().first, 0u);
}

/* The frame's one read copies every message the list went on to draw, at
 * the newest end and scrolled up into the window, so that the list does
 * not take the lock a second time. */
TEST_F(ChatListTest, TheFrameReadCopiesWhatTheListDraws) {
    ASSERT_NO_FATAL_FAILURE(open_conversation());
    struct Place {
        const char *name;
        float scroll;
    } places[] = {{"newest end", 0.0f}, {"scrolled up", 900.0f}, {"scrolled further", 4000.0f}};
    for (const Place &p : places) {
        SCOPED_TRACE(p.name);
        chat_of(&app_)->chat_scroll = p.scroll;
        frame_draw();
        const auto [first, last] = drawn();
        ASSERT_LT(first, last);
        /* The next frame's read, before its list pass. */
        chat_geom g;
        chat_geom_fill(&app_, &g);
        for (uint64_t i = first; i < last; i++) {
            const ms_msg_view *copied = chat_frame_message(&app_, &g, i);
            ASSERT_NE(copied, nullptr) << "item " << i << " of " << first << ".." << last;
            ms_msg_view *m = new ms_msg_view;
            EXPECT_EQ(kestrune_client_message_at(app_.client, conv_, (uint32_t)i, m), 0);
            EXPECT_EQ(copied->msg_id, m->msg_id);
            EXPECT_EQ(std::string(copied->text, copied->text_len), std::string(m->text, m->text_len));
            delete m;
        }
        chat_frame_wipe(&app_);
        EXPECT_EQ(chat_frame_message(&app_, &g, first), nullptr) << "wiped after the frame";
    }
}

TEST_F(ChatListTest, CacheMeasuredAgainOnlyWhenWhatItHoldsChanges) {
    ASSERT_NO_FATAL_FAILURE(open_conversation());
    settle();
    draw();
    const chat_geom g = geom();
    chat_layout_cache_rec &c = chat_of(&app_)->chat_cache;
    ASSERT_TRUE(c.valid);
    ASSERT_EQ(c.start, 700u);
    const float measured = c.item_h[700];
    ASSERT_GT(measured, 0.0f);
    constexpr float kMark = -1234.0f;
    auto remeasured = [&](uint64_t count, float width, uint64_t ws) {
        c.item_h[700] = kMark;
        chat_layout_cache(&app_, count, width, g.lh, ws);
        const bool again = c.item_h[700] != kMark;
        c.item_h[700] = measured;
        return again;
    };
    EXPECT_FALSE(remeasured(kHeld, g.TW, 700));
    EXPECT_FALSE(remeasured(kHeld, g.TW, 700)); /* the line height is not part of the key */
    EXPECT_TRUE(remeasured(kHeld, g.TW + 1, 700));
    EXPECT_FALSE(remeasured(kHeld, g.TW + 1, 700));
    EXPECT_TRUE(remeasured(kHeld, g.TW, 650));
    /* The count alone (as the pass would give it with one message fewer). */
    EXPECT_TRUE(remeasured(kHeld - 1, g.TW, 700));
    EXPECT_FALSE(remeasured(kHeld - 1, g.TW, 700));
    EXPECT_TRUE(remeasured(kHeld, g.TW, 700));
    /* The revision: a reaction on a message, the count unchanged. */
    ms_msg_view *m = new ms_msg_view;
    ASSERT_EQ(kestrune_client_message_at(app_.client, conv_, 999, m), 0);
    const uint32_t rev = kestrune_client_conv_revision(app_.client, conv_);
    ASSERT_EQ(
        kestrune_client_send_reaction(app_.client, conv_, m->sender.b, m->sender_device, m->msg_id, "thumbsup", 1), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_revision(app_.client, conv_) != rev; }, 10000));
    settle();
    EXPECT_TRUE(remeasured(kHeld, g.TW, 700));
    EXPECT_GT(c.reaction_h[999], 0.0f);
    EXPECT_FALSE(remeasured(kHeld, g.TW, 700));
    /* Another conversation with the same count. */
    uint8_t other[16];
    memset(other, 0x77, sizeof other);
    app_.open_conv = conv_id::from(other);
    EXPECT_TRUE(remeasured(kHeld, g.TW, 700));
    delete m;
}

/* The heights kept per message (each measured once, a new or changed one
 * alone) are those a whole measure of the window gives, after each change:
 * a reaction on one message, a new text that takes several lines, the
 * width changed and back. */
TEST_F(ChatListTest, HeightsKeptPerMessageAreThoseOfAWholeMeasure) {
    ASSERT_NO_FATAL_FAILURE(open_conversation());
    settle();
    draw();
    const chat_geom g = geom();
    chat_layout_cache_rec &c = chat_of(&app_)->chat_cache;
    auto same_as_whole = [&](const char *step, float width) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(c.valid);
        const uint64_t count = c.count, start = c.start;
        ASSERT_LT(start, count);
        const std::vector<float> body(c.body_h + start, c.body_h + count),
            reactions(c.reaction_h + start, c.reaction_h + count), items(c.item_h + start, c.item_h + count);
        const float total = c.total;
        c.valid = 0; /* as a picture's arrival marks it: every message measured again */
        chat_layout_cache(&app_, count, width, g.lh, start);
        ASSERT_TRUE(c.valid);
        for (uint64_t i = start; i < count; i++) {
            EXPECT_FLOAT_EQ(c.body_h[i], body[i - start]) << i;
            EXPECT_FLOAT_EQ(c.reaction_h[i], reactions[i - start]) << i;
            EXPECT_FLOAT_EQ(c.item_h[i], items[i - start]) << i;
        }
        EXPECT_FLOAT_EQ(c.total, total);
    };
    same_as_whole("opened", g.TW);

    ms_msg_view *m = new ms_msg_view;
    ASSERT_EQ(kestrune_client_message_at(app_.client, conv_, 990, m), 0);
    const uint32_t rev = kestrune_client_conv_revision(app_.client, conv_);
    ASSERT_EQ(
        kestrune_client_send_reaction(app_.client, conv_, m->sender.b, m->sender_device, m->msg_id, "thumbsup", 1), 0);
    delete m;
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_revision(app_.client, conv_) != rev; }, 10000));
    settle();
    draw();
    EXPECT_GT(c.reaction_h[990], 0.0f);
    same_as_whole("a reaction", g.TW);

    kestrune_client *b = others_.back();
    std::string longer = "**several** lines:";
    for (int i = 0; i < 40; i++)
        longer += " word";
    ASSERT_EQ(kestrune_client_send_text(b, conv_, longer.c_str()), 0);
    ASSERT_TRUE(
        srv_.wait_for([&] { return kestrune_client_message_count(app_.client, conv_) == (uint32_t)kHeld + 1; }, 10000));
    settle();
    draw();
    ASSERT_EQ(c.count, (uint64_t)kHeld + 1);
    EXPECT_GT(c.body_h[kHeld], c.body_h[kHeld - 1]) << "the new text takes more lines";
    same_as_whole("a new text", g.TW);

    chat_layout_cache(&app_, c.count, g.TW - 120, g.lh, c.start);
    same_as_whole("narrower", g.TW - 120);
    chat_layout_cache(&app_, c.count, g.TW, g.lh, c.start);
    same_as_whole("and back", g.TW);
}

}  // namespace
}  // namespace screenstest
