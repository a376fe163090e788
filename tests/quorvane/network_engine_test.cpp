/* The thread engine: frames on the wire, QUIT both ways, many messages over
 * TLS, hostile peers (python3) and the queue functions. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "log_support.h"
#include "network_support.h"
#include "q_lz4.h"
#include "q_network_engine.h"
#include "q_network_internal.h"
#include "q_network_listen.h"
#include "q_zlib.h"
#include "test_support.h"

namespace {

// SetUpTestSuite fills both of these before the first test, and the TLS tests read the key and
// certificate paths from pki. The directory has to stay for as long as those paths are used, so it
// is deleted only in TearDownTestSuite.
testsupport::TempDir *pki_dir;
netsupport::TestPki pki;

/* Reads exactly n bytes from fd within timeout_ms; false on time-out or EOF. */
bool read_fd(int fd, void *buf, size_t n, int timeout_ms = 5000) {
    size_t got = 0;
    // One deadline covers the whole read. Each poll gets only the time that is left, so a peer
    // that sends byte by byte cannot stretch the limit.
    long end = netsupport::now_ms() + timeout_ms;
    while (got < n) {
        long left = end - netsupport::now_ms();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        // Both a poll time-out and a poll interrupted by a signal go back to the loop head, where
        // the deadline alone decides whether to give up.
        if (poll(&p, 1, (int)left) <= 0) continue;
        ssize_t r = read(fd, (char *)buf + got, n - got);
        // Zero means the other side has closed. Bytes read so far are already in buf, so a caller
        // must not use the buffer after false.
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

// The first byte is widened before the shift, because a value of 0x80 or more shifted by 24 does
// not fit in an int. The bytes 0, 0, 0, 0x80 give 128.
uint32_t be32(const unsigned char *p) { return ((uint32_t)p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Builds one frame as the engine reads it: state word, payload length, payload, both numbers in
// network byte order. A payload of "plain" gives 8 + 5 = 13 bytes. The length is taken from the
// string, so tests that need a false length write their bytes elsewhere.
std::string frame(uint32_t state, const std::string &payload) {
    unsigned char h[8];
    uint32_t s = htonl(state), l = htonl((uint32_t)payload.size());
    memcpy(h, &s, 4);
    memcpy(h + 4, &l, 4);
    return std::string((char *)h, 8) + payload;
}

// Looks for the needle anywhere inside each error kept by the record, so a test can name the fixed
// part of a message and leave out the parts that vary.
bool has_error(NETWORK *n, const std::string &needle) {
    for (int i = 0; i < netw_get_nb_errors(n); i++)
        if (std::string(netw_get_error(n, i)).find(needle) != std::string::npos) return true;
    return false;
}

/* Waits until the record's state is one of want; the last state seen. */
int wait_state(NETWORK *n, int want, int timeout_ms = 30000) {
    int st = 0;
    // Polls every 2 ms, since the state is changed by the engine's threads. After a time-out the
    // last state is still returned, so the caller's comparison fails and shows the state that was
    // reached.
    for (long end = netsupport::now_ms() + timeout_ms; netsupport::now_ms() < end; usleep(2000)) {
        netw_get_state(n, &st, nullptr);
        // A bit test, so want may join several states, such as NETW_EXIT_ASKED | NETW_ERROR. The
        // caller then compares the returned value to learn which one came.
        if (st & want) break;
    }
    return st;
}

// Passes an explicit length, so payloads with NUL bytes survive. The caller owns the result until
// netw_add_msg accepts it; a refused message is still the caller's to free.
Q_STR *qstr_of(const std::string &bytes) {
    Q_STR *q = nullptr;
    char_to_qstr_ex(bytes.data(), bytes.size(), &q);
    return q;
}

// Holds up to two engine records and one raw descriptor. A test calls raw_pair to see or forge the
// exact bytes on the wire, or tcp_pair to let two engines talk to each other; TearDown then closes
// whatever the test left open.
class NetEngine : public testsupport::LogFileTest {
protected:
    static void SetUpTestSuite() {
        // GoogleTest runs this once for NetEngine and again for the derived NetEnginePython, each
        // time paired with TearDownTestSuite, so the pointer is replaced only after the earlier
        // directory was deleted.
        pki_dir = new testsupport::TempDir();
        std::string why;
        ASSERT_TRUE(netsupport::make_test_pki(pki_dir->path(), &pki, &why)) << why;
    }
    static void TearDownTestSuite() { delete pki_dir; }

    void SetUp() override {
        testsupport::LogFileTest::SetUp();
        /* The frame tests read debug lines; the bulk tests would drown in them. */
        set_log_verbosity(LOG_INFO);
    }
    void TearDown() override {
        /* A closed raw end lets our stop end at once instead of waiting. */
        if (raw >= 0) close(raw);
        raw = -1;
        // Closing a record also stops its engine if that is still running, so a test may return
        // early from a failed assertion without leaving threads behind.
        for (NETWORK **n : {&a, &b})
            if (*n) netw_close(n);
        // Puts the real thread creator back even when a test left its own replacement in this
        // global; the next test would otherwise start with it.
        _netw_engine_thread_create = pthread_create;
        // The base fixture goes last, so the engine threads have ended before the log fixture is
        // torn down.
        testsupport::LogFileTest::TearDown();
    }

    /* Our engine record on one end of a socket pair, raw bytes on the other. */
    void raw_pair() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The record takes over sv[0]; from here on the fixture keeps and closes only the other
        // end.
        ASSERT_TRUE(netw_adopt_client_fd(&a, sv[0], "127.0.0.1", "0"));
        raw = sv[1];
    }

    /* Two records connected over loopback TCP, plain or TLS. */
    void tcp_pair(bool tls) {
        NETWORK *l = nullptr;
        // Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
        // The number chosen is read back from the record below.
        ASSERT_TRUE(netw_make_listening(&l, "127.0.0.1", "0", 4, 1));
        if (tls) {
            ASSERT_TRUE(netw_set_crypto(l, pki.server_key.c_str(), pki.server_cert.c_str()));
            netw_setsockopt(l, NETW_OPT_TLS_ACCEPT_TIMEOUT, 5000);
        }
        std::string port = l->link.port;
        // Accepting needs its own thread because both sides of a TLS handshake have to make
        // progress at the same time. The thread writes b, which is read only after the join.
        std::thread th([&] { b = netw_accept_from_ex(l, (size_t)-1, (size_t)-1, 5000, nullptr); });
        bool ok = netw_connect(&a, "127.0.0.1", port.c_str(), 1);
        // The steps run in order and stop at the first failure. The result is kept in ok rather
        // than asserted here, because leaving the function before the join would destroy a
        // joinable thread and end the process.
        if (ok && tls)
            ok = netw_ssl_start_client(a) && netw_ssl_set_ca(a, pki.ca_cert.c_str(), nullptr) &&
                 netw_ssl_do_handshake(a, "localhost");
        th.join();
        // The listener may be closed only now, as the accepting thread was using it until the
        // join.
        netw_close(&l);
        ASSERT_TRUE(ok);
        ASSERT_NE(b, nullptr);
    }

    /* Reads one frame from the raw end: state word and payload. */
    bool read_frame(uint32_t *state, std::string *payload) {
        unsigned char h[8];
        if (!read_fd(raw, h, 8)) return false;
        *state = be32(h);
        // Sizes the buffer from the length word at offset 4. For a frame of length zero the
        // payload is left empty and no more bytes are read.
        payload->assign(be32(h + 4), '\0');
        return payload->empty() || read_fd(raw, payload->data(), payload->size());
    }

    // Null means there is nothing to close, and so does -1 for raw.
    NETWORK *a = nullptr, *b = nullptr;
    int raw = -1;
};

TEST_F(NetEngine, CompressionChoicesOnTheWire) {
    raw_pair();
    ASSERT_TRUE(netw_start_thr_engine(a));
    // Random bytes do not shrink, so they show what happens when compression is switched on but
    // gains nothing.
    std::string random_bytes(1000, '\0');
    for (char &c : random_bytes)
        c = (char)(rand() & 0xFF);
    // Mode 1 is zlib, 2 is LZ4 and 0 is none. The row of 255 equal letters would shrink well, yet
    // it goes out plain, so short payloads are left alone whatever they hold. The two random rows
    // go out plain because packing them does not pay.
    struct Case {
        int mode;
        std::string payload;
        uint32_t flag;
    } cases[] = {
        {1, std::string(255, 'a'), 0}, {1, std::string(1000, '\0'), NETW_COMPRESSED_ZLIB},
        {1, random_bytes, 0},          {2, std::string(1000, '\0'), NETW_COMPRESSED_LZ4},
        {2, random_bytes, 0},          {0, std::string(1000, '\0'), 0},
    };
    for (const Case &c : cases) {
        // The mode changes while the engine runs. Each frame is read back before the next change,
        // so it is certain which mode applied to it.
        ASSERT_TRUE(netw_set_compression_mode(a, c.mode));
        ASSERT_TRUE(netw_add_msg(a, qstr_of(c.payload)));
        uint32_t state = 0;
        std::string wire;
        ASSERT_TRUE(read_frame(&state, &wire)) << c.mode;
        EXPECT_EQ(state, (uint32_t)NETW_RUN | c.flag) << c.mode << " " << c.payload.size();
        if (c.flag == 0) {
            EXPECT_EQ(wire, c.payload);
            continue;
        }
        // For the 1000-byte payloads this asks for fewer than 900 bytes on the wire.
        EXPECT_LT(wire.size(), c.payload.size() * 9 / 10);
        Q_STR *packed = qstr_of(wire);
        // The payload is fed to the library's own expander just as it came off the wire, which
        // shows that the frame adds nothing to the packed format.
        Q_STR *back = c.flag == NETW_COMPRESSED_LZ4 ? unzip4_qstr(packed) : unzip_qstr(packed);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(back->data, back->written), c.payload);
        free_qstr(&back);
        free_qstr(&packed);
    }
}

TEST_F(NetEngine, ReceivedFramesAreExpandedByTheirStateWord) {
    raw_pair();
    ASSERT_TRUE(netw_start_thr_engine(a));
    std::string text(600, 'z');
    Q_STR *src = qstr_of(text);
    Q_STR *zl = zip_qstr(src), *l4 = zip4_qstr(src);
    ASSERT_TRUE(zl && l4);
    // Four frames go out in a single write, so the receiver has to split them by their length
    // words. The third sets both bits of 0x30000 over an LZ4 body and must be expanded as LZ4. The
    // last has no payload and must still arrive as a message.
    std::string wire = frame(NETW_RUN, "plain") +
                       frame(NETW_RUN | NETW_COMPRESSED_ZLIB, std::string(zl->data, zl->written)) +
                       frame(NETW_RUN | 0x30000, std::string(l4->data, l4->written)) + frame(NETW_RUN, "");
    free_qstr(&zl);
    free_qstr(&l4);
    free_qstr(&src);
    ASSERT_EQ(write(raw, wire.data(), wire.size()), (ssize_t)wire.size());
    const std::string want[] = {"plain", text, text, ""};
    for (const std::string &w : want) {
        // The last two arguments are microseconds: look again every 1 ms, give up after 5 s.
        Q_STR *m = netw_wait_msg(a, 1000, 5000000);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(m->data, m->written), w);
        // The byte after the written data is a terminator, also for expanded and empty messages,
        // so receivers may treat text messages as C strings.
        EXPECT_EQ(m->data[m->written], 0);
        free_qstr(&m);
    }
}

TEST_F(NetEngine, QuitFromThePeerIsAnsweredAndStopIsPrompt) {
    raw_pair();
    ASSERT_TRUE(netw_start_thr_engine(a));
    // QUIT is a bare state word, without the length word of a normal frame. 0x80 in the last byte
    // is NETW_EXIT_ASKED in network byte order.
    const unsigned char quit[4] = {0, 0, 0, 0x80};
    ASSERT_EQ(write(raw, quit, 4), 4);
    unsigned char answer[4] = {0};
    ASSERT_TRUE(read_fd(raw, answer, 4));
    EXPECT_EQ(memcmp(answer, quit, 4), 0);
    int st = wait_state(a, NETW_EXIT_ASKED), engine = 0;
    netw_get_state(a, &st, &engine);
    // The peer's QUIT changes the state but leaves the engine marked as started, so the owner
    // still has to call netw_stop_thr_engine.
    EXPECT_EQ(st, NETW_EXIT_ASKED);
    EXPECT_EQ(engine, NETW_THR_ENGINE_STARTED);
    long t0 = netsupport::now_ms();
    EXPECT_TRUE(netw_stop_thr_engine(a));
    EXPECT_LT(netsupport::now_ms() - t0, netsupport::kHangGuardMs);
    netw_get_state(a, &st, &engine);
    EXPECT_EQ(st, NETW_EXITED);
    EXPECT_EQ(engine, NETW_THR_ENGINE_STOPPED);
    EXPECT_EQ(a->nb_running_threads, 0);
    // A second stop is refused with an error on the record, and the stopped state remains.
    EXPECT_FALSE(netw_stop_thr_engine(a));
    EXPECT_TRUE(has_error(a, "Thread engine status already stopped for network"));
}

TEST_F(NetEngine, LocalStopSendsQuitAndThePeerAnswers) {
    tcp_pair(false);
    ASSERT_TRUE(netw_start_thr_engine(a));
    ASSERT_TRUE(netw_start_thr_engine(b));
    // A second start is refused, and the engine already running is not disturbed: the stop below
    // still succeeds.
    EXPECT_FALSE(netw_start_thr_engine(a));
    EXPECT_TRUE(has_error(a, "THR Engine already started for network"));
    long t0 = netsupport::now_ms();
    EXPECT_TRUE(netw_stop_thr_engine(a));
    EXPECT_LT(netsupport::now_ms() - t0, netsupport::kHangGuardMs);
    int st = wait_state(b, NETW_EXIT_ASKED), engine = 0;
    netw_get_state(b, &st, &engine);
    EXPECT_EQ(st, NETW_EXIT_ASKED);
    EXPECT_EQ(engine, NETW_THR_ENGINE_STARTED);
    /* The peer's receive thread ended: an unbounded wait gives up at once. */
    t0 = netsupport::now_ms();
    // A total time of 0 means no limit, so this call can return only because the wait notices that
    // nothing more can arrive.
    EXPECT_EQ(netw_wait_msg(b, 10000, 0), nullptr);
    EXPECT_LT(netsupport::now_ms() - t0, netsupport::kHangGuardMs);
    /* netw_close stops a started engine itself. */
    netw_close(&b);
}

TEST_F(NetEngine, TenThousandMessagesEachWayAtOnceOverTls) {
    tcp_pair(true);
    ASSERT_TRUE(netw_start_thr_engine(a));
    ASSERT_TRUE(netw_start_thr_engine(b));
    EXPECT_EQ(a->link.is_blocking, 0); /* TLS runs on a non-blocking socket */
    static constexpr int count = 10000;
    // Each side queues all its messages before it takes the first one, so both directions are busy
    // together. A refused, missing or wrong message ends the thread early, and the count then
    // falls short of 10000.
    auto pump = [](NETWORK *self, int *received) {
        char text[32];
        for (int i = 0; i < count; i++) {
            int len = snprintf(text, sizeof(text), "message %d", i);
            Q_STR *m = nullptr;
            char_to_qstr_ex(text, (size_t)len, &m);
            if (!netw_add_msg(self, m)) return;
        }
        // The counter is also the number expected next, so the comparison checks order as well as
        // arrival: a lost, doubled or swapped message stops the count at that point.
        for (*received = 0; *received < count;) {
            Q_STR *m = netw_wait_msg(self, 1000, 20000000);
            if (!m) return;
            snprintf(text, sizeof(text), "message %d", *received);
            bool same = strcmp(m->data, text) == 0;
            free_qstr(&m);
            if (!same) return;
            ++*received;
        }
    };
    int got_a = 0, got_b = 0;
    std::thread ta(pump, a, &got_a), tb(pump, b, &got_b);
    ta.join();
    tb.join();
    EXPECT_EQ(got_a, count);
    EXPECT_EQ(got_b, count);
    int st = 0;
    netw_get_state(a, &st, nullptr);
    EXPECT_EQ(st, NETW_RUN);
    EXPECT_TRUE(netw_stop_thr_engine(a));
    EXPECT_EQ(a->link.is_blocking, 1); /* the mode it had before the engine */
}

TEST_F(NetEngine, RunsOnTheSocketANonBlockingConnectLeaves) {
    NETWORK *l = nullptr;
    ASSERT_TRUE(netw_make_listening(&l, "127.0.0.1", "0", 4, 1));
    ASSERT_TRUE(netw_connect_nonblock(&a, "127.0.0.1", l->link.port, 1));
    // The kernel completes the connection in the listener's backlog, so accepting after the
    // non-blocking connect works on a single thread.
    b = netw_accept_from_ex(l, (size_t)-1, (size_t)-1, 5000, nullptr);
    netw_close(&l);
    ASSERT_NE(b, nullptr);
    int r = 0;
    for (long end = netsupport::now_ms() + 5000; (r = netw_connect_check(a)) != 1 && netsupport::now_ms() < end;)
        usleep(1000);
    ASSERT_EQ(r, 1);
    // Guards the point of the test: with a blocking socket the rest would pass without proving
    // anything about the non-blocking case.
    ASSERT_EQ(a->link.is_blocking, 0);
    ASSERT_TRUE(netw_start_thr_engine(a));
    ASSERT_TRUE(netw_start_thr_engine(b));
    // Without this the repeated letter would shrink to almost nothing and the socket buffer would
    // not fill. As it is, 20 frames of 256 KiB make 5 MiB queued before the first is taken.
    netw_set_compression_mode(a, 0);
    /* Large frames fill the socket buffer: a spinning non-blocking write
     * would fail here. */
    const std::string big(256 * 1024, 'q');
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(netw_add_msg(a, qstr_of(big)));
    for (int i = 0; i < 20; i++) {
        Q_STR *m = netw_wait_msg(b, 1000, 10000000);
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(m->written, big.size());
        free_qstr(&m);
    }
    EXPECT_TRUE(netw_stop_thr_engine(a));
    EXPECT_EQ(a->link.is_blocking, 0); /* back to what the connect left */
}

TEST_F(NetEngine, TlsStopAgainstAPeerWithoutEngineEndsAfterTheWait) {
    tcp_pair(true);
    ASSERT_TRUE(netw_start_thr_engine(a));
    usleep(100000); /* the receive thread now waits in poll, outside the SSL */
    ASSERT_TRUE(netw_add_msg(a, char_to_qstr("one")));
    /* Sent before the stop (a stop drops what is still queued). */
    size_t to_send = 1, to_read = 0;
    // Waits up to 500 x 2 ms, about one second, for the send queue to empty. An empty queue shows
    // only that the message was taken, so the extra 20 ms below give the write time to finish.
    for (int i = 0; i < 500 && to_send > 0; i++) {
        netw_get_queue_status(a, &to_send, &to_read);
        usleep(2000);
    }
    usleep(20000);
    /* How long the stop waits for the blocked read is the engine's own
     * constant; what matters is that it ends (the test's own time limit
     * guards a hang), with the engine stopped. */
    EXPECT_TRUE(netw_stop_thr_engine(a));
    /* The peer got the frame and the QUIT over TLS. */
    char buf[16];
    // 15 bytes are the 8-byte header, the 3 bytes of "one" and the 4-byte QUIT, which is why the
    // checks look at offsets 8 and 11.
    ASSERT_EQ(recv_ssl_data(b, buf, 15), 15);
    EXPECT_EQ(std::string(buf + 8, 3), "one");
    EXPECT_EQ(be32((unsigned char *)buf + 11), (uint32_t)NETW_EXIT_ASKED);
}

TEST_F(NetEngine, QueueRefusalsAndCounters) {
    set_log_verbosity(LOG_DEBUG);
    // No engine is started on this record, so nothing drains the queues and the limit of two is
    // reached exactly.
    NETWORK *n = netw_new(2, 2);
    ASSERT_NE(n, nullptr);
    Q_STR *no_data = new_qstr(0);
    EXPECT_FALSE(netw_add_msg(n, no_data));
    EXPECT_TRUE(logged("if( !(msg->data) ) assert"));
    free_qstr(&no_data);
    Q_STR *empty = new_qstr(4);
    // Sets the length by hand to reach the check for empty messages while the buffer exists. The
    // real length is put back before the string is freed.
    empty->length = 0;
    EXPECT_FALSE(netw_add_msg(n, empty));
    EXPECT_TRUE(has_error(n, "Empty messages are not supported. msg("));
    empty->length = 4;
    free_qstr(&empty);
    // A literal may be passed here because the zero length is refused, so the pointer does not
    // enter the queue.
    EXPECT_FALSE(netw_add_msg_ex(n, (char *)"x", 0));

    uint64_t queued0 = 0, taken0 = 0;
    // These counters take no record, so they may already hold bytes from other traffic; the test
    // compares the difference instead of the totals.
    netw_get_queue_bytes(&queued0, &taken0);
    EXPECT_TRUE(netw_add_msg(n, char_to_qstr("abc")));
    // The buffer comes from the heap and is not freed here, as an accepted message belongs to the
    // queue.
    char *heap = strdup("defg");
    EXPECT_TRUE(netw_add_msg_ex(n, heap, 4));
    Q_STR *third = char_to_qstr("full");
    EXPECT_FALSE(netw_add_msg(n, third)); /* the send queue holds two */
    free_qstr(&third);
    size_t to_send = 0, to_read = 0;
    EXPECT_TRUE(netw_get_queue_status(n, &to_send, &to_read));
    EXPECT_EQ(to_send, 2u);
    EXPECT_EQ(to_read, 0u);
    uint64_t queued1 = 0;
    netw_get_queue_bytes(&queued1, nullptr);
    EXPECT_GE(queued1 - queued0, 3u);
    EXPECT_EQ(netw_get_msg(n), nullptr);
    netw_close(&n);
}

TEST_F(NetEngine, EmptyWrittenMessageTravelsAsZeroLengthFrame) {
    raw_pair();
    ASSERT_TRUE(netw_start_thr_engine(a));
    // Length 10 passes the check for empty messages, while nothing has been written. The frame
    // carries the written count, hence a length word of 0.
    Q_STR *m = new_qstr(10);
    m->length = 10;
    ASSERT_TRUE(netw_add_msg(a, m));
    uint32_t state = 0;
    // Starts non-empty, so the final check proves that the payload was really set to nothing.
    std::string wire = "x";
    ASSERT_TRUE(read_frame(&state, &wire));
    EXPECT_EQ(state, (uint32_t)NETW_RUN);
    EXPECT_TRUE(wire.empty());
}

TEST_F(NetEngine, WaitMsgTimingAndEndStates) {
    raw_pair();
    ASSERT_TRUE(netw_start_thr_engine(a));
    long t0 = netsupport::now_ms();
    EXPECT_EQ(netw_wait_msg(a, 600000000, 600000000), nullptr);
    EXPECT_LT(netsupport::now_ms() - t0, netsupport::kHangGuardMs); /* T = R: no sleep (of ten minutes) at all */
    t0 = netsupport::now_ms();
    EXPECT_EQ(netw_wait_msg(a, 50000, 200000), nullptr); /* sleeps T / R - 1 = 3 times */
    long took = netsupport::now_ms() - t0;
    // Three sleeps of 50 ms make 150 ms; 140 leaves room for the rounding of a millisecond clock.
    EXPECT_GE(took, 140);
    EXPECT_LT(took, netsupport::kHangGuardMs);
    /* A frame that cannot be expanded ends the receive thread in error; the
     * wait gives up as soon as it sees it. */
    std::string bad = frame(NETW_RUN | NETW_COMPRESSED_LZ4, std::string(8, '\x7f'));
    ASSERT_EQ(write(raw, bad.data(), bad.size()), (ssize_t)bad.size());
    t0 = netsupport::now_ms();
    EXPECT_EQ(netw_wait_msg(a, 1000, 0), nullptr);
    EXPECT_LT(netsupport::now_ms() - t0, netsupport::kHangGuardMs);
    EXPECT_TRUE(has_error(a, "Receive thread exiting with code 7 !"));
    EXPECT_TRUE(logged("failed to decompress payload (8 bytes, codec=lz4); dropping"));
}

TEST_F(NetEngine, StartingOnAnExitedRecordEndsAtOnceWithQuit) {
    raw_pair();
    // With the state already at its end, starting still succeeds, but the threads leave at once
    // and send QUIT. The engine counts as started all the same, so it has to be stopped as usual.
    netw_set(a, NETW_EXITED);
    ASSERT_TRUE(netw_start_thr_engine(a));
    unsigned char answer[4] = {0};
    ASSERT_TRUE(read_fd(raw, answer, 4));
    EXPECT_EQ(be32(answer), (uint32_t)NETW_EXIT_ASKED);
    EXPECT_TRUE(netw_stop_thr_engine(a));
}

/* Fails the n-th thread creation. */
int create_calls = 0, fail_at = 0;
// Reports failure the way pthread_create does, through the return value and not errno. With
// fail_at 2 the first thread is really created and only the second one fails.
int failing_create(pthread_t *t, const pthread_attr_t *attr, void *(*body)(void *), void *arg) {
    if (++create_calls == fail_at) return EAGAIN;
    return pthread_create(t, attr, body, arg);
}

TEST_F(NetEngine, AFailedThreadStartLeavesNothingRunning) {
    // The receive thread is created first. Failure 1 therefore leaves nothing to undo, while
    // failure 2 has to end a receive thread that is already running before the start returns.
    for (int which : {1, 2}) {
        raw_pair();
        create_calls = 0;
        fail_at = which;
        _netw_engine_thread_create = failing_create;
        long t0 = netsupport::now_ms();
        EXPECT_FALSE(netw_start_thr_engine(a));
        EXPECT_LT(netsupport::now_ms() - t0, netsupport::kHangGuardMs);
        EXPECT_TRUE(has_error(a, which == 1 ? "Unable to create recv_thread" : "Unable to create send_thread"));
        int engine = 0;
        netw_get_state(a, nullptr, &engine);
        EXPECT_EQ(engine, NETW_THR_ENGINE_STOPPED);
        EXPECT_EQ(a->nb_running_threads, 0);
        EXPECT_EQ(a->engine_threads, 0);
        _netw_engine_thread_create = pthread_create;
        netw_close(&a);
        close(raw);
        // Marks the descriptor as gone, so TearDown does not close the same number a second time.
        raw = -1;
    }
}

/* A python3 peer for the engine's listener: sends what mode says, then reads
 * until the connection ends (never answering QUIT). */
const char *peer_script = R"(
import socket, struct, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
mode = sys.argv[2]
if mode == 'oversized':
    s.sendall(struct.pack('>II', 64, 0x40000001))
elif mode == 'maximum':
    s.sendall(struct.pack('>II', 64, 0x40000000) + b'abc')
    s.close()
    sys.exit(0)
elif mode == 'overlimit':
    body = struct.pack('>I', 0x7fffffff) + b'\x00' * 8
    s.sendall(struct.pack('>II', 64 | 0x10000, len(body)) + body)
s.settimeout(10)
try:
    while s.recv(65536):
        pass
except Exception:
    pass
)";

// Adds a separate process as the peer, which can send headers that our own sender would not
// produce. The mode given to start picks the bytes it sends.
class NetEnginePython : public NetEngine {
protected:
    /* Starts the peer and our engine on the accepted connection. */
    void start(const std::string &mode) {
        NETWORK *l = nullptr;
        ASSERT_TRUE(netw_make_listening(&l, "127.0.0.1", "0", 4, 1));
        ASSERT_TRUE(peer.start({testsupport::debian_python(), "-c", peer_script, l->link.port, mode}, tmp.file("out"),
                               tmp.file("err")));
        a = netw_accept_from_ex(l, (size_t)-1, (size_t)-1, 10000, nullptr);
        netw_close(&l);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(netw_start_thr_engine(a));
    }
    testsupport::TempDir tmp;
    // Declared after tmp and so destroyed before it: the process object goes first, then the
    // directory holding its output files.
    netsupport::BgProcess peer;
};

TEST_F(NetEnginePython, OversizedLengthEndsTheReceiveThreadWithCode8) {
    // The announced length 0x40000001 is 1073741825, one more than the limit. No payload follows,
    // so the header alone must end the thread.
    start("oversized");
    EXPECT_EQ(wait_state(a, NETW_ERROR), NETW_ERROR);
    EXPECT_TRUE(has_error(a, "length exceeds NETW_MSG_MAX_FRAME_SIZE (1073741824 bytes)"));
    EXPECT_TRUE(has_error(a, "Receive thread exiting with code 8 !"));
}

TEST_F(NetEnginePython, MaximumLengthIsAcceptedAndAnEarlyCloseIsNoError) {
    start("maximum");
    // Waiting for either state lets a wrong error end the wait at once instead of after a minute.
    // The length is exactly the limit, and a close after 3 payload bytes counts as the peer
    // leaving.
    EXPECT_EQ(wait_state(a, NETW_EXIT_ASKED | NETW_ERROR, 60000), NETW_EXIT_ASKED);
    EXPECT_FALSE(has_error(a, "exiting with code"));
}

TEST_F(NetEnginePython, CompressedPayloadOverTheFramingLimitEndsWithCode7) {
    // The frame is only 12 bytes long, so it passes the length check that gives code 8 and is
    // refused later, at expansion, with code 7.
    start("overlimit");
    EXPECT_EQ(wait_state(a, NETW_ERROR), NETW_ERROR);
    EXPECT_TRUE(has_error(a, "Receive thread exiting with code 7 !"));
}

TEST_F(NetEnginePython, SilentPeerCannotHoldTheStop) {
    // This mode matches no branch of the script, so the peer sends nothing and only reads; QUIT
    // gets no answer.
    start("silent");
    usleep(100000); /* let the receive thread block in its read */
    /* How long the stop waits for the blocked read is the engine's own
     * constant; what matters is that it ends (the test's own time limit
     * guards a hang), with the engine stopped. */
    EXPECT_TRUE(netw_stop_thr_engine(a));
    int st = 0, engine = 0;
    netw_get_state(a, &st, &engine);
    EXPECT_EQ(st, NETW_EXITED);
    EXPECT_EQ(engine, NETW_THR_ENGINE_STOPPED);
}

}  // namespace
