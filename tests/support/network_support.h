/* Helpers for the network tests: background peers (openssl s_server and
 * friends), loopback ports and a test PKI made with the openssl tool. */
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "q_network.h"

namespace netsupport {

/* A child process with its output in files; stopped and reaped on scope exit. */
class BgProcess {
public:
    BgProcess() = default;
    ~BgProcess() { stop(); }
    BgProcess(const BgProcess &) = delete;
    BgProcess &operator=(const BgProcess &) = delete;
    /* Starts argv; stdin is a pipe kept open (closed by stop), stdout and
     * stderr go to out_path and err_path. */
    bool start(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path);
    /* Waits until the output file contains text (bounded); TRUE when it does. */
    bool wait_output(const std::string &text, int timeout_ms) const;
    bool write_stdin(const std::string &bytes);
    void pause();
    void resume();
    /* Waits for the child to end by itself; its exit code or -1. */
    int wait_exit(int timeout_ms);
    void stop();
    pid_t pid() const { return pid_; }
    std::string output() const;

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string out_path_;
};

/* Monotonic clock in milliseconds, for bounded waits. */
long now_ms(void);

/* The most a call under test may take where it must not wait for good (a
 * silent peer, a close that is never answered): a hang guard far above what
 * a loaded machine needs, never a measure of speed (bench/ measures). */
constexpr long kHangGuardMs = 60000;

/* Calls step while it answers -10 (TLS wants to read) or -11 (wants to
 * write), polling sock in the wanted direction, for five seconds at most;
 * step's last answer. */
int tls_drive(int sock, const std::function<int()> &step);

/* recv_ssl_data_once, called again while TLS only processed records that
 * carry no data (session tickets) and the socket is readable. */
int64_t tls_recv_ready(NETWORK *netw, char *buf, size_t n);

/* A loopback port that was free a moment ago. */
int free_port(void);

/* A listening TCP socket on 127.0.0.1 (port 0: any); fills *port. */
int listen_loopback(int *port, int backlog);

/* Accepts one connection within timeout_ms; -1 on time-out. */
int accept_within(int listener, int timeout_ms);

/* Certificates and keys for the tests, all under dir. */
struct TestPki {
    std::string dir;
    std::string ca_cert, ca_key;         /* the test CA */
    std::string server_cert, server_key; /* CN localhost, SAN DNS:localhost, IP:127.0.0.1, signed by the CA */
    std::string other_cert, other_key;   /* CN other.test, SAN DNS:other.test, signed by the CA */
    std::string client_cert, client_key; /* a client certificate signed by the CA */
    std::string self_cert, self_key;     /* self-signed, CN localhost */
    std::string server_chain;            /* server_cert followed by ca_cert */
    std::string inter_cert, inter_key;   /* an intermediate CA under the test CA */
    std::string deep_cert, deep_key;     /* CN localhost (SAN localhost, 127.0.0.1), signed by the intermediate */
    std::string deep_chain;              /* deep_cert followed by inter_cert */
};

/* Makes the PKI with the openssl tool; FALSE with a message in *why. */
bool make_test_pki(const std::string &dir, TestPki *pki, std::string *why);

/* Sends the library's log to a file at DEBUG for the scope's duration. */
class LogCapture {
public:
    explicit LogCapture(const std::string &path);
    ~LogCapture();
    std::string text() const;
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }

private:
    std::string path_;
};

}  // namespace netsupport
