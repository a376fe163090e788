/* Colours depend on standard output being a terminal: these tests put a
 * pseudo-terminal behind it. Colours are never turned off once on, so each
 * case runs in its own process under ctest. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "q_log.h"
#include "test_support.h"

namespace {

void set_verbosity_with_terminal_stdout(int level) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    set_log_verbosity(level);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(slave);
    close(master);
}

TEST(LogColour, TerminalTurnsColoursOnAlsoIntoAFile) {
    unsetenv("NO_COLOR");
    testsupport::TempDir dir;
    ASSERT_TRUE(set_log_file(dir.file("c.log").c_str()));
    set_verbosity_with_terminal_stdout(LOG_DEBUG);
    _q_log(LOG_WARNING, "f", "g", 1, "w");
    _q_log(LOG_DEBUG, "f", "g", 2, "d");
    _q_log(-7, "f", "g", 3, "u");
    std::string text = testsupport::read_file(dir.file("c.log"));
    EXPECT_NE(text.find("\033[33mWARNING:"), std::string::npos) << text;
    EXPECT_NE(text.find(" w\033[0m\n"), std::string::npos);
    EXPECT_NE(text.find("\033[34mDEBUG:"), std::string::npos);
    EXPECT_NE(text.find("\033[37mUNKNOWN:"), std::string::npos);
}

TEST(LogColour, NoColorIsHonoured) {
    /* Once on, the colours stay on for the process: the check runs in a
     * process of its own (started afresh, not forked), where they start off
     * as they do at a program's start, whichever test ran before. */
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir dir;
    const std::string log = dir.file("c.log");
    EXPECT_EXIT(
        {
            setenv("NO_COLOR", "1", 1);
            if (!set_log_file(log.c_str())) exit(2);
            set_verbosity_with_terminal_stdout(LOG_INFO);
            _q_log(LOG_ERR, "f", "g", 1, "e");
            exit(testsupport::read_file(log).find("\033") == std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
