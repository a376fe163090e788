/* The items of the chat list: the receipt and size texts, the one-line
 * previews, and items drawn from a real conversation (the window signed up
 * as usera, userb an engine client on the protocol test server): bubble
 * widths, reaction chips that reach the peer, links that ask before they
 * open, and a golden of every kind of item in two themes. */
#include <allegro5/allegro_primitives.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "chat_view.h"
#include "composer.h"
#include "content_codec.h"
#include "conv_actions.h"
#include "crypto_core.h"
#include "engine_clock.h"
#include "home_screen.h"
#include "kestrune_client_jobs.h"
#include "msg_ops.h"
#include "pack_store.h"
#include "profile.h"
#include "q_gui_text.h"
#include "signin_support.h"
#include "theme.h"
#include "tiny_pack.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";
constexpr uint64_t kGiB = 1ull << 30;

ms_msg_view message(uint8_t type, const std::string &text) {
    ms_msg_view m;
    memset(&m, 0, sizeof m);
    m.type = type;
    const size_t n = std::min(text.size(), sizeof m.text - 1);
    memcpy(m.text, text.data(), n);
    m.text_len = n;
    return m;
}

std::string file_content(const char *mime, const char *name) {
    media_desc d;
    memset(&d, 0, sizeof d);
    snprintf(d.mime_type, sizeof d.mime_type, "%s", mime);
    snprintf(d.file_name, sizeof d.file_name, "%s", name);
    uint8_t out[1024];
    return std::string((const char *)out, content_encode_file(&d, out, sizeof out));
}

TEST(ChatBubblePure, ReceiptTable) {
    const uint64_t seq = 1700000000040ull; /* the message's place in the server's order */
    const char *sending = "Sending\xE2\x80\xA6";
    /* Per delivery state, the word for receipt accepted, refused and none
     * while the peer has not read up to the message. */
    const struct {
        int state;
        const char *accepted, *refused, *none;
    } rows[] = {
        {MS_STATE_SENT, "Sent", "Not sent", sending},
        {MS_STATE_ACCEPTED, "Sent", "Not sent", "Sent"},
        {MS_STATE_REFUSED, "Not sent", "Not sent", "Not sent"},
        {MS_STATE_UNCONFIRMED, "Sent", "Not sent", "Not confirmed"},
    };
    for (const auto &r : rows) {
        const struct {
            int receipt;
            const char *want;
        } cols[] = {{1, r.accepted}, {0, r.refused}, {-1, r.none}};
        for (const auto &c : cols) {
            EXPECT_STREQ(chat_receipt_text(r.state, c.receipt, seq - 1, seq), c.want) << r.state << " " << c.receipt;
            EXPECT_STREQ(chat_receipt_text(r.state, c.receipt, 0, seq), c.want) << r.state << " " << c.receipt;
            /* Read by the peer: whatever the receipt said, unless the
             * server refused the text (a later text's mark passes it). */
            const bool refused = r.state == MS_STATE_REFUSED || c.receipt == 0;
            const char *read = refused ? "Not sent" : "Read";
            EXPECT_STREQ(chat_receipt_text(r.state, c.receipt, seq, seq), read) << r.state << " " << c.receipt;
            EXPECT_STREQ(chat_receipt_text(r.state, c.receipt, seq + 5, seq), read) << r.state << " " << c.receipt;
        }
    }
    /* No seen mark yet (0) reads nothing, not even a message not placed yet. */
    EXPECT_STREQ(chat_receipt_text(MS_STATE_SENT, -1, 0, 0), sending);
    /* A text still waiting to go out, or not placed yet (0), is read by nobody. */
    EXPECT_STREQ(chat_receipt_text(MS_STATE_SENT, -1, seq, 0), sending);
}

TEST(ChatBubblePure, SizeLines) {
    const struct {
        uint64_t size;
        int video;
        const char *want;
    } cases[] = {
        {0, 0, "0 B"},
        {1023, 0, "1023 B"},
        {1024, 0, "1.0 KiB"},
        {1024 * 1024 - 1, 0, "1024.0 KiB"},
        {1024 * 1024, 0, "1.0 MiB"},
        {kGiB - 1, 0, "1024.0 MiB"},
        {kGiB, 0, "1.0 GiB"},
        {5 * kGiB / 2, 1, "Video \xC2\xB7 2.5 GiB"},
        {1023, 1, "Video \xC2\xB7 1023 B"},
    };
    for (const auto &c : cases) {
        char out[64];
        chat_size_text(c.size, c.video, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.size;
    }
    char small[5] = "xxxx";
    chat_size_text(1023, 0, small, sizeof small);
    EXPECT_STREQ(small, "1023");
    chat_size_text(1023, 0, small, 0);
    EXPECT_STREQ(small, "1023");
    chat_size_text(1023, 0, nullptr, 8);
}

TEST(ChatBubblePure, PreviewsByContentType) {
    const std::string head(CHAT_REPLY_HEAD, 'h');
    const struct {
        uint8_t type;
        std::string text;
        const char *want;
        int markup;
    } cases[] = {
        {CONTENT_TEXT, "hi **there**", "hi **there**", 1},
        {CONTENT_TEXT, "plain", "plain", 0},
        {CONTENT_REPLY, head, "", 0},
        {CONTENT_REPLY, head + "ok *a*", "ok *a*", 1},
        {CONTENT_FILE, file_content("image/png", "cat.png"), "cat.png", 0},
        {CONTENT_FILE, file_content("text/plain", ""), "attachment", 0},
        {CONTENT_FILE, "\x04garbage", "attachment", 0},
        {CONTENT_DELETE, "x", "message deleted", 0},
        {CONTENT_VOICE, "x", "voice message", 0},
        {CONTENT_LINK, "x", "link", 0},
        {CONTENT_STICKER, "grin", "sticker", 0},
        {CONTENT_NOTICE, "A member joined.", "A member joined.", 0},
        {99, "**other**", "**other**", 0},
    };
    for (const auto &c : cases) {
        const ms_msg_view m = message(c.type, c.text);
        char out[CHAT_PREVIEW_SIZE];
        int markup = -1;
        EXPECT_EQ(message_preview_text(&m, out, &markup), out);
        EXPECT_STREQ(out, c.want) << (int)c.type << " " << c.text;
        EXPECT_EQ(markup, c.markup) << (int)c.type << " " << c.text;
    }
    /* Cut to 255 bytes, never inside a character. */
    std::string euros;
    while (euros.size() < 300)
        euros += "\xE2\x82\xAC";
    const ms_msg_view long_one = message(CONTENT_TEXT, euros);
    char out[CHAT_PREVIEW_SIZE];
    message_preview_text(&long_one, out, nullptr);
    EXPECT_EQ(strlen(out), 255u);
    message_preview_text(nullptr, out, nullptr);
    EXPECT_STREQ(out, "");
}

/* The engine's wall clock, pinned so that time lines do not move. */
uint64_t pinned_wall(void *) { return (uint64_t)kTestNow * 1000u; }

class ChatBubbleTest : public SigninTest {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        engine_clock_override(nullptr, pinned_wall, nullptr);
        SigninTest::SetUp();
    }
    void TearDown() override {
        if (bitmap_) al_destroy_bitmap(bitmap_);
        bitmap_ = nullptr;
        SigninTest::TearDown();
        engine_clock_override(nullptr, nullptr, nullptr);
        if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    }

    /* usera in the window (with the tiny emoji pack), userb an engine
     * client, and a direct chat that userb started. */
    void start_chat(std::vector<std::string> args = {}) {
        ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-pack")));
        start_on_server(args);
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        ASSERT_NO_FATAL_FAILURE(userb_starts_chat(0x70));
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, conv_) >= 0; }));
        app_.open_conv = conv_id::from(conv_);
        snprintf(app_.open_conv_title, sizeof app_.open_conv_title, "userb");
    }

    /* userb, a new account, looks usera up and starts a direct chat with
     * her: conv_ of the bytes id_base, id_base + 1, ... */
    void userb_starts_chat(uint8_t id_base) {
        make_account("userb");
        b_ = others_.back();
        ASSERT_EQ(kestrune_client_lookup_user(b_, "usera"), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b_, &rec) == 1; }, 10000));
        kestrune_member_entry member;
        kestrune_cs_lookup_to_member(&member, &rec);
        for (int i = 0; i < 16; i++)
            conv_[i] = (uint8_t)(id_base + i);
        uint8_t key[32];
        memset(key, 0x3c, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(b_, conv_, key, &member, 1), 0);
        ASSERT_EQ(kestrune_client_set_dm_peer(b_, conv_, rec.user_id.b, rec.identity_key), 0);
    }

    uint32_t count() { return kestrune_client_message_count(app_.client, conv_); }

    /* Waits until usera holds n messages. */
    void wait_count(uint32_t n) {
        ASSERT_TRUE(pump_until([&] { return count() >= n; })) << count() << " of " << n;
    }

    ms_msg_view at(uint32_t index) {
        ms_msg_view m;
        memset(&m, 0, sizeof m);
        EXPECT_EQ(kestrune_client_message_at(app_.client, conv_, index, &m), 0) << index;
        return m;
    }

    /* userb sends text; usera's copy. */
    ms_msg_view from_b(const std::string &text) {
        const uint32_t n = count();
        EXPECT_EQ(kestrune_client_send_text(b_, conv_, text.c_str()), 0);
        wait_count(n + 1);
        return at(n);
    }

    /* usera sends text; its copy once the server accepted it. */
    ms_msg_view from_a(const std::string &text) {
        const uint32_t n = count();
        EXPECT_EQ(kestrune_client_send_text(app_.client, conv_, text.c_str()), 0);
        wait_count(n + 1);
        EXPECT_TRUE(pump_until([&] { return at(n).state == MS_STATE_ACCEPTED; }));
        return at(n);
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
        g.list_top = 0;
        g.list_bottom = (float)app_.display_h;
        snprintf(g.own_name, sizeof g.own_name, "usera");
        g.now = kTestNow;
        return g;
    }

    /* Draws msg at y on a cleared bitmap of the display's size (kept for
     * probing); returns the y below the item. */
    float draw(const chat_geom &g, const ms_msg_view &m, float y) {
        if (!bitmap_) bitmap_ = al_create_bitmap(app_.display_w, app_.display_h);
        ALLEGRO_STATE state;
        al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
        al_set_target_bitmap(bitmap_);
        al_clear_to_color(theme_al_color(theme_slot::window));
        const float below = chat_draw_item(&app_, &g, &m, y);
        al_restore_state(&state);
        return below;
    }

    /* One frame's click (secondary: the context click) at (x, y). */
    void point(int x, int y, int clicked, int secondary = 0) {
        app_.ui_mouse.x = x;
        app_.ui_mouse.y = y;
        app_.ui_mouse.clicked = clicked;
        app_.ui_mouse.context_click = secondary;
        app_.ui_mouse.cursor = CURSOR_DEFAULT;
    }

    unsigned probe(float x, float y) { return rgb_at(bitmap_, (int)x, (int)y); }
    static unsigned slot(unsigned s) {
        const theme_rgb c = theme_color(s);
        return ((unsigned)c.r << 16) | ((unsigned)c.g << 8) | c.b;
    }

    float width_of(const char *text) { return (float)q_gui_text_width(app_.fonts.font, text); }

    void install_opener() {
        log_ = bin_.file("calls");
        old_path_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        ASSERT_TRUE(install_recording_opener(bin_.path(), log_));
    }
    std::string calls() {
        reap_openers(&app_);
        return testsupport::file_exists(log_) ? testsupport::read_file(log_) : "";
    }

    kestrune_client *b_ = nullptr;
    uint8_t conv_[16];
    ALLEGRO_BITMAP *bitmap_ = nullptr;
    testsupport::TempDir bin_;
    std::string log_, old_path_;
};

TEST_F(ChatBubbleTest, OwnOneLineBubbleFitsItsTextAndTimeLine) {
    start_chat();
    const chat_geom g = geom();
    const float y0 = 100, lh = g.lh;
    const unsigned accent = slot(theme_slot::accent), window = slot(theme_slot::window);

    const ms_msg_view ok = from_a("ok");
    char line[64];
    snprintf(line, sizeof line, "%s \xC2\xB7 %s", "22:13",
             chat_receipt_text(ok.state, kestrune_client_message_receipt(app_.client, conv_, ok.msg_id),
                               kestrune_client_conv_seen_upto(app_.client, conv_), ok.order_time));
    EXPECT_STREQ(strstr(line, "Sent") ? "Sent" : line, "Sent");
    const float w = std::max(width_of("ok"), width_of(line)) + 20;
    ASSERT_LT(w, g.BW);
    /* Own: no name row; the block is one line, 20 of padding and the time line. */
    EXPECT_FLOAT_EQ(draw(g, ok, y0), y0 + lh + 20 + lh + 8);
    const float mid = y0 + (2 * lh + 20) / 2;
    EXPECT_EQ(probe(g.R - w + 3, mid), accent);
    EXPECT_EQ(probe(g.R - 3, mid), accent);
    EXPECT_EQ(probe(g.R - w - 3, mid), window);
    EXPECT_EQ(probe(g.R + 3, mid), window);

    std::string words;
    while (width_of(words.c_str()) < 1.5f * g.TW)
        words += "wrapping words ";
    const ms_msg_view wide = from_a(words);
    const float below = draw(g, wide, y0);
    EXPECT_GT(below - y0, 3 * lh + 20 + 8 - 1); /* two lines or more */
    EXPECT_EQ(probe(g.R - g.BW + 3, y0 + 20), accent);
    EXPECT_EQ(probe(g.R - g.BW - 3, y0 + 20), window);
}

/* An own text is readable on its bubble in every theme of the table: the
 * strongest ink drawn on the bubble's text line stands 4.5:1 or more
 * against the accent it is drawn on (white ink on a light accent does not). */
TEST_F(ChatBubbleTest, OwnTextIsReadableOnItsBubbleInEveryTheme) {
    start_chat();
    const chat_geom g = geom();
    const std::string text(16, 'M');
    const ms_msg_view own = from_a(text);
    const float y0 = 100, w = width_of(text.c_str()) + 20;
    const unsigned before = theme_get();
    for (unsigned t = 0; t < THEME_COUNT; t++) {
        theme_set(t);
        (void)draw(g, own, y0);
        const theme_rgb accent = theme_color(theme_slot::accent);
        ASSERT_EQ(probe(g.R - 3, y0 + 3 + g.lh / 2), slot(theme_slot::accent)) << theme_name(t);
        double best = 1.0;
        for (int y = (int)(y0 + 10); y < (int)(y0 + 10 + g.lh); y++)
            for (int x = (int)(g.R - w + 10); x < (int)(g.R - 10); x++) {
                const unsigned c = probe((float)x, (float)y);
                const theme_rgb ink{(uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c};
                best = std::max(best, color_contrast_ratio(ink, accent));
            }
        EXPECT_GE(best, 4.5) << theme_name(t);
    }
    theme_set(before);
}

/* A one-line reply is as wide as the wider of its text and its quote, up
 * to the widest bubble; its quote shows whole unless it is wider than
 * that. Drawn by the window from the list's rows, as the user sees it. */
TEST_F(ChatBubbleTest, OneLineRepliesFitTheWiderOfTheirTextAndQuote) {
    start_chat({"--winsize", "720x720"});
    const chat_geom g = geom();
    std::string wide;
    while (width_of(wide.c_str()) < 1.5f * g.BW)
        wide += "a quoted line ";
    const ms_msg_view hi = from_b("Hi");
    const ms_msg_view middle = from_a("Shall we meet at the station at nine?");
    const ms_msg_view longer = from_a(wide);
    std::string words;
    while (width_of(words.c_str()) < 1.5f * g.TW)
        words += "wrapping words ";
    const struct {
        const ms_msg_view *quoted;
        std::string text;
        bool narrow, whole;
    } cases[] = {
        {&hi, "ok", true, true},
        {&middle, "ok", true, true},
        {&longer, "ok", false, false},
        {&hi, words, false, true},
    };
    uint32_t n = count();
    for (const auto &c : cases) {
        ASSERT_EQ(kestrune_client_send_reply(b_, conv_, c.quoted->sender.b, c.quoted->msg_id, c.text.c_str()), 0);
        wait_count(++n);
    }
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    point(0, 0, 0);
    for (int i = 0; i < 3; i++)
        app_frame(&app_);
    ASSERT_TRUE(chat_of(&app_)->chat_cache.valid);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    const unsigned panel = slot(theme_slot::panel), window = slot(theme_slot::window);
    const float s = g.s, lh = g.lh, left = 16 * s;
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const auto &c = cases[k];
        const uint32_t index = n - (uint32_t)(sizeof cases / sizeof cases[0]) + (uint32_t)k;
        /* The block's top: the items stand on the list's bottom, the newest
         * last; the name row above it. */
        const chat_layout_cache_rec &cache = chat_of(&app_)->chat_cache;
        float below = -chat_of(&app_)->chat_scroll;
        for (uint64_t j = index; j < cache.count; j++)
            below += cache.item_h[j];
        const ms_msg_view m = at(index);
        const bool separator = m.sender_time != 0 && chat_day_key(m.sender_time) != cache.day_key[index];
        const float top = chat_of(&app_)->chat_list_bottom - below + (separator ? 12 + lh : 0) + lh;
        ASSERT_GT(top, chat_of(&app_)->chat_list_top) << k;
        const float qy = top + 10;
        int right = (int)left + 1;
        while (right < app_.display_w && rgb_at(shot, right, (int)(qy + lh / 2)) != window)
            right++;
        const float width = (float)right - left;
        if (c.narrow) {
            EXPECT_LT(width, g.BW - 20) << k << ": a short reply in a bubble of the full width";
        } else {
            EXPECT_NEAR(width, g.BW, 1.0f) << k;
        }
        /* The quote's line beside the same quote drawn alone with room for
         * all of it. */
        al_set_target_backbuffer(app_.display);
        al_clear_to_color(theme_al_color(theme_slot::window));
        al_draw_filled_rectangle(left, qy, (float)app_.display_w, qy + lh, theme_al_color(theme_slot::panel));
        chat_draw_quote(&app_, &g, &m, left + 10, qy, 1e6f, 0);
        const std::string path = data_.file("quote.png");
        ASSERT_TRUE(al_save_bitmap(path.c_str(), al_get_backbuffer(app_.display)));
        ALLEGRO_BITMAP *alone = load_png(path);
        ASSERT_NE(alone, nullptr);
        int differ = 0, ink_right = 0;
        for (int py = (int)qy; py < (int)(qy + lh); py++)
            for (int px = (int)left + 10; px < right - 10; px++) {
                const unsigned p = rgb_at(shot, px, py);
                differ += p != rgb_at(alone, px, py);
                if (p != panel) ink_right = std::max(ink_right, px);
            }
        al_destroy_bitmap(alone);
        if (c.whole) {
            EXPECT_EQ(differ, 0) << k << ": the quote is not shown whole";
        } else {
            EXPECT_GT(differ, 0) << k << ": a quote wider than the widest bubble is cut";
        }
        /* A narrow bubble is no wider than its quote needs: the quote's ink
         * reaches the text's right edge. */
        if (c.narrow) {
            EXPECT_GE(ink_right, right - 10 - 4 * s) << k;
        }
        /* The reply's own text under its quote. */
        EXPECT_NE(rgb_at(shot, (int)left + 12, (int)(qy + lh + 4 + lh / 2)), window) << k;
    }
    al_destroy_bitmap(shot);
}

/* A text the server refused stays "Not sent" once userb has read a later
 * text, whose seen mark passes the refused one's place. */
TEST_F(ChatBubbleTest, RefusedTextIsNotSentEvenPastTheSeenMark) {
    start_chat();
    (void)from_b("hello");
    auto receipt = [&](const ms_msg_view &m) {
        return std::string(chat_receipt_text(m.state, kestrune_client_message_receipt(app_.client, conv_, m.msg_id),
                                             kestrune_client_conv_seen_upto(app_.client, conv_), m.order_time));
    };
    srv_.refuse_messages(1);
    const uint32_t n = count();
    ASSERT_EQ(kestrune_client_send_text(app_.client, conv_, "refused"), 0);
    wait_count(n + 1);
    ASSERT_TRUE(pump_until([&] { return at(n).state == MS_STATE_REFUSED; }));
    const ms_msg_view refused = at(n);
    EXPECT_EQ(receipt(refused), "Not sent");

    const ms_msg_view later = from_a("later");
    ASSERT_GT(later.msg_id, refused.msg_id);
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            ms_msg_view m;
            const uint32_t held = kestrune_client_message_count(b_, conv_);
            return held > 0 && kestrune_client_message_at(b_, conv_, held - 1, &m) == 0 && strcmp(m.text, "later") == 0;
        },
        10000));
    ASSERT_EQ(kestrune_client_mark_read(b_, conv_), 0);
    ASSERT_NE(later.order_time, 0u);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_seen_upto(app_.client, conv_) >= later.order_time; }));
    EXPECT_EQ(receipt(later), "Read");
    EXPECT_EQ(receipt(at(n)), "Not sent");
}

/* Enter with the server away: the text shows in the chat at once, as an
 * own bubble reading "Sending…"; with the server back it goes out and its
 * stored copy takes its place (listed once). */
TEST_F(ChatBubbleTest, TextPostedWhileDownShowsAsSendingAtOnce) {
    start_chat();
    (void)from_b("hello");
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    app_frame(&app_);
    const uint32_t n = count();
    srv_.stop();
    ASSERT_TRUE(pump_until([&] {
        kestrune_client_status st;
        kestrune_client_get_status(app_.client, &st);
        return st.code != KC_STATUS_SIGNED_IN;
    }));
    composer_set_text(&chat_of(&app_)->chat_composer, "while away");
    key(ALLEGRO_KEY_ENTER, 13);
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    app_frame(&app_);
    EXPECT_EQ(count(), n) << "stored before it went out";
    ASSERT_TRUE(chat_of(&app_)->chat_cache.valid);
    EXPECT_EQ(chat_of(&app_)->chat_cache.count, (uint64_t)n + 1) << "the text is not in the chat";
    EXPECT_GT(chat_of(&app_)->chat_cache.item_h[n], 0.0f);

    ms_msg_view waiting;
    ASSERT_EQ(kestrune_client_waiting_text_at(app_.client, conv_id::from(conv_), 0, &waiting), 0);
    EXPECT_STREQ(waiting.text, "while away");
    EXPECT_STREQ(chat_receipt_text(waiting.state, kestrune_client_message_receipt(app_.client, conv_, waiting.msg_id),
                                   kestrune_client_conv_seen_upto(app_.client, conv_), waiting.order_time),
                 "Sending\xE2\x80\xA6");
    const chat_geom g = geom();
    const float y0 = 100, mid = y0 + (2 * g.lh + 20) / 2;
    (void)draw(g, waiting, y0);
    EXPECT_EQ(probe(g.R - 3, mid), slot(theme_slot::accent)) << "not drawn as an own bubble";

    ASSERT_TRUE(srv_.restart());
    kestrune_client_wake(app_.client);
    ASSERT_TRUE(pump_until([&] { return count() == n + 1 && at(n).state == MS_STATE_ACCEPTED; }, 60000));
    EXPECT_STREQ(at(n).text, "while away");
    EXPECT_EQ(kestrune_client_waiting_text_count(app_.client, conv_id::from(conv_)), 0u);
    app_frame(&app_);
    EXPECT_EQ(chat_of(&app_)->chat_cache.count, (uint64_t)n + 1) << "listed twice";
}

/* What an own bubble says while its text is on its way, whatever the
 * connection does. A text the server never read reads "Sending…", then
 * "Not confirmed" once the connection is gone; one typed while the server
 * is away reads "Sending…" at once. With the server back but holding its
 * answers (to the catch-up and to the texts), the first reads "Sending…"
 * while it waits to go again (userb's texts keep the line busy, so the
 * wait lasts), and both read "Sending…" until the answers come: then
 * "Sent". */
TEST_F(ChatBubbleTest, TextsOnTheirWaySaySoWhateverTheConnectionDoes) {
    start_chat();
    (void)from_b("hello");
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    app_frame(&app_);
    const std::string sending = "Sending\xE2\x80\xA6";
    auto says = [&](const ms_msg_view &m) { return std::string(chat_own_receipt(&app_, &m)); };
    auto said_while_away = [&] {
        ms_msg_view m;
        if (kestrune_client_waiting_text_at(app_.client, conv_id::from(conv_), 0, &m) == 0) return m;
        memset(&m, 0, sizeof m);
        for (uint32_t i = 0; i < count(); i++)
            if (strcmp(at(i).text, "said while away") == 0) m = at(i);
        return m;
    };
    const uint32_t n = count();
    srv_.stop_reading(ts::Target::user_name("usera"));
    composer_set_text(&chat_of(&app_)->chat_composer, "never read");
    key(ALLEGRO_KEY_ENTER, 13);
    ASSERT_TRUE(pump_until([&] { return count() == n + 1 && at(n).state == MS_STATE_SENT; }));
    EXPECT_EQ(says(at(n)), sending);
    srv_.stop();
    ASSERT_TRUE(pump_until([&] { return at(n).state == MS_STATE_UNCONFIRMED; }));
    EXPECT_EQ(says(at(n)), "Not confirmed") << "nothing is on its way while the server is away";
    composer_set_text(&chat_of(&app_)->chat_composer, "said while away");
    key(ALLEGRO_KEY_ENTER, 13);
    app_frame(&app_);
    ASSERT_EQ(kestrune_client_waiting_text_count(app_.client, conv_id::from(conv_)), 1u);
    EXPECT_EQ(says(said_while_away()), sending);

    srv_.hold_replies(WIRE_FRAME_SYNC);
    srv_.hold_replies(WIRE_FRAME_ENVELOPE);
    ASSERT_TRUE(srv_.restart());
    kestrune_client_wake(app_.client);
    ASSERT_TRUE(pump_until([&] {
        kestrune_client_status st;
        kestrune_client_get_status(app_.client, &st);
        return st.code == KC_STATUS_SIGNED_IN;
    }));
    int frames = 0;
    EXPECT_TRUE(pump_until([&] {
        if (++frames % 20 == 0) (void)kestrune_client_send_text(b_, conv_, "userb keeps the line busy");
        return at(n).state == MS_STATE_UNCONFIRMED && says(at(n)) == sending;
    })) << says(at(n));
    EXPECT_EQ(says(said_while_away()), sending);
    srv_.release_replies(WIRE_FRAME_SYNC);
    srv_.release_replies(WIRE_FRAME_ENVELOPE);
    ASSERT_TRUE(
        pump_until([&] { return at(n).state == MS_STATE_ACCEPTED && says(said_while_away()) == "Sent"; }, 60000))
        << says(at(n)) << " / " << says(said_while_away());
    EXPECT_EQ(says(at(n)), "Sent");
}

TEST_F(ChatBubbleTest, ReactionChipsToggleAtThePeerAndStayInTheBubble) {
    start_chat();
    const chat_geom g = geom();
    const float s = g.s, lh = g.lh, y0 = 100;
    const ms_msg_view m = from_b("ok");
    ASSERT_EQ(kestrune_client_send_reaction(b_, conv_, m.sender.b, m.sender_device, m.msg_id, "heart", 1), 0);
    ms_reaction_count r[CHAT_REACTIONS_MAX];
    auto reactions = [&](kestrune_client *c) {
        return kestrune_client_get_reactions(c, conv_, m.sender.b, m.sender_device, m.msg_id, r, CHAT_REACTIONS_MAX);
    };
    ASSERT_TRUE(pump_until([&] { return reactions(app_.client) == 1; }));

    /* Name row, the block (one line, padding, time line), the chip row 2 s below. */
    const float block_top = y0 + lh, block_h = 2 * lh + 20;
    const float chip_y = block_top + block_h + 2 * s;
    EXPECT_FLOAT_EQ(draw(g, m, y0), block_top + block_h + 8 * s + lh + 8);
    EXPECT_EQ(probe(16 * s + 2, chip_y + (lh + 4) / 2), slot(theme_slot::panel));

    /* A click on the chip adds usera's heart; userb sees two. */
    point((int)(16 * s + 10), (int)(chip_y + (lh + 4) / 2), 1);
    draw(g, m, y0);
    EXPECT_EQ(app_.ui_mouse.clicked, 0);
    EXPECT_EQ(app_.ui_mouse.cursor, CURSOR_HAND);
    ASSERT_TRUE(pump_until([&] { return reactions(b_) == 1 && r[0].count == 2; })) << r[0].count;
    ASSERT_TRUE(pump_until([&] { return reactions(app_.client) == 1 && r[0].own == 1; }));
    point((int)(16 * s + 10), (int)(chip_y + (lh + 4) / 2), 0);
    draw(g, m, y0);
    EXPECT_EQ(probe(16 * s + 2, chip_y + (lh + 4) / 2), slot(theme_slot::accent));
    /* A second click takes it back. */
    point((int)(16 * s + 10), (int)(chip_y + (lh + 4) / 2), 1);
    draw(g, m, y0);
    ASSERT_TRUE(pump_until([&] { return reactions(b_) == 1 && r[0].count == 1; })) << r[0].count;

    /* Three kinds on a narrow bubble: only the first chip fits; nothing is
     * drawn right of the bubble on the chip row. */
    ASSERT_EQ(kestrune_client_send_reaction(b_, conv_, m.sender.b, m.sender_device, m.msg_id, "grin", 1), 0);
    ASSERT_EQ(kestrune_client_send_reaction(b_, conv_, m.sender.b, m.sender_device, m.msg_id, "thumbsup", 1), 0);
    ASSERT_TRUE(pump_until([&] { return reactions(app_.client) == 3; }));
    point(0, 0, 0);
    draw(g, m, y0);
    const float bubble_w = std::max(width_of("ok"), width_of("22:13")) + 20;
    ASSERT_EQ(probe(16 * s + bubble_w - 3, block_top + block_h / 2), slot(theme_slot::panel));
    EXPECT_EQ(probe(16 * s + 2, chip_y + (lh + 4) / 2), slot(theme_slot::panel));
    const unsigned window = slot(theme_slot::window);
    for (int x = (int)(16 * s + bubble_w) + 1; x < app_.display_w; x++)
        for (float dy : {1.0f, (lh + 4) / 2, lh + 2})
            ASSERT_EQ(probe((float)x, chip_y + dy), window) << x;

    /* The name above the bubble opens the sender's profile. */
    point((int)(16 * s + 12), (int)(y0 + lh / 2), 1);
    draw(g, m, y0);
    EXPECT_EQ(app_.screen, SCREEN_PROFILE);
    EXPECT_TRUE(profile_of(&app_)->profile_user.is(m.sender.b));
    EXPECT_TRUE(profile_of(&app_)->profile_conv.is(conv_));
}

/* A reaction no pack draws (every one when no pack was shipped beside the
 * program) shows its name, and its chip holds the name whole. */
TEST_F(ChatBubbleTest, AReactionNoPackDrawsFitsItsChip) {
    start_chat();
    ASSERT_EQ(pack_lookup(app_.pack_emoji, "tada"), nullptr);
    const chat_geom g = geom();
    const float s = g.s, lh = g.lh, y0 = 100;
    const ms_msg_view m = from_b("a message wider than its chip");
    ASSERT_EQ(kestrune_client_send_reaction(b_, conv_, m.sender.b, m.sender_device, m.msg_id, "tada", 1), 0);
    ASSERT_TRUE(pump_until([&] {
        ms_reaction_count r[CHAT_REACTIONS_MAX];
        return kestrune_client_get_reactions(app_.client, conv_, m.sender.b, m.sender_device, m.msg_id, r,
                                             CHAT_REACTIONS_MAX) == 1;
    }));
    draw(g, m, y0);
    const float chip_y = y0 + lh + 2 * lh + 20 + 2 * s, mid = chip_y + (lh + 4) / 2;
    const float chip_w = width_of(":tada:") + 6 * s + 4 + width_of("1") + 6 * s;
    EXPECT_EQ(probe(16 * s + chip_w - 2, mid), slot(theme_slot::panel)) << "the chip reaches past its name";
    EXPECT_EQ(probe(16 * s + chip_w + 2, mid), slot(theme_slot::window));
}

TEST_F(ChatBubbleTest, LinksAskOpenAndCopy) {
    start_chat();
    install_opener();
    const chat_geom g0 = geom();
    const float s = g0.s, lh = g0.lh, y0 = 100;
    const int tx = (int)(16 * s + 10 + 4), ty = (int)(y0 + lh + 10 + lh / 2);
    const char *target = "http://127.0.0.1:9/x";
    const ms_msg_view named = from_b("[site](http://127.0.0.1:9/x) and more");
    chat_geom g = g0;

    /* First click: the toast asks, nothing opens. */
    point(tx, ty, 1);
    draw(g, named, y0);
    EXPECT_EQ(app_.ui_mouse.clicked, 0);
    EXPECT_STREQ(chat_of(&app_)->pending_link, target);
    EXPECT_STREQ(chat_of(&app_)->toast_text, "Link goes to 127.0.0.1 - tap again to open");
    EXPECT_EQ(calls(), "");
    /* Again within 5 s: it opens, once. */
    g.now = g0.now + 4.5;
    point(tx, ty, 1);
    draw(g, named, y0);
    EXPECT_STREQ(chat_of(&app_)->pending_link, "");
    EXPECT_EQ(calls(), std::string("1|") + target + "\n");
    /* A click, then the next more than 5 s later: it asks again. */
    g.now = g0.now + 10;
    point(tx, ty, 1);
    draw(g, named, y0);
    g.now = g0.now + 15.5;
    chat_of(&app_)->toast_text[0] = 0;
    point(tx, ty, 1);
    draw(g, named, y0);
    EXPECT_STREQ(chat_of(&app_)->toast_text, "Link goes to 127.0.0.1 - tap again to open");
    EXPECT_EQ(calls(), std::string("1|") + target + "\n");

    /* A secondary click copies the target. */
    point(tx, ty, 0, 1);
    draw(g, named, y0);
    EXPECT_EQ(app_.ui_mouse.context_click, 0);
    EXPECT_TRUE(guitest::clipboard_reads(target));

    /* A bare link opens at once. */
    const ms_msg_view bare = from_b("http://127.0.0.1:9/y");
    point(tx, ty, 1);
    draw(g, bare, y0);
    EXPECT_EQ(calls(), std::string("1|") + target + "\n1|http://127.0.0.1:9/y\n");
    /* Beside the text, a click does nothing. */
    point((int)(16 * s + g.BW - 5), ty, 1);
    draw(g, bare, y0);
    EXPECT_EQ(app_.ui_mouse.clicked, 1);
}

/* A preview card's bold line is the sender's to write: it may read
 * "https://yourbank.example/login" over another address. A click on the
 * card asks first, naming the host it goes to, as a link whose text
 * differs from its target does; a look-alike host is named in its ASCII
 * ("xn--") form. */
TEST_F(ChatBubbleTest, PreviewCardsAskAndLookAlikeHostsShowTheirAsciiForm) {
    start_chat();
    install_opener();
    static link_preview lp;
    memset(&lp, 0, sizeof lp);
    snprintf(lp.url, sizeof lp.url, "http://127.0.0.1:9/x");
    snprintf(lp.title, sizeof lp.title, "https://yourbank.example/login");
    snprintf(lp.description, sizeof lp.description, "Sign in to your account.");
    const uint32_t n = count();
    ASSERT_EQ(kestrune_client_send_link_preview(b_, conv_, &lp, nullptr, 0), 0);
    wait_count(n + 1);
    const ms_msg_view card = at(n);
    ASSERT_EQ(card.type, CONTENT_LINK);

    chat_geom g = geom();
    const float s = g.s, lh = g.lh, y0 = 100;
    const int tx = (int)(16 * s + 10 + 4), ty = (int)(y0 + lh + 10 + lh / 2);
    point(tx, ty, 1);
    draw(g, card, y0);
    EXPECT_EQ(app_.ui_mouse.clicked, 0);
    EXPECT_STREQ(chat_of(&app_)->pending_link, "http://127.0.0.1:9/x");
    EXPECT_STREQ(chat_of(&app_)->toast_text, "Link goes to 127.0.0.1 - tap again to open");
    EXPECT_EQ(calls(), "");
    g.now += 1;
    point(tx, ty, 1);
    draw(g, card, y0);
    EXPECT_EQ(calls(), "1|http://127.0.0.1:9/x\n");

    /* "paypal.com" with a Cyrillic "a" in its host. */
    const ms_msg_view named = from_b("[paypal.com](https://p\xD0\xB0ypal.com/login)");
    point(tx, ty, 1);
    draw(g, named, y0);
    EXPECT_STREQ(chat_of(&app_)->pending_link, "https://p\xD0\xB0ypal.com/login");
    EXPECT_STREQ(chat_of(&app_)->toast_text, "Link goes to xn--pypal-4ve.com - tap again to open");
    EXPECT_EQ(calls(), "1|http://127.0.0.1:9/x\n");
}

/* A preview's title, description and address are the sender's texts and
 * are shown as every text of a peer is: a line break, a direction override,
 * a C1 control or a zero-width character never reaches the screen, so the
 * card draws as the same card with those texts filtered. Its address is
 * checked as a link in a message is: one that names a conversation is
 * never opened by a tap, however often. */
TEST_F(ChatBubbleTest, APreviewsTextsAreFilteredAndItsAddressChecked) {
    start_chat();
    install_opener();
    static link_preview lp, clean;
    memset(&lp, 0, sizeof lp);
    snprintf(lp.url, sizeof lp.url, "https://example.org/page");
    snprintf(lp.title, sizeof lp.title,
             "Sign in\nnow \xE2\x80\xAE"
             "gnp.exe\xC2\x85!");
    snprintf(lp.description, sizeof lp.description, "pay\xE2\x80\x8Bpal\tand\rmore\xE2\x81\xA6x");
    const uint32_t n = count();
    ASSERT_EQ(kestrune_client_send_link_preview(b_, conv_, &lp, nullptr, 0), 0);
    wait_count(n + 1);
    const ms_msg_view card = at(n);
    ASSERT_EQ(card.type, CONTENT_LINK);
    memset(&clean, 0, sizeof clean);
    snprintf(clean.url, sizeof clean.url, "https://example.org/page");
    snprintf(clean.title, sizeof clean.title, "Sign innow gnp.exe!");
    snprintf(clean.description, sizeof clean.description, "paypalandmorex");
    ms_msg_view filtered = card;
    filtered.text_len = content_encode_link(&clean, (uint8_t *)filtered.text, sizeof filtered.text);
    ASSERT_GT(filtered.text_len, 0u);

    const chat_geom g = geom();
    const float y0 = 100;
    point(-100, -100, 0);
    const float below = draw(g, card, y0);
    std::vector<unsigned> shown;
    for (int y = (int)y0; y < (int)below; y++)
        for (int x = 0; x < app_.display_w; x++)
            shown.push_back(probe((float)x, (float)y));
    EXPECT_EQ(draw(g, filtered, y0), below);
    int differ = 0;
    size_t k = 0;
    for (int y = (int)y0; y < (int)below; y++)
        for (int x = 0; x < app_.display_w; x++)
            differ += shown[k++] != probe((float)x, (float)y);
    EXPECT_EQ(differ, 0) << "the sender's texts are not shown as a peer's texts are";

    /* A card stored before addresses were checked, naming another
     * conversation: two taps open nothing. */
    const std::string target = "kestrune-conv:000102030405060708090a0b0c0d0e0f";
    std::string raw = {(char)CONTENT_LINK, 0, (char)target.size()};
    raw += target;
    raw += std::string("\0\x05Title\0\0\0", 10);
    ms_msg_view conv_card = card;
    memcpy(conv_card.text, raw.data(), raw.size());
    conv_card.text_len = raw.size();
    const float s = g.s, lh = g.lh;
    const int tx = (int)(16 * s + 10 + 4), ty = (int)(y0 + 10 + lh / 2);
    for (int tap = 0; tap < 2; tap++) {
        point(tx, ty, 1);
        draw(g, conv_card, y0);
    }
    EXPECT_STREQ(chat_of(&app_)->pending_link, "");
    EXPECT_TRUE(app_.open_conv.is(conv_)) << "a peer's card opened another conversation";
    EXPECT_EQ(calls(), "");
}

/* userb sent one item of each kind (with chips on the first, one of them
 * usera's), usera two texts, one read and one not: the items drawn top to
 * bottom, in the default theme and in the light one. */
TEST_F(ChatBubbleTest, EveryKindOfItemGoldens) {
    start_chat({"--winsize", "720x720"});
    const ms_msg_view hello = from_b("Hello there");
    from_b(
        "A longer message that does not fit on one line of the bubble, so it wraps onto a second line and a "
        "third.");
    from_b(
        "**Bold**, *italic* and [a link](https://example.org/page)\n\n> A quote\n\n```\nint code = 1;\n```\n\n"
        "- one\n- two\n\n| Name | Role | City | Since | Notes |\n|---|---|---|---|---|\n| Alice Example | "
        "Administrator | Amsterdam | 2019 | a long cell that makes the table wide |");
    uint32_t n = count();
    ASSERT_EQ(kestrune_client_send_reply(b_, conv_, hello.sender.b, hello.msg_id, "A reply to the first"), 0);
    wait_count(++n);
    ASSERT_EQ(kestrune_client_send_notice(b_, conv_, "userb changed the topic."), 0);
    wait_count(++n);
    const ms_msg_view gone = from_b("to be deleted");
    n = count();
    ASSERT_EQ(kestrune_client_delete_message(b_, conv_, gone.sender.b, gone.sender_device, gone.msg_id), 0);
    ASSERT_TRUE(pump_until([&] { return at(n - 1).type == CONTENT_DELETE; }));
    ASSERT_EQ(kestrune_client_send_sticker(b_, conv_, "grin", 1), 0);
    wait_count(++n);
    const std::string notes(1024, 'n');
    ASSERT_EQ(kestrune_client_send_attachment(b_, conv_, (const uint8_t *)notes.data(), notes.size(), "notes.txt",
                                              "text/plain"),
              0);
    wait_count(++n);
    std::vector<int16_t> samples(75 * 8000);
    for (size_t i = 0; i < samples.size(); i++) {
        const double t = (double)i / 8000.0;
        samples[i] = (int16_t)(20000.0 * (0.15 + 0.85 * std::fabs(std::sin(t * 0.9))) * std::sin(t * 2600.0));
    }
    ASSERT_TRUE(pump_until([&] {
        int busy = 0;
        kestrune_client_transfer_status(b_, &busy, nullptr, nullptr);
        return busy == 0;
    }));
    ASSERT_EQ(kestrune_client_send_voice(b_, conv_, samples.data(), samples.size(), 8000), 0);
    wait_count(++n);
    static link_preview lp;
    memset(&lp, 0, sizeof lp);
    snprintf(lp.url, sizeof lp.url, "https://example.org/page");
    snprintf(lp.title, sizeof lp.title, "Example page");
    snprintf(lp.description, sizeof lp.description, "A page about examples.");
    ASSERT_TRUE(pump_until([&] {
        int busy = 0;
        kestrune_client_transfer_status(b_, &busy, nullptr, nullptr);
        return busy == 0;
    }));
    ASSERT_EQ(kestrune_client_send_link_preview(b_, conv_, &lp, nullptr, 0), 0);
    wait_count(++n);
    ASSERT_EQ(kestrune_client_send_reaction(b_, conv_, hello.sender.b, hello.sender_device, hello.msg_id, "grin", 1),
              0);
    ASSERT_EQ(kestrune_client_send_reaction(app_.client, conv_, hello.sender.b, hello.sender_device, hello.msg_id,
                                            "heart", 1),
              0);
    ms_reaction_count r[CHAT_REACTIONS_MAX];
    ASSERT_TRUE(pump_until([&] {
        return kestrune_client_get_reactions(app_.client, conv_, hello.sender.b, hello.sender_device, hello.msg_id, r,
                                             CHAT_REACTIONS_MAX) == 2;
    }));
    const ms_msg_view read = from_a("Seen by userb");
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_message_count(b_, conv_) == count(); }, 10000));
    ASSERT_EQ(kestrune_client_mark_read(b_, conv_), 0);
    ASSERT_NE(read.order_time, 0u);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_seen_upto(app_.client, conv_) >= read.order_time; }, 5000))
        << kestrune_client_conv_seen_upto(app_.client, conv_) << " id " << read.msg_id << " order " << read.order_time
        << " receipts " << kestrune_client_get_send_receipts(b_);
    const ms_msg_view unread = from_a("Not read yet");
    ASSERT_LT(kestrune_client_conv_seen_upto(app_.client, conv_), unread.order_time);

    /* The stickers: the tiny pack as the account's sticker pack. */
    testsupport::TempDir stickers;
    ASSERT_TRUE(testsupport::write_tiny_pack(stickers.path()));
    pack_free(app_.pack_sticker);
    app_.pack_sticker = pack_open(stickers.path().c_str());
    ASSERT_NE(app_.pack_sticker, nullptr);
    ASSERT_NE(pack_parsed(app_.pack_sticker), nullptr);
    ASSERT_EQ(emoji_atlas_load(app_.atlas_sticker, app_.pack_sticker), EMOJI_ATLAS_OK);

    std::vector<ms_msg_view> items;
    for (uint32_t i = 0; i < count(); i++)
        items.push_back(at(i));
    ASSERT_EQ(items.size(), 12u);
    chat_geom g = geom();
    /* Heights first (nothing visible), then the drawing. */
    g.list_top = g.list_bottom = 1e9f;
    float y = 10;
    for (const ms_msg_view &m : items)
        y = chat_draw_item(&app_, &g, &m, y);
    const int h = (int)std::ceil(y + 10);
    point(0, 0, 0);
    const unsigned theme_before = theme_get();
    for (unsigned theme : {4u, 1u}) {
        theme_set(theme);
        ALLEGRO_BITMAP *shot = al_create_bitmap(app_.display_w, h);
        ASSERT_NE(shot, nullptr);
        ALLEGRO_STATE state;
        al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
        al_set_target_bitmap(shot);
        al_clear_to_color(theme_al_color(theme_slot::window));
        g = geom();
        g.list_bottom = (float)h;
        y = 10;
        for (const ms_msg_view &m : items)
            y = chat_draw_item(&app_, &g, &m, y);
        al_restore_state(&state);
        expect_screen_golden(shot, "chat_items_theme" + std::to_string(theme));
        al_destroy_bitmap(shot);
    }
    theme_set(theme_before);
    for (ms_msg_view &m : items)
        crypto_wipe(&m, sizeof m);

    /* The same conversation in the chat view: its newest end, and its top
     * once older history was asked for and none came. */
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    auto settled = [&] {
        int running = 1;
        return kestrune_client_history_status(app_.client, conv_, &running, nullptr, nullptr) == 0 && running == 0;
    };
    for (unsigned theme : {4u, 1u}) {
        theme_set(theme);
        app_rebuild_gui(&app_);
        /* The rebuild forgets the toolkit's windows but not the chat's own
         * ids; the chat window is made again as on a fresh start. */
        chat_of(&app_)->chat_window = chat_of(&app_)->chat_back_button = -1;
        chat_of(&app_)->chat_scroll = 0;
        for (int i = 0; i < 3; i++)
            app_frame(&app_);
        ASSERT_EQ(app_.screen, SCREEN_CHAT);
        ALLEGRO_BITMAP *end = capture();
        ASSERT_NE(end, nullptr);
        expect_screen_golden(end, "chat_view_items_end_theme" + std::to_string(theme));
        al_destroy_bitmap(end);
        chat_of(&app_)->chat_scroll = 1e6f;
        app_frame(&app_);
        ASSERT_TRUE(pump_until(settled));
        /* The top row above the first message came with the answer. */
        chat_of(&app_)->chat_scroll = 1e6f;
        app_frame(&app_);
        EXPECT_GT(chat_of(&app_)->chat_scroll, 0.0f);
        EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, chat_of(&app_)->chat_scroll_max);
        ALLEGRO_BITMAP *top = capture();
        ASSERT_NE(top, nullptr);
        expect_screen_golden(top, "chat_view_items_top_theme" + std::to_string(theme));
        al_destroy_bitmap(top);
    }
    theme_set(theme_before);
}

/* usera's second device wrote in her direct chat with userb and was
 * revoked; the window signs usera in on a new device, whose history holds
 * that device's envelopes: they never open here, and the chat shows one
 * line for them where they were. */
TEST_F(ChatBubbleTest, AMessageFromARemovedDeviceShowsAsItsLine) {
    kestrune_client *a1 = start_headless("usera", true, "usera-1");
    ASSERT_TRUE(headless_signed_in(a1));
    ASSERT_NO_FATAL_FAILURE(userb_starts_chat(0x50));
    ASSERT_EQ(kestrune_client_send_text(b_, conv_, "hello"), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_message_count(a1, conv_) == 1; }, 10000));

    kestrune_client *a2 = start_headless("usera", false, "usera-2");
    ASSERT_TRUE(headless_signed_in(a2));
    uint8_t x[32], ed[32];
    ASSERT_EQ(kestrune_client_get_own_device_keys(a2, x, ed), 0);
    const ts::Bytes second(x, x + 32), conv(conv_, conv_ + 16);
    auto pair_envelopes = [&] {
        size_t n = 0;
        for (const ts::Envelope &e : srv_.envelopes(conv))
            n += e.pair && e.device_key == second;
        return n;
    };
    /* its text goes over the pair it opened with userb's device */
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_dm_ready(a2, conv_) == 1; }, 30000));
    const size_t before = pair_envelopes();
    ASSERT_EQ(kestrune_client_send_text(a2, conv_, "from the second device"), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return pair_envelopes() > before; }, 30000));
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_message_count(b_, conv_) == 2; }, 30000));
    kestrune_client_destroy(a2);
    others_.erase(std::find(others_.begin(), others_.end(), a2));
    ASSERT_EQ(kestrune_client_revoke_device(a1, x, ed), 0);
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            const ts::AccountInfo a = srv_.account("usera");
            for (size_t i = 0; i < a.device_keys.size(); i++)
                if (a.device_keys[i] == second) return (bool)a.revoked[i];
            return false;
        },
        10000));

    ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-pack")));
    start_on_server({"--winsize", "480x360"});
    submit("usera", kPassword);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
    ASSERT_TRUE(pump_until([&] { return count() == 1; }));
    const ms_msg_view line = at(0);
    EXPECT_EQ(line.type, CONTENT_NOTICE);
    EXPECT_EQ(std::string(line.text, line.text_len), "a message from a removed device could not be read");

    /* opened from the home list as a user opens it */
    const float s = app_.ui_scale, w = (float)app_.display_w - 32 * s;
    const float row = 2.0f * (float)al_get_font_line_height(app_.fonts.font) + 16;
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 16 * s + w / 3, roster_of(&app_)->roster_list_top + row / 2, 0,
                              app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 16 * s + w / 3,
                              roster_of(&app_)->roster_list_top + row / 2, 1, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, 16 * s + w / 3,
                              roster_of(&app_)->roster_list_top + row / 2, 1, app_.display));
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    EXPECT_TRUE(app_.open_conv.is(conv_));
    /* the list once the first page of history was asked for (the title
     * above it is the peer's id: no profile of userb reached this device) */
    ASSERT_TRUE(pump_until([&] {
        int running = 1;
        return kestrune_client_history_status(app_.client, conv_, &running, nullptr, nullptr) == 0 && running == 0;
    }));
    /* userb's first text was sealed for the first device only: its history
     * copy, older than anything that opened here, is counted, and the chat
     * says one message could not be read */
    ASSERT_TRUE(pump_until([&] { return chat_of(&app_)->chat_unreadable_shown == 1; }));
    for (int i = 0; i < 3; i++)
        app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    const int top = (int)chat_of(&app_)->chat_list_top, bottom = (int)chat_of(&app_)->chat_list_bottom;
    ASSERT_LT(top, bottom);
    ALLEGRO_BITMAP *list = al_create_bitmap(app_.display_w, bottom - top);
    ASSERT_NE(list, nullptr);
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
    al_set_target_bitmap(list);
    al_draw_bitmap_region(shot, 0, (float)top, (float)app_.display_w, (float)(bottom - top), 0, 0, 0);
    al_restore_state(&state);
    expect_screen_golden(list, "chat_removed_device_line");
    al_destroy_bitmap(list);
    al_destroy_bitmap(shot);
}

}  // namespace
}  // namespace screenstest
