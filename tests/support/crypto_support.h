/* Helpers for the crypto tests: capture of the library log, and hex
 * literals as byte vectors. */
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "q_log.h"
#include "test_support.h"

namespace cryptotest {

/* Sends the log to a temporary file (threshold DEBUG) for the life of the
 * object and restores stderr afterwards. */
class LogCapture {
public:
    LogCapture() {
        path_ = dir_.file("log.txt");
        set_log_file(path_.c_str());
        set_log_verbosity(LOG_DEBUG);
    }
    ~LogCapture() {
        set_log_verbosity(LOG_OFF);
        set_log_file_fd(stderr);
        set_log_verbosity(LOG_TO_STDERR);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() {
        fflush(get_log_stream());
        return testsupport::read_file(path_);
    }
    bool has(const std::string &needle) { return text().find(needle) != std::string::npos; }

private:
    testsupport::TempDir dir_;
    std::string path_;
};

inline std::vector<unsigned char> H(const std::string &hex) { return testsupport::from_hex(hex); }
inline std::vector<unsigned char> B(const std::string &s) { return std::vector<unsigned char>(s.begin(), s.end()); }
inline std::string hex(const std::vector<unsigned char> &v) { return testsupport::to_hex(v.data(), v.size()); }
inline std::string hex(const unsigned char *p, size_t n) { return testsupport::to_hex(p, n); }

}  // namespace cryptotest
