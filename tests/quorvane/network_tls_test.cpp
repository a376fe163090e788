/* The TLS client against openssl s_server on loopback. */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/err.h>

#include "network_support.h"
#include "q_network.h"
#include "test_support.h"

namespace {

using netsupport::now_ms;

testsupport::TempDir *dir;
netsupport::TestPki pki;

// Tests call serve, then connect_client, then the settings, then a handshake: the settings need
// the context made by connect_client, and they must be in place before the first handshake step.
// Certificates are shared by the suite, while server and connection belong to one test.
class NetTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new testsupport::TempDir();
        std::string why;
        ASSERT_TRUE(netsupport::make_test_pki(dir->path(), &pki, &why)) << why;
    }
    static void TearDownTestSuite() { delete dir; }
    void TearDown() override {
        if (netw) netw_close(&netw);
    }

    /* Starts s_server with the certificate and extra options; fills port. */
    void serve(const std::string &cert, const std::string &key, std::vector<std::string> extra = {}) {
        port = std::to_string(netsupport::free_port());
        std::vector<std::string> argv = {
            "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", cert, "-key", key};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(argv, dir->file("s_server.out"), dir->file("s_server.err")));
        ASSERT_TRUE(server.wait_output("ACCEPT", 5000)) << testsupport::read_file(dir->file("s_server.err"));
    }

    /* Plain connect finished, TLS client context made. */
    void connect_client() {
        ASSERT_EQ(netw_connect_nonblock(&netw, "127.0.0.1", port.c_str(), 1), 1);
        int r = -11;
        // -11 means still connecting; the check is repeated every 2 ms until another result or the
        // hang guard.
        for (long end = now_ms() + netsupport::kHangGuardMs; r == -11 && now_ms() < end;) {
            r = netw_connect_check(netw);
            if (r == -11) usleep(2000);
        }
        ASSERT_EQ(r, 1);
        ASSERT_TRUE(netw_ssl_start_client(netw));
    }

    /* Drives the non-blocking handshake to its end, waiting with poll. */
    int handshake(const char *server_name) {
        return netsupport::tls_drive(netw->link.sock, [&] { return netw_ssl_handshake_once(netw, server_name); });
    }

    netsupport::BgProcess server;
    std::string port;
    NETWORK *netw = nullptr;
};

}  // namespace

TEST_F(NetTls, NonBlockingHandshakeWaitsForASlowServer) {
    serve(pki.server_cert, pki.server_key);
    server.pause(); /* the kernel still completes the TCP connect */
    connect_client();
    ASSERT_TRUE(netw_ssl_set_verify(netw, 0));
    // 0x0304 is TLS 1.3 on the wire; as both minimum and maximum it allows that version alone.
    ASSERT_TRUE(netw_ssl_set_versions(netw, 0x0304, 0x0304));
    // -10 asks the caller to wait and call again. With the server paused no answer can come, so
    // the step must give the same result each time and poll must find nothing to read.
    for (int i = 0; i < 3; i++) {
        long t0 = now_ms();
        EXPECT_EQ(netw_ssl_handshake_once(netw, nullptr), -10);
        /* never waits for the server (a blocking call would wait for good) */
        EXPECT_LT(now_ms() - t0, netsupport::kHangGuardMs);
        struct pollfd p = {netw->link.sock, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 100), 0);
    }
    // The same half-done handshake is carried on, which shows that the three steps before left it
    // usable.
    server.resume();
    EXPECT_EQ(handshake(nullptr), 1);
    char msg[] = "hello s_server\n";
    // One call must take the whole message, without the terminating NUL that sizeof counts. The
    // server's output then proves that it arrived decrypted.
    EXPECT_EQ(send_ssl_data_once(netw, msg, sizeof(msg) - 1), (int64_t)sizeof(msg) - 1);
    EXPECT_TRUE(server.wait_output("hello s_server", 3000));
}

TEST_F(NetTls, Tls13OnlyAgainstTls12ServerFails) {
    testsupport::TempDir logdir;
    netsupport::LogCapture log(logdir.file("log"));
    // The server speaks TLS 1.2 only and the client 1.3 only, so there is no common version and
    // the failure is certain.
    serve(pki.server_cert, pki.server_key, {"-tls1_2"});
    connect_client();
    netw_ssl_set_verify(netw, 0);
    ASSERT_TRUE(netw_ssl_set_versions(netw, 0x0304, 0x0304));
    EXPECT_EQ(handshake(nullptr), 0);
    ASSERT_GE(netw_get_nb_errors(netw), 1);
    // The first error names the peer by address and port, although no server name was given.
    EXPECT_NE(std::string(netw_get_error(netw, 0)).find("TLS handshake failed for 127.0.0.1:" + port),
              std::string::npos);
    EXPECT_TRUE(log.contains("non-blocking TLS handshake failed"));
}

TEST_F(NetTls, AlpnNegotiation) {
    serve(pki.server_cert, pki.server_key, {"-alpn", "http/1.1"});
    connect_client();
    netw_ssl_set_verify(netw, 0);
    const char *protos[] = {"h2", "http/1.1"};
    ASSERT_TRUE(netw_ssl_set_alpn(netw, protos, 2));
    // Filled beforehand to show that a failed call empties the buffer instead of leaving old text
    // in it.
    char out[32] = "junk";
    EXPECT_FALSE(netw_ssl_get_alpn(netw, out, sizeof(out))); /* no handshake yet */
    EXPECT_EQ(out[0], 0);
    ASSERT_EQ(handshake(nullptr), 1);
    EXPECT_TRUE(netw_ssl_get_alpn(netw, out, sizeof(out)));
    EXPECT_STREQ(out, "http/1.1");
    strcpy(out, "x");
    // One byte has room for the NUL alone, so the call fails with an empty string, not a cut name.
    EXPECT_FALSE(netw_ssl_get_alpn(netw, out, 1));
    EXPECT_EQ(out[0], 0);
    EXPECT_FALSE(netw_ssl_get_alpn(netw, out, 8)); /* "http/1.1" needs 9 bytes */
}

TEST_F(NetTls, AlpnListChecks) {
    testsupport::TempDir logdir;
    netsupport::LogCapture log(logdir.file("log"));
    NETWORK *n = netw_new(0, 0);
    const char *ok[] = {"h2"};
    EXPECT_FALSE(netw_ssl_set_alpn(n, ok, 1)); /* no context yet */
    ASSERT_TRUE(netw_ssl_start_client(n));
    const char *empty[] = {"h2", ""};
    const char *with_null[] = {"h2", nullptr};
    // ALPN stores each name's length in one byte, so 255 is the longest possible name and 256 must
    // be refused.
    std::string long_name(256, 'a');
    const char *too_long[] = {long_name.c_str()};
    EXPECT_FALSE(netw_ssl_set_alpn(n, empty, 2));
    EXPECT_FALSE(netw_ssl_set_alpn(n, with_null, 2));
    EXPECT_FALSE(netw_ssl_set_alpn(n, too_long, 1));
    EXPECT_FALSE(netw_ssl_set_alpn(n, ok, 0));
    // Each name is valid by itself; encoded with their length bytes they take 3 * 201 = 603 bytes,
    // and the total is what gets refused.
    std::vector<std::string> many(3, std::string(200, 'p'));
    const char *overflow[] = {many[0].c_str(), many[1].c_str(), many[2].c_str()};
    EXPECT_FALSE(netw_ssl_set_alpn(n, overflow, 3));
    // The refused lists before it must not have spoiled the context: a valid one is still
    // accepted.
    EXPECT_TRUE(netw_ssl_set_alpn(n, ok, 1));
    EXPECT_TRUE(log.contains("invalid ALPN protocol list"));
    netw_close(&n);
}

TEST_F(NetTls, VerificationIsOnByDefault) {
    serve(pki.self_cert, pki.self_key);
    connect_client();
    /* Self-signed and not in any trust store: refused without a word from the caller. */
    EXPECT_EQ(handshake("localhost"), 0);
    ASSERT_GE(netw_get_nb_errors(netw), 1);
    EXPECT_NE(std::string(netw_get_error(netw, 0)).find("certificate verify failed"), std::string::npos);
}

TEST_F(NetTls, TestCaPassesAndNamesAreChecked) {
    serve(pki.server_chain, pki.server_key);
    // The certificate covers the host name and one address; the last two rows show that names and
    // addresses are each compared, not waved through once the chain is good.
    struct {
        const char *name;
        int expect;
    } cases[] = {{"localhost", 1}, {"127.0.0.1", 1}, {"wrong.test", 0}, {"127.0.0.2", 0}};
    for (auto &c : cases) {
        connect_client();
        ASSERT_TRUE(netw_ssl_set_ca(netw, pki.ca_cert.c_str(), nullptr));
        EXPECT_EQ(handshake(c.name), c.expect) << c.name;
        // Each case needs its own connection, and connect_client would otherwise overwrite a
        // record that is still open.
        netw_close(&netw);
    }
    /* The CA added to those records stays theirs: a new client does not trust it. */
    connect_client();
    EXPECT_EQ(handshake("localhost"), 0);
}

TEST_F(NetTls, BlockingHandshakeAndVerifyResult) {
    serve(pki.server_chain, pki.server_key);
    connect_client();
    ASSERT_TRUE(netw_ssl_set_ca(netw, pki.ca_cert.c_str(), nullptr));
    ASSERT_TRUE(netw_ssl_do_handshake(netw, "127.0.0.1"));
    char reason[128];
    // The finished connection can be checked against several names without another handshake.
    // Success leaves reason empty; a mismatch names the host that was asked for.
    EXPECT_TRUE(netw_ssl_get_verify_result(netw, "127.0.0.1", reason, sizeof(reason)));
    EXPECT_STREQ(reason, "");
    EXPECT_TRUE(netw_ssl_get_verify_result(netw, "localhost", reason, sizeof(reason)));
    EXPECT_FALSE(netw_ssl_get_verify_result(netw, "other.test", reason, sizeof(reason)));
    EXPECT_STREQ(reason, "hostname mismatch for other.test");
}

TEST_F(NetTls, VerifyResultOfAnUntrustedPeer) {
    serve(pki.self_cert, pki.self_key);
    connect_client();
    // Turning verification off lets the handshake finish, but the outcome of the chain check is
    // still recorded and can be asked for afterwards.
    netw_ssl_set_verify(netw, 0); /* the caller checks the peer itself */
    ASSERT_EQ(handshake(nullptr), 1);
    char reason[128];
    EXPECT_FALSE(netw_ssl_get_verify_result(netw, "localhost", reason, sizeof(reason)));
    EXPECT_NE(std::string(reason).find("self-signed"), std::string::npos) << reason;
}

TEST_F(NetTls, SettingsWithoutContextAndVersionBounds) {
    testsupport::TempDir logdir;
    netsupport::LogCapture log(logdir.file("log"));
    // A record without connection or context: the first calls must fail with a log entry, and the
    // later ones test the settings once a context exists.
    NETWORK *n = netw_new(0, 0);
    EXPECT_EQ(netw_ssl_handshake_once(n, nullptr), 0);
    EXPECT_TRUE(log.contains("netw_ssl_handshake_once: no SSL context"));
    EXPECT_FALSE(netw_ssl_set_verify(n, 1));
    EXPECT_FALSE(netw_ssl_set_versions(n, 0x0303, 0));
    EXPECT_TRUE(log.contains("SSL context not initialized, call netw_set_crypto first"));
    ASSERT_TRUE(netw_ssl_start_client(n));
    // 0 sets no bound on that side.
    EXPECT_TRUE(netw_ssl_set_versions(n, 0, 0));
    // 0x7777 is no protocol version; it is 30583 in the decimal form that the log uses.
    EXPECT_FALSE(netw_ssl_set_versions(n, 0x7777, 0));
    EXPECT_TRUE(log.contains("SSL_CTX_set_min_proto_version(30583) failed"));
    EXPECT_FALSE(netw_ssl_set_ciphers(n, "NO-SUCH-CIPHER", nullptr));
    // An empty cipher list is accepted as nothing to set, so TLS 1.3 suites can be chosen alone.
    EXPECT_TRUE(netw_ssl_set_ciphers(n, "", "TLS_AES_128_GCM_SHA256"));
    EXPECT_FALSE(netw_ssl_set_ca(n, nullptr, nullptr));
    EXPECT_FALSE(netw_ssl_set_ca(n, "/nonexistent/ca.pem", nullptr));
    EXPECT_NE(std::string(netw_get_error(n, 0)).find("Failed to load CA from file=/nonexistent/ca.pem path=NULL"),
              std::string::npos);
    // The key belongs to another certificate, so the pair is refused; the matching pair must then
    // work on the same context.
    EXPECT_FALSE(netw_ssl_set_client_cert(n, pki.client_cert.c_str(), pki.server_key.c_str()));
    EXPECT_TRUE(netw_ssl_set_client_cert(n, pki.client_cert.c_str(), pki.client_key.c_str()));
    netw_close(&n);
}

TEST_F(NetTls, BlockingHandshakeWithSilentServerHonoursTheTimeout) {
    int p = 0;
    int l = netsupport::listen_loopback(&p, 4); /* accepts in the kernel, never answers */
    ASSERT_TRUE(netw_connect(&netw, "127.0.0.1", std::to_string(p).c_str(), 1));
    ASSERT_TRUE(netw_ssl_start_client(netw));
    // The receive timeout is what bounds the blocking handshake, as the server side never sends a
    // byte.
    ASSERT_TRUE(netw_setsockopt(netw, NETW_SO_RCVTIMEO, 300));
    long t0 = now_ms();
    EXPECT_FALSE(netw_ssl_do_handshake(netw, "localhost"));
    long took = now_ms() - t0;
    // The lower bound shows that the call really waited and did not fail at once; 50 ms are left
    // for timer tolerance.
    EXPECT_GE(took, 250);
    EXPECT_LT(took, netsupport::kHangGuardMs);
    close(l);
}

TEST_F(NetTls, ErrorStringDrainsTheQueue) {
    // Failing on missing files may leave entries in OpenSSL's error queue ahead of the one raised
    // next.
    EXPECT_FALSE(netw_ssl_server_ctx_new("/nonexistent/key", "/nonexistent/cert"));
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    char *text = netw_ssl_get_error_string();
    ASSERT_NE(text, nullptr);
    // The text must include the newest entry, not just the oldest one in the queue.
    EXPECT_NE(std::string(text).find("bad length"), std::string::npos) << text;
    free(text);
    // An entry left behind would be taken for the cause of a later, unrelated failure in this
    // thread.
    EXPECT_EQ(ERR_peek_error(), 0u);
}
