/* The chat frame reads the open conversation in one hold of the client's
 * lock: once a direct chat with replies (one quoting somebody this device
 * knows nothing of), reactions and a picture has settled, its title
 * cleared so that the name rows fall back to the names the client knows,
 * the chat screen's frame takes the lock once, whatever its rows show and
 * wherever the pointer rests, and draws the same without it while the
 * worker keeps it. Built with the test hooks only (the count of the lock's
 * takes exists there). */
#include <string>

#include "app_poll.h"
#include "attachments.h"
#include "chat_view.h"
#include "conv_actions.h"
#include "kestrune_client_jobs.h"
#include "signin_support.h"

namespace screenstest {
namespace {

class ChatFrameLocksTest : public SigninTest {
protected:
    uint32_t count() { return kestrune_client_message_count(app_.client, conv_); }

    ms_msg_view at(uint32_t index) {
        ms_msg_view m;
        memset(&m, 0, sizeof m);
        EXPECT_EQ(kestrune_client_message_at(app_.client, conv_, index, &m), 0) << index;
        return m;
    }

    /* Waits for n messages at usera and returns the newest. */
    ms_msg_view arrived(uint32_t n) {
        EXPECT_TRUE(pump_until([&] { return count() >= n; })) << count() << " of " << n;
        return at(n - 1);
    }

    /* Round trips of B and of usera, each pair followed by a frame, until
     * two pairs in a row leave the conversation's revision and count as
     * they were: receipts and read marks still travelling between the two
     * change them. */
    void settle() {
        uint32_t rev = kestrune_client_conv_revision(app_.client, conv_), n = count();
        for (int still = 0, rounds = 0; still < 2; rounds++) {
            ASSERT_LT(rounds, 1000) << "the conversation kept changing";
            ASSERT_TRUE(round_trip(b_));
            ASSERT_TRUE(round_trip());
            app_frame(&app_);
            const uint32_t now = kestrune_client_conv_revision(app_.client, conv_), c = count();
            still = now == rev && c == n ? still + 1 : 0;
            rev = now;
            n = c;
        }
    }

    /* The chat's frame drawn alone on the cleared back buffer (not shown),
     * as a hash of its pixels. */
    uint64_t drawn_chat_hash() {
        al_set_target_backbuffer(app_.display);
        al_clear_to_color(al_map_rgb(0, 0, 0));
        chat_frame(&app_);
        ALLEGRO_BITMAP *back = al_get_backbuffer(app_.display);
        ALLEGRO_LOCKED_REGION *r = al_lock_bitmap(back, ALLEGRO_PIXEL_FORMAT_ABGR_8888, ALLEGRO_LOCK_READONLY);
        if (!r) return 0;
        uint64_t h = 14695981039346656037ull;
        const int w = al_get_bitmap_width(back), rows = al_get_bitmap_height(back);
        for (int y = 0; y < rows; y++) {
            const uint8_t *p = (const uint8_t *)r->data + (ptrdiff_t)y * r->pitch;
            for (int x = 0; x < w * 4; x++)
                h = (h ^ p[x]) * 1099511628211ull;
        }
        al_unlock_bitmap(back);
        return h;
    }

    kestrune_client *b_ = nullptr;
    uint8_t conv_[16];
};

TEST_F(ChatFrameLocksTest, ASettledFrameTakesTheLockOnce) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    ASSERT_NO_FATAL_FAILURE(make_account("userb"));
    b_ = others_.back();
    /* userb, without a profile, starts a direct chat with usera. */
    kestrune_user_record rec;
    kestrune_member_entry a;
    ASSERT_NO_FATAL_FAILURE(member_of(b_, "usera", &a, &rec));
    conv_id chat;
    ASSERT_EQ(kestrune_client_start_chat(b_, &rec, nullptr, &chat), 0);
    chat.to(conv_);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_send_text(b_, conv_, "Hello there") == 0; }, 10000));
    uint32_t n = 1;
    const ms_msg_view hello = arrived(n);

    /* Replies to a held text and to one of somebody this device knows
     * nothing of (not held), a picture, usera's text and its reply, and
     * reactions from both. */
    ASSERT_EQ(kestrune_client_send_reply(b_, conv_, hello.sender.b, hello.msg_id, "A reply to the first"), 0);
    (void)arrived(++n);
    uint8_t stranger[16];
    memset(stranger, 0x5c, sizeof stranger);
    ASSERT_EQ(kestrune_client_send_reply(b_, conv_, stranger, 77, "A reply to a stranger"), 0);
    (void)arrived(++n);
    const std::string png = encode_image(40, 30, ".png");
    ASSERT_FALSE(png.empty());
    ASSERT_TRUE(pump_until([&] {
        int busy = 0;
        kestrune_client_transfer_status(b_, &busy, nullptr, nullptr);
        return busy == 0;
    }));
    ASSERT_EQ(
        kestrune_client_send_attachment(b_, conv_, (const uint8_t *)png.data(), png.size(), "plain.png", "image/png"),
        0);
    const ms_msg_view picture = arrived(++n);
    ASSERT_EQ(kestrune_client_send_text(app_.client, conv_, "From usera"), 0);
    const ms_msg_view own = arrived(++n);
    ASSERT_EQ(kestrune_client_send_reply(app_.client, conv_, own.sender.b, own.msg_id, "And my own reply"), 0);
    (void)arrived(++n);
    ASSERT_EQ(kestrune_client_send_reaction(b_, conv_, hello.sender.b, hello.sender_device, hello.msg_id, "grin", 1),
              0);
    ASSERT_EQ(kestrune_client_send_reaction(app_.client, conv_, hello.sender.b, hello.sender_device, hello.msg_id,
                                            "heart", 1),
              0);

    ASSERT_EQ(chat_open(&app_, conv_, ""), 0);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    ASSERT_TRUE(pump_until([&] {
        ms_reaction_count r[CHAT_REACTIONS_MAX];
        return image_cache_find(&app_, conv_, picture.msg_id) != nullptr &&
               kestrune_client_get_reactions(app_.client, conv_, hello.sender.b, hello.sender_device, hello.msg_id, r,
                                             CHAT_REACTIONS_MAX) == 2;
    }));
    /* Without the chat's title the name rows fall back to the names the
     * client knows, the unknown-member text for the stranger. */
    app_.open_conv_title[0] = 0;
    settle();
    char author[80];
    chat_quote_author(&app_, conv_id::from(conv_), user_id::from(stranger), author, sizeof author);
    EXPECT_STREQ(author, "Member 5c5c5c5c");

    /* The shell's frame runs its own polls; the chat's frame alone, with
     * the pointer resting at heights down the list (over bubbles of both
     * sides, their hover bars shown), takes the lock for its one read. */
    const float s = app_.ui_scale;
    for (int step = 0; step < 12; step++) {
        app_frame(&app_);
        const float top = chat_of(&app_)->chat_list_top, bottom = chat_of(&app_)->chat_list_bottom;
        app_.ui_mouse.x = (int)(step % 2 ? (float)app_.display_w - 40 * s : 40 * s);
        app_.ui_mouse.y = (int)(top + (bottom - top) * (float)(step + 1) / 13.0f);
        app_.ui_mouse.clicked = app_.ui_mouse.context_click = 0;
        const uint64_t before = kestrune_client_lock_takes_here();
        chat_frame(&app_);
        EXPECT_EQ(kestrune_client_lock_takes_here() - before, 1u) << "step " << step;
    }

    /* The worker in a step that keeps the lock (another thread holds it
     * here): the shell's poll and the chat's frame go on without it, the
     * chat drawn as the last frame read it, pixel for pixel. */
    ASSERT_NE(app_.display, nullptr);
    const uint64_t drawn = drawn_chat_hash();
    uint64_t while_held = 0;
    EXPECT_TRUE(testsupport::ends_while_held([&](int hold) { kestrune_client_hold_lock(app_.client, hold); },
                                             [&] {
                                                 char status[KC_STATUS_TEXT_SIZE];
                                                 app_status_step(&app_, status);
                                                 while_held = drawn_chat_hash();
                                             }))
        << "the frame waited for the holder";
    EXPECT_EQ(while_held, drawn) << "the chat drawn while the lock was held differs from the last";
    EXPECT_EQ(drawn_chat_hash(), drawn) << "and once it was let go";
}

}  // namespace
}  // namespace screenstest
