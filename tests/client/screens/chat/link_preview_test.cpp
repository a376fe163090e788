/* Link previews end to end: usera sends "see http://127.0.0.1:P/page."
 * in the window, the page (python3's http.server on loopback, admitted by
 * the fetcher's test policy) gives a title, a description and a picture,
 * and userb stores the preview with a 256-pixel PNG thumbnail; a preview
 * that finds the transfer slot taken waits for it. Nothing is sent for a
 * page with none of them, with the preference off, for a text without an
 * address, or while a preview runs. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "attachments.h"
#include "chat_view.h"
#include "crypto_core.h"
#include "image_probe.h"
#include "link_fetch.h"
#include "link_preview.h"
#include "media_peer_support.h"
#include "network_support.h"
#include "voice.h"

namespace screenstest {
namespace {

#ifdef KESTRUNE_TEST_HOOKS
/* Loopback counts as public; everything else as in production. */
int loopback_policy(const struct sockaddr *sa) {
    if (sa->sa_family == AF_INET) {
        const unsigned char *a = (const unsigned char *)&((const struct sockaddr_in *)sa)->sin_addr;
        return a[0] == 127 ? 1 : ipv4_is_public(a);
    }
    if (sa->sa_family == AF_INET6) {
        const struct in6_addr *a = &((const struct sockaddr_in6 *)sa)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(a) ? 1 : ipv6_is_public((const unsigned char *)a);
    }
    return 0;
}
#endif

constexpr char kPage[] =
    "<html><head><title>Plain title</title>"
    "<meta property=\"og:title\" content=\"Kestrel &amp; rune\">"
    "<meta property=\"og:description\" content=\"  A page   about birds. \">"
    "<meta property=\"og:image\" content=\"/pic.png\"></head><body>hello</body></html>";
constexpr char kBare[] = "<html><body><p>No title, no description, no picture.</p></body></html>";

class LinkPreviewTest : public MediaPeerTest {
protected:
    void SetUp() override {
        MediaPeerTest::SetUp();
#ifdef KESTRUNE_TEST_HOOKS
        link_fetch_test_hooks(loopback_policy, nullptr, nullptr);
#else
        GTEST_SKIP() << "the fetcher admits loopback pages only in the test-hooks build";
#endif
    }
    void TearDown() override {
#ifdef KESTRUNE_TEST_HOOKS
        link_fetch_test_hooks(nullptr, nullptr, nullptr);
#endif
        web_.stop();
        MediaPeerTest::TearDown();
    }

    /* The pages, and a 512 x 300 picture, served on 127.0.0.1. */
    void serve() {
        ASSERT_TRUE(testsupport::write_file(site_.file("page"), kPage));
        ASSERT_TRUE(testsupport::write_file(site_.file("bare"), kBare));
        ALLEGRO_BITMAP *pic = al_create_bitmap(512, 300);
        ASSERT_NE(pic, nullptr);
        ALLEGRO_STATE state;
        al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP);
        al_set_target_bitmap(pic);
        al_clear_to_color(al_map_rgb(200, 40, 40));
        al_restore_state(&state);
        ASSERT_TRUE(al_save_bitmap(site_.file("pic.png").c_str(), pic));
        al_destroy_bitmap(pic);
        ASSERT_TRUE(web_.start(
            {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site_.path(), "0"},
            log_.file("http.out"), log_.file("http.err")));
        ASSERT_TRUE(web_.wait_output(" port ", 10000)) << web_.output();
        const std::string out = web_.output();
        const size_t at = out.find(" port ");
        port_ = atoi(out.c_str() + at + 6);
        ASSERT_GT(port_, 0) << out;
    }
    std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

    /* Types text into the chat's composer and sends it with Enter. */
    void say(const std::string &text) {
        chat_of(&app_)->chat_composer.focused = 1;
        type(text);
        key(ALLEGRO_KEY_ENTER, 13);
    }
    /* Frames until the preview thread was joined and its send, if any,
     * left the slot. */
    void wait_preview_done() {
        ASSERT_TRUE(pump_until(
            [&] {
                return !link_preview_of(&app_)->preview_running && !link_preview_of(&app_)->preview_send_pending &&
                       attachments_of(&app_)->transfer_for != MEDIA_FOR_PREVIEW;
            },
            30000));
    }
    link_preview decode(const ms_msg_view &m) {
        link_preview lp;
        memset(&lp, 0, sizeof lp);
        EXPECT_EQ(content_decode_link((const uint8_t *)m.text, std::min<size_t>(m.text_len, MS_TEXT_MAX), &lp), 0);
        return lp;
    }

    testsupport::TempDir site_, log_;
    netsupport::BgProcess web_;
    int port_ = 0;
};

/* The page's Open Graph title and description and its picture as a
 * 256 x 150 PNG reach B for the address without the full stop; a second
 * text with an address while the first preview runs gets none; the
 * finished preview waits while another transfer holds the slot. */
TEST_F(LinkPreviewTest, EndToEnd) {
    serve();
    chat_with_b();
    ASSERT_EQ(app_.link_previews, 1);
    say("see " + url("page") + ".");
    ASSERT_EQ(link_preview_of(&app_)->preview_running, 1);
    EXPECT_EQ(std::string(link_preview_of(&app_)->preview_job->job.preview_url), url("page"));
    EXPECT_EQ(link_preview_start(&app_, conv_, ("and " + url("bare")).c_str()), 0);
    /* Another transfer runs meanwhile. */
    attachments_of(&app_)->transfer_for = MEDIA_FOR_AVATAR;
    ASSERT_TRUE(pump_until([&] { return !link_preview_of(&app_)->preview_running; }, 30000));
    EXPECT_EQ(link_preview_of(&app_)->preview_send_pending, 1);
    settle(200);
    EXPECT_TRUE(of_type(app_.client, CONTENT_LINK).empty());
    attachments_of(&app_)->transfer_for = MEDIA_FOR_NONE;
    std::vector<ms_msg_view> got;
    ASSERT_TRUE(pump_until([&] { return !(got = of_type(b_, CONTENT_LINK)).empty(); }, 30000));
    wait_preview_done();
    link_preview lp = decode(got[0]);
    EXPECT_STREQ(lp.url, url("page").c_str());
    EXPECT_STREQ(lp.title, "Kestrel & rune");
    EXPECT_STREQ(lp.description, "A page about birds.");
    ASSERT_EQ(lp.has_image, 1);
    EXPECT_EQ(lp.image_width, 256u);
    EXPECT_EQ(lp.image_height, 150u);
    EXPECT_STREQ(lp.image.mime_type, "image/png");
    /* The thumbnail itself, as B fetches it. */
    ASSERT_EQ(kestrune_client_fetch_attachment(b_, &lp.image), 0);
    uint8_t *data = nullptr;
    size_t length = 0;
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_fetched_data(b_, &data, &length) == 1; }, 20000));
    image_info info;
    EXPECT_EQ(image_probe(data, length, &info), IMAGE_OK);
    EXPECT_EQ(info.format, IMAGE_FORMAT_PNG);
    EXPECT_EQ(info.width, 256u);
    EXPECT_EQ(info.height, 150u);
    free(data);
    crypto_wipe(&lp, sizeof lp);
    settle();
    EXPECT_EQ(of_type(b_, CONTENT_LINK).size(), 1u);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
}

/* Nothing is sent: a page with no title, description or picture; the
 * preference off; a text without an address (no thread either). */
TEST_F(LinkPreviewTest, NothingToSend) {
    serve();
    chat_with_b();
    say("look " + url("bare"));
    ASSERT_EQ(link_preview_of(&app_)->preview_running, 1);
    wait_preview_done();

    app_.link_previews = 0;
    say("again " + url("page"));
    EXPECT_EQ(link_preview_of(&app_)->preview_running, 0);
    app_.link_previews = 1;
    say("no address here, www dot example");
    EXPECT_EQ(link_preview_of(&app_)->preview_running, 0);
    EXPECT_EQ(link_preview_start(&app_, conv_, "ftp://127.0.0.1/x"), 0);
    EXPECT_EQ(link_preview_start(&app_, nullptr, url("page").c_str()), 0);
    EXPECT_EQ(link_preview_start(nullptr, conv_, url("page").c_str()), 0);

    ASSERT_TRUE(pump_until([&] { return of_type(b_, CONTENT_TEXT).size() >= 3; }, 30000));
    settle(600);
    EXPECT_TRUE(of_type(app_.client, CONTENT_LINK).empty());
    EXPECT_TRUE(of_type(b_, CONTENT_LINK).empty());
}

}  // namespace
}  // namespace screenstest
