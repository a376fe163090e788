/* The program driving itself: the capture's readiness rule as a table, the
 * text rules of --say and --makegroup, the home screen's --goto names in
 * the window signed in to the test server, and the real program started
 * with the automation options against the same server (each run under
 * timeout, TZ=UTC, LC_ALL=C and a pinned clock). */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "admin.h"
#include "app_auto.h"
#include "app_screenshot.h"
#include "content_codec.h"
#include "instmanage.h"
#include "kestrune_client_api.h"
#include "msg_files.h"
#include "record_codec.h"
#include "search.h"
#include "sidebar.h"
#include "signin_support.h"
#include "tiny_pack.h"
#include "wire_codec.h"
#include "wire_frames.h"

#ifndef KESTRUNE_PROGRAM
#define KESTRUNE_PROGRAM "build/kestrune"
#endif

namespace {

using screenstest::SigninTest;

/* ---- readiness ---- */

struct ReadyCase {
    const char *what;
    std::vector<std::string> args;
    shot_view v;
    int ready;
};

/* A window signed in and caught up with the server, on screen at frame,
 * a second after the start. */
shot_view view(int screen, int frame) {
    shot_view v;
    memset(&v, 0, sizeof v);
    v.screen = screen;
    v.frame_count = frame;
    v.waited = 1.0;
    v.signed_in = 1;
    v.caught_up = 1;
    v.inst_done = 1;
    v.instance_selected = -1;
    return v;
}

template <typename F>
shot_view with(shot_view v, F f) {
    f(v);
    return v;
}

/* The same view once the wait's limit has passed. */
shot_view late(shot_view v) {
    v.waited = SHOT_WAIT_LIMIT_SECONDS + 1;
    return v;
}

app_options options_of(std::vector<std::string> args) {
    args.insert(args.begin(), "kestrune");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    app_options opt;
    EXPECT_EQ(app_options_parse(&opt, (int)argv.size(), argv.data()), APP_OPTIONS_OK);
    return opt;
}

/* The capture waits for states, whatever the frame count: what each set of
 * options waits for, and the limit after which it is taken anyway. */
TEST(ShotReadyTest, OptionsScreenAndState) {
    const std::vector<std::string> ac = {"--autoconnect"};
    auto plus = [&](std::vector<std::string> more) {
        std::vector<std::string> a = ac;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    auto open_chat = [](shot_view &v) {
        v.conv_open = 1;
        v.conv_messages = 2;
    };
    auto loading = [](shot_view &v) { v.screen_loading = 1; };
    const shot_view chat = with(view(SCREEN_CHAT, 3), open_chat);
    const ReadyCase cases[] = {
        {"plain capture: third frame", {}, view(SCREEN_LOGIN, 3), SHOT_READY},
        {"plain capture: not the second", {}, view(SCREEN_LOGIN, 2), SHOT_WAIT},
        {"plain capture: no limit to wait for", {}, late(view(SCREEN_LOGIN, 2)), SHOT_WAIT},
        /* chat options */
        {"chat open", plus({"--chat", "b"}), chat, SHOT_READY},
        {"chat: restored before the catch-up brought the held texts", plus({"--chat", "b"}),
         with(chat, [](shot_view &v) { v.caught_up = 0; }), SHOT_WAIT},
        {"chat: a picture in view still coming", plus({"--chat", "b"}), with(chat, loading), SHOT_WAIT},
        {"chat: a picture never comes", plus({"--chat", "b"}), late(with(chat, loading)), SHOT_GIVE_UP},
        {"chat: the picker its --goto names not open yet", plus({"--chat", "b", "--goto", "emoji"}),
         with(chat, [](shot_view &v) { v.goto_pending = 1; }), SHOT_WAIT},
        {"chat: its picker open", plus({"--chat", "b", "--goto", "emoji"}), chat, SHOT_READY},
        {"chat ready, an explicit --shot-frames still counted", plus({"--chat", "b", "--shot-frames", "300"}),
         with(chat, [](shot_view &v) { v.frame_count = 299; }), SHOT_WAIT},
        {"chat ready, --shot-frames reached", plus({"--chat", "b", "--shot-frames", "300"}),
         with(chat, [](shot_view &v) { v.frame_count = 300; }), SHOT_READY},
        {"chat not open yet, however many frames", plus({"--chat", "b"}), view(SCREEN_ROSTER, 5000), SHOT_WAIT},
        {"chat never opens", plus({"--chat", "b"}), late(view(SCREEN_ROSTER, 40)), SHOT_GIVE_UP},
        {"say: waits for a message", plus({"--chat", "b", "--say", "hi"}),
         with(view(SCREEN_CHAT, 40), [](shot_view &v) { v.conv_open = 1; }), SHOT_WAIT},
        {"say: with one", plus({"--chat", "b", "--say", "hi"}), chat, SHOT_READY},
        {"attach: waits for the file to leave", plus({"--chat", "b", "--attach", "f"}),
         with(chat,
              [](shot_view &v) {
                  v.attach_sent = 1;
                  v.attach_before = 2;
              }),
         SHOT_WAIT},
        {"attach: sent", plus({"--chat", "b", "--attach", "f"}),
         with(chat,
              [](shot_view &v) {
                  v.conv_messages = 3;
                  v.attach_sent = 1;
                  v.attach_before = 2;
              }),
         SHOT_READY},
        {"chat's gallery: picture still loading", plus({"--chat", "b", "--goto", "gallery"}),
         with(with(chat, loading), [](shot_view &v) { v.screen = SCREEN_GALLERY; }), SHOT_WAIT},
        {"chat's gallery: picture shown", plus({"--chat", "b", "--goto", "gallery"}),
         with(chat, [](shot_view &v) { v.screen = SCREEN_GALLERY; }), SHOT_READY},
        {"verify: the chat is not enough", plus({"--chat", "b", "--verify"}), chat, SHOT_WAIT},
        {"verify: contact screen without a number", plus({"--chat", "b", "--verify"}),
         with(chat, [](shot_view &v) { v.screen = SCREEN_VERIFY; }), SHOT_WAIT},
        {"verify: safety number given", plus({"--verify"}),
         with(chat,
              [](shot_view &v) {
                  v.screen = SCREEN_VERIFY;
                  v.safety_number_ready = 1;
              }),
         SHOT_READY},
        {"groupinfo: no members yet", plus({"--groupinfo"}),
         with(chat, [](shot_view &v) { v.screen = SCREEN_GROUPINFO; }), SHOT_WAIT},
        {"groupinfo: members", plus({"--groupinfo"}),
         with(chat,
              [](shot_view &v) {
                  v.screen = SCREEN_GROUPINFO;
                  v.member_count = 3;
              }),
         SHOT_READY},
        {"groupinfo: members, the settings' answers still coming", plus({"--groupinfo"}),
         with(with(chat, loading),
              [](shot_view &v) {
                  v.screen = SCREEN_GROUPINFO;
                  v.member_count = 3;
              }),
         SHOT_WAIT},
        /* the other screens */
        {"home caught up", ac, view(SCREEN_ROSTER, 3), SHOT_READY},
        {"home before the catch-up", ac, with(view(SCREEN_ROSTER, 900), [](shot_view &v) { v.caught_up = 0; }),
         SHOT_WAIT},
        {"home, its instances still coming", ac, with(view(SCREEN_ROSTER, 3), loading), SHOT_WAIT},
        {"home, its instances never come", ac, late(with(view(SCREEN_ROSTER, 3), loading)), SHOT_GIVE_UP},
        {"still signing in", ac, with(view(SCREEN_CONNECTING, 900), [](shot_view &v) { v.signed_in = 0; }), SHOT_WAIT},
        {"awaiting approval", ac, with(view(SCREEN_AWAITING, 1), [](shot_view &v) { v.signed_in = 0; }), SHOT_READY},
        /* The last chat restored at sign-in: once what it shows settled
         * (its first frame showed "Vanish: …" and "Loading older
         * messages…"). */
        {"restored chat, settled", ac, chat, SHOT_READY},
        {"restored chat, its vanish timer and history coming", ac, with(chat, loading), SHOT_WAIT},
        {"restored chat before the catch-up", ac, with(chat, [](shot_view &v) { v.caught_up = 0; }), SHOT_WAIT},
        {"card with an error", ac,
         with(view(SCREEN_LOGIN, 1),
              [](shot_view &v) {
                  v.signed_in = 0;
                  v.status_error = 1;
              }),
         SHOT_READY},
        {"card without one", ac, with(view(SCREEN_LOGIN, 200), [](shot_view &v) { v.signed_in = 0; }), SHOT_WAIT},
        {"goto used", plus({"--goto", "settings"}), view(SCREEN_SETTINGS, 3), SHOT_READY},
        {"goto used, its answer still coming", plus({"--goto", "channels"}), with(view(SCREEN_CHANNELS, 3), loading),
         SHOT_WAIT},
        {"goto not used yet", plus({"--goto", "settings"}),
         with(view(SCREEN_ROSTER, 200), [](shot_view &v) { v.goto_pending = 1; }), SHOT_WAIT},
        {"start screen named by --goto", plus({"--goto", "recover"}),
         with(view(SCREEN_RECOVER, 3), [](shot_view &v) { v.signed_in = 0; }), SHOT_READY},
        /* --makegroup */
        {"makegroup: the group not made yet", plus({"--makegroup", "b,c"}),
         with(view(SCREEN_ROSTER, 3), [](shot_view &v) { v.makegroup_pending = 1; }), SHOT_WAIT},
        {"makegroup: its chat before the server's member list", plus({"--makegroup", "b,c"}),
         with(chat, [](shot_view &v) { v.member_count = 1; }), SHOT_WAIT},
        {"makegroup: the group with its members", plus({"--makegroup", "b,c"}),
         with(chat, [](shot_view &v) { v.member_count = 3; }), SHOT_READY},
        /* --inst and --invite */
        {"inst selected", plus({"--inst", "0"}),
         with(view(SCREEN_ROSTER, 3), [](shot_view &v) { v.instance_selected = 0; }), SHOT_READY},
        {"inst beyond the list", plus({"--inst", "5"}),
         with(view(SCREEN_ROSTER, 900), [](shot_view &v) { v.inst_done = 0; }), SHOT_WAIT},
        {"inst beyond the list, at the limit", plus({"--inst", "5"}),
         late(with(view(SCREEN_ROSTER, 3), [](shot_view &v) { v.inst_done = 0; })), SHOT_GIVE_UP},
        {"invite: creating", plus({"--inst", "0", "--invite"}),
         with(view(SCREEN_ROSTER, 299),
              [](shot_view &v) {
                  v.instance_selected = 0;
                  v.invite_state = INVITE_STATE_CREATING;
              }),
         SHOT_WAIT},
        {"invite: shown", plus({"--inst", "0", "--invite"}),
         with(view(SCREEN_ROSTER, 3),
              [](shot_view &v) {
                  v.instance_selected = 0;
                  v.invite_state = INVITE_STATE_SHOWN;
              }),
         SHOT_READY},
        {"invite without inst: never shown", plus({"--invite"}), late(view(SCREEN_ROSTER, 3)), SHOT_GIVE_UP},
        /* --shot-frames */
        {"shot-frames holds a ready capture", plus({"--shot-frames", "400"}), view(SCREEN_AWAITING, 399), SHOT_WAIT},
        {"shot-frames reached", plus({"--shot-frames", "400"}), view(SCREEN_AWAITING, 400), SHOT_READY},
    };
    for (const ReadyCase &c : cases) {
        const app_options opt = options_of(c.args);
        EXPECT_EQ(shot_ready(&opt, &c.v), c.ready) << c.what;
    }
    EXPECT_EQ(shot_ready(nullptr, &cases[0].v), SHOT_WAIT);
    /* What the message at the limit names. */
    const struct {
        std::vector<std::string> args;
        shot_view v;
        const char *awaited;
    } words[] = {
        {ac, with(view(SCREEN_CONNECTING, 3), [](shot_view &v) { v.signed_in = 0; }), "the sign-in"},
        {ac, with(view(SCREEN_ROSTER, 3), [](shot_view &v) { v.caught_up = 0; }), "the catch-up with the server"},
        {plus({"--inst", "2"}), with(view(SCREEN_ROSTER, 3), [](shot_view &v) { v.inst_done = 0; }),
         "the instance --inst names"},
        {plus({"--chat", "b", "--attach", "f"}), with(chat, [](shot_view &v) { v.attach_sent = 0; }),
         "the file to be sent"},
        {ac, view(SCREEN_ROSTER, 3), nullptr},
        {{}, view(SCREEN_LOGIN, 1), nullptr},
    };
    for (const auto &w : words) {
        const app_options opt = options_of(w.args);
        const char *awaited = shot_awaited(&opt, &w.v);
        EXPECT_STREQ(awaited, w.awaited);
    }
}

/* --say is cut to 4096 bytes without splitting a character; --makegroup's
 * names come one at a time, empty ones skipped, each cut to 32 bytes. */
TEST(AutoTextTest, SayCutAndMemberNames) {
    char out[AUTO_SAY_MAX + 1];
    const std::string euro = "\xE2\x82\xAC"; /* three bytes */
    std::string longer(AUTO_SAY_MAX - 2, 'a');
    longer += euro + "tail";
    EXPECT_EQ(auto_say_text(longer.c_str(), out), (size_t)AUTO_SAY_MAX - 2);
    EXPECT_EQ(std::string(out), std::string(AUTO_SAY_MAX - 2, 'a'));
    EXPECT_EQ(auto_say_text("hi", out), 2u);
    EXPECT_STREQ(out, "hi");
    EXPECT_EQ(auto_say_text(nullptr, out), 0u);
    EXPECT_STREQ(out, "");

    struct {
        const char *list;
        std::vector<std::string> names;
    } cases[] = {
        {"userb,userc,", {"userb", "userc"}},
        {",,userb,,", {"userb"}},
        {"solo", {"solo"}},
        {"", {}},
        {"abcdefghijklmnopqrstuvwxyz0123456789,x", {"abcdefghijklmnopqrstuvwxyz012345", "x"}},
    };
    for (const auto &c : cases) {
        const char *p = c.list;
        char name[AUTO_MEMBER_NAME_MAX + 1];
        std::vector<std::string> got;
        while (auto_next_member(&p, name))
            got.push_back(name);
        EXPECT_EQ(got, c.names) << c.list;
        EXPECT_EQ(*p, 0) << c.list;
    }
    const char *none = nullptr;
    char name[AUTO_MEMBER_NAME_MAX + 1];
    EXPECT_EQ(auto_next_member(&none, name), 0);
    EXPECT_EQ(auto_next_member(nullptr, name), 0);
}

/* ---- the window's --goto names ---- */

class AutoWindowTest : public SigninTest {};

/* Each home-screen name opens its screen once home ("modscope" the users
 * tab, its dialog waiting for the list; "instmanage" none without a
 * selected instance, saying so); a name not in the table is used up and
 * leaves home; --search goes into the search query once. */
TEST_F(AutoWindowTest, GotoNamesOpenTheirScreens) {
    start_on_server({"--search", "abc"});
    submit("usera", "correct horse", true);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    const struct {
        const char *name;
        int screen;
    } cases[] = {
        {"settings", SCREEN_SETTINGS}, {"backup", SCREEN_BACKUP},         {"email", SCREEN_EMAIL},
        {"chpass", SCREEN_CHPASS},     {"delacct", SCREEN_DELACCT},       {"admin", SCREEN_ADMIN},
        {"admin-users", SCREEN_ADMIN}, {"modscope", SCREEN_ADMIN},        {"channels", SCREEN_CHANNELS},
        {"newgroup", SCREEN_NEWGROUP}, {"newchannel", SCREEN_NEWCHANNEL}, {"joininstance", SCREEN_JOININST},
        {"instmanage", SCREEN_ROSTER}, {"devices", SCREEN_DEVICES},       {"bogus", SCREEN_ROSTER},
        {"search", SCREEN_SEARCH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        admin_of(&app_)->admin_scope_open = 0;
        admin_of(&app_)->admin_scope_wanted = 0;
        admin_of(&app_)->admin_tab = ADMIN_TAB_PENDING;
        app_.screen = SCREEN_ROSTER;
        app_.auto_goto = c.name;
        /* The poll alone: a screen's own frame may leave it again (the
         * management screen without a selected instance). */
        app_poll(&app_);
        EXPECT_EQ(app_.auto_goto, nullptr);
        EXPECT_EQ(app_.screen, c.screen);
        const bool users = !strcmp(c.name, "admin-users") || !strcmp(c.name, "modscope");
        EXPECT_EQ(admin_of(&app_)->admin_tab == ADMIN_TAB_USERS, users);
        EXPECT_EQ(admin_of(&app_)->admin_scope_open, 0);
        EXPECT_EQ(admin_of(&app_)->admin_scope_wanted, !strcmp(c.name, "modscope") ? 1 : 0);
        if (!strcmp(c.name, "instmanage")) {
            EXPECT_STREQ(app_.status_text,
                         "No instance is selected: --goto instmanage manages the one --inst selects.");
            EXPECT_EQ(app_.status_kind, STATUS_ERROR);
        }
    }
    /* The query comes with the window; what the user types then stays. */
    ASSERT_TRUE(pump_until([&] {
        return search_of(&app_)->search_query_area >= 0 && text_of(search_of(&app_)->search_query_area) == "abc";
    }));
    q_gui_textarea_set_text(app_.gui, search_of(&app_)->search_query_area, "xyz");
    for (int i = 0; i < 5; i++)
        app_frame(&app_);
    EXPECT_EQ(text_of(search_of(&app_)->search_query_area), "xyz");
    /* The chat's names wait for a chat. */
    app_.screen = SCREEN_ROSTER;
    app_.auto_goto = "gallery";
    for (int i = 0; i < 5; i++)
        app_frame(&app_);
    EXPECT_STREQ(app_.auto_goto, "gallery");
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
    app_.auto_goto = nullptr;
}

/* --goto modscope opens the dialog of a real moderator from the server's
 * list, and its Apply says what the server answered; a server without a
 * moderator gets words, not a dialog for nobody. */
TEST_F(AutoWindowTest, ModscopeOpensForARealModerator) {
    start_on_server();
    submit("usera", "correct horse", true); /* the server's first account: its admin */
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    app_.auto_goto = "modscope";
    ASSERT_TRUE(pump_until([&] { return admin_of(&app_)->admin_list_count >= 0; }));
    EXPECT_EQ(admin_of(&app_)->admin_scope_open, 0);
    EXPECT_STREQ(app_.status_text, "No account is a moderator: a moderation scope needs one.");

    ASSERT_NO_FATAL_FAILURE(make_account("modguy"));
    const user_id modguy = user_id::from(srv_.account("modguy").user_id.data());
    ASSERT_EQ(kestrune_client_set_account_role(app_.client, modguy.b, 2 /* moderator */), 0);
    ASSERT_TRUE(round_trip());
    app_.screen = SCREEN_ROSTER;
    app_.auto_goto = "modscope";
    ASSERT_TRUE(pump_until([&] { return admin_of(&app_)->admin_scope_open != 0; }));
    EXPECT_STREQ(admin_of(&app_)->admin_scope_name, "modguy");
    EXPECT_TRUE(admin_of(&app_)->admin_scope_account == modguy);
    /* Apply, as a click on it: the dialog closes and the answer is said. */
    app_frame(&app_);
    admin_scope_layout l;
    char title[128];
    snprintf(title, sizeof title, "Moderation scope: %s", admin_of(&app_)->admin_scope_name);
    admin_scope_layout_of(&app_, title, 0, &l);
    click_at(l.apply.x + l.apply.w / 2, l.apply.y + l.apply.h / 2);
    EXPECT_EQ(admin_of(&app_)->admin_scope_open, 0);
    ASSERT_TRUE(pump_until([&] { return strcmp(app_.status_text, "Moderation scope saved.") == 0; }))
        << app_.status_text;
}

/* A capture whose awaited state never comes (an instance past the list) is
 * taken once the wait's limit passed, with a message naming what it
 * waited for, and the program ends with 1; before the limit it waits
 * however many frames are drawn. */
TEST_F(AutoWindowTest, CaptureAtTheLimitSaysWhatItWaitedFor) {
    const std::string shot = others_dir_.file("late.png");
    start_on_server({"--user", "usera", "--pass", "correct horse", "--register", "--autoconnect", "--inst", "5",
                     "--screenshot", shot});
    app_.backup_prompts_enabled = 0;
    ASSERT_TRUE(pump_until([&] { return app_.signed_in && kestrune_client_lookup_pending(app_.client) == 1; }));
    for (int i = 0; i < 20; i++)
        app_frame(&app_);
    EXPECT_EQ(app_.running, 1);
    EXPECT_FALSE(testsupport::file_exists(shot));
    app_.shot_started -= SHOT_WAIT_LIMIT_SECONDS; /* the limit passes */
    app_frame(&app_);
    EXPECT_EQ(app_.running, 0);
    EXPECT_EQ(app_.exit_code, 1);
    EXPECT_TRUE(testsupport::file_exists(shot));
    const std::string said = log();
    const size_t at = said.find("kestrune: the screenshot waited ");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NE(said.find(" s for the instance --inst names; it shows what the window had then", at), std::string::npos)
        << said.substr(at);
}

/* --groupinfo opens the first conversation the home list shows: not the
 * store's first when usera left it on another device (the server tells
 * this one it is gone). */
TEST_F(AutoWindowTest, GroupinfoSkipsAGroupLeftElsewhere) {
    start_on_server();
    submit("usera", "correct horse", true);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
    uint8_t key[32];
    memset(key, 0x44, sizeof key);
    const uint8_t gone[16] = {0x6d, 1}, kept[16] = {0x6d, 2};
    for (const uint8_t *conv : {gone, kept}) {
        ASSERT_EQ(kestrune_client_create_group(app_.client, conv, key, nullptr, 0), 0);
        /* the server's answer lists it (usera): a "gone" pushed before it
         * would be undone by it */
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_member_count(app_.client, conv) == 1; }));
    }
    uint8_t first[16];
    ASSERT_EQ(kestrune_client_conv_id_at(app_.client, 0, first), 0);
    ASSERT_EQ(memcmp(first, gone, 16), 0);
    srv_.push(ts::Target::user_name("usera"), WIRE_FRAME_CONV_DELETED, ts::Writer().put(17, gone, 16).bytes());
    ASSERT_TRUE(pump_until(
        [&] { return kestrune_client_conv_in_scope(app_.client, conv_id::from(gone), KC_CONVS_JOINED) == 0; }));

    app_.opt.groupinfo = 1;
    ASSERT_TRUE(pump_to_screen(SCREEN_GROUPINFO));
    EXPECT_TRUE(app_.open_conv.is(kept)) << "the group left elsewhere opened";
}

/* ---- the real program ---- */

struct ProgramRun {
    int code = -1;
    std::string out, err;
};

class AutoProgramTest : public SigninTest {
protected:
    /* program (by default a copy with nothing shipped beside it: the
     * shipped emoji packs would be installed at each sign-in, and only the
     * pick check, which brings its own, looks at packs) as alice on the
     * test server, from an empty directory, under timeout; the display of
     * this test. */
    ProgramRun run_program(std::vector<std::string> args, const std::string &program = "") {
        std::vector<std::string> argv_s = {"timeout", "60", "env", "-C", no_packs_dir_.path()};
        argv_s.insert(argv_s.end(), {program.empty() ? screenstest::program_without_packs() : program, "--data",
                                     run_dir_.file("alice"), "--host", host_, "--user", "alice", "--pass",
                                     "correct horse", "--autoconnect"});
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = {{"KESTRUNE_TEST_NOW", "1700000000"},
                                                  {"TZ", "UTC"},
                                                  {"LC_ALL", "C"},
                                                  {"ASAN_OPTIONS", ""},
                                                  {"KESTRUNE_TEST_SCRYPT", screenstest::cheap_keys_env()}};
        const char *asan = getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && asan[0] ? ":" : "") + "detect_leaks=0";
        const std::string out_path = run_dir_.file("stdout.txt"), err_path = run_dir_.file("stderr.txt");
        ProgramRun r;
        r.code = screenstest::spawn_and_wait(argv_s, env, out_path, err_path);
        r.out = testsupport::read_file(out_path);
        r.err = testsupport::read_file(err_path);
        return r;
    }

    /* The first conversation of c holding a message of this type (and, for
     * text, this text); empty when none does within the time. */
    bool peer_has(kestrune_client *c, uint8_t type, const std::string &text, int timeout_ms = 60000) {
        auto m = std::make_unique<ms_msg_view>();
        return srv_.wait_for(
            [&] {
                const uint32_t convs = kestrune_client_conv_count(c);
                for (uint32_t i = 0; i < convs; i++) {
                    uint8_t id[16];
                    if (kestrune_client_conv_id_at(c, i, id) != 0) continue;
                    const uint32_t n = kestrune_client_message_count(c, id);
                    for (uint32_t k = 0; k < n; k++)
                        if (kestrune_client_message_at(c, id, k, m.get()) == 0 && m->type == type &&
                            (text.empty() || std::string(m->text, m->text_len) == text))
                            return true;
                }
                return false;
            },
            timeout_ms);
    }

    testsupport::TempDir run_dir_, no_packs_dir_;
};

/* alice made by the program itself: --chat with --say reaches userb, a
 * file sent with --attach too; the next start restores that chat and
 * "gallery" shows the picture in the viewer; --makegroup with a trailing
 * comma creates "Team" with both users. */
TEST_F(AutoProgramTest, ChatSayAttachGalleryAndGroup) {
    make_account("userb");
    kestrune_client *b = others_.back();
    make_account("userc");
    kestrune_client *c = others_.back();

    ProgramRun said =
        run_program({"--register", "--chat", "userb", "--say", "hi", "--screenshot", run_dir_.file("1.png")});
    ASSERT_EQ(said.code, 0) << said.err;
    EXPECT_TRUE(peer_has(b, CONTENT_TEXT, "hi"));

    const std::string picture = run_dir_.file("pic.png");
    ASSERT_TRUE(testsupport::write_file(picture, testsupport::tiny_pack_png(0)));
    ProgramRun sent = run_program({"--chat", "userb", "--attach", picture, "--screenshot", run_dir_.file("2.png")});
    ASSERT_EQ(sent.code, 0) << sent.err;
    EXPECT_TRUE(peer_has(b, CONTENT_FILE, ""));

    const std::string viewer = run_dir_.file("3.png");
    ProgramRun gallery = run_program({"--goto", "gallery", "--screenshot", viewer});
    ASSERT_EQ(gallery.code, 0) << gallery.err;
    ALLEGRO_BITMAP *png = screenstest::load_png(viewer);
    ASSERT_NE(png, nullptr);
    /* the viewer's near-black under its header */
    EXPECT_EQ(screenstest::rgb_at(png, 3, al_get_bitmap_height(png) - 3), 0x0A0A0Eu);
    al_destroy_bitmap(png);

    /* The contact screen, captured once it shows the safety number (when
     * a capture is ready, ShotReadyTest's table says): "Mark verified" in the
     * accent. */
    ProgramRun verify = run_program({"--chat", "userb", "--verify", "--screenshot", run_dir_.file("v.png")});
    ASSERT_EQ(verify.code, 0) << verify.err;
    png = screenstest::load_png(run_dir_.file("v.png"));
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(screenstest::rgb_at(png, 30, 195), 0x146EDCu);
    al_destroy_bitmap(png);

    ProgramRun group = run_program({"--makegroup", "userb,userc,", "--screenshot", run_dir_.file("4.png")});
    ASSERT_EQ(group.code, 0) << group.err;
    for (kestrune_client *peer : {b, c}) {
        EXPECT_TRUE(srv_.wait_for(
            [&] {
                const uint32_t convs = kestrune_client_conv_count(peer);
                for (uint32_t i = 0; i < convs; i++) {
                    uint8_t id[16];
                    char name[65] = "";
                    if (kestrune_client_conv_id_at(peer, i, id) == 0 &&
                        kestrune_client_conv_display_name(peer, id, name, sizeof name) == 0 &&
                        !strcmp(name, AUTO_GROUP_NAME) && kestrune_client_conv_member_count(peer, id) == 3)
                        return true;
                }
                return false;
            },
            60000));
    }
    /* The restored group's information, once it lists its members: "Add"
     * in the accent. */
    ProgramRun info = run_program({"--groupinfo", "--screenshot", run_dir_.file("g.png")});
    ASSERT_EQ(info.code, 0) << info.err;
    png = screenstest::load_png(run_dir_.file("g.png"));
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(screenstest::rgb_at(png, 785, 100), 0x146EDCu);
    al_destroy_bitmap(png);
}

/* --goto rkshow's capture (the recovery key on it) is written with mode
 * 0600, here by the run that makes alice; --inst 0 with --invite: the
 * capture waits for the invite card, whose QR code reads as the link. */
TEST_F(AutoProgramTest, InviteShownAndRecoveryKeyCaptureIsPrivate) {
    const std::string key = run_dir_.file("rkshow.png");
    umask(022);
    ProgramRun made = run_program({"--register", "--goto", "rkshow", "--screenshot", key});
    ASSERT_EQ(made.code, 0) << made.err;
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ALLEGRO_BITMAP *png = screenstest::load_png(key);
    EXPECT_NE(png, nullptr);
    if (png) al_destroy_bitmap(png);

    instance_descriptor d;
    memset(&d, 0, sizeof d);
    memset(d.id.b, 0x42, sizeof d.id);
    d.role = 2;
    snprintf(d.name, sizeof d.name, "Alpha Club");
    ASSERT_NO_FATAL_FAILURE(seed_directory({d}));

    const std::string invite = run_dir_.file("invite.png");
    ProgramRun inst = run_program({"--inst", "0", "--invite", "--screenshot", invite});
    ASSERT_EQ(inst.code, 0) << inst.err;
    std::string code;
    ASSERT_EQ(testsupport::run_command({"zbarimg", "--raw", "-q", invite}, "", &code), 0);
    const std::string prefix = "kestrune://127.0.0.1:" + std::to_string(srv_.port()) + "/join/";
    EXPECT_EQ(code.rfind(prefix, 0), 0u) << code;
}

/* --goto emoji --pick 3 on a chat: standard output is the check's two
 * lines and nothing else, the grid inside the window. */
TEST_F(AutoProgramTest, PickCheckPrintsItsTwoLines) {
    make_account("userb");
    /* The pack shipped beside the program: the fuller set and a few more
     * names, so that three cells past the first 13 exist. */
    testsupport::TempDir shipped, beside;
    const std::string pack = shipped.file("emoji-pack");
    ASSERT_TRUE(testsupport::write_tiny_pack(
        pack, testsupport::TinyPack{1, testsupport::kTinyPackPage, 0, testsupport::kTinyPackFull}));
    std::string manifest = testsupport::read_file(pack + "/pack");
    for (int i = 0; i < 4; i++)
        manifest += "entry extra" + std::to_string(i) + " 0 " + std::to_string(i) + " extra\n";
    ASSERT_TRUE(testsupport::write_file(pack + "/pack", manifest));
    const std::string program = screenstest::program_copy(KESTRUNE_PROGRAM, beside.path(), shipped.path());
    ASSERT_FALSE(program.empty());

    ProgramRun r = run_program(
        {"--register", "--chat", "userb", "--goto", "emoji", "--pick", "3", "--screenshot", run_dir_.file("p.png")},
        program);
    ASSERT_EQ(r.code, 0) << r.err;
    const size_t first = r.out.find('\n');
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, first + 1),
              "pick-check: 3 picks, 0 frames with a moved cell, recents lead the row -> OK\n");
    int x0 = -1, y0 = -1, x1 = -1, y1 = -1, used = 0;
    const std::string grid = r.out.substr(first + 1);
    ASSERT_EQ(sscanf(grid.c_str(), "pick-grid: %d %d %d %d\n%n", &x0, &y0, &x1, &y1, &used), 4) << grid;
    EXPECT_EQ((size_t)used, grid.size()) << "nothing after the two lines: " << grid;
    EXPECT_TRUE(x0 >= 0 && y0 >= 0 && x0 < x1 && y0 < y1 && x1 <= APP_DEFAULT_WIN_W && y1 <= APP_DEFAULT_WIN_H) << grid;
    EXPECT_TRUE(testsupport::file_exists(run_dir_.file("p.png")));
}

}  // namespace
