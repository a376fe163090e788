/*
 * Gives network tests the peers they talk to: child processes started with posix_spawn, loopback
 * listeners, and certificates made by running the openssl tool. tls_drive and the waits of
 * BgProcess count against now_ms, so a step of the wall clock neither shortens nor stretches them.
 * BgProcess holds the child's pid and the writing end of its stdin pipe until the child is reaped
 * or stopped; output is read back from the file. make_test_pki works in signing order, as a leaf
 * needs its issuer's files on disk. LogCapture changes the log settings on entry and sets fixed
 * ones on exit.
 */
#include "network_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "q_log.h"
#include "test_support.h"

extern char **environ;

namespace netsupport {

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Starting at -10 lets the loop call step before the first poll: TLS may already hold bytes that
// the socket no longer shows as readable. Each poll lasts 100 ms at most so that the deadline is
// looked at again; on time-out the caller gets the last -10 or -11.
int tls_drive(int sock, const std::function<int()> &step) {
    int r = -10;
    for (long end = now_ms() + 5000; (r == -10 || r == -11) && now_ms() < end;) {
        r = step();
        struct pollfd p = {sock, (short)(r == -11 ? POLLOUT : POLLIN), 0};
        if (r < 0) poll(&p, 1, 100);
    }
    return r;
}

// Bounded by rounds, not by the clock: 50 polls of up to 100 ms make about five seconds, after
// which -10 is returned. Any other answer, -11 included, ends the loop at once.
int64_t tls_recv_ready(NETWORK *netw, char *buf, size_t n) {
    int64_t r = -10;
    for (int i = 0; i < 50 && r == -10; i++) {
        r = recv_ssl_data_once(netw, buf, n);
        struct pollfd p = {netw->link.sock, POLLIN, 0};
        if (r == -10) poll(&p, 1, 100);
    }
    return r;
}

bool BgProcess::start(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path) {
    int in_pipe[2];
    // Close-on-exec keeps the writing end out of this child and later ones; a copy there would
    // hide the end of file that stop means to cause. The dup2 onto 0 clears the flag for the
    // child's stdin.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    // posix_spawn returns the error number itself, and pid_ is unspecified after a failure, so it
    // is set back to -1 before any later kill could use it.
    if (rc != 0) {
        close(in_pipe[1]);
        pid_ = -1;
        return false;
    }
    stdin_fd_ = in_pipe[1];
    out_path_ = out_path;
    return true;
}

std::string BgProcess::output() const { return testsupport::read_file(out_path_); }

// Rereads the whole file every 10 ms, so a text the child wrote in several pieces is still found.
// A time-out of 0 gives false without a look.
bool BgProcess::wait_output(const std::string &text, int timeout_ms) const {
    long end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if (output().find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

bool BgProcess::write_stdin(const std::string &bytes) {
    if (stdin_fd_ < 0) return false;
    return write(stdin_fd_, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
}

// A stopped child keeps its sockets open, so its peer sees silence and not a closed connection.
void BgProcess::pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void BgProcess::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

// Gives -1 both for an end by a signal and for a time-out; pid_ tells them apart, as it becomes -1
// only once the child is reaped. That also keeps later signals from a reused pid.
int BgProcess::wait_exit(int timeout_ms) {
    long end = now_ms() + timeout_ms;
    while (pid_ > 0) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (now_ms() >= end) return -1;
        usleep(10000);
    }
    return -1;
}

// The order matters: end of file on stdin first, then SIGCONT, since a paused child would not act
// on SIGTERM until continued. A second call finds both members at -1 and does nothing.
void BgProcess::stop() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        int status;
        // A child ended by SIGTERM also gives -1 here, but it is reaped and pid_ is -1; only one
        // still running is killed.
        if (wait_exit(2000) < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
}

int listen_loopback(int *port, int backlog) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)(port && *port > 0 ? *port : 0));
    if (bind(s, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof(a);
    // With port 0 the kernel chose the port at bind; this reads it back for the caller.
    getsockname(s, (struct sockaddr *)&a, &len);
    if (port) *port = ntohs(a.sin_port);
    return s;
}

// The port is released before the return, so another process can take it first; 0 when no socket
// could be made.
int free_port(void) {
    int port = 0;
    int s = listen_loopback(&port, 1);
    if (s >= 0) close(s);
    return port;
}

int accept_within(int listener, int timeout_ms) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

static bool run_openssl(const std::vector<std::string> &args, std::string *why) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = testsupport::run_command(argv, "", &out);
    if (rc != 0 && why) {
        *why = "openssl";
        for (const std::string &a : args)
            *why += " " + a;
        *why += " failed";
    }
    return rc == 0;
}

// Signs with the test CA, or with an earlier leaf named by issuer. The serial comes from the name:
// "server" gives 1000 + 6 * 7 + 115 = 1157 and "other" 1146. A new name must not collide with
// another under the same issuer.
static bool make_leaf(const TestPki &p, const std::string &name, const std::string &cn, const std::string &ext,
                      std::string *why, const std::string &issuer = "") {
    std::string ca_cert = issuer.empty() ? p.ca_cert : p.dir + "/" + issuer + ".pem";
    std::string ca_key = issuer.empty() ? p.ca_key : p.dir + "/" + issuer + ".key";
    std::string key = p.dir + "/" + name + ".key", csr = p.dir + "/" + name + ".csr";
    std::string extfile = p.dir + "/" + name + ".ext";
    if (!testsupport::write_file(extfile, ext)) return false;
    return run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                        "-out", csr, "-subj", "/CN=" + cn},
                       why) &&
           run_openssl({"x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-set_serial",
                        std::to_string(1000 + (int)name.size() * 7 + (int)name[0]), "-days", "2", "-extfile", extfile,
                        "-out", p.dir + "/" + name + ".pem"},
                       why);
}

bool make_test_pki(const std::string &dir, TestPki *pki, std::string *why) {
    TestPki &p = *pki;
    p.dir = dir;
    p.ca_cert = dir + "/ca.pem";
    p.ca_key = dir + "/ca.key";
    p.server_cert = dir + "/server.pem";
    p.server_key = dir + "/server.key";
    p.other_cert = dir + "/other.pem";
    p.other_key = dir + "/other.key";
    p.client_cert = dir + "/client.pem";
    p.client_key = dir + "/client.key";
    p.self_cert = dir + "/self.pem";
    p.self_key = dir + "/self.key";
    p.server_chain = dir + "/server-chain.pem";
    const std::string ec[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    if (!run_openssl({"req", "-x509", ec[0], ec[1], ec[2], ec[3], ec[4], "-keyout", p.ca_key, "-out", p.ca_cert,
                      "-subj", "/CN=Kestrune Test CA", "-days", "2"},
                     why))
        return false;
    const std::string server_ext =
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // Without localhost among its names, this certificate chains to the CA but fails a host name
    // check for localhost.
    const std::string other_ext =
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:other.test\n";
    const std::string client_ext = "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
    if (!make_leaf(p, "server", "localhost", server_ext, why) || !make_leaf(p, "other", "other.test", other_ext, why) ||
        !make_leaf(p, "client", "test client", client_ext, why))
        return false;
    p.inter_cert = dir + "/inter.pem";
    p.inter_key = dir + "/inter.key";
    p.deep_cert = dir + "/deep.pem";
    p.deep_key = dir + "/deep.key";
    p.deep_chain = dir + "/deep-chain.pem";
    // "inter" has to exist before "deep" is signed with its key. The chain file puts the leaf
    // first, the order in which TLS sends certificates.
    if (!make_leaf(p, "inter", "Kestrune Test Intermediate",
                   "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n", why) ||
        !make_leaf(p, "deep", "localhost", server_ext, why, "inter") ||
        !testsupport::write_file(p.deep_chain,
                                 testsupport::read_file(p.deep_cert) + testsupport::read_file(p.inter_cert)))
        return false;
    if (!run_openssl({"req", "-x509", ec[0], ec[1], ec[2], ec[3], ec[4], "-keyout", p.self_key, "-out", p.self_cert,
                      "-subj", "/CN=localhost", "-days", "2", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                     why))
        return false;
    return testsupport::write_file(p.server_chain,
                                   testsupport::read_file(p.server_cert) + testsupport::read_file(p.ca_cert));
}

LogCapture::LogCapture(const std::string &path) : path_(path) {
    set_log_file(path.c_str());
    set_log_verbosity(LOG_DEBUG);
}

LogCapture::~LogCapture() {
    set_log_verbosity(LOG_OFF);
    set_log_file_fd(stderr);
}

std::string LogCapture::text() const { return testsupport::read_file(path_); }

}  // namespace netsupport
