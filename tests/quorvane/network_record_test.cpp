/* The NETWORK record: state, flags, options, error histories, closing. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "network_support.h"
#include "q_network_internal.h"
#include "test_support.h"

namespace {

using netsupport::now_ms;

/* A connected loopback pair: the record gets one end, the test the other. */
struct Pair {
    int listener = -1, peer = -1;
    NETWORK *netw = nullptr;
    Pair() {
        int port = 0;
        listener = netsupport::listen_loopback(&port, 4);
        EXPECT_TRUE(netw_connect(&netw, "127.0.0.1", std::to_string(port).c_str(), 1));
        peer = netsupport::accept_within(listener, 2000);
    }
    ~Pair() {
        if (netw) netw_close(&netw);
        if (peer >= 0) close(peer);
        close(listener);
    }
};

}  // namespace

TEST(NetRecord, NewRecordDefaults) {
    NETWORK *n = netw_new((size_t)-1, (size_t)-1);
    ASSERT_NE(n, nullptr);
    int state = 0, engine = 0;
    ASSERT_TRUE(netw_get_state(n, &state, &engine));
    EXPECT_EQ(state, NETW_EXITED);
    EXPECT_EQ(engine, NETW_THR_ENGINE_STOPPED);
    EXPECT_EQ(netw_get_nb_errors(n), 0);
    EXPECT_EQ(n->mode, -1);
    EXPECT_EQ(n->link.sock, INVALID_SOCKET);
    EXPECT_EQ(n->crypto_algo, NETW_ENCRYPT_NONE);
    EXPECT_EQ(n->compression, 1);
    EXPECT_EQ(n->tcpnodelay, -1);
    EXPECT_EQ(n->close_drain, -1);
    EXPECT_FALSE(netw_get_state(nullptr, &state, &engine));
    EXPECT_TRUE(netw_close(&n));
    EXPECT_EQ(n, nullptr);
    EXPECT_FALSE(netw_close(&n));
}

TEST(NetRecord, ErrorRingKeepsTheNewestEight) {
    NETWORK *n = netw_new(0, 0);
    for (int i = 0; i < 10; i++)
        netw_push_error(n, "message %d", i);
    EXPECT_EQ(netw_get_nb_errors(n), 8);
    EXPECT_STREQ(netw_get_error(n, 0), "message 2");
    EXPECT_STREQ(netw_get_error(n, 7), "message 9");
    EXPECT_EQ(netw_get_error(n, 8), nullptr);
    EXPECT_EQ(netw_get_error(n, -1), nullptr);
    netw_clear_errors(n);
    EXPECT_EQ(netw_get_nb_errors(n), 0);
    netw_push_error(n, "after clear");
    EXPECT_STREQ(n->errors[0], "after clear");
    EXPECT_STREQ(netw_get_error(n, 0), "after clear");

    std::string longer(700, 'x');
    netw_push_error(n, "%s", longer.c_str());
    EXPECT_EQ(strlen(netw_get_error(n, 1)), 511u);
    netw_close(&n);
}

TEST(NetRecord, ErrorRingTakesPushesFromSeveralThreads) {
    NETWORK *n = netw_new(0, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([n, t] {
            for (int i = 0; i < 2000; i++)
                netw_push_error(n, "thread %d message %04d", t, i);
        });
    for (auto &th : threads)
        th.join();
    ASSERT_EQ(netw_get_nb_errors(n), 8);
    for (int i = 0; i < 8; i++) {
        int t = -1, m = -1;
        EXPECT_EQ(sscanf(netw_get_error(n, i), "thread %d message %d", &t, &m), 2) << netw_get_error(n, i);
    }
    netw_close(&n);
}

TEST(NetRecord, ThreadRingIsPerThread) {
    netw_clear_thread_errors();
    _netw_push_thread_error("here %d", 1);
    int other_count = -1;
    std::thread([&] { other_count = netw_get_nb_thread_errors(); }).join();
    EXPECT_EQ(other_count, 0);
    EXPECT_EQ(netw_get_nb_thread_errors(), 1);
    EXPECT_STREQ(netw_get_thread_error(0), "here 1");
    EXPECT_EQ(netw_get_thread_error(1), nullptr);
    netw_clear_thread_errors();
    EXPECT_EQ(netw_get_nb_thread_errors(), 0);
}

TEST(NetRecord, SetAppliesFlagsInOrderAndWakesTheSender) {
    NETWORK *n = netw_new(0, 0);
    netw_set(n, NETW_RUN | NETW_EXIT_ASKED);
    int state = 0, sem = -1;
    netw_get_state(n, &state, nullptr);
    EXPECT_EQ(state, NETW_EXIT_ASKED);
    sem_getvalue(&n->send_blocker, &sem);
    EXPECT_EQ(sem, 1);
    netw_set(n, NETW_CLIENT | NETW_SERVER);
    EXPECT_EQ(n->mode, NETW_SERVER);
    netw_set(n, NETW_RUN);
    sem_getvalue(&n->send_blocker, &sem);
    EXPECT_EQ(sem, 1); /* RUN alone does not wake it */

    list_push(n->send_buf, new_qstr(8), free_qstr_cb);
    netw_set(n, NETW_EMPTY_SENDBUF);
    EXPECT_EQ(n->send_buf->item_count, 0u);
    netw_set(n, NETW_DESTROY_SENDBUF | NETW_DESTROY_RECVBUF);
    EXPECT_EQ(n->send_buf, nullptr);
    EXPECT_EQ(n->recv_buf, nullptr);
    netw_close(&n);
}

TEST(NetRecord, FlagNames) {
    EXPECT_STREQ(netw_state_to_str(64), "NETW_RUN");
    EXPECT_STREQ(netw_state_to_str(131072), "NETW_COMPRESSED_LZ4");
    EXPECT_EQ(netw_state_to_str(3), nullptr);
    EXPECT_EQ(netw_state_to_str(0), nullptr);
    EXPECT_EQ(netw_state_from_str("NETW_ERROR"), 512);
    EXPECT_EQ(netw_state_from_str("netw_error"), NETW_STATE_UNKNOWN);
    EXPECT_EQ(netw_state_from_str(nullptr), 131073);
    EXPECT_EQ(netw_state_from_str_at("ERROR", 5), 512);
    EXPECT_EQ(netw_state_from_str_at("RUN", 5), NETW_RUN);
    EXPECT_EQ(netw_state_from_str_at("RUN", 9), NETW_STATE_UNKNOWN);
    EXPECT_EQ(netw_state_is_valid(131072), 1);
    EXPECT_EQ(netw_state_is_valid(131073), 0);
    EXPECT_EQ(netw_state_name_is_valid("NETW_THR_ENGINE_STOPPED"), 1);
    EXPECT_EQ(netw_state_name_is_valid("NETW_RU"), 0);
    EXPECT_EQ(netw_state_name_is_valid(nullptr), 0);
    for (int bit = 1; bit <= 131072; bit <<= 1) {
        const char *name = netw_state_to_str(bit);
        if (name) {
            EXPECT_EQ(netw_state_from_str(name), bit);
        }
    }
}

TEST(NetRecord, SocketOptions) {
    testsupport::TempDir dir;
    netsupport::LogCapture log(dir.file("log"));
    NETWORK *n = netw_new(0, 0);
    /* Negative TCP_NODELAY is only recorded: with no socket a system call would fail. */
    EXPECT_TRUE(netw_setsockopt(n, NETW_SO_TCP_NODELAY, -1));
    EXPECT_EQ(n->tcpnodelay, -1);
    /* Reuse-address goes to the system whatever the sign: no socket, so it fails. */
    EXPECT_FALSE(netw_setsockopt(n, NETW_SO_REUSEADDR, -1));
    EXPECT_EQ(n->so_reuseaddr, -1);
    EXPECT_NE(std::string(netw_get_error(n, 0)).find("Error from setsockopt(SO_REUSEADDR)"), std::string::npos);
    EXPECT_TRUE(netw_setsockopt(n, NETW_OPT_TLS_ACCEPT_TIMEOUT, -5));
    EXPECT_EQ(n->tls_accept_timeout, 0);
    EXPECT_TRUE(netw_setsockopt(n, NETW_OPT_CLOSE_DRAIN, 3));
    EXPECT_EQ(n->close_drain, 3);
    EXPECT_TRUE(netw_setsockopt(n, NETW_OPT_RESERVED, 99));
    EXPECT_FALSE(netw_setsockopt(n, 3, 0));
    EXPECT_TRUE(log.contains("3 is not a supported setsockopt"));
    EXPECT_FALSE(netw_set_compression_mode(n, 3));
    EXPECT_FALSE(netw_set_compression_mode(n, -1));
    EXPECT_TRUE(netw_set_compression_mode(n, 2));
    EXPECT_EQ(n->compression, 2);
    netw_close(&n);

    Pair p;
    ASSERT_NE(p.netw, nullptr);
    EXPECT_TRUE(netw_setsockopt(p.netw, NETW_SO_TCP_NODELAY, 1));
    EXPECT_TRUE(netw_setsockopt(p.netw, NETW_SO_RCVTIMEO, 250));
    EXPECT_TRUE(netw_setsockopt(p.netw, NETW_SO_KEEPALIVE, 1));
    EXPECT_EQ(p.netw->so_rcvtimeo, 250);
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(p.netw->link.sock, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(netw_set_blocking(p.netw, 0));
    EXPECT_EQ(p.netw->link.is_blocking, 0);
}

TEST(NetRecord, SmallHelpers) {
    EXPECT_EQ(netw_init_wsa(1, 2, 2), 1);
    EXPECT_EQ(netw_init_wsa(1, 2, 2), 1);
    EXPECT_EQ(netw_init_wsa(5, 0, 0), 1);
    EXPECT_EQ(netw_init_wsa(0, 0, 0), 1);
    EXPECT_EQ(netw_init_wsa(5, 0, 0), 0);

    uint64_t v = 0x0102030405060708ULL;
    uint64_t be = netw_htonll(v);
    const unsigned char *b = (const unsigned char *)&be;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(b[i], i + 1);
    EXPECT_EQ(netw_ntohll(be), v);

    char *t = wchar_to_char(L"plain ascii");
    EXPECT_STREQ(t, "plain ascii");
    free(t);
    const wchar_t cut[] = {L'a', 0x100, L'b', 0};
    t = wchar_to_char(cut);
    EXPECT_STREQ(t, "a");
    free(t);
    EXPECT_EQ(wchar_to_char(nullptr), nullptr);

    EXPECT_EQ(netw_set_sock_no_inherit(5), 0);
    EXPECT_EQ(netw_get_sock_no_inherit(), 1);
    EXPECT_EQ(netw_set_sock_no_inherit(0), 1);
}

TEST(NetRecord, CloseTlsRecordWithoutHandle) {
    testsupport::TempDir dir;
    netsupport::LogCapture log(dir.file("log"));
    Pair p;
    ASSERT_TRUE(netw_ssl_start_client(p.netw));
    size_t sock = (size_t)p.netw->link.sock;
    EXPECT_TRUE(netw_close(&p.netw));
    EXPECT_TRUE(log.contains("SSL handle of socket " + std::to_string(sock) + " was already NULL"));
}

TEST(NetRecord, CloseDrainIsBounded) {
    {
        Pair p; /* the peer never closes */
        netw_setsockopt(p.netw, NETW_OPT_CLOSE_DRAIN, 1);
        ASSERT_EQ(write(p.peer, "late bytes", 10), 10);
        long t0 = now_ms();
        netw_close(&p.netw);
        long took = now_ms() - t0;
        EXPECT_GE(took, 900);
        EXPECT_LT(took, netsupport::kHangGuardMs);
    }
    {
        Pair p; /* the peer closed already: no wait for the ten minutes */
        netw_setsockopt(p.netw, NETW_OPT_CLOSE_DRAIN, 600);
        close(p.peer);
        p.peer = -1;
        long t0 = now_ms();
        netw_close(&p.netw);
        EXPECT_LT(now_ms() - t0, netsupport::kHangGuardMs);
    }
}
