/* Names instead of ids, against the protocol test server: a direct chat
 * someone else started shows its peer in the home list, the chat's title
 * and search results ("Member 1a2b3c4d" while nothing is known, the name
 * once the peer's profile arrived), and the quote of a reply names who
 * wrote the quoted message. */
#include <string>
#include <vector>

#include "chat_composer.h"
#include "chat_view.h"
#include "conv_actions.h"
#include "groupinfo.h"
#include "home_screen.h"
#include "msg_conv.h"
#include "screen_table.h"
#include "search.h"
#include "signin_support.h"

namespace screenstest {
namespace {

class NamesShownTest : public SigninTest {
protected:
    /* userb (headless, no profile yet) starts a direct chat with usera and
     * says "Hello there"; its id into conv and userb's into b_id. */
    void chat_from_b(uint8_t conv[16], uint8_t b_id[16]) {
        ASSERT_NO_FATAL_FAILURE(make_account("userb"));
        kestrune_client *b = others_.back();
        kestrune_client_status st;
        kestrune_client_get_status(b, &st);
        memcpy(b_id, st.user_id.b, 16);
        ASSERT_EQ(kestrune_client_lookup_user(b, "usera"), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(b, &rec) == 1; }, 10000));
        conv_id chat;
        ASSERT_EQ(kestrune_client_start_chat(b, &rec, nullptr, &chat), 0);
        chat.to(conv);
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_send_text(b, conv, "Hello there") == 0; }, 10000));
        ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv) > 0; }));
    }

    std::string row_name(const uint8_t conv[16]) {
        char name[80];
        roster_row_name(&app_, conv_id::from(conv), name, sizeof name);
        return name;
    }

    std::string search_name(const uint8_t conv[16]) {
        char name[SEARCH_NAME_SIZE];
        search_chat_name(&app_, conv, name);
        return name;
    }
};

/* A chat userb started: "Member …" of userb's id before anything is known
 * (never the conversation's id), on the row, the opened chat's title and a
 * search hit; once userb calls itself "Bea", the name everywhere, and the
 * quote of usera's reply to userb's text names "Bea". */
TEST_F(NamesShownTest, ADirectChatStartedByThePeerShowsThePeer) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    uint8_t conv[16], b_id[16];
    ASSERT_NO_FATAL_FAILURE(chat_from_b(conv, b_id));
    kestrune_client *b = others_.back();

    char unknown[32];
    snprintf(unknown, sizeof unknown, "Member %02x%02x%02x%02x", b_id[0], b_id[1], b_id[2], b_id[3]);
    char conv_id_name[32];
    snprintf(conv_id_name, sizeof conv_id_name, "Conversation %02x%02x", conv[0], conv[1]);
    const std::string before = row_name(conv);
    EXPECT_NE(before, conv_id_name);
    /* A peer profile may already be on its way: either is a name, not an id
     * of the conversation. */
    EXPECT_TRUE(before == unknown || before == "userb") << before;

    /* Clicked on the home list: the chat opens under the row's name. */
    app_frame(&app_);
    const float s = app_.ui_scale, rh = 2.0f * (float)al_get_font_line_height(app_.fonts.font) + 16;
    click_at(16 * s + ((float)app_.display_w - 32 * s) / 3, roster_of(&app_)->roster_list_top + rh / 2);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    ASSERT_TRUE(app_.open_conv.is(conv));
    EXPECT_EQ(std::string(app_.open_conv_title), before);

    /* userb names itself: the row, a search hit and the quote follow. */
    ASSERT_EQ(kestrune_client_save_profile(b, "Bea", ""), 0);
    ASSERT_TRUE(pump_until([&] { return row_name(conv) == "Bea"; })) << row_name(conv);
    EXPECT_EQ(search_name(conv), "Bea");
    search_open(&app_);
    app_frame(&app_);
    q_gui_textarea_set_text(app_.gui, search_of(&app_)->search_query_area, "Hello");
    app_frame(&app_);
    ASSERT_TRUE(pump_until([&] { return !search_of(&app_)->search_local_running; })); /* beside the worker */
    ASSERT_GE(search_of(&app_)->search_local_count, 1u);
    EXPECT_TRUE(search_of(&app_)->search_local_hits[0].conv.is(conv));
    EXPECT_EQ(search_name(search_of(&app_)->search_local_hits[0].conv.b), "Bea");

    ASSERT_EQ(chat_open(&app_, conv, ""), 0);
    EXPECT_STREQ(app_.open_conv_title, "Bea");
    ms_msg_view hello;
    ASSERT_EQ(
        kestrune_client_message_at(app_.client, conv, kestrune_client_message_count(app_.client, conv) - 1, &hello), 0);
    ASSERT_EQ(memcmp(hello.sender.b, b_id, 16), 0);
    chat_set_reply(&app_, &hello, 0);
    EXPECT_STREQ(chat_of(&app_)->reply_author, "Bea");
    char author[80];
    chat_quote_author(&app_, conv_id::from(conv), user_id::from(b_id), author, sizeof author);
    EXPECT_STREQ(author, "Bea");
    chat_quote_author(&app_, conv_id::from(conv), app_.own_user_id, author, sizeof author);
    EXPECT_STREQ(author, "You");
    /* Someone this device knows nothing of, once the chat's title (which
     * names its peer) is no help: the unknown-member text. */
    app_.open_conv_title[0] = 0;
    uint8_t stranger[16];
    memset(stranger, 0x5c, sizeof stranger);
    chat_quote_author(&app_, conv_id::from(conv), user_id::from(stranger), author, sizeof author);
    EXPECT_STREQ(author, "Member 5c5c5c5c");
}

/* A display name of the longest kind (64 bytes) ending in an emoji
 * sequence reaches the home list's row and the chat's header whole: a
 * buffer one byte short cut the woman technologist's laptop off. */
TEST_F(NamesShownTest, ALongNameEndingInAnEmojiSequenceIsShownWhole) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    uint8_t conv[16], b_id[16];
    ASSERT_NO_FATAL_FAILURE(chat_from_b(conv, b_id));
    kestrune_client *b = others_.back();
    const std::string tech = "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB";
    const std::string name = std::string(64 - tech.size(), 'b') + tech;
    ASSERT_EQ(kestrune_client_save_profile(b, name.c_str(), ""), 0);
    ASSERT_TRUE(pump_until([&] { return row_name(conv) == name; })) << row_name(conv);
    kestrune_home_row rows[4];
    uint32_t order[4], total = 0;
    const size_t n = kestrune_client_home_rows(app_.client, rows, order, 4, &total);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(std::string(rows[0].name), name);
    kestrune_chat_header head;
    ASSERT_EQ(kestrune_client_chat_header(app_.client, conv_id::from(conv), &head), 0);
    EXPECT_EQ(std::string(head.name), name);
    ASSERT_EQ(chat_open(&app_, conv, ""), 0);
    EXPECT_EQ(std::string(app_.open_conv_title), name);
}

/* Notices read as this user reads them: a join notice names the member as
 * this device names them now ("userb joined", sent by one who knew only
 * the user name, reads "Bea joined"), and "You joined" for the user; a
 * rename says who renamed to what, "You renamed …" on the renamer's own
 * device and the renamer's name on the others'. */
TEST_F(NamesShownTest, NoticesNameWhoDidWhat) {
    ASSERT_NO_FATAL_FAILURE(sign_up_to_roster("usera"));
    ASSERT_NO_FATAL_FAILURE(make_account("userc"));
    ASSERT_NO_FATAL_FAILURE(make_account("userb"));
    kestrune_client *b = others_.back();
    kestrune_member_entry members[2];
    ASSERT_NO_FATAL_FAILURE(looked_up_member(b, "usera", &members[0]));
    ASSERT_NO_FATAL_FAILURE(looked_up_member(b, "userc", &members[1]));
    uint8_t conv[16], key[32];
    memset(conv, 0x6e, sizeof conv);
    memset(key, 0x44, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(b, conv, key, members, 2), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_can_send(b, conv) == 1; }, 10000));
    /* usera holds the group before b names itself to it. */
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv) == 3; }));
    ASSERT_EQ(kestrune_client_save_profile(b, "Bea", ""), 0);
    ASSERT_EQ(kestrune_client_send_notice(b, conv, "usera joined"), 0);
    ASSERT_EQ(kestrune_client_send_notice(b, conv, "userb joined"), 0);
    ASSERT_EQ(kestrune_client_send_notice(b, conv, "nobody joined"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv) >= 3; }));
    /* The notices as the chat shows them, oldest first. */
    auto shown = [&](kestrune_client *c, const uint8_t *in) {
        std::vector<std::string> out;
        const uint32_t n = kestrune_client_message_count(c, in);
        for (uint32_t i = 0; i < n; i++) {
            ms_msg_view m;
            if (kestrune_client_message_at(c, in, i, &m) != 0 || m.type != CONTENT_NOTICE) continue;
            char text[MS_TEXT_MAX + 1], line[MS_TEXT_MAX + 1];
            chat_stored_text(&m, 0, text);
            if (c == app_.client)
                chat_notice_shown(&app_, &m, text, line, sizeof line);
            else
                snprintf(line, sizeof line, "%s", text);
            out.push_back(line);
        }
        return out;
    };
    ASSERT_TRUE(pump_until([&] {
        const auto n = shown(app_.client, conv);
        return n.size() >= 3 && n[1] == "Bea joined";
    })) << testing::PrintToString(shown(app_.client, conv));
    EXPECT_EQ(shown(app_.client, conv), (std::vector<std::string>{"You joined", "Bea joined", "nobody joined"}));

    ASSERT_EQ(chat_open(&app_, conv, "group"), 0);
    /* Typing in a group says who. */
    ASSERT_EQ(kestrune_client_send_typing(b, conv), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_peer_typing(app_.client, conv) == 1; }));
    char info[256] = "";
    (void)chat_info_line(&app_, info, sizeof info, nullptr);
    EXPECT_STREQ(info, "Bea is typing\xE2\x80\xA6");
    text_line_set(&groupinfo_of(&app_)->groupinfo_rename_line, "Crew");
    groupinfo_rename(&app_);
    ASSERT_TRUE(pump_until([&] {
        const auto n = shown(app_.client, conv);
        return n.size() == 4;
    }));
    EXPECT_EQ(shown(app_.client, conv).back(),
              "You renamed the group to \xE2\x80\x9C"
              "Crew\xE2\x80\x9D.");
    ASSERT_TRUE(srv_.wait_for([&] { return shown(b, conv).size() == 4; }, 10000));
    EXPECT_EQ(shown(b, conv).back(),
              "usera renamed the group to \xE2\x80\x9C"
              "Crew\xE2\x80\x9D.");
}

}  // namespace
}  // namespace screenstest
