/*
 * Checks the levelled log (threshold, line format, destinations), two text helpers, and the
 * separate TS_LOG handles of safe logging. The LogCapture tests point the process-wide log at a
 * temporary file and read that file back straight after a call, so a line has to be in the file by
 * the time the call returns. The SafeLogging tests open a handle of their own, write through it
 * and mostly compare the file's exact contents, including after writes from several threads.
 */
#include "q_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using testsupport::read_file;
using testsupport::TempDir;

namespace {

/* Routes the log into a temporary file for one test and restores the
 * process-wide settings afterwards (tests may share a process). */
class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("log.txt");
        ASSERT_TRUE(set_log_file(path_.c_str()));
    }
    // Runs before dir_ is destroyed, so the log has left the temporary file by the time the
    // directory goes. The last call only selects the destination, which undoes an event-log
    // selection made by a test; the threshold stays at LOG_OFF.
    void TearDown() override {
        set_log_verbosity(LOG_OFF);
        set_log_file_fd(stderr);
        set_log_verbosity(LOG_TO_STDERR);
    }
    std::string captured() { return read_file(path_); }
    TempDir dir_;
    std::string path_;
};

TEST_F(LogCapture, ThresholdByLevelTable) {
    const int thresholds[] = {LOG_OFF, LOG_EMERG, LOG_ERR, LOG_INFO, LOG_DEBUG};
    for (int threshold : thresholds) {
        set_log_verbosity(threshold);
        for (int level = LOG_OFF; level <= LOG_DEBUG; level++) {
            // The file keeps growing through all the rounds, so a change in size, not its content,
            // shows whether this call wrote.
            long before = (long)captured().size();
            _q_log(level, "f.cpp", "fn", 1, "x");
            bool written = (long)captured().size() > before;
            // LOG_OFF needs its own clause: with the threshold also at LOG_OFF the comparison
            // alone would expect a line.
            bool expected = level != LOG_OFF && level <= threshold;
            EXPECT_EQ(written, expected) << "threshold " << threshold << " level " << level;
        }
    }
}

TEST_F(LogCapture, LineFormatAndNullParts) {
    set_log_verbosity(LOG_INFO);
    _q_log(LOG_WARNING, "src/a.cpp", "do_it", 42, "value %d of %s", 7, "seven");
    // A null file or function is printed as NULL, and a null format gives an empty message, so the
    // line ends in the space that follows the line number.
    _q_log(LOG_ERR, nullptr, nullptr, 3, nullptr);
    std::string text = captured();
    std::regex line1("WARNING:[0-9]+:src/a\\.cpp->do_it:42 value 7 of seven\n");
    std::regex line2("ERR:[0-9]+:NULL->NULL:3 \n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line1)) << text;
    ASSERT_TRUE(std::regex_search(text, m, line2)) << text;
    EXPECT_EQ(text.find("\033"), std::string::npos) << "no colours while the console is not a terminal";
}

TEST_F(LogCapture, MacroFiltersBeforeEvaluatingArguments) {
    set_log_verbosity(LOG_INFO);
    int evaluated = 0;
    // Counts its own calls, which shows whether the macro evaluated its arguments: a filtered
    // level must leave the count at 0.
    auto touch = [&]() { return ++evaluated; };
    q_log(LOG_DEBUG, "%d", touch());
    EXPECT_EQ(evaluated, 0);
    q_log(LOG_INFO, "%d", touch());
    EXPECT_EQ(evaluated, 1);
    // The macro adds the source file name itself; none was passed.
    EXPECT_NE(captured().find("q_log_test.cpp->"), std::string::npos);
}

TEST_F(LogCapture, LevelsOutsideTheTableDoNotCrash) {
    set_log_verbosity(LOG_DEBUG);
    // A negative level is below the threshold and so gets written, but it has no name and appears
    // as UNKNOWN.
    _q_log(-5, "f", "g", 1, "below");
    _q_log(1000, "f", "g", 1, "above"); /* above the threshold: not written */
    // The extreme value checks that no arithmetic or table lookup on the level goes wrong.
    _q_log(INT32_MIN, "f", "g", 1, "min");
    std::string text = captured();
    EXPECT_NE(text.find("UNKNOWN:"), std::string::npos);
    EXPECT_EQ(text.find("above"), std::string::npos);
    EXPECT_EQ(q_log_level_name(-2), nullptr);
    EXPECT_STREQ(q_log_level_name(LOG_CRITICAL), "CRITICAL");
}

TEST_F(LogCapture, DestinationSelectorsLeaveThresholdAlone) {
    set_log_verbosity(LOG_INFO);
    set_log_verbosity(LOG_TO_STDERR); /* selector only: lines keep going to the file */
    EXPECT_EQ(get_log_verbosity(), LOG_INFO);
    _q_log(LOG_INFO, "f", "g", 1, "still in file");
    EXPECT_NE(captured().find("still in file"), std::string::npos);
    // Also a selector: the threshold stays at LOG_INFO, but lines now go to the system log, so the
    // file must not grow.
    set_log_verbosity(LOG_TO_EVENTLOG);
    EXPECT_EQ(get_log_verbosity(), LOG_INFO);
    long before = (long)captured().size();
    _q_log(LOG_INFO, "f", "g", 1, "to the system log | & \" < > ^");
    EXPECT_EQ((long)captured().size(), before) << "event-log lines do not reach the stream";
}

TEST_F(LogCapture, LogFileIsPrivateAndSwitchKeepsOldStreamOnFailure) {
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    set_log_verbosity(LOG_INFO);
    // The directory does not exist, so opening fails, and the earlier file has to remain the
    // destination.
    EXPECT_FALSE(set_log_file(dir_.file("missing-dir/x.log").c_str()));
    _q_log(LOG_INFO, "f", "g", 1, "after failed switch");
    EXPECT_NE(captured().find("after failed switch"), std::string::npos);
    FILE *same = get_log_stream();
    EXPECT_TRUE(set_log_file_fd(same)); /* the same stream twice is kept open */
    _q_log(LOG_INFO, "f", "g", 1, "same stream");
    EXPECT_NE(captured().find("same stream"), std::string::npos);
}

TEST(LogEvent, SanitisesShellCharactersOnly) {
    // An array, since the text is changed in place. Six characters become underscores one for one;
    // the two bytes of the UTF-8 letter and the single quote must pass unchanged.
    char msg[] = "a|b&c\"d<e>f^g h\xc3\xa9'";
    q_log_sanitise_event_text(msg);
    EXPECT_STREQ(msg, "a_b_c_d_e_f_g h\xc3\xa9'");
}

TEST(LogFormat, VasprintfMeasuresThenFormats) {
    char *out = nullptr;
    std::string long_arg(5000, 'z');
    int n = q_asprintf(&out, "%s-%d-%s", "ab", 12, long_arg.c_str());
    // The prefix "ab-12-" has 6 characters and the argument 5000, which makes 5006. The buffer is
    // allocated by the call and released by the caller with free().
    ASSERT_EQ(n, 5006);
    EXPECT_EQ(std::string(out), "ab-12-" + long_arg);
    free(out);
}

TEST(SafeLogging, OpenModesAndRefusals) {
    TempDir dir;
    for (const char *mode : {"a", "a+", "w", "w+"}) {
        TS_LOG *log = nullptr;
        std::string path = dir.file(std::string("m") + mode);
        ASSERT_EQ(open_safe_logging(&log, path.c_str(), mode), TRUE) << mode;
        EXPECT_EQ(write_safe_logging(log, "hello %s", mode), TRUE);
        // A handle that is already set is refused with -1000, not FALSE, and stays usable for the
        // next write.
        EXPECT_EQ(open_safe_logging(&log, path.c_str(), mode), -1000) << "second open keeps the first";
        EXPECT_EQ(write_safe_logging(log, "!"), TRUE);
        EXPECT_EQ(close_safe_logging(log), TRUE);
        // In the "w" modes this also proves that the refused open did not truncate the file, as
        // "hello" is still there.
        EXPECT_EQ(read_file(path), std::string("hello ") + mode + "!");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    TS_LOG *log = nullptr;
    // Only the append and write modes are accepted; a refusal leaves the handle null.
    EXPECT_EQ(open_safe_logging(&log, dir.file("r").c_str(), "r"), FALSE);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(open_safe_logging(nullptr, "x", "a"), FALSE);
    EXPECT_EQ(open_safe_logging(&log, nullptr, "a"), FALSE);
    EXPECT_EQ(write_safe_logging(nullptr, "x"), FALSE);
    EXPECT_EQ(close_safe_logging(nullptr), FALSE);
}

TEST(SafeLogging, LongTextIsCutTo2047Bytes) {
    TempDir dir;
    TS_LOG *log = nullptr;
    ASSERT_EQ(open_safe_logging(&log, dir.file("long").c_str(), "w"), TRUE);
    std::string text(3000, 'q');
    // Cutting the text is not reported as an error: 3000 bytes go in, 2047 are written and the
    // result is still TRUE.
    EXPECT_EQ(write_safe_logging(log, "%s", text.c_str()), TRUE);
    close_safe_logging(log);
    EXPECT_EQ(read_file(dir.file("long")), std::string(2047, 'q'));
}

TEST(SafeLogging, EightThreadsNeverInterleaveInsideAWrite) {
    TempDir dir;
    TS_LOG *log = nullptr;
    ASSERT_EQ(open_safe_logging(&log, dir.file("threads").c_str(), "a"), TRUE);
    const int per_thread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // The thread number is captured by value because the loop changes it while threads are
        // running.
        threads.emplace_back([log, t]() {
            // Each thread repeats one letter of its own, so a byte from another thread stands out.
            std::string body(200, (char)('a' + t));
            for (int i = 0; i < per_thread; i++)
                write_safe_logging(log, "<%s>\n", body.c_str());
        });
    }
    // All threads must have finished before the handle they share is closed.
    for (auto &th : threads)
        th.join();
    close_safe_logging(log);
    std::string text = read_file(dir.file("threads"));
    size_t lines = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(pos, end - pos);
        // 200 letters and two brackets, with the newline left out.
        ASSERT_EQ(line.size(), 202u);
        ASSERT_EQ(line.front(), '<');
        ASSERT_EQ(line.back(), '>');
        // Searching from index 1, the first character that differs from the thread's letter must
        // be the closing bracket at 201.
        ASSERT_EQ(line.find_first_not_of(line[1], 1), 201u) << "a write was interleaved";
        lines++;
        pos = end + 1;
    }
    // 8 threads with 300 writes each give 2400 lines, so no write was lost either.
    EXPECT_EQ(lines, 8u * per_thread);
}

}  // namespace
