/* TLS server contexts against openssl s_client and curl on loopback. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "network_support.h"
#include "q_network.h"
#include "test_support.h"

namespace {

// Made once for the suite. pick_cert reads pki from the server thread, which is fine as nothing
// changes it after SetUpTestSuite.
testsupport::TempDir *dir;
netsupport::TestPki pki;

// Makes a new string on each call; pick_cert keeps no reference to what it hands out.
Q_STR *pem_of(const std::string &path) { return char_to_qstr(testsupport::read_file(path).c_str()); }

/* The server's certificate by requested name: other.test gets its own, any
 * other name (or none) the deep chain; "refuse" is refused, "nokey" gets no key. */
struct PickLog {
    // pick_cert overwrites all three fields on each call, so a log shared by several handshakes
    // describes the latest one.
    bool called = false;
    // Tells a client that sent no name from one with an empty name, as name is "" in both cases.
    bool had_name = false;
    std::string name;
};

// Returning 1 refuses the handshake before cert or key is set; 0 lets it go on with whatever was
// filled in. For "nokey" that is a certificate while *key stays untouched.
int pick_cert(const char *server_name, Q_STR **cert, Q_STR **key, void *user) {
    PickLog *log = (PickLog *)user;
    log->called = true;
    log->had_name = server_name != nullptr;
    log->name = server_name ? server_name : "";
    if (log->name == "refuse") return 1;
    bool other = log->name == "other.test";
    *cert = pem_of(other ? pki.other_cert : pki.deep_chain);
    if (log->name != "nokey") *key = pem_of(other ? pki.other_key : pki.deep_key);
    return 0;
}

// The server side runs in a thread, the client in the test itself. The order is serve_one, then
// the client, then finish(), and server_result is read after that, because the join is what makes
// the thread's write visible.
class NetTlsServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new testsupport::TempDir();
        std::string why;
        ASSERT_TRUE(netsupport::make_test_pki(dir->path(), &pki, &why)) << why;
    }
    static void TearDownTestSuite() { delete dir; }

    void SetUp() override {
        int p = 0;
        // Listening starts before any server thread exists, so a client that connects early waits
        // in the kernel's queue instead of being refused.
        listener = netsupport::listen_loopback(&p, 8);
        ASSERT_GE(listener, 0);
        port = std::to_string(p);
    }
    void TearDown() override {
        // Joined before the close because the thread may still be accepting on the listener.
        if (th.joinable()) th.join();
        close(listener);
    }

    /* Accepts one connection into a record and runs body on it in a thread;
     * body's result lands in server_result. */
    void serve_one(std::function<int(NETWORK *)> body) {
        th = std::thread([this, body] {
            // The limit lets the thread end, and finish() return, even if the client never
            // connects.
            int s = netsupport::accept_within(listener, 10000);
            NETWORK *n = nullptr;
            if (s < 0 || !netw_adopt_client_fd(&n, s, "127.0.0.1", port.c_str())) {
                // -100 marks a failure before body ran, distinct from the handshake results 1, 0
                // and -1.
                server_result = -100;
                return;
            }
            // Bounds the wait for a client that connects and then stays silent.
            netw_setsockopt(n, NETW_OPT_TLS_ACCEPT_TIMEOUT, 5000);
            server_result = body(n);
            netw_close(&n);
        });
    }

    /* One step-by-step server handshake with a caller-owned context. */
    static int step_handshake(NETWORK *n, SSL_CTX *ctx) {
        return netsupport::tls_drive(n->link.sock, [&] { return netw_ssl_server_handshake_once(n, ctx); });
    }

    /* Runs s_client with extra options; returns its exit code, output in *out. */
    int s_client(std::vector<std::string> extra, std::string *out, const std::string &input = "") {
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return testsupport::run_command(argv, input, out);
    }

    // Has to come before the next serve_one: assigning to a std::thread that is still joinable
    // terminates the program. TearDown then finds nothing left to join.
    void finish() {
        if (th.joinable()) th.join();
    }

    int listener = -1;
    std::string port;
    std::thread th;
    // -99 means that no server thread has stored a result yet.
    int server_result = -99;
};

}  // namespace

TEST_F(NetTlsServer, ContextRefusesOldProtocolsAndWeakSuites) {
    // One context serves all the handshakes below. The test owns it and frees it after the last
    // finish().
    SSL_CTX *ctx = netw_ssl_server_ctx_new(pki.server_key.c_str(), pki.server_chain.c_str());
    ASSERT_NE(ctx, nullptr);
    // SECLEVEL=0 in the first row lets the client itself offer TLS 1.1, so the refusal has to come
    // from the server. The other rows each pin one version, and for TLS 1.2 one suite.
    struct {
        std::vector<std::string> opts;
        bool ok;
    } cases[] = {
        {{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false},
        {{"-tls1_2", "-cipher", "AES128-SHA256"}, false},          /* no forward secrecy */
        {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, false}, /* CBC */
        {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
        {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
        {{"-tls1_3"}, true},
    };
    for (auto &c : cases) {
        serve_one([ctx](NETWORK *n) { return step_handshake(n, ctx); });
        std::string out;
        s_client(c.opts, &out);
        finish();
        // Any result other than 1 counts as refused. The TLS 1.3 row has a single option, hence
        // the size check before opts[2] is printed.
        EXPECT_EQ(server_result == 1, c.ok) << c.opts[0] << " " << (c.opts.size() > 2 ? c.opts[2] : "");
    }
    SSL_CTX_free(ctx);
    EXPECT_EQ(netw_ssl_server_ctx_new(pki.other_key.c_str(), pki.server_cert.c_str()), nullptr); /* mismatch */
}

TEST_F(NetTlsServer, SniPicksTheCertificate) {
    PickLog log;
    // Without a name pick_cert falls back to the deep chain, so the last row sees the localhost
    // certificate although no name was sent.
    struct {
        std::vector<std::string> opts;
        const char *subject;
        bool had_name;
        const char *name;
    } cases[] = {
        {{"-servername", "other.test"}, "CN = other.test", true, "other.test"},
        {{"-servername", "localhost"}, "CN = localhost", true, "localhost"},
        {{"-noservername"}, "CN = localhost", false, ""},
    };
    for (auto &c : cases) {
        std::string sni;
        serve_one([&log, &sni](NETWORK *n) {
            int ok = netw_ssl_server_handshake(n, pick_cert, &log);
            const char *s = netw_ssl_get_sni(n);
            // Copied inside the thread, because serve_one closes the record as soon as body
            // returns.
            sni = s ? s : "";
            return ok;
        });
        std::string out;
        s_client(c.opts, &out);
        finish();
        EXPECT_EQ(server_result, TRUE);
        EXPECT_NE(out.find("subject=" + std::string(c.subject)), std::string::npos) << out;
        EXPECT_TRUE(log.called);
        EXPECT_EQ(log.had_name, c.had_name);
        EXPECT_EQ(log.name, c.name);
        // The name read back from the connection must match the one the callback got; a NULL from
        // netw_ssl_get_sni is stored as "".
        EXPECT_EQ(sni, c.name);
    }
}

// "refuse" fails through the callback's return value, "nokey" although the callback returned 0.
// Both must end the handshake on the server and give the client a non-zero exit code.
TEST_F(NetTlsServer, PickRefusalOrMissingKeyFailsTheHandshake) {
    for (const char *name : {"refuse", "nokey"}) {
        PickLog log;
        serve_one([&log](NETWORK *n) { return netw_ssl_server_handshake(n, pick_cert, &log); });
        std::string out;
        int rc = s_client({"-servername", name}, &out);
        finish();
        EXPECT_EQ(server_result, FALSE) << name;
        EXPECT_NE(rc, 0) << name;
    }
}

TEST_F(NetTlsServer, AlpnFollowsTheServersOrder) {
    PickLog log;
    // The client lists h2 first and the server http/1.1, so the result tells whose order counts.
    const char *server_order[] = {"http/1.1", "h2"};
    serve_one([&](NETWORK *n) { return netw_ssl_server_handshake_ex(n, pick_cert, &log, server_order, 2); });
    std::string out;
    s_client({"-alpn", "h2,http/1.1"}, &out);
    finish();
    EXPECT_EQ(server_result, TRUE);
    EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;

    // out is filled again by the second client run; its offer, spdy/3, is not in the server's
    // list.
    serve_one([&](NETWORK *n) { return netw_ssl_server_handshake_ex(n, pick_cert, &log, server_order, 2); });
    s_client({"-alpn", "spdy/3"}, &out);
    finish();
    EXPECT_EQ(server_result, TRUE); /* no match: the handshake goes on without ALPN */
    EXPECT_NE(out.find("No ALPN negotiated"), std::string::npos);
}

TEST_F(NetTlsServer, CurlVerifiesTheChainSentWithAPickedCertificate) {
    PickLog log;
    for (bool trust : {true, false}) {
        serve_one([&log](NETWORK *n) {
            if (!netw_ssl_server_handshake(n, pick_cert, &log)) return 0;
            char req[4096];
            // Waits for the request, so the reply is not sent to a client that is still busy with
            // its side of the handshake.
            int64_t got = netsupport::tls_recv_ready(n, req, sizeof(req));
            if (got <= 0) return 0;
            const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            // sizeof(resp) counts the terminating NUL, which must not go on the wire: the body is
            // the 2 bytes announced in Content-Length.
            return send_ssl_data(n, resp, sizeof(resp) - 1) == (int64_t)sizeof(resp) - 1 ? 1 : 0;
        });
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10"};
        if (trust) {
            argv.push_back("--cacert");
            argv.push_back(pki.ca_cert); /* the root only: the intermediate must come from the server */
        }
        argv.push_back("https://localhost:" + port + "/");
        std::string out;
        int rc = testsupport::run_command(argv, "", &out);
        finish();
        if (trust) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out, "ok");
            // curl takes the server name from the URL, so the callback sees "localhost" without a
            // separate option.
            EXPECT_EQ(log.name, "localhost");
        } else {
            // The server's result is not checked here, since it depends on when curl breaks off.
            EXPECT_EQ(rc, 60); /* curl: peer certificate cannot be authenticated */
        }
    }
}

TEST_F(NetTlsServer, ClientCertificatesRequiredWhenACaIsGiven) {
    for (bool with_cert : {false, true}) {
        serve_one([](NETWORK *n) {
            // Here the context is the record's own, built from files; giving a CA is what switches
            // client certificates on. -1 separates a setup failure from a refused client.
            if (!netw_set_crypto_chain(n, pki.server_key.c_str(), pki.server_cert.c_str(), pki.ca_cert.c_str()))
                return -1;
            int r = step_handshake(n, n->ctx);
            if (r != 1) return r;
            /* In TLS 1.3 the verdict on the client's certificate arrives with the first read. */
            char buf[16];
            int64_t got = netsupport::tls_recv_ready(n, buf, sizeof(buf));
            return got > 0 ? 1 : 0;
        });
        std::vector<std::string> opts = {"-CAfile", pki.ca_cert};
        if (with_cert) opts.insert(opts.end(), {"-cert", pki.client_cert, "-key", pki.client_key});
        std::string out;
        // The input gives the server something to read. With an accepted certificate "hi" arrives
        // and the result is 1; without one either the handshake or the read fails and it is 0.
        s_client(opts, &out, "hi\n");
        finish();
        EXPECT_EQ(server_result, with_cert ? 1 : 0) << (with_cert ? "with" : "without");
    }
}

TEST_F(NetTlsServer, OurClientSendsNoSniForAddresses) {
    for (const char *name : {"127.0.0.1", "localhost"}) {
        PickLog log;
        serve_one([&log](NETWORK *n) { return netw_ssl_server_handshake(n, pick_cert, &log); });
        NETWORK *c = nullptr;
        // Completes against the listen queue, whether or not the server thread has reached its
        // accept.
        ASSERT_TRUE(netw_connect(&c, "127.0.0.1", port.c_str(), 1));
        ASSERT_TRUE(netw_ssl_start_client(c));
        ASSERT_TRUE(netw_ssl_set_ca(c, pki.ca_cert.c_str(), nullptr));
        EXPECT_TRUE(netw_ssl_do_handshake(c, name)) << name;
        netw_close(&c);
        finish();
        EXPECT_EQ(log.had_name, std::string(name) == "localhost") << name;
    }
}

TEST_F(NetTlsServer, ContextsFromFilesAndPemTexts) {
    // Declared before the capture, so the directory is removed after the capture has ended.
    testsupport::TempDir logdir;
    netsupport::LogCapture log(logdir.file("log"));
    NETWORK *n = netw_new(0, 0);
    // A key without a certificate is just remembered: the path is stored and no context is made.
    EXPECT_TRUE(netw_set_crypto(n, pki.server_key.c_str(), nullptr));
    EXPECT_EQ(n->ctx, nullptr);
    EXPECT_STREQ(n->key_file, pki.server_key.c_str());
    EXPECT_TRUE(netw_set_crypto(n, pki.server_key.c_str(), pki.server_cert.c_str()));
    EXPECT_NE(n->ctx, nullptr);
    EXPECT_EQ(n->crypto_algo, NETW_ENCRYPT_OPENSSL);
    EXPECT_FALSE(netw_set_crypto(n, pki.server_key.c_str(), "/nonexistent.pem"));
    netw_close(&n);

    std::string key = testsupport::read_file(pki.server_key), cert = testsupport::read_file(pki.server_cert);
    std::string other_key = testsupport::read_file(pki.other_key), ca = testsupport::read_file(pki.ca_cert);
    // A new record, so the check for a NULL context after the mismatched pair is not upset by the
    // context made above.
    n = netw_new(0, 0);
    EXPECT_FALSE(netw_set_crypto_pem(n, other_key.c_str(), cert.c_str()));
    EXPECT_TRUE(log.contains("Private key does not match the certificate"));
    EXPECT_EQ(n->ctx, nullptr);
    EXPECT_FALSE(netw_set_crypto_pem(n, key.c_str(), "not a certificate"));
    EXPECT_TRUE(log.contains("Failed to parse certificate PEM"));
    EXPECT_TRUE(netw_set_crypto_pem(n, key.c_str(), cert.c_str()));
    // A CA text without any certificate is an error, not a silent fall back to accepting clients
    // without one.
    EXPECT_FALSE(netw_set_crypto_chain_pem(n, key.c_str(), cert.c_str(), "no certificates here"));
    EXPECT_TRUE(log.contains("No CA certificates were loaded from PEM string"));
    // Certificate and CA are concatenated into one chain text, the server's own certificate first.
    EXPECT_TRUE(netw_set_crypto_chain_pem(n, key.c_str(), (cert + ca).c_str(), ca.c_str()));
    // SSL_VERIFY_PEER alone would still let in a client that sends no certificate; the second flag
    // makes it mandatory.
    EXPECT_EQ(SSL_CTX_get_verify_mode(n->ctx), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    netw_close(&n);
}
