/* "Sync members" finished by the poll against the protocol test server: the
 * window's user (the server's admin) keeps a group in line with the holders
 * of its auto-join role, one change a run — a removal first, then one
 * addition a run — with the status line's counts and kinds; a run that
 * cannot compute fails, and a run whose screen was left changes only its
 * own group and says nothing; another screen's answer queued beside the
 * run's end still reaches that screen. */
#include "role_sync.h"

#include <set>

#include "app_poll.h"
#include "chat_view.h"
#include "conv_actions.h"
#include "groupinfo.h"
#include "kestrune_client_api.h"
#include "kestrune_client_events.h"
#include "screen_table.h"
#include "signin_support.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";
constexpr uint32_t kModerators = 1u << 2;

class RoleSyncTest : public SigninTest {
protected:
    uint8_t conv_[16];

    /* usera (the server's first account, so its admin) signed in in the
     * window; userb to usere on the server, userc to usere moderators; a
     * group of usera, userb and userc shown on the group-information screen
     * with the moderators as its auto-join role. */
    void SetUp() override {
        SigninTest::SetUp();
        start_on_server();
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_until([&] { return app_.signed_in != 0; })) << app_.status_text;
        for (const char *name : {"userb", "userc", "userd", "usere"})
            make_account(name);
        for (size_t i = 1; i < others_.size(); i++)
            ASSERT_EQ(kestrune_client_set_account_role(app_.client, id_of(others_[i]).data(), 2), 0);
        ASSERT_TRUE(srv_.wait_for([&] { return srv_.account("usere").role == 2; }, 10000));
        kestrune_member_entry members[2];
        for (int i = 0; i < 2; i++)
            ASSERT_NO_FATAL_FAILURE(look_up(others_[i], &members[i]));
        uint8_t key[32];
        ASSERT_EQ(crypto_random_bytes(conv_, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        ASSERT_EQ(kestrune_client_create_group(app_.client, conv_, key, members, 2), 0);
        ASSERT_TRUE(poll_until([&] { return kestrune_client_conv_member_count(app_.client, conv_) == 3; }));
        chat_open(&app_, conv_, "Team");
        app_.screen = SCREEN_GROUPINFO;
    }

    static std::vector<uint8_t> id_of(kestrune_client *c) {
        kestrune_client_status st;
        kestrune_client_get_status(c, &st);
        return std::vector<uint8_t>(st.user_id.b, st.user_id.b + 16);
    }
    std::string name_of(const uint8_t *uid) {
        static const char *names[] = {"userb", "userc", "userd", "usere"};
        for (size_t i = 0; i < others_.size(); i++)
            if (memcmp(id_of(others_[i]).data(), uid, 16) == 0) return names[i];
        kestrune_client_status st;
        kestrune_client_get_status(app_.client, &st);
        return memcmp(st.user_id.b, uid, 16) == 0 ? "usera" : "?";
    }
    void look_up(kestrune_client *peer, kestrune_member_entry *out) {
        ASSERT_EQ(kestrune_client_lookup_user_by_id(app_.client, id_of(peer).data()), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(poll_until([&] { return kestrune_client_take_lookup_result(app_.client, &rec) == 1; }));
        ASSERT_TRUE(rec.valid);
        kestrune_cs_lookup_to_member(out, &rec);
    }
    /* The per-frame poll alone (this screen's drawing is not under test). */
    bool poll_until(const std::function<bool()> &pred, int timeout_ms = 60000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            app_poll(&app_);
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    /* "Sync members" with the auto-join line known: the client's run
     * started, the window waiting for its end. */
    void start_run() {
        groupinfo_of(&app_)->groupinfo_autojoin_request = GROUPINFO_REQUEST_REFUSED;
        groupinfo_of(&app_)->groupinfo_autojoin_known = 1;
        groupinfo_of(&app_)->groupinfo_autojoin_mask = kModerators;
        ASSERT_TRUE(poll_until([&] { return app_.own_role == 1; }));
        groupinfo_sync_roles(&app_);
        ASSERT_EQ(groupinfo_of(&app_)->groupinfo_sync_busy, 1) << app_.status_text;
        ASSERT_NE(groupinfo_of(&app_)->groupinfo_sync_request, 0u);
    }
    /* The members of the newest key the server took for the group. */
    std::set<std::string> at_server() {
        std::set<std::string> out;
        for (int type : {16, 17})
            for (const ts::Received &r : srv_.received(type)) {
                const uint8_t *id = r.frame.fixed(17, 16);
                if (!id || memcmp(id, conv_, 16) != 0) continue;
                out.clear();
                for (const ts::Item *item : r.frame.all(19))
                    if (item->value.size() == 16) out.insert(name_of(item->value.data()));
            }
        return out;
    }
};

TEST_F(RoleSyncTest, OneChangeARunWithTheCountLeft) {
    struct Run {
        const char *text;
        int kind;
        uint32_t members; /* in the store once the run's change arrived */
        std::set<std::string> at_server;
    } runs[] = {
        /* userb holds no chosen role: removed first, nobody added yet. */
        {"Removed a member; sync again if more. 2 role-holders to add.", STATUS_INFO, 2, {"usera", "userc"}},
        {"1 role-holder to add.", STATUS_INFO, 3, {}},
        {"0 role-holders to add.", STATUS_SUCCESS, 4, {"usera", "userc", "userd", "usere"}},
        {"0 role-holders to add.", STATUS_SUCCESS, 4, {"usera", "userc", "userd", "usere"}},
    };
    for (const Run &run : runs) {
        SCOPED_TRACE(run.text);
        ASSERT_NO_FATAL_FAILURE(start_run());
        bool lookups_refused = true;
        ASSERT_TRUE(poll_until([&] {
            /* While the run may look a holder up, no other look-up starts. */
            if (groupinfo_of(&app_)->groupinfo_sync_busy) lookups_refused = lookups_refused && lookup_busy(&app_) == 1;
            return groupinfo_of(&app_)->groupinfo_sync_busy == 0;
        }));
        EXPECT_STREQ(app_.status_text, run.text);
        EXPECT_EQ(app_.status_kind, run.kind);
        EXPECT_TRUE(lookups_refused);
        /* The line is read again after every run. */
        EXPECT_EQ(groupinfo_of(&app_)->groupinfo_autojoin_known, 0);
        EXPECT_EQ(groupinfo_of(&app_)->groupinfo_autojoin_request, 0u);
        EXPECT_TRUE(poll_until([&] { return kestrune_client_conv_member_count(app_.client, conv_) == run.members; }))
            << kestrune_client_conv_member_count(app_.client, conv_);
        if (!run.at_server.empty()) {
            EXPECT_EQ(at_server(), run.at_server);
        }
    }
}

TEST_F(RoleSyncTest, AFailedRunSaysSoAndALeftScreenDropsIt) {
    /* A conversation the store holds no members of cannot be computed. */
    memset(app_.open_conv.b, 0x5A, sizeof app_.open_conv.b);
    ASSERT_NO_FATAL_FAILURE(start_run());
    ASSERT_TRUE(poll_until([&] { return groupinfo_of(&app_)->groupinfo_sync_busy == 0; }));
    EXPECT_STREQ(app_.status_text, GROUPINFO_SYNC_FAILED);
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);

    /* The screen left for another conversation while the run goes on: the
     * window stops waiting and says nothing, its progress line gone with
     * the screen; the run changes its own group (userb removed) and nothing
     * of the conversation open now. */
    app_.open_conv = conv_id::from(conv_);
    ASSERT_NO_FATAL_FAILURE(start_run());
    EXPECT_STREQ(app_.status_text, GROUPINFO_SYNCING);
    const uint64_t run = groupinfo_of(&app_)->groupinfo_sync_request;
    app_.screen = SCREEN_CHAT;
    memset(app_.open_conv.b, 0x5A, sizeof app_.open_conv.b);
    app_poll(&app_);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_sync_busy, 0);
    ASSERT_TRUE(poll_until([&] { return kestrune_client_request_waiting(app_.client, run) == 0; }));
    EXPECT_STREQ(app_.status_text, "");
    EXPECT_TRUE(poll_until([&] { return kestrune_client_conv_member_count(app_.client, conv_) == 2; }));
}

/* The run ends while the window is already on another screen, and its end
 * is taken before the run's own poll sees the screen was left: the
 * progress line goes all the same. */
TEST_F(RoleSyncTest, AnEndTakenAfterTheScreenWasLeftLeavesNoLine) {
    ASSERT_NO_FATAL_FAILURE(start_run());
    EXPECT_STREQ(app_.status_text, GROUPINFO_SYNCING);
    const uint64_t run = groupinfo_of(&app_)->groupinfo_sync_request;
    /* the client's side only: the window takes nothing meanwhile */
    for (int i = 0; i < 12000 && kestrune_client_request_waiting(app_.client, run); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(kestrune_client_request_waiting(app_.client, run), 0);
    app_.screen = SCREEN_CHAT;
    app_poll(&app_);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_sync_busy, 0);
    EXPECT_STREQ(app_.status_text, "");
}

/* Back into the chat while the run goes on: its progress line does not
 * stay there, and its end, which comes later, says nothing. */
TEST_F(RoleSyncTest, BackIntoTheChatTakesTheProgressLine) {
    ASSERT_NO_FATAL_FAILURE(start_run());
    const uint64_t run = groupinfo_of(&app_)->groupinfo_sync_request;
    EXPECT_STREQ(app_.status_text, GROUPINFO_SYNCING);
    app_back(&app_);
    ASSERT_EQ(app_.screen, SCREEN_CHAT);
    app_poll(&app_);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_sync_busy, 0);
    EXPECT_STREQ(app_.status_text, "");
    ASSERT_TRUE(poll_until([&] { return kestrune_client_request_waiting(app_.client, run) == 0; }));
    EXPECT_STREQ(app_.status_text, "");
}

/* The run's end and the chat's vanish timer both wait in the client's
 * queue when the run's step of a frame comes (its drain came before the
 * end): the step leaves the queue to the drain, which hands each answer to
 * its screen. */
TEST_F(RoleSyncTest, AnotherScreensAnswerBesideTheEndReachesIt) {
    ASSERT_NO_FATAL_FAILURE(start_run());
    const uint64_t run = groupinfo_of(&app_)->groupinfo_sync_request;
    ASSERT_EQ(kestrune_client_request_vanish_timer(app_.client, conv_), 0);
    const uint64_t vanish = kestrune_client_last_request(app_.client);
    ASSERT_NE(vanish, 0u);
    chat_of(&app_)->vanish_request = vanish;
    chat_of(&app_)->vanish_known = 0;
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            return !kestrune_client_request_waiting(app_.client, run) &&
                   !kestrune_client_request_waiting(app_.client, vanish);
        },
        60000));
    groupinfo_module.poll(&app_);
    app_poll(&app_);
    EXPECT_EQ(groupinfo_of(&app_)->groupinfo_sync_busy, 0);
    EXPECT_STREQ(app_.status_text, "Removed a member; sync again if more. 2 role-holders to add.");
    EXPECT_EQ(chat_of(&app_)->vanish_known, 1) << "the chat's answer was dropped";
}

}  // namespace
}  // namespace screenstest
