/* kestrune-testserver: the protocol test server for manual runs.
 *   kestrune-testserver [--port N] [--keys DIR] [--approval]
 * The identity key is DIR/identity.key (a 32-byte seed, made with mode 0600
 * when missing); without --keys a fresh key is used for this run. Runs until
 * interrupted. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crypto_core.h"
#include "test_server.h"

// The handler does nothing but set this flag, since stdio calls such as printf are not
// async-signal-safe. The wait loop in main reads it and does the shutdown work in normal context.
static volatile sig_atomic_t g_stop = 0;
static void on_signal(int) { g_stop = 1; }

// Fills seed from an existing key file, or makes and stores a new seed when there is none. Only
// ENOENT leads to making one: any other open error returns false, so a key that exists but cannot
// be read is not replaced.
static bool load_or_make_key(const std::string &dir, ts::Bytes *seed) {
    std::string path = dir + "/identity.key";
    // With O_NOFOLLOW a symbolic link at the key path makes open fail with an error other than
    // ENOENT, which ends in the "cannot read" branch.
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
    // An existing directory is fine. Only the last path component is created, so a missing parent
    // is an error.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "kestrune-testserver: cannot create %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    seed->resize(32);
    if (crypto_random_bytes(seed->data(), 32) != 0) return false;
    // O_EXCL makes this fail if the file has appeared since the first open, so a key written
    // meanwhile by another run is not overwritten.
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
    std::string keys;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char *end = nullptr;
            long p = strtol(argv[++i], &end, 10);
            // *end catches trailing text, so "80x" is refused. Port 0 passes, which is why the
            // listening line prints srv.port() and not opt.port.
            if (!end || *end || p < 0 || p > 65535) {
                fprintf(stderr, "kestrune-testserver: bad port \"%s\"\n", argv[i]);
                return 2;
            }
            opt.port = (uint16_t)p;
        } else if (a == "--keys" && i + 1 < argc) {
            keys = argv[++i];
        } else if (a == "--approval") {
            opt.require_approval = true;
        } else {
            // An option given last without its value also lands here and exits with 2.
            fprintf(stderr, "usage: kestrune-testserver [--port N] [--keys DIR] [--approval]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    if (!keys.empty() && !load_or_make_key(keys, &opt.identity_seed)) return 1;
    ts::Server srv;
    if (!srv.start(opt)) {
        fprintf(stderr, "kestrune-testserver: cannot listen on 127.0.0.1:%u\n", (unsigned)opt.port);
        return 1;
    }
    ts::Bytes pub = srv.identity_public();
    printf("kestrune-testserver: listening on 127.0.0.1:%u, identity key %s\n", (unsigned)srv.port(),
           ts::hex(pub.data(), pub.size()).c_str());
    // Stdout is fully buffered when it is a pipe, and the process now blocks, so without the flush
    // a reader would not see the port and key.
    fflush(stdout);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    while (!g_stop)
        pause();
    srv.stop();
    std::string report = srv.invariant_report();
    if (!report.empty()) fprintf(stderr, "kestrune-testserver: broken rules:\n%s", report.c_str());
    // Status 3 sets broken rules apart from a bad command line (2) and a failed key or start (1).
    return report.empty() ? 0 : 3;
}
