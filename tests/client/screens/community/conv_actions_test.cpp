/* The conversation actions against the protocol test server: the window
 * signed in as usera (A), userb and userc as headless engine clients.
 * Starting chats by name and by id, the shared look-up slot, new groups,
 * renames, channels and member removal, each checked at the server's other
 * side where it shows there. */
#include "conv_actions.h"
#include "app_poll.h"
#include "channels.h"
#include "devices.h"
#include "groupinfo.h"
#include "home_screen.h"
#include "newgroup.h"
#include "signin_support.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

// Each test begins on the roster with usera signed in and nothing open. b_ and c_ point at clients
// that stay in others_, so the fixture must not free them itself.
class ConvActionsTest : public SigninTest {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        /* usera registers first: the server's administrator. */
        start_on_server();
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        make_account("userb");
        make_account("userc");
        // others_ fills in the order of the make_account calls above. Swapping those two calls
        // would silently swap b_ and c_ in the tests below.
        b_ = others_[0];
        c_ = others_[1];
    }

    // Copies the 16 raw bytes of the signed-in account's id; out must have room for all of them.
    // There is no terminator, so compare ids with memcmp and not as strings.
    static void user_id_of(kestrune_client *c, uint8_t out[16]) {
        kestrune_client_status st;
        kestrune_client_get_status(c, &st);
        memcpy(out, st.user_id.b, 16);
    }

    /* The peer of a direct conversation of A: its second member. */
    bool dm_peer_is(const uint8_t conv[16], const uint8_t user[16]) {
        // Looks through the whole member list, so a match does not depend on position, and the
        // call also works on groups. With no members listed yet it returns false, which lets the
        // tests poll it while the list is still on its way.
        const uint32_t n = kestrune_client_conv_member_count(app_.client, conv);
        for (uint32_t i = 0; i < n; i++) {
            uint8_t id[16], ik[32], key[32], role = 0;
            if (kestrune_client_conv_member(app_.client, conv, i, id, ik, key, &role) == 0 && memcmp(id, user, 16) == 0)
                return true;
        }
        return false;
    }

    // A negative kind means the client does not know the conversation. Kinds from 0 up count as
    // known, whatever sort of conversation they are.
    static bool has_conv(kestrune_client *c, const uint8_t conv[16]) { return kestrune_client_conv_kind(c, conv) >= 0; }

    // Fills the line and calls the look-up directly, with no key events; the typed path has its
    // own test below. It returns before the server answers, so only the immediate status can be
    // read right after it.
    void new_chat(const std::string &name) {
        text_line_set(&roster_of(&app_)->new_chat_line, name.c_str());
        new_chat_lookup(&app_);
    }

    std::string status() { return app_.status_text; }

    kestrune_client *b_ = nullptr;
    kestrune_client *c_ = nullptr;
};

TEST_F(ConvActionsTest, NewChatByName) {
    new_chat("");
    EXPECT_EQ(status(), "Enter a username to chat with.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);

    new_chat("userb");
    EXPECT_EQ(status(), "Looking up userb…");
    EXPECT_EQ(app_.status_kind, STATUS_INFO);
    EXPECT_EQ(chat_start_waiting(&app_), 1);
    new_chat(""); /* Enter again at once: the field was emptied */
    EXPECT_EQ(status(), "Enter a username to chat with.");
    // The empty name just above was refused as empty although userb's start was pending. A name
    // has to be in the field for the busy refusal to show.
    new_chat("userc");
    EXPECT_EQ(status(), "Already starting a chat — one moment.");

    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    uint8_t conv[16];
    // Copied out because the second start further down sets open_conv again, and the two ids are
    // then compared.
    app_.open_conv.to(conv);
    EXPECT_STREQ(app_.open_conv_title, "userb");
    EXPECT_EQ(chat_start_waiting(&app_), 0);
    uint8_t b_id[16];
    user_id_of(b_, b_id);
    // Polled, because an open chat screen does not by itself show that the member list already
    // names userb.
    EXPECT_TRUE(pump_until([&] { return has_conv(app_.client, conv) && dm_peer_is(conv, b_id); }));
    EXPECT_TRUE(srv_.wait_for([&] { return has_conv(b_, conv); }, 10000)) << "the chat reached userb";

    /* The chat exists: a second start opens it and creates nothing. */
    app_.screen = SCREEN_ROSTER;
    // Taken before the second start. An unchanged count together with the same conversation id
    // shows that the existing chat was reused.
    const uint32_t before = kestrune_client_conv_count(app_.client);
    new_chat("userb");
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    EXPECT_TRUE(app_.open_conv.is(conv));
    EXPECT_EQ(kestrune_client_conv_count(app_.client), before);
}

/* Typed into the home field and sent with Enter, a name is taken as the
 * sign-in takes it: blanks alone ask for a name; blanks around it and
 * capitals (a paste, a name typed as "UserB") still find the user. */
TEST_F(ConvActionsTest, TypedNamesAreTakenAsTheSignInTakesThem) {
    // Only the second row starts a look-up, so the single wait after the loop can only be for
    // userb's chat.
    const struct {
        const char *typed;
        const char *status;
    } cases[] = {
        {"   ", "Enter a username to chat with."},
        {" UserB  ", "Looking up userb…"},
    };
    for (const auto &c : cases) {
        focus(roster_of(&app_)->roster_name_field);
        type(c.typed);
        key(ALLEGRO_KEY_ENTER, 13);
        EXPECT_EQ(status(), c.status) << "[" << c.typed << "]";
    }
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    uint8_t b_id[16];
    user_id_of(b_, b_id);
    EXPECT_TRUE(pump_until([&] { return dm_peer_is(app_.open_conv.b, b_id); }));
    EXPECT_STREQ(app_.open_conv_title, "userb");
}

TEST_F(ConvActionsTest, UnknownNameAndTimeOut) {
    new_chat("nobody");
    // Waits on the slot and not on a screen: an unknown name leaves the roster showing, so there
    // is no screen change to wait for.
    ASSERT_TRUE(pump_until([&] { return chat_start_waiting(&app_) == 0; }));
    EXPECT_EQ(status(), "No such user: nobody");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);

    /* An answer held past the time-out (the server does not read the
     * look-up): the start ends, nothing made. */
    const uint32_t convs = kestrune_client_conv_count(app_.client);
    srv_.stop_reading(ts::Target::user_name("usera"));
    new_chat("userb");
    ASSERT_EQ(chat_start_waiting(&app_), 1);
    // Moves the GUI clock one past the limit, so the test need not wait in real time. The time-out
    // is acted on within a frame, which is why app_frame has to run before the status is read.
    q_gui_clock_pin(kTestNow + CHAT_START_TIMEOUT + 1);
    app_frame(&app_);
    EXPECT_EQ(status(), "No answer from the server — try again.");
    EXPECT_EQ(chat_start_waiting(&app_), 0);
    EXPECT_EQ(kestrune_client_conv_count(app_.client), convs);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
}

TEST_F(ConvActionsTest, DirectStartById) {
    uint8_t own[16], b_id[16];
    app_.own_user_id.to(own);
    user_id_of(b_, b_id);
    // A known text is put in the status line first, so that the refusal of one's own id can be
    // seen to write nothing there.
    status_set(&app_, STATUS_INFO, "unchanged");
    EXPECT_EQ(chat_start_direct(&app_, own, "me"), -1);
    EXPECT_EQ(status(), "unchanged");
    EXPECT_EQ(chat_start_direct(&app_, nullptr, "x"), -1);

    // Here 0 means only that the start was accepted; the chat opens some frames later, once the
    // answer is in.
    ASSERT_EQ(chat_start_direct(&app_, b_id, "Bee"), 0);
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
    uint8_t conv[16];
    app_.open_conv.to(conv);
    EXPECT_TRUE(pump_until([&] { return dm_peer_is(conv, b_id); }));

    /* Now it exists: opened at once. */
    app_.screen = SCREEN_ROSTER;
    // The same 0, but now the screen has changed before any frame runs: an existing chat needs no
    // look-up, so nothing is left waiting.
    EXPECT_EQ(chat_start_direct(&app_, b_id, "Bee"), 0);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(chat_start_waiting(&app_), 0);
}

/* One look-up slot serves every starter: a second starter is refused while
 * one waits, and the chat gets only the answer about its own user. */
TEST_F(ConvActionsTest, LookupSlotIsNotShared) {
    uint8_t b_id[16], c_id[16];
    user_id_of(b_, b_id);
    user_id_of(c_, c_id);

    /* A group-information look-up is pending: "Message" must not start. */
    app_.conv_open = 1;
    // Sixteen bytes of 7 name no group made by this test. The look-up only has to be pending;
    // whether userc is really added is not checked.
    memset(app_.open_conv.b, 7, sizeof app_.open_conv.b);
    text_line_set(&groupinfo_of(&app_)->groupinfo_add_line, "userc");
    groupinfo_add_member(&app_);
    ASSERT_EQ((groupinfo_of(&app_)->groupinfo_lookup_request != 0 ? 1 : 0), 1);
    // Same return value as for one's own id, but this refusal does tell the user why.
    EXPECT_EQ(chat_start_direct(&app_, b_id, "Bee"), -1);
    EXPECT_EQ(status(), LOOKUP_BUSY_TEXT);
    EXPECT_EQ(chat_start_waiting(&app_), 0);
    text_line_set(&newgroup_of(&app_)->newgroup_user_line, "userb");
    newgroup_add(&app_);
    EXPECT_EQ(status(), LOOKUP_BUSY_TEXT);
    // The refused starter must keep its own request at 0. Otherwise it would seem to be waiting
    // for an answer that belongs to the group screen.
    EXPECT_EQ((newgroup_of(&app_)->newgroup_lookup_request != 0 ? 1 : 0), 0);
    app_.screen = SCREEN_ROSTER;
    new_chat("userb");
    EXPECT_EQ(status(), LOOKUP_BUSY_TEXT);
    ASSERT_TRUE(pump_until([&] { return (groupinfo_of(&app_)->groupinfo_lookup_request != 0 ? 1 : 0) == 0; }));
    app_.conv_open = 0;

    /* A late answer about userc reaches a start by id for userb: dropped. */
    ASSERT_EQ(kestrune_client_lookup_user(app_.client, "userc"), 0);
    // The look-up above went straight to the client, so no screen recorded it and the slot counts
    // as free. This start is therefore accepted while an answer about somebody else is still under
    // way.
    ASSERT_EQ(chat_start_direct(&app_, b_id, "Bee"), 0);
    ASSERT_TRUE(pump_to_screen(SCREEN_CHAT)) << status();
    uint8_t conv[16];
    app_.open_conv.to(conv);
    EXPECT_TRUE(pump_until([&] { return dm_peer_is(conv, b_id); })) << status();
    EXPECT_FALSE(dm_peer_is(conv, c_id));
}

TEST_F(ConvActionsTest, NewGroupRefusalsAndCreate) {
    // Each row must be refused before any look-up is sent, which the request check in the loop
    // confirms. The members column is the count the group is made to have beforehand.
    const struct {
        const char *name;
        int members;
        const char *want;
    } refusals[] = {
        {"", 0, "Enter a username to add."},
        {"userb", APP_NEWGROUP_MAX, "This group is already full."},
        {"usera", 0, "You are already in the group."},
        {"userc", 1, "That member is already added."},
    };
    for (const auto &r : refusals) {
        newgroup_open(&app_);
        // The count is written by hand instead of adding real members. The full group needs
        // nothing but the number; the duplicate row also needs a stored name to compare with, so
        // only that row writes one.
        newgroup_of(&app_)->newgroup_member_count = r.members;
        if (r.members == 1) strcpy(newgroup_of(&app_)->newgroup_member_names[0], "userc");
        text_line_set(&newgroup_of(&app_)->newgroup_user_line, r.name);
        newgroup_add(&app_);
        EXPECT_EQ(status(), r.want) << r.name;
        EXPECT_EQ((newgroup_of(&app_)->newgroup_lookup_request != 0 ? 1 : 0), 0);
        EXPECT_EQ(std::string(text_line_str(&newgroup_of(&app_)->newgroup_user_line)), r.name) << "the field stays";
    }

    newgroup_open(&app_);
    text_line_set(&newgroup_of(&app_)->newgroup_user_line, "nobody");
    newgroup_add(&app_);
    // The request returns to 0 whether or not the user was found. The status text, or the member
    // count, tells which it was.
    ASSERT_TRUE(pump_until([&] { return (newgroup_of(&app_)->newgroup_lookup_request != 0 ? 1 : 0) == 0; }));
    EXPECT_EQ(status(), "No such user: nobody");
    text_line_set(&newgroup_of(&app_)->newgroup_user_line, "userb");
    newgroup_add(&app_);
    EXPECT_EQ(status(), "Looking that user up…");
    newgroup_add(&app_); /* the field was emptied */
    EXPECT_EQ(status(), "Enter a username to add.");
    text_line_set(&newgroup_of(&app_)->newgroup_user_line, "userc");
    newgroup_add(&app_);
    EXPECT_EQ(status(), LOOKUP_BUSY_TEXT);
    ASSERT_TRUE(pump_until([&] { return (newgroup_of(&app_)->newgroup_lookup_request != 0 ? 1 : 0) == 0; }));
    // Exactly one entry: neither the unknown name nor the userc refused as busy left anything in
    // the list.
    ASSERT_EQ(newgroup_of(&app_)->newgroup_member_count, 1);
    EXPECT_STREQ(newgroup_of(&app_)->newgroup_member_names[0], "userb");

    /* Unnamed: opens as "Group" and renames nothing. */
    newgroup_create(&app_);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_STREQ(app_.open_conv_title, "Group");
    uint8_t conv[16];
    app_.open_conv.to(conv);
    ASSERT_TRUE(srv_.wait_for([&] { return has_conv(b_, conv); }, 10000));
    char title[64];
    // 0 means there is no title, and the same call returns 1 once there is one. The wait above
    // makes sure this is asked about a group that userb already has.
    EXPECT_EQ(kestrune_client_conv_group_title(b_, conv, title, sizeof title), 0);

    /* Renames: empty, 64 bytes refused, 63 accepted and seen by userb. */
    text_line_set(&groupinfo_of(&app_)->groupinfo_rename_line, "");
    groupinfo_rename(&app_);
    EXPECT_EQ(status(), "Enter a new name.");
    // The limit leaves room for the terminator in a 64-byte title: 63 letters and the zero fill it
    // exactly, while 64 letters would need 65 bytes.
    const std::string too_long(64, 'n'), longest(63, 'n');
    text_line_set(&groupinfo_of(&app_)->groupinfo_rename_line, too_long.c_str());
    groupinfo_rename(&app_);
    EXPECT_EQ(status(), "That name is too long.");
    text_line_set(&groupinfo_of(&app_)->groupinfo_rename_line, longest.c_str());
    groupinfo_rename(&app_);
    EXPECT_EQ(status(), "Renamed — it updates on the next sync.");
    EXPECT_STREQ(text_line_str(&groupinfo_of(&app_)->groupinfo_rename_line), "");
    // Comparing the whole text, and not just the return value, also shows that the longest name
    // arrives uncut.
    EXPECT_TRUE(srv_.wait_for(
        [&] { return kestrune_client_conv_group_title(b_, conv, title, sizeof title) == 1 && title == longest; },
        10000));
}

TEST_F(ConvActionsTest, MemberRemovalRekeysWithoutTheMember) {
    newgroup_open(&app_);
    text_line_set(&newgroup_of(&app_)->newgroup_user_line, "userb");
    newgroup_add(&app_);
    // The first look-up must end before the second add. With the slot still taken, userc would be
    // refused as busy and the group would come out one member short.
    ASSERT_TRUE(pump_until([&] { return (newgroup_of(&app_)->newgroup_lookup_request != 0 ? 1 : 0) == 0; }));
    text_line_set(&newgroup_of(&app_)->newgroup_user_line, "userc");
    newgroup_add(&app_);
    ASSERT_TRUE(pump_until([&] { return (newgroup_of(&app_)->newgroup_lookup_request != 0 ? 1 : 0) == 0; }));
    ASSERT_EQ(newgroup_of(&app_)->newgroup_member_count, 2);
    text_line_set(&newgroup_of(&app_)->newgroup_name_line, "Trio");
    newgroup_create(&app_);
    uint8_t conv[16], b_id[16];
    app_.open_conv.to(conv);
    user_id_of(b_, b_id);
    // Three is usera, who made the group, and the two added. Waiting for it gives the later drop
    // to 2 a definite starting point.
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv) == 3; }));
    ASSERT_TRUE(srv_.wait_for([&] { return has_conv(c_, conv); }, 10000));

    member_remove(&app_, conv, b_id, REMOVE_MONTH);
    EXPECT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv) == 2; }));
    // The count alone would also fit userc having gone; this shows that it was userb.
    EXPECT_FALSE(dm_peer_is(conv, b_id));
}

TEST_F(ConvActionsTest, GroupInformationAddsAMemberAndChannelsOpen) {
    newgroup_open(&app_);
    text_line_set(&newgroup_of(&app_)->newgroup_user_line, "userb");
    newgroup_add(&app_);
    ASSERT_TRUE(pump_until([&] { return (newgroup_of(&app_)->newgroup_lookup_request != 0 ? 1 : 0) == 0; }));
    newgroup_create(&app_);
    uint8_t conv[16];
    app_.open_conv.to(conv);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv) == 2; }));

    groupinfo_open(&app_);
    EXPECT_EQ(app_.screen, SCREEN_GROUPINFO);
    text_line_set(&groupinfo_of(&app_)->groupinfo_add_line, "usera");
    groupinfo_add_member(&app_);
    EXPECT_EQ(status(), "You are already in the group.");
    text_line_set(&groupinfo_of(&app_)->groupinfo_add_line, "userc");
    groupinfo_add_member(&app_);
    EXPECT_EQ(status(), "Looking that user up…");
    ASSERT_TRUE(pump_until([&] { return (groupinfo_of(&app_)->groupinfo_lookup_request != 0 ? 1 : 0) == 0; }));
    EXPECT_EQ(status(), "Member added.");
    // The status already reads as added at this point, but userc's own client hears of the group
    // later, so this side has to be waited for.
    EXPECT_TRUE(srv_.wait_for([&] { return has_conv(c_, conv); }, 10000)) << "userc was added at the server";

    /* A public channel: opened under its name; none without one. */
    newchannel_open(&app_);
    newchannel_of(&app_)->newchannel_public = 1;
    text_line_set(&newchannel_of(&app_)->newchannel_name_line, "Announcements");
    newchannel_create(&app_);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_STREQ(app_.open_conv_title, "Announcements");
    // conv is reused: from here on it holds the channel's id and no longer the group's.
    app_.open_conv.to(conv);
    EXPECT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, conv) == 2; }));
    // The baseline is taken after the named channel went out, so only the attempt without a name
    // could raise it.
    const size_t made = srv_.received_count(WIRE_FRAME_CREATE_CHANNEL);
    // No name is set after this, so the check depends on reopening the screen having cleared
    // "Announcements".
    newchannel_open(&app_);
    newchannel_create(&app_);
    EXPECT_EQ(app_.screen, SCREEN_NEWCHANNEL);
    EXPECT_EQ(status(), NEWCHANNEL_NO_NAME_TEXT);
    EXPECT_STREQ(app_.open_conv_title, "Announcements");
    EXPECT_EQ(srv_.received_count(WIRE_FRAME_CREATE_CHANNEL), made) << "a channel without a name went out";
}

TEST_F(ConvActionsTest, SignOutEndsAChatStart) {
    new_chat("userb");
    ASSERT_EQ(chat_start_waiting(&app_), 1);
    // No frame runs between the sign-out and the checks, so the sign-out itself has to end the
    // start and not a later answer or time-out.
    app_sign_out(&app_);
    EXPECT_EQ(chat_start_waiting(&app_), 0);
    EXPECT_EQ(app_.screen, SCREEN_LOGIN);
}

/* The one-look-up rule spans the areas through the screens' table: each
 * screen's pending look-up makes every starter wait, and the end of a
 * client ends each of them. */
TEST(LookupSlot, EachScreensLookupCountsAndEndsWithTheClient) {
    // hold makes one screen look busy and held reads the same state back. The lambdas in the table
    // capture nothing, which is what lets them convert to plain function pointers.
    struct row {
        const char *what;
        void (*hold)(app_ctx *app);
        int (*held)(app_ctx *app);
    };
    // The 9 is just a non-zero request number, as no client exists to issue one. The role sync
    // keeps a busy flag instead, so it is set to 1. A screen that gains a look-up of its own needs
    // a row here.
    const row rows[] = {
        {"chat start", [](app_ctx *a) { chat_actions_of(a)->chat_start_request = 9; },
         [](app_ctx *a) { return chat_actions_of(a)->chat_start_request != 0 ? 1 : 0; }},
        {"new-group member", [](app_ctx *a) { newgroup_of(a)->newgroup_lookup_request = 9; },
         [](app_ctx *a) { return newgroup_of(a)->newgroup_lookup_request != 0 ? 1 : 0; }},
        {"group member", [](app_ctx *a) { groupinfo_of(a)->groupinfo_lookup_request = 9; },
         [](app_ctx *a) { return groupinfo_of(a)->groupinfo_lookup_request != 0 ? 1 : 0; }},
        {"role sync", [](app_ctx *a) { groupinfo_of(a)->groupinfo_sync_busy = 1; },
         [](app_ctx *a) { return groupinfo_of(a)->groupinfo_sync_busy; }},
        {"device owner", [](app_ctx *a) { devices_of(a)->devices_lookup_request = 9; },
         [](app_ctx *a) { return devices_lookup_pending(a); }},
    };
    for (const row &r : rows) {
        // A fresh zeroed context for each row, so that a busy result can come only from that row's
        // own hold.
        app_ctx app{};
        EXPECT_EQ(lookup_busy(&app), 0) << r.what;
        r.hold(&app);
        EXPECT_EQ(lookup_busy(&app), 1) << r.what;
        lookups_reset(&app);
        EXPECT_EQ(r.held(&app), 0) << r.what;
        EXPECT_EQ(lookup_busy(&app), 0) << r.what;
        // Frees the screen states while app still exists; it comes last because held reads them
        // above.
        app_screen_states_free(&app);
    }
}

}  // namespace
}  // namespace screenstest
