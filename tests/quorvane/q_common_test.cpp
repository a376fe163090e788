/*
 * Runs the process, pipe, quoting and small system helpers against real programs and checks their
 * results, exit codes and log messages. Command-line quoting is compared with fixed strings and
 * with python3's list2cmdline. The capture, wait and pipe tests start short shell commands and
 * then look at output, flags and, where a child must be stopped, the time taken. Output strings
 * belong to the test, which copies them with text() and then frees them. StubPath puts scripts
 * ahead of the real programs on PATH, so that starting a default handler can be observed without
 * opening anything.
 */
#include "q_common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_support.h"
#include "test_support.h"

namespace {

using testsupport::TempDir;

// Builds a command line by quoting one argument after another into the same buffer; len carries
// the end position from call to call. The first argument that does not fit ends the work with
// "<too long>".
std::string line_of(const std::vector<std::string> &args) {
    std::vector<char> buf(Q_CMDLINE_SIZE);
    size_t len = 0;
    buf[0] = 0;
    for (const std::string &a : args)
        if (!quote_win_arg(buf.data(), &len, a.c_str())) return "<too long>";
    EXPECT_EQ(strlen(buf.data()), len);
    return std::string(buf.data(), len);
}

// Copies the bytes and leaves the string with the caller, who still has to free it.
std::string text(Q_STR *s) { return s ? std::string(s->data, s->written) : std::string("<null>"); }

/* A hang guard, in seconds: far above what a loaded machine needs to stop
 * a child, far below the ten minutes the children here would run. */
constexpr double kHangGuard = 120.0;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

/* A directory on PATH holding executable scripts, PATH restored afterwards. */
class StubPath {
public:
    // The stub directory goes in front of the old PATH, so a stub wins over an installed program
    // of the same name. An unset PATH is treated as empty.
    StubPath() : old_(getenv("PATH") ? getenv("PATH") : "") { setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1); }
    ~StubPath() { setenv("PATH", old_.c_str(), 1); }
    // Writes a shell script under the given name; without the execute bit a search of PATH could
    // not start it.
    void add(const std::string &name, const std::string &script) {
        std::string path = dir_.file(name);
        testsupport::write_file(path, "#!/bin/sh\n" + script);
        chmod(path.c_str(), 0755);
    }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    // Members are destroyed after the destructor's body, so PATH is restored before this directory
    // object goes.
    TempDir dir_;
    std::string old_;
};

// Gives the process tests the log file that logged() searches.
class ProcessTest : public testsupport::LogFileTest {};

TEST(Quoting, DescribedCasesAndLimit) {
    EXPECT_EQ(line_of({"a\"b"}), "\"a\\\"b\"");
    // A backslash before the closing quote is doubled, or it would escape that quote.
    EXPECT_EQ(line_of({"end\\"}), "\"end\\\\\"");
    EXPECT_EQ(line_of({""}), "\"\"");
    // Two backslashes before a quote become four, and a fifth escapes the quote itself. Arguments
    // are separated by one space.
    EXPECT_EQ(line_of({"p", "a b", "c\\\\\"d"}), "\"p\" \"a b\" \"c\\\\\\\\\\\"d\"");
    EXPECT_EQ(line_of({"x\\y"}), "\"x\\y\""); /* a backslash before another character stays single */
    /* 32,765 characters quoted make a line of 32,767: the most there may be. */
    EXPECT_EQ(line_of({std::string(Q_CMDLINE_MAX - 2, 'a')}).size(), (size_t)Q_CMDLINE_MAX);
    EXPECT_EQ(line_of({std::string(Q_CMDLINE_MAX - 1, 'a')}), "<too long>");
    // The first argument takes Q_CMDLINE_MAX - 3 with its quotes, the space 1 and the empty
    // argument 2: exactly the limit. One more character below is refused.
    EXPECT_EQ(line_of({std::string(Q_CMDLINE_MAX - 5, 'a'), ""}).size(), (size_t)Q_CMDLINE_MAX);
    EXPECT_EQ(line_of({std::string(Q_CMDLINE_MAX - 4, 'a'), ""}), "<too long>");
    size_t len = 0;
    EXPECT_FALSE(quote_win_arg(nullptr, &len, "a"));
}

TEST(Quoting, AgreesWithPythonList2cmdline) {
    // The fixed seed yields the same 500 lines in each run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::vector<std::vector<std::string>> lines;
    std::string input;
    for (int i = 0; i < 500; i++) {
        std::vector<std::string> args;
        int n = 1 + (int)(rng() % 4);
        std::string hexes;
        for (int k = 0; k < n; k++) {
            std::string a;
            // About one argument in six stays empty, which both sides must write as a pair of
            // quotes.
            if (rng() % 6) {
                int len = (int)(rng() % 8);
                for (int c = 0; c < len; c++)
                    a += "ab\\\"\t "[rng() % 6];
                a.insert(rng() % (a.size() + 1), 1, rng() % 2 ? ' ' : '\t'); /* list2cmdline quotes only these */
            }
            args.push_back(a);
            // Hex keeps quotes, tabs and backslashes out of the transport format. An empty
            // argument is an empty field, as in "61,,62", and a line with a single empty argument
            // is an empty line.
            hexes += (k ? "," : "") + testsupport::to_hex(a.data(), a.size());
        }
        lines.push_back(args);
        input += hexes + "\n";
    }
    std::string out;
    ASSERT_EQ(testsupport::run_command({testsupport::debian_python(), "-c",
                                        "import sys, subprocess\n"
                                        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                                        "    args = [bytes.fromhex(h).decode() for h in line.split(',')]\n"
                                        "    print(subprocess.list2cmdline(args))\n"},
                                       input, &out),
              0);
    std::istringstream expected(out);
    std::string want;
    for (auto &args : lines) {
        // No argument holds a newline, so each line printed by python belongs to one list of
        // arguments.
        ASSERT_TRUE(std::getline(expected, want));
        EXPECT_EQ(line_of(args), want);
    }
}

TEST_F(ProcessTest, CaptureCollectsBothStreamsAndTheExitCode) {
    Q_STR *out = nullptr;
    int code = 0, flags = -1;
    const char *args[] = {"-c", "echo out; echo err >&2; exit 3", nullptr};
    // The call returns true only for exit code 0, so status 3 gives false although the capture
    // itself worked and the output is there.
    EXPECT_FALSE(q_spawn_capture("sh", args, 0, 0, &out, &code, &flags));
    EXPECT_EQ(text(out), "out\nerr\n");
    EXPECT_EQ(code, 3);
    EXPECT_EQ(flags, 0);
    free_qstr_cb(out);

    EXPECT_TRUE(q_shell_capture("printf 'a b'", 5000, 0, &out, &code, &flags));
    EXPECT_EQ(text(out), "a b");
    EXPECT_EQ(code, 0);
    free_qstr_cb(out);
    // Each of the three results may be left out by passing null.
    EXPECT_TRUE(q_shell_capture("true", 0, 0, nullptr, nullptr, nullptr));

    EXPECT_FALSE(q_spawn_capture("kestrune-no-such-program", nullptr, 0, 0, &out, &code, &flags));
    // A program that cannot be started must still set the results: no output, and -1 in place of
    // the 0 left from the run before. The 2 in the message is ENOENT.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(logged("q_spawn_capture: cannot start kestrune-no-such-program (2)"));

    // The quotes added around this argument push it past the limit, and the plain shell command
    // below is too long as well.
    std::string huge(Q_CMDLINE_MAX, 'x');
    const char *long_args[] = {huge.c_str(), nullptr};
    EXPECT_FALSE(q_spawn_capture("echo", long_args, 0, 0, &out, &code, &flags));
    EXPECT_TRUE(logged("q_spawn_capture: the command line is too long"));
    EXPECT_FALSE(q_shell_capture(huge.c_str(), 0, 0, &out, &code, &flags));
    EXPECT_TRUE(logged("q_shell_capture: the command line is too long"));
}

TEST_F(ProcessTest, CaptureCutsAtTheByteLimit) {
    Q_STR *out = nullptr;
    int code = -5, flags = 0;
    const char *args[] = {"-c", "20000", "/dev/zero", nullptr};
    // The two numbers are the time limit in milliseconds and the byte limit. Cutting the output is
    // not a failure: the call returns true with code 0, and only the flag tells that bytes are
    // missing.
    EXPECT_TRUE(q_spawn_capture("head", args, 10000, 10000, &out, &code, &flags));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->written, 10000u);
    EXPECT_EQ(flags, Q_CAPTURE_TRUNCATED);
    EXPECT_EQ(code, 0);
    free_qstr_cb(out);
    // Byte limit 0 means no limit, and flags must be back at 0 after the truncated run.
    EXPECT_TRUE(q_spawn_capture("head", args, 10000, 0, &out, &code, &flags));
    EXPECT_EQ(out->written, 20000u);
    EXPECT_EQ(flags, 0);
    free_qstr_cb(out);
}

/* The state letter of pid in /proc, or 0 when it is gone. */
char process_state(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one to find; the state letter follows after one space. For a process that is gone the
    // text is empty and the result is 0.
    size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

TEST_F(ProcessTest, TimeLimitStopsTheChildAndEverythingItStarted) {
    Q_STR *out = nullptr;
    int code = 0, flags = 0;
    auto start = std::chrono::steady_clock::now();
    // The shell starts a background sleep, prints its pid and then sleeps itself. Both sleeps hold
    // the output pipe, so stopping only the shell would leave the pipe open for ten minutes.
    EXPECT_FALSE(q_shell_capture("sleep 600 & echo $!; sleep 600", 500, 0, &out, &code, &flags));
    double took = seconds_since(start);
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, kHangGuard);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(flags, Q_CAPTURE_TIMED_OUT);
    // Output written before the time limit is still returned, which is how the test learns the
    // background process's pid.
    long grandchild = atol(text(out).c_str());
    ASSERT_GT(grandchild, 1) << text(out);
    free_qstr_cb(out);
    /* Gone, or a zombie where the process that inherits orphans does not reap. */
    char state = process_state(grandchild);
    // A killed process does not vanish at once; this polls for up to 100 times 20 ms, two seconds.
    for (int i = 0; i < 100 && state != 0 && state != 'Z'; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = process_state(grandchild);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << state;
    EXPECT_TRUE(logged("q_shell_capture: sleep 600 & echo $!; sleep 600 stopped after 500 msecs"));
}

/* A descendant that leaves the group is not stopped, but it cannot hold the
 * capture: after the time-out only what already waits in the pipe is read. */
TEST_F(ProcessTest, EscapedWriterDoesNotHoldATimedOutCapture) {
    TempDir tmp;
    std::string pid_file = tmp.file("pid");
    // setsid moves the writer into a session and group of its own, so stopping the group misses
    // it. It records its pid for the cleanup below and then writes without end.
    std::string command = "setsid sh -c 'echo $$ > " + pid_file + "; while :; do echo x; done' & sleep 600";
    Q_STR *out = nullptr;
    int code = 0, flags = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q_shell_capture(command.c_str(), 300, 1000, &out, &code, &flags));
    EXPECT_LT(seconds_since(start), kHangGuard);
    EXPECT_EQ(code, -1);
    // Tests the single bit, because the endless writer may have caused the truncated flag too.
    EXPECT_TRUE(flags & Q_CAPTURE_TIMED_OUT);
    EXPECT_LE(out ? out->written : 0u, 1000u);
    free_qstr_cb(out);
    long escaped = atol(testsupport::read_file(pid_file).c_str());
    // A missing or empty pid file must not lead to a kill: pid 0 would mean this test's own
    // process group.
    if (escaped > 1) kill((pid_t)escaped, SIGKILL); /* it would die of the closed pipe anyway */
}

TEST_F(ProcessTest, ChildGetsOnlyItsThreeStreams) {
    /* A descriptor this process leaves inheritable must still not reach the child. */
    int leaked = fcntl(open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 60);
    // F_DUPFD picks a free number from 60 up without close-on-exec, so a leaked descriptor cannot
    // be mistaken for one of the allowed numbers 0 to 3.
    ASSERT_GE(leaked, 60);
    auto listed = [](const std::string &s) {
        std::set<std::string> names;
        std::istringstream in(s);
        for (std::string n; in >> n;)
            names.insert(n);
        return names;
    };
    /* ls holds one more descriptor of its own: the directory it lists. */
    const std::set<std::string> allowed = {"0", "1", "2", "3"};
    Q_STR *out = nullptr;
    const char *args[] = {"/proc/self/fd", nullptr};
    ASSERT_TRUE(q_spawn_capture("ls", args, 5000, 0, &out, nullptr, nullptr));
    std::set<std::string> names = listed(text(out));
    free_qstr_cb(out);
    for (const std::string &n : names)
        EXPECT_TRUE(allowed.count(n)) << n;
    // Also requires the three streams to be present, so an empty listing cannot pass.
    EXPECT_TRUE(names.count("0") && names.count("1") && names.count("2"));

    // Repeats the check for the pipe functions, whose children must be started just as strictly.
    Q_SPAWN_PIPE *p = q_spawn_pipe_open_read("ls", args, nullptr);
    ASSERT_NE(p, nullptr);
    char buf[256] = {0};
    // One byte is held back from the zeroed buffer, so the text stays terminated for listed().
    ssize_t n = q_spawn_pipe_read(p, buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    for (const std::string &name : listed(buf))
        EXPECT_TRUE(allowed.count(name)) << name;
    EXPECT_TRUE(q_spawn_pipe_close(&p, FALSE, nullptr));
    close(leaked);
}

TEST_F(ProcessTest, ArgumentsNeverReachAShell) {
    TempDir tmp;
    std::string marker = tmp.file("x");
    // Contains both forms of command substitution and a plain command after a semicolon; if a
    // shell ever read it, the marker file would appear.
    std::string hostile = "$(touch " + marker + "); `touch " + marker + "` ; touch " + marker;
    Q_STR *out = nullptr;
    // printf with "%s" returns its argument byte for byte, so the output shows exactly what the
    // child received.
    const char *args[] = {"%s", hostile.c_str(), nullptr};
    EXPECT_TRUE(q_spawn_capture("printf", args, 5000, 0, &out, nullptr, nullptr));
    EXPECT_EQ(text(out), hostile);
    free_qstr_cb(out);
    int code = -5;
    const char *wait_args[] = {hostile.c_str(), nullptr};
    EXPECT_TRUE(q_spawn_wait("echo", wait_args, &code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(testsupport::file_exists(marker));
}

TEST_F(ProcessTest, PopenJoinsLinesAndReportsStatus) {
    Q_STR *out = nullptr;
    int status = -5;
    // Line ends are removed while the pieces are joined, so two lines come back as one word.
    EXPECT_TRUE(q_popen("echo one; echo two", 64, &out, &status));
    EXPECT_EQ(text(out), "onetwo");
    EXPECT_EQ(status, 0);
    free_qstr_cb(out);
    EXPECT_TRUE(q_popen("echo abcdefghij", 4, &out, &status)); /* pieces of 3 are joined */
    EXPECT_EQ(text(out), "abcdefghij");
    free_qstr_cb(out);
    EXPECT_TRUE(q_popen("exit 3", 64, nullptr, &status));
    EXPECT_EQ(status, 3);
    // A child ended by a signal has no exit code, so the status is -1. The call still returns
    // true: the return value tells that the command ran, the status how it ended.
    EXPECT_TRUE(q_popen("kill -9 $$", 64, nullptr, &status));
    EXPECT_EQ(status, -1);
    // One byte has room for the terminating NUL only, and 65537 is one above the largest size
    // allowed; both are refused.
    EXPECT_FALSE(q_popen("true", 1, nullptr, &status));
    EXPECT_TRUE(logged("read_buf_size 1 is too small"));
    EXPECT_FALSE(q_popen("true", 65537, nullptr, &status));
    EXPECT_TRUE(logged("read_buf_size 65537 exceeds safe stack limit"));
    EXPECT_FALSE(q_popen(nullptr, 64, nullptr, &status));
}

TEST_F(ProcessTest, PipesInBothDirections) {
    TempDir tmp;
    std::string file = tmp.file("out.txt");
    Q_SPAWN_PIPE *w = q_spawn_pipe_open("cat", nullptr, file.c_str());
    ASSERT_NE(w, nullptr);
    // More than a Linux pipe holds by default (65536 bytes), so the write has to go on while cat
    // drains the pipe.
    std::string data(100000, 'd');
    EXPECT_TRUE(q_spawn_pipe_write(w, data.data(), data.size()));
    EXPECT_TRUE(q_spawn_pipe_write(w, "", 0));
    char buf[8];
    EXPECT_EQ(q_spawn_pipe_read(w, buf, sizeof buf), -1);
    EXPECT_TRUE(logged("q_spawn_pipe_read: cat was started to be written to"));
    int code = -5;
    // Closing ends cat's input and waits for its exit; only then is the file complete and ready to
    // compare.
    EXPECT_TRUE(q_spawn_pipe_close(&w, FALSE, &code));
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(testsupport::read_file(file), data);

    /* A write to a child that has exited fails, and this process lives on. */
    Q_SPAWN_PIPE *t = q_spawn_pipe_open("true", nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    // Gives the child time to exit, so that the write meets a pipe without a reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(q_spawn_pipe_write(t, data.data(), data.size()));
    // The 32 is EPIPE. The SIGPIPE that normally comes with it would end this test program.
    EXPECT_TRUE(logged("q_spawn_pipe_write: true stopped reading (32)"));
    EXPECT_TRUE(q_spawn_pipe_close(&t, FALSE, &code));

    const char *args[] = {"abc", nullptr};
    Q_SPAWN_PIPE *r = q_spawn_pipe_open_read("printf", args, nullptr);
    ASSERT_NE(r, nullptr);
    // Returns the three bytes there are instead of waiting for eight, and adds no NUL, hence the
    // explicit length below.
    EXPECT_EQ(q_spawn_pipe_read(r, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(q_spawn_pipe_read(r, buf, 0), 0);
    EXPECT_FALSE(q_spawn_pipe_write(r, "x", 1));
    EXPECT_TRUE(logged("q_spawn_pipe_write: printf was started to be read from"));
    EXPECT_TRUE(q_spawn_pipe_close(&r, FALSE, &code));

    const char *sleep_args[] = {"600", nullptr};
    Q_SPAWN_PIPE *s = q_spawn_pipe_open_read("sleep", sleep_args, nullptr);
    ASSERT_NE(s, nullptr);
    auto start = std::chrono::steady_clock::now();
    // TRUE stops the child instead of waiting ten minutes for it; a stopped child counts as a
    // failure, with code -1.
    EXPECT_FALSE(q_spawn_pipe_close(&s, TRUE, &code));
    EXPECT_EQ(code, -1);
    EXPECT_LT(seconds_since(start), kHangGuard);

    EXPECT_EQ(q_spawn_pipe_open("kestrune-no-such-program", nullptr, nullptr), nullptr);
    EXPECT_TRUE(logged("q_spawn_pipe_open: cannot start kestrune-no-such-program (2)"));
    // The close above has set s to null, so there is nothing to close and the call must refuse.
    EXPECT_FALSE(q_spawn_pipe_close(&s, FALSE, &code));
}

TEST_F(ProcessTest, WaitAndCancel) {
    int code = -5;
    const char *args[] = {"-c", "exit 7", nullptr};
    EXPECT_FALSE(q_spawn_wait("sh", args, &code));
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(q_spawn_wait("true", nullptr, &code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(q_spawn_wait("kestrune-no-such-program", nullptr, &code));
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(logged("q_spawn_wait: cannot start kestrune-no-such-program (2)"));

    int cancel = 0;
    std::thread setter([&] {
        // The delay lets the wait begin first, so the flag is noticed during the wait and not
        // before the start.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE);
    });
    const char *sleep_args[] = {"600", nullptr};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q_spawn_wait_cancel("sleep", sleep_args, &code, &cancel));
    // The thread uses cancel by reference and must have ended before the test leaves; destroying a
    // thread that was not joined would end the program.
    setter.join();
    EXPECT_LT(seconds_since(start), kHangGuard);
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(logged("q_spawn_wait_cancel: sleep stopped"));
    // A flag that stays 0 must not change the result of a normal run.
    int never = 0;
    EXPECT_TRUE(q_spawn_wait_cancel("true", nullptr, &code, &never));
    EXPECT_EQ(code, 0);
}

TEST_F(ProcessTest, DetachedStartAndDefaultHandler) {
    StubPath stubs;
    std::string record = stubs.file("record.txt");
    stubs.add("kestrune-detached", "echo started > '" + stubs.file("started") + "'\n");
    EXPECT_TRUE(q_spawn_detached("kestrune-detached", nullptr));
    // A detached start does not wait for the child, so its file is polled for, up to 200 times 10
    // ms.
    for (int i = 0; i < 200 && !testsupport::file_exists(stubs.file("started")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(testsupport::file_exists(stubs.file("started")));
    EXPECT_FALSE(q_spawn_detached("kestrune-no-such-program", nullptr));
    EXPECT_TRUE(logged("q_spawn_detached: cannot start kestrune-no-such-program (2)"));

    /* xdg-open gets the text as its one argument. */
    stubs.add("xdg-open", "printf '%s\\n' \"$#\" \"$1\" > '" + record + "'\n[ \"$1\" != fail ]\n");
    // A space, a command substitution, "&" and quotes in one text. The stub records its argument
    // count and first argument, so "1" and the unchanged link show that nothing was split or
    // evaluated.
    std::string link = "https://example.org/a b?q=$(touch " + stubs.file("pwned") + ")&x='y'";
    EXPECT_TRUE(q_open_with_default(link.c_str()));
    EXPECT_EQ(testsupport::read_file(record), "1\n" + link + "\n");
    EXPECT_FALSE(testsupport::file_exists(stubs.file("pwned")));
    // The stub's last command is a test that fails for exactly this word, giving exit status 1.
    EXPECT_FALSE(q_open_with_default("fail"));
    EXPECT_TRUE(logged("q_open_with_default: cannot open fail (1)"));
    // Removes the old record, so its absence at the end proves that neither call below started the
    // stub. "--help" would reach xdg-open as an option, not as something to open.
    unlink(record.c_str());
    EXPECT_FALSE(q_open_with_default("--help"));
    EXPECT_FALSE(q_open_with_default(""));
    EXPECT_FALSE(testsupport::file_exists(record));
}

TEST_F(ProcessTest, EnvironmentIsLoggedWithoutValues) {
    setenv("KESTRUNE_TEST_PROXY_PASSWORD", "hunter2-secret", 1);
    EXPECT_TRUE(log_environment(LOG_INFO));
    unsetenv("KESTRUNE_TEST_PROXY_PASSWORD");
    EXPECT_TRUE(logged("env: KESTRUNE_TEST_PROXY_PASSWORD=***"));
    // An ordinary variable is masked as well; hiding does not depend on a telling name.
    EXPECT_TRUE(logged("env: PATH=***"));
    EXPECT_FALSE(logged("hunter2"));
}

TEST_F(ProcessTest, SmallFacts) {
    char host[256];
    char expect[256] = {0};
    ASSERT_EQ(gethostname(expect, sizeof expect), 0);
    EXPECT_TRUE(get_computer_name(host, sizeof host));
    EXPECT_STREQ(host, expect);
    char tiny[1];
    // One byte has room only for the NUL: the call fails but leaves an empty string rather than a
    // cut name.
    EXPECT_FALSE(get_computer_name(tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "");
    EXPECT_FALSE(get_computer_name(nullptr, 10));

    TempDir tmp;
    testsupport::write_file(tmp.file("f"), "x");
    // Only regular files count: a directory and a FIFO both exist, yet the answer for them is
    // false.
    mkfifo(tmp.file("fifo").c_str(), 0600);
    EXPECT_TRUE(file_exists(tmp.file("f").c_str()));
    EXPECT_FALSE(file_exists(tmp.path().c_str()));
    EXPECT_FALSE(file_exists(tmp.file("fifo").c_str()));
    EXPECT_FALSE(file_exists(tmp.file("missing").c_str()));
    EXPECT_FALSE(file_exists(nullptr));

    char self[PATH_MAX];
    // readlink adds no NUL, so one byte is kept free and the text is terminated by hand.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string path(self);
    char *dir = get_exe_dir(), *name = get_exe_name();
    EXPECT_EQ(std::string(dir) + "/" + name, path);
    // Ties the test to the name of its binary: renaming the build target breaks this line.
    EXPECT_STREQ(name, "q_common_test");
    free(dir);
    free(name);

    // Only the last dot of the last path part counts, and not when it begins or ends that part.
    // Both slashes separate, so "d\.x" is a hidden file ".x" with no extension.
    struct {
        const char *path, *ext;
    } exts[] = {{"a/b.txt", ".txt"}, {"a/.profile", ""}, {"file.", ""}, {".hidden", ""}, {"x.tar.gz", ".gz"},
                {"a.b/c", ""},       {"a.b\\c", ""},     {"", ""},      {"x", ""},       {"d\\.x", ""}};
    for (auto &c : exts) {
        const char *got = q_get_file_extension(c.path);
        EXPECT_STREQ(got, c.ext) << c.path;
        // The result points into the path passed in, even when it is empty; it must not be freed
        // and lasts only as long as the path.
        EXPECT_TRUE(got >= c.path && got <= c.path + strlen(c.path)) << c.path;
    }
    EXPECT_STREQ(q_get_file_extension(nullptr), "");

    char chars[8];
    // The 0 ends the list of characters, so it must be passed even when the list is empty. The
    // buffer needs room for the characters and a NUL.
    chars_to_str(chars, 'a', 'b', 'c', 0);
    EXPECT_STREQ(chars, "abc");
    chars_to_str(chars, 0);
    EXPECT_STREQ(chars, "");
}

TEST(FatalExit, PrintsAndEndsWithStatusOne) {
    // This style runs the test binary afresh for the child instead of continuing from a bare fork,
    // which matters in a program that also uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fatal_exit("boom %d", 3), testing::ExitedWithCode(1), "boom 3");
}

}  // namespace
