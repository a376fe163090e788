/* kestrune-testserver: the protocol test server for manual runs.
 *   kestrune-testserver [--port N] [--keys DIR] [--port-file PATH] [--approval]
 * Listens on 127.0.0.1 only (--port 0, the default, takes any free port).
 * With --keys the identity key is DIR/identity.key (a 32-byte seed, made
 * with mode 0600 when missing) and the server keeps its state (accounts,
 * devices, prekeys, conversations, envelopes, blobs) in DIR/state.bin: read
 * at start, rewritten at most once a second after a change and at a clean
 * stop. A state file that cannot be read is left as it is and the server
 * exits with 1. Without --keys a fresh key is used and nothing is kept.
 * --port-file writes the port, after listening, to PATH (atomically). Runs
 * until SIGINT or SIGTERM; exits 0 after a clean stop, 1 when it cannot
 * start or write its state, 3 when a client broke one of its rules.
 * It sends no e-mail: asking it for an e-mailed code (a new address, a
 * password reset) is answered so, and the client says so. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crypto_core.h"
#include "store_fs.h"
#include "test_server.h"
#include "ts_state.h"

static bool load_or_make_key(const std::string &dir, ts::Bytes *seed) {
    std::string path = dir + "/identity.key";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        seed->resize(32);
        ssize_t n = read(fd, seed->data(), 32);
        close(fd);
        if (n != 32) {
            fprintf(stderr, "kestrune-testserver: %s is not a 32-byte key\n", path.c_str());
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        fprintf(stderr, "kestrune-testserver: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "kestrune-testserver: cannot create %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    seed->resize(32);
    if (crypto_random_bytes(seed->data(), 32) != 0) return false;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, seed->data(), 32) != 32 || fsync(fd) != 0) {
        fprintf(stderr, "kestrune-testserver: cannot write %s\n", path.c_str());
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

int main(int argc, char **argv) {
    ts::Options opt;
    opt.sends_email = false; /* no test reads the codes here, so none could arrive */
    std::string keys, port_file;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char *end = nullptr;
            errno = 0;
            long p = strtol(argv[++i], &end, 10);
            if (errno || end == argv[i] || *end || p < 0 || p > 65535) {
                fprintf(stderr, "kestrune-testserver: bad port \"%s\"\n", argv[i]);
                return 2;
            }
            opt.port = (uint16_t)p;
        } else if (a == "--keys" && i + 1 < argc) {
            keys = argv[++i];
        } else if (a == "--port-file" && i + 1 < argc) {
            port_file = argv[++i];
        } else if (a == "--approval") {
            opt.require_approval = true;
        } else {
            fprintf(a == "--help" ? stdout : stderr,
                    "usage: kestrune-testserver [--port N] [--keys DIR] [--port-file PATH] [--approval]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    if (!keys.empty()) {
        if (!load_or_make_key(keys, &opt.identity_seed)) return 1;
        opt.state_dir = keys;
    }
    /* The stop signals are taken by sigwait in this thread: blocked before
     * the server's thread exists, so that none of them is delivered there
     * and lost. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ts::Server srv;
    if (!srv.start(opt)) {
        std::string why = srv.last_error();
        if (!keys.empty() && why.rfind(ts::state_path(keys), 0) == 0)
            fprintf(stderr,
                    "kestrune-testserver: %s; the file is kept as it is (move it away to start an empty server)\n",
                    why.c_str());
        else
            fprintf(stderr, "kestrune-testserver: %s\n", why.c_str());
        return 1;
    }
    if (!port_file.empty()) {
        std::string text = std::to_string(srv.port()) + "\n";
        if (store_write_replace(port_file.c_str(), text.data(), text.size()) != 0) {
            fprintf(stderr, "kestrune-testserver: cannot write %s\n", port_file.c_str());
            srv.stop();
            return 1;
        }
    }
    ts::Bytes pub = srv.identity_public();
    printf("kestrune-testserver: listening on 127.0.0.1:%u, identity key %s\n", (unsigned)srv.port(),
           ts::hex(pub.data(), pub.size()).c_str());
    fflush(stdout);
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    srv.stop();
    std::string why = srv.last_error();
    if (!why.empty()) {
        fprintf(stderr, "kestrune-testserver: %s\n", why.c_str());
        return 1;
    }
    std::string report = srv.invariant_report();
    if (!report.empty()) fprintf(stderr, "kestrune-testserver: broken rules:\n%s", report.c_str());
    return report.empty() ? 0 : 3;
}
