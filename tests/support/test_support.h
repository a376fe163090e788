/* Small helpers shared by the test programs: a temporary directory that
 * cleans up after itself, whole-file reads and writes, and running a
 * command (python3 oracles, openssl, sox) to capture its output. */
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

/* Runs argv (no shell) with optional standard input; returns the exit code
 * (-1 when it could not run or died by a signal) and fills out with its
 * standard output. */
int run_command(const std::vector<std::string> &argv, const std::string &input, std::string *out);

/* Debian's python3 (sees python3-cryptography and friends). */
const char *debian_python(void);

/* Runs body while another thread holds a lock (hold(1) takes it there,
 * hold(0) lets it go): true when body ended while it was still held, so
 * never waited for it. The holder lets go after a minute all the same (a
 * body that waits for it then ends, and this is false). */
bool ends_while_held(const std::function<void(int)> &hold, const std::function<void()> &body);

std::string to_hex(const void *data, size_t len);
std::vector<unsigned char> from_hex(const std::string &hex);

}  // namespace testsupport
