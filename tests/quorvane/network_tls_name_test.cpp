/* The peer name check of a TLS client against openssl s_server presenting a
 * certificate for another name from a trusted CA: with verification on, no
 * name (NULL or "") is refused, not taken as "any name". */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "network_support.h"
#include "q_network.h"
#include "test_support.h"

namespace {

using netsupport::now_ms;

// Each test gets its own certificates and its own s_server, which presents the certificate for
// other.test. Tests call connect_client and then a handshake, stepwise through handshake() or
// blocking.
class NetTlsName : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(netsupport::make_test_pki(dir.path(), &pki, &why)) << why;
        port = std::to_string(netsupport::free_port());
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept",    "127.0.0.1:" + port, "-cert",
                                         pki.other_cert,     "-key",     pki.other_key};
        ASSERT_TRUE(server.start(argv, dir.file("s_server.out"), dir.file("s_server.err")));
        // ACCEPT is printed once s_server listens; connecting sooner could be refused.
        ASSERT_TRUE(server.wait_output("ACCEPT", 5000)) << testsupport::read_file(dir.file("s_server.err"));
    }
    void TearDown() override {
        if (netw) netw_close(&netw);
    }

    /* A connected client trusting the test CA; verify < 0 leaves the default. */
    void connect_client(int verify) {
        // Drops the previous connection, so a test can call this once per case.
        if (netw) netw_close(&netw);
        ASSERT_EQ(netw_connect_nonblock(&netw, "127.0.0.1", port.c_str(), 1), 1);
        int r = -11;
        // -11 means that the connect is still in progress. It is asked again every 2 ms until it
        // settles or the hang guard runs out.
        for (long end = now_ms() + netsupport::kHangGuardMs; r == -11 && now_ms() < end;) {
            r = netw_connect_check(netw);
            if (r == -11) usleep(2000);
        }
        ASSERT_EQ(r, 1);
        ASSERT_TRUE(netw_ssl_start_client(netw));
        ASSERT_TRUE(netw_ssl_set_ca(netw, pki.ca_cert.c_str(), nullptr));
        // Comes after netw_ssl_start_client, which makes the context this setting applies to. With
        // -1 the call is left out, so the record's own default is what gets tested.
        if (verify >= 0) {
            ASSERT_TRUE(netw_ssl_set_verify(netw, verify));
        }
    }

    // Passes name on unchanged, NULL and "" included, and repeats the single step until the
    // handshake settles; 1 is success, 0 failure.
    int handshake(const char *name) {
        return netsupport::tls_drive(netw->link.sock, [&] { return netw_ssl_handshake_once(netw, name); });
    }

    testsupport::TempDir dir;
    netsupport::TestPki pki;
    netsupport::BgProcess server;
    std::string port;
    NETWORK *netw = nullptr;
};

}  // namespace

TEST_F(NetTlsName, NoNameIsRefusedUnlessVerificationIsOffExplicitly) {
    // The CA is trusted in each row, so the outcome depends on the name and the verify setting
    // alone.
    struct {
        const char *what;
        int verify; /* -1 default (on), 1 on, 0 off */
        const char *name;
        int expect;
    } cases[] = {
        {"default, NULL", -1, nullptr, 0},
        {"default, empty", -1, "", 0},
        {"on, NULL", 1, nullptr, 0},
        {"on, empty", 1, "", 0},
        {"on, the right name", 1, "other.test", 1},
        {"on, another name", 1, "localhost", 0},
        {"off, NULL", 0, nullptr, 1},
        {"off, empty", 0, "", 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        connect_client(c.verify);
        EXPECT_EQ(c.expect, handshake(c.name));
        // "on, another name" also expects 0 but is left out here: it has a name, so it fails for a
        // different reason.
        if (c.expect == 0 && (!c.name || !c.name[0])) {
            ASSERT_GE(netw_get_nb_errors(netw), 1);
            EXPECT_NE(std::string(netw_get_error(netw, 0)).find("no peer name"), std::string::npos)
                << netw_get_error(netw, 0);
        }
    }
}

// The blocking call must follow the same rule as the stepwise one. Each attempt gets a new
// connection, since a handshake, failed or not, cannot be repeated on the old one.
TEST_F(NetTlsName, BlockingHandshakeRefusesNoName) {
    connect_client(-1);
    EXPECT_FALSE(netw_ssl_do_handshake(netw, nullptr));
    connect_client(1);
    EXPECT_FALSE(netw_ssl_do_handshake(netw, ""));
    connect_client(1);
    EXPECT_TRUE(netw_ssl_do_handshake(netw, "other.test"));
    connect_client(0);
    EXPECT_TRUE(netw_ssl_do_handshake(netw, nullptr));
}
