/* Raw sends and receives over plain TCP and TLS, against loopback peers. */
#include <gtest/gtest.h>

#include <limits.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "network_support.h"
#include "q_network.h"
#include "test_support.h"

namespace {

using netsupport::now_ms;

// Held for the whole suite because start_tls still loads the certificate and key by path in each
// TLS test.
testsupport::TempDir *pki_dir;
netsupport::TestPki pki;

class NetIo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_dir = new testsupport::TempDir();
        std::string why;
        ASSERT_TRUE(netsupport::make_test_pki(pki_dir->path(), &pki, &why)) << why;
    }
    static void TearDownTestSuite() { delete pki_dir; }

    // The listener must exist before netw_connect. The kernel finishes the connection from the
    // backlog, so connecting and accepting can follow each other on one thread. Afterwards netw is
    // the library's end and peer the raw descriptor at the other end.
    void SetUp() override {
        int port = 0;
        listener = netsupport::listen_loopback(&port, 4);
        ASSERT_GE(listener, 0);
        ASSERT_TRUE(netw_connect(&netw, "127.0.0.1", std::to_string(port).c_str(), 1));
        peer = netsupport::accept_within(listener, 2000);
        ASSERT_GE(peer, 0);
    }
    // Runs after a failed SetUp or start_tls too, hence the guards. SSL_set_fd does not hand the
    // descriptor over, so SSL_free leaves peer open and it is closed separately.
    void TearDown() override {
        if (netw) netw_close(&netw);
        if (peer_ssl) SSL_free(peer_ssl);
        if (peer_ctx) SSL_CTX_free(peer_ctx);
        if (peer >= 0) close(peer);
        close(listener);
    }

    /* TLS on both ends: the peer is plain OpenSSL on the accepted socket. */
    void start_tls() {
        peer_ctx = SSL_CTX_new(TLS_server_method());
        ASSERT_EQ(SSL_CTX_use_certificate_file(peer_ctx, pki.server_cert.c_str(), SSL_FILETYPE_PEM), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(peer_ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM), 1);
        peer_ssl = SSL_new(peer_ctx);
        SSL_set_fd(peer_ssl, peer);
        int accepted = 0;
        // Each side of a handshake waits for the other's messages, so SSL_accept needs its own
        // thread. The result is read only after the join.
        std::thread server([&] { accepted = SSL_accept(peer_ssl); });
        ASSERT_TRUE(netw_ssl_start_client(netw));
        ASSERT_TRUE(netw_ssl_set_verify(netw, 0));
        int r = netsupport::tls_drive(netw->link.sock, [this] { return netw_ssl_handshake_once(netw, nullptr); });
        server.join();
        ASSERT_EQ(r, 1);
        ASSERT_EQ(accepted, 1);
    }

    int64_t recv_tls_ready(char *buf, size_t n) { return netsupport::tls_recv_ready(netw, buf, n); }

    /* Fills the path to the peer until a send would block. */
    int64_t fill_until_blocked(bool tls) {
        std::vector<char> chunk(65536, 'z');
        int64_t r = 0;
        // The bound of 10000 chunks, about 655 MB, ends the loop even if no send ever blocks. The
        // result is then positive and fails the callers' check for -11.
        for (int i = 0; i < 10000; i++) {
            r = tls ? send_ssl_data_once(netw, chunk.data(), chunk.size())
                    : send_data_once(netw, chunk.data(), chunk.size());
            if (r < 0) break;
        }
        return r;
    }

    // Linger switched on with a time of zero makes close send a TCP reset instead of an orderly
    // end. Setting peer to -1 keeps TearDown from closing the descriptor again, and the pause lets
    // the reset reach the client's socket.
    void reset_peer() {
        struct linger rst = {1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &rst, sizeof(rst));
        close(peer);
        peer = -1;
        usleep(20000);
    }

    // -1 means no open descriptor; a test that closes peer itself must put -1 back.
    int listener = -1, peer = -1;
    NETWORK *netw = nullptr;
    SSL_CTX *peer_ctx = nullptr;
    SSL *peer_ssl = nullptr;
};

}  // namespace

TEST_F(NetIo, ZeroByteRequests) {
    char buf[4];
    // Receiving nothing succeeds and records no error, while the other zero-length calls below are
    // refused with -1.
    EXPECT_EQ(recv_data(netw, buf, 0), 0);
    EXPECT_EQ(netw_get_nb_errors(netw), 0);
    EXPECT_EQ(send_data(netw, buf, 0), -1);
    EXPECT_EQ(send_data_once(netw, buf, 0), -1);
    EXPECT_EQ(recv_data_once(netw, buf, 0), -1);
    EXPECT_EQ(send_udp_data(netw, buf, 0), -1);
    EXPECT_STREQ(netw_get_error(netw, 0), "Send of 0 is unsupported.");
    // Errors are indexed oldest first: send_data and send_data_once fill 0 and 1, so the refused
    // receive is at 2.
    EXPECT_STREQ(netw_get_error(netw, 2), "Recv of 0 is unsupported.");
    EXPECT_EQ(recv_data_once(nullptr, buf, 1), -1);
    EXPECT_EQ(send_ssl_data_once(netw, buf, 1), -1); /* no TLS handle */
}

TEST_F(NetIo, PlainSingleCalls) {
    // With a blocking socket the first receive would wait for data instead of returning -10. In
    // these calls -10 is a receive that would block, -11 a send that would block, -2 a peer that
    // is gone and -1 any other failure.
    ASSERT_TRUE(netw_set_blocking(netw, 0));
    char buf[64];
    EXPECT_EQ(recv_data_once(netw, buf, sizeof(buf)), -10);
    ASSERT_EQ(write(peer, "hello", 5), 5);
    usleep(10000);
    EXPECT_EQ(recv_data_once(netw, buf, sizeof(buf)), 5);
    EXPECT_EQ(send_data_once(netw, "ping", 4), 4);
    EXPECT_EQ(read(peer, buf, sizeof(buf)), 4);

    /* A peer that reads nothing: the buffers fill and the send would block. */
    EXPECT_EQ(fill_until_blocked(false), -11);

    // The peer closes with the filled-in data still unread, so TCP answers with a reset, and the
    // receive below must report that as -2 as well.
    close(peer);
    peer = -1;
    usleep(10000);
    /* Drain what the socket still holds, then the close shows. */
    EXPECT_EQ(recv_data_once(netw, buf, sizeof(buf)), -2);
}

TEST_F(NetIo, RequestsAbove32BitsAreNotCutToTheirLowBits) {
    /* 4 GiB + 5 of zero pages, never touched beyond what the socket takes. */
    size_t n = (1ULL << 32) + 5;
    // Read-only anonymous pages without reserved swap take address space but hardly any memory.
    void *big = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(big, MAP_FAILED);
    ASSERT_TRUE(netw_set_blocking(netw, 0));
    int64_t r = send_data_once(netw, (const char *)big, n);
    // The size is 4294967301, whose low 32 bits are 5. A length cut to 32 bits could send at most
    // 5 bytes, so anything larger proves the full size was used.
    EXPECT_GT(r, 5);
    EXPECT_LE(r, (int64_t)INT_MAX);
    munmap(big, n);
}

TEST_F(NetIo, PlainBlockingLoops) {
    // Two halves 30 ms apart: recv_data gets 5 bytes first and has to go on reading until all 10
    // are there.
    std::thread writer([&] {
        ASSERT_EQ(write(peer, "01234", 5), 5);
        usleep(30000);
        ASSERT_EQ(write(peer, "56789", 5), 5);
    });
    char buf[16] = {0};
    EXPECT_EQ(recv_data(netw, buf, 10), 10);
    writer.join();
    EXPECT_STREQ(buf, "0123456789");

    // 3 MiB is meant to exceed what the socket buffers take at once, so send_data must continue
    // after partial sends while the reader drains the other end.
    std::string big(3 << 20, 'q');
    std::thread reader([&] {
        std::string got;
        char tmp[65536];
        while (got.size() < big.size()) {
            ssize_t r = read(peer, tmp, sizeof(tmp));
            if (r <= 0) break;
            got.append(tmp, (size_t)r);
        }
        EXPECT_EQ(got, big);
    });
    EXPECT_EQ(send_data(netw, big.data(), (uint32_t)big.size()), (int64_t)big.size());
    reader.join();

    // 4 of 10 bytes and then the end of the stream: the result is -2, not a short count of 4.
    ASSERT_EQ(write(peer, "abcd", 4), 4);
    close(peer);
    peer = -1;
    EXPECT_EQ(recv_data(netw, buf, 10), -2);
}

TEST_F(NetIo, PlainBlockingLoopOnIdleNonBlockingSocketIsAStorm) {
    ASSERT_TRUE(netw_set_blocking(netw, 0));
    char buf[8];
    // The plain loop does not sit out an idle non-blocking socket: it gives up after 8 retries and
    // records a single error.
    EXPECT_EQ(recv_data(netw, buf, sizeof(buf)), -1);
    ASSERT_EQ(netw_get_nb_errors(netw), 1);
    EXPECT_NE(std::string(netw_get_error(netw, 0)).find("retry storm on recv (8 retries)"), std::string::npos);
}

TEST_F(NetIo, PlainSendAfterResetIsPeerGone) {
    reset_peer();
    int64_t r = 0;
    // The kernel may still accept a send before it has processed the reset, so a few tries are
    // allowed.
    for (int i = 0; i < 4 && r >= 0; i++)
        r = send_data_once(netw, "after reset", 11);
    EXPECT_EQ(r, -2);
    // The pending socket error is used up by the first failing call, and later sends see a broken
    // pipe. Both must map to -2, and no SIGPIPE may end the process.
    EXPECT_EQ(send_data(netw, "again", 5), -2);
}

TEST_F(NetIo, TlsSingleCallsAndCloseNotify) {
    start_tls();
    char buf[256];
    // A TLS 1.3 server may send session tickets after the handshake, so bytes can be waiting
    // without any application data; the answer is still -10.
    EXPECT_EQ(recv_ssl_data_once(netw, buf, sizeof(buf)), -10);
    EXPECT_EQ(send_ssl_data_once(netw, "over tls", 8), 8);
    ASSERT_EQ(SSL_read(peer_ssl, buf, sizeof(buf)), 8);
    ASSERT_EQ(SSL_write(peer_ssl, "reply", 5), 5);
    EXPECT_EQ(recv_tls_ready(buf, sizeof(buf)), 5);
    EXPECT_EQ(recv_ssl_data_once(netw, buf, sizeof(buf)), -10);
    // This sends close_notify but leaves the TCP connection open, so the -2 below comes from the
    // alert alone, and such an end is not recorded as an error.
    SSL_shutdown(peer_ssl);
    EXPECT_EQ(recv_tls_ready(buf, sizeof(buf)), -2);
    EXPECT_EQ(netw_get_nb_errors(netw), 0);
}

TEST_F(NetIo, TlsDropWithoutCloseNotify) {
    start_tls();
    char buf[64];
    // Closing the descriptor beneath the SSL object ends TCP without a close_notify; callers get
    // the same -2 as for an orderly close.
    close(peer);
    peer = -1;
    EXPECT_EQ(recv_tls_ready(buf, sizeof(buf)), -2);
}

TEST_F(NetIo, TlsFullBufferAndReset) {
    start_tls();
    EXPECT_EQ(fill_until_blocked(true), -11);
    reset_peer();
    /* TLS wants the blocked write repeated with the same length. */
    std::vector<char> chunk(65536, 'z');
    int64_t r = 0;
    // The repeated write comes from a new buffer that may lie at another address, which OpenSSL
    // accepts only in its moving write buffer mode. A would-block result keeps the loop going; -1
    // ends it so that the recorded error is printed.
    for (int i = 0; i < 20 && r != -2 && r != -1; i++)
        r = send_ssl_data_once(netw, chunk.data(), chunk.size());
    EXPECT_EQ(r, -2) << (netw_get_nb_errors(netw) ? netw_get_error(netw, 0) : ""); /* and the process lives */
}

TEST_F(NetIo, TlsBlockingLoopsWaitOnNonBlockingSocket) {
    start_tls();
    std::string big(2 << 20, 'T');
    // The peer reads all 2 MiB before it writes anything back, so the client must first finish
    // sending and then wait for the reply, riding out would-block results in both directions.
    std::thread echo([&] {
        std::string got;
        std::vector<char> tmp(65536);
        while (got.size() < big.size()) {
            int r = SSL_read(peer_ssl, tmp.data(), (int)tmp.size());
            if (r <= 0) break;
            got.append(tmp.data(), (size_t)r);
        }
        EXPECT_EQ(got.size(), big.size());
        size_t off = 0;
        while (off < got.size()) {
            int w = SSL_write(peer_ssl, got.data() + off, (int)std::min<size_t>(65536, got.size() - off));
            if (w <= 0) break;
            off += (size_t)w;
        }
    });
    EXPECT_EQ(send_ssl_data(netw, big.data(), big.size()), (int64_t)big.size());
    std::string back(big.size(), 0);
    EXPECT_EQ(recv_ssl_data(netw, back.data(), back.size()), (int64_t)back.size());
    echo.join();
    EXPECT_EQ(back, big);
}

TEST_F(NetIo, TlsBlockingReceiveHonoursTheTimeout) {
    start_tls();
    netw->so_rcvtimeo = 200; /* recorded deadline; the socket itself is non-blocking */
    char buf[16];
    long t0 = now_ms();
    EXPECT_EQ(recv_ssl_data(netw, buf, sizeof(buf)), -1);
    long took = now_ms() - t0;
    // 20 ms below the 200 ms deadline, to allow for coarse timers.
    EXPECT_GE(took, 180);
    EXPECT_LT(took, netsupport::kHangGuardMs);
    EXPECT_NE(std::string(netw_get_error(netw, 0)).find("timed out"), std::string::npos);
}

TEST_F(NetIo, TlsCloseDoesNotWaitLongForThePeersCloseNotify) {
    start_tls();
    ASSERT_TRUE(netw_set_blocking(netw, 1)); /* a blocking second shutdown would wait forever */
    long t0 = now_ms();
    // The peer's SSL object is idle on this same thread and cannot answer, so netw_close has to
    // return without its close_notify.
    EXPECT_TRUE(netw_close(&netw));
    EXPECT_LT(now_ms() - t0, netsupport::kHangGuardMs);
    char buf[8];
    // A result of 0 with SSL_ERROR_ZERO_RETURN means a close_notify was read; a bare TCP end would
    // give a different error.
    EXPECT_EQ(SSL_read(peer_ssl, buf, sizeof(buf)), 0); /* our close_notify arrived */
    EXPECT_EQ(SSL_get_error(peer_ssl, 0), SSL_ERROR_ZERO_RETURN);
}
