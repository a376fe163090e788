/* The join screen against the protocol test server: A (a headless client,
 * the server's administrator) creates an invite, and B (the window) pastes
 * A's link and joins; a second Enter while joining sends nothing more, bad
 * text and a link naming another server are refused before anything is
 * sent, Cancel forgets the join (and its late answer is not taken for the
 * next one's), and the field takes 160 bytes. Golden of the form while
 * joining. */
#include "joininst.h"

#include <algorithm>

#include "crypto_core.h"
#include "invite_link.h"
#include "kestrune_client_jobs.h"
#include "screen_table.h"
#include "sidebar.h"
#include "signin_support.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

class JoinInstanceTest : public SigninTest {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        start_on_server();
        make_account("usera");
        a_ = others_[0];
        submit("userb", kPassword, true);
        /* A new account may be shown its recovery key first: "Later". */
        ASSERT_TRUE(pump_until([&] { return app_.screen == SCREEN_ROSTER || app_.screen == SCREEN_RKSHOW; }));
        if (app_.screen == SCREEN_RKSHOW) app_back(&app_);
        ASSERT_EQ(app_.screen, SCREEN_ROSTER);
    }

    /* A's invite to its instance, as the link A's sidebar shows. */
    std::string invite_link(uint8_t token[16]) {
        uint8_t instance[16];
        memset(instance, 0x42, sizeof instance);
        EXPECT_EQ(kestrune_client_create_invite(a_, instance, 0, 0), 0);
        kc_event ev;
        EXPECT_TRUE(answer_to_last_request(a_, &ev));
        const kc_event_instance *answer = static_cast<const kc_event_instance *>(ev.data);
        EXPECT_EQ(ev.result, 0);
        EXPECT_TRUE(answer && answer->invite_present);
        if (answer) memcpy(token, answer->invite_id, 16);
        kc_event_release(&ev);
        char link[INVITE_LINK_SIZE];
        EXPECT_EQ(invite_link_format("127.0.0.1", std::to_string(srv_.port()).c_str(), token, link, sizeof link), 0);
        return link;
    }

    /* Opens the screen as the sidebar's join tile does, and draws it. */
    void open_screen() {
        joininst_of(&app_)->joininst_reset = 1;
        app_.status_text[0] = 0;
        app_.screen = SCREEN_JOININST;
        app_frame(&app_);
        ASSERT_GE(app_.screen_window[SCREEN_JOININST], 0);
    }

    void paste_and_enter(const std::string &text) {
        q_gui_textarea_set_text(app_.gui, joininst_of(&app_)->joininst_field, text.c_str());
        focus(joininst_of(&app_)->joininst_field);
        key(ALLEGRO_KEY_ENTER, '\r');
        app_frame(&app_);
    }

    /* Whatever the screen sent by now has been handled at the server and
     * what was answered taken in (frame_round_trip). */
    void settle() { ASSERT_TRUE(frame_round_trip()); }

    size_t joins_sent() { return srv_.received_count(WIRE_FRAME_JOIN_INVITE); }

    kestrune_client *a_ = nullptr;
};

/* The link joins: "Joining…" while the answer is held, a second Enter and
 * the Join button send nothing more, and the answer goes home with the
 * success line. The server got the invite's token. */
TEST_F(JoinInstanceTest, PastedLinkJoinsOnceAndGoesHome) {
    uint8_t token[16];
    const std::string link = invite_link(token);
    open_screen();
    EXPECT_EQ(q_gui_get_focus(app_.gui), joininst_of(&app_)->joininst_field);
    EXPECT_EQ(joininst_of(&app_)->joininst_reset, 0);

    srv_.hold_replies(WIRE_FRAME_JOIN_INVITE);
    paste_and_enter(link);
    EXPECT_NE(joininst_of(&app_)->joininst_request, 0u);
    EXPECT_STREQ(app_.status_text, JOININST_JOINING_TEXT);
    EXPECT_EQ(app_.status_kind, STATUS_INFO);
    EXPECT_EQ(label(joininst_of(&app_)->joininst_status_label), JOININST_JOINING_TEXT);
    EXPECT_EQ(text_of(joininst_of(&app_)->joininst_field), link) << "the field keeps the link";
    ASSERT_TRUE(srv_.wait_for([&] { return joins_sent() == 1; }, 10000));
    key(ALLEGRO_KEY_ENTER, '\r');
    click(joininst_of(&app_)->joininst_join_button);
    settle();
    EXPECT_EQ(joins_sent(), 1u) << "a join was sent again while one is awaited";
    const std::vector<ts::Received> sent = srv_.received(WIRE_FRAME_JOIN_INVITE);
    const uint8_t *sent_token = sent.at(0).frame.fixed(63, 16);
    ASSERT_NE(sent_token, nullptr);
    EXPECT_EQ(memcmp(sent_token, token, 16), 0);

    srv_.release_replies(WIRE_FRAME_JOIN_INVITE);
    ASSERT_TRUE(pump_until([&] { return joininst_of(&app_)->joininst_request == 0; }));
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_STREQ(app_.status_text, "Joined — it appears in the bar.");
    EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
}

/* Refused before anything is sent: text that is no invite, and links that
 * name another host or port than the sign-in card's. A bare code and the
 * same server written otherwise are taken. */
TEST_F(JoinInstanceTest, BadTextAndOtherServersSendNothing) {
    uint8_t token[16];
    const std::string link = invite_link(token);
    const std::string code = link.substr(link.size() - 32), port = std::to_string(srv_.port());
    open_screen();
    const struct {
        std::string text;
        const char *want;
    } refused[] = {
        {"", JOININST_BAD_TEXT},
        {"not an invite", JOININST_BAD_TEXT},
        {link + "x", JOININST_BAD_TEXT},
        {"kestrune://example.org:" + port + "/join/" + code, JOININST_OTHER_SERVER_TEXT},
        {"kestrune://127.0.0.1:1" + port + "/join/" + code, JOININST_OTHER_SERVER_TEXT},
        {"kestrune://127.0.0.1/join/" + code, JOININST_OTHER_SERVER_TEXT}, /* the default port */
        {"https://evil@127.0.0.1:" + port + "/join/" + code, JOININST_OTHER_SERVER_TEXT},
    };
    for (const auto &r : refused) {
        paste_and_enter(r.text);
        EXPECT_STREQ(app_.status_text, r.want) << r.text;
        EXPECT_EQ(app_.status_kind, STATUS_ERROR) << r.text;
        EXPECT_EQ(joininst_of(&app_)->joininst_request, 0u) << r.text;
        EXPECT_EQ(app_.screen, SCREEN_JOININST);
    }
    settle();
    EXPECT_EQ(joins_sent(), 0u) << "a refused text reached the server";

    /* The answer is held until the join was seen awaited: on a loaded
     * machine it could come within the frame that sent it. */
    srv_.hold_replies(WIRE_FRAME_JOIN_INVITE);
    paste_and_enter("  " + code + "\n");
    EXPECT_NE(joininst_of(&app_)->joininst_request, 0u) << "a bare code goes to the signed-in server";
    srv_.release_replies(WIRE_FRAME_JOIN_INVITE);
    ASSERT_TRUE(pump_until([&] { return joininst_of(&app_)->joininst_request == 0; }));
    EXPECT_EQ(joins_sent(), 1u);
}

/* A well-formed link to this server whose invite nobody issued is refused
 * by the server: "Unknown invite." on the join screen, which keeps the
 * link; the issued one joins after it. */
TEST_F(JoinInstanceTest, AnInviteNobodyIssuedIsUnknown) {
    uint8_t token[16];
    const std::string issued = invite_link(token);
    uint8_t forged[16];
    memcpy(forged, token, sizeof forged);
    forged[0] ^= 0x5a;
    char link[INVITE_LINK_SIZE];
    ASSERT_EQ(invite_link_format("127.0.0.1", std::to_string(srv_.port()).c_str(), forged, link, sizeof link), 0);
    open_screen();
    srv_.hold_replies(WIRE_FRAME_JOIN_INVITE);
    paste_and_enter(link);
    ASSERT_NE(joininst_of(&app_)->joininst_request, 0u);
    srv_.release_replies(WIRE_FRAME_JOIN_INVITE);
    ASSERT_TRUE(pump_until([&] { return joininst_of(&app_)->joininst_request == 0; }));
    EXPECT_STREQ(app_.status_text, "Unknown invite.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_EQ(app_.screen, SCREEN_JOININST);
    EXPECT_EQ(text_of(joininst_of(&app_)->joininst_field), std::string(link));

    paste_and_enter(issued);
    ASSERT_TRUE(pump_until([&] { return joininst_of(&app_)->joininst_request == 0; }));
    EXPECT_STREQ(app_.status_text, "Joined \xE2\x80\x94 it appears in the bar.");
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
}

TEST(JoinInstanceLinks, SameServerOnly) {
    const std::string code = "00112233445566778899aabbccddeeff";
    const struct {
        const char *text, *server;
        int want;
    } cases[] = {
        {"00112233445566778899aabbccddeeff", "chat.example:7421", 1},
        {"kestrune://chat.example:7421/join/", "chat.example:7421", 1},
        {"kestrune://Chat.EXAMPLE:7421/join/", "chat.example:7421", 1},
        {" \tkestrune://chat.example:7421/join/", "chat.example:7421", 1},
        {"chat.example:7421/join/", "chat.example:7421", 1},
        {"kestrune://chat.example:7420/join/", "chat.example", 1}, /* both on the default port */
        {"kestrune://chat.example/join/", "chat.example:7420", 1},
        {"kestrune://[::1]:7421/join/", "[::1]:7421", 1},
        {"kestrune://[::1]:7421/join/", "[::1]:7422", 0},
        {"kestrune://chat.example:7421/join/", "chat.example:7422", 0},
        {"kestrune://chat.example:7421/join/", "other.example:7421", 0},
        {"kestrune://chat.example.evil:7421/join/", "chat.example:7421", 0},
        {"kestrune://\xC3\x84.example:7421/join/", "\xC3\xA4.example:7421", 0}, /* ASCII letters only */
        {"kestrune://chat.example:7421/x/join/", "chat.example:7421", 1},
        {"kestrune://chat.example:74210000000000000000/join/", "chat.example:7421000000000000", 0},
        {"kestrune://:7421/join/", "chat.example:7421", 0},
        {"/join/", "chat.example:7421", 0},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        if (text.find("/join/") != std::string::npos) text += code;
        EXPECT_EQ(joininst_link_matches(text.c_str(), c.server), c.want) << text << " on " << c.server;
    }
    const std::string long_host = "kestrune://" + std::string(200, 'a') + ":7421/join/" + code;
    EXPECT_EQ(joininst_link_matches(long_host.c_str(), (std::string(127, 'a') + ":7421").c_str()), 0)
        << "a host the split would cut is not compared";
    EXPECT_EQ(joininst_link_matches(nullptr, "x"), 0);
    EXPECT_EQ(joininst_link_matches("x", nullptr), 0);
}

/* Cancel while joining goes home and forgets the join: its answer is not
 * reported, and it is not taken for the next join's answer either. Escape
 * goes home too but keeps the join. */
TEST_F(JoinInstanceTest, CancelForgetsTheJoin) {
    uint8_t token[16];
    const std::string link = invite_link(token);
    open_screen();
    srv_.hold_replies(WIRE_FRAME_JOIN_INVITE);
    paste_and_enter(link);
    ASSERT_NE(joininst_of(&app_)->joininst_request, 0u);
    click(joininst_of(&app_)->joininst_cancel_button);
    EXPECT_EQ(joininst_of(&app_)->joininst_request, 0u);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    srv_.release_replies(WIRE_FRAME_JOIN_INVITE);
    settle();
    EXPECT_STRNE(app_.status_text, "Joined — it appears in the bar.");
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);

    /* The next join is answered "Unknown invite.", after a while. */
    srv_.set_reply(47, 167, ts::Writer().u8(68, 1).bytes());
    srv_.hold_replies(WIRE_FRAME_JOIN_INVITE);
    open_screen();
    EXPECT_EQ(text_of(joininst_of(&app_)->joininst_field), "") << "a new visit starts empty";
    paste_and_enter(link);
    ASSERT_NE(joininst_of(&app_)->joininst_request, 0u);
    settle();
    EXPECT_NE(joininst_of(&app_)->joininst_request, 0u) << "the cancelled join's answer was taken for this one";
    EXPECT_STREQ(app_.status_text, JOININST_JOINING_TEXT);
    /* Escape goes home but keeps the join: its answer is still reported. */
    key(ALLEGRO_KEY_ESCAPE, 27);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    EXPECT_NE(joininst_of(&app_)->joininst_request, 0u);
    srv_.release_replies(WIRE_FRAME_JOIN_INVITE);
    ASSERT_TRUE(pump_until([&] { return joininst_of(&app_)->joininst_request == 0; }));
    EXPECT_STREQ(app_.status_text, "Unknown invite.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
}

/* The field takes 160 bytes: a 161st character is not taken. The window
 * makes no instances, so the screen says where they come from, above the
 * field. Golden of the form with a code while joining. */
TEST_F(JoinInstanceTest, FieldLimitAndGolden) {
    open_screen();
    const joininst_state *r = joininst_of(&app_);
    std::string about = q_gui_label_get_text(app_.gui, r->joininst_about_label);
    std::replace(about.begin(), about.end(), '\n', ' ');
    EXPECT_EQ(about,
              "Instances are set up by the people who run the server, not in this window. To join one, ask one of its "
              "members for an invite link.");
    EXPECT_LT(q_gui_get_widget(app_.gui, r->joininst_about_label)->y,
              q_gui_get_widget(app_.gui, r->joininst_prompt_label)->y);
    type(std::string(JOININST_FIELD_MAX + 1, '7'));
    EXPECT_EQ(text_of(joininst_of(&app_)->joininst_field), std::string(JOININST_FIELD_MAX, '7'));

    srv_.hold_replies(WIRE_FRAME_JOIN_INVITE);
    q_gui_textarea_set_text(app_.gui, joininst_of(&app_)->joininst_field, "");
    type("00112233445566778899aabbccddeeff");
    key(ALLEGRO_KEY_ENTER, '\r');
    ASSERT_NE(joininst_of(&app_)->joininst_request, 0u);
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 2, (float)app_.display_h - 2, 0, app_.display));
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "joininst");
    al_destroy_bitmap(shot);
    srv_.release_replies(WIRE_FRAME_JOIN_INVITE);
}

}  // namespace
}  // namespace screenstest
