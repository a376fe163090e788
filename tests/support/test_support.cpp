/*
 * Does a test's chores with the system: a scratch directory, whole-file access, child processes, a
 * check for lock waiting, and hex text. TempDir ties its directory to its own lifetime, and the
 * other functions keep no state between calls. run_command feeds a child and drains it from a
 * single thread over two pipes. ends_while_held starts a thread of its own and joins it before
 * returning.
 */
#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace testsupport {

// path_ stays empty when mkdtemp fails, and the destructor then has nothing to remove.
TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/kestrune-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    /* Make read-only test directories removable again. */
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A directory is visited before the iterator steps into it, so its mode is opened up in
        // time for the next increment. Symlinks are left out because chmod follows them and could
        // change a target outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return (bool)out;
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool file_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int run_command(const std::vector<std::string> &argv, const std::string &input, std::string *out) {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec leaves the child with just the copies dup2 makes on 0 and 1. A child that kept
    // its own write end of in_pipe would never see the end of its input.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's ends: while it held out_pipe[1] open, read would never
    // return 0 and the loop below would not end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return -1;
    }
    /* Feed the input from a thread-free loop: small inputs fit the pipe;
     * larger ones are written while the output is drained. */
    size_t off = 0;
    std::string collected;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (;;) {
        bool progressed = false;
        if (in_fd >= 0) {
            ssize_t w = write(in_fd, input.data() + off, input.size() - off);
            if (w > 0) {
                off += (size_t)w;
                progressed = true;
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                // The rest of the input is given up by counting it as sent; the check below then
                // closes the pipe, and reading goes on.
                off = input.size();
            }
            if (off >= input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        ssize_t r = read(out_pipe[0], buf, sizeof buf);
        if (r > 0) {
            collected.append(buf, (size_t)r);
            progressed = true;
        } else if (r == 0) {
            break;
        }
        if (!progressed) usleep(1000);
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = collected;
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

const char *debian_python(void) { return "/usr/bin/python3"; }

bool ends_while_held(const std::function<void(int)> &hold, const std::function<void()> &body) {
    std::atomic<int> phase{0}; /* 1 held, 2 body done, 3 the holder gave up */
    // hold(1) and hold(0) both run on this thread, as a mutex must be released by the thread that
    // locked it.
    std::thread holder([&] {
        hold(1);
        phase = 1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (phase.load() == 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int held = 1;
        // Only a phase still at 1 becomes 3; when body has finished first, the 2 stays. The switch
        // comes before hold(0), so a body that had to wait for the release finds 3.
        phase.compare_exchange_strong(held, 3);
        hold(0);
    });
    while (phase.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    body();
    const bool never_waited = phase.exchange(2) == 1;
    holder.join();
    return never_waited;
}

std::string to_hex(const void *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < len; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Characters that are not hex digits are skipped, even between the two halves of a byte, and a
// lone last digit is dropped: "4f 0" gives the single byte 0x4f.
std::vector<unsigned char> from_hex(const std::string &hex) {
    std::vector<unsigned char> out;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int hi = -1;
    for (char c : hex) {
        int v = val(c);
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((unsigned char)(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace testsupport
