/* The screenshot suite: every screen the program reaches from its command
 * line, captured by the real program and compared with goldens a person
 * has looked at.
 *
 * The test hosts the protocol test server and seeds it with real clients
 * (alice, userb, userc, modguy): a direct chat holding every kind of
 * content, a group, a channel, an instance with an icon and an invite, the
 * test pack with "grin" and two backups. alice's client keeps its files
 * where the program keeps an account's, so each run starts the program on
 * a copy of alice's data directory, signs in with --autoconnect and opens
 * one screen. Each run goes under timeout, with TZ=UTC, LC_ALL=C and the
 * program's clocks pinned.
 *
 * The shots are dealt into slices, each its own test with its own server
 * and scene (seeding costs about a second), so that the slices can run side
 * by side as separate test entries: alone, the suite was the longest test
 * program by far. A slice runs two programs at a time, each of its two
 * workers one after another on an Xvfb of its own: four slices side by side
 * with four workers each starved their runs past the timeout under the
 * sanitizers on a loaded machine.
 *
 * What no two scenes share (the server's port, the recovery key, safety
 * numbers, device keys, invite codes and the ids the server draws) is
 * masked: the boxes are painted over before the comparison, in the goldens
 * too.
 * A failure leaves the shot and a diff beside the build; a contact sheet of
 * every shot is written for review (its path is printed). */
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "app_auto.h"
#include "crypto_core.h"
#include "datadir.h"
#include "engine_clock.h"
#include "network_support.h"
#include "pack_install.h"
#include "signin_support.h"
#include "tiny_pack.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";
constexpr int kParallel = 2;
/* Shot i belongs to slice i % kSlices: neighbours in the list cost alike
 * (the sign-in cards little, the signed-in screens most), so each slice
 * gets its share of both. */
constexpr int kSlices = 4;
/* The program's pinned time, and the scene's messages in the minutes
 * before it (the same evening, UTC). */
constexpr char kProgramNow[] = "1700000000";
constexpr uint64_t kSceneStartMs = 1699998400000ull;

std::atomic<uint64_t> g_scene_ms{kSceneStartMs};
uint64_t scene_clock(void *) { return g_scene_ms.load(); }
/* The next message a minute later. */
void tick() { g_scene_ms += 60000; }

/* A box of the window left out of the comparison. */
struct Box {
    int x, y, w, h;
};

/* How a run starts. */
enum RunKind {
    RUN_SIGNED_IN = 0, /* alice signs in (--autoconnect) */
    RUN_CARD = 1,      /* the sign-in card, no sign-in */
    RUN_NO_SERVER = 2, /* --autoconnect to a port where nobody listens */
};

struct Shot {
    std::string name;
    std::vector<std::string> args;
    RunKind kind = RUN_SIGNED_IN;
    /* Runs that change what the server holds (a new invite) go after all
     * others, so that no other shot depends on the order. */
    bool last = false;
};

struct RunResult {
    int code = -1;
    double seconds = 0;
    std::string err;
};

/* A worker's display: an Xvfb of the suite's screen, kept for all the runs
 * of that worker (starting one for each run cost about a second of each).
 * It picks a free display number itself and reports it on a pipe
 * (-displayfd), so the workers never race for one; stopped by its pid.
 * display() is empty when it did not start, and failure() then says why
 * (its output, which goes to log). */
class WorkerXvfb {
public:
    explicit WorkerXvfb(const std::string &log) : log_(log) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        /* The server's end as descriptor 3, which spawning opens for it
         * (dup2 from a descriptor other than 3 drops close-on-exec). */
        const int write_end = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        close(fds[1]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, write_end, 3);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> args = {"Xvfb",  "-displayfd", "3",   "-screen", "0",
                                         kScreen, "-nolisten",  "tcp", "-noreset"};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (write_end < 0 || posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (write_end >= 0) close(write_end);
        /* The number and a newline, or the end of the pipe when the server
         * failed; 20 s as a hang guard. */
        std::string number;
        char c;
        pollfd p = {fds[0], POLLIN, 0};
        while (pid_ > 0 && poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + number;
    }
    ~WorkerXvfb() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    WorkerXvfb(const WorkerXvfb &) = delete;
    WorkerXvfb &operator=(const WorkerXvfb &) = delete;
    const std::string &display() const { return display_; }
    std::string failure() const { return "the worker's Xvfb did not start: " + testsupport::read_file(log_); }

private:
    static constexpr const char *kScreen = "1280x1024x24";
    std::string log_;
    pid_t pid_ = -1;
    std::string display_;
};

class ScreenshotSuiteTest : public SigninTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        engine_clock_override(nullptr, scene_clock, nullptr);
    }
    void TearDown() override {
        SigninTest::TearDown();
        engine_clock_override(nullptr, nullptr, nullptr);
    }

    /* alice's new account, its client's files where the program keeps an
     * account's for --data data_dir_ on this server. */
    kestrune_client *start_alice() {
        const std::string port = std::to_string(srv_.port());
        char account[APP_ACCOUNT_DIR_SIZE], pin[512], emoji[APP_ACCOUNT_DIR_SIZE + 32];
        if (datadir_account_path(data_dir_.c_str(), "127.0.0.1", port.c_str(), "alice", account, sizeof account) != 0 ||
            datadir_pin_path(data_dir_.c_str(), "127.0.0.1", port.c_str(), pin, sizeof pin) != 0 ||
            !make_private_dirs_below(data_dir_.c_str(), account))
            return nullptr;
        snprintf(emoji, sizeof emoji, PACK_INSTALL_CACHE_FORMAT, account);
        const std::string dir = account;
        return start_headless_with(
            "alice", true, {dir + "/device.keys", pin, dir + "/msgstore", emoji, dir + "/sticker-cache"}, kPassword);
    }

    /* Waits until alice holds at least n messages in conv. */
    bool alice_has(const uint8_t conv[16], uint32_t n) {
        return srv_.wait_for([&] { return kestrune_client_message_count(alice_, conv) >= n; }, 10000);
    }

    /* Waits until the server accepted every text alice sent to conv: an
     * own text takes its place by the server's order when accepted, so a
     * peer's text sent before that could still land above it. */
    bool alice_accepted(const uint8_t conv[16]) {
        auto m = std::make_unique<ms_msg_view>();
        return srv_.wait_for(
            [&] {
                const uint32_t n = kestrune_client_message_count(alice_, conv);
                for (uint32_t i = 0; i < n; i++)
                    if (kestrune_client_message_at(alice_, conv, i, m.get()) != 0 || m->state == MS_STATE_SENT)
                        return false;
                return true;
            },
            10000);
    }

    /* The newest message of conv as c holds it. */
    void newest(kestrune_client *c, const uint8_t conv[16], ms_msg_view *out) {
        const uint32_t n = kestrune_client_message_count(c, conv);
        ASSERT_GT(n, 0u);
        ASSERT_EQ(kestrune_client_message_at(c, conv, n - 1, out), 0);
    }

    void seed_scene();
    void seed_direct_chat(kestrune_client *b);
    void seed_instance();
    RunResult run_shot(const Shot &shot, const std::string &dir, const WorkerXvfb &xvfb);
    std::vector<RunResult> run_shots(const std::vector<Shot> &shots, const std::string &tag);

    testsupport::TempDir scene_;
    std::string data_dir_;
    kestrune_client *alice_ = nullptr;
    /* userb, userc and modguy as alice looked them up. */
    struct Peer {
        kestrune_member_entry member;
        kestrune_user_record record;
    };
    std::map<std::string, Peer> peers_;
    uint8_t direct_[16] = {}, group_[16] = {}, channel_[16] = {}, instance_[16] = {};
    int closed_port_ = 0;
};

/* The direct chat of alice and userb ("Bea"), with every kind of message
 * a chat draws: markdown and an emoji, a link, a reply, an edited text, a
 * reaction, a sticker, a picture, a file, a voice message. */
void ScreenshotSuiteTest::seed_direct_chat(kestrune_client *b) {
    const Peer &bea = peers_["userb"];
    uint8_t key[32];
    memset(key, 0x5a, sizeof key);
    fill_id(direct_, 0x40);
    ASSERT_EQ(kestrune_client_create_group(alice_, direct_, key, &bea.member, 1), 0);
    ASSERT_EQ(kestrune_client_set_dm_peer(alice_, direct_, bea.record.user_id.b, bea.record.identity_key), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b, direct_) >= 0; }, 10000));
    /* As the window's chat start: titled by the peer's name until the
     * peer's profile ("Bea") arrives. */
    ASSERT_GE(kestrune_client_ensure_conv_title(alice_, direct_, "userb"), 0);
    ASSERT_EQ(kestrune_client_announce_profile(b, direct_), 0);
    uint32_t count = 0;
    auto said = [&](kestrune_client *who, const char *text) {
        tick();
        ASSERT_EQ(kestrune_client_send_text(who, direct_, text), 0) << text;
        ASSERT_TRUE(alice_has(direct_, ++count)) << text;
        if (who == alice_) {
            ASSERT_TRUE(alice_accepted(direct_)) << text;
        }
    };
    ASSERT_NO_FATAL_FAILURE(said(b, "Hi Alice! Are we still on for **Friday**? :grin:"));
    ASSERT_NO_FATAL_FAILURE(said(alice_, "Yes! The plan is at https://example.org/plan"));
    auto m = std::make_unique<ms_msg_view>(); /* too large for the stack */
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_message_count(b, direct_) >= 2; }, 10000));
    ASSERT_NO_FATAL_FAILURE(newest(b, direct_, m.get()));
    tick();
    ASSERT_EQ(kestrune_client_send_reply(b, direct_, m->sender.b, m->msg_id, "Great, I'll bring the _slides_."), 0);
    ASSERT_TRUE(alice_has(direct_, ++count));
    ASSERT_EQ(kestrune_client_send_reaction(b, direct_, m->sender.b, m->sender_device, m->msg_id, "grin", 1), 0);
    ASSERT_NO_FATAL_FAILURE(said(alice_, "Running 10 minutes late"));
    ASSERT_NO_FATAL_FAILURE(newest(alice_, direct_, m.get()));
    ASSERT_EQ(kestrune_client_edit_message(alice_, direct_, m->sender_device, m->msg_id, "Running 5 minutes late"), 0);
    tick();
    ASSERT_EQ(kestrune_client_send_sticker(b, direct_, "grin", 1), 0);
    ASSERT_TRUE(alice_has(direct_, ++count));
    tick();
    const std::string photo = encode_image(160, 120, ".png", 40, 140, 90);
    ASSERT_EQ(kestrune_client_send_attachment(alice_, direct_, (const uint8_t *)photo.data(), photo.size(),
                                              "garden.png", "image/png"),
              0);
    ASSERT_TRUE(alice_has(direct_, ++count));
    ASSERT_TRUE(alice_accepted(direct_));
    tick();
    const std::string report(3000, 'r');
    ASSERT_EQ(kestrune_client_send_attachment(b, direct_, (const uint8_t *)report.data(), report.size(), "agenda.txt",
                                              "text/plain"),
              0);
    ASSERT_TRUE(alice_has(direct_, ++count));
    tick();
    std::vector<int16_t> samples(16000 * 3);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (int16_t)((i / 40) % 2 ? 6000 : -6000);
    /* the file's upload ends on b's side after alice has it: one transfer at a time */
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            int busy = 1, done = 0, ok = 0;
            return kestrune_client_transfer_status(b, &busy, &done, &ok) == 0 && !busy;
        },
        10000));
    ASSERT_EQ(kestrune_client_send_voice(b, direct_, samples.data(), samples.size(), 16000), 0);
    ASSERT_TRUE(alice_has(direct_, ++count));
    ASSERT_NO_FATAL_FAILURE(said(alice_, "See you on Friday"));
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_message_count(b, direct_) >= count; }, 10000));
    /* Read here: a run that opens the chat then has nothing to mark, for
     * the copies of one device must not all send the same ratchet step. */
    ASSERT_GE(kestrune_client_send_read_marker(alice_, direct_), 0);
}

/* "Alpha Club": alice its owner, the others members, with an icon and one
 * invite of alice's. */
void ScreenshotSuiteTest::seed_instance() {
    fill_id(instance_, 0x10);
    const std::string icon = encode_image(64, 64, ".png", 200, 60, 20);
    std::vector<std::pair<ts::Bytes, uint8_t>> members;
    for (const char *name : {"alice", "userb", "userc", "modguy"})
        members.emplace_back(srv_.account(name).user_id, !strcmp(name, "alice") ? 2 : 0);
    srv_.seed_instance(ts::Bytes(instance_, instance_ + 16), members, ts::Bytes(icon.begin(), icon.end()));
    instance_descriptor d;
    memset(&d, 0, sizeof d);
    memcpy(d.id.b, instance_, 16);
    d.role = 2;
    snprintf(d.name, sizeof d.name, "Alpha Club");
    snprintf(d.description, sizeof d.description, "Board games on Thursdays");
    uint8_t digest[64];
    ASSERT_EQ(crypto_blake2b512((const uint8_t *)icon.data(), icon.size(), digest), 0);
    d.has_image = 1;
    memcpy(d.image_digest, digest, 32);
    ASSERT_NO_FATAL_FAILURE(seed_directory({d}));
}

void ScreenshotSuiteTest::seed_scene() {
    data_dir_ = scene_.file("alice");
    ASSERT_EQ(mkdir(data_dir_.c_str(), 0700), 0);
    const std::string png = testsupport::tiny_pack_png(0);
    srv_.set_pack(0, 1, testsupport::tiny_pack_manifest(testsupport::TinyPack{}, png),
                  {{testsupport::kTinyPackPage, ts::Bytes(png.begin(), png.end())}});

    /* alice first: the server's administrator. */
    alice_ = start_alice();
    ASSERT_TRUE(headless_signed_in(alice_));
    ASSERT_NO_FATAL_FAILURE(make_account("userb"));
    kestrune_client *b = others_.back();
    ASSERT_NO_FATAL_FAILURE(make_account("userc"));
    kestrune_client *c = others_.back();
    ASSERT_NO_FATAL_FAILURE(make_account("modguy"));
    for (const char *name : {"userb", "userc", "modguy"}) {
        Peer &p = peers_[name];
        ASSERT_NO_FATAL_FAILURE(member_of(alice_, name, &p.member, &p.record));
    }
    ASSERT_EQ(kestrune_client_save_profile(alice_, "Alice", "Board games and long walks"), 0);
    ASSERT_EQ(kestrune_client_save_profile(b, "Bea", ""), 0);

    /* "Team": alice, userb and userc, with a mention of alice; the first
     * conversation, the one --groupinfo opens. */
    uint8_t key[32];
    const kestrune_member_entry team[2] = {peers_["userb"].member, peers_["userc"].member};
    fill_id(group_, 0x20);
    memset(key, 0x44, sizeof key);
    ASSERT_EQ(kestrune_client_create_group(alice_, group_, key, team, 2), 0);
    ASSERT_EQ(kestrune_client_rename_conv(alice_, group_, "Team"), 0);
    ASSERT_TRUE(srv_.wait_for(
        [&] { return kestrune_client_conv_kind(b, group_) >= 0 && kestrune_client_conv_kind(c, group_) >= 0; }, 10000));
    tick();
    ASSERT_EQ(kestrune_client_send_text(c, group_, "Morning, team!"), 0);
    ASSERT_TRUE(alice_has(group_, 1));
    tick();
    ASSERT_EQ(kestrune_client_send_text(b, group_, "hello @alice, the board is set up"), 0);
    ASSERT_TRUE(alice_has(group_, 2));

    ASSERT_NO_FATAL_FAILURE(seed_direct_chat(b));

    /* alice's public channel "News" (the directory's one row) with one
     * post. */
    fill_id(channel_, 0x60);
    memset(key, 0x66, sizeof key);
    ASSERT_EQ(kestrune_client_create_channel(alice_, channel_, key, 1, nullptr, 0, nullptr), 0);
    ASSERT_EQ(kestrune_client_rename_conv(alice_, channel_, "News"), 0);
    ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(alice_, channel_) >= 0; }, 10000));
    tick();
    ASSERT_EQ(kestrune_client_send_text(alice_, channel_, "Welcome to the news channel."), 0);
    ASSERT_TRUE(alice_has(channel_, 1));

    ASSERT_NO_FATAL_FAILURE(seed_instance());
    ASSERT_EQ(kestrune_client_create_invite(alice_, instance_, 0, 0), 0);
    ASSERT_EQ(kestrune_client_set_account_role(alice_, peers_["modguy"].record.user_id.b, 2), 0);

    /* Two backups, the recovery key written down. */
    tick();
    ASSERT_NO_FATAL_FAILURE(make_backups(alice_, 2, tick));
    kestrune_client_recovery_key_saved(alice_);

    /* Everyone leaves; alice's files are the scene. */
    for (kestrune_client *client : others_)
        kestrune_client_destroy(client);
    others_.clear();
    alice_ = nullptr;
}

/* One run of the program into dir (the shot is dir/shot.png): a copy of
 * alice's data directory, on the worker's display, under timeout. */
RunResult ScreenshotSuiteTest::run_shot(const Shot &shot, const std::string &dir, const WorkerXvfb &xvfb) {
    RunResult r;
    if (xvfb.display().empty()) {
        r.err = xvfb.failure();
        return r;
    }
    const std::string data = dir + "/data";
    std::string ignored;
    if (testsupport::run_command({"cp", "-a", data_dir_, data}, "", &ignored) != 0) {
        r.err = "could not copy the data directory";
        return r;
    }
    std::vector<std::string> argv_s = {"timeout", "300", KESTRUNE_PROGRAM, "--data", data};
    if (shot.kind == RUN_SIGNED_IN)
        argv_s.insert(argv_s.end(), {"--host", host_, "--user", "alice", "--pass", kPassword, "--autoconnect"});
    else if (shot.kind == RUN_NO_SERVER)
        argv_s.insert(argv_s.end(), {"--host", "127.0.0.1:" + std::to_string(closed_port_), "--user", "alice", "--pass",
                                     kPassword, "--autoconnect"});
    argv_s.insert(argv_s.end(), shot.args.begin(), shot.args.end());
    argv_s.insert(argv_s.end(), {"--screenshot", dir + "/shot.png"});
    std::map<std::string, std::string> env = {{"KESTRUNE_TEST_NOW", kProgramNow},
                                              {"TZ", "UTC"},
                                              {"LC_ALL", "C"},
                                              {"DISPLAY", xvfb.display()},
                                              {"KESTRUNE_TEST_SCRYPT", cheap_keys_env()}};
    const char *asan = getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && asan[0] ? ":" : "") + "detect_leaks=0";
    const auto began = std::chrono::steady_clock::now();
    r.code = spawn_and_wait(argv_s, env, dir + "/stdout.txt", dir + "/stderr.txt");
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    r.err = testsupport::read_file(dir + "/stderr.txt");
    return r;
}

/* Every shot, kParallel programs at a time, those that change what the
 * server holds after all others; shot i runs in the scene's folder
 * "run-" tag name (its shot there as shot.png). */
std::vector<RunResult> ScreenshotSuiteTest::run_shots(const std::vector<Shot> &shots, const std::string &tag) {
    std::vector<RunResult> results(shots.size());
    for (bool last : {false, true}) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < kParallel; w++)
            workers.emplace_back([&, w] {
                std::unique_ptr<WorkerXvfb> xvfb; /* started with the worker's first run */
                for (size_t i; (i = next++) < shots.size();) {
                    if (shots[i].last != last) continue;
                    const std::string dir = scene_.file("run-" + tag + shots[i].name);
                    if (mkdir(dir.c_str(), 0700) != 0) continue;
                    if (!xvfb)
                        xvfb = std::make_unique<WorkerXvfb>(
                            scene_.file("xvfb-" + tag + std::to_string(w) + (last ? "-last" : "") + ".log"));
                    results[i] = run_shot(shots[i], dir, *xvfb);
                }
            });
        for (std::thread &t : workers)
            t.join();
    }
    return results;
}

/* Every shot of the suite. Each capture waits for what its screen shows
 * itself: a chat for its pictures and the vanish timer, group information
 * for the server's answers (retention, auto-join roles). */
std::vector<Shot> suite_shots() {
    const std::vector<std::string> chat = {"--chat", "userb"};
    auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    std::vector<Shot> shots = {
        {"signin_card", {}, RUN_CARD},
        {"signin_card_create", {"--register"}, RUN_CARD},
        {"signin_card_narrow", {"--winsize", "400x700"}, RUN_CARD},
        {"signin_card_create_narrow", {"--register", "--winsize", "400x700"}, RUN_CARD},
        {"connect_failed", {}, RUN_NO_SERVER},
        {"home", {}},
        {"home_narrow", {"--winsize", "400x700"}},
        {"chat", chat},
        {"chat_narrow", with(chat, {"--winsize", "400x700"})},
        {"contact", with(chat, {"--verify"})},
        {"groupinfo", {"--groupinfo"}},
        {"instance", {"--inst", "0"}},
        {"invite", {"--inst", "0", "--invite"}, RUN_SIGNED_IN, true},
        {"search", {"--goto", "search", "--search", "Friday"}},
        {"instmanage", {"--inst", "0", "--goto", "instmanage"}},
    };
    for (const char *theme : {"0", "1", "2", "3", "5", "6"})
        shots.push_back({std::string("home_theme") + theme, {"--theme", theme}});
    for (const char *name : {"emoji", "stickers", "react", "gallery"})
        shots.push_back({std::string("goto_") + name, with(chat, {"--goto", name})});
    for (const char *name : {"pending", "pinchanged", "recover", "keystale"})
        shots.push_back({std::string("goto_") + name, {"--goto", name}, RUN_CARD});
    for (const char *name : {"settings", "backup", "email", "rkshow", "chpass", "delacct", "admin", "admin-users",
                             "modscope", "channels", "newgroup", "newchannel", "joininstance", "devices"})
        shots.push_back({std::string("goto_") + name, {"--goto", name}});
    return shots;
}

/* What differs from one scene to the next, by shot: the server's port,
 * the safety number, a device's name and when it was added, the recovery
 * key, ids of users whose names the window does not know, the invite's
 * code and its QR code. Each box is wide enough for the widest text it can
 * hold. */
std::map<std::string, std::vector<Box>> suite_masks() {
    return {
        {"connect_failed", {{355, 148, 56, 18}}},
        {"contact", {{24, 110, 560, 22}}},
        /* This device's name (the host's) in the field and its row, and
         * when the server listed it. */
        {"goto_devices", {{16, 94, 420, 22}, {24, 184, 420, 18}, {150, 200, 260, 18}}},
        {"goto_rkshow", {{330, 106, 200, 112}}},
        {"groupinfo", {{76, 574, 84, 46}}},
        {"instmanage", {{10, 276, 84, 94}, {12, 388, 140, 42}}},
        {"invite", {{343, 213, 174, 174}, {380, 403, 222, 18}}},
    };
}

/* The boxes painted over in magenta. */
void paint_masks(ALLEGRO_BITMAP *b, const std::vector<Box> &masks) {
    ALLEGRO_BITMAP *old = al_get_target_bitmap();
    al_set_target_bitmap(b);
    for (const Box &m : masks)
        al_draw_filled_rectangle((float)m.x, (float)m.y, (float)(m.x + m.w), (float)(m.y + m.h),
                                 al_map_rgb(255, 0, 255));
    al_set_target_bitmap(old);
}

/* How a contact sheet lays its shots out: the columns, each cell's size
 * (a shot is scaled to fit it, its name under it) and the names' scale. */
struct SheetLayout {
    int columns = 6, cell_w = 300, cell_h = 260;
    int label_scale = 1;
};

/* All shots side by side, by default at a third of their size, each with
 * its name under it, into path. */
bool write_contact_sheet(const std::vector<std::pair<std::string, ALLEGRO_BITMAP *>> &shots, const std::string &path,
                         const SheetLayout &layout = SheetLayout{}) {
    const int columns = layout.columns, cell_w = layout.cell_w, cell_h = layout.cell_h;
    const int label = 14 * layout.label_scale;
    const int rows = ((int)shots.size() + columns - 1) / columns;
    const int old_flags = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *sheet = al_create_bitmap(columns * cell_w, rows * cell_h);
    al_set_new_bitmap_flags(old_flags);
    if (!sheet) return false;
    ALLEGRO_FONT *font = al_create_builtin_font();
    ALLEGRO_BITMAP *old = al_get_target_bitmap();
    al_set_target_bitmap(sheet);
    ALLEGRO_TRANSFORM old_transform;
    al_copy_transform(&old_transform, al_get_current_transform());
    al_clear_to_color(al_map_rgb(90, 90, 90));
    for (size_t i = 0; i < shots.size(); i++) {
        ALLEGRO_BITMAP *b = shots[i].second;
        const float x = (float)((int)i % columns * cell_w + 4), y = (float)((int)i / columns * cell_h + 4);
        if (b) {
            const float w = (float)al_get_bitmap_width(b), h = (float)al_get_bitmap_height(b);
            const float scale = std::min({1.0f, (cell_w - 8) / w, (cell_h - 8 - label) / h});
            al_draw_scaled_bitmap(b, 0, 0, w, h, x, y, w * scale, h * scale, 0);
        }
        if (!font) continue;
        ALLEGRO_TRANSFORM t;
        al_identity_transform(&t);
        al_scale_transform(&t, (float)layout.label_scale, (float)layout.label_scale);
        al_translate_transform(&t, x, y + (float)(cell_h - 8 - label + 2));
        al_use_transform(&t);
        al_draw_text(font, al_map_rgb(255, 255, 255), 0, 0, 0, shots[i].first.c_str());
        al_use_transform(&old_transform);
    }
    al_set_target_bitmap(old);
    if (font) al_destroy_font(font);
    const bool saved = al_save_bitmap(path.c_str(), sheet);
    al_destroy_bitmap(sheet);
    return saved;
}

/* Each shot of the slice against its golden; the runs two at a time,
 * those that change the server last. */
TEST_P(ScreenshotSuiteTest, EveryScreenMatchesItsGolden) {
    const int slice = GetParam();
    const auto suite_began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(seed_scene());
    closed_port_ = netsupport::free_port(); /* nobody listens there */
    ASSERT_NE(closed_port_, 0);
    const double seed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - suite_began).count();

    std::vector<Shot> shots;
    const std::vector<Shot> all = suite_shots();
    for (size_t i = 0; i < all.size(); i++)
        if ((int)(i % kSlices) == slice) shots.push_back(all[i]);
    const std::map<std::string, std::vector<Box>> masks = suite_masks();
    const std::vector<RunResult> results = run_shots(shots, "");

    const std::string out = std::string(KESTRUNE_GOLDEN_OUT_DIR) + "/../screens/suite";
    mkdir(KESTRUNE_GOLDEN_OUT_DIR, 0755);
    mkdir((std::string(KESTRUNE_GOLDEN_OUT_DIR) + "/../screens").c_str(), 0755);
    mkdir(out.c_str(), 0755);
    mkdir((out + "/shots").c_str(), 0755);
    std::vector<std::pair<std::string, ALLEGRO_BITMAP *>> sheet;
    double slowest = 0, total = 0;
    for (size_t i = 0; i < shots.size(); i++) {
        const Shot &shot = shots[i];
        const RunResult &r = results[i];
        SCOPED_TRACE(shot.name);
        printf("suite: %-28s exit %d, %.2f s\n", shot.name.c_str(), r.code, r.seconds);
        slowest = std::max(slowest, r.seconds);
        total += r.seconds;
        EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
        ALLEGRO_BITMAP *png = load_png(scene_.file("run-" + shot.name) + "/shot.png");
        sheet.emplace_back(shot.name, png);
        if (!png) {
            ADD_FAILURE() << "no screenshot";
            continue;
        }
        if (const auto it = masks.find(shot.name); it != masks.end()) paint_masks(png, it->second);
        al_save_bitmap((out + "/shots/" + shot.name + ".png").c_str(), png);
        expect_screen_golden(png, "suite/" + shot.name);
    }
    /* Each run is a copy of one device: those that open the direct chat
     * announce alice's profile there, every copy with the same ratchet step.
     * The server's check sees the copies, not a fault of the client; any
     * other broken rule still fails the test. */
    const ts::AccountInfo alice = srv_.account("alice");
    ASSERT_FALSE(alice.device_keys.empty());
    const std::string copies = "sent twice by device " + testsupport::to_hex(alice.device_keys[0].data(), 32);
    for (const std::string &line : srv_.take_violations())
        EXPECT_NE(line.find(copies), std::string::npos) << line;

    const std::string sheet_path = out + "/contact_sheet_" + std::to_string(slice) + ".png";
    EXPECT_TRUE(write_contact_sheet(sheet, sheet_path));
    for (auto &entry : sheet)
        if (entry.second) al_destroy_bitmap(entry.second);
    printf(
        "suite: slice %d of %d: %zu shots, seeding %.1f s, runs %.1f s each on average (slowest %.1f s), %.1f s in "
        "all\n"
        "suite: contact sheet %s\n",
        slice, kSlices, shots.size(), seed_seconds, total / (double)shots.size(), slowest,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - suite_began).count(), sheet_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Slices, ScreenshotSuiteTest, ::testing::Range(0, kSlices));

/* The contact sheet for a person to look at, not a comparison: every
 * screen of the suite in each theme of KESTRUNE_CONTACT_SHEET_THEMES
 * (theme numbers, default "0 1"), one PNG per screen in
 * KESTRUNE_CONTACT_SHEET_DIR/theme<N>/ and one sheet of them all, each
 * under its name, as KESTRUNE_CONTACT_SHEET_DIR/sheet-theme<N>.png. Skipped
 * without the folder (scripts/contact_sheet.sh sets it); a run that fails
 * or leaves no picture fails the test. */
class ContactSheetTest : public ScreenshotSuiteTest {};

TEST_F(ContactSheetTest, EveryScreenInEachTheme) {
    const char *dir_env = getenv("KESTRUNE_CONTACT_SHEET_DIR");
    if (!dir_env || !dir_env[0]) GTEST_SKIP() << "KESTRUNE_CONTACT_SHEET_DIR names no folder";
    const std::string out = dir_env;
    const char *themes_env = getenv("KESTRUNE_CONTACT_SHEET_THEMES");
    std::vector<std::string> themes;
    {
        std::istringstream in(themes_env && themes_env[0] ? themes_env : "0 1");
        for (std::string t; in >> t;) {
            ASSERT_TRUE(t.size() == 1 && t[0] >= '0' && t[0] <= '6') << "not a theme number: " << t;
            themes.push_back(t);
        }
    }
    ASSERT_FALSE(themes.empty());
    ASSERT_TRUE(mkdir(out.c_str(), 0755) == 0 || errno == EEXIST) << out;
    ASSERT_NO_FATAL_FAILURE(seed_scene());
    closed_port_ = netsupport::free_port();
    ASSERT_NE(closed_port_, 0);

    /* The suite's shots without its theme row: the theme is the sheet's. */
    std::vector<Shot> base;
    for (const Shot &shot : suite_shots())
        if (shot.name.rfind("home_theme", 0) != 0) base.push_back(shot);
    std::vector<Shot> shots;
    for (const std::string &theme : themes)
        for (Shot shot : base) {
            shot.name = "theme" + theme + "-" + shot.name;
            shot.args.insert(shot.args.end(), {"--theme", theme});
            shots.push_back(shot);
        }
    const std::vector<RunResult> results = run_shots(shots, "");

    for (size_t t = 0; t < themes.size(); t++) {
        const std::string folder = out + "/theme" + themes[t];
        ASSERT_TRUE(mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) << folder;
        std::vector<std::pair<std::string, ALLEGRO_BITMAP *>> sheet;
        for (size_t i = t * base.size(); i < (t + 1) * base.size(); i++) {
            const std::string &name = base[i - t * base.size()].name;
            SCOPED_TRACE(shots[i].name);
            const RunResult &r = results[i];
            EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
            ALLEGRO_BITMAP *png = load_png(scene_.file("run-" + shots[i].name) + "/shot.png");
            EXPECT_NE(png, nullptr) << "no screenshot";
            if (png) {
                EXPECT_TRUE(al_save_bitmap((folder + "/" + name + ".png").c_str(), png));
            }
            sheet.emplace_back(name, png);
        }
        const std::string sheet_path = out + "/sheet-theme" + themes[t] + ".png";
        /* Half the window's size: big enough to see a margin or a
         * clipped word. */
        EXPECT_TRUE(write_contact_sheet(sheet, sheet_path, SheetLayout{4, 440, 360, 2})) << sheet_path;
        for (auto &entry : sheet)
            if (entry.second) al_destroy_bitmap(entry.second);
        printf("contact sheet: %s (%zu screens in %s/)\n", sheet_path.c_str(), base.size(), folder.c_str());
    }
}

}  // namespace
}  // namespace screenstest
