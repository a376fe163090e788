/* Pictures in the chat, against the protocol test server with the window
 * (A) and a headless peer (B): a file's picture replaces its card once the
 * image cache has it (its thumbnail, else the image itself; a PDF is never
 * fetched), the item grows while the list stays at its newest end, a click
 * on a picture opens the viewer or plays a video through a recording
 * stand-in for xdg-open, the cards' buttons save, open and view, a link
 * preview's picture is fetched and shown only as the small PNG a sender
 * makes, the conversation's avatar shows in the chat's header and on
 * its home row, and a hostile picture decodes off the frame loop at the
 * size it is shown at while the window keeps drawing. */
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>
#include <allegro5/allegro_primitives.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "attachments.h"
#include "chat_frame_internal.h"
#include "chat_view.h"
#include "content_codec.h"
#include "conv_actions.h"
#include "engine_clock.h"
#include "home_screen.h"
#include "hostile_jpeg.h"
#include "image_decode_job.h"
#include "kestrune_client_jobs.h"
#include "msg_files.h"
#include "q_gui_text.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

/* The colours of the pictures B sends (0xRRGGBB). */
constexpr unsigned kThumbColour = 0xD02020;
constexpr unsigned kPlainColour = 0xE0C030;
constexpr unsigned kVideoColour = 0x20A040;
constexpr unsigned kFullColour = 0x2050D0;
constexpr unsigned kAvatarColour = 0x8030B0;
constexpr unsigned kAvatarRight = 0xF08020;

/* A w x h picture in the format of ext: one colour, its right half in
 * another when right is not 0. */
std::string encode_image(int w, int h, const char *ext, unsigned rgb, unsigned right = 0) {
    const int old = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *b = al_create_bitmap(w, h);
    al_set_new_bitmap_flags(old);
    if (!b) return "";
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
    al_set_target_bitmap(b);
    al_clear_to_color(al_map_rgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
    if (right) {
        const ALLEGRO_COLOR c = al_map_rgb((right >> 16) & 0xFF, (right >> 8) & 0xFF, right & 0xFF);
        for (int y = 0; y < h; y++)
            for (int x = w / 2; x < w; x++)
                al_put_pixel(x, y, c);
    }
    al_restore_state(&state);
    std::string buf((size_t)w * h * 4 + 65536, '\0');
    ALLEGRO_FILE *f = al_open_memfile(buf.data(), (int64_t)buf.size(), "w");
    const bool ok = f && al_save_bitmap_f(f, ext, b);
    const int64_t n = f ? al_ftell(f) : 0;
    if (f) al_fclose(f);
    al_destroy_bitmap(b);
    buf.resize(ok && n > 0 ? (size_t)n : 0);
    return buf;
}

/* The engine's wall clock, pinned so that time lines do not move. */
uint64_t pinned_wall(void *) { return (uint64_t)kTestNow * 1000u; }

class ChatImagesTest : public SigninTest {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        engine_clock_override(nullptr, pinned_wall, nullptr);
        old_path_ = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        SigninTest::SetUp();
    }
    void TearDown() override {
        attachments_release(&app_);
        SigninTest::TearDown();
        engine_clock_override(nullptr, nullptr, nullptr);
        setenv("PATH", old_path_.c_str(), 1);
    }

    /* A signs up and starts a direct chat with B, which B can write to;
     * A then waits on the home screen, where nothing is fetched. */
    void chat_with_b() {
        start_on_server();
        ASSERT_TRUE(al_init_image_addon());
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        make_account("userb");
        b_ = others_.back();
        q_gui_textarea_set_text(app_.gui, roster_of(&app_)->roster_name_field, "userb");
        roster_new_chat(&app_);
        ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
        app_.open_conv.to(conv_);
        ASSERT_TRUE(pump_until([&] {
            return kestrune_client_conv_kind(b_, conv_) >= 0 && kestrune_client_conv_can_send(b_, conv_) == 1 &&
                   kestrune_client_conv_member_count(app_.client, conv_) == 2;
        }));
        app_.conv_open = 0;
        app_.screen = SCREEN_ROSTER;
    }

    uint32_t count() { return kestrune_client_message_count(app_.client, conv_); }

    /* B sends a file (with a thumbnail when thumb is not empty) once its
     * slot is free; the message id at A once it arrived. */
    uint64_t b_sends(const std::string &name, const char *mime, const std::string &bytes, const std::string &thumb = "",
                     uint32_t tw = 0, uint32_t th = 0) {
        EXPECT_TRUE(pump_until([&] {
            int busy = 0, done = 0;
            kestrune_client_transfer_status(b_, &busy, &done, nullptr);
            return !busy || done;
        }));
        const uint32_t n = count();
        EXPECT_EQ(kestrune_client_send_attachment_ex(
                      b_, conv_, (const uint8_t *)bytes.data(), bytes.size(), name.c_str(), mime,
                      thumb.empty() ? nullptr : (const uint8_t *)thumb.data(), thumb.size(), tw, th),
                  0);
        EXPECT_TRUE(pump_until([&] { return count() > n; }, 30000)) << name;
        ms_msg_view m;
        EXPECT_EQ(kestrune_client_message_at(app_.client, conv_, n, &m), 0);
        EXPECT_EQ(m.type, CONTENT_FILE);
        return m.msg_id;
    }

    void b_says(const std::string &text) {
        const uint32_t n = count();
        ASSERT_EQ(kestrune_client_send_text(b_, conv_, text.c_str()), 0);
        ASSERT_TRUE(pump_until([&] { return count() > n; }));
    }

    /* The index of a message at A (count when it is not there). */
    uint32_t index_of(uint64_t msg_id) {
        const uint32_t n = count();
        for (uint32_t i = 0; i < n; i++) {
            ms_msg_view m;
            if (kestrune_client_message_at(app_.client, conv_, i, &m) == 0 && m.msg_id == msg_id) return i;
        }
        return n;
    }

    float s() const { return app_.ui_scale; }
    float lh() const { return (float)al_get_font_line_height(app_.fonts.font); }
    float W() const { return (float)app_.display_w - 32 * s(); }
    float TW() const { return 0.66f * W() - 20; }
    float BW() const { return 0.66f * W(); }
    /* Both end in the time line, as a text does. */
    float card_h() const { return 2 * (lh() + 4) + 20 + 40 * s() + lh(); }
    /* A picture's band is as tall as the picture, at most 180 s. */
    float band_h(float picture_h) const { return std::min(180 * s(), picture_h); }
    float picture_h(float h) const { return lh() + 20 + 4 + band_h(h) + lh(); }

    /* The top of the block of B's message at index i in the last frame:
     * the list holds more than it shows, so the items stand on the list's
     * bottom, moved down by the scroll. */
    float block_top(uint32_t i) {
        const chat_layout_cache_rec &c = chat_of(&app_)->chat_cache;
        EXPECT_TRUE(c.valid);
        EXPECT_GT(chat_of(&app_)->chat_scroll_max, 0.0f);
        float below = -chat_of(&app_)->chat_scroll;
        for (uint64_t j = i; j < c.count; j++)
            below += c.item_h[j];
        ms_msg_view m;
        EXPECT_EQ(kestrune_client_message_at(app_.client, conv_, i, &m), 0);
        const bool separator = m.sender_time != 0 && chat_day_key(m.sender_time) != c.day_key[i];
        return chat_of(&app_)->chat_list_bottom - below + (separator ? 12 + lh() : 0) + lh();
    }

    /* A left click at (x, y) through the event step, then a frame. */
    void press(float x, float y) {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1, app_.display));
        app_frame(&app_);
        /* The pointer leaves, so that the next capture shows no hover. */
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 1, 1, 0, app_.display));
    }

    bool pump_to_status(const std::string &text, int timeout_ms = 30000) {
        return pump_until([&] { return text == app_.status_text; }, timeout_ms);
    }

    /* A stand-in xdg-open first on PATH that records its arguments. */
    void install_opener() {
        log_ = bin_.file("calls");
        ASSERT_TRUE(install_recording_opener(bin_.path(), log_));
    }
    std::string calls() { return testsupport::file_exists(log_) ? testsupport::read_file(log_) : ""; }
    std::string downloads() {
        char real[4096];
        const std::string dir = app_.data_dir + std::string("/downloads");
        return realpath(dir.c_str(), real) ? std::string(real) : dir;
    }

    /* The screen with the pointer away from every item. */
    ALLEGRO_BITMAP *shot() {
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 1, 1, 0, app_.display));
        app_frame(&app_);
        if (shot_) al_destroy_bitmap(shot_);
        shot_ = capture();
        return shot_;
    }
    unsigned probe(float x, float y) { return rgb_at(shot_, (int)x, (int)y); }
    /* The right end of B's bubble on row y of the last shot: the first
     * pixel of the window's ground right of the list's margin. */
    float bubble_right(float y) {
        int x = (int)(16 * s()) + 1;
        while (x < app_.display_w && probe((float)x, y) != slot(theme_slot::window))
            x++;
        return (float)x;
    }
    float bubble_mid(float y) { return (16 * s() + bubble_right(y)) / 2; }
    static unsigned slot(unsigned s) {
        const theme_rgb c = theme_color(s);
        return ((unsigned)c.r << 16) | ((unsigned)c.g << 8) | c.b;
    }

    /* The window with only what draw puts on it, saved and loaded as a
     * capture is, to hold beside a capture. */
    template <typename Draw>
    ALLEGRO_BITMAP *reference(Draw draw) {
        al_set_target_backbuffer(app_.display);
        al_clear_to_color(theme_al_color(theme_slot::window));
        draw();
        const std::string path = data_.file("reference.png");
        if (!al_save_bitmap(path.c_str(), al_get_backbuffer(app_.display))) return nullptr;
        return load_png(path);
    }

    void TearDownShot() {
        if (shot_) al_destroy_bitmap(shot_);
        shot_ = nullptr;
    }

    kestrune_client *b_ = nullptr;
    uint8_t conv_[16] = {};
    ALLEGRO_BITMAP *shot_ = nullptr;
    std::string old_path_, log_;
    testsupport::TempDir bin_;
};

TEST_F(ChatImagesTest, PicturesReplaceTheCardsOnceFetchedAndOpenOnAClick) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    install_opener();
    const uint64_t photo = b_sends("photo.png", "image/png", encode_image(300, 200, ".png", kFullColour),
                                   encode_image(64, 32, ".png", kThumbColour), 64, 32);
    const uint64_t plain = b_sends("plain.png", "image/png", encode_image(40, 30, ".png", kPlainColour));
    const uint64_t clip =
        b_sends("clip.mp4", "video/mp4", "not really a video", encode_image(120, 60, ".png", kVideoColour), 120, 60);
    const uint64_t pdf = b_sends("x.pdf", "application/pdf", "%PDF-1.4 not really");
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);

    /* The first frame of the chat: cards, and the fetches asked for. */
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    app_frame(&app_);
    const uint32_t ip = index_of(photo), iq = index_of(plain), iv = index_of(clip), id = index_of(pdf);
    ASSERT_LT(id, count());
    ASSERT_TRUE(chat_of(&app_)->chat_cache.valid);
    float card_items[3];
    const uint32_t pictures[3] = {ip, iq, iv};
    const float heights[3] = {32, 30, 60}; /* the thumbnail's, the picture's, the video's thumbnail's */
    for (int k = 0; k < 3; k++) {
        card_items[k] = chat_of(&app_)->chat_cache.item_h[pictures[k]];
        EXPECT_FLOAT_EQ(chat_of(&app_)->chat_cache.body_h[pictures[k]], 0.0f);
    }
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_IMAGE);
    EXPECT_EQ(chat_module.loading(&app_), 1) << "a capture would not wait for the pictures";

    /* The three pictures arrive one by one; the PDF is never fetched and
     * the list stays at its newest end meanwhile. Until the last is in, a
     * capture still waits. */
    bool pdf_fetched = false, scrolled = false, ready_early = false;
    auto all_in = [&] {
        return image_cache_find(&app_, conv_, photo) && image_cache_find(&app_, conv_, plain) &&
               image_cache_find(&app_, conv_, clip);
    };
    ASSERT_TRUE(pump_until(
        [&] {
            pdf_fetched = pdf_fetched || (attachments_of(&app_)->transfer_for == MEDIA_FOR_IMAGE &&
                                          attachments_of(&app_)->image_fetch_key.msg_id == pdf);
            scrolled = scrolled || chat_of(&app_)->chat_scroll != 0.0f;
            ready_early = ready_early || (!all_in() && chat_module.loading(&app_) == 0);
            return all_in();
        },
        30000));
    app_frame(&app_);
    EXPECT_FALSE(pdf_fetched);
    EXPECT_FALSE(scrolled);
    EXPECT_FALSE(ready_early) << "a capture would come before every picture";
    /* Then ready: the PDF's card holds nothing back (the vanish timer's
     * answer may still be on its way). */
    EXPECT_TRUE(pump_until([&] { return chat_module.loading(&app_) == 0; }, 30000));
    EXPECT_EQ(image_cache_find(&app_, conv_, pdf), nullptr);
    EXPECT_EQ(image_cache_flag(&app_, conv_, photo), 1);
    EXPECT_EQ(al_get_bitmap_width(image_cache_find(&app_, conv_, photo)), 64); /* the thumbnail */
    EXPECT_EQ(al_get_bitmap_width(image_cache_find(&app_, conv_, plain)), 40);
    for (int k = 0; k < 3; k++)
        EXPECT_FLOAT_EQ(chat_of(&app_)->chat_cache.item_h[pictures[k]] - card_items[k],
                        picture_h(heights[k]) - card_h())
            << k << ": the bubble is as tall as its picture";

    /* Each picture centred in its band, in a bubble as wide as the picture
     * (or its time line) and as tall, the video with its play mark. */
    ASSERT_NE(shot(), nullptr);
    EXPECT_EQ(chat_of(&app_)->chat_scroll, 0.0f);
    auto band_mid = [&](uint32_t i) {
        const float h = i == ip ? heights[0] : i == iq ? heights[1] : heights[2];
        return block_top(i) + 10 + lh() + 4 + band_h(h) / 2;
    };
    const struct {
        uint32_t index;
        float picture_w;
    } narrow[] = {{iq, 40}, {iv, 120}};
    for (const auto &n : narrow) {
        const float width = bubble_right(band_mid(n.index)) - 16 * s();
        EXPECT_GE(width, n.picture_w + 20) << n.index;
        EXPECT_LT(width, BW() - 20) << n.index << ": a small picture in a wide bubble";
    }
    const float cq = bubble_mid(band_mid(iq)), cv = bubble_mid(band_mid(iv));
    EXPECT_EQ(probe(cq, band_mid(iq)), kPlainColour);
    EXPECT_EQ(probe(cq - 24, band_mid(iq)), slot(theme_slot::panel)); /* beside it: the bubble */
    EXPECT_EQ(probe(cv, band_mid(iv)), 0xFFFFFFu);
    EXPECT_EQ(probe(cv, band_mid(iv) - 26), kVideoColour);
    /* The newest item, the PDF's card, still ends on the list's bottom. */
    EXPECT_FLOAT_EQ(block_top(id) + card_h() + 8, chat_of(&app_)->chat_list_bottom);
    EXPECT_EQ(probe(16 * s() + 20, chat_of(&app_)->chat_list_bottom - 8 - 2), slot(theme_slot::panel));
    EXPECT_EQ(probe(16 * s() + 20, chat_of(&app_)->chat_list_bottom - 4), slot(theme_slot::window));
    expect_screen_golden(shot_, "chat_image_bubbles");

    /* A click on the video plays it with the system's program. */
    press(cv, band_mid(iv) - 26);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_DOWNLOAD);
    ASSERT_TRUE(pump_to_status("Opened with the system app."));
    EXPECT_EQ(calls(), "1|" + downloads() + "/clip.mp4\n");

    /* Scrolled to the oldest: the thumbnail in place of the photo, and a
     * click on it opens the viewer with the full image. */
    chat_of(&app_)->chat_scroll = chat_of(&app_)->chat_scroll_max;
    ASSERT_NE(shot(), nullptr);
    ASSERT_GT(chat_of(&app_)->chat_scroll, 0.0f);
    const float cx = bubble_mid(band_mid(ip));
    EXPECT_EQ(probe(cx, band_mid(ip)), kThumbColour);
    EXPECT_EQ(probe(cx - 28, band_mid(ip) - 12), kThumbColour);
    EXPECT_EQ(probe(cx - 36, band_mid(ip)), slot(theme_slot::panel));
    press(cx, band_mid(ip));
    EXPECT_EQ(app_.screen, SCREEN_GALLERY);
    EXPECT_EQ(attachments_of(&app_)->viewer_msg_id, photo);
    EXPECT_STREQ(attachments_of(&app_)->viewer_desc.file_name, "photo.png");
    ASSERT_TRUE(pump_until([&] { return image_cache_flag(&app_, conv_, photo) == 0; }));
    EXPECT_EQ(al_get_bitmap_width(image_cache_find(&app_, conv_, photo)), 300);
    EXPECT_EQ(calls(), "1|" + downloads() + "/clip.mp4\n");
    EXPECT_STREQ(app_.status_text, "") << "the chat's line stayed behind";

    /* "Save" in the viewer: where it saved, said in the viewer, under the
     * image, in the success colour. */
    attachment_download(&app_, &attachments_of(&app_)->viewer_desc, 0);
    ASSERT_TRUE(pump_to_status("Saved to " + downloads() + "/photo.png"));
    EXPECT_EQ(app_.screen, SCREEN_GALLERY);
    ALLEGRO_BITMAP *viewer = capture();
    ASSERT_NE(viewer, nullptr);
    /* Text in the success colour on the near-black ground under the
     * image, where nothing else is drawn. */
    int said = 0;
    const int foot = (int)((float)app_.display_h - 16 * s() - lh());
    for (int y = foot; y < foot + (int)lh(); y++)
        for (int x = 0; x < app_.display_w / 2; x++) {
            const unsigned p = rgb_at(viewer, x, y);
            const int r = (int)(p >> 16), g = (int)((p >> 8) & 255), b = (int)(p & 255);
            said += g > 100 && g >= r && g >= b;
        }
    al_destroy_bitmap(viewer);
    EXPECT_GT(said, 20) << "the viewer does not say where it saved";

    /* The viewer's header is the frame's: a click on its "< Back" returns
     * to the chat the picture came from, the viewer emptied. */
    const ui_frame_metrics fm = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
    ui_header_layout hl;
    ui_header_compute(&fm, 1, "photo.png", nullptr, 0, &hl);
    ASSERT_GT(hl.back.w, 0.0f);
    press(hl.back.x + hl.back.w / 2, hl.back.y + hl.back.h / 2);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(attachments_of(&app_)->viewer_open, 0);
    EXPECT_TRUE(app_.open_conv.is(conv_));
    TearDownShot();
}

/* A small picture's bubble grows to show its whole name, up to the widest
 * bubble; a longer name is cut with "…" there. */
TEST_F(ChatImagesTest, APicturesBubbleShowsItsNameUpToTheWidestBubble) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    /* Texts above, so that the pictures stand on the list's bottom. */
    for (int i = 0; i < 8; i++)
        ASSERT_NO_FATAL_FAILURE(b_says("filler " + std::to_string(i)));
    std::string long_name = "a";
    while ((float)q_gui_text_width(app_.fonts.font, long_name.c_str()) < BW())
        long_name += "-long";
    long_name += ".png";
    const struct {
        std::string name;
        bool whole;
    } cases[] = {
        {"plain.png", true},
        {"holiday-photo-of-the-beach.png", true},
        {long_name, false},
    };
    std::vector<uint64_t> ids;
    for (const auto &c : cases)
        ids.push_back(b_sends(c.name, "image/png", encode_image(40, 30, ".png", kPlainColour)));
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    app_frame(&app_);
    ASSERT_TRUE(pump_until(
        [&] {
            for (uint64_t id : ids)
                if (!image_cache_find(&app_, conv_, id)) return false;
            return true;
        },
        30000));
    ASSERT_NE(shot(), nullptr);
    for (size_t k = 0; k < ids.size(); k++) {
        const auto &c = cases[k];
        const float top = block_top(index_of(ids[k]));
        const float x = 16 * s() + 10, y = top + 10;
        const float name_w = (float)q_gui_text_width(app_.fonts.font, c.name.c_str());
        const float width = bubble_right(y + lh() / 2) - 16 * s();
        EXPECT_EQ(probe(bubble_mid(top + 10 + lh() + 4 + 15), top + 10 + lh() + 4 + 15), kPlainColour) << c.name;
        if (c.whole) {
            EXPECT_GE(width, name_w + 20) << c.name;
            EXPECT_LT(width, BW()) << c.name;
        } else {
            EXPECT_NEAR(width, BW(), 1.0f) << c.name;
        }
        /* The name's line beside the name drawn alone on the bubble's fill:
         * the same when it shows whole, else cut. */
        ALLEGRO_BITMAP *alone = reference([&] {
            al_draw_filled_rectangle(16 * s(), y, 16 * s() + width, y + lh(), theme_al_color(theme_slot::panel));
            q_gui_draw_text(app_.fonts.font, theme_al_color(theme_slot::text), x, y, 0, c.name.c_str());
        });
        ASSERT_NE(alone, nullptr);
        int differ = 0;
        for (int py = (int)y; py < (int)(y + lh()); py++)
            for (int px = (int)x; px < (int)(16 * s() + width - 10); px++)
                differ += probe((float)px, (float)py) != rgb_at(alone, px, py);
        al_destroy_bitmap(alone);
        if (c.whole)
            EXPECT_EQ(differ, 0) << c.name << ": the name is not shown whole";
        else
            EXPECT_GT(differ, 0) << c.name << ": a name wider than the bubble is cut";
    }
    TearDownShot();
}

TEST_F(ChatImagesTest, CardButtonsSaveOpenAndView) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    install_opener();
    for (int i = 0; i < 8; i++)
        ASSERT_NO_FATAL_FAILURE(b_says("Line " + std::to_string(i) + " so that the list overflows"));
    const uint64_t bad = b_sends("bad.png", "image/png", "these bytes are no picture");
    const uint64_t pdf = b_sends("x.pdf", "application/pdf", "%PDF-1.4 not really");
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    /* The picture that does not decode keeps its card (the clock is
     * pinned: it is not fetched again). */
    ASSERT_TRUE(pump_until([&] {
        return image_failed_recently(&app_, conv_, bad) == 1 && attachments_of(&app_)->transfer_for == MEDIA_FOR_NONE;
    }));
    status_set(&app_, STATUS_INFO, "");
    app_frame(&app_);
    const float BW = 0.66f * W(), right = 16 * s() + BW - 10;
    const ALLEGRO_FONT *font = app_.fonts.font;
    /* The two buttons of a card: the first at the right, the second 6 s
     * to its left. */
    auto buttons = [&](const char *first, const char *second, float *x1, float *x2) {
        float w1 = std::max(90 * s(), (float)q_gui_text_width(font, first) + 32 * s());
        float w2 = std::max(90 * s(), (float)q_gui_text_width(font, second) + 32 * s());
        if (w1 + w2 > TW() - 6 * s()) w1 = w2 = (TW() - 6 * s()) / 2;
        *x1 = right - w1 / 2;
        *x2 = right - w1 - 6 * s() - w2 / 2;
    };
    auto row = [&](uint32_t i) { return block_top(i) + card_h() - 10 - 20 * s(); };
    float download, open, view, save;
    buttons("Download", "Open", &download, &open);
    buttons("View", "Save", &view, &save);
    const uint32_t ib = index_of(bad), id = index_of(pdf);
    ASSERT_NE(shot(), nullptr);
    expect_screen_golden(shot_, "chat_file_buttons");

    press(download, row(id));
    ASSERT_TRUE(pump_to_status("Saved to " + std::string(app_.data_dir) + std::string("/downloads/x.pdf")));
    EXPECT_EQ(calls(), "");
    app_frame(&app_);
    press(open, row(id));
    ASSERT_TRUE(pump_to_status("Opened with the system app."));
    EXPECT_EQ(calls(), "1|" + downloads() + "/x.pdf\n") << "the copy just saved, not another";
    EXPECT_FALSE(testsupport::file_exists(downloads() + "/x (1).pdf"));

    app_frame(&app_);
    press(save, row(ib));
    ASSERT_TRUE(pump_to_status("Saved to " + std::string(app_.data_dir) + std::string("/downloads/bad.png")));
    app_frame(&app_);
    press(view, row(ib));
    EXPECT_EQ(app_.screen, SCREEN_GALLERY);
    EXPECT_EQ(attachments_of(&app_)->viewer_msg_id, bad);
    ASSERT_TRUE(pump_to_status("Could not load the image."));
    EXPECT_EQ(calls(), "1|" + downloads() + "/x.pdf\n");
    TearDownShot();
}

TEST_F(ChatImagesTest, ALinkPreviewShowsItsPictureInItsBand) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    for (int i = 0; i < 6; i++)
        ASSERT_NO_FATAL_FAILURE(b_says("Line " + std::to_string(i) + " before the link"));
    static link_preview lp;
    memset(&lp, 0, sizeof lp);
    snprintf(lp.url, sizeof lp.url, "https://example.org/page");
    snprintf(lp.title, sizeof lp.title, "Example page");
    snprintf(lp.description, sizeof lp.description, "A page about examples.");
    lp.has_image = 1;
    snprintf(lp.image.mime_type, sizeof lp.image.mime_type, "image/png");
    const std::string picture = encode_image(200, 100, ".png", kThumbColour, kVideoColour);
    ASSERT_TRUE(pump_until([&] {
        int busy = 0, done = 0;
        kestrune_client_transfer_status(b_, &busy, &done, nullptr);
        return !busy || done;
    }));
    /* The chat of texts only: a capture need not wait once its header's
     * answers came. */
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    ASSERT_TRUE(pump_until([&] { return chat_module.loading(&app_) == 0; }, 30000));
    const uint32_t n = count();
    ASSERT_EQ(kestrune_client_send_link_preview(b_, conv_, &lp, (const uint8_t *)picture.data(), picture.size()), 0);

    /* Drawn: the picture is loaded as a thumbnail and fitted into the band;
     * from the frame that lists the link until the picture is in, a
     * capture waits. */
    ms_msg_view m;
    bool ready_early = false;
    ASSERT_TRUE(pump_until(
        [&] {
            if (count() <= n || kestrune_client_message_at(app_.client, conv_, n, &m) != 0) return false;
            const bool in = image_cache_find(&app_, conv_, m.msg_id) != nullptr;
            const bool listed = chat_of(&app_)->chat_cache.valid && chat_of(&app_)->chat_cache.count > n;
            ready_early = ready_early || (!in && listed && chat_module.loading(&app_) == 0);
            return in;
        },
        30000));
    ASSERT_EQ(m.type, CONTENT_LINK);
    EXPECT_FALSE(ready_early) << "a capture would come before the preview's picture";
    EXPECT_EQ(image_cache_flag(&app_, conv_, m.msg_id), 1);
    ASSERT_NE(shot(), nullptr);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
    const float top = block_top(n) + 10, mid = 16 * s() + 10 + TW() / 2;
    EXPECT_EQ(probe(mid - 50, top + 75 * s()), kThumbColour);
    EXPECT_EQ(probe(mid + 50, top + 75 * s()), kVideoColour);
    EXPECT_EQ(probe(mid - 110, top + 75 * s()), slot(theme_slot::rule)); /* the band beside it */

    /* A picture that does not decode is asked for once, and again only
     * after the wait of a failed image. */
    ASSERT_TRUE(pump_until([&] {
        int busy = 0, done = 0;
        kestrune_client_transfer_status(b_, &busy, &done, nullptr);
        return !busy || done;
    }));
    snprintf(lp.title, sizeof lp.title, "Broken picture");
    const std::string junk = "these bytes are no picture";
    /* Fetches are watched from the frame the message arrives in: one may
     * start (and end) while the test still waits for the message. The
     * only other picture of the chat is the first preview's. */
    const uint64_t first_picture = m.msg_id;
    int loads = 0, was = 0;
    auto watch = [&] {
        const int now = attachments_of(&app_)->transfer_for == MEDIA_FOR_IMAGE &&
                        attachments_of(&app_)->image_fetch_key.msg_id != first_picture;
        loads += now && !was;
        was = now;
    };
    ASSERT_EQ(kestrune_client_send_link_preview(b_, conv_, &lp, (const uint8_t *)junk.data(), junk.size()), 0);
    ASSERT_TRUE(pump_until(
        [&] {
            watch();
            return count() > n + 1;
        },
        30000));
    ASSERT_EQ(kestrune_client_message_at(app_.client, conv_, n + 1, &m), 0);
    ASSERT_TRUE(pump_until(
        [&] {
            watch();
            return loads == 1 && !was && image_failed_recently(&app_, conv_, m.msg_id) == 1;
        },
        30000))
        << "loads " << loads << ", loading " << was;
    for (int i = 0; i < 60; i++) {
        app_frame(&app_);
        watch();
    }
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
    EXPECT_STRNE(app_.status_text, "Could not load the image.") << "a peer's picture writes no error";
    EXPECT_EQ(chat_module.loading(&app_), 0) << "a picture that failed holds a capture back";
    q_gui_clock_pin(kTestNow + IMAGE_RETRY_SECONDS);
    ASSERT_TRUE(pump_until([&] {
        watch();
        return loads == 2;
    }));
    TearDownShot();
}

/* A preview's picture is what every sender makes, a PNG of at most 256
 * pixels a side; it is fetched as soon as its card shows, so only within
 * the small limit of thumbnails, and decoded only in that form. A
 * hand-made preview naming a larger picture is never fetched; one naming
 * a JPEG or a larger PNG is fetched but not decoded. */
TEST_F(ChatImagesTest, APreviewPictureIsFetchedOnlyAsASmallPng) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    std::string large = encode_image(200, 100, ".png", kThumbColour);
    large.resize(KC_FETCH_SMALL_MAX + 1, '\0');
    const struct {
        const char *what;
        std::string picture;
        bool fetched;
    } cases[] = {
        {"a picture above the small limit", large, false},
        {"a JPEG", encode_image(200, 100, ".jpg", kThumbColour), true},
        {"a PNG wider than 256 pixels", encode_image(600, 100, ".png", kThumbColour), true},
    };
    /* Fetches are watched from the frame the message arrives in (one may
     * start and end while the test still waits for it): a fetch of any
     * message but the earlier cases' is this case's. */
    std::vector<uint64_t> earlier;
    bool fetched = false;
    auto watch = [&] {
        fetched = fetched || (attachments_of(&app_)->transfer_for == MEDIA_FOR_IMAGE &&
                              std::find(earlier.begin(), earlier.end(),
                                        attachments_of(&app_)->image_fetch_key.msg_id) == earlier.end());
    };
    for (const auto &c : cases) {
        static link_preview lp;
        memset(&lp, 0, sizeof lp);
        snprintf(lp.url, sizeof lp.url, "https://example.org/page");
        snprintf(lp.title, sizeof lp.title, "%s", c.what);
        lp.has_image = 1;
        snprintf(lp.image.mime_type, sizeof lp.image.mime_type, "image/png");
        ASSERT_TRUE(pump_until([&] {
            int busy = 0, done = 0;
            kestrune_client_transfer_status(b_, &busy, &done, nullptr);
            return !busy || done;
        }));
        fetched = false;
        const uint32_t n = count();
        ASSERT_EQ(
            kestrune_client_send_link_preview(b_, conv_, &lp, (const uint8_t *)c.picture.data(), c.picture.size()), 0)
            << c.what;
        ASSERT_TRUE(pump_until(
            [&] {
                watch();
                return count() > n;
            },
            30000))
            << c.what;
        ms_msg_view m;
        ASSERT_EQ(kestrune_client_message_at(app_.client, conv_, n, &m), 0);
        ASSERT_EQ(m.type, CONTENT_LINK);
        ASSERT_TRUE(pump_until(
            [&] {
                watch();
                return image_failed_recently(&app_, conv_, m.msg_id) == 1 &&
                       attachments_of(&app_)->transfer_for == MEDIA_FOR_NONE;
            },
            30000))
            << c.what;
        EXPECT_EQ(fetched, c.fetched) << c.what;
        EXPECT_EQ(image_cache_find(&app_, conv_, m.msg_id), nullptr) << c.what;
        earlier.push_back(m.msg_id);
    }
}

/* The decodes of pictures that have not ended (their threads may have). */
int decodes_pending(app_ctx *app) {
    int n = 0;
    for (const image_decode_job *job : attachments_of(app)->decodes)
        n += job != nullptr;
    return n;
}

/* A peer's picture made to be costly (a progressive JPEG of 2000 x 2000
 * pixels whose 24 scans each walk all of it) is decoded on a thread of its
 * own: the frame that took its fetch's end returns with the picture still
 * decoding and its card drawn in its place, frames go on being drawn until
 * it is in, and it comes in at the size the chat shows it (512 a side),
 * not at 4 megapixels; the viewer asks for a larger one (the window's
 * longer side), decoded off the frame loop as well, "Loading…" meanwhile.
 * What the frame loop does with a decoded picture is an upload of its rows
 * into a drawable bitmap. */
TEST_F(ChatImagesTest, AHostilePictureDecodesOffTheFrameLoopWhileFramesGoOn) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    /* Costly for its bytes, yet well within a peer's budget on a loaded
     * machine, so that it is decoded and shown. */
    const std::vector<uint8_t> hostile = testsupport::progressive_jpeg(2000, 2000, 24);
    const uint64_t id = b_sends("hostile.jpg", "image/jpeg", std::string(hostile.begin(), hostile.end()));
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    app_frame(&app_);
    const uint32_t index = index_of(id);
    ASSERT_TRUE(pump_until([&] { return decodes_pending(&app_) > 0 || image_cache_find(&app_, conv_, id); }, 30000));
    EXPECT_EQ(image_cache_find(&app_, conv_, id), nullptr) << "decoded within the frame that took its fetch";
    ASSERT_EQ(decodes_pending(&app_), 1);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE) << "the one transfer is free meanwhile";
    /* Frames keep coming while it decodes, each with the card in its place
     * and the chat still waiting for it. */
    int frames = 0, decoding_frames = 0;
    while (!image_cache_find(&app_, conv_, id) && frames < 20000) {
        const image_decode_job *job = attachments_of(&app_)->decodes[0];
        const bool running = job && !job->done.load();
        app_frame(&app_);
        frames++;
        if (!running || !decodes_pending(&app_)) continue;
        decoding_frames++;
        EXPECT_FLOAT_EQ(chat_of(&app_)->chat_cache.body_h[index], 0.0f);
        EXPECT_EQ(chat_module.loading(&app_), 1);
    }
    ASSERT_NE(image_cache_find(&app_, conv_, id), nullptr);
    EXPECT_GE(frames, 1);
    printf("frames drawn while the hostile picture decoded: %d (of %d)\n", decoding_frames, frames);
    EXPECT_EQ(al_get_bitmap_width(image_cache_find(&app_, conv_, id)), IMAGE_THUMB_SIDE);
    EXPECT_EQ(al_get_bitmap_height(image_cache_find(&app_, conv_, id)), IMAGE_THUMB_SIDE);
    EXPECT_FALSE(al_get_bitmap_flags(image_cache_find(&app_, conv_, id)) & ALLEGRO_MEMORY_BITMAP) << "not drawable";
    EXPECT_EQ(image_cache_flag(&app_, conv_, id), 1);
    EXPECT_EQ(decodes_pending(&app_), 0);

    /* The viewer: a larger decode, still off the frame loop. */
    ms_msg_view m;
    ASSERT_EQ(kestrune_client_message_at(app_.client, conv_, index, &m), 0);
    media_desc desc;
    ASSERT_EQ(kestrune_content_file((const uint8_t *)m.text, (size_t)m.text_len, &desc), 0);
    gallery_open(&app_, &desc, conv_, m.sender.b, nullptr, id);
    ASSERT_EQ(app_.screen, SCREEN_GALLERY);
    ASSERT_TRUE(pump_until([&] { return decodes_pending(&app_) > 0 || image_cache_flag(&app_, conv_, id) == 0; }));
    EXPECT_EQ(image_cache_flag(&app_, conv_, id), 1) << "the viewer's picture decoded within a frame";
    EXPECT_STREQ(app_.status_text, "Loading image…");
    ASSERT_TRUE(pump_until([&] { return image_cache_flag(&app_, conv_, id) == 0; }, 30000));
    const int side = std::clamp(std::max(app_.display_w, app_.display_h), IMAGE_THUMB_SIDE, IMAGE_VIEW_SIDE);
    EXPECT_GT(side, IMAGE_THUMB_SIDE);
    EXPECT_EQ(al_get_bitmap_width(image_cache_find(&app_, conv_, id)), side) << "the window's longer side";
    EXPECT_FALSE(al_get_bitmap_flags(image_cache_find(&app_, conv_, id)) & ALLEGRO_MEMORY_BITMAP);
    EXPECT_STREQ(app_.status_text, "");
}

TEST_F(ChatImagesTest, TheConversationsAvatarInTheHeaderAndOnItsHomeRow) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    const std::string picture = encode_image(256, 256, ".png", kAvatarColour, kAvatarRight);
    ASSERT_EQ(kestrune_client_upload_avatar(b_, (const uint8_t *)picture.data(), picture.size(), "me.png"), 0);
    ASSERT_TRUE(pump_until(
        [&] {
            media_desc d;
            return kestrune_client_get_peer_avatar_desc(app_.client, conv_, &d) == 1;
        },
        30000));

    /* Home: the initials until the picture is there, then the picture. */
    app_.screen = SCREEN_ROSTER;
    ASSERT_TRUE(pump_until([&] { return avatar_get(&app_, conv_) != nullptr; }));
    app_frame(&app_);
    ASSERT_NE(shot(), nullptr);
    const float rh = 2 * lh() + 16, a = rh - 12;
    EXPECT_EQ(probe(16 * s() + 8 + a / 4, roster_of(&app_)->roster_list_top + 6 + a / 2), kAvatarColour);
    EXPECT_EQ(probe(16 * s() + 8 + 3 * a / 4, roster_of(&app_)->roster_list_top + 6 + a / 2), kAvatarRight);
    expect_screen_golden(shot_, "roster_row_avatar");

    /* The chat: a circle at the start of the header's title row, centred
     * on it. */
    ASSERT_EQ(chat_open(&app_, conv_, "userb"), 0);
    app_frame(&app_);
    app_frame(&app_);
    ASSERT_NE(shot(), nullptr);
    const ui_frame_metrics m = chat_frame_metrics(&app_);
    chat_header_geom header;
    chat_header_of(&app_, &header);
    const float d = chat_avatar_side(&m), x = header.title_row.x;
    const float y = header.title_row.y + (header.title_row.h - d) / 2;
    EXPECT_EQ(probe(x + d / 4, y + d / 2), kAvatarColour);
    EXPECT_EQ(probe(x + 3 * d / 4, y + d / 2), kAvatarRight);
    EXPECT_NE(probe(x + 1, y + 1), kAvatarColour); /* the corner lies outside the circle */
    expect_screen_golden(shot_, "chat_header_avatar");
    TearDownShot();
}

}  // namespace
}  // namespace screenstest
