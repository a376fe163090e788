/* The program as a user starts it: its exit code, what it writes on
 * standard output and standard error, its screenshot of the sign-in card,
 * and the data directory it makes. ProgramRun from the repository root (those
 * that sign in from an empty directory) on the test's Xvfb, each under
 * timeout. */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctype.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "screens_support.h"
#include "signin_card.h"
#include "tiny_pack.h"

extern char **environ;

#ifndef KESTRUNE_PROGRAM
#define KESTRUNE_PROGRAM "build/kestrune"
#endif
#ifndef KESTRUNE_PROGRAM_NOHOOKS
#define KESTRUNE_PROGRAM_NOHOOKS "build/kestrune_nohooks"
#endif

namespace {

using screenstest::AppTest;

constexpr const char *kNow = "1700000000";
/* The cheapest scrypt cost accepted: a test build's program makes and signs
 * in to its accounts with it; one without the test hooks ignores it. */
constexpr const char *kCheapScrypt = "16384,1,1";

/* KESTRUNE_PROGRAM reads KESTRUNE_TEST_NOW only in a build with the test
 * hooks; the checks of what it does with it run only there. */
#ifdef KESTRUNE_TEST_HOOKS
constexpr bool kHooks = true;
#else
constexpr bool kHooks = false;
#endif

struct ProgramRun {
    int code = -1;
    std::string out, err;
};

/* Runs program with args under "timeout 60"; env entries replace (or, with
 * an empty value, remove) variables of this process's environment. In the
 * sanitizer build a program that opened a display ends with Mesa's driver
 * unloaded, where no leak suppression can name it: such runs are leak-
 * checked in-process (AppTest keeps the libraries loaded), and only runs
 * that never open a display keep the leak check (with_display false). */
ProgramRun run(const std::string &program, const std::vector<std::string> &args, std::map<std::string, std::string> env,
               const testsupport::TempDir &dir, bool with_display = true) {
    if (with_display) {
        const char *asan = getenv("ASAN_OPTIONS");
        const std::string old = asan ? asan : "";
        env["ASAN_OPTIONS"] = old + (old.empty() ? "" : ":") + "detect_leaks=0";
    }
    std::vector<std::string> argv = {"timeout", "60", program};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out_path = dir.file("stdout.txt"), err_path = dir.file("stderr.txt");
    ProgramRun r;
    r.code = screenstest::spawn_and_wait(argv, env, out_path, err_path);
    r.out = testsupport::read_file(out_path);
    r.err = testsupport::read_file(err_path);
    return r;
}

int mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? (int)(st.st_mode & 07777) : -1;
}

class ProgramTest : public AppTest {
protected:
    /* env's arguments for a run that signs in: a copy of the program with
     * nothing shipped beside it, from an empty directory, so that the
     * sign-in installs no emoji packs; no check here looks at them. */
    std::vector<std::string> signing_in(std::vector<std::string> args) {
        return signing_in_with(screenstest::program_without_packs(), std::move(args));
    }
    std::vector<std::string> signing_in_with(const std::string &program, std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", no_packs_dir_.path(), program});
        return args;
    }

    testsupport::TempDir run_dir_, no_packs_dir_;
};

/* The protocol test server's program (built beside the window's), on a port
 * of its choosing; stopped by its pid. */
class ServerProgram {
public:
    explicit ServerProgram(const testsupport::TempDir &dir) {
        std::string program = KESTRUNE_PROGRAM;
        program = program.substr(0, program.rfind('/') + 1) + "kestrune-testserver";
        const std::string port_file = dir.file("server.port");
        std::vector<std::string> args = {program, "--port-file", port_file};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 500 && pid_ > 0 && port_.empty(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            port_ = testsupport::read_file(port_file);
            while (!port_.empty() && (port_.back() == '\n' || port_.back() == ' '))
                port_.pop_back();
        }
    }
    ~ServerProgram() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const std::string &port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

TEST_F(ProgramTest, ScreenshotOfTheSignInCard) {
    const std::string shot = run_dir_.file("card.png");
    ProgramRun r = run(KESTRUNE_PROGRAM, {"--data", run_dir_.path(), "--screenshot", shot},
                       {{"KESTRUNE_TEST_NOW", kNow}}, run_dir_);
    ASSERT_EQ(r.code, 0) << r.err;
    if (kHooks) {
        EXPECT_NE(r.err.find("clocks pinned at 1700000000"), std::string::npos) << r.err;
    }
    ALLEGRO_BITMAP *png = screenstest::load_png(shot);
    ASSERT_NE(png, nullptr);
    ASSERT_EQ(al_get_bitmap_width(png), 860);
    ASSERT_EQ(al_get_bitmap_height(png), 620);
    screenstest::expect_screen_golden(png, "signin_card");

    /* The same start in-process tells where the card and its widgets are. */
    start({"--screenshot", shot});
    EXPECT_EQ(text_of(signin_of(&app_)->login.user), ""); /* nobody's name on a fresh card */
    EXPECT_EQ(screenstest::rgb_at(png, 3, 3), 0x262626u); /* window */
    float x, y, w, h;
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, signin_of(&app_)->login.title, &x, &y, &w, &h));
    EXPECT_EQ(screenstest::rgb_at(png, (int)x - 8, (int)(y + h / 2)), 0x323232u); /* panel */
    ASSERT_TRUE(q_gui_widget_screen_rect(app_.gui, signin_of(&app_)->login.submit, &x, &y, &w, &h));
    EXPECT_EQ(screenstest::rgb_at(png, (int)(x + 12), (int)(y + h / 2)), 0x146EDCu); /* "Log in": accent */
    al_destroy_bitmap(png);
}

TEST_F(ProgramTest, AutoconnectCreatesTheAccountAndLaterSignsInToHome) {
    ServerProgram server(run_dir_);
    ASSERT_FALSE(server.port().empty());
    const std::string host = "127.0.0.1:" + server.port(), data = run_dir_.file("data");
    const std::string shot = run_dir_.file("shot.png");
    /* A new account: the client signs in to it at once, and the capture
     * takes what the window shows by then. */
    ProgramRun made = run("env",
                          signing_in({"--data", data, "--host", host, "--user", "quietfox", "--pass", "correct horse",
                                      "--autoconnect", "--register", "--screenshot", shot}),
                          {{"KESTRUNE_TEST_NOW", kNow}, {"KESTRUNE_TEST_SCRYPT", kCheapScrypt}}, run_dir_);
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_TRUE(testsupport::file_exists(shot));
    if (kHooks) {
        EXPECT_NE(made.err.find("test hooks: scrypt cost N 16384, r 1, p 1"), std::string::npos) << made.err;
    }
    /* Signed in to the account it made: the home screen once the session
     * caught up with the server (it has no conversations). */
    unlink(shot.c_str());
    ProgramRun home = run("env",
                          signing_in({"--data", data, "--host", host, "--user", "quietfox", "--pass", "correct horse",
                                      "--autoconnect", "--screenshot", shot}),
                          {{"KESTRUNE_TEST_NOW", kNow}, {"KESTRUNE_TEST_SCRYPT", kCheapScrypt}}, run_dir_);
    ASSERT_EQ(home.code, 0) << home.err;
    ALLEGRO_BITMAP *png = screenstest::load_png(shot);
    ASSERT_NE(png, nullptr);
    /* The home screen: its background below the list's empty text, and
     * the accent of "New chat" (no sign-in card, no dialog). */
    EXPECT_EQ(screenstest::rgb_at(png, 430, 310), 0x262626u);
    EXPECT_EQ(screenstest::rgb_at(png, 430, 400), 0x262626u);
    al_destroy_bitmap(png);
}

TEST_F(ProgramTest, ChatOptionOpensTheChatAndCapturesIt) {
    ServerProgram server(run_dir_);
    ASSERT_FALSE(server.port().empty());
    const std::string host = "127.0.0.1:" + server.port();
    const std::string shot = run_dir_.file("chat.png");
    ProgramRun peer =
        run("env",
            signing_in({"--data", run_dir_.file("b"), "--host", host, "--user", "userb", "--pass", "correct horse",
                        "--autoconnect", "--register", "--screenshot", run_dir_.file("b.png")}),
            {{"KESTRUNE_TEST_NOW", kNow}, {"KESTRUNE_TEST_SCRYPT", kCheapScrypt}}, run_dir_);
    ASSERT_EQ(peer.code, 0) << peer.err;
    /* A new account opening a chat with userb: the capture is taken once
     * the chat is open (how soon, window_start_bench and new_chat_bench
     * measure). */
    ProgramRun chat =
        run("env",
            signing_in({"--data", run_dir_.file("a"), "--host", host, "--user", "usera", "--pass", "correct horse",
                        "--autoconnect", "--register", "--chat", "userb", "--screenshot", shot}),
            {{"KESTRUNE_TEST_NOW", kNow}, {"KESTRUNE_TEST_SCRYPT", kCheapScrypt}}, run_dir_);
    ASSERT_EQ(chat.code, 0) << chat.err;
    ALLEGRO_BITMAP *png = screenstest::load_png(shot);
    ASSERT_NE(png, nullptr);
    /* The chat, not the home screen that a chat which never opened leaves
     * after its 800 frames: the send button's accent at the bottom right,
     * beside its icon. */
    const int w = al_get_bitmap_width(png), h = al_get_bitmap_height(png);
    EXPECT_EQ(screenstest::rgb_at(png, w - 18, h - 40), 0x146EDCu) << w << "x" << h;
    al_destroy_bitmap(png);
}

/* SIGTERM and SIGINT close the signed-in program as closing its window
 * does: exit 0 and the store closed (its close writes "heads.dat", which
 * an account without conversations has not written before; the default
 * action leaves none and exits by the signal). "timeout" passes the
 * signal on to the program twice, to it and to its group: the second
 * must not cut the close short. */
TEST_F(ProgramTest, StopSignalsCloseTheProgramCleanly) {
    ServerProgram server(run_dir_);
    ASSERT_FALSE(server.port().empty());
    const std::string host = "127.0.0.1:" + server.port();
    int n = 0;
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string data = run_dir_.file("data" + std::to_string(n)), user = "stopfox" + std::to_string(n);
        const std::string err_path = run_dir_.file("stop-err" + std::to_string(n++) + ".txt");
        std::vector<std::string> args = {"timeout", "60", "env"};
        for (const std::string &a : signing_in({"--data", data, "--host", host, "--user", user, "--pass",
                                                "correct horse", "--autoconnect", "--register"}))
            args.push_back(a);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string env_now = std::string("KESTRUNE_TEST_NOW=") + kNow,
                          env_cost = std::string("KESTRUNE_TEST_SCRYPT=") + kCheapScrypt;
        /* Mesa unloads its driver with the display, before the sanitizer
         * build's leak check runs at exit: the driver's own allocations are
         * then reported from an unnamed module, which no suppression can
         * name. The in-process window tests keep the driver loaded and check
         * for leaks; this close is checked without it. */
        const char *asan = getenv("ASAN_OPTIONS");
        const std::string env_asan =
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
        std::vector<char *> envp;
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) envp.push_back(*e);
        envp.push_back(const_cast<char *>(env_now.c_str()));
        envp.push_back(const_cast<char *>(env_cost.c_str()));
        envp.push_back(const_cast<char *>(env_asan.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t timeout_pid = 0;
        ASSERT_EQ(posix_spawnp(&timeout_pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        bool signed_in = false;
        for (int i = 0; i < 3000 && !signed_in; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            signed_in = testsupport::read_file(err_path).find("session: signed in as device") != std::string::npos;
        }
        ASSERT_TRUE(signed_in) << testsupport::read_file(err_path);
        ASSERT_EQ(kill(timeout_pid, sig), 0);
        int status = 0;
        while (waitpid(timeout_pid, &status, 0) < 0 && errno == EINTR) {
        }
        const std::string err = testsupport::read_file(err_path);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << err;
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        EXPECT_NE(err.find(std::string(strsignal(sig)) + ": closing"), std::string::npos) << err;
        bool closed = false;
        for (const auto &e : std::filesystem::recursive_directory_iterator(data))
            closed = closed || e.path().filename() == "heads.dat";
        EXPECT_TRUE(closed) << "the store was not closed by the program";
    }
}

/* Without the test hooks the window draws only when something changed
 * (two idle frames a second): a capture after the sign-in still comes as
 * soon as the session caught up, home with no conversation as a screen
 * --goto names, well within the run's time-out. */
TEST_F(ProgramTest, CaptureAfterSignInWaitsForTheSessionNotForFrames) {
    ServerProgram server(run_dir_);
    ASSERT_FALSE(server.port().empty());
    const std::string host = "127.0.0.1:" + server.port(), data = run_dir_.file("data");
    const std::vector<std::string> account = {"--data",  data,     "--host",        host,           "--user",
                                              "slowfox", "--pass", "correct horse", "--autoconnect"};
    struct Step {
        std::vector<std::string> more;
        unsigned pixel; /* at (430, 400) when not 0: home's background */
    } steps[] = {{{"--register"}, 0}, {{}, 0x262626u}, {{"--goto", "settings"}, 0}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.more.empty() ? "home" : step.more.back());
        std::vector<std::string> args = account;
        args.insert(args.end(), step.more.begin(), step.more.end());
        const std::string shot = run_dir_.file("slow.png");
        unlink(shot.c_str());
        args.insert(args.end(), {"--screenshot", shot});
        ProgramRun r = run("env", signing_in_with(KESTRUNE_PROGRAM_NOHOOKS, args), {}, run_dir_);
        ASSERT_EQ(r.code, 0) << r.err;
        ALLEGRO_BITMAP *png = screenstest::load_png(shot);
        ASSERT_NE(png, nullptr);
        if (step.pixel) {
            EXPECT_EQ(screenstest::rgb_at(png, 430, 400), step.pixel);
        }
        al_destroy_bitmap(png);
    }
}

TEST_F(ProgramTest, ProgramWithoutHooksIgnoresTheTestClockAndScryptCost) {
    const std::string shot = run_dir_.file("card.png");
    ProgramRun r = run(KESTRUNE_PROGRAM_NOHOOKS, {"--data", run_dir_.path(), "--screenshot", shot},
                       {{"KESTRUNE_TEST_NOW", kNow}, {"KESTRUNE_TEST_SCRYPT", kCheapScrypt}}, run_dir_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("clocks pinned"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("KESTRUNE_TEST_SCRYPT"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("scrypt cost"), std::string::npos) << r.err;
    EXPECT_TRUE(testsupport::file_exists(shot));
}

TEST_F(ProgramTest, TestClockThatIsNoTimeIsRefused) {
    if (!kHooks) GTEST_SKIP() << "KESTRUNE_TEST_NOW is read only with KESTRUNE_TEST_HOOKS";
    for (const char *bad : {"99999999999999999999", "17e8", "-5", "12abc"}) {
        SCOPED_TRACE(bad);
        ProgramRun r = run(KESTRUNE_PROGRAM, {"--data", run_dir_.path(), "--screenshot", run_dir_.file("c.png")},
                           {{"KESTRUNE_TEST_NOW", bad}}, run_dir_);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("KESTRUNE_TEST_NOW is not a time"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("clocks pinned"), std::string::npos) << r.err;
    }
}

/* A cost scrypt would not accept from a file (below N 16384, say) is no
 * cost a test may set either: refused, and the real one stays. */
TEST_F(ProgramTest, TestScryptCostThatIsNotAcceptableIsRefused) {
    if (!kHooks) GTEST_SKIP() << "KESTRUNE_TEST_SCRYPT is read only with KESTRUNE_TEST_HOOKS";
    for (const char *bad : {"1024,1,1", "16384,1,1x"}) {
        SCOPED_TRACE(bad);
        ProgramRun r = run(KESTRUNE_PROGRAM, {"--data", run_dir_.path(), "--screenshot", run_dir_.file("c.png")},
                           {{"KESTRUNE_TEST_SCRYPT", bad}}, run_dir_);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("KESTRUNE_TEST_SCRYPT is not an acceptable scrypt cost"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("test hooks: scrypt cost"), std::string::npos) << r.err;
    }
}

TEST_F(ProgramTest, WithoutDisplayStartUpSaysSo) {
    ProgramRun r = run(KESTRUNE_PROGRAM, {"--data", run_dir_.path(), "--screenshot", run_dir_.file("c.png")},
                       {{"DISPLAY", ""}}, run_dir_, false);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("ERR"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kestrune: cannot open a display: run it in a desktop session, or under xvfb-run"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(testsupport::file_exists(run_dir_.file("c.png")));
}

TEST_F(ProgramTest, ScreenshotThatCannotBeSavedFails) {
    const std::string shot = run_dir_.file("no-such-dir/card.png");
    ProgramRun r = run(KESTRUNE_PROGRAM, {"--data", run_dir_.path(), "--screenshot", shot}, {}, run_dir_);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("ERR"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(shot), std::string::npos) << r.err;
}

TEST_F(ProgramTest, HelpAndVersionAnswerWithoutAWindow) {
    ProgramRun help = run(KESTRUNE_PROGRAM, {"--help"}, {{"DISPLAY", ""}}, run_dir_, false);
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("Usage: kestrune [options]\n", 0), 0u) << help.out;
    /* Every option the program reads is named, each at the start of its line. */
    for (const char *name :
         {"--help",        "--version",   "--host",    "--user",       "--pass",        "--register", "--autoconnect",
          "--data",        "--theme",     "--winsize", "--screenshot", "--shot-frames", "--status",   "--list-scroll",
          "--selftest-md", "--goto",      "--chat",    "--say",        "--sticker",     "--attach",   "--verify",
          "--groupinfo",   "--makegroup", "--inst",    "--invite",     "--search",      "--pick"})
        EXPECT_NE(help.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    /* An option that takes a value names it right after the option. */
    for (const char *name : {"--host", "--user", "--pass", "--data", "--theme", "--winsize", "--screenshot",
                             "--shot-frames", "--status", "--list-scroll", "--goto", "--chat", "--say", "--sticker",
                             "--attach", "--makegroup", "--inst", "--search", "--pick"}) {
        const size_t at = help.out.find(std::string("\n  ") + name + " ");
        ASSERT_NE(at, std::string::npos) << name;
        const size_t value = at + 4 + strlen(name);
        EXPECT_TRUE(value < help.out.size() && isupper((unsigned char)help.out[value]))
            << help.out.substr(at + 1, help.out.find('\n', at + 1) - at - 1);
    }
    ProgramRun version = run(KESTRUNE_PROGRAM, {"--bogus", "--version", "--help"}, {{"DISPLAY", ""}}, run_dir_, false);
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("kestrune ", 0), 0u) << version.out;
    /* An option where a value belongs is neither the value nor a request
     * for help: the value is missing. */
    ProgramRun valued = run(KESTRUNE_PROGRAM, {"--user", "--help"}, {{"DISPLAY", ""}}, run_dir_, false);
    EXPECT_EQ(valued.code, 2);
    EXPECT_EQ(valued.out, "");
    EXPECT_EQ(valued.err.rfind("kestrune: --user needs a value, and --help is an option: --user NAME\n", 0), 0u)
        << valued.err;
}

/* A value its option cannot take, or an option without its value, ends
 * the program before any window with what was wrong and the usage line. */
TEST_F(ProgramTest, MalformedOptionValuesAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"--winsize", "abc"}, "kestrune: --winsize \"abc\" is not a window size"},
        {{"--winsize", "800x"}, "kestrune: --winsize \"800x\" is not a window size"},
        {{"--data", "d", "--host"}, "kestrune: --host needs a value: --host HOST:PORT"},
        {{"--theme", "9"}, "kestrune: --theme \"9\" is not a theme: give a number from 0 to 6"},
        {{"--inst", "first"}, "kestrune: --inst \"first\" is not a whole number"},
        {{"--goto", "setings"}, "kestrune: --goto \"setings\" names no screen"},
        /* The host would be "--screenshot" and a window would open instead
         * of a capture. */
        {{"--host", "--screenshot", "s.png"}, "kestrune: --host needs a value, and --screenshot is an option"},
        /* The management screen has no instance to show without --inst. */
        {{"--goto", "instmanage"}, "kestrune: --goto instmanage needs an instance to manage: choose it with --inst N"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        ProgramRun r = run(KESTRUNE_PROGRAM, c.args, {{"DISPLAY", ""}}, run_dir_, false);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nUsage: kestrune [options]\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cannot open a display"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    /* --help before the fault still answers. */
    ProgramRun help = run(KESTRUNE_PROGRAM, {"--help", "--winsize", "abc"}, {{"DISPLAY", ""}}, run_dir_, false);
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("Usage: kestrune [options]\n", 0), 0u);
}

/* A size beyond the window's bounds opens the nearest the program allows
 * and says so. */
TEST_F(ProgramTest, WindowSizeBeyondTheBoundsIsBroughtWithin) {
    const std::string shot = run_dir_.file("small.png");
    ProgramRun r =
        run(KESTRUNE_PROGRAM, {"--data", run_dir_.path(), "--winsize", "100x100", "--screenshot", shot}, {}, run_dir_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("--winsize keeps each side within 200 to 4096 pixels: the window opens at 200x200"),
              std::string::npos)
        << r.err;
    ALLEGRO_BITMAP *png = screenstest::load_png(shot);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(al_get_bitmap_width(png), 200);
    EXPECT_EQ(al_get_bitmap_height(png), 200);
    al_destroy_bitmap(png);
}

TEST_F(ProgramTest, UnknownArgumentsAreSkipped) {
    const std::string shot = run_dir_.file("card.png");
    ProgramRun r = run(KESTRUNE_PROGRAM,
                       {"--frobnicate", "extra", "--data", run_dir_.path(), "-x", "--screenshot", shot}, {}, run_dir_);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(testsupport::file_exists(shot));
}

TEST_F(ProgramTest, DataDirectoryIsPrivateAndMadeWithItsParents) {
    const std::string home = run_dir_.file("home"), xdg = run_dir_.file("xdg/share");
    const std::string shot = run_dir_.file("card.png");
    struct Case {
        std::map<std::string, std::string> env;
        std::string made;
    } cases[] = {
        {{{"HOME", home}, {"XDG_DATA_HOME", xdg}}, xdg + "/kestrune"},
        {{{"HOME", home}, {"XDG_DATA_HOME", "relative/share"}}, home + "/.local/share/kestrune"},
        {{{"HOME", home}, {"XDG_DATA_HOME", ""}}, home + "/.local/share/kestrune"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.made);
        ProgramRun r = run(KESTRUNE_PROGRAM, {"--screenshot", shot}, c.env, run_dir_);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(mode_of(c.made), 0700);
    }
    EXPECT_EQ(mode_of(home + "/.local"), 0700);
    EXPECT_EQ(mode_of(run_dir_.file("xdg")), 0700);
    /* --data names the directory itself, also one that does not exist yet. */
    const std::string data = run_dir_.file("given/data");
    ProgramRun r = run(KESTRUNE_PROGRAM, {"--data", data, "--screenshot", shot}, {{"HOME", home}}, run_dir_);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(mode_of(data), 0700);
}

TEST_F(ProgramTest, OverlongDataPathIsRefused) {
    const std::string data = run_dir_.path() + "/" + std::string(600, 'd');
    ProgramRun r = run(KESTRUNE_PROGRAM, {"--data", data, "--screenshot", run_dir_.file("c.png")}, {}, run_dir_, false);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("longer than 511 bytes"), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::file_exists(run_dir_.file("c.png")));
}

}  // namespace

/* --selftest-md of a program with the tiny pack in DATA/emoji-pack beside it
 * runs the emoji case, whatever the working directory; without, it says it
 * skipped it; both pass and exit 0 with the summary last. */
TEST_F(ProgramTest, SelftestMdRunsTheEmojiCaseOnlyWithAPack) {
    testsupport::TempDir shipped, with_pack;
    ASSERT_TRUE(testsupport::write_tiny_pack(shipped.file("emoji-pack")));
    const std::string packed = screenstest::program_copy(KESTRUNE_PROGRAM, with_pack.path(), shipped.path());
    ASSERT_FALSE(packed.empty());
    struct Case {
        std::string program;
        bool skipped;
    } cases[] = {{packed, false}, {screenstest::program_without_packs(), true}};
    for (const Case &c : cases) {
        ProgramRun r = run("env", {"-C", no_packs_dir_.path(), c.program, "--selftest-md"}, {}, run_dir_);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("selftest-md: PASS (0 failures)"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("selftest-md FAIL"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("SKIPPED") != std::string::npos, c.skipped) << r.err;
    }
}

/* Runs program with args from dir until its log says it signed in (a hang
 * guard far above need), then stops it; its standard error. No automation
 * ends the run: it would wait for frames, slowly without the test hooks. */
std::string run_until_signed_in(const std::string &program, const std::vector<std::string> &args,
                                const std::string &dir, const testsupport::TempDir &files) {
    const char *asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> argv_s = {
        "timeout",
        "120",
        "env",
        "-C",
        dir,
        std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && asan[0] ? ":" : "") + "detect_leaks=0",
        std::string("KESTRUNE_TEST_NOW=") + kNow,
        std::string("KESTRUNE_TEST_SCRYPT=") + kCheapScrypt,
        program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err_path = files.file("signin.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return "";
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 12000 && !ended; i++) {
        if (testsupport::read_file(err_path).find("signed in as device") != std::string::npos) break;
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(pid, SIGTERM);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return testsupport::read_file(err_path);
}

/* The emoji packs come from beside the program, not from the working
 * directory: started from an empty folder, a program with packs beside it
 * installs them into the account it signs in to; one without says once,
 * on one line, why emoji are text. */
TEST_F(ProgramTest, SignInInstallsThePacksShippedBesideTheProgramFromAnyFolder) {
    ServerProgram server(run_dir_);
    ASSERT_FALSE(server.port().empty());
    const std::string host = "127.0.0.1:" + server.port();
    testsupport::TempDir shipped, beside, elsewhere;
    ASSERT_TRUE(testsupport::write_tiny_pack(shipped.file("emoji-pack")));
    ASSERT_TRUE(testsupport::write_tiny_pack(shipped.file("emoji-noto"), testsupport::TinyPack{1, "noto.png", 1}));
    const std::string packed = screenstest::program_copy(KESTRUNE_PROGRAM, beside.path(), shipped.path());
    ASSERT_FALSE(packed.empty());
    const char *const kNoPacks = "No emoji packs were found beside the program";
    struct Case {
        std::string program, user;
        bool installed;
    } cases[] = {{packed, "withpacks", true}, {screenstest::program_without_packs(), "withoutpacks", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        const std::string data = run_dir_.file(c.user);
        const std::string err = run_until_signed_in(c.program,
                                                    {"--data", data, "--host", host, "--user", c.user, "--pass",
                                                     "correct horse", "--autoconnect", "--register"},
                                                    elsewhere.path(), run_dir_);
        ASSERT_NE(err.find("signed in as device"), std::string::npos) << err;
        std::string own, noto;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(data)) {
            const std::string path = entry.path().string();
            if (path.ends_with("/emoji-cache/pack")) own = testsupport::read_file(path);
            if (path.ends_with("/emoji-cache-noto/pack")) noto = testsupport::read_file(path);
        }
        if (c.installed) {
            EXPECT_EQ(own, testsupport::read_file(shipped.file("emoji-pack/pack")));
            EXPECT_EQ(noto, testsupport::read_file(shipped.file("emoji-noto/pack")));
            EXPECT_EQ(err.find(kNoPacks), std::string::npos) << err;
        } else {
            EXPECT_EQ(own, "");
            const size_t said = err.find(kNoPacks);
            ASSERT_NE(said, std::string::npos) << err;
            EXPECT_EQ(said, err.rfind(kNoPacks)) << "said once: " << err;
            EXPECT_NE(err.find(": emoji are shown as text.", said), std::string::npos) << err;
        }
    }
}
