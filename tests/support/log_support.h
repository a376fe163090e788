/* A test fixture that routes the library log into a temporary file. */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "q_log.h"
#include "test_support.h"

namespace testsupport {

/* Logs at LOG_DEBUG into a file of its own directory for one test and
 * restores the process-wide settings afterwards (tests may share a process). */
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_path_ = log_dir_.file("log.txt");
        ASSERT_TRUE(set_log_file(log_path_.c_str()));
        set_log_verbosity(LOG_DEBUG);
    }
    void TearDown() override {
        set_log_verbosity(LOG_OFF);
        set_log_file_fd(stderr);
        set_log_verbosity(LOG_TO_STDERR);
    }
    std::string log() { return read_file(log_path_); }
    bool logged(const std::string &s) { return log().find(s) != std::string::npos; }
    TempDir log_dir_;
    std::string log_path_;
};

}  // namespace testsupport
